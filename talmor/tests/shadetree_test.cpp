// The shader tree's layers: the stored effect of a layer, shading contexts
// through folders, masks and local shaders, the opacity test, plug-in layer
// kinds announced by the plug-in host, the "constant" evaluator, the
// "texFilter" value type and the per-thread scratch sample vectors.
#include <string.h>

#include <algorithm>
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
#include "pyoracle.h"
#include "testfiles.h"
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
  EXPECT_EQ(MaskObject(group), a);
  ASSERT_EQ(InBlock([&] { MaskSetObject(group, b); }), 0);  // replaces the first
  EXPECT_EQ(ObjectToMask(a), nullptr);
  EXPECT_EQ(ObjectToMask(b), group);
  ASSERT_EQ(InBlock([&] { MaskSetObject(group, nullptr); }), 0);
  EXPECT_EQ(ObjectToMask(b), nullptr);
  EXPECT_EQ(MaskObject(group), nullptr);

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
  EXPECT_EQ(TLayerIsGroupMask(layer), 0);
  EXPECT_EQ(InBlock([&] { EXPECT_EQ(t->SetEffect(impl, "groupMask"), 0); }), 0);
  EXPECT_EQ(TLayerIsGroupMask(layer), 1);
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

// The node walk: a type's "nodalItemGraph" names the graph whose links
// ("-" forward, else reverse) give layers and locators ("*" expands item
// groups, sub-groups too); then the sources of "chanLinks" links into the
// item's channels, each followed depth first by what feeds it, every
// source once even around a cycle.  The expected orders are worked out by
// hand from those rules.
TEST_F(ShadeTree, TheNodeWalkFollowsChannelLinksAndTheNodalGraph) {
  int32_t group = CineLookupType("group") > 0 ? CineLookupType("group") : DefineType("group", 1);
  int32_t locatorType = DefineType("txtrLocator", 8), clipType = DefineType("mediaClip", 2);
  const char *tags[] = {"-*nodeGraph", "*-nodeGraph", "nodeGraph", "*nodeGraph", "-nodeGraph"};
  std::vector<int32_t> types;
  for (int i = 0; i < 5; i++)
    types.push_back(DefineType(("tt.node" + std::to_string(i)).c_str(), 0, 12));
  Settle();
  for (int i = 0; i < 5; i++)
    ASSERT_EQ(Catch([&] { CineTypeAddTag(types[i], "nodalItemGraph", tags[i]); }), 0);
  HyGraph *nodes = nullptr, *links = nullptr;
  ASSERT_EQ(InBlock([&] {
              nodes = CinemaGraphHyGraph(CinemaGraphCreate(scene, "nodeGraph", CINE_GRAPH_ITEMS));
              if (!CinemaGraphLookup(scene, "itemGroups"))
                CinemaGraphCreate(scene, "itemGroups", CINE_GRAPH_ITEMS);
              CinemaGraph *g = CinemaGraphLookup(scene, "chanLinks");
              links = CinemaGraphHyGraph(g ? g : CinemaGraphCreate(scene, "chanLinks", CINE_GRAPH_CHANNELS));
            }),
            0);
  ASSERT_TRUE(nodes && links);
  CineItem *loc = Make(locatorType), *m1 = Make(LayerType(0x80)), *m3 = Make(LayerType(0x80));
  CineItem *m4 = Make(LayerType(0x80)), *r1 = Make(LayerType(0x80)), *clip = Make(clipType);
  CineItem *grp = Make(group), *sub = Make(group), *grp2 = Make(group), *other = Make(clipType);
  ASSERT_EQ(InBlock([&] {
              GroupAddItem(grp, m1);
              GroupAddItem(grp, clip);  // neither a layer nor a locator
              GroupAddItem(grp, sub);
              GroupAddItem(sub, m3);
              GroupAddItem(grp2, m4);
              CineItemSetParent(sub, grp, -1);
            }),
            0);
  ASSERT_EQ(GroupMemberCount(grp, 0), 3) << group;
  const std::vector<std::vector<CineItem *>> nodal = {
      {loc, m1, m3}, {loc, m1, m3}, {r1}, {r1, m4}, {loc}};
  std::vector<CineItem *> targets;
  for (int i = 0; i < 5; i++) {
    CineItem *t = Make(types[i]);
    targets.push_back(t);
    ASSERT_EQ(InBlock([&] {
                for (CineItem *to : {loc, grp, other})
                  HyGraphAddLink(nodes, t, to);
                for (CineItem *from : {r1, grp2})
                  HyGraphAddLink(nodes, from, t);
              }),
              0);
  }
  auto walk = [](CineItem *item, const uint32_t *channels) {
    std::vector<CineItem *> seen;
    EXPECT_EQ(Catch([&] {
                NShadeItemEnumerateChan(
                    item, [](void *data, CineItem *node) { ((std::vector<CineItem *> *)data)->push_back(node); },
                    &seen, channels);
              }),
              0);
    return seen;
  };
  const uint32_t none[] = {0xFFFFFFFFu}, second[] = {1, 0xFFFFFFFFu};
  for (int i = 0; i < 5; i++)
    EXPECT_EQ(walk(targets[i], none), nodal[i]) << tags[i];

  // Channel links: B.2 -> T.0, A.0 -> T.1, A.3 -> B.0, C.0 -> A.1, A.0 -> C.2 (a cycle of A and C).
  CineItem *t = targets[0], *a = Make(LayerType(0x80)), *b = Make(LayerType(0x80)), *c = Make(LayerType(0x80));
  ASSERT_GT(CineChannelCount(a), 3);
  ASSERT_GT(CineChannelCount(t), 1);
  auto link = [&](CineItem *from, int32_t fc, CineItem *to, int32_t tc) {
    CineChanKey x = {from, fc, 0}, y = {to, tc, 0};
    ASSERT_EQ(InBlock([&] { HyGraphAddLink(links, &x, &y); }), 0);
  };
  link(b, 2, t, 0);
  link(a, 0, t, 1);
  link(a, 3, b, 0);
  link(c, 0, a, 1);
  link(a, 0, c, 2);
  EXPECT_EQ(walk(t, nullptr), (std::vector<CineItem *>{loc, m1, m3, b, a, c}));
  EXPECT_EQ(walk(t, second), (std::vector<CineItem *>{loc, m1, m3, a, c}));
  std::vector<CineItem *> all;
  ASSERT_EQ(Catch([&] {
              NShadeItemEnumerate(
                  c, [](void *data, CineItem *node) { ((std::vector<CineItem *> *)data)->push_back(node); }, &all);
            }),
            0);
  EXPECT_EQ(all, (std::vector<CineItem *>{a, c})) << "c feeds a, which feeds c";
}

