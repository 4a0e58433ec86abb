// ctest label: thread (also run under ThreadSanitizer)
// ctest program: own (it sets the sanitizer's allocator options of its process)
// Heap allocation, string copies, aligned blocks and the ripcord.
#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/heap.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "dbcapture.h"
#include "faultinject.h"

// Requests the allocator cannot meet must come back as null (as glibc does)
// rather than end the run under AddressSanitizer.
extern "C" __attribute__((visibility("default"), used)) const char *__asan_default_options() {
  return "allocator_may_return_null=1";
}

namespace {

const size_t kHuge = size_t{1} << 62;

HeapTestCounts Counts() {
  HeapTestCounts c;
  HeapTestGetCounts(&c);
  return c;
}

bool AllZero(const void *p, size_t n) {
  const unsigned char *b = static_cast<const unsigned char *>(p);
  for (size_t i = 0; i < n; i++)
    if (b[i])
      return false;
  return true;
}

TEST(StdAlloc, BlocksAreZeroFilledAndZeroSizeNeverRaises) {
  for (size_t n : {size_t{1}, size_t{100}, size_t{4096}, size_t{1} << 20}) {
    void *p = StdAlloc(n);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(AllZero(p, n)) << n;
    FreeHeap(p, n);
  }
  static void *zero;
  EXPECT_EQ(RunInCkptFrame([](void *) { zero = StdAlloc(0); }, nullptr), 0);
  FreeHeap(zero, 0);
  // A zero-size request that the C run time refuses raises nothing either.
  HeapTestFailAfter(0);
  EXPECT_EQ(RunInCkptFrame([](void *) { zero = StdAlloc(0); }, nullptr), 0);
  HeapTestFailAfter(-1);
  EXPECT_EQ(zero, nullptr);
}

TEST(StdAlloc, ExhaustionLogsAndRaisesIntoTheCallersFrame) {
  static bool carriedOn;
  carriedOn = false;
  DbCapture capture(1);
  KxResult code = RunInCkptFrame(
      [](void *) {
        StdAlloc(kHuge);
        carriedOn = true;
      },
      nullptr);
  EXPECT_EQ(code, KXe_OUTOFMEMORY);
  EXPECT_FALSE(carriedOn);
  EXPECT_TRUE(capture.contains("allocation failed (4611686018427387904 bytes)\n")) << capture.text();
  // With no frame to take the failure the caller gets null.
  ASSERT_EQ(CkptLevel(), -1);
  EXPECT_EQ(StdAlloc(kHuge), nullptr);
}

TEST(FreeHeap, CompactsOnlyOnceMoreThanFourMegabytesWereFreed) {
  auto freed = [] { return Counts().freedBytes; };
  auto release = [](size_t n) { FreeHeap(StdAlloc(n), n); };
  if (freed() > 4194300)
    release(8);  // past the threshold: the count starts again at 0
  release(4194300 - freed());
  ASSERT_EQ(freed(), 4194300u);
  release(4);
  EXPECT_EQ(freed(), 4194304u) << "exactly 4 MB does not compact";
  release(1);
  EXPECT_EQ(freed(), 0u) << "past 4 MB the heap is compacted and the count reset";
  FreeHeap(nullptr, 100);
  EXPECT_EQ(freed(), 0u);
}

#ifndef NDEBUG
TEST(FreeHeap, DebugBuildsReportASizeLargerThanTheBlock) {
  void *p = StdAlloc(16);
  DbCapture capture(1);
  FreeHeap(p, 1 << 20);
  EXPECT_TRUE(capture.contains("#[fail] <util>:")) << capture.text();
  EXPECT_TRUE(capture.contains("FreeHeap size exceeds block:")) << capture.text();
}
#endif

TEST(StdRealloc, CopiesZeroFillsAndReleasesTheOldBlock) {
  HeapTestFailAfter(1000);
  unsigned char *p = static_cast<unsigned char *>(StdAlloc(8));
  memset(p, 0xAB, 8);
  unsigned char *q = static_cast<unsigned char *>(StdRealloc(p, 8, 16));
  ASSERT_NE(q, nullptr);
  for (int i = 0; i < 8; i++)
    EXPECT_EQ(q[i], 0xAB);
  EXPECT_TRUE(AllZero(q + 8, 8));
  EXPECT_EQ(Counts().liveBytes, 16);
  EXPECT_EQ(Counts().peakLiveBytes, 24);  // the new block is made before the old one goes
  unsigned char *r = static_cast<unsigned char *>(StdRealloc(q, 16, 4));
  EXPECT_EQ(memcmp(r, "\xAB\xAB\xAB\xAB", 4), 0);
  EXPECT_EQ(StdRealloc(r, 4, 0), nullptr);
  EXPECT_EQ(Counts().liveBytes, 0);
  // A block passed with an old size of 0 is not released.
  void *keep = StdAlloc(32);
  void *fresh = StdRealloc(keep, 0, 8);
  EXPECT_TRUE(AllZero(fresh, 8));
  EXPECT_EQ(Counts().liveBytes, 40);
  FreeHeap(keep, 32);
  FreeHeap(fresh, 8);
  EXPECT_EQ(Counts().liveBytes, 0);
  EXPECT_EQ(Counts().peakLiveBytes, 40);
  HeapTestFailAfter(-1);
}

// Unzeroed blocks of 2 MB and more take another path to the C run time (2 MB
// boundaries, huge-page advice), zeroed ones rely on calloc's fill: the
// contract stays, also over memory that a released block left dirty.
TEST(StdAlloc, LargeBlocksAreZeroFilledOverReusedMemoryAndResizeKeepingTheirBytes) {
  const size_t kMB = size_t{1} << 20;
  for (size_t n : {2 * kMB - 1, 2 * kMB, 3 * kMB + 5, 9 * kMB}) {
    // After the first release of a block this large the C run time keeps the
    // next ones for reuse (the block behind holds them off the heap's top).
    for (int round = 0; round < 3; round++) {
      unsigned char *dirty = static_cast<unsigned char *>(StdAlloc(n));
      ASSERT_NE(dirty, nullptr) << n;
      EXPECT_TRUE(AllZero(dirty, n)) << n << " round " << round;
      memset(dirty, 0xCD, n);
      void *behind = AllocHeap(64 * 1024);
      FreeHeap(dirty, n);
      unsigned char *p = static_cast<unsigned char *>(StdAlloc(n));
      ASSERT_NE(p, nullptr) << n;
      EXPECT_TRUE(AllZero(p, n)) << n << " round " << round;
      FreeHeap(p, n);
      FreeHeap(behind, 64 * 1024);
    }
    // An unzeroed block, grown (the new bytes zero) and shrunk, keeps its bytes.
    unsigned char *q = static_cast<unsigned char *>(AllocHeap(n));
    ASSERT_NE(q, nullptr) << n;
    memset(q, 0xAB, n);
    q = static_cast<unsigned char *>(StdRealloc(q, n, n + 3 * kMB));
    ASSERT_NE(q, nullptr) << n;
    EXPECT_EQ(q[0], 0xAB);
    EXPECT_EQ(q[n - 1], 0xAB);
    EXPECT_TRUE(AllZero(q + n, 3 * kMB)) << n;
    q = static_cast<unsigned char *>(StdRealloc(q, n + 3 * kMB, 100));
    ASSERT_NE(q, nullptr) << n;
    EXPECT_EQ(q[99], 0xAB);
    FreeHeap(q, 100);
  }
}

TEST(StdRealloc, AFailedResizeKeepsTheOldBlock) {
  static unsigned char *block;
  block = static_cast<unsigned char *>(StdAlloc(8));
  memset(block, 0x5A, 8);
  FaultRun run = RunWithAllocationBudget([](void *) { StdRealloc(block, 8, 64); }, nullptr, 0);
  EXPECT_EQ(run.code, KXe_OUTOFMEMORY);
  HeapTestFailAfter(0);
  EXPECT_EQ(StdRealloc(block, 8, 64), nullptr);
  HeapTestFailAfter(-1);
  for (int i = 0; i < 8; i++)
    EXPECT_EQ(block[i], 0x5A);
  FreeHeap(block, 8);
}

// The test hook's two modes: every allocation after the first n fails, or only the one.
TEST(HeapTest, FailAfterKeepsFailingAndFailOnceFailsOneAllocation) {
  struct Mode {
    void (*arm)(int64_t);
    bool fails[5];  // allocations 1 to 5 with two allowed
  } modes[] = {{HeapTestFailAfter, {false, false, true, true, true}},
               {HeapTestFailOnce, {false, false, true, false, false}}};
  for (const Mode &m : modes) {
    void *blocks[5];
    m.arm(2);
    for (int i = 0; i < 5; i++)
      blocks[i] = AllocHeap(8);
    HeapTestCounts c = Counts();
    for (int i = 0; i < 5; i++) {
      EXPECT_EQ(blocks[i] == nullptr, m.fails[i]) << i;
      FreeHeap(blocks[i], 8);
    }
    EXPECT_EQ(c.allocations, 5);
    EXPECT_EQ(c.injected, m.fails[3] ? 3 : 1);
    EXPECT_EQ(Counts().liveBytes, 0);
    HeapTestFailAfter(-1);
  }
}

// A thread whose checkpoint block cannot be allocated ends the process, and says why on
// standard error even while the debug output is quiet.
TEST(CkptBlockDeathTest, ABlockThatCannotBeAllocatedEndsTheProcessWithItsReason) {
  EXPECT_EXIT(
      {
        DBenable(0);
        OPAL_CkptInit(kHuge);
      },
      ::testing::ExitedWithCode(1), "Could not allocate ckeckpoint stack");
}

TEST(Strings, CopyFreeAndSwap) {
  EXPECT_EQ(StringCopy(nullptr), nullptr);
  StringFree(nullptr);
  HeapTestFailAfter(1000);
  const char *text = "orvan";
  char *copy = StringCopy(text);
  EXPECT_STREQ(copy, text);
  EXPECT_NE(copy, text);
  EXPECT_EQ(Counts().liveBytes, 6);
  EXPECT_EQ(StringSwap(&copy, "a longer text"), 1);
  EXPECT_STREQ(copy, "a longer text");
  EXPECT_EQ(Counts().liveBytes, 14);
  EXPECT_EQ(StringSwap(&copy, nullptr), 1);
  EXPECT_EQ(copy, nullptr);
  EXPECT_EQ(Counts().liveBytes, 0);
  HeapTestFailAfter(-1);

  // With no frame to take the failure, the location keeps its string.
  char *kept = StringCopy("kept");
  HeapTestFailAfter(0);
  EXPECT_EQ(StringSwap(&kept, "lost"), 0);
  EXPECT_EQ(StringCopy("x"), nullptr);
  HeapTestFailAfter(-1);
  EXPECT_STREQ(kept, "kept");
  StringFreeArm(kept);
}

TEST(AlignedAlloc, AlignsAndReleasesTheWholeUnderlyingBlock) {
  for (size_t alignment : {4, 8, 16, 32, 64, 128}) {
    for (size_t size : {1, 100, 1000}) {
      HeapTestFailAfter(1000);
      char *p = static_cast<char *>(AlignedAlloc(alignment, size));
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignment, 0u);
      memset(p, 1, size);  // the sanitizer checks the block holds size bytes
      size_t under = (size + 2 * alignment - 1) & ~(alignment - 1);
      EXPECT_EQ(Counts().liveBytes, static_cast<int64_t>(under));
      uint32_t word;
      memcpy(&word, p - 4, 4);
      EXPECT_GE(word >> 24, 1u);
      EXPECT_LE(word >> 24, alignment);
      EXPECT_EQ((word & 0xFFFFFF) * 4, under);
      AlignedFree(p);
      EXPECT_EQ(Counts().liveBytes, 0);
      HeapTestFailAfter(-1);
    }
  }
  AlignedFree(nullptr);
}

