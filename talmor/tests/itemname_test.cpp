// Item idents, user names, unique names and tags: the examples of made
// idents and unique names, re-keyed idents, renames with their undo and
// the unique-name lock, the legacy lookup, tags and a random walk of
// creations, renames, re-idents, destructions, undos and redos checked
// against a brute-force model after every step.
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dbcapture.h"
#include "faultinject.h"
#include "scenetest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

const uint32_t kCode = 0x41424344u;  // 'ABCD'

// Fixture with one scene and two item types. Items are made and renamed one block at a time, so
// the tests can count undo steps.
class ItemNameTest : public SceneTest {
 protected:
  void SetUp() override {
    SceneTest::SetUp();
    locator = DefineType("locator");
    cube = DefineType("Cube");
    ASSERT_GT(cube, 0);
    ASSERT_EQ(InBlock([&] { scene = CinemaCreate(0); }), 0);
    // The index style is not a property of the scene but a setting outside it. It is saved here so
    // that TearDown can restore it for the tests that follow.
    style = CinemaIndexStyle();
  }
  void TearDown() override {
    CinemaSetIndexStyle(style);
    // The lock also outlives the scene. A test that stopped while it was on would otherwise freeze
    // the names in later tests.
    CineItemLockUniqueName(0);
    SceneTest::TearDown();
  }

  // Each creation has its own block, so one undo takes back exactly one item.
  CineItem *Create(int32_t type) {
    CineItem *item = nullptr;
    EXPECT_EQ(InBlock([&] { item = CineItemCreate(scene, type); }), 0);
    return item;
  }
  void Rename(CineItem *item, const char *name) {
    EXPECT_EQ(InBlock([&] { CineItemSetName(item, name); }), 0);
  }
  // A missing name becomes an empty string, since building a std::string from null is not allowed.
  std::string Unique(CineItem *item) {
    const char *name = nullptr;
    EXPECT_EQ(Catch([&] { name = CineItemUniqueName(item); }), 0);
    return name ? name : "";
  }
  // Walks the scene's own tables, independent of the lookups under test. A slot may be null, in
  // which case the inner loop does not start.
  std::vector<CineItem *> Items() {
    std::vector<CineItem *> out;
    for (uint32_t s = 0; s < scene->itemSlots.count; s++) {
      CineItemSlot *slot = (CineItemSlot *)scene->itemSlots.elements[s];
      for (uint32_t i = 0; slot && i < slot->items.count; i++)
        out.push_back((CineItem *)slot->items.elements[i]);
    }
    return out;
  }

  int32_t locator = 0, cube = 0, style = 0;
  Cinema *scene = nullptr;
};

TEST_F(ItemNameTest, MadeIdentsCountUpAndSkipUniqueNames) {
  CineItem *a = Create(locator);
  CineItem *b = Create(locator);
  EXPECT_STREQ(CineItemIdentString(a), "locator001");
  EXPECT_STREQ(CineItemIdentString(b), "locator002");
  Rename(b, "locator003");
  EXPECT_EQ(Unique(b), "locator003");
  // The next number would give locator003, but that is now the unique name of b, so the count
  // moves on to 004.
  CineItem *c = Create(locator);
  EXPECT_STREQ(CineItemIdentString(c), "locator004") << "a unique name is skipped";
  EXPECT_EQ(CineLookupItemIdent(scene, "locator004"), c);
  EXPECT_EQ(CineItemIdentHash(c), HashStringIndex("locator004"));
  EXPECT_EQ(CineItemIdentHash(nullptr), 0u);
}

