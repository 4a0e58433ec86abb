// The action store's queries and objects: states through the stack,
// animation and extents, the holder chosen for editing, encoded integers,
// listener objects on the action port, "ACTI" slots and the "action.rw"
// access object.
#include <string.h>

#include <vector>

#include <gtest/gtest.h>

#include <brevik/guid.h>
#include <brevik/port.h>
#include <brevik/texthint.h>
#include <brevik/xcom.h>

#include "actiontest.h"
#include "faultinject.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

TEST_F(ActionTest, AnimationExtentsAndStates) {
  CineAction *sceneAction = SceneAction();
  // Preset numbers show whether the out values are written: with no animation in the action the
  // call returns 0 and leaves both alone.
  double first = 1.0, last = 2.0;
  EXPECT_EQ(CineActionExtents(sceneAction, &first, &last, 1), 0);
  EXPECT_EQ(first, 1.0) << "untouched";
  ASSERT_EQ(InBlock([&] {
              // The value comes before the time: 1.0 at time 2.0 and 3.0 at time 6.0, so the
              // extents without layers run from 2.0 to 6.0.
              EXPECT_EQ(CineActionSetValue(sceneAction, item, kF0, 1.0, 2.0, 0), 1);
              EXPECT_EQ(CineActionSetValue(sceneAction, item, kF0, 3.0, 6.0, 0), 1);
              ASSERT_EQ(CineActionLayerAdd(sceneAction, 0, 0, nullptr), 1);
              EXPECT_EQ(CineActionSetValue(CineActionLayerByIndex(sceneAction, 0), item, kF1, 1.0, -4.0, 0), 1);
              EXPECT_EQ(CineActionSetState(sceneAction, item, kF1, 3, 0.0), 1) << "an envelope without keys";
            }),
            0);
  EXPECT_EQ(CineActionExtents(sceneAction, &first, &last, 0), 1);
  EXPECT_EQ(first, 2.0);
  EXPECT_EQ(last, 6.0);
  EXPECT_EQ(CineActionExtents(sceneAction, &first, &last, 1), 1);
  EXPECT_EQ(first, -4.0) << "with the layers";
  EXPECT_EQ(CineActionIsAnimated(Edit(), item, kF0, 1), 1);
  EXPECT_EQ(CineActionValue(Edit(), item, kF0, 2.0), 1.0);
  EXPECT_EQ(CineActionValue(Edit(), item, kF0, 6.0), 3.0);
  EXPECT_EQ(CineActionBaseActionState(sceneAction, item, kF0), 3);
  EXPECT_EQ(CineActionValueStateFinal(Edit(), item, kF0), 3);
  EXPECT_EQ(CineActionValueState(Edit(), item, kF0), 3) << "through the parents";
  EXPECT_EQ(CineActionValueState(nullptr, item, kF0), 0);
  EXPECT_NE(CineActionEnv(sceneAction, item, kF0), nullptr);
  EXPECT_EQ(CineActionValueEnv(Edit(), item, kF0), CineActionEnv(sceneAction, item, kF0))
      << "the next holder's (no layer is active)";
  // Freezing the envelope keeps its value at the time; undo brings it back.
  ASSERT_EQ(InBlock([&] { EXPECT_EQ(CineActionSetState(sceneAction, item, kF0, 2, 6.0), 1); }), 0);
  // Frozen at 6.0, where the curve gives 3.0, the channel is a constant (state 2 instead of 3) and
  // reads 3.0 at time 0.0 as well.
  EXPECT_EQ(CineActionBaseActionState(sceneAction, item, kF0), 2);
  EXPECT_EQ(CineActionValue(Edit(), item, kF0, 0.0), 3.0);
  ASSERT_EQ(UndoSysUndo(0), 1);
  EXPECT_EQ(CineActionValue(Edit(), item, kF0, 2.0), 1.0);
  // The holder for editing: mode 0 gives the active layer.
  ASSERT_EQ(InBlock([&] { CineActionLayerSetActive(sceneAction, CineActionLayerByIndex(sceneAction, 0)); }),
            0);
  // The layer has a key for kF1 but none for kF0, yet it is the holder for kF0: being active
  // decides, not holding a record. With 0 in place of -1 the search is limited to setup actions,
  // and this layer belongs to the scene action.
  EXPECT_EQ(CineActionForChannel(Edit(), item, kF0, -1, 0), CineActionLayerByIndex(sceneAction, 0));
  EXPECT_EQ(CineActionForChannel(Edit(), item, kF0, 0, 0), nullptr) << "no setup-type holder";
  EXPECT_EQ(CineActionLayerForChannel(Edit(), item, kF0), CineActionLayerByIndex(sceneAction, 0));
  ASSERT_EQ(InBlock([&] { CineActionLayerLock(sceneAction, 0, 1); }), 0);
  // This call passes mode 1 where the ones above pass 0, so it does not show what mode 0 gives for
  // a locked layer.
  EXPECT_EQ(CineActionForChannel(Edit(), item, kF0, -1, 1), nullptr) << "locked";
}

