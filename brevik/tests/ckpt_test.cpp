// ctest label: thread (also run under ThreadSanitizer)
// Checkpoint frames, armed actions, raising, propagation, overflow, the
// per-thread block and the crash filter.
//
// Frame owners here are plain functions whose locals are trivial: a raise
// never jumps over an object with a destructor.
#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/sysinfo.h>

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "dbcapture.h"
#include "faultinject.h"

namespace {

// ---- an action log -------------------------------------------------------

int gLog[1024];
int gLogCount;
void ResetLog() { gLogCount = 0; }
void Note(int32_t i) { gLog[gLogCount++] = i; }
std::string LogText() {
  std::string s;
  for (int i = 0; i < gLogCount; i++)
    s += (i ? "," : "") + std::to_string(gLog[i]);
  return s;
}

class CkptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureCkptBlock();
    ASSERT_EQ(CkptLevel(), -1);
    ResetLog();
  }
  void TearDown() override {
    EXPECT_EQ(CkptLevel(), -1) << "a frame was left open";
    EXPECT_EQ(OPAL_CkptData()->actionTop, -1) << "an action was left armed";
  }
};

// ---- frame owners --------------------------------------------------------

using Step = void (*)(void *);

// Pattern 1 (returns the code of a failure) is the support library's frame.
KxResult RunFrame(Step step, void *arg) { return RunInCkptFrame(step, arg); }

// Pattern 3: absorbs the failure, storing the code.
KxResult RunSucked(Step step, void *arg) {
  KxResult code = 12345;
  if (CKPT_BEGIN()) {
    CkptSuckCode(&code);
    return code;
  }
  step(arg);
  CkptEnd();
  return 0;
}

void RaiseCode(void *code) { CkptRecover((KxResult)(intptr_t)code); }
void *CodeArg(uint32_t code) { return (void *)(intptr_t)(KxResult)code; }

// ---- no frame ------------------------------------------------------------

TEST_F(CkptTest, WithNoFrameOpenArmEndAndRaiseChangeNothingButTheCounts) {
  CkptBlock *b = OPAL_CkptData();
  ASSERT_EQ(b->format, CKPT_FORMAT);
  CkptArm1I(1, Note, 1);
  EXPECT_EQ(b->actionTop, -1);

  uint32_t before = b->surplusEnds;
  CkptEnd();
  EXPECT_EQ(b->surplusEnds, before + 1);
  b->surplusEnds = before;

  DbCapture cap(3);
  CkptRecover((KxResult)0x80000005u);  // prints and returns
  EXPECT_TRUE(cap.contains("exception 80000005 triggered\n")) << cap.text();
  cap.clear();
  EXPECT_EQ(CkptRecoverIfPossible((KxResult)0x80000005u), 0);
  EXPECT_EQ(cap.text(), "");
  EXPECT_EQ(CkptPropagate(), 0);
  EXPECT_EQ(CkptRecovering(), 0);
  EXPECT_EQ(gLogCount, 0);
}

// ---- actions -------------------------------------------------------------

void ArmThreeAndMaybeFail(void *fail) {
  CkptArm1I(1, Note, 1);  // always
  CkptArm1I(0, Note, 2);  // only on failure
  CkptArm1I(1, Note, 3);  // always
  if (fail)
    CkptRecover(KXe_FAILED);
}

TEST_F(CkptTest, EndRunsOnlyAlwaysActionsAndARaiseRunsAllNewestFirst) {
  EXPECT_EQ(RunFrame(ArmThreeAndMaybeFail, nullptr), 0);
  EXPECT_EQ(LogText(), "3,1");
  ResetLog();
  EXPECT_EQ(RunFrame(ArmThreeAndMaybeFail, (void *)1), KXe_FAILED);
  EXPECT_EQ(LogText(), "3,2,1");
}

