// Mesh filter stacks beside what a user would write instead.
//   Again:   evaluating an unchanged stack of 1000 modifier levels over a
//            generator (each level's slot is checked, nothing computed),
//            against 1000 probes of a std::unordered_map of cached results.
//   Threads: 1 and 8 threads each building and evaluating stacks of their
//            own (a 30x30 grid and two modifiers); evaluations share one
//            lock, so the time per stack at 8 threads shows how much they
//            serialise, beside the same work done directly on meshes.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <unordered_map>

#include <brevik/cache.h>

#include "meshbench.h"

namespace {

struct GridGen {
  int side;
};
Mesh *GenerateGrid(void *data, void *, const MeshFilterTable *) {
  return QuadGridMesh(static_cast<GridGen *>(data)->side, 0);
}
int32_t Same(void *a, void *b, void *) { return a == b; }
KxResult Nothing(void *, Mesh *, void *) { return 0; }
KxResult Lift(void *, Mesh *mesh, void *) {
  for (int i = 0; i < 100; i++) {
    Vertex *v = MeshVrtByIndex(mesh, i);
    double p[3];
    MeshVertexPos(mesh, v, p);
    p[2] += 1;
    MeshVertexSet(mesh, v, p);
  }
  return 0;
}
const MeshFilterTable kGrid = {nullptr, nullptr, Same, nullptr, nullptr, nullptr, GenerateGrid, nullptr};
const MeshFilterTable kNothing = {nullptr, nullptr, Same, nullptr, nullptr, Nothing, nullptr, nullptr};
const MeshFilterTable kLift = {nullptr, nullptr, Same, nullptr, nullptr, Lift, nullptr, nullptr};

void EnsureThreadBlock() {
  if (!OPAL_CkptData())
    CkptInitialize();
}

void BM_StackAgain(benchmark::State &state) {
  Start();
  GridGen g = {10};
  MeshStack *s = MeshStackCreate();
  MeshStackAddFilter(s, &kGrid, &g, 0);
  for (int i = 0; i < 1000; i++)
    MeshStackAddFilter(s, &kNothing, nullptr, 0);
  MeshStackEvaluate(s);
  for (auto _ : state)
    benchmark::DoNotOptimize(MeshStackEvaluate(s));
  state.SetItemsProcessed(state.iterations() * 1000);
  MeshStackDestroy(s);
  EvalStackPurgeImmediate();
}

void BM_MapAgain(benchmark::State &state) {
  std::unordered_map<int, void *> cached;
  for (int i = 0; i < 1001; i++)
    cached[i] = &cached;
  for (auto _ : state) {
    void *last = nullptr;
    for (int i = 1000; i >= 0; i--) {
      auto it = cached.find(i);
      if (it == cached.end())
        break;
      last = it->second;
    }
    benchmark::DoNotOptimize(last);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}

void BM_StackThreads(benchmark::State &state) {
  if (state.thread_index() == 0)
    Start();
  EnsureThreadBlock();
  for (auto _ : state) {
    GridGen g = {30};
    int lift[2];
    MeshStack *s = MeshStackCreate();
    MeshStackAddFilter(s, &kGrid, &g, 0);
    MeshStackAddFilter(s, &kLift, &lift[0], 0);
    MeshStackAddFilter(s, &kLift, &lift[1], 0);
    benchmark::DoNotOptimize(MeshStackEvaluate(s));
    MeshStackDestroy(s);
    EvalStackPurgeImmediate();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_DirectThreads(benchmark::State &state) {
  if (state.thread_index() == 0)
    Start();
  EnsureThreadBlock();
  for (auto _ : state) {
    Mesh *m = QuadGridMesh(30, 0);
    for (int k = 0; k < 2; k++) {
      MeshInst *inst = MeshInstCreate(m, 0);
      Lift(nullptr, inst, nullptr);
      MeshDestroy(inst);
    }
    MeshDestroy(m);
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_StackAgain);
BENCHMARK(BM_MapAgain);
BENCHMARK(BM_StackThreads)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_DirectThreads)->Threads(1)->Threads(8)->UseRealTime();
