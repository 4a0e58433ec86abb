// Items: creation and destruction in undoable batches, type indexes,
// record lifetimes that follow the undo history, allocation failures,
// package-instance calls, type and context tests, sources and instances,
// the hidden set, extra data and the scene-reference manager's hooks.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/heap.h>
#include <brevik/xtra.h>

#include "dbcapture.h"
#include "faultinject.h"
#include "scenetest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

// A log of the package callbacks: "<package>:<call>" entries.
std::vector<std::string> gCalls;
// Counts detached package instances, which is how the tests see that a record was really freed. It
// goes up by one per instance, so an item of a type with one super type adds 2.
int gDetached = 0;

// Items created while the scene is loading have no ident, so a null ident is logged as "?" instead
// of being passed to std::string.
std::string Who(CineItem *item) { return CineItemIdentString(item) ? CineItemIdentString(item) : "?"; }

// Logs the name of the item's own package, not of the instance being attached. An item of type
// "derived" therefore gives "attach derived" twice, once for itself and once for its super type.
KxResult Attach(CineItem *item, void *, XObject) {
  gCalls.push_back("attach " + std::string(CinePackageName(CineItemExtract(item)->package)));
  return 0;
}
// Counts instead of logging, so a record freed in the middle of a test does not disturb the exact
// comparisons of gCalls.
KxResult Detach(CineItem *, void *, XObject) {
  gDetached++;
  return 0;
}
// The ident is set by the time this runs: the tests expect "new derived001" here, not "new ?".
KxResult NewItem(CineItem *item, void *, CineItem *, int32_t) {
  gCalls.push_back("new " + Who(item));
  return 0;
}
KxResult Added(CineItem *item, void *, XObject) {
  gCalls.push_back("added " + Who(item));
  return 0;
}
KxResult Removed(CineItem *item, void *, XObject) {
  gCalls.push_back("removed " + Who(item));
  return 0;
}
KxResult Query7(CineItem *item, void *, XObject) {
  gCalls.push_back("query7 " + Who(item));
  return 0;
}

// The entries are matched by position, so Query7, Added and Removed must stay in the last three
// places and the unused hooks must be spelled out as null.
const CinePackageFuncs kFuncs = {Attach, Detach, nullptr, nullptr, NewItem,
                                 nullptr, nullptr, Query7,  Added,   Removed};

// Gives each test a new scene and a "locator" type whose package callbacks write to the globals
// above. Helpers create items and read the scene's slots directly.
class ItemTest : public SceneTest {
 protected:
  void SetUp() override {
    SceneTest::SetUp();
    // The log and the counter are globals and outlive a test, so they are reset before anything
    // here can call back.
    gCalls.clear();
    gDetached = 0;
    locator = DefineType("locator");
    ASSERT_GT(locator, 0);
    // Set before an item of the type exists, so that the first Create already logs its calls and
    // its later detach is counted.
    ASSERT_EQ(Catch([] { CinePackageSetFuncs("locator", &kFuncs); }), 0);
    ASSERT_EQ(InBlock([&] { scene = CinemaCreate(0); }), 0);
    ASSERT_NE(scene, nullptr);
  }

  // Each call opens an undo block of its own, so one UndoSysUndo takes back one created item. On
  // failure it records a test failure and returns null.
  CineItem *Create(int32_t type) {
    CineItem *item = nullptr;
    EXPECT_EQ(InBlock([&] { item = CineItemCreate(scene, type); }), 0);
    return item;
  }

  // Reads the slot array itself, not the enumeration calls, so the result shows the stored order
  // that typeIndex must match. A type without a slot gives an empty vector.
  std::vector<CineItem *> SlotItems(int32_t type) {
    std::vector<CineItem *> out;
    // The type code is the index into itemSlots. The cast makes a negative code a huge index, so
    // -1 fails the bound check instead of reading before the array.
    CineItemSlot *slot = (uint32_t)type < scene->itemSlots.count
                             ? (CineItemSlot *)scene->itemSlots.elements[type]
                             : nullptr;
    for (uint32_t i = 0; slot && i < slot->items.count; i++)
      out.push_back((CineItem *)slot->items.elements[i]);
    return out;
  }

