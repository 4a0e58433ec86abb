// Stored-value maintenance: block moves and shifts with their undo, purges
// reaching layers, copies (channels, actions with layers), re-keying,
// clearing, and the default gradient keys of fresh items.
#include <string.h>

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "actiontest.h"
#include "faultinject.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

// The test follows the records by their pointers and not by stored values, so it shows that a move
// hands the same record to a new channel number instead of writing a copy there, and that undo and
// redo bring back those same records.
TEST_F(ActionTest, MovingABlockOfChannelsRotatesTheirRecords) {
  // Channels 2 to 5, count 1, offset 3: 2 goes to 5, and 3, 4, 5 to 2, 3, 4.
  CineAction *setup = Setup();
  ActValue *at[6] = {};
  ASSERT_EQ(InBlock([&] {
              for (int c = 2; c <= 5; c++)
                at[c] = ActValue_Find(setup, item, c, 0x01, 0.0, nullptr);
            }),
            0);
  ASSERT_EQ(InBlock([&] { CineActionMoveChannels(item, 2, 5, 3, 1); }), 0);
  EXPECT_EQ(ActValue_Find(setup, item, 5, 0x9E, 0.0, nullptr), at[2]);
  EXPECT_EQ(ActValue_Find(setup, item, 2, 0x9E, 0.0, nullptr), at[3]);
  EXPECT_EQ(ActValue_Find(setup, item, 3, 0x9E, 0.0, nullptr), at[4]);
  EXPECT_EQ(ActValue_Find(setup, item, 4, 0x9E, 0.0, nullptr), at[5]);
  ASSERT_EQ(UndoSysUndo(0), 1);
  for (int c = 2; c <= 5; c++)
    EXPECT_EQ(ActValue_Find(setup, item, c, 0x9E, 0.0, nullptr), at[c]) << c;
  ASSERT_EQ(UndoSysRedo(0), 1);
  EXPECT_EQ(ActValue_Find(setup, item, 5, 0x9E, 0.0, nullptr), at[2]);
  // The opposite move (offset -3, count 1) takes it back.
  ASSERT_EQ(InBlock([&] { CineActionMoveChannels(item, 2, 5, -3, 1); }), 0);
  // Taking the block from the other end, the record in channel 5 goes to 2, and those in 2, 3 and
  // 4 step up to 3, 4 and 5, which puts at[2] to at[5] home again.
  for (int c = 2; c <= 5; c++)
    EXPECT_EQ(ActValue_Find(setup, item, c, 0x9E, 0.0, nullptr), at[c]) << c;
  ASSERT_EQ(InBlock([&] { CineActionMoveChannels(item, 3, 3, 1, 1); }), 0);
  for (int c = 2; c <= 5; c++)
    EXPECT_EQ(ActValue_Find(setup, item, c, 0x9E, 0.0, nullptr), at[c]) << "first == last: nothing";
}

// The scene action gets values in kF1 and kI0, and a layer gets one in kF1. The shift and the
// purges name an item but no action, so one call has to find the item's values wherever they are
// stored, layers included.
TEST_F(ActionTest, ShiftsRenumberAndPurgesReachLayers) {
  Raw(SceneAction(), kF1, 1.0);
  Raw(SceneAction(), kI0, 2.0);
  ASSERT_EQ(InBlock([&] { ASSERT_EQ(CineActionLayerAdd(Setup(), 0, 0, nullptr), 1); }), 0);
  CineAction *layer = CineActionLayerByIndex(Setup(), 0);
  // The layer belongs to the setup action, which has no kF1 value itself. Code that looked into
  // layers just where the owner holds the channel would miss this 5.0.
  Raw(layer, kF1, 5.0);
  ASSERT_EQ(InBlock([&] { CineActionShiftChannels(item, kF1, kI0 + 1, 4); }), 0);
  EXPECT_EQ(CineActionTestChannel(SceneAction(), item, kF1), 0);
  EXPECT_EQ(CineActionTestChannel(SceneAction(), item, kF1 + 4), 1);
  EXPECT_EQ(CineActionTestChannel(SceneAction(), item, kI0 + 4), 1);
  EXPECT_EQ(CineActionTestChannel(layer, item, kF1 + 4), 1);
  ASSERT_EQ(UndoSysUndo(0), 1);
  EXPECT_EQ(CineActionTestChannel(SceneAction(), item, kF1), 1);
  // The layer's value goes with a purge although its owner holds none.
  ASSERT_EQ(InBlock([&] { CineActionPurgeChannel(item, kF1); }), 0);
  EXPECT_EQ(CineActionTestChannel(layer, item, kF1), 0);
  EXPECT_EQ(CineActionTestChannel(SceneAction(), item, kF1), 0);
  EXPECT_EQ(CineActionTestChannel(SceneAction(), item, kI0), 1);
  ASSERT_EQ(UndoSysUndo(0), 1);
  EXPECT_EQ(CineActionValueIO(layer, item, kF1, 0.0), 5.0);
  ASSERT_EQ(InBlock([&] { CineActionPurgeItem(item); }), 0);
  EXPECT_EQ(CineActionValueCount(SceneAction()), 0);
  EXPECT_EQ(CineActionValueCount(layer), 0);
}

