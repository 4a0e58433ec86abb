// The "defaultShader" layer's evaluator, made from a layer's stored
// channels through a test modifier: the settings passes field by field, the
// shading passes through the shading model's stand-ins in their order, the
// pass numbers of pass types, and the evaluation counter under threads.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/config.h>
#include <brevik/hygraph.h>
#include <talmor/rndr.h>
#include <talmor/shade.h>
#include <talmor/shdr.h>
#include <talmor/svpacket.h>
#include <talmor/txtr.h>

#include "../rndr/geocache_private.h"
#include "faultinject.h"
#include "shadetest.h"
#include "svectest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

// The "output" default effect writes "shadeFog", so the layer's fog pass is on.
uint32_t Scalar() { return 0; }
const char *FloatName() { return "float"; }
int32_t GetZero(GV *, float *value, void *) { return value[0] = 0, 1; }
const TextureEffectAccessors kFogEffect = {Scalar, FloatName, GetZero, nullptr};

const char kLongName[] = "an.effect.name.well.past.thirty-one.characters";

class DefShade : public ShadeSceneTest {
 protected:
  void SetUp() override {
    ShadeSceneTest::SetUp();
    ASSERT_EQ(GroupStartup(), 1);  // the light-link group is an item group
    ConfigMasterEnable();
    ASSERT_GT(DefaultShaderIType(), 0);
    ASSERT_EQ(Catch([&] {
                DefineEvaluatorModifier("defaultShader");
                VPacketDefine("sample", "geometry", nullptr, (int32_t)sizeof(SVPktGeometry));
                ObjectRef fog = MakeType("sample", {{"shadeFog", VTYPE_WRITE}});
                TextureEffectDefine("surface", "tst.fogWriter", fog.get(), &kFogEffect);
                TextureEffectSetDefault("output", "tst.fogWriter");
              }),
              0);
    Settle();
    // With the packets the opacity and luminosity entries read (no bucket: the others return).
    type = MakeType("sample", {{"geometry", 3},         {"sample.bump", 3},     {"surfFlags", 3},
                               {"shadeFog", 3},         {"sample.parms", 3},    {"sample.ray", 3},
                               {"surface.normal", 3},   {"sample.dissolve", 3}, {"particleSample", 3},
                               {"shade.opacity", 3},    {"shade.output", 3},    {"shade.luminosity", 3}});
    ASSERT_GE(VPacketOffset("sample", "geometry"), 0);
    ASSERT_EQ(Catch([&] { vector.reset(GVCreate("sample", type.get(), 0)); }), 0);
    ASSERT_NE(SVGeometryPacket(vector.get()), nullptr);
  }
  void TearDown() override {
    vector.reset();
    type.reset();
    if (eval)
      CineEvalDestroy(eval);
    GroupShutdown();
    ShadeSceneTest::TearDown();
  }
  // Stores channel values of item (own channels counted from the first).
  void Store(CineItem *item, int32_t channel, double value) {
    CineAction *setup = CineActionGetDefault(scene, CINE_ACTION_SETUP);
    ASSERT_EQ(InBlock([&] { CineActionSetValue(setup, item, channel, value, 0.0, 0); }), 0);
  }
  void StoreOwn(CineItem *item, int32_t own, double value) { Store(item, TLAYER_CHAN_FIRST + own, value); }
  XObject Evaluator(CineItem *item) {
    if (!eval) {
      eval = CineEvalCreate(scene);
      CineEvalSetAction(eval, CineActionGetDefault(scene, CINE_ACTION_EDIT));
      EXPECT_EQ(CinemaEvaluate(eval), 0);
    }
    return (XObject)CineEvalChannelVal(eval, item, TLAYER_CHAN_FILTER);
  }
  static const TextureEvalMethods *M(XObject e) { return (const TextureEvalMethods *)e->methods; }
  void Run(XObject e, int32_t pass) { M(e)->Evaluate(e, nullptr, vector.get(), pass); }

  ObjectRef type;
  GVRef vector;
  CineEval *eval = nullptr;
};

