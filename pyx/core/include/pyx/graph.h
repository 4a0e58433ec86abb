// The render graph: an index-based, hierarchical graph of named nodes with
// named input and output ports, port groups, and three kinds of edges.
//
// - A node has a name, a parent, a free integer value (-1 when created; the
//   renderer keeps a pass index there), input and output ports, input and
//   output group names and an ordered list of children.  A node with
//   children is a group.  Node 0 is the root, the top-level group; it has
//   parent -1 and exists from construction on.
// - A regular edge joins an output to an input of a sibling; a down edge
//   joins a group's input to an input of one of its children; an up edge
//   joins a child's output to an output of its group.  An input takes one
//   edge; an output feeds any number of edges.  The kind of an edge is
//   decided from the live graph each time it is asked.
// - Removing a node or an edge only marks it: every index stays valid and
//   stable until purge() compacts the graph and renumbers everything.
//
// Accessors do not test their index arguments: callers test them first with
// the isValid...() family.  Failures are results (-1 for "none" or
// "refused"), never exceptions; only std::bad_alloc of Qt's containers
// passes through.  A Graph is used from one thread at a time.
#ifndef PYX_GRAPH_H
#define PYX_GRAPH_H

#include <memory>
#include <vector>

#include <QString>

#include <pyx/export.h>

namespace Velmont::Pyx {

class PYXCORE_EXPORT Graph {
 public:
  static constexpr int kRootNodeRef = 0;
  static constexpr int kInvalidNodeRef = -1;
  static constexpr int kInvalidEdgeRef = -1;
  static constexpr int kInvalidGroupRef = -1;

  // A graph holding only the root node (name "", value -1, no ports).
  Graph();
  ~Graph();
  Graph(const Graph &) = delete;
  Graph &operator=(const Graph &) = delete;

  // Sizes and indices.  Nodes are named everywhere by their global index;
  // getNode(i, parent) is the global index of parent's i-th child.  The
  // global counts include the root and removed slots.
  int numNodes(int parent) const;
  int getNode(int i, int parent) const;
  int parentNode(int node) const;
  int numNodesGlobal() const;
  int getNodeGlobal(int i) const;
  int numEdgesGlobal() const;
  int getEdgeGlobal(int i) const;
  int numInputs(int node) const;
  int numOutputs(int node) const;
  int numInputGroups(int node) const;
  int numOutputGroups(int node) const;

  // Lookups by exact name, first match in index order, -1 when none.
  int findNode(const QString &name, int parent) const;
  int findInput(int node, const QString &name) const;
  int findOutput(int node, const QString &name) const;
  int findInputGroup(int node, const QString &name) const;
  int findOutputGroup(int node, const QString &name) const;

  // Names (not required to be unique), values and port groups.
  QString nodeName(int node) const;
  QString inputName(int node, int input) const;
  QString outputName(int node, int output) const;
  QString inputGroupName(int node, int group) const;
  QString outputGroupName(int node, int group) const;
  void setNodeName(int node, const QString &name);
  void setInputName(int node, int input, const QString &name);
  void setOutputName(int node, int output, const QString &name);
  void setInputGroupName(int node, int group, const QString &name);
  void setOutputGroupName(int node, int group, const QString &name);
  int nodeValue(int node) const;
  void setNodeValue(int node, int value);
  int inputGroup(int node, int input) const;
  int outputGroup(int node, int output) const;

  // Ports and edges.  A port's source is the edge feeding it or -1; its
  // destinations are the edges leaving it, in order of addition.  The edge
  // fields read back also for a removed edge.
  int inputSource(int node, int input) const;
  int outputSource(int node, int output) const;
  int numInputDestinations(int node, int input) const;
  int numOutputDestinations(int node, int output) const;
  int inputDestination(int node, int input, int i) const;
  int outputDestination(int node, int output, int i) const;
  int edgeSourceNode(int edge) const;
  int edgeSourceIndex(int edge) const;
  int edgeDestNode(int edge) const;
  int edgeDestIndex(int edge) const;
  // False for an index out of range or a removed edge.
  bool isRegularEdge(int edge) const;
  bool isDownEdge(int edge) const;
  bool isUpEdge(int edge) const;

