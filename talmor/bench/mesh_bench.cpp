// Meshes beside what a user would write instead.
//   Build:   1M points and 1M quads with the default tags, against
//            std::vector push_back of the same positions and corner indices.
//   Compact: closing a batch that deleted 10% of the points, against
//            std::remove_if over a vector of the same records.
//   ByIndex: MeshVrtByIndex over every index inside an open batch with
//            deletions pending (each call walks the list), against the same
//            loop with no deletion pending (a direct index).
//   Chain:   VMapPGet of a position through instance chains of depth 1 to 4,
//            against one std::unordered_map probe.
//   Eval:    VMapEval of UV corners (most falling back to the point's value)
//            through instance chains of depth 1 to 4, and 8 threads reading
//            one shared map, against the same probe.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <random>
#include <unordered_map>
#include <vector>

#include <brevik/ckpt.h>
#include <brevik/exotype.h>
#include <brevik/port.h>
#include <brevik/undo.h>
#include <brevik/xcom.h>
#include <talmor/mesh.h>

#include "meshbench.h"

namespace {

PolyType *Face() { return PolyTypeLookup("face"); }

void BM_MeshBuild(benchmark::State &state) {
  Start();
  const int n = (int)state.range(0);
  for (auto _ : state) {
    Mesh *m = MeshCreate();
    MeshBatchBegin(m);
    std::vector<Vertex *> v(n);
    for (int i = 0; i < n; i++) {
      double p[3] = {double(i % 1000), double(i / 1000), 0.0};
      v[i] = MeshNewVertex(m, p);
    }
    for (int i = 0; i < n; i++) {
      Vertex *q[4] = {v[i], v[(i + 1) % n], v[(i + 1001) % n], v[(i + 1000) % n]};
      MeshNewPolygon(m, Face(), 4, q, 0);
    }
    MeshChangeEvent(m, 0x3);
    MeshBatchEnd(m);
    state.PauseTiming();
    MeshDestroy(m);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n * 2);
}

void BM_VectorBuild(benchmark::State &state) {
  const int n = (int)state.range(0);
  for (auto _ : state) {
    std::vector<std::array<float, 3>> pos;
    std::vector<std::array<int32_t, 4>> quads;
    std::vector<std::array<const char *, 2>> tags;
    for (int i = 0; i < n; i++)
      pos.push_back({float(i % 1000), float(i / 1000), 0.0f});
    for (int i = 0; i < n; i++) {
      quads.push_back({i, (i + 1) % n, (i + 1001) % n, (i + 1000) % n});
      tags.push_back({"Default", "Default"});
    }
    benchmark::DoNotOptimize(quads.data());
    benchmark::DoNotOptimize(tags.data());
  }
  state.SetItemsProcessed(state.iterations() * n * 2);
}

void BM_MeshCompact(benchmark::State &state) {
  Start();
  const int n = (int)state.range(0);
  for (auto _ : state) {
    state.PauseTiming();
    Mesh *m = MeshCreate();
    std::vector<Vertex *> v(n);
    for (int i = 0; i < n; i++) {
      double p[3] = {double(i), 0, 0};
      v[i] = MeshNewVertex(m, p);
    }
    MeshBatchBegin(m);
    for (int i = 0; i < n; i += 10)
      MeshDeleteElement(m, 0, v[i]);
    state.ResumeTiming();
    MeshBatchEnd(m);
    state.PauseTiming();
    MeshDestroy(m);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

struct Record {
  void *mesh;
  uint32_t flags;
};

void BM_VectorRemoveIf(benchmark::State &state) {
  const int n = (int)state.range(0);
  std::vector<Record> store(n);
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<Record *> list(n);
    for (int i = 0; i < n; i++) {
      store[i].flags = i % 10 == 0 ? 0x8000u : 0u;
      list[i] = &store[i];
    }
    state.ResumeTiming();
    list.erase(std::remove_if(list.begin(), list.end(), [](Record *r) { return r->flags & 0x8000u; }),
               list.end());
    benchmark::DoNotOptimize(list.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void ByIndexLoop(benchmark::State &state, bool pending) {
  Start();
  const int n = (int)state.range(0);
  Mesh *m = MeshCreate();
  std::vector<Vertex *> v(n + 1);
  for (int i = 0; i <= n; i++) {
    double p[3] = {double(i), 0, 0};
    v[i] = MeshNewVertex(m, p);
  }
  MeshBatchBegin(m);
  if (pending)
    MeshDeleteElement(m, 0, v[n]);
  for (auto _ : state) {
    for (int i = 0; i < n; i++)
      benchmark::DoNotOptimize(MeshVrtByIndex(m, i));
  }
  MeshBatchEnd(m);
  MeshDestroy(m);
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_VrtByIndexPending(benchmark::State &state) { ByIndexLoop(state, true); }
void BM_VrtByIndexDirect(benchmark::State &state) { ByIndexLoop(state, false); }

void BM_VMapChain(benchmark::State &state) {
  Start();
  const int depth = (int)state.range(0), n = 4096;
  Mesh *base = MeshCreate();
  std::vector<Vertex *> v(n);
  for (int i = 0; i < n; i++) {
    double p[3] = {double(i), 1, 2};
    v[i] = MeshNewVertex(base, p);
  }
  Mesh *top = base;
  for (int d = 0; d < depth; d++) {
    top = MeshInstCreate(top, 0);
    double p[3] = {double(d), 0, 0};
    MeshVertexSet(top, v[(d * 97) % n], p);  // each level has a map layer of its own
  }
  VMap *map = VMapCreate(top, MESH_CODE('O', 'P', 'O', 'S'));
  std::mt19937 rng(5);
  std::vector<int> order(n);
  for (int i = 0; i < n; i++)
    order[i] = (int)(rng() % n);
  for (auto _ : state)
    for (int i : order)
      benchmark::DoNotOptimize(VMapPGet(map, v[i], nullptr));
  MeshDestroy(base);
  state.SetItemsProcessed(state.iterations() * n);
}

/* A UV map over quads of 4096 points: point values on the base, corner values on every eighth quad. */
struct EvalScene {
  Mesh *base = nullptr;
  VMap *map = nullptr;
  std::vector<Vertex *> v;
  std::vector<Polygon *> pols;
  std::vector<int> order;
};

EvalScene MakeEvalScene(int depth) {
  EvalScene e;
  const int n = 4096;
  e.base = MeshCreate();
  VMap *uv = VMapCreate(e.base, MESH_CODE('T', 'X', 'U', 'V'));
  for (int i = 0; i < n; i++) {
    double p[3] = {double(i), 1, 2};
    e.v.push_back(MeshNewVertex(e.base, p));
    float f[2] = {float(i) / n, 0.5f};
    VMapSet(uv, e.v.back(), f);
  }
  for (int i = 0; i + 3 < n; i += 4) {
    Vertex *q[4] = {e.v[i], e.v[i + 1], e.v[i + 2], e.v[i + 3]};
    e.pols.push_back(MeshNewPolygon(e.base, Face(), 4, q, 0));
    if (e.pols.size() % 8 == 0) {
      float f[2] = {0.25f, 0.75f};
      VMapPSet(uv, e.v[i], e.pols.back(), f);
    }
  }
  Mesh *top = e.base;
  VMap *layer = uv;
  for (int d = 0; d < depth; d++) {
    top = MeshInstCreate(top, 0);
    layer = VMapEdit(top, layer);  // each level has a layer of its own over the one below
    float f[2] = {float(d), 0};
    VMapSet(layer, e.v[(d * 97) % n], f);
  }
  e.map = layer;
  std::mt19937 rng(5);
  for (int i = 0; i < n; i++)
    e.order.push_back((int)(rng() % n));
  return e;
}

void BM_VMapEval(benchmark::State &state) {
  Start();
  EvalScene e = MakeEvalScene((int)state.range(0));
  for (auto _ : state)
    for (int i : e.order)
      benchmark::DoNotOptimize(VMapEval(e.map, e.v[i], e.pols[i / 4]));
  MeshDestroy(e.base);
  state.SetItemsProcessed(state.iterations() * (int64_t)e.order.size());
}

/* Eight threads reading one map (depth 2) at once. */
void BM_VMapEvalShared(benchmark::State &state) {
  static EvalScene *shared;
  if (state.thread_index() == 0) {
    Start();
    shared = new EvalScene(MakeEvalScene(2));
  }
  for (auto _ : state)
    for (int i : shared->order)
      benchmark::DoNotOptimize(VMapEval(shared->map, shared->v[i], shared->pols[i / 4]));
  state.SetItemsProcessed(state.iterations() * (int64_t)shared->order.size());
  if (state.thread_index() == 0) {
    MeshDestroy(shared->base);
    delete shared;
  }
}

void BM_UnorderedMapProbe(benchmark::State &state) {
  const int n = 4096;
  std::unordered_map<const void *, std::array<float, 3>> map;
  std::vector<int> keys(n);
  for (int i = 0; i < n; i++)
    map[&keys[i]] = {float(i), 1, 2};
  std::mt19937 rng(5);
  std::vector<int> order(n);
  for (int i = 0; i < n; i++)
    order[i] = (int)(rng() % n);
  for (auto _ : state)
    for (int i : order)
      benchmark::DoNotOptimize(map.find(&keys[i])->second.data());
  state.SetItemsProcessed(state.iterations() * n);
}

}  // namespace

BENCHMARK(BM_MeshBuild)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VectorBuild)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MeshCompact)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VectorRemoveIf)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VrtByIndexPending)->Arg(1000)->Arg(4000)->Arg(16000);
BENCHMARK(BM_VrtByIndexDirect)->Arg(1000)->Arg(4000)->Arg(16000);
BENCHMARK(BM_VMapChain)->DenseRange(1, 4);
BENCHMARK(BM_UnorderedMapProbe);
BENCHMARK(BM_VMapEval)->DenseRange(1, 4);
BENCHMARK(BM_VMapEvalShared)->Threads(8)->UseRealTime();
