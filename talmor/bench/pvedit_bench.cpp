// The edit context's merge search and copies.  A vertex table over 10^6
// random points of a mesh (the standard point key, as the context keeps its
// search) built and then asked once per point at its exact position with
// the absolute tolerance on, beside the k-d tree a user would pick instead:
// nanoflann built over the same points with one radius search per point at
// the same tolerance.  And PolEditCopyPolygon of every quad of a 200,000-
// quad grid into an instance with the search on, beside MeshCopyPartial of
// the whole grid into a new mesh.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include <nanoflann.hpp>
#include <talmor/mesh.h>
#include <talmor/pvedit.h>
#include <talmor/pvmath.h>

#include "meshbench.h"

namespace {

constexpr int kPoints = 1000000;
constexpr double kTolerance = 1e-5;

struct Cloud {
  Mesh *mesh = nullptr;
  std::vector<Vertex *> points;
  std::vector<float> xyz;
  size_t kdtree_get_point_count() const { return xyz.size() / 3; }
  float kdtree_get_pt(size_t i, size_t dim) const { return xyz[3 * i + dim]; }
  template <class BBOX>
  bool kdtree_get_bbox(BBOX &) const {
    return false;
  }
};

Cloud &TheCloud() {
  static Cloud c;
  if (c.mesh)
    return c;
  Start();
  UndoSuspendInThreadBegin();
  c.mesh = MeshCreate();
  std::mt19937 rng(1);
  std::uniform_real_distribution<double> u(0.0, 100.0);
  MeshBatchBegin(c.mesh);
  for (int i = 0; i < kPoints; i++) {
    double p[3] = {u(rng), u(rng), u(rng)};
    c.points.push_back(MeshNewVertex(c.mesh, p));
    const float *f = MeshVertexPosV(c.mesh, c.points.back());
    c.xyz.insert(c.xyz.end(), f, f + 3);
  }
  MeshChangeEvent(c.mesh, MESH_CHG_POINTS);
  MeshBatchEnd(c.mesh);
  UndoSuspendInThreadEnd();
  MeshPPValidate(c.mesh);
  return c;
}

void BM_VerxTableBuildAndFind(benchmark::State &state) {
  Cloud &c = TheCloud();
  for (auto _ : state) {
    VerxTable *t = VerxTableCreate(nullptr);
    for (Vertex *v : c.points)
      VerxTableAdd(t, v);
    VerxTableSetTolerance(t, 1, kTolerance);
    size_t found = 0;
    for (size_t i = 0; i < c.points.size(); i++)
      found += VerxTableFindPos(t, &c.xyz[3 * i]) != nullptr;
    benchmark::DoNotOptimize(found);
    VerxTableDestroy(t);
  }
  state.SetItemsProcessed(state.iterations() * kPoints);
}
BENCHMARK(BM_VerxTableBuildAndFind)->Unit(benchmark::kMillisecond);

using KdTree =
    nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<float, Cloud>, Cloud, 3>;

// The baseline: nanoflann's tree over the same floats, one radius search per point.
void BM_NanoflannBuildAndRadiusSearch(benchmark::State &state) {
  Cloud &c = TheCloud();
  std::vector<std::pair<unsigned, float>> hits;
  const float radius2 = (float)(kTolerance * kTolerance);
  for (auto _ : state) {
    KdTree tree(3, c, nanoflann::KDTreeSingleIndexAdaptorParams(32));
    tree.buildIndex();
    size_t found = 0;
    nanoflann::SearchParams params(32, 0.0f, false);
    for (size_t i = 0; i < c.points.size(); i++)
      found += tree.radiusSearch(&c.xyz[3 * i], radius2, hits, params) > 0;
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations() * kPoints);
}
BENCHMARK(BM_NanoflannBuildAndRadiusSearch)->Unit(benchmark::kMillisecond);

struct Quads {
  Mesh *mesh = nullptr;
  std::vector<Polygon *> faces;
};

int32_t Collect(Polygon *p, void *faces, void *) {
  static_cast<std::vector<Polygon *> *>(faces)->push_back(p);
  return 0;
}

Quads &TheQuads() {
  static Quads q;
  if (!q.mesh) {
    q.mesh = QuadGridMesh(448, 0);  // 447 x 447 = 199,809 quads
    MeshEnumeratePols(q.mesh, 0, NULL, Collect, &q.faces, NULL, NULL);
    MeshPPValidate(q.mesh);
  }
  return q;
}

void BM_PolEditCopyPolygon(benchmark::State &state) {
  Quads &q = TheQuads();
  UndoSuspendInThreadBegin();
  for (auto _ : state) {
    Mesh *inst = MeshInstCreate(q.mesh, 0);
    PolEdit *e = PolEditCreate();
    PolEditSetMesh(e, inst, q.mesh);
    PolEditSetSearch(e, 1, 1e-6);
    MeshBatchBegin(inst);
    for (Polygon *p : q.faces)
      PolEditCopyPolygon(e, q.mesh, p, 0);
    MeshChangeEvent(inst, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
    MeshBatchEnd(inst);
    PolEditDestroy(e);
    state.PauseTiming();
    MeshDestroy(inst);
    state.ResumeTiming();
  }
  UndoSuspendInThreadEnd();
  state.SetItemsProcessed(state.iterations() * (int64_t)q.faces.size());
}
BENCHMARK(BM_PolEditCopyPolygon)->Unit(benchmark::kMillisecond);

// The baseline: the mesh's own copy of every point and polygon into a new mesh.
void BM_MeshCopyPartial(benchmark::State &state) {
  Quads &q = TheQuads();
  UndoSuspendInThreadBegin();
  for (auto _ : state) {
    Mesh *copy = MeshCreate();
    MeshCopyPartial(copy, q.mesh, NULL, NULL, MESH_COPY_TAGS | MESH_COPY_MARKS, NULL);
    state.PauseTiming();
    MeshDestroy(copy);
    state.ResumeTiming();
  }
  UndoSuspendInThreadEnd();
  state.SetItemsProcessed(state.iterations() * (int64_t)q.faces.size());
}
BENCHMARK(BM_MeshCopyPartial)->Unit(benchmark::kMillisecond);

}  // namespace