// Downstream users: links out of an item's channels are followed through
// node layers of the nodes folder and through items outside any tree; the
// first link of an item that reaches a tree (a layer under a folder, a mask
// layer standing for its base layer, a light) is reported and ends that
// item's links.
TEST_F(ShadeTree, DownstreamUsersAreWhereValuesReachATree) {
  int32_t light = DefineType("light", 5), plainType = DefineType("tt.plain");
  ASSERT_EQ(Catch([] { CinePackageAddChannel("tt.plain", CINE_CHANNEL("value", 0, "float"), CINE_CHANNEL_END); }),
            0);
  Settle();
  HyGraph *links = nullptr;
  ASSERT_EQ(InBlock([&] {
              CinemaGraph *g = CinemaGraphLookup(scene, "chanLinks");
              links = CinemaGraphHyGraph(g ? g : CinemaGraphCreate(scene, "chanLinks", CINE_GRAPH_CHANNELS));
            }),
            0);
  CineItem *nodes = Make(TLayerFolderIType()), *tree = Make(TLayerFolderIType());
  Tag(nodes, "nodes");
  ASSERT_EQ(ShaderGetNodesFolder(scene), nodes);
  CineItem *source = Make(LayerType(0x80)), *node = Make(LayerType(0x80), nodes);
  CineItem *layer = Make(LayerType(0x80), tree), *base = Make(LayerType(0x80), tree);
  CineItem *mask = Make(LayerType(0x80)), *late = Make(LayerType(0x80), tree);
  CineItem *plain = Make(plainType), *lamp = Make(light);
  ASSERT_EQ(CineChannelCount(plain), 1);
  LinkLoc(base, mask);
  ASSERT_EQ(TLayerBaseLayer(mask), base);
  auto link = [&](CineItem *from, int32_t fc, CineItem *to, int32_t tc) {
    CineChanKey x = {from, fc, 0}, y = {to, tc, 0};
    ASSERT_EQ(InBlock([&] { HyGraphAddLink(links, &x, &y); }), 0);
  };
  link(source, 0, node, 1);  // into the nodes folder: followed
  link(node, 2, layer, 3);
  link(source, 1, plain, 0);  // outside any tree: followed
  link(plain, 0, lamp, 2);
  link(plain, 0, late, 1);  // after plain's first report
  link(source, 2, mask, 1);  // stands for base: reported, source's links end
  link(source, 3, late, 0);
  std::vector<std::pair<CineItem *, int32_t>> seen;
  EXPECT_EQ(Catch([&] {
              EXPECT_EQ(NShadeItemEnumerateRev(
                            source,
                            [](void *data, CineItem *target, int32_t channel) {
                              ((std::vector<std::pair<CineItem *, int32_t>> *)data)->push_back({target, channel});
                            },
                            &seen),
                        0);
            }),
            0);
  EXPECT_EQ(seen, (std::vector<std::pair<CineItem *, int32_t>>{{layer, 3}, {lamp, 2}, {mask, 1}}));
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

// ---- The tree's structure: folders, roots, local shaders ----------------------------------------

class ShadeStructure : public ShadeTree {
 protected:
  void SetUp() override {
    ShadeTree::SetUp();
    ASSERT_EQ(DefineType("render", 9), 9);
    ASSERT_EQ(DefineType("light", 5), 5);
    ASSERT_EQ(DefineType("environment", 10), 10);
    ASSERT_EQ(DefineType("mesh", 4), 4);
    Settle();
    // Made while local shaders are on hold: the render item gets no
    // standard folders, the tests make them.
    LocalShaderSetHold(1);
    render = Make(9);
    LocalShaderSetHold(0);
  }
  int32_t Folders() { return CineItemCount(scene, TLayerFolderIType()); }
  CineItem *Root(int32_t type, int32_t create) {
    CineItem *folder = nullptr;
    EXPECT_EQ(InBlock([&] { folder = ShaderGetRootFolder(render, type, create); }), 0);
    return folder;
  }
  int32_t SetShaderParent(CineItem *item, CineItem *parent, int32_t position) {
    int32_t result = -1;
    EXPECT_EQ(InBlock([&] { result = CineShaderSetParent(item, parent, position); }), 0);
    return result;
  }
  CineItem *render = nullptr;
};

TEST_F(ShadeStructure, RootFoldersAreFoundOrMadeByType) {
  EXPECT_EQ(Root(9, 0), render);
  EXPECT_EQ(Root(34, 0), nullptr);
  EXPECT_EQ(Root(5, 0), nullptr);
  EXPECT_EQ(Folders(), 0) << "looking made nothing";
  const struct {
    int32_t type;
    const char *name, *role;
    int32_t folderType;
  } rows[] = {{57, "Bake Items", "bakeItems", 57}, {5, "Lights", "lightShaders", 5},
              {10, "Environments", "envShaders", 10}, {34, "Nodes", "nodes", 34},
              {0, "Library", "library", 9}};
  for (const auto &row : rows) {
    CineItem *folder = Root(row.type, 1);
    ASSERT_NE(folder, nullptr) << row.name;
    EXPECT_STREQ(CineItemName(folder), row.name);
    EXPECT_STREQ(CineItemGetTag(folder, 0x43554520u), row.role);
    EXPECT_STREQ(CineItemGetTag(folder, 0x4C4F434Bu), "locked");
    EXPECT_EQ(CineItemParent(folder), nullptr);
    EXPECT_EQ(ShaderFolderType(folder), row.folderType) << row.name;
    EXPECT_EQ(Root(row.type, 1), folder) << "made once";
  }
  EXPECT_EQ(Folders(), 5);
  EXPECT_EQ(Root(MaterialItemType(), 0), Root(0, 0));
  // A Lights folder given a parent is no longer a root folder: a second is
  // made; Library and Nodes are found wherever they sit.
  CineItem *lights = Root(5, 0), *library = Root(0, 0), *holder = Make(TLayerFolderIType());
  ASSERT_EQ(InBlock([&] {
              CineItemSetParent(lights, holder, -1);
              CineItemSetParent(library, holder, -1);
            }),
            0);
  EXPECT_EQ(Root(5, 0), nullptr);
  CineItem *second = Root(5, 1);
  EXPECT_NE(second, nullptr);
  EXPECT_NE(second, lights);
  EXPECT_EQ(Root(0, 0), library);
  EXPECT_EQ(ShaderGetLibraryFolder(scene), library);
  EXPECT_EQ(ShaderGetMaterialFolder(scene), library);
  // An unknown type finds nothing and makes a bare folder.
  CineItem *bare = Root(77, 1);
  ASSERT_NE(bare, nullptr);
  EXPECT_EQ(CineItemGetTag(bare, 0x43554520u), nullptr);
  EXPECT_EQ(ShaderFolderType(bare), -1);
}

TEST_F(ShadeStructure, FolderRolesAndTreeRoots) {
  const struct {
    const char *role;
    int32_t type, global, local, library, material, nodes;
  } rows[] = {{"library", 9, 0, 0, 1, 0, 0},       {"localShaders", 9, 0, 1, 0, 0, 0},
              {"globalShaders", 9, 1, 0, 0, 0, 0}, {"materials", MaterialItemType(), 0, 0, 0, 1, 0},
              {"nodes", 34, 0, 0, 0, 0, 1},        {"anything", 9, 0, 0, 0, 0, 0},
              {nullptr, -1, 0, 0, 0, 0, 0}};
  for (const auto &row : rows) {
    CineItem *folder = Make(TLayerFolderIType());
    if (row.role)
      Tag(folder, row.role);
    CineItem *layer = Make(LayerType(0x80), Make(ShaderGroupItemType(), folder));
    CineItem *mask = Make(LayerType(0x80));
    LinkLoc(layer, mask);
    EXPECT_EQ(ShaderFolderType(folder), row.type) << Text(row.role);
    EXPECT_EQ(TLayerIsRootFolder(folder), 1);
    EXPECT_EQ(TLayerRootFolder(layer), folder);
    EXPECT_EQ(TLayerRootFolder(mask), folder) << "a mask layer shares its layer's root";
    EXPECT_EQ(TLayerRootItem(mask), folder);
    EXPECT_EQ(TLayerFolderIsGlobal(layer), row.global) << Text(row.role);
    EXPECT_EQ(TLayerFolderIsLocal(layer), row.local) << Text(row.role);
    EXPECT_EQ(TLayerFolderIsLibrary(folder), row.library) << Text(row.role);
    EXPECT_EQ(TLayerFolderIsMaterial(folder), row.material) << Text(row.role);
    EXPECT_EQ(TLayerFolderIsNodes(folder), row.nodes) << Text(row.role);
    EXPECT_EQ(TLayerFolderIsLibrary(layer), 0) << "no walk up";
  }
  EXPECT_EQ(TLayerFolderIsGlobal(render), 1);
  EXPECT_EQ(TLayerFolderIsNodes(nullptr), 0);
  EXPECT_EQ(TLayerRootFolder(nullptr), nullptr);
  // Under the render item: it is the root; the outermost group below it is
  // the root group; without a render item above there is none.
  CineItem *outer = Make(ShaderGroupItemType(), render), *inner = Make(ShaderGroupItemType(), outer);
  CineItem *deep = Make(LayerType(0x80), inner);
  EXPECT_EQ(TLayerRootFolder(deep), render);
  EXPECT_EQ(TLayerRootItem(deep), render);
  EXPECT_EQ(TLayerRootItem(render), render);
  EXPECT_EQ(TLayerRootGroup(deep), outer);
  EXPECT_EQ(TLayerRootGroup(Make(LayerType(0x80), render)), nullptr);
  EXPECT_EQ(TLayerRootGroup(Make(LayerType(0x80), Make(ShaderGroupItemType()))), nullptr);
  CineItem *lamp = Make(5), *mesh = Make(4);
  EXPECT_EQ(TLayerRootItem(lamp), lamp);
  EXPECT_EQ(TLayerRootItem(mesh), nullptr);
  EXPECT_EQ(TLayerRootFolder(Make(LayerType(0x80), Make(LayerType(0x80)))), nullptr);
}

TEST_F(ShadeStructure, LocalShaderLinksMoveAppendAndRefuseLoops) {
  CineItem *p = Make(ShaderGroupItemType()), *q = Make(ShaderGroupItemType());
  CineItem *a = Make(LayerType(0x80)), *b = Make(LayerType(0x80)), *c = Make(LayerType(0x80));
  EXPECT_EQ(SetShaderParent(a, p, -1), 0);
  EXPECT_EQ(SetShaderParent(b, p, -1), 0);
  EXPECT_EQ(SetShaderParent(c, p, 0), 0);
  EXPECT_EQ(CineSubShaderCount(nullptr, p), 3);
  CineItem *const order[] = {c, a, b};
  for (int32_t i = 0; i < 3; i++) {
    EXPECT_EQ(CineSubShaderByIndex(scene, p, i), order[i]);
    EXPECT_EQ(CineSubShaderIndex(nullptr, p, order[i]), i);
  }
  EXPECT_EQ(CineSubShaderByIndex(scene, p, 3), nullptr);
  EXPECT_EQ(CineSubShaderByIndex(scene, p, -1), nullptr);
  // Moving keeps one local-shader parent; a null parent only detaches.
  EXPECT_EQ(SetShaderParent(a, q, -1), 0);
  EXPECT_EQ(CineShaderParent(a), q);
  EXPECT_EQ(CineSubShaderIndex(scene, p, a), -1);
  EXPECT_EQ(CineSubShaderCount(scene, p), 2);
  EXPECT_EQ(SetShaderParent(a, nullptr, 0), 0);
  EXPECT_EQ(CineShaderParent(a), nullptr);
  EXPECT_EQ(CineSubShaderCount(scene, q), 0);
  EXPECT_EQ(CineShaderSubIndex(scene, a), -1);
  EXPECT_EQ(LocalShaderToItem(q), nullptr);
  // Links that would close a loop, through local-shader, parent or mask
  // links, are refused and change nothing.
  EXPECT_EQ(SetShaderParent(q, c, -1), 0);  // c under p, q under c
  CineItem *child = Make(LayerType(0x80), q), *masker = Make(LayerType(0x80));
  LinkLoc(masker, p);  // p is masker's mask layer: p's tree goes up to masker
  const struct {
    CineItem *item, *parent;
  } loops[] = {{p, p}, {p, q}, {p, child}, {masker, child}};
  for (const auto &loop : loops) {
    CineItem *before = CineShaderParent(loop.item);
    EXPECT_EQ(SetShaderParent(loop.item, loop.parent, -1), 1);
    EXPECT_EQ(CineShaderParent(loop.item), before);
  }
  EXPECT_EQ(TLayerRootFolder(child), nullptr);  // the walk ends at masker, no root
  EXPECT_EQ(SetShaderParent(masker, render, -1), 0);
  EXPECT_EQ(TLayerRootFolder(child), render) << "up through q, c, p and the mask link";
}

// A scene file is outside input: one whose parent links close a loop loads
// with the loop refused, and the walks over parent, local-shader and
// mask-layer links that it does hold in loops all end.
int32_t CountVisit(void *data, CineItem *) {
  ++*static_cast<int32_t *>(data);
  return 0;
}

TEST_F(ShadeStructure, LoopsOfASceneFileAreRefusedOrEndEveryWalk) {
  ScratchDir dir("shadeloops");
  const std::string path = dir.Path("loops.ovx");
  // Items by number: 1 render, 2 and 3 groups, 4 and 5 layers, 6 a mesh.
  WriteWholeFile(path,
                 "<?xml version=\"1.0\"?>\n"
                 "<orvan-cinema>\n"
                 "  <item id=\"r\" type=\"render\" name=\"R\"/>\n"
                 "  <item id=\"g\" type=\"mask\" name=\"G\"/>\n"
                 "  <item id=\"h\" type=\"mask\" name=\"H\"/>\n"
                 "  <item id=\"a\" type=\"tl128\" name=\"A\"/>\n"
                 "  <item id=\"b\" type=\"tl128\" name=\"B\"/>\n"
                 "  <item id=\"m\" type=\"mesh\" name=\"M\"/>\n"
                 "  <graph name=\"parent\"><link>2 3</link><link>3 2</link><link>4 2</link>"
                 "<link>5 1</link></graph>\n"
                 "  <graph name=\"localShader\"><link>2 3</link><link>3 2</link><link>6 2</link></graph>\n"
                 "  <graph name=\"shadeLoc\"><link>4 5</link><link>5 4</link><link>6 4</link></graph>\n"
                 "</orvan-cinema>\n");
  ASSERT_GT(LayerType(0x80), 0);  // the type "tl128"
  Cinema *loaded = nullptr;
  ASSERT_EQ(InBlock([&] { loaded = CinemaRawLoad(path.c_str(), nullptr, nullptr); }), 0);
  ASSERT_NE(loaded, nullptr);
  CineItem *g = CineLookupItemIdent(loaded, "g"), *h = CineLookupItemIdent(loaded, "h");
  CineItem *a = CineLookupItemIdent(loaded, "a"), *b = CineLookupItemIdent(loaded, "b");
  CineItem *m = CineLookupItemIdent(loaded, "m"), *r = CineLookupItemIdent(loaded, "r");
  ASSERT_TRUE(g && h && a && b && m && r);
  EXPECT_EQ(CineItemParent(g), h);
  EXPECT_EQ(CineItemParent(h), nullptr) << "the link closing the parent loop is refused";
  EXPECT_EQ(CineItemParent(a), g);
  EXPECT_EQ(CineItemParent(b), r);
  // Every walk ends, whatever it answers.
  for (CineItem *item : {g, h, a, b, m}) {
    SCOPED_TRACE(CineItemName(item));
    (void)TLayerRootFolder(item);
    (void)TLayerRootItem(item);
    (void)TLayerRootGroup(item);
    (void)CineShaderParent(item);
    (void)ItemInShaderGraph(item);
    (void)TLayerIsMasked(item);
    (void)TLayerMaskLayer(item);
    (void)TLayerEffect(item);
    (void)TLayerIsRigged(item);
    char flat[SHADE_FLATNAME_SIZE];
    TLayerFlatName(item, flat);
    CineItem *self = nullptr;
    EXPECT_EQ(InBlock([&] { self = ItemGetSelfShader(item, 0); }), 0);
    int32_t visited = 0;
    EXPECT_EQ(InBlock([&] { TLayerEnumerate(item, CountVisit, &visited); }), 0);
    EXPECT_LE(visited, CineItemCount(loaded, -1));
  }
  EXPECT_EQ(ItemGetSelfShader(m, 0), a) << "the mesh's own link";
  // Loops the file left in place are refused by the links made afterwards too.
  EXPECT_EQ(SetShaderParent(h, a, -1), 1);
  EXPECT_EQ(InBlock([&] { CinemaDestroy(loaded); }), 0);
}

TEST_F(ShadeStructure, OverrideLayersFollowTheItemUpToItsFolder) {
  CineItem *localFolder = Make(TLayerFolderIType(), render);
  Tag(localFolder, "localShaders");
  CineItem *group = Make(ShaderGroupItemType(), localFolder);
  CineItem *first = Make(LayerType(0x80), group), *item = Make(ShaderGroupItemType(), group);
  CineItem *a = Make(LayerType(0x80), group), *sub = Make(TLayerFolderIType(), group);
  CineItem *ls = Make(ShaderGroupItemType(), group), *b = Make(LayerType(0x80), localFolder);
  CineItem *outside = Make(LayerType(0x80), render);
  (void)first;
  (void)sub;
  (void)outside;
  CineItem *owner = Make(4);
  EXPECT_EQ(SetShaderParent(ls, owner, -1), 0);  // a local-shader group: skipped
  std::vector<CineItem *> seen;
  EXPECT_EQ(LocalShaderOverrideFolder(scene, nullptr), localFolder);
  EXPECT_EQ(LocalShaderEnumOverrideLayers(item, Collect, &seen), 1);
  EXPECT_EQ(seen, (std::vector<CineItem *>{a, b})) << "up to the folder's level, not past it";
  seen.clear();
  EXPECT_EQ(LocalShaderEnumOverrideLayers(b, Collect, &seen), 1);
  EXPECT_TRUE(seen.empty()) << "the folder's last child";
  int32_t calls = 0;
  EXPECT_EQ(LocalShaderEnumOverrideLayersInScene(
                scene, item, [](CineItem *, void *n) { return ++*(int32_t *)n, 0; }, &calls),
            0);
  EXPECT_EQ(calls, 1);
  // A light walks its local-shader parents up to the Lights folder.
  CineItem *lights = Root(5, 1), *lamp = Make(5);
  CineItem *mid = Make(ShaderGroupItemType());
  EXPECT_EQ(SetShaderParent(mid, lights, -1), 0);
  CineItem *l1 = Make(LayerType(0x80));
  EXPECT_EQ(SetShaderParent(lamp, mid, -1), 0);
  EXPECT_EQ(SetShaderParent(l1, mid, -1), 0);
  CineItem *l2 = Make(LayerType(0x80));
  EXPECT_EQ(SetShaderParent(l2, lights, -1), 0);
  seen.clear();
  EXPECT_EQ(LocalShaderEnumOverrideLayers(lamp, Collect, &seen), 1);
  EXPECT_EQ(seen, (std::vector<CineItem *>{l1, l2}));
  EXPECT_EQ(ItemInShaderGraph(lamp), 1);
  EXPECT_EQ(ItemInShaderGraph(lights), 1);
  EXPECT_EQ(ItemInShaderGraph(localFolder), 0);
  EXPECT_EQ(ItemInShaderGraph(Root(34, 1)), 1);
  EXPECT_EQ(ItemInShaderGraph(Root(0, 1)), 0);
  CineItem *inLights = Make(TLayerFolderIType(), lights);
  EXPECT_EQ(ItemUseShaderGraph(inLights), 1);
  EXPECT_EQ(ItemUseShaderGraph(sub), 0);
  EXPECT_EQ(ItemUseShaderGraph(a), 0);
}

TEST_F(ShadeStructure, SelfAndMaskShadersAreMadeOnceOnDemand) {
  CineItem *mesh = Make(4), *part = Make(4, mesh);
  const struct {
    CineItem *item;
  } none[] = {{render}, {Make(5)}, {Make(10)}, {Make(LayerType(0x80))}};
  for (const auto &row : none) {
    CineItem *self = nullptr, *mask = nullptr;
    EXPECT_EQ(InBlock([&] {
                self = ItemGetSelfShader(row.item, 1);
                mask = ItemGetMaskShader(row.item, 1);
              }),
              0);
    EXPECT_EQ(self, nullptr);
    EXPECT_EQ(mask, nullptr);
  }
  EXPECT_EQ(ItemGetSelfShader(mesh, 0), nullptr);
  EXPECT_EQ(ItemGetMaskShader(mesh, 0), nullptr);
  CineItem *shader = nullptr, *again = nullptr, *group = nullptr, *group2 = nullptr;
  ASSERT_EQ(InBlock([&] { shader = ItemGetSelfShader(mesh, 1); }), 0);
  ASSERT_NE(shader, nullptr);
  EXPECT_EQ(CineItemType(shader), DefaultShaderIType());
  ASSERT_EQ(InBlock([&] { again = ItemGetSelfShader(mesh, 1); }), 0);
  EXPECT_EQ(again, shader);
  EXPECT_EQ(ItemGetSelfShader(part, 0), shader) << "inherited from the parent";
  // A shader item group (group type 7) holding the item and a default
  // shader names it first; a group of another type does not count.
  ASSERT_EQ(GroupStartup(), 1);
  CineItem *plainSet = Make(1), *shaderSet = Make(1), *emptySet = Make(1);
  CineItem *grouped = Make(DefaultShaderIType()), *other = Make(DefaultShaderIType());
  ASSERT_EQ(InBlock([&] {
              GroupAddItem(plainSet, mesh);
              GroupAddItem(plainSet, other);
              GroupSetType(emptySet, 7);
              GroupAddItem(emptySet, mesh);
            }),
            0);
  EXPECT_EQ(ItemGetSelfShader(mesh, 0), shader);
  ASSERT_EQ(InBlock([&] {
              GroupSetType(shaderSet, 7);
              GroupAddItem(shaderSet, mesh);
              GroupAddItem(shaderSet, grouped);
            }),
            0);
  EXPECT_EQ(ItemGetSelfShader(mesh, 0), grouped);
  EXPECT_EQ(ItemGetSelfShader(mesh, 1), grouped);
  EXPECT_EQ(ItemGetSelfShader(part, 0), shader) << "the group holds the parent only";
  GroupShutdown();
  ASSERT_EQ(InBlock([&] { group = ItemGetMaskShader(mesh, 1); }), 0);
  ASSERT_NE(group, nullptr);
  ASSERT_EQ(InBlock([&] { group2 = ItemGetMaskShader(mesh, 1); }), 0);
  EXPECT_EQ(group2, group);
  EXPECT_EQ(CineItemParent(group), render);
  EXPECT_EQ(ObjectToMask(mesh), group);
  CineItem *material = LocalShaderMaterial(group);
  ASSERT_NE(material, nullptr);
  EXPECT_EQ(CineItemType(material), MaterialItemType());
}

int32_t Record(void *list, CineItem *item) { return Collect(item, list) ? 0 : 1; }  // go on

TEST_F(ShadeStructure, LayerWalkAndFlatNames) {
  CineItem *top = Make(LayerType(0x80), render), *g = Make(ShaderGroupItemType(), render);
  CineItem *inG = Make(LayerType(0x80), g), *mesh = Make(4, g);
  Make(LayerType(0x80), mesh);  // below a non-layer: never reached
  CineItem *last = Make(LayerType(0x80), render);
  std::vector<CineItem *> seen;
  EXPECT_EQ(TLayerEnumerate(render, Record, &seen), 0);
  EXPECT_EQ(seen, (std::vector<CineItem *>{top, g, inG, last}));
  int32_t calls = 0;
  EXPECT_EQ(TLayerEnumerate(render, [](void *n, CineItem *) -> int32_t { return ++*(int32_t *)n == 2; }, &calls), 1);
  EXPECT_EQ(calls, 2);
  char name[SHADE_FLATNAME_SIZE];
  TLayerFlatName(top, name);
  EXPECT_STREQ(name, CineItemUniqueName(top));
  TLayerFlatName(inG, name);
  EXPECT_EQ(std::string(name), std::string(CineItemUniqueName(g)) + " | " + CineItemUniqueName(inG));
  TLayerFlatName(nullptr, name);
  EXPECT_STREQ(name, "");
  // A deep chain is cut to 511 characters.
  CineItem *at = render;
  std::string outermost;
  for (int i = 0; i < 60; i++) {
    at = Make(LayerType(0x80), at);
    if (i == 0)
      outermost = CineItemUniqueName(at);
  }
  TLayerFlatName(at, name);
  EXPECT_EQ(strlen(name), 511u);
  EXPECT_EQ(std::string(name).rfind(outermost + " | ", 0), 0u) << "the end is lost, not the start";
}

// ---- Blend names, layer types by category, render outputs, locator groups ----------------------

// The channels of every built-in layer type against the fixture written
// from the unit's channel tables as published (name, value type, default,
// hints in order, internal flag; a colour is its .R, .G and .B channels).
// Prints the mismatches, then their number and the number of channels.
const char *kChannelCheck = R"PY(
import json, math, sys
want = json.load(open(sys.argv[1]))
have = {}
for line in sys.stdin.read().split('\n'):
    if not line: continue
    pkg, name, typ, deflt, hints, internal = line.split('\t')
    have.setdefault(pkg, []).append((name, typ, float(deflt), hints, int(internal)))
bad = total = 0
def report(*a):
    global bad
    bad += 1
    print(*a, file=sys.stderr)
for pkg, chans in want.items():
    rows = []
    for c in chans:
        d = c['default']
        if d is not None and c['degrees']: d = math.radians(d)
        hints = ','.join('%d:%s' % (v, t) for v, t in c['texts'] + [[int(b[1]), b[0]] for b in c['bounds']])
        names = [c['name'] + s for s in ('.R', '.G', '.B')] if c['type'] == 'color1' else [c['name']]
        for n in names:
            rows.append((n, c['type'], d, hints if c['type'] != 'color1' else '', 1 if c['internal'] else 0))
    got = have.get(pkg, [])
    if len(got) != len(rows):
        report(pkg, 'has', len(got), 'channels, wants', len(rows))
    for w, g in zip(rows, got):
        total += 1
        if w[0] != g[0] or w[1] != g[1] or w[3] != g[3] or w[4] != g[4]:
            report(pkg, 'wants', w, 'has', g)
        elif w[2] is not None and abs(w[2] - g[2]) > 1e-9 * max(1, abs(w[2])):
            report(pkg, w[0], 'default', w[2], 'has', g[2])
print(bad, total)
)PY";

