// Bit masks: capacities, a random mirror of std::set, the node economy of
// full and empty parts (seen through the heap's live-byte count) and
// allocation failures.
#include <brevik/bitmask.h>
#include <brevik/ckpt.h>
#include <brevik/heap.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <random>
#include <set>
#include <vector>

#include "faultinject.h"

namespace {

// The captureless lambda reaches the vector through the void pointer, and members arrive in
// enumeration order. Tests compare the result with sorted lists, so they pin ascending order too.
std::vector<int> Members(const BitMask *m) {
  std::vector<int> out;
  BitMaskEnumerate(m, [](void *d, int i) { static_cast<std::vector<int> *>(d)->push_back(i); }, &out);
  return out;
}

// Measures the capacity by filling the mask and counting its members, then empties it, so whatever
// the mask held before is lost.
int Capacity(BitMask *m) {
  BitMaskFill(m, 1);
  int n = static_cast<int>(Members(m).size());
  BitMaskFill(m, 0);
  return n;
}

// Bytes the heap holds for whatever runs inside `fn` (the hook counts them).
struct LiveBytes {
  // The budget is far above what a test allocates, so the hook counts without failing a call. The
  // object has to exist before the first mask that is to be counted.
  LiveBytes() { HeapTestFailAfter(INT64_MAX); }
  ~LiveBytes() { HeapTestFailAfter(-1); }
  int64_t now() const {
    HeapTestCounts c;
    HeapTestGetCounts(&c);
    return c.liveBytes;
  }
};

// Expected live bytes of a part with both set and clear bits, and of a root: a 256-bit mask costs
// 72 bytes when empty and 80 with one half-filled part.
const int64_t kLeaf = 8, kInner = 72;

TEST(BitMask, CapacityIsThirtyTwoTimesAPowerOfEight) {
  // A request rounds up to the next 32 * 8^k, and anything up to 32, negative included, gets 32.
  // So 33 gives 256 and 257 gives 2048.
  struct Case {
    int n, capacity;
  } cases[] = {{-5, 32}, {0, 32}, {1, 32}, {32, 32}, {33, 256}, {256, 256}, {257, 2048}, {2049, 16384}};
  for (const Case &c : cases) {
    BitMask *m = BitMaskCreate(c.n);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(Capacity(m), c.capacity) << c.n;
    // Indexes past the capacity are never members.
    BitMaskSetBit(m, c.capacity);
    BitMaskSetBit(m, -1);
    EXPECT_EQ(BitMaskTest(m, c.capacity), 0);
    EXPECT_EQ(BitMaskTest(m, -1), 0);
    EXPECT_TRUE(BitMaskIsEmpty(m));
    BitMaskDestroy(m);
  }
}

// Random runs and single bits, unions, differences and overlaps against
// std::set; runs make whole parts full and empty again.
TEST(BitMask, RandomOperationsMirrorStdSet) {
  std::mt19937 rng(17);
  for (int capacity : {32, 2048, 16384}) {
    BitMask *a = BitMaskCreate(capacity), *b = BitMaskCreate(capacity);
    std::set<int> sa, sb;
    auto randomRun = [&](std::set<int> &s, BitMask *m, bool set) {
      int len = static_cast<int>(rng() % 4 == 0 ? rng() % 2000 : rng() % 70);
      int start = static_cast<int>(rng() % capacity);
      if (rng() % 2)
        start &= ~255;  // aligned runs fill whole parts
      // The min cuts a run at the capacity. With capacity 32 an aligned start is 0, so a run of 69
      // covers bits 0 to 31 and fills the mask.
      for (int i = start; i < std::min(capacity, start + len); i++) {
        if (set) {
          BitMaskSetBit(m, i);
          s.insert(i);
        } else {
          BitMaskClearBit(m, i);
          s.erase(i);
        }
      }
    };
    for (int step = 0; step < 300; step++) {
      switch (rng() % 8) {
        case 0:
        case 1:
          randomRun(sa, a, true);
          break;
        case 2:
          randomRun(sa, a, false);
          break;
        case 3:
          randomRun(sb, b, rng() % 3 != 0);
          break;
        case 4:
          BitMaskAddMask(a, b);
          sa.insert(sb.begin(), sb.end());
          break;
        case 5:
          BitMaskSubtractMask(a, b);
          for (int i : sb)
            sa.erase(i);
          break;
        case 6:
          // Reached in about one step of 64, because a fill throws away everything random that b
          // has collected.
          if (rng() % 8 == 0) {
            int v = rng() % 2;
            BitMaskFill(b, v);
            sb.clear();
            if (v)
              for (int i = 0; i < capacity; i++)
                sb.insert(i);
          }
          break;
        default:
          for (int k = 0; k < 50; k++) {
            int i = static_cast<int>(rng() % capacity);
            ASSERT_EQ(BitMaskTest(a, i), sa.count(i) ? 1 : 0);
          }
      }
      std::vector<int> both;
      std::set_intersection(sa.begin(), sa.end(), sb.begin(), sb.end(), std::back_inserter(both));
      ASSERT_EQ(BitMaskHasOverlap(a, b) != 0, !both.empty());
      ASSERT_EQ(BitMaskIsEmpty(a) != 0, sa.empty());
      ASSERT_EQ(Members(a), std::vector<int>(sa.begin(), sa.end())) << capacity << " step " << step;
    }
    // Both operands are the same mask, so the subtraction must cope with its source changing while
    // it runs.
    BitMaskSubtractMask(a, a);
    EXPECT_TRUE(BitMaskIsEmpty(a));
    BitMaskDestroy(a);
    BitMaskDestroy(b);
  }
}

TEST(BitMask, FullAndEmptyPartsKeepNoNodes) {
  LiveBytes live;
  BitMask *m = BitMaskCreate(256);
  ASSERT_EQ(live.now(), kInner);
  for (int i = 32; i < 64; i++)
    BitMaskSetBit(m, i);
  EXPECT_EQ(live.now(), kInner);  // part 1 is only a full flag
  // Clearing a bit can allocate: a full part has no leaf, so one is needed to hold its other 31
  // members.
  BitMaskClearBit(m, 40);
  EXPECT_EQ(live.now(), kInner + kLeaf);  // its leaf is back
  std::vector<int> want;
  for (int i = 32; i < 64; i++)
    if (i != 40)
      want.push_back(i);
  EXPECT_EQ(Members(m), want);
  BitMaskSetBit(m, 40);
  EXPECT_EQ(live.now(), kInner);

  // The only member of a part: clearing it releases the part's leaf.
  BitMaskFill(m, 0);
  BitMaskSetBit(m, 200);
  EXPECT_EQ(live.now(), kInner + kLeaf);
  BitMaskClearBit(m, 200);
  EXPECT_EQ(live.now(), kInner);
  EXPECT_TRUE(BitMaskIsEmpty(m));

  // A union that covers a whole part leaves the flag alone.
  BitMask *other = BitMaskCreate(256);
  // Bits 64 to 79 go to m and 80 to 95 to other, so each holds half of part 2 and one leaf: 2 * 72
  // + 2 * 8 = 160 bytes.
  for (int i = 64; i < 96; i++)
    BitMaskSetBit(i < 80 ? m : other, i);
  EXPECT_EQ(live.now(), 2 * kInner + 2 * kLeaf);
  BitMaskAddMask(m, other);
  EXPECT_EQ(live.now(), 2 * kInner + kLeaf);
  for (int i = 64; i < 96; i++)
    ASSERT_EQ(BitMaskTest(m, i), 1);
  BitMaskSubtractMask(m, other);
  EXPECT_EQ(live.now(), 2 * kInner + 2 * kLeaf);

  // Filling a deep mask keeps only the root.
  BitMask *deep = BitMaskCreate(1 << 20);
  BitMaskSetBit(deep, 777777);
  BitMaskFill(deep, 1);
  // Three roots plus the leaves m and other still hold. The nodes that led to bit 777777 are gone,
  // since a full mask needs none below its root.
  EXPECT_EQ(live.now(), 3 * kInner + 2 * kLeaf);
  BitMaskClearBit(deep, 5);
  EXPECT_EQ(BitMaskTest(deep, 5), 0);
  EXPECT_EQ(BitMaskTest(deep, 6), 1);
  EXPECT_EQ(Members(deep).size(), (1u << 20) - 1);
  BitMaskDestroy(deep);
  BitMaskDestroy(other);
  BitMaskDestroy(m);
  EXPECT_EQ(live.now(), 0);
}

TEST(BitMask, OverlapWithSingleMembersAndFullMasks) {
  BitMask *five = BitMaskCreate(2048), *six = BitMaskCreate(2048), *full = BitMaskCreate(2048);
  BitMaskSetBit(five, 5);
  BitMaskSetBit(six, 6);
  BitMaskFill(full, 1);
  EXPECT_EQ(BitMaskHasOverlap(five, six), 0);
  EXPECT_NE(BitMaskHasOverlap(five, full), 0);
  EXPECT_NE(BitMaskHasOverlap(full, six), 0);
  BitMask *small = BitMaskCreate(32);
  BitMaskFill(small, 1);
  EXPECT_EQ(BitMaskHasOverlap(small, full), 0);  // different capacities
  BitMaskDestroy(five);
  BitMaskDestroy(six);
  BitMaskDestroy(full);
  BitMaskDestroy(small);
}

// A failed set or clear leaves the mask as it was and nothing allocated.
TEST(BitMaskFailures, FailedSetOrClearChangesNothing) {
  // Static because the captureless lambdas below cannot use a local variable.
  static BitMask *m;
  m = BitMaskCreate(1 << 24);  // eight levels below the root
  BitMaskSetBit(m, 3);
  BitMaskFill(m, 0);
  BitMaskSetBit(m, 3);
  std::vector<int> before = Members(m);
  // The mask rounds up to 2^26 bits, so each root part spans 8388608. Bit 12345678 lies in part 1
  // and bit 3 in part 0, so a whole new path is needed, and 0 to 6 allocations are too few for it.
  for (int allowed = 0; allowed < 7; allowed++) {
    FaultRun run = RunWithAllocationBudget([](void *) { BitMaskSetBit(m, 12345678); }, nullptr, allowed);
    ASSERT_EQ(run.code, KXe_OUTOFMEMORY) << allowed;
    ASSERT_EQ(run.counts.liveBytes, 0) << allowed;
    ASSERT_EQ(Members(m), before);
  }
  // The full mask is a bare root, so clearing one bit has to build the path down to it.
  BitMaskFill(m, 1);
  for (int allowed = 0; allowed < 7; allowed++) {
    FaultRun run = RunWithAllocationBudget([](void *) { BitMaskClearBit(m, 999); }, nullptr, allowed);
    ASSERT_EQ(run.code, KXe_OUTOFMEMORY) << allowed;
    ASSERT_EQ(run.counts.liveBytes, 0) << allowed;
    ASSERT_EQ(BitMaskTest(m, 999), 1);
  }
  BitMaskClearBit(m, 999);
  EXPECT_EQ(BitMaskTest(m, 999), 0);
  EXPECT_EQ(BitMaskTest(m, 998), 1);
  BitMaskDestroy(m);
  RipcordFlushCaches(-1);
}

TEST(BitMaskFailures, EveryAllocationFailureIsCleanedUp) {
  static BitMask *a, *b;
  auto op = [](void *) {
    // Both are cleared before the cleanup is armed, because the cleanup reads them: if the first
    // create fails, b must not still point at a mask from an earlier run.
    a = b = nullptr;
    CkptArm1(1, [](void *) {
      if (a)
        BitMaskDestroy(a);
      if (b)
        BitMaskDestroy(b);
    }, nullptr);
    a = BitMaskCreate(16384);
    b = BitMaskCreate(16384);
    for (int i = 0; i < 16384; i += 611)
      BitMaskSetBit(a, i);
    for (int i = 100; i < 3000; i += 97)
      BitMaskSetBit(b, i);
    BitMaskFill(a, 1);
    BitMaskSubtractMask(a, b);
    BitMaskFill(a, 0);
    BitMaskSetBit(a, 7);
    BitMaskAddMask(a, b);
  };
  EXPECT_GT(SweepAllocationFailures(op, nullptr), 20);
}

}  // namespace