TEST_F(ItemNameTest, SetIdentFiltersRefusesDuplicatesAndReKeysTheTable) {
  CineItem *a = Create(locator);
  CineItem *b = Create(locator);
  uint32_t hash = CineItemIdentHash(a);
  const char *now = nullptr;
  // Blanks and hyphens are dropped, so "a b-c" becomes "abc". The call returns the ident in force
  // afterwards, which makes a refusal visible as the old ident.
  ASSERT_EQ(Catch([&] { now = CineItemSetIdentString(a, "a b-c"); }), 0);
  EXPECT_STREQ(now, "abc");
  EXPECT_EQ(CineLookupItemIdent(scene, "abc"), a);
  EXPECT_EQ(CineLookupItemIdent(scene, "locator001"), nullptr) << "the old ident finds nothing";
  // The stored hash has to follow the new text, or the table would go on looking in the old place.
  EXPECT_NE(CineItemIdentHash(a), hash);
  {
    DbCapture capture(2);
    ASSERT_EQ(Catch([&] { now = CineItemSetIdentString(b, "abc"); }), 0);
    EXPECT_TRUE(capture.contains("Attempt to set duplicate ident ignored: abc"));
  }
  EXPECT_STREQ(now, "locator002");
  EXPECT_EQ(CineLookupItemIdent(scene, "locator002"), b);
  ASSERT_EQ(Catch([&] { now = CineItemSetIdentString(b, "-- --"); }), 0);
  EXPECT_STREQ(now, "locator002") << "nothing left of the text";
  // An undone creation takes the new ident out with it.
  ASSERT_EQ(UndoSysUndo(0), 1);
  EXPECT_EQ(CineLookupItemIdent(scene, "locator002"), nullptr);
  ASSERT_EQ(UndoSysUndo(0), 1);
  EXPECT_EQ(CineLookupItemIdent(scene, "abc"), nullptr);
  // The redo brings the item back with "abc" and not with the ident it was created with.
  ASSERT_EQ(UndoSysRedo(0), 1);
  EXPECT_EQ(CineLookupItemIdent(scene, "abc"), a);
}

TEST_F(ItemNameTest, UniqueNamesTakeIndexesInTheSceneStyle) {
  // Style 3 writes the index as "_2" and style 0 as " (2)". The first item of a name has index 1
  // and shows no suffix.
  CinemaSetIndexStyle(3);
  CineItem *a = Create(cube);
  CineItem *b = Create(cube);
  EXPECT_EQ(Unique(a), "Cube");
  EXPECT_EQ(Unique(b), "Cube_2");
  EXPECT_EQ(CineItemUniqueIndex(a), 1);
  EXPECT_EQ(CineItemUniqueIndex(b), 2);
  EXPECT_EQ(CineLookupItemUniqueName(scene, "Cube_2"), b);
  // Changing the style alone alters the name of b at the next read, so a unique name must not be
  // kept by the caller as fixed text.
  CinemaSetIndexStyle(0);
  EXPECT_EQ(Unique(b), "Cube (2)");
  EXPECT_STREQ(CineItemUniqueName(nullptr), "*BAD-NULL*");
  // Names follow user names, undo and the lock.
  Rename(a, "Hero");
  EXPECT_EQ(Unique(a), "Hero");
  EXPECT_STREQ(CineItemName(a), "Hero");
  ASSERT_EQ(UndoSysUndo(0), 1);
  EXPECT_EQ(CineItemName(a), nullptr);
  EXPECT_EQ(Unique(a), "Cube");
  CineItemLockUniqueName(1);
  // While the lock is on, a rename leaves the unique name as it was.
  Rename(a, "Villain");
  EXPECT_EQ(Unique(a), "Cube") << "locked";
  CineItemLockUniqueName(0);
  Rename(a, "");
  EXPECT_EQ(CineItemName(a), nullptr) << "an empty name is none";
}

TEST_F(ItemNameTest, InstancesFollowTheirSourcesName) {
  CineItem *source = Create(cube);
  CineItem *inst = Create(cube);
  // The instance has no name of its own, so it takes its source's name with the next free index.
  ASSERT_EQ(InBlock([&] { CineItemSetSource(inst, source); }), 0);
  Rename(source, "Tree");
  EXPECT_EQ(Unique(source), "Tree");
  EXPECT_EQ(Unique(inst), "Tree (2)");
  Rename(source, "Bush");
  EXPECT_EQ(Unique(source), "Bush");
  EXPECT_EQ(Unique(inst), "Bush (2)") << "the instance's name was dropped";
  EXPECT_EQ(CineItemLookupByNameType(scene, "Bush"), source);
  // After the rename the old name must find neither the source nor the instance.
  EXPECT_EQ(CineItemLookupByNameType(scene, "Tree"), nullptr);
}

