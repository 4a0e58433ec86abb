// Scene graphs: standard numbers, the tree and acyclic checks (against
// networkx on random link attempts, on a deep chain in a small stack and on
// stacked diamonds), links across scenes, link events, root enumeration,
// graph indexes and gog links.
#include <ucontext.h>

#include <algorithm>
#include <set>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/hygraph.h>

#include "dbcapture.h"
#include "faultinject.h"
#include "pyoracle.h"
#include "scenetest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

// One scene, one item type and four named graphs are set up afresh for each test. Items are made
// with Make and joined with Link, each of which runs its own undo block, so tests that count undo
// steps count one for each such call.
class GraphTest : public SceneTest {
 protected:
  void SetUp() override {
    SceneTest::SetUp();
    loc = DefineType("loc");
    ASSERT_GT(loc, 0);
    // The four graphs differ only in name and flags, so one set of items can be linked the same
    // way in each and the answers compared.
    ASSERT_EQ(InBlock([&] {
                CinemaGraphDefault("tTree", CINE_GRAPH_ITEMS | CINE_GRAPH_TREE);
                CinemaGraphDefault("tAcyclic", CINE_GRAPH_ITEMS | CINE_GRAPH_ACYCLIC);
                CinemaGraphDefault("tPlain", CINE_GRAPH_ITEMS);
                CinemaGraphDefault("tGog", CINE_GRAPH_GOG);
                scene = CinemaCreate(0);
              }),
              0);
  }
  // All n items are made in one block and returned in creation order. The root tests rely on that
  // order, since they compare a root enumeration with this vector directly.
  std::vector<CineItem *> Make(int n, Cinema *in = nullptr) {
    std::vector<CineItem *> out;
    EXPECT_EQ(InBlock([&] {
                for (int i = 0; i < n; i++)
                  out.push_back(CineItemCreate(in ? in : scene, loc));
              }),
              0);
    return out;
  }
  // Folds two kinds of failure into one number: the code of the block if that is not 0, otherwise
  // the graph's own answer. A refused cycle is such an answer and leaves the block's code at 0.
  int32_t Link(const char *graph, CineItem *a, CineItem *b) {
    int32_t result = 0;
    KxResult code = InBlock([&] { result = HyGraphAddLink(Hy(graph), a, b); });
    return code ? code : result;
  }
  // Looks only in the fixture's scene. A test with a second scene has to look up that scene's
  // graph itself.
  HyGraph *Hy(const char *name) { return CinemaGraphHyGraph(CinemaGraphLookup(scene, name)); }

  int32_t loc = 0;
  Cinema *scene = nullptr;
};

TEST_F(GraphTest, StandardNumbersMapToNamesAndFindLaterDeclarations) {
  EXPECT_STREQ(CinemaGraphStandardName(0), "pickWalkUD");
  EXPECT_STREQ(CinemaGraphStandardName(19), "parent");
  EXPECT_STREQ(CinemaGraphStandardName(20), "source");
  EXPECT_STREQ(CinemaGraphStandardName(42), "disabledSchmGraph");
  EXPECT_EQ(CinemaGraphStandardName(43), nullptr);
  // A set drops repeats, so 43 entries after the loop mean that no two standard numbers share a
  // name. The valid numbers are 0 to 42, and 43 is the first that gives null.
  std::set<std::string> names;
  for (uint32_t i = 0; i < CINE_GRAPH_COUNT; i++)
    names.insert(CinemaGraphStandardName(i));
  EXPECT_EQ(names.size(), 43u) << "43 distinct names";
  EXPECT_EQ(CinemaGraphById(scene, 43), nullptr);
  EXPECT_EQ(CinemaGraphById(scene, CINE_GRAPH_PARENT), CinemaGraphLookup(scene, "parent"));
  // This failed lookup has to come before the declaration: if the null were remembered, the second
  // lookup of number 14 below would still return it.
  EXPECT_EQ(CinemaGraphById(scene, 14), nullptr) << "groups is not declared yet";
  ASSERT_EQ(Catch([] { CinemaGraphDefault("groups", CINE_GRAPH_ITEMS); }), 0);
  EXPECT_NE(CinemaGraphById(scene, 14), nullptr) << "a miss was not cached";
  // The list is sorted by unsigned bytes and indexes past it give null.
  for (int32_t i = 1; i < CinemaGraphCount(scene); i++)
    EXPECT_LT(strcmp(CinemaGraphName(CinemaGraphByIndex(scene, i - 1)),
                     CinemaGraphName(CinemaGraphByIndex(scene, i))),
              0);
  EXPECT_EQ(CinemaGraphByIndex(scene, CinemaGraphCount(scene)), nullptr);
  EXPECT_EQ(CinemaGraphByIndex(scene, -1), nullptr);
  EXPECT_EQ(CinemaGraphContext(CinemaGraphByIndex(scene, 0)), scene);
}