TEST(AlignedAlloc, RefusesBadAlignmentsAndHugeBlocks) {
  static void *p;
  p = nullptr;
  EXPECT_EQ(RunInCkptFrame([](void *) { p = AlignedAlloc(24, 10); }, nullptr), KXe_BADARG);
  FaultRun run = RunWithAllocationBudget([](void *) { p = AlignedAlloc(16, size_t{64} << 20); }, nullptr, 1000);
  EXPECT_EQ(run.code, KXe_OUTOFMEMORY);
  EXPECT_EQ(run.counts.allocations, 0) << "refused before anything is allocated";
  run = RunWithAllocationBudget([](void *) { p = AlignedAlloc(16, 100); }, nullptr, 0);
  EXPECT_EQ(run.code, KXe_OUTOFMEMORY);
  // Alignments below 4 are served at 4.
  p = AlignedAlloc(2, 10);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 4, 0u);
  AlignedFree(p);
}

// The ripcord's clients are process-wide and never removed: the tests share
// two, whose behaviour the flags below choose.
std::string gFlushLog;
bool gAllocateInFlush = false;
KxResult gCaughtInFlush = 0;

void ClientA() {
  gFlushLog += 'A';
}

// Frame owner: the allocation below fails while the flush runs.
void ClientB() {
  gFlushLog += 'B';
  if (!gAllocateInFlush)
    return;
  if (CKPT_BEGIN()) {
    gCaughtInFlush = CkptLatchCode();
    return;
  }
  StdAlloc(64);
  gFlushLog += 'b';  // never reached: the failure raises
  CkptEnd();
}

