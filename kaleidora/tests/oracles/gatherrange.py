#!/usr/bin/env python3
"""Renders a floor under a glowing ceiling through Kaleidora: the range of indirect rays,
the irradiance cache written to its file and read back, and the cache kept across the
frames of a walk-through, each judged against the closed form of the scene.

Usage: gatherrange.py <scripts folder> <Kaleidora> <work folder>

The scene is the first-image generator's (scripts/make_first_scene.py) with the cube
turned into a 10 m square one metre above the plane, facing down; every surface glows
with radiance G and has the albedo rho; the lamp and the environment are dark, and
indirect light stops after one bounce.  The camera, half-way between the two, sees only
the middle of either.  An indirect ray from a point of one leaves at the angle theta to
the normal and meets the other after 1 / cos(theta); with the range R it sees the glow
only when that is below R, which a cosine-weighted gather does for the share
1 - (1 / R)^2 of its rays (none for R below 1), whatever the point: every pixel is
G + rho x G x (1 - 1 / R^2).  The square reaches sqrt(R^2 - 1) beyond every point the
camera sees, so the range, not the square's edge, bounds what the rays meet.

Cases, one line each, with " ok " when they hold and "FAIL" otherwise:
- "range R, sampler": the cache's values made by the sampler (JG or PD, with its
  contrast refinement): every pixel within two levels of the closed form, their mean
  within half a level; without the cache, every pixel its own gather, the mean within
  half a level; at two ranges; and the PD sampler at two bounces, where the other plane
  sends G + rho x G x (1 - 1 / R^2) through the cache's secondary values;
- "file R": the cache saved at the frame's end parses with Python's struct as its
  header and 96-byte records ("KXIR", version 2, the count the frame's statistics
  give, as many records), every record on one of the two planes with that plane's
  normal and the irradiance the closed form gives there, grey, within 3 %; a render
  that loads it samples nothing new (the same count) and gives the saved render's
  image byte for byte; at two ranges;
- "walk": three frames, the camera moved sideways after the first: with the cache
  kept from frame to frame ("irrWalk") the second frame adds values to the first's
  and the third, seeing what the second saw, adds none; without it each frame
  starts afresh and no frame holds as many values as the kept second one; every
  frame's image as the closed form says.
"""
import glob
import math
import os
import re
import struct
import subprocess
import sys

import numpy as np
from PIL import Image

GLOW, RHO, HEIGHT = 0.5, np.array([0.8, 0.5, 0.3]), 1.0
WIDTH_PX, HEIGHT_PX = 64, 48
# Render item channels of the cases.
JG, PD = [("irrSample", 0)], [("irrSample", 1)]


def closed_form(R, bounces=1):
    """The pixel's linear colour, and the irradiance a cache value holds at the first bounce
    (what the other plane sends over the gather), after bounces (1 or 2)."""
    share = max(0.0, 1.0 - (HEIGHT / R) ** 2)
    sent = GLOW + (RHO * GLOW * share if bounces > 1 else 0.0)
    return GLOW + RHO * sent * share, GLOW * share


def encode(linear, gamma=2.2):
    return 255.0 * np.clip(linear, 0.0, 1.0) ** (1.0 / gamma)


