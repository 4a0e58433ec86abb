// Joining the render graph by names and port groups, the reports of failed
// name checks, and purge.
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <pyx/graph.h>
#include <pyx/report.h>

#include "pyxtest.h"

using namespace Velmont::Pyx;

namespace {

const int kRoot = Graph::kRootNodeRef;

// Builds the text that pyxAssertReport writes, without the file and line head. It does not turn
// "%" into "\%", so a condition passed here must hold no "%"; a message may, since messages are
// reported unchanged.
std::string assertion(const std::string &condition, const std::string &message) {
  return "[ !! ] Assertion '" + condition + "' failed: " + message;
}

// Strips the "[file:line] " head of a report after checking its form.
std::string reportText(const MessageCapture::Message &m, const char *file) {
  // EXPECT is used rather than ASSERT because gtest's ASSERT macros need a function that returns
  // void, and this one returns the text.
  EXPECT_EQ(m.type, QtCriticalMsg);
  const std::string text = m.text.toStdString();
  std::smatch match;
  // regex_match must cover the whole text and "." matches no line break, so a report spread over
  // two lines fails here too. "[unit.cpp:12] x" gives "unit.cpp" as group 1 and "x" as group 3;
  // the line number is matched but not compared, so moving code in the reporting file breaks no
  // test.
  if (!std::regex_match(text, match, std::regex(R"(\[([^:\]]+):(\d+)\] (.*))"))) {
    ADD_FAILURE() << "not a report line: " << text;
    return text;
  }
  EXPECT_EQ(match[1].str(), file);
  return match[3].str();
}

// Every edge as "src:out->dst:in", live edges only.
std::string edges(const Graph &g) {
  std::string out;
  // Walks the edge ids upwards, so the expected strings fix the order in which edges were made as
  // well as their ends.
  for (int e = 0; e < g.numEdgesGlobal(); e++) {
    if (!g.isValidEdge(e)) continue;
    if (!out.empty()) out += ' ';
    out += std::to_string(g.edgeSourceNode(e)) + ':' + std::to_string(g.edgeSourceIndex(e)) +
           "->" + std::to_string(g.edgeDestNode(e)) + ':' + std::to_string(g.edgeDestIndex(e));
  }
  return out;
}

// Ports are added one by one, so a port's index is its position in the list given here. The tests'
// numbers rest on this and on node ids counting up from the root's 0: the first node added is 1.
int namedNode(Graph &g, const char *name, std::vector<const char *> inputs,
              std::vector<const char *> outputs, int parent = kRoot) {
  const int n = g.addNode(name, 0, 0, parent);
  for (const char *in : inputs) g.addInput(n, in, Graph::kInvalidGroupRef);
  for (const char *out : outputs) g.addOutput(n, out, Graph::kInvalidGroupRef);
  return n;
}

}  // namespace

TEST(Report, LineForm) {
  MessageCapture capture;
  // Covers a path with directories, a "%" in the condition, which gains a backslash, and "%1" in
  // the message, which must come out as it went in rather than be taken for a QString::arg
  // placeholder.
  pyxAssertReport("/some/where/unit.cpp", 12, "a % b == 0", "value %1 of 100%");
  pyxAssertReport("bare.cpp", 3, "x", "");
  pyxReport(QtWarningMsg, "gl/thing.cpp", 7, "plain text");
  ASSERT_EQ(capture.messages().size(), 3u);
  EXPECT_EQ(capture.texts()[0],
            "[unit.cpp:12] [ !! ] Assertion 'a \\% b == 0' failed: value %1 of 100%");
  EXPECT_EQ(capture.texts()[1], "[bare.cpp:3] [ !! ] Assertion 'x' failed: ");
  EXPECT_EQ(capture.texts()[2], "[thing.cpp:7] plain text");
  EXPECT_EQ(capture.messages()[0].type, QtCriticalMsg);
  EXPECT_EQ(capture.messages()[2].type, QtWarningMsg);
  EXPECT_FALSE(PYX_ASSERT(1 + 1 == 3, "sum"));
  EXPECT_TRUE(PYX_ASSERT(1 + 1 == 2, "sum"));
  // Four messages, not five: the failed check adds one to the three above and the check that holds
  // adds none.
  ASSERT_EQ(capture.messages().size(), 4u);
  EXPECT_EQ(reportText(capture.messages()[3], "connect_test.cpp"),
            assertion("1 + 1 == 3", "sum"));
}

