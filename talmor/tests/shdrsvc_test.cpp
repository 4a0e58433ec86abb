// The shading utility on "global": Fresnel against numpy, square to disc,
// ray roulette at half the threshold inside scipy's binomial 99.9%
// interval, the bucket's random numbers and 2D samples; shader accessors:
// each layer once, a walk a visitor ends, a spawned accessor that outlives
// its original, the current layer.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/guid.h>
#include <brevik/jitter.h>
#include <brevik/plug.h>
#include <brevik/umath.h>
#include <talmor/render_records.h>
#include <talmor/rndjob.h>
#include <talmor/shdr.h>

#include "../shdr/shdrint.h"
#include "faultinject.h"
#include "layerkindtest.h"
#include "pyoracle.h"

namespace {

int32_t Start() {
  return StartInOrder({{StartLayerKindProgram, StopLayerKindProgram},
                       {[] { return (int32_t)(ShaderStartup() == 1); }, ShaderShutdown}});
}
void Stop() {
  ShaderShutdown();
  StopLayerKindProgram();
}
::testing::Environment *const gEnv = AddStartedEnvironment(Start, Stop, true);

#define UTILITY_IID "0b4e73ac-9325-4920-afcc-7814953a26b6"

typedef float (*FresnelFn)(XObject, const float *, const float *, float);
typedef void (*DiscFn)(XObject, float *, float *);
typedef KxResult (*AccessorFn)(XObject, XObject, XObject *);
typedef float (*RouletteFn)(XObject, XObject, float);
typedef float (*RandomFn)(XObject, XObject);
typedef KxResult (*Sample2DFn)(XObject, XObject, float *, float *);
typedef KxResult (*WalkFn)(XObject, XObject);
typedef KxResult (*SpawnFn)(XObject, XObject *);

struct FreeSettings {
  void operator()(RenderSettings *s) const { free(s); }
};

// The utility, a sample with a bucket of its own (settings zeroed), its exported object.
class ShadingUtility : public ::testing::Test {
 protected:
  void SetUp() override {
    utility = GlobalService(GUIDLookup(UTILITY_IID));
    ASSERT_NE(utility, nullptr);
    ObjectRef type = MakeType("sample", {{"renderBucket", 3}});
    sample.reset(GVCreate("sample", type.get(), 0));
    memset(&bucket, 0, sizeof bucket);
    bucket.settings = settings.get();
    ASSERT_EQ(Catch([&] { SVSetBucket(sample.get(), &bucket); }), 0);
    exported = GVToExport(sample.get());
    ASSERT_NE(exported, nullptr);
  }
  void TearDown() override {
    XObjectRelease(exported);
    XObjectRelease(utility);
  }
  template <class F>
  F M(int slot) {
    return XCOM_METHOD(utility, slot, F);
  }
  XObject utility = nullptr, exported = nullptr;
  std::unique_ptr<RenderSettings, FreeSettings> settings{(RenderSettings *)calloc(1, sizeof(RenderSettings))};
  Bucket bucket;
  GVRef sample;
};

}  // namespace

TEST_F(ShadingUtility, FresnelAndSquareToDisc) {
  const std::vector<double> o = RunPythonOracle(R"(
import numpy as np
rng = np.random.default_rng(11)
a, b = rng.uniform(-1, 1, (2, 200, 3)).astype(np.float32)
r = rng.uniform(0, 1, 200).astype(np.float32)
d = np.sum(a.astype(np.float64) * b.astype(np.float64), axis=1)
f = r + (1 - r.astype(np.float64)) * (1 - d) ** 5
for i in range(200):
    print(' '.join(repr(float(x)) for x in [*a[i], *b[i], r[i], f[i]]))
)",
                                                "");
  ASSERT_EQ(o.size(), 200u * 8);
  for (int i = 0; i < 200; i++) {
    const float a[3] = {(float)o[8 * i], (float)o[8 * i + 1], (float)o[8 * i + 2]};
    const float b[3] = {(float)o[8 * i + 3], (float)o[8 * i + 4], (float)o[8 * i + 5]};
    EXPECT_NEAR(M<FresnelFn>(3)(utility, a, b, (float)o[8 * i + 6]), o[8 * i + 7], 1e-6 * fabs(o[8 * i + 7]) + 1e-7)
        << i;
  }
  const float x[3] = {1, 0, 0}, y[3] = {0, 1, 0};
  EXPECT_FLOAT_EQ(M<FresnelFn>(3)(utility, x, x, 0.04f), 0.04f);
  EXPECT_FLOAT_EQ(M<FresnelFn>(3)(utility, x, y, 0.04f), 1.0f);
  // (-1, -1) is the unit square's corner (0, 0).
  float u = -1.0f, v = -1.0f, su = 0.0f, sv = 0.0f;
  M<DiscFn>(6)(utility, &u, &v);
  SquareToCircle(&su, &sv);
  EXPECT_EQ(u, su);
  EXPECT_EQ(v, sv);
}