  int32_t locator = 0;
  Cinema *scene = nullptr;
};

// typeIndex is an item's position in the slot of its type and has to be kept in step by creation,
// destruction, undo and redo alike.
TEST_F(ItemTest, TypeIndexesFollowCreationDestructionAndUndo) {
  CineItem *a = Create(locator);
  CineItem *b = Create(locator);
  EXPECT_EQ((int32_t)(a)->typeIndex, 0);
  EXPECT_EQ((int32_t)(b)->typeIndex, 1);
  // Removing index 0 moves b from 1 down to 0.
  EXPECT_EQ(InBlock([&] { CineItemDestroy(a); }), 0);
  EXPECT_EQ((int32_t)(b)->typeIndex, 0);
  EXPECT_EQ(SlotItems(locator), std::vector<CineItem *>{b});
  // Undo puts a back at its old position 0 and pushes b to 1 again; appending a at the end would
  // give {b, a}.
  EXPECT_EQ(UndoSysUndo(0), 1);
  EXPECT_EQ(SlotItems(locator), (std::vector<CineItem *>{a, b}));
  EXPECT_EQ((int32_t)(a)->typeIndex, 0);
  EXPECT_EQ((int32_t)(b)->typeIndex, 1);
  EXPECT_EQ(UndoSysRedo(0), 1);
  EXPECT_EQ(SlotItems(locator), std::vector<CineItem *>{b});
}

TEST_F(ItemTest, DestroyingManyItemsKeepsTheOthersInOrder) {
  std::vector<CineItem *> items;
  for (int i = 0; i < 9; i++)
    items.push_back(Create(locator));
  Ord list = {nullptr, 0, 0};
  // The list is not in slot order and holds the first item, two neighbours and one near the end.
  // If items were removed one by one by their old indexes, each removal would shift the ones
  // behind it and the wrong items could go.
  for (int i : {7, 0, 3, 4})
    ASSERT_EQ(Catch([&] { OrdAppend(&list, items[(size_t)i]); }), 0);
  // The items are destroyed in one block, so a single undo brings all four back. The list still
  // belongs to the caller and is freed here.
  EXPECT_EQ(InBlock([&] { CinemaDestroyItems(nullptr, &list); }), 0);
  OrdFree(&list);
  std::vector<CineItem *> left = {items[1], items[2], items[5], items[6], items[8]};
  EXPECT_EQ(SlotItems(locator), left);
  // The indexes must be closed up without gaps: the old positions 1, 2, 5, 6 and 8 become 0 to 4.
  for (size_t i = 0; i < left.size(); i++)
    EXPECT_EQ((int32_t)(left[i])->typeIndex, (int32_t)i);
  EXPECT_EQ(UndoSysUndo(0), 1);
  EXPECT_EQ(SlotItems(locator), items);
  for (size_t i = 0; i < items.size(); i++)
    EXPECT_EQ((int32_t)(items[i])->typeIndex, (int32_t)i);
}

// A destroyed or undone item keeps its record as long as some history entry may bring it back.
// gDetached shows the moment at which the record goes.
TEST_F(ItemTest, RecordsAreFreedOnlyWhenTheHistoryDropsThem) {
  CineItem *a = Create(locator);
  EXPECT_EQ(InBlock([&] { CineItemDestroy(a); }), 0);
  EXPECT_EQ(gDetached, 0) << "the destruction can still be undone";
  // Clearing the history drops the entry that held a, so its one package instance is detached now.
  UndoSysClear();
  EXPECT_EQ(gDetached, 1);

  // An undone creation is freed when the redo side goes.
  Create(locator);
  // The undone item now belongs to the redo side, so the count stays at 1.
  EXPECT_EQ(UndoSysUndo(0), 1);
  EXPECT_EQ(gDetached, 1);
  Create(locator);  // a new block drops the redo side
  EXPECT_EQ(gDetached, 2);

  // With undo suspended the destroyed item goes at once.
  CineItem *c = SlotItems(locator).back();
  UndoSuspendBegin();
  // Catch is used without a block because undo is suspended. It also takes up a failure, so the
  // matching UndoSuspendEnd below is reached in either case.
  EXPECT_EQ(Catch([&] { CineItemDestroy(c); }), 0);
  UndoSuspendEnd();
  EXPECT_EQ(gDetached, 3);
}

