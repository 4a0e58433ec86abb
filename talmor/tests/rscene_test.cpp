// The render-scene unit's start-up with the render and bake item types,
// the render camera rules and the bake relations, the render globals of a
// camera, the environment materials and shaders and the shader stacks.
#include <math.h>
#include <algorithm>
#include <string.h>

#include <functional>
#include <memory>
#include <string>

#include <vector>

#include <gtest/gtest.h>

#include <brevik/cache.h>
#include <brevik/config.h>
#include <brevik/dstring.h>
#include <brevik/exotype.h>
#include <brevik/guid.h>
#include <brevik/heap.h>
#include <brevik/hygraph.h>
#include <brevik/log.h>
#include <brevik/sky.h>
#include <brevik/sunpos.h>
#include <brevik/xcom.h>
#include <talmor/eval.h>
#include <talmor/iloc.h>
#include <talmor/item.h>
#include <talmor/rndjob.h>
#include <talmor/svpacket.h>
#include <talmor/tblx.h>
#include <talmor/txtr.h>
#include <talmor/vertex.h>

#include "../shade/shadelight.h"
#include "../svec/svecint.h"
#include "../tblx/tblxint.h"

#include "dbcapture.h"
#include "faultinject.h"
#include "pyoracle.h"
#include "shadetest.h"
#include "svectest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

class RenderSceneTest : public ShadeSceneTest {
 protected:
  void SetUp() override {
    ShadeSceneTest::SetUp();
    ASSERT_EQ(GroupStartup(), 1);
    ASSERT_EQ(TableauStartup(), 1);
    // Cameras and group locators are defined by later units: fixture types here.
    if (CineLookupType("camera") <= 0)
      DefineCamera();
    if (CineLookupType("groupLocator") <= 0)
      DefineType("groupLocator", 17);
    if (CineLookupType("bakeItemRO") <= 0)
      DefineType("bakeItemRO");
    Settle();
    // A scene made after the types and graphs were defined.
    ASSERT_EQ(InBlock([&] { scene = CinemaCreate(0); }), 0);
    ASSERT_NE(scene, nullptr);
  }
  void TearDown() override {
    TableauShutdown();
    GroupShutdown();
    ShadeSceneTest::TearDown();
  }
  // A new evaluation of the scene at its edit action, evaluated.
  CineEval *EditEval() {
    CineEval *eval = CineEvalCreate(scene);
    if (eval) {
      CineEvalSetAction(eval, CineActionGetDefault(scene, CINE_ACTION_EDIT));
      EXPECT_EQ(CinemaEvaluate(eval), 0);
    }
    return eval;
  }
  // A layer item's shader with a static before the layer, and its slices.
  struct StaticSlices {
    CineEval *eval = nullptr;
    EvalStack *stack = nullptr;
    XObject shader = nullptr;
    ObjectRef type;                        // want's packets and the render's
    XObject slices[2] = {nullptr, nullptr}; // made with direct layers on, off
    ~StaticSlices() {
      XObjectRelease(slices[0]);
      XObjectRelease(slices[1]);
      XObjectRelease(shader);
      if (stack)
        EvalStackRelease(stack);
      if (eval)
        CineEvalDestroy(eval);
    }
  };
  // The layer's shader at a new edit evaluation with the static at priority 1
  // (it runs first) and the shader's slices for want.
  void SliceWithStatic(CineItem *layer, const char *packet, const void *bytes, size_t size, XObject want,
                       StaticSlices *out, const std::function<void(XObject)> &more = nullptr) {
    out->eval = EditEval();
    ASSERT_NE(out->eval, nullptr);
    ASSERT_EQ(Catch([&] {
                out->stack = (EvalStack *)TextureLayerItemStack(out->eval, layer);
                out->shader = TableauShaderCreate(out->eval, NULL, out->stack, NULL, NULL, NULL);
                LShaderAddStatic(out->shader, 1, packet, bytes, size);
                if (more)
                  more(out->shader);
              }),
              0);
    ASSERT_TRUE(out->stack && out->shader);
    out->type = MakeType("sample", {});
    ASSERT_EQ(Catch([&] {
                VTypeMerge(out->type.get(), want);
                VTypeMerge(out->type.get(), RenderSampleVType());
              }),
              0);
    for (int32_t k = 0; k < 2; k++) {
      ShadeDirectLayersSetEnable(k == 0);
      EXPECT_EQ(TBX_CALL(TBXSHADER, TbxShader, out->shader, Slice)(out->shader, want, NULL, &out->slices[k]), 0);
    }
    ShadeDirectLayersSetEnable(1);
    ASSERT_TRUE(out->slices[0] && out->slices[1]);
  }
  static bool IsIntChannel(const char *name) {
    static const char *const kInts[] = {"filmFit", "dof", "irisBlades", "motionBlur", "stereo",
                                        "stereoEye", "stereoComp", "projType", "clipping",
                                        "resOverride", "resX", "resY", "useMask"};
    return std::any_of(std::begin(kInts), std::end(kInts), [&](const char *n) { return !strcmp(n, name); });
  }
  // The camera type (code 6) as the render globals read it: a located
  // item (its world matrix at channel 7) with the camera channels from 29
  // on; the channels between are placeholders.
  static void DefineCamera() {
    static const char *const kCamera[] = {
        "focalLen", "apertureX", "apertureY", "offsetX", "offsetY", "squeeze", "filmRoll",
        "filmFit", "dof", "focusDist", "fStop", "irisBlades", "irisRot", "irisBias", "distort",
        "motionBlur", "blurLen", "blurOff", "stereo", "stereoEye", "stereoComp", "ioDist",
        "convDist", "projType", "target", "clipDist", "clipping", "resOverride", "resX", "resY",
        "overscan", "useMask"};
    ASSERT_EQ(Catch([] {
                CinePackageDefine("camera");
                for (int i = XFRM_CORE_CHANNELS; i < 29; i++) {
                  std::string name = "c" + std::to_string(i);
                  CinePackageAddChannel("camera", CINE_CHANNEL(name.c_str(), 0, "float"),
                                        CINE_DEFAULT(0.0), CINE_CHANNEL_END);
                }
                for (const char *name : kCamera) {
                  CinePackageAddChannel("camera", CINE_CHANNEL(name, 0, IsIntChannel(name) ? "integer" : "float"),
                                        CINE_DEFAULT(0.0), CINE_CHANNEL_END);
                }
                CineDefineType(6, XFRM_TYPE_CORE, "camera");
              }),
              0);
  }
  void SetCamera(CineItem *camera, const char *channel, double value) {
    const int32_t index = CineItemLookupChannel(camera, channel);
    ASSERT_GE(index, 29) << channel;
    CineAction *setup = CineActionGetDefault(scene, CINE_ACTION_SETUP);
    int32_t ok = 0;
    ASSERT_EQ(InBlock([&] {
                ok = IsIntChannel(channel)
                         ? CineActionSetValueInt(setup, camera, index, (int32_t)value, 0.0, 0x100)
                         : CineActionSetValue(setup, camera, index, value, 0.0, 0x100);
              }),
              0);
    ASSERT_EQ(ok, 1) << channel;
  }
  void Link(const char *graph, CineItem *from, CineItem *to) {
    HyGraph *g = CinemaGraphHyGraph(CinemaGraphLookup(scene, graph));
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(InBlock([&] { HyGraphAddLink(g, from, to); }), 0);
  }
  void SetCameraIndex(CineItem *render, int32_t index) {
    ASSERT_EQ(InBlock([&] {
                CineActionSetValueInt(CineActionGetDefault(scene, CINE_ACTION_SETUP), render,
                                      RENDER_CAMERAINDEX, index, 0.0, 0x100);
              }),
              0);
  }
  // The updated context's one environment shader, the render globals (null after a
  // failure).
  XObject UpdatedGlobals(CineItem *render, TxCon **context) {
    Tableau *t = UpdatedContext(render, context);
    EXPECT_TRUE(*context && t);
    if (!t)
      return nullptr;
    EXPECT_EQ(t->environments.count, 1u);
    return t->environments.count == 1 ? (XObject)t->environments.elements[0] : nullptr;
  }
  // A render item and the camera item linked to it as its camera.
  void LinkedCamera(CineItem **render, CineItem **camera) {
    *render = Make(RenderPolyType());
    *camera = Make(6);
    ASSERT_TRUE(*render && *camera);
    Link("shadeLoc", *render, *camera);
    SetCameraIndex(*render, 0);
  }
  // A texture context of the render item on the setup action, its one
  // time sample updated at frame 0 (the context is null after a failure).
  Tableau *UpdatedContext(CineItem *render, TxCon **context) {
    *context = nullptr;
    Tableau *t = nullptr;
    EXPECT_EQ(Catch([&] {
                *context = TxConCreate(render, CineActionGetDefault(scene, CINE_ACTION_SETUP));
                const double offsets[2] = {0.0, 0.04};
                TxConSetMultiples(*context, 1, offsets);
                TxConSetFrame(*context, 0.0);
                t = TxConUpdate(*context, 0);
              }),
              0);
    return t;
  }
  // An evaluation of the setup action.
  CineEval *SetupEval() {
    CineEval *eval = CineEvalCreate(scene);
    if (eval)
      CineEvalSetAction(eval, CineActionGetDefault(scene, CINE_ACTION_SETUP));
    return eval;
  }
};

TEST_F(RenderSceneTest, StartupIsCountedAndDefinesTheItemTypes) {
  EXPECT_EQ(TableauStartup(), 1);  // only counts
  TableauShutdown();
  EXPECT_EQ(CineLookupType("render"), RENDER_TYPE);
  EXPECT_EQ(CineLookupType("bake"), BAKE_TYPE);
  ASSERT_GT(RenderPolyType(), 0);
  EXPECT_EQ(CineLookupType("polyRender"), RenderPolyType());
  EXPECT_TRUE(CineTypeTest(RenderPolyType(), RENDER_TYPE));
  for (const char *g : {"bakeOutput", "bakeSurf", "bakesource", "baketexture"})
    EXPECT_NE(CinemaGraphLookup(scene, g), nullptr) << g;
}

// The start-up registers the unit's object classes, interface aliases,
// base vertex features, log subsystems and configuration parms; after the
// last stop the next start registers again.
TEST_F(RenderSceneTest, StartupRegistersTheUnitsNames) {
  for (const char *name : {"tableau", "tableau.ctxt", "tableau.itemQuery", "tableau.instance",
                           "tableau.instVec", "triangle.soup", "instanceable.tableau.fake",
                           "instanceable.surface.fake", "lShader", "slice.lShader", "sfilt.light",
                           "sfilt.envMaterial"})
    EXPECT_TRUE(XCOMObjectDefined(name)) << name;
  const struct {
    const char *alias, *text;
  } aliases[] = {{"tableauVolume", "97962302-4B49-4282-B259-F347F1012818"},
                 {"tableauLight", "7FE816D1-4A7F-4BE5-9689-4991C03CAEE0"},
                 {"tableauFilter", "FD1326E7-EECF-4EAC-B9AD-B1D64E7503BE"},
                 {"tableauProxy", "FB34BD64-099C-4B30-8EF7-2BB04CA0E92C"},
                 {"tableauShader", "A0E3B574-B0AC-4530-A43F-7CC8DA536E25"},
                 {"tableauInstance", "9B57D0DB-C0B4-435E-8CDD-E3DDCF66172D"}};
  for (const auto &a : aliases) {
    const GUID *byName = GUIDLookup(a.alias), *byText = GUIDLookup(a.text);
    ASSERT_NE(byName, nullptr) << a.alias;
    EXPECT_EQ(byName, byText) << a.alias;
  }
  const struct {
    const char *name;
    uint32_t code;
    const char *key;
    int32_t dimension;
  } features[] = {{"base.pos", 0x20767274, "pos", 3},   {"base.opos", 0x20767274, "opos", 3},
                  {"base.vel", 0x20767274, "vel", 3},   {"base.norm", 0x20767274, "norm", 3},
                  {"base.rad", 0x20767274, "rad", 1},   {"base.plen", 0x20767274, "plen", 1},
                  {"partID", 0x20767274, "partID", 1},  {"dPdUdPdV", 0x64706475, nullptr, 6},
                  {"radiance", 0x20767274, "radiance", 6}, {"tension", 0x20767274, "tension", 1},
                  {"torsion", 0x20767274, "torsion", 1}};
  for (const auto &f : features) {
    const char *ident = VertexFeatureIdent(f.code, f.key);
    ASSERT_NE(ident, nullptr) << f.name;
    EXPECT_EQ(VertexFeatureDimension(ident), f.dimension) << f.name;
    EXPECT_EQ(VertexFeatureTestCategory(ident, "surface"), 1) << f.name;
  }
  for (const char *log : {"tableau", "renderShader"})
    EXPECT_EQ(LogSysIsLoggingEnabled(log), 0) << log;
  ConfigParm *prefs = nullptr, *reEval = nullptr;
  ASSERT_EQ(Catch([&] {
              prefs = ConfigFindParm(NULL, "SpecialShaderPrefs");
              reEval = ConfigFindParm(prefs, "AllowReEval");
            }),
            0);
  EXPECT_NE(reEval, nullptr);
  // The last stop and a new start: the unit registers again, and a texture
  // context of the new start works (its container and map are new).
  TableauShutdown();
  ASSERT_EQ(TableauStartup(), 1);
  CineItem *render = Make(RenderPolyType());
  TxCon *c = nullptr;
  ASSERT_EQ(Catch([&] { c = TxConCreate(render, CineActionGetDefault(scene, CINE_ACTION_SETUP)); }), 0);
  ASSERT_NE(c, nullptr);
  TxConDestroy(c);
}

// "AllowReEval" is read when the configuration is enabled: its value, or 1
// when the configuration holds none.  Each case starts the unit afresh, so
// that its reading waits for the next enable.
TEST_F(RenderSceneTest, AllowReEvalIsReadAtTheConfigurationsEnable) {
  const struct {
    const char *text;  // null: nothing stored
    int32_t expected;
  } cases[] = {{"0", 0}, {nullptr, 1}, {"1", 1}, {"0", 0}};
  for (const auto &c : cases) {
    TableauShutdown();
    ConfigParm *parm = nullptr;
    ASSERT_EQ(Catch([&] {
                parm = ConfigFindParm(ConfigFindParm(NULL, "SpecialShaderPrefs"), "AllowReEval");
                if (parm)
                  ConfigRawSet(ConfigFindAtom(NULL, parm, 1), c.text);
              }),
              0);
    ASSERT_NE(parm, nullptr);
    LShaderSetReEval(c.expected ? 0 : 1);  // the opposite, so the reading shows
    {
      DbCapture quiet(0);  // an enabled configuration reports the late wait
      ASSERT_EQ(TableauStartup(), 1);
    }
    EXPECT_EQ(Tblx_LShaderReEval(), c.expected ? 0 : 1) << "read before the enable";
    ConfigMasterEnable();
    EXPECT_EQ(Tblx_LShaderReEval(), c.expected) << (c.text ? c.text : "none");
  }
  LShaderSetReEval(1);
}

