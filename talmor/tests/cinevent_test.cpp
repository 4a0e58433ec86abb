// Scene events: the sequences of scene and item operations with their undo
// and redo, change counting, undoable event pairs, the listener
// translators of the scene ports and "evalglobal", and channel moves.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/heap.h>
#include <brevik/port.h>

#include "../../eval/evalint.h"
#include "faultinject.h"
#include "scenetest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

using Codes = std::vector<uint32_t>;

// Fixture for the scene tests: each one starts with a "locator" item type defined and CinemaRoot()
// already called. That call comes before a test builds its EventRecorder, so the events it may
// send cannot end up among the codes a test compares.
class EventTest : public SceneTest {
 protected:
  void SetUp() override {
    SceneTest::SetUp();
    locator = DefineType("locator");
    // CinemaRoot() is called here outside an undo block, so undo is suspended around it. The tests
    // count their undos and redos exactly, and a step left over from the set-up would shift every
    // one of them.
    UndoSuspendBegin();
    ASSERT_EQ(Catch([] { CinemaRoot(); }), 0);
    UndoSuspendEnd();
  }
  // A new scene with one item of the fixture's type.
  CineItem *SceneWithItem(Cinema **scene) {
    // Stays null if the block raises, which is why callers assert on the returned item before they
    // use it or the scene.
    CineItem *item = nullptr;
    EXPECT_EQ(InBlock([&] {
                *scene = CinemaCreate(0);
                // The scene and its item are made in one block and so belong to one undo step. The
                // first locator of a scene gets the ident "locator001", which the listener tests
                // expect in their logs.
                item = CineItemCreate(*scene, locator);
              }),
              0);
    return item;
  }
  int32_t locator = 0;
};

// Makes a foreign listener object's interface pair over its own methods.
template <class L>
L *Wire(L *l, const char *iidText) {
  // The pair points back into the listener itself, at its own method table and its own address, so
  // a wired listener must not be copied or moved afterwards; both makers allocate it with new and
  // hand out the pointer. Any type with members pair, methods and iid fits this template.
  l->pair.methods = reinterpret_cast<XCOMMethod *>(&l->methods);
  l->pair.instance = l;
  l->iid = GUIDLookup(iidText);
  return l;
}

