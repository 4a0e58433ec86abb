// ctest label: thread (also run under ThreadSanitizer)
// Tethered per-thread data: holdings per thread, replacement and freeing of
// values, the release at a thread's end, and a stress run of readers against
// a writer (run under ASan and TSan).
#include <brevik/ckpt.h>
#include <brevik/heap.h>
#include <brevik/mt.h>
#include <brevik/tether.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "faultinject.h"

namespace {

::testing::Environment *const gTetherEnvironment = AddStartedEnvironment(MTStartup, MTShutdown);

// Values that count how often they were freed.
struct Value {
  int id;
  std::atomic<int> freed{0};
};

// Counts instead of freeing memory, so the fixture's values can be plain members and a second free
// of the same value shows up as a count of 2.
void FreeValue(void *data) { static_cast<Value *>(data)->freed++; }

class TetherTest : public ::testing::Test {
 protected:
  void SetUp() override { t = TetherCreate(FreeValue); }
  // The thread's holdings go before the tether does. Values a and b are fixture members, so they
  // still exist while the last frees run here.
  void TearDown() override {
    TetherThreadReleaseAll();
    TetherDestroy(t);
  }
  Tether t = nullptr;
  Value a{1}, b{2};
};

TEST_F(TetherTest, NeverSetGivesNullAndHoldsNothing) {
  EXPECT_EQ(TetherAcquireData(t), nullptr);
  // An acquire that yields null makes no holding, so no release is owed for it.
  EXPECT_FALSE(TetherIsAcquired(t));
  EXPECT_EQ(TetherAttach(t), nullptr);
  EXPECT_EQ(TetherReattach(t), nullptr);
  EXPECT_EQ(TetherGetData(t), nullptr);
  TetherReleaseData(t);  // holds nothing: no effect
  EXPECT_FALSE(TetherIsAcquired(t));
}

// Two acquires bring this thread's count to 2. Replacing a with b leaves a alive; the first
// release takes the count to 1 and the second, to 0, frees a. The tether itself still keeps b,
// which stays unfreed.
TEST_F(TetherTest, HoldCountsNeedAsManyReleases) {
  TetherSetData(t, &a, nullptr, 0);
  EXPECT_EQ(TetherAcquireData(t), &a);
  EXPECT_EQ(TetherAcquireData(t), &a);
  TetherSetData(t, &b, nullptr, 0);  // the tether lets a go; this thread still holds it
  EXPECT_EQ(a.freed, 0);
  TetherReleaseData(t);
  EXPECT_TRUE(TetherIsAcquired(t));
  EXPECT_EQ(a.freed, 0);
  TetherReleaseData(t);
  EXPECT_FALSE(TetherIsAcquired(t));
  EXPECT_EQ(a.freed, 1);
  EXPECT_EQ(b.freed, 0);
}

TEST_F(TetherTest, AttachKeepsTheHoldingAndReattachMovesOn) {
  TetherSetData(t, &a, nullptr, 0);
  EXPECT_EQ(TetherAttach(t), &a);  // acquires
  EXPECT_TRUE(TetherIsAcquired(t));
  TetherSetData(t, &b, nullptr, 0);
  // Attach stays with the value the thread already holds although b is current by now, and GetData
  // likewise reports the held value before the current one.
  EXPECT_EQ(TetherAttach(t), &a);
  EXPECT_EQ(TetherGetData(t), &a);
  EXPECT_EQ(a.freed, 0);
  EXPECT_EQ(TetherReattach(t), &b);
  EXPECT_EQ(a.freed, 1);  // its last holder let go
  TetherReleaseData(t);
  EXPECT_EQ(TetherGetData(t), &b);  // current, not held
  EXPECT_EQ(b.freed, 0);
}

TEST_F(TetherTest, ClearedTetherAttachesNothingAndFreesItsValueOnce) {
  TetherSetData(t, &a, nullptr, 0);
  TetherSetData(t, nullptr, nullptr, 0);
  EXPECT_EQ(a.freed, 1);
  EXPECT_EQ(TetherAttach(t), nullptr);
  EXPECT_EQ(TetherAcquireData(t), nullptr);
  EXPECT_FALSE(TetherIsAcquired(t));
}

TEST_F(TetherTest, ReleaseAllReleasesEachRecordOnce) {
  Tether u = TetherCreate(nullptr);
  Value c{3};
  TetherSetData(t, &a, nullptr, 0);
  TetherSetData(u, &c, FreeValue, 0);  // its own free function over the default (none)
  for (int i = 0; i < 3; i++) {
    TetherAcquireData(t);
    TetherAcquireData(u);
  }
  // Clearing both tethers leaves this thread as the last holder of a and c, so the frees counted
  // below can come from nothing but the release of all holdings.
  TetherSetData(t, nullptr, nullptr, 0);
  TetherSetData(u, nullptr, nullptr, 0);
  EXPECT_EQ(a.freed + c.freed, 0);
  TetherThreadReleaseAll();
  EXPECT_EQ(a.freed, 1);
  EXPECT_EQ(c.freed, 1);
  EXPECT_FALSE(TetherIsAcquired(t));
  TetherDestroy(u);
}

TEST_F(TetherTest, SetWithAcquireHoldsTheNewValue) {
  TetherSetData(t, &a, nullptr, 1);
  EXPECT_TRUE(TetherIsAcquired(t));
  TetherSetData(t, &b, nullptr, 1);  // drops a (freed: nobody holds it), holds b
  EXPECT_EQ(a.freed, 1);
  EXPECT_EQ(TetherAcquireData(t), &b);
  // By now b is held twice, once through the set and once through the acquire. The set drops that
  // holding whatever its count, so b is freed without a call of TetherReleaseData.
  TetherSetData(t, nullptr, nullptr, 1);  // an empty value is not held
  EXPECT_FALSE(TetherIsAcquired(t));
  EXPECT_EQ(b.freed, 1);
}

TEST_F(TetherTest, DestroyFreesTheCurrentValue) {
  Tether u = TetherCreate(FreeValue);
  TetherSetData(u, &a, nullptr, 1);
  // This thread still holds a when the tether goes. The free is expected at once, not at the
  // release of all holdings in TearDown.
  TetherDestroy(u);
  EXPECT_EQ(a.freed, 1);
}

// ---- threads ---------------------------------------------------------------

struct HoldArgs {
  Tether t;
  void *seen;
};

int32_t HoldAndEnd(MTThread self, void *arg) {
  HoldArgs *h = static_cast<HoldArgs *>(arg);
  h->seen = TetherAcquireData(h->t);
  TetherAcquireData(h->t);
  return 0;  // ends holding it twice
}

TEST_F(TetherTest, ThreadEndReleasesItsHoldings) {
  TetherSetData(t, &a, nullptr, 0);
  HoldArgs h{t, nullptr};
  MTThread th = MTThreadCreate(HoldAndEnd, &h, MT_PRIORITY_NORMAL);
  MTThreadRun(th);
  MTThreadWait(th);
  MTThreadDestroy(th);
  EXPECT_EQ(h.seen, &a);
  // Replacing a removes the tether's own claim on it. Had the ended thread left either of its two
  // holds behind, a.freed would stay 0.
  TetherSetData(t, &b, nullptr, 0);
  EXPECT_EQ(a.freed, 1);
}

TEST_F(TetherTest, ThreadWithoutRecordIsRefused) {
  TetherSetData(t, &a, nullptr, 0);
  KxResult code = 0;
  // Starts as a non-null address, so the null expected below must have come from the call.
  void *got = &code;
  std::thread([&] {
    CkptInitialize();
    got = TetherAcquireData(t);  // no frame: the failure comes back as null
    code = RunInCkptFrame([](void *tt) { TetherAcquireData(static_cast<Tether>(tt)); }, t);
    free(OPAL_CkptData());
  }).join();
  EXPECT_EQ(got, nullptr);
  EXPECT_EQ(code, KXe_BADARG);
  EXPECT_EQ(a.freed, 0);
}

// ---- allocation failures ----------------------------------------------------

struct SweepContext {
  Value v{7};
};

void SetAcquireAndDrop(void *ctx) {
  SweepContext *c = static_cast<SweepContext *>(ctx);
  Tether t = TetherCreate(nullptr);
  // Armed right after the creation, so that a failure raised by a later step still destroys the
  // tether.
  CkptArm1(0, [](void *tt) { TetherDestroy(static_cast<Tether>(tt)); }, t);
  TetherSetData(t, &c->v, nullptr, 1);
  TetherAcquireData(t);
  TetherSetData(t, nullptr, nullptr, 0);
  TetherThreadReleaseAll();
  TetherDestroy(t);
}

TEST(TetherFaults, FailedAllocationsLeaveNothingBehind) {
  // The thread's table and its spare entries exist before the sweep (they
  // live as long as the thread).
  Tether warm[2] = {TetherCreate(nullptr), TetherCreate(nullptr)};
  // Just its address is used as a value; the warm tethers have no free function, so nothing is
  // done to it.
  static int dummy;
  for (Tether w : warm)
    TetherSetData(w, &dummy, nullptr, 1);
  for (Tether w : warm)
    TetherDestroy(w);
  SweepContext c;
  EXPECT_GT(SweepAllocationFailures(SetAcquireAndDrop, &c), 0);
}

// ---- stress: readers against a writer -------------------------------------------

constexpr int kValues = 10000;
constexpr int kReaders = 8;

struct Stamped {
  int seq;
  uint32_t magic;
};

struct Stress {
  Tether t;
  std::atomic<int> freed[kValues];
  std::atomic<bool> done{false};
  std::atomic<int> regressions{0};
  std::atomic<int> badReads{0};
  std::atomic<long> reads{0};
};
// The free function receives the value alone, so it reaches the counters through this global,
// which must be set before the first value is stored.
Stress *gStress;

// The stamp is checked and then wiped, so a reader that still sees this value counts a bad read.
// The sequence number has to be read before the delete.
void FreeStamped(void *data) {
  Stamped *s = static_cast<Stamped *>(data);
  if (s->magic != 0x7E7E7E7Eu)
    gStress->badReads++;
  s->magic = 0;
  gStress->freed[s->seq]++;
  delete s;
}

// Cycles through the three ways of taking a value and gives up its holding at the end of each
// round. The writer stores rising sequence numbers, so a smaller one than the last seen means the
// reader was handed an older value.
int32_t Reader(MTThread self, void *arg) {
  Stress *st = static_cast<Stress *>(arg);
  int last = -1;
  long reads = 0;
  // Runs on until the writer is done, and for at least 100 rounds. A reader that starts late still
  // finds the last value, because the tether is cleared after the group has ended.
  for (int round = 0; !st->done.load() || round < 100; round++) {
    Stamped *s;
    switch (round % 3) {
      case 0:
        s = static_cast<Stamped *>(TetherAcquireData(st->t));
        break;
      case 1:
        s = static_cast<Stamped *>(TetherAttach(st->t));
        break;
      default:
        s = static_cast<Stamped *>(TetherReattach(st->t));
        break;
    }
    if (s) {
      if (s->magic != 0x7E7E7E7Eu)
        st->badReads++;
      if (s->seq < last)
        st->regressions++;
      last = s->seq;
      reads++;
    }
    if (round % 3 == 2)
      TetherThreadReleaseAll();
    else
      TetherReleaseData(st->t);
  }
  st->reads += reads;
  return 0;
}

TEST(TetherStress, EveryValueIsFreedOnceAndReadersNeverGoBack) {
  Stress *st = new Stress;
  gStress = st;
  for (auto &f : st->freed)
    f = 0;
  st->t = TetherCreate(FreeStamped);
  MTGroup g = MTGroupCreate(MT_PRIORITY_NORMAL);
  MTGroupAddThreads(g, Reader, st, kReaders);
  MTGroupRun(g);
  for (int i = 0; i < kValues; i++)
    TetherSetData(st->t, new Stamped{i, 0x7E7E7E7Eu}, nullptr, 0);
  st->done = true;
  MTGroupWait(g);
  MTGroupDestroy(g);
  // The last value, number 9999, is still current here. Clearing the tether frees it, which
  // completes the counts before they are checked.
  TetherSetData(st->t, nullptr, nullptr, 0);
  TetherDestroy(st->t);
  int wrong = 0;
  for (int i = 0; i < kValues; i++)
    wrong += st->freed[i] != 1;
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(st->regressions, 0);
  EXPECT_EQ(st->badReads, 0);
  EXPECT_GT(st->reads, 0);
  delete st;
}

}  // namespace
