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
two opacities each, the opacity of "normal" keyed over two frames.

The "masked" cases put two groups on the plane instead, each masked by a gradient of |x| (the
inner one below |x| = 0.5, the outer one above 0.7) and holding a material like the first
scene's with a bump layer above it: each group's material takes the bump record of its own
layer, so each region is lit through its own group's slope, at two pairs of slopes (the first
in two frame passes) and with the outer material's amplitude keyed over two frames.  Judged
are the plane's pixels inside 0.15 < |x| < 0.45 and beyond |x| = 0.75, half of each region at
least told apart from the other group's slope.  The lower layer alone must
be told apart (more than 8 levels) in at least 100 judged pixels of each case, so an image
that ignored the upper layer, its opacity or its mode would fail.

Prints one line per image: "<case> <frame> ok <judged pixels> <worst difference in 8-bit
levels> <pixels the upper layer changes>" ("<case> <frame> ok <inner pixels> <outer pixels>
<worst> <inner pixels told apart> <outer pixels told apart>" for the masked cases), with "FAIL"
in place of "ok" when the image is not the model's.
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


# Two groups on the plane, each masked by a gradient of |x| of its own and holding a bump layer
# under a material of its own: the inner group where |x| is below INNER, the outer one where it
# is above OUTER (a smooth step between).  (case, the inner and outer slopes, the outer
# material's bump amplitude or its two keyed values, frame passes)
INNER, OUTER = 0.5, 0.7
MASKED = [("masked 0.05 inside 0.12 outside, 2 passes", (0.05, 0.12), AMPLITUDE, 2),
          ("masked 0.12 inside 0.03 outside", (0.12, 0.03), AMPLITUDE, 1),
          ("masked outer amplitude keyed 1 then 6", (0.12, 0.03), (1.0, 6.0), 1)]


def masked_text(g, F, T, slopes, outer_amplitude, passes):
    """The first scene with two masked groups ("mask" items under the render item), each of a
    mask layer (a gradient of "distanceX" with the effect "groupMask"), a bump layer (slope c
    |x|) and a material like the first scene's above it, the bump amplitude AMPLITUDE inside
    and outer_amplitude outside."""
    text = g.scene()
    end = text.index("\n", text.rindex("  <item ")) + 1
    items, links, grads, chans, values = "", "", "", "", []
    keyed = None
    mask_keys = (((0.0, 1.0), (INNER, 1.0), (OUTER, 0.0), (12.0, 0.0)),
                 ((0.0, 0.0), (INNER, 0.0), (OUTER, 1.0), (12.0, 1.0)))
    for k, (slope, keys) in enumerate(zip(slopes, mask_keys)):
        group, mask, bump, material = T.LAYER + 4 * k + np.arange(4)
        items += ('  <item id="mask%03d" type="mask" name="Group"/>\n' % group +
                  '  <item id="gradient%03d" type="gradient" name="Mask"/>\n' % mask +
                  '  <item id="gradient%03d" type="gradient" name="Bump"/>\n' % bump +
                  '  <item id="advancedMaterial%03d" type="advancedMaterial" name="Material"/>\n' % material)
        links += "".join("    <link>%x %x</link>\n" % (child, group) for child in (mask, material, bump))
        links += "    <link>%x 1</link>\n" % group
        for layer, line, effect in ((mask, [(x, v, 0.0) for x, v in keys], "groupMask"),
                                    (bump, [(x, slope * x, slope) for x in (0.0, 12.0)], "bump")):
            grads += '    <grad item="%x" chan="value"><gkey time="0.0">%s</gkey></grad>\n' % (
                layer, "".join("<key>%r 0 0 %r %r 0</key>" % key for key in line))
            chans += ('    <chan item="%x" chan="param" type="string">distanceX</chan>\n'
                      '    <chan item="%x" chan="effect" type="string">%s</chan>\n' % (layer, layer, effect))
        values.append((material, [("diffCol." + c, v) for c, v in zip("RGB", g.DIFFUSE_COLOR)] + [
            ("diffAmt", g.DIFFUSE_AMOUNT), ("specAmt", g.SPECULAR_AMOUNT), ("specFres", g.SPECULAR_FRESNEL),
            ("brdfType", g.SHADING_MODEL)]))
    inner, outer = values[0][0], values[1][0]
    text = text[:end] + items + text[end:]
    text = text.replace("  </graph>\n", links + "  </graph>\n", 1)
    text = text.replace(T.SETUP, grads + chans + T.SETUP)
    text = F.with_values(text, inner, values[0][1] + [("bumpAmp", AMPLITUDE)])
    if isinstance(outer_amplitude, tuple):
        keyed = ("bumpAmp", outer_amplitude)
        return F.with_values(text, outer, values[1][1], passes, keyed)
    return F.with_values(text, outer, values[1][1] + [("bumpAmp", outer_amplitude)], passes)


def judge_masked(g, F, T, B, xs, kaleidora, work):
    """Each masked case: every judged plane pixel lit through the normal its own group's bump
    gives, and at least half the judged pixels of each region told apart (more than 8 levels)
    from the normal the other group's bump would give there."""
    for index, (name, slopes, amplitude, passes) in enumerate(MASKED):
        amplitudes = amplitude if isinstance(amplitude, tuple) else (amplitude,)
        images, s = F.rendered_case(xs.render, kaleidora, os.path.join(work, "masked%d" % index), "bumps",
                                    masked_text(g, F, T, slopes, amplitude, passes), len(amplitudes), g.scene())
        d, kind, n, P, same = F.camera_hits(g, s, B.WIDTH, B.HEIGHT)
        x = np.abs(P[..., 0])
        inside = (kind == 2) & same & (x > 0.15) & (x < INNER - 0.05)
        outside = (kind == 2) & same & (x > OUTER + 0.05)

        def image(inner, outer):  # the plane lifted by A c |x|, c and A the inner or the outer ones
            tilt = np.where(x < (INNER + OUTER) / 2, inner[0] * inner[1], outer[0] * outer[1]) * np.sign(P[..., 0])
            bumped = np.stack([-tilt, np.ones(tilt.shape), np.zeros(tilt.shape)], axis=-1)
            bumped /= np.linalg.norm(bumped, axis=-1, keepdims=True)
            lit, _ = F.direct(g, s, P, np.where((kind == 2)[..., None], bumped, n), -d, kind)
            return F.encode(F.levels(lit, s), 1.0)
        for frame, ours in enumerate(images):
            own = (AMPLITUDE, slopes[0]), (amplitudes[frame], slopes[1])
            want, swapped = image(*own), image(*own[::-1])
            judged = inside | outside
            apart = np.abs(ours - want).max(axis=-1)[judged]
            told = np.abs(want - swapped).max(axis=-1) > 8
            apart_in, apart_out = int((told & inside).sum()), int((told & outside).sum())
            worst = float(apart.max()) if apart.size else 99.0
            ok = (inside.sum() >= 100 and outside.sum() >= 1000 and worst <= 1.5 and apart_in >= 0.5 * inside.sum()
                  and apart_out >= 0.5 * outside.sum())
            print("%s frame%d %s %d %d %.2f %d %d" % (name.replace(" ", "_").replace(",", ""), frame,
                                                      "ok" if ok else "FAIL", inside.sum(), outside.sum(), worst,
                                                      apart_in, apart_out))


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
    judge_masked(g, F, T, B, xs, kaleidora, work)


if __name__ == "__main__":
    main()
