// Render meshes: sampling the surface element of a grid of 10^6 triangles
// into a soup that only counts (positions, normals and offsets filled per
// vertex), beside the raw loop a user would write over the same polygon
// vertex buffer output (one polygon at a time through MeshPolyInfo, the
// triangles and positions counted).  Items per second are triangles.
#include <benchmark/benchmark.h>

#include <stdint.h>

#include <brevik/ckpt.h>
#include <talmor/eval.h>
#include <talmor/imesh.h>
#include <talmor/mesh.h>
#include <talmor/poly.h>
#include <talmor/pvmath.h>
#include <talmor/shade.h>
#include <talmor/tblx.h>

#include "scenebench.h"

namespace {

constexpr int kRows = 500, kCols = 1000;  // quads: 10^6 triangles

struct World {
  Cinema *scene = nullptr;
  TxCon *context = nullptr;
  Mesh *mesh = nullptr;
  TableauElt *surface = nullptr;
};

Mesh *Grid() {
  Mesh *mesh = MeshCreate();
  MeshBatchBegin(mesh);
  static Vertex *row[2][kCols + 1];
  for (int r = 0; r <= kRows; r++) {
    for (int c = 0; c <= kCols; c++) {
      const double p[3] = {c * 0.01, r * 0.01, 0.001 * ((r * 7 + c * 3) % 11)};
      row[r & 1][c] = MeshNewVertex(mesh, p);
    }
    if (r == 0)
      continue;
    for (int c = 0; c < kCols; c++) {
      Vertex *q[4] = {row[(r - 1) & 1][c], row[(r - 1) & 1][c + 1], row[r & 1][c + 1], row[r & 1][c]};
      MeshNewPolygon(mesh, PolyTypeLookup("face"), 4, q, 0);
    }
  }
  MeshBatchEnd(mesh);
  return mesh;
}

World &TheWorld() {
  static World w;
  if (w.scene)
    return w;
  StartSceneBench();
  if (CKPT_BEGIN())
    return w;
  ShadeStartup();
  IMeshStartup();
  PortProcessQueued();
  w.scene = CinemaCreate(0);
  CineItem *render = CineItemCreate(w.scene, RenderPolyType());
  CineItem *item = CineItemCreate(w.scene, CineLookupType("mesh"));
  w.mesh = Grid();
  CineActionSetCustom(CineActionGetDefault(w.scene, CINE_ACTION_EDIT), item, 38, w.mesh);
  static const double offsets[2] = {0.0, 0.0};
  w.context = TxConCreate(render, CineActionGetDefault(w.scene, CINE_ACTION_EDIT));
  TxConSetMultiples(w.context, 1, offsets);
  TxConSetFrame(w.context, 0.0);
  Tableau *t = TxConUpdate(w.context, 0);
  TableauProxyEltSample(TableauEltByIndex(t, TABLEAU_PROXY, 0));
  if (TableauEltCount(t, TABLEAU_SURFACE) > 0)
    w.surface = TableauEltByIndex(t, TABLEAU_SURFACE, 0);
  CkptEnd();
  return w;
}

struct Counts {
  uint64_t vertices = 0, triangles = 0;
};
int32_t Take(void *, XObject, uint32_t, int32_t) { return 1; }
void Vertex1(void *data, const float *) { static_cast<Counts *>(data)->vertices++; }
void Triangle1(void *data, uint32_t, uint32_t, uint32_t) { static_cast<Counts *>(data)->triangles++; }
const TableauSoupFuncs kCounting = {nullptr, nullptr, Take, Vertex1, Triangle1, nullptr};

void BM_SampleSurfaceElement(benchmark::State &state) {
  World &w = TheWorld();
  if (!w.surface) {
    state.SkipWithError("no surface element");
    return;
  }
  uint64_t triangles = 0;
  for (auto _ : state) {
    Counts c;
    if (CKPT_BEGIN()) {
      state.SkipWithError("sample failed");
      return;
    }
    TableauSampleSurface(w.surface, nullptr, 0.0f, &kCounting, &c);
    CkptEnd();
    triangles += c.triangles;
    benchmark::DoNotOptimize(c.vertices);
  }
  state.SetItemsProcessed((int64_t)triangles);
}
BENCHMARK(BM_SampleSurfaceElement)->Unit(benchmark::kMillisecond);

struct Raw {
  MeshPolyInfo *info;
  uint64_t triangles;
  double sum;
};
int32_t RawVisit(Polygon *p, void *data, void *) {
  Raw *r = static_cast<Raw *>(data);
  MeshPolyInfoData d;
  if (!MeshPolyInfoGetData(r->info, p, &d))
    return 0;
  r->triangles += d.primCount;
  for (uint32_t i = 0; d.positions && i < 3 * d.vertexCount; i++)
    r->sum += d.positions[i];
  MeshPolyInfoFreeData(r->info, &d);
  return 0;
}

void BM_RawPolyVBufLoop(benchmark::State &state) {
  World &w = TheWorld();
  if (!w.mesh) {
    state.SkipWithError("no mesh");
    return;
  }
  uint64_t triangles = 0;
  for (auto _ : state) {
    Raw r = {MeshPolyInfoCreate(w.mesh, nullptr, 7), 0, 0.0};
    if (!r.info) {
      state.SkipWithError("no buffers");
      return;
    }
    MeshEnumeratePols(w.mesh, 0, nullptr, RawVisit, &r, nullptr, nullptr);
    MeshPolyInfoDestroy(r.info);
    triangles += r.triangles;
    benchmark::DoNotOptimize(r.sum);
  }
  state.SetItemsProcessed((int64_t)triangles);
}
BENCHMARK(BM_RawPolyVBufLoop)->Unit(benchmark::kMillisecond);

}  // namespace
