// The first start of the scene core under allocation failure: a first start
// that fails on any allocation takes all its work back (nothing left
// allocated, its count back at 0), so that the next call starts in full.
#include <gtest/gtest.h>

#include <brevik/heap.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "dbcapture.h"
#include "faultinject.h"
#include "scenetest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

struct Outcome {
  int32_t result = -1;
};

// A start and its stop with the heap counting but failing nothing: whether
// the start did the whole work (it allocated) and what the one stop left.
struct FullStart {
  int32_t result;
  int64_t allocations;
  int64_t liveBytes;
};

FullStart StartAndStop() {
  FullStart f;
  HeapTestCounts counts;
  HeapTestFailAfter(INT64_MAX / 2);
  f.result = CinemaStartup();
  HeapTestGetCounts(&counts);
  f.allocations = counts.allocations;
  CinemaShutdown();
  HeapTestGetCounts(&counts);
  f.liveBytes = counts.liveBytes;
  HeapTestFailAfter(-1);
  return f;
}

TEST(CinemaStart, EachFailedAllocationOfAFirstStartIsTakenBack) {
  DbCapture quiet(0);
  int64_t budget = 0;
  for (;; budget++) {
    Outcome o;
    FaultRun r = RunWithAllocationBudget(
        [](void *c) { static_cast<Outcome *>(c)->result = CinemaStartup(); }, &o, budget);
    if (r.counts.injected == 0) {
      EXPECT_EQ(o.result, 1);
      break;
    }
    // The start absorbs its failure: 0, nothing raised, nothing left.
    EXPECT_EQ(r.code, 0) << budget;
    EXPECT_EQ(o.result, 0) << budget;
    EXPECT_EQ(r.counts.liveBytes, 0) << "bytes left with " << budget << " allocations allowed";
    // The count is back at 0: the next start does the whole work and its one
    // stop releases it (the very first start keeps what lives as long as the
    // object model: names, object types, the host's tables).
    FullStart retry = StartAndStop();
    EXPECT_EQ(retry.result, 1) << budget;
    EXPECT_GT(retry.allocations, 0) << budget;
    if (budget > 0) {
      EXPECT_EQ(retry.liveBytes, 0) << budget;
    }
    if (::testing::Test::HasFailure())
      break;
    ASSERT_LT(budget, 5000);
  }
  EXPECT_GT(budget, 5);
  CinemaShutdown();
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

}  // namespace
