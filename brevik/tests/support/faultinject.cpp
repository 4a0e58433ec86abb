#include "faultinject.h"

#include <gtest/gtest.h>

#include "testselect.h"

void EnsureCkptBlock() {
  if (!OPAL_CkptData())
    CkptInitialize();
}

namespace {

// Every test program that uses this file gets the main thread's block before
// its first test.
class CkptEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { EnsureCkptBlock(); }
};

}  // namespace

static ::testing::Environment *const gCkptEnvironment =
    ::testing::AddGlobalTestEnvironment(new CkptEnvironment);

// The frame owner: nothing with a destructor is alive between the frame's
// setjmp and the operation's raises.
static KxResult RunInFrame(FaultOp op, void *context) {
  if (CKPT_BEGIN())
    return CkptLatchCode();
  op(context);
  CkptEnd();
  return 0;
}

KxResult RunInCkptFrame(FaultOp op, void *context) {
  (void)gCkptEnvironment;
  EnsureCkptBlock();
  return RunInFrame(op, context);
}

FaultRun RunWithAllocationBudget(FaultOp op, void *context, int64_t allowed) {
  EnsureCkptBlock();
  FaultRun run;
  HeapTestFailAfter(allowed);
  run.code = RunInFrame(op, context);
  HeapTestGetCounts(&run.counts);
  HeapTestFailAfter(-1);
  return run;
}

int64_t SweepAllocationFailures(FaultOp op, void *context, int64_t maxRuns) {
  for (int64_t allowed = 0; allowed < maxRuns; allowed++) {
    FaultRun run = RunWithAllocationBudget(op, context, allowed);
    EXPECT_EQ(run.counts.liveBytes, 0) << "bytes left allocated with " << allowed << " allocations allowed";
    if (run.counts.injected == 0) {
      EXPECT_EQ(run.code, 0) << "the completed run failed";
      return run.counts.allocations;
    }
    EXPECT_EQ(run.code, KXe_OUTOFMEMORY) << "with " << allowed << " allocations allowed";
    if (::testing::Test::HasFailure())
      return -1;
  }
  ADD_FAILURE() << "the operation did not complete within " << maxRuns << " runs";
  return -1;
}

namespace {

// Starts and stops only when a case of its file runs in this process: the
// other files' cases of the program run without it.
class StartedEnvironment : public ::testing::Environment {
 public:
  StartedEnvironment(int32_t (*start)(void), void (*stop)(void), bool mustStart, const char *file)
      : start_(start), stop_(stop), mustStart_(mustStart), file_(file) {}
  void SetUp() override {
    started_ = TestFileRuns(file_);
    if (!started_)
      return;
    EnsureCkptBlock();
    int32_t r = start_();
    if (mustStart_) {
      ASSERT_EQ(r, 1);
    }
  }
  void TearDown() override {
    if (started_)
      stop_();
  }

 private:
  int32_t (*start_)(void);
  void (*stop_)(void);
  bool mustStart_;
  const char *file_;
  bool started_ = false;
};

}  // namespace

::testing::Environment *AddStartedEnvironment(int32_t (*start)(void), void (*stop)(void),
                                              bool mustStart, const char *file) {
  return ::testing::AddGlobalTestEnvironment(new StartedEnvironment(start, stop, mustStart, file));
}