// Every action kind calls its function with the arguments it was armed with.
struct KindRecord {
  int calls;
  void *p, *q;
  int64_t i, j;
  size_t size;
} gKind;
void K0() { gKind.calls++; }
void K1(void *p) { gKind.p = p; gKind.calls++; }
void K2(void *p, void *q) { gKind.p = p; gKind.q = q; gKind.calls++; }
void K1I(int32_t i) { gKind.i = i; gKind.calls++; }
void K2PI(void *p, int32_t i) { gKind.p = p; gKind.i = i; gKind.calls++; }
void K2PS(void *p, size_t s) { gKind.p = p; gKind.size = s; gKind.calls++; }
void K2II(int32_t i, int32_t j) { gKind.i = i; gKind.j = j; gKind.calls++; }

struct KindCase {
  const char *name;
  void (*arm)();
  KindRecord expect;
};

TEST_F(CkptTest, EachActionKindPassesItsArguments) {
  static int x, y;
  const KindCase cases[] = {
      {"0", [] { CkptArm0(0, K0); }, {1, nullptr, nullptr, 0, 0, 0}},
      {"1", [] { CkptArm1(0, K1, &x); }, {1, &x, nullptr, 0, 0, 0}},
      {"2", [] { CkptArm2(0, K2, &x, &y); }, {1, &x, &y, 0, 0, 0}},
      {"1I", [] { CkptArm1I(0, K1I, -7); }, {1, nullptr, nullptr, -7, 0, 0}},
      {"2PI", [] { CkptArm2PI(0, K2PI, &y, INT32_MIN); }, {1, &y, nullptr, INT32_MIN, 0, 0}},
      {"2PS", [] { CkptArm2PS(0, K2PS, &x, (size_t)0x123456789aULL); },
       {1, &x, nullptr, 0, 0, (size_t)0x123456789aULL}},
      {"2II", [] { CkptArm2II(0, K2II, INT32_MAX, -1); }, {1, nullptr, nullptr, INT32_MAX, -1, 0}},
  };
  for (const KindCase &c : cases) {
    gKind = KindRecord{};
    EXPECT_EQ(RunFrame([](void *arm) { ((void (*)())arm)(); CkptThrow(KXe_FAILED); }, (void *)c.arm),
              KXe_FAILED);
    EXPECT_EQ(gKind.calls, 1) << c.name;
    EXPECT_EQ(gKind.p, c.expect.p) << c.name;
    EXPECT_EQ(gKind.q, c.expect.q) << c.name;
    EXPECT_EQ(gKind.i, c.expect.i) << c.name;
    EXPECT_EQ(gKind.j, c.expect.j) << c.name;
    EXPECT_EQ(gKind.size, c.expect.size) << c.name;
  }
}

// An action of an unknown kind is skipped.
TEST_F(CkptTest, AnActionOfUnknownKindIsSkipped) {
  auto step = [](void *) {
    CkptArm1I(0, Note, 1);
    CkptArm1I(0, Note, 2);
    CkptBlock *b = OPAL_CkptData();
    b->actions[b->actionTop].kind = 7;
    CkptThrow(KXe_FAILED);
  };
  EXPECT_EQ(RunFrame(step, nullptr), KXe_FAILED);
  EXPECT_EQ(LogText(), "1");
}

// ---- result codes --------------------------------------------------------

TEST_F(CkptTest, NonNegativeCodesRaiseNothingButRecoverIfPossibleDoes) {
  auto step = [](void *) {
    CkptRecover(0);
    CkptRecover(5);
    CkptThrow(5);
    CkptRecoverNI(0);
    Note(CkptLevel());
    CkptRecoverIfPossible(5);
    Note(99);  // not reached
  };
  EXPECT_EQ(RunFrame(step, nullptr), 5);
  EXPECT_EQ(LogText(), "0");
}

TEST_F(CkptTest, LatchReportsNotImplementedAsFailedAndSuckKeepsIt) {
  EXPECT_EQ(RunFrame(RaiseCode, CodeArg(0x80000001u)), KXe_FAILED);
  EXPECT_EQ(RunSucked(RaiseCode, CodeArg(0x80000001u)), KXe_NOTIMPL);
  EXPECT_EQ(RunSucked(RaiseCode, CodeArg(0x80000017u)), KXe_NOTFOUND);
  // Both clear the code they read.
  EXPECT_EQ(CkptLatchCode(), 0);
  EXPECT_EQ(CkptSuckCode(nullptr), 0);
}