TEST_F(ActionTest, CopyingAnActionWithLayersLeavesNoLayerWithoutOwner) {
  CineAction *from = nullptr, *to = nullptr;
  ASSERT_EQ(InBlock([&] {
              from = CineActionCreate(scene, nullptr);
              to = CineActionCreate(scene, nullptr);
              CineActionSetName(from, "from");
              CineActionSetName(to, "to");
              ASSERT_EQ(CineActionLayerAdd(from, 0, 0, nullptr), 1);
              ASSERT_EQ(CineActionLayerAdd(from, 1, 1, nullptr), 1);
              ASSERT_EQ(CineActionLayerMaskChannel(from, 1, item, kF0, 1), 1);
              ASSERT_EQ(CineActionLayerAdd(to, 0, 0, nullptr), 1);
            }),
            0);
  Raw(from, kF0, 3.0);
  Raw(CineActionLayerByIndex(from, 0), kF0, 4.0);
  Raw(to, kF1, 8.0);
  // Keeping the pointer lets the test tell a replaced layer from a reused one, and later shows
  // that undo brings back this very layer rather than building a similar one.
  CineAction *oldLayer = CineActionLayerByIndex(to, 0);
  ASSERT_EQ(InBlock([&] { ASSERT_EQ(CineActionCopy(to, from, 1), 1); }), 0);
  ExpectNoOrphanLayers(scene);
  EXPECT_EQ(CineActionLayerCount(to), 2);
  EXPECT_NE(CineActionLayerByIndex(to, 0), oldLayer);
  EXPECT_EQ(CineActionLayerOwner(CineActionLayerByIndex(to, 0)), to);
  EXPECT_EQ(CineActionLayerHasMask(to, 1), 1) << "the mask is copied";
  // The target needs a mask action of its own; with a shared one, an edit of the mask through one
  // action would change the other as well.
  EXPECT_NE(CineActionLayerGetMask(to, 1), CineActionLayerGetMask(from, 1));
  EXPECT_EQ(CineActionTestChannel(to, item, kF1), 0) << "cleared first";
  EXPECT_EQ(CineActionValueIO(to, item, kF0, 0.0), 3.0);
  EXPECT_EQ(CineActionValueIO(CineActionLayerByIndex(to, 0), item, kF0, 0.0), 4.0);
  ActValue *copied = ActValue_Find(to, item, kF0, 0x9E, 0.0, nullptr);
  EXPECT_NE(copied, ActValue_Find(from, item, kF0, 0x9E, 0.0, nullptr)) << "a record of its own";
  ASSERT_EQ(UndoSysUndo(0), 1);
  ExpectNoOrphanLayers(scene);
  EXPECT_EQ(CineActionLayerCount(to), 1);
  EXPECT_EQ(CineActionLayerByIndex(to, 0), oldLayer);
  EXPECT_EQ(CineActionValueIO(to, item, kF1, 0.0), 8.0);
  ASSERT_EQ(UndoSysRedo(0), 1);
  ExpectNoOrphanLayers(scene);
  // Duplicating a layer puts the copy in front, with every flag.
  ASSERT_EQ(InBlock([&] { ASSERT_EQ(CineActionLayerDuplicate(from, 1), 1); }), 0);
  // The source had two layers. The copy takes index 1 and pushes the original on to 2, so the type
  // and mask checks that follow look at the copy.
  EXPECT_EQ(CineActionLayerCount(from), 3);
  EXPECT_EQ(CineActionLayerType(CineActionLayerByIndex(from, 1)), 1);
  EXPECT_EQ(CineActionLayerHasMask(from, 1), 1);
  ExpectNoOrphanLayers(scene);
  ASSERT_EQ(UndoSysUndo(0), 1);
  ExpectNoOrphanLayers(scene);
}

