// The renderer on random graphs of recording passes in nested groups,
// against a Python model: networkx finds the passes a frame needs (the
// ancestors of the targets in the graph of producers) and checks that they
// start in a topological order; the model replays the frame to predict
// every input value, every output-user count and the renderer outputs.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <pyx/renderer.h>

#include "pyxtest.h"

using namespace Velmont::Pyx;

namespace {

// The C++ side runs seeded random renderers and logs them as lines of tagged, space-separated
// tokens; this script parses the log in main(), and check() replays each case, printing the first
// mismatch or "ok" with the number of cases. Tags, field order and the formulas for default and
// output values are written on both sides, so a change to one needs the same change to the other.
// The model's held values carry over from frame to frame, so a pass that did not run still offers
// its last outputs, unless it is disabled.
const char *const kModel = R"PY(
import sys
import networkx as nx

class Case:
    def __init__(self):
        self.parent, self.is_pass, self.nin, self.nout = {0: None}, {0: False}, {0: 0}, {0: 0}
        self.edges, self.params, self.enabled, self.target = [], {}, {}, -1
        self.held = {}     # node -> list of its current output values
        self.outputs = {}  # renderer output -> value

    def children(self, n):
        return [c for c, p in self.parent.items() if p == n]

    def ancestors_in_tree(self, n):
        out, p = set(), self.parent[n]
        while p is not None:
            out.add(p)
            p = self.parent[p]
        return out

    def kind(self, s, d):
        if self.parent[s] == self.parent[d]: return 'regular'
        if self.parent[d] == s: return 'down'
        return 'up'

