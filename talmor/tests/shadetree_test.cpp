// The shader tree's layers: the stored effect of a layer, shading contexts
// through folders, masks and local shaders, the opacity test, plug-in layer
// kinds announced by the plug-in host, the "constant" evaluator, the
// "texFilter" value type and the per-thread scratch sample vectors.
#include <string.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/config.h>
#include <brevik/hygraph.h>
#include <brevik/plug.h>
#include <talmor/shade.h>
#include <talmor/svpacket.h>
#include <talmor/tblx.h>
#include <talmor/txtr.h>

#include "faultinject.h"
#include "shadetest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

class ShadeTree : public ShadeSceneTest {
 protected:
  void SetUp() override {
    ShadeSceneTest::SetUp();
    ASSERT_EQ(Catch([] {
                TextureEffectSetDefault("output", "outDefault");
                TextureEffectSetDefault("surface", "surfDefault");
              }),
              0);
  }
};

std::string Text(const char *s) { return s ? std::string("\"") + s + "\"" : "none"; }

// ---- The stored effect ------------------------------------------------------------------------

// Each row: type flags, the parent group's effect ("-" no group, null a
// group without a value), the layer's own effect (null: none stored), and
// the effects expected, stored and evaluated, worked out from the rules by
// hand ("surface" and "output" have defaults of their own here).
struct EffectRow {
  uint32_t flags;
  const char *group;
  const char *own;
  const char *expect;
  const char *evaluated;
};

const EffectRow kEffectRows[] = {
    // No 0x80 and no 0x100: always the empty text.
    {0x000, "-", "bump", "", "bump"}, {0x200, "-", "", "", "(all)"},
    {0x000, "diffColor", "bump", "", "diffColor"},
    // 0x80: the stored text as it is; 0x200 turns an empty one into "(all)".
    {0x080, "-", nullptr, nullptr, "surfDefault"}, {0x080, "-", "", "", "surfDefault"},
    {0x280, "-", "", "(all)", "(all)"}, {0x080, "-", "(all)", "(all)", "surfDefault"},
    {0x080, "-", "bump", "bump", "bump"}, {0x280, "-", nullptr, nullptr, nullptr},
    // 0x100 without 0x80 and outside a group: a missing or empty effect is the output default.
    {0x100, "-", nullptr, "outDefault", "outDefault"}, {0x100, "-", "", "outDefault", "outDefault"},
    {0x300, "-", "", "(all)", "outDefault"}, {0x300, "-", nullptr, "outDefault", "outDefault"},
    {0x100, "-", "bump", "bump", "bump"},
    // 0x180: 0x80 holds off the default (but not for the evaluator).
    {0x180, "-", nullptr, nullptr, "outDefault"}, {0x180, "-", "", "", "outDefault"},
    {0x380, "-", "", "(all)", "outDefault"}, {0x180, "-", "layerMask", "layerMask", "layerMask"},
    // Inside a group without a specific effect: the layer's own, never the default.
    {0x100, nullptr, nullptr, nullptr, "outDefault"}, {0x100, "", "", "", "outDefault"},
    {0x300, "(all)", "", "(all)", "outDefault"}, {0x080, "(all)", "bump", "bump", "bump"},
    {0x180, "", "layerMask", "layerMask", "layerMask"},
    // Inside a group with a specific effect: the group's, except for masks.
    {0x080, "diffColor", "bump", "diffColor", "diffColor"},
    {0x100, "diffColor", nullptr, "diffColor", "diffColor"},
    {0x280, "diffColor", "", "diffColor", "diffColor"},
    {0x180, "diffColor", "(all)", "diffColor", "diffColor"},
    {0x080, "diffColor", "layerMask", "layerMask", "layerMask"},
    {0x380, "diffColor", "layerMask", "layerMask", "layerMask"},
    {0x200, "diffColor", "bump", "", "diffColor"},
    // The evaluator's "(all)" without 0x200 is the context default, with it kept.
    {0x000, "-", "(all)", "", "surfDefault"}, {0x200, "-", "(all)", "", "(all)"},
};