void RegisterClientsOnce() {
  static bool done = false;
  if (!done) {
    RipcordAddClient(ClientA);
    RipcordAddClient(ClientB);
    done = true;
  }
  RipcordFlushCaches(-1);
  gFlushLog.clear();
}

void FailOneAllocation() {
  HeapTestFailAfter(0);
  EXPECT_EQ(StdAlloc(10), nullptr);
  HeapTestFailAfter(-1);
}

TEST(Ripcord, AFailureOnTheMainThreadRequestsOneFlush) {
  RegisterClientsOnce();
  {
    DbCapture capture(1);
    RipcordFlushCaches(0);
    EXPECT_EQ(gFlushLog, "");
    EXPECT_EQ(capture.text(), "");
  }
  FailOneAllocation();
  std::thread([] { RipcordFlushCaches(0); RipcordFlushCaches(1); }).join();
  EXPECT_EQ(gFlushLog, "") << "only the main thread flushes";
  {
    DbCapture capture(1);
    RipcordFlushCaches(0);
    EXPECT_EQ(gFlushLog, "BA") << "newest client first, each once";
    EXPECT_EQ(capture.text(), "SYSTEM MEMORY LOW : flushing caches!\n");
  }
  RipcordFlushCaches(0);
  EXPECT_EQ(gFlushLog, "BA") << "the request was carried out";

  FailOneAllocation();
  RipcordFlushCaches(-1);
  RipcordFlushCaches(0);
  EXPECT_EQ(gFlushLog, "BA") << "mode -1 forgets the request";
  RipcordFlushCaches(2);
  EXPECT_EQ(gFlushLog, "BABA") << "other modes flush at once";
}