TEST_F(ShadeStructure, LayerChannelsMatchThePublishedTables) {
  const char *packages[] = {"textureLayer",  "textureOutput", "advancedMaterial", "mask",
                            "constant",      "imageMap",      "defaultShader",    "matcapShader",
                            "unrealShader",  "unityShader",   "glTFShader",       "projectShader",
                            "projectTexture", "renderOutput"};
  std::string input;
  for (const char *name : packages) {
    CinePackage *package = CinePackageFind(name);
    ASSERT_NE(package, nullptr) << name;
    // "textureOutput" goes onto layers by their modifiers: read it on a layer given it.
    int32_t type = CineLookupType(name);
    CineItem *item = Make(type > 0 ? type : CineLookupType("constant"));
    if (type <= 0 && strcmp(name, "textureLayer") != 0) {
      ASSERT_EQ(InBlock([&] { CineItemAddPackage(item, package); }), 0);
    }
    for (int32_t i = 0; i < CineChannelCount(item); i++) {
      if (CineChannelPackage(item, i) != package)
        continue;
      CineChannelInfo info;
      ASSERT_EQ(CineChannelGetInfo(item, i, &info), 1);
      std::string hints;
      for (const TextHint *h = CineChannelIntHint(item, i); h && h->name; h++)
        hints += (hints.empty() ? "" : ",") + std::to_string(h->value) + ":" + h->name;
      char deflt[40];
      snprintf(deflt, sizeof deflt, "%.17g", CineChannelGetDefault(item, i));
      input += std::string(name) + "\t" + CineChannelName(item, i) + "\t" +
               (info.valueType ? info.valueType->name : "?") + "\t" + deflt + "\t" + hints +
               "\t" + std::to_string(CineChannelIsInternal(item, i) ? 1 : 0) + "\n";
    }
  }
  std::string script = std::string("import sys; sys.argv = ['', '") +
                       SourcePath("talmor/tests/fixtures/layerchannels.json") + "']\n" +
                       kChannelCheck;
  std::vector<double> result = RunPythonOracle(script.c_str(), input);
  ASSERT_EQ(result.size(), 2u);
  EXPECT_EQ(result[0], 0) << "mismatched channels (listed above)";
  EXPECT_GT(result[1], 300) << "channels compared";
}

