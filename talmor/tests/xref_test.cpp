// Scene references: idents made from the sub-scene's file name, the refusal
// of references that would make a scene contain itself, registrations and
// the root scene's hold, reference items, and undo of a reference.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/hygraph.h>

#include "faultinject.h"
#include "scenetest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

// Every test starts with two listed scenes: a is empty, and b holds kid parented under top.
// Because a is made before b, tests can rely on that registration order, and top and kid are the
// items that reference items in other scenes stand for.
class XRefTest : public SceneTest {
 protected:
  void SetUp() override {
    SceneTest::SetUp();
    loc = DefineType("xLocator");
    ASSERT_GT(loc, 0);
    ASSERT_EQ(InBlock([&] {
                a = CinemaCreate(0);
                b = CinemaCreate(0);
                top = CineItemCreate(b, loc);
                kid = CineItemCreate(b, loc);
                CineItemSetParent(kid, top, -1);
              }),
              0);
  }
  // Makes the reference in a block of its own, so one undo afterwards takes back this reference
  // and nothing else. If the creation is refused, the result is null and the block's code goes to
  // the caller who asked for it; a caller that passes no code has to check the pointer.
  CineXRef *Ref(Cinema *from, Cinema *to, KxResult *code = nullptr) {
    CineXRef *x = nullptr;
    KxResult c = InBlock([&] { x = CineXRefCreate(from, to, nullptr); });
    if (code)
      *code = c;
    return x;
  }
  int32_t loc = 0;
  Cinema *a = nullptr, *b = nullptr;
  CineItem *top = nullptr, *kid = nullptr;
};

TEST_F(XRefTest, IdentsComeFromTheFileNameAndAreUnique) {
  // No test gives b a file name, so its references fall back to the ident "sub". A second
  // reference to the same scene is allowed and gets the next free number.
  EXPECT_STREQ(CineXRefIdent(Ref(a, b)), "sub");
  EXPECT_STREQ(CineXRefIdent(Ref(a, b)), "sub1");
  Cinema *stage = nullptr;
  ASSERT_EQ(InBlock([&] {
              stage = CinemaCreate(0);
              CinemaSetFilename(stage, "/tmp/scenes/stage.ovx");
            }),
            0);
  // The directory and the extension are dropped: "/tmp/scenes/stage.ovx" gives "stage", then
  // "stage1". Numbering runs per name, so the two "sub" references do not push it on.
  EXPECT_STREQ(CineXRefIdent(Ref(a, stage)), "stage");
  EXPECT_STREQ(CineXRefIdent(Ref(a, stage)), "stage1");
  // A null sub-scene counts all references of a: two to b and two to stage make 4. With a
  // sub-scene given, both the count and the index below cover its references alone, so index 1 is
  // "stage1" and index 2 is past the end.
  EXPECT_EQ(CineXRefCount(a, nullptr), 4);
  EXPECT_EQ(CineXRefCount(a, stage), 2);
  EXPECT_EQ(CineXRefByIndex(a, stage, 1), CineXRefLookup(a, "stage1"));
  EXPECT_EQ(CineXRefByIndex(a, stage, 2), nullptr);
  EXPECT_EQ(CineXRefCinema(CineXRefLookup(a, "stage")), a);
}

TEST_F(XRefTest, ReferencesThatWouldContainTheirOwnSceneAreRefused) {
  // This reference has to exist first: it is what turns the later one from b to a into a cycle.
  ASSERT_NE(Ref(a, b), nullptr);
  KxResult code = 0;
  EXPECT_EQ(Ref(b, a, &code), nullptr);
  EXPECT_EQ(code, KXe_FAILED) << "a reference back to the referencing scene";
  EXPECT_EQ(Ref(a, a, &code), nullptr);
  EXPECT_EQ(code, KXe_FAILED) << "a scene referencing itself";
  // A refused reference must leave nothing registered, so b still has none and a keeps just the
  // one made at the start.
  EXPECT_EQ(CineXRefCount(b, nullptr), 0);
  EXPECT_EQ(CineXRefCount(a, nullptr), 1);
}

