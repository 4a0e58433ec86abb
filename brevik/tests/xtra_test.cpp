// ctest label: thread (also run under ThreadSanitizer)
// Extra-data containers: slot capacities and reuse, values through growth
// (against a std::unordered_map shadow), value zones and callbacks, group
// and item removal, dockets, allocation failures, and readers on other
// threads while the slot arrays grow.
#include <brevik/ckpt.h>
#include <brevik/heap.h>
#include <brevik/workq.h>
#include <brevik/xtra.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "dbcapture.h"
#include "faultinject.h"

namespace {

const int32_t kKey = 0x54455354;  // 'TEST'

// An item of the owning subsystem: its third pointer is the slot array.
struct Item {
  void *first;
  void *second;
  void **slots;
  int id;
};

// An owner (the group key) and its items.
struct Owner {
  XConGroup *group = nullptr;
  std::vector<Item *> items;
};

// The enumerator: every item of the owner that was added.
void EnumOwner(void *groupKey, XConItemFunc callback) {
  Owner *o = (Owner *)groupKey;
  for (size_t i = 0; i < o->items.size(); i++)
    callback(o->group, o->items[i]);
}

std::vector<std::pair<void *, void *>> gFreed;  // (value, freeData)
void RecordFree(void *value, void *freeData) { gFreed.push_back({value, freeData}); }

class XtraTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(XConStartup(), 1);
    con_ = XConCreateR(kKey, EnumOwner, nullptr);
    ASSERT_NE(con_, nullptr);
    gFreed.clear();
  }
  void TearDown() override {
    XConShutdown();
    for (Owner *o : owners_) {
      for (Item *it : o->items)
        delete it;
      delete o;
    }
  }
  // A new group of n managed items.
  Owner *AddOwner(int n) {
    Owner *o = new Owner;
    owners_.push_back(o);
    o->group = XConAddGroup(con_, o);
    for (int i = 0; i < n; i++)
      AddItem(o);
    return o;
  }
  Item *AddItem(Owner *o) {
    Item *it = new Item{nullptr, nullptr, nullptr, (int)o->items.size()};
    XConAddItem(o->group, it);
    o->items.push_back(it);
    return it;
  }
  static Xtra *Alloc(void *groupKey = nullptr, int32_t size = 0, XtraFreeFunc fn = nullptr,
                     void *data = nullptr) {
    return XtraAlloc(kKey, groupKey, size, fn, data);
  }
  XCon *con_ = nullptr;
  std::vector<Owner *> owners_;
};

// ---- capacities and reuse ---------------------------------------------------

TEST_F(XtraTest, CapacitiesDoubleUpTo4096ThenGrowBy1000) {
  struct Case {
    int allocs;
    int capacity;
  } cases[] = {{1, 1}, {2, 2}, {3, 4}, {5, 8}, {2049, 4096}, {4097, 5096}, {5097, 6096}};
  for (const Case &c : cases) {
    Owner *o = AddOwner(2);
    std::vector<Xtra *> slots;
    for (int i = 0; i < c.allocs; i++)
      slots.push_back(Alloc());
    // Every slot is distinct and every item reads null for it.
    std::set<Xtra *> distinct(slots.begin(), slots.end());
    EXPECT_EQ(distinct.size(), slots.size());
    EXPECT_EQ(XtraFastGetDB(slots.back(), o->items[1]), nullptr);
    Xtra *sub = Alloc(o);
    XtraSet(sub, o->items[0], (void *)&c);
    XtraSet(slots.back(), o->items[0], &distinct);
    EXPECT_EQ(XtraFastGetDB(sub, o->items[0]), (const void *)&c);
    DbCapture capture(4);
    XConShutdown();
    char line[96];
    snprintf(line, sizeof line, "xtra [TEST], max root: %2d, max sub: 1\n", c.capacity);
    EXPECT_TRUE(capture.contains(line)) << capture.text();
    ASSERT_EQ(XConStartup(), 1);
    con_ = XConCreateR(kKey, EnumOwner, nullptr);
  }
}

TEST_F(XtraTest, AFreedIndexIsReusedAndStartsEmpty) {
  Owner *o = AddOwner(3);
  int a, b;
  Xtra *s0 = Alloc(nullptr, 0, RecordFree, &a);
  Xtra *s1 = Alloc();
  for (Item *it : o->items) {
    XtraSet(s0, it, it);
    XtraSet(s1, it, &b);
  }
  XtraFree(s0);
  // The free callback saw every value once; nothing was stored after.
  ASSERT_EQ(gFreed.size(), 3u);
  EXPECT_EQ(gFreed[2], std::make_pair((void *)o->items[2], (void *)&a));
  XtraSet(s0, o->items[0], &b);
  XtraFree(s0);  // twice: nothing
  EXPECT_EQ(gFreed.size(), 3u);
  Xtra *again = Alloc();
  EXPECT_EQ(again, s0);
  for (Item *it : o->items) {
    EXPECT_EQ(XtraFastGetDB(again, it), nullptr);
    EXPECT_EQ(XtraFastGetDB(s1, it), &b);
  }
}

