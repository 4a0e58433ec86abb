// A frame of 200 no-op passes: the renderer, which finds the needed passes,
// orders them and feeds their inputs every frame, beside the loop a user
// would write by hand over a topological order and input sources worked out
// once.  Items are passes, so the time per item is the cost per pass; the
// difference of the two is the renderer's overhead per pass.
#include <vector>

#include <benchmark/benchmark.h>

#include <pyx/renderer.h>

using namespace Velmont::Pyx;

namespace {

const int kGroups = 10;
const int kChain = 20;  // passes per group: 200 in all

// Two inputs, one output; start() does nothing.
class NoOpPass : public RenderPassHelper {
 public:
  NoOpPass() {
    addInput("in", QVariant(0));
    addInput("side", QVariant(0));
    addOutput("out");
    _outputs[0].value = QVariant(1);
  }
};

// Ten groups in a chain, each holding a chain of 20 passes fed from the
// group's input; every pass also takes the output of the pass two before it.
// The last group's output is the renderer's output.
struct Scene {
  Renderer renderer;
  std::vector<int> passNodes;

  Scene() {
    Graph &g = *renderer.getGraph();
    const int out = renderer.addOutput("image");
    int previousGroup = -1;
    for (int gi = 0; gi < kGroups; gi++) {
      const int grp = renderer.addGroup("group", 1, 1, Graph::kRootNodeRef);
      if (previousGroup >= 0) g.addEdge(previousGroup, 0, grp, 0);
      std::vector<int> chain;
      for (int i = 0; i < kChain; i++) {
        const int node = renderer.addPass("pass", new NoOpPass, grp);
        if (i == 0)
          g.addDownEdge(0, node, 0);
        else
          g.addEdge(chain.back(), 0, node, 0);
        if (i >= 2) g.addEdge(chain[i - 2], 0, node, 1);
        chain.push_back(node);
        passNodes.push_back(node);
      }
      g.addUpEdge(0, chain.back(), 0);
      previousGroup = grp;
    }
    g.addUpEdge(out, previousGroup, 0);
  }
};

// What a hand-written driver keeps: the passes in a topological order, and
// for each input the pass and output that feed it (null: the default).
struct Step {
  RenderPass *pass;
  std::vector<std::pair<RenderPass *, int>> sources;
  std::vector<int> users;
};

std::vector<Step> precompute(Scene &scene) {
  const Graph &g = *scene.renderer.getGraph();
  std::vector<Step> steps;
  int n = Graph::kRootNodeRef, k = 0;
  g.walkDown(n, k);
  for (BottomUpInputWalker w(g, n, true); w.valid(); w.next()) {
    Step step{scene.renderer.renderPass(w.node()), {}, {}};
    for (int i = 0; i < g.numInputs(w.node()); i++) {
      int src = w.node(), out = i;
      const bool fed = g.walkToSourceNode(src, out);
      step.sources.push_back({fed ? scene.renderer.renderPass(src) : nullptr, out});
    }
    step.users.push_back(g.numOutputDestinations(w.node(), 0));
    steps.push_back(step);
  }
  return steps;
}

void BM_RendererRender(benchmark::State &state) {
  Scene scene;
  RenderCallbacks cb;
  scene.renderer.setup(&cb);
  for (auto _ : state) benchmark::DoNotOptimize(scene.renderer.render(&cb));
  if (scene.renderer.getNumPasses() != kGroups * kChain) state.SkipWithError("wrong pass count");
  state.SetItemsProcessed(state.iterations() * kGroups * kChain);
}
BENCHMARK(BM_RendererRender);

void BM_PrecomputedOrder(benchmark::State &state) {
  Scene scene;
  RenderCallbacks cb;
  scene.renderer.setup(&cb);
  const std::vector<Step> steps = precompute(scene);
  if (steps.size() != size_t(kGroups * kChain)) state.SkipWithError("wrong pass count");
  for (auto _ : state) {
    bool ok = true;
    for (const Step &s : steps) {
      RenderPass *p = s.pass;
      for (int i = 0; i < int(s.sources.size()); i++)
        p->setInput(i, s.sources[i].first ? s.sources[i].first->output(s.sources[i].second)
                                          : p->defaultValue(i));
      p->resetNumOutputUsers();
      p->setNumOutputUsers(0, s.users[0]);
      p->setErrorCode(0);
      p->beginFrame(&cb);
      p->start(&cb);
      while (!p->isFinished()) {
      }
      p->endFrame(&cb);
      if (p->errorCode() != 0) {
        ok = false;
        break;
      }
    }
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(state.iterations() * kGroups * kChain);
}
BENCHMARK(BM_PrecomputedOrder);

}  // namespace
