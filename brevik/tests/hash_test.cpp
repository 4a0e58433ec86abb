// Hash tables and string hash tables: hashing, growth, enumeration orders,
// removal counting, a random mirror of std::unordered_map and allocation
// failures.
#include <brevik/ckpt.h>
#include <brevik/hash.h>
#include <brevik/heap.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "faultinject.h"

namespace {

// An intrusive entry: the bucket link first, then the caller's fields.
struct Item {
  // HashLookupDB returns the head of a bucket's chain, and the tests follow this link from there.
  // It belongs to the table while the item is linked, so an item can be in one table at a time.
  Item *next;
  uint32_t key;
};

// The key is the hash itself, so a test can choose the bucket: with 13 buckets, keys 4 and 17 both
// land in bucket 4.
uint32_t ItemHash(const void *e) {
  return static_cast<const Item *>(e)->key;
}

// The callback captures nothing, so the result vector travels through the untyped data argument.
std::vector<void *> Enumerated(Hash *h) {
  std::vector<void *> out;
  HashEnumerate(h, [](void *d, void *e) { static_cast<std::vector<void *> *>(d)->push_back(e); }, &out);
  return out;
}

// Passing null asks for the first entry, and passing the previous entry asks for the one after it;
// a null result ends the walk.
std::vector<void *> Iterated(Hash *h) {
  std::vector<void *> out;
  HashCursor cursor;
  for (void *e = HashIterate(h, &cursor, nullptr); e; e = HashIterate(h, &cursor, e))
    out.push_back(e);
  return out;
}

TEST(HashFunctions, StringAndPointerIndexes) {
  EXPECT_EQ(HashStringIndex(nullptr), 0u);
  EXPECT_EQ(HashStringIndex(""), 0u);
  EXPECT_EQ(HashStringIndex("a"), 97u);
  // Each step multiplies the sum by 31 and adds the next byte: 97 * 31 + 98 = 3105.
  EXPECT_EQ(HashStringIndex("ab"), 97u * 31 + 98);
  // Bytes are unsigned and the sum wraps at 32 bits.
  EXPECT_EQ(HashStringIndex("\xff"), 255u);
  EXPECT_EQ(HashStringIndex("hello world, this wraps"),
            [] {
              // The sum is reduced below 2^32 at every step, so the product with 31 stays far
              // inside 64 bits and the reference value is exact.
              uint64_t h = 0;
              for (const char *p = "hello world, this wraps"; *p; p++)
                h = (h * 31 + static_cast<unsigned char>(*p)) % 4294967296ull;
              return static_cast<uint32_t>(h);
            }());
  // Only the low 32 bits of the address count; the leading 0x1234 is dropped.
  EXPECT_EQ(HashPointerIndex(reinterpret_cast<void *>(0x123456789abcull)), 0x56789abcu);
}

TEST(HashTable, GrowsThroughThePrimeSizesAtEightPerBucket) {
  Hash *h = HashCreate(ItemHash);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->bucketCount, 13u);
  // Sized once and never resized, because the table links the elements themselves and a
  // reallocation would leave it with dangling pointers. The size, 65528, is exactly the entry
  // count that triggers the last growth checked here.
  std::vector<Item> items(8 * 8191);
  std::map<uint32_t, uint32_t> growth;  // entry number -> bucket count after it
  uint32_t buckets = h->bucketCount;
  for (uint32_t i = 0; i < items.size(); i++) {
    // Multiplying by an odd constant modulo 2^32 maps different i to different keys, so the
    // entries spread over the buckets without duplicates.
    items[i].key = i * 2654435761u;
    HashAdd(h, &items[i]);
    if (h->bucketCount != buckets)
      growth[i + 1] = buckets = h->bucketCount;
  }
  // The add that brings the count to eight times the buckets grows the table: 13 * 8 = 104, 509 *
  // 8 = 4072, 2039 * 8 = 16312 and 8191 * 8 = 65528.
  EXPECT_EQ(growth, (std::map<uint32_t, uint32_t>{{104, 509}, {4072, 2039}, {16312, 8191}, {65528, 32749}}));
  EXPECT_EQ(h->sizeStep, 4u);
  EXPECT_EQ(HashNumEntries(h), items.size());
  // Every entry sits in the bucket of its hash.
  for (Item &it : items) {
    bool found = false;
    // A chain can also hold entries with other hashes, so the walk compares addresses, not keys.
    for (Item *e = static_cast<Item *>(HashLookupDB(h, it.key)); e; e = e->next)
      found |= e == &it;
    ASSERT_TRUE(found);
  }
  HashDestroy(h);
}

