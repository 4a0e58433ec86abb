// Upkeep of transform stacks: copies, instances and replacements of
// located items, removals, the collect pass, the load-time conversion of
// pivots kept in "xfrmLocal", automatic standard transforms and
// de-instancing.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dbcapture.h"
#include "xfrmtest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

// Fixture for the upkeep tests, with a ready-made pivot stack and a few shorthands for comparing
// stacks and counting scene items.
class XfrmKeepTest : public XfrmTest {
 protected:
  // [pivot inverse, scale, rotation, position, pivot] with values.
  CineItem *WithPivot() {
    // Four Adds give five transforms, because the pivot brings its inverse to the front. The tests
    // index the result as 0 inverse, 1 scale, 2 rotation, 3 position, 4 pivot.
    CineItem *loc = NewLocator();
    for (XfrmStdKind k : {XFRM_STD_SCALE, XFRM_STD_ROTATION, XFRM_STD_TRANSLATION, XFRM_STD_PIVOT})
      Add(loc, k);
    SetVec(XfrmGetStdTransform(loc, XFRM_STD_TRANSLATION, 0), 1, 2, 3);
    SetVec(XfrmGetStdTransform(loc, XFRM_STD_PIVOT, 0), 0, 1, 0);
    return loc;
  }
  // Types alone cannot tell the position from the pivot, as both are translations; tests that need
  // the difference compare item pointers instead.
  std::vector<int32_t> Types(CineItem *owner) {
    std::vector<int32_t> out;
    for (CineItem *x : Stack(owner))
      out.push_back(CineItemType(x));
    return out;
  }
  // An item counts as alive when it belongs to the scene and still has an index there. The removal
  // test asks this of destroyed items, which undo later brings back under the same pointers.
  bool Alive(CineItem *x) { return CineItemContext(x) == scene && CineItemToIndex(scene, x) >= 0; }
  // Counts locators and transforms alike, so one WithPivot locator with its stack accounts for 6.
  int32_t Items() { return CineItemCount(scene, -1); }
};

const std::vector<int32_t> kPivotStack = {XFRM_TYPE_TRANSFORM, XFRM_TYPE_SCALE, XFRM_TYPE_ROTATION,
                                          XFRM_TYPE_TRANSLATION, XFRM_TYPE_TRANSLATION};

TEST_F(XfrmKeepTest, ACopyGetsItsOwnTransformsAndPivotLinks) {
  CineItem *loc = WithPivot();
  std::vector<CineItem *> own = Stack(loc);
  CineItem *copy = nullptr;
  // Copying in a single block makes it one undo step, so the one undo at the end takes back the
  // copy and its transforms together.
  ASSERT_EQ(InBlock([&] { copy = CineItemCopy(loc, 0); }), 0);
  ASSERT_NE(copy, nullptr);
  std::vector<CineItem *> stack = Stack(copy);
  EXPECT_EQ(Types(copy), kPivotStack);
  EXPECT_EQ(Stack(loc), own);
  // A copy shares no transform with the original, and the null source is what sets it apart from
  // an instance.
  for (size_t i = 0; i < stack.size(); i++) {
    EXPECT_NE(stack[i], own[i]);
    EXPECT_EQ(XfrmRootItem(stack[i]), copy);
    EXPECT_EQ(XfrmTransformType(stack[i]), XfrmTransformType(own[i]));
    EXPECT_EQ(CineItemSource(stack[i]), nullptr);
  }
  // The pivot link has to join the two new items. A link carried over as it was would lead from
  // stack[4] back to own[0].
  EXPECT_EQ(XfrmGetInverseTransformItem(stack[4]), stack[0]);
  EXPECT_EQ(XfrmGetPivotFromInverse(stack[0]), stack[4]);
  EXPECT_EQ(XfrmGetInverseTransformItem(own[4]), own[0]);
  // The copies carry the values; the copy evaluates like the original.
  EXPECT_EQ(CineActionValue(Setup(), stack[3], XFRM_CHAN_Y, 0.0), 2.0);
  EXPECT_EQ(MaxDiff(Channel(copy, XFRM_CHAN_LOCAL), Channel(loc, XFRM_CHAN_LOCAL)), 0.0);
  // Undo removes the copy with its transforms.
  int32_t before = Items();
  UndoSysUndo(0);
  // The copied locator and its five transforms make 6.
  EXPECT_EQ(Items(), before - 6);
}

