// Cubic Bezier curves by control points: evaluation, the clipping root
// finder against numpy.roots, crossings with segments and with other curves
// against a subdivision oracle, and offset curves measured against the
// source curve.
#include <brevik/bezier.h>
#include <brevik/ckpt.h>
#include <brevik/vmath.h>

#include <gtest/gtest.h>

#include <math.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "dbcapture.h"
#include "faultinject.h"
#include "pyoracle.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(VMathStartup, VMathShutdown);

// ---- Evaluation ----------------------------------------------------------------

TEST(CubicBezierEval, MatchesBernsteinFormAndItsDerivative) {
  const Vector cp[4] = {{0, 0, 1}, {1, 2, -1}, {3, -1, 2}, {4, 1, 0}};
  FVector fcp[4];
  for (int i = 0; i < 4; i++) fcp[i] = FVector{(float)cp[i].x, (float)cp[i].y, (float)cp[i].z};
  for (double t : {0.0, 0.2, 0.5, 0.9, 1.0, 1.3}) {
    double s = 1 - t, w[4] = {s * s * s, 3 * t * s * s, 3 * t * t * s, t * t * t};
    double dw[4] = {-3 * s * s, 3 * s * s - 6 * t * s, 6 * t * s - 3 * t * t, 3 * t * t};
    Vector p, d;
    FVector pf, df;
    CubicBezierEval0(cp, t, &p);
    CubicBezierEval1(cp, t, &d);
    CubicBezierEval0F(fcp, t, &pf);
    CubicBezierEval1F(fcp, t, &df);
    const double *pc = &p.x, *dc = &d.x;
    const float *pfc = &pf.x, *dfc = &df.x;
    for (int k = 0; k < 3; k++) {
      double e = 0, de = 0;
      for (int i = 0; i < 4; i++) {
        e += w[i] * (&cp[i].x)[k];
        de += dw[i] * (&cp[i].x)[k];
      }
      EXPECT_NEAR(pc[k], e, 1e-12) << t;
      EXPECT_NEAR(dc[k], de, 1e-12) << t;
      EXPECT_NEAR(pfc[k], e, 1e-5) << t;
      EXPECT_NEAR(dfc[k], de, 1e-5) << t;
    }
  }
}

// ---- Root finder ------------------------------------------------------------------

int32_t SolveAll(const double y[4], double *roots, int32_t capacity) {
  double iv[2] = {0, 1};
  return BezierClipRoots(y, iv, 0, roots, capacity, 1.0 / 3.0, nullptr);
}

TEST(BezierClipRoot, SingleRootsSplitsAndNoRoots) {
  double r = -1;
  struct Case {
    double y[4];
    int32_t result;
  } cases[] = {
      {{1, 1, 1, 1}, 0},
      {{-1, -1, -1, -1}, 0},
      {{1, -2, -2, 1}, -1},
      {{-1, -1.0 / 3, 1.0 / 3, 1}, 1},
      {{0, 0, 0, 0}, 0},         // no isolated root
      {{0, 1, 2, 3}, 1},         // a root on the start of the interval
      {{3, 2, 1, 0}, 1},         // and on its end
  };
  for (const Case &c : cases) {
    double iv[2] = {0, 1};
    EXPECT_EQ(BezierClipRoot(c.y, iv, 1.0 / 3.0, &r), c.result) << c.y[0] << " " << c.y[1];
  }
  double iv[2] = {0, 1};
  const double line[4] = {-1, -1.0 / 3, 1.0 / 3, 1};
  ASSERT_EQ(BezierClipRoot(line, iv, 1.0 / 3.0, &r), 1);
  EXPECT_NEAR(r, 0.5, 1e-10);
  const double start[4] = {0, 1, 2, 3}, end[4] = {3, 2, 1, 0};
  double a[2] = {0.25, 0.75}, b[2] = {0.25, 0.75};
  BezierClipRoot(start, a, 1.0 / 3.0, &r);
  EXPECT_EQ(r, 0.25);
  BezierClipRoot(end, b, 1.0 / 3.0, &r);
  EXPECT_EQ(r, 0.75);
}

