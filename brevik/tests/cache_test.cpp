// Slot caches: trimming of the least recently used slots, locked and
// inactive slots, the owner-tracked lock, names, purges, orphans, tethered
// data and dumps; the data caches under their memory limit and the cache
// service; lookup caches.  Every test starts and stops the caches.
#include <brevik/cache.h>
#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/heap.h>
#include <brevik/log.h>
#include <brevik/mt.h>
#include <brevik/plug.h>
#include <brevik/sysinfo.h>
#include <brevik/xcom.h>
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "dbcapture.h"
#include "faultinject.h"
#include "logsupport.h"

namespace {

// The id under which the cache service is registered. TheCacheService passes it to GlobalService
// to get the object whose methods it calls by table index.
const GUID kServiceIID = {0x6BB353D3, 0x179A, 0x477A, {0xAC, 0x23, 0x94, 0x6D, 0xEC, 0xB4, 0x5A, 0x37}};

// Started and stopped once: the caches and the log add their services to
// "global" before any "global" object is made.
int32_t JoinCacheServices() {
  // Returning 0 reports a failed start. Otherwise the caches are shut down again at once, so that
  // SetUp can start them afresh for each test.
  if (!CacheStartup())
    return 0;
  CacheShutdown();
  return 1;
}

int32_t Start() {
  // Each start is paired with its stop. JoinCacheServices has none because it has already undone
  // its own start, and it comes last because it needs threads and the host running.
  return StartInOrder({{MTStartup, MTShutdown}, {HostStartup, HostShutdown}, {JoinCacheServices, nullptr}});
}
// Stops in the reverse of the start order. The caches are missing here because TearDown has
// already shut them down.
void Stop() {
  HostShutdown();
  MTShutdown();
}
::testing::Environment *const gEnv = AddStartedEnvironment(Start, Stop, true);

// Data blocks that count their frees.
std::atomic<int> gFreed{0};
struct Block {
  int value;
};
// The free callback given to the slot caches. The count also goes up for a null pointer, since
// delete accepts one, so gFreed counts calls and not only blocks.
void FreeBlock(void *data) {
  delete static_cast<Block *>(data);
  gFreed++;
}
Block *NewBlock(int value) { return new Block{value}; }

class Caches : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tests compare gFreed with absolute numbers, so it has to start from zero each time.
    gFreed = 0;
    ASSERT_EQ(CacheStartup(), 1);
  }
  // Runs after each test, including those that leave their caches undestroyed, so the same cache
  // names can be used again by a later test.
  void TearDown() override { CacheShutdown(); }
};

// Tells whether a slot has been trimmed, by looking for it in the enumeration of its own cache.
// The slot must still belong to a cache, because CacheSlotCache gives null for an orphan.
bool IsInactive(CacheSlot *slot) {
  // An inactive slot is not among the active ones a purge test is offered.
  struct Seen {
    // The callback is a lambda without captures, so the slot sought and the answer both travel
    // through its data pointer.
    CacheSlot *slot;
    bool found;
  } seen = {slot, false};
  CacheSlotEnumerate(
      CacheSlotCache(slot), [](CacheSlot *s, void *data) {
        Seen *p = static_cast<Seen *>(data);
        // The |= keeps a match once it is found; a plain assignment would let the next slot
        // visited overwrite it.
        p->found |= s == p->slot;
      },
      &seen);
  return !seen.found;
}

// Returns the texts logged so far under "Cache". They are copied into strings, so the reference
// from the lookup can be released before returning.
std::vector<std::string> CacheLog() {
  LogSubSystem log = LogSubSystemLookup("Cache");
  std::vector<std::string> texts = EntryTexts(log);
  XObjectRelease(log);
  return texts;
}

// ---- Trimming ---------------------------------------------------------------------------

