// ctest label: thread (also run under ThreadSanitizer)
// The thread service on the global object, the thread-layer object types,
// the attach of foreign threads and the counted start-up of the thread layer.
//
// The client objects the service works with (range workers, jobs, runnables,
// slot clients, waterfall jobs) are component objects of test types defined
// here; their slot functions are engine code called by the service.
#include <brevik/ckpt.h>
#include <brevik/guid.h>
#include <brevik/heap.h>
#include <brevik/mt.h>
#include <brevik/tether.h>
#include <brevik/threadsvc.h>
#include <brevik/workq.h>
#include <brevik/xcom.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "faultinject.h"

namespace {

::testing::Environment *const gSvcEnvironment = AddStartedEnvironment(MTStartup, MTShutdown);

// The thread service through the global object (one reference).
XObject Service() {
  // The query's result carries a reference of its own, so the global object can be released before
  // the service is returned. The caller releases the service.
  XObject global = XObjectAllocate("global", nullptr, nullptr);
  if (!global)
    return nullptr;
  XObject svc = XObjectQuery(global, GUIDLookup("threadservice"));
  XObjectRelease(global);
  return svc;
}

// Fetches one slot of an object's method table as a function of type F. F must be the type that
// belongs to the slot, and the object has to be passed again as the first argument of the call.
template <class F>
F Slot(XObject obj, int slot) {
  return XCOM_METHOD(obj, slot, F);
}

// ---- client object types -------------------------------------------------------

GUID gRangeIID, gSlotClientIID, gJobIID, gRunnableIID, gWaterfallIID;

// "test.range": counts the indices it is given.
struct RangeSeen {
  std::atomic<int> seen[1000];
  std::atomic<int> outside{0};
  // Atomics without an initializer need not start at zero before C++20, so each is set here.
  RangeSeen() {
    for (auto &s : seen)
      s = 0;
  }
};

// May be called from several threads at once, hence the atomic counters. An index outside the
// array is counted apart instead of being written out of bounds.
KxResult RangeProcess(XObject self, int32_t index, void *data) {
  RangeSeen *r = static_cast<RangeSeen *>(data);
  if (index < 0 || index >= 1000)
    r->outside++;
  else
    r->seen[index]++;
  return 0;
}
// The position in the array is the slot number, so the type's own function sits in slot 3, behind
// three null entries.
XCOMMethod gRangeMethods[] = {nullptr, nullptr, nullptr, (XCOMMethod)RangeProcess};

// "test.job" and "test.jobworker": workers step three times per round; the
// job collects each worker five times.
struct JobState {
  int collected = 0;  // only under the service's lock
  std::atomic<int> made{0};
  std::atomic<int> released{0};
  std::atomic<int> steps{0};
};

// Data of one worker object. Its counters are plain, whereas steps in the shared JobState is
// atomic because workers on different threads add to it.
struct JobWorker {
  JobState *job;
  int steps = 0;
  int collected = 0;
};

// Returns 1 on each third step to end the round and 0 to be stepped again: steps 1 and 2 give 0,
// step 3 gives 1.
KxResult WorkerStep(XObject self) {
  JobWorker *w = static_cast<JobWorker *>(XObjectCastTrans(self));
  w->job->steps++;
  return ++w->steps % 3 == 0 ? 1 : 0;
}
XCOMMethod gJobWorkerMethods[] = {nullptr, nullptr, nullptr, (XCOMMethod)WorkerStep};

// Called with first set when the object gains its first reference and with 0 when the last one
// goes. The worker's data was allocated with new and has to be deleted here, after the job's count
// is updated through it.
void JobWorkerRef(void *data, int32_t first) {
  if (first)
    return;
  JobWorker *w = static_cast<JobWorker *>(data);
  w->job->released++;
  delete w;
}

// Hands the new worker's reference to the service; the job keeps none, so a released count equal
// to made shows that the service let go of each worker.
KxResult JobMakeWorker(XObject self, XObject *out) {
  JobState *s = static_cast<JobState *>(XObjectCastTrans(self));
  s->made++;
  *out = XObjectAllocate("test.jobworker", new JobWorker{s}, nullptr);
  return 0;
}

// Returning 1 at the fifth collection retires the worker; 0 sends it into another round.
KxResult JobCollect(XObject self, XObject worker, int32_t zero) {
  JobState *s = static_cast<JobState *>(XObjectCastTrans(self));
  JobWorker *w = static_cast<JobWorker *>(XObjectCastTrans(worker));
  s->collected++;  // not atomic: the service's lock orders these
  return ++w->collected == 5 ? 1 : 0;
}
// Slot 3 is left null as well here, so the two functions sit in slots 4 and 5.
XCOMMethod gJobMethods[] = {nullptr, nullptr, nullptr, nullptr, (XCOMMethod)JobMakeWorker,
                            (XCOMMethod)JobCollect};

// "test.runnable": counts its runs.
KxResult RunnableRun(XObject self) {
  static_cast<std::atomic<int> *>(XObjectCastTrans(self))->fetch_add(1);
  return 0;
}
XCOMMethod gRunnableMethods[] = {nullptr, nullptr, nullptr, (XCOMMethod)RunnableRun};

// "test.slotclient": makes and destroys counted values.
struct ClientCounts {
  std::atomic<int> created{0};
  std::atomic<int> destroyed{0};
};

// The value is the running number of its creation. A separate allocation for each gives every
// thread a distinct address, which the slot tests compare.
KxResult ClientCreate(XObject self, void **out) {
  ClientCounts *c = static_cast<ClientCounts *>(XObjectCastTrans(self));
  *out = new int(c->created++);
  return 0;
}

KxResult ClientDestroy(XObject self, void *value) {
  ClientCounts *c = static_cast<ClientCounts *>(XObjectCastTrans(self));
  delete static_cast<int *>(value);
  c->destroyed++;
  return 0;
}
XCOMMethod gClientMethods[] = {nullptr, nullptr, nullptr, (XCOMMethod)ClientCreate,
                               (XCOMMethod)ClientDestroy};

// "test.failingfall": a waterfall job whose work fails.
KxResult FallSplit(XObject self, XObject *out) { return KXe_THREADLIMIT; }
// Always offers work, so the worker reaches the failing work function on its first step.
int32_t FallNext(XObject self) { return WATERFALL_STEP_WORK; }
// An error code used by no other function of this test, so finding it in the result shows that it
// was passed through unchanged.
KxResult FallWork(XObject self) { return (KxResult)0x80004321u; }
KxResult FallOther(XObject self) { return 0; }
// The table fills slots 3 to 7 in the order split, next, work and two functions that just succeed.
XCOMMethod gFallMethods[] = {nullptr, nullptr, nullptr, (XCOMMethod)FallSplit,
                             (XCOMMethod)FallNext, (XCOMMethod)FallWork, (XCOMMethod)FallOther,
                             (XCOMMethod)FallOther};

// The types live as long as the component object model; a test that stops
// the thread layer clears this.
bool gTypesDefined = false;

// The type has to exist before an interface can be added to it. The identifier and the method
// table are globals, so they outlast the type.
void DefineType(const char *name, XCOMRefFunc ref, const GUID *iid, XCOMMethod *methods) {
  XCOMDefineObject(name, ref);
  XCOMAddInterface(name, iid, methods);
}

// The identifiers are decoded first because the definitions below use them. The job worker and the
// runnable share one interface but bring different functions for slot 3. The flag is set last and
// keeps a second call from defining the types again.
void DefineTestTypes() {
  if (gTypesDefined)
    return;
  GUIDDecode(&gRangeIID, THREADRANGEWORKER_IID_TEXT);
  GUIDDecode(&gSlotClientIID, THREADSLOTCLIENT_IID_TEXT);
  GUIDDecode(&gJobIID, THREADJOB_IID_TEXT);
  GUIDDecode(&gRunnableIID, "5D7C1A02-0000-4000-8000-000000000001");
  GUIDDecode(&gWaterfallIID, WATERFALLJOB_IID_TEXT);
  DefineType("test.range", nullptr, &gRangeIID, gRangeMethods);
  DefineType("test.jobworker", JobWorkerRef, &gRunnableIID, gJobWorkerMethods);
  DefineType("test.job", nullptr, &gJobIID, gJobMethods);
  DefineType("test.runnable", nullptr, &gRunnableIID, gRunnableMethods);
  DefineType("test.slotclient", nullptr, &gSlotClientIID, gClientMethods);
  DefineType("test.failingfall", nullptr, &gWaterfallIID, gFallMethods);
  gTypesDefined = true;
}

// Holds one reference to the service for the length of a test. The types are defined in SetUp and
// not once per program because a stop of the layer removes them.
class ThreadSvc : public ::testing::Test {
 protected:
  void SetUp() override {
    DefineTestTypes();
    svc = Service();
    ASSERT_NE(svc, nullptr);
  }
  void TearDown() override { XObjectRelease(svc); }
  XObject svc = nullptr;
};

// ---- the service and its identifiers ----------------------------------------------

TEST_F(ThreadSvc, AliasesNameTheDocumentedIdentifiers) {
  struct {
    const char *name;
    const char *text;
  } cases[] = {
      {"threadservice", THREADSERVICE_IID_TEXT}, {"threadmutex", THREADMUTEX_IID_TEXT},
      {"threadjob", THREADJOB_IID_TEXT},         {"threadgroup", THREADGROUP_IID_TEXT},
      {"worklist", WORKLIST_IID_TEXT},           {"threadrangeworker", THREADRANGEWORKER_IID_TEXT},
  };
  for (const auto &c : cases) {
    GUID want;
    ASSERT_NE(GUIDDecode(&want, c.text), nullptr);
    const GUID *got = GUIDLookup(c.name);
    ASSERT_NE(got, nullptr) << c.name;
    EXPECT_EQ(GUIDCompare(got, &want), 0) << c.name;
  }
  // Asking the global object by the text form finds the same interface.
  XObject global = XObjectAllocate("global", nullptr, nullptr);
  XObject again = XObjectQuery(global, GUIDLookup(THREADSERVICE_IID_TEXT));
  // The same pointer means that each query leads to one shared service object, not to a new one.
  EXPECT_EQ(again, svc);
  XObjectRelease(again);
  XObjectRelease(global);
}

int32_t IsMainOnThread(MTThread self, void *svc) {
  return Slot<ThreadSvcQueryFunc>(static_cast<XObject>(svc), THREADSVC_SLOT_ISMAINTHREAD)(
      static_cast<XObject>(svc));
}

TEST_F(ThreadSvc, CountersAndQueries) {
  int32_t c = 1;
  // Both counter calls return the new value, not the old one: 1 goes to 2 here and 1 to 0 below.
  EXPECT_EQ(Slot<ThreadSvcCounterFunc>(svc, THREADSVC_SLOT_INCREMENT)(svc, &c), 2);
  c = 1;
  EXPECT_EQ(Slot<ThreadSvcCounterFunc>(svc, THREADSVC_SLOT_DECREMENT)(svc, &c), 0);
  uint32_t u = 5;
  EXPECT_EQ(Slot<ThreadSvcAddFunc>(svc, THREADSVC_SLOT_INTEGERADD)(svc, &u, 3), 8);
  // The variable holds 8 after the addition. Taking away 10 wraps it to 0xFFFFFFFE, which the
  // signed result shows as -2.
  EXPECT_EQ(Slot<ThreadSvcAddFunc>(svc, THREADSVC_SLOT_INTEGERSUB)(svc, &u, 10), -2);
  EXPECT_EQ(u, 0xFFFFFFFEu);
  EXPECT_EQ(Slot<ThreadSvcQueryFunc>(svc, THREADSVC_SLOT_NUMPROCESSORS)(svc), MTSysNumProcessors());
  EXPECT_EQ(Slot<ThreadSvcQueryFunc>(svc, THREADSVC_SLOT_ISMAINTHREAD)(svc), 1);
  MTThread t = MTThreadCreate(IsMainOnThread, svc, MT_PRIORITY_NORMAL);
  MTThreadRun(t);
  // The thread's return value is the answer of the query, so 0 means that it was not taken for the
  // main thread.
  EXPECT_EQ(MTThreadWait(t), 0);
  MTThreadDestroy(t);
}

// ---- lock and group objects ---------------------------------------------------------

TEST_F(ThreadSvc, MutexAndCriticalSectionObjectsGuardACounter) {
  for (int slot : {THREADSVC_SLOT_CREATEMUTEX, THREADSVC_SLOT_CREATECS}) {
    XObject m = nullptr;
    ASSERT_EQ(Slot<ThreadSvcCreateFunc>(svc, slot)(svc, &m), 0);
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(XObjectType(m), slot == THREADSVC_SLOT_CREATEMUTEX ? "threadmutex" : "criticalsection");
    long counter = 0;  // plain: the object's lock orders the additions
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; i++)
      threads.emplace_back([&] {
        for (int k = 0; k < 5000; k++) {
          Slot<ThreadMutexFunc>(m, THREADMUTEX_SLOT_LOCK)(m);
          // The second lock by the same thread must not block, and both unlocks are needed before
          // another thread can get in.
          Slot<ThreadMutexFunc>(m, THREADMUTEX_SLOT_LOCK)(m);  // re-entrant
          counter++;
          Slot<ThreadMutexFunc>(m, THREADMUTEX_SLOT_UNLOCK)(m);
          Slot<ThreadMutexFunc>(m, THREADMUTEX_SLOT_UNLOCK)(m);
        }
      });
    for (auto &t : threads)
      t.join();
    // Four threads add 5000 each. A lock that let two of them in together could lose additions,
    // and ThreadSanitizer would report the plain counter.
    EXPECT_EQ(counter, 20000);
    EXPECT_EQ(XObjectRelease(m), 0);  // the lock goes with the object
  }
}

