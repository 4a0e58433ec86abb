// ctest label: thread (also run under ThreadSanitizer)
// Zone allocators, record caches and growing pools: zone sizing, the zone
// list's order, record reuse, pool block filing, threads sharing a locked
// allocator, and every allocation failure of creation and growth.
#include <brevik/ckpt.h>
#include <brevik/heap.h>
#include <brevik/mt.h>
#include <brevik/zone.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "dbcapture.h"
#include "faultinject.h"

namespace {

// The zone a record in use belongs to: the slot's link, 8 bytes before it.
void *ZoneOf(const void *record) {
  void *zone;
  memcpy(&zone, static_cast<const char *>(record) - 8, sizeof zone);
  return zone;
}

size_t ZoneBlockBytes(const BZ *bz) {
  return static_cast<size_t>((bz->recordSize + 8) * bz->slotsPerZone + 32);
}

bool AllZero(const void *p, size_t n) {
  const unsigned char *b = static_cast<const unsigned char *>(p);
  return std::all_of(b, b + n, [](unsigned char c) { return c == 0; });
}

// Live bytes counted by the heap hook while fn runs (the hook never fails).
template <class Fn>
int64_t LiveBytesOf(Fn fn) {
  HeapTestFailAfter(INT64_MAX);
  fn();
  HeapTestCounts counts;
  HeapTestGetCounts(&counts);
  HeapTestFailAfter(-1);
  return counts.liveBytes;
}

// ---- Zone sizing ----------------------------------------------------------

struct SizingCase {
  size_t requested;
  uint64_t recordSize;
  uint32_t slots;
  const char *oversizeLine;  // null: nothing printed
};

TEST(BZSizing, SlotsPerZoneAndTheOversizeLine) {
  const SizingCase cases[] = {
      {0, 4, 1334, nullptr},
      {3, 4, 1334, nullptr},
      {8, 8, 1001, nullptr},
      {24, 24, 501, nullptr},
      {1700, 1700, 10, nullptr},  // 16000 / 1708 = 9: ten slots, no line
      {1770, 1770, 10, "oversize zone: 1770 obj size * 10 slots = 17812 bytes\n"},
      {2000, 2000, 10, "oversize zone: 2000 obj size * 10 slots = 20112 bytes\n"},
  };
  for (const SizingCase &c : cases) {
    SCOPED_TRACE(c.requested);
    DbCapture capture(2);
    BZ *bz = BZCreate(c.requested);
    ASSERT_NE(bz, nullptr);
    EXPECT_EQ(bz->recordSize, c.recordSize);
    EXPECT_EQ(bz->slotsPerZone, c.slots);
    EXPECT_EQ(bz->zoneCount, 0u);
    EXPECT_EQ(bz->lock, nullptr);
    if (c.oversizeLine)
      EXPECT_EQ(capture.text(), c.oversizeLine);
    else
      EXPECT_FALSE(capture.contains("oversize")) << capture.text();
    // The first record makes one zone block of (size + 8) x slots + 32 bytes.
    void *r = nullptr;
    EXPECT_EQ(LiveBytesOf([&] { r = BZAlloc(bz); }),
              static_cast<int64_t>((c.recordSize + 8) * c.slots + 32));
    EXPECT_TRUE(AllZero(r, c.recordSize));
    EXPECT_EQ(bz->zoneCount, 1u);
    BZDestroy(bz);
  }
}

// ---- The zone list ----------------------------------------------------------

class BZList : public ::testing::Test {
 protected:
  void SetUp() override {
    bz = BZCreate(2000);  // ten slots a zone
    ASSERT_NE(bz, nullptr);
  }
  void TearDown() override { BZDestroy(bz); }
  void *Head() const { return bz->zones.head; }
  void *Tail() const { return bz->zones.tailPred; }
  BZ *bz = nullptr;
};

TEST_F(BZList, FullZonesGoBehindAndAZoneWithRoomComesToTheFront) {
  std::vector<void *> first;
  for (int i = 0; i < 10; i++)
    first.push_back(BZAlloc(bz));
  void *z1 = ZoneOf(first[0]);
  // The free list runs backwards from the last slot.
  for (int i = 1; i < 10; i++) {
    EXPECT_EQ(ZoneOf(first[i]), z1);
    EXPECT_EQ(static_cast<char *>(first[i - 1]) - static_cast<char *>(first[i]), 2008);
  }
  EXPECT_EQ(bz->zoneCount, 1u);
  // The full zone went to the end; the next record makes a second zone in front.
  void *extra = BZAlloc(bz);
  void *z2 = ZoneOf(extra);
  EXPECT_NE(z2, z1);
  EXPECT_EQ(bz->zoneCount, 2u);
  EXPECT_EQ(Head(), z2);
  EXPECT_EQ(Tail(), z1);
  // Releasing into the full zone moves it to the front and its slot is reused
  // first, zero-filled again.
  memset(first[3], 0x5a, 2000);
  BZFree(bz, first[3]);
  EXPECT_EQ(Head(), z1);
  void *again = BZAlloc(bz);
  EXPECT_EQ(again, first[3]);
  EXPECT_TRUE(AllZero(again, 2000));
  // A zone left entirely free goes back to the heap, unless it is the last.
  EXPECT_EQ(LiveBytesOf([&] { BZFree(bz, extra); }), -static_cast<int64_t>(ZoneBlockBytes(bz)));
  EXPECT_EQ(bz->zoneCount, 1u);
  for (void *r : first)
    BZFree(bz, r);
  EXPECT_EQ(bz->zoneCount, 1u);
  EXPECT_EQ(Head(), z1);
  // Clearing releases the kept zone too; the allocator stays usable.
  BZClear(bz);
  EXPECT_EQ(bz->zoneCount, 0u);
  EXPECT_EQ(bz->zones.head->succ, nullptr);
  EXPECT_NE(BZAlloc(bz), nullptr);
  EXPECT_EQ(bz->zoneCount, 1u);
  BZFree(bz, nullptr);  // nothing
}

TEST_F(BZList, PreAllocMakesZonesOnlyForTheMissingSlots) {
  BZPreAlloc(bz, 0);
  EXPECT_EQ(bz->zoneCount, 0u);
  BZPreAlloc(bz, 20);
  EXPECT_EQ(bz->zoneCount, 2u);
  BZPreAlloc(bz, 25);
  EXPECT_EQ(bz->zoneCount, 3u);
  BZPreAlloc(bz, 30);
  EXPECT_EQ(bz->zoneCount, 3u);
  std::vector<void *> taken;
  for (int i = 0; i < 7; i++)
    taken.push_back(BZAlloc(bz));
  EXPECT_EQ(bz->zoneCount, 3u);  // the pre-made slots serve them
  BZPreAlloc(bz, 23);            // 23 free
  EXPECT_EQ(bz->zoneCount, 3u);
  BZPreAlloc(bz, 24);
  EXPECT_EQ(bz->zoneCount, 4u);
  for (void *r : taken)
    BZFree(bz, r);
}

// A run is one block of exactly the records asked for, zero-filled, one after
// another; each goes back alone, and the block goes once all have (unless it
// is the last zone); its freed slots serve the next records first.
TEST_F(BZList, ARunIsOneBlockReleasedRecordByRecord) {
  EXPECT_EQ(BZAllocRun(bz, 0), nullptr);
  EXPECT_EQ(BZAllocRun(bz, -3), nullptr);
  static BZ *gBz;
  gBz = bz;
  for (int64_t huge : {INT64_MAX, int64_t{1} << 32}) {
    static int64_t gHuge;
    gHuge = huge;
    DbCapture capture(1);
    EXPECT_EQ(RunInCkptFrame([](void *) { BZAllocRun(gBz, gHuge); }, nullptr), KXe_OUTOFMEMORY);
    EXPECT_EQ(bz->zoneCount, 0u);
  }
  void *single = BZAlloc(bz);
  const int64_t kRun = 25;  // more than a zone's ten slots
  char *first = nullptr;
  EXPECT_EQ(LiveBytesOf([&] { first = static_cast<char *>(BZAllocRun(bz, kRun)); }),
            static_cast<int64_t>(2008 * kRun + 32));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(bz->zoneCount, 2u);
  EXPECT_EQ(Tail(), ZoneOf(first));  // full: behind the zone with room
  std::vector<char *> run;
  for (int64_t i = 0; i < kRun; i++) {
    run.push_back(first + 2008 * i);
    EXPECT_EQ(ZoneOf(run.back()), ZoneOf(first));
    EXPECT_TRUE(AllZero(run.back(), 2000));
    memset(run.back(), 0x33, 2000);
  }
  BZFree(bz, run[7]);
  EXPECT_EQ(Head(), ZoneOf(first));
  void *again = BZAlloc(bz);
  EXPECT_EQ(again, run[7]);
  EXPECT_TRUE(AllZero(again, 2000));
  int64_t released = 0;
  for (char *r : run)
    released += LiveBytesOf([&] { BZFree(bz, r); });
  EXPECT_EQ(released, -static_cast<int64_t>(2008 * kRun + 32));
  EXPECT_EQ(bz->zoneCount, 1u);
  // A run that is the last zone stays until the allocator goes.
  BZFree(bz, single);
  BZClear(bz);
  void *last = BZAllocRun(bz, 3);
  BZFree(bz, last);
  BZFree(bz, static_cast<char *>(last) + 2008);
  BZFree(bz, static_cast<char *>(last) + 2 * 2008);
  EXPECT_EQ(bz->zoneCount, 1u);
  EXPECT_EQ(BZAlloc(bz), static_cast<char *>(last) + 2 * 2008);
}

// An open run is a run whose slots are tied later, in pieces: its records are zero-filled even
// where the heap hands back a block that held other records, and once every piece is tied
// each record goes back alone and the block with the last of them.
TEST_F(BZList, AnOpenRunTiedInPiecesIsReleasedAsARun) {
  const int64_t kRun = 25;
  void *keep = BZAlloc(bz);  // the allocator's last zone, so the runs can go back
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    char *first = nullptr;
    EXPECT_EQ(LiveBytesOf([&] { first = static_cast<char *>(BZAllocRunOpen(bz, kRun)); }),
              static_cast<int64_t>(2008 * kRun + 32));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(bz->zoneCount, 2u);
    BZRunTie(bz, first, 10, 25);
    BZRunTie(bz, first, 0, 9);
    BZRunTie(bz, first, 9, 10);
    BZRunTie(bz, first, 4, 4);  // nothing
    for (int64_t i = 0; i < kRun; i++) {
      EXPECT_EQ(ZoneOf(first + 2008 * i), first - 8 - 32) << i;  // the block's header
      EXPECT_TRUE(AllZero(first + 2008 * i, 2000)) << i;
      memset(first + 2008 * i, 0x33, 2000);  // the next round's block may be this one
    }
    int64_t released = 0;
    for (int64_t i = kRun - 1; i >= 0; i--)
      released += LiveBytesOf([&] { BZFree(bz, first + 2008 * i); });
    EXPECT_EQ(released, -static_cast<int64_t>(2008 * kRun + 32));
    EXPECT_EQ(bz->zoneCount, 1u);
  }
  BZFree(bz, keep);
}