TEST_F(XRefTest, ReferenceTakesTheSubSceneFromTheRootAndUndoGivesItBack) {
  EXPECT_EQ(CineSubCinemaParentCount(b), 1) << "held by the root scene";
  // Kept so that the undo can be checked against the very scene that held b before the reference
  // was made.
  Cinema *root = CineSubCinemaParentByIndex(b, 0);
  int32_t rootSubs = CineSubCinemaCount(nullptr, -1);
  int32_t bAt = CineSubCinemaIndex(nullptr, b, -1);
  // Scene a was created before b, so its place under the root is lower. The null parent in these
  // calls stands for the root scene.
  ASSERT_GT(bAt, CineSubCinemaIndex(nullptr, a, -1));
  CineSubCinemaSetIndex(nullptr, b, 0);
  EXPECT_EQ(CineSubCinemaIndex(nullptr, b, -1), bAt) << "sub-scenes keep their registration order";
  CineXRef *x = Ref(a, b);
  ASSERT_NE(x, nullptr);
  // Containment has a direction: a contains b after the reference, while b does not contain a.
  EXPECT_TRUE(CineSubCinemaTest(a, b, 0));
  EXPECT_FALSE(CineSubCinemaTest(b, a, 1));
  // The count stays at 1 because one parent replaces another: the hold by the root goes as the
  // hold by a comes.
  EXPECT_EQ(CineSubCinemaParentCount(b), 1);
  EXPECT_EQ(CineSubCinemaParentByIndex(b, 0), a) << "the root's hold is released";
  EXPECT_EQ(CineSubCinemaCount(nullptr, -1), rootSubs - 1);
  // Places are counted per parent, so b is at 0 within a whatever place it had under the root. A
  // scene is not its own sub-scene, hence -1 for a.
  EXPECT_EQ(CineSubCinemaIndex(a, b, -1), 0);
  EXPECT_EQ(CineSubCinemaIndex(a, a, -1), -1);
  EXPECT_EQ(CineSubCinemaByIndex(a, -1, 0), b);
  EXPECT_EQ(CineSubCinemaByIndex(a, -1, 1), nullptr);

  // One undo reverses both halves of the step: the reference goes, and b is handed back to the
  // root, so it is not left without a parent.
  ASSERT_EQ(Catch([] { UndoSysUndo(0); }), 0);
  EXPECT_EQ(CineXRefCount(a, nullptr), 0);
  EXPECT_EQ(CineSubCinemaParentCount(b), 1);
  EXPECT_EQ(CineSubCinemaParentByIndex(b, 0), root);
  ASSERT_EQ(Catch([] { UndoSysRedo(0); }), 0);
  EXPECT_EQ(CineXRefCount(a, nullptr), 1);
}

TEST_F(XRefTest, ReferenceItemsStandForSubSceneItems) {
  CineXRef *x = Ref(a, b);
  CineItem *ref = nullptr, *again = nullptr;
  ASSERT_EQ(InBlock([&] {
              ref = CineItemCreateReference(x, top);
              again = CineItemCreateReference(x, top);
            }),
            0);
  ASSERT_NE(ref, nullptr);
  EXPECT_EQ(again, ref);
  EXPECT_EQ(CineItemContext(ref), a);
  EXPECT_EQ(CineItemReference(ref), top);
  EXPECT_EQ(CineXRefReferenceItem(x, top), ref);
  // The list starts empty and is used for two queries. The second leaves it with a count of 0, so
  // each query replaces the earlier contents; the storage is released once, at the end.
  Ord refs = {nullptr, 0, 0};
  CineItemGetReferences(top, nullptr, &refs);
  ASSERT_EQ(refs.count, 1u);
  EXPECT_EQ(refs.elements[0], ref);
  CineItemGetReferences(top, b, &refs);
  EXPECT_EQ(refs.count, 0u) << "b references nothing";
  OrdFree(&refs);
  EXPECT_TRUE(CineItemHasReferences(top, a));
  EXPECT_FALSE(CineItemHasReferences(kid, nullptr));
  EventRecorder events;
  events.Watch(a);
  int marker = 0;
  ASSERT_EQ(InBlock([&] { CineXRefSetManager(x, &marker); }), 0);
  EXPECT_EQ(CineXRefGetManager(x), &marker);
  EXPECT_NE(CodeText(events.Codes(false)).find("0x11006"), std::string::npos) << CodeText(events.Codes(false));
  events.Unwatch(a);
  // The manager is a pointer to a local variable, so it is cleared before the test body ends and
  // the variable goes away.
  ASSERT_EQ(InBlock([&] { CineXRefSetManager(x, nullptr); }), 0);
  CineItem *own = nullptr;
  ASSERT_EQ(InBlock([&] { own = CineItemCreate(a, loc); }), 0);
  // The reference x leads to b, but this item lives in a, so no reference item can be made for it
  // through x, and the block reports the error code.
  EXPECT_EQ(InBlock([&] { CineItemCreateReference(x, own); }), (KxResult)0x85100002u)
      << "an item of another scene";
}

