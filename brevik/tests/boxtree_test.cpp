// ctest label: thread (also run under ThreadSanitizer)
// Box trees: the shape of a build (leaf size, straddling elements, merging,
// identical boxes), adding and invalidating, enumeration against the
// brute-force overlap set, sorted and node enumerations, clearing, a build
// started by 8 threads at once, and allocation failures while building.
#include <brevik/boxtree.h>
#include <brevik/mt.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "faultinject.h"

namespace {

::testing::Environment *const gBoxTreeEnvironment = AddStartedEnvironment(MTStartup, MTShutdown);

struct Element {
  void *link;
  float box[6];
  int id;
};

std::atomic<long> gBoundsCalls{0};

// Builds the box in the scratch room, as callers that compute boxes do.
float *Bounds(void *, const void *element, float scratch[6]) {
  gBoundsCalls++;
  std::copy_n(static_cast<const Element *>(element)->box, 6, scratch);
  return scratch;
}

struct TreeDeleter {
  void operator()(BoxTree *t) const { BoxTreeDestroy(t); }
};
using Tree = std::unique_ptr<BoxTree, TreeDeleter>;

Element Box(int id, float x0, float y0, float z0, float x1, float y1, float z1) {
  return Element{nullptr, {x0, y0, z0, x1, y1, z1}, id};
}

std::vector<Element> RandomElements(std::mt19937_64 &rng, int n, float maxSize = 2) {
  std::uniform_real_distribution<float> at(-20, 20), size(0, maxSize);
  std::vector<Element> v;
  for (int i = 0; i < n; i++) {
    Element e{};
    for (int k = 0; k < 3; k++) {
      e.box[k] = at(rng);
      e.box[k + 3] = e.box[k] + size(rng);
    }
    e.id = i;
    v.push_back(e);
  }
  return v;
}

Tree MakeTree(std::vector<Element> &elements) {
  Tree t(BoxTreeCreate(nullptr, Bounds));
  for (auto &e : elements) BoxTreeAddElement(t.get(), &e);
  return t;
}

bool Overlaps(const float a[6], const float b[6]) {
  for (int k = 0; k < 3; k++)
    if (a[k] > b[k + 3] || b[k] > a[k + 3]) return false;
  return true;
}

struct Collect {
  std::vector<int> ids;
  int stopAfter = -1;
};

int32_t CollectVisit(void *a, const void *element) {
  Collect *c = static_cast<Collect *>(a);
  c->ids.push_back(static_cast<const Element *>(element)->id);
  return (int)c->ids.size() == c->stopAfter;
}

// The tested enumeration's value is the query box itself, so one value
// serves the test and the visit.
struct Query {
  float box[6];
  Collect out;
};

int32_t QueryTest(const void *a, const float box[6]) {
  return Overlaps(static_cast<const Query *>(a)->box, box);
}

int32_t QueryVisit(void *a, const void *element) {
  return CollectVisit(&static_cast<Query *>(a)->out, element);
}

std::vector<int> Sorted(std::vector<int> v) {
  std::sort(v.begin(), v.end());
  return v;
}

std::vector<int> BruteOverlap(const std::vector<Element> &elements, const float q[6]) {
  std::vector<int> ids;
  for (auto &e : elements)
    if (Overlaps(e.box, q)) ids.push_back(e.id);
  return ids;
}

int CountChildren(const BoxTreeNode *n) {
  int c = 0;
  for (auto *ch : n->child) c += ch != nullptr;
  return c;
}

int CountList(const BoxTreeNode *n) {
  int c = 0;
  for (void *e = n->elements; e; e = *static_cast<void **>(e)) c++;
  return c;
}

// Checks the built structure: every element in exactly one list, each node's
// box the union of what it holds below it, parents set.
void CheckNode(const BoxTreeNode *n, std::multiset<int> *seen, float out[6]) {
  float u[6] = {1e30f, 1e30f, 1e30f, -1e30f, -1e30f, -1e30f};
  auto widen = [&](const float *b) {
    for (int k = 0; k < 3; k++) {
      u[k] = std::min(u[k], b[k]);
      u[k + 3] = std::max(u[k + 3], b[k + 3]);
    }
  };
  for (void *e = n->elements; e; e = *static_cast<void **>(e)) {
    seen->insert(static_cast<Element *>(e)->id);
    widen(static_cast<Element *>(e)->box);
  }
  for (auto *ch : n->child)
    if (ch) {
      EXPECT_EQ(ch->parent, n);
      float cb[6];
      CheckNode(ch, seen, cb);
      widen(cb);
    }
  for (int k = 0; k < 6; k++) {
    EXPECT_EQ(n->box[k], u[k]);
    out[k] = u[k];
  }
}

TEST(BoxTreeBuild, LeafSizeSeparationAndIdenticalBoxes) {
  std::vector<Element> eight;
  for (int i = 0; i < 8; i++) eight.push_back(Box(i, i * 10, 0, 0, i * 10 + 1, 1, 1));
  Tree t8 = MakeTree(eight);
  BoxTreeValidate(t8.get());
  EXPECT_EQ(t8->valid, 1);
  EXPECT_EQ(CountChildren(&t8->root), 0);
  EXPECT_EQ(t8->root.box[3], 71);

  // Nine well separated: the eight corners of [0, 101]^3 and one more near
  // the upper corner: children appear.
  std::vector<Element> nine;
  for (int i = 0; i < 9; i++) {
    float x = (i & 1) * 100, y = ((i >> 1) & 1) * 100, z = ((i >> 2) & 1) * 100;
    if (i == 8) x = y = z = 90;
    nine.push_back(Box(i, x, y, z, x + 1, y + 1, z + 1));
  }
  Tree t9 = MakeTree(nine);
  BoxTreeValidate(t9.get());
  EXPECT_GT(CountChildren(&t9->root), 0);
  std::multiset<int> seen;
  float box[6];
  CheckNode(&t9->root, &seen, box);
  EXPECT_EQ(seen.size(), 9u);
  // Slot 7 holds the two upper corners; the single corners were merged back.
  ASSERT_NE(t9->root.child[7], nullptr);
  EXPECT_EQ(CountList(t9->root.child[7]), 2);
  EXPECT_EQ(CountList(&t9->root), 7);

  // Identical boxes straddle the centre by their half size, and identical
  // points have zero extent: neither is split.
  const Element kinds[] = {Box(0, 0, 0, 0, 1, 1, 1), Box(0, 5, 5, 5, 5, 5, 5)};
  for (const Element &kind : kinds) {
    std::vector<Element> same(20, kind);
    Tree ts = MakeTree(same);
    BoxTreeValidate(ts.get());
    EXPECT_EQ(CountChildren(&ts->root), 0);
    EXPECT_EQ(CountList(&ts->root), 20);
  }
}

TEST(BoxTreeBuild, StraddlingElementsStayInTheirNode) {
  // Five small boxes in each octant of [0, 100]^3 and boxes across the
  // centre, one straddling it by more than 15% of the extent.
  std::vector<Element> v;
  for (int i = 0; i < 40; i++) {
    int slot = i / 5, j = i % 5;
    float x = (slot & 1) * 60 + j * 5, y = ((slot >> 1) & 1) * 60 + j * 5,
          z = ((slot >> 2) & 1) * 60 + j * 5;
    v.push_back(Box(i, x, y, z, x + 1, y + 1, z + 1));
  }
  v.push_back(Box(40, 0, 0, 0, 1, 1, 1));
  v.push_back(Box(41, 99, 99, 99, 100, 100, 100));
  v.push_back(Box(42, 30, 30, 30, 70, 52, 52));  // half-width 20 > 15 around 50
  v.push_back(Box(43, 40, 48, 48, 60, 52, 52));  // half-width 10 < 15: goes down
  Tree t = MakeTree(v);
  BoxTreeValidate(t.get());
  std::set<int> inRoot;
  for (void *e = t->root.elements; e; e = *static_cast<void **>(e))
    inRoot.insert(static_cast<Element *>(e)->id);
  EXPECT_TRUE(inRoot.count(42));
  EXPECT_FALSE(inRoot.count(43));
}

TEST(BoxTreeRecord, AddInvalidateAndRelease) {
  std::vector<Element> v;
  for (int i = 0; i < 30; i++) v.push_back(Box(i, i * 3, (i % 5) * 7, 0, i * 3 + 1, (i % 5) * 7 + 1, 1));
  Tree t(BoxTreeCreate(nullptr, Bounds));
  EXPECT_EQ(t->valid, 0);
  EXPECT_EQ(BoxTreeAddElement(t.get(), &v[0]), nullptr);
  for (int i = 1; i < 29; i++) EXPECT_EQ(BoxTreeAddElement(t.get(), &v[i]), &v[i - 1]);
  EXPECT_EQ(t->valid, 0);
  BoxTreeInvalidate(t.get());  // not valid: nothing happens
  EXPECT_EQ(t->root.elements, &v[28]);

  BoxTreeValidate(t.get());
  ASSERT_EQ(t->valid, 1);
  ASSERT_GT(CountChildren(&t->root), 0);
  // Adding to a built tree takes it down; the previous head is the head of
  // the rebuilt flat list, which holds everything.
  void *head = BoxTreeAddElement(t.get(), &v[29]);
  EXPECT_EQ(t->valid, 0);
  EXPECT_EQ(CountChildren(&t->root), 0);
  EXPECT_EQ(*static_cast<void **>(t->root.elements), head);
  std::set<int> ids;
  for (void *e = t->root.elements; e; e = *static_cast<void **>(e))
    ids.insert(static_cast<Element *>(e)->id);
  EXPECT_EQ(ids.size(), 30u);

  BoxTreeValidate(t.get());
  BoxTreeInvalidate(t.get());
  BoxTreeInvalidate(t.get());
  EXPECT_EQ(t->valid, 0);
  EXPECT_EQ(CountList(&t->root), 30);
  BoxTreeReleaseNode(t.get(), nullptr);

  // A subtree released by hand: its elements join the root's list.
  BoxTreeValidate(t.get());
  int inRoot = CountList(&t->root);
  int slot = 0;
  while (!t->root.child[slot]) slot++;
  BoxTreeNode *child = t->root.child[slot];
  std::multiset<int> below;
  float box[6];
  CheckNode(child, &below, box);
  t->root.child[slot] = nullptr;
  BoxTreeReleaseNode(t.get(), child);
  EXPECT_EQ(CountList(&t->root), inRoot + (int)below.size());
}

TEST(BoxTreeEnumerate, TestedEnumerationEqualsBruteForce) {
  std::mt19937_64 rng(5);
  for (float maxSize : {0.5f, 4.0f, 30.0f}) {
    std::vector<Element> v = RandomElements(rng, 2000, maxSize);
    Tree t = MakeTree(v);
    std::multiset<int> seen;
    float rootBox[6];
    BoxTreeValidate(t.get());
    CheckNode(&t->root, &seen, rootBox);
    EXPECT_EQ(seen.size(), 2000u);
    EXPECT_EQ(std::set<int>(seen.begin(), seen.end()).size(), 2000u);
    std::uniform_real_distribution<float> at(-25, 25), size(0, 10);
    for (int q = 0; q < 100; q++) {
      Query query;
      for (int k = 0; k < 3; k++) {
        query.box[k] = at(rng);
        query.box[k + 3] = query.box[k] + size(rng);
      }
      BoxTreeEnumerate(t.get(), &query, QueryTest, QueryVisit);
      EXPECT_EQ(Sorted(query.out.ids), BruteOverlap(v, query.box));
    }
  }
}

// The node callback names the node whose list holds the element.
struct NodeCheck {
  Query query;
  BoxTreeNode *last = nullptr;
  int wrong = 0, visits = 0;
};

void RememberNode(void *a, BoxTreeNode *node) { static_cast<NodeCheck *>(a)->last = node; }

int32_t CheckVisit(void *a, const void *element) {
  NodeCheck *c = static_cast<NodeCheck *>(a);
  bool found = false;
  for (void *e = c->last ? c->last->elements : nullptr; e; e = *static_cast<void **>(e))
    found = found || e == element;
  c->wrong += !found;
  c->visits++;
  return 0;
}

int32_t NodeCheckTest(const void *a, const float box[6]) {
  return Overlaps(static_cast<const NodeCheck *>(a)->query.box, box);
}

// Children in descending order of their box's minimum x.
int32_t ByMinXDescending(void *, const BoxTreeChildRecord *a, const BoxTreeChildRecord *b) {
  return a->box[0] < b->box[0];
}

TEST(BoxTreeEnumerate, NodeCallbackSortedAndUntestedForms) {
  std::mt19937_64 rng(8);
  std::vector<Element> v = RandomElements(rng, 500);
  Tree t = MakeTree(v);

  // Without a test nothing is built.
  Collect all;
  BoxTreeEnumerate(t.get(), &all, nullptr, CollectVisit);
  EXPECT_EQ(t->valid, 0);
  EXPECT_EQ(all.ids.size(), 500u);
  Collect one;
  one.stopAfter = 1;
  BoxTreeEnumerate(t.get(), &one, nullptr, CollectVisit);
  EXPECT_EQ(one.ids.size(), 1u);

  NodeCheck nc;
  for (int k = 0; k < 3; k++) {
    nc.query.box[k] = -10;
    nc.query.box[k + 3] = 10;
  }
  BoxTreeEnumerate2(t.get(), &nc, NodeCheckTest, CheckVisit, RememberNode);
  EXPECT_EQ(t->valid, 1);
  EXPECT_GT(nc.visits, 10);
  EXPECT_EQ(nc.wrong, 0);

  Collect built;
  BoxTreeEnumerate(t.get(), &built, nullptr, CollectVisit);  // valid: walks the nodes
  EXPECT_EQ(Sorted(built.ids), Sorted(all.ids));

  Query q;
  std::copy_n(nc.query.box, 6, q.box);
  BoxTreeSortEnum(t.get(), &q, QueryTest, QueryVisit, ByMinXDescending);
  EXPECT_EQ(Sorted(q.out.ids), BruteOverlap(v, q.box));
  // The root's children now sit packed from slot 0 in the callback's order.
  int n = CountChildren(&t->root);
  for (int s = 0; s < 8; s++) EXPECT_EQ(t->root.child[s] != nullptr, s < n);
  for (int s = 1; s < n; s++) EXPECT_GE(t->root.child[s - 1]->box[0], t->root.child[s]->box[0]);
  Query plain;
  std::copy_n(q.box, 6, plain.box);
  BoxTreeSortEnum(t.get(), &plain, QueryTest, QueryVisit, nullptr);
  EXPECT_EQ(Sorted(plain.out.ids), Sorted(q.out.ids));

  Query stop;
  std::copy_n(q.box, 6, stop.box);
  stop.out.stopAfter = 1;
  BoxTreeEnumerate(t.get(), &stop, QueryTest, QueryVisit);
  EXPECT_EQ(stop.out.ids.size(), 1u);

  float face[6] = {0, 0, 0, 1, 1, 1};
  FVector on = {1, 0.5f, 0}, off = {1.0001f, 0.5f, 0};
  EXPECT_EQ(BoxTreeNodeTest(face, &on), 1);
  EXPECT_EQ(BoxTreeNodeTest(face, &off), 0);
}

// Every element of the subtree of node and of the ancestors' own lists.
void Gather(const BoxTreeNode *n, std::vector<int> *ids) {
  for (void *e = n->elements; e; e = *static_cast<void **>(e))
    ids->push_back(static_cast<Element *>(e)->id);
  for (auto *ch : n->child)
    if (ch) Gather(ch, ids);
}

TEST(BoxTreeEnumerate, NodeEnumerationCoversSubtreeAndAncestors) {
  std::mt19937_64 rng(12);
  std::vector<Element> v = RandomElements(rng, 800, 6);
  Tree t = MakeTree(v);
  BoxTreeValidate(t.get());
  // A node two levels down.
  BoxTreeNode *node = &t->root;
  for (int level = 0; level < 2; level++) {
    BoxTreeNode *next = nullptr;
    for (auto *ch : node->child)
      if (ch && !next) next = ch;
    ASSERT_NE(next, nullptr);
    node = next;
  }
  std::vector<int> want;
  Gather(node, &want);
  for (const BoxTreeNode *p = node->parent; p; p = p->parent)
    for (void *e = p->elements; e; e = *static_cast<void **>(e))
      want.push_back(static_cast<Element *>(e)->id);
  Collect got;
  EXPECT_EQ(BoxTreeNodeEnumerate(t.get(), node, &got, nullptr, CollectVisit), 0);
  EXPECT_EQ(Sorted(got.ids), Sorted(want));
  // A stop anywhere ends the call with its result.
  Collect stop;
  stop.stopAfter = 2;
  EXPECT_EQ(BoxTreeNodeEnumerate(t.get(), node, &stop, nullptr, CollectVisit), 1);
  EXPECT_EQ(stop.ids.size(), 2u);
}

std::vector<int> gFreed;
void FreeElement(void *, void *element) { gFreed.push_back(static_cast<Element *>(element)->id); }

TEST(BoxTreeClear, FreesNodesAndKeepsTheRootList) {
  std::mt19937_64 rng(14);
  std::vector<Element> v = RandomElements(rng, 300, 10);
  Tree t = MakeTree(v);
  BoxTreeValidate(t.get());
  int inRoot = CountList(&t->root);
  ASSERT_LT(inRoot, 300);
  gFreed.clear();
  BoxTreeClear(t.get(), FreeElement);
  EXPECT_EQ(gFreed.size(), 300u - inRoot);
  EXPECT_EQ(CountChildren(&t->root), 0);
  EXPECT_EQ(t->valid, 1);
  Collect rest;
  BoxTreeEnumerate(t.get(), &rest, nullptr, CollectVisit);
  EXPECT_EQ((int)rest.ids.size(), inRoot);
  std::vector<int> both = gFreed;
  both.insert(both.end(), rest.ids.begin(), rest.ids.end());
  EXPECT_EQ(Sorted(both).size(), 300u);
  EXPECT_EQ(std::set<int>(both.begin(), both.end()).size(), 300u);
  BoxTreeClear(t.get(), nullptr);  // nothing below the root any more
}

// Eight threads start tested enumerations of one unbuilt tree together.
struct Racer {
  BoxTree *tree;
  std::atomic<int> *ready;
  std::vector<std::vector<int>> results;
  std::vector<Query> queries;
};

int32_t RaceThread(MTThread, void *arg) {
  Racer *r = static_cast<Racer *>(arg);
  r->ready->fetch_add(1);
  while (r->ready->load() < 8) {
  }
  for (Query q : r->queries) {
    BoxTreeEnumerate(r->tree, &q, QueryTest, QueryVisit);
    r->results.push_back(Sorted(q.out.ids));
  }
  return 0;
}

TEST(BoxTreeThreads, EightThreadsBuildOnceAndAgree) {
  std::mt19937_64 rng(20);
  std::vector<Element> v = RandomElements(rng, 5000, 3);
  std::vector<Query> queries(40);
  std::uniform_real_distribution<float> at(-25, 25), size(0, 8);
  for (auto &q : queries)
    for (int k = 0; k < 3; k++) {
      q.box[k] = at(rng);
      q.box[k + 3] = q.box[k] + size(rng);
    }
  // Bounds calls of one build, and of the queries on a built tree.
  Tree reference = MakeTree(v);
  gBoundsCalls = 0;
  BoxTreeValidate(reference.get());
  long buildCalls = gBoundsCalls.exchange(0);
  std::vector<std::vector<int>> want;
  for (Query q : queries) {
    BoxTreeEnumerate(reference.get(), &q, QueryTest, QueryVisit);
    want.push_back(Sorted(q.out.ids));
    EXPECT_EQ(want.back(), BruteOverlap(v, q.box));
  }
  long queryCalls = gBoundsCalls.exchange(0);

  for (int round = 0; round < 3; round++) {
    Tree t = MakeTree(v);
    std::atomic<int> ready{0};
    Racer racers[8];
    MTThread threads[8];
    gBoundsCalls = 0;
    for (int i = 0; i < 8; i++) {
      racers[i].tree = t.get();
      racers[i].ready = &ready;
      racers[i].queries = queries;
      threads[i] = MTThreadCreate(RaceThread, &racers[i], MT_PRIORITY_NORMAL);
    }
    for (auto th : threads) MTThreadRun(th);
    for (auto th : threads) {
      MTThreadWait(th);
      MTThreadDestroy(th);
    }
    EXPECT_EQ(gBoundsCalls.load(), buildCalls + 8 * queryCalls) << "built more than once";
    for (auto &r : racers) EXPECT_EQ(r.results, want);
  }
}

// Failures while building: the elements return to the root's list, the
// tree stays not valid and the lock is free again.
void ValidateUnderFailure(void *context) { BoxTreeValidate(static_cast<BoxTree *>(context)); }

void CreateAddValidate(void *context) {
  std::vector<Element> *v = static_cast<std::vector<Element> *>(context);
  BoxTree *t = BoxTreeCreate(nullptr, Bounds);
  CkptArm1(0, [](void *p) { BoxTreeDestroy(static_cast<BoxTree *>(p)); }, t);
  for (auto &e : *v) BoxTreeAddElement(t, &e);
  BoxTreeValidate(t);
  BoxTreeDestroy(t);
}

TEST(BoxTreeFailures, AFailedBuildLosesNothing) {
  std::mt19937_64 rng(30);
  std::vector<Element> v = RandomElements(rng, 400);
  Tree t = MakeTree(v);
  int failures = 0;
  for (int allowed = 0; allowed < 400; allowed++) {
    FaultRun run = RunWithAllocationBudget(ValidateUnderFailure, t.get(), allowed);
    if (run.code == 0) break;
    failures++;
    EXPECT_EQ(run.code, KXe_OUTOFMEMORY);
    EXPECT_EQ(t->valid, 0);
    EXPECT_EQ(CountChildren(&t->root), 0);
    EXPECT_EQ(CountList(&t->root), 400);
    EXPECT_EQ(run.counts.liveBytes, 0);
  }
  EXPECT_GT(failures, 3);
  EXPECT_EQ(t->valid, 1);
  Query q;
  for (int k = 0; k < 3; k++) {
    q.box[k] = -5;
    q.box[k + 3] = 5;
  }
  BoxTreeEnumerate(t.get(), &q, QueryTest, QueryVisit);
  EXPECT_EQ(Sorted(q.out.ids), BruteOverlap(v, q.box));

  std::vector<Element> small = RandomElements(rng, 60);
  EXPECT_GT(SweepAllocationFailures(CreateAddValidate, &small), 3);
}

}  // namespace
