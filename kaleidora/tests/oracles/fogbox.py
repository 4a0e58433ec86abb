#!/usr/bin/env python3
"""Renders a fog bounded by the first-image scene's cube (a volume item that uses the cube's
mesh as its surface) through Kaleidora and judges every pixel against numpy's Beer-Lambert
through the box: what lies behind the cube is dimmed by exp(-sigma x chord), the chord the
length of the pixel's camera ray inside the cube, and the plane is lit through the fog by
exp(-sigma x chord') of the way to the light (its optical depth held to 3, as a shadow
ray's march stops there) when the volume's shadowMode is on, and fully without it.

Usage: fogbox.py <scripts folder> <Kaleidora> <work folder>

The scene is the first image's (scripts/make_first_scene.py) with a uniform grey
environment behind it, the output's gamma 1 and a volume item linked to the cube by the
"volumeSurf" graph, with useSrf on: the cube's own surface is hidden from the camera and
from the light, and without a surface falloff radius (srfRad 0) the fog is homogeneous,
density x (2 - 0.002) (the level held to 0.999) everywhere inside, whatever its falloff.
The material scatters nothing, so the fog only absorbs.  Three renders: density 0.4 with
falloff 1, density 1.0 with falloff 0.25 in two frame passes, density 0.7 with shadowMode
off.

Prints one line per render: its case, "ok" or "FAIL", the pixels that see the fog (at
least 1000 for "ok"), the worst excess over the tolerance in 8-bit levels (0 or less: all
within) and the pixels of the plane that the fog shades from the light.
"""
import math
import os
import sys

import numpy as np

GREY = (0.5, 0.5, 0.5)
CASES = [("density 0.4, falloff 1", 0.4, 1.0, 1, 1), ("density 1.0, falloff 0.25, 2 passes", 1.0, 0.25, 1, 2),
         ("density 0.7, shadowMode off", 0.7, 0.5, 0, 1)]


def scene_text(g, density, falloff, shadow_mode, passes, width=96, height=72):
    for k, v in {"WIDTH": width, "HEIGHT": height, "INDIRECT": 0, "ENVIRONMENT": GREY, "GAMMA": 1.0}.items():
        setattr(g, k, v)
    text = g.scene()
    fog = text.count("<item ") + 1
    cube = 1 + [i for i, line in enumerate(l for l in text.splitlines() if "<item " in l) if 'name="Cube"' in line][0]
    text = text.replace('  <graph name="parent">',
                        '  <item id="volume%03d" type="volume" name="Fog"/>\n  <graph name="volumeSurf">\n'
                        '    <link>%x %x</link>\n  </graph>\n  <graph name="parent">' % (fog, fog, cube), 1)
    values = [(fog, "useSrf", 1), (fog, "srfRad", 0.0), (fog, "density", density), (fog, "falloff", falloff),
              (fog, "shadowMode", shadow_mode), (fog, "stride", 0.05), (fog, "nearClip", 0.0),
              (fog, "ambient", 0.0), (8, "scatterAmt", 0.0), (1, "frmPasses", passes)]
    lines = "".join('    <fval item="%x" chan="%s" val="%r"/>\n' % v for v in values)
    return text.replace('    <chan item="5" chan="wposMatrix"', lines + '    <chan item="5" chan="wposMatrix"', 1)


def expected(g, F, s, eye, d, density, shadow_mode):
    """The 8-bit image numpy gives for the rays d from eye, the optical depth of each ray in the
    fog, the rays that see the fog and those whose plane point the fog shades from the light."""
    corners = np.array(g.CUBE_POINTS)
    lo, hi = corners.min(axis=0), corners.max(axis=0)
    sigma = density * (2 - 0.002)
    near, far, _, _ = F.slabs(eye, d, lo, hi)
    chord = np.clip(far - np.maximum(near, 0.0), 0.0, None)
    # Behind the fog: the plane, lit by the light as a Lambert surface (no cube to shadow it),
    # or the environment.
    with np.errstate(divide="ignore", invalid="ignore"):
        t = (g.FLOOR - eye[1]) / d[..., 1]
    P = eye + np.where(t > 0, t, 0.0)[..., None] * d
    plane = np.array(g.PLANE_POINTS)
    on = (t > 0) & (P[..., 0] >= plane[:, 0].min()) & (P[..., 0] <= plane[:, 0].max()) & \
         (P[..., 2] >= plane[:, 2].min()) & (P[..., 2] <= plane[:, 2].max())
    L = np.array(g.LIGHT, float) - P
    r = np.linalg.norm(L, axis=-1)
    Lu = L / r[..., None]
    a, b, _, _ = F.slabs(P, Lu, lo, hi)
    shade = np.exp(-np.minimum(sigma * np.clip(np.minimum(b, r) - np.maximum(a, 0.0), 0.0, None), 3.0))
    if not shadow_mode:
        shade = np.ones_like(shade)
    m, light = s["advancedMaterial"], s["light"]
    lit = (np.array(m["diffCol"]) * m["diffAmt"] * np.array(s["lightMaterial"]["lightCol"])) * \
        (np.clip(Lu[..., 1], 0.0, None) / math.pi * light["radiance"] / (r * r + 1e-4) * shade)[..., None]
    behind = np.where(on[..., None], lit, np.array(GREY))
    tau = sigma * chord
    want = F.encode(F.levels(behind * np.exp(-tau)[..., None], s), 1.0)
    return want, tau, int((chord > 0).sum()), int((on & (shade < 0.95)).sum())


def main():
    scripts, kaleidora, work = sys.argv[1:4]
    sys.path.insert(0, scripts)
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import make_first_scene as g
    import firstimage as F
    import fogscene
    for name, density, falloff, shadow_mode, passes in CASES:
        text = scene_text(g, density, falloff, shadow_mode, passes)
        done = fogscene.rendered(g, F, kaleidora, os.path.join(work, "box%d%d" % (passes, shadow_mode)), name, text)
        if not done:
            continue
        ours, s, eye, d = done
        h, w = ours.shape[:2]
        want, tau, seen, shaded = expected(g, F, s, eye, d, density, shadow_mode)
        # A pixel's samples spread over it: where its corners see other values (the cube's
        # silhouette, the edge of the fog's shadow), within half their spread as well.
        around = np.stack([expected(g, F, s, eye, F.pixel_rays(g, s, w, h, offset=(x, y))[1], density,
                                    shadow_mode)[0] for x in (-0.5, 0.5) for y in (-0.5, 0.5)])
        spread = around.max(axis=0) - around.min(axis=0)
        tolerance = 1.5 + 0.02 * tau[..., None] * want + 0.5 * spread
        worst = float((np.abs(ours - want) - tolerance).max())
        ok = seen >= 1000 and worst <= 0.0 and (shaded > 300) == bool(shadow_mode)
        print(name.replace(" ", "_"), "ok" if ok else "FAIL", seen, worst, shaded)


if __name__ == "__main__":
    main()