TEST_F(Caches, AThousandByteCacheTrimsTheLeastRecentlyUsed) {
  Cache *cache = CacheCreate("thousand", nullptr, FreeBlock);
  CacheSetAbsoluteMaxMemory(cache, 1000);
  CacheSlot *a = CacheSlotAllocate(cache), *b = CacheSlotAllocate(cache);
  CacheSlotSetName(a, "a");
  CacheSlotSetName(b, "b");
  // 600 bytes fit under the maximum of 1000, so a stays active until b brings the data to 1200.
  CacheSlotSetData(a, NewBlock(1), 7, 600, nullptr, 0);
  EXPECT_FALSE(IsInactive(a));
  CacheSlotSetData(b, NewBlock(2), 8, 600, nullptr, 0);
  // The one being set stays; the other loses its data and goes inactive.
  EXPECT_TRUE(IsInactive(a));
  EXPECT_EQ(CacheSlotData(a, 0), nullptr);
  EXPECT_EQ(gFreed.load(), 1);
  CacheSlotInfo info;
  CacheSlotGetInfo(a, &info);
  EXPECT_EQ(info.size, 0);
  // Trimming clears the size but leaves the state, so the 7 set with the data can still be read
  // after the data is gone.
  EXPECT_EQ(info.state, 7);
  EXPECT_EQ(static_cast<Block *>(CacheSlotData(b, 0))->value, 2);
  // The test asks for no dump: the cache logged these lines itself, after a was emptied. The
  // totals are 8 more than the 600 bytes of b's data, and 600 bytes divided by 1048576 round to
  // 0.001 Mb.
  std::vector<std::string> want = {"Cache Dump (thousand): active = 608   all = 608  inactive = 0",
                                   "   Cache Slot (b) =  0.001 Mb (active, useCount = 1)",
                                   "   -> Total Active =  0.001 Mb", "   -> Total Inactive =  0.000 Mb"};
  EXPECT_EQ(CacheLog(), want);

  // A get of the inactive slot brings it back to the head, counted as a miss.
  EXPECT_EQ(CacheSlotGetData(a, 0), nullptr);
  EXPECT_FALSE(IsInactive(a));
  CacheSlotGetInfo(a, &info);
  EXPECT_EQ(info.useCount, 1);
  EXPECT_EQ(info.misses, 1);
  // Now b is the least recently used: setting a trims b.
  CacheSlotSetData(a, NewBlock(3), 0, 600, nullptr, 0);
  EXPECT_TRUE(IsInactive(b));
  CacheSlotGetInfo(a, &info);
  // Setting data resets the miss count that the failed get above had raised to 1.
  EXPECT_EQ(info.misses, 0);
  CacheSlotRelease(a);
  CacheSlotRelease(b);
  // The three frees are a's first block and b's block, both trimmed, and a's second block, freed
  // with its slot.
  EXPECT_EQ(gFreed.load(), 3);
}

TEST_F(Caches, TrimmingSparesTheLastActiveAndLockedSlots) {
  Cache *cache = CacheCreate("spare", nullptr, FreeBlock);
  CacheSetAbsoluteMaxMemory(cache, 100);
  CacheSlot *one = CacheSlotAllocate(cache);
  CacheSlot *locked = CacheSlotAllocate(cache);
  // 50 bytes are under the maximum of 100, so the slot can be locked while it still has its data.
  CacheSlotSetData(locked, NewBlock(1), 0, 50, nullptr, 0);
  CacheSlotSetLock(locked, 1);
  EXPECT_EQ(CacheSlotGetLock(locked), 1);
  // Now 550 bytes stand against a maximum of 100. The locked slot is the least recently used and
  // would go first if it were not locked.
  CacheSlotSetData(one, NewBlock(2), 0, 500, nullptr, 0);
  EXPECT_FALSE(IsInactive(locked));
  EXPECT_NE(CacheSlotData(locked, 0), nullptr);
  EXPECT_FALSE(IsInactive(one));  // the slot being set is spared too
  // A purge still drops a locked slot's data, and it stays where it is.
  CacheSlotPurge(locked);
  EXPECT_EQ(CacheSlotData(locked, 0), nullptr);
  EXPECT_FALSE(IsInactive(locked));
  // Releasing the locked slot leaves "one" as the only active slot, which the next check depends
  // on.
  CacheSlotRelease(locked);
  // With only one active slot left, being over the maximum trims nothing.
  CacheSlotUpdate(one, 1, 900);
  EXPECT_NE(CacheSlotData(one, 0), nullptr);
  // 0 turns trimming off; all ones keeps it off in practice.
  CacheSlot *two = CacheSlotAllocate(cache);
  CacheSetAbsoluteMaxMemory(cache, 0);
  // With trimming off, 5000 bytes are added and the older slot keeps its data.
  CacheSlotSetData(two, NewBlock(3), 0, 5000, nullptr, 0);
  EXPECT_NE(CacheSlotData(one, 0), nullptr);
  CacheSetAbsoluteMaxMemory(cache, ~UINT64_C(0));
  EXPECT_EQ(CacheAbsoluteMaxMemory(cache), ~UINT64_C(0));
  EXPECT_NE(CacheSlotData(one, 0), nullptr);
  // Slot "one" is the least recently used and loses its data. Slot "two" is then the last active
  // one and is spared, though its 5000 bytes are still over 1000.
  CacheSetAbsoluteMaxMemory(cache, 1000);  // lowering trims at once
  EXPECT_EQ(CacheSlotData(one, 0), nullptr);
  EXPECT_NE(CacheSlotData(two, 0), nullptr);
  CacheSlotRelease(one);
  CacheSlotRelease(two);
}

