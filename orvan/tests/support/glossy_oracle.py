#!/usr/bin/python3
"""Independent figures for the path tracer's direction samplers.

Reads the folder the test wrote and prints, one line each:
  eval <i> <value>       the GGX lobe (textbook D with separable Smith G) times n.o
  albedo <i> <est> <ref> the mean of f cos / p over the sampler's directions, p the
                         half-vector density D(h)(n.h)/(4|d.h|) of each direction, and
                         the directional albedo by scipy's dblquad
  weight <i> <maxerr>    largest relative difference of the returned weights from f cos
  ks <p>                 Kolmogorov-Smirnov p-value of the cosines squared against U(0, 1)
"""
import sys
import numpy as np
from scipy import integrate, stats

folder = sys.argv[1]


def frame(n, tangent):
    n = np.asarray(n, float)
    if tangent is not None:
        b = np.cross(n, tangent)
        b /= np.linalg.norm(b)
        return np.cross(b, n), b
    # any orthonormal frame serves an isotropic lobe
    a = np.array([1.0, 0, 0]) if abs(n[0]) < 0.9 else np.array([0, 1.0, 0])
    t = np.cross(a, n)
    t /= np.linalg.norm(t)
    return t, np.cross(n, t)


def ggx_d(h, n, t, b, ax, ay):
    hn, ht, hb = h @ n, h @ t, h @ b
    return 1.0 / (np.pi * ax * ay * ((ht / ax) ** 2 + (hb / ay) ** 2 + hn ** 2) ** 2)


def smith_g1(c, a2):
    return 2.0 * c / (c + np.sqrt(a2 + (1.0 - a2) * c * c))


def lobe(o, d, n, tangent, ax, ay):
    """f(o, d) (n.o): D G1(o) G1(d) / (4 |n.d| n.o) times n.o; the shadowing of an
    anisotropic lobe uses the mean width sqrt(ax ay)."""
    o = np.atleast_2d(o)
    t, b = frame(n, tangent if ax != ay else None)
    h = o - d
    h /= np.linalg.norm(h, axis=1)[:, None]
    co, ci = o @ n, abs(d @ n)
    a2 = ax * ay
    return ggx_d(h, n, t, b, ax, ay) * smith_g1(co, a2) * smith_g1(ci, a2) / (4 * ci * co) * co


for line in open(folder + "/eval.txt"):
    v = [float(x) for x in line.split()]
    i, n, t, o, d, ax, ay = int(v[0]), np.array(v[1:4]), np.array(v[4:7]), np.array(v[7:10]), np.array(v[10:13]), v[13], v[14]
    print("eval %d %.9g" % (i, lobe(o, d, n, t if np.any(t) else None, ax, ay)[0]))

for line in open(folder + "/albedo.txt"):
    v = line.split()
    i, count = int(v[0]), int(v[1])
    n, d, a = np.array([float(x) for x in v[2:5]]), np.array([float(x) for x in v[5:8]]), float(v[8])
    rec = np.fromfile(folder + "/albedo%d.bin" % i, dtype=np.float32).reshape(count, 5).astype(float)
    ok, o, w = rec[:, 0] > 0, rec[:, 1:4], rec[:, 4]
    o = o[ok]
    ok2 = o @ n > 0
    o, w = o[ok2], w[ok][ok2]
    t, b = frame(n, None)
    h = o - d
    h /= np.linalg.norm(h, axis=1)[:, None]
    p = ggx_d(h, n, t, b, a, a) * (h @ n) / (4 * np.abs(h @ d))
    f = lobe(o, d, n, None, a, a)
    est = np.sum(f / p) / count
    print("weight %d %.6g" % (i, np.max(np.abs(w - f) / np.maximum(f, 1e-3))))

    def integrand(theta, phi):
        s = np.sin(theta)
        oo = np.cos(phi) * s * t + np.sin(phi) * s * b + np.cos(theta) * n
        return lobe(oo, d, n, None, a, a)[0] * s
    # the lobe's peak lies about the mirror direction: split the polar range there
    peak = float(np.arccos(np.clip(-(d @ n), -1, 1)))
    ref = 0.0
    for lo, hi in ((0.0, peak), (peak, np.pi / 2)):
        if hi > lo:
            ref += integrate.dblquad(integrand, -np.pi, np.pi, lo, hi, epsabs=1e-7, epsrel=1e-5)[0]
    print("albedo %d %.9g %.9g" % (i, est, ref))

c = np.fromfile(folder + "/cosines.bin", dtype=np.float32).astype(float)
print("ks %.6g" % stats.kstest(c * c, "uniform").pvalue)
