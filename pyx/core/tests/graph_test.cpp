// The render graph: its data model, edge rules, removal and walks on small
// hand-built graphs.  Random graphs against an independent model are in
// graphmodel_test.cpp.
#include <functional>
#include <vector>
#include <string>

#include <gtest/gtest.h>

#include <pyx/graph.h>

using namespace Velmont::Pyx;

namespace {

// The root takes index 0 in a new graph, so the first node a test adds gets index 1. Nodes added
// directly under it are siblings and can be joined by regular edges.
const int kRoot = Graph::kRootNodeRef;

// The names of the nodes a walker reports, space-separated.
template <typename Walker>
std::string walk(const Graph &g, Walker &&w) {
  // The walker is advanced in place and is used up afterwards. One that is invalid from the start
  // gives an empty string.
  std::string out;
  for (; w.valid(); w.next()) {
    if (!out.empty()) out += ' ';
    out += g.nodeName(w.node()).toStdString();
  }
  return out;
}

// The diamond A->B, A->C, B->D, C->D (B on D's input 0, C on input 1).
struct Diamond {
  Graph g;
  // Nodes are known by index, not by pointer. Here a to d are 1 to 4, in the order they are added.
  int a, b, c, d;
  Diamond() {
    a = g.addNode("A", 0, 1, kRoot);
    b = g.addNode("B", 1, 1, kRoot);
    c = g.addNode("C", 1, 1, kRoot);
    d = g.addNode("D", 2, 0, kRoot);
    // Both edges leave A's single output: an output may feed several inputs, while an input takes
    // one edge. That is why D needs two inputs to join B and C.
    g.addEdge(a, 0, b, 0);
    g.addEdge(a, 0, c, 0);
    g.addEdge(b, 0, d, 0);
    g.addEdge(c, 0, d, 1);
  }
};

// A inside group G feeds G's output 0 (up edge), which feeds sibling B.
struct GroupOut {
  Graph g;
  int grp, a, b;
  GroupOut() {
    grp = g.addNode("G", 0, 1, kRoot);
    a = g.addNode("A", 0, 1, grp);
    b = g.addNode("B", 1, 0, kRoot);
    // The arguments are the group's output, the child and the child's output. The group itself is
    // not named because it is the child's parent.
    g.addUpEdge(0, a, 0);
    g.addEdge(grp, 0, b, 0);
  }
};

// Shows where a walk ended, for example "G 1" for port 1 of node G. The walks report by changing
// the node and port variables passed to them.
std::string pair(const Graph &g, int node, int port) {
  return g.nodeName(node).toStdString() + " " + std::to_string(port);
}

}  // namespace

