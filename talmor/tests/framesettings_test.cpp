// The frame-level fields of a render settings record: the packets of the
// frame's Tableau clamped for the workers, a render item's frame with its
// outputs in tree order, the denoiser guides the outputs ask for, and the
// extra vertex features of the frame's surfaces.
#include <math.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/units.h>
#include <talmor/eval.h>
#include <talmor/item.h>
#include <talmor/rndjob.h>
#include <talmor/rndr.h>
#include <talmor/tblx.h>

#include "../rndr/geocache_private.h"
#include "../tblx/tblxint.h"

#include "faultinject.h"
#include "shadetest.h"
#include "tblxtest.h"

namespace {

// The scene core stays started for the whole program, so the texture
// contexts' registration outlives each test's scene.
::testing::Environment *const gEnv = AddStartedEnvironment(StartTableauProgram, StopTableauProgram, true);

class FrameSettingsTest : public ShadeSceneTest {
 protected:
  void SetUp() override {
    ShadeSceneTest::SetUp();
    ASSERT_EQ(GroupStartup(), 1);
    ASSERT_EQ(TableauStartup(), 1);
    Settle();
    ASSERT_EQ(InBlock([&] { scene = CinemaCreate(0); }), 0);
    ASSERT_NE(scene, nullptr);
  }
  void TearDown() override {
    TableauShutdown();
    GroupShutdown();
    ShadeSceneTest::TearDown();
  }
  CineEval *SetupEval() {
    CineEval *eval = CineEvalCreate(scene);
    if (eval)
      CineEvalSetAction(eval, CineActionGetDefault(scene, CINE_ACTION_SETUP));
    return eval;
  }
};

}  // namespace

// ---- Frame settings ---------------------------------------------------------------------------

namespace {

// The packets a frame's Tableau carries, starting from the render item's channel defaults.
struct FramePackets {
  GlobalRenderingPacket rendering{};
  CameraResolutionPacket resolution{};
  CameraFrustumPacket frustum{};
  FramePackets() {
    rendering.coarseRate = 0.5f;
    rendering.fineRate = 2.0f;
    rendering.fineThresh = 0.1f;
    rendering.aa = 3;
    rendering.aaFilter = 2;
    rendering.frmPasses = 1;
    rendering.bucketX = rendering.bucketY = 32;
    rendering.bktOrder = 3;
    resolution.width = 1280;
    resolution.height = 720;
    resolution.pAspect = 1.0f;
    resolution.dpi = 300.0f;
    resolution.region[1] = 1279.0f;
    resolution.region[3] = 719.0f;
    frustum.fStop = 4.0f;
    frustum.blurLen = 0.5f;
  }
};

struct SettingsFree {
  void operator()(RenderSettings *s) const { RenderSettingsFree(s); }
};
using SettingsPtr = std::unique_ptr<RenderSettings, SettingsFree>;

}  // namespace

