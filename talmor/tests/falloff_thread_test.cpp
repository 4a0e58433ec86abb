// ctest label: thread
// One falloff remap with a texture stage (a linked constant layer writing
// "falloffValue") shared by eight threads, as the deformer's batch workers
// share it: every thread's batch weights of its own points equal what one
// thread alone computes, byte for byte.
#include <math.h>
#include <string.h>

#include <atomic>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/config.h>
#include <brevik/exotype.h>
#include <brevik/guid.h>
#include <brevik/undo.h>
#include <talmor/dfrm.h>
#include <talmor/iloc.h>
#include <talmor/psys.h>
#include <talmor/shade.h>

#include "../dfrm/dfrmint.h"
#include "faultinject.h"
#include "shadetest.h"
#include "svectest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

// A ramp along X with the batch form: w = clamp(x, 0, 1).
float RampWeight(XObject, const FVector *p, Vertex *, void *) { return fminf(fmaxf(p->x, 0.0f), 1.0f); }
// Each weight goes through the single-point form, so the batch and single forms cannot disagree.
// Nothing but `w` is written, which lets several threads run it at once on separate outputs.
KxResult RampBatch(XObject self, const VFarray *p, Vertex *const *, void *const *, float *w, int32_t n) {
  for (int32_t i = 0; i < n; i++) {
    const FVector q = {p->x[i], p->y[i], p->z[i]};
    w[i] = RampWeight(self, &q, nullptr, nullptr);
  }
  return 0;
}
KxResult RampBounds(XObject, DeformBounds *) { return 0; }
KxResult RampBind(XObject, XObject, const Matrix4 *) { return 0; }
// Registered by address, so the table needs static lifetime.
IKxFalloffMethods gRamp = {nullptr, nullptr, nullptr, RampBounds, RampWeight, RampBatch, RampBind};

class FalloffThreads : public ShadeSceneTest {
 protected:
  void SetUp() override {
    ShadeSceneTest::SetUp();
    ConfigMasterEnable();
    ASSERT_EQ(PSysStartup(), 1);
    ASSERT_EQ(DeformStartup(), 1);
    ASSERT_EQ(Catch([] {
                // The guard keeps a second SetUp in the same process from defining the name twice.
                if (!XCOMObjectDefined("tst.ramp")) {
                  XCOMDefineObject("tst.ramp", nullptr);
                  XCOMAddInterface("tst.ramp", GUIDLookup(IKX_FALLOFF_IID_TEXT), (XCOMMethod *)&gRamp);
                }
              }),
              0);
    Settle();
  }
  void TearDown() override {
    // Released before the shutdowns, which undo SetUp's starts in reverse order.
    XObjectRelease(raw);
    DeformShutdown();
    PSysShutdown();
    ShadeSceneTest::TearDown();
  }
  XObject raw = nullptr;
};

TEST_F(FalloffThreads, EightWorkersShareOneRemapAndGetOneThreadsWeights) {
  CineAction *setup = CineActionGetDefault(scene, CINE_ACTION_SETUP);
  CineItem *falloff = nullptr;
  UndoSuspendBegin();
  EXPECT_EQ(InBlock([&] { falloff = CineItemCreate(scene, 26); }), 0);
  // Undo resumes before the assertion below, whose early return would otherwise leave it
  // suspended.
  UndoSuspendEnd();
  ASSERT_TRUE(falloff);
  CineItem *layer = Make(CineLookupType("constant"));
  SetEffect(layer, "falloffValue");
  LinkLoc(layer, falloff);
  raw = XObjectAllocate("tst.ramp", nullptr, GUIDLookup(IKX_FALLOFF_IID_TEXT));
  ExoType *type = ExoTypeLookup(0, "objref");
  ASSERT_EQ(InBlock([&] {
              // The linked constant scales the ramp's weight by 0.5: a point at x = 0.6 gets 0.3.
              CineActionSetValue(setup, layer, TLAYER_CHAN_FIRST, 0.5, 0.0, 0);
              void *v = type->alloc(type);
              type->method(type, v, EXO_M_SET, raw);
              CineActionSetCustom(setup, falloff, 29, v);
            }),
            0);
  eval = CineEvalCreate(scene);
  CineEvalSetAction(eval, setup);
  ASSERT_EQ(CinemaEvaluate(eval), 0);
  // Evaluation puts a remap object in the channel where the raw ramp was stored. The type check
  // below makes sure the threads call that remap and not the bare ramp.
  XObject remap = (XObject)CineEvalChannelVal(eval, falloff, 29);
  ASSERT_TRUE(remap);
  ASSERT_STREQ(XObjectType(remap), "falloff.remap");
  const IKxFalloffMethods *m = (const IKxFalloffMethods *)remap->methods;
  const int kThreads = 8, kPoints = 512, kRounds = 40;
  std::vector<std::vector<float>> xs(kThreads, std::vector<float>(kPoints)), ys = xs, zs = xs, want = xs;
  // x runs from -0.25 up to at most 1.245, so points fall on both sides of the clamp as well as
  // inside it. The 13 * t shift gives each thread its own points: i = 0 yields -0.25 for thread 0
  // and -0.185 for thread 1. Weights mixed up between threads would therefore show.
  for (int t = 0; t < kThreads; t++)
    for (int i = 0; i < kPoints; i++)
      xs[t][i] = (float)((i * 7 + t * 13) % 300) / 200.0f - 0.25f, ys[t][i] = 0.1f * t, zs[t][i] = -0.5f;
  // The reference weights are finished before any worker starts; after that `want` is only read.
  for (int t = 0; t < kThreads; t++) {
    const VFarray p = {xs[t].data(), ys[t].data(), zs[t].data()};
    ASSERT_EQ(m->BatchWeights(remap, &p, nullptr, nullptr, want[t].data(), kPoints), 0);
  }
  // The texture stage halves the ramp.
  EXPECT_FLOAT_EQ(want[0][0], 0.5f * fminf(fmaxf(xs[0][0], 0.0f), 1.0f));
  // Workers only count failures here, and the test thread checks the total once.
  std::atomic<int> wrong{0};
  RunTogether(kThreads, [&](int t) {
    // The output buffer belongs to one thread, leaving the remap as the object under contention.
    std::vector<float> got(kPoints);
    const VFarray p = {xs[t].data(), ys[t].data(), zs[t].data()};
    // Repeating makes overlapping calls likelier: 8 threads by 40 rounds is 320 batches. An error
    // code or a byte mismatch adds one per batch.
    for (int r = 0; r < kRounds; r++)
      if (m->BatchWeights(remap, &p, nullptr, nullptr, got.data(), kPoints) != 0 ||
          memcmp(got.data(), want[t].data(), sizeof(float) * kPoints) != 0)
        wrong++;
  });
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
