#!/usr/bin/env python3
"""Renders the first-image scene with two bump layers over its material and judges the plane's
pixels against numpy's Lambert term of the normal of their blended height.

Usage: bumplayers.py <scripts folder> <Kaleidora> <work folder>

Both layers are gradients of the input "distanceX" (|x| of the hit) with the effect "bump",
whose value gradients are the lines c1 |x| (below) and c2 |x| (above, at an opacity t and a
blend mode): the height the upper layer leaves is a (1 - t) + t f(a, b) of the lower value a
and its own b, f the mode's function ("normal" b, "add" a + b, "subtract" a - b), so the
plane y = floor is lifted by the material's bump amplitude A to floor + A c |x| with
c = c1 (1 - t) + t f(c1, c2), numpy's finite difference of that summed height across the
plane giving the slope; each plane pixel is lit by firstimage.direct() through the normal
(-A c sign(x), 1, 0) / sqrt(1 + (A c)^2).  Judged are the plane's pixels whose neighbours show
the plane too and whose |x| is above 0.15 (the crease at x = 0 blends two slopes).

Cases: "normal" at two opacities (the second in two frame passes), "add" and "subtract" at
two opacities each, the opacity of "normal" keyed over two frames.  The lower layer alone must
be told apart (more than 8 levels) in at least 100 judged pixels of each case, so an image
that ignored the upper layer, its opacity or its mode would fail.

Prints one line per image: "<case> <frame> ok <judged pixels> <worst difference in 8-bit
levels> <pixels the upper layer changes>", with "FAIL" in place of "ok" when the image is not
the model's.
"""
import os
import sys

import numpy as np

AMPLITUDE, LOWER, UPPER = 4.0, 0.05, 0.12
MODES = {"normal": (0, lambda a, b: b), "add": (1, lambda a, b: a + b), "subtract": (2, lambda a, b: a - b)}
# (case, mode, opacity or its two keyed values, frame passes)
CASES = [("normal 0.3", "normal", 0.3, 1),
         ("normal 0.8, 2 passes", "normal", 0.8, 2),
         ("add 0.4", "add", 0.4, 1),
         ("add 0.9", "add", 0.9, 1),
         ("subtract 0.5", "subtract", 0.5, 1),
         ("subtract 1.0", "subtract", 1.0, 2),
         ("normal keyed 0.4 then 0.9", "normal", (0.4, 0.9), 1)]


def scene_text(g, F, T, B, mode, opacity, passes):
    text = B.line_layer(g, T, "bump", LOWER)
    upper = T.LAYER + 1
    end = text.index("\n", text.rindex("  <item ")) + 1
    text = text[:end] + '  <item id="gradient%03d" type="gradient" name="Upper"/>\n' % upper + text[end:]
    text = text.replace("  </graph>\n", "    <link>%x 1</link>\n  </graph>\n" % upper, 1)
    keys = "".join("<key>%r 0 0 %r %r 0</key>" % (x, UPPER * x, UPPER) for x in (0.0, 12.0))
    text = text.replace(T.SETUP, '    <grad item="%x" chan="value"><gkey time="0.0">%s</gkey></grad>\n'
                        % (upper, keys) + T.SETUP)
    text = text.replace(T.SETUP, '    <chan item="%x" chan="param" type="string">distanceX</chan>\n'
                        '    <chan item="%x" chan="effect" type="string">bump</chan>\n' % (upper, upper) + T.SETUP)
    keyed = isinstance(opacity, tuple)
    text = F.with_values(text, upper, [("blend", MODES[mode][0])] + ([] if keyed else [("opacity", opacity)]),
                         passes, keyed and ("opacity", opacity))
    return F.with_values(text, B.MATERIAL, [("bumpAmp", AMPLITUDE)])


def main():
    scripts, kaleidora, work = sys.argv[1:4]
    sys.path.insert(0, scripts)
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import make_first_scene as g
    import firstimage as F
    import texturemaps as T
    import xformscene as xs
    import bumpplane as B
    for k, v in dict(WIDTH=B.WIDTH, HEIGHT=B.HEIGHT, GAMMA=1.0, RADIANCE=B.RADIANCE).items():
        setattr(g, k, v)
    for index, (name, mode, opacity, passes) in enumerate(CASES):
        opacities = opacity if isinstance(opacity, tuple) else (opacity,)
        images, s = F.rendered_case(xs.render, kaleidora, os.path.join(work, "case%d" % index), "bumps",
                                    scene_text(g, F, T, B, mode, opacity, passes), len(opacities), g.scene())
        d, kind, n, P, same = F.camera_hits(g, s, B.WIDTH, B.HEIGHT)
        judged = (kind == 2) & same & (np.abs(P[..., 0]) > 0.15)

        def image(t):
            def height(x):  # the summed height the two layers leave, lifted by the amplitude
                a, b = LOWER * np.abs(x), UPPER * np.abs(x)
                return AMPLITUDE * (a * (1 - t) + t * MODES[mode][1](a, b))
            h = 1e-4
            tilt = (height(P[..., 0] + h) - height(P[..., 0] - h)) / (2 * h)
            bumped = np.stack([-tilt, np.ones(tilt.shape), np.zeros(tilt.shape)], axis=-1)
            bumped /= np.linalg.norm(bumped, axis=-1, keepdims=True)
            lit, _ = F.direct(g, s, P, np.where((kind == 2)[..., None], bumped, n), -d, kind)
            return F.encode(F.levels(lit, s), 1.0)
        lower = image(0.0)
        for frame, ours in enumerate(images):
            want = image(opacities[frame])
            apart = np.abs(ours - want).max(axis=-1)[judged]
            changed = int((np.abs(want - lower).max(axis=-1)[judged] > 8).sum())
            worst = float(apart.max()) if apart.size else 99.0
            ok = judged.sum() >= 1500 and worst <= 1.5 and changed >= 100
            print("%s frame%d %s %d %.2f %d" % (name.replace(" ", "_").replace(",", ""), frame,
                                                "ok" if ok else "FAIL", judged.sum(), worst, changed))


if __name__ == "__main__":
    main()