// ---- The lock ------------------------------------------------------------------------------

TEST_F(Caches, TheLockIsReentrantAndTracksItsOwner) {
  Cache *cache = CacheCreate("lock", nullptr, nullptr);
  // The result tells which thread entered, not whether it succeeded: 1 on the main thread, and 0
  // in the waiter below, which also gets the lock.
  EXPECT_EQ(CacheEnterCS(cache), 1);  // the main thread
  EXPECT_EQ(CacheTryCS(cache), 1);
  EXPECT_EQ(CacheEnterCS(cache), 1);
  EXPECT_EQ(CacheCSMainThreadLocks(cache), 3);
  // Starts at -1 so that a thread that never ran can't be taken for one that was refused with 0.
  std::atomic<int> tried{-1};
  std::thread other = EngineThread([&] { tried = CacheTryCS(cache); });
  other.join();
  EXPECT_EQ(tried.load(), 0);
  // Two of the three entries are undone. One remains, so the lock is still held when the waiter
  // starts.
  CacheLeaveCS(cache);
  CacheLeaveCS(cache);
  EXPECT_EQ(CacheCSMainThreadLocks(cache), 1);
  std::atomic<int> entered{0};
  std::thread waiter = EngineThread([&] {
    EXPECT_EQ(CacheEnterCS(cache), 0);
    entered = 1;
    CacheLeaveCS(cache);
  });
  // Gives the waiter time to reach the lock. If it starts late, entered is still 0, so a slow
  // machine can't fail the check that follows.
  MSSleep(20);
  EXPECT_EQ(entered.load(), 0);  // still held once by this thread
  // This last leave has to come before the join: the waiter can't finish until the lock is free,
  // and joining first would hang.
  CacheLeaveCS(cache);
  waiter.join();
  EXPECT_EQ(entered.load(), 1);
  EXPECT_EQ(CacheCSMainThreadLocks(cache), 0);
  EXPECT_NE(CacheCS(cache), nullptr);
}

// ---- Caches and names ------------------------------------------------------------------------

TEST_F(Caches, CreateFindsByNameAndReplacesTheCallbacks) {
  int context = 0;
  Cache *cache = CacheCreate("named", &context, nullptr);
  ASSERT_NE(cache, nullptr);
  // A create with neither context nor callback finds the cache and leaves both as they were.
  // Giving just one, as in the call with FreeBlock, replaces the pair, so the context becomes
  // null.
  EXPECT_EQ(CacheCreate("named", nullptr, nullptr), cache);
  EXPECT_EQ(CacheContext(cache), &context);
  EXPECT_EQ(CacheCreate("named", nullptr, FreeBlock), cache);
  EXPECT_EQ(CacheContext(cache), nullptr);  // both are replaced together
  EXPECT_EQ(CacheLookup("named"), cache);
  // Names are compared with case.
  EXPECT_EQ(CacheLookup("Named"), nullptr);
  CacheSlot *slot = CacheSlotAllocate(cache);
  CacheSlotSetData(slot, NewBlock(1), 0, 10, nullptr, 0);
  CacheSlotRelease(slot);
  EXPECT_EQ(gFreed.load(), 1);  // freed by the callback the slot was made with
  {
    // The capture has to exist before the call, as the report is made during it. A null cache
    // gives a null slot and an error message.
    DbCapture db(DB_ERROR);
    EXPECT_EQ(CacheSlotAllocate(nullptr), nullptr);
    EXPECT_TRUE(db.contains("<cache>:"));
    EXPECT_TRUE(db.contains("NULL cache used to access cache slots"));
  }
}

