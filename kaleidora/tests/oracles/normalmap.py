#!/usr/bin/env python3
"""Renders the first-image scene with a tangent-space normal map over its material and judges
the plane's pixels against numpy's Lambert term of the mapped normal under the point light.

Usage: normalmap.py <scripts folder> <Kaleidora> <work folder>

The layer is a checker of one tone on both squares, with the effect "normal", placed by a
locator through the plane's own UV map (u along +X, v along +Z over the plane's 10 m): its tone
(r, g, b) encodes the tangent-space normal (2r - 1, 2g - 1, 2b - 1) = (x, y, z), which the
shading takes as x T + y B + z N with T = dP/du = +X, B = dP/dv = +Z and N the plane's
normal +Y.  Every plane pixel whose neighbours show the plane too is judged against
firstimage.direct() through that normal, the shadow of the cube kept.  The output's gamma is 1
and the light brighter than the first scene's.

Cases: a tilt along T, a tilt along B (in two frame passes) and one along both; numpy's
unmapped model must tell at least 30 % of the judged pixels apart (more than 8 levels) from
each case's, so an image that ignored the map would fail, and a tilt along B judged with B
turned over must not match, so the map's handedness is checked.

Prints one line per image: "<case> <frame> ok <judged pixels> <worst difference in 8-bit
levels> <share the map changes>", with "FAIL" in place of "ok" when the image is not the
model's.
"""
import os
import sys

import numpy as np

WIDTH, HEIGHT, RADIANCE = 80, 60, 150.0
# (case, tangent-space x, y, frame passes)
CASES = [("tilt 0.4 along T", 0.4, 0.0, 1), ("tilt 0.4 along B, 2 passes", 0.0, 0.4, 2),
         ("tilt -0.3 along T and 0.3 along B", -0.3, 0.3, 1)]


def main():
    scripts, kaleidora, work = sys.argv[1:4]
    sys.path.insert(0, scripts)
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import make_first_scene as g
    import firstimage as F
    import texturemaps as T
    import xformscene as xs
    for k, v in dict(WIDTH=WIDTH, HEIGHT=HEIGHT, GAMMA=1.0, RADIANCE=RADIANCE).items():
        setattr(g, k, v)
    frame = np.array([[1.0, 0.0, 0.0], [0.0, 0.0, 1.0], [0.0, 1.0, 0.0]])  # T, B, N
    for index, (name, x, y, passes) in enumerate(CASES):
        z = np.sqrt(1.0 - x * x - y * y)
        tone = [0.5 * c + 0.5 for c in (x, y, z)]
        layer = [("effect", "normal")] + [("color%d.%s" % (k, c), v) for k in (1, 2) for c, v in zip("RGB", tone)]
        text = T.text_of(g, "checker", layer, [("projType", 6), ("uvMap", "Texture")], uv=True)
        text = F.with_values(text, 1, [], passes)
        images, s = F.rendered_case(xs.render, kaleidora, os.path.join(work, "case%d" % index), "nmap", text, 1,
                                    g.scene())
        ours = images[0]
        d, kind, n, P, same = F.camera_hits(g, s, WIDTH, HEIGHT)
        judged = (kind == 2) & same
        plane = (kind == 2)[..., None]

        def image(m):
            lit, _ = F.direct(g, s, P, np.where(plane, m / np.linalg.norm(m), n), -d, kind)
            return F.encode(F.levels(lit, s), 1.0)
        want, clear = image(np.array([x, y, z]) @ frame), image(frame[2])
        mirrored = image(np.array([x, -y, z]) @ frame)
        apart = np.abs(ours - want).max(axis=-1)[judged]
        changed = (np.abs(want - clear).max(axis=-1)[judged] > 8).mean()
        worst = float(apart.max()) if apart.size else 99.0
        handed = y == 0.0 or np.abs(ours - mirrored).max(axis=-1)[judged].max() > 8
        ok = judged.sum() >= 1500 and worst <= 1.5 and changed >= 0.3 and handed
        print("%s frame0 %s %d %.2f %.3f" % (name.replace(" ", "_").replace(",", ""), "ok" if ok else "FAIL",
                                             judged.sum(), worst, changed))


if __name__ == "__main__":
    main()
