// Action events as a listener on the action ports and the scene port hears
// them: children that hold their own value, source users, quiet scenes,
// constant and custom writes with their undo, and layer changes.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/exotype.h>
#include <brevik/value.h>

#include "actiontest.h"
#include "faultinject.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

using Codes = std::vector<uint32_t>;

class ActionEventTest : public ActionTest {
 protected:
  // The base fixture runs first because it provides the scene, the item and the three default
  // actions that the recorders attach to. Whatever it triggers is over before the watching starts,
  // so tests begin with empty recorders.
  void SetUp() override {
    ActionTest::SetUp();
    for (CineAction *a : {Edit(), SceneAction(), Setup()})
      ports.Watch(a);
    sceneEvents.Watch(scene);
  }
  // Runs in the reverse order of SetUp: both recorders let go while the scene and its actions
  // still exist, and only then does the base fixture take them down.
  void TearDown() override {
    sceneEvents.Unwatch(scene);
    ports.Unwatch();
    ActionTest::TearDown();
  }
  ActionRecorder ports;
  EventRecorder sceneEvents;
};

TEST_F(ActionEventTest, AChildHoldingItsOwnValueHearsNothing) {
  ASSERT_EQ(InBlock([&] { CineActionSetConstant(SceneAction(), item, kF0, 1.0); }), 0);
  // The edit action holds nothing for kF0 yet, so it depends on the scene action and is told of
  // the change.
  EXPECT_FALSE(ports.Codes(Edit()).empty()) << "the edit action sees the scene action's value";
  ASSERT_EQ(InBlock([&] { CineActionSetConstant(Edit(), item, kF0, 2.0); }), 0);
  // The record that the edit action's own write made is noise here; only the next write is judged.
  ports.Clear();
  ASSERT_EQ(InBlock([&] { CineActionSetConstant(SceneAction(), item, kF0, 3.0); }), 0);
  // The scene action already has a kF0 record, so no 0x104 for a new record comes before the pair.
  EXPECT_EQ(ports.Codes(SceneAction()), (Codes{0x107, 0x106}));
  EXPECT_EQ(ports.Codes(Edit()), Codes{}) << "it holds its own value";
  EXPECT_EQ(ports.Codes(Setup()), Codes{}) << "a parent hears nothing";
  // Another channel still reaches the child.
  ports.Clear();
  // The edit action's own value is for kF0 only. The shadowing is decided per channel, so an event
  // for kF1 still travels down.
  ASSERT_EQ(InBlock([&] { CineActionSendEvent(SceneAction(), item, kF1); }), 0);
  EXPECT_EQ(ports.Codes(Edit()), Codes{0x100});
}

TEST_F(ActionEventTest, AConstantSetIsAnnouncedBeforeAndAfter) {
  // Gives the channel a record holding 1.0 first, so that the write under test changes an existing
  // value and the probe has an old value to find.
  ASSERT_EQ(InBlock([&] { CineActionSetConstant(Setup(), item, kF0, 1.0); }), 0);
  ports.Clear();
  sceneEvents.Clear();
  // No write in this test uses -1.0, so it remains only if 0x107 never reaches the probe, and the
  // comparison with 1.0 then fails.
  double seen = -1.0;
  struct Probe {
    double *seen;
    CineItem *item;
    // The port hands back the key given at attach time, which is the Probe itself. The value is
    // read from inside the callback, because after the write returns the old value can no longer
    // be seen. Type 0 is the setup action.
    static void Heard(void *key, void *, uint32_t event, uint64_t) {
      Probe *p = static_cast<Probe *>(key);
      if (event == 0x107)
        *p->seen = CineActionValue(CineActionGetDefault(CineItemContext(p->item), 0), p->item, kF0, 0.0);
    }
  } probe = {&seen, item};
  PortAttach(CineActionPort(Setup()), &probe, Probe::Heard);
  ASSERT_EQ(InBlock([&] { EXPECT_EQ(CineActionSetConstant(Setup(), item, kF0, 2.0), 1); }), 0);
  // The probe lives on this stack frame, so it has to leave the port before the test ends; the key
  // is the same pointer that attached it.
  PortDetach(CineActionPort(Setup()), &probe);
  EXPECT_EQ(seen, 1.0) << "0x107 comes before the change";
  EXPECT_EQ(ports.Codes(Setup()), (Codes{0x107, 0x106}));
  Codes onScene = sceneEvents.Codes(false);
  EXPECT_EQ(onScene.front(), 0x8002u);
  // Index size / 2 is the first entry of the second half: 1 in a list of two, 2 in a list of four.
  // The 0x8003 event must have taken over from 0x8002 by then.
  EXPECT_EQ(onScene[onScene.size() / 2], 0x8003u);
  // Undo swaps back between the same two events.
  ports.Clear();
  ASSERT_EQ(UndoSysUndo(0), 1);
  EXPECT_EQ(ports.Codes(Setup()), (Codes{0x107, 0x106}));
  EXPECT_EQ(CineActionValue(Setup(), item, kF0, 0.0), 1.0);
}