TEST_F(ActionTest, ChannelCopiesReplaceOnlyWhenAsked) {
  CineItem *other = NewItem();
  Raw(Setup(), kF0, 2.0);
  int32_t r[3] = {};
  ASSERT_EQ(InBlock([&] {
              // The arguments run target before source: action, item, then channel. The first call
              // writes kF1 in Edit, the second finds that record and leaves it, so their order
              // matters. The third asks for a replace and still returns 0, since kF0 cannot go
              // into kI0.
              r[0] = CineActionCopyChannelByIndex(Edit(), Setup(), other, item, kF1, kF0, 0);
              r[1] = CineActionCopyChannelByIndex(Edit(), Setup(), other, item, kF1, kF0, 0);
              r[2] = CineActionCopyChannelByIndex(Edit(), Setup(), other, item, kI0, kF0, 1);
            }),
            0);
  EXPECT_EQ(r[0], 1);
  EXPECT_EQ(r[1], 0) << "held, no replace";
  EXPECT_EQ(r[2], 0) << "types differ";
  EXPECT_EQ(CineActionValueIO(Edit(), other, kF1, 0.0), 2.0);
  // Without a source record the copy holds what the source shows.
  ASSERT_EQ(InBlock([&] { CineActionCopyChannelByIndex(Edit(), Setup(), other, item, kVX, kVY, 1); }), 0);
  EXPECT_EQ(CineActionTestChannel(Edit(), other, kVX), 1);
  EXPECT_EQ(CineActionValueIO(Edit(), other, kVX, 0.0), 0.0);
  // Re-keying moves the record to the other item; undo moves it back.
  // The item's default gradient moves along with the constant.
  ASSERT_EQ(InBlock([&] { EXPECT_EQ(CineActionMapItem(Setup(), item, other), 2); }), 0);
  EXPECT_EQ(CineActionValueIO(Setup(), other, kF0, 0.0), 2.0);
  EXPECT_EQ(CineActionTestChannel(Setup(), item, kF0), 0);
  EXPECT_EQ(CineActionTestChannel(Setup(), item, kGrad), 0);
  ASSERT_EQ(UndoSysUndo(0), 1);
  EXPECT_EQ(CineActionValueIO(Setup(), item, kF0, 0.0), 2.0);
  EXPECT_EQ(CineActionMap(nullptr, Setup()), 0);
  // Clearing sends 0x103 and then 0x10C per record; undo puts them back.
  ActionRecorder heard;
  heard.Watch(Edit());
  ASSERT_EQ(InBlock([&] { CineActionClear(Edit()); }), 0);
  std::vector<uint32_t> codes = heard.Codes(Edit());
  ASSERT_FALSE(codes.empty());
  EXPECT_EQ(codes.front(), 0x103u);
  // Edit holds two records at this point, kF1 and kVX of the other item; the refused copies added
  // none. That gives two 0x10C events here and a count of 2 after the undo.
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 0x10Cu), 2);
  EXPECT_EQ(CineActionValueCount(Edit()), 0);
  ASSERT_EQ(UndoSysUndo(0), 1);
  EXPECT_EQ(CineActionValueCount(Edit()), 2);
}