TEST_F(ShadeStructure, BlendModeNames) {
  const char *names[] = {"normal",    "add",      "subtract", "difference", "normal multiply",
                         "divide",    "multiply", "screen",   "overlay",    "softlight",
                         "hardlight", "darken",   "lighten",  "colordodge", "colorburn"};
  ASSERT_EQ(TextureLayerBlendCount(), 15);
  for (int32_t i = 0; i < 15; i++)
    EXPECT_STREQ(TextureLayerBlendName(i), names[i]);
  for (int32_t i : {-1, 15, 16, 18, 200})
    EXPECT_EQ(TextureLayerBlendName(i), nullptr) << i;
}

TEST_F(ShadeStructure, LayerTypesByCategory) {
  LayerType(0x80);  // untagged: never counted
  std::vector<std::string> procedural, surface;
  for (int32_t i = 0; TextureLayerDefName("procedural", i); i++)
    procedural.push_back(TextureLayerDefName("procedural", i));
  for (int32_t i = 0; TextureLayerDefName("surface", i); i++)
    surface.push_back(TextureLayerDefName("surface", i));
  EXPECT_EQ(TextureLayerDefCount("procedural"), (int32_t)procedural.size());
  EXPECT_EQ(TextureLayerDefCount("surface"), (int32_t)surface.size());
  // Plug-in types of other tests may be tagged too: the built-in ones must
  // all be there, each in its category, and "surface" takes the procedural
  // types as well.
  auto has = [](const std::vector<std::string> &list, const std::string &name) {
    return std::find(list.begin(), list.end(), name) != list.end();
  };
  for (const char *name : {"constant", "imageMap", "mask", "shaderFolder"})
    EXPECT_TRUE(has(procedural, name)) << name;
  for (const char *name : {"advancedMaterial", "defaultShader", "renderOutput"})
    EXPECT_FALSE(has(procedural, name)) << name;
  for (const std::string &name : procedural)
    EXPECT_TRUE(has(surface, name)) << name;
  EXPECT_FALSE(has(surface, "tl128"));
  std::vector<std::string> want = {"advancedMaterial", "constant",      "defaultShader", "glTFShader",
                                   "imageMap",         "mask",          "matcapShader",  "projectShader",
                                   "projectTexture",   "renderOutput",  "shaderFolder",  "unityShader",
                                   "unrealShader"};
  for (const std::string &name : want)
    EXPECT_TRUE(has(surface, name)) << name;
  EXPECT_EQ(TextureLayerDefName("surface", (int32_t)surface.size()), nullptr);
  EXPECT_EQ(TextureLayerDefName("surface", -1), nullptr);
  EXPECT_EQ(TextureLayerList(), nullptr);
}