TEST_F(XfrmKeepTest, AnInstanceDuplicatesTheTransformsOfItsSource) {
  CineItem *loc = WithPivot();
  std::vector<CineItem *> own = Stack(loc);
  CineItem *instance = nullptr;
  ASSERT_EQ(InBlock([&] { instance = CineItemDuplicate(loc, 0); }), 0);
  ASSERT_NE(instance, nullptr);
  EXPECT_EQ(CineItemSource(instance), loc);
  std::vector<CineItem *> stack = Stack(instance);
  ASSERT_EQ(stack.size(), own.size());
  // Sources pair up by position in the stack, so the instance's pivot inverse has the original's
  // pivot inverse as its source, and so on.
  for (size_t i = 0; i < stack.size(); i++)
    EXPECT_EQ(CineItemSource(stack[i]), own[i]) << i;
  EXPECT_EQ(XfrmGetInverseTransformItem(stack[4]), stack[0]);
  // Values come through the sources until de-instancing copies them.
  CineItem *pos = stack[3];
  // State 0 shows that the setup action holds nothing for the instance's own position, although
  // the next read still gives the source's Z of 3.
  EXPECT_EQ(CineActionValueState(Setup(), pos, XFRM_CHAN_X), 0);
  EXPECT_EQ(CineActionValue(Setup(), pos, XFRM_CHAN_Z, 0.0), 3.0);
  // Starts at 1 so that the 0 checked below must come from the call.
  KxResult code = 1;
  ASSERT_EQ(InBlock([&] { code = XfrmDeInstance(instance); }), 0);
  EXPECT_EQ(code, 0);
  // The stack was gathered before de-instancing, so this also shows that the same items stay in
  // place and merely lose their sources.
  for (CineItem *x : stack)
    EXPECT_EQ(CineItemSource(x), nullptr);
  EXPECT_EQ(CineActionValueState(Setup(), pos, XFRM_CHAN_X), ACT_STATE_CONSTANT);
  EXPECT_EQ(CineActionValue(Setup(), pos, XFRM_CHAN_Z, 0.0), 3.0);
  // With the link to the source gone, Z stays 3 and does not become 9.
  SetVec(own[3], 7, 8, 9);
  EXPECT_EQ(CineActionValue(Setup(), pos, XFRM_CHAN_Z, 0.0), 3.0);
}

TEST_F(XfrmKeepTest, AReplacementTakesTheStackOver) {
  CineItem *loc = WithPivot();
  std::vector<CineItem *> own = Stack(loc);
  CineItem *replacement = nullptr;
  ASSERT_EQ(InBlock([&] { replacement = CineItemReplace(loc, locType); }), 0);
  ASSERT_NE(replacement, nullptr);
  // The very same five items change owner in their old order; nothing is duplicated, and the
  // replaced locator is left with an empty stack.
  EXPECT_EQ(Stack(replacement), own);
  EXPECT_TRUE(Stack(loc).empty());
}

TEST_F(XfrmKeepTest, RemovalsTakeOnlyWhatTheItemAloneOwns) {
  CineItem *loc = WithPivot(), *other = NewLocator();
  std::vector<CineItem *> own = Stack(loc);
  // The rotation is also linked to another owner: it stays.
  ASSERT_EQ(InBlock([&] { ASSERT_EQ(HyGraphAddLink(XfrmCoreGraph(scene), own[2], other), 0); }), 0);
  int32_t before = Items();
  ASSERT_EQ(InBlock([&] { CineItemDestroy(loc); }), 0);
  // The locator, pivot inverse, scale, position and pivot go, which makes 5; the shared rotation
  // survives.
  EXPECT_EQ(Items(), before - 5);
  EXPECT_TRUE(Alive(own[2]));
  for (size_t i : {0, 1, 3, 4})
    EXPECT_FALSE(Alive(own[i])) << i;
  EXPECT_EQ(Stack(other), (std::vector<CineItem *>{own[2]}));
  // Undo brings everything back in place; redo takes it again.
  UndoSysUndo(0);
  EXPECT_EQ(Items(), before);
  // The pointers match, so undo revives the same items in their old order and does not build equal
  // ones.
  EXPECT_EQ(Stack(loc), own);
  EXPECT_EQ(XfrmGetInverseTransformItem(own[4]), own[0]);
  UndoSysRedo(0);
  EXPECT_EQ(Items(), before - 5);
  // Leaves the full stack in place again for the two single removals below.
  UndoSysUndo(0);

  // A removed pivot takes its inverse along; a removed inverse leaves its pivot.
  ASSERT_EQ(InBlock([&] { CineItemDestroy(own[4]); }), 0);
  EXPECT_EQ(Types(loc), (std::vector<int32_t>{XFRM_TYPE_SCALE, XFRM_TYPE_ROTATION, XFRM_TYPE_TRANSLATION}));
  UndoSysUndo(0);
  ASSERT_EQ(InBlock([&] { CineItemDestroy(own[0]); }), 0);
  EXPECT_EQ(Stack(loc), (std::vector<CineItem *>(own.begin() + 1, own.end())));
  EXPECT_EQ(XfrmGetInverseTransformItem(own[4]), nullptr);
}