// Records stay intact and distinct under a random mix of allocations and
// releases; every new record is zero-filled.
TEST(BZRecords, RandomAllocateAndReleaseKeepsRecordsIntact) {
  const size_t size = 20;  // not a multiple of 8: slot links are unaligned
  BZ *bz = BZCreate(size);
  std::mt19937 rng(1804);
  std::vector<std::pair<unsigned char *, unsigned char>> live;
  for (int step = 0; step < 20000; step++) {
    if (live.empty() || rng() % 100 < 55) {
      unsigned char *r = static_cast<unsigned char *>(BZAlloc(bz));
      ASSERT_TRUE(AllZero(r, size));
      unsigned char tag = static_cast<unsigned char>(rng() | 1);
      memset(r, tag, size);
      live.emplace_back(r, tag);
    } else {
      size_t i = rng() % live.size();
      std::swap(live[i], live.back());
      auto [r, tag] = live.back();
      live.pop_back();
      for (size_t b = 0; b < size; b++)
        ASSERT_EQ(r[b], tag);
      BZFree(bz, r);
    }
  }
  std::vector<unsigned char *> addresses;
  for (auto &l : live)
    addresses.push_back(l.first);
  std::sort(addresses.begin(), addresses.end());
  EXPECT_EQ(std::adjacent_find(addresses.begin(), addresses.end()), addresses.end());
  for (auto &l : live)
    BZFree(bz, l.first);
  EXPECT_EQ(bz->zoneCount, 1u);
  BZDestroy(bz);
}

