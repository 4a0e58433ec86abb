#!/usr/bin/env python3
"""Renders a flat plane seen straight from above, its material luminous and unlit, with one
procedural texture layer driving the luminous colour, and judges every pixel's colour against
numpy's model of the pattern at the pixel's hit, coded from the patterns' own formulas.

Usage: patternlayers.py <scripts folder> <Kaleidora> <work folder>

The first scene's camera is raised and turned to look straight down at the plane (the cube moved
out of sight); the light is dark and the material has no diffuse or specular part, only a
luminous radiance of 1, so with an output gamma of 1 a pixel reads (in 8-bit levels) the colour
the layer gives its hit.  The layer's texture locator projects along Y; where a case places it
(scale, a turn about Y and a translation, in that stack order) the texture position is
q = T^-1 (p - P), T = R diag(S), as texturemaps.py models it.

numpy's model of each pattern, its tones mixed by the coverage t as A + (B - A) t (A the second
tone, B the first):
- weave: the half-unit squares' checkerboard of thread families, the sine arch along a thread
  and the rounded edges across it, height y to t = (y + 1) / 2;
- ripples: the mean of sin(2 pi (|q - c| / wavelength - phase)) over the sources (one at the
  origin, or several on the unit sphere, drawn by rejection from the jitter table that the
  minimal standard generator fills from the seed 1963);
- grid: the distance to the cell centre of the triangle, hexagon or cube lattice against
  half a cell less half the line width, a smooth step transWidth wide;
- dots: the distance to the nearest point of the hexagonal or square lattice against half the
  dot width, a smooth step transWidth wide outside it;
- the checker's, dots' and grid's per-cell tone variation: the lattice cell's hash seeding the
  Park-Miller generator, four draws moving alpha, hue, saturation and value (colorsys's HSV);
  the checker's values read through the luminous amount (a white colour) and its alphas over
  the material's own white;
- wood: rings around the projection axis from Ken Perlin's improved noise (the published
  permutation, this engine's gradient table), bent by two fractal sums of it and streaked by a
  third;
- cellular: the nearest and second-nearest of Steven Worley's feature points (his published
  counts per cube) against the cell width and soft edge, over the octaves; its first tone varied
  by four draws seeded by the nearest feature point's identifier;
- a mesh-part variation layer over a plane of two unconnected halves: each half the colour
  gradients at the jitter value of its part number; tension layers ("area" and "angle") on the
  undeformed plane: the gradients at 0;
- settings beyond their range as the nearest bound (weave's widths, the ripples' source count,
  the wood's scales of 0 as 1) and types no pattern has as a constant coverage.

Judged are the pixels whose model colour moves by less than 4 levels within a quarter pixel of
the centre (the pattern's sharp borders left out); at least 30 % of the image must be judged,
99.5 % of those within 3 levels and none beyond 8.  numpy's model with the settings at their
defaults must tell at least 10 % of the judged pixels apart (by more than 12 levels), so an
image that ignored the settings would fail.  One case renders in two frame passes, and keyed
cases render two frames of one run, each judged against its frame's value.

Prints one line per image: "<case> <frame> ok <judged pixels> <share within 3 levels>
<worst difference> <share the settings change>", with "FAIL" in place of "ok" when the image is
not the model's.
"""
import colorsys
import os
import sys

import numpy as np

WIDTH, HEIGHT = 160, 120
HEIGHT_ABOVE = 3.0  # the camera over the plane: some 83 pixels to a texture unit
MATERIAL = 8
RED_GREEN = [("color1.R", 1.0), ("color1.G", 0.0), ("color1.B", 0.0),
             ("color2.R", 0.0), ("color2.G", 1.0), ("color2.B", 0.0)]
# Two tones for the variation cases, each away from the HSV bounds.
TONE1, TONE2 = (0.8, 0.35, 0.2), (0.2, 0.45, 0.7)
TONES = [("color%d.%s" % (k, c), v) for k, tone in ((1, TONE1), (2, TONE2)) for c, v in zip("RGB", tone)]
TWO_PI = 6.283185307179586
F32 = np.float32


def frac(x):
    return x - np.floor(x)


def smooth(x):
    return x * x * (3 - 2 * x)


# ---- the patterns' coverage ---------------------------------------------------------------------

def plane(q):  # projection axis Y
    return q[..., 0], -q[..., 2]


def weave(yarn, roundness):
    def f(q):
        a, b = plane(q)
        A, B = 2 * frac(a), 2 * frac(b)
        same = (A < 1) == (B < 1)
        p, s = np.where(same, B, A), np.where(same, A, B)
        p, s = np.where(p >= 1, p - 1, p), np.where(s >= 1, s - 1, s)
        h = 0.5 * yarn
        lo, hi, r = 0.5 - h, 0.5 + h, h * roundness

        def edge(c):
            return np.where(c < lo + r, (lo - c) + r, np.where(c >= hi - r, (c - hi) + r, 0.0))

        def rounding(d):
            return r - np.sqrt(np.maximum(r * r - d * d, 0.0))
        first = (lo <= s) & (s < hi)
        second = ~first & (lo <= p) & (p < hi)
        y = np.where(first, 0.5 * np.sin(np.pi * p) + 0.5 - 4 * rounding(edge(s)),
                     np.where(second, 0.5 - 0.5 * np.sin(np.pi * s) - 4 * rounding(edge(p)), -1.0))
        return np.clip((y + 1) * 0.5, 0, 1)
    return f


