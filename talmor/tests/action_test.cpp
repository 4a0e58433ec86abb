// Action records and the value store: the default actions and the stack,
// unique names, parent cycles, layer composition, and values written
// through additive layers read back as written.
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "actiontest.h"
#include "faultinject.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

using ActionList = std::vector<CineAction *>;

TEST_F(ActionTest, ANewSceneHasThreeDefaultActionsAndTheirStack) {
  CineAction *edit = Edit(), *sceneAction = SceneAction(), *setup = Setup();
  // The list and the stack happen to agree in a new scene, but they are separate orders: one
  // follows creation, the other the parents of the edit action.
  EXPECT_EQ(Actions(), (ActionList{edit, sceneAction, setup})) << "newest first";
  EXPECT_STREQ(CineActionName(edit), "edit");
  EXPECT_STREQ(CineActionName(sceneAction), "scene");
  EXPECT_STREQ(CineActionName(setup), "setup");
  EXPECT_EQ(CineActionType(edit), 9);
  EXPECT_EQ(CineActionType(sceneAction), 1);
  EXPECT_EQ(CineActionType(setup), 0);
  EXPECT_EQ(Stack(), (ActionList{edit, sceneAction, setup}));
  EXPECT_EQ(CineActionBaseType(edit), 9);
  EXPECT_EQ(CineActionBaseType(sceneAction), 1);
  EXPECT_EQ(CineActionBaseType(setup), 0);
  // Only 0, 1 and 9 name a default action. The neighbours of those codes give null instead of the
  // nearest match.
  for (int32_t code : {-1, 2, 3, 8, 10})
    EXPECT_EQ(CineActionGetDefault(scene, code), nullptr) << code;
  EXPECT_EQ(CineActionLast(scene), setup);
  EXPECT_EQ(CineActionPrev(edit), nullptr);

  // Nothing of the defaults is in the undo history: undoing the scene's
  // creation and redoing it keeps the very same actions and stack.
  Cinema *other = nullptr;
  ASSERT_EQ(InBlock([&] { other = CinemaCreate(0); }), 0);
  EXPECT_EQ(CinemaHasChanged(other), 0u) << "making the defaults changes nothing";
  // Holds the raw pointers, so the comparison after undo and redo demands the same objects and not
  // merely equal ones.
  ActionList before;
  for (CineAction *a = CineActionFirst(other); a; a = CineActionNext(a))
    before.push_back(a);
  ASSERT_EQ(UndoSysUndo(0), 1);
  ASSERT_EQ(UndoSysRedo(0), 1);
  ActionList after;
  for (CineAction *a = CineActionFirst(other); a; a = CineActionNext(a))
    after.push_back(a);
  EXPECT_EQ(before, after);
  EXPECT_EQ(CineActionStackCount(other), 3);

  // Setup mode: the edit action's first parent is the setup action.
  ASSERT_EQ(InBlock([&] { EXPECT_EQ(CineActionAddParent(edit, setup, 1), 1); }), 0);
  // The setup state is not set by a call of its own here; it follows from the setup action being
  // the first parent.
  EXPECT_EQ(CinemaSetupState(scene), 1);
  EXPECT_EQ(Stack(), (ActionList{edit, setup})) << "scene-type parents are left out";
  ASSERT_EQ(UndoSysUndo(0), 1);
  // A single undo removes the extra parent, and with it setup mode, so the scene action is back in
  // the stack.
  EXPECT_EQ(Stack(), (ActionList{edit, sceneAction, setup}));
}