TEST_F(ItemNameTest, LegacyLookups) {
  Create(locator);
  CineItem *b = Create(locator);
  CineItem *c = Create(locator);
  EXPECT_EQ(CineLookupItem(scene, "locator002"), b);
  // The number in brackets counts items of that type from 0, so [2] is the third locator. With
  // three of them, [9] finds nothing.
  EXPECT_EQ(CineLookupItem(scene, "locator[2]"), c);
  EXPECT_EQ(CineLookupItem(scene, "locator[9]"), nullptr);
  EXPECT_EQ(CineLookupItem(scene, "nosuch[0]"), nullptr);
  EXPECT_EQ(CineLookupType("locator"), locator);
  // An unknown type is -1 and not 0.
  EXPECT_EQ(CineLookupType("nosuch"), -1);
  DbCapture capture(2);
  EXPECT_EQ(CineLookupItem(scene, "1F"), nullptr);
  EXPECT_TRUE(capture.contains("legacy numeric item code ignored: 1F"));
}

TEST_F(ItemNameTest, TagsAreUndoableAndAnnounced) {
  CineItem *item = Create(locator);
  EventRecorder events;
  events.Watch(scene);
  // Testing against null asks whether the tag is absent, which is true before it is first set.
  EXPECT_TRUE(CineItemTestTag(item, kCode, nullptr));
  auto set = [&](const char *value) {
    int32_t ok = 0;
    EXPECT_EQ(InBlock([&] { ok = CineItemSetTag(item, kCode, value); }), 0);
    EXPECT_EQ(ok, 1);
  };
  set("one");
  set("two");
  // A code one lower, set last. It still comes first by index, because tags are ordered by code
  // and not by when they were set.
  ASSERT_EQ(InBlock([&] { CineItemSetTag(item, kCode - 1, "low"); }), 0);
  EXPECT_TRUE(CineItemTestTag(item, kCode, "two"));
  EXPECT_FALSE(CineItemTestTag(item, kCode, nullptr));
  EXPECT_EQ(CineItemNumTags(item), 2);
  const char *value = nullptr;
  EXPECT_EQ(CineItemTagByIndex(item, 0, &value), kCode - 1) << "code order";
  EXPECT_STREQ(value, "low");
  EXPECT_EQ(CineItemLocalTagByIndex(item, 1, &value), kCode);
  EXPECT_STREQ(value, "two");
  // Past the last tag the code is 0.
  EXPECT_EQ(CineItemTagByIndex(item, 2, &value), 0u);
  set(nullptr);
  EXPECT_EQ(CineItemGetTag(item, kCode), nullptr);
  ASSERT_EQ(UndoSysUndo(0), 1);
  EXPECT_STREQ(CineItemGetTag(item, kCode), "two");
  ASSERT_EQ(UndoSysUndo(0), 1);
  ASSERT_EQ(UndoSysUndo(0), 1);
  EXPECT_STREQ(CineItemGetTag(item, kCode), "one");
  ASSERT_EQ(UndoSysUndo(0), 1);
  EXPECT_EQ(CineItemLocalNumTags(item), 0);
  std::vector<uint32_t> tagEvents;
  // The range test relies on the three tag events having neighbouring numbers, with changed the
  // lowest and removed the highest.
  for (uint32_t code : events.Codes(false))
    if (code >= CINE_EV_TAG_CHANGED && code <= CINE_EV_TAG_REMOVED)
      tagEvents.push_back(code);
  // The first four events come from the edits: one added, two changed in, low added, the tag
  // removed. The other four are the undos in reverse, each announcing its opposite, so undoing the
  // removal reports an added tag.
  EXPECT_EQ(CodeText(tagEvents),
            CodeText({CINE_EV_TAG_ADDED, CINE_EV_TAG_CHANGED, CINE_EV_TAG_ADDED,
                      CINE_EV_TAG_REMOVED, CINE_EV_TAG_ADDED, CINE_EV_TAG_REMOVED,
                      CINE_EV_TAG_CHANGED, CINE_EV_TAG_REMOVED}));

  events.Clear();
  ASSERT_EQ(InBlock([&] { CineItemSetUIHidden(item, 1); }), 0);
  // Repeats the call with the same value. It must neither change the tag nor announce anything, so
  // three calls give two events.
  ASSERT_EQ(InBlock([&] { CineItemSetUIHidden(item, 1); }), 0);
  EXPECT_TRUE(CineItemUIHidden(item));
  // The hidden state is kept as a tag whose text is empty; it is the tag's presence that counts.
  EXPECT_STREQ(CineItemGetTag(item, 0x55494844u), "");
  ASSERT_EQ(InBlock([&] { CineItemSetUIHidden(item, 0); }), 0);
  EXPECT_FALSE(CineItemUIHidden(item));
  EXPECT_FALSE(CineItemUIHidden(nullptr));
  int hidden = 0;
  for (uint32_t code : events.Codes(false))
    hidden += code == CINE_EV_ITEM_UIHIDDEN;
  EXPECT_EQ(hidden, 2) << "only the calls that changed the tag";
}

