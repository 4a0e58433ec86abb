// ctest label: thread (also run under ThreadSanitizer)
// Array values shared across threads: copies of one array are made, read,
// changed (each change makes the copy's body private) and released on eight
// threads at once; the original is unchanged and its body is freed exactly
// once at the end (LeakSanitizer and the allocator's checks catch the rest).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <brevik/exotype.h>
#include <brevik/mt.h>
#include <brevik/valkind.h>
#include <brevik/value.h>

#include "faultinject.h"

namespace {

int32_t Start() {
  return StartInOrder({{MTStartup, MTShutdown},
                       {IntRangeStartup, IntRangeShutdown},
                       {ArrayExoStartup, ArrayExoShutdown}});
}
void Stop() {
  ArrayExoShutdown();
  IntRangeShutdown();
  MTShutdown();
}
::testing::Environment *const gEnv = AddStartedEnvironment(Start, Stop, true);

template <class F> F Slot(XObject o, int i) { return XCOM_METHOD(o, i, F); }

XObject ArrayOf(XObject two) { return XObjectQuery(two, GUIDLookup(VALUEARRAY_IID_TEXT)); }

int32_t Count(XObject two) {
  XObject va = ArrayOf(two);
  int32_t n = Slot<ValueArrayCountFunc>(va, VALUEARRAY_SLOT_COUNT)(va);
  XObjectRelease(va);
  return n;
}

int32_t At(XObject two, int32_t i) {
  XObject va = ArrayOf(two);
  int32_t v = -1;
  Slot<ValueArrayGetIntFunc>(va, VALUEARRAY_SLOT_GETINT)(va, i, &v);
  XObjectRelease(va);
  return v;
}

TEST(ArrayThreads, CopiesSharedAcrossThreads) {
  XObject original = NewExoValueToExport(ExoTypeLookup(0, "+array"));
  ASSERT_NE(original, nullptr);
  XObject va = ArrayOf(original);
  const int32_t kSize = 64;
  for (int32_t i = 0; i < kSize; i++)
    ASSERT_EQ(Slot<ValueArrayAddIntFunc>(va, VALUEARRAY_SLOT_ADDINT)(va, i), 0);
  XObjectRelease(va);

  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.push_back(EngineThread([&, t] {
      for (int round = 0; round < 200; round++) {
        XObject copy = nullptr;
        if (Slot<Value2CloneFunc>(original, VALUE2_SLOT_CLONE)(original, &copy) != 0 || !copy) {
          bad++;
          continue;
        }
        if (Count(copy) != kSize || At(copy, round % kSize) != round % kSize)
          bad++;
        if (round % 4 == t % 4) {
          // A change makes this copy's body private; the others keep sharing.
          XObject cva = ArrayOf(copy);
          Slot<ValueArraySetIntFunc>(cva, VALUEARRAY_SLOT_SETINT)(cva, 0, -t);
          XObjectRelease(cva);
          if (At(copy, 0) != -t)
            bad++;
        }
        XObjectRelease(copy);
      }
    }));
  }
  for (std::thread &t : threads)
    t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(Count(original), kSize);
  for (int32_t i = 0; i < kSize; i++)
    EXPECT_EQ(At(original, i), i);
  XObjectRelease(original);
}

}  // namespace