TEST_F(Caches, SlotNamesAndPatterns) {
  Cache *cache = CacheCreate("names", nullptr, FreeBlock);
  CacheSlot *a = CacheSlotAllocate(cache), *b = CacheSlotAllocate(cache);
  CacheSlotSetName(a, "image:wood.tga");
  CacheSlotSetName(b, "image:stone.tga");
  EXPECT_EQ(CacheSlotLookup(cache, "image:wood.tga"), a);
  // Renaming gives up the old name, so a lookup of it finds nothing.
  CacheSlotSetName(a, "image:oak.tga");
  EXPECT_EQ(CacheSlotLookup(cache, "image:wood.tga"), nullptr);
  EXPECT_EQ(CacheSlotLookup(cache, "image:oak.tga"), a);
  CacheSlotSetName(b, "image:oak.tga");  // taken: the first keeps it
  EXPECT_EQ(CacheSlotLookup(cache, "image:oak.tga"), a);
  // Gives b a name without "oak", so the pattern below can match only a.
  CacheSlotSetName(b, "mesh:stone");
  std::vector<CacheSlot *> found;
  // The pattern may match anywhere in the name: "oak" finds "image:oak.tga". The vector passes
  // through the data pointer, as the callback captures nothing.
  CacheSlotLookupPattern(
      cache, "oak", [](void *data, CacheSlot *s) { static_cast<std::vector<CacheSlot *> *>(data)->push_back(s); },
      &found);
  EXPECT_EQ(found, std::vector<CacheSlot *>{a});
  CacheSlotRelease(a);
  EXPECT_EQ(CacheSlotLookup(cache, "image:oak.tga"), nullptr);
  CacheSlotRelease(b);
}

// ---- Purges, orphans and tethers --------------------------------------------------------------

TEST_F(Caches, PurgesVisitEveryCacheAndOrphanRemovedSlots) {
  Cache *one = CacheCreate("one", nullptr, FreeBlock), *two = CacheCreate("two", nullptr, FreeBlock);
  CacheSlot *a = CacheSlotAllocate(one), *b = CacheSlotAllocate(two), *c = CacheSlotAllocate(two);
  // The states 1, 2 and 3 are what Even tests, so only b, with state 2, qualifies.
  CacheSlotSetData(a, NewBlock(1), 1, 10, nullptr, 0);
  CacheSlotSetData(b, NewBlock(2), 2, 10, nullptr, 0);
  CacheSlotSetData(c, NewBlock(3), 3, 10, nullptr, 0);
  int visits = 0;
  struct Test {
    // A purge test returns nonzero to have the slot's data dropped. It also counts its calls
    // through data, which shows that slots it turns down are visited too.
    static int32_t Even(CacheSlot *, const CacheSlotInfo *info, void *data) {
      ++*static_cast<int *>(data);
      return info->state % 2 == 0;
    }
  };
  // A null cache means every cache, so all three slots are visited, though they lie in two caches.
  CachePurge(nullptr, Test::Even, &visits, 0);
  EXPECT_EQ(visits, 3);
  EXPECT_EQ(CacheSlotData(b, 0), nullptr);
  EXPECT_NE(CacheSlotData(c, 0), nullptr);
  // Removing: the slot leaves the cache, keeps working for its holders and
  // is freed by its last release.
  CachePurge(two, nullptr, nullptr, 1);
  EXPECT_EQ(CacheSlotCache(b), nullptr);
  EXPECT_EQ(CacheSlotCache(c), nullptr);
  EXPECT_EQ(CacheSizeOfAll(two), 0);
  EXPECT_EQ(gFreed.load(), 2);
  // An orphan still takes new data and hands it out, and its last release frees it: the third
  // free.
  CacheSlotSetData(c, NewBlock(4), 0, 10, nullptr, 0);
  EXPECT_EQ(static_cast<Block *>(CacheSlotGetData(c, 0))->value, 4);
  CacheSlotRelease(b);
  CacheSlotRelease(c);
  EXPECT_EQ(gFreed.load(), 3);
  // Destroying a cache orphans its slots too.
  CacheSlotAddRef(a);
  {
    DbCapture db(DB_TRACE);
    CacheDestroy(one);
    EXPECT_TRUE(db.contains("CacheDestroy():  Cache one had 1 remaining slots\n"));
  }
  EXPECT_EQ(CacheLookup("one"), nullptr);
  EXPECT_EQ(CacheSlotCache(a), nullptr);
  EXPECT_EQ(CacheSlotRelease(a), 1);
  EXPECT_EQ(CacheSlotRelease(a), 0);
  // The fourth free is a's only block, which the even-state purge had left alone.
  EXPECT_EQ(gFreed.load(), 4);
}

