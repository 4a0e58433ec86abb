// The deform unit's start-up: counted starts keep every registration until
// the matching last stop; a first start that fails on an allocation takes
// everything back (the scene core stopped again) so that the next one
// registers in full.  The case runs in a process of its own: the failed
// starts of the services under the scene core are not all taken back whole
// (see the notes), so it must neither find another case's state nor leave
// its own to the cases after it.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/guid.h>
#include <brevik/heap.h>
#include <talmor/dfrm.h>
#include <talmor/eval.h>
#include <talmor/item.h>

#include "dbcapture.h"
#include "faultinject.h"
#include "scenetest.h"
#include "testfiles.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

bool Registered() {
  const struct {
    const char *name;
    int32_t code;
  } kTypes[] = {{"falloff", 26}, {"deformGroup", 27}, {"deformFolder", 28}, {"deform", 51}, {"locdeform", 52}};
  for (const auto &t : kTypes)
    if (CineLookupType(t.name) != t.code)
      return false;
  for (const char *o : {"falloff.nil", "falloff.remap", "mfilt.TGDeform", "weight.sum", "meshi.filter"})
    if (!XCOMObjectDefined(o))
      return false;
  return GUIDLookup("falloff2") && GUIDLookup("falloff1");
}

TEST(DeformStart, CountedStartsAndAFailedFirstStartIsTakenBack) {
  if (!getenv("DEFORMSTART_OWN_PROCESS")) {
    RunTestInChild("DeformStart.CountedStartsAndAFailedFirstStartIsTakenBack", {"DEFORMSTART_OWN_PROCESS=1"});
    return;
  }
  ASSERT_EQ(DeformStartup(), 1);
  ASSERT_EQ(DeformStartup(), 1);
  DeformShutdown();
  EXPECT_TRUE(Registered());
  DeformShutdown();
  EXPECT_FALSE(Registered());  // the scene core stopped with the unit
  DeformShutdown();            // one too many: nothing
  DbCapture quiet(0);
  int32_t ok = 0, failed = 0;
  for (int64_t n = 0; n < 400000 && !ok; n += n < 64 ? 1 : n / 8) {
    HeapTestFailAfter(n);
    const KxResult raised = Catch([&] { ok = DeformStartup(); });
    HeapTestCounts counts;
    HeapTestGetCounts(&counts);
    HeapTestFailAfter(-1);
    EXPECT_EQ(raised, 0) << n;
    if (ok)
      break;
    failed++;
    EXPECT_GT(counts.injected, 0) << n;
    EXPECT_FALSE(Registered()) << n;
    ASSERT_EQ(DeformStartup(), 1) << n;  // a first start again
    EXPECT_TRUE(Registered()) << n;
    DeformShutdown();
  }
  ASSERT_EQ(ok, 1);
  EXPECT_GT(failed, 10);
  EXPECT_TRUE(Registered());
  DeformShutdown();
  EXPECT_FALSE(Registered());
}

}  // namespace
