// Reference tables: registration and binding, deferred resolution, their
// error codes, a save and load of 10,000 records through a block stream,
// and the in-place byte swaps.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <vector>

#include <brevik/blk.h>
#include <brevik/reftab.h>
#include <brevik/strm.h>
#include <brevik/strmunit.h>

#include "dbcapture.h"
#include "faultinject.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StreamStartup, StreamShutdown, true);

// Owns one table for the length of a test. The destructor also runs when a fatal ASSERT returns
// early, so no test has to destroy its table itself.
struct Table {
  RefTab *t = RefTabCreate();
  ~Table() { RefTabDestroy(t); }
};

// Only the addresses matter; the values are never read.
int a, b, c, d;

TEST(RefTab, RegistrationOrderGivesTheAutomaticIDs) {
  Table tab;
  ASSERT_NE(tab.t, nullptr);
  // b goes in before a, so the IDs checked below must come from registration order, not from the
  // order of declaration or address. The order numbers are b 0, a 1, c 2, and assigning from 1
  // gives 1, 2 and 3.
  EXPECT_EQ(RefTabAddPointer(tab.t, &b), 1);
  EXPECT_EQ(RefTabAddPointer(tab.t, &a), 1);
  EXPECT_EQ(RefTabAddPointer(tab.t, &b), 1);  // known: keeps its order number
  EXPECT_EQ(RefTabAddPointer(tab.t, &c), 1);
  EXPECT_EQ(RefTabTestPointer(tab.t, &a), 1);
  EXPECT_EQ(RefTabTestPointer(tab.t, &d), 0);
  EXPECT_EQ(RefTabGetID(tab.t, &a), REFTAB_NO_ID);  // registered, not assigned
  EXPECT_EQ(RefTabPointerCount(tab.t), 3);
  ASSERT_EQ(Catch([&] { RefTabAssignAuto(tab.t, 1); }), 0);
  EXPECT_EQ(RefTabGetID(tab.t, &b), 1u);
  EXPECT_EQ(RefTabGetID(tab.t, &a), 2u);
  EXPECT_EQ(RefTabGetID(tab.t, &c), 3u);
  EXPECT_EQ(RefTabGetPointer(tab.t, 2), &a);
  EXPECT_EQ(RefTabGetPointer(tab.t, 4), nullptr);
  EXPECT_EQ(RefTabTestID(tab.t, 3), 1);

  // Both lists are sorted before comparing, so the test fixes which pointers are listed but not
  // the order of the index.
  std::vector<void *> listed;
  for (int32_t i = 0; i < RefTabPointerCount(tab.t); i++)
    listed.push_back(RefTabPointerByIndex(tab.t, i));
  std::sort(listed.begin(), listed.end());
  std::vector<void *> all{&a, &b, &c};
  std::sort(all.begin(), all.end());
  EXPECT_EQ(listed, all);
  EXPECT_EQ(RefTabPointerByIndex(tab.t, 3), nullptr);
  EXPECT_EQ(RefTabPointerByIndex(tab.t, -1), nullptr);

  EXPECT_EQ(RefTabClear(tab.t), 0);
  EXPECT_EQ(RefTabPointerCount(tab.t), 0);
  EXPECT_EQ(RefTabTestID(tab.t, 1), 0);
  // c had order number 2 before the clear. Had the count run on, c would now get 12 or more
  // instead of 10 + 0.
  RefTabAddPointer(tab.t, &c);
  ASSERT_EQ(Catch([&] { RefTabAssignAuto(tab.t, 10); }), 0);
  EXPECT_EQ(RefTabGetID(tab.t, &c), 10u);  // order numbers restarted at 0
}

TEST(RefTab, ConflictingBindingsAreRefused) {
  Table tab;
  ASSERT_EQ(Catch([&] { RefTabAssociate(tab.t, &a, 5); }), 0);
  EXPECT_EQ(Catch([&] { RefTabAssociate(tab.t, &a, 6); }), REFTAB_E_CONFLICT);
  EXPECT_EQ(Catch([&] { RefTabAssociate(tab.t, &b, 5); }), REFTAB_E_CONFLICT);
  int32_t again = 0;
  EXPECT_EQ(Catch([&] { again = RefTabAssociate(tab.t, &a, 5); }), 0);
  EXPECT_EQ(again, 1);
  EXPECT_EQ(RefTabGetID(tab.t, &a), 5u);
  EXPECT_EQ(RefTabGetPointer(tab.t, 5), &a);
  EXPECT_EQ(RefTabGetID(tab.t, &b), REFTAB_NO_ID);  // b was registered, not bound
  EXPECT_EQ(RefTabGetPointer(tab.t, 6), nullptr);
  // a was registered first (order 0) and holds 5: the automatic 1 + 0 conflicts.
  EXPECT_EQ(Catch([&] { RefTabAssignAuto(tab.t, 1); }), REFTAB_E_CONFLICT);
}

