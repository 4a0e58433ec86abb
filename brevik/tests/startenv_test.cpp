// The test programs' started environments: a start made of several parts
// that fails part-way stops the parts it started, and the harness stops only
// the environments that started, so no stop takes a count another holds.
#include <brevik/ckpt.h>

#include <gtest/gtest.h>

#include "faultinject.h"

namespace {

// A unit of this file: how many starts it holds.
int gCount = 0;

int32_t Hold() {
  gCount++;
  return 1;
}

void Release() {
  EXPECT_GT(gCount, 0) << "a stop took a count no start gave";
  if (gCount > 0)
    gCount--;
}

int32_t Refuse() { return 0; }

int32_t RaiseOutOfMemory() {
  CkptThrow(KXe_OUTOFMEMORY);
  return 1;
}

int32_t StartThenRefuse() { return StartInOrder({{Hold, Release}, {Hold, Release}, {Refuse, Release}}); }

// The first stays started while the file's cases run.  The second fails
// after two parts: were it stopped when the cases of another file start, its
// stop would take the first one's count, and the first one's stop would
// find none left.
::testing::Environment *const gHeld = AddStartedEnvironment(Hold, Release, true);
::testing::Environment *const gFailing = AddStartedEnvironment(StartThenRefuse, Release);

TEST(StartedEnvironments, AStartThatFailsPartWayLeavesEveryCountAsItFoundIt) {
  EXPECT_EQ(gCount, 1) << "the environments of the file";
  // A part that answers 0 and one that raises, with no frame open and inside
  // the caller's frame (which sees nothing raised).
  for (int32_t (*last)(void) : {Refuse, RaiseOutOfMemory}) {
    EXPECT_EQ(StartInOrder({{Hold, Release}, {Hold, Release}, {last, Release}}), 0);
    EXPECT_EQ(gCount, 1) << "no frame open";
    int32_t answer = -1;
    EXPECT_EQ(Catch([&] { answer = StartInOrder({{Hold, Release}, {Hold, Release}, {last, Release}}); }), 0);
    EXPECT_EQ(answer, 0);
    EXPECT_EQ(gCount, 1) << "in a frame";
  }
  ASSERT_EQ(StartInOrder({{Hold, Release}, {Hold, Release}}), 1);
  EXPECT_EQ(gCount, 3);
  Release();
  Release();
}

}  // namespace