TEST_F(CkptTest, RaiseVariantsPrintAsTheySay) {
  struct Case {
    const char *name;
    void (*raise)();
    KxResult code;   // what the frame catches, 0 for nothing
    bool printed;
  } cases[] = {
      {"Recover", [] { CkptRecover(KXe_BADARG); }, KXe_BADARG, true},
      {"Throw", [] { CkptThrow(KXe_BADARG); }, KXe_BADARG, false},
      {"RecoverNI notimpl", [] { CkptRecoverNI(KXe_NOTIMPL); }, KXe_NOTIMPL, false},
      {"RecoverNI other", [] { CkptRecoverNI(KXe_OUTOFMEMORY); }, KXe_OUTOFMEMORY, true},
      {"Method ok", [] { Note(CkptMethod(3)); }, 0, false},
      {"Method notimpl", [] { Note(CkptMethod(KXe_NOTIMPL)); Note(CkptLevel()); }, 0, false},
      {"Method fail", [] { CkptMethod(KXe_BADARG); }, KXe_BADARG, true},
      {"MethodThrow notimpl", [] { Note(CkptMethodThrow(KXe_NOTIMPL)); }, 0, false},
      {"MethodThrow fail", [] { CkptMethodThrow(KXe_BADARG); }, KXe_BADARG, false},
  };
  for (const Case &c : cases) {
    DbCapture cap(3);
    ResetLog();
    KxResult r = RunSucked([](void *f) { ((void (*)())f)(); }, (void *)c.raise);
    EXPECT_EQ(r, c.code) << c.name;
    EXPECT_EQ(cap.contains("triggered"), c.printed) << c.name << ": " << cap.text();
  }
  // CkptMethod answers 1 for "not implemented" and keeps the frame open.
  ResetLog();
  RunSucked([](void *) { Note(CkptMethod(KXe_NOTIMPL)); Note(CkptLevel()); }, nullptr);
  EXPECT_EQ(LogText(), "1,0");
}

// ---- propagation ---------------------------------------------------------

struct PropagateCase {
  KxResult earlier;  // code of an earlier failure latched inside A, or 0
  KxResult raised;   // code raised in B
};

// Frames of the pattern-2 kind: each passes a failure on to its caller's
// frame.  B raises; A is the frame around B; RunFrame's frame is above A.
void *FrameB(const PropagateCase *c) {
  if (CKPT_BEGIN()) {
    Note(2);
    CkptPropagate();
    Note(-2);  // not reached: A is open
    return nullptr;
  }
  CkptRecover(c->raised);
  CkptEnd();
  return (void *)1;
}

void *FrameA(const PropagateCase *c) {
  if (CKPT_BEGIN()) {
    Note(1);
    CkptPropagate();
    Note(-1);  // not reached: RunFrame's frame is open
    return nullptr;
  }
  if (c->earlier)
    (void)RunFrame(RaiseCode, (void *)(intptr_t)c->earlier);  // latched and ignored
  FrameB(c);
  CkptEnd();
  return (void *)1;
}

TEST_F(CkptTest, PropagatePassesTheCodeHandedUpOrTheEarlierOne) {
  const PropagateCase cases[] = {
      {0, (KxResult)0x80000042u},
      {(KxResult)0x80000099u, (KxResult)0x80000042u},
  };
  for (const PropagateCase &c : cases) {
    ResetLog();
    KxResult r = RunFrame([](void *p) { FrameA((const PropagateCase *)p); }, (void *)&c);
    EXPECT_EQ(r, c.earlier ? c.earlier : c.raised);
    EXPECT_EQ(LogText(), "2,1");
  }
}

