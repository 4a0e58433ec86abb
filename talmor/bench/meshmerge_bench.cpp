// Position writes and merges beside what a user would write instead.
//   Cram:   MeshCramPositions over 1M points of an instance with a trivial
//           callback, on 1 and 8 workers, against a single-thread loop that
//           reads each position and writes it back moved (MeshVertexSetF).
//   Merge:  merging an instance of a 100k-point grid that moved 1% of the
//           points, against one that moved all of them.
#include <benchmark/benchmark.h>

#include <vector>

#include "../mesh/meshint.h"
#include "meshbench.h"

namespace {

struct Points {
  Mesh *base = nullptr;
  std::vector<Vertex *> v;
};

Points &Shared(int n) {
  static Points p[2];
  Points &s = p[n > 200000 ? 1 : 0];
  if (s.base)
    return s;
  Start();
  s.base = MeshCreate();
  for (int i = 0; i < n; i++) {
    double x[3] = {double(i % 1000), double(i / 1000), 0};
    s.v.push_back(MeshNewVertex(s.base, x));
  }
  return s;
}

void Lift(void *, MeshCramChunk *c) {
  for (int32_t i = 0; i < c->count; i++) {
    c->outX[i] = c->inX[i];
    c->outY[i] = c->inY[i];
    c->outZ[i] = c->inZ[i] + 1.0f;
  }
}

void BM_CramPositions(benchmark::State &state) {
  Points &p = Shared(1000000);
  MeshInst *inst = MeshInstCreate(p.base, 0);
  MeshCramList *list = MeshCramListCreate(inst, 0);
  for (Vertex *v : p.v)
    MeshCramListAdd(list, v, 0);
  MeshWalkSetWorkers((int32_t)state.range(0));
  for (auto _ : state)
    MeshCramPositions(list, Lift, nullptr);
  MeshWalkSetWorkers(0);
  state.SetItemsProcessed(state.iterations() * (int64_t)p.v.size());
  MeshCramListDestroy(list);
  MeshDestroy(inst);
}

void BM_SingleThreadLoop(benchmark::State &state) {
  Points &p = Shared(1000000);
  MeshInst *inst = MeshInstCreate(p.base, 0);
  for (auto _ : state)
    for (Vertex *v : p.v) {
      const float *f = MeshVertexPosV(p.base, v);
      float out[3] = {f[0], f[1], f[2] + 1.0f};
      MeshVertexSetF(inst, v, out);
    }
  state.SetItemsProcessed(state.iterations() * (int64_t)p.v.size());
  MeshDestroy(inst);
}

void BM_MergeMoved(benchmark::State &state) {
  Points &p = Shared(100000);
  int every = state.range(0) == 1 ? 100 : 1;
  for (auto _ : state) {
    state.PauseTiming();
    MeshInst *inst = MeshInstCreate(p.base, 0);
    for (size_t i = 0; i < p.v.size(); i += (size_t)every) {
      float to[3] = {float(i % 1000), float(i / 1000), 0.5f};
      MeshVertexSetF(inst, p.v[i], to);
    }
    MeshChangeEvent(inst, 0x20);
    state.ResumeTiming();
    MeshInstMerge(inst);
  }
  state.SetLabel(state.range(0) == 1 ? "1% moved" : "all moved");
}

}  // namespace

BENCHMARK(BM_CramPositions)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SingleThreadLoop)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MergeMoved)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond);