TEST(BezierClipRoots, SymmetricPairRootsAtTheSplitPointAndTheCapacity) {
  const double y[4] = {1, -2, -2, 1};
  double roots[4];
  ASSERT_EQ(SolveAll(y, roots, 4), 2);
  EXPECT_NEAR(roots[0] + roots[1], 1.0, 1e-9);
  EXPECT_LT(roots[0], roots[1]);
  // (t - 1/2)(t - 1/4)(t - 3/4): the middle root lies on the split point and
  // is found by both halves, but stored once.
  auto bern = [](double a, double b, double c, double d, double out[4]) {
    // power coefficients a + b t + c t^2 + d t^3 to Bernstein values
    out[0] = a;
    out[1] = a + b / 3;
    out[2] = a + 2 * b / 3 + c / 3;
    out[3] = a + b + c + d;
  };
  double z[4];
  bern(-0.09375, 0.6875, -1.5, 1, z);
  ASSERT_EQ(SolveAll(z, roots, 4), 3);
  EXPECT_NEAR(roots[0], 0.25, 1e-10);
  EXPECT_NEAR(roots[1], 0.5, 1e-10);
  EXPECT_NEAR(roots[2], 0.75, 1e-10);
  // A list with room for two keeps the first two and writes nothing more.
  double small[3] = {7, 7, 7};
  EXPECT_EQ(SolveAll(z, small, 2), 2);
  EXPECT_EQ(small[2], 7);
  EXPECT_EQ(BezierClipRoots(z, (const double[2]){0, 1}, 2, small, 2, 1.0 / 3, nullptr), 2);
}

// The power coefficients of the Bernstein cubic, highest first, for numpy.
void PowerForm(const double y[4], double p[4]) {
  p[3] = y[0];
  p[2] = 3 * (y[1] - y[0]);
  p[1] = 3 * (y[2] - 2 * y[1] + y[0]);
  p[0] = y[3] - 3 * y[2] + 3 * y[1] - y[0];
}

TEST(BezierClipRoots, RandomCubicsMatchNumpyRoots) {
  const int n = 10000;
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(-1, 1);
  std::vector<double> ys(4 * n);
  std::string in;
  for (int i = 0; i < n; i++) {
    double p[4];
    for (int k = 0; k < 4; k++) ys[4 * i + k] = u(rng);
    PowerForm(&ys[4 * i], p);
    AppendNumbers(&in, p, 4);
  }
  // Per cubic: a usable flag (roots well apart, none at an end of [0, 1]),
  // the count of real roots in [0, 1] and those roots, each with the
  // derivative there; three slots each.
  std::vector<double> r = RunPythonOracle(R"(
import sys
import numpy as np
v = np.array(sys.stdin.read().split(), dtype=float).reshape(-1, 4)
for p in v:
    rs = np.roots(p)
    ok = 1
    for i in range(len(rs)):
        for j in range(i + 1, len(rs)):
            if abs(rs[i] - rs[j]) < 1e-4: ok = 0
    real = sorted(x.real for x in rs if abs(x.imag) < 1e-12 and -1e-12 <= x.real <= 1 + 1e-12)
    if any(min(abs(x), abs(x - 1)) < 1e-8 for x in real): ok = 0
    d = np.polyder(p)
    out = [ok, len(real)]
    for k in range(3):
        if k < len(real): out += [real[k], np.polyval(d, real[k])]
        else: out += [0, 0]
    print(*out)
)", in);
  ASSERT_EQ(r.size(), (size_t)n * 8);
  int checked = 0, withRoots = 0;
  for (int i = 0; i < n; i++) {
    const double *o = &r[8 * i];
    double roots[8];
    int32_t got = SolveAll(&ys[4 * i], roots, 8);
    EXPECT_LE(got, 3) << i;
    for (int k = 1; k < got; k++) EXPECT_GT(roots[k], roots[k - 1]) << i;  // ascending, no duplicate
    if (o[0] == 0) continue;
    checked++;
    ASSERT_EQ(got, (int32_t)o[1]) << "cubic " << i;
    withRoots += got > 0;
    for (int k = 0; k < got; k++) {
      // The control values count as zero within 1e-10, which leaves a root
      // that much over the slope uncertain.
      double tol = std::max(1e-9, 2e-10 / fabs(o[3 + 2 * k]));
      EXPECT_NEAR(roots[k], o[2 + 2 * k], tol) << "cubic " << i << " root " << k;
    }
  }
  EXPECT_GT(checked, n * 9 / 10);
  EXPECT_GT(withRoots, n / 3);
}

