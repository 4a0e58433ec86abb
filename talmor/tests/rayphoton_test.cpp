// The photon map: a full map keeps exactly its capacity; balancing is a
// permutation of the stored photons (power sums kept) that makes a kd-tree
// (every node splits its subtrees on its plane); 10^4 estimates equal the
// power over pi^2 r^2 of the front-facing photons of scipy's cKDTree
// nearest-neighbour set within the distance bound; the edge cases as a
// table.
#include <math.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <talmor/raytrace.h>

#include "../raytrace/raytrace_private.h"
#include "faultinject.h"
#include "pyoracle.h"
#include "testfiles.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment([] { return (int32_t)1; }, [] {}, true);

using Record = std::array<float, 9>;  // position, direction, power

Record RecordOf(const Photon &p) {
  Record r;
  memcpy(r.data(), p.position, 3 * sizeof(float));
  memcpy(r.data() + 3, p.direction, 3 * sizeof(float));
  memcpy(r.data() + 6, p.power, 3 * sizeof(float));
  return r;
}

// n photons in the unit cube, random directions and powers in [0.5, 1.5].
std::vector<Record> RandomPhotons(int n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::normal_distribution<float> g;
  std::vector<Record> photons;
  for (int i = 0; i < n; i++) {
    Record r;
    for (int k = 0; k < 3; k++)
      r[k] = u(rng);
    float l = 0.0f;
    for (int k = 3; k < 6; k++)
      r[k] = g(rng), l += r[k] * r[k];
    for (int k = 3; k < 6; k++)
      r[k] /= sqrtf(l);
    for (int k = 6; k < 9; k++)
      r[k] = 0.5f + u(rng);
    photons.push_back(r);
  }
  return photons;
}

void StoreAll(PhotonMap *map, const std::vector<Record> &photons) {
  for (const Record &r : photons) {
    const double p[3] = {r[0], r[1], r[2]};
    PhotonMapStorePhoton(map, p, &r[3], &r[6]);
  }
}

// Every node's photon lies within the bounds its ancestors' planes set.
bool IsKdTree(const PhotonMap *map, int32_t i, float lo[3], float hi[3]) {
  const int32_t n = PhotonMapNumPhotons((PhotonMap *)map);
  if (i > n)
    return true;
  const Photon &p = map->photons[i];
  for (int k = 0; k < 3; k++)
    if (p.position[k] < lo[k] || p.position[k] > hi[k])
      return false;
  if (i > map->lastInner)
    return true;
  const int axis = p.plane;
  const float keepHi = hi[axis], keepLo = lo[axis];
  hi[axis] = p.position[axis];
  const bool left = IsKdTree(map, 2 * i, lo, hi);
  hi[axis] = keepHi;
  lo[axis] = p.position[axis];
  const bool right = IsKdTree(map, 2 * i + 1, lo, hi);
  lo[axis] = keepLo;
  return left && right;
}

std::vector<Record> Slots(const PhotonMap *map) {
  std::vector<Record> v;
  for (int32_t i = 1; i <= PhotonMapNumPhotons((PhotonMap *)map); i++)
    v.push_back(RecordOf(map->photons[i]));
  return v;
}

double PowerSum(const std::vector<Record> &v) {
  double s = 0.0;
  for (const Record &r : v)
    s += (double)r[6] + r[7] + r[8];
  return s;
}

TEST(PhotonMap, BalancedTreeIsAPermutationOfTheStored) {
  const int32_t capacity = 100000;
  PhotonMap *map = nullptr;
  ASSERT_EQ(Catch([&] { map = PhotonMapCreate(capacity); }), 0);
  const std::vector<Record> offered = RandomPhotons(capacity + 1000, 9);
  StoreAll(map, offered);
  EXPECT_EQ(PhotonMapNumPhotons(map), capacity);
  EXPECT_EQ(PhotonMapMemoryUsage(map), (int64_t)(capacity + 1) * 40);
  std::vector<Record> before = Slots(map);
  const std::vector<Record> first(offered.begin(), offered.begin() + capacity);
  EXPECT_EQ(before, first);  // one thread: the first capacity photons, in order
  ASSERT_EQ(Catch([&] { PhotonMapBalanceTree(map); }), 0);
  EXPECT_EQ(map->lastInner, capacity / 2);
  std::vector<Record> after = Slots(map);
  EXPECT_NEAR(PowerSum(after), PowerSum(before), 1e-9 * PowerSum(before));
  std::sort(before.begin(), before.end());
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, before);
  float lo[3] = {-1e30f, -1e30f, -1e30f}, hi[3] = {1e30f, 1e30f, 1e30f};
  EXPECT_TRUE(IsKdTree(map, 1, lo, hi));
  PhotonMapDestroy(map);
}

