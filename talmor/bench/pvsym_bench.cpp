// The symmetry map's positional rebuild of a mesh of 10^6 points (a grid of
// 1000 x 1000 points symmetric across x = 0, none on the plane) beside the
// baseline a user would pick instead: a nanoflann k-d tree built over the
// same positions and queried for the nearest point to each mirrored one.
// Read the two "per point" rates side by side; scipy's cKDTree doing the
// same build and query is the outside reference (wall clock, by hand).
//
// Beside them, the counterpart lookup under an unchanged global setting
// (SymVertex: the map validated and its setting compared, then the partner
// read) against the plain read of the map's partner slot it ends in, on a
// grid of 101 x 101 points symmetric across x = 50, and the same read after
// the map's validation (MeshSMValidate): SymVertex less the latter is the
// cost of the setting's compare.
#include <benchmark/benchmark.h>

#include <vector>

#include <nanoflann.hpp>

#include <brevik/vmath.h>
#include <brevik/xtra.h>
#include <talmor/mesh.h>
#include <talmor/poly.h>
#include <talmor/pvmath.h>

#include "meshbench.h"

namespace {

constexpr int kSide = 1000;

struct Grid {
  Mesh *mesh = nullptr;
  std::vector<float> xyz;
};

// The grid: x = i - 499.5, y = j, z = 0.001 x^2; quads between.
Grid &TheGrid() {
  static Grid g;
  if (g.mesh)
    return g;
  Start();
  VMathStartup();
  UndoSuspendInThreadBegin();
  g.mesh = MeshCreate();
  std::vector<Vertex *> v;
  v.reserve((size_t)kSide * kSide);
  for (int j = 0; j < kSide; j++)
    for (int i = 0; i < kSide; i++) {
      double x = i - (kSide - 1) / 2.0, p[3] = {x, double(j), 0.001 * x * x};
      v.push_back(MeshNewVertex(g.mesh, p));
      g.xyz.insert(g.xyz.end(), {(float)p[0], (float)p[1], (float)p[2]});
    }
  PolyType *face = PolyTypeLookup("face");
  for (int j = 0; j + 1 < kSide; j++)
    for (int i = 0; i + 1 < kSide; i++) {
      Vertex *q[4] = {v[j * kSide + i], v[j * kSide + i + 1], v[(j + 1) * kSide + i + 1],
                      v[(j + 1) * kSide + i]};
      MeshNewPolygon(g.mesh, face, 4, q, 0);
    }
  UndoSuspendInThreadEnd();
  return g;
}

void BM_SymmetryRebuild(benchmark::State &state) {
  Grid &g = TheGrid();
  MeshSymMap *map = MeshSMValidate(g.mesh);
  for (auto _ : state)
    benchmark::DoNotOptimize(MeshSymMapRebuild(map, g.mesh, 3));
  state.SetItemsProcessed(state.iterations() * kSide * kSide);
}
BENCHMARK(BM_SymmetryRebuild)->Unit(benchmark::kMillisecond);

struct Cloud {
  const std::vector<float> *xyz;
  size_t kdtree_get_point_count() const { return xyz->size() / 3; }
  float kdtree_get_pt(size_t i, size_t dim) const { return (*xyz)[3 * i + dim]; }
  template <class BBOX>
  bool kdtree_get_bbox(BBOX &) const {
    return false;
  }
};
using KdTree = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<float, Cloud>,
                                                   Cloud, 3>;

// The baseline: build the tree and find each mirrored point's nearest neighbour.
void BM_NanoflannMirrorPairs(benchmark::State &state) {
  Grid &g = TheGrid();
  Cloud cloud{&g.xyz};
  size_t n = g.xyz.size() / 3;
  std::vector<unsigned> partner(n);
  for (auto _ : state) {
    KdTree tree(3, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(8));
    tree.buildIndex();
    for (size_t i = 0; i < n; i++) {
      float q[3] = {-g.xyz[3 * i], g.xyz[3 * i + 1], g.xyz[3 * i + 2]}, d;
      tree.knnSearch(q, 1, &partner[i], &d);
    }
    benchmark::DoNotOptimize(partner.data());
  }
  state.SetItemsProcessed(state.iterations() * (int64_t)n);
}
BENCHMARK(BM_NanoflannMirrorPairs)->Unit(benchmark::kMillisecond);

// The small grid with the symmetry on across x = 50, and its points.
struct SmallGrid {
  Mesh *mesh = nullptr;
  std::vector<Vertex *> points;
};

SmallGrid &TheSmallGrid() {
  static SmallGrid g;
  if (g.mesh)
    return g;
  g.mesh = QuadGridMesh(101, 0);
  for (int i = 0; i < 101 * 101; i++)
    g.points.push_back(MeshVrtByIndex(g.mesh, i));
  SymmetryState s;
  SymmetryGlobalReset();
  SymmetryGlobalGet(&s);
  s.active = 1;
  s.offset = 50;
  SymmetryGlobalSet(&s);
  SymVertex(g.mesh, g.points[0]);  // the map made and configured once
  return g;
}

void BM_SymVertexUnchangedSetting(benchmark::State &state) {
  SmallGrid &g = TheSmallGrid();
  for (auto _ : state)
    for (Vertex *v : g.points)
      benchmark::DoNotOptimize(SymVertex(g.mesh, v));
  state.SetItemsProcessed(state.iterations() * (int64_t)g.points.size());
}
BENCHMARK(BM_SymVertexUnchangedSetting);

// The baseline: the partner slot of the map read directly.
void BM_PartnerSlotRead(benchmark::State &state) {
  SmallGrid &g = TheSmallGrid();
  MeshSymMap *map = MeshSMValidate(g.mesh);
  for (auto _ : state)
    for (Vertex *v : g.points)
      benchmark::DoNotOptimize(XtraOptGetDB(map->pointPartners, v));
  state.SetItemsProcessed(state.iterations() * (int64_t)g.points.size());
}
BENCHMARK(BM_PartnerSlotRead);

// The partner slot read after the map's validation.
void BM_ValidatedPartnerSlotRead(benchmark::State &state) {
  SmallGrid &g = TheSmallGrid();
  for (auto _ : state)
    for (Vertex *v : g.points)
      benchmark::DoNotOptimize(XtraOptGetDB(MeshSMValidate(g.mesh)->pointPartners, v));
  state.SetItemsProcessed(state.iterations() * (int64_t)g.points.size());
}
BENCHMARK(BM_ValidatedPartnerSlotRead);

}  // namespace