// ---- Intersections -------------------------------------------------------------

// The subdivision oracle: halves curves (and the segment's curve) until
// their control boxes are tiny, keeping the pieces whose boxes still meet.
const char *kSubdivision = R"(
import sys
import numpy as np
sys.setrecursionlimit(10000)
def split(c):
    a = (c[0] + c[1]) / 2; b = (c[1] + c[2]) / 2; d = (c[2] + c[3]) / 2
    ab = (a + b) / 2; bd = (b + d) / 2; m = (ab + bd) / 2
    return np.array([c[0], a, ab, m]), np.array([m, bd, d, c[3]])
def box(c):
    return c.min(axis=0), c.max(axis=0)
def meet(b1, b2):
    return np.all(b1[0] <= b2[1] + 1e-12) and np.all(b2[0] <= b1[1] + 1e-12)
def cross(A, a0, a1, B, b0, b1, out, depth):
    ba, bb = box(A), box(B)
    if not meet(ba, bb): return
    if depth > 45 or (max(ba[1] - ba[0]) < 1e-11 and max(bb[1] - bb[0]) < 1e-11):
        out.append(((a0 + a1) / 2, (b0 + b1) / 2)); return
    am = (a0 + a1) / 2; bm = (b0 + b1) / 2
    if max(ba[1] - ba[0]) >= max(bb[1] - bb[0]):
        L, R = split(A)
        cross(L, a0, am, B, b0, b1, out, depth + 1); cross(R, am, a1, B, b0, b1, out, depth + 1)
    else:
        L, R = split(B)
        cross(A, a0, a1, L, b0, bm, out, depth + 1); cross(A, a0, a1, R, bm, b1, out, depth + 1)
def cluster(pts):
    res = []
    for p in sorted(pts):
        if not res or abs(p[0] - res[-1][0]) > 1e-6 or abs(p[1] - res[-1][1]) > 1e-6: res.append(p)
    return res
def tangent(c, t):
    s = 1 - t
    return 3 * (s * s * (c[1] - c[0]) + 2 * t * s * (c[2] - c[1]) + t * t * (c[3] - c[2]))
v = np.array(sys.stdin.read().split(), dtype=float).reshape(-1, 8, 2)
for pair in v:
    A, B = pair[:4], pair[4:]
    out = []
    cross(A, 0.0, 1.0, B, 0.0, 1.0, out, 0)
    xs = cluster(out)
    ok = 1 if len(xs) <= 4 else 0
    for (ta, tb) in xs:
        da, db = tangent(A, ta), tangent(B, tb)
        sine = abs(da[0] * db[1] - da[1] * db[0]) / (np.linalg.norm(da) * np.linalg.norm(db) + 1e-300)
        if sine < 0.05 or min(ta, 1 - ta, tb, 1 - tb) < 1e-4: ok = 0
    for i in range(len(xs)):
        for j in range(i + 1, len(xs)):
            if abs(xs[i][0] - xs[j][0]) < 1e-3 or abs(xs[i][1] - xs[j][1]) < 1e-3: ok = 0
    row = [ok, min(len(xs), 4)]
    for k in range(4):
        row += list(xs[k]) if k < len(xs) else [0, 0]
    print(*row)
)";

struct Pair {
  Vector a[4], b[4];
};

std::vector<double> RunSubdivision(const std::vector<Pair> &pairs) {
  std::string in;
  for (const Pair &p : pairs)
    for (const Vector *c : {p.a, p.b})
      for (int i = 0; i < 4; i++) {
        double xy[2] = {c[i].x, c[i].y};
        AppendNumbers(&in, xy, 2);
      }
  return RunPythonOracle(kSubdivision, in);
}

