// The deformer tree and the deformer-item exports: the order in which the
// deformers of a mesh apply (pre-order of "deformTree", folders flattened,
// groups not entered) and the chains it gives, linking new deformers under
// the scene item while undo records, enable chains through folders, the
// root list, hierarchies, overrides and the deformer service on "global".
#include <math.h>
#include <stdint.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/exotype.h>
#include <brevik/hygraph.h>
#include <brevik/matrix4.h>
#include <brevik/undo.h>
#include <brevik/xcom.h>
#include <talmor/dfrm.h>
#include <talmor/eval.h>
#include <talmor/iloc.h>
#include <talmor/imesh.h>
#include <talmor/ikxmesh.h>
#include <talmor/mesh.h>
#include <talmor/proc.h>

#include "../dfrm/dfrmint.h"
#include "../eval/evalint.h"
#include "faultinject.h"
#include "imeshtest.h"
#include "loctest.h"
#include "pyoracle.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

// Copies the list's pointers in their stored order, so a test can compare the result with a braced
// list and free the Ord straight away. An Ord with count 0 gives an empty vector; the items
// themselves are neither copied nor owned.
std::vector<CineItem *> Items(const Ord &o) {
  std::vector<CineItem *> v;
  for (uint32_t i = 0; i < o.count; i++)
    v.push_back((CineItem *)o.elements[i]);
  return v;
}

// Fixture for the tests on the tree and on bare influence objects. It keeps two graphs at hand:
// "deformTree", where a forward link leads from an item to its parent, and "deformers", where a
// forward link leads from a deformer to what it acts on. The helpers that link items use ASSERT
// inside a void method, so a failure there leaves only the helper and the test body runs on.
class DeformTreeTest : public LocatorTest {
 protected:
  // The deform unit starts before the item kinds are ensured, because Ensure keeps a type that
  // already has the wanted code. With the order reversed, the unit would find kinds already
  // defined by the test.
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
    // Tests compare parents with this item and Under unlinks from it, so one is made when the
    // scene does not have it yet.
    root = SceneItem(scene);
    if (!root)
      root = Make(DFRM_TYPE_SCENE);
    // Both graphs are found by name and checked once here; the helpers and tests pass them on
    // without looking again.
    tree = CinemaGraphHyGraph(CinemaGraphLookup(scene, "deformTree"));
    links = CinemaGraphHyGraph(CinemaGraphLookup(scene, "deformers"));
    ASSERT_TRUE(tree && links && root);
  }
  // Undoes SetUp backwards: the deform unit goes first, while the locator fixture's scene is still
  // there.
  void TearDown() override {
    DeformShutdown();
    LocatorTest::TearDown();
  }
  // The type of that code, defined here unless the deform unit already did
  // (folders and groups with an "enable" channel first).
  int32_t Ensure(const char *name, int32_t code, int32_t super) {
    // Only a type of this name with exactly this code counts as present. Any other answer leads to
    // a definition below, whose resulting code is compared with the wanted one, so a clash of
    // codes shows up as a failure naming the type.
    if (CineLookupType(name) == code)
      return code;
    int32_t made = -1;
    EXPECT_EQ(Catch([&] {
                CinePackageDefine(name);
                // "enable" is the first channel the package receives, and the descriptor test
                // expects channel index 0 as a folder's enable channel. Putting another channel in
                // front of it would move that index.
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
    // The code stays -1 if a definition inside Catch fails; the EXPECT then reports it and the
    // caller goes on with -1. Zero is passed to CineDefineType as the code, so the tests must use
    // the returned number and cannot assume one.
    int32_t code = -1;
    EXPECT_EQ(Catch([&] {
                CinePackageDefine(name);
                CinePackageAddChannel(name, CINE_CHANNEL("deformObj", 0, "objref"), CINE_VALUETYPE(0, NULL),
                                      CINE_INTERNAL, CINE_CHANNEL_END);
                CinePackageAddChannel(name, CINE_CHANNEL("enable", 0, "boolean"), CINE_DEFINT(1), CINE_CHANNEL_END);
                CinePackageAddChannel(name, CINE_CHANNEL("toggle", 0, "boolean"), CINE_DEFINT(1), CINE_CHANNEL_END);
                code = CineDefineType(0, 0, name);
                // The tag text decides which channels the unit uses. With "deformObj" the enable
                // channel is the one called "enable"; with " deformObj;toggle" it is "toggle",
                // although the type has an "enable" channel as well.
                CineTypeAddTag(code, "deformer.channel", tag);
              }),
              0);
    return code;
  }
  // Places child under parent in "deformTree" (at the end of its children).
  void Under(CineItem *child, CineItem *parent) {
    // An item made while undo records already has a link to the scene item, so that link is
    // removed first; otherwise the child could hang in two places. Only the link to root is
    // removed: a child sitting under some other parent is not unlinked from it here.
    ASSERT_EQ(InBlock([&] {
                HyGraphDeleteLink(tree, child, root, nullptr);
                HyGraphSetLink(tree, child, 0, parent, -1);
              }),
              0);
  }
  // The link runs from the deformer to its target, so a mesh's deformers are its reverse
  // neighbours. Falloffs use the same graph: a falloff linked to a deformer has that deformer as
  // its target.
  void Deforms(CineItem *deformer, CineItem *target) {
    ASSERT_EQ(InBlock([&] { HyGraphAddLink(links, deformer, target); }), 0);
  }
  // Gives the deformers of one mesh with the last applied first, which is the reverse of the order
  // in which the tree is walked. The pointers are copied out before the Ord is freed. An empty
  // result is a regular answer, for instance for an item that is not a mesh.
  std::vector<CineItem *> Chain(CineItem *meshItem) {
    Ord o;
    OrdInit(&o);
    EXPECT_EQ(Catch([&] { DeformerMeshDeformList(meshItem, &o); }), 0);
    std::vector<CineItem *> v = Items(o);
    OrdFree(&o);
    return v;
  }
  // Null means either that the deformer has no cache record or that the record does not list the
  // target. The pointer leads into that record, so tests look it up anew each time and do not keep
  // it across a change of the graphs.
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

// Each row holds an item, the object channel and enable channel its tag should lead to, and its
// kind bits. A mesh has neither channel (-1, -1), while a folder has no object channel but can
// still be switched, so its enable channel is a real index.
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
  // The expected values above come from CineItemLookupChannel, so a missing channel would give -1
  // on both sides and pass. This check makes sure that a channel was really found.
  EXPECT_GE(DeformerItemChannel(b), 0);
  // The two questions have different answers for a mesh: DeformerItemAnyListType says 1 for it, as
  // for a bend and a folder, whereas the type list checked below contains the bend and the group
  // but not the mesh.
  EXPECT_EQ(DeformerItemAnyListType(bend), 1u);
  EXPECT_EQ(DeformerItemAnyListType(DFRM_TYPE_FOLDER), 1u);
  EXPECT_EQ(DeformerItemAnyListType(mesh), 1u);
  CineTypeList *list = DeformerTypeList();
  ASSERT_NE(list, nullptr);
  EXPECT_TRUE(CineTypeListTest(list, bend));
  EXPECT_TRUE(CineTypeListTest(list, DFRM_TYPE_GROUP));
  EXPECT_FALSE(CineTypeListTest(list, mesh));
}

// Walked in pre-order, the tree reads a, c, b, group: the folder is replaced by its content, the
// empty folder vanishes and the group stands for its member. Chain returns this backwards, while
// the next fields of the target records run forwards.
TEST_F(DeformTreeTest, ChainsFollowThePreOrderOfTheTree) {
  CineItem *m = Make(mesh), *n = Make(inst);
  CineItem *a = Make(bend), *folder = Make(DFRM_TYPE_FOLDER), *c = Make(twist), *b = Make(bend);
  CineItem *group = Make(DFRM_TYPE_GROUP), *member = Make(bend), *empty = Make(DFRM_TYPE_FOLDER);
  // Under the scene item, in order: a, folder {c}, b, group {member}, empty folder.
  for (CineItem *x : {a, folder, b, group, empty})
    Under(x, root);
  // The folder already has its place between a and b, so c comes second in the walk even though it
  // is linked after all of root's children. The place of the folder counts, not the moment of
  // linking.
  Under(c, folder);
  Under(member, group);
  Deforms(a, m);
  Deforms(b, m);
  Deforms(c, m);
  Deforms(c, n);
  // Only the member is linked to the mesh, the group itself never is. The group still turns up in
  // the chain of m, brought in by its member's link.
  Deforms(member, m);
  // Last applied first: the group (which applies its member) after b after c after a.
  EXPECT_EQ(Chain(m), (std::vector<CineItem *>{group, b, c, a}));
  EXPECT_EQ(Chain(n), (std::vector<CineItem *>{c}));
  ASSERT_TRUE(TargetOf(a, m) && TargetOf(c, m) && TargetOf(b, m) && TargetOf(c, n));
  // There is one record per deformer and target, and next leads to the deformer applied after it
  // on that same target: a to c, c to b, b to group. The record of c for n ends at once, since
  // nothing else acts on n, although its record for m goes on.
  EXPECT_EQ(TargetOf(a, m)->next, c);
  EXPECT_EQ(TargetOf(c, m)->next, b);
  EXPECT_EQ(TargetOf(b, m)->next, group);
  EXPECT_EQ(TargetOf(c, n)->next, nullptr);
  EXPECT_EQ(TargetOf(c, n)->kind, (uint32_t)DFRM_TARGET_MESHINST);
  EXPECT_EQ(TargetOf(a, m)->kind, (uint32_t)DFRM_TARGET_MESH);
  // A group's member is applied by the group: it has no targets of its own.
  EXPECT_EQ(DeformerItemIsSubsumed(member), 1u);
  EXPECT_EQ(DeformerItemIsSubsumed(a), 0u);
  EXPECT_EQ(TargetOf(member, m), nullptr);
  Ord ordered;
  // This walk starts from the tree alone, with no mesh in view, and gives application order
  // directly. The result is therefore the reverse of Chain's: a first and the group last.
  OrdInit(&ordered);
  DeformTreeCollectOrdered(root, tree, &ordered);
  EXPECT_EQ(Items(ordered), (std::vector<CineItem *>{a, c, b, group}));  // the empty folder adds nothing
  OrdFree(&ordered);
  // Moving b in front of a reverses their places; the records follow the change.
  ASSERT_EQ(InBlock([&] { HyGraphSetLink(tree, b, 0, root, 0); }), 0);
  // Root's children now read b, a, folder, group, empty, so the walk gives b, a, c, group, and the
  // list with the last applied first is group, c, a, b. No call tells the unit of the change; the
  // next read has to notice it.
  EXPECT_EQ(Chain(m), (std::vector<CineItem *>{group, c, a, b}));
  // Nothing for an item that is not a mesh, nor before the unit starts.
  CineItem *light = Make(ILOC_TYPE_LIGHT);
  EXPECT_TRUE(Chain(light).empty());
  DeformShutdown();
  EXPECT_TRUE(Chain(m).empty());
  // With the unit shut down, a deformer answers "not enabled" and chains are empty; neither
  // question fails.
  EXPECT_EQ(DeformerItemIsEnabled(a, edit, 0.0), 0);
  // Started again because TearDown shuts the unit down once more, so the starts and stops stay
  // paired.
  ASSERT_EQ(DeformStartup(), 1);
}

// Three ways of making an item are set side by side: a deformer and a folder made while undo
// records, a mesh made the same way, and a deformer made while recording is suspended. Only the
// first two get a link in "deformTree" on their own.
TEST_F(DeformTreeTest, NewDeformersAreLinkedUnderTheSceneOnlyWhileUndoRecords) {
  CineItem *recorded = Make(bend), *folder = Make(DFRM_TYPE_FOLDER), *plain = Make(mesh);
  // The parent is forward neighbour 0. The count is asked first so that an unlinked item gives
  // null and a readable mismatch, without asking for an index in an empty list.
  EXPECT_EQ(HyGraphFwdCount(tree, recorded) > 0 ? HyGraphFwdByIndex(tree, recorded, 0) : nullptr, root);
  EXPECT_EQ(HyGraphFwdCount(tree, folder) > 0 ? HyGraphFwdByIndex(tree, folder, 0) : nullptr, root);
  EXPECT_EQ(HyGraphFwdCount(tree, plain), 0);  // not a deformer
  // Made inside a block with recording suspended.
  CineItem *suspended = nullptr;
  // Recording is suspended around the creation alone and resumed inside the same block.
  // CineItemCreate is called directly here, and its result is checked after the block has closed.
  ASSERT_EQ(InBlock([&] {
              UndoSuspendBegin();
              suspended = CineItemCreate(scene, bend);
              UndoSuspendEnd();
            }),
            0);
  ASSERT_NE(suspended, nullptr);
  EXPECT_EQ(HyGraphFwdCount(tree, suspended), 0);
  EXPECT_EQ(DeformerItemParent(recorded), nullptr);  // the scene item is no parent
  // After a load every deformer without a parent goes under the scene item, first.
  ASSERT_EQ(InBlock([&] { DeformTreePostLoad(scene); }), 0);
  // Index 0 among root's children: the adopted deformer stands in front of recorded and folder,
  // which were linked earlier, and so comes first in the pre-order walk. The mesh is still left
  // out of the tree.
  EXPECT_EQ(HyGraphRevCount(tree, root) > 0 ? HyGraphRevByIndex(tree, root, 0) : nullptr, suspended);
  EXPECT_EQ(HyGraphFwdCount(tree, plain), 0);
  Under(suspended, folder);
  EXPECT_EQ(DeformerItemParent(suspended), folder);
}

// A deformer is enabled only if its own switch and those of the folders around it are on. The tree
// here is outer { inner { t } } and only outer is switched, two levels up, so the third case (own
// 1, outer 0, result 0) proves that the climb goes past the direct parent.
TEST_F(DeformTreeTest, EnableChainsClimbThroughFolders) {
  CineItem *m = Make(mesh), *outer = Make(DFRM_TYPE_FOLDER), *inner = Make(DFRM_TYPE_FOLDER);
  CineItem *t = Make(twist);
  Under(inner, outer);
  Under(t, inner);
  Deforms(t, m);
  // The switch of t is "toggle", because its type's tag names that channel. Its "enable" channel
  // exists too but has no part in the answer.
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
  // The cached chain starts with the item itself and goes outwards to the topmost folder. The
  // scene item at the top is not part of it.
  EXPECT_EQ(Items(c->chain), (std::vector<CineItem *>{t, inner, outer}));
  EXPECT_EQ(DeformerItemIsEnabled(m, edit, 0.0), 1);  // a mesh's record has no enable chain
}

// Sets up a deformer on two meshes, a falloff on one mesh, a falloff on nothing, and a twist
// inside a folder that at first deforms nothing. The lists, counts and hierarchies below are
// answers about this one arrangement.
TEST_F(DeformTreeTest, MeshesRootsAndHierarchies) {
  CineItem *m1 = Make(mesh), *m2 = Make(inst), *d = Make(bend), *lone = Make(DFRM_TYPE_FALLOFF);
  CineItem *folder = Make(DFRM_TYPE_FOLDER), *used = Make(DFRM_TYPE_FALLOFF), *inFolder = Make(twist);
  Under(inFolder, folder);
  Deforms(d, m1);
  Deforms(d, m2);
  Deforms(used, m1);
  Ord list;
  OrdInit(&list);
  // m2 is put in beforehand, so the call has only m1 left to add. The result {m2, m1} shows that
  // earlier entries are kept in front and that a mesh already in the list is not added twice.
  OrdAppend(&list, m2);
  DeformerItemGetMeshes(d, &list);
  EXPECT_EQ(Items(list), (std::vector<CineItem *>{m2, m1}));  // each once
  // Setting the count to 0 empties the list for the next use and keeps its storage; OrdFree
  // follows only when the list is done with.
  list.count = 0;
  EXPECT_EQ(DeformerItemMeshCount(d), 2u);
  // Valid indices run from 0 to count - 1 in link order. With two meshes, index 1 is m2, while 2
  // and -1 give null.
  EXPECT_EQ(DeformerItemMeshByIndex(d, 1), m2);
  EXPECT_EQ(DeformerItemMeshByIndex(d, 2), nullptr);
  EXPECT_EQ(DeformerItemMeshByIndex(d, -1), nullptr);
  int32_t at = -1;
  // On a hit the place of the mesh among the deformer's meshes is written to at: m2 was linked
  // second, so 1. An item the deformer does not act on gives 0.
  EXPECT_EQ(DeformerItemTestMesh(d, m2, &at), 1);
  EXPECT_EQ(at, 1);
  EXPECT_EQ(DeformerItemTestMesh(d, lone, &at), 0);
  // The root list keeps folders (even empty ones) and drops a falloff without meshes.
  Ord *roots = DeformerRootList(scene);
  ASSERT_NE(roots, nullptr);
  std::vector<CineItem *> r = Items(*roots);
  // The twist inside the folder is missing here because its folder stands for it, and the unused
  // falloff is dropped. The comparison is made as a set, so the order of the roots is not fixed by
  // this test.
  EXPECT_EQ(std::set<CineItem *>(r.begin(), r.end()), (std::set<CineItem *>{d, used, folder}));
  // The second argument decides about a falloff that has no meshes: with 0 it does not count, with
  // 1 it does. One that is linked to a mesh counts even with 0, and a mesh does not count even
  // with 1.
  EXPECT_EQ(DeformerItemListType(lone, 0), 0u);
  EXPECT_EQ(DeformerItemListType(lone, 1), 1u);
  EXPECT_EQ(DeformerItemListType(used, 0), 1u);
  EXPECT_EQ(DeformerItemListType(m1, 1), 0u);
  // Hierarchies: a plain deformer is itself, once.
  EXPECT_EQ(DeformerItemGetHierarchy(d, &list), 1);
  EXPECT_EQ(DeformerItemGetHierarchy(d, &list), 0);
  list.count = 0;
  // A folder comes before its content, so the two added items are the folder and then the twist
  // inside it.
  EXPECT_EQ(DeformerItemGetHierarchy(folder, &list), 2);
  EXPECT_EQ(Items(list), (std::vector<CineItem *>{folder, inFolder}));
  Ord set;
  OrdInit(&set);
  // With these last two arguments the walk leaves out the folder it starts from and collects only
  // the deformer inside, unlike DeformerItemGetHierarchy above.
  DeformerItemFastHierarchy(folder, &set, 1, 0);
  EXPECT_EQ(Items(set), (std::vector<CineItem *>{inFolder}));
  OrdFree(&set);
  OrdFree(&list);
  // The target's deformers: in tree order, and as a set with the enclosing folder.
  Deforms(inFolder, m1);
  OrdInit(&list);
  DeformTargetCollectDeformersInOrder(m1, &list);
  std::vector<CineItem *> order = Items(list);
  // Compared as a set: the test fixes which deformers belong to m1, including the twist linked a
  // moment ago, and says nothing about their relative order.
  EXPECT_EQ(std::set<CineItem *>(order.begin(), order.end()), (std::set<CineItem *>{d, used, inFolder}));
  OrdFree(&list);
  // With the tree, the enclosing folder and what weights it come too.
  CineItem *onFolder = Make(DFRM_TYPE_FALLOFF);
  Deforms(onFolder, folder);
  // Without the tree, only what is linked to m1 itself is collected. With it, the folder around
  // the twist joins in, and so does the falloff that is linked to that folder and not to the mesh.
  // The falloff without any link stays out both times.
  for (int32_t withTree : {0, 1}) {
    OrdInit(&set);
    DeformTargetCollectDeformers(m1, &set, withTree);
    std::vector<CineItem *> all = Items(set);
    EXPECT_EQ(std::set<CineItem *>(all.begin(), all.end()),
              withTree ? (std::set<CineItem *>{d, used, inFolder, folder, onFolder})
                       : (std::set<CineItem *>{d, used, inFolder}));
    OrdFree(&set);
  }
  // All links into m1 go at once, so no deformer is left among its reverse neighbours. The
  // deformers themselves stay, as the next lines still ask d for its graphs.
  ASSERT_EQ(InBlock([&] { DeformerMeshDeformRemove(m1); }), 0);
  EXPECT_EQ(HyGraphRevCount(links, m1), 0);
  EXPECT_EQ(DeformGetGraph(d), links);
  EXPECT_EQ(DeformGetTreeGraph(d), tree);
}

// Override falloffs are found through links that point at the deformer. The mesh is linked in the
// same direction, between the two falloffs, to show that the item's type is checked and not merely
// the link.
TEST_F(DeformTreeTest, OverridesAreTheBestScoredLinkedFalloffs) {
  CineItem *d = Make(bend), *f1 = Make(DFRM_TYPE_FALLOFF), *f2 = Make(DFRM_TYPE_FALLOFF), *m = Make(mesh);
  Deforms(f1, d);
  Deforms(m, d);  // not a falloff: no override
  Deforms(f2, d);
  // Starts as something other than null, so the null expected below must have been written by the
  // call.
  CineItem *primary = m;
  Ord others;
  OrdInit(&others);
  EXPECT_EQ(DeformerItemGetOverrides(d, &primary, &others), 1);
  EXPECT_EQ(primary, nullptr);
  // The falloffs come back in the order in which they were linked, f1 and then f2, with the mesh
  // between them skipped.
  EXPECT_EQ(Items(others), (std::vector<CineItem *>{f1, f2}));
  // A falloff itself and a non-deformer have none.
  EXPECT_EQ(DeformerItemGetOverrides(f1, &primary, &others), 0);
  // The list still held f1 and f2 from the call before, so a count of 0 shows that it is emptied
  // even when the answer is "none".
  EXPECT_EQ(others.count, 0u);
  // Both outputs may be left out; the call must then only return its answer.
  EXPECT_EQ(DeformerItemGetOverrides(m, nullptr, nullptr), 0);
  OrdFree(&others);
}

// The service's merge (slot 4) against the order of the change codes.
TEST_F(DeformTreeTest, TheServiceMergesChangeCodesAndAnswersForDeformers) {
  XObject global = XObjectAllocate("global", nullptr, nullptr);
  ASSERT_NE(global, nullptr);
  // The query gives a reference of its own besides the one on the global object. Both are released
  // at the end of the test.
  XObject service = XObjectQuery(global, GUIDLookup(IKX_DEFORMERSERVICE_IID_TEXT));
  ASSERT_NE(service, nullptr);
  // XCOM_METHOD calls a slot by its number through a cast, so the compiler cannot check it. Each
  // of the function types declared in this test has to match the signature of the slot it is used
  // with.
  typedef KxResult (*Merge)(XObject, uint32_t, uint32_t);
  // The first three codes stand in ascending order; 0 and 7 represent everything else. Merging
  // 0x6500001 with 0x6600015 gives 0x6600015, the larger. Merging any of them with 7 gives 0: an
  // unknown code is not ignored but takes the whole result to 0.
  const uint32_t codes[5] = {0x6500001u, 0x6600015u, 0x6600016u, 0u, 7u};
  // Row a, column b: the larger of a and b, anything but the three codes counting as 0.
  const uint32_t want[5][5] = {{0x6500001u, 0x6600015u, 0x6600016u, 0, 0},
                               {0x6600015u, 0x6600015u, 0x6600016u, 0, 0},
                               {0x6600016u, 0x6600016u, 0x6600016u, 0, 0},
                               {0, 0, 0, 0, 0},
                               {0, 0, 0, 0, 0}};
  for (int a = 0; a < 5; a++)
    for (int b = 0; b < 5; b++) {
      // Every ordered pair is tried, so the table also proves that swapping the two codes makes no
      // difference. The service's slot and the plain function must agree on each entry.
      EXPECT_EQ((uint32_t)XCOM_METHOD(service, 6, Merge)(service, codes[a], codes[b]), want[a][b]) << a << b;
      EXPECT_EQ(DeformGroupChangeMerge(codes[a], codes[b]), want[a][b]);
    }
  typedef KxResult (*Flags)(XObject, XObject, uint32_t *);
  typedef KxResult (*MeshAt)(XObject, XObject, int32_t, XObject *);
  CineItem *d = Make(bend), *m = Make(mesh);
  Deforms(d, m);
  uint32_t flags = 7;
  // The same slot refuses a mesh with an error code and accepts a deformer with 0.
  EXPECT_EQ(XCOM_METHOD(service, 4, Flags)(service, CineItemAsXObject(m), &flags), (KxResult)0x80000017u);
  EXPECT_EQ(XCOM_METHOD(service, 4, Flags)(service, CineItemAsXObject(d), &flags), 0);
  XObject at = nullptr;
  // d acts on one mesh, so index 1 is just past the end and is refused, while index 0 gives an
  // object.
  EXPECT_EQ(XCOM_METHOD(service, 8, MeshAt)(service, CineItemAsXObject(d), 1, &at), (KxResult)0x80000015u);
  EXPECT_EQ(XCOM_METHOD(service, 8, MeshAt)(service, CineItemAsXObject(d), 0, &at), 0);
  ASSERT_NE(at, nullptr);
  // The object leads back to the very item that was linked. The reference belongs to the caller
  // and is released right after.
  EXPECT_EQ(XObjectCastTrans(at), (void *)m);
  XObjectRelease(at);
  // Mesh counts answer 1 for a deformer a group subsumes, 0 otherwise.
  typedef KxResult (*Count)(XObject, XObject, uint32_t *);
  // Placing the member under the group is what makes it subsumed. Its result then becomes 1 where
  // d has 0, although both report one mesh.
  CineItem *group = Make(DFRM_TYPE_GROUP), *member = Make(bend);
  Deforms(member, m);
  Under(member, group);
  struct CountCase {
    CineItem *item;
    KxResult result;
    uint32_t count;
  } counts[] = {{d, 0, 1}, {member, 1, 1}, {m, (KxResult)0x80000017u, 0}};
  for (const CountCase &k : counts) {
    // Starts at 99 so that a count left unwritten is noticed. For the mesh the call fails and must
    // still set the count to 0.
    uint32_t n = 99;
    EXPECT_EQ(XCOM_METHOD(service, 7, Count)(service, CineItemAsXObject(k.item), &n), k.result);
    EXPECT_EQ(n, k.count);
  }
  // The group object of a non-group, the primary override of a deformer without one.
  typedef KxResult (*GroupObject)(XObject, XObject, XObject, XObject *);
  typedef KxResult (*Primary)(XObject, XObject, XObject *);
  // Begins as a valid object, so the null expected after the failing call must have been written
  // by it. The same is done again for the primary override below.
  XObject out = global;
  EXPECT_EQ(XCOM_METHOD(service, 9, GroupObject)(service, CineItemAsXObject(d), nullptr, &out), (KxResult)0x80000017u);
  EXPECT_EQ(out, nullptr);
  out = global;
  EXPECT_EQ(XCOM_METHOD(service, 10, Primary)(service, CineItemAsXObject(d), &out), (KxResult)0x80000017u);
  EXPECT_EQ(out, nullptr);
  // Invalidating leaves the next read to rebuild the tree; items and their objects go both ways.
  typedef KxResult (*Invalidate)(XObject, XObject);
  typedef KxResult (*ItemOf)(XObject, XObject, CineItem **);
  typedef KxResult (*ObjectOf)(XObject, CineItem *, XObject *);
  // The chain is recorded before the invalidation and compared after it. It holds two entries, d
  // and the group, the latter present on account of its member.
  const std::vector<CineItem *> was = Chain(m);
  EXPECT_EQ(was.size(), 2u) << "the deformer and the group";
  EXPECT_EQ(XCOM_METHOD(service, 11, Invalidate)(service, CineItemAsXObject(d)), 0);
  EXPECT_EQ(Chain(m), was);
  EXPECT_EQ(XCOM_METHOD(service, 11, Invalidate)(service, nullptr), (KxResult)0x80000003u);
  XObject object = nullptr;
  CineItem *back = nullptr;
  // A round trip from item to object and back must end at the same item. The object is a new
  // reference that the test releases; a null item or object is refused with the same code that a
  // null argument to the invalidating call gets.
  ASSERT_EQ(XCOM_METHOD(service, 13, ObjectOf)(service, d, &object), 0);
  EXPECT_EQ(XCOM_METHOD(service, 12, ItemOf)(service, object, &back), 0);
  EXPECT_EQ(back, d);
  XObjectRelease(object);
  EXPECT_EQ(XCOM_METHOD(service, 13, ObjectOf)(service, nullptr, &object), (KxResult)0x80000003u);
  EXPECT_EQ(XCOM_METHOD(service, 12, ItemOf)(service, nullptr, &back), (KxResult)0x80000003u);
  XObjectRelease(service);
  XObjectRelease(global);
}

// ---- Composites ------------------------------------------------------------------------------
// A fixture influence (weight 0.5 + 0.4 sin x cos y of the local position,
// no offset of its own), fixture falloffs (a constant 0.25, a ramp in x over
// [-5, 5], one that answers it has no influence and would weigh 100) and a
// rigid override (a fixed turn and shift), composed and compared with numpy.

struct FixtureInfluence {
  // When false, InflBatchWeights declines and the composite has to ask for the weights one point
  // at a time. The test runs both ways and demands the same values.
  bool batch = true;  // offers the batch weights
  // The partition last handed to InflSelect, -1 before the first call.
  int32_t selected = -1;
  // The matrix last given to InflSetTransform, kept as a copy so that the test can see whether the
  // composite passed it on.
  Matrix4 bound;
};
// The one formula behind both the single and the batch weights, which is why the test may compare
// them for exact equality. It is worked out in double and rounded to float once; the values lie
// between 0.1 and 0.9, with 0.5 wherever sin x is 0.
float InflWeightAt(const FVector *p) { return (float)(0.5 + 0.4 * sin((double)p->x) * cos((double)p->y)); }
// Returns the pointer given to XObjectAllocate. There is no type information with it, so each
// function below casts it to the record its own object type is allocated with; a method table must
// be used only with records of that kind.
void *Data(XObject self) { return ((XCOMInstance *)self->instance)->data; }
uint32_t InflFlags(XObject) { return 0; }
uint32_t InflPartitions(XObject) { return 1; }
KxResult InflEnumerate(XObject, XObject, int32_t) { return 0; }
// This influence does not walk over points, so there is no current one: the vertex is null and the
// key 0.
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
// Gathers each point from the separate x, y and z arrays and uses the same formula as the single
// form. Declining with KXe_NOTIMPL before anything is written leaves the caller to go point by
// point.
KxResult InflBatchWeights(XObject self, uint32_t, Vertex *const *, const VFarray *p, float *w, int32_t n) {
  if (!static_cast<FixtureInfluence *>(Data(self))->batch)
    return KXe_NOTIMPL;
  for (int32_t i = 0; i < n; i++) {
    const FVector q = {p->x[i], p->y[i], p->z[i]};
    w[i] = InflWeightAt(&q);
  }
  return 0;
}
// Declines batch offsets outright, so whoever uses a table with this entry must call the Offset
// slot for each point. Several of the fixture tables below share it.
KxResult InflBatchOffsets(XObject, uint32_t, Vertex *const *, const VFarray *, const float *, VFarray *, int32_t) {
  return KXe_NOTIMPL;
}
uint32_t InflMeshCount(XObject) { return 1; }
KxResult InflMeshItem(XObject, uint32_t, XObject *item) {
  *item = nullptr;
  return KXe_NOTIMPL;
}
// Mesh index and partition index are the same number for these influences.
uint32_t InflPartition(XObject, uint32_t index) { return index; }
KxResult InflBind(XObject, uint32_t, XObject, XObject) { return 0; }
KxResult InflSetTransform(XObject self, uint32_t, const Matrix4 *m) {
  static_cast<FixtureInfluence *>(Data(self))->bound = *m;
  return 0;
}
KxResult InflInvalidate(XObject, uint32_t, uint32_t) { return 0; }
// The position in the table is the slot number, and the casts remove any check of the signatures,
// so an entry moved or left out would call the wrong function. The first three entries stay null
// and the interface's own methods start at index 3.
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
// The deformer side of the same object type. Both tables work on one FixtureInfluence record, so a
// transform set through this interface can be read from the record that the weights come from.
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
// The ramp is 0 up to x = -5, 0.5 at x = 0 and 1 from x = 5 on. Kind 2 answers 100 so that a
// composite which used it despite its "no influence" answer would be far off in every weight.
float FalloffAt(const FixtureFalloff *f, const FVector *p) {
  if (f->kind == 0)
    return 0.25f;
  if (f->kind == 2)
    return 100.0f;
  return std::min(1.0f, std::max(0.0f, (p->x + 5.0f) / 10.0f));
}
// Only kind 2 answers that it has no influence anywhere. The other kinds decline to give bounds,
// so they must be taken as acting everywhere; the bounds argument is not filled in either way.
KxResult FoBounds(XObject self, DeformBounds *) {
  return static_cast<FixtureFalloff *>(Data(self))->kind == 2 ? (KxResult)DFRM_NO_INFLUENCE : KXe_NOTIMPL;
}
float FoWeight(XObject self, const FVector *p, Vertex *, void *) {
  return FalloffAt(static_cast<FixtureFalloff *>(Data(self)), p);
}
// The constant falloff answers for a whole batch, the ramp refuses. A composite holding both
// therefore has to add batch weights and point weights together within one request.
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
// The record of an override object is a bare Matrix4, not a struct around one, so the cast is
// direct and the caller gets a copy.
KxResult OvMatrix(XObject self, Matrix4 *out) {
  *out = *static_cast<Matrix4 *>(Data(self));
  return 0;
}
// Gives the way from p to its image, scaled by the weight, and not the image itself. For a pure
// shift by (1, 0, 0) and a weight of 0.5, the offset is (0.5, 0, 0).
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

// Several tests call this in one program, so it returns early once the types exist. The first name
// stands for all three, since they are always defined together; a further type added here would
// fall under the same check.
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

// Builds a turn about one of the axes 0 to 2, followed by a shift. With row vectors the shift sits
// in the last row and is set after the rotation, so it is not turned itself. An angle of 0 with no
// shift gives the identity.
Matrix4 Rigid(double degrees, int axis, double x, double y, double z) {
  Matrix4 m;
  Matrix4CreateRotation(&m, degrees * M_PI / 180.0, axis);
  const Vector t = {x, y, z};
  Matrix4SetTranslation(&m, &t);
  return m;
}

// Input: the number of points, the points, the item's matrix M, the override's T and the weight.
// Output per point: the weight, then the local offset. The influence is taken at local points, the
// falloffs at world points; at world x = 0 they add up to 0.25 + 0.5 = 0.75. The offset arises in
// world space and goes back through the inverse of M's upper 3 x 3 part alone, because a
// difference of points does not shift.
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

// Compares a composite of one influence, one rigid override and three falloffs with numpy, under
// an identity transform and a skewed one, each with and without the influence's batch weights. The
// falloffs add up and the sum multiplies the influence's weight.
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
  // The influence comes back as the same object but with a reference of its own, hence the release
  // on the next line in addition to the one at the end.
  EXPECT_EQ(same, infl);
  XObjectRelease(same);
  // The override and the falloffs go in as one mixed list with no word on which is which; the
  // composite has to find out from the interfaces each object offers.
  XObject objects[4] = {over, f[0], f[1], f[2]};
  XObject comp = nullptr;
  ASSERT_EQ(Catch([&] { comp = DeformCompositeCreate(infl, objects, 4, 1); }), 0);
  ASSERT_NE(comp, nullptr);
  EXPECT_STREQ(XObjectType(comp), "di.composite.M");
  const IKxMeshInfluenceMethods *mi = (const IKxMeshInfluenceMethods *)comp->methods;
  // Weights needed (the falloffs are active), a rigid override, and it deforms.
  EXPECT_EQ(mi->Flags(comp), (uint32_t)DFRM_INFL_RIGID);
  // The composite's deformer side, fetched as a second reference. The item's transform goes in
  // through it, while weights and offsets are asked through the influence side.
  XObject dm = XObjectQuery(comp, GUIDLookup(IKX_DEFORMER_IID_TEXT));
  ASSERT_NE(dm, nullptr);
  std::mt19937 rng(41);
  std::uniform_real_distribution<float> u(-6.0f, 6.0f);
  const int32_t n = 10000;
  std::vector<float> x(n), y(n), z(n);
  std::vector<double> xyz;
  // The coordinates spread over -6 to 6, wider than the ramp's -5 to 5, so points on both flat
  // ends of the ramp are among them as well as points on the slope.
  for (int32_t i = 0; i < n; i++) {
    x[i] = u(rng), y[i] = u(rng), z[i] = u(rng);
    xyz.insert(xyz.end(), {x[i], y[i], z[i]});
  }
  const VFarray pos = {x.data(), y.data(), z.data()};
  // The "placed" matrix has rows of unequal length that are not at right angles. Its inverse
  // differs from its transpose, so turning offsets back with the transpose would be caught here
  // though not with the identity.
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
      // The transform and the partition are set before any weight or offset is asked for. The
      // falloffs and the override need the transform to get from local to world points.
      ASSERT_EQ(((const IKxDeformerMethods *)dm->methods)->SetTransform(dm, 0, &k.transform), 0);
      EXPECT_EQ(Matrix4Equal(&inflData.bound, &k.transform, nullptr), 1);  // passed on
      ASSERT_EQ(mi->SelectPartition(comp, 0), 0);
      std::vector<float> w(n), ox(n), oy(n), oz(n);
      VFarray off = {ox.data(), oy.data(), oz.data()};
      // The same weight, 0.7, is given to the batch form, to the single form and to numpy. The
      // last gets it in double, a difference far below the tolerances.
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
      // Four numbers per point: the weight and the three parts of the offset, read below as want[4
      // * i] to want[4 * i + 3].
      ASSERT_EQ(want.size(), (size_t)n * 4);
      int32_t bad = 0;
      for (int32_t i = 0; i < n && bad < 5; i++) {
        const FVector p = {x[i], y[i], z[i]};
        // The single-point forms give the batch forms' values exactly.
        FVector o;
        mi->Offset(comp, nullptr, 0.7f, &p, &o);
        const float single = mi->Weight(comp, nullptr, &p);
        // Two kinds of agreement are demanded. The single and batch forms must match bit for bit,
        // while numpy, working in double, may differ by 2e-6 in the weight and 2e-5 in the
        // offsets.
        const bool ok = single == w[i] && o.x == ox[i] && o.y == oy[i] && o.z == oz[i] &&
                        fabs(w[i] - want[4 * i]) < 2e-6 && fabs(ox[i] - want[4 * i + 1]) < 2e-5 &&
                        fabs(oy[i] - want[4 * i + 2]) < 2e-5 && fabs(oz[i] - want[4 * i + 3]) < 2e-5;
        // The comma at the end of the message joins the counter to the same statement, so both
        // depend on this if. After five failures the loop ends, which keeps a broken run readable.
        if (!ok)
          ADD_FAILURE() << "point " << i << " batch " << batch << ": w " << w[i] << " single " << single
                        << " want " << want[4 * i] << "; o " << ox[i] << " " << oy[i] << " " << oz[i] << " want "
                        << want[4 * i + 1] << " " << want[4 * i + 2] << " " << want[4 * i + 3],
              bad++;
      }
    }
  }
  // The composite's two references go first and the objects it was made from afterwards. The
  // records are locals of the test and outlive them all.
  XObjectRelease(dm);
  XObjectRelease(comp);
  for (XObject o : f)
    XObjectRelease(o);
  XObjectRelease(over);
  XObjectRelease(infl);
}


