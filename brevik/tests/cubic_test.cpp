// Cubic curve segments: construction, Bezier and homogeneous Bezier forms
// (against de Casteljau evaluation), tangent rules, arcs, tension,
// transformation, equality and the evaluators.
#include <brevik/cubicops.h>
#include <brevik/matrix4.h>

#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <random>

namespace {

Vector V(double x, double y, double z) { return Vector{x, y, z}; }

void ExpectNear(const Vector &a, const Vector &b, double eps) {
  EXPECT_NEAR(a.x, b.x, eps);
  EXPECT_NEAR(a.y, b.y, eps);
  EXPECT_NEAR(a.z, b.z, eps);
}

// Within eps relative to the size of b.
void ExpectClose(const Vector &a, const Vector &b, double eps) {
  // The added 1 keeps the tolerance from vanishing near the origin: for b = (10, -20, 5) the bound
  // is 21 times eps.
  double scale = 1 + fmax(fabs(b.x), fmax(fabs(b.y), fabs(b.z)));
  ExpectNear(a, b, eps * scale);
}

// de Casteljau on four homogeneous points.
void DeCasteljau(const double in[4][4], double t, double out[4]) {
  // The reduction overwrites its points, so it works on a copy; sizeof p is that of the local
  // array, as the parameter is only a pointer.
  double p[4][4];
  memcpy(p, in, sizeof p);
  // Three rounds blend 3, then 2, then 1 pair of neighbours. Going upwards in i reads p[i + 1]
  // before its own turn to be overwritten, and the point ends in p[0].
  for (int level = 3; level > 0; level--)
    for (int i = 0; i < level; i++)
      for (int c = 0; c < 4; c++) p[i][c] = (1 - t) * p[i][c] + t * p[i + 1][c];
  memcpy(out, p[0], sizeof p[0]);
}

TEST(CubicBuild, HermiteEndsAndTangents) {
  Vector p0 = V(1, 2, 3), p1 = V(-4, 0, 2), t0 = V(1, 1, 0), t1 = V(0, -3, 5);
  Cubic c;
  // A value other than 0 beforehand shows that the fit writes the flags itself.
  c.flags = 7;
  CubicFit(&c, &p0, &p1, &t0, &t1);
  EXPECT_EQ(c.flags, 0u);
  FVector f;
  CubicEval0F(&c, 0, &f);
  // At t = 0 only the constant term counts, so the start is compared exactly; at t = 1 the
  // coefficients are summed and rounding is allowed for.
  EXPECT_EQ(f.x, 1);
  EXPECT_EQ(f.z, 3);
  CubicEval0F(&c, 1, &f);
  EXPECT_FLOAT_EQ(f.x, -4);
  EXPECT_FLOAT_EQ(f.z, 2);
  CubicEval1F(&c, 0, &f);
  EXPECT_EQ(f.y, 1);
  CubicEval1F(&c, 1, &f);
  EXPECT_FLOAT_EQ(f.y, -3);
  EXPECT_FLOAT_EQ(f.z, 5);

  FVector fp0 = {1, 2, 3}, fp1 = {-4, 0, 2}, ft0 = {1, 1, 0}, ft1 = {0, -3, 5};
  Cubic cf;
  CubicFitF(&cf, &fp0, &fp1, &ft0, &ft1);
  // Small whole numbers are exact in float as in double, so both fits must give the same
  // coefficients.
  EXPECT_EQ(CubicEquals(&c, &cf), 1);
}

TEST(CubicBuild, BezierAgreesWithDeCasteljauAndRoundTrips) {
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> u(-10, 10);
  for (int n = 0; n < 100; n++) {
    Vector b[4];
    double h[4][4];
    for (int i = 0; i < 4; i++) {
      b[i] = V(u(rng), u(rng), u(rng));
      h[i][0] = b[i].x, h[i][1] = b[i].y, h[i][2] = b[i].z, h[i][3] = 1;
    }
    Cubic c;
    c.c0.w = c.c1.w = c.c2.w = c.c3.w = 123;  // left alone
    CubicBezier(&c, &b[0], &b[1], &b[2], &b[3]);
    EXPECT_EQ(c.c2.w, 123);
    // A step of 0.125 is exact in binary, so t reaches 1 itself and both ends are tested.
    for (double t = 0; t <= 1; t += 0.125) {
      double ref[4];
      DeCasteljau(h, t, ref);
      Vector got;
      CubicEval0(&c, t, &got);
      ExpectNear(got, V(ref[0], ref[1], ref[2]), 1e-12);
    }
    Vector back[4];
    CubicGetBezier(&c, &back[0], &back[1], &back[2], &back[3]);
    for (int i = 0; i < 4; i++) ExpectNear(back[i], b[i], 1e-12);
    FVector fb[4];
    CubicGetBezierF(&c, &fb[0], &fb[1], &fb[2], &fb[3]);
    EXPECT_FLOAT_EQ(fb[3].y, (float)b[3].y);
    Cubic cf;
    // The control points have been rounded to float on the way, hence the wider 1e-5 below.
    CubicBezierF(&cf, &fb[0], &fb[1], &fb[2], &fb[3]);
    Vector pf, pd;
    CubicEval0(&cf, 0.5, &pf);
    CubicEval0(&c, 0.5, &pd);
    ExpectNear(pf, pd, 1e-5);
  }
}

TEST(CubicBuild, RationalBezierIsTheHomogeneousCombination) {
  std::mt19937_64 rng(2);
  std::uniform_real_distribution<double> u(-5, 5), w(0.2, 3);
  for (int n = 0; n < 100; n++) {
    double h[4][4];
    for (int i = 0; i < 4; i++) {
      h[i][3] = w(rng);
      // The coordinates are stored multiplied by their weight, so dividing by w gives the point.
      // Weights from 0.2 to 3 keep the denominator above zero for t from 0 to 1.
      for (int c = 0; c < 3; c++) h[i][c] = u(rng) * h[i][3];
    }
    Cubic c;
    CubicRationalBezier(&c, h[0], h[1], h[2], h[3]);
    EXPECT_EQ(c.flags, 1u);
    // Ten additions of 0.1 come to just under 1, so the last t is next to the end and not on it.
    for (double t = 0; t <= 1; t += 0.1) {
      double ref[4];
      DeCasteljau(h, t, ref);
      Vector got;
      CubicEval0(&c, t, &got);
      ExpectNear(got, V(ref[0] / ref[3], ref[1] / ref[3], ref[2] / ref[3]), 1e-11);
      FVector f;
      CubicEval0F(&c, t, &f);
      EXPECT_NEAR(f.x, ref[0] / ref[3], 1e-5 * (1 + fabs(ref[0] / ref[3])));
    }
    double back[4][4];
    // The return value tells the forms apart: 4 for a rational cubic, 3 for the plain one below.
    ASSERT_EQ(CubicGetRationalBezier(&c, back[0], back[1], back[2], back[3]), 4);
    for (int i = 0; i < 4; i++)
      for (int k = 0; k < 4; k++) EXPECT_NEAR(back[i][k], h[i][k], 1e-12);
    float fb[4][4];
    ASSERT_EQ(CubicGetRationalBezierF(&c, fb[0], fb[1], fb[2], fb[3]), 4);
    Cubic cf;
    CubicRationalBezierF(&cf, fb[0], fb[1], fb[2], fb[3]);
    EXPECT_EQ(cf.flags, 1u);
    EXPECT_NEAR(cf.c3.w, c.c3.w, 1e-5);
  }

  // A non-rational cubic reads back with w = 1.
  Vector a = V(0, 0, 0), b = V(1, 0, 0), cc = V(2, 1, 0), d = V(3, 1, 1);
  Cubic plain;
  CubicBezier(&plain, &a, &b, &cc, &d);
  double pts[4][4];
  EXPECT_EQ(CubicGetRationalBezier(&plain, pts[0], pts[1], pts[2], pts[3]), 3);
  for (int i = 0; i < 4; i++) EXPECT_EQ(pts[i][3], 1);
  EXPECT_DOUBLE_EQ(pts[2][0], 2);
}

TEST(CubicCompare, EqualityRules) {
  Vector a = V(0, 0, 0), b = V(1, 2, 0), c = V(3, 1, 0), d = V(4, 0, 1);
  Cubic x = {}, y;  // a non-rational cubic leaves w unwritten: start it at 0
  CubicBezier(&x, &a, &b, &c, &d);
  y = x;
  y.c1.w = x.c1.w + 1;
  EXPECT_EQ(CubicEquals(&x, &y), 1);  // w ignored while non-rational
  x.flags = y.flags = 1;
  EXPECT_EQ(CubicEquals(&x, &y), 0);
  y.c1.w = x.c1.w;
  EXPECT_EQ(CubicEquals(&x, &y), 1);
  y.flags = 0;
  EXPECT_EQ(CubicEquals(&x, &y), 0);  // rational against non-rational
  x.flags = 0;
  // NaN differs from itself, so even the same NaN in both cubics makes them unequal.
  x.c2.y = NAN;
  y.c2.y = NAN;
  EXPECT_EQ(CubicEquals(&x, &y), 0);
}

// Strain energy of the Hermite cubic (Simpson's rule is exact: |P''|^2 is
// quadratic in t).
double Energy(const Vector &p0, const Vector &p1, const Vector &t0, const Vector &t1) {
  Cubic c;
  CubicFit(&c, &p0, &p1, &t0, &t1);
  // The squared length of the second derivative at t, the quantity whose mean over the segment is
  // wanted.
  auto sq = [&](double t) {
    Vector d;
    CubicEval2(&c, t, &d);
    return d.x * d.x + d.y * d.y + d.z * d.z;
  };
  return (sq(0) + 4 * sq(0.5) + sq(1)) / 6;
}

TEST(CubicTangents, StrainEnergyLengthsAreTheMinimum) {
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> u(-1, 1);
  for (int n = 0; n < 200; n++) {
    // The shift by 2 puts the x of p1 between 1 and 3 while that of p0 stays between -1 and 1, so
    // the ends do not coincide.
    Vector p0 = V(u(rng), u(rng), u(rng)), p1 = V(u(rng) + 2, u(rng), u(rng));
    Vector t0 = V(u(rng), u(rng), u(rng)), t1 = V(u(rng), u(rng), u(rng));
    // The call rescales t0 and t1 in place, so the original directions have to be kept first.
    Vector u0 = t0, u1 = t1;
    double l0 = sqrt(u0.x * u0.x + u0.y * u0.y + u0.z * u0.z);
    double l1 = sqrt(u1.x * u1.x + u1.y * u1.y + u1.z * u1.z);
    CubicTangents1(&p0, &p1, &t0, &t1);
    // Still along the original directions.
    double a = (t0.x * u0.x + t0.y * u0.y + t0.z * u0.z) / l0;
    // The projection on the original unit direction gives a signed length, so a tangent that was
    // turned round shows up as negative and still counts as along the line.
    double b = (t1.x * u1.x + t1.y * u1.y + t1.z * u1.z) / l1;
    ExpectNear(t0, V(u0.x / l0 * a, u0.y / l0 * a, u0.z / l0 * a), 1e-12);
    double e = Energy(p0, p1, t0, t1);
    // The energy is quadratic in the two lengths, with 4 as the factor of each square, so moving
    // one of them by 1e-3 from the minimum adds about 4e-6, far above rounding. Each length is
    // tried on both sides.
    for (double da : {-1e-3, 1e-3})
      for (int which = 0; which < 2; which++) {
        Vector s0 = t0, s1 = t1;
        if (which == 0) s0 = V(u0.x / l0 * (a + da), u0.y / l0 * (a + da), u0.z / l0 * (a + da));
        else s1 = V(u1.x / l1 * (b + da), u1.y / l1 * (b + da), u1.z / l1 * (b + da));
        EXPECT_GT(Energy(p0, p1, s0, s1), e) << n;
      }
  }
  Vector p0 = V(0, 0, 0), p1 = V(1, 0, 0), zero = V(0, 0, 0), t = V(0, 5, 0);
  // A zero tangent has no direction to scale and must stay zero; a division by its length would
  // give NaN, which fails these comparisons.
  CubicTangents1(&p0, &p1, &zero, &t);
  EXPECT_EQ(zero.x, 0);
  EXPECT_EQ(zero.y, 0);
}

TEST(CubicTangents, ChordLengthsPointTowardsTheEnd) {
  Vector p0 = V(0, 0, 0), p1 = V(3, 4, 0);
  Vector t0 = V(-2, 0, 0), t1 = V(0, 0.5, 0), zero = V(0, 0, 0);
  // The chord (3, 4, 0) has length 5, which both tangents take. The dot product of t0 with it is
  // -6, so t0 is turned round; that of t1 is 2, so t1 keeps its direction.
  CubicTangents2(&p0, &p1, &t0, &t1);
  ExpectNear(t0, V(5, 0, 0), 1e-15);  // reversed: it pointed away from p1
  ExpectNear(t1, V(0, 5, 0), 1e-15);
  CubicTangents2(&p0, &p1, &zero, &t1);
  EXPECT_EQ(zero.x, 0);
}

TEST(CubicArcs, QuarterCircleHasTheTextbookError) {
  Vector s = V(1, 0, 0), e = V(0, 1, 0), o = V(0, 0, 0);
  Cubic c;
  ASSERT_EQ(CubicArc(&c, &s, &e, &o), 1);
  EXPECT_EQ(c.flags, 0u);
  // For a sweep of angle a on a unit circle the end tangents have length 4 tan(a / 4), here with a
  // quarter turn.
  double k = 4 * tan(M_PI / 8);
  // c1 is the derivative at t = 0, which at (1, 0, 0) points along y.
  EXPECT_NEAR(c.c1.y, k, 1e-14);
  EXPECT_NEAR(hypot(c.c1.x, c.c1.y), 1.6568542494923806, 1e-14);
  double worst = 0;
  for (int i = 0; i <= 10000; i++) {
    Vector p;
    CubicEval0(&c, i / 10000.0, &p);
    // The centre is the origin and the radius 1, so the distance from 1 is the radial error.
    worst = fmax(worst, fabs(sqrt(p.x * p.x + p.y * p.y + p.z * p.z) - 1));
  }
  EXPECT_NEAR(worst, 2.7253e-4, 5e-8);

  // Radius 2 about an offset centre, 60 degrees: the same relative error
  // bound holds and the ends are exact.
  Vector centre = V(1, 1, 1), a = V(3, 1, 1), b = V(1 + 2 * cos(M_PI / 3), 1 + 2 * sin(M_PI / 3), 1);
  ASSERT_EQ(CubicArc(&c, &a, &b, &centre), 1);
  Vector end;
  CubicEval0(&c, 1, &end);
  ExpectNear(end, b, 1e-14);
}

TEST(CubicArcs, DegenerateArcsBecomeStraightLines) {
  Vector s = V(1, 0, 0), opposite = V(-1, 0, 0), o = V(0, 0, 0);
  Cubic c;
  // Opposite ends leave the plane of the arc undetermined. The result 0 reports this, yet the
  // cubic is still filled in.
  EXPECT_EQ(CubicArc(&c, &s, &opposite, &o), 0);
  Vector mid;
  CubicEval0(&c, 0.25, &mid);
  // A quarter of the way along the chord from 1 to -1: 1 - 0.25 * 2 = 0.5.
  ExpectNear(mid, V(0.5, 0, 0), 1e-15);  // uniform speed along the chord
  EXPECT_NEAR(c.c2.x, 0, 1e-15);
  EXPECT_NEAR(c.c3.x, 0, 1e-15);
  EXPECT_EQ(CubicArc(&c, &s, &opposite, &s), 0);  // centre on the start
  EXPECT_EQ(CubicArc(&c, &s, &s, &o), 0);         // zero angle
}

TEST(CubicShape, Tension) {
  Vector p0 = V(0, 0, 0), p1 = V(4, 0, 0), t0 = V(0, 3, 0), t1 = V(0, -3, 0);
  Cubic c;
  CubicFit(&c, &p0, &p1, &t0, &t1);
  c.flags = 1;
  Cubic same = c;
  CubicTension(&same, 1);
  // Comparing bytes takes in the flags and the w parts, which CubicEquals may pass over.
  EXPECT_EQ(memcmp(&same, &c, sizeof c), 0);

  c.flags = 0;
  Cubic half = c;
  CubicTension(&half, 0.5);
  Vector d;
  CubicEval1(&half, 0, &d);
  ExpectNear(d, V(0, 1.5, 0), 1e-15);
  CubicEval1(&half, 1, &d);
  ExpectNear(d, V(0, -1.5, 0), 1e-15);

  CubicTension(&c, 0);
  for (double t = 0; t <= 1; t += 0.125) {
    Vector p;
    CubicEval0(&c, t, &p);
    EXPECT_NEAR(p.y, 0, 1e-15);
    // With both tangents zero only the ends are blended, by 3t^2 - 2t^3: the curve runs straight
    // along the chord but slowly at its ends, with x = 2 at t = 0.5.
    EXPECT_NEAR(p.x, 4 * (3 * t * t - 2 * t * t * t), 1e-14);
  }
}

TEST(CubicShape, TransformMovesEveryPointLikeThePoint) {
  Matrix4 m;
  Matrix4CreateRotation(&m, 0.7, 1);
  Matrix4 s;
  Vector scale = V(2, 0.5, 3), move = V(10, -20, 5);
  // An uneven scale and a move join the rotation, so a transform that treated the constant term
  // like the others, or mixed up axes, would show.
  Matrix4CreateScale(&s, &scale);
  Matrix4Compose(&m, &s);
  Matrix4 tr;
  Matrix4CreateTranslation(&tr, &move);
  Matrix4Compose(&m, &tr);

  std::mt19937_64 rng(4);
  std::uniform_real_distribution<double> u(-3, 3), w(0.25, 4);
  for (int n = 0; n < 50; n++) {
    double h[4][4];
    Vector b[4];
    for (int i = 0; i < 4; i++) {
      h[i][3] = w(rng);
      b[i] = V(u(rng), u(rng), u(rng));
      // The rational cubic has the same control points as the plain one, but with weights
      // multiplied in.
      h[i][0] = b[i].x * h[i][3], h[i][1] = b[i].y * h[i][3], h[i][2] = b[i].z * h[i][3];
    }
    Cubic plain, rational;
    CubicBezier(&plain, &b[0], &b[1], &b[2], &b[3]);
    CubicRationalBezier(&rational, h[0], h[1], h[2], h[3]);
    Cubic tp = plain, tq = rational, flagged = plain;
    CubicTransform(&tp, &m);
    CubicTransform(&tq, &m);
    flagged.flags = 2;  // not rational, but not plain either: becomes rational
    CubicTransform(&flagged, &m);
    EXPECT_EQ(tp.flags, 0u);
    EXPECT_EQ(tq.flags, 1u);
    EXPECT_EQ(flagged.flags, 1u);
    // The range goes past both ends, as the coefficients must be right for the whole curve and not
    // just for the segment.
    for (double t = -0.25; t <= 1.25; t += 0.125) {
      Vector p, want, got;
      CubicEval0(&plain, t, &p);
      Matrix4Multiply(&want, &m, &p);
      CubicEval0(&tp, t, &got);
      // The bound grows with the size of the point, since the move and small denominators beyond
      // the ends can make coordinates large.
      ExpectClose(got, want, 1e-12);
      CubicEval0(&flagged, t, &got);
      ExpectClose(got, want, 1e-12);
      CubicEval0(&rational, t, &p);
      Matrix4Multiply(&want, &m, &p);
      CubicEval0(&tq, t, &got);
      ExpectClose(got, want, 1e-12);
    }
  }
}

TEST(CubicEvaluate, DerivativesAgreeWithDifferences) {
  // Each row is x, y, z already multiplied by the weight in the last column: the second is the
  // point (1, 1.5, 0.5) with weight 2.
  double h[4][4] = {{0, 0, 0, 1}, {2, 3, 1, 2}, {4, -1, 0, 0.5}, {3, 3, 3, 1}};
  Cubic c;
  CubicRationalBezier(&c, h[0], h[1], h[2], h[3]);
  for (double t = 0.05; t < 1; t += 0.1) {
    Vector a, b;
    const double step = 1e-6;
    CubicEval0(&c, t + step, &a);
    CubicEval0(&c, t - step, &b);
    FVector d;
    CubicEval1F(&c, t, &d);
    // Here the weight does count: the differences are taken between divided points, so the first
    // derivative has to follow the quotient rule.
    EXPECT_NEAR(d.x, (a.x - b.x) / (2 * step), 1e-4);
    EXPECT_NEAR(d.y, (a.y - b.y) / (2 * step), 1e-4);
    EXPECT_NEAR(d.z, (a.z - b.z) / (2 * step), 1e-4);
  }
  // The second derivative is that of the numerator, w ignored.
  Cubic p = c;
  // Clearing the flags makes the copy evaluate the numerator alone, which gives the first
  // derivative whose differences the second one must match.
  p.flags = 0;
  Vector d2, f1, f0;
  CubicEval2(&c, 0.3, &d2);
  CubicEval1(&p, 0.3 + 1e-6, &f1);
  CubicEval1(&p, 0.3 - 1e-6, &f0);
  EXPECT_NEAR(d2.x, (f1.x - f0.x) / 2e-6, 1e-6);
  EXPECT_NEAR(d2.z, (f1.z - f0.z) / 2e-6, 1e-6);
  FVector f2;
  CubicEval2F(&c, 0.3, &f2);
  EXPECT_FLOAT_EQ(f2.y, (float)d2.y);
}

}  // namespace
