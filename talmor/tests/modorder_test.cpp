// Modifier ordering and evaluation over random graphs of test modifiers
// whose outputs are k x (the sum of their inputs) + b: the order walked
// through the instances respects every edge, channel reads match an
// evaluation of the dumped graph in topological order by networkx, cycles
// are reported with exactly their members, and edits re-run exactly the
// modifiers downstream of the edited channel.
#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "actiontest.h"
#include "dbcapture.h"
#include "pyoracle.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

struct GraphNode {
  CineItem *item = nullptr;
  double k = 1.0, b = 0.0;
  std::vector<int> parents;
  bool simulates = false;
  int runs = 0;
};

struct Graph {
  std::vector<GraphNode> nodes;
  std::unordered_map<CineItem *, int> index;
  int removed = -1;  // a node whose item is out of the scene
};

int32_t TestItem(void *data, CineItem *item) {
  Graph *g = static_cast<Graph *>(data);
  auto at = g->index.find(item);
  if (at == g->index.end())
    return 0;
  const std::vector<int> &parents = g->nodes[at->second].parents;
  return std::find(parents.begin(), parents.end(), g->removed) == parents.end();
}

// Attribute 0 writes the item's f0, 1 reads its f1, then the parents' f0.
void *AllocNode(void *data, CineModEvalObj *eval, CineItem *item, XObject) {
  Graph *g = static_cast<Graph *>(data);
  GraphNode *n = &g->nodes[g->index.find(item)->second];
  CineEval2AddChannel(eval, item, kF0, CINE_MODCHAN_OUTPUT);
  CineEval2AddChannel(eval, item, kF1, CINE_MODCHAN_INPUT);
  for (size_t i = 0; i < n->parents.size(); i++)
    CineEval2AddChannel(eval, g->nodes[n->parents[i]].item, kF0, CINE_MODCHAN_INPUT);
  if (n->simulates)
    eval->instance->simulates = 1;
  return n;
}

void EvaluateNode(void *, void *instance, CineModAttrs *attrs, void *) {
  GraphNode *n = static_cast<GraphNode *>(instance);
  double sum = 0.0;
  for (size_t i = 0; i < n->parents.size() + 1; i++)
    sum += CineEval2AttrGetFloat(attrs, (int32_t)i + 1);
  CineEval2AttrSetFloat(attrs, 0, n->k * sum + n->b);
  n->runs++;
}

const CineMod2Callbacks kGraphCallbacks = {TestItem, AllocNode, EvaluateNode, nullptr, nullptr,
                                           nullptr, nullptr, nullptr, nullptr, nullptr,
                                           nullptr, nullptr};

const double kTimes[5] = {0.0, 0.5, 1.25, 2.0, 3.5};

class ModOrderTest : public ActionTest {
 protected:
  void SetUp() override {
    ActionTest::SetUp();
    ASSERT_EQ(Catch([&] { CineMod2Define("graphmod", "actp", nullptr, &kGraphCallbacks, &graph, 0); }),
              0);
  }

  // n nodes in a random topological order (not the creation order), each
  // with up to three parents earlier in it; f1 stored as a constant or as
  // an envelope of two keys.
  void MakeDag(std::mt19937 &rng, int n, Cinema *in) {
    graph.nodes.clear();
    graph.nodes.reserve(n + 8);  // instances keep pointers to their nodes
    graph.nodes.assign(n, GraphNode());
    graph.index.clear();
    std::vector<int> rank(n);
    for (int i = 0; i < n; i++)
      rank[i] = i;
    std::shuffle(rank.begin(), rank.end(), rng);
    std::vector<int> byRank(n);
    for (int i = 0; i < n; i++)
      byRank[rank[i]] = i;
    std::uniform_real_distribution<double> coef(0.25, 0.75), off(-1.0, 1.0);
    for (int i = 0; i < n; i++) {
      GraphNode &node = graph.nodes[i];
      node.k = coef(rng);
      node.b = off(rng);
      int parents = rank[i] == 0 ? 0 : (int)(rng() % 4);
      for (int p = 0; p < parents; p++) {
        int parent = byRank[rng() % rank[i]];
        if (std::find(node.parents.begin(), node.parents.end(), parent) == node.parents.end())
          node.parents.push_back(parent);
      }
    }
    for (int i = 0; i < n; i++) {
      CineItem *made = nullptr;
      ASSERT_EQ(InBlock([&] { made = CineItemCreate(in, type); }), 0);
      graph.nodes[i].item = made;
      graph.index[made] = i;
      CineAction *edit = CineActionGetDefault(in, CINE_ACTION_EDIT);
      double v0 = off(rng), v1 = off(rng);
      ASSERT_EQ(InBlock([&] {
                  CineActionSetValue(edit, made, kF1, v0, 0.0, 0);
                  if (i % 2)
                    CineActionSetValue(edit, made, kF1, v1, 2.0, 0);
                }),
                0);
    }
  }