// A purge of one cache runs in shut-downs, where allocations may fail: with every one
// failing it raises nothing and still drops the cache's data.
TEST_F(Caches, PurgingOneCacheNeedsNoAllocation) {
  Cache *cache = CacheCreate("purged", nullptr, FreeBlock);
  CacheSlot *slot = CacheSlotAllocate(cache);
  CacheSlotSetData(slot, NewBlock(1), 0, 10, nullptr, 0);
  // The budget of 0 covers only the purge. The cache, slot and block are made beforehand, while
  // allocation still works.
  FaultRun run = RunWithAllocationBudget([](void *c) { CachePurge(static_cast<Cache *>(c), nullptr, nullptr, 0); },
                                         cache, 0);
  // A code of 0 means that the purge raised no error.
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(CacheSlotData(slot, 0), nullptr);
  EXPECT_EQ(gFreed.load(), 1);
  CacheSlotRelease(slot);
  CacheDestroy(cache);
}

TEST_F(Caches, AThreadKeepsTheDataItAcquired) {
  Cache *cache = CacheCreate("tether", nullptr, FreeBlock);
  CacheSlot *slot = CacheSlotAllocate(cache);
  CacheSlotSetData(slot, NewBlock(1), 0, 10, nullptr, 0);
  // The 1 ties the data to this thread: it stays valid even if another thread replaces it, and the
  // slot gains a reference, making two.
  Block *held = static_cast<Block *>(CacheSlotGetData(slot, 1));
  ASSERT_NE(held, nullptr);
  CacheSlotInfo info;
  CacheSlotGetInfo(slot, &info);
  EXPECT_EQ(info.refCount, 2);
  // Must run on another thread, so that the replacement comes from one that holds nothing. From
  // here on the slot's new data is block 2, while this thread still sees block 1.
  std::thread setter = EngineThread([&] { CacheSlotSetData(slot, NewBlock(2), 0, 10, nullptr, 0); });
  setter.join();
  EXPECT_EQ(gFreed.load(), 0);  // still held here
  EXPECT_EQ(held->value, 1);
  EXPECT_EQ(static_cast<Block *>(CacheSlotData(slot, 0))->value, 1);  // this thread's copy
  // Lets go of the held data only. The reference that came with it is given back separately by the
  // release on the next line, and the slot lives on with its first reference.
  CacheSlotReleaseData(slot);
  CacheSlotRelease(slot);
  EXPECT_EQ(gFreed.load(), 1);
  EXPECT_EQ(static_cast<Block *>(CacheSlotData(slot, 0))->value, 2);
  // Attached at setting: held at once, one more reference.
  CacheSlotSetData(slot, NewBlock(3), 0, 10, nullptr, 1);
  CacheSlotGetInfo(slot, &info);
  EXPECT_EQ(info.refCount, 2);
  // Empties the slot while this thread still holds block 3, so only blocks 1 and 2 have been freed
  // until the data is released.
  CacheSlotSetData(slot, nullptr, 0, 0, nullptr, 0);
  EXPECT_EQ(gFreed.load(), 2);
  CacheSlotReleaseData(slot);
  EXPECT_EQ(gFreed.load(), 3);
  // Two releases: one for the reference that came with the attached data, one for the slot's own.
  CacheSlotRelease(slot);
  CacheSlotRelease(slot);
}

