// Point-in-polygon tests beside GEOS (the geometry engine under Shapely):
// PolygonTestPos, PolygonTestPosF and PolygonTestUVPos of 10^6 random points
// against one star-shaped polygon of n points (8 to 1024), and GEOS's
// prepared contains of the same points in the same outline.
#include <benchmark/benchmark.h>

#include <math.h>

#include <vector>

#include <geos_c.h>

#include <brevik/vmath.h>
#include <talmor/mesh.h>
#include <talmor/poly.h>
#include <talmor/pvmath.h>

#include "meshbench.h"

namespace {

// Star and Points draw from fixed seeds, so for a given n the four benchmarks put the same points
// to the same outline. Make turns that outline into a mesh face for the three PolygonTest loops,
// while the GEOS loop builds its geometry from the same coordinates. Setup and teardown stay
// outside the timed loops, and each loop hands its sum to DoNotOptimize so that the calls cannot
// be dropped.
constexpr int kPoints = 1000000;

/* A star-shaped outline of n points around the origin (radii 0.5 to 1). */
std::vector<double> Star(int n) {
  std::vector<double> xy;
  uint32_t s = 4242;
  for (int i = 0; i < n; i++) {
    s = s * 1103515245u + 12345u;
    // The shift keeps 24 bits, so r lies in [0.5, 1): s >> 8 = 8388608 gives 0.75. The angle grows
    // with i, so the outline runs counterclockwise and does not cross itself.
    double r = 0.5 + 0.5 * (s >> 8) / 16777216.0, a = 2 * M_PI * i / n;
    // Rounded to float here, so the float UVs and the doubles given to GEOS hold equal values.
    xy.push_back((float)(r * cos(a)));
    xy.push_back((float)(r * sin(a)));
  }
  return xy;
}

/* The query points, uniform in [-1, 1]^2. */
const std::vector<double> &Points() {
  static std::vector<double> xy;
  if (xy.empty()) {
    uint32_t s = 99;
    for (int i = 0; i < 2 * kPoints; i++) {
      s = s * 1103515245u + 12345u;
      // The values are multiples of 2^-23 in [-1, 1), which a float holds exactly (0 gives -1,
      // 8388608 gives 0), so the casts in BM_PolygonTestPosF move no point.
      xy.push_back(2.0 * (s >> 8) / 16777216.0 - 1);
    }
  }
  return xy;
}

// Plain pointers with no destructor: each benchmark that calls Make must destroy the mesh itself.
struct StarMesh {
  Mesh *mesh;
  Polygon *polygon;
  VMap *uv;
};

/* The outline as a face in the plane z = 0 whose UVs are its x and y. */
StarMesh Make(int n) {
  Start();
  VMathStartup();
  UndoSuspendInThreadBegin();
  Mesh *mesh = MeshCreate();
  VMap *uv = VMapFindPublic(mesh, VMAP_TXUV, "Texture", 1);
  std::vector<double> xy = Star(n);
  std::vector<Vertex *> v;
  for (int i = 0; i < n; i++) {
    double p[3] = {xy[2 * i], xy[2 * i + 1], 0};
    v.push_back(MeshNewVertex(mesh, p));
    float f[2] = {(float)xy[2 * i], (float)xy[2 * i + 1]};
    VMapSet(uv, v.back(), f);
  }
  Polygon *polygon = MeshNewPolygon(mesh, PolyTypeLookup("face"), (uint32_t)n, v.data(), 0);
  UndoSuspendInThreadEnd();
  return {mesh, polygon, uv};
}

void BM_PolygonTestPos(benchmark::State &state) {
  StarMesh s = Make((int)state.range(0));
  AxisTest at;
  AxisTestSet(&at, 2);
  const std::vector<double> &q = Points();
  for (auto _ : state) {
    int64_t inside = 0;
    for (int i = 0; i < kPoints; i++) {
      Vector p = {q[2 * i], q[2 * i + 1], 0};
      inside += PolygonTestPos(s.mesh, s.polygon, &at, &p);
    }
    benchmark::DoNotOptimize(inside);
  }
  state.SetItemsProcessed(state.iterations() * kPoints);
  MeshDestroy(s.mesh);
}

void BM_PolygonTestPosF(benchmark::State &state) {
  StarMesh s = Make((int)state.range(0));
  AxisTest at;
  AxisTestSet(&at, 2);
  const std::vector<double> &q = Points();
  for (auto _ : state) {
    int64_t inside = 0;
    for (int i = 0; i < kPoints; i++) {
      float p[3] = {(float)q[2 * i], (float)q[2 * i + 1], 0};
      inside += PolygonTestPosF(s.mesh, s.polygon, &at, p);
    }
    benchmark::DoNotOptimize(inside);
  }
  state.SetItemsProcessed(state.iterations() * kPoints);
  MeshDestroy(s.mesh);
}

void BM_PolygonTestUVPos(benchmark::State &state) {
  StarMesh s = Make((int)state.range(0));
  const std::vector<double> &q = Points();
  for (auto _ : state) {
    int64_t inside = 0;
    for (int i = 0; i < kPoints; i++)
      inside += PolygonTestUVPos(s.uv, s.polygon, &q[2 * i]);
    benchmark::DoNotOptimize(inside);
  }
  state.SetItemsProcessed(state.iterations() * kPoints);
  MeshDestroy(s.mesh);
}

/* The baseline: GEOS's prepared polygon, points made outside the timed loop. */
void BM_GEOSPreparedContains(benchmark::State &state) {
  int n = (int)state.range(0);
  std::vector<double> xy = Star(n);
  GEOSContextHandle_t h = GEOS_init_r();
  // GEOS wants a closed ring, hence n + 1 coordinates; i % n repeats the first one at the end (n =
  // 8, i = 8 reads point 0).
  GEOSCoordSequence *seq = GEOSCoordSeq_create_r(h, (unsigned)n + 1, 2);
  for (int i = 0; i <= n; i++)
    GEOSCoordSeq_setXY_r(h, seq, (unsigned)i, xy[2 * (i % n)], xy[2 * (i % n) + 1]);
  // The ring takes over seq and the polygon takes over the ring, so only poly is destroyed below.
  GEOSGeometry *poly = GEOSGeom_createPolygon_r(h, GEOSGeom_createLinearRing_r(h, seq), NULL, 0);
  const GEOSPreparedGeometry *prep = GEOSPrepare_r(h, poly);
  const std::vector<double> &q = Points();
  std::vector<GEOSGeometry *> pts;
  for (int i = 0; i < kPoints; i++)
    pts.push_back(GEOSGeom_createPointFromXY_r(h, q[2 * i], q[2 * i + 1]));
  for (auto _ : state) {
    int64_t inside = 0;
    // GEOS returns 2 on an exception, so comparing with 1 keeps errors out of the count.
    for (GEOSGeometry *p : pts)
      inside += GEOSPreparedContains_r(h, prep, p) == 1;
    benchmark::DoNotOptimize(inside);
  }
  state.SetItemsProcessed(state.iterations() * kPoints);
  for (GEOSGeometry *p : pts)
    GEOSGeom_destroy_r(h, p);
  // The prepared geometry refers to poly and must go first; the context h goes last because every
  // destroy call uses it.
  GEOSPreparedGeom_destroy_r(h, prep);
  GEOSGeom_destroy_r(h, poly);
  GEOS_finish_r(h);
}

// RangeMultiplier must precede Range, which expands at once: n = 8, 16, 64, 256, 1024.
BENCHMARK(BM_PolygonTestPos)->RangeMultiplier(4)->Range(8, 1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PolygonTestPosF)->RangeMultiplier(4)->Range(8, 1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PolygonTestUVPos)->RangeMultiplier(4)->Range(8, 1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GEOSPreparedContains)->RangeMultiplier(4)->Range(8, 1024)->Unit(benchmark::kMillisecond);

}  // namespace