  void Key(CineItem *on, int32_t channel, double time, double value) {
    ASSERT_EQ(InBlock([&] { CineActionSetValue(Edit(), on, channel, value, time, 0); }), 0);
  }

  std::vector<CineMod *> Order(Cinema *in) {
    std::vector<CineMod *> out;
    CineMod *m = nullptr;
    EXPECT_EQ(Catch([&] { m = CinemaFirstModifier(in); }), 0);
    for (; m; m = CineModNext(m))
      out.push_back(m);
    return out;
  }

  // The order's position of every node (by the instance's item).
  std::vector<int> Positions(Cinema *in) {
    std::vector<int> pos(graph.nodes.size(), -1);
    std::vector<CineMod *> order = Order(in);
    for (size_t i = 0; i < order.size(); i++)
      pos[graph.index[CineModMasterChannel(order[i], nullptr)]] = (int)i;
    return pos;
  }

  double Read(CineEval *e, CineItem *on, int32_t channel) { return CineEvalChannel(e, on, channel); }

  CineEval *ContextAt(Cinema *in, double time) {
    CineEval *e = CineEvalCreate(in);
    CineEvalSetAction(e, CineActionGetDefault(in, CINE_ACTION_EDIT));
    CineEvalSetTime(e, time);
    EXPECT_EQ(CinemaEvaluate(e), 0);
    return e;
  }

  // The graph for the oracle: n, then per node k, b, the stored f1 at the
  // five times, the parent count and the parents.
  std::string Dump(Cinema *in) {
    std::ostringstream out;
    out.precision(17);
    out << graph.nodes.size() << "\n";
    CineAction *edit = CineActionGetDefault(in, CINE_ACTION_EDIT);
    for (const GraphNode &n : graph.nodes) {
      out << n.k << " " << n.b;
      for (double t : kTimes)
        out << " " << CineActionValue(edit, n.item, kF1, t);
      out << " " << n.parents.size();
      for (int p : n.parents)
        out << " " << p;
      out << "\n";
    }
    return out.str();
  }

  Graph graph;
};

const char *const kEvalGraph = R"(
import sys, networkx as nx
d = sys.stdin.read().split()
n = int(d[0]); p = 1
G = nx.DiGraph(); G.add_nodes_from(range(n))
K = []; B = []; S = []; P = []
for i in range(n):
    K.append(float(d[p])); B.append(float(d[p+1])); S.append([float(x) for x in d[p+2:p+7]])
    c = int(d[p+7]); P.append([int(x) for x in d[p+8:p+8+c]]); p += 8 + c
    for q in P[i]: G.add_edge(q, i)
for t in range(5):
    v = {}
    for i in nx.topological_sort(G):
        v[i] = K[i] * (S[i][t] + sum(v[q] for q in P[i])) + B[i]
    print(" ".join(repr(v[i]) for i in range(n)))
)";

