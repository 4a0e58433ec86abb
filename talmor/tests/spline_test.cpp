// Splines of the curve polygon types and of point lists: the encoders
// against numpy's de Casteljau and scipy's B-splines, interpolation and
// smoothness of "curve" polygons, segment counts, in-place re-encoding,
// point-list edge cases, arc length against scipy's quadrature, the length
// table's conversions and the nearest point against a dense numpy search.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <memory>

#include <string>
#include <vector>

#include "faultinject.h"
#include "meshtest.h"
#include "pyoracle.h"
#include "talmor/poly.h"
#include "talmor/spline.h"
#include "../pvmath/pvint.h"
#include <brevik/cubicops.h>

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartMeshUnits, StopMeshUnits, true);

struct SplineFree {
  void operator()(Spline *s) const {
    if (s)
      SplineDestroy(s);
  }
};
using SplinePtr = std::unique_ptr<Spline, SplineFree>;

Polygon *AddCurve(Mesh *m, PolyType *type, const std::vector<double> &xyz, bool closed = false,
                  uint16_t flags = 0) {
  std::vector<Vertex *> v = AddPoints(m, xyz);
  if (closed)
    v.push_back(v[0]);
  Polygon *p = MeshNewPolygon(m, type, (uint32_t)v.size(), v.data(), 0);
  p->hdr.flags |= flags;
  MeshChangeEvent(m, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
  return p;
}

std::vector<double> Samples(const Spline *s, int count) {
  std::vector<double> out;
  for (int i = 0; i < count; i++) {
    double p[3];
    SplineEval0(s, (double)i / (count - 1), p);
    out.insert(out.end(), p, p + 3);
  }
  return out;
}

void ExpectNear(const std::vector<double> &got, const std::vector<double> &want, double tol,
                const char *what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); i++)
    ASSERT_NEAR(got[i], want[i], tol) << what << " at " << i;
}

const std::vector<double> kSeven = {0, 0, 0, 1, 2, 0, 3, 2, 1, 4, 0, 0, 5, -2, 1, 7, -1, 0, 8, 1, 2};

TEST(SplineEncode, BezierIsDeCasteljauOfEachSegment) {
  Mesh *m = MeshCreate();
  Polygon *p = AddCurve(m, BEZRPolyType(), kSeven);
  SplinePtr s(SplineEncode(m, p));
  ASSERT_TRUE(s);
  ASSERT_EQ(SplineNumSegment(s.get()), 2);
  std::string in;
  AppendPointSet(&in, kSeven.data(), 7);
  std::vector<double> want = RunPythonOracle(R"(
import sys, numpy as np
v = np.array(sys.stdin.read().split()[1:], float).reshape(-1, 3)
def casteljau(b, s):
    b = b.copy()
    while len(b) > 1:
        b = (1 - s) * b[:-1] + s * b[1:]
    return b[0]
for i in range(101):
    u = 2 * i / 100.0
    k = min(int(u), 1)
    print(*casteljau(v[3 * k:3 * k + 4], u - k))
)",
                                             in);
  ExpectNear(Samples(s.get(), 101), want, 1e-12, "bezier");
  // Anchors every third vertex: 4, 5 and 6 vertices give one segment, 7 two.
  for (int n : {4, 5, 6, 7}) {
    Polygon *q = AddCurve(m, BEZRPolyType(), std::vector<double>(kSeven.begin(), kSeven.begin() + 3 * n));
    SplinePtr t(SplineEncode(m, q));
    EXPECT_EQ(SplineNumSegment(t.get()), n == 7 ? 2 : 1) << n;
  }
  MeshDestroy(m);
}

// Open and closed BSpline polygons with 'BSPL' weights, against scipy on
// homogeneous coordinates (clamped uniform knots open, uniform periodic closed).
TEST(SplineEncode, BSplineIsTheRationalBSplineOfItsWeightedPoints) {
  Mesh *m = MeshCreate();
  VMap *map = VMapCreate(m, VMAP_BSPL);
  ASSERT_TRUE(map);
  const float weights[7] = {0.0f, 1.5f, -0.5f, 2.0f, -3.0f, 0.25f, 0.0f};
  for (int closed = 0; closed < 2; closed++) {
    std::vector<Vertex *> v = AddPoints(m, kSeven);
    for (int i = 0; i < 7; i++)
      VMapSet(map, v[i], &weights[i]);
    if (closed)
      v.push_back(v[0]);
    Polygon *p = MeshNewPolygon(m, BSPLPolyType(), (uint32_t)v.size(), v.data(), 0);
    MeshChangeEvent(m, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
    SplinePtr s(SplineEncode(m, p));
    ASSERT_TRUE(s);
    EXPECT_EQ(SplineNumSegment(s.get()), closed ? 7 : 4);
    std::string in = std::to_string(closed) + " ";
    AppendNumbers(&in, kSeven.data(), kSeven.size());
    for (float w : weights)
      in += " " + std::to_string(w);
    std::vector<double> want = RunPythonOracle(R"(
import sys, numpy as np
from scipy.interpolate import BSpline
a = sys.stdin.read().split()
closed = int(a[0]); P = np.array(a[1:22], float).reshape(7, 3)
w = 1 + np.maximum(np.array(a[22:29], float), -1)
H = np.hstack([P * w[:, None], w[:, None]])
if closed:
    H = np.vstack([H, H[:3]]); n = len(H)
    knots = np.arange(n + 4, dtype=float); lo, hi = 3.0, float(n)
else:
    n = len(H); inner = np.linspace(0, 1, n - 2)
    knots = np.concatenate([[0] * 3, inner, [1] * 3]); lo, hi = 0.0, 1.0
c = BSpline(knots, H, 3)
for x in np.linspace(lo, hi, 1000):
    h = c(x); print(*(h[:3] / h[3]))
)",
                                               in);
    // The curve keeps its knots as floats: the periodic ones (j / 7) are not
    // exact, which moves its points by parts in 10^8.
    ExpectNear(Samples(s.get(), 1000), want, closed ? 5e-7 : 1e-9, closed ? "closed" : "open");
  }
  MeshDestroy(m);
}

