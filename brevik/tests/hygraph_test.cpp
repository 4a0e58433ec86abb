// Link graphs: random edits against a plain adjacency-list model (contents,
// order and event pairs after every step, with copied and with word keys),
// undoing and redoing all of them, the Part's edge cases, hooks, derived
// links against the mapped subgraph links, local nodes hiding derived ones,
// node deletion passed up to parent graphs, and the listing calls.
// Reachability against a walk of the model, and through derived links.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <brevik/hygraph.h>
#include <brevik/undo.h>

#include "faultinject.h"
#include "graphsupport.h"

namespace {

int32_t Start() { return HyGraphStartup(); }
::testing::Environment *const gEnv = AddStartedEnvironment(Start, HyGraphShutdown, true);

using V = std::vector<int32_t>;
using Codes = std::vector<uint32_t>;

// The events an edit the model reports sends: its "before" and "after" codes.
Codes Pair(char change, bool undoing = false) {
  switch (change) {
  case 'a': return undoing ? Codes{258, 514} : Codes{257, 513};
  case 'd': return undoing ? Codes{257, 513} : Codes{258, 514};
  case 'm': return {260, 516};
  default: return {};
  }
}

// One random edit on keys 1 .. keys applied to graph and model (0 is no
// word key); the model's change.
char RandomEdit(std::mt19937 &rng, TestGraph &t, LinkModel &m, int32_t keys) {
  int32_t s = 1 + (int32_t)(rng() % keys), d = 1 + (int32_t)(rng() % keys);
  int op = (int)(rng() % 100);
  if (op < 45) {
    EXPECT_EQ(t.Add(s, d), 0);
    return m.Add(s, d);
  }
  if (op < 70) {
    int32_t sp = (int32_t)(rng() % 8) - 2, tp = (int32_t)(rng() % 8) - 2;  // -2 .. 5, -1 keeps
    EXPECT_EQ(t.Set(s, sp, d, tp), 0);
    return m.Set(s, sp, d, tp);
  }
  char c = m.Del(s, d);
  EXPECT_EQ(t.Del(s, d), c ? 0 : 1);
  return c;
}

// Undo is suspended for a scope: edits are made directly.
struct Suspended {
  Suspended() { UndoSuspendBegin(); }
  ~Suspended() { UndoSuspendEnd(); }
};

class LinkEdits : public ::testing::TestWithParam<bool> {};

TEST_P(LinkEdits, RandomEditsMatchAnAdjacencyModel) {
  Suspended direct;
  TestGraph t(GetParam());
  ASSERT_NE(t.g, nullptr);
  Events ev(t);
  LinkModel m;
  std::mt19937 rng(25);
  for (int step = 0; step < 5000; step++) {
    ev.Clear();
    char c = RandomEdit(rng, t, m, 24);
    ASSERT_EQ(ev.codes, Pair(c)) << "step " << step;
    std::string bad = Mismatch(t, m, 1, 25);
    ASSERT_EQ(bad, "") << "step " << step;
  }
  EXPECT_EQ(HyGraphIsEmpty(t.g), 0);
}

// Whether the model's forward links lead from s to d in one or more steps.
bool ModelReaches(const LinkModel &m, int32_t s, int32_t d) {
  std::vector<int32_t> stack = {s}, seen;
  while (!stack.empty()) {
    int32_t k = stack.back();
    stack.pop_back();
    auto links = m.fwd.find(k);
    if (links == m.fwd.end())
      continue;
    for (int32_t next : links->second) {
      if (next == d)
        return true;
      if (std::find(seen.begin(), seen.end(), next) == seen.end()) {
        seen.push_back(next);
        stack.push_back(next);
      }
    }
  }
  return false;
}

// Reachability between every two keys (a key and itself included) through
// random edits, which leave cycles, chains, diamonds and unlinked keys.
TEST_P(LinkEdits, ReachesMatchesAWalkOfTheModel) {
  Suspended direct;
  TestGraph t(GetParam());
  LinkModel m;
  std::mt19937 rng(41);
  for (int step = 0; step < 1500; step++) {
    RandomEdit(rng, t, m, 20);
    if (step % 50)
      continue;
    for (int32_t s = 1; s <= 21; s++)
      for (int32_t d = 1; d <= 21; d++)
        ASSERT_EQ(HyGraphReaches(t.g, t.K(s), t.K(d)), ModelReaches(m, s, d) ? 1 : 0)
            << "step " << step << ": " << s << " -> " << d;
  }
  EXPECT_EQ(HyGraphReaches(t.g, nullptr, t.K(1)), 0);
  EXPECT_EQ(HyGraphReaches(nullptr, t.K(1), t.K(2)), 0);
}

INSTANTIATE_TEST_SUITE_P(Keys, LinkEdits, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "Copied" : "Words"; });

