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
//   PolyUpdate/1, /50: MeshVBPolyUpdate of 1% and 50% of the quads, each
//                     rewritten at its place in the bin's buffers, beside
//                     BinRefreshMoved (the full refresh a delta change of more
//                     than half of the mesh takes).
//   TexCoords/side:   the texture-coordinate buffers of two UV maps of a
//                     grid of (side - 1)^2 quads (10^6 at side 1001), built
//                     anew by MeshVBValidateTexInfo, beside
//   TexCoordsMemcpy:  copying the same values (2 floats a bin vertex, two
//                     maps) with memcpy.
// Counters: quads per second.
#include <benchmark/benchmark.h>

#include <string.h>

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

int32_t CollectPolygon(Polygon *p, void *out, void *) {
  ((std::vector<Polygon *> *)out)->push_back(p);
  return 0;
}

void PolyUpdate(benchmark::State &state) {
  Mesh *mesh = TheGrid();
  MeshOT *ot = MeshVBValidate(mesh);
  std::vector<Polygon *> all, some;
  MeshEnumeratePols(mesh, 0, nullptr, CollectPolygon, &all, nullptr, nullptr);
  size_t every = (size_t)(100 / state.range(0));
  for (size_t i = 0; i < all.size(); i += every)
    some.push_back(all[i]);
  for (auto _ : state)
    for (Polygon *p : some)
      MeshVBPolyUpdate(ot, p);
  state.counters["quads/s"] =
      benchmark::Counter((double)some.size(), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(PolyUpdate)->Arg(1)->Arg(50)->Unit(benchmark::kMillisecond);

// A grid with two continuous UV maps, "a" and "b", and its bin buffers built.
Mesh *UVGrid(int side) {
  static std::vector<std::pair<int, Mesh *>> made;
  for (auto &m : made)
    if (m.first == side)
      return m.second;
  Mesh *mesh = QuadGridMesh(side, 0);
  VMap *a = VMapFindPublic(mesh, VMAP_TXUV, "a", 1), *b = VMapFindPublic(mesh, VMAP_TXUV, "b", 1);
  for (int32_t k = 0; k < side * side; k++) {
    Vertex *v = MeshVrtByIndex(mesh, k);
    float uv[2] = {(float)(k % side) / (float)side, (float)(k / side) / (float)side};
    VMapSet(a, v, uv);
    float vu[2] = {uv[1], uv[0]};
    VMapSet(b, v, vu);
  }
  MeshChangeEvent(mesh, MESH_CHG_MAPLIST);
  MeshVBValidate(mesh);
  made.push_back({side, mesh});
  return mesh;
}

void TexCoords(benchmark::State &state) {
  Mesh *mesh = UVGrid((int)state.range(0));
  MeshOT *ot = MeshVBValidate(mesh);
  int user;
  for (auto _ : state)
    for (const char *name : {"a", "b"})
      // A mesh without bin functions has one bin, whose texture data is never marked set:
      // every request builds its buffer anew.
      benchmark::DoNotOptimize(MeshVBValidateTexInfo(ot, nullptr, nullptr, &user, nullptr,
                                                     nullptr, nullptr, nullptr, 0, nullptr, name,
                                                     0, 0, nullptr, nullptr, nullptr));
  state.counters["quads/s"] = benchmark::Counter(
      (double)(state.range(0) - 1) * (double)(state.range(0) - 1),
      benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(TexCoords)->Arg(101)->Arg(1001)->Unit(benchmark::kMillisecond)->Iterations(3);

void TexCoordsMemcpy(benchmark::State &state) {
  size_t quads = (size_t)(state.range(0) - 1) * (size_t)(state.range(0) - 1);
  std::vector<float> from(2 * 4 * quads, 0.5f), to[2] = {std::vector<float>(from.size()),
                                                         std::vector<float>(from.size())};
  for (auto _ : state) {
    for (std::vector<float> &t : to)
      memcpy(t.data(), from.data(), from.size() * sizeof(float));
    benchmark::DoNotOptimize(to[1].data());
  }
  state.counters["quads/s"] =
      benchmark::Counter((double)quads, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(TexCoordsMemcpy)->Arg(101)->Arg(1001)->Unit(benchmark::kMillisecond);

}  // namespace