// A bake's frame takes the outputs the bake links, or without links the render item's; the
// bake's "hiddenOutput" lets disabled outputs in.  Without camera clips no MIP map is made.
// (First in the file: after earlier tests restarted the scene core, a new bake item's
// "hiddenOutput" read in a frame's evaluation answered 0.)
TEST_F(FrameSettingsTest, FrameSettingsOfABake) {
  CineItem *render = Make(RenderPolyType());
  const int32_t outputType = CineLookupType("renderOutput");
  CineItem *onRender = Make(outputType, render), *offRender = Make(outputType, render);
  CineItem *group = Make(ShaderGroupItemType(), render);
  CineItem *linked = Make(outputType, group);
  ASSERT_TRUE(render && onRender && offRender && group && linked);
  CineAction *setup = CineActionGetDefault(scene, CINE_ACTION_SETUP);
  auto setInt = [&](CineItem *item, int32_t channel, int32_t value) {
    ASSERT_EQ(InBlock([&] { CineActionSetValueInt(setup, item, channel, value, 0.0, 0x100); }), 0);
  };
  setInt(offRender, TLAYER_CHAN_ENABLE, 0);
  setInt(linked, TLAYER_CHAN_ENABLE, 0);
  using Items = std::vector<CineItem *>;
  struct Case {
    int32_t hidden, link;
    Items want;
  } cases[] = {
      {0, 0, {onRender}},  // no links: the render item's outputs (the group's is off)
      {1, 0, {onRender, offRender, linked}},
      {1, 1, {linked}},
      {0, 1, {}},
  };
  // Every bake is set up before the first frame is read.
  std::vector<CineItem *> bakes;
  for (const Case &k : cases) {
    CineItem *bake = Make(BAKE_TYPE);
    ASSERT_TRUE(bake);
    setInt(bake, BAKE_HIDDENOUTPUT, k.hidden);
    if (k.link) {
      ASSERT_EQ(InBlock([&] { BakeSetOutput(bake, linked); }), 0);
    }
    bakes.push_back(bake);
  }
  TxCon *c = nullptr;
  ASSERT_EQ(Catch([&] { c = TxConCreate(render, setup); }), 0);
  ASSERT_TRUE(c);
  SettingsPtr s(RenderSettingsAllocate());
  for (size_t i = 0; i < bakes.size(); i++) {
    SCOPED_TRACE(i);
    TxConSetBakeItem(c, bakes[i]);
    ASSERT_EQ(Catch([&] { RenderGetFrameSettings(c, s.get(), 0.0); }), 0);
    Items got;
    for (int32_t o = 0; o < s->outputCount; o++)
      got.push_back((CineItem *)s->outputs[o].item);
    EXPECT_EQ(got, cases[i].want);
  }
  // A camera without clips: nothing is made, nothing is left.
  s->cameraItem = render;  // any item: no camera has a clip yet
  ASSERT_EQ(Catch([&] { RenderSettingsCreateMIPmaps(s.get(), c); }), 0);
  EXPECT_EQ(s->mipMaps[0], nullptr);
  EXPECT_EQ(s->mipMaps[1], nullptr);
  TxConDestroy(c);
}