def park_miller(s):
    """One step of the minimal standard generator on int64 states (below 1 taken as 1), and its
    float: float32(s) 2^-31."""
    s = np.where(s < 1, 1, s)
    s = (16807 * s) % 2147483647
    return s, (s.astype(F32) * F32(2.0 ** -31)).astype(float)


def jitter_tables():
    s, values = np.array([1963], dtype=np.int64), []
    for _ in range(3 * 1024):
        s, x = park_miller(s)
        values.append(np.float32(x[0]))
    A = np.array(values[:1024], F32)
    P = (np.array(values[2048:], F32).astype(float) * 1024).astype(np.int64)
    return A, P


def ripple_centres(n):
    if n == 1:
        return [np.zeros(3)]
    A, P = jitter_tables()

    def jit(a, b, c):
        return float(A[(a + P[(a + c) & 1023] + 59 * b) & 1023])
    out = []
    for i in range(n):
        for j in range(64):
            c = np.array([2 * jit(i, j, k) - 1 for k in range(3)])
            if np.linalg.norm(c) <= 1:
                out.append(c / np.linalg.norm(c))
                break
    return out


def ripples(sources, wavelength, phase):
    centres = ripple_centres(sources)

    def f(q):
        total = sum(np.sin(TWO_PI * (np.linalg.norm(q - c, axis=-1) / wavelength - phase)) for c in centres)
        return np.clip((total / sources + 1) * 0.5, 0, 1)
    return f


def grid_m(kind, q):
    u, v = plane(q)
    if kind == 1:  # triangles
        a = frac(v + 0.5) - 0.5
        p, r = 0.8660254037844386 * u - 0.5 * v + 0.25, -0.8660254037844386 * u - 0.5 * v + 0.25
        m = np.maximum(np.abs(a), np.maximum(np.abs(frac(p) - 0.5), np.abs(frac(r) - 0.5)))
        return m, (v + 0.5, p, r)
    if kind == 3:  # hexagons
        s = v / 1.7320508075688772
        A, B = np.abs(3 * frac(s) - 1.5), np.abs(frac(u + 0.5) - 0.5)
        near = B > 1 - A
        A, B = np.where(near, 1.5 - A, A), np.where(near, 0.5 - B, B)
        return np.maximum(0.5 * (A + B), B), (np.where(near, s + 0.5, s), np.where(near, u, u + 0.5), 0 * u)
    if kind == 4:  # cubes
        c = [q[..., k] + 0.5 for k in range(3)]
        return np.max([np.abs(frac(x) - 0.5) for x in c], axis=0), tuple(c)
    return np.maximum(np.abs(frac(u + 0.5) - 0.5), np.abs(frac(v + 0.5) - 0.5)), (u + 0.5, v + 0.5, 0 * u)


def grid(kind, line, trans):
    def f(q):
        m = grid_m(kind, q)[0]
        h = 0.5 - 0.5 * line
        e = h - trans
        return np.where(m <= e, 0.0, np.where(m >= h, 1.0, smooth(np.clip((m - e) / max(trans, 1e-9), 0, 1))))
    return f


def dots_d(kind, q):
    u, v = plane(q)
    if kind == 1:  # hexagonal lattice
        s = v / 1.7320508075688772
        A, B = np.abs(3 * frac(s) - 1.5), np.abs(frac(u + 0.5) - 0.5)
        near = B > 1 - A
        A, B = np.where(near, 1.5 - A, A), np.where(near, 0.5 - B, B)
        return np.hypot(B, A * 0.57735026), (np.where(near, s + 0.5, s), np.where(near, u, u + 0.5), 0 * u)
    return np.hypot(frac(u + 0.5) - 0.5, frac(v + 0.5) - 0.5), (u + 0.5, v + 0.5, 0 * u)


def dots(kind, width, trans):
    def f(q):
        d, r = dots_d(kind, q)[0], 0.5 * width
        return np.where(d <= r, 1.0, np.where(d >= r + trans, 0.0, smooth(np.clip((r + trans - d) / max(trans, 1e-9), 0, 1))))
    return f


def checker_t(q):
    u, v = plane(q)
    a, b = 2 * frac(u + 0.5), 2 * frac(v + 0.5)
    return ((a < 1) != (b < 1)).astype(float), (u + 0.5, v + 0.5, 0 * u)


# ---- the per-cell tone variation ----------------------------------------------------------------

def cell_seed(key):
    i = [np.floor(np.asarray(k, F32)).astype(np.int64) for k in key]
    h = (i[0] * 0x29DDB2C5 + i[1] * 0x36913FED + i[2] * 0x7E6B6DDD) & 0xFFFFFFFF
    h = ((h | 0x00100010) * 0x5391313D + 0x22FC2945) & 0xFFFFFFFF
    return np.where(h >= 2 ** 31, h - 2 ** 32, h)  # the signed state


