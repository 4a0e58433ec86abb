// Item copies: copies made in one scope are linked between themselves, a
// replacement takes over the links and is announced, names, tags and
// stored values follow the copy rules, instances link to the source, and
// undo takes a commit back whole; batch creation defers package setup.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/hygraph.h>
#include <talmor/eval.h>

#include "faultinject.h"
#include "scenetest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

// Sets up a chain of three items, leaf under child under root. The root also has a name, a tag and
// a stored value, so one copy of it shows what is carried over.
class CopyTest : public SceneTest {
 protected:
  void SetUp() override {
    SceneTest::SetUp();
    loc = DefineType("cLocator");
    other = DefineType("cOther");
    ASSERT_EQ(Catch([] {
                // Adds the channel with index 0, the one that the stored value below is set on.
                ASSERT_TRUE(CinePackageAddChannel("cLocator", CINE_CHANNEL("f0", 0, "float"),
                                                  CINE_CHANNEL_END));
                CinemaGraphDefault("cLinks", CINE_GRAPH_ITEMS);
              }),
              0);
    Settle();
    ASSERT_EQ(InBlock([&] {
                scene = CinemaCreate(0);
                root = CineItemCreate(scene, loc);
                child = CineItemCreate(scene, loc);
                leaf = CineItemCreate(scene, loc);
                // The links run from the item to its parent, so an incoming link in the parent
                // graph means a child.
                CineItemSetParent(child, root, -1);
                CineItemSetParent(leaf, child, -1);
                CineItemSetName(root, "Main");
                CineItemSetTag(root, 0x54414741u, "t");
                CineActionSetConstant(CineActionGetDefault(scene, CINE_ACTION_SETUP), root, 0, 4.5);
              }),
              0);
  }
  // Looks the graph up at each call, so the tests keep no pointer to it across undo and redo.
  HyGraph *Links() { return CinemaGraphHyGraph(CinemaGraphLookup(scene, "cLinks")); }

  int32_t loc = 0, other = 0;
  Cinema *scene = nullptr;
  CineItem *root = nullptr, *child = nullptr, *leaf = nullptr;
};

// Copies are held back until the scope ends and then joined to the scene together. That is how a
// link between two originals can become a link between their copies.
TEST_F(CopyTest, CopiesInOneScopeLinkBetweenThemselves) {
  CineItem *rootCopy = nullptr, *childCopy = nullptr;
  int32_t before = CineItemCount(scene, -1);
  ASSERT_EQ(InBlock([&] {
              CinemaCopyBegin(scene, nullptr);
              rootCopy = CineItemCopy(root, 1);
              childCopy = CineItemCopy(child, 1);
              // A second request in the same scope returns the copy made before, so shared items
              // are not copied twice.
              EXPECT_EQ(CineItemCopy(child, 1), childCopy) << "one copy per item and scope";
              EXPECT_EQ(CineItemCount(scene, -1), before) << "nothing is in the scene before the commit";
              CinemaCopyEnd(scene);
            }),
            0);
  ASSERT_NE(rootCopy, nullptr);
  EXPECT_EQ(CineItemCount(scene, -1), before + 2);
  // The original child lies under root, and root was copied in the same scope, so the link is
  // moved over to rootCopy.
  EXPECT_EQ(CineItemParent(childCopy), rootCopy) << "the child's copy is under the item's copy";
  EXPECT_EQ(CineItemParent(rootCopy), nullptr);
  EXPECT_STREQ(CineItemName(rootCopy), "Main") << "same slot: the name is kept";
  EXPECT_STREQ(CineItemGetTag(rootCopy, 0x54414741u), "t");
  EXPECT_EQ(CineActionValue(CineActionGetDefault(scene, CINE_ACTION_SETUP), rootCopy, 0, 0.0), 4.5);
  EXPECT_EQ(CineItemRedirectCopy(root), root) << "outside a commit";
  EXPECT_EQ(CineItemParent(leaf), child) << "the leaf was not copied and stays";

  // The copies, their links and their values were made in one block, so a single undo removes both
  // items.
  ASSERT_EQ(Catch([] { UndoSysUndo(0); }), 0);
  EXPECT_EQ(CineItemCount(scene, -1), before);
  ASSERT_EQ(Catch([] { UndoSysRedo(0); }), 0);
  EXPECT_EQ(CineItemCount(scene, -1), before + 2);
}

