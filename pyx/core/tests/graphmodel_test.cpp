// The render graph on random graphs against an independent model: a driver
// builds graphs of up to 60 nodes in nested groups, tries edges, walks,
// removes and purges, and logs every operation with its result; a Python
// model replays the log.  The model keeps ports and edges as objects (so
// erasing a port or purging renumbers by itself) and answers reachability
// and walk questions with networkx on the graph of ports; an edge is
// refused exactly when networkx finds that it would close a loop of values
// (through groups' ports too).
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <pyx/graph.h>

#include "pyxtest.h"

using namespace Velmont::Pyx;

namespace {

// Reads the log from standard input, one operation per line: a letter code, the arguments, then
// the library's result. The model carries out the same operation and compares. After S the given
// number of state lines follow and are compared one by one with the model's own dump. The first
// difference prints a line starting with FAIL, with the log position, and ends the script with
// exit code 0, so the verdict is in the text and not in the exit code. With no difference it
// prints "ok" and the number of checks made.
const char *const kModel = R"PY(
import sys
import networkx as nx

sys.setrecursionlimit(100000)

class Port:
    def __init__(self, owner, is_input):
        self.owner, self.is_input = owner, is_input
        self.source, self.dests, self.group = None, [], -1
    def index(self):
        ports = self.owner.inputs if self.is_input else self.owner.outputs
        return next(j for j, p in enumerate(ports) if p is self)

class Node:
    def __init__(self, idx, name, parent, nin, nout):
        self.idx, self.name, self.parent, self.value = idx, name, parent, -1
        self.inputs = [Port(self, True) for _ in range(nin)]
        self.outputs = [Port(self, False) for _ in range(nout)]
        self.children, self.removed = [], False

class Edge:
    def __init__(self, idx, src, sport, dst, dport):
        self.idx, self.src, self.sport, self.dst, self.dport = idx, src, sport, dst, dport
        self.removed, self.frozen = False, None
    def regular(self):
        return self.src.parent is self.dst.parent

class Model:
    def __init__(self):
        self.nodes = [Node(0, '', None, 0, 0)]
        self.edges = []
        self.cache = None

    def changed(self):
        self.cache = None

    def live_nodes(self):
        return [n for n in self.nodes if not n.removed]

    # The graph of ports: an arc for every live edge, in the direction the
    # value flows.
    def ports(self):
        if self.cache is None:
            self.cache = {}
        if 'ports' not in self.cache:
            g = nx.DiGraph()
            for e in self.edges:
                if not e.removed:
                    g.add_edge(e.sport, e.dport)
            self.cache['ports'] = g
        return self.cache['ports']

    # Follows a port's feeding edges back to where the chain begins.
    @staticmethod
    def chain_root(pg, port, inputs_only=False):
        moved = False
        while port in pg and pg.in_degree(port) > 0:
            p = next(iter(pg.predecessors(port)))
            if inputs_only and not p.is_input:
                break
            port, moved = p, True
        return port, moved

    # Per node, the producer of each input (None when nothing produces it):
    # across groups, the node whose output begins the input's chain;
    # otherwise the sibling whose regular edge feeds the input directly.
    def producers(self, across):
        pg = self.ports()
        out = {}
        for x in self.live_nodes():
            row = []
            for port in x.inputs:
                if across:
                    root, _ = self.chain_root(pg, port)
                    row.append(None if root.is_input else root.owner)
                else:
                    e = port.source
                    row.append(e.src if e is not None and e.regular() else None)
            out[x] = row
        return out

    def flat(self, across):
        self.ports()  # also makes the cache
        if across not in self.cache:
            prods = self.producers(across)
            g = nx.DiGraph()
            g.add_nodes_from(prods)
            for x, row in prods.items():
                for p in row:
                    if p is not None:
                        g.add_edge(p, x)
            self.cache[across] = (g, prods)
        return self.cache[across]

    # The graph of values: the graph of ports, plus an arc from each input of
    # a node to each of its outputs that no up edge feeds (an output fed
    # from inside carries its child's value alone).
    def values(self):
        self.ports()
        if 'values' not in self.cache:
            g = self.ports().copy()
            for n in self.live_nodes():
                for o in n.outputs:
                    if o.source is None:
                        for i in n.inputs:
                            g.add_edge(i, o)
            self.cache['values'] = g
        return self.cache['values']

