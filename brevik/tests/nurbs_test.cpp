// NURBS curves: creation and knots, evaluation and segment conversion against
// scipy.interpolate.BSpline on homogeneous control points, the end of open
// curves, and allocation failures.
#include <brevik/nurbs.h>
#include <brevik/cubicops.h>

#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "faultinject.h"
#include "pyoracle.h"

namespace {

class NurbsTest : public ::testing::Test {
 protected:
  void SetUp() override { EnsureCkptBlock(); }
};

// An eps of 0 asks for exact equality, which the end point checks use.
void ExpectVec(const Vector &v, double x, double y, double z, double eps) {
  EXPECT_NEAR(v.x, x, eps);
  EXPECT_NEAR(v.y, y, eps);
  EXPECT_NEAR(v.z, z, eps);
}

// An open curve needs at least four points and a closed one three, so 3 fails when open and 2 when
// closed. Negative counts are refused as well.
TEST_F(NurbsTest, TooFewPointsGiveNull) {
  Vector p[4] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
  EXPECT_EQ(NURBSCurveCreate(p, nullptr, 3, 0), nullptr);
  EXPECT_EQ(NURBSCurveCreate(p, nullptr, 2, 1), nullptr);
  EXPECT_EQ(NURBSCurveCreate(p, nullptr, -5, 1), nullptr);
  // A null curve counts as one without segments.
  EXPECT_EQ(NURBSCurveNumSegments(nullptr), 0);
}

TEST_F(NurbsTest, FourPointOpenCurveIsTheirBezier) {
  Vector p[4] = {{0, 0, 0}, {1, 2, 0}, {3, 2, 1}, {4, 0, 0}};
  NURBSCurve *c = NURBSCurveCreate(p, nullptr, 4, 0);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->count, 4);
  // Room for count + 3 points, also for an open curve; a closed one fills the extra three with its
  // repeated points.
  EXPECT_EQ(c->capacity, 7);
  // count + 4 knots for a cubic. The fourfold knots at both ends make the curve start and finish
  // on its end points.
  const float knots[8] = {0, 0, 0, 0, 1, 1, 1, 1};
  EXPECT_EQ(memcmp(c->knots, knots, sizeof knots), 0);
  EXPECT_EQ(NURBSCurveNumSegments(c), 1);
  Cubic seg, bez;
  ASSERT_EQ(NURBSCurveSegToCubic(c, 0, &seg), 1);
  EXPECT_EQ(seg.flags, 1u);
  double h[4][4];
  for (int i = 0; i < 4; i++) h[i][0] = p[i].x, h[i][1] = p[i].y, h[i][2] = p[i].z, h[i][3] = 1;
  CubicRationalBezier(&bez, h[0], h[1], h[2], h[3]);
  // Reads the segment as 16 consecutive doubles from c0 on: four coefficients for each of x, y, z
  // and the weight.
  const double *a = &seg.c0.x, *b = &bez.c0.x;
  for (int k = 0; k < 16; k++) EXPECT_NEAR(a[k], b[k], 1e-14) << k;

  // Both ends are the end points; t = 1 is the end of the last span.
  Vector e;
  NURBSCurveEvaluate(c, 0, &e);
  ExpectVec(e, 0, 0, 0, 0);
  // The spans are half-open, so t = 1 belongs to none of them by the plain rule and needs its own
  // handling to give the last point.
  NURBSCurveEvaluate(c, 1, &e);
  ExpectVec(e, 4, 0, 0, 0);

  Cubic untouched;
  // A known byte pattern: after the two calls with an index out of range, the comparison shows
  // that the output was not written.
  memset(&untouched, 0x33, sizeof untouched);
  Cubic copy = untouched;
  EXPECT_EQ(NURBSCurveSegToCubic(c, 1, &untouched), 0);
  EXPECT_EQ(NURBSCurveSegToCubic(c, -1, &untouched), 0);
  EXPECT_EQ(memcmp(&untouched, &copy, sizeof copy), 0);
  NURBSCurveDestroy(c);
  NURBSCurveDestroy(nullptr);
}