// A raise in B hands its code straight to A when A holds none.
TEST_F(CkptTest, AnInnerRaiseHandsItsCodeToTheEnclosingFrame) {
  auto step = [](void *) {
    (void)RunFrame(RaiseCode, CodeArg(0x80000033u));
    CkptBlock *b = OPAL_CkptData();
    Note((int)(b->frames[b->frameIndex].code == (KxResult)0x80000033u));
  };
  EXPECT_EQ(RunFrame(step, nullptr), 0);
  EXPECT_EQ(LogText(), "1");
}

// A raise leaves the calls it jumps out of as returns would, for the thread
// tools too: ThreadSanitizer's shadow call stack (65536 calls) keeps every
// call a jump it does not follow leaves, and once full it overruns the
// records of the locks the thread takes next.
TEST_F(CkptTest, AThreadMayRaiseAnyNumberOfTimes) {
  std::mutex lock;
  int wrong = 0;
  for (int i = 0; i < 50000; i++) {
    if (RunFrame(RaiseCode, CodeArg(0x80000033u)) != (KxResult)0x80000033u)
      wrong++;
    std::lock_guard<std::mutex> hold(lock);
  }
  EXPECT_EQ(wrong, 0);
}

// A raise from a frame's own recovery action records its code and returns;
// the remaining actions still run.
TEST_F(CkptTest, ARaiseInsideRecoveryRecordsItsCodeAndRecoveryGoesOn) {
  auto step = [](void *) {
    CkptArm1I(0, Note, 1);
    CkptArm0(0, [] {
      Note(CkptRecovering());
      CkptRecover((KxResult)0x80000007u);
      Note(2);
    });
    CkptArm1I(0, Note, 3);
    CkptRecover(KXe_FAILED);
  };
  EXPECT_EQ(RunFrame(step, nullptr), (KxResult)0x80000007u);
  EXPECT_EQ(LogText(), "3,1,2,1");
}

// A frame opened by a recovery action fails and recovers on its own.
TEST_F(CkptTest, ARecoveryActionMayRunItsOwnFrames) {
  auto step = [](void *) {
    CkptArm0(0, [] { Note(RunFrame(RaiseCode, CodeArg(0x80000044u)) == (KxResult)0x80000044u); });
    CkptRecover(KXe_FAILED);
  };
  EXPECT_EQ(RunFrame(step, nullptr), KXe_FAILED);
  EXPECT_EQ(LogText(), "1");
}

// ---- armed helpers -------------------------------------------------------

TEST_F(CkptTest, AssignAndFreeActionsRestoreStateOnFailure) {
  static int32_t value;
  static void *pointer;
  static void *block;
  value = 1;
  pointer = &value;
  block = malloc(64);
  auto step = [](void *) {
    CkptArm2PI(0, CkptAssignInt, &value, 1);
    value = 2;
    CkptArm2(0, CkptAssignPtr, &pointer, &value);
    pointer = nullptr;
    CkptArm2(0, CkptFreeAndClearPtr, &block, (void *)free);
    CkptRecover(KXe_FAILED);
  };
  EXPECT_EQ(RunFrame(step, nullptr), KXe_FAILED);
  EXPECT_EQ(value, 1);
  EXPECT_EQ(pointer, (void *)&value);
  EXPECT_EQ(block, nullptr);  // freed; LeakSanitizer checks the rest
}

// ---- overflow ------------------------------------------------------------

int gDeepest;

KxResult Nest(int n) {
  if (CKPT_BEGIN())
    return CkptLatchCode();
  if (CkptLevel() > gDeepest)
    gDeepest = CkptLevel();
  if (n > 1) {
    KxResult r = Nest(n - 1);
    if (r < 0) {
      CkptEnd();
      return r;
    }
  }
  CkptEnd();
  return 0;
}