TEST_F(XRefTest, LastReferenceItemTakesTheReferenceAndTheSubSceneAlong) {
  CineXRef *x = Ref(a, b);
  CineItem *r1 = nullptr, *r2 = nullptr;
  ASSERT_EQ(InBlock([&] {
              r1 = CineItemCreateReference(x, top);
              r2 = CineItemCreateReference(x, kid);
            }),
            0);
  // Counted while b is still alive under a, so that its removal shows up as one scene fewer.
  uint32_t scenes = CinemaCount();
  ASSERT_EQ(InBlock([&] { CineItemDestroy(r1); }), 0);
  EXPECT_EQ(CineXRefCount(a, nullptr), 1) << "one reference item is left";
  // This starts a chain: with r2 gone the reference has no items left and goes too, and that takes
  // away b's only parent, since the root gave up its hold when the reference was made.
  ASSERT_EQ(InBlock([&] { CineItemDestroy(r2); }), 0);
  EXPECT_EQ(CineXRefCount(a, nullptr), 0) << "the reference went with its last item";
  EXPECT_EQ(CinemaCount(), scenes - 1) << "and the sub-scene, left without parents";
  // The whole chain belongs to one block, so a single undo restores the item, the reference and
  // the sub-scene. The old pointers r2 and b are valid names for them again, which the checks
  // below depend on.
  ASSERT_EQ(Catch([] { UndoSysUndo(0); }), 0);
  EXPECT_EQ(CineXRefCount(a, nullptr), 1);
  EXPECT_EQ(CinemaCount(), scenes);
  EXPECT_EQ(CineXRefReferenceItem(x, kid), r2);
  EXPECT_EQ(CineItemContext(r2), a);
  EXPECT_EQ(CineSubCinemaParentByIndex(b, 0), a);
  ASSERT_EQ(Catch([] { UndoSysRedo(0); }), 0);
  EXPECT_EQ(CineXRefCount(a, nullptr), 0);
}

TEST_F(XRefTest, IndependentSceneReferringToAListedOneIsFreedCleanlyAtShutDown) {
  // The listed scenes are freed before the independent ones; the
  // independent scene's action links must not outlive them.
  Cinema *solo = nullptr;
  ASSERT_EQ(InBlock([&] {
              solo = CinemaCreateIndependent(0);
              CineXRefCreateWithItems(solo, b, nullptr, nullptr);
            }),
            0);
  // This confirms just the setup. What the test is about happens after the body, when the scenes
  // are torn down.
  EXPECT_TRUE(CineSubCinemaTest(solo, b, 0));
}

TEST_F(XRefTest, SubSceneMadeFirstIsFreedCleanlyAtShutDown) {
  // The referenced scene comes first in the scene list, so it is freed
  // before the scene whose graphs hold its graphs as subgraphs.
  ASSERT_NE(Ref(b, a), nullptr);
  // The reference runs from b to a, the reverse of the other tests, because a is the scene made
  // first by the fixture.
  EXPECT_TRUE(CineSubCinemaTest(b, a, 1));
}

}  // namespace

