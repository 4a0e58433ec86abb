// Catenary: both ends hit, the integrated arc length equals the cable's
// length (level ends included), the curve is the catenary scipy solves for
// the same span, rise and length; straight and folded cables; the order of
// the ends and the up axes.
#include <brevik/catenary.h>

#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "pyoracle.h"

namespace {

Catenary Make(const float a[3], const float b[3], double length, int up) {
  Catenary c;
  c.length = length;
  InitCatenary(&c, a, b, nullptr, up);
  return c;
}

double Dist(const double p[3], const float q[3]) {
  return sqrt((p[0] - q[0]) * (p[0] - q[0]) + (p[1] - q[1]) * (p[1] - q[1]) +
              (p[2] - q[2]) * (p[2] - q[2]));
}

// The length of the polyline through n + 1 points at equal steps of t.
double PolylineLength(const Catenary &c, int n) {
  double prev[3], p[3], len = 0;
  EvalCatenary(&c, 0, prev);
  for (int i = 1; i <= n; i++) {
    EvalCatenary(&c, (double)i / n, p);
    len += sqrt((p[0] - prev[0]) * (p[0] - prev[0]) + (p[1] - prev[1]) * (p[1] - prev[1]) +
                (p[2] - prev[2]) * (p[2] - prev[2]));
    memcpy(prev, p, sizeof p);
  }
  return len;
}

// scipy solves y = a cosh((u - u0) / a) through (0, 0) and (D, h) with arc
// length L: a from sqrt(L^2 - h^2) = 2 a sinh(D / (2 a)), then u0 from the
// rise.
const char *kCatenaryScript = R"(
import sys
import numpy as np
from scipy.optimize import brentq
v = [float(t) for t in sys.stdin.read().split()]
out = []
for i in range(0, len(v), 3):
    D, h, L = v[i:i + 3]
    r = np.sqrt(L * L - h * h)
    f = lambda la: np.log(2 * np.exp(la) * np.sinh(D / (2 * np.exp(la)))) - np.log(r)
    a = np.exp(brentq(f, np.log(D) - 6.5, np.log(D) + 40, xtol=1e-15, rtol=1e-15))
    # a cosh((D - u0) / a) - a cosh(u0 / a) = h, written as a product so
    # that it does not overflow inside the bracket
    g = lambda u0: 2 * a * np.sinh((D - 2 * u0) / (2 * a)) * np.sinh(D / (2 * a)) - h
    u0 = brentq(g, D / 2 - 600 * a, D / 2 + 600 * a, xtol=1e-13, rtol=1e-15)
    out += [a, u0]
print(" ".join("%.17g" % x for x in out))
)";

TEST(Catenary, RandomCablesHitBothEndsHaveTheirLengthAndAreCatenaries) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> pos(-5, 5), slack(0.001, 2.5);
  struct Case {
    Catenary c;
    float a[3], b[3];
  };
  std::vector<Case> cases;
  std::string input;
  for (int i = 0; i < 60; i++) {
    Case k;
    int up = i % 3;
    for (int j = 0; j < 3; j++) k.a[j] = (float)pos(rng), k.b[j] = (float)pos(rng);
    if (i % 4 == 0) k.b[up] = k.a[up];  // level ends
    double chord = sqrt(pow(k.a[0] - k.b[0], 2) + pow(k.a[1] - k.b[1], 2) +
                        pow(k.a[2] - k.b[2], 2));
    k.c = Make(k.a, k.b, chord * (1 + slack(rng)), up);
    double row[3] = {k.c.span, k.c.rise, k.c.length};
    AppendNumbers(&input, row, 3);
    cases.push_back(k);
  }
  std::vector<double> ref = RunPythonOracle(kCatenaryScript, input);
  ASSERT_EQ(ref.size(), 2 * cases.size());
  for (size_t i = 0; i < cases.size(); i++) {
    const Catenary &c = cases[i].c;
    int up = c.upAxis;
    double scale = c.length, p[3];
    ASSERT_GT(c.k, 0.0) << i;
    EvalCatenary(&c, 0, p);
    EXPECT_LT(Dist(p, c.low), 1e-12 * scale) << i;
    EvalCatenary(&c, 1, p);
    EXPECT_LT(Dist(p, c.high), 1e-9 * scale) << i;
    EXPECT_NEAR(PolylineLength(c, 20000), c.length, 1e-6 * c.length) << i;
    // The shape: height above the low end against scipy's catenary.
    double a = ref[2 * i], u0 = ref[2 * i + 1];
    EXPECT_NEAR(c.c, a, 1e-9 * a) << i;
    for (double t : {0.1, 0.37, 0.5, 0.81}) {
      double s = EvalCatenary(&c, t, p);
      double du[3] = {p[0] - c.low[0], p[1] - c.low[1], p[2] - c.low[2]};
      du[up] = 0;
      double u = sqrt(du[0] * du[0] + du[1] * du[1] + du[2] * du[2]);
      double want = a * cosh((u - u0) / a) - a * cosh(u0 / a);
      EXPECT_NEAR(p[up] - c.low[up], want, 1e-7 * scale) << i << " t " << t;
      EXPECT_NEAR(s, a * cosh((u - u0) / a) - a, 1e-7 * scale) << i << " t " << t;
    }
  }
}