    # An arc from port a to port b closes a loop when b's value already
    # reaches a.
    def closes_loop(self, a, b):
        g = self.values()
        return a is b or (a in g and b in g and nx.has_path(g, b, a))

    def precedes(self, a, b, across):
        g, _ = self.flat(across)
        return nx.has_path(g, a, b)

    def link(self, src, sport, dst, dport):
        e = Edge(len(self.edges), src, sport, dst, dport)
        self.edges.append(e)
        sport.dests.append(e)
        dport.source = e
        self.changed()
        return e.idx

    def add_edge(self, src, so, dst, di):
        sport, dport = src.outputs[so], dst.inputs[di]
        if dport.source is not None:
            return -1
        if sport.dests and not sport.dests[0].regular():
            return -1
        if self.closes_loop(sport, dport):
            return -1
        return self.link(src, sport, dst, dport)

    def add_down(self, pin, child, cin):
        if child.inputs[cin].source is not None:
            return -1
        if self.closes_loop(child.parent.inputs[pin], child.inputs[cin]):
            return -1
        return self.link(child.parent, child.parent.inputs[pin], child, child.inputs[cin])

    def add_up(self, pout, child, cout):
        if child.parent.outputs[pout].source is not None:
            return -1
        if self.closes_loop(child.outputs[cout], child.parent.outputs[pout]):
            return -1
        return self.link(child, child.outputs[cout], child.parent, child.parent.outputs[pout])

    def remove_edge(self, idx):
        if idx < 0 or idx >= len(self.edges) or self.edges[idx].removed:
            return
        e = self.edges[idx]
        e.frozen = (e.sport.index(), e.dport.index())
        e.sport.dests.remove(e)
        e.dport.source = None
        e.removed = True
        self.changed()

    def cut(self, port):
        if port.source is not None:
            self.remove_edge(port.source.idx)
        while port.dests:
            self.remove_edge(port.dests[-1].idx)

    def remove_node(self, n):
        pending = [n]
        while pending:
            x = pending.pop()
            for p in x.inputs + x.outputs:
                self.cut(p)
            pending += x.children
            x.children, x.removed = [], True
        if n.parent is not None:
            n.parent.children.remove(n)
        self.changed()

    def purge(self):
        self.nodes = [n for n in self.nodes if not n.removed]
        self.edges = [e for e in self.edges if not e.removed]
        for i, n in enumerate(self.nodes):
            n.idx = i
        for i, e in enumerate(self.edges):
            e.idx = i
        self.changed()

    def dump(self):
        def ports(lst):
            return ';'.join('%d:%s:%d' % (p.source.idx if p.source else -1,
                                          ','.join(str(e.idx) for e in p.dests), p.group)
                            for p in lst)
        lines = []
        for n in self.nodes:
            lines.append('n %d %d %d %d [%s] c=%s in=%s out=%s' % (
                n.idx, n.parent.idx if n.parent else -1, n.removed, n.value, n.name,
                ','.join(str(c.idx) for c in n.children), ports(n.inputs), ports(n.outputs)))
        for e in self.edges:
            si, di = e.frozen if e.removed else (e.sport.index(), e.dport.index())
            lines.append('e %d %d %d %d %d %d' % (e.idx, e.src.idx, si, e.dst.idx, di, e.removed))
        return lines

    # The walkers' orders, from the producers of each input in input order.
    def bottom_up(self, start, across):
        _, prods = self.flat(across)
        seen, out = set(), []
        def visit(x):
            for p in prods[x]:
                if p is not None and p not in seen:
                    seen.add(p)
                    visit(p)
            out.append(x)
        visit(start)
        return out