// Stopped while the scene core keeps running and started again, the unit
// makes items of its types with all their channels, as the first start did.
TEST_F(RenderSceneTest, ARestartWithTheSceneCoreRunningKeepsTheChannels) {
  const int32_t light = CineLookupType("lightMaterial");
  ASSERT_GT(light, 0);
  const int32_t lightChannels = CineChannelCount(Make(light));
  const int32_t env = CineLookupType("envMaterial");
  ASSERT_GT(env, 0);
  const int32_t envChannels = CineChannelCount(Make(env));
  TableauShutdown();
  ASSERT_EQ(TableauStartup(), 1);
  Settle();
  EXPECT_EQ(CineLookupType("render"), RENDER_TYPE);
  EXPECT_EQ(CineLookupType("polyRender"), RenderPolyType());
  EXPECT_EQ(CineLookupType("lightMaterial"), light);
  EXPECT_EQ(CineChannelCount(Make(RenderPolyType())), RENDER_CHANNELS + POLYRENDER_CHANNELS);
  EXPECT_EQ(CineChannelCount(Make(BAKE_TYPE)), BAKE_CHANNELS);
  EXPECT_EQ(CineChannelCount(Make(light)), lightChannels);
  EXPECT_EQ(CineLookupType("envMaterial"), env);
  EXPECT_EQ(CineChannelCount(Make(env)), envChannels);
}

TEST_F(RenderSceneTest, RenderAndBakeChannelsSitAtTheirIndices) {
  CineItem *render = Make(RenderPolyType());
  CineItem *bake = Make(BAKE_TYPE);
  ASSERT_TRUE(render && bake);
  ASSERT_EQ(CineChannelCount(render), RENDER_CHANNELS + POLYRENDER_CHANNELS);
  ASSERT_EQ(CineChannelCount(bake), BAKE_CHANNELS);
  struct Case {
    CineItem *item;
    int32_t index;
    const char *name;
  } cases[] = {{render, 0, "ambColor.R"},   {render, 2, "ambColor.B"},
               {render, 3, "ambRad"},        {render, 75, "cameraIndex"},
               {render, 76, "shadeStack"},   {render, 77, "binStack"},
               {render, 78, "spgStack"},     {render, 79, "sampleVec"},
               {render, 80, "first"},        {render, 85, "resX"},
               {render, 111, "frmRange"},    {render, 122, "outputMasking"},
               {bake, 6, "hiddenOutput"},    {bake, 10, "useNormalPreset"}};
  for (const Case &c : cases)
    EXPECT_STREQ(CineChannelName(c.item, c.index), c.name) << c.index;
  CineAction *setup = CineActionGetDefault(scene, CINE_ACTION_SETUP);
  struct Default {
    CineItem *item;
    int32_t index;
    int32_t value;
  } ints[] = {{render, 85, 1280}, {render, 86, 720}, {render, 94, 3},  {render, 104, 32},
              {render, 105, 32},  {render, 117, 1024}, {render, 118, 1024}, {bake, 8, 6},
              {render, 7, 64},    {render, 75, 0}};
  for (const Default &d : ints)
    EXPECT_EQ(CineActionValueInt(setup, d.item, d.index, 0.0), d.value) << d.index;
  EXPECT_DOUBLE_EQ(CineActionValue(setup, render, 1, 0.0), 1.0);
  EXPECT_DOUBLE_EQ(CineActionValue(setup, render, 80 + 40, 0.0), 0.975);
  // `frmRange` holds the range parsed from "...": it prints back as "...".
  ExoType *range = ExoTypeLookup(0, "+intrange");
  ASSERT_NE(range, nullptr);
  CineEval *eval = SetupEval();
  ASSERT_NE(eval, nullptr);
  void *value = CineEvalChannelVal(eval, render, 111);
  ASSERT_NE(value, nullptr);
  DString text;
  DStringInit(&text);
  ExoEncodeDS(range, value, 0, &text);
  EXPECT_STREQ(DStringString(&text), "...");
  DStringFree(&text);
  // The three stacks start empty.
  for (int32_t channel : {RENDER_SHADESTACK, RENDER_BINSTACK, RENDER_SPGSTACK}) {
    EvalStack *stack = (EvalStack *)CineEvalChannelVal(eval, render, channel);
    ASSERT_NE(stack, nullptr) << channel;
    EXPECT_TRUE(EvalStackIsEmpty(stack)) << channel;
  }
  CineEvalDestroy(eval);
}

TEST_F(RenderSceneTest, CameraRules) {
  CineItem *render = Make(RenderPolyType());
  CineItem *unlinked = Make(6);
  CineItem *cams[3] = {Make(6), Make(6), Make(6)};
  ASSERT_EQ(CinemaAnyItem(scene, 6), unlinked);
  EXPECT_EQ(RenderCameraCount(scene), 0);
  SetCameraIndex(render, 0);
  CineEval *eval = SetupEval();
  ASSERT_NE(eval, nullptr);
  // No linked camera: any camera, index -1.
  EXPECT_EQ(RenderCameraByIndex(scene, 0), unlinked);
  EXPECT_EQ(RenderCameraIndex(scene, eval), -1);
  EXPECT_EQ(RenderCamera(scene, eval), unlinked);
  EXPECT_EQ(RenderCameraAction(scene, CineActionGetDefault(scene, CINE_ACTION_SETUP), 0.0),
            unlinked);
  for (CineItem *c : cams)
    Link("shadeLoc", render, c);
  ASSERT_EQ(RenderCameraCount(scene), 3);
  struct Case {
    int32_t index;
    CineItem *byIndex, *action;
    int32_t effective;
  } cases[] = {{-1, unlinked, unlinked, -1}, {0, cams[0], cams[0], 0}, {2, cams[2], cams[2], 2},
               {3, cams[0], cams[2], 0},     {8, cams[0], cams[2], 0}};
  for (const Case &c : cases) {
    SetCameraIndex(render, c.index);
    CineEvalDestroy(eval);
    eval = SetupEval();
    EXPECT_EQ(RenderCameraByIndex(scene, c.index), c.byIndex) << c.index;
    EXPECT_EQ(RenderCameraAction(scene, CineActionGetDefault(scene, CINE_ACTION_SETUP), 0.0),
              c.action)
        << c.index;
    EXPECT_EQ(RenderCameraIndex(scene, eval), c.effective) << c.index;
    EXPECT_EQ(RenderCamera(scene, eval), c.action) << c.index;
  }
  CineEvalDestroy(eval);
  EXPECT_EQ(RenderCameraCount(nullptr), 0);
  EXPECT_EQ(RenderCameraByIndex(nullptr, 0), nullptr);
  EXPECT_EQ(RenderCameraIndex(scene, nullptr), -1);
  EXPECT_EQ(RenderCameraAction(scene, nullptr, 0.0), nullptr);
  EXPECT_EQ(RenderCamera(scene, nullptr), nullptr);
}

TEST_F(RenderSceneTest, CamerasNeedARenderItem) {
  Make(6);
  EXPECT_EQ(RenderCameraCount(scene), 0);
  EXPECT_EQ(RenderCameraByIndex(scene, 0), nullptr);
}

TEST_F(RenderSceneTest, LightLinkGroupReplacesOnlyTheFirst) {
  CineItem *light = Make(6);  // any item can carry the links
  CineItem *g1 = Make(1), *g2 = Make(1), *g3 = Make(1);
  Link("shadeLoc", light, g1);
  Link("shadeLoc", light, g2);
  EXPECT_EQ(LightLinkGroup(light), g1);
  CineItem *old = nullptr;
  ASSERT_EQ(InBlock([&] { old = LightSetLinkGroup(light, nullptr); }), 0);
  EXPECT_EQ(old, g1);
  EXPECT_EQ(LightLinkGroup(light), g2);
  ASSERT_EQ(InBlock([&] { old = LightSetLinkGroup(light, g3); }), 0);
  EXPECT_EQ(old, g2);
  EXPECT_EQ(LightLinkGroup(light), g3);
  EXPECT_EQ(LightLinkGroup(nullptr), nullptr);
}

// The blend and invert operations of a packet, through its packet interface.
void Blend(const char *name, void *dest, void *a, void *b, float t) {
  XObject ifc = VPacketInterface("sample", VPacketOffset("sample", name));
  ASSERT_NE(ifc, nullptr);
  ASSERT_EQ(XCOM_METHOD(ifc, VPACKET_SLOT_BLEND, VPacketBlendMethod)(ifc, dest, a, b, t, 0), 0);
}
void Invert(const char *name, void *data) {
  XObject ifc = VPacketInterface("sample", VPacketOffset("sample", name));
  ASSERT_NE(ifc, nullptr);
  ASSERT_EQ(XCOM_METHOD(ifc, VPACKET_SLOT_INVERT, VPacketDataMethod)(ifc, data), 0);
}

LightColorPacket Filled(float base) {
  LightColorPacket p;
  float *f = reinterpret_cast<float *>(&p);
  for (int i = 0; i < 15; i++)
    f[i] = base + (float)i;
  return p;
}

TEST_F(RenderSceneTest, PacketsHaveTheirSizes) {
  struct Case {
    const char *name;
    int32_t size;
  } cases[] = {{"light.quality", 88},      {"light.shadowing", 56},   {"light.source", 80},
               {"light.color", 60},        {"camera.pixel", 8},       {"camera.ray", 28},
               {"camera.ray_T1", 28},      {"environment.color", 16}, {"environment.visibility", 16},
               {"environment.fog", 24},    {"global.lighting", 92},   {"global.displacement", 28},
               {"global.indirect", 152},   {"global.caustics", 16},   {"global.rendering", 124},
               {"camera.resolution", 32},  {"camera.frustum", 272},   {"camera.frustum_T1", 272},
               {"camera.uvBake", 8}};
  for (const Case &c : cases) {
    const int32_t index = VPacketOffset("sample", c.name);
    ASSERT_GE(index, 0) << c.name;
    EXPECT_EQ(VPacketSize("sample", index), c.size) << c.name;
  }
}

TEST_F(RenderSceneTest, AccessorsFindTheirOwnPackets) {
  ObjectRef type = MakeType("sample", {{"light.color", 3}, {"environment.color", 3},
                                       {"camera.ray", 3}, {"global.lighting", 3}});
  GVRef v;
  ASSERT_EQ(Catch([&] { v.reset(GVCreate("sample", type.get(), 0)); }), 0);
  struct Case {
    void *(*accessor)(GV *);
    const char *name;
  } cases[] = {{SVLightColorPacket, "light.color"},
               {SVEnvInfiniteColorPacket, "environment.color"},
               {SVCameraRayPacket, "camera.ray"},
               {SVGlobalLightingPacket, "global.lighting"}};
  for (const Case &c : cases)
    EXPECT_EQ(c.accessor(v.get()), GVTypePacketFast(v.get(), VPacketOffset("sample", c.name)))
        << c.name;
  // Environment spheres are off: the shape packet is not defined.
  EXPECT_EQ(SVEnvShapePacket(v.get()), nullptr);
}

TEST_F(RenderSceneTest, LightColorBlendAndInvert) {
  const LightColorPacket a = Filled(0.0f), b = Filled(100.0f), old = Filled(-50.0f);
  LightColorPacket d = old, pa = a, pb = b;
  Blend("light.color", &d, &pa, &pb, 1.0f);
  EXPECT_EQ(memcmp(&d, &b, sizeof d), 0);  // all 60 bytes copied
  d = old;
  Blend("light.color", &d, &pa, &pb, 0.5f);
  const float *f = reinterpret_cast<const float *>(&d);
  for (int i = 0; i < 15; i++) {
    if (i == 12 || i == 14)
      EXPECT_EQ(f[i], -50.0f + (float)i) << i;  // bytes 48 and 56 untouched
    else
      EXPECT_FLOAT_EQ(f[i], 50.0f + (float)i) << i;
  }
  LightColorPacket inv = Filled(0.25f);
  Invert("light.color", &inv);
  const float *g = reinterpret_cast<const float *>(&inv);
  for (int i = 0; i < 15; i++)
    EXPECT_FLOAT_EQ(g[i], i < 9 ? 1.0f - (0.25f + (float)i) : 0.25f + (float)i) << i;
}

TEST_F(RenderSceneTest, EnvironmentColorBlendAndInvert) {
  EnvColorPacket a = {{0.0f, 1.0f, 2.0f}, 7u}, b = {{4.0f, 5.0f, 6.0f}, 9u};
  EnvColorPacket d = {{-1.0f, -1.0f, -1.0f}, 3u};
  Blend("environment.color", &d, &a, &b, 0.25f);
  EXPECT_FLOAT_EQ(d.color[0], 1.0f);
  EXPECT_FLOAT_EQ(d.color[1], 2.0f);
  EXPECT_FLOAT_EQ(d.color[2], 3.0f);
  EXPECT_EQ(d.word, 3u);
  Blend("environment.color", &d, &a, &b, 1.0f);
  EXPECT_EQ(memcmp(&d, &b, sizeof d), 0);
  Invert("environment.color", &d);
  EXPECT_FLOAT_EQ(d.color[2], -5.0f);
  EXPECT_EQ(d.word, 9u);
}

std::vector<CineItem *> Items(const Ord *list) {
  return std::vector<CineItem *>((CineItem **)list->elements,
                                 (CineItem **)list->elements + list->count);
}

TEST_F(RenderSceneTest, BakeRelationsReplaceTheFirstAndAppend) {
  CineItem *bake = Make(BAKE_TYPE);
  CineItem *a = Make(6), *b = Make(6), *c = Make(6);
  EXPECT_EQ(BakeSourcesEmpty(bake), 1);
  Link("bakesource", a, bake);
  Link("bakesource", b, bake);
  EXPECT_EQ(BakeSourcesEmpty(bake), 0);
  ASSERT_EQ(InBlock([&] { BakeSetSource(bake, c); }), 0);
  EXPECT_EQ(Items(BakeSourcesList(bake)), (std::vector<CineItem *>{b, c}));
  ASSERT_EQ(InBlock([&] { BakeSetOutput(bake, a); }), 0);
  EXPECT_EQ(Items(BakeOutputList(bake)), (std::vector<CineItem *>{a}));
  EXPECT_EQ(BakeRenderOutputsEmpty(bake), 0);
  ASSERT_EQ(InBlock([&] { BakeSetOutput(bake, nullptr); }), 0);
  EXPECT_EQ(BakeRenderOutputsEmpty(bake), 1);
  EXPECT_TRUE(Items(BakeOutputList(bake)).empty());
  EXPECT_EQ(BakeTextureOutputsEmpty(bake), 1);
  EXPECT_EQ(BakeSurfacesEmpty(bake), 1);
}

TEST_F(RenderSceneTest, BakeSurfaceMembership) {
  CineItem *bake = Make(BAKE_TYPE);
  CineItem *top = Make(17);
  CineItem *locator = Make(17, top);
  CineItem *middle = Make(6, locator);
  CineItem *mesh = Make(6, middle);
  CineItem *member = Make(6), *group = Make(1), *stranger = Make(6);
  ASSERT_EQ(InBlock([&] { GroupAddItem(group, member); }), 0);
  EXPECT_EQ(BakeTestSurfaceItem(bake, mesh), 0);  // no links, no members
  Link("bakeSurf", locator, bake);
  Link("bakeSurf", group, bake);
  struct Case {
    CineItem *item;
    int32_t in;
  } cases[] = {{mesh, 1}, {locator, 1}, {member, 1}, {group, 1}, {top, 0}, {stranger, 0}};
  for (const Case &c : cases)
    EXPECT_EQ(BakeTestSurfaceItem(bake, c.item), c.in) << (&c - cases);
  EXPECT_EQ(BakeTestSourceItem(bake, mesh), 0);
}

TEST_F(RenderSceneTest, BakeOutputCreateMakesTheFixtureType) {
  CineItem *item = nullptr;
  ASSERT_EQ(InBlock([&] { item = BakeOutputCreate(scene); }), 0);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(CineItemType(item), CineLookupType("bakeItemRO"));
  // No "bakeItemTexture" type defined: null, nothing raised.
  ASSERT_EQ(InBlock([&] { item = BakeTextureCreate(scene); }), 0);
  EXPECT_EQ(item, nullptr);
}

}  // namespace

