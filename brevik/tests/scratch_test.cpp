// ctest label: thread (also run under ThreadSanitizer)
// Scratch pool: reuse by best fit, growth of the smallest free entry,
// failures that leave the pool consistent, and 8-thread stresses in which
// no buffer may have two live holders.
#include <gtest/gtest.h>

#include <sched.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <set>

#include <brevik/ckpt.h>
#include <brevik/heap.h>
#include <brevik/mt.h>
#include <brevik/scratch.h>
#include <brevik/vmath.h>

#include "dbcapture.h"
#include "faultinject.h"

namespace {

// Every test starts the math unit itself, so each one sees a fresh pool.
class ScratchPool : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureCkptBlock();
    ASSERT_EQ(VMathStartup(), 1);
  }
  void TearDown() override { VMathShutdown(); }

  static TempPoolStats Stats(const void *buffer = nullptr) {
    TempPoolStats s;
    TempPoolGetStats(buffer, &s);
    return s;
  }
};

TEST_F(ScratchPool, EmptyRequestsShareOneAddressOutsideThePool) {
  void *a = TempAcquireFast(0);
  void *b = TempAcquireFast(0);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  TempRelease(a);
  EXPECT_EQ(Stats().entries, 0);
}

TEST_F(ScratchPool, ReleasedBufferIsReusedWithItsContents) {
  char *a = static_cast<char *>(TempAcquireFast(10));
  char *b = static_cast<char *>(TempAcquireFast(10));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(Stats(a).capacity, 32u);  // small requests round up to 32 bytes
  EXPECT_EQ(Stats(a).held, 10u);
  memcpy(a, "leftover", 9);
  TempRelease(a);
  EXPECT_EQ(Stats(a).held, 0u);
  char *c = static_cast<char *>(TempAcquireFast(32));
  EXPECT_EQ(c, a);
  EXPECT_STREQ(c, "leftover");
  TempRelease(b);
  TempRelease(c);
  EXPECT_EQ(Stats().inUse, 0);
}

TEST_F(ScratchPool, BestFitThenGrowthOfTheSmallestFreeEntry) {
  void *big = TempAcquireFast(64);
  void *small = TempAcquireFast(20);
  TempRelease(big);
  TempRelease(small);
  ASSERT_EQ(Stats(big).capacity, 64u);
  ASSERT_EQ(Stats(small).capacity, 32u);

  void *fit = TempAcquireFast(20);  // best fit: the 32-byte entry
  EXPECT_EQ(fit, small);
  TempRelease(fit);

  void *grown = TempAcquireFast(100);  // nothing fits: the 32-byte entry grows
  TempPoolStats s = Stats(grown);
  EXPECT_EQ(s.entries, 2);
  EXPECT_EQ(s.capacity, 100u);
  EXPECT_EQ(Stats(big).capacity, 64u);
  EXPECT_EQ(Stats(big).held, 0u);
  TempRelease(grown);
}

TEST_F(ScratchPool, UnknownPointersAreIgnored) {
  void *a = TempAcquireFast(16);
  char local[16];
  TempRelease(local);
  TempRelease(nullptr);
  EXPECT_EQ(Stats(a).held, 16u);
  TempRelease(a);
}

struct AcquireCall {
  size_t size;
  void *result;
};

void AcquireOp(void *context) {
  AcquireCall *c = static_cast<AcquireCall *>(context);
  c->result = TempAcquireFast(c->size);
}

