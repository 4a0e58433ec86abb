// Runtime packages on items: adding and removing packages with their undo
// and instance calls, instance groups, a package whose initialisation
// fails, the channel lookups and the "pkg.graphs" declarations.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/plug.h>

#include "dbcapture.h"
#include "faultinject.h"
#include "scenetest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

// Callback names in the order they ran, so a test can check sequence as well as presence. Detach
// stays out of this log and is counted in gDetached instead.
std::vector<std::string> gCalls;
int gDetached = 0;

KxResult Attach(CineItem *, void *, XObject) {
  gCalls.push_back("attach");
  return 0;
}
KxResult Detach(CineItem *, void *, XObject) {
  gDetached++;
  return 0;
}
KxResult NewItem(CineItem *, void *, CineItem *, int32_t) {
  gCalls.push_back("new");
  return 0;
}
KxResult Added(CineItem *, void *, XObject) {
  gCalls.push_back("added");
  return 0;
}
KxResult Removed(CineItem *, void *, XObject) {
  gCalls.push_back("removed");
  return 0;
}
KxResult Query7(CineItem *, void *, XObject) {
  gCalls.push_back("query7");
  return 0;
}

// Slots are positional, so a callback must keep its place in this list. Only "extra" gets this
// table; "other" has no callbacks, so adding or removing it leaves gCalls and gDetached untouched.
const CinePackageFuncs kFuncs = {Attach, Detach, nullptr, nullptr, NewItem,
                                 nullptr, nullptr, Query7,  Added,   Removed};

// Server factory that gives no object: the graph test needs only the server's tag to be read.
XObject NoObject(void *, Server *) { return nullptr; }

// The failure returned here is what makes the initialisation of "broken" fail.
KxResult FailingChannels(void *, XObject) { return KXe_FAILED; }

class PkgRunTest : public SceneTest {
 protected:
  // Gives each test the same start: "mesh" as a sub-type of "locator", three packages and an empty
  // scene. The logs are globals shared by the tests, so they are cleared here.
  void SetUp() override {
    SceneTest::SetUp();
    gCalls.clear();
    gDetached = 0;
    locator = DefineType("locator");
    mesh = DefineType("mesh", 0, locator);
    ASSERT_GT(mesh, 0);
    // A failing ASSERT_TRUE inside the lambda leaves only the lambda, so "other" and "broken"
    // would then stay undefined; the pointer check after the lookups is what stops the set-up in
    // that case.
    ASSERT_EQ(Catch([] {
                CinePackageDefine("extra");
                CinePackageSetFuncs("extra", &kFuncs);
                CinePackageSetLocal("extra", nullptr, nullptr, 16);
                ASSERT_TRUE(CinePackageAddChannel("extra", CINE_CHANNEL("a", 0, "float"),
                                                  CINE_CHANNEL("b", 0, "float"), CINE_CHANNEL_END));
                CinePackageDefine("other");
                CinePackageDefine("broken");
                CinePackageAddChanFunc("broken", FailingChannels, nullptr);
              }),
              0);
    // The runtime packages are made by the settle, so the lookups must come after it.
    Settle();
    extra = CinePackageFind("extra");
    other = CinePackageFind("other");
    broken = CinePackageFind("broken");
    ASSERT_TRUE(extra && other && broken);
    ASSERT_EQ(InBlock([&] { scene = CinemaCreate(0); }), 0);
  }

  // Creates the item in a block of its own, which also drops whatever could still be redone.
  // Returns null, with a recorded failure, if nothing was created.
  CineItem *Create(int32_t type) {
    CineItem *item = nullptr;
    EXPECT_EQ(InBlock([&] { item = CineItemCreate(scene, type); }), 0);
    return item;
  }

