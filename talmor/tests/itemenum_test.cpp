// Item enumeration: slot order by type code, type filters with subtypes,
// the scene's stack of six cursors (a seventh is refused, unbalanced calls
// keep the depth at -1), enumerators, counts and indexes by types, and the
// collection of instances against a brute-force walk.
#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "dbcapture.h"
#include "faultinject.h"
#include "scenetest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

// Uses fixed type codes, 3, 5 and 7, because enumeration follows the codes and the expected orders
// are built on them. Type 5 is a subtype of 3.
class ItemEnumTest : public SceneTest {
 protected:
  void SetUp() override {
    SceneTest::SetUp();
    t3 = DefineType("three", 3);
    t5 = DefineType("five", 5, 3);
    t7 = DefineType("seven", 7);
    ASSERT_EQ(t5, 5);
    ASSERT_EQ(InBlock([&] { scene = CinemaCreate(0); }), 0);
  }
  CineItem *Create(int32_t type) {
    CineItem *item = nullptr;
    EXPECT_EQ(InBlock([&] { item = CineItemCreate(scene, type); }), 0);
    return item;
  }
  // Runs one enumeration to its end. CineNextItem takes no cursor and moves the one on top of the
  // scene's stack, which is closed at the end; leaving the loop early would need a CineAbortEnum.
  std::vector<CineItem *> Stack(int32_t type) {
    std::vector<CineItem *> out;
    for (CineItem *x = CineFirstItem(scene, type); x; x = CineNextItem(scene))
      out.push_back(x);
    return out;
  }
  int32_t t3 = 0, t5 = 0, t7 = 0;
  Cinema *scene = nullptr;
};

using Items = std::vector<CineItem *>;

TEST_F(ItemEnumTest, SlotsComeInTypeOrderAndFiltersTakeSubtypes) {
  // An empty result opens no cursor, so there is nothing to abort after a null from CineFirstItem.
  EXPECT_EQ(CineFirstItem(scene, -1), nullptr);
  EXPECT_EQ(scene->enumDepth, -1);
  // The items are created in mixed type order, so the creation order f1, h1, f2, s1 differs from
  // the slot order h1, f1, f2, s1.
  CineItem *f1 = Create(t5);
  CineItem *h1 = Create(t3);
  CineItem *f2 = Create(t5);
  CineItem *s1 = Create(t7);
  EXPECT_EQ((Items{h1, f1, f2, s1}), Stack(-1));
  EXPECT_EQ((Items{h1, f1, f2}), Stack(t3)) << "five is a subtype of three";
  EXPECT_EQ((Items{f1, f2}), Stack(t5));
  EXPECT_EQ(scene->enumDepth, -1);
  EXPECT_EQ(CineItemCount(scene, t3), 3);
  EXPECT_EQ(CineItemCount(scene, -1), 4);
  const int32_t both[] = {t5, t3, 0};
  // Each listed type is counted with its subtypes and the results are added: 2 for five and 3 for
  // three, which includes the fives again.
  EXPECT_EQ(CineItemCountByTypes(scene, both), 5) << "a subtype's items count twice";
  // The index runs through the listed types in turn: 0 and 1 are f1 and f2, and 2 to 4 are h1, f1
  // and f2 again. Index 5 is past the end and gives null.
  EXPECT_EQ(CineItemByIndexByTypes(scene, both, 2), h1) << "past five's items: three's first";
  EXPECT_EQ(CineItemByIndexByTypes(scene, both, 5), nullptr);
  EXPECT_EQ(CineItemByIndex(scene, t3, 2), f2);
  EXPECT_EQ(CinemaAnyItem(scene, t7), s1);
  // The index is counted within the item's own type: f2 is the second five, although it comes
  // third in the scene.
  EXPECT_EQ(CineItemToIndex(scene, f2), 1);
  EXPECT_EQ(CineItemToIndex(scene, h1), 0);

  // An enumerator is an object of its own that the caller must destroy. Asking again after its end
  // keeps giving null.
  CineItemEnum *e = CineItemEnumCreate(scene, t5);
  Items seen;
  for (CineItem *x = CineItemEnumFirst(e); x; x = CineItemEnumNext(e))
    seen.push_back(x);
  EXPECT_EQ((Items{f1, f2}), seen);
  EXPECT_EQ(CineItemEnumNext(e), nullptr) << "ended";
  CineItemEnumDestroy(e);
  Ord all = {nullptr, 0, 0};
  ASSERT_EQ(Catch([&] { CineItemCollectType(scene, -1, &all); }), 0);
  EXPECT_EQ(all.count, 4u);
  OrdFree(&all);
}

