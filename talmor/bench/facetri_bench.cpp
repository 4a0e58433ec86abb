// Face polygons and their vertex buffers beside what a user would reach for.
//   Triangulate: FaceTriangulate of a star-shaped concave face of n points
//                (n = 10 to 1024 by ear clipping; 2048 and 3000 through the
//                splitting first), against CGAL's constrained Delaunay
//                triangulation of the same outline.
//   VBuf:        PolyVBuf counting and generating the triangles and
//                positions of 64 x 64 and 512 x 512 quad grids (bytes written per
//                second), against memcpy of as many bytes.
#include <benchmark/benchmark.h>

#include <math.h>
#include <string.h>

#include <vector>

#include <CGAL/Constrained_Delaunay_triangulation_2.h>
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>

#include <brevik/avb.h>
#include <talmor/poly.h>
#include <talmor/pvmath.h>

#include "meshbench.h"

namespace {

PolyType *Face() { return PolyTypeLookup("face"); }

// Odd points sit at radius 0.6 and even ones at 1.0, so an even n gives n / 2 spikes with a
// concave corner between neighbours. Since z follows the angle and not the radius, the corners do
// not lie in one exact plane.
std::vector<double> Star(int n) {
  std::vector<double> xyz;
  for (int i = 0; i < n; i++) {
    double r = i % 2 ? 0.6 : 1.0, a = 2 * M_PI * i / n;
    xyz.insert(xyz.end(), {r * cos(a), r * sin(a), 0.25 * cos(a)});
  }
  return xyz;
}

void BM_FaceTriangulate(benchmark::State &state) {
  Start();
  const int n = (int)state.range(0);
  std::vector<double> xyz = Star(n);
  Mesh *m = MeshCreate();
  std::vector<Vertex *> v;
  for (int i = 0; i < n; i++)
    v.push_back(MeshNewVertex(m, &xyz[3 * i]));
  Polygon *p = MeshNewPolygon(m, Face(), (uint32_t)n, v.data(), 0);
  MeshChangeEvent(m, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
  FACEPolyValidate(m, p);
  FaceMeshData *entry = (FaceMeshData *)MeshMetaValidate((MeshMeta *)Face()->metaKind, m);
  FacePolyData *d = (FacePolyData *)FACEPolygonData(entry, p);
  for (auto _ : state) {
    // Cleared on every pass, since the pass before leaves a finished triangle list behind and the
    // work must be done afresh.
    d->flags &= ~(uint32_t)FACE_TRIANGLES_VALID;
    FaceTriangulate(entry, d, p);
    benchmark::DoNotOptimize(d->list);
  }
  // Counts outline points, not triangles, so the rate compares directly with the CGAL one at the
  // same n.
  state.SetItemsProcessed(state.iterations() * n);
  MeshDestroy(m);
}
BENCHMARK(BM_FaceTriangulate)->Arg(10)->Arg(100)->Arg(1024)->Arg(2048)->Arg(3000);

void BM_CgalConstrainedDelaunay(benchmark::State &state) {
  typedef CGAL::Exact_predicates_inexact_constructions_kernel K;
  typedef CGAL::Constrained_Delaunay_triangulation_2<K> CDT;
  const int n = (int)state.range(0);
  std::vector<double> xyz = Star(n);
  std::vector<K::Point_2> ring;
  for (int i = 0; i < n; i++)
    ring.emplace_back(xyz[3 * i], xyz[3 * i + 1]);
  for (auto _ : state) {
    // A new triangulation for each pass, so its construction and teardown are timed too.
    CDT cdt;
    // The last argument closes the ring from the last point to the first. CGAL fills the whole
    // convex hull, notches included: n = 10 gives 2 * 10 - 2 - 5 = 13 faces, where the polygon
    // alone has n - 2 = 8.
    cdt.insert_constraint(ring.begin(), ring.end(), true);
    benchmark::DoNotOptimize(cdt.number_of_faces());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_CgalConstrainedDelaunay)->Arg(10)->Arg(100)->Arg(1024)->Arg(2048)->Arg(3000);

PolyVBufAttr Attr(uint32_t kind) {
  PolyVBufAttr a;
  memset(&a, 0, sizeof a);
  a.mode = POLYVB_FILL, a.kind = kind;
  return a;
}

void BM_PolyVBufCountGenerate(benchmark::State &state) {
  Mesh *m = QuadGridMesh((int)state.range(0) + 1, 0);
  MeshChangeEvent(m, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
  std::vector<Polygon *> polys;
  for (uint32_t i = 0, n = MeshNumPols(m); i < n; i++)
    polys.push_back(MeshPolByIndex(m, i));
  size_t bytes = 0;
  for (auto _ : state) {
    PolyVBufAttr a[2] = {Attr(POLYVB_TRIANGLES), Attr(POLYVB_POSITION)};
    PolyVBuf *buf = PolyVBufCreate(m, a, 2);
    // The polygons are walked twice: count, allocate, then reset and generate. The second walk
    // must visit the same polygons as the first, or the allocation no longer fits them.
    PolyVBufResetCount(buf);
    for (Polygon *p : polys)
      PolyVBufCountPoly(p, buf);
    PolyVBufAllocate(buf, AVB_CLASS_FLAT);
    PolyVBufResetCount(buf);
    for (Polygon *p : polys)
      PolyVBufGenPoly(p, buf);
    // The totals are read back from the local array a, so it has to stay alive as long as buf is
    // in use.
    bytes = (size_t)a[0].primCursor * 12 + (size_t)a[1].vertexCursor * 12;
    PolyVBufFree(buf);
    PolyVBufDestroy(buf);
  }
  state.SetBytesProcessed((int64_t)(state.iterations() * bytes));
  MeshDestroy(m);
}
BENCHMARK(BM_PolyVBufCountGenerate)->Arg(64)->Arg(512)->Unit(benchmark::kMillisecond);

void BM_MemcpySameBytes(benchmark::State &state) {
  // Two triangles and four unshared corners per quad make 72 bytes, so side 64 copies 4096 * 72 =
  // 294,912 bytes.
  const size_t side = (size_t)state.range(0), bytes = side * side * (2 * 12 + 4 * 12);
  // Both vectors are written on construction, so first-touch page faults stay outside the timed
  // loop.
  std::vector<char> from(bytes, 1), to(bytes);
  for (auto _ : state) {
    memcpy(to.data(), from.data(), bytes);
    benchmark::DoNotOptimize(to.data());
  }
  state.SetBytesProcessed((int64_t)(state.iterations() * bytes));
}
BENCHMARK(BM_MemcpySameBytes)->Arg(64)->Arg(512)->Unit(benchmark::kMillisecond);

}  // namespace
