// Point normals: VertexCornerNormal at every corner of a 1000 x 1000 quad
// grid (10^6 faces, 4 x 10^6 corners), beside the loop a caller would write
// instead: the sum of the point's precomputed face normals ("geoNormal"),
// normalised, at every corner.
#include <benchmark/benchmark.h>

#include <math.h>

#include <vector>

#include <brevik/vmath.h>
#include <talmor/mesh.h>
#include <talmor/pvmath.h>

#include "../mesh/meshint.h"
#include "meshbench.h"

namespace {

struct Grid {
  Mesh *mesh = nullptr;
  std::vector<Polygon *> faces;
};

int32_t Collect(Polygon *p, void *faces, void *) {
  ((std::vector<Polygon *> *)faces)->push_back(p);
  return 0;
}

Grid &TheGrid() {
  static Grid g;
  if (!g.mesh) {
    Start();
    VMathStartup();
    g.mesh = QuadGridMesh(1001, 0);
    MeshEnumeratePols(g.mesh, 0, NULL, Collect, &g.faces, NULL, NULL);
    MeshICValidate(g.mesh);
    MeshGNValidate(g.mesh);
  }
  return g;
}

void BM_VertexCornerNormal(benchmark::State &state) {
  Grid &g = TheGrid();
  for (auto _ : state) {
    float sum = 0, out[3];
    for (Polygon *p : g.faces)
      for (uint32_t k = 0; k < p->vertexCount; k++) {
        VertexCornerNormal(g.mesh, p->vertices[k], out);
        sum += out[2];
      }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * 4 * (int64_t)g.faces.size());
}

/* The baseline: the precomputed normals of the point's polygons summed and normalised. */
void BM_PrecomputedFaceNormals(benchmark::State &state) {
  Grid &g = TheGrid();
  MeshIC *ic = MeshICValidate(g.mesh);
  MeshGeoNormals *normals = MeshGNValidate(g.mesh);
  for (auto _ : state) {
    float sum = 0;
    for (Polygon *p : g.faces)
      for (uint32_t k = 0; k < p->vertexCount; k++) {
        uint32_t count = 0;
        Polygon **around = MeshICPolygonList(ic, p->vertices[k], &count);
        float n[3] = {0, 0, 0};
        for (uint32_t i = 0; i < count; i++) {
          const float *f = MeshPolyGeoNormal(normals, around[i]);
          n[0] += f[0], n[1] += f[1], n[2] += f[2];
        }
        float l = sqrtf(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        sum += l > 0 ? n[2] / l : 0;
      }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * 4 * (int64_t)g.faces.size());
}

BENCHMARK(BM_VertexCornerNormal)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_PrecomputedFaceNormals)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