TEST_F(ActionTest, EncodedIntegersUseTheChannelsHints) {
  EXPECT_EQ(CineActionSetEncodedInt(Setup(), item, kI0, "4", 0.0, 0), 0) << "no hints";
  // Static storage keeps the table alive after the test returns, when the channel definition may
  // still point to it, and lets the lambda without captures name it. The pair with the null name
  // ends the list.
  static const TextHint kModes[] = {{0, "off"}, {1, "on"}, {2, "auto"}, {-1, nullptr}};
  int32_t type2 = DefineType("actq");
  ASSERT_EQ(Catch([] {
              ASSERT_TRUE(CinePackageAddChannel("actq", CINE_CHANNEL("mode", 0, "integer"),
                                                CINE_INTHINTS(kModes, 0), CINE_CHANNEL_END));
            }),
            0);
  Settle();
  CineItem *probe = nullptr;
  ASSERT_EQ(InBlock([&] { probe = CineItemCreate(scene, type2); }), 0);
  ASSERT_EQ(InBlock([&] { EXPECT_EQ(CineActionSetEncodedInt(Setup(), probe, 0, "Auto", 0.0, 0x100), 1); }), 0);
  // "Auto" finds the hint "auto" although the case differs, and the number beside that hint, 2, is
  // what gets stored.
  EXPECT_EQ(CineActionValueInt(Edit(), probe, 0, 0.0), 2);
  EXPECT_EQ(CineActionBaseActionState(Setup(), probe, 0), 2) << "0x100 writes a constant";
}

// A listener object of the action-value interface: methods 1 to 3 record.
struct Heard {
  int32_t method;
  XObject item;
  int32_t channel;
};
// The listener methods are plain functions that get no test data, so they record into this global;
// it has to be emptied before a new round of events is checked.
std::vector<Heard> gHeard;
KxResult M1(XObject, XObject item, int32_t c) {
  gHeard.push_back({1, item, c});
  return 0;
}
KxResult M2(XObject, XObject item, int32_t c) {
  gHeard.push_back({2, item, c});
  return 0;
}
KxResult M3(XObject, XObject item, int32_t c) {
  gHeard.push_back({3, item, c});
  return 0;
}
// The three null slots stand where a COM interface has its base methods, so M1 is at index 3. The
// casts hide a wrong signature from the compiler, so M1 to M3 must match what the port calls.
XCOMMethod gListenerMethods[] = {nullptr, nullptr, nullptr, (XCOMMethod)M1, (XCOMMethod)M2,
                                 (XCOMMethod)M3};
int gListenerData;

// Attaches a listener object to the setup action's port, writes a constant
// and sends an event, and checks what it heard.
void ExpectListenerHearsValueAndConstantEvents(CineAction *setup, CineItem *item) {
  const GUID *iid = GUIDLookup("4819A297-A922-11D8-B1AD-000393CE9680");
  ASSERT_NE(iid, nullptr);
  if (!XCOMObjectDefined("acttest.listener")) {  // once per life of the object model
    XCOMDefineObject("acttest.listener", nullptr);
    XCOMAddInterface("acttest.listener", iid, gListenerMethods);
  }
  XObject listener = XObjectAllocate("acttest.listener", &gListenerData, iid);
  ASSERT_NE(listener, nullptr);
  ASSERT_EQ(PortAttachObject(CineActionPort(setup), listener), 1);
  gHeard.clear();
  ASSERT_EQ(InBlock([&] {
              CineActionSetConstant(setup, item, kF1, 2.0);
              // The constant on kF1 is heard as methods 3 and 2, the event on kF0 as method 1.
              // Different channels make the last entry traceable to the event.
              CineActionSendEvent(setup, item, kF0);
            }),
            0);
  PortDetachObject(CineActionPort(setup), listener);
  XObjectRelease(listener);
  std::vector<int32_t> methods;
  for (const Heard &h : gHeard) {
    methods.push_back(h.method);
    EXPECT_EQ(h.item, CineItemAsXObject(item));
  }
  EXPECT_EQ(methods, (std::vector<int32_t>{3, 2, 1})) << "0x107, 0x106, then 0x100; nothing else";
  ASSERT_FALSE(gHeard.empty());
  EXPECT_EQ(gHeard.back().channel, kF0);
}

TEST_F(ActionTest, ListenerObjectsHearValueAndConstantEvents) {
  ExpectListenerHearsValueAndConstantEvents(Setup(), item);
}

