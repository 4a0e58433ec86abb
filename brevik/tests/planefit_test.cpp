// Plane fitting: the least-squares normal against numpy (lstsq for noisy
// sets, the smallest right singular vector for planar ones), and the seed and
// thinnest-axis fall-backs.
#include <brevik/planefit.h>

#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "pyoracle.h"

namespace {

void ExpectVec(const Vector &v, double x, double y, double z, double eps) {
  EXPECT_NEAR(v.x, x, eps);
  EXPECT_NEAR(v.y, y, eps);
  EXPECT_NEAR(v.z, z, eps);
}

int32_t Fit(PlaneFit *f, const std::vector<Vector> &pts) {
  PlaneFitStart(f);
  for (const Vector &p : pts) PlaneFitAddPos(f, &p);
  return PlaneFitDone(f);
}

// For every set: the normal of the least-squares solution of P n = 1, and
// the smallest right singular vector of the centred points, each turned away
// from the origin.
const char *kPlaneScript = R"(
for P in point_sets():
    n = len(P)
    c = P.mean(axis=0)
    ls = np.linalg.lstsq(P, np.ones(n), rcond=None)[0]
    ls /= np.linalg.norm(ls)
    sv = np.linalg.svd(P - c)[2][-1]
    if ls @ c < 0: ls = -ls
    if sv @ c < 0: sv = -sv
    print(' '.join(repr(float(x)) for x in np.concatenate([ls, sv])))
)";

TEST(PlaneFitNumpy, NormalsOfThousandPointSets) {
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> u(-1, 1);
  std::normal_distribution<double> g(0, 1);
  const int kSets = 1000;
  std::vector<std::vector<Vector>> sets;
  std::string in;
  for (int s = 0; s < kSets; s++) {
    // Even sets carry noise of 1e-2, odd ones lie on their plane up to 1e-12.
    double sigma = (s & 1) ? 1e-12 : 1e-2;
    Vector n = {g(rng), g(rng), g(rng)};
    double ln = sqrt(n.x * n.x + n.y * n.y + n.z * n.z);
    n = {n.x / ln, n.y / ln, n.z / ln};
    Vector a = fabs(n.x) < 0.9 ? Vector{0, -n.z, n.y} : Vector{-n.z, 0, n.x};
    double la = sqrt(a.x * a.x + a.y * a.y + a.z * a.z);
    a = {a.x / la, a.y / la, a.z / la};
    Vector b = {n.y * a.z - n.z * a.y, n.z * a.x - n.x * a.z, n.x * a.y - n.y * a.x};
    double d = 2 + 8 * (u(rng) + 1) / 2;
    int count = 10 + s % 40;
    std::vector<Vector> pts;
    for (int i = 0; i < count; i++) {
      double x = 3 * u(rng), y = 3 * u(rng), z = d + sigma * g(rng);
      pts.push_back(Vector{z * n.x + x * a.x + y * b.x, z * n.y + x * a.y + y * b.y,
                           z * n.z + x * a.z + y * b.z});
    }
    AppendPointSet(&in, &pts[0].x, pts.size());
    sets.push_back(pts);
  }
  std::vector<double> r = RunPythonOracle((std::string(kPyPointSets) + kPlaneScript).c_str(), in);
  ASSERT_EQ(r.size(), (size_t)kSets * 6);
  for (int s = 0; s < kSets; s++) {
    PlaneFit f;
    ASSERT_EQ(Fit(&f, sets[s]), 1) << s;
    const double *ls = &r[6 * s], *sv = &r[6 * s + 3];
    ExpectVec(f.normal, ls[0], ls[1], ls[2], 1e-9);
    if (s & 1) ExpectVec(f.normal, sv[0], sv[1], sv[2], 1e-9);
    Vector mean = {0, 0, 0};
    for (const Vector &p : sets[s]) mean = {mean.x + p.x, mean.y + p.y, mean.z + p.z};
    double k = 1.0 / sets[s].size();
    ExpectVec(f.centre, mean.x * k, mean.y * k, mean.z * k, 1e-12);
  }
}

TEST(PlaneFitCases, AxisPlanesAndFallbacks) {
  PlaneFit f;
  std::vector<Vector> up = {{0, 0, 5}, {1, 0, 5}, {0, 1, 5}, {2, 3, 5}};
  EXPECT_EQ(Fit(&f, up), 1);
  ExpectVec(f.normal, 0, 0, 1, 1e-13);
  ExpectVec(f.centre, 0.75, 1, 5, 1e-15);
  std::vector<Vector> down = {{0, 0, -5}, {1, 0, -5}, {0, 1, -5}, {2, 3, -5}};
  EXPECT_EQ(Fit(&f, down), 1);
  ExpectVec(f.normal, 0, 0, -1, 1e-13);

  // Through the origin: singular, the seed normal of the first three points.
  std::vector<Vector> flat = {{1, 0, 0}, {0, 1, 0}, {-1, -1, 0}, {3, 2, 0}};
  EXPECT_EQ(Fit(&f, flat), 1);
  ExpectVec(f.normal, 0, 0, 1, 1e-15);

  // Collinear seeds are replaced by later points.
  std::vector<Vector> lateSeed = {{1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {0, 0, 1}, {5, 0, 2}};
  EXPECT_EQ(Fit(&f, lateSeed), 1);
  EXPECT_NEAR(fabs(f.normal.y), 1, 1e-15);

  // A line along x: the thinnest axis, z on the tie.
  std::vector<Vector> line = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {5, 0, 0}};
  EXPECT_EQ(Fit(&f, line), -1);
  ExpectVec(f.normal, 0, 0, 1, 0);
  EXPECT_EQ(f.bounds.extent[0], 5);  // filled by the fall-back

  // A single point: z, turned away from the origin.
  std::vector<Vector> one = {{1, 2, -3}};
  EXPECT_EQ(Fit(&f, one), -1);
  ExpectVec(f.normal, 0, 0, -1, 0);
  ExpectVec(f.centre, 1, 2, -3, 0);

  // Nothing added: result 0, record untouched.
  PlaneFitStart(&f);
  PlaneFit before = f;
  EXPECT_EQ(PlaneFitDone(&f), 0);
  EXPECT_EQ(memcmp(&f, &before, sizeof f), 0);
}

TEST(PlaneFitCases, FloatPointsAccumulateInDoubles) {
  std::mt19937_64 rng(2);
  std::uniform_real_distribution<float> u(-1, 1);
  PlaneFit a, b;
  PlaneFitStart(&a);
  PlaneFitStart(&b);
  for (int i = 0; i < 100; i++) {
    FVector fp = {u(rng) * 100, u(rng) * 100, 7 + u(rng) * 0.1f};
    Vector dp = {fp.x, fp.y, fp.z};
    PlaneFitAddPosF(&a, &fp);
    PlaneFitAddPos(&b, &dp);
  }
  EXPECT_EQ(a.count, 100);
  EXPECT_EQ(memcmp(&a, &b, sizeof a), 0);
  EXPECT_EQ(PlaneFitDone(&a), 1);
  EXPECT_GT(a.normal.z, 0.99);
}

}  // namespace
