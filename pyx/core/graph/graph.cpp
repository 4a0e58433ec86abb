// The render graph's data model: nodes, ports, groups and edges, their
// queries, and the operations that add, connect, cut and remove.
#include <vector>

#include "graphdata.h"

namespace Velmont::Pyx {

Graph::Graph() : _d(std::make_unique<Private>()) {
  // The root must exist before any other node, because addNode() enters each new node in its
  // parent's children list.
  _d->nodes.append(GraphNode());  // the root: name "", parent -1, value -1
}

// Defined here, where Private is a complete type, which unique_ptr needs in order to delete it.
Graph::~Graph() = default;

// ---- Sizes and indices ---------------------------------------------------

int Graph::numNodes(int parent) const { return cd().nodes[parent].children.size(); }
// Here i is a position among the children and the result is a node index. Positions shift when a
// sibling is removed; node indices do not.
int Graph::getNode(int i, int parent) const { return cd().nodes[parent].children[i]; }
int Graph::parentNode(int node) const { return cd().nodes[node].parent; }
// Removed nodes keep their slot and are counted, so this is the size for an array indexed by node,
// not the number of live nodes. Callers that walk the range must test isValidNode().
int Graph::numNodesGlobal() const { return cd().nodes.size(); }
int Graph::getNodeGlobal(int i) const { return i; }
// Removed edges are counted too; isValidEdge() tells the live ones apart.
int Graph::numEdgesGlobal() const { return cd().edges.size(); }
int Graph::getEdgeGlobal(int i) const { return i; }
int Graph::numInputs(int node) const { return cd().nodes[node].inputs.size(); }
int Graph::numOutputs(int node) const { return cd().nodes[node].outputs.size(); }
int Graph::numInputGroups(int node) const { return cd().nodes[node].inputGroups.size(); }
int Graph::numOutputGroups(int node) const { return cd().nodes[node].outputGroups.size(); }

// ---- Lookups ---------------------------------------------------------------

namespace {

// Names need not be unique: the first match wins, and -1 means none.
int findPort(const QVector<GraphPort> &ports, const QString &name) {
  for (int i = 0; i < ports.size(); i++)
    if (ports[i].name == name) return i;
  return -1;
}

}  // namespace

// Searches direct children only, not deeper levels. A removed node is not found, since removal
// takes it out of the children list.
int Graph::findNode(const QString &name, int parent) const {
  for (int child : cd().nodes[parent].children)
    if (cd().nodes[child].name == name) return child;
  return -1;
}

int Graph::findInput(int node, const QString &name) const {
  return findPort(cd().nodes[node].inputs, name);
}

int Graph::findOutput(int node, const QString &name) const {
  return findPort(cd().nodes[node].outputs, name);
}

int Graph::findInputGroup(int node, const QString &name) const {
  return cd().nodes[node].inputGroups.indexOf(name);
}

int Graph::findOutputGroup(int node, const QString &name) const {
  return cd().nodes[node].outputGroups.indexOf(name);
}

// ---- Names, values, groups -------------------------------------------------

QString Graph::nodeName(int node) const { return cd().nodes[node].name; }
QString Graph::inputName(int node, int input) const { return cd().nodes[node].inputs[input].name; }
QString Graph::outputName(int node, int output) const {
  return cd().nodes[node].outputs[output].name;
}
QString Graph::inputGroupName(int node, int group) const {
  return cd().nodes[node].inputGroups[group];
}
QString Graph::outputGroupName(int node, int group) const {
  return cd().nodes[node].outputGroups[group];
}
void Graph::setNodeName(int node, const QString &name) { _d->nodes[node].name = name; }
void Graph::setInputName(int node, int input, const QString &name) {
  _d->nodes[node].inputs[input].name = name;
}
void Graph::setOutputName(int node, int output, const QString &name) {
  _d->nodes[node].outputs[output].name = name;
}
void Graph::setInputGroupName(int node, int group, const QString &name) {
  _d->nodes[node].inputGroups[group] = name;
}
void Graph::setOutputGroupName(int node, int group, const QString &name) {
  _d->nodes[node].outputGroups[group] = name;
}
// The graph stores this number without interpreting it. The renderer keeps a pass index here and
// treats a value outside its pass list, such as -1, as a node without a pass.
int Graph::nodeValue(int node) const { return cd().nodes[node].value; }
void Graph::setNodeValue(int node, int value) { _d->nodes[node].value = value; }
int Graph::inputGroup(int node, int input) const { return cd().nodes[node].inputs[input].group; }
int Graph::outputGroup(int node, int output) const {
  return cd().nodes[node].outputs[output].group;
}

// ---- Ports and edges -------------------------------------------------------

int Graph::inputSource(int node, int input) const { return cd().nodes[node].inputs[input].source; }
// Only an up edge sets this, so it names the child output that feeds a group's output. An output
// that no child feeds has kInvalidEdgeRef.
int Graph::outputSource(int node, int output) const {
  return cd().nodes[node].outputs[output].source;
}
// Edges leaving an input are down edges, leading from a group's input to inputs of its children.
int Graph::numInputDestinations(int node, int input) const {
  return cd().nodes[node].inputs[input].destinations.size();
}
int Graph::numOutputDestinations(int node, int output) const {
  return cd().nodes[node].outputs[output].destinations.size();
}
// Returns an edge index, not a node; edgeDestNode() and edgeDestIndex() lead on to the port.
int Graph::inputDestination(int node, int input, int i) const {
  return cd().nodes[node].inputs[input].destinations[i];
}
int Graph::outputDestination(int node, int output, int i) const {
  return cd().nodes[node].outputs[output].destinations[i];
}
// The edge accessors do not check for removal: a removed edge still answers with the ends it last
// had.
int Graph::edgeSourceNode(int edge) const { return cd().edges[edge].srcNode; }
int Graph::edgeSourceIndex(int edge) const { return cd().edges[edge].srcIndex; }
int Graph::edgeDestNode(int edge) const { return cd().edges[edge].dstNode; }
int Graph::edgeDestIndex(int edge) const { return cd().edges[edge].dstIndex; }

// The kind is worked out from the edge's ends rather than stored. The live test comes first, so an
// index that fails it is never used to read an edge.
bool Graph::isRegularEdge(int edge) const {
  return cd().liveEdge(edge) && cd().regular(cd().edges[edge]);
}
bool Graph::isDownEdge(int edge) const { return cd().liveEdge(edge) && cd().down(cd().edges[edge]); }
bool Graph::isUpEdge(int edge) const { return cd().liveEdge(edge) && cd().up(cd().edges[edge]); }

// ---- Validity --------------------------------------------------------------

bool Graph::isValidNode(int node) const {
  // The range tests must precede the removed flag, which is read by index. The port and group
  // checks below build on this one, so they also fail for a removed node.
  return node >= 0 && node < cd().nodes.size() && !cd().nodes[node].removed;
}
bool Graph::isValidInput(int node, int input) const {
  return isValidNode(node) && input >= 0 && input < cd().nodes[node].inputs.size();
}
bool Graph::isValidOutput(int node, int output) const {
  return isValidNode(node) && output >= 0 && output < cd().nodes[node].outputs.size();
}
bool Graph::isValidInputGroup(int node, int group) const {
  return isValidNode(node) && group >= 0 && group < cd().nodes[node].inputGroups.size();
}
bool Graph::isValidOutputGroup(int node, int group) const {
  return isValidNode(node) && group >= 0 && group < cd().nodes[node].outputGroups.size();
}
bool Graph::isValidInputDestination(int node, int input, int i) const {
  return isValidInput(node, input) && i >= 0 &&
         i < cd().nodes[node].inputs[input].destinations.size();
}
bool Graph::isValidOutputDestination(int node, int output, int i) const {
  return isValidOutput(node, output) && i >= 0 &&
         i < cd().nodes[node].outputs[output].destinations.size();
}
bool Graph::isValidEdge(int edge) const { return cd().liveEdge(edge); }

// ---- Adding ----------------------------------------------------------------

int Graph::addNode(const QString &name, int numInputs, int numOutputs, int parent) {
  // The size before appending becomes the new node's index. Slots are never reused, so an index
  // held elsewhere cannot come to mean another node.
  const int node = _d->nodes.size();
  GraphNode n;
  n.name = name;
  n.parent = parent;
  n.inputs.resize(numInputs);
  n.outputs.resize(numOutputs);
  _d->nodes.append(std::move(n));
  // The parent is looked up after the append, which may have moved the node records. It must be an
  // existing node.
  _d->nodes[parent].children.append(node);
  return node;
}

namespace {

int appendPort(QVector<GraphPort> &ports, const QString &name, int group) {
  GraphPort p;
  p.name = name;
  p.group = group;
  ports.append(std::move(p));
  // The returned index holds only until a port before it is removed.
  return ports.size() - 1;
}

}  // namespace

int Graph::addInput(int node, const QString &name, int group) {
  return appendPort(_d->nodes[node].inputs, name, group);
}

int Graph::addOutput(int node, const QString &name, int group) {
  return appendPort(_d->nodes[node].outputs, name, group);
}

int Graph::addInputGroup(int node, const QString &name) {
  _d->nodes[node].inputGroups.append(name);
  return _d->nodes[node].inputGroups.size() - 1;
}

int Graph::addOutputGroup(int node, const QString &name) {
  _d->nodes[node].outputGroups.append(name);
  return _d->nodes[node].outputGroups.size() - 1;
}

namespace {

// Appends edge e, listing it in the destinations of from and as the source
// of to.
int linkEdge(QVector<GraphEdge> &edges, const GraphEdge &e, GraphPort &from, GraphPort &to) {
  // The caller has already checked that the edge is allowed. The two port references point into
  // the nodes, so growing the edge list leaves them valid.
  const int edge = edges.size();
  edges.append(e);
  from.destinations.append(edge);
  to.source = edge;
  return edge;
}

}  // namespace

int Graph::addEdge(int srcNode, int srcOutput, int dstNode, int dstInput) {
  // An input has at most one source, be it a regular or a down edge. An occupied input is refused,
  // not rewired; the caller has to disconnect it first.
  if (inputSource(dstNode, dstInput) != kInvalidEdgeRef) return kInvalidEdgeRef;
  const GraphPort &out = _d->nodes[srcNode].outputs[srcOutput];
  // An output whose first edge is an up edge takes no regular edges. Only the first destination is
  // examined.
  if (!out.destinations.isEmpty() && !isRegularEdge(out.destinations.first()))
    return kInvalidEdgeRef;
  // Asked from the new edge's destination back to its source: if data already flows that way, the
  // edge would close a loop. With A feeding B, an edge from B to A is refused. The check runs
  // before linking, so a refusal leaves the graph as it was.
  if (flowsInto(dstNode, true, dstInput, srcNode, false, srcOutput)) return kInvalidEdgeRef;
  return linkEdge(_d->edges, GraphEdge{srcNode, srcOutput, dstNode, dstInput, false},
                  _d->nodes[srcNode].outputs[srcOutput], _d->nodes[dstNode].inputs[dstInput]);
}

int Graph::addDownEdge(int parentInput, int childNode, int childInput) {
  if (inputSource(childNode, childInput) != kInvalidEdgeRef) return kInvalidEdgeRef;
  // The parent is derived from the child, so a down edge spans exactly one level. The child must
  // not be the root, whose parent is -1 and names no node.
  const int parent = parentNode(childNode);
  if (flowsInto(childNode, true, childInput, parent, true, parentInput)) return kInvalidEdgeRef;
  // Both ends are inputs: the parent's input is the source here and lists the edge among its
  // destinations.
  return linkEdge(_d->edges, GraphEdge{parent, parentInput, childNode, childInput, false},
                  _d->nodes[parent].inputs[parentInput], _d->nodes[childNode].inputs[childInput]);
}

int Graph::addUpEdge(int parentOutput, int childNode, int childOutput) {
  const int parent = parentNode(childNode);
  // The occupied end is the parent's output, which takes one source. The child's output may feed
  // several destinations and is not tested for being in use.
  if (outputSource(parent, parentOutput) != kInvalidEdgeRef) return kInvalidEdgeRef;
  if (flowsInto(parent, false, parentOutput, childNode, false, childOutput)) return kInvalidEdgeRef;
  return linkEdge(_d->edges, GraphEdge{childNode, childOutput, parent, parentOutput, false},
                  _d->nodes[childNode].outputs[childOutput],
                  _d->nodes[parent].outputs[parentOutput]);
}

// ---- Removing --------------------------------------------------------------

void Graph::removeEdge(int edge) {
  // Removing an edge twice, or an index that is not a live edge, does nothing.
  if (!_d->liveEdge(edge)) return;
  GraphEdge &e = _d->edges[edge];
  GraphNode &src = _d->nodes[e.srcNode];
  GraphNode &dst = _d->nodes[e.dstNode];
  GraphPort *from, *to;
  // The kind decides which port list each end indexes: output to input for a regular edge, input
  // to input for a down edge, output to output for an up edge. The wrong list would detach some
  // other port.
  if (_d->regular(e)) {
    from = &src.outputs[e.srcIndex];
    to = &dst.inputs[e.dstIndex];
  } else if (_d->down(e)) {
    from = &src.inputs[e.srcIndex];
    to = &dst.inputs[e.dstIndex];
  } else {
    from = &src.outputs[e.srcIndex];
    to = &dst.outputs[e.dstIndex];
  }
  // One removal is enough, because linkEdge() lists an edge once.
  from->destinations.removeOne(edge);
  to->source = kInvalidEdgeRef;
  // The record stays in place and is only marked, so the edge indices stored in other ports remain
  // right.
  e.removed = true;
}

// Cuts the edge feeding the port, then every edge leaving it, last first.
void Graph::cutPortEdges(int node, bool input, int port) {
  // Fetches the port anew at each use, because removeEdge() changes its source and destinations
  // between the steps.
  auto ports = [&]() -> GraphPort & {
    GraphNode &n = _d->nodes[node];
    return input ? n.inputs[port] : n.outputs[port];
  };
  if (ports().source != kInvalidEdgeRef) removeEdge(ports().source);
  while (!ports().destinations.isEmpty()) removeEdge(ports().destinations.last());
}

void Graph::disconnectInput(int node, int input) { cutPortEdges(node, true, input); }

// Cuts the edges only; the ports stay and remain members of the group.
void Graph::disconnectInputGroup(int node, int group) {
  for (int i = 0; i < numInputs(node); i++)
    if (inputGroup(node, i) == group) cutPortEdges(node, true, i);
}

// Removes node and its subtree: every edge touching them is cut, children
// lists emptied, nodes marked.  Iterative, so deep nestings cannot exhaust
// the stack.
void Graph::removeChildNode(int node) {
  std::vector<int> pending{node};
  while (!pending.empty()) {
    const int n = pending.back();
    pending.pop_back();
    // Cutting both directions of every port also detaches siblings, the parent and the children. A
    // child handled later finds those edges already gone.
    for (int i = 0; i < numInputs(n); i++) cutPortEdges(n, true, i);
    for (int o = 0; o < numOutputs(n); o++) cutPortEdges(n, false, o);
    GraphNode &rec = _d->nodes[n];
    // Pushed last first, so the first child is taken up next. They are collected before the list
    // is cleared, which would otherwise lose the subtree.
    for (int c = rec.children.size() - 1; c >= 0; c--) pending.push_back(rec.children[c]);
    rec.children.clear();
    rec.removed = true;
  }
}

void Graph::removeNode(int node) {
  const int parent = parentNode(node);
  removeChildNode(node);
  // removeChildNode() leaves the parent's list alone, so the entry for the top node is dropped
  // here. Nodes below it need no such step, as their parents' lists were emptied.
  if (parent != kInvalidNodeRef) _d->nodes[parent].children.removeOne(node);
}

// Erasing a port moves the ports behind it down by one: its own edges are
// cut first, and every live edge that names a later port of the node is
// renumbered, so no edge is left naming the wrong port or one past the end.
void Graph::removeInput(int node, int input) {
  // Must run before the port is erased, while the index still names it. Removing input 1 of three
  // then turns edges into input 2 into edges into input 1, and leaves those of input 0 as they
  // are.
  cutPortEdges(node, true, input);
  _d->nodes[node].inputs.remove(input);
  for (GraphEdge &e : _d->edges) {
    // Removed edges keep their old indices, as no port lists them any more.
    if (e.removed) continue;
    const bool regular = _d->regular(e), down = !regular && _d->down(e);
    // Regular and down edges both end at an input. Up edges touch only outputs, so they are
    // skipped.
    if ((regular || down) && e.dstNode == node && e.dstIndex > input) e.dstIndex--;
    // A down edge also starts at an input, so when this node is the group its source index shifts
    // as well.
    if (down && e.srcNode == node && e.srcIndex > input) e.srcIndex--;
  }
}

void Graph::removeOutput(int node, int output) {
  cutPortEdges(node, false, output);
  _d->nodes[node].outputs.remove(output);
  for (GraphEdge &e : _d->edges) {
    if (e.removed) continue;
    // An edge that is neither regular nor down is an up edge, the one kind with an output at both
    // ends.
    const bool regular = _d->regular(e), up = !regular && !_d->down(e);
    if ((regular || up) && e.srcNode == node && e.srcIndex > output) e.srcIndex--;
    // Applies when this node is the group whose output the child feeds; the line above covers the
    // node as the source.
    if (up && e.dstNode == node && e.dstIndex > output) e.dstIndex--;
  }
}

namespace {

// The group's ports go to no group; ports of later groups follow their
// group down by one index.
void removeGroup(QVector<GraphPort> &ports, QVector<QString> &groups, int group) {
  // Removing group 1 of three frees the ports of group 1, turns group 2 into 1 and leaves group 0
  // unchanged.
  for (GraphPort &p : ports) {
    if (p.group == group)
      p.group = Graph::kInvalidGroupRef;
    else if (p.group > group)
      p.group--;
  }
  groups.remove(group);
}

}  // namespace

// Only the grouping goes: the ports and their edges stay. Use disconnectInputGroup() first if the
// edges are to be cut, since afterwards the ports can no longer be found by group.
void Graph::removeInputGroup(int node, int group) {
  GraphNode &n = _d->nodes[node];
  removeGroup(n.inputs, n.inputGroups, group);
}

void Graph::removeOutputGroup(int node, int group) {
  GraphNode &n = _d->nodes[node];
  removeGroup(n.outputs, n.outputGroups, group);
}

}  // namespace Velmont::Pyx
