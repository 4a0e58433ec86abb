// ctest label: thread (also run under ThreadSanitizer)
// Balanced trees, pointer sets and maps: every tree shape checked against
// the B-tree invariants while random inserts and deletes are mirrored in
// std::set / std::map / std::unordered_map, the node splits and merges the
// set's size asks for, value free callbacks, the locked forms under threads,
// and insertions whose allocations fail.
#include <brevik/btree.h>
#include <brevik/ckpt.h>
#include <brevik/heap.h>
#include <brevik/mt.h>
#include <brevik/ord.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "faultinject.h"

namespace {

// ---- Tree checking ----------------------------------------------------------

// userData of the trees of key structs below; it tells the checker their keys.
void *const kKeyTrees = reinterpret_cast<void *>(1);

// Walks the tree from the root and checks every invariant: fill between t
// and 2t (the root 1 to 2t), children laid out after the header, null child
// pointers in leaves and beyond count + 1, parent links, one leaf depth and
// ascending elements that separate the children's ranges.  Returns the
// number of nodes.
class TreeChecker {
 public:
  explicit TreeChecker(BT *bt) : bt_(bt) {}

  size_t Check() {
    nodes_ = 0;
    leafDepth_ = -1;
    if (bt_->root) {
      EXPECT_EQ(bt_->root->parent, nullptr);
      Node(bt_->root, nullptr, 0, nullptr, nullptr);
    }
    return nodes_;
  }

 private:
  const unsigned char *At(const BTNode *n, uint32_t i) const { return n->elements + i * bt_->elementSize; }

  // Element order through the tree's own callback, element a standing in as
  // the key: the key-struct trees of this test take an element's address as
  // key; LTab and LMap trees take the pointer an element starts with.
  int Order(const unsigned char *a, const unsigned char *b) const {
    const void *key = a;
    if (bt_->userData != kKeyTrees)
      memcpy(&key, a, sizeof key);
    return bt_->compare(bt_->userData, key, b);
  }

  void Node(const BTNode *n, const BTNode *parent, int depth, const unsigned char *lo, const unsigned char *hi) {
    nodes_++;
    uint32_t t = static_cast<uint32_t>(bt_->t), max = bt_->maxCount;
    ASSERT_EQ(n->parent, parent);
    ASSERT_EQ(n->children, reinterpret_cast<BTNode *const *>(n + 1));
    ASSERT_EQ(n->elements, reinterpret_cast<const unsigned char *>(n->children + max + 1));
    ASSERT_LE(n->count, max);
    ASSERT_GE(n->count, parent ? t : 1u);
    for (uint32_t i = 0; i < n->count; i++) {
      if (i > 0) {
        ASSERT_LT(Order(At(n, i - 1), At(n, i)), 0);
      }
      if (lo) {
        ASSERT_LT(Order(lo, At(n, i)), 0);
      }
      if (hi) {
        ASSERT_LT(Order(At(n, i), hi), 0);
      }
    }
    bool leaf = n->children[0] == nullptr;
    for (uint32_t i = 0; i <= max; i++)
      ASSERT_EQ(n->children[i] == nullptr, leaf || i > n->count) << "child " << i;
    if (leaf) {
      if (leafDepth_ < 0)
        leafDepth_ = depth;
      ASSERT_EQ(depth, leafDepth_);
      return;
    }
    for (uint32_t i = 0; i <= n->count; i++)
      Node(n->children[i], n, depth + 1, i ? At(n, i - 1) : lo, i < n->count ? At(n, i) : hi);
  }

  BT *bt_;
  size_t nodes_ = 0;
  int leafDepth_ = -1;
};

// True when no node of the tree is still allocated: the node zone is down to
// one zone and all its slots can be taken without making another.
bool NodeZoneIsEmpty(BT *bt) {
  BZ *zone = bt->nodeZone;
  if (zone->zoneCount > 1)
    return false;
  std::vector<void *> taken;
  for (uint32_t i = 0; i < zone->slotsPerZone; i++)
    taken.push_back(BZAlloc(zone));
  bool empty = zone->zoneCount <= 1;
  for (void *r : taken)
    BZFree(zone, r);
  return empty;
}

// ---- BT with key structs ----------------------------------------------------

// Elements of these trees: a 32-bit key and a payload, padded to the size
// under test.  The key argument of a search is a pointer to an int32_t.
int CompareKeys(void *, const void *key, const void *element) {
  int32_t a, b;
  memcpy(&a, key, sizeof a);
  memcpy(&b, element, sizeof b);
  return a < b ? -1 : a > b;
}

struct TreeShape {
  int32_t t;
  size_t elementSize;
};

class BTMirror : public ::testing::TestWithParam<TreeShape> {
 protected:
  void SetUp() override {
    bt = BTCreate(GetParam().t, GetParam().elementSize, CompareKeys, kKeyTrees);
    ASSERT_NE(bt, nullptr);
  }
  void TearDown() override { BTDestroy(bt); }

