#!/usr/bin/env python3
"""Renders the first-image scene with a displacement layer over its material and judges the
plane's pixels against numpy's trace and Lambert term of the displaced plane under the point
light.

Usage: displaceplane.py <scripts folder> <Kaleidora> <work folder>

The layer is a gradient whose input is "distanceX" (|x| of the hit, the layer having no
locator) and whose value gradient is the line v = c x, as in bumpplane.py, with the effect
"displace".  The material's displacement distance A moves the plane (y = floor) along its
normal to y = floor + A c |x|: numpy intersects every camera ray with that crease of two
half-planes, so where the plane is seen (its heights, the silhouette of the crease against
the sky) and how its slopes (-A c sign(x), 1, 0) / sqrt(1 + (A c)^2) are lit by
firstimage.direct() are the displaced plane's.  The cube, whose faces the layer displaces too,
is left out: judged are the plane's pixels whose camera rays and light rays pass clear of the
cube grown by more than its faces move, whose neighbours show the plane too and whose |x| is
above 0.15 (the crease at x = 0).

Cases: A at two values (the second in two frame passes), A keyed over two frames of one run,
and the render item's displacement switch off, which leaves the plane flat.  numpy's flat
plane must tell at least 30 % of the judged pixels apart (more than 8 levels) from each
displaced case's, so an image that ignored the displacement would fail.

Prints one line per image: "<case> <frame> ok <judged pixels> <worst difference in 8-bit
levels> <share the displacement changes>", with "FAIL" in place of "ok" when the image is not
the model's.
"""
import os
import sys

import numpy as np

WIDTH, HEIGHT, RADIANCE = 80, 60, 150.0
MATERIAL, RENDER = 8, 1  # the first scene's material and render items
SLOPE = 0.08
# (case, distance A (or its two keyed values), the displacement switch, frame passes)
CASES = [("distance 3", 3.0, 1, 1),
         ("distance 6, 2 passes", 6.0, 1, 2),
         ("distance keyed 3 then 6", (3.0, 6.0), 1, 1),
         ("distance 6 displacement off", 6.0, 0, 1)]


def crease_hits(g, o, d, k):
    """Distance (inf for a miss) and unit normal of the rays' hits on y = floor + k |x| over the
    plane's square."""
    best, normal = np.full(d.shape[:-1], np.inf), np.zeros(d.shape)
    centre = np.array(g.PLANE_POINTS).mean(axis=0)
    for side in (1.0, -1.0):
        with np.errstate(divide="ignore", invalid="ignore"):
            t = (g.FLOOR - o[..., 1] + k * side * o[..., 0]) / (d[..., 1] - k * side * d[..., 0])
        p = o + np.where(np.isfinite(t), t, 0.0)[..., None] * d
        on = (t > 1e-9) & (np.sign(p[..., 0]) == side) & (np.abs(p[..., 0] - centre[0]) <= 5) & \
             (np.abs(p[..., 2] - centre[2]) <= 5) & (t < best)
        best = np.where(on, t, best)
        n = np.array([-k * side, 1.0, 0.0])
        normal[on] = n / np.linalg.norm(n)
    return best, normal


def main():
    scripts, kaleidora, work = sys.argv[1:4]
    sys.path.insert(0, scripts)
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import make_first_scene as g
    import bumpplane
    import firstimage as F
    import texturemaps as T
    import xformscene as xs
    for key, v in dict(WIDTH=WIDTH, HEIGHT=HEIGHT, GAMMA=1.0, RADIANCE=RADIANCE).items():
        setattr(g, key, v)
    cube = np.array(g.CUBE_POINTS)
    for index, (name, distance, switch, passes) in enumerate(CASES):
        keyed = isinstance(distance, tuple)
        text = bumpplane.line_layer(g, T, "displace", SLOPE)
        text = F.with_values(text, MATERIAL, [] if keyed else [("displace", distance)], passes,
                             keyed and ("displace", distance))
        text = F.with_values(text, RENDER, [("dispEnable", switch)])
        distances = distance if keyed else (distance,)
        images, s = F.rendered_case(xs.render, kaleidora, os.path.join(work, "case%d" % index), "disp", text,
                                    len(distances), g.scene())
        eye, d = F.pixel_rays(g, s, WIDTH, HEIGHT)
        o = np.broadcast_to(eye, d.shape)
        flat_t, flat_kind, flat_n = F.trace(g, o, d)
        flat_P = o + np.where(np.isinf(flat_t), 0.0, flat_t)[..., None] * d
        clear = F.encode(F.levels(F.direct(g, s, flat_P, flat_n, -d, flat_kind)[0], s), 1.0)
        for frame, ours in enumerate(images):
            k = distances[frame] * SLOPE * switch
            t, n = crease_hits(g, o, d, k)
            P = o + np.where(np.isinf(t), 0.0, t)[..., None] * d
            kind = np.where(np.isinf(t), 0, 2)
            want = F.encode(F.levels(F.direct(g, s, P, n, -d, kind)[0], s), 1.0)
            # Clear of the cube as its displaced faces may stand: from the camera and to the light.
            margin = k * 0.5 + 0.05
            lo, hi = cube.min(axis=0) - margin, cube.max(axis=0) + margin
            seen = np.isinf(F.box_hits(o, d, lo, hi)[0])
            tn, tf, _, _ = F.slabs(P, np.array(g.LIGHT) - P, lo, hi)
            lit = ~((tn <= tf) & (tf > 1e-6) & (tn < 1))
            judged = (kind == 2) & F.same_neighbours(kind) & seen & lit & (np.abs(P[..., 0]) > 0.15)
            apart = np.abs(ours - want).max(axis=-1)[judged]
            changed = (np.abs(ours - clear).max(axis=-1)[judged] > 8).mean()
            worst = float(apart.max()) if apart.size else 99.0
            ok = judged.sum() >= 800 and worst <= 1.5 and (changed >= 0.3) == (switch == 1)
            print("%s frame%d %s %d %.2f %.3f" % (name.replace(" ", "_").replace(",", ""), frame,
                                                  "ok" if ok else "FAIL", judged.sum(), worst, changed))


if __name__ == "__main__":
    main()