TEST_F(Caches, DumpsOfOneOrEveryCache) {
  Cache *one = CacheCreate("dumpone", nullptr, FreeBlock);
  CacheCreate("dumptwo", nullptr, FreeBlock);
  CacheSlot *slot = CacheSlotAllocate(one);
  CacheSlotSetName(slot, "s");
  // Exactly 1048576 bytes, so the log shows 1.000 Mb. The cache totals come to 1048584, as they
  // include 8 more.
  CacheSlotSetData(slot, NewBlock(1), 0, 1 << 20, nullptr, 0);
  EXPECT_EQ(CacheSizeOfActive(one), (1 << 20) + 8);
  {
    DbCapture db(DB_NORMAL);
    CacheDump(nullptr);
    EXPECT_EQ(db.text(),
              "\nCache Dump (dumpone): active = 1048584   all = 1048584  inactive = 0\n\n"
              "   Cache Slot (s) = 1048576 bytes \n"
              "\nCache Dump (dumptwo): active = 0   all = 0  inactive = 0\n\n");
  }
  CacheDumpLog(nullptr);
  // Unlike the debug dump, the logged one ends each cache with its active and inactive totals,
  // even when the cache has no slots.
  std::vector<std::string> want = {
      "Cache Dump (dumpone): active = 1048584   all = 1048584  inactive = 0",
      "   Cache Slot (s) =  1.000 Mb (active, useCount = 1)", "   -> Total Active =  1.000 Mb",
      "   -> Total Inactive =  0.000 Mb", "Cache Dump (dumptwo): active = 0   all = 0  inactive = 0",
      "   -> Total Active =  0.000 Mb", "   -> Total Inactive =  0.000 Mb"};
  EXPECT_EQ(CacheLog(), want);
  DBCacheDump();
  CacheSlotRelease(slot);
}

// Drops the result of CacheSlotRelease, so that the function has the void form used as a cleanup
// argument to Arm1.
void ReleaseSlot(CacheSlot *slot) { CacheSlotRelease(slot); }

TEST_F(Caches, SlotsSurviveEveryAllocationFailure) {
  // Static, so that op can reach it without a capture and still convert to a plain function
  // pointer.
  static Cache *cache;
  cache = CacheCreate("sweep", nullptr, FreeBlock);
  auto op = [](void *) {
    CacheSlot *slot = CacheSlotAllocate(cache);
    // Armed before the next step that may fail. op has no other release of the slot, so this one
    // must take care of it.
    CkptArm1(1, Arm1<CacheSlot *, ReleaseSlot>, slot);
    CacheSlotSetName(slot, "a rather long slot name");
    Block *block = NewBlock(1);
    // Until the slot has taken the block nothing else owns it, so its cleanup is armed before the
    // set, which may fail.
    CkptArm1(0, FreeBlock, block);
    CacheSlotSetData(slot, block, 0, 10, nullptr, 0);
  };
  EXPECT_GT(SweepAllocationFailures(op, nullptr), 0);
}

// ---- Data caches --------------------------------------------------------------------------------

// A data object: its size is its data word; it counts its releases.
struct DataObject {
  XObjectPair pair;
  uint32_t size;
  // Starts at 1 for the creator, who has to release it after handing the object to a cache.
  int refs = 1;
};
int gDataLive = 0;
uint32_t DataSize(XObject self) { return static_cast<DataObject *>(self->instance)->size; }
// Methods are found by position: 1 adds a reference, 2 releases, 3 gives the size. Entry 0 is null
// and must not be called. The unary plus turns a lambda into a function pointer, which can then be
// cast.
XCOMMethod gDataMethods[] = {
    nullptr,
    (XCOMMethod) + [](XObject self) -> int32_t { return ++static_cast<DataObject *>(self->instance)->refs; },
    (XCOMMethod) + [](XObject self) -> int32_t {
      DataObject *o = static_cast<DataObject *>(self->instance);
      // The count is copied first, because the object may be deleted before the value is returned.
      int32_t n = --o->refs;
      if (!n) {
        delete o;
        gDataLive--;
      }
      return n;
    },
    (XCOMMethod)DataSize};