TEST_F(ActionEventTest, SourceUsersHearTheirMatchingChannels) {
  CineItem *a = NewItem(), *b = NewItem();
  ASSERT_EQ(InBlock([&] {
              CineItemSetSource(a, item);
              CineItemSetSource(b, item);
            }),
            0);
  ASSERT_EQ(CineItemInstanceCount(item), 2);
  ports.Clear();
  ASSERT_EQ(InBlock([&] { CineActionSendEvent(SceneAction(), item, kF1); }), 0);
  // One entry is added per 0x10D event, not per distinct user. A size of two with both a and b
  // present therefore means each was told exactly once.
  std::vector<CineItem *> users;
  for (const ActionRecorder::Event &e : ports.events)
    if (e.port == SceneAction() && e.code == 0x10D) {
      // The event's item is the user, not the source item that the event was sent for.
      users.push_back(e.item);
      EXPECT_EQ(e.channel, kF1);
    }
  EXPECT_EQ(users.size(), 2u);
  EXPECT_NE(std::find(users.begin(), users.end(), a), users.end());
  EXPECT_NE(std::find(users.begin(), users.end(), b), users.end());
  // A user holding its own value in the action is left out, and the codes
  // that only concern the item itself reach no user.
  ASSERT_EQ(InBlock([&] { CineActionSetConstant(SceneAction(), a, kF1, 9.0); }), 0);
  ports.Clear();
  ASSERT_EQ(InBlock([&] { CineActionSetConstant(SceneAction(), item, kF1, 1.0); }), 0);
  // Counted separately from the list above because one write may now send several 0x10D events to
  // the same user.
  int32_t forA = 0, forB = 0;
  for (const ActionRecorder::Event &e : ports.events)
    if (e.port == SceneAction() && e.code == 0x10D) {
      forA += e.item == a;
      forB += e.item == b;
    }
  EXPECT_EQ(forA, 0);
  EXPECT_GE(forB, 1) << "for 0x106 and the record's 0x104";
  // Reading through the source: the user sees the source's value.
  EXPECT_EQ(CineActionValue(Edit(), b, kF1, 0.0), 1.0);
  // The value that a holds itself wins over the 1.0 of its source.
  EXPECT_EQ(CineActionValue(Edit(), a, kF1, 0.0), 9.0);
}

TEST_F(ActionEventTest, AQuietSceneKeepsTheActionPortsSilent) {
  CinemaSetQuiet(scene, 1);
  ASSERT_EQ(InBlock([&] {
              CineActionSetConstant(Edit(), item, kF0, 1.0);
              CineActionSendEvent(SceneAction(), item, -1);
            }),
            0);
  // Quiet ends before the recorders are checked, so the empty lists also show that nothing was
  // held back and delivered late.
  CinemaSetQuiet(scene, 0);
  EXPECT_EQ(ports.Codes(), Codes{});
  EXPECT_EQ(sceneEvents.Codes(false), Codes{});
}

