#!/usr/bin/env python3
"""Renders the first-image scene's camera turned up to the sky under a gradient environment
and judges every pixel against numpy's gradient at the pixel's camera-ray direction.

Usage: envgradient.py <scripts folder> <Kaleidora> <work folder>

The camera looks 5 degrees up, so no ray meets the plane or the cube and every pixel shows
the environment: rays above the horizon (y >= 0) and below it (y < 0).  With the zenith,
sky, ground and nadir colours Z, S, G, N and y the ray's rising share, the environment types
give:

- "grad2" (1): N + (Z - N) (0.5 y + 0.5);
- "grad4" (2): Z + (S - Z) (1 - y)^skyExp above the horizon, N + (G - N) (1 + y)^gndExp below;
- "overcast" (3): Z (2 y + 1) / 3 above the horizon, N below.

Cases: "grad4" at two pairs of exponents (the second render in two frame passes), the sky
exponent keyed over two frames of one run, "grad2" and "overcast".  The output's gamma is 1.
The model at the default exponents (4 and 4) must tell at least 30 % of the pixels apart
(more than 8 levels) from each "grad4" case's, so an image that ignored them would fail.

Prints one line per image: "<case> <frame> ok <pixels> <worst difference in 8-bit levels>
<share the exponents change>", with "FAIL" in place of "ok" when the image is not the model's.
"""
import os
import re
import sys

import numpy as np

WIDTH, HEIGHT, PITCH = 80, 60, -5.0
LAYER = 12  # the environment material, the last of the first scene's twelve items
COLOURS = dict(zenColor=(0.1, 0.3, 0.9), skyColor=(0.8, 0.6, 0.2), gndColor=(0.5, 0.9, 0.1),
               nadColor=(0.05, 0.1, 0.6))
# (case, type, sky exponent (or its two keyed values), ground exponent, frame passes)
CASES = [("grad4 exponents 1.5 8", 2, 1.5, 8.0, 1),
         ("grad4 exponents 10 0.7, 2 passes", 2, 10.0, 0.7, 2),
         ("grad4 sky exponent keyed 1 then 12", 2, (1.0, 12.0), 4.0, 1),
         ("grad2", 1, 4.0, 4.0, 1),
         ("overcast", 3, 4.0, 4.0, 1)]


def scene_text(g, F, kind, sky_exp, gnd_exp, passes):
    for k, v in dict(ENVIRONMENT=(0.0, 0.0, 0.0), WIDTH=WIDTH, HEIGHT=HEIGHT, GAMMA=1.0, PITCH=PITCH).items():
        setattr(g, k, v)
    s = re.sub(r'    <fval item="%x" chan="(type|zenColor\.[RGB])" val="[^"]*"/>\n' % LAYER, "", g.scene())
    keyed = isinstance(sky_exp, tuple)
    values = [("type", kind), ("gndExp", gnd_exp)] + ([] if keyed else [("skyExp", sky_exp)])
    values += [("%s.%s" % (chan, c), v) for chan, colour in COLOURS.items() for c, v in zip("RGB", colour)]
    return F.with_values(s, LAYER, values, passes, keyed and ("skyExp", sky_exp))


def gradient(kind, y, sky_exp, gnd_exp):
    Z, S, G, N = (np.array(COLOURS[k]) for k in ("zenColor", "skyColor", "gndColor", "nadColor"))
    if kind == 1:
        return N + (Z - N) * (0.5 * y + 0.5)
    if kind == 3:
        return np.where(y >= 0, Z * (2 * y + 1) / 3, N)
    return np.where(y >= 0, Z + (S - Z) * np.clip(1 - y, 0, None) ** sky_exp,
                    N + (G - N) * np.clip(1 + y, 0, None) ** gnd_exp)


def main():
    scripts, kaleidora, work = sys.argv[1:4]
    sys.path.insert(0, scripts)
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import make_first_scene as g
    import firstimage as F
    import xformscene as xs
    for index, (name, kind, sky_exp, gnd_exp, passes) in enumerate(CASES):
        text = scene_text(g, F, kind, sky_exp, gnd_exp, passes)
        exponents = sky_exp if isinstance(sky_exp, tuple) else (sky_exp,)
        images, s = F.rendered_case(xs.render, kaleidora, os.path.join(work, "case%d" % index), "sky", text,
                                    len(exponents), g.scene())
        eye, d = F.pixel_rays(g, s, WIDTH, HEIGHT)
        t, _, _ = F.trace(g, np.broadcast_to(eye, d.shape), d)
        y = d[..., 1:2]
        default = F.encode(gradient(kind, y, 4.0, 4.0), 1.0)
        for frame, ours in enumerate(images):
            want = F.encode(gradient(kind, y, exponents[frame], gnd_exp), 1.0)
            apart = np.abs(ours - want).max(axis=-1)
            changed = (np.abs(want - default).max(axis=-1) > 8).mean()
            below = (y[..., 0] < 0).sum()
            ok = np.isinf(t).all() and below >= 600 and apart.max() <= 1.5 and (changed >= 0.3 or kind != 2)
            print("%s frame%d %s %d %.2f %.3f" % (name.replace(" ", "_").replace(",", ""), frame,
                                                  "ok" if ok else "FAIL", apart.size, apart.max(), changed))


if __name__ == "__main__":
    main()