TEST(Graph, NewGraphAndAddedNodes) {
  Graph g;
  // The global count includes the root, while numNodes counts the direct children of one node, so
  // an empty graph gives 1 and 0.
  EXPECT_EQ(g.numNodesGlobal(), 1);
  EXPECT_EQ(g.numNodes(kRoot), 0);
  EXPECT_EQ(g.parentNode(kRoot), -1);
  EXPECT_EQ(g.nodeName(kRoot), "");
  EXPECT_EQ(g.nodeValue(kRoot), -1);
  EXPECT_EQ(g.numEdgesGlobal(), 0);
  // The root has no parent and therefore no position among siblings.
  EXPECT_EQ(g.indexOfNode(kRoot), -1);

  const int a = g.addNode("a", 2, 1, kRoot);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(g.numInputs(a), 2);
  EXPECT_EQ(g.numOutputs(a), 1);
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(g.inputName(a, i), "");
    EXPECT_EQ(g.inputGroup(a, i), Graph::kInvalidGroupRef);
    EXPECT_EQ(g.inputSource(a, i), -1);
  }
  // Both inputs have the empty name, so the lookup returns the first of them.
  EXPECT_EQ(g.findInput(a, ""), 0);
  EXPECT_EQ(g.nodeValue(a), -1);
  // getNode takes a position among the parent's children and getNodeGlobal an index over the whole
  // graph: child 0 of the root is node 1.
  EXPECT_EQ(g.getNode(0, kRoot), a);
  EXPECT_EQ(g.getNodeGlobal(a), a);

  // Names need not be unique: the first child added wins.
  const int a2 = g.addNode("a", 0, 0, kRoot);
  EXPECT_EQ(g.findNode("a", kRoot), a);
  EXPECT_EQ(g.indexOfNode(a2), 1);
  EXPECT_EQ(g.findNode("missing", kRoot), -1);

  // Groups are numbered from 0, apart for inputs and outputs, so two output groups leave the count
  // of input groups at 0.
  EXPECT_EQ(g.addOutputGroup(a, "x"), 0);
  EXPECT_EQ(g.addOutputGroup(a, "y"), 1);
  EXPECT_EQ(g.numOutputGroups(a), 2);
  EXPECT_EQ(g.numInputGroups(a), 0);
  EXPECT_EQ(g.findOutputGroup(a, "y"), 1);
  // The node was created with one output, so the new one gets index 1. The last argument puts it
  // in group 1, "y".
  EXPECT_EQ(g.addOutput(a, "named", 1), 1);
  EXPECT_EQ(g.outputGroup(a, 1), 1);
  EXPECT_EQ(g.findOutput(a, "named"), 1);
}

TEST(Graph, AddEdgeRules) {
  // Each row builds a -> b -> c (regular edges) and tries one more edge.
  struct Row {
    const char *what;
    std::function<int(Graph &, int a, int b, int c)> attempt;
    bool accepted;
  };
  // Each refused row breaks one rule only. The self-loop, for instance, goes to a's free input 1,
  // so a fed input cannot be what stops it.
  const Row rows[] = {
      {"an input already fed", [](Graph &g, int a, int b, int) { return g.addEdge(a, 1, b, 0); },
       false},
      {"a self-loop", [](Graph &g, int a, int, int) { return g.addEdge(a, 0, a, 1); }, false},
      {"closing a cycle", [](Graph &g, int a, int, int c) { return g.addEdge(c, 0, a, 0); },
       false},
      {"a second regular edge from an output",
       [](Graph &g, int a, int, int c) { return g.addEdge(a, 0, c, 1); }, true},
      {"a forward edge skipping a node",
       [](Graph &g, int a, int, int c) { return g.addEdge(a, 1, c, 1); }, true},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    Graph g;
    const int a = g.addNode("a", 2, 2, kRoot);
    const int b = g.addNode("b", 2, 2, kRoot);
    const int c = g.addNode("c", 2, 2, kRoot);
    // The two base edges must get indices 0 and 1, because the checks below expect the extra edge
    // to be number 2.
    ASSERT_EQ(g.addEdge(a, 0, b, 0), 0);
    ASSERT_EQ(g.addEdge(b, 0, c, 0), 1);
    const int e = row.attempt(g, a, b, c);
    if (row.accepted) {
      EXPECT_EQ(e, 2);
      EXPECT_EQ(g.numEdgesGlobal(), 3);
      EXPECT_TRUE(g.isRegularEdge(e));
    } else {
      // A refused edge takes up no index, so the count stays at the two base edges.
      EXPECT_EQ(e, -1);
      EXPECT_EQ(g.numEdgesGlobal(), 2);
    }
  }
}

