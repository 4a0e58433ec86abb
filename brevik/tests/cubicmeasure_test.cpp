// Cubic measures and subdivision: arc length against scipy's quadrature of
// |P'| (within the rectangle rule's bound), the nearest point against a
// global search by scipy (closed and rational cubics included), and splits
// and trims that reproduce the curve.
#include <brevik/cubicmeasure.h>
#include <brevik/cubicops.h>

#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "pyoracle.h"

namespace {

// With a fixed seed the sequence of cubics repeats from run to run, but it depends on the order of
// the draws: each control point takes three coordinates and then, for a rational cubic, one
// weight. An added draw changes the cubics that follow it.
Cubic RandomCubic(std::mt19937 &rng, bool rational, bool closed) {
  std::uniform_real_distribution<double> p(-1, 1), w(0.5, 2);
  double b[4][4];
  for (int i = 0; i < 4; i++) {
    for (int j = 0; j < 3; j++) b[i][j] = p(rng);
    b[i][3] = rational ? w(rng) : 1;
  }
  if (closed)
    for (int j = 0; j < 4; j++) b[3][j] = b[0][j] * b[3][3] / b[0][3];
  Cubic c;
  if (rational) {
    // CubicRationalBezier takes points already multiplied by their weight, so (0.5, 0, 0) with
    // weight 2 is passed as (1, 0, 0, 2). Dividing by the weight gives the drawn point back.
    for (int i = 0; i < 4; i++)
      for (int j = 0; j < 3; j++) b[i][j] *= b[i][3];  // homogeneous
    CubicRationalBezier(&c, b[0], b[1], b[2], b[3]);
  } else {
    Vector v[4];
    for (int i = 0; i < 4; i++) v[i] = {b[i][0], b[i][1], b[i][2]};
    // CubicBezier need not write the w coefficients of a plain cubic; zeroing first gives them a
    // defined value when the cubic is copied.
    memset(&c, 0, sizeof c);
    CubicBezier(&c, &v[0], &v[1], &v[2], &v[3]);
  }
  return c;
}

// Sends 16 numbers, c0 to c3 with x, y, z, w each, which the scripts reshape to 4 by 4. For a
// plain cubic the w column is made up as 1, 0, 0, 0 instead of read, so that w(t) is 1 for every t
// and the scripts need no second case.
void AppendCubic(std::string *s, const Cubic &c) {
  const CubicCoef *k[4] = {&c.c0, &c.c1, &c.c2, &c.c3};
  for (const CubicCoef *q : k) {
    double v[4] = {q->x, q->y, q->z, (c.flags & CUBIC_RATIONAL) ? q->w : (q == k[0] ? 1 : 0)};
    AppendNumbers(s, v, 4);
  }
}

// ---- Arc length ---------------------------------------------------------------

// Per cubic and range: scipy's quad of |P'| over the range held to [0, 1],
// the left rectangle sum with steps of 0.05, and the total variation of |P'|
// over the range (the bound of the rectangle rule's error is 0.05 times it).
const char *kLengthScript = R"(
import sys
import numpy as np
from scipy.integrate import quad
v = np.array(sys.stdin.read().split(), dtype=float).reshape(-1, 18)
out = []
for row in v:
    c = row[:16].reshape(4, 4)[:, :3]
    a, b = max(row[16], 0.0), min(row[17], 1.0)
    speed = lambda t: np.linalg.norm(c[1] + 2 * c[2] * t + 3 * c[3] * t * t)
    if a >= b:
        out += [0, 0, 0]
        continue
    exact = quad(speed, a, b, epsabs=1e-14, epsrel=1e-13, limit=200)[0]
    s, t = 0.0, a
    while t <= b - 0.05:
        s += 0.05 * speed(t)
        t += 0.05
    if b - t > 0:
        s += (b - t) * speed(t)
    x = np.linspace(a, b, 4001)[:, None]
    g = np.linalg.norm(c[1] + 2 * c[2] * x + 3 * c[3] * x * x, axis=1)
    out += [exact, s, np.abs(np.diff(g)).sum()]
print(" ".join("%.17g" % x for x in out))
)";

