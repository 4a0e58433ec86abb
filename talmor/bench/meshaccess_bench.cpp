// Edges through the mesh access objects beside what a user would write instead.
//   Build:   the edge table with its dense indices of a 500 x 500 quad grid
//            (500k edges, rebuilt after a topology change), against an
//            std::unordered_set of the same point pairs filled from the faces.
//   Iterate: every edge through the read interface's "next edge" (the
//            position taken from the caller's record, the point indices and
//            polygons filled in), against MeshIterateEdges alone and against
//            a walk over the std::unordered_set.
#include <benchmark/benchmark.h>

#include <unordered_set>
#include <vector>

#include <talmor/pvmath.h>

#include "meshbench.h"

namespace {

Mesh *Grid() {
  static Mesh *mesh = nullptr;
  if (!mesh) {
    mesh = QuadGridMesh(501, 0);
    MeshChangeEvent(mesh, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
  }
  return mesh;
}

struct PairHash {
  size_t operator()(const std::pair<Vertex *, Vertex *> &p) const {
    return std::hash<void *>()(p.first) * 31 + std::hash<void *>()(p.second);
  }
};
using PairSet = std::unordered_set<std::pair<Vertex *, Vertex *>, PairHash>;

PairSet FacePairs(Mesh *m) {
  PairSet set;
  uint32_t n = MeshNumPols(m);
  for (uint32_t i = 0; i < n; i++) {
    Polygon *p = MeshPolByIndex(m, (int32_t)i);
    uint16_t c = MeshNumVrtInPol(p);
    for (uint16_t k = 0; k < c; k++) {
      Vertex *a = MeshPolVrtByIndex(p, k), *b = MeshPolVrtByIndex(p, (k + 1) % c);
      set.insert(a < b ? std::make_pair(a, b) : std::make_pair(b, a));
    }
  }
  return set;
}

void BM_EdgeTableBuild(benchmark::State &state) {
  Mesh *m = Grid();
  for (auto _ : state) {
    MeshChangeEvent(m, MESH_CHG_POLYGONS);
    benchmark::DoNotOptimize(MeshEdgeIndexValidate(m));
  }
  state.SetItemsProcessed(state.iterations() * MeshNumEdges(m, MeshEdgesValidate(m)));
}

void BM_PairSetBuild(benchmark::State &state) {
  Mesh *m = Grid();
  size_t n = 0;
  for (auto _ : state) {
    PairSet set = FacePairs(m);
    n = set.size();
    benchmark::DoNotOptimize(set);
  }
  state.SetItemsProcessed(state.iterations() * (int64_t)n);
}

typedef KxResult (*NextEdgeFn)(XObject, MeshEdgeInfo *);

void BM_IterateReadInterface(benchmark::State &state) {
  Mesh *m = Grid();
  XObject ro = MeshToExport(m, 0);
  NextEdgeFn next = (NextEdgeFn)ro->methods[8];
  int64_t n = 0;
  for (auto _ : state) {
    MeshEdgeInfo e = {};
    for (next(ro, &e); e.edge; next(ro, &e))
      n++;
  }
  state.SetItemsProcessed(n);
  XObjectRelease(ro);
}

void BM_IterateEdgeTable(benchmark::State &state) {
  Mesh *m = Grid();
  MeshEdgeTable *t = MeshEdgesAllocate(m);
  int64_t n = 0;
  for (auto _ : state)
    for (MeshEdge *e = MeshIterateEdges(t, nullptr); e; e = MeshIterateEdges(t, e))
      n++;
  state.SetItemsProcessed(n);
}

void BM_IteratePairSet(benchmark::State &state) {
  PairSet set = FacePairs(Grid());
  int64_t n = 0;
  for (auto _ : state)
    for (const auto &p : set) {
      benchmark::DoNotOptimize(p);
      n++;
    }
  state.SetItemsProcessed(n);
}

BENCHMARK(BM_EdgeTableBuild)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PairSetBuild)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IterateReadInterface)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IterateEdgeTable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IteratePairSet)->Unit(benchmark::kMillisecond);

}  // namespace