// The default influence visits every point of each bound mesh and neither weighs nor moves them.
int32_t gVisits = 0;
// Answers 0, which lets an enumeration go on, until the millionth visit. The test has 37 points,
// so a nonzero answer can come only from an enumeration that does not end.
KxResult CountVisit(XObject) { return ++gVisits == 1000000 ? 1 : 0; }
XCOMMethod gCountVisitor[4] = {nullptr, nullptr, nullptr, (XCOMMethod)CountVisit};

// A default influence with two partitions is bound at partition 1 only. This separates three
// cases: a partition with a mesh, a valid one without a mesh, and an index past the end.
TEST_F(DeformTreeTest, TheDefaultInfluenceVisitsEveryBoundPoint) {
  ASSERT_EQ(Catch([] {
              if (!XCOMObjectDefined("dfrmtest.count")) {
                XCOMDefineObject("dfrmtest.count", nullptr);
                XCOMAddInterface("dfrmtest.count", GUIDLookup(IKX_INFLUENCEVISITOR_IID_TEXT), gCountVisitor);
              }
            }),
            0);
  XObject d = nullptr;
  ASSERT_EQ(Catch([&] { d = DeformDefaultCreate(2); }), 0);
  ASSERT_NE(d, nullptr);
  const IKxMeshInfluenceMethods *mi = (const IKxMeshInfluenceMethods *)d->methods;
  EXPECT_EQ(mi->Flags(d), DFRM_INFL_NOWEIGHTS | DFRM_INFL_NODEFORM);
  EXPECT_EQ(mi->PartitionCount(d), 2u);
  XObject dm = XObjectQuery(d, GUIDLookup(IKX_DEFORMER_IID_TEXT));
  ASSERT_NE(dm, nullptr);
  Mesh *m = MeshCreate();
  for (int i = 0; i < 37; i++) {
    const double p[3] = {(double)i, 0.0, 0.0};
    MeshNewVertex(m, p);
  }
  // The object is a view of the mesh, which stays the test's own. It is released before the mesh
  // is destroyed at the end.
  XObject view = MeshToExportNEW(m, 0);
  const IKxDeformerMethods *dmm = (const IKxDeformerMethods *)dm->methods;
  // The count is of bound meshes and not of partitions: there are two partitions from the start,
  // but no mesh yet.
  EXPECT_EQ(dmm->MeshCount(dm), 0u);
  EXPECT_EQ(dmm->Bind(dm, 1, view, nullptr), 0);
  EXPECT_EQ(dmm->Bind(dm, 2, view, nullptr), (KxResult)0x80000015u);
  XObject visitor = XObjectAllocate("dfrmtest.count", nullptr, GUIDLookup(IKX_INFLUENCEVISITOR_IID_TEXT));
  gVisits = 0;
  // A partition with nothing bound is not an error: the call succeeds without a single visit.
  // Index 2 below is outside the two partitions and is refused, as it was when binding.
  EXPECT_EQ(mi->Enumerate(d, visitor, 0), 0);  // nothing bound there
  EXPECT_EQ(gVisits, 0);
  EXPECT_EQ(mi->Enumerate(d, visitor, 1), 0);
  EXPECT_EQ(gVisits, 37);
  EXPECT_EQ(mi->Enumerate(d, visitor, 2), (KxResult)0x80000015u);
  const FVector p = {1.0f, 2.0f, 3.0f};
  // Filled with 9 so that the zeros checked below must have been written by Offset.
  FVector o = {9.0f, 9.0f, 9.0f};
  mi->Offset(d, nullptr, 1.0f, &p, &o);
  EXPECT_EQ(mi->Weight(d, nullptr, &p), 1.0f);
  EXPECT_TRUE(o.x == 0.0f && o.y == 0.0f && o.z == 0.0f);
  XObjectRelease(visitor);
  XObjectRelease(view);
  XObjectRelease(dm);
  XObjectRelease(d);
  MeshDestroy(m);
}