TEST(CubicBezierIntersectBezier, RandomPairsMatchTheSubdivisionOracle) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<Pair> pairs(300);
  for (Pair &p : pairs)
    for (int i = 0; i < 4; i++) {
      p.a[i] = Vector{u(rng), u(rng), u(rng)};
      p.b[i] = Vector{u(rng), u(rng), u(rng)};
    }
  std::vector<double> r = RunSubdivision(pairs);
  ASSERT_EQ(r.size(), pairs.size() * 10);
  int checked = 0, crossings = 0;
  for (size_t n = 0; n < pairs.size(); n++) {
    const double *o = &r[10 * n];
    double ta[4], tb[4];
    int32_t got = CubicBezierIntersectBezier(pairs[n].a, pairs[n].b, nullptr, ta, tb);
    ASSERT_LE(got, 4);
    for (int k = 1; k < got; k++) EXPECT_LE(ta[k - 1], ta[k]) << n;  // sorted as pairs
    if (o[0] == 0) continue;
    checked++;
    EXPECT_EQ(got, (int32_t)o[1]) << "pair " << n;
    if (got != (int32_t)o[1]) continue;
    crossings += got;
    for (int k = 0; k < got; k++) {
      EXPECT_NEAR(ta[k], o[2 + 2 * k], 1e-6) << "pair " << n << " crossing " << k;
      EXPECT_NEAR(tb[k], o[3 + 2 * k], 1e-6) << "pair " << n << " crossing " << k;
    }
  }
  EXPECT_GT(checked, 150);
  EXPECT_GT(crossings, 100);
}

TEST(CubicBezierIntersectBezier, SingleCrossingsClosedCurvesAndCollinearCurves) {
  const Vector a[4] = {{0, 0, 0}, {1, 1, 0}, {2, 1, 0}, {3, 0, 0}};
  const Vector b[4] = {{1.5, -1, 0}, {1.5, 0, 0}, {1.5, 1, 0}, {1.5, 2, 0}};
  double ta[4], tb[4];
  ASSERT_EQ(CubicBezierIntersectBezier(a, b, nullptr, ta, tb), 1);
  Vector p, q;
  CubicBezierEval0(a, ta[0], &p);
  CubicBezierEval0(b, tb[0], &q);
  EXPECT_NEAR(p.x, q.x, 1e-5);
  EXPECT_NEAR(p.y, q.y, 1e-5);
  EXPECT_NEAR(ta[0], 0.5, 1e-6);

  // A closed curve (a teardrop through (0, 0)) crossed by a straight curve:
  // twice.
  const Vector loop[4] = {{0, 0, 0}, {2, 2, 0}, {-2, 2, 0}, {0, 0, 0}};
  const Vector across[4] = {{-1, 0.5, 0}, {0, 0.5, 0}, {0.5, 0.5, 0}, {1, 0.5, 0}};
  EXPECT_EQ(CubicBezierIntersectBezier(loop, across, nullptr, ta, tb), 2);
  EXPECT_EQ(CubicBezierIntersectBezier(across, loop, nullptr, ta, tb), 2);

  // Two straight curves on one line: no crossing reported.
  const Vector l1[4] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}};
  const Vector l2[4] = {{1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 0, 0}};
  EXPECT_EQ(CubicBezierIntersectBezier(l1, l2, nullptr, ta, tb), 0);
  // Far apart: none.
  const Vector far[4] = {{10, 10, 0}, {11, 11, 0}, {12, 11, 0}, {13, 10, 0}};
  EXPECT_EQ(CubicBezierIntersectBezier(a, far, nullptr, ta, tb), 0);
}

TEST(CubicBezierIntersectBezier, UsesThePlaneAxesOfTheAxisTest) {
  // The curves of the first case above, laid in the y-z plane.
  const Vector a[4] = {{5, 0, 0}, {5, 1, 1}, {5, 2, 1}, {5, 3, 0}};
  const Vector b[4] = {{-5, 1.5, -1}, {-5, 1.5, 0}, {-5, 1.5, 1}, {-5, 1.5, 2}};
  AxisTest at;
  AxisTestSet(&at, 0);
  double ta[4], tb[4];
  EXPECT_EQ(CubicBezierIntersectBezier(a, b, &at, ta, tb), 1);
  EXPECT_EQ(CubicBezierIntersectBezier(a, b, nullptr, ta, tb), 0);
}

