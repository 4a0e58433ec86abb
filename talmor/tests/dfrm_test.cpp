// The deformer tree and the deformer-item exports: the order in which the
// deformers of a mesh apply (pre-order of "deformTree", folders flattened,
// groups not entered) and the chains it gives, linking new deformers under
// the scene item while undo records, enable chains through folders, the
// root list, hierarchies, overrides and the deformer service on "global".
#include <math.h>
#include <stdint.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/hygraph.h>
#include <brevik/matrix4.h>
#include <brevik/undo.h>
#include <brevik/xcom.h>
#include <talmor/dfrm.h>
#include <talmor/eval.h>

#include "../dfrm/dfrmint.h"
#include "loctest.h"
#include "pyoracle.h"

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

// ---- Composites ------------------------------------------------------------------------------
// A fixture influence (weight 0.5 + 0.4 sin x cos y of the local position,
// no offset of its own), fixture falloffs (a constant 0.25, a ramp in x over
// [-5, 5], one that answers it has no influence and would weigh 100) and a
// rigid override (a fixed turn and shift), composed and compared with numpy.

struct FixtureInfluence {
  bool batch = true;  // offers the batch weights
  int32_t selected = -1;
  Matrix4 bound;
};
float InflWeightAt(const FVector *p) { return (float)(0.5 + 0.4 * sin((double)p->x) * cos((double)p->y)); }
void *Data(XObject self) { return ((XCOMInstance *)self->instance)->data; }
uint32_t InflFlags(XObject) { return 0; }
uint32_t InflPartitions(XObject) { return 1; }
KxResult InflEnumerate(XObject, XObject, int32_t) { return 0; }
Vertex *InflCurrent(XObject, uint32_t *key) {
  *key = 0;
  return nullptr;
}
KxResult InflSelect(XObject self, int32_t p) {
  static_cast<FixtureInfluence *>(Data(self))->selected = p;
  return 0;
}
float InflWeight(XObject, Vertex *, const FVector *p) { return InflWeightAt(p); }
void InflOffset(XObject, Vertex *, float, const FVector *, FVector *o) { *o = {0, 0, 0}; }
KxResult InflBatchWeights(XObject self, uint32_t, Vertex *const *, const VFarray *p, float *w, int32_t n) {
  if (!static_cast<FixtureInfluence *>(Data(self))->batch)
    return KXe_NOTIMPL;
  for (int32_t i = 0; i < n; i++) {
    const FVector q = {p->x[i], p->y[i], p->z[i]};
    w[i] = InflWeightAt(&q);
  }
  return 0;
}
KxResult InflBatchOffsets(XObject, uint32_t, Vertex *const *, const VFarray *, const float *, VFarray *, int32_t) {
  return KXe_NOTIMPL;
}
uint32_t InflMeshCount(XObject) { return 1; }
KxResult InflMeshItem(XObject, uint32_t, XObject *item) {
  *item = nullptr;
  return KXe_NOTIMPL;
}
uint32_t InflPartition(XObject, uint32_t index) { return index; }
KxResult InflBind(XObject, uint32_t, XObject, XObject) { return 0; }
KxResult InflSetTransform(XObject self, uint32_t, const Matrix4 *m) {
  static_cast<FixtureInfluence *>(Data(self))->bound = *m;
  return 0;
}
KxResult InflInvalidate(XObject, uint32_t, uint32_t) { return 0; }
XCOMMethod gInflMI[12] = {nullptr,
                          nullptr,
                          nullptr,
                          (XCOMMethod)InflFlags,
                          (XCOMMethod)InflPartitions,
                          (XCOMMethod)InflEnumerate,
                          (XCOMMethod)InflCurrent,
                          (XCOMMethod)InflSelect,
                          (XCOMMethod)InflWeight,
                          (XCOMMethod)InflOffset,
                          (XCOMMethod)InflBatchWeights,
                          (XCOMMethod)InflBatchOffsets};
XCOMMethod gInflDM[9] = {nullptr,
                         nullptr,
                         nullptr,
                         (XCOMMethod)InflMeshCount,
                         (XCOMMethod)InflMeshItem,
                         (XCOMMethod)InflPartition,
                         (XCOMMethod)InflBind,
                         (XCOMMethod)InflSetTransform,
                         (XCOMMethod)InflInvalidate};