TEST_F(GraphTest, TreesAndAcyclicGraphsRefuseCycles) {
  std::vector<CineItem *> v = Make(3);
  for (const char *g : {"tTree", "tAcyclic"}) {
    // A self link is refused as the shortest cycle. Then v0 -> v1 is accepted, which turns v1 ->
    // v0 into a cycle of two.
    EXPECT_EQ(Link(g, v[0], v[0]), CINE_E_CYCLE) << g;
    EXPECT_EQ(Link(g, v[0], v[1]), 0) << g;
    EXPECT_EQ(Link(g, v[1], v[0]), CINE_E_CYCLE) << g;
  }
  // With neither the tree nor the acyclic flag the same links are accepted, the opposite pair and
  // the self link included.
  EXPECT_EQ(Link("tPlain", v[0], v[1]), 0);
  EXPECT_EQ(Link("tPlain", v[1], v[0]), 0);
  EXPECT_EQ(Link("tPlain", v[2], v[2]), 0);
  // A tree replaces a forward link.
  EXPECT_EQ(Link("tTree", v[0], v[2]), 0);
  // v0 already pointed at v1, so a count of 1 with v2 as the target shows a replacement and not a
  // second link.
  EXPECT_EQ(HyGraphFwdCount(Hy("tTree"), v[0]), 1);
  EXPECT_EQ(HyGraphFwdLink(Hy("tTree"), v[0]), v[2]);
  // The old link must also be gone from v1's side, or the reverse direction would still name v0.
  EXPECT_EQ(HyGraphRevCount(Hy("tTree"), v[1]), 0);
}

TEST_F(GraphTest, ItemsOfAnotherSceneAreIncompatible) {
  Cinema *other = nullptr;
  ASSERT_EQ(InBlock([&] { other = CinemaCreate(0); }), 0);
  CineItem *a = Make(1)[0];
  CineItem *b = Make(1, other)[0];
  // Tried both ways round, so the foreign item is once the target and once the source. Each end
  // needs its own check.
  EXPECT_EQ(Link("tPlain", a, b), CINE_E_INCOMPATIBLE);
  EXPECT_EQ(Link("tPlain", b, a), CINE_E_INCOMPATIBLE);
  // The refusal must leave no half-made link on the item that does belong to this scene.
  EXPECT_EQ(HyGraphFwdCount(Hy("tPlain"), a), 0);
}

// Reads n, m and then m pairs, so pair i sits at data[2 + 2i] and data[3 + 2i]: pair 1 is at 4 and
// 5. A link s -> t is refused if s equals t or t already reaches s. Only accepted links enter the
// graph, so each answer depends on the ones before it and the order of attempts matters. Prints
// one 0 or 1 for each attempt.
const char *const kAcyclicOracle = R"(
import sys
import networkx as nx
data = [int(x) for x in sys.stdin.read().split()]
n, m = data[0], data[1]
g = nx.DiGraph()
g.add_nodes_from(range(n))
out = []
for i in range(m):
    s, t = data[2 + 2 * i], data[3 + 2 * i]
    refused = s == t or nx.has_path(g, t, s)
    if not refused:
        g.add_edge(s, t)
    out.append(1 if refused else 0)
print(" ".join(str(v) for v in out))
)";

