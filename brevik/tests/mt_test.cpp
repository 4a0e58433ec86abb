// ctest label: thread (also run under ThreadSanitizer)
// Threads, locks, slots, thread groups, NUMA placement and atomic counters.
//
// Thread functions here are engine code: they keep no object with a
// destructor alive across calls that may raise, and report what they saw
// through atomics that the main thread checks after the join.  Waits for
// another thread to reach a point poll with a generous limit, so that a slow
// or loaded machine only makes a test slower, never wrong.
#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/heap.h>
#include <brevik/mt.h>
#include <brevik/tether.h>

#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dbcapture.h"
#include "faultinject.h"


namespace {

// The main thread runs with the thread layer started, as the engine does.
::testing::Environment *const gMtEnvironment = AddStartedEnvironment(MTStartup, MTShutdown);

template <class Pred>
bool WaitUntil(Pred pred, int ms = 10000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Runs and joins a thread record; the exit code.
int32_t RunAndWait(MTThread t) {
  EXPECT_EQ(MTThreadRun(t), 0);
  return MTThreadWait(t);
}

// ---- atomic operations ---------------------------------------------------

TEST(MtAtomic, ResultsAreTheNewValuesAndSwapsCompareExactly) {
  int32_t c = 1;
  EXPECT_EQ(MTIncrement(&c), 2);
  EXPECT_EQ(MTDecrement(&c), 1);
  EXPECT_EQ(MTDecrement(&c), 0);
  EXPECT_EQ(MTDecrement(&c), -1);

  uint32_t u = 0xFFFFFFF0u;
  EXPECT_EQ(MTIntegerAdd(&u, 0x20), 0x10u);  // wraps as unsigned
  EXPECT_EQ(MTIntegerSubtract(&u, 0x11), 0xFFFFFFFFu);

  int32_t i = 5;
  EXPECT_EQ(MTIntegerCompareAndSwap(&i, 4, 9), 0);
  EXPECT_EQ(i, 5);
  EXPECT_EQ(MTIntegerCompareAndSwap(&i, 5, 9), 1);
  EXPECT_EQ(i, 9);

  struct FloatCase {
    float stored, expected;
    int32_t swapped;
  };
  const float nan = __builtin_nanf("");
  const FloatCase cases[] = {
      {1.5f, 1.5f, 1}, {1.5f, 2.5f, 0}, {-0.0f, +0.0f, 0}, {+0.0f, -0.0f, 0}, {nan, nan, 1},
  };
  for (const FloatCase &fc : cases) {
    float f = fc.stored;
    EXPECT_EQ(MTFloatCompareAndSwap(&f, fc.expected, 7.0f), fc.swapped) << fc.stored;
    EXPECT_EQ(f == 7.0f, fc.swapped == 1);
  }

  int a, b;
  void *p = &a;
  EXPECT_EQ(MTPointerCompareAndSwap(&p, &b, nullptr), 0);
  EXPECT_EQ(p, &a);
  EXPECT_EQ(MTPointerCompareAndSwap(&p, &a, &b), 1);
  EXPECT_EQ(p, &b);
}

TEST(MtAtomic, AMisalignedCounterIsReportedAndStillCounted) {
  alignas(8) unsigned char buf[16] = {};
  volatile int32_t *odd = reinterpret_cast<volatile int32_t *>(buf + 1);
  DbCapture capture(1);
  EXPECT_EQ(MTIncrement(odd), 1);
  EXPECT_EQ(MTIncrement(odd), 2);
  EXPECT_EQ(MTDecrement(odd), 1);
  EXPECT_TRUE(capture.contains("#[fail] <opalv>:")) << capture.text();
  int32_t value;
  memcpy(&value, buf + 1, sizeof value);
  EXPECT_EQ(value, 1);
}

// ---- groups: exact counts and sized slots --------------------------------

struct CountJob {
  volatile int32_t counter;
  MTSlot slot;
  std::atomic<int> cleanups;
  std::atomic<int> zeroFilled;
  std::atomic<int> holding;
  void *blocks[8];
};
CountJob *gCountJob;

int32_t CountWorker(MTThread self, void *) {
  MTGroup g = (MTGroup)MTThreadGetArg(self, 0);
  CountJob *job = gCountJob;
  int32_t index = MTGroupGetThreadIndex(g);
  int64_t *block = (int64_t *)MTSlotGet(job->slot);
  if (block[0] == 0 && block[1] == 0 && block[2] == 0 && block[3] == 0)
    job->zeroFilled++;
  block[0] = index + 1;
  if (index >= 0 && index < 8)
    job->blocks[index] = block;
  // Each thread keeps its block until all eight hold theirs: a thread that
  // ended first would have its block freed, and the heap may hand that to a
  // thread starting later.  Bounded, so a group that ran its threads one at
  // a time fails the checks below rather than hanging.
  job->holding++;
  for (int spins = 0; job->holding.load() < 8 && spins < 10000; spins++)
    usleep(1000);
  for (int i = 0; i < 1000000; i++)
    MTIncrement(&job->counter);
  return MTSlotGet(job->slot) == block ? index : -100;
}

void CountCleanup(void *value, void *data) {
  CountJob *job = (CountJob *)data;
  int64_t *block = (int64_t *)value;
  // Each thread's own block, seen once: its mark is consumed here.
  if (block[0] >= 1 && block[0] <= 8 && job->blocks[block[0] - 1] == value)
    job->cleanups++;
  block[0] = -1;
}

TEST(MtGroup, EightThreadsCountExactlyAndEachGetsItsOwnSlotBlockOnce) {
  CountJob job;
  job.counter = 0;
  job.cleanups = 0;
  job.zeroFilled = 0;
  job.holding = 0;
  memset(job.blocks, 0, sizeof job.blocks);
  job.slot = MTSlotCreate(32, CountCleanup, &job);
  ASSERT_NE(job.slot, nullptr);
  gCountJob = &job;

  MTGroup g = MTGroupCreate(MT_PRIORITY_NORMAL);
  MTGroupSetData(g, g);
  ASSERT_EQ(MTGroupAddThreads(g, CountWorker, nullptr, 8), 1);
  ASSERT_EQ(MTGroupNumThreads(g), 8);
  EXPECT_EQ(MTGroupGetThreadIndex(g), -1);  // the main thread is not one of them
  MTGroupRun(g);
  MTGroupWait(g);
  EXPECT_EQ(MTGroupRunning(g), 0);
  EXPECT_EQ(job.counter, 8000000);
  for (int i = 0; i < 8; i++)
    EXPECT_EQ(MTThreadExitCode(MTGroupGetThread(g, i)), i);
  EXPECT_EQ(job.zeroFilled.load(), 8);
  EXPECT_EQ(job.cleanups.load(), 8);
  for (int i = 0; i < 8; i++)
    for (int j = i + 1; j < 8; j++)
      EXPECT_NE(job.blocks[i], job.blocks[j]);

  // Nothing is left to discard: stopping and destroying run no clean-up again.
  MTGroupStop(g);
  MTGroupDestroy(g);
  MTSlotDestroy(job.slot);
  EXPECT_EQ(job.cleanups.load(), 8);
}

// ---- slots ---------------------------------------------------------------

std::atomic<int> gCleanups;
void CountingCleanup(void *value, void *data) {
  gCleanups++;
  if (data)
    *(void **)data = value;
}

TEST(MtSlot, ASizedSlotGivesEachThreadItsOwnZeroFilledBlock) {
  MTSlot s = MTSlotCreate(16, nullptr, nullptr);
  unsigned char *mine = (unsigned char *)MTSlotGet(s);
  ASSERT_NE(mine, nullptr);
  for (int i = 0; i < 16; i++)
    EXPECT_EQ(mine[i], 0);
  memset(mine, 0xAB, 16);
  EXPECT_EQ(MTSlotGet(s), mine);

  static MTSlot slot;
  static void *theirs;
  static std::atomic<int> zero;
  slot = s;
  zero = 0;
  MTThread t = MTThreadCreate(
      [](MTThread, void *) -> int32_t {
        unsigned char *b = (unsigned char *)MTSlotGet(slot);
        theirs = b;
        int z = 1;
        for (int i = 0; i < 16; i++)
          z &= b[i] == 0;
        zero = z;
        return 0;
      },
      nullptr, MT_PRIORITY_NORMAL);
  RunAndWait(t);
  EXPECT_NE(theirs, mine);
  EXPECT_EQ(zero.load(), 1);
  MTThreadDestroy(t);
  MTSlotDestroy(s);
}

TEST(MtSlot, SettingASizedSlotTakesOnlyNullWhichDiscardsTheValue) {
  void *seen = nullptr;
  gCleanups = 0;
  MTSlot s = MTSlotCreate(24, CountingCleanup, &seen);
  void *block = MTSlotGet(s);
  {
    DbCapture capture(2);
    int other;
    MTSlotSet(s, &other);
    EXPECT_TRUE(capture.contains("can't set allocated slots directly")) << capture.text();
  }
  EXPECT_EQ(MTSlotGet(s), block);
  EXPECT_EQ(gCleanups.load(), 0);
  MTSlotSet(s, nullptr);  // clean-up, then the block is freed (ASan checks)
  EXPECT_EQ(gCleanups.load(), 1);
  EXPECT_EQ(seen, block);
  void *fresh = MTSlotGet(s);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(((unsigned char *)fresh)[0], 0);
  MTSlotDestroy(s);
  EXPECT_EQ(gCleanups.load(), 2);
}

TEST(MtSlot, APlainSlotStoresWithoutCleaningAndIsDiscardedAtTheThreadsEnd) {
  gCleanups = 0;
  static MTSlot slot;
  slot = MTSlotCreate(0, CountingCleanup, nullptr);
  EXPECT_EQ(MTSlotGet(slot), nullptr);
  int x, y;
  MTSlotSet(slot, &x);
  MTSlotSet(slot, &y);  // the old value is not cleaned up
  EXPECT_EQ(gCleanups.load(), 0);
  EXPECT_EQ(MTSlotGet(slot), &y);

  static int z;
  MTThread t = MTThreadCreate(
      [](MTThread, void *) -> int32_t {
        int32_t sawNull = MTSlotGet(slot) == nullptr;
        MTSlotSet(slot, &z);
        return sawNull;
      },
      nullptr, MT_PRIORITY_NORMAL);
  EXPECT_EQ(RunAndWait(t), 1);
  EXPECT_EQ(gCleanups.load(), 1);  // the thread's value, at its end
  EXPECT_EQ(MTSlotGet(slot), &y);  // the main thread's is its own
  MTThreadDestroy(t);
  MTSlotClear(slot);
  EXPECT_EQ(gCleanups.load(), 2);
  EXPECT_EQ(MTSlotGet(slot), nullptr);
  MTSlotDestroy(slot);
}

TEST(MtSlot, ClearReachesAThreadThatIsWaitingAndASlotMadeLaterStillWorks) {
  static MTSlot early, late;
  static MTSemaphore go;
  static std::atomic<int> ready, lateWorks;
  gCleanups = 0;
  ready = 0;
  lateWorks = 0;
  late = nullptr;
  early = MTSlotCreate(0, CountingCleanup, nullptr);
  go = MTCreateSemaphore(1, 0);
  static int v;
  MTThread t = MTThreadCreate(
      [](MTThread, void *) -> int32_t {
        MTSlotSet(early, &v);
        ready = 1;
        MTSemaphoreWait(go);
        // `late` was created after this thread began: its array grows now.
        int32_t *block = (int32_t *)MTSlotGet(late);
        lateWorks = block && block[0] == 0 && MTSlotGet(early) == nullptr;
        return 0;
      },
      nullptr, MT_PRIORITY_NORMAL);
  MTThreadRun(t);
  ASSERT_TRUE(WaitUntil([] { return ready.load() == 1; }));
  MTSlotClear(early);  // the thread is blocked and not using the slot
  EXPECT_EQ(gCleanups.load(), 1);
  // Enough slots to need new descriptor blocks beyond the thread's array.
  MTSlot filler[40];
  for (MTSlot &f : filler)
    f = MTSlotCreate(0, nullptr, nullptr);
  late = MTSlotCreate(4, nullptr, nullptr);
  MTSemaphoreSignal(go);
  MTThreadWait(t);
  EXPECT_EQ(lateWorks.load(), 1);
  EXPECT_EQ(gCleanups.load(), 1);
  for (MTSlot f : filler)
    MTSlotDestroy(f);
  MTSlotDestroy(late);
  MTSlotDestroy(early);
  MTThreadDestroy(t);
  MTDestroySemaphore(go);
}

// On a thread whose value array does not reach a slot yet, with no memory left: reading a plain
// slot, and giving back the thread's tether holdings (none), answer nothing and raise nothing,
// for there is nothing to allocate; a sized slot's first value must be allocated and raises.
TEST(MtSlot, PlainReadsBeyondAThreadsValuesRaiseNothingWithMemoryGone) {
  static MTSlot plain, sized;
  static MTSemaphore go;
  static std::atomic<int> ready;
  static KxResult codes[3];
  static void *values[2];
  ready = 0;
  go = MTCreateSemaphore(1, 0);
  MTThread t = MTThreadCreate(
      [](MTThread, void *) -> int32_t {
        ready = 1;
        MTSemaphoreWait(go);
        HeapTestFailAfter(0);
        codes[0] = Catch([] { values[0] = MTSlotGet(plain); });
        codes[1] = Catch([] { TetherThreadReleaseAll(); });
        codes[2] = Catch([] { values[1] = MTSlotGet(sized); });
        HeapTestFailAfter(-1);
        return 0;
      },
      nullptr, MT_PRIORITY_NORMAL);
  MTThreadRun(t);
  ASSERT_TRUE(WaitUntil([] { return ready.load() == 1; }));
  MTSlot filler[40];  // past the thread's array, if it has one
  for (MTSlot &f : filler)
    f = MTSlotCreate(0, nullptr, nullptr);
  plain = MTSlotCreate(0, nullptr, nullptr);
  sized = MTSlotCreate(8, nullptr, nullptr);
  values[0] = values[1] = (void *)1;
  MTSemaphoreSignal(go);
  MTThreadWait(t);
  EXPECT_EQ(codes[0], 0);
  EXPECT_EQ(values[0], nullptr);
  EXPECT_EQ(codes[1], 0);
  EXPECT_EQ(codes[2], KXe_OUTOFMEMORY);  // the hook was on
  for (MTSlot f : filler)
    MTSlotDestroy(f);
  MTSlotDestroy(plain);
  MTSlotDestroy(sized);
  MTThreadDestroy(t);
  MTDestroySemaphore(go);
}

TEST(MtSlot, DescriptorsAreReusedLowestFirstAndBlocksHoldThirtyTwo) {
  std::vector<MTSlot> live;
  for (int i = 0; i < 70; i++)
    live.push_back(MTSlotCreate(0, nullptr, nullptr));
  // Each slot keeps its own value: no two share an index.
  for (size_t i = 0; i < live.size(); i++)
    MTSlotSet(live[i], (void *)(uintptr_t)(i + 1));
  for (size_t i = 0; i < live.size(); i++)
    EXPECT_EQ(MTSlotGet(live[i]), (void *)(uintptr_t)(i + 1));
  // Descriptors of one block sit side by side.
  EXPECT_EQ((char *)live[33] - (char *)live[32], (char *)live[1] - (char *)live[0]);
  MTSlot fifth = live[5], fortieth = live[40];
  MTSlotDestroy(fortieth);
  MTSlotDestroy(fifth);
  MTSlot again = MTSlotCreate(0, nullptr, nullptr);
  EXPECT_EQ(again, fifth);  // lowest free first
  EXPECT_EQ(MTSlotGet(again), nullptr);
  MTSlot next = MTSlotCreate(0, nullptr, nullptr);
  EXPECT_EQ(next, fortieth);
  live[5] = again;
  live[40] = next;
  for (MTSlot s : live)
    MTSlotDestroy(s);
}

TEST(MtSlot, AThreadWithoutARecordHasNoValues) {
  MTSlot s = MTSlotCreate(8, nullptr, nullptr);
  void *got = (void *)1;
  std::thread t([&] {
    got = MTSlotGet(s);
    MTSlotSet(s, nullptr);
  });
  t.join();
  EXPECT_EQ(got, nullptr);
  MTSlotDestroy(s);
}

// Eight threads of a group are held at a line, then touch a slot none of
// them has touched yet, all at once, while the main thread keeps making new
// slots (so the table grows beyond every thread's array meanwhile).  Each
// thread must get a zero-filled block of its own and keep it, and a plain
// slot must give each thread back what it stored.
struct FirstTouch {
  static const int kThreads = 8, kRounds = 40;
  MTSlot sized[kRounds], plain[kRounds];
  std::vector<MTSlot> fillers;
  std::atomic<int> round{-1}, arrived{0}, failures{0}, cleanups{0};
  void *blocks[kRounds][kThreads];
};
FirstTouch *gTouch;

void FirstTouchCleanup(void *, void *) { gTouch->cleanups++; }

int32_t FirstTouchWorker(MTThread self, void *) {
  FirstTouch *job = gTouch;
  int32_t index = MTGroupGetThreadIndex((MTGroup)MTThreadGetArg(self, 0));
  if (index < 0 || index >= FirstTouch::kThreads)
    return -1;
  for (int r = 0; r < FirstTouch::kRounds; r++) {
    while (job->round.load(std::memory_order_acquire) < r)
      std::this_thread::yield();
    unsigned char *b = (unsigned char *)MTSlotGet(job->sized[r]);
    int ok = b != nullptr;
    for (int i = 0; ok && i < 48; i++)
      ok = b[i] == 0;
    if (ok)
      memset(b, index + 1, 48);
    MTSlotSet(job->plain[r], &job->blocks[r][index]);
    ok = ok && MTSlotGet(job->sized[r]) == b && MTSlotGet(job->plain[r]) == &job->blocks[r][index];
    job->blocks[r][index] = b;
    if (!ok)
      job->failures++;
    job->arrived++;
  }
  // Every value stays the thread's own until all have touched every slot.
  while (job->round.load(std::memory_order_acquire) < FirstTouch::kRounds)
    std::this_thread::yield();
  for (int r = 0; r < FirstTouch::kRounds; r++) {
    unsigned char *b = (unsigned char *)job->blocks[r][index];
    if (b && (b[0] != index + 1 || b[47] != index + 1))
      job->failures++;
  }
  return 0;
}

TEST(MtSlot, ThreadsThatFirstTouchASlotTogetherEachGetTheirOwnValue) {
  FirstTouch job;
  gTouch = &job;
  MTGroup g = MTGroupCreate(MT_PRIORITY_NORMAL);
  MTGroupSetData(g, g);
  ASSERT_EQ(MTGroupAddThreads(g, FirstTouchWorker, nullptr, FirstTouch::kThreads), 1);
  MTGroupRun(g);
  for (int r = 0; r < FirstTouch::kRounds; r++) {
    job.sized[r] = MTSlotCreate(48, FirstTouchCleanup, nullptr);
    job.plain[r] = MTSlotCreate(0, nullptr, nullptr);
    ASSERT_TRUE(job.sized[r] && job.plain[r]);
    job.round.store(r, std::memory_order_release);
    // The table grows past a block while the threads touch the new slots.
    for (int k = 0; k < 40; k++)
      job.fillers.push_back(MTSlotCreate(8, nullptr, nullptr));
    ASSERT_TRUE(WaitUntil([&] { return job.arrived.load() == (r + 1) * FirstTouch::kThreads; }));
  }
  job.round.store(FirstTouch::kRounds, std::memory_order_release);
  MTGroupWait(g);
  EXPECT_EQ(job.failures.load(), 0);
  std::vector<void *> all;
  for (int r = 0; r < FirstTouch::kRounds; r++)
    for (int i = 0; i < FirstTouch::kThreads; i++) {
      ASSERT_NE(job.blocks[r][i], nullptr) << "round " << r << " thread " << i;
      all.push_back(job.blocks[r][i]);
    }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());  // no block given twice
  EXPECT_EQ(job.cleanups.load(), FirstTouch::kRounds * FirstTouch::kThreads);  // each discarded once, at the end
  MTGroupDestroy(g);
  for (int r = 0; r < FirstTouch::kRounds; r++) {
    MTSlotDestroy(job.sized[r]);
    MTSlotDestroy(job.plain[r]);
  }
  for (MTSlot s : job.fillers)
    MTSlotDestroy(s);
  EXPECT_EQ(job.cleanups.load(), FirstTouch::kRounds * FirstTouch::kThreads);
}

// ---- allocation failures -------------------------------------------------

int32_t Nothing(MTThread, void *) { return 0; }

TEST(MtFailure, CreationsReleaseEverythingWhenMemoryRunsOut) {
  EXPECT_GT(SweepAllocationFailures(
                [](void *) {
                  MTThread t = MTThreadCreate(Nothing, nullptr, MT_PRIORITY_NORMAL);
                  CkptArm1(0, Arm1<MTThread, MTThreadDestroy>, t);
                  MTThreadSetArgs(t, 3, (void *)1, (void *)2, (void *)3);
                  MTThreadDestroy(t);
                },
                nullptr),
            0);
  EXPECT_GT(SweepAllocationFailures(
                [](void *) {
                  MTGroup g = MTGroupCreate(MT_PRIORITY_NORMAL);
                  CkptArm1(0, Arm1<MTGroup, MTGroupDestroy>, g);
                  MTGroupAddThreads(g, Nothing, nullptr, 3);
                  MTGroupDestroy(g);
                },
                nullptr),
            0);
  EXPECT_GT(SweepAllocationFailures(
                [](void *) {
                  MTThread ts[4];
                  MTCreateThreads(ts, 4, Nothing, nullptr, MT_PRIORITY_NORMAL, 255);
                  for (MTThread t : ts)
                    MTThreadDestroy(t);
                },
                nullptr),
            0);
  EXPECT_GT(SweepAllocationFailures(
                [](void *) {
                  MTLock l = MTCreateLock();
                  CkptArm1(0, Arm1<MTLock, MTDestroyLock>, l);
                  MTCriticalSection cs = MTCreateCriticalSection();
                  CkptArm1(0, Arm1<MTCriticalSection, MTDestroyCriticalSection>, cs);
                  MTSemaphore s = MTCreateSemaphore(3, 1);
                  CkptArm1(0, Arm1<MTSemaphore, MTDestroySemaphore>, s);
                  MTRWLock rw = MTCreateRWLock();
                  CkptArm1(0, Arm1<MTRWLock, MTDestroyRWLock>, rw);
                  MTSignal sig = MTCreateSignal();
                  CkptArm1(0, Arm1<MTSignal, MTDestroySignal>, sig);
                  MTConditionVar cv = MTCreateConditionVar();
                  MTDestroyConditionVar(cv);
                  MTDestroySignal(sig);
                  MTDestroyRWLock(rw);
                  MTDestroySemaphore(s);
                  MTDestroyCriticalSection(cs);
                  MTDestroyLock(l);
                },
                nullptr),
            0);
}

TEST(MtFailure, ASlotBlockThatCannotBeAddedLeavesTheGlobalSectionFree) {
  // Take free descriptors with no memory at all until a slot needs a block.
  std::vector<MTSlot> fill;
  static MTSlot got;
  FaultRun run;
  for (int i = 0; i < 10000; i++) {
    got = (MTSlot)1;
    run = RunWithAllocationBudget([](void *) { got = MTSlotCreate(0, nullptr, nullptr); },
                                  nullptr, 0);
    if (run.code != 0)
      break;
    fill.push_back(got);
  }
  EXPECT_EQ(run.code, KXe_OUTOFMEMORY);
  EXPECT_EQ(run.counts.liveBytes, 0);
  EXPECT_EQ(got, (MTSlot)1);  // the raise came out of the call
  std::atomic<int> entered{0};
  std::thread other([&] {
    MTEnterGlobalCS();
    MTLeaveGlobalCS();
    entered = 1;
  });
  bool ok = WaitUntil([&] { return entered.load() == 1; }, 5000);
  EXPECT_TRUE(ok) << "the global critical section was left held";
  if (!ok)
    abort();  // the other thread can never finish
  other.join();
  for (MTSlot s : fill)
    MTSlotDestroy(s);
}

// ---- thread records ------------------------------------------------------

TEST(MtThread, RecordsRunTheirFunctionWithArgumentsAndCanRunAgain) {
  static std::atomic<int> runs;
  static std::atomic<MTThread> seenSelf;
  static std::atomic<int> inMain;
  runs = 0;
  int argument = 42;
  MTThread t = MTThreadCreate(
      [](MTThread self, void *arg) -> int32_t {
        seenSelf = MTSysGetThreadID();
        inMain = MTSysMainThread();
        runs++;
        intptr_t sum = 0;
        for (int32_t i = 0; i < MTThreadArgCount(self); i++)
          sum += (intptr_t)MTThreadGetArg(self, i);
        return *(int *)arg + (int32_t)sum;
      },
      &argument, MT_PRIORITY_LOW);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(MTThreadRunning(t), 0);
  EXPECT_EQ(MTThreadWait(t), 0);  // never started: nothing to wait for
  MTThreadSetArgs(t, 3, (void *)1, (void *)2, (void *)3);
  EXPECT_EQ(MTThreadArgCount(t), 3);
  EXPECT_EQ(MTThreadGetArg(t, 2), (void *)3);
  EXPECT_EQ(RunAndWait(t), 48);
  EXPECT_EQ(MTThreadExitCode(t), 48);
  EXPECT_EQ(seenSelf.load(), t);
  EXPECT_EQ(inMain.load(), 0);
  // Ended but not joined: the next start joins the old thread first.
  MTThreadSetArgs(t, 1, (void *)10);
  EXPECT_EQ(MTThreadRun(t), 0);
  ASSERT_TRUE(WaitUntil([&] { return runs.load() == 2; }));
  ASSERT_TRUE(WaitUntil([&] { return MTThreadRunning(t) == 0; }));
  EXPECT_EQ(MTThreadRun(t), 0);
  EXPECT_EQ(MTThreadWait(t), 52);
  EXPECT_EQ(runs.load(), 3);

  EXPECT_EQ(MTSysMainThread(), 1);
  EXPECT_NE(MTSysGetThreadID(), nullptr);  // the main thread's record
  EXPECT_NE(MTSysGetThreadID(), t);
  // An index beyond the list raises "not found".
  static MTThread rec;
  rec = t;
  EXPECT_EQ(RunInCkptFrame([](void *) { MTThreadGetArg(rec, 1); }, nullptr), KXe_NOTFOUND);
  MTThreadDestroy(t);
}

TEST(MtThread, RunOnARunningThreadChangesNothing) {
  static MTSemaphore hold;
  static std::atomic<int> runs;
  runs = 0;
  hold = MTCreateSemaphore(1, 0);
  MTThread t = MTThreadCreate(
      [](MTThread, void *) -> int32_t {
        runs++;
        MTSemaphoreWait(hold);
        return 7;
      },
      nullptr, MT_PRIORITY_HIGH);  // a raise refused for lack of privilege is no failure
  EXPECT_EQ(MTThreadRun(t), 0);
  EXPECT_NE(MTThreadRun(t), 0);
  EXPECT_EQ(MTThreadRunning(t), 1);
  MTSemaphoreSignal(hold);
  EXPECT_EQ(MTThreadWait(t), 7);
  EXPECT_EQ(runs.load(), 1);
  MTThreadDestroy(t);
  MTDestroySemaphore(hold);
}

TEST(MtThread, AFailureNoFrameTookBecomesTheExitCodeAndANullFunctionIsReported) {
  MTThread t = MTThreadCreate(
      [](MTThread, void *) -> int32_t {
        CkptRecover(KXe_BADARG);
        return 5;
      },
      nullptr, MT_PRIORITY_NORMAL);
  EXPECT_EQ(RunAndWait(t), KXe_BADARG);
  MTThreadDestroy(t);

  MTThread n = MTThreadCreate(nullptr, nullptr, MT_PRIORITY_NORMAL);
  DbCapture capture(1);
  EXPECT_EQ(RunAndWait(n), 0);
  EXPECT_TRUE(capture.contains("null thread func before execution")) << capture.text();
  MTThreadDestroy(n);
}

// A process restricted to fewer processors than the machine has (taskset, a
// container's CPU set) sizes its pools to those: a child pinned to one and
// to two processors counts one and two.
TEST(MtThread, ProcessorCountFollowsTheAffinityMask) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; c++)
    if (CPU_ISSET(c, &allowed))
      cpus.push_back(c);
  for (size_t want = 1; want <= 2 && want <= cpus.size(); want++) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      cpu_set_t some;
      CPU_ZERO(&some);
      for (size_t k = 0; k < want; k++)
        CPU_SET(cpus[k], &some);
      if (sched_setaffinity(0, sizeof some, &some) != 0)
        _exit(2);
      _exit(OPALmt_ThreadOp(nullptr, OPALMT_NUMPROCESSORS) == (int32_t)want ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << want << " processors";
  }
}