// Each step runs in its own undo block (or is an undo or redo); the events
// both ports deliver are written out from the event tables: a batch is
// 0x12000 ... 0x12011 with 0x12002 per added item and 0x12003 per removed
// one (0x12001 before the end of a removal); the first counted change of a
// scene switches it to changed (0x11002 right after the 0x12000 that
// counted it); undo replays the steps in reverse.
TEST_F(EventTest, SceneAndItemScriptsGiveTheEventsOfTheTables) {
  const uint32_t B = CINE_EV_BATCH_BEGIN, E = CINE_EV_BATCH_END, ADD = CINE_EV_ITEM_ADDED,
                 REM = CINE_EV_ITEM_REMOVED, DEL = CINE_EV_ITEMS_DELETED, CHG = CINE_EV_SCENE_FILE;
  EventRecorder events;
  Cinema *scene = nullptr;
  CineItem *a = nullptr, *b = nullptr, *c = nullptr;
  struct Step {
    const char *name;
    std::function<void()> run;
    Codes expect;
  };
  // The returned function keeps its own copy of f, because it runs in the loop below, long after
  // block() has returned and its parameter is gone. The inner capture can be a reference, since
  // InBlock has finished with it before the outer call returns.
  auto block = [&](std::function<void()> f) {
    return [f] { EXPECT_EQ(InBlock([&] { f(); }), 0); };
  };
  // The rows form one script and cannot be reordered: each works on the scene, the items and the
  // undo stack left by the row before. The last four undos but one take back the creation of c,
  // the destruction of a, and the creations of b and a, in that order; the two closing redos bring
  // back the scene and then a.
  std::vector<Step> steps = {
      {"create a scene", block([&] { scene = CinemaCreate(0); }), {CINE_EV_SCENE_CREATED}},
      {"create an item", block([&] { a = CineItemCreate(scene, locator); }), {B, CHG, ADD, E}},
      {"create another", block([&] { b = CineItemCreate(scene, locator); }), {B, ADD, E}},
      {"destroy one", block([&] { CineItemDestroy(a); }), {B, REM, DEL, E}},
      {"undo", [] { EXPECT_EQ(UndoSysUndo(0), 1); }, {B, ADD, E}},
      {"redo", [] { EXPECT_EQ(UndoSysRedo(0), 1); }, {B, REM, DEL, E}},
      {"create a third", block([&] { c = CineItemCreate(scene, locator); }), {B, ADD, E}},
      {"undo a creation", [] { EXPECT_EQ(UndoSysUndo(0), 1); }, {B, REM, DEL, E}},
      {"undo the destruction", [] { EXPECT_EQ(UndoSysUndo(0), 1); }, {B, ADD, E}},
      {"undo the second creation", [] { EXPECT_EQ(UndoSysUndo(0), 1); }, {B, REM, DEL, E}},
      // The change-state step was made inside the first batch's start, so
      // it is undone last, after the batch's events.
      {"undo the first creation", [] { EXPECT_EQ(UndoSysUndo(0), 1); }, {B, REM, DEL, E, CHG}},
      {"undo the scene's creation", [] { EXPECT_EQ(UndoSysUndo(0), 1); },
       {CINE_EV_SCENE_DESTROYED}},
      {"redo the scene's creation", [] { EXPECT_EQ(UndoSysRedo(0), 1); }, {CINE_EV_SCENE_CREATED}},
      {"redo the first creation", [] { EXPECT_EQ(UndoSysRedo(0), 1); }, {CHG, B, ADD, E}},
  };
  for (const Step &step : steps) {
    events.Clear();
    step.run();
    EXPECT_EQ(CodeText(events.Codes()), CodeText(step.expect)) << step.name << " (cinema-db)";
    // There is no scene port to watch until this step has made the scene, so the first step is
    // checked on cinema-db alone. The watch is set once and must go on working through the undo
    // and redo of the scene's creation.
    if (step.name == std::string("create a scene"))
      events.Watch(scene);
    else
      EXPECT_EQ(CodeText(events.Codes(false)), CodeText(step.expect)) << step.name << " (scene port)";
    // On cinema-db the data word names the scene for item events too. Comparing with the pointer
    // from the first step also requires that the redone creation brings the scene back at the same
    // address.
    for (size_t i = 0; i < events.sceneOfDb.size(); i++)
      EXPECT_EQ(events.sceneOfDb[i], scene) << step.name << ": the data word of cinema-db";
  }
  (void)b;
  (void)c;
  // The data of the item events are the items.
  events.Clear();
  // The script ended with a redone, so the next redo brings back b. The scene was already switched
  // to changed by the redo before it, so just the batch remains: its begin and end carry the
  // scene, the added event carries b.
  EXPECT_EQ(UndoSysRedo(0), 1);  // the second creation
  EXPECT_EQ(events.Data(), (std::vector<void *>{scene, b, scene}));
  // Every batch begun by a step, an undo or a redo must also have been ended; a depth left above 0
  // would mean the scene still counts itself inside a batch.
  EXPECT_EQ(scene->batchDepth, 0);
}