TEST_F(GraphTest, AcyclicRefusalsEqualNetworkxPaths) {
  // 60 items give 3600 ordered pairs, so 5000 attempts must repeat some. An acyclic graph of 60
  // nodes holds at most 60 * 59 / 2 = 1770 different links, so the run also covers a well filled
  // graph.
  const int n = 60, m = 5000;
  std::vector<CineItem *> v = Make(n);
  // A fixed seed gives the same attempts in each run, so a failing attempt number can be
  // reproduced.
  std::mt19937 rng(99);
  std::string input = std::to_string(n) + " " + std::to_string(m);
  std::vector<int> refused;
  ASSERT_EQ(InBlock([&] {
              for (int i = 0; i < m; i++) {
                int s = (int)(rng() % n), t = (int)(rng() % n);
                // The pair is written down before its outcome is known, so refused attempts reach
                // the oracle too and its answers line up with the refused vector.
                input += " " + std::to_string(s) + " " + std::to_string(t);
                int32_t r = HyGraphAddLink(Hy("tAcyclic"), v[(size_t)s], v[(size_t)t]);
                refused.push_back(r == CINE_E_CYCLE ? 1 : 0);
                // Repeating a link that is already there must also answer 0: the oracle counts it
                // as accepted, because it adds no path back.
                ASSERT_TRUE(r == 0 || r == CINE_E_CYCLE) << r;
              }
            }),
            0);
  std::vector<double> expected = RunPythonOracle(kAcyclicOracle, input);
  // The sizes must agree before the loop below indexes both vectors.
  ASSERT_EQ(expected.size(), (size_t)m);
  for (int i = 0; i < m; i++)
    ASSERT_EQ(refused[(size_t)i], (int)expected[(size_t)i]) << "attempt " << i;
}

// Carries the arguments and the results across the stack switch, because makecontext hands its
// function int arguments only. The job stays on the test's normal stack, which outlives the
// switch.
struct ChainJob {
  HyGraph *graph;
  std::vector<CineItem *> *items;
  KxResult code;
  // Overwritten by each link, so only the answer to the closing link is left at the end.
  int32_t last;
};

// LinkChain takes no arguments and finds its job here, so this is set before the switch.
ChainJob *gJob;
// swapcontext saves the test's own position in gMain. gSmall describes the run on the small stack.
ucontext_t gMain, gSmall;

// Links item i to item i - 1, so the chain runs from the last item down to the first. The closing
// link from first to last would make a ring, and that shows only after following all 9999 links.
void LinkChain() {
  ChainJob *job = gJob;
  job->code = InBlock([&] {
    for (size_t i = 1; i < job->items->size(); i++)
      job->last = HyGraphAddLink(job->graph, (*job->items)[i], (*job->items)[i - 1]);
    // The closing link walks the whole chain.
    job->last = HyGraphAddLink(job->graph, job->items->front(), job->items->back());
  });
}

TEST_F(GraphTest, ADeepChainLinksInASmallStack) {
  // 256 KB shared by 10000 items is about 26 bytes for each, too little for a walk that called
  // itself once per item.
  std::vector<CineItem *> v = Make(10000);
  ChainJob job = {Hy("parent"), &v, 0, 0};
  // The links are made on a 256 KB stack of the scene's own thread (the
  // scene belongs to this thread).
  std::vector<char> stack(256 * 1024);
  gJob = &job;
  // makecontext needs a context that getcontext has filled in, so this comes first; the stack and
  // the successor are then set before makecontext.
  ASSERT_EQ(getcontext(&gSmall), 0);
  gSmall.uc_stack.ss_sp = stack.data();
  gSmall.uc_stack.ss_size = stack.size();
  // When LinkChain returns, control goes on in gMain, that is, just after the swapcontext call.
  // With no successor set the thread would end there.
  gSmall.uc_link = &gMain;
  makecontext(&gSmall, LinkChain, 0);
  ASSERT_EQ(swapcontext(&gMain, &gSmall), 0);
  EXPECT_EQ(job.code, 0);
  EXPECT_EQ(job.last, CINE_E_CYCLE);
  // Since job.last keeps only the final answer, this checks that the chain was built and that the
  // refused closing link left it alone.
  EXPECT_EQ(HyGraphFwdLink(Hy("parent"), v[9999]), v[9998]);
}

