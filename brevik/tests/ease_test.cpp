// Interpolation weights and easing: the Lagrange weights against
// scipy.interpolate.lagrange, the Hermite weights against the cubics they
// must reproduce, and the eased fractions with their flags.
#include <brevik/ease.h>

#include <gtest/gtest.h>

#include <math.h>

#include <random>
#include <string>
#include <vector>

#include "pyoracle.h"

namespace {

// The weight of each node is scipy's Lagrange polynomial through the nodes
// -1, 0, 1, 2 with that node's value 1 and the others 0, at t.
const char *kLagrangeScript = R"(
import sys
import numpy as np
from scipy.interpolate import lagrange
ts = np.array(sys.stdin.read().split(), dtype=float)
nodes = np.array([-1.0, 0.0, 1.0, 2.0])
polys = [lagrange(nodes, np.eye(4)[k]) for k in range(4)]
print(" ".join("%.17g" % p(t) for t in ts for p in polys))
)";

TEST(Weights, LagrangeWeightsAreScipysLagrangeBasis) {
  // The list holds all four nodes, points between them and 3.5, which lies outside and tests
  // extrapolation.
  std::vector<double> ts = {0, 1, 0.5, -1, 2, -0.75, 3.5};
  std::mt19937 rng(2);
  for (int i = 0; i < 40; i++) ts.push_back(std::uniform_real_distribution<double>(-1, 2)(rng));
  std::string input;
  AppendNumbers(&input, ts.data(), ts.size());
  std::vector<double> ref = RunPythonOracle(kLagrangeScript, input);
  // The script prints four weights for each t, so weight k of point i is ref[4 * i + k].
  ASSERT_EQ(ref.size(), 4 * ts.size());
  for (size_t i = 0; i < ts.size(); i++) {
    double w[4];
    CubicCoefficients(ts[i], w);
    for (int k = 0; k < 4; k++) EXPECT_NEAR(w[k], ref[4 * i + k], 1e-12) << ts[i];
    // Interpolating the constant 1 must give 1, so the weights sum to 1 at any t.
    EXPECT_NEAR(w[0] + w[1] + w[2] + w[3], 1.0, 1e-12);
  }
  double w[4];
  CubicCoefficients(0, w);
  EXPECT_EQ(w[1], 1);
  EXPECT_EQ(w[0] + w[2] + w[3], 0);
  CubicCoefficients(1, w);
  EXPECT_EQ(w[2], 1);
}

TEST(Weights, HermiteWeightsReproduceEveryCubic) {
  // Any cubic p is p(0) h0 + p(1) h1 + p'(0) h2 + p'(1) h3.
  const double c[4] = {0.7, -1.3, 2.1, 0.4};
  auto p = [&](double t) { return c[0] + c[1] * t + c[2] * t * t + c[3] * t * t * t; };
  // The derivative c1 + 2 c2 t + 3 c3 t² taken at 0 and 1; here d1 = -1.3 + 4.2 + 1.2 = 4.1.
  double d0 = c[1], d1 = c[1] + 2 * c[2] + 3 * c[3];
  for (double t : {-0.5, 0.0, 0.2, 0.5, 0.9, 1.0, 1.7}) {
    double w[4];
    Hermite(t, w);
    EXPECT_NEAR(p(0) * w[0] + p(1) * w[1] + d0 * w[2] + d1 * w[3], p(t), 1e-13) << t;
  }
  double w[4];
  Hermite(0, w);
  EXPECT_EQ(w[0], 1);
  EXPECT_EQ(w[1] + w[2] + w[3], 0);
  Hermite(1, w);
  EXPECT_EQ(w[1], 1);
  Hermite(0.5, w);
  EXPECT_EQ(w[0], 0.5);
  // At 0.5 the start-slope weight t³ - 2t² + t is 0.125 - 0.5 + 0.5 = 0.125, and the end-slope
  // weight t³ - t² is -0.125.
  EXPECT_EQ(w[2], 0.125);
  EXPECT_EQ(w[3], -0.125);
}

TEST(Easing, EndsSlopesAndShapes) {
  // Each pair holds the slope at the start and at the end of the curve.
  const double smooth[2] = {0, 0}, linear[2] = {1, 1}, steep[2] = {3, -2};
  for (const double *s : {smooth, linear, steep}) {
    EXPECT_EQ(EaseFraction(s, 1.2), 1);
    EXPECT_EQ(EaseFraction(s, 1.0), 1);
    EXPECT_EQ(EaseFraction(s, -0.1), 0);
    // NaN must come out as 0, not spread into the result.
    EXPECT_EQ(EaseFraction(s, NAN), 0);
    // The slopes at the ends.
    double h = 1e-6;
    // One-sided quotients are off by a few times h, well within the 1e-5 allowed.
    EXPECT_NEAR(EaseFraction(s, h) / h, s[0], 1e-5);
    EXPECT_NEAR((1 - EaseFraction(s, 1 - h)) / h, s[1], 1e-5);
  }
  for (double t : {0.1, 0.3, 0.77}) {
    EXPECT_NEAR(EaseFraction(linear, t), t, 1e-15);
    EXPECT_NEAR(EaseFraction(smooth, t), t * t * (3 - 2 * t), 1e-15);
  }
  // Mirroring runs the fraction up to 1 at the middle and back down, and reversing then takes it
  // from 1. So 0.25 becomes 0.5 and then 0.5, while the middle becomes 1 and then 0.
  EaseShape both = {0.5, 2, EASE_REVERSE | EASE_MIRROR};
  EXPECT_EQ(EaseFracShape(&both, 0), 1);
  EXPECT_EQ(EaseFracShape(&both, 1), 1);
  EXPECT_EQ(EaseFracShape(&both, 0.5), 0);
  const double s[2] = {0.5, 2};
  EXPECT_EQ(EaseFracShape(&both, 0.25), EaseFraction(s, 0.5));
  EXPECT_EQ(EaseFracShape(&both, 0.75), EaseFraction(s, 0.5));
  EaseShape rev = {0.5, 2, EASE_REVERSE}, mirror = {0.5, 2, EASE_MIRROR}, plain = {0.5, 2, 0};
  // Reversing acts on the input, not the result; the unequal slopes 0.5 and 2 tell the two apart.
  EXPECT_EQ(EaseFracShape(&rev, 0.3), EaseFraction(s, 0.7));
  EXPECT_EQ(EaseFracShape(&mirror, 0.2), EaseFraction(s, 0.4));
  // Written as 2 - 1.6 because the comparison is exact and that difference is not the same double
  // as 0.4.
  EXPECT_EQ(EaseFracShape(&mirror, 0.8), EaseFraction(s, 2 - 1.6));
  EXPECT_EQ(EaseFracShape(&plain, 0.3), EaseFraction(s, 0.3));
}

}  // namespace