  std::vector<unsigned char> Element(int32_t key) const {
    std::vector<unsigned char> e(bt->elementSize);
    memcpy(e.data(), &key, sizeof key);
    for (size_t i = sizeof key; i < e.size(); i++)
      e[i] = static_cast<unsigned char>(key * 7 + i);
    return e;
  }

  // The walk's keys, each element's payload checked on the way.
  std::vector<int32_t> Walk() {
    std::vector<int32_t> keys;
    BTPosition pos;
    for (void *e = BTFirst(bt, &pos); e; e = BTNext(bt, &pos)) {
      int32_t key;
      memcpy(&key, e, sizeof key);
      EXPECT_EQ(memcmp(e, Element(key).data(), bt->elementSize), 0) << key;
      keys.push_back(key);
    }
    EXPECT_EQ(pos.node, nullptr);
    return keys;
  }

  BT *bt = nullptr;
};

TEST_P(BTMirror, RandomInsertsAndDeletesMatchStdSet) {
  std::mt19937 rng(GetParam().t * 1000 + static_cast<int>(GetParam().elementSize));
  std::set<int32_t> oracle;
  TreeChecker checker(bt);
  for (int step = 1; step <= 12000; step++) {
    int32_t key = static_cast<int32_t>(rng() % 2500) - 1000;
    BTPosition pos;
    void *found = BTSearch(bt, &key, &pos);
    ASSERT_EQ(found != nullptr, oracle.count(key) == 1) << key;
    // Grow for the first half, then shrink.
    bool insert = rng() % 100 < (step < 6000 ? 70 : 30);
    if (!found && insert) {
      ASSERT_EQ(pos.node == nullptr, oracle.empty());
      std::vector<unsigned char> e = Element(key);
      ASSERT_EQ(BTInsert(bt, e.data(), &pos), 1);
      oracle.insert(key);
    } else if (found && !insert) {
      ASSERT_EQ(pos.node->elements + pos.index * bt->elementSize, found);
      BTDelete(bt, &pos);
      oracle.erase(key);
    }
    if (step % 400 == 0) {
      checker.Check();
      ASSERT_FALSE(HasFatalFailure());
      ASSERT_EQ(Walk(), std::vector<int32_t>(oracle.begin(), oracle.end()));
    }
  }
  // Deleting everything, in random order, leaves no root and no node.
  std::vector<int32_t> rest(oracle.begin(), oracle.end());
  std::shuffle(rest.begin(), rest.end(), rng);
  for (int32_t key : rest) {
    BTPosition pos;
    ASSERT_NE(BTSearch(bt, &key, &pos), nullptr);
    BTDelete(bt, &pos);
  }
  checker.Check();
  EXPECT_EQ(bt->root, nullptr);
  EXPECT_TRUE(NodeZoneIsEmpty(bt));
  // The tree works again afterwards.
  int32_t key = 5;
  BTPosition pos;
  EXPECT_EQ(BTSearch(bt, &key, &pos), nullptr);
  EXPECT_EQ(BTInsert(bt, Element(5).data(), &pos), 1);
  EXPECT_EQ(Walk(), std::vector<int32_t>{5});
}

INSTANTIATE_TEST_SUITE_P(Shapes, BTMirror,
                         ::testing::Values(TreeShape{1, 16}, TreeShape{2, 5}, TreeShape{2, 12}, TreeShape{3, 16},
                                           TreeShape{7, 40}, TreeShape{32, 8}),
                         [](const auto &info) {
                           return "t" + std::to_string(info.param.t) + "_size" + std::to_string(info.param.elementSize);
                         });

TEST(BT, EmptyTreeSearchAndFirstInsertion) {
  BT *bt = BTCreate(2, 8, CompareKeys, kKeyTrees);
  int32_t key = 3;
  BTPosition pos = {reinterpret_cast<BTNode *>(8), 9};
  EXPECT_EQ(BTSearch(bt, &key, &pos), nullptr);
  EXPECT_EQ(pos.node, nullptr);
  EXPECT_EQ(pos.index, 0);
  EXPECT_EQ(BTSearch(bt, &key, nullptr), nullptr);
  EXPECT_EQ(BTFirst(bt, &pos), nullptr);
  int64_t element = 3;
  EXPECT_EQ(BTInsert(bt, &element, &pos), 1);
  ASSERT_NE(bt->root, nullptr);
  EXPECT_EQ(bt->root->count, 1u);
  EXPECT_EQ(BTFirst(bt, &pos), bt->root->elements);
  EXPECT_EQ(BTNext(bt, &pos), nullptr);
  // A spent position on a non-empty tree is refused, and nothing changes.
  static BT *gBt;
  gBt = bt;
  EXPECT_EQ(RunInCkptFrame(
                [](void *) {
                  BTPosition none = {nullptr, 0};
                  int64_t e = 4;
                  BTInsert(gBt, &e, &none);
                },
                nullptr),
            KXe_BADARG);
  EXPECT_EQ(bt->root->count, 1u);
  BTClear(bt);
  EXPECT_EQ(bt->root, nullptr);
  EXPECT_TRUE(NodeZoneIsEmpty(bt));
  BTDestroy(bt);
}

TEST(BT, BadShapesAreRefused) {
  EXPECT_EQ(BTCreate(0, 8, CompareKeys, nullptr), nullptr);
  EXPECT_EQ(BTCreate(-3, 8, CompareKeys, nullptr), nullptr);
  EXPECT_EQ(BTCreate(2, 4, nullptr, nullptr), nullptr);  // address order needs a pointer
  EXPECT_EQ(BTCreate(1 << 30, SIZE_MAX / 4, CompareKeys, nullptr), nullptr);
  EXPECT_EQ(RunInCkptFrame([](void *) { BTCreate(0, 8, CompareKeys, nullptr); }, nullptr), KXe_BADARG);
  // Without a callback the elements are ordered by the pointer they start with.
  BT *bt = BTCreate(2, 16, nullptr, nullptr);
  ASSERT_NE(bt, nullptr);
  BTDestroy(bt);
  BTDestroy(nullptr);
}

// ---- LTab -------------------------------------------------------------------

void *P(uintptr_t v) {
  return reinterpret_cast<void *>(v);
}

std::vector<uintptr_t> Enumerated(LTab *tab) {
  std::vector<uintptr_t> out;
  LTabEnumerate(
      tab, [](void *data, void *p) { static_cast<std::vector<uintptr_t> *>(data)->push_back(reinterpret_cast<uintptr_t>(p)); },
      &out);
  return out;
}

TEST(LTab, The65thPointerSplitsTheRoot) {
  LTab *tab = LTabCreate();
  EXPECT_EQ(tab->t, 32);
  EXPECT_EQ(tab->maxCount, 64u);
  for (uintptr_t i = 1; i <= 64; i++)
    ASSERT_EQ(LTabAdd(tab, P(i * 16)), 1);
  EXPECT_EQ(tab->root->count, 64u);
  EXPECT_EQ(tab->root->children[0], nullptr);
  ASSERT_EQ(LTabAdd(tab, P(65 * 16)), 1);
  BTNode *root = tab->root;
  ASSERT_EQ(root->count, 1u);
  ASSERT_NE(root->children[0], nullptr);
  EXPECT_EQ(root->children[0]->count, 32u);
  EXPECT_EQ(root->children[1]->count, 32u);
  EXPECT_EQ(TreeChecker(tab).Check(), 3u);
  LTabDestroy(tab);
}

TEST(LTab, AddRemoveTestAndFirstAnswers) {
  LTab *tab = LTabCreate();
  EXPECT_EQ(LTabFirst(tab), nullptr);
  EXPECT_EQ(LTabRem(tab, P(8)), 0);
  EXPECT_EQ(LTabTest(tab, P(8)), 0);
  EXPECT_EQ(LTabAdd(tab, P(8)), 1);
  EXPECT_EQ(LTabAdd(tab, P(8)), 0);
  EXPECT_EQ(LTabTest(tab, P(8)), 1);
  EXPECT_EQ(LTabAdd(tab, nullptr), 1);  // null is a pointer like any other
  EXPECT_EQ(LTabFirst(tab), nullptr);
  EXPECT_EQ(LTabRem(tab, nullptr), 1);
  EXPECT_EQ(LTabFirst(tab), P(8));
  EXPECT_EQ(LTabRem(tab, P(8)), 1);
  EXPECT_EQ(LTabRem(tab, P(8)), 0);
  EXPECT_EQ(tab->root, nullptr);
  LTabDestroy(tab);
}

// Addresses in unsigned order, also those with the top bit set.
TEST(LTab, RandomPointersMatchStdSetInAddressOrder) {
  for (int32_t t : {32, 2}) {
    SCOPED_TRACE(t);
    LTab *tab = t == 32 ? LTabCreate() : LTabCreateRank(t);
    std::mt19937_64 rng(t);
    std::set<uintptr_t> oracle;
    std::vector<uintptr_t> pool;
    for (int i = 0; i < 3000; i++)
      pool.push_back(i % 3 == 0 ? rng() : (rng() & 0xffff) << 4);
    for (int step = 0; step < 30000; step++) {
      uintptr_t p = pool[rng() % pool.size()];
      switch (rng() % 3) {
        case 0:
        case 1:
          ASSERT_EQ(LTabAdd(tab, P(p)), oracle.insert(p).second ? 1 : 0);
          break;
        default:
          ASSERT_EQ(LTabRem(tab, P(p)), static_cast<int32_t>(oracle.erase(p)));
      }
      ASSERT_EQ(LTabTest(tab, P(pool[step % pool.size()])), static_cast<int32_t>(oracle.count(pool[step % pool.size()])));
      if (step % 2000 == 0) {
        ASSERT_EQ(Enumerated(tab), std::vector<uintptr_t>(oracle.begin(), oracle.end()));
        ASSERT_EQ(LTabFirst(tab), oracle.empty() ? nullptr : P(*oracle.begin()));
        TreeChecker(tab).Check();
        ASSERT_FALSE(HasFatalFailure());
      }
    }
    for (uintptr_t p : oracle)
      ASSERT_EQ(LTabRem(tab, P(p)), 1);
    EXPECT_EQ(LTabFirst(tab), nullptr);
    EXPECT_TRUE(NodeZoneIsEmpty(tab));
    for (uintptr_t i = 0; i < 500; i++)
      LTabAdd(tab, P(i));
    LTabClear(tab);
    EXPECT_EQ(tab->root, nullptr);
    EXPECT_TRUE(Enumerated(tab).empty());
    LTabDestroy(tab);
  }
}

// ---- LMap -------------------------------------------------------------------

// Values are unique tokens; the free callback records each one it gets.
struct FreeLog {
  std::vector<uintptr_t> freed;
  static void Free(void *value, void *data) { static_cast<FreeLog *>(data)->freed.push_back(reinterpret_cast<uintptr_t>(value)); }
};

std::vector<std::pair<uintptr_t, uintptr_t>> Pairs(LMap *map) {
  std::vector<std::pair<uintptr_t, uintptr_t>> out;
  LMapEnumerate(
      map,
      [](void *data, void *key, void *value) {
        static_cast<std::vector<std::pair<uintptr_t, uintptr_t>> *>(data)->emplace_back(reinterpret_cast<uintptr_t>(key),
                                                                                         reinterpret_cast<uintptr_t>(value));
      },
      &out);
  return out;
}

TEST(LMap, RandomSetsAndUnsetsMatchStdMapAndFreeEachValueOnce) {
  LMap *map = LMapCreate(3);
  FreeLog log;
  LMapSetFree(map, FreeLog::Free, &log);
  std::map<uintptr_t, uintptr_t> oracle;
  std::multiset<uintptr_t> expectedFreed;
  std::mt19937_64 rng(11);
  uintptr_t token = 1;
  for (int step = 0; step < 20000; step++) {
    uintptr_t key = rng() % 1500 * 8;
    if (rng() % 3) {
      uintptr_t value = token++;
      auto it = oracle.find(key);
      int32_t expected = it == oracle.end() ? 1 : 0;
      if (it != oracle.end())
        expectedFreed.insert(it->second);
      ASSERT_EQ(LMapSet(map, P(key), P(value)), expected);
      oracle[key] = value;
    } else {
      auto it = oracle.find(key);
      if (it != oracle.end()) {
        expectedFreed.insert(it->second);
        oracle.erase(it);
      }
      LMapUnset(map, P(key));
    }
    void *out = P(0xdead);
    uintptr_t probe = rng() % 1500 * 8;
    auto it = oracle.find(probe);
    ASSERT_EQ(LMapGet(map, P(probe), &out), it != oracle.end() ? 1 : 0);
    ASSERT_EQ(reinterpret_cast<uintptr_t>(out), it != oracle.end() ? it->second : 0xdead);
    if (step % 2500 == 0) {
      std::vector<std::pair<uintptr_t, uintptr_t>> expected(oracle.begin(), oracle.end());
      ASSERT_EQ(Pairs(map), expected);
    }
  }
  ASSERT_EQ(std::multiset<uintptr_t>(log.freed.begin(), log.freed.end()), expectedFreed);
  // Clearing frees every value in key order.
  log.freed.clear();
  LMapClear(map);
  std::vector<uintptr_t> inKeyOrder;
  for (auto &kv : oracle)
    inKeyOrder.push_back(kv.second);
  EXPECT_EQ(log.freed, inKeyOrder);
  EXPECT_TRUE(Pairs(map).empty());
  EXPECT_TRUE(NodeZoneIsEmpty(map->tree));
  // Destroying frees what is left, in key order, too.
  log.freed.clear();
  for (uintptr_t k : {30, 10, 20})
    LMapSet(map, P(k), P(k + 1));
  LMapDestroy(map);
  EXPECT_EQ(log.freed, (std::vector<uintptr_t>{11, 21, 31}));
}

TEST(LMap, ReplacingPassesTheOldValueOnceAndAbsentKeysCallNothing) {
  LMap *map = LMapCreate(2);
  FreeLog log;
  LMapSetFree(map, FreeLog::Free, &log);
  EXPECT_EQ(LMapSet(map, P(1), P(100)), 1);
  EXPECT_EQ(LMapSet(map, P(1), P(200)), 0);
  EXPECT_EQ(log.freed, std::vector<uintptr_t>{100});
  LMapUnset(map, P(2));
  EXPECT_EQ(log.freed.size(), 1u);
  void *out = P(7);
  EXPECT_EQ(LMapGet(map, P(2), &out), 0);
  EXPECT_EQ(out, P(7));
  LMapUnset(map, P(1));
  EXPECT_EQ(log.freed, (std::vector<uintptr_t>{100, 200}));
  LMapSetFree(map, nullptr, nullptr);
  LMapSet(map, P(3), P(300));
  LMapDestroy(map);
  EXPECT_EQ(log.freed.size(), 2u);
}

TEST(LMap, ATextOrderFindsEqualTextsAtOtherAddresses) {
  LMap *map = LMapCreate(2);
  LMapSetCompare(
      map, [](void *, const void *a, const void *b) { return strcmp(static_cast<const char *>(a), static_cast<const char *>(b)); },
      nullptr);
  const char *names[] = {"pear", "apple", "fig", "cherry", "banana", "date", "elder", "grape"};
  for (const char *n : names)
    EXPECT_EQ(LMapSet(map, const_cast<char *>(n), const_cast<char *>(n)), 1);
  char probe[16];
  strcpy(probe, "fig");
  void *out = nullptr;
  EXPECT_EQ(LMapGet(map, probe, &out), 1);
  EXPECT_EQ(out, names[2]);
  EXPECT_EQ(LMapSet(map, probe, probe), 0);  // same key by text: replaced
  std::vector<std::string> order;
  LMapEnumerate(
      map, [](void *d, void *k, void *) { static_cast<std::vector<std::string> *>(d)->push_back(static_cast<char *>(k)); }, &order);
  EXPECT_EQ(order, (std::vector<std::string>{"apple", "banana", "cherry", "date", "elder", "fig", "grape", "pear"}));
  LMapDestroy(map);
}

// ---- PMap -------------------------------------------------------------------

TEST(PMap, RandomSetsAndUnsetsMatchStdUnorderedMap) {
  PMap *map = PMapCreate();
  FreeLog log;
  PMapSetFree(map, FreeLog::Free, &log);
  EXPECT_EQ(PMapIsEmpty(map), 1);
  std::unordered_map<uintptr_t, uintptr_t> oracle;
  std::multiset<uintptr_t> expectedFreed;
  std::mt19937_64 rng(5);
  // Keys whose low 32 bits collide land in one bucket and stay distinct.
  std::vector<uintptr_t> keys;
  for (uintptr_t i = 0; i < 1200; i++)
    keys.push_back(i % 4 == 0 ? (i << 32) + 0x1000 : i * 24 + 8);
  uintptr_t token = 1;
  for (int step = 0; step < 30000; step++) {
    uintptr_t key = keys[rng() % keys.size()];
    if (rng() % 3) {
      auto it = oracle.find(key);
      if (it != oracle.end())
        expectedFreed.insert(it->second);
      ASSERT_EQ(PMapSet(map, P(key), P(token)), it == oracle.end() ? 1 : 0);
      oracle[key] = token++;
    } else {
      auto it = oracle.find(key);
      if (it != oracle.end()) {
        expectedFreed.insert(it->second);
        oracle.erase(it);
      }
      PMapUnset(map, P(key));
    }
    uintptr_t probe = keys[rng() % keys.size()];
    void *out = P(0xbeef);
    auto it = oracle.find(probe);
    ASSERT_EQ(PMapGet(map, P(probe), &out), it != oracle.end() ? 1 : 0);
    ASSERT_EQ(reinterpret_cast<uintptr_t>(out), it != oracle.end() ? it->second : 0xbeef);
  }
  ASSERT_EQ(std::multiset<uintptr_t>(log.freed.begin(), log.freed.end()), expectedFreed);
  std::unordered_map<uintptr_t, uintptr_t> seen;
  PMapEnumerate(
      map,
      [](void *d, void *k, void *v) {
        auto &m = *static_cast<std::unordered_map<uintptr_t, uintptr_t> *>(d);
        EXPECT_TRUE(m.emplace(reinterpret_cast<uintptr_t>(k), reinterpret_cast<uintptr_t>(v)).second);
      },
      &seen);
  EXPECT_EQ(seen, oracle);
  EXPECT_EQ(HashNumEntries(map->table), oracle.size());
  log.freed.clear();
  PMapDestroy(map);
  EXPECT_EQ(log.freed.size(), oracle.size());
}

TEST(PMap, ClearWithAndWithoutAFreeCallbackEmptiesTheMap) {
  for (bool withFree : {false, true}) {
    PMap *map = PMapCreate();
    FreeLog log;
    if (withFree)
      PMapSetFree(map, FreeLog::Free, &log);
    for (uintptr_t i = 1; i <= 300; i++)
      PMapSet(map, P(i * 8), P(i));
    EXPECT_EQ(PMapIsEmpty(map), 0);
    PMapClear(map);
    EXPECT_EQ(PMapIsEmpty(map), 1);
    EXPECT_EQ(log.freed.size(), withFree ? 300u : 0u);
    void *out = P(3);
    EXPECT_EQ(PMapGet(map, P(8), &out), 0);
    EXPECT_EQ(out, P(3));
    EXPECT_EQ(PMapSet(map, P(8), P(1)), 1);  // usable again
    PMapDestroy(map);
  }
}

// ---- Locked forms -----------------------------------------------------------

TEST(LockedContainers, ThreadsShareASetAndTwoMaps) {
  LTab *tab = LTabCreate();
  LTabSetAsync(tab);
  LMap *lmap = LMapCreate(4);
  LMapSetAsync(lmap);
  PMap *pmap = PMapCreate();
  PMapSetAsync(pmap);
  ASSERT_TRUE(tab->lock && lmap->lock && pmap->lock);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  const uintptr_t perThread = 3000;
  for (uintptr_t t = 0; t < 4; t++)
    threads.push_back(EngineThread([=, &wrong] {
      for (uintptr_t i = 0; i < perThread; i++) {
        uintptr_t k = (t * perThread + i) * 8 + 8;
        if (LTabAdd(tab, P(k)) != 1 || LMapSet(lmap, P(k), P(k * 2)) != 1 || PMapSet(pmap, P(k), P(k * 3)) != 1)
          wrong++;
        if (i % 3 == 0) {
          LTabRem(tab, P(k));
          LMapUnset(lmap, P(k));
          PMapUnset(pmap, P(k));
        }
      }
    }));
  // Readers meanwhile: any value seen is the one its key was set to.
  for (int r = 0; r < 2; r++)
    threads.push_back(EngineThread([=, &wrong] {
      std::mt19937 rng(r);
      for (int i = 0; i < 20000; i++) {
        uintptr_t k = (rng() % (4 * perThread)) * 8 + 8;
        void *v = nullptr;
        if (LMapGet(lmap, P(k), &v) && v != P(k * 2))
          wrong++;
        if (PMapGet(pmap, P(k), &v) && v != P(k * 3))
          wrong++;
        LTabTest(tab, P(k));
      }
    }));
  for (auto &th : threads)
    th.join();
  EXPECT_EQ(wrong.load(), 0);
  std::set<uintptr_t> expected;
  for (uintptr_t n = 0; n < 4 * perThread; n++)
    if (n % perThread % 3 != 0)
      expected.insert(n * 8 + 8);
  EXPECT_EQ(Enumerated(tab), std::vector<uintptr_t>(expected.begin(), expected.end()));
  auto pairs = Pairs(lmap);
  ASSERT_EQ(pairs.size(), expected.size());
  for (auto &[k, v] : pairs)
    EXPECT_EQ(v, k * 2);
  EXPECT_EQ(HashNumEntries(pmap->table), expected.size());
  TreeChecker(tab).Check();
  LTabDestroy(tab);
  LMapDestroy(lmap);
  PMapDestroy(pmap);
}

// True when another thread gets through op within two seconds (a lock left
// held would keep it waiting).
template <class Fn>
bool OtherThreadGetsThrough(Fn op) {
  std::atomic<bool> done{false};
  std::thread th = EngineThread([&done, op] {
    op();
    done = true;
  });
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!done && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!done) {
    th.detach();
    return false;
  }
  th.join();
  return true;
}