  // Validity tests: these check their arguments.  A removed node has no
  // valid ports even though its port records stay until purge().
  bool isValidNode(int node) const;
  bool isValidInput(int node, int input) const;
  bool isValidOutput(int node, int output) const;
  bool isValidInputGroup(int node, int group) const;
  bool isValidOutputGroup(int node, int group) const;
  bool isValidInputDestination(int node, int input, int i) const;
  bool isValidOutputDestination(int node, int output, int i) const;
  bool isValidEdge(int edge) const;

  // Adds a child of parent (kRootNodeRef for the top level) with numInputs
  // inputs and numOutputs outputs, unnamed and in no group; returns its
  // global index.
  int addNode(const QString &name, int numInputs, int numOutputs, int parent);
  // Append one port (group kInvalidGroupRef for none) or one group name;
  // return its index.  Neither names nor groups are checked.
  int addInput(int node, const QString &name, int group);
  int addOutput(int node, const QString &name, int group);
  int addInputGroup(int node, const QString &name);
  int addOutputGroup(int node, const QString &name);

  // A regular edge between siblings; -1 (nothing added) when the input is
  // fed already, when the output's first destination is not a regular edge
  // (it feeds its group's output), or when the edge would close a loop.
  //
  // Loops are those of the values: a value flows along every edge, from a
  // node's inputs to each of its outputs that no up edge feeds (a group's
  // output fed from inside carries its child's value alone), and through a
  // group's ports to and from its children, so an edge that would let a
  // value reach a port it comes from is refused, whatever groups the loop
  // passes through.  A self-loop is one.
  int addEdge(int srcNode, int srcOutput, int dstNode, int dstInput);
  // A down edge from input parentInput of childNode's parent to the child's
  // input; -1 when the child's input is fed already or the edge would close
  // a loop.
  int addDownEdge(int parentInput, int childNode, int childInput);
  // An up edge from the child's output to output parentOutput of its
  // parent; -1 when that output of the parent is fed already or the edge
  // would close a loop.
  int addUpEdge(int parentOutput, int childNode, int childOutput);

  // The by-name forms.  addEdgeByName and addDownEdgeByName report each
  // name that does not give a valid port as a failed check; all three
  // return -1 and add nothing when a name is not found.
  int addEdgeByName(int srcNode, const QString &srcOutputName, int dstNode,
                    const QString &dstInputName);
  int addDownEdgeByName(const QString &parentInputName, int childNode,
                        const QString &childInputName);
  int addUpEdgeByName(const QString &parentOutputName, int childNode,
                      const QString &childOutputName);

  // Joins every unfed input of dstNode to the first output of srcNode of
  // the same name that may take regular edges.  connectGroups considers only
  // the inputs in dstInputGroup and the outputs in srcOutputGroup (-1: the
  // ports in no group); connectNamedGroups finds the groups by name.
  // Refused joins are silently not made.
  void connectByName(int srcNode, int dstNode);
  void connectGroups(int srcNode, int srcOutputGroup, int dstNode, int dstInputGroup);
  void connectNamedGroups(int srcNode, const QString &srcOutputGroupName, int dstNode,
                          const QString &dstInputGroupName);
  // Joins every unfed input of childNode to the first same-named input of
  // its parent that feeds only down edges; joins every output of childNode
  // that is not fed from inside to the first same-named output of its
  // parent that feeds only up edges.
  void connectDownByName(int childNode);
  void connectUpByName(int childNode);

  // Removal.  removeEdge ignores an invalid or removed edge.
  // disconnectInput cuts the edge feeding the input and every edge leaving
  // it (the down edges of a group's input); disconnectInputGroup does so for
  // each input of the group.  removeNode removes the node, its subtree and
  // every edge touching them.  removeInput and removeOutput cut the port's
  // edges, erase the port and renumber the edges that name later ports;
  // removeInputGroup and removeOutputGroup leave the group's ports in no
  // group, erase the name and renumber the ports of later groups.
  void removeEdge(int edge);
  void disconnectInput(int node, int input);
  void disconnectInputGroup(int node, int group);
  void removeNode(int node);
  void removeInput(int node, int input);
  void removeOutput(int node, int output);
  void removeInputGroup(int node, int group);
  void removeOutputGroup(int node, int group);

  // Drops removed nodes and edges, renumbering every node and edge index in
  // order; names, values, ports and groups stay.  Indices held by the
  // caller are invalid afterwards unless nothing below them was removed.
  void purge();