namespace {

const double kDeg = M_PI / 180.0;

// Environments at 90 up components: the overcast sky is the CIE standard
// overcast sky, L / Lz = (1 + 2 cos theta) / 3, above the horizon and the
// nadir colour below; the gradients reach their colours at y = 1, 0+, 0-, -1.
TEST(EnvironmentColor, OvercastIsTheCieOvercastSky) {
  const float colors[4][3] = {{0.9f, 0.8f, 0.7f}, {0.3f, 0.4f, 0.5f}, {0.2f, 0.1f, 0.05f},
                              {0.01f, 0.02f, 0.03f}};
  for (int k = 0; k < 90; k++) {
    const double theta = (k + 0.5) * M_PI / 90.0;  // from the zenith
    const double y = cos(theta);
    double c[3];
    Tblx_EnvGradient(3, colors, 4.0f, 4.0f, y, c);
    for (int i = 0; i < 3; i++) {
      const double expected = y >= 0 ? colors[0][i] * (1.0 + 2.0 * cos(theta)) / 3.0 : colors[3][i];
      EXPECT_NEAR(c[i], expected, 1e-6) << k;
    }
  }
}

TEST(EnvironmentColor, GradientsReachTheirColors) {
  const float colors[4][3] = {{0.9f, 0.8f, 0.7f}, {0.3f, 0.4f, 0.5f}, {0.2f, 0.1f, 0.05f},
                              {0.01f, 0.02f, 0.03f}};
  const double tiny = 1e-9;
  struct Case {
    int32_t type;
    double y;
    int color;  // the colour reached
  } cases[] = {{2, 1.0, 0}, {2, tiny, 1}, {2, -tiny, 2}, {2, -1.0, 3},
               {1, 1.0, 0}, {1, -1.0, 3}, {0, -0.5, 0}, {0, 0.5, 0}};
  for (const Case &c : cases) {
    double out[3];
    Tblx_EnvGradient(c.type, colors, 4.0f, 4.0f, c.y, out);
    for (int i = 0; i < 3; i++)
      EXPECT_NEAR(out[i], colors[c.color][i], 1e-6) << c.type << " " << c.y;
  }
  // Two colours: the mean at the horizon; four: (1 - y)^4 towards the sky.
  double out[3];
  Tblx_EnvGradient(1, colors, 4.0f, 4.0f, 0.0, out);
  EXPECT_NEAR(out[0], 0.5 * (0.9 + 0.01), 1e-6);
  Tblx_EnvGradient(2, colors, 4.0f, 2.0f, 0.5, out);
  EXPECT_NEAR(out[1], 0.8 + (0.4 - 0.8) * pow(0.5, 4.0), 1e-6);
  Tblx_EnvGradient(2, colors, 4.0f, 2.0f, -0.5, out);
  EXPECT_NEAR(out[1], 0.02 + (0.1 - 0.02) * pow(0.5, 2.0), 1e-6);
}

// The sun of a physical environment against PyEphem: the observer's clock
// time (an hour less in summer time) converted to UTC by the time zone.
const char *kSunScript = R"(
import sys, datetime, ephem
v = [float(t) for t in sys.stdin.read().split()]
out = []
for i in range(0, len(v), 9):
    y, yday, h, mi, tz, lat, lon, summer, pad = v[i:i + 9]
    d = datetime.date(int(y), 1, 1) + datetime.timedelta(days=int(yday) - 1)
    # Years before 1950 are read as the same month and day of 2000.
    when = datetime.datetime(2000 if y < 1950 else int(y), d.month, d.day, int(h), int(mi))
    when -= datetime.timedelta(hours=tz + summer)
    o = ephem.Observer()
    o.date = ephem.Date(when)
    o.lat, o.lon = lat, lon
    o.elevation, o.pressure, o.temp = 0, 1013, 15
    sun = ephem.Sun(o)
    out.append("%.12f %.12f" % (float(sun.alt), float(sun.az)))
print("\n".join(out))
)";

void NorthEastUp(double el, double azNorth, double v[3]) {
  v[0] = cos(el) * sin(azNorth);
  v[1] = cos(el) * cos(azNorth);
  v[2] = sin(el);
}

TEST(EnvironmentSun, PlaceAndTimeAgreeWithPyEphem) {
  struct Case {
    int32_t year, yday;
    int32_t hour, minute;
    double timeZone, latDeg, lonDeg, northDeg;
    int32_t summer;
  } cases[] = {
      {2020, 172, 12, 0, 0, 51.5, 0.0, 0, 0},      {2020, 172, 12, 0, 1, 48.9, 2.3, 0, 1},
      {2019, 1, 9, 30, -5, 40.7, -74.0, 0, 0},     {2019, 1, 15, 45, -5, 40.7, -74.0, 0, 1},
      {2021, 80, 7, 15, 9, 35.7, 139.7, 0, 0},     {2021, 266, 16, 10, 9, 35.7, 139.7, 0, 0},
      {2000, 100, 10, 0, 10, -33.9, 151.2, 0, 0},  {2000, 300, 13, 30, 11, -33.9, 151.2, 0, 1},
      {2010, 200, 11, 0, -3, -23.5, -46.6, 30, 0}, {2010, 200, 14, 0, -3, -23.5, -46.6, -45, 0},
      {2015, 355, 12, 0, 5.5, 19.1, 72.9, 0, 0},   {2015, 45, 8, 20, 5.5, 28.6, 77.2, 90, 0},
      {1990, 150, 17, 5, 2, 60.2, 24.9, 0, 1},     {1990, 150, 0, 30, 2, 60.2, 24.9, 0, 1},
      // 00:xx in summer time: 23:xx of the day before, under the midnight sun.
      {2023, 172, 0, 30, 1, 78.2, 15.6, 0, 1},     {2023, 182, 0, 59, 1, 78.2, 15.6, 20, 1},
      {2024, 1, 0, 30, 12, -77.85, 166.67, 0, 1},       {2024, 60, 12, 0, 0, 0.0, 0.0, 0, 0},
      {1949, 172, 12, 0, 0, 45.0, 7.0, 0, 0},      {1930, 60, 11, 0, 1, 41.9, 12.5, 0, 0},
      {1900, 250, 14, 30, -8, 37.8, -122.4, 15, 1}, {2005, 234, 6, 45, -6, 19.4, -99.1, 0, 0},
      {2012, 310, 15, 0, 8, 1.35, 103.8, 0, 0},    {2018, 120, 19, 30, -7, 64.1, -147.7, 0, 1},
  };
  std::string input;
  for (const Case &c : cases) {
    const double row[9] = {(double)c.year, (double)c.yday, (double)c.hour, (double)c.minute, c.timeZone,
                           c.latDeg * kDeg, c.lonDeg * kDeg, (double)c.summer, 0};
    AppendNumbers(&input, row, 9);
  }
  std::vector<double> ref = RunPythonOracle(kSunScript, input);
  ASSERT_EQ(ref.size(), 2 * (sizeof cases / sizeof cases[0]));
  int index = 0, compared = 0;
  for (const Case &c : cases) {
    EnvSunInputs in{};
    in.sunPos = 1;
    in.lon = c.lonDeg * kDeg;
    in.lat = c.latDeg * kDeg;
    in.time = c.hour + c.minute / 60.0;
    in.day = c.year * 1000 + c.yday;
    in.haze = 3.0;
    in.north = c.northDeg * kDeg;
    in.timeZone = c.timeZone;
    in.summerTime = c.summer;
    in.thinning = 1;
    EnvSunResult out{};
    Tblx_EnvSun(&in, &out);
    const double alt = ref[2 * index], azNorth = ref[2 * index + 1];
    double a[3], b[3];
    // Ours: 0 towards south, positive towards east, north added.
    NorthEastUp(out.elevation, M_PI - (out.azimuth - in.north), a);
    NorthEastUp(alt, azNorth, b);
    const double dot = a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
    const double sep = acos(dot > 1 ? 1 : dot) / kDeg;
    // Refraction models part near and below the horizon; the solar
    // position clamps the zenith at 99 degrees at night.
    index++;
    if (alt < -8 * kDeg)
      continue;
    compared++;
    EXPECT_LT(sep, alt > 5 * kDeg ? 0.02 : 1.0)
        << "case " << index - 1 << " az " << out.azimuth / kDeg << " el " << out.elevation / kDeg
        << " ephem az " << azNorth / kDeg << " alt " << alt / kDeg;
    EXPECT_EQ(out.thinning, 1);
    EXPECT_EQ(out.turbidity, 3.0);
  }
  EXPECT_GE(compared, 20);
}

// The physical environment: without a sky model the sky is 1 everywhere, so
// the fades below the horizon are the closed forms left: the sky goes dark
// as the sun sinks to 9 degrees below the horizon and the ground albedo is
// reached 27 degrees below it.
EnvPhysical PhysicalFixture(SkyModel *model, double elevation) {
  EnvPhysical env{};
  env.model = model;
  env.azimuth = 0.3;
  env.elevation = elevation;
  env.turbidity = 3.0f;
  env.disc = 1.0f;
  env.invGamma = 1.0f;
  for (int i = 0; i < 3; i++) {
    env.discCol[i] = 1.0;
    env.albedo[i] = 0.2 + 0.1 * i;
    env.orientation[i][i] = 1.0;
  }
  env.normalize = 1;
  env.upAxis = 1;
  return env;
}

TEST(EnvironmentPhysical, FadesBelowTheHorizon) {
  struct Case {
    double sunElevationDeg, rayElevationDeg;
  } cases[] = {{20, 30}, {20, -10}, {20, -27}, {20, -60}, {20, -90},
               {-4.5, 45}, {-9, 45}, {-12, 10}, {-4.5, -13.5}};
  for (const Case &c : cases) {
    EnvPhysical env = PhysicalFixture(NULL, c.sunElevationDeg * kDeg);
    const double e = c.rayElevationDeg * kDeg;
    const double dir[3] = {cos(e) * 0.6, sin(e), cos(e) * 0.8};
    double out[3];
    const double value = Tblx_EnvPhysical(&env, dir, 0.0f, out);
    const double dark = 1.0 - std::min(1.0, std::max(0.0, -c.sunElevationDeg / 9.0));
    const double ground = std::min(1.0, std::max(0.0, -sin(e) / (27.0 * kDeg)));
    for (int i = 0; i < 3; i++)
      EXPECT_NEAR(out[i], dark + (env.albedo[i] - dark) * ground, 1e-12)
          << c.sunElevationDeg << " " << c.rayElevationDeg;
    EXPECT_EQ(value, 1.0);
  }
}

// With the published sky model: a ray at the sun's centre sees the disc
// (normalised to a largest channel of 1, tinted by the disc colour) unless
// the ray's flag turns the disc off; a sky ray beside it sees the sky, and
// the environment's orientation turns the ray before it is read.
TEST(EnvironmentPhysical, SunDiscAndOrientation) {
  const double albedo[3] = {0.3, 0.3, 0.3};
  const double elevation = 35 * kDeg, azimuth = 0.3;
  SkyModel *model = SkyModelSetup(azimuth, elevation, 3.0, albedo);
  ASSERT_NE(model, nullptr);
  EnvPhysical env = PhysicalFixture(model, elevation);
  const double sun[3] = {sin(azimuth) * cos(elevation), sin(elevation),
                         cos(azimuth) * cos(elevation)};
  double disc[3], sky[3];
  Tblx_EnvPhysical(&env, sun, 0.0f, disc);
  EXPECT_NEAR(std::max(disc[0], std::max(disc[1], disc[2])), 1.0, 1e-9);
  env.discCol[0] = 0.5;
  double tinted[3];
  Tblx_EnvPhysical(&env, sun, 0.0f, tinted);
  EXPECT_NEAR(tinted[0], 0.5 * disc[0], 1e-12);
  EXPECT_NEAR(tinted[1], disc[1], 1e-12);
  Tblx_EnvPhysical(&env, sun, 1.0f, sky);
  double expected[3], probe[3] = {sun[0], sun[1], sun[2]}, top[3];
  const double m = MaxIrradianceHW(model, 1, top);
  SkyRadiance(probe, model, 1, expected);
  const double k = m > 1 ? 1.0 / m : m * m * m;
  for (int i = 0; i < 3; i++)
    EXPECT_NEAR(sky[i], expected[i] * k, 1e-9 * std::max(1.0, expected[i] * k));
  // Turned a quarter round x, a horizontal ray (0, 0, -1) reads the zenith.
  EnvPhysical turned = env;
  for (auto &row : turned.orientation)
    row[0] = row[1] = row[2] = 0.0;
  turned.orientation[0][0] = 1.0;
  turned.orientation[1][2] = -1.0;
  turned.orientation[2][1] = 1.0;
  const double horizontal[3] = {0.0, 0.0, -1.0}, zenith[3] = {0.0, 1.0, 0.0};
  double a[3], b[3];
  Tblx_EnvPhysical(&turned, horizontal, 0.0f, a);
  Tblx_EnvPhysical(&env, zenith, 0.0f, b);
  for (int i = 0; i < 3; i++)
    EXPECT_NEAR(a[i], b[i], 1e-12);
  SkyModelCleanup(model);
  FreeHeap(model, sizeof(SkyModel));
}

// Placed by its aim, the sky's sun lies where the light comes from (against (0, 0, -1) turned by
// the light's rotation) on either up axis: its angle to that way is 0.
TEST(EnvironmentSun, PlacedByItsAimTheSunIsWhereTheLightComesFromOnEitherAxis) {
  const double towards[][3] = {{0.35, 0.5, -0.79}, {-0.6, -0.2, 0.4}, {0.1, 0.9, 0.3}};
  for (int32_t up : {1, 2})
    for (const auto &t : towards) {
      EnvSunInputs in{};
      const double n = sqrt(t[0] * t[0] + t[1] * t[1] + t[2] * t[2]);
      for (int i = 0; i < 3; i++)
        in.rotation[2][i] = t[i] / n;  // the third row only is read
      in.upAxis = up;
      EnvSunResult out{};
      Tblx_EnvSun(&in, &out);
      double way[3] = {t[0], t[1], t[2]};
      EXPECT_NEAR(SunViewAngle(way, out.azimuth, out.elevation, up), 0.0, 1e-7) << up << " " << t[0];
    }
}

TEST(EnvironmentSun, HazeClampedOnlyWhenPlacedByTime) {
  struct Case {
    int32_t sunPos;
    double haze, turbidity;
  } cases[] = {{1, 0.5, 1.0}, {1, 20.0, 10.0}, {1, 4.0, 4.0}, {0, 20.0, 20.0}, {0, 0.5, 0.5}};
  for (const Case &c : cases) {
    EnvSunInputs in{};
    in.sunPos = c.sunPos;
    in.day = 2020 * 1000 + 100;
    in.time = 12;
    in.haze = c.haze;
    in.thinning = 1;
    in.rotation[0][0] = in.rotation[1][1] = in.rotation[2][2] = 1.0;
    EnvSunResult out{};
    Tblx_EnvSun(&in, &out);
    EXPECT_EQ(out.turbidity, c.turbidity) << c.sunPos << " " << c.haze;
    EXPECT_EQ(out.thinning, c.sunPos ? 1 : 0);
  }
}

}  // namespace