// ---- The locked form --------------------------------------------------------

TEST(BZThreads, EightThreadsShareALockedAllocator) {
  BZ *bz = BZCreateMT(48);
  ASSERT_NE(bz->lock, nullptr);
  std::atomic<int> corrupt{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++)
    threads.push_back(EngineThread([bz, t, &corrupt] {
      std::mt19937 rng(t);
      std::vector<uint64_t *> mine;
      for (int i = 0; i < 20000; i++) {
        if (mine.size() < 200 && (mine.empty() || rng() % 2)) {
          uint64_t *r = static_cast<uint64_t *>(BZAlloc(bz));
          if (r[0] || r[5])
            corrupt++;
          r[0] = r[5] = (uint64_t)t << 32 | i;
          mine.push_back(r);
        } else {
          uint64_t *r = mine.back();
          mine.pop_back();
          if (r[0] != r[5] || (r[0] >> 32) != (uint64_t)t)
            corrupt++;
          BZFree(bz, r);
        }
      }
      for (uint64_t *r : mine)
        BZFree(bz, r);
    }));
  for (auto &th : threads)
    th.join();
  EXPECT_EQ(corrupt.load(), 0);
  EXPECT_EQ(bz->zoneCount, 1u);
  BZDestroy(bz);
}

// True when another thread can take the lock at once.
bool LockIsFree(MTLock lock) {
  bool taken = false;
  std::thread([&] {
    taken = MTLockTryLock(lock) == 1;
    if (taken)
      MTLockUnlock(lock);
  }).join();
  return taken;
}

