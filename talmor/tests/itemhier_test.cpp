// The item hierarchy: parents with sibling positions and their refusals,
// the pre-order collection against networkx on a random forest, the scope
// modes on a chain, hierarchy comparison and typed children.
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dbcapture.h"
#include "faultinject.h"
#include "pyoracle.h"
#include "scenetest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

// Fixture with one empty scene and two item types, mesh being derived from loc. The helpers wrap
// the scene calls, so the tests below read as plain steps with a result to compare.
class HierTest : public SceneTest {
 protected:
  void SetUp() override {
    SceneTest::SetUp();
    loc = DefineType("loc");
    mesh = DefineType("mesh", 0, loc);
    ASSERT_EQ(InBlock([&] { scene = CinemaCreate(0); }), 0);
  }
  // Creates all n items in a single block, so the whole batch is one undo step. A type of 0 stands
  // for loc.
  std::vector<CineItem *> Make(int n, int32_t type = 0) {
    std::vector<CineItem *> out;
    EXPECT_EQ(InBlock([&] {
                for (int i = 0; i < n; i++)
                  out.push_back(CineItemCreate(scene, type ? type : loc));
              }),
              0);
    return out;
  }
  // A failure raised out of the block wins over the call's own return value, so a test compares
  // one number whichever way the refusal comes back. The default position of -1 appends.
  int32_t Parent(CineItem *item, CineItem *parent, int32_t position = -1) {
    int32_t r = 0;
    KxResult code = InBlock([&] { r = CineItemSetParent(item, parent, position); });
    return code ? code : r;
  }
  // Copies the pointers out in list order, so the caller can free the Ord and still compare. An
  // empty list gives an empty vector.
  static std::vector<CineItem *> List(const Ord &o) {
    return std::vector<CineItem *>((CineItem **)o.elements, (CineItem **)o.elements + o.count);
  }
  // Starts from an empty list and frees it before returning, so each call shows only what its own
  // mode collected.
  std::vector<CineItem *> Scope(CineItem *item, int32_t mode) {
    Ord o = {nullptr, 0, 0};
    EXPECT_EQ(Catch([&] { CineItemCollectHierarchyType(item, mode, &o); }), 0);
    std::vector<CineItem *> out = List(o);
    OrdFree(&o);
    return out;
  }
  int32_t loc = 0, mesh = 0;
  Cinema *scene = nullptr;
};

using Items = std::vector<CineItem *>;

TEST_F(HierTest, ParentsTakePositionsAndRefuseCycles) {
  Items v = Make(4);
  CineItem *b = v[0];
  EXPECT_EQ(Parent(v[1], b), 0);
  EXPECT_EQ(Parent(v[2], b), 0);
  EXPECT_EQ(Parent(v[3], b), 0);
  EXPECT_EQ(CineSubItemByIndex(nullptr, b, 2), v[3]);
  // Moves v[3] from place 2 to 0 under the same parent, which gives v[3], v[1], v[2].
  EXPECT_EQ(Parent(v[3], b, 0), 0);
  EXPECT_EQ(CineSubItemIndex(nullptr, b, v[3]), 0);
  // A position past the end is cut to the end: with two other children, 99 puts v[3] at index 2.
  EXPECT_EQ(Parent(v[3], b, 99), 0);
  EXPECT_EQ(CineSubItemIndex(nullptr, b, v[3]), 2);
  // v[1] is already a child of b, so this would close a loop. The checks after it show that
  // neither item's parent changed.
  EXPECT_EQ(Parent(b, v[1]), CINE_E_CYCLE);
  EXPECT_EQ(CineItemParent(b), nullptr);
  EXPECT_EQ(CineItemParent(v[1]), b);
  // The root of a top-level item is null and not the item itself, so callers have to handle that
  // case on their own.
  EXPECT_EQ(CineItemRoot(b), nullptr);
  EXPECT_EQ(CineItemRoot(v[1]), b);
  EXPECT_EQ(CineItemTestParent(v[1], v[1]), 1);
  EXPECT_EQ(CineItemTestParent(v[1], nullptr), 0);
  EXPECT_EQ(CineSubItemCount(nullptr, nullptr), 0);
  EXPECT_EQ(CineSubItemCount(scene, nullptr), 1) << "one top-level item";
  // Takes v[1] out from under b. The top level then holds b and v[1], and b keeps v[2] and v[3].
  EXPECT_EQ(Parent(v[1], nullptr), 0);
  EXPECT_EQ(CineSubItemCount(scene, nullptr), 2);
  EXPECT_EQ(CineSubItemIndex(scene, nullptr, v[1]), 1) << "top-level items in scan order";
  EXPECT_EQ(CineItemSubIndex(scene, v[1]), 1);
  // Without a scene a top-level item has no list to be looked up in, hence -1. For v[3] the parent
  // alone is enough.
  EXPECT_EQ(CineItemSubIndex(nullptr, v[1]), -1);
  EXPECT_EQ(CineItemSubIndex(nullptr, v[3]), 1) << "b's children: v[2], v[3]";
  // Undoes only the last parent change, so v[1] is back under b.
  ASSERT_EQ(UndoSysUndo(0), 1);
  EXPECT_EQ(CineItemParent(v[1]), b);
  Cinema *other = nullptr;
  ASSERT_EQ(InBlock([&] { other = CinemaCreate(0); }), 0);
  EXPECT_EQ(Catch([&] { CineItemSubIndex(other, v[3]); }), CINE_E_INCOMPATIBLE);
}

