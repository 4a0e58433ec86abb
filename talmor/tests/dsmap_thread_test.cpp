// ctest label: thread
// Deep shadow map lookups on eight render workers at once, over a stack of
// semi-transparent quads: all of them ask for the same uncomputed pixels.
// Each pixel is computed once (the map accounts a pixel's nodes only when
// it computes it, so a second computation shows in its size, and the
// curve it replaced would leak), and every answer a worker got during the
// race is the one the finished map gives, so no worker read a curve that
// was not yet complete.
#include <math.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <talmor/raytrace.h>
#include <talmor/shdr.h>
#include <talmor/tblx.h>

#include "../raytrace/raytrace_private.h"
#include "faultinject.h"
#include "girig.h"
#include "occluders.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartGiProgram, StopGiProgram, true);

const float kLight[3] = {0, 0, 6}, kFirst[3] = {1, 0, 0}, kSecond[3] = {0, -1, 0}, kThird[3] = {0, 0, -1};

struct Answer {
  double depth;
  float opacity[3];
  bool operator==(const Answer &o) const { return depth == o.depth && !memcmp(opacity, o.opacity, sizeof opacity); }
};

// The map's answer for a point of the receiver, on a level pushed for it.
Answer Look(Bucket *b, DSMap *map, const double p[3]) {
  Answer a{-9, {0, 0, 0}};
  GV *lv = RayPush(b);
  if (!lv)
    return a;
  LightSourcePacket *src = (LightSourcePacket *)SVLightSourcePacket(lv);
  double d[3], len = 0;
  for (int k = 0; k < 3; k++)
    d[k] = p[k] - kLight[k], len += d[k] * d[k];
  len = sqrt(len);
  for (int k = 0; k < 3; k++)
    src->direction[k] = (float)(d[k] / len);
  src->distance = (float)len;
  SVPktShadeOpacity *op = SVShadeOpacityPacket(lv);
  memset(op->opacity, 0, sizeof op->opacity);
  if (Catch([&] { a.depth = DSMapRayEvaluate(map, lv, 0.0f); }) == 0)
    memcpy(a.opacity, op->opacity, sizeof a.opacity);
  RayPop(b);
  return a;
}

TEST(DSMapThreads, WorkersComputeEachPixelOnceAndReadWholeCurves) {
  ASSERT_NE(VolumeLock(), nullptr);
  gOpacity.clear();
  TraceScene scene(true);
  ASSERT_EQ(Catch([&] {
              AddOccluders(scene, {Quad(3.5f, -1.2f, -1.2f, 0.3f, 0.8f, 0.3f),
                                   Quad(2.5f, -0.5f, -1.0f, 1.0f, 0.5f, 0.5f),
                                   Quad(1.5f, -1.5f, -0.5f, 0.5f, 1.2f, 0.2f)});
            }),
            0);
  ShadeTestHooks hooks = {nullptr, OpacityHook};
  ShadeSetTestHooks(&hooks);
  const int kThreads = 8, kRes = 16;
  std::vector<std::unique_ptr<GiRig>> rigs;
  for (int t = 0; t < kThreads; t++)
    rigs.push_back(std::make_unique<GiRig>(&scene));
  for (int32_t mono : {0, 1}) {
    SCOPED_TRACE(mono);
    DSMap *map = nullptr;
    ASSERT_EQ(Catch([&] { map = DSMapCreate(&scene, kRes, mono, 0); }), 0);
    DSMapSetTransform(map, kLight, kFirst, kSecond, kThird, 0.6f);
    std::vector<std::array<double, 3>> points;
    for (int i = 0; i < 14; i++)
      for (int j = 0; j < 14; j++)
        points.push_back({-2.2 + 4.4 * i / 13, -2.2 + 4.4 * j / 13, 0.0});
    std::vector<std::vector<Answer>> got(kThreads, std::vector<Answer>(points.size()));
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
      threads.push_back(EngineThread([&, t] {
        std::vector<size_t> order(points.size());
        std::iota(order.begin(), order.end(), 0);
        std::shuffle(order.begin(), order.end(), std::mt19937(40 + t));
        ready++;
        while (ready.load() < kThreads)
          std::this_thread::yield();
        for (size_t i : order)
          got[t][i] = Look(rigs[t]->b, map, points[i].data());
      }));
    for (std::thread &t : threads)
      t.join();
    int64_t nodes = 0;
    int computed = 0;
    for (int32_t y = 0; y < kRes; y++)
      for (int32_t x = 0; x < kRes; x++) {
        const int32_t n = DSMapSampleCount(map, x, y, 0);
        if (n >= 0)
          computed++, nodes += n;
      }
    EXPECT_GT(computed, kRes * kRes / 2);
    EXPECT_GT(nodes, 2 * computed);  // curves of several surfaces
    EXPECT_EQ(DSMapSizeOf(map), (int64_t)kRes * kRes * 32 + nodes * (mono ? 12 : 20));
    int shadowed = 0;
    for (size_t i = 0; i < points.size(); i++) {
      const Answer want = Look(rigs[0]->b, map, points[i].data());
      ASSERT_GE(want.depth, 0.0);
      shadowed += want.depth > 0.0;
      for (int t = 0; t < kThreads; t++)
        ASSERT_TRUE(got[t][i] == want) << "worker " << t << " point " << i << ": " << got[t][i].depth << " "
                                       << got[t][i].opacity[0] << " against " << want.depth << " "
                                       << want.opacity[0];
    }
    EXPECT_GT(shadowed, 20);
    DSMapDestroy(map, 0);
  }
  rigs.clear();
  ShadeSetTestHooks(nullptr);
  gOpacity.clear();
}

}  // namespace
