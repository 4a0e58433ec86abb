#!/usr/bin/env python3
"""Renders the first-image scene's plane under a constant environment that is sampled as a
light ("envSample"), with nothing else lighting it, and judges the plane's pixels against the
closed form.

Usage: envshare.py <scripts folder> <Kaleidora> <work folder>

The lamp is dark and the cube stands below the plane, so every point of the plane sees the
whole sky of radiance S over its hemisphere: its irradiance over pi is S and its pixel the
albedo (diffuse amount x diffuse colour) times S, whatever shares the environment light's own
samples and the indirect gathers take of it.  With environment weighting ("envMIS" set, to
any of its values) the light's samples take p^2 / (c^2 + p^2) of every direction and the
gathers, through the irradiance cache or without it, the rest; so a render that drops either
share is darker by that share (for the gathers' 82 % of a constant sky).

Cases, at settings away from the defaults ("envSample" on, "envMIS" 1 and 2): the cache's
values made by the JG sampler at both values, the second also in two frame passes; by the PD
sampler; without the cache.  Each renders the image's lower half alone (a render region, rows
from the middle down, all on the plane): its mean must lie within 1 level of the closed form,
and no pixel of it 16 levels away (the noise of the light's and the gathers' samples, larger
without the cache, stays below 12).

Prints one line per case: "<case> ok <worst> <mean> levels", with "FAIL" in place of "ok".
"""
import os
import subprocess
import sys

import numpy as np
from PIL import Image

SKY = 0.6
CASES = [("JG, envMIS 1", [("irrSample", 0), ("envMIS", 1)], 1),
         ("JG, envMIS 2", [("irrSample", 0), ("envMIS", 2)], 1),
         ("JG, envMIS 2, 2 passes", [("irrSample", 0), ("envMIS", 2)], 2),
         ("PD, envMIS 2", [("irrSample", 1), ("envMIS", 2)], 1),
         ("no cache, envMIS 2", [("irrCache", 0), ("envMIS", 2)], 1)]


def scene(g, values, passes):
    saved = {k: getattr(g, k) for k in ("ENVIRONMENT", "RADIANCE", "INDIRECT", "CUBE_POINTS")}
    try:
        g.ENVIRONMENT, g.RADIANCE, g.INDIRECT = (SKY, SKY, SKY), 0.0, 1
        g.CUBE_POINTS = [(x, y - 3.0, z) for x, y, z in g.CUBE_POINTS]
        text = g.scene()
    finally:
        for k, v in saved.items():
            setattr(g, k, v)
    import firstimage as F
    # The region: every column, the rows from the middle (0.5 of the last row's index, which
    # rounds to row height / 2) to the bottom.
    region = [("region", 1), ("regX0", 0.0), ("regX1", 1.0), ("regY0", 0.5), ("regY1", 1.0)]
    return F.with_values(text, 1, [("envSample", 1)] + values + region, passes)


def render(kaleidora, folder, text):
    os.makedirs(folder, exist_ok=True)
    for f in os.listdir(folder):
        os.remove(os.path.join(folder, f))
    with open(os.path.join(folder, "case.ovx"), "w") as f:
        f.write(text)
    done = subprocess.run([kaleidora, "case.ovx"], cwd=folder, capture_output=True, text=True)
    images = [l for l in done.stdout.splitlines() if l.endswith(".tga")]
    if done.returncode != 0 or len(images) != 1:
        raise RuntimeError("exit %d, %d images: %s" % (done.returncode, len(images), done.stderr.strip()[-200:]))
    return np.asarray(Image.open(os.path.join(folder, images[0])).convert("RGB")).astype(float)


def main():
    scripts, kaleidora, work = sys.argv[1], sys.argv[2], os.path.abspath(sys.argv[3])
    sys.path.insert(0, scripts)
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import make_first_scene as g
    want = np.clip(g.DIFFUSE_AMOUNT * np.array(g.DIFFUSE_COLOR) * SKY, 0, 1) ** (1 / g.GAMMA) * 255.0
    for name, values, passes in CASES:
        try:
            image = render(kaleidora, os.path.join(work, "case"), scene(g, values, passes))
        except RuntimeError as e:
            print("%s FAIL %s" % (name, e))
            continue
        plane = image[image.shape[0] // 2:].reshape(-1, 3)
        worst = np.abs(plane - want).max()
        mean = np.abs(plane.mean(axis=0) - want).max()
        ok = worst <= 16.0 and mean <= 1.0
        print("%s %s %.2f %.2f levels" % (name, "ok" if ok else "FAIL", worst, mean))


if __name__ == "__main__":
    main()