TEST_F(ItemEnumTest, ASeventhCursorIsRefusedAndUnbalancedCallsKeepTheDepth) {
  Create(t3);
  Create(t3);
  CineItemEnum before[1 + CINE_ENUM_STACK];
  // Each call leaves its cursor open, as nothing runs it to the end, so after six calls the stack
  // is full and enumDepth is 5.
  for (int i = 0; i < CINE_ENUM_STACK; i++)
    ASSERT_NE(CineFirstItem(scene, -1), nullptr);
  EXPECT_EQ(scene->enumDepth, CINE_ENUM_STACK - 1);
  memcpy(before, scene->cursors, sizeof before);
  uint32_t changed = scene->changed;
  {
    // The inner scope ends this capture, so the one opened further down sees its own messages
    // alone.
    DbCapture capture(1);
    KxResult code = Catch([&] { CineFirstItem(scene, -1); });
    EXPECT_EQ(code, (KxResult)0x8000001au);
    EXPECT_TRUE(capture.contains("#[fail] <item>"));
  }
  // The refusal must come before anything is written, as the six open enumerations would otherwise
  // lose their places.
  EXPECT_EQ(memcmp(before, scene->cursors, sizeof before), 0) << "the cursors are intact";
  EXPECT_EQ(scene->enumDepth, CINE_ENUM_STACK - 1);
  EXPECT_EQ(scene->changed, changed) << "the field after the stack is intact";
  // One abort per open cursor brings the depth from 5 back to -1.
  for (int i = 0; i < CINE_ENUM_STACK; i++)
    CineAbortEnum(scene);
  EXPECT_EQ(scene->enumDepth, -1);
  DbCapture capture(1);
  // With no cursor open the call returns null and leaves the depth alone. A depth of -2 would make
  // the next enumeration use a place before the stack.
  EXPECT_EQ(CineNextItem(scene), nullptr);
  CineAbortEnum(scene);
  EXPECT_EQ(scene->enumDepth, -1);
  EXPECT_TRUE(capture.contains("no cursor open"));
  // The stack still works.
  EXPECT_EQ(Stack(-1).size(), 2u);
}

TEST_F(ItemEnumTest, InstancesAreCollectedDepthFirstInLinkOrder) {
  // A fixed seed gives the same forest in each run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::vector<CineItem *> items;
  for (int i = 0; i < 40; i++)
    items.push_back(Create(t3));
  std::vector<std::vector<CineItem *>> instances(items.size());
  // Item i instances an earlier item: a forest in creation order.
  for (size_t i = 1; i < items.size(); i++) {
    // About a quarter of the items stay without a source, which gives several trees instead of
    // one.
    if (rng() % 4 == 0)
      continue;
    // s is less than i, so a source is older than its instance and no cycle can arise that would
    // keep the walk below from ending.
    size_t s = rng() % i;
    ASSERT_EQ(InBlock([&] { CineItemSetSource(items[i], items[s]); }), 0);
    instances[s].push_back(items[i]);
  }
  // The expected order: an instance comes before its own instances, and those before its next
  // sibling. The starting item is not part of the result.
  std::function<void(size_t, Items &)> walk = [&](size_t at, Items &out) {
    for (CineItem *x : instances[at]) {
      out.push_back(x);
      size_t k = (size_t)(std::find(items.begin(), items.end(), x) - items.begin());
      walk(k, out);
    }
  };
  for (size_t i = 0; i < items.size(); i++) {
    Items expected;
    walk(i, expected);
    Ord got = {nullptr, 0, 0};
    ASSERT_EQ(Catch([&] { CineItemCollectInstances(items[i], &got); }), 0);
    // The pointers are copied out before OrdFree gives up the array they are read from.
    Items g((CineItem **)got.elements, (CineItem **)got.elements + got.count);
    OrdFree(&got);
    EXPECT_EQ(expected, g) << "item " << i;
  }
}