TEST(MtThread, PlatformOperationsAnswerForTheRecordAndTheCaller) {
  OPALmtThread r = OPALmt_AllocThread(nullptr, MT_PRIORITY_NORMAL, 0, 0);
  EXPECT_EQ(OPALmt_ThreadOp(r, OPALMT_RUNNING), 0);
  EXPECT_EQ(OPALmt_ThreadOp(r, OPALMT_KILL), 0);  // never started: nothing happens
  EXPECT_EQ(OPALmt_ThreadOp(r, OPALMT_ISCALLER), 0);
  EXPECT_EQ(OPALmt_ThreadOp(r, OPALMT_JOIN), 0);
  OPALmt_FreeThread(r);
  // The processors the process may use, as nproc(1) counts them.
  FILE *nproc = popen("nproc", "r");
  ASSERT_NE(nproc, nullptr);
  int usable = 0;
  EXPECT_EQ(fscanf(nproc, "%d", &usable), 1);
  pclose(nproc);
  EXPECT_EQ(OPALmt_ThreadOp(nullptr, OPALMT_NUMPROCESSORS), usable);
  EXPECT_EQ(MTSysNumProcessors(), usable);
  EXPECT_EQ(OPALmt_ThreadOp(nullptr, OPALMT_CALLERID), (int32_t)gettid());
  EXPECT_EQ(OPALmt_ThreadOp(nullptr, OPALMT_ISMAIN), 1);
  EXPECT_EQ(OPALmt_ThreadOp(nullptr, 99), 0);

  static std::atomic<int> isCaller, id;
  MTThread t = MTThreadCreate(
      [](MTThread self, void *) -> int32_t {
        isCaller = MTThreadRunning(self) && MTSysMainThread() == 0;
        id = OPALmt_ThreadOp(nullptr, OPALMT_CALLERID);
        return 0;
      },
      nullptr, MT_PRIORITY_NORMAL);
  RunAndWait(t);
  EXPECT_EQ(isCaller.load(), 1);
  EXPECT_NE(id.load(), (int)gettid());
  MTThreadDestroy(t);
}