// An enumeration callback that raises leaves the set and the map unlocked.
TEST(LockedContainers, ARaisingCallbackReleasesTheLock) {
  static LTab *gTab;
  static LMap *gMap;
  static PMap *gPMap;
  gTab = LTabCreate();
  LTabSetAsync(gTab);
  gMap = LMapCreate(2);
  LMapSetAsync(gMap);
  gPMap = PMapCreate();
  PMapSetAsync(gPMap);
  LTabAdd(gTab, P(8));
  LMapSet(gMap, P(8), P(9));
  PMapSet(gPMap, P(8), P(9));
  EXPECT_EQ(RunInCkptFrame([](void *) { LTabEnumerate(gTab, [](void *, void *) { CkptRecover(KXe_FAILED); }, nullptr); }, nullptr),
            KXe_FAILED);
  EXPECT_EQ(RunInCkptFrame(
                [](void *) { LMapEnumerate(gMap, [](void *, void *, void *) { CkptRecover(KXe_NOTFOUND); }, nullptr); }, nullptr),
            KXe_NOTFOUND);
  EXPECT_EQ(RunInCkptFrame(
                [](void *) { PMapEnumerate(gPMap, [](void *, void *, void *) { CkptRecover(KXe_BADARG); }, nullptr); }, nullptr),
            KXe_BADARG);
  ASSERT_TRUE(OtherThreadGetsThrough([] {
    LTabAdd(gTab, P(16));
    LMapSet(gMap, P(16), P(17));
    PMapSet(gPMap, P(16), P(17));
  }));
  EXPECT_EQ(Enumerated(gTab), (std::vector<uintptr_t>{8, 16}));
  LTabDestroy(gTab);
  LMapDestroy(gMap);
  PMapDestroy(gPMap);
}