TEST(SplineEncode, CurvePassesThroughItsPointsWithContinuousTangents) {
  Mesh *m = MeshCreate();
  struct Case {
    uint16_t flags;
    int first, segments;
  } cases[] = {{0, 0, 6}, {0x1, 1, 5}, {0x3, 1, 4}};
  for (const Case &c : cases) {
    Polygon *p = AddCurve(m, CURVPolyType(), kSeven, false, c.flags);
    SplinePtr s(SplineEncode(m, p));
    ASSERT_EQ(SplineNumSegment(s.get()), c.segments) << c.flags;
    for (int k = 0; k <= c.segments; k++) {
      double pt[3];
      SplineEval0(s.get(), (double)k / c.segments, pt);
      for (int i = 0; i < 3; i++)
        EXPECT_NEAR(pt[i], kSeven[3 * (c.first + k) + i], 1e-12) << c.flags << " vertex " << k;
    }
    // C1: finite-difference slopes on both sides of each joint agree.
    for (int k = 1; k < c.segments; k++) {
      double t = (double)k / c.segments, h = 1e-6, a[3], b[3], o[3];
      SplineEval0(s.get(), t - h, a);
      SplineEval0(s.get(), t, o);
      SplineEval0(s.get(), t + h, b);
      for (int i = 0; i < 3; i++)
        EXPECT_NEAR((o[i] - a[i]) / h, (b[i] - o[i]) / h, 1e-3 * (1 + fabs(o[i] - a[i]) / h));
    }
  }
  // Two vertices: the phantoms make the segment straight and uniform.
  Polygon *two = AddCurve(m, CURVPolyType(), {0, 0, 0, 3, 6, 0});
  SplinePtr s(SplineEncode(m, two));
  double mid[3];
  SplineEval0(s.get(), 0.25, mid);
  EXPECT_NEAR(mid[0], 0.75, 1e-12);
  EXPECT_NEAR(mid[1], 1.5, 1e-12);
  // One vertex of a curve: a constant spline; one vertex of a line: none.
  SplinePtr one(SplineEncode(m, AddCurve(m, CURVPolyType(), {1, 2, 3})));
  EXPECT_EQ(SplineNumSegment(one.get()), 1);
  SplinePtr line(SplineEncode(m, AddCurve(m, LINEPolyType(), {1, 2, 3})));
  EXPECT_EQ(SplineNumSegment(line.get()), 0);
  EXPECT_EQ(SplineEncode(m, AddCurve(m, Face(), {0, 0, 0, 1, 0, 0, 0, 1, 0})), nullptr);
  MeshDestroy(m);
}

TEST(SplineEncode, UpdateReencodesInPlaceOnlyForTheSameCount) {
  Mesh *m = MeshCreate();
  Polygon *p = AddCurve(m, BEZRPolyType(), kSeven);
  SplinePtr s(SplineEncode(m, p));
  Cubic *before = SplineGetCubic(s.get(), 0);
  double moved[3] = {10, 10, 10};
  MeshVertexSet(m, p->vertices[6], moved);
  MeshChangeEvent(m, MESH_CHG_POSITIONS);
  ASSERT_EQ(SplineUpdateEncode(m, p, s.get()), 1);
  EXPECT_EQ(SplineGetCubic(s.get(), 0), before);
  double end[3];
  SplineEval0(s.get(), 1.0, end);
  EXPECT_NEAR(end[0], 10, 1e-12);
  Polygon *line = AddCurve(m, LINEPolyType(), kSeven);
  SplinePtr ls(SplineEncode(m, line));
  EXPECT_EQ(SplineUpdateEncode(m, line, ls.get()), 0);
  Polygon *shorter = AddCurve(m, BEZRPolyType(), std::vector<double>(kSeven.begin(), kSeven.begin() + 12));
  EXPECT_EQ(SplineUpdateEncode(m, shorter, s.get()), 0);
  MeshDestroy(m);
}

TEST(SplinePointList, ShortWrappedAndRecodedLists) {
  SplinePtr empty(SplineEncodeV(kSeven.data(), 1));
  EXPECT_EQ(SplineNumSegment(empty.get()), 0);
  SplinePtr two(SplineEncodeV(kSeven.data(), 2));
  ASSERT_EQ(SplineNumSegment(two.get()), 1);
  double mid[3];
  SplineEval0(two.get(), 0.5, mid);
  EXPECT_NEAR(mid[0], 0.5, 1e-12);
  EXPECT_NEAR(mid[1], 1.0, 1e-12);
  // Eight points whose last three repeat the first three.
  std::vector<double> w(kSeven.begin(), kSeven.begin() + 15);
  w.insert(w.end(), kSeven.begin(), kSeven.begin() + 9);
  SplinePtr wrap(SplineEncodeV(w.data(), 8));
  ASSERT_EQ(SplineNumSegment(wrap.get()), 7);
  EXPECT_EQ(SplineEquals(wrap.get(), wrap.get()), 1);
  EXPECT_TRUE(!memcmp(SplineGetCubic(wrap.get(), 5), SplineGetCubic(wrap.get(), 0), sizeof(Cubic)));
  ASSERT_EQ(SplineReparmLen(wrap.get()), 1);
  // The length mapping of segment 5 repeats that of segment 0 (fractions
  // 2f / 7 within the first segment, and 5 / 7 further on).
  for (double f : {0.05, 0.1, 0.2}) {
    double a[3], b[3];
    SplineEval0(wrap.get(), f * 2 / 7, a);
    SplineEval0(wrap.get(), (5 + f * 2) / 7, b);
    EXPECT_NEAR(a[0], b[0], 1e-9) << f;
  }
  EXPECT_EQ(SplinePartialEncodeV(kSeven.data(), 7, "line", 0, 0, 6), nullptr);
  SplinePtr bz(SplinePartialEncodeV(kSeven.data(), 7, "bezier", 0, 0, 6));
  EXPECT_EQ(SplineNumSegment(bz.get()), 2);
  Spline *r = SplineRecodeV(SplineEncodeV(kSeven.data(), 7), kSeven.data(), 7, 6, 2);
  EXPECT_EQ(SplineNumSegment(r), 4);
  double start[3];
  SplineEval0(r, 0.0, start);
  EXPECT_NEAR(start[0], 8, 1e-12);
  EXPECT_EQ(SplineRecodeV(r, kSeven.data(), 7, 3, 3), r);
  EXPECT_EQ(SplineNumSegment(r), 0);
  SplineDestroy(r);
}

// Coefficients of every segment for the numpy and scipy oracles.
std::string Coefficients(Spline *s) {
  std::string text = std::to_string(SplineNumSegment(s));
  for (int i = 0; i < SplineNumSegment(s); i++) {
    const Cubic *c = SplineGetCubic(s, i);
    const CubicCoef *k[4] = {&c->c0, &c->c1, &c->c2, &c->c3};
    for (const CubicCoef *e : k) {
      double v[3] = {e->x, e->y, e->z};
      text += " ";
      AppendNumbers(&text, v, 3);
    }
  }
  return text;
}

const char *kPyCoef = R"(
import sys, numpy as np
a = sys.stdin.read().split()
n = int(a[0]); C = np.array(a[1:1 + 12 * n], float).reshape(n, 4, 3); rest = np.array(a[1 + 12 * n:], float)
def P(k, s): return C[k, 0] + C[k, 1] * s + C[k, 2] * s * s + C[k, 3] * s ** 3
def dP(k, s): return C[k, 1] + 2 * C[k, 2] * s + 3 * C[k, 3] * s * s
)";