// The stack has 91 items but 2 to the power 30 paths from top to bottom, over a billion. A walk
// that did not mark visited nodes would follow them all and never finish in practice.
TEST_F(GraphTest, StackedDiamondsAreWalkedOnce) {
  // 30 diamonds: top -> l, r -> bottom = next top; reaching costs linear.
  std::vector<CineItem *> v = Make(1 + 3 * 30);
  ASSERT_EQ(InBlock([&] {
              for (int d = 0; d < 30; d++) {
                // Diamond d uses items 3d to 3d + 3, and its bottom is the next top: diamond 0
                // covers v0 to v3 and diamond 1 starts at v3.
                CineItem *top = v[(size_t)(3 * d)], *l = v[(size_t)(3 * d + 1)],
                         *r = v[(size_t)(3 * d + 2)], *bottom = v[(size_t)(3 * d + 3)];
                ASSERT_EQ(HyGraphAddLink(Hy("tAcyclic"), top, l), 0);
                ASSERT_EQ(HyGraphAddLink(Hy("tAcyclic"), top, r), 0);
                ASSERT_EQ(HyGraphAddLink(Hy("tAcyclic"), l, bottom), 0);
                ASSERT_EQ(HyGraphAddLink(Hy("tAcyclic"), r, bottom), 0);
              }
              // Not a cycle: the walk from the last bottom finds nothing
              // after visiting each node once.
              ASSERT_EQ(HyGraphAddLink(Hy("tAcyclic"), v.back(), v[1]), CINE_E_CYCLE);
              // A shortcut in the direction the links already run closes no cycle. The last bottom
              // still has no forward link, as its only one was just refused.
              ASSERT_EQ(HyGraphAddLink(Hy("tAcyclic"), v[0], v.back()), 0);
            }),
            0);
}

TEST_F(GraphTest, ParentLinksAreAnnounced) {
  std::vector<CineItem *> v = Make(2);
  EventRecorder events;
  events.Watch(scene);
  ASSERT_EQ(Link("parent", v[1], v[0]), 0);
  std::vector<uint32_t> codes;
  // Keeps only the codes that matter here, in the order they came, so other events in between do
  // not upset the comparison.
  for (uint32_t c : events.Codes(false))
    if (c == CINE_EV_BATCH_BEGIN || c == CINE_EV_LINK_ADDED || c == CINE_EV_ITEM_CHILDREN ||
        c == CINE_EV_ITEM_PARENT || c == CINE_EV_BATCH_END)
      codes.push_back(c);
  // The batch encloses the three events of one new link, with the children event ahead of the
  // parent event.
  EXPECT_EQ(CodeText(codes), CodeText({CINE_EV_BATCH_BEGIN, CINE_EV_LINK_ADDED,
                                       CINE_EV_ITEM_CHILDREN, CINE_EV_ITEM_PARENT,
                                       CINE_EV_BATCH_END}));
  events.Unwatch(scene);
}

TEST_F(GraphTest, RootsAreTheItemsWithoutAParent) {
  std::vector<CineItem *> v = Make(4);
  // Parent links run from child to parent: v1 sits under v0 and v3 under v1, which leaves v0 and
  // v2 as roots.
  ASSERT_EQ(Link("parent", v[1], v[0]), 0);
  ASSERT_EQ(Link("parent", v[3], v[1]), 0);
  CinemaGraph *g = CinemaGraphLookup(scene, "parent");
  std::vector<CineItem *> roots;
  // The position of the enumeration is kept with the graph, as the next call is given nothing
  // else. Reading on to null finishes it.
  for (CineItem *x = CinemaGraphFirstRoot(g); x; x = CinemaGraphNextRoot(g))
    roots.push_back(x);
  EXPECT_EQ(roots, (std::vector<CineItem *>{v[0], v[2]}));
  EXPECT_EQ(CinemaGraphRootCount(g), 2);
  EXPECT_EQ(CinemaGraphRootByIndex(g, 1), v[2]);
  EXPECT_EQ(CinemaGraphRootByIndex(g, 2), nullptr);
}

TEST_F(GraphTest, GogLinksJoinNodesOfAnotherGraph) {
  std::vector<CineItem *> v = Make(2);
  CinemaGraph *plain = CinemaGraphLookup(scene, "tPlain");
  HyGraph *gog = Hy("tGog");
  // Starts at -1 so that a call that never ran cannot pass for success, which is 0.
  int32_t r = -1;
  ASSERT_EQ(InBlock([&] { r = CineGogAddLink(gog, plain, v[0], v[1], -1, -1); }), 0);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(CineGogTestLink(gog, plain, v[0], v[1], -1, -1), 0);
  // The direction counts: the same two nodes the other way round are a different link, reported as
  // -1.
  EXPECT_EQ(CineGogTestLink(gog, plain, v[1], v[0], -1, -1), -1);
  ASSERT_EQ(InBlock([&] { r = CineGogRemoveLink(gog, plain, v[0], v[1], -1, -1); }), 0);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(CineGogTestLink(gog, plain, v[0], v[1], -1, -1), -1);
}