TEST_F(ShadeTree, StoredEffectFollowsTypeFlagsGroupAndOwnEffect) {
  for (const EffectRow &row : kEffectRows) {
    CineItem *parent = nullptr;
    if (strcmp(row.group ? row.group : "", "-") != 0) {
      parent = Make(ShaderGroupItemType());
      if (row.group)
        SetEffect(parent, row.group);
    }
    CineItem *layer = Make(LayerType(row.flags), parent);
    if (row.own)
      SetEffect(layer, row.own);
    EXPECT_EQ(Text(TLayerEffect(layer)), Text(row.expect))
        << "flags " << std::hex << row.flags << " group " << Text(row.group) << " own "
        << Text(row.own);
    EXPECT_EQ(Text(TLayerEvaluationEffect(layer)), Text(row.evaluated))
        << "flags " << std::hex << row.flags << " group " << Text(row.group) << " own "
        << Text(row.own);
  }
}

TEST_F(ShadeTree, MaskLayersAndRenderOutputsHaveTheirOwnEffects) {
  CineItem *base = Make(LayerType(0x80)), *mask = Make(LayerType(0x80));
  CineItem *plainMask = Make(LayerType(0)), *group = Make(ShaderGroupItemType());
  SetEffect(mask, "bump");
  LinkLoc(base, mask);
  LinkLoc(base, plainMask);  // only the first reverse link makes a mask
  EXPECT_EQ(Text(TLayerEffect(mask)), Text("layerMask"));
  EXPECT_EQ(Text(TLayerEvaluationEffect(mask)), Text("layerMask"));
  EXPECT_EQ(TLayerBaseLayer(mask), base);
  EXPECT_EQ(TLayerMaskLayer(base), mask);
  EXPECT_EQ(Text(TLayerEffect(plainMask)), Text(""));  // flags 0 say nothing

  int32_t output = CineLookupType("renderOutput");
  ASSERT_GT(output, 0);
  CineItem *out = Make(output, group);
  SetEffect(group, "diffColor");
  SetEffect(out, "shade.alpha");
  EXPECT_EQ(Text(TLayerEffect(out)), Text("shade.alpha"));  // no group effect over it
  EXPECT_EQ(TLayerFlags(out), 0x10000u);
  EXPECT_EQ(Text(TLayerEffect(group)), Text("diffColor"));
}

// ---- Links ------------------------------------------------------------------------------------------

TEST_F(ShadeTree, PolygonTagTypeNamesMapExactly) {
  const struct {
    const char *name;
    uint32_t code;
  } rows[] = {{"", 0x4D415452u},     {"Material", 0x4D415452u},      {"material", 0},
              {"Part", 0x50415254u}, {"Selection Set", 0x5049434Bu}, {"Selection set", 0},
              {"Parts", 0},          {"MATR", 0}};
  for (const auto &row : rows)
    EXPECT_EQ(PTagTypeToID(row.name), row.code) << row.name;
}

