// A channel read that misses through a chain of two modifiers (b = 2a + 1
// from an animated a, then c = 3b): each iteration moves a private context
// to another time, so the stored envelope of a is read again and both
// modifiers run for the read of c.  Beside it the same work done by hand:
// the envelope evaluated and the two callbacks' arithmetic called directly.
#include <benchmark/benchmark.h>

#include <stdint.h>

#include <talmor/eval.h>
#include <talmor/item.h>

#include "scenebench.h"

namespace {

struct Step {
  int32_t in, out;
  double k, b;
};

// What the two evaluate callbacks compute, shared with the direct baseline.
inline double Apply(const Step &s, double x) { return s.k * x + s.b; }

const Step kSteps[2] = {{0, 1, 2.0, 1.0}, {1, 2, 3.0, 0.0}};

void *Alloc(void *data, CineModEvalObj *eval, CineItem *item, XObject) {
  const Step *s = static_cast<const Step *>(data);
  CineEval2AddChannel(eval, item, s->in, CINE_MODCHAN_INPUT);
  CineEval2AddChannel(eval, item, s->out, CINE_MODCHAN_OUTPUT);
  return data;
}

void Evaluate(void *, void *instance, CineModAttrs *attrs, void *) {
  const Step *s = static_cast<const Step *>(instance);
  CineEval2AttrSetFloat(attrs, 1, Apply(*s, CineEval2AttrGetFloat(attrs, 0)));
}

const CineMod2Callbacks kCallbacks = {nullptr, Alloc,   Evaluate, nullptr, nullptr, nullptr,
                                      nullptr, nullptr, nullptr,  nullptr, nullptr, nullptr};

struct World {
  Cinema *scene = nullptr;
  CineAction *edit = nullptr;
  CineItem *item = nullptr;
  Env *env = nullptr;
};

World &TheWorld() {
  static World w;
  if (!w.scene) {
    StartSceneBench();
    CinePackageDefine("chainbench");
    CinePackageAddChannel("chainbench", CINE_CHANNEL("a", 0, "float"), CINE_CHANNEL("b", 0, "float"),
                          CINE_CHANNEL("c", 0, "float"), CINE_CHANNEL_END);
    PortProcessQueued();
    int32_t type = CineDefineType(0, 0, "chainbench");
    w.scene = CinemaCreate(0);
    w.edit = CineActionGetDefault(w.scene, CINE_ACTION_EDIT);
    w.item = CineItemCreate(w.scene, type);
    CineActionSetValue(w.edit, w.item, 0, 0.0, 0.0, 0);
    CineActionSetValue(w.edit, w.item, 0, 5.0, 10.0, 0);
    w.env = CineActionValueEnv(w.edit, w.item, 0);
    CineMod2Define("chain.first", "chainbench", nullptr, &kCallbacks, (void *)&kSteps[0], 0);
    CineMod2Define("chain.second", "chainbench", nullptr, &kCallbacks, (void *)&kSteps[1], 0);
    CinemaFirstModifier(w.scene);
    PortProcessQueued();
  }
  return w;
}

void BM_ChainReadMiss(benchmark::State &state) {
  World &w = TheWorld();
  CineEval *e = CineEvalCreateSpecial(w.scene, 2);
  CineEvalSetAction(e, w.edit);
  CinemaEvaluate(e);
  double t = 0.0, sum = 0.0;
  for (auto _ : state) {
    t = t > 9.0 ? 0.0 : t + 0.01;
    CineEvalSetTime(e, t);
    sum += CineEvalChannel(e, w.item, 2);
  }
  benchmark::DoNotOptimize(sum);
  CineEvalDestroy(e);
}
BENCHMARK(BM_ChainReadMiss);

void BM_ChainDirect(benchmark::State &state) {
  World &w = TheWorld();
  double t = 0.0, sum = 0.0;
  for (auto _ : state) {
    t = t > 9.0 ? 0.0 : t + 0.01;
    double a = EnvEvaluate(w.env, t);
    benchmark::DoNotOptimize(a);
    sum += Apply(kSteps[1], Apply(kSteps[0], a));
  }
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_ChainDirect);

}  // namespace
