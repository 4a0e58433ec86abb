// The deformer tree and the deformer-item exports: the order in which the
// deformers of a mesh apply (pre-order of "deformTree", folders flattened,
// groups not entered) and the chains it gives, linking new deformers under
// the scene item while undo records, enable chains through folders, the
// root list, hierarchies, overrides and the deformer service on "global".
#include <stdint.h>

#include <set>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/hygraph.h>
#include <brevik/undo.h>
#include <brevik/xcom.h>
#include <talmor/dfrm.h>
#include <talmor/eval.h>

#include "../dfrm/dfrmint.h"
#include "loctest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

std::vector<CineItem *> Items(const Ord &o) {
  std::vector<CineItem *> v;
  for (uint32_t i = 0; i < o.count; i++)
    v.push_back((CineItem *)o.elements[i]);
  return v;
}

class DeformTreeTest : public LocatorTest {
 protected:
  void SetUp() override {
    LocatorTest::SetUp();
    ASSERT_EQ(DeformStartup(), 1);
    // The item kinds the tree tells apart, each defined once per scene core.
    mesh = Ensure("mesh", DFRM_TYPE_MESH, DFRM_TYPE_LOCATOR);
    inst = Ensure("meshInst", DFRM_TYPE_MESHINST, DFRM_TYPE_LOCATOR);
    Ensure("falloff", DFRM_TYPE_FALLOFF, DFRM_TYPE_LOCATOR);
    Ensure("deformGroup", DFRM_TYPE_GROUP, 0);
    Ensure("deformFolder", DFRM_TYPE_FOLDER, 0);
    bend = DeformerType("test.bend", "deformObj");
    twist = DeformerType("test.twist", " deformObj;toggle");
    Settle();
    root = SceneItem(scene);
    if (!root)
      root = Make(DFRM_TYPE_SCENE);
    tree = CinemaGraphHyGraph(CinemaGraphLookup(scene, "deformTree"));
    links = CinemaGraphHyGraph(CinemaGraphLookup(scene, "deformers"));
    ASSERT_TRUE(tree && links && root);
  }
  void TearDown() override {
    DeformShutdown();
    LocatorTest::TearDown();
  }
  // The type of that code, defined here unless the deform unit already did
  // (folders and groups with an "enable" channel first).
  int32_t Ensure(const char *name, int32_t code, int32_t super) {
    if (CineLookupType(name) == code)
      return code;
    int32_t made = -1;
    EXPECT_EQ(Catch([&] {
                CinePackageDefine(name);
                if (code == DFRM_TYPE_FOLDER || code == DFRM_TYPE_GROUP)
                  CinePackageAddChannel(name, CINE_CHANNEL("enable", 0, "boolean"), CINE_DEFINT(1), CINE_CHANNEL_END);
                made = CineDefineType(code, super, name);
              }),
              0);
    EXPECT_EQ(made, code) << name;
    return code;
  }
  // A deformer type whose "deformer.channel" tag is tag, with an object
  // channel "deformObj" and the enable channels "enable" and "toggle".
  int32_t DeformerType(const char *name, const char *tag) {
    int32_t code = -1;
    EXPECT_EQ(Catch([&] {
                CinePackageDefine(name);
                CinePackageAddChannel(name, CINE_CHANNEL("deformObj", 0, "objref"), CINE_VALUETYPE(0, NULL),
                                      CINE_INTERNAL, CINE_CHANNEL_END);
                CinePackageAddChannel(name, CINE_CHANNEL("enable", 0, "boolean"), CINE_DEFINT(1), CINE_CHANNEL_END);
                CinePackageAddChannel(name, CINE_CHANNEL("toggle", 0, "boolean"), CINE_DEFINT(1), CINE_CHANNEL_END);
                code = CineDefineType(0, 0, name);
                CineTypeAddTag(code, "deformer.channel", tag);
              }),
              0);
    return code;
  }
  // Places child under parent in "deformTree" (at the end of its children).
  void Under(CineItem *child, CineItem *parent) {
    ASSERT_EQ(InBlock([&] {
                HyGraphDeleteLink(tree, child, root, nullptr);
                HyGraphSetLink(tree, child, 0, parent, -1);
              }),
              0);
  }
  void Deforms(CineItem *deformer, CineItem *target) {
    ASSERT_EQ(InBlock([&] { HyGraphAddLink(links, deformer, target); }), 0);
  }
  std::vector<CineItem *> Chain(CineItem *meshItem) {
    Ord o;
    OrdInit(&o);
    EXPECT_EQ(Catch([&] { DeformerMeshDeformList(meshItem, &o); }), 0);
    std::vector<CineItem *> v = Items(o);
    OrdFree(&o);
    return v;
  }
  const DeformTarget *TargetOf(CineItem *deformer, CineItem *target) {
    DeformItemCache *c = DeformItemCacheGet(deformer);
    for (uint32_t i = 0; c && i < c->targets.count; i++)
      if (((DeformTarget *)c->targets.elements[i])->target == target)
        return (DeformTarget *)c->targets.elements[i];
    return nullptr;
  }
  int32_t mesh = 0, inst = 0, bend = 0, twist = 0;
  CineItem *root = nullptr;
  HyGraph *tree = nullptr, *links = nullptr;
};