// Each edit in a block of its own, then every block undone and redone; the
// model's state is checked at every step both ways, with the event pairs.
TEST(LinkUndo, UndoingEverythingRestoresTheModel) {
  UndoSysMasterEnable();
  UndoSysSetMax(-1);
  TestGraph t;
  Events ev(t);
  std::vector<LinkModel> states(1);
  std::vector<char> changes;
  std::mt19937 rng(2500);
  for (int step = 0; step < 1500; step++) {
    LinkModel m = states.back();
    ASSERT_EQ(UndoBlock_Begin(UNDO_BLOCK_COMPLETE, nullptr, nullptr), 0);
    changes.push_back(RandomEdit(rng, t, m, 16));
    UndoBlock_End();
    states.push_back(m);
  }
  ASSERT_EQ(Mismatch(t, states.back(), 1, 17), "");
  for (size_t i = changes.size(); i-- > 0;) {
    ev.Clear();
    ASSERT_EQ(UndoSysUndo(0), 1) << i;
    ASSERT_EQ(ev.codes, Pair(changes[i], true)) << "undo " << i;
    ASSERT_EQ(Mismatch(t, states[i], 1, 17), "") << "undo " << i;
  }
  EXPECT_EQ(UndoSysUndo(0), 0);
  EXPECT_EQ(HyGraphIsEmpty(t.g), 1);  // the nodes made on the way went too
  for (size_t i = 0; i < changes.size(); i++) {
    ev.Clear();
    ASSERT_EQ(UndoSysRedo(0), 1) << i;
    ASSERT_EQ(ev.codes, Pair(changes[i])) << "redo " << i;
    ASSERT_EQ(Mismatch(t, states[i + 1], 1, 17), "") << "redo " << i;
  }
  UndoSysClear();
  UndoSuspendBegin();
}

// ---- The Part's cases --------------------------------------------------------------------