TEST_F(ThreadSvc, GroupObjectRunsRunnables) {
  XObject g = nullptr;
  ASSERT_EQ(Slot<ThreadSvcCreateFunc>(svc, THREADSVC_SLOT_CREATEGROUP)(svc, &g), 0);
  EXPECT_STREQ(XObjectType(g), "threadgroup");
  std::atomic<int> runs{0};
  XObject runnable = XObjectAllocate("test.runnable", &runs, nullptr);
  // The same runnable is added three times and counts as three members, so one run of the group
  // calls it three times.
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(Slot<ThreadGroupAddFunc>(g, THREADGROUP_SLOT_ADD)(g, runnable), 1);
  EXPECT_EQ(Slot<ThreadGroupQueryFunc>(g, THREADGROUP_SLOT_COUNT)(g), 3);
  Slot<ThreadGroupQueryFunc>(g, THREADGROUP_SLOT_RUN)(g);
  EXPECT_EQ(Slot<ThreadGroupQueryFunc>(g, THREADGROUP_SLOT_WAIT)(g), 0);
  EXPECT_EQ(Slot<ThreadGroupQueryFunc>(g, THREADGROUP_SLOT_IDLE)(g), 1);
  EXPECT_EQ(runs, 3);
  // Members stay in the group after a run, so running it again without adding anything takes the
  // count from 3 to 6.
  Slot<ThreadGroupQueryFunc>(g, THREADGROUP_SLOT_RUN)(g);  // again
  Slot<ThreadGroupQueryFunc>(g, THREADGROUP_SLOT_WAIT)(g);
  EXPECT_EQ(runs, 6);
  Slot<ThreadGroupActionFunc>(g, THREADGROUP_SLOT_STOP)(g);
  Slot<ThreadGroupActionFunc>(g, THREADGROUP_SLOT_CLEAR)(g);
  EXPECT_EQ(Slot<ThreadGroupQueryFunc>(g, THREADGROUP_SLOT_COUNT)(g), 0);
  // Gives the group a member once more, so that the release below has something to take down.
  Slot<ThreadGroupAddFunc>(g, THREADGROUP_SLOT_ADD)(g, runnable);
  EXPECT_EQ(XObjectRelease(g), 0);  // destroys the group with its thread
  XObjectRelease(runnable);
}