namespace {

TEST_F(XRefTest, ParentsAreWalkedLastFirstAndTheFirstNonZeroResultEndsTheWalk) {
  Cinema *c = nullptr;
  ASSERT_EQ(InBlock([&] { c = CinemaCreate(0); }), 0);
  // The three references give b the parents a and c, in that order, and put a inside c as well.
  // That leaves c as the only one of the three that the root still holds directly.
  ASSERT_NE(Ref(a, b), nullptr);
  ASSERT_NE(Ref(c, b), nullptr);
  ASSERT_NE(Ref(c, a), nullptr);
  struct Walk {
    std::vector<Cinema *> seen;
    Cinema *stopAt = nullptr;
  };
  // It captures nothing and so can be passed as a plain callback; its state travels through the
  // data pointer. The 7 is an arbitrary non-zero value, chosen so that the walk's return value can
  // be recognised. With stopAt left null no parent matches, and the walk runs to its end and
  // returns 0.
  auto record = [](void *data, Cinema *parent) -> int32_t {
    Walk *w = static_cast<Walk *>(data);
    w->seen.push_back(parent);
    return parent == w->stopAt ? 7 : 0;
  };
  Walk direct;
  EXPECT_EQ(CineSubCinemaEnumParents(b, record, &direct, 0), 0);
  EXPECT_EQ(direct.seen, std::vector<Cinema *>({c, a})) << "last registration first";
  Walk stop;
  stop.stopAt = c;
  EXPECT_EQ(CineSubCinemaEnumParents(b, record, &stop, 0), 7);
  EXPECT_EQ(stop.seen, std::vector<Cinema *>({c})) << "no parent after the first non-zero result";
  Walk all;
  EXPECT_EQ(CineSubCinemaEnumParents(b, record, &all, 1), 0);
  // With the last argument 1 the walk goes on to the parents of parents. Scene a is reached both
  // directly and as a sub-scene of c, yet appears once, which makes three entries rather than
  // four.
  ASSERT_EQ(all.seen.size(), 3u) << "a, c and the root scene that holds c";
  EXPECT_NE(std::find(all.seen.begin(), all.seen.end(), CinemaRoot()), all.seen.end());
  // Each scene comes before the scenes that contain it (the walk runs from
  // the last ancestor, whose own ancestors come earlier in the list).
  auto at = [&](Cinema *s) { return std::find(all.seen.begin(), all.seen.end(), s) - all.seen.begin(); };
  // Scene c contains a, so a has to come first, and the root, which holds c, has to come after c.
  EXPECT_LT(at(a), at(c));
  EXPECT_LT(at(c), at(CinemaRoot()));
  CineSubCinemaSetIndex(a, b, 0);  // registration order is kept
  EXPECT_EQ(CineSubCinemaIndex(a, b, -1), 0);
}

TEST_F(XRefTest, DestroyingTheReferencingSceneDetachesItsReferences) {
  CineXRef *x = Ref(a, b);
  ASSERT_NE(x, nullptr);
  // The graph is fetched while a is still in place, so that the same graph can be asked before the
  // destroy, after it, and again once it is undone.
  CinemaGraph *mine = CinemaParentGraph(a);
  ASSERT_NE(mine, nullptr);
  CineItem *refTop = nullptr, *refKid = nullptr;
  ASSERT_EQ(InBlock([&] {
              refTop = CineItemCreateReference(x, top);
              refKid = CineItemCreateReference(x, kid);
            }),
            0);
  // b's hierarchy (kid under top) is seen through a's parent graph while
  // the reference is active.
  EXPECT_EQ(HyGraphFwdLink(CinemaGraphHyGraph(mine), refKid), refTop);
  // Destroying a is an undoable step: the reference x is switched off but can still be read, and
  // undo switches the same object on again.
  ASSERT_EQ(InBlock([&] { CinemaDestroy(a); }), 0);
  EXPECT_EQ(x->active, 0u);
  EXPECT_EQ(HyGraphFwdLink(CinemaGraphHyGraph(mine), refKid), nullptr) << "b's graph is no subgraph of a's";
  ASSERT_EQ(Catch([] { UndoSysUndo(0); }), 0);
  EXPECT_EQ(x->active, 1u);
  EXPECT_EQ(HyGraphFwdLink(CinemaGraphHyGraph(mine), refKid), refTop);
}

TEST_F(XRefTest, ReferenceWithItemsStandsForTheAcceptedItems) {
  CineXRef *all = nullptr, *some = nullptr;
  // Without a filter every item of b is accepted, so top and kid each get a reference item in the
  // same block that makes the reference.
  ASSERT_EQ(InBlock([&] { all = CineXRefCreateWithItems(a, b, nullptr, nullptr); }), 0);
  ASSERT_NE(all, nullptr);
  CineItem *refTop = CineXRefReferenceItem(all, top), *refKid = CineXRefReferenceItem(all, kid);
  ASSERT_NE(refTop, nullptr);
  ASSERT_NE(refKid, nullptr);
  EXPECT_EQ(CineItemContext(refKid), a);
  EXPECT_EQ(CineItemReference(refKid), kid);
  EXPECT_EQ(HyGraphFwdLink(CinemaGraphHyGraph(CinemaParentGraph(a)), refKid), refTop)
      << "created active: b's hierarchy is seen through the reference items";
  // The filter's data pointer is the accepted item itself, so the comparison returns 1 for kid and
  // 0 for top.
  auto onlyKid = [](void *data, CineItem *item) -> int32_t { return item == static_cast<CineItem *>(data); };
  ASSERT_EQ(InBlock([&] { some = CineXRefCreateWithItems(a, b, onlyKid, kid); }), 0);
  EXPECT_EQ(CineXRefReferenceItem(some, top), nullptr);
  EXPECT_NE(CineXRefReferenceItem(some, kid), nullptr);
  EXPECT_STREQ(CineXRefIdent(some), "sub1");
  // Undo takes the reference and its items away again.
  ASSERT_EQ(Catch([] { UndoSysUndo(0); }), 0);
  EXPECT_EQ(CineXRefCount(a, nullptr), 1);
  EXPECT_EQ(CineXRefLookup(a, "sub1"), nullptr);
  EXPECT_EQ(CineItemContext(refKid), a) << "the first reference keeps its items";
  KxResult code = InBlock([&] { CineXRefCreateWithItems(b, a, nullptr, nullptr); });
  EXPECT_EQ(code, KXe_FAILED) << "a cycle";
  EXPECT_EQ(CineXRefCount(b, nullptr), 0);
}

// The links seen through reference items follow reference items that go
// and come back: the answers the graphs keep are dropped whenever a
// reference item enters or leaves the scene.
TEST_F(XRefTest, GraphsSeenThroughReferenceItemsFollowTheirRemovalAndReturn) {
  CineXRef *x = nullptr;
  ASSERT_EQ(InBlock([&] { x = CineXRefCreateWithItems(a, b, nullptr, nullptr); }), 0);
  CineItem *refTop = CineXRefReferenceItem(x, top), *refKid = CineXRefReferenceItem(x, kid);
  ASSERT_TRUE(refTop && refKid);
  HyGraph *parents = CinemaGraphHyGraph(CinemaParentGraph(a));
  // This query has to come before the destroy: it gives the graph an answer to keep, so a kept
  // answer that was not dropped would show up as a stale parent in the next check.
  ASSERT_EQ(HyGraphFwdLink(parents, refKid), refTop);
  // The link from kid to top is still there in b. It can't be seen from a because top no longer
  // has a reference item to stand at the other end.
  ASSERT_EQ(InBlock([&] { CineItemDestroy(refTop); }), 0);
  EXPECT_EQ(HyGraphFwdLink(parents, refKid), nullptr) << "the parent's reference item went";
  ASSERT_EQ(Catch([] { UndoSysUndo(0); }), 0);
  EXPECT_EQ(HyGraphFwdLink(parents, refKid), refTop) << "and came back";
}

// The calls the package instances of reference items get.
std::vector<std::string> gInstCalls;
// The four callbacks just append a word to the shared list, so a test can compare which calls came
// and in what order. They return 0 so that the operation that called them carries on.
KxResult NoteNew(CineItem *, void *, CineItem *, int32_t) {
  gInstCalls.push_back("new");
  return 0;
}
KxResult NoteNotify5(CineItem *, void *, XObject) {
  gInstCalls.push_back("notify5");
  return 0;
}
KxResult NoteBatchEnd(CineItem *, void *, XObject) {
  gInstCalls.push_back("batchEnd");
  return 0;
}
KxResult NoteAdded(CineItem *, void *, XObject) {
  gInstCalls.push_back("added");
  return 0;
}
// The table is filled by position. Three of the callbacks have the same signature, so swapping
// them would still compile and would record the wrong words.
const CinePackageFuncs kNoteFuncs = {nullptr, nullptr,      nullptr, nullptr,   NoteNew,
                                     NoteNotify5, NoteBatchEnd, nullptr, NoteAdded, nullptr};

TEST_F(XRefTest, ReferenceItemsComeInOneBatchMarkedAsImported) {
  ASSERT_EQ(Catch([] { CinePackageSetFuncs("xLocator", &kNoteFuncs); }), 0);
  // The list is global and keeps growing, so it is emptied before the first call of interest.
  gInstCalls.clear();
  CineItem *own = nullptr;
  ASSERT_EQ(InBlock([&] { own = CineItemCreate(a, loc); }), 0);
  own->flags |= CINE_ITEM_LOADED;  // as a load before left it
  // Reduces the recorded events to those about references, batches and items entering or leaving,
  // so that unrelated events can't upset the exact sequences compared below.
  auto watched = [](const EventRecorder &events) {
    std::vector<uint32_t> out;
    for (uint32_t c : events.Codes())
      if (c == CINE_EV_XREF_ADDED || c == CINE_EV_XREF_REMOVED || (c >= CINE_EV_BATCH_BEGIN && c <= CINE_EV_ITEM_REMOVED) ||
          c == CINE_EV_BATCH_END)
        out.push_back(c);
    return CodeText(out);
  };
  // Created after the scene's own item, so that item's events are not in the recording.
  EventRecorder events;
  CineXRef *x = nullptr;
  ASSERT_EQ(InBlock([&] { x = CineXRefCreateWithItems(a, b, nullptr, nullptr); }), 0);
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(watched(events), CodeText({CINE_EV_XREF_ADDED, CINE_EV_BATCH_BEGIN, CINE_EV_ITEM_ADDED,
                                       CINE_EV_ITEM_ADDED, CINE_EV_BATCH_END}));
  CineItem *refTop = CineXRefReferenceItem(x, top), *refKid = CineXRefReferenceItem(x, kid);
  ASSERT_TRUE(refTop && refKid);
  // The first two words come from the scene's own item. The two reference items get neither "new"
  // nor "added": "notify5" comes for both of them before either gets "batchEnd".
  EXPECT_EQ(gInstCalls, (std::vector<std::string>{"new", "added", "notify5", "notify5", "batchEnd", "batchEnd"}))
      << "the own item made before; then the reference items: deferred, silent, then the batch end";
  EXPECT_EQ(CineItemWasLoaded(refTop), 1 | 2) << "made by the reference, marked as imported";
  EXPECT_EQ(CineItemWasLoaded(refKid), 1 | 2);
  EXPECT_EQ(CineItemWasLoaded(own), 0) << "the scene's other items lose the loaded flag";
  EXPECT_EQ(CinemaPostLoadIsImport(a), 1);
  // A reference item is named by the reference's ident, a colon and the ident of the item it
  // stands for.
  EXPECT_STREQ(CineItemIdentString(refKid), (std::string("sub:") + CineItemIdentString(kid)).c_str());
  // The scene's own idents stay settable.
  const char *set = nullptr;
  ASSERT_EQ(InBlock([&] { set = CineItemSetIdentString(own, "ownIdent"); }), 0);
  EXPECT_STREQ(set, "ownIdent");
  // Two undos are needed: the first takes back the ident just set, the second the reference. The
  // recorder is cleared in between so that it holds just the events of the second.
  ASSERT_EQ(Catch([] { UndoSysUndo(0); }), 0);
  events.Clear();
  ASSERT_EQ(Catch([] { UndoSysUndo(0); }), 0);
  // Removal mirrors creation: the items leave in their batch first, and the reference is reported
  // gone last.
  EXPECT_EQ(watched(events), CodeText({CINE_EV_BATCH_BEGIN, CINE_EV_ITEM_REMOVED, CINE_EV_ITEM_REMOVED,
                                       CINE_EV_ITEMS_DELETED, CINE_EV_BATCH_END, CINE_EV_XREF_REMOVED}));
  EXPECT_EQ(CineXRefCount(a, nullptr), 0);
  // Just the scene's own item is left; the redo adds the two reference items again and brings the
  // count to 3.
  EXPECT_EQ(CineItemCount(a, -1), 1);
  events.Clear();
  ASSERT_EQ(Catch([] { UndoSysRedo(0); }), 0);
  EXPECT_EQ(watched(events), CodeText({CINE_EV_XREF_ADDED, CINE_EV_BATCH_BEGIN, CINE_EV_ITEM_ADDED,
                                       CINE_EV_ITEM_ADDED, CINE_EV_BATCH_END}));
  EXPECT_EQ(CineItemCount(a, -1), 3);
}

TEST_F(XRefTest, IndependentSceneIsDestroyedAtOnceWithItsReferences) {
  Cinema *solo = nullptr;
  CineItem *own = nullptr;
  ASSERT_EQ(InBlock([&] {
              solo = CinemaCreateIndependent(0);
              own = CineItemCreate(solo, loc);
            }),
            0);
  ASSERT_EQ(CinemaIndependentCount(), 1);
  CineXRef *toSolo = Ref(a, solo);
  // This reference makes solo a sub-scene of a, so destroying solo also has to clean up inside a
  // scene that stays alive.
  ASSERT_NE(toSolo, nullptr);
  CineItem *ref = nullptr;
  ASSERT_EQ(InBlock([&] { ref = CineItemCreateReference(toSolo, own); }), 0);
  ASSERT_NE(Ref(solo, b), nullptr) << "b now lives through solo only";
  uint32_t scenes = CinemaCount();
  // Makes sure there is history to lose; without it, the check below for an empty undo list would
  // prove nothing.
  ASSERT_GT(UndoNumUndo(), 0);
  EventRecorder events;
  ASSERT_EQ(InBlock([&] { CinemaIndependentDestroy(solo); }), 0);
  EXPECT_EQ(CinemaIndependentCount(), 0);
  EXPECT_EQ(CineXRefCount(a, nullptr), 0) << "a's reference went with its last item";
  EXPECT_EQ(CineItemCount(a, loc), 0);
  // Both solo and b are gone, yet the count falls by just one: independent scenes are not part of
  // it and have their own count.
  EXPECT_EQ(CinemaCount(), scenes - 1) << "b, left without parents";
  EXPECT_NE(CodeText(events.Codes(true)).find("0x11001"), std::string::npos) << CodeText(events.Codes(true));
  EXPECT_EQ(UndoNumUndo(), 0) << "no record may name the freed scene";
  EXPECT_EQ(UndoNumRedo(), 0);
  // Undo with an empty history succeeds and does nothing, so the destroyed scene does not come
  // back.
  ASSERT_EQ(Catch([] { UndoSysUndo(0); }), 0);
  EXPECT_EQ(CinemaIndependentCount(), 0);
  ASSERT_EQ(InBlock([&] { CinemaIndependentDestroy(a); }), 0);
  EXPECT_EQ(CineXRefCount(a, nullptr), 0) << "not independent: nothing";
  EXPECT_EQ(CinemaIsIndependent(a), 0);
}

TEST_F(XRefTest, SwapPointsTheReferenceAtAnotherSceneAndUndoPointsItBack) {
  CineXRef *x = Ref(a, b);
  CineItem *rTop = nullptr, *rKid = nullptr, *t2 = nullptr, *k2 = nullptr;
  Cinema *c = nullptr;
  ASSERT_EQ(InBlock([&] {
              rTop = CineItemCreateReference(x, top);
              rKid = CineItemCreateReference(x, kid);
              c = CinemaCreate(0);
              t2 = CineItemCreate(c, loc);
              k2 = CineItemCreate(c, loc);
              // Only t2 gets a user channel, so the channel counts checked later tell the new
              // target from the old one, which has none.
              CineItemAddChannel(t2, CINE_CHANNEL("gain", 0, "float"), CINE_CHANNEL_END);
            }),
            0);
  // A scene referencing a: its reference item for rTop follows the swap.
  Cinema *z = nullptr;
  CineItem *zTop = nullptr;
  // This builds a chain of two steps, zTop to rTop to top, so the swap has to reach a reference
  // item that stands for another reference item.
  ASSERT_EQ(InBlock([&] {
              z = CinemaCreate(0);
              zTop = CineItemCreateReference(CineXRefCreate(z, a, nullptr), rTop);
            }),
            0);
  // The refusal must come before anything is changed: x still leads to b afterwards.
  KxResult code = InBlock([&] { CineXRefSwapItems(x, a, nullptr, nullptr); });
  EXPECT_EQ(code, KXe_FAILED) << "a swap to the referencing scene itself";
  EXPECT_EQ(CineXRefSubCinema(x), b);
  // Counted after c and z were made, so the swap itself can change it only through b.
  uint32_t scenes = CinemaCount();
  EventRecorder events;
  events.Watch(a);
  // The pairs list is flat, an old target followed by its new one: top, t2. The doomed list names
  // reference items to remove, here rKid, which has no counterpart in c.
  Ord pairs = {nullptr, 0, 0}, doomed = {nullptr, 0, 0};
  OrdAppend(&pairs, top);
  OrdAppend(&pairs, t2);
  OrdAppend(&doomed, rKid);
  ASSERT_EQ(InBlock([&] { CineXRefSwapItems(x, c, &pairs, &doomed); }), 0);
  OrdFree(&pairs);
  OrdFree(&doomed);
  EXPECT_NE(CodeText(events.Codes(false)).find("0x11007"), std::string::npos)
      << CodeText(events.Codes(false));
  events.Unwatch(a);
  // Used after the swap and again after the redo, so both must give the same state, down to the
  // same reference item rTop.
  auto swapped = [&] {
    EXPECT_EQ(CineXRefCount(a, nullptr), 1) << "kept while its doomed item went";
    EXPECT_EQ(CineXRefSubCinema(x), c);
    EXPECT_EQ(CineItemReference(rTop), t2);
    EXPECT_EQ(CineXRefReferenceItem(x, t2), rTop);
    EXPECT_EQ(CineXRefReferenceItem(x, top), nullptr);
    // An item of the new scene that is not in the pairs gets no reference item from the swap.
    EXPECT_EQ(CineXRefReferenceItem(x, k2), nullptr);
    EXPECT_EQ(CineUserChannelCount(rTop), 1) << "the new target's user channel";
    EXPECT_EQ(CineUserChannelCount(zTop), 1) << "and the reference item standing for it";
    EXPECT_EQ(CineSubCinemaParentByIndex(c, 0), a);
    EXPECT_EQ(CinemaCount(), scenes - 1) << "b lost its only parent";
  };
  swapped();
  // The swap is one undo step: the target, the removed item, the channels on both levels of the
  // chain and scene b itself all come back together.
  ASSERT_EQ(Catch([] { UndoSysUndo(0); }), 0);
  EXPECT_EQ(CinemaCount(), scenes);
  EXPECT_EQ(CineXRefSubCinema(x), b);
  EXPECT_EQ(CineItemReference(rTop), top);
  EXPECT_EQ(CineXRefReferenceItem(x, top), rTop);
  EXPECT_EQ(CineXRefReferenceItem(x, t2), nullptr);
  EXPECT_EQ(CineXRefReferenceItem(x, kid), rKid) << "the doomed item is back";
  EXPECT_EQ(CineUserChannelCount(rTop), 0);
  EXPECT_EQ(CineUserChannelCount(zTop), 0);
  EXPECT_EQ(CineSubCinemaParentByIndex(b, 0), a);
  ASSERT_EQ(Catch([] { UndoSysRedo(0); }), 0);
  swapped();
}

}  // namespace