TEST(LinkGraph, AddSetAndDeleteCases) {
  Suspended direct;
  TestGraph t;
  Events ev(t);
  EXPECT_EQ(t.Add(1, 2), 0);
  ev.Clear();
  EXPECT_EQ(t.Add(1, 2), 0);  // already there: nothing recorded or sent
  EXPECT_TRUE(ev.codes.empty());
  EXPECT_EQ(t.Fwd(1), (V{2}));
  EXPECT_EQ(ev.lines.size(), 0u);

  // Position 0 on the third link moves it to the front; -1 leaves the target's list.
  t.Add(1, 3);
  t.Add(1, 4);
  t.Add(5, 4);
  EXPECT_EQ(t.Rev(4), (V{1, 5}));
  ev.Clear();
  EXPECT_EQ(t.Set(1, 0, 4, -1), 0);
  EXPECT_EQ(t.Fwd(1), (V{4, 2, 3}));
  EXPECT_EQ(t.Rev(4), (V{1, 5}));
  EXPECT_EQ(ev.lines, (std::vector<std::string>{"260 1 4 516", "516 1 4 260"}));
  ev.Clear();
  EXPECT_EQ(t.Set(1, 0, 4, 0), 0);  // unchanged
  EXPECT_TRUE(ev.codes.empty());
  EXPECT_EQ(t.Set(1, 99, 4, 99), 0);  // clamped to the ends
  EXPECT_EQ(t.Fwd(1), (V{2, 3, 4}));
  EXPECT_EQ(t.Rev(4), (V{5, 1}));

  // A new link at 10 in a list of 2 is appended; negative positions are 0.
  t.Add(7, 8);
  t.Add(7, 9);
  EXPECT_EQ(t.Set(7, 10, 6, -1), 0);
  EXPECT_EQ(t.Fwd(7), (V{8, 9, 6}));
  EXPECT_EQ(t.Set(7, -5, 10, -5), 0);
  EXPECT_EQ(t.Fwd(7), (V{10, 8, 9, 6}));
  EXPECT_EQ(HyGraphSetLink(t.g, nullptr, 0, t.K(1), 0), 1);

  // Reading at and past the ends.
  EXPECT_EQ(HyGraphFwdByIndex(t.g, t.K(7), 4), nullptr);
  EXPECT_EQ(HyGraphFwdByIndex(t.g, t.K(7), -1), nullptr);
  EXPECT_EQ(t.N(HyGraphFwdByIndex(t.g, t.K(7), 3)), 6);
  EXPECT_EQ(t.N(HyGraphFwdLink(t.g, t.K(7))), 10);
  EXPECT_EQ(t.N(HyGraphRevLink(t.g, t.K(4))), 5);
  EXPECT_EQ(HyGraphFwdLink(t.g, t.K(42)), nullptr);
  EXPECT_EQ(HyGraphFwdCount(t.g, t.K(42)), 0);
  EXPECT_EQ(HyGraphFwdTest(t.g, t.K(7), t.K(9)), 2);
  EXPECT_EQ(HyGraphFwdTest(t.g, t.K(7), t.K(5)), -1);
  EXPECT_EQ(HyGraphRevTest(t.g, t.K(4), t.K(1)), 1);
  const Ord *iter = HyGraphFwdIter(t.g, t.K(7));
  EXPECT_EQ(HyGraphIterCount(iter), 4);
  EXPECT_EQ(t.N(HyGraphIterByIndex(iter, 1)), 8);
  EXPECT_EQ(HyGraphIterByIndex(iter, 4), nullptr);
  EXPECT_EQ(HyGraphIterCount(HyGraphRevIter(t.g, t.K(42))), 0);
  Ord list = {};
  HyGraphRevList(t.g, t.K(4), &list);
  ASSERT_EQ(list.count, 2u);
  EXPECT_EQ(t.N(list.elements[0]), 5);
  HyGraphFwdList(t.g, t.K(42), &list);
  EXPECT_EQ(list.count, 0u);
  OrdFree(&list);

  // Deleting what is not linked answers 1 and sends nothing.
  ev.Clear();
  EXPECT_EQ(t.Del(7, 5), 1);
  EXPECT_EQ(t.Del(42, 43), 1);
  EXPECT_TRUE(ev.codes.empty());
  EXPECT_EQ(t.Del(7, 9), 0);
  EXPECT_EQ(ev.lines, (std::vector<std::string>{"258 7 9 513", "514 7 9 257"}));

  // Self links and the local view.
  EXPECT_EQ(t.Add(3, 3), 0);
  EXPECT_EQ(t.Fwd(3), (V{3}));
  EXPECT_EQ(t.Rev(3), (V{1, 3}));
  EXPECT_EQ(HyGraphLocalCount(t.g, t.K(3), 1), 1);
  EXPECT_EQ(HyGraphLocalCount(t.g, t.K(42), 1), -1);
  EXPECT_EQ(t.N(HyGraphLocalByIndex(t.g, t.K(3), 0, 0)), 1);
  EXPECT_EQ(HyGraphLocalTest(t.g, t.K(3), t.K(3), 0), 1);

  // Clearing a node deletes every link, forward last to first, then reverse.
  ev.Clear();
  EXPECT_NE(HyGraphClearNode(t.g, t.K(3)), nullptr);
  EXPECT_EQ(ev.lines, (std::vector<std::string>{"258 3 3 513", "514 3 3 257", "258 1 3 513", "514 1 3 257"}));
  EXPECT_EQ(t.Fwd(1), (V{2, 4}));
  EXPECT_EQ(HyGraphClearNode(t.g, t.K(42)), nullptr);
}