// ---- Groups ----------------------------------------------------------------------------------

TEST(DeformGroupWeights, ReshapingSharpensCutsAndNormalises) {
  // The exponent is 2 to the power of the sharpness. For sharpness 1, 0.3 and 0.1 are squared to
  // 0.09 and 0.01 and divided by 0.10, giving 0.9 and 0.1. Limit 2 keeps 0.4 and 0.3 and divides
  // by 0.7, in falling order and with the member numbers moved along. A weight equal to the
  // threshold stays, so 0.5 survives a threshold of 0.5 and becomes 1 after the second
  // normalising.
  struct Case {
    const char *name;
    std::vector<double> in;
    double exponent, threshold;
    uint32_t limit;
    std::vector<double> out;
    std::vector<uint32_t> members;
  } cases[] = {
      {"sharpness 1", {0.3, 0.1}, 2.0, 0.0, 0, {0.9, 0.1}, {0, 1}},
      {"sharpness 0 only normalises", {0.3, 0.1}, 1.0, 0.0, 0, {0.75, 0.25}, {0, 1}},
      {"limit 1 keeps the largest", {0.1, 0.3, 0.2}, 1.0, 0.0, 1, {1.0}, {1}},
      {"limit 2 sorts largest first", {0.1, 0.3, 0.2, 0.4}, 1.0, 0.0, 2, {4.0 / 7.0, 3.0 / 7.0}, {3, 1}},
      {"threshold 0.5", {0.5, 0.3, 0.2}, 1.0, 0.5, 0, {1.0}, {0}},
      {"no threshold", {0.5, 0.3, 0.2}, 1.0, -1.0, 0, {0.5, 0.3, 0.2}, {0, 1, 2}},
      // 0.3^1024 and 0.1^1024 are both 0 in doubles: the sum would be 0 and the weights NaN.
      {"sharpness 10", {0.3, 0.1}, 1024.0, 0.0, 0, {1.0, 0.0}, {0, 1}},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    // The function works in place, so the weights are copied and the member numbers start as 0, 1,
    // 2 and so on. What comes back in m tells which member each remaining weight belongs to.
    std::vector<double> w = k.in;
    std::vector<uint32_t> m(w.size());
    for (uint32_t i = 0; i < m.size(); i++)
      m[i] = i;
    // Returns how many entries remain at the front of both arrays; what lies beyond is not looked
    // at. The last case can only work if the weights are related to the largest before the power
    // is taken: 0.3 then becomes 1 to the 1024th, which is 1, and 0.1 becomes a third to the
    // 1024th, which is 0 in doubles.
    const uint32_t n = DeformReshapeWeights(w.data(), m.data(), (uint32_t)w.size(), k.exponent, k.threshold, k.limit);
    ASSERT_EQ(n, k.out.size());
    for (uint32_t i = 0; i < n; i++) {
      EXPECT_NEAR(w[i], k.out[i], 1e-12) << i;
      EXPECT_EQ(m[i], k.members[i]) << i;
    }
  }
}

// Group members: each a composite over a fixture influence weighing
// exp(-|p - c|^2 / 4) at the points of its bound mesh, with a rigid
// override; the blended offsets against a numpy and scipy reference.
struct MemberInfluence {
  // Where the member weighs 1; its weight falls off with the distance from here.
  FVector centre;
  // Borrowed from the object given to MemBind, null while nothing is bound. The mesh must outlive
  // the binding.
  Mesh *mesh = nullptr;
  // The point being visited, for MemCurrent to hand out. It is null outside an enumeration.
  Vertex *current = nullptr;
  // The visitor of the running enumeration, kept here because the mesh's callback receives only
  // the record.
  XObject visitor = nullptr;
};
// Bridges two kinds of walk: the mesh calls a plain function for each point, while the influence
// interface calls a visitor that takes no point. The point is therefore stored first, and the
// visitor asks for it through the "current" slot during Visit. Returning 0 lets the mesh go on to
// the next point.
int32_t VisitPoint(Vertex *v, void *data1, void *) {
  MemberInfluence *m = static_cast<MemberInfluence *>(data1);
  m->current = v;
  ((const IKxInfluenceVisitorMethods *)m->visitor->methods)->Visit(m->visitor);
  return 0;
}
// Without a bound mesh the walk succeeds with no visits. Otherwise the visitor is put into the
// record before the mesh starts calling VisitPoint, which relies on it, and the current point is
// cleared afterwards so that no stale one can be read.
KxResult MemEnumerate(XObject self, XObject visitor, int32_t) {
  MemberInfluence *m = static_cast<MemberInfluence *>(Data(self));
  if (!m->mesh)
    return 0;
  m->visitor = visitor;
  MeshEnumerateVrts(m->mesh, 0, VisitPoint, m, nullptr, nullptr);
  m->current = nullptr;
  return 0;
}
Vertex *MemCurrent(XObject self, uint32_t *key) {
  *key = 0;
  return static_cast<MemberInfluence *>(Data(self))->current;
}
// A bell curve around the centre: 1 at the centre itself, about 0.37 at distance 2 (exp of -1),
// and above 0 throughout the small cube the test uses. Every member therefore has some share in
// each point.
float MemWeight(XObject self, Vertex *, const FVector *p) {
  const FVector c = static_cast<MemberInfluence *>(Data(self))->centre;
  const double d2 = (p->x - c.x) * (p->x - c.x) + (p->y - c.y) * (p->y - c.y) + (p->z - c.z) * (p->z - c.z);
  return (float)exp(-d2 / 4.0);
}
// A null mesh object unbinds. Only the pointer to the mesh is kept, not a reference to the object.
KxResult MemBind(XObject self, uint32_t, XObject mesh, XObject) {
  static_cast<MemberInfluence *>(Data(self))->mesh = mesh ? MeshExtractNEW(mesh) : nullptr;
  return 0;
}
KxResult MemSelect(XObject, int32_t) { return 0; }
// Refuses batch weights, so the weights of these members have to be asked point by point.
KxResult MemNoBatch(XObject, uint32_t, Vertex *const *, const VFarray *, float *, int32_t) { return KXe_NOTIMPL; }
// MemEnumerate and MemCurrent belong together, since both use the current point in a
// MemberInfluence record. The entries borrowed from the first fixture do not touch the record,
// which is what allows them here with a different kind of data.
XCOMMethod gMemMI[12] = {nullptr,
                         nullptr,
                         nullptr,
                         (XCOMMethod)InflFlags,
                         (XCOMMethod)InflPartitions,
                         (XCOMMethod)MemEnumerate,
                         (XCOMMethod)MemCurrent,
                         (XCOMMethod)MemSelect,
                         (XCOMMethod)MemWeight,
                         (XCOMMethod)InflOffset,
                         (XCOMMethod)MemNoBatch,
                         (XCOMMethod)InflBatchOffsets};
XCOMMethod gMemDM[9] = {nullptr,
                        nullptr,
                        nullptr,
                        (XCOMMethod)InflMeshCount,
                        (XCOMMethod)InflMeshItem,
                        (XCOMMethod)InflPartition,
                        (XCOMMethod)MemBind,
                        (XCOMMethod)InflSetTransform,
                        (XCOMMethod)InflInvalidate};

// A non-rigid override: a fixed shift along x, whatever the point.
KxResult ShiftFlags(XObject) { return 0; }
// Moves by half a unit along x at full weight, the same for all points. Its flags are 0 where the
// turning override answers 2, and this is what keeps a composite built on it from counting as
// rigid.
KxResult ShiftOffset(XObject, const FVector *, float w, FVector *o) {
  *o = {0.5f * w, 0.0f, 0.0f};
  return 0;
}
// The matrix slot is shared with the turning override and reads the record as a Matrix4, so an
// object of this type must be given a matrix too, although its offsets do not use it.
XCOMMethod gShift[8] = {nullptr, nullptr, nullptr, (XCOMMethod)ShiftFlags, (XCOMMethod)OvMatrix,
                        (XCOMMethod)ShiftOffset, (XCOMMethod)OvNothing, (XCOMMethod)OvOffsets};

// Input: points, member centres, member matrices, exponent and mode. Mode 2 blends dual
// quaternions, anything else sums the offsets. The 3 x 3 parts are transposed because scipy works
// with column vectors. Quaternions q and -q are the same turn, so each is flipped to the side of
// the first member's; otherwise two similar turns could cancel in the sum. Dividing both parts by
// the real part's length makes the blend rigid again before the shift is read from it.
const char *const kDqsOracle = R"(
import sys
import numpy as np
from scipy.spatial.transform import Rotation
v = np.array(sys.stdin.read().split(), dtype=float)
n = int(v[0]); P = v[1:1 + 3 * n].reshape(n, 3); k = 1 + 3 * n
m = int(v[k]); k += 1
C = v[k:k + 3 * m].reshape(m, 3); k += 3 * m
T = v[k:k + 16 * m].reshape(m, 4, 4); k += 16 * m
exponent = v[k]; mode = int(v[k + 1])
def mul(a, b):
    x1, y1, z1, w1 = a; x2, y2, z2, w2 = b
    return np.array([w1*x2 + x1*w2 + y1*z2 - z1*y2, w1*y2 - x1*z2 + y1*w2 + z1*x2,
                     w1*z2 + x1*y2 - y1*x2 + z1*w2, w1*w2 - x1*x2 - y1*y2 - z1*z2])
def conj(q):
    return np.array([-q[0], -q[1], -q[2], q[3]])
real = [Rotation.from_matrix(T[j][:3, :3].T).as_quat() for j in range(m)]
dual = [0.5 * mul(np.append(T[j][3, :3], 0.0), real[j]) for j in range(m)]
for p in P:
    w = np.exp(-np.sum((p - C) ** 2, axis=1) / 4.0)
    w = (w / w.max()) ** exponent
    w = w / w.sum()
    if mode == 2:
        s = [1.0 if np.dot(real[j], real[0]) >= 0 else -1.0 for j in range(m)]
        r = sum(w[j] * s[j] * real[j] for j in range(m)); d = sum(w[j] * s[j] * dual[j] for j in range(m))
        norm = np.linalg.norm(r); r = r / norm; d = d / norm
        t = 2.0 * mul(d, conj(r))[:3]
        q = Rotation.from_quat(r).apply(p) + t
        print(*(q - p))
    else:
        o = sum(w[j] * (p @ T[j][:3, :3] + T[j][3, :3] - p) for j in range(m))
        print(*o)
)";

// Builds three members, each a composite of a bell-shaped influence and a rigid override, and
// compares the group's blended offsets with scipy and numpy at 400 points. One helper runs the
// group, one the reference and one compares them.
TEST_F(DeformTreeTest, GroupsBlendTheirMembersAsDualQuaternionsOrLinearly) {
  ASSERT_EQ(Catch([] {
              DefineFixtureObjects();
              if (!XCOMObjectDefined("dfrmtest.member")) {
                XCOMDefineObject("dfrmtest.member", nullptr);
                XCOMAddInterface("dfrmtest.member", GUIDLookup(IKX_MESHINFLUENCE_IID_TEXT), gMemMI);
                XCOMAddInterface("dfrmtest.member", GUIDLookup(IKX_DEFORMER_IID_TEXT), gMemDM);
                XCOMDefineObject("dfrmtest.shift", nullptr);
                XCOMAddInterface("dfrmtest.shift", GUIDLookup(ILOC_DEFORM_IID_TEXT), gShift);
              }
            }),
            0);
  CineItem *target = Make(mesh);
  Mesh *m = MeshCreate();
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(-2.0, 2.0);
  std::vector<Vertex *> points;
  std::vector<double> xyz;
  for (int i = 0; i < 400; i++) {
    const double p[3] = {u(rng), u(rng), u(rng)};
    points.push_back(MeshNewVertex(m, p));
    float f[3];
    // The position is read back as the mesh holds it, in float. The reference gets the same
    // rounded numbers as the group, so the rounding of the input does not add to the difference.
    MeshVertexPosF(m, points.back(), f);
    xyz.insert(xyz.end(), {f[0], f[1], f[2]});
  }
  const int32_t count = 3;
  MemberInfluence data[count] = {{{-1.0f, 0.0f, 0.0f}}, {{1.0f, 0.5f, 0.0f}}, {{0.0f, -1.0f, 1.0f}}};
  Matrix4 turns[count] = {Rigid(35.0, 2, 0.2, 0.0, -0.1), Rigid(-50.0, 0, 0.0, 0.4, 0.3), Rigid(160.0, 1, -0.3, 0.1, 0.0)};
  CineItem *items[count];
  XObject objects[count], raw[count], over[count];
  // For each member the item, the bare influence, the override and the composite share one index.
  // The group later receives the items and the composites as parallel arrays.
  for (int32_t i = 0; i < count; i++) {
    items[i] = Make(bend);
    Deforms(items[i], target);
    raw[i] = XObjectAllocate("dfrmtest.member", &data[i], GUIDLookup(IKX_MESHINFLUENCE_IID_TEXT));
    over[i] = XObjectAllocate("dfrmtest.override", &turns[i], GUIDLookup(ILOC_DEFORM_IID_TEXT));
    ASSERT_EQ(Catch([&] { objects[i] = DeformCompositeCreate(raw[i], &over[i], 1, 1); }), 0);
  }
  // Paired with the shutdown at the end of the test, which comes after the mesh object has been
  // released.
  ASSERT_EQ(IKxMeshStartup(), 1);
  XObject meshObject = MeshToExportNEW(m, 0);
  ASSERT_NE(meshObject, nullptr);
  std::vector<float> x(points.size()), y(points.size()), z(points.size());
  for (size_t i = 0; i < points.size(); i++)
    x[i] = (float)xyz[3 * i], y[i] = (float)xyz[3 * i + 1], z[i] = (float)xyz[3 * i + 2];
  const VFarray pos = {x.data(), y.data(), z.data()};
  // The blended offsets of every point of the group over the first n members.
  auto Offsets = [&](int32_t members, uint32_t interpolation, XObject *with, std::vector<float> *out,
                     uint32_t *effective) {
    // The exponent 2.0 has to be the same as the one the Oracle helper appends; the interpolation
    // is the only setting the test varies.
    DeformGroupSettings s = {0, 0.0, 2.0, interpolation};
    XObject g = nullptr;
    // Takes the first members entries of both arrays, entry by entry an item and its object. With
    // 1 the group consists of the first member alone.
    ASSERT_EQ(Catch([&] { g = DeformGroupBlendCreate(items, with, (uint32_t)members, &s); }), 0);
    ASSERT_NE(g, nullptr);
    const IKxMeshInfluenceMethods *gm = (const IKxMeshInfluenceMethods *)g->methods;
    XObject d = XObjectQuery(g, GUIDLookup(IKX_DEFORMER_IID_TEXT));
    // The group gets its mesh before anything is asked of it, since the members find their points
    // by walking the bound mesh. A group has one partition, so binding at index 1 is refused.
    ASSERT_EQ(((const IKxDeformerMethods *)d->methods)->Bind(d, 0, meshObject, nullptr), 0);
    EXPECT_EQ(((const IKxDeformerMethods *)d->methods)->Bind(d, 1, meshObject, nullptr), (KxResult)0x80000015u);
    // Releasing the deformer side does not undo the binding; the offsets below are asked from the
    // same group through its influence side.
    XObjectRelease(d);
    EXPECT_EQ(gm->PartitionCount(g), 1u);
    ASSERT_EQ(gm->SelectPartition(g, 0), 0);
    const size_t n = points.size();
    std::vector<float> ox(n), oy(n), oz(n);
    VFarray o = {ox.data(), oy.data(), oz.data()};
    // The points are given twice, as vertices and as positions. No weights are passed, and the
    // group works out its members' shares itself.
    ASSERT_EQ(gm->BatchOffsets(g, 0, points.data(), &pos, nullptr, &o, (int32_t)n), 0);
    // Packed as x, y, z per point, the order in which the reference prints its rows, so that both
    // can be compared number by number.
    out->clear();
    for (size_t i = 0; i < n; i++)
      out->insert(out->end(), {ox[i], oy[i], oz[i]});
    *effective = interpolation;
    // The point weights of the group interface, with a short capacity.
    XObject gd = XObjectQuery(g, GUIDLookup(IKX_GROUPDEFORMER_IID_TEXT));
    ASSERT_NE(gd, nullptr);
    const IKxGroupDeformerMethods *gdm = (const IKxGroupDeformerMethods *)gd->methods;
    EXPECT_EQ(gdm->MemberCount(gd), (uint32_t)members);
    // The capacity of these arrays is the last argument of PointWeights. With room for four, all
    // members are reported and their weights add up to 1.
    uint32_t idx[4] = {9, 9, 9, 9}, got = 0;
    float w[4] = {0, 0, 0, 0};
    EXPECT_EQ(gdm->PointWeights(gd, 0, points[0], idx, w, &got, 4), 0);
    EXPECT_EQ(got, (uint32_t)members);
    float sum = 0;
    for (uint32_t i = 0; i < got; i++)
      sum += w[i];
    EXPECT_NEAR(sum, 1.0f, 1e-6f);
    // With room for one entry and more members than that, the call fills the one, reports 1 and
    // returns a special code. A group of one member fits exactly, so the check would not hold for
    // it.
    if (members > 1) {
      EXPECT_EQ(gdm->PointWeights(gd, 0, points[0], idx, w, &got, 1), (KxResult)0x8000001eu);
      EXPECT_EQ(got, 1u);
    }
    EXPECT_EQ(gdm->PointWeights(gd, 1, points[0], idx, w, &got, 4), (KxResult)0x80000015u);
    XObjectRelease(gd);
    XObjectRelease(g);
  };
  // Writes the numbers in the order kDqsOracle reads them: the count and the points, the member
  // count, all the centres, all the matrices, then the exponent and the mode. The centres and
  // matrices need separate loops because the script cuts them out as two blocks.
  auto Oracle = [&](int32_t members, int32_t mode) {
    std::string in;
    double nn = (double)points.size(), mm = members;
    AppendNumbers(&in, &nn, 1);
    AppendNumbers(&in, xyz.data(), xyz.size());
    AppendNumbers(&in, &mm, 1);
    for (int32_t i = 0; i < members; i++) {
      const double c[3] = {data[i].centre.x, data[i].centre.y, data[i].centre.z};
      AppendNumbers(&in, c, 3);
    }
    for (int32_t i = 0; i < members; i++)
      AppendNumbers(&in, &turns[i].m[0][0], 16);
    const double tail[2] = {2.0, (double)mode};
    AppendNumbers(&in, tail, 2);
    return RunPythonOracle(kDqsOracle, in);
  };
  // The condition is written as "not within the tolerance", so a NaN counts as a failure; a plain
  // "greater than" would let it pass. At most about five mismatches are reported.
  auto Compare = [&](const std::vector<float> &got, const std::vector<double> &want, double tol) {
    ASSERT_EQ(got.size(), want.size());
    int32_t bad = 0;
    for (size_t i = 0; i < got.size() && bad < 5; i++)
      if (!(fabs(got[i] - want[i]) <= tol))
        ADD_FAILURE() << "component " << i << ": " << got[i] << " want " << want[i], bad++;
  };
  std::vector<float> got;
  uint32_t mode = 0;
  // The group's "dqs" setting is compared with the script's mode 2, the linear setting with mode
  // 1.
  Offsets(count, DFRM_BLEND_DQS, objects, &got, &mode);
  Compare(got, Oracle(count, 2), 2e-6);
  Offsets(count, DFRM_BLEND_LINEAR, objects, &got, &mode);
  Compare(got, Oracle(count, 1), 2e-6);
  // A one-member group gives that member's offset, whatever the interpolation.
  Offsets(1, DFRM_BLEND_LINEAR, objects, &got, &mode);
  // A single weight divided by itself is 1, however small it was, so the member's full offset must
  // come out.
  Compare(got, Oracle(1, 1), 2e-6);
  // A member whose override is not rigid turns "dqs" into "linear".
  XObject shift = XObjectAllocate("dfrmtest.shift", &turns[2], GUIDLookup(ILOC_DEFORM_IID_TEXT));
  // The first two members stay rigid and only the third gets the shifting override, over the same
  // influence as before. One such member is enough to change the blend of the whole group.
  XObject mixed[count] = {objects[0], objects[1], nullptr};
  ASSERT_EQ(Catch([&] { mixed[2] = DeformCompositeCreate(raw[2], &shift, 1, 1); }), 0);
  std::vector<float> linear;
  Offsets(count, DFRM_BLEND_DQS, mixed, &got, &mode);
  Offsets(count, DFRM_BLEND_LINEAR, mixed, &linear, &mode);
  // No reference script is used here: the two results must be identical to the last bit, which
  // shows that the "dqs" group took the linear way and did not merely come close to it.
  EXPECT_EQ(got, linear);
  XObjectRelease(mixed[2]);
  XObjectRelease(shift);
  XObjectRelease(meshObject);
  for (int32_t i = 0; i < count; i++) {
    XObjectRelease(objects[i]);
    XObjectRelease(over[i]);
    XObjectRelease(raw[i]);
  }
  MeshDestroy(m);
  IKxMeshShutdown();
}


