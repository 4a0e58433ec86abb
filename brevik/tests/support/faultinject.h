// Test support: checkpoint blocks for test threads and allocation-failure sweeps.
//
// A sweep runs one operation again and again with the heap's fault injection
// letting N = 0, 1, 2, ... allocations succeed, until the operation completes
// without an injected failure.  Every failing run must come back as
// 0x80000002 with everything it allocated released again (the heap's
// live-byte count back at zero; LeakSanitizer checks the rest at exit), so
// each armed clean-up path of the operation is shown to work.
//
// The operation runs inside a checkpoint frame and must be engine code: it may
// raise, so it holds no object with a non-trivial destructor, and it releases
// what it allocated before it returns normally.
#ifndef BREVIK_TESTS_FAULTINJECT_H
#define BREVIK_TESTS_FAULTINJECT_H

#include <stdint.h>
#include <stdlib.h>

#include <initializer_list>
#include <thread>

#include <gtest/gtest.h>

#include <brevik/ckpt.h>
#include <brevik/heap.h>

// Makes sure the calling thread owns a checkpoint block (CkptInitialize once).
void EnsureCkptBlock();

// Registers a global test environment that gives the main thread its
// checkpoint block and runs start() before the first case of the calling
// file (`file`) and, when it answered 1, stop() once a case of another file
// runs or the run ends (a start that fails stops what it started itself;
// see StartInOrder), so each file's cases find only their own file's environments
// started for them, in whatever order a process runs the cases of several
// files; with mustStart, start() must answer 1, or the cases it was started
// for are skipped.  Use at namespace scope:
//   ::testing::Environment *const gEnv = AddStartedEnvironment(Start, Stop);
::testing::Environment *AddStartedEnvironment(int32_t (*start)(void), void (*stop)(void),
                                              bool mustStart = false,
                                              const char *file = __builtin_FILE());

// One part of a test program's start: start answers non-zero once its unit
// is started; stop (may be null) undoes it.
struct UnitStart {
  int32_t (*start)(void);
  void (*stop)(void);
};

// Starts the parts in order and answers 1.  When one does not start (answers
// 0 or raises), the parts started before it are stopped again, last first,
// so a failed start leaves every unit's count as it found it, and the answer
// is 0: the failure is absorbed, nothing is raised to the caller's frame.
int32_t StartInOrder(std::initializer_list<UnitStart> parts);
// The same for the first count parts of an array.
int32_t StartInOrder(const UnitStart *parts, size_t count);

// Runs fn on a thread of its own that owns a checkpoint block, as the thread
// layer's threads do; the block is released when fn returns.
template <class Fn>
std::thread EngineThread(Fn fn) {
  return std::thread([fn] {
    EnsureCkptBlock();
    fn();
    free(OPAL_CkptData());
  });
}

// A release function in the exact shape of a kind-1 checkpoint action: an
// armed function is called through its own type, never through a cast to
// another function type (which is undefined).
//   CkptArm1(1, Arm1<StrmRead *, StrmReadDestroy>, s);
template <class T, void (*ReleaseFn)(T)>
void Arm1(void *p) {
  ReleaseFn(static_cast<T>(p));
}

using FaultOp = void (*)(void *context);

// Runs op(context) inside a checkpoint frame; the code it raised, or 0.
KxResult RunInCkptFrame(FaultOp op, void *context);

// Runs f() inside a checkpoint frame and returns the code it raised, or 0.
// f holds no object with a destructor across a raise.
template <class F>
KxResult Catch(F &&f) {
  return RunInCkptFrame([](void *c) { (*static_cast<F *>(c))(); }, &f);
}

struct FaultRun {
  KxResult code;         // the code the frame around the operation caught, 0 if none
  HeapTestCounts counts; // the heap's counters at the end of the run
};

// Runs op(context) in a frame of its own, the heap letting `allowed`
// allocations succeed; the hook is off again afterwards.
FaultRun RunWithAllocationBudget(FaultOp op, void *context, int64_t allowed);

// The sweep described above.  Reports each bad run as a test failure and
// returns the number of allocations the completed run made, or -1 when the
// operation did not complete within maxRuns runs.
int64_t SweepAllocationFailures(FaultOp op, void *context, int64_t maxRuns = 10000);

#endif
