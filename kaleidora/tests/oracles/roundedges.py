#!/usr/bin/env python3
"""Renders the first-image scene with rounded edges on its material and judges the cube's and
the plane's pixels against numpy's Lambert term of the blended normal under the point light.

Usage: roundedges.py <scripts folder> <Kaleidora> <work folder>

Rounded edges send four probe rays along the face from just above and just below the shaded
point; a probe that meets a face turned from the point's by more than the rounding angle at
a distance x below the width r blends that face's normal (seen from the probe) into the
point's with the weight (1 - x / r)^2.  On the axis-aligned cube standing on the plane that
gives, for a point x_f from each neighbouring face's plane:
  - on a cube face: n + the sum of (1 - x_f / r)^2 n_f over its four edges, n_f the
    neighbouring side's outward normal, or the floor's up for a side's bottom edge (the probe
    from above meets the plane before it could leave the cube);
  - on the plane beside a side of the cube (within the side's extent): up + (1 - x / r)^2
    times the side's outward normal;
numpy normalises that and lights the pixel with firstimage.direct(), the shadow kept.  Judged
are the pixels whose neighbours show the same class of the closed form (no shadow edge or
silhouette).

Cases: the width at two values (the second in two frame passes), the width keyed over two
frames of one run, and a rounding angle of 100 degrees, beyond the cube's right angles, that
leaves every face flat.  The flat model must tell at least 10 % of the judged pixels apart
(more than 8 levels) from each rounded case's, so an image that ignored the rounding would
fail.

Prints one line per image: "<case> <frame> ok <judged pixels> <worst difference in 8-bit
levels> <share the rounding changes>", with "FAIL" in place of "ok" when the image is not the
model's.
"""
import math
import os
import sys

import numpy as np

WIDTH, HEIGHT, RADIANCE = 160, 120, 150.0
MATERIAL = 8  # the first scene's material item
# (case, width (or its two keyed values), rounding angle in radians or None, frame passes)
CASES = [("width 0.15", 0.15, None, 1),
         ("width 0.35, 2 passes", 0.35, None, 2),
         ("width keyed 0.15 then 0.35", (0.15, 0.35), None, 1),
         ("width 0.35 angle 100", 0.35, math.radians(100.0), 1)]


def rounded_normal(g, P, kind, n, r):
    """The blended normal of every cube and plane pixel at the width r."""
    cube = np.array(g.CUBE_POINTS)
    lo, hi = cube.min(axis=0), cube.max(axis=0)

    def weight(x):
        return np.where((x >= 0.0) & (x < r), (1.0 - np.clip(x, 0.0, None) / r) ** 2, 0.0)

    acc = n.copy()
    for a in range(3):
        for side, c in ((-1.0, lo[a]), (1.0, hi[a])):
            nf = np.zeros(3)
            nf[a] = side
            if a == 1 and side < 0:
                nf = np.array([0.0, 1.0, 0.0])  # the plane under the cube
            near = (kind == 1) & (np.abs(n[..., a]) < 0.5)
            acc += near[..., None] * weight(np.abs(P[..., a] - c))[..., None] * nf
            if a == 1:
                continue
            b = 2 - a
            beside = (kind == 2) & (P[..., b] >= lo[b]) & (P[..., b] <= hi[b])
            acc += beside[..., None] * weight((P[..., a] - c) * side)[..., None] * nf
    return acc / np.linalg.norm(acc, axis=-1, keepdims=True)


def main():
    scripts, kaleidora, work = sys.argv[1:4]
    sys.path.insert(0, scripts)
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import make_first_scene as g
    import firstimage as F
    import xformscene as xs
    for k, v in dict(WIDTH=WIDTH, HEIGHT=HEIGHT, GAMMA=1.0, RADIANCE=RADIANCE).items():
        setattr(g, k, v)
    for index, (name, width, angle, passes) in enumerate(CASES):
        keyed = isinstance(width, tuple)
        values = ([] if keyed else [("rndWidth", width)]) + ([] if angle is None else [("rndAngle", angle)])
        text = F.with_values(g.scene(), MATERIAL, values, passes, keyed and ("rndWidth", width))
        widths = width if keyed else (width,)
        images, s = F.rendered_case(xs.render, kaleidora, os.path.join(work, "case%d" % index), "round", text,
                                    len(widths), g.scene())
        d, kind, n, P, same = F.camera_hits(g, s, WIDTH, HEIGHT)
        judged = (kind > 0) & same
        flat, _ = F.direct(g, s, P, n, -d, kind)
        clear = F.encode(F.levels(flat, s), 1.0)
        for frame, ours in enumerate(images):
            want = clear
            if angle is None:
                lit, _ = F.direct(g, s, P, rounded_normal(g, P, kind, n, widths[frame]), -d, kind)
                want = F.encode(F.levels(lit, s), 1.0)
            apart = np.abs(ours - want).max(axis=-1)[judged]
            changed = (np.abs(want - clear).max(axis=-1)[judged] > 8).mean()
            worst = float(apart.max()) if apart.size else 99.0
            ok = judged.sum() >= 8000 and worst <= 2.0 and (changed >= 0.1 or angle is not None)
            if angle is not None:  # the same width without the angle does round the cube
                ok = ok and (np.abs(rounded_normal(g, P, kind, n, widths[frame]) - n).max(axis=-1) > 0.1).sum() > 1000
            print("%s frame%d %s %d %.2f %.3f" % (name.replace(" ", "_").replace(",", ""), frame,
                                                  "ok" if ok else "FAIL", judged.sum(), worst, changed))


if __name__ == "__main__":
    main()