def scene(g, render, frames=1, moved=0.0):
    """The scene text: render channels (name, value) on the render item; with frames, the
    camera's place keyed (first frame, then moved sideways by moved)."""
    floor, z = g.FLOOR, -g.DISTANCE
    saved = {k: getattr(g, k) for k in ("WIDTH", "HEIGHT", "INDIRECT", "RADIANCE", "DIFFUSE_AMOUNT",
                                        "DIFFUSE_COLOR", "CUBE_POINTS", "CUBE_FACES")}
    try:
        g.WIDTH, g.HEIGHT, g.INDIRECT, g.RADIANCE = WIDTH_PX, HEIGHT_PX, 1, 0.0
        g.DIFFUSE_AMOUNT, g.DIFFUSE_COLOR = 1.0, tuple(RHO)
        g.CUBE_POINTS = [(x, floor + HEIGHT, z + dz) for x, dz in ((-5, -5), (5, -5), (5, 5), (-5, 5))]
        g.CUBE_FACES = [(0, 1, 2, 3)]
        text = g.scene()
    finally:
        for k, v in saved.items():
            setattr(g, k, v)
    # The camera's stored placement gives way to a translation item (xformscene.py's) and a
    # rotation item: it looks straight down from half-way up.
    import xformscene as X
    there = (0.0, floor + HEIGHT / 2, z)
    text = X.unplaced(text, 5)
    if frames > 1:
        text = X.with_translation(text, "translation010", 10, 5, keys=(there, (there[0] + moved,) + there[1:]))
        text = text.replace('type="+intrange">0-1<', 'type="+intrange">0-%d<' % (frames - 1), 1)
    else:
        text = X.with_translation(text, "translation010", 10, 5, stored=there)
    last = text.rindex("  <item ")
    end = text.index("\n", last) + 1
    text = text[:end] + '  <item id="rotation011" type="rotation" name="Rotation"/>\n' + text[end:]
    text = text.replace('  <graph name="xfrmCore">\n', '  <graph name="xfrmCore">\n    <link>b 5</link>\n', 1)
    out = ""
    for item, chan, value in [(8, "radiance", GLOW), (1, "globLimit", 1), (11, "rot.X", -math.pi / 2)] + \
            [(1, k, v) for k, v in render]:
        if isinstance(value, tuple):
            out += '    <chan item="%x" chan="%s" type="%s">%s</chan>\n' % (item, chan, value[0], value[1])
        else:
            out += '    <fval item="%x" chan="%s" val="%r"/>\n' % (item, chan, value)
    setup = '    <fval item="1" chan="resX"'
    return text.replace(setup, out + setup, 1)


def render(kaleidora, folder, text, frames=1, one_worker=False):
    """Renders in a fresh folder: the images in frame order and each frame's cache counts
    (first-bounce, secondary) from the statistics; or raises with what went wrong.  With
    one_worker the render may use one processor only (its worker count follows)."""
    os.makedirs(folder, exist_ok=True)
    for f in glob.glob(os.path.join(folder, "*")):
        os.remove(f)
    with open(os.path.join(folder, "case.ovx"), "w") as f:
        f.write(text)
    first = min(os.sched_getaffinity(0))
    pin = (lambda: os.sched_setaffinity(0, {first})) if one_worker else None
    done = subprocess.run([kaleidora, "case.ovx"], cwd=folder, capture_output=True, text=True, preexec_fn=pin)
    images = sorted(l for l in done.stdout.splitlines() if l.endswith(".tga"))
    if done.returncode != 0 or len(images) != frames:
        raise RuntimeError("exit %d, %d images: %s" % (done.returncode, len(images), done.stderr.strip()[-200:]))
    stats = open(os.path.join(folder, "frame0000-stats.xml")).read()
    counts = []
    for frame in stats.split("<frame>")[1:]:
        n = [re.search(r'numIrradianceCacheValues%d" type="integer">(\d+)' % k, frame) for k in (1, 2)]
        counts.append(tuple(int(m.group(1)) if m else 0 for m in n))
    return [np.asarray(Image.open(i).convert("RGB")).astype(float) for i in images], counts


def judge_image(image, R, spread=2.0, bounces=1):
    """The worst pixel's and the mean's distance from the closed form, in levels, and
    whether they hold (the worst unjudged without a spread)."""
    want = encode(closed_form(R, bounces)[0])
    worst = np.abs(image - want).max()
    mean = np.abs(image.reshape(-1, 3).mean(axis=0) - want).max()
    return worst, mean, (spread is None or worst <= spread) and mean <= 0.5


def range_cases(kaleidora, work, g):
    for R in (2.0, 1.25):
        for label, extra, spread in (("JG", JG, 2.0), ("PD", PD, 2.0), ("no cache", [("irrCache", 0)], None)):
            name = "range %g, %s" % (R, label)
            try:
                images, _ = render(kaleidora, os.path.join(work, "range"), scene(g, [("globRange", R)] + extra))
            except RuntimeError as e:
                print("%s FAIL %s" % (name, e))
                continue
            worst, mean, ok = judge_image(images[0], R, spread)
            print("%s %s worst %.2f mean %.2f levels" % (name, "ok" if ok else "FAIL", worst, mean))
    # Two bounces: the other plane sends its glow plus what it gathers in turn, through the
    # cache's secondary values, which the cell-grid sampler makes with its fewer rays.  Which
    # values the shared cache holds depends on the order the workers reach it in, and its
    # secondary values are few: one worker keeps the case to one order.
    name = "range 2, PD, two bounces"
    try:
        images, _ = render(kaleidora, os.path.join(work, "range"), scene(g, [("globRange", 2.0), ("globLimit", 2)] + PD),
                           one_worker=True)
        worst, mean, ok = judge_image(images[0], 2.0, bounces=2)
        print("%s %s worst %.2f mean %.2f levels" % (name, "ok" if ok else "FAIL", worst, mean))
    except RuntimeError as e:
        print("%s FAIL %s" % (name, e))