// ---- stopping threads ----------------------------------------------------

struct StopCase {
  const char *name;
  int32_t (*body)(MTThread, void *);
};

MTSemaphore gStopSem;
MTSignal gStopSignal;
MTLock gStopLock;
MTConditionVar gStopCond;
MTSlot gStopSlot;
std::atomic<int> gStopReached;

void EnterStopWait() {
  static int value;
  MTSlotSet(gStopSlot, &value);
  gStopReached = 1;
}

TEST(MtStop, AStopEndsAThreadInEachKindOfWaitAndTheRecordRunsAgain) {
  gStopSem = MTCreateSemaphore(1, 0);
  gStopSignal = MTCreateSignal();
  gStopLock = MTCreateLock();
  gStopCond = MTCreateConditionVar();
  gStopSlot = MTSlotCreate(0, CountingCleanup, nullptr);
  const StopCase cases[] = {
      {"semaphore",
       [](MTThread, void *) -> int32_t {
         EnterStopWait();
         MTSemaphoreWait(gStopSem);
         return 1;
       }},
      {"signal",
       [](MTThread, void *) -> int32_t {
         EnterStopWait();
         MTSignalWait(gStopSignal);
         return 1;
       }},
      {"condition",
       [](MTThread, void *) -> int32_t {
         MTLockLock(gStopLock);
         EnterStopWait();
         for (;;)
           MTConditionVarWaitAndUnlock(gStopCond, gStopLock);
         return 1;
       }},
      {"join",
       [](MTThread, void *) -> int32_t {
         MTThread inner = MTThreadCreate(
             [](MTThread, void *) -> int32_t {
               MTSemaphoreWait(gStopSem);
               return 0;
             },
             nullptr, MT_PRIORITY_NORMAL);
         MTThreadSetArgs(MTSysGetThreadID(), 1, inner);
         MTThreadRun(inner);
         EnterStopWait();
         MTThreadWait(inner);
         return 1;
       }},
  };
  for (const StopCase &c : cases) {
    SCOPED_TRACE(c.name);
    gCleanups = 0;
    gStopReached = 0;
    MTThread t = MTThreadCreate(c.body, nullptr, MT_PRIORITY_NORMAL);
    MTThreadRun(t);
    ASSERT_TRUE(WaitUntil([] { return gStopReached.load() == 1; }));
    auto start = std::chrono::steady_clock::now();
    MTThreadStop(t);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(MTThreadRunning(t), 0);
    EXPECT_LT(took, std::chrono::milliseconds(MT_STOP_GRACE_MS));
    EXPECT_EQ(gCleanups.load(), 1);  // its slot value was discarded once
    EXPECT_EQ(MTThreadExitCode(t), 0);
    if (MTThreadArgCount(t) == 1) {  // the join case: end the inner thread too
      MTThread inner = (MTThread)MTThreadGetArg(t, 0);
      MTSemaphoreSignal(gStopSem);
      MTThreadWait(inner);
      MTThreadDestroy(inner);
    }
    if (c.body == cases[2].body) {  // a stopped condition wait lets the lock go
      EXPECT_EQ(WaitUntil([] {
                  std::atomic<int> taken{0};
                  std::thread probe([&] {
                    taken = MTLockTryLock(gStopLock);
                    if (taken)
                      MTLockUnlock(gStopLock);
                  });
                  probe.join();
                  return taken.load() == 1;
                }, 100),
                true);
    }
    MTThreadDestroy(t);
  }
  // A stopped record can be started again.
  MTThread again = MTThreadCreate(cases[0].body, nullptr, MT_PRIORITY_NORMAL);
  gStopReached = 0;
  MTThreadRun(again);
  ASSERT_TRUE(WaitUntil([] { return gStopReached.load() == 1; }));
  MTThreadStop(again);
  for (int run = 0; run < 2; run++) {  // each run can be stopped again
    gStopReached = 0;
    MTThreadRun(again);
    ASSERT_TRUE(WaitUntil([] { return gStopReached.load() == 1; }));
    if (run == 1)
      break;
    auto start = std::chrono::steady_clock::now();
    MTThreadStop(again);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(MT_STOP_GRACE_MS));
    EXPECT_EQ(MTThreadRunning(again), 0);
  }
  MTSemaphoreSignal(gStopSem);
  EXPECT_EQ(MTThreadWait(again), 1);
  MTThreadDestroy(again);

  MTSlotDestroy(gStopSlot);
  MTDestroyConditionVar(gStopCond);
  MTDestroyLock(gStopLock);
  MTDestroySignal(gStopSignal);
  MTDestroySemaphore(gStopSem);
}