TEST_F(ModOrderTest, RandomDagsOrderEveryEdgeAndReadWhatTopologicalEvaluationGives) {
  PythonOracleProcess oracle;  // networkx loads once for the case
  std::mt19937 rng(37);
  for (int round = 0; round < 50; round++) {
    Cinema *dag = nullptr;
    ASSERT_EQ(InBlock([&] { dag = CinemaCreate(0); }), 0);
    MakeDag(rng, 200, dag);
    std::vector<int> pos = Positions(dag);
    for (size_t i = 0; i < graph.nodes.size(); i++) {
      ASSERT_GE(pos[i], 0) << "node " << i << " has no instance";
      for (int p : graph.nodes[i].parents)
        ASSERT_LT(pos[p], pos[i]) << "round " << round << ": edge " << p << " -> " << i;
    }
    CineEval cycleProbe;
    cycleProbe.block = dag->actionData->block;
    EXPECT_EQ(CinemaHasCycles(&cycleProbe), 0);
    std::vector<double> want = oracle.Run(kEvalGraph, Dump(dag));
    ASSERT_EQ(want.size(), 5 * graph.nodes.size());
    for (int t = 0; t < 5; t++) {
      CineEval *e = ContextAt(dag, kTimes[t]);
      for (size_t i = 0; i < graph.nodes.size(); i++)
        ASSERT_NEAR(Read(e, graph.nodes[i].item, kF0), want[t * graph.nodes.size() + i], 1e-12)
            << "round " << round << " time " << kTimes[t] << " node " << i;
      CineEvalDestroy(e);
    }
  }
}

// Adds edges q -> p with q downstream of p until networkx finds exactly
// one simple cycle; the cycle's members in the report's order (by
// instance name, no hints) as item unique names.
const char *const kOneCycle = R"(
import sys, networkx as nx
d = sys.stdin.read().split()
n = int(d[0]); p = 1
G = nx.DiGraph(); G.add_nodes_from(range(n))
for i in range(n):
    c = int(d[p]); G.add_edges_from((int(x), i) for x in d[p+1:p+1+c]); p += 1 + c
cycles = list(nx.simple_cycles(G))
print(len(cycles))
for c in cycles: print(len(c), " ".join(str(x) for x in c))
)";

TEST_F(ModOrderTest, OneInjectedCycleIsReportedWithExactlyItsMembersUnlessOneSimulates) {
  PythonOracleProcess oracle;  // networkx loads once for the case
  std::mt19937 rng(11);
  for (int round = 0; round < 12; round++) {
    bool simulate = round % 2 == 1;
    Cinema *dag = nullptr;
    ASSERT_EQ(InBlock([&] { dag = CinemaCreate(0); }), 0);
    MakeDag(rng, 30, dag);  // items made; instances not yet
    // Inject: a node reads one of its descendants (the child's child
    // chain gives one): pick an edge p -> c, then make p read c.
    std::vector<std::pair<int, int>> edges;
    for (int i = 0; i < 30; i++)
      for (int p : graph.nodes[i].parents)
        edges.push_back({p, i});
    ASSERT_FALSE(edges.empty());
    std::vector<double> cycles;
    for (int tries = 0; tries < 100; tries++) {
      auto [p, c] = edges[rng() % edges.size()];
      graph.nodes[p].parents.push_back(c);
      std::ostringstream text;
      text << 30 << "\n";
      for (const GraphNode &n : graph.nodes) {
        text << n.parents.size();
        for (int q : n.parents)
          text << " " << q;
        text << "\n";
      }
      cycles = oracle.Run(kOneCycle, text.str());
      if (!cycles.empty() && cycles[0] == 1)
        break;
      graph.nodes[p].parents.pop_back();
      cycles.clear();
    }
    ASSERT_FALSE(cycles.empty());
    std::vector<int> members;
    for (size_t i = 2; i < cycles.size(); i++)
      members.push_back((int)cycles[i]);
    ASSERT_EQ((size_t)cycles[1], members.size());
    int simulating = -1;
    if (simulate) {
      simulating = members[rng() % members.size()];
      graph.nodes[simulating].simulates = true;
    }
    DbCapture capture(5);
    std::vector<int> pos = Positions(dag);
    CineEval probe;
    probe.block = dag->actionData->block;
    if (!simulate) {
      EXPECT_NE(CinemaHasCycles(&probe), 0);
      std::vector<std::pair<std::string, std::string>> named;
      for (int m : members) {
        std::string ident = CineItemIdentString(graph.nodes[m].item);
        named.push_back({"graphmod:" + ident + ":0", CineItemUniqueName(graph.nodes[m].item)});
      }
      std::sort(named.begin(), named.end());
      std::string want = "found cycle:\n";
      const std::string &got = capture.text();
      size_t at = got.find(want);
      ASSERT_NE(at, std::string::npos) << got;
      std::istringstream lines(got.substr(at + want.size()));
      for (auto &[name, unique] : named) {
        std::string line;
        ASSERT_TRUE((bool)std::getline(lines, line));
        std::string tail = ": graphmod:" + unique;
        EXPECT_TRUE(line.size() >= tail.size() &&
                    line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
            << line << " should end with " << tail;
      }
      std::string extra;
      if (std::getline(lines, extra)) {
        EXPECT_NE(extra.rfind("  ", 0), 0u) << "a line too many: " << extra;
      }
      EXPECT_EQ(got.find(want, at + 1), std::string::npos) << "one report only";
      // The first member after sorting runs first among the members.
      int first = -1;
      for (int m : members)
        if (first < 0 || pos[m] < pos[first])
          first = m;
      EXPECT_EQ(std::string(CineItemUniqueName(graph.nodes[first].item)), named[0].second);
    } else {
      EXPECT_EQ(CinemaHasCycles(&probe), 0);
      EXPECT_EQ(capture.text().find("found cycle:"), std::string::npos) << capture.text();
      // The simulation reads its input from the previous step: its
      // non-simulating input in the cycle runs first of the members.
      int input = -1;
      for (int q : graph.nodes[simulating].parents)
        if (std::find(members.begin(), members.end(), q) != members.end())
          input = q;
      ASSERT_GE(input, 0);
      for (int m : members)
        if (m != input) {
          EXPECT_LT(pos[input], pos[m]);
        }
    }
  }
}

const char *const kDescendants = R"(
import sys, networkx as nx
d = sys.stdin.read().split()
n = int(d[0]); edited = int(d[1]); p = 2
G = nx.DiGraph(); G.add_nodes_from(range(n))
for i in range(n):
    c = int(d[p]); G.add_edges_from((int(x), i) for x in d[p+1:p+1+c]); p += 1 + c
G.add_edge("channel", edited)
print(" ".join(str(x) for x in sorted(nx.descendants(G, "channel"))))
)";

