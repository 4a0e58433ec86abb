#!/usr/bin/env python3
"""Renders the box room of the path tracer's benchmark (orvan/tests/support/
cornellscene.py) lit by n point lights, direct light only, through Kaleidora
path traced, and the same room through POV-Ray 3.7, and compares the mean
linear value over a patch of each wall.
Each path takes one light, chosen by the lights' weights at its hit, so the
means hold only when the choice and its weight agree.

Usage: roomlights.py <source folder> <Kaleidora> <work folder> <lights>...
       roomlights.py <source folder> <Kaleidora> <work folder> bounces <limit>...

Prints one line per light count and region: the count, the region, "ok" or
"FAIL", our mean and POV-Ray's (a region is ok within 2 % of POV-Ray's).
The second form renders the room of one light hung at mid-height, direct
light only and at each indirect bounce limit given (increasing), and
compares the light each step adds, over the image, with numpy's path
tracer of the same room (within 4 %); one line per limit: "bounces", the
limit, "ok" or "FAIL", ours and numpy's.
"""
import json
import os
import subprocess
import sys

import numpy as np
from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from firstimage import read_ppm  # noqa: E402

SIDE, AA, SPP = 48, 6, 64
# Regions of the 48 x 48 frame (rows, columns) inside one wall each, where the light
# changes slowly across a pixel (POV-Ray takes each pixel's centre, the path tracer
# the whole pixel).
REGIONS = {
    "back wall": (slice(9, 17), slice(19, 29)),
    "left wall": (slice(15, 30), slice(1, 4)),
    "right wall": (slice(15, 30), slice(44, 47)),
}


def hits(o, d, tri, far=None):
    """Nearest hit distance (inf for none) and triangle of rays o + t d (t > 1e-4, below far)."""
    best = np.full(len(o), np.inf)
    which = np.full(len(o), -1)
    for i, (a, b, c) in enumerate(tri):
        e1, e2 = b - a, c - a
        p = np.cross(d, e2)
        det = p @ e1
        with np.errstate(divide="ignore", invalid="ignore"):
            inv = 1.0 / det
            s = o - a
            u = (s * p).sum(1) * inv
            q = np.cross(s, e1)
            v = (d * q).sum(1) * inv
            t = (q @ e2) * inv
        ok = (np.abs(det) > 1e-12) & (u >= 0) & (v >= 0) & (u + v <= 1) & (t > 1e-4) & (t < best)
        if far is not None:
            ok &= t < far
        best = np.where(ok, t, best)
        which = np.where(ok, i, which)
    return best, which


def numpy_paths(room, spp, vertices, seed=7):
    """The room path traced in numpy: for each of the first diffuse hits of a path from the
    camera, per pixel the mean over spp paths of that hit's direct light (every light summed,
    shadowed), weighed by the albedo to the power of the bounces before it; misses are black.
    The paths bounce in the cosine-weighted hemisphere of each hit."""
    rng = np.random.default_rng(seed)
    tri = np.array(room["triangles"], float)
    normal = np.cross(tri[:, 1] - tri[:, 0], tri[:, 2] - tri[:, 0])
    normal /= np.linalg.norm(normal, axis=1)[:, None]
    lights = np.array(room["lights"], float)
    R, rho, n, half = room["radiance"], room["albedo"], room["side"], room["film"] / 2
    y, x = np.mgrid[0:n, 0:n]
    x = np.repeat(x.ravel(), spp) + rng.random(n * n * spp)
    y = np.repeat(y.ravel(), spp) + rng.random(n * n * spp)
    d = np.stack([(x / n * 2 - 1) * half, (1 - y / n * 2) * half, -np.full(x.shape, room["focal"])], 1)
    d /= np.linalg.norm(d, axis=1)[:, None]
    o = np.tile(np.array(room["camera"], float), (len(d), 1))
    images, weight, live = [], np.ones(len(d)), np.ones(len(d), bool)
    for bounce in range(vertices):
        value = np.zeros(len(d))
        t, k = hits(o, d, tri)
        live &= np.isfinite(t)
        p = o + d * np.where(live, t, 0)[:, None]
        nn = normal[np.maximum(k, 0)]
        nn = np.where(((nn * d).sum(1) > 0)[:, None], -nn, nn)  # facing the ray
        for L in lights:
            w = L - p
            dist = np.linalg.norm(w, axis=1)
            w /= np.maximum(dist, 1e-12)[:, None]
            cos = (w * nn).sum(1)
            lit = live & (cos > 0)
            shadow, _ = hits(p[lit], w[lit], tri, far=dist[lit] - 1e-4)
            seen = np.zeros(len(d), bool)
            seen[np.flatnonzero(lit)] = ~np.isfinite(shadow)
            value += np.where(seen, weight * rho / np.pi * R * cos / np.maximum(dist, 1e-12) ** 2, 0.0)
        # A cosine-weighted bounce about the facing normal.
        u1, u2 = rng.random(len(d)), rng.random(len(d))
        r, phi = np.sqrt(u1), 2 * np.pi * u2
        a = np.where(np.abs(nn[:, 0:1]) < 0.6, np.array([[1.0, 0, 0]]), np.array([[0, 1.0, 0]]))
        tx = np.cross(a, nn)
        tx /= np.linalg.norm(tx, axis=1)[:, None]
        ty = np.cross(nn, tx)
        d = tx * (r * np.cos(phi))[:, None] + ty * (r * np.sin(phi))[:, None] + nn * np.sqrt(1 - u1)[:, None]
        o, weight = p, weight * rho
        images.append(value.reshape(n, n, spp).mean(2))
    return images