    def breadth_first(self, start, across):
        _, prods = self.flat(across)
        seen, queue, head = {start}, [start], 0
        while head < len(queue):
            for p in prods[queue[head]]:
                if p is not None and p not in seen:
                    seen.add(p)
                    queue.append(p)
            head += 1
        return queue

def subtree(n):
    out = []
    for c in n.children:
        out += subtree(c)
    return out + [n]

# Properties of a walker's order that networkx states on its own: the nodes
# are the start and its ancestors; bottom-up lists producers first when the
# graph is acyclic; breadth-first never goes back to a nearer layer.
def walker_properties(m, kind, start, across, seq):
    g, _ = m.flat(across)
    want = nx.ancestors(g, start) | {start}
    if set(seq) != want:
        return 'nodes %s, networkx ancestors %s' % (sorted(n.idx for n in seq), sorted(n.idx for n in want))
    if kind == 'BU':
        sub = g.subgraph(want)
        if nx.is_directed_acyclic_graph(sub):
            pos = {n: i for i, n in enumerate(seq)}
            for u, v in sub.edges():
                if pos[u] > pos[v]:
                    return 'node %d reported before its producer %d' % (v.idx, u.idx)
            if seq[-1] is not start:
                return 'start not last'
    else:
        dist = nx.single_source_shortest_path_length(g.reverse(copy=False), start)
        d = [dist[n] for n in seq]
        if seq[0] is not start or d != sorted(d):
            return 'not breadth-first: distances %s' % d
    return None

def main():
    lines = sys.stdin.read().split('\n')
    m = None
    checked = 0
    pos = 0
    def fail(msg):
        print('FAIL at log line %d (%s): %s' % (pos, lines[pos - 1], msg))
        sys.exit(0)
    def expect(got, want, what):
        nonlocal checked
        checked += 1
        if got != want:
            fail('%s: library %s, model %s' % (what, got, want))
    while pos < len(lines):
        t = lines[pos].split(' ')
        pos += 1
        op, a = t[0], [int(x) for x in t[1:] if x.lstrip('-').isdigit()]
        if op == '':
            continue
        if op == 'G':
            m = Model()
        elif op == 'N':
            node = Node(len(m.nodes), t[5], m.nodes[a[1]], a[2], a[3])
            m.nodes.append(node)
            node.parent.children.append(node)
            m.changed()
            expect(a[0], node.idx, 'addNode index')
        elif op == 'I':
            m.nodes[a[0]].inputs.append(Port(m.nodes[a[0]], True))
            m.changed()
            expect(a[1], len(m.nodes[a[0]].inputs) - 1, 'addInput index')
        elif op == 'O':
            m.nodes[a[0]].outputs.append(Port(m.nodes[a[0]], False))
            m.changed()
            expect(a[1], len(m.nodes[a[0]].outputs) - 1, 'addOutput index')
        elif op == 'E':
            expect(a[4], m.add_edge(m.nodes[a[0]], a[1], m.nodes[a[2]], a[3]), 'addEdge')
        elif op == 'D':
            expect(a[3], m.add_down(a[0], m.nodes[a[1]], a[2]), 'addDownEdge')
        elif op == 'U':
            expect(a[3], m.add_up(a[0], m.nodes[a[1]], a[2]), 'addUpEdge')
        elif op == 'P':
            expect(a[3], int(m.precedes(m.nodes[a[0]], m.nodes[a[1]], bool(a[2]))), 'precedes')
        elif op in ('W', 'WU'):
            x = m.nodes[a[0]]
            root, moved = Model.chain_root(m.ports(), x.inputs[a[1]], inputs_only=(op == 'WU'))
            if op == 'W':
                want = [1, root.owner.idx, root.index()] if not root.is_input else [0, a[0], a[1]]
            else:
                want = [int(moved), root.owner.idx, root.index()]
            expect(a[2:5], want, 'walkToSourceNode' if op == 'W' else 'walkUp')
        elif op == 'F':
            parent = m.nodes[a[0]]
            want = next((c.idx for c in parent.children if c.name == t[2]), -1)
            expect(a[1], want, 'findNode')
        elif op == 'C':
            n, grp, want = m.nodes[a[1]].parent, m.nodes[a[0]], 0
            while n is not None:
                if n is grp:
                    want = 1
                n = n.parent
            expect(a[2], want, 'contains')
        elif op == 'X':
            n = m.nodes[a[0]]
            want = -1 if n.parent is None else n.parent.children.index(n)
            expect(a[1], want, 'indexOfNode')
        elif op in ('BU', 'BF'):
            start, across = m.nodes[a[0]], bool(a[1])
            want = m.bottom_up(start, across) if op == 'BU' else m.breadth_first(start, across)
            expect(a[2:], [n.idx for n in want], op + ' walker order')
            problem = walker_properties(m, op, start, across, [m.nodes[i] for i in a[2:]])
            if problem:
                fail(op + ' walker: ' + problem)
        elif op == 'SW':
            want = [n.idx for n in subtree(m.nodes[a[0]])]
            expect(a[1:], want, 'subgraph walker order')
            tree = nx.DiGraph((n.parent, n) for n in m.live_nodes() if n.parent is not None)
            tree.add_node(m.nodes[a[0]])
            below = nx.descendants(tree, m.nodes[a[0]]) | {m.nodes[a[0]]}
            expect(sorted(a[1:]), sorted(n.idx for n in below), 'subgraph walker nodes')
        elif op == 'RE':
            m.remove_edge(a[0])
        elif op == 'RN':
            m.remove_node(m.nodes[a[0]])
        elif op == 'DI':
            m.cut(m.nodes[a[0]].inputs[a[1]])
        elif op == 'RI':
            n = m.nodes[a[0]]
            m.cut(n.inputs[a[1]])
            del n.inputs[a[1]]
            m.changed()
        elif op == 'RO':
            n = m.nodes[a[0]]
            m.cut(n.outputs[a[1]])
            del n.outputs[a[1]]
            m.changed()
        elif op == 'PURGE':
            m.purge()
        elif op == 'S':
            got = lines[pos:pos + a[0]]
            pos += a[0]
            want = m.dump()
            for i in range(max(len(got), len(want))):
                g = got[i] if i < len(got) else '(none)'
                w = want[i] if i < len(want) else '(none)'
                expect(g, w, 'state line %d' % i)
        else:
            fail('unknown operation')
    print('ok %d' % checked)

main()
)PY";