TEST_F(RenderSceneTest, EnvironmentSunLink) {
  if (CineLookupType("sunLight") <= 0)
    DefineType("sunLight", 0, 5 > 0 && CineTypeName(5) ? 5 : 0);
  Settle();
  const int32_t sunType = CineLookupType("sunLight");
  ASSERT_GT(sunType, 0);
  CineItem *material = Make(6), *other = Make(6), *sun1 = Make(sunType), *sun2 = Make(sunType);
  EXPECT_EQ(EnvMaterialSun(material), nullptr);
  Link("shadeLoc", material, other);
  Link("shadeLoc", material, sun1);
  EXPECT_EQ(EnvMaterialSun(material), sun1);
  CineItem *old = nullptr;
  ASSERT_EQ(InBlock([&] { old = EnvMaterialSetSun(material, sun2); }), 0);
  EXPECT_EQ(old, sun1);
  EXPECT_EQ(EnvMaterialSun(material), sun2);
  ASSERT_EQ(InBlock([&] { old = EnvMaterialSetSun(material, nullptr); }), 0);
  EXPECT_EQ(old, sun2);
  EXPECT_EQ(EnvMaterialSun(material), nullptr);
  EXPECT_EQ(RenderCameraCount(scene), 0);  // the other link stays
  EXPECT_EQ(HyGraphFwdCount(TextureLayerHyGraph(scene), material), 1);
}

TEST_F(RenderSceneTest, BakeTextureLayersFollowEnabledChildren) {
  const int32_t image = CineLookupType("imageMap");
  ASSERT_GT(image, 0);
  CineItem *bake = Make(BAKE_TYPE);
  CineItem *folder = Make(TLayerFolderIType());
  CineItem *on = Make(image, folder), *off = Make(image, folder), *other = Make(LayerType(0), folder);
  CineItem *group = Make(ShaderGroupItemType(), folder);
  CineItem *inDisabledGroup = Make(image, group);
  CineItem *direct = Make(image);
  CineAction *setup = CineActionGetDefault(scene, CINE_ACTION_SETUP);
  auto setInt = [&](CineItem *item, int32_t channel, int32_t value) {
    ASSERT_EQ(InBlock([&] { CineActionSetValueInt(setup, item, channel, value, 0.0, 0x100); }), 0);
  };
  setInt(off, 0, 0);
  setInt(group, 0, 0);
  setInt(direct, 0, 0);  // directly linked layers are not tested for enable
  Link("baketexture", folder, bake);
  Link("baketexture", direct, bake);
  struct Case {
    int32_t hidden;
    std::vector<CineItem *> expected;
  } cases[] = {{0, {on, direct}}, {1, {on, off, inDisabledGroup, direct}}};
  for (const Case &c : cases) {
    setInt(bake, BAKE_HIDDENOUTPUT, c.hidden);
    Ord output;
    OrdInit(&output);
    OrdAppend(&output, other);  // appended to, never emptied
    BakeTextureLayersListRecursiveAction(&output, bake, setup, 0.0);
    std::vector<CineItem *> expected = {other};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(Items(&output), expected) << c.hidden;
    OrdFree(&output);
    CineEval *eval = SetupEval();
    OrdInit(&output);
    BakeTextureLayersListRecursiveEval(&output, bake, eval);
    EXPECT_EQ(Items(&output), c.expected) << c.hidden;
    OrdFree(&output);
    CineEvalDestroy(eval);
    // The scratch list holds the direct links.
    EXPECT_EQ(Items(BakeTextureLayersList(bake)), (std::vector<CineItem *>{folder, direct}));
  }
}

