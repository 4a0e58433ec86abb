// The Graphviz dump of render graphs, read back by Graphviz's own parser,
// and the executable and resource paths.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <random>
#include <regex>
#include <set>
#include <sstream>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <pyx/core.h>
#include <pyx/graph.h>

#include "pyxtest.h"

using namespace Velmont::Pyx;

namespace {

// A copy of this program run with PYX_PATHS_CHILD set prints its two paths
// and ends before any test runs.
const bool kChild = [] {
  // The lambda runs while this constant is initialised, before main(), so an ordinary run gets
  // false here and goes on to its tests.
  if (!getenv("PYX_PATHS_CHILD")) return false;
  printf("%s\n%s\n", executablePath().toLocal8Bit().constData(),
         resourcesPath().toLocal8Bit().constData());
  // _exit() does not flush stdio buffers, and output to a pipe is buffered, so without this flush
  // the parent would read nothing.
  fflush(stdout);
  _exit(0);
}();

// Reads the command's output to its end before pclose() waits for it. The status is the raw wait
// status, 0 for a clean exit, or -1 with empty text when the pipe cannot be opened.
std::string RunCommand(const std::string &command, int *status) {
  FILE *pipe = popen(command.c_str(), "r");
  if (!pipe) {
    *status = -1;
    return {};
  }
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) text.append(buf, n);
  *status = pclose(pipe);
  return text;
}

std::vector<std::string> Dump(const Graph &g) {
  MessageCapture capture;
  dumpAsGraphviz(&g);
  // A message of another type fails the test, but its text is still returned with the rest.
  for (const auto &m : capture.messages()) EXPECT_EQ(m.type, QtDebugMsg);
  return capture.texts();
}

using Pair = std::pair<std::string, std::string>;

// Graphviz reads the dump: its canonical form gives the node and edge sets.
void ReadWithDot(const std::vector<std::string> &lines, std::set<std::string> *nodes,
                 std::set<Pair> *edges) {
  // A failed ASSERT leaves only this function; the caller carries on with whatever the two sets
  // hold by then.
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const std::string path = dir.filePath("graph.dot").toStdString();
  {
    // The file lives in its own block so that it is closed, and its buffer written out, before dot
    // opens it.
    QFile f(QString::fromStdString(path));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    for (const std::string &l : lines) f.write((l + "\n").c_str());
  }
  int status = 0;
  // Standard error is folded into the output so that dot's complaint appears in the failure text.
  const std::string canon = RunCommand("dot -Tcanon " + path + " 2>&1", &status);
  ASSERT_EQ(status, 0) << "dot refused the dump (scripts/setup.sh installs graphviz):\n" << canon;
  // Quotes are optional because dot drops them where a name does not need them. Lines that fit
  // neither pattern, such as the braces and the graph attributes, are passed over.
  const std::regex node("^\\t\"?([A-Za-z0-9_]*)\"?;$"), edge("^\\t\"?([A-Za-z0-9_]*)\"? -> \"?([A-Za-z0-9_]*)\"?;$");
  std::istringstream in(canon);
  std::string l;
  std::smatch m;
  while (std::getline(in, l)) {
    if (std::regex_match(l, m, edge)) {
      // The canonical form lists a node on its own only when no edge names it.
      edges->insert({m[1], m[2]});
      nodes->insert(m[1]);
      nodes->insert(m[2]);
    } else if (std::regex_match(l, m, node))
      nodes->insert(m[1]);
  }
}

}  // namespace

TEST(GraphDump, NewGraph) {
  Graph g;
  EXPECT_EQ(Dump(g), (std::vector<std::string>{"digraph \"Pyx\" {", "  rankdir=LR;", " ",
                                               "  // Nodes", " ", "  // Edges", "}"}));
}

TEST(GraphDump, OneLinePerNodePairAndNothingInsideGroups) {
  Graph g;
  const int a = g.addNode("A", 0, 2, Graph::kRootNodeRef);
  const int b = g.addNode("B", 2, 0, Graph::kRootNodeRef);
  const int group = g.addNode("G", 1, 0, Graph::kRootNodeRef);
  const int inner = g.addNode("Inner", 1, 1, group);
  ASSERT_GE(g.addEdge(a, 0, b, 0), 0);
  // A second edge between the same two nodes, on other ports; the dump still has a single A to B
  // line.
  ASSERT_GE(g.addEdge(a, 1, b, 1), 0);
  ASSERT_GE(g.addEdge(a, 0, group, 0), 0);
  // This edge and the Inner node lie inside G, so neither appears in the expected dump.
  ASSERT_GE(g.addDownEdge(0, inner, 0), 0);
  const int out = g.addOutput(Graph::kRootNodeRef, "result", Graph::kInvalidGroupRef);
  ASSERT_GE(g.addUpEdge(out, a, 1), 0);
  EXPECT_EQ(Dump(g), (std::vector<std::string>{
                         "digraph \"Pyx\" {", "  rankdir=LR;", " ", "  // Nodes", "  \"A\";",
                         "  \"B\";", "  \"G\";", " ", "  // Edges", "  \"A\" -> \"B\";",
                         "  \"A\" -> \"G\";", "  \"A\" -> \"\";", "}"}))
      << "an up edge into the root's output leads to the root, named \"\"";
  g.removeNode(b);
  const std::vector<std::string> after = Dump(g);
  EXPECT_EQ(std::count(after.begin(), after.end(), "  \"B\";"), 0) << "removed nodes are gone";
}