TEST_F(ModOrderTest, AddingOneKeepsTheOrderAndEditsRerunExactlyTheDescendants) {
  PythonOracleProcess oracle;  // networkx loads once for the case
  std::mt19937 rng(5);
  MakeDag(rng, 1000, scene);
  std::vector<CineMod *> before = Order(scene);
  ASSERT_EQ(before.size(), 1000u);
  // One more modifier reading two existing outputs.
  graph.nodes.push_back(GraphNode());
  graph.nodes.back().parents = {3, 500};
  CineItem *extra = NewItem();
  graph.nodes.back().item = extra;
  graph.index[extra] = 1000;
  std::vector<CineMod *> after = Order(scene);
  ASSERT_EQ(after.size(), 1001u);
  after.erase(std::remove_if(after.begin(), after.end(),
                             [&](CineMod *m) { return CineModMasterChannel(m, nullptr) == extra; }),
              after.end());
  EXPECT_TRUE(before == after) << "the relative order of the others changed";

  CineEval *e = ContextAt(scene, 1.0);
  for (const GraphNode &n : graph.nodes)
    Read(e, n.item, kF0);
  for (GraphNode &n : graph.nodes)
    n.runs = 0;
  for (const GraphNode &n : graph.nodes)
    Read(e, n.item, kF0);
  for (size_t i = 0; i < graph.nodes.size(); i++)
    ASSERT_EQ(graph.nodes[i].runs, 0) << "a second read ran node " << i;

  for (int edited : {0, 17, 640}) {
    Key(graph.nodes[edited].item, kF1, 1.0, 100.0 + edited);
    for (GraphNode &n : graph.nodes)
      n.runs = 0;
    for (const GraphNode &n : graph.nodes)
      Read(e, n.item, kF0);
    std::ostringstream text;
    text << graph.nodes.size() << " " << edited << "\n";
    for (const GraphNode &n : graph.nodes) {
      text << n.parents.size();
      for (int q : n.parents)
        text << " " << q;
      text << "\n";
    }
    std::vector<double> down = oracle.Run(kDescendants, text.str());
    std::vector<int> ran;
    for (size_t i = 0; i < graph.nodes.size(); i++) {
      EXPECT_LE(graph.nodes[i].runs, 1);
      if (graph.nodes[i].runs)
        ran.push_back((int)i);
    }
    std::vector<int> want(down.begin(), down.end());
    EXPECT_EQ(ran, want) << "edited " << edited;
  }
  CineEvalDestroy(e);
}