// Drives one random graph and logs every operation with its result.
class Driver {
 public:
  // The G line makes the model start an empty graph, which lets many logs be joined into one. The
  // model does not use the seed; it tells a reader of the log which graph a failure belongs to.
  explicit Driver(unsigned seed) : _rng(seed) { _log = "G " + std::to_string(seed) + "\n"; }

  // The order matters: queries run on the full graph first, then removals leave dead slots, and
  // new edges are tried among them. The state is dumped just before and just after the purge, so a
  // wrong renumbering shows up at once, and the queries are repeated on the new indices.
  std::string run() {
    build();
    query();
    remove();
    // Edges tried after the removals check that cut inputs can be fed again and that the loop
    // check no longer follows removed edges.
    attemptEdges(_g.numNodesGlobal());
    dump();
    _g.purge();
    line("PURGE");
    dump();
    query();
    attemptEdges(_g.numNodesGlobal() / 2);
    dump();
    return _log;
  }

 private:
  // Gives a number from 0 to n - 1. n must be at least 1, as the distribution does not allow an
  // empty range; this is why callers test for missing ports and nodes before they pick.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(_rng); }

  template <typename... T>
  void line(const char *op, T... values) {
    // The fold writes a space and the number for each value in turn, so line("DI", 5, 2) logs "DI
    // 5 2" and line("PURGE") logs the bare word.
    _log += op;
    ((_log += ' ' + std::to_string(values)), ...);
    _log += '\n';
  }

  std::vector<int> liveNodes(bool withRoot) const {
    // Global indices in rising order, skipping removed nodes; the root is 0, so starting at 1
    // leaves it out. The list is a snapshot and goes stale once a node is removed or the graph is
    // purged.
    std::vector<int> out;
    for (int n = withRoot ? 0 : 1; n < _g.numNodesGlobal(); n++)
      if (_g.isValidNode(n)) out.push_back(n);
    return out;
  }