TEST_F(DefShade, SettingsPassesCopyTheLayersChannels) {
  CineItem *layer = Make(DefaultShaderIType()), *group = Make(1 /* item group */);
  CineItem *longer = Make(DefaultShaderIType());
  LinkLoc(layer, group);
  const double own[] = {0.5, 2, 3, 0.25, 0.75, 2, 1, 1, 0.1, 0.2, 0.3, 1, 5, 0.5, 1, 0.4, 2};
  for (int32_t i = 0; i < (int32_t)(sizeof own / sizeof own[0]); i++)
    StoreOwn(layer, i, own[i]);
  StoreOwn(layer, 19, 0);  // "visCam" off
  SetEffect(longer, kLongName);
  StoreOwn(longer, 27, 0);  // "fogEnable" off
  StoreOwn(longer, 24, 0);  // "quaEnable" off

  XObject e = Evaluator(layer), f = Evaluator(longer);
  ASSERT_TRUE(e && f);
  SVPktBump *bump = SVBumpPacket(vector.get());
  SVPktSurfFlags *flags = SVShadeFlags(vector.get());
  SVPktShadeFog *fog = SVShadeFog(vector.get());
  ASSERT_TRUE(bump && flags && fog);
  bump->bumpLayer = 4;
  flags->surfFlagBits = 0xffffffffu;
  fog->fogWordA = 7;
  Run(e, 8);
  Run(e, 9);
  Run(e, 10);
  EXPECT_EQ(bump->bumpLayer, 5);
  EXPECT_EQ(flags->shadingRate, 0.5f);
  EXPECT_EQ(flags->directMult, 2.0f);
  EXPECT_EQ(flags->indirectMult, 3.0f);
  EXPECT_EQ(flags->indirectSat, 0.25f);
  EXPECT_EQ(flags->indirectSatOut, 0.75f);
  EXPECT_EQ(flags->indirectType, 2);
  EXPECT_EQ(flags->alphaType, 1);
  EXPECT_EQ(flags->alphaValue, 0.4f);
  EXPECT_EQ(flags->lightLinkMode, 2);
  EXPECT_EQ(flags->lightLinkGroup, group);
  EXPECT_EQ(flags->surfFlagBits, ~0x100u) << std::hex << flags->surfFlagBits;  // visCam cleared
  EXPECT_STREQ(flags->effectName, "tst.fogWriter");  // an empty effect is the output default
  EXPECT_EQ(fog->fogType, 1);
  EXPECT_EQ(fog->fogEnvironment, 1);
  EXPECT_EQ(fog->fogColor[0], 0.1f);
  EXPECT_EQ(fog->fogColor[2], 0.3f);
  EXPECT_EQ(fog->fogStart, 1.0f);
  EXPECT_EQ(fog->fogEnd, 5.0f);
  EXPECT_EQ(fog->fogDensity, 0.5f);
  EXPECT_EQ(fog->fogWordA, 7u);

  // The other layer: its name cut to 31 characters, no quality settings, no fog.
  memset(fog, 0, sizeof *fog);
  flags->shadingRate = -1;
  Run(f, 9);
  Run(f, 10);
  EXPECT_EQ(std::string(flags->effectName), std::string(kLongName, 31));
  EXPECT_EQ(flags->shadingRate, -1.0f);
  EXPECT_EQ(flags->lightLinkGroup, nullptr);
  EXPECT_EQ(fog->fogEnd, 0.0f);
  EXPECT_EQ(M(e)->Shader(e), 1);
  EXPECT_EQ(M(f)->Opaque(f), 0);  // an enable channel off: never opaque
  EXPECT_EQ(M(e)->Opaque(e), 1);
}