TEST_F(ActionEventTest, CustomValuesAnnounceTheirSwapOnUndoAndRedo) {
  ExoType *text = CineChannelStorageType(item, kText);
  // The type is needed to encode and extract values further down, so the test stops here if the
  // channel has none.
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(CineActionSetCustom(Setup(), item, kF0, nullptr), 0) << "a float channel";
  ASSERT_EQ(InBlock([&] { EXPECT_EQ(CineActionSetString(Setup(), item, kText, "first"), 1); }), 0);
  // The second string gets a block of its own, so a single undo goes back to "first" and not to an
  // empty channel.
  ASSERT_EQ(InBlock([&] { EXPECT_EQ(CineActionSetString(Setup(), item, kText, "second"), 1); }), 0);
  // Reads through the edit action although the setup action holds the value, so the lookup along
  // the stack is covered too. Without a value the buffer stays an empty string.
  auto Text = [&]() {
    void *v = CineActionValueCust(Edit(), item, kText);
    char buffer[64] = "";
    if (v)
      ExoEncode(text, v, 0, buffer, sizeof buffer);
    return std::string(buffer);
  };
  EXPECT_EQ(Text(), "second");
  XObject exported = CineActionValueExport(Edit(), item, kText);
  ASSERT_NE(exported, nullptr);
  // Pointers are compared, not contents: the exported object carries the very value the setup
  // action stores. It must be released only after this extraction.
  EXPECT_EQ(ExoValueExtract(text, exported), CineActionValueCust(Setup(), item, kText));
  XObjectRelease(exported);
  EXPECT_EQ(CineActionValueExport(Edit(), item, kF1), nullptr) << "no custom value";
  ports.Clear();
  ASSERT_EQ(UndoSysUndo(0), 1);
  // Undo and redo announce the swap with the same two codes in the same order, whichever way the
  // value goes.
  EXPECT_EQ(ports.Codes(Setup()), (Codes{0x109, 0x108}));
  EXPECT_EQ(Text(), "first");
  ports.Clear();
  ASSERT_EQ(UndoSysRedo(0), 1);
  EXPECT_EQ(ports.Codes(Setup()), (Codes{0x109, 0x108}));
  EXPECT_EQ(Text(), "second");
}

TEST_F(ActionEventTest, LayerChangesAreAnnouncedOnTheOwner) {
  ASSERT_EQ(InBlock([&] { ASSERT_EQ(CineActionLayerAdd(SceneAction(), 0, 0, nullptr), 1); }), 0);
  CineAction *layer = CineActionLayerByIndex(SceneAction(), 0);
  // A recorder of its own keeps what arrives on the layer's port apart from what the default
  // actions hear.
  ActionRecorder layerPort;
  layerPort.Watch(layer);  // detached when it goes, before the scene
  ports.Clear();
  sceneEvents.Clear();
  ASSERT_EQ(InBlock([&] { CineActionSetConstant(layer, item, kF0, 2.0); }), 0);
  EXPECT_EQ(layerPort.Codes(), Codes{}) << "a layer never announces itself";
  Codes owner = ports.Codes(SceneAction());
  // Searched for instead of compared as a whole list, since a first write may bring other codes
  // along with 0x106.
  EXPECT_NE(std::find(owner.begin(), owner.end(), 0x106u), owner.end());
  for (const ActionRecorder::Event &e : ports.events)
    EXPECT_EQ(e.action == layer, false);
  ports.Clear();
  sceneEvents.Clear();
  ASSERT_EQ(InBlock([&] { CineActionLayerMute(SceneAction(), 0, 1); }), 0);
  EXPECT_EQ(ports.Codes(SceneAction()), Codes{0x10C}) << "the layer's one record";
  std::vector<void *> data = sceneEvents.Data(false);
  Codes codes = sceneEvents.Codes(false);
  // Guards the two back() calls below, which need a non-empty list.
  ASSERT_FALSE(codes.empty());
  EXPECT_EQ(codes.back(), 0x8007u);
  EXPECT_EQ(data.back(), SceneAction()) << "scene event 0x8007 names the owner";
}

}  // namespace