// Keeps order and repeats: codes 1, 2, 1 filtered by 1 give 1, 1. Comparing the result with a list
// of one therefore also shows that the event came exactly once.
std::vector<uint32_t> Only(const std::vector<uint32_t> &codes, std::vector<uint32_t> keep) {
  std::vector<uint32_t> out;
  for (uint32_t c : codes)
    if (std::find(keep.begin(), keep.end(), c) != keep.end())
      out.push_back(c);
  return out;
}

TEST_F(GraphTest, GraphListsChangeUndoably) {
  EventRecorder events;
  const std::vector<uint32_t> list = {CINE_EV_GRAPH_ADDING, CINE_EV_GRAPH_REMOVING};
  CinemaGraph *groups = nullptr;
  ASSERT_EQ(InBlock([&] { groups = CinemaGraphCreate(scene, "groups", CINE_GRAPH_ITEMS); }), 0);
  ASSERT_NE(groups, nullptr);
  EXPECT_EQ(Only(events.Codes(), list), std::vector<uint32_t>{CINE_EV_GRAPH_ADDING});
  // A name already in use gives null and no new graph, but does not make the block fail.
  ASSERT_EQ(InBlock([&] { EXPECT_EQ(CinemaGraphCreate(scene, "groups", CINE_GRAPH_ITEMS), nullptr); }), 0);
  EXPECT_EQ(CinemaGraphById(scene, 14), groups);
  std::vector<CineItem *> v = Make(2);
  ASSERT_EQ(Link("groups", v[0], v[1]), 0);

  events.Clear();
  int32_t ok = 0;
  ASSERT_EQ(InBlock([&] { ok = CinemaGraphDestroy(scene, groups); }), 0);
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(Only(events.Codes(), list), std::vector<uint32_t>{CINE_EV_GRAPH_REMOVING});
  EXPECT_EQ(CinemaGraphLookup(scene, "groups"), nullptr);
  EXPECT_EQ(CinemaGraphById(scene, 14), nullptr) << "a removed graph is not returned";
  // The pointer may still be passed, because the undo history holds the removed graph.
  ASSERT_EQ(InBlock([&] { ok = CinemaGraphDestroy(scene, groups); }), 0);
  EXPECT_EQ(ok, 1) << "no graph of that name: nothing to do";

  // Undo brings the same graph back with its links; each direction
  // announces before the change.
  events.Clear();
  // The first undo takes back the second destroy, a block that changed nothing but still counts as
  // a step. The second undo brings the graph back.
  ASSERT_EQ(UndoSysUndo(0), 1);
  ASSERT_EQ(UndoSysUndo(0), 1);
  EXPECT_EQ(Only(events.Codes(), list), std::vector<uint32_t>{CINE_EV_GRAPH_ADDING});
  EXPECT_EQ(CinemaGraphById(scene, 14), groups);
  EXPECT_EQ(HyGraphFwdLink(groups->graph, v[0]), v[1]);
  ASSERT_EQ(UndoSysRedo(0), 1);
  EXPECT_EQ(CinemaGraphLookup(scene, "groups"), nullptr);
  ASSERT_EQ(UndoSysUndo(0), 1);

  // The "parent" graph leaves the scene's fields with the list.
  CinemaGraph *parent = CinemaParentGraph(scene);
  ASSERT_EQ(InBlock([&] { CinemaGraphDestroy(scene, parent); }), 0);
  EXPECT_EQ(CinemaParentGraph(scene), nullptr);
  // Asking for a parent has to work in a scene that has no parent graph, and gives null.
  EXPECT_EQ(CineItemParent(v[0]), nullptr);
  ASSERT_EQ(UndoSysUndo(0), 1);
  EXPECT_EQ(CinemaParentGraph(scene), parent);

  // Without an undo block nothing is made.
  EXPECT_NE(Catch([&] { CinemaGraphCreate(scene, "loose", CINE_GRAPH_ITEMS); }), 0);
  EXPECT_EQ(CinemaGraphLookup(scene, "loose"), nullptr);
  // Undoing the creation takes the graph out; the history frees it.
  events.Clear();
  ASSERT_EQ(UndoSysUndo(0), 1);  // the destruction of parent, again
  ASSERT_EQ(UndoSysRedo(0), 1);
  ASSERT_EQ(UndoSysUndo(0), 1);
  // Steps back until the creation itself is undone. The test of the result ends the loop if the
  // history runs out first.
  while (CinemaGraphLookup(scene, "groups") && UndoSysUndo(0) == 1) {
  }
  EXPECT_EQ(CinemaGraphLookup(scene, "groups"), nullptr);
  EXPECT_EQ(Only(events.Codes(), list).back(), CINE_EV_GRAPH_REMOVING);
}