XObject NewData(uint32_t size) {
  DataObject *o = new DataObject;
  o->pair = {gDataMethods, o};
  o->size = size;
  gDataLive++;
  return &o->pair;
}

TEST_F(Caches, DataCachesEvictTheLeastRecentlyChanged) {
  const uint32_t GB = 1u << 30;
  ASSERT_EQ(CacheRegister("first"), 0);
  ASSERT_EQ(CacheRegister("second"), 0);
  EXPECT_EQ(CacheRegister("first"), KXe_FAILED);
  EXPECT_EQ(CacheRegister(nullptr), KXe_FAILED);
  // 3 GB is 3221225472, which still fits the unsigned 32-bit size.
  XObject three = NewData(3 * GB), two = NewData(2 * GB);
  EXPECT_EQ(CacheSetData("first", 1, three), 0);
  EXPECT_EQ(CacheSetData("second", 1, two), 0);
  // Once the creator's references are gone only the caches keep the objects alive, so gDataLive
  // shows exactly what they hold.
  XObjectRelease(three);
  XObjectRelease(two);
  EXPECT_EQ(gDataLive, 1);  // the first cache's object went
  // The two objects made 5 GB, more than the limit in force, so the 3 GB one set first was dropped
  // and 2 GB remain.
  EXPECT_EQ(CacheDataTotal(), 2ull * GB);
  XObject got = nullptr;
  EXPECT_EQ(CacheGetData("first", 1, &got), KXe_FAILED);
  // The pointer is borrowed: the test never releases it, and gDataLive still reaches 0 later.
  EXPECT_EQ(CacheGetData("second", 1, &got), 0);
  EXPECT_EQ(got, two);
  EXPECT_EQ(CacheGetData("nosuch", 1, &got), KXe_FAILED);
  EXPECT_EQ(CacheSetData("nosuch", 1, two), KXe_FAILED);

  // Replacing under a key keeps the order: "first" is changed last, but the
  // replacement in "second" does not make it the most recent.
  XObject small = NewData(GB / 2);
  CacheSetData("first", 2, small);
  XObjectRelease(small);
  XObject again = NewData(GB);
  CacheSetData("second", 1, again);  // replaces two: total 1.5 GB
  XObjectRelease(again);
  EXPECT_EQ(gDataLive, 2);
  EXPECT_EQ(CacheDataTotal(), 3ull * GB / 2);
  XObject big = NewData(3 * GB);
  // 0.5 + 1 + 3 = 4.5 GB is over the limit. Dropping the 1 GB object leaves 3.5 GB, which fits, so
  // "first" keeps both of its objects.
  CacheSetData("first", 3, big);  // 4.5 GB: "second" is the least recently changed
  XObjectRelease(big);
  EXPECT_EQ(CacheGetData("second", 1, &got), KXe_FAILED);
  EXPECT_EQ(CacheGetData("first", 2, &got), 0);
  // 7ull makes the product 64 bits wide; in 32 bits 7 GB would wrap round to 3 GB.
  EXPECT_EQ(CacheDataTotal(), 7ull * GB / 2);

  EXPECT_EQ(CachePurgeDataObject("first", 2), 0);
  EXPECT_EQ(CachePurgeDataObject("first", 2), KXe_FAILED);
  // Here 0 empties the data caches, whereas for slot caches a maximum of 0 turns trimming off.
  CacheSetMaxSize(0);
  EXPECT_EQ(gDataLive, 0);
  EXPECT_EQ(CacheDataTotal(), 0u);
  CacheSetMaxSize(4);
  for (uint32_t k = 0; k < 4; k++) {
    XObject o = NewData(k);
    CacheSetData("first", k, o);
    XObjectRelease(o);
  }
  // Nonzero means drop. Of the sizes 0, 1, 2 and 3 the odd ones go, leaving two objects.
  CachePurgeDataTest(
      "first", [](void *, XObject object) -> int32_t { return DataSize(object) % 2; }, nullptr);
  EXPECT_EQ(gDataLive, 2);
  // Releasing a cache also lets go of the objects still in it.
  CacheRelease("first");
  CacheRelease("first");  // unknown now: ignored
  EXPECT_EQ(gDataLive, 0);
  XObject kept = NewData(1);
  CacheSetData("second", 9, kept);
  XObjectRelease(kept);
  CachePurgeData("second");
  EXPECT_EQ(gDataLive, 0);
}

