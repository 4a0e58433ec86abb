#!/usr/bin/env python3
"""Renders the first-image scene under a uniform environment whose material sets a fog, and
judges every pixel against numpy's blend of the closed-form image toward the environment's
colour by the fog's law along the pixel's camera ray.

Usage: envfog.py <scripts folder> <Kaleidora> <work folder>

The environment is the first scene's constant one (the output's gamma 1, no indirect light);
its material's fog takes its colour from the environment along the ray, which is the sky
colour everywhere.  A hit at distance t from the eye keeps (1 - a) of its own light and takes
a of the sky, with d = max(0, t - fogStart) and, by the fog type:

- "linear" (1): a = clamp(d / (fogEnd - fogStart), 0, 1);
- "exp" (2): a = 1 - exp(-density d), Beer-Lambert's transmittance taken away;
- "water" (3): per channel a = 1 - exp(-1e11 density d / w^4), w = 445, 540, 620 (nm);
- "layer" (4): a = density exp(-h k) (1 - exp(-d dy k)) / (k dy), clamped to [0, 1], h the
  eye's height over fogHeight, k = fogFalloff and dy the ray's rising share: the integral of
  a density falling off as exp(-k y) along the ray.

Every case sets the fog away from its defaults (the exponential one at two densities, the
second in two frame passes), and one keys the density over two frames of one run; with the
type "none" a dense fog must leave the image as it is.  Two cases give the default shader a
fog of its own, which its surfaces take in place of the environment's: an exponential one in
its own colour (red) over a denser environment fog, and one that takes the environment's
colour along the ray while the environment has none.  numpy's model without fog must tell at
least 30 % of the judged pixels apart (more than 8 levels) from the case's, so an image that
ignored the fog would fail.

Prints one line per image: "<case> <frame> ok <judged pixels> <worst difference in 8-bit
levels> <share the fog changes>", with "FAIL" in place of "ok" when the image is not the
model's.
"""
import os
import sys

import numpy as np

SKY = (0.2, 0.4, 0.8)
WIDTH, HEIGHT = 80, 60
LAYER = 12  # the environment material, the last of the first scene's twelve items
WAVELENGTHS = np.array([445.0, 540.0, 620.0])

SHADER = 7  # the first scene's default shader, whose own fog its surfaces take first
# (case, fog channel values of the environment material, keyed density (frame 0, frame 1) or
# None, frame passes, the default shader's own fog values or None)
CASES = [
    ("exp density 0.15", dict(fogType=2, fogDensity=0.15), None, 1, None),
    ("exp density 0.4, 2 passes", dict(fogType=2, fogDensity=0.4), None, 2, None),
    ("exp start 3", dict(fogType=2, fogDensity=0.5, fogStart=3.0), None, 1, None),
    ("linear 1 to 7", dict(fogType=1, fogStart=1.0, fogEnd=7.0), None, 1, None),
    ("linear 2 to 4", dict(fogType=1, fogStart=2.0, fogEnd=4.0), None, 1, None),
    ("water density 0.3", dict(fogType=3, fogDensity=0.3), None, 1, None),
    ("layer density 0.3 falloff 0.8", dict(fogType=4, fogDensity=0.3, fogHeight=-0.5, fogFalloff=0.8), None, 1, None),
    ("layer density 0.5 falloff 2", dict(fogType=4, fogDensity=0.5, fogHeight=0.2, fogFalloff=2.0), None, 1, None),
    ("exp keyed density 0.1 then 0.6", dict(fogType=2), (0.1, 0.6), 1, None),
    ("none with density 0.9", dict(fogType=0, fogDensity=0.9), None, 1, None),
    ("shader red exp 0.3 over environment exp 0.6", dict(fogType=2, fogDensity=0.6), None, 1,
     dict(fogType=2, fogDensity=0.3, fogColor=(1.0, 0.0, 0.0), fogEnv=0)),
    ("shader exp 0.2 in environment colour", dict(), None, 1,
     dict(fogType=2, fogDensity=0.2, fogColor=(1.0, 0.0, 0.0), fogEnv=1)),
]
DEFAULTS = dict(fogType=0, fogStart=0.0, fogEnd=10.0, fogDensity=0.1, fogHeight=0.0, fogFalloff=0.5)


