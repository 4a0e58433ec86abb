#include "startsweep.h"

#include <gtest/gtest.h>

#include <brevik/heap.h>

#include "dbcapture.h"
#include "faultinject.h"

namespace {

struct Start {
  int32_t (*start)(void);
  int32_t result = -1;
};

// A start and its stop with the heap counting but failing nothing: whether
// the start did the whole work (it allocated) and what the one stop left.
struct FullStart {
  bool done;
  int64_t allocations;
  int64_t liveBytes;
};

FullStart StartAndStop(int32_t (*start)(void), void (*stop)(void), bool (*full)(void)) {
  FullStart f;
  HeapTestCounts counts;
  HeapTestFailAfter(INT64_MAX / 2);
  f.done = start() == 1 && (!full || full());
  HeapTestGetCounts(&counts);
  f.allocations = counts.allocations;
  stop();
  HeapTestGetCounts(&counts);
  f.liveBytes = counts.liveBytes;
  HeapTestFailAfter(-1);
  return f;
}

}  // namespace

int64_t SweepFirstStart(int32_t (*start)(void), void (*stop)(void), bool (*full)(void),
                        int64_t maxBudget) {
  DbCapture quiet(0);
  int64_t budget = 0;
  for (;; budget++) {
    Start s{start};
    FaultRun r = RunWithAllocationBudget(
        [](void *c) {
          Start *s = static_cast<Start *>(c);
          s->result = s->start();
        },
        &s, budget);
    if (r.counts.injected == 0) {
      EXPECT_EQ(s.result, 1);
      return budget;
    }
    // The start absorbs its failure: 0, nothing raised, nothing left.
    EXPECT_EQ(r.code, 0) << budget;
    EXPECT_EQ(s.result, 0) << budget;
    EXPECT_EQ(r.counts.liveBytes, 0) << "bytes left with " << budget << " allocations allowed";
    // The count is back at 0: the next start does the whole work and its one
    // stop releases it (the very first start keeps what lives as long as the
    // object model: names, object types, the host's tables).
    FullStart retry = StartAndStop(start, stop, full);
    EXPECT_TRUE(retry.done) << budget;
    EXPECT_GT(retry.allocations, 0) << budget;
    if (budget > 0) {
      EXPECT_EQ(retry.liveBytes, 0) << budget;
    }
    if (::testing::Test::HasFailure() || budget >= maxBudget) {
      EXPECT_LT(budget, maxBudget);
      return budget;
    }
  }
}
