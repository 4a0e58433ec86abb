// A stand-alone evaluator's output after one input change (EvaluatorSetInput
// on the first channel of a chain of 16 modifiers, then EvaluatorGetOutput,
// which runs the 16 steps) beside calling the chain's modifier callbacks
// directly on plain values, as a solver would without the evaluator.  On 1
// and 8 threads of the thread layer, each doing a batch of changes per
// iteration.
#include <benchmark/benchmark.h>

#include <stdint.h>

#include <vector>

#include <talmor/eval.h>

#include "../eval/evalint.h"
#include "scenebench.h"

namespace {

constexpr int kLinks = 16;
constexpr int kBatch = 20000;

struct World {
  Cinema *scene = nullptr;
  int32_t type = 0;
  std::vector<CineItem *> items;
  CineEval *context = nullptr;
  Evaluator *evaluator = nullptr;
};

// Declared early because the callbacks below look up the items in the world whose setup registers
// them.
World &TheWorld();

// Refuses item 0, the head of the chain: it has no predecessor for Alloc to read from.
int32_t Accept(void *, CineItem *item) {
  World &w = TheWorld();
  for (size_t i = 1; i < w.items.size(); i++)
    if (w.items[i] == item)
      return 1;
  return 0;
}

// f of item i = 0.5 f of item i-1 + g of item i.
void *Alloc(void *, CineModEvalObj *eval, CineItem *item, XObject) {
  World &w = TheWorld();
  size_t i = 1;
  // Has no end test: it relies on Accept having admitted just items 1 and up of this list.
  while (w.items[i] != item)
    i++;
  // The order of these three calls fixes the attribute numbers Evaluate uses: 0 is the item's own
  // f, 1 the previous item's f, 2 the item's g.
  CineEval2AddChannel(eval, item, 0, CINE_MODCHAN_OUTPUT);
  CineEval2AddChannel(eval, w.items[i - 1], 0, CINE_MODCHAN_INPUT);
  CineEval2AddChannel(eval, item, 1, CINE_MODCHAN_INPUT);
  return nullptr;
}

void Evaluate(void *, void *, CineModAttrs *attrs, void *) {
  CineEval2AttrSetFloat(attrs, 0, 0.5 * CineEval2AttrGetFloat(attrs, 1) +
                                      CineEval2AttrGetFloat(attrs, 2));
}

const CineMod2Callbacks kCallbacks = {Accept,  Alloc,   Evaluate, nullptr, nullptr, nullptr,
                                      nullptr, nullptr, nullptr,  nullptr, nullptr, nullptr};

World &TheWorld() {
  static World w;
  if (!w.scene) {
    StartSceneBench();
    CinePackageDefine("etorbench");
    CinePackageAddChannel("etorbench", CINE_CHANNEL("f", 0, "float"),
                          CINE_CHANNEL("g", 0, "float"), CINE_CHANNEL_END);
    PortProcessQueued();
    w.type = CineDefineType(0, 0, "etorbench");
    // From here on a nested TheWorld call, as a callback makes, skips the setup and gets the world
    // as filled so far.
    w.scene = CinemaCreate(0);
    CineAction *edit = CineActionGetDefault(w.scene, CINE_ACTION_EDIT);
    // One item more than there are links, so that link 1 has item 0 to read.
    for (int i = 0; i <= kLinks; i++) {
      CineItem *item = CineItemCreate(w.scene, w.type);
      CineActionSetConstant(edit, item, 1, 0.01 * i);
      w.items.push_back(item);
    }
    CineMod2Define("etorbench", "etorbench", nullptr, &kCallbacks, nullptr, 0);
    w.context = CineEvalCreate(w.scene);
    CineEvalSetAction(w.context, edit);
    CineEvalSetTime(w.context, 0.0);
    CinemaEvaluate(w.context);
    w.evaluator = EvaluatorCreate(w.scene);
    // The chain's two ends: g of item 1 goes in, f of item 16 comes out. RunBatch addresses each
    // as number 0.
    EvaluatorAddChannel(w.evaluator, w.items[1], 1, EVALUATOR_INPUT);
    EvaluatorAddChannel(w.evaluator, w.items[kLinks], 0, EVALUATOR_OUTPUT);
    EvaluatorInit(w.evaluator, w.context, nullptr);
  }
  return w;
}

// An attribute source over plain values for the direct calls: attribute 0
// written, 1 and 2 read.
struct Plain {
  // Has to stay the first member: PlainGet and PlainSet cast the source pointer back to the whole
  // Plain.
  CineAttrSource source;
  double in[3];
  double out;
};

double PlainGet(CineAttrSource *s, int32_t i) { return ((Plain *)(void *)s)->in[i]; }
void PlainSet(CineAttrSource *s, int32_t, double v) { ((Plain *)(void *)s)->out = v; }
const CineAttrOps kPlainOps = {PlainGet, nullptr, nullptr, nullptr, nullptr, PlainSet, nullptr, 0};

// Runs the same Evaluate callback link by link, feeding each result into the next. With first = 1
// and g[i] = 0.01 i, f goes 1, then 0.5 + 0.02 = 0.52, then 0.26 + 0.03 = 0.29.
double DirectChain(double first, const double *g) {
  Plain p = {{&kPlainOps, 0, nullptr}, {0, 0, 0}, 0};
  double f = 0.0;  // f of item 0 (its default)
  for (int i = 1; i <= kLinks; i++) {
    p.in[1] = f;
    p.in[2] = i == 1 ? first : g[i];
    Evaluate(nullptr, nullptr, &p.source, nullptr);
    f = p.out;
  }
  return f;
}

struct Job {
  bool direct;
  double sum;
};

int32_t RunBatch(MTThread, void *arg) {
  Job *job = static_cast<Job *>(arg);
  World &w = TheWorld();
  // Repeats the constants TheWorld put on channel 1, so both paths compute the same chain.
  double g[kLinks + 1];
  for (int i = 0; i <= kLinks; i++)
    g[i] = 0.01 * i;
  double sum = 0.0;
  for (int k = 0; k < kBatch; k++) {
    // Differs from the value before it, so each output asked for follows a real change of input.
    double v = 0.001 * k;
    if (job->direct) {
      sum += DirectChain(v, g);
    } else {
      EvaluatorSetInput(w.evaluator, 0, &v);
      sum += EvaluatorGetOutput(w.evaluator, 0);
    }
  }
  job->sum = sum;
  return 0;
}

void RunOnThreads(benchmark::State &state, bool direct) {
  // Builds the world before any worker starts: the setup test in TheWorld takes no lock.
  TheWorld();
  int n = (int)state.range(0);
  // Sized once and never grown, because the threads keep pointers to its elements.
  std::vector<Job> jobs(n, Job{direct, 0.0});
  std::vector<MTThread> threads(n);
  for (int i = 0; i < n; i++)
    threads[i] = MTThreadCreate(RunBatch, &jobs[i], MT_PRIORITY_NORMAL);
  for (auto _ : state) {
    // The same thread objects run again in each iteration, which keeps their creation out of the
    // timing. All must be waited for before the next round reuses their jobs.
    for (MTThread t : threads)
      MTThreadRun(t);
    for (MTThread t : threads)
      MTThreadWait(t);
    benchmark::DoNotOptimize(jobs[0].sum);
  }
  for (MTThread t : threads)
    MTThreadDestroy(t);
  // Counts input changes: 8 threads make 8 * 20000 = 160000 per iteration.
  state.SetItemsProcessed(state.iterations() * n * kBatch);
}

void BM_EvaluatorGetOutputAfterInputChange(benchmark::State &state) { RunOnThreads(state, false); }
void BM_DirectModifierChain(benchmark::State &state) { RunOnThreads(state, true); }

}  // namespace

// Wall time, because the work happens on the workers and the main thread's CPU time would miss it.
BENCHMARK(BM_EvaluatorGetOutputAfterInputChange)->Arg(1)->Arg(8)->UseRealTime();
BENCHMARK(BM_DirectModifierChain)->Arg(1)->Arg(8)->UseRealTime();