// ---- The point pass ---------------------------------------------------------------------------
// "bend": a turn about Z by k y about a centre, no weights; "twist": a turn
// about Y by k y, weighted 0.5 + 0.1 x (cut at 0), offsets at full weight
// scaled afterwards and given only point by point.

struct Bender {
  // 0 turns about Z, anything else about Y. It also selects the flags, the weights and whether
  // batches are answered.
  int32_t twist;
  // Radians of turn per unit of y.
  double k;
  // The point the turn goes around.
  double c[3];
};
// Gives the turned position, not the offset. The angle depends on the point's own y and not on its
// distance from the centre: with k = 0.15, a point at y = 2 turns by 0.3 radians. The centre is
// taken off before the turn and added back after it.
void Turned(const Bender *b, const FVector *p, double out[3]) {
  const double x = p->x - b->c[0], y = p->y - b->c[1], z = p->z - b->c[2];
  const double a = b->k * p->y, ca = cos(a), sa = sin(a);
  if (b->twist) {
    out[0] = ca * x + sa * z + b->c[0], out[1] = y + b->c[1], out[2] = -sa * x + ca * z + b->c[2];
  } else {
    out[0] = ca * x - sa * y + b->c[0], out[1] = sa * x + ca * y + b->c[1], out[2] = z + b->c[2];
  }
}
// The two kinds take different ways through the pass: the bend asks for no weights at all, the
// twist has its offsets computed at full weight and scaled afterwards.
uint32_t BendFlags(XObject self) {
  return static_cast<Bender *>(Data(self))->twist ? DFRM_INFL_SCALEAFTER : DFRM_INFL_NOWEIGHTS;
}
// Below x = -5 the twist's weight is negative, for example -0.3 at x = -8. Nothing is cut here on
// purpose of the test: the pass has to hold it at 0, as the reference script does.
float BendWeight(XObject self, Vertex *, const FVector *p) {
  return static_cast<Bender *>(Data(self))->twist ? 0.5f + 0.1f * p->x : 1.0f;
}
// The offset is the turned position minus the point, times the weight it is given. The rounding to
// float comes last.
void BendOffset(XObject self, Vertex *, float w, const FVector *p, FVector *o) {
  double q[3];
  Turned(static_cast<Bender *>(Data(self)), p, q);
  *o = {(float)(w * (q[0] - p->x)), (float)(w * (q[1] - p->y)), (float)(w * (q[2] - p->z))};
}
// The twist declines, which sends the pass through the single form. For the bend a null weight
// array means weight 1, and each point goes through BendOffset, so that both forms cannot drift
// apart.
KxResult BendBatch(XObject self, uint32_t, Vertex *const *, const VFarray *p, const float *w, VFarray *o, int32_t n) {
  if (static_cast<Bender *>(Data(self))->twist)
    return KXe_NOTIMPL;
  for (int32_t i = 0; i < n; i++) {
    const FVector q = {p->x[i], p->y[i], p->z[i]};
    FVector d;
    BendOffset(self, nullptr, w ? w[i] : 1.0f, &q, &d);
    o->x[i] = d.x, o->y[i] = d.y, o->z[i] = d.z;
  }
  return 0;
}
// Batch weights are refused and batch offsets offered, the opposite of the first fixture
// influence. Only the bend in fact answers them.
XCOMMethod gBendMI[12] = {nullptr,
                          nullptr,
                          nullptr,
                          (XCOMMethod)BendFlags,
                          (XCOMMethod)InflPartitions,
                          (XCOMMethod)InflEnumerate,
                          (XCOMMethod)InflCurrent,
                          (XCOMMethod)InflSelect,
                          (XCOMMethod)BendWeight,
                          (XCOMMethod)BendOffset,
                          (XCOMMethod)MemNoBatch,
                          (XCOMMethod)BendBatch};

// Input: twist or bend, k, the centre, the number of points, the points. Output: the new
// positions, not offsets. The tests on mesh items further down use this script too, always with 0
// for the bend.
const char *const kBendOracle = R"(
import sys
import numpy as np
v = np.array(sys.stdin.read().split(), dtype=float)
twist, k = int(v[0]), v[1]; c = v[2:5]; n = int(v[5]); P = v[6:6 + 3 * n].reshape(n, 3)
a = k * P[:, 1]; ca, sa = np.cos(a), np.sin(a); d = P - c
if twist:
    q = np.column_stack([ca * d[:, 0] + sa * d[:, 2], d[:, 1], -sa * d[:, 0] + ca * d[:, 2]]) + c
    w = np.maximum(0.5 + 0.1 * P[:, 0], 0.0)
    q = P + w[:, None] * (q - P)
else:
    q = np.column_stack([ca * d[:, 0] - sa * d[:, 1], sa * d[:, 0] + ca * d[:, 1], d[:, 2]]) + c
for row in q:
    print(*row)
)";

// Runs the pass over the same grid with one worker and with eight and demands identical bits, then
// compares the single worker's result with the closed form. Together this holds for the eight
// workers as well.
TEST_F(DeformTreeTest, ThePointPassMovesGridsAsTheClosedFormsOnAnyNumberOfWorkers) {
  ASSERT_EQ(Catch([] {
              if (!XCOMObjectDefined("dfrmtest.bend")) {
                XCOMDefineObject("dfrmtest.bend", nullptr);
                XCOMAddInterface("dfrmtest.bend", GUIDLookup(IKX_MESHINFLUENCE_IID_TEXT), gBendMI);
              }
            }),
            0);
  // A 100 x 100 grid in x and y at two heights of z, 10^4 points.
  std::vector<float> gx, gy, gz;
  std::vector<double> xyz;
  for (int i = 0; i < 100; i++)
    for (int j = 0; j < 100; j++) {
      // x runs from -8 to 7.84, so part of the grid lies below -5, where the twist's raw weight is
      // negative and must be cut. The two heights alternate like a chessboard.
      gx.push_back(-8.0f + 0.16f * i), gy.push_back(-4.0f + 0.08f * j), gz.push_back((i + j) % 2 ? 0.5f : -0.25f);
      xyz.insert(xyz.end(), {gx.back(), gy.back(), gz.back()});
    }
  const int32_t n = (int32_t)gx.size();
  // Group keys change every 300 points, so batches are cut at keys as well as at 512.
  std::vector<uint32_t> keys(n);
  // 10000 points give the keys 0 to 33; the last group has only 100 points, so an incomplete group
  // is covered too.
  for (int32_t i = 0; i < n; i++)
    keys[i] = (uint32_t)(i / 300);
  Bender cases[] = {{0, 0.15, {1.0, -0.5, 0.0}}, {1, -0.3, {0.0, 0.0, 0.0}}};
  PythonOracleProcess python;
  for (Bender &b : cases) {
    SCOPED_TRACE(b.twist ? "twist" : "bend");
    XObject infl = XObjectAllocate("dfrmtest.bend", &b, GUIDLookup(IKX_MESHINFLUENCE_IID_TEXT));
    // The pass overwrites the positions it is given, so each run works on its own copy of the
    // grid.
    std::vector<float> one[3] = {gx, gy, gz}, eight[3] = {gx, gy, gz};
    VFarray p1 = {one[0].data(), one[1].data(), one[2].data()};
    VFarray p8 = {eight[0].data(), eight[1].data(), eight[2].data()};
    const uint32_t flags = BendFlags(infl);
    ASSERT_EQ(Catch([&] { DeformPointPass(infl, nullptr, keys.data(), &p1, n, flags, 1); }), 0);
    ASSERT_EQ(Catch([&] { DeformPointPass(infl, nullptr, keys.data(), &p8, n, flags, 8); }), 0);
    for (int k = 0; k < 3; k++)
      EXPECT_EQ(memcmp(one[k].data(), eight[k].data(), sizeof(float) * n), 0) << k;
    std::string in;
    const double head[5] = {(double)b.twist, b.k, b.c[0], b.c[1], b.c[2]}, count = n;
    AppendNumbers(&in, head, 5);
    AppendNumbers(&in, &count, 1);
    AppendNumbers(&in, xyz.data(), xyz.size());
    std::vector<double> want = python.Run(kBendOracle, in);
    ASSERT_EQ(want.size(), (size_t)n * 3);
    // The tolerance grows with the size of the coordinate, 1e-5 plus a millionth of the value. It
    // is written as "not within", so a NaN fails.
    int32_t bad = 0;
    for (int32_t i = 0; i < n && bad < 5; i++)
      for (int k = 0; k < 3; k++)
        if (!(fabs(one[k][i] - want[3 * i + k]) <= 1e-5 + 1e-6 * fabs(want[3 * i + k])))
          ADD_FAILURE() << "point " << i << "." << k << ": " << one[k][i] << " want " << want[3 * i + k], bad++;
    XObjectRelease(infl);
  }
}


// ---- Whole items ----------------------------------------------------------------------------------
// An influence that moves points by M = S R plus a shift (row vectors),
// with item flags chosen per case; the item's matrices against numpy.

struct ItemMover {
  // The full movement: scale, then turn, then shift.
  Matrix4 m;
  // Which of the target's matrices are rewritten, as the reference script reads the bits: 1 the
  // position, 2 the rotation, 4 the scale.
  uint32_t flags;
};
float ImWeight(XObject, Vertex *, const FVector *) { return 1.0f; }
// The point goes through the matrix in double; only the difference is rounded to float, which
// keeps more digits of a small offset than subtracting rounded positions would.
void ImOffset(XObject self, Vertex *, float w, const FVector *p, FVector *o) {
  Vector in = {p->x, p->y, p->z}, out;
  Matrix4Multiply(&out, &static_cast<ItemMover *>(Data(self))->m, &in);
  *o = {(float)(w * (out.x - in.x)), (float)(w * (out.y - in.y)), (float)(w * (out.z - in.z))};
}
// Read from the record at each call, so a test can change the flags between two evaluations
// without making a new object.
KxResult ImFlags(XObject self, uint32_t, uint32_t *flags) {
  *flags = static_cast<ItemMover *>(Data(self))->flags;
  return 0;
}
KxResult ImNone(XObject) { return KXe_NOTIMPL; }
// This object does not name its targets: both the walk and the current item are declined. The test
// that uses it alone hands the three matrices over directly.
KxResult ImEnumerate(XObject, XObject) { return KXe_NOTIMPL; }
KxResult ImCurrent(XObject, XObject *) { return KXe_NOTIMPL; }
XCOMMethod gImMI[12] = {nullptr,
                        nullptr,
                        nullptr,
                        (XCOMMethod)InflFlags,
                        (XCOMMethod)InflPartitions,
                        (XCOMMethod)InflEnumerate,
                        (XCOMMethod)InflCurrent,
                        (XCOMMethod)MemSelect,
                        (XCOMMethod)ImWeight,
                        (XCOMMethod)ImOffset,
                        (XCOMMethod)MemNoBatch,
                        (XCOMMethod)InflBatchOffsets};
XCOMMethod gImIM[7] = {nullptr, nullptr, nullptr, (XCOMMethod)ImNone, (XCOMMethod)ImEnumerate,
                       (XCOMMethod)ImCurrent, (XCOMMethod)ImFlags};

// M is a scale followed by a turn, so dividing its rows by the scale S leaves the pure turn R. The
// position is moved by all of M, the rotation is followed by R, and the scale matrix gets only its
// diagonal multiplied. Flags 6 thus turn and scale an item without moving it. The output is the
// three matrices one after the other, 48 numbers.
const char *const kItemOracle = R"(
import sys
import numpy as np
v = np.array(sys.stdin.read().split(), dtype=float)
M = v[0:16].reshape(4, 4); pos = v[16:32].reshape(4, 4); rot = v[32:48].reshape(4, 4)
scl = v[48:64].reshape(4, 4); S = v[64:67]; flags = int(v[67])
R = np.diag(1.0 / S) @ M[:3, :3]
p = pos[3, :3] @ M[:3, :3] + M[3, :3]
if flags & 1: pos[3, :3] = p
if flags & 2: rot[:3, :3] = rot[:3, :3] @ R
if flags & 4: scl[0, 0] *= S[0]; scl[1, 1] *= S[1]; scl[2, 2] *= S[2]
print(*np.concatenate([pos.ravel(), rot.ravel(), scl.ravel()]))
)";

// Defines the general fixture types as well, and either part does nothing when its types exist, so
// tests may call this in any order.
void DefineItemMover() {
  DefineFixtureObjects();
  if (!XCOMObjectDefined("dfrmtest.items")) {
    XCOMDefineObject("dfrmtest.items", nullptr);
    XCOMAddInterface("dfrmtest.items", GUIDLookup(IKX_MESHINFLUENCE_IID_TEXT), gImMI);
    XCOMAddInterface("dfrmtest.items", GUIDLookup(IKX_ITEMINFLUENCE_IID_TEXT), gImIM);
  }
}

// The mover's matrix M = S R with a shift: scale sv, a turn about an oblique axis.
const Vector kMoverScale = {1.5, 0.8, 1.2};
// The two turns are combined first and then put behind the scale, so the points are scaled before
// they are turned. The shift is set last and is therefore neither scaled nor turned.
Matrix4 MoverMatrix() {
  Matrix4 r1, r2, scale;
  Matrix4CreateRotation(&r1, 0.6, 2);
  Matrix4CreateRotation(&r2, -0.35, 0);
  const Vector shift = {0.4, -1.0, 2.0};
  Matrix4CreateScale(&scale, &kMoverScale);
  Matrix4Compose(&r1, &r2);
  Matrix4 m = scale;
  Matrix4Compose(&m, &r1);
  Matrix4SetTranslation(&m, &shift);
  return m;
}

// The oracle's answer for the mover's matrix on the three matrices with the flags.
std::vector<double> MovedByOracle(const Matrix4 &m, const Matrix4 &pos, const Matrix4 &rot, const Matrix4 &scl,
                                  uint32_t flags) {
  // The order follows kItemOracle: the mover's matrix, then the target's position, rotation and
  // scale, then the scale factors and the flags. The scale factors always come from kMoverScale,
  // so m must be a matrix that MoverMatrix built.
  std::string in;
  AppendNumbers(&in, &m.m[0][0], 16);
  AppendNumbers(&in, &pos.m[0][0], 16);
  AppendNumbers(&in, &rot.m[0][0], 16);
  AppendNumbers(&in, &scl.m[0][0], 16);
  const double tail[4] = {kMoverScale.x, kMoverScale.y, kMoverScale.z, (double)flags};
  AppendNumbers(&in, tail, 4);
  return RunPythonOracle(kItemOracle, in);
}

TEST_F(DeformTreeTest, WholeItemsTakeTheirMoveTurnAndScaleByTheirFlags) {
  ASSERT_EQ(Catch([] { DefineItemMover(); }), 0);
  const Matrix4 m = MoverMatrix();
  const Vector shift = {0.4, -1.0, 2.0};
  // Matrix4Compose's order is read back from the product: S must come first (row vectors).
  Vector probe = {1, 0, 0}, moved;
  Matrix4Multiply(&moved, &m, &probe);
  // The point (1, 0, 0) is scaled to length 1.5 and a turn keeps the length, so 1.5 after taking
  // off the shift proves that the scale came first. With the turn first, the three unequal factors
  // would act on a slanted vector and give another length.
  const double len = sqrt((moved.x - shift.x) * (moved.x - shift.x) + (moved.y - shift.y) * (moved.y - shift.y) +
                          (moved.z - shift.z) * (moved.z - shift.z));
  ASSERT_NEAR(len, 1.5, 1e-12);
  Matrix4 pos0 = Rigid(0.0, 0, 1.0, 2.0, -0.5), rot0, scl0;
  Matrix4CreateRotation(&rot0, 0.9, 1);
  const Vector s0 = {2.0, 1.0, 0.5};
  Matrix4CreateScale(&scl0, &s0);
  // Position alone, rotation and scale without position, and all three. The matrices are copied
  // anew for each case because DeformItemMove changes them in place.
  for (uint32_t flags : {1u, 6u, 7u}) {
    SCOPED_TRACE(flags);
    ItemMover data = {m, flags};
    XObject infl = XObjectAllocate("dfrmtest.items", &data, GUIDLookup(IKX_MESHINFLUENCE_IID_TEXT));
    XObject items = XObjectQuery(infl, GUIDLookup(IKX_ITEMINFLUENCE_IID_TEXT));
    Matrix4 pos = pos0, rot = rot0, scl = scl0;
    DeformItemMove(infl, items, 0, nullptr, &pos, &rot, &scl);
    std::vector<double> want = MovedByOracle(m, pos0, rot0, scl0, flags);
    ASSERT_EQ(want.size(), 48u);
    const Matrix4 *got[3] = {&pos, &rot, &scl};
    // One counter runs over all 48 numbers: k = 21 is matrix 1 (the rotation), row 1, column 1.
    for (int k = 0; k < 48; k++)
      EXPECT_NEAR(got[k / 16]->m[(k % 16) / 4][k % 4], want[k], 1e-5) << "matrix " << k / 16 << " element " << k % 16;
    XObjectRelease(items);
    XObjectRelease(infl);
  }
}

// ---- The modifier on mesh items ------------------------------------------------------------------
// A deformer item of a test type whose "deformObj" a test modifier fills
// with a bending influence over the points of its bound mesh; the mesh
// item's evaluated mesh against numpy.

struct MeshBend {
  // The bend's parameters, in the record that Turned takes.
  Bender bend;
  MemberInfluence walk;  // the bound mesh and the enumeration
  // How many times a mesh was bound or unbound through MBBind.
  int32_t binds = 0;
  double ramp[2] = {1.0, 0.0};  // the weight at p: a + b x, held to [0, 1]
};
MeshBend *MB(XObject self) { return static_cast<MeshBend *>(Data(self)); }
// Says that no weights are needed. The ramp of MBWeight still matters for members of a group,
// where the weights decide each member's share.
uint32_t MBFlags(XObject) { return DFRM_INFL_NOWEIGHTS; }
// The same walk as MemEnumerate, but that one cannot be used here: it takes the whole record for a
// MemberInfluence, whereas in a MeshBend the walk is only one part.
KxResult MBEnumerate(XObject self, XObject visitor, int32_t) {
  MemberInfluence *m = &MB(self)->walk;
  if (!m->mesh)
    return 0;
  m->visitor = visitor;
  MeshEnumerateVrts(m->mesh, 0, VisitPoint, m, nullptr, nullptr);
  m->current = nullptr;
  return 0;
}
Vertex *MBCurrent(XObject self, uint32_t *key) {
  *key = 0;
  return MB(self)->walk.current;
}
float MBWeight(XObject self, Vertex *, const FVector *p) {
  const double *r = MB(self)->ramp;
  return (float)std::min(std::max(r[0] + r[1] * p->x, 0.0), 1.0);
}
void MBOffset(XObject self, Vertex *, float w, const FVector *p, FVector *o) {
  double q[3];
  Turned(&MB(self)->bend, p, q);
  *o = {(float)(w * (q[0] - p->x)), (float)(w * (q[1] - p->y)), (float)(w * (q[2] - p->z))};
}
// Null unbinds here as well, and counts as a call. The mesh pointer is borrowed and is used by the
// next walk.
KxResult MBBind(XObject self, uint32_t, XObject mesh, XObject) {
  MB(self)->walk.mesh = mesh ? MeshExtractNEW(mesh) : nullptr;
  MB(self)->binds++;
  return 0;
}
XCOMMethod gMBMI[12] = {nullptr,
                        nullptr,
                        nullptr,
                        (XCOMMethod)MBFlags,
                        (XCOMMethod)InflPartitions,
                        (XCOMMethod)MBEnumerate,
                        (XCOMMethod)MBCurrent,
                        (XCOMMethod)InflSelect,
                        (XCOMMethod)MBWeight,
                        (XCOMMethod)MBOffset,
                        (XCOMMethod)MemNoBatch,
                        (XCOMMethod)InflBatchOffsets};
