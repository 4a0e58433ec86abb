// Splines of the curve polygon types and of point lists: the encoders
// against numpy's de Casteljau and scipy's B-splines, interpolation and
// smoothness of "curve" polygons, segment counts, in-place re-encoding,
// point-list edge cases, arc length against scipy's quadrature, the length
// table's conversions and the nearest point against a dense numpy search.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <array>
#include <memory>

#include <string>
#include <vector>

#include "faultinject.h"
#include "meshtest.h"
#include "pyoracle.h"
#include "talmor/poly.h"
#include "talmor/spline.h"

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

}  // namespace
