// A render output item evaluated into its output record: the clamped and
// derived settings as one table, the guides and denoisers it brings, the
// texture-locator table of UV outputs, and the watermark image, a Targa
// written by Pillow, loaded only while watermarking is on.
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/image.h>
#include <brevik/ord.h>
#include <brevik/xcom.h>
#include <talmor/eval.h>
#include <talmor/item.h>
#include <talmor/rndjob.h>
#include <talmor/shade.h>
#include <talmor/shdr.h>
#include <talmor/tblx.h>

#include "faultinject.h"
#include "imagesupport.h"
#include "pyoracle.h"
#include "shadetest.h"
#include "tblxtest.h"
#include "testfiles.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartTableauProgram, StopTableauProgram, true);

// The render output layer type carries its watermark channels only when
// watermarking is on at the shading unit's start.
class RenderOutputItemTest : public ShadeSceneTest {
 protected:
  void SetUp() override {
    RenderWatermarkingEnable(1);
    ShadeSceneTest::SetUp();
    Settle();
    ASSERT_EQ(InBlock([&] { scene = CinemaCreate(0); }), 0);
    ASSERT_NE(scene, nullptr);
    setup = CineActionGetDefault(scene, CINE_ACTION_SETUP);
    eval = CineEvalCreate(scene);
    ASSERT_NE(eval, nullptr);
    CineEvalSetAction(eval, setup);
    settings = RenderSettingsAllocate();
  }
  void TearDown() override {
    RenderSettingsFree(settings);
    if (eval)
      CineEvalDestroy(eval);
    ShadeSceneTest::TearDown();
    RenderWatermarkingEnable(0);
  }
  CineItem *Output(const char *effect) {
    CineItem *o = Make(CineLookupType("renderOutput"));
    EXPECT_NE(o, nullptr);
    SetEffect(o, effect);
    return o;
  }
  void Set(CineItem *item, const char *channel, double value) {
    const int32_t c = CineItemLookupChannel(item, channel);
    ASSERT_GE(c, 0) << channel;
    ASSERT_EQ(InBlock([&] { CineActionSetValue(setup, item, c, value, 0.0, 0x100); }), 0);
  }
  void SetInt(CineItem *item, const char *channel, int32_t value) {
    const int32_t c = CineItemLookupChannel(item, channel);
    ASSERT_GE(c, 0) << channel;
    ASSERT_EQ(InBlock([&] { CineActionSetValueInt(setup, item, c, value, 0.0, 0x100); }), 0);
  }
  // The record of the item in a fresh walk over the settings.
  RenderOutput Evaluate(CineItem *item, RenderOutputWalk *walk = nullptr) {
    RenderOutputWalk own;
    memset(&own, 0, sizeof own);
    own.settings = settings;
    own.eval = eval;
    RenderOutput o;
    RenderOutputInit(&o);
    EXPECT_EQ(Catch([&] { RenderOutputEvalChannels(&o, walk ? walk : &own, item); }), 0);
    if (!walk)
      OrdFree(&own.denoisers);
    return o;
  }
  CineAction *setup = nullptr;
  CineEval *eval = nullptr;
  RenderSettings *settings = nullptr;
};

}  // namespace