TEST(CubicBezierIntersectLine, RandomSegmentsMatchTheSubdivisionOracle) {
  // A segment is the straight curve through its thirds.
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<Pair> pairs(300);
  for (Pair &p : pairs) {
    for (int i = 0; i < 4; i++) p.a[i] = Vector{u(rng), u(rng), 0};
    Vector s{u(rng) * 1.4 - 0.2, u(rng) * 1.4 - 0.2, 0}, e{u(rng) * 1.4 - 0.2, u(rng) * 1.4 - 0.2, 0};
    for (int i = 0; i < 4; i++)
      p.b[i] = Vector{s.x + (e.x - s.x) * i / 3, s.y + (e.y - s.y) * i / 3, 0};
  }
  std::vector<double> r = RunSubdivision(pairs);
  ASSERT_EQ(r.size(), pairs.size() * 10);
  int checked = 0, crossings = 0;
  for (size_t n = 0; n < pairs.size(); n++) {
    const double *o = &r[10 * n];
    double t[4];
    int32_t got = CubicBezierIntersectLine(pairs[n].a, &pairs[n].b[0], &pairs[n].b[3], nullptr, t);
    ASSERT_LE(got, 4);
    if (o[0] == 0) continue;
    checked++;
    ASSERT_EQ(got, (int32_t)o[1]) << "pair " << n;
    crossings += got;
    for (int k = 0; k < got; k++) EXPECT_NEAR(t[k], o[2 + 2 * k], 1e-6) << "pair " << n;
  }
  EXPECT_GT(checked, 200);
  EXPECT_GT(crossings, 100);
}

TEST(CubicBezierIntersectLine, ExtentsEndsAndDegenerateSegments) {
  const Vector arch[4] = {{0, 0, 0}, {1, 2, 0}, {2, 2, 0}, {3, 0, 0}};  // top at y = 1.5
  Vector a{0, 1.5, 0}, b{0.5, 1.5, 0}, c{1, 1.5, 0}, d{2, 1.5, 0};
  double t[4];
  EXPECT_EQ(CubicBezierIntersectLine(arch, &a, &a, nullptr, t), 0);  // zero length
  EXPECT_EQ(CubicBezierIntersectLine(arch, &a, &b, nullptr, t), 0);  // touches beyond b
  ASSERT_EQ(CubicBezierIntersectLine(arch, &c, &d, nullptr, t), 1);  // the tangent point
  EXPECT_NEAR(t[0], 0.5, 1e-4);
  // A crossing exactly at a segment end is kept.
  Vector e{1.5, 0.5, 0}, f{1.5, 1.5, 0}, g{1.5, 1.5 + 1e-9, 0};
  ASSERT_EQ(CubicBezierIntersectLine(arch, &e, &f, nullptr, t), 1);
  EXPECT_NEAR(t[0], 0.5, 1e-9);
  EXPECT_EQ(CubicBezierIntersectLine(arch, &g, &e, nullptr, t), 1);
  // A straight curve crosses once; an S crosses three times, ascending.
  const Vector straight[4] = {{0, -1, 0}, {0, 0, 0}, {0, 1, 0}, {0, 2, 0}};
  Vector h{-1, 0.5, 0}, k{1, 0.5, 0};
  ASSERT_EQ(CubicBezierIntersectLine(straight, &h, &k, nullptr, t), 1);
  EXPECT_NEAR(t[0], 0.5, 1e-9);
  const Vector s[4] = {{0, -1, 0}, {3, 4, 0}, {-3, -4, 0}, {0, 1, 0}};
  Vector m{-5, 0, 0}, q{5, 0, 0};
  ASSERT_EQ(CubicBezierIntersectLine(s, &m, &q, nullptr, t), 3);
  EXPECT_LT(t[0], t[1]);
  EXPECT_LT(t[1], t[2]);
  EXPECT_NEAR(t[1], 0.5, 1e-9);
}

