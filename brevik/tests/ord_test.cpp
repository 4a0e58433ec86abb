// Ordered arrays: growth, unsorted and sorted use, the three sorts, the
// shuffle, strings and allocation failures.
#include <brevik/ckpt.h>
#include <brevik/elist.h>
#include <brevik/heap.h>
#include <brevik/ord.h>
#include <gtest/gtest.h>
#include <parlo/compare.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "dbcapture.h"
#include "faultinject.h"

namespace {

struct Rec {
  int key;
  int id;
};

int ByKey(const void *a, const void *b) {
  int x = static_cast<const Rec *>(a)->key, y = static_cast<const Rec *>(b)->key;
  return x < y ? -1 : (x > y ? 1 : 0);
}

int ByKeyWithData(const void *a, const void *b, void *data) {
  ++*static_cast<int *>(data);
  return ByKey(a, b);
}

std::vector<void *> Elements(const Ord &o) {
  return std::vector<void *>(o.elements, o.elements + o.count);
}

void Fill(Ord *o, const std::vector<void *> &v) {
  OrdInit(o);
  for (void *p : v)
    OrdAppend(o, p);
}

void *P(uintptr_t n) {
  return reinterpret_cast<void *>(n * 16);
}

// ---- Growth and reservation -----------------------------------------------

TEST(OrdCapacity, AppendFollowsDoublingThenGrowthByHalf) {
  Ord o;
  OrdInit(&o);
  std::vector<uint32_t> seen;
  for (uint32_t i = 0; i < 221185; i++) {
    OrdAppend(&o, P(i + 1));
    if (seen.empty() || seen.back() != o.capacity)
      seen.push_back(o.capacity);
  }
  std::vector<uint32_t> want;
  for (uint32_t c = 4; c <= 65536; c *= 2)
    want.push_back(c);
  for (uint32_t c : {98304u, 147456u, 221184u, 331776u})
    want.push_back(c);
  EXPECT_EQ(seen, want);
  EXPECT_EQ(o.count, 221185u);
  EXPECT_EQ(OrdSizeOf(&o), uint64_t{331776} * sizeof(void *));
  for (uint32_t i = 0; i < o.count; i += 997)
    ASSERT_EQ(o.elements[i], P(i + 1));
  OrdFree(&o);
  EXPECT_EQ(o.elements, nullptr);
  EXPECT_EQ(o.capacity, 0u);
}

TEST(OrdCapacity, TrimmedArrayGrowsByFourThenDoubles) {
  Ord o;
  Fill(&o, {P(1), P(2), P(3), P(4), P(5)});
  ASSERT_EQ(o.capacity, 8u);
  o.count = 3;
  OrdTrim(&o);  // 5 unused of 8
  EXPECT_EQ(o.capacity, 3u);
  OrdAppend(&o, P(9));
  EXPECT_EQ(o.capacity, 7u);
  for (int i = 0; i < 4; i++)
    OrdAppend(&o, P(10 + i));
  EXPECT_EQ(o.capacity, 14u);
  EXPECT_EQ(Elements(o), (std::vector<void *>{P(1), P(2), P(3), P(9), P(10), P(11), P(12), P(13)}));
  OrdFree(&o);
}

TEST(OrdCapacity, ReservationRule) {
  struct Case {
    uint32_t before, want, after;
  } cases[] = {{0, 5, 8}, {0, 1, 4}, {0, 65536, 65536}, {0, 65537, 98304},
               {0, 98305, 147456}, {16, 16, 16}, {16, 3, 16}, {16, 17, 32}};
  for (const Case &c : cases) {
    Ord o;
    OrdInit(&o);
    if (c.before)
      OrdSetMax(&o, c.before);
    ASSERT_EQ(o.capacity, c.before);
    OrdSetMax(&o, c.want);
    EXPECT_EQ(o.capacity, c.after) << c.before << " -> " << c.want;
    OrdFree(&o);
  }
  Ord o;
  Fill(&o, {P(1), P(2), P(3)});
  OrdIncrementMax(&o, 6);  // room for 9
  EXPECT_EQ(o.capacity, 16u);
  EXPECT_EQ(Elements(o), (std::vector<void *>{P(1), P(2), P(3)}));
  OrdFree(&o);
}

// An array of exactly `capacity` slots holding 1 .. count.
void MakeExact(Ord *o, uint32_t capacity, uint32_t count) {
  o->elements = static_cast<void **>(StdAlloc(capacity * sizeof(void *)));
  o->capacity = capacity;
  o->count = count;
  for (uint32_t i = 0; i < count; i++)
    o->elements[i] = P(i + 1);
}

TEST(OrdCapacity, TrimNeedsFourUnusedSlotsAndATwentiethPart) {
  struct Case {
    uint32_t capacity, count, after;
  } cases[] = {{100, 97, 100}, {100, 95, 95}, {1000, 960, 1000}, {1000, 950, 950},
               {8, 0, 0}, {4, 0, 0}, {4, 1, 4}, {10, 6, 6}};
  for (const Case &c : cases) {
    Ord o;
    MakeExact(&o, c.capacity, c.count);
    OrdTrim(&o);
    EXPECT_EQ(o.capacity, c.after) << c.capacity << "/" << c.count;
    if (c.after == 0) {
      EXPECT_EQ(o.elements, nullptr);
    }
    for (uint32_t i = 0; i < o.count; i++)
      ASSERT_EQ(o.elements[i], P(i + 1));
    OrdFree(&o);
  }
}

// ---- Unsorted use against std::vector --------------------------------------

TEST(OrdUnsorted, RandomOperationsMirrorVector) {
  std::mt19937 rng(7);
  Ord o, other;
  OrdInit(&o);
  OrdInit(&other);
  std::vector<void *> v;
  uintptr_t next = 1;
  for (int step = 0; step < 10000; step++) {
    int op = rng() % 12;
    int n = static_cast<int>(v.size());
    switch (op) {
      case 0:
      case 1:
        OrdAppend(&o, P(next));
        v.push_back(P(next++));
        break;
      case 2: {
        int at = rng() % (n + 1);
        OrdInsertX(&o, P(next), at);
        v.insert(v.begin() + at, P(next++));
        break;
      }
      case 3:
        if (n) {
          ASSERT_EQ(OrdPop(&o), v.back());
          v.pop_back();
        } else {
          ASSERT_EQ(OrdPop(&o), nullptr);
        }
        break;
      case 4:
        if (n) {
          ASSERT_EQ(OrdShift(&o), v.front());
          v.erase(v.begin());
        }
        break;
      case 5:
        if (n) {
          int from = rng() % n, to = rng() % n;
          OrdExchange(&o, from, to);
          void *x = v[from];
          v.erase(v.begin() + from);
          v.insert(v.begin() + to, x);
        }
        break;
      case 6:
        if (n) {
          int at = rng() % n;
          ASSERT_EQ(OrdRemove(&o, nullptr, at), v[at]);
          v.erase(v.begin() + at);
        }
        break;
      case 7:
        if (n) {
          void *x = v[rng() % n];
          ASSERT_EQ(OrdRemove(&o, x, 0), x);
          v.erase(std::find(v.begin(), v.end(), x));
        }
        ASSERT_EQ(OrdRemove(&o, P(next + 5), 0), nullptr);
        break;
      case 8:
        if (n) {
          void *x = v[rng() % n];
          OrdRemoveElt(&o, x);
          v.erase(std::find(v.begin(), v.end(), x));
        }
        OrdRemoveElt(&o, nullptr);
        break;
      case 9:
        if (n) {
          int at = rng() % n;
          ASSERT_EQ(OrdLookup(&o, v[at], nullptr), at);
        }
        ASSERT_EQ(OrdLookup(&o, P(next + 1), nullptr), -1);
        break;
      case 10: {
        OrdCopy(&other, &o);
        ASSERT_TRUE(OrdIsSame(&other, &o, nullptr));
        ASSERT_EQ(Elements(other), v);
        // Join a run of new elements (addresses stay unique).
        other.count = 0;
        for (int k = rng() % 40; k > 0; k--) {
          OrdAppend(&other, P(next));
          v.push_back(P(next++));
        }
        OrdJoin(&o, &other);
        if (v.size() > 1000) {
          v.resize(100);
          o.count = 100;
        }
        break;
      }
      case 11:
        OrdTrim(&o);
        break;
    }
    ASSERT_EQ(Elements(o), v) << "step " << step << " op " << op;
    ASSERT_LE(o.count, o.capacity);
  }
  OrdFree(&o);
  OrdFree(&other);
}

TEST(OrdUnsorted, IndexChecks) {
  Ord o;
  Fill(&o, {P(1), P(2), P(3)});
  for (int index : {-1, 3, 1000}) {
    static Ord *arr;
    static int at;
    arr = &o;
    at = index;
    EXPECT_EQ(RunInCkptFrame([](void *) { OrdAt(arr, at); }, nullptr), KXe_NOTFOUND) << index;
    EXPECT_EQ(OrdAtTest(&o, index), 0);
  }
  EXPECT_EQ(OrdAt(&o, 2), P(3));
  EXPECT_EQ(OrdAtTest(&o, 0), 1);
  // Unchecked operations refuse out-of-range indexes.
  EXPECT_EQ(OrdRemove(&o, nullptr, 3), nullptr);
  OrdInsertX(&o, P(9), 4);
  OrdInsertX(&o, P(9), -1);
  OrdExchange(&o, 0, 3);
  EXPECT_EQ(Elements(o), (std::vector<void *>{P(1), P(2), P(3)}));
  OrdInsertX(&o, P(9), 3);
  EXPECT_EQ(Elements(o), (std::vector<void *>{P(1), P(2), P(3), P(9)}));
  Ord empty;
  OrdInit(&empty);
  EXPECT_EQ(OrdShift(&empty), nullptr);
  EXPECT_EQ(OrdPop(&empty), nullptr);
  Ord b;
  Fill(&b, {P(1), P(2), P(3), P(8)});
  EXPECT_FALSE(OrdIsSame(&o, &b, nullptr));
  EXPECT_TRUE(OrdIsSame(&o, &b, [](const void *x, const void *y) {
    return (reinterpret_cast<uintptr_t>(x) < 64) == (reinterpret_cast<uintptr_t>(y) < 64) ? 0 : 1;
  }));
  OrdFree(&o);
  OrdFree(&b);
}

TEST(OrdUnsorted, FreeAllCallsEveryElementInOrder) {
  Ord o;
  Fill(&o, {P(3), P(1), P(2)});
  static std::vector<void *> *calls;
  std::vector<void *> seen;
  calls = &seen;
  OrdFreeAll(&o, [](void *e) { calls->push_back(e); });
  EXPECT_EQ(seen, (std::vector<void *>{P(3), P(1), P(2)}));
  EXPECT_EQ(o.elements, nullptr);
  Fill(&o, {P(5), P(4)});
  seen.clear();
  int data = 0;
  OrdFreeAllWithData(&o, [](void *d, void *e) { ++*static_cast<int *>(d); calls->push_back(e); }, &data);
  EXPECT_EQ(data, 2);
  EXPECT_EQ(seen, (std::vector<void *>{P(5), P(4)}));
}

// ---- Sorted use ----------------------------------------------------------

TEST(OrdSorted, SearchInsertDeleteMirrorMultiset) {
  std::mt19937 rng(11);
  std::vector<Rec> pool(6000);
  Ord o;
  OrdInit(&o);
  std::vector<Rec *> v;  // model: sorted by key, equal keys in insertion order
  auto keyLess = [](const Rec *a, const Rec *b) { return a->key < b->key; };
  for (size_t i = 0; i < pool.size(); i++) {
    Rec *r = &pool[i];
    r->key = static_cast<int>(rng() % 300);
    r->id = static_cast<int>(i);
    int op = rng() % 4;
    if (op < 2) {
      auto it = std::upper_bound(v.begin(), v.end(), r, keyLess);
      int at = OrdInsert(&o, r, ByKey);
      ASSERT_EQ(at, it - v.begin());
      v.insert(it, r);
    } else if (op == 2) {
      bool present = std::binary_search(v.begin(), v.end(), r, keyLess);
      int added = OrdInsertUnique(&o, r, ByKey);
      ASSERT_EQ(added, present ? 0 : 1);
      if (!present)
        v.insert(std::upper_bound(v.begin(), v.end(), r, keyLess), r);
    } else {
      Rec *deleted = static_cast<Rec *>(OrdDelete(&o, r, ByKey));
      auto range = std::equal_range(v.begin(), v.end(), r, keyLess);
      if (range.first == range.second) {
        ASSERT_EQ(deleted, nullptr);
      } else {
        ASSERT_NE(deleted, nullptr);
        ASSERT_EQ(deleted->key, r->key);
        v.erase(std::find(range.first, range.second, deleted));
      }
    }
    ASSERT_EQ(o.count, v.size());
    ASSERT_TRUE(std::equal(v.begin(), v.end(), o.elements));
    Rec probe{static_cast<int>(rng() % 310), -1};
    auto lo = std::lower_bound(v.begin(), v.end(), &probe, keyLess);
    auto hi = std::upper_bound(v.begin(), v.end(), &probe, keyLess);
    int s = OrdSearch(&o, &probe, ByKey);
    int l = OrdLookup(&o, &probe, ByKey);
    if (lo == hi) {
      ASSERT_EQ(s, ~static_cast<int>(lo - v.begin()));
      ASSERT_EQ(l, -1);
    } else {
      ASSERT_GE(s, lo - v.begin());
      ASSERT_LT(s, hi - v.begin());
      ASSERT_EQ(l, s);
    }
  }
  OrdFree(&o);
}

TEST(OrdSorted, EdgeCases) {
  Ord o;
  OrdInit(&o);
  Rec key{5, 0};
  EXPECT_EQ(OrdSearch(&o, &key, ByKey), -1);
  Rec r[5] = {{1, 0}, {5, 1}, {5, 2}, {5, 3}, {9, 4}};
  for (Rec &x : r)
    OrdAppend(&o, &x);
  Rec big{10, 9};
  EXPECT_EQ(OrdSearch(&o, &big, ByKey), ~5);
  Rec eq{5, 7};
  EXPECT_EQ(OrdInsert(&o, &eq, ByKey), 4);  // after the three equal ones
  EXPECT_EQ(o.elements[4], &eq);
  OrdFree(&o);

  // Address order: insert, delete by address, lookup.
  std::vector<void *> ptrs = {P(9), P(2), P(7), P(4)};
  for (void *p : ptrs)
    OrdInsert(&o, p, nullptr);
  EXPECT_EQ(Elements(o), (std::vector<void *>{P(2), P(4), P(7), P(9)}));
  EXPECT_EQ(OrdInsertUnique(&o, P(7), nullptr), 0);
  OrdDeletePtr(&o, P(4));
  OrdDeletePtr(&o, P(5));
  EXPECT_EQ(Elements(o), (std::vector<void *>{P(2), P(7), P(9)}));
  EXPECT_EQ(ComparePointers(P(1), P(2)), -1);
  EXPECT_EQ(ComparePointers(P(2), P(2)), 0);
  EXPECT_EQ(ComparePointers(reinterpret_cast<void *>(UINTPTR_MAX), P(1)), 1);
  OrdFree(&o);
}

// ---- The three sorts against std::sort / std::stable_sort -------------------

std::vector<int> MakeKeys(const std::string &shape, int n, std::mt19937 &rng) {
  std::vector<int> k(n);
  for (int i = 0; i < n; i++) {
    if (shape == "random")
      k[i] = static_cast<int>(rng() % 1000000);
    else if (shape == "sorted")
      k[i] = i;
    else if (shape == "reversed")
      k[i] = n - i;
    else if (shape == "organ")
      k[i] = i < n / 2 ? i : n - i;
    else if (shape == "fewkeys")
      k[i] = static_cast<int>(rng() % 4);
    else
      k[i] = 42;
  }
  return k;
}

TEST(OrdSorts, SameKeyOrderAsStdSort) {
  std::mt19937 rng(3);
  for (const char *shape : {"random", "sorted", "reversed", "organ", "fewkeys", "equal"}) {
    for (int n : {0, 1, 2, 3, 5, 12, 13, 64, 1000, 10007}) {
      std::vector<int> keys = MakeKeys(shape, n, rng);
      std::vector<Rec> recs(n);
      std::vector<void *> input(n);
      for (int i = 0; i < n; i++) {
        recs[i] = {keys[i], i};
        input[i] = &recs[i];
      }
      std::vector<int> sortedKeys = keys;
      std::sort(sortedKeys.begin(), sortedKeys.end());
      // Equal elements come out of the merge sort in the reverse of their
      // input order: a stable sort of the reversed input.
      std::vector<void *> mergeWant(input.rbegin(), input.rend());
      std::stable_sort(mergeWant.begin(), mergeWant.end(),
                       [](void *a, void *b) { return ByKey(a, b) < 0; });
      for (int which = 0; which < 4; which++) {
        Ord o;
        Fill(&o, input);
        int calls = 0;
        if (which == 0)
          OrdSort(&o, ByKey);
        else if (which == 1)
          OrdSortWithData(&o, ByKeyWithData, &calls);
        else if (which == 2)
          OrdSort2(&o, ByKey);
        else
          OrdSort3(&o, ByKey);
        std::vector<int> got;
        for (uint32_t i = 0; i < o.count; i++)
          got.push_back(static_cast<Rec *>(o.elements[i])->key);
        EXPECT_EQ(got, sortedKeys) << shape << " n=" << n << " sort " << which;
        std::vector<void *> perm = Elements(o);
        std::sort(perm.begin(), perm.end());
        std::vector<void *> in = input;
        std::sort(in.begin(), in.end());
        EXPECT_EQ(perm, in) << "not a permutation: " << shape << " " << n;
        if (which == 1 && n >= 2) {
          EXPECT_GT(calls, 0);
        }
        if (which == 2) {
          EXPECT_EQ(Elements(o), mergeWant) << shape << " n=" << n;
        }
        OrdFree(&o);
      }
    }
  }
}

// The quicksort partitions exactly as the incremental sort steps, so both
// leave equal elements in the same places.
TEST(OrdSorts, QuicksortMatchesTheIncrementalSort) {
  std::mt19937 rng(13);
  for (int n : {2, 7, 100, 2000}) {
    std::vector<Rec> recs(n);
    std::vector<void *> input(n);
    for (int i = 0; i < n; i++) {
      recs[i] = {static_cast<int>(rng() % 10), i};
      input[i] = &recs[i];
    }
    Ord o;
    Fill(&o, input);
    int calls = 0;
    OrdSortWithData(&o, ByKeyWithData, &calls);
    std::vector<void *> stepped = input;
    Sort *sort = SortCreate(stepped.data(), n, ByKeyWithData, &calls);
    ASSERT_NE(sort, nullptr);
    while (SortStep(sort)) {
    }
    SortDestroy(sort);
    EXPECT_EQ(Elements(o), stepped) << n;
    OrdFree(&o);
  }
}

TEST(OrdSorts, NullCompareSortsByAddress) {
  std::mt19937 rng(5);
  std::vector<void *> input;
  for (int i = 0; i < 500; i++)
    input.push_back(P(rng() % 100000));
  std::vector<void *> want = input;
  std::sort(want.begin(), want.end());
  for (int which = 0; which < 4; which++) {
    Ord o;
    Fill(&o, input);
    if (which == 0)
      OrdSort(&o, nullptr);
    else if (which == 1)
      OrdSortWithData(&o, nullptr, nullptr);
    else if (which == 2)
      OrdSort2(&o, nullptr);
    else
      OrdSort3(&o, nullptr);
    EXPECT_EQ(Elements(o), want) << which;
    OrdFree(&o);
  }
}

TEST(OrdSorts, MergeSortPutsTheSecondOfTwoEqualsFirst) {
  Rec a{1, 0}, b{1, 1};
  Ord o;
  Fill(&o, {&a, &b});
  OrdSort2(&o, ByKey);
  EXPECT_EQ(Elements(o), (std::vector<void *>{&b, &a}));
  OrdFree(&o);
}

// A raise out of a caller's comparison unwinds the merge sort and releases
// its scratch block.
TEST(OrdSorts, RaiseInsideComparisonReleasesScratch) {
  static int budget;
  static Ord o;
  std::vector<Rec> recs(300);
  std::vector<void *> input;
  for (int i = 0; i < 300; i++) {
    recs[i] = {300 - i, i};
    input.push_back(&recs[i]);
  }
  Fill(&o, input);
  budget = 500;
  FaultRun run = RunWithAllocationBudget(
      [](void *) {
        OrdSort2(&o, [](const void *a, const void *b) {
          if (--budget == 0)
            CkptRecover(static_cast<KxResult>(0x80000005u));
          return ByKey(a, b);
        });
      },
      nullptr, 1000);
  EXPECT_EQ(run.code, static_cast<KxResult>(0x80000005u));
  EXPECT_EQ(run.counts.liveBytes, 0);
  std::vector<void *> perm = Elements(o);
  std::sort(perm.begin(), perm.end());
  std::sort(input.begin(), input.end());
  EXPECT_EQ(perm, input);
  OrdFree(&o);
}

// ---- Shuffle against the minimal standard generator ------------------------

TEST(OrdShuffle, FollowsTheSharedRandomState) {
  std::vector<void *> input;
  for (int i = 0; i < 200; i++)
    input.push_back(P(i + 1));
  // std::minstd_rand0 is the same Park-Miller generator (16807, 2^31 - 1);
  // seeded with 1 it draws the states that follow 1.
  std::minstd_rand0 oracle(1);
  std::vector<void *> want = input;
  for (int i = static_cast<int>(want.size()) - 1; i >= 1; i--) {
    int32_t s = static_cast<int32_t>(oracle());
    int j = (s / (2147483647 / (i + 1))) % (i + 1);
    std::swap(want[i], want[j]);
  }
  Ord o;
  Fill(&o, input);
  int32_t saved = SeedRandom(1);
  OrdShuffle(&o);
  EXPECT_EQ(Elements(o), want);
  // The state moved on by exactly count - 1 steps.
  int32_t s = static_cast<int32_t>(oracle());
  EXPECT_EQ(IRandom(2147483647), (s / 1) % 2147483647);
  // Fewer than two elements leave the state where it is.
  Ord one;
  Fill(&one, {P(1)});
  SeedRandom(77);
  OrdShuffle(&one);
  EXPECT_EQ(SeedRandom(saved), 77);
  OrdFree(&o);
  OrdFree(&one);
}

// ---- Strings -----------------------------------------------------------------

std::vector<std::string> Texts(const Ord &o) {
  std::vector<std::string> t;
  for (uint32_t i = 0; i < o.count; i++)
    t.push_back(static_cast<const char *>(o.elements[i]));
  return t;
}

TEST(OrdStrings, InsertKeepsTheOrderAndCopies) {
  std::mt19937 rng(9);
  std::vector<std::string> words;
  for (int i = 0; i < 400; i++) {
    std::string w;
    int len = rng() % 6;
    for (int k = 0; k < len; k++)
      w += "aB1z9_ "[rng() % 7];
    if (rng() % 3 == 0)
      w += std::to_string(rng() % 120);
    words.push_back(w);
  }
  for (int raw = 0; raw < 2; raw++) {
    auto less = [raw](const std::string &a, const std::string &b) {
      return (raw ? strcmp(a.c_str(), b.c_str()) : ParloCompare(a.c_str(), b.c_str())) < 0;
    };
    std::set<std::string, decltype(less)> unique(less);
    std::vector<std::string> all;
    Ord u, m;
    OrdInit(&u);
    OrdInit(&m);
    for (const std::string &w : words) {
      int r = raw ? OrdInsertRawString(&u, w.c_str(), 1) : OrdInsertString(&u, w.c_str(), 1);
      EXPECT_EQ(r, unique.insert(w).second ? 1 : 0) << w;
      EXPECT_EQ(raw ? OrdInsertRawString(&m, w.c_str(), 0) : OrdInsertString(&m, w.c_str(), 0), 1);
      all.push_back(w);
    }
    std::stable_sort(all.begin(), all.end(), less);
    EXPECT_EQ(Texts(u), std::vector<std::string>(unique.begin(), unique.end()));
    EXPECT_EQ(Texts(m), all);
    for (uint32_t i = 0; i < u.count; i++) {
      int at = raw ? OrdLookupRawString(&u, static_cast<const char *>(u.elements[i]))
                   : OrdLookupString(&u, static_cast<const char *>(u.elements[i]));
      EXPECT_EQ(at, static_cast<int>(i));
    }
    EXPECT_EQ(raw ? OrdLookupRawString(&u, "absent-word") : OrdLookupString(&u, "absent-word"), -1);
    EXPECT_EQ(raw ? OrdLookupRawString(&u, nullptr) : OrdLookupString(&u, nullptr), -1);
    EXPECT_EQ(raw ? OrdInsertRawString(&u, nullptr, 1) : OrdInsertString(&u, nullptr, 1), -1);

    // Sorting a shuffled copy gives the same order.
    Ord s;
    OrdInit(&s);
    for (const std::string &w : words)
      OrdAppendString(&s, w.c_str());
    OrdAppendString(&s, nullptr);
    EXPECT_EQ(s.count, words.size());
    if (raw)
      OrdSortRawStrings(&s);
    else
      OrdSortStrings(&s);
    std::vector<std::string> sorted = words;
    std::sort(sorted.begin(), sorted.end(), less);
    EXPECT_EQ(Texts(s), sorted);
    OrdFreeAllStrings(&u);
    OrdFreeAllStrings(&m);
    OrdFreeAllStrings(&s);
  }
}

TEST(OrdStrings, CopyAndReset) {
  const char *words[] = {"alpha", "beta", "gamma"};
  Ord src, dst;
  OrdInit(&src);
  OrdInit(&dst);
  for (const char *w : words)
    OrdAppendString(&src, w);
  EXPECT_NE(src.elements[0], words[0]);
  OrdCopyStrings(&dst, &src);
  EXPECT_EQ(Texts(dst), Texts(src));
  for (uint32_t i = 0; i < dst.count; i++)
    EXPECT_NE(dst.elements[i], src.elements[i]);
  uint32_t capacity = dst.capacity;
  OrdResetAndFreeAllStrings(&dst);
  EXPECT_EQ(dst.count, 0u);
  EXPECT_EQ(dst.capacity, capacity);
  EXPECT_NE(dst.elements, nullptr);
  OrdFree(&dst);
  OrdFreeAllStrings(&src);
}

// ---- Allocation failures ------------------------------------------------------

// Every allocation of a mixed workload can fail: each failure comes back as
// 0x80000002 and, with the array's release armed, nothing stays allocated.
TEST(OrdFailures, EveryAllocationFailureIsCleanedUp) {
  static Ord o;
  auto op = [](void *) {
    OrdInit(&o);
    CkptArm1(1, [](void *p) { OrdFreeAllStrings(static_cast<Ord *>(p)); }, &o);
    for (int i = 0; i < 40; i++) {
      char text[16];
      snprintf(text, sizeof(text), "w%d", (i * 7) % 40);
      if (i % 3 == 0)
        OrdAppendString(&o, text);
      else
        OrdInsertRawString(&o, text, i % 2);
    }
    OrdSortRawStrings(&o);
    OrdSort2(&o, [](const void *a, const void *b) {
      return strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
    });
  };
  EXPECT_GT(SweepAllocationFailures(op, nullptr), 10);
}

TEST(OrdFailures, FailedGrowthKeepsTheArray) {
  static Ord o;
  Fill(&o, {P(1), P(2), P(3), P(4)});
  HeapTestFailAfter(0);
  KxResult code = RunInCkptFrame([](void *) { OrdAppend(&o, P(5)); }, nullptr);
  HeapTestFailAfter(-1);
  EXPECT_EQ(code, KXe_OUTOFMEMORY);
  EXPECT_EQ(o.capacity, 4u);
  EXPECT_EQ(Elements(o), (std::vector<void *>{P(1), P(2), P(3), P(4)}));

  // With no frame to take the failure, the element is dropped with a failed
  // check and the array keeps its elements.
  ASSERT_EQ(CkptLevel(), -1);
  {
    DbCapture capture(1);
    HeapTestFailAfter(0);
    int at = OrdInsert(&o, reinterpret_cast<void *>(8), nullptr);
    HeapTestFailAfter(-1);
    EXPECT_EQ(at, 0);
    EXPECT_TRUE(capture.contains("#[fail] <util>:"));
    EXPECT_TRUE(capture.contains("Array with NULL list, probably from failed Ord_Expand"));
  }
  RipcordFlushCaches(-1);
  EXPECT_EQ(Elements(o), (std::vector<void *>{P(1), P(2), P(3), P(4)}));
  EXPECT_EQ(o.capacity, 4u);
  OrdFree(&o);

  // A failed trim is absorbed and changes nothing.
  MakeExact(&o, 8, 2);
  HeapTestFailAfter(0);
  OrdTrim(&o);
  HeapTestFailAfter(-1);
  RipcordFlushCaches(-1);
  EXPECT_EQ(o.capacity, 8u);
  EXPECT_EQ(Elements(o), (std::vector<void *>{P(1), P(2)}));
  OrdFree(&o);
}

}  // namespace
