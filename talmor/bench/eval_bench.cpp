// Channel evaluation: a valid cached read (CineEvalChannel) beside a plain
// array read, on 1 and 8 threads sharing one cache; context churn (create,
// set the time, CinemaEvaluate, read 10 channels, destroy) with 1, 100 and
// 1000 other live contexts, beside the warm reads of a context kept at the
// same time; and a time step of a private cache over 100,000 constant and
// 1,000 animated channels, beside a loop re-reading the 1,000 envelopes.
#include <benchmark/benchmark.h>

#include <stdint.h>

#include <vector>

#include <brevik/ckpt.h>
#include <brevik/mt.h>
#include <brevik/port.h>
#include <brevik/undo.h>
#include <brevik/vmath.h>
#include <talmor/eval.h>
#include <talmor/grad.h>
#include <talmor/item.h>

#include "scenebench.h"

namespace {

constexpr int kChannelsPerItem = 5;
constexpr int kConstantItems = 20000;  // 100,000 constant channels
constexpr int kAnimated = 1000;

// The scene core, started once, undo suspended: items of five float
// channels, 1,000 of them with an envelope on channel 0.
struct World {
  Cinema *scene = nullptr;
  CineAction *edit = nullptr;
  std::vector<CineItem *> items;
  std::vector<Env *> envelopes;
};

World &TheWorld() {
  static World w;
  if (!w.scene) {
    StartSceneBench();
    CinePackageDefine("evalbench");
    CinePackageAddChannel("evalbench", CINE_CHANNEL("a", 0, "float"), CINE_CHANNEL("b", 0, "float"),
                          CINE_CHANNEL("c", 0, "float"), CINE_CHANNEL("d", 0, "float"),
                          CINE_CHANNEL("e", 0, "float"), CINE_CHANNEL_END);
    PortProcessQueued();
    int32_t type = CineDefineType(0, 0, "evalbench");
    w.scene = CinemaCreate(0);
    w.edit = CineActionGetDefault(w.scene, CINE_ACTION_EDIT);
    for (int i = 0; i < kConstantItems + kAnimated; i++)
      w.items.push_back(CineItemCreate(w.scene, type));
    for (int i = 0; i < kAnimated; i++) {
      CineItem *item = w.items[(size_t)(kConstantItems + i)];
      CineActionSetValue(w.edit, item, 0, 0.0, 0.0, 0);
      CineActionSetValue(w.edit, item, 0, 1.0 + i % 7, 10.0, 0);
      w.envelopes.push_back(CineActionValueEnv(w.edit, item, 0));
    }
    PortProcessQueued();
  }
  return w;
}

CineEval *NewContext(World &w, double time, int32_t kind) {
  CineEval *e = CineEvalCreateSpecial(w.scene, kind);
  CineEvalSetAction(e, w.edit);
  CineEvalSetTime(e, time);
  CinemaEvaluate(e);
  return e;
}

// ---- A valid cached read, shared by the threads ----

CineEval *gShared;

void SetUpShared(const benchmark::State &state) {
  if (state.thread_index() != 0)
    return;
  World &w = TheWorld();
  gShared = NewContext(w, 2.5, 0);
  for (int i = 0; i < 64; i++)
    CineEvalChannel(gShared, w.items[(size_t)i], i % kChannelsPerItem);
}

void TearDownShared(const benchmark::State &state) {
  if (state.thread_index() != 0)
    return;
  CineEvalDestroy(gShared);
  gShared = nullptr;
}

void BM_ValidCachedRead(benchmark::State &state) {
  World &w = TheWorld();
  size_t i = (size_t)state.thread_index() * 7;
  for (auto _ : state) {
    benchmark::DoNotOptimize(CineEvalChannel(gShared, w.items[i & 63], (int32_t)(i % kChannelsPerItem)));
    i++;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ValidCachedRead)->Setup(SetUpShared)->Teardown(TearDownShared)->Threads(1)->Threads(8);

std::vector<double> gArray(64 * kChannelsPerItem, 0.5);

void BM_PlainArrayRead(benchmark::State &state) {
  size_t i = (size_t)state.thread_index() * 7;
  for (auto _ : state) {
    benchmark::DoNotOptimize(gArray[(i & 63) * kChannelsPerItem + i % kChannelsPerItem]);
    i++;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainArrayRead)->Threads(1)->Threads(8);

// ---- Context churn ----

void BM_ContextChurn(benchmark::State &state) {
  World &w = TheWorld();
  std::vector<CineEval *> live;
  for (int64_t i = 0; i < state.range(0); i++)
    live.push_back(NewContext(w, 1.0 + (double)(i % 50), 0));
  for (auto _ : state) {
    CineEval *e = NewContext(w, 3.25, 0);
    for (int c = 0; c < 10; c++)
      benchmark::DoNotOptimize(CineEvalChannel(e, w.items[(size_t)(kConstantItems + c)], 0));
    CineEvalDestroy(e);
  }
  for (CineEval *e : live)
    CineEvalDestroy(e);
}
BENCHMARK(BM_ContextChurn)->Arg(1)->Arg(100)->Arg(1000);

void BM_WarmSecondRun(benchmark::State &state) {
  World &w = TheWorld();
  CineEval *e = NewContext(w, 3.25, 0);
  for (auto _ : state) {
    CinemaEvaluate(e);
    for (int c = 0; c < 10; c++)
      benchmark::DoNotOptimize(CineEvalChannel(e, w.items[(size_t)(kConstantItems + c)], 0));
  }
  CineEvalDestroy(e);
}
BENCHMARK(BM_WarmSecondRun);

// ---- A time step ----

void BM_TimeStep(benchmark::State &state) {
  World &w = TheWorld();
  CineEval *e = NewContext(w, 0.0, 2);
  for (CineItem *item : w.items)
    for (int c = 0; c < kChannelsPerItem; c++)
      CineEvalChannel(e, item, c);
  double t = 0.0;
  for (auto _ : state) {
    t += 0.01;
    CineEvalSetTime(e, t);
  }
  CineEvalDestroy(e);
  state.SetItemsProcessed(state.iterations() * kAnimated);
}
BENCHMARK(BM_TimeStep)->Unit(benchmark::kMicrosecond);

void BM_EnvelopeLoop(benchmark::State &state) {
  World &w = TheWorld();
  double t = 0.0, sum = 0.0;
  for (auto _ : state) {
    t += 0.01;
    for (Env *env : w.envelopes)
      sum += EnvEvaluate(env, t);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kAnimated);
}
BENCHMARK(BM_EnvelopeLoop)->Unit(benchmark::kMicrosecond);

}  // namespace
