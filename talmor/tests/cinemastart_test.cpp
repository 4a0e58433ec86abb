// The first start of the scene core under allocation failure: a first start
// that fails on any allocation takes all its work back (nothing left
// allocated, its count back at 0), so that the next call starts in full.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <brevik/heap.h>
#include <brevik/xtra.h>
#include <talmor/tblx.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "dbcapture.h"
#include "faultinject.h"
#include "scenetest.h"
#include "startsweep.h"
#include "testfiles.h"
#include "../tblx/tblxint.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

TEST(CinemaStart, EachFailedAllocationOfAFirstStartIsTakenBack) {
  int64_t budget = SweepFirstStart(CinemaStartup, CinemaShutdown, nullptr, 5000);
  EXPECT_GT(budget, 5);
  CinemaShutdown();
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

// The object types the scene core defines once per life of the object model.
bool SceneObjectTypesDefined() {
  for (const char *name : {"item.coll", "saver.cinema", "loader.cinema", "scene.loadtarget", "pwrap.package",
                           "pwrap.inst", "addChan", "scene", "item"})
    if (!XCOMObjectDefined(name))
      return false;
  return true;
}

// A failed first start while the object model lives on (the program's threads hold it)
// is followed by a full start that defines every object type, whatever definitions the
// failed start made.  A failure that came before the definitions leaves the object model as
// it was, and the next budget runs in it; after any other the threads (and with them the
// object model) start afresh, in a process of the test's own.  The sweep ends with the first
// failure past the definitions.
TEST(CinemaStart, AFullStartAfterAFailedOneDefinesEveryObjectType) {
  if (!getenv("CINEMASTART_OWN_PROCESS")) {
    RunTestInChild("CinemaStart.AFullStartAfterAFailedOneDefinesEveryObjectType", {"CINEMASTART_OWN_PROCESS=1"});
    return;
  }
  DbCapture quiet(0);
  StopSceneProgram();
  bool running = false, past = false;
  int64_t budget = 0, inside = 0;
  for (; budget <= 5000 && !past; budget++) {
    if (!running) {
      ASSERT_EQ(StartSceneProgram(), 1) << budget;
    }
    running = true;
    FaultRun r = RunWithAllocationBudget([](void *) { CinemaStartup(); }, nullptr, budget);
    if (r.counts.injected == 0) {
      CinemaShutdown();
      break;
    }
    if (!GUIDClass("package2") && !XCOMObjectDefined("item.coll"))
      continue;
    past = SceneObjectTypesDefined();
    inside += !past;
    EXPECT_EQ(CinemaStartup(), 1) << budget;
    EXPECT_TRUE(SceneObjectTypesDefined()) << budget;
    CinemaShutdown();
    StopSceneProgram();
    running = false;
    if (::testing::Test::HasFailure())
      break;
  }
  EXPECT_TRUE(past) << budget;
  EXPECT_GT(inside, 0);
  if (!running) {
    ASSERT_EQ(StartSceneProgram(), 1);
  }
}

int gLastStopRuns = 0;
void CountLastStop() { gLastStopRuns++; }

// A stop kept for the scene core's last shut-down is kept from shut-down paths, where no
// allocation may fail: with every allocation failing it is still kept, once however often
// asked, and runs once at the last shut-down only; a stopped scene core keeps nothing.
TEST(CinemaStart, StopsKeptForTheLastShutDownNeedNoAllocation) {
  ASSERT_EQ(CinemaStartup(), 1);
  ASSERT_EQ(CinemaStartup(), 1);
  gLastStopRuns = 0;
  static int32_t kept[2];
  FaultRun r = RunWithAllocationBudget(
      [](void *) {
        kept[0] = CinemaAtLastShutdown(CountLastStop);
        kept[1] = CinemaAtLastShutdown(CountLastStop);
      },
      nullptr, 0);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(kept[0], 1);
  EXPECT_EQ(kept[1], 1);
  CinemaShutdown();
  EXPECT_EQ(gLastStopRuns, 0);
  CinemaShutdown();
  EXPECT_EQ(gLastStopRuns, 1);
  EXPECT_EQ(CinemaAtLastShutdown(CountLastStop), 0);
}

// The container system outlives the scene core when another unit holds it (the mesh
// library does): a restart of the scene core takes the containers the first start made,
// where its slots are allocated, so scenes are made after it as before.
TEST(CinemaStart, ARestartWhileTheContainersStayUpMakesScenes) {
  ASSERT_EQ(XConStartup(), 1);
  for (int round = 0; round < 2; round++) {
    ASSERT_EQ(CinemaStartup(), 1);
    Cinema *scene = nullptr;
    EXPECT_EQ(Catch([&] { scene = CinemaCreate(0); }), 0) << round;
    EXPECT_NE(scene, nullptr) << round;
    if (scene)
      CinemaDestroy(scene);
    CinemaShutdown();
  }
  XConShutdown();
}

// The same for the render scene's containers: after a restart of the render-scene unit a
// Tableau made anew keeps what its maps store, and a texture context the values of a slot
// of its container.
TEST(CinemaStart, ARestartWhileTheContainersStayUpKeepsTableauValues) {
  ASSERT_EQ(XConStartup(), 1);
  for (int round = 0; round < 2; round++) {
    ASSERT_EQ(TableauStartup(), 1) << round;
    static int value;
    Tableau *t = nullptr;
    TableauMap *map = nullptr;
    TxCon *context = nullptr;
    Xtra *slot = nullptr;
    EXPECT_EQ(Catch([&] {
                t = TableauCreate(0.0f, 0.0f);
                map = TableauMapCreate(nullptr, nullptr, nullptr);
                context = TxConCreate(nullptr, nullptr);
                slot = XtraAlloc(TBLX_KEY_TCON, nullptr, 0, nullptr, nullptr);
              }),
              0)
        << round;
    EXPECT_EQ(Catch([&] { TableauMapStore(map, t, t, &value); }), 0) << round;
    EXPECT_EQ(TableauMapFind(map, t, t), &value) << round;
    EXPECT_EQ(Catch([&] { XtraSet(slot, context, &value); }), 0) << round;
    EXPECT_EQ(XtraOptGetDB(slot, context), &value) << round;
    XtraFree(slot);
    if (context)
      TxConDestroy(context);
    TableauMapDestroy(map);
    if (t)
      TableauDestroy(t);
    TableauShutdown();
  }
  XConShutdown();
}

}  // namespace
