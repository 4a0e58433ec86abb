#!/usr/bin/env python3
"""Renders the light a sun's floor sends up to a ceiling through Kaleidora, with the
irradiance cache at the camera's hits, at the first bounce's, or at both, and the first
bounce's cache values holding the direct light or not, against the closed form of two
infinite planes.

Usage: sunplanes.py <scripts folder> <Kaleidora> <work folder>

The scene: a sun of radiance R = 1 shining straight down on a 100 m Lambert floor of albedo
rho_f = 0.8 at y = 0, a 100 m ceiling of albedo rho_c = 0.7 at y = 2 facing the floor (its
own shader casts no shadow, so the sun lights the whole floor and never the ceiling's lit
side), the camera at (0, 1, 0) looking straight up at the ceiling; indirect light on, the
output's gamma 1.  Between two infinite planes every gather sees the other plane whole and
uniform: the floor sends rho_f x (R / pi + what it gathers), the ceiling rho_c x what it
gathers, a gather at the bounce limit brings nothing (the ambient colour is black), so a
camera pixel is rho_c rho_f R / pi x (1 + (rho_c rho_f) + ...), one term for every two
bounces the limit allows (the floor gathering at bounce 1 needs a limit of 3 to see the
ceiling lit in turn).  The 100 m planes leave the last 0.13 % of each gather's
cosine-weighted hemisphere unseen (the view factor of a square).

Cases, at settings away from the defaults ("irrUsage" 3, "irrDirect2" on): the cache at the
camera's hits only ("first") and at the first bounce only ("second"), each with the first
bounce's values holding the direct light and without; the bounce limit 2 with direct light
in the first bounce's values; the bounce limit 1 with the cache named for the first bounce
alone (which then has no cache: only the camera's hits may use one).  The frame statistics count values of
the cache's first set ("numIrradianceCacheValues1") only when the camera's hits use it, and
of its second set only when the first bounce does.

Prints one line per case: its name, "ok" or "FAIL", the mean of the render and of the closed
form (within 1 %), the worst pixel's difference over the closed form (below 6 %, or 10 %
where the camera's hits gather their own rays), and the two value counts.
"""
import math
import os
import re
import subprocess
import sys

import numpy as np
from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import causticscene  # noqa: E402 (its scene file's head)

RHO_FLOOR, RHO_CEILING, RADIANCE, HALF, GAP = 0.8, 0.7, 1.0, 50.0, 2.0
# (name, globLimit, irrUsage, irrDirect2)
CASES = [
    ("limit 3, cache at the camera's hits, no direct light in it", 3, 1, 0),
    ("limit 3, cache at the camera's hits, direct light in it", 3, 1, 1),
    ("limit 3, cache at the first bounce, no direct light in it", 3, 2, 0),
    ("limit 3, cache at the first bounce, direct light in it", 3, 2, 1),
    ("limit 2, cache at the first bounce, direct light in it", 2, 2, 1),
    ("limit 1, cache named for the first bounce alone: none", 1, 2, 1),
]