// Input is the item count, the edge count and then parent and child pairs. Output is, for each
// item in turn, the size of its hierarchy followed by its members. For "3 2 0 2 0 1" it prints "3
// 0 2 1 1 1 1 2". networkx visits successors in the order their edges were added, so the edges
// must arrive in sibling order.
const char *const kPreorderOracle = R"(
import sys
import networkx as nx
data = [int(x) for x in sys.stdin.read().split()]
n = data[0]
g = nx.DiGraph()
g.add_nodes_from(range(n))
for i in range(data[1]):
    g.add_edge(data[2 + 2 * i], data[3 + 2 * i])
out = []
for r in range(n):
    order = list(nx.dfs_preorder_nodes(g, r))
    out.append(len(order))
    out.extend(order)
print(" ".join(str(v) for v in out))
)";

TEST_F(HierTest, CollectedHierarchiesEqualNetworkxPreorder) {
  const int n = 50;
  Items v = Make(n);
  // The fixed seed gives the same forest on each run, so a failure can be repeated.
  std::mt19937 rng(5);
  std::vector<std::vector<int>> children(n);
  for (int i = 1; i < n; i++) {
    // About one item in five stays without a parent, which makes this a forest with several roots
    // and not a single tree.
    if (rng() % 5 == 0)
      continue;
    // The parent has a smaller index than the child, so no cycle can arise and each of these calls
    // must succeed.
    int p = (int)(rng() % i);
    // Ranges from 0 to the number of children inclusive, so an item can also land after the last
    // sibling.
    int32_t at = (int32_t)(rng() % (children[(size_t)p].size() + 1));
    ASSERT_EQ(Parent(v[(size_t)i], v[(size_t)p], at), 0);
    // Repeats the insertion in the model. If this and the scene ever placed a child differently,
    // the edges sent to the oracle would describe another forest.
    children[(size_t)p].insert(children[(size_t)p].begin() + at, i);
  }
  std::string input = std::to_string(n);
  std::string edges;
  int m = 0;
  for (int p = 0; p < n; p++)
    for (int c : children[(size_t)p]) {
      // Written parent by parent in sibling order, which is the order the oracle's walk depends
      // on.
      edges += " " + std::to_string(p) + " " + std::to_string(c);
      m++;
    }
  input += " " + std::to_string(m) + edges;
  std::vector<double> expected = RunPythonOracle(kPreorderOracle, input);
  size_t at = 0;
  for (int r = 0; r < n; r++) {
    // Output that ends too early stops the test here instead of being read past its end.
    ASSERT_LT(at, expected.size());
    size_t count = (size_t)expected[at++];
    Items want;
    for (size_t k = 0; k < count; k++)
      want.push_back(v[(size_t)expected[at++]]);
    Ord o = {nullptr, 0, 0};
    ASSERT_EQ(Catch([&] { CineItemCollectHierarchy(v[(size_t)r], &o); }), 0);
    EXPECT_EQ(List(o), want) << "item " << r;
    OrdFree(&o);
  }
  // Every hierarchy collected into one list that already holds every third
  // item: an item already listed is not added again but its children still
  // are, also once the list is long.
  std::vector<Items> orders((size_t)n);
  at = 0;
  for (int r = 0; r < n; r++) {
    size_t count = (size_t)expected[at++];
    for (size_t k = 0; k < count; k++)
      orders[(size_t)r].push_back(v[(size_t)expected[at++]]);
  }
  Ord all = {nullptr, 0, 0};
  Items want;
  // The model of a list without duplicates: the first appearance fixes an item's place and later
  // ones change nothing.
  auto expect = [&](CineItem *item) {
    if (std::find(want.begin(), want.end(), item) == want.end())
      want.push_back(item);
  };
  // Seeds the list with items 0, 3, 6 up to 48, 17 in all, so the collection meets listed items
  // both as tops and in the middle of a hierarchy.
  for (int i = 0; i < n; i += 3) {
    ASSERT_EQ(Catch([&] { OrdAppend(&all, v[(size_t)i]); }), 0);
    expect(v[(size_t)i]);
  }
  for (int r = 0; r < n; r++) {
    ASSERT_EQ(Catch([&] { CineItemCollectHierarchy(v[(size_t)r], &all); }), 0);
    for (CineItem *item : orders[(size_t)r])
      expect(item);
  }
  // Compares order as well as membership, so an item added too late fails just like a missing one.
  EXPECT_EQ(List(all), want);
  OrdFree(&all);
}

