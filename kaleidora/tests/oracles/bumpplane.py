#!/usr/bin/env python3
"""Renders the first-image scene with a bump layer over its material and judges the plane's
pixels against numpy's Lambert term of the bumped normal under the point light.

Usage: bumpplane.py <scripts folder> <Kaleidora> <work folder>

The layer is a gradient whose input is "distanceX" (|x| of the hit, the layer having no
locator) and whose value gradient is the line v = c x (two keys whose slopes are the line's
own, so the curve between them is the line), with the effect "bump".  The material's bump
amplitude A lifts the plane (y = floor) to y = floor + A c |x|, whose unit normal is
(-A c sign(x), 1, 0) / sqrt(1 + (A c)^2): numpy lights every plane pixel with
firstimage.direct() through that normal, the shadow of the cube kept.  Judged are the plane's
pixels whose neighbours show the plane too and whose |x| is above 0.15 (the crease at x = 0
blends two slopes).  The output's gamma is 1 and the light brighter than the first scene's,
so the slope shows in many levels.

Cases: A at two values and c at two values, a negative A (the slopes turned over), the second
render in two frame passes, A keyed over two frames of one run, and the plane turned about Y
by a rotation item (a transformed surface).  numpy's unbumped model
must tell at least 30 % of the judged pixels apart (more than 8 levels) from the case's, so an
image that ignored the bump would fail.

Prints one line per image: "<case> <frame> ok <judged pixels> <worst difference in 8-bit
levels> <share the bump changes>", with "FAIL" in place of "ok" when the image is not the
model's.
"""
import os
import sys

import numpy as np

WIDTH, HEIGHT, RADIANCE = 80, 60, 150.0
MATERIAL = 8  # the first scene's material item
# (case, amplitude (or its two keyed values), gradient slope c, frame passes, the plane's turn
# about Y by a rotation item, radians, or None)
CASES = [("amplitude 2 slope 0.08", 2.0, 0.08, 1, None),
         ("amplitude 5 slope 0.08, 2 passes", 5.0, 0.08, 2, None),
         ("amplitude 5 slope 0.03", 5.0, 0.03, 1, None),
         ("amplitude -4 slope 0.08", -4.0, 0.08, 1, None),
         ("amplitude keyed 2 then 6 slope 0.08", (2.0, 6.0), 0.08, 1, None),
         ("amplitude 5 slope 0.08 plane turned 0.3", 5.0, 0.08, 1, 0.3)]


def line_layer(g, T, effect, slope):
    """The first scene with a gradient layer of the effect whose value is slope |x|."""
    text = T.text_of(g, "gradient", [("param", "distanceX"), ("effect", effect)], None)
    # The value gradient: two manual keys on the line v = slope x, each with the line's slope.
    keys = "".join("<key>%r 0 0 %r %r 0</key>" % (x, slope * x, slope) for x in (0.0, 12.0))
    return text.replace(T.SETUP, '    <grad item="%x" chan="value"><gkey time="0.0">%s</gkey></grad>\n'
                        % (T.LAYER, keys) + T.SETUP)


def scene_text(g, F, T, amplitude, slope, passes, turn=None):
    for k, v in dict(WIDTH=WIDTH, HEIGHT=HEIGHT, GAMMA=1.0, RADIANCE=RADIANCE).items():
        setattr(g, k, v)
    keyed = isinstance(amplitude, tuple)
    text = line_layer(g, T, "bump", slope)
    text = F.with_values(text, MATERIAL, [] if keyed else [("bumpAmp", amplitude)], passes,
                         keyed and ("bumpAmp", amplitude))
    if turn is None:
        return text
    # A rotation item (the item after the layer) turns the plane about Y: the plane stays
    # level, so its lifted surface's world normal is the same, though the layer now runs on a
    # transformed surface (the facet in object space, its normal taken back to the world).
    end = text.index("\n", text.rindex("  <item ")) + 1
    turner = T.LAYER + 1
    text = text[:end] + '  <item id="rotation%03d" type="rotation" name="Turn"/>\n' % turner + text[end:]
    graph = text.index("  <graph ")
    text = text[:graph] + '  <graph name="xfrmCore">\n    <link>%x 4</link>\n  </graph>\n' % turner + text[graph:]
    return F.with_values(text, turner, [("type", 1), ("rot.Y", turn)])


def main():
    scripts, kaleidora, work = sys.argv[1:4]
    sys.path.insert(0, scripts)
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import make_first_scene as g
    import firstimage as F
    import texturemaps as T
    import xformscene as xs
    for index, (name, amplitude, slope, passes, turn) in enumerate(CASES):
        text = scene_text(g, F, T, amplitude, slope, passes, turn)
        amplitudes = amplitude if isinstance(amplitude, tuple) else (amplitude,)
        images, s = F.rendered_case(xs.render, kaleidora, os.path.join(work, "case%d" % index), "bump", text,
                                    len(amplitudes), g.scene())
        d, kind, n, P, same = F.camera_hits(g, s, WIDTH, HEIGHT)
        # (A turned plane's corners move: its far part is left out.)
        judged = (kind == 2) & same & (np.abs(P[..., 0]) > 0.15) & ((P[..., 2] > -7) | (turn is None))
        flat, _ = F.direct(g, s, P, n, -d, kind)
        clear = F.encode(F.levels(flat, s), 1.0)
        for frame, ours in enumerate(images):
            tilt = amplitudes[frame] * slope * np.sign(P[..., 0])
            bumped = np.stack([-tilt, np.ones(tilt.shape), np.zeros(tilt.shape)], axis=-1)
            bumped /= np.linalg.norm(bumped, axis=-1, keepdims=True)
            lit, _ = F.direct(g, s, P, np.where((kind == 2)[..., None], bumped, n), -d, kind)
            want = F.encode(F.levels(lit, s), 1.0)
            apart = np.abs(ours - want).max(axis=-1)[judged]
            changed = (np.abs(want - clear).max(axis=-1)[judged] > 8).mean()
            worst = float(apart.max()) if apart.size else 99.0
            ok = judged.sum() >= 1500 and worst <= 1.5 and changed >= 0.3
            if turn is not None:  # the turn shows: the plane's corners lie elsewhere than unturned
                ok = ok and (np.abs(ours - want).max(axis=-1) > 8).sum() >= 50
            print("%s frame%d %s %d %.2f %.3f" % (name.replace(" ", "_").replace(",", ""), frame,
                                                  "ok" if ok else "FAIL", judged.sum(), worst, changed))


if __name__ == "__main__":
    main()