def records(path):
    """The file's header and its records as (23 floats, set) by struct."""
    data = open(path, "rb").read()
    magic, version, reserved, count = struct.unpack(">4sIII", data[:16])
    body = data[16:]
    recs = [struct.unpack(">23fI", body[i:i + 96]) for i in range(0, len(body) - len(body) % 96, 96)]
    return (magic, version, reserved, count, len(body) % 96), recs


def file_cases(kaleidora, work, g):
    floor = g.FLOOR
    for R in (2.0, 1.25):
        name = "file %g" % R
        path = os.path.join(work, "cache%g.irr" % R)
        try:
            saved, kept = render(kaleidora, os.path.join(work, "save"),
                                 scene(g, [("globRange", R), ("irrSEnable", 1), ("irrSName", ("filepath", path))]))
            header, recs = records(path)
            loaded, counts = render(kaleidora, os.path.join(work, "load"),
                                    scene(g, [("globRange", R), ("irrLEnable", 1), ("irrLName", ("filepath", path))]))
        except (RuntimeError, OSError, struct.error) as e:
            print("%s FAIL %s" % (name, e))
            continue
        total = sum(kept[0])
        e = closed_form(R)[1]
        faults = []
        if header != (b"KXIR", 2, 0, total, 0) or len(recs) != total or total < 20:
            faults.append("header %r, %d records, %r values" % (header, len(recs), kept))
        for r in recs:
            p, n, irr, radius, kind = r[0:3], r[3:6], r[9:12], r[21], r[23]
            up = abs(p[1] - floor) < 1e-3
            down = abs(p[1] - floor - HEIGHT) < 1e-3
            normal = (0.0, 1.0 if up else -1.0, 0.0)
            if kind != 0 or not (up or down) or max(abs(a - b) for a, b in zip(n, normal)) > 1e-4 or \
                    not radius > 0 or max(abs(c - e) for c in irr) > 0.03 * max(e, 0.01):
                faults.append("record %r" % (r,))
                break
        if counts != kept:
            faults.append("loaded %r, saved %r" % (counts, kept))
        if loaded[0].shape != saved[0].shape or np.abs(loaded[0] - saved[0]).max() > 0:
            faults.append("the loaded cache's image differs")
        worst, mean, ok = judge_image(saved[0], R)
        if not ok:
            faults.append("worst %.2f mean %.2f levels" % (worst, mean))
        print("%s %s %d records%s" % (name, "FAIL" if faults else "ok", len(recs), ": " + "; ".join(faults) if faults else ""))


def walk_cases(kaleidora, work, g):
    R = 2.0
    runs = {}
    for walk in (1, 0):
        try:
            runs[walk] = render(kaleidora, os.path.join(work, "walk%d" % walk),
                                scene(g, [("globRange", R), ("irrWalk", walk)], frames=3, moved=0.6), frames=3)
        except RuntimeError as e:
            print("walk %d FAIL %s" % (walk, e))
            return
    faults = []
    kept = [c[0] for c in runs[1][1]]
    fresh = [c[0] for c in runs[0][1]]
    if len(kept) != 3 or len(fresh) != 3:
        faults.append("statistics of %d and %d frames" % (len(kept), len(fresh)))
    else:
        if not (kept[1] > kept[0] and kept[2] == kept[1]):
            faults.append("kept %r" % kept)
        if not max(fresh) < kept[1]:
            faults.append("fresh %r against kept %r" % (fresh, kept))
    for walk, (images, _) in runs.items():
        for frame, image in enumerate(images):
            worst, mean, ok = judge_image(image, R)
            if not ok:
                faults.append("walk %d frame %d worst %.2f mean %.2f levels" % (walk, frame, worst, mean))
    print("walk %s kept %r fresh %r%s" % ("FAIL" if faults else "ok", kept, fresh,
                                          ": " + "; ".join(faults) if faults else ""))


def main():
    scripts, kaleidora, work = sys.argv[1], sys.argv[2], os.path.abspath(sys.argv[3])
    sys.path.insert(0, scripts)
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import make_first_scene as g
    range_cases(kaleidora, work, g)
    file_cases(kaleidora, work, g)
    walk_cases(kaleidora, work, g)


if __name__ == "__main__":
    main()