TEST(Catenary, LevelEndsSagSymmetrically) {
  const float a[3] = {0, 3, 0}, b[3] = {4, 3, 0};
  Catenary c = Make(a, b, 5, 1);
  double p[3], q[3];
  EvalCatenary(&c, 0.5, p);
  EXPECT_NEAR(p[0], 2, 1e-12);
  EXPECT_NEAR(EvalCatenary(&c, 0.5, p), 0, 1e-12);  // the vertex is the middle
  EvalCatenary(&c, 0.2, p);
  EvalCatenary(&c, 0.8, q);
  EXPECT_NEAR(p[1], q[1], 1e-12);
  EXPECT_NEAR(p[0] + q[0], 4, 1e-12);
  EXPECT_LT(p[1], 3);
  EXPECT_EQ(c.rise, 0);
}

TEST(Catenary, EndOrderAndUpAxes) {
  const float hi[3] = {1, 2, 6}, lo[3] = {4, 6, 1};
  Catenary c1 = Make(lo, hi, 12, 2), c2 = Make(hi, lo, 12, 2);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(c1.low[i], lo[i]);
    EXPECT_EQ(c2.low[i], lo[i]);
    EXPECT_EQ(c1.direction[i], -c2.direction[i]);
  }
  EXPECT_NEAR(c1.direction[0], -0.6, 1e-7);
  EXPECT_NEAR(c1.direction[1], -0.8, 1e-7);
  EXPECT_EQ(c1.direction[2], 0);
  EXPECT_EQ(c1.span, 5);
  EXPECT_EQ(c1.rise, 5);
  double p[3], q[3];
  for (double t : {0.0, 0.3, 1.0}) {
    EvalCatenary(&c1, t, p);
    EvalCatenary(&c2, t, q);
    for (int i = 0; i < 3; i++) EXPECT_EQ(p[i], q[i]);
  }
  // Z up and an up axis out of range (taken as Y up).
  Catenary y = Make(lo, hi, 12, 1), bad = Make(lo, hi, 12, 9);
  EXPECT_EQ(bad.upAxis, 1);
  EXPECT_EQ(y.k, bad.k);
  EXPECT_EQ(y.w, bad.w);
  EXPECT_EQ(y.rise, bad.rise);
  EXPECT_EQ(y.low[1], hi[1]);  // the end lower on Y
}

TEST(Catenary, TautCablesAreStraightAndVerticalOnesFold) {
  const float a[3] = {0, 0, 0}, b[3] = {3, 4, 0};
  for (double len : {5.0, 4.0, 0.0, -1.0, (double)NAN}) {
    Catenary c = Make(a, b, len, 1);
    EXPECT_EQ(c.k, 0.0);
    double p[3];
    EXPECT_EQ(EvalCatenary(&c, 0.5, p), 0.0);
    EXPECT_NEAR(p[0], 1.5, 1e-15);
    EXPECT_NEAR(p[1], 2, 1e-15);
  }
  // Just slack enough: a huge radius, still a catenary.
  Catenary slight = Make(a, b, 5 * (1 + 1e-12), 1);
  EXPECT_GT(slight.k, 0.0);
  double p[3];
  EvalCatenary(&slight, 1, p);
  EXPECT_LT(Dist(p, b), 1e-9);
  // Ends straight above one another: down 2 from the low end, then up 6.
  const float top[3] = {1, 4, 2}, bottom[3] = {1, 0, 2};
  Catenary f = Make(top, bottom, 8, 1);
  EXPECT_EQ(f.span, 0);
  EXPECT_EQ(f.direction[0] + f.direction[1] + f.direction[2], 0);
  EXPECT_EQ(EvalCatenary(&f, 0.25, p), 0.0);
  EXPECT_EQ(p[1], -2);
  EvalCatenary(&f, 1, p);
  EXPECT_EQ(p[1], 4);
  EXPECT_EQ(p[0], 1);
  EXPECT_NEAR(PolylineLength(f, 1000), 8, 1e-12);
  Catenary same = Make(top, top, 2, 1);
  EXPECT_EQ(EvalCatenary(&same, 0.5, p), 0.0);
  EXPECT_EQ(p[1], 3);
}

}  // namespace