TEST(Ripcord, AFailureOnAnotherThreadRequestsNothing) {
  RegisterClientsOnce();
  std::thread([] {
    DbCapture capture(1);
    FailOneAllocation();
    EXPECT_TRUE(capture.contains("allocation failed (10 bytes)")) << capture.text();
  }).join();
  RipcordFlushCaches(0);
  EXPECT_EQ(gFlushLog, "");
}

TEST(Ripcord, AnAllocationFailingDuringTheFlushStillRaises) {
  RegisterClientsOnce();
  gAllocateInFlush = true;
  gCaughtInFlush = 0;
  HeapTestFailAfter(0);
  RipcordFlushCaches(1);
  HeapTestFailAfter(-1);
  gAllocateInFlush = false;
  EXPECT_EQ(gCaughtInFlush, KXe_OUTOFMEMORY);
  EXPECT_EQ(gFlushLog, "BA") << "the caller's frame took the failure; the next client still ran";
  RipcordFlushCaches(0);
  EXPECT_EQ(gFlushLog, "BA") << "no request is left pending";
}

// Every allocator of the unit, each block's release armed for failure.
void AllocateEverything(void *) {
  void *a = StdAlloc(100);
  CkptArm2PS(0, StdFreeArm, a, 100);
  char *s = StringCopy("copied text");
  CkptArm1(0, StringFreeArm, s);
  void *al = AlignedAlloc(32, 200);
  CkptArm1(0, AlignedFree, al);
  void *b = AllocHeap(50);
  if (!b)
    RipcordArmCleanup(50);
  CkptArm2PS(0, StdFreeArm, b, 50);
  void *grown = StdRealloc(nullptr, 0, 300);
  CkptArm2PS(0, StdFreeArm, grown, 300);
  char *swapped = nullptr;
  StringSwap(&swapped, "swapped");
  CkptArm1(0, StringFreeArm, swapped);
  void *last = StdAlloc(1000);

  FreeHeap(last, 1000);
  StringFree(swapped);
  FreeHeap(grown, 300);
  FreeHeap(b, 50);
  AlignedFree(al);
  StringFree(s);
  FreeHeap(a, 100);
}