// Change counting: changed, changedLast and absChange after each step.
TEST_F(EventTest, ChangeCountingFollowsItsRules) {
  // The scene is made before the recorder exists, so its creation does not show up in the recorded
  // events.
  Cinema *scene = nullptr;
  ASSERT_EQ(InBlock([&] { scene = CinemaCreate(0); }), 0);
  EventRecorder events;
  events.Watch(scene);
  struct Step {
    const char *name;
    int kind;  // 0 mark changed, 1 unchanged, 2 has-changed, 3 absolute read, 4 undo
    uint32_t changed;
    int32_t changedLast;
    uint32_t absChange;
    bool fileEvent;
    bool recorded;  // an undo step was recorded
  };
  // The rows run in order on one scene. A repeated change leaves changed at 1 while changedLast is
  // 1; has-changed sets changedLast to -1, so the next change counts to 2. Likewise the absolute
  // read lets the next change raise absChange from 0 to 1. The undo of "unchanged" restores
  // changed to 2 and changedLast to 1 but leaves absChange at 0, and the last change then raises
  // only absChange.
  const Step steps[] = {
      {"change", 0, 1, 1, 0, true, true},
      {"read absolute", 3, 1, 1, 0, false, false},
      {"change", 0, 1, 1, 1, false, false},
      {"has changed", 2, 1, -1, 1, false, false},
      {"change", 0, 2, 1, 1, false, true},
      {"unchanged", 1, 0, 0, 0, true, true},
      {"undo", 4, 2, 1, 0, true, false},
      {"change", 0, 2, 1, 1, false, false},
  };
  for (const Step &s : steps) {
    events.Clear();
    bool recorded = false;
    switch (s.kind) {
      case 0:
      case 1:
        EXPECT_EQ(InBlock([&] {
                    CinemaChanged(scene, s.kind == 0 ? 1 : 0);
                    // Asked inside the block, while the steps of this one call are still in the
                    // open block.
                    recorded = !UndoBlockIsEmpty();
                  }),
                  0);
        break;
      case 2:
        // The call returns the counter without altering it, but it also sets changedLast to -1,
        // which arms the next change to be counted.
        EXPECT_EQ(CinemaHasChanged(scene), scene->changed);
        break;
      case 3:
        EXPECT_EQ(CinemaAbsoluteChanges(scene), scene->absChange);
        break;
      default:
        EXPECT_EQ(UndoSysUndo(0), 1);
    }
    EXPECT_EQ(scene->changed, s.changed) << s.name;
    EXPECT_EQ(scene->changedLast, s.changedLast) << s.name;
    EXPECT_EQ(scene->absChange, s.absChange) << s.name;
    // A true row needs exactly one CINE_EV_SCENE_FILE on the scene port and no other event beside
    // it.
    EXPECT_EQ(events.Codes(false) == Codes{CINE_EV_SCENE_FILE}, s.fileEvent) << s.name;
    EXPECT_EQ(recorded, s.recorded) << s.name;
  }
  // Marking a new scene unchanged records nothing but resets the counter.
  Cinema *fresh = nullptr;
  ASSERT_EQ(InBlock([&] { fresh = CinemaCreate(0); }), 0);
  // Set by hand to a value other than 0, so that the reset checked below can be told from a
  // counter that was never touched.
  fresh->absChange = 5;
  // Starts as true so that the check below passes only if the block really ran and found itself
  // empty.
  bool recorded = true;
  EXPECT_EQ(InBlock([&] {
              CinemaChanged(fresh, 0);
              recorded = !UndoBlockIsEmpty();
            }),
            0);
  EXPECT_FALSE(recorded);
  EXPECT_EQ(fresh->absChange, 0u);
  EXPECT_EQ(fresh->absChangeInc, 2u);
  // Counted codes only: 0x12000, 0x12004, 0x12005, 0x12012, 0x12014 and the
  // scene's own action events; not while undoing.
  for (uint32_t code = 0x12000; code <= 0x12028; code++) {
    // Each code gets a new scene, because a second counted event on the same scene would not raise
    // changed again until CinemaHasChanged is called. From 0, a single event therefore gives a
    // clear 1 or 0.
    Cinema *s = nullptr;
    ASSERT_EQ(InBlock([&] { s = CinemaCreate(0); }), 0);
    EXPECT_EQ(InBlock([&] { Cinema_OutEvent(s, code, nullptr); }), 0);
    bool counted = code == 0x12000 || code == 0x12004 || code == 0x12005 || code == 0x12012 ||
                   code == 0x12014;
    EXPECT_EQ(s->changed, counted ? 1u : 0u) << std::hex << code;
  }
  // The two actions belong to different scenes: edit to scene, other to fresh. An action event
  // counts just when it is sent to the scene that owns the action.
  CineAction *edit = CineActionGetDefault(scene, CINE_ACTION_EDIT);
  CineAction *other = CineActionGetDefault(fresh, CINE_ACTION_EDIT);
  // Laid out as the data of CINE_EV_ACTION_VALUE, with the action first. CINE_EV_ACTION_TYPE below
  // takes the action pointer itself instead.
  struct {
    CineAction *action;
    CineItem *item;
    uint32_t channel;
  } value = {other, nullptr, 0};
  uint32_t before = fresh->changed;
  EXPECT_EQ(InBlock([&] { Cinema_OutEvent(fresh, CINE_EV_ACTION_VALUE, &value); }), 0);
  EXPECT_EQ(fresh->changed, before + 1) << "the scene's own action";
  uint32_t sceneBefore = scene->changed;
  EXPECT_EQ(InBlock([&] {
              // Arms the counter first. The last row of the table left changedLast at 1, so
              // without this call no event could raise changed and the check on the foreign action
              // would pass for the wrong reason. The arming is still unused when the scene's own
              // action is sent next, which gives the +1.
              CinemaHasChanged(scene);
              Cinema_OutEvent(scene, CINE_EV_ACTION_TYPE, other);
            }),
            0);
  EXPECT_EQ(scene->changed, sceneBefore) << "another scene's action";
  EXPECT_EQ(InBlock([&] { Cinema_OutEvent(scene, CINE_EV_ACTION_TYPE, edit); }), 0);
  EXPECT_EQ(scene->changed, sceneBefore + 1);
}

// An undoable pair delivers the event once on do, undo and redo, each time
// after the change.
std::vector<int32_t> gSeen;
// Read by the port callback at the moment the event arrives, which shows whether the change had
// been made or taken back by then.
int32_t gValue = 0;
int gFreed = 0;