def hsv(rgb):
    h, s, v = colorsys.rgb_to_hsv(*rgb)
    return h * TWO_PI, s, v


def varied(seed, tone, amounts):
    """The tone's colour after the four draws from the cell's seed: alpha, hue, saturation,
    value (amounts = variation, varyHue, varySat)."""
    variation, hue_amount, sat_amount = amounts
    draws = []
    for _ in range(4):
        seed, x = park_miller(seed)
        draws.append(2 * x - 1)
    h0, s0, v0 = hsv(tone)
    h = h0 + hue_amount * TWO_PI * draws[1]
    s = np.clip(s0 + sat_amount * draws[2], 0, 1)
    v = np.clip(v0 + variation * draws[3], 0, 1)
    return hsv_colours(h, s, v)


def hsv_colours(h, s, v):
    """colorsys's RGB of every (hue in radians, saturation, value), each distinct triple converted
    once (the pixels of a cell share theirs)."""
    h, s, v = np.broadcast_arrays(h, s, v)
    triples, back = np.unique(np.stack([h, s, v], -1).reshape(-1, 3), axis=0, return_inverse=True)
    rgb = np.array([colorsys.hsv_to_rgb((a / TWO_PI) % 1.0, b, c) for a, b, c in triples]).reshape(-1, 3)
    return rgb[back.reshape(-1)].reshape(h.shape + (3,))


def two_tone(t, first=(1.0, 0.0, 0.0), second=(0.0, 1.0, 0.0)):
    first, second = np.broadcast_to(first, t.shape + (3,)), np.broadcast_to(second, t.shape + (3,))
    return second + (first - second) * t[..., None]


def checker_varied(amounts):
    def f(q):
        t, key = checker_t(q)
        seed = cell_seed(key)
        return two_tone(t, varied(seed, TONE1, amounts), varied(seed, TONE2, amounts))
    return f


def checker_values(value1, value2, variation):
    """The two values, varied by the fourth draw, as the luminous amount of a white colour."""
    def f(q):
        t, key = checker_t(q)
        seed = cell_seed(key)
        for _ in range(4):
            seed, x = park_miller(seed)
        r3 = 2 * x - 1
        v = np.where(t > 0.5, np.clip(value1 + variation * r3, 0, 1), np.clip(value2 + variation * r3, 0, 1))
        return np.repeat(v[..., None], 3, -1)
    return f


def checker_alphas(alpha1, alpha2, amount):
    """The tones over the material's white by their alphas, each moved by the first draw."""
    def f(q):
        t, key = checker_t(q)
        _, x = park_miller(cell_seed(key))
        alpha = np.where(t > 0.5, alpha1, alpha2) + amount * (2 * x - 1)
        tone = two_tone(t, TONE1, TONE2)
        return 1 + (tone - 1) * alpha[..., None]
    return f


def dots_varied(kind, width, amounts):
    def f(q):
        d, key = dots_d(kind, q)
        return two_tone((d <= 0.5 * width).astype(float), varied(cell_seed(key), TONE1, amounts), TONE2)
    return f


def grid_varied(kind, line, amounts):
    def f(q):
        m, key = grid_m(kind, q)
        return two_tone((m >= 0.5 - 0.5 * line).astype(float), TONE1, varied(cell_seed(key), TONE2, amounts))
    return f


def plain_tones(pattern):
    return lambda q: two_tone(pattern(q), TONE1, TONE2)


# ---- Perlin's improved noise and the wood rings -------------------------------------------------

PERMUTATION = [
    151, 160, 137, 91, 90, 15, 131, 13, 201, 95, 96, 53, 194, 233, 7, 225, 140, 36, 103, 30, 69, 142, 8, 99, 37, 240,
    21, 10, 23, 190, 6, 148, 247, 120, 234, 75, 0, 26, 197, 62, 94, 252, 219, 203, 117, 35, 11, 32, 57, 177, 33, 88,
    237, 149, 56, 87, 174, 20, 125, 136, 171, 168, 68, 175, 74, 165, 71, 134, 139, 48, 27, 166, 77, 146, 158, 231, 83,
    111, 229, 122, 60, 211, 133, 230, 220, 105, 92, 41, 55, 46, 245, 40, 244, 102, 143, 54, 65, 25, 63, 161, 1, 216,
    80, 73, 209, 76, 132, 187, 208, 89, 18, 169, 200, 196, 135, 130, 116, 188, 159, 86, 164, 100, 109, 198, 173, 186,
    3, 64, 52, 217, 226, 250, 124, 123, 5, 202, 38, 147, 118, 126, 255, 82, 85, 212, 207, 206, 59, 227, 47, 16, 58, 17,
    182, 189, 28, 42, 223, 183, 170, 213, 119, 248, 152, 2, 44, 154, 163, 70, 221, 153, 101, 155, 167, 43, 172, 9, 129,
    22, 39, 253, 19, 98, 108, 110, 79, 113, 224, 232, 178, 185, 112, 104, 218, 246, 97, 228, 251, 34, 242, 193, 238,
    210, 144, 12, 191, 179, 162, 241, 81, 51, 145, 235, 249, 14, 239, 107, 49, 192, 214, 31, 181, 199, 106, 157, 184,
    84, 204, 176, 115, 121, 50, 45, 127, 4, 150, 254, 138, 236, 205, 93, 222, 114, 67, 29, 24, 72, 243, 141, 128, 195,
    78, 66, 215, 61, 156, 180]