// A freed slot's values stay in its items' entries: when the slot is given out again, those
// entries read null wherever a growth has moved its index since, and a slot never given out
// reads null on items whose arrays were used before (an item removed, a new one added).
TEST_F(XtraTest, ASlotGivenOutAgainReadsNullWhereverItsIndexMoved) {
  struct Case {
    const char *what;
    int subsBefore;  // sub slots in use beside the freed one
    int rootAfter;   // root slots asked for once it is freed (the first renumbers the sub slots)
    int subsAfter;   // sub slots asked for once it is given out again
    bool recycle;    // an item removed and one added before it is given out again
  } cases[] = {
      {"reused in place", 0, 0, 0, false},
      {"reused after a root growth", 0, 1, 0, false},
      {"reused after two root growths", 1, 3, 0, false},
      {"reused, then a sub growth", 1, 0, 3, false},
      {"reused after a root growth, items recycled", 1, 1, 2, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Owner *o = AddOwner(6);
    Xtra *root = Alloc();
    std::vector<Xtra *> subs;
    for (int i = 0; i < c.subsBefore; i++)
      subs.push_back(Alloc(o));
    Xtra *freed = Alloc(o);
    int mark;
    for (Item *it : o->items) {
      XtraSet(root, it, &o->items);
      XtraSet(freed, it, &mark);
      for (Xtra *s : subs)
        XtraSet(s, it, it);
    }
    XtraFree(freed);
    for (int i = 0; i < c.rootAfter; i++)
      ASSERT_NE(Alloc(), nullptr);
    if (c.recycle) {
      Item *gone = o->items[2];
      XConRemoveItem(o->group, gone);
      o->items.erase(o->items.begin() + 2);
      delete gone;
      AddItem(o);
    }
    Xtra *again = Alloc(o);
    ASSERT_EQ(again, freed);  // the one free sub slot
    std::vector<Xtra *> fresh;
    for (int i = 0; i < c.subsAfter; i++)
      fresh.push_back(Alloc(o));
    for (Item *it : o->items) {
      EXPECT_EQ(XtraFastGetDB(again, it), nullptr) << "item " << it->id;
      for (Xtra *s : fresh)
        EXPECT_EQ(XtraFastGetDB(s, it), nullptr) << "item " << it->id;
      const bool added = it == o->items.back() && c.recycle;
      EXPECT_EQ(XtraFastGetDB(root, it), added ? nullptr : (void *)&o->items);
      for (Xtra *s : subs)
        EXPECT_EQ(XtraFastGetDB(s, it), added ? nullptr : (void *)it);
    }
    XConShutdown();
    ASSERT_EQ(XConStartup(), 1);
    con_ = XConCreateR(kKey, EnumOwner, nullptr);
  }
}

TEST_F(XtraTest, UnknownKeysReportAndRaiseNotFound) {
  Owner *o = AddOwner(1);
  DbCapture capture(1);
  struct Ctx {
    int32_t key;
    void *groupKey;
  } ctxs[] = {{0x4E4F5045, nullptr}, {kKey, &capture}};
  for (Ctx &c : ctxs) {
    capture.clear();
    KxResult r = RunInCkptFrame(
        [](void *p) {
          Ctx *c = (Ctx *)p;
          XtraAlloc(c->key, c->groupKey, 0, nullptr, nullptr);
        },
        &c);
    EXPECT_EQ(r, KXe_NOTFOUND);
    EXPECT_TRUE(capture.contains("#[fail] <xtra>:")) << capture.text();
  }
  EXPECT_EQ(XtraAlloc(0x4E4F5045, nullptr, 0, nullptr, nullptr), nullptr);
  // The container's lock was released: it still works.
  EXPECT_NE(Alloc(o), nullptr);
}

// ---- values through growth --------------------------------------------------

TEST_F(XtraTest, GrowthKeepsEveryValue) {
  const int kItems = 1200;
  Owner *a = AddOwner(kItems);
  Owner *b = AddOwner(50);
  std::unordered_map<uint64_t, void *> shadow;  // (slot number, item) -> value
  std::vector<Xtra *> slots;
  std::vector<Owner *> scope;  // the group of each slot, null for root slots
  auto key = [](size_t slot, Item *it) { return ((uint64_t)slot << 32) | (uint32_t)(uintptr_t)it; };
  auto check = [&] {
    for (size_t s = 0; s < slots.size(); s++)
      for (Owner *o : {a, b})
        if (!scope[s] || scope[s] == o)
          for (Item *it : o->items) {
            auto f = shadow.find(key(s, it));
            void *want = f == shadow.end() ? nullptr : f->second;
            if (XtraFastGetDB(slots[s], it) != want)
              return ::testing::AssertionFailure() << "slot " << s << " item " << it->id;
          }
    return ::testing::AssertionSuccess();
  };
  srand(7);
  // Root and sub slots interleaved, so root growths renumber sub slots and
  // sub growths happen between them.
  for (int round = 0; round < 40; round++) {
    Owner *g = round % 3 == 2 ? a : nullptr;
    Xtra *s = Alloc(g);
    ASSERT_NE(s, nullptr);
    slots.push_back(s);
    scope.push_back(g);
    for (Owner *o : {a, b})
      if (!g || g == o)
        for (Item *it : o->items)
          if (rand() % 3 == 0) {
            void *v = (void *)(uintptr_t)(rand() + 1);
            XtraSet(s, it, v);
            shadow[key(slots.size() - 1, it)] = v;
          }
    ASSERT_TRUE(check()) << "after allocation " << round;
  }
  // Items added after growth get arrays of the full length.
  Item *late = AddItem(a);
  XtraSet(slots.back(), late, late);
  shadow[key(slots.size() - 1, late)] = late;
  EXPECT_TRUE(check());
}

// A group's arrays have room for four entries: the growths to two and four sub slots keep
// every item's array (no copy, no zone kept for late readers); the growth to eight replaces
// them and leaves the old ones readable.  A root growth moves the sub entries and so
// replaces them too.
TEST_F(XtraTest, SmallGrowthsKeepTheArraysTheyHaveRoomFor) {
  const int kItems = 2000;
  Owner *o = AddOwner(kItems);
  std::vector<Xtra *> subs = {Alloc(o)};
  std::vector<void **> held;
  for (Item *it : o->items) {
    XtraSet(subs[0], it, it);
    held.push_back(it->slots);
  }
  HeapTestFailAfter(INT64_MAX / 2);  // counting the live bytes from here
  for (int i = 1; i < 4; i++)
    subs.push_back(Alloc(o));
  HeapTestCounts counts;
  HeapTestGetCounts(&counts);
  HeapTestFailAfter(-1);
  EXPECT_LT(counts.liveBytes, (int64_t)(kItems * sizeof(void *)));  // nothing per item
  for (int i = 0; i < kItems; i++) {
    Item *it = o->items[i];
    ASSERT_EQ(it->slots, held[i]) << "item " << i;
    XtraSet(subs[3], it, (void *)(uintptr_t)(i + 1));
  }
  for (int i = 0; i < kItems; i++) {
    EXPECT_EQ(XtraFastGetDB(subs[0], o->items[i]), (void *)o->items[i]);
    EXPECT_EQ(XtraFastGetDB(subs[3], o->items[i]), (void *)(uintptr_t)(i + 1));
    EXPECT_EQ(XtraFastGetDB(subs[1], o->items[i]), nullptr);
  }
  struct Step {
    const char *what;
    bool root;
  } steps[] = {{"a fifth sub slot", false}, {"a root slot", true}};
  for (const Step &step : steps) {
    SCOPED_TRACE(step.what);
    std::vector<void **> before;
    for (Item *it : o->items)
      before.push_back(it->slots);
    ASSERT_NE(step.root ? Alloc() : Alloc(o), nullptr);
    for (int i = 0; i < kItems; i++) {
      Item *it = o->items[i];
      EXPECT_NE(it->slots, before[i]);
      EXPECT_EQ(XtraFastGetDB(subs[0], it), (void *)it);
      EXPECT_EQ(XtraFastGetDB(subs[3], it), (void *)(uintptr_t)(i + 1));
    }
    // A reader still holding an array of the earlier length reads its values.
    EXPECT_EQ(before[7][0], (void *)o->items[7]);
  }
}

struct GrowCtx {
  Xtra *got;
};

TEST_F(XtraTest, AFailedGrowthLeavesTheContainerAsItWas) {
  Owner *o = AddOwner(10);
  std::vector<Xtra *> slots;
  for (int i = 0; i < 4; i++) {
    slots.push_back(Alloc());
    for (Item *it : o->items)
      XtraSet(slots[i], it, (void *)(uintptr_t)(100 * i + it->id + 1));
  }
  Xtra *sub = Alloc(o, 8);
  void *block = XtraGetAlloc(sub, o->items[3]);
  GrowCtx ctx = {nullptr};
  for (int64_t allowed = 0;; allowed++) {
    FaultRun run = RunWithAllocationBudget(
        [](void *p) { ((GrowCtx *)p)->got = XtraAlloc(kKey, nullptr, 16, nullptr, nullptr); }, &ctx,
        allowed);
    for (int i = 0; i < 4; i++)
      for (Item *it : o->items)
        ASSERT_EQ(XtraFastGetDB(slots[i], it), (void *)(uintptr_t)(100 * i + it->id + 1));
    ASSERT_EQ(XtraFastGetDB(sub, o->items[3]), block);
    if (run.counts.injected == 0)
      break;
    EXPECT_EQ(run.code, KXe_OUTOFMEMORY);
  }
  ASSERT_NE(ctx.got, nullptr);
  // The new slot works on every item, the sub slot was renumbered past it.
  for (Item *it : o->items) {
    EXPECT_EQ(XtraFastGetDB(ctx.got, it), nullptr);
    EXPECT_NE(XtraGetAlloc(ctx.got, it), nullptr);
  }
  EXPECT_EQ(XtraFastGetDB(sub, o->items[3]), block);
}

// ---- value zones and callbacks ----------------------------------------------

struct BulkCtx {
  Xtra *slot;
  std::vector<void *> list;
  std::vector<void *> values;
};

// The bulk form gives every managed item without a value its own zero-filled
// value in one heap block, keeps the values there are, reports each listed
// item's value (an item listed twice gets one value, null for null or an item
// not managed), and the values are released one by one as any; an allocation
// failure makes none.
TEST_F(XtraTest, BulkValuesAreThoseOfSingleCalls) {
  Owner *o = AddOwner(12);
  int data;
  Item loose{nullptr, nullptr, nullptr, -1};  // not managed
  for (bool threadSafe : {false, true}) {
    SCOPED_TRACE(threadSafe ? "thread-safe slot" : "plain slot");
    gFreed.clear();
    BulkCtx ctx;
    ctx.slot = Alloc(nullptr, 20, RecordFree, &data);
    if (threadSafe)
      XtraThreadSafety(ctx.slot);
    unsigned char *had = (unsigned char *)XtraGetAlloc(ctx.slot, o->items[2]);
    memset(had, 0x5a, 20);
    ctx.list = {o->items[0], o->items[2], nullptr, &loose};
    for (Item *it : o->items)
      ctx.list.push_back(it);
    ctx.list.push_back(o->items[5]);
    ctx.values.assign(ctx.list.size(), &data);
    FaultRun run;
    for (int64_t allowed = 0;; allowed++) {
      run = RunWithAllocationBudget(
          [](void *p) {
            BulkCtx *c = (BulkCtx *)p;
            XtraGetAllocItems(c->slot, c->list.data(), (uint32_t)c->list.size(), c->values.data());
          },
          &ctx, allowed);
      if (run.counts.injected == 0)
        break;
      EXPECT_EQ(run.code, KXe_OUTOFMEMORY);
      for (Item *it : o->items)
        ASSERT_EQ(XtraFastGetDB(ctx.slot, it), it == o->items[2] ? had : nullptr) << it->id;
      ASSERT_LT(allowed, 5);
    }
    // One block: the eleven values made, and two spare records for the items listed twice.
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.counts.allocations, 1);
    EXPECT_EQ(run.counts.liveBytes, 13 * (20 + 8) + 32);
    std::set<void *> distinct;
    for (size_t i = 0; i < ctx.list.size(); i++) {
      void *item = ctx.list[i];
      EXPECT_EQ(ctx.values[i], item ? XtraFastGetDB(ctx.slot, item) : nullptr) << i;
      if (item && item != (void *)&loose) {
        ASSERT_NE(ctx.values[i], nullptr) << i;
      }
    }
    for (Item *it : o->items)
      distinct.insert(XtraFastGetDB(ctx.slot, it));
    EXPECT_EQ(distinct.size(), o->items.size());
    EXPECT_EQ(XtraFastGetDB(ctx.slot, &loose), nullptr);
    EXPECT_EQ(had[0], 0x5a);  // kept, not made again
    for (Item *it : o->items)
      if (it != o->items[2]) {
        for (int k = 0; k < 20; k++)
          ASSERT_EQ(((unsigned char *)XtraFastGetDB(ctx.slot, it))[k], 0) << it->id;
      }
    // Released one at a time.
    XtraUnget(ctx.slot, o->items[7]);
    EXPECT_EQ(gFreed.size(), 0u);
    XtraClear(ctx.slot);
    EXPECT_EQ(gFreed.size(), 11u);
    for (Item *it : o->items)
      EXPECT_EQ(XtraFastGetDB(ctx.slot, it), nullptr);
    // A slot without a value size reports the values set and makes none.
    Xtra *plain = Alloc(o);
    XtraSet(plain, o->items[1], &data);
    void *seen[3] = {&loose, &loose, &loose};
    void *const asked[3] = {o->items[0], o->items[1], &loose};
    XtraGetAllocItems(plain, asked, 3, seen);
    EXPECT_EQ(seen[0], nullptr);
    EXPECT_EQ(seen[1], &data);
    EXPECT_EQ(seen[2], nullptr);
    XtraFree(plain);
    XtraFree(ctx.slot);
  }
}