TEST(SplineLength, ArcLengthConversionsAndNearestPoint) {
  SplinePtr s(SplineEncodeV(kSeven.data(), 7));
  std::string in = Coefficients(s.get());
  std::vector<std::array<double, 2>> ranges = {{0, 1}, {0.1, 0.35}, {0.4, 0.93}, {-1, 2}};
  for (double t = 0.01; t < 1.0; t += 0.0731)
    ranges.push_back({0, t});
  for (auto &r : ranges)
    in += " " + std::to_string(r[0]) + " " + std::to_string(r[1]);
  std::vector<double> want = RunPythonOracle(
      (std::string(kPyCoef) + R"(
from scipy.integrate import quad
def length(t0, t1):
    t0, t1 = max(t0, 0), min(t1, 1); total = 0.0
    for k in range(n):
        lo, hi = max(t0 * n - k, 0), min(t1 * n - k, 1)
        if hi > lo: total += quad(lambda s: np.linalg.norm(dP(k, s)), lo, hi, epsabs=1e-13)[0]
    return total
for i in range(0, len(rest), 2): print(length(rest[i], rest[i + 1]))
)")
          .c_str(),
      in);
  ASSERT_EQ(want.size(), ranges.size());
  // The segment lengths come from the cubic library's 20-step rectangle
  // rule, good to a few parts in a thousand.
  for (int i = 0; i < 4; i++)
    EXPECT_NEAR(SplineArcLength(s.get(), ranges[i][0], ranges[i][1]), want[i], 5e-3 * want[i]) << i;
  EXPECT_EQ(SplineArcLength(s.get(), 0.5, 0.5), 0.0);
  EXPECT_EQ(SplineArcLength(s.get(), 0.6, 0.5), 0.0);

  // Fractions of the length: the ends are exact and the round trip stays within one step.
  EXPECT_EQ(SplineParmToFraction(s.get(), 0.0), 0.0);
  EXPECT_EQ(SplineParmToFraction(s.get(), 1.0), 1.0);
  for (size_t i = 4; i < ranges.size(); i++) {
    double t = ranges[i][1], f = SplineParmToFraction(s.get(), t);
    EXPECT_NEAR(f, want[i] / want[0], 1e-3) << t;
    EXPECT_NEAR(SplineFractionToParm(s.get(), f), t, 1.0 / (200 * 6)) << t;
  }

  // The nearest point against a dense search of 10^4 samples a segment.
  std::vector<double> pos = {2, 3, 1, 5, -3, 0, -1, 0, 0, 9, 2, 3, 4.1, 0.2, 0.1};
  std::string q = Coefficients(s.get()) + " ";
  AppendNumbers(&q, pos.data(), pos.size());
  std::vector<double> near = RunPythonOracle((std::string(kPyCoef) + R"(
S = np.linspace(0, 1, 10001)
X = rest.reshape(-1, 3)
for x in X:
    print(min(np.linalg.norm(P(k, S[:, None]) - x, axis=1).min() for k in range(n)))
)")
                                                 .c_str(),
                                             q);
  ASSERT_EQ(near.size(), 5u);
  for (int i = 0; i < 5; i++) {
    double d, pt[3];
    double t = SplinePointClosestToPos(s.get(), &pos[3 * i], &d, pt);
    EXPECT_NEAR(d, near[i], 1e-6 * (1 + near[i])) << i;
    double at[3];
    SplineEval0(s.get(), t, at);
    EXPECT_NEAR(at[0], pt[0], 1e-9);
  }
  SplinePtr none(SplineCreate());
  double d = -1;
  EXPECT_EQ(SplinePointClosestToPos(none.get(), pos.data(), &d, nullptr), 1.0);
  EXPECT_EQ(d, 0.0);
}

TEST(SplineEvaluate, DerivativesParametersAndDecoding) {
  SplinePtr s(SplinePartialEncodeV(kSeven.data(), 7, "bezier", 0, 0, 6));
  double d[3], d1[3], n[3];
  SplineEval1(s.get(), 0.3, d);
  SplineEval1d(s.get(), 0.3, d1);
  for (int i = 0; i < 3; i++)
    EXPECT_DOUBLE_EQ(d[i], 2 * d1[i]);
  ASSERT_EQ(SplineEval1n(s.get(), 0.3, n), 1);
  EXPECT_NEAR(n[0] * n[0] + n[1] * n[1] + n[2] * n[2], 1.0, 1e-12);
  EXPECT_EQ(SplineParameter(s.get(), 1, 1.0), 1.0);
  EXPECT_EQ(SplineParameter(s.get(), 2, 0.0), 1.0);
  EXPECT_EQ(SplineParameter(s.get(), 1, 0.5), 0.75);
  double local;
  EXPECT_EQ(SplineSegment(s.get(), 0.75, &local), 1);
  EXPECT_EQ(local, 0.5);
  // Decoding as a Bezier polygon gives the seven vertices back.
  std::vector<double> pts;
  std::vector<int> controls;
  struct Sink {
    std::vector<double> *pts;
    std::vector<int> *controls;
  } sink = {&pts, &controls};
  auto cb = [](void *data, int32_t, const double *p, int32_t c) {
    Sink *k = (Sink *)data;
    k->pts->insert(k->pts->end(), p, p + 3);
    k->controls->push_back(c);
  };
  EXPECT_EQ(SplineDecode(s.get(), 0x42455A52, cb, &sink), 7);
  ExpectNear(pts, kSeven, 1e-12, "decoded");
  EXPECT_EQ(controls, (std::vector<int>{0, 1, 1, 0, 1, 1, 0}));
  EXPECT_EQ(SplineDecode(s.get(), 0x4253504C, nullptr, nullptr), 6);
}

// Collected samples of a scan.
struct Scan {
  std::vector<double> t, xyz;
  static void Add(void *data, double t, const double *p) {
    Scan *s = (Scan *)data;
    s->t.push_back(t);
    s->xyz.insert(s->xyz.end(), p, p + 3);
  }
};

// A quarter circle of radius 10 through 9 points, as a curve of 8 segments.
std::vector<double> Arc(int n, double r, double sweep) {
  std::vector<double> xyz;
  for (int i = 0; i < n; i++)
    xyz.insert(xyz.end(), {r * cos(sweep * i / (n - 1)), r * sin(sweep * i / (n - 1)), 0.0});
  return xyz;
}