  void build() {
    // With three names for up to 59 nodes, many siblings share a name, which puts to the test that
    // findNode returns the first child added.
    const char *names[] = {"a", "b", "c"};
    // The root starts without ports. Without these, no down or up edge could be tried between the
    // root and the top-level nodes. The number is drawn once, from 0 to 2, and each call's result
    // is logged as the new port's index.
    for (int i = pick(3); i > 0; i--) line("I", 0, _g.addInput(0, "", Graph::kInvalidGroupRef));
    for (int i = pick(3); i > 0; i--) line("O", 0, _g.addOutput(0, "", Graph::kInvalidGroupRef));
    // Between 1 and 59 nodes, which together with the root makes at most 60.
    const int count = 1 + pick(59);
    for (int i = 0; i < count; i++) {
      // Half the nodes at the top level, the others below a random node, so
      // groups nest several levels deep.
      const std::vector<int> live = liveNodes(true);
      // The root is in the list, so there is a node to pick even on the first pass. As the root
      // can also be drawn here, slightly more than half the nodes end up at the top level.
      const int parent = pick(2) ? 0 : live[pick(int(live.size()))];
      // From 0 to 3 ports on each side. Nodes without inputs or outputs are wanted too, and the
      // code that picks ports has to allow for them.
      const int nin = pick(4), nout = pick(4);
      const char *name = names[pick(3)];
      const int node = _g.addNode(name, nin, nout, parent);
      // Written out by hand because line takes numbers only. The model reads the name as the sixth
      // word, so it has to come last and must contain no space.
      _log += "N " + std::to_string(node) + ' ' + std::to_string(parent) + ' ' +
              std::to_string(nin) + ' ' + std::to_string(nout) + ' ' + name + '\n';
    }
    attemptEdges(3 * count);
  }

  // Random regular edges between siblings (a node with itself included),
  // down edges and up edges.
  void attemptEdges(int attempts) {
    // Taken once for all attempts, as adding edges neither adds nor removes nodes. The root is
    // left out because an attempt needs a node with a parent.
    const std::vector<int> live = liveNodes(false);
    if (live.empty()) return;
    for (int i = 0; i < attempts; i++) {
      const int x = live[pick(int(live.size()))];
      const int p = _g.parentNode(x);
      // Three kinds in five are regular edges, one is a down edge and one an up edge.
      const int kind = pick(5);
      if (kind < 3) {
        // x is itself a child of p, so there is at least one child to pick from. Drawing x again
        // gives a self-loop.
        const int y = _g.getNode(pick(_g.numNodes(p)), p);
        // An attempt that lacks a port is dropped without a log line, so the number of edges
        // logged can be lower than the number of attempts.
        if (_g.numOutputs(x) == 0 || _g.numInputs(y) == 0) continue;
        const int o = pick(_g.numOutputs(x)), in = pick(_g.numInputs(y));
        // The result is logged even when it is -1, so the model checks refusals as well as
        // accepted edges. An edge wrongly accepted fails here, not later in a dump.
        line("E", x, o, y, in, _g.addEdge(x, o, y, in));
      } else if (kind == 3) {
        if (_g.numInputs(p) == 0 || _g.numInputs(x) == 0) continue;
        const int pin = pick(_g.numInputs(p)), cin = pick(_g.numInputs(x));
        // The parent is not logged: the model takes it from the child, just as the library call
        // does.
        line("D", pin, x, cin, _g.addDownEdge(pin, x, cin));
      } else {
        if (_g.numOutputs(p) == 0 || _g.numOutputs(x) == 0) continue;
        const int pout = pick(_g.numOutputs(p)), cout = pick(_g.numOutputs(x));
        line("U", pout, x, cout, _g.addUpEdge(pout, x, cout));
      }
    }
  }

  void walkerLine(const char *op, int start, int flag, std::vector<int> seq) {
    // Gives for example "BF 4 1 4 2 3": start 4, flag 1, then the nodes in the order visited. The
    // subgraph walker has no flag, and its caller passes -1 to leave that field out.
    std::string text = std::string(op) + ' ' + std::to_string(start);
    if (flag >= 0) text += ' ' + std::to_string(flag);
    for (int n : seq) text += ' ' + std::to_string(n);
    _log += text + '\n';
  }

