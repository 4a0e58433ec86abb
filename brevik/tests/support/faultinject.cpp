#include "faultinject.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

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

static void NothingToStop(void) {}

int32_t StartInOrder(const UnitStart *parts, size_t count) {
  EnsureCkptBlock();
  if (CKPT_BEGIN()) {
    CkptSuckCode(nullptr);
    return 0;
  }
  for (size_t i = 0; i < count; i++)
    CkptStartUnit(parts[i].start, parts[i].stop ? parts[i].stop : NothingToStop);
  CkptEnd();
  return 1;
}

int32_t StartInOrder(std::initializer_list<UnitStart> parts) {
  return StartInOrder(parts.begin(), parts.size());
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

// Started only while cases of its file run.  The first case of the file (or
// the first of a suite of it, before the suite's own set-up) starts it; a
// case of another file, or the end of the run, stops it again, so in a
// process that runs several files' cases each file finds only its own
// environments, started for it, as in a process of its own.
class StartedEnvironment : public ::testing::Environment {
 public:
  StartedEnvironment(int32_t (*start)(void), void (*stop)(void), bool mustStart, const char *file)
      : start_(start), stop_(stop), mustStart_(mustStart), file_(file) {}
  void TearDown() override;

  int32_t (*start_)(void);
  void (*stop_)(void);
  bool mustStart_;
  const char *file_;
};

// The environments in the order they were added, and those started, in the
// order they were started.
std::vector<StartedEnvironment *> &Environments() {
  static std::vector<StartedEnvironment *> all;
  return all;
}
std::vector<StartedEnvironment *> &Started() {
  static std::vector<StartedEnvironment *> started;
  return started;
}

// The file whose environments were started last (null: none).
const char *gCurrentFile = nullptr;

// Makes the environments of `file` (null: none) the started ones: the
// started ones of another file stop, last first, and the file's start in
// the order they were added.  Only a start that answered 1 is stopped
// again: a start that fails has stopped what it started itself, and a stop
// in its place would take counts other units hold.
void SwitchTo(const char *file) {
  std::vector<StartedEnvironment *> &started = Started();
  if (file && gCurrentFile && std::strcmp(gCurrentFile, file) == 0)
    return;
  while (!started.empty()) {
    StartedEnvironment *last = started.back();
    started.pop_back();
    last->stop_();
  }
  gCurrentFile = file;
  if (!file)
    return;
  for (StartedEnvironment *e : Environments()) {
    if (std::strcmp(e->file_, file) != 0)
      continue;
    EnsureCkptBlock();
    int32_t r = e->start_();
    if (r == 1)
      started.push_back(e);
    if (e->mustStart_) {
      ASSERT_EQ(r, 1) << "the environment of " << e->file_ << " did not start";
    }
  }
}

void StartedEnvironment::TearDown() { SwitchTo(nullptr); }

class EnvironmentSwitch : public ::testing::EmptyTestEventListener {
  void OnTestSuiteStart(const ::testing::TestSuite &suite) override {
    for (int i = 0; i < suite.total_test_count(); i++)
      if (suite.GetTestInfo(i)->should_run()) {
        SwitchTo(suite.GetTestInfo(i)->file());
        return;
      }
  }
  void OnTestStart(const ::testing::TestInfo &info) override { SwitchTo(info.file()); }
};

}  // namespace

::testing::Environment *AddStartedEnvironment(int32_t (*start)(void), void (*stop)(void),
                                              bool mustStart, const char *file) {
  if (Environments().empty())
    ::testing::UnitTest::GetInstance()->listeners().Append(new EnvironmentSwitch);
  StartedEnvironment *e = new StartedEnvironment(start, stop, mustStart, file);
  Environments().push_back(e);
  return ::testing::AddGlobalTestEnvironment(e);
}
