// ctest label: thread (also run under ThreadSanitizer)
// Undo suspension per thread: a worker thread that suspends undo makes its
// undoable edits directly while the main thread records in an open block,
// and the main thread's own suspension is untouched by the workers.
#include <brevik/undo.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "faultinject.h"

namespace {

TEST(UndoThreads, WorkersSuspendThemselvesOnly) {
  EnsureCkptBlock();
  ASSERT_EQ(UndoSysStartup(), 1);
  UndoSysMasterEnable();
  UndoSysSetMax(-1);
  ASSERT_EQ(Catch([] { UndoBlock_Begin(UNDO_BLOCK_COMPLETE, nullptr, nullptr); }), 0);
  int32_t mine = 0;
  ASSERT_EQ(UndoableSetInt(&mine, 1), 1);  // recorded
  constexpr int kWorkers = 4;
  int32_t values[kWorkers] = {};
  std::atomic<int> suspendedSeen{0}, direct{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; w++)
    workers.push_back(EngineThread([&, w] {
      UndoSuspendInThreadBegin();
      suspendedSeen += UndoIsSuspendedInThread() != 0;
      for (int i = 1; i <= 100; i++)
        direct += UndoableSetInt(&values[w], i) == 2;
      UndoSuspendInThreadEnd();
      suspendedSeen += UndoIsSuspendedInThread() == 0;
    }));
  for (auto &t : workers)
    t.join();
  EXPECT_EQ(suspendedSeen.load(), 2 * kWorkers);
  EXPECT_EQ(direct.load(), 100 * kWorkers);
  EXPECT_EQ(UndoIsSuspendedInThread(), 0);  // the main thread still records
  ASSERT_EQ(UndoableSetInt(&mine, 2), 1);
  UndoBlock_End();
  ASSERT_EQ(UndoSysUndo(0), 1);
  EXPECT_EQ(mine, 0);
  for (int32_t v : values)
    EXPECT_EQ(v, 100);  // made directly, not part of the block
  UndoSysShutdown();
}

}  // namespace