  // Runs the add in its own block, so each call is one undo step. The result stays -1 if the call
  // never assigns it. The block's code is not checked here: a caller that cares about it must pass
  // code.
  int32_t Add(CineItem *item, CinePackage *package, KxResult *code = nullptr) {
    int32_t result = -1;
    KxResult c = InBlock([&] { result = CineItemAddPackage(item, package); });
    if (code)
      *code = c;
    return result;
  }

  // Unlike Add, this expects the block itself to succeed, even where the removal is refused with
  // 0.
  int32_t Rem(CineItem *item, CinePackage *package) {
    int32_t result = -1;
    EXPECT_EQ(InBlock([&] { result = CineItemRemPackage(item, package); }), 0);
    return result;
  }

  // Lists the names from the head of the instance list, newest package first and the item's own
  // type and super type last. The cast relies on the list node lying at the start of
  // CinePackageInst.
  static std::vector<std::string> Packages(CineItem *item) {
    std::vector<std::string> out;
    // The list ends in a sentinel node whose succ is null; it carries no package and must not be
    // read as one.
    for (ENode *n = item->data->insts.head; n->succ; n = n->succ)
      out.push_back(CinePackageName(((CinePackageInst *)n)->package));
    return out;
  }

  int32_t locator = 0, mesh = 0;
  CinePackage *extra = nullptr, *other = nullptr, *broken = nullptr;
  Cinema *scene = nullptr;
};

using Names = std::vector<std::string>;

TEST_F(PkgRunTest, AddingTwiceLeavesOneInstanceAndUndoRedoFollow) {
  CineItem *item = Create(mesh);
  EXPECT_EQ(Add(item, extra), 1);
  EXPECT_EQ((std::vector<std::string>{"attach", "added", "new"}), gCalls);
  gCalls.clear();
  // The answer is 1 again although no callback runs: it tells that the item carries the package,
  // not that an instance was made.
  EXPECT_EQ(Add(item, extra), 1);
  EXPECT_TRUE(gCalls.empty());
  EXPECT_EQ(Add(item, other), 1);
  EXPECT_EQ((Names{"other", "extra", "mesh", "locator"}), Packages(item));
  // Every application announces a whole change: the scene is quiet after it.
  Cinema *scene = CineItemContext(item);
  EXPECT_EQ(CinemaInFlux(scene), 0);
  // Counts and indices cover added packages only: the list above has four entries, but "mesh" and
  // "locator" are left out, giving 2. Index 0 is the newest.
  EXPECT_EQ(CineItemPackageCount(item), 2);
  EXPECT_EQ(CineItemPackageByIndex(item, 0), other);
  EXPECT_EQ(CineItemPackageByIndex(item, 1), extra);
  EXPECT_EQ(CineItemPackageByIndex(item, 2), nullptr);
  EXPECT_EQ(CineItemPackageByIndex(item, -1), nullptr);
  EXPECT_TRUE(CineItemTestPackage(item, extra));
  EXPECT_NE(CineItemPackageObject(item, extra), nullptr);
  EXPECT_NE(CineItemPackageLocal(item, extra), nullptr) << "16 bytes of local data";
  EXPECT_EQ(CineItemPackageLocal(item, other), nullptr) << "no local data";

  gCalls.clear();
  EXPECT_EQ(UndoSysUndo(0), 1);  // other
  EXPECT_EQ(UndoSysUndo(0), 1);  // the second add of extra: nothing
  EXPECT_EQ(UndoSysUndo(0), 1);  // extra
  // Both calls come from undoing the add of "extra". Detach is not among the effects to look for
  // here, since the history still holds the instance for a redo.
  EXPECT_EQ((std::vector<std::string>{"removed", "query7"}), gCalls);
  EXPECT_EQ((Names{"mesh", "locator"}), Packages(item));
  EXPECT_EQ(CinemaInFlux(scene), 0);
  EXPECT_FALSE(CineItemTestPackage(item, extra));
  EXPECT_EQ(CineItemPackageLocal(item, extra), nullptr);
  gCalls.clear();
  // Redo puts the kept instance back, so only "added" runs, without a second "attach" or "new".
  EXPECT_EQ(UndoSysRedo(0), 1);
  EXPECT_EQ((std::vector<std::string>{"added"}), gCalls);
  EXPECT_EQ((Names{"extra", "mesh", "locator"}), Packages(item));
  // A new block drops the redo side: the undone "other" instance goes.
  EXPECT_EQ(Add(item, other), 1);
  UndoSysUndo(0);
  int before = gDetached;
  // Any new block will do here. It drops the redo side, and with it the "other" instance just
  // undone, which brings that package's count to 0.
  Create(locator);
  EXPECT_EQ(gDetached, before) << "other has no detach callback; extra stays";
  EXPECT_EQ(other->instanceCount, 0);
  EXPECT_EQ(extra->instanceCount, 1);
}