TEST_F(ItemTest, CreatingWithoutAnUndoBlockIsRefused) {
  // Catch opens no undo block, unlike InBlock, and that is the condition under test.
  KxResult code = Catch([&] { CineItemCreate(scene, locator); });
  EXPECT_EQ(code, (KxResult)0x87000001u);
  EXPECT_TRUE(SlotItems(locator).empty());
  // The refusal must not leave a creation batch open, or later changes to the scene would be
  // counted as nested in it.
  EXPECT_EQ(scene->batchDepth, 0);
}

TEST_F(ItemTest, AnUndefinedTypeCodeIsRefusedAndCreatesNothing) {
  // The capture has to exist before the call, since the message is looked up in it afterwards.
  DbCapture capture(1);
  KxResult code = InBlock([&] { CineItemCreate(scene, 4711); });
  EXPECT_EQ(code, KXe_NOTFOUND);
  EXPECT_TRUE(capture.contains("CineItemCreate() undefined type code 4711"));
  EXPECT_EQ(scene->itemSlots.count, 1u) << "no slot was made";
  // An empty log shows that the refusal comes before any package instance is attached.
  EXPECT_EQ(gCalls.size(), 0u);
}

// Scene and item creation inside a block that is always aborted: every run,
// failing or not, must leave nothing allocated.
struct SweepContext {
  // Carries the type code through the void pointer, as the sweep takes a plain function that
  // cannot capture the fixture.
  int32_t type;
};

// Run again and again by the sweep, so it must not depend on what an earlier run left behind. It
// returns nothing; failures leave by the error path.
void CreateSceneAndItems(void *context) {
  int32_t type = static_cast<SweepContext *>(context)->type;
  UndoBlock_Begin(UNDO_BLOCK_COMPLETE, nullptr, nullptr);
  // Armed straight after the block opens and before the first creation, so that a failure in any
  // of the three calls below still closes the block. A run without failure is ended by the same
  // abort.
  CkptArm1I(1, UndoBlockAbort, 1);
  Cinema *scene = CinemaCreate(0);
  CineItemCreate(scene, type);
  // The second item finds the slot that the first one made, so the sweep covers both making a slot
  // and adding to one.
  CineItemCreate(scene, type);
}

TEST_F(ItemTest, AllocationFailuresInSceneAndItemCreationLeaveNothingAllocated) {
  // The package is initialised and the object types' tables are warm.
  SweepContext context = {locator};
  // One ordinary run before the sweep, so that memory set up once and then kept is not counted as
  // left behind by a failing run.
  EXPECT_EQ(Catch([&] { CreateSceneAndItems(&context); }), 0);
  int64_t allocations = SweepAllocationFailures(CreateSceneAndItems, &context);
  // A sweep that stopped after a few allocations would pass without having tested much, so the
  // number reached is checked too.
  EXPECT_GT(allocations, 20);
  EXPECT_EQ(CinemaCount(), 2u) << "the root and the fixture's scene";
}

TEST_F(ItemTest, PackageInstancesAreCalledInChainOrder) {
  int32_t derived = DefineType("derived", 0, locator);
  ASSERT_GT(derived, 0);
  // Both packages in the chain share the same callbacks, so each event is logged twice, once per
  // instance.
  ASSERT_EQ(Catch([] { CinePackageSetFuncs("derived", &kFuncs); }), 0);
  gCalls.clear();
  CineItem *item = Create(derived);
  std::string id = Who(item);
  EXPECT_EQ(id, "derived001");
  // Attach from the top super type down, then NewItem last to first, then
  // Added first to last (own type first).
  std::vector<std::string> expect = {"attach derived", "attach derived", "new " + id,
                                     "new " + id, "added " + id, "added " + id};
  EXPECT_EQ(gCalls, expect);
  gCalls.clear();
  EXPECT_EQ(InBlock([&] { CineItemDestroy(item); }), 0);
  // Both instances hear "removed" before either gets the query7 call; the calls are not paired per
  // instance.
  expect = {"removed " + id, "removed " + id, "query7 " + id, "query7 " + id};
  EXPECT_EQ(gCalls, expect);
  // The instances live as long as the record, so they are detached and instanceCount returns to 0
  // when the history lets go of the item, not at the destroy.
  UndoSysClear();
  EXPECT_EQ(gDetached, 2);
  CinePackage *own = CinePackageFind("derived");
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->instanceCount, 0);
}