struct Seen {
  std::vector<void *> pointers;
};

// Returns how many pointers have been seen so far. RefTabTrackFunc hands back the result of the
// last replayed call, which is why two known pointers give 2 in the test below.
int32_t Track(void *data, void *pointer) {
  static_cast<Seen *>(data)->pointers.push_back(pointer);
  return (int32_t)static_cast<Seen *>(data)->pointers.size();
}

TEST(RefTab, TrackingReplaysKnownPointersAndFollowsNewOnes) {
  Table tab;
  RefTabAddPointer(tab.t, &a);
  RefTabAddPointer(tab.t, &b);
  Seen seen;
  int32_t last = 0;
  ASSERT_EQ(Catch([&] { last = RefTabTrackFunc(tab.t, Track, &seen); }), 0);
  EXPECT_EQ(last, 2);
  EXPECT_EQ(seen.pointers.size(), 2u);
  // The second add of c must not be reported, while RefTabAssociate reports d because binding an
  // unknown pointer also registers it.
  RefTabAddPointer(tab.t, &c);
  RefTabAddPointer(tab.t, &c);
  ASSERT_EQ(Catch([&] { RefTabAssociate(tab.t, &d, 9); }), 0);
  // The first two entries are compared with themselves on purpose: the order in which known
  // pointers are replayed is left open, but new ones must follow in the order they were added.
  EXPECT_EQ(seen.pointers, (std::vector<void *>{seen.pointers[0], seen.pointers[1], &c, &d}));
  EXPECT_EQ(RefTabTrackFunc(tab.t, nullptr, nullptr), 0);
  // With the function set to null, a new pointer is no longer reported, so the count stays at 4.
  // The address of seen just serves as one the table does not know yet.
  RefTabAddPointer(tab.t, &seen);
  EXPECT_EQ(seen.pointers.size(), 4u);
}

// data carries the address of a vector as an integer, and extra is a tag that shows which request
// ran. The resolved pointer is ignored.
void Count(uint64_t data, uint32_t extra, void *pointer) {
  reinterpret_cast<std::vector<uint32_t> *>((uintptr_t)data)->push_back(extra);
}

TEST(RefTab, DeferredRequestsAndTheirErrors) {
  Table tab;
  std::vector<uint32_t> runs;
  void *slot = &runs;
  ASSERT_EQ(Catch([&] {
              RefTabResolve(tab.t);  // nothing queued
              RefTabAssociate(tab.t, &a, 1);
              RefTabDeferResolve(tab.t, 1, Count, (uint64_t)(uintptr_t)&runs, 11);
              RefTabDeferPointer(tab.t, 2, &slot);  // forward: bound below
              RefTabAssociate(tab.t, &b, 2);
              RefTabResolve(tab.t);
              RefTabResolve(tab.t);  // the queue was emptied
            }),
            0);
  EXPECT_EQ(runs, std::vector<uint32_t>{11});
  EXPECT_EQ(slot, &b);

  DbCapture capture(1);
  runs.clear();
  slot = nullptr;
  ASSERT_EQ(Catch([&] {
              // The queue is now 1 (tag 21), 3 (slot), 4 (tag 22). Each resolve starts at the
              // front and stops at the first request it cannot meet: the first run records 21 and
              // stops at 3, the second records 21, fills slot and stops at 4, the third gets
              // through. That makes 21, 21, 21, 22, so a callback must bear being called again
              // after a failed resolve.
              RefTabDeferResolve(tab.t, 1, Count, (uint64_t)(uintptr_t)&runs, 21);
              RefTabAddID(tab.t, 3);
              RefTabDeferPointer(tab.t, 3, &slot);
              RefTabDeferResolve(tab.t, 4, Count, (uint64_t)(uintptr_t)&runs, 22);
            }),
            0);
  EXPECT_EQ(Catch([&] { RefTabResolve(tab.t); }), REFTAB_E_UNBOUNDID);
  EXPECT_TRUE(capture.contains("#[fail] <strm>"));
  EXPECT_EQ(slot, nullptr);  // null is stored nowhere
  EXPECT_EQ(Catch([&] { RefTabAssociate(tab.t, &c, 3); }), 0);
  EXPECT_EQ(Catch([&] { RefTabResolve(tab.t); }), REFTAB_E_UNKNOWNID);
  EXPECT_EQ(slot, &c);
  // The queue stayed as it was: once 4 is bound everything runs again.
  EXPECT_EQ(Catch([&] {
              RefTabAssociate(tab.t, &d, 4);
              RefTabResolve(tab.t);
            }),
            0);
  EXPECT_EQ(runs, (std::vector<uint32_t>{21, 21, 21, 22}));
}