TEST(BZThreads, AFailedZoneReleasesTheLock) {
  BZ *bz = BZCreateMT(2000);
  static BZ *gBz;
  gBz = bz;
  // Inside a caller's frame the failure reaches it...
  HeapTestFailAfter(0);
  KxResult code = RunInCkptFrame([](void *) { BZAlloc(gBz); }, nullptr);
  HeapTestFailAfter(-1);
  EXPECT_EQ(code, KXe_OUTOFMEMORY);
  EXPECT_TRUE(LockIsFree(bz->lock));
  // ...and without one the answer is null.
  ASSERT_EQ(CkptLevel(), -1);
  HeapTestFailAfter(0);
  void *r = BZAlloc(bz);
  BZPreAlloc(bz, 5);
  HeapTestFailAfter(-1);
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(bz->zoneCount, 0u);
  EXPECT_TRUE(LockIsFree(bz->lock));
  EXPECT_NE(BZAlloc(bz), nullptr);
  BZDestroy(bz);
}

// ---- Record caches ----------------------------------------------------------

TEST(LeCache, ReleasedRecordsComeBackFirstZeroFilled) {
  LeCache *cache = LeCacheCreate(40);
  ASSERT_NE(cache, nullptr);
  EXPECT_EQ(cache->recordSize, 40u);
  unsigned char *a = static_cast<unsigned char *>(LeCacheAlloc(cache));
  unsigned char *b = static_cast<unsigned char *>(LeCacheAlloc(cache));
  EXPECT_EQ(cache->taken, 2u);
  memset(a, 0xa1, 40);
  memset(b, 0xb2, 40);
  LeCacheFree(cache, a);
  LeCacheFree(cache, b);
  EXPECT_EQ(LeCacheAlloc(cache), b);  // newest released first
  EXPECT_TRUE(AllZero(b, 40));
  EXPECT_EQ(LeCacheAlloc(cache), a);
  EXPECT_TRUE(AllZero(a, 40));
  EXPECT_EQ(cache->taken, 2u);
  EXPECT_NE(LeCacheAlloc(cache), nullptr);
  EXPECT_EQ(cache->taken, 3u);
  LeCacheDestroy(cache);  // every record goes with the zones
}

