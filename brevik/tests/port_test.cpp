// ctest label: thread (also run under ThreadSanitizer)
// Event ports: masks, enable counts, re-entrant attach and detach, the
// asynchronous queue from several threads, destruction during delivery,
// named ports, object listeners and the component interfaces.
#include <brevik/ckpt.h>
#include <brevik/heap.h>
#include <brevik/port.h>
#include <brevik/xcom.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "faultinject.h"

namespace {

// The two ids by which the tests ask the library for its listener interface and for the interface
// of the "global" object.
const GUID kListenerIID = {0x4FBF5E77, 0x152D, 0x4C4F, {0xBF, 0xD4, 0x3F, 0x60, 0x62, 0xCC, 0xF6, 0xBA}};
const GUID kPortsIID = {0x1966420D, 0xDFED, 0x11D7, {0xA2, 0x37, 0x00, 0x0A, 0x95, 0x93, 0xD7, 0x16}};
// Ids made up for these tests. They differ so that a translator added for one does not serve
// objects that have just the other.
const GUID kEventIfc = {0xE7E70001, 0x1111, 0x4111, {0x81, 0x11, 1, 2, 3, 4, 5, 6}};
const GUID kOtherIfc = {0xE7E70002, 0x2222, 0x4222, {0x82, 0x22, 1, 2, 3, 4, 5, 6}};

// Every callback listener of these tests logs "<key>:<event>" into one log.
struct Call {
  // An opaque identity: small integers cast to pointers, compared and printed but not dereferenced
  // here.
  void *key;
  uint32_t event;
  uint64_t data;
};
// Shared by the callbacks and cleared in SetUp. It has no lock, so a callback that logs must not
// run on two threads at once.
std::vector<Call> gCalls;
Port *gPort = nullptr;
// Its address alone matters; a notice counts when it comes with the address the port was given as
// source.
int gSource;  // the notifier of the test ports

void Log(void *key, void *, uint32_t event, uint64_t data) { gCalls.push_back({key, event, data}); }

// Each entry ends with a space, the last one too, so the expected strings carry a trailing space.
std::string Trace() {
  std::string s;
  for (const Call &c : gCalls)
    s += std::to_string((uintptr_t)c.key) + ":" + std::to_string(c.event) + " ";
  return s;
}

class PortTest : public ::testing::Test {
 protected:
  // The library must be started before a port is made. The port is kept in a global because the
  // plain function callbacks have no other way to reach it.
  void SetUp() override {
    ASSERT_EQ(PortsStartup(), 1);
    gCalls.clear();
    gPort = PortCreateNamed(nullptr, &gSource, nullptr, "test");
    ASSERT_NE(gPort, nullptr);
  }
  // A test that destroys the port itself must set gPort to null, or it would be destroyed a second
  // time here.
  void TearDown() override {
    PortDestroy(gPort);
    gPort = nullptr;
    PortsShutdown();
  }
  static void *K(uintptr_t k) { return (void *)k; }
  static void Notify(uint32_t event, uint64_t data = 0) { PortNotify(gPort, &gSource, event, data); }
};

// ---- masks and enable counts ------------------------------------------------

TEST_F(PortTest, MasksSelectTheEvents) {
  // A wanted mask of 0 takes any event, otherwise one shared bit is enough: 0x6 passes 0x4. A
  // refused bit wins over a wanted one, so refusing 0x2 stops the same 0x6.
  struct Case {
    uint32_t wanted, refused, event;
    bool delivered;
  } cases[] = {
      {0, 0, 0x1, true},   {0, 0, 0x80000000u, true}, {0x4, 0, 0x6, true}, {0x4, 0, 0x1, false},
      {0x4, 0x2, 0x6, false}, {0, 0x2, 0x1, true},    {0, 0x2, 0x3, false}, {0x4, 0x2, 0x4, true},
  };
  for (const Case &c : cases) {
    gCalls.clear();
    // The filter applies to an attached key, so attaching comes first; detaching at the end of the
    // round leaves one listener and no old masks for the next.
    PortAttach(gPort, K(1), Log);
    PortSetFilter(gPort, K(1), c.wanted, c.refused);
    Notify(c.event);
    EXPECT_EQ(gCalls.size(), c.delivered ? 1u : 0u)
        << "wanted " << c.wanted << " refused " << c.refused << " event " << c.event;
    PortDetach(gPort, K(1));
  }
}

TEST_F(PortTest, OnlyADisableCountOfZeroDelivers) {
  PortAttach(gPort, K(1), Log);
  // Two disables and one enable leave a count of 1, so event 1 is lost. The second enable brings
  // it to 0 and event 2 arrives.
  PortDisable(gPort, K(1));
  PortDisable(gPort, K(1));
  PortEnable(gPort, K(1));
  Notify(1);
  EXPECT_TRUE(gCalls.empty());
  PortEnable(gPort, K(1));
  Notify(2);
  PortEnable(gPort, K(1));  // unbalanced: -1 disables as well
  Notify(3);
  EXPECT_EQ(Trace(), "1:2 ");
  // Unknown keys are ignored.
  PortDisable(gPort, K(9));
  PortEnable(gPort, K(9));
  PortSetFilter(gPort, K(9), 1, 1);
  PortDetach(gPort, K(9));
}

TEST_F(PortTest, OnlyTheSourceNotifies) {
  // Used for its address, as a notifier the port does not know. Neither it nor null gets through,
  // and with a wrong source even a client notice to all keys is ignored.
  int stranger;
  PortAttach(gPort, K(1), Log);
  PortNotify(gPort, &stranger, 1, 0);
  PortNotify(gPort, nullptr, 1, 0);
  PortNotifyClient(gPort, &stranger, nullptr, 1, 0);
  EXPECT_TRUE(gCalls.empty());
  // With the source null, a null notifier matches it and event 2 is delivered; the same call was
  // refused above. Passing 1 instead installs the given address as the source.
  PortSetServer(gPort, 0, &stranger);  // source null now
  PortNotify(gPort, nullptr, 2, 0);
  PortSetServer(gPort, 1, &stranger);
  PortNotify(gPort, &stranger, 3, 0);
  EXPECT_EQ(Trace(), "1:2 1:3 ");
  PortSetServer(gPort, 1, &gSource);
}

TEST_F(PortTest, NotifyClientReachesOneKeyOrAll) {
  PortAttach(gPort, K(1), Log);
  PortAttach(gPort, K(2), Log);
  PortSetAsync(gPort, nullptr);  // a client notice is delivered at once even so
  PortNotifyClient(gPort, &gSource, K(2), 7, 0);
  // A null key addresses the listeners in the order they were attached.
  PortNotifyClient(gPort, &gSource, nullptr, 8, 0);
  EXPECT_EQ(Trace(), "2:7 1:8 2:8 ");
}

// ---- re-entrance ------------------------------------------------------------

void DetachSelf(void *key, void *cd, uint32_t event, uint64_t data) {
  Log(key, cd, event, data);
  // Removes the very record whose callback is running, so the delivery must not depend on that
  // record after the call returns.
  PortDetach(gPort, key);
}

void DetachNext(void *key, void *cd, uint32_t event, uint64_t data) {
  Log(key, cd, event, data);
  // Relies on the tests numbering their keys in sequence. When the next key is already gone, as on
  // the second event, the detach does nothing.
  PortDetach(gPort, (void *)((uintptr_t)key + 1));
}

void AttachLate(void *key, void *cd, uint32_t event, uint64_t data) {
  Log(key, cd, event, data);
  // Limited to event 1, because attaching key 9 again would replace its record on later events
  // too.
  if (event == 1)
    PortAttach(gPort, (void *)(uintptr_t)9, Log);
}

// Re-attaches its own key with another callback while being called.
void ReplaceSelf(void *key, void *cd, uint32_t event, uint64_t data) {
  Log(key, cd, event, data);
  // The new record goes to the tail, where the same delivery reaches it. It logs and no more; if
  // it replaced itself again, each call would add another record to reach and the delivery would
  // not end.
  PortAttach(gPort, key, Log);
}

TEST_F(PortTest, ListenersChangedDuringADelivery) {
  // Detaching itself: not called again, and its successor still is.
  PortAttach(gPort, K(1), DetachSelf);
  PortAttach(gPort, K(2), Log);
  Notify(1);
  Notify(2);
  EXPECT_EQ(Trace(), "1:1 2:1 2:2 ");
  PortDetach(gPort, K(2));

  // Detaching the next one: it is skipped.
  gCalls.clear();
  PortAttach(gPort, K(1), DetachNext);
  PortAttach(gPort, K(2), Log);
  PortAttach(gPort, K(3), Log);
  Notify(1);
  Notify(2);
  EXPECT_EQ(Trace(), "1:1 3:1 1:2 3:2 ");
  PortDetach(gPort, K(1));
  PortDetach(gPort, K(3));

  // Attached during the delivery: at the tail, reached by the same event.
  gCalls.clear();
  PortAttach(gPort, K(1), AttachLate);
  PortAttach(gPort, K(2), Log);
  Notify(1);
  EXPECT_EQ(Trace(), "1:1 2:1 9:1 ");
  PortDetach(gPort, K(1));
  PortDetach(gPort, K(2));
  PortDetach(gPort, K(9));

  // Replaced during its own call: the old record is not touched again, the
  // new one is at the tail.
  gCalls.clear();
  PortAttach(gPort, K(1), ReplaceSelf);
  PortAttach(gPort, K(2), Log);
  // Event 1 calls the old record of key 1, then key 2, then the new record of key 1, hence two
  // entries for one event. Event 2 finds key 2 first.
  Notify(1);
  Notify(2);
  EXPECT_EQ(Trace(), "1:1 2:1 1:1 2:2 1:2 ");
}

TEST_F(PortTest, AttachingAKeyTwiceKeepsOneListenerAtTheTail) {
  // The two callbacks differ so that a leftover first record would show, as a further 1:5 ahead of
  // key 2.
  PortAttach(gPort, K(1), DetachSelf);
  PortAttach(gPort, K(2), Log);
  PortAttach(gPort, K(1), Log);
  Notify(5);
  EXPECT_EQ(Trace(), "2:5 1:5 ");
}

void DestroyOwnPort(void *key, void *cd, uint32_t event, uint64_t data) {
  Log(key, cd, event, data);
  // The delivery is still walking the port's listeners here, so the teardown has to wait until
  // that walk is over.
  PortDestroy(gPort);
}

TEST_F(PortTest, DestroyedDuringItsOwnDeliveryTheWalkEndsSafely) {
  PortAttach(gPort, K(1), Log);
  PortAttach(gPort, K(2), DestroyOwnPort);
  // Key 3 comes after the destroying listener and detaches itself, so the port must still be
  // usable for calls from callbacks once its destruction was asked for.
  PortAttach(gPort, K(3), DetachSelf);
  Notify(4);
  gPort = nullptr;  // torn down when the delivery ended (ASan/LSan check it)
  EXPECT_EQ(Trace(), "1:4 2:4 3:4 ");
}

// ---- hook -------------------------------------------------------------------

struct HookCall {
  void *source, *clientData;
  int32_t code;
  void *key;
  // Holds the number of callbacks logged while the hook ran, the log size after minus before. It
  // is 1 when the notice sent during a detachment reached the listener.
  size_t callsBefore;
};
std::vector<HookCall> gHooks;
// The hook sends its notice through this port, so a test must set it before the first detachment.
Port *gHookPort = nullptr;
void Hook(void *source, void *clientData, int32_t code, void *key) {
  size_t before = gCalls.size();
  // While the hook hears of a detachment the listener is still attached.
  if (code == PORT_HOOK_DETACH)
    PortNotifyClient(gHookPort, source, key, 99, 0);
  gHooks.push_back({source, clientData, code, key, gCalls.size() - before});
}

TEST_F(PortTest, TheHookHearsAttachAfterAndDetachBefore) {
  int client;
  gHooks.clear();
  gHookPort = PortCreateNamed(&client, &gSource, Hook, "hooked");
  PortAttach(gHookPort, K(1), Log);
  PortDetach(gHookPort, K(1));
  PortDetach(gHookPort, K(1));  // not attached: the hook is not told
  ASSERT_EQ(gHooks.size(), 2u);
  EXPECT_EQ(gHooks[0].code, 1);
  EXPECT_EQ(gHooks[0].source, &gSource);
  EXPECT_EQ(gHooks[0].clientData, &client);
  EXPECT_EQ(gHooks[0].key, K(1));
  EXPECT_EQ(gHooks[1].code, 2);
  EXPECT_EQ(gHooks[1].callsBefore, 1u);
  // Destroying releases the listeners without telling the hook.
  PortAttach(gHookPort, K(2), Log);
  PortDestroy(gHookPort);
  // The third call is the attachment of key 2; the destruction adds none.
  EXPECT_EQ(gHooks.size(), 3u);
}

// ---- asynchronous ports -----------------------------------------------------

std::vector<std::pair<uint64_t, uint32_t>> gReleased;
void Release(uint64_t data, uint32_t event) { gReleased.push_back({data, event}); }
int gTickles = 0;
void Tickle() { gTickles++; }

TEST_F(PortTest, QueuedEventsWaitForProcessing) {
  gReleased.clear();
  gTickles = 0;
  PortSetTickle(Tickle);
  PortSetAsync(gPort, Release);
  PortAttach(gPort, K(1), Log);
  Notify(1, 10);
  Notify(2, 20);
  Notify(3, 30);
  EXPECT_TRUE(gCalls.empty());
  // The tickle runs once for each queued event, at the time of the notice and not during
  // processing.
  EXPECT_EQ(gTickles, 3);
  PortProcessQueued();
  // The tickle belongs to no single port, so leaving it set would carry it into later tests.
  PortSetTickle(nullptr);
  EXPECT_EQ(Trace(), "1:1 1:2 1:3 ");
  ASSERT_EQ(gReleased.size(), 3u);
  EXPECT_EQ(gReleased[0], std::make_pair(uint64_t(10), 1u));
  EXPECT_EQ(gReleased[2], std::make_pair(uint64_t(30), 3u));
  PortProcessQueued();  // empty queue
  EXPECT_EQ(gCalls.size(), 3u);
}

int32_t DropOdd(void *filterData, uint32_t event, uint64_t) {
  // Counts the events it is shown. A nonzero return drops the event, so odd ones go.
  ++*(int *)filterData;
  return event & 1;
}

TEST_F(PortTest, ClearingQueuedEventsDropsExactlyTheMatches) {
  gReleased.clear();
  Port *other = PortCreateNamed(nullptr, &gSource, nullptr, "other");
  PortSetAsync(gPort, Release);
  PortSetAsync(other, Release);
  PortAttach(gPort, K(1), Log);
  PortAttach(other, K(2), Log);
  Notify(1, 5);
  Notify(2, 6);
  Notify(3, 5);
  PortNotify(other, &gSource, 4, 5);
  // Matches by data, not by event number: events 1 and 3 carry 5 and go, event 2 carries 6 and
  // stays. Event 4 also carries 5 but belongs to the other port.
  PortAsyncClearEvent(gPort, 5);
  EXPECT_EQ(gReleased.size(), 2u);  // 1 and 3, not the other port's
  Notify(5, 0);
  Notify(6, 0);
  int filtered = 0;
  PortAsyncClearEvents(gPort, DropOdd, &filtered);
  EXPECT_EQ(filtered, 3);  // events 2, 5 and 6 were looked at
  EXPECT_EQ(gReleased.size(), 3u);
  PortProcessQueued();
  // The two ports' events come out in the order they were queued, interleaved, not port by port.
  EXPECT_EQ(Trace(), "1:2 2:4 1:6 ");
  Notify(7, 0);
  // A null filter drops whatever the port has queued, here event 7.
  PortAsyncClearEvents(gPort, nullptr, nullptr);
  PortDestroy(other);
  PortProcessQueued();
  EXPECT_EQ(gCalls.size(), 3u);
  // Events 1 and 3 were cleared by data, 5 by the filter, 7 by the null filter, and 2, 4 and 6
  // were delivered: seven releases.
  EXPECT_EQ(gReleased.size(), 7u);  // one release per event, delivered or dropped
}

// ---- threads ----------------------------------------------------------------

std::atomic<int> gAsyncReleases{0};
std::thread::id gProcessingThread;
std::atomic<bool> gWrongThread{false};
// One list per notifying thread. It needs no lock as long as deliveries stay on the processing
// thread, which gWrongThread checks.
std::vector<std::vector<uint32_t>> gPerThread;

void CountRelease(uint64_t, uint32_t) { gAsyncReleases++; }

void RecordThreadEvent(void *, void *, uint32_t event, uint64_t data) {
  if (std::this_thread::get_id() != gProcessingThread)
    gWrongThread = true;
  // The upper half of data is the thread's number and the lower half its running count: thread 2
  // sending its event 7 gives 0x200000007.
  gPerThread[data >> 32].push_back((uint32_t)data);
}

TEST_F(PortTest, FourNotifyingThreadsDeliverInOrderOnTheProcessingThread) {
  const int kThreads = 4, kEvents = 2000;
  gAsyncReleases = 0;
  gWrongThread = false;
  gProcessingThread = std::this_thread::get_id();
  // Must be sized before the threads start, since the callback indexes it without a check.
  gPerThread.assign(kThreads, {});
  PortSetAsync(gPort, CountRelease);
  PortAttach(gPort, K(1), RecordThreadEvent);
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.push_back(EngineThread([t, &done] {
      for (uint32_t i = 0; i < (uint32_t)kEvents; i++)
        PortNotify(gPort, &gSource, 1, ((uint64_t)t << 32) | i);
      done++;
    }));
  // Processing runs while the threads are still notifying, so that adding to the queue and
  // emptying it overlap.
  while (done.load() < kThreads)
    PortProcessQueued();
  for (std::thread &t : threads)
    t.join();
  // Picks up events queued after the last pass in the loop had finished; by now no thread can add
  // more.
  PortProcessQueued();
  EXPECT_FALSE(gWrongThread);
  EXPECT_EQ(gAsyncReleases.load(), kThreads * kEvents);
  for (int t = 0; t < kThreads; t++) {
    ASSERT_EQ(gPerThread[t].size(), (size_t)kEvents) << "thread " << t;
    // Order is promised within a thread. How the threads' events mix is left open, so it is not
    // compared.
    for (uint32_t i = 0; i < (uint32_t)kEvents; i++)
      ASSERT_EQ(gPerThread[t][i], i) << "thread " << t;
  }
}

// Steps the two threads: 1 means a delivery is under way, 2 that PortDestroy has returned on the
// other thread.
std::atomic<int> gPhase{0};
void BlockInDelivery(void *key, void *cd, uint32_t event, uint64_t data) {
  Log(key, cd, event, data);
  if (event != 1)
    return;
  gPhase = 1;
  // Holds the delivery open until the port was destroyed elsewhere. PortDestroy must therefore
  // return while a delivery is in flight; if it blocked until the end, both threads would wait
  // forever.
  while (gPhase.load() != 2)
    std::this_thread::yield();
}

TEST_F(PortTest, DestroyedOnAnotherThreadWhileDeliveringWaitsForTheDelivery) {
  gAsyncReleases = 0;
  gPhase = 0;
  PortSetAsync(gPort, CountRelease);
  PortAttach(gPort, K(1), BlockInDelivery);
  PortAttach(gPort, K(2), Log);
  Notify(1);
  Notify(2);  // still queued when the port is destroyed: dropped with release
  std::thread destroyer = EngineThread([] {
    while (gPhase.load() != 1)
      std::this_thread::yield();
    PortDestroy(gPort);
    gPhase = 2;
  });
  PortProcessQueued();
  destroyer.join();
  gPort = nullptr;
  // The delivery in flight finished with the port intact, then it went.
  EXPECT_EQ(Trace(), "1:1 2:1 ");
  // Event 1 was delivered, to key 2 as well even though that came after the destruction call.
  // Event 2 was dropped; both were released.
  EXPECT_EQ(gAsyncReleases.load(), 2);
}

// ---- failures ---------------------------------------------------------------

void AttachAndDetach(void *) {
  // Attaches and detaches the same key, so a complete run leaves the port as it was and can be
  // repeated with a failure at another allocation.
  PortAttach(gPort, (void *)(uintptr_t)5, Log);
  PortDetach(gPort, (void *)(uintptr_t)5);
}

// DetachSelf can be told from the Log listener it replaces: events 1 and 2 give "1:1 1:2 " from
// Log but just "1:1 " from DetachSelf.
void ReplaceKeyOne(void *) { PortAttach(gPort, (void *)(uintptr_t)1, DetachSelf); }

TEST_F(PortTest, AFailedAttachLeavesThePortUnchanged) {
  PortAttach(gPort, K(1), Log);
  EXPECT_GT(SweepAllocationFailures(AttachAndDetach, nullptr), 0);
  // One more allocation is allowed in each round, so each allocation of the replacement gets its
  // turn to fail. The loop ends with the first round that injects no failure.
  for (int64_t allowed = 0;; allowed++) {
    FaultRun run = RunWithAllocationBudget(ReplaceKeyOne, nullptr, allowed);
    if (run.counts.injected == 0)
      break;
    EXPECT_EQ(run.code, KXe_OUTOFMEMORY);
    gCalls.clear();
    Notify(1);
    Notify(2);
    ASSERT_EQ(Trace(), "1:1 1:2 ") << "the old listener stays after a failed replace";
  }
}

// ---- named ports ------------------------------------------------------------

TEST_F(PortTest, GlobalPortsAreMadeOnFirstUse) {
  int client;
  gHooks.clear();
  EXPECT_EQ(GlobalPortAttach("gp", K(1), Log), 1);
  EXPECT_EQ(GlobalPortAttach("gp", K(2), Log), 1);
  // The listeners came before the port had a source or hook. Acquiring supplies both and reports
  // the listeners already there, and a second acquire returns the same port and reports them
  // again.
  gHookPort = GlobalPortAcquire("gp", &client, &gSource, Hook);
  ASSERT_NE(gHookPort, nullptr);
  EXPECT_EQ(GlobalPortAcquire("gp", &client, &gSource, Hook), gHookPort);
  ASSERT_EQ(gHooks.size(), 4u);  // both listeners reported with code 1, twice
  EXPECT_EQ(gHooks[0].key, K(1));
  EXPECT_EQ(gHooks[1].key, K(2));
  EXPECT_EQ(gHooks[1].code, 1);
  // Key 1 now wants 0x4 and key 2 is off, so event 1 reaches nobody and event 4 key 1. Once key 2
  // is enabled, event 2 reaches it but not key 1.
  GlobalPortSetFilter("gp", K(1), 0x4, 0);
  GlobalPortDisable("gp", K(2));
  PortNotify(gHookPort, &gSource, 1, 0);
  PortNotify(gHookPort, &gSource, 4, 0);
  GlobalPortEnable("gp", K(2));
  PortNotify(gHookPort, &gSource, 2, 0);
  EXPECT_EQ(Trace(), "1:4 2:2 ");
  GlobalPortDetach("gp", K(2));
  GlobalPortDetach("nothere", K(2));
  GlobalPortDisable("nothere", K(2));
  EXPECT_EQ(gHooks.back().code, 2);
  EXPECT_EQ(gCalls.size(), 3u);  // the detach hook's own notice reached key 2
  PortDestroy(gHookPort);         // named: only the shut-down destroys it
  // Key 1 still receives this, which shows the port outlived the call to PortDestroy.
  PortNotify(gHookPort, &gSource, 4, 0);
  EXPECT_EQ(gCalls.size(), 4u);
  EXPECT_EQ(GlobalPortAcquire(nullptr, nullptr, nullptr, nullptr), nullptr);
}

TEST_F(PortTest, PublicPortsAreNotifiedByTheirTable) {
  // Asking for a port by a name not yet in use gives null and makes none; the attachment below is
  // what makes it.
  EXPECT_EQ(PublicPortSetAsync("pp", nullptr), nullptr);
  EXPECT_EQ(PublicPortAttach("pp", K(1), Log), 1);
  PublicPortNotify("pp", 3, 33);
  // Notifying an unknown name has no effect.
  PublicPortNotify("none", 3, 33);
  PublicPortDisable("pp", K(1));
  PublicPortNotify("pp", 4, 0);
  PublicPortEnable("pp", K(1));
  PublicPortSetFilter("pp", K(1), 0, 0x8);
  PublicPortNotify("pp", 8, 0);
  EXPECT_EQ(Trace(), "1:3 ");
  EXPECT_EQ(gCalls[0].data, 33u);
  gReleased.clear();
  Port *pp = PublicPortSetAsync("pp", Release);
  ASSERT_NE(pp, nullptr);
  // The port is asynchronous now, so the event waits and the log stays at one call until the queue
  // is processed.
  PublicPortNotify("pp", 5, 0);
  EXPECT_EQ(gCalls.size(), 1u);
  PortProcessQueued();
  EXPECT_EQ(Trace(), "1:3 1:5 ");
  EXPECT_EQ(gReleased.size(), 1u);
  PublicPortDetach("pp", K(1));
  PublicPortNotify("pp", 6, 0);
  PortProcessQueued();
  EXPECT_EQ(gCalls.size(), 2u);
}

TEST_F(PortTest, StartAndStopAreCounted) {
  // The second start on top of the one in SetUp, so the first shut-down below leaves the library
  // running.
  EXPECT_EQ(PortsStartup(), 1);
  PortsShutdown();
  EXPECT_EQ(GlobalPortAttach("still", K(1), Log), 1);  // one start still holds
  // Queued events and named ports go at the last stop; a stop at 0 is harmless.
  gReleased.clear();
  PortSetAsync(gPort, Release);
  PortAttach(gPort, K(1), Log);
  Notify(1, 1);
  PortsShutdown();
  EXPECT_EQ(gReleased.size(), 1u);
  // With the count at 0 no named port can be made, and the attachment reports failure.
  EXPECT_EQ(GlobalPortAttach("still", K(1), Log), 0);
  PortsShutdown();
  // TearDown shuts down once more, so one start has to be standing when the test ends.
  ASSERT_EQ(PortsStartup(), 1);
}

// ---- object listeners and the component interfaces ---------------------------

struct Listener {
  int refs = 0;
  int events = 0;
};
// Goes up for a call with first set and down for one without. refs is therefore 1 while the object
// is alive, however many references there are, and 0 after it went.
void ListenerRef(void *data, int32_t first) { ((Listener *)data)->refs += first ? 1 : -1; }

std::vector<std::pair<XObject, uint32_t>> gDispatched;
void Dispatch(XObject ifc, void *, uint32_t event, uint64_t) {
  gDispatched.push_back({ifc, event});
  // Objects of "test.other" are made with null data, so they appear in gDispatched but count no
  // events.
  if (Listener *l = (Listener *)XObjectCastTrans(ifc))
    l->events++;
}

// The tests need these tables so that objects answer to kEventIfc and kOtherIfc; events arrive
// through Dispatch, not through a method.
XCOMMethod gEventTable[] = {nullptr, nullptr, nullptr};
XCOMMethod gOtherTable[] = {nullptr, nullptr, nullptr};

class PortObjectTest : public PortTest {
 protected:
  void SetUp() override {
    // The base fixture starts the library and makes the port first. A type must also be defined
    // before an interface is added to it.
    PortTest::SetUp();
    XCOMDefineObject("test.listener", ListenerRef);
    XCOMAddInterface("test.listener", &kEventIfc, gEventTable);
    XCOMDefineObject("test.other", nullptr);
    XCOMAddInterface("test.other", &kOtherIfc, gOtherTable);
    gDispatched.clear();
  }
};

TEST_F(PortObjectTest, ObjectListenersHoldReferencesUntilDetached) {
  Listener l;
  XObject obj = XObjectAllocate("test.listener", &l, &kEventIfc);
  XObject plain = XObjectAllocate("test.other", nullptr, nullptr);
  ASSERT_TRUE(obj && plain);
  // A port can take an object when it has a translator for one of the object's interfaces. With
  // none added, attaching returns 0 and takes no reference.
  EXPECT_EQ(PortAttachObject(gPort, obj), 0);  // no translator yet
  PortAddTranslator(gPort, &kOtherIfc, Dispatch);
  PortAddTranslator(gPort, &kEventIfc, Dispatch);
  EXPECT_EQ(PortAttachObject(gPort, plain), 1);
  EXPECT_EQ(PortAttachObject(gPort, obj), 1);
  Notify(6);
  ASSERT_EQ(gDispatched.size(), 2u);
  EXPECT_EQ(l.events, 1);
  // Gives up the test's own reference; obj remains valid below because the attachment holds one.
  XObjectRelease(obj);
  EXPECT_EQ(l.refs, 1);  // the port's references keep it alive
  EXPECT_EQ(PortDetachObject(gPort, obj), 1);
  EXPECT_EQ(l.refs, 0);
  EXPECT_EQ(PortDetachObject(gPort, obj), 0);
  XObjectRelease(plain);  // the port still holds plain; its destruction releases it
}

TEST_F(PortObjectTest, PortListenerInterfaceAttachesThroughThePort) {
  Listener l;
  XObject obj = XObjectAllocate("test.listener", &l, nullptr);
  XObject outer = XObjectAllocate("test.other", nullptr, nullptr);
  PortAddTranslator(gPort, &kEventIfc, Dispatch);
  // The call answers for a null id or the listener id; for another id it returns null.
  EXPECT_EQ(PortListenerIfc(outer, &kEventIfc, gPort), nullptr);
  XObject pl = PortListenerIfc(outer, nullptr, gPort);
  ASSERT_NE(pl, nullptr);
  // Queries it cannot answer go to the outer object.
  XObject viaOuter = XObjectQuery(pl, &kOtherIfc);
  EXPECT_EQ(viaOuter, outer);
  // The query returned outer with a reference of its own, which must be given back or outer would
  // outlive the test.
  XObjectRelease(viaOuter);
  // Methods 3 and 4 of the listener interface attach and detach an object on the port it was made
  // for.
  auto attach = XCOM_METHOD(pl, 3, KxResult (*)(XObject, XObject));
  auto detach = XCOM_METHOD(pl, 4, KxResult (*)(XObject, XObject));
  EXPECT_EQ(detach(pl, obj), KXe_NOTFOUND);
  // outer has only kOtherIfc, and the port has a translator only for kEventIfc.
  EXPECT_EQ(attach(pl, outer), KXe_NOINTERFACE);
  EXPECT_EQ(attach(pl, obj), 0);
  Notify(1);
  EXPECT_EQ(l.events, 1);
  EXPECT_EQ(detach(pl, obj), 0);
  XObjectRelease(pl);
  XObject pl2 = PortListenerIfc(outer, &kListenerIID, gPort);
  EXPECT_NE(pl2, nullptr);
  XObjectRelease(pl2);
  XObjectRelease(obj);
  XObjectRelease(outer);
  EXPECT_EQ(l.refs, 0);
}

TEST_F(PortObjectTest, TheGlobalObjectAttachesToEveryNamedPort) {
  Listener l;
  XObject obj = XObjectAllocate("test.listener", &l, nullptr);
  XObject svc = XObjectAllocate("global", nullptr, &kPortsIID);
  ASSERT_NE(svc, nullptr);
  auto notImpl = XCOM_METHOD(svc, 3, KxResult (*)(XObject));
  auto attach = XCOM_METHOD(svc, 4, KxResult (*)(XObject, XObject));
  auto detach = XCOM_METHOD(svc, 5, KxResult (*)(XObject, XObject));
  EXPECT_EQ(notImpl(svc), KXe_NOTIMPL);
  // The same code as for an object without a fitting translator: what is reported is that no port
  // took the object.
  EXPECT_EQ(attach(svc, obj), KXe_NOINTERFACE);  // no named port yet
  EXPECT_EQ(detach(svc, obj), KXe_NOTFOUND);
  GlobalPortAttach("g1", K(1), Log);
  GlobalPortAttach("g2", K(1), Log);
  // Adding a translator also makes the public port "p1". No translator is added to "g2", so it
  // does not count among the ports that take obj.
  PublicPortAddTranslator("p1", &kEventIfc, Dispatch);
  Port *g1 = GlobalPortAcquire("g1", nullptr, &gSource, nullptr);
  PortAddTranslator(g1, &kEventIfc, Dispatch);
  EXPECT_EQ(PortAttachAll(obj), 2);  // g1 and p1 have the translator
  EXPECT_EQ(attach(svc, obj), 0);    // again: replaced, still 2 ports
  PortNotify(g1, &gSource, 2, 0);
  // One event although obj was attached twice, so the second attachment replaced the first instead
  // of doubling it.
  EXPECT_EQ(l.events, 1);
  EXPECT_EQ(PortDetachAll(obj), 2);
  EXPECT_EQ(detach(svc, obj), KXe_NOTFOUND);
  EXPECT_EQ(attach(svc, obj), 0);
  EXPECT_EQ(detach(svc, obj), 0);
  // The test's own reference is left, so detaching from the ports did not end the object.
  EXPECT_EQ(l.refs, 1);
  // Left attached, the object is released by the shut-down's port destruction.
  EXPECT_EQ(PortAttachAll(obj), 2);
  XObjectRelease(svc);
  // The attachments on g1 and p1 now hold the last references, so refs falls to 0 when the
  // shut-down destroys those ports.
  XObjectRelease(obj);
  PortsShutdown();
  EXPECT_EQ(l.refs, 0);
  ASSERT_EQ(PortsStartup(), 1);
}

}  // namespace