TEST_F(ShadeTree, MaskObjectsAndLayerLinks) {
  int32_t clipType = DefineType("mediaClip", 2), locatorType = DefineType("txtrLocator", 8);
  ASSERT_EQ(clipType, 2);
  ASSERT_EQ(locatorType, 8);
  Settle();
  CineItem *group = Make(ShaderGroupItemType()), *a = Make(clipType), *b = Make(clipType);
  ASSERT_EQ(InBlock([&] { MaskSetObject(group, a); }), 0);
  EXPECT_EQ(ObjectToMask(a), group);
  ASSERT_EQ(InBlock([&] { MaskSetObject(group, b); }), 0);  // replaces the first
  EXPECT_EQ(ObjectToMask(a), nullptr);
  EXPECT_EQ(ObjectToMask(b), group);
  ASSERT_EQ(InBlock([&] { MaskSetObject(group, nullptr); }), 0);
  EXPECT_EQ(ObjectToMask(b), nullptr);

  // The "texture" interface of a layer: clip edits, projection without a locator, the effect.
  CineItem *layer = Make(LayerType(0x80));
  XObject impl = CineItemInterface(layer, GUIDLookup("texture"));
  ASSERT_NE(impl, nullptr);
  const TextureMethods *t = (const TextureMethods *)impl->methods;
  HyGraph *graph = TextureLayerHyGraph(scene);
  XObject out = reinterpret_cast<XObject>(1);
  EXPECT_EQ(t->Clip(impl, &out), KXe_NOTFOUND);
  EXPECT_EQ(out, nullptr);
  XObject clipA = CineItemToExport(a), clipB = CineItemToExport(b);
  for (int i = 0; i < 2; i++)
    EXPECT_EQ(InBlock([&] { EXPECT_EQ(t->SetClip(impl, clipA), 0); }), 0);
  EXPECT_EQ(HyGraphFwdCount(graph, layer), 1);  // the same clip is not linked twice
  EXPECT_EQ(InBlock([&] { EXPECT_EQ(t->SetClip(impl, clipB), 0); }), 0);
  EXPECT_EQ(HyGraphFwdCount(graph, layer), 1);
  EXPECT_EQ(TLayerClip(layer), b);
  EXPECT_EQ(InBlock([&] { EXPECT_EQ(t->SetClip(impl, nullptr), 0); }), 0);
  EXPECT_EQ(HyGraphFwdCount(graph, layer), 0);
  EXPECT_EQ(t->ProjectionAxis(impl, 0.0), 2);
  EXPECT_EQ(t->ProjectionType(impl, 0.0), 0);
  EXPECT_EQ(InBlock([&] { EXPECT_EQ(t->SetEffect(impl, "bump"), 0); }), 0);
  EXPECT_STREQ(t->Effect(impl), "bump");
  XObjectRelease(clipA);
  XObjectRelease(clipB);
  XObjectRelease(impl);

  // A locator shared by two layers goes with the last of them.
  CineItem *l1 = Make(LayerType(0x80)), *l2 = Make(LayerType(0x80)), *loc = Make(locatorType);
  LinkLoc(l1, loc);
  LinkLoc(l2, loc);
  EXPECT_EQ(TLayerLocator(l1), loc);
  EXPECT_EQ(InBlock([&] { CineItemDestroy(l1); }), 0);
  EXPECT_EQ(CineItemCount(scene, locatorType), 1);
  EXPECT_EQ(InBlock([&] { CineItemDestroy(l2); }), 0);
  EXPECT_EQ(CineItemCount(scene, locatorType), 0);
}

TEST_F(ShadeTree, ReplacementsTakeOverTheTreeLinks) {
  int32_t clipType = DefineType("mediaClip", 2);
  ASSERT_EQ(clipType, 2);
  Settle();
  HyGraph *graph = TextureLayerHyGraph(scene);
  CinemaGraph *localGraph = CinemaGraphLookup(scene, "localShader");
  ASSERT_NE(localGraph, nullptr);
  HyGraph *local = CinemaGraphHyGraph(localGraph);
  CineItem *clip = Make(clipType), *layer = Make(LayerType(0x80));
  CineItem *group = Make(ShaderGroupItemType()), *owner = Make(LayerType(0x80));
  CineItem *shader = Make(ShaderGroupItemType()), *other = Make(ShaderGroupItemType());
  LinkLoc(layer, clip);
  ASSERT_EQ(InBlock([&] {
              MaskSetObject(group, clip);
              HyGraphAddLink(local, owner, other);
              HyGraphAddLink(local, owner, shader);
            }),
            0);
  CineItem *newClip = nullptr, *newShader = nullptr;
  ASSERT_EQ(InBlock([&] {
              newClip = CineItemReplace(clip, clipType);
              newShader = CineItemReplace(shader, ShaderGroupItemType());
            }),
            0);
  ASSERT_NE(newClip, nullptr);
  ASSERT_NE(newShader, nullptr);
  // The layer uses the replacement too; the mask group uses it instead.
  EXPECT_EQ(HyGraphFwdTest(graph, layer, newClip), 1);
  EXPECT_EQ(ObjectToMask(newClip), group);
  EXPECT_EQ(HyGraphFwdCount(graph, group), 1);
  EXPECT_EQ(HyGraphFwdLink(graph, group), newClip);
  // The owner's local shader is the replacement, in the same place.
  EXPECT_EQ(LocalShaderToItem(newShader), owner);
  ASSERT_EQ(HyGraphFwdCount(local, owner), 2);
  EXPECT_EQ(HyGraphFwdByIndex(local, owner, 0), other);
  EXPECT_EQ(HyGraphFwdByIndex(local, owner, 1), newShader);
}

// ---- Shading contexts -----------------------------------------------------------------------------