TEST(LeCache, RecordsHoldTheirLinksWhatEverSizeIsAsked) {
  const std::pair<size_t, uint64_t> cases[] = {{0, 16}, {1, 16}, {16, 16}, {20, 24}, {33, 40}};
  for (auto [asked, size] : cases) {
    LeCache *cache = LeCacheCreate(asked);
    EXPECT_EQ(cache->recordSize, size) << asked;
    void *r = LeCacheAlloc(cache);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(r) % 8, 0u);
    LeCacheFree(cache, r);
    EXPECT_EQ(LeCacheAlloc(cache), r);
    LeCacheDestroy(cache);
  }
}

// ---- Growing pools ----------------------------------------------------------

TEST(GoPool, RoundingAndHandedOutBytes) {
  GoPool *pool = GoPoolCreate();
  ASSERT_NE(pool, nullptr);
  void *one = GoPoolAlloc(pool, 1);
  EXPECT_EQ(pool->handedOut, 8u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(one) % 8, 0u);
  char *abc = GoPoolString(pool, "abc");
  EXPECT_STREQ(abc, "abc");
  EXPECT_EQ(pool->handedOut, 16u);
  char *eight = GoPoolString(pool, "abcdefgh");  // the terminator needs a second word
  EXPECT_STREQ(eight, "abcdefgh");
  EXPECT_EQ(pool->handedOut, 32u);
  EXPECT_EQ(GoPoolString(pool, nullptr), nullptr);
  EXPECT_EQ(GoPoolString(pool, "")[0], '\0');
  EXPECT_EQ(pool->handedOut, 40u);
  // A request larger than any block's room gets a block of exactly its size.
  void *big = nullptr;
  EXPECT_EQ(LiveBytesOf([&] { big = GoPoolAlloc(pool, 10000); }), 40 + 10000);
  EXPECT_TRUE(AllZero(big, 10000));
  EXPECT_EQ(pool->handedOut, 10040u);
  GoPoolDestroy(pool);
}

TEST(GoPool, ResetReusesBlocksAndZeroFillsAgain) {
  GoPool *pool = GoPoolCreate();
  unsigned char *a = static_cast<unsigned char *>(GoPoolAlloc(pool, 8100));  // 92 left: spent
  memset(a, 0xee, 8100);
  HeapTestFailAfter(INT64_MAX);
  GoPoolAlloc(pool, 64);  // would fit, but the spent block is not searched: a second block
  HeapTestCounts counts;
  HeapTestGetCounts(&counts);
  EXPECT_EQ(counts.allocations, 1);
  GoPoolReset(pool);
  EXPECT_EQ(pool->handedOut, 0u);
  // Both blocks are open again: requests that fit make no block.
  unsigned char *b = static_cast<unsigned char *>(GoPoolAlloc(pool, 8192));
  unsigned char *c = static_cast<unsigned char *>(GoPoolAlloc(pool, 8192));
  HeapTestGetCounts(&counts);
  EXPECT_EQ(counts.allocations, 1);
  EXPECT_TRUE(AllZero(b, 8192));
  EXPECT_TRUE(AllZero(c, 8192));
  EXPECT_TRUE(a == b || a == c);
  // Only a request that fits nowhere does.
  GoPoolAllocFast(pool, 8);
  HeapTestGetCounts(&counts);
  EXPECT_EQ(counts.allocations, 2);
  // Clearing releases every block; the pool stays usable.
  GoPoolClear(pool);
  HeapTestGetCounts(&counts);
  EXPECT_EQ(counts.liveBytes, -(40 + 8192));  // the block made before the hook was on
  HeapTestFailAfter(-1);
  EXPECT_EQ(pool->handedOut, 0u);
  EXPECT_NE(GoPoolAlloc(pool, 16), nullptr);
  GoPoolDestroy(pool);
}

