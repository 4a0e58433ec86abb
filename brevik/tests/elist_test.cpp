// Linked lists, the incremental sort and the shared random generator.
#include <brevik/ckpt.h>
#include <brevik/elist.h>
#include <brevik/heap.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dbcapture.h"
#include "faultinject.h"

namespace {

struct Item {
  ENode node;
  int key;
  int order;  // position in the input, to check stability
};

int CompareItems(const void *a, const void *b) {
  const Item *x = static_cast<const Item *>(a);
  const Item *y = static_cast<const Item *>(b);
  return (x->key > y->key) - (x->key < y->key);
}

// The keys of a list walked from head to tail, checking the back links too.
std::vector<int> Keys(EList *list) {
  std::vector<int> keys;
  ENode *prev = reinterpret_cast<ENode *>(list);
  for (ENode *n = list->head; n->succ; n = n->succ) {
    EXPECT_EQ(n->pred, prev);
    keys.push_back(reinterpret_cast<Item *>(n)->key);
    prev = n;
  }
  EXPECT_EQ(list->tailPred, prev);
  EXPECT_EQ(list->tail, nullptr);
  return keys;
}

class ListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureCkptBlock();
    NewList(&list);
    for (int i = 0; i < 8; i++)
      items[i] = Item{{nullptr, nullptr}, i, i};
  }
  EList list;
  Item items[8];
};

using V = std::vector<int>;

TEST_F(ListTest, EmptyList) {
  EXPECT_EQ(RemHead(&list), nullptr);
  EXPECT_EQ(RemTail(&list), nullptr);
  EXPECT_EQ(EListCount(&list), 0);
  EXPECT_EQ(EListByIndex(&list, 0), nullptr);
  EXPECT_EQ(EListHasCycle(&list), 0);
  EXPECT_EQ(Keys(&list), V{});
}

TEST_F(ListTest, AddInsertAndRemoveKeepBothLinksConsistent) {
  AddHead(&list, &items[1].node);
  AddHead(&list, &items[2].node);
  EXPECT_EQ(Keys(&list), (V{2, 1}));
  AddTail(&list, &items[3].node);
  Insert(&list, &items[4].node, nullptr);
  Insert(&list, &items[5].node, &items[2].node);
  Insert(&list, &items[6].node, &items[3].node);
  EXPECT_EQ(Keys(&list), (V{4, 2, 5, 1, 3, 6}));
  EXPECT_EQ(EListCount(&list), 6);
  EXPECT_EQ(EListByIndex(&list, 2), &items[5].node);
  EXPECT_EQ(EListByIndex(&list, 6), nullptr);
  EXPECT_EQ(EListByIndex(&list, -1), nullptr);

  Remove(&items[5].node);
  EXPECT_EQ(items[5].node.succ, nullptr);
  EXPECT_EQ(items[5].node.pred, nullptr);
  EXPECT_EQ(RemHead(&list), &items[4].node);
  EXPECT_EQ(RemTail(&list), &items[6].node);
  EXPECT_EQ(items[6].node.succ, nullptr);
  EXPECT_EQ(Keys(&list), (V{2, 1, 3}));
}

TEST_F(ListTest, RemovingAnUnlistedNodeReportsTheFailedCheck) {
  DbCapture capture(1);
  items[0].node.succ = &items[1].node;  // half-linked
  Remove(&items[0].node);
  EXPECT_EQ(items[0].node.succ, nullptr);
  EXPECT_EQ(items[0].node.pred, nullptr);
  EXPECT_TRUE(capture.contains("#[fail] <util>:")) << capture.text();
  EXPECT_TRUE(capture.contains(" bad ENode in Remove() \n")) << capture.text();
  capture.clear();
  Remove(&items[0].node);
  EXPECT_TRUE(capture.contains("bad ENode in Remove()"));
}

TEST_F(ListTest, InsertSeqKeepsAscendingOrderAndInsertionOrderOfEquals) {
  ESeqNode nodes[4] = {};
  int seqs[4] = {5, 3, 5, 1};
  for (int i = 0; i < 4; i++) {
    nodes[i].seq = seqs[i];
    InsertSeq(&list, &nodes[i]);
  }
  std::vector<ESeqNode *> order;
  for (ENode *n = list.head; n->succ; n = n->succ)
    order.push_back(reinterpret_cast<ESeqNode *>(n));
  EXPECT_EQ(order, (std::vector<ESeqNode *>{&nodes[3], &nodes[1], &nodes[0], &nodes[2]}));
}

