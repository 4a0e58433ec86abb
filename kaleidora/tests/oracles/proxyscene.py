#!/usr/bin/env python3
"""Renders the first-image scene twice through Kaleidora: as written, and with its
cube and plane shown by two proxy items of a host scene, and compares the images.

Usage: proxyscene.py <scripts folder> <Kaleidora> <work folder>

parts.ovx is the first-image scene with every point of the cube and the plane moved
by -SHIFT; host.ovx is the first-image scene whose cube and plane mesh items are
proxy items standing at +SHIFT (stored world position) and showing "Cube" and
"Plane" of parts.ovx, named relative to the folder the render runs in.  The
proxies' scene loads through the built-in scene reader, which reads the whole
file; both proxies share it.  The shown items keep the shading of their own
file, whose shader tree is the first scene's.

Prints one line: the largest difference between the two images in 8-bit levels,
the number of pixels that differ by more than one level, and ImageMagick's count
of pixels apart by more than 0.5 % (compare -metric AE -fuzz 0.5%); or "FAIL"
and why.
"""
import os
import re
import subprocess
import sys

import numpy as np
from PIL import Image

SHIFT = (0.75, -1.0, -2.0)


def scenes(g):
    direct = g.scene()
    saved = (g.CUBE_POINTS, g.PLANE_POINTS)
    try:
        g.CUBE_POINTS = [tuple(c - s for c, s in zip(p, SHIFT)) for p in saved[0]]
        g.PLANE_POINTS = [tuple(c - s for c, s in zip(p, SHIFT)) for p in saved[1]]
        parts = g.scene()
    finally:
        g.CUBE_POINTS, g.PLANE_POINTS = saved
    host = direct.replace('<item id="mesh003" type="mesh" name="Cube"/>',
                          '<item id="proxy003" type="proxy" name="Cube Proxy"/>')
    host = host.replace('<item id="mesh004" type="mesh" name="Plane"/>',
                        '<item id="proxy004" type="proxy" name="Plane Proxy"/>')
    host = re.sub(r'    <chan item="[34]" chan="mesh" type="mesh" val="[12]"/>\n', "", host)
    host = re.sub(r'  <mesh id="\d+">.*?</mesh>\n', "", host, flags=re.S)
    placed = " ".join("%r" % float(v) for v in g.world_position(*SHIFT))
    lines = ""
    for item, name in ((3, "Cube"), (4, "Plane")):
        lines += '    <chan item="%x" chan="scene" type="filepath">parts.ovx</chan>\n' % item
        lines += '    <chan item="%x" chan="itemRender" type="string">%s</chan>\n' % (item, name)
        lines += '    <chan item="%x" chan="wposMatrix" type="matrix4">%s</chan>\n' % (item, placed)
    anchor = '    <chan item="5" chan="wposMatrix"'
    if anchor not in host or "mesh003" in host:
        raise SystemExit("FAIL the first scene changed its layout")
    host = host.replace(anchor, lines + anchor, 1)
    return direct, parts, host


def render(kaleidora, folder, name):
    done = subprocess.run([kaleidora, name], cwd=folder, capture_output=True, text=True)
    tga = [l for l in done.stdout.splitlines() if l.endswith(".tga")]
    if done.returncode != 0 or len(tga) != 1:
        raise SystemExit("FAIL %s: exit %d: %s" % (name, done.returncode, done.stderr.strip()[-300:]))
    return tga[0]


def main():
    scripts, kaleidora, folder = sys.argv[1:4]
    sys.path.insert(0, scripts)
    import make_first_scene as g

    os.makedirs(folder, exist_ok=True)
    for name, text in zip(("direct.ovx", "parts.ovx", "host.ovx"), scenes(g)):
        with open(os.path.join(folder, name), "w") as f:
            f.write(text)
    images = [render(kaleidora, folder, name) for name in ("direct.ovx", "host.ovx")]
    a, b = (np.asarray(Image.open(p).convert("RGB")).astype(int) for p in images)
    if a.shape != b.shape:
        raise SystemExit("FAIL sizes %s %s" % (a.shape, b.shape))
    d = np.abs(a - b).max(axis=2)
    done = subprocess.run(["compare", "-metric", "AE", "-fuzz", "0.5%", images[0], images[1], "null:"],
                          capture_output=True, text=True)
    ae = done.stderr.strip().split()[0] if done.stderr.strip() else "?"
    print("%d %d %s %.3f" % (d.max(), int((d > 1).sum()), ae, a.mean()))


if __name__ == "__main__":
    main()
