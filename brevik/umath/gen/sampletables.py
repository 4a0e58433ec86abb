#!/usr/bin/python3
"""Generates ../sampletables.cpp, the constant sample tables of the jitter
lookups: the progressive 2-D Poisson-disk sequence (16384 points), the
progressive 1-D sequence (1024 values) and the two 128 x 128 sample-offset
tiles.  Every table begins with the fixed leading values below; the rest is
generated deterministically (fixed seeds), so a rerun writes the same file.

    /usr/bin/python3 brevik/umath/gen/sampletables.py    (needs numpy; ~1 min)
"""
import bisect
import os
import random

import numpy as np

POISSON2D_LEAD = [(0.5, 0.5), (0.9853, 0.87959), (0.42083, 0.89652), (0.97926, 0.41546),
                  (0.60369, 0.16052), (0.29423, 0.1644), (0.73902, 0.6863), (0.18901, 0.69591)]
POISSON1D_LEAD = [0.5, 0.9853, 0.23328, 0.74259, 0.36178, 0.61662, 0.10729, 0.84856, 0.91621,
                  0.42974, 0.17155, 0.29645]
OFFSET1D_LEAD = {(0, 0): 0.0989, (0, 1): 0.6845, (0, 2): 0.254, (0, 3): 0.8147, (0, 4): 0.3723,
                 (0, 5): 0.8729, (0, 6): 0.4184, (0, 7): 0.9667, (1, 0): 0.9209, (1, 1): 0.4666,
                 (1, 2): 0.0116, (1, 3): 0.5748}
OFFSET2D_LEAD = {(0, 0): (0.8064, 0.0407), (0, 1): (0.5044, 0.5838), (0, 2): (0.1033, 0.1544),
                 (0, 3): (0.5844, 0.8311), (1, 0): (0.1306, 0.3654), (1, 1): (0.1769, 0.7217)}
TILE = 128


def below_one(values):
    """Float32 values in [0, 1): a value that rounds to 1 is moved just below."""
    v = np.asarray(values, dtype=np.float32)
    v[v >= 1.0] = np.nextafter(np.float32(1.0), np.float32(0.0))
    return v