TEST_F(ItemTest, TypeAndContextTests) {
  int32_t derived = DefineType("derived", 0, locator);
  CineItem *item = Create(derived);
  EXPECT_EQ(CineItemType(item), derived);
  EXPECT_TRUE(CineItemTestType(item, locator));
  EXPECT_TRUE(CineItemTestType(item, derived));
  EXPECT_FALSE(CineItemTestType(nullptr, locator));
  // Type lists end with a 0 code. An empty list matches nothing, and a code that does not fit,
  // such as 9999, is passed over and the next one tried.
  const int32_t none[] = {0};
  const int32_t some[] = {9999, locator, 0};
  EXPECT_FALSE(CineItemTestTypes(item, none));
  EXPECT_TRUE(CineItemTestTypes(item, some));
  EXPECT_EQ(CineItemContext(item), scene);
  EXPECT_TRUE(CineItemTestContext(item, scene));
  EXPECT_TRUE(CineItemTestContextRef(item, scene));
  EXPECT_FALSE(CineItemTestContextRef(nullptr, scene));
  // The Test calls return a flag, while the Verify calls raise an error, hence the Catch around
  // them. The root scene serves as the other context.
  EXPECT_EQ(Catch([&] { CineItemVerifyContext(item, CinemaGetRoot()); }), CINE_E_INCOMPATIBLE);
  EXPECT_EQ(Catch([&] { CinemaVerifySame(scene, scene); }), 0);
  EXPECT_EQ(Catch([&] { CinemaVerifySame(scene, CinemaGetRoot()); }), CINE_E_INCOMPATIBLE);
  EXPECT_EQ(CineItemExtract(item), item->data->ownInst);
}

// Idents are numbered per type name and looked up through the scene's table. The loaded flag mixes
// a mark kept by the item with the present state of the scene.
TEST_F(ItemTest, IdentsAndTheLoadedFlag) {
  CineItem *a = Create(locator);
  CineItem *b = Create(locator);
  EXPECT_STREQ(CineItemIdentString(a), "locator001");
  EXPECT_STREQ(CineItemIdentString(b), "locator002");
  EXPECT_EQ(StrHashLookup(scene->idents, "locator002"), b);
  EXPECT_EQ(CineItemWasLoaded(a), 0);
  CinemaSetLoading(scene, 1);
  CineItem *c = Create(locator);
  EXPECT_EQ(CineItemIdentString(c), nullptr) << "a loaded item gets its ident from the file";
  // Bit 1 stays with an item created during loading. Bits 2 and 4 come from the scene at the time
  // of the call: loading 1 gives 1 + 4 = 5, setting import as well gives 7, and with both cleared
  // the same item reads 1.
  EXPECT_EQ(CineItemWasLoaded(c), 1 | 4);
  scene->import = 1;
  EXPECT_EQ(CineItemWasLoaded(c), 1 | 2 | 4);
  CinemaSetLoading(scene, 2);
  EXPECT_EQ(CineItemWasLoaded(c), 7);
  CinemaSetLoading(scene, 0);
  scene->import = 0;
  EXPECT_EQ(CineItemWasLoaded(c), 1);
  // The ident leaves the lookup table as soon as the destruction applies, although the record
  // stays in the history.
  EXPECT_EQ(InBlock([&] { CineItemDestroy(a); }), 0);
  EXPECT_EQ(StrHashLookup(scene->idents, "locator001"), nullptr);
}

// A source of another type needs its duplicate type to be the item's.
int32_t gDuplicate = 0;
// Answers from a global, so a test can change the reply between two calls without setting new
// package functions.
int32_t DuplicateAs(CineItem *, void *, XObject) { return gDuplicate; }
const CinePackageFuncs kDupFuncs = {nullptr, nullptr, DuplicateAs, nullptr, nullptr,
                                    nullptr, nullptr, nullptr,     nullptr, nullptr};