TEST_F(Caches, TheCacheService) {
  XObject service = GlobalService(&kServiceIID);
  ASSERT_NE(service, nullptr);
  using NameFn = KxResult (*)(XObject, const char *);
  EXPECT_EQ(XCOM_METHOD(service, 3, KxResult (*)(XObject))(service), KXe_NOTIMPL);
  // The service refuses the name "evalstack" and a null name, yet the method at index 8 accepts
  // both below and returns 0.
  EXPECT_EQ(XCOM_METHOD(service, 4, NameFn)(service, "evalstack"), KXe_FAILED);
  EXPECT_EQ(XCOM_METHOD(service, 4, NameFn)(service, nullptr), KXe_FAILED);
  EXPECT_EQ(XCOM_METHOD(service, 4, NameFn)(service, "svc"), 0);
  XObject o = NewData(5);
  // The parameters follow CacheSetData, with the service in front; index 6 matches CacheGetData in
  // the same way.
  EXPECT_EQ(XCOM_METHOD(service, 7, KxResult (*)(XObject, const char *, uint32_t, XObject))(service, "svc", 1, o),
            0);
  XObjectRelease(o);
  XObject got = nullptr;
  EXPECT_EQ(XCOM_METHOD(service, 6, KxResult (*)(XObject, const char *, uint32_t, XObject *))(service, "svc", 1,
                                                                                             &got),
            0);
  EXPECT_EQ(got, o);
  EXPECT_EQ(XCOM_METHOD(service, 8, NameFn)(service, nullptr), 0);
  EXPECT_EQ(XCOM_METHOD(service, 8, NameFn)(service, "evalstack"), 0);
  // Drops the object but not the cache, whose name is given up only by the call at index 5.
  EXPECT_EQ(XCOM_METHOD(service, 8, NameFn)(service, "svc"), 0);
  EXPECT_EQ(gDataLive, 0);
  EXPECT_EQ(XCOM_METHOD(service, 5, NameFn)(service, "svc"), 0);
  // Registering directly succeeds only because the service had let the name go: both work on the
  // same set of names.
  EXPECT_EQ(CacheRegister("svc"), 0);  // gone: the name is free again
  XObjectRelease(service);
}

// ---- Lookup caches -------------------------------------------------------------------------------

TEST_F(Caches, LookupCachesMakeValuesOnDemand) {
  // Static because the two callbacks can't capture, and set to zero separately so that a repeated
  // run in the same process starts afresh.
  static int made, freed;
  made = freed = 0;
  C2 *cache = C2Create(
      "lookup",
      [](const char *key, void **first, void **second) -> void * {
        // Counted before the key is looked at, so calls that make nothing count too: one for "a"
        // and two for "none" give 3.
        made++;
        if (strcmp(key, "none") == 0)
          return nullptr;
        *first = (void *)key;
        return new std::string(key);
      },
      [](void *data) {
        freed++;
        delete static_cast<std::string *>(data);
      });
  ASSERT_NE(cache, nullptr);
  C2SetMax(cache, 1000, 10);
  std::string *a = static_cast<std::string *>(C2Lookup(cache, "a"));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(*a, "a");
  // The second lookup returns the same pointer without calling the maker, so made stays at 1.
  EXPECT_EQ(C2Lookup(cache, "a"), a);
  EXPECT_EQ(made, 1);
  EXPECT_EQ(C2Lookup(cache, "none"), nullptr);
  EXPECT_EQ(C2Lookup(cache, "none"), nullptr);
  EXPECT_EQ(made, 3);  // asked again while it makes nothing
  // A null key has to be turned away before it reaches the maker, which passes its key to strcmp.
  EXPECT_EQ(C2Lookup(cache, nullptr), nullptr);
  C2Destroy(cache);
  // Only "a" had a value. The null results for "none" never reach the free callback.
  EXPECT_EQ(freed, 1);
}

}  // namespace