// A render item's frame: its channels through its own Tableau, its outputs in tree order with
// their channels counted, and the denoiser guides its outputs ask for.
TEST_F(FrameSettingsTest, FrameSettingsOfARenderItemWithOutputs) {
  CineItem *render = Make(RenderPolyType());
  ASSERT_TRUE(render);
  CineAction *setup = CineActionGetDefault(scene, CINE_ACTION_SETUP);
  const int32_t outputType = CineLookupType("renderOutput");
  ASSERT_GT(outputType, 0);
  struct Out {
    const char *effect;
    int32_t type, components;
  } outs[] = {{"shade.color", 0, 3}, {"shade.alpha", 1, 1}, {"mat.diffuse", 34, 3}};
  CineItem *items[3];
  for (int i = 0; i < 3; i++) {
    items[i] = Make(outputType, render);
    ASSERT_TRUE(items[i]);
    SetEffect(items[i], outs[i].effect);
  }
  auto setInt = [&](CineItem *item, const char *name, int32_t value) {
    ASSERT_EQ(InBlock([&] {
                CineActionSetValueInt(setup, item, CineItemLookupChannel(item, name), value, 0.0,
                                      0x100);
              }),
              0);
  };
  setInt(items[0], "denoise", 4);
  setInt(items[1], "denoise", 4);
  setInt(render, "resX", 2);
  setInt(render, "aa", 12);
  setInt(render, "rendType", 1);
  TxCon *c = nullptr;
  ASSERT_EQ(Catch([&] { c = TxConCreate(render, setup); }), 0);
  ASSERT_TRUE(c);
  SettingsPtr s(RenderSettingsAllocate());
  Tableau *t = nullptr;
  ASSERT_EQ(Catch([&] { t = RenderGetFrameSettings(c, s.get(), 0.0); }), 0);
  ASSERT_TRUE(t);
  EXPECT_EQ(s->renderItem, render);
  EXPECT_EQ(s->width, 4);
  EXPECT_EQ(s->height, 720);
  EXPECT_EQ(s->aaLevel, 10);
  EXPECT_EQ(s->renderType, 0);
  EXPECT_EQ(s->extraVertexFeatures, 0);  // no surfaces
  // The three outputs (the albedo guide among them), then the normal, depth and surface guides.
  struct Want {
    CineItem *item;
    int32_t type, components, first, mode;
    const char *name;
  } want[] = {{items[0], 0, 3, 0, 0, nullptr},
              {items[1], 1, 1, 3, 0, nullptr},
              {items[2], 34, 3, 4, 0, nullptr},
              {nullptr, 16, 3, 7, 1, "@shade.normal"},
              {nullptr, 11, 1, 10, 1, "@depth"},
              {nullptr, 20, 3, 11, 1, "@geo.surface"}};
  ASSERT_EQ(s->outputCount, 6);
  EXPECT_EQ(s->outputChannels, 14);
  for (int i = 0; i < 6; i++) {
    const RenderOutput &o = s->outputs[i];
    EXPECT_EQ(o.item, want[i].item) << i;
    EXPECT_EQ(o.type, want[i].type) << i;
    EXPECT_EQ(o.components, want[i].components) << i;
    EXPECT_EQ(o.firstChannel, want[i].first) << i;
    EXPECT_EQ(o.mode, want[i].mode) << i;
    EXPECT_EQ(o.gain, 1.0f) << i;
    EXPECT_FLOAT_EQ(o.tolerance, 0.02f) << i;
    if (want[i].name)
      EXPECT_STREQ(o.name, want[i].name);
    else
      EXPECT_STREQ(o.name, CineItemUniqueName(want[i].item));
  }
  EXPECT_STREQ(s->outputs[3].displayName, "normal");
  EXPECT_NE(s->renderFlags & RENDERf_NEED_SHADE, 0u);  // "shade.color"
  // The same count without touching a record; a second frame adds them again, not twice.
  CineEval *eval = SetupEval();
  ASSERT_TRUE(eval);
  int32_t counted = -1;
  ASSERT_EQ(Catch([&] { counted = RenderCountOutputs(nullptr, render, eval, 0.0, 0); }), 0);
  EXPECT_EQ(counted, 6);
  ASSERT_EQ(Catch([&] { RenderGetFrameSettings(c, s.get(), 0.0); }), 0);
  EXPECT_EQ(s->outputCount, 6);
  EXPECT_EQ(s->outputChannels, 14);
  // A disabled output is left out (the first output still asks for the three guides), unless
  // disabled outputs are included.
  setInt(items[1], "enable", 0);
  ASSERT_EQ(Catch([&] { RenderGetFrameSettings(c, s.get(), 0.0); }), 0);
  ASSERT_EQ(s->outputCount, 5);
  EXPECT_EQ(s->outputs[1].item, items[2]);
  ASSERT_EQ(Catch([&] { counted = RenderCountOutputs(nullptr, render, eval, 0.0, 1); }), 0);
  EXPECT_EQ(counted, 6);
  CineEvalDestroy(eval);
  TxConDestroy(c);
}