// The item's transform is ignored, so the bend takes place in the mesh's own space wherever the
// item stands.
KxResult MBSetTransform(XObject, uint32_t, const Matrix4 *) { return 0; }
XCOMMethod gMBDM[9] = {nullptr,
                       nullptr,
                       nullptr,
                       (XCOMMethod)InflMeshCount,
                       (XCOMMethod)InflMeshItem,
                       (XCOMMethod)InflPartition,
                       (XCOMMethod)MBBind,
                       (XCOMMethod)MBSetTransform,
                       (XCOMMethod)InflInvalidate};

// The test modifier: writes the item's influence object (gSourceObject
// unless the item has one of its own) into "deformObj", again whenever the
// item's "revision" changes.
XObject gSourceObject = nullptr;
// Influence objects for particular items, looked up before the common one. The map holds plain
// pointers without references: the test that fills it releases the objects, and TearDown clears
// the map.
std::map<CineItem *, XObject> gSources;
std::vector<CineItem *> gMoverTargets;  // the items a whole-item deformer of the tests moves
// What a test probe of a mesh's evaluated stack was told (see ProbeTest below).
struct Probe {
  CineItem *owner = nullptr, *mesh = nullptr;
  int32_t data = 0;
  std::vector<int32_t> codes;  // told for the mesh's stack
};
// There is one record for the whole program, since the probe modifier stays defined; the fixture
// resets it after each test.
Probe gProbe;
// The order of these calls gives the attribute indices used in SourceEvaluate: 0 is the output
// "deformObj", 1 the input "revision". A type without a "revision" channel gets only the first.
// The item itself serves as the instance.
void *SourceAlloc(void *, CineModEvalObj *eval, CineItem *item, XObject) {
  CineEval2AddChannel(eval, item, CineItemLookupChannel(item, "deformObj"), CINE_MODCHAN_OUTPUT);
  const int32_t revision = CineItemLookupChannel(item, "revision");
  if (revision >= 0)
    CineEval2AddChannel(eval, item, revision, CINE_MODCHAN_INPUT);
  return item;
}
void SourceEvaluate(void *, void *item, CineModAttrs *attrs, void *) {
  // The value is read and dropped. The influence pointers are plain globals whose change the
  // evaluation cannot see, so a test raises "revision" to have this run again and pick up the new
  // object.
  if (CineItemLookupChannel(static_cast<CineItem *>(item), "revision") >= 0)
    CineEval2AttrGetInt(attrs, 1);
  auto own = gSources.find(static_cast<CineItem *>(item));
  // An entry of the item's own wins over the common object, even if that entry is null.
  CineEval2AttrWriteObjRef(attrs, 0, own != gSources.end() ? own->second : gSourceObject);
}
// The places in this table decide which callback is which: allocation and evaluation are the
// second and third, the rest is unused.
const CineMod2Callbacks kSource = {nullptr, SourceAlloc, SourceEvaluate, nullptr, nullptr, nullptr,
                                   nullptr, nullptr,     nullptr,        nullptr, nullptr, nullptr};

// Fixture for deformers on evaluated mesh items. The source modifier puts a test's influence
// object into the deformer's "deformObj", the evaluation carries it to the mesh, and the helpers
// read the resulting points. One evaluation is kept between calls, so a test can choose between a
// new one and another pass of the same.
class DeformMeshTest : public IMeshSceneTest {
 protected:
  void SetUp() override {
    IMeshSceneTest::SetUp();
    ASSERT_EQ(DeformStartup(), 1);
    ASSERT_EQ(Catch([&] {
                const char *name = "test.meshbend";
                // The type is defined only the first time, since SetUp runs once per test in the
                // same program. Its code is looked up afterwards either way. The object type below
                // is guarded in the same manner.
                if (CineLookupType(name) <= 0) {
                  CinePackageDefine(name);
                  CinePackageAddChannel(name, CINE_CHANNEL("deformObj", 0, "objref"), CINE_VALUETYPE(0, NULL),
                                        CINE_INTERNAL, CINE_CHANNEL_END);
                  CinePackageAddChannel(name, CINE_CHANNEL("enable", 0, "boolean"), CINE_DEFINT(1),
                                        CINE_CHANNEL_END);
                  CinePackageAddChannel(name, CINE_CHANNEL("revision", 0, "integer"), CINE_DEFINT(0),
                                        CINE_CHANNEL_END);
                  CinePackageAddChannel(name, CINE_CHANNEL("probe", 0, "integer"), CINE_DEFINT(0),
                                        CINE_CHANNEL_END);
                  CineTypeAddTag(CineDefineType(0, 0, name), "deformer.channel", "deformObj");
                }
                type = CineLookupType(name);
                CineMod2Define("dfrmtest.source", name, nullptr, &kSource, nullptr, 127);
                if (!XCOMObjectDefined("dfrmtest.meshbend")) {
                  XCOMDefineObject("dfrmtest.meshbend", nullptr);
                  XCOMAddInterface("dfrmtest.meshbend", GUIDLookup(IKX_MESHINFLUENCE_IID_TEXT), gMBMI);
                  XCOMAddInterface("dfrmtest.meshbend", GUIDLookup(IKX_DEFORMER_IID_TEXT), gMBDM);
                }
              }),
              0);
    Settle();
    if (!SceneItem(scene))
      Make(DFRM_TYPE_SCENE);
  }
  // The evaluation belongs to the scene and goes before it. The globals are reset at the end so
  // that no pointer to a finished test's locals or objects reaches the next one.
  void TearDown() override {
    if (evaluation)
      CineEvalDestroy(evaluation);
    evaluation = nullptr;
    IMeshSceneTest::TearDown();
    DeformShutdown();
    gSourceObject = nullptr;
    gSources.clear();
    gMoverTargets.clear();
    gProbe = Probe();
  }
  // The evaluated positions of the mesh item in a new evaluation of the edit action.
  std::vector<float> Evaluated(CineItem *item) {
    // Throws away the evaluation kept so far, so nothing cached in it can help the result. The new
    // one stays in the fixture for EvaluatedAgain, for a change of time or for reading channels.
    if (evaluation)
      CineEvalDestroy(evaluation);
    evaluation = nullptr;
    EXPECT_EQ(Catch([&] {
                evaluation = CineEvalCreate(scene);
                CineEvalSetAction(evaluation, Edit());
              }),
              0);
    return EvaluatedAgain(item);
  }
  // The same, evaluating the current evaluation again.
  std::vector<float> EvaluatedAgain(CineItem *item) {
    // Needs an evaluation, so Evaluated or the test itself must have made one before. The result
    // is flat: number i is axis i % 3 of point i / 3. When the item has no evaluated mesh the
    // result is empty, which the callers notice by comparing sizes.
    std::vector<float> out;
    EXPECT_EQ(Catch([&] {
                CinemaEvaluate(evaluation);
                Mesh *m = IMeshGetEvalMesh(item, evaluation);
                if (!m)
                  return;
                for (int32_t i = 0;; i++) {
                  // Null marks the end of the points, so no separate count is needed.
                  Vertex *v = MeshVrtByIndex(m, i);
                  if (!v)
                    break;
                  float f[3];
                  MeshVertexPosF(m, v, f);
                  out.insert(out.end(), {f[0], f[1], f[2]});
                }
              }),
              0);
    return out;
  }
  // A deformer group, two members of the test type moved from the scene's root into it and a
  // mesh item, each deformer linked to the mesh item, whose edit-action mesh is a grid of
  // 15 x 15 points (xyz: their positions).
  void GroupOnGrid(CineItem **group, CineItem **a, CineItem **b, CineItem **meshItem, std::vector<double> *xyz) {
    *meshItem = Make(CineLookupType("mesh")), *group = Make(DFRM_TYPE_GROUP);
    *a = Make(type), *b = Make(type);
    // A failure here leaves only this helper, with the outputs unusable. The tests therefore call
    // it inside ASSERT_NO_FATAL_FAILURE and stop as well.
    ASSERT_TRUE(*meshItem && *group && *a && *b);
    Mesh *base = MeshCreate();
    for (int i = 0; i < 15; i++)
      for (int j = 0; j < 15; j++) {
        const double p[3] = {-1.5 + 0.2 * i, -1.0 + 0.15 * j, 0.1 * (i % 3)};
        Vertex *v = MeshNewVertex(base, p);
        float f[3];
        MeshVertexPosF(base, v, f);
        xyz->insert(xyz->end(), {f[0], f[1], f[2]});
      }
    HyGraph *tree = CinemaGraphHyGraph(CinemaGraphLookup(scene, "deformTree"));
    HyGraph *links = CinemaGraphHyGraph(CinemaGraphLookup(scene, "deformers"));
    ASSERT_EQ(InBlock([&] {
                // The mesh is handed to the action as the item's value and is not destroyed by the
                // test afterwards.
                CineActionSetCustom(Edit(), *meshItem, 38, base);
                for (CineItem *m : {*a, *b}) {
                  // The new members hang under the scene item at first; they are unlinked there
                  // and put at the end of the group, a before b. They also need their own links to
                  // the mesh, and so does the group.
                  HyGraphDeleteLink(tree, m, SceneItem(scene), nullptr);
                  HyGraphSetLink(tree, m, 0, *group, -1);
                  HyGraphAddLink(links, m, *meshItem);
                }
                HyGraphAddLink(links, *group, *meshItem);
              }),
              0);
  }
  // A falloff item holding the object in its "falloffObj", linked to the deformer, made
  // without undo so that it has no gradient; its strength keyed at each (time, value).
  CineItem *FalloffOn(CineItem *deformer, XObject object, const std::vector<std::pair<double, double>> &strength) {
    // Recording is suspended only while the item is made. The changes below run in a normal block.
    UndoSuspendBegin();
    CineItem *falloff = Make(DFRM_TYPE_FALLOFF);
    UndoSuspendEnd();
    EXPECT_TRUE(falloff);
    EXPECT_EQ(InBlock([&] {
                // An object channel takes a value of the "objref" type, so the object is wrapped
                // in a newly allocated value, which is then handed to the action. The caller keeps
                // its own reference to the object and releases it itself.
                ExoType *t = ExoTypeLookup(0, "objref");
                void *v = t->alloc(t);
                t->method(t, v, EXO_M_SET, object);
                CineActionSetCustom(Edit(), falloff, 29, v);
                // The pairs hold the time first and the value second, but CineActionSetValue wants
                // the value before the time, so the two are swapped here.
                for (const auto &key : strength)
                  CineActionSetValue(Edit(), falloff, 33, key.second, key.first, 0);
                HyGraphAddLink(CinemaGraphHyGraph(CinemaGraphLookup(scene, "deformers")), falloff, deformer);
              }),
              0);
    return falloff;
  }
  int32_t type = 0;
  CineEval *evaluation = nullptr;
};

// The basic path from end to end: one deformer linked to one mesh, its points compared with the
// closed form, then the deformer switched off and the points compared with the original ones.
TEST_F(DeformMeshTest, DeformersMoveTheirMeshesUnlessDisabled) {
  CineItem *meshItem = Make(CineLookupType("mesh")), *d = Make(type);
  ASSERT_TRUE(meshItem && d);
  Mesh *base = MeshCreate();
  std::vector<double> xyz;
  for (int i = 0; i < 20; i++)
    for (int j = 0; j < 20; j++) {
      const double p[3] = {-2.0 + 0.2 * i, -1.0 + 0.1 * j, 0.05 * ((i * j) % 7)};
      Vertex *v = MeshNewVertex(base, p);
      float f[3];
      MeshVertexPosF(base, v, f);
      xyz.insert(xyz.end(), {f[0], f[1], f[2]});
    }
  ASSERT_EQ(InBlock([&] {
              CineActionSetCustom(Edit(), meshItem, 38, base);
              HyGraphAddLink(CinemaGraphHyGraph(CinemaGraphLookup(scene, "deformers")), d, meshItem);
            }),
            0);
  // Turn about Z by 0.4 y around (0.5, 0, 0). The numbers appear again in head below and the two
  // must be kept the same, since the script sees only those.
  MeshBend bend{{0, 0.4, {0.5, 0.0, 0.0}}, {}, 0};
  XObject infl = XObjectAllocate("dfrmtest.meshbend", &bend, GUIDLookup(IKX_MESHINFLUENCE_IID_TEXT));
  gSourceObject = infl;
  Ord chain;
  OrdInit(&chain);
  DeformerMeshDeformList(meshItem, &chain);
  EXPECT_EQ(Items(chain), (std::vector<CineItem *>{d}));
  OrdFree(&chain);
  std::vector<float> got = Evaluated(meshItem);

  std::string in;
  const double head[5] = {0.0, 0.4, 0.5, 0.0, 0.0}, count = (double)xyz.size() / 3;
  AppendNumbers(&in, head, 5);
  AppendNumbers(&in, &count, 1);
  AppendNumbers(&in, xyz.data(), xyz.size());
  std::vector<double> want = RunPythonOracle(kBendOracle, in);
  // The sizes are compared with an ASSERT before the loop, so a missing mesh ends the test and is
  // not read past its end.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); i++)
    ASSERT_NEAR(got[i], want[i], 1e-5) << i;
  // Turned off through its enable channel, the deformer passes the mesh through.
  ASSERT_EQ(InBlock([&] { CineActionSetConstantInt(Edit(), d, CineItemLookupChannel(d, "enable"), 0); }), 0);
  // Switched off, the points must equal the stored floats exactly. A turn by 0 would come out
  // close, but not necessarily identical.
  got = Evaluated(meshItem);
  ASSERT_EQ(got.size(), xyz.size());
  for (size_t i = 0; i < got.size(); i++)
    ASSERT_EQ(got[i], (float)xyz[i]) << i;
  XObjectRelease(infl);
}

// One deformer on a mesh and on an instance of it: the instance bends with the mesh only while
// its "allowDeform" is on (it is off by default); the mesh bends either way (numpy).
TEST_F(DeformMeshTest, AnInstanceIsDeformedOnlyWhileItAllowsIt) {
  CineItem *meshItem = Make(CineLookupType("mesh")), *inst = Make(CineLookupType("meshInst")), *d = Make(type);
  ASSERT_TRUE(meshItem && inst && d);
  Mesh *base = MeshCreate();
  std::vector<double> xyz;
  for (int i = 0; i < 9; i++)
    for (int j = 0; j < 8; j++) {
      const double p[3] = {-1.2 + 0.3 * i, -0.9 + 0.25 * j, 0.1 * ((i * j) % 3)};
      Vertex *v = MeshNewVertex(base, p);
      float f[3];
      MeshVertexPosF(base, v, f);
      xyz.insert(xyz.end(), {f[0], f[1], f[2]});
    }
  HyGraph *links = CinemaGraphHyGraph(CinemaGraphLookup(scene, "deformers"));
  ASSERT_EQ(InBlock([&] {
              CineActionSetCustom(Edit(), meshItem, 38, base);
              // The instance takes its points from the mesh item, and the deformer is linked to
              // both items separately. The link alone does not make the instance bend.
              IInstSetSource(inst, meshItem);
              HyGraphAddLink(links, d, meshItem);
              HyGraphAddLink(links, d, inst);
            }),
            0);
  MeshBend bend{{0, 0.35, {0.2, -0.1, 0.0}}, {}, 0};
  XObject infl = XObjectAllocate("dfrmtest.meshbend", &bend, GUIDLookup(IKX_MESHINFLUENCE_IID_TEXT));
  gSourceObject = infl;
  std::string in;
  const double head[5] = {0.0, 0.35, 0.2, -0.1, 0.0}, count = (double)xyz.size() / 3;
  AppendNumbers(&in, head, 5);
  AppendNumbers(&in, &count, 1);
  AppendNumbers(&in, xyz.data(), xyz.size());
  const std::vector<double> bent = RunPythonOracle(kBendOracle, in);
  ASSERT_EQ(bent.size(), xyz.size());
  // The allowed case comes first, so the second one also shows that switching the channel off
  // takes the bend away again.
  for (int32_t allow : {1, 0}) {
    SCOPED_TRACE(allow ? "allowed" : "not allowed");
    ASSERT_EQ(InBlock([&] { CineActionSetConstantInt(Edit(), inst, DFRM_CHAN_INST_ALLOW, allow); }), 0);
    // This makes the evaluation from which the instance's mesh is read below, so it has to come
    // before that.
    const std::vector<float> mesh = Evaluated(meshItem);
    std::vector<float> instance;
    EXPECT_EQ(Catch([&] {
                Mesh *m = IInstGetEvalMesh(inst, evaluation);
                for (int32_t i = 0; m && MeshVrtByIndex(m, i); i++) {
                  float f[3];
                  MeshVertexPosF(m, MeshVrtByIndex(m, i), f);
                  instance.insert(instance.end(), {f[0], f[1], f[2]});
                }
              }),
              0);
    ASSERT_EQ(mesh.size(), xyz.size());
    ASSERT_EQ(instance.size(), xyz.size());
    // The mesh item has to bend in both cases. The instance is compared with the bent points or,
    // exactly, with the original ones.
    for (size_t i = 0; i < xyz.size(); i++) {
      ASSERT_NEAR(mesh[i], bent[i], 1e-5) << "mesh " << i;
      if (allow)
        ASSERT_NEAR(instance[i], bent[i], 1e-5) << "instance " << i;
      else
        ASSERT_EQ(instance[i], (float)xyz[i]) << "instance " << i;
    }
  }
  XObjectRelease(infl);
}

// A deformer of whole items (its item offers the item influence and names its targets): the
// modifier rewrites each target's world position, rotation and scale matrices as its flags say,
// against numpy on the matrices the target has with the deformer off.
KxResult MoverNoItems(XObject) { return gMoverTargets.empty() ? 1 : 0; }
// Index of the target being visited, -1 when no enumeration runs. MoverCurrent takes it as the
// sign whether there is a current item.
int32_t gMoverAt = -1;
// Sets the index before each visit, because the visitor asks for the item through MoverCurrent
// while it is being called. A nonzero answer ends the walk at once and is returned to the caller.
KxResult MoverEnumerate(XObject, XObject visitor) {
  for (gMoverAt = 0; gMoverAt < (int32_t)gMoverTargets.size(); gMoverAt++) {
    const KxResult rc = ((const IKxInfluenceVisitorMethods *)visitor->methods)->Visit(visitor);
    if (rc)
      return rc;
  }
  gMoverAt = -1;
  return 0;
}
// The index is checked at both ends, so outside an enumeration the answer is null together with a
// refusal.
KxResult MoverCurrent(XObject, XObject *item) {
  *item = gMoverAt >= 0 && gMoverAt < (int32_t)gMoverTargets.size() ? CineItemToExport(gMoverTargets[gMoverAt]) : nullptr;
  return *item ? 0 : KXe_NOTIMPL;
}
XCOMMethod gMoverIM[7] = {nullptr, nullptr, nullptr, (XCOMMethod)MoverNoItems, (XCOMMethod)MoverEnumerate,
                          (XCOMMethod)MoverCurrent, (XCOMMethod)ImFlags};
// The object carries no record: all movers share the global target list, so it makes no difference
// which item the object is made for.
XObject MoverAttach(CineItem *) {
  return XObjectAllocate("dfrmtest.movertargets", nullptr, GUIDLookup(IKX_ITEMINFLUENCE_IID_TEXT));
}
// Only the item-influence interface is offered. The identifiers are compared by their bytes, and a
// null one gives 0.
int32_t MoverOffers(void *, const GUID *iid) {
  return iid && !memcmp(iid, GUIDLookup(IKX_ITEMINFLUENCE_IID_TEXT), sizeof *iid);
}

