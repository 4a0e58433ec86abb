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

Diagonal crossing codes hold two bits per end: bit 0 a crossing edge
leaving the end horizontally, bit 1 vertically.  The edge runs along the
diagonal from the start (0, 0) to the end (n, n), n = d1 + d2 + 1, through
the pixel square [d1, d1 + 1]^2; an end without crossing edges keeps its
corner, a horizontal crossing moves the end one pixel along x, a vertical
one along y, both give the mean.  The two bytes are the parts of the pixel
between the rebuilt line and the plain diagonal below it and above it.

Search table: a horizontal search steps two pixels at a time and fetches
the edges bilinearly at (-0.25, -0.125) of a pixel, which packs four edge
bits into each channel (weights 0.75 x 0.875 and so on).  The table holds,
for every pair of packed values (crossing channel r, edge channel g), how
many pixels (0, 1 or 2, times 127) the search went past the true end of the
edge.  Columns 0-32 serve the search to the left, 33-65 the search to the
right (of which 64 are kept); row y is g = 1 - y / 32 (rows 0-15 are kept:
the search stops below g = 0.5).  Every cell no edge pair reaches is zero.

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


def clip_below(poly, p, q):
    """The part of a convex polygon on the right of (below) the line p -> q."""
    def side(v):
        return (q[0] - p[0]) * (v[1] - p[1]) - (q[1] - p[1]) * (v[0] - p[0])
    out = []
    for i, v in enumerate(poly):
        w = poly[(i + 1) % len(poly)]
        sv, sw = side(v), side(w)
        if sv <= 0:
            out.append(v)
        if (sv < 0 < sw) or (sw < 0 < sv):
            t = sv / (sv - sw)
            out.append((v[0] + t * (w[0] - v[0]), v[1] + t * (w[1] - v[1])))
    return out


def polygon_area(poly):
    s = 0.0
    for i, v in enumerate(poly):
        w = poly[(i + 1) % len(poly)]
        s += v[0] * w[1] - w[0] * v[1]
    return abs(s) / 2


def diag_area_one(p, q, d1, offset):
    square = [(d1, d1), (d1 + 1, d1), (d1 + 1, d1 + 1), (d1, d1 + 1)]
    square = [(x + offset[0], y + offset[1]) for x, y in square]
    below_line = polygon_area(clip_below(square, p, q))
    below_diag = polygon_area(clip_below(square, (0.0, 0.0), (1.0, 1.0)))
    # Pixel part the rebuilt line moves to the lower side, and to the upper.
    return max(below_line - below_diag, 0.0), max(below_diag - below_line, 0.0)


DIAG_ENDS = {0: [(0, 0)], 1: [(1, 0)], 2: [(0, 1)], 3: [(1, 0), (0, 1)]}


def diag_area(c1, c2, d1, d2, offset):
    n = d1 + d2 + 1
    pos = neg = 0.0
    cases = [(a, b) for a in DIAG_ENDS[c1] for b in DIAG_ENDS[c2]]
    for a, b in cases:
        p = (float(a[0]), float(a[1]))
        q = (n - float(b[0]), n - float(b[1]))
        if p == q:
            continue
        x, y = diag_area_one(p, q, d1, offset)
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
    """Bilinear fetch at (-0.25, -0.125) of the 2 x 2 edges e0 e1 (row above)
    and e2 e3 (the pixel's row, e3 the pixel)."""
    top = e[0] * 0.25 + e[1] * 0.75
    bottom = e[2] * 0.25 + e[3] * 0.75
    return top * 0.125 + bottom * 0.875


def overshoot_left(left, top):
    """Pixels a leftward search went past the end: it stops on the pixel
    whose edge (top[3]) is missing, or one further when the next (top[2])
    also had the edge and no crossing edge (left[1], left[3]) broke it."""
    d = 0
    if top[3] == 1:
        d += 1
        if top[2] == 1 and left[1] != 1 and left[3] != 1:
            d += 1
    return d


def overshoot_right(left, top):
    """As overshoot_left, mirrored: the fetch sits a quarter pixel to the
    right, so the pixel's own bits are e0 and e2."""
    d = 0
    if top[2] == 1:
        d += 1
        if top[3] == 1 and left[2] != 1 and left[0] != 1:
            d += 1
    return d


def search_table():
    full_w, full_h = 66, 33
    full = [[0] * full_w for _ in range(full_h)]
    bits = [(a, b, c, d) for a in (0, 1) for b in (0, 1) for c in (0, 1) for d in (0, 1)]
    for left in bits:
        for top in bits:
            r, g = packed(left), packed(top)
            x = int(round(32 * r))
            y = int(round(32 * (1 - g)))
            full[y][x] = 127 * overshoot_left(left, top)
            # The search to the right reads the mirrored pair of columns.
            rl = (left[1], left[0], left[3], left[2])
            rt = (top[1], top[0], top[3], top[2])
            r2, g2 = packed(rl), packed(rt)
            x2 = 33 + int(round(32 * r2))
            y2 = int(round(32 * (1 - g2)))
            full[y2][x2] = 127 * overshoot_right(rl, rt)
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