// The random walk: after each step, idents are unique and find their items,
// an ident no item has finds nothing, and unique names are unique and find
// their items.
TEST_F(ItemNameTest, RandomWalkKeepsIdentsAndNamesConsistent) {
  std::mt19937 rng(1234);
  // Chosen to collide: "Tree" is listed twice to come up more often and is also an ident below,
  // two entries match type-based names, and the empty one clears the name.
  const char *names[] = {"", "Tree", "Tree", "9 lives", "Cube", "locator001", "a b"};
  const char *idents[] = {"x1", "x 2", "Tree", "locator003", "a.b_c", "!!"};
  std::set<std::string> everUsed;
  for (int step = 0; step < 2000; step++) {
    std::vector<CineItem *> items = Items();
    int op = (int)(rng() % 6);
    // Null when the scene is empty, so the cases that need an item do nothing in that step.
    CineItem *pick = items.empty() ? nullptr : items[rng() % items.size()];
    switch (op) {
      case 0:
        Create(rng() % 2 ? locator : cube);
        break;
      case 1:
        if (pick)
          Rename(pick, names[rng() % 7]);
        break;
      case 2:
        if (pick) {
          // About one time in three, when there are at least two items, the wanted ident is one
          // already in use, so the refusal of duplicates is exercised often.
          const char *want = rng() % 3 == 0 && items.size() > 1
                                 ? CineItemIdentString(items[rng() % items.size()])
                                 : idents[rng() % 6];
          // The text may belong to the very item being changed, so it is copied before the call
          // can replace it.
          std::string copy = want;
          ASSERT_EQ(Catch([&] { CineItemSetIdentString(pick, copy.c_str()); }), 0);
        }
        break;
      case 3:
        if (pick) {
          ASSERT_EQ(InBlock([&] { CineItemDestroy(pick); }), 0);
        }
        break;
      case 4:
        // The result is ignored on purpose: with nothing to undo the step simply changes nothing.
        UndoSysUndo(0);
        break;
      case 5:
        UndoSysRedo(0);
        break;
    }
    // Collected again because the step may have added or removed items, and the earlier list could
    // hold pointers to items no longer in the scene.
    items = Items();
    std::map<std::string, CineItem *> byIdent, byName;
    for (CineItem *x : items) {
      ASSERT_NE(CineItemIdentString(x), nullptr);
      std::string ident = CineItemIdentString(x);
      // Grows over the whole walk, so an ident given up long ago is still checked for leftovers in
      // the table.
      everUsed.insert(ident);
      ASSERT_TRUE(byIdent.emplace(ident, x).second) << "step " << step << ": ident " << ident;
      ASSERT_EQ(CineLookupItemIdent(scene, ident.c_str()), x) << "step " << step;
    }
    for (const std::string &old : everUsed)
      if (!byIdent.count(old)) {
        ASSERT_EQ(CineLookupItemIdent(scene, old.c_str()), nullptr) << "step " << step << ": " << old;
      }
    // Unique names are read in only 286 of the 2000 steps. In between, several renames, undos and
    // destructions can pile up before the names are asked for again.
    if (step % 7 == 0) {
      for (CineItem *x : items) {
        std::string name = Unique(x);
        ASSERT_TRUE(byName.emplace(name, x).second) << "step " << step << ": name " << name;
      }
      for (auto &entry : byName)
        ASSERT_EQ(CineLookupItemUniqueName(scene, entry.first.c_str()), entry.second);
    }
  }
}

}  // namespace
