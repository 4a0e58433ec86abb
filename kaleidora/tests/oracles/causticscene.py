#!/usr/bin/env python3
"""Renders the caustic a square mirror throws onto a ceiling through Kaleidora and judges it
against scipy's photon estimate of numpy's model of the same photons.

Usage: causticscene.py <scripts folder> <Kaleidora> <work folder>

The scene: a point light at (0, 1, 0) whose light material sends no direct diffuse or
specular light (its photons alone light the scene), a 6 m mirror (reflAmt 1) at y = 0 below
it, a white Lambert ceiling at y = 2, and the camera at (0, 0.1, 0) looking straight up at
the ceiling; caustics on, indirect light off, the output's gamma 1.  Every photon that meets
the mirror is stored where it reaches the ceiling, so each pixel sees rho / pi x E of the
photon map's estimate E there, times the caustic multiplier.

The model: the point light's photons as its emission makes them (strata rows of n cells,
one direction per cell, jittered in it; each of power R x 4 pi / cells), those headed for
the mirror reflected about y = 0 up to the ceiling, and at every pixel's ceiling point the
map's estimate: the power of the "causLocal" nearest photons within 0.5 m (scipy's k-d
tree), over pi r^2 (r the k-th distance, or 0.5 when fewer are found) and pi.  Smaller
photon counts give a larger estimate (by about k / (k - 1)) and a noisier one, so the count
shows in the image.

Cases, each at settings away from the defaults: the multiplier at 0.5 and 1.6 (with 60,000
and 150,000 photons); the local
photon count at 8 and 64; two frames (the light's radiance keyed to twice as bright in the
second) without and with "causWalk" (the map traced every frame, or the first frame's kept);
two frames with the light moved by 1.5 m along X in the second.  The frame statistics'
"numPhotons" of every frame is the count of the model's photons that meet the mirror (within
four standard deviations of the cells' binomial count).

Prints one line per case: its name, "ok" or "FAIL", and per frame the mean of the render and
of the model, their ratio (within 1.5 %: the estimate of 32 photons in place of 1024 or 8 is
off by 2 % and 7 %), the root-mean-square difference over the model's mean (below 0.04, or
0.07 and 0.35 for the noisier estimates of 64 and 8 photons), and the photon counts.
"""
import math
import os
import re
import subprocess
import sys

import numpy as np
from PIL import Image
from scipy.spatial import cKDTree

WIDTH, HEIGHT = 48, 36
RADIANCE = 0.3 * 9 * math.pi  # the caustic's centre reads 0.3 at multiplier 1
MIRROR = 3.0                  # the mirror's half side
CAMERA_Y, CEILING_Y, LIGHT_Y = 0.1, 2.0, 1.0
FOCAL, FILM_H = 0.05, 0.024
# The root-mean-square difference allowed by the local photon count (256 and more: 0.04).
SPREAD = {8: 0.35, 64: 0.07, 256: 0.04}
# (name, causTotal, causMult, causLocal, causWalk, keyed radiance factor of frame 1 or None,
#  moved x of frame 1 or None)
CASES = [
    ("multiplier 0.5, 60000 photons", 60000, 0.5, 1024, 0, None, None),
    ("multiplier 1.6, 150000 photons", 150000, 1.6, 1024, 0, None, None),
    ("photon estimate count 8", 100000, 1.0, 8, 0, None, None),
    ("photon estimate count 64", 100000, 1.0, 64, 0, None, None),
    ("light twice as bright in frame 1, no walk", 100000, 1.0, 256, 0, 2.0, None),
    ("light twice as bright in frame 1, walk", 100000, 1.0, 256, 1, 2.0, None),
    ("light moved 1.5 m in frame 1", 100000, 1.0, 256, 0, None, 1.5),
]


def scene_head(items, parents, graphs=""):
    """The scene file's items (numbered from 1), its parent links and further graphs, the
    shader links (item 1 the render with camera 3; mask 6 binding its layers to the ceiling
    mesh 8) and the edit action giving meshes 8 and 9 their blocks 1 and 2."""
    out = ['<?xml version="1.0" encoding="UTF-8"?>\n<orvan-cinema>\n']
    for n, (kind, name) in enumerate(items):
        out.append('  <item id="%s%03d" type="%s" name="%s"/>\n' % (kind, n + 1, kind, name))
    links = "".join("    <link>%x %x</link>\n" % p for p in parents)
    out.append('  <graph name="parent">\n' + links + '  </graph>\n' + graphs)
    out.append('  <graph name="shadeLoc">\n    <link>1 3</link>\n    <link>6 8</link>\n  </graph>\n')
    out.append('  <action id="1" name="edit" type="9">\n    <parent>2</parent>\n'
               '    <layers enabled="1" flags="0" ltype="0" owner="0" mask="0"/>\n'
               '    <chan item="8" chan="mesh" type="mesh" val="1"/>\n'
               '    <chan item="9" chan="mesh" type="mesh" val="2"/>\n  </action>\n')
    return out