TEST_F(ShadeStructure, RenderOutputLinksAndTheMasterLocatorGroup) {
  ASSERT_EQ(DefineType("txtrLocator", 8), 8);
  ASSERT_EQ(DefineType("groupLocator", 17), 17);
  Settle();
  CineItem *output = Make(CineLookupType("renderOutput"));
  CineItem *lamp = Make(5), *sky = Make(10), *loc = Make(8), *loc2 = Make(8);
  EXPECT_EQ(RenderOutputLight(output), nullptr);
  CineItem *old = output;
  auto edit = [&](auto f) { EXPECT_EQ(InBlock([&] { old = f(); }), 0); };
  edit([&] { return RenderOutputSetLocator(output, loc); });
  EXPECT_EQ(old, nullptr);
  edit([&] { return RenderOutputSetLight(output, lamp); });
  EXPECT_EQ(old, nullptr);
  EXPECT_EQ(RenderOutputLight(output), lamp);
  EXPECT_EQ(RenderOutputLocator(output), loc);
  edit([&] { return RenderOutputSetLight(output, sky); });
  EXPECT_EQ(old, lamp);
  EXPECT_EQ(RenderOutputLight(output), sky);
  edit([&] { return RenderOutputSetLight(output, nullptr); });
  EXPECT_EQ(old, sky);
  EXPECT_EQ(RenderOutputLight(output), nullptr);
  edit([&] { return RenderOutputSetLocator(output, loc2); });
  EXPECT_EQ(old, loc);
  EXPECT_EQ(RenderOutputLocator(output), loc2);

  EXPECT_EQ(TLocMasterGroup(scene, 0, "Texture Group"), nullptr);
  CineItem *master = nullptr, *same = nullptr;
  ASSERT_EQ(InBlock([&] { master = TLocMasterGroup(scene, 1, "Texture Group"); }), 0);
  ASSERT_NE(master, nullptr);
  EXPECT_STREQ(CineItemName(master), "Texture Group");
  EXPECT_STREQ(CineItemGetTag(master, 0x43554520u), "masterTLoc");
  ASSERT_EQ(InBlock([&] { same = TLocMasterGroup(scene, 1, "other"); }), 0);
  EXPECT_EQ(same, master);
  ASSERT_EQ(InBlock([&] { CineItemSetParent(master, Make(17), -1); }), 0);
  EXPECT_EQ(TLocMasterGroup(scene, 0, nullptr), nullptr) << "a parented group is no master";
}

}  // namespace