TEST_F(NurbsTest, ClosedCurveOfThreePoints) {
  Vector p[3] = {{1, 0, 0}, {0, 1, 0}, {-1, -1, 0}};
  NURBSCurve *c = NURBSCurveCreate(p, nullptr, 3, 1);
  ASSERT_NE(c, nullptr);
  // The first three points are repeated after the last, which makes 3 + 3 = 6; segments are again
  // count - 3.
  EXPECT_EQ(c->count, 6);
  EXPECT_EQ(c->closed, 1);
  EXPECT_EQ(NURBSCurveNumSegments(c), 3);
  // Knot j is (j - 3) / 3, evenly spaced without repeats. The parameter range 0 to 1 runs from
  // knot 3 to knot 6, and the knots outside it carry the curve round.
  const double want[10] = {-1, -2.0 / 3, -1.0 / 3, 0, 1.0 / 3, 2.0 / 3, 1, 4.0 / 3, 5.0 / 3, 2};
  for (int j = 0; j < 10; j++) EXPECT_EQ(c->knots[j], (float)want[j]) << j;
  for (int i = 0; i < 6; i++) {
    EXPECT_EQ(c->points[i][0], p[i % 3].x);
    EXPECT_EQ(c->points[i][3], 1);
  }
  Vector a, b;
  NURBSCurveEvaluate(c, 0, &a);
  NURBSCurveEvaluate(c, 1, &b);
  // The curve closes up to the rounding of its float knots, so the two ends agree closely but not
  // bit for bit.
  ExpectVec(a, b.x, b.y, b.z, 1e-6);
  NURBSCurveDestroy(c);
}

TEST_F(NurbsTest, NullPointsAndBasisSpans) {
  NURBSCurve *c = NURBSCurveCreate(nullptr, nullptr, 5, 0);
  ASSERT_NE(c, nullptr);
  // Without points the whole capacity is zeroed, weights included, here 5 + 3 = 8 entries.
  for (int i = 0; i < c->capacity; i++)
    for (int k = 0; k < 4; k++) EXPECT_EQ(c->points[i][k], 0);
  Vector e = {9, 9, 9};
  // The weighted sum has nothing to divide by; the result must be the zero vector and not NaN.
  NURBSCurveEvaluate(c, 0.5, &e);  // all weights 0
  ExpectVec(e, 0, 0, 0, 0);
  // Degree 0 spans are half-open.
  EXPECT_EQ(BSplineBasis(0, 3, c->knots, c->knots[3]), 1);
  // The start of a span belongs to it and its end to the next, so no parameter is counted in two
  // spans.
  EXPECT_EQ(BSplineBasis(0, 3, c->knots, c->knots[4]), 0);
  // The cubic basis functions add up to 1 inside the parameter range.
  double sum = 0;
  for (int i = 0; i < 5; i++) sum += BSplineBasis(3, i, c->knots, 0.3);
  EXPECT_NEAR(sum, 1, 1e-6);
  NURBSCurveDestroy(c);
}

// scipy's BSpline over the same float knots and homogeneous coefficients.
const char *kBSplineScript = R"(
import sys
import numpy as np
from scipy.interpolate import BSpline
tok = np.array(sys.stdin.read().split(), dtype=float)
pos = 0
while pos < len(tok):
    n, m = int(tok[pos]), int(tok[pos + 1]); pos += 2
    knots = tok[pos:pos + n + 4]; pos += n + 4
    coef = tok[pos:pos + 4 * n].reshape(n, 4); pos += 4 * n
    ts = tok[pos:pos + m]; pos += m
    h = BSpline(knots, coef, 3)(ts)
    for row in h:
        print(repr(float(row[0] / row[3])), repr(float(row[1] / row[3])), repr(float(row[2] / row[3])))
)";

