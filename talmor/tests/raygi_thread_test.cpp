// ctest label: thread
// The global-illumination stores under eight worker threads.  The
// irradiance cache: every thread stores values and looks them up at once,
// in both placements; every lookup sees whole values only (all stored
// values are equal, so any estimate is exactly that value), the counts are
// the insertions, and afterwards every value is found.  The photon map:
// eight threads offer capacity + 1000 photons; exactly the capacity is
// kept, each a photon offered, the box theirs, and balancing permutes them.
#include <string.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <talmor/raytrace.h>

#include "../raytrace/raytrace_private.h"
#include "faultinject.h"
#include "girig.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartGiProgram, StopGiProgram, true);

const float kUp[3] = {0.0f, 0.0f, 1.0f}, kX[3] = {1.0f, 0.0f, 0.0f}, kDown[3] = {0.0f, 0.0f, -1.0f};
const float kE[3] = {1.0f, 2.0f, 3.0f}, kE2[3] = {4.0f, 5.0f, 6.0f}, kZero[3] = {0.0f, 0.0f, 0.0f};

TEST(GlobalIlluminationThreads, CacheStoresAndLookupsAtOnce) {
  for (int32_t overlap : {0, 1}) {
    GiRig rig;
    IrrCache *cache = rig.NewCache(overlap, 0.5f, 40.0f);
    IrrCacheSetLock(cache, 1);  // lookups only: no new values are computed
    const int kThreads = 8, kValues = 1000;
    std::atomic<int> torn{0}, answered{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
      threads.push_back(EngineThread([&, t] {
        Bucket b{};
        b.settings = rig.rs;
        b.irrCache = cache;
        b.rayDepth = 0;
        std::mt19937 rng(100 + t);
        std::uniform_real_distribution<float> u(-2.0f, 2.0f);
        for (int i = 0; i < kValues; i++) {
          const float p[3] = {u(rng), u(rng), 0.0f};
          IrrCacheStoreValue(cache, p, kUp, kX, kE, kE2, kZero, kZero, 0.3f + 0.1f * (float)(i % 3), 0.3f, i % 2, 0);
          const float q[3] = {u(rng), u(rng), 0.0f};
          float e[3], e2[3], nearest[3];
          b.nestingCounters[3] = i % 2;
          if (!IrrCacheEstimateIrradiance(&b, q, kDown, rig.normal(), 0.0f, 0.1f, 0.1f, e, e2, nearest))
            continue;
          answered++;
          for (int k = 0; k < 3; k++)
            if (!(fabsf(e[k] - kE[k]) <= 1e-5f * kE[k]) || !(fabsf(e2[k] - kE2[k]) <= 1e-5f * kE2[k]))
              torn++;
        }
      }));
    for (std::thread &t : threads)
      t.join();
    EXPECT_EQ(torn.load(), 0) << "overlap " << overlap;
    EXPECT_GT(answered.load(), kThreads * kValues / 4) << "overlap " << overlap;
    EXPECT_EQ(IrrCacheNumValues(cache, 0), kThreads * kValues / 2);
    EXPECT_EQ(IrrCacheNumValues(cache, 1), kThreads * kValues / 2);
    // Every value stored is found where it was stored.
    for (int t = 0; t < kThreads; t++) {
      std::mt19937 rng(100 + t);
      std::uniform_real_distribution<float> u(-2.0f, 2.0f);
      rig.b->nestingCounters[3] = 0;
      for (int i = 0; i < kValues; i++) {
        const float p[3] = {u(rng), u(rng), 0.0f};
        u(rng), u(rng);
        rig.b->nestingCounters[3] = i % 2;
        float e[3], nearest[3];
        ASSERT_EQ(IrrCacheEstimateIrradiance(rig.b, p, kDown, rig.normal(), 0.0f, 0.1f, 0.1f, e, nullptr, nearest), 1);
      }
    }
  }
}

TEST(GlobalIlluminationThreads, PhotonsFromEightThreads) {
  const int32_t capacity = 100000, kThreads = 8, perThread = (capacity + 1000) / kThreads;
  PhotonMap *map = nullptr;
  ASSERT_EQ(Catch([&] { map = PhotonMapCreate(capacity); }), 0);
  std::vector<std::vector<std::array<float, 9>>> offered(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    std::mt19937 rng(7 + t);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int i = 0; i < perThread; i++) {
      std::array<float, 9> r;
      for (float &x : r)
        x = u(rng);
      offered[t].push_back(r);
    }
  }
  for (int t = 0; t < kThreads; t++)
    threads.push_back(EngineThread([&, t] {
      for (const auto &r : offered[t]) {
        const double p[3] = {r[0], r[1], r[2]};
        PhotonMapStorePhoton(map, p, &r[3], &r[6]);
      }
    }));
  for (std::thread &t : threads)
    t.join();
  ASSERT_EQ(PhotonMapNumPhotons(map), capacity);
  std::vector<std::array<float, 9>> all, kept;
  for (const auto &v : offered)
    all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  float lo[3] = {1e16f, 1e16f, 1e16f}, hi[3] = {-1e16f, -1e16f, -1e16f};
  for (int32_t i = 1; i <= capacity; i++) {
    std::array<float, 9> r;
    memcpy(r.data(), map->photons[i].position, sizeof r);
    ASSERT_TRUE(std::binary_search(all.begin(), all.end(), r)) << i;
    kept.push_back(r);
    for (int k = 0; k < 3; k++)
      lo[k] = std::min(lo[k], r[k]), hi[k] = std::max(hi[k], r[k]);
  }
  for (int k = 0; k < 3; k++) {
    EXPECT_EQ(map->boxMin[k], lo[k]);
    EXPECT_EQ(map->boxMax[k], hi[k]);
  }
  ASSERT_EQ(Catch([&] { PhotonMapBalanceTree(map); }), 0);
  std::vector<std::array<float, 9>> after;
  for (int32_t i = 1; i <= capacity; i++) {
    std::array<float, 9> r;
    memcpy(r.data(), map->photons[i].position, sizeof r);
    after.push_back(r);
  }
  std::sort(kept.begin(), kept.end());
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, kept);
  PhotonMapDestroy(map);
}

}  // namespace