TEST_F(ShadeTree, ShadeContextComesFromTheFolderAtTheRoot) {
  const struct {
    const char *role;
    const char *context;
  } rows[] = {{"library", "surface"},   {"lightShaders", "light"}, {"envShaders", "environment"},
              {"materials", "scene"},   {"nodes", "surface"},      {"bakeItems", "scene"},
              {nullptr, "scene"},       {"anything", "surface"}};
  for (const auto &row : rows) {
    CineItem *folder = Make(TLayerFolderIType());
    if (row.role)
      Tag(folder, row.role);
    CineItem *group = Make(ShaderGroupItemType(), folder);
    CineItem *layer = Make(LayerType(0x80), group);
    CineItem *mask = Make(LayerType(0x80));
    LinkLoc(layer, mask);  // unparented: it takes its base layer's context
    EXPECT_STREQ(TLayerShadeContext(layer), row.context) << Text(row.role);
    EXPECT_STREQ(TLayerShadeContext(mask), row.context) << Text(row.role);
    EXPECT_STREQ(TLayerShadeContext(folder), row.context) << Text(row.role);
  }
  EXPECT_STREQ(TLayerShadeContext(nullptr), "surface");
  EXPECT_STREQ(TLayerShadeContext(Make(LayerType(0x80))), "surface");  // a root of its own
}

// The local-shader walk stops at the folder of its owner's kind.
int32_t Collect(CineItem *item, void *list) {
  static_cast<std::vector<CineItem *> *>(list)->push_back(item);
  return 1;
}

TEST_F(ShadeTree, LocalShaderWalkEndsAtTheOwnersFolder) {
  int32_t light = DefineType("light", 5), environment = DefineType("environment", 10);
  int32_t mesh = DefineType("mesh", 4);
  ASSERT_EQ(light, 5);
  ASSERT_EQ(environment, 10);
  Settle();
  CineItem *root = Make(TLayerFolderIType()), *lights = Make(TLayerFolderIType(), root);
  Tag(lights, "lightShaders");
  CineItem *p = Make(ShaderGroupItemType(), lights);
  CineItem *before = Make(LayerType(0x80), p), *ls = Make(ShaderGroupItemType(), p);
  CineItem *a1 = Make(LayerType(0x80), p), *sub = Make(TLayerFolderIType(), p);
  CineItem *a2 = Make(LayerType(0x80), lights), *b1 = Make(LayerType(0x80), root);
  CineItem *lamp = Make(light), *plain = Make(LayerType(0x80));
  CinemaGraph *localGraph = CinemaGraphLookup(scene, "localShader");
  ASSERT_NE(localGraph, nullptr);
  HyGraph *local = CinemaGraphHyGraph(localGraph);
  ASSERT_EQ(InBlock([&] { HyGraphAddLink(local, lamp, ls); }), 0);
  (void)before;
  (void)sub;
  std::vector<CineItem *> seen;
  EXPECT_EQ(LocalShaderWalk(scene, ls, Collect, &seen), 1);
  EXPECT_EQ(seen, (std::vector<CineItem *>{a1, a2}));  // not past the lights' folder
  ASSERT_EQ(InBlock([&] {
              HyGraphDeleteLink(local, lamp, ls, nullptr);
              HyGraphAddLink(local, plain, ls);
            }),
            0);
  seen.clear();
  EXPECT_EQ(LocalShaderWalk(scene, ls, Collect, &seen), 1);
  EXPECT_EQ(seen, (std::vector<CineItem *>{a1, a2, b1}));  // no kind: up to the top

  EXPECT_STREQ(TLayerShadeContext(lamp), "light");
  EXPECT_STREQ(TLayerShadeContext(Make(environment)), "environment");
  EXPECT_STREQ(TLayerShadeContext(Make(mesh)), "surface");
  EXPECT_EQ(ItemGetLocalShader(lamp), lamp);
  EXPECT_EQ(ItemGetLocalShader(plain), nullptr);
  EXPECT_EQ(ItemIsShaderRoot(lamp), 1);
  EXPECT_EQ(ItemIsShaderRoot(plain), 0);
}

TEST_F(ShadeTree, MutualMasksEndTheRootWalk) {
  CineItem *a = Make(LayerType(0x80)), *b = Make(LayerType(0x80));
  CineItem *c = Make(LayerType(0x80));
  LinkLoc(a, b);
  LinkLoc(b, a);
  LinkLoc(b, c);
  // Run where a hang would show as a failure, not a stuck test program.
  auto answer = std::async(std::launch::async, [&] {
    return std::string(TLayerShadeContext(a)) + TLayerShadeContext(c) +
           (TLayerIsOpaque(1.0, 0, a) ? "1" : "0");
  });
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(1)), std::future_status::ready);
  EXPECT_EQ(answer.get(), "surfacesurface0");
}

