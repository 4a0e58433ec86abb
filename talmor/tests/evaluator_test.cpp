// Stand-alone evaluators and channel trackers over graphs of test
// modifiers whose outputs are k x (the sum of their inputs) + b: the steps
// an evaluator runs are the instances downstream of its inputs and
// upstream of its outputs (networkx), its outputs for trial inputs match
// an evaluation of the dumped graph, only the steps after a changed input
// run again, levels keep their own values, and a tracker names each
// changed channel once per generation, downstream outputs included.
#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "actiontest.h"
#include "dbcapture.h"
#include "pyoracle.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

// State shared between a test's body and the modifier callbacks: the fixture registers the address
// of its Net as the callbacks' data, so the object must stay in place while the modifier is
// defined. The vectors run parallel, one entry per node, apart from stepAllocs, which grows with
// every step made. Scene evaluations and evaluator steps are counted apart, so a test can show
// that trial inputs leave the scene's instances alone.
struct Net {
  std::vector<CineItem *> items;
  std::unordered_map<CineItem *, int> index;
  std::vector<std::vector<int>> parents;
  std::vector<double> k, b;
  std::vector<int> instanceRuns, stepRuns;
  std::vector<int> stepAllocs;  // the node of every step made, in order
};

struct NodeData {
  Net *net;
  int node;
  bool step;
};

// Membership in the index decides which items get an instance. An item of the same type that
// MakeNet did not create, such as the fixture's own, is left alone.
int32_t InNet(void *data, CineItem *item) {
  return static_cast<Net *>(data)->index.count(item) ? 1 : 0;
}

// Attribute 0 writes the item's f0, 1 reads its f1, then the parents' f0.
void *AllocNode(void *data, CineModEvalObj *eval, CineItem *item, XObject) {
  // The order of the AddChannel calls fixes the attribute numbers EvaluateNode relies on. For node
  // 1 with parents {0}, attribute 0 is its own f0, 1 its own f1 and 2 the f0 of node 0.
  Net *net = static_cast<Net *>(data);
  int i = net->index.find(item)->second;
  CineEval2AddChannel(eval, item, kF0, CINE_MODCHAN_OUTPUT);
  CineEval2AddChannel(eval, item, kF1, CINE_MODCHAN_INPUT);
  for (int p : net->parents[i])
    CineEval2AddChannel(eval, net->items[p], kF0, CINE_MODCHAN_INPUT);
  // The same callback serves scene instances and evaluator steps; a non-null step pointer tells
  // them apart. The flag is stored because EvaluateNode is not handed the eval object and needs it
  // to choose a counter.
  bool step = eval->step != nullptr;
  if (step)
    net->stepAllocs.push_back(i);
  return new NodeData{net, i, step};
}

void EvaluateNode(void *, void *instance, CineModAttrs *attrs, void *) {
  NodeData *d = static_cast<NodeData *>(instance);
  Net *net = d->net;
  double sum = 0.0;
  // The extra one covers the node's own f1, which comes before the parents. A node with two
  // parents reads attributes 1, 2 and 3.
  for (size_t i = 0; i < net->parents[d->node].size() + 1; i++)
    sum += CineEval2AttrGetFloat(attrs, (int32_t)i + 1);
  // The raise comes before the output is written and before the run is counted, so a failed
  // evaluation does not show in the run counters.
  if (sum > 1e6)
    CkptRecover((KxResult)0x80000005u);  // a failure the tests provoke
  CineEval2AttrSetFloat(attrs, 0, net->k[d->node] * sum + net->b[d->node]);
  (d->step ? net->stepRuns : net->instanceRuns)[d->node]++;
}

void FreeNode(void *, void *instance) { delete static_cast<NodeData *>(instance); }

// The slots are positional: match, allocate, evaluate and, in the fifth place, free. AllocNode
// returns heap memory, so the free slot must stay filled for as long as it does.
const CineMod2Callbacks kNetCallbacks = {InNet,   AllocNode, EvaluateNode, nullptr,
                                         FreeNode, nullptr,  nullptr,      nullptr,
                                         nullptr, nullptr,   nullptr,      nullptr};

struct Heard {
  CineItem *item;
  int32_t channel;
  int32_t code;
  // Needed by std::count and by the comparisons of whole reports; two reports are equal when item,
  // channel and code all agree.
  bool operator==(const Heard &o) const {
    return item == o.item && channel == o.channel && code == o.code;
  }
};

// The data pointer is the test's own vector, which therefore has to outlive the tracker that was
// created with it.
void Record(void *data, CineItem *item, int32_t channel, int32_t code) {
  static_cast<std::vector<Heard> *>(data)->push_back({item, channel, code});
}

// A modifier whose one output is twice an evaluator's output, the
// evaluator initialised through a marker of the instance being evaluated.
struct Solver {
  CineItem *target = nullptr;
  Evaluator *evaluator = nullptr;
  int runs = 0;
};

int32_t IsTarget(void *data, CineItem *item) {
  return static_cast<Solver *>(data)->target == item ? 1 : 0;
}