// Packages that stand for item types are refused with 0, which is distinct from the -1 of a failed
// add, and the item's list stays as it was.
TEST_F(PkgRunTest, ItemTypesAreNeitherAddedNorRemoved) {
  CineItem *item = Create(mesh);
  EXPECT_EQ(Add(item, CinePackageFind("locator")), 0);
  EXPECT_EQ(Rem(item, CinePackageFind("mesh")), 0) << "its own type";
  EXPECT_EQ(Rem(item, CinePackageFind("locator")), 0) << "its super type";
  EXPECT_EQ(Rem(item, extra), 0) << "not carried";
  EXPECT_EQ((Names{"mesh", "locator"}), Packages(item));
}

TEST_F(PkgRunTest, RemovingTakesTheInstanceOutAndUndoPutsItBackInPlace) {
  CineItem *item = Create(mesh);
  ASSERT_EQ(Add(item, extra), 1);
  ASSERT_EQ(Add(item, other), 1);
  EXPECT_EQ(Rem(item, extra), 1);
  EXPECT_EQ((Names{"other", "mesh", "locator"}), Packages(item));
  EXPECT_EQ(UndoSysUndo(0), 1);
  EXPECT_EQ((Names{"other", "extra", "mesh", "locator"}), Packages(item));
  EXPECT_EQ(UndoSysRedo(0), 1);
  // After remove, undo and redo the instance is out of the item but still owned by the history, so
  // it has not been detached yet.
  EXPECT_EQ(gDetached, 0);
  UndoSysClear();
  EXPECT_EQ(gDetached, 1) << "the removed instance is detached when the history drops it";
  EXPECT_EQ(extra->instanceCount, 0);
}

// The links form a chain, source to inst to deeper. Adding at the middle must reach both ends, and
// removing at the far end must clear all three; "alone" has no link and stays without the package.
TEST_F(PkgRunTest, TheInstanceGroupGetsThePackage) {
  CineItem *source = Create(mesh);
  CineItem *inst = Create(mesh);
  CineItem *deeper = Create(mesh);
  CineItem *alone = Create(mesh);
  ASSERT_EQ(InBlock([&] {
              CineItemSetSource(inst, source);
              CineItemSetSource(deeper, inst);
            }),
            0);
  EXPECT_EQ(Add(inst, extra), 1);
  for (CineItem *x : {source, inst, deeper})
    EXPECT_TRUE(CineItemTestPackage(x, extra));
  EXPECT_FALSE(CineItemTestPackage(alone, extra));
  EXPECT_EQ(Rem(deeper, extra), 1);
  for (CineItem *x : {source, inst, deeper})
    EXPECT_FALSE(CineItemTestPackage(x, extra));
}

