#!/usr/bin/env python3
"""Renders the box room of the path tracer's benchmark (orvan/tests/support/
cornellscene.py) lit by n point lights, direct light only, through Kaleidora
path traced, and the same room through POV-Ray 3.7, and compares the mean
linear value over a patch of each wall.
Each path takes one light, chosen by the lights' weights at its hit, so the
means hold only when the choice and its weight agree.

Usage: roomlights.py <source folder> <Kaleidora> <work folder> <lights>...

Prints one line per light count and region: the count, the region, "ok" or
"FAIL", our mean and POV-Ray's (a region is ok within 2 % of POV-Ray's).
"""
import os
import subprocess
import sys

import numpy as np
from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from firstimage import read_ppm  # noqa: E402

SIDE, AA = 48, 6
# Regions of the 48 x 48 frame (rows, columns) inside one wall each, where the light
# changes slowly across a pixel (POV-Ray takes each pixel's centre, the path tracer
# the whole pixel).
REGIONS = {
    "back wall": (slice(9, 17), slice(19, 29)),
    "left wall": (slice(15, 30), slice(1, 4)),
    "right wall": (slice(15, 30), slice(44, 47)),
}


def main():
    source, kaleidora, work = sys.argv[1:4]
    for lights in [int(v) for v in sys.argv[4:]]:
        folder = os.path.join(work, "lights%d" % lights)
        os.makedirs(folder, exist_ok=True)
        subprocess.run(["/usr/bin/python3", os.path.join(source, "orvan/tests/support/cornellscene.py"),
                        os.path.join(source, "scripts"), os.path.join(folder, "room.ovx"), str(lights), str(SIDE),
                        str(AA), os.path.join(folder, "room.pov"), "0"], check=True, stdout=subprocess.DEVNULL)
        done = subprocess.run([kaleidora, "room.ovx"], cwd=folder, capture_output=True, text=True)
        tga = [l for l in done.stdout.splitlines() if l.endswith(".tga")]
        if done.returncode != 0 or not tga:
            print("%d render FAIL exit %d" % (lights, done.returncode))
            continue
        subprocess.run(["povray", "+Iroom.pov", "+Oroom.ppm", "+W%d" % SIDE, "+H%d" % SIDE, "-A", "+FP16",
                        "File_Gamma=1.0", "-D", "-V", "+WT2", "-GA"], cwd=folder, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        ours = np.asarray(Image.open(tga[0]).convert("RGB")).astype(float) / 255.0
        theirs = read_ppm(os.path.join(folder, "room.ppm"))
        for name, (rows, cols) in REGIONS.items():
            a, b = ours[rows, cols].mean(), theirs[rows, cols].mean()
            good = b > 0.02 and abs(a - b) <= 0.02 * b
            print("%d %s %s %.4f %.4f" % (lights, name, "ok" if good else "FAIL", a, b))


if __name__ == "__main__":
    main()