TEST(Graph, UpAndDownEdges) {
  Graph g;
  g.addInput(kRoot, "p", Graph::kInvalidGroupRef);
  const int grp = g.addNode("G", 1, 1, kRoot);
  const int x = g.addNode("X", 1, 2, grp);
  const int y = g.addNode("Y", 1, 1, grp);
  const int sib = g.addNode("S", 1, 0, kRoot);

  // The arguments are the parent's input, the child and the child's input. The edge runs from an
  // input to an input, one level down.
  const int down = g.addDownEdge(0, x, 0);
  ASSERT_GE(down, 0);
  EXPECT_TRUE(g.isDownEdge(down));
  EXPECT_FALSE(g.isRegularEdge(down));
  EXPECT_EQ(g.edgeSourceNode(down), grp);
  // A group's input is fed from outside and feeds children inside, so it has a list of
  // destinations just as an output does.
  EXPECT_EQ(g.inputDestination(grp, 0, 0), down);
  EXPECT_EQ(g.addDownEdge(0, x, 0), -1) << "the child's input is fed already";

  const int up = g.addUpEdge(0, x, 0);
  ASSERT_GE(up, 0);
  EXPECT_TRUE(g.isUpEdge(up));
  EXPECT_EQ(g.outputSource(grp, 0), up);
  // Y's own output is still free, so the refusal can come only from G's output, which X feeds.
  EXPECT_EQ(g.addUpEdge(0, y, 0), -1) << "the group output is fed already";

  // An output whose first destination is an up edge takes no regular edge;
  // the other output of X still does.
  EXPECT_EQ(g.addEdge(x, 0, y, 0), -1);
  EXPECT_GE(g.addEdge(x, 1, y, 0), 0);
  // G's output 0 is fed by an up edge from inside, but its own destination is a sibling, so a
  // regular edge may leave it.
  EXPECT_GE(g.addEdge(grp, 0, sib, 0), 0);
  // The edge queries accept indices out of range and answer false. The edge count used next is one
  // past the last index.
  EXPECT_FALSE(g.isRegularEdge(-1));
  EXPECT_FALSE(g.isUpEdge(g.numEdgesGlobal()));
}

// A loop through a group: child A of G feeds G's output, which feeds the
// sibling B, whose output would feed G's input, which feeds A.  The edge
// that closes it is refused, whichever it is; an output of G that no child
// feeds yet stands for all of G's inputs.  With two children that do not
// meet inside G the same outside edges make no loop and are accepted.
TEST(Graph, EdgesClosingALoopThroughAGroupAreRefused) {
  // Up joins A's output to G's output 0, Out joins that output to B, Back joins B to an input of
  // G, and Down joins that input to a child.
  enum Step { Up, Out, Back, Down };
  struct Row {
    const char *what;
    std::vector<Step> order;  // the last one is the edge tried
    bool separateChildren;
    bool accepted;
  };
  // In the row with Out and Back alone, no up edge feeds G's output 0, so it counts as depending
  // on both inputs of G. B hangs on that output, and its edge back into input 0 would close the
  // loop.
  const Row rows[] = {
      {"the edge back into the group", {Up, Out, Down, Back}, false, false},
      {"the down edge", {Up, Out, Back, Down}, false, false},
      {"the edge out of the group", {Up, Back, Down, Out}, false, false},
      {"back into the group whose output no child feeds", {Out, Back}, false, false},
      {"two children that do not meet", {Up, Out, Down, Back}, true, true},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    Graph g;
    const int grp = g.addNode("G", 2, 2, kRoot);
    const int a = g.addNode("A", 1, 1, grp);
    const int other = g.addNode("A2", 1, 1, grp);
    const int b = g.addNode("B", 1, 1, kRoot);
    // With separate children the value enters G at input 1 for A2, and
    // leaves through output 0 from A.
    const int in = row.separateChildren ? 1 : 0;
    // In the accepted row the value runs from A through G and B to input 1 and ends in A2, whose
    // output goes nowhere. A's own input stays unfed, so nothing comes back round.
    const int inner = row.separateChildren ? other : a;
    int last = 0;
    for (Step step : row.order) {
      switch (step) {
        case Up: last = g.addUpEdge(0, a, 0); break;
        case Out: last = g.addEdge(grp, 0, b, 0); break;
        case Back: last = g.addEdge(b, 0, grp, in); break;
        case Down: last = g.addDownEdge(in, inner, 0); break;
      }
      // Comparing by value is enough to spot the final step, as no row lists the same step twice.
      // The earlier steps must succeed, or the last one would be tried on a graph that has no loop
      // to close.
      if (step != row.order.back()) {
        ASSERT_GE(last, 0);
      }
    }
    EXPECT_EQ(last >= 0, row.accepted);
    // A refused fourth step leaves three edges and an accepted one leaves four.
    EXPECT_EQ(g.numEdgesGlobal(), int(row.order.size()) - (row.accepted ? 0 : 1));
  }
}

