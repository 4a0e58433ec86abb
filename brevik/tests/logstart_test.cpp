// ctest program: own (the log's first start in a process makes what it keeps for good)
// The log's first start in a process, failing at each of its allocations in turn: every
// failed start answers 0 and undoes itself, and the start that completes works.
#include <brevik/ckpt.h>
#include <brevik/heap.h>
#include <brevik/log.h>
#include <gtest/gtest.h>

#include "dbcapture.h"
#include "faultinject.h"

namespace {

TEST(LogFirstStart, FailsAtEachAllocationAndUndoesItself) {
  EnsureCkptBlock();
  DbCapture quiet(0);
  int64_t n = 0;
  for (;; n++) {
    HeapTestFailAfter(n);
    const int32_t started = LogStartup();
    HeapTestCounts counts;
    HeapTestGetCounts(&counts);
    HeapTestFailAfter(-1);
    if (counts.injected == 0) {
      ASSERT_EQ(started, 1);
      break;
    }
    ASSERT_EQ(started, 0) << n << " allocations allowed";
    ASSERT_EQ(CkptLevel(), -1);
  }
  EXPECT_GT(n, 10);
  LogSubSystem sub = LogRegisterSubSystem("first");
  ASSERT_NE(sub, nullptr);
  LogMessageSimple(sub, LOG_TYPE_INFO, "started");
  EXPECT_EQ(LogSubSystemEntryCount(sub), 1u);
  LogShutdown();
}

}  // namespace