TEST_F(ActionTest, NamesAreMadeUniqueByTheirCounter) {
  CineAction *a = nullptr, *b = nullptr, *c = nullptr, *d = nullptr, *e = nullptr;
  ASSERT_EQ(InBlock([&] {
              a = CineActionCreate(scene, nullptr);
              b = CineActionCreate(scene, nullptr);
              c = CineActionCreate(scene, nullptr);
              d = CineActionCreate(scene, nullptr);
              e = CineActionCreate(scene, nullptr);
              CineActionSetName(a, "Walk");
              CineActionSetName(b, "Walk");
              CineActionSetName(c, "Walk (1)");
              CineActionSetName(d, "Walk (x)");
              CineActionSetName(e, "Walk (x)");
            }),
            0);
  // Names are handed out in call order. The second "Walk" becomes "Walk (1)", so the request for
  // "Walk (1)" finds it taken and counts on to "Walk (2)". The x in "Walk (x)" is no number, so
  // that whole text is a base and gets a counter after it.
  EXPECT_STREQ(CineActionName(a), "Walk");
  EXPECT_STREQ(CineActionName(b), "Walk (1)");
  EXPECT_STREQ(CineActionName(c), "Walk (2)");
  EXPECT_STREQ(CineActionName(d), "Walk (x)");
  EXPECT_STREQ(CineActionName(e), "Walk (x) (1)");
  EXPECT_EQ(CineActionLookup(scene, "WALK (2)"), c) << "lookups ignore case";
  EXPECT_EQ(CineActionLookup(scene, nullptr), nullptr);
  ASSERT_EQ(InBlock([&] { CineActionSetName(a, "Walk"); }), 0);
  // With "Walk", "Walk (1)" and "Walk (2)" all in use, the next free counter is 3. Setting an
  // action's current name again is therefore not a no-op.
  EXPECT_STREQ(CineActionName(a), "Walk (3)") << "its own name counts too";
  ASSERT_EQ(UndoSysUndo(0), 1);
  EXPECT_STREQ(CineActionName(a), "Walk");

  // A long name keeps its counter: the base is shortened, and a name that
  // is cut is still unique.
  std::string longName(1000, 'n');
  CineAction *f = nullptr, *g = nullptr;
  ASSERT_EQ(InBlock([&] {
              f = CineActionCreate(scene, nullptr);
              g = CineActionCreate(scene, nullptr);
              CineActionSetName(f, longName.c_str());
              CineActionSetName(g, longName.c_str());
            }),
            0);
  // The first long name meets no clash and is kept at its full 1000 characters; shortening happens
  // only when a counter has to be added.
  EXPECT_EQ(std::string(CineActionName(f)), longName);
  std::string second = CineActionName(g);
  EXPECT_LE(second.size(), 255u);
  // The counter takes the last four characters, and everything before them must still be the
  // shortened base.
  EXPECT_EQ(second.substr(second.size() - 4), " (1)");
  EXPECT_EQ(second.substr(0, second.size() - 4), std::string(second.size() - 4, 'n'));
  CineAction *h = nullptr;
  ASSERT_EQ(InBlock([&] {
              h = CineActionCreate(scene, nullptr);
              CineActionSetName(h, longName.c_str());
            }),
            0);
  EXPECT_NE(std::string(CineActionName(h)), second);
  // The offset comes from the other name, so this also shows that both cut names have the same
  // length and differ in the counter alone.
  EXPECT_EQ(std::string(CineActionName(h)).substr(second.size() - 4), " (2)");

  // Mixed case is deliberate: the check for internal names ignores it, but it wants the whole
  // name, so an added counter makes a name ordinary.
  for (const char *internal : {"EDIT", "overridemask", "Setup", "scene"})
    EXPECT_EQ(CineActionNameIsInternal(internal), 1) << internal;
  EXPECT_EQ(CineActionNameIsInternal("edit (1)"), 0);
}