// ---- slot objects ------------------------------------------------------------------

XObject MakeSlot(XObject svc, size_t size, XObject client) {
  // Uses EXPECT and not ASSERT because a fatal assertion can stand only in a function that returns
  // void. Callers receive null if the creation failed.
  XObject s = nullptr;
  EXPECT_EQ(Slot<ThreadSvcCreateSlotFunc>(svc, THREADSVC_SLOT_CREATESLOT)(svc, size, client, &s), 0);
  return s;
}

// The variable starts as its own address, so a null result shows that the call really wrote null.
void *SlotValue(XObject s) {
  void *v = &v;
  EXPECT_EQ(Slot<ThreadSlotGetFunc>(s, THREADSLOT_SLOT_GET)(s, &v), 0);
  return v;
}

// Passes the finding through the thread's return value: 1 if this thread sees no value of its own.
int32_t NullOnThisThread(MTThread self, void *s) {
  return SlotValue(static_cast<XObject>(s)) == nullptr ? 1 : 0;
}

TEST_F(ThreadSvc, PlainSlotObjectHoldsAValuePerThread) {
  XObject s = MakeSlot(svc, 0, nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(SlotValue(s), nullptr);
  int v;
  // Setting returns the value held before, which is null on the first use.
  EXPECT_EQ(Slot<ThreadSlotSetFunc>(s, THREADSLOT_SLOT_SET)(s, &v), nullptr);
  EXPECT_EQ(SlotValue(s), &v);
  MTThread t = MTThreadCreate(NullOnThisThread, s, MT_PRIORITY_NORMAL);
  MTThreadRun(t);
  // The address set by the main thread must not be visible to the new one.
  EXPECT_EQ(MTThreadWait(t), 1);
  MTThreadDestroy(t);
  EXPECT_EQ(Slot<ThreadSlotClearFunc>(s, THREADSLOT_SLOT_CLEAR)(s), 0);
  EXPECT_EQ(SlotValue(s), nullptr);
  XObjectRelease(s);
}

TEST_F(ThreadSvc, SizedSlotObjectHandsOutZeroFilledBlocks) {
  std::atomic<int> runs{0};
  XObject notAClient = XObjectAllocate("test.runnable", &runs, nullptr);
  XObject s = MakeSlot(svc, 16, notAClient);  // a client is only asked of plain slots
  unsigned char *b = static_cast<unsigned char *>(SlotValue(s));
  ASSERT_NE(b, nullptr);
  for (int i = 0; i < 16; i++)
    EXPECT_EQ(b[i], 0);
  // Asking again on the same thread gives the same block, not a fresh one.
  EXPECT_EQ(SlotValue(s), b);
  XObjectRelease(s);
  // A plain slot whose client lacks the slot client interface has no client.
  s = MakeSlot(svc, 0, notAClient);
  EXPECT_EQ(SlotValue(s), nullptr);
  XObjectRelease(s);
  XObjectRelease(notAClient);
}

// Keeps a thread alive while its slot value exists. The value is atomic because the main thread
// polls it.
struct ParkedSlotUser {
  XObject slot;
  MTSemaphore go;
  std::atomic<void *> value{nullptr};
};

// Publishes the value first and then waits, so the main thread can release the slot object while
// this thread is still running.
int32_t TakeValueAndPark(MTThread self, void *arg) {
  ParkedSlotUser *p = static_cast<ParkedSlotUser *>(arg);
  p->value = SlotValue(p->slot);
  MTSemaphoreWait(p->go);
  return 0;
}

TEST_F(ThreadSvc, ClientSlotMakesValuesOnFirstUseAndDestroysThemAll) {
  ClientCounts counts;
  XObject client = XObjectAllocate("test.slotclient", &counts, nullptr);
  XObject s = MakeSlot(svc, 0, client);
  XObjectRelease(client);  // the slot object keeps its own reference
  void *mine = SlotValue(s);
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(SlotValue(s), mine);
  EXPECT_EQ(counts.created, 1);

  ParkedSlotUser user;
  user.slot = s;
  user.go = MTCreateSemaphore(1, 0);
  MTThread t = MTThreadCreate(TakeValueAndPark, &user, MT_PRIORITY_NORMAL);
  MTThreadRun(t);
  // Polls for at most 10000 sleeps of 1 ms, about ten seconds, so a thread that never gets its
  // value fails the test instead of hanging it.
  for (int i = 0; i < 10000 && !user.value; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_NE(user.value.load(), nullptr);
  EXPECT_NE(user.value.load(), mine);
  EXPECT_EQ(counts.created, 2);
  // The other thread is still parked here, so its value has to be found and destroyed from this
  // thread.
  XObjectRelease(s);  // the last reference: both threads' values go
  EXPECT_EQ(counts.destroyed, 2);
  MTSemaphoreSignal(user.go);
  MTThreadWait(t);
  MTThreadDestroy(t);
  MTDestroySemaphore(user.go);
  // Still 2 after the thread has ended: its end must not destroy the value a second time.
  EXPECT_EQ(counts.destroyed, 2);
}

// ---- jobs, ranges and waterfalls --------------------------------------------------------

TEST_F(ThreadSvc, JobRunsOnEveryProcessor) {
  JobState state;
  XObject job = XObjectAllocate("test.job", &state, nullptr);
  EXPECT_EQ(Slot<ThreadSvcRunJobFunc>(svc, THREADSVC_SLOT_RUNJOB)(svc, job), 0);
  int n = MTSysNumProcessors();
  EXPECT_EQ(state.made, n);
  EXPECT_EQ(state.released, n);
  EXPECT_EQ(state.collected, 5 * n);
  EXPECT_EQ(state.steps, 15 * n);
  XObjectRelease(job);
}

TEST_F(ThreadSvc, RangeWorkerVisitsEveryIndexOnce) {
  RangeSeen seen;
  XObject range = XObjectAllocate("test.range", nullptr, nullptr);
  auto run = Slot<ThreadSvcRunRangeFunc>(svc, THREADSVC_SLOT_RUNRANGE);
  // Both ends belong to the range, so 0 to 999 fills the array exactly. The data pointer is handed
  // to each call, which is why the range object itself has none.
  EXPECT_EQ(run(svc, &seen, 0, 999, range), 0);
  int wrong = 0;
  for (auto &s : seen.seen)
    wrong += s != 1;
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(seen.outside, 0);
  EXPECT_EQ(run(svc, &seen, 5, 4, range), 0);  // empty range
  // Index 5 still has its single visit from the first run, so a range whose end lies before its
  // start called nothing.
  EXPECT_EQ(seen.seen[5], 1);
  std::atomic<int> runs{0};
  XObject other = XObjectAllocate("test.runnable", &runs, nullptr);
  // The runnable lacks the range interface; the service must refuse it with a code and not call a
  // slot of the wrong type.
  EXPECT_EQ(run(svc, &seen, 0, 3, other), KXe_NOINTERFACE);
  XObjectRelease(other);
  XObjectRelease(range);
}

// The split function reports the thread limit and the work function fails. The result must be the
// code of the work, not that of the refused split.
TEST_F(ThreadSvc, WaterfallReturnsTheWorkersFailure) {
  XObject fall = XObjectAllocate("test.failingfall", nullptr, nullptr);
  EXPECT_EQ(Slot<ThreadSvcWaterfallFunc>(svc, THREADSVC_SLOT_WATERFALL)(svc, fall, 4),
            (KxResult)0x80004321u);
  XObjectRelease(fall);
}

// ---- attaching foreign threads -----------------------------------------------------------

struct AttachReport {
  bool hadBlock = true;
  KxResult first = -1, second = -1;
  bool gotBlock = false, gotRecord = false, recordAfterOne = false, recordAfterTwo = true;
  int32_t thirdDetach = -1;
  void *held = nullptr;
};

int gHeldValue;
std::atomic<int> gHeldFreed{0};
void FreeHeld(void *) { gHeldFreed++; }

// Attaching is counted: two attaches need two detaches before the thread's record goes. The first
// attach also supplies the block that a plain std::thread lacks. A third detach finds nothing to
// undo and returns 0.
TEST_F(ThreadSvc, AttachedStdThreadGetsABlockAndDetachingTwiceIsHarmless) {
  Tether tether = TetherCreate(FreeHeld);
  TetherSetData(tether, &gHeldValue, nullptr, 0);
  // The counter is shared with the next test, so each of them resets it.
  gHeldFreed = 0;
  AttachReport r;
  XObject s = svc;
  std::thread([&] {
    auto attach = Slot<ThreadSvcAttachFunc>(s, THREADSVC_SLOT_ATTACH);
    auto detach = Slot<ThreadSvcDetachFunc>(s, THREADSVC_SLOT_DETACH);
    r.hadBlock = OPAL_CkptData() != nullptr;
    r.first = attach(s);
    r.gotBlock = OPAL_CkptData() != nullptr;
    r.gotRecord = MTSysGetThreadID() != nullptr;
    r.second = attach(s);
    r.held = TetherAcquireData(tether);  // a record can hold tethered data
    detach(s);
    r.recordAfterOne = MTSysGetThreadID() != nullptr;
    detach(s);  // the last: the record and its holdings go
    r.recordAfterTwo = MTSysGetThreadID() != nullptr;
    r.thirdDetach = detach(s);
  }).join();
  EXPECT_FALSE(r.hadBlock);
  EXPECT_EQ(r.first, 0);
  EXPECT_EQ(r.second, 0);
  EXPECT_TRUE(r.gotBlock);
  EXPECT_TRUE(r.gotRecord);
  EXPECT_EQ(r.held, &gHeldValue);
  EXPECT_TRUE(r.recordAfterOne);
  EXPECT_FALSE(r.recordAfterTwo);
  EXPECT_EQ(r.thirdDetach, 0);
  TetherSetData(tether, nullptr, nullptr, 0);
  // The free happens on this thread, and only because the last detach gave up the other thread's
  // holding; otherwise the count would still be 0.
  EXPECT_EQ(gHeldFreed, 1);
  TetherDestroy(tether);
}

TEST_F(ThreadSvc, ThreadEndingAttachedIsDetachedThen) {
  Tether tether = TetherCreate(FreeHeld);
  TetherSetData(tether, &gHeldValue, nullptr, 0);
  gHeldFreed = 0;
  XObject s = svc;
  // The first pass leaves the thread attached and without a detach, so its end has to undo the
  // attach. The second pass starts with a block of the thread's own, which the attach finds in
  // place.
  for (bool ownBlock : {false, true}) {
    std::thread([&] {
      if (ownBlock)
        CkptInitialize();
      Slot<ThreadSvcAttachFunc>(s, THREADSVC_SLOT_ATTACH)(s);
      TetherAcquireData(tether);
      if (ownBlock) {
        // This thread's own block is not the attach's: detach, then free it.
        Slot<ThreadSvcDetachFunc>(s, THREADSVC_SLOT_DETACH)(s);
        free(OPAL_CkptData());
      }
    }).join();
  }
  TetherSetData(tether, nullptr, nullptr, 0);
  EXPECT_EQ(gHeldFreed, 1);  // both holdings were released at the threads' ends
  TetherDestroy(tether);
}

// A thread with a record of the layer gains nothing by attaching and loses nothing by detaching,
// even with one detach more than attaches. Its record is the same pointer afterwards.
TEST_F(ThreadSvc, AttachLeavesThreadsOfTheLayerAlone) {
  MTThread main = MTSysGetThreadID();
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(Slot<ThreadSvcAttachFunc>(svc, THREADSVC_SLOT_ATTACH)(svc), 0);
  EXPECT_EQ(Slot<ThreadSvcDetachFunc>(svc, THREADSVC_SLOT_DETACH)(svc), 0);
  EXPECT_EQ(Slot<ThreadSvcDetachFunc>(svc, THREADSVC_SLOT_DETACH)(svc), 0);
  EXPECT_EQ(MTSysGetThreadID(), main);
}

// ---- start-up and shut-down ------------------------------------------------------------------

KxResult GlobalMissing() {
  return RunInCkptFrame([](void *) { XObjectAllocate("global", nullptr, nullptr); }, nullptr);
}

// Works on the real start count of the layer, which the environment set to 1, so the test has to
// leave the count at 1 again for the tests and the shut-down that follow.
TEST(ThreadLayer, StartupIsCountedAndAFailedStartLeavesNothing) {
  EXPECT_EQ(MTStartup(), 1);  // the environment's start plus this one
  MTShutdown();
  XObject svc = Service();  // still started
  ASSERT_NE(svc, nullptr);
  XObjectRelease(svc);

  MTShutdown();  // the environment's: the layer stops
  // The test types went with the layer. Without this, a later test of the fixture would skip their
  // definition and find none of them.
  gTypesDefined = false;
  EXPECT_EQ(GlobalMissing(), KXe_NOTFOUND);
  MTShutdown();  // at 0: nothing

  // Every failing first start comes back as 0x80000002, keeps nothing and
  // leaves the layer stopped.  (A slot block made before the start outlives
  // a failed one, for the last shut-down to free; here the start finds a
  // free descriptor in it.)
  MTSlotDestroy(MTSlotCreate(0, nullptr, nullptr));
  bool completed = false;
  // Each pass allows one allocation more, so the failure moves through the start step by step:
  // with 0 the first allocation fails, with 1 the second. The first pass without an injected
  // failure is the one that starts the layer, and the loop ends there. The bound of 1000 stops a
  // start that never gets through.
  for (int64_t allowed = 0; allowed < 1000 && !completed; allowed++) {
    FaultRun run = RunWithAllocationBudget([](void *) { MTStartup(); }, nullptr, allowed);
    if (run.counts.injected == 0) {
      EXPECT_EQ(run.code, 0);
      completed = true;
      break;
    }
    ASSERT_EQ(run.code, KXe_OUTOFMEMORY) << allowed;
    // Checked after each failure, so that what one failed start left behind cannot be hidden by a
    // later one.
    ASSERT_EQ(run.counts.liveBytes, 0) << allowed;
    ASSERT_EQ(GlobalMissing(), KXe_NOTFOUND) << allowed;
  }
  EXPECT_TRUE(completed);
  svc = Service();
  EXPECT_NE(svc, nullptr);
  XObjectRelease(svc);
  // Balances the start that succeeded in the loop, which takes the count back to 0.
  MTShutdown();
  // A first start returns 1 just as a counted one does, so the result alone does not tell them
  // apart; the query below shows that the layer works again.
  EXPECT_EQ(MTStartup(), 1);  // for the environment's shut-down
  svc = Service();
  EXPECT_NE(svc, nullptr);
  XObjectRelease(svc);
}

}  // namespace
