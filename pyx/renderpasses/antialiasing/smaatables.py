#!/usr/bin/env python3
"""Writes the two lookup tables of subpixel morphological anti-aliasing.

The tables are one byte array, used as two textures:

* the area table, 160 x 560 texels of two unsigned bytes (179,200 bytes,
  rows from y = 0 up, texel (x, y) at 2 * (160 * y + x)):
  - columns 0-79 hold the orthogonal areas, one block of 80 rows per
    subsample offset, in the order 0, -0.25, 0.25, -0.125, 0.125, -0.375,
    0.375.  Inside a block, texel (16 * c1 + i1, 16 * c2 + i2) holds the
    areas for the crossing codes c1 (left end) and c2 (right end) and the
    distances i1 * i1 and i2 * i2 (pixels) from the pixel to the two ends
    (distances are stored on a square-root scale: i in 0-15);
  - columns 80-159, rows 0-399 hold the diagonal areas, one block of 80
    rows per subsample offset pair, in the order (0, 0), (0.25, -0.25),
    (-0.25, 0.25), (0.125, -0.125), (-0.125, 0.125).  Inside a block,
    texel (80 + 20 * c1 + d1, 20 * c2 + d2) holds the areas for the
    diagonal crossing codes c1, c2 (0-3) and the distances d1, d2 (0-19);
  - rows 400-559 of columns 80-159 are zero;
* the search table, 64 x 16 texels of one unsigned byte (1,024 bytes).

Orthogonal crossing codes are what a bilinear fetch a quarter pixel off the
edge returns, times 4: 0 no crossing edge, 1 a crossing edge on the far side
(away from the pixel that holds the edge), 3 one on the near side, 4 both;
code 2 never occurs and its cells are zero.  The silhouette is rebuilt from
the crossing edges: a near crossing places that end of the edge half a pixel
into the near side, a far one half a pixel into the far side (both moved by
the subsample offset).  One end alone, or two on the same side, give lines
from the ends to the middle of the edge, each covering the half nearer its
end; ends on opposite sides give one line from end to end.  An end with both
crossings takes the mean of its two readings.  The two bytes of a texel are
the area of the pixel the line cuts off towards the near side (first) and
towards the far side (second), times 255.

Diagonal crossing codes hold two bits per end: bit 1 the edge below the
end pixel goes on sideways past it (the staircase makes a two-pixel step
along x), bit 0 a side edge goes on (a two-pixel step along y).  The run's
pixels k = 0 .. n - 1, n = d1 + d2 + 1, sit at (k, -k) from the start,
each with an edge below it (and one on its left), and the pixel is k = d1.
The staircase's middle line x + y = 1/2 is moved at an end by -1/2 for a
step along x and by +1/2 for a step along y at the start (the other way
round at the end); ends moved to opposite sides give one line from end to
end, otherwise lines run from the moved ends to the middle of the run; an
end with both bits takes the mean, a run with none keeps its staircase
(zero).  The two bytes are the part of the run pixel beyond the line and
the part of the pixel below it on this side of the line.

Search table: a horizontal search steps two pixels at a time and fetches
the edges bilinearly a quarter pixel from the nearer pixel Q of a pair
towards the farther one (weights 0.75 and 0.25) and an eighth of a pixel
towards the row across the edge (weights 0.875 and 0.125), which packs four
edge bits into each channel.  The table holds, for every pair of packed
values (crossing channel r, edge channel g), how many pixels (0, 1 or 2,
times 127) of the last pair still belong to the edge.  A crossing edge at a
pixel lies on its left side, so on the way left it ends the edge after that
pixel, on the way right before it.  Columns 0-32 serve the search to the
left, 33-65 the search to the right (of which 64 are kept); row y is
g = 1 - y / 32 (rows 0-15 are kept: the search stops below g = 0.5).  Every
cell no edge pair reaches is zero.

Usage: smaatables.py --cpp OUT.cpp   writes the C++ array;
       smaatables.py --raw OUT       writes the bytes themselves.
"""
import sys

AREA_W, AREA_H = 160, 560
SEARCH_W, SEARCH_H = 64, 16
ORTHO_OFFSETS = [0.0, -0.25, 0.25, -0.125, 0.125, -0.375, 0.375]
DIAG_OFFSETS = [(0.0, 0.0), (0.25, -0.25), (-0.25, 0.25), (0.125, -0.125), (-0.125, 0.125)]
ORTHO_CELL, DIAG_CELL = 16, 20