namespace {

struct Start {
  int32_t result = -1;
};

// The shader stacks of a render item against a depth-first walk of the
// tree written here: a folder is walked in place, a layer with a mask layer
// gives the mask's filter first, the generator stack holds only generator
// layers, and a layer of the nodes folder enters no stack.  Moving a layer
// rebuilds the stack in the new order.
class ShaderStacks : public RenderSceneTest {
 protected:
  void TearDown() override {
    if (eval)
      CineEvalDestroy(eval);
    RenderSceneTest::TearDown();
  }
  XObject Filter(CineItem *layer) { return (XObject)CineEvalChannelVal(eval, layer, TLAYER_CHAN_FILTER); }
  // The instances on the render item's stack channel, bottom first.
  std::vector<void *> Stack(CineItem *render, int32_t channel) {
    std::vector<void *> top;
    EvalStack *stack = (EvalStack *)CineEvalChannelVal(eval, render, channel);
    for (EvalStack *st = stack; st && EvalStackFirstFilter(st); st = EvalStackSource(st)) {
      XObject f = EvalStackFilterGetFilter(EvalStackFirstFilter(st));
      top.push_back(f ? f->instance : nullptr);
    }
    return std::vector<void *>(top.rbegin(), top.rend());
  }
  // The filters of a depth-first walk of item: what a render stack holds
  // (render outputs too, which a light's stack leaves out).
  void Walk(CineItem *item, bool spg, std::vector<void *> &out, bool outputs = true) {
    for (int32_t i = 0; i < CineSubItemCount(scene, item); i++) {
      CineItem *sub = CineSubItemByIndex(scene, item, i);
      if (CineItemType(sub) == TLayerFolderIType()) {
        Walk(sub, spg, out, outputs);
        continue;
      }
      if (!outputs && CineItemType(sub) == CineLookupType("renderOutput"))
        continue;
      if (spg && !TLayerIsSPG(sub))
        continue;
      if (!spg && TLayerMaskLayer(sub))
        out.push_back(Filter(TLayerMaskLayer(sub))->instance);
      out.push_back(Filter(sub)->instance);
    }
  }
  CineEval *eval = nullptr;
};

TEST_F(ShaderStacks, RenderStacksFollowTheTree) {
  const int32_t constant = CineLookupType("constant");
  CineItem *render = Make(RenderPolyType());
  CineItem *c1 = Make(constant, render), *folder = Make(TLayerFolderIType(), render);
  CineItem *c2 = Make(constant, folder), *driver = Make(constant, folder);
  CineItem *c3 = Make(constant, render), *mask = Make(constant);
  // A render output in the folder: its layer records the output masks of what it shades.
  CineItem *output = Make(CineLookupType("renderOutput"), folder);
  LinkLoc(c1, mask);
  CineItem *nodes = Make(TLayerFolderIType()), *node = Make(constant, nodes);
  ASSERT_EQ(InBlock([&] { CineItemSetTag(nodes, 0x43554520u, "nodes"); }), 0);
  for (CineItem *layer : {c1, c2, c3, mask, node})
    SetEffect(layer, "diffAmount");
  SetEffect(driver, "driverA");  // a generator layer
  ASSERT_EQ(TLayerIsSPG(driver), 1);
  eval = CineEvalCreate(scene);
  CineEvalSetAction(eval, CineActionGetDefault(scene, CINE_ACTION_EDIT));
  ASSERT_EQ(CinemaEvaluate(eval), 0);
  for (CineItem *layer : {c1, c2, c3, mask, driver, output, node})
    ASSERT_NE(Filter(layer), nullptr);
  std::vector<void *> all, spg;
  Walk(render, false, all);
  Walk(render, true, spg);
  EXPECT_EQ(all.size(), 6u);
  EXPECT_EQ(Stack(render, RENDER_SHADESTACK), all);
  EXPECT_EQ(Stack(render, RENDER_SPGSTACK), spg);
  EXPECT_EQ(spg, std::vector<void *>{Filter(driver)->instance});
  EXPECT_EQ(Stack(render, RENDER_BINSTACK), std::vector<void *>{}) << "no group layers";

  ASSERT_EQ(InBlock([&] { CineItemSetParent(c3, folder, 0); }), 0);
  ASSERT_EQ(CinemaEvaluate(eval), 0);
  std::vector<void *> moved;
  Walk(render, false, moved);
  EXPECT_NE(moved, all);
  EXPECT_EQ(Stack(render, RENDER_SHADESTACK), moved);
}

// A light material layer: without an effect (or with "(all)") it writes
// its channels into the light colour, volume and density packets; with the
// effect "lightDiffuse" the texture output, whose value is the diffuse
// amount.
TEST_F(RenderSceneTest, LightMaterialWritesItsPackets) {
  CineItem *layer = Make(CineLookupType("lightMaterial"));
  ASSERT_NE(layer, nullptr);

  const struct {
    int32_t channel;
    double value;
  } values[] = {{7, 0.2},  {8, 0.4},   {9, 0.6},  {10, 0.3}, {11, 0.7}, {12, 0.8},
                {13, 0.9}, {14, 0.05}, {15, 0.1}, {16, 0.15}, {17, 0.55}, {18, 0.25},
                {19, 0.35}, {20, 0.45}, {21, 0.65}, {22, 0.125}, {23, 0.375}};
  CineAction *setup = CineActionGetDefault(scene, CINE_ACTION_SETUP);
  ASSERT_EQ(InBlock([&] {
              for (const auto &v : values)
                CineActionSetValue(setup, layer, v.channel, v.value, 0.0, 0);
            }),
            0);
  XObject type = nullptr;
  ASSERT_EQ(InBlock([&] {
              type = VTypeAllocate("sample");
              for (const char *p : {"light.color", "sample.volume", "sample.density", "texture.output"})
                VTypeAddPacket(type, p, VTYPE_READ | VTYPE_WRITE);
            }),
            0);
  struct Case {
    const char *effect;
    bool packets;
  } cases[] = {{"", true}, {"(all)", true}, {"lightDiffuse", false}};
  for (const Case &c : cases) {
    SetEffect(layer, c.effect);
    CineEval *eval = CineEvalCreate(scene);
    if (eval)
      CineEvalSetAction(eval, CineActionGetDefault(scene, CINE_ACTION_EDIT));
    ASSERT_NE(eval, nullptr);
    ASSERT_EQ(CinemaEvaluate(eval), 0);
    XObject filter = (XObject)CineEvalChannelVal(eval, layer, TLAYER_CHAN_FILTER);
    ASSERT_NE(filter, nullptr) << c.effect;
    // The sample holds what the layer's evaluator reads and writes, and the
    // three packets and the texture output.
    const TextureEvalMethods *m = (const TextureEvalMethods *)filter->methods;
    XObject own = nullptr;
    ASSERT_GE(m->GetVType(filter, &own), 0);
    GV *v = nullptr;
    ASSERT_EQ(InBlock([&] {
                XObject both = VTypeAllocate("sample");
                VTypeMerge(both, type);
                VTypeMerge(both, own);
                VTypeMerge(both, RenderSampleVType());
                v = GVCreate("sample", both, 0);
                XObjectRelease(both);
              }),
              0);
    XObjectRelease(own);
    m->Evaluate(filter, nullptr, v, 0);
    const LightColorPacket *color = (const LightColorPacket *)SVLightColorPacket(v);
    const SVPktTxtrOutput *out = SVTxtrOutputPacket(v);
    if (c.packets) {
      const float expected[15] = {0.2f, 0.4f, 0.6f, 0.05f, 0.1f, 0.15f, 0, 0, 0,
                                  0.3f, 0.7f, 0.8f, 0.9f, 0, 0};
      EXPECT_EQ(memcmp(color, expected, sizeof expected), 0) << c.effect;
      const SVPktVolume *volume = SVVolumePacket(v);
      const float vol[17] = {0.25f, 0.35f, 0.45f, 1, 1, 1, 0, 0, 0, 0, 0, 0,
                             0.55f, 0, 0, 0.125f, 0.375f};
      EXPECT_EQ(memcmp(volume, vol, sizeof vol), 0) << c.effect;
      const SVPktDensity *density = SVDensityPacket(v);
      EXPECT_EQ(density->volDensity, 0.65f);
      EXPECT_EQ(density->densityB, 0.65f);
      EXPECT_EQ(density->volLevel, 0.0f);
      EXPECT_EQ(out->outKind, 0u) << "no texture output";
    } else {
      EXPECT_EQ(out->outKind, 1u);
      EXPECT_NEAR(out->outValue0, 0.3, 1e-7);
      EXPECT_EQ(out->outAlpha0, 1.0);
    }
    GVDestroy(v);
    CineEvalDestroy(eval);
  }
  XObjectRelease(type);
}

// An environment material layer evaluated for ray directions: its
// evaluator (built by the layer modifier from the stored channels) writes
// the texture output's colour and the fog block.
class EnvMaterials : public RenderSceneTest {
 protected:
  void TearDown() override {
    if (eval)
      CineEvalDestroy(eval);
    RenderSceneTest::TearDown();
  }
  CineItem *Layer(int32_t type) {
    CineItem *layer = Make(CineLookupType("envMaterial"));
    EXPECT_NE(layer, nullptr);
    Set(layer, 7, type);
    return layer;
  }
  void Set(CineItem *layer, int32_t channel, double value) {
    CineAction *setup = CineActionGetDefault(scene, CINE_ACTION_SETUP);
    ASSERT_EQ(InBlock([&] {
                if (channel == 7 || channel == 22 || channel == 25)
                  CineActionSetValueInt(setup, layer, channel, (int32_t)value, 0.0, 0x100);
                else
                  CineActionSetValue(setup, layer, channel, value, 0.0, 0x100);
              }),
              0);
  }
  // The layer's evaluator run for direction d: the texture output colour,
  // value and the fog packet.
  struct Result {
    double color[3];
    double value;
    SVPktShadeFog fog;
  };
  Result Run(CineItem *layer, const double d[3], float rayFlag = 0.0f) {
    Result r{};
    if (!eval) {
      eval = CineEvalCreate(scene);
      CineEvalSetAction(eval, CineActionGetDefault(scene, CINE_ACTION_EDIT));
    }
    EXPECT_EQ(CinemaEvaluate(eval), 0);
    XObject filter = (XObject)CineEvalChannelVal(eval, layer, TLAYER_CHAN_FILTER);
    EXPECT_NE(filter, nullptr);
    if (!filter)
      return r;
    const TextureEvalMethods *m = (const TextureEvalMethods *)filter->methods;
    XObject own = nullptr;
    EXPECT_GE(m->GetVType(filter, &own), 0);
    ObjectRef extra = MakeType("sample", {{"camera.ray", 3}, {"texture.output", 3}, {"shadeFog", 3}});
    GV *v = nullptr;
    EXPECT_EQ(InBlock([&] {
                XObject both = VTypeAllocate("sample");
                VTypeMerge(both, extra.get());
                VTypeMerge(both, own);
                VTypeMerge(both, RenderSampleVType());
                v = GVCreate("sample", both, 0);
                XObjectRelease(both);
              }),
              0);
    XObjectRelease(own);
    if (!v)
      return r;
    float *ray = (float *)SVCameraRayPacket(v);
    for (int i = 0; i < 3; i++)
      ray[i] = (float)d[i];
    ray[6] = rayFlag;
    m->Evaluate(filter, nullptr, v, 0);
    const SVPktTxtrOutput *out = SVTxtrOutputPacket(v);
    EXPECT_EQ(out->outKind, 1u);
    EXPECT_EQ(out->outAlpha0, 1.0);
    for (int i = 0; i < 3; i++)
      r.color[i] = out->outColor0[i];
    r.value = out->outValue0;
    r.fog = *SVShadeFog(v);
    GVDestroy(v);
    return r;
  }
  CineEval *eval = nullptr;
};

// The gradients and the overcast sky at the directions that define them:
// straight up, just above and below the horizon and straight down.
TEST_F(EnvMaterials, GradientsAndOvercastAtTheirDefiningDirections) {
  const double zen[3] = {0.9, 0.7, 0.5}, sky[3] = {0.2, 0.4, 0.6}, gnd[3] = {0.3, 0.25, 0.1},
               nad[3] = {0.05, 0.02, 0.01};
  const double e = 1e-9;
  const double up[3] = {0, 1, 0}, above[3] = {1, e, 0}, below[3] = {1, -e, 0}, down[3] = {0, -1, 0};
  // Expected: which colour (or a mix), per direction.
  struct Case {
    int32_t type;
    const double *dir;
    double expect[3];
  };
  std::vector<Case> cases;
  for (const double *d : {up, above, below, down})
    cases.push_back({0, d, {zen[0], zen[1], zen[2]}});  // constant
  cases.push_back({1, up, {zen[0], zen[1], zen[2]}});
  cases.push_back({1, above, {(zen[0] + nad[0]) / 2, (zen[1] + nad[1]) / 2, (zen[2] + nad[2]) / 2}});
  cases.push_back({1, down, {nad[0], nad[1], nad[2]}});
  cases.push_back({2, up, {zen[0], zen[1], zen[2]}});
  cases.push_back({2, above, {sky[0], sky[1], sky[2]}});
  cases.push_back({2, below, {gnd[0], gnd[1], gnd[2]}});
  cases.push_back({2, down, {nad[0], nad[1], nad[2]}});
  cases.push_back({3, up, {zen[0], zen[1], zen[2]}});
  cases.push_back({3, above, {zen[0] / 3, zen[1] / 3, zen[2] / 3}});
  cases.push_back({3, below, {nad[0], nad[1], nad[2]}});
  CineItem *layers[4];
  for (int32_t type = 0; type < 4; type++) {
    layers[type] = Layer(type);
    for (int i = 0; i < 3; i++) {
      Set(layers[type], 8 + i, zen[i]);
      Set(layers[type], 11 + i, sky[i]);
      Set(layers[type], 14 + i, gnd[i]);
      Set(layers[type], 17 + i, nad[i]);
    }
    Set(layers[type], 20, 2.5);
    Set(layers[type], 21, 1.5);
  }
  for (const Case &c : cases) {
    Result r = Run(layers[c.type], c.dir);
    for (int i = 0; i < 3; i++)
      EXPECT_NEAR(r.color[i], c.expect[i], 1e-6) << c.type << " y " << c.dir[1] << " " << i;
    EXPECT_EQ(r.value, 1.0);
  }
}

// The fog block follows the fog channels; its colour is 0 and its last
// word 1.
TEST_F(EnvMaterials, FogFollowsItsChannels) {
  CineItem *layer = Layer(0);
  const struct {
    int32_t channel;
    double value;
  } fog[] = {{25, 3}, {26, 1.5}, {27, 42.0}, {28, 0.25}, {29, -2.0}, {30, 0.75}};
  for (const auto &f : fog)
    Set(layer, f.channel, f.value);
  const double up[3] = {0, 1, 0};
  Result r = Run(layer, up);
  EXPECT_EQ(r.fog.fogColor[0], 0.0f);
  EXPECT_EQ(r.fog.fogColor[2], 0.0f);
  EXPECT_EQ(r.fog.fogStart, 1.5f);
  EXPECT_EQ(r.fog.fogEnd, 42.0f);
  EXPECT_EQ(r.fog.fogDensity, 0.25f);
  float height, falloff;
  memcpy(&height, &r.fog.fogWordA, sizeof height);
  memcpy(&falloff, &r.fog.fogWordB, sizeof falloff);
  EXPECT_EQ(height, -2.0f);
  EXPECT_EQ(falloff, 0.75f);
  EXPECT_EQ(r.fog.fogType, 3);
  EXPECT_EQ(r.fog.fogEnvironment, 1);
}

// A physical environment without a sun takes the sun at azimuth 0 and
// elevation pi/8 with turbidity 2: the sky model of those values, read
// through the same colour function, gives the same radiance; a gamma of 0
// or below is read as 1.
TEST_F(EnvMaterials, PhysicalWithoutASunUsesTheDefaultSun) {
  const double albedo[3] = {0.2, 0.3, 0.4};
  CineItem *layers[3];
  const double gammas[3] = {1.0, 0.0, -2.0};
  for (int k = 0; k < 3; k++) {
    layers[k] = Layer(4);
    Set(layers[k], 24, gammas[k]);
    for (int i = 0; i < 3; i++)
      Set(layers[k], 31 + i, albedo[i]);
  }
  EnvPhysical env{};
  env.model = SkyModelSetup(0.0, M_PI / 8, 2.0, albedo);
  ASSERT_NE(env.model, nullptr);
  env.elevation = M_PI / 8;
  env.turbidity = 2.0f;
  env.disc = 1.0f;
  env.invGamma = 1.0f;
  env.normalize = 1;
  for (int i = 0; i < 3; i++) {
    env.albedo[i] = albedo[i];
    env.discCol[i] = 1.0;
    env.orientation[i][i] = 1.0;
  }
  const double dirs[][3] = {{0, 1, 0}, {0.6, 0.8, 0}, {0, 0.28, -0.96}, {0.8, -0.6, 0}};
  for (const auto &d : dirs) {
    double want[3];
    const double value = Tblx_EnvPhysical(&env, d, 0.0f, want);
    for (int k = 0; k < 3; k++) {
      Result r = Run(layers[k], d);
      EXPECT_NEAR(r.value, value, 1e-6 * fabs(value)) << k;
      for (int i = 0; i < 3; i++)
        EXPECT_NEAR(r.color[i], want[i], 1e-6 * fabs(want[i]) + 1e-12) << k << " " << i;
    }
  }
  SkyModelCleanup(env.model);
  FreeHeap(env.model, sizeof(SkyModel));
}

// A physical environment with a linked sun reads the sun's place, time and
// orientation from the sun item: the same sun computed from those values
// gives the same sky.  Cases: placed by its orientation (haze kept), by
// date, time and place (haze clamped to 10).
TEST_F(EnvMaterials, PhysicalReadsItsLinkedSun) {
  if (CineLookupType("sunLight") <= 0) {
    ASSERT_EQ(Catch([] {
                CinePackageDefine("sunLight");
                for (const char *name : {"sunPos", "day", "thinning", "summerTime"})
                  CinePackageAddChannel("sunLight", CINE_CHANNEL(name, 0, "integer"), CINE_DEFINT(0),
                                        CINE_CHANNEL_END);
                for (const char *name : {"lon", "lat", "time", "haze", "north", "timeZone"})
                  CinePackageAddChannel("sunLight", CINE_CHANNEL(name, 0, "float"), CINE_DEFAULT(0.0),
                                        CINE_CHANNEL_END);
                CineDefineType(0, XFRM_TYPE_CORE, "sunLight");
              }),
              0);
  }
  Settle();
  const int32_t sunType = CineLookupType("sunLight");
  ASSERT_GT(sunType, 0);
  struct Case {
    int32_t sunPos;
    double lonDeg, latDeg, hours;
    int32_t day;
    double haze, northDeg, timeZone;
    int32_t summer;
  } cases[] = {{0, 0, 0, 0, 0, 3.0, 0, 0, 0}, {1, 2.3, 48.9, 16.5, 2020172, 20.0, 15, 1, 1}};
  const double c = cos(0.9), sn = sin(0.9);
  Matrix4 rot{};  // a turn of 0.9 about X, then the row-vector matrix of it
  rot.m[0][0] = 1.0, rot.m[1][1] = c, rot.m[1][2] = sn, rot.m[2][1] = -sn, rot.m[2][2] = c;
  rot.m[3][3] = 1.0;
  for (const Case &k : cases) {
    CineItem *layer = Layer(4);
    CineItem *sun = Make(sunType);
    LinkLoc(layer, sun);
    ASSERT_EQ(EnvMaterialSun(layer), sun);
    CineAction *setup = CineActionGetDefault(scene, CINE_ACTION_SETUP);
    auto setInt = [&](const char *name, int32_t v) {
      ASSERT_EQ(InBlock([&] { CineActionSetValueInt(setup, sun, CineItemLookupChannel(sun, name), v, 0.0, 0x100); }), 0);
    };
    auto setFloat = [&](const char *name, double v) {
      ASSERT_EQ(InBlock([&] { CineActionSetValue(setup, sun, CineItemLookupChannel(sun, name), v, 0.0, 0x100); }), 0);
    };
    setInt("sunPos", k.sunPos);
    setInt("day", k.day);
    setInt("summerTime", k.summer);
    setInt("thinning", 1);
    setFloat("lon", k.lonDeg * kDeg);
    setFloat("lat", k.latDeg * kDeg);
    setFloat("time", k.hours);
    setFloat("haze", k.haze);
    setFloat("north", k.northDeg * kDeg);
    setFloat("timeZone", k.timeZone);
    ASSERT_EQ(InBlock([&] {
                Matrix4 *v = (Matrix4 *)CineActionWriteCustom(setup, sun, XFRM_CHAN_WROT);
                ASSERT_NE(v, nullptr);
                *v = rot;
              }),
              0);
    EnvSunInputs in{};
    in.sunPos = k.sunPos;
    in.lon = k.lonDeg * kDeg;
    in.lat = k.latDeg * kDeg;
    in.time = k.hours;
    in.day = k.day;
    in.haze = k.haze;
    in.north = k.northDeg * kDeg;
    in.timeZone = k.timeZone;
    in.thinning = 1;
    in.summerTime = k.summer;
    for (int i = 0; i < 3; i++)
      for (int j = 0; j < 3; j++)
        in.rotation[i][j] = rot.m[i][j];
    EnvSunResult sunAt{};
    Tblx_EnvSun(&in, &sunAt);
    EXPECT_EQ(sunAt.turbidity, k.sunPos ? 10.0 : k.haze);
    const double albedo[3] = {0.5, 0.5, 0.5};
    EnvPhysical env{};
    env.model = SkyModelSetup(sunAt.azimuth, fmax(0.0, sunAt.elevation), sunAt.turbidity, albedo);
    ASSERT_NE(env.model, nullptr);
    env.azimuth = sunAt.azimuth;
    env.elevation = sunAt.elevation;
    env.turbidity = (float)sunAt.turbidity;
    env.thinning = sunAt.thinning;
    env.disc = 1.0f;
    env.invGamma = 1.0f;
    env.normalize = 1;
    for (int i = 0; i < 3; i++) {
      env.albedo[i] = albedo[i];
      env.discCol[i] = 1.0;
      env.orientation[i][i] = 1.0;
    }
    const double dirs[][3] = {{0, 1, 0}, {0.6, 0.8, 0}, {0, 0.28, -0.96}};
    for (const auto &d : dirs) {
      double want[3];
      const double value = Tblx_EnvPhysical(&env, d, 0.0f, want);
      Result r = Run(layer, d);
      EXPECT_NEAR(r.value, value, 1e-6 * fabs(value)) << k.sunPos;
      for (int i = 0; i < 3; i++)
        EXPECT_NEAR(r.color[i], want[i], 1e-6 * fabs(want[i]) + 1e-12) << k.sunPos << " " << i;
    }
    SkyModelCleanup(env.model);
    FreeHeap(env.model, sizeof(SkyModel));
  }
}

namespace {

// A stand-in for the light-source layer of the light code: it sets the
// light colour packet's intensity (float 13) to its radiance.
void SetIntensity(void *data, GV *sample, int32_t) {
  LightColorPacket *color = (LightColorPacket *)SVLightColorPacket(sample);
  if (color)
    color->intensity = *(const float *)data;
}
const LShaderLayerFuncs kIntensityLayer = {NULL, SetIntensity, NULL, NULL, NULL, NULL};

}  // namespace

// A light's shader with a light material layer and, at priority -100, the
// light-source layer: the material copies its whole colour packet (with
// intensity 0) first, the light source sets the intensity after it.
TEST_F(RenderSceneTest, TheLightSourceLayerRunsAfterTheLightMaterial) {
  CineItem *layer = Make(CineLookupType("lightMaterial"));
  ASSERT_NE(layer, nullptr);
  CineEval *eval = CineEvalCreate(scene);
  ASSERT_NE(eval, nullptr);
  CineEvalSetAction(eval, CineActionGetDefault(scene, CINE_ACTION_EDIT));
  ASSERT_EQ(CinemaEvaluate(eval), 0);
  static const float radiance = 7.25f;
  XObject shader = nullptr;
  EvalStack *stack = nullptr;
  ASSERT_EQ(Catch([&] {
              stack = (EvalStack *)TextureLayerItemStack(eval, layer);
              shader = TableauShaderCreate(eval, NULL, stack, NULL, NULL, NULL);
              LShaderAddLayer(shader, -100, &kIntensityLayer, "light.source", 0, (void *)&radiance);
              LShaderAddPacket(shader, "light.color", VTYPE_WRITE | VTYPE_READ);
            }),
            0);
  ASSERT_TRUE(stack && shader);
  ObjectRef type = MakeType("sample", {{"light.color", 3}, {"sample.volume", 3}, {"sample.density", 3},
                                       {"texture.output", 3}, {"texture.value", 3}});
  ASSERT_EQ(Catch([&] { VTypeMerge(type.get(), RenderSampleVType()); }), 0);
  GVRef v;
  ASSERT_EQ(Catch([&] { v.reset(GVCreate("sample", type.get(), 0)); }), 0);
  XObject slice = nullptr;
  ASSERT_EQ(TBX_CALL(TBXSHADER, TbxShader, shader, Slice)(shader, type.get(), NULL, &slice), 0);
  ASSERT_NE(slice, nullptr);
  EXPECT_EQ(TBX_CALL(TBXSLICE, TbxSlice, slice, Evaluate)(slice, v.get()), 0);
  XObjectRelease(slice);
  const LightColorPacket *color = (const LightColorPacket *)SVLightColorPacket(v.get());
  EXPECT_EQ(color->intensity, radiance);
  EXPECT_EQ(color->color[0], 1.0f) << "the material's default colour";
  EXPECT_EQ(color->diffuse, 1.0f);
  XObjectRelease(shader);
  EvalStackRelease(stack);
  CineEvalDestroy(eval);
}

// A light's shader: its zero "light.color" static and its light material
// layer.  A slice made with direct layers on leaves the static out where the
// material's direct run writes the colour over; it must leave every byte of
// the sample as the slice made with them off does (the static, then the
// wrapper's general path), for masks pending or not, over a cleared sample
// and one filled with 0x3f, and for a material that writes only its effect.
TEST_F(RenderSceneTest, ALightSliceWithoutItsZeroColourWritesWhatTheWholeSliceWrites) {
  CineItem *light = Make(5);
  CineItem *layer = Make(CineLookupType("lightMaterial"), light);
  ASSERT_TRUE(light && layer);
  CineAction *setup = CineActionGetDefault(scene, CINE_ACTION_SETUP);
  ASSERT_EQ(InBlock([&] {
              CineActionSetValue(setup, layer, 7, 0.2, 0.0, 0);
              CineActionSetValue(setup, layer, 9, 0.6, 0.0, 0);
              CineActionSetValue(setup, layer, 14, 0.05, 0.0, 0);
            }),
            0);
  const int32_t self = (int32_t)(uint32_t)(uintptr_t)layer;
  const struct {
    const char *what;
    int32_t maskId;
  } masks[] = {{"no mask", 0}, {"a mask pending for any layer", 1}, {"a mask pending for this layer", self},
               {"a mask pending for another layer", self + 8}};
  ObjectRef want = MakeType("sample", {{"light.color", 3}, {"sample.volume", 3}, {"sample.density", 3},
                                       {"texture.output", 3}});
  ObjectRef type = MakeType("sample", {});
  ASSERT_EQ(Catch([&] {
              VTypeMerge(type.get(), want.get());
              VTypeMerge(type.get(), RenderSampleVType());
            }),
            0);
  for (const char *effect : {"", "lightDiffuse"}) {
    SetEffect(layer, effect);
    CineEval *eval = CineEvalCreate(scene);
    ASSERT_NE(eval, nullptr);
    CineEvalSetAction(eval, CineActionGetDefault(scene, CINE_ACTION_EDIT));
    ASSERT_EQ(CinemaEvaluate(eval), 0);
    XObject shader = nullptr;
    EvalStack *stack = nullptr;
    ASSERT_EQ(Catch([&] {
                stack = (EvalStack *)TextureLayerItemStack(eval, layer);
                shader = TableauShaderCreate(eval, NULL, stack, NULL, light, NULL);
              }),
              0);
    ASSERT_TRUE(stack && shader) << effect;
    XObject slices[2] = {nullptr, nullptr};  // direct layers on, off
    for (int32_t k = 0; k < 2; k++) {
      ShadeDirectLayersSetEnable(k == 0);
      EXPECT_EQ(TBX_CALL(TBXSHADER, TbxShader, shader, Slice)(shader, want.get(), NULL, &slices[k]), 0);
    }
    ShadeDirectLayersSetEnable(1);
    ASSERT_TRUE(slices[0] && slices[1]) << effect;
    for (const auto &m : masks) {
      for (int fill : {0, 0x3f}) {
        GVRef v[2];
        for (int32_t k = 0; k < 2; k++) {
          ASSERT_EQ(Catch([&] { v[k].reset(GVCreate("sample", type.get(), 0)); }), 0);
          memset(GVPacketBlock(v[k].get()), fill, v[k]->block.stride);
          SVPktMask *mask = SVMaskPacket(v[k].get());
          mask->maskId = m.maskId;
          mask->maskWeight = 0.5f;
          mask->layerOpacity = 0.3f;
          ShadeDirectLayersSetEnable(k == 0);
          EXPECT_EQ(TBX_CALL(TBXSLICE, TbxSlice, slices[k], Evaluate)(slices[k], v[k].get()), 0);
        }
        ShadeDirectLayersSetEnable(1);
        EXPECT_EQ(memcmp(GVPacketBlock(v[0].get()), GVPacketBlock(v[1].get()), v[0]->block.stride), 0)
            << effect << ", " << m.what << ", filled with " << fill;
        if (!*effect && m.maskId == 0) {
          const LightColorPacket *color = (const LightColorPacket *)SVLightColorPacket(v[0].get());
          EXPECT_EQ(color->color[0], 0.2f) << "the material's colour, filled with " << fill;
        }
      }
    }
    XObjectRelease(slices[0]);
    XObjectRelease(slices[1]);
    XObjectRelease(shader);
    EvalStackRelease(stack);
    CineEvalDestroy(eval);
  }
}

// A surface shader's "sample.parms" static, run before its material layer
// with other statics between: a slice made with direct layers on leaves the
// static to the material where the material's output pass writes the
// parameters over whole.  Per case (the layer's effect, the packet the slice
// is for: the output pass, or the flags pass, which writes no parameters)
// the slice must leave every byte of the sample as the slice
// made with direct layers off does (the static in its run, then the layer),
// for masks pending or not, over a cleared sample and one filled with 0x3f.
TEST_F(RenderSceneTest, ASurfaceSliceLeavesItsParametersStaticToTheMaterial) {
  CineItem *layer = Make(CineLookupType("advancedMaterial"));
  ASSERT_NE(layer, nullptr);
  const int32_t self = (int32_t)(uint32_t)(uintptr_t)layer;
  const int32_t pendingFor[] = {0, 1, self, self + 8};  // none, any layer, this one, another
  uint8_t parms[360];
  for (size_t i = 0; i < sizeof parms; i++)
    parms[i] = (uint8_t)(i * 5 + 3);
  const struct {
    const char *effect, *packet;
  } cases[] = {{"", "sample.parms"}, {"", "surfFlags"}, {"diffAmount", "sample.parms"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.effect) + " for " + c.packet);
    SetEffect(layer, c.effect);
    ObjectRef want = MakeType("sample", {{c.packet, 3}, {"sample.parms", 3}});
    StaticSlices made;
    ASSERT_NO_FATAL_FAILURE(SliceWithStatic(layer, "sample.parms", parms, sizeof parms, want.get(), &made));
    for (int32_t pending : pendingFor) {
      for (int fill : {0, 0x3f}) {
        GVRef v[2];
        for (int32_t k = 0; k < 2; k++) {
          ASSERT_EQ(Catch([&] { v[k].reset(GVCreate("sample", made.type.get(), 0)); }), 0);
          memset(GVPacketBlock(v[k].get()), fill, v[k]->block.stride);
          SVMaskPacket(v[k].get())->maskId = pending;
          ShadeDirectLayersSetEnable(k == 0);
          EXPECT_EQ(TBX_CALL(TBXSLICE, TbxSlice, made.slices[k], Evaluate)(made.slices[k], v[k].get()), 0);
        }
        ShadeDirectLayersSetEnable(1);
        EXPECT_EQ(memcmp(GVPacketBlock(v[0].get()), GVPacketBlock(v[1].get()), v[0]->block.stride), 0)
            << "mask pending for " << pending << ", filled with " << fill;
      }
    }
  }
}