def scene_text(g, limit, usage, direct):
    items = [("polyRender", "Render"), ("renderOutput", "Output"), ("camera", "Camera"),
             ("defaultShader", "Shader"), ("advancedMaterial", "Floor material"), ("mask", "Ceiling group"),
             ("advancedMaterial", "Ceiling material"), ("mesh", "Ceiling"), ("mesh", "Floor"), ("sunLight", "Sun"),
             ("lightMaterial", "Sun material"), ("defaultShader", "Ceiling shader")]
    # The ceiling's material and shader (items 7 and 12) bound to its mesh by the mask.
    out = causticscene.scene_head(items, [(2, 1), (4, 1), (5, 1), (6, 1), (7, 6), (11, 10), (12, 6)])
    out.append('  <action id="2" name="scene" type="1">\n    <parent>3</parent>\n'
               '    <layers enabled="1" flags="0" ltype="0" owner="0" mask="0"/>\n  </action>\n')
    setup = [(1, "resX", 32), (1, "resY", 24), (1, "aa", 0), (1, "aaFilter", 0), (1, "globEnable", 1),
             (1, "globLimit", limit), (1, "irrUsage", usage), (1, "irrDirect2", direct), (2, "gamma", 1.0),
             (10, "radiance", RADIANCE), (12, "shadCast", 0)]
    for m, rho in ((5, RHO_FLOOR), (7, RHO_CEILING)):
        setup += [(m, "diffAmt", 1.0), (m, "diffCol.R", rho), (m, "diffCol.G", rho), (m, "diffCol.B", rho),
                  (m, "specAmt", 0.0), (m, "specFres", 0.0), (m, "reflAmt", 0.0), (m, "brdfType", 0)]
    out.append('  <action id="3" name="setup" type="0">\n'
               '    <layers enabled="1" flags="0" ltype="0" owner="0" mask="0"/>\n')
    out += ['    <fval item="%x" chan="%s" val="%r"/>\n' % s for s in setup]
    placed = [(3, "wposMatrix", g.world_position(0.0, 1.0, 0.0)), (3, "wrotMatrix", g.world_aim((0.0, 1.0, 0.0))),
              (10, "wposMatrix", g.world_position(0.0, 5.0, 0.0)), (10, "wrotMatrix", g.world_aim((0.0, -1.0, 0.0)))]
    for item, chan, m in placed:
        out.append('    <chan item="%x" chan="%s" type="matrix4">%s</chan>\n'
                   % (item, chan, " ".join("%r" % float(v) for v in m)))
    out.append('  </action>\n')
    h = HALF
    out.append(g.mesh_block(1, [(-h, GAP, -h), (h, GAP, -h), (h, GAP, h), (-h, GAP, h)], [(0, 1, 2, 3)]))
    out.append(g.mesh_block(2, [(-h, 0, -h), (h, 0, -h), (h, 0, h), (-h, 0, h)], [(0, 3, 2, 1)]))
    out.append('</orvan-cinema>\n')
    return "".join(out)


def seen():
    """The share of the cosine-weighted hemisphere over the other plane's centre that the
    square of side 2 HALF fills, GAP away: four times the view factor from a point to a
    parallel rectangle over one of its corners (Howell's catalogue of configuration factors,
    case B-3: X / sqrt(1 + X^2) atan(Y / sqrt(1 + X^2)) + the same with X and Y swapped,
    over 2 pi)."""
    x = y = HALF / GAP
    return 4 * (x / math.sqrt(1 + x * x) * math.atan(y / math.sqrt(1 + x * x)) +
                y / math.sqrt(1 + y * y) * math.atan(x / math.sqrt(1 + y * y))) / (2 * math.pi)


def main():
    scripts, kaleidora, folder = sys.argv[1:4]
    sys.path.insert(0, scripts)
    import make_first_scene as g
    os.makedirs(folder, exist_ok=True)
    share = seen()
    for number, (name, limit, usage, direct) in enumerate(CASES):
        case = os.path.join(folder, "case%d" % number)
        os.makedirs(case, exist_ok=True)
        with open(os.path.join(case, "planes.ovx"), "w") as f:
            f.write(scene_text(g, limit, usage, direct))
        done = subprocess.run([kaleidora, "planes.ovx"], cwd=case, capture_output=True, text=True)
        tga = [l for l in done.stdout.splitlines() if l.endswith(".tga")]
        if done.returncode != 0 or len(tga) != 1:
            print("%s: FAIL render exit %d, %d images: %s" % (name, done.returncode, len(tga), done.stderr[-200:]))
            continue
        ours = np.asarray(Image.open(tga[0]).convert("RGB")).astype(float) / 255
        # The floor's direct light, then a term for the ceiling lit in turn per two bounces.
        loop = RHO_CEILING * RHO_FLOOR * share * share
        want = RHO_CEILING * RHO_FLOOR * share * RADIANCE / math.pi * sum(loop ** i for i in range((limit + 1) // 2))
        with open(os.path.join(case, "frame0000-stats.xml")) as f:
            text = f.read()
        values = [re.search(r'numIrradianceCacheValues%d" type="integer">([0-9]+)<' % k, text) for k in (1, 2)]
        counts = [int(v.group(1)) if v else 0 for v in values]
        worst = np.abs(ours - want).max() / want
        used = usage & 1 if limit == 1 else usage  # at limit 1 only the camera's hits may use it
        good = abs(ours.mean() / want - 1) <= 0.01 and worst < (0.06 if used & 1 else 0.1) and \
            (counts[0] > 0) == bool(used & 1) and (counts[1] > 0) == bool(used & 2)
        print("%s: %s mean %.4f %.4f worst %.3f values %d %d" % (
            name, "ok" if good else "FAIL", ours.mean(), want, worst, counts[0], counts[1]))


if __name__ == "__main__":
    main()