def segment_areas(x0, y0, x1, y1, a, b):
    """Integrals of max(h, 0) and max(-h, 0) over [a, b] intersected with
    [x0, x1], h the line through (x0, y0) and (x1, y1)."""
    lo, hi = max(a, x0), min(b, x1)
    if hi <= lo:
        return 0.0, 0.0
    h = lambda x: y0 + (y1 - y0) * (x - x0) / (x1 - x0)
    ha, hb = h(lo), h(hi)
    if ha * hb >= 0:
        m = (ha + hb) / 2 * (hi - lo)
        return (m, 0.0) if m >= 0 else (0.0, -m)
    # The line crosses zero inside: two triangles.
    z = lo + (hi - lo) * ha / (ha - hb)
    t1 = ha * (z - lo) / 2
    t2 = hb * (hi - z) / 2
    pos = (t1 if t1 > 0 else 0) + (t2 if t2 > 0 else 0)
    neg = -((t1 if t1 < 0 else 0) + (t2 if t2 < 0 else 0))
    return pos, neg


def ortho_side_area(sl, sr, left, right, offset):
    """Areas for end sides sl, sr (+1 near, -1 far, 0 none) and distances."""
    n = left + right + 1
    if sl == 0 and sr == 0:
        return 0.0, 0.0
    hl = 0.5 * sl + offset
    hr = 0.5 * sr + offset
    if sl != 0 and sr != 0 and sl != sr:
        return segment_areas(0.0, hl, float(n), hr, left, left + 1)
    pos = neg = 0.0
    if sl != 0:
        p, q = segment_areas(0.0, hl, n / 2.0, 0.0, left, left + 1)
        pos, neg = pos + p, neg + q
    if sr != 0:
        p, q = segment_areas(n / 2.0, 0.0, float(n), hr, left, left + 1)
        pos, neg = pos + p, neg + q
    return pos, neg


ORTHO_SIDES = {0: [0], 1: [-1], 3: [1], 4: [1, -1]}


def ortho_area(c1, c2, left, right, offset):
    if c1 not in ORTHO_SIDES or c2 not in ORTHO_SIDES:
        return 0.0, 0.0
    pos = neg = 0.0
    cases = [(a, b) for a in ORTHO_SIDES[c1] for b in ORTHO_SIDES[c2]]
    for a, b in cases:
        p, q = ortho_side_area(a, b, left, right, offset)
        pos, neg = pos + p, neg + q
    return pos / len(cases), neg / len(cases)


def clip(poly, f):
    """The part of a convex polygon where the linear function f is <= 0."""
    out = []
    for i, v in enumerate(poly):
        w = poly[(i + 1) % len(poly)]
        fv, fw = f(v), f(w)
        if fv <= 0:
            out.append(v)
        if (fv < 0 < fw) or (fw < 0 < fv):
            t = fv / (fv - fw)
            out.append((v[0] + t * (w[0] - v[0]), v[1] + t * (w[1] - v[1])))
    return out


def polygon_area(poly):
    s = 0.0
    for i, v in enumerate(poly):
        w = poly[(i + 1) % len(poly)]
        s += v[0] * w[1] - w[0] * v[1]
    return abs(s) / 2


# Offsets of the rebuilt line from the staircase's middle line (in x + y)
# at the start and at the end of a diagonal run, per crossing bit.
DIAG_START = {0: [None], 1: [0.5], 2: [-0.5], 3: [0.5, -0.5]}
DIAG_END = {0: [None], 1: [-0.5], 2: [0.5], 3: [-0.5, 0.5]}


def diag_side_area(a, b, k, n, offset):
    """Areas of run pixel k and of the pixel below it for end offsets a, b."""
    if a is not None and b is not None and a * b < 0:
        pieces = [(0.0, float(n), a, b)]
    else:
        pieces = [(0.0, n / 2.0, a or 0.0, 0.0), (n / 2.0, float(n), 0.0, b or 0.0)]
    ox, oy = offset
    pixel = [(k + ox, -k + oy), (k + 1 + ox, -k + oy), (k + 1 + ox, -k + 1 + oy),
             (k + ox, -k + 1 + oy)]
    below = [(x, y - 1) for x, y in pixel]
    pos = neg = 0.0
    for s0, s1, u0, u1 in pieces:
        run = lambda v: (v[0] - v[1] + 1) / 2  # position along the run
        line = lambda v: v[0] + v[1] - 0.5 - u0 - (u1 - u0) * (run(v) - s0) / (s1 - s0)
        inside = lambda poly: clip(clip(poly, lambda v: run(v) - s1), lambda v: s0 - run(v))
        pos += polygon_area(clip(inside(pixel), line))
        neg += polygon_area(clip(inside(below), lambda v: -line(v)))
    return pos, neg