TEST(HashTable, EnumerationIteratorAndArrayAgree) {
  Hash *h = HashCreate(ItemHash);
  EXPECT_EQ(Iterated(h), std::vector<void *>{});
  // Forty entries stay below the growth point of 104, so the table keeps the 13 buckets that the
  // modulo below relies on.
  Item items[40];
  for (uint32_t i = 0; i < 40; i++) {
    // Items 0, 7, 14, 21, 28 and 35 take key 5 beside item 5. Keys 18 and 31 fall in that bucket
    // too, which makes a chain of nine.
    items[i].key = i % 7 == 0 ? 5 : i;  // several entries share bucket 5
    HashAdd(h, &items[i]);
  }
  std::vector<void *> order = Enumerated(h);
  ASSERT_EQ(order.size(), 40u);
  EXPECT_EQ(Iterated(h), order);
  Ord *a = HashAsArray(h);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->count, HashNumEntries(h));
  EXPECT_EQ(std::vector<void *>(a->elements, a->elements + a->count), order);
  // Buckets in index order; within one, the newest entry first.
  for (size_t i = 1; i < order.size(); i++) {
    uint32_t b0 = ItemHash(order[i - 1]) % 13, b1 = ItemHash(order[i]) % 13;
    ASSERT_LE(b0, b1);
    if (b0 == b1) {
      ASSERT_GT(order[i - 1], order[i]);  // items[] ascends, newest is later
    }
  }
  // A change invalidates the array; the next call rebuilds it.
  HashRemove(h, &items[3]);
  a = HashAsArray(h);
  EXPECT_EQ(a->count, 39u);
  HashDestroy(h);
}

TEST(HashTable, RemoveCountsOnlyEntriesItUnlinked) {
  Hash *h = HashCreate(ItemHash);
  // Keys 4 and 17 share bucket 4, and the item never added has the same key as a linked one.
  // Removal therefore has to match the address, not the hash.
  Item in{nullptr, 4}, sameBucket{nullptr, 17}, out{nullptr, 4};
  HashAdd(h, &in);
  HashAdd(h, &sameBucket);
  EXPECT_EQ(HashRemove(h, &out), 0);
  EXPECT_EQ(HashNumEntries(h), 2u);
  EXPECT_EQ(HashRemove(h, &in), 1);
  EXPECT_EQ(HashRemove(h, &in), 0);
  EXPECT_EQ(HashNumEntries(h), 1u);
  EXPECT_EQ(Enumerated(h), std::vector<void *>{&sameBucket});
  HashDestroy(h);
}

TEST(HashTable, FlushClearAndRehash) {
  Hash *h = HashCreate(ItemHash);
  // Static, so that the callbacks can reach it without a capture; the reset below keeps a repeated
  // run in one process correct.
  static int flushed;
  flushed = 0;
  HashFlush(h, [](void *) { flushed++; });
  EXPECT_EQ(flushed, 0);
  Item items[30];
  for (uint32_t i = 0; i < 30; i++) {
    items[i].key = i;
    HashAdd(h, &items[i]);
  }
  // Entries whose hash changed are found again after a rehash.
  for (Item &it : items)
    it.key += 1000;
  // 1000 % 13 is 12, so each changed key belongs to a different bucket than before and would be
  // missed without the rehash.
  HashRehash(h);
  EXPECT_EQ(HashNumEntries(h), 30u);
  for (Item &it : items) {
    bool found = false;
    for (Item *e = static_cast<Item *>(HashLookupDB(h, it.key)); e; e = e->next)
      found |= e == &it;
    ASSERT_TRUE(found);
  }
  HashFlush(h, [](void *e) {
    flushed++;
    static_cast<Item *>(e)->next = reinterpret_cast<Item *>(1);  // the flush read the link first
  });
  EXPECT_EQ(flushed, 30);
  EXPECT_EQ(HashNumEntries(h), 0u);
  EXPECT_EQ(Enumerated(h), std::vector<void *>{});
  HashAdd(h, &items[0]);
  HashClear(h);
  EXPECT_EQ(HashNumEntries(h), 0u);
  EXPECT_EQ(HashAsArray(h)->count, 0u);
  HashDestroy(h);
}