TEST_F(CkptTest, TwoHundredTwentyFramesOpenAndTheNextOneOverflows) {
  gDeepest = -1;
  EXPECT_EQ(Nest(CKPT_MAX_FRAMES), 0);
  EXPECT_EQ(gDeepest, CKPT_MAX_FRAMES - 1);
  DBselect("ckpt", DB_ON);
  DbCapture cap(3);
  EXPECT_EQ(Nest(CKPT_MAX_FRAMES + 1), KXe_CKPTOVERFLOW);
  EXPECT_TRUE(cap.contains("[ckpt] CKPT/err: Checkpoint block nesting overflow!\n")) << cap.text();
  EXPECT_TRUE(cap.contains("exception 8000001a triggered\n"));
  DBsystem("ckpt", 1);
  DBselect("ckpt", DB_LEVEL);
}

int gCount;
void Count() { gCount++; }

TEST_F(CkptTest, EightHundredEightyActionsArmAndTheNextOneOverflows) {
  auto armAll = [](void *n) {
    for (intptr_t i = 0; i < (intptr_t)n; i++)
      CkptArm0(0, Count);
    Note(OPAL_CkptData()->actionTop);
  };
  gCount = 0;
  EXPECT_EQ(RunFrame(armAll, (void *)(intptr_t)CKPT_MAX_ACTIONS), 0);
  EXPECT_EQ(gCount, 0);  // failure-only actions are dropped at the end
  EXPECT_EQ(LogText(), "879");

  DBselect("ckpt", DB_ON);
  DbCapture cap(3);
  ResetLog();
  EXPECT_EQ(RunFrame(armAll, (void *)(intptr_t)(CKPT_MAX_ACTIONS + 1)), KXe_CKPTOVERFLOW);
  EXPECT_EQ(gCount, CKPT_MAX_ACTIONS);  // every armed action ran on the unwind
  EXPECT_EQ(gLogCount, 0);
  EXPECT_TRUE(cap.contains("[ckpt] CKPT/err: Recovery action overflow!\n")) << cap.text();
  EXPECT_TRUE(cap.contains("exception 8000001a triggered\n"));
  DBselect("ckpt", DB_LEVEL);
}

// Overflow while the innermost frame runs its own recovery: no room is left
// and nothing can be unwound.  An extra action is dropped (its code recorded,
// the recovery goes on); an extra frame ends the process.
KxResult NestThen(int n, Step atBottom) {
  if (CKPT_BEGIN())
    return CkptLatchCode();
  if (n > 1)
    NestThen(n - 1, atBottom);
  else
    atBottom(nullptr);
  CkptEnd();
  return 0;
}

TEST_F(CkptTest, OverflowDuringRecoveryDropsTheActionOrEndsTheProcess) {
  auto armTooMany = [](void *) {
    while (OPAL_CkptData()->actionTop < CKPT_MAX_ACTIONS - 2)
      CkptArm0(0, Count);
    CkptArm0(0, [] {         // the 880th, run first
      CkptArm0(0, Count);  // fits in the slot just freed
      CkptArm0(0, Count);  // no room: dropped
    });
    CkptThrow(KXe_FAILED);
  };
  gCount = 0;
  EXPECT_EQ(RunFrame(armTooMany, nullptr), KXe_CKPTOVERFLOW);
  EXPECT_EQ(gCount, CKPT_MAX_ACTIONS);

  auto frameTooMany = [] {
    NestThen(CKPT_MAX_FRAMES, [](void *) {
      CkptArm0(0, [] { CkptBeginBuf(); });
      CkptThrow(KXe_FAILED);
    });
  };
  EXPECT_EXIT(frameTooMany(), ::testing::ExitedWithCode(10), "nesting overflow during recovery");
}