TEST(GraphDump, RandomGraphsReadBackByGraphviz) {
  // The fixed seed repeats the same graphs on each run, so a failing round number can be
  // reproduced.
  std::mt19937 random(20240611);
  for (int round = 0; round < 25; round++) {
    Graph g;
    const int n = 1 + int(random() % 9);
    std::vector<int> nodes;
    std::set<std::string> names;
    for (int i = 0; i < n; i++) {
      const std::string name = "n" + std::to_string(i);
      nodes.push_back(g.addNode(QString::fromStdString(name), 4, 3, Graph::kRootNodeRef));
      names.insert(name);
    }
    // Edges only from earlier to later nodes, so none is refused as a cycle.
    std::set<Pair> pairs;
    for (int e = 0; e < 3 * n; e++) {
      const int s = int(random() % n), d = int(random() % n);
      // This drops self-edges as well as backward ones, so a graph of one node gets no edges.
      if (s >= d) continue;
      // The ports stay within the three outputs and four inputs given to addNode(). Only an
      // accepted edge is recorded, and the set keeps a repeated pair once, as the dump should.
      if (g.addEdge(nodes[s], int(random() % 3), nodes[d], int(random() % 4)) >= 0)
        pairs.insert({"n" + std::to_string(s), "n" + std::to_string(d)});
    }
    // A group whose child is joined inside it adds one node and no edge.
    const int group = g.addNode("grp", 1, 1, Graph::kRootNodeRef);
    const int child = g.addNode("child", 1, 1, group);
    g.addDownEdge(0, child, 0);
    g.addUpEdge(0, child, 0);
    names.insert("grp");

    const std::vector<std::string> lines = Dump(g);
    std::set<std::string> printed;
    size_t edgeLines = 0;
    for (const std::string &l : lines)
      if (l.find(" -> ") != std::string::npos) {
        edgeLines++;
        printed.insert(l);
      }
    // The set drops repeated lines, so the two sizes agree only when no edge line occurs twice.
    EXPECT_EQ(edgeLines, printed.size()) << "each pair printed once";
    EXPECT_EQ(edgeLines, pairs.size()) << "one line per node pair";

    std::set<std::string> dotNodes;
    std::set<Pair> dotEdges;
    ReadWithDot(lines, &dotNodes, &dotEdges);
    EXPECT_EQ(dotNodes, names) << "round " << round;
    EXPECT_EQ(dotEdges, pairs) << "round " << round;
  }
}

TEST(ResourcePaths, CopiedProgramFindsItsOwnFolder) {
  char self[4096];
  // readlink() does not terminate the string, so one byte is held back for the zero written below.
  const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(len, 0);
  self[len] = 0;
  EXPECT_EQ(executablePath().toStdString(), std::string(self));

  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString copy = dir.filePath("copied_test");
  ASSERT_TRUE(QFile::copy(QString::fromLocal8Bit(self), copy));
  // A folder reached through a link: the resource folder is the canonical one.
  const QString link = dir.filePath("link");
  ASSERT_TRUE(QFile::link(dir.path(), link));
  // The copy sits alone in the temporary folder, so the loader is pointed at the original
  // program's folder for libraries kept there.
  const std::string libs = QFileInfo(QString::fromLocal8Bit(self)).path().toStdString();
  int status = 0;
  const std::string out = RunCommand("PYX_PATHS_CHILD=1 LD_LIBRARY_PATH='" + libs + "' '" +
                                  (link + "/copied_test").toStdString() + "'",
                              &status);
  ASSERT_EQ(status, 0) << out;
  // The temporary folder may itself be reached through a link, so the expected paths start from
  // its canonical form. The child is started as link/copied_test, yet neither printed path may
  // contain the link.
  const std::string real = QFileInfo(dir.path()).canonicalFilePath().toStdString();
  EXPECT_EQ(out, real + "/copied_test\n" + real + "/Resources\n");
}

TEST(ResourcePaths, SetAndReset) {
  const QString fallback = QFileInfo(executablePath()).canonicalPath() + "/Resources";
  EXPECT_EQ(resourcesPath(), fallback);
  // The override lasts beyond this call, so the test ends by checking that the fallback is in
  // force again.
  setResourcesPath("/y/res");
  EXPECT_EQ(resourcesPath(), "/y/res");
  setResourcesPath("");
  EXPECT_EQ(resourcesPath(), fallback);
}