TEST(Graph, RemoveEdgeAndDisconnect) {
  Graph g;
  const int a = g.addNode("a", 0, 1, kRoot);
  const int b = g.addNode("b", 1, 0, kRoot);
  const int e = g.addEdge(a, 0, b, 0);
  g.removeEdge(e);
  // Removal marks the edge and keeps its slot: the index stops being valid, yet its end points can
  // still be read and the global count stays 1.
  EXPECT_FALSE(g.isValidEdge(e));
  EXPECT_FALSE(g.isRegularEdge(e));
  EXPECT_EQ(g.edgeSourceNode(e), a);
  EXPECT_EQ(g.edgeDestIndex(e), 0);
  EXPECT_EQ(g.numEdgesGlobal(), 1);
  EXPECT_EQ(g.numOutputDestinations(a, 0), 0);
  EXPECT_EQ(g.inputSource(b, 0), -1);
  // Removing an edge twice, or giving an index that was never handed out, changes nothing.
  g.removeEdge(e);  // already removed
  g.removeEdge(-1);
  g.removeEdge(99);
  EXPECT_EQ(g.numEdgesGlobal(), 1);
  const int again = g.addEdge(a, 0, b, 0);
  // The slot of the removed edge 0 is not reused, so the same connection gets index 1.
  EXPECT_EQ(again, 1);

  EXPECT_EQ(g.addEdge(a, 0, b, 0), -1);
  g.disconnectInput(b, 0);
  // Edge 2 rather than 3, because the refused attempt above took no index.
  EXPECT_EQ(g.addEdge(a, 0, b, 0), 2);

  // Disconnecting a group's input also cuts its down edges.
  const int grp = g.addNode("G", 2, 0, kRoot);
  const int in0 = g.addInputGroup(grp, "pair");
  // G was created with inputs 0 and 1, so this one is input 2 and the sole member of the group
  // "pair".
  g.addInput(grp, "", in0);
  const int child = g.addNode("c", 3, 0, grp);
  g.addDownEdge(0, child, 0);
  g.addDownEdge(0, child, 1);
  g.addDownEdge(2, child, 2);
  g.addEdge(a, 0, grp, 2);
  // Input 2 has an edge coming in from a and a down edge going to the child's input 2. Both are
  // cut.
  g.disconnectInputGroup(grp, in0);
  EXPECT_EQ(g.inputSource(grp, 2), -1);
  EXPECT_EQ(g.inputSource(child, 2), -1);
  EXPECT_NE(g.inputSource(child, 0), -1) << "input 0 is in no group";
  // Nothing feeds input 0 from outside. What goes here are its two down edges, to the child's
  // inputs 0 and 1.
  g.disconnectInput(grp, 0);
  EXPECT_EQ(g.inputSource(child, 0), -1);
  EXPECT_EQ(g.inputSource(child, 1), -1);
  EXPECT_EQ(g.numInputDestinations(grp, 0), 0);
}