assert sorted(PERMUTATION) == list(range(256))
PERM = np.array(PERMUTATION * 2)
# Gradients by the hash's low four bits (12 to 15 repeat four of the first twelve).
GRADIENTS = np.array([(1, 1, 0), (-1, 1, 0), (1, -1, 0), (-1, -1, 0), (1, 0, 1), (-1, 0, 1), (1, 0, -1), (-1, 0, -1),
                      (0, 1, 1), (0, -1, 1), (0, 1, -1), (0, -1, -1), (1, 1, 0), (-1, 1, 0), (0, -1, 1), (0, -1, -1)],
                     float)


def perlin(x, y, z):
    x, y, z = np.broadcast_arrays(np.asarray(x, float), np.asarray(y, float), np.asarray(z, float))
    cell = [np.floor(c).astype(np.int64) for c in (x, y, z)]
    X, Y, Z = (c & 255 for c in cell)
    fx, fy, fz = (c - k for c, k in zip((x, y, z), cell))
    A, B = PERM[X] + Y, PERM[X + 1] + Y
    AA, AB, BA, BB = PERM[A] + Z, PERM[A + 1] + Z, PERM[B] + Z, PERM[B + 1] + Z

    def corner(h, dx, dy, dz):
        g = GRADIENTS[PERM[h] & 15]
        return g[..., 0] * dx + g[..., 1] * dy + g[..., 2] * dz

    def fade(t):
        return t * t * t * ((6 * t - 15) * t + 10)

    def lerp(t, a, b):
        return a + t * (b - a)
    u, v, w = fade(fx), fade(fy), fade(fz)
    n0 = lerp(v, lerp(u, corner(AA, fx, fy, fz), corner(BA, fx - 1, fy, fz)),
              lerp(u, corner(AB, fx, fy - 1, fz), corner(BB, fx - 1, fy - 1, fz)))
    n1 = lerp(v, lerp(u, corner(AA + 1, fx, fy, fz - 1), corner(BA + 1, fx - 1, fy, fz - 1)),
              lerp(u, corner(AB + 1, fx, fy - 1, fz - 1), corner(BB + 1, fx - 1, fy - 1, fz - 1)))
    return (lerp(w, n0, n1) + 1) * 0.5


def fractal(x, y, z, octaves):
    """The normalised octave sum (gain 0.5, lacunarity 2, a whole number of octaves)."""
    total, weights, amplitude = perlin(x, y, z), 1.0, 0.5
    for _ in range(1, octaves):
        x, y, z = 2 * x, 2 * y, 2 * z
        total = total + perlin(x, y, z) * amplitude
        weights += amplitude
        amplitude *= 0.5
    return total / weights


def wood(ring, wave, wave_scale, grain, grain_scale):
    def f(q):
        u, v, w = q[..., 0], -q[..., 2], q[..., 1]
        rs = 1 / ring if ring else 1.0
        ws = 0.25 / wave_scale if wave_scale else 0.25
        gs = (1 / grain_scale if grain_scale else 1.0) * rs
        wa = wave / ws
        a, b, c = u * ws, v * ws, w * ws
        u2 = u + (fractal(a, b, 0.1 * c, 4) - 0.5) * wa
        v2 = v + (fractal(a, b, 0.1 * c + 77.77, 4) - 0.5) * wa
        r = np.hypot(u2, v2) * rs
        fr = frac(perlin(0.25 * r, 0.0, 0.0) * 3 + r)
        p = np.where(fr <= 0.35, 0.0, np.where(fr < 0.85, smooth(np.clip((fr - 0.35) * 2, 0, 1)),
                                               np.where(fr <= 0.9, 1.0, smooth(np.clip((1 - fr) * 10, 0, 1)))))
        if grain:
            g = fractal(u2 * gs, v2 * gs, 0.02 * w * gs, 2) - 0.5
            p = np.where(g > 0, (1 - 0.5 * grain) * p + 0.5 * (p + 1) * grain * np.minimum(4 * g, 1),
                         p * (1 - 0.5 * grain))
        return np.clip(p, 0, 1)
    return f


# ---- Worley's cellular field --------------------------------------------------------------------