// The frames a stop unwinds: each runs its armed actions, newest first, and
// none carries on, not even one that would absorb a failure.
int gActionOrder[8];
std::atomic<int> gActionCount, gCarriedOn;
void NoteAction(int32_t id) { gActionOrder[gActionCount++] = id; }

void InnerFrameThatWaits() {
  if (CKPT_BEGIN()) {
    CkptSuckCode(nullptr);  // would absorb an ordinary failure and carry on
    gCarriedOn++;
    return;
  }
  CkptArm1I(0, NoteAction, 2);
  CkptArm1I(1, NoteAction, 3);
  EnterStopWait();
  MTSemaphoreWait(gStopSem);
  CkptEnd();
  gCarriedOn++;
}

int32_t OuterFrameThread(MTThread, void *) {
  if (CKPT_BEGIN()) {
    gCarriedOn++;
    return CkptLatchCode();
  }
  CkptArm1I(0, NoteAction, 1);
  InnerFrameThatWaits();
  CkptEnd();
  gCarriedOn++;
  return 9;
}

TEST(MtStop, AStopRunsEveryArmedActionAndNoFrameCarriesOn) {
  gStopSem = MTCreateSemaphore(1, 0);
  gStopSlot = MTSlotCreate(0, nullptr, nullptr);
  gActionCount = 0;
  gCarriedOn = 0;
  gStopReached = 0;
  MTThread t = MTThreadCreate(OuterFrameThread, nullptr, MT_PRIORITY_NORMAL);
  MTThreadRun(t);
  ASSERT_TRUE(WaitUntil([] { return gStopReached.load() == 1; }));
  MTThreadStop(t);
  EXPECT_EQ(MTThreadRunning(t), 0);
  ASSERT_EQ(gActionCount.load(), 3);
  EXPECT_EQ(gActionOrder[0], 3);
  EXPECT_EQ(gActionOrder[1], 2);
  EXPECT_EQ(gActionOrder[2], 1);
  EXPECT_EQ(gCarriedOn.load(), 0);
  EXPECT_EQ(MTThreadExitCode(t), 0);
  // The same thread run to its end takes the ordinary path.
  gActionCount = 0;
  gStopReached = 0;
  MTSemaphoreSignal(gStopSem);
  EXPECT_EQ(RunAndWait(t), 9);
  EXPECT_EQ(gActionCount.load(), 1);  // only the always-action
  EXPECT_EQ(gCarriedOn.load(), 2);
  MTThreadDestroy(t);
  MTSlotDestroy(gStopSlot);
  MTDestroySemaphore(gStopSem);
}