// Acceptance: with the level at trace, time stamps, a log file and the "ckpt"
// channel on, the overflow lines reach standard output and the log file
// alike.  Run in a child process: time stamps cannot be switched off again.
TEST(CkptDebugOutput, OverflowLinesGoToStandardOutputAndLogAlike) {
  char outPath[] = "/tmp/ckpt_test_out_XXXXXX";
  char logPath[] = "/tmp/ckpt_test_log_XXXXXX";
  int outFd = mkstemp(outPath);
  int logFd = mkstemp(logPath);
  ASSERT_GE(outFd, 0);
  ASSERT_GE(logFd, 0);
  close(logFd);
  auto child = [&] {
    fflush(stdout);
    dup2(outFd, STDOUT_FILENO);
    EnsureCkptBlock();
    DBenable(DB_TRACE);  // -debug:trace
    DBtime();            // -dbtime
    DBlogFile(logPath);  // -dblog:<path>
    DBselect("ckpt", DB_ON);  // -dbon:ckpt
    KxResult r = Nest(CKPT_MAX_FRAMES + 1);
    DBlogFile(nullptr);
    fflush(stdout);
    _exit(r == KXe_CKPTOVERFLOW ? 0 : 1);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
  close(outFd);
  auto slurp = [](const char *path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  };
  std::string out = slurp(outPath), log = slurp(logPath);
  unlink(outPath);
  unlink(logPath);
  EXPECT_EQ(out, log);
  EXPECT_NE(log.find("[ckpt] CKPT/err: Checkpoint block nesting overflow!\n"), std::string::npos) << log;
  EXPECT_NE(log.find(") exception 8000001a triggered\n"), std::string::npos) << log;
  // Every line carries a time stamp "%9d(%4d.%03d) ".
  std::istringstream lines(log);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    count++;
    ASSERT_GE(line.size(), 20u) << line;
    EXPECT_EQ(line[9], '(') << line;
    EXPECT_EQ(line[14], '.') << line;
    EXPECT_EQ(line.substr(18, 2), ") ") << line;
  }
  EXPECT_EQ(count, 2);
}

// ---- nesting check -------------------------------------------------------

struct Report {
  std::string text;
} gReport;
void Collect(const char *title, const char *headline, const char *text) {
  gReport.text += std::string(title) + "|" + headline + "|" + text;
}

TEST_F(CkptTest, RebalanceReportsAndRestoresTheBaseline) {
  CkptBlock *b = OPAL_CkptData();
  CkptRebalance(Collect);  // first call in this process: the baseline (-1, -1)
  DBselect("ckpt", DB_ON);
  {
    DbCapture cap(0);
    CkptRebalance(Collect);  // balanced: nothing
    EXPECT_EQ(cap.text(), "");
    EXPECT_EQ(gReport.text, "");
  }
  struct Case {
    void (*unbalance)();
    const char *lines;
    const char *report;
  } cases[] = {
      {[] { CkptBeginBuf(); CkptBeginBuf(); },
       "[ckpt] unbalanced ckpt nesting 2\n[ckpt]   ckpt level rebalanced!\n",
       "DEBUG INFO|Too many CkptBegin calls!|Checkpoint level increased by 2.\n"},
      {[] { CkptEnd(); CkptEnd(); CkptEnd(); },
       "[ckpt] sub-zero ckpt nesting 3\n[ckpt]   ckpt level rebalanced!\n",
       "DEBUG INFO|Too many CkptEnd calls!|Checkpoint level decreased by 3.\n"},
      {[] { OPAL_CkptData()->actionTop = 1; },
       "[ckpt] actions armed without context: 2\n[ckpt]   ckpt level rebalanced!\n",
       "DEBUG INFO|CkptArm called outside context!|2 actions armed in the root context.\n"},
  };
  for (const Case &c : cases) {
    DbCapture cap(0);
    gReport.text.clear();
    c.unbalance();
    CkptRebalance(Collect);
    EXPECT_EQ(cap.text(), c.lines);
    EXPECT_EQ(gReport.text, c.report);
    EXPECT_EQ(b->frameIndex, -1);
    EXPECT_EQ(b->actionTop, -1);
    EXPECT_EQ(b->surplusEnds, 0u);
  }
  // With the channel silent nothing is reported, but the tables still reset.
  DBselect("ckpt", DB_OFF);
  gReport.text.clear();
  CkptBeginBuf();
  CkptRebalance(Collect);
  EXPECT_EQ(gReport.text, "");
  EXPECT_EQ(b->frameIndex, -1);
  DBselect("ckpt", DB_LEVEL);
}