TEST_F(ActionTest, ParentsRefuseSelfDuplicatesAndCycles) {
  CineAction *a = nullptr, *b = nullptr, *c = nullptr;
  ASSERT_EQ(InBlock([&] {
              a = CineActionCreate(scene, nullptr);
              // Creating with a parent already links it, which makes the chain c -> b -> a without
              // any call to add one.
              b = CineActionCreate(scene, a);
              c = CineActionCreate(scene, b);
            }),
            0);
  int32_t r[5] = {};
  ASSERT_EQ(InBlock([&] {
              r[0] = CineActionAddParent(a, a, 0);
              // Refused as a duplicate, because b got a as its parent when it was created.
              r[1] = CineActionAddParent(b, a, 0);
              r[2] = CineActionAddParent(a, c, 0);  // c -> b -> a: would close a cycle
              r[3] = CineActionAddParent(a, b, 1);
              // Refused even when adding in front: b already descends from a.
              r[4] = CineActionRemoveParent(c, a);
            }),
            0);
  EXPECT_EQ((std::vector<int32_t>(r, r + 5)), (std::vector<int32_t>{0, 0, 0, 0, 0}));
  EXPECT_EQ(CineActionParentCount(a), 0);
  // The search climbs through all ancestors, not just direct parents, and it has a direction: c
  // finds a, but a does not find c.
  EXPECT_EQ(CineActionSearchForParent(c, a), 1);
  EXPECT_EQ(CineActionSearchForParent(a, c), 0);
  EXPECT_EQ(CineActionParentByIndex(c, 1), nullptr) << "the index equal to the count";

  // A parent added in front is searched first; undo takes it away again.
  CineAction *edit = Edit();
  // Each holder gets a different number, so a result tells which action supplied it.
  Raw(a, kF0, 7.0);
  Raw(b, kF0, 6.0);
  Raw(SceneAction(), kF0, 2.0);
  EXPECT_EQ(CineActionValue(edit, item, kF0, 0.0), 2.0);
  ASSERT_EQ(InBlock([&] { EXPECT_EQ(CineActionAddParent(edit, c, 1), 1); }), 0);
  // The stack goes level by level: edit, then its parents c and scene, then their parents b and
  // setup, then a. That is why the scene action's 2 is met before b's 6, although c stands in
  // front.
  EXPECT_EQ(Stack(), (ActionList{edit, c, SceneAction(), b, Setup(), a}));
  EXPECT_EQ(CineActionValue(edit, item, kF0, 0.0), 2.0) << "the scene action comes before b";
  // Since c is part of the edit action's stack, its read goes on along that stack and meets the
  // scene action, not its own parent b.
  EXPECT_EQ(CineActionValue(c, item, kF0, 0.0), 2.0) << "after c in the stack";
  // Here b holds the value itself, so nothing further along the stack matters.
  EXPECT_EQ(CineActionValue(b, item, kF0, 0.0), 6.0);
  ASSERT_EQ(UndoSysUndo(0), 1);
  EXPECT_EQ(CineActionValue(edit, item, kF0, 0.0), 2.0);
  EXPECT_EQ(Stack(), (ActionList{edit, SceneAction(), Setup()}));
}

// Three layers over a base value, read through the edit action.
class LayerComposition : public ActionTest {
 protected:
  void SetUp() override {
    ActionTest::SetUp();
    owner = SceneAction();
    Raw(owner, kF0, 10.0);
    ASSERT_EQ(InBlock([&] {
                for (int i = 0; i < 3; i++)
                  ASSERT_EQ(CineActionLayerAdd(owner, i, 0, nullptr), 1);
              }),
              0);
    // With a base of 10 every selection of these values has a different sum, so a wrong result
    // shows which layers were counted.
    const double values[3] = {1.0, 2.0, 4.0};
    for (int i = 0; i < 3; i++) {
      layer[i] = CineActionLayerByIndex(owner, i);
      Raw(layer[i], kF0, values[i]);
    }
  }
  // Reads through the edit action, which holds nothing itself, so the walk has to find the owner
  // and compose its layers.
  double Read() const { return CineActionValue(Edit(), item, kF0, 0.0); }
  CineAction *owner = nullptr;
  CineAction *layer[3] = {};
};

TEST_F(LayerComposition, AdditiveOverrideSoloAndMute) {
  // All three additive layers count on top of the base: 1 + 2 + 4 + 10.
  EXPECT_EQ(Read(), 17.0);
  // The type is changed outside an undo block, so the test sets it back by hand two steps later
  // instead of undoing it.
  CineActionLayerSetTypeIO(layer[1], 1);
  // Layer 0 is on top. The walk adds its 1, takes 2 from the override and stops, so layer 2 and
  // the base of 10 are never reached.
  EXPECT_EQ(Read(), 3.0) << "the override ends the walk: 1 + 2";
  CineActionLayerSetTypeIO(layer[1], 0);
  ASSERT_EQ(InBlock([&] { EXPECT_EQ(CineActionLayerSolo(owner, 2, 1), 1); }), 0);
  // Solo silences the other layers but not the owner's own value.
  EXPECT_EQ(Read(), 14.0) << "4 + 10";
  ASSERT_EQ(UndoSysUndo(0), 1);
  // All three mutes share one block, so the single undo below brings every layer back.
  ASSERT_EQ(InBlock([&] {
              for (int i = 0; i < 3; i++)
                EXPECT_EQ(CineActionLayerMute(owner, i, 1), 1);
            }),
            0);
  EXPECT_EQ(Read(), 10.0);
  ASSERT_EQ(UndoSysUndo(0), 1);
  EXPECT_EQ(Read(), 17.0);
  ASSERT_EQ(InBlock([&] { EXPECT_EQ(CineActionEnableLayers(owner, 0), 1); }), 0);
  EXPECT_EQ(Read(), 10.0) << "layers switched off";
  ASSERT_EQ(UndoSysUndo(0), 1);
  EXPECT_EQ(Read(), 17.0);
}