// ---- Surface particles, masking, order ---------------------------------------------------------

TEST_F(ShadeTree, SurfaceParticleFeedersAndMaskedLayers) {
  CineItem *p = Make(TLayerFolderIType()), *q = Make(TLayerFolderIType());
  const struct {
    const char *effect;
    int32_t spg;
  } rows[] = {{"surfParticleA", 1}, {"vectorDisplace", 1}, {"driverB", 1}, {"bump", 0},
              {nullptr, 0},         {"layerMask", 1},      {"displaceX", 0}};
  std::vector<CineItem *> layers;
  for (const auto &row : rows) {
    layers.push_back(Make(LayerType(0x80), p));
    if (row.effect)
      SetEffect(layers.back(), row.effect);
  }
  for (size_t i = 0; i < layers.size(); i++)
    EXPECT_EQ(TLayerIsSPG(layers[i]), rows[i].spg) << Text(rows[i].effect);
  CineItem *qMask = Make(LayerType(0x80), q), *qBump = Make(LayerType(0x80), q);
  SetEffect(qMask, "groupMask");
  SetEffect(qBump, "bump");
  EXPECT_EQ(TLayerIsSPG(qMask), 0);  // no sibling displaces
  EXPECT_EQ(TLayerIsSPG(Make(MaterialItemType())), 1);
  CineItem *g = Make(ShaderGroupItemType()), *empty = Make(ShaderGroupItemType());
  CineItem *inner = Make(ShaderGroupItemType(), g), *deep = Make(LayerType(0x80), inner);
  SetEffect(deep, "displace");
  EXPECT_EQ(TLayerIsSPG(g), 1);  // through the nested group
  EXPECT_EQ(TLayerIsSPG(empty), 0);
  EXPECT_EQ(TLayerIsSPG(p), 0);  // a folder holding feeders is no feeder itself

  // Masked: the nearest layer before is a "layerMask"; the next layer in order.
  EXPECT_EQ(TLayerIsMasked(layers[6]), layers[5]);
  EXPECT_EQ(TLayerIsMasked(layers[5]), nullptr);
  EXPECT_EQ(TLayerIsMasked(qBump), nullptr);  // "groupMask" masks no single layer
  EXPECT_EQ(TLayerNextLayer(layers[0]), layers[1]);
  EXPECT_EQ(TLayerNextLayer(layers[6]), nullptr);
  EXPECT_EQ(TLayerNextLayer(p), nullptr);
}

// ---- The opacity test ---------------------------------------------------------------------------

TEST_F(ShadeTree, OpaqueOnlyAtFullOpacityNormalBlendAndNoMask) {
  CineItem *folder = Make(TLayerFolderIType());
  CineItem *before = Make(LayerType(0x80), folder), *mask = Make(LayerType(0x80), folder);
  CineItem *after = Make(LayerType(0x80), folder), *last = Make(LayerType(0x80), folder);
  SetEffect(mask, "layerMask");
  SetEffect(last, "bump");
  CineItem *lone = Make(LayerType(0x80));
  CineItem *masked = Make(LayerType(0x80)), *itsMask = Make(LayerType(0x80));
  LinkLoc(masked, itsMask);
  const struct {
    double opacity;
    int32_t mode;
    CineItem *layer;
    int32_t expect;
  } rows[] = {
      {1.0, 0, lone, 1},      {0.999, 0, lone, 0}, {1.0, 1, lone, 0},      {NAN, 0, lone, 0},
      {1.0000001, 0, lone, 0}, {1.0, 0, before, 1}, {1.0, 0, after, 0},    {1.0, 0, last, 1},
      {1.0, 0, masked, 0},     {1.0, 0, nullptr, 0},
  };
  for (const auto &row : rows)
    EXPECT_EQ(TLayerIsOpaque(row.opacity, row.mode, row.layer), row.expect)
        << row.opacity << " mode " << row.mode;
  // A "groupMask" anywhere among the siblings covers nothing.
  CineItem *g = Make(LayerType(0x80), folder);
  SetEffect(g, "groupMask");
  EXPECT_EQ(TLayerIsOpaque(1.0, 0, before), 0);
  EXPECT_EQ(TLayerIsOpaque(1.0, 0, lone), 1);
}

}  // namespace