// A layer without an effect takes the output default's name; an evaluator whose making
// fails at any one allocation (that copy among them) frees what it made once.
TEST_F(DefShade, AnEvaluatorThatFailsAtAnyAllocationFreesItsEffectNameOnce) {
  int64_t failures = 0;
  evaluatorFailures = &failures;
  for (int64_t n = 0;; n++) {
    // A layer of its own each time (an instance that failed to be made is not made again),
    // gone afterwards.
    CineItem *layer = Make(DefaultShaderIType());
    StoreOwn(layer, 0, 1.0 + (double)n);  // the shading rate
    CineEval *fresh = nullptr;
    XObject evaluator = nullptr;
    HeapTestFailOnce(n);
    KxResult code = Catch([&] {
      fresh = CineEvalCreate(scene);
      CineEvalSetAction(fresh, CineActionGetDefault(scene, CINE_ACTION_EDIT));
      CkptRecover(CinemaEvaluate(fresh));
      evaluator = (XObject)CineEvalChannelVal(fresh, layer, TLAYER_CHAN_FILTER);
    });
    HeapTestCounts counts;
    HeapTestGetCounts(&counts);
    HeapTestFailAfter(-1);
    const bool done = counts.injected == 0;
    if (done) {
      EXPECT_EQ(code, 0);
      EXPECT_NE(evaluator, nullptr);
      if (evaluator) {
        Run(evaluator, 9);
        EXPECT_STREQ(SVShadeFlags(vector.get())->effectName, "tst.fogWriter");
        EXPECT_EQ(SVShadeFlags(vector.get())->shadingRate, 1.0f + (float)n);
      }
    }
    if (fresh)
      CineEvalDestroy(fresh);
    EXPECT_EQ(InBlock([&] { CineItemDestroy(layer); }), 0);
    if (done)
      break;
  }
  evaluatorFailures = nullptr;
  EXPECT_GT(failures, 3);
}

TEST_F(DefShade, ShadingPassesCallTheModelOnlyOnASurface) {
  CineItem *layer = Make(DefaultShaderIType()), *off = Make(DefaultShaderIType());
  StoreOwn(off, 28, 0);  // "shdEnable" off
  XObject e = Evaluator(layer), o = Evaluator(off);
  ASSERT_TRUE(e && o);
  const char *kSteps[] = {"DefaultOpacity",   "DefaultShader",    "DefaultLumShader",
                          "DefaultDifShader", "DefaultSssShader", "DefaultSpeShader",
                          "DefaultMirShader", "DefaultTrnShader"};
  int64_t surfaceWords[4] = {3};  // any surface: only its address is handed on
  GeoSurface *const surface = (GeoSurface *)surfaceWords;
  SVGeometryPacket(vector.get())->surface = nullptr;
  for (int32_t pass = 0; pass < 8; pass++) {
    const int32_t before = ShdrStandInCalls(kSteps[pass]);
    Run(e, pass);
    EXPECT_EQ(ShdrStandInCalls(kSteps[pass]), before) << pass;  // no surface: nothing
  }
  SVGeometryPacket(vector.get())->surface = surface;
  for (int32_t pass = 0; pass < 8; pass++) {
    const int32_t calls = ShdrStandInCalls(kSteps[pass]);
    Run(o, pass);  // shading off: nothing
    EXPECT_EQ(ShdrStandInCalls(kSteps[pass]), calls) << pass;
    Run(e, pass);
    EXPECT_EQ(ShdrStandInCalls(kSteps[pass]), calls + 1) << pass;
    EXPECT_STREQ(ShdrStandInTrace(1), kSteps[pass]);
  }
  SVGeometryPacket(vector.get())->surface = nullptr;
}