// ---- Save and load through a block stream -------------------------------------

struct Record {
  uint32_t payload;
  Record *ref;
};

const BlkDef kREC = {0x52454320, "rec"};
// The entry with a null name ends the list that BlkFindBlock searches.
const BlkDef kRecs[] = {kREC, {0, nullptr}};

// Saves the records: each block holds its ID, the ID of its reference and
// its payload.
void Save(BlkWrite w, std::vector<Record> &records) {
  RefTab *t = RefTabCreate();
  if (!t)
    CkptRecover(KXe_OUTOFMEMORY);
  // Save has no destroy call of its own; the armed cleanup is what releases the table.
  CkptArm1(1, Arm1<RefTab *, RefTabDestroy>, t);
  // Every record is registered before any is written, because a record may refer to one further on
  // whose ID must already exist. records[i] gets ID i + 1.
  for (Record &r : records)
    RefTabAddPointer(t, &r);
  RefTabAssignAuto(t, 1);
  for (Record &r : records) {
    uint32_t v[3] = {RefTabGetID(t, &r), RefTabGetID(t, r.ref), r.payload};
    BlkWriteBlock(w, &kREC, 0);
    BlkWriteU4(w, v, 3);
    BlkWriteEnd(w);
  }
}

// Loads them into out (sized by the caller), resolving every reference.
void Load(BlkRead rd, Record *out, size_t capacity) {
  RefTab *t = RefTabCreate();
  if (!t)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptArm1(1, Arm1<RefTab *, RefTabDestroy>, t);
  size_t n = 0;
  while (BlkFindBlock(rd, kRecs, 0)) {
    uint32_t v[3];
    BlkReadU4(rd, v, 3);
    // Checked before the slot is taken, so a stream with more records than out can hold ends in
    // KXe_FAILED and nothing is written past the end.
    if (n == capacity)
      CkptRecover(KXe_FAILED);
    Record *r = &out[n++];
    r->payload = v[2];
    RefTabAssociate(t, r, v[0]);
    // The queue keeps the address of r->ref until the resolve, so out must not move while loading.
    RefTabDeferPointer(t, v[1], (void **)&r->ref);
    BlkReadEnd(rd);
  }
  // Has to wait until all blocks are read: a record with ID 1 that refers to 2 is queued before 2
  // is bound.
  RefTabResolve(t);
}

std::vector<uint8_t> Serialize(std::vector<Record> &records) {
  StrmWrite *s = MemStrmWriteCreate(0);
  BlkWrite w = BlkWriteCreate(s, 0);
  EXPECT_EQ(Catch([&] { Save(w, records); }), 0);
  // The bytes are copied out while the stream still exists. The writer was not given ownership of
  // it, so both are destroyed separately, the writer first.
  std::vector<uint8_t> bytes((uint8_t *)s->data, (uint8_t *)s->data + s->size);
  BlkWriteDestroy(w);
  StrmWriteDestroy(s);
  return bytes;
}

KxResult Deserialize(const std::vector<uint8_t> &bytes, std::vector<Record> *out) {
  // The reader owns the memory stream, so destroying the reader is enough, and that happens after
  // Catch whether or not loading failed.
  BlkRead rd = BlkReadCreate(MemStrmReadCreate(bytes.data(), bytes.size(), 0), BLK_FORM_OWNSTREAM);
  KxResult rc = Catch([&] { Load(rd, out->data(), out->size()); });
  BlkReadDestroy(rd);
  return rc;
}

TEST(RefTab, TenThousandRecordsWithForwardReferencesRoundTrip) {
  const size_t n = 10000;
  std::vector<Record> records(n);
  uint32_t seed = 7;
  for (size_t i = 0; i < n; i++) {
    // Unsigned arithmetic wraps, so the payloads look random yet are the same on every run.
    seed = seed * 1103515245u + 12345u;
    records[i].payload = seed;
    // Mostly forward references, some backward, some to the record itself.
    size_t target = i % 5 == 0 ? (i * 7919) % n : i % 7 == 0 ? i : (i + 1 + seed % 50) % n;
    // For example, i = 5 refers to 39595 % 10000 = 9595 and i = 7 to itself; the remaining records
    // point 1 to 50 places ahead, wrapping at n.
    records[i].ref = &records[target];
  }
  std::vector<uint8_t> bytes = Serialize(records);
  std::vector<Record> loaded(n);
  ASSERT_EQ(Deserialize(bytes, &loaded), 0);
  size_t forward = 0;
  for (size_t i = 0; i < n; i++) {
    ASSERT_EQ(loaded[i].payload, records[i].payload);
    ASSERT_NE(loaded[i].ref, nullptr);
    // The two vectors lie at different addresses, so references are compared by index.
    size_t target = (size_t)(records[i].ref - records.data());
    ASSERT_EQ(loaded[i].ref, &loaded[target]) << i;
    forward += target > i;
  }
  // Makes sure the data really exercises deferral: about 6,850 of the 10,000 references point
  // forward.
  EXPECT_GT(forward, n / 2);
}