  template <typename Walker>
  static std::vector<int> order(Walker &&w) {
    // Keeps the order in which the walker reports nodes, since the model compares the sequence and
    // not just the set.
    std::vector<int> out;
    for (; w.valid(); w.next()) out.push_back(w.node());
    return out;
  }

  void query() {
    const std::vector<int> live = liveNodes(true);
    for (int x : live) {
      for (int i = 0; i < _g.numInputs(x); i++) {
        // The walks change the variables they are given, so they work on copies, and these are set
        // again before the second walk.
        int n = x, k = i;
        const bool ok = _g.walkToSourceNode(n, k);
        // When nothing produces the value, the model expects 0 and the starting node and port, so
        // a failed walk that has moved the variables is caught too.
        line("W", x, i, int(ok), n, k);
        n = x, k = i;
        const bool up = _g.walkUp(n, k);
        // Here the end is the outermost group input reached through down edges. The flag tells
        // whether the walk moved at all.
        line("WU", x, i, int(up), n, k);
      }
      line("X", x, _g.indexOfNode(x));
    }
    const int n = int(live.size());
    for (int i = 0; i < n; i++) {
      // The two may be the same node. The model then expects precedes to be true and contains to
      // be false.
      const int a = live[pick(n)], b = live[pick(n)];
      // Flag 0 follows regular edges between siblings only, flag 1 also follows values through the
      // ports of groups.
      for (int flag = 0; flag < 2; flag++) line("P", a, b, flag, int(_g.precedes(a, b, flag)));
      line("C", a, b, int(_g.contains(a, b)));
    }
    for (int i = 0; i < 4; i++) {
      const int parent = live[pick(n)];
      const char *name = i % 2 ? "a" : "b";
      // By hand again, because of the name. The model collects the numbers of a line apart from
      // its words, so the parent and the result are its first two numbers although the name stands
      // between them. A name that is not found is logged as -1.
      _log += "F " + std::to_string(parent) + ' ' + name + ' ' +
              std::to_string(_g.findNode(name, parent)) + '\n';
    }
    for (int i = 0; i < 4; i++) {
      const int s = live[pick(n)];
      for (int flag = 0; flag < 2; flag++) {
        // The same start is walked with both flags and by both walkers, so the orders come from
        // one state of the graph.
        walkerLine("BU", s, flag, order(BottomUpInputWalker(_g, s, flag)));
        walkerLine("BF", s, flag, order(BreadthFirstInputWalker(_g, s, flag)));
      }
      walkerLine("SW", s, -1, order(BottomUpSubgraphWalker(_g, s)));
    }
  }

  void remove() {
    for (int i = 0; i < 8; i++) {
      // Read anew in each round, because removing one node takes its whole subtree with it and an
      // older list could name dead nodes.
      const std::vector<int> live = liveNodes(false);
      if (live.empty()) return;
      const int x = live[pick(int(live.size()))];
      switch (pick(5)) {
        case 0: {
          // With 10 edges this gives -1 to 10, so an index one past the end is tried as well. Such
          // calls are logged like the others, and the model ignores them, so the next dump shows
          // whether the library did too.
          const int e = pick(_g.numEdgesGlobal() + 2) - 1;  // -1 and removed ones too
          _g.removeEdge(e);
          line("RE", e);
          break;
        }
        case 1:
          // The log names x alone. The model works out for itself which descendants and edges go
          // with it, and the next dump compares the outcome.
          _g.removeNode(x);
          line("RN", x);
          break;
        case 2:
          // This break leaves the switch: the round does nothing and logs nothing. It also keeps
          // pick from being called with 0.
          if (_g.numInputs(x) == 0) break;
          {
            const int in = pick(_g.numInputs(x));
            // Cuts the edge that feeds the input and, if x is a group, the down edges that start
            // there. The port itself stays.
            _g.disconnectInput(x, in);
            line("DI", x, in);
          }
          break;
        case 3:
          if (_g.numInputs(x) == 0) break;
          {
            const int in = pick(_g.numInputs(x));
            // In contrast to disconnecting, the port goes away and later inputs move down by one.
            // The model deletes the port object from its list and finds the new indices by
            // position.
            _g.removeInput(x, in);
            line("RI", x, in);
          }
          break;
        default:
          if (_g.numOutputs(x) == 0) break;
          {
            const int out = pick(_g.numOutputs(x));
            // Cuts what the output feeds and, for a group, the up edge that feeds it, before the
            // later outputs move down.
            _g.removeOutput(x, out);
            line("RO", x, out);
          }
      }
    }
  }