TEST(MtStop, AKillProtectedRegionFinishesBeforeTheStopTakesEffect) {
  static MTSemaphore inside, release, after;
  static std::atomic<int> protectedDone, reachedAfter;
  inside = MTCreateSemaphore(1, 0);
  release = MTCreateSemaphore(1, 0);
  after = MTCreateSemaphore(1, 0);
  protectedDone = 0;
  reachedAfter = 0;
  MTThread t = MTThreadCreate(
      [](MTThread, void *) -> int32_t {
        MTKillProtect();
        MTSemaphoreSignal(inside);
        MTSemaphoreWait(release);  // protected: a pending stop does not end it here
        protectedDone = 1;
        MTKillUnprotect();
        reachedAfter = 1;
        MTSemaphoreWait(after);  // the stop takes effect here
        return 1;
      },
      nullptr, MT_PRIORITY_NORMAL);
  MTThreadRun(t);
  MTSemaphoreWait(inside);
  std::thread releaser([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    MTSemaphoreSignal(release);
  });
  MTThreadStop(t);  // waits for the protected region to end
  releaser.join();
  EXPECT_EQ(protectedDone.load(), 1);
  EXPECT_EQ(MTThreadRunning(t), 0);
  EXPECT_EQ(reachedAfter.load(), 1);
  MTThreadDestroy(t);
  MTDestroySemaphore(after);
  MTDestroySemaphore(release);
  MTDestroySemaphore(inside);
}

TEST(MtStop, AThreadThatNeverWaitsIsLeftRunningAndFreesItsRecordItself) {
  static std::atomic<int> spin, started;
  static MTSlot slot;
  spin = 1;
  started = 0;
  gCleanups = 0;
  slot = MTSlotCreate(8, CountingCleanup, nullptr);
  MTThread t = MTThreadCreate(
      [](MTThread, void *) -> int32_t {
        MTSlotGet(slot);
        started = 1;
        while (spin.load())
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return 3;
      },
      nullptr, MT_PRIORITY_NORMAL);
  MTThreadRun(t);
  ASSERT_TRUE(WaitUntil([] { return started.load() == 1; }));
  {
    DbCapture capture(1);
    MTThreadStop(t);
    EXPECT_TRUE(capture.contains("did not stop within")) << capture.text();
  }
  EXPECT_EQ(MTThreadRunning(t), 1);
  EXPECT_NE(MTThreadRun(t), 0);
  EXPECT_EQ(gCleanups.load(), 0);  // a running thread's values are its own
  MTThreadDestroy(t);  // the record now belongs to the thread
  EXPECT_EQ(gCleanups.load(), 0);
  spin = 0;
  EXPECT_TRUE(WaitUntil([] { return gCleanups.load() == 1; }));
  MTSlotDestroy(slot);
}

TEST(MtStop, AGroupStopEndsAllItsWaitingThreadsWithinOneGracePeriod) {
  static MTSemaphore never;
  static std::atomic<int> waiting;
  never = MTCreateSemaphore(1, 0);
  waiting = 0;
  MTGroup g = MTGroupCreate(MT_PRIORITY_NORMAL);
  MTGroupAddThreads(
      g,
      [](MTThread, void *) -> int32_t {
        waiting++;
        MTSemaphoreWait(never);
        return 0;
      },
      nullptr, 4);
  MTGroupRun(g);
  ASSERT_TRUE(WaitUntil([] { return waiting.load() == 4; }));
  MTGroupStop(g);
  EXPECT_EQ(MTGroupRunning(g), 0);
  EXPECT_EQ(MTGroupNumThreads(g), 4);  // the records stay
  MTGroupClear(g);
  EXPECT_EQ(MTGroupNumThreads(g), 0);
  MTGroupDestroy(g);
  MTDestroySemaphore(never);
}

// ---- thread kits ---------------------------------------------------------

// What a thread saw of its kit, its stack and its alternate signal stack.
struct KitView {
  uintptr_t low, high, stack, alt;
};

KitView SeeKit() {
  MTKitStats s;
  MTKitGetStatsForTest(&s);
  volatile char local = 0;
  stack_t ss;
  sigaltstack(nullptr, &ss);
  return {s.low, s.high, (uintptr_t)&local, (ss.ss_flags & SS_DISABLE) ? 0 : (uintptr_t)ss.ss_sp};
}

int32_t KitsHeld() {
  MTKitStats s;
  MTKitGetStatsForTest(&s);
  return s.made - s.free;
}