TEST_F(DeformTreeTest, DescriptorsComeFromTheTypeTags) {
  CineItem *b = Make(bend), *t = Make(twist), *m = Make(mesh), *folder = Make(DFRM_TYPE_FOLDER);
  struct Case {
    CineItem *item;
    int32_t deformer, enable;
    uint32_t kinds;
  } cases[] = {
      {b, CineItemLookupChannel(b, "deformObj"), CineItemLookupChannel(b, "enable"), 5},
      // Leading blanks are skipped and the text after ";" names the enable channel.
      {t, CineItemLookupChannel(t, "deformObj"), CineItemLookupChannel(t, "toggle"), 5},
      {m, -1, -1, 0},
      {folder, -1, 0, 0},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(CineTypeName(CineItemType(k.item)));
    EXPECT_EQ(DeformerItemChannel(k.item), k.deformer);
    EXPECT_EQ(DeformerItemEnableChannel(k.item), k.enable);
    EXPECT_EQ(DeformerItemType(k.item), k.kinds);
  }
  EXPECT_GE(DeformerItemChannel(b), 0);
  EXPECT_EQ(DeformerItemAnyListType(bend), 1u);
  EXPECT_EQ(DeformerItemAnyListType(DFRM_TYPE_FOLDER), 1u);
  EXPECT_EQ(DeformerItemAnyListType(mesh), 1u);
  CineTypeList *list = DeformerTypeList();
  ASSERT_NE(list, nullptr);
  EXPECT_TRUE(CineTypeListTest(list, bend));
  EXPECT_TRUE(CineTypeListTest(list, DFRM_TYPE_GROUP));
  EXPECT_FALSE(CineTypeListTest(list, mesh));
}