// The clamps and reciprocals of the record, one case an item.
TEST_F(RenderOutputItemTest, SettingsAreClampedAndDerived) {
  using Get = float (*)(const RenderOutput &);
  struct Case {
    const char *name, *effect;
    std::vector<std::pair<const char *, double>> values;
    Get get;
    float want;
  } cases[] = {
      {"gamma 0 is held at 0.0001", "shade.color", {{"gamma", 0.0}},
       [](const RenderOutput &o) { return o.process.gamma; }, 0.0001f},
      {"and its reciprocal", "shade.color", {{"gamma", 0.0}},
       [](const RenderOutput &o) { return o.process.invGamma; }, 10000.0f},
      {"tone amount 1.5", "shade.color", {{"toneAmt", 1.5}},
       [](const RenderOutput &o) { return o.process.toneAmount; }, 1.0f},
      {"tone amount -0.2", "shade.color", {{"toneAmt", -0.2}},
       [](const RenderOutput &o) { return o.process.toneAmount; }, 0.0f},
      {"contour width 8", "shade.color", {{"contWid", 8.0}},
       [](const RenderOutput &o) { return o.contourWidth; }, 6.0f},
      {"parity 5", "shade.color", {{"parity", 5}}, [](const RenderOutput &o) { return o.parity; }, 1.0f},
      {"parity -3", "shade.color", {{"parity", -3}}, [](const RenderOutput &o) { return o.parity; }, -1.0f},
      {"clamp off", "shade.color", {{"clamp", 0}, {"clampThr", 3.0}},
       [](const RenderOutput &o) { return o.clampValue; }, 0.0f},
      {"clamp on: the threshold over the exposure 1 / white", "shade.color",
       {{"clamp", 1}, {"clampThr", 3.0}, {"white", 2.0}}, [](const RenderOutput &o) { return o.clampValue; },
       6.0f},
      {"clamp on, photo exposure of ISO 0: no clamp", "shade.color",
       {{"clamp", 1}, {"clampThr", 3.0}, {"expType", 1}, {"iso", 0.0}},
       [](const RenderOutput &o) { return o.clampValue; }, 0.0f},
      {"input grey 0 and its reciprocal", "shade.color", {{"inputGrayLevel", 0.0}},
       [](const RenderOutput &o) { return o.process.invInputGray; }, 10000.0f},
      {"a red white of 0 keeps the reciprocal of 0.000001", "shade.color", {{"red", 0.0}},
       [](const RenderOutput &o) { return o.process.invRedWhite; }, 1e6f},
      {"depth maximum 0 on a depth output", "depth", {{"depthMax", 0.0}},
       [](const RenderOutput &o) { return o.depthMax; }, 0.0001f},
      {"depth maximum is not read for a colour output", "shade.color", {{"depthMax", 5.0}},
       [](const RenderOutput &o) { return o.depthMax; }, 0.0f},
      {"motion maximum 0 on a motion output", "motion", {{"motionMax", 0.0}},
       [](const RenderOutput &o) { return o.motionMax; }, 0.0001f},
      {"occlusion rays on an ambient occlusion output", "occl.ambient", {{"occlRays", 9}},
       [](const RenderOutput &o) { return (float)o.occlusionRays; }, 9.0f},
      {"the contour angle kept as its cosine", "shade.color", {{"contAngle", M_PI / 3}},
       [](const RenderOutput &o) { return o.contourCosine; }, 0.5f},
      {"the bounce read as it stands", "shade.color", {{"bounce", 2}},
       [](const RenderOutput &o) { return (float)o.bounce; }, 2.0f},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    CineItem *item = Output(c.effect);
    for (const auto &v : c.values) {
      static const char *const kIntegers[] = {"parity", "clamp", "expType", "occlRays", "bounce"};
      bool integer = false;
      for (const char *n : kIntegers)
        integer = integer || strcmp(n, v.first) == 0;
      if (integer)
        SetInt(item, v.first, (int32_t)v.second);
      else
        Set(item, v.first, v.second);
    }
    RenderOutput o = Evaluate(item);
    EXPECT_NEAR(c.get(o), c.want, 1e-6f * fmaxf(1.0f, fabsf(c.want)));
  }
}

