// The render-scene unit's start-up with the render and bake item types,
// the render camera rules and the bake relations.
#include <string.h>

#include <vector>

#include <gtest/gtest.h>

#include <brevik/hygraph.h>
#include <talmor/eval.h>
#include <talmor/item.h>
#include <talmor/tblx.h>
#include <talmor/txtr.h>

#include "faultinject.h"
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
    for (auto [name, code] : {std::pair<const char *, int32_t>{"camera", 6}, {"groupLocator", 17}})
      if (CineLookupType(name) <= 0)
        DefineType(name, code);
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
  }
  CineEvalDestroy(eval);
  EXPECT_EQ(RenderCameraCount(nullptr), 0);
  EXPECT_EQ(RenderCameraByIndex(nullptr, 0), nullptr);
  EXPECT_EQ(RenderCameraIndex(scene, nullptr), -1);
  EXPECT_EQ(RenderCameraAction(scene, nullptr, 0.0), nullptr);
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