    # The graph of ports, in the direction values flow.
    def ports(self):
        g = nx.DiGraph()
        for s, si, d, di in self.edges:
            k = self.kind(s, d)
            g.add_edge(('in' if k == 'down' else 'out', s, si), ('out' if k == 'up' else 'in', d, di))
        return g

def back(pg, port, kind):
    # Follows feeding arcs from ports of one kind while they come from that kind.
    moved = False
    while port in pg:
        preds = [p for p in pg.predecessors(port) if p[0] == kind]
        if not preds:
            break
        port, moved = preds[0], True
    return port, moved

def producer(pg, node, i):
    port, _ = back(pg, ('in', node, i), 'in')
    src = [p for p in pg.predecessors(port)] if port in pg else []
    if not src or src[0][0] != 'out':
        return None
    root, _ = back(pg, src[0], 'out')
    return root

def check(c, frames):
    pg = c.ports()
    flat = nx.DiGraph()
    flat.add_nodes_from(c.parent)
    for x in c.parent:
        for i in range(c.nin[x]):
            p = producer(pg, x, i)
            if p is not None:
                flat.add_edge(p[1], x)
    targets = set()
    for i in range(c.nout[0]):
        port, moved = back(pg, ('out', 0, i), 'out')
        if moved:
            targets.add(port[1])
    if c.target != -1:
        targets.add(c.target)
    needed = set(targets)
    for t in targets:
        needed |= nx.ancestors(flat, t)
    acyclic = nx.is_directed_acyclic_graph(flat.subgraph(needed))
    for f, result, ran, params, enabled, starts, outputs in frames:
        c.params, c.enabled = params, enabled
        runnable = {n for n in needed if c.is_pass[n] and enabled[n]}
        order = [s[0] for s in starts]
        if len(order) != len(set(order)):
            return 'frame %d: a pass ran twice: %s' % (f, order)
        failed = [s[0] for s in starts if s[3]]
        if failed:
            if failed != [order[-1]] or result != 0:
                return 'frame %d: the frame went on after a failure' % f
            if not set(order) <= runnable:
                return 'frame %d: ran %s, needed %s' % (f, sorted(order), sorted(runnable))
        elif set(order) != runnable or result != 1:
            return 'frame %d: ran %s, networkx needs %s' % (f, sorted(order), sorted(runnable))
        if ran != len(order):
            return 'frame %d: %d passes counted, %d ran' % (f, ran, len(order))
        if acyclic:
            pos = {n: k for k, n in enumerate(order)}
            for n in order:
                for a in nx.ancestors(flat, n):
                    if a in pos and pos[a] > pos[n]:
                        return 'frame %d: %d ran before its producer %d' % (f, n, a)
        for node, inputs, users, fail in starts:
            want = []
            for i in range(c.nin[node]):
                port, up = back(pg, ('in', node, i), 'in')
                if up and port[1] == 0:
                    want.append(params[port[2]])
                    continue
                p = producer(pg, node, i)
                if p is not None and c.is_pass[p[1]] and enabled[p[1]]:
                    want.append(c.held.get(p[1], ['x'] * c.nout[p[1]])[p[2]])
                else:
                    want.append('x' if i == 2 else str(-(node * 100 + i)))
            if inputs != want:
                return 'frame %d: pass %d got inputs %s, model %s' % (f, node, inputs, want)
            count = []
            for o in range(c.nout[node]):
                n = 0
                for s, si, d, di in c.edges:
                    if s != node or si != o or c.kind(s, d) == 'down':
                        continue
                    if c.children(d) and d not in c.ancestors_in_tree(node):
                        n += sum(1 for s2, si2, d2, di2 in c.edges
                                 if s2 == d and si2 == di and c.kind(s2, d2) == 'down' and d2 in needed)
                    n += d in needed
                count.append(n)
            if users != count:
                return 'frame %d: pass %d user counts %s, model %s' % (f, node, users, count)
            c.held[node] = [str(f * 1000000 + node * 100 + o) for o in range(c.nout[node])]
        for i in range(c.nout[0]):
            port, moved = back(pg, ('out', 0, i), 'out')
            if moved and c.is_pass[port[1]]:
                c.outputs[i] = c.held.get(port[1], ['x'] * c.nout[port[1]])[port[2]]
        got = {i: v for i, v in enumerate(outputs)}
        want = {i: c.outputs.get(i, 'x') for i in range(c.nout[0])}
        if got != want:
            return 'frame %d: renderer outputs %s, model %s' % (f, got, want)
    return None

def main():
    cases, c, frames, frame = 0, None, None, None
    def finish():
        problem = check(c, frames)
        if problem:
            print('FAIL case %d: %s' % (cases, problem))
            sys.exit(0)
    for line in sys.stdin.read().split('\n'):
        t = line.split()
        if not t:
            continue
        op = t[0]
        if op == 'CASE':
            if c is not None:
                finish()
            cases += 1
            c, frames = Case(), []
        elif op == 'ROOT':
            c.nin[0], c.nout[0] = int(t[1]), int(t[2])
        elif op == 'N':
            n = int(t[1])
            c.parent[n], c.is_pass[n] = int(t[2]), t[3] == 'pass'
            c.nin[n], c.nout[n] = int(t[4]), int(t[5])
        elif op == 'E':
            c.edges.append(tuple(int(x) for x in t[1:5]))
        elif op == 'T':
            c.target = int(t[1])
        elif op == 'F':
            frame = [int(t[1]), int(t[2]), int(t[3]), {}, {}, [], []]
            frames.append(frame)
        elif op == 'PV':
            frame[3][int(t[1])] = t[2]
        elif op == 'EN':
            frame[4][int(t[1])] = t[2] == '1'
        elif op == 'S':
            bar = t.index('|')
            frame[5].append((int(t[1]), t[2:bar], [int(x) for x in t[bar + 1:] if x != 'fail'],
                             'fail' in t))
        elif op == 'O':
            frame[6] = t[1:]
    finish()
    print('ok %d' % cases)

main()
)PY";

// The script splits lines at white space, so a value must be one token; "x" stands for an unset
// one on both sides.
std::string text(const QVariant &v) {
  return v.isValid() ? std::to_string(v.toLongLong()) : std::string("x");
}

// One log takes the text of all cases. randomCase() sets frame before it renders, and the passes
// read it in start() for their output values and for the planned failure.
struct Log {
  std::string text;
  int frame = 0;
};