def scene_text(g, F, values, keyed, passes, shader):
    for k, v in dict(ENVIRONMENT=SKY, WIDTH=WIDTH, HEIGHT=HEIGHT, GAMMA=1.0).items():
        setattr(g, k, v)
    text = F.with_values(g.scene(), LAYER, values.items(), passes, keyed and ("fogDensity", keyed))
    own = [(c, v) for c, v in (shader or {}).items() if c != "fogColor"]
    own += [("fogColor." + c, v) for c, v in zip("RGB", (shader or {}).get("fogColor", ()))]
    return F.with_values(text, SHADER, own)


def blend(fog, t, eye, d):
    """The share a of the sky in each pixel (height x width x 3) for the fog settings."""
    kind, rho = int(fog["fogType"]), fog["fogDensity"]
    dist = np.maximum(0.0, np.where(np.isinf(t), 0.0, t) - fog["fogStart"])[..., None]
    if kind == 0:
        a = np.zeros(dist.shape)
    elif kind == 2:
        a = 1 - np.exp(-rho * dist)
    elif kind == 3:
        a = 1 - np.exp(-1e11 * rho * dist / WAVELENGTHS ** 4)
    elif kind == 4:
        h, k, dy = eye[1] - fog["fogHeight"], fog["fogFalloff"], d[..., 1:2]
        a = np.clip(rho * np.exp(-h * k) * (1 - np.exp(-dist * dy * k)) / (k * dy), 0.0, 1.0)
    else:
        a = np.clip(dist / (fog["fogEnd"] - fog["fogStart"]), 0.0, 1.0)
    return np.broadcast_to(a, d.shape)


def main():
    scripts, kaleidora, work = sys.argv[1:4]
    sys.path.insert(0, scripts)
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import make_first_scene as g
    import firstimage as F
    import xformscene as xs
    sky = np.array(SKY)
    for index, (name, values, keyed, passes, shader) in enumerate(CASES):
        text = scene_text(g, F, values, keyed, passes, shader)
        images, s = F.rendered_case(xs.render, kaleidora, os.path.join(work, "case%d" % index), "fog", text,
                                    2 if keyed else 1, text)
        value, first = F.closed_form(g, s=s)
        eye, d = F.pixel_rays(g, s, WIDTH, HEIGHT)
        t, _, _ = F.trace(g, np.broadcast_to(eye, d.shape), d)
        # Judged: pixels whose neighbours all show the same part of the scene.
        same = F.same_neighbours(first)
        clear = F.encode(F.levels(value, s), 1.0)
        for frame, ours in enumerate(images):
            fog, colour = dict(DEFAULTS, **values), sky
            if keyed:
                fog["fogDensity"] = keyed[frame]
            if shader:  # the surface's own fog wins; its colour unless it takes the environment's
                fog = dict(DEFAULTS, **shader)
                colour = sky if shader["fogEnv"] else np.array(shader["fogColor"])
            a = blend(fog, t, eye, d)
            want = F.encode(F.levels(np.where(np.isinf(t)[..., None], sky, value + (colour - value) * a), s), 1.0)
            apart = np.abs(ours - want).max(axis=-1)[same]
            changed = (np.abs(want - clear).max(axis=-1)[same] > 8).mean()
            worst = float(apart.max()) if apart.size else 99.0
            ok = same.sum() >= 3000 and worst <= 1.5 and (changed >= 0.3 or int(fog["fogType"]) == 0)
            print("%s frame%d %s %d %.2f %.3f" % (name.replace(" ", "_").replace(",", ""), frame,
                                                  "ok" if ok else "FAIL", same.sum(), worst, changed))


if __name__ == "__main__":
    main()
