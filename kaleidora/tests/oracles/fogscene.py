#!/usr/bin/env python3
"""Renders a fog sphere against a uniform sky through Kaleidora and judges every pixel
against numpy's Beer-Lambert transmittance of the same density along the pixel's camera
ray.

Usage: fogscene.py <scripts folder> <Kaleidora> <work folder>

The scene is the first-image scene's (scripts/make_first_scene.py) with its camera
turned up to see only the sky (a uniform environment, the lamp dark, no indirect light,
the output's gamma 1), and a volume item: a sphere of radius R whose density at a point
r from its centre is density x (2 (1 - r / R) - 0.002) (the volume's profile at level 1,
held to 0.999), absorbing only (its material scatters nothing, the volume's ambient term
is 0).  Each pixel of the camera's ray is the sky's colour times exp(-tau), tau the
density's integral along the ray where it reaches 0.02 (the march adds no thinner
sample).  Two renders: density 0.6 at stride 0.1 and density 1.5 at stride 0.04, the
second in two frame passes.

Prints one line per render: its case, "ok" or "FAIL", the pixels judged (the sphere's,
tau above 0.05; at least 400 for "ok"), the worst excess over the tolerance in 8-bit
levels (0 or less: all within) and the sky pixels that differ from the sky by more than
one level (none for "ok").
"""
import math
import os
import sys

import numpy as np

SKY = (0.8, 0.7, 0.55)
RADIUS = 1.1
PITCH = -12.0
DISTANCE = 7.0  # of the sphere's centre along the camera's view
CASES = [("density 0.6, stride 0.1", 0.6, 0.1, 1), ("density 1.5, stride 0.04, 2 passes", 1.5, 0.04, 2)]


def scene_text(g, density, stride, passes, width=64, height=48, radius=RADIUS, falloff=0.5):
    for k, v in {"WIDTH": width, "HEIGHT": height, "PITCH": PITCH, "RADIANCE": 0.0, "INDIRECT": 0,
                 "ENVIRONMENT": SKY, "GAMMA": 1.0}.items():
        setattr(g, k, v)
    text = g.scene()
    count = text.count("<item ")
    fog = count + 1
    text = text.replace('  <graph name="parent">',
                        '  <item id="volume%03d" type="volume" name="Fog"/>\n  <graph name="parent">' % fog, 1)
    t = math.radians(PITCH)
    centre = np.array(g.CAMERA) + DISTANCE * np.array([0.0, -math.sin(t), -math.cos(t)])
    values = [(fog, "radius", radius), (fog, "density", density), (fog, "stride", stride),
              (fog, "falloff", falloff), (fog, "nearClip", 0.0), (fog, "ambient", 0.0),
              (fog, "shadowMode", 0), (8, "scatterAmt", 0.0), (1, "frmPasses", passes)]
    lines = "".join('    <fval item="%x" chan="%s" val="%r"/>\n' % v for v in values)
    lines += '    <chan item="%x" chan="wposMatrix" type="matrix4">%s</chan>\n' % (
        fog, " ".join("%r" % float(v) for v in g.world_position(*centre)))
    text = text.replace('    <chan item="5" chan="wposMatrix"', lines + '    <chan item="5" chan="wposMatrix"', 1)
    return text, centre


def optical_depth(o, d, centre, density):
    """tau along each unit ray d from o (n x 3) through the sphere."""
    oc = o - centre
    b = d @ oc
    disc = b * b - (oc @ oc - RADIUS * RADIUS)
    tau = np.zeros(len(d))
    for i in np.nonzero(disc > 0)[0]:
        t = np.linspace(-b[i] - math.sqrt(disc[i]), -b[i] + math.sqrt(disc[i]), 4001)
        r = np.linalg.norm(o + t[:, None] * d[i] - centre, axis=1)
        sigma = density * np.maximum(0.0, 2 * (1 - r / RADIUS) - 0.002)
        tau[i] = np.trapz(np.where(sigma >= 0.02, sigma, 0.0), t)
    return tau


def rendered(g, F, kaleidora, folder, name, text):
    """Kaleidora's render of the scene text in folder: the image (height x width x 3), the
    scene's settings, the camera's position and the ray of every pixel; or None when it
    failed, once its case's FAIL line is printed."""
    ours, failed = F.render_scene(kaleidora, folder, "fog.ovx", text)
    if failed:
        print(name.replace(" ", "_"), "FAIL", failed)
        return None
    s = F.settings(os.path.join(folder, "fog.ovx"))
    h, w = ours.shape[:2]
    eye, d = F.pixel_rays(g, s, w, h)
    return ours, s, eye, d


def main():
    scripts, kaleidora, work = sys.argv[1:4]
    sys.path.insert(0, scripts)
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import make_first_scene as g
    import firstimage as F
    for name, density, stride, passes in CASES:
        text, centre = scene_text(g, density, stride, passes)
        done = rendered(g, F, kaleidora, os.path.join(work, "fog%d" % passes), name, text)
        if not done:
            continue
        ours, s, eye, d = done
        h, w = ours.shape[:2]
        d = d.reshape(-1, 3)
        tau = optical_depth(eye, d, centre, density).reshape(h, w)
        value = np.array(SKY)[None, None, :] * np.exp(-tau)[..., None]
        want = F.encode(F.levels(value, s), 1.0)
        # The march's steps: within 4 % of tau (and the 8-bit rounding).
        tolerance = 1.0 + 0.04 * tau[..., None] * want
        sphere = tau > 0.05
        excess = (np.abs(ours - want) - tolerance)[sphere]
        sky = tau == 0
        worst = float(excess.max()) if excess.size else 99.0
        misses = int((np.abs(ours - want)[sky] > 1.0).any(axis=-1).sum())
        ok = sphere.sum() > 400 and worst <= 0.0 and misses == 0
        print(name.replace(" ", "_"), "ok" if ok else "FAIL", int(sphere.sum()), worst, misses)


if __name__ == "__main__":
    main()