TEST(FaultSweep, EveryAllocatorReleasesWhatAFailedOperationTook) {
  EXPECT_EQ(SweepAllocationFailures(AllocateEverything, nullptr), 7);
}

// The end of the writable mapping address lies in (0 when none holds it), from /proc/self/maps.
uintptr_t WritableEnd(const void *address) {
  FILE *maps = fopen("/proc/self/maps", "r");
  if (!maps)
    return 0;
  const uintptr_t at = reinterpret_cast<uintptr_t>(address);
  uintptr_t end = 0;
  char line[512];
  while (fgets(line, sizeof line, maps)) {
    unsigned long from, to;
    char perms[5] = {};
    if (sscanf(line, "%lx-%lx %4s", &from, &to, perms) == 3 && from <= at && at < to &&
        perms[1] == 'w') {
      end = to;
      break;
    }
  }
  fclose(maps);
  return end;
}

// A thread's heap made room for 1 MB holds about that much more of small blocks without being
// made writable further: once the heap had to grow for a block (its room used up), the room is
// made (the heap grows by about 1 MB at once), then 832 KB of 200-byte blocks leave the end of
// its writable mapping where the room put it.  Without the room the same blocks grow it.
TEST(HeapMakeRoom, AThreadsHeapTakesTheRoomsBlocksWithoutGrowing) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator has no per-thread heaps";
#endif
  const size_t room = size_t{1} << 20;
  std::thread t([room] {
    std::vector<void *> blocks;
    blocks.push_back(malloc(200));
    const void *first = blocks[0];
    const uintptr_t start = WritableEnd(first);
    ASSERT_NE(start, 0u);
    // Used up: blocks until the heap grows (whatever room a heap a thread before left had).
    uintptr_t before = start;
    for (size_t n = 0; before == start && n < (size_t{64} << 20) / 208; n++) {
      blocks.push_back(malloc(200));
      if (n % 16 == 0)
        before = WritableEnd(first);
    }
    ASSERT_NE(before, start);
    HeapMakeRoom(room);
    const uintptr_t made = WritableEnd(first);
    EXPECT_GE(made - before, room - (size_t{64} << 10));
    for (int i = 0; i < 4000; i++)
      blocks.push_back(malloc(200));
    EXPECT_EQ(WritableEnd(first), made);
    for (void *b : blocks)
      free(b);
  });
  t.join();
}

TEST(StdAlloc, ManyThreadsAllocateAndReleaseAtOnce) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++)
    threads.emplace_back([t] {
      for (int i = 0; i < 2000; i++) {
        size_t n = static_cast<size_t>(16 + (i * 37 + t) % 3000);
        unsigned char *p = static_cast<unsigned char *>(StdAlloc(n));
        ASSERT_TRUE(p && p[0] == 0 && p[n - 1] == 0);
        p[0] = 1;
        FreeHeap(p, n);
      }
    });
  for (auto &th : threads)
    th.join();
}

}  // namespace