def bounces(source, kaleidora, work, limits):
    """The room of one point light hung at mid-height, direct light only and with each of the
    indirect bounce limits given, path traced by Kaleidora; each bounce's light (one image
    less the one before it) against numpy's path tracer of the same room, over the image."""
    means, room = [], None
    for limit in [-1] + limits:
        folder = os.path.join(work, "bounces%d" % limit)
        os.makedirs(folder, exist_ok=True)
        subprocess.run(["/usr/bin/python3", os.path.join(source, "orvan/tests/support/cornellscene.py"),
                        os.path.join(source, "scripts"), os.path.join(folder, "room.ovx"), "1", str(SIDE), str(AA),
                        os.path.join(folder, "room.pov"), "0" if limit < 0 else "1", "3.5", "3.0"], check=True,
                       stdout=subprocess.DEVNULL)
        scene = os.path.join(folder, "room.ovx")
        text = open(scene).read().replace('chan="globLimit" val="2"', 'chan="globLimit" val="%d"' % max(limit, 0))
        open(scene, "w").write(text)
        room = json.load(open(scene + ".json"))
        done = subprocess.run([kaleidora, "room.ovx"], cwd=folder, capture_output=True, text=True)
        tga = [l for l in done.stdout.splitlines() if l.endswith(".tga")]
        if done.returncode != 0 or not tga:
            print("bounces %d render FAIL exit %d" % (limit, done.returncode))
            return
        means.append((np.asarray(Image.open(tga[0]).convert("RGB")).astype(float) / 255.0)[..., 0].mean())
    theirs = [v.mean() for v in numpy_paths(room, SPP, 1 + max(limits))]
    for i, limit in enumerate(limits):
        before = limits[i - 1] if i else 0
        ours = means[i + 1] - means[i]
        want = sum(theirs[before + 1:limit + 1])  # the light of the hits the step adds
        good = want > 0.005 and abs(ours - want) <= 0.04 * want
        print("bounces %d %s %.5f %.5f" % (limit, "ok" if good else "FAIL", ours, want))


def main():
    source, kaleidora, work = sys.argv[1:4]
    if sys.argv[4] == "bounces":
        bounces(source, kaleidora, work, [int(v) for v in sys.argv[5:]])
        return
    for lights in [int(v) for v in sys.argv[4:]]:
        folder = os.path.join(work, "lights%d" % lights)
        os.makedirs(folder, exist_ok=True)
        subprocess.run(["/usr/bin/python3", os.path.join(source, "orvan/tests/support/cornellscene.py"),
                        os.path.join(source, "scripts"), os.path.join(folder, "room.ovx"), str(lights), str(SIDE),
                        str(AA), os.path.join(folder, "room.pov"), "0"], check=True, stdout=subprocess.DEVNULL)
        done = subprocess.run([kaleidora, "room.ovx"], cwd=folder, capture_output=True, text=True)
        tga = [l for l in done.stdout.splitlines() if l.endswith(".tga")]
        if done.returncode != 0 or not tga:
            print("%d render FAIL exit %d" % (lights, done.returncode))
            continue
        subprocess.run(["povray", "+Iroom.pov", "+Oroom.ppm", "+W%d" % SIDE, "+H%d" % SIDE, "-A", "+FP16",
                        "File_Gamma=1.0", "-D", "-V", "+WT2", "-GA"], cwd=folder, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        ours = np.asarray(Image.open(tga[0]).convert("RGB")).astype(float) / 255.0
        theirs = read_ppm(os.path.join(folder, "room.ppm"))
        for name, (rows, cols) in REGIONS.items():
            a, b = ours[rows, cols].mean(), theirs[rows, cols].mean()
            good = b > 0.02 and abs(a - b) <= 0.02 * b
            print("%d %s %s %.4f %.4f" % (lights, name, "ok" if good else "FAIL", a, b))


if __name__ == "__main__":
    main()