namespace {

// A reference item of the fixture's scene standing for an item of another
// scene, with the reference linking the default actions.
class ReferenceTest : public ActionEventTest {
 protected:
  // Builds both ends of a reference by hand: target lives in a second scene, ref stands for it in
  // the fixture's scene, and xref ties the two scenes together.
  void SetUp() override {
    ActionEventTest::SetUp();
    ASSERT_EQ(InBlock([&] {
                sub = CinemaCreate(0);
                target = CineItemCreate(sub, type);
              }),
              0);
    ref = NewItem();
    xref.scene = scene;
    xref.subScene = sub;
    ASSERT_EQ(Catch([&] {
                xref.itemMap = PMapCreate();
                PMapSet(xref.itemMap, target, ref);
              }),
              0);
    ref->refTarget = target;
    ref->xref = &xref;
  }
  // The links on ref are cleared while the item still exists, since xref is only a member of this
  // fixture. The map is destroyed last, after the base tear-down.
  void TearDown() override {
    ref->refTarget = nullptr;
    ref->xref = nullptr;
    ActionEventTest::TearDown();
    PMapDestroy(xref.itemMap);
  }
  // The parameter hides the item type that SetUp passes to CineItemCreate; here it selects a
  // default action of the referenced scene.
  CineAction *Sub(int32_t type) const { return CineActionGetDefault(sub, type); }
  Cinema *sub = nullptr;
  CineItem *target = nullptr, *ref = nullptr;
  CineXRef xref = {};
};

TEST_F(ReferenceTest, ReferenceItemsReadTheReferencedSceneWithItsLayers) {
  EXPECT_EQ(CineXRefReferenceItem(&xref, target), ref);
  Raw(Sub(CINE_ACTION_SCENE), kF0, 5.0, target);
  ASSERT_EQ(InBlock([&] { ASSERT_EQ(CineActionLayerAdd(Sub(CINE_ACTION_SCENE), 0, 0, nullptr), 1); }), 0);
  Raw(CineActionLayerByIndex(Sub(CINE_ACTION_SCENE), 0), kF0, 2.0, target);
  // Nothing in the fixture's own stack holds kF0 for ref, so the read moves on to target: 5 in the
  // scene action plus 2 in its additive layer gives 7.
  EXPECT_EQ(CineActionValue(Edit(), ref, kF0, 0.0), 7.0) << "through the referenced edit action";
  EXPECT_EQ(CineActionValue(Edit(), ref, kF1, 0.0), 0.0) << "nothing anywhere: the default";
  Raw(SceneAction(), kF0, 9.0, ref);
  EXPECT_EQ(CineActionValue(Edit(), ref, kF0, 0.0), 9.0) << "the referencing stack holds one";
}

TEST_F(ReferenceTest, LinkedDefaultActionsForwardEventsForTheReferenceItem) {
  ASSERT_EQ(InBlock([&] { CineActionLinkXRef(&xref, 1); }), 0);
  ports.Clear();
  ASSERT_EQ(InBlock([&] { CineActionSetConstant(Sub(CINE_ACTION_SCENE), target, kF0, 3.0); }), 0);
  std::vector<uint32_t> codes;
  for (const ActionRecorder::Event &e : ports.events)
    if (e.port == SceneAction() && e.item == ref) {
      codes.push_back(e.code);
      EXPECT_EQ(e.channel, kF0);
    }
  // This is the first write to target's kF0, so the new record is announced before the usual pair.
  EXPECT_EQ(codes, (Codes{0x104, 0x107, 0x106})) << "the record's addition, then the constant";
  // A value of its own for the reference item's channel stops forwarding to
  // that action; the edit action, holding none, still hears what the
  // referenced edit action heard from its parent.
  Raw(SceneAction(), kF0, 1.0, ref);
  ports.Clear();
  ASSERT_EQ(InBlock([&] { CineActionSetConstant(Sub(CINE_ACTION_SCENE), target, kF0, 4.0); }), 0);
  int32_t onEdit = 0;
  for (const ActionRecorder::Event &e : ports.events) {
    if (e.item != ref)
      continue;
    EXPECT_NE(e.port, SceneAction()) << std::hex << e.code;
    // Both the port and the acting action must be the edit action, so an event of another action
    // passing through this port is not counted.
    onEdit += e.port == Edit() && e.action == Edit();
  }
  // The record in the referenced scene exists since the first write, so no 0x104 is added and two
  // events remain.
  EXPECT_EQ(onEdit, 2) << "0x107 and 0x106";
  // Unlinks while the map and both scenes are still in place; TearDown takes them apart
  // afterwards.
  ASSERT_EQ(InBlock([&] { CineActionLinkXRef(&xref, 0); }), 0);
}

}  // namespace