// ---- StrHash -------------------------------------------------------------

size_t Count(StrHash *t) {
  return HashNumEntries(t->table);
}

TEST(StrHash, RandomOperationsMirrorUnorderedMap) {
  // The fixed seed makes a failing sequence repeatable.
  std::mt19937 rng(21);
  for (int copyKeys = 0; copyKeys < 2; copyKeys++) {
    StrHash *t = StrHashCreate(copyKeys);
    ASSERT_NE(t, nullptr);
    std::unordered_map<std::string, void *> model;
    // Filled completely before the first add: a growing vector moves its strings, and a short
    // string's characters move with it, which would break the pointers a sharing table keeps.
    std::vector<std::string> keys;  // stable storage for keys that are not copied
    for (int i = 0; i < 3000; i++)
      keys.push_back("k" + std::to_string(rng() % 1500) + (i % 5 ? "" : "\xe9x"));
    for (int step = 0; step < 40000; step++) {
      const std::string &k = keys[rng() % keys.size()];
      // Starts at 1, so a stored value is never null and a null lookup can only mean an absent
      // key.
      void *value = reinterpret_cast<void *>(static_cast<uintptr_t>(step + 1));
      switch (rng() % 6) {
        case 0:
        case 1: {
          int replace = rng() % 2;
          auto it = model.find(k);
          int r = StrHashAdd(t, k.c_str(), value, replace);
          if (it == model.end()) {
            ASSERT_EQ(r, 1);
            model[k] = value;
          } else if (replace) {
            ASSERT_EQ(r, 1);
            it->second = value;
          } else {
            ASSERT_EQ(r, -1);
          }
          break;
        }
        case 2:
          ASSERT_EQ(StrHashRemove(t, k.c_str()), static_cast<int>(model.erase(k)));
          break;
        case 3: {
          void **rw = StrHashLookupRW(t, k.c_str());
          auto it = model.find(k);
          ASSERT_EQ(rw != nullptr, it != model.end());
          if (rw) {
            *rw = value;
            it->second = value;
          }
          break;
        }
        default: {
          std::string probe = k;  // a different address with equal bytes
          auto it = model.find(probe);
          ASSERT_EQ(StrHashLookup(t, probe.c_str()), it == model.end() ? nullptr : it->second);
          const char *own = StrHashLookupKey(t, probe.c_str());
          ASSERT_EQ(own != nullptr, it != model.end());
          if (own) {
            ASSERT_STREQ(own, probe.c_str());
            ASSERT_NE(own, probe.c_str());
          }
        }
      }
      ASSERT_EQ(Count(t), model.size());
    }
    std::unordered_map<std::string, void *> seen;
    StrHashEnumerate(t, [](void *d, const char *key, void *v) {
      (*static_cast<std::unordered_map<std::string, void *> *>(d))[key] = v;
    }, &seen);
    EXPECT_EQ(seen, model);
    StrHashDestroy(t);
  }
}

TEST(StrHash, KeysAreCopiedOnlyWhenAsked) {
  char key[] = "name";
  StrHash *copying = StrHashCreate(1), *sharing = StrHashCreate(0);
  StrHashAdd(copying, key, nullptr, 0);
  StrHashAdd(sharing, key, nullptr, 0);
  EXPECT_NE(StrHashLookupKey(copying, "name"), key);
  EXPECT_EQ(StrHashLookupKey(sharing, "name"), key);
  EXPECT_EQ(StrHashRemove(copying, "absent"), 0);
  StrHashDestroy(copying);
  StrHashDestroy(sharing);
}

