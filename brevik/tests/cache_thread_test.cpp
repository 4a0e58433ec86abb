// ctest label: thread (also run under ThreadSanitizer)
// Caches across threads: eight threads getting, setting, updating and
// purging the slots of one small cache (with removals that orphan slots)
// never see a freed or torn block and free each block once; the lock keeps
// its owner; a lookup cache makes each value once for eight threads; eight
// threads build stacks of one type that share their nodes.
#include <brevik/cache.h>
#include <brevik/ckpt.h>
#include <brevik/mt.h>
#include <brevik/plug.h>
#include <brevik/xcom.h>
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "faultinject.h"
#include "mtsupport.h"

namespace {

int32_t Start() { return StartInOrder({{MTStartup, MTShutdown}, {HostStartup, HostShutdown}}); }
// Goes down in the reverse of the order listed in Start, so the host layer is gone before the MT
// layer it was started after.
void Stop() {
  HostShutdown();
  MTShutdown();
}
::testing::Environment *const gEnv = AddStartedEnvironment(Start, Stop, true);


class CacheThreads : public ::testing::Test {
 protected:
  // A failed startup is fatal here, so gtest skips the test body instead of running it without the
  // cache layer.
  void SetUp() override { ASSERT_EQ(CacheStartup(), 1); }
  void TearDown() override { CacheShutdown(); }
};

// A block whose two words must always agree; freeing poisons it.
std::atomic<int> gMade{0}, gFreed{0};
// Intact means check == ~value: 5 pairs with 0xFFFFFFFA. Poisoning sets check to value, which can
// never equal ~value, so no freed block passes by chance.
struct Checked {
  uint32_t value;
  uint32_t check;
};
Checked *NewChecked(uint32_t v) {
  gMade++;
  return new Checked{v, ~v};
}
void FreeChecked(void *p) {
  Checked *c = static_cast<Checked *>(p);
  c->check = c->value;  // a use after this shows as a torn block
  delete c;
  gFreed++;
}

// Picks by state: 0 and 3 give 1, 4 gives 0.
int32_t PurgeSome(CacheSlot *, const CacheSlotInfo *info, void *) { return info->state % 3 == 0; }

TEST_F(CacheThreads, EightThreadsGetSetAndPurge) {
  // The stack test counts in these globals too, so they start from zero here.
  gMade = gFreed = 0;
  Cache *cache = CacheCreate("threads", nullptr, FreeChecked);
  // Sizes set below run from 500 to 4499, so 24 full slots would average near 60000, well past
  // this limit.
  CacheSetAbsoluteMaxMemory(cache, 40000);
  const int kSlots = 24;
  std::vector<CacheSlot *> slots(kSlots);
  for (int i = 0; i < kSlots; i++) {
    slots[i] = CacheSlotAllocate(cache);
    CacheSlotSetName(slots[i], ("slot" + std::to_string(i)).c_str());
  }
  std::atomic<int> torn{0}, lockFailures{0};
  OnThreads(8, [&](int t) {
    // A generator per thread needs no lock, and its fixed seed leaves the interleaving as the main
    // thing that varies between runs.
    std::mt19937 rng(1234 + t);
    for (int k = 0; k < 3000; k++) {
      CacheSlot *slot = slots[rng() % kSlots];
      switch (rng() % 10) {
      case 0:
      case 1:
      case 2: {
        // A non-null answer holds both the data and the slot, hence two releases; CacheSlotData in
        // the default case holds only the data.
        Checked *c = static_cast<Checked *>(CacheSlotGetData(slot, 1));
        if (c) {
          // Must be read before the release, after which another thread may have the block freed.
          torn += c->check != ~c->value;
          CacheSlotReleaseData(slot);
          CacheSlotRelease(slot);
        }
        break;
      }
      case 3:
      case 4:
        // The cache owns the block from here on. No free function is passed, so the one given to
        // CacheCreate applies.
        CacheSlotSetData(slot, NewChecked(rng()), (int32_t)(rng() % 100), (int32_t)(500 + rng() % 4000),
                         nullptr, 0);
        break;
      case 5:
        CacheSlotUpdate(slot, (int32_t)(rng() % 100), (int32_t)(rng() % 3000));
        break;
      case 6:
        CacheSlotPurge(slot);
        break;
      case 7:
        CachePurge(cache, PurgeSome, nullptr, rng() % 50 == 0);
        break;
      case 8: {
        // A name lookup and its reference under the lock.
        CacheEnterCS(cache);
        // The thread already owns the lock, so this nested try has to succeed; the two leaves
        // below pair with the enter and the try.
        if (!CacheTryCS(cache))
          lockFailures++;
        CacheSlot *found = CacheSlotLookup(cache, ("slot" + std::to_string(rng() % kSlots)).c_str());
        if (found)
          CacheSlotAddRef(found);
        CacheLeaveCS(cache);
        CacheLeaveCS(cache);
        if (found)
          CacheSlotRelease(found);
        break;
      }
      default: {
        Checked *c = static_cast<Checked *>(CacheSlotData(slot, 1));
        if (c) {
          torn += c->check != ~c->value;
          CacheSlotReleaseData(slot);
        }
        // The result is unused; the call just makes size reads run against the other threads'
        // changes.
        CacheSizeOfActive(cache);
        break;
      }
      }
    }
  });
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(lockFailures.load(), 0);
  EXPECT_EQ(CacheCSMainThreadLocks(cache), 0);
  // The threads gave back every reference they took, so the array's is the last one and 0 remains.
  // The totals below balance only after this.
  for (CacheSlot *slot : slots)
    EXPECT_EQ(CacheSlotRelease(slot), 0);
  EXPECT_EQ(gFreed.load(), gMade.load());
  EXPECT_EQ(CacheSizeOfAll(cache), 0);
}

TEST_F(CacheThreads, ALookupCacheMakesEachValueOnce) {
  // Static, because the callbacks are lambdas without captures and could not name ordinary locals.
  static std::atomic<int> made{0}, freed{0};
  made = freed = 0;
  C2 *cache = C2Create(
      "keys",
      [](const char *key, void **, void **) -> void * {
        made++;
        return new std::string(key);
      },
      [](void *data) {
        freed++;
        delete static_cast<std::string *>(data);
      });
  const int kKeys = 200;
  // One row per thread, sized beforehand, so the writes need no lock.
  std::vector<std::vector<void *>> seen(8, std::vector<void *>(kKeys));
  std::barrier<> start(8);
  OnThreads(8, [&](int t) {
    start.arrive_and_wait();
    for (int k = 0; k < kKeys; k++) {
      // Odd threads count down from 199 while even ones count up from 0, so they race on equal
      // keys and also meet midway.
      int key = (t % 2) ? kKeys - 1 - k : k;
      seen[t][key] = C2Lookup(cache, std::to_string(key).c_str());
    }
  });
  EXPECT_EQ(made.load(), kKeys);
  for (int k = 0; k < kKeys; k++) {
    ASSERT_NE(seen[0][k], nullptr);
    EXPECT_EQ(*static_cast<std::string *>(seen[0][k]), std::to_string(k));
    // Compares pointers, not text: an equal string made twice would still fail.
    for (int t = 1; t < 8; t++)
      EXPECT_EQ(seen[t][k], seen[0][k]);
  }
  C2Destroy(cache);
  EXPECT_EQ(freed.load(), kKeys);
}

// Filters that are the same when their parameters are.
const GUID kFilterIID = {0xD1A07939, 0xDB83, 0x4869, {0x94, 0x27, 0xA7, 0x8D, 0x13, 0x4D, 0xA5, 0x75}};
std::atomic<int> gLiveFilters{0};
// The pair's instance points back to the Filter holding it, and refs starts at 1 for the creator.
struct Filter {
  XObjectPair pair;
  std::atomic<int> refs{1};
  int param;
};
// Methods are found by position, so the order is fixed. The unary plus turns each lambda into a
// function pointer that can be cast.
XCOMMethod gFilterMethods[] = {
    (XCOMMethod) + [](XObject self, const GUID *iid, XObject *out) -> KxResult {
      *out = GUIDCompare(iid, &kFilterIID) == 0 ? self : nullptr;
      if (*out)
        static_cast<Filter *>(self->instance)->refs++;
      return *out ? 0 : KXe_NOINTERFACE;
    },
    (XCOMMethod) + [](XObject self) -> int32_t { return ++static_cast<Filter *>(self->instance)->refs; },
    (XCOMMethod) + [](XObject self) -> int32_t {
      Filter *f = static_cast<Filter *>(self->instance);
      // Only one thread can see the count reach 0. The others must not touch f after this, so n is
      // kept locally.
      int32_t n = --f->refs;
      if (!n) {
        delete f;
        gLiveFilters--;
      }
      return n;
    },
    (XCOMMethod) + [](XObject) -> const char * { return "f"; },
    (XCOMMethod) + [](XObject self, XObject other) -> int32_t {
      return static_cast<Filter *>(self->instance)->param == static_cast<Filter *>(other->instance)->param
                 ? EVALFILTER_SAME
                 : 0;
    },
    (XCOMMethod) + [](XObject, XObject) -> KxResult { return 0; },
    (XCOMMethod) + [](XObject, const char **out) -> KxResult {
      *out = "";
      return 0;
    }};
XObject NewFilter(int param) {
  Filter *f = new Filter;
  f->pair = {gFilterMethods, f};
  f->param = param;
  gLiveFilters++;
  return &f->pair;
}

TEST_F(CacheThreads, StacksOfOneTypeShareNodesAcrossThreads) {
  OnThreads(8, [&](int t) {
    std::mt19937 rng(99 + t);
    for (int k = 0; k < 300; k++) {
      EvalStack *s = EvalStackCreate();
      EvalStackSetType(s, "sharedStack");
      // Three parameters in three places give just 27 filter chains, so threads often build equal
      // ones. NewFilter's reference is left to the stack.
      for (int depth = 0; depth < 3; depth++)
        EvalStackAddFilter(s, NewFilter((int)(rng() % 3)));
      if (rng() % 4 == 0) {
        CacheSlot *slot = EvalStackAddCache(s);
        CacheSlotSetData(slot, NewChecked(1), 0, 64, FreeChecked, 0);
      }
      if (rng() % 8 == 0)
        EvalStackPurge();
      EvalStackRelease(s);
    }
  });
  // Clears nodes still in limbo first, since they would keep filters alive and fail the checks
  // below.
  EvalStackPurgeImmediate();
  EXPECT_EQ(EvalStackTypeLimboSize("sharedStack"), 0);
  EXPECT_EQ(gLiveFilters.load(), 0);
}

}  // namespace
