// Outline triangulation of the text and curve-fill types beside CGAL's
// constrained Delaunay triangulation of the same polygon: a jagged star
// outline with a circular hole, n points in all (n = 1,000, 4,000, 16,000),
// joined by components and walked face by face, then ear-clipped.
#include <benchmark/benchmark.h>

#include <math.h>

#include <vector>

#include <CGAL/Constrained_Delaunay_triangulation_2.h>
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>

#include <brevik/axistest.h>
#include <brevik/ckpt.h>
#include <talmor/poly.h>
#include <talmor/pvtools.h>

namespace {

// The address of a Pt serves as the vertex handle: it is cast to Vertex * for the edges and comes
// back to Coords as a plain pointer.
struct Pt {
  uint32_t index;
  double u, v;
};

// The outer ring (clockwise, alternating radius) and the hole (counter-clockwise).
std::vector<Pt> Rings(int n) {
  std::vector<Pt> p;
  int outer = n / 2, inner = n - outer;
  for (int i = 0; i < outer; i++) {
    // The product starts with a double, so i / outer is never an integer division. Odd points sit
    // at 0.9 and even ones at 1.0, well outside the hole's radius of 0.5.
    double a = -2 * M_PI * i / outer, r = i % 2 ? 0.9 : 1.0;
    p.push_back({(uint32_t)p.size(), r * cos(a), r * sin(a)});
  }
  for (int i = 0; i < inner; i++) {
    double a = 2 * M_PI * i / inner;
    p.push_back({(uint32_t)p.size(), 0.5 * cos(a), 0.5 * sin(a)});
  }
  return p;
}

void Coords(void *, const void *point, double out[3]) {
  const Pt *p = (const Pt *)point;
  out[0] = p->u, out[1] = p->v, out[2] = 0;
}
// Only counts the calls; the three values passed are ignored.
void Emit(void *user, uint32_t, uint32_t, uint32_t) { ++*(uint32_t *)user; }

void BM_OutlineTriangulate(benchmark::State &state) {
  CkptInitialize();
  const int n = (int)state.range(0), outer = n / 2;
  // The edges hold addresses into this vector, so it must not grow while they exist.
  std::vector<Pt> p = Rings(n);
  AxisTest axis;
  double z[3] = {0, 0, 1};
  AxisTestSetFromVector(&axis, z);
  OutlineContext ctx{};
  uint32_t count = 0;
  ctx.coords = Coords, ctx.emit = Emit, ctx.user = &count;
  ctx.failHeader = "// TestAxis %d flags [%x]\n";
  EdgeInitList(&ctx.edges);
  for (auto _ : state) {
    state.PauseTiming();
    // The edge list is rebuilt with the clock paused, so each iteration triangulates a fresh
    // outline.
    EdgeFreeList(&ctx.edges);
    // The modulo closes the outer ring: with n = 1000, point 499 joins point 0. The second loop
    // closes the hole by joining 999 to 500.
    for (int i = 0; i < outer; i++)
      EdgeCreate(&ctx.edges, nullptr, (Vertex *)&p[i], (Vertex *)&p[(i + 1) % outer], EDGE_FORWARD);
    for (int i = outer; i < n; i++)
      EdgeCreate(&ctx.edges, nullptr, (Vertex *)&p[i], (Vertex *)&p[i + 1 < n ? i + 1 : outer],
                 EDGE_FORWARD);
    count = 0;
    state.ResumeTiming();
    OutlineTriangulate(&ctx, &axis, 1e-10);
    benchmark::DoNotOptimize(count);
  }
  EdgeFreeList(&ctx.edges);
  // Released only after the loop, so arrays the context holds can carry over between iterations.
  OutlineFreeArrays(&ctx);
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_OutlineTriangulate)->Arg(1000)->Arg(4000)->Arg(16000)->Unit(benchmark::kMillisecond);

void BM_CgalConstrainedDelaunayOutline(benchmark::State &state) {
  typedef CGAL::Exact_predicates_inexact_constructions_kernel K;
  typedef CGAL::Constrained_Delaunay_triangulation_2<K> CDT;
  const int n = (int)state.range(0), outer = n / 2;
  std::vector<Pt> p = Rings(n);
  std::vector<K::Point_2> a, b;
  for (int i = 0; i < n; i++)
    (i < outer ? a : b).emplace_back(p[i].u, p[i].v);
  for (auto _ : state) {
    CDT cdt;
    // The final true closes each ring. The triangulation covers the whole convex hull, hole
    // included, so its face count is not comparable with the triangles Emit counts.
    cdt.insert_constraint(a.begin(), a.end(), true);
    cdt.insert_constraint(b.begin(), b.end(), true);
    benchmark::DoNotOptimize(cdt.number_of_faces());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_CgalConstrainedDelaunayOutline)->Arg(1000)->Arg(4000)->Arg(16000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