TEST_F(NurbsTest, EvaluationAndSegmentsAgreeWithScipy) {
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> u(-1, 1), w(0.5, 2), t01(0, 1);
  // Holds each curve and its parameters until the single oracle run is over, as the results come
  // back in the same order.
  struct Case {
    NURBSCurve *curve;
    std::vector<double> ts;
  };
  std::vector<Case> cases;
  std::string in;
  for (int closed = 0; closed < 2; closed++)
    for (int count : {4, 5, 7, 12, 30}) {
      std::vector<Vector> pts(count);
      std::vector<float> ws(count);
      for (int i = 0; i < count; i++) {
        pts[i] = {u(rng), u(rng), u(rng)};
        ws[i] = (float)w(rng);
      }
      NURBSCurve *c = NURBSCurveCreate(pts.data(), ws.data(), count, closed);
      ASSERT_NE(c, nullptr);
      // Starts with the two ends of the range, where the special cases are; 998 random values make
      // it 1000.
      Case k = {c, {0, 1}};
      // The basis works on t rounded to float: so does the oracle.
      for (int i = 0; i < 998; i++) k.ts.push_back((float)t01(rng));
      // The order of the numbers, counts, knots, coefficients, parameters, is the one in which the
      // script reads them.
      double head[2] = {(double)c->count, (double)k.ts.size()};
      AppendNumbers(&in, head, 2);
      std::vector<double> kn(c->knots, c->knots + c->count + 4);
      AppendNumbers(&in, kn.data(), kn.size());
      // Points are stored as four doubles each without gaps, so the array goes out as one run.
      // Being already multiplied by their weights, they are what the script divides again.
      AppendNumbers(&in, &c->points[0][0], 4 * (size_t)c->count);
      AppendNumbers(&in, k.ts.data(), k.ts.size());
      cases.push_back(k);
    }
  std::vector<double> r = RunPythonOracle(kBSplineScript, in);
  size_t at = 0;
  for (Case &k : cases) {
    NURBSCurve *c = k.curve;
    // Stops before reading past the end if the oracle gave fewer numbers than expected, three for
    // each parameter.
    ASSERT_LE(at + 3 * k.ts.size(), r.size());
    for (double t : k.ts) {
      const double *want = &r[at];
      at += 3;
      Vector got;
      NURBSCurveEvaluate(c, t, &got);
      ASSERT_TRUE(std::isfinite(got.x) && std::isfinite(got.y) && std::isfinite(got.z)) << t;
      ExpectVec(got, want[0], want[1], want[2], 1e-6);

      // The segment holding t, as a rational cubic over its local parameter.
      int seg = 0;
      while (seg + 1 < NURBSCurveNumSegments(c) && (float)t >= c->knots[seg + 4]) seg++;
      Cubic cubic;
      ASSERT_EQ(NURBSCurveSegToCubic(c, seg, &cubic), 1);
      // The span's own knots map t to 0..1 of the segment: with knots 0.5 and 1, t = 0.75 becomes
      // 0.5.
      double a = c->knots[seg + 3], b = c->knots[seg + 4];
      CubicEval0(&cubic, (t - a) / (b - a), &got);
      // Tighter than the 1e-6 allowed for NURBSCurveEvaluate, as the converted cubic is evaluated
      // in doubles and not through the float basis.
      ExpectVec(got, want[0], want[1], want[2], 1e-10);
    }
    NURBSCurveDestroy(c);
  }
  // Nothing may be left over either, or curves and results would have been out of step.
  EXPECT_EQ(at, r.size());
}

TEST_F(NurbsTest, WeightsPullTheCurve) {
  Vector p[5] = {{0, 0, 0}, {1, 2, 0}, {2, 0, 0}, {3, 2, 0}, {4, 0, 0}};
  float plain[5] = {1, 1, 1, 1, 1}, heavy[5] = {1, 1, 5, 1, 1};
  NURBSCurve *a = NURBSCurveCreate(p, plain, 5, 0), *b = NURBSCurveCreate(p, heavy, 5, 0);
  NURBSCurve *c = NURBSCurveCreate(p, nullptr, 5, 0);
  ASSERT_TRUE(a && b && c);
  // Missing weights mean weight 1, down to the same bytes.
  EXPECT_EQ(memcmp(a->points, c->points, 5 * sizeof a->points[0]), 0);
  // The point (2, 0, 0) with weight 5 has x = 2 * 5 = 10.
  EXPECT_EQ(b->points[2][0], 10);  // stored as (x w, y w, z w, w)
  EXPECT_EQ(b->points[2][3], 5);
  Vector pa, pb;
  NURBSCurveEvaluate(a, 0.5, &pa);
  NURBSCurveEvaluate(b, 0.5, &pb);
  EXPECT_LT(pb.y, pa.y);  // towards (2, 0, 0)
  // Points, weights and knots are symmetric about x = 2, so the heavier middle changes the height
  // but not x at the midpoint.
  EXPECT_LT(fabs(pb.x - 2), 1e-6);
  NURBSCurveDestroy(a);
  NURBSCurveDestroy(b);
  NURBSCurveDestroy(c);
}

// Body run by the failure sweep. Creation may return null there, which NURBSCurveDestroy accepts,
// so no check is needed between the calls.
void CreateAndDestroy(void *) {
  Vector p[6] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0, 2, 0}, {1, 2, 0}};
  NURBSCurve *c = NURBSCurveCreate(p, nullptr, 6, 1);
  NURBSCurveDestroy(c);
}

TEST_F(NurbsTest, AllocationFailuresReleaseEverything) {
  EXPECT_EQ(SweepAllocationFailures(CreateAndDestroy, nullptr), 3);
}

}  // namespace