TEST_F(ActionTest, FreshItemsGetOneGradientKeyAndLoadedOnesNone) {
  CineAction *setup = Setup();
  // Steps through the curve by asking for the key after the current key's time. Comparing the
  // returned list with {0.0} checks the number of keys and their times in one go.
  auto keyTimes = [](Env *curve) {
    std::vector<double> times;
    for (EnvKey *k = EnvFirstKey(curve); k; k = EnvNextKey(curve, EnvKeyTime(k)))
      times.push_back(EnvKeyTime(k));
    return times;
  };
  // Creating the item gave its gradient channel one key at input 0.
  Grad *grad = CineActionGradient(setup, item, kGrad);
  ASSERT_NE(grad, nullptr);
  EXPECT_EQ(CineActionTestChannel(setup, item, kGrad), 1) << "in the setup action itself";
  Env *curve = GradGetEnvelope(grad, 0.0);
  ASSERT_NE(curve, nullptr);
  EXPECT_EQ(keyTimes(curve), std::vector<double>{0.0});
  EXPECT_EQ(CineActionValueCount(setup), 1) << "nothing but the gradient";
  // Without it, a call writes it again: the channel's value at input 0.
  ASSERT_EQ(InBlock([&] { CineActionPurgeChannel(item, kGrad); }), 0);
  ASSERT_EQ(CineActionTestChannel(setup, item, kGrad), 0);
  // Read while the channel has no gradient. Read after the next call, it could come from the new
  // key itself, and the comparison with that key's value would prove nothing.
  double value = CineActionValue(setup, item, kGrad, 0.0);
  ASSERT_EQ(InBlock([&] { CineItemAddDefaultGradients(item); }), 0);
  grad = CineActionGradient(setup, item, kGrad);
  ASSERT_NE(grad, nullptr);
  // The curve has to be fetched again: the pointer from before belongs to the gradient that the
  // purge took away.
  curve = GradGetEnvelope(grad, 0.0);
  ASSERT_NE(curve, nullptr);
  EXPECT_EQ(keyTimes(curve), std::vector<double>{0.0});
  EXPECT_EQ(EnvKeyValue(curve, EnvFirstKey(curve)), value);
  // Undo takes the gradient away again, redo brings it back.
  ASSERT_EQ(UndoSysUndo(0), 1);
  EXPECT_EQ(CineActionTestChannel(setup, item, kGrad), 0);
  ASSERT_EQ(UndoSysRedo(0), 1);
  ASSERT_EQ(CineActionGradient(setup, item, kGrad), grad);
  // A second call leaves the gradient alone.
  ASSERT_EQ(InBlock([&] { CineItemAddDefaultGradients(item); }), 0);
  EXPECT_EQ(CineActionGradient(setup, item, kGrad), grad);
  EXPECT_EQ(keyTimes(curve).size(), 1u);
  // Undoing the creation of an item takes its gradient with it.
  CineItem *fresh = NewItem();
  EXPECT_EQ(CineActionTestChannel(setup, fresh, kGrad), 1);
  ASSERT_EQ(UndoSysUndo(0), 1);
  EXPECT_EQ(CineActionTestChannel(setup, fresh, kGrad), 0);
  // An item of an import gets none.
  CineItem *imported = NewItem();
  // NewItem has already given this item a gradient, so it is removed first; otherwise the last
  // check could not tell an old gradient from one the call wrote.
  ASSERT_EQ(InBlock([&] { CineActionPurgeChannel(imported, kGrad); }), 0);
  imported->flags |= CINE_ITEM_LOADED;
  // The loaded flag and the import mark are set together, so the test does not show which of them
  // decides. The mark is cleared again right after the call, before the scene is used further.
  scene->import = 1;
  ASSERT_EQ(InBlock([&] { CineItemAddDefaultGradients(imported); }), 0);
  scene->import = 0;
  EXPECT_EQ(CineActionTestChannel(setup, imported, kGrad), 0);
}

}  // namespace