def scene_text(g, total, mult, local, walk, keyed, moved):
    items = [("polyRender", "Render"), ("renderOutput", "Output"), ("camera", "Camera"),
             ("defaultShader", "Shader"), ("advancedMaterial", "Mirror"), ("mask", "Ceiling group"),
             ("advancedMaterial", "Ceiling material"), ("mesh", "Ceiling"), ("mesh", "Mirror"),
             ("pointLight", "Light"), ("lightMaterial", "Light material")]
    if moved is not None:
        items.append(("translation", "Position"))
    out = scene_head(items, [(2, 1), (4, 1), (5, 1), (6, 1), (7, 6), (11, 10)],
                     '  <graph name="xfrmCore">\n    <link>c a</link>\n  </graph>\n' if moved is not None else "")
    out.append('  <action id="2" name="scene" type="1">\n    <parent>3</parent>\n'
               '    <layers enabled="1" flags="0" ltype="0" owner="0" mask="0"/>\n')
    # Keys a thousandth of a second apart: frame 1 takes the second.
    def envelope(item, chan, a, b):
        return '    <fenv item="%x" chan="%s"><key>0.0 0 6 %r 0 0</key><key>0.001 0 6 %r 0 0</key></fenv>\n' % (
            item, chan, a, b)
    two = keyed is not None or moved is not None
    if keyed is not None:
        out.append(envelope(10, "radiance", RADIANCE, RADIANCE * keyed))
    if moved is not None:
        out.append(envelope(12, "pos.X", 0.0, moved) + envelope(12, "pos.Y", LIGHT_Y, LIGHT_Y) +
                   envelope(12, "pos.Z", 0.0, 0.0))
    out.append('  </action>\n')
    setup = [(1, "resX", WIDTH), (1, "resY", HEIGHT), (1, "aa", 0), (1, "aaFilter", 0), (1, "globEnable", 0),
             (1, "causEnable", 1), (1, "causTotal", total), (1, "causMult", mult), (1, "causLocal", local),
             (1, "causWalk", walk), (2, "gamma", 1.0),
             (5, "diffAmt", 0.0), (5, "specAmt", 0.0), (5, "specFres", 0.0), (5, "brdfType", 0),
             (5, "reflAmt", 1.0), (5, "reflFres", 0.0), (5, "reflSpec", 0), (5, "reflBlur", 0),
             (7, "brdfType", 0), (7, "diffAmt", 1.0), (7, "diffCol.R", 1.0), (7, "diffCol.G", 1.0),
             (7, "diffCol.B", 1.0), (7, "specAmt", 0.0), (7, "specFres", 0.0), (7, "reflAmt", 0.0),
             (10, "fallType", 0), (11, "diffuse", 0.0), (11, "specular", 0.0)]
    if keyed is None:
        setup.append((10, "radiance", RADIANCE))
    out.append('  <action id="3" name="setup" type="0">\n'
               '    <layers enabled="1" flags="0" ltype="0" owner="0" mask="0"/>\n')
    if two:
        out.append('    <chan item="1" chan="frmRange" type="+intrange">0-1</chan>\n')
    out += ['    <fval item="%x" chan="%s" val="%r"/>\n' % s for s in setup]
    placed = [(3, "wposMatrix", g.world_position(0.0, CAMERA_Y, 0.0)), (3, "wrotMatrix", g.world_aim((0.0, 1.0, 0.0)))]
    if moved is None:
        placed.append((10, "wposMatrix", g.world_position(0.0, LIGHT_Y, 0.0)))
    for item, chan, m in placed:
        out.append('    <chan item="%x" chan="%s" type="matrix4">%s</chan>\n'
                   % (item, chan, " ".join("%r" % float(v) for v in m)))
    out.append('  </action>\n')
    out.append(g.mesh_block(1, [(-50, CEILING_Y, -50), (50, CEILING_Y, -50), (50, CEILING_Y, 50),
                                (-50, CEILING_Y, 50)], [(0, 1, 2, 3)]))
    m = MIRROR
    out.append(g.mesh_block(2, [(-m, 0, -m), (m, 0, -m), (m, 0, m), (-m, 0, m)], [(0, 3, 2, 1)]))
    out.append('</orvan-cinema>\n')
    return "".join(out)


def ceiling_points():
    """Where every pixel's camera ray meets the ceiling (x, z), height x width x 2.  The camera
    looks up +Y with its right along -Z and its up along +X (the generator's world_aim); the
    film's height is kept, its width fitted to the frame."""
    d = CEILING_Y - CAMERA_Y
    fh = FILM_H
    fw = fh * WIDTH / HEIGHT
    xs, ys = np.meshgrid(np.arange(WIDTH), np.arange(HEIGHT))
    nx, ny = 2 * (xs + 0.5) / WIDTH - 1, 1 - 2 * (ys + 0.5) / HEIGHT
    return np.stack([0.5 * ny * fh / FOCAL * d, -0.5 * nx * fw / FOCAL * d], -1)