TEST(LinkGraph, Hooks) {
  Suspended direct;
  TestGraph t;
  t.EnableHooks();
  t.createAnswer = -7;  // negative: the failure
  EXPECT_EQ(t.Add(1, 2), 1);
  EXPECT_EQ(HyGraphIsEmpty(t.g), 1);
  t.createAnswer = 3;  // positive: refused quietly
  EXPECT_EQ(t.Add(1, 2), 1);
  t.createAnswer = 0;
  t.addLinkAnswer = -9;
  EXPECT_EQ(t.Add(1, 2), -9);
  EXPECT_EQ(t.Set(1, 0, 2, 0), -9);
  EXPECT_EQ(HyGraphIsEmpty(t.g), 1);
  t.addLinkAnswer = 0;
  EXPECT_EQ(t.Add(1, 2), 0);
  t.hookCalls = 0;
  EXPECT_EQ(t.Add(1, 2), 0);  // present: no hook asked
  EXPECT_EQ(t.hookCalls, 0);
  t.deleteLinkAnswer = 1;  // the hook deals with it
  int marker;
  EXPECT_EQ(t.Del(1, 2, &marker), 1);
  EXPECT_EQ(t.lastArg, &marker);
  EXPECT_EQ(t.Fwd(1), (V{2}));
  t.deleteLinkAnswer = 0;
  EXPECT_EQ(t.Del(1, 2, &marker), 0);
  EXPECT_EQ(t.Fwd(1), V{});
}

// Edits need an open block or a suspended undo system.
TEST(LinkGraph, EditsOutsideABlockFail) {
  UndoSysMasterEnable();
  TestGraph t;
  int32_t rc = t.Add(1, 2);
  UndoSuspendBegin();
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(HyGraphIsEmpty(t.g), 1);
}

// Inside a pending block edits are refused and change nothing.
TEST(LinkUndo, PendingBlocksAreRefused) {
  UndoSysMasterEnable();
  TestGraph t;
  ASSERT_EQ(UndoBlock_Begin(UNDO_BLOCK_PENDING, nullptr, nullptr), 0);
  EXPECT_EQ(t.Add(1, 2), 1);
  EXPECT_EQ(t.Set(1, 0, 2, 0), 1);
  HyGraphLocalClear(t.g, t.K(3), 1);
  UndoBlock_End();
  EXPECT_EQ(HyGraphIsEmpty(t.g), 1);
  UndoSuspendBegin();
}

// Quiet edits send nothing, also when undone, but still flush the caches.
TEST(LinkUndo, QuietEditsAndTheirUndo) {
  UndoSysMasterEnable();
  UndoSysSetMax(-1);
  TestGraph parent, sub;
  parent.EnableSubgraphs();
  Events ev(parent);
  ASSERT_EQ(UndoBlock_Begin(UNDO_BLOCK_COMPLETE, nullptr, nullptr), 0);
  HyGraphAddSubgraph(parent.g, sub.g, 1);
  UndoBlock_End();
  ASSERT_EQ(UndoBlock_Begin(UNDO_BLOCK_COMPLETE, nullptr, nullptr), 0);
  EXPECT_EQ(parent.Add(5, 6), 0);
  UndoBlock_End();
  HyGraphSetQuiet(1);
  ASSERT_EQ(UndoBlock_Begin(UNDO_BLOCK_COMPLETE, nullptr, nullptr), 0);
  EXPECT_EQ(sub.Add(1, 2), 0);
  EXPECT_EQ(parent.Add(5, 7), 0);
  UndoBlock_End();
  HyGraphSetQuiet(0);
  EXPECT_EQ(ev.codes, (Codes{257, 513}));
  EXPECT_EQ(parent.Fwd(1001), (V{1002}));  // derived, cached now
  ev.Clear();
  ASSERT_EQ(UndoSysUndo(0), 1);
  EXPECT_TRUE(ev.codes.empty());
  EXPECT_EQ(parent.Fwd(1001), V{});  // the undo flushed the cache
  EXPECT_EQ(parent.Fwd(5), (V{6}));
  ASSERT_EQ(UndoSysUndo(0), 1);
  EXPECT_EQ(ev.codes, (Codes{258, 514}));
  UndoSysClear();
  UndoSuspendBegin();
}