// The pair encloses the change: the step recorded before it (flag 0) sends on undo, the one after
// it (flag 1) on do and redo. Undo runs the steps backwards, so the value is already 1 again when
// the first step sends. With gValue going from 1 to 2, the callback sees 2, then 1, then 2.
TEST_F(EventTest, UndoablePairsSendTheEventAfterTheChange) {
  Cinema *scene = nullptr;
  ASSERT_EQ(InBlock([&] { scene = CinemaCreate(0); }), 0);
  gSeen.clear();
  gValue = 1;
  // &gSeen serves only as the key under which the callback is attached and later detached; the
  // callback itself writes to the global directly.
  ASSERT_EQ(GlobalPortAttach(CINE_DB_PORT, &gSeen,
                             [](void *, void *, uint32_t event, uint64_t) {
                               if (event == CINE_EV_ITEM_HIDDEN)
                                 gSeen.push_back(gValue);
                             }),
            1);
  int *payload = static_cast<int *>(malloc(sizeof(int)));
  gFreed = 0;
  EXPECT_EQ(InBlock([&] {
              Cinema_UndoableEventData(0, scene, CINE_EV_ITEM_HIDDEN, payload, [](void *p) {
                gFreed++;
                free(p);
              });
              UndoableSetInt(&gValue, 2);
              Cinema_UndoableEvent(1, scene, CINE_EV_ITEM_HIDDEN, nullptr);
            }),
            0);
  EXPECT_EQ(UndoSysUndo(0), 1);
  EXPECT_EQ(UndoSysRedo(0), 1);
  EXPECT_EQ(gSeen, (std::vector<int32_t>{2, 1, 2}));
  GlobalPortDetach(CINE_DB_PORT, &gSeen);
  // The undo step owns the payload for as long as it can still be undone or redone, so neither of
  // those may release it; clearing the undo stack does.
  EXPECT_EQ(gFreed, 0);
  UndoSysClear();
  EXPECT_EQ(gFreed, 1) << "the data goes with the step";
  // Without a block the step is refused and the data released.
  int *lost = static_cast<int *>(malloc(sizeof(int)));
  // Catch opens no undo block, so the call raises. Ownership of the data passes with the call even
  // then: the release function has run by the time the error comes back, and the caller must not
  // free it again.
  EXPECT_EQ(Catch([&] {
              Cinema_UndoableEventData(1, scene, CINE_EV_ITEM_HIDDEN, lost, [](void *p) {
                gFreed++;
                free(p);
              });
            }),
            (KxResult)0x87000001u);
  EXPECT_EQ(gFreed, 2);
}

// ---- Listener objects ------------------------------------------------------------------

// A foreign listener object recording its calls as text.
struct Listener {
  // The pair is what ports are given; calls come back through it and Of() finds the listener from
  // its instance. The count starts at 1 for the test's own hold, so 1 after detaching shows that
  // the ports have given back every reference they took.
  XObjectPair pair;
  CineSceneListenerMethods methods;
  const GUID *iid;
  int32_t refs = 1;
  std::vector<std::string> calls;

  static Listener *Of(XObject self) { return static_cast<Listener *>(self->instance); }
  static std::string Name(XObject object) {
    void *data = XObjectCastTrans(object);
    if (!data)
      return "null";
    // The type is checked before the cast below, because the same methods are called with scenes
    // and with items, and a scene's data must not be read as a CineItem.
    if (XObjectType(object) && std::string(XObjectType(object)) == "scene")
      return "scene";
    const char *id = CineItemIdentString(static_cast<CineItem *>(data));
    return id ? id : "?";
  }
  void Log(const std::string &text) { calls.push_back(text); }
};

// Answers for the listener's own interface alone and adds a reference when it does. A version 1
// listener thus refuses version 3, although its method table is filled in completely.
KxResult LQuery(XObject self, const GUID *iid, XObject *out) {
  Listener *l = Listener::Of(self);
  if (GUIDCompare(iid, l->iid) == 0) {
    l->refs++;
    *out = self;
    return 0;
  }
  *out = nullptr;
  return KXe_NOINTERFACE;
}
int32_t LAddRef(XObject self) { return ++Listener::Of(self)->refs; }
// Only counts and never frees, so a test can still read refs after detaching; the test deletes the
// listener itself.
int32_t LRelease(XObject self) { return --Listener::Of(self)->refs; }

