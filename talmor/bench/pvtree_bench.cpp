// Polygon box trees and UV lookups beside a Boost.Geometry rtree of the
// same boxes: box queries of PolyTreeEnumerate over quad grids of 10^4 to
// 10^6 polygons against rtree::query of the polygons' boxes, the same in UV
// space for UVPolyTreeEnumerate, and the
// polygon under a UV position (MeshUVto3DPolygons, then PolyUVLookup) at
// random UV points against an rtree of the UV boxes plus a barycentric
// test of the two triangles of each candidate.
#include <benchmark/benchmark.h>

#include <array>
#include <map>
#include <random>
#include <vector>

#include <boost/geometry.hpp>
#include <boost/geometry/index/rtree.hpp>

#include <talmor/mesh.h>
#include <talmor/pvmath.h>

#include "meshbench.h"

namespace {

namespace bg = boost::geometry;
namespace bgi = boost::geometry::index;
using Point3 = bg::model::point<float, 3, bg::cs::cartesian>;
using Box3 = bg::model::box<Point3>;
using Point2 = bg::model::point<double, 2, bg::cs::cartesian>;
using Box2 = bg::model::box<Point2>;

struct Grid {
  Mesh *mesh;
  int side;
};

// A grid of side x side points (its quads are unit cells), with a UV map of (i, j) / (side - 1).
Grid &GridOf(int polygons) {
  static std::map<int, Grid> grids;
  auto found = grids.find(polygons);
  if (found != grids.end())
    return found->second;
  int side = 1;
  while ((side - 1) * (side - 1) < polygons)
    side++;
  Mesh *mesh = QuadGridMesh(side, 0);
  VMap *uv = VMapFindPublic(mesh, VMAP_TXUV, "texture", 1);
  for (int i = 0; i < side * side; i++) {
    const float c[2] = {float(i % side) / (side - 1), float(i / side) / (side - 1)};
    VMapSet(uv, MeshVrtByIndex(mesh, i), c);
  }
  return grids[polygons] = Grid{mesh, side};
}

// 256 query boxes of 4 x 4 cells at random places.
std::vector<std::array<float, 6>> Queries(int side) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> at(0, float(side - 5));
  std::vector<std::array<float, 6>> q(256);
  for (auto &b : q) {
    float x = at(rng), y = at(rng);
    b = {x, y, -1, x + 4, y + 4, 1};
  }
  return q;
}

int32_t TestBox(void *data, const float min[3], const float max[3]) {
  const float *b = (const float *)data;
  for (int a = 0; a < 3; a++)
    if (max[a] < b[a] || min[a] > b[3 + a])
      return 0;
  return 1;
}
int32_t Count(void *data, void *, Polygon *, void *) {
  ++*((int64_t *)data + 0);
  return 0;
}

// Box queries of a tree over the grid: built by a first walk with a test (a
// walk without one visits the flat list), before timing.
template <class Tree>
void TreeBoxQuery(benchmark::State &state, Tree *tree, const std::vector<std::array<float, 6>> &q,
                  KxResult (*walk)(Tree *, void *, PolyTreeTestFn, PolyTreeVisitFn, void *)) {
  int64_t found[2] = {0, 0};
  walk(tree, nullptr, [](void *, const float *, const float *) { return 1; }, Count, found);
  for (auto _ : state)
    for (auto &b : q) {
      struct {
        int64_t n;
        float box[6];
      } w = {0, {b[0], b[1], b[2], b[3], b[4], b[5]}};
      walk(tree, nullptr, [](void *d, const float *mn, const float *mx) { return TestBox((char *)d + 8, mn, mx); },
           Count, &w);
      benchmark::DoNotOptimize(w.n);
    }
  state.SetItemsProcessed(state.iterations() * (int64_t)q.size());
}

void BM_PolyTreeBoxQuery(benchmark::State &state) {
  Grid &g = GridOf((int)state.range(0));
  PolyTree *tree = PolyTreeCreate(g.mesh);
  TreeBoxQuery(state, tree, Queries(g.side), PolyTreeEnumerate);
  PolyTreeDestroy(tree);
}
BENCHMARK(BM_PolyTreeBoxQuery)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

void BM_BoostRtreeBoxQuery(benchmark::State &state) {
  Grid &g = GridOf((int)state.range(0));
  std::vector<std::pair<Box3, int>> boxes;
  int n = g.side - 1;
  for (int j = 0; j < n; j++)
    for (int i = 0; i < n; i++)
      boxes.push_back({Box3(Point3(float(i), float(j), 0), Point3(float(i + 1), float(j + 1), 0)), j * n + i});
  bgi::rtree<std::pair<Box3, int>, bgi::rstar<16>> tree(boxes);
  std::vector<std::array<float, 6>> q = Queries(g.side);
  std::vector<std::pair<Box3, int>> out;
  for (auto _ : state)
    for (auto &b : q) {
      out.clear();
      tree.query(bgi::intersects(Box3(Point3(b[0], b[1], b[2]), Point3(b[3], b[4], b[5]))), std::back_inserter(out));
      benchmark::DoNotOptimize(out.size());
    }
  state.SetItemsProcessed(state.iterations() * (int64_t)q.size());
}
BENCHMARK(BM_BoostRtreeBoxQuery)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