// Node deletion, local clearing and subgraph relations undone and redone;
// a short history then drops its oldest blocks in any order, and a graph
// destroyed while its edits are still in the history leaves them safe to
// release.
TEST(LinkUndo, NodeAndSubgraphEditsUndoAndRelease) {
  UndoSysMasterEnable();
  UndoSysSetMax(-1);
  TestGraph *parent = new TestGraph, sub;
  parent->EnableSubgraphs();
  auto block = [](auto f) {
    UndoBlock_Begin(UNDO_BLOCK_COMPLETE, nullptr, nullptr);
    f();
    UndoBlock_End();
  };
  block([&] { sub.Add(1, 2); });
  block([&] { HyGraphAddSubgraph(parent->g, sub.g, 1); });
  EXPECT_EQ(parent->Fwd(1001), (V{1002}));
  block([&] { parent->Add(1001, 7); });  // takes over the derived link
  EXPECT_EQ(parent->Fwd(1001), (V{1002, 7}));
  block([&] { HyGraphLocalClear(parent->g, parent->K(1002), 0); });
  EXPECT_EQ(parent->Rev(1002), (V{1001}));  // it had a local reverse node already
  block([&] { HyGraphDeleteNode(sub.g, sub.K(1)); });  // and in the parent
  EXPECT_EQ(parent->Fwd(1001), V{});
  EXPECT_EQ(parent->Rev(7), V{});
  EXPECT_EQ(HyGraphLocalCount(parent->g, parent->K(1001), 1), -1);
  block([&] { HyGraphRemSubgraph(parent->g, nullptr, 1); });

  ASSERT_EQ(UndoSysUndo(0), 1);  // the relation is back
  ASSERT_EQ(UndoSysUndo(0), 1);  // the deleted nodes and their links are back
  EXPECT_EQ(parent->Fwd(1001), (V{1002, 7}));
  EXPECT_EQ(sub.Fwd(1), (V{2}));
  ASSERT_EQ(UndoSysUndo(0), 1);
  ASSERT_EQ(UndoSysUndo(0), 1);  // the link and the nodes it made go
  EXPECT_EQ(HyGraphLocalCount(parent->g, parent->K(1001), 1), -1);
  EXPECT_EQ(parent->Fwd(1001), (V{1002}));  // derived again
  ASSERT_EQ(UndoSysUndo(0), 1);
  EXPECT_EQ(parent->Fwd(1001), V{});
  for (int i = 0; i < 4; i++)
    ASSERT_EQ(UndoSysRedo(0), 1);
  EXPECT_EQ(parent->Fwd(1001), V{});
  EXPECT_EQ(sub.Fwd(1), V{});

  // Trimming to one block releases the oldest blocks first, with the nodes
  // they hold out of the tables.
  UndoSysSetMax(1);
  EXPECT_EQ(UndoNumUndo() + UndoNumRedo(), 1);
  block([&] { parent->Add(40, 41); });
  delete parent;  // its edits are still in the history
  UndoSysClear();
  UndoSuspendBegin();
}