def photons(rng, total, light_x, radiance):
    """The model's photons on the ceiling (x, z), their power, and how many met the mirror."""
    strata = max(1, int(math.floor(math.sqrt(total / math.pi) + 0.5)))
    n = int(math.floor(total / strata + 0.5))
    j, k = np.meshgrid(np.arange(strata), np.arange(n), indexing="ij")
    z = (rng.random(j.shape) + j) / strata * 2 - 1
    phi = (k + rng.random(k.shape)) * 2 * math.pi / n
    s = np.sqrt(np.maximum(0.0, 1 - z * z))
    d = np.stack([np.cos(phi) * s, np.sin(phi) * s, z], -1).reshape(-1, 3)
    down = d[:, 1] < 0
    t = LIGHT_Y / -d[down, 1]
    hx, hz = light_x + d[down, 0] * t, d[down, 2] * t
    on = (np.abs(hx) <= MIRROR) & (np.abs(hz) <= MIRROR)
    up = (LIGHT_Y + CEILING_Y) / -d[down, 1]  # from the light's mirror image below the floor
    place = np.stack([light_x + d[down, 0] * up, d[down, 2] * up], -1)[on]
    return place, radiance * 4 * math.pi / (strata * n), int(on.sum()), strata * n


def estimate(place, power, points, local):
    """The photon map's estimate at every point over pi: k nearest within 0.5 m, at least 4."""
    tree = cKDTree(place)
    k = min(local, 1024)
    dist, _ = tree.query(points.reshape(-1, 2), k=k, distance_upper_bound=0.5)
    dist = dist.reshape(-1, k)
    found = np.isfinite(dist)
    count = found.sum(1)
    r2 = np.where(count >= k, np.where(found, dist, 0).max(1) ** 2, 0.25)
    e = np.where(count >= 4, count * power / (math.pi * r2) / math.pi, 0.0)
    return e.reshape(points.shape[:2])


def numbers(text, name):
    return [int(v) for v in re.findall(r'name="%s" type="integer">([0-9]+)<' % name, text)]


def main():
    scripts, kaleidora, folder = sys.argv[1:4]
    sys.path.insert(0, scripts)
    import make_first_scene as g
    os.makedirs(folder, exist_ok=True)
    points = ceiling_points()
    rng = np.random.default_rng(7)
    for number, (name, total, mult, local, walk, keyed, moved) in enumerate(CASES):
        case = os.path.join(folder, "case%d" % number)
        os.makedirs(case, exist_ok=True)
        with open(os.path.join(case, "caustic.ovx"), "w") as f:
            f.write(scene_text(g, total, mult, local, walk, keyed, moved))
        done = subprocess.run([kaleidora, "caustic.ovx"], cwd=case, capture_output=True, text=True)
        tga = sorted(l for l in done.stdout.splitlines() if l.endswith(".tga"))
        frames = 1 if keyed is None and moved is None else 2
        if done.returncode != 0 or len(tga) != frames:
            print("%s: FAIL render exit %d, %d images: %s" % (name, done.returncode, len(tga), done.stderr[-200:]))
            continue
        with open(os.path.join(case, "frame0000-stats.xml")) as f:
            stored = numbers(f.read(), "numPhotons")
        good = len(stored) == frames
        report = []
        for frame in range(frames):
            # What frame f's map holds: its own photons, or with the walk the first frame's.
            traced = 0 if walk else frame
            radiance = RADIANCE * (keyed if keyed and traced else 1.0)
            light_x = moved if moved and traced else 0.0
            place, power, met, cells = photons(rng, total, light_x, radiance)
            want = estimate(place, power, points, local) * mult
            ours = np.asarray(Image.open(tga[frame]).convert("RGB")).astype(float)[..., 0] / 255
            ratio = ours.mean() / want.mean()
            spread = math.sqrt(((ours - want) ** 2).mean()) / want.mean()
            sigma = math.sqrt(cells * (met / cells) * (1 - met / cells))
            counted = frame < len(stored) and abs(stored[frame] - met) <= 4 * sigma + 1
            good = good and abs(ratio - 1) <= 0.015 and spread < SPREAD[min(local, 256)] and counted
            report.append("frame%d mean %.4f %.4f ratio %.4f rms %.3f photons %s %d" % (
                frame, ours.mean(), want.mean(), ratio, spread, stored[frame] if frame < len(stored) else "-", met))
        print("%s: %s %s" % (name, "ok" if good else "FAIL", " ".join(report)))


if __name__ == "__main__":
    main()