TEST_F(ListTest, MoveAndAppendLists) {
  EList other;
  NewList(&other);
  for (int i = 0; i < 3; i++)
    AddTail(&list, &items[i].node);
  MoveList(&other, &list);
  EXPECT_EQ(Keys(&other), (V{0, 1, 2}));
  EXPECT_EQ(Keys(&list), V{});

  AddTail(&list, &items[5].node);
  AddTail(&list, &items[6].node);
  AppendList(&other, &list);
  EXPECT_EQ(Keys(&other), (V{0, 1, 2, 5, 6}));
  EXPECT_EQ(Keys(&list), V{});
  AppendList(&other, &list);  // empty source: nothing
  EXPECT_EQ(Keys(&other), (V{0, 1, 2, 5, 6}));
  AppendList(&list, &other);  // into an empty list
  EXPECT_EQ(Keys(&list), (V{0, 1, 2, 5, 6}));
  MoveList(&list, &other);  // empty source empties the destination
  EXPECT_EQ(Keys(&list), V{});
}

TEST_F(ListTest, CycleTest) {
  for (int i = 0; i < 5; i++)
    AddTail(&list, &items[i].node);
  EXPECT_EQ(EListHasCycle(&list), 0);
  ENode *saved = items[4].node.succ;
  items[4].node.succ = &items[1].node;
  EXPECT_EQ(EListHasCycle(&list), 1);
  items[4].node.succ = &items[4].node;
  EXPECT_EQ(EListHasCycle(&list), 1);
  items[4].node.succ = saved;
  items[0].node.pred = nullptr;
  EXPECT_EQ(EListHasCycle(&list), 0);
}

// Against std::stable_sort over random keys with many duplicates.
TEST(EListSort, StableAgainstTheStandardLibrary) {
  std::mt19937 rng(7);
  for (int n : {0, 1, 2, 3, 4, 7, 16, 33, 100, 257}) {
    std::vector<Item> items(static_cast<size_t>(n));
    EList list;
    NewList(&list);
    for (int i = 0; i < n; i++) {
      items[static_cast<size_t>(i)] = Item{{nullptr, nullptr}, static_cast<int>(rng() % 5), i};
      AddTail(&list, &items[static_cast<size_t>(i)].node);
    }
    std::vector<Item> expected = items;
    std::stable_sort(expected.begin(), expected.end(), [](const Item &a, const Item &b) { return a.key < b.key; });
    EListSort(&list, CompareItems);
    std::vector<std::pair<int, int>> got, want;
    for (ENode *node = list.head; node->succ; node = node->succ)
      got.emplace_back(reinterpret_cast<Item *>(node)->key, reinterpret_cast<Item *>(node)->order);
    for (const Item &it : expected)
      want.emplace_back(it.key, it.order);
    EXPECT_EQ(got, want) << n;
    EXPECT_EQ(Keys(&list).size(), static_cast<size_t>(n));

    EList copy;
    NewList(&copy);
    std::vector<Item> again = expected;
    for (Item &it : again)
      AddTail(&copy, &it.node);
    EXPECT_EQ(EListIsSame(&list, &copy, CompareItems), 1);
    if (n > 0) {
      RemTail(&copy);
      EXPECT_EQ(EListIsSame(&list, &copy, CompareItems), 0);
    }
  }
}

// The incremental sort: one comparison at most per step, sorted at the end.
int gComparisons;

int CountingCompare(const void *a, const void *b, void *data) {
  gComparisons++;
  EXPECT_EQ(data, &gComparisons);
  intptr_t x = reinterpret_cast<intptr_t>(a), y = reinterpret_cast<intptr_t>(b);
  return (x > y) - (x < y);
}

TEST(IncrementalSort, SortsWithOneComparisonPerStep) {
  EnsureCkptBlock();
  std::mt19937 rng(11);
  for (int n : {0, 1, 2, 3, 5, 10, 64, 1000}) {
    for (int range : {3, 1000000}) {
      std::vector<void *> array(static_cast<size_t>(n));
      for (auto &p : array)
        p = reinterpret_cast<void *>(static_cast<intptr_t>(rng() % static_cast<unsigned>(range)));
      std::vector<void *> expected = array;
      std::sort(expected.begin(), expected.end());
      Sort *sort = SortCreate(array.data(), n, CountingCompare, &gComparisons);
      ASSERT_NE(sort, nullptr);
      long steps = 0;
      for (;;) {
        gComparisons = 0;
        int32_t more = SortStep(sort);
        EXPECT_LE(gComparisons, 1);
        if (!more)
          break;
        ASSERT_LT(++steps, 100L * (n + 2) * (n + 2)) << "runaway sort";
      }
      EXPECT_EQ(array, expected) << n;
      EXPECT_EQ(SortStep(sort), 0);
      if (n < 2) {
        EXPECT_EQ(steps, 0);
      }
      SortDestroy(sort);
    }
  }
  SortDestroy(nullptr);
}

// Builds a list of heap records, their release armed to run always, sorts
// it and releases it: the allocation-failure sweep runs it.
void FreeAllItems(void *p) {
  EList *list = static_cast<EList *>(p);
  while (ENode *n = RemHead(list))
    FreeHeap(n, sizeof(Item));
}