// Every allocation of an edit may fail, recorded or direct: the failing run
// ends with everything released (the block aborted, the graph destroyed).
TEST(LinkUndo, AllocationFailuresReleaseEverything) {
  struct Ctx {
    HyGraphDef def;
    TestGraph *client;
    bool record;
  };
  TestGraph model;  // lends its definition and client
  for (bool record : {false, true}) {
    Ctx ctx = {model.def, &model, record};
    ctx.def.subgraphOf = nullptr;
    if (record)
      UndoSysMasterEnable();
    UndoSysSetMax(-1);
    EXPECT_GT(SweepAllocationFailures(
                  [](void *c) {
                    Ctx *x = (Ctx *)c;
                    static int32_t keys[8] = {1, 2, 3, 4, 5, 6, 7, 8};
                    HyGraph *g = HyGraphCreate(&x->def, x->client);
                    if (!g)
                      CkptThrow(KXe_OUTOFMEMORY);
                    CkptArm1(1, [](void *p) { HyGraphDestroy((HyGraph *)p); }, g);
                    if (x->record) {
                      UndoBlock_Begin(UNDO_BLOCK_COMPLETE, nullptr, nullptr);
                      CkptArm1I(1, UndoBlockAbort, 1);
                    }
                    for (int i = 0; i < 6; i++)
                      if (HyGraphAddLink(g, &keys[i], &keys[(i * 3 + 1) % 8]) != 0)
                        CkptThrow(KXe_OUTOFMEMORY);
                    if (HyGraphSetLink(g, &keys[0], 0, &keys[5], 0) != 0 || HyGraphDeleteLink(g, &keys[1], &keys[4], nullptr))
                      CkptThrow(KXe_OUTOFMEMORY);
                    if (HyGraphReaches(g, &keys[3], &keys[7]) != 1)  // 3 -> 2 -> 7
                      CkptThrow(KXe_OUTOFMEMORY);
                  },
                  &ctx),
              0)
        << (record ? "recorded" : "direct");
    UndoSysClear();
    UndoSuspendBegin();
  }
}

// ---- Subgraphs -----------------------------------------------------------------------------

// The derived links of every mapped key equal the subgraph's links mapped
// up, through random edits of the subgraph and of a deeper subgraph.
TEST(LinkSubgraphs, DerivedLinksEqualTheMappedSubgraphLinks) {
  Suspended direct;
  TestGraph top, mid, low;
  top.EnableSubgraphs();
  mid.EnableSubgraphs();
  // low's key k is mid's 1000 + k; mid's key k is top's 1000 + k, and mid's
  // 1000 + k (derived from low) is top's 2000 + k: three levels.
  top.span = mid.span = 2000;
  HyGraphAddSubgraph(top.g, mid.g, 1);
  HyGraphAddSubgraph(mid.g, low.g, 1);
  LinkModel midModel, lowModel;
  auto up = [](const V &v, int32_t by) {
    V out;
    for (int32_t x : v)
      out.push_back(x + by);
    return out;
  };
  std::mt19937 rng(7);
  for (int step = 0; step < 600; step++) {
    bool inLow = rng() % 3 == 0;
    RandomEdit(rng, inLow ? low : mid, inLow ? lowModel : midModel, 12);
    if (step % 7)
      continue;
    for (int32_t k = 1; k <= 12; k++) {
      ASSERT_EQ(top.Fwd(1000 + k), up(midModel.fwd[k], 1000)) << step << " key " << k;
      ASSERT_EQ(top.Rev(1000 + k), up(midModel.rev[k], 1000)) << step << " key " << k;
      ASSERT_EQ(mid.Fwd(1000 + k), up(lowModel.fwd[k], 1000)) << step << " key " << k;
      ASSERT_EQ(mid.Rev(1000 + k), up(lowModel.rev[k], 1000)) << step << " key " << k;
      ASSERT_EQ(top.Fwd(2000 + k), up(lowModel.fwd[k], 2000)) << step << " key " << k;
      ASSERT_EQ(top.Rev(2000 + k), up(lowModel.rev[k], 2000)) << step << " key " << k;
      ASSERT_EQ(HyGraphLocalCount(top.g, top.K(1000 + k), 1), -1);  // nothing local
    }
  }
  Ord list = {};
  HyGraphPacketsToList(top.g, &list, 0);
  EXPECT_EQ(list.count, 0u);
  HyGraphPacketsToList(top.g, &list, 1);
  std::vector<int32_t> keys;
  for (uint32_t i = 0; i < list.count; i++)
    keys.push_back(top.N(list.elements[i]));
  std::sort(keys.begin(), keys.end());
  V want;  // mid's local keys, mapped up
  for (int32_t k = 1; k <= 12; k++)
    if (HyGraphLocalCount(mid.g, mid.K(k), 1) >= 0)
      want.push_back(1000 + k);
  EXPECT_EQ(keys, want);
  OrdFree(&list);
  EXPECT_EQ(HyGraphIsEmpty(top.g), 0);  // the subgraphs are not empty
}

