#!/usr/bin/python3
"""Reference of MIP-map sampling in numpy (float64), for the MIP map tests.

Usage: mipsample.py FOLDER   (requests on standard input)

FOLDER holds, per map <id>:
  map<id>.txt   line 1: width height filterScale minWidth filterMode wrapU wrapV
                        channels levels
                then one line per level: width height scale
  map<id>_<k>.f32  the texels of level k, rows top to bottom, RGBA float32

Requests, one a line:
  1 <id> u v width        MIPmapSample
  2 <id> u v du dv        MIPmapSample2
Prints one line of four numbers per request.

The rules: wraps 0 none (outside taps are transparent black and flagged),
1 repeat (floored modulo), 2 mirror, 3 clamp.  Nearest truncates u * W
toward zero; linear and cubic start at floor(u * W - 0.5); cubic weights are
the Lagrange weights of samples at -1, 0, 1, 2.  Maps of four channels or
with a wrap mode 0 blend by alpha: a linear blend of A and B with alphas a,
b and weight t of B is (wa A + wb B) / (wa + 0.00001 + wb), wa = (1 - t) a,
wb = t b, and all-outside gives zeros; the cubic premultiplies colour by
alpha and divides the result by its alpha.  Level choice: s = max(width,
min(minWidth' / W, minWidth' / H)) x filterScale / 2 x max(W, H), minWidth'
= max(minWidth, 1); s >= max(W, H): the last level at (0, 0), nearest; s < 1
or one level: level 0 with the map's filter; otherwise the first level after
the first whose scale exceeds s (else the last) and the one before it, each
linear, blended by alpha with the finer level's weight (scale - s) /
(scale - finer scale).  Single-precision fields are rounded as float32.
"""
import math
import sys

import numpy as np

f32 = np.float32


def cubic(t):
    t2 = t * t
    t3 = t2 * t
    return [(-t3 + 3 * t2 - 2 * t) / 6, (3 * t3 - 6 * t2 - 3 * t + 6) / 6,
            (-3 * t3 + 3 * t2 + 6 * t) / 6, (t3 - t) / 6]


def wrap(c, size, mode):
    if mode == 1:
        return c % size, False
    if mode == 2:
        j = c % (2 * size)
        return (j if j < size else 2 * size - j - 1), False
    if mode == 3:
        return min(max(c, 0), size - 1), False
    return c, c < 0 or c >= size


class Level:
    pass


