// Walks over the render graph: following value chains through groups, the
// upstream test, the value-loop test that refuses edges, hierarchy queries
// and the walkers.
#include <deque>
#include <vector>

#include "graphdata.h"

namespace Velmont::Pyx {

// ---- Walks -----------------------------------------------------------------

bool Graph::walkUp(int &node, int &input) const {
  const Private &d = cd();
  // The port must exist, as input() does not check. An unfed input has source -1, which isDown()
  // answers with false.
  int e = d.input(node, input).source;
  if (!d.isDown(e)) return false;
  do {
    // A down edge leaves an input of the group, so srcIndex is again an input index and the loop
    // can go on from there. Each step moves to the parent, so the walk ends at the latest below
    // the root.
    node = d.edges[e].srcNode;
    input = d.edges[e].srcIndex;
    e = d.input(node, input).source;
  } while (d.isDown(e));
  return true;
}

bool Graph::walkAcross(int &node, int &input) const {
  const Private &d = cd();
  const int e = d.input(node, input).source;
  if (!d.isRegular(e)) return false;
  node = d.edges[e].srcNode;
  // After a move, input holds an output index of the sibling, which is what walkDown() expects
  // next.
  input = d.edges[e].srcIndex;
  return true;
}

bool Graph::walkDown(int &node, int &output) const {
  const Private &d = cd();
  int e = d.output(node, output).source;
  if (!d.isUp(e)) return false;
  do {
    // The mirror of walkUp(): an up edge leaves a child's output, so each step goes one level
    // deeper into the group.
    node = d.edges[e].srcNode;
    output = d.edges[e].srcIndex;
    e = d.output(node, output).source;
  } while (d.isUp(e));
  return true;
}

bool Graph::walkToSourceNode(int &node, int &input) const {
  // Works on copies because walkUp() may move and walkAcross() then fail, as when the chain ends
  // at an unfed group input; the caller's arguments must then be unchanged. Example: input 0 of
  // node 3 is fed by input 2 of its group 1, that by output 1 of group 4, and that from inside by
  // output 0 of node 5. The pair goes (3,0), (1,2), (4,1), (5,0).
  int n = node, k = input;
  walkUp(n, k);
  if (!walkAcross(n, k)) return false;
  walkDown(n, k);
  node = n;
  input = k;
  return true;
}

// ---- Queries ---------------------------------------------------------------

bool Graph::precedes(int a, int b, bool acrossGroups) const {
  // Indexed by global node index, so b must be a valid node. Nodes are marked when taken out, not
  // when queued, so one may wait in the queue twice; the second copy is dropped.
  std::vector<bool> visited(numNodesGlobal(), false);
  std::deque<int> queue{b};
  while (!queue.empty()) {
    const int x = queue.front();
    queue.pop_front();
    if (x == a) return true;
    if (visited[x]) continue;
    visited[x] = true;
    for (int i = 0; i < cd().nodes[x].inputs.size(); i++) {
      int n = x, k = i;
      if (acrossGroups) walkUp(n, k);
      const int e = cd().input(n, k).source;
      if (!cd().isRegular(e)) continue;
      n = cd().edges[e].srcNode;
      k = cd().edges[e].srcIndex;
      // With acrossGroups the node queued is the one inside the group that produces the value, not
      // the group whose output was reached.
      if (acrossGroups) walkDown(n, k);
      queue.push_back(n);
    }
  }
  return false;
}

// A search upstream from `to`, one port at a time: an input comes from the
// port its edge leaves (a sibling's output, or its group's input for a down
// edge); an output fed by an up edge comes from the child's output, any
// other output from every input of its node.  Each port is visited once.
bool Graph::flowsInto(int fromNode, bool fromInput, int fromPort, int toNode, bool toInput,
                      int toPort) const {
  const Private &d = cd();
  // Port slots: a node's inputs, then its outputs, from its base on.
  std::vector<int> base(size_t(d.nodes.size()) + 1, 0);
  // Running sums of port counts. If node 0 has no ports, node 1 two inputs and one output, and
  // node 2 one input, base is 0, 0, 3, 4; output 0 of node 1 is then slot 0 + 2 + 0 = 2.
  for (int n = 0; n < d.nodes.size(); n++)
    base[size_t(n) + 1] = base[size_t(n)] + d.nodes[n].inputs.size() + d.nodes[n].outputs.size();
  auto slot = [&](int node, bool input, int port) {
    return base[size_t(node)] + (input ? 0 : d.nodes[node].inputs.size()) + port;
  };
  auto exists = [&](int node, bool input, int port) {
    return node >= 0 && node < d.nodes.size() && port >= 0 &&
           port < (input ? d.nodes[node].inputs.size() : d.nodes[node].outputs.size());
  };
  if (!exists(fromNode, fromInput, fromPort) || !exists(toNode, toInput, toPort)) return false;
  struct Port {
    int node;
    bool input;
    int port;
  };
  std::vector<bool> seen(size_t(base.back()), false);
  std::vector<Port> todo{{toNode, toInput, toPort}};
  seen[size_t(slot(toNode, toInput, toPort))] = true;
  // Marking a port when it is pushed, not when popped, puts each on the list at most once, which
  // bounds the search by the number of ports.
  auto visit = [&](int node, bool input, int port) {
    if (!exists(node, input, port)) return;
    const int s = slot(node, input, port);
    if (seen[size_t(s)]) return;
    seen[size_t(s)] = true;
    todo.push_back({node, input, port});
  };
  while (!todo.empty()) {
    const Port p = todo.back();
    todo.pop_back();
    if (p.node == fromNode && p.input == fromInput && p.port == fromPort) return true;
    if (p.input) {
      const int e = d.input(p.node, p.port).source;
      if (!d.liveEdge(e)) continue;
      const GraphEdge &edge = d.edges[e];
      // The source end of a down edge is a group's input and that of a regular edge is an output,
      // so the kind test doubles as the input flag.
      visit(edge.srcNode, d.down(edge), edge.srcIndex);
    } else {
      // Following the up edge alone keeps unrelated group ports apart: if child A feeds output 0
      // and only child B reads input 1, a node fed by output 0 may still feed input 1.
      const int e = d.output(p.node, p.port).source;
      if (d.liveEdge(e)) {
        visit(d.edges[e].srcNode, false, d.edges[e].srcIndex);
      } else {
        for (int i = 0; i < d.nodes[p.node].inputs.size(); i++) visit(p.node, true, i);
      }
    }
  }
  return false;
}

bool Graph::contains(int group, int node) const {
  // Starts at the parent, so a node does not contain itself.
  for (int p = parentNode(node); p != kInvalidNodeRef; p = parentNode(p))
    if (p == group) return true;
  return false;
}

int Graph::indexOfNode(int node) const {
  const int parent = parentNode(node);
  if (parent == kInvalidNodeRef) return -1;
  return cd().nodes[parent].children.indexOf(node);
}

// ---- Walker frames ---------------------------------------------------------

namespace detail {

WalkFrameStack::~WalkFrameStack() {
  while (_top) pop();
}

// The new frame takes the old _top as its below link before _top is replaced, and starts at port
// or child 0.
void WalkFrameStack::push(int node) { _top = new Frame{node, 0, _top}; }

void WalkFrameStack::pop() {
  Frame *f = _top;
  _top = f->below;
  delete f;
}

}  // namespace detail

namespace {

// Follows input k of node n to the node feeding it: across one regular edge,
// or with acrossGroups through enclosing group inputs and into the group
// that produces the value.
bool followInput(const Graph &g, bool acrossGroups, int &n, int k) {
  // k is a local copy, so only the node reached gets back to the caller; the output index is
  // dropped.
  return acrossGroups ? g.walkToSourceNode(n, k) : g.walkAcross(n, k);
}

}  // namespace

// ---- BottomUpInputWalker ---------------------------------------------------

BottomUpInputWalker::BottomUpInputWalker(const Graph &graph, int node, bool acrossGroups)
    : _graph(graph), _acrossGroups(acrossGroups), _visited(graph.numNodesGlobal(), false) {
  if (!graph.isValidNode(node)) return;
  _frames.push(node);
  descend();
}

BottomUpInputWalker::~BottomUpInputWalker() = default;

void BottomUpInputWalker::descend() {
  // The top frame is read afresh on each turn, so a node just pushed is descended into before its
  // consumer's remaining inputs. The loop stops at a node with no inputs left to follow, which is
  // the one to report.
  while (_frames.top()->next < _graph.numInputs(_frames.top()->node)) {
    const int k = _frames.top()->next++;
    int n = _frames.top()->node;
    if (followInput(_graph, _acrossGroups, n, k) && !_visited[n]) {
      _visited[n] = true;
      _frames.push(n);
    }
  }
}

bool BottomUpInputWalker::valid() const { return !_frames.empty(); }
int BottomUpInputWalker::node() const { return _frames.top()->node; }

void BottomUpInputWalker::next() {
  if (_frames.empty()) return;
  // Pops the node just reported; descend() then resumes the frame below at its saved input. If
  // node 5 is fed by 3 and then 4, the order is 3, 4, 5.
  if (_frames.top()->next >= _graph.numInputs(_frames.top()->node)) _frames.pop();
  if (!_frames.empty()) descend();
}

// ---- BreadthFirstInputWalker -----------------------------------------------

BreadthFirstInputWalker::BreadthFirstInputWalker(const Graph &graph, int node, bool acrossGroups)
    : _graph(graph),
      _acrossGroups(acrossGroups),
      _visited(graph.numNodesGlobal(), false),
      _queue(graph.numNodesGlobal() + 1, Graph::kInvalidNodeRef) {
  if (!graph.isValidNode(node)) return;
  _visited[node] = true;
  _queue[_tail++] = node;
}

BreadthFirstInputWalker::~BreadthFirstInputWalker() = default;

bool BreadthFirstInputWalker::valid() const { return _head < _tail; }
// _queue has one slot more than there are nodes and each node is queued at most once, so after the
// last node this reads an unwritten slot and gives kInvalidNodeRef.
int BreadthFirstInputWalker::node() const { return _queue[_head]; }

void BreadthFirstInputWalker::next() {
  if (_head == _tail) return;
  const int x = _queue[_head++];
  for (int i = 0; i < _graph.numInputs(x); i++) {
    int n = x;
    if (followInput(_graph, _acrossGroups, n, i) && !_visited[n]) {
      // Marked when queued, so a node feeding several others takes one slot only.
      _visited[n] = true;
      _queue[_tail++] = n;
    }
  }
}

// ---- BottomUpSubgraphWalker ------------------------------------------------

BottomUpSubgraphWalker::BottomUpSubgraphWalker(const Graph &graph, int node) : _graph(graph) {
  if (!graph.isValidNode(node)) return;
  _frames.push(node);
  descend();
}

BottomUpSubgraphWalker::~BottomUpSubgraphWalker() = default;

void BottomUpSubgraphWalker::descend() {
  // No visited marks are needed: in the hierarchy a node is reached through its one parent. For a
  // group with children A and B, where A holds C, the order is C, A, B, group.
  while (_frames.top()->next < _graph.numNodes(_frames.top()->node)) {
    const int child = _graph.getNode(_frames.top()->next++, _frames.top()->node);
    _frames.push(child);
  }
}

bool BottomUpSubgraphWalker::valid() const { return !_frames.empty(); }
int BottomUpSubgraphWalker::node() const { return _frames.top()->node; }

void BottomUpSubgraphWalker::next() {
  if (_frames.empty()) return;
  if (_frames.top()->next >= _graph.numNodes(_frames.top()->node)) _frames.pop();
  if (!_frames.empty()) descend();
}

}  // namespace Velmont::Pyx