TEST_F(ScratchPool, AllocationFailuresLeaveThePoolConsistent) {
  AcquireCall call = {1000, nullptr};
  // The new entry itself cannot be had: nothing joins the pool.
  FaultRun run = RunWithAllocationBudget(AcquireOp, &call, 0);
  EXPECT_EQ(run.code, KXe_OUTOFMEMORY);
  EXPECT_EQ(Stats().entries, 0);
  // The entry is made but the pool's array cannot grow: the entry goes.
  run = RunWithAllocationBudget(AcquireOp, &call, 1);
  EXPECT_EQ(run.code, KXe_OUTOFMEMORY);
  EXPECT_EQ(Stats().entries, 0);
  // The entry joins the pool but its buffer cannot grow: it stays, free and
  // empty.
  run = RunWithAllocationBudget(AcquireOp, &call, 2);
  EXPECT_EQ(run.code, KXe_OUTOFMEMORY);
  TempPoolStats s = Stats();
  EXPECT_EQ(s.entries, 1);
  EXPECT_EQ(s.inUse, 0);
  EXPECT_EQ(s.totalBytes, 0u);
  // The same entry serves the next request.
  void *b = TempAcquireFast(1000);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(Stats(b).entries, 1);
  EXPECT_EQ(Stats(b).capacity, 1000u);
  TempRelease(b);
}

TEST_F(ScratchPool, LastShutdownReportsThePool) {
  void *a = TempAcquireFast(100);
  void *b = TempAcquireFast(10);
  TempRelease(a);
  TempRelease(b);
  DbCapture capture(3);
  ASSERT_EQ(VMathStartup(), 1);
  VMathShutdown();  // not the last: nothing is freed
  EXPECT_FALSE(capture.contains("temp buffers"));
  EXPECT_EQ(Stats(a).capacity, 100u);
  VMathShutdown();
  EXPECT_TRUE(capture.contains("2 temp buffers; 132 total bytes; 100 max bytes\n"));
  ASSERT_EQ(VMathStartup(), 1);  // for TearDown
}

void AcquireBeforeStart(void *) {
  TempAcquireFast(8);
}

TEST(ScratchPoolNotStarted, AcquiringRaisesAFailure) {
  EnsureCkptBlock();
  DbCapture capture(1);
  EXPECT_EQ(RunInCkptFrame(AcquireBeforeStart, nullptr), KXe_FAILED);
  EXPECT_TRUE(capture.contains("#[fail] <umath>"));
}

// ---- Stress: 8 threads, each holding up to three buffers at a time --------

std::mutex gLiveLock;
std::set<const void *> gLive;
std::atomic<int> gDoubleHolders{0};
std::atomic<int> gCorrupted{0};

int32_t StressBody(MTThread, void *argument) {
  uint32_t seed = (uint32_t)(uintptr_t)argument * 2654435761u + 1;
  unsigned char *held[3] = {};
  size_t sizes[3] = {};
  unsigned char tag = (unsigned char)(uintptr_t)argument;
  for (int i = 0; i < 6000; i++) {
    seed = seed * 1103515245u + 12345u;
    int k = (int)((seed >> 16) % 3);
    if (held[k]) {
      for (size_t j = 0; j < sizes[k]; j++)
        if (held[k][j] != tag) {
          gCorrupted++;
          break;
        }
      {
        std::lock_guard<std::mutex> g(gLiveLock);
        gLive.erase(held[k]);
      }
      TempRelease(held[k]);
      held[k] = nullptr;
    } else {
      size_t size = 1 + (seed >> 8) % 300;
      unsigned char *b = static_cast<unsigned char *>(TempAcquireFast(size));
      {
        std::lock_guard<std::mutex> g(gLiveLock);
        if (!gLive.insert(b).second)
          gDoubleHolders++;
      }
      memset(b, tag, size);
      held[k] = b;
      sizes[k] = size;
    }
  }
  for (int k = 0; k < 3; k++)
    if (held[k]) {
      {
        std::lock_guard<std::mutex> g(gLiveLock);
        gLive.erase(held[k]);
      }
      TempRelease(held[k]);
    }
  return 0;
}

TEST_F(ScratchPool, EightThreadsNeverShareALiveBuffer) {
  MTThread threads[8];
  for (int t = 0; t < 8; t++)
    threads[t] = MTThreadCreate(StressBody, (void *)(uintptr_t)(t + 1), MT_PRIORITY_NORMAL);
  for (int t = 0; t < 8; t++)
    MTThreadRun(threads[t]);
  for (int t = 0; t < 8; t++) {
    EXPECT_EQ(MTThreadWait(threads[t]), 0);
    MTThreadDestroy(threads[t]);
  }
  EXPECT_EQ(gDoubleHolders.load(), 0);
  EXPECT_EQ(gCorrupted.load(), 0);
  TempPoolStats s = Stats();
  EXPECT_EQ(s.inUse, 0);
  EXPECT_LE(s.entries, 24);  // never more buffers than holders at once
}