TEST_F(PkgRunTest, AFailedPackageAnswersNotFoundOnEveryUse) {
  CineItem *item = Create(mesh);
  // The first round runs the failing initialisation; the second shows that a package already
  // marked as failed gives the same answer.
  for (int round = 0; round < 2; round++) {
    KxResult code = 0;
    EXPECT_EQ(Add(item, broken, &code), -1);
    EXPECT_EQ(code, KXe_NOTFOUND) << "round " << round;
    EXPECT_FALSE(CineItemTestPackage(item, broken));
  }
  // Both flags are set: a failed initialisation still counts as done.
  EXPECT_TRUE(broken->initialised && broken->failed);
  EXPECT_EQ(broken->object, nullptr);
  EXPECT_EQ(CinePackageQueryIfc(broken, GUIDLookup(CINE_PACKAGE2_IID_TEXT)), nullptr);
  EXPECT_EQ(Package_ChanLookup(broken, "a"), nullptr);
  EXPECT_EQ(broken->instanceCount, 0);
  EXPECT_EQ((Names{"mesh", "locator"}), Packages(item));
}

// A package first made while an allocation fails is a failed package with no channels and
// leaves nothing allocated behind (its object, its channel builder and the records it made
// go with the failure); with every allocation made it answers its channels.
TEST_F(PkgRunTest, APackageMadeWhileAllocationsFailLeavesNothing) {
  // Static so that the captureless lambda handed to RunWithAllocationBudget can name it.
  static CinePackage *late;
  // Raises the number of allowed allocations by one each round until a run needs no injected
  // failure, so each allocation on the path gets its turn to fail. Every round defines a new name,
  // because a package that failed once stays failed.
  for (int64_t budget = 0;; budget++) {
    const std::string name = "late" + std::to_string(budget);
    ASSERT_EQ(Catch([&] {
                CinePackageDefine(name.c_str());
                ASSERT_TRUE(CinePackageAddChannel(name.c_str(), CINE_CHANNEL("a", 0, "float"), CINE_CHANNEL_END));
              }),
              0);
    // Settling before the budgeted run keeps the making of the runtime package outside it; only
    // the initialisation started by the channel lookup meets the failures.
    Settle();
    late = CinePackageFind(name.c_str());
    ASSERT_TRUE(late);
    DbCapture quiet(0);
    FaultRun r = RunWithAllocationBudget([](void *) { Package_ChanLookup(late, "a"); }, nullptr, budget);
    // No failure was injected, so the lookup had all the memory it asked for: the package must
    // work, and the loop ends.
    if (r.counts.injected == 0) {
      EXPECT_FALSE(late->failed);
      EXPECT_NE(Package_ChanLookup(late, "a"), nullptr);
      break;
    }
    EXPECT_TRUE(late->initialised && late->failed) << budget;
    EXPECT_EQ(late->object, nullptr) << budget;
    EXPECT_EQ(CineItemPackageChannelCount(late), 0) << budget;
    EXPECT_EQ(r.counts.liveBytes, 0) << budget;
    // Bounds the loop in case the lookup never completes without a failure.
    ASSERT_LT(budget, 200);
  }
}

TEST_F(PkgRunTest, ChannelLookupsInitialiseThePackage) {
  // Nothing has used "extra" yet in this test, so this lookup is what initialises it and builds
  // its two channels.
  CineChannelDef *b = Package_ChanLookup(extra, "b");
  ASSERT_NE(b, nullptr);
  EXPECT_STREQ(b->name, "b");
  EXPECT_EQ(b->package, extra);
  EXPECT_EQ(Package_ChanLookup(extra, "B"), nullptr) << "exact names";
  EXPECT_EQ(CineItemPackageChannelCount(extra), 2);
  EXPECT_EQ(CineItemPackageChannelHints(extra, "zz"), nullptr);
  XObject ifc = CinePackageQueryIfc(extra, GUIDLookup(CINE_PACKAGE2_IID_TEXT));
  EXPECT_NE(ifc, nullptr);
  // The query hands out a reference that the caller must release.
  XObjectRelease(ifc);
}