// Explicit root orders against a model of the enumeration: the explicit
// roots, then the other parentless items in scan order.
TEST_F(GraphTest, RootOrdersAreSetRemovedAndUndone) {
  std::vector<CineItem *> v = Make(6);
  CinemaGraph *g = CinemaGraphLookup(scene, "tTree");
  auto roots = [&] {
    std::vector<CineItem *> out;
    for (CineItem *x = CinemaGraphFirstRoot(g); x; x = CinemaGraphNextRoot(g))
      out.push_back(x);
    return out;
  };
  // Reads just the explicit part of the order, while roots() also lists the parentless items that
  // were never given a place.
  auto order = [&] {
    return std::vector<CineItem *>((CineItem **)g->rootOrder.elements,
                                   (CineItem **)g->rootOrder.elements + g->rootOrder.count);
  };
  EXPECT_EQ(roots(), v);
  EventRecorder events;
  int32_t r = -1;
  // To stand at position 2, v4 needs two explicit roots before it, so v0 and v1 enter the order as
  // well. The other roots follow in scan order. Three entries are added but only one event is
  // sent.
  ASSERT_EQ(InBlock([&] { r = CinemaGraphRootSetPos(g, v[4], 2); }), 0);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(roots(), (std::vector<CineItem *>{v[0], v[1], v[4], v[2], v[3], v[5]}));
  EXPECT_EQ(order(), (std::vector<CineItem *>{v[0], v[1], v[4]}));
  EXPECT_EQ(Only(events.Codes(), {CINE_EV_GRAPH_ROOTORDER}).size(), 1u);
  // A position past the end means last. All the other roots must then be explicit too, so the
  // order now holds all six.
  ASSERT_EQ(InBlock([&] { r = CinemaGraphRootSetPos(g, v[0], 99); }), 0);
  EXPECT_EQ(roots(), (std::vector<CineItem *>{v[1], v[4], v[2], v[3], v[5], v[0]}));
  EXPECT_EQ(CinemaGraphRootCount(g), 6);

  // A running enumeration survives an index below the explicit count.
  EXPECT_EQ(CinemaGraphFirstRoot(g), v[1]);
  EXPECT_EQ(CinemaGraphRootByIndex(g, 1), v[4]);
  EXPECT_EQ(CinemaGraphNextRoot(g), v[4]);
  // The enumeration was left before its null end, so it is closed by hand.
  CinemaGraphAbortEnum(g);

  // Misuse: not a root, not in the order.
  ASSERT_EQ(Link("tTree", v[3], v[2]), 0);
  events.Clear();
  ASSERT_EQ(InBlock([&] { r = CinemaGraphRootSetPos(g, v[3], 0); }), 0);
  EXPECT_EQ(r, -2);
  EXPECT_TRUE(Only(events.Codes(), {CINE_EV_GRAPH_ROOTORDER}).empty());
  EXPECT_EQ(order(), (std::vector<CineItem *>{v[1], v[4], v[2], v[5], v[0]})) << "v3 got a parent";
  CineItem *late = Make(1)[0];
  ASSERT_EQ(InBlock([&] { r = CinemaGraphRootRemove(g, late); }), 0);
  EXPECT_EQ(r, -2) << "an implicit root";
  // Gaining a parent takes an item out of the order; removing one is undone.
  ASSERT_EQ(Link("tTree", v[4], v[5]), 0);
  // v4 is gone because it now has a parent. The item made last has no explicit place and so comes
  // after the four that have one.
  EXPECT_EQ(roots(), (std::vector<CineItem *>{v[1], v[2], v[5], v[0], late}));
  ASSERT_EQ(InBlock([&] { r = CinemaGraphRootRemove(g, v[1]); }), 0);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(order(), (std::vector<CineItem *>{v[2], v[5], v[0]}));
  ASSERT_EQ(UndoSysUndo(0), 1);
  EXPECT_EQ(order(), (std::vector<CineItem *>{v[1], v[2], v[5], v[0]}));
  // A destroyed item leaves the order (its child becomes a root); undo puts
  // it back.
  ASSERT_EQ(InBlock([&] { CineItemDestroy(v[2]); }), 0);
  EXPECT_EQ(order(), (std::vector<CineItem *>{v[1], v[5], v[0]}));
  EXPECT_EQ(roots(), (std::vector<CineItem *>{v[1], v[5], v[0], v[3], late}));
  ASSERT_EQ(UndoSysUndo(0), 1);
  EXPECT_EQ(order(), (std::vector<CineItem *>{v[1], v[2], v[5], v[0]}));
  // Undo all the way: the first order again, with 0x10002 on every step.
  events.Clear();
  while (g->rootOrder.count && UndoSysUndo(0) == 1) {
  }
  // The undos also took back the links and the creation of the extra item, so the six first items
  // are roots in scan order again.
  EXPECT_EQ(roots(), v);
  EXPECT_FALSE(Only(events.Codes(), {CINE_EV_GRAPH_ROOTORDER}).empty());
  // The order array and rootSet must empty together; an entry left here would still mark an item
  // as explicitly placed.
  EXPECT_EQ(LTabFirst(g->rootSet), nullptr);
}