struct FixtureFalloff {
  int32_t kind;  // 0 constant 0.25, 1 ramp in x, 2 nowhere
};
float FalloffAt(const FixtureFalloff *f, const FVector *p) {
  if (f->kind == 0)
    return 0.25f;
  if (f->kind == 2)
    return 100.0f;
  return std::min(1.0f, std::max(0.0f, (p->x + 5.0f) / 10.0f));
}
KxResult FoBounds(XObject self, DeformBounds *) {
  return static_cast<FixtureFalloff *>(Data(self))->kind == 2 ? (KxResult)DFRM_NO_INFLUENCE : KXe_NOTIMPL;
}
float FoWeight(XObject self, const FVector *p, Vertex *, void *) {
  return FalloffAt(static_cast<FixtureFalloff *>(Data(self)), p);
}
KxResult FoBatch(XObject self, const VFarray *p, Vertex *const *, void *const *, float *w, int32_t n) {
  const FixtureFalloff *f = static_cast<FixtureFalloff *>(Data(self));
  if (f->kind == 1)
    return KXe_NOTIMPL;  // the ramp is weighed point by point
  for (int32_t i = 0; i < n; i++) {
    const FVector q = {p->x[i], p->y[i], p->z[i]};
    w[i] = FalloffAt(f, &q);
  }
  return 0;
}
KxResult FoBind(XObject, XObject, const Matrix4 *) { return 0; }
XCOMMethod gFalloff[7] = {nullptr, nullptr, nullptr, (XCOMMethod)FoBounds, (XCOMMethod)FoWeight,
                          (XCOMMethod)FoBatch, (XCOMMethod)FoBind};

// The override turns world points by T (row vectors): offset = w (p T - p).
KxResult OvFlags(XObject) { return 2; }
KxResult OvMatrix(XObject self, Matrix4 *out) {
  *out = *static_cast<Matrix4 *>(Data(self));
  return 0;
}
KxResult OvOffset(XObject self, const FVector *p, float w, FVector *o) {
  FVector q;
  Matrix4MultiplyF(&q, static_cast<Matrix4 *>(Data(self)), p);
  *o = {w * (q.x - p->x), w * (q.y - p->y), w * (q.z - p->z)};
  return 0;
}
KxResult OvNothing(XObject) { return 0; }
KxResult OvOffsets(XObject, const VFarray *, const float *, VFarray *, int32_t) { return KXe_NOTIMPL; }
XCOMMethod gOverride[8] = {nullptr, nullptr, nullptr, (XCOMMethod)OvFlags, (XCOMMethod)OvMatrix,
                           (XCOMMethod)OvOffset, (XCOMMethod)OvNothing, (XCOMMethod)OvOffsets};

void DefineFixtureObjects() {
  if (XCOMObjectDefined("dfrmtest.infl"))
    return;
  XCOMDefineObject("dfrmtest.infl", nullptr);
  XCOMAddInterface("dfrmtest.infl", GUIDLookup(IKX_MESHINFLUENCE_IID_TEXT), gInflMI);
  XCOMAddInterface("dfrmtest.infl", GUIDLookup(IKX_DEFORMER_IID_TEXT), gInflDM);
  XCOMDefineObject("dfrmtest.falloff", nullptr);
  XCOMAddInterface("dfrmtest.falloff", GUIDLookup(IKX_FALLOFF_IID_TEXT), gFalloff);
  XCOMDefineObject("dfrmtest.override", nullptr);
  XCOMAddInterface("dfrmtest.override", GUIDLookup(ILOC_DEFORM_IID_TEXT), gOverride);
}

Matrix4 Rigid(double degrees, int axis, double x, double y, double z) {
  Matrix4 m;
  Matrix4CreateRotation(&m, degrees * M_PI / 180.0, axis);
  const Vector t = {x, y, z};
  Matrix4SetTranslation(&m, &t);
  return m;
}

const char *const kCompositeOracle = R"(
import sys
import numpy as np
v = np.array(sys.stdin.read().split(), dtype=float)
n = int(v[0]); P = v[1:1 + 3 * n].reshape(n, 3); k = 1 + 3 * n
M = v[k:k + 16].reshape(4, 4); T = v[k + 16:k + 32].reshape(4, 4); w = v[k + 32]
world = P @ M[:3, :3] + M[3, :3]
infl = 0.5 + 0.4 * np.sin(P[:, 0]) * np.cos(P[:, 1])
fall = 0.25 + np.clip((world[:, 0] + 5.0) / 10.0, 0.0, 1.0)
o = w * (world @ T[:3, :3] + T[3, :3] - world)
local = o @ np.linalg.inv(M[:3, :3])
for row in np.column_stack([infl * fall, local]):
    print(*row)
)";