// What a bulk call gave each listed item: -1 for none, -2 for the value it had before, else the
// place of its value in the new block (the first slot made is place 0).
std::vector<long> PlacesOf(Xtra *slot, const std::vector<void *> &list,
                           const std::vector<void *> &values, const std::set<void *> &had) {
  unsigned char *first = nullptr;
  for (void *v : values)
    if (v && !had.count(v) && (!first || (unsigned char *)v < first))
      first = (unsigned char *)v;
  std::vector<long> out;
  for (size_t i = 0; i < list.size(); i++) {
    void *v = values[i];
    EXPECT_EQ(v, list[i] ? XtraFastGetDB(slot, list[i]) : nullptr) << i;
    out.push_back(!v ? -1 : had.count(v) ? -2 : (long)((unsigned char *)v - first) / (20 + 8));
  }
  return out;
}

// The bulk form in shares on the pool gives every listed item the value the one-thread form
// gives it, place for place in the one block, at several share counts: on items none of which
// has a value, every third one with a value, nulls and items not managed in the list, and an
// item listed twice in one share or in two (the nulls and unmanaged items also where a share
// looks ahead of its fill, up to the list's end); the values are zero-filled and released one by
// one.
TEST_F(XtraTest, SharedBulkValuesAreThoseOfOneThread) {
  ASSERT_EQ(MTPoolPrepare(), 1);
  const int kItems = 9000;
  Owner *o = AddOwner(kItems);
  Item loose{nullptr, nullptr, nullptr, -1};  // not managed
  struct Case {
    const char *name;
    int madeEvery;             // items with a value before (0: none)
    int holesEvery;            // a null or an item not managed after every so many (0: none)
    std::vector<int> twice;    // items listed again at the list's end (-1: right after itself)
  } cases[] = {
      {"none made", 0, 0, {}},
      {"every third made", 3, 0, {}},
      {"nulls and unmanaged", 0, 97, {}},
      {"listed twice in one share", 0, 0, {-1}},
      {"listed twice in two shares", 2, 0, {5, 8001}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<long> want;
    for (uint32_t shares : {1u, 2u, 3u, 8u, 13u, 64u}) {
      SCOPED_TRACE(shares);
      gFreed.clear();
      Xtra *slot = Alloc(nullptr, 20, RecordFree, nullptr);
      std::set<void *> had;
      std::vector<void *> list;
      for (int i = 0; i < kItems; i++) {
        if (c.madeEvery && i % c.madeEvery == 0)
          had.insert(XtraGetAlloc(slot, o->items[i]));
        list.push_back(o->items[i]);
        if (c.holesEvery && i % c.holesEvery == 0)
          list.push_back(i % 2 ? nullptr : (void *)&loose);
        if (!c.twice.empty() && c.twice[0] == -1 && i == 100)
          list.push_back(o->items[i]);
      }
      for (int t : c.twice)
        if (t >= 0)
          list.push_back(o->items[t]);
      std::vector<void *> values(list.size(), &loose);
      // The list in a block of its own size: a read past its end is seen by the sanitised build.
      const std::vector<void *> exact(list);
      ASSERT_EQ(exact.capacity(), exact.size());
      XtraGetAllocItemsShared(slot, exact.data(), (uint32_t)exact.size(), values.data(), shares);
      std::vector<long> places = PlacesOf(slot, list, values, had);
      if (shares == 1)
        want = places;
      else
        ASSERT_EQ(places, want);
      for (Item *it : o->items) {
        unsigned char *v = (unsigned char *)XtraFastGetDB(slot, it);
        ASSERT_NE(v, nullptr) << it->id;
        for (int k = 0; k < 20; k++)
          ASSERT_EQ(v[k], 0) << it->id;
      }
      size_t kept = kItems;
      for (int i = 0; i < kItems; i += 7, kept--)
        XtraUnget(slot, o->items[i]);
      XtraFree(slot);
      EXPECT_EQ(gFreed.size(), kept);
    }
  }
}

TEST_F(XtraTest, ValueZonesAndFreeCallbacks) {
  Owner *o = AddOwner(4);
  int data;
  Xtra *sized = Alloc(nullptr, 24, RecordFree, &data);
  Xtra *plain = Alloc(o, 0, RecordFree, &data);
  Item *i0 = o->items[0], *i1 = o->items[1];
  // A sized slot makes one zero-filled block on first use; a plain one does not.
  unsigned char *blk = (unsigned char *)XtraGetAlloc(sized, i0);
  ASSERT_NE(blk, nullptr);
  for (int k = 0; k < 24; k++)
    ASSERT_EQ(blk[k], 0);
  EXPECT_EQ(XtraGetAlloc(sized, i0), blk);
  EXPECT_EQ(XtraGetAlloc(plain, i0), nullptr);
  XtraSet(plain, i0, &data);
  EXPECT_EQ(XtraGetAlloc(plain, i0), &data);
  // Set: the old value goes to the callback; Unget: back to the zone, no callback.
  XtraSet(plain, i0, i1);
  EXPECT_EQ(gFreed.size(), 1u);
  EXPECT_EQ(gFreed[0].first, &data);
  XtraUnget(sized, i0);
  EXPECT_EQ(XtraFastGetDB(sized, i0), nullptr);
  EXPECT_EQ(gFreed.size(), 1u);
  // Clear: the callback on every value, all null after.
  for (Item *it : o->items)
    XtraGetAlloc(sized, it);
  gFreed.clear();
  XtraClear(sized);
  EXPECT_EQ(gFreed.size(), 4u);
  for (Item *it : o->items)
    EXPECT_EQ(XtraOptGetDB(sized, it), nullptr);
  // Item removal releases its values in every slot in use.
  XtraGetAlloc(sized, i1);
  gFreed.clear();
  XConRemoveItem(o->group, i1);
  EXPECT_EQ(gFreed.size(), 1u);  // the sized block; plain held nothing for i1
  EXPECT_FALSE(XtraItemIsManaged(i1));
  EXPECT_EQ(XtraFastGetDB(plain, i1), nullptr);
  XConRemoveItem(o->group, i1);  // again: nothing
  o->items.erase(o->items.begin() + 1);  // the owner no longer reports it
  delete i1;
  EXPECT_TRUE(XtraItemIsManaged(i0));
  EXPECT_EQ(XtraFastGetDB(plain, i0), i1);
}

TEST_F(XtraTest, RemovingAGroupReleasesItsValues) {
  Owner *keep = AddOwner(2);
  Owner *gone = AddOwner(3);
  int data;
  Xtra *root = Alloc(nullptr, 8, RecordFree, &data);
  Xtra *sub = Alloc(gone, 0, RecordFree, &data);
  for (Item *it : gone->items) {
    XtraGetAlloc(root, it);
    XtraSet(sub, it, it);
  }
  XtraGetAlloc(root, keep->items[0]);
  XConDocket *d = XConDocketCreate(gone->group);
  XConDocketAddItem(d, keep->items[1]);
  XConRemoveGroup(gone->group, 1);
  EXPECT_EQ(gFreed.size(), 6u);
  for (Item *it : gone->items)
    EXPECT_FALSE(XtraItemIsManaged(it));
  // The docket outlives its group harmlessly.
  XConDocketApply(d);
  XConDocketDestroy(d);
  EXPECT_NE(XtraFastGetDB(root, keep->items[0]), nullptr);
  // A group key that is gone is unknown.
  EXPECT_EQ(XtraAlloc(kKey, gone, 0, nullptr, nullptr), nullptr);
}

// ---- dockets ----------------------------------------------------------------

std::vector<void *> gEnumerated;
void Enumerated(void *data, void *item) { gEnumerated.push_back(item); }

TEST_F(XtraTest, ADocketAppliedTwiceRestoresTheMembership) {
  Owner *o = AddOwner(100);
  Xtra *s = Alloc(nullptr, 0, RecordFree, nullptr);
  std::vector<Item *> fresh;
  for (int i = 0; i < 90; i++)
    fresh.push_back(new Item{nullptr, nullptr, nullptr, 1000 + i});
  XConDocket *d = XConDocketCreate(o->group);
  for (Item *it : fresh)
    XConDocketAddItem(d, it);
  for (int i = 0; i < 100; i += 2) {
    XtraSet(s, o->items[i], o->items[i]);
    XConDocketRemoveItem(d, o->items[i]);
  }
  auto managed = [&] {
    std::set<int> ids;
    for (Item *it : o->items)
      if (XtraItemIsManaged(it))
        ids.insert(it->id);
    for (Item *it : fresh)
      if (XtraItemIsManaged(it))
        ids.insert(it->id);
    return ids;
  };
  const std::set<int> before = managed();
  XConDocketApply(d);
  std::set<int> after = managed();
  EXPECT_EQ(after.size(), 50u + 90u);
  EXPECT_FALSE(after.count(0));
  EXPECT_TRUE(after.count(1) && after.count(1000) && after.count(1089));
  EXPECT_EQ(gFreed.size(), 50u);  // the removed items' values were released
  // The docket now holds the inverse: its adds are the removed items.
  gEnumerated.clear();
  XConDocketEnumAdd(d, Enumerated, nullptr);
  EXPECT_EQ(gEnumerated.size(), 50u);
  EXPECT_EQ(std::set<void *>(gEnumerated.begin(), gEnumerated.end()).count(o->items[98]), 1u);
  XtraSet(s, fresh[0], fresh[0]);
  XConDocketApply(d);
  EXPECT_EQ(managed(), before);
  for (int i = 0; i < 100; i += 2)
    EXPECT_EQ(XtraFastGetDB(s, o->items[i]), nullptr) << "restored items come back empty";
  XConDocketDestroy(d);
  for (Item *it : fresh)
    delete it;
}

TEST_F(XtraTest, DocketArraysFollowAGrowth) {
  Owner *o = AddOwner(3);
  Xtra *first = Alloc();
  Item extra = {nullptr, nullptr, nullptr, 7};
  XConDocket *d = XConDocketCreate(o->group);
  XConDocketAddItem(d, &extra);
  std::vector<Xtra *> more;
  for (int i = 0; i < 6; i++)  // 1 -> 2 -> 4 -> 8 root slots
    more.push_back(Alloc());
  XConDocketApply(d);
  ASSERT_TRUE(XtraItemIsManaged(&extra));
  XtraSet(first, &extra, &extra);
  for (size_t i = 0; i < more.size(); i++)
    XtraSet(more[i], &extra, (void *)(uintptr_t)(i + 1));
  EXPECT_EQ(XtraFastGetDB(first, &extra), &extra);
  for (size_t i = 0; i < more.size(); i++)
    EXPECT_EQ(XtraFastGetDB(more[i], &extra), (void *)(uintptr_t)(i + 1));
  XConDocketApply(d);  // takes it out again
  EXPECT_FALSE(XtraItemIsManaged(&extra));
  XConDocketDestroy(d);
}

// ---- threads ----------------------------------------------------------------

TEST_F(XtraTest, ReadersOnEightThreadsWhileSlotsGrow) {
  const int kItems = 300, kReaders = 8;
  Owner *o = AddOwner(kItems);
  Xtra *watched = Alloc();
  for (Item *it : o->items)
    XtraSet(watched, it, it);
  // The arrays as a reader may have loaded them just before the growths.
  std::vector<void **> held;
  for (Item *it : o->items)
    held.push_back(it->slots);
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < kReaders; t++)
    readers.push_back(EngineThread([&] {
      for (unsigned pass = 0; !stop.load(std::memory_order_relaxed); pass++) {
        for (Item *it : o->items)
          if (XtraFastGetDB(watched, it) != it)
            wrong++;
        if (pass % 8 == 7)
          std::this_thread::yield();  // leave the growing thread its share
      }
    }));
  // Root growths up to 256 slots and sub growths up to 64, every one
  // replacing every item's array while the readers run.
  for (int i = 0; i < 255; i++)
    ASSERT_NE(Alloc(), nullptr);
  for (int i = 0; i < 64; i++)
    ASSERT_NE(Alloc(o), nullptr);
  stop = true;
  for (std::thread &t : readers)
    t.join();
  EXPECT_EQ(wrong.load(), 0);
  // A reader still holding an old array reads sound memory and its value.
  for (int i = 0; i < kItems; i++) {
    EXPECT_NE(o->items[i]->slots, held[i]);
    EXPECT_EQ(held[i][0], (void *)o->items[i]);
  }
}