TEST_F(ItemTest, SourcesInstancesAndTheirDestruction) {
  CineItem *s = Create(locator);
  CineItem *i1 = Create(locator);
  CineItem *i2 = Create(locator);
  EventRecorder events;
  events.Watch(scene);
  // Both links are set in one block, so the undo and redo below move them together.
  EXPECT_EQ(InBlock([&] {
              CineItemSetSource(i1, s);
              CineItemSetSource(i2, s);
            }),
            0);
  EXPECT_EQ(CineItemSource(i1), s);
  EXPECT_EQ(CineItemRootSource(i2), s);
  // An item without a source has no root source; it does not count as its own root.
  EXPECT_EQ(CineItemRootSource(s), nullptr);
  EXPECT_EQ(CineItemInstanceCount(s), 2);
  EXPECT_EQ(CineItemInstanceByIndex(s, 1), i2);
  // 0x12009 once per item after the change, on do, undo and redo.
  auto sources = [&] {
    int n = 0;
    for (uint32_t c : events.Codes(false))
      n += c == CINE_EV_ITEM_SOURCE;
    return n;
  };
  EXPECT_EQ(sources(), 2);
  EXPECT_EQ(UndoSysUndo(0), 1);
  EXPECT_EQ(sources(), 4);
  EXPECT_EQ(CineItemInstanceCount(s), 0);
  EXPECT_EQ(UndoSysRedo(0), 1);
  EXPECT_EQ(sources(), 6);
  EXPECT_EQ(CineItemInstanceCount(s), 2);

  // A chain s <- i1 <- deep: destroying i1 alone links deep to s.
  CineItem *deep = Create(locator);
  EXPECT_EQ(InBlock([&] { CineItemSetSource(deep, i1); }), 0);
  EXPECT_EQ(InBlock([&] { CineItemDestroySingle(i1); }), 0);
  EXPECT_EQ(CineItemSource(deep), s);
  EXPECT_EQ(SlotItems(locator), (std::vector<CineItem *>{s, i2, deep}));
  // Undo brings i1 back and also returns deep from s to i1, so the relinking is part of the same
  // step.
  EXPECT_EQ(UndoSysUndo(0), 1);
  EXPECT_EQ(CineItemSource(deep), i1);
  // Destroying the source takes its instances, recursively.
  EXPECT_EQ(InBlock([&] { CineItemDestroy(s); }), 0);
  EXPECT_TRUE(SlotItems(locator).empty());
  EXPECT_EQ(UndoSysUndo(0), 1);
  // The four items return to their creation order, whatever order the recursion took them in.
  EXPECT_EQ(SlotItems(locator), (std::vector<CineItem *>{s, i1, i2, deep}));
  EXPECT_EQ(CineItemSource(deep), i1);

  // Another type as source: refused unless its duplicate type is ours.
  int32_t other = DefineType("other");
  ASSERT_EQ(Catch([] { CinePackageSetFuncs("other", &kDupFuncs); }), 0);
  CineItem *o = Create(other);
  gDuplicate = 0;
  // A duplicate type of 0 does not match locator, so the call fails and i2 keeps its former source
  // s.
  EXPECT_EQ(InBlock([&] { CineItemSetSource(i2, o); }), KXe_BADARG);
  EXPECT_EQ(CineItemSource(i2), s);
  gDuplicate = locator;
  EXPECT_EQ(InBlock([&] { CineItemSetSource(i2, o); }), 0);
  EXPECT_EQ(CineItemSource(i2), o);
  // An item of another scene is refused.
  EXPECT_EQ(InBlock([&] { CineItemSetSource(i2, nullptr); }), 0);
  Cinema *elsewhere = nullptr;
  EXPECT_EQ(InBlock([&] { elsewhere = CinemaCreate(0); }), 0);
  CineItem *far = nullptr;
  // far has the right type, so the scene is the one thing wrong with it. That gives
  // CINE_E_INCOMPATIBLE, where an unfit type gave KXe_BADARG.
  EXPECT_EQ(InBlock([&] { far = CineItemCreate(elsewhere, locator); }), 0);
  EXPECT_EQ(InBlock([&] { CineItemSetSource(i2, far); }), CINE_E_INCOMPATIBLE);
}