// The work is split between two objects: the mover item itself offers the interface that names the
// targets, and the influence in its "deformObj" says how points move and gives the flags. The test
// checks that the modifier brings the two together.
TEST_F(DeformMeshTest, WholeItemTargetsMoveTurnAndScaleThroughTheModifier) {
  ASSERT_EQ(Catch([] {
              DefineItemMover();
              if (!XCOMObjectDefined("dfrmtest.movertargets")) {
                XCOMDefineObject("dfrmtest.movertargets", nullptr);
                XCOMAddInterface("dfrmtest.movertargets", GUIDLookup(IKX_ITEMINFLUENCE_IID_TEXT), gMoverIM);
              }
              const char *name = "test.itemmover";
              if (CineLookupType(name) <= 0) {
                CinePackageDefine(name);
                CinePackageAddChannel(name, CINE_CHANNEL("deformObj", 0, "objref"), CINE_VALUETYPE(0, NULL),
                                      CINE_INTERNAL, CINE_CHANNEL_END);
                CinePackageAddChannel(name, CINE_CHANNEL("enable", 0, "boolean"), CINE_DEFINT(1), CINE_CHANNEL_END);
                CinePackageAttachFunc(name, MoverAttach, MoverOffers);
                CineTypeAddTag(CineDefineType(0, 0, name), "deformer.channel", "deformObj");
              }
              CineMod2Define("dfrmtest.moversource", name, nullptr, &kSource, nullptr, 127);
            }),
            0);
  Settle();
  CineItem *target = Make(3), *mover = Make(CineLookupType("test.itemmover"));
  ASSERT_TRUE(target && mover);
  // The target's own world position, rotation and scale matrices, stored in the action.
  Matrix4 placed[3];
  // Position, rotation and scale are stored as three separate matrices, in the order of the three
  // channels that start at DFRM_CHAN_WPOS.
  placed[0] = Rigid(0.0, 0, 1.0, 2.0, -0.5);
  Matrix4CreateRotation(&placed[1], 0.9, 1);
  const Vector s0 = {1.5, 1.0, 0.5};
  Matrix4CreateScale(&placed[2], &s0);
  ASSERT_EQ(InBlock([&] {
              for (int k = 0; k < 3; k++)
                *static_cast<Matrix4 *>(CineActionWriteCustom(Edit(), target, DFRM_CHAN_WPOS + k)) = placed[k];
            }),
            0);
  gMoverTargets = {target};
  const Matrix4 m = MoverMatrix();
  ItemMover data = {m, 0};
  XObject infl = XObjectAllocate("dfrmtest.items", &data, GUIDLookup(IKX_MESHINFLUENCE_IID_TEXT));
  // Entered for this item only, so the common source object stays null.
  gSources[mover] = infl;
  // The target's three world matrices in a new evaluation.
  auto read = [&](Matrix4 out[3]) {
    // Every reading uses a new evaluation, which leaves no room for values kept from the reading
    // before.
    if (evaluation)
      CineEvalDestroy(evaluation);
    evaluation = nullptr;
    EXPECT_EQ(Catch([&] {
                evaluation = CineEvalCreate(scene);
                CineEvalSetAction(evaluation, Edit());
                CinemaEvaluate(evaluation);
                for (int k = 0; k < 3; k++) {
                  const Matrix4 *v = (const Matrix4 *)CineEvalChannelVal(evaluation, target, DFRM_CHAN_WPOS + k);
                  // A channel without a value reads as the identity, so the comparison then fails
                  // with numbers and does not follow a null pointer.
                  v ? (void)(out[k] = *v) : Matrix4Ident(&out[k]);
                }
              }),
              0);
  };
  const int32_t enable = CineItemLookupChannel(mover, "enable");
  // For each set of flags the mover is first switched off and the matrices are read, then switched
  // on and read again. The expected values are computed from the first reading.
  for (uint32_t flags : {1u, 6u, 7u}) {
    SCOPED_TRACE(flags);
    data.flags = flags;
    Matrix4 before[3], after[3];
    ASSERT_EQ(InBlock([&] { CineActionSetConstantInt(Edit(), mover, enable, 0); }), 0);
    read(before);
    // While the mover is off, the matrices must be exactly those stored. This also proves that the
    // reading used as the starting point is not already moved.
    for (int k = 0; k < 48; k++)
      ASSERT_EQ(before[k / 16].m[(k % 16) / 4][k % 4], placed[k / 16].m[(k % 16) / 4][k % 4]) << "off: " << k;
    ASSERT_EQ(InBlock([&] { CineActionSetConstantInt(Edit(), mover, enable, 1); }), 0);
    read(after);
    const std::vector<double> want = MovedByOracle(m, before[0], before[1], before[2], flags);
    ASSERT_EQ(want.size(), 48u);
    for (int k = 0; k < 48; k++)
      EXPECT_NEAR(after[k / 16].m[(k % 16) / 4][k % 4], want[k], 1e-5) << "matrix " << k / 16 << " element " << k % 16;
  }
  // The evaluation is removed before the influence object it may still refer to is released, and
  // the target list is emptied.
  if (evaluation)
    CineEvalDestroy(evaluation);
  evaluation = nullptr;
  gMoverTargets.clear();
  XObjectRelease(infl);
}

// A probe reading a mesh's evaluated stack into its owner's "probe" channel: it keeps data in
// the cache, so the evaluation tells it each change code of the stack computed outside its run.
// The modifier stays defined after the test: its record (gProbe) is global, reset by the fixture.
int32_t ProbeTest(void *, CineItem *item) { return item && item == gProbe.owner; }
// The mesh's stack becomes attribute 0, an input, and the owner's "probe" channel attribute 1, an
// output. The evaluation therefore has to compute the mesh before the probe can run.
void *ProbeAlloc(void *, CineModEvalObj *eval, CineItem *item, XObject) {
  Probe *p = &gProbe;
  CineEval2AddChannel(eval, p->mesh, DFRM_CHAN_MESH_STACK, CINE_MODCHAN_INPUT);
  CineEval2AddChannel(eval, item, CineItemLookupChannel(item, "probe"), CINE_MODCHAN_OUTPUT);
  return p;
}
// attrs lies inside its CineModInst as the member source, so subtracting that member's offset
// gives the instance. Setting cache data on it is what has the evaluation report changes to
// ProbeTold; without it the list of codes would stay empty.
void ProbeEvaluate(void *, void *instance, CineModAttrs *attrs, void *) {
  CineEval2AttrReadVal(attrs, 0);
  CineModInst *inst = (CineModInst *)((char *)attrs - offsetof(CineModInst, source));
  Mod_SetCacheData(inst, &static_cast<Probe *>(instance)->data);
  CineEval2AttrSetInt(attrs, 1, 1);
}
// The cached data is a field of the global record, so there is nothing to free.
void ProbeRelease(void *, void *, void *) {}
// Notes only codes for the watched mesh's stack, in the order in which they arrive, and ignores
// other items and channels.
void ProbeTold(void *, void *instance, CineItem *item, int32_t channel, int32_t code) {
  Probe *p = static_cast<Probe *>(instance);
  if (item == p->mesh && channel == DFRM_CHAN_MESH_STACK)
    p->codes.push_back(code);
}
const CineMod2Callbacks kProbe = {ProbeTest, ProbeAlloc, ProbeEvaluate, nullptr,      nullptr, nullptr,
                                  nullptr,   nullptr,    ProbeRelease,  ProbeTold, nullptr, nullptr};

// What the deformer hands on with the mesh it evaluates: a new filter (anything changed), then,
// with a new influence over the same stack, the kept filter (only positions changed) whose
// points bend by the new influence (numpy); turned off, the mesh passes through (anything).
TEST_F(DeformMeshTest, TheDeformerReportsWhatChangedWithItsMesh) {
  CineItem *meshItem = Make(CineLookupType("mesh")), *d = Make(type);
  ASSERT_TRUE(meshItem && d);
  Mesh *base = MeshCreate();
  std::vector<double> xyz;
  for (int i = 0; i < 10; i++)
    for (int j = 0; j < 6; j++) {
      const double p[3] = {-1.0 + 0.25 * i, -0.6 + 0.3 * j, 0.05 * ((i + j) % 4)};
      Vertex *v = MeshNewVertex(base, p);
      float f[3];
      MeshVertexPosF(base, v, f);
      xyz.insert(xyz.end(), {f[0], f[1], f[2]});
    }
  ASSERT_EQ(InBlock([&] {
              CineActionSetCustom(Edit(), meshItem, 38, base);
              HyGraphAddLink(CinemaGraphHyGraph(CinemaGraphLookup(scene, "deformers")), d, meshItem);
            }),
            0);
  // The owner and the mesh are filled in before the modifier is defined, because ProbeTest accepts
  // an item only if it is the recorded owner and ProbeAlloc uses the mesh.
  Probe &probe = gProbe;
  probe.owner = d;
  probe.mesh = meshItem;
  ASSERT_EQ(Catch([&] { CineMod2Define("dfrmtest.probe", nullptr, nullptr, &kProbe, nullptr, 127); }), 0);
  Settle();
  const int32_t probeChannel = CineItemLookupChannel(d, "probe"), revision = CineItemLookupChannel(d, "revision");
  const int32_t enable = CineItemLookupChannel(d, "enable");
  // Compares with a bend about Z for the given parameters; the leading 0 in head selects the bend
  // in the script.
  auto expect = [&](const Bender &b, const std::vector<float> &got) {
    std::string in;
    const double head[5] = {0.0, b.k, b.c[0], b.c[1], b.c[2]}, count = (double)xyz.size() / 3;
    AppendNumbers(&in, head, 5);
    AppendNumbers(&in, &count, 1);
    AppendNumbers(&in, xyz.data(), xyz.size());
    const std::vector<double> want = RunPythonOracle(kBendOracle, in);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++)
      ASSERT_NEAR(got[i], want[i], 1e-5) << i;
  };
  MeshBend first{{0, 0.3, {0.4, 0.0, 0.0}}, {}, 0}, second{{0, -0.45, {-0.2, 0.1, 0.0}}, {}, 0};
  XObject a = XObjectAllocate("dfrmtest.meshbend", &first, GUIDLookup(IKX_MESHINFLUENCE_IID_TEXT));
  XObject b = XObjectAllocate("dfrmtest.meshbend", &second, GUIDLookup(IKX_MESHINFLUENCE_IID_TEXT));
  gSourceObject = a;
  expect(first.bend, Evaluated(meshItem));
  // Reading the owner's channel makes the probe run and leave its data in the cache. Without this
  // there would be nobody to tell about the next change.
  EXPECT_EQ(Catch([&] { CineEvalChannelInt(evaluation, d, probeChannel); }), 0);  // the probe keeps its data
  // Each step gives the influence, the switch, the expected shape and the one code that should be
  // reported. In the second step the influence stays as it is, so the switch alone causes the
  // change.
  struct Step {
    const char *name;
    XObject influence;
    int32_t on;
    const Bender *bend;  // null: the mesh as it was
    int32_t code;
  } steps[] = {{"a new influence", b, 1, &second.bend, (int32_t)DFRM_CHANGE_POSITIONS},
               {"turned off", b, 0, nullptr, 0}};
  int32_t rev = 0;
  for (const Step &k : steps) {
    SCOPED_TRACE(k.name);
    // Cleared before the change is made, so the list holds only what this step causes.
    probe.codes.clear();
    gSourceObject = k.influence;
    // The revision goes up in each step, because replacing the global pointer by itself would not
    // be noticed by the evaluation.
    ASSERT_EQ(InBlock([&] {
                CineActionSetConstantInt(Edit(), d, revision, ++rev);
                CineActionSetConstantInt(Edit(), d, enable, k.on);
              }),
              0);
    const std::vector<float> got = EvaluatedAgain(meshItem);
    if (k.bend) {
      expect(*k.bend, got);
    } else {
      ASSERT_EQ(got.size(), xyz.size());
      for (size_t i = 0; i < got.size(); i++)
        ASSERT_EQ(got[i], (float)xyz[i]) << i;
    }
    // Exactly one code is expected: a second report in the same pass would fail the comparison,
    // even with the same value.
    EXPECT_EQ(probe.codes, std::vector<int32_t>{k.code});
    // Runs the probe again, so that it is registered for the next step as it was for this one.
    EXPECT_EQ(Catch([&] { CineEvalChannelInt(evaluation, d, probeChannel); }), 0);
  }
  // The evaluation goes first, since it may still refer to the influences released below.
  CineEvalDestroy(evaluation);
  evaluation = nullptr;
  gSourceObject = nullptr;
  XObjectRelease(a);
  XObjectRelease(b);
}

// Points whose mark word has its top bit set are left out of the deformer's point list: they
// keep their place while the others bend as the closed form says.
TEST_F(DeformMeshTest, MarkedPointsAreLeftWhereTheyAre) {
  // Marks every third point of a 12 x 12 grid, 48 of 144, and bends the mesh. One evaluation thus
  // shows both the points that stay and the points that move.
  CineItem *meshItem = Make(CineLookupType("mesh")), *d = Make(type);
  ASSERT_TRUE(meshItem && d);
  Mesh *base = MeshCreate();
  std::vector<double> xyz;
  std::vector<bool> marked;
  for (int i = 0; i < 12; i++)
    for (int j = 0; j < 12; j++) {
      const double p[3] = {-2.0 + 0.3 * i, -1.0 + 0.2 * j, 0.1 * ((i + j) % 5)};
      Vertex *v = MeshNewVertex(base, p);
      float f[3];
      MeshVertexPosF(base, v, f);
      xyz.insert(xyz.end(), {f[0], f[1], f[2]});
      // Marks beside the top bit alone do not count.
      const bool top = (i * 12 + j) % 3 == 0;
      // Both values share the lowest bit; they differ in the top bit of the 16-bit word, 0x8000,
      // against the one below it, 0x4000. A test for "any mark" would leave all the points where
      // they are.
      MeshMarkVertex(v, top ? 0x8001u : 0x4001u);
      marked.push_back(top);
    }
  ASSERT_EQ(InBlock([&] {
              CineActionSetCustom(Edit(), meshItem, 38, base);
              HyGraphAddLink(CinemaGraphHyGraph(CinemaGraphLookup(scene, "deformers")), d, meshItem);
            }),
            0);
  MeshBend bend{{0, 0.4, {0.5, 0.0, 0.0}}, {}, 0};
  XObject infl = XObjectAllocate("dfrmtest.meshbend", &bend, GUIDLookup(IKX_MESHINFLUENCE_IID_TEXT));
  gSourceObject = infl;
  const std::vector<float> got = Evaluated(meshItem);
  std::string in;
  const double head[5] = {0.0, 0.4, 0.5, 0.0, 0.0}, count = (double)xyz.size() / 3;
  AppendNumbers(&in, head, 5);
  AppendNumbers(&in, &count, 1);
  AppendNumbers(&in, xyz.data(), xyz.size());
  const std::vector<double> want = RunPythonOracle(kBendOracle, in);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); i++) {
    // got holds three numbers per point, marked one entry, hence the division. Marked points must
    // keep their value exactly, the others follow the closed form.
    if (marked[i / 3])
      ASSERT_EQ(got[i], (float)xyz[i]) << i;
    else
      ASSERT_NEAR(got[i], want[i], 1e-5) << i;
  }
  XObjectRelease(infl);
}


TEST_F(DeformMeshTest, AGroupBlendsItsMembersOnTheirMesh) {
  // The group type with its channels, unless the unit's start-up made it.
  ASSERT_EQ(Catch([&] {
              // The channels are set up here only if the deform unit did not define the group type
              // itself. ints and defaults are parallel arrays: for example, "limitMax" starts at 3
              // while "limitEnable" starts at 0.
              if (CineLookupType("deformGroup") != DFRM_TYPE_GROUP) {
                const char *name = "deformGroup";
                CinePackageDefine(name);
                CinePackageAddChannel(name, CINE_CHANNEL("deformObj", 0, "objref"), CINE_VALUETYPE(0, NULL),
                                      CINE_INTERNAL, CINE_CHANNEL_END);
                const char *ints[] = {"enable", "interpolation", "limitEnable", "limitMax"};
                const int32_t defaults[] = {1, 0, 0, 3};
                for (int k = 0; k < 4; k++)
                  CinePackageAddChannel(name, CINE_CHANNEL(ints[k], 0, "integer"), CINE_DEFINT(defaults[k]),
                                        CINE_CHANNEL_END);
                CinePackageAddChannel(name, CINE_CHANNEL("threshold", 0, "percent"), CINE_DEFAULT(0.0),
                                      CINE_CHANNEL_END);
                CinePackageAddChannel(name, CINE_CHANNEL("sharpness", 0, "float"), CINE_DEFAULT(0.0),
                                      CINE_CHANNEL_END);
                CineTypeAddTag(CineDefineType(DFRM_TYPE_GROUP, 0, name), "deformer.channel", "deformObj");
              }
            }),
            0);
  Settle();
  CineItem *meshItem = nullptr, *group = nullptr, *a = nullptr, *b = nullptr;
  std::vector<double> xyz;
  ASSERT_NO_FATAL_FAILURE(GroupOnGrid(&group, &a, &b, &meshItem, &xyz));
  // Both members keep the default ramp, so each weighs 1 at every point and has half the say after
  // normalising.
  MeshBend bendA{{0, 0.4, {0.5, 0.0, 0.0}}, {}, 0}, bendB{{0, -0.25, {-0.5, 0.2, 0.0}}, {}, 0};
  XObject ia = XObjectAllocate("dfrmtest.meshbend", &bendA, GUIDLookup(IKX_MESHINFLUENCE_IID_TEXT));
  XObject ib = XObjectAllocate("dfrmtest.meshbend", &bendB, GUIDLookup(IKX_MESHINFLUENCE_IID_TEXT));
  // Each member gets an influence of its own; with the common source object both would bend alike
  // and the blend could not be told from a single member.
  gSources[a] = ia;
  gSources[b] = ib;
  // The members act through the group only.
  Ord chain;
  OrdInit(&chain);
  DeformerMeshDeformList(meshItem, &chain);
  // The two members and the group are all linked to the mesh, yet only the group appears: the
  // members must not be applied a second time on their own.
  EXPECT_EQ(Items(chain), (std::vector<CineItem *>{group}));
  OrdFree(&chain);
  Ord members;
  OrdInit(&members);
  DeformGroupMembers(group, &members);
  // The members come in the order in which they were put under the group.
  EXPECT_EQ(Items(members), (std::vector<CineItem *>{a, b}));
  OrdFree(&members);
  // "local": each member at its weight, 1/2 each after normalising; then member b turned off
  // and on again (each evaluation starts from the mesh beneath, not from its last result).
  struct Case {
    const char *name;
    bool bOn;
  } cases[] = {{"both", true}, {"a alone", false}, {"both again", true}};
  // Member b is on, off and on again. The third case must give the first one's points again, which
  // it would not if an earlier result were used as the starting mesh.
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_EQ(InBlock([&] { CineActionSetConstantInt(Edit(), b, CineItemLookupChannel(b, "enable"), k.bOn); }), 0);
    std::vector<float> got = Evaluated(meshItem);
    std::vector<double> want[2];
    // The script is run for each member alone; the blend is then formed here from the two results.
    for (int m = 0; m < 2; m++) {
      const Bender &bd = m ? bendB.bend : bendA.bend;
      std::string in;
      const double head[5] = {0.0, bd.k, bd.c[0], bd.c[1], bd.c[2]}, count = (double)xyz.size() / 3;
      AppendNumbers(&in, head, 5);
      AppendNumbers(&in, &count, 1);
      AppendNumbers(&in, xyz.data(), xyz.size());
      want[m] = RunPythonOracle(kBendOracle, in);
      ASSERT_EQ(want[m].size(), xyz.size());
    }
    ASSERT_EQ(got.size(), xyz.size());
    for (size_t i = 0; i < got.size(); i++) {
      // If a would move a coordinate by 0.2 and b by -0.1, the group moves it by 0.5 * 0.2 - 0.5 *
      // 0.1 = 0.05. With b off, a's weight normalises to 1 and the full offset of a is expected,
      // not half of it.
      const double expect = k.bOn ? xyz[i] + 0.5 * (want[0][i] - xyz[i]) + 0.5 * (want[1][i] - xyz[i]) : want[0][i];
      ASSERT_NEAR(got[i], expect, 1e-5) << i;
    }
  }
  XObjectRelease(ia);
  XObjectRelease(ib);
}

// The group's settings as a model: the members' weights at each point (a + b x, held to
// [0, 1], times s clamp((x + 5) / 10, 0, 1) for a member under a falloff of strength s (s < 0
// none); those above 0 in member order, a point that none weighs staying where it is), raised
// to 2^sharpness, normalised, cut below the threshold, cut to the largest limit (0 none),
// normalised again after a cut; the offsets of the members' turns about Z by k y about c,
// summed by those weights.
const char *const kGroupBlend = R"(
import sys
import numpy as np
v = np.array(sys.stdin.read().split(), dtype=float)
sharp, thr, limit, m = v[0], v[1], int(v[2]), int(v[3])
mem = v[4:4 + 7 * m].reshape(m, 7); n = int(v[4 + 7 * m]); P = v[5 + 7 * m:].reshape(n, 3)
f32 = np.float32
def weight(a, b, s, x):
    w = f32(min(max(a + b * x, 0.0), 1.0))
    return w if s < 0 else f32(f32(f32(s) * f32(min(max((f32(x) + f32(5)) / f32(10), 0), 1))) * w)