// The instance is the test's Solver itself, not a copy, so its run count can be read from the test
// body. That is why the callback table has no free function: nothing is allocated here. Only an
// output is declared, which leaves the dependency on the evaluator's channels to come from the
// marker.
void *AllocSolver(void *data, CineModEvalObj *eval, CineItem *item, XObject) {
  CineEval2AddChannel(eval, item, kF0, CINE_MODCHAN_OUTPUT);
  return data;
}

void EvaluateSolver(void *, void *instance, CineModAttrs *attrs, void *) {
  Solver *solver = static_cast<Solver *>(instance);
  EvaluatorMarker *marker = EvaluatorGetMarker(attrs);
  // The context argument is null because the marker stands in for it and ties the evaluator to the
  // evaluation in progress. The marker is destroyed before the code is looked at, so the failing
  // path, which leaves through CkptRecover, does not leak it.
  KxResult code = EvaluatorInit(solver->evaluator, nullptr, marker);
  EvaluatorMarkerDestroy(marker);
  if (code)
    CkptRecover(code);
  CineEval2AttrSetFloat(attrs, 0, 2.0 * EvaluatorGetOutput(solver->evaluator, 0));
  solver->runs++;
}

const CineMod2Callbacks kSolverCallbacks = {IsTarget, AllocSolver, EvaluateSolver, nullptr,
                                            nullptr,  nullptr,     nullptr,        nullptr,
                                            nullptr,  nullptr,     nullptr,        nullptr};

// A modifier whose output is its item's f1 read at time 2 through an
// alternate.
struct AltData {
  CineItem *target;
  CineModEvalObj *eval;
};

// Every instance gets an AltData of its own because the eval object differs between a scene
// instance and an evaluator step. The registered data serves as a template that supplies the
// target.
void *AllocAlt(void *data, CineModEvalObj *eval, CineItem *item, XObject) {
  CineEval2AddChannel(eval, item, kF0, CINE_MODCHAN_OUTPUT);
  CineEval2AddChannel(eval, item, kF1, CINE_MODCHAN_INPUT | CINE_MODCHAN_ALTERNATE);
  return new AltData{static_cast<AltData *>(data)->target, eval};
}

int32_t IsAltTarget(void *data, CineItem *item) {
  return static_cast<AltData *>(data)->target == item ? 1 : 0;
}

void EvaluateAlt(void *, void *instance, CineModAttrs *attrs, void *) {
  AltData *d = static_cast<AltData *>(instance);
  // The alternate time has to be set before the read and cleared after it: the read between the
  // two calls sees time 2, whatever time the evaluation itself runs at.
  CineEval2SetAlternateTime(d->eval, 2.0);
  double later = CineEval2AttrGetFloat(attrs, 1);
  CineEval2ClearAlternate(d->eval);
  CineEval2AttrSetFloat(attrs, 0, later);
}

void FreeAlt(void *, void *instance) { delete static_cast<AltData *>(instance); }

const CineMod2Callbacks kAltCallbacks = {IsAltTarget, AllocAlt, EvaluateAlt, nullptr,
                                         FreeAlt,     nullptr,  nullptr,     nullptr,
                                         nullptr,     nullptr,  nullptr,     nullptr};

class EvaluatorTest : public ActionTest {
 protected:
  // The modifier is defined before any node exists. With an empty index InNet matches nothing, so
  // tests that never call MakeNet are unaffected by it.
  void SetUp() override {
    ActionTest::SetUp();
    ASSERT_EQ(Catch([&] { CineMod2Define("netmod", "actp", nullptr, &kNetCallbacks, &net, 0); }),
              0);
  }

  // Contexts go before the base fixture is torn down. A test that destroys a context itself must
  // first take it out of the list, or it would be destroyed a second time here.
  void TearDown() override {
    for (CineEval *e : contexts)
      CineEvalDestroy(e);
    ActionTest::TearDown();
  }

  // Nodes with the given parents on new items of the scene, f1 constant.
  void MakeNet(Cinema *in, const std::vector<std::vector<int>> &parents, std::mt19937 &rng) {
    // The factor k stays at or above 0.25, so a change of an input is never multiplied away to
    // nothing on its way downstream.
    std::uniform_real_distribution<double> coef(0.25, 0.75), off(-1.0, 1.0);
    // Assigning over the member keeps its address, which the modifier was registered with, while
    // clearing the items, counters and step log of an earlier graph. No evaluation may run until
    // the loop below has finished, since AllocNode looks parents up by number in items.
    net = Net();
    net.parents = parents;
    size_t n = parents.size();
    net.instanceRuns.assign(n, 0);
    net.stepRuns.assign(n, 0);
    for (size_t i = 0; i < n; i++) {
      CineItem *made = nullptr;
      ASSERT_EQ(InBlock([&] { made = CineItemCreate(in, type); }), 0);
      net.items.push_back(made);
      net.index[made] = (int)i;
      net.k.push_back(coef(rng));
      net.b.push_back(off(rng));
      double v = off(rng);
      CineAction *edit = CineActionGetDefault(in, CINE_ACTION_EDIT);
      ASSERT_EQ(InBlock([&] { CineActionSetConstant(edit, made, kF1, v); }), 0);
    }
  }

