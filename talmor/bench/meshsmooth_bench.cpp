// Mesh smoothing and mesh maps beside what a user would write instead.
//   MeshSmoothing/w/k:   k iterations of MeshSmoothing on a jittered grid of
//                        10^6 points with w workers (1 and 8), borders fixed;
//                        k = 0 is the call's set-up alone (fixes, records).
//   EigenLaplacian:      10 steps of uniform Laplacian smoothing over the
//                        same adjacency as an Eigen sparse matrix product
//                        (x += step (A x - D x), borders kept).
//   MeshMapSource:       MeshMapCreate in weld mode 1 over 10^6 corners
//                        (a 500 x 500 grid of quads with a UV seam every
//                        tenth column).
//   UnorderedMapWeld:    the same corners welded by (point, UV) keys in a
//                        std::unordered_map, read from the same mesh.
#include <benchmark/benchmark.h>

#include <string.h>

#include <unordered_map>
#include <vector>

#include <Eigen/SparseCore>

#include <talmor/mesh.h>
#include <talmor/pvedit.h>
#include <talmor/pvmath.h>

#include "meshbench.h"

namespace {

constexpr int kSide = 1000;  // 10^6 points

struct Grid {
  Mesh *mesh;
  std::vector<Vertex *> points;
};

Grid &TheGrid() {
  static Grid *g = [] {
    Grid *g = new Grid;
    g->mesh = QuadGridMesh(kSide, 1);
    uint32_t s = 7;
    UndoSuspendInThreadBegin();
    for (int k = 0; k < kSide * kSide; k++) {
      Vertex *v = MeshVrtByIndex(g->mesh, k);
      g->points.push_back(v);
      int i = k % kSide, j = k / kSide;
      if (i == 0 || j == 0 || i == kSide - 1 || j == kSide - 1)
        continue;
      s = s * 1103515245u + 12345u;
      double at[3] = {i + 0.3 * ((s >> 8) / 16777216.0 - 0.5), j + 0.3 * ((s >> 4 & 0xFFFF) / 65536.0 - 0.5), 0};
      MeshVertexSet(g->mesh, v, at);
    }
    MeshChangeEvent(g->mesh, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
    UndoSuspendInThreadEnd();
    return g;
  }();
  return *g;
}

void Sink(void *data, Vertex *, const double *p) { *static_cast<double *>(data) += p[0]; }

void BM_MeshSmoothing(benchmark::State &state) {
  Grid &g = TheGrid();
  int32_t was = MeshWalkSetWorkers((int32_t)state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    for (Vertex *v : g.points)
      MeshMarkVertex(v, 0x1);
    state.ResumeTiming();
    double sum = 0;
    MeshSmoothing(g.mesh, nullptr, 0x1, 1.0, (int32_t)state.range(1), 0x2, 0.0, Sink, &sum);
    benchmark::DoNotOptimize(sum);
  }
  MeshWalkSetWorkers(was);
}
BENCHMARK(BM_MeshSmoothing)
    ->Args({1, 10})
    ->Args({8, 10})
    ->Args({1, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_EigenLaplacian(benchmark::State &state) {
  Grid &g = TheGrid();
  const int n = kSide * kSide;
  MeshIC *ic = MeshICValidate(g.mesh);
  std::vector<Eigen::Triplet<double>> t;
  Eigen::VectorXd degree = Eigen::VectorXd::Zero(n), fixed = Eigen::VectorXd::Ones(n);
  for (int k = 0; k < n; k++) {
    int i = k % kSide, j = k / kSide;
    if (i == 0 || j == 0 || i == kSide - 1 || j == kSide - 1)
      fixed[k] = 0;
    uint32_t m = 0;
    Vertex **near = MeshICVertexList(ic, g.points[k], &m);
    for (uint32_t a = 0; a < m; a++)
      t.emplace_back(k, MeshVertexIndex(MeshIndexValidate(g.mesh), near[a]), 1.0);
    degree[k] = m;
  }
  Eigen::SparseMatrix<double> A(n, n);
  A.setFromTriplets(t.begin(), t.end());
  Eigen::MatrixXd start(n, 3);
  for (int k = 0; k < n; k++) {
    double p[3];
    MeshVertexPos(g.mesh, g.points[k], p);
    start.row(k) << p[0], p[1], p[2];
  }
  const double step = 1.0 / 20.0;
  for (auto _ : state) {
    Eigen::MatrixXd x = start;
    for (int it = 0; it < 10; it++) {
      Eigen::MatrixXd pull = A * x - degree.asDiagonal() * x;
      x += step * (fixed.asDiagonal() * pull);
    }
    benchmark::DoNotOptimize(x.data());
  }
}
BENCHMARK(BM_EigenLaplacian)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr int kMapSide = 501;  // 500 x 500 quads: 10^6 corners

struct MapGrid {
  Mesh *mesh;
  VMap *uv;
};

MapGrid &TheMapGrid() {
  static MapGrid *g = [] {
    MapGrid *g = new MapGrid;
    g->mesh = QuadGridMesh(kMapSide, 0);
    UndoSuspendInThreadBegin();
    g->uv = VMapFindPublic(g->mesh, VMAP_TXUV, "uv", 1);
    for (int k = 0; k < kMapSide * kMapSide; k++) {
      float uv[2] = {(float)(k % kMapSide) / 500.0f, (float)(k / kMapSide) / 500.0f};
      VMapSet(g->uv, MeshVrtByIndex(g->mesh, k), uv);
    }
    // A seam: the quads right of every tenth column see that column half a tile away.
    for (int p = 0; p < 500 * 500; p++) {
      int i = p % 500;
      if (i % 10)
        continue;
      Polygon *q = (Polygon *)MeshListElement(g->mesh, MESH_KIND_POLYGON, p);
      for (uint32_t c = 0; c < 4; c++) {
        Vertex *v = MeshPolVrtByIndex(q, (int32_t)c);
        const float *at = VMapGet(g->uv, v);
        float moved[2] = {at[0] + 0.5f, at[1]};
        VMapPSet(g->uv, v, q, moved);
      }
    }
    MeshChangeEvent(g->mesh, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
    UndoSuspendInThreadEnd();
    return g;
  }();
  return *g;
}

void BM_MeshMapSource(benchmark::State &state) {
  MapGrid &g = TheMapGrid();
  for (auto _ : state) {
    MeshMap *mm = MeshMapCreate(g.uv, g.mesh, 1);
    benchmark::DoNotOptimize(MeshNumVrts(MeshMapGetMesh(mm)));
    MeshMapDestroy(mm);
  }
}
BENCHMARK(BM_MeshMapSource)->Unit(benchmark::kMillisecond)->UseRealTime();

struct Key {
  Vertex *point;
  uint64_t uv;
  bool operator==(const Key &o) const { return point == o.point && uv == o.uv; }
};
struct KeyHash {
  size_t operator()(const Key &k) const {
    return std::hash<uint64_t>()((uint64_t)(uintptr_t)k.point * 0x9E3779B97F4A7C15ull ^ k.uv);
  }
};

struct Weld {
  VMap *uv;
  std::unordered_map<Key, uint32_t, KeyHash> *map;
  std::vector<uint32_t> *corners;
};

int32_t WeldPolygon(Polygon *p, void *data, void *) {
  Weld *w = static_cast<Weld *>(data);
  uint32_t n = MeshNumVrtInPol(p);
  for (uint32_t k = 0; k < n; k++) {
    Vertex *v = MeshPolVrtByIndex(p, (int32_t)k);
    const float *uv = VMapEval(w->uv, v, p);
    uint64_t bits;
    memcpy(&bits, uv, sizeof bits);
    auto it = w->map->emplace(Key{v, bits}, (uint32_t)w->map->size());
    w->corners->push_back(it.first->second);
  }
  return 0;
}

void BM_UnorderedMapWeld(benchmark::State &state) {
  MapGrid &g = TheMapGrid();
  for (auto _ : state) {
    std::unordered_map<Key, uint32_t, KeyHash> map;
    std::vector<uint32_t> corners;
    Weld w{g.uv, &map, &corners};
    MeshEnumeratePols(g.mesh, 0, nullptr, WeldPolygon, &w, nullptr, nullptr);
    benchmark::DoNotOptimize(map.size());
  }
}
BENCHMARK(BM_UnorderedMapWeld)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