TEST_F(LayerComposition, OverrideMasksChooseTheirChannels) {
  // An override layer without a value of its own: the setup action's value
  // replaces what lies below it, for the channels of its mask only.
  Raw(Setup(), kF0, 100.0);
  Raw(Setup(), kF1, 50.0);
  // The owner's 5 and the setup action's 50 differ, so a kF1 read shows whether the override let
  // the owner's value through.
  Raw(owner, kF1, 5.0);
  CineAction *over = nullptr;
  ASSERT_EQ(InBlock([&] {
              // Inserting at index 0 puts the override on top and moves the three additive layers
              // to 1, 2 and 3.
              ASSERT_EQ(CineActionLayerAdd(owner, 0, 1, nullptr), 1);
              over = CineActionLayerByIndex(owner, 0);
              EXPECT_EQ(CineActionLayerMaskChannel(owner, 0, item, kF0, 1), 1);
            }),
            0);
  EXPECT_EQ(CineActionLayerHasMask(owner, 0), 1);
  // The setup value replaces the whole composition below, so the result is 100 and not 100 plus
  // the layers.
  EXPECT_EQ(Read(), 100.0) << "the mask names the channel, the layer holds none";
  EXPECT_EQ(CineActionValue(Edit(), item, kF1, 0.0), 5.0) << "not in the mask: skipped";
  ASSERT_EQ(InBlock([&] { EXPECT_EQ(CineActionLayerMaskChannel(owner, 0, item, kF0, 0), 1); }), 0);
  // An empty mask does not mean "no channels". Taking the last channel out drops the mask, and the
  // layer then applies to every channel.
  EXPECT_EQ(CineActionLayerHasMask(owner, 0), 0) << "the last channel took the mask";
  EXPECT_EQ(Read(), 100.0) << "no mask: every channel";
  // The same channel read 5 while the mask left it out; without a mask the setup action's 50
  // replaces it.
  EXPECT_EQ(CineActionValue(Edit(), item, kF1, 0.0), 50.0);
  EXPECT_EQ(CineActionLayerMaskChannel(owner, 0, item, kGrad, 1), 0) << "gradients have no mask";
  // Index 1 is the first of the fixture's additive layers, moved down by the insertion above.
  EXPECT_EQ(CineActionLayerMaskChannel(owner, 1, item, kF0, 1), 0) << "an additive layer";
  (void)over;
}