// A static that the layer after it took over, on a sample whose cursor is
// not at the current level (pushed, not yet touched there, as a ray's new
// level is): the static must still be stored first, through the level's
// copy, and the layer must write the new level, not the one below.  Per
// case (a light's material with its zero colour, a surface material with
// its parameters) and per level (the first; one pushed and untouched; one
// pushed and touched) the slice made with direct layers on must leave both
// levels byte for byte as the slice made with them off does.
TEST_F(RenderSceneTest, ATakenOverStaticIsStoredOnALevelTheCursorHasNotReached) {
  static const uint8_t kZeroColour[sizeof(LightColorPacket)] = {};
  uint8_t parms[360];
  for (size_t i = 0; i < sizeof parms; i++)
    parms[i] = (uint8_t)(i * 7 + 1);
  const struct {
    const char *what, *layerType, *packet;
    const void *bytes;
    size_t size;
  } cases[] = {{"light material", "lightMaterial", "light.color", kZeroColour, sizeof kZeroColour},
               {"surface material", "advancedMaterial", "sample.parms", parms, sizeof parms}};
  enum { FIRST, PUSHED, PUSHED_TOUCHED };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    CineItem *layer = Make(CineLookupType(c.layerType));
    ASSERT_NE(layer, nullptr);
    ObjectRef want = MakeType("sample", {{c.packet, 3}, {"sample.volume", 3}, {"sample.density", 3}});
    StaticSlices made;
    ASSERT_NO_FATAL_FAILURE(SliceWithStatic(layer, c.packet, c.bytes, c.size, want.get(), &made));
    const int32_t index = VPacketOffset("sample", c.packet);
    ASSERT_GE(index, 0);
    for (int level : {FIRST, PUSHED, PUSHED_TOUCHED}) {
      GVRef v[2];
      for (int32_t k = 0; k < 2; k++) {
        ASSERT_EQ(Catch([&] { v[k].reset(GVCreate("sample", made.type.get(), 0)); }), 0);
        memset(GVPacketBlock(v[k].get()), 0x3f, v[k]->block.stride);
        if (level != FIRST)
          GVPush(v[k].get());
        if (level == PUSHED_TOUCHED) {
          ASSERT_NE(GVPacket(v[k].get(), index, GV_WRITE), nullptr);
        }
        ShadeDirectLayersSetEnable(k == 0);
        EXPECT_EQ(TBX_CALL(TBXSLICE, TbxSlice, made.slices[k], Evaluate)(made.slices[k], v[k].get()), 0);
        ShadeDirectLayersSetEnable(1);
        // The current level brought up (a copy where the slice did not reach it).
        ASSERT_NE(GVPacket(v[k].get(), index, GV_READ), nullptr);
      }
      const uint32_t stride = v[0]->block.stride;
      EXPECT_EQ(memcmp(GVPacketBlock(v[0].get()), GVPacketBlock(v[1].get()), stride), 0)
          << "the current level, case " << level;
      EXPECT_EQ(memcmp(v[0]->block.base, v[1]->block.base, stride), 0) << "the first level, case " << level;
    }
  }
}

// A light's shader as the light cache slices it: its zero "light.color" static,
// taken over by its light material, then its light-source layer.  The slice's
// run without its walk (ShadeLightRunMake, made only for the slice made with
// direct layers on) must leave every byte of both levels as the slice's own
// evaluation does, per mask pending or not, direct layers on and off, and on
// the first level, a pushed one not yet touched and a pushed one touched.
// Without a mask the colour is the material's; the intensity is the layer's.
TEST_F(RenderSceneTest, ALightSliceRunWithoutItsWalkWritesWhatTheSliceWrites) {
  static const uint8_t kZeroColour[sizeof(LightColorPacket)] = {};
  static const float radiance = 3.5f;
  CineItem *layer = Make(CineLookupType("lightMaterial"));
  ASSERT_NE(layer, nullptr);
  ASSERT_EQ(InBlock([&] { CineActionSetValue(CineActionGetDefault(scene, CINE_ACTION_SETUP), layer, 7, 0.25, 0.0, 0); }),
            0);
  ObjectRef want = MakeType("sample", {{"light.color", 3}, {"light.source", 3}, {"sample.volume", 3},
                                       {"sample.density", 3}});
  StaticSlices made;
  ASSERT_NO_FATAL_FAILURE(SliceWithStatic(layer, "light.color", kZeroColour, sizeof kZeroColour, want.get(), &made,
                                          [](XObject shader) {
                                            LShaderAddLayer(shader, -100, &kIntensityLayer, "light.source", 0,
                                                            (void *)&radiance);
                                            LShaderAddPacket(shader, "light.color", VTYPE_WRITE | VTYPE_READ);
                                          }));
  ShadeLightRun run, none;
  ASSERT_EQ(ShadeLightRunMake(made.slices[0], &run), 1);
  EXPECT_EQ(ShadeLightRunMake(made.slices[1], &none), 0) << "no static taken over";
  EXPECT_EQ(none.run, nullptr);
  const int32_t index = VPacketOffset("sample", "light.color");
  const int32_t self = (int32_t)(uint32_t)(uintptr_t)layer;
  enum { FIRST, PUSHED, PUSHED_TOUCHED };
  for (int32_t direct : {1, 0}) {
    for (int32_t pending : {0, 1, self, self + 8}) {  // none, any layer, this one, another
      for (int level : {FIRST, PUSHED, PUSHED_TOUCHED}) {
        SCOPED_TRACE("direct " + std::to_string(direct) + ", mask pending for " + std::to_string(pending) +
                     ", level case " + std::to_string(level));
        GVRef v[2];  // the run, the slice
        for (int32_t k = 0; k < 2; k++) {
          ASSERT_EQ(Catch([&] { v[k].reset(GVCreate("sample", made.type.get(), 0)); }), 0);
          memset(GVPacketBlock(v[k].get()), 0x3f, v[k]->block.stride);
          SVPktMask *mask = SVMaskPacket(v[k].get());
          mask->maskId = pending, mask->maskWeight = 0.5f, mask->layerOpacity = 0.3f;
          if (level != FIRST)
            GVPush(v[k].get());
          if (level == PUSHED_TOUCHED) {
            ASSERT_NE(GVPacket(v[k].get(), index, GV_WRITE), nullptr);
          }
          ShadeDirectLayersSetEnable(direct);
          if (k == 0)
            ShadeLightRunEvaluate(&run, v[k].get());
          else
            EXPECT_EQ(TBX_CALL(TBXSLICE, TbxSlice, made.slices[0], Evaluate)(made.slices[0], v[k].get()), 0);
          ShadeDirectLayersSetEnable(1);
          ASSERT_NE(GVPacket(v[k].get(), index, GV_READ), nullptr);
        }
        const uint32_t stride = v[0]->block.stride;
        EXPECT_EQ(memcmp(GVPacketBlock(v[0].get()), GVPacketBlock(v[1].get()), stride), 0) << "the current level";
        EXPECT_EQ(memcmp(v[0]->block.base, v[1]->block.base, stride), 0) << "the first level";
        const LightColorPacket *color = (const LightColorPacket *)SVLightColorPacket(v[0].get());
        EXPECT_EQ(color->intensity, radiance);
        if (pending == 0) {
          EXPECT_EQ(color->color[0], 0.25f) << "the material's colour";
        }
      }
    }
  }
}

// A first start that fails lowers the count again: the next call does the
// whole start (at allocation budgets spread over the start-up).
TEST(TableauStart, AFailedFirstStartIsRetried) {
  DbCapture quiet(0);
  int64_t budget = 0;
  int failures = 0;
  for (; budget < 200000; budget += 1 + budget / 6) {
    Start s;
    FaultRun r = RunWithAllocationBudget(
        [](void *c) { static_cast<Start *>(c)->result = TableauStartup(); }, &s, budget);
    if (r.counts.injected == 0) {
      EXPECT_EQ(s.result, 1);
      break;
    }
    failures++;
    // The failure reaches the caller's frame.
    ASSERT_NE(r.code, 0) << budget;
    ASSERT_EQ(s.result, -1) << budget;
    ASSERT_EQ(TableauStartup(), 1) << budget;
    EXPECT_GT(RenderPolyType(), 0) << budget;
    EXPECT_GE(VPacketOffset("sample", "light.color"), 0) << budget;
    TableauShutdown();
  }
  EXPECT_GT(failures, 5);
  EXPECT_LT(budget, 200000);
  TableauShutdown();
}

}  // namespace

// The texture effects read and write their packet fields; the computed
// ones give the light's incidence angle and the ray's altitude.
TEST_F(RenderSceneTest, TextureEffects) {
  ObjectRef type = MakeType("sample", {{"light.color", 3}, {"light.source", 3}, {"surface.normal", 3},
                                       {"camera.ray", 3}, {"environment.color", 3}});
  GVRef v;
  ASSERT_EQ(Catch([&] { v.reset(GVCreate("sample", type.get(), 0)); }), 0);
  EXPECT_STREQ(TextureEffectDefault("light"), "lightColor");
  EXPECT_STREQ(TextureEffectDefault("environment"), "envColor");
  auto get = [&](const char *name) {
    XObject fx = TextureEffectAllocate(name);
    float value[4] = {-9, -9, -9, -9};
    EXPECT_NE(fx, nullptr) << name;
    if (fx) {
      EXPECT_EQ(XCOM_METHOD(fx, TXFX_SLOT_GET, TextureEffectGetMethod)(fx, v.get(), value, nullptr), 0);
      XObjectRelease(fx);
    }
    return value[0];
  };
  struct Kind {
    const char *name;
    uint32_t kind;
  } kinds[] = {{"lightColor", 0x31}, {"lightDiffuse", 0x30}, {"volDensity", 0x70},
               {"lightDistance", 0x50}, {"lightAngle", 0x50}, {"envColor", 0x31}};
  for (const Kind &k : kinds) {
    XObject fx = TextureEffectAllocate(k.name);
    ASSERT_NE(fx, nullptr) << k.name;
    EXPECT_EQ(XCOM_METHOD(fx, TXFX_SLOT_TYPE, TextureEffectTypeMethod)(fx), k.kind) << k.name;
    XObjectRelease(fx);
  }
  // "lightDiffuse" writes float 9 of "light.color"; "lightDistance" reads float 12 of "light.source".
  XObject diffuse = TextureEffectAllocate("lightDiffuse");
  ASSERT_NE(diffuse, nullptr);
  const float seventy[4] = {0.7f, 0, 0, 0};
  EXPECT_EQ(XCOM_METHOD(diffuse, TXFX_SLOT_SET, TextureEffectSetMethod)(diffuse, v.get(), seventy, nullptr), 0);
  XObjectRelease(diffuse);
  EXPECT_EQ(((LightColorPacket *)SVLightColorPacket(v.get()))->diffuse, 0.7f);
  ((float *)SVLightSourcePacket(v.get()))[12] = 4.5f;
  EXPECT_EQ(get("lightDistance"), 4.5f);
  struct Angle {
    float d[3], n[3];
    double angle;
  } angles[] = {{{0, -1, 0}, {0, 1, 0}, 0.0},
                {{1, 0, 0}, {0, 1, 0}, M_PI / 2},
                {{0, 1, 0}, {0, 1, 0}, M_PI / 2},
                {{(float)sin(M_PI / 3), -0.5f, 0}, {0, 1, 0}, M_PI / 3}};
  for (const Angle &a : angles) {
    memcpy((float *)SVLightSourcePacket(v.get()) + 6, a.d, sizeof a.d);
    memcpy(SVSurfNormalPacket(v.get())->wNorm, a.n, sizeof a.n);
    EXPECT_NEAR(get("lightAngle"), a.angle, 1e-6);
  }
  struct Altitude {
    float r[3];
    double angle;
  } altitudes[] = {{{0, 1, 0}, M_PI / 2}, {{1, 0, 0}, 0.0}, {{0, -1, 0}, -M_PI / 2},
                   {{0, 0.5f, (float)cos(M_PI / 6)}, M_PI / 6}};
  for (const Altitude &a : altitudes) {
    memcpy(SVCameraRayPacket(v.get()), a.r, sizeof a.r);
    EXPECT_NEAR(get("envAltitude"), a.angle, 1e-6);
  }
}