std::vector<KitView> gKitViews;
std::atomic<int> gKitArrived;
MTSemaphore gKitGo;

// Records its view, then holds its kit until the test lets every thread of the run go.
int32_t KitWorker(MTThread self, void *) {
  const int32_t i = MTGroupGetThreadIndex((MTGroup)MTThreadGetArg(self, 0));
  gKitViews[i] = SeeKit();
  gKitArrived++;
  MTSemaphoreWait(gKitGo);
  return 0;
}

// Runs the group's threads until all hold their kits, checks each has one of its own that
// holds its stack and alternate stack; returns the kits' low ends, sorted.
std::vector<uintptr_t> RunHoldingKits(MTGroup g, int32_t n, const char *what) {
  gKitViews.assign(n, KitView{});
  gKitArrived = 0;
  MTGroupRun(g);
  EXPECT_TRUE(WaitUntil([n] { return gKitArrived.load() == n; })) << what;
  std::vector<uintptr_t> kits;
  for (int32_t i = 0; i < n; i++) {
    const KitView &v = gKitViews[i];
    EXPECT_NE(v.low, 0u) << what << ": thread " << i << " has no kit";
    EXPECT_TRUE(v.stack > v.low && v.stack < v.high) << what << ": thread " << i;
    if (v.alt) {  // the crash filter is installed
      EXPECT_TRUE(v.alt > v.low && v.alt < v.high) << what << ": thread " << i;
    }
    for (int32_t j = 0; j < i; j++)
      EXPECT_TRUE(v.high <= gKitViews[j].low || gKitViews[j].high <= v.low)
          << what << ": threads " << j << " and " << i << " share a kit";
    kits.push_back(v.low);
  }
  std::sort(kits.begin(), kits.end());
  return kits;
}

void LetKitWorkersGo(MTGroup g, int32_t n) {
  for (int32_t i = 0; i < n; i++)
    MTSemaphoreSignal(gKitGo);
  MTGroupWait(g);
}

TEST(MtKit, AGroupsThreadsRunOnKitsOfTheirOwnAndTheNextRunTakesTheSameOnesAgain) {
  MTKitStats before;
  MTKitGetStatsForTest(&before);
  const int32_t held = before.made - before.free;
  // More threads than there are free kits: the run has to make the rest.
  const int32_t n = before.free + 4;
  gKitGo = MTCreateSemaphore(n, 0);
  MTGroup g = MTGroupCreate(MT_PRIORITY_NORMAL);
  MTGroupSetData(g, g);
  ASSERT_EQ(MTGroupAddThreads(g, KitWorker, nullptr, n), 1);
  std::vector<uintptr_t> first;
  for (int run = 0; run < 3; run++) {
    const std::string what = "run " + std::to_string(run);
    std::vector<uintptr_t> kits = RunHoldingKits(g, n, what.c_str());
    EXPECT_EQ(KitsHeld(), held + n) << what;
    LetKitWorkersGo(g, n);
    EXPECT_EQ(KitsHeld(), held) << what << ": kits not given back at the join";
    if (run == 0)
      first = kits;
    else
      EXPECT_EQ(kits, first) << what << " took other kits";
  }
  MTKitStats after;
  MTKitGetStatsForTest(&after);
  EXPECT_EQ(after.made - before.made, 4);
  EXPECT_EQ(after.mappings - before.mappings, 1) << "the missing kits come in one mapping";
  MTGroupDestroy(g);
  MTDestroySemaphore(gKitGo);
}

TEST(MtKit, AThreadLeftRunningKeepsItsKitAndNoLaterStartTakesIt) {
  static std::atomic<int> spin, started, ended;
  static KitView mine;
  spin = 1;
  started = ended = 0;
  // A run of one leaves at least one kit free for the lone thread.
  gKitGo = MTCreateSemaphore(64, 0);
  MTGroup one = MTGroupCreate(MT_PRIORITY_NORMAL);
  MTGroupSetData(one, one);
  MTGroupAddThreads(one, KitWorker, nullptr, 1);
  RunHoldingKits(one, 1, "the run of one");
  LetKitWorkersGo(one, 1);
  MTGroupDestroy(one);
  MTThread t = MTThreadCreate(
      [](MTThread, void *) -> int32_t {
        mine = SeeKit();
        started = 1;
        while (spin.load())  // never a wait of the thread layer: a stop cannot end it
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ended = 1;
        return 0;
      },
      nullptr, MT_PRIORITY_NORMAL);
  MTThreadRun(t);
  ASSERT_TRUE(WaitUntil([] { return started.load() == 1; }));
  ASSERT_NE(mine.low, 0u) << "a lone thread takes a free kit";
  {
    DbCapture capture(1);
    MTThreadDestroy(t);  // left running: the record is the thread's now
    EXPECT_TRUE(capture.contains("did not stop within")) << capture.text();
  }
  const int32_t held = KitsHeld();
  MTKitStats free;
  MTKitGetStatsForTest(&free);
  const int32_t n = free.free + 2;
  MTGroup g = MTGroupCreate(MT_PRIORITY_NORMAL);
  MTGroupSetData(g, g);
  MTGroupAddThreads(g, KitWorker, nullptr, n);
  std::vector<uintptr_t> kits = RunHoldingKits(g, n, "the later run");
  EXPECT_EQ(std::count(kits.begin(), kits.end(), mine.low), 0)
      << "a later start took the kit of a thread still running";
  LetKitWorkersGo(g, n);
  MTGroupDestroy(g);
  spin = 0;
  ASSERT_TRUE(WaitUntil([] { return ended.load() == 1; }));
  EXPECT_EQ(KitsHeld(), held) << "the thread left running keeps its kit after its end";
  MTDestroySemaphore(gKitGo);
}

// ---- locks ---------------------------------------------------------------

TEST(MtLock, ALockIsReentrantForItsHolderOnly) {
  static MTLock lock;
  lock = MTCreateLock();
  MTLockLock(lock);
  EXPECT_EQ(MTLockTryLock(lock), 1);  // the holder may take it again
  static std::atomic<int> otherTook;
  otherTook = -1;
  MTThread t = MTThreadCreate(
      [](MTThread, void *) -> int32_t {
        otherTook = MTLockTryLock(lock);
        if (otherTook)
          MTLockUnlock(lock);
        return 0;
      },
      nullptr, MT_PRIORITY_NORMAL);
  RunAndWait(t);
  EXPECT_EQ(otherTook.load(), 0);
  MTLockUnlock(lock);
  MTLockUnlock(lock);
  RunAndWait(t);
  EXPECT_EQ(otherTook.load(), 1);
  MTThreadDestroy(t);
  MTDestroyLock(lock);
}

TEST(MtLock, CriticalSectionsKeepACounterExact) {
  static MTCriticalSection cs;
  static int64_t counter;
  cs = MTCreateCriticalSection();
  counter = 0;
  MTGroup g = MTGroupCreate(MT_PRIORITY_NORMAL);
  MTGroupAddThreads(
      g,
      [](MTThread, void *) -> int32_t {
        for (int i = 0; i < 50000; i++) {
          MTEnterCS(cs);
          MTEnterCS(cs);
          counter++;
          MTLeaveCS(cs);
          MTLeaveCS(cs);
        }
        return 0;
      },
      nullptr, 4);
  MTGroupRun(g);
  MTGroupWait(g);
  EXPECT_EQ(counter, 200000);
  MTGroupDestroy(g);
  MTDestroyCriticalSection(cs);
}

TEST(MtLock, ReadersShareTheLockAndAWriterHasItAlone) {
  static MTRWLock rw;
  static MTSemaphore bothIn;
  static std::atomic<int> readers, maxReaders, writerSawReaders;
  rw = MTCreateRWLock();
  bothIn = MTCreateSemaphore(2, 0);
  readers = 0;
  maxReaders = 0;
  writerSawReaders = 0;
  MTGroup g = MTGroupCreate(MT_PRIORITY_NORMAL);
  MTGroupAddThreads(
      g,
      [](MTThread, void *) -> int32_t {
        MTRWLockReadBegin(rw);
        int n = ++readers;
        int m = maxReaders.load();
        while (n > m && !maxReaders.compare_exchange_weak(m, n)) {
        }
        // Both readers must be inside together before either leaves.
        MTSemaphoreSignal(bothIn);
        WaitUntil([] { return maxReaders.load() == 2; }, 5000);
        readers--;
        MTRWLockReadEnd(rw);
        return 0;
      },
      nullptr, 2);
  MTGroupRun(g);
  MTSemaphoreWait(bothIn);
  MTSemaphoreWait(bothIn);
  MTRWLockWriteBegin(rw);  // waits until both readers are out
  writerSawReaders = readers.load();
  MTRWLockWriteEnd(rw);
  MTGroupWait(g);
  EXPECT_EQ(maxReaders.load(), 2);
  EXPECT_EQ(writerSawReaders.load(), 0);
  MTGroupDestroy(g);
  MTDestroySemaphore(bothIn);
  MTDestroyRWLock(rw);
}