def diag_area(c1, c2, d1, d2, offset):
    if c1 == 0 and c2 == 0:
        return 0.0, 0.0
    n = d1 + d2 + 1
    pos = neg = 0.0
    cases = [(a, b) for a in DIAG_START[c1] for b in DIAG_END[c2]]
    for a, b in cases:
        x, y = diag_side_area(a, b, d1, n, offset)
        pos, neg = pos + x, neg + y
    return pos / len(cases), neg / len(cases)


def to_byte(a):
    return max(0, min(255, int(round(255.0 * a))))


def area_table():
    data = bytearray(AREA_W * AREA_H * 2)

    def put(x, y, a):
        i = 2 * (AREA_W * y + x)
        data[i] = to_byte(a[0])
        data[i + 1] = to_byte(a[1])

    for k, offset in enumerate(ORTHO_OFFSETS):
        for c1 in range(5):
            for c2 in range(5):
                for i1 in range(ORTHO_CELL):
                    for i2 in range(ORTHO_CELL):
                        a = ortho_area(c1, c2, i1 * i1, i2 * i2, offset)
                        put(ORTHO_CELL * c1 + i1, 80 * k + ORTHO_CELL * c2 + i2, a)
    for k, offset in enumerate(DIAG_OFFSETS):
        for c1 in range(4):
            for c2 in range(4):
                for d1 in range(DIAG_CELL):
                    for d2 in range(DIAG_CELL):
                        a = diag_area(c1, c2, d1, d2, offset)
                        put(80 + DIAG_CELL * c1 + d1, 80 * k + DIAG_CELL * c2 + d2, a)
    return data


def packed(e):
    """Bilinear fetch of the 2 x 2 edges e0 e1 (the row across the edge) and
    e2 e3 (the pixel's row): e1 and e3 belong to the nearer pixel Q, e0 and
    e2 to the farther one."""
    top = e[0] * 0.25 + e[1] * 0.75
    bottom = e[2] * 0.25 + e[3] * 0.75
    return top * 0.125 + bottom * 0.875


def overshoot_left(left, top):
    """Pixels of the last pair a leftward search keeps: the pixel Q (top[3])
    when it holds the edge, and the one left of it (top[2]) too when no
    crossing edge on Q's left side (left[1], left[3]) ends the edge at Q."""
    d = 0
    if top[3] == 1:
        d += 1
        if top[2] == 1 and left[1] != 1 and left[3] != 1:
            d += 1
    return d


def overshoot_right(left, top):
    """As overshoot_left towards the right: Q (top[3]) counts when it holds
    the edge and no crossing on its left side (left[1], left[3]) ended the
    edge before it; the pixel right of Q (top[2]) likewise after Q."""
    d = 0
    if top[3] == 1 and left[1] != 1 and left[3] != 1:
        d += 1
        if top[2] == 1 and left[0] != 1 and left[2] != 1:
            d += 1
    return d


def search_table():
    full_w, full_h = 66, 33
    full = [[0] * full_w for _ in range(full_h)]
    bits = [(a, b, c, d) for a in (0, 1) for b in (0, 1) for c in (0, 1) for d in (0, 1)]
    for left in bits:
        for top in bits:
            x = int(round(32 * packed(left)))
            y = int(round(32 * (1 - packed(top))))
            full[y][x] = 127 * overshoot_left(left, top)
            full[y][33 + x] = 127 * overshoot_right(left, top)
    data = bytearray()
    for y in range(SEARCH_H):
        data.extend(full[y][:SEARCH_W])
    return data


def tables():
    data = area_table() + search_table()
    assert len(data) == AREA_W * AREA_H * 2 + SEARCH_W * SEARCH_H
    return bytes(data)


def main(argv):
    if len(argv) != 3 or argv[1] not in ("--cpp", "--raw"):
        sys.stderr.write("usage: smaatables.py --cpp|--raw OUT\n")
        return 2
    data = tables()
    if argv[1] == "--raw":
        with open(argv[2], "wb") as f:
            f.write(data)
        return 0
    lines = ["// Written at build time by smaatables.py: do not edit.",
             "#include \"antialiasing/smaatables.h\"",
             "namespace Velmont::Pyx {",
             "const unsigned char kSmaaLookupTables[kSmaaLookupTablesSize] = {"]
    for i in range(0, len(data), 24):
        lines.append(",".join(str(b) for b in data[i:i + 24]) + ",")
    lines += ["};", "}  // namespace Velmont::Pyx", ""]
    with open(argv[2], "w") as f:
        f.write("\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