TEST_F(DeformTreeTest, ChainsFollowThePreOrderOfTheTree) {
  CineItem *m = Make(mesh), *n = Make(inst);
  CineItem *a = Make(bend), *folder = Make(DFRM_TYPE_FOLDER), *c = Make(twist), *b = Make(bend);
  CineItem *group = Make(DFRM_TYPE_GROUP), *member = Make(bend), *empty = Make(DFRM_TYPE_FOLDER);
  // Under the scene item, in order: a, folder {c}, b, group {member}, empty folder.
  for (CineItem *x : {a, folder, b, group, empty})
    Under(x, root);
  Under(c, folder);
  Under(member, group);
  Deforms(a, m);
  Deforms(b, m);
  Deforms(c, m);
  Deforms(c, n);
  Deforms(member, m);
  // Last applied first: b after c after a.
  EXPECT_EQ(Chain(m), (std::vector<CineItem *>{b, c, a}));
  EXPECT_EQ(Chain(n), (std::vector<CineItem *>{c}));
  ASSERT_TRUE(TargetOf(a, m) && TargetOf(c, m) && TargetOf(b, m) && TargetOf(c, n));
  EXPECT_EQ(TargetOf(a, m)->next, c);
  EXPECT_EQ(TargetOf(c, m)->next, b);
  EXPECT_EQ(TargetOf(b, m)->next, nullptr);
  EXPECT_EQ(TargetOf(c, n)->next, nullptr);
  EXPECT_EQ(TargetOf(c, n)->kind, (uint32_t)DFRM_TARGET_MESHINST);
  EXPECT_EQ(TargetOf(a, m)->kind, (uint32_t)DFRM_TARGET_MESH);
  // A group's member is applied by the group: it has no targets of its own.
  EXPECT_EQ(DeformerItemIsSubsumed(member), 1u);
  EXPECT_EQ(DeformerItemIsSubsumed(a), 0u);
  EXPECT_EQ(TargetOf(member, m), nullptr);
  Ord ordered;
  OrdInit(&ordered);
  DeformTreeCollectOrdered(root, tree, &ordered);
  EXPECT_EQ(Items(ordered), (std::vector<CineItem *>{a, c, b}));  // the empty folder adds nothing
  OrdFree(&ordered);
  // Moving b in front of a reverses their places; the records follow the change.
  ASSERT_EQ(InBlock([&] { HyGraphSetLink(tree, b, 0, root, 0); }), 0);
  EXPECT_EQ(Chain(m), (std::vector<CineItem *>{c, a, b}));
  // Nothing for an item that is not a mesh, nor before the unit starts.
  CineItem *light = Make(ILOC_TYPE_LIGHT);
  EXPECT_TRUE(Chain(light).empty());
  DeformShutdown();
  EXPECT_TRUE(Chain(m).empty());
  EXPECT_EQ(DeformerItemIsEnabled(a, edit, 0.0), 0);
  ASSERT_EQ(DeformStartup(), 1);
}

TEST_F(DeformTreeTest, NewDeformersAreLinkedUnderTheSceneOnlyWhileUndoRecords) {
  CineItem *recorded = Make(bend), *folder = Make(DFRM_TYPE_FOLDER), *plain = Make(mesh);
  EXPECT_EQ(HyGraphFwdCount(tree, recorded) > 0 ? HyGraphFwdByIndex(tree, recorded, 0) : nullptr, root);
  EXPECT_EQ(HyGraphFwdCount(tree, folder) > 0 ? HyGraphFwdByIndex(tree, folder, 0) : nullptr, root);
  EXPECT_EQ(HyGraphFwdCount(tree, plain), 0);  // not a deformer
  // Made inside a block with recording suspended.
  CineItem *suspended = nullptr;
  ASSERT_EQ(InBlock([&] {
              UndoSuspendBegin();
              suspended = CineItemCreate(scene, bend);
              UndoSuspendEnd();
            }),
            0);
  ASSERT_NE(suspended, nullptr);
  EXPECT_EQ(HyGraphFwdCount(tree, suspended), 0);
  EXPECT_EQ(DeformerItemParent(recorded), nullptr);  // the scene item is no parent
  Under(suspended, folder);
  EXPECT_EQ(DeformerItemParent(suspended), folder);
}

TEST_F(DeformTreeTest, EnableChainsClimbThroughFolders) {
  CineItem *m = Make(mesh), *outer = Make(DFRM_TYPE_FOLDER), *inner = Make(DFRM_TYPE_FOLDER);
  CineItem *t = Make(twist);
  Under(inner, outer);
  Under(t, inner);
  Deforms(t, m);
  const int32_t toggle = CineItemLookupChannel(t, "toggle"), enable = CineItemLookupChannel(outer, "enable");
  ASSERT_GE(enable, 0);
  struct Case {
    int32_t own, outerOn, enabled;
  } cases[] = {{1, 1, 1}, {0, 1, 0}, {1, 0, 0}};
  for (const Case &k : cases) {
    ASSERT_EQ(InBlock([&] {
                CineActionSetConstantInt(edit, t, toggle, k.own);
                CineActionSetConstantInt(edit, outer, enable, k.outerOn);
              }),
              0);
    EXPECT_EQ(DeformerItemIsEnabled(t, edit, 0.0), k.enabled) << k.own << k.outerOn;
  }
  DeformItemCache *c = DeformItemCacheGet(t);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(Items(c->chain), (std::vector<CineItem *>{t, inner, outer}));
  EXPECT_EQ(DeformerItemIsEnabled(m, edit, 0.0), 1);  // a mesh's record has no enable chain
}

