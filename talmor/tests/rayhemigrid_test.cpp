// The derivatives of a triangulated hemisphere grid against numpy: the
// irradiance of the polygonal environment the grid's hit points span
// (Lambert's polygon formula over every triangle, each of its farthest
// corner's luminance) differentiated numerically at the gather point; the
// gradient within 1 %, the radii (4 / |l|)^(1/4) of eigh's eigenvalues of
// the tangent-plane Hessian within 1 %, and the turned axes along its
// eigenvectors.  Degenerate grids give finite answers.
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/umath.h>
#include <brevik/vector.h>
#include <talmor/raytrace.h>

#include "pyoracle.h"

namespace {

// numpy: the grid's irradiance at x from its hit points P (n x n), the
// luminances and inverse distances, the triangles A B C and B D C of every
// cell; the central differences of the gradient and the tangent-plane
// Hessian at the origin (axes x and y, normal z), eigh of the latter.
const char *const kPyGrid = R"PY(
import sys, numpy as np
v = np.array(sys.stdin.read().split(), dtype=np.float64)
n = int(v[0]); rec = v[1:].reshape(n * n, 5)
P, lum, inv = rec[:, 0:3], rec[:, 3], rec[:, 4]
N = np.array([0.0, 0.0, 1.0])
tris = []
def far(ids):
    best = ids[0]
    for i in ids[1:]:
        if inv[i] < inv[best]:
            best = i
    return lum[best]
for r in range(n - 1):
    for c in range(n - 1):
        A, B, C, D = r * n + c, r * n + c + 1, (r + 1) * n + c, (r + 1) * n + c + 1
        tris.append(((A, B, C), far([A, B, C])))
        tris.append(((B, D, C), far([D, C, B])))
def E(x):
    s = 0.0
    for ids, w in tris:
        for k in range(3):
            a, b = P[ids[k]] - x, P[ids[(k + 1) % 3]] - x
            m = np.cross(a, b)
            th = np.arccos(np.clip(a @ b / np.linalg.norm(a) / np.linalg.norm(b), -1, 1))
            s += w * th * (m @ N) / np.linalg.norm(m) / (2 * np.pi)
    return s
h = 1e-4
ex, ey = np.array([h, 0, 0]), np.array([0, h, 0])
g = [(E(ex) - E(-ex)) / (2 * h), (E(ey) - E(-ey)) / (2 * h)]
h = 2e-3
ex, ey = np.array([h, 0, 0]), np.array([0, h, 0])
e0 = E(np.zeros(3))
hxx = (E(ex) - 2 * e0 + E(-ex)) / h ** 2
hyy = (E(ey) - 2 * e0 + E(-ey)) / h ** 2
hxy = (E(ex + ey) - E(ex - ey) - E(ey - ex) + E(-ex - ey)) / (4 * h * h)
lam, vec = np.linalg.eigh(np.array([[hxx, hxy], [hxy, hyy]]))
order = np.argsort(-np.abs(lam))
lam, vec = lam[order], vec[:, order]
r = (4 / np.abs(lam)) ** 0.25
print(g[0], g[1], r[0], r[1], vec[0, 1], vec[1, 1], hxy)
)PY";

// An n x n grid of hit points on the sphere of radius 2 about (0.5, -0.4,
// 0.1), seen from the origin through the strata centres of the cosine
// mapping, its luminance 0.5 + 0.2 x + 0.1 y + 0.15 x y.
std::vector<HemiSample> SphereGrid(int32_t n) {
  std::vector<HemiSample> g((size_t)n * n);
  const double c[3] = {0.5, -0.4, 0.1};
  for (int32_t i = 0; i < n; i++)
    for (int32_t j = 0; j < n; j++) {
      FVector d;
      SquareToHemisphere(((float)i + 0.5f) / (float)n, ((float)j + 0.5f) / (float)n, &d);
      const double dd[3] = {d.x, d.y, d.z};
      double b = 0.0, cc = -4.0;
      for (int k = 0; k < 3; k++)
        b -= dd[k] * c[k], cc += c[k] * c[k];
      const double t = -b + sqrt(b * b - cc);
      HemiSample &s = g[(size_t)i * n + j];
      memset(&s, 0, sizeof s);
      for (int k = 0; k < 3; k++)
        s.hitPosition[k] = (float)(t * dd[k]);
      s.inverseDistance = (float)(1.0 / t);
      s.luminance = 0.5f + 0.2f * s.hitPosition[0] + 0.1f * s.hitPosition[1] +
                    0.15f * s.hitPosition[0] * s.hitPosition[1];
    }
  return g;
}