// Logs its inputs and output-user counts when started, then writes
// frame * 1000000 + node * 100 + output to each output.  Input i defaults
// to -(node * 100 + i), but input 2 has no default.
class LoggingPass : public RenderPassHelper {
 public:
  // The node must be the id the graph gives this pass, since values are built from it: in node 5,
  // input 1 defaults to -501, and in frame 2 output 1 becomes 2000501. With at most 31 nodes below
  // the root and three outputs each, no two outputs share a number.
  LoggingPass(Log &log, int node, int inputs, int outputs) : _log(log), _node(node) {
    for (int i = 0; i < inputs; i++)
      addInput(QString("i%1").arg(i), i == 2 ? QVariant() : QVariant(-(node * 100 + i)));
    for (int o = 0; o < outputs; o++) addOutput(QString("o%1").arg(o));
  }
  void start(RenderCallbacks *) override {
    // A line such as "S 5 1000300 -501 | 2 0" holds the node, its inputs, a bar and the user count
    // of each output. The bar lets the script split the two lists even when one is empty.
    std::string line = "S " + std::to_string(_node);
    for (const Port &in : _inputs) line += ' ' + text(in.value);
    line += " |";
    for (int users : _numOutputUsers) line += ' ' + std::to_string(users);
    for (int o = 0; o < _outputs.size(); o++)
      _outputs[o].value = qlonglong(_log.frame) * 1000000 + _node * 100 + o;
    // By now the outputs are written, and the model likewise stores new values for a pass that
    // fails.
    if (failFrame == _log.frame) {
      setErrorCode(1);
      line += " fail";
    }
    _log.text += line + '\n';
  }
  // Frames count from 1, so -1 never fails. With the value 1, a pass that does not start in the
  // first frame never fails at all.
  int failFrame = -1;

 private:
  Log &_log;
  int _node;
};