TEST_F(PkgRunTest, GraphTagsDeclareGraphs) {
  // A plug-in's server whose tag is read when the settle makes its runtime
  // package (the root scene exists already).
  ASSERT_EQ(Catch([&] {
              Server *server = HostAddBuiltIn("package2", "graphy", NoObject, nullptr);
              ASSERT_NE(server, nullptr);
              // Entries are separated by semicolons, with an optional suffix for the type: "+t"
              // gives 5, "+c" gives 2 and no suffix gives 1, as the table below expects. "9bad"
              // stops the reading, so the three entries before it stand and "pg.never" is not
              // declared.
              HostAddTag(server, "pkg.graphs", "pg.tree+t;pg_chans+c;pg.plain;9bad;pg.never");
            }),
            0);
  Settle();
  ASSERT_NE(CinePackageFind("graphy"), nullptr);
  struct Case {
    const char *name;
    uint32_t type;
  } cases[] = {{"pg.tree", 5}, {"pg_chans", 2}, {"pg.plain", 1}};
  for (const Case &c : cases) {
    CinemaGraph *g = CinemaGraphLookup(scene, c.name);
    ASSERT_NE(g, nullptr) << c.name;
    EXPECT_EQ(CinemaGraphType(g), c.type) << c.name;
  }
  EXPECT_EQ(CinemaGraphLookup(scene, "pg.never"), nullptr) << "a bad name ends the list";
}

// Callers of the older interfaces reach the same package and instance.
TEST_F(PkgRunTest, TheOlderInterfacesForwardToTheCurrentOnes) {
  ASSERT_NE(Package_ChanLookup(extra, "a"), nullptr);
  XObject old = CinePackageQueryIfc(extra, GUIDLookup(CINE_PACKAGE_IID_TEXT));
  ASSERT_NE(old, nullptr);
  const CinePackageMethods *pm = reinterpret_cast<const CinePackageMethods *>(old->methods);
  // Here 0 means supported and 1 means not supported, so this is not a plain true or false.
  EXPECT_EQ(pm->SupportIfc(old, GUIDLookup(CINE_PACKAGEINST2_IID_TEXT)), 0);
  EXPECT_EQ(pm->SupportIfc(old, GUIDLookup(CINE_SCENE_IID_TEXT)), 1);
  EXPECT_EQ(pm->Collect(old, nullptr, 1), KXe_NOTIMPL);
  XObject inst = nullptr;
  // Makes an instance that belongs to no item yet; AttachItem below ties it to one.
  ASSERT_EQ(pm->NewInstance(old, &inst), 0);
  ASSERT_NE(inst, nullptr);
  XObject oldInst = XObjectQuery(inst, GUIDLookup(CINE_PACKAGEINST_IID_TEXT));
  ASSERT_NE(oldInst, nullptr);
  const CinePackageInstMethods *im = reinterpret_cast<const CinePackageInstMethods *>(oldInst->methods);
  CineItem *item = Create(locator);
  // Cleared after the item is made, so the log holds only what the calls through the older
  // interface cause.
  gCalls.clear();
  EXPECT_EQ(im->AttachItem(oldInst, CineItemAsXObject(item), nullptr), 0);
  EXPECT_EQ(im->Added(oldInst), 0);
  EXPECT_EQ(im->Query7(oldInst), 0);
  EXPECT_EQ(im->Removed(oldInst), 0);
  char name[8];
  EXPECT_EQ(im->SynthName(oldInst, name, sizeof name), KXe_NOTIMPL);
  // Taken just before the call, so the check proves that DetachItem runs the callback exactly
  // once.
  const int detached = gDetached;
  EXPECT_EQ(im->DetachItem(oldInst), 0);
  EXPECT_EQ(gDetached, detached + 1);
  // "new" is absent: attaching through this interface does not run the NewItem callback, while
  // CineItemAddPackage does.
  EXPECT_EQ(gCalls, (std::vector<std::string>{"attach", "added", "query7", "removed"}));
  XObjectRelease(oldInst);
  XObjectRelease(inst);
  XObjectRelease(old);
}

}  // namespace