TEST(CubicLength, AgreesWithQuadratureWithinTheRectangleRulesBound) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> u(-0.3, 1.3);
  std::vector<Cubic> cs;
  std::vector<double> ranges;
  std::string input;
  for (int i = 0; i < 40; i++) {
    // The script drops the w column, so for the rational cubics, one in five, the reference is the
    // length of the xyz polynomial, not of the curve after division by w.
    cs.push_back(RandomCubic(rng, i % 5 == 0, false));
    // The first ten cubics use the full range. Later bounds come from [-0.3, 1.3], so some stick
    // out of [0, 1] or run backwards; the script clamps them and answers 0 when a >= b.
    double a = i < 10 ? 0 : u(rng), b = i < 10 ? 1 : u(rng);
    // This range is shorter than one step: 0.98 is already past 1 - 0.05, so the whole sum is the
    // remainder term, 0.02 times the speed at 0.98.
    if (i == 10) a = 0.98, b = 1;
    ranges.push_back(a);
    ranges.push_back(b);
    AppendCubic(&input, cs.back());
    AppendNumbers(&input, &ranges[2 * i], 2);
  }
  std::vector<double> ref = RunPythonOracle(kLengthScript, input);
  ASSERT_EQ(ref.size(), 3 * cs.size());
  for (size_t i = 0; i < cs.size(); i++) {
    double a = ranges[2 * i], b = ranges[2 * i + 1];
    CubicLengthFactors f;
    CubicLengthSetup(&cs[i], &f);
    double len = CubicArcLength(&cs[i], a, b);
    // Exact equality: measuring from prepared factors must give the same bits as measuring from
    // the cubic.
    EXPECT_EQ(len, CubicArcLengthFactored(&f, a, b));
    // This pins the rule itself, the left rectangle sum with its step, so a more accurate
    // integrator would fail here although it came closer to the true length.
    EXPECT_NEAR(len, ref[3 * i + 1], 1e-12 * (1 + len)) << i;
    // On each step the left rectangle is off by at most the step width times the variation of the
    // speed there; summed, that is 0.05 times the total variation. The 1e-12 leaves room for
    // rounding when the speed is constant.
    EXPECT_LE(fabs(len - ref[3 * i]), 0.05 * ref[3 * i + 2] + 1e-12) << i;
  }
}

TEST(CubicLength, TheEdgeCases) {
  // Evenly spaced control points make P(t) = (t, 0, 0) with speed 1, so a length equals the width
  // of its range and can be checked by hand.
  Vector b[4] = {{0, 0, 0}, {1.0 / 3, 0, 0}, {2.0 / 3, 0, 0}, {1, 0, 0}};
  Cubic c;
  CubicBezier(&c, &b[0], &b[1], &b[2], &b[3]);
  EXPECT_NEAR(CubicArcLength(&c, 0, 1), 1, 1e-14);
  EXPECT_EQ(CubicArcLength(&c, 0.3, 0.3), 0);
  // A reversed range gives 0, not a negative length.
  EXPECT_EQ(CubicArcLength(&c, 0.7, 0.3), 0);
  EXPECT_EQ(CubicArcLength(&c, -1, 2), CubicArcLength(&c, 0, 1));
  // NaN bounds count as the full range, so the result is a number and not NaN.
  EXPECT_EQ(CubicArcLength(&c, NAN, NAN), CubicArcLength(&c, 0, 1));
  CubicLengthFactors f;
  CubicLengthSetup(&c, &f);
  EXPECT_EQ(f.k0, 1);
  EXPECT_EQ(f.k2, f.k2c2 + f.k2c13);
  // A cubic that stops: the squared speed never rounds below zero into NaN.
  Vector s[4] = {{0, 0, 0}, {0, 0, 0}, {1, 1, 0}, {1, 1, 0}};
  // Doubled end points give x = y = 3t^2 - 2t^3, whose derivative 6t(1 - t) is zero at both ends,
  // where rounding could push a squared speed below zero.
  CubicBezier(&c, &s[0], &s[1], &s[2], &s[3]);
  EXPECT_TRUE(isfinite(CubicArcLength(&c, 0, 1)));
}

// ---- Nearest point ----------------------------------------------------------------