// With undo suspended a root removal's step is applied and freed at once; a failure at
// any one allocation after that (the announcement) frees nothing twice, and the removal
// either happened or left the order as it was.
TEST_F(GraphTest, ARootRemovalThatFailsAtAnyAllocationFreesItsStepOnce) {
  std::vector<CineItem *> v = Make(3);
  CinemaGraph *g = CinemaGraphLookup(scene, "tTree");
  EventRecorder events;
  // Fails allocation 0, then 1, and so on. The first round in which nothing was injected has run
  // past the last allocation of the call and ends the loop.
  for (int64_t n = 0;; n++) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    int32_t r = 0;
    // Puts v1 back in the order whichever way the last round ended, so each round starts from an
    // order holding just v1. It runs before the failure is armed.
    ASSERT_EQ(InBlock([&] { r = CinemaGraphRootSetPos(g, v[1], 0); }), 0);
    ASSERT_EQ(r, 0);
    UndoSuspendBegin();
    HeapTestFailOnce(n);
    r = CinemaGraphRootRemove(g, v[1]);
    HeapTestCounts counts;
    HeapTestGetCounts(&counts);
    // Disarmed before the vector below allocates, so the injected failure can strike only inside
    // the call under test.
    HeapTestFailAfter(-1);
    UndoSuspendEnd();
    const std::vector<CineItem *> order((CineItem **)g->rootOrder.elements,
                                        (CineItem **)g->rootOrder.elements + g->rootOrder.count);
    EXPECT_EQ(r, counts.injected ? -1 : 0);
    if (!counts.injected) {
      EXPECT_TRUE(order.empty());
      break;
    }
    EXPECT_TRUE(order.empty() || order == std::vector<CineItem *>{v[1]});
    // Stops the test if a failure is still being injected after 1000 rounds, so it cannot loop
    // forever.
    ASSERT_LT(n, 1000);
  }
}