class Map:
    def __init__(self, folder, ident):
        lines = open("%s/map%s.txt" % (folder, ident)).read().split("\n")
        w, h, fs, mw, fm, wu, wv, ch, n = lines[0].split()
        self.w, self.h = int(w), int(h)
        self.filter, self.wu, self.wv = int(fm), int(wu), int(wv)
        self.alpha = int(ch) == 4 or self.wu == 0 or self.wv == 0
        least = f32(max(float(mw), 1.0))
        self.minu = float(least / f32(self.w))
        self.minv = float(least / f32(self.h))
        self.minsmall = min(self.minu, self.minv)
        self.half = float(f32(fs) * f32(0.5))
        self.largest = max(self.w, self.h)
        self.levels = []
        for k in range(int(n)):
            lw, lh, scale = lines[1 + k].split()
            lv = Level()
            lv.w, lv.h, lv.scale = int(lw), int(lh), float(f32(scale))
            data = np.fromfile("%s/map%s_%d.f32" % (folder, ident, k), dtype=np.float32)
            lv.px = data.astype(np.float64).reshape(lv.h, lv.w, 4)
            self.levels.append(lv)

    def fetch(self, lv, xs, ys):
        rows, outside = [], True
        for y in ys:
            yy, yo = wrap(y, lv.h, self.wv)
            row = []
            for x in xs:
                xx, xo = wrap(x, lv.w, self.wu)
                if xo or yo:
                    row.append(np.zeros(4))
                else:
                    row.append(lv.px[yy, xx])
                    outside = False
            rows.append(row)
        return rows, outside

    def nearest(self, lv, u, v):
        p, _ = self.fetch(lv, [int(u * lv.w)], [int(v * lv.h)])
        return p[0][0]

    def corner(self, position, size):
        f = position * size - 0.5
        first = math.floor(f)
        return first, float(f32(f - first))

    def linear(self, lv, u, v):
        x0, tx = self.corner(u, lv.w)
        y0, ty = self.corner(v, lv.h)
        p, outside = self.fetch(lv, [x0, x0 + 1], [y0, y0 + 1])
        if not self.alpha:
            top = p[0][0] + (p[0][1] - p[0][0]) * tx
            bottom = p[1][0] + (p[1][1] - p[1][0]) * tx
            return top + ty * (bottom - top)
        if outside:
            return np.zeros(4)
        return blend(blend(p[0][0], p[0][1], tx), blend(p[1][0], p[1][1], tx), ty)

    def cubic(self, lv, u, v):
        x0, tx = self.corner(u, lv.w)
        y0, ty = self.corner(v, lv.h)
        p, outside = self.fetch(lv, range(x0 - 1, x0 + 3), range(y0 - 1, y0 + 3))
        p = np.array(p)
        if self.alpha:
            if outside:
                return np.zeros(4)
            p[:, :, :3] *= p[:, :, 3:4]
        wx, wy = np.array(cubic(tx)), np.array(cubic(ty))
        out = np.einsum("i,j,ijc->c", wy, wx, p)
        if self.alpha:
            out[:3] = out[:3] / out[3] if out[3] != 0 else 0
        return out

    def sample(self, u, v, width):
        w = width if width > self.minsmall else self.minsmall
        s = w * self.half * self.largest
        if s >= self.largest:
            return self.nearest(self.levels[-1], 0.0, 0.0)
        if s < 1 or len(self.levels) == 1:
            fn = {0: self.nearest, 2: self.cubic}.get(self.filter, self.linear)
            return fn(self.levels[0], u, v)
        k = next((i for i in range(1, len(self.levels)) if self.levels[i].scale > s),
                 len(self.levels) - 1)
        lv, finer = self.levels[k], self.levels[k - 1]
        t = float(f32((lv.scale - s) / (lv.scale - finer.scale)))
        return blend(self.linear(lv, u, v), self.linear(finer, u, v), t)

    def sample2(self, u, v, du, dv):
        wu = self.minu if du < self.minu else min(du, 1.0)
        wv = self.minv if dv < self.minv else min(dv, 1.0)
        widest = max(du, dv)
        small, big = min(wu, wv), max(wu, wv)
        r = big / small
        if widest < self.minsmall or not r > 1.1 or not math.isfinite(r):
            return self.sample(u, v, widest)
        h = (r - 1.1) * 1.1111111111111112 + 1 if r < 2 else min(r, 9.0)
        n = int((int(h) - 1) / 2)
        p = self.sample(u, v, small)
        colour, weight = p[:3] * p[3], p[3]
        for k in range(1, n + 2):
            part = (h - 1 - 2 * n) * 0.5 if k == n + 1 else 1.0
            for d in (k * small, -k * small):
                q = self.sample(u + d, v, small) if wu >= wv else self.sample(u, v + d, small)
                colour = colour + q[3] * part * q[:3]
                weight += q[3] * part
        if weight != 0:
            return np.append(colour / weight, weight / h)
        return np.append(colour, 0.0)


def blend(a, b, t):
    wa, wb = (1 - t) * a[3], t * b[3]
    return (wa * a + wb * b) / (wa + 0.00001 + wb)


def main():
    folder = sys.argv[1]
    maps = {}
    for line in sys.stdin:
        f = line.split()
        if not f:
            continue
        ident = f[1]
        if ident not in maps:
            maps[ident] = Map(folder, ident)
        m = maps[ident]
        values = [float(x) for x in f[2:]]
        out = m.sample(*values) if f[0] == "1" else m.sample2(*values)
        print(" ".join("%.12g" % x for x in out))


main()