TEST_F(CopyTest, ReplacementTakesOverLinksAndIsAnnounced) {
  // Gives the item to be replaced an incoming link from outside the parent graph, so both kinds of
  // link are followed.
  ASSERT_EQ(InBlock([&] { HyGraphAddLink(Links(), leaf, child); }), 0);
  EventRecorder events;
  CineItem *replacement = nullptr;
  ASSERT_EQ(InBlock([&] { replacement = CineItemReplace(child, other); }), 0);
  ASSERT_NE(replacement, nullptr);
  EXPECT_EQ(CineItemType(replacement), other);
  EXPECT_EQ(CineItemParent(replacement), root) << "keeps the parent link";
  // The one incoming link is the leaf's, moved from child to the replacement.
  EXPECT_EQ(HyGraphRevCount(CinemaGraphHyGraph(CinemaParentGraph(scene)), replacement), 1)
      << "the child of the replaced item is linked to the replacement";
  // HyGraphFwdTest gives the position of the link, not a flag. The leaf's link to child is at 0
  // and the new one was put in behind it at 1.
  EXPECT_EQ(HyGraphFwdTest(Links(), leaf, replacement), 1) << "just after its link to the item";
  std::vector<uint32_t> codes = events.Codes();
  size_t at = 0;
  // The loop just looks for the event; if it is missing, at ends up equal to the size and the
  // check below fails.
  for (; at < codes.size() && codes[at] != CINE_EV_COPY_ENDED; at++) {
  }
  ASSERT_LT(at, codes.size()) << "0x12025 is sent: " << CodeText(codes);
}

TEST_F(CopyTest, InstancesLinkToTheSourceAndCarryNoValues) {
  CineItem *first = nullptr, *second = nullptr;
  ASSERT_EQ(InBlock([&] {
              first = CineItemDuplicate(root, 0);
              // Made from an instance, not from the root, to show that instances do not build a
              // chain of sources.
              second = CineItemDuplicate(first, 0);
            }),
            0);
  EXPECT_EQ(CineItemSource(first), root);
  EXPECT_EQ(CineItemSource(second), root) << "an instance of an instance shares its source";
  CineAction *setup = CineActionGetDefault(scene, CINE_ACTION_SETUP);
  // The root holds 4.5 in this action, but the instance has no entry there. A copy, by contrast,
  // gets the value for itself.
  EXPECT_EQ(CineActionTestItem(setup, first), 0) << "no values of its own";
}

TEST_F(CopyTest, AllowCopyReadsTheDupeTag) {
  // One row per tag value with the expected answer for a copy and for an instance. A missing tag
  // and an unknown value both allow everything.
  struct Case {
    const char *value;
    int32_t copy, instance;
  } cases[] = {{nullptr, 1, 1}, {"denied", 0, 0}, {"noCopy", 0, 1}, {"noInst", 1, 0}, {"other", 1, 1}};
  for (const Case &c : cases) {
    ASSERT_EQ(InBlock([&] { CineItemSetTag(leaf, 0x44555045u, c.value); }), 0);
    // The second argument selects the question: 0 asks about copies, 1 about instances.
    EXPECT_EQ(CineItemAllowCopy(leaf, 0), c.copy) << (c.value ? c.value : "none");
    EXPECT_EQ(CineItemAllowCopy(leaf, 1), c.instance) << (c.value ? c.value : "none");
  }
}

TEST_F(CopyTest, AbortFreesUncommittedCopiesAndScopesNestDeep) {
  int32_t before = CineItemCount(scene, -1);
  ASSERT_EQ(InBlock([&] {
              CinemaCopyBegin(scene, nullptr);
              CineItemCopy(root, 0);
              // The abort drops the copy before it has joined the scene, so the count does not
              // change.
              CinemaCopyAbort(scene);
              CinemaCopyAbort(scene);  // no scope open: nothing
            }),
            0);
  EXPECT_EQ(CineItemCount(scene, -1), before);
  // More than 16 nested levels commit once, at the outermost end.
  ASSERT_EQ(InBlock([&] {
              // Each begin needs its own end. The first 39 ends just lower the depth and the 40th
              // commits, so the one copy adds one item.
              for (int i = 0; i < 40; i++)
                CinemaCopyBegin(scene, nullptr);
              CineItemCopy(leaf, 0);
              for (int i = 0; i < 40; i++)
                CinemaCopyEnd(scene);
            }),
            0);
  EXPECT_EQ(CineItemCount(scene, -1), before + 1);
  CinemaBatchCreateAbort(scene);  // none open: nothing
}

TEST_F(CopyTest, IsRefedCountsItemGraphsWithIncomingLinks) {
  EXPECT_EQ(CineItemIsRefed(root), 0) << "the parent graph does not count";
  ASSERT_EQ(InBlock([&] { HyGraphAddLink(Links(), leaf, root); }), 0);
  EXPECT_EQ(CineItemIsRefed(root), 1);
  CineItem *fresh = nullptr;
  ASSERT_EQ(InBlock([&] {
              fresh = CineItemCreate(scene, loc);
              // Gives fresh the same outgoing links as leaf, here a link to root.
              CineItemCopyRefs(fresh, leaf, 1);
            }),
            0);
  // The 0 is a position: the link exists and is the first of fresh.
  EXPECT_EQ(HyGraphFwdTest(Links(), fresh, root), 0) << "the same targets as the source";
  // Root now has two incoming links, from leaf and fresh, but both are in the same graph. The
  // result counts graphs, not links.
  EXPECT_EQ(CineItemIsRefed(root), 1) << "still one graph";
}

}  // namespace