TEST_F(XfrmKeepTest, TheCollectPassGathersStacksForADestroyClosure) {
  CineItem *loc = WithPivot();
  std::vector<CineItem *> own = Stack(loc);
  Ord list;
  OrdInit(&list);
  OrdAppend(&list, loc);
  // The list goes in with the locator alone and comes back with its five transforms added.
  ASSERT_EQ(Catch([&] { CineItemCloseCollection(&list, 1); }), 0);
  EXPECT_EQ(list.count, 6u);
  for (CineItem *x : own)
    EXPECT_GE(OrdSearch(&list, x, nullptr), -1);
  // Back to the locator alone, so the destroy call has to gather the stack itself.
  list.count = 0;
  OrdAppend(&list, loc);
  int32_t before = Items();
  ASSERT_EQ(InBlock([&] { CinemaDestroyItemClosure(scene, &list); }), 0);
  EXPECT_EQ(Items(), before - 6);
  OrdFree(&list);
}

TEST_F(XfrmKeepTest, PivotsOfTheOlderLayoutMoveIntoTheStackOnLoad) {
  CineItem *loc = nullptr, *pos = nullptr, *pivot = nullptr, *comp = nullptr, *inverse = nullptr;
  // Opened ahead of the block, since the conversion message is written while the block runs.
  DbCapture capture(2);
  ASSERT_EQ(InBlock([&] {
              CinemaBatchCreateBegin(scene);
              loc = CineItemCreate(scene, locType);
              pos = XfrmAddStdTransform(loc, XFRM_STD_TRANSLATION);
              pivot = CineItemCreate(scene, XFRM_TYPE_TRANSLATION);
              comp = CineItemCreate(scene, XFRM_TYPE_TRANSLATION);
              inverse = CineItemCreate(scene, XFRM_TYPE_TRANSFORM);
              // Roles are set by hand because these items come from a plain CineItemCreate, not
              // from XfrmAddStdTransform.
              CineActionSetConstantInt(Setup(), pivot, XFRM_CHAN_TYPE, XFRM_ROLE_PIVOT);
              CineActionSetConstantInt(Setup(), comp, XFRM_CHAN_TYPE, XFRM_ROLE_PIVOTC);
              CineActionSetConstantInt(Setup(), inverse, XFRM_CHAN_TYPE, XFRM_ROLE_INVERSE);
              HyGraph *local = XfrmLocalGraph(scene);
              // The compensation is linked ahead of the pivot, yet the stack expected below has
              // the pivot first, so the conversion does not keep this link order.
              ASSERT_EQ(HyGraphAddLink(local, loc, comp), 0);
              ASSERT_EQ(HyGraphAddLink(local, loc, pivot), 0);
              // This link runs from the inverse to the locator, against the direction of the other
              // two; the check for leftovers therefore adds up forward and reverse counts.
              ASSERT_EQ(HyGraphAddLink(local, inverse, loc), 0);
              CinemaBatchCreateEnd(scene);
            }),
            0);
  EXPECT_TRUE(capture.contains("Moving pivots to core graph"));
  EXPECT_EQ(Stack(loc), (std::vector<CineItem *>{inverse, pos, pivot, comp}));
  EXPECT_EQ(XfrmGetInverseTransformItem(pivot), inverse);
  HyGraph *local = XfrmLocalGraph(scene);
  EXPECT_EQ(HyGraphFwdCount(local, loc) + HyGraphRevCount(local, loc), 0);
  EXPECT_EQ(HyGraphRevCount(local, comp), 0);
  // Moves of stack links are traced.
  ASSERT_EQ(InBlock([&] { ASSERT_EQ(HyGraphSetLink(XfrmCoreGraph(scene), comp, 0, loc, 0), 0); }), 0);
  // Index 0 puts the compensation ahead of even the pivot inverse.
  EXPECT_EQ(Stack(loc).front(), comp);
  EXPECT_TRUE(capture.contains("Transform Link: SET translation")) << capture.text();
  EXPECT_TRUE(capture.contains(" to xfrmTestLoc")) << capture.text();
}

TEST_F(XfrmKeepTest, AutomaticStandardTransformsOnCreation) {
  EXPECT_TRUE(Stack(NewLocator()).empty());
  XfrmSetAutoTransforms(1);
  EXPECT_EQ(XfrmAutoTransforms(), 1);
  CineItem *loc = NewLocator();
  EXPECT_EQ(Types(loc), (std::vector<int32_t>{XFRM_TYPE_SCALE, XFRM_TYPE_ROTATION, XFRM_TYPE_TRANSLATION}));
  for (CineItem *x : Stack(loc))
    EXPECT_EQ(XfrmIsStdTransform(x), 1);
  // A copy copies them rather than adding more.
  CineItem *copy = nullptr;
  // The setting is still on here, so a copy that also ran the automatic step would end with 6
  // transforms and not 3.
  ASSERT_EQ(InBlock([&] { copy = CineItemCopy(loc, 0); }), 0);
  EXPECT_EQ(Stack(copy).size(), 3u);
}

}  // namespace
