// The first start of the scene core under allocation failure: a first start
// that fails on any allocation takes all its work back (nothing left
// allocated, its count back at 0), so that the next call starts in full.
#include <gtest/gtest.h>

#include <brevik/heap.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "faultinject.h"
#include "scenetest.h"
#include "startsweep.h"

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

}  // namespace
