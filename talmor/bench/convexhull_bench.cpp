// Planar convex hulls beside what a user would pick instead.
//   Hull:      ConvexHullStart, ConvexHullAppend of n random points (10^4 to
//              10^6, uniform in a disc, so about n^(1/3) lie on the hull),
//              ConvexHullDone;
//   CgalHull:  CGAL's convex_hull_2 (Akl-Toussaint with the exact-predicates
//              kernel, Debian's libcgal-dev) of the same points.
#include <benchmark/benchmark.h>

#include <math.h>

#include <iterator>
#include <random>
#include <vector>

#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/convex_hull_2.h>

#include <talmor/pvedit.h>

#include "meshbench.h"

namespace {

typedef CGAL::Exact_predicates_inexact_constructions_kernel K;

std::vector<double> Disc(int n) {
  std::mt19937 rng(42);
  std::uniform_real_distribution<double> d(-1, 1);
  std::vector<double> xy;
  while ((int)xy.size() < 2 * n) {
    double x = d(rng), y = d(rng);
    if (x * x + y * y <= 1) {
      xy.push_back(x);
      xy.push_back(y);
    }
  }
  return xy;
}

void BM_Hull(benchmark::State &state) {
  Start();
  std::vector<double> xy = Disc((int)state.range(0));
  ConvexHull *hull = ConvexHullCreate();
  int64_t points = 0;
  for (auto _ : state) {
    ConvexHullStart(hull);
    for (size_t i = 0; i < xy.size(); i += 2)
      ConvexHullAppend(hull, xy[i], xy[i + 1], nullptr);
    ConvexHullDone(hull);
    BBox box;
    points = ConvexHullGetBBox(hull, &box);
    benchmark::DoNotOptimize(points);
  }
  state.counters["hull"] = (double)points;
  ConvexHullDestroy(hull);
}

void BM_CgalHull(benchmark::State &state) {
  std::vector<double> xy = Disc((int)state.range(0));
  std::vector<K::Point_2> in;
  for (size_t i = 0; i < xy.size(); i += 2)
    in.emplace_back(xy[i], xy[i + 1]);
  size_t points = 0;
  for (auto _ : state) {
    std::vector<K::Point_2> out;
    CGAL::convex_hull_2(in.begin(), in.end(), std::back_inserter(out));
    points = out.size();
    benchmark::DoNotOptimize(points);
  }
  state.counters["hull"] = (double)points;
}

}  // namespace

BENCHMARK(BM_Hull)->RangeMultiplier(10)->Range(10000, 1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CgalHull)->RangeMultiplier(10)->Range(10000, 1000000)->Unit(benchmark::kMillisecond);
