// The shade unit's first start under allocation failure.  A failed start
// raises nothing, answers 0 and leaves the unit stopped, so that the next
// start is complete.  Layer-type records live until the process's global
// clean-up by design (the wrappers of items that outlive the unit point at
// them), so bytes are not counted here; LeakSanitizer checks the rest at
// the end and AddressSanitizer every clean-up a failure runs.
#include <gtest/gtest.h>

#include <talmor/item.h>
#include <talmor/shade.h>

#include "dbcapture.h"
#include "faultinject.h"
#include "scenetest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

struct Start {
  int32_t result = -1;
};

constexpr int64_t kFullEvery = 4;

TEST(ShadeStart, EachFailedAllocationOfAFirstStartIsTakenBack) {
  DbCapture quiet(0);
  int64_t budget = 0;
  for (; budget < 20000; budget++) {
    Start s;
    FaultRun r = RunWithAllocationBudget([](void *c) { static_cast<Start *>(c)->result = ShadeStartup(); },
                                         &s, budget);
    if (r.counts.injected == 0) {
      EXPECT_EQ(s.result, 1);
      break;
    }
    ASSERT_EQ(r.code, 0) << budget;
    ASSERT_EQ(s.result, 0) << budget;
    // Stopped: the next start does the whole work and one stop undoes it.
    // Each failing run is itself the start after the one before it, and it
    // gets one step further (past the step that failed before), so the full
    // start and stop, which cost three times a failing run on average, run
    // after every fourth failure; the run that completes follows the last.
    if (budget % kFullEvery != 0)
      continue;
    ASSERT_EQ(ShadeStartup(), 1) << budget;
    EXPECT_GT(CineLookupType("renderOutput"), 0) << budget;
    EXPECT_GT(ShaderGroupItemType(), 0) << budget;
    ShadeShutdown();
    EXPECT_EQ(ShaderGroupItemType(), 0) << budget;
  }
  EXPECT_GT(budget, 50);
  EXPECT_LT(budget, 20000);
  ShadeShutdown();
}

}  // namespace