TEST_F(DeformTreeTest, MeshesRootsAndHierarchies) {
  CineItem *m1 = Make(mesh), *m2 = Make(inst), *d = Make(bend), *lone = Make(DFRM_TYPE_FALLOFF);
  CineItem *folder = Make(DFRM_TYPE_FOLDER), *used = Make(DFRM_TYPE_FALLOFF), *inFolder = Make(twist);
  Under(inFolder, folder);
  Deforms(d, m1);
  Deforms(d, m2);
  Deforms(used, m1);
  Ord list;
  OrdInit(&list);
  OrdAppend(&list, m2);
  DeformerItemGetMeshes(d, &list);
  EXPECT_EQ(Items(list), (std::vector<CineItem *>{m2, m1}));  // each once
  list.count = 0;
  EXPECT_EQ(DeformerItemMeshCount(d), 2u);
  EXPECT_EQ(DeformerItemMeshByIndex(d, 1), m2);
  EXPECT_EQ(DeformerItemMeshByIndex(d, 2), nullptr);
  EXPECT_EQ(DeformerItemMeshByIndex(d, -1), nullptr);
  int32_t at = -1;
  EXPECT_EQ(DeformerItemTestMesh(d, m2, &at), 1);
  EXPECT_EQ(at, 1);
  EXPECT_EQ(DeformerItemTestMesh(d, lone, &at), 0);
  // The root list keeps folders (even empty ones) and drops a falloff without meshes.
  Ord *roots = DeformerRootList(scene);
  ASSERT_NE(roots, nullptr);
  std::vector<CineItem *> r = Items(*roots);
  EXPECT_EQ(std::set<CineItem *>(r.begin(), r.end()), (std::set<CineItem *>{d, used, folder}));
  EXPECT_EQ(DeformerItemListType(lone, 0), 0u);
  EXPECT_EQ(DeformerItemListType(lone, 1), 1u);
  EXPECT_EQ(DeformerItemListType(used, 0), 1u);
  EXPECT_EQ(DeformerItemListType(m1, 1), 0u);
  // Hierarchies: a plain deformer is itself, once.
  EXPECT_EQ(DeformerItemGetHierarchy(d, &list), 1);
  EXPECT_EQ(DeformerItemGetHierarchy(d, &list), 0);
  list.count = 0;
  EXPECT_EQ(DeformerItemGetHierarchy(folder, &list), 2);
  EXPECT_EQ(Items(list), (std::vector<CineItem *>{folder, inFolder}));
  Ord set;
  OrdInit(&set);
  DeformerItemFastHierarchy(folder, &set, 1, 0);
  EXPECT_EQ(Items(set), (std::vector<CineItem *>{inFolder}));
  OrdFree(&set);
  OrdFree(&list);
  // The target's deformers: in tree order, and as a set with the enclosing folder.
  Deforms(inFolder, m1);
  OrdInit(&list);
  DeformTargetCollectDeformersInOrder(m1, &list);
  std::vector<CineItem *> order = Items(list);
  EXPECT_EQ(std::set<CineItem *>(order.begin(), order.end()), (std::set<CineItem *>{d, used, inFolder}));
  OrdFree(&list);
  OrdInit(&set);
  DeformTargetCollectDeformers(m1, &set, 1);
  std::vector<CineItem *> all = Items(set);
  EXPECT_EQ(std::set<CineItem *>(all.begin(), all.end()), (std::set<CineItem *>{d, used, inFolder, folder}));
  OrdFree(&set);
  ASSERT_EQ(InBlock([&] { DeformerMeshDeformRemove(m1); }), 0);
  EXPECT_EQ(HyGraphRevCount(links, m1), 0);
  EXPECT_EQ(DeformGetGraph(d), links);
  EXPECT_EQ(DeformGetTreeGraph(d), tree);
}