TEST(HemisphereGrid, DerivativesMatchThePolygonFormula) {
  const int32_t n = 8;
  std::vector<HemiSample> g = SphereGrid(n);
  std::string in;
  const double count = n;
  AppendNumbers(&in, &count, 1);
  for (const HemiSample &s : g) {
    const double row[5] = {s.hitPosition[0], s.hitPosition[1], s.hitPosition[2], s.luminance, s.inverseDistance};
    AppendNumbers(&in, row, 5);
  }
  const std::vector<double> want = RunPythonOracle(kPyGrid, in);
  ASSERT_EQ(want.size(), 7u);
  const float x[3] = {0, 0, 0}, N[3] = {0, 0, 1};
  float T[3] = {1, 0, 0}, B[3] = {0, 1, 0}, radii[2] = {0, 0}, grad[2] = {0, 0};
  RayHemisphereGridDerivatives(g.data(), n, x, N, T, B, radii, grad);
  // The gradient in the fixed axes.
  const double gx = grad[0] * T[0] + grad[1] * B[0], gy = grad[0] * T[1] + grad[1] * B[1];
  const double len = hypot(want[0], want[1]);
  ASSERT_GT(len, 1e-3);
  EXPECT_LE(hypot(gx - want[0], gy - want[1]), 0.01 * len) << gx << " " << gy << " for " << want[0] << " "
                                                              << want[1];
  EXPECT_NEAR(radii[0], want[2], 0.01 * want[2]);
  EXPECT_NEAR(radii[1], want[3], 0.01 * want[3]);
  EXPECT_LE(radii[0], radii[1]);
  // The turned frame: unit, at right angles, B along the eigenvector of the smaller magnitude.
  EXPECT_GT(fabs(want[6]), 1e-3);  // the Hessian is not diagonal in x and y: the frame turns
  EXPECT_NEAR(T[0] * B[0] + T[1] * B[1] + T[2] * B[2], 0.0, 1e-6);
  EXPECT_NEAR(B[0], N[1] * T[2] - N[2] * T[1], 1e-6);
  EXPECT_NEAR(B[1], N[2] * T[0] - N[0] * T[2], 1e-6);
  EXPECT_NEAR(fabs(B[0] * want[4] + B[1] * want[5]), 1.0, 0.02);

  // Only the gradient: the frame stays and the same vector comes out.
  float T2[3] = {1, 0, 0}, B2[3] = {0, 1, 0}, g2[2];
  RayHemisphereGridDerivatives(g.data(), n, x, N, T2, B2, nullptr, g2);
  EXPECT_EQ(T2[0], 1.0f);
  EXPECT_EQ(B2[1], 1.0f);
  EXPECT_NEAR(g2[0], gx, 1e-5 + 1e-4 * len);
  EXPECT_NEAR(g2[1], gy, 1e-5 + 1e-4 * len);
}

// Degenerate grids: one point (no cell), coincident hit points and a hit at
// the gather point itself give finite answers; the edge terms of a
// coincident pair vanish.
TEST(HemisphereGrid, DegenerateGridsStayFinite) {
  const float x[3] = {0, 0, 0}, N[3] = {0, 0, 1};
  std::vector<HemiSample> one = SphereGrid(1);
  float T[3] = {1, 0, 0}, B[3] = {0, 1, 0}, radii[2], grad[2];
  RayHemisphereGridDerivatives(one.data(), 1, x, N, T, B, radii, grad);
  EXPECT_EQ(radii[0], 1e6f);
  EXPECT_EQ(radii[1], 1e6f);
  EXPECT_EQ(grad[0], 0.0f);
  EXPECT_EQ(grad[1], 0.0f);

  std::vector<HemiSample> g = SphereGrid(6);
  for (int32_t j = 1; j < 6; j++)  // the first row collapses onto one point
    memcpy(g[j].hitPosition, g[0].hitPosition, sizeof g[0].hitPosition);
  memset(g[14].hitPosition, 0, sizeof g[14].hitPosition);  // a hit at the gather point
  // and a pair in line with it
  for (int k = 0; k < 3; k++)
    g[21].hitPosition[k] = 0.5f * g[22].hitPosition[k];
  RayHemisphereGridDerivatives(g.data(), 6, x, N, T, B, radii, grad);
  for (float v : {radii[0], radii[1], grad[0], grad[1], T[0], T[1], T[2], B[0], B[1], B[2]})
    EXPECT_EQ(IEEEFloatTest(v), 0);
  HemiEdge e;
  RayHemisphereEdgeTerms(&e, g.data(), x, 0, 1);
  double h[9];
  RayHemisphereEdgeHessian(h, &e, N);
  EXPECT_EQ(e.angleFactor, 0.0);
  EXPECT_EQ(e.beta, 0.0);
  for (double v : h)
    EXPECT_EQ(v, 0.0);
}

}  // namespace
