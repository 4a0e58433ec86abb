// Joining the render graph by port names and port groups, as graph files
// name their connections, and compaction after removals.
#include <pyx/report.h>

#include "graphdata.h"

namespace Velmont::Pyx {

namespace {

// findInput() does not test its node index, so an invalid node is answered here with -1, the same
// result as an unknown name. Callers then have one failure value to handle.
int inputOf(const Graph &g, int node, const QString &name) {
  return g.isValidNode(node) ? g.findInput(node, name) : -1;
}

int outputOf(const Graph &g, int node, const QString &name) {
  return g.isValidNode(node) ? g.findOutput(node, name) : -1;
}

// The root's parent is -1, so the root and an invalid node both come out as kInvalidNodeRef.
// inputOf() and outputOf() turn that into -1 again, which lets callers chain the lookups without a
// test in between.
int parentOf(const Graph &g, int node) {
  return g.isValidNode(node) ? g.parentNode(node) : Graph::kInvalidNodeRef;
}

}  // namespace

// A name that gives no valid port is reported; the edge is then refused
// rather than made with the failed lookup's -1.
int Graph::addEdgeByName(int srcNode, const QString &srcOutputName, int dstNode,
                         const QString &dstInputName) {
  const int output = outputOf(*this, srcNode, srcOutputName);
  const int input = inputOf(*this, dstNode, dstInputName);
  // Both ends are tested before returning, so a call with two wrong names gives two reports
  // instead of stopping at the first.
  bool ok = true;
  if (!isValidOutput(srcNode, output)) {
    pyxAssertReport(__FILE__, __LINE__, "isValidOutput(srcNode, findOutput(srcNode, srcOutputName))",
                    QStringLiteral("Source output '%1' is not valid").arg(srcOutputName));
    ok = false;
  }
  if (!isValidInput(dstNode, input)) {
    pyxAssertReport(__FILE__, __LINE__, "isValidInput(dstNode, findInput(dstNode, dstInputName))",
                    QStringLiteral("Dest input '%1' is not valid").arg(dstInputName));
    ok = false;
  }
  return ok ? addEdge(srcNode, output, dstNode, input) : kInvalidEdgeRef;
}

int Graph::addDownEdgeByName(const QString &parentInputName, int childNode,
                             const QString &childInputName) {
  const QString message =
      QStringLiteral("Parent '%1' Child '%2'").arg(parentInputName, childInputName);
  const int parent = parentOf(*this, childNode);
  const int childInput = inputOf(*this, childNode, childInputName);
  const int parentInput = inputOf(*this, parent, parentInputName);
  bool ok = true;
  // An invalid childNode fails all three tests, because its input and its parent are both looked
  // up from it, so that one mistake gives three reports. The root fails the last test, having no
  // parent.
  if (!isValidNode(childNode)) {
    pyxAssertReport(__FILE__, __LINE__, "isValidNode(childNode)", message);
    ok = false;
  }
  if (!isValidInput(childNode, childInput)) {
    pyxAssertReport(__FILE__, __LINE__, "isValidInput(childNode, findInput(childNode, childInputName))",
                    message);
    ok = false;
  }
  if (!isValidInput(parent, parentInput)) {
    pyxAssertReport(__FILE__, __LINE__,
                    "isValidInput(parentNode(childNode), findInput(parentNode(childNode), "
                    "parentInputName))",
                    message);
    ok = false;
  }
  return ok ? addDownEdge(parentInput, childNode, childInput) : kInvalidEdgeRef;
}

int Graph::addUpEdgeByName(const QString &parentOutputName, int childNode,
                           const QString &childOutputName) {
  const int childOutput = outputOf(*this, childNode, childOutputName);
  const int parentOutput = outputOf(*this, parentOf(*this, childNode), parentOutputName);
  // Unlike the other two by-name forms, a failed lookup here is refused without a report.
  if (childOutput < 0 || parentOutput < 0) return kInvalidEdgeRef;
  return addUpEdge(parentOutput, childNode, childOutput);
}

namespace {

// Joins each unfed input of dstNode (of dstGroup when restricted) to the
// first output of srcNode (of srcGroup when restricted) of the same name
// that may take regular edges.
void connectOutputsToInputs(Graph &g, int srcNode, int srcGroup, int dstNode, int dstGroup,
                                   bool restricted) {
  if (!g.isValidNode(srcNode) || !g.isValidNode(dstNode)) return;
  for (int i = 0; i < g.numInputs(dstNode); i++) {
    // Group -1 selects the ports in no group, so it cannot also stand for "any group"; restricted
    // is a separate flag for that reason.
    if (restricted && g.inputGroup(dstNode, i) != dstGroup) continue;
    if (g.inputSource(dstNode, i) != Graph::kInvalidEdgeRef) continue;
    const QString name = g.inputName(dstNode, i);
    for (int o = 0; o < g.numOutputs(srcNode); o++) {
      if (restricted && g.outputGroup(srcNode, o) != srcGroup) continue;
      const int n = g.numOutputDestinations(srcNode, o);
      // An output whose first edge is not regular would be refused by addEdge(). Passing over it
      // before the name test lets a later output of the same name serve: with outputs 0 and 1 both
      // "color" and 0 feeding its group's output, the input is joined to output 1.
      if (n > 0 && !g.isRegularEdge(g.outputDestination(srcNode, o, 0))) continue;
      if (g.outputName(srcNode, o) != name) continue;
      // The result is ignored and the search ends either way: if addEdge() refuses because of a
      // loop, the input stays unfed and no later output of that name is tried.
      g.addEdge(srcNode, o, dstNode, i);
      break;
    }
  }
}

}  // namespace

void Graph::connectByName(int srcNode, int dstNode) {
  connectOutputsToInputs(*this, srcNode, kInvalidGroupRef, dstNode, kInvalidGroupRef, false);
}

void Graph::connectGroups(int srcNode, int srcOutputGroup, int dstNode, int dstInputGroup) {
  connectOutputsToInputs(*this, srcNode, srcOutputGroup, dstNode, dstInputGroup, true);
}

void Graph::connectNamedGroups(int srcNode, const QString &srcOutputGroupName, int dstNode,
                               const QString &dstInputGroupName) {
  // The group lookups below need valid nodes, so this test cannot be left to
  // connectOutputsToInputs(), which runs after them.
  if (!isValidNode(srcNode) || !isValidNode(dstNode)) return;
  connectGroups(srcNode, findOutputGroup(srcNode, srcOutputGroupName), dstNode,
                findInputGroup(dstNode, dstInputGroupName));
}

void Graph::connectDownByName(int childNode) {
  const int p = parentOf(*this, childNode);
  // Also covers an invalid childNode, so the port loops below can use both nodes without further
  // tests.
  if (!isValidNode(p)) return;
  for (int i = 0; i < numInputs(childNode); i++) {
    if (inputSource(childNode, i) != kInvalidEdgeRef) continue;
    const QString name = inputName(childNode, i);
    for (int j = 0; j < numInputs(p); j++) {
      if (numInputDestinations(p, j) > 0 && !isDownEdge(inputDestination(p, j, 0))) continue;
      if (inputName(p, j) != name) continue;
      addDownEdge(j, childNode, i);
      break;
    }
  }
}

void Graph::connectUpByName(int childNode) {
  const int p = parentOf(*this, childNode);
  if (!isValidNode(p)) return;
  // An output fed from inside the child (a group's) is joined too: that is
  // how a nested group's result reaches the outputs above it.
  for (int o = 0; o < numOutputs(childNode); o++) {
    const QString name = outputName(childNode, o);
    for (int j = 0; j < numOutputs(p); j++) {
      if (numOutputDestinations(p, j) > 0 && !isUpEdge(outputDestination(p, j, 0))) continue;
      if (outputName(p, j) != name) continue;
      // Two outputs of the child with one name both pick the same parent output. The first is
      // joined; the second is refused, as that output is then fed, and the break keeps it from
      // trying another.
      addUpEdge(j, childNode, o);
      break;
    }
  }
}

// ---- Compaction ------------------------------------------------------------

void Graph::purge() {
  // Old index to new index, with -1 for removed slots. With nodes 0, 1, 2, 3 and 1 removed,
  // nodeMap is 0, -1, 1, 2: survivors keep their order and close the gap.
  QVector<int> nodeMap(_d->nodes.size(), -1), edgeMap(_d->edges.size(), -1);
  int live = 0;
  for (int n = 0; n < _d->nodes.size(); n++)
    if (!_d->nodes[n].removed) nodeMap[n] = live++;
  QVector<GraphNode> nodes;
  nodes.reserve(live);
  live = 0;
  for (int e = 0; e < _d->edges.size(); e++)
    if (!_d->edges[e].removed) edgeMap[e] = live++;
  QVector<GraphEdge> edges;
  edges.reserve(live);

  // An unfed port's source is -1 and must not index edgeMap, hence the test. Destinations have
  // none: the lists of live nodes must name live edges only, as a removed one would be rewritten
  // to -1.
  auto renumberPorts = [&](QVector<GraphPort> &ports) {
    for (GraphPort &p : ports) {
      if (p.source != kInvalidEdgeRef) p.source = edgeMap[p.source];
      for (int &d : p.destinations) d = edgeMap[d];
    }
  };
  for (const GraphNode &old : std::as_const(_d->nodes)) {
    if (old.removed) continue;
    // A copy is renumbered, so the ports and children still held by the graph keep their old
    // indices until the swap.
    GraphNode n = old;
    renumberPorts(n.inputs);
    renumberPorts(n.outputs);
    for (int &c : n.children) c = nodeMap[c];
    if (n.parent != kInvalidNodeRef) n.parent = nodeMap[n.parent];
    nodes.append(std::move(n));
  }
  for (const GraphEdge &old : std::as_const(_d->edges)) {
    if (old.removed) continue;
    GraphEdge e = old;
    // Only the node ends change. Ports are not compacted here, so srcIndex and dstIndex stay
    // right.
    e.srcNode = nodeMap[e.srcNode];
    e.dstNode = nodeMap[e.dstNode];
    edges.append(e);
  }
  // Built aside and swapped in: running out of memory above leaves the
  // graph as it was.
  _d->nodes.swap(nodes);
  // Neither swap allocates, so no failure can come between them and leave new nodes beside old
  // edges.
  _d->edges.swap(edges);
}

}  // namespace Velmont::Pyx
