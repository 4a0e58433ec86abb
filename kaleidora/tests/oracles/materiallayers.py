#!/usr/bin/env python3
"""Renders the first-image scene with further material layers over its material and judges
every pixel against numpy's closed form of the blended material.

Usage: materiallayers.py <scripts folder> <Kaleidora> <work folder>

Each further layer is an advanced material of its own diffuse colour with the first scene's
diffuse amount, specular amount, Fresnel and shading model, at an opacity o and a blend mode.
Material layers blend their parameters in stack order: each channel d of the layers below
becomes d (1 - o) + r o, r the mode's result for the layer's s over d ("normal" s, "multiply"
s d, "screen" 1 - (1 - s)(1 - d)), the colour channel by channel and the diffuse amount as
well.  numpy lights the cube and the plane with the albedo colour x amount that results
(firstimage.closed_form()); judged are the pixels whose neighbours show the same class.

Cases: "normal" at two opacities (the second in two frame passes), the opacity keyed over two
frames of one run, "multiply" and "screen" at opacity 0.5, and three layers stacked.  The
first scene's own material must be told apart (more than 8 levels) in at least 30 % of the
judged pixels of each case, so an image that ignored the layers would fail.

Prints one line per image: "<case> <frame> ok <judged pixels> <worst difference in 8-bit
levels> <share the layers change>", with "FAIL" in place of "ok" when the image is not the
model's.
"""
import os
import sys

import numpy as np

WIDTH, HEIGHT = 80, 60
FIRST = 10  # the first further layer's item, after the first scene's nine items
MODES = {"normal": (0, lambda s, d: s), "multiply": (6, lambda s, d: s * d),
         "screen": (7, lambda s, d: 1.0 - (1.0 - s) * (1.0 - d))}
GREEN, BLUE = (0.2, 0.9, 0.3), (0.3, 0.4, 0.95)
# (case, layers bottom to top [(colour, mode, opacity or its two keyed values)], frame passes)
CASES = [("normal 0.3", [(GREEN, "normal", 0.3)], 1),
         ("normal 0.7, 2 passes", [(GREEN, "normal", 0.7)], 2),
         ("normal keyed 0.3 then 0.7", [(GREEN, "normal", (0.3, 0.7))], 1),
         ("multiply 0.5", [(GREEN, "multiply", 0.5)], 1),
         ("screen 0.5", [(GREEN, "screen", 0.5)], 1),
         ("normal 0.6 under multiply 0.8", [(GREEN, "normal", 0.6), (BLUE, "multiply", 0.8)], 1)]


def scene_text(g, F, layers, passes):
    text = g.scene()
    end = text.index("\n", text.rindex("  <item ")) + 1
    items, links, keyed = "", "", None
    for i, (colour, mode, opacity) in enumerate(layers):
        item = FIRST + i
        items += '  <item id="advancedMaterial%03d" type="advancedMaterial" name="Layer"/>\n' % item
        links += "    <link>%x 1</link>\n" % item
        values = [("diffCol." + c, v) for c, v in zip("RGB", colour)] + [
            ("diffAmt", g.DIFFUSE_AMOUNT), ("specAmt", g.SPECULAR_AMOUNT), ("specFres", g.SPECULAR_FRESNEL),
            ("brdfType", g.SHADING_MODEL), ("blend", MODES[mode][0])]
        if isinstance(opacity, tuple):
            keyed = (item, opacity)
        else:
            values.append(("opacity", opacity))
        text = F.with_values(text, item, values)
    text = text[:end] + items + text[end:]
    text = text.replace("  </graph>\n", links + "  </graph>\n", 1)
    if keyed:
        text = F.with_values(text, keyed[0], [], passes, ("opacity", keyed[1]))
    elif passes > 1:
        text = F.with_values(text, 1, [], passes)
    return text


def blended_albedo(g, base, layers, frame):
    colour, amount = np.array(base) / g.DIFFUSE_AMOUNT, g.DIFFUSE_AMOUNT
    for top, mode, opacity in layers:
        o = opacity[frame] if isinstance(opacity, tuple) else opacity
        blend = MODES[mode][1]
        colour = colour * (1.0 - o) + blend(np.array(top), colour) * o
        amount = amount * (1.0 - o) + blend(g.DIFFUSE_AMOUNT, amount) * o
    return colour * amount


def main():
    scripts, kaleidora, work = sys.argv[1:4]
    sys.path.insert(0, scripts)
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import make_first_scene as g
    import firstimage as F
    import xformscene as xs
    for key, v in dict(WIDTH=WIDTH, HEIGHT=HEIGHT, GAMMA=1.0).items():
        setattr(g, key, v)
    for index, (name, layers, passes) in enumerate(CASES):
        frames = max(len(o) if isinstance(o, tuple) else 1 for _, _, o in layers)
        folder = os.path.join(work, "case%d" % index)
        images, _ = F.rendered_case(xs.render, kaleidora, folder, "layers", scene_text(g, F, layers, passes),
                                    frames, g.scene())
        base = F.albedo(os.path.join(folder, "plain.ovx"))
        first, kind = F.closed_form(g, rho=base)
        judged = (kind > 0) & F.same_neighbours(kind)
        for frame, ours in enumerate(images):
            lin, _ = F.closed_form(g, rho=blended_albedo(g, base, layers, frame))
            want = F.encode(lin, 1.0)
            apart = np.abs(ours - want).max(axis=-1)[judged]
            changed = (np.abs(want - F.encode(first, 1.0)).max(axis=-1)[judged] > 8).mean()
            worst = float(apart.max()) if apart.size else 99.0
            ok = judged.sum() >= 2000 and worst <= 1.5 and changed >= 0.3
            print("%s frame%d %s %d %.2f %.3f" % (name.replace(" ", "_").replace(",", ""), frame,
                                                  "ok" if ok else "FAIL", judged.sum(), worst, changed))


if __name__ == "__main__":
    main()