// Carries the top item and the list through the single context pointer that the sweep hands to its
// callback.
struct Collected {
  CineItem *top;
  Ord list;
};

TEST_F(HierTest, EveryAllocationFailureOfALongCollectionIsTakenBack) {
  // Enough children that the walk keeps its listed items in a set.
  Items v = Make(40);
  // Item i goes under (i - 1) / 3: items 1 to 3 under 0, 4 to 6 under 1, and 39 under 12. That is
  // a full tree of 1 + 3 + 9 + 27 = 40 items.
  for (size_t i = 1; i < v.size(); i++)
    ASSERT_EQ(Parent(v[i], v[(i - 1) / 3]), 0);
  static Collected c;
  c = {v[0], {nullptr, 0, 0}};
  int64_t n = SweepAllocationFailures(
      [](void *context) {
        Collected *x = static_cast<Collected *>(context);
        // The release is armed before the collection starts, so a failure at any allocation inside
        // it finds the partly filled list already covered.
        CkptArm1(1, Arm1<Ord *, OrdFree>, &x->list);
        CineItemCollectHierarchy(x->top, &x->list);
        // A collection that ends quietly with the wrong number of items is turned into a failure,
        // so it cannot pass for a finished run.
        if (x->list.count != 40)
          CkptRecover(KXe_BADARG);
      },
      &c);
  EXPECT_GT(n, 0);
}

TEST_F(HierTest, ScopeModesOnAChain) {
  Items v = Make(3);
  CineItem *r = v[0], *p = v[1], *c = v[2];
  ASSERT_EQ(Parent(p, r), 0);
  ASSERT_EQ(Parent(c, p), 0);
  EXPECT_EQ(Scope(c, 0), Items{});
  EXPECT_EQ(Scope(c, 1), (Items{c}));
  // Mode 2 climbs as long as the parent has a single child. Here p has only c and r has only p, so
  // it reaches r and lists the whole chain.
  EXPECT_EQ(Scope(c, 2), (Items{r, p, c}));
  // Mode 3 lists what lies below the topmost ancestor and leaves that ancestor out.
  EXPECT_EQ(Scope(c, 3), (Items{p, c}));
  EXPECT_EQ(Scope(c, 4), (Items{r, p, c}));
  EXPECT_EQ(Scope(c, 5), (Items{r, p, c}));
  EXPECT_EQ(Scope(r, 3), (Items{p, c})) << "no parent: the item itself is the top";
  CineItem *other = Make(1)[0];
  ASSERT_EQ(Parent(other, r), 0);
  EXPECT_EQ(Scope(c, 3), (Items{p, c, other})) << "still tops at R";
  // With the second child under r the climb from c ends at p, so r and the new item drop out of
  // the list.
  EXPECT_EQ(Scope(c, 2), (Items{p, c})) << "R has two children now";
}