// ---- Allocation failures ----------------------------------------------------

// Takes the free slots of a zone allocator but `slack`, so that its record
// after those needs a new zone from the heap.  `inUse` records are taken.
std::vector<void *> FillZone(BZ *zone, size_t inUse, size_t slack) {
  std::vector<void *> taken;
  size_t free = static_cast<size_t>(zone->zoneCount) * zone->slotsPerZone - inUse;
  for (size_t i = slack; i < free; i++)
    taken.push_back(BZAlloc(zone));
  return taken;
}

// An insertion that splits three levels and makes a new root, with the zones
// nearly full so that each allocation on the way (scratch, lower nodes, the
// root) in turn needs the heap: each failure leaves the tree exactly as it
// was, nothing allocated and nothing locked; without a frame the answer is -1.
TEST(BTFailures, AFailedSplitLeavesTheTreeAsItWas) {
  for (size_t slack : {0, 1, 2, 3}) {
    SCOPED_TRACE(slack);
    static LTab *gTab;
    LTab *tab = LTabCreateRank(1);
    gTab = tab;
    LTabSetAsync(tab);
    // Ascending pointers go to the right edge; add them until every node on
    // it is full and the tree has three levels, so the next one splits them all.
    uintptr_t next = 0;
    auto rightEdgeFull = [&] {
      for (BTNode *n = tab->root; n; n = n->children[n->count])
        if (n->count != tab->maxCount)
          return false;
      return true;
    };
    while (!(rightEdgeFull() && tab->root && tab->root->children[0] && tab->root->children[0]->children[0])) {
      ASSERT_EQ(LTabAdd(tab, P(next += 16)), 1);
      ASSERT_LT(next, 16u * 100000);
    }
    std::vector<uintptr_t> before = Enumerated(tab);
    size_t nodes = TreeChecker(tab).Check();
    BZ *zones[3] = {tab->nodeZone, tab->splitElements, tab->splitChildren};
    std::vector<void *> fillers[3] = {FillZone(zones[0], nodes, slack), FillZone(zones[1], 0, slack),
                                      FillZone(zones[2], 0, slack)};
    static uintptr_t gNew;
    gNew = next + 16;
    int failures = 0;
    for (int64_t allowed = 0;; allowed++) {
      FaultRun run = RunWithAllocationBudget([](void *) { LTabAdd(gTab, P(gNew)); }, nullptr, allowed);
      ASSERT_TRUE(OtherThreadGetsThrough([] { LTabTest(gTab, P(16)); }));
      TreeChecker(tab).Check();
      ASSERT_FALSE(HasFatalFailure());
      if (run.counts.injected == 0) {
        EXPECT_EQ(run.code, 0);
        std::vector<uintptr_t> after = before;
        after.push_back(gNew);
        EXPECT_EQ(Enumerated(tab), after);
        break;
      }
      failures++;
      EXPECT_EQ(run.code, KXe_OUTOFMEMORY);
      EXPECT_EQ(run.counts.liveBytes, 0) << allowed;
      EXPECT_EQ(Enumerated(tab), before) << allowed;
      // The same failure without a caller's frame answers -1.
      ASSERT_EQ(CkptLevel(), -1);
      HeapTestFailAfter(allowed);
      EXPECT_EQ(LTabAdd(tab, P(gNew)), -1);
      HeapTestFailAfter(-1);
      EXPECT_EQ(Enumerated(tab), before);
    }
    EXPECT_GE(failures, slack == 3 ? 1 : 3);
    for (int z = 0; z < 3; z++)
      for (void *r : fillers[z])
        BZFree(zones[z], r);
    LTabDestroy(tab);
  }
}