TEST(SplineSample, StepSettingsByAngleAndLevel) {
  SplinePtr s(SplineEncodeV(kSeven.data(), 7));
  SplineScanSettings st;
  struct Case {
    double degrees;
    int steps;
  } cases[] = {{0.15, 32}, {45, 17}, {89, 4}, {0.01, 32}, {120, 4}};
  for (const Case &c : cases) {
    EXPECT_EQ(SplineScanSetAngle(&st, s.get(), c.degrees * M_PI / 180), c.steps) << c.degrees;
    EXPECT_DOUBLE_EQ(st.initialStep, 1.0 / (c.steps * 6));
    EXPECT_DOUBLE_EQ(st.tolerance, pow(sin(c.degrees * M_PI / 180), 2));
    EXPECT_DOUBLE_EQ(st.fineTolerance, st.tolerance / 10);
  }
  EXPECT_EQ(SplineScanSetLevel(&st, s.get(), 7), 18);
  EXPECT_EQ(st.tolerance, 0.0027);
}

// Adaptive steps keep every chord within the angle of the tangents at both
// of its ends (numpy on the reported points and unit tangents), unless the
// minimum step forced a longer one; the scans start at 0 and end at 1.
TEST(SplineSample, AdaptiveStepsKeepChordsWithinTheAngle) {
  std::vector<double> arc = Arc(9, 10, M_PI);
  arc[3 * 4 + 2] = 3;  // lift one point off the plane
  SplinePtr s(SplineEncodeV(arc.data(), 9));
  // The range scan's minimum step: 1 / (divisor x segments), the divisor by the angle.
  struct Case {
    double degrees;
    int minimumDivisor;
  } cases[] = {{2.0, 15}, {6.0, 8}, {20.0, 8}};
  for (auto [degrees, divisor] : cases) {
    double a = degrees * M_PI / 180;
    Scan range;
    int n = SplineScanRange(s.get(), Scan::Add, &range, a, 0.0, 1.0);
    ASSERT_EQ(n, (int)range.t.size());
    ASSERT_GT(n, 3);
    EXPECT_EQ(range.t.front(), 0.0);
    EXPECT_EQ(range.t.back(), 1.0);
    std::string in = std::to_string(pow(sin(a), 2) * 1.1) + " " +
                     std::to_string(1.0 / (divisor * 8.0)) + " " + std::to_string(n);
    for (int i = 0; i < n; i++) {
      double tan[3];
      SplineEval1n(s.get(), range.t[i], tan);
      double row[7] = {range.t[i], range.xyz[3 * i], range.xyz[3 * i + 1], range.xyz[3 * i + 2],
                       tan[0], tan[1], tan[2]};
      in += " ";
      AppendNumbers(&in, row, 7);
    }
    std::vector<double> bad = RunPythonOracle(R"(
import sys, numpy as np
a = sys.stdin.read().split()
tol, minstep, n = float(a[0]), float(a[1]), int(a[2])
R = np.array(a[3:], float).reshape(n, 7)
bad = 0
for i in range(n - 2):   # the last step may be cut short by the end snapping
    c = R[i + 1, 1:4] - R[i, 1:4]; c /= np.linalg.norm(c)
    s2 = max(np.sum(np.cross(c, R[i, 4:]) ** 2), np.sum(np.cross(c, R[i + 1, 4:]) ** 2))
    if s2 > tol and R[i + 1, 0] - R[i, 0] > minstep * 1.0001: bad += 1
print(bad)
)",
                                              in);
    ASSERT_EQ(bad.size(), 1u);
    EXPECT_EQ(bad[0], 0) << degrees;
    Scan whole;
    int visited = SplineScanF(s.get(), Scan::Add, &whole, a);
    EXPECT_EQ(visited, (int)whole.t.size());
    EXPECT_EQ(whole.t.front(), 0.0);
    EXPECT_EQ(whole.t.back(), 1.0);
    EXPECT_TRUE(std::is_sorted(whole.t.begin(), whole.t.end()));
  }
  // Below 0.15 degrees the angle scans behave as at 0.15 degrees.
  Scan tiny, floor;
  SplineScanRange(s.get(), Scan::Add, &tiny, 1e-6, 0, 1);
  SplineScanRange(s.get(), Scan::Add, &floor, 0.15 * M_PI / 180, 0, 1);
  EXPECT_EQ(tiny.t, floor.t);
  // A range starting below 0 starts at 0; an empty range visits nothing.
  Scan part, none;
  SplineScanRange(s.get(), Scan::Add, &part, 0.1, -0.5, 0.4);
  EXPECT_EQ(part.t.front(), 0.0);
  EXPECT_EQ(part.t.back(), 0.4);
  EXPECT_EQ(SplineScanRange(s.get(), Scan::Add, &none, 0.1, 0.6, 0.6), 0);
  EXPECT_TRUE(none.t.empty());
}

TEST(SplineSample, StraightRunsThinAndCornersSplitTheRange) {
  double line[] = {0, 0, 0, 1, 1, 0, 2, 2, 0, 3, 3, 0};
  SplinePtr straight(SplineEncodeV(line, 4));
  Scan thin;
  EXPECT_EQ(SplineScanF(straight.get(), Scan::Add, &thin, 0.01), 2);
  EXPECT_EQ(thin.t, (std::vector<double>{0.0, 1.0}));
  // Three segments with a corner between the second and the third.
  Spline *c = nullptr;
  std::vector<double> arc = Arc(3, 5, M_PI / 2);
  SplinePtr round(SplineEncodeV(arc.data(), 3));
  c = SplineAddCubic(c, SplineGetCubic(round.get(), 0));
  c = SplineAddCubic(c, SplineGetCubic(round.get(), 1));
  Cubic corner;
  Vector p0 = {0, 5, 0}, p1 = {-5, 5, 0}, t0 = {-5, 0, 0}, t1 = {-5, 0, 0};
  CubicFit(&corner, &p0, &p1, &t0, &t1);
  c = SplineAddCubic(c, &corner);
  SplinePtr three(c);
  Scan runs;
  SplineScanF(three.get(), Scan::Add, &runs, 0.05);
  ASSERT_GT(runs.t.size(), 4u);
  EXPECT_EQ(runs.t.front(), 0.0);
  EXPECT_EQ(runs.t.back(), 1.0);
  EXPECT_EQ(std::count(runs.t.begin(), runs.t.end(), 0.5), 2);  // the end of one run, the start of the next
  // The first run (two segments) is reported over [0, 0.5], the second (one
  // segment) over [0.5, 1]: each point is its run's own at the local share.
  bool second = false;
  for (size_t i = 0; i < runs.t.size(); i++) {
    double t = runs.t[i], want[3];
    second = second || (t == 0.5 && i > 0 && runs.t[i - 1] == 0.5);
    double local = second ? 2 * t - 1 : 2 * t;  // 0..1 across the run
    SplineEval0(three.get(), second ? (2 + local) / 3 : local * 2 / 3, want);
    for (int k = 0; k < 3; k++)
      EXPECT_NEAR(runs.xyz[3 * i + k], want[k], 1e-9) << i;
  }
}

