// Polygon loops beside GEOS (the geometry engine under Shapely): point
// tests of 10^5 points in a 400-node outline with a hole against GEOS
// prepared "contains", and the offset with untangling of a 10,000-node
// outline against a mitred GEOS buffer; and the quad fill of a glyph-like
// outline on 1 and on 8 threads.  Read each pair side by side.
#include <brevik/ckpt.h>
#include <brevik/geoloop.h>
#include <brevik/geoquads.h>
#include <brevik/heap.h>
#include <brevik/vmath.h>

#include <benchmark/benchmark.h>

#include <geos_c.h>

#include <math.h>

#include <random>
#include <vector>

namespace {

// The static's initialiser runs once, on the first call, so each benchmark that uses the library
// can call this first. The checkpoint data is set up before VMathStartup, and only if it isn't
// there yet.
void Start() {
  static bool started = [] {
    if (!OPAL_CkptData()) CkptInitialize();
    VMathStartup();
    return true;
  }();
  (void)started;
}

// A wavy star of n nodes around (0, 0), radius about r.
std::vector<std::pair<double, double>> Star(int n, double r, double wave, bool cw) {
  std::vector<std::pair<double, double>> p;
  for (int i = 0; i < n; i++) {
    // The radius stays within r * (1 ± 1.3 * wave): for r 10 and wave 0.15 that is 8.05 to 11.95,
    // and for r 4 and wave 0.1 at most 4.52, so the hole lies wholly inside the outline. With cw
    // the angle is negated, which visits the same points in the opposite order.
    double a = 2 * M_PI * i / n * (cw ? -1 : 1), rr = r * (1 + wave * sin(7 * a) + 0.3 * wave * sin(53 * a));
    p.push_back({rr * cos(a), rr * sin(a)});
  }
  return p;
}

// The first point isn't repeated at the end, unlike in Ring. The loop is made on the list, and
// callers release it through GeoLoopFreeList.
GeoLoop *AddLoop(EList *list, const std::vector<std::pair<double, double>> &pts) {
  GeoLoop *l = GeoLoopNew(list, nullptr);
  for (auto &q : pts) GeoLoopAddNode(l, q.first, q.second, 0, 0);
  return l;
}

// GEOS wants a ring closed explicitly, so n points give n + 1 coordinates and the modulo brings
// the last one back to point 0. The ring takes over the coordinate sequence, which must not be
// destroyed separately.
GEOSGeometry *Ring(GEOSContextHandle_t h, const std::vector<std::pair<double, double>> &pts) {
  GEOSCoordSequence *s = GEOSCoordSeq_create_r(h, (unsigned)pts.size() + 1, 2);
  for (size_t i = 0; i <= pts.size(); i++) {
    auto &q = pts[i % pts.size()];
    GEOSCoordSeq_setXY_r(h, s, (unsigned)i, q.first, q.second);
  }
  return GEOSGeom_createLinearRing_r(h, s);
}

// The square reaches 14 each way, beyond the outline's largest radius of 11.95, so there are
// points inside, in the hole and outside. The fixed seed gives both benchmarks the same points.
std::vector<std::pair<double, double>> Points(int n) {
  std::mt19937 rng(4);
  std::uniform_real_distribution<double> u(-14, 14);
  std::vector<std::pair<double, double>> p(n);
  for (auto &q : p) q = {u(rng), u(rng)};
  return p;
}

const int kPoints = 100000;

void BM_GeoLoopListTestPos(benchmark::State &state) {
  Start();
  EList list;
  NewList(&list);
  // The outline and the hole run in opposite directions, 300 and 100 nodes. Validation follows
  // once both are complete, outside the timed loop.
  AddLoop(&list, Star(300, 10, 0.15, false));
  AddLoop(&list, Star(100, 4, 0.1, true));
  GeoLoopListValidate(&list);
  std::vector<std::pair<double, double>> pts = Points(kPoints);
  for (auto _ : state) {
    int inside = 0;
    for (auto &q : pts) {
      Vector p{q.first, q.second, 0};
      // Only a result of exactly 1 counts as inside. Passing the sum to DoNotOptimize keeps the
      // calls from being discarded.
      inside += GeoLoopListTestPos(&list, &p, nullptr) == 1;
    }
    benchmark::DoNotOptimize(inside);
  }
  state.SetItemsProcessed(state.iterations() * kPoints);
  GeoLoopFreeList(&list);
}
BENCHMARK(BM_GeoLoopListTestPos)->Unit(benchmark::kMillisecond);

void BM_GEOSPreparedContains(benchmark::State &state) {
  GEOSContextHandle_t h = GEOS_init_r();
  GEOSGeometry *hole = Ring(h, Star(100, 4, 0.1, true));
  // The polygon takes ownership of the shell and the hole, so destroying poly later frees all
  // three.
  GEOSGeometry *poly = GEOSGeom_createPolygon_r(h, Ring(h, Star(300, 10, 0.15, false)), &hole, 1);
  const GEOSPreparedGeometry *prep = GEOSPrepare_r(h, poly);
  std::vector<GEOSGeometry *> pts;
  for (auto &q : Points(kPoints)) pts.push_back(GEOSGeom_createPointFromXY_r(h, q.first, q.second));
  for (auto _ : state) {
    int inside = 0;
    // GEOS returns 2 on an exception, so comparing with 1 keeps a failed test from counting as a
    // hit.
    for (GEOSGeometry *p : pts) inside += GEOSPreparedContains_r(h, prep, p) == 1;
    benchmark::DoNotOptimize(inside);
  }
  state.SetItemsProcessed(state.iterations() * kPoints);
  for (GEOSGeometry *p : pts) GEOSGeom_destroy_r(h, p);
  // The prepared geometry refers to poly and has to go first; the context handle is used by every
  // destroy call and goes last.
  GEOSPreparedGeom_destroy_r(h, prep);
  GEOSGeom_destroy_r(h, poly);
  GEOS_finish_r(h);
}
BENCHMARK(BM_GEOSPreparedContains)->Unit(benchmark::kMillisecond);

// The 10,000-node outline grown by a distance that makes its waves overlap.
const int kOutline = 10000;
const double kGrow = 0.4;

void BM_GeoLoopOffsetUntangle(benchmark::State &state) {
  Start();
  EList list;
  NewList(&list);
  AddLoop(&list, Star(kOutline, 10, 0.08, false));
  GeoLoopListValidate(&list);
  for (auto _ : state) {
    EList *r = GeoLoopOffset(&list, kGrow, 1);
    benchmark::DoNotOptimize(r);
    // The result is a list on the heap: its loops are freed first, then the EList itself with its
    // size. The source list is on the stack and needs only the first step. Both this and the GEOS
    // benchmark time the release along with the offset.
    GeoLoopFreeList(r);
    FreeHeap(r, sizeof(EList));
  }
  GeoLoopFreeList(&list);
}
BENCHMARK(BM_GeoLoopOffsetUntangle)->Unit(benchmark::kMillisecond);

void BM_GEOSBufferMitre(benchmark::State &state) {
  GEOSContextHandle_t h = GEOS_init_r();
  GEOSGeometry *poly = GEOSGeom_createPolygon_r(h, Ring(h, Star(kOutline, 10, 0.08, false)), nullptr, 0);
  for (auto _ : state) {
    // The mitre limit of 1e9 is so large that corners stay sharp instead of being cut off. The 8
    // segments per quadrant matter only for round joins and caps.
    GEOSGeometry *b = GEOSBufferWithStyle_r(h, poly, kGrow, 8, GEOSBUF_CAP_FLAT, GEOSBUF_JOIN_MITRE, 1e9);
    benchmark::DoNotOptimize(b);
    GEOSGeom_destroy_r(h, b);
  }
  GEOSGeom_destroy_r(h, poly);
  GEOS_finish_r(h);
}
BENCHMARK(BM_GEOSBufferMitre)->Unit(benchmark::kMillisecond);

// Adds the start point and two control points of a curve but not its end, which is the start of
// the next span. The last span of a ring ends at the ring's first node.
void AddSpan(GeoLoop *l, double x0, double y0, double x1, double y1, double x2, double y2) {
  GeoLoopAddNode(l, x0, y0, 0, 0)->kind = GEOLOOP_SPAN;
  GeoLoopAddNode(l, x1, y1, 0, 0)->kind = GEOLOOP_CONTROL;
  GeoLoopAddNode(l, x2, y2, 0, 0)->kind = GEOLOOP_CONTROL;
}

// An "O": two rings of four quarter-circle spans.
void Glyph(EList *list) {
  const double k = 0.5522847498;
  // The sign of r sets the direction, its size the radius. For 5 the first span leaves (5, 0) with
  // controls (5, 2.761) and (2.761, 5) towards (0, 5); for -3 it runs from (3, 0) to (0, -3), so
  // the inner ring turns the other way.
  for (double r : {5.0, -3.0}) {
    GeoLoop *l = GeoLoopNew(list, nullptr);
    double a = fabs(r), s = r > 0 ? 1 : -1;
    AddSpan(l, a, 0, a, s * k * a, k * a, s * a);
    AddSpan(l, 0, s * a, -k * a, s * a, -a, s * k * a);
    AddSpan(l, -a, 0, -a, -s * k * a, -k * a, -s * a);
    AddSpan(l, 0, -s * a, k * a, -s * a, a, -s * k * a);
  }
}

void BM_GeoLoopGenQuadsData(benchmark::State &state) {
  Start();
  EList list;
  NewList(&list);
  Glyph(&list);
  GeoQuadsSetTestThreads((int32_t)state.range(0));
  for (auto _ : state) {
    GeoLoopQuadsData *d = GeoLoopGenQuadsData(&list, 200, 200, 0);
    benchmark::DoNotOptimize(d);
    GeoLoopFreeQuadsData(d);
  }
  // The thread setting outlives the call, so it is put to 0 again to keep this run's count from
  // carrying over.
  GeoQuadsSetTestThreads(0);
  GeoLoopFreeList(&list);
}
// Wall time is measured because the CPU time of the calling thread would leave out work done on
// other threads.
BENCHMARK(BM_GeoLoopGenQuadsData)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