for p in P:
    ws = [(weight(a, b, s, p[0]), i) for i, (a, b, k, cx, cy, cz, s) in enumerate(mem)]
    ws = [(w, i) for w, i in ws if w > 0]
    if not ws:  # no member weighs the point: it stays
        print(*p)
        continue
    w = np.array([x for x, _ in ws], dtype=np.float32).astype(float) ** (2.0 ** sharp)
    idx = [i for _, i in ws]
    w = w / w.sum()
    keep = [j for j in range(len(w)) if not w[j] < thr]
    if limit and len(keep) > limit:
        keep = sorted(keep, key=lambda j: -w[j])[:limit]
    cut = len(keep) < len(w)
    w, idx = w[keep], [idx[j] for j in keep]
    if cut and len(w):
        w = w / w.sum()
    o = np.zeros(3)
    for wj, i in zip(w, idx):
        a, b, k, cx, cy, cz, s = mem[i]
        d = p - [cx, cy, cz]; t = k * p[1]
        q = np.array([np.cos(t) * d[0] - np.sin(t) * d[1], np.sin(t) * d[0] + np.cos(t) * d[1], d[2]]) + [cx, cy, cz]
        o += wj * (q - p)
    print(*(p + o))
)";

// The model's moved points for the members, each with the strength of a falloff on it (< 0 none).
std::vector<double> GroupBlendModel(double sharp, double thr, int limit,
                                    const std::vector<std::pair<const MeshBend *, double>> &members,
                                    const std::vector<double> &xyz) {
  // Writes the settings and then seven numbers per member in the order the script unpacks them:
  // the two ramp numbers, k, the centre and the falloff's strength. The count and the points
  // follow. Members must be given in their order in the group, since that order decides between
  // equal weights.
  std::string in;
  const double head[4] = {sharp, thr, (double)limit, (double)members.size()};
  AppendNumbers(&in, head, 4);
  for (const auto &m : members) {
    const MeshBend *b = m.first;
    const double row[7] = {b->ramp[0], b->ramp[1], b->bend.k, b->bend.c[0], b->bend.c[1], b->bend.c[2], m.second};
    AppendNumbers(&in, row, 7);
  }
  const double count = (double)xyz.size() / 3;
  AppendNumbers(&in, &count, 1);
  AppendNumbers(&in, xyz.data(), xyz.size());
  return RunPythonOracle(kGroupBlend, in);
}

// The group's sharpness and threshold keyed over two frames, and its limit, reshape the
// members' weights on their mesh as the model says: frame 0, then frame 1 in the same
// evaluation, frame 0 again, and the limit at frame 1; then a falloff on one member, its
// strength keyed over the two frames, weighs that member anew at each frame.
TEST_F(DeformMeshTest, AGroupsKeyedSettingsReshapeItsMembersWeights) {
  // Takes the same two members through a sequence of changes within one evaluation, so every step
  // also tests that the group notices a change of time, of a setting or of a falloff.
  Settle();
  CineItem *meshItem = nullptr, *group = nullptr, *a = nullptr, *b = nullptr;
  std::vector<double> xyz;
  ASSERT_NO_FATAL_FAILURE(GroupOnGrid(&group, &a, &b, &meshItem, &xyz));
  // a weighs 0.6 + 0.3 x, b 0.3 - 0.3 x (nothing from x = 1 on).
  MeshBend bendA{{0, 0.4, {0.5, 0.0, 0.0}}, {}, 0, {0.6, 0.3}};
  MeshBend bendB{{0, -0.25, {-0.5, 0.2, 0.0}}, {}, 0, {0.3, -0.3}};
  XObject ia = XObjectAllocate("dfrmtest.meshbend", &bendA, GUIDLookup(IKX_MESHINFLUENCE_IID_TEXT));
  XObject ib = XObjectAllocate("dfrmtest.meshbend", &bendB, GUIDLookup(IKX_MESHINFLUENCE_IID_TEXT));
  gSources[a] = ia;
  gSources[b] = ib;
  const int32_t sharpness = CineItemLookupChannel(group, "sharpness");
  const int32_t threshold = CineItemLookupChannel(group, "threshold");
  // At x = 0 the members weigh 0.6 and 0.3. In frame 0 (sharpness 0, threshold 0.1) they become
  // 2/3 and 1/3 and both stay. In frame 1 (sharpness 1, threshold 0.3) the squares 0.36 and 0.09
  // become 0.8 and 0.2, b falls below the threshold and a takes over alone.
  ASSERT_EQ(InBlock([&] {
              CineActionSetConstantInt(Edit(), group, CineItemLookupChannel(group, "interpolation"), 1);  // linear
              CineActionSetValue(Edit(), group, sharpness, 0.0, 0.0, 0);
              CineActionSetValue(Edit(), group, sharpness, 1.0, 1.0, 0);
              CineActionSetValue(Edit(), group, threshold, 0.1, 0.0, 0);
              CineActionSetValue(Edit(), group, threshold, 0.3, 1.0, 0);
            }),
            0);
  // The negative default means no falloff on a. Member b never has one, so its strength is fixed
  // at -1.
  auto expect = [&](const std::vector<float> &got, double sharp, double thr, int limit, double strengthA = -1.0) {
    const std::vector<double> want = GroupBlendModel(sharp, thr, limit, {{&bendA, strengthA}, {&bendB, -1.0}}, xyz);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++)
      ASSERT_NEAR(got[i], want[i], 2e-5) << i;
  };
  {
    SCOPED_TRACE("frame 0");
    // The first step makes the evaluation that all the later steps go on using.
    expect(Evaluated(meshItem), 0.0, 0.1, 0);
  }
  {
    SCOPED_TRACE("frame 1");
    // Only the time moves; nothing in the scene is edited. The keyed sharpness and threshold have
    // to reach the group through the evaluation.
    CineEvalSetTime(evaluation, 1.0);
    expect(EvaluatedAgain(meshItem), 1.0, 0.3, 0);
  }
  {
    SCOPED_TRACE("frame 0 again");
    CineEvalSetTime(evaluation, 0.0);
    // Going back must restore the result of frame 0. If the weights reshaped in frame 1 were kept
    // and reshaped again, this step would show it.
    expect(EvaluatedAgain(meshItem), 0.0, 0.1, 0);
  }
  {
    SCOPED_TRACE("limit 0 at frame 1: the largest weight alone");
    ASSERT_EQ(InBlock([&] {
                CineActionSetConstantInt(Edit(), group, CineItemLookupChannel(group, "limitEnable"), 1);
                CineActionSetConstantInt(Edit(), group, CineItemLookupChannel(group, "limitMax"), 0);
              }),
              0);
    CineEvalSetTime(evaluation, 1.0);
    // The channel holds 0 while the limit is on, and the model is given 1: in the script 0 would
    // mean no limit at all, whereas the group keeps its largest weight.
    expect(EvaluatedAgain(meshItem), 1.0, 0.3, 1);
  }
  // A falloff (a ramp in x) linked to member a, made without undo so that it has no gradient.
  ASSERT_EQ(Catch([] { DefineFixtureObjects(); }), 0);
  FixtureFalloff ramp{1};
  XObject raw = XObjectAllocate("dfrmtest.falloff", &ramp, GUIDLookup(IKX_FALLOFF_IID_TEXT));
  ASSERT_EQ(InBlock([&] {
              // The limit is switched off again, so the falloff steps differ from the first ones
              // only by the falloff.
              CineActionSetConstantInt(Edit(), group, CineItemLookupChannel(group, "limitEnable"), 0);
            }),
            0);
  // The strength goes from 0.5 in frame 0 to 1 in frame 1 and multiplies the ramp. At x = 0 the
  // ramp gives 0.5, so in frame 0 member a weighs 0.6 * 0.25 = 0.15 against b's 0.3 and ends with
  // one third of the blend.
  ASSERT_TRUE(FalloffOn(a, raw, {{0.0, 0.5}, {1.0, 1.0}}));
  // Forward and back again, as before, this time for a change that comes from the linked falloff
  // and not from the group's own channels.
  for (const double frame : {0.0, 1.0, 0.0}) {
    SCOPED_TRACE(testing::Message() << "falloff on a, frame " << frame);
    CineEvalSetTime(evaluation, frame);
    expect(EvaluatedAgain(meshItem), frame, frame == 0.0 ? 0.1 : 0.3, 0, frame == 0.0 ? 0.5 : 1.0);
  }
  XObjectRelease(raw);
  XObjectRelease(ia);
  XObjectRelease(ib);
}

// A falloff linked to the group weighs the group's blend: each point moves by the falloff's
// weight there times the members' linear blend (the model); a member added to the group
// between two passes of one evaluation blends in on the second pass.
TEST_F(DeformMeshTest, AGroupUnderAFalloffBlendsTheMembersItHasAtEachPass) {
  Settle();
  CineItem *meshItem = nullptr, *group = nullptr, *a = nullptr, *b = nullptr;
  std::vector<double> xyz;
  ASSERT_NO_FATAL_FAILURE(GroupOnGrid(&group, &a, &b, &meshItem, &xyz));
  // a weighs nothing from x = 0.5 on, b nothing from x = 1 on: the first pass leaves those points.
  MeshBend bends[3] = {{{0, 0.4, {0.5, 0.0, 0.0}}, {}, 0, {0.2, -0.4}},
                       {{0, -0.25, {-0.5, 0.2, 0.0}}, {}, 0, {0.3, -0.3}},
                       {{0, 0.7, {0.0, -0.4, 0.0}}, {}, 0, {0.45, 0.0}}};
  XObject sources[3];
  for (int k = 0; k < 3; k++)
    sources[k] = XObjectAllocate("dfrmtest.meshbend", &bends[k], GUIDLookup(IKX_MESHINFLUENCE_IID_TEXT));
  gSources[a] = sources[0];
  gSources[b] = sources[1];
  ASSERT_EQ(Catch([] { DefineFixtureObjects(); }), 0);
  FixtureFalloff ramp{1};
  XObject raw = XObjectAllocate("dfrmtest.falloff", &ramp, GUIDLookup(IKX_FALLOFF_IID_TEXT));
  const double strength = 0.5;
  ASSERT_EQ(InBlock([&] {
              CineActionSetConstantInt(Edit(), group, CineItemLookupChannel(group, "interpolation"), 1);  // linear
            }),
            0);
  // The falloff is linked to the group, not to a member. It therefore scales the finished blend
  // and does not shift the shares between members.
  ASSERT_TRUE(FalloffOn(group, raw, {{0.0, strength}}));
  // The model's points for the first n members, each moved by the falloff's share of its offset.
  auto expect = [&](const std::vector<float> &got, int members) {
    // The first rows of bends are used, in the order in which the members join the group. None has
    // a falloff of its own, hence -1.
    std::vector<std::pair<const MeshBend *, double>> rows;
    for (int k = 0; k < members; k++)
      rows.emplace_back(&bends[k], -1.0);
    const std::vector<double> blended = GroupBlendModel(0.0, 0.0, 0, rows, xyz);
    ASSERT_EQ(got.size(), blended.size());
    for (size_t i = 0; i < got.size(); i++) {
      // i - i % 3 is the index of the point's x, needed for its y and z as well. At x = 0 the
      // share is 0.5 * 0.5 = 0.25, so a quarter of the blended offset is expected.
      const double x = xyz[i - i % 3], f = strength * std::min(1.0, std::max(0.0, (x + 5.0) / 10.0));
      ASSERT_NEAR(got[i], xyz[i] + f * (blended[i] - xyz[i]), 2e-5) << i;
    }
  };
  {
    SCOPED_TRACE("two members");
    const std::vector<float> got = Evaluated(meshItem);
    expect(got, 2);
    // Counts the points whose three coordinates are all unchanged. The last two columns lie at x =
    // 1.1 and 1.3, where both ramps have reached 0; with 15 points each this makes 30. The column
    // at 0.9 still gets a small weight from b.
    size_t still = 0;
    for (size_t i = 0; i + 2 < got.size(); i += 3)
      still += got[i] == (float)xyz[i] && got[i + 1] == (float)xyz[i + 1] && got[i + 2] == (float)xyz[i + 2];
    EXPECT_EQ(still, 30u);  // the two columns from x = 1 on
  }
  CineItem *c = Make(type);
  ASSERT_TRUE(c);
  // The influence is registered before the new member is linked, so the source modifier finds it
  // when the member is first evaluated.
  gSources[c] = sources[2];
  ASSERT_EQ(InBlock([&] {
              HyGraph *tree = CinemaGraphHyGraph(CinemaGraphLookup(scene, "deformTree"));
              // The new member is taken from the scene item, put last in the group and linked to
              // the mesh. It weighs 0.45 everywhere, so the 30 points left alone before must now
              // move too.
              HyGraphDeleteLink(tree, c, SceneItem(scene), nullptr);
              HyGraphSetLink(tree, c, 0, group, -1);
              HyGraphAddLink(CinemaGraphHyGraph(CinemaGraphLookup(scene, "deformers")), c, meshItem);
            }),
            0);
  {
    SCOPED_TRACE("a third member, the same evaluation");
    // The evaluation already holds a group of two members and must take in the third. The check
    // after it, with a new evaluation, tells a stale group from a wrong blend.
    expect(EvaluatedAgain(meshItem), 3);
  }
  {
    SCOPED_TRACE("a third member, a new evaluation");
    expect(Evaluated(meshItem), 3);
  }
  XObjectRelease(raw);
  for (XObject o : sources)
    XObjectRelease(o);
}

// ---- Procedural-modelling tools as deformers -----------------------------------------------------
// A mesh operation scaling the points that pass its mark mode by s about a centre c, in the
// world space of the transform it is given (identity until then).  Operations with the same
// s and c Compare as the same; it makes no copies of itself.

struct ScaleOp {
  // The factor and the centre of the scaling. These alone decide whether two operations count as
  // equal.
  double s, c[3];
  // The transform into the space where the scaling takes place. It has no default, so whoever
  // makes a record sets it to the identity first.
  Matrix4 world;
  // Calls counted on this very record; a copy made by SOCopy starts its evaluations at 0 again.
  int evaluates = 0, transforms = 0;
};
int gScaleEvaluations = 0;  // by every operation and copy
ScaleOp *SO(XObject self) { return static_cast<ScaleOp *>(Data(self)); }
// Takes each point to world space, scales it about c and brings it back. With s = 1.5 and c.x =
// 0.5, a point at x = 1 goes to 1.25 under the identity. Under a shift of 1.5 it is at 2.5 in the
// world, goes to 3.5 and comes back as 2.0.
KxResult SOEvaluate(XObject self, XObject object, uint32_t, uint32_t mode) {
  ScaleOp *op = SO(self);
  op->evaluates++;
  gScaleEvaluations++;
  Mesh *m = MeshExtractNEW(object);
  std::vector<Vertex *> points;
  // The mode lets through only the points with the wanted marks, which is how a selection takes
  // effect. They are collected first and moved afterwards, so no position changes while the mesh
  // is being walked.
  MeshEnumerateVrts(m, mode,
                    [](Vertex *v, void *d, void *) {
                      static_cast<std::vector<Vertex *> *>(d)->push_back(v);
                      return 0;
                    },
                    &points, nullptr, nullptr);
  Matrix4 back;
  Matrix4CopyInv(&back, &op->world);
  for (Vertex *v : points) {
    double p[3];
    MeshVertexPos(m, v, p);
    const Vector at = {p[0], p[1], p[2]};
    Vector w, q;
    Matrix4Multiply(&w, &op->world, &at);
    for (int k = 0; k < 3; k++)
      (&w.x)[k] = op->c[k] + op->s * ((&w.x)[k] - op->c[k]);
    Matrix4Multiply(&q, &back, &w);
    const double out[3] = {q.x, q.y, q.z};
    MeshVertexSet(m, v, out);
  }
  return 0;
}
// The 16 characters compared are the whole of "dfrmtest.scaleop", so the copying kind, whose name
// has one more letter, is accepted as well. This matters because the record is read as a ScaleOp
// right after. The transform and the counters are not compared; 2 means the same, 0 different.
int32_t SOCompare(XObject self, XObject other) {
  const char *type = XObjectType(other);
  if (!type || strncmp(type, "dfrmtest.scaleop", 16))
    return 0;
  const ScaleOp *a = SO(self), *b = SO(other);
  return a->s == b->s && !memcmp(a->c, b->c, sizeof a->c) ? 2 : 0;
}
KxResult SOConvert(XObject, XObject) { return 0; }
// Refuses to update an earlier result, so a changed operation has to be evaluated in full, which
// the counters then show.
KxResult SOReEvaluate(XObject, XObject, uint32_t) { return (KxResult)0x80000001u; }
KxResult SOSetTransform(XObject self, const Matrix4 *m) {
  SO(self)->world = *m;
  SO(self)->transforms++;
  return 0;
}
KxResult SOMatch(XObject, XObject, XObject) { return (KxResult)0x80000001u; }
// Refuses to make a copy and clears the output. One object must then serve every mesh of the tool.
KxResult SOClone(XObject, XObject, XObject *out) {
  *out = nullptr;
  return (KxResult)0x80000001u;
}
// The copying kind ("dfrmtest.scaleopc") owns its record and copies itself for each mesh.
void SORef(void *data, int32_t first) {
  // Called with first equal to 0, this deletes the record. Records of the copying kind must
  // therefore come from new, whereas those of the plain kind have no such function and may be
  // locals of a test.
  if (!first)
    delete static_cast<ScaleOp *>(data);
}
// The copy takes over the parameters and the transform and gets a record of its own, which SORef
// will delete. A test cannot reach the counters of copies, so gScaleEvaluations counts across all
// of them.
KxResult SOCopy(XObject self, XObject, XObject *out) {
  ScaleOp *copy = new ScaleOp(*SO(self));
  copy->evaluates = 0;
  *out = XObjectAllocate("dfrmtest.scaleopc", copy, GUIDLookup(IKXMESHOPERATION2_IID_TEXT));
  return 0;
}
// Differs from the plain table below only in its last entry, the copy. The two kinds behave alike
// in everything else, so a difference between them in a test comes from copying.
XCOMMethod gScaleOpCopying[10] = {nullptr,
                                  nullptr,
                                  nullptr,
                                  (XCOMMethod)SOEvaluate,
                                  (XCOMMethod)SOCompare,
                                  (XCOMMethod)SOConvert,
                                  (XCOMMethod)SOReEvaluate,
                                  (XCOMMethod)SOSetTransform,
                                  (XCOMMethod)SOMatch,
                                  (XCOMMethod)SOCopy};
XCOMMethod gScaleOp[10] = {nullptr,
                           nullptr,
                           nullptr,
                           (XCOMMethod)SOEvaluate,
                           (XCOMMethod)SOCompare,
                           (XCOMMethod)SOConvert,
                           (XCOMMethod)SOReEvaluate,
                           (XCOMMethod)SOSetTransform,
                           (XCOMMethod)SOMatch,
                           (XCOMMethod)SOClone};

// Input: s, c, the world translation t, which points move (0 all, 1 those with y > 0, -1
// the others), n, the points.
const char *const kScaleOracle = R"(
import sys
import numpy as np
v = np.array(sys.stdin.read().split(), dtype=float)
s, c, t, sel, n = v[0], v[1:4], v[4:7], v[7], int(v[8]); P = v[9:9 + 3 * n].reshape(n, 3)
moved = np.ones(n, dtype=bool) if sel == 0 else (P[:, 1] > 0) == (sel > 0)
Q = np.where(moved[:, None], c + s * (P + t - c) - t, P)
for row in Q:
    print(*row)
)";

// A selection layer selecting the points with y > 0 in the mesh's own space.
Mesh *SelMesh(XObject self) { return *static_cast<Mesh **>(Data(self)); }
// The record is a pointer variable of the test, and setting the mesh stores into it. SelTestPoint
// needs that mesh to read positions, so the mesh must be set before any point is tested.
KxResult SelSetMesh(XObject self, XObject mesh) {
  *static_cast<Mesh **>(Data(self)) = MeshExtractNEW(mesh);
  return 0;
}
KxResult SelSetTransform(XObject, const Matrix4 *) { return 0; }
// 0 means selected and 1 not selected. A point exactly at y = 0 is not selected; the test's grid
// has none there.
KxResult SelTestPoint(XObject self, void *point) {
  double p[3];
  MeshVertexPos(SelMesh(self), static_cast<Vertex *>(point), p);
  return p[1] > 0 ? 0 : 1;
}
// Stands in the two slots after the point test; this layer has no answer for what they are asked.
KxResult SelNoAnswer(XObject, void *) { return 2; }
// 1 for points and 0 for any other kind of element.
KxResult SelBegin(XObject, uint32_t kind, XObject) { return kind == PMODEL_KIND_VERX; }
XCOMMethod gUpperHalf[9] = {nullptr,
                            nullptr,
                            nullptr,
                            (XCOMMethod)SelSetMesh,
                            (XCOMMethod)SelSetTransform,
                            (XCOMMethod)SelTestPoint,
                            (XCOMMethod)SelNoAnswer,
                            (XCOMMethod)SelNoAnswer,
                            (XCOMMethod)SelBegin};