TEST_F(LayerComposition, LayerQueriesAndTheirRefusals) {
  EXPECT_EQ(CineActionLayerCount(owner), 3);
  EXPECT_EQ(CineActionLayerIndex(owner, layer[2]), 2);
  EXPECT_STREQ(CineActionName(layer[0]), "Layer");
  EXPECT_STREQ(CineActionName(layer[1]), "Layer (1)");
  EXPECT_EQ(CineActionLayerOwner(layer[1]), owner);
  // The query wants the owner and an index. Handing it a layer gives -1, which is distinct from 0
  // for a layer that is not muted.
  EXPECT_EQ(CineActionLayerIsMuted(layer[0], 0), -1) << "asked of a layer";
  // Valid indices are 0 to 2, so 3 is the first one out of range.
  EXPECT_EQ(CineActionLayerIsMuted(owner, 3), -1);
  EXPECT_EQ(CineActionLayersEnabled(nullptr), -1);
  EXPECT_EQ(CineActionLayerType(owner), -1);
  EXPECT_EQ(CineActionLayerChannelCount(owner, 1), 1);
  // Actions list: the layers come before their owner.
  ActionList list = Actions();
  EXPECT_LT(std::find(list.begin(), list.end(), layer[0]) - list.begin(),
            std::find(list.begin(), list.end(), owner) - list.begin());
  // Starts at a value no layer can have, so the checks below depend on the call writing the index
  // it really used.
  int32_t at = -1;
  ASSERT_EQ(InBlock([&] {
              // An index below the range is clamped to 0, and one beyond it to the end. With four
              // layers after the first addition, 1000 becomes 4.
              EXPECT_EQ(CineActionLayerAdd(owner, -5, 0, &at), 1);
              EXPECT_EQ(at, 0);
              EXPECT_EQ(CineActionLayerAdd(owner, 1000, 0, &at), 1);
              EXPECT_EQ(at, 4);
              EXPECT_EQ(CineActionLayerAdd(owner, 0, 2, &at), 0) << "a bad type";
              EXPECT_EQ(CineActionLayerLock(owner, 1, 1), 1);
              // A locked layer refuses the mute by returning 0, and the same call works once the
              // lock is gone.
              EXPECT_EQ(CineActionLayerMute(owner, 1, 1), 0) << "locked";
              EXPECT_EQ(CineActionLayerLock(owner, 1, 0), 1);
              EXPECT_EQ(CineActionLayerMute(owner, 1, 1), 1);
            }),
            0);
  // Soloing moves the flag; soloing the soloed one adds no step.
  ASSERT_EQ(InBlock([&] { EXPECT_EQ(CineActionLayerSolo(owner, 0, 1), 1); }), 0);
  // Taken after the first solo, so the two blocks that follow are measured against it.
  int32_t undos = UndoNumUndo();
  // The call still reports success although layer 0 is already soloed.
  ASSERT_EQ(InBlock([&] { EXPECT_EQ(CineActionLayerSolo(owner, 0, 1), 1); }), 0);
  ASSERT_EQ(InBlock([&] { EXPECT_EQ(CineActionLayerSolo(owner, 2, 1), 1); }), 0);
  EXPECT_EQ(CineActionLayerGetSoloIndex(owner), 2);
  ASSERT_EQ(UndoSysUndo(0), 1);
  EXPECT_EQ(CineActionLayerGetSoloIndex(owner), 0);
  ASSERT_EQ(UndoSysUndo(0), 1) << "the empty block of the second solo";
  // After two undos the count is back at or below its earlier value. An inequality is used so that
  // the check does not depend on whether the empty block left an entry of its own.
  EXPECT_LE(UndoNumUndo(), undos);
  // Removing a layer and undoing it puts it back at its index.
  CineAction *second = CineActionLayerByIndex(owner, 2);
  ASSERT_EQ(InBlock([&] { EXPECT_EQ(CineActionLayerRemoveByIndex(owner, 2), 1); }), 0);
  // The pointer is still used after the removal, which works because the undo step can bring the
  // very same layer back.
  EXPECT_EQ(CineActionLayerIndex(owner, second), -1);
  ASSERT_EQ(UndoSysUndo(0), 1);
  EXPECT_EQ(CineActionLayerIndex(owner, second), 2);
}