// Thinning on long runs: a slanted straight spline of 3000 segments keeps
// only its ends; a spline of two straight runs of 300 segments joined by a
// quarter circle keeps at most one sample inside each run's straight
// segments (where the chord from the last curved anchor ends), and wherever
// samples were dropped (a gap wider than the largest step) numpy finds the
// curve between the two kept samples straight within two thinning
// tolerances (the dropped samples lie within one).
TEST(SplineSample, ThinningDropsLongStraightRunsOnly) {
  std::vector<double> line;
  for (int i = 0; i <= 3000; i++)
    line.insert(line.end(), {1.5 + 0.3 * i, 2.0 - 0.7 * i, -3.0 + 0.2 * i});
  SplinePtr straight(SplineEncodeV(line.data(), 3001));
  Scan thin;
  EXPECT_EQ(SplineScanF(straight.get(), Scan::Add, &thin, 0.01), 2);
  EXPECT_EQ(thin.t, (std::vector<double>{0.0, 1.0}));
  std::vector<double> bend;
  for (int i = 0; i < 300; i++)
    bend.insert(bend.end(), {0.05 * i - 15.0, -5.0, 0.0});
  for (int i = 0; i <= 8; i++)
    bend.insert(bend.end(), {5 * sin(M_PI / 16 * i), -5 * cos(M_PI / 16 * i), 0.0});
  for (int i = 1; i <= 300; i++)
    bend.insert(bend.end(), {5.0, 0.05 * i, 0.0});
  int n = (int)bend.size() / 3;
  SplinePtr s(SplineEncodeV(bend.data(), n));
  Scan kept;
  double angle = 2.0 * M_PI / 180;
  int visited = SplineScanF(s.get(), Scan::Add, &kept, angle);
  ASSERT_EQ(visited, (int)kept.t.size());
  ASSERT_GT(kept.t.size(), 8u);
  std::string in = Coefficients(s.get()) + " " + std::to_string(kept.t.size());
  in += " ";
  AppendNumbers(&in, kept.t.data(), kept.t.size());
  // The largest step of the scan: 1 / (7 segments) at angles up to 1 radian.
  std::vector<double> report = RunPythonOracle(R"(
import sys, numpy as np
a = sys.stdin.read().split(); n = int(a[0])
C = np.array(a[1:1 + 12 * n], float).reshape(n, 4, 3); m = int(a[1 + 12 * n])
t = np.array(a[2 + 12 * n:2 + 12 * n + m], float)
def at(u):
    u = np.asarray(u) * n; i = np.minimum(u.astype(int), n - 1); s = (u - i)[:, None]
    return C[i, 0] + C[i, 1] * s + C[i, 2] * s ** 2 + C[i, 3] * s ** 3
ends = np.vstack([C[:, 0], C[-1].sum(axis=0)])
tol = max(np.abs(ends).max() / 3360000, 1e-10)
straight = lambda u: (u > 2.0 / n and u < 297.0 / n) or (u > 310.0 / n and u < (n - 3.0) / n)
inside = sum(1 for u in t if straight(u))
worst = 0.0
for k in range(m - 1):
    if t[k + 1] - t[k] <= 1.0 / (7 * n) * 1.000001: continue
    P = at(np.linspace(t[k], t[k + 1], 200)); A, B = P[0], P[-1]; d = (B - A) / np.linalg.norm(B - A)
    off = P - A; off -= np.outer(off @ d, d); worst = max(worst, np.linalg.norm(off, axis=1).max() / tol)
print(inside, worst)
)",
                                              in);
  ASSERT_EQ(report.size(), 2u);
  EXPECT_LE(report[0], 2);
  EXPECT_LE(report[1], 2.0);
}

TEST(SplineSample, UniformStepsAndTheParameterCache) {
  std::vector<double> arc = Arc(5, 1, M_PI);
  SplinePtr s(SplineEncodeV(arc.data(), 5));
  double a8 = M_PI / 8.5;  // trunc(pi / a) = 8 steps a segment
  EXPECT_EQ(CacheSplineParamsFixed(s.get(), a8), 33);
  EXPECT_EQ(CacheSplineParamsFixed(s.get(), a8), 33);
  Scan fixed;
  EXPECT_EQ(SplineScanFixed(s.get(), Scan::Add, &fixed, a8), 33);
  for (int k = 0; k <= 32; k++)
    EXPECT_NEAR(fixed.t[k], k / 32.0, 1e-15) << k;
  EXPECT_EQ(fixed.t.back(), 1.0);
  EXPECT_EQ(CacheSplineParamsFixed(s.get(), M_PI / 4), 17);
  Scan coarse;
  EXPECT_EQ(SplineScanFixed(s.get(), Scan::Add, &coarse, 2.0), 13);  // below 3 steps: 3
  Scan seg;
  EXPECT_EQ(SplineScanSegmentFixed(s.get(), Scan::Add, &seg, a8, 3), 9);
  EXPECT_EQ(seg.t.back(), 1.0);
  EXPECT_EQ(SplineScanSegmentFixed(s.get(), Scan::Add, &seg, a8, 4), 0);
  EXPECT_EQ(SplineScanFSegment(s.get(), Scan::Add, &seg, a8, 4), 0);
  SplineParamList *list = SplineParmsCreate(s.get(), 2);
  int32_t count = 0;
  const double *values = SplineParamListValues(list, &count);
  EXPECT_GT(count, 4);
  EXPECT_EQ(values[0], 0.0);
  EXPECT_EQ(values[count - 1], 1.0);
  SplineParmsDestroy(list);
}

TEST(SplineSample, VertexStripsAndPolygonScans) {
  Mesh *m = MeshCreate();
  std::vector<double> loop = Arc(9, 2, 2 * M_PI);
  loop.resize(3 * 8);
  loop.insert(loop.end(), loop.begin(), loop.begin() + 9);
  SplinePtr closed(SplineEncodeV(loop.data(), 11));
  SplineVerts *v = SplineVertsCreate(closed.get(), m, 1);
  int32_t n = 0, isClosed = 0;
  Vertex **list = SplineVertsList(v, &n, &isClosed);
  ASSERT_GT(n, 3);
  EXPECT_EQ(isClosed, 0);  // its wrap repeats the start as segments, its ends differ
  SplineVertsDestroy(v);
  std::vector<double> ring = Arc(5, 2, 2 * M_PI);
  SplinePtr round(SplineEncodeV(ring.data(), 5));
  v = SplineVertsCreate(round.get(), m, 1);
  list = SplineVertsList(v, &n, &isClosed);
  EXPECT_EQ(isClosed, 1);
  EXPECT_EQ(list[0], list[n - 1]);
  SplineVertsDestroy(v);
  // A bezier polygon of three segments reports parameters up to 1.
  std::vector<double> ten = Arc(10, 3, M_PI);
  Polygon *p = AddCurve(m, BEZRPolyType(), ten);
  Scan poly;
  int32_t count = SplineScanPoly(m, p, Scan::Add, &poly, 0.05);
  EXPECT_EQ(count, (int)poly.t.size());
  EXPECT_EQ(poly.t.front(), 0.0);
  EXPECT_DOUBLE_EQ(poly.t.back(), 1.0);
  EXPECT_TRUE(std::is_sorted(poly.t.begin(), poly.t.end()));
  EXPECT_EQ(SplineScanPoly(m, AddCurve(m, LINEPolyType(), ten), Scan::Add, &poly, 0.05), 0);
  MeshDestroy(m);
}