namespace {

// Evaluates every static of a shader into one "sample" vector holding the packets.
struct GlobalsReader {
  ObjectRef type;
  GVRef vector;
  explicit GlobalsReader(XObject shader)
      : type(MakeType("sample", {{"camera.frustum", VTYPE_WRITE}, {"camera.frustum_T1", VTYPE_WRITE},
                                 {"camera.resolution", VTYPE_WRITE}, {"global.rendering", VTYPE_WRITE},
                                 {"global.lighting", VTYPE_WRITE}})),
        vector(GVCreate("sample", type.get(), 0)) {
    XObject slice = nullptr;
    EXPECT_EQ(TBX_CALL(TBXSHADER, TbxShader, shader, Slice)(shader, type.get(), NULL, &slice), 0);
    if (slice) {
      EXPECT_EQ(TBX_CALL(TBXSLICE, TbxSlice, slice, Evaluate)(slice, vector.get()), 0);
      XObjectRelease(slice);
    }
  }
  template <class T>
  T Get(const char *name) {
    T out;
    memcpy(&out, GVPacket(vector.get(), VPacketOffset("sample", name), 0), sizeof out);
    return out;
  }
};

}  // namespace

TEST_F(RenderSceneTest, RenderGlobalsWithoutACameraAndARegion) {
  CineItem *render = Make(RenderPolyType());
  ASSERT_TRUE(render);
  CineAction *setup = CineActionGetDefault(scene, CINE_ACTION_SETUP);
  const int32_t region = CineItemLookupChannel(render, "region");
  ASSERT_GT(region, 0);
  ASSERT_EQ(InBlock([&] {
              CineActionSetValueInt(setup, render, region, 1, 0.0, 0x100);
              CineActionSetValueInt(setup, render, RENDER_RESX, 1281, 0.0, 0x100);
              CineActionSetValueInt(setup, render, RENDER_RESY, 101, 0.0, 0x100);
              CineActionSetValue(setup, render, RENDER_REGX0, 0.25, 0.0, 0x100);
              CineActionSetValue(setup, render, CineItemLookupChannel(render, "regX1"), 0.75, 0.0, 0x100);
              CineActionSetValue(setup, render, CineItemLookupChannel(render, "regY0"), 0.1, 0.0, 0x100);
              CineActionSetValue(setup, render, CineItemLookupChannel(render, "regY1"), 0.9, 0.0, 0x100);
            }),
            0);
  TxCon *c = nullptr;
  ASSERT_EQ(Catch([&] { TxConRegister(); }), 0);
  ASSERT_EQ(Catch([&] { c = TxConCreate(render, setup); }), 0);
  ASSERT_TRUE(c);
  Matrix preview{};
  preview.m[0][2] = 2.0;  // x picks up 2 z
  preview.m[1][1] = preview.m[2][2] = 1.0;
  preview.m[1][2] = -1.0;
  Tableau *t = nullptr;
  ASSERT_EQ(Catch([&] {
              const double offsets[2] = {0.0, 0.04};
              TxConSetPreview(c, NULL, NULL, &preview, 0);
              TxConSetMultiples(c, 1, offsets);
              TxConSetFrame(c, 0.0);
              t = TxConUpdate(c, 0);
            }),
            0);
  ASSERT_TRUE(t);
  // The globals are added once, as the one environment shader of this scene.
  ASSERT_EQ(t->environments.count, 1u);
  GlobalsReader r((XObject)t->environments.elements[0]);
  const auto frustum = r.Get<CameraFrustumPacket>("camera.frustum");
  EXPECT_FLOAT_EQ(frustum.apertureX, 0.036f);
  EXPECT_FLOAT_EQ(frustum.apertureY, 0.024f);
  EXPECT_FLOAT_EQ(frustum.fStop, 4.0f);
  EXPECT_FLOAT_EQ(frustum.focalLen, 0.05f);
  EXPECT_EQ(frustum.camera, nullptr);
  for (int i = 0; i < 3; i++)
    for (int j = 0; j < 3; j++) {
      EXPECT_EQ(frustum.orientation[i][j], i == j ? 1.0 : 0.0);
      EXPECT_EQ(frustum.inverse[i][j], i == j ? 1.0 : 0.0);
    }
  // The preview matrix times (0, 0, 5).
  EXPECT_FLOAT_EQ(frustum.position[0], 10.0f);
  EXPECT_FLOAT_EQ(frustum.position[1], -5.0f);
  EXPECT_FLOAT_EQ(frustum.position[2], 5.0f);
  const auto res = r.Get<CameraResolutionPacket>("camera.resolution");
  EXPECT_EQ(res.width, 1281);
  EXPECT_EQ(res.height, 101);
  EXPECT_EQ(res.region[0], 320.0f);
  EXPECT_EQ(res.region[1], 960.0f);
  EXPECT_EQ(res.region[2], 10.0f);
  EXPECT_EQ(res.region[3], 90.0f);
  const auto rendering = r.Get<GlobalRenderingPacket>("global.rendering");
  EXPECT_EQ(rendering.camDof, 0);
  EXPECT_EQ(rendering.camMotionBlur, 0);
  EXPECT_EQ(rendering.camStereo, 0);
  // Channel defaults reach the lighting record: ambient colour 1, 1, 1.
  const auto lighting = r.Get<GlobalLightingPacket>("global.lighting");
  for (float v : lighting.ambColor)
    EXPECT_EQ(v, 1.0f);
  TxConDestroy(c);
  ASSERT_EQ(Catch([] { TableauUnitRelease(); }), 0);
}

// Orientation and inverse of a camera frustum against numpy: the world
// rotation with its columns normalised and numpy.linalg.inv of it.
const char *kFrustumScript = R"(
import sys
import numpy as np
v = np.array([float(x) for x in sys.stdin.read().split()]).reshape(3, 4, 4)
world = v[0] @ v[1] @ v[2]              # row-vector convention: p' = p S R T
rot = world[:3, :3].T                   # the rotation acting on column vectors
rot = rot / np.linalg.norm(rot, axis=0)
inv = np.linalg.inv(rot)
print(' '.join(repr(x) for x in np.concatenate([rot.ravel(), inv.ravel(), world[3, :3]])))
)";

TEST_F(RenderSceneTest, RenderGlobalsOfALinkedCamera) {
  CineItem *render = nullptr, *camera = nullptr;
  ASSERT_NO_FATAL_FAILURE(LinkedCamera(&render, &camera));
  const struct {
    const char *channel;
    double value;
  } values[] = {{"focalLen", 0.035},   {"apertureX", 0.0245}, {"apertureY", 0.0165},
                {"fStop", 2.8},        {"focusDist", 3.5},    {"irisBlades", 6},
                {"dof", 1},            {"stereo", 1},         {"stereoEye", 2},
                {"motionBlur", 1},     {"resOverride", 1},    {"resX", 640},
                {"resY", 480},         {"clipping", 1},       {"clipDist", 0.5},
                {"overscan", 1.25},    {"filmRoll", 0.1}};
  for (const auto &v : values)
    SetCamera(camera, v.channel, v.value);
  // The stored world scale, rotation (about an oblique axis) and position
  // compose the world matrix (p' = p S R T); the frustum keeps the rotation
  // alone.
  const double c = cos(0.7), sn = sin(0.7);
  const double axis[3] = {0.48, 0.6, 0.64};  // unit length
  Matrix4 parts[3]{};  // scale, rotation, translation
  for (int i = 0; i < 3; i++)
    for (int j = 0; j < 3; j++) {
      double cross = 0.0;
      if ((i + 1) % 3 == j)
        cross = axis[(i + 2) % 3];
      else if ((j + 1) % 3 == i)
        cross = -axis[(j + 2) % 3];
      parts[1].m[i][j] = (i == j ? c : 0.0) + (1 - c) * axis[i] * axis[j] + sn * cross;
    }
  const double scale[3] = {2.0, 0.5, 3.0};
  const double offset[3] = {1.5, -2.25, 7.125};
  for (int i = 0; i < 4; i++) {
    parts[0].m[i][i] = i < 3 ? scale[i] : 1.0;
    parts[2].m[i][i] = 1.0;
  }
  parts[1].m[3][3] = 1.0;
  for (int i = 0; i < 3; i++)
    parts[2].m[3][i] = offset[i];
  const int32_t channels[3] = {XFRM_CHAN_WSCL, XFRM_CHAN_WROT, XFRM_CHAN_WPOS};
  for (int k = 0; k < 3; k++)
    ASSERT_EQ(InBlock([&] {
                Matrix4 *value = (Matrix4 *)CineActionWriteCustom(
                    CineActionGetDefault(scene, CINE_ACTION_SETUP), camera, channels[k]);
                ASSERT_NE(value, nullptr);
                *value = parts[k];
              }),
              0);

  TxCon *ctx = nullptr;
  XObject globals = UpdatedGlobals(render, &ctx);
  ASSERT_NE(globals, nullptr);
  GlobalsReader r(globals);
  const auto frustum = r.Get<CameraFrustumPacket>("camera.frustum");
  EXPECT_EQ(frustum.camera, camera);
  EXPECT_FLOAT_EQ(frustum.focalLen, 0.035f);
  EXPECT_FLOAT_EQ(frustum.apertureX, 0.0245f);
  EXPECT_FLOAT_EQ(frustum.apertureY, 0.0165f);
  EXPECT_FLOAT_EQ(frustum.fStop, 2.8f);
  EXPECT_FLOAT_EQ(frustum.focusDist, 3.5f);
  EXPECT_FLOAT_EQ(frustum.clipDist, 0.5f);
  EXPECT_FLOAT_EQ(frustum.overscan, 1.25f);
  EXPECT_FLOAT_EQ(frustum.filmRoll, 0.1f);
  EXPECT_EQ(frustum.irisBlades, 6);
  EXPECT_EQ(frustum.clipping, 1);

  std::string input;
  for (const Matrix4 &m : parts)
    AppendNumbers(&input, &m.m[0][0], 16);
  std::vector<double> ref = RunPythonOracle(kFrustumScript, input);
  ASSERT_EQ(ref.size(), 21u);
  for (int i = 0; i < 9; i++) {
    EXPECT_NEAR(frustum.orientation[i / 3][i % 3], ref[i], 1e-12) << i;
    EXPECT_NEAR(frustum.inverse[i / 3][i % 3], ref[9 + i], 1e-12) << i;
  }
  for (int i = 0; i < 3; i++)
    EXPECT_FLOAT_EQ(frustum.position[i], (float)ref[18 + i]) << i;
  // The end of the shutter: the same camera, not moving.
  const auto end = r.Get<CameraFrustumPacket>("camera.frustum_T1");
  EXPECT_EQ(memcmp(end.orientation, frustum.orientation, sizeof end.orientation), 0);

  const auto rendering = r.Get<GlobalRenderingPacket>("global.rendering");
  EXPECT_EQ(rendering.camDof, 1);
  EXPECT_EQ(rendering.camStereo, 1);
  EXPECT_EQ(rendering.camStereoEye, 2);
  EXPECT_EQ(rendering.camMotionBlur, 1);
  const auto res = r.Get<CameraResolutionPacket>("camera.resolution");
  EXPECT_EQ(res.width, 640);  // the camera's own resolution
  EXPECT_EQ(res.height, 480);
  TxConDestroy(ctx);
  ASSERT_EQ(Catch([] { TableauUnitRelease(); }), 0);
}

// A stored size is clamped to the sizes a render takes before the region is worked out
// from it: the extremes of the integer range, none and a plain one.
TEST_F(RenderSceneTest, TheResolutionIsClampedBeforeTheRegionIsWorkedOut) {
  CineItem *render = nullptr, *camera = nullptr;
  ASSERT_NO_FATAL_FAILURE(LinkedCamera(&render, &camera));
  SetCamera(camera, "resOverride", 1);
  const struct {
    double stored;
    int32_t width;
  } cases[] = {{-2147483648.0, 4}, {2147483647.0, 100000}, {0, 4}, {-1, 4}, {640, 640}};
  for (const auto &c : cases) {
    SetCamera(camera, "resX", c.stored);
    SetCamera(camera, "resY", c.stored);
    TxCon *ctx = nullptr;
    XObject globals = UpdatedGlobals(render, &ctx);
    ASSERT_NE(globals, nullptr);
    GlobalsReader r(globals);
    const auto res = r.Get<CameraResolutionPacket>("camera.resolution");
    EXPECT_EQ(res.width, c.width) << c.stored;
    EXPECT_EQ(res.height, c.width) << c.stored;
    EXPECT_EQ(res.region[0], 0.0f) << c.stored;
    EXPECT_EQ(res.region[1], (float)(c.width - 1)) << c.stored;
    TxConDestroy(ctx);
  }
  ASSERT_EQ(Catch([] { TableauUnitRelease(); }), 0);
}

namespace {

// The default of the environment fixture's stack channel: an empty
// "shaderStack".
void *NewEnvStack(CineItem *, int32_t) {
  ExoType *type = ExoTypeLookup(0, "evalstack");
  void *value = type ? type->alloc(type) : NULL;
  if (value)
    EvalStackSetType(EvalStackExoExtract(value), "shaderStack");
  return value;
}

}  // namespace