// ---- per-thread blocks ---------------------------------------------------

TEST_F(CkptTest, EachThreadOwnsItsBlockAndThreadRecord) {
  CkptSetThreadData(&gLog);
  CkptBlock *mainBlock = OPAL_CkptData();
  std::thread t([mainBlock] {
    EXPECT_EQ(OPAL_CkptData(), nullptr);
    EXPECT_EQ(CkptLevel(), -1);
    EXPECT_EQ(CkptGetThreadData(), nullptr);
    CkptInitialize();
    CkptBlock *b = OPAL_CkptData();
    ASSERT_NE(b, nullptr);
    EXPECT_NE(b, mainBlock);
    EXPECT_EQ(CkptGetThreadData(), nullptr);
    EXPECT_EQ(RunFrame(RaiseCode, CodeArg(0x80000055u)), (KxResult)0x80000055u);
    // A second initialisation keeps the old block allocated and says so.
    {
      DbCapture cap(2);
      CkptInitialize();
      EXPECT_TRUE(cap.contains("Error - ckptStack being re-initilized\n")) << cap.text();
    }
    EXPECT_NE(OPAL_CkptData(), b);
    free(b);
    free(OPAL_CkptData());  // as the thread layer does when a thread ends
  });
  t.join();
  EXPECT_EQ(CkptGetThreadData(), (void *)&gLog);
  CkptSetThreadData(nullptr);
}

TEST(CkptNoBlock, OpeningAFrameWithoutABlockPanics) {
  auto open = [] {
    std::thread t([] { CkptBeginBuf(); });
    t.join();
  };
  EXPECT_EXIT(open(), ::testing::ExitedWithCode(10), "without a checkpoint block");
}

// ---- crash filter --------------------------------------------------------

// The crash filter's handler is installed unless a sanitizer refuses user
// handlers for SIGSEGV (ASAN_OPTIONS=allow_user_segv_handler=0).
bool CrashFilterInstalled() {
  struct sigaction sa;
  if (sigaction(SIGSEGV, nullptr, &sa) != 0 || !(sa.sa_flags & SA_SIGINFO))
    return false;
  Dl_info info;
  if (!dladdr((void *)sa.sa_sigaction, &info) || !info.dli_fname)
    return false;
  return strstr(info.dli_fname, "libbrevik1804") != nullptr;
}

volatile intptr_t gNullAddress = 0;
volatile int gZero = 0;
volatile int gSeven = 7;

__attribute__((no_sanitize("address", "undefined"), noinline)) void WriteNull(void *) {
  *(volatile int *)gNullAddress = 1;
}

__attribute__((no_sanitize("address", "undefined"), noinline)) void DivideByZero(void *) {
  volatile int x = gSeven / gZero;
  (void)x;
}

void ArmNoteThenWriteNull(void *) {
  CkptArm1I(0, Note, 7);
  WriteNull(nullptr);
  Note(99);  // not reached
}

bool CrashSignalBlocked() {
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  return sigismember(&mask, SIGSEGV) || sigismember(&mask, SIGFPE);
}

class CrashFilterTest : public CkptTest {
 protected:
  void SetUp() override {
    CkptTest::SetUp();
    if (!CrashFilterInstalled())
      GTEST_SKIP() << "SIGSEGV handler refused (run with ASAN_OPTIONS=allow_user_segv_handler=1)";
    DBselect("catchcrashes", DB_ON);
  }
  void TearDown() override {
    DBselect("catchcrashes", DB_OFF);
    CkptTest::TearDown();
  }
};