  static std::string ports(const Graph &g, int node, bool input) {
    // Builds source edge, destination edges and port group for each port, with semicolons between
    // ports. An input fed by edge 4 that feeds edges 7 and 9 and is in no group reads "4:7,9:-1".
    // The model's dump has to use the same layout, as lines are compared as text.
    std::string out;
    const int count = input ? g.numInputs(node) : g.numOutputs(node);
    for (int p = 0; p < count; p++) {
      if (p) out += ';';
      out += std::to_string(input ? g.inputSource(node, p) : g.outputSource(node, p)) + ':';
      // Inputs are asked for destinations as well, because a group's inputs feed its children. For
      // outputs, a source other than -1 is the up edge from a child.
      const int dests = input ? g.numInputDestinations(node, p) : g.numOutputDestinations(node, p);
      for (int i = 0; i < dests; i++) {
        if (i) out += ',';
        out += std::to_string(input ? g.inputDestination(node, p, i)
                                    : g.outputDestination(node, p, i));
      }
      out += ':' + std::to_string(input ? g.inputGroup(node, p) : g.outputGroup(node, p));
    }
    return out;
  }

  void dump() {
    std::vector<std::string> lines;
    // Removed nodes are written too, with the flag after the parent set to 1, so their slots are
    // checked until a purge drops them.
    for (int n = 0; n < _g.numNodesGlobal(); n++) {
      std::string children;
      // Children are listed in sibling order by global index, so a wrong order fails even if the
      // set is right.
      for (int i = 0; i < _g.numNodes(n); i++)
        children += (i ? "," : "") + std::to_string(_g.getNode(i, n));
      lines.push_back("n " + std::to_string(n) + ' ' + std::to_string(_g.parentNode(n)) + ' ' +
                      std::to_string(!_g.isValidNode(n)) + ' ' + std::to_string(_g.nodeValue(n)) +
                      " [" + _g.nodeName(n).toStdString() + "] c=" + children +
                      " in=" + ports(_g, n, true) + " out=" + ports(_g, n, false));
    }
    // A removed edge still shows its port indices. The model freezes them when the edge is cut, so
    // ports erased later must not shift them.
    for (int e = 0; e < _g.numEdgesGlobal(); e++)
      lines.push_back("e " + std::to_string(e) + ' ' + std::to_string(_g.edgeSourceNode(e)) + ' ' +
                      std::to_string(_g.edgeSourceIndex(e)) + ' ' +
                      std::to_string(_g.edgeDestNode(e)) + ' ' +
                      std::to_string(_g.edgeDestIndex(e)) + ' ' +
                      std::to_string(!_g.isValidEdge(e)));
    // The count goes first so that the model can take exactly that many lines as state and not
    // read them as operations.
    line("S", int(lines.size()));
    for (const std::string &l : lines) _log += l + '\n';
  }

  Graph _g;
  std::mt19937 _rng;
  // The whole run as text, one operation per line in the order carried out. The model can follow
  // only what is written here, so every change to the graph has to be logged.
  std::string _log;
};

}  // namespace

TEST(GraphModel, RandomGraphsMatchTheModel) {
  std::string log;
  // Each seed gets a graph and generator of its own. All the logs go through a single Python run,
  // which saves starting the interpreter 200 times.
  for (unsigned seed = 1; seed <= 200; seed++) log += Driver(seed).run();
  const std::string verdict = RunPython(kModel, log);
  // A script that stops early does not print "ok", so it fails here as well. The full verdict is
  // shown because it names the log line, the operation and both values.
  EXPECT_EQ(verdict.substr(0, 3), "ok ") << verdict;
}