TEST_F(HierTest, CopiesCompareEqualUntilChildrenOfDifferentTypesSwap) {
  // Builds a top item with a loc child, then a mesh child that has a child of its own. The
  // returned places 0, 1 and 2 are the top, the loc and the mesh.
  auto build = [&]() {
    Items top = Make(1);
    Items kids = {Make(1, loc)[0], Make(1, mesh)[0]};
    for (CineItem *k : kids)
      EXPECT_EQ(Parent(k, top[0]), 0);
    CineItem *grand = Make(1)[0];
    EXPECT_EQ(Parent(grand, kids[1]), 0);
    return Items{top[0], kids[0], kids[1]};
  };
  Items a = build(), b = build();
  EXPECT_EQ(CineItemCompareHierarchy(a[0], b[0]), 1);
  // The child types of b now run mesh, loc against loc, mesh in a. The same items in another order
  // no longer compare equal.
  EXPECT_EQ(Parent(b[2], b[0], 0), 0) << "mesh child first";
  EXPECT_EQ(CineItemCompareHierarchy(a[0], b[0]), 0);
  EXPECT_EQ(CineSubItemCountType(nullptr, a[0], mesh), 1);
  EXPECT_EQ(CineSubItemCountType(nullptr, a[0], loc), 2) << "mesh is a loc";
  EXPECT_EQ(CineSubItemByIndexType(nullptr, a[0], mesh, 0), a[2]);
  // Type lists end at the first zero, so this one is empty and matches no child.
  const int32_t none[] = {0, 0};
  EXPECT_EQ(CineSubItemCountByTypes(nullptr, a[0], none), 0);
  const int32_t meshes[] = {mesh, 0};
  EXPECT_EQ(CineSubItemByIndexByTypes(nullptr, a[0], meshes, 0), a[2]);
  EXPECT_EQ(CineItemParentOfType(a[2], loc), a[0]);
}

TEST_F(HierTest, TopLevelItemsTakePlacesInTheTopLevelOrder) {
  Items v = Make(5);
  // Reads the order back through count and index each time, so the checks see what a caller of the
  // scene would see.
  auto top = [&] {
    Items out;
    for (int32_t i = 0; i < CineSubItemCount(scene, nullptr); i++)
      out.push_back(CineSubItemByIndex(scene, nullptr, i));
    return out;
  };
  ASSERT_EQ(Parent(v[3], v[0]), 0);
  EXPECT_EQ(top(), (Items{v[0], v[1], v[2], v[4]}));
  // Without a place the item follows the explicit ones in scan order.
  ASSERT_EQ(Parent(v[3], nullptr, -1), 0);
  EXPECT_EQ(top(), (Items{v[0], v[1], v[2], v[3], v[4]}));
  ASSERT_EQ(Parent(v[3], v[0]), 0);
  ASSERT_EQ(Parent(v[3], nullptr, 0), 0);
  EXPECT_EQ(top(), (Items{v[3], v[0], v[1], v[2], v[4]}));
  EXPECT_EQ(CineItemParent(v[3]), nullptr);
  EXPECT_EQ(CineSubItemIndex(scene, nullptr, v[3]), 0);
  int32_t r = 0;
  // Moves v[4] from the last place to index 1, and the items from there on shift back by one.
  ASSERT_EQ(InBlock([&] { r = CineSubItemSetRootIndex(scene, v[4], 1); }), 0);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(top(), (Items{v[3], v[4], v[0], v[1], v[2]}));
  ASSERT_EQ(Parent(v[1], v[2]), 0);
  // Under v[2] the item has no top-level place to set. The refusal comes back as a return value,
  // and the block itself still succeeds.
  ASSERT_EQ(InBlock([&] { r = CineSubItemSetRootIndex(scene, v[1], 0); }), 0);
  EXPECT_EQ(r, -2) << "not a top-level item";
  EXPECT_EQ(top(), (Items{v[3], v[4], v[0], v[2]})) << "a new parent takes it out of the order";
  EXPECT_EQ(CineSubItemCountType(scene, nullptr, loc), 4);
  EXPECT_EQ(CineSubItemByIndexType(scene, nullptr, loc, 1), v[4]);
  Cinema *other = nullptr;
  ASSERT_EQ(InBlock([&] { other = CinemaCreate(0); }), 0);
  EXPECT_EQ(InBlock([&] { CineSubItemSetRootIndex(other, v[4], 0); }), CINE_E_INCOMPATIBLE);
  // Undo takes the places back, step by step.
  const Items placed = {v[3], v[0], v[1], v[2], v[4]};
  // Goes back over v[4]'s place, v[1]'s parent, the second scene and the refused calls. The loop
  // ends at the first match, so it does not matter whether a refused call left an undo step, and
  // the bound of six keeps a mismatch from running on.
  for (int k = 0; k < 6 && top() != placed; k++)
    ASSERT_EQ(UndoSysUndo(0), 1);
  EXPECT_EQ(top(), placed);
  ASSERT_EQ(UndoSysUndo(0), 1);
  EXPECT_EQ(top(), (Items{v[0], v[1], v[2], v[4]})) << "v3 back under v0";
}

}  // namespace