TEST(Graph, RemoveNodeRemovesSubtreeAndEdges) {
  Graph g;
  const int src = g.addNode("src", 0, 1, kRoot);
  const int grp = g.addNode("G", 1, 1, kRoot);
  const int inner = g.addNode("inner", 1, 1, grp);
  const int deep = g.addNode("deep", 1, 1, inner);
  const int dst = g.addNode("dst", 1, 0, kRoot);
  const int after = g.addNode("after", 0, 0, kRoot);
  // The value path runs from src into G, down to inner and deep, up again through both, and out to
  // dst. It covers edges at the border of the removed subtree as well as edges within it.
  const int edges[] = {g.addEdge(src, 0, grp, 0), g.addDownEdge(0, inner, 0),
                       g.addDownEdge(0, deep, 0), g.addUpEdge(0, deep, 0),
                       g.addUpEdge(0, inner, 0), g.addEdge(grp, 0, dst, 0)};
  for (int e : edges) ASSERT_GE(e, 0);

  g.removeNode(grp);
  for (int n : {grp, inner, deep}) {
    EXPECT_FALSE(g.isValidNode(n));
    EXPECT_FALSE(g.isValidInput(n, 0)) << "the port record stays, but not as valid";
  }
  // The removed node keeps its slot and its ports can still be counted, although they no longer
  // pass as valid.
  EXPECT_EQ(g.numInputs(grp), 1);
  for (int e : edges) EXPECT_FALSE(g.isValidEdge(e));
  EXPECT_EQ(g.numOutputDestinations(src, 0), 0);
  EXPECT_EQ(g.inputSource(dst, 0), -1);
  // The root and the six added nodes still count, since removed nodes keep their global indices.
  EXPECT_EQ(g.numNodesGlobal(), 7);
  ASSERT_EQ(g.numNodes(kRoot), 3);
  // Positions among siblings do close up: dst moves from 2 to 1 and after from 3 to 2.
  EXPECT_EQ(g.getNode(1, kRoot), dst);
  EXPECT_EQ(g.indexOfNode(after), 2);
  EXPECT_EQ(g.numNodes(grp), 0);
  EXPECT_EQ(g.indexOfNode(grp), -1);
}

// Erasing a port moves the later ports down: their edges follow them, and
// the erased port's own edges are cut.
TEST(Graph, RemovePortRenumbersEdges) {
  Graph g;
  const int a = g.addNode("a", 0, 3, kRoot);
  const int b = g.addNode("b", 3, 0, kRoot);
  const int grp = g.addNode("G", 3, 3, kRoot);
  const int c = g.addNode("c", 1, 1, grp);
  const int e0 = g.addEdge(a, 0, b, 0);
  const int e2 = g.addEdge(a, 2, b, 2);
  // Output 2 of a now feeds both b and G, so a renumbering of that output has to reach two edges.
  const int toGroup = g.addEdge(a, 2, grp, 2);
  const int down = g.addDownEdge(2, c, 0);
  const int up = g.addUpEdge(2, c, 0);

  // The edge into input 0 is cut, and the edge into input 2 now ends at input 1.
  g.removeInput(b, 0);
  EXPECT_FALSE(g.isValidEdge(e0));
  EXPECT_EQ(g.numInputs(b), 2);
  EXPECT_EQ(g.edgeDestIndex(e2), 1);
  EXPECT_EQ(g.inputSource(b, 1), e2);

  // Output 1 feeds nothing, so no edge is cut, but both edges from output 2 now start at output 1.
  g.removeOutput(a, 1);
  EXPECT_EQ(g.edgeSourceIndex(e2), 1);
  EXPECT_EQ(g.edgeSourceIndex(toGroup), 1);
  EXPECT_EQ(g.numOutputDestinations(a, 1), 2);

  // Input 2 of G is the end of one edge and the start of another, so both records must change to
  // 1.
  g.removeInput(grp, 0);  // the group input feeding c moves to index 1
  EXPECT_EQ(g.edgeSourceIndex(down), 1);
  EXPECT_EQ(g.edgeDestIndex(toGroup), 1);
  EXPECT_EQ(g.inputDestination(grp, 1, 0), down);
  g.removeOutput(grp, 1);
  EXPECT_EQ(g.edgeDestIndex(up), 1);
  EXPECT_EQ(g.outputSource(grp, 1), up);

  int n = c, k = 0;
  // The walk goes from c's input to the group input that feeds it and stops there, as walkUp does
  // not cross the regular edge from a.
  ASSERT_TRUE(g.walkUp(n, k));
  EXPECT_EQ(pair(g, n, k), "G 1");
  n = c, k = 0;
  // The assignments inside the call yield the variables themselves, so the walk starts at G's
  // input 1 and writes its result back into n and k.
  ASSERT_TRUE(g.walkAcross(n = grp, k = 1));
  EXPECT_EQ(pair(g, n, k), "a 1");
  // This port has an edge on either side and both are cut, which leaves the edge to b as the one
  // destination of a's output 1.
  g.removeInput(grp, 1);
  EXPECT_FALSE(g.isValidEdge(down));
  EXPECT_FALSE(g.isValidEdge(toGroup));
  EXPECT_EQ(g.numOutputDestinations(a, 1), 1);
}