POISSON = [4, 3, 1, 1, 1, 2, 4, 2, 2, 2, 5, 1, 0, 2, 1, 2, 2, 0, 4, 3, 2, 1, 2, 1, 3, 2, 2, 4, 2, 2, 5, 1, 2, 3, 2, 2, 2,
           2, 2, 3, 2, 4, 2, 5, 3, 2, 2, 2, 5, 3, 3, 5, 2, 1, 3, 3, 4, 4, 2, 3, 0, 4, 2, 2, 2, 1, 3, 2, 2, 2, 3, 3, 3,
           1, 2, 0, 2, 1, 1, 2, 2, 2, 2, 5, 3, 2, 3, 2, 3, 2, 2, 1, 0, 2, 1, 1, 2, 1, 2, 2, 1, 3, 4, 2, 2, 2, 5, 4, 2,
           4, 2, 2, 5, 4, 3, 2, 2, 5, 4, 3, 3, 3, 5, 2, 2, 2, 2, 2, 3, 1, 1, 4, 2, 1, 3, 3, 4, 3, 2, 4, 3, 3, 3, 4, 5,
           1, 4, 2, 4, 3, 1, 2, 3, 5, 3, 2, 1, 3, 1, 3, 3, 3, 2, 3, 1, 5, 5, 4, 2, 2, 4, 1, 3, 4, 1, 5, 3, 3, 5, 3, 4,
           3, 2, 2, 1, 1, 1, 1, 1, 2, 4, 5, 4, 5, 4, 2, 1, 5, 1, 1, 2, 3, 3, 3, 2, 5, 2, 3, 3, 2, 0, 2, 1, 1, 4, 2, 1,
           3, 2, 1, 2, 2, 3, 2, 5, 5, 3, 4, 5, 5, 2, 4, 4, 5, 3, 2, 2, 2, 1, 4, 2, 3, 3, 4, 2, 5, 4, 2, 4, 2, 2, 2, 4,
           5, 3, 2]
assert len(POISSON) == 256


def feature_points(lo, hi):
    """Every feature point of the cubes from lo to hi (inclusive): (x, y, z) and the ids."""
    out, ids = [], []
    M = 0xFFFFFFFF
    for X in range(lo[0], hi[0] + 1):
        for Y in range(lo[1], hi[1] + 1):
            for Z in range(lo[2], hi[2] + 1):
                seed = (702395077 * X + 915488749 * Y + 2120969693 * Z) & M
                s = (1402024253 * seed + 586950981) & M
                for _ in range(POISSON[seed >> 24]):
                    ids.append(s)
                    c = []
                    for _ in range(3):
                        s = (1402024253 * s + 586950981) & M
                        c.append((s + 0.5) / 4294967296.0)
                    s = (1402024253 * s + 586950981) & M
                    out.append((X + c[0], Y + c[1], Z + c[2]))
    return np.array(out), np.array(ids, dtype=np.int64)


def nearest_two(p, pts):
    """The squared distances from every point of p to its nearest and its second-nearest feature
    point of pts, and the nearest one's index: a k-d tree (scipy's) picks each point's four
    nearest, and their squares are summed as over all of pts, the nearest two taken from them."""
    from scipy.spatial import cKDTree
    _, near = cKDTree(pts).query(p, k=4)
    d2 = ((p[:, None, :] - pts[near]) ** 2).sum(-1)
    order = np.argsort(d2, axis=1, kind="stable")[:, :2]
    return np.take_along_axis(d2, order, 1), np.take_along_axis(near, order[:, :1], 1)[:, 0]


def cellular(kind, width, trans, octaves, ratio):
    def f(q):
        p = q.reshape(-1, 3).astype(float)
        r = width if kind == 0 else 1 - (width + trans)
        total = acc = 0.0
        amp = 1.0
        for _ in range(octaves):
            pts = feature_points(np.floor(p.min(0)).astype(int) - 2, np.floor(p.max(0)).astype(int) + 2)[0]
            d2 = nearest_two(p, pts)[0]
            d = np.sqrt(d2) * 1.6666667
            d = d[:, 0] if kind == 0 else d[:, 1] - d[:, 0]
            c = np.where(d <= r, 1.0, np.where(d >= r + trans, 0.0, smooth(np.clip((r - d + trans) / trans, 0, 1))))
            acc = acc + c * amp
            total += amp
            amp *= 0.5
            p = p * ratio
        t = acc / total
        return np.clip(t if kind == 0 else 1 - t, 0, 1).reshape(q.shape[:-1])
    return f


def cellular_varied(width, amounts):
    """Round spots of one octave, the first tone varied by four draws from the nearest feature
    point's id (hue, saturation, value; the fourth moves the value channel)."""
    variation, hue_amount, sat_amount = amounts

    def f(q):
        p = q.reshape(-1, 3)
        pts, ids = feature_points(np.floor(p.min(0)).astype(int) - 2, np.floor(p.max(0)).astype(int) + 2)
        d2, near = nearest_two(p, pts)
        t = (np.sqrt(d2[:, 0]) * 1.6666667 <= width).astype(float)
        seed = np.where(ids[near] >= 2 ** 31, ids[near] - 2 ** 32, ids[near])
        draws = []
        for _ in range(3):
            seed, x = park_miller(seed)
            draws.append(2 * x - 1)
        h0, s0, v0 = hsv(TONE1)
        first = hsv_colours(h0 + hue_amount * TWO_PI * draws[0], np.clip(s0 + sat_amount * draws[1], 0, 1),
                            np.clip(v0 + variation * draws[2], 0, 1))
        return two_tone(t, first, TONE2).reshape(q.shape)
    return f


# ---- rendering and judging ----------------------------------------------------------------------

