// The polygon slice's line knife beside GEOS (the geometry engine under
// Shapely): a star-shaped face of 1,000 points cut in two by one line
// through its centre (SliceStart, SliceKnifeByLine, SliceDone, the pieces
// made in the mesh), and GEOS cutting the same outline by the same line as
// the intersections with the two half-plane boxes on either side of it.
#include <benchmark/benchmark.h>

#include <math.h>

#include <vector>

#include <geos_c.h>

#include <brevik/undo.h>
#include <talmor/mesh.h>
#include <talmor/poly.h>
#include <talmor/pvedit.h>

#include "meshbench.h"

namespace {

constexpr int kPoints = 1000;

/* A star-shaped outline of n points around the origin (radii 0.5 to 1). */
std::vector<double> Star(int n) {
  std::vector<double> xy;
  uint32_t s = 4242;
  for (int i = 0; i < n; i++) {
    s = s * 1103515245u + 12345u;
    double r = 0.5 + 0.5 * (s >> 8) / 16777216.0, a = 2 * M_PI * i / n;
    xy.push_back((float)(r * cos(a)));
    xy.push_back((float)(r * sin(a)));
  }
  return xy;
}

/* The knife: the line through the origin at 0.3 radians, well past the outline. */
const double kA[2] = {-3 * cos(0.3), -3 * sin(0.3)}, kB[2] = {3 * cos(0.3), 3 * sin(0.3)};

void BM_SliceKnifeByLine(benchmark::State &state) {
  Start();
  UndoSuspendInThreadBegin();
  std::vector<double> xy = Star(kPoints);
  size_t pieces = 0;
  for (auto _ : state) {
    state.PauseTiming();
    PolySlice *slice = SliceCreate();
    Mesh *mesh = MeshCreate();
    std::vector<Vertex *> v;
    for (int i = 0; i < kPoints; i++) {
      double p[3] = {xy[2 * i], xy[2 * i + 1], 0};
      v.push_back(MeshNewVertex(mesh, p));
    }
    Polygon *polygon = MeshNewPolygon(mesh, PolyTypeLookup("face"), kPoints, v.data(), 0);
    state.ResumeTiming();
    SliceStart(slice, mesh, mesh, polygon, 1);
    Vector a = {kA[0], kA[1], 0}, b = {kB[0], kB[1], 0};
    SliceKnifeByLine(slice, &a, &b);
    SliceDone(slice);
    state.PauseTiming();
    pieces += MeshNumPols(mesh);
    SliceDestroy(slice);
    MeshDestroy(mesh);
    state.ResumeTiming();
  }
  benchmark::DoNotOptimize(pieces);
  UndoSuspendInThreadEnd();
}

/* The box of side 8 on one side of the knife's line (side +1 or -1). */
GEOSGeometry *HalfPlane(GEOSContextHandle_t h, double side) {
  double dx = kB[0] - kA[0], dy = kB[1] - kA[1], len = hypot(dx, dy);
  double nx = -dy / len * side * 8, ny = dx / len * side * 8;
  double ex = dx / len * 8, ey = dy / len * 8;
  GEOSCoordSequence *seq = GEOSCoordSeq_create_r(h, 5, 2);
  const double c[5][2] = {{-ex, -ey}, {ex, ey}, {ex + nx, ey + ny}, {-ex + nx, -ey + ny}, {-ex, -ey}};
  for (unsigned i = 0; i < 5; i++)
    GEOSCoordSeq_setXY_r(h, seq, i, c[i][0], c[i][1]);
  return GEOSGeom_createPolygon_r(h, GEOSGeom_createLinearRing_r(h, seq), NULL, 0);
}

/* The baseline: GEOS's intersections of the outline with both half-planes. */
void BM_GEOSHalfPlaneCut(benchmark::State &state) {
  std::vector<double> xy = Star(kPoints);
  GEOSContextHandle_t h = GEOS_init_r();
  GEOSGeometry *left = HalfPlane(h, 1), *right = HalfPlane(h, -1);
  size_t pieces = 0;
  for (auto _ : state) {
    GEOSCoordSequence *seq = GEOSCoordSeq_create_r(h, kPoints + 1, 2);
    for (int i = 0; i <= kPoints; i++)
      GEOSCoordSeq_setXY_r(h, seq, (unsigned)i, xy[2 * (i % kPoints)], xy[2 * (i % kPoints) + 1]);
    GEOSGeometry *poly = GEOSGeom_createPolygon_r(h, GEOSGeom_createLinearRing_r(h, seq), NULL, 0);
    GEOSGeometry *a = GEOSIntersection_r(h, poly, left), *b = GEOSIntersection_r(h, poly, right);
    pieces += GEOSGetNumGeometries_r(h, a) + GEOSGetNumGeometries_r(h, b);
    GEOSGeom_destroy_r(h, a);
    GEOSGeom_destroy_r(h, b);
    GEOSGeom_destroy_r(h, poly);
  }
  benchmark::DoNotOptimize(pieces);
  GEOSGeom_destroy_r(h, left);
  GEOSGeom_destroy_r(h, right);
  GEOS_finish_r(h);
}

BENCHMARK(BM_SliceKnifeByLine)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GEOSHalfPlaneCut)->Unit(benchmark::kMicrosecond);

}  // namespace