// The scene program stopped and started again, as between two programs'
// runs: the object model's interface values are new, and the action ports
// of a new scene translate for listeners of the new life.
TEST_F(ActionTest, ListenerObjectsAreHeardInALaterLifeOfTheObjectModel) {
  // A first run in the old life puts its interface values to use; without it, the second run would
  // not show whether old ones are carried over.
  ExpectListenerHearsValueAndConstantEvents(Setup(), item);
  // The fixture's scene has to go before the program stops. Calling SetUp again after the restart
  // gives a new scene and item, and pairs with the TearDown that GoogleTest runs at the end of the
  // test.
  TearDown();
  StopSceneProgram();
  ASSERT_EQ(XCOMObjectDefined("global"), 0) << "the object model stopped";
  ASSERT_EQ(StartSceneProgram(), 1);
  SetUp();
  ExpectListenerHearsValueAndConstantEvents(Setup(), item);
}

TEST_F(ActionTest, ActionsCarryExtraDataAndAccessObjects) {
  Xtra *slot = nullptr;
  // The slot is made after the default actions exist and before the new one, so the checks cover
  // both cases.
  ASSERT_EQ(Catch([&] { slot = CineActionAllocXtra(scene, sizeof(int32_t)); }), 0);
  ASSERT_NE(slot, nullptr);
  int32_t *value = (int32_t *)XtraGetAlloc(slot, Edit());
  ASSERT_NE(value, nullptr);
  *value = 42;
  CineAction *made = nullptr;
  ASSERT_EQ(InBlock([&] { made = CineActionCreate(scene, nullptr); }), 0);
  EXPECT_NE(XtraGetAlloc(slot, made), nullptr) << "a new action has the slot too";
  EXPECT_EQ(*(int32_t *)XtraGetAlloc(slot, Edit()), 42);
  XtraFree(slot);

  XObject rw = CineActionWriteExport(Setup());
  ASSERT_NE(rw, nullptr);
  // Starts at -1.0 so that the 0.0 checked below must have been written by the call.
  double time = -1.0;
  EXPECT_EQ(CineActionExportExtract(rw, &time), Setup());
  EXPECT_EQ(time, 0.0);
  XObjectRelease(rw);
  XObject at = CineActionToExport(Edit(), 2.5);
  EXPECT_EQ(CineActionExportExtract(at, &time), Edit());
  EXPECT_EQ(time, 2.5);
  XObjectRelease(at);
  EXPECT_EQ(CineActionExportExtract(CinemaAsXObject(scene), &time), nullptr);
}

}  // namespace

namespace {

TEST_F(ActionTest, SceneReferencesLinkTheDefaultActionsUndoably) {
  Cinema *sub = nullptr;
  ASSERT_EQ(InBlock([&] { sub = CinemaCreate(0); }), 0);
  CineXRef xref = {};
  xref.scene = scene;
  xref.subScene = sub;
  CineActionData *data = CineGetActionData(scene);
  ASSERT_EQ(InBlock([&] { CineActionLinkXRef(&xref, 1); }), 0);
  // One link for each default action: setup, scene and edit. The count is an ASSERT because the
  // loop below indexes three elements.
  ASSERT_EQ(data->xrefLinks.count, 3u);
  for (uint32_t i = 0; i < 3; i++) {
    ActionXRefLink *link = (ActionXRefLink *)data->xrefLinks.elements[i];
    EXPECT_EQ(link->target, CineActionGetDefault(sub, CineActionType(link->action)));
    EXPECT_EQ(link->action, CineActionGetDefault(scene, CineActionType(link->action)));
  }
  EXPECT_EQ(CineActionType(((ActionXRefLink *)data->xrefLinks.elements[0])->action), 0) << "setup first";
  // An event of the referenced scene names no item that stands for it here
  // (no reference items yet): nothing is forwarded.
  ActionRecorder heard;
  heard.Watch(Edit());
  ASSERT_EQ(InBlock([&] { CineActionSendEvent(CineActionGetDefault(sub, 9), item, kF0); }), 0);
  EXPECT_TRUE(heard.Codes().empty());
  ASSERT_EQ(InBlock([&] { CineActionLinkXRef(&xref, 0); }), 0);
  // With 0 as second argument the call takes out the three links that 1 made; the first undo below
  // brings them back.
  EXPECT_EQ(data->xrefLinks.count, 0u);
  ASSERT_EQ(UndoSysUndo(0), 1);
  EXPECT_EQ(data->xrefLinks.count, 3u);
  ASSERT_EQ(UndoSysUndo(0), 1);
  ASSERT_EQ(UndoSysUndo(0), 1);
  EXPECT_EQ(data->xrefLinks.count, 0u) << "the link undone";
  heard.Unwatch();
}

}  // namespace