TEST_F(GraphTest, RemovedItemsLeaveGogGraphs) {
  std::vector<CineItem *> v = Make(3);
  CinemaGraph *plain = CinemaGraphLookup(scene, "tPlain");
  HyGraph *gog = Hy("tGog");
  // v0 is the source of one link and the target of another, so both ends are covered. The third
  // link does not touch v0 and must survive its destruction.
  ASSERT_EQ(InBlock([&] {
              ASSERT_EQ(CineGogAddLink(gog, plain, v[0], v[1], 2, -1), 0);
              ASSERT_EQ(CineGogAddLink(gog, plain, v[2], v[0], -1, 5), 0);
              ASSERT_EQ(CineGogAddLink(gog, plain, v[2], v[1], -1, 0), 0);
            }),
            0);
  ASSERT_EQ(InBlock([&] { CineItemDestroy(v[0]); }), 0);
  Ord keys = {nullptr, 0, 0};
  ASSERT_EQ(Catch([&] { HyGraphPacketsToList(gog, &keys, 0); }), 0);
  // Goes through all the keys left in the graph, since testing the two known links alone would
  // miss a leftover key for the destroyed item.
  for (uint32_t i = 0; i < keys.count; i++)
    EXPECT_NE(static_cast<const CineGogKey *>(keys.elements[i])->item, v[0]);
  OrdFree(&keys);
  EXPECT_EQ(CineGogTestLink(gog, plain, v[2], v[1], -1, 0), 0);
  ASSERT_EQ(UndoSysUndo(0), 1);
  // The links come back with their numbers, 2 and 5, as well as their items.
  EXPECT_EQ(CineGogTestLink(gog, plain, v[0], v[1], 2, -1), 0);
  EXPECT_EQ(CineGogTestLink(gog, plain, v[2], v[0], -1, 5), 0);
}

// A referencing scene's graph reads the referenced scene's links through
// the scene reference: keys map down to their reference targets and back
// up through the reference's item map.
TEST_F(GraphTest, ReferencedLinksAreReadThroughTheSceneReference) {
  Cinema *referenced = nullptr;
  ASSERT_EQ(InBlock([&] { referenced = CinemaCreate(0); }), 0);
  std::vector<CineItem *> t = Make(3, referenced);
  std::vector<CineItem *> r = Make(2);
  HyGraph *there = CinemaGraphHyGraph(CinemaGraphLookup(referenced, "tPlain"));
  ASSERT_EQ(InBlock([&] {
              ASSERT_EQ(HyGraphAddLink(there, t[0], t[1]), 0);
              ASSERT_EQ(HyGraphAddLink(there, t[0], t[2]), 0);
            }),
            0);
  // The reference is built by hand as a local, so nothing may keep its address past the end of the
  // test; the last lines see to that.
  CineXRef xref = {};
  xref.scene = scene;
  xref.subScene = referenced;
  ASSERT_EQ(Catch([&] {
              xref.itemMap = PMapCreate();
              // The map leads from the referenced item to the item here, and refTarget below leads
              // the opposite way. Both are needed, one to map a key down and the other to bring
              // its links back up.
              PMapSet(xref.itemMap, t[0], r[0]);
              PMapSet(xref.itemMap, t[1], r[1]);
            }),
            0);
  for (int i = 0; i < 2; i++) {
    r[i]->refTarget = t[i];
    r[i]->xref = &xref;
  }
  HyGraph *here = Hy("tPlain");
  // The address of the reference identifies this subgraph, and the removal further down must give
  // the same value.
  ASSERT_EQ(InBlock([&] { HyGraphAddSubgraph(here, there, (uintptr_t)&xref); }), 0);
  // t[2] has no reference item here: that link is skipped.
  EXPECT_EQ(HyGraphFwdCount(here, r[0]), 1);
  EXPECT_EQ(HyGraphFwdLink(here, r[0]), r[1]);
  EXPECT_EQ(HyGraphRevLink(here, r[1]), r[0]);
  // While the scene loads, keys are its own.
  CinemaSetLoading(scene, 1);
  // The graph is invalidated after each change of the loading flag, so that the count is worked
  // out anew under the new state.
  HyGraphInvalidate(here);
  EXPECT_EQ(HyGraphFwdCount(here, r[0]), 0);
  CinemaSetLoading(scene, 0);
  HyGraphInvalidate(here);
  EXPECT_EQ(HyGraphFwdCount(here, r[0]), 1);
  ASSERT_EQ(InBlock([&] { HyGraphRemSubgraph(here, there, (uintptr_t)&xref); }), 0);
  EXPECT_EQ(HyGraphFwdCount(here, r[0]), 0);
  // The recorded steps were given the address of the local reference, so the history is emptied
  // before that goes away.
  UndoSysClear();
  for (int i = 0; i < 2; i++) {
    r[i]->refTarget = nullptr;
    r[i]->xref = nullptr;
  }
  PMapDestroy(xref.itemMap);
}

}  // namespace
