// ctest label: thread (also run under ThreadSanitizer)
// Work queues, freelance jobs, the strided loop and waterfalls.
//
// Item, job and waterfall functions are engine code called by the workers:
// they record what they saw in atomics that the main thread checks after the
// workers were joined.
#include <brevik/ckpt.h>
#include <brevik/guid.h>
#include <brevik/heap.h>
#include <brevik/mt.h>
#include <brevik/tether.h>
#include <brevik/workq.h>
#include <brevik/xcom.h>

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "faultinject.h"

namespace {

::testing::Environment *const gWorkqEnvironment = AddStartedEnvironment(MTStartup, MTShutdown);

void *Item(intptr_t i) { return reinterpret_cast<void *>(i); }

// ---- RWorker -------------------------------------------------------------------

constexpr int kItems = 10000;

struct PassState {
  std::atomic<int> seen[kItems];
  std::atomic<int> inFinish{0};
  std::atomic<int> finishOverlaps{0};
  std::atomic<int> finishes{0};
  std::atomic<long> resultSum{0};
  std::mutex orderLock;
  std::vector<intptr_t> order;
  PassState() {
    for (auto &s : seen)
      s = 0;
  }
};

void CountItem(RWorker q, void *item, intptr_t *result, void *client) {
  PassState *st = static_cast<PassState *>(client);
  intptr_t i = reinterpret_cast<intptr_t>(item);
  st->seen[i]++;
  *result += 1;  // the word survives between items
  std::lock_guard<std::mutex> g(st->orderLock);
  st->order.push_back(i);
}

void CheckFinish(RWorker q, intptr_t result, void *client) {
  PassState *st = static_cast<PassState *>(client);
  if (st->inFinish.fetch_add(1) != 0)
    st->finishOverlaps++;
  std::this_thread::yield();  // widen the window an overlap would need
  st->finishes++;
  st->resultSum += result;
  st->inFinish--;
}

// Items 0 to n - 1 added in one batch.
void AddRange(RWorker q, intptr_t n) {
  RWorkerBatchAddWorkBegin(q);
  for (intptr_t i = 0; i < n; i++)
    RWorkerBatchAddWork(q, Item(i));
  RWorkerBatchAddWorkEnd(q);
}

TEST(RWorker, PassProcessesEachItemOnceWithoutOverlappingFinishes) {
  PassState st;
  RWorker q = RWorkerCreate(&st, CountItem, CheckFinish);
  AddRange(q, kItems);
  EXPECT_EQ(RWorkerProcessWork(q, 8), 1);
  EXPECT_FALSE(RWorkerWorkerActive(q));
  int wrong = 0;
  for (auto &s : st.seen)
    wrong += s != 1;
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(st.finishes, kItems);
  EXPECT_EQ(st.finishOverlaps, 0);
  // Each worker's word counts its items 1, 2, 3...; the finish calls see each value.
  EXPECT_GT(st.resultSum, kItems);
  RWorkerDestroy(q);
}

TEST(RWorker, OneWorkerTakesTheLastAddedFirst) {
  PassState st;
  RWorker q = RWorkerCreate(&st, CountItem, nullptr);
  for (intptr_t i = 0; i < 100; i++)
    RWorkerAddWork(q, Item(i));
  EXPECT_EQ(RWorkerProcessWork(q, 1), 1);
  std::vector<intptr_t> expect;
  for (intptr_t i = 99; i >= 0; i--)
    expect.push_back(i);
  EXPECT_EQ(st.order, expect);
  RWorkerDestroy(q);
}

// Without a finish function workers take a long list a few items at a time:
// items added meanwhile still come first, and every item comes once.
void AddingItem(RWorker q, void *item, intptr_t *result, void *client) {
  CountItem(q, item, result, client);
  if (reinterpret_cast<intptr_t>(item) == 40) {
    RWorkerAddWork(q, Item(1000));
    RWorkerAddWork(q, Item(1001));
  }
}

TEST(RWorker, ItemsAddedWhileALongListRunsComeFirst) {
  PassState st;
  RWorker q = RWorkerCreate(&st, AddingItem, nullptr);
  AddRange(q, 64);
  EXPECT_EQ(RWorkerProcessWork(q, 1), 1);
  std::vector<intptr_t> expect;
  for (intptr_t i = 63; i >= 40; i--)
    expect.push_back(i);
  expect.push_back(1001);
  expect.push_back(1000);
  for (intptr_t i = 39; i >= 0; i--)
    expect.push_back(i);
  EXPECT_EQ(st.order, expect);
  RWorkerDestroy(q);
}

TEST(RWorker, EightWorkersWithoutAFinishTakeEachItemOnce) {
  PassState st;
  RWorker q = RWorkerCreate(&st, CountItem, nullptr);
  AddRange(q, kItems);
  EXPECT_EQ(RWorkerProcessWork(q, 8), 1);
  int wrong = 0;
  for (auto &s : st.seen)
    wrong += s != 1;
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(st.order.size(), (size_t)kItems);
  RWorkerDestroy(q);
}

TEST(RWorker, NothingStartsOnAnEmptyListOrAfterTeardown) {
  PassState st;
  RWorker q = RWorkerCreate(&st, CountItem, nullptr);
  EXPECT_EQ(RWorkerWaitCompletion(q, -1), 0);  // never had workers
  EXPECT_EQ(RWorkerProcessWork(q, 4), 0);
  EXPECT_FALSE(RWorkerWorkerActive(q));
  EXPECT_EQ(RWorkerProcessWorkAsync(q, 4, 0, MT_PRIORITY_NORMAL), 0);
  EXPECT_EQ(RWorkerWorkerIndex(q), -1);
  EXPECT_EQ(RWorkerWaitForWork(), -1);
  RWorkerDestroy(q);
}

std::atomic<int> gParkedIndexOk{0};

void IndexItem(RWorker q, void *item, intptr_t *result, void *client) {
  int32_t idx = RWorkerWorkerIndex(q);
  if (idx >= 0 && idx < 3)
    gParkedIndexOk++;
  static_cast<std::atomic<int> *>(client)->fetch_add(1);
}

TEST(RWorker, WaitingWorkersParkWakeOnAdditionAndStopOnRequest) {
  std::atomic<int> done{0};
  gParkedIndexOk = 0;
  RWorker q = RWorkerCreate(&done, IndexItem, nullptr);
  EXPECT_EQ(RWorkerProcessWorkAsync(q, 3, 1, MT_PRIORITY_NORMAL), 1);
  EXPECT_TRUE(RWorkerWorkerActive(q));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(RWorkerWorkerActive(q));  // parked, not ended
  for (intptr_t i = 0; i < 50; i++)
    RWorkerAddWork(q, Item(i));
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (done < 50 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(done, 50);
  EXPECT_EQ(gParkedIndexOk, 50);
  EXPECT_EQ(RWorkerWaitCompletion(q, 0), 1);  // asks them to stop
  int32_t r = 1;
  for (int i = 0; i < 200 && r == 1; i++)
    r = RWorkerWaitCompletion(q, 63);
  EXPECT_EQ(r, 0);
  EXPECT_FALSE(RWorkerWorkerActive(q));
  RWorkerDestroy(q);
}

TEST(RWorker, AStartAfterEndedWorkersTearsTheFormerSetDown) {
  PassState st;
  RWorker q = RWorkerCreate(&st, CountItem, nullptr);
  for (int round = 0; round < 5; round++) {
    for (intptr_t i = 0; i < 20; i++)
      RWorkerAddWork(q, Item(round * 20 + i));
    EXPECT_EQ(RWorkerProcessWorkAsync(q, 4, 0, MT_PRIORITY_NORMAL), 1);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (RWorkerWorkerActive(q) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // No RWorkerWaitCompletion: the next start finds the ended set.
  }
  EXPECT_EQ(RWorkerWaitCompletion(q, -1), 0);
  for (int i = 0; i < 100; i++)
    EXPECT_EQ(st.seen[i], 1) << i;
  RWorkerDestroy(q);
}

// Rendezvous: a counter of items in progress, and of rendezvous running.
struct RendezvousState {
  std::atomic<int> inItem{0};
  std::atomic<int> inRendezvous{0};
  std::atomic<int> rendezvous{0};
  std::atomic<int> violations{0};
  std::atomic<int> items{0};
  int every;
};

// inItem counts the workers in the working part of an item; a worker that
// asks for a rendezvous has left that part (and waits outside item
// processing while another rendezvous runs).
void InRendezvous(void *data) {
  RendezvousState *st = static_cast<RendezvousState *>(data);
  if (!st)
    return;
  if (st->inRendezvous.fetch_add(1) != 0)
    st->violations++;
  if (st->inItem.load() != 0)
    st->violations++;
  std::this_thread::sleep_for(std::chrono::microseconds(200));
  if (st->inItem.load() != 0)
    st->violations++;
  st->rendezvous++;
  st->inRendezvous--;
}

void RendezvousItem(RWorker q, void *item, intptr_t *result, void *client) {
  RendezvousState *st = static_cast<RendezvousState *>(client);
  st->inItem++;
  for (int k = 0; k < 3; k++)
    std::this_thread::yield();
  st->items++;
  st->inItem--;
  if (reinterpret_cast<intptr_t>(item) % st->every == 0)
    RWorkerRendezvous(q, InRendezvous, st);
}

TEST(RWorker, RendezvousRunsWhileNoOtherItemIsInProgress) {
  for (int every : {1, 7}) {  // 1: every worker asks at once, again and again
    RendezvousState st;
    st.every = every;
    RWorker q = RWorkerCreate(&st, RendezvousItem, nullptr);
    for (intptr_t i = 0; i < 700; i++)
      RWorkerAddWork(q, Item(i));
    EXPECT_EQ(RWorkerProcessWork(q, 8), 1);
    EXPECT_EQ(st.items, 700);
    EXPECT_EQ(st.rendezvous, 700 / every);
    EXPECT_EQ(st.violations, 0) << "every " << every;
    RWorkerDestroy(q);
  }
}

TEST(RWorker, RendezvousWithOneWorkerRunsAtOnceAndOutsidersAreRefused) {
  RendezvousState st;
  st.every = 1;
  RWorker q = RWorkerCreate(&st, RendezvousItem, nullptr);
  RWorkerAddWork(q, Item(0));
  EXPECT_EQ(RWorkerProcessWork(q, 1), 1);
  EXPECT_EQ(st.rendezvous, 1);
  KxResult code = RunInCkptFrame(
      [](void *qq) { RWorkerRendezvous(static_cast<RWorker>(qq), InRendezvous, nullptr); }, q);
  EXPECT_EQ(code, KXe_BADARG);
  RWorkerDestroy(q);
}

// A worker drops its tether holdings after every item.
struct TetherItemState {
  Tether t;
  std::atomic<int> heldAtStart{0};
};

void TetherItem(RWorker q, void *item, intptr_t *result, void *client) {
  TetherItemState *st = static_cast<TetherItemState *>(client);
  if (TetherIsAcquired(st->t))
    st->heldAtStart++;
  TetherAcquireData(st->t);
}

TEST(RWorker, WorkersReleaseTetherHoldingsAfterEveryItem) {
  static int value;
  TetherItemState st;
  st.t = TetherCreate(nullptr);
  TetherSetData(st.t, &value, nullptr, 0);
  RWorker q = RWorkerCreate(&st, TetherItem, nullptr);
  for (intptr_t i = 0; i < 200; i++)
    RWorkerAddWork(q, Item(i));
  EXPECT_EQ(RWorkerProcessWork(q, 2), 1);
  EXPECT_EQ(st.heldAtStart, 0);
  RWorkerDestroy(q);
  TetherDestroy(st.t);
}

// ---- work lists ------------------------------------------------------------------

struct ListRecord {
  Ord items;  // first, as a "worklist.array" object's data needs
};

TEST(WorkList, ArrayListSlotsAndReplacingTheQueuesList) {
  const GUID *iid = GUIDLookup("worklist");
  ASSERT_NE(iid, nullptr);
  GUID expected;
  ASSERT_NE(GUIDDecode(&expected, WORKLIST_IID_TEXT), nullptr);
  EXPECT_EQ(GUIDCompare(iid, &expected), 0);

  ListRecord *rec = new ListRecord{};
  XObject list = XObjectAllocate("worklist.array", rec, iid);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(WorkListGetArray(list), &rec->items);
  EXPECT_EQ(XCOM_METHOD(list, WORKLIST_SLOT_SLOT5, WorkListSlot5Func)(list), KXe_NOTIMPL);
  EXPECT_EQ(XCOM_METHOD(list, WORKLIST_SLOT_HASITEMS, WorkListHasItemsFunc)(list), 0);
  OrdAppend(&rec->items, Item(1));
  OrdAppend(&rec->items, Item(2));
  OrdAppend(&rec->items, Item(3));
  EXPECT_EQ(XCOM_METHOD(list, WORKLIST_SLOT_HASITEMS, WorkListHasItemsFunc)(list), 1);
  EXPECT_EQ(XCOM_METHOD(list, WORKLIST_SLOT_TAKE, WorkListTakeFunc)(list), Item(3));
  XCOM_METHOD(list, WORKLIST_SLOT_CLEAR, WorkListClearFunc)(list);
  EXPECT_EQ(rec->items.count, 0u);
  EXPECT_NE(rec->items.elements, nullptr);  // storage stays

  // The queue takes the list over; additions go to its array.
  PassState st;
  RWorker q = RWorkerCreate(&st, CountItem, nullptr);
  XObject builtin = RWorkerBatchGetWorkList(q);
  EXPECT_NE(WorkListGetArray(builtin), nullptr);
  RWorkerSetWorkList(q, list);
  EXPECT_EQ(RWorkerBatchGetWorkList(q), list);
  OrdAppend(&rec->items, Item(5));
  RWorkerAddWork(q, Item(6));
  EXPECT_EQ(rec->items.count, 2u);
  EXPECT_EQ(RWorkerProcessWork(q, 1), 1);
  EXPECT_EQ(st.order, (std::vector<intptr_t>{6, 5}));
  RWorkerDestroy(q);  // releases the list: its storage is freed
  EXPECT_EQ(rec->items.elements, nullptr);
  delete rec;
}

// ---- freelance jobs ----------------------------------------------------------------

struct FreelanceState {
  std::atomic<int> jobs{0};
  std::atomic<int> completions{0};
};

void FreelanceJobFn(void *arg) {
  static_cast<FreelanceState *>(arg)->jobs++;
  std::this_thread::yield();
}

void FreelanceDoneFn(void *arg) { static_cast<FreelanceState *>(arg)->completions++; }

TEST(Freelance, JobsOfDestroyedGroupsStillRunAndComplete) {
  FreelanceState st;
  int expectedCompletions = 0;
  for (int g = 0; g < 50; g++) {
    FreelanceGroup group = FreelanceCreate();
    ASSERT_NE(group, nullptr);
    for (int j = 0; j < 20; j++) {
      int skip = j % 5 == 0;
      EXPECT_EQ(FreelanceAddJob(group, &st, FreelanceJobFn, FreelanceDoneFn, skip), 1);
      expectedCompletions += !skip;
    }
    FreelanceDestroy(group);  // most of its jobs are still pending
  }
  EXPECT_EQ(FreelanceAddJob(nullptr, &st, FreelanceJobFn, FreelanceDoneFn, 0), 1);
  expectedCompletions++;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((st.jobs < 1001 || st.completions < expectedCompletions) &&
         std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(st.jobs, 1001);
  EXPECT_EQ(st.completions, expectedCompletions);
}

// ---- MTProcessWorklist -------------------------------------------------------------------

struct LoopSeen {
  std::mutex lock;
  std::map<MTThread, std::set<intptr_t>> byThread;
  std::atomic<int> badStorage{0};
  Ord *array;
};

void LoopFn(void *element, void *data, void **elements) {
  LoopSeen *s = static_cast<LoopSeen *>(data);
  if (elements != s->array->elements)
    s->badStorage++;
  std::lock_guard<std::mutex> g(s->lock);
  s->byThread[MTSysGetThreadID()].insert(reinterpret_cast<intptr_t>(element));
}

TEST(MTProcessWorklist, ElementsGoToThreadsByAFixedStride) {
  Ord array;
  OrdInit(&array);
  for (intptr_t i = 0; i < 10; i++)
    OrdAppend(&array, Item(i));
  for (int threads : {4, 3, 4}) {  // a new count makes a new group
    LoopSeen seen;
    seen.array = &array;
    MTProcessWorklist(LoopFn, &array, threads, &seen);
    std::set<std::set<intptr_t>> got, want;
    for (auto &kv : seen.byThread)
      got.insert(kv.second);
    for (int i = 0; i < threads; i++) {
      std::set<intptr_t> share;
      for (intptr_t k = i; k < 10; k += threads)
        share.insert(k);
      want.insert(share);
    }
    EXPECT_EQ(got, want) << threads << " threads";
    EXPECT_EQ(seen.badStorage, 0);
  }
  OrdFree(&array);
}

// ---- MTPoolRun ------------------------------------------------------------------------

struct PoolSeen {
  std::vector<std::atomic<int>> runs;
  std::mutex lock;
  std::set<long> threads;  // the system's thread ids that ran a task
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  explicit PoolSeen(int n) : runs(n) {}
};

void PoolCount(void *data, int32_t k) {
  PoolSeen *s = static_cast<PoolSeen *>(data);
  int now = ++s->inside;
  for (int m = s->most; now > m && !s->most.compare_exchange_weak(m, now);)
    ;
  s->runs[k]++;
  {
    std::lock_guard<std::mutex> g(s->lock);
    s->threads.insert((long)syscall(SYS_gettid));
  }
  // Long enough that a parked thread wakes while tasks are left.
  std::this_thread::sleep_for(std::chrono::microseconds(200));
  s->inside--;
}

// A run whose tasks allocate, with every allocation from the n-th on failing or one at a time
// (the tasks' own, a nested run's, the pool threads' own on any thread), ends: the caller gets
// out of memory or nothing, every task ran once, nothing is left allocated, and the pool runs
// on after it.  The first test here to use the pool: its threads' first tasks (where a thread
// may still grow its own records) run under the failures.
struct PoolAllocating {
  std::atomic<int> runs[24];
  std::atomic<int> inner[4];
};

void PoolAllocInner(void *data, int32_t k) {
  PoolAllocating *a = static_cast<PoolAllocating *>(data);
  a->inner[k]++;
  void *block = StdAlloc(96);
  CkptArm2PS(1, StdFreeArm, block, 96);
}

void PoolAlloc(void *data, int32_t k) {
  PoolAllocating *a = static_cast<PoolAllocating *>(data);
  a->runs[k]++;
  void *block = StdAlloc(64 + (size_t)k);
  CkptArm2PS(1, StdFreeArm, block, 64 + (size_t)k);
  if (k == 5)
    MTPoolRun(PoolAllocInner, a, 4);
  std::this_thread::sleep_for(std::chrono::microseconds(50));
}

TEST(MTPool, ARunWhoseAllocationsFailEndsWithTheFailureAndThePoolRunsOn) {
  ASSERT_EQ(MTPoolPrepare(), 1);
  for (bool once : {false, true}) {
    int64_t failed = 0;
    for (int64_t n = 0; n < 200; n++) {
      PoolAllocating a{};
      KxResult code = 0;
      HeapTestCounts counts{};
      std::thread t = EngineThread([&] {
        if (once)
          HeapTestFailOnce(n);
        else
          HeapTestFailAfter(n);
        code = Catch([&] { MTPoolRun(PoolAlloc, &a, 24); });
        HeapTestGetCounts(&counts);
        HeapTestFailAfter(-1);
      });
      t.join();
      int wrong = 0;
      for (auto &r : a.runs)
        wrong += r != 1;
      EXPECT_EQ(wrong, 0) << "allocation " << n << (once ? " once" : " on");
      EXPECT_EQ(counts.liveBytes, 0) << "allocation " << n << (once ? " once" : " on");
      if (!counts.injected) {
        EXPECT_EQ(code, 0);
        break;
      }
      EXPECT_EQ(code, KXe_OUTOFMEMORY) << "allocation " << n << (once ? " once" : " on");
      failed++;
      PoolSeen seen(64);
      EXPECT_GE(MTPoolRun(PoolCount, &seen, 64), 1);
      int missed = 0;
      for (auto &r : seen.runs)
        missed += r != 1;
      EXPECT_EQ(missed, 0) << "after allocation " << n;
    }
    EXPECT_GT(failed, 20);
  }
}

// Every task runs once, several at a time, and runs after the first reuse the pool's
// parked threads: over many runs no more threads take part than the processors.
TEST(MTPool, EveryTaskRunsOnceOnThreadsKeptBetweenRuns) {
  ASSERT_EQ(MTPoolPrepare(), 1);
  const int processors = MTSysNumProcessors();
  std::set<long> all;
  for (int round = 0; round < 8; round++)
    for (int count : {1, 2, 7, 64, 300}) {
      PoolSeen seen(count);
      int32_t threads = MTPoolRun(PoolCount, &seen, count);
      EXPECT_GE(threads, 1);
      EXPECT_LE(threads, processors);
      int wrong = 0;
      for (auto &r : seen.runs)
        wrong += r != 1;
      EXPECT_EQ(wrong, 0) << count << " tasks";
      EXPECT_LE((int)seen.threads.size(), threads) << count << " tasks";
      if (processors > 1 && count >= 64) {
        EXPECT_GT(seen.most, 1) << count << " tasks ran one at a time";
      }
      all.insert(seen.threads.begin(), seen.threads.end());
    }
  EXPECT_LE((int)all.size(), processors);
  PoolSeen none(1);
  EXPECT_EQ(MTPoolRun(PoolCount, &none, 0), 0);
  EXPECT_EQ(MTPoolRun(nullptr, &none, 1), 0);
  EXPECT_EQ(none.runs[0], 0);
}

struct PoolFailing {
  std::vector<std::atomic<int>> runs;
  std::map<int32_t, KxResult> failAt;
  explicit PoolFailing(int n) : runs(n) {}
};

void PoolFail(void *data, int32_t k) {
  PoolFailing *f = static_cast<PoolFailing *>(data);
  f->runs[k]++;
  auto it = f->failAt.find(k);
  if (it != f->failAt.end())
    CkptThrow(it->second);
}

// A failing task ends alone: the others all run, and the lowest failing task's code reaches
// the caller's frame after the run; the pool runs on after it.
TEST(MTPool, ALowestFailureIsRaisedOnceEveryOtherTaskRan) {
  struct Case {
    std::map<int32_t, KxResult> failAt;
    KxResult want;
  } cases[] = {
      {{}, 0},
      {{{99, (KxResult)0x80000002u}}, (KxResult)0x80000002u},
      {{{40, (KxResult)0x80001234u}, {7, (KxResult)0x80005678u}}, (KxResult)0x80005678u},
      {{{0, (KxResult)0x80001111u}, {1, (KxResult)0x80002222u}}, (KxResult)0x80001111u},
  };
  for (const Case &c : cases) {
    ASSERT_EQ(MTPoolPrepare(), 1);
    PoolFailing f(100);
    f.failAt = c.failAt;
    KxResult code = Catch([&] { MTPoolRun(PoolFail, &f, 100); });
    EXPECT_EQ(code, c.want);
    int wrong = 0;
    for (auto &r : f.runs)
      wrong += r != 1;
    EXPECT_EQ(wrong, 0);
  }
}

struct PoolNested {
  std::atomic<int> innerRuns{0};
  std::atomic<int> deepRuns{0};
  std::atomic<int> innerAnswers{0};
  std::atomic<int> zeroAnswers{0};
  std::atomic<int> outer{0};
};

void PoolDeep(void *data, int32_t) { static_cast<PoolNested *>(data)->deepRuns++; }

void PoolInner(void *data, int32_t) {
  PoolNested *n = static_cast<PoolNested *>(data);
  n->innerRuns++;
  n->zeroAnswers += MTPoolRun(PoolDeep, n, 3) == 0;
}

void PoolOuter(void *data, int32_t) {
  PoolNested *n = static_cast<PoolNested *>(data);
  n->outer++;
  int32_t answer = MTPoolRun(PoolInner, n, 4);
  n->innerAnswers += answer;
  n->zeroAnswers += answer == 0;
}

// A run asked for from inside a task, on a pool thread or on the caller, and one more
// inside that, runs every one of its tasks before the task goes on, though the pool's
// threads may all be inside tasks of the runs around it.
TEST(MTPool, RunsFromInsideTasksRunEveryTask) {
  ASSERT_EQ(MTPoolPrepare(), 1);
  for (int outer : {1, 16, 200}) {
    PoolNested n;
    EXPECT_GE(MTPoolRun(PoolOuter, &n, outer), 1);
    EXPECT_EQ(n.outer, outer);
    EXPECT_EQ(n.innerRuns, 4 * outer);
    EXPECT_EQ(n.deepRuns, 12 * outer);
    EXPECT_EQ(n.zeroAnswers, 0) << outer;
    EXPECT_GE(n.innerAnswers, outer);
  }
}

// Runs of several callers at once.  Task 0 of every run waits (a bounded wait, not a
// timing) until every caller's run has a task under way, so the runs overlap; each run's
// tasks all run once, the callers learn so, and each caller gets the lowest failure of its
// own run alone.
struct Overlap {
  std::mutex lock;
  std::condition_variable changed;
  int started = 0;  // runs with task 0 under way
  int runs = 0;
};

struct OverlapRun {
  Overlap *all;
  std::vector<std::atomic<int>> done;
  std::map<int32_t, KxResult> failAt;
  explicit OverlapRun(Overlap *o, int n) : all(o), done(n) {}
};

void OverlapTask(void *data, int32_t k) {
  OverlapRun *r = static_cast<OverlapRun *>(data);
  if (k == 0) {
    std::unique_lock<std::mutex> hold(r->all->lock);
    r->all->started++;
    r->all->changed.notify_all();
    r->all->changed.wait_for(hold, std::chrono::seconds(20),
                             [&] { return r->all->started == r->all->runs; });
  }
  r->done[k]++;
  auto it = r->failAt.find(k);
  if (it != r->failAt.end())
    CkptThrow(it->second);
}

TEST(MTPool, RunsAskedForAtOnceAllRunWithTheirOwnFailures) {
  ASSERT_EQ(MTPoolPrepare(), 1);
  struct Case {
    int tasks;
    std::map<int32_t, KxResult> failAt;
    KxResult want;
  };
  const std::vector<std::vector<Case>> tables = {
      {{50, {}, 0}, {50, {}, 0}},
      {{100, {{40, (KxResult)0x80001234u}, {7, (KxResult)0x80005678u}}, (KxResult)0x80005678u},
       {9, {{3, (KxResult)0x80000002u}}, (KxResult)0x80000002u},
       {300, {}, 0}},
      {{2, {}, 0}, {2, {{1, (KxResult)0x80001111u}}, (KxResult)0x80001111u}, {2, {}, 0},
       {2, {}, 0}, {64, {{0, (KxResult)0x80002222u}}, (KxResult)0x80002222u}},
  };
  for (const std::vector<Case> &table : tables) {
    Overlap all;
    all.runs = (int)table.size();
    std::vector<std::unique_ptr<OverlapRun>> runs;
    for (const Case &c : table) {
      runs.push_back(std::make_unique<OverlapRun>(&all, c.tasks));
      runs.back()->failAt = c.failAt;
    }
    std::vector<KxResult> codes(table.size(), 1);
    std::vector<int32_t> answers(table.size(), -1);
    std::vector<std::thread> callers;
    for (size_t i = 0; i < table.size(); i++)
      callers.push_back(EngineThread([&, i] {
        codes[i] = Catch([&] { answers[i] = MTPoolRun(OverlapTask, runs[i].get(), table[i].tasks); });
      }));
    for (std::thread &t : callers)
      t.join();
    EXPECT_EQ(all.started, all.runs);
    for (size_t i = 0; i < table.size(); i++) {
      EXPECT_EQ(codes[i], table[i].want) << "run " << i;
      if (!table[i].want) {
        EXPECT_GE(answers[i], 1) << "run " << i;
      }
      int wrong = 0;
      for (auto &d : runs[i]->done)
        wrong += d != 1;
      EXPECT_EQ(wrong, 0) << "run " << i;
    }
  }
}

// The test limit on the pool threads of a run: none (the caller alone), one, or all.
TEST(MTPool, TheJoinLimitBoundsTheThreadsOfARun) {
  ASSERT_EQ(MTPoolPrepare(), 1);
  const int processors = MTSysNumProcessors();
  for (int limit : {0, 1, -1}) {
    MTPoolSetJoinLimitForTest(limit);
    PoolSeen seen(200);
    int32_t threads = MTPoolRun(PoolCount, &seen, 200);
    MTPoolSetJoinLimitForTest(-1);
    EXPECT_LE(threads, limit < 0 ? processors : 1 + limit) << limit;
    EXPECT_LE((int)seen.threads.size(), threads) << limit;
    if (limit == 0) {
      EXPECT_EQ(threads, 1);
      EXPECT_EQ(seen.threads, std::set<long>{(long)syscall(SYS_gettid)});
    }
  }
}

// Runs of as many tasks cut them into the same parts, one a thread: with every task held
// until each of the run's threads has begun one (a bounded wait, not a timing), no thread
// can have taken a second task, so each part's first task shows which thread the part went
// to.  Run after run it goes to the same thread, the caller's to the caller, and no two
// parts to one thread.
struct PoolMapped {
  int threads;
  std::vector<long> ranOn;  // the system's thread id that ran task k
  std::mutex lock;
  std::condition_variable changed;
  int started = 0;
  bool gaveUp = false;  // a wait ran out: the tasks left wait no more
  PoolMapped(int count, int threads) : threads(threads), ranOn(count, 0) {}
};

void PoolMapTask(void *data, int32_t k) {
  PoolMapped *m = static_cast<PoolMapped *>(data);
  std::unique_lock<std::mutex> hold(m->lock);
  m->ranOn[k] = (long)syscall(SYS_gettid);
  if (++m->started == m->threads)
    m->changed.notify_all();
  if (!m->changed.wait_for(hold, std::chrono::seconds(20),
                           [&] { return m->gaveUp || m->started >= m->threads; }))
    m->gaveUp = true;
}

TEST(MTPool, EachThreadTakesTheSamePartOfARunRunAfterRun) {
  ASSERT_EQ(MTPoolPrepare(), 1);
  const int threads = MTSysNumProcessors();  // the pool's threads and the caller
  if (threads < 2)
    GTEST_SKIP() << "one processor: the caller takes every part";
  const long caller = (long)syscall(SYS_gettid);
  for (int perThread : {1, 3, 4}) {
    const int count = perThread * threads;
    std::vector<long> first;
    for (int round = 0; round < 6; round++) {
      PoolMapped m(count, threads);
      EXPECT_EQ(MTPoolRun(PoolMapTask, &m, count), threads);
      std::vector<long> owners;
      for (int p = 0; p < threads; p++)
        owners.push_back(m.ranOn[(size_t)(count * p / threads)]);
      EXPECT_EQ(owners[0], caller) << count << " tasks, round " << round;
      EXPECT_EQ((int)std::set<long>(owners.begin(), owners.end()).size(), threads)
          << count << " tasks, round " << round;
      if (round == 0)
        first = owners;
      EXPECT_EQ(owners, first) << count << " tasks, round " << round;
    }
  }
}

// After a pause long enough for every pool thread to fall asleep, a run with a task for each
// thread wakes them all: with every task held until each thread has begun one, the run ends
// with every thread in it, each on a task of its own.
TEST(MTPool, ARunAfterAPauseWakesEveryThreadItHasTasksFor) {
  ASSERT_EQ(MTPoolPrepare(), 1);
  const int threads = MTSysNumProcessors();
  if (threads < 2)
    GTEST_SKIP() << "one processor: no thread to wake";
  for (int round = 0; round < 3; round++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    PoolMapped m(threads, threads);
    EXPECT_EQ(MTPoolRun(PoolMapTask, &m, threads), threads) << "round " << round;
    EXPECT_FALSE(m.gaveUp) << "round " << round;
    EXPECT_EQ((int)std::set<long>(m.ranOn.begin(), m.ranOn.end()).size(), threads)
        << "round " << round;
  }
}

// The first task the caller takes waits until every other task of the run has ended, and
// the pool's threads' tasks until the caller has one (bounded waits): the rest of the caller's part must be taken by the pool's threads
// meanwhile, each task once, so a thread that is held up in a run holds up nothing.
struct PoolLate {
  std::vector<std::atomic<int>> runs;
  long caller;
  std::mutex lock;
  std::condition_variable changed;
  int ended = 0;
  int held = 0;  // tasks the caller took
  bool waited = false;
  PoolLate(int n, long caller) : runs(n), caller(caller) {}
};

void PoolLateTask(void *data, int32_t k) {
  PoolLate *l = static_cast<PoolLate *>(data);
  l->runs[k]++;
  std::unique_lock<std::mutex> hold(l->lock);
  if ((long)syscall(SYS_gettid) == l->caller && l->held++ == 0) {
    l->changed.notify_all();
    l->waited = l->changed.wait_for(hold, std::chrono::seconds(20),
                                    [&] { return l->ended == (int)l->runs.size() - 1; });
    return;
  }
  // The pool's threads go on once the caller holds its task, so the caller gets one.
  l->changed.wait_for(hold, std::chrono::seconds(20), [&] { return l->held > 0; });
  if (++l->ended == (int)l->runs.size() - 1)
    l->changed.notify_all();
}

TEST(MTPool, TheRestOfAHeldThreadsPartIsTakenByTheOthers) {
  ASSERT_EQ(MTPoolPrepare(), 1);
  const int threads = MTSysNumProcessors();
  if (threads < 2)
    GTEST_SKIP() << "one processor: no thread to take the caller's part";
  for (int count : {2 * threads, 4 * threads, 4 * threads + 3}) {
    PoolLate l(count, (long)syscall(SYS_gettid));
    EXPECT_GE(MTPoolRun(PoolLateTask, &l, count), 2);
    EXPECT_TRUE(l.waited) << count << " tasks: the rest of the caller's part was left to it";
    EXPECT_EQ(l.held, 1) << count << " tasks";
    int wrong = 0;
    for (auto &r : l.runs)
      wrong += r != 1;
    EXPECT_EQ(wrong, 0) << count << " tasks";
  }
}

// ---- waterfalls ----------------------------------------------------------------------

constexpr int kStages = 3;
constexpr int kPortions = 96;

struct Falls {
  int32_t stage = 0;               // under the waterfall lock
  int32_t nextPortion = 0;         // under the waterfall lock
  std::atomic<int> done[kStages];
  std::atomic<bool> complete[kStages];
  std::atomic<int> violations{0};
  std::atomic<int> jobs{1};
  std::atomic<int> liveJobs{1};
  KxResult failAt = 0;             // a work step of stage 1 returns this when set
  std::mutex threadsLock;
  std::set<MTThread> threads;
  Falls() {
    for (int i = 0; i < kStages; i++) {
      done[i] = 0;
      complete[i] = false;
    }
  }
};

// A waterfall job: a foreign component object (an interface pair whose
// slots 0 to 2 count references), deleted with its last reference.
struct FallsJob {
  XObjectPair pair;  // first: the interface pointer is the job's address
  const GUID *iid;
  std::atomic<int> refs{1};
  Falls *f;
  int32_t stage = -1;    // of the claimed portion
  int32_t portion = -1;  // claimed, not worked yet
};

KxResult FallsQuery(XObject self, const GUID *iid, XObject *out) {
  FallsJob *j = reinterpret_cast<FallsJob *>(self);
  if (GUIDCompare(iid, j->iid) != 0) {
    *out = nullptr;
    return KXe_NOINTERFACE;
  }
  j->refs++;
  *out = self;
  return 0;
}

int32_t FallsAddRef(XObject self) { return ++reinterpret_cast<FallsJob *>(self)->refs; }

int32_t FallsRelease(XObject self) {
  FallsJob *j = reinterpret_cast<FallsJob *>(self);
  int32_t n = --j->refs;
  if (n == 0) {
    j->f->liveJobs--;
    delete j;
  }
  return n;
}

XCOMMethod gFallsMethods[] = {
    (XCOMMethod)FallsQuery, (XCOMMethod)FallsAddRef, (XCOMMethod)FallsRelease,
    nullptr, nullptr, nullptr, nullptr, nullptr,  // filled below
};

FallsJob *NewFallsJob(Falls *f) {
  FallsJob *j = new FallsJob;
  j->pair.methods = gFallsMethods;
  j->pair.instance = j;
  static const GUID iid = [] {
    GUID g;
    GUIDDecode(&g, WATERFALLJOB_IID_TEXT);
    return g;
  }();
  j->iid = &iid;
  j->f = f;
  return j;
}

KxResult FallsSplit(XObject self, XObject *out) {
  FallsJob *j = reinterpret_cast<FallsJob *>(self);
  j->f->jobs++;
  j->f->liveJobs++;
  *out = &NewFallsJob(j->f)->pair;
  return 0;
}

int32_t FallsNext(XObject self) {
  FallsJob *j = reinterpret_cast<FallsJob *>(self);
  Falls *f = j->f;
  int32_t stage = __atomic_load_n(&f->stage, __ATOMIC_RELAXED);  // also read unlocked
  if (stage >= kStages)
    return WATERFALL_STEP_FINISHED;
  if (j->portion >= 0)
    return WATERFALL_STEP_WORK;
  if (__atomic_load_n(&f->nextPortion, __ATOMIC_RELAXED) < kPortions)
    return WATERFALL_STEP_CLAIM;
  return WATERFALL_STEP_BARRIER;
}

KxResult FallsClaim(XObject self) {
  FallsJob *j = reinterpret_cast<FallsJob *>(self);
  Falls *f = j->f;
  if (f->stage < kStages && f->nextPortion < kPortions) {
    j->stage = f->stage;
    j->portion = __atomic_fetch_add(&f->nextPortion, 1, __ATOMIC_RELAXED);
  }
  return 0;
}

KxResult FallsWork(XObject self) {
  FallsJob *j = reinterpret_cast<FallsJob *>(self);
  Falls *f = j->f;
  {
    std::lock_guard<std::mutex> g(f->threadsLock);
    f->threads.insert(MTSysGetThreadID());
  }
  if (j->portion < 0)
    return 0;
  if (j->stage > 0 && (!f->complete[j->stage - 1] || f->done[j->stage - 1] != kPortions))
    f->violations++;  // stage k+1 work before stage k was complete
  if (f->failAt && j->stage == 1)
    return f->failAt;
  for (int spin = 0; spin < 2000; spin++)
    __asm__ __volatile__("" ::: "memory");
  f->done[j->stage]++;
  j->portion = -1;
  return 0;
}

KxResult FallsComplete(XObject self) {
  Falls *f = reinterpret_cast<FallsJob *>(self)->f;
  if (f->done[f->stage] != kPortions)
    f->violations++;
  f->complete[f->stage] = true;
  __atomic_store_n(&f->stage, f->stage + 1, __ATOMIC_RELAXED);
  __atomic_store_n(&f->nextPortion, 0, __ATOMIC_RELAXED);
  return 0;
}

// Spurious wake-ups: a thread broadcasts on the waterfall's condition variable.
std::mutex gHookLock;
MTConditionVar gHookCond;
std::atomic<bool> gStorm{false};

void StormHook(MTConditionVar cond, MTLock lock) {
  std::lock_guard<std::mutex> g(gHookLock);
  gHookCond = cond;
}

class Waterfall : public ::testing::Test {
 protected:
  void SetUp() override {
    gFallsMethods[3] = (XCOMMethod)FallsSplit;
    gFallsMethods[4] = (XCOMMethod)FallsNext;
    gFallsMethods[5] = (XCOMMethod)FallsWork;
    gFallsMethods[6] = (XCOMMethod)FallsClaim;
    gFallsMethods[7] = (XCOMMethod)FallsComplete;
  }
  // Runs a waterfall of a new job; the code it raised.
  KxResult Run(Falls *f, int32_t maximum) {
    FallsJob *job = NewFallsJob(f);
    struct Args {
      XObject job;
      int32_t maximum;
    } args{&job->pair, maximum};
    KxResult code = RunInCkptFrame(
        [](void *a) {
          Args *x = static_cast<Args *>(a);
          MTProcessWaterfall(x->job, x->maximum);
        },
        &args);
    XObjectRelease(&job->pair);
    return code;
  }
};

TEST_F(Waterfall, SpuriousWakeUpsNeverLetAStageStartEarly) {
  int32_t expectThreads = std::min<int32_t>(8, MTSysNumProcessors());
  MTWaterfallSetTestHook(StormHook);
  gStorm = true;
  std::thread storm([] {
    while (gStorm) {
      {
        std::lock_guard<std::mutex> g(gHookLock);
        if (gHookCond)
          MTConditionVarSignalAll(gHookCond);
      }
      std::this_thread::yield();
    }
  });
  for (int run = 0; run < 5; run++) {
    Falls f;
    EXPECT_EQ(Run(&f, 8), 0);
    EXPECT_EQ(f.violations, 0);
    for (int s = 0; s < kStages; s++)
      EXPECT_EQ(f.done[s], kPortions);
    EXPECT_LE((int)f.threads.size(), expectThreads);
    EXPECT_EQ(f.jobs, expectThreads);
    EXPECT_EQ(f.liveJobs, 0);  // every worker let its job go
  }
  gStorm = false;
  storm.join();
  MTWaterfallSetTestHook(nullptr);
  EXPECT_EQ(gHookCond, nullptr);
}

TEST_F(Waterfall, MaximumRules) {
  struct Case {
    int32_t maximum;
    int32_t threads;
  } cases[] = {{0, MTSysNumProcessors()}, {-5, 1}, {1, 1}, {2, std::min(2, MTSysNumProcessors())}};
  for (const Case &c : cases) {
    Falls f;
    EXPECT_EQ(Run(&f, c.maximum), 0);
    EXPECT_EQ(f.jobs, c.threads) << "maximum " << c.maximum;
    EXPECT_EQ(f.violations, 0);
    EXPECT_EQ(f.done[kStages - 1], kPortions);
  }
}

TEST_F(Waterfall, AWorkerFailureEndsEveryWorkerAndIsRaised) {
  Falls f;
  f.failAt = (KxResult)0x80001234u;
  EXPECT_EQ(Run(&f, 4), (KxResult)0x80001234u);
  EXPECT_FALSE(f.complete[1]);
  EXPECT_EQ(f.liveJobs, 0);
}

TEST_F(Waterfall, AJobWithoutTheInterfaceFails) {
  Falls f;
  FallsJob *job = NewFallsJob(&f);
  static GUID other;
  GUIDDecode(&other, WORKLIST_IID_TEXT);
  job->iid = &other;
  KxResult code = RunInCkptFrame([](void *j) { MTProcessWaterfall(static_cast<XObject>(j), 2); },
                                 &job->pair);
  EXPECT_EQ(code, KXe_NOINTERFACE);
  XObjectRelease(&job->pair);
}

}  // namespace