// Each environment item of the environment folder gets a shader of its own,
// the last first: its colour layer with the effect "envColor" writes the
// environment colour, its statics the visibility and the radiance; the
// clips of a visible environment's colour layers are gathered.
TEST_F(RenderSceneTest, EnvironmentShadersFollowTheEnvironmentFolder) {
  ASSERT_EQ(Catch([] {
              CinePackageDefine("environment");
              CinePackageAddChannel("environment", CINE_CHANNEL("stack", 0, "evalstack"),
                                    CINE_VALUETYPE(0, NULL), CINE_FUNCS(NewEnvStack, NULL),
                                    CINE_CHANNEL("radiance", 0, "float"), CINE_DEFAULT(1.0),
                                    CINE_CHANNEL_END);
              for (const char *name : {"visCam", "visInd", "visRefl", "visRefr", "sphereVis"})
                CinePackageAddChannel("environment", CINE_CHANNEL(name, 0, "boolean"),
                                      CINE_DEFINT(0), CINE_CHANNEL_END);
              for (const char *name : {"size", "flattenGround", "groundHeight", "pos.X", "pos.Y", "pos.Z"})
                CinePackageAddChannel("environment", CINE_CHANNEL(name, 0, "float"),
                                      CINE_DEFAULT(0.0), CINE_CHANNEL_END);
              CineDefineType(10, 0, "environment");
            }),
            0);
  const int32_t clipType = CineTypeName(2) ? 2 : DefineType("tt.clip", 2);
  ASSERT_EQ(clipType, 2);
  Settle();
  CineItem *render = Make(RenderPolyType());
  CineItem *envA = Make(10), *envB = Make(10);
  ASSERT_TRUE(render && envA && envB);
  CineItem *folder = ShaderGetRootFolder(render, 10, 0);
  ASSERT_NE(folder, nullptr);
  ASSERT_EQ(CineShaderParent(envA), folder);
  const int32_t envMaterial = CineLookupType("envMaterial");
  CineItem *layerA = Make(envMaterial, envA), *layerB = Make(envMaterial, envB);
  CineItem *clip = Make(2), *other = Make(2);
  LinkLoc(layerA, clip);
  LinkLoc(layerB, other);
  CineAction *setup = CineActionGetDefault(scene, CINE_ACTION_SETUP);
  const struct {
    CineItem *env, *layer;
    double color[3];
    double radiance;
    int32_t vis[4];
  } envs[] = {{envA, layerA, {0.1, 0.2, 0.3}, 2.5, {1, 0, 1, 0}},
              {envB, layerB, {0.7, 0.6, 0.5}, 0.5, {0, 0, 0, 1}}};
  for (const auto &e : envs) {
    SetEffect(e.layer, "envColor");
    ASSERT_EQ(InBlock([&] {
                CineActionSetValueInt(setup, e.layer, 7, 0, 0.0, 0x100);  // constant
                for (int i = 0; i < 3; i++)
                  CineActionSetValue(setup, e.layer, 8 + i, e.color[i], 0.0, 0x100);
                CineActionSetValue(setup, e.env, 1, e.radiance, 0.0, 0x100);
                for (int i = 0; i < 4; i++)
                  CineActionSetValueInt(setup, e.env, 2 + i, e.vis[i], 0.0, 0x100);
              }),
              0);
  }
  TxCon *ctx = nullptr;
  Tableau *t = UpdatedContext(render, &ctx);
  ASSERT_TRUE(ctx && t);
  ASSERT_EQ(t->environments.count, 3u) << "the globals, then the environments last first";
  ObjectRef type = MakeType("sample", {{"camera.ray", 3}, {"environment.color", 3},
                                       {"environment.visibility", 3}, {"texture.output", 3},
                                       {"texture.value", 3}, {"shadeFog", 3}});
  ASSERT_EQ(Catch([&] { VTypeMerge(type.get(), RenderSampleVType()); }), 0);
  const int order[2] = {1, 0};  // envB's shader comes first
  for (int k = 0; k < 2; k++) {
    const auto &e = envs[order[k]];
    XObject shader = (XObject)t->environments.elements[1 + k];
    GVRef v;
    ASSERT_EQ(Catch([&] { v.reset(GVCreate("sample", type.get(), 0)); }), 0);
    float *ray = (float *)SVCameraRayPacket(v.get());
    ray[1] = 1.0f;
    XObject slice = nullptr;
    ASSERT_EQ(TBX_CALL(TBXSHADER, TbxShader, shader, Slice)(shader, type.get(), NULL, &slice), 0);
    ASSERT_NE(slice, nullptr);
    EXPECT_EQ(TBX_CALL(TBXSLICE, TbxSlice, slice, Evaluate)(slice, v.get()), 0);
    XObjectRelease(slice);
    const EnvColorPacket *color = (const EnvColorPacket *)SVEnvInfiniteColorPacket(v.get());
    for (int i = 0; i < 3; i++)
      EXPECT_NEAR(color->color[i], e.color[i], 1e-6) << k << " " << i;
    float radiance;
    memcpy(&radiance, &color->word, sizeof radiance);
    EXPECT_EQ(radiance, (float)e.radiance) << k;
    const EnvVisibilityPacket *vis = (const EnvVisibilityPacket *)SVEnvVisibilityPacket(v.get());
    EXPECT_EQ(vis->visCam, e.vis[0]) << k;
    EXPECT_EQ(vis->visInd, e.vis[1]) << k;
    EXPECT_EQ(vis->visRefl, e.vis[2]) << k;
    EXPECT_EQ(vis->visRefr, e.vis[3]) << k;
  }
  // Only the visible environment's clip is gathered.
  Ord clips;
  OrdInit(&clips);
  ASSERT_EQ(Catch([&] { EnvMaterialClipList(ctx, &clips); }), 0);
  ASSERT_EQ(clips.count, 1u);
  EXPECT_EQ(clips.elements[0], clip);
  OrdFree(&clips);
  TxConDestroy(ctx);
}

// A light's stack: its layers in tree order, a mask layer's filter before
// its layer's, a render output under the light in no stack, the nodes
// folder's layer in none either.
TEST_F(ShaderStacks, ALightStackFollowsItsLayers) {
  ASSERT_STREQ(CineTypeName(5), "light");
  const int32_t constant = CineLookupType("constant"), output = CineLookupType("renderOutput");
  ASSERT_GT(output, 0);
  CineItem *light = Make(5);
  ASSERT_STREQ(CineChannelName(light, 40), "stack");
  CineItem *c1 = Make(constant, light), *out = Make(output, light);
  CineItem *folder = Make(TLayerFolderIType(), light), *c2 = Make(constant, folder);
  CineItem *mask = Make(constant);
  LinkLoc(c2, mask);
  CineItem *nodes = Make(TLayerFolderIType()), *node = Make(constant, nodes);
  ASSERT_EQ(InBlock([&] { CineItemSetTag(nodes, 0x43554520u, "nodes"); }), 0);
  for (CineItem *layer : {c1, c2, mask, node})
    SetEffect(layer, "diffAmount");
  (void)out;
  eval = CineEvalCreate(scene);
  CineEvalSetAction(eval, CineActionGetDefault(scene, CINE_ACTION_EDIT));
  ASSERT_EQ(CinemaEvaluate(eval), 0);
  std::vector<void *> walked;
  Walk(light, false, walked, false);
  ASSERT_EQ(walked.size(), 3u);  // c1, the mask, c2
  EXPECT_EQ(Stack(light, 40), walked);
  // A marked instance stays marked while it is kept; a new one is not.
  auto instance = [&] {
    for (CineMod *m = CinemaFirstModifier(scene); m; m = CineModNext(m))
      if (!strcmp(CineModType(m), "$light") && CineModMasterChannel(m, nullptr) == light)
        return m;
    return static_cast<CineMod *>(nullptr);
  };
  CinemaClearModifierMarks(scene);
  ASSERT_EQ(InBlock([&] { CineItemMarkModifiers(light); }), 0);
  ASSERT_EQ(CineModIsMarked(instance()), 1);
  // A changed channel value, the instances checked again: the stack is kept.
  CineAction *setup = CineActionGetDefault(scene, CINE_ACTION_SETUP);
  ASSERT_EQ(InBlock([&] { CineActionSetValue(setup, c2, TLAYER_CHAN_OPACITY, 0.5, 0.0, 0x100); }), 0);
  ASSERT_EQ(InBlock([&] { CineMod2Invalidate(scene, "$light"); }), 0);
  ASSERT_EQ(CinemaEvaluate(eval), 0);
  EXPECT_EQ(CineModIsMarked(instance()), 1);
  std::vector<void *> edited;  // c2's filter is made again, the order stays
  Walk(light, false, edited, false);
  EXPECT_EQ(Stack(light, 40), edited) << "run again, the kept instance adds each filter once";
  // Moved into the folder, behind c2: the stack is made again in the new order.
  ASSERT_EQ(InBlock([&] { CineItemSetParent(c1, folder, -1); }), 0);
  ASSERT_EQ(CinemaEvaluate(eval), 0);
  ASSERT_NE(instance(), nullptr);
  EXPECT_EQ(CineModIsMarked(instance()), 0);
  std::vector<void *> moved;
  Walk(light, false, moved, false);
  EXPECT_NE(moved, walked);
  EXPECT_EQ(Stack(light, 40), moved);
}

// Evaluations that make a light's modifier instances while an allocation
// fails at any of the first 150 points keep nothing (LeakSanitizer reads
// the heap at exit), and an instance that could not be made is dropped when
// the instances are checked again.
TEST_F(ShaderStacks, LightInstancesMadeWhileAllocationsFailKeepNothing) {
  eval = CineEvalCreate(scene);
  CineEvalSetAction(eval, CineActionGetDefault(scene, CINE_ACTION_EDIT));
  ASSERT_EQ(CinemaEvaluate(eval), 0);
  auto evaluate = [](void *e) { CinemaEvaluate(static_cast<CineEval *>(e)); };
  int64_t injected = 0;
  for (int64_t budget = 0; budget < 150; budget++) {
    CineItem *light = Make(5);  // a new light: its instances are made in the run
    SetEffect(Make(CineLookupType("constant"), light), "diffAmount");
    const FaultRun run = RunWithAllocationBudget(evaluate, eval, budget);
    injected += run.counts.injected > 0;
    ASSERT_EQ(InBlock([&] { CineMod2Invalidate(scene, "$light"); }), 0);
    ASSERT_EQ(CinemaEvaluate(eval), 0) << budget;
  }
  EXPECT_EQ(injected, 150) << "every run failed somewhere";
}

// A light made while an allocation fails anywhere in the run (the ordering
// of the new instances included) gets its stack once "$light" is checked
// again, and its items go without touching freed nodes, checked again or not.
TEST_F(ShaderStacks, ALightMadeWhileAllocationsFailGetsItsStackOnTheNextRun) {
  eval = CineEvalCreate(scene);
  CineEvalSetAction(eval, CineActionGetDefault(scene, CINE_ACTION_EDIT));
  ASSERT_EQ(CinemaEvaluate(eval), 0);
  auto evaluate = [](void *e) { CinemaEvaluate(static_cast<CineEval *>(e)); };
  for (int64_t budget = 70; budget < 120; budget++) {
    for (bool checkAgain : {true, false}) {
      CineItem *light = Make(5);
      CineItem *layer = Make(CineLookupType("constant"), light);
      SetEffect(layer, "diffAmount");
      RunWithAllocationBudget(evaluate, eval, budget);
      if (checkAgain) {
        ASSERT_EQ(InBlock([&] { CineMod2Invalidate(scene, "$light"); }), 0);
        ASSERT_EQ(CinemaEvaluate(eval), 0) << budget;
        ASSERT_NE(Filter(layer), nullptr) << budget;
        EXPECT_EQ(Stack(light, 40), std::vector<void *>{Filter(layer)->instance}) << budget;
      }
      ASSERT_EQ(InBlock([&] {
                  CineItemDestroy(layer);
                  CineItemDestroy(light);
                }),
                0)
          << budget;
    }
  }
  ASSERT_EQ(CinemaEvaluate(eval), 0);
}

TEST(EnvironmentClips, AppendInOrder) {
  TxCon context{};  // only its gathered clips are read
  TxCon *c = &context;
  int a = 0, b = 0, kept = 0;
  Ord list;
  OrdInit(&list);
  ASSERT_EQ(Catch([&] {
              OrdAppend(&list, &kept);
              EnvMaterialClipList(c, &list);  // none gathered yet
              OrdAppend(&c->envClips, &a);
              OrdAppend(&c->envClips, &b);
              EnvMaterialClipList(c, &list);
              EnvMaterialClipList(nullptr, &list);
              EnvMaterialClipList(c, nullptr);
            }),
            0);
  ASSERT_EQ(list.count, 3u);
  EXPECT_EQ(list.elements[0], &kept);
  EXPECT_EQ(list.elements[1], &a);
  EXPECT_EQ(list.elements[2], &b);
  OrdFree(&list);
  OrdFree(&c->envClips);
}

// The pixel region of a settings record from the render item's region channels at time 0:
// fraction x (extent - 1), halves away from zero, clamped into the image with x0 <= x1.
TEST_F(RenderSceneTest, RegionBoundsFromTheRegionChannels) {
  struct Case {
    int32_t width, height, on;
    double x0, x1, y0, y1;
    int32_t want[4];
  } cases[] = {
      {1281, 101, 1, 0.25, 0.75, 0.1, 0.9, {320, 960, 10, 90}},
      {1281, 101, 0, 0.25, 0.75, 0.1, 0.9, {0, 1280, 0, 100}},  // region off: the whole image
      {4, 5, 1, 0.5, 0.5, 0.375, 0.625, {2, 2, 2, 3}},  // halves 1.5 -> 2, 2.5 -> 3
      {640, 480, 1, 0.75, 0.25, 0.5, 0.1, {479, 479, 240, 240}},  // x1, y1 left of x0, y0 collapse
      {640, 480, 1, -0.5, 1.5, -3.0, 7.0, {0, 639, 0, 479}},      // outside the image
      {640, 480, 1, 2.0, 3.0, 1.0, 1.0, {639, 639, 479, 479}},
  };
  CineItem *render = Make(RenderPolyType());
  ASSERT_TRUE(render);
  CineAction *setup = CineActionGetDefault(scene, CINE_ACTION_SETUP);
  auto settings = std::make_unique<RenderSettings>();
  for (const Case &k : cases) {
    ASSERT_EQ(InBlock([&] {
                CineActionSetValueInt(setup, render, CineItemLookupChannel(render, "region"), k.on,
                                      0.0, 0x100);
                const char *names[4] = {"regX0", "regX1", "regY0", "regY1"};
                const double values[4] = {k.x0, k.x1, k.y0, k.y1};
                for (int i = 0; i < 4; i++)
                  CineActionSetValue(setup, render, CineItemLookupChannel(render, names[i]),
                                     values[i], 0.0, 0x100);
              }),
              0);
    settings->width = k.width;
    settings->height = k.height;
    ASSERT_EQ(Catch([&] { RenderUpdateRegionBounds(render, setup, settings.get()); }), 0);
    for (int i = 0; i < 4; i++)
      EXPECT_EQ(settings->region[i], k.want[i]) << k.width << "x" << k.height << " bound " << i;
  }
  // Freeing the outputs empties their bin lists and the count.
  settings->outputCount = 2;
  for (int i = 0; i < 2; i++)
    ASSERT_EQ(InBlock([&] { OrdAppend(&settings->outputs[i].bins, render); }), 0);
  RenderFreeOutputs(settings.get());
  EXPECT_EQ(settings->outputCount, 0);
  EXPECT_EQ(settings->outputs[0].bins.elements, nullptr);
  EXPECT_EQ(settings->outputs[1].bins.count, 0u);
}

// An output's scope is its shader-tree group's channel 10 in the edit action; anything else is 0.
TEST_F(RenderSceneTest, OutputScopeIsTheGroupsChannelInTheEditAction) {
  CineItem *group = Make(ShaderGroupItemType()), *layer = Make(LayerType(0));
  ASSERT_TRUE(group && layer);
  CineItem *inGroup = Make(LayerType(0), group), *inLayer = Make(LayerType(0), layer);
  ASSERT_TRUE(inGroup && inLayer);
  CineAction *edit = CineActionGetDefault(scene, CINE_ACTION_EDIT);
  ASSERT_EQ(InBlock([&] { CineActionSetValueInt(edit, group, 10, 2, 0.0, 0x100); }), 0);
  EXPECT_EQ(RenderOutputToScope(inGroup), 2);
  EXPECT_EQ(RenderOutputToScope(inLayer), 0);
  EXPECT_EQ(RenderOutputToScope(group), 0);
  EXPECT_EQ(RenderOutputToScope(nullptr), 0);
}
