#!/usr/bin/env python3
"""Renders a fog sphere without falloff (a homogeneous medium) against a uniform sky
through Kaleidora and judges it against Beer-Lambert: a pixel is the sky's colour times
exp(-sigma x chord), the chord numpy's length of the pixel's camera ray inside the sphere.

Usage: fogchord.py <scripts folder> <Kaleidora> <work folder>

The scene is fogscene.py's with the volume's falloff 0: its profile is 1 everywhere inside
the sphere, so its density is density x (2 - 0.002) (the level held to 0.999) right up to
the rim.  Two renders: density 0.3 in a sphere of radius 1.1 at stride 0.05, and density
0.8 in one of radius 0.9 at stride 0.025 in two frame passes.

Prints one line per render: its case, "ok" or "FAIL", the pixels judged inside (those whose
neighbourhood of one pixel lies wholly inside the silhouette; at least 300 for "ok"), the
worst excess over the tolerance in 8-bit levels (0 or less: all within), the pixels wholly
outside that differ from the sky by more than one level, and the black pixels (none for
"ok").
"""
import os
import sys

import numpy as np

CASES = [("density 0.3, radius 1.1, stride 0.05", 0.3, 1.1, 0.05, 1),
         ("density 0.8, radius 0.9, stride 0.025, 2 passes", 0.8, 0.9, 0.025, 2)]


def chords(eye, d, centre, radius):
    """The length of each unit ray d from eye inside the sphere (0 for a miss)."""
    oc = eye - centre
    b = (d * oc).sum(axis=-1)
    disc = b * b - (oc @ oc - radius * radius)
    return 2 * np.sqrt(np.clip(disc, 0.0, None))


def main():
    scripts, kaleidora, work = sys.argv[1:4]
    sys.path.insert(0, scripts)
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import make_first_scene as g
    import firstimage as F
    import fogscene
    for name, density, radius, stride, passes in CASES:
        text, centre = fogscene.scene_text(g, density, stride, passes, radius=radius, falloff=0.0)
        done = fogscene.rendered(g, F, kaleidora, os.path.join(work, "chord%d" % passes), name, text)
        if not done:
            continue
        ours, s, eye, d = done
        h, w = ours.shape[:2]
        tau = density * (2 - 0.002) * chords(eye, d, centre, radius)
        # The neighbourhood a pixel's samples and filter reach: one pixel either way.
        around = np.stack([chords(eye, F.pixel_rays(g, s, w, h, offset=(x, y))[1], centre, radius)
                           for x in (-1.0, 0.0, 1.0) for y in (-1.0, 0.0, 1.0)])
        inside, outside = (around > 0).all(axis=0), (around == 0).all(axis=0)
        want = F.encode(F.levels(np.array(fogscene.SKY)[None, None, :] * np.exp(-tau)[..., None], s), 1.0)
        tolerance = 1.0 + 0.04 * tau[..., None] * want
        excess = (np.abs(ours - want) - tolerance)[inside]
        worst = float(excess.max()) if excess.size else 99.0
        misses = int((np.abs(ours - want)[outside] > 1.0).any(axis=-1).sum())
        black = int((ours.max(axis=-1) == 0).sum())
        ok = inside.sum() >= 300 and worst <= 0.0 and misses == 0 and black == 0
        print(name.replace(" ", "_"), "ok" if ok else "FAIL", int(inside.sum()), worst, misses, black)


if __name__ == "__main__":
    main()