void BuildSortAndFree(void *) {
  EList list;
  NewList(&list);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, FreeAllItems, &list);
  for (int i = 0; i < 20; i++) {
    Item *it = static_cast<Item *>(StdAlloc(sizeof(Item)));
    it->key = (i * 7) % 5;
    AddTail(&list, &it->node);
  }
  EListSort(&list, CompareItems);
  static void *array[20];
  int k = 0;
  for (ENode *n = list.head; n->succ; n = n->succ)
    array[k++] = n;
  Sort *sort = SortCreate(array, k, [](const void *a, const void *b, void *) { return CompareItems(a, b); }, nullptr);
  CkptArm1(0, Arm1<Sort *, SortDestroy>, sort);
  while (SortStep(sort)) {
  }
  SortDestroy(sort);
  CkptEnd();
}

TEST(FaultSweep, ListBuildingReleasesEveryRecordAtEveryFailure) {
  EXPECT_EQ(SweepAllocationFailures(BuildSortAndFree, nullptr), 21);
}

// Random numbers: the published check value of the minimal standard
// generator, and the float forms computed from the state.
TEST(Random, MinimalStandardCheckValue) {
  SeedRandom(1);
  for (int i = 0; i < 10000; i++)
    FRandom();
  EXPECT_EQ(SeedRandom(1), 1043618065);
}

TEST(Random, SeedsAndForms) {
  SeedRandom(5);
  EXPECT_EQ(SeedRandom(0), 5);
  EXPECT_EQ(SeedRandom(-3), 1);
  EXPECT_EQ(SeedRandom(1), 1);
  EXPECT_EQ(IRandom(100), 0);  // state 16807: 16807 / 21474836 = 0
  EXPECT_EQ(SeedRandom(1), 16807);
  EXPECT_EQ(FRandom(), 16807.0f * 0x1p-31f);
  EXPECT_EQ(IRandom(0), 0);
  EXPECT_EQ(IRandom(-4), 0);
  EXPECT_EQ(SeedRandom(1), 1622650073) << "IRandom with a bad bound still steps";

  int32_t state = 0;
  EXPECT_EQ(NextRandom(&state), 16807.0f * 0x1p-31f);
  EXPECT_EQ(state, 16807);
  // The predecessor of the largest state: its float rounds up to 2^31, and
  // the value is the largest float below 1 instead.
  state = 739806647;
  EXPECT_EQ(NextRandom(&state), 0x1.fffffep-1f);
  EXPECT_EQ(state, 2147483646);

  SeedRandom(42);
  int32_t mirror = 42;
  for (int i = 0; i < 1000; i++) {
    float x = NextRandom(&mirror);
    float z = ZRandom();
    EXPECT_EQ(z, static_cast<float>((static_cast<double>(x) - 1.0) + x));
    EXPECT_GE(z, -1.0f);
    EXPECT_LE(z, 1.0f);
    int32_t before = mirror;
    NextRandom(&mirror);
    int32_t r = IRandom(10);
    EXPECT_EQ(r, (mirror / (2147483647 / 10)) % 10) << before;
  }
}

// A thread's own stream: seeded by one step of the shared state on the
// thread's first draw, then the minimal standard generator on its own state,
// so other threads' draws neither step nor see it.
TEST(Random, EachThreadDrawsItsOwnStream) {
  SeedRandom(42);
  std::vector<float> drawn[2] = {std::vector<float>(50), std::vector<float>(50)};
  for (std::vector<float> &d : drawn) {
    std::thread t([&] {
      for (float &x : d)
        x = ThreadFRandom();
    });
    t.join();
  }
  // Each stream began at the shared state's next step, one step a thread.
  int32_t shared = 42;
  for (const std::vector<float> &d : drawn) {
    NextRandom(&shared);
    int32_t own = shared;
    std::vector<float> expected(d.size());
    for (float &x : expected)
      x = NextRandom(&own);
    EXPECT_EQ(d, expected);
  }
  EXPECT_EQ(SeedRandom(1), shared) << "each stream stepped the shared state once";
}

// Every value lies below 1: the states whose float rounds up to 2^31 give
// the largest float below 1, every other state its own float times 2^-31.
TEST(Random, ValuesStayBelowOne) {
  const int64_t m = 2147483647, inverse = 1407677000;  // 16807 * inverse = 1 mod m
  for (int64_t target = m - 1; target > m - 400; target--) {
    int32_t before = (int32_t)(target * inverse % m), state = before;
    float x = NextRandom(&state);
    ASSERT_EQ(state, target);
    float plain = (float)target * 0x1p-31f;
    EXPECT_EQ(x, plain < 1.0f ? plain : 0x1.fffffep-1f) << target;
    SeedRandom(before);
    EXPECT_EQ(FRandom(), x) << target;
    SeedRandom(before);
    EXPECT_LT(ZRandom(), 1.0f) << target;
  }
}

}  // namespace