  // Evaluates once at time 0 so that the scene's instances exist and have run before a test takes
  // its counts. The context is kept for TearDown to destroy.
  CineEval *Context(Cinema *in) {
    CineEval *e = CineEvalCreate(in);
    CineEvalSetAction(e, CineActionGetDefault(in, CINE_ACTION_EDIT));
    CineEvalSetTime(e, 0.0);
    EXPECT_EQ(CinemaEvaluate(e), 0);
    contexts.push_back(e);
    return e;
  }

  // The node's value computed here from the stored f1, with trial values
  // in place of some f1.
  double Expected(int node, const std::unordered_map<int, double> &trial, CineEval *e) {
    // NAN marks a node not yet computed, so a parent shared by several nodes is worked out once.
    // An entry is filled after its parents are known, which means the recursion ends only on a
    // graph without cycles.
    std::vector<double> memo(net.parents.size(), NAN);
    std::function<double(int)> value = [&](int i) -> double {
      if (!std::isnan(memo[i]))
        return memo[i];
      // A trial value replaces the node's own f1 and nothing else; the parents are still summed.
      // With k 0.5, b 1, a trial of 2 and one parent worth 4, the node is 0.5 * 6 + 1 = 4.
      auto t = trial.find(i);
      double sum = t != trial.end() ? t->second : CineEvalRawChannel(e, net.items[i], kF1);
      for (int p : net.parents[i])
        sum += value(p);
      return memo[i] = net.k[i] * sum + net.b[i];
    };
    return value(node);
  }

  // The index counts inputs in the order Make added them, separately from outputs. The evaluator
  // receives an address, so this helper suits channels that hold a double; integer channels need a
  // pointer to int32_t instead.
  void SetInput(Evaluator *ev, int32_t index, double value) {
    ASSERT_EQ(Catch([&] { EvaluatorSetInput(ev, index, &value); }), 0);
  }

  // If the call raises, the result stays NAN, which also fails whatever comparison the caller
  // makes with it.
  double Output(Evaluator *ev, int32_t index) {
    double out = NAN;
    EXPECT_EQ(Catch([&] { out = EvaluatorGetOutput(ev, index); }), 0);
    return out;
  }

  int StepRuns() const {
    int total = 0;
    for (int r : net.stepRuns)
      total += r;
    return total;
  }

  // The position in each list becomes the index used by SetInput and Output. The evaluator is
  // handed back uninitialised, and the caller has to run EvaluatorInit on it and destroy it.
  Evaluator *Make(Cinema *in, const std::vector<std::pair<CineItem *, int32_t>> &inputs,
                  const std::vector<std::pair<CineItem *, int32_t>> &outputs) {
    Evaluator *ev = nullptr;
    EXPECT_EQ(Catch([&] {
                ev = EvaluatorCreate(in);
                for (auto &c : inputs)
                  EvaluatorAddChannel(ev, c.first, c.second, EVALUATOR_INPUT);
                for (auto &c : outputs)
                  EvaluatorAddChannel(ev, c.first, c.second, EVALUATOR_OUTPUT);
              }),
              0);
    return ev;
  }

  Net net;
  std::vector<CineEval *> contexts;
};

// The graph: n, per node k b and its parents; the input nodes; the output
// nodes.  Prints the step nodes (sorted) after their count.
const char *const kStepSet = R"(
import sys, networkx as nx
d = sys.stdin.read().split(); p = 0
def take():
    global p
    p += 1
    return d[p - 1]
n = int(take())
G = nx.DiGraph()
for i in range(n):
    G.add_edge(('f1', i), ('f0', i))
    for q in range(int(take())):
        G.add_edge(('f0', int(take())), ('f0', i))
ins = [int(take()) for _ in range(int(take()))]
outs = [int(take()) for _ in range(int(take()))]
D = set()
for i in ins:
    D |= nx.descendants(G, ('f1', i))
U = set()
for o in outs:
    U |= nx.ancestors(G, ('f0', o)) | {('f0', o)}
steps = sorted(i for (c, i) in D & U if c == 'f0')
print(len(steps), " ".join(str(s) for s in steps))
)";

