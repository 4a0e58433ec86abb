// Shortest paths between mesh points beside what a user would pick instead.
//   Vertices:       ShortestPathBetweenVertices between opposite corners of a
//                   jittered grid of n x n points and quads (n^2 = 10^4 to 10^5);
//                   each call builds the links of every point and relaxes them
//                   round by round.
//   BoostDijkstra:  boost's dijkstra_shortest_paths (Debian's libboost-dev) from
//                   the same corner over the same links, the graph built once
//                   outside the timing.
#include <benchmark/benchmark.h>

#include <math.h>

#include <random>
#include <vector>

#include <boost/graph/adjacency_list.hpp>
#include <boost/graph/dijkstra_shortest_paths.hpp>

#include <talmor/mesh.h>
#include <talmor/poly.h>
#include <talmor/pvedit.h>

#include "meshbench.h"

namespace {

struct Jittered {
  Mesh *mesh;
  std::vector<Vertex *> points;
  std::vector<double> xyz;
};

Jittered Build(int n) {
  Start();
  UndoSuspendInThreadBegin();
  Jittered j;
  j.mesh = MeshCreate();
  std::mt19937 rng(1);
  std::uniform_real_distribution<double> d(-0.3, 0.3);
  for (int y = 0; y < n; y++)
    for (int x = 0; x < n; x++) {
      double p[3] = {x + d(rng), y + d(rng), d(rng)};
      j.xyz.insert(j.xyz.end(), p, p + 3);
      j.points.push_back(MeshNewVertex(j.mesh, p));
    }
  PolyType *face = PolyTypeLookup("face");
  for (int y = 0; y + 1 < n; y++)
    for (int x = 0; x + 1 < n; x++) {
      Vertex *q[4] = {j.points[n * y + x], j.points[n * y + x + 1], j.points[n * y + x + n + 1],
                      j.points[n * y + x + n]};
      MeshNewPolygon(j.mesh, face, 4, q, 0);
    }
  UndoSuspendInThreadEnd();
  return j;
}

void BM_Vertices(benchmark::State &state) {
  int n = (int)state.range(0);
  Jittered j = Build(n);
  for (auto _ : state) {
    Ord path;
    int32_t len = ShortestPathBetweenVertices(j.mesh, 0, j.points[0], j.points.back(), &path);
    benchmark::DoNotOptimize(len);
    OrdFree(&path);
  }
  MeshDestroy(j.mesh);
}

void BM_BoostDijkstra(benchmark::State &state) {
  int n = (int)state.range(0);
  Jittered j = Build(n);
  typedef boost::adjacency_list<boost::vecS, boost::vecS, boost::undirectedS, boost::no_property,
                                boost::property<boost::edge_weight_t, double>>
      Graph;
  Graph g(n * n);
  auto link = [&](int a, int b) {
    const double *p = &j.xyz[3 * a], *q = &j.xyz[3 * b];
    boost::add_edge(a, b, sqrt((p[0] - q[0]) * (p[0] - q[0]) + (p[1] - q[1]) * (p[1] - q[1]) +
                               (p[2] - q[2]) * (p[2] - q[2])),
                    g);
  };
  for (int y = 0; y < n; y++)
    for (int x = 0; x < n; x++) {
      if (x + 1 < n)
        link(n * y + x, n * y + x + 1);
      if (y + 1 < n)
        link(n * y + x, n * y + x + n);
    }
  std::vector<double> dist(n * n);
  for (auto _ : state) {
    boost::dijkstra_shortest_paths(g, 0, boost::distance_map(dist.data()));
    benchmark::DoNotOptimize(dist.back());
  }
  MeshDestroy(j.mesh);
}

}  // namespace

BENCHMARK(BM_Vertices)->Arg(100)->Arg(317)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoostDijkstra)->Arg(100)->Arg(317)->Unit(benchmark::kMillisecond);