// Appends the count and the points on a of the n crossings, checking that
// the two curves' points of each coincide (1e-6).
void AppendCrossings(std::string *in, const Spline *a, const Spline *b, const double *ta,
                     const double *tb, int32_t n, int tag) {
  *in += " " + std::to_string(n);
  for (int k = 0; k < n; k++) {
    double p[3], q[3];
    SplineEval0(a, ta[k], p);
    SplineEval0(b, tb[k], q);
    EXPECT_NEAR(p[0], q[0], 1e-6) << tag << " " << k;
    EXPECT_NEAR(p[1], q[1], 1e-6) << tag << " " << k;
    *in += " ";
    AppendNumbers(in, p, 2);
  }
}

// A Python prelude: the input as tokens a, and spline() reading the next
// Coefficients record as a polyline of its xy at `steps` points a segment.
std::string DenseCurves(int steps) {
  return R"(
import sys, numpy as np
from shapely.geometry import LineString
a = iter(sys.stdin.read().split())
S = np.linspace(0, 1, )" + std::to_string(steps) + R"()[:, None]
def spline():
    n = int(next(a)); C = np.array([float(next(a)) for _ in range(12 * n)]).reshape(n, 4, 3)
    pts = [C[k, 0] + C[k, 1] * S + C[k, 2] * S ** 2 + C[k, 3] * S ** 3 for k in range(n)]
    return np.vstack(pts)[:, :2]
)";
}

// 200 random pairs of planar splines: the crossings equal shapely's
// intersection of the two curves densely sampled by numpy from the segment
// coefficients (same count, points within 1e-5), skipping pairs with a
// crossing closer to tangency than 5 degrees or two crossings close together.
TEST(SplineCross, RandomPairsMatchShapely) {
  uint64_t state = 12345;
  auto next = [&state]() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return (double)(state >> 11) / 9007199254740992.0;
  };
  std::string in = "200";
  for (int pair = 0; pair < 200; pair++) {
    double pts[2][15];
    for (auto &list : pts)
      for (int i = 0; i < 5; i++)
        list[3 * i] = next(), list[3 * i + 1] = next(), list[3 * i + 2] = 0.0;
    SplinePtr a(SplineEncodeV(pts[0], 5)), b(SplineEncodeV(pts[1], 5));
    double ta[16], tb[16];
    int32_t n = SplineIntersect(a.get(), b.get(), 16, ta, tb);
    ASSERT_GE(n, 0);
    in += " " + Coefficients(a.get()) + " " + Coefficients(b.get());
    AppendCrossings(&in, a.get(), b.get(), ta, tb, n, pair);
  }
  std::vector<double> report = RunPythonOracle((DenseCurves(4001) + R"(
def angle_at(line, p):
    d = line.project(p); h = 1e-4
    q0, q1 = line.interpolate(max(d - h, 0)), line.interpolate(min(d + h, line.length))
    v = np.array(q1.coords[0]) - np.array(q0.coords[0]); return v / np.linalg.norm(v)
checked = mismatched = 0
for _ in range(int(next(a))):
    A, B = LineString(spline()), LineString(spline())
    m = int(next(a)); ours = np.array([float(next(a)) for _ in range(2 * m)]).reshape(m, 2)
    x = A.intersection(B)
    theirs = np.array([g.coords[0] for g in getattr(x, 'geoms', [x]) if not g.is_empty and g.geom_type == 'Point'])
    from shapely.geometry import Point
    skip = False
    for p in theirs:
        ta, tb = angle_at(A, Point(p)), angle_at(B, Point(p))
        if abs(ta[0] * tb[1] - ta[1] * tb[0]) < np.sin(np.radians(5)): skip = True
    if len(theirs) > 1:
        d = np.linalg.norm(theirs[:, None] - theirs[None], axis=2) + np.eye(len(theirs))
        skip = skip or d.min() < 1e-3
    if skip: continue
    checked += 1
    ok = len(theirs) == m and all(np.linalg.norm(ours - p, axis=1).min() < 1e-5 for p in theirs)
    if not ok:
        mismatched += 1
        sys.stderr.write('pair %d: ours %s theirs %s\n' % (_, ours.tolist(), theirs.tolist()))
print(checked, mismatched)
)").c_str(),
                                                in);
  ASSERT_EQ(report.size(), 2u);
  EXPECT_GT(report[0], 150);
  EXPECT_EQ(report[1], 0);
  // Straight segments against the diagonal (0,0,0)-(2,2,0): crossing ones
  // meet at their midpoints, once, also when lying apart along the smallest
  // extent of the sample chords' box (the points then 0.05 apart); apart by
  // more than the chords' extent (about 1/3), the plane turns and there is
  // no crossing.
  struct {
    const char *what;
    double b[6];
    int32_t count;
    double apart;
  } const rows[] = {
      {"in the plane", {0, 2, 0, 2, 0, 0}, 1, 0.0},
      {"above the plane", {0, 2, 0.05, 2, 0, 0.05}, 1, 0.05},
      {"far above", {0, 2, 1, 2, 0, 1}, 0, 0.0},
      {"beside", {5, 5, 0, 6, 5, 0}, 0, 0.0},
  };
  double l1[] = {0, 0, 0, 2, 2, 0};
  SplinePtr a(SplineEncodeV(l1, 2));
  double ta[2], tb[2];
  for (const auto &row : rows) {
    SplinePtr b(SplineEncodeV(row.b, 2));
    ta[0] = tb[0] = -1;
    ASSERT_EQ(SplineIntersect(a.get(), b.get(), 2, ta, tb), row.count) << row.what;
    if (!row.count) {
      EXPECT_EQ(ta[0], -1) << row.what;  // untouched
      continue;
    }
    EXPECT_NEAR(ta[0], 0.5, 1e-9) << row.what;
    EXPECT_NEAR(tb[0], 0.5, 1e-9) << row.what;
    double p[3], q[3];
    SplineEval0(a.get(), ta[0], p);
    SplineEval0(b.get(), tb[0], q);
    EXPECT_NEAR(q[2] - p[2], row.apart, 1e-9) << row.what;
  }
  SplinePtr b(SplineEncodeV(rows[0].b, 2));
  EXPECT_EQ(SplineIntersect(a.get(), b.get(), 0, ta, tb), 0);
}

