// The renderer (see pyx/renderer.h): binds passes to graph nodes and runs
// the passes a frame needs in dependency order.
#include <pyx/renderer.h>

#include <algorithm>
#include <vector>

#include <QList>
#include <QThread>

namespace Velmont::Pyx {

struct Renderer::Private {
  QList<QVariant> parameterValues;  // parallel to the root's inputs
  QList<QVariant> outputValues;     // parallel to the root's outputs
  std::vector<std::unique_ptr<RenderPass>> passes;  // index = pass index
  Graph graph;
  QVector<bool> enabled;  // per pass index
  int target = Graph::kInvalidNodeRef;
  std::vector<bool> needed;  // per global node, for the current frame
  int passesRun = 0;

  // Frames of the depth-first visit: {node, next input}.
  struct Visit {
    int node;
    int next;
  };
  std::vector<Visit> stack;

  int passIndex(int node) const {
    if (!graph.isValidNode(node)) return -1;
    const int p = graph.nodeValue(node);
    return p >= 0 && p < int(passes.size()) ? p : -1;
  }
  RenderPass *enabledPass(int node) const {
    const int p = passIndex(node);
    return p >= 0 && enabled[p] ? passes[p].get() : nullptr;
  }

  bool visit(int start, std::vector<bool> &flags, bool run, RenderCallbacks *cb);
  bool runPass(int node, RenderPass *pass, RenderCallbacks *cb);
  void feedInputs(int node, RenderPass *pass) const;
  void countUsers(int node, RenderPass *pass) const;
};

Renderer::Renderer() : _d(std::make_unique<Private>()) {}

Renderer::~Renderer() {
  _d->passes.clear();  // the passes go first, then the rest
}

// ---- Building --------------------------------------------------------------

int Renderer::addPass(const QString &name, RenderPass *pass, int parent) {
  if (!pass) return Graph::kInvalidNodeRef;
  std::unique_ptr<RenderPass> owned(pass);
  const int index = int(_d->passes.size());
  _d->passes.push_back(std::move(owned));
  _d->enabled.append(true);
  Graph &g = _d->graph;
  const int node = g.addNode(name, pass->numInputs(), pass->numOutputs(), parent);
  for (int i = 0; i < pass->numInputs(); i++) g.setInputName(node, i, pass->inputName(i));
  for (int o = 0; o < pass->numOutputs(); o++) g.setOutputName(node, o, pass->outputName(o));
  g.setNodeValue(node, index);
  return node;
}

int Renderer::addGroup(const QString &name, int numInputs, int numOutputs, int parent) {
  return _d->graph.addNode(name, numInputs, numOutputs, parent);
}

int Renderer::addParameter(const QString &name, const QVariant &value) {
  _d->parameterValues.append(value);
  return _d->graph.addInput(Graph::kRootNodeRef, name, Graph::kInvalidGroupRef);
}

int Renderer::addOutput(const QString &name) {
  _d->outputValues.append(QVariant());
  return _d->graph.addOutput(Graph::kRootNodeRef, name, Graph::kInvalidGroupRef);
}

void Renderer::setTarget(int node) { _d->target = node; }
Graph *Renderer::getGraph() { return &_d->graph; }
const Graph *Renderer::getGraph() const { return &_d->graph; }

// ---- Lookup and access -----------------------------------------------------

int Renderer::findParameter(const QString &name) const {
  return _d->graph.findInput(Graph::kRootNodeRef, name);
}
int Renderer::findOutput(const QString &name) const {
  return _d->graph.findOutput(Graph::kRootNodeRef, name);
}
int Renderer::findPass(const QString &name) const {
  return _d->graph.findNode(name, Graph::kRootNodeRef);
}
int Renderer::numParameters() const { return _d->parameterValues.size(); }
int Renderer::numOutputs() const { return _d->outputValues.size(); }
QVariant Renderer::parameterValue(int i) const { return _d->parameterValues[i]; }
void Renderer::setParameter(int i, const QVariant &value) { _d->parameterValues[i] = value; }
QMetaType::Type Renderer::parameterType(int i) const {
  return QMetaType::Type(_d->parameterValues[i].userType());
}
QVariant Renderer::output(int i) const { return _d->outputValues[i]; }
QMetaType::Type Renderer::outputType(int i) const {
  return QMetaType::Type(_d->outputValues[i].userType());
}

RenderPass *Renderer::renderPass(int node) const {
  const int p = _d->passIndex(node);
  return p >= 0 ? _d->passes[p].get() : nullptr;
}

bool Renderer::enabled(int node) const {
  const int p = _d->passIndex(node);
  return p >= 0 && _d->enabled[p];
}

void Renderer::setEnabled(int node, bool flag) {
  const int p = _d->passIndex(node);
  if (p >= 0) _d->enabled[p] = flag;
}

int Renderer::getNumPasses() const { return _d->passesRun; }
FrameTimer<100> &Renderer::frameTimer() { return _frameTimer; }
const FrameTimer<100> &Renderer::frameTimer() const { return _frameTimer; }

// ---- Frames ----------------------------------------------------------------

void Renderer::setup(RenderCallbacks *cb) {
  for (auto &pass : _d->passes) pass->setup(cb);
}

void Renderer::teardown(RenderCallbacks *cb) {
  for (auto &pass : _d->passes) pass->teardown(cb);
}

void Renderer::beginFrame(RenderCallbacks *) { _frameTimer.beginFrame(); }
void Renderer::endFrame(RenderCallbacks *) { _frameTimer.endFrame(); }

bool Renderer::render(RenderCallbacks *cb) {
  Private &d = *_d;
  const Graph &g = d.graph;
  d.passesRun = 0;
  bool result = true;
  beginFrame(cb);

  // The nodes producing the renderer outputs, then the target, each once.
  const int outputs = std::min(int(d.outputValues.size()), g.numOutputs(Graph::kRootNodeRef));
  std::vector<int> targets;
  auto addTarget = [&](int node) {
    if (std::find(targets.begin(), targets.end(), node) == targets.end()) targets.push_back(node);
  };
  for (int i = 0; i < outputs; i++) {
    int n = Graph::kRootNodeRef, k = i;
    if (g.walkDown(n, k)) addTarget(n);
  }
  if (g.isValidNode(d.target)) addTarget(d.target);
  if (targets.empty()) {
    endFrame(cb);
    return true;
  }

  d.needed.assign(g.numNodesGlobal(), false);
  for (int t : targets)
    if (!d.needed[t]) d.visit(t, d.needed, false, cb);

  std::vector<bool> ran(g.numNodesGlobal(), false);
  for (int t : targets) {
    if (ran[t]) continue;
    if (!d.visit(t, ran, true, cb)) {
      result = false;
      break;
    }
  }

  // Taken whether or not the producing pass ran in this frame; an output
  // whose producer holds no pass keeps its previous value.
  for (int i = 0; i < outputs; i++) {
    int n = Graph::kRootNodeRef, k = i;
    if (!g.walkDown(n, k)) continue;
    if (RenderPass *pass = renderPass(n)) d.outputValues[i] = pass->output(k);
  }
  endFrame(cb);
  return result;
}

// Depth first over the inputs, each node at most once per phase: a node is
// finished (and, when running, its pass run) after every node feeding it.
// Iterative, so long chains of passes cannot exhaust the stack.
bool Renderer::Private::visit(int start, std::vector<bool> &flags, bool run,
                              RenderCallbacks *cb) {
  stack.clear();
  flags[start] = true;
  stack.push_back({start, 0});
  while (!stack.empty()) {
    Visit &top = stack.back();
    if (top.next < graph.numInputs(top.node)) {
      int n = top.node, k = top.next++;
      if (graph.walkToSourceNode(n, k) && !flags[n]) {
        flags[n] = true;
        stack.push_back({n, 0});
      }
      continue;
    }
    const int node = top.node;
    stack.pop_back();
    if (!run) continue;
    if (RenderPass *pass = enabledPass(node))
      if (!runPass(node, pass, cb)) return false;
  }
  return true;
}

// Each input of the pass takes, in this order of preference: the parameter
// feeding it (directly or through enclosing group inputs), the output of
// the enabled pass that produces it, or its default.  Inputs the pass
// declared after it joined the graph are fed nothing but their defaults.
void Renderer::Private::feedInputs(int node, RenderPass *pass) const {
  const int graphInputs = graph.numInputs(node);
  for (int i = 0; i < pass->numInputs(); i++) {
    if (i < graphInputs) {
      int n = node, k = i;
      const bool up = graph.walkUp(n, k);
      if (up && n == Graph::kRootNodeRef && k < parameterValues.size()) {
        pass->setInput(i, parameterValues[k]);
        continue;
      }
      if (graph.walkAcross(n, k)) {
        graph.walkDown(n, k);
        if (RenderPass *source = enabledPass(n)) {
          pass->setInput(i, source->output(k));
          continue;
        }
      }
    }
    pass->setInput(i, pass->defaultValue(i));
  }
}

// The consumers of each output among the needed nodes: a needed destination
// counts once, and a group entered from outside counts its needed children
// fed from that input.  One level of group is looked into; users behind an
// up edge out of the node's group are not counted.
void Renderer::Private::countUsers(int node, RenderPass *pass) const {
  pass->resetNumOutputUsers();
  const int outputs = std::min(graph.numOutputs(node), pass->numOutputs());
  for (int o = 0; o < outputs; o++) {
    int count = 0;
    for (int j = 0; j < graph.numOutputDestinations(node, o); j++) {
      const int e = graph.outputDestination(node, o, j);
      const int d = graph.edgeDestNode(e);
      if (graph.numNodes(d) > 0 && !graph.contains(d, node)) {
        const int input = graph.edgeDestIndex(e);
        for (int c = 0; c < graph.numInputDestinations(d, input); c++)
          if (needed[graph.edgeDestNode(graph.inputDestination(d, input, c))]) count++;
      }
      if (needed[d]) count++;
    }
    if (count > 0) pass->setNumOutputUsers(o, count);
  }
}

bool Renderer::Private::runPass(int node, RenderPass *pass, RenderCallbacks *cb) {
  feedInputs(node, pass);
  countUsers(node, pass);
  pass->setErrorCode(0);
  pass->beginFrame(cb);
  pass->start(cb);
  passesRun++;
  while (!pass->isFinished()) QThread::usleep(100);
  pass->endFrame(cb);
  return pass->errorCode() == 0;
}

}  // namespace Velmont::Pyx