// Which guides each denoiser selection adds when none is present, and room for them.
TEST_F(FrameSettingsTest, DenoiserGuidesBySelection) {
  const int32_t outputType = CineLookupType("renderOutput");
  CineAction *setup = CineActionGetDefault(scene, CINE_ACTION_SETUP);
  struct Case {
    int32_t selection;
    const char *effect;  // of the one output
    int32_t before;      // records already in the settings
    std::vector<int32_t> guides;
    int32_t counted;     // RenderCountOutputs, as for an empty record
  } cases[] = {
      {4, "shade.color", 0, {16, 11, 20}, 4},  {1, "shade.color", 0, {34, 16}, 3},
      {2, "shade.color", 0, {34, 16, 11}, 4},  {3, "shade.color", 0, {34, 16, 11, 20}, 5},
      {0, "shade.color", 0, {}, 1},            {4, "depth", 0, {}, 1},  // a guide asks for nothing
      {4, "shade.color", 254, {16}, 4},        {4, "shade.color", 255, {}, 4},
      {2, "motion", 0, {}, 1},  // motion vectors never ask for a denoiser
  };
  CineEval *eval = SetupEval();
  ASSERT_TRUE(eval);
  for (const Case &k : cases) {
    SCOPED_TRACE(std::to_string(k.selection) + " " + k.effect + " " + std::to_string(k.before));
    CineItem *group = Make(ShaderGroupItemType());
    CineItem *output = Make(outputType, group);
    ASSERT_TRUE(group && output);
    SetEffect(output, k.effect);
    ASSERT_EQ(InBlock([&] {
                CineActionSetValueInt(setup, output, CineItemLookupChannel(output, "denoise"),
                                      k.selection, 0.0, 0x100);
              }),
              0);
    SettingsPtr s(RenderSettingsAllocate());
    s->outputCount = k.before;
    s->outputChannels = k.before;
    ASSERT_EQ(Catch([&] { RenderAddOutputs(s.get(), group, eval, 0.0, 0); }), 0);
    ASSERT_EQ(s->outputCount, std::min(256, k.before + 1 + (int32_t)k.guides.size()));
    const RenderOutput &o = s->outputs[k.before];
    EXPECT_EQ(o.item, output);
    EXPECT_EQ(o.firstChannel, k.before);
    // The output's group applies to no mesh bin: one null entry.
    ASSERT_EQ(o.bins.count, 1u);
    EXPECT_EQ(o.bins.elements[0], nullptr);
    int32_t channels = k.before + o.components;
    for (size_t g = 0; g < k.guides.size(); g++) {
      const RenderOutput &guide = s->outputs[k.before + 1 + g];
      EXPECT_EQ(guide.type, k.guides[g]);
      EXPECT_EQ(guide.item, nullptr);
      EXPECT_EQ(guide.firstChannel, channels);
      channels += guide.components;
    }
    EXPECT_EQ(s->outputChannels, channels);
    int32_t counted = -1;
    ASSERT_EQ(Catch([&] { counted = RenderCountOutputs(nullptr, group, eval, 0.0, 0); }), 0);
    EXPECT_EQ(counted, k.counted);
    if (k.before)
      continue;
    // The same output outside any group keeps an empty bin list; a full frame takes no record.
    RenderOutputWalk walk;
    memset(&walk, 0, sizeof walk);
    walk.settings = s.get();
    walk.eval = eval;
    for (int32_t i = 0; i < s->outputCount; i++)
      OrdFree(&s->outputs[i].bins);
    s->outputCount = 0;
    s->outputChannels = 0;
    ASSERT_EQ(Catch([&] { RenderOutputRecordAdd(&walk, output, nullptr, nullptr); }), 0);
    ASSERT_EQ(s->outputCount, 1);
    EXPECT_EQ(s->outputs[0].bins.count, 0u);
    s->outputCount = 256;
    s->outputChannels = 999;
    ASSERT_EQ(Catch([&] { RenderOutputRecordAdd(&walk, output, nullptr, group); }), 0);
    EXPECT_EQ(s->outputCount, 256);
    EXPECT_EQ(s->outputChannels, 999);
    OrdFree(&walk.denoisers);
  }
  CineEvalDestroy(eval);
}

// The denoiser kinds of the records at the indexes passed: a set, zero and bad indexes ignored.
TEST_F(FrameSettingsTest, DenoiseCollectReadsTheRecordAtEachIndex) {
  SettingsPtr s(RenderSettingsAllocate());
  const int32_t kinds[4] = {2, 0, 3, 2};
  for (int32_t i = 0; i < 4; i++)
    s->outputs[i].denoiserSelection = kinds[i];
  s->outputs[4].denoiserSelection = 4;  // beyond the records in use
  s->outputCount = 4;
  RenderOutputWalk walk;
  memset(&walk, 0, sizeof walk);
  walk.settings = s.get();
  for (int32_t i : {0, 1, 2, 3, -1, 4, 300})
    ASSERT_EQ(Catch([&] { RenderOutputDenoiseCollect(&walk, nullptr, &i, nullptr); }), 0);
  ASSERT_EQ(Catch([&] { RenderOutputDenoiseCollect(&walk, nullptr, nullptr, nullptr); }), 0);
  std::vector<intptr_t> got;
  for (uint32_t i = 0; i < walk.denoisers.count; i++)
    got.push_back((intptr_t)walk.denoisers.elements[i]);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<intptr_t>{2, 3}));
  OrdFree(&walk.denoisers);
}