TEST_F(DefShade, PassTypesChooseThePass) {
  CineItem *layer = Make(DefaultShaderIType());
  XObject e = Evaluator(layer);
  ASSERT_NE(e, nullptr);
  struct Row {
    std::vector<std::pair<const char *, uint32_t>> packets;
    int32_t pass;
  } rows[] = {
      {{{"shade.opacity", VTYPE_WRITE}, {"shade.output", VTYPE_WRITE}, {"surfFlags", VTYPE_WRITE}}, 0},
      {{{"shade.output", VTYPE_WRITE}}, -1},  // the layer writes no shading packet of its own
      {{{"sample.bump", VTYPE_WRITE}, {"surfFlags", VTYPE_WRITE}}, 8},
      {{{"surfFlags", VTYPE_WRITE}, {"shadeFog", VTYPE_WRITE}}, 9},
      {{{"shadeFog", VTYPE_WRITE}, {"sample.bump", VTYPE_READ}}, 10},
      {{{"sample.parms", VTYPE_WRITE}}, -1},
  };
  for (const Row &r : rows) {
    ObjectRef pass = MakeType("sample", r.packets);
    EXPECT_EQ(M(e)->Bind(e, pass.get(), "surface", nullptr, 0), r.pass);
  }
  ObjectRef flagsPass = MakeType("sample", {{"surfFlags", VTYPE_WRITE}});
  ObjectRef out = MakeType("sample", {});
  M(e)->PassPackets(e, flagsPass.get(), out.get());
  EXPECT_EQ(TypePackets(out.get()), (std::set<std::string>{"surfFlags w"}));
  ObjectRef shading = MakeType("sample", {{"shade.output", VTYPE_WRITE}, {"surfFlags", VTYPE_WRITE}});
  XObject own = nullptr;
  ASSERT_EQ(M(e)->GetVType(e, &own), 0);
  ObjectRef ownRef(own);
  EXPECT_EQ(M(e)->PassPackets(e, shading.get(), nullptr), own);
  EXPECT_EQ(VTypeTestNameSet(own, "shadeFog"), 1u);  // from the effect
  EXPECT_EQ(VTypeTestNameGet(own, "sample.parms"), 2u);  // from the layer type
}

TEST_F(DefShade, TheCounterIsExactUnderThreads) {
  CineItem *layer = Make(DefaultShaderIType());
  XObject e = Evaluator(layer);
  ASSERT_NE(e, nullptr);
  DefShadeEvalClearCount();
  const int kThreads = 8, kCalls = 100000;
  RunTogether(kThreads, [&](int) {
    for (int i = 0; i < kCalls; i++)
      M(e)->Evaluate(e, nullptr, nullptr, 11);  // counted, then nothing to do
  });
  EXPECT_EQ(DefShadeEvalCount(), kThreads * kCalls);
  DefShadeEvalClearCount();
  EXPECT_EQ(DefShadeEvalCount(), 0);
}


// The two sides of light linking, as one table, for a light record
// without link settings (no item, no group, exclude mode): the surface's
// side decides, its group and mode against a light without an item.
TEST_F(DefShade, LightLinksByTheSurfacesGroupAndMode) {
  CineItem *group = Make(1 /* item group */), *member = Make(1);
  ASSERT_TRUE(group && member);
  ASSERT_EQ(InBlock([&] { GroupAddItem(group, member); }), 0);
  GeoSurface *s = (GeoSurface *)calloc(1, sizeof(GeoSurface));
  LgtSource light{};
  light.linkMode = 1;
  struct Case {
    bool surface, group, exclude;
    int32_t lightSide, surfaceSide;
  } cases[] = {
      {false, false, false, 1, 1},  // no surface: linked both ways
      {true, false, true, 1, 1},    // no group, exclude: every light
      {true, false, false, 0, 1},   // no group, include (a zero-filled surface): none
      {true, true, true, 1, 1},     // a group, exclude: a light without an item passes
      {true, true, false, 0, 1},    // a group, include: a light without an item fails
  };
  for (const Case &c : cases) {
    memset(s, 0, sizeof *s);
    s->sfPair = c.group ? (uint64_t)(uintptr_t)group : 0;
    s->flags3 = c.exclude ? GEOf3_OPTION : 0;
    const GeoSurface *q = c.surface ? s : nullptr;
    EXPECT_EQ(TestLightLink(q, &light) != 0, c.lightSide != 0) << c.group << c.exclude;
    // The light's side: no element (or no surface) is always linked.
    EXPECT_EQ(TestSrfLink(q, &light) != 0, c.surfaceSide != 0) << c.group << c.exclude;
  }
  free(s);
}

}  // namespace