// ---- Stress: growth while other threads release by pointer -----------------

// Buffers past the C run time's per-thread cache, so that a block one thread's
// growth frees can come back from malloc to another thread at once.  Holders
// write and check the first kGrowMark bytes only: the growths, not the fills,
// take the time.
const size_t kGrowMin = 1100, kGrowSpan = 100000, kGrowMark = 64;
std::atomic<int> gGrowCorrupted{0};

void PinTo(void *cpu) {
  sched_setaffinity(0, sizeof(cpu_set_t), static_cast<cpu_set_t *>(cpu));
}

// Each thread holds up to three buffers of random sizes, marked with its tag and
// checked before it releases them (in any order, so most releases search the pool).
int32_t GrowBody(MTThread, void *cpu) {
  PinTo(cpu);
  static std::atomic<uint32_t> next{1};
  uint32_t id = next++, seed = id * 2654435761u;
  unsigned char tag = (unsigned char)id;
  unsigned char *held[3] = {};
  for (int i = 0; i < 400; i++) {
    seed = seed * 1103515245u + 12345u;
    int k = (int)((seed >> 16) % 3);
    if (held[k]) {
      for (size_t j = 0; j < kGrowMark; j++)
        if (held[k][j] != tag) {
          gGrowCorrupted++;
          break;
        }
      TempRelease(held[k]);
      held[k] = nullptr;
    } else {
      held[k] = static_cast<unsigned char *>(TempAcquireFast(kGrowMin + (seed >> 4) % kGrowSpan));
      memset(held[k], tag, kGrowMark);
    }
  }
  for (int k = 0; k < 3; k++)
    TempRelease(held[k]);
  return 0;
}

// Two processors of this thread's set: the one it runs on and the next one allowed
// (the same one alone when it has no other).
cpu_set_t TwoProcessors() {
  cpu_set_t allowed, two;
  CPU_ZERO(&two);
  int here = sched_getcpu();
  CPU_SET(here, &two);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0)
    for (int k = 1; k < CPU_SETSIZE; k++) {
      int c = (here + k) % CPU_SETSIZE;
      if (CPU_ISSET(c, &allowed)) {
        CPU_SET(c, &two);
        break;
      }
    }
  return two;
}

// A growing entry must not name its freed old block: another thread may get that
// block from malloc, and its release by pointer would then free the growing entry
// under its holder (a mark overwritten, or an entry left in use after the round).
// Eight threads on two processors, so that some are stopped inside a growth (its
// zero fill of the new bytes) while others run; each round starts from an empty
// pool, so that most requests grow an entry.
TEST_F(ScratchPool, GrowthNeverHandsOneBufferToTwoHolders) {
  cpu_set_t two = TwoProcessors();
  gGrowCorrupted = 0;
  for (int round = 0; round < 300 && !gGrowCorrupted.load(); round++) {
    // The entries' blocks come from this thread's heap arena, where all growths then
    // free and take them.
    void *early[24];
    for (void *&b : early)
      b = TempAcquireFast(kGrowMin);
    for (void *b : early)
      TempRelease(b);
    MTThread threads[8];
    for (int t = 0; t < 8; t++)
      threads[t] = MTThreadCreate(GrowBody, &two, MT_PRIORITY_NORMAL);
    for (int t = 0; t < 8; t++)
      MTThreadRun(threads[t]);
    for (int t = 0; t < 8; t++) {
      EXPECT_EQ(MTThreadWait(threads[t]), 0);
      MTThreadDestroy(threads[t]);
    }
    ASSERT_EQ(Stats().inUse, 0);
    VMathShutdown();
    ASSERT_EQ(VMathStartup(), 1);
  }
  EXPECT_EQ(gGrowCorrupted.load(), 0);
}

}  // namespace
