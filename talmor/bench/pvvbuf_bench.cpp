// The viewport buffers of a mesh's bins beside the flat arrays a user
// would fill instead.
//   BinLayerBuild:    MeshVBFreeAVBs then MeshVBValidate on a grid of 255^2
//                     quads (one bin): every quad counted and written by the
//                     face type into triangles, positions, smoothed normals
//                     and outlines, each quad's place recorded.
//   BinRefreshMoved:  a position change of every point, then MeshVBValidate:
//                     the same buffers rewritten in place (positions and
//                     normals only, the numbering kept).
//   FlatArrays:       the same triangles, positions and geometric normals
//                     written into std::vectors straight from the mesh (no
//                     smoothing, no outlines, no per-quad records).
// Counters: quads per second.
#include <benchmark/benchmark.h>

#include <vector>

#include <talmor/mesh.h>
#include <talmor/pvmath.h>

#include "meshbench.h"

namespace {

constexpr int kSide = 256;

Mesh *TheGrid() {
  static Mesh *mesh = QuadGridMesh(kSide, 0);
  return mesh;
}

void BinLayerBuild(benchmark::State &state) {
  Mesh *mesh = TheGrid();
  MeshVBValidate(mesh);
  for (auto _ : state) {
    MeshVBFreeAVBs(mesh);
    benchmark::DoNotOptimize(MeshVBValidate(mesh));
  }
  state.counters["quads/s"] = benchmark::Counter(
      (double)(kSide - 1) * (kSide - 1), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BinLayerBuild)->Unit(benchmark::kMillisecond);

void BinRefreshMoved(benchmark::State &state) {
  Mesh *mesh = TheGrid();
  MeshVBValidate(mesh);
  for (auto _ : state) {
    MeshChangeEvent(mesh, MESH_CHG_POSITIONS);
    benchmark::DoNotOptimize(MeshVBValidate(mesh));
  }
  state.counters["quads/s"] = benchmark::Counter(
      (double)(kSide - 1) * (kSide - 1), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BinRefreshMoved)->Unit(benchmark::kMillisecond);

struct FlatCollect {
  std::vector<float> positions, normals;
  std::vector<uint32_t> triangles;
};

int32_t FlatQuad(Polygon *p, void *data, void *mesh) {
  FlatCollect *c = (FlatCollect *)data;
  uint32_t first = (uint32_t)(c->positions.size() / 3), n = MeshNumVrtInPol(p);
  double q[4][3];
  for (uint32_t k = 0; k < n && k < 4; k++) {
    MeshVertexPos((Mesh *)mesh, MeshPolVrtByIndex(p, (int32_t)k), q[k]);
    c->positions.insert(c->positions.end(), {(float)q[k][0], (float)q[k][1], (float)q[k][2]});
  }
  double a[3] = {q[1][0] - q[0][0], q[1][1] - q[0][1], q[1][2] - q[0][2]};
  double b[3] = {q[n - 1][0] - q[0][0], q[n - 1][1] - q[0][1], q[n - 1][2] - q[0][2]};
  float nrm[3] = {(float)(a[1] * b[2] - a[2] * b[1]), (float)(a[2] * b[0] - a[0] * b[2]),
                  (float)(a[0] * b[1] - a[1] * b[0])};
  for (uint32_t k = 0; k < n; k++)
    c->normals.insert(c->normals.end(), nrm, nrm + 3);
  for (uint32_t k = 2; k < n; k++)
    c->triangles.insert(c->triangles.end(), {first, first + k - 1, first + k});
  return 0;
}

void FlatArrays(benchmark::State &state) {
  Mesh *mesh = TheGrid();
  for (auto _ : state) {
    FlatCollect c;
    MeshEnumeratePols(mesh, 0, nullptr, FlatQuad, &c, mesh, nullptr);
    benchmark::DoNotOptimize(c.triangles.data());
  }
  state.counters["quads/s"] = benchmark::Counter(
      (double)(kSide - 1) * (kSide - 1), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(FlatArrays)->Unit(benchmark::kMillisecond);

}  // namespace
