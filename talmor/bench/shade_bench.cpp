// The shade unit's per-thread scratch sample vectors: taking and giving
// back one vector per layer and sample, nested as group layers nest them,
// beside what a shader would otherwise write: a thread_local vector of
// sample vectors reused in place with a level counter.
#include <vector>

#include <benchmark/benchmark.h>

#include <talmor/shade.h>
#include <talmor/svec.h>
#include <talmor/svpacket.h>

#include "scenebench.h"

namespace {

void Start() {
  static bool started = false;
  if (started)
    return;
  started = true;
  StartSceneBench();
  ShadeStartup();
}

// Each sample: depth nested takes, a write to each vector, then the gives.
void BM_ScratchTakeGive(benchmark::State &state) {
  Start();
  const int depth = (int)state.range(0);
  GV *held[16];
  for (auto _ : state) {
    for (int d = 0; d < depth; d++) {
      held[d] = ShadeScratchTake();
      SVTxtrOutputPacket(held[d])->outAlpha0 = d;
    }
    for (int d = 0; d < depth; d++)
      ShadeScratchGive();
    benchmark::DoNotOptimize(held[0]);
  }
  state.SetItemsProcessed(state.iterations() * depth);
}

// The baseline: the same vectors kept in a thread_local array and a level.
struct LocalStack {
  std::vector<GV *> vectors;
  XObject type = nullptr;
  int level = 0;
  ~LocalStack() {
    for (GV *v : vectors)
      GVDestroy(v);
    XObjectRelease(type);
  }
};
thread_local LocalStack tLocal;

GV *LocalTake() {
  LocalStack &s = tLocal;
  if (!s.type)
    s.type = RenderAllocSampleVType();
  if (s.level == (int)s.vectors.size())
    s.vectors.push_back(GVCreate("sample", s.type, 0));
  return s.vectors[s.level++];
}

void LocalGive() { tLocal.level--; }

void BM_ThreadLocalVectorInPlace(benchmark::State &state) {
  Start();
  const int depth = (int)state.range(0);
  GV *held[16];
  for (auto _ : state) {
    for (int d = 0; d < depth; d++) {
      held[d] = LocalTake();
      SVTxtrOutputPacket(held[d])->outAlpha0 = d;
    }
    for (int d = 0; d < depth; d++)
      LocalGive();
    benchmark::DoNotOptimize(held[0]);
  }
  state.SetItemsProcessed(state.iterations() * depth);
}

BENCHMARK(BM_ScratchTakeGive)->Arg(1)->Arg(4)->Arg(12);
BENCHMARK(BM_ThreadLocalVectorInPlace)->Arg(1)->Arg(4)->Arg(12);

}  // namespace