  // Walks.  Each moves (node, port) along edges of one kind and returns
  // whether it moved; on false both arguments are unchanged.
  // walkUp: from an input up its chain of down edges to the outermost group
  // input.  walkAcross: from an input over its regular edge to the
  // sibling's output.  walkDown: from an output down its chain of up edges
  // to the innermost output feeding it.  walkToSourceNode: from an input to
  // the output producing its value, whatever groups lie between.
  bool walkUp(int &node, int &input) const;
  bool walkAcross(int &node, int &input) const;
  bool walkDown(int &node, int &output) const;
  bool walkToSourceNode(int &node, int &input) const;

  // True when a is b or lies upstream of b; acrossGroups follows value
  // chains into and out of groups, else only regular edges into inputs.
  bool precedes(int a, int b, bool acrossGroups) const;
  // True when group is a proper ancestor of node.
  bool contains(int group, int node) const;
  // The node's position among its parent's children; -1 for the root or a
  // node not in its parent's list.
  int indexOfNode(int node) const;

 private:
  struct Private;
  // The private data for reading (no copy-on-write checks); defined with it.
  inline const Private &cd() const;
  void removeChildNode(int node);
  void cutPortEdges(int node, bool input, int port);
  // True when the value at port `from` of fromNode (an input when fromInput,
  // else an output) flows, along the value paths addEdge describes, into
  // port `to` of toNode: an edge from `to` to `from` would close a loop.
  bool flowsInto(int fromNode, bool fromInput, int fromPort, int toNode, bool toInput,
                 int toPort) const;
  std::unique_ptr<Private> _d;
};

namespace detail {

// Linked stack frames of the walkers, {node, next port or child}: each is
// allocated when pushed and freed when popped or when the stack is
// destroyed.  Internal to the library.
class WalkFrameStack {
 public:
  WalkFrameStack() = default;
  ~WalkFrameStack();
  WalkFrameStack(const WalkFrameStack &) = delete;
  WalkFrameStack &operator=(const WalkFrameStack &) = delete;

  struct Frame {
    int node;
    int next;
    Frame *below;
  };
  bool empty() const { return _top == nullptr; }
  Frame *top() const { return _top; }
  void push(int node);
  void pop();

 private:
  Frame *_top = nullptr;
};

}  // namespace detail

// The nodes upstream of a start node, depth first, each reported once and
// after every node that feeds it; the start node comes last.  The graph
// must outlive the walker and stay unchanged while it is used.
class PYXCORE_EXPORT BottomUpInputWalker {
 public:
  BottomUpInputWalker(const Graph &graph, int node, bool acrossGroups);
  ~BottomUpInputWalker();
  BottomUpInputWalker(const BottomUpInputWalker &) = delete;
  BottomUpInputWalker &operator=(const BottomUpInputWalker &) = delete;

  bool valid() const;
  int node() const;
  void next();

 private:
  void descend();
  const Graph &_graph;
  bool _acrossGroups;
  std::vector<bool> _visited;
  detail::WalkFrameStack _frames;
};

// The start node, then the nodes upstream of it in breadth-first order.
class PYXCORE_EXPORT BreadthFirstInputWalker {
 public:
  BreadthFirstInputWalker(const Graph &graph, int node, bool acrossGroups);
  ~BreadthFirstInputWalker();
  BreadthFirstInputWalker(const BreadthFirstInputWalker &) = delete;
  BreadthFirstInputWalker &operator=(const BreadthFirstInputWalker &) = delete;

  bool valid() const;
  int node() const;
  void next();

 private:
  const Graph &_graph;
  bool _acrossGroups;
  std::vector<bool> _visited;
  std::vector<int> _queue;
  int _head = 0;
  int _tail = 0;
};

// Every node of the subtree below a start node, children before their
// parent, siblings in the order of their parent's list; the start node
// comes last.
class PYXCORE_EXPORT BottomUpSubgraphWalker {
 public:
  BottomUpSubgraphWalker(const Graph &graph, int node);
  ~BottomUpSubgraphWalker();
  BottomUpSubgraphWalker(const BottomUpSubgraphWalker &) = delete;
  BottomUpSubgraphWalker &operator=(const BottomUpSubgraphWalker &) = delete;

  bool valid() const;
  int node() const;
  void next();

 private:
  void descend();
  const Graph &_graph;
  detail::WalkFrameStack _frames;
};

}  // namespace Velmont::Pyx

#endif
