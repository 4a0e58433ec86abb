#!/usr/bin/env python3
"""Renders the first-image scene (scripts/make_first_scene.py) lit by a photometric light
whose "filename" names a luminaire file (IESNA LM-63-2002, type C photometry, written here),
and judges the image against numpy's closed form (firstimage.py): the light shines as a
point light would, times the luminaire's intensity in each direction over its mean.

Usage: luminaires.py <scripts folder> <Kaleidora> <work folder>

The table's vertical angles run from the light's aim (the nadir), its horizontal angles
about the aim from the light's Y axis; between the table's angles the intensity is linear in
both, and 0 beyond its last vertical angle.  The mean is the luminaire's flux over 4 pi, the
flux numpy's sum over the directions of a grid of 1 degree by half a degree.  Three
luminaires: one that sends most of its light along the aim, one that sends it back, and two
whose intensity changes about the aim: one over half the way round (mirrored about the plane
of 0 and 180 degrees) and one all the way round, of which the light shows the half from 0 to
180 degrees on both sides of the plane of its aim and Y axis (its angle about the aim is an
arc cosine), while the mean takes in all of it.

Prints one line per luminaire: its name, "ok" or "FAIL", the worst difference in 8-bit
levels over the judged pixels, their count and the share of them the luminaire moves by over
three levels from the plain light (at least 0.3 for "ok").
"""
import math
import os
import sys

import numpy as np

# (name, vertical angles, horizontal angles, candela values: one row per horizontal angle).
CASES = [
    ("most light along the aim", [0, 45, 90, 135, 180], [0], [[1000, 600, 100, 0, 0]]),
    ("most light back from the aim", [0, 45, 90, 135, 180], [0], [[0, 100, 600, 900, 1000]]),
    ("light by the angle about the aim", [0, 90, 180], [0, 90, 180], [[500, 500, 500], [500, 50, 0], [500, 900, 0]]),
    # all the way about the aim: the light shows the half from 0 to 180 degrees on both sides
    # of the plane of its aim and Y axis, the mean taken over all of it
    ("light by the angle about the aim all the way round", [0, 60, 120, 180], [0, 90, 180, 270, 360],
     [[500, 500, 500, 500], [500, 900, 300, 0], [500, 500, 500, 500], [500, 50, 50, 0], [500, 500, 500, 500]]),
]


def luminaire(vertical, horizontal, candela):
    """The text of a luminaire file of the table: 1 lamp of 1000 lm, metres, a point opening."""
    rows = "\n".join(" ".join(map(str, row)) for row in candela)
    return ("IESNA:LM-63-2002\n[TEST] oracle luminaire\nTILT=NONE\n1 1000 1 %d %d 1 2 0 0 0\n1 1 100\n%s\n%s\n%s\n"
            % (len(vertical), len(horizontal), " ".join(map(str, vertical)), " ".join(map(str, horizontal)), rows))


def intensity_over_mean(vertical, horizontal, candela):
    """The luminaire's intensity over its mean as a function of the angle from the aim and the
    angle about it (radians); horizontal angles ending at 180 mirror about that plane, those
    ending at 360 go all the way round."""
    va, ha, cd = np.array(vertical, float), np.array(horizontal, float), np.array(candela, float)

    def intensity(v, h):
        v, h = np.broadcast_arrays(np.asarray(v, float), np.asarray(h, float))
        per = np.array([np.interp(v, va, row, right=0.0) for row in cd])
        if len(ha) == 1:
            return per[0]
        if ha[-1] == 180:  # a table symmetric about the plane of 0 and 180 degrees
            h = np.where(h > 180, 360 - h, h)
        i = np.clip(np.searchsorted(ha, h, side="right") - 1, 0, len(ha) - 2)
        f = (h - ha[i]) / (ha[i + 1] - ha[i])
        lo, hi = np.take_along_axis(per, i[None], 0)[0], np.take_along_axis(per, i[None] + 1, 0)[0]
        return lo + f * (hi - lo)

    rows, cols = (np.arange(360) + 0.5) / 2, np.arange(360) + 0.5
    solid = math.radians(1.0) * (np.cos(np.radians(rows - 0.25)) - np.cos(np.radians(rows + 0.25)))
    flux = (intensity(rows[:, None], cols[None, :]) * solid[:, None]).sum()
    mean = flux / (4 * math.pi)
    return lambda polar, azimuth: intensity(np.degrees(polar), np.degrees(azimuth)) / mean


def main():
    scripts, kaleidora, work = sys.argv[1:4]
    sys.path.insert(0, scripts)
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import firstimage as F
    import make_first_scene as g
    import scenecases as S
    for n, (name, vertical, horizontal, candela) in enumerate(CASES):
        folder = os.path.join(work, "case%d" % n)
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, "luminaire.ies")
        with open(path, "w") as f:
            f.write(luminaire(vertical, horizontal, candela))
        text = S.scene_text(g, {"LIGHT_KIND": "photometryLight", "LIGHT_AIM": S.AT_CUBE}, [])
        anchor = '    <chan item="5" chan="wposMatrix"'
        if anchor not in text:
            print("%s FAIL the scene changed its layout" % name)
            continue
        text = text.replace(anchor, '    <chan item="%x" chan="filename" type="filepath">%s</chan>\n' %
                            (S.ITEMS["light"], path) + anchor, 1)
        tga, err = S.run(kaleidora, folder, "case.ovx", text)
        if tga is None or len(tga) != 1:
            print("%s FAIL %s" % (name, err or " ".join(tga)))
            continue
        s = F.settings(os.path.join(folder, "case.ovx"))
        plain, _ = S.want(F, g, s)
        s["photometry"] = intensity_over_mean(vertical, horizontal, candela)
        expected, kind = S.want(F, g, s)
        image, same = S.load(tga[0]), S.judged(kind)
        bad = S.worst(image, expected, same)
        moves = (np.abs(expected - plain).max(axis=-1) > 3.0)[same].mean()
        good = bad <= 1.25 and moves >= 0.3
        print("%s %s %.3f %d %.3f" % (name, "ok" if good else "FAIL", bad, same.sum(), moves))


if __name__ == "__main__":
    main()
