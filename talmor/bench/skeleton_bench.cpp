// Straight skeletons beside what a user would pick instead.
//   Skeleton:      SkeletonBuilderCreate and SkeletonGraphCreate of a star-shaped
//                  outline of n points (50 to 500; radii vary, so about half its
//                  corners are reflex).  Every event rebuilds all sectors and tests
//                  every pair of them for splits: the cost grows as n^3.
//   CgalSkeleton:  CGAL's create_interior_straight_skeleton_2 of the same outline
//                  (Debian's libcgal-dev).
#include <benchmark/benchmark.h>

#include <math.h>

#include <vector>

#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Polygon_2.h>
#include <CGAL/create_straight_skeleton_2.h>

#include <brevik/geoloop.h>
#include <talmor/pvedit.h>

#include "meshbench.h"

namespace {

typedef CGAL::Exact_predicates_inexact_constructions_kernel K;

std::vector<double> Star(int n) { return StarOutline(n); }

void BM_Skeleton(benchmark::State &state) {
  Start();
  std::vector<double> xy = Star((int)state.range(0));
  EList loops;
  NewList(&loops);
  AxisTest at;
  AxisTestSet(&at, 2);
  GeoLoop *loop = GeoLoopNew(&loops, &at);
  for (size_t i = 0; i < xy.size(); i += 2)
    GeoLoopAddNode(loop, xy[i], xy[i + 1], 0, 0);
  for (auto _ : state) {
    SkeletonBuilder *b = SkeletonBuilderCreate(&loops);
    SkeletonGraph *g = SkeletonGraphCreate(b);
    benchmark::DoNotOptimize(g);
    SkeletonGraphDestroy(g);
    SkeletonBuilderDestroy(b);
  }
  GeoLoopFreeList(&loops);
}

void BM_CgalSkeleton(benchmark::State &state) {
  std::vector<double> xy = Star((int)state.range(0));
  CGAL::Polygon_2<K> p;
  for (size_t i = 0; i < xy.size(); i += 2)
    p.push_back(K::Point_2(xy[i], xy[i + 1]));
  for (auto _ : state) {
    auto ss = CGAL::create_interior_straight_skeleton_2(p.vertices_begin(), p.vertices_end(), K());
    benchmark::DoNotOptimize(ss);
  }
}

}  // namespace

BENCHMARK(BM_Skeleton)->Arg(50)->Arg(150)->Arg(500)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CgalSkeleton)->Arg(50)->Arg(150)->Arg(500)->Unit(benchmark::kMillisecond);