// The lambdas in these macros capture nothing, so they convert to the plain function pointers of
// the method table. The method's name is turned into the first word of the log line, which ties
// each line to the slot that was called.
#define ONE(method)                                                   \
  [](XObject self, XObject o) -> KxResult {                           \
    Listener::Of(self)->Log(std::string(#method " ") + Listener::Name(o)); \
    return 0;                                                         \
  }
#define LINK(method)                                                               \
  [](XObject self, const char *g, XObject s, XObject t) -> KxResult {              \
    Listener::Of(self)->Log(std::string(#method " ") + (g ? g : "null") + " " +    \
                            Listener::Name(s) + " " + Listener::Name(t));          \
    return 0;                                                                      \
  }
// Logs each end as item:channel, so a link from channel 2 to channel 5 of one item reads
// "locator001:2 locator001:5". Unlike LINK it expects a graph name that is not null.
#define CLINK(method)                                                                        \
  [](XObject self, const char *g, XObject s, int32_t sc, XObject t, int32_t tc) -> KxResult { \
    Listener::Of(self)->Log(std::string(#method " ") + g + " " + Listener::Name(s) + ":" +    \
                            std::to_string(sc) + " " + Listener::Name(t) + ":" +             \
                            std::to_string(tc));                                             \
    return 0;                                                                                \
  }
#define CHAN(method)                                                                \
  [](XObject self, XObject o, int32_t c) -> KxResult {                              \
    Listener::Of(self)->Log(std::string(#method " ") + Listener::Name(o) + ":" +    \
                            std::to_string(c));                                     \
    return 0;                                                                       \
  }

Listener *MakeListener(const char *iidText) {
  // The parentheses zero the whole object before the member defaults apply, so a slot not assigned
  // below is null rather than garbage.
  Listener *l = new Listener();
  CineSceneListenerMethods &m = l->methods;
  m.query = (XCOMMethod)LQuery;
  m.addRef = (XCOMMethod)LAddRef;
  m.release = (XCOMMethod)LRelease;
  m.SceneCreated = ONE(SceneCreated);
  m.SceneDestroyed = ONE(SceneDestroyed);
  m.SceneFileChanged = [](XObject self, XObject o, const char *file) -> KxResult {
    Listener::Of(self)->Log("SceneFileChanged " + Listener::Name(o) + " " + (file ? file : "null"));
    return 0;
  };
  m.ItemBatchBegin = ONE(ItemBatchBegin);
  m.ItemsDeleted = ONE(ItemsDeleted);
  m.ItemAdded = ONE(ItemAdded);
  m.ItemRemoved = ONE(ItemRemoved);
  m.ItemParentChanged = ONE(ItemParentChanged);
  m.ItemChildrenChanged = ONE(ItemChildrenChanged);
  m.ItemChannelsAdded = ONE(ItemChannelsAdded);
  m.ItemNameChanged = ONE(ItemNameChanged);
  m.ItemSourceChanged = ONE(ItemSourceChanged);
  m.ItemPackagesChanged = ONE(ItemPackagesChanged);
  m.ChannelValueChanged = [](XObject self, const char *action, XObject o, int32_t c) -> KxResult {
    Listener::Of(self)->Log(std::string("ChannelValueChanged ") + (action ? action : "null") + " " +
                            Listener::Name(o) + ":" + std::to_string(c));
    return 0;
  };
  m.ItemLinkAdded = LINK(ItemLinkAdded);
  m.ItemLinkRemoving = LINK(ItemLinkRemoving);
  m.ItemLinkRemoved = LINK(ItemLinkRemoved);
  m.ItemLinkMoved = LINK(ItemLinkMoved);
  m.ChannelLinkAdded = CLINK(ChannelLinkAdded);
  m.ChannelLinkRemoving = CLINK(ChannelLinkRemoving);
  m.ChannelLinkRemoved = CLINK(ChannelLinkRemoved);
  m.ChannelLinkMoved = CLINK(ChannelLinkMoved);
  m.ItemTagChanged = ONE(ItemTagChanged);
  m.ItemChannelsRemoved = ONE(ItemChannelsRemoved);
  m.ChannelNameChanged = CHAN(ChannelNameChanged);
  m.ChannelDefaultChanged = CHAN(ChannelDefaultChanged);
  m.ChannelHintsChanged = CHAN(ChannelHintsChanged);
  m.ChannelTypeChanged = CHAN(ChannelTypeChanged);
  return Wire(l, iidText);
}

// The two listeners differ only in their interface id, so any difference in their logs comes from
// the port choosing methods by version. They are also attached by different routes: v1 through the
// interface queried from the scene object, v3 directly on its port.
TEST_F(EventTest, SceneListenersHearTheirVersionsMethods) {
  Cinema *scene = nullptr;
  CineItem *item = SceneWithItem(&scene);
  ASSERT_NE(item, nullptr);
  Listener *v1 = MakeListener(CINE_SCENELISTENER1_IID_TEXT);
  Listener *v3 = MakeListener(CINE_SCENELISTENER3_IID_TEXT);
  // The scene object offers its port's listener interface.
  XObject ports = nullptr;
  ASSERT_EQ(Catch([&] {
              ports = XObjectQuery(CinemaAsXObject(scene),
                                   GUIDLookup("4FBF5E77-152D-4C4F-BFD4-3F6062CCF6BA"));
            }),
            0);
  ASSERT_NE(ports, nullptr);
  // Slot 3 is the first method after query, addRef and release. The listener stays attached when
  // the queried interface is released on the next line.
  EXPECT_EQ(XCOM_METHOD(ports, 3, KxResult (*)(XObject, XObject))(ports, &v1->pair), 0);
  XObjectRelease(ports);
  EXPECT_EQ(PortAttachObject(CinemaPort(scene), &v3->pair), 1);

  CinemaGraph *items = CinemaGraphLookup(scene, "aliasItems");
  CinemaGraph *chans = CinemaGraphLookup(scene, "aliasChans");
  ASSERT_NE(items, nullptr);
  ASSERT_NE(chans, nullptr);
  // The graph and its channels decide the method called: a link of aliasItems with channels -1
  // arrives as ItemLinkAdded, one of aliasChans with channels 2 and 5 as ChannelLinkRemoved.
  CinemaGraphLinkEvent itemLink = {items, item, item, -1, -1};
  CinemaGraphLinkEvent chanLink = {chans, item, item, 2, 5};
  // Only the first reference can be delivered; one without an item or with a negative channel must
  // be dropped without a call.
  CineChannelRef ref = {item, 3}, none = {nullptr, 3}, negative = {item, -1};
  struct {
    CineAction *action;
    CineItem *item;
    uint32_t channel;
  } value = {CineActionGetDefault(scene, CINE_ACTION_EDIT), item, 7},
    empty = {CineActionGetDefault(scene, CINE_ACTION_EDIT), nullptr, 7};
  // Twelve events are sent and seven reach v3. The five that vanish are the value without an item,
  // the null tag, the two unusable channel references and the packages event.
  EXPECT_EQ(InBlock([&] {
              Cinema_OutEvent(scene, CINE_EV_ITEM_PARENT, item);
              Cinema_OutEvent(scene, CINE_EV_ACTION_VALUE, &value);
              Cinema_OutEvent(scene, CINE_EV_ACTION_VALUE, &empty);
              Cinema_OutEvent(scene, CINE_EV_LINK_ADDED, &itemLink);
              Cinema_OutEvent(scene, CINE_EV_LINK_REMOVED, &chanLink);
              Cinema_OutEvent(scene, CINE_EV_TAG_ADDED, item);
              Cinema_OutEvent(scene, CINE_EV_TAG_ADDED, nullptr);
              Cinema_OutEvent(scene, CINE_EV_CHANNEL_USERNAME, &ref);
              Cinema_OutEvent(scene, CINE_EV_CHANNEL_TYPE, &none);
              Cinema_OutEvent(scene, CINE_EV_CHANNEL_DEFAULT, &negative);
              Cinema_OutEvent(scene, CINE_EV_CHANNEL_HINTS, &ref);
              Cinema_OutEvent(scene, CINE_EV_PACKAGES_CHANGING, item);  // no method
            }),
            0);
  std::vector<std::string> full = {"ItemParentChanged locator001",
                                   "ChannelValueChanged edit locator001:7",
                                   "ItemLinkAdded aliasItems locator001 locator001",
                                   "ChannelLinkRemoved aliasChans locator001:2 locator001:5",
                                   "ItemTagChanged locator001",
                                   "ChannelNameChanged locator001:3",
                                   "ChannelHintsChanged locator001:3"};
  EXPECT_EQ(v3->calls, full);
  std::vector<std::string> first = {full[0], full[1]};
  EXPECT_EQ(v1->calls, first) << "version 1 ends after ChannelValueChanged";
  v1->calls.clear();
  v3->calls.clear();
  EXPECT_EQ(InBlock([&] { CinemaSetFilename(scene, "/tmp/x.ovx"); }), 0);
  EXPECT_EQ(v1->calls, std::vector<std::string>{"SceneFileChanged scene /tmp/x.ovx"});
  // The scene had no file name before, so the undo is announced with a null name, which the
  // listener logs as "null".
  EXPECT_EQ(UndoSysUndo(0), 1);
  EXPECT_EQ(v1->calls.back(), "SceneFileChanged scene null");
  // Both must be detached before they are deleted, since the port holds pointers into them.
  PortDetachObject(CinemaPort(scene), &v1->pair);
  PortDetachObject(CinemaPort(scene), &v3->pair);
  EXPECT_EQ(v1->refs, 1);
  EXPECT_EQ(v3->refs, 1);
  delete v1;
  delete v3;
}

// Channel listeners of "evalglobal", fed by the scene's channel tracker.
struct ChannelListener {
  // Uses the same member names as Listener for pair, methods and iid, because Wire fills them in
  // by name.
  XObjectPair pair;
  CineChannelListenerMethods methods;
  const GUID *iid;
  int32_t refs = 1;
  std::vector<std::string> calls;
};

ChannelListener *MakeChannelListener(const char *iidText) {
  auto *l = new ChannelListener();
  // The plus sign turns the lambda into a plain function pointer, which can then be cast to the
  // general method type. The comma expression adds a reference only when the interface id matches.
  l->methods.query = (XCOMMethod) + [](XObject self, const GUID *iid, XObject *out) -> KxResult {
    auto *c = static_cast<ChannelListener *>(self->instance);
    *out = GUIDCompare(iid, c->iid) == 0 ? (c->refs++, self) : nullptr;
    return *out ? 0 : KXe_NOINTERFACE;
  };
  l->methods.addRef = (XCOMMethod) + [](XObject self) -> int32_t {
    return ++static_cast<ChannelListener *>(self->instance)->refs;
  };
  l->methods.release = (XCOMMethod) + [](XObject self) -> int32_t {
    return --static_cast<ChannelListener *>(self->instance)->refs;
  };
  l->methods.ChannelChanged = [](XObject self, XObject item, int32_t c) -> KxResult {
    static_cast<ChannelListener *>(self->instance)
        ->calls.push_back(std::string(CineItemIdentString((CineItem *)XObjectCastTrans(item))) +
                          ":" + std::to_string(c));
    return 0;
  };
  l->methods.ChannelChangesBegin = [](XObject self) -> KxResult {
    static_cast<ChannelListener *>(self->instance)->calls.push_back("begin");
    return 0;
  };
  l->methods.ChannelChangesEnd = [](XObject self) -> KxResult {
    static_cast<ChannelListener *>(self->instance)->calls.push_back("end");
    return 0;
  };
  return Wire(l, iidText);
}

TEST_F(EventTest, ChannelListenersHearTheTrackerAndTimeChanges) {
  Cinema *scene = nullptr;
  CineItem *item = SceneWithItem(&scene);
  ASSERT_NE(item, nullptr);
  ChannelListener *v1 = MakeChannelListener(CINE_CHANLISTENER1_IID_TEXT);
  ChannelListener *v2 = MakeChannelListener(CINE_CHANLISTENER2_IID_TEXT);
  EXPECT_GE(PortAttachAll(&v1->pair), 1);
  EXPECT_GE(PortAttachAll(&v2->pair), 1);
  ChannelTracker *tracker = scene->tracker;
  ASSERT_NE(tracker, nullptr);
  // The tracker's callback is called by hand with the calls an evaluation would make. Version 2
  // hears begin, the one valid channel and end; the time change then adds an empty begin and end
  // pair. Version 1 hears just the channel, although its begin and end slots are filled too.
  tracker->callback(tracker->data, nullptr, 0, CINE_TRACK_BEGIN);
  tracker->callback(tracker->data, item, 4, CINE_TRACK_CHANNEL);
  tracker->callback(tracker->data, item, -1, CINE_TRACK_CHANNEL);  // skipped
  tracker->callback(tracker->data, nullptr, 2, CINE_TRACK_CHANNEL); // skipped
  tracker->callback(tracker->data, nullptr, 0, CINE_TRACK_END);
  CinemaSignalEvalTimeChanged(scene);
  EXPECT_EQ(v2->calls, (std::vector<std::string>{"begin", "locator001:4", "end", "begin", "end"}));
  EXPECT_EQ(v1->calls, std::vector<std::string>{"locator001:4"});
  PortDetachAll(&v1->pair);
  PortDetachAll(&v2->pair);
  EXPECT_EQ(v1->refs, 1);
  EXPECT_EQ(v2->refs, 1);
  delete v1;
  delete v2;
  CinemaValidateEvalTracker(scene);
  EXPECT_EQ(tracker->generation, 1u);
}

// ---- Channel moves ---------------------------------------------------------------------------

using Link = std::pair<std::pair<CineItem *, int32_t>, std::pair<CineItem *, int32_t>>;

// Lists the links that leave the given items from channels -1 to channels - 1, so 8 covers -1 to
// 7. A link is found by its source: one that starts at an item not in the list is missed, whatever
// its target.
std::vector<Link> LinksOf(HyGraph *hg, const std::vector<CineItem *> &items, int32_t channels) {
  std::vector<Link> out;
  for (CineItem *item : items)
    for (int32_t c = -1; c < channels; c++) {
      CineChanKey key = {item, c, 0};
      for (int32_t i = 0; i < HyGraphFwdCount(hg, &key); i++) {
        auto *t = static_cast<const CineChanKey *>(HyGraphFwdByIndex(hg, &key, i));
        out.push_back({{item, c}, {t->item, t->channel}});
      }
    }
  // Sorted so that lists can be compared whatever order the graph returns links in. The order
  // follows item addresses, so the expected list has to be sorted the same way in the same run.
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(EventTest, ChannelMovesCarryTheLinksOfBothRangesOrRaise) {
  Cinema *scene = nullptr;
  CineItem *a = nullptr, *b = nullptr;
  ASSERT_EQ(InBlock([&] {
              scene = CinemaCreate(0);
              a = CineItemCreate(scene, locator);
              b = CineItemCreate(scene, locator);
            }),
            0);
  HyGraph *hg = CinemaGraphHyGraph(CinemaGraphLookup(scene, "aliasChans"));
  ASSERT_NE(hg, nullptr);
  auto key = [](CineItem *item, int32_t c) { return CineChanKey{item, c, 0}; };
  // One link for each way of touching the ranges: into one, out of one, between the two, and none
  // at all, which must come through unchanged.
  const std::vector<std::pair<CineChanKey, CineChanKey>> made = {
      {key(b, 0), key(a, 1)},  // into range A
      {key(a, 2), key(b, 3)},  // out of range A
      {key(a, 1), key(a, 5)},  // from range A into range B
      {key(a, 6), key(b, 1)},  // out of range B
      {key(a, 0), key(b, 0)},  // a channel that stays
  };
  ASSERT_EQ(InBlock([&] {
              for (auto &l : made)
                ASSERT_EQ(HyGraphAddLink(hg, &l.first, &l.second), 0);
            }),
            0);
  // Range A [1, 2] moves up by 4, range B [5, 6] down by 4: they swap.
  CineChannelMove move = {a, 4, 1, 2, 5, 6, 4, -4};
  const std::vector<Link> before = LinksOf(hg, {a, b}, 8);
  // Channels 1 and 2 of a become 5 and 6, and 5 and 6 become 1 and 2. So b:0 to a:1 becomes b:0 to
  // a:5, and a:1 to a:5 has both ends moved and becomes a:5 to a:1; a:0 lies in neither range and
  // stays.
  std::vector<Link> after = {
      {{b, 0}, {a, 5}}, {{a, 6}, {b, 3}}, {{a, 5}, {a, 1}}, {{a, 2}, {b, 1}}, {{a, 0}, {b, 0}}};
  std::sort(after.begin(), after.end());
  EventRecorder events;
  events.Watch(scene);
  // Sending the event is what carries the links over; CINE_EV_CHANNELS_MOVED follows once they are
  // in place.
  EXPECT_EQ(InBlock([&] { Cinema_OutEvent(scene, CINE_EV_CHANNEL_MOVE, &move); }), 0);
  EXPECT_EQ(LinksOf(hg, {a, b}, 8), after);
  // The move's own events; the links it takes up and puts back are announced
  // by the graph as link edits in between.
  Codes own;
  for (uint32_t c : events.Codes(false))
    if (c == CINE_EV_CHANNEL_MOVE || c == CINE_EV_CHANNELS_MOVED)
      own.push_back(c);
  EXPECT_EQ(own, (Codes{CINE_EV_CHANNEL_MOVE, CINE_EV_CHANNELS_MOVED}));
  EXPECT_EQ(events.Codes(false).front(), CINE_EV_CHANNEL_MOVE);
  EXPECT_EQ(events.Codes(false).back(), CINE_EV_CHANNELS_MOVED);
  EXPECT_EQ(UndoSysUndo(0), 1);
  EXPECT_EQ(LinksOf(hg, {a, b}, 8), before);
  events.Unwatch(scene);

  // With allocations failing at every point: the move either completes or
  // raises, and aborting its block gives the links back.
  for (int64_t allowed = 0;; allowed++) {
    // A ceiling, so that the loop ends even if some allocation goes on failing at every budget.
    ASSERT_LT(allowed, 10000);
    // The block is opened by hand instead of through InBlock because it has to be aborted even
    // when the move succeeds; each round then starts from the same links.
    UndoBlock_Begin(UNDO_BLOCK_COMPLETE, nullptr, nullptr);
    HeapTestFailAfter(allowed);
    KxResult code = Catch([&] { Cinema_OutEvent(scene, CINE_EV_CHANNEL_MOVE, &move); });
    HeapTestCounts counts;
    HeapTestGetCounts(&counts);
    // Failures are switched off before the abort and the link checks, so that only the move itself
    // runs short of memory. The counts are read first, while they still describe the move.
    HeapTestFailAfter(-1);
    if (code == 0) {
      EXPECT_EQ(LinksOf(hg, {a, b}, 8), after) << allowed << " allocations allowed";
    }
    UndoBlockAbort(1);
    EXPECT_EQ(LinksOf(hg, {a, b}, 8), before) << allowed << " allocations allowed";
    // No injected failure means the move ran to its end within the budget, so every earlier point
    // of failure has been tried. A failed check also stops the loop, since later rounds would
    // start from wrong links.
    if (counts.injected == 0 || HasFailure())
      break;
  }
}

}  // namespace