// Pairs whose curves run close: 3 kept cases (a near-tangent approach whose chords cross three
// times, a crossing 3e-5 from the end of one curve, two crossings 0.1 apart at under 2
// degrees), 120 pairs whose second curve is the first with its points moved by up to 0.01,
// and 100 random pairs.  Against shapely on dense polylines: every crossing shapely finds at
// more than 1 degree is ours (within 1e-5, or along the stretch where the curves lie within
// the tolerance of each other at a shallow angle), and every one of ours is shapely's unless
// the curves meet there at under 1 degree; the curves coincide at each of ours (1e-6).
TEST(SplineCross, CloseCurvesAgainstShapely) {
  const double kept[3][2][15] = {
      {{0.11787950145392545, 0.87732954590426659, 0, 0.80692806936816053, 0.7691211831997935, 0,
        0.62536738452949514, 0.47152578381937982, 0, 0.81584364396296138, 0.38128201390169936, 0,
        0.67608880116098158, 0.72770532361730145, 0},
       {0.6910669616161762, 0.22186270355660187, 0, 0.90981157773547705, 0.71598195299797784, 0,
        0.27401872213518419, 0.83843025641283619, 0, 0.090751082756094448, 0.38894862992465118, 0,
        0.010541958618601521, 0.45878933626610496, 0}},
      {{0.4242926192807277, 0.21305771406614049, 0, 0.48459038055999282, 0.96470824278933098, 0,
        0.76954499564677148, 0.6712283592148407, 0, 0.11289204241057593, 0.8295086614027849, 0,
        0.46467451998252751, 0.67609746739510113, 0},
       {0.47249455820390829, 0.44023681143672677, 0, 0.61438970705294027, 0.33109120337650033, 0,
        0.097540523138976654, 0.39851731973015869, 0, 0.29702853124365458, 0.30719894390216684, 0,
        0.42343963284805275, 0.36412526917511789, 0}},
      {{0.02581885050388899, 0.63573917626489407, 0, 0.065993033488649822, 0.16175339907875996, 0,
        0.80598093940740878, 0.091101674887411943, 0, 0.17476560231600058, 0.77631209732820206, 0,
        0.27219197408735551, 0.0051040321462422211, 0},
       {0.57050331980161473, 0.62923346198952745, 0, 0.063484362945160466, 0.24068674784514721, 0,
        0.06060648569131255, 0.017162471843325644, 0, 0.028448907826087888, 0.092551703303077049, 0,
        0.60609042193804596, 0.033303520262033648, 0}},
  };
  uint64_t state = 4242;
  auto next = [&state]() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return (double)(state >> 11) / 9007199254740992.0;
  };
  const int pairs = 3 + 120 + 100;
  std::string in = std::to_string(pairs);
  for (int pair = 0; pair < pairs; pair++) {
    double pts[2][15];
    if (pair < 3) {
      memcpy(pts, kept[pair], sizeof pts);
    } else {
      for (int i = 0; i < 5; i++) {
        pts[0][3 * i] = next(), pts[0][3 * i + 1] = next(), pts[0][3 * i + 2] = 0.0;
        pts[1][3 * i + 2] = 0.0;
        for (int k = 0; k < 2; k++)
          pts[1][3 * i + k] = pair < 123 ? pts[0][3 * i + k] + 0.02 * (next() - 0.5) : next();
      }
    }
    SplinePtr a(SplineEncodeV(pts[0], 5)), b(SplineEncodeV(pts[1], 5));
    double ta[32], tb[32];
    int32_t n = SplineIntersect(a.get(), b.get(), 32, ta, tb);
    ASSERT_GE(n, 0);
    in += " " + Coefficients(a.get()) + " " + Coefficients(b.get());
    AppendCrossings(&in, a.get(), b.get(), ta, tb, n, pair);
  }
  std::vector<double> report = RunPythonOracle((DenseCurves(2001) + R"(
from shapely.geometry import Point
def angle(A, B, p):
    def tangent(line):
        d = line.project(p); h = 1e-4
        q0, q1 = line.interpolate(max(d - h, 0)), line.interpolate(min(d + h, line.length))
        v = np.array(q1.coords[0]) - np.array(q0.coords[0]); return v / np.linalg.norm(v)
    ta, tb = tangent(A), tangent(B)
    return np.degrees(np.arcsin(min(1.0, abs(ta[0] * tb[1] - ta[1] * tb[0]))))
n = int(next(a)); bad = 0
for i in range(n):
    A, B = LineString(spline()), LineString(spline())
    m = int(next(a)); ours = np.array([float(next(a)) for _ in range(2 * m)]).reshape(m, 2)
    x = A.intersection(B)
    theirs = np.array([g.coords[0] for g in getattr(x, 'geoms', [x]) if not g.is_empty and g.geom_type == 'Point']).reshape(-1, 2)
    # A crossing is found where the curves come within the tolerance (3e-7 here) of each
    # other: at a shallow angle that is a stretch of them, up to 3e-7 / sin(angle) long.
    def near(p, q, deg):
        r = max(1e-5, 1.5e-6 / np.sin(np.radians(deg)))
        return len(q) > 0 and np.linalg.norm(q - p, axis=1).min() < r
    for p in theirs:
        deg = angle(A, B, Point(p))
        if deg > 1 and not near(p, ours, deg):
            bad += 1; sys.stderr.write('pair %d: missed %s\n' % (i, p.tolist()))
    for p in ours:
        deg = angle(A, B, Point(p))
        if deg > 1 and not near(p, theirs, deg):
            bad += 1; sys.stderr.write('pair %d: no crossing at %s\n' % (i, p.tolist()))
print(n, bad)
)").c_str(),
                                                in);
  ASSERT_EQ(report.size(), 2u);
  EXPECT_EQ(report[0], pairs);
  EXPECT_EQ(report[1], 0);
}