// The global minimum of |P(t)/w(t) - X| over [0, 1]: a grid, then a bounded
// search around the best grid point.
const char *kNearestScript = R"(
import sys
import numpy as np
from scipy.optimize import minimize_scalar
v = np.array(sys.stdin.read().split(), dtype=float).reshape(-1, 19)
ts = np.linspace(0, 1, 2001)
out = []
for row in v:
    c = row[:16].reshape(4, 4)
    x = row[16:19]
    def dist(t):
        t = np.asarray(t, dtype=float)[..., None]
        h = c[0] + c[1] * t + c[2] * t * t + c[3] * t ** 3
        return np.linalg.norm(h[..., :3] / h[..., 3:] - x, axis=-1)
    g = dist(ts)
    k = int(np.argmin(g))
    r = minimize_scalar(dist, bounds=(ts[max(k - 1, 0)], ts[min(k + 1, 2000)]),
                        method='bounded', options={'xatol': 1e-13})
    out.append(min(float(r.fun), g[k]))
print(" ".join("%.17g" % d for d in out))
)";

TEST(CubicNearest, FindsTheGlobalNearestPointAlsoOnClosedAndRationalCubics) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> p(-2, 2);
  std::vector<Cubic> cs;
  std::vector<Vector> xs;
  std::string input;
  for (int i = 0; i < 200; i++) {
    cs.push_back(RandomCubic(rng, i % 3 == 0, i % 4 == 0));
    xs.push_back({p(rng), p(rng), p(rng)});
    AppendCubic(&input, cs.back());
    // Passing the address of x with a count of 3 relies on x, y and z lying next to each other as
    // doubles in Vector.
    AppendNumbers(&input, &xs.back().x, 3);
  }
  std::vector<double> ref = RunPythonOracle(kNearestScript, input);
  ASSERT_EQ(ref.size(), cs.size());
  for (size_t i = 0; i < cs.size(); i++) {
    // The starting -1 can't pass for a distance, so a call that left d unwritten would fail below.
    double d = -1, t = CubicDistanceToPoint(&cs[i], &xs[i], &d);
    ASSERT_GE(t, 0);
    ASSERT_LE(t, 1);
    Vector q;
    // Evaluating the curve at the returned t ties the two results together: d must be the distance
    // at that very parameter.
    CubicEval0(&cs[i], t, &q);
    EXPECT_NEAR(d, sqrt(pow(q.x - xs[i].x, 2) + pow(q.y - xs[i].y, 2) + pow(q.z - xs[i].z, 2)),
                1e-12);
    // Distances are compared, not parameters, because two parameters can be equally near, as t = 0
    // and t = 1 are where a curve closes.
    EXPECT_NEAR(d, ref[i], 1e-9) << "cubic " << i;
    EXPECT_EQ(CubicDistanceToPoint(&cs[i], &xs[i], nullptr), t);
  }
}

TEST(CubicNearest, BeyondTheEndOfALineIsTheEnd) {
  Vector b[4] = {{0, 0, 0}, {1.0 / 3, 0, 0}, {2.0 / 3, 0, 0}, {1, 0, 0}};
  Cubic c;
  CubicBezier(&c, &b[0], &b[1], &b[2], &b[3]);
  // On the line P(t) = (t, 0, 0), x would have its foot at t = 1.5, which is held to 1 and leaves
  // a distance of 0.5. The foot of y is inside, at t = 0.25, with distance 2.
  Vector x = {1.5, 0, 0}, y = {0.25, 2, 0};
  double d;
  EXPECT_EQ(CubicDistanceToPoint(&c, &x, &d), 1.0);
  EXPECT_NEAR(d, 0.5, 1e-15);
  EXPECT_NEAR(CubicDistanceToPoint(&c, &y, &d), 0.25, 1e-12);
  EXPECT_NEAR(d, 2, 1e-12);
}

// ---- Subdivision ------------------------------------------------------------------

void ExpectSame(const Vector &a, const Vector &b, double eps) {
  // With eps 0 this demands equal coordinates, which the splits at exactly 0 and 1 rely on.
  EXPECT_NEAR(a.x, b.x, eps);
  EXPECT_NEAR(a.y, b.y, eps);
  EXPECT_NEAR(a.z, b.z, eps);
}