TEST_F(ItemTest, TheHiddenSetSendsEventsAndForgetsFreedItems) {
  CineItem *a = Create(locator);
  EventRecorder events;
  events.Watch(scene);
  // Hiding an item that is already hidden sends nothing, so two calls give one event. No undo
  // block is needed for it.
  EXPECT_EQ(Catch([&] {
              CineItemSetHidden(a, 1);
              CineItemSetHidden(a, 1);
            }),
            0);
  EXPECT_TRUE(CineItemHidden(a));
  EXPECT_EQ(events.Codes(false), std::vector<uint32_t>{CINE_EV_ITEM_HIDDEN});
  // Showing does not look at the former state: two calls give two events, which with the earlier
  // one makes 3.
  EXPECT_EQ(Catch([&] {
              CineItemSetHidden(a, 0);
              CineItemSetHidden(a, 0);
            }),
            0);
  EXPECT_EQ(events.Codes(false).size(), 3u) << "showing sends 0x12021 in every case";
  EXPECT_FALSE(CineItemHidden(a));
  EXPECT_EQ(Catch([&] { CineItemSetHidden(a, 1); }), 0);
  EXPECT_EQ(InBlock([&] { CineItemDestroy(a); }), 0);
  EXPECT_TRUE(CineItemHidden(a)) << "a destroyed item lives on in the history";
  events.Unwatch(scene);
  UndoSysClear();
  // The freed record's address is only a key here: a later record at the
  // same address must not read as hidden.
  EXPECT_FALSE(CineItemHidden(a)) << "the freed item left the hidden set";
}

// Extra data is staged with the batch: released when the removal applies,
// given again (empty) when it is undone.
int gReleased = 0;
void CountRelease(void *, void *) { gReleased++; }

TEST_F(ItemTest, ExtraDataFollowsTheBatches) {
  CineItem *a = Create(locator);
  Xtra *slot = nullptr;
  ASSERT_EQ(Catch([&] { slot = CineItemAllocXtraF(nullptr, 16, CountRelease, nullptr); }), 0);
  ASSERT_NE(slot, nullptr);
  EXPECT_TRUE(XtraItemIsManaged(a));
  // Allocates the item's data and writes to it, so there is something to release and a value that
  // could be found again after the undo.
  ASSERT_EQ(Catch([&] { static_cast<int *>(XtraGetAlloc(slot, a))[0] = 7; }), 0);
  gReleased = 0;
  EXPECT_EQ(InBlock([&] { CineItemDestroy(a); }), 0);
  EXPECT_FALSE(XtraItemIsManaged(a));
  EXPECT_EQ(gReleased, 1);
  EXPECT_EQ(UndoSysUndo(0), 1);
  EXPECT_TRUE(XtraItemIsManaged(a));
  // Undo makes the item managed again, but the stored 7 is gone. Extra data is therefore no place
  // for values that must survive an undo.
  EXPECT_EQ(XtraOptGetDB(slot, a), nullptr);
  XtraFree(slot);
}

// The manager refuses changes of reference items whose scene reference
// carries manager data.
int gRefusals = 0;
// One answer for all six permission hooks, so a test switches the whole manager between refusing
// and allowing.
int32_t gAllow = 0;
void Refused() { gRefusals++; }
int32_t Allow(void *, CineItem *) { return gAllow; }
const CineXRefManager kManager = {nullptr, Refused, nullptr, Allow, Allow,
                                  Allow,   Allow,   Allow,   Allow};