TEST_F(EvaluatorTest, StepsAreTheInputsDescendantsAmongTheOutputsAncestorsAndComputeTheGraph) {
  // The seed is fixed, so the six graphs and their inputs and outputs are the same on every run
  // with a given library.
  std::mt19937 rng(217);
  for (int dag = 0; dag < 6; dag++) {
    Cinema *in = nullptr;
    ASSERT_EQ(InBlock([&] { in = CinemaCreate(0); }), 0);
    const int n = 60;
    std::vector<std::vector<int>> parents(n);
    for (int i = 1; i < n; i++) {
      int count = (int)(rng() % 3);
      for (int c = 0; c < count; c++) {
        // A parent always has a lower number than its child, which keeps the graph free of cycles.
        // A repeated draw is dropped, so a node drawn with two parents may end up with one.
        int p = (int)(rng() % i);
        if (std::find(parents[i].begin(), parents[i].end(), p) == parents[i].end())
          parents[i].push_back(p);
      }
    }
    MakeNet(in, parents, rng);
    CineEval *e = Context(in);
    std::vector<int> ins, outs;
    for (int c = 0; c < 3; c++) {
      // Inputs come from nodes 0 to 29 and outputs from 30 to 59, so an input is never numbered
      // above an output. Draws may repeat, and some outputs may not depend on any input.
      ins.push_back((int)(rng() % (n / 2)));
      outs.push_back(n / 2 + (int)(rng() % (n / 2)));
    }
    std::vector<std::pair<CineItem *, int32_t>> inputs, outputs;
    for (int i : ins)
      inputs.push_back({net.items[i], kF1});
    for (int o : outs)
      outputs.push_back({net.items[o], kF0});
    Evaluator *ev = Make(in, inputs, outputs);
    ASSERT_NE(ev, nullptr);
    ASSERT_EQ(EvaluatorInit(ev, e, nullptr), 0);

    std::ostringstream dump;
    dump << n << "\n";
    for (int i = 0; i < n; i++) {
      dump << parents[i].size();
      for (int p : parents[i])
        dump << " " << p;
      dump << "\n";
    }
    dump << ins.size();
    for (int i : ins)
      dump << " " << i;
    dump << "\n" << outs.size();
    for (int o : outs)
      dump << " " << o;
    dump << "\n";
    std::vector<double> oracle = RunPythonOracle(kStepSet, dump.str());
    ASSERT_FALSE(oracle.empty());
    std::vector<int> want;
    // The script's reply is one flat list with the count first: a reply of 2, 4, 31 means that
    // nodes 4 and 31 are steps.
    for (size_t s = 1; s < oracle.size(); s++)
      want.push_back((int)oracle[s]);
    ASSERT_EQ((size_t)oracle[0], want.size());
    // Sorted in a copy because the script lists its nodes in numeric order, whereas the log holds
    // them in the order they were made.
    std::vector<int> made = net.stepAllocs;
    std::sort(made.begin(), made.end());
    EXPECT_EQ(made, want) << "dag " << dag;

    // Trial values: every step runs once, the outputs are the graph's, and
    // the scene's own values stay what they were.
    std::vector<int> before = net.instanceRuns;
    std::unordered_map<int, double> trial;
    for (size_t j = 0; j < ins.size(); j++) {
      // The trial values are -1.5, -1.25 and -1.0. If a node was drawn twice, the later value
      // overwrites the earlier in the map, and the evaluator is expected to let the last set win
      // as well.
      trial[ins[j]] = 0.25 * (double)j - 1.5;
      SetInput(ev, (int32_t)j, trial[ins[j]]);
    }
    for (size_t j = 0; j < outs.size(); j++)
      EXPECT_NEAR(Output(ev, (int32_t)j), Expected(outs[j], trial, e), 1e-12) << "dag " << dag;
    // Three changed inputs and three outputs read still cost one run per step, even where their
    // paths through the graph overlap.
    EXPECT_EQ(StepRuns(), (int)want.size());
    for (size_t j = 0; j < outs.size(); j++)
      EXPECT_NEAR(CineEvalChannel(e, net.items[outs[j]], kF0), Expected(outs[j], {}, e), 1e-12);
    EXPECT_EQ(net.instanceRuns, before);
    EvaluatorDestroy(ev);
    // This context is the last one added, so popping it keeps TearDown from destroying it again.
    // It has to go before the scene it evaluates.
    contexts.pop_back();
    CineEvalDestroy(e);
    ASSERT_EQ(InBlock([&] { CinemaDestroy(in); }), 0);
  }
}