TEST_F(DeformTreeTest, CompositesWeighByFalloffSumsAndOffsetInLocalSpace) {
  ASSERT_EQ(Catch([] { DefineFixtureObjects(); }), 0);
  FixtureInfluence inflData;
  FixtureFalloff constant{0}, ramp{1}, nowhere{2};
  Matrix4 turn = Rigid(40.0, 2, 0.5, -1.0, 2.0);
  XObject infl = XObjectAllocate("dfrmtest.infl", &inflData, GUIDLookup(IKX_MESHINFLUENCE_IID_TEXT));
  XObject f[3] = {XObjectAllocate("dfrmtest.falloff", &constant, GUIDLookup(IKX_FALLOFF_IID_TEXT)),
                  XObjectAllocate("dfrmtest.falloff", &ramp, GUIDLookup(IKX_FALLOFF_IID_TEXT)),
                  XObjectAllocate("dfrmtest.falloff", &nowhere, GUIDLookup(IKX_FALLOFF_IID_TEXT))};
  XObject over = XObjectAllocate("dfrmtest.override", &turn, GUIDLookup(ILOC_DEFORM_IID_TEXT));
  ASSERT_TRUE(infl && f[0] && f[1] && f[2] && over);
  // Without override objects the influence itself is the result.
  XObject same = DeformCompositeCreate(infl, nullptr, 0, 0);
  EXPECT_EQ(same, infl);
  XObjectRelease(same);
  XObject objects[4] = {over, f[0], f[1], f[2]};
  XObject comp = nullptr;
  ASSERT_EQ(Catch([&] { comp = DeformCompositeCreate(infl, objects, 4, 1); }), 0);
  ASSERT_NE(comp, nullptr);
  EXPECT_STREQ(XObjectType(comp), "di.composite.M");
  const IKxMeshInfluenceMethods *mi = (const IKxMeshInfluenceMethods *)comp->methods;
  // Weights needed (the falloffs are active), a rigid override, and it deforms.
  EXPECT_EQ(mi->Flags(comp), (uint32_t)DFRM_INFL_RIGID);
  XObject dm = XObjectQuery(comp, GUIDLookup(IKX_DEFORMER_IID_TEXT));
  ASSERT_NE(dm, nullptr);
  std::mt19937 rng(41);
  std::uniform_real_distribution<float> u(-6.0f, 6.0f);
  const int32_t n = 10000;
  std::vector<float> x(n), y(n), z(n);
  std::vector<double> xyz;
  for (int32_t i = 0; i < n; i++) {
    x[i] = u(rng), y[i] = u(rng), z[i] = u(rng);
    xyz.insert(xyz.end(), {x[i], y[i], z[i]});
  }
  const VFarray pos = {x.data(), y.data(), z.data()};
  struct Case {
    const char *name;
    Matrix4 transform;
  } cases[] = {{"identity", Rigid(0.0, 0, 0, 0, 0)},
               {"placed", {{{1.2, 0.3, -0.2, 0}, {0.1, 0.9, 0.4, 0}, {-0.3, 0.2, 1.1, 0}, {1.0, 2.0, -3.0, 1}}}}};
  PythonOracleProcess python;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    for (bool batch : {true, false}) {
      inflData.batch = batch;
      ASSERT_EQ(((const IKxDeformerMethods *)dm->methods)->SetTransform(dm, 0, &k.transform), 0);
      EXPECT_EQ(Matrix4Equal(&inflData.bound, &k.transform, nullptr), 1);  // passed on
      ASSERT_EQ(mi->SelectPartition(comp, 0), 0);
      std::vector<float> w(n), ox(n), oy(n), oz(n);
      VFarray off = {ox.data(), oy.data(), oz.data()};
      std::vector<float> wts(n, 0.7f);
      ASSERT_EQ(mi->BatchWeights(comp, 0, nullptr, &pos, w.data(), n), 0);
      ASSERT_EQ(mi->BatchOffsets(comp, 0, nullptr, &pos, wts.data(), &off, n), 0);
      std::string in;
      const double count = n;
      AppendNumbers(&in, &count, 1);
      AppendNumbers(&in, xyz.data(), xyz.size());
      AppendNumbers(&in, &k.transform.m[0][0], 16);
      AppendNumbers(&in, &turn.m[0][0], 16);
      const double wt = 0.7;
      AppendNumbers(&in, &wt, 1);
      std::vector<double> want = python.Run(kCompositeOracle, in);
      ASSERT_EQ(want.size(), (size_t)n * 4);
      int32_t bad = 0;
      for (int32_t i = 0; i < n && bad < 5; i++) {
        const FVector p = {x[i], y[i], z[i]};
        // The single-point forms give the batch forms' values exactly.
        FVector o;
        mi->Offset(comp, nullptr, 0.7f, &p, &o);
        const float single = mi->Weight(comp, nullptr, &p);
        const bool ok = single == w[i] && o.x == ox[i] && o.y == oy[i] && o.z == oz[i] &&
                        fabs(w[i] - want[4 * i]) < 2e-6 && fabs(ox[i] - want[4 * i + 1]) < 2e-5 &&
                        fabs(oy[i] - want[4 * i + 2]) < 2e-5 && fabs(oz[i] - want[4 * i + 3]) < 2e-5;
        if (!ok)
          ADD_FAILURE() << "point " << i << " batch " << batch << ": w " << w[i] << " single " << single
                        << " want " << want[4 * i] << "; o " << ox[i] << " " << oy[i] << " " << oz[i] << " want "
                        << want[4 * i + 1] << " " << want[4 * i + 2] << " " << want[4 * i + 3],
              bad++;
      }
    }
  }
  XObjectRelease(dm);
  XObjectRelease(comp);
  for (XObject o : f)
    XObjectRelease(o);
  XObjectRelease(over);
  XObjectRelease(infl);
}

}  // namespace