// The frame-level fields come from the Tableau's packets and are clamped for the workers.  (Last
// in the file: a scene core restarted after a test that made no render output item gives the
// render output items of later tests no type channels, so the output tests come first.)
TEST_F(FrameSettingsTest, FrameSettingsClampThePackets) {
  const int32_t cpus = RenderProcessorCount();  // the affinity mask's count (its own test checks it)
  ASSERT_GT(cpus, 0);
  CineItem *render = Make(RenderPolyType());
  ASSERT_TRUE(render);
  TxCon *c = nullptr;
  ASSERT_EQ(Catch([&] { c = TxConCreate(render, CineActionGetDefault(scene, CINE_ACTION_SETUP)); }), 0);
  ASSERT_TRUE(c);
  struct Case {
    const char *what;
    std::function<void(FramePackets &)> set;
    std::function<void(const RenderSettings &)> check;
  };
  const double fps = TimeGlobalFPS();
  const Case cases[] = {
      {"defaults", [](FramePackets &) {},
       [&](const RenderSettings &s) {
         EXPECT_EQ(s.width, 1280);
         EXPECT_EQ(s.height, 720);
         EXPECT_FLOAT_EQ(s.frameAspect, 1280.0f / 720.0f);
         EXPECT_EQ(s.aaLevel, 3);
         EXPECT_EQ(s.aaSamples, 8);
         EXPECT_EQ(s.filter, 2);
         EXPECT_EQ(s.passCount, 1);
         EXPECT_EQ(s.bucketWidth, 32);
         EXPECT_EQ(s.bucketOrder, 3);
         EXPECT_EQ(s.region[1], 1279);
         EXPECT_EQ(s.region[3], 719);
         EXPECT_EQ(s.motionBlur, 0);
         EXPECT_EQ(s.blurLength, 0.0f);
         EXPECT_FLOAT_EQ(s.shutterSeconds, (float)(0.5 / fps));
         EXPECT_EQ(s.outputCount, 0);
       }},
      {"scanline is auto", [](FramePackets &p) { p.rendering.rendType = 1; },
       [](const RenderSettings &s) { EXPECT_EQ(s.renderType, 0); }},
      {"raytrace", [](FramePackets &p) { p.rendering.rendType = 2; },
       [](const RenderSettings &s) { EXPECT_EQ(s.renderType, 2); }},
      {"type 7", [](FramePackets &p) { p.rendering.rendType = 7; },
       [](const RenderSettings &s) { EXPECT_EQ(s.renderType, 4); }},
      {"type -3", [](FramePackets &p) { p.rendering.rendType = -3; },
       [](const RenderSettings &s) { EXPECT_EQ(s.renderType, 0); }},
      {"bucket order 4", [](FramePackets &p) { p.rendering.bktOrder = 4; },
       [](const RenderSettings &s) { EXPECT_EQ(s.bucketOrder, 4); }},
      {"bucket order 5", [](FramePackets &p) { p.rendering.bktOrder = 5; },
       [](const RenderSettings &s) { EXPECT_EQ(s.bucketOrder, 3); }},
      {"bucket order -1", [](FramePackets &p) { p.rendering.bktOrder = -1; },
       [](const RenderSettings &s) { EXPECT_EQ(s.bucketOrder, 3); }},
      {"aa 12", [](FramePackets &p) { p.rendering.aa = 12; },
       [](const RenderSettings &s) {
         EXPECT_EQ(s.aaLevel, 10);
         EXPECT_EQ(s.aaSamples, 1024);
       }},
      {"aa -1", [](FramePackets &p) { p.rendering.aa = -1; },
       [](const RenderSettings &s) {
         EXPECT_EQ(s.aaLevel, 0);
         EXPECT_EQ(s.aaSamples, 1);
       }},
      {"2 x 3 pixels",
       [](FramePackets &p) {
         p.resolution.width = 2;
         p.resolution.height = 3;
       },
       [](const RenderSettings &s) {
         EXPECT_EQ(s.width, 4);
         EXPECT_EQ(s.height, 4);
         EXPECT_EQ(s.region[1], 3);  // the packet's 1279 clamped into the image
       }},
      {"200000 wide", [](FramePackets &p) { p.resolution.width = 200000; },
       [](const RenderSettings &s) { EXPECT_EQ(s.width, 100000); }},
      {"x1 left of x0",
       [](FramePackets &p) {
         p.resolution.region[0] = 700.9f;
         p.resolution.region[1] = 300.0f;
       },
       [](const RenderSettings &s) {
         EXPECT_EQ(s.region[0], 700);  // truncated
         EXPECT_EQ(s.region[1], 700);
       }},
      {"upper field without motion blur", [](FramePackets &p) { p.rendering.field = 1; },
       [](const RenderSettings &s) {
         EXPECT_EQ(s.fieldRender, 1);
         EXPECT_EQ(s.motionBlur, 1);
         EXPECT_EQ(s.blurLength, 0.0f);
       }},
      {"motion blur",
       [](FramePackets &p) {
         p.rendering.camMotionBlur = 1;
         p.frustum.blurOff = 0.25f;
       },
       [](const RenderSettings &s) {
         EXPECT_EQ(s.motionBlur, 1);
         EXPECT_EQ(s.blurLength, 0.5f);
         EXPECT_EQ(s.blurOffset, 0.25f);
       }},
      {"small and large values",
       [](FramePackets &p) {
         p.rendering.bucketX = 2;
         p.rendering.bucketY = 300;
         p.rendering.mergeRad = 3;
         p.rendering.frmPasses = 0;
         p.rendering.aaFilter = 7;
         p.rendering.fineThresh = 0.0f;
         p.rendering.coarseRate = 3.0f;
         p.rendering.fineRate = -1.0f;
         p.rendering.aaImpMin = 1.5f;
         p.resolution.pAspect = 0.0f;
       },
       [](const RenderSettings &s) {
         EXPECT_EQ(s.bucketWidth, 4);
         EXPECT_EQ(s.bucketHeight, 256);
         EXPECT_EQ(s.mergeRadius, 2);
         EXPECT_EQ(s.passCount, 1);
         EXPECT_EQ(s.filter, 4);
         EXPECT_FLOAT_EQ(s.fineThreshold, 0.01f);
         EXPECT_EQ(s.coarseRate, 2.0f);
         EXPECT_EQ(s.fineRate, 0.0f);
         EXPECT_EQ(s.aaImportanceMin, 1.0f);
         EXPECT_FLOAT_EQ(s.pixelAspect, 0.0001f);
         EXPECT_FLOAT_EQ(s.frameAspect, 1280.0f * 0.0001f / 720.0f);
       }},
      {"not-a-number rates, threshold and aspect take their lower bounds",
       [](FramePackets &p) {
         p.rendering.fineThresh = p.rendering.coarseRate = p.rendering.fineRate = NAN;
         p.rendering.aaImpMin = p.resolution.pAspect = NAN;
       },
       [](const RenderSettings &s) {
         const float got[] = {s.fineThreshold, s.coarseRate,  s.fineRate,
                              s.aaImportanceMin, s.pixelAspect, s.frameAspect};
         const float want[] = {0.01f, 0.0f, 0.0f, 0.0f, 0.0001f, 1280.0f * 0.0001f / 720.0f};
         for (int i = 0; i < 6; i++)
           EXPECT_FLOAT_EQ(got[i], want[i]) << i;
       }},
      {"bucket files skipped only while written",
       [](FramePackets &p) {
         p.rendering.bktWrite = 1;
         p.rendering.bktSkip = 1;
         p.rendering.camDof = 1;
         p.rendering.outputMasking = 1;
       },
       [](const RenderSettings &s) {
         EXPECT_EQ(s.renderFlags & 0x40001804u, 0x40001804u);  // 2, 11, 12, 30
         EXPECT_EQ(s.renderFlags & RENDERf_BKT_REVERSE, 0u);
       }},
      {"skip alone", [](FramePackets &p) { p.rendering.bktSkip = 1; },
       [](const RenderSettings &s) { EXPECT_EQ(s.renderFlags & 0x1800u, 0u); }},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    FramePackets p;
    k.set(p);
    SettingsPtr s(RenderSettingsAllocate());
    // Left over from an earlier frame: the eyes and the output bits, 25 among them.
    s->renderFlags = 0x3F000003u;
    Tableau *t = nullptr;
    ASSERT_EQ(Catch([&] {
                t = TableauCreate(0.0f, 0.0f);
                XObject shader = LShaderAllocate("sample", NULL, NULL, NULL);
                LShaderAddStatic(shader, 0, "global.rendering", &p.rendering, sizeof p.rendering);
                LShaderAddStatic(shader, 0, "camera.resolution", &p.resolution, sizeof p.resolution);
                LShaderAddStatic(shader, 0, "camera.frustum", &p.frustum, sizeof p.frustum);
                TableauAddElement(t, NULL, shader);
                XObjectRelease(shader);
                RenderUpdateFrameSettings(c, t, s.get());
              }),
              0);
    EXPECT_EQ(s->renderFlags & 0x3F000003u, RENDERf_NEED_SURFACE) << std::hex << s->renderFlags;
    k.check(*s);
    TableauDestroy(t);
  }
  // Threads: all processors when automatic; otherwise the count, at most the processors.
  struct Threads {
    int32_t automatic, count, want;
  } threads[] = {{1, 3, cpus}, {0, 3, std::min(3, cpus)}, {0, 64, std::min(64, cpus)}, {0, 1, 1}};
  for (const Threads &k : threads) {
    RenderSetAutoThreads(k.automatic);
    RenderSetThreads(k.count);
    SettingsPtr s(RenderSettingsAllocate());
    Tableau *t = nullptr;
    ASSERT_EQ(Catch([&] {
                t = TableauCreate(0.0f, 0.0f);
                RenderUpdateFrameSettings(c, t, s.get());
              }),
              0);
    EXPECT_EQ(s->threadCount, k.want) << k.automatic << " " << k.count;
    TableauDestroy(t);
  }
  RenderSetAutoThreads(1);
  RenderSetThreads(1);
  TxConDestroy(c);
}