TEST_F(DeformTreeTest, OverridesAreTheBestScoredLinkedFalloffs) {
  CineItem *d = Make(bend), *f1 = Make(DFRM_TYPE_FALLOFF), *f2 = Make(DFRM_TYPE_FALLOFF), *m = Make(mesh);
  Deforms(f1, d);
  Deforms(m, d);  // not a falloff: no override
  Deforms(f2, d);
  CineItem *primary = m;
  Ord others;
  OrdInit(&others);
  EXPECT_EQ(DeformerItemGetOverrides(d, &primary, &others), 1);
  EXPECT_EQ(primary, nullptr);
  EXPECT_EQ(Items(others), (std::vector<CineItem *>{f1, f2}));
  // A falloff itself and a non-deformer have none.
  EXPECT_EQ(DeformerItemGetOverrides(f1, &primary, &others), 0);
  EXPECT_EQ(others.count, 0u);
  EXPECT_EQ(DeformerItemGetOverrides(m, nullptr, nullptr), 0);
  OrdFree(&others);
}

// The service's merge (slot 4) against the order of the change codes.
TEST_F(DeformTreeTest, TheServiceMergesChangeCodes) {
  XObject global = XObjectAllocate("global", nullptr, nullptr);
  ASSERT_NE(global, nullptr);
  XObject service = XObjectQuery(global, GUIDLookup(IKX_DEFORMERSERVICE_IID_TEXT));
  ASSERT_NE(service, nullptr);
  typedef KxResult (*Merge)(XObject, uint32_t, uint32_t);
  const uint32_t codes[5] = {0x6500001u, 0x6600015u, 0x6600016u, 0u, 7u};
  // Row a, column b: the larger of a and b, anything but the three codes counting as 0.
  const uint32_t want[5][5] = {{0x6500001u, 0x6600015u, 0x6600016u, 0, 0},
                               {0x6600015u, 0x6600015u, 0x6600016u, 0, 0},
                               {0x6600016u, 0x6600016u, 0x6600016u, 0, 0},
                               {0, 0, 0, 0, 0},
                               {0, 0, 0, 0, 0}};
  for (int a = 0; a < 5; a++)
    for (int b = 0; b < 5; b++) {
      EXPECT_EQ((uint32_t)XCOM_METHOD(service, 6, Merge)(service, codes[a], codes[b]), want[a][b]) << a << b;
      EXPECT_EQ(DeformGroupChangeMerge(codes[a], codes[b]), want[a][b]);
    }
  typedef KxResult (*Flags)(XObject, XObject, uint32_t *);
  typedef KxResult (*MeshAt)(XObject, XObject, int32_t, XObject *);
  CineItem *d = Make(bend), *m = Make(mesh);
  Deforms(d, m);
  uint32_t flags = 7;
  EXPECT_EQ(XCOM_METHOD(service, 4, Flags)(service, CineItemAsXObject(m), &flags), (KxResult)0x80000017u);
  EXPECT_EQ(XCOM_METHOD(service, 4, Flags)(service, CineItemAsXObject(d), &flags), 0);
  XObject at = nullptr;
  EXPECT_EQ(XCOM_METHOD(service, 8, MeshAt)(service, CineItemAsXObject(d), 1, &at), (KxResult)0x80000015u);
  EXPECT_EQ(XCOM_METHOD(service, 8, MeshAt)(service, CineItemAsXObject(d), 0, &at), 0);
  ASSERT_NE(at, nullptr);
  EXPECT_EQ(XObjectCastTrans(at), (void *)m);
  XObjectRelease(at);
  XObjectRelease(service);
  XObjectRelease(global);
}

}  // namespace