namespace {

// Edits of every kind inside a block that is always aborted: every run,
// failing at any allocation or not, must leave nothing allocated.
struct SweepContext {
  Cinema *scene;
  CineItem *item;
};

void EditEverything(void *context) {
  SweepContext *c = static_cast<SweepContext *>(context);
  // The block is opened first so that the abort armed next has a block to close. Nothing else in
  // this function ends it, so it must run inside a checkpoint, as the test does with Catch.
  UndoBlock_Begin(UNDO_BLOCK_COMPLETE, nullptr, nullptr);
  CkptArm1I(1, UndoBlockAbort, 1);
  CineAction *sceneAction = CineActionGetDefault(c->scene, CINE_ACTION_SCENE);
  CineAction *a = CineActionCreate(c->scene, sceneAction);
  CineActionSetName(a, "swept");
  CineActionLayerAdd(sceneAction, 0, 0, nullptr);
  CineActionLayerAdd(sceneAction, 1, 1, nullptr);
  CineActionLayerMaskChannel(sceneAction, 1, c->item, kF0, 1);
  CineActionLayerSetActive(sceneAction, CineActionLayerByIndex(sceneAction, 0));
  CineActionSetConstant(CineActionGetDefault(c->scene, CINE_ACTION_EDIT), c->item, kF0, 2.0);
  CineActionSetValue(sceneAction, c->item, kF1, 1.0, 3.0, 0);
  CineActionSetString(a, c->item, kText, "swept");
  CineActionWriteGradient(a, c->item, kGrad);
  CineActionCopy(a, sceneAction, 1);
  CineActionShiftChannels(c->item, kF1, kI0 + 1, 40);
  CineActionMoveChannels(c->item, kVX, kVZ, 2, 1);
  CineActionPurgeChannel(c->item, kVY);
  CineActionLayerRemoveByIndex(sceneAction, 1);
  CineActionClear(a);
  // The action made at the top is destroyed in the same block, so the abort has to take back both
  // its creation and its end.
  CineActionDestroy(a);
}

TEST_F(ActionTest, AllocationFailuresInEditsLeaveNothingAllocated) {
  SweepContext context = {scene, item};
  EXPECT_EQ(Catch([&] { EditEverything(&context); }), 0);
  EXPECT_EQ(CineActionValueCount(Setup()), 1)
      << "the aborted block took everything back but the item's default gradient";
  int64_t allocations = SweepAllocationFailures(EditEverything, &context);
  // A lower bound and not the exact number: it catches a sweep that stops early and proves little,
  // yet lets the edits change a little without breaking the test.
  EXPECT_GT(allocations, 50);
  EXPECT_EQ(CineActionStackCount(scene), 3);
  EXPECT_EQ(CineActionLayerCount(SceneAction()), 0);
  int32_t actions = 0;
  // The walk meets masks too, as the next test relies on, so a leftover mask or the swept action
  // would raise the count above 3.
  for (CineAction *x = CineActionFirst(scene); x; x = CineActionNext(x))
    actions++;
  EXPECT_EQ(actions, 3);
}

}  // namespace

namespace {

TEST_F(ActionTest, DestroyingALayerTakesItOutOfItsOwner) {
  ASSERT_EQ(InBlock([&] {
              ASSERT_EQ(CineActionLayerAdd(SceneAction(), 0, 1, nullptr), 1);
              ASSERT_EQ(CineActionLayerMaskChannel(SceneAction(), 0, item, kF0, 1), 1);
            }),
            0);
  CineAction *layer = CineActionLayerByIndex(SceneAction(), 0);
  ASSERT_EQ(InBlock([&] { CineActionDestroy(layer); }), 0);
  EXPECT_EQ(CineActionLayerCount(SceneAction()), 0);
  ExpectNoOrphanLayers(scene);
  int32_t masks = 0;
  for (CineAction *a = CineActionFirst(scene); a; a = CineActionNext(a))
    masks += strncmp(CineActionName(a), "OverrideMask", 12) == 0;
  EXPECT_EQ(masks, 0) << "the mask went with it";
  ASSERT_EQ(UndoSysUndo(0), 1);
  EXPECT_EQ(CineActionLayerByIndex(SceneAction(), 0), layer);
  EXPECT_EQ(CineActionLayerHasMask(SceneAction(), 0), 1);
  ASSERT_EQ(UndoSysRedo(0), 1);
  // With the history dropped after the redo, the destroyed layer cannot come back, so its pointer
  // must not be used from here on; the owner check covers this final state.
  UndoSysClear();
  ExpectNoOrphanLayers(scene);
}

}  // namespace
