// The shade unit's first start under allocation failure.  A failed start
// raises nothing, answers 0 and leaves the unit stopped, so that the next
// start is complete.  Layer-type records live until the process's global
// clean-up by design (the wrappers of items that outlive the unit point at
// them), so bytes are not counted here; LeakSanitizer checks the rest at
// the end and AddressSanitizer every clean-up a failure runs.
//
// The scene core, the scratch vectors, the cache and the texture locators
// are units of their own, each with a first-start sweep in its own test; the
// shade start starts them first.  Here each of them fails inside a cold
// shade start, and the sweep of every allocation runs with them already
// started: it fails each of the shade unit's own allocations (and those of
// the units it starts after them) without starting the scene core anew in
// every run, and a full start and stop follows every failed start.
#include <vector>

#include <gtest/gtest.h>

#include <brevik/cache.h>
#include <talmor/item.h>
#include <talmor/shade.h>
#include <talmor/svec.h>
#include <talmor/txtr.h>

#include "../txtr/txtrint.h"
#include "dbcapture.h"
#include "faultinject.h"
#include "scenetest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

struct Start {
  int32_t result = -1;
};

// The units the shade start starts before its own steps, in its order.
const UnitStart kUnits[] = {{CinemaStartup, CinemaShutdown},
                            {SVecStartup, SVecShutdown},
                            {CacheStartup, CacheShutdown},
                            {TxtrStartup, TxtrShutdown}};
constexpr int kUnitCount = sizeof kUnits / sizeof kUnits[0];

// Starts the first n units in a frame of their own; 1 when they all started.
int32_t StartFirst(int n) { return StartInOrder(kUnits, (size_t)n); }

void StopFirst(int n) {
  for (int k = n - 1; k >= 0; k--)
    kUnits[k].stop();
}

// A shade start with the allocation after the first `budget` failing.
FaultRun StartWithBudget(Start &s, int64_t budget) {
  return RunWithAllocationBudget([](void *c) { static_cast<Start *>(c)->result = ShadeStartup(); }, &s,
                                 budget);
}

// The full start after a failed one does the whole work, and one stop undoes it.
void ExpectFullStartAndStop(int64_t budget) {
  ASSERT_EQ(ShadeStartup(), 1) << budget;
  EXPECT_GT(CineLookupType("renderOutput"), 0) << budget;
  EXPECT_GT(ShaderGroupItemType(), 0) << budget;
  ShadeShutdown();
  EXPECT_EQ(ShaderGroupItemType(), 0) << budget;
}

TEST(ShadeStart, EachFailedAllocationOfAFirstStartIsTakenBack) {
  DbCapture quiet(0);
  ASSERT_EQ(StartFirst(kUnitCount), 1);
  int64_t budget = 0;
  for (; budget < 20000; budget++) {
    Start s;
    FaultRun r = StartWithBudget(s, budget);
    if (r.counts.injected == 0) {
      EXPECT_EQ(s.result, 1);
      break;
    }
    ASSERT_EQ(r.code, 0) << budget;
    ASSERT_EQ(s.result, 0) << budget;
    // The units started before hold their own count alone again.
    ASSERT_EQ(TxtrStartCount(), 1) << budget;
    // Stopped: the next start does the whole work and one stop undoes it.
    ExpectFullStartAndStop(budget);
    EXPECT_EQ(TxtrStartCount(), 1) << budget;
  }
  EXPECT_GT(budget, 50);
  EXPECT_LT(budget, 20000);
  ShadeShutdown();
  EXPECT_EQ(TxtrStartCount(), 1);
  StopFirst(kUnitCount);
}

// The allocations a start of the first n units makes, counted in a start of
// their own (stopped again).
int64_t AllocationsToStart(int n) {
  HeapTestFailAfter(INT64_MAX / 2);
  const int32_t started = StartFirst(n);
  HeapTestCounts counts;
  HeapTestGetCounts(&counts);
  HeapTestFailAfter(-1);
  EXPECT_EQ(started, 1) << n;
  StopFirst(n);
  return counts.allocations;
}

// Each unit started first fails inside a cold shade start: the scene core,
// the scratch vectors and the texture locators at their first allocation
// (the allocations of the units before them, counted in a start of their
// own, succeed), the cache, which has no first-start sweep of its own, at
// each of its allocations.  The start answers 0 with the texture locators'
// count back at 0, and the next start is complete.  (After the sweep: its
// first start is the process's first of the shade unit.)
TEST(ShadeStart, AUnitThatFailsToStartInsideTheFirstStartIsTakenBack) {
  DbCapture quiet(0);
  ASSERT_EQ(TxtrStartCount(), 0);
  // A first start of the process defines what later ones find defined; the
  // counts are those of the starts after it.
  AllocationsToStart(kUnitCount);
  int64_t before[kUnitCount + 1];
  for (int k = 0; k <= kUnitCount; k++)
    before[k] = AllocationsToStart(k);
  ASSERT_LT(before[2], before[3]);
  std::vector<int64_t> budgets = {before[0], before[1]};
  for (int64_t n = before[2]; n < before[3]; n++)
    budgets.push_back(n);
  budgets.push_back(before[3]);
  for (int64_t budget : budgets) {
    Start s;
    FaultRun r = StartWithBudget(s, budget);
    EXPECT_GT(r.counts.injected, 0) << budget;
    ASSERT_EQ(r.code, 0) << budget;
    ASSERT_EQ(s.result, 0) << budget;
    EXPECT_EQ(TxtrStartCount(), 0) << budget;
    ExpectFullStartAndStop(budget);
    EXPECT_EQ(TxtrStartCount(), 0) << budget;
  }
}

}  // namespace
