#!/usr/bin/env python3
"""Renders variants of the first-image scene through Kaleidora and judges each
against numpy's closed form of the same numbers.

Usage: scenecases.py <scripts folder> <Kaleidora> <work folder> <group>

Every case changes settings of the scene generator (scripts/make_first_scene.py)
away from their defaults, at two values, and may add channel values to the scene's
setup action; the scene is written, rendered, and its colour output compared with
the closed form (kaleidora/tests/oracles/firstimage.py) of the same settings: every
pixel whose 3 x 3 neighbourhood hits the same thing in the same light within the
dither's level.  A case also checks that its image differs from the base scene's
where the oracle says it should.

Prints one line per case: its name, "ok" or "FAIL", the worst difference from the
closed form in 8-bit levels, the pixels judged and the share of judged pixels that
the setting changed.
"""
import os
import subprocess
import sys

import numpy as np
from PIL import Image

# (name, generator settings, extra setup values (item, channel, value)).
GROUPS = {
    "material_light": [
        ("diffuse amount 0.3", {"DIFFUSE_AMOUNT": 0.3}, []),
        ("diffuse amount 1.0", {"DIFFUSE_AMOUNT": 1.0}, []),
        ("diffuse colour green", {"DIFFUSE_COLOR": (0.2, 0.9, 0.5)}, []),
        ("diffuse colour red", {"DIFFUSE_COLOR": (1.0, 0.1, 0.1)}, []),
        ("light radiance 15", {"RADIANCE": 15.0}, []),
        ("light radiance 90", {"RADIANCE": 90.0}, []),
    ],
    "camera_output_passes": [
        ("output gamma 1.0", {"GAMMA": 1.0}, []),
        ("output gamma 1.8", {"GAMMA": 1.8}, []),
        ("resolution 40 x 40", {"WIDTH": 40, "HEIGHT": 40}, []),
        ("resolution 80 x 30", {"WIDTH": 80, "HEIGHT": 30}, []),
        ("focal length 0.035", {"FOCAL": 0.035}, [("camera", "focalLen", 0.035)]),
        ("focal length 0.07", {"FOCAL": 0.07}, [("camera", "focalLen", 0.07)]),
        ("two frame passes", {}, [("render", "frmPasses", 2)]),
        ("three frame passes", {}, [("render", "frmPasses", 3)]),
    ],
}
# Every case renders small.
SMALL = {"WIDTH": 64, "HEIGHT": 48}
ITEMS = {"render": 1, "output": 2, "camera": 5, "light": 6, "material": 8}


def render(g, settings, extra, kaleidora, folder):
    """The case's 8-bit image and its closed form (linear values and hit classes)."""
    import firstimage as F
    saved = {k: getattr(g, k) for k in list(SMALL) + list(settings)}
    try:
        for k, v in list(SMALL.items()) + list(settings.items()):
            setattr(g, k, v)
        text = g.scene()
        lines = "".join('    <fval item="%x" chan="%s" val="%r"/>\n' % (ITEMS[i], c, v) for i, c, v in extra)
        text = text.replace('    <chan item="5" chan="wposMatrix"', lines + '    <chan item="5" chan="wposMatrix"', 1)
        os.makedirs(folder, exist_ok=True)
        scene = os.path.join(folder, "case.ovx")
        with open(scene, "w") as f:
            f.write(text)
        run = subprocess.run([kaleidora, "case.ovx"], cwd=folder, capture_output=True, text=True)
        tga = [l for l in run.stdout.splitlines() if l.endswith(".tga")]
        if run.returncode != 0 or not tga:
            return None, None, None, "exit %d: %s" % (run.returncode, run.stderr.strip()[-300:])
        ours = np.asarray(Image.open(tga[0]).convert("RGB")).astype(float)
        value, kind = F.closed_form(g, F.albedo(scene))
        return ours, F.encode(value, g.GAMMA), kind, ""
    finally:
        for k, v in saved.items():
            setattr(g, k, v)


def judged(kind):
    same = np.ones_like(kind, bool)
    pad = np.pad(kind, 1, mode="edge")
    for dy in (-1, 0, 1):
        for dx in (-1, 0, 1):
            same &= pad[1 + dy:1 + dy + kind.shape[0], 1 + dx:1 + dx + kind.shape[1]] == kind
    return same


def main():
    scripts, kaleidora, work, group = sys.argv[1:5]
    sys.path.insert(0, scripts)
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import make_first_scene as g
    base, base_want, base_kind, err = render(g, {}, [], kaleidora, os.path.join(work, "base"))
    if base is None:
        print("base FAIL", err)
        return
    for n, (name, settings, extra) in enumerate(GROUPS[group]):
        ours, want, kind, err = render(g, settings, extra, kaleidora, os.path.join(work, "case%d" % n))
        if ours is None:
            print("%s FAIL %s" % (name, err))
            continue
        same = judged(kind)
        worst = np.abs(ours - want).max(axis=-1)[same].max()
        # Where the oracle moves a pixel by more than two levels from the base scene's, the
        # render must move it too (the same frame size only).
        moved = changed = 0
        if ours.shape == base.shape:
            expect = (np.abs(want - base_want).max(axis=-1) > 2.0) & same & judged(base_kind)
            moved = expect.sum()
            changed = (np.abs(ours - base).max(axis=-1)[expect] > 1.0).mean() if moved else 1.0
        else:
            changed = 1.0
        ok = worst <= 1.25 and same.sum() > 0.5 * kind.size and changed >= 0.99 and \
            (moved > 0 or not settings or ours.shape != base.shape)
        print("%s %s %.3f %d %.3f" % (name, "ok" if ok else "FAIL", worst, same.sum(), changed))


if __name__ == "__main__":
    main()