def poisson2d(count=16384, grid=4096, block=64, seed=1963):
    """Farthest-point sampling on the torus: each new point is the grid
    position farthest from all earlier points (a distance field of
    grid x grid cells with per-block maxima), jittered within its cell."""
    rng = np.random.default_rng(seed)
    xs = (np.arange(grid) + 0.5) / grid
    field = np.full((grid, grid), np.inf, dtype=np.float32)  # squared distances [y, x]
    pts = np.zeros((count, 2))

    def wrapped(a, p):
        d = np.abs(a - p)
        return np.minimum(d, 1 - d)

    for k, p in enumerate(POISSON2D_LEAD):
        pts[k] = p
        dx, dy = wrapped(xs, p[0]), wrapped(xs, p[1])
        field = np.minimum(field, dy[:, None] ** 2 + dx[None, :] ** 2)
    nb = grid // block
    bmax = field.reshape(nb, block, nb, block).max(axis=(1, 3))
    for n in range(len(POISSON2D_LEAD), count):
        by, bx = divmod(int(np.argmax(bmax)), nb)
        cells = field[by * block:(by + 1) * block, bx * block:(bx + 1) * block]
        jy, jx = divmod(int(np.argmax(cells)), block)
        radius = np.sqrt(cells[jy, jx])
        p = np.array([xs[bx * block + jx] + (rng.random() - 0.5) / grid,
                      xs[by * block + jy] + (rng.random() - 0.5) / grid]) % 1.0
        pts[n] = p
        cx, cy, r = int(p[0] * grid), int(p[1] * grid), int(np.ceil(radius * grid)) + 1
        ix = np.arange(cx - r, cx + r + 1) % grid
        iy = np.arange(cy - r, cy + r + 1) % grid
        d2 = wrapped(xs[iy], p[1])[:, None] ** 2 + wrapped(xs[ix], p[0])[None, :] ** 2
        sub = np.ix_(iy, ix)
        field[sub] = np.minimum(field[sub], d2)
        for yy in np.unique(iy // block):
            for xx in np.unique(ix // block):
                bmax[yy, xx] = field[yy * block:(yy + 1) * block,
                                     xx * block:(xx + 1) * block].max()
    return below_one(pts)


def poisson1d(count=1024):
    """Each step splits the largest gap; the split point is chosen so that
    the sorted gaps come closest (in the largest log ratio) to the ideal
    progressive spacing log2(1 + 1/m), m = n+1 .. 2n+1."""
    vals = list(POISSON1D_LEAD)
    s = sorted(vals)
    fractions = np.linspace(0.2, 0.8, 121)
    while len(vals) < count:
        n = len(vals)
        gaps = np.array([(s[(i + 1) % n] - s[i]) % 1.0 for i in range(n)])
        i = int(np.argmax(gaps))
        g = gaps[i]
        rest = np.delete(gaps, i)
        ideal = np.log2(1 + 1 / np.arange(n + 1, 2 * n + 2, dtype=float))
        best = None
        for f in fractions:
            a = g * f
            allg = np.sort(np.concatenate([rest, [a, g - a]]))[::-1]
            cost = np.max(np.abs(np.log(allg / ideal)))
            if best is None or cost < best[0]:
                best = (cost, (s[i] + a) % 1.0)
        vals.append(best[1])
        bisect.insort(s, best[1])
    return below_one(vals)


def stratified(count, lead_values):
    """count values (k + 0.5) / count at four decimals, with the value
    nearest each leading value removed (the leading values take their place)."""
    vals = [round((k + 0.5) / count, 4) for k in range(count)]
    for v in lead_values:
        k = min((i for i in range(count) if vals[i] is not None), key=lambda i: abs(vals[i] - v))
        vals[k] = None
    return [v for v in vals if v is not None]


def neighbours(i):
    r, c = divmod(i, TILE)
    return (r * TILE + (c + 1) % TILE, r * TILE + (c - 1) % TILE,
            ((r + 1) % TILE) * TILE + c, ((r - 1) % TILE) * TILE + c)


def anneal(planes, lead, penalty, iterations, rnd):
    """Swaps values of one plane between two free cells when that does not
    raise the penalty of the cells' (wrapping) neighbour pairs."""
    count = TILE * TILE
    nbr = [neighbours(i) for i in range(count)]
    free = [i for i in range(count) if divmod(i, TILE) not in lead]

    def local(i, skip):
        return sum(penalty([p[i] for p in planes], [p[j] for p in planes])
                   for j in nbr[i] if j != skip)

    for t in range(iterations):
        a, b = free[rnd.randrange(len(free))], free[rnd.randrange(len(free))]
        plane = planes[t % len(planes)]
        if a == b or plane[a] == plane[b]:
            continue
        before = local(a, b) + local(b, a)
        plane[a], plane[b] = plane[b], plane[a]
        if local(a, b) + local(b, a) > before:
            plane[a], plane[b] = plane[b], plane[a]


def tile(lead, dims, width, seed, iterations=1_000_000):
    """A tile of stratified values per plane, shuffled, then annealed so
    that neighbours lie at least width apart where possible."""
    rnd = random.Random(seed)
    count = TILE * TILE
    planes = []
    for d in range(dims):
        rest = stratified(count, [v[d] if dims > 1 else v for v in lead.values()])
        rnd.shuffle(rest)
        it = iter(rest)
        plane = []
        for i in range(count):
            cell = divmod(i, TILE)
            if cell in lead:
                plane.append(lead[cell][d] if dims > 1 else lead[cell])
            else:
                plane.append(next(it))
        planes.append(plane)

    def penalty(a, b):
        dist = sum((x - y) ** 2 for x, y in zip(a, b)) ** 0.5
        return (width - dist) ** 2 if dist < width else 0.0

    anneal(planes, lead, penalty, iterations, rnd)
    return [np.array(p).reshape(TILE, TILE) for p in planes]


def emit(out, name, values, per_line, fmt):
    out.write("const float %s[%d] = {\n" % (name, len(values)))
    for k in range(0, len(values), per_line):
        out.write("    " + ", ".join(fmt % v + "f" for v in values[k:k + per_line]) + ",\n")
    out.write("};\n\n")


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    p2 = poisson2d()
    p1 = poisson1d()
    (o1,) = tile(OFFSET1D_LEAD, 1, 0.08, 1963)
    ox, oy = tile(OFFSET2D_LEAD, 2, 0.25, 1964)
    o2 = np.stack([ox, oy], axis=-1)
    with open(os.path.join(here, "..", "sampletables.cpp"), "w") as out:
        out.write("/*\n** Constant sample tables of the jitter lookups.  Generated by\n"
                  "** gen/sampletables.py; do not edit.\n*/\n"
                  '#include "sampletables.h"\n\n')
        emit(out, "kPoissonDisk2D", p2.reshape(-1).tolist(), 8, "%.9g")
        emit(out, "kPoissonDisk1D", p1.tolist(), 8, "%.9g")
        emit(out, "kSampleOffset1D", o1.reshape(-1).tolist(), 8, "%.4f")
        emit(out, "kSampleOffset2D", o2.reshape(-1).tolist(), 8, "%.4f")


if __name__ == "__main__":
    main()