TEST(CubicBezierIntersectLine, TheSegmentIsRotatedIntoThePlaneFrame) {
  // The frame rotates world x onto plane y: a world segment along y at
  // x = 0.5 becomes a plane segment along x.
  AxisTest at;
  AxisTestSet(&at, 2);
  at.flags = AXISTEST_ROTATED;
  at.toPlane = Matrix{{{0, -1, 0}, {1, 0, 0}, {0, 0, 1}}};
  const Vector straight[4] = {{0, -1, 0}, {0, 0, 0}, {0, 1, 0}, {0, 2, 0}};
  Vector a{-1, 0.5, 0}, b{1, 0.5, 0};  // would cross unrotated; rotated it runs along x = -0.5
  double t[4];
  EXPECT_EQ(CubicBezierIntersectLine(straight, &a, &b, nullptr, t), 1);
  EXPECT_EQ(CubicBezierIntersectLine(straight, &a, &b, &at, t), 0);
  Vector c{0.5, -1, 0}, d{0.5, 1, 0};  // rotated: from (1, 0.5) to (-1, 0.5)
  ASSERT_EQ(CubicBezierIntersectLine(straight, &c, &d, &at, t), 1);
  EXPECT_NEAR(t[0], 0.5, 1e-9);
}

// ---- Offsets ------------------------------------------------------------------------

// Distance from p to the curve: dense samples, then Newton on (B - p).B'.
double DistanceToCurve(const Vector cp[4], const Vector &p) {
  double best = 1e300, bt = 0;
  for (int i = 0; i <= 2000; i++) {
    Vector b;
    CubicBezierEval0(cp, i / 2000.0, &b);
    double q = (b.x - p.x) * (b.x - p.x) + (b.y - p.y) * (b.y - p.y) + (b.z - p.z) * (b.z - p.z);
    if (q < best) best = q, bt = i / 2000.0;
  }
  for (int it = 0; it < 30; it++) {
    Vector b, d, dd;
    CubicBezierEval0(cp, bt, &b);
    CubicBezierEval1(cp, bt, &d);
    double h = 1e-6;
    Vector d2;
    CubicBezierEval1(cp, std::min(1.0, bt + h), &d2);
    dd = Vector{(d2.x - d.x) / h, (d2.y - d.y) / h, (d2.z - d.z) / h};
    Vector g{b.x - p.x, b.y - p.y, b.z - p.z};
    double f = g.x * d.x + g.y * d.y + g.z * d.z;
    double fp = d.x * d.x + d.y * d.y + d.z * d.z + g.x * dd.x + g.y * dd.y + g.z * dd.z;
    if (fp == 0) break;
    bt = std::clamp(bt - f / fp, 0.0, 1.0);
  }
  Vector b;
  CubicBezierEval0(cp, bt, &b);
  return sqrt((b.x - p.x) * (b.x - p.x) + (b.y - p.y) * (b.y - p.y) + (b.z - p.z) * (b.z - p.z));
}

TEST(CubicBezierOffset, DenseSamplesLieAtTheDistance) {
  const Vector curves[][4] = {
      {{0, 0, 0}, {1, 1, 0}, {2, 1, 0}, {3, 0, 0}},
      {{0, 0, 0}, {1, 0.3, 0}, {2, -0.3, 0}, {3, 0, 0}},
      {{0, 0, 0}, {0.5, 1, 0}, {1.5, 1.2, 0}, {2, 2, 0}},
      {{1, 1, 4}, {2, 1.5, 4}, {3, 1.2, 4}, {4, 0, 4}},
  };
  for (const auto &c : curves)
    for (double d : {0.05, -0.05, 0.2}) {
      Vector f[4];
      double err = CubicBezierOffset(c, nullptr, d, 1e-4, f);
      ASSERT_TRUE(std::isfinite(err));
      for (int i = 0; i <= 200; i++) {
        Vector p;
        CubicBezierEval0(f, i / 200.0, &p);
        EXPECT_NEAR(DistanceToCurve(c, p), fabs(d), std::max(4 * err, 2e-3 * fabs(d)))
            << "d " << d << " sample " << i;
        EXPECT_NEAR(p.z, c[0].z, 1e-12);
      }
      // The side: N x B' is to the left of the direction of travel.
      Vector p, t;
      CubicBezierEval0(c, 0.5, &p);
      CubicBezierEval1(c, 0.5, &t);
      Vector q;
      CubicBezierEval0(f, 0.5, &q);
      double side = t.x * (q.y - p.y) - t.y * (q.x - p.x);
      EXPECT_GT(side * d, 0);
    }
}