// ---- The vertex features of the frame's surfaces -------------------------------------------

namespace {

// Items of the type "fs.surface" add the element objects given to them.
std::vector<std::pair<CineItem *, XObject>> gElementOf;
void AddSurface(void *, CineItem *item, TxCon *context) {
  for (const auto &e : gElementOf)
    if (e.first == item)
      TxConAddElement(context, e.second, NULL);
}
int32_t IsSurface(void *, CineItem *, int32_t kind) {
  return kind == TABLEAU_SURFACE || kind == TABLEAU_PROXY;
}
const TableauItemFuncs kSurfaceSource = {AddSurface, AddSurface, NULL, NULL, NULL, NULL, IsSurface};

}  // namespace

// The frame's surfaces, and its proxies unless the record expands them, every one describe
// their vertices: position, object position, normal and velocity (3 floats each), the kept
// base features (radiance 6 floats, the others 1; "colour" is not kept), and with UVs forced
// each UV map (2 floats) with its derivatives (6).  The record keeps the most floats any has
// beyond twelve, and the geometry cache then takes every surface element of the frame.
// (Last in the file: it makes no render output item.)
TEST_F(FrameSettingsTest, ExtraVertexFeaturesOfTheFrameSurfaces) {
  int32_t type = -1;
  ASSERT_EQ(Catch([&] {
              CinePackageDefine("fs.surface");
              type = CineDefineType(0, 0, "fs.surface");
              TableauItemPackage("fs.surface", &kSurfaceSource, NULL);
            }),
            0);
  ASSERT_GT(type, 0);
  Settle();
  MockElt full, thin;
  full.features = {"rad", "plen", "radiance", "partID", "tension", "torsion", "colour"};
  full.uvs = {"Texture", "Detail"};
  thin.features = {"rad"};
  thin.uvs = {"Texture", "Detail", "Decal", "Dirt", "Wear"};
  XObject fullObject = MakeElementObject(1u << TABLEAU_SURFACE, &full);
  XObject thinObject = MakeElementObject(1u << TABLEAU_SURFACE, &thin);
  MockElt bulky;
  bulky.features = full.features;
  bulky.uvs = {"Texture", "Detail", "Decal", "Dirt", "Wear", "Paint"};
  XObject proxyObject = MakeElementObject(1u << TABLEAU_PROXY, &bulky);
  CineItem *render = Make(RenderPolyType());
  CineItem *a = Make(type), *b = Make(type), *p = Make(type);
  ASSERT_TRUE(render && a && b && p);
  struct Case {
    bool withFull, withThin, withProxy;
    uint32_t flags;
    int32_t forceUVs, want;
  } cases[] = {
      {true, false, false, 0, 0, 11},   // 12 + 1 + 1 + 6 + 1 + 1 + 1 = 23
      {true, false, false, 0, 1, 27},   // 23 + 2 * 8 = 39
      {false, true, false, 0, 0, 1},    // 12 + 1
      {false, true, false, 0, 1, 41},   // 13 + 5 * 8 = 53
      {true, true, false, 0, 1, 41},    // the most of 39 and 53
      {false, false, false, 0, 1, 0},   // no surface
      {true, true, true, 0, 1, 59},     // the proxy's 23 + 6 * 8 = 71
      {true, true, true, RENDERf_PROXY_EXPAND, 1, 41},  // expanded: the proxy itself is not read
  };
  for (const Case &k : cases) {
    gElementOf.clear();
    if (k.withFull)
      gElementOf.push_back({a, fullObject});
    if (k.withThin)
      gElementOf.push_back({b, thinObject});
    if (k.withProxy)
      gElementOf.push_back({p, proxyObject});
    TxCon *c = nullptr;
    ASSERT_EQ(Catch([&] { c = TxConCreate(render, CineActionGetDefault(scene, CINE_ACTION_SETUP)); }),
              0);
    ASSERT_TRUE(c);
    TxConSetForceEltUVs(c, k.forceUVs);
    SettingsPtr s(RenderSettingsAllocate());
    s->extraVertexFeatures = 99;
    s->renderFlags = k.flags;
    ASSERT_EQ(Catch([&] { EXPECT_NE(RenderGetFrameSettings(c, s.get(), 0.0), nullptr); }), 0);
    EXPECT_EQ(s->extraVertexFeatures, k.want) << k.withFull << k.withThin << k.withProxy << k.flags;
    if (!k.withProxy) {
      // The surfaces' shading vector types belong to the render system, whose
      // last stop releases them: it runs while the cache is made.
      ASSERT_EQ(StartRenderProgram() && RenderStartup(), 1);
      GeoCache cache;
      memset(&cache, 0, sizeof cache);
      ASSERT_EQ(Catch([&] {
                  GeoCacheAttachTableau(&cache, TxConGetTableau(c), 0);
                  GeoCacheGetRootSurfaces(&cache, s.get(), NULL);
                }),
                0);
      EXPECT_EQ(cache.nSrfs, (int32_t)k.withFull + (int32_t)k.withThin) << k.withFull << k.withThin;
      ASSERT_EQ(Catch([&] { GeoCacheClear(&cache); }), 0);
      RenderShutdown();
      StopRenderProgram();
    }
    TxConDestroy(c);
  }
  gElementOf.clear();
  XObjectRelease(fullObject);
  XObjectRelease(thinObject);
  XObjectRelease(proxyObject);
}