// At half the threshold a ray survives with probability (1 + 7 / 2) / 8 = 0.5625, weighing 1 /
// 0.5625 with compensation, 1 without; at or above the threshold 1, at or below 0 nothing.
TEST_F(ShadingUtility, RouletteSurvivesAtTheRateOfItsImportance) {
  const std::vector<double> interval = RunPythonOracle(
      "from scipy.stats import binom\nprint(*binom.interval(0.999, 100000, 0.5625))\n", "");
  ASSERT_EQ(interval.size(), 2u);
  settings->rayThreshold = 0.2f;
  bucket.randomState = 12345;
  for (uint32_t flags : {0u, (uint32_t)RENDERf_UNBIASED}) {
    settings->renderFlags = flags;
    int survived = 0;
    for (int i = 0; i < 100000; i++) {
      const float w = M<RouletteFn>(10)(utility, exported, 0.1f);
      if (w > 0.0f) {
        survived++;
        ASSERT_FLOAT_EQ(w, flags ? 1.0f / 0.5625f : 1.0f);
      }
    }
    EXPECT_GE(survived, interval[0]) << flags;
    EXPECT_LE(survived, interval[1]) << flags;
  }
  EXPECT_EQ(M<RouletteFn>(10)(utility, exported, 0.2f), 1.0f);
  EXPECT_EQ(M<RouletteFn>(10)(utility, exported, 0.0f), 0.0f);
  // Random numbers come from the bucket's state and advance it.
  const int32_t state = bucket.randomState;
  const float r = M<RandomFn>(11)(utility, exported);
  EXPECT_GE(r, 0.0f);
  EXPECT_LT(r, 1.0f);
  EXPECT_NE(bucket.randomState, state);
}

// Two 2D samples at one depth differ (the depth's counter advances); the first depth takes the
// unscrambled index; a sample without a bucket fails.
TEST_F(ShadingUtility, TwoDSamplesAdvanceTheirDepthsCounter) {
  bucket.pixelX = 7, bucket.pixelY = 3, bucket.sampleSeeds[0] = 40, bucket.sampleSeeds[1] = 11;
  bucket.rayDepth = 2;
  float u0, v0, u1, v1;
  ASSERT_EQ(M<Sample2DFn>(12)(utility, exported, &u0, &v0), 0);
  ASSERT_EQ(M<Sample2DFn>(12)(utility, exported, &u1, &v1), 0);
  EXPECT_TRUE(u0 != u1 || v0 != v1);
  EXPECT_EQ(bucket.depthSamples[2], 2);
  float ox, oy, pu, pv;
  SampleOffset2D(40, 11, &ox, &oy);
  const uint32_t s = 1u + (uint32_t)(15.0f * Jitter(7, 3, 0));
  PoissonDiskOffsetSample((int32_t)(s ^ 1u), ox, oy, &pu, &pv);
  EXPECT_EQ(u1, pu);
  EXPECT_EQ(v1, pv);
  bucket.rayDepth = 1;
  bucket.depthSamples[1] = 5;
  ASSERT_EQ(M<Sample2DFn>(12)(utility, exported, &u0, &v0), 0);
  PoissonDiskOffsetSample(5, ox, oy, &pu, &pv);
  EXPECT_EQ(u0, pu);
  EXPECT_EQ(v0, pv);
  ObjectRef type = MakeType("sample", {{"renderBucket", 3}});
  GVRef bare(GVCreate("sample", type.get(), 0));
  XObject other = GVToExport(bare.get());
  EXPECT_EQ((uint32_t)M<Sample2DFn>(12)(utility, other, &u0, &v0), 0x80000000u);
  XObjectRelease(other);
}