// scipy: per query (position, normal, k, bound) the estimate over the
// cKDTree set: the k nearest within the bound, r the bound unless more
// than k lie within it (then the k-th distance); 0 with fewer than 4.  A
// last number 1 marks a query left out: a distance within 1e-6 of the
// bound or of the k-th one (ties).
const char *const kPyPhotons = R"PY(
import sys, numpy as np
from scipy.spatial import cKDTree
folder = sys.stdin.read().strip()
P = np.fromfile(folder + '/photons.f32', dtype='<f4').reshape(-1, 9).astype(np.float64)
Q = np.fromfile(folder + '/queries.f32', dtype='<f4').reshape(-1, 8).astype(np.float64)
tree = cKDTree(P[:, :3])
out = []
for q in Q:
    x, n, k, bound = q[:3], q[3:6], int(q[6]), q[6 + 1]
    d, i = tree.query(x, k=k + 1, distance_upper_bound=bound)
    ok = np.isfinite(d)
    d, i = d[ok], i[ok]
    skip = np.any(np.abs(d - bound) < 1e-6)
    if len(d) > k:
        skip |= abs(d[k] - d[k - 1]) < 1e-6
        r2 = d[k - 1] ** 2; d, i = d[:k], i[:k]
    else:
        r2 = bound ** 2
    e = np.zeros(3)
    if len(d) >= 4:
        front = (P[i, 3:6] @ n) < 0
        e = P[i][front, 6:9].sum(axis=0) / (np.pi * np.pi * r2)
    out += list(e) + [1.0 if skip else 0.0]
print(' '.join(repr(float(v)) for v in out))
)PY";

TEST(PhotonMap, EstimatesMatchScipysNearestPhotons) {
  const int32_t capacity = 100000;
  PhotonMap *map = nullptr;
  ASSERT_EQ(Catch([&] { map = PhotonMapCreate(capacity); }), 0);
  const std::vector<Record> photons = RandomPhotons(capacity, 13);
  StoreAll(map, photons);
  ASSERT_EQ(Catch([&] { PhotonMapBalanceTree(map); }), 0);
  ScratchDir dir("photons");
  WriteWholeFile(dir.Path("photons.f32"), std::string((const char *)photons.data(), photons.size() * sizeof(Record)));
  std::mt19937 rng(21);
  std::uniform_real_distribution<float> u(-0.05f, 1.05f);
  std::normal_distribution<float> g;
  std::vector<std::array<float, 8>> queries;
  for (int i = 0; i < 10000; i++) {
    std::array<float, 8> q;
    for (int k = 0; k < 3; k++)
      q[k] = u(rng);
    float l = 0.0f;
    for (int k = 3; k < 6; k++)
      q[k] = g(rng), l += q[k] * q[k];
    for (int k = 3; k < 6; k++)
      q[k] /= sqrtf(l);
    q[6] = i % 10 == 0 ? 500.0f : 50.0f;              // photons asked for
    q[7] = i % 3 == 0 ? 0.01f : (i % 3 == 1 ? 0.05f : 0.1f);  // the bound: fewer found, about as many, more
    queries.push_back(q);
  }
  WriteWholeFile(dir.Path("queries.f32"), std::string((const char *)queries.data(), queries.size() * 32));
  const std::vector<double> want = RunPythonOracle(kPyPhotons, dir.path());
  ASSERT_EQ(want.size(), 4u * queries.size());
  int compared = 0, lit = 0;
  for (size_t i = 0; i < queries.size(); i++) {
    if (want[4 * i + 3] != 0.0)
      continue;
    compared++;
    float e[3];
    PhotonMapEstimateIrradiance(map, queries[i].data(), queries[i].data() + 3, queries[i][7], (int32_t)queries[i][6], e);
    lit += e[0] > 0.0f;
    for (int k = 0; k < 3; k++)
      ASSERT_NEAR(e[k], want[4 * i + k], 1e-4 * want[4 * i + k] + 1e-9) << i;
  }
  EXPECT_GT(compared, 9900);
  EXPECT_GT(lit, 5000);
  PhotonMapDestroy(map);
}

