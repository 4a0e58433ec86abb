#!/usr/bin/env python3
"""Renders a volumetric light seen from the side in an empty dark frame through Kaleidora
and compares the region its light volume lights with numpy's projection of the light's
solid: a spot light's cone, a sun's cylinder or a point light's sphere.

Usage: spotcone.py <scripts folder> <Kaleidora> <work folder>

The scene is the first-image scene's (scripts/make_first_scene.py) with its camera turned
up to see nothing (no environment, the cube and plane below the frame, no indirect light,
the output's gamma 1) and its light one with volumetrics on, aimed across the camera's
view.  A hard-edged spot's light volume fills the points within half its "cone" angle of
its axis and nearer its apex than its "height"; a sun's, the points within its "radius" of
its axis from its place to "height" along its aim; a point light's, the points within its
"vrad" of it (each volume's density falls to 0 at its bounds; the light is bright enough
that the dim far end still clears the threshold below).  A pixel belongs to numpy's region
when its camera ray crosses that solid; a rendered pixel is lit when any channel is above 2
levels.  Two spots ("cone" 0.8 with "height" 4, and "cone" 1.2 with "height" 3 in two frame
passes), two suns (radius 0.6 and height 3, and radius 0.4 and height 5 in two frame
passes) and a point light of "vrad" 0.8.

Prints one line per render: its case, "ok" or "FAIL", the pixels of numpy's region (at
least 300 for "ok"), the lit pixels and the intersection over union (at least 0.95).
"""
import math
import os
import sys

import numpy as np
from PIL import Image

PITCH = -20.0
AIM = np.array([1.0, 0.0, 0.0])
# (name, light kind, the light's own settings, radiance, frame passes); the spot's apex, the
# sun's place and the point light stand where the solid lies across the view.
CASES = [("cone 0.8, height 4", "spotLight", {"cone": 0.8, "height": 4.0}, 60000.0, 1),
         ("cone 1.2, height 3, 2 passes", "spotLight", {"cone": 1.2, "height": 3.0}, 60000.0, 2),
         ("sun radius 0.6, height 3", "sunLight", {"radius": 0.6, "height": 3.0}, 5000.0, 1),
         ("sun radius 0.4, height 5, 2 passes", "sunLight", {"radius": 0.4, "height": 5.0}, 5000.0, 2),
         ("point vrad 0.8", "pointLight", {"vrad": 0.8}, 60000.0, 1)]
BACK = {"spotLight": 2.4, "sunLight": 2.0, "pointLight": 0.0}


def scene_text(g, kind, own, radiance, passes, width=96, height_px=72):
    t = math.radians(PITCH)
    forward = np.array([0.0, -math.sin(t), -math.cos(t)])
    apex = np.array(g.CAMERA) + 8.0 * forward - np.array([BACK[kind], 0.0, 0.0])
    for k, v in {"WIDTH": width, "HEIGHT": height_px, "PITCH": PITCH, "RADIANCE": radiance,
                 "INDIRECT": 0, "ENVIRONMENT": None, "GAMMA": 1.0, "LIGHT_KIND": kind,
                 "LIGHT_AIM": tuple(AIM), "LIGHT": tuple(apex)}.items():
        setattr(g, k, v)
    text = g.scene()
    values = [(6, k, v) for k, v in own.items()] + [(6, "volumetrics", 1), (1, "frmPasses", passes)]
    if kind == "spotLight":
        values.append((6, "edge", 0.0))
    lines = "".join('    <fval item="%x" chan="%s" val="%r"/>\n' % v for v in values)
    text = text.replace('    <chan item="5" chan="wposMatrix"', lines + '    <chan item="5" chan="wposMatrix"', 1)
    return text, apex


def inside(kind, own, rel):
    """Whether the points rel (from the light, n x 3) lie in the light's solid."""
    dist = np.linalg.norm(rel, axis=1)
    along = rel @ AIM
    if kind == "spotLight":
        return (along > math.cos(own["cone"] / 2) * dist) & (dist < own["height"])
    if kind == "sunLight":
        across = np.sqrt(np.maximum(dist * dist - along * along, 0.0))
        return (along >= 0) & (along <= own["height"]) & (across <= own["radius"])
    return dist <= own["vrad"]


def crosses(o, d, apex, kind, own):
    """Whether each unit ray d from o (n x 3) meets the light's solid: sampled finely along
    the stretch of the ray inside a sphere about the light that holds the solid."""
    reach = {"spotLight": own.get("height"), "pointLight": own.get("vrad"),
             "sunLight": math.hypot(own.get("height", 0.0), own.get("radius", 0.0))}[kind]
    oc = o - apex
    b = d @ oc
    disc = b * b - (oc @ oc - reach * reach)
    hit = np.zeros(len(d), bool)
    for i in np.nonzero(disc > 0)[0]:
        t = np.linspace(max(0.0, -b[i] - math.sqrt(disc[i])), -b[i] + math.sqrt(disc[i]), 4001)
        hit[i] = bool(inside(kind, own, o + t[:, None] * d[i] - apex).any())
    return hit


def main():
    scripts, kaleidora, work = sys.argv[1:4]
    sys.path.insert(0, scripts)
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import make_first_scene as g
    import firstimage as F
    for n, (name, kind, own, radiance, passes) in enumerate(CASES):
        text, apex = scene_text(g, kind, own, radiance, passes)
        folder = os.path.join(work, "light%d" % n)
        ours, failed = F.render_scene(kaleidora, folder, "spot.ovx", text)
        if failed:
            print(name.replace(" ", "_"), "FAIL", failed)
            continue
        s = F.settings(os.path.join(folder, "spot.ovx"))
        h, w = ours.shape[:2]
        eye, d = F.pixel_rays(g, s, w, h)
        d = d.reshape(-1, 3)
        want = crosses(eye, d, apex, kind, own).reshape(h, w)
        lit = (ours > 2.0).any(axis=-1)
        iou = (want & lit).sum() / max(1, (want | lit).sum())
        ok = want.sum() >= 300 and iou >= 0.95
        print(name.replace(" ", "_"), "ok" if ok else "FAIL", int(want.sum()), int(lit.sum()), round(float(iou), 4))
        if os.environ.get("SPOTCONE_DUMP"):
            Image.fromarray(np.stack([want * 255, lit * 255, ours.max(axis=-1)], -1).astype(np.uint8)).save(
                os.path.join(folder, "compare.png"))


if __name__ == "__main__":
    main()