// The oracle is the written value itself: over random stacks of layers and
// random parent chains, a constant or a key written through the edit action
// over an active additive layer reads back as written.
TEST_F(ActionTest, ValuesWrittenThroughAdditiveLayersReadBack) {
  // The fixed seed makes every run take the same path, and the standard defines the output of this
  // generator. Adding, dropping or moving a call to pick changes all rounds after it, so a failing
  // round number only fits this exact sequence.
  std::mt19937 rng(35);
  // Gives 0 to n - 1, and n must be greater than zero.
  auto pick = [&](int n) { return (int)(rng() % (uint32_t)n); };
  // The results are eighths from -25 to 24.875. Sums and differences of so few of them are exact
  // in a double, which is what lets the test compare with EXPECT_EQ instead of a tolerance.
  auto value = [&]() { return (double)(pick(400) - 200) / 8.0; };  // exact in binary
  CineAction *edit = Edit();
  int checked = 0;
  for (int round = 0; round < 500; round++) {
    SCOPED_TRACE(round);
    double written = value(), time = (double)pick(5);
    bool key = pick(2) == 1;
    CineAction *holder = nullptr;
    // The whole round is set up and written in one block, so one undo at the end returns to the
    // plain scene and rounds cannot affect each other.
    ASSERT_EQ(InBlock([&] {
                // A chain edit -> A1 -> ... -> scene.
                CineAction *below = SceneAction();
                std::vector<CineAction *> chain;
                // Makes zero to two actions, each with the previous one as its parent. The last
                // one made is therefore the nearest to the edit action.
                for (int n = pick(3); n > 0; n--) {
                  CineAction *a = CineActionCreate(scene, below);
                  chain.push_back(a);
                  below = a;
                }
                if (!chain.empty())
                  CineActionSetParent(edit, chain.back());
                // In stack order; only the holder and what follows it hold values.
                std::vector<CineAction *> candidates(chain.rbegin(), chain.rend());
                candidates.push_back(SceneAction());
                size_t h = (size_t)pick((int)candidates.size());
                holder = candidates[h];
                // Actions before the holder stay empty on purpose, since a value there would
                // shadow it. The holder always gets one, because a holder is not found by its
                // layers alone; those after it get one at random.
                for (size_t k = h; k < candidates.size(); k++)
                  if (k == h || pick(2))
                    ActValue_Find(candidates[k], item, kF0, 0x05, 0.0, nullptr)->v.d = value();
                if (pick(2))
                  ActValue_Find(Setup(), item, kF0, 0x05, 0.0, nullptr)->v.d = value();
                int layers = 1 + pick(4), active = pick(layers);
                for (int i = 0; i < layers; i++) {
                  // The active layer is always additive, as this is the case under test; the
                  // others may be either type.
                  CineActionLayerAdd(holder, i, i == active ? 0 : pick(2), nullptr);
                  CineAction *l = CineActionLayerByIndex(holder, i);
                  if (pick(3))
                    ActValue_Find(l, item, kF0, 0x05, 0.0, nullptr)->v.d = value();
                  // The active layer is never muted, so it can take the write.
                  if (i != active && pick(4) == 0)
                    CineActionLayerMute(holder, i, 1);
                  // Only override layers accept a mask. Choosing kF1 gives a layer that has a mask
                  // but leaves the tested channel out of it.
                  if (CineActionLayerType(l) == 1 && pick(3) == 0)
                    CineActionLayerMaskChannel(holder, i, item, pick(2) ? kF0 : kF1, 1);
                }
                if (pick(4) == 0)
                  CineActionLayerSolo(holder, pick(layers), 1);
                // The active layer is chosen explicitly, so the test does not rely on which one
                // the additions or the solo left active.
                CineActionLayerSetActive(holder, CineActionLayerByIndex(holder, active));
                if (key)
                  EXPECT_EQ(CineActionSetValue(edit, item, kF0, written, time, 0), 1);
                else
                  EXPECT_EQ(CineActionSetConstant(edit, item, kF0, written), 1);
              }),
              0);
    CineAction *next = CineActionNextHolder(edit, item, kF0, -1);
    EXPECT_EQ(next, CineActionLayerGetActive(holder)) << "the write went over the active layer";
    // A key is read at its own time and a constant at 0. With a base of 10 and another additive
    // layer at 2, for example, 5 reads back when the active layer holds -7: 10 + 2 - 7.
    EXPECT_EQ(CineActionValue(edit, item, kF0, key ? time : 0.0), written);
    EXPECT_EQ(CineActionValueInt(edit, item, kI0, 0.0), 3) << "the integer default";
    checked++;
    ASSERT_EQ(UndoSysUndo(0), 1);
    // Only the default actions may remain; the chain and the layers were all created inside the
    // undone block.
    ASSERT_EQ(Actions().size(), 3u) << "undo took every action of the round away";
    EXPECT_EQ(CineActionValue(edit, item, kF0, 0.0), 0.5) << "the channel default again";
  }
  EXPECT_EQ(checked, 500);
}

