#!/usr/bin/env python3
"""Renders a volumetric spot light seen from the side in an empty dark frame through
Kaleidora and compares the region its light volume lights with numpy's projection of the
light's cone.

Usage: spotcone.py <scripts folder> <Kaleidora> <work folder>

The scene is the first-image scene's (scripts/make_first_scene.py) with its camera turned
up to see nothing (no environment, the cube and plane below the frame, no indirect light,
the output's gamma 1) and its light a spot light with volumetrics on, hard-edged, aimed
across the camera's view.  Its light volume fills the points within half its "cone" angle
of its axis and nearer its apex than its "height" (the volume's density falls to 0 there;
the light is bright enough that the dim far end still clears the threshold below).
A pixel belongs to numpy's region when its camera ray crosses that solid; a rendered pixel
is lit when any channel is above 2 levels.  Two renders: "cone" 0.8 with "height" 4, and
"cone" 1.2 with "height" 3 in two frame passes.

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
CASES = [("cone 0.8, height 4", 0.8, 4.0, 1), ("cone 1.2, height 3, 2 passes", 1.2, 3.0, 2)]


def scene_text(g, cone, height, passes, width=96, height_px=72):
    t = math.radians(PITCH)
    forward = np.array([0.0, -math.sin(t), -math.cos(t)])
    apex = np.array(g.CAMERA) + 8.0 * forward - np.array([2.4, 0.0, 0.0])
    for k, v in {"WIDTH": width, "HEIGHT": height_px, "PITCH": PITCH, "RADIANCE": 60000.0,
                 "INDIRECT": 0, "ENVIRONMENT": None, "GAMMA": 1.0, "LIGHT_KIND": "spotLight",
                 "LIGHT_AIM": tuple(AIM), "LIGHT": tuple(apex)}.items():
        setattr(g, k, v)
    text = g.scene()
    values = [(6, "cone", cone), (6, "edge", 0.0), (6, "height", height), (6, "volumetrics", 1),
              (1, "frmPasses", passes)]
    lines = "".join('    <fval item="%x" chan="%s" val="%r"/>\n' % v for v in values)
    text = text.replace('    <chan item="5" chan="wposMatrix"', lines + '    <chan item="5" chan="wposMatrix"', 1)
    return text, apex


def crosses(o, d, apex, half, height):
    """Whether each unit ray d from o (n x 3) meets the points within half of AIM from apex
    and nearer it than height: sampled finely along the stretch of the ray inside the
    sphere of radius height about the apex."""
    oc = o - apex
    b = d @ oc
    disc = b * b - (oc @ oc - height * height)
    hit = np.zeros(len(d), bool)
    cos_half = math.cos(half)
    for i in np.nonzero(disc > 0)[0]:
        t = np.linspace(max(0.0, -b[i] - math.sqrt(disc[i])), -b[i] + math.sqrt(disc[i]), 4001)
        rel = o + t[:, None] * d[i] - apex
        dist = np.linalg.norm(rel, axis=1)
        hit[i] = bool(((rel @ AIM) > cos_half * dist).any())
    return hit


def main():
    scripts, kaleidora, work = sys.argv[1:4]
    sys.path.insert(0, scripts)
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import make_first_scene as g
    import firstimage as F
    for name, cone, height, passes in CASES:
        text, apex = scene_text(g, cone, height, passes)
        folder = os.path.join(work, "spot%d" % passes)
        ours, failed = F.render_scene(kaleidora, folder, "spot.ovx", text)
        if failed:
            print(name.replace(" ", "_"), "FAIL", failed)
            continue
        s = F.settings(os.path.join(folder, "spot.ovx"))
        h, w = ours.shape[:2]
        eye, d = F.pixel_rays(g, s, w, h)
        d = d.reshape(-1, 3)
        want = crosses(eye, d, apex, cone / 2, height).reshape(h, w)
        lit = (ours > 2.0).any(axis=-1)
        iou = (want & lit).sum() / max(1, (want | lit).sum())
        ok = want.sum() >= 300 and iou >= 0.95
        print(name.replace(" ", "_"), "ok" if ok else "FAIL", int(want.sum()), int(lit.sum()), round(float(iou), 4))
        if os.environ.get("SPOTCONE_DUMP"):
            Image.fromarray(np.stack([want * 255, lit * 255, ours.max(axis=-1)], -1).astype(np.uint8)).save(
                os.path.join(folder, "compare.png"))


if __name__ == "__main__":
    main()