namespace {

// A visitor that records the accessor's current index and fails at one of them.
struct Visitor {
  XObject accessor;
  int32_t failAt;
  std::vector<int32_t> seen;
};
Visitor *gVisitor;
KxResult Visit(XObject) {
  const int32_t index = *(const int32_t *)((const char *)XObjectCastTrans(gVisitor->accessor) + sizeof(void *));
  gVisitor->seen.push_back(index);
  return index == gVisitor->failAt ? (KxResult)0x80000005 : 0;
}
XCOMMethod gVisitorMethods[4] = {nullptr, nullptr, nullptr, (XCOMMethod)Visit};
XObject NewVisitor() {
  if (!XCOMObjectDefined("test.layerVisitor")) {
    XCOMDefineObject("test.layerVisitor", nullptr);
    XCOMAddInterface("test.layerVisitor", GUIDLookup("C8FCAD70-DDDF-499E-A03B-A08B906D3E53"), gVisitorMethods);
  }
  return XObjectAllocate("test.layerVisitor", nullptr, GUIDLookup("C8FCAD70-DDDF-499E-A03B-A08B906D3E53"));
}

}  // namespace

TEST_F(ShadingUtility, AccessorsWalkTheirLayersOnceEach) {
  int items[3];
  CineItem *a = (CineItem *)&items[0], *b = (CineItem *)&items[1], *c = (CineItem *)&items[2];
  XObject acc = nullptr;
  ASSERT_EQ(Catch([&] {
              acc = ShaderAccessorCreate(nullptr);
              for (CineItem *layer : {b, a, b, c, a})  // a layer reached through two bins comes once
                ShaderAccessorAddLayer(acc, layer);
            }),
            0);
  XObject visitor = NewVisitor();
  Visitor v = {acc, 1, {}};
  gVisitor = &v;
  EXPECT_EQ(XCOM_METHOD(acc, 3, WalkFn)(acc, visitor), 0);  // the visitor's failure only ends the walk
  EXPECT_EQ(v.seen, (std::vector<int32_t>{0, 1}));
  // The spawned accessor starts where this one stands and outlives it.
  XObject spawned = nullptr;
  ASSERT_EQ(XCOM_METHOD(acc, 4, SpawnFn)(acc, &spawned), 0);
  XObjectRelease(acc);
  Visitor w = {spawned, -1, {}};
  gVisitor = &w;
  EXPECT_EQ(*(const int32_t *)((const char *)XObjectCastTrans(spawned) + sizeof(void *)), 1);
  EXPECT_EQ(XCOM_METHOD(spawned, 3, WalkFn)(spawned, visitor), 0);
  EXPECT_EQ(w.seen, (std::vector<int32_t>{0, 1, 2}));
  XObjectRelease(spawned);
  // An accessor without layers calls nothing; without a current layer it has no item.
  XObject empty = ShaderAccessorCreate(nullptr);
  Visitor none = {empty, -1, {}};
  gVisitor = &none;
  EXPECT_EQ(XCOM_METHOD(empty, 3, WalkFn)(empty, visitor), 0);
  EXPECT_TRUE(none.seen.empty());
  XObject item = (XObject)1;
  EXPECT_EQ((uint32_t)XCOM_METHOD(empty, 5, SpawnFn)(empty, &item), 0x80000000u);
  EXPECT_EQ(item, nullptr);
  XObjectRelease(empty);
  XObjectRelease(visitor);
  // The item accessor of something that is no item is refused.
  XObject out = (XObject)1;
  EXPECT_NE(M<AccessorFn>(8)(utility, nullptr, &out), 0);
  EXPECT_EQ(out, nullptr);
}