// Adds the modelling unit and three object types to the mesh fixture: a mesh operation that cannot
// be copied, one that can, and a selection layer.
class DeformToolTest : public DeformMeshTest {
 protected:
  void SetUp() override {
    DeformMeshTest::SetUp();
    ASSERT_EQ(PModelStartup(), 1);
    // Set only after the start succeeded, because the ASSERT above leaves SetUp early on failure
    // while TearDown still runs; the unit is then not shut down without having started.
    started = true;
    ASSERT_EQ(Catch([] {
                if (!XCOMObjectDefined("dfrmtest.scaleop")) {
                  XCOMDefineObject("dfrmtest.scaleop", nullptr);
                  XCOMAddInterface("dfrmtest.scaleop", GUIDLookup(IKXMESHOPERATION2_IID_TEXT), gScaleOp);
                }
                if (!XCOMObjectDefined("dfrmtest.scaleopc")) {
                  XCOMDefineObject("dfrmtest.scaleopc", SORef);
                  XCOMAddInterface("dfrmtest.scaleopc", GUIDLookup(IKXMESHOPERATION2_IID_TEXT), gScaleOpCopying);
                }
                if (!XCOMObjectDefined("dfrmtest.upperhalf")) {
                  XCOMDefineObject("dfrmtest.upperhalf", nullptr);
                  XCOMAddInterface("dfrmtest.upperhalf", GUIDLookup(PMODEL_SELOP2_IID_TEXT), gUpperHalf);
                }
              }),
              0);
  }
  void TearDown() override {
    // The scene and its evaluation go first, with the tools in them, and the modelling unit after
    // that.
    DeformMeshTest::TearDown();
    if (started)
      PModelShutdown();
  }
  // An object channel's value in the edit action: the tool's operation (1), a layer's (1).
  void SetObject(CineItem *item, XObject op) {
    // The value is allocated by its type, given the object and handed to the action. The tool's
    // operation and the layer's object both sit in channel 1 of their item, so one helper serves
    // both.
    ASSERT_EQ(InBlock([&] {
                ExoType *t = ExoTypeLookup(0, "objref");
                void *v = t->alloc(t);
                t->method(t, v, EXO_M_SET, op);
                CineActionSetCustom(Edit(), item, 1, v);
              }),
              0);
  }
  void SetOperation(CineItem *tool, XObject op) { SetObject(tool, op); }
  // The mesh item's evaluated points against the oracle's for the operation, the world
  // translation (none when null) and the points that move (kScaleOracle's sel).
  void ExpectScaled(const ScaleOp &op, const double *shift, int32_t sel, const std::vector<double> &xyz,
                    const std::vector<float> &got) {
    std::string in;
    // The first eight numbers follow the input order stated at the script: factor, centre, shift,
    // which points move; the ninth is the number of points. A null shift becomes zeros, which
    // makes world and local space the same.
    const double head[9] = {op.s, op.c[0], op.c[1], op.c[2], shift ? shift[0] : 0.0, shift ? shift[1] : 0.0,
                            shift ? shift[2] : 0.0, (double)sel, (double)xyz.size() / 3};
    AppendNumbers(&in, head, 9);
    AppendNumbers(&in, xyz.data(), xyz.size());
    const std::vector<double> want = RunPythonOracle(kScaleOracle, in);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++)
      ASSERT_NEAR(got[i], want[i], 2e-5) << i;
  }
  bool started = false;
};

// A mesh operation linked to a mesh acts on it as a deformer: the mesh evaluates to the
// operation's result (numpy), in the mesh's world space while the tool asks for it, for each
// operation the tool is given, also when one evaluation is evaluated again after the change; an
// equal operation keeps the filter and its result and reports nothing changed; off or unlinked,
// the mesh is as it was.
TEST_F(DeformToolTest, AToolDeformsItsMeshesByItsOperation) {
  // Three parts: each operation and space in a new evaluation, then changes within one evaluation
  // with a probe listening, and finally the tool switched off, on again and unlinked.
  CineItem *meshItem = Make(CineLookupType("mesh")), *tool = Make(PMODEL_TYPE_MESHOP);
  ASSERT_TRUE(meshItem && tool);
  Mesh *base = MeshCreate();
  std::vector<double> xyz;
  for (int i = 0; i < 12; i++)
    for (int j = 0; j < 10; j++) {
      const double p[3] = {-1.0 + 0.2 * i, -0.8 + 0.15 * j, 0.05 * ((i + 2 * j) % 5)};
      Vertex *v = MeshNewVertex(base, p);
      float f[3];
      MeshVertexPosF(base, v, f);
      xyz.insert(xyz.end(), {f[0], f[1], f[2]});
    }
  const double shift[3] = {1.5, -0.5, 2.0};
  HyGraph *links = CinemaGraphHyGraph(CinemaGraphLookup(scene, "deformers"));
  ASSERT_EQ(InBlock([&] {
              CineActionSetCustom(Edit(), meshItem, 38, base);
              // The mesh item gets a plain translation. Without it world and local space would
              // coincide, and the tool's world setting could not be seen in the result.
              CineItem *move = XfrmAddStdTransform(meshItem, XFRM_STD_TRANSLATION);
              for (int a = 0; a < 3; a++)
                CineActionSetConstant(Edit(), move, XFRM_CHAN_X + a, shift[a]);
              HyGraphAddLink(links, tool, meshItem);
            }),
            0);
  Ord chain;
  OrdInit(&chain);
  DeformerMeshDeformList(meshItem, &chain);
  // A mesh operation appears in the mesh's chain like a deformer, through the same link and
  // without any place given to it by the test.
  EXPECT_EQ(Items(chain), (std::vector<CineItem *>{tool}));
  OrdFree(&chain);
  // same has the factor and centre of shrink but is a separate record with its own object, so
  // Compare calls the two equal although the pointers differ. The transforms are still all zeros
  // here and are set to the identity below.
  ScaleOp grow{1.5, {0.5, 0.0, 0.0}, {}}, shrink{0.6, {-0.3, 0.2, 0.1}, {}}, same = shrink;
  XObject ops[3];
  ScaleOp *data[3] = {&grow, &shrink, &same};
  for (int k = 0; k < 3; k++) {
    Matrix4Ident(&data[k]->world);
    ops[k] = XObjectAllocate("dfrmtest.scaleop", data[k], GUIDLookup(IKXMESHOPERATION2_IID_TEXT));
  }
  auto expect = [&](const ScaleOp &op, bool inWorld, const std::vector<float> &got) {
    ExpectScaled(op, inWorld ? shift : nullptr, 0, xyz, got);
  };
  // The last two cases use the same operation and differ only in the space, so their results
  // differ by the mesh's translation alone.
  struct Case {
    const char *name;
    XObject op;
    const ScaleOp *data;
    int32_t useWorld;
  } cases[] = {{"grow in world space", ops[0], &grow, 1},
               {"shrink in world space", ops[1], &shrink, 1},
               {"shrink in local space", ops[1], &shrink, 0}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    SetOperation(tool, k.op);
    ASSERT_EQ(InBlock([&] { CineActionSetConstantInt(Edit(), tool, 3 /* "useWorldXfrm" */, k.useWorld); }), 0);
    expect(*k.data, k.useWorld != 0, Evaluated(meshItem));
  }
  // One evaluation evaluated again after the tool changed, its channels read first (as a panel
  // showing the tool would): the modifier hears of the change.  Only an equal operation with
  // nothing else changed keeps the filter with its result; a different operation, or an equal
  // one while the world setting changed too, makes a new filter.
  // A probe of the mesh's stack hears what the tool hands on: nothing changed for a kept
  // filter, anything for a new one.
  CineItem *prober = Make(type);
  // This item is linked to no mesh. It is here only because its type has the "probe" channel that
  // the probe writes to.
  ASSERT_NE(prober, nullptr);
  gProbe.owner = prober;
  gProbe.mesh = meshItem;
  ASSERT_EQ(Catch([&] { CineMod2Define("dfrmtest.probe", nullptr, nullptr, &kProbe, nullptr, 127); }), 0);
  Settle();
  const int32_t probeChannel = CineItemLookupChannel(prober, "probe");
  ASSERT_EQ(InBlock([&] { CineActionSetConstantInt(Edit(), tool, 3 /* "useWorldXfrm" */, 1); }), 0);
  SetOperation(tool, ops[0]);
  expect(grow, true, Evaluated(meshItem));
  // Runs the probe once, so that it is listening before the first change.
  EXPECT_EQ(Catch([&] { CineEvalChannelInt(evaluation, prober, probeChannel); }), 0);
  struct Change {
    const char *name;
    XObject op;
    const ScaleOp *data;
    int32_t useWorld;
    int made;  // filters made (operation evaluations)
  } changes[] = {{"a different operation", ops[1], &shrink, 1, 1},
                 {"an equal operation", ops[2], &shrink, 1, 0},
                 {"an equal operation in local space", ops[1], &shrink, 0, 1}};
  int32_t useWorld = 1;
  // Each step starts from what the previous one left. The second swaps shrink for its equal with
  // nothing else changed and must make no filter; the third goes back to an equal operation but
  // changes the space, and must make one.
  for (const Change &k : changes) {
    SCOPED_TRACE(k.name);
    // Summed over all three records, so the count does not depend on which object the filter asks.
    const int before = grow.evaluates + shrink.evaluates + same.evaluates;
    SetOperation(tool, k.op);
    // The setting is written only when it differs. Writing the old value again would itself be an
    // edit, and the step with an equal operation is meant to have no other change.
    if (k.useWorld != useWorld) {
      ASSERT_EQ(InBlock([&] { CineActionSetConstantInt(Edit(), tool, 3, useWorld = k.useWorld); }), 0);
    }
    EXPECT_EQ(Catch([&] {
                CinemaEvaluate(evaluation);
                CineEvalChannelVal(evaluation, tool, 1);
                CineEvalChannelVal(evaluation, tool, 3);
              }),
              0);
    // Cleared after the tool's channels were read and before the mesh is evaluated, so only
    // reports from the evaluation of the mesh are counted.
    gProbe.codes.clear();
    expect(*k.data, k.useWorld != 0, EvaluatedAgain(meshItem));
    EXPECT_EQ(grow.evaluates + shrink.evaluates + same.evaluates - before, k.made);
    // A kept filter reports that nothing changed, a new one that anything may have, which is the
    // code 0.
    EXPECT_EQ(gProbe.codes, std::vector<int32_t>{k.made ? 0 : (int32_t)DFRM_CHANGE_NONE});
    EXPECT_EQ(Catch([&] { CineEvalChannelInt(evaluation, prober, probeChannel); }), 0);
  }
  // Back to world space, as the last step left it local while the check below expects the shift.
  ASSERT_EQ(InBlock([&] { CineActionSetConstantInt(Edit(), tool, 3, 1); }), 0);
  // Turned off, then unlinked: the mesh as it was.
  ASSERT_EQ(InBlock([&] { CineActionSetConstantInt(Edit(), tool, 0, 0); }), 0);
  std::vector<float> got = Evaluated(meshItem);
  ASSERT_EQ(got.size(), xyz.size());
  for (size_t i = 0; i < got.size(); i++)
    ASSERT_EQ(got[i], (float)xyz[i]) << "off " << i;
  ASSERT_EQ(InBlock([&] { CineActionSetConstantInt(Edit(), tool, 0, 1); }), 0);
  // The tool still holds ops[1], the shrinking operation from the last step, and needs no new
  // setting to act again.
  expect(shrink, true, Evaluated(meshItem));
  // Only the link is removed and the tool stays switched on, so the original points must come from
  // the missing link alone.
  ASSERT_EQ(InBlock([&] { HyGraphDeleteLink(links, tool, meshItem, nullptr); }), 0);
  OrdInit(&chain);
  DeformerMeshDeformList(meshItem, &chain);
  EXPECT_TRUE(Items(chain).empty());
  OrdFree(&chain);
  got = Evaluated(meshItem);
  ASSERT_EQ(got.size(), xyz.size());
  for (size_t i = 0; i < got.size(); i++)
    ASSERT_EQ(got[i], (float)xyz[i]) << "unlinked " << i;
  if (evaluation)
    CineEvalDestroy(evaluation);
  evaluation = nullptr;
  for (XObject op : ops)
    XObjectRelease(op);
}

// A selection layer under the tool decides which points its operation moves (numpy), inverted
// or not; evaluated again after the layer changed, an equal operation does not keep the filter
// of the old selection.
TEST_F(DeformToolTest, TheToolsSelectionDecidesWhichPointsMove) {
  // The layer selects the upper half of the grid, and the script is told which half moves. Points
  // on the other side must stay as they are.
  CineItem *meshItem = Make(CineLookupType("mesh")), *tool = Make(PMODEL_TYPE_MESHOP);
  CineItem *layer = Make(PMODEL_TYPE_SELOP);
  ASSERT_TRUE(meshItem && tool && layer);
  Mesh *base = MeshCreate();
  std::vector<double> xyz;
  for (int i = 0; i < 8; i++)
    for (int j = 0; j < 9; j++) {
      const double p[3] = {-0.9 + 0.25 * i, -1.05 + 0.25 * j, 0.1 * ((3 * i + j) % 4)};
      Vertex *v = MeshNewVertex(base, p);
      float f[3];
      MeshVertexPosF(base, v, f);
      xyz.insert(xyz.end(), {f[0], f[1], f[2]});
    }
  // The place where the layer object keeps its mesh. It lives as long as the test, and so outlives
  // the object.
  Mesh *seen = nullptr;
  XObject upper = XObjectAllocate("dfrmtest.upperhalf", &seen, GUIDLookup(PMODEL_SELOP2_IID_TEXT));
  ASSERT_EQ(InBlock([&] {
              CineActionSetCustom(Edit(), meshItem, 38, base);
              HyGraphAddLink(CinemaGraphHyGraph(CinemaGraphLookup(scene, "deformers")), tool, meshItem);
              // The layer is linked to the tool in the graph "selops", not in "deformers". The
              // tool must also be told that the selection is one of points, which is the only kind
              // this layer answers.
              HyGraphAddLink(CinemaGraphHyGraph(CinemaGraphLookup(scene, "selops")), layer, tool);
              CineActionSetConstantInt(Edit(), tool, 2 /* "selectionType" */, (int32_t)PMODEL_KIND_VERX);
            }),
            0);
  SetObject(layer, upper);
  // Two separate but equal operations. In the other test such an exchange keeps the filter; here
  // the changed selection must prevent it.
  ScaleOp op{1.8, {0.1, 0.2, -0.1}, {}}, same = op;
  Matrix4Ident(&op.world);
  Matrix4Ident(&same.world);
  XObject ops[2] = {XObjectAllocate("dfrmtest.scaleop", &op, GUIDLookup(IKXMESHOPERATION2_IID_TEXT)),
                    XObjectAllocate("dfrmtest.scaleop", &same, GUIDLookup(IKXMESHOPERATION2_IID_TEXT))};
  SetOperation(tool, ops[0]);
  // The inverted case comes first, so the loop ends with the layer as selected. Inverting it again
  // below is then a real change.
  for (int32_t invert : {1, 0}) {
    SCOPED_TRACE(invert ? "inverted" : "as selected");
    ASSERT_EQ(InBlock([&] { CineActionSetConstantInt(Edit(), layer, 2 /* "invert" */, invert); }), 0);
    ExpectScaled(op, nullptr, invert ? -1 : 1, xyz, Evaluated(meshItem));
  }
  // The layer inverted and an equal operation given, both read first: the new selection holds.
  SetOperation(tool, ops[1]);
  // Made together with the exchange of the operation, before the evaluation runs again. If only
  // the operations were compared, the old selection would survive.
  ASSERT_EQ(InBlock([&] { CineActionSetConstantInt(Edit(), layer, 2, 1); }), 0);
  EXPECT_EQ(Catch([&] {
              CinemaEvaluate(evaluation);
              CineEvalChannelVal(evaluation, tool, 1);
              CineEvalChannelVal(evaluation, layer, 2);
            }),
            0);
  ExpectScaled(op, nullptr, -1, xyz, EvaluatedAgain(meshItem));
  // The second operation was evaluated exactly once, so a new filter was made with it; a kept
  // filter would leave the count at 0.
  EXPECT_EQ(same.evaluates, 1);
  CineEvalDestroy(evaluation);
  evaluation = nullptr;
  for (XObject o : ops)
    XObjectRelease(o);
  XObjectRelease(upper);
}

// A tool on two meshes: both evaluate to its operation's result (numpy).  Given an equal
// operation, the filters are kept only when the operation makes a copy for each mesh; one
// object serving both gets new filters.
TEST_F(DeformToolTest, AToolOnTwoMeshesKeepsItsFiltersOnlyWithCopiesOfItsOperation) {
  // Two meshes with different points share one tool. Copies let each filter keep an operation with
  // its own transform and state; without them a single object has to serve both.
  CineItem *tool = Make(PMODEL_TYPE_MESHOP);
  CineItem *meshes[2] = {Make(CineLookupType("mesh")), Make(CineLookupType("mesh"))};
  ASSERT_TRUE(tool && meshes[0] && meshes[1]);
  std::vector<double> xyz[2];
  HyGraph *links = CinemaGraphHyGraph(CinemaGraphLookup(scene, "deformers"));
  for (int k = 0; k < 2; k++) {
    Mesh *base = MeshCreate();
    for (int i = 0; i < 7; i++)
      for (int j = 0; j < 6; j++) {
        const double p[3] = {-0.7 + 0.2 * i + k, -0.5 + 0.2 * j, 0.1 * ((i + j + k) % 3)};
        Vertex *v = MeshNewVertex(base, p);
        float f[3];
        MeshVertexPosF(base, v, f);
        xyz[k].insert(xyz[k].end(), {f[0], f[1], f[2]});
      }
    ASSERT_EQ(InBlock([&] {
                CineActionSetCustom(Edit(), meshes[k], 38, base);
                HyGraphAddLink(links, tool, meshes[k]);
              }),
              0);
  }
  // The number of filters expected also tells the kinds apart: 0 for the one that copies itself,
  // 2, one per mesh, for the one that does not.
  struct Case {
    const char *kind;
    int made;  // filters made for the equal operation
  } cases[] = {{"dfrmtest.scaleopc", 0}, {"dfrmtest.scaleop", 2}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.kind);
    const bool copying = k.made == 0;
    ScaleOp first{0.7, {0.3, -0.2, 0.0}, {}}, second = first;
    Matrix4Ident(&first.world);
    Matrix4Ident(&second.world);
    XObject ops[2];
    ScaleOp *data[2] = {&first, &second};
    // The copying kind deletes its record with the object and so gets one from new. The plain kind
    // gets the address of the local record, which nobody deletes.
    for (int i = 0; i < 2; i++)
      ops[i] = XObjectAllocate(k.kind, copying ? new ScaleOp(*data[i]) : data[i],
                               GUIDLookup(IKXMESHOPERATION2_IID_TEXT));
    SetOperation(tool, ops[0]);
    if (evaluation)
      CineEvalDestroy(evaluation);
    // Made by hand, because Evaluated would throw the evaluation away for the second mesh and with
    // it the first mesh's filter.
    ASSERT_EQ(Catch([&] {
                evaluation = CineEvalCreate(scene);
                CineEvalSetAction(evaluation, Edit());
              }),
              0);
    for (int m = 0; m < 2; m++)
      ExpectScaled(first, nullptr, 0, xyz[m], EvaluatedAgain(meshes[m]));
    // Taken after both meshes have been evaluated, so only the evaluations caused by the exchanged
    // operation are counted. The global counter is needed because copies count on records the test
    // does not see.
    const int before = gScaleEvaluations;
    SetOperation(tool, ops[1]);
    EXPECT_EQ(Catch([&] {
                CinemaEvaluate(evaluation);
                CineEvalChannelVal(evaluation, tool, 1);
              }),
              0);
    // The result must be the same as before, whether the filters were kept or made again, because
    // the operations are equal. Only the count below tells the two ways apart.
    for (int m = 0; m < 2; m++)
      ExpectScaled(first, nullptr, 0, xyz[m], EvaluatedAgain(meshes[m]));
    EXPECT_EQ(gScaleEvaluations - before, k.made);
    // Removed before the operations are released, and set to null so that the next case or
    // TearDown does not destroy it a second time.
    CineEvalDestroy(evaluation);
    evaluation = nullptr;
    for (XObject o : ops)
      XObjectRelease(o);
  }
}

}  // namespace