TEST_F(EvaluatorTest, AnInputReadOnlyByTheLastStepRerunsOnlyThatStepAndLevelsKeepTheirValues) {
  std::mt19937 rng(5);
  // A chain in which node 1 reads node 0 and node 2 reads node 1. Input 0 feeds the head and input
  // 1 feeds the last node's own f1, so the two inputs invalidate different lengths of the same
  // program.
  MakeNet(scene, {{}, {0}, {1}}, rng);
  CineEval *e = Context(scene);
  Evaluator *ev = Make(scene, {{net.items[0], kF1}, {net.items[2], kF1}}, {{net.items[2], kF0}});
  ASSERT_EQ(EvaluatorInit(ev, e, nullptr), 0);
  ASSERT_EQ(net.stepAllocs, (std::vector<int>{0, 1, 2}));
  // Straight after initialising, the output is the scene's and nothing runs.
  EXPECT_NEAR(Output(ev, 0), Expected(2, {}, e), 1e-12);
  EXPECT_EQ(net.stepRuns, (std::vector<int>{0, 0, 0}));

  SetInput(ev, 1, 2.0);
  EXPECT_NEAR(Output(ev, 0), Expected(2, {{2, 2.0}}, e), 1e-12);
  // Input 1 reaches node 2 alone, giving runs of 0, 0, 1. Setting input 0 afterwards reruns the
  // whole chain, giving 1, 1, 2.
  EXPECT_EQ(net.stepRuns, (std::vector<int>{0, 0, 1}));
  SetInput(ev, 0, -1.0);
  EXPECT_NEAR(Output(ev, 0), Expected(2, {{0, -1.0}, {2, 2.0}}, e), 1e-12);
  EXPECT_EQ(net.stepRuns, (std::vector<int>{1, 1, 2}));
  SetInput(ev, 1, 3.0);
  SetInput(ev, 1, 3.0);  // the same value again: still one run
  double level0 = Expected(2, {{0, -1.0}, {2, 3.0}}, e);
  EXPECT_NEAR(Output(ev, 0), level0, 1e-12);
  EXPECT_NEAR(Output(ev, 0), level0, 1e-12);
  EXPECT_EQ(net.stepRuns, (std::vector<int>{1, 1, 3}));

  // A new level starts from the initialised values; popping returns to the
  // first level's values without running anything.
  ASSERT_EQ(Catch([&] { EvaluatorPush(ev); }), 0);
  EXPECT_NEAR(Output(ev, 0), Expected(2, {}, e), 1e-12);
  SetInput(ev, 0, 4.0);
  EXPECT_NEAR(Output(ev, 0), Expected(2, {{0, 4.0}}, e), 1e-12);
  EXPECT_EQ(EvaluatorPopSafe(ev), 0);
  std::vector<int> runs = net.stepRuns;
  EXPECT_NEAR(Output(ev, 0), level0, 1e-12);
  EXPECT_EQ(net.stepRuns, runs);
  // Returning to an existing level runs its steps again from the first.
  ASSERT_EQ(Catch([&] { EvaluatorPush(ev); }), 0);
  // The trial value 4.0 set on this level before the pop is still there, although the steps have
  // to be run again to rebuild the results.
  EXPECT_NEAR(Output(ev, 0), Expected(2, {{0, 4.0}}, e), 1e-12);
  EXPECT_EQ(net.stepRuns, (std::vector<int>{runs[0] + 1, runs[1] + 1, runs[2] + 1}));
  EvaluatorPop(ev);

  // A pop at the bottom stays there, with the bottom's values.
  {
    DbCapture capture(1);
    EvaluatorPop(ev);
    EXPECT_EQ(EvaluatorPopSafe(ev), 0);
  }
  EXPECT_NEAR(Output(ev, 0), level0, 1e-12);

  // A failing step raises its code; the frame runs from it again later.
  SetInput(ev, 0, 1e9);
  // Node 0 sees a sum of 1e9, above the limit in EvaluateNode, and raises. Catch is used directly
  // because Output expects success. Input 1 still holds 3.0, so putting input 0 back to -1.0 must
  // give level0 again.
  EXPECT_EQ(Catch([&] { EvaluatorGetOutput(ev, 0); }), (KxResult)0x80000005u);
  SetInput(ev, 0, -1.0);
  EXPECT_NEAR(Output(ev, 0), level0, 1e-12);
  EvaluatorDestroy(ev);
}

TEST_F(EvaluatorTest, UnconnectedChannelsRunNothingAndModifierChangesCompileAgain) {
  std::mt19937 rng(9);
  MakeNet(scene, {{}, {0}}, rng);
  CineEval *e = Context(scene);
  // The fixture's item has no instance: nothing connects its f1 to node 1,
  // nor the time (no modifier reads it).
  Evaluator *ev = Make(scene, {{item, kF1}, {nullptr, 0}}, {{net.items[1], kF0}, {item, kF1}});
  // A program with no steps is valid: the unconnected output keeps the scene's value, and an
  // output that is also an input returns the trial value unchanged, hence the exact comparison
  // further down.
  ASSERT_EQ(EvaluatorInit(ev, e, nullptr), 0);
  EXPECT_TRUE(net.stepAllocs.empty());
  SetInput(ev, 0, 7.0);
  double t = 3.0;
  ASSERT_EQ(Catch([&] { EvaluatorSetInput(ev, 1, &t); }), 0);
  EXPECT_NEAR(Output(ev, 0), Expected(1, {}, e), 1e-12);
  EXPECT_EQ(Output(ev, 1), 7.0);  // an input that is also an output
  EXPECT_EQ(StepRuns(), 0);
  XObject object = nullptr;
  // A float channel can be read as an object too. The caller owns the object it gets and must
  // release it.
  ASSERT_EQ(Catch([&] { object = EvaluatorGetOutputObj(ev, 1); }), 0);
  ASSERT_NE(object, nullptr);
  XObjectRelease(object);

  // Integer channels take an int32_t; object channels hand out objects.
  Evaluator *kinds = Make(scene, {{item, kI0}}, {{item, kI0}, {item, kText}, {item, kGrad}});
  ASSERT_EQ(EvaluatorInit(kinds, e, nullptr), 0);
  EXPECT_EQ(Output(kinds, 0), 3.0);  // i0's default
  int32_t nine = 9;
  // Set directly and not through SetInput, which would pass the address of a double to an integer
  // channel.
  ASSERT_EQ(Catch([&] { EvaluatorSetInput(kinds, 0, &nine); }), 0);
  EXPECT_EQ(Output(kinds, 0), 9.0);
  for (int32_t o = 1; o < 3; o++) {
    XObject value = nullptr;
    ASSERT_EQ(Catch([&] { value = EvaluatorGetOutputObj(kinds, o); }), 0) << o;
    EXPECT_NE(value, nullptr) << o;
    if (value)
      XObjectRelease(value);
  }
  EvaluatorDestroy(kinds);

  // Initialising again keeps the program; a changed modifier compiles anew.
  EvaluatorReset(ev);
  // The reset has dropped the old channels, so numbering starts again and index 0 now means node
  // 0's f1 and node 1's f0.
  ASSERT_EQ(Catch([&] {
              EvaluatorAddChannel(ev, net.items[0], kF1, EVALUATOR_INPUT);
              EvaluatorAddChannel(ev, net.items[1], kF0, EVALUATOR_OUTPUT);
            }),
            0);
  ASSERT_EQ(EvaluatorInit(ev, e, nullptr), 0);
  EXPECT_EQ(net.stepAllocs, (std::vector<int>{0, 1}));
  ASSERT_EQ(EvaluatorInit(ev, e, nullptr), 0);
  // The log only grows, so an unchanged size shows that the second initialisation made no steps.
  // After the invalidation the same two steps are appended again.
  EXPECT_EQ(net.stepAllocs.size(), 2u);
  CineMod2Invalidate(scene, "netmod");
  ASSERT_EQ(EvaluatorInit(ev, e, nullptr), 0);
  EXPECT_EQ(net.stepAllocs, (std::vector<int>{0, 1, 0, 1}));
  SetInput(ev, 0, 0.5);
  EXPECT_NEAR(Output(ev, 0), Expected(1, {{0, 0.5}}, e), 1e-12);

  EXPECT_FALSE(EvaluatorIsStale(ev));
  EvaluatorSetStale(ev, 5);
  EXPECT_TRUE(EvaluatorIsStale(ev));
  EvaluatorDestroy(ev);
}