def set_scene(g):
    for k, v in dict(WIDTH=WIDTH, HEIGHT=HEIGHT, GAMMA=1.0, RADIANCE=0.0, DIFFUSE_AMOUNT=0.0, PITCH=90.0,
                     CAMERA=(0.0, g.FLOOR + HEIGHT_ABOVE, -g.DISTANCE)).items():
        setattr(g, k, v)
    g.CUBE_POINTS = [(x + 4.0, y, z) for x, y, z in g.CUBE_POINTS]  # out of the camera's view


def hits(g, fi, offset=(0.0, 0.0)):
    o, d = fi.pixel_rays(g, {}, g.WIDTH, g.HEIGHT, offset=offset)
    t, kind, _ = fi.trace(g, o, d)
    assert (kind == 2).all()
    return o + t[..., None] * d


def colours(model, q):
    c = model(q)
    return two_tone(c) if c.ndim == q.ndim - 1 else c


def judge(name, image, points, model, default, place):
    def at(m, P):
        return 255 * colours(m, place(P))
    want = at(model, points[0])
    spread = np.max([np.abs(at(model, P) - want).max(-1) for P in points[1:]], axis=0)
    judged = spread < 4
    apart = np.abs(image - want).max(-1)[judged]
    changed = (np.abs(at(default, points[0]) - want).max(-1)[judged] > 12).mean()
    near = (apart <= 3).mean() if apart.size else 0.0
    worst = apart.max() if apart.size else 255.0
    ok = judged.mean() >= 0.3 and near >= 0.995 and worst <= 8 and changed >= 0.1
    print("%s %s %d %.4f %.1f %.3f" % (name, "ok" if ok else "FAIL", judged.sum(), near, worst, changed))