// ---- Collections ----------------------------------------------------------------------------

const CineItemCollMethods *Coll(XObject c) { return reinterpret_cast<const CineItemCollMethods *>(c->methods); }

// Puts items in address order without duplicates, the form in which the collection calls return
// their lists, so results can be compared directly.
Items Sorted(Items v) {
  std::sort(v.begin(), v.end(), [](CineItem *a, CineItem *b) { return (uintptr_t)a < (uintptr_t)b; });
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

// Takes over the contents and frees the list. The callers go on to use the same Ord for the next
// result.
Items FromOrd(Ord *o) {
  Items v((CineItem **)o->elements, (CineItem **)o->elements + o->count);
  OrdFree(o);
  return v;
}

TEST_F(ItemEnumTest, CollectionsAddCoalesceCountAndRefuseOtherScenes) {
  CineItem *a = Create(t3), *b = Create(t5), *c = Create(t7);
  Cinema *other = nullptr;
  ASSERT_EQ(InBlock([&] { other = CinemaCreate(0); }), 0);
  CineItem *foreign = nullptr;
  ASSERT_EQ(InBlock([&] { foreign = CineItemCreate(other, t3); }), 0);
  XObject coll = nullptr;
  ASSERT_EQ(Catch([&] { coll = ItemCollectionSpawn(); }), 0);
  const CineItemCollMethods *m = Coll(coll);
  // Add returns 0 for a new item, 1 for one that is pending or already a member, and an error for
  // an item of another scene. The first item sets which scene that is.
  EXPECT_EQ(m->Add(coll, CineItemAsXObject(b)), 0);
  EXPECT_EQ(m->Add(coll, CineItemAsXObject(b)), 1) << "pending already";
  EXPECT_EQ(m->Add(coll, CineItemAsXObject(foreign)), CINE_E_INCOMPATIBLE);
  int32_t n = -1;
  EXPECT_EQ(m->Count(coll, -1, &n), 0);
  EXPECT_EQ(n, 0) << "pending items are not members yet";
  EXPECT_EQ(m->Add(coll, CineItemAsXObject(a)), 0);
  EXPECT_EQ(m->Add(coll, CineItemAsXObject(c)), 0);
  Ord out = {nullptr, 0, 0};
  // Makes the pending items members and returns 1 if that added any, otherwise 0. The list
  // receives the whole membership.
  EXPECT_EQ(ItemCollectionCoalesce(coll, &out), 1);
  EXPECT_EQ(FromOrd(&out), Sorted({a, b, c}));
  EXPECT_EQ(m->Add(coll, CineItemAsXObject(a)), 1);
  EXPECT_EQ(ItemCollectionCoalesce(coll, nullptr), 0);
  // Test returns 0 for a member and 1 for a stranger, so it must not be read as a yes or no flag.
  EXPECT_EQ(m->Test(coll, CineItemAsXObject(a)), 0);
  EXPECT_EQ(m->Test(coll, CineItemAsXObject(foreign)), 1);
  // Type 3 takes its subtype 5; type 7 only c.
  EXPECT_EQ(m->Count(coll, t3, &n), 0);
  // These are a and its subtype b; c is of type 7 and is left out.
  EXPECT_EQ(n, 2);
  XObject got = nullptr;
  EXPECT_EQ(m->ByIndex(coll, t7, 0, &got), 0);
  EXPECT_EQ(got, CineItemAsXObject(c));
  XObjectRelease(got);
  // Two members match, so index 2 is one too far. The result is set to null, and nothing is left
  // to release.
  EXPECT_EQ(m->ByIndex(coll, t3, 2, &got), CINE_E_RANGE);
  EXPECT_EQ(got, nullptr);
  Ord twice = {nullptr, 0, 0};
  ASSERT_EQ(Catch([&] {
              OrdAppend(&twice, c);
              OrdAppend(&twice, a);
              OrdAppend(&twice, c);
              // Replaces the membership at once without a pending step, and c, listed twice,
              // becomes one member.
              ItemCollectionReset(coll, &twice);
            }),
            0);
  OrdFree(&twice);
  // A type code of 0 puts no filter on the count here, like -1 above.
  EXPECT_EQ(m->Count(coll, 0, &n), 0);
  EXPECT_EQ(n, 2);
  XObjectRelease(coll);
}

// A package's Collect adds the item each member depends on; the closure is
// the transitive set, as a plain walk over the dependency map gives it.
std::map<CineItem *, CineItem *> gDepends;
// Counts the calls that do real work, to show that the closure did ask the package.
int32_t gPasses = 0;

// Adds one step of dependencies per call, so a chain of several items needs several passes. The
// closure calls it until nothing new comes in.
void CollectDependencies(XObject coll, int32_t mode) {
  if (mode != 1)
    return;
  gPasses++;
  const CineItemCollMethods *m = Coll(coll);
  int32_t n = 0;
  // The count is taken once before the loop. Items added meanwhile stay pending, so the indexes of
  // the members do not shift.
  m->Count(coll, -1, &n);
  for (int32_t i = 0; i < n; i++) {
    XObject x = nullptr;
    m->ByIndex(coll, -1, i, &x);
    auto it = gDepends.find(static_cast<CineItem *>(XObjectCastTrans(x)));
    // Adding an item that is already present changes nothing, which is what lets the passes come
    // to an end.
    if (it != gDepends.end())
      m->Add(coll, CineItemAsXObject(it->second));
    // ByIndex returned a reference of its own, which is given back for each member.
    XObjectRelease(x);
  }
}

TEST_F(ItemEnumTest, ClosuresWidenByInstancesAndByPackages) {
  std::mt19937 rng(11);
  Items items;
  for (int i = 0; i < 30; i++)
    items.push_back(Create(i >= 15 && i % 2 ? t5 : t3));  // instances share one type
  // Mode -1: duplicates go, the rest stays.
  Ord list = {nullptr, 0, 0};
  ASSERT_EQ(Catch([&] {
              // Item 4 is listed twice and appears once in the result, so three items are left.
              for (int k : {4, 2, 4, 9})
                OrdAppend(&list, items[k]);
              CineItemCloseCollection(&list, -1);
            }),
            0);
  EXPECT_EQ(FromOrd(&list), Sorted({items[4], items[2], items[9]}));

  // Mode 3: every instance, transitively.
  std::map<CineItem *, Items> instances;
  for (size_t i = 1; i < 15; i++) {
    CineItem *source = items[rng() % i];
    ASSERT_EQ(InBlock([&] { CineItemSetSource(items[i], source); }), 0);
    instances[source].push_back(items[i]);
  }
  for (size_t start = 0; start < 15; start++) {
    Items expected = {items[start]};
    // The vector grows while it is walked, so it is indexed; an iterator could be invalidated by
    // push_back. No item turns up twice, as each has one source.
    for (size_t k = 0; k < expected.size(); k++)
      for (CineItem *x : instances[expected[k]])
        expected.push_back(x);
    ASSERT_EQ(Catch([&] {
                OrdAppend(&list, items[start]);
                CineItemCloseCollection(&list, 3);
              }),
              0);
    EXPECT_EQ(FromOrd(&list), Sorted(expected)) << start;
  }

  // Mode 1: the packages' Collect until a pass adds nothing.
  gDepends.clear();
  // A dependency points to a later item, so there are no cycles. The bound i + 1 < size keeps the
  // divisor at 1 or more: for i = 28 it is 1 and item 29 is chosen.
  for (size_t i = 15; i + 1 < items.size(); i++)
    if (rng() % 5)
      gDepends[items[i]] = items[i + 1 + rng() % (items.size() - i - 1)];
  // Set on "three" alone, yet it is also called for the list below, whose one item is of the
  // subtype five.
  CinePackageCollectFunc("three", CollectDependencies);
  Items expected = {items[15]};
  for (size_t k = 0; k < expected.size(); k++) {
    auto it = gDepends.find(expected[k]);
    if (it != gDepends.end() && std::find(expected.begin(), expected.end(), it->second) == expected.end())
      expected.push_back(it->second);
  }
  gPasses = 0;
  ASSERT_EQ(Catch([&] {
              OrdAppend(&list, items[15]);
              CineItemCloseCollection(&list, 1);
            }),
            0);
  EXPECT_EQ(FromOrd(&list), Sorted(expected));
  EXPECT_GE(gPasses, 1);
  // The destroy closure takes the dependencies along.
  const int32_t before = CineItemCount(scene, -1);
  ASSERT_EQ(InBlock([&] {
              Ord one = {nullptr, 0, 0};
              OrdAppend(&one, items[15]);
              // The dependencies come in through the callback, which answers mode 1 alone, so the
              // destroy closure must ask in that mode.
              CinemaDestroyItemClosure(scene, &one);
              OrdFree(&one);
            }),
            0);
  // Items from 15 on were given no instances, so exactly the items of the closure disappear.
  EXPECT_EQ(CineItemCount(scene, -1), before - (int32_t)expected.size());
  // The package outlives this test, and the callback would go on adding items from gDepends.
  CinePackageCollectFunc("three", nullptr);
}

TEST_F(ItemEnumTest, CollectingOverAGraph) {
  ASSERT_EQ(Catch([] {
              CinemaGraphDefault("deps", CINE_GRAPH_ITEMS);
              CinemaGraphDefault("chans", CINE_GRAPH_CHANNELS);
            }),
            0);
  CineItem *a = Create(t3), *b = Create(t5), *c = Create(t7), *d = Create(t3);
  HyGraph *deps = CinemaGraphHyGraph(CinemaGraphLookup(scene, "deps"));
  // Links run from a to b and c, and from d to a. The last argument of the collect call then
  // decides whether links are followed forward or back.
  ASSERT_EQ(InBlock([&] {
              ASSERT_EQ(HyGraphAddLink(deps, a, b), 0);
              ASSERT_EQ(HyGraphAddLink(deps, a, c), 0);
              ASSERT_EQ(HyGraphAddLink(deps, d, a), 0);
            }),
            0);
  XObject coll = nullptr;
  ASSERT_EQ(Catch([&] { coll = ItemCollectionSpawn(); }), 0);
  Ord start = {nullptr, 0, 0};
  ASSERT_EQ(Catch([&] {
              OrdAppend(&start, a);
              ItemCollectionReset(coll, &start);
            }),
            0);
  OrdFree(&start);
  // With 1 the links out of a are followed, which reaches b and c but not d.
  EXPECT_EQ(ItemCollectionCollectGraph(coll, -1, "deps", 1), 0);
  Ord out = {nullptr, 0, 0};
  EXPECT_EQ(ItemCollectionCoalesce(coll, &out), 1);
  EXPECT_EQ(FromOrd(&out), Sorted({a, b, c}));
  // The type limits where the search starts, here c. The link into it comes from a, already a
  // member, so nothing new is pending.
  EXPECT_EQ(ItemCollectionCollectGraph(coll, t7, "deps", 0), 0) << "c has no sources";
  EXPECT_EQ(ItemCollectionCoalesce(coll, nullptr), 0);
  // Starts from a and its subtype item b and goes backward; the link from d into a brings in d,
  // whose own type is not what the filter looks at.
  EXPECT_EQ(ItemCollectionCollectGraph(coll, t3, "deps", 0), 0);
  EXPECT_EQ(ItemCollectionCoalesce(coll, &out), 1);
  EXPECT_EQ(FromOrd(&out), Sorted({a, b, c, d}));
  // An unknown name, a graph of channels and a null collection all give the same error code, so a
  // caller cannot tell them apart by it.
  EXPECT_EQ(ItemCollectionCollectGraph(coll, -1, "nothing", 1), KXe_FAILED);
  EXPECT_EQ(ItemCollectionCollectGraph(coll, -1, "chans", 1), KXe_FAILED) << "not an item graph";
  EXPECT_EQ(ItemCollectionCollectGraph(nullptr, -1, "deps", 1), KXe_FAILED);
  XObjectRelease(coll);
}

}  // namespace