TEST(CubicBezierOffset, StraightCurvesZeroDistanceAndAxes) {
  const Vector line[4] = {{0, 0, 0}, {0, 0, 0}, {2, 0, 0}, {2, 0, 0}};
  Vector f[4];
  EXPECT_EQ(CubicBezierOffset(line, nullptr, 0.5, 1e-6, f), 0);
  for (int i = 0; i < 2; i++) {
    EXPECT_DOUBLE_EQ(f[i].x, 0);
    EXPECT_DOUBLE_EQ(f[i].y, 0.5);  // +x moves towards +y
    EXPECT_DOUBLE_EQ(f[i + 2].x, 2);
    EXPECT_DOUBLE_EQ(f[i + 2].y, 0.5);
  }
  const Vector arc[4] = {{0, 0, 0}, {1, 1, 0}, {2, 1, 0}, {3, 0, 0}};
  CubicBezierOffset(arc, nullptr, 0, 1e-9, f);
  EXPECT_NEAR(f[0].x, 0, 1e-12);
  EXPECT_NEAR(f[3].x, 3, 1e-12);
  for (int i = 0; i <= 20; i++) {
    Vector p;
    CubicBezierEval0(f, i / 20.0, &p);
    EXPECT_LT(DistanceToCurve(arc, p), 1e-6);
  }
  // In the x-z plane (normal y): z x (+x) ... N = y, y x x = -z.
  AxisTest at;
  AxisTestSet(&at, 1);
  const Vector lineXZ[4] = {{0, 0, 0}, {0, 0, 0}, {2, 0, 0}, {2, 0, 0}};
  CubicBezierOffset(lineXZ, &at, 1, 1e-6, f);
  EXPECT_DOUBLE_EQ(f[0].z, -1);
  // An inverse rotation turns the normal: fromPlane takes z to x.
  at.axis = 2;
  at.flags = AXISTEST_ROTATED | AXISTEST_INVERSE;
  at.fromPlane = Matrix{{{0, 0, 1}, {0, 1, 0}, {-1, 0, 0}}};
  const Vector lineY[4] = {{0, 0, 0}, {0, 0, 0}, {0, 2, 0}, {0, 2, 0}};
  CubicBezierOffset(lineY, &at, 1, 1e-6, f);  // x cross y = z
  EXPECT_DOUBLE_EQ(f[0].z, 1);
}

TEST(CubicBezierOffset, AZeroEndTangentReportsTheMissingPivot) {
  // P0 = P1 but P2 != P3: the start tangent is zero and the system has no
  // pivot for its multiplier.
  const Vector c[4] = {{0, 0, 0}, {0, 0, 0}, {1, 1, 0}, {2, 0, 0}};
  Vector f[4];
  DbCapture capture(2);
  double err = CubicBezierOffset(c, nullptr, 0.1, 1e-6, f);
  EXPECT_TRUE(std::isinf(err));
  EXPECT_TRUE(capture.contains("-- BezOff_Gaujor pivot not found."));
  EXPECT_TRUE(capture.contains("-- BezOff_Gaujor Matrix Calculation Error 1"));
  for (int i = 0; i < 4; i++) EXPECT_TRUE(std::isfinite(f[i].x) && std::isfinite(f[i].y));
  // The inner points are the source's arms moved with the ends.
  EXPECT_NEAR(f[2].x - f[3].x, c[2].x - c[3].x, 1e-12);
  EXPECT_NEAR(f[2].y - f[3].y, c[2].y - c[3].y, 1e-12);
}

void OffsetOp(void *) {
  const Vector c[4] = {{0, 0, 0}, {1, 1, 0}, {2, 1, 0}, {3, 0, 0}};
  Vector f[4];
  CubicBezierOffset(c, nullptr, 0.1, 1e-9, f);
}

TEST(CubicBezierOffset, OutOfMemoryReachesTheCallersFrame) {
  EXPECT_GE(SweepAllocationFailures(OffsetOp, nullptr), 1);
}

}  // namespace