TEST_F(ItemTest, TheManagerGuardsReferenceItems) {
  CineItem *a = Create(locator);
  CineXRef xref = {};
  int data = 0;
  CinemaDefineXRefManager(&kManager);
  EXPECT_EQ(CineItem_AllowActionValue(a), 1) << "an ordinary item is not asked about";
  EXPECT_FALSE(CineItemActionsLocked(a));
  // xref and data are locals, so the item may point to them only until the end of this test; the
  // pointer is cleared below.
  a->xref = &xref;
  EXPECT_EQ(CineItem_AllowActionValue(a), 1) << "no manager data: no manager applies";
  xref.managerData = &data;
  gAllow = 0;
  // A refusal first calls the manager's Refused hook and then raises the error, so the count goes
  // to 1.
  EXPECT_EQ(Catch([&] { CineItem_AllowActionValue(a); }), CINE_E_REFUSED);
  EXPECT_EQ(gRefusals, 1);
  // These three calls ask the manager but do not report a refusal: gRefusals stays at 1 until the
  // destroy below makes it 2.
  EXPECT_TRUE(CineItemActionsLocked(a));
  EXPECT_TRUE(CineItemSelectLocked(a));
  EXPECT_TRUE(CineItemHasOverrides(a));
  // The manager is asked before anything is removed, so a refused destroy leaves the slot as it
  // was.
  EXPECT_EQ(InBlock([&] { CineItemDestroy(a); }), CINE_E_REFUSED);
  EXPECT_EQ(SlotItems(locator), std::vector<CineItem *>{a}) << "nothing changed";
  EXPECT_EQ(gRefusals, 2);
  gAllow = 1;
  EXPECT_EQ(CineItem_AllowActionValue(a), 1);
  EXPECT_FALSE(CineItemHasOverrides(a));
  a->xref = nullptr;
  // The manager is global and would otherwise be asked about reference items in later tests.
  CinemaDefineXRefManager(nullptr);
}

// The item object answers other interfaces through its packages.
const GUID kProbeIID = {0x5A1F0E21, 0x77B3, 0x4C3A, {0x9E, 0x01, 0x3D, 0x52, 0x11, 0x0A, 0xB4, 0x6C}};
XObject gProbe = nullptr;
// Hands out a reference of its own, which the caller of XObjectQuery has to release.
XObject MakeProbe(CineItem *, void *, const GUID *) { return XObjectAddRef(gProbe); }

TEST_F(ItemTest, TheItemObjectAnswersThroughItsPackages) {
  int32_t probe = DefineType("probe", 0, locator);
  ASSERT_EQ(Catch([] { CinePackageAddQueryFunc("probe", MakeProbe, nullptr, &kProbeIID); }), 0);
  CineItem *item = Create(probe);
  CineItem *plain = Create(locator);
  gProbe = CineItemAsXObject(plain);  // any object stands in for the answer
  XObject got = nullptr;
  EXPECT_EQ(Catch([&] { got = XObjectQuery(CineItemAsXObject(item), &kProbeIID); }), 0);
  EXPECT_EQ(got, gProbe);
  XObjectRelease(got);
  EXPECT_TRUE(CineItemSupportIfc(item, &kProbeIID));
  // The function belongs to the "probe" package. Items of its super type do not gain the
  // interface.
  EXPECT_FALSE(CineItemSupportIfc(plain, &kProbeIID));
  // An interface that no package offers gives null and raises no error.
  EXPECT_EQ(Catch([&] { got = XObjectQuery(CineItemAsXObject(plain), &kProbeIID); }), 0);
  EXPECT_EQ(got, nullptr);
  gProbe = nullptr;
}

// The list holds each package in use once, however many items use it, and is rebuilt on demand
// after a change.
TEST_F(ItemTest, ThePackageListFollowsTheItems) {
  int32_t other = DefineType("other");
  Create(locator);
  Create(locator);
  Ord *list = CinemaPackageList(scene);
  ASSERT_EQ(list->count, 1u);
  EXPECT_EQ(list->elements[0], CinePackageFind("locator"));
  CineItem *o = Create(other);
  // The list is asked for again after each change, since the earlier result describes the former
  // set of items.
  list = CinemaPackageList(scene);
  EXPECT_EQ(list->count, 2u);
  EXPECT_TRUE(scene->usedPackagesValid);
  EXPECT_EQ(InBlock([&] { CineItemDestroy(o); }), 0);
  // Destroying the item just clears the valid flag; the next CinemaPackageList call builds the
  // list anew.
  EXPECT_FALSE(scene->usedPackagesValid);
  EXPECT_EQ(CinemaPackageList(scene)->count, 1u);
}

}  // namespace