// Random requests: aligned, inside blocks, never overlapping, and the bytes
// handed out are the sum of the rounded sizes.
TEST(GoPool, RandomRequestsNeverOverlap) {
  GoPool *pool = GoPoolCreate();
  std::mt19937 rng(7);
  for (int round = 0; round < 3; round++) {
    std::vector<std::pair<uintptr_t, size_t>> ranges;
    uint64_t sum = 0;
    for (int i = 0; i < 3000; i++) {
      size_t size = rng() % 7 == 0 ? rng() % 20000 : rng() % 300;
      unsigned char *p = static_cast<unsigned char *>(i % 2 ? GoPoolAlloc(pool, size) : GoPoolAllocFast(pool, size));
      ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
      memset(p, 0x11, size);
      ranges.emplace_back(reinterpret_cast<uintptr_t>(p), size);
      sum += (size + 7) / 8 * 8;
    }
    EXPECT_EQ(pool->handedOut, sum);
    std::sort(ranges.begin(), ranges.end());
    for (size_t i = 1; i < ranges.size(); i++)
      ASSERT_LE(ranges[i - 1].first + ranges[i - 1].second, ranges[i].first);
    GoPoolReset(pool);
  }
  GoPoolDestroy(pool);
}

TEST(GoPool, AnImpossibleRequestIsExhaustion) {
  GoPool *pool = GoPoolCreate();
  static GoPool *gPool;
  gPool = pool;
  EXPECT_EQ(GoPoolAlloc(pool, SIZE_MAX), nullptr);
  EXPECT_EQ(GoPoolAllocFast(pool, SIZE_MAX - 3), nullptr);
  EXPECT_EQ(RunInCkptFrame([](void *) { GoPoolAlloc(gPool, SIZE_MAX); }, nullptr), KXe_OUTOFMEMORY);
  EXPECT_EQ(pool->handedOut, 0u);
  EXPECT_EQ(BZCreate(SIZE_MAX), nullptr);
  GoPoolDestroy(pool);
}

// ---- Allocation failures ----------------------------------------------------

void ZoneDestroyArm(void *bz) {
  BZDestroy(static_cast<BZ *>(bz));
}

void UseLockedZones(void *) {
  BZ *bz = BZCreateMT(700);
  CkptArm1(1, ZoneDestroyArm, bz);
  for (int i = 0; i < 100; i++)
    BZAlloc(bz);
  BZPreAlloc(bz, 200);
}

void UseRuns(void *) {
  BZ *bz = BZCreateMT(24);
  CkptArm1(1, ZoneDestroyArm, bz);
  BZAlloc(bz);
  BZFree(bz, BZAllocRun(bz, 3000));
  BZAllocRun(bz, 7);
}

void CacheDestroyArm(void *cache) {
  LeCacheDestroy(static_cast<LeCache *>(cache));
}

void UseCache(void *) {
  LeCache *cache = LeCacheCreate(3000);
  CkptArm1(1, CacheDestroyArm, cache);
  for (int i = 0; i < 25; i++)
    LeCacheFree(cache, LeCacheAlloc(cache));
  for (int i = 0; i < 25; i++)
    LeCacheAlloc(cache);
}

void PoolDestroyArm(void *pool) {
  GoPoolDestroy(static_cast<GoPool *>(pool));
}

void UsePool(void *) {
  GoPool *pool = GoPoolCreate();
  CkptArm1(1, PoolDestroyArm, pool);
  for (int i = 0; i < 40; i++)
    GoPoolAlloc(pool, static_cast<size_t>(i * 997 % 12000));
  GoPoolString(pool, "a string of the pool");
  GoPoolReset(pool);
  GoPoolAlloc(pool, 30000);
}

TEST(ZoneFailures, EveryCreationAndGrowthReleasesWhatItTook) {
  EXPECT_GT(SweepAllocationFailures(UseLockedZones, nullptr), 10);
  EXPECT_GT(SweepAllocationFailures(UseRuns, nullptr), 3);
  EXPECT_GT(SweepAllocationFailures(UseCache, nullptr), 4);
  EXPECT_GT(SweepAllocationFailures(UsePool, nullptr), 10);
}

}  // namespace