TEST_F(ModOrderTest, RemovingAnItemDropsTheModifiersThatUseItAndUndoBringsThemBack) {
  PythonOracleProcess oracle;  // networkx loads once for the case
  std::mt19937 rng(3);
  MakeDag(rng, 40, scene);
  CineEval *e = ContextAt(scene, kTimes[2]);
  std::vector<double> want = oracle.Run(kEvalGraph, Dump(scene));
  for (size_t i = 0; i < graph.nodes.size(); i++)
    ASSERT_NEAR(Read(e, graph.nodes[i].item, kF0), want[2 * graph.nodes.size() + i], 1e-12);
  // The node read by most others goes; its readers lose their instances.
  std::vector<int> readers(graph.nodes.size());
  for (const GraphNode &n : graph.nodes)
    for (int p : n.parents)
      readers[p]++;
  int gone = (int)(std::max_element(readers.begin(), readers.end()) - readers.begin());
  ASSERT_GT(readers[gone], 0);
  CineItem *removed = graph.nodes[gone].item;
  graph.removed = gone;
  ASSERT_EQ(InBlock([&] { CineItemDestroy(removed); }), 0);
  size_t users = 1;
  for (const GraphNode &n : graph.nodes)
    users += std::count(n.parents.begin(), n.parents.end(), gone);
  std::vector<CineMod *> left = Order(scene);
  EXPECT_EQ(left.size(), graph.nodes.size() - users);
  for (size_t i = 0; i < graph.nodes.size(); i++)
    if ((int)i != gone)
      Read(e, graph.nodes[i].item, kF0);  // no stale node is touched
  graph.removed = -1;
  ASSERT_EQ(Catch([] { UndoSysUndo(0); }), 0);
  EXPECT_EQ(Order(scene).size(), graph.nodes.size());
  std::vector<int> pos = Positions(scene);
  for (size_t i = 0; i < graph.nodes.size(); i++)
    for (int p : graph.nodes[i].parents)
      EXPECT_LT(pos[p], pos[i]) << "edge " << p << " -> " << i;
  CineEvalSetTime(e, 2.0);
  want = oracle.Run(kEvalGraph, Dump(scene));
  for (size_t i = 0; i < graph.nodes.size(); i++)
    ASSERT_NEAR(Read(e, graph.nodes[i].item, kF0), want[3 * graph.nodes.size() + i], 1e-12)
        << "node " << i << " after the removed node " << gone << " came back";
  CineEvalDestroy(e);
}

// A hint number sorts before names: the member given order 1 is reported
// and run first, whatever its name.
TEST_F(ModOrderTest, AHintNumberPutsACycleMemberFirst) {
  std::mt19937 rng(8);
  MakeDag(rng, 2, scene);
  graph.nodes[0].parents = {1};
  graph.nodes[1].parents = {0};
  std::string names[2];
  for (int i = 0; i < 2; i++)
    names[i] = std::string("graphmod:") + CineItemIdentString(graph.nodes[i].item) + ":0";
  int later = names[0] < names[1] ? 1 : 0;
  // Pending: no instance yet; the instance made under the name takes it.
  CineModSetHints(scene, names[later].c_str(), 1, 1);
  DbCapture capture(5);
  std::vector<int> pos = Positions(scene);
  std::string got = capture.text();
  size_t at = got.find("found cycle:\n");
  ASSERT_NE(at, std::string::npos) << got;
  std::string first = got.substr(at + 13, got.find('\n', at + 13) - at - 13);
  EXPECT_NE(first.find("#1: graphmod:"), std::string::npos) << first;
  EXPECT_NE(first.find(std::string(": graphmod:") + CineItemUniqueName(graph.nodes[later].item)),
            std::string::npos)
      << first;
  EXPECT_LT(pos[later], pos[1 - later]);
}

}  // namespace