TEST_F(EvaluatorTest, BadChannelsIndicesAndUseBeforeInitialisingFail) {
  Cinema *other = nullptr;
  ASSERT_EQ(InBlock([&] { other = CinemaCreate(0); }), 0);
  CineItem *foreign = nullptr;
  ASSERT_EQ(InBlock([&] { foreign = CineItemCreate(other, type); }), 0);
  CineEval *e = Context(scene);
  Evaluator *ev = EvaluatorCreate(scene);
  ASSERT_NE(ev, nullptr);
  double v = 1.0;
  {
    DbCapture capture(1);
    // Valid channel numbers run from 0 to kChannels - 1, so both ends are tried from just outside.
    // An item of another scene is refused with the same code.
    EXPECT_EQ(Catch([&] { EvaluatorAddChannel(ev, item, kChannels, 0); }), (KxResult)0x80000017u);
    EXPECT_EQ(Catch([&] { EvaluatorAddChannel(ev, item, -1, 1); }), (KxResult)0x80000017u);
    EXPECT_EQ(Catch([&] { EvaluatorAddChannel(ev, foreign, kF0, 0); }), (KxResult)0x80000017u);
    EXPECT_TRUE(capture.contains("EvaluatorAddChannel"));
  }
  EXPECT_EQ(Catch([&] { EvaluatorAddChannel(ev, item, kF0, 1); }), 0);
  // Until an initialisation has succeeded, reading, setting and pushing all report the same code,
  // and so does initialising without a context or with another scene's. These failures leave the
  // evaluator usable, as the initialisation that follows them shows.
  EXPECT_EQ(Catch([&] { EvaluatorGetOutput(ev, 0); }), (KxResult)0x80000003u);
  EXPECT_EQ(Catch([&] { EvaluatorSetInput(ev, 0, &v); }), (KxResult)0x80000003u);
  EXPECT_EQ(Catch([&] { EvaluatorPush(ev); }), (KxResult)0x80000003u);
  EXPECT_EQ(EvaluatorInit(ev, nullptr, nullptr), (KxResult)0x80000003u);
  CineEval *foreignContext = Context(other);
  EXPECT_EQ(EvaluatorInit(ev, foreignContext, nullptr), (KxResult)0x80000003u);
  ASSERT_EQ(EvaluatorInit(ev, e, nullptr), 0);
  // The one channel was added as an output, so there is no input 0, and output 0 is the single
  // valid index. Indices out of range have a code of their own.
  EXPECT_EQ(Catch([&] { EvaluatorSetInput(ev, 0, &v); }), (KxResult)0x80000015u);
  EXPECT_EQ(Catch([&] { EvaluatorGetOutput(ev, 1); }), (KxResult)0x80000015u);
  EXPECT_EQ(Catch([&] { EvaluatorGetOutput(ev, -1); }), (KxResult)0x80000015u);
  EXPECT_EQ(Output(ev, 0), 0.5);  // f0's default
  EvaluatorDestroy(ev);
  // The foreign context was added last, so this removes it and leaves the scene's own context for
  // TearDown.
  contexts.pop_back();
  CineEvalDestroy(foreignContext);
  ASSERT_EQ(InBlock([&] { CinemaDestroy(other); }), 0);
}

