// ctest label: thread (also run under ThreadSanitizer)
// Temporary buffers over the scratch pool and the per-thread rolling ring.
// Ring cases run on threads of their own so that each starts with a fresh
// ring, which the slot's clean-up frees when the thread ends.
#include <gtest/gtest.h>

#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/heap.h>
#include <brevik/mt.h>
#include <brevik/scratch.h>
#include <brevik/tempbuf.h>
#include <brevik/vmath.h>

#include "faultinject.h"

namespace {

::testing::Environment *const gEnvironment = AddStartedEnvironment(VMathStartup, VMathShutdown);

// Runs body on a new thread of the thread layer and waits for its end.
void RunOnThread(void (*body)()) {
  MTThread t = MTThreadCreate(
      [](MTThread, void *arg) -> int32_t {
        reinterpret_cast<void (*)()>(arg)();
        return 0;
      },
      reinterpret_cast<void *>(body), MT_PRIORITY_NORMAL);
  MTThreadRun(t);
  EXPECT_EQ(MTThreadWait(t), 0);
  MTThreadDestroy(t);
}

TEST(TempBuffers, AcquireClearsAReusedBufferAndStringCopyCopies) {
  char *dirty = static_cast<char *>(TempAcquireFast(200));
  memset(dirty, 'x', 200);
  TempRelease(dirty);
  char *clean = static_cast<char *>(TempAcquire(150));
  ASSERT_EQ(clean, dirty);  // the pool hands out the used, larger buffer
  for (int i = 0; i < 150; i++)
    ASSERT_EQ(clean[i], 0) << i;
  EXPECT_EQ(clean[150], 'x');  // beyond the asked size nothing is cleared
  TempRelease(clean);

  char *copy = TempStringCopy("scratch text");
  EXPECT_STREQ(copy, "scratch text");
  TempPoolStats s;
  TempPoolGetStats(copy, &s);
  EXPECT_EQ(s.held, 13u);
  TempRelease(copy);
  EXPECT_EQ(TempStringCopy(nullptr), nullptr);
}

TEST(RollBuf, SixtyFourCallsTakeDistinctBlocksThenTheRingCyclesBack) {
  RunOnThread([] {
    void *blocks[64];
    for (int i = 0; i < 64; i++) {
      blocks[i] = RollBuf(16);
      ASSERT_NE(blocks[i], nullptr);
      memset(blocks[i], i + 1, 16);
      for (int j = 0; j < i; j++)
        ASSERT_NE(blocks[i], blocks[j]);
    }
    unsigned char *again = static_cast<unsigned char *>(RollBuf(16));
    EXPECT_EQ(again, blocks[0]);
    EXPECT_EQ(again[15], 1);  // the old contents stay
  });
}

TEST(RollBuf, NewBlocksTakeTheLargestSizeAskedSoFar) {
  RunOnThread([] {
    void *first[64];
    first[0] = RollBuf(1000);
    for (int i = 1; i < 64; i++) {
      first[i] = RollBuf(10);
      memset(first[i], 7, 1000);  // AddressSanitizer checks the 1000 bytes
    }
    for (int i = 0; i < 64; i++)
      EXPECT_EQ(RollBuf(1000), first[i]) << i;  // large enough: kept
  });
}

TEST(RollBuf, ZeroBytesGiveTheSlotsBlockOrNull) {
  RunOnThread([] {
    EXPECT_EQ(RollBuf(0), nullptr);  // slot 0 never held a block
    for (int i = 1; i < 64; i++)
      RollBuf(0);
    void *b = RollBuf(5);  // slot 0 gets a block now
    ASSERT_NE(b, nullptr);
    for (int i = 1; i < 64; i++)
      RollBuf(0);
    EXPECT_EQ(RollBuf(0), b);
    char *empty = RollBufCopy("");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty[0], '\0');
    EXPECT_STREQ(RollBufCopy("roll"), "roll");
  });
}

void RollOp(void *) {
  RollBuf(300);
  RollBuf(20);
}

TEST(RollBuf, FailuresAreRaisedAndTheRingIsFreedAtThreadEnd) {
  static KxResult codes[3];
  static HeapTestCounts after;
  RunOnThread([] {
    HeapTestFailAfter(0);  // the ring itself cannot be had
    codes[0] = RunInCkptFrame(RollOp, nullptr);
    HeapTestFailAfter(1);  // the ring, not its first block
    codes[1] = RunInCkptFrame(RollOp, nullptr);
    HeapTestFailAfter(-1);
    codes[2] = RunInCkptFrame(RollOp, nullptr);  // the slot without a block allocates again
  });
  HeapTestGetCounts(&after);
  EXPECT_EQ(codes[0], KXe_OUTOFMEMORY);
  EXPECT_EQ(codes[1], KXe_OUTOFMEMORY);
  EXPECT_EQ(codes[2], 0);

  // Count what a thread's ring holds after its end: everything went back.
  HeapTestFailAfter(1000000);  // counting only
  RunOnThread([] {
    for (int i = 0; i < 200; i++)
      RollBuf((size_t)(i * 37 % 5000));
  });
  HeapTestGetCounts(&after);
  HeapTestFailAfter(-1);
  EXPECT_EQ(after.liveBytes, 0);
  EXPECT_GT(after.allocations, 64);
}

}  // namespace