void TabDestroyArm(void *tab) {
  LTabDestroy(static_cast<LTab *>(tab));
}
void LMapDestroyArm(void *map) {
  LMapDestroy(static_cast<LMap *>(map));
}
void PMapDestroyArm(void *map) {
  PMapDestroy(static_cast<PMap *>(map));
}

void UseSet(void *) {
  LTab *tab = LTabCreateRank(2);
  CkptArm1(1, TabDestroyArm, tab);
  LTabSetAsync(tab);
  for (uintptr_t i = 1; i <= 400; i++)
    LTabAdd(tab, P(i * 40503 % 65521 * 8));
  for (uintptr_t i = 1; i <= 400; i += 2)
    LTabRem(tab, P(i * 40503 % 65521 * 8));
}

void UseMaps(void *) {
  LMap *lmap = LMapCreate(2);
  CkptArm1(1, LMapDestroyArm, lmap);
  LMapSetAsync(lmap);
  PMap *pmap = PMapCreate();
  CkptArm1(1, PMapDestroyArm, pmap);
  PMapSetAsync(pmap);
  for (uintptr_t i = 1; i <= 300; i++) {  // the hash table grows at 104 entries
    LMapSet(lmap, P(i * 7919 % 4093), P(i));
    PMapSet(pmap, P(i * 8), P(i));
  }
}

TEST(BTFailures, CreationAndGrowthReleaseWhatTheyTook) {
  EXPECT_GT(SweepAllocationFailures(UseSet, nullptr), 10);
  EXPECT_GT(SweepAllocationFailures(UseMaps, nullptr), 10);
}

}  // namespace