// Two waves through (i, sin) of periods 8 and 11 over 340 segments cross
// about 85 times; every 88 units their troughs nearly touch and the curves
// cross twice close together, where Newton's method from either chord
// crossing lands on the same one of the two (and once near x = 326 on the
// crossing of the extended segments).  The crossings equal in number those
// of shapely on dense polylines (1000 chords a segment) of the same segment
// coefficients and match them one to one (1e-4: near the troughs the
// crossing moves fast along the curves); no pair clamps to an end of a curve
// and each pair's two points coincide.  (The level-2 sample polylines
// themselves cross there more often than the curves.)
TEST(SplineCross, DenseWavesMatchShapely) {
  auto wave = [](double ph, double period) {
    std::vector<double> p;
    for (int i = 0; i <= 340; i++)
      p.insert(p.end(), {(double)i, sin(2 * M_PI / period * i + ph), 0.0});
    return SplinePtr(SplineEncodeV(p.data(), 341));
  };
  SplinePtr a = wave(0.0, 8), b = wave(0.7, 11);
  std::vector<double> ta(512), tb(512);
  int32_t n = SplineIntersect(a.get(), b.get(), 512, ta.data(), tb.data());
  ASSERT_GT(n, 80);
  std::string in = Coefficients(a.get()) + " " + Coefficients(b.get());
  for (int k = 0; k < n; k++) {
    EXPECT_GT(ta[k], 0.0);
    EXPECT_LT(ta[k], 1.0);
  }
  AppendCrossings(&in, a.get(), b.get(), ta.data(), tb.data(), n, 0);
  std::vector<double> report = RunPythonOracle((DenseCurves(1001) + R"(
def points(x):
    return np.array([g.coords[0] for g in getattr(x, 'geoms', [x]) if g.geom_type == 'Point'])
D = points(LineString(spline()).intersection(LineString(spline())))
m = int(next(a)); ours = np.array([float(next(a)) for _ in range(2 * m)]).reshape(m, 2)
d = np.linalg.norm(ours[:, None] - D[None], axis=2)
matched = len(set(d.argmin(axis=1))) if len(D) else 0
print(len(D), matched, d.min(axis=1).max() if len(D) else 1)
)").c_str(),
                                                in);
  ASSERT_EQ(report.size(), 3u);
  EXPECT_EQ(report[0], n);
  EXPECT_EQ(report[1], n);  // each of theirs nearest to a different one of ours
  EXPECT_LT(report[2], 1e-4);
}

TEST(SplineCross, SingleSegmentsThroughFourPoints) {
  Cubic c;
  double p0[] = {0, 0, 0}, p1[] = {1, 0, 0}, p2[] = {2, 0, 0}, p3[] = {3, 0, 0};
  EXPECT_EQ(CubicEncodeByVecs(&c, p1, p2, nullptr, p3), 1.0);
  Vector b0, b1, b2, b3;
  CubicGetBezier(&c, &b0, &b1, &b2, &b3);
  EXPECT_NEAR(b1.x, 4.0 / 3, 1e-15);
  EXPECT_NEAR(b2.x, 5.0 / 3, 1e-15);
  // Evenly spaced collinear points: tangents P2 - P1, result |P2 - P1|^2.
  EXPECT_DOUBLE_EQ(CubicEncodeByVecs(&c, p1, p2, p0, p3), 1.0);
  EXPECT_DOUBLE_EQ(c.c1.x, 1.0);
  EXPECT_NEAR(c.c2.x, 0.0, 1e-15);
  // A zero chord on both sides of P1: its tangent vanishes.
  EXPECT_EQ(CubicEncodeByVecs(&c, p1, p1, p1, p3), 0.0);
  EXPECT_EQ(c.c1.x, 0.0);
  // The point-list and polygon forms agree with the "curve" encoder's segments.
  SplinePtr s(SplineEncodeV(kSeven.data(), 7));
  Mesh *m = MeshCreate();
  Polygon *p = AddCurve(m, CURVPolyType(), kSeven);
  for (int i = 0; i < 6; i++) {
    CubicEncodeV(&c, kSeven.data(), 7, i);
    EXPECT_TRUE(CubicEquals(&c, SplineGetCubic(s.get(), i))) << i;
    CubicEncode(&c, m, p, i);
    EXPECT_TRUE(CubicEquals(&c, SplineGetCubic(s.get(), i))) << i;
  }
  MeshDestroy(m);
}

// Curve fitting of 500 noisy samples of an arc (sigma 0.001 R): two runs are
// bit-identical, the ends exact, the fitted curve within 0.01 R of the
// input polyline (shapely's Hausdorff distance), the count bounded.
TEST(CurveFit, NoisyArcFitsDeterministically) {
  const double R = 4.0;
  uint64_t state = 99;
  auto gauss = [&state]() {
    auto u = [&state]() {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      return ((double)(state >> 11) + 0.5) / 9007199254740992.0;
    };
    return sqrt(-2 * log(u())) * cos(2 * M_PI * u());
  };
  std::vector<double> in;
  for (int i = 0; i < 500; i++) {
    double a = 2.0 * i / 499;
    in.insert(in.end(), {R * cos(a) + 0.001 * R * gauss(), R * sin(a) + 0.001 * R * gauss(), 0.0});
  }
  std::vector<double> out1(in.size()), out2(in.size());
  int32_t n = CurveFitting(out1.data(), in.data(), 500);
  ASSERT_EQ(CurveFitting(out2.data(), in.data(), 500), n);
  ASSERT_GE(n, 3);
  ASSERT_LE(n, 251);
  EXPECT_EQ(memcmp(out1.data(), out2.data(), sizeof(double) * 3 * n), 0);
  for (int a = 0; a < 3; a++) {
    EXPECT_EQ(out1[a], in[a]);
    EXPECT_EQ(out1[3 * (n - 1) + a], in[3 * 499 + a]);
  }
  SplinePtr s(SplineEncodeV(out1.data(), n));
  std::vector<double> dense = Samples(s.get(), 4000);
  std::string text;
  AppendPointSet(&text, in.data(), 500);
  text += " ";
  AppendPointSet(&text, dense.data(), 4000);
  std::vector<double> h = RunPythonOracle((std::string(kPyPointSets) + R"(
from shapely.geometry import LineString
a, b = point_sets()
print(LineString(a[:, :2]).hausdorff_distance(LineString(b[:, :2])))
)")
                                              .c_str(),
                                          text);
  ASSERT_EQ(h.size(), 1u);
  EXPECT_LT(h[0], 0.01 * R) << n << " control points";
}

TEST(CurveFit, ShortAndDegenerateLists) {
  double out[3 * 8];
  EXPECT_EQ(CurveFitting(out, kSeven.data(), 4), 4);
  EXPECT_EQ(memcmp(out, kSeven.data(), sizeof(double) * 12), 0);
  EXPECT_EQ(CurveFitting(out, kSeven.data(), 0), 0);
  int32_t n = CurveFitting(out, kSeven.data(), 5);
  EXPECT_TRUE(n == 2 || n == 3) << n;
  EXPECT_EQ(memcmp(out + 3 * (n - 1), &kSeven[12], sizeof(double) * 3), 0);
  // Coincident points: no uphill move is ever taken, and the ends stay.
  std::vector<double> same(3 * 8, 1.5);
  n = CurveFitting(out, same.data(), 8);
  EXPECT_GE(n, 2);
  EXPECT_LE(n, 5);
  EXPECT_EQ(out[3 * (n - 1)], 1.5);
}

}  // namespace