TEST_F(ActionTest, ReadsFallBackToTheDefaultAndIgnoreLayerOnlyValues) {
  // No action at all is a valid argument and gives the channel default, 0.5 here and 3 for the
  // integer channel.
  EXPECT_EQ(CineActionValue(nullptr, item, kF0, 0.0), 0.5);
  EXPECT_EQ(CineActionValueInt(nullptr, item, kI0, 0.0), 3);
  EXPECT_EQ(CineActionValue(Edit(), item, kF0, 0.0), 0.5);
  ASSERT_EQ(InBlock([&] { ASSERT_EQ(CineActionLayerAdd(SceneAction(), 0, 0, nullptr), 1); }), 0);
  Raw(CineActionLayerByIndex(SceneAction(), 0), kF0, 9.0);
  // The owner has no kF0 value of its own, so the walk passes it by and its layer's 9 is never
  // added to anything.
  EXPECT_EQ(CineActionValue(Edit(), item, kF0, 0.0), 0.5) << "the holder search skips layers";
  // An inactive record is invisible to reads but counts for the tests.
  ASSERT_EQ(InBlock([&] { EXPECT_EQ(CineActionSetState(Setup(), item, kF1, 1, 0.0), 1); }), 0);
  // The test for a channel asks whether a record exists, and an inactive one does. The read below
  // skips it and returns the default of 0.
  EXPECT_EQ(CineActionTestChannel(Setup(), item, kF1), 1);
  EXPECT_EQ(CineActionState(Setup(), item, kF1), 1);
  EXPECT_EQ(CineActionValueState(Setup(), item, kF1), 1);
  EXPECT_EQ(CineActionValue(Setup(), item, kF1, 0.0), 0.0);
  // Writing revives it.
  ASSERT_EQ(InBlock([&] { EXPECT_EQ(CineActionSetConstant(Setup(), item, kF1, 4.0), 1); }), 0);
  // The record goes from state 1 to state 2: a write makes an inactive record active again.
  EXPECT_EQ(CineActionState(Setup(), item, kF1), 2);
  EXPECT_EQ(CineActionValue(Edit(), item, kF1, 0.0), 4.0);
  // A value in the edit action shadows; removing it shows the setup value.
  ASSERT_EQ(InBlock([&] { EXPECT_EQ(CineActionSetConstant(Edit(), item, kF1, -1.0), 1); }), 0);
  EXPECT_EQ(CineActionValue(Edit(), item, kF1, 0.0), -1.0);
  ASSERT_EQ(InBlock([&] { EXPECT_EQ(CineActionSetState(Edit(), item, kF1, 0, 0.0), 1); }), 0);
  EXPECT_EQ(CineActionValue(Edit(), item, kF1, 0.0), 4.0);
  // State 0 means no record is left, unlike the inactive state 1 that was set on the setup action
  // above.
  EXPECT_EQ(CineActionState(Edit(), item, kF1), 0);
  // Creating through layers that are all locked or muted makes the record
  // in the action itself; an unlocked one takes it.
  CineAction *owner = SceneAction(), *holder = nullptr;
  // Layer 0 is still there from the earlier step, so the owner now has two layers: one gets locked
  // and the other muted, which leaves none that can take the record.
  ASSERT_EQ(InBlock([&] {
              ASSERT_EQ(CineActionLayerAdd(owner, 1, 0, nullptr), 1);
              CineActionLayerLock(owner, 0, 1);
              CineActionLayerMute(owner, 1, 1);
              EXPECT_NE(ActValue_Find(owner, item, kVX, 0x25, 0.0, &holder), nullptr);
            }),
            0);
  // The last argument reports where the record was made, which need not be the action that was
  // passed in.
  EXPECT_EQ(holder, owner);
  ASSERT_EQ(InBlock([&] {
              // Layer 0 stays locked, so unmuting layer 1 leaves exactly one layer able to take
              // the record.
              CineActionLayerMute(owner, 1, 0);
              // Uses a channel that has no record yet, because the owner now holds one for kVX and
              // a search could simply find that.
              EXPECT_NE(ActValue_Find(owner, item, kVY, 0x25, 0.0, &holder), nullptr);
            }),
            0);
  EXPECT_EQ(holder, CineActionLayerByIndex(owner, 1));
}

}  // namespace