TEST_F(EvaluatorTest, AModifierCycleCompilesAndReportsToAnEnd) {
  std::mt19937 rng(3);
  // Node 0 reads node 2, node 1 reads node 0 and node 2 reads node 1. Expected would never return
  // on this graph, so the test asks for a finite result and no particular value.
  MakeNet(scene, {{2}, {0}, {1}}, rng);
  std::vector<Heard> heard;
  ChannelTracker *tracker = nullptr;
  ASSERT_EQ(Catch([&] { tracker = ChannelTrackerCreate(scene, Record, &heard); }), 0);
  CineEval *e = nullptr;
  {
    DbCapture capture(1);
    e = Context(scene);
  }
  EXPECT_EQ(CinemaHasCycles(e), 1);
  Evaluator *ev = Make(scene, {{net.items[0], kF1}}, {{net.items[2], kF0}});
  ASSERT_EQ(EvaluatorInit(ev, e, nullptr), 0);
  EXPECT_LE(net.stepAllocs.size(), 3u);
  SetInput(ev, 0, 1.0);
  EXPECT_TRUE(std::isfinite(Output(ev, 0)));
  EvaluatorDestroy(ev);

  // Each member's channels once, however often the cycle comes round.
  ChannelTrackerValidate(tracker);
  // The validation opens a new generation and the list is emptied, so what follows are the reports
  // of the three edits alone. The first edit already reaches all three f0 outputs; the later ones
  // may add just their own f1, which makes six names in total.
  heard.clear();
  for (int i = 0; i < 3; i++)
    ASSERT_EQ(InBlock([&] { CineActionSetConstant(Edit(), net.items[i], kF1, 2.0 + i); }), 0);
  std::vector<std::pair<CineItem *, int32_t>> named, want;
  for (const Heard &h : heard)
    if (h.code == CINE_TRACK_CHANNEL)
      named.push_back({h.item, h.channel});
  for (int i = 0; i < 3; i++) {
    want.push_back({net.items[i], kF0});
    want.push_back({net.items[i], kF1});
  }
  std::sort(named.begin(), named.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(named, want);
  ChannelTrackerDestroy(tracker);
}

TEST_F(EvaluatorTest, ATrackerNamesEachChangedChannelOncePerGenerationWithItsDownstreamOutputs) {
  std::mt19937 rng(11);
  MakeNet(scene, {{}, {0}, {1}, {}}, rng);
  std::vector<Heard> heard;
  ChannelTracker *tracker = nullptr;
  ASSERT_EQ(Catch([&] { tracker = ChannelTrackerCreate(scene, Record, &heard); }), 0);
  ASSERT_NE(tracker, nullptr);
  // Validation ends by reporting the outputs it made.
  CineEval *e = Context(scene);
  ASSERT_FALSE(heard.empty());
  // Begin and end reports carry no channel: the item is null and the channel is -1. They bracket
  // the channel reports, so the tests filter by code before comparing names.
  EXPECT_EQ(heard.front(), (Heard{nullptr, -1, CINE_TRACK_BEGIN}));
  EXPECT_EQ(heard.back(), (Heard{nullptr, -1, CINE_TRACK_END}));
  for (int i = 0; i < 4; i++)
    EXPECT_EQ(std::count(heard.begin(), heard.end(), Heard{net.items[i], kF0, CINE_TRACK_CHANNEL}),
              1)
        << i;

  auto edit = [&](int node, double value) {
    // Clearing first means that the list holds the reports of the latest edit and nothing older.
    heard.clear();
    ASSERT_EQ(InBlock([&] { CineActionSetConstant(Edit(), net.items[node], kF1, value); }), 0);
  };
  auto channels = [&] {
    std::vector<std::pair<CineItem *, int32_t>> out;
    for (const Heard &h : heard)
      if (h.code == CINE_TRACK_CHANNEL)
        out.push_back({h.item, h.channel});
    return out;
  };
  using Named = std::vector<std::pair<CineItem *, int32_t>>;
  ChannelTrackerValidate(tracker);
  uint32_t generation = tracker->generation;
  edit(0, 1.0);
  // Changing node 0's f1 names that channel and the f0 of nodes 0, 1 and 2 along the chain. Node 3
  // has no parents or children and must not appear.
  Named chain = {{net.items[0], kF1}, {net.items[0], kF0}, {net.items[1], kF0}, {net.items[2], kF0}};
  Named got = channels();
  std::sort(got.begin(), got.end());
  std::sort(chain.begin(), chain.end());
  EXPECT_EQ(got, chain);
  EXPECT_EQ(heard.front().code, CINE_TRACK_BEGIN);
  EXPECT_EQ(heard.back().code, CINE_TRACK_END);
  // Again in the same generation: nothing new; another channel: only it.
  edit(0, 2.0);
  EXPECT_TRUE(channels().empty());
  edit(3, 2.0);
  // Compared without sorting, so this also fixes the order: the edited channel is named before the
  // output that depends on it.
  EXPECT_EQ(channels(), (Named{{net.items[3], kF1}, {net.items[3], kF0}}));
  // Reading does not open a generation; validating does, once.
  EXPECT_NEAR(CineEvalChannel(e, net.items[2], kF0), Expected(2, {}, e), 1e-12);
  EXPECT_EQ(tracker->generation, generation);
  ChannelTrackerValidate(tracker);
  ChannelTrackerValidate(tracker);
  // The first validation moves the generation on by one; the second finds it already validated and
  // leaves it alone.
  EXPECT_EQ(tracker->generation, generation + 1);
  edit(1, 5.0);
  got = channels();
  std::sort(got.begin(), got.end());
  Named tail = {{net.items[1], kF1}, {net.items[1], kF0}, {net.items[2], kF0}};
  std::sort(tail.begin(), tail.end());
  EXPECT_EQ(got, tail);
  // A channel no evaluation has seen is named directly.
  CineItem *fresh = NewItem();
  heard.clear();
  ASSERT_EQ(InBlock([&] { CineActionSetConstant(Edit(), fresh, kI0, 4.0); }), 0);
  EXPECT_EQ(channels(), (Named{{fresh, kI0}}));

  // A wrapped generation starts again at 1 with every word cleared.
  tracker->generation = 0xFFFFFFFFu;
  // Clearing the flag makes the next validation advance the generation. Adding 1 to 0xFFFFFFFF
  // gives 0 in 32 bits, and the expected result of 1 shows that 0 is skipped. Without clearing the
  // words, a channel marked in an early generation could look already named once the count comes
  // round.
  tracker->validated = 0;
  ChannelTrackerValidate(tracker);
  EXPECT_EQ(tracker->generation, 1u);
  edit(2, 1.5);
  EXPECT_EQ(channels(), (Named{{net.items[2], kF1}, {net.items[2], kF0}}));
  ChannelTrackerDestroy(tracker);
  heard.clear();
  edit(2, 2.5);
  EXPECT_TRUE(heard.empty());
}

TEST_F(EvaluatorTest, AModifierUsingAnEvaluatorThroughAMarkerRunsAgainWhenItsChannelsChange) {
  std::mt19937 rng(21);
  MakeNet(scene, {{}, {0}}, rng);
  Solver solver;
  solver.target = item;  // the fixture's item, which netmod leaves alone
  // The evaluator must exist before the first evaluation, because EvaluateSolver initialises it
  // from inside that evaluation.
  solver.evaluator = Make(scene, {{net.items[0], kF1}}, {{net.items[1], kF0}});
  ASSERT_EQ(Catch([&] {
              CineMod2Define("solvemod", "actp", nullptr, &kSolverCallbacks, &solver, 0);
            }),
            0);
  CineEval *e = Context(scene);
  EXPECT_NEAR(CineEvalChannel(e, item, kF0), 2.0 * Expected(1, {}, e), 1e-12);
  EXPECT_EQ(solver.runs, 1);
  EXPECT_EQ(net.stepAllocs, (std::vector<int>{0, 1}));
  // The solver declares no input, yet a change of a channel its evaluator
  // read makes it run again.
  ASSERT_EQ(InBlock([&] { CineActionSetConstant(Edit(), net.items[0], kF1, 3.0); }), 0);
  EXPECT_NEAR(CineEvalChannel(e, item, kF0), 2.0 * Expected(1, {}, e), 1e-12);
  // One edit causes one further run, made known through the marker; reading again without a change
  // adds none.
  EXPECT_EQ(solver.runs, 2);
  EXPECT_NEAR(CineEvalChannel(e, item, kF0), 2.0 * Expected(1, {}, e), 1e-12);
  EXPECT_EQ(solver.runs, 2);
  // Outside an evaluation there is no marker.
  EXPECT_EQ(Catch([&] { EvaluatorGetMarker(nullptr); }), (KxResult)0x80000003u);
  // Every instance goes with its dependencies (the scene is destroyed
  // before the evaluator).
  ASSERT_EQ(InBlock([&] { CineItemDestroy(item); }), 0);
  // The fixture's pointer is cleared because the item it named no longer exists.
  item = nullptr;
  EXPECT_EQ(scene->actionData->block->partnerLinks, 0u);
  EvaluatorDestroy(solver.evaluator);
}

TEST_F(EvaluatorTest, AStepReadsItsAlternateInAnAlternateOfItsThread) {
  // The two keys set f1 to 1.0 at time 0 and to 5.0 at time 2. The context evaluates at time 0, so
  // an output of 5.0 can only have come through the alternate, while a plain read would give 1.0.
  ASSERT_EQ(InBlock([&] {
              CineActionSetValue(Edit(), item, kF1, 1.0, 0.0, 0);
              CineActionSetValue(Edit(), item, kF1, 5.0, 2.0, 0);
            }),
            0);
  // The eval field stays null in this template; AllocAlt fills it in for each instance it makes.
  AltData data = {item, nullptr};
  ASSERT_EQ(Catch([&] { CineMod2Define("altmod", "actp", nullptr, &kAltCallbacks, &data, 0); }),
            0);
  CineEval *e = Context(scene);
  EXPECT_EQ(CineEvalChannel(e, item, kF0), 5.0);
  Evaluator *ev = Make(scene, {{item, kF1}}, {{item, kF0}});
  ASSERT_EQ(EvaluatorInit(ev, e, nullptr), 0);
  SetInput(ev, 0, -3.0);  // read through the alternate, not the frame
  EXPECT_EQ(Output(ev, 0), 5.0);
  EXPECT_EQ(Catch([&] { EvaluatorPush(ev); }), 0);
  SetInput(ev, 0, -4.0);
  EXPECT_EQ(Output(ev, 0), 5.0);
  EvaluatorDestroy(ev);
}

}  // namespace