TEST(PhotonMap, Cases) {
  const float down[3] = {0.0f, 0.0f, -1.0f}, up[3] = {0.0f, 0.0f, 1.0f}, one[3] = {1.0f, 1.0f, 1.0f};
  const float origin[3] = {0.0f, 0.0f, 0.0f};
  struct Case {
    const char *what;
    int32_t capacity, stored;
    int32_t backFacing;      // photons of the last ones travelling along +z (away from the surface)
    int32_t maxPhotons;
    float maxDistance;
    double want;             // the red estimate
  } cases[] = {
      {"capacity 0", 0, 5, 0, 50, 1.0f, 0.0},
      {"one photon", 1, 1, 0, 50, 1.0f, 0.0},
      {"three found", 3, 3, 0, 50, 1.0f, 0.0},
      {"five found, the bound's disc", 5, 5, 0, 50, 1.0f, 5.0 / (M_PI * M_PI)},
      {"six, an even count", 6, 6, 0, 50, 2.0f, 6.0 / (M_PI * M_PI * 4.0)},
      {"two back-facing: counted, no power", 6, 6, 2, 50, 1.0f, 4.0 / (M_PI * M_PI)},
      {"four asked of six: the fourth's distance", 6, 6, 0, 4, 1.0f, 4.0 / (M_PI * M_PI * 0.16 * 0.16)},
      {"above 1024 asks for 1024", 1100, 1100, 0, 5000, 100.0f, -1.0},
      {"a negative capacity is 0", -4, 3, 0, 50, 1.0f, 0.0},
  };
  for (const Case &c : cases) {
    PhotonMap *map = nullptr;
    ASSERT_EQ(Catch([&] { map = PhotonMapCreate(c.capacity); }), 0) << c.what;
    for (int32_t i = 0; i < c.stored; i++) {
      // photon i at 0.04 (i + 1) along x
      const double p[3] = {0.04 * (i + 1), 0.0, 0.0};
      PhotonMapStorePhoton(map, p, i >= c.stored - c.backFacing ? up : down, one);
    }
    EXPECT_EQ(PhotonMapNumPhotons(map), std::max(0, std::min(c.capacity, c.stored))) << c.what;
    ASSERT_EQ(Catch([&] { PhotonMapBalanceTree(map); }), 0);
    float e[3] = {-1, -1, -1};
    PhotonMapEstimateIrradiance(map, origin, up, c.maxDistance, c.maxPhotons, e);
    if (c.want >= 0.0) {
      EXPECT_NEAR(e[0], c.want, 1e-6 * c.want + 1e-9) << c.what;
    } else {  // 1024 nearest: r the 1024th's distance 0.04 x 1024
      const double r = 0.04 * 1024;
      EXPECT_NEAR(e[0], 1024.0 / (M_PI * M_PI * r * r), 1e-5) << c.what;
    }
    PhotonMapDestroy(map);
  }
  float e[3] = {-1, -1, -1};
  PhotonMapEstimateIrradiance(nullptr, origin, up, 1.0f, 50, e);
  EXPECT_EQ(e[0], 0.0f);
  EXPECT_EQ(PhotonMapNumPhotons(nullptr), 0);
  EXPECT_EQ(PhotonMapMemoryUsage(nullptr), 0);
  PhotonMapBalanceTree(nullptr);
}

}  // namespace
