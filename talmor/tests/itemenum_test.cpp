// Item enumeration: slot order by type code, type filters with subtypes,
// the scene's stack of six cursors (a seventh is refused, unbalanced calls
// keep the depth at -1), enumerators, counts and indexes by types, and the
// collection of instances against a brute-force walk.
#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "dbcapture.h"
#include "faultinject.h"
#include "scenetest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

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
  EXPECT_EQ(CineFirstItem(scene, -1), nullptr);
  EXPECT_EQ(scene->enumDepth, -1);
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
  EXPECT_EQ(CineItemCountByTypes(scene, both), 5) << "a subtype's items count twice";
  EXPECT_EQ(CineItemByIndexByTypes(scene, both, 2), h1) << "past five's items: three's first";
  EXPECT_EQ(CineItemByIndexByTypes(scene, both, 5), nullptr);
  EXPECT_EQ(CineItemByIndex(scene, t3, 2), f2);
  EXPECT_EQ(CinemaAnyItem(scene, t7), s1);
  EXPECT_EQ(CineItemToIndex(scene, f2), 1);
  EXPECT_EQ(CineItemToIndex(scene, h1), 0);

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
  for (int i = 0; i < CINE_ENUM_STACK; i++)
    ASSERT_NE(CineFirstItem(scene, -1), nullptr);
  EXPECT_EQ(scene->enumDepth, CINE_ENUM_STACK - 1);
  memcpy(before, scene->cursors, sizeof before);
  uint32_t changed = scene->changed;
  {
    DbCapture capture(1);
    KxResult code = Catch([&] { CineFirstItem(scene, -1); });
    EXPECT_EQ(code, (KxResult)0x8000001au);
    EXPECT_TRUE(capture.contains("#[fail] <item>"));
  }
  EXPECT_EQ(memcmp(before, scene->cursors, sizeof before), 0) << "the cursors are intact";
  EXPECT_EQ(scene->enumDepth, CINE_ENUM_STACK - 1);
  EXPECT_EQ(scene->changed, changed) << "the field after the stack is intact";
  for (int i = 0; i < CINE_ENUM_STACK; i++)
    CineAbortEnum(scene);
  EXPECT_EQ(scene->enumDepth, -1);
  DbCapture capture(1);
  EXPECT_EQ(CineNextItem(scene), nullptr);
  CineAbortEnum(scene);
  EXPECT_EQ(scene->enumDepth, -1);
  EXPECT_TRUE(capture.contains("no cursor open"));
  // The stack still works.
  EXPECT_EQ(Stack(-1).size(), 2u);
}

TEST_F(ItemEnumTest, InstancesAreCollectedDepthFirstInLinkOrder) {
  std::mt19937 rng(7);
  std::vector<CineItem *> items;
  for (int i = 0; i < 40; i++)
    items.push_back(Create(t3));
  std::vector<std::vector<CineItem *>> instances(items.size());
  // Item i instances an earlier item: a forest in creation order.
  for (size_t i = 1; i < items.size(); i++) {
    if (rng() % 4 == 0)
      continue;
    size_t s = rng() % i;
    ASSERT_EQ(InBlock([&] { CineItemSetSource(items[i], items[s]); }), 0);
    instances[s].push_back(items[i]);
  }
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
    Items g((CineItem **)got.elements, (CineItem **)got.elements + got.count);
    OrdFree(&got);
    EXPECT_EQ(expected, g) << "item " << i;
  }
}

}  // namespace