// A semaphore gives no count beyond its maximum; a signal holds at most one
// set.  Each case releases once more than it can hold before the waiter
// starts, lets the waiter pass what it holds, then releases once more.
struct CountingCase {
  const char *name;
  void *(*make)();
  void (*release)(void *);
  void (*wait)(void *);
  void (*destroy)(void *);
  int held;  // what the object holds after its early releases
};
const CountingCase kCountingCases[] = {
    {"semaphore", [] { return (void *)MTCreateSemaphore(2, 1); },
     [](void *o) { MTSemaphoreSignal((MTSemaphore)o); },
     [](void *o) { MTSemaphoreWait((MTSemaphore)o); },
     [](void *o) { MTDestroySemaphore((MTSemaphore)o); }, 2},
    {"signal", [] { return (void *)MTCreateSignal(); },
     [](void *o) { MTSignalSignal((MTSignal)o); },
     [](void *o) { MTSignalWait((MTSignal)o); },
     [](void *o) { MTDestroySignal((MTSignal)o); }, 1},
};

TEST(MtLock, SemaphoresAndSignalsHoldNoMoreThanTheirMaximum) {
  static const CountingCase *cur;
  static void *object;
  static std::atomic<int> passed;
  for (const CountingCase &c : kCountingCases) {
    SCOPED_TRACE(c.name);
    cur = &c;
    object = c.make();
    passed = 0;
    c.release(object);
    c.release(object);  // one more than it can hold: refused
    MTThread t = MTThreadCreate(
        [](MTThread, void *) -> int32_t {
          for (int i = 0; i <= cur->held; i++) {
            cur->wait(object);
            passed++;
          }
          return 0;
        },
        nullptr, MT_PRIORITY_NORMAL);
    MTThreadRun(t);
    ASSERT_TRUE(WaitUntil([&] { return passed.load() == c.held; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(passed.load(), c.held);  // the refused release gave nothing more
    c.release(object);
    MTThreadWait(t);
    EXPECT_EQ(passed.load(), c.held + 1);
    MTThreadDestroy(t);
    c.destroy(object);
  }

  struct Bad {
    int32_t maximum, initial;
  };
  for (Bad b : {Bad{0, 0}, Bad{2, 3}, Bad{2, -1}, Bad{-1, 0}}) {
    static Bad bad;
    static MTSemaphore made;
    bad = b;
    made = (MTSemaphore)1;
    EXPECT_EQ(RunInCkptFrame([](void *) { made = MTCreateSemaphore(bad.maximum, bad.initial); },
                             nullptr),
              KXe_FAILED)
        << b.maximum << " " << b.initial;
    EXPECT_EQ(made, (MTSemaphore)1);
  }
}

TEST(MtLock, WakingAllReleasesEveryWaiterAndWakingOneReleasesOne) {
  static MTLock lock;
  static MTConditionVar cv;
  static int tickets, waiting, done;
  lock = MTCreateLock();
  cv = MTCreateConditionVar();
  tickets = waiting = done = 0;
  MTGroup g = MTGroupCreate(MT_PRIORITY_NORMAL);
  MTGroupAddThreads(
      g,
      [](MTThread, void *) -> int32_t {
        MTLockLock(lock);
        waiting++;
        while (tickets == 0)
          MTConditionVarWaitAndUnlock(cv, lock);
        tickets--;
        done++;
        MTLockUnlock(lock);
        return 0;
      },
      nullptr, 4);
  MTGroupRun(g);
  auto count = [](int *p) {
    MTLockLock(lock);
    int v = *p;
    MTLockUnlock(lock);
    return v;
  };
  ASSERT_TRUE(WaitUntil([&] { return count(&waiting) == 4; }));
  MTLockLock(lock);
  tickets = 1;
  MTConditionVarSignal(cv);
  MTLockUnlock(lock);
  ASSERT_TRUE(WaitUntil([&] { return count(&done) == 1; }));
  MTLockLock(lock);
  tickets = 3;
  MTConditionVarSignalAll(cv);
  MTLockUnlock(lock);
  MTGroupWait(g);
  EXPECT_EQ(done, 4);
  MTGroupDestroy(g);
  MTDestroyConditionVar(cv);
  MTDestroyLock(lock);
}

#ifndef NDEBUG
TEST(MtLock, AConditionWaitWithTheLockHeldTwiceIsRefused) {
  static MTLock lock;
  static MTConditionVar cv;
  lock = MTCreateLock();
  cv = MTCreateConditionVar();
  MTLockLock(lock);
  MTLockLock(lock);
  DbCapture capture(1);
  EXPECT_EQ(RunInCkptFrame([](void *) { MTConditionVarWaitAndUnlock(cv, lock); }, nullptr),
            KXe_FAILED);
  EXPECT_TRUE(capture.contains("#[fail] <opalv>:")) << capture.text();
  MTLockUnlock(lock);
  MTLockUnlock(lock);
  MTDestroyConditionVar(cv);
  MTDestroyLock(lock);
}
#endif

// ---- NUMA placement ------------------------------------------------------

std::string AffinityOf(const cpu_set_t &set) {
  std::string s;
  for (int c = 0; c < 64; c++)
    s += CPU_ISSET(c, &set) ? '1' : '0';
  return s;
}

std::string MaskText(uint64_t mask) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c = 0; c < 64; c++)
    if (mask >> c & 1)
      CPU_SET(c, &set);
  return AffinityOf(set);
}

// Each thread records its own affinity at the index of its record.
struct AffinityRun {
  MTThread threads[16];
  std::string seen[16];
  int count;
};
AffinityRun *gAffinity;

int32_t RecordAffinity(MTThread self, void *) {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  for (int i = 0; i < gAffinity->count; i++)
    if (gAffinity->threads[i] == self)
      gAffinity->seen[i] = AffinityOf(set);
  return 0;
}

void RunAll(AffinityRun &run) {
  for (int i = 0; i < run.count; i++)
    MTThreadRun(run.threads[i]);
  for (int i = 0; i < run.count; i++)
    MTThreadWait(run.threads[i]);
}

std::string OwnAffinity() {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  return AffinityOf(set);
}

TEST(MtNuma, OnAOneNodeMachineNothingIsPlaced) {
  std::ifstream online("/sys/devices/system/node/online");
  std::string text;
  if (!(online >> text) || text != "0")
    GTEST_SKIP() << "this machine has NUMA nodes " << text;
  EXPECT_EQ(MTSysNumaNodeCount(), 0);
  EXPECT_EQ(MTSysNumaNodeProcessorCount(0), 0);
  EXPECT_EQ(MTSysNumaNodeProcessorMask(0), 0u);
  AffinityRun run;
  run.count = 3;
  gAffinity = &run;
  MTCreateThreads(run.threads, 3, RecordAffinity, nullptr, MT_PRIORITY_NORMAL, 255);
  RunAll(run);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(run.seen[i], OwnAffinity()) << i;
    MTThreadDestroy(run.threads[i]);
  }
}

const char kFakeNumaVar[] = "BREVIK_NUMA_SYSFS";

// True when the processors 0-7 of the fake layout exist for this process.
bool HasEightProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0)
    return false;
  for (int c = 0; c < 8; c++)
    if (!CPU_ISSET(c, &set))
      return false;
  return true;
}

// The requested masks, as the "numa" channel logs them, in thread order.
std::vector<std::string> LoggedMasks(const std::string &log, const char *who) {
  std::vector<std::string> masks;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line))
    if (line.find(who) != std::string::npos && line.find("mask:") != std::string::npos)
      masks.push_back(line.substr(line.find("mask:") + 5));
  return masks;
}