TEST(LinkSubgraphs, LocalNodesHideAndTakeOverDerivedLinks) {
  Suspended direct;
  TestGraph parent, sub;
  parent.EnableSubgraphs();
  HyGraphAddSubgraph(parent.g, sub.g, 1);
  sub.Add(1, 2);
  sub.Add(1, 3);
  sub.Add(4, 1);
  EXPECT_EQ(parent.Fwd(1001), (V{1002, 1003}));
  EXPECT_EQ(parent.Rev(1001), (V{1004}));

  // A local forward list hides the derived one; the reverse one stays derived.
  HyGraphLocalClear(parent.g, parent.K(1001), 1);
  EXPECT_EQ(HyGraphFwdCount(parent.g, parent.K(1001)), 0);
  EXPECT_EQ(HyGraphLocalCount(parent.g, parent.K(1001), 1), 0);
  EXPECT_EQ(parent.Rev(1001), (V{1004}));
  HyGraphLocalClear(parent.g, parent.K(1001), 0);
  EXPECT_EQ(parent.Rev(1001), V{});

  // Linking a derived key makes it local with its derived links first.
  EXPECT_EQ(parent.Add(1004, 7), 0);
  EXPECT_EQ(parent.Fwd(1004), (V{1001, 7}));
  EXPECT_EQ(HyGraphLocalCount(parent.g, parent.K(1004), 1), 2);
  // ... and the linked keys got local reverse nodes with theirs.
  EXPECT_EQ(HyGraphLocalCount(parent.g, parent.K(1001), 0), 1);
  EXPECT_EQ(parent.Rev(1001), (V{1004}));

  // A key with a local reverse node only keeps its derived forward links when it is linked.
  sub.Add(5, 6);
  EXPECT_EQ(parent.Add(8, 1005), 0);  // 1005 local, reverse role
  EXPECT_EQ(parent.Fwd(1005), (V{1006}));
  EXPECT_EQ(parent.Add(1005, 9), 0);  // forward role added: the derived link is kept
  EXPECT_EQ(parent.Fwd(1005), (V{1006, 9}));

  // Deleting a derived link makes the nodes local and removes it.
  sub.Add(10, 11);
  EXPECT_EQ(parent.Del(1010, 1011), 0);
  EXPECT_EQ(parent.Fwd(1010), V{});
  EXPECT_EQ(sub.Fwd(10), (V{11}));  // the subgraph keeps it

  // A relation removed: derived links go, local ones stay.
  HyGraphRemSubgraph(parent.g, nullptr, 1);
  EXPECT_EQ(parent.Fwd(1001), V{});
  EXPECT_EQ(parent.Fwd(1004), (V{1001, 7}));
  HyGraphRemSubgraph(parent.g, nullptr, 1);  // absent: nothing
}

// With subgraphs only forward links answer: a local forward list hides the
// derived one, while the target's derived reverse list still names it.
TEST(LinkSubgraphs, ReachesFollowsForwardLinksOnly) {
  Suspended direct;
  TestGraph parent, sub;
  parent.EnableSubgraphs();
  HyGraphAddSubgraph(parent.g, sub.g, 1);
  sub.Add(1, 2);
  sub.Add(2, 3);
  EXPECT_EQ(parent.Add(1003, 50), 0);  // local, after derived ones
  EXPECT_EQ(HyGraphReaches(parent.g, parent.K(1001), parent.K(50)), 1);
  EXPECT_EQ(HyGraphReaches(parent.g, parent.K(50), parent.K(1001)), 0);
  EXPECT_EQ(parent.Add(50, 1001), 0);  // a cycle through derived and local links
  EXPECT_EQ(HyGraphReaches(parent.g, parent.K(1003), parent.K(1003)), 1);
  EXPECT_EQ(HyGraphReaches(parent.g, parent.K(1002), parent.K(1002)), 1);
  HyGraphLocalClear(parent.g, parent.K(1002), 1);
  ASSERT_EQ(parent.Rev(1003), (V{1002}));
  EXPECT_EQ(HyGraphReaches(parent.g, parent.K(50), parent.K(1002)), 1);
  EXPECT_EQ(HyGraphReaches(parent.g, parent.K(1001), parent.K(1003)), 0);
  EXPECT_EQ(HyGraphReaches(parent.g, parent.K(1003), parent.K(1003)), 0);
}