TEST_F(CrashFilterTest, ANullWriteInsideAFrameComesBackAsFailed) {
  for (int round = 0; round < 2; round++) {
    DbCapture cap(2);
    ResetLog();
    EXPECT_EQ(RunFrame(ArmNoteThenWriteNull, nullptr), KXe_FAILED);
    EXPECT_EQ(LogText(), "7");  // the armed clean-up ran
    EXPECT_TRUE(cap.contains("** TaviExceptionHandler() Triggered, Address 0x")) << cap.text();
    EXPECT_TRUE(cap.contains("Exception 0xc0000005: EXCEPTION_ACCESS_VIOLATION\n**\n")) << cap.text();
    EXPECT_FALSE(CrashSignalBlocked()) << "the signal mask was not restored";
  }
}

TEST_F(CrashFilterTest, IntegerDivisionByZeroComesBackAsFailed) {
  DbCapture cap(2);
  EXPECT_EQ(RunFrame(DivideByZero, nullptr), KXe_FAILED);
  EXPECT_TRUE(cap.contains("Exception 0xc0000094: EXCEPTION_INT_DIVIDE_BY_ZERO\n")) << cap.text();
  EXPECT_FALSE(CrashSignalBlocked());
}

TEST_F(CrashFilterTest, AFaultOnAnotherThreadIsCaughtThere) {
  std::thread t([] {
    CkptInitialize();
    EXPECT_EQ(RunFrame(WriteNull, nullptr), KXe_FAILED);
    EXPECT_EQ(CkptLevel(), -1);
    free(OPAL_CkptData());
  });
  t.join();
}

volatile long gDepthLimit = 1L << 40;

__attribute__((no_sanitize("address", "undefined"), noinline)) int Recurse(volatile char *p) {
  volatile char buf[4096];
  buf[0] = *p;
  long left = gDepthLimit;
  gDepthLimit = left - 1;
  if (left == 0)
    return 0;
  return Recurse(buf) + buf[1];
}

void NoCoreDumps() {
  struct rlimit none = {0, 0};
  setrlimit(RLIMIT_CORE, &none);
}

TEST_F(CrashFilterTest, WithoutAFrameWhileRecoveringOrOutOfStackTheProcessDies) {
  auto noFrame = [] {
    NoCoreDumps();
    WriteNull(nullptr);
    _exit(0);
  };
  EXPECT_EXIT(noFrame(), ::testing::KilledBySignal(SIGSEGV), "");
  auto recovering = [] {
    NoCoreDumps();
    auto step = [](void *) {
      CkptArm0(0, [] { WriteNull(nullptr); });
      CkptThrow(KXe_FAILED);
    };
    RunFrame(step, nullptr);
    _exit(0);
  };
  EXPECT_EXIT(recovering(), ::testing::KilledBySignal(SIGSEGV), "");
  // A stack that ran out cannot be continued on, frame or not.
  auto overflow = [] {
    NoCoreDumps();
    dup2(STDERR_FILENO, STDOUT_FILENO);  // the report, where the death test reads
    DBenable(DB_NORMAL);
    RunFrame([](void *) {
      volatile char c = 0;
      Recurse(&c);
    }, nullptr);
    _exit(0);
  };
  EXPECT_EXIT(overflow(), ::testing::KilledBySignal(SIGSEGV),
              "EXCEPTION_STACK_OVERFLOW\n\\*\\*\n\\*\\* ---- NONCONTINUABLE EXCEPTION");
}

TEST_F(CrashFilterTest, WithTheChannelOffAForkedChildDiesBySegv) {
  auto child = [] {
    NoCoreDumps();
    DBselect("catchcrashes", DB_OFF);
    RunFrame(WriteNull, nullptr);
    _exit(0);
  };
  EXPECT_EXIT(child(), ::testing::KilledBySignal(SIGSEGV), "");
}

TEST(CrashFilter, AnswersZeroAtOnceWhenTheChannelDoesNotPrint) {
  DBselect("catchcrashes", DB_OFF);
  siginfo_t info;
  memset(&info, 0, sizeof info);
  info.si_signo = SIGSEGV;
  info.si_code = SEGV_MAPERR;
  DbCapture cap(4);
  EXPECT_EQ(TaviExceptionHandler(SIGSEGV, &info, nullptr), 0);
  EXPECT_EQ(cap.text(), "");
}

}  // namespace