TEST(StrHash, EnumerationCallbacksMayRemoveTheirEntry) {
  StrHash *t = StrHashCreate(1);
  // The key string is a temporary that dies with the statement, so this table has to copy its
  // keys. The 500 entries also take it past its first growth.
  for (int i = 0; i < 500; i++)
    StrHashAdd(t, ("key" + std::to_string(i)).c_str(), reinterpret_cast<void *>(static_cast<uintptr_t>(i)), 0);
  static StrHash *table;
  static int calls;
  table = t;
  calls = 0;
  // Each call unlinks the entry being visited, so the enumeration cannot depend on that entry
  // after the callback returns.
  StrHashEnumerate(t, [](void *, const char *key, void *) {
    calls++;
    EXPECT_EQ(StrHashRemove(table, key), 1);
  }, nullptr);
  EXPECT_EQ(calls, 500);
  EXPECT_EQ(Count(t), 0u);
  StrHashAdd(t, "a", nullptr, 0);
  StrHashEnumerateRW(t, [](void *, const char *, void **v) { *v = reinterpret_cast<void *>(7); }, nullptr);
  EXPECT_EQ(StrHashLookup(t, "a"), reinterpret_cast<void *>(7));
  StrHashClear(t);
  EXPECT_EQ(Count(t), 0u);
  EXPECT_EQ(StrHashLookup(t, "a"), nullptr);
  StrHashAdd(t, "b", nullptr, 0);
  EXPECT_EQ(Count(t), 1u);
  StrHashDestroy(t);
}

// ---- Allocation failures ----------------------------------------------------

TEST(HashFailures, EveryAllocationFailureIsCleanedUp) {
  static StrHash *t;
  auto op = [](void *) {
    // The handler reads t when it runs, so clearing it first keeps a failed creation from
    // destroying the table of the previous run again.
    t = nullptr;
    CkptArm1(1, [](void *) { StrHashDestroy(t); }, nullptr);
    t = StrHashCreate(1);
    char key[16];
    for (int i = 0; i < 120; i++) {  // crosses the first growth
      snprintf(key, sizeof(key), "k%d", i);
      StrHashAdd(t, key, nullptr, 0);
    }
    HashAsArray(t->table);
  };
  EXPECT_GT(SweepAllocationFailures(op, nullptr), 100);
}

TEST(HashFailures, FailedGrowthKeepsTheOldBucketsAndTheEntry) {
  static Hash *h;
  static Item items[104];
  h = HashCreate(ItemHash);
  // Stops one short of the growth point, so the next add is the 104th and has to allocate new
  // buckets.
  for (uint32_t i = 0; i < 103; i++) {
    items[i].key = i;
    HashAdd(h, &items[i]);
  }
  items[103].key = 103;
  // With no allocation allowed the growth fails, yet the count becomes 104: the entry is linked
  // before the table tries to grow.
  FaultRun run = RunWithAllocationBudget([](void *) { HashAdd(h, &items[103]); }, nullptr, 0);
  EXPECT_EQ(run.code, KXe_OUTOFMEMORY);
  EXPECT_EQ(h->bucketCount, 13u);
  EXPECT_EQ(h->sizeStep, 0u);
  EXPECT_EQ(HashNumEntries(h), 104u);
  EXPECT_EQ(Enumerated(h).size(), 104u);
  // The next add grows the table.
  Item extra{nullptr, 500};
  // The 105th entry triggers the growth, so the condition is reaching the limit or being past it,
  // not hitting it exactly.
  HashAdd(h, &extra);
  EXPECT_EQ(h->bucketCount, 509u);
  EXPECT_EQ(Enumerated(h).size(), 105u);
  HashDestroy(h);

  // A string table whose growth fails still owns the entry it linked.
  static StrHash *t;
  t = StrHashCreate(1);
  char key[16];
  for (int i = 0; i < 103; i++) {
    snprintf(key, sizeof(key), "k%d", i);
    StrHashAdd(t, key, nullptr, 0);
  }
  // Two allocations succeed for the entry and its copied key, and the third, for the larger bucket
  // array, fails.
  run = RunWithAllocationBudget([](void *) { StrHashAdd(t, "last", reinterpret_cast<void *>(9), 0); }, nullptr, 2);
  EXPECT_EQ(run.code, KXe_OUTOFMEMORY);
  EXPECT_EQ(StrHashLookup(t, "last"), reinterpret_cast<void *>(9));
  EXPECT_EQ(Count(t), 104u);
  StrHashDestroy(t);
  // Mode -1 drops any flush request the forced failures left, so a later test does not inherit it.
  RipcordFlushCaches(-1);
}

}  // namespace