// Removing a group leaves its ports in no group; ports of later groups
// follow their group down by one.
TEST(Graph, RemovePortGroupRenumbersLaterGroups) {
  Graph g;
  const int n = g.addNode("n", 0, 0, kRoot);
  for (const char *name : {"g0", "g1", "g2"}) {
    // The input and output group lists grow in step, so gi is valid for both, and port i starts
    // out in group i.
    const int gi = g.addInputGroup(n, name);
    g.addInput(n, name, gi);
    g.addOutputGroup(n, name);
    g.addOutput(n, name, gi);
  }
  g.removeInputGroup(n, 1);
  g.removeOutputGroup(n, 0);
  EXPECT_EQ(g.numInputGroups(n), 2);
  EXPECT_EQ(g.inputGroupName(n, 1), "g2");
  // Removing input group 1 turns 0, 1, 2 into 0, -1, 1. Removing output group 0 turns them into
  // -1, 0, 1.
  const int inGroups[] = {0, -1, 1}, outGroups[] = {-1, 0, 1};
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(g.inputGroup(n, i), inGroups[i]) << i;
    EXPECT_EQ(g.outputGroup(n, i), outGroups[i]) << i;
  }
}

// The walks and walkers on the small graphs they are defined by.
TEST(Graph, WalkExamples) {
  struct Row {
    const char *what;
    std::function<std::string()> run;
    const char *expected;
  };
  const Row rows[] = {
      {"bottom-up inputs of the diamond's D",
       [] {
         Diamond t;
         // Inputs are followed in order, producers first: B needs A, giving A B. C then needs A,
         // already reported, so C and finally D follow.
         return walk(t.g, BottomUpInputWalker(t.g, t.d, false));
       },
       "A B C D"},
      {"breadth-first inputs of the diamond's D",
       [] {
         Diamond t;
         // D comes first, then its direct producers in input order, then A once, although both B
         // and C lead to it.
         return walk(t.g, BreadthFirstInputWalker(t.g, t.d, true));
       },
       "D B C A"},
      {"subgraph of G{X{Y}, Z}",
       [] {
         Graph g;
         const int grp = g.addNode("G", 0, 0, kRoot);
         const int x = g.addNode("X", 0, 0, grp);
         g.addNode("Y", 0, 0, x);
         g.addNode("Z", 0, 0, grp);
         g.addNode("other", 0, 0, kRoot);
         // Children come before their parent and siblings in the order they were added. The node
         // "other" lies outside G and does not appear.
         return walk(g, BottomUpSubgraphWalker(g, grp));
       },
       "Y X Z G"},
      {"walkers on an invalid node",
       [] {
         Diamond t;
         BottomUpInputWalker bu(t.g, Graph::kInvalidNodeRef, true);
         BreadthFirstInputWalker bf(t.g, Graph::kInvalidNodeRef, true);
         BottomUpSubgraphWalker sw(t.g, 42);
         // Calling next on a walker that is already invalid must leave it invalid. The three flags
         // are added up, so 0 means that none is valid.
         bu.next();
         bf.next();
         sw.next();
         return std::to_string(bu.valid() + bf.valid() + sw.valid());
       },
       "0"},
      {"walkUp along root -> G -> C",
       [] {
         Graph g;
         g.setNodeName(kRoot, "root");
         g.addInput(kRoot, "p", -1);
         const int grp = g.addNode("G", 1, 0, kRoot);
         const int c = g.addNode("C", 1, 0, grp);
         // G's parent is the root, so this down edge starts at the root's input "p".
         g.addDownEdge(0, grp, 0);
         g.addDownEdge(0, c, 0);
         int n = c, k = 0;
         // One call follows both down edges, from C through G to the root, not just a single
         // level.
         const bool moved = g.walkUp(n, k);
         return std::to_string(moved) + " " + pair(g, n, k);
       },
       "1 root 0"},
      {"walkUp and walkDown without a source, walkUp on a regular one",
       [] {
         Diamond t;
         const int e = t.g.addNode("E", 1, 0, kRoot);
         int n1 = e, k1 = 0, n2 = t.b, k2 = 0, n3 = t.a, k3 = 0;
         // E's input is unfed, B's is fed by a regular edge, and no up edge feeds A's output. All
         // three calls return false and must leave node and port as they were.
         const bool m1 = t.g.walkUp(n1, k1), m2 = t.g.walkUp(n2, k2), m3 = t.g.walkDown(n3, k3);
         return std::to_string(m1) + " " + pair(t.g, n1, k1) + " " + std::to_string(m2) + " " +
                pair(t.g, n2, k2) + " " + std::to_string(m3) + " " + pair(t.g, n3, k3);
       },
       "0 E 0 0 B 0 0 A 0"},
      {"walkToSourceNode through a group output",
       [] {
         GroupOut t;
         int n = t.b, k = 0;
         // Crosses the regular edge from B to G's output, then goes down the up edge to A, whose
         // output begins the chain.
         const bool moved = t.g.walkToSourceNode(n, k);
         return std::to_string(moved) + " " + pair(t.g, n, k);
       },
       "1 A 0"},
      {"walkAcross stops at the group output",
       [] {
         GroupOut t;
         int n = t.b, k = 0;
         const bool moved = t.g.walkAcross(n, k);
         return std::to_string(moved) + " " + pair(t.g, n, k);
       },
       "1 G 0"},
      {"precedes across groups, with and without the flag",
       [] {
         GroupOut t;
         // A reaches B through G's output, which counts with the flag set. Without it only edges
         // between siblings count, so G precedes B but A does not.
         return std::to_string(t.g.precedes(t.a, t.b, true)) +
                std::to_string(t.g.precedes(t.a, t.b, false)) +
                std::to_string(t.g.precedes(t.grp, t.b, false));
       },
       "101"},
      {"a node precedes itself",
       [] {
         Diamond t;
         return std::to_string(t.g.precedes(t.c, t.c, true)) +
                std::to_string(t.g.precedes(t.c, t.c, false)) +
                std::to_string(t.g.precedes(t.d, t.a, true));
       },
       "110"},
      {"contains",
       [] {
         GroupOut t;
         // The root contains A through G, so depth does not matter. A node does not contain
         // itself.
         return std::to_string(t.g.contains(kRoot, t.a)) + std::to_string(t.g.contains(kRoot, t.b)) +
                std::to_string(t.g.contains(t.grp, t.a)) + std::to_string(t.g.contains(t.a, t.a)) +
                std::to_string(t.g.contains(t.grp, t.b)) + std::to_string(t.g.contains(t.a, kRoot));
       },
       "111000"},
  };
  // The lambdas run here, each on a graph of its own, so one failing row does not affect the
  // others.
  for (const Row &row : rows) EXPECT_EQ(row.run(), row.expected) << row.what;
}