TEST(CubicSplit, BothPartsRetraceTheCurveAndRationalStaysRational) {
  std::mt19937 rng(3);
  for (int i = 0; i < 40; i++) {
    bool rational = i % 2 == 1;
    Cubic c = RandomCubic(rng, rational, false), first, second;
    double t = std::uniform_real_distribution<double>(0.05, 0.95)(rng);
    first.c0.w = second.c3.w = 77;  // not written for a plain cubic
    CubicSplit(&c, t, &first, &second);
    EXPECT_EQ(first.flags, rational ? 1u : 0u);
    EXPECT_EQ(second.flags, first.flags);
    if (!rational) {
      EXPECT_EQ(first.c0.w, 77);
      EXPECT_EQ(second.c3.w, 77);
    }
    for (double u : {0.0, 0.2, 0.5, 0.9, 1.0}) {
      Vector a, b;
      // Each part runs over its own [0, 1]: u on the first is t * u on the whole curve, on the
      // second t + (1 - t) * u. For t = 0.4 and u = 0.5 these are 0.2 and 0.7.
      CubicEval0(&first, u, &a);
      CubicEval0(&c, t * u, &b);
      ExpectSame(a, b, 1e-12);
      CubicEval0(&second, u, &a);
      CubicEval0(&c, t + (1 - t) * u, &b);
      ExpectSame(a, b, 1e-12);
    }
  }
}

TEST(CubicSplit, BezierSplitAndTrim) {
  // The seven output points hold both parts: o[0] to o[3] is the first, o[3] to o[6] the second,
  // and o[3] is the shared point on the curve. A split at 0 shrinks the first part to p[0] and
  // leaves the second equal to p; a split at 1 does the reverse.
  Vector p[4] = {{0, 0, 0}, {1, 2, 0}, {3, 2, 1}, {4, 0, -1}}, o[7];
  CubicBezierSplit(p, 0, o);
  for (int i = 0; i < 4; i++) ExpectSame(o[i], p[0], 0), ExpectSame(o[3 + i], p[i], 0);
  CubicBezierSplit(p, 1, o);
  for (int i = 0; i < 4; i++) ExpectSame(o[i], p[i], 0), ExpectSame(o[3 + i], p[3], 0);
  Cubic c, part;
  CubicBezier(&c, &p[0], &p[1], &p[2], &p[3]);
  CubicBezierSplit(p, 0.3, o);
  Vector at;
  CubicEval0(&c, 0.3, &at);
  ExpectSame(o[3], at, 1e-14);
  Vector tr[4];
  // An empty range at the end must collapse all four points onto p[3] exactly.
  CubicBezierTrim(p, 1, 1, tr);
  for (int i = 0; i < 4; i++) ExpectSame(tr[i], p[3], 0);
  CubicBezierTrim(p, 0.2, 0.7, tr);
  CubicBezier(&part, &tr[0], &tr[1], &tr[2], &tr[3]);
  for (double u : {0.0, 0.4, 1.0}) {
    Vector a, b;
    CubicEval0(&part, u, &a);
    // The trimmed piece covers 0.2 to 0.7, so its u = 0.4 is 0.4 on the whole curve.
    CubicEval0(&c, 0.2 + 0.5 * u, &b);
    ExpectSame(a, b, 1e-13);
  }
  FVector pf[4], of[7], tf[4];
  for (int i = 0; i < 4; i++) pf[i] = {(float)p[i].x, (float)p[i].y, (float)p[i].z};
  CubicBezierSplitF(pf, 0.3, of);
  CubicBezierTrimF(pf, 0.2, 0.7, tf);
  // The float versions are held against o and tr, which still contain the double results for the
  // same parameters: split at 0.3, trim from 0.2 to 0.7. Refilling either array earlier would
  // break this.
  for (int i = 0; i < 7; i++) EXPECT_NEAR(of[i].y, o[i].y, 1e-6);
  for (int i = 0; i < 4; i++) EXPECT_NEAR(tf[i].x, tr[i].x, 1e-6);
}

}  // namespace