def main():
    scripts, kaleidora, folder = sys.argv[1:4]
    here = os.path.dirname(os.path.abspath(__file__))
    sys.path.insert(0, scripts)
    sys.path.insert(0, here)
    import make_first_scene as g
    import firstimage as fi
    import texturemaps as T
    import xformscene as xs
    os.makedirs(folder, exist_ok=True)
    set_scene(g)
    quarter = 0.25
    points = [hits(g, fi)] + [hits(g, fi, (dx, dy)) for dx in (-quarter, quarter) for dy in (-quarter, quarter)]
    locator = [("projAxis", 1)]

    def placed(scale, turn, move):
        T_ = T.turned(scale, turn)
        Ti = np.linalg.inv(T_)
        return ([("scale", "scl", scale), ("rotation", "rot", (0.0, turn, 0.0)), ("translation", "pos", move)],
                lambda P: (P - np.array(move)) @ Ti.T)

    unplaced = ([], lambda P: P)

    def case(name, layer, values, model, default, where=unplaced, tones=RED_GREEN, passes=1, keys=(),
             effect="lumiColor", projection=locator, gradients=()):
        place, to_texture = where
        text = T.text_of(g, layer, [("effect", effect)] + tones + values, projection, place=place, keys=keys,
                         gradients=gradients)
        text = fi.with_values(text, MATERIAL, [("radiance", 1.0)], passes)
        frames = 2 if keys else 1
        _, images = xs.render(kaleidora, folder, name.replace(" ", "-").replace(",", ""), text, frames)
        models = model if keys else [model]
        defaults = default if keys else [default]
        for frame, image in enumerate(images):
            judge("%s%s" % (name, " frame %d" % frame if keys else ""), image, points, models[frame],
                  defaults[frame], to_texture)

    # Weave: yarn width and roundness away from 0.6 and 0.6, a placed locator in the second.
    case("weave yarn 0.45 roundness 0.9", "weave", [("yarnWidth", 0.45), ("roundness", 0.9)],
         weave(0.45, 0.9), weave(0.6, 0.6))
    case("weave yarn 0.85 roundness 0.2 placed", "weave", [("yarnWidth", 0.85), ("roundness", 0.2)],
         weave(0.85, 0.2), weave(0.6, 0.6), where=placed((0.7, 0.5, 0.9), 0.6, (0.2, 0.0, -3.7)))
    # Ripples: one source about a moved locator at two wavelengths and phases, five on the
    # unit sphere, and the phase keyed over two frames.
    at_centre = placed((1.0, 1.0, 1.0), 0.0, (0.3, -0.8, -4.2))
    case("ripples 1 source wavelength 0.45 phase 0.1", "ripples",
         [("sources", 1), ("wavelength", 0.45), ("phase", 0.1)], ripples(1, 0.45, 0.1), ripples(8, 0.2, 0.0),
         where=at_centre)
    case("ripples 1 source wavelength 0.6 phase 0.4, 2 passes", "ripples",
         [("sources", 1), ("wavelength", 0.6), ("phase", 0.4)], ripples(1, 0.6, 0.4), ripples(1, 0.45, 0.1),
         where=at_centre, passes=2)
    case("ripples 5 sources wavelength 0.5", "ripples", [("sources", 5), ("wavelength", 0.5)],
         ripples(5, 0.5, 0.0), ripples(8, 0.5, 0.0), where=placed((0.5, 0.5, 0.5), 0.0, (0.0, -0.8, -4.0)))
    case("ripples phase keyed 0 0.25", "ripples", [("sources", 1), ("wavelength", 0.5)],
         [ripples(1, 0.5, 0.0), ripples(1, 0.5, 0.25)], [ripples(1, 0.5, 0.25), ripples(1, 0.5, 0.0)],
         where=at_centre, keys=[(T.LAYER, "phase", (0.0, 0.25))])
    # Grid: the triangle, hexagon and cube lattices with soft edges at two widths.
    case("grid triangles line 0.15 edge 0.2", "grid", [("type", 1), ("lineWidth", 0.15), ("transWidth", 0.2)],
         grid(1, 0.15, 0.2), grid(2, 0.1, 0.1), where=placed((0.8, 1.0, 0.8), 0.4, (0.1, 0.0, -4.0)))
    case("grid hexagons line 0.05 edge 0.3", "grid", [("type", 3), ("lineWidth", 0.05), ("transWidth", 0.3)],
         grid(3, 0.05, 0.3), grid(3, 0.1, 0.1))
    case("grid cubes line 0.3 edge 0.15", "grid", [("type", 4), ("lineWidth", 0.3), ("transWidth", 0.15)],
         grid(4, 0.3, 0.15), grid(2, 0.3, 0.15), where=placed((0.9, 0.7, 0.9), 0.3, (0.0, -0.5, -4.0)))
    # Dots: the hexagonal lattice and the square one with soft edges at two widths.
    case("dots hexagons width 0.5 edge 0.3", "dots", [("type", 1), ("dotWidth", 0.5), ("transWidth", 0.3)],
         dots(1, 0.5, 0.3), dots(0, 0.8, 0.1), where=placed((0.8, 1.0, 0.8), 0.0, (0.0, 0.0, -4.0)))
    case("dots squares width 0.3 edge 0.45 turned", "dots", [("dotWidth", 0.3), ("transWidth", 0.45)],
         dots(0, 0.3, 0.45), dots(0, 0.8, 0.1), where=placed((0.6, 1.0, 0.6), 0.7, (0.15, 0.0, -4.1)))
    # The tone variation per cell: the checker's two tones, the dots' first and the grid's second.
    hard = [("transWidth", 0.0)]
    small = placed((0.5, 1.0, 0.5), 0.0, (0.0, 0.0, -4.0))
    case("checker variation 0.3 hue 0.1 saturation 0.4", "checker",
         hard + [("variation", 0.3), ("varyHue", 0.1), ("varySat", 0.4)],
         checker_varied((0.3, 0.1, 0.4)), plain_tones(lambda q: checker_t(q)[0]), where=small, tones=TONES)
    case("checker hue 0.35", "checker", hard + [("varyHue", 0.35)],
         checker_varied((0.0, 0.35, 0.0)), checker_varied((0.3, 0.1, 0.4)), where=small, tones=TONES)
    case("dots hexagons hue 0.2 variation 0.25", "dots",
         hard + [("type", 1), ("dotWidth", 0.7), ("varyHue", 0.2), ("variation", 0.25)],
         dots_varied(1, 0.7, (0.25, 0.2, 0.0)), plain_tones(dots(1, 0.7, 0.0)), where=small, tones=TONES)
    case("grid squares saturation 0.5 hue 0.15", "grid",
         hard + [("lineWidth", 0.2), ("varySat", 0.5), ("varyHue", 0.15)],
         grid_varied(2, 0.2, (0.0, 0.15, 0.5)), plain_tones(grid(2, 0.2, 0.0)), where=small, tones=TONES)
    # The checker's values through the luminous amount (the colour white), and its alphas over
    # the material's white.
    case("checker values 0.7 0.3 variation 0.2", "checker", hard + [("value1", 0.7), ("value2", 0.3), ("variation", 0.2)],
         checker_values(0.7, 0.3, 0.2), checker_values(0.7, 0.3, 0.0), where=small, tones=[], effect="lumiAmount")
    case("checker alphas 0.6 0.4 alpha variation 0.3", "checker",
         hard + [("alpha1", 0.6), ("alpha2", 0.4), ("varyAlpha", 0.3)], checker_alphas(0.6, 0.4, 0.3),
         checker_alphas(0.6, 0.4, 0.0), where=small, tones=TONES)
    axis_at = placed((1.0, 1.0, 1.0), 0.0, (-0.4, 0.0, -3.8))
    # Settings beyond their range behave as the nearest bound; a type no pattern has gives a
    # constant coverage (dots 1, grid 0, the checker its transition's value at the centre).
    constant = lambda t: (lambda q: np.full(q.shape[:-1], t))  # noqa: E731
    case("weave yarn 1.3 roundness -0.4", "weave", [("yarnWidth", 1.3), ("roundness", -0.4)],
         weave(1.0, 0.0), weave(0.6, 0.6))
    case("ripples sources 40", "ripples", [("sources", 40), ("wavelength", 0.5)], ripples(16, 0.5, 0.0),
         ripples(8, 0.5, 0.0), where=placed((0.5, 0.5, 0.5), 0.0, (0.0, -0.8, -4.0)))
    case("ripples sources -2", "ripples", [("sources", -2), ("wavelength", 0.5)], ripples(1, 0.5, 0.0),
         ripples(8, 0.5, 0.0), where=at_centre)
    case("dots type 6", "dots", [("type", 6)], constant(1.0), dots(0, 0.8, 0.1))
    case("grid type 9", "grid", [("type", 9)], constant(0.0), grid(2, 0.1, 0.1))
    s = 0.25 * 0.5 / 0.75
    case("checker type 3 edge 1.5", "checker", [("type", 3), ("transWidth", 1.5)], constant(s * s * (3 - 2 * s)),
         lambda q: checker_t(q)[0])
    case("wood ring and wave scales 0", "wood", [("ringScale", 0.0), ("waveScale", 0.0)],
         wood(0.0, 0.5, 0.0, 0.5, 0.1), wood(0.25, 0.5, 1.0, 0.5, 0.1), where=axis_at)
    # Wood: exact circles (no wave, no grain) at a ring distance of 0.15, then bent and grained.
    case("wood rings 0.15 no wave no grain", "wood", [("ringScale", 0.15), ("wave", 0.0), ("grain", 0.0)],
         wood(0.15, 0.0, 1.0, 0.0, 0.1), wood(0.25, 0.5, 1.0, 0.5, 0.1), where=axis_at)
    case("wood rings 0.3 wave 0.3 scale 0.6 grain 0.7 scale 0.5", "wood",
         [("ringScale", 0.3), ("wave", 0.3), ("waveScale", 0.6), ("grain", 0.7), ("grainScale", 0.5)],
         wood(0.3, 0.3, 0.6, 0.7, 0.5), wood(0.3, 0.0, 1.0, 0.0, 0.1), where=axis_at)
    # Cellular: round spots and angular cells, one octave and two.
    case("cellular round width 0.5 edge 0.4", "cellular", [("type", 0), ("cellWidth", 0.5), ("transWidth", 0.4)],
         cellular(0, 0.5, 0.4, 1, 2.0), cellular(1, 0.6, 0.3, 1, 2.0))
    case("cellular angular width 0.5 edge 0.2 two octaves", "cellular",
         [("cellWidth", 0.5), ("transWidth", 0.2), ("freqs", 2), ("freqRatio", 2.5)],
         cellular(1, 0.5, 0.2, 2, 2.5), cellular(1, 0.6, 0.3, 1, 2.0))
    case("cellular round hue 0.2 saturation 0.3 variation 0.2", "cellular",
         hard + [("type", 0), ("cellWidth", 0.5), ("varyHue", 0.2), ("varySat", 0.3), ("variation", 0.2)],
         cellular_varied(0.5, (0.2, 0.2, 0.3)), plain_tones(cellular(0, 0.5, 1e-9, 1, 2.0)), where=small, tones=TONES)
    # A mesh-part variation layer over a plane of two unconnected halves (parts 0 and 1 in
    # polygon order): each half shows the colour gradients (red rising, green falling) at the
    # jitter value of its part number; the default type (particles, none here) reads 0.
    inputs = np.round(np.arange(0.0, 1.0001, 0.02), 4)
    ramps = [("color.R", [(x, x) for x in inputs]), ("color.G", [(x, 1 - x) for x in inputs]),
             ("color.B", [(x, 0.0) for x in inputs]), ("color.A", [(x, 1.0) for x in inputs])]
    A, P = jitter_tables()
    part_value = [float(A[(12 + P[(12 + part) & 1023] + 59 * 34) & 1023]) for part in (0, 1)]
    plane_points, plane_faces = g.PLANE_POINTS, g.PLANE_FACES
    g.PLANE_POINTS = [(x, g.FLOOR, -g.DISTANCE + z) for x0, x1 in ((-5, 0), (0, 5))
                      for x, z in ((x0, -5), (x1, -5), (x1, 5), (x0, 5))]
    g.PLANE_FACES = [(0, 3, 2, 1), (4, 7, 6, 5)]

    def by_part(q):
        x = np.where(q[..., 0] < 0, part_value[0], part_value[1])
        return np.stack([x, 1 - x, 0 * x], -1)
    case("variation mesh parts", "variationTexture", [("type", 2)], by_part,
         lambda q: two_tone(np.zeros(q.shape[:-1])), tones=[], projection=None, gradients=ramps)
    g.PLANE_POINTS, g.PLANE_FACES = plane_points, plane_faces
    # Tension layers on the undeformed plane: its stretch ("area") and twist ("angle") are 0, so
    # the plane shows the gradients at 0 (a layer that found no feature would write black).
    offset = [("color.R", [(x, 0.3 + 0.5 * x) for x in inputs]), ("color.G", [(x, 0.6 - 0.4 * x) for x in inputs]),
              ("color.B", [(x, 0.0) for x in inputs]), ("color.A", [(x, 1.0) for x in inputs])]
    for kind in (0, 1):
        case("tension type %d undeformed" % kind, "tensionTexture", [("type", kind)],
             lambda q: np.broadcast_to((0.3, 0.6, 0.0), q.shape), lambda q: np.zeros(q.shape), tones=[],
             projection=None, gradients=offset)


if __name__ == "__main__":
    main()