// The same queries in UV space (a cell is 1 / (side - 1) wide).
std::vector<std::array<float, 6>> UVQueries(int side) {
  std::vector<std::array<float, 6>> q = Queries(side);
  for (auto &b : q)
    for (int k : {0, 1, 3, 4})
      b[k] /= float(side - 1);
  return q;
}

void BM_UVPolyTreeBoxQuery(benchmark::State &state) {
  Grid &g = GridOf((int)state.range(0));
  UVPolyTree *tree = UVPolyTreeCreate(VMapFindPublic(g.mesh, VMAP_TXUV, "texture", 0), g.mesh);
  TreeBoxQuery(state, tree, UVQueries(g.side), UVPolyTreeEnumerate);
  UVPolyTreeDestroy(tree);
}
BENCHMARK(BM_UVPolyTreeBoxQuery)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

void BM_BoostRtreeUVBoxQuery(benchmark::State &state) {
  Grid &g = GridOf((int)state.range(0));
  int n = g.side - 1;
  std::vector<std::pair<Box2, int>> boxes;
  for (int j = 0; j < n; j++)
    for (int i = 0; i < n; i++)
      boxes.push_back({Box2(Point2(double(i) / n, double(j) / n), Point2(double(i + 1) / n, double(j + 1) / n)), j * n + i});
  bgi::rtree<std::pair<Box2, int>, bgi::rstar<16>> tree(boxes);
  std::vector<std::array<float, 6>> q = UVQueries(g.side);
  std::vector<std::pair<Box2, int>> out;
  for (auto _ : state)
    for (auto &b : q) {
      out.clear();
      tree.query(bgi::intersects(Box2(Point2(b[0], b[1]), Point2(b[3], b[4]))), std::back_inserter(out));
      benchmark::DoNotOptimize(out.size());
    }
  state.SetItemsProcessed(state.iterations() * (int64_t)q.size());
}
BENCHMARK(BM_BoostRtreeUVBoxQuery)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

std::vector<std::array<double, 2>> UVPoints(int count) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> unit(0.001, 0.999);
  std::vector<std::array<double, 2>> p((size_t)count);
  for (auto &x : p)
    x = {unit(rng), unit(rng)};
  return p;
}

void BM_PolyUVLookup(benchmark::State &state) {
  Grid &g = GridOf((int)state.range(0));
  std::vector<std::array<double, 2>> pts = UVPoints(256);
  Ord found;
  OrdInit(&found);
  for (auto _ : state)
    for (auto &uv : pts) {
      found.count = 0;
      if (MeshUVto3DPolygons(g.mesh, "texture", uv.data(), 0, &found) == 0) {
        double at[3];
        PolyUVLookup(g.mesh, (Polygon *)found.elements[0], "texture", uv.data(), at, nullptr, nullptr, nullptr);
        benchmark::DoNotOptimize(at[0]);
      }
    }
  OrdFree(&found);
  state.SetItemsProcessed(state.iterations() * (int64_t)pts.size());
}
BENCHMARK(BM_PolyUVLookup)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_BoostRtreeUVLookup(benchmark::State &state) {
  Grid &g = GridOf((int)state.range(0));
  int n = g.side - 1;
  std::vector<std::pair<Box2, int>> boxes;
  for (int j = 0; j < n; j++)
    for (int i = 0; i < n; i++)
      boxes.push_back({Box2(Point2(double(i) / n, double(j) / n), Point2(double(i + 1) / n, double(j + 1) / n)), j * n + i});
  bgi::rtree<std::pair<Box2, int>, bgi::rstar<16>> tree(boxes);
  std::vector<std::array<double, 2>> pts = UVPoints(256);
  std::vector<std::pair<Box2, int>> out;
  for (auto _ : state)
    for (auto &uv : pts) {
      out.clear();
      tree.query(bgi::intersects(Point2(uv[0], uv[1])), std::back_inserter(out));
      for (auto &c : out) {
        /* the cell's two triangles: barycentric weights of the first that holds the point */
        double x0 = bg::get<bg::min_corner, 0>(c.first), y0 = bg::get<bg::min_corner, 1>(c.first);
        double s = (uv[0] - x0) * n, t = (uv[1] - y0) * n;
        double w = s >= t ? 1 - s : 1 - t;
        benchmark::DoNotOptimize(w);
        break;
      }
    }
  state.SetItemsProcessed(state.iterations() * (int64_t)pts.size());
}
BENCHMARK(BM_BoostRtreeUVLookup)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