// Guides mark the walk and never register their denoiser; other outputs add
// their denoiser to the set once however many ask.
TEST_F(RenderOutputItemTest, GuidesAndDenoisers) {
  RenderOutputWalk walk;
  memset(&walk, 0, sizeof walk);
  walk.settings = settings;
  walk.eval = eval;
  struct Case {
    const char *effect;
    int32_t denoise;
  } cases[] = {{"depth", 2}, {"shade.color", 2}, {"shade.color", 2}, {"shade.normal", 4}, {"motion", 5},
               {"shade.diffuse", 1}};
  for (const Case &c : cases) {
    CineItem *item = Output(c.effect);
    SetInt(item, "denoise", c.denoise);
    Evaluate(item, &walk);
  }
  EXPECT_EQ(walk.guideDepth, 1);
  EXPECT_EQ(walk.guideNormal, 1);
  EXPECT_EQ(walk.guideAlbedo, 0);
  EXPECT_EQ(walk.guideSurface, 0);
  ASSERT_EQ(walk.denoisers.count, 2u);
  EXPECT_EQ((intptr_t)walk.denoisers.elements[0] + (intptr_t)walk.denoisers.elements[1], 3);
  OrdFree(&walk.denoisers);
}

// UV outputs append their texture locator to the settings' table; the 257th
// gets index 0 and is not added.
TEST_F(RenderOutputItemTest, UVOutputsFillTheLocatorTableUpTo256) {
  CineItem *item = Output("geo.uv");
  for (int32_t i = 0; i < 257; i++) {
    RenderOutput o = Evaluate(item);
    EXPECT_EQ(o.locatorIndex, i < 256 ? i : 0) << i;
  }
  EXPECT_EQ(settings->uvLocatorCount, 256);
  // Without an evaluation context nothing is read: no locator.
  RenderOutputWalk bare;
  memset(&bare, 0, sizeof bare);
  bare.settings = settings;
  settings->uvLocatorCount = 0;
  RenderOutput o;
  RenderOutputInit(&o);
  ASSERT_EQ(Catch([&] { RenderOutputEvalChannels(&o, &bare, item); }), 0);
  EXPECT_EQ(settings->uvLocatorCount, 0);
  EXPECT_EQ(o.type, 24);
}

// The watermark: a Targa written by Pillow is loaded only with
// watermarking on; the offsets and tile flag come with it; a file that does
// not load leaves no image.  The settings release it with their record.
TEST_F(RenderOutputItemTest, WatermarkLoadsOnlyWhileWatermarkingIsOn) {
  ASSERT_EQ(StartImages(), 1);
  ScratchDir dir("routeval-wm");
  const std::string path = dir.Path("mark.tga");
  std::vector<double> done = RunPythonOracle(R"(
import sys
from PIL import Image
Image.new('RGBA', (5, 3), (200, 100, 50, 128)).save(sys.stdin.read().strip(), 'TGA')
print(1)
)",
                                             path);
  ASSERT_EQ(done.size(), 1u);
  CineItem *item = Output("shade.color");
  const int32_t name = CineItemLookupChannel(item, "wmFilename");
  ASSERT_GE(name, 0);
  ASSERT_EQ(InBlock([&] { CineActionSetString(CineActionGetDefault(scene, CINE_ACTION_EDIT), item, name,
                                              path.c_str()); }),
            0);
  SetInt(item, "wmOffX", 3);
  SetInt(item, "wmOffY", -2);
  SetInt(item, "wmTile", 0);
  RenderWatermarkingEnable(0);
  RenderOutput off = Evaluate(item);
  EXPECT_EQ(off.watermark, nullptr);
  RenderWatermarkingEnable(1);
  RenderOutput on = Evaluate(item);
  ASSERT_NE(on.watermark, nullptr);
  EXPECT_EQ(ImageWidth((Image)on.watermark), 5);
  EXPECT_EQ(on.watermarkOffset[0], 3.0f);
  EXPECT_EQ(on.watermarkOffset[1], -2.0f);
  EXPECT_EQ(on.watermarkTile, 0);
  // Held by a settings record, released with it (LeakSanitizer watches).
  settings->outputs[0] = on;
  settings->outputCount = 1;
  ASSERT_EQ(InBlock([&] {
              CineActionSetString(CineActionGetDefault(scene, CINE_ACTION_EDIT), item, name,
                                  dir.Path("missing.tga").c_str());
            }),
            0);
  RenderOutput missing = Evaluate(item);
  EXPECT_EQ(missing.watermark, nullptr);
  RenderFreeOutputs(settings);
  ImageShutdown();
}