// Each row acts on: root input "p"; group G (input "p", output "o") holding
// X (input "x" fed from G's "p", output "o") and Y (input "x", output "o");
// top-level S (output "s") and T (input "t" and input "s" fed by S).
TEST(Connect, ByNameFormsAndTheirReports) {
  // PYX_ASSERT reports its condition as source text, so these strings must match the checks in
  // graphconnect.cpp character for character; renaming a variable in such a check changes the
  // expected report.
  const std::string kOut = "isValidOutput(srcNode, findOutput(srcNode, srcOutputName))";
  const std::string kIn = "isValidInput(dstNode, findInput(dstNode, dstInputName))";
  const std::string kChildNode = "isValidNode(childNode)";
  const std::string kChildIn = "isValidInput(childNode, findInput(childNode, childInputName))";
  const std::string kParentIn =
      "isValidInput(parentNode(childNode), findInput(parentNode(childNode), parentInputName))";
  struct Nodes {
    int grp, x, y, s, t;
  };
  // One call and its outcome: whether an edge is added, and the exact reports in order. prepare,
  // when given, changes the graph before the edges are counted, so what it adds or removes is not
  // put down to the call.
  struct Row {
    const char *what;
    std::function<int(Graph &, const Nodes &)> call;
    bool added;
    std::vector<std::string> reports;
    std::function<void(Graph &, const Nodes &)> prepare = nullptr;
  };
  // A refused edge gives -1 with no report when the names are good (fed input, cycle). Failed name
  // checks do not stop the later ones: node 99 fails all three down-edge checks, while the root
  // fails just the parent check, being a valid node with an input "p" but no parent.
  const std::vector<Row> rows = {
      {"a regular edge by name", [](Graph &g, const Nodes &n) { return g.addEdgeByName(n.s, "s", n.t, "t"); },
       true, {}},
      {"an input fed already",
       [](Graph &g, const Nodes &n) { return g.addEdgeByName(n.s, "s", n.t, "s"); }, false, {}},
      {"a cycle", [](Graph &g, const Nodes &n) { return g.addEdgeByName(n.t, "t2", n.s, "back"); },
       false, {}},
      {"a missing output",
       [](Graph &g, const Nodes &n) { return g.addEdgeByName(n.s, "nope", n.t, "t"); }, false,
       {assertion(kOut, "Source output 'nope' is not valid")}},
      {"a missing output and input",
       [](Graph &g, const Nodes &n) { return g.addEdgeByName(n.s, "a%1", n.t, "b"); }, false,
       {assertion(kOut, "Source output 'a%1' is not valid"),
        assertion(kIn, "Dest input 'b' is not valid")}},
      {"a removed source node",
       [](Graph &g, const Nodes &n) { return g.addEdgeByName(n.s, "s", n.t, "t"); }, false,
       {assertion(kOut, "Source output 's' is not valid")},
       [](Graph &g, const Nodes &n) { g.removeNode(n.s); }},
      {"a down edge by name",
       [](Graph &g, const Nodes &n) { return g.addDownEdgeByName("p", n.y, "x"); }, true, {}},
      {"a down edge into a fed input",
       [](Graph &g, const Nodes &n) { return g.addDownEdgeByName("p", n.x, "x"); }, false, {}},
      {"a down edge from a missing parent input",
       [](Graph &g, const Nodes &n) { return g.addDownEdgeByName("q", n.y, "x"); }, false,
       {assertion(kParentIn, "Parent 'q' Child 'x'")}},
      {"a down edge to a missing child input",
       [](Graph &g, const Nodes &n) { return g.addDownEdgeByName("p", n.y, "z"); }, false,
       {assertion(kChildIn, "Parent 'p' Child 'z'")}},
      {"a down edge to a node that does not exist",
       [](Graph &g, const Nodes &) { return g.addDownEdgeByName("p", 99, "x"); }, false,
       {assertion(kChildNode, "Parent 'p' Child 'x'"), assertion(kChildIn, "Parent 'p' Child 'x'"),
        assertion(kParentIn, "Parent 'p' Child 'x'")}},
      {"a down edge to the root",
       [](Graph &g, const Nodes &) { return g.addDownEdgeByName("p", kRoot, "p"); }, false,
       {assertion(kParentIn, "Parent 'p' Child 'p'")}},
      {"an up edge by name",
       [](Graph &g, const Nodes &n) { return g.addUpEdgeByName("o", n.x, "o"); }, true, {}},
      {"an up edge into a fed output",
       [](Graph &g, const Nodes &n) { return g.addUpEdgeByName("o", n.y, "o"); }, false, {},
       [](Graph &g, const Nodes &n) { g.addUpEdge(0, n.x, 0); }},
      {"up edges with missing names or nodes, unreported",
       [](Graph &g, const Nodes &n) {
         // All four calls must give -1. The first other value is returned so that the mismatch
         // shows it, and any message from these calls lands in the row's capture and fails the
         // empty report list.
         const int results[] = {g.addUpEdgeByName("none", n.x, "o"),
                                g.addUpEdgeByName("o", n.x, "none"),
                                g.addUpEdgeByName("o", kRoot, "o"), g.addUpEdgeByName("o", -5, "o")};
         for (int r : results)
           if (r != -1) return r;
         return -1;
       },
       false, {}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    // A fresh graph per row keeps the rows independent. The ids come out as G 1, X 2, Y 3, S 4 and
    // T 5.
    Graph g;
    g.addInput(kRoot, "p", -1);
    Nodes n;
    n.grp = namedNode(g, "G", {"p"}, {"o"});
    n.x = namedNode(g, "X", {"x"}, {"o"}, n.grp);
    n.y = namedNode(g, "Y", {"x"}, {"o"}, n.grp);
    n.s = namedNode(g, "S", {"back"}, {"s"});
    n.t = namedNode(g, "T", {"t", "s"}, {"t2"});
    // Edge 0 feeds X's "x" and edge 1 feeds T's "s"; the rows about fed inputs and the cycle
    // depend on them.
    ASSERT_GE(g.addDownEdge(0, n.x, 0), 0);
    ASSERT_GE(g.addEdge(n.s, 0, n.t, 1), 0);
    if (row.prepare) row.prepare(g, n);
    const int before = g.numEdgesGlobal();
    int result;
    std::vector<std::string> reports;
    {
      // The capture lives just around the call, so messages from building the graph are not
      // counted as the row's reports.
      MessageCapture capture;
      result = row.call(g, n);
      for (const auto &m : capture.messages()) reports.push_back(reportText(m, "graphconnect.cpp"));
    }
    EXPECT_EQ(reports, row.reports);
    // A new edge takes the next free id, which equals the count before the call: with edges 0 and
    // 1 present, the added edge is 2.
    EXPECT_EQ(result, row.added ? before : -1);
    EXPECT_EQ(g.numEdgesGlobal(), before + row.added);
    if (row.added) {
      EXPECT_TRUE(g.isValidEdge(result));
    }
  }
}

TEST(Connect, ConnectByName) {
  Graph g;
  const int src = namedNode(g, "src", {}, {"a", "b"});
  const int dst = namedNode(g, "dst", {"b", "c", "a"}, {});
  g.connectByName(src, dst);
  // Edges follow the order of dst's inputs, not src's outputs: "b" (input 0) is joined first, from
  // output 1, then "a" (input 2) from output 0. Input "c" has no namesake and stays unfed.
  EXPECT_EQ(edges(g), "1:1->2:0 1:0->2:2");
  EXPECT_EQ(g.inputSource(dst, 1), -1);
  // Repeating the call adds nothing, because both matching inputs are fed already.
  g.connectByName(src, dst);
  EXPECT_EQ(g.numEdgesGlobal(), 2);

  // An output that feeds its group's output takes no regular edge: the next
  // output of the same name is joined instead.
  Graph h;
  const int grp = namedNode(h, "G", {}, {"v"});
  const int inner = namedNode(h, "I", {}, {"v", "v"}, grp);
  const int sib = namedNode(h, "S", {"v"}, {}, grp);
  ASSERT_GE(h.addUpEdge(0, inner, 0), 0);
  h.connectByName(inner, sib);
  // inputSource gives an edge id, not a node: edge 0 is the up edge, edge 1 the new one, which
  // leaves from the second "v".
  EXPECT_EQ(h.inputSource(sib, 0), 1);
  EXPECT_EQ(h.edgeSourceIndex(1), 1);
  h.connectByName(99, sib);  // no such node: nothing happens
  EXPECT_EQ(h.numEdgesGlobal(), 2);
}

TEST(Connect, ConnectGroups) {
  Graph g;
  const int src = g.addNode("src", 0, 0, kRoot);
  const int dst = g.addNode("dst", 0, 0, kRoot);
  const int colour = g.addOutputGroup(src, "colour");
  const int in = g.addInputGroup(dst, "in");
  g.addOutput(src, "v", colour);  // 0
  g.addOutput(src, "v", -1);      // 1
  g.addOutput(src, "w", -1);      // 2
  g.addInput(dst, "v", in);       // 0
  g.addInput(dst, "v", -1);       // 1
  g.addInput(dst, "w", in);       // 2
  // Just output 0 is in "colour", and it matches input 0. Input 2, "w", is also in the group but
  // finds no "w" on the other side.
  g.connectNamedGroups(src, "colour", dst, "in");
  EXPECT_EQ(edges(g), "1:0->2:0");
  // A group name that does not exist selects the ports in no group.
  g.connectNamedGroups(src, "missing", dst, "missing");
  EXPECT_EQ(edges(g), "1:0->2:0 1:1->2:1");
  // The ungrouped outputs are "v" (1) and "w" (2). Input 0 is fed already, so "w" into input 2 is
  // the one edge added.
  g.connectGroups(src, -1, dst, in);
  EXPECT_EQ(edges(g), "1:0->2:0 1:1->2:1 1:2->2:2");
}

TEST(Connect, ConnectDownAndUpByName) {
  Graph g;
  const int grp = namedNode(g, "G", {"x", "y", "x"}, {"out", "other", "third"});
  const int a = namedNode(g, "A", {"y", "x", "z"}, {"out", "other"}, grp);
  const int b = namedNode(g, "B", {"x"}, {"out", "third"}, grp);
  const int c = namedNode(g, "C", {}, {"third"}, b);
  // G has two inputs named "x", and A's "x" takes the first, index 0. A's "z" has no namesake in G
  // and stays unfed.
  g.connectDownByName(a);
  EXPECT_EQ(edges(g), "1:1->2:0 1:0->2:1");
  g.connectDownByName(a);
  EXPECT_EQ(g.numEdgesGlobal(), 2) << "every named input of A is fed already";

  // C lies inside B, so its "third" goes to B's output 1, as edge 2. This must come before B
  // itself is joined to G, for the chain from C up to G to be complete.
  g.connectUpByName(c);
  EXPECT_EQ(g.outputSource(b, 1), 2);
  g.connectUpByName(a);
  // G's "out" is fed by A already; B's "third", fed from inside B, goes on
  // up to G's "third".
  g.connectUpByName(b);
  EXPECT_EQ(edges(g), "1:1->2:0 1:0->2:1 4:0->3:1 2:0->1:0 2:1->1:1 3:1->1:2");
  EXPECT_EQ(g.numOutputDestinations(b, 0), 0);
  EXPECT_NE(g.outputSource(grp, 2), -1);
  // The root has no parent to join to, so both calls leave the six edges as they are.
  g.connectUpByName(kRoot);
  g.connectDownByName(kRoot);
  EXPECT_EQ(g.numEdgesGlobal(), 6);
}

TEST(Connect, PurgeRenumbers) {
  // Nothing removed: nothing changes.
  Graph g;
  const int a = namedNode(g, "a", {"i"}, {"o"});
  const int b = namedNode(g, "b", {"i"}, {"o"});
  g.addEdge(a, 0, b, 0);
  g.setNodeValue(b, 7);
  g.purge();
  EXPECT_EQ(g.numNodesGlobal(), 3);
  EXPECT_EQ(edges(g), "1:0->2:0");
  EXPECT_EQ(g.nodeValue(b), 7);

  // Nodes 0 (root), 1, 2, 3 with 2 removed: node 3 becomes node 2.
  Graph h;
  const int n1 = namedNode(h, "one", {"i"}, {"o"});
  const int n2 = namedNode(h, "two", {"i"}, {"o"});
  const int n3 = namedNode(h, "three", {"i"}, {"o"});
  const int child = namedNode(h, "child", {"i"}, {}, n3);
  h.addEdge(n1, 0, n2, 0);
  h.addEdge(n1, 0, n3, 0);
  h.addDownEdge(0, child, 0);
  h.setNodeValue(n3, 5);
  // Removing node 2 also ends edge 0, which led into it; edges 1 and 2 remain and become 0 and 1
  // in the purge.
  h.removeNode(n2);
  h.purge();
  EXPECT_EQ(h.numNodesGlobal(), 4);
  EXPECT_EQ(h.numEdgesGlobal(), 2);
  // From here the checks use literal ids, because purge makes the earlier ones stale: n3 still
  // holds 3, which is now the id of "child".
  EXPECT_EQ(h.nodeName(2), "three");
  EXPECT_EQ(h.nodeValue(2), 5);
  EXPECT_EQ(h.parentNode(3), 2);
  EXPECT_EQ(h.getNode(0, 2), 3);
  EXPECT_EQ(h.getNode(1, kRoot), 2);
  EXPECT_EQ(h.indexOfNode(2), 1);
  EXPECT_EQ(edges(h), "1:0->2:0 2:0->3:0");
  // The edge ids kept by the ports must be renumbered too. Edge 0 now runs from node 1 to node 2,
  // and edge 1 from node 2's input down to node 3.
  EXPECT_EQ(h.outputDestination(1, 0, 0), 0);
  EXPECT_EQ(h.inputSource(2, 0), 0);
  EXPECT_EQ(h.inputDestination(2, 0, 0), 1);
  EXPECT_EQ(h.inputSource(3, 0), 1);
  EXPECT_EQ(h.findNode("three", kRoot), 2);
}
