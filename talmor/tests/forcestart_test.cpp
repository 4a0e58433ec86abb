// The force unit's counted start: only the first start registers and the
// last stop stops the scene core; a first start that fails on an allocation
// takes everything back.  The case runs in a process of its own: the failed
// starts of the services under the scene core are not all taken back whole
// (see the notes), so it must neither find another case's state nor leave
// its own to the cases after it.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <brevik/heap.h>
#include <brevik/xcom.h>
#include <talmor/dfrm.h>
#include <talmor/item.h>

#include "dbcapture.h"
#include "faultinject.h"
#include "scenetest.h"
#include "testfiles.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

bool ForceRegistered() {
  return CineLookupType("force.root") == 25 && XCOMObjectDefined("filt.force") &&
         XCOMObjectDefined("force.scale") && XCOMObjectDefined("force.nil");
}

// Only the first start registers and the last stop stops the scene core; a first start
// that fails on an allocation returns 0 with the count back at 0 and the scene core
// stopped, so the next one registers in full.
TEST(ForceStart, CountedStartsAndAFailedFirstStartIsTakenBack) {
  if (!getenv("FORCESTART_OWN_PROCESS")) {
    RunTestInChild("ForceStart.CountedStartsAndAFailedFirstStartIsTakenBack", {"FORCESTART_OWN_PROCESS=1"});
    return;
  }
  ASSERT_EQ(ForceStartup(), 1);
  ASSERT_EQ(ForceStartup(), 1);
  ForceShutdown();
  EXPECT_TRUE(ForceRegistered());
  ForceShutdown();
  EXPECT_FALSE(ForceRegistered());  // the scene core stopped with it
  ForceShutdown();                  // one too many: nothing
  DbCapture quiet(0);
  int32_t ok = 0, failed = 0;
  for (int64_t n = 0; n < 200000 && !ok; n += n < 64 ? 1 : n / 8) {
    HeapTestFailAfter(n);
    KxResult raised = Catch([&] { ok = ForceStartup(); });
    HeapTestCounts counts;
    HeapTestGetCounts(&counts);
    HeapTestFailAfter(-1);
    EXPECT_EQ(raised, 0) << n;
    if (ok)
      break;
    failed++;
    EXPECT_GT(counts.injected, 0) << n;
    EXPECT_FALSE(ForceRegistered()) << n;
    ASSERT_EQ(ForceStartup(), 1) << n;  // a first start again
    EXPECT_TRUE(ForceRegistered()) << n;
    ForceShutdown();
    EXPECT_FALSE(ForceRegistered()) << n;
  }
  ASSERT_EQ(ok, 1);
  EXPECT_GT(failed, 10);
  EXPECT_TRUE(ForceRegistered());
  ForceShutdown();
  EXPECT_FALSE(ForceRegistered());
}

}  // namespace
