// ctest label: thread (also run under ThreadSanitizer)
// Texture effects from render threads: concurrent first calls of the
// shading-context output types make one set of types, and effect objects
// shared by the threads (and others each thread makes and drops) read and
// write each thread's own sample vector.
#include <math.h>
#include <string.h>

#include <vector>

#include <gtest/gtest.h>

#include <brevik/config.h>

#include "faultinject.h"
#include "scenetest.h"
#include "svectest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

const int kThreads = 8;

struct EffectThreadsTest : ::testing::Test {
  void SetUp() override { ASSERT_EQ(StartSVecWithEffects(), 1); }
  void TearDown() override { StopSVecUnits(); }
};

TEST_F(EffectThreadsTest, ConcurrentFirstOutputTypesMakeOneSet) {
  static const char *const kContexts[] = {"surface", "light", "environment", "scene"};
  std::vector<XObject> got(kThreads, nullptr);
  RunTogether(kThreads, [&](int i) { got[i] = ShadeContextOutput(kContexts[i % 4]); });
  for (int i = 0; i < kThreads; i++) {
    ASSERT_NE(got[i], nullptr) << i;
    EXPECT_EQ(got[i], ShadeContextOutput(kContexts[i % 4])) << i;
  }
  EXPECT_EQ(VTypeCount(got[0]), 4);
}

TEST_F(EffectThreadsTest, SharedEffectObjectsServeEachThreadsVector) {
  ObjectRef color(TextureEffectAllocate("diffColor"));
  ObjectRef displace(TextureEffectAllocate("displace"));
  ObjectRef normal(TextureEffectAllocate("normal"));
  ASSERT_NE(color, nullptr);
  ASSERT_NE(displace, nullptr);
  ASSERT_NE(normal, nullptr);
  const int kRounds = 400;
  std::vector<int> bad(kThreads, 0);
  RunTogether(kThreads, [&](int i) {
    GVRef v(GVCreate("sample", RenderSampleVType(), 0));
    if (!v) {
      bad[i] = -1;
      return;
    }
    const float t[3] = {1, 0, 0}, b[3] = {0, 1, 0}, n[3] = {0, 0, 1};
    memcpy(SVTxtrInputPacket(v.get())->dpdu, t, 12);
    memcpy(SVTxtrInputPacket(v.get())->dpdv, b, 12);
    memcpy(SVSurfNormalPacket(v.get())->wNorm0, n, 12);
    memcpy(SVSurfNormalPacket(v.get())->wNorm, n, 12);  // kept by a zero value
    SVDisplace(v.get())->dispDist = 1;
    for (int k = 0; k < kRounds; k++) {
      const float x = (float)(i * kRounds + k) / (kThreads * kRounds);
      const float in[4] = {x, 1 - x, 0.5f, 0};
      float out[4] = {-1, -1, -1, -1};
      auto get = [&](XObject e) {
        return XCOM_METHOD(e, TXFX_SLOT_GET, TextureEffectGetMethod)(e, v.get(), out, nullptr);
      };
      auto set = [&](XObject e) {
        return XCOM_METHOD(e, TXFX_SLOT_SET, TextureEffectSetMethod)(e, v.get(), in, nullptr);
      };
      bad[i] += set(color.get()) != 0 || get(color.get()) != 0 || memcmp(out, in, 12) != 0;
      bad[i] += set(displace.get()) != 0 || get(displace.get()) != 0 || out[0] != x;
      // The mapped normal: a unit vector whatever the value.
      bad[i] += set(normal.get()) != 0 || get(normal.get()) != 0;
      const float *w = SVSurfNormalPacket(v.get())->wNorm;
      bad[i] += fabsf(w[0] * w[0] + w[1] * w[1] + w[2] * w[2] - 1) > 1e-5f;
      // An instance of its own, made and dropped on this thread.
      XObject own = TextureEffectAllocate(k % 2 ? "specAmount" : "slope");
      bad[i] += own == nullptr || get(own) != 0;
      XObjectRelease(own);
    }
  });
  for (int i = 0; i < kThreads; i++)
    EXPECT_EQ(bad[i], 0) << "thread " << i;
}

}  // namespace