// Free callbacks are owners' code that may take locks another thread holds
// while it uses the container: they run after the container's lock is left
// (a callback waiting for another thread's slot allocation on the same
// container would otherwise wait until its pass ends), and in the order an
// in-place release gives (removing a group, a callback finds the values of
// the items after its own still there and those before it gone).
struct FreeWatch {
  Xtra *slot = nullptr;
  Item *first = nullptr, *second = nullptr;
  int calls = 0;
  bool blocked = false, sawSecond = false, firstGone = false;
  std::atomic<bool> done{false};
  std::thread other;  // joined once the pass is over
};
void AllocOnAnotherThread(void *, void *data) {
  FreeWatch *w = (FreeWatch *)data;
  if (w->calls++ > 0) {
    w->firstGone = XtraFastGetDB(w->slot, w->first) == nullptr;
    return;
  }
  w->other = EngineThread([w] {
    XtraAlloc(kKey, nullptr, 0, nullptr, nullptr);
    w->done.store(true);
  });
  for (int i = 0; i < 1000 && !w->done.load(); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  w->blocked = !w->done.load();
  w->sawSecond = XtraFastGetDB(w->slot, w->second) != nullptr;
}

TEST_F(XtraTest, FreeCallbacksRunAfterTheLockInOrder) {
  int values[2];
  for (int op = 0; op < 3; op++) {
    SCOPED_TRACE(op == 0 ? "group removal" : op == 1 ? "item removal" : "slot free");
    Owner *o = AddOwner(2);
    FreeWatch w;
    w.slot = Alloc(o, 0, AllocOnAnotherThread, &w);
    w.first = o->items[0];
    w.second = o->items[1];
    XtraSet(w.slot, w.first, &values[0]);
    XtraSet(w.slot, w.second, &values[1]);
    if (op == 0) {
      XConRemoveGroup(o->group, 1);
      o->group = nullptr;
    } else if (op == 1) {
      o->items.erase(o->items.begin());  // the owner lists it no more
      XConRemoveItem(o->group, w.first);
      delete w.first;
      w.first = nullptr;
    } else {
      XtraFree(w.slot);
    }
    if (w.other.joinable())
      w.other.join();
    EXPECT_FALSE(w.blocked);
    EXPECT_EQ(w.calls, op == 1 ? 1 : 2);
    EXPECT_TRUE(w.sawSecond);
    if (op == 0) {
      EXPECT_TRUE(w.firstGone);
    }
    if (op == 1)
      XtraFree(w.slot);  // the second item's value goes while w lives
  }
}

// A slot freed whole calls no free callback, one freed calls it once on each value; either way
// a slot taken next reads empty for every item and the zone goes (the sanitised build's leak
// check), for root and sub slots alike.
TEST_F(XtraTest, ASlotFreedWholeCallsNoCallbackAndTheNextSlotStartsEmpty) {
  for (int whole : {0, 1})
    for (int sub : {0, 1}) {
      SCOPED_TRACE(std::string(whole ? "whole" : "each value") + (sub ? ", sub" : ", root"));
      Owner *o = AddOwner(5);
      gFreed.clear();
      Xtra *s = Alloc(sub ? o : nullptr, 16, RecordFree, o);
      for (Item *it : o->items)
        memset(XtraGetAlloc(s, it), 0x33, 16);
      if (whole)
        XtraFreeWhole(s);
      else
        XtraFree(s);
      EXPECT_EQ(gFreed.size(), whole ? 0u : 5u);
      XtraFreeWhole(s);  // twice: nothing
      EXPECT_EQ(gFreed.size(), whole ? 0u : 5u);
      Xtra *next = Alloc(sub ? o : nullptr, 16);
      for (Item *it : o->items)
        EXPECT_EQ(XtraFastGetDB(next, it), nullptr);
      XtraFree(next);
    }
}

// A slot freed while another thread takes a slot of the same group (a free that runs beside the
// owner's other threads): that thread gets a record of its own, whose zone and callback the free
// leaves alone, and the free calls its own callback once on each of its own values.
struct BesideFree {
  Owner *owner = nullptr;
  Xtra *made = nullptr;
  unsigned char *madeValue = nullptr;
  int ownCalls = 0, otherCalls = 0;
};
void OtherFree(void *, void *data) { ((BesideFree *)data)->otherCalls++; }
void OwnFree(void *, void *data) {
  BesideFree *b = (BesideFree *)data;
  if (b->ownCalls++ > 0)
    return;
  std::thread other = EngineThread([b] {
    b->made = XtraAlloc(kKey, b->owner, 24, OtherFree, b);
    b->madeValue = (unsigned char *)XtraGetAlloc(b->made, b->owner->items[0]);
    memset(b->madeValue, 0x5A, 24);
  });
  other.join();
}

TEST_F(XtraTest, ASlotFreedBesideAnAllocationOfItsGroupKeepsItsOwnValuesAndCallbacks) {
  for (int n : {1, 3, 70}) {
    SCOPED_TRACE(n);
    BesideFree b;
    b.owner = AddOwner(n);
    Xtra *freed = Alloc(b.owner, 16, OwnFree, &b);
    for (Item *it : b.owner->items)
      ASSERT_NE(XtraGetAlloc(freed, it), nullptr);
    XtraFree(freed);
    EXPECT_EQ(b.ownCalls, n);
    EXPECT_EQ(b.otherCalls, 0);
    ASSERT_NE(b.made, nullptr);
    EXPECT_NE(b.made, freed);
    EXPECT_EQ(XtraFastGetDB(b.made, b.owner->items[0]), (void *)b.madeValue);
    for (int i = 0; i < 24; i++)
      EXPECT_EQ(b.madeValue[i], 0x5A) << i;
    XtraFree(b.made);
    EXPECT_EQ(b.otherCalls, 1);
  }
}

// A slot's free callback: the outer slot's first value frees the inner slot from inside it.
struct NestedFree {
  Xtra *inner = nullptr;
  std::vector<void *> outer, innerSeen;
};
NestedFree *gNested = nullptr;
void InnerFree(void *value, void *) { gNested->innerSeen.push_back(value); }
void OuterFree(void *value, void *data) {
  EXPECT_EQ(data, gNested);
  gNested->outer.push_back(value);
  if (gNested->inner) {
    Xtra *inner = gNested->inner;
    gNested->inner = nullptr;
    XtraFree(inner);
  }
}

TEST_F(XtraTest, ASlotsFreeCallsBackEveryValueOnceInItemOrder) {
  // Counts around the list's first room (64) and its doublings; a slot freed inside a callback
  // lets its own values go before the outer list goes on.
  for (int n : {1, 63, 64, 65, 129, 1000}) {
    SCOPED_TRACE(n);
    Owner *o = AddOwner(n);
    NestedFree nested;
    gNested = &nested;
    Xtra *outer = Alloc(o, 16, OuterFree, &nested);
    nested.inner = Alloc(o, 8, InnerFree, nullptr);
    std::vector<void *> want, wantInner;
    for (Item *it : o->items) {
      want.push_back(XtraGetAlloc(outer, it));
      if (it->id % 3 == 0)
        wantInner.push_back(XtraGetAlloc(nested.inner, it));
    }
    XtraFree(outer);
    EXPECT_EQ(nested.outer, want);
    EXPECT_EQ(nested.innerSeen, wantInner);
    gNested = nullptr;
  }
}

TEST_F(XtraTest, ThreadSafeFirstUseMakesOneValue) {
  const int kItems = 200, kThreads = 8;
  Owner *o = AddOwner(kItems);
  Xtra *s = Alloc(nullptr, 32);
  XtraThreadSafety(s);
  std::vector<std::vector<void *>> seen(kThreads);
  std::vector<std::thread> threads;
  // Half of the threads ask one item at a time, the others for all at once.
  for (int t = 0; t < kThreads; t++)
    threads.push_back(EngineThread([&, t] {
      if (t % 2) {
        seen[t].resize(kItems);
        XtraGetAllocItems(s, (void *const *)o->items.data(), kItems, seen[t].data());
        return;
      }
      for (Item *it : o->items)
        seen[t].push_back(XtraGetAlloc(s, it));
    }));
  for (std::thread &t : threads)
    t.join();
  for (int i = 0; i < kItems; i++) {
    ASSERT_NE(seen[0][i], nullptr);
    for (int t = 1; t < kThreads; t++)
      ASSERT_EQ(seen[t][i], seen[0][i]) << "item " << i;
  }
}

// ---- start-up ---------------------------------------------------------------

void Lifecycle(void *) {
  XConStartup();
  CkptArm0(1, XConShutdown);
  XCon *con = XConCreateR(0x4C494645, EnumOwner, nullptr);
  static Owner owner;
  static Item items[3];
  owner.items = {&items[0], &items[1], &items[2]};
  owner.group = XConAddGroup(con, &owner);
  for (Item &it : items)
    XConAddItem(owner.group, &it);
  for (int i = 0; i < 5; i++)
    XtraGetAlloc(XtraAlloc(0x4C494645, i % 2 ? &owner : nullptr, 8, nullptr, nullptr), &items[i % 3]);
  XConDocket *d = XConDocketCreate(owner.group);
  XConDocketAddItem(d, &items[0]);
}

TEST(XtraLifecycle, EveryFailureIsUndoneByTheShutDown) {
  // Whatever allocation fails, the shut-down armed first releases all.
  EXPECT_GT(SweepAllocationFailures(Lifecycle, nullptr), 0);
  // Start and stop are counted; a stop at 0 is harmless.
  EXPECT_EQ(XConStartup(), 1);
  EXPECT_EQ(XConStartup(), 1);
  XConShutdown();
  EXPECT_NE(XConCreateR(0x54574F20, EnumOwner, nullptr), nullptr);
  XConShutdown();
  XConShutdown();
}

}  // namespace