TEST(LinkSubgraphs, DeletingANodeReachesTheParents) {
  Suspended direct;
  TestGraph parent, sub;
  parent.EnableSubgraphs();
  HyGraphAddSubgraph(parent.g, sub.g, 1);
  sub.Add(1, 2);
  parent.Add(1001, 50);  // local in the parent, with the derived link copied
  EXPECT_EQ(parent.Fwd(1001), (V{1002, 50}));
  Events ev(parent);
  HyGraphDeleteNode(sub.g, sub.K(1));
  EXPECT_EQ(sub.Fwd(1), V{});
  EXPECT_EQ(HyGraphLocalCount(sub.g, sub.K(1), 1), -1);
  EXPECT_EQ(parent.Fwd(1001), V{});
  EXPECT_EQ(parent.Rev(50), V{});
  EXPECT_EQ(HyGraphLocalCount(parent.g, parent.K(1001), 1), -1);
  EXPECT_EQ(ev.codes, (Codes{258, 514, 258, 514}));

  // A key with only derived links: the parent's caches are flushed, nothing deleted.
  sub.Add(3, 4);
  EXPECT_EQ(parent.Fwd(1003), (V{1004}));
  HyGraphDeleteNode(parent.g, parent.K(1003));
  EXPECT_EQ(sub.Fwd(3), (V{4}));
  EXPECT_EQ(parent.Fwd(1003), (V{1004}));
  HyGraphDeleteNode(parent.g, parent.K(777));  // unknown: nothing
}

TEST(LinkSubgraphs, CleanupMakesUnmappedLinksLocal) {
  Suspended direct;
  TestGraph parent, sub;
  parent.EnableSubgraphs();
  HyGraphAddSubgraph(parent.g, sub.g, 1);
  sub.Add(1, 2);
  sub.Add(3, 5000);  // 5000 does not map up (outside the span)
  HyGraphCleanupSublinks(parent.g);
  EXPECT_EQ(HyGraphLocalCount(parent.g, parent.K(1001), 1), -1);
  EXPECT_EQ(HyGraphLocalCount(parent.g, parent.K(1003), 1), 0);
  EXPECT_EQ(HyGraphLocalCount(parent.g, parent.K(1003), 0), 0);
  EXPECT_EQ(HyGraphFwdCount(parent.g, parent.K(1003)), 0);
}

TEST(LinkGraph, EnumerationAndDestroy) {
  Suspended direct;
  TestGraph t(false);
  t.Add(1, 2);
  t.Add(1, 3);
  t.Add(3, 1);
  std::vector<int32_t> seen;
  HyGraphEnumLocalPackets(t.g, [](void *d, const void *key) { ((V *)d)->push_back((int32_t)(intptr_t)key); }, &seen);
  EXPECT_EQ(seen.size(), 3u + 3u + 3u);  // every node, its targets and sources
  Ord list = {};
  HyGraphPacketsToList(t.g, &list, 1);
  EXPECT_EQ(list.count, 3u);
  OrdFree(&list);
  // A graph destroyed while another still uses it as a subgraph.
  TestGraph *sub = new TestGraph(false);
  TestGraph parent(false);
  parent.EnableSubgraphs();
  HyGraphAddSubgraph(parent.g, sub->g, 1);
  sub->Add(1, 2);
  EXPECT_EQ(parent.Fwd(1001), (V{1002}));
  delete sub;
  EXPECT_EQ(parent.Fwd(1001), V{});
  EXPECT_EQ(HyGraphIsEmpty(parent.g), 1);
  HyGraphDestroy(nullptr);
  EXPECT_EQ(HyGraphCreate(nullptr, nullptr), nullptr);
}

}  // namespace