// Builds one random renderer, renders three frames and logs it all.
void randomCase(unsigned seed, Log &log) {
  // The seed fixes the series of draws, so an extra pick() anywhere changes everything drawn after
  // it in the case.
  std::mt19937 rng(seed);
  // Gives 0 to n - 1. n must be at least 1, which is why the port counts are tested before they
  // are passed in below.
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  Renderer r;
  Graph &g = *r.getGraph();
  log.text += "CASE " + std::to_string(seed) + '\n';
  const int params = pick(3), outputs = 1 + pick(3);
  // Parameters start unset; each frame gives them values before it renders.
  for (int k = 0; k < params; k++) r.addParameter(QString("p%1").arg(k), QVariant());
  for (int k = 0; k < outputs; k++) r.addOutput(QString("r%1").arg(k));
  log.text += "ROOT " + std::to_string(params) + ' ' + std::to_string(outputs) + '\n';

  // The root is in the list from the start, so there is always a parent to pick, and groups added
  // later make the nesting deeper.
  std::vector<int> groups{Graph::kRootNodeRef}, passes;
  std::vector<LoggingPass *> objects;
  const int count = 2 + pick(30);
  for (int i = 0; i < count; i++) {
    const int parent = groups[pick(int(groups.size()))];
    const int nin = pick(4), nout = pick(4);
    int node;
    if (pick(4) == 0) {
      node = r.addGroup("group", nin, nout, parent);
      groups.push_back(node);
    } else {
      // Ids are handed out in sequence, so the count of nodes before addPass() is the id the new
      // node will get. It has to be read before the pass is added.
      auto *pass = new LoggingPass(log, g.numNodesGlobal(), nin, nout);
      // About one pass in ten is set to fail, and only in the first frame, so the later frames
      // test how the renderer goes on after an error.
      if (pick(10) == 0) pass->failFrame = 1;
      node = r.addPass("pass", pass, parent);
      passes.push_back(node);
      objects.push_back(pass);
    }
    // A group has no render pass, so the null result tells the two kinds apart.
    log.text += "N " + std::to_string(node) + ' ' + std::to_string(parent) + ' ' +
                (r.renderPass(node) ? "pass " : "group ") + std::to_string(nin) + ' ' +
                std::to_string(nout) + '\n';
  }
  // The results of the edge calls are ignored, because the E lines are written from the finished
  // graph: the model sees the edges the graph holds, not the ones that were tried.
  for (int i = 0; i < 4 * count; i++) {
    // Skips node 0, the root, which has no parent to connect through.
    const int x = 1 + pick(g.numNodesGlobal() - 1);
    const int p = g.parentNode(x);
    const int kind = pick(4);
    if (kind < 2) {
      // Node y is any child of the same parent, so it may be x itself or an earlier node. Loops
      // may thus be tried, and the script checks the start order only where the needed part has
      // none.
      const int y = g.getNode(pick(g.numNodes(p)), p);
      if (g.numOutputs(x) && g.numInputs(y)) g.addEdge(x, pick(g.numOutputs(x)), y, pick(g.numInputs(y)));
    } else if (kind == 2) {
      // When p is the root, its inputs are the renderer's parameters, so with no parameters no
      // such edge can be made.
      if (g.numInputs(p) && g.numInputs(x)) g.addDownEdge(pick(g.numInputs(p)), x, pick(g.numInputs(x)));
    } else if (g.numOutputs(p) && g.numOutputs(x)) {
      g.addUpEdge(pick(g.numOutputs(p)), x, pick(g.numOutputs(x)));
    }
  }
  for (int e = 0; e < g.numEdgesGlobal(); e++)
    log.text += "E " + std::to_string(g.edgeSourceNode(e)) + ' ' +
                std::to_string(g.edgeSourceIndex(e)) + ' ' + std::to_string(g.edgeDestNode(e)) +
                ' ' + std::to_string(g.edgeDestIndex(e)) + '\n';
  // About one case in three has a target, which may be a group as well as a pass; -1 means none.
  const int target = pick(3) ? -1 : 1 + pick(g.numNodesGlobal() - 1);
  r.setTarget(target);
  log.text += "T " + std::to_string(target) + '\n';

  r.setup(nullptr);
  for (int f = 1; f <= 3; f++) {
    // Must come before render(), as the passes build their values from it.
    log.frame = f;
    // Parameter 1 in frame 2 is 9000201. Outputs stay below 4000000 and defaults are not above 0,
    // so a number shows where it came from.
    for (int k = 0; k < params; k++) r.setParameter(k, 9000000 + f * 100 + k);
    for (int n : passes)
      if (pick(8) == 0) r.setEnabled(n, !r.enabled(n));
    // Taken before the render but logged after the F line, which needs the result and the pass
    // count and must come first, because the script attaches the lines that follow to the frame it
    // opens.
    std::string head;
    for (int k = 0; k < params; k++)
      head += "PV " + std::to_string(k) + ' ' + text(r.parameterValue(k)) + '\n';
    for (int n : passes) head += "EN " + std::to_string(n) + ' ' + (r.enabled(n) ? "1\n" : "0\n");
    std::string frame;
    // The passes append to log.text, so the log so far is moved aside and the render starts with
    // an empty text. The second swap brings the log back and leaves this frame's S lines in frame.
    std::swap(frame, log.text);
    const bool ok = r.render(nullptr);
    std::swap(frame, log.text);
    // The S lines end in a line break, so the O starts its own line, and the renderer outputs are
    // then added to it in index order.
    log.text += "F " + std::to_string(f) + ' ' + std::to_string(ok) + ' ' +
                std::to_string(r.getNumPasses()) + '\n' + head + frame + "O";
    for (int k = 0; k < outputs; k++) log.text += ' ' + text(r.output(k));
    log.text += '\n';
  }
  r.teardown(nullptr);
}

}  // namespace

TEST(RenderModel, RandomRenderersMatchTheModel) {
  Log log;
  // The seeds start at 1, just as the script counts its cases, so the case number in a failure
  // message is the seed to run again.
  for (unsigned seed = 1; seed <= 300; seed++) randomCase(seed, log);
  // All cases go to Python in one call, so the interpreter and networkx are loaded only once.
  const std::string verdict = RunPython(kModel, log.text);
  // The script reports a mismatch by printing it, so the whole verdict is shown when it does not
  // begin with "ok ".
  EXPECT_EQ(verdict.substr(0, 3), "ok ") << verdict;
}