// Crafted streams: a reference to an ID no record has, to an ID given only
// as a reference (registered, never bound), and two records with one ID.
TEST(RefTab, CraftedStreamsGiveTheirCodes) {
  // Writes raw triples of ID, reference ID and payload without a table, which allows combinations
  // that Save would not produce. Each inner vector needs three values.
  auto stream = [](std::vector<std::vector<uint32_t>> recs) {
    StrmWrite *s = MemStrmWriteCreate(0);
    BlkWrite w = BlkWriteCreate(s, 0);
    EXPECT_EQ(Catch([&] {
                for (auto &v : recs) {
                  BlkWriteBlock(w, &kREC, 0);
                  BlkWriteU4(w, v.data(), 3);
                  BlkWriteEnd(w);
                }
              }),
              0);
    std::vector<uint8_t> bytes((uint8_t *)s->data, (uint8_t *)s->data + s->size);
    BlkWriteDestroy(w);
    StrmWriteDestroy(s);
    return bytes;
  };
  DbCapture quiet(0);
  std::vector<Record> out(4);
  EXPECT_EQ(Deserialize(stream({{1, 2, 0}, {2, 1, 0}}), &out), 0);
  EXPECT_EQ(Deserialize(stream({{1, 2, 0}, {2, 9, 0}}), &out), REFTAB_E_UNKNOWNID);
  // Fails while loading, before any resolve: the second record is another address claiming ID 1.
  // The case above it fails only in RefTabResolve, as 9 was never registered.
  EXPECT_EQ(Deserialize(stream({{1, 1, 0}, {1, 1, 0}}), &out), REFTAB_E_CONFLICT);

  // An ID that was registered (here by a record that was dropped) but never bound.
  Table tab;
  void *slot = nullptr;
  EXPECT_EQ(Catch([&] {
              RefTabAddID(tab.t, 8);
              RefTabDeferPointer(tab.t, 8, &slot);
              RefTabResolve(tab.t);
            }),
            REFTAB_E_UNBOUNDID);
}

void FillAndResolve(void *) {
  RefTab *t = RefTabCreate();
  if (!t)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptArm1(1, Arm1<RefTab *, RefTabDestroy>, t);
  static int objects[300];
  static void *slots[300];
  for (int i = 0; i < 300; i++) {
    RefTabAddPointer(t, &objects[i]);
    // Queued before any ID is assigned. objects[i] later gets ID i + 1, so slot i, asking for 300
    // - i, receives objects[299 - i]; slot 0 gets the last object.
    RefTabDeferPointer(t, (uint32_t)(300 - i), &slots[i]);
  }
  RefTabAssignAuto(t, 1);
  RefTabResolve(t);
  if (slots[0] != &objects[299])
    CkptRecover(KXe_FAILED);
}

TEST(RefTab, AllocationFailuresReleaseEverything) {
  DbCapture quiet(0);
  EXPECT_GT(SweepAllocationFailures(FillAndResolve, nullptr), 0);
}

TEST(ByteSwap, ReversesEachValueInPlace) {
  uint8_t bytes[] = {1, 2, 3, 4, 5, 6, 7, 8};
  // The count is in values, not bytes: 2 covers all eight. A zero or negative count changes
  // nothing.
  Swap4(bytes, 2);
  EXPECT_EQ(memcmp(bytes, "\x04\x03\x02\x01\x08\x07\x06\x05", 8), 0);
  Swap4(bytes, 0);
  Swap4(bytes, -3);
  EXPECT_EQ(bytes[0], 4);
  // Works on the result of Swap4, hence 5 6 7 8 1 2 3 4 rather than a plain reversal of the
  // initial bytes.
  Swap8(bytes, 1);
  EXPECT_EQ(memcmp(bytes, "\x05\x06\x07\x08\x01\x02\x03\x04", 8), 0);
  uint16_t h[] = {0x0102, 0xA0B0};
  Swap2(h, 2);
  EXPECT_EQ(h[0], __builtin_bswap16(0x0102));
  EXPECT_EQ(h[1], __builtin_bswap16(0xA0B0));
}

}  // namespace