// In a child process whose NUMA facts come from a two-node, four-processor
// layout (the facts are read once per process).
void CheckFakeTwoNodeLayout() {
  ASSERT_EQ(MTSysNumaNodeCount(), 2);
  EXPECT_EQ(MTSysNumaNodeProcessorCount(0), 4);
  EXPECT_EQ(MTSysNumaNodeProcessorCount(1), 4);
  EXPECT_EQ(MTSysNumaNodeProcessorMask(0), 0x0Fu);
  EXPECT_EQ(MTSysNumaNodeProcessorMask(1), 0xF0u);
  EXPECT_EQ(MTSysNumaNodeProcessorCount(2), 0);
  EXPECT_EQ(OPALmt_ThreadOp(nullptr, OPALMT_NODEQUERY + OPALMT_NODEMASKLOW + 1), 0xF0);
  EXPECT_EQ(OPALmt_ThreadOp(nullptr, OPALMT_NODEQUERY + OPALMT_NODEMASKHIGH + 1), 0);
  EXPECT_EQ(OPALmt_ThreadOp(nullptr, OPALMT_NODEQUERY + OPALMT_NODEPROCS + 2), 0);
  const bool real = HasEightProcessors();
  if (!real)
    printf("note: fewer than 8 processors here; checking the requested masks only\n");
  const std::string n0 = MaskText(0x0F), n1 = MaskText(0xF0), plain = OwnAffinity();
  DBselect("numa", DB_ON);

  // A group fills node 0, then node 1, then starts again at node 0.
  {
    AffinityRun run;
    run.count = 10;
    gAffinity = &run;
    MTGroup g = MTGroupCreate(MT_PRIORITY_NORMAL);
    DbCapture capture(1);
    MTGroupAddThreads(g, RecordAffinity, nullptr, 10);
    for (int i = 0; i < 10; i++)
      run.threads[i] = MTGroupGetThread(g, i);
    std::vector<std::string> logged = LoggedMasks(capture.text(), "MTGroupAddThreads");
    const char *want[10] = {"000000000000000F", "000000000000000F", "000000000000000F",
                            "000000000000000F", "00000000000000F0", "00000000000000F0",
                            "00000000000000F0", "00000000000000F0", "000000000000000F",
                            "000000000000000F"};
    ASSERT_EQ(logged.size(), 10u) << capture.text();
    for (int i = 0; i < 10; i++)
      EXPECT_EQ(logged[i], want[i]) << i;
    EXPECT_TRUE(capture.contains("MTGroupAddThreads: thread 4 node:1 proc:0 mask:00000000000000F0"))
        << capture.text();
    RunAll(run);
    if (real) {
      for (int i = 0; i < 10; i++)
        EXPECT_EQ(run.seen[i], (i >= 4 && i < 8) ? n1 : n0) << i;
    }
    MTGroupDestroy(g);
  }

  // Affinity 255 fills the nodes once; threads beyond them are not placed.
  {
    AffinityRun run;
    run.count = 10;
    gAffinity = &run;
    DbCapture capture(1);
    EXPECT_EQ(MTCreateThreads(run.threads, 10, RecordAffinity, nullptr, MT_PRIORITY_NORMAL, 255),
              10);
    EXPECT_TRUE(capture.contains("MTCreateThreads:10 affinity:ff numaNodes:2")) << capture.text();
    std::vector<std::string> logged = LoggedMasks(capture.text(), "MTCreateThreads: thread");
    ASSERT_EQ(logged.size(), 8u) << capture.text();
    for (int i = 0; i < 8; i++)
      EXPECT_EQ(logged[i], i < 4 ? "000000000000000F" : "00000000000000F0") << i;
    RunAll(run);
    if (real) {
      for (int i = 0; i < 10; i++)
        EXPECT_EQ(run.seen[i], i < 4 ? n0 : i < 8 ? n1 : plain) << i;
    }
    for (int i = 0; i < 10; i++)
      MTThreadDestroy(run.threads[i]);
  }

  // Affinity n puts every thread on node n-1, or on the last node.
  for (int32_t affinity : {2, 9}) {
    AffinityRun run;
    run.count = 3;
    gAffinity = &run;
    DbCapture capture(1);
    MTCreateThreads(run.threads, 3, RecordAffinity, nullptr, MT_PRIORITY_NORMAL, affinity);
    std::vector<std::string> logged = LoggedMasks(capture.text(), "MTCreateThreads: thread");
    ASSERT_EQ(logged.size(), 3u) << capture.text();
    for (const std::string &m : logged)
      EXPECT_EQ(m, "00000000000000F0");
    RunAll(run);
    if (real) {
      for (int i = 0; i < 3; i++)
        EXPECT_EQ(run.seen[i], n1) << affinity << " " << i;
    }
    for (int i = 0; i < 3; i++)
      MTThreadDestroy(run.threads[i]);
  }
  DBselect("numa", DB_OFF);
}

TEST(MtNuma, ATwoNodeLayoutPlacesThreadsNodeByNode) {
  if (getenv(kFakeNumaVar)) {  // the child
    CheckFakeTwoNodeLayout();
    return;
  }
  char dir[] = "/tmp/mt_numa_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string root = dir;
  auto put = [](const std::string &path, const char *text) {
    std::ofstream(path) << text;
  };
  mkdir((root + "/node0").c_str(), 0700);
  mkdir((root + "/node1").c_str(), 0700);
  put(root + "/online", "0-1\n");
  put(root + "/node0/cpulist", "0-3\n");
  put(root + "/node1/cpulist", "4-7\n");
  std::string out = root + "/out.txt";

  std::vector<std::string> envText;
  for (char **e = environ; *e; e++)
    if (strncmp(*e, kFakeNumaVar, sizeof kFakeNumaVar - 1) != 0)
      envText.push_back(*e);
  envText.push_back(std::string(kFakeNumaVar) + "=" + root);
  std::vector<char *> envp;
  for (std::string &s : envText)
    envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string exe = "/proc/self/exe";
  std::string filter = "--gtest_filter=MtNuma.ATwoNodeLayoutPlacesThreadsNodeByNode";
  char *argv[] = {exe.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text.str();
  EXPECT_NE(text.str().find("[  PASSED  ] 1 test"), std::string::npos) << text.str();
  if (text.str().find("note:") != std::string::npos)
    printf("%s", text.str().substr(text.str().find("note:")).c_str());
  unlink(out.c_str());
  unlink((root + "/node0/cpulist").c_str());
  unlink((root + "/node1/cpulist").c_str());
  unlink((root + "/online").c_str());
  rmdir((root + "/node0").c_str());
  rmdir((root + "/node1").c_str());
  rmdir(root.c_str());
}

// Processor lists a broken or hostile machine description may hold: ranges
// running far past the 64 processors of a node's group (up to the largest
// number there is, and past it) are clipped to the group and read at once.
struct HostileList {
  const char *cpulist;
  uint64_t mask;
  int32_t count;
};
const HostileList kHostileLists[] = {
    {"4-99999999999\n", 0xFFFFFFFFFFFFFFF0u, 60},
    {"70-99999999999999999999999\n", 0xFFFFFFFFFFFFFFC0u, 58},  // beyond a long
    {"130,64-9223372036854775807\n", 0xFFFFFFFFFFFFFFFFu, 64},   // group 1 only
};

TEST(MtNuma, HugeProcessorRangesAreClippedToTheGroup) {
  if (const char *which = getenv("MT_NUMA_CASE")) {  // the child
    const HostileList &c = kHostileLists[atoi(which)];
    ASSERT_EQ(MTSysNumaNodeCount(), 2);
    EXPECT_EQ(MTSysNumaNodeProcessorMask(0), 0x0Fu);
    EXPECT_EQ(MTSysNumaNodeProcessorMask(1), c.mask);
    EXPECT_EQ(MTSysNumaNodeProcessorCount(1), c.count);
    return;
  }
  char dir[] = "/tmp/mt_numa_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string root = dir;
  mkdir((root + "/node0").c_str(), 0700);
  mkdir((root + "/node1").c_str(), 0700);
  std::ofstream(root + "/online") << "0-1\n";
  std::ofstream(root + "/node0/cpulist") << "0-3\n";
  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  exe[n] = 0;
  for (size_t i = 0; i < sizeof kHostileLists / sizeof kHostileLists[0]; i++) {
    std::ofstream(root + "/node1/cpulist") << kHostileLists[i].cpulist;
    // A list walked processor by processor never ends: the watchdog turns
    // that into a failure.
    std::string cmd = std::string(kFakeNumaVar) + "=" + root + " MT_NUMA_CASE=" + std::to_string(i) +
                      " timeout 120 " + exe +
                      " --gtest_filter=MtNuma.HugeProcessorRangesAreClippedToTheGroup >/dev/null 2>&1";
    EXPECT_EQ(system(cmd.c_str()), 0) << kHostileLists[i].cpulist;
  }
  for (const char *f : {"/node0/cpulist", "/node1/cpulist", "/online"})
    unlink((root + f).c_str());
  rmdir((root + "/node0").c_str());
  rmdir((root + "/node1").c_str());
  rmdir(root.c_str());
}

}  // namespace
