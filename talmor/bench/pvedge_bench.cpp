// The edge table, edge polygon queries, smoothed normals and tension and
// torsion, each beside the plain structure a user would write instead.
//   EdgeBuild:     MeshEdgesAllocate of a fresh 10^6-quad grid (its
//                  interconnect built beforehand), against a std::unordered_map
//                  of sorted point pairs and a sort-unique of half-edges over
//                  the same faces.
//   EdgeRefresh:   the table validated again after a topology notice that
//                  changed nothing (every record found again and kept).
//   EdgePolygons:  MeshEdgePolyCount and MeshEdgePolyByIndex over every edge,
//                  against a precomputed edge-to-face CSR; the cache answers a
//                  repeated edge with one compare (EdgePolygonsRepeat).
//   SmoothNormal:  MeshICGetSmoothNormal at corners of a bumpy 300 x 300
//                  grid on 1 to 8 threads, against reading a precomputed
//                  per-corner normal array.
//   Tension:       MeshICVertexTension and MeshICVertexTorsion at points of a
//                  deformed instance of the 10^6-quad grid, against a loop
//                  over precomputed per-face areas.
#include <benchmark/benchmark.h>

#include <math.h>

#include <algorithm>
#include <unordered_map>
#include <vector>

#include <brevik/ckpt.h>
#include <brevik/vmath.h>
#include <talmor/mesh.h>
#include <talmor/pvmath.h>

#include "meshbench.h"

namespace {

// A side of 1001 points makes 1,002,001 points and 2 * 1001 * 1000 = 2,002,000 edges, the number
// of distinct pairs the two baselines report.
constexpr int kSide = 1001;  // 10^6 quads

// The grid's faces as point numbers, 4 per face, in the order QuadGridMesh makes them.
std::vector<uint32_t> GridFaces(int side) {
  // Face 0 of the big grid is 0, 1, 1002, 1001. DeformedData uses the position in this list as the
  // polygon's index, so the order must stay that of QuadGridMesh.
  std::vector<uint32_t> f;
  f.reserve((size_t)(side - 1) * (side - 1) * 4);
  for (int j = 0; j + 1 < side; j++)
    for (int i = 0; i + 1 < side; i++)
      f.insert(f.end(), {(uint32_t)(j * side + i), (uint32_t)(j * side + i + 1),
                         (uint32_t)((j + 1) * side + i + 1), (uint32_t)((j + 1) * side + i)});
  return f;
}

// The data is per thread, and the benchmark library runs multi-threaded cases on threads of its
// own, so a function that may run there calls this first. Where the data already exists it does
// nothing.
void EnsureCkpt() {
  if (!OPAL_CkptData())
    CkptInitialize();
}

// The pointers belong to the mesh. Keeping them by index spares the timed loops the lookup.
struct Grid {
  Mesh *mesh = nullptr;
  std::vector<Vertex *> points;
  std::vector<Polygon *> polygons;
};

Grid MakeGrid(int side) {
  Grid g;
  g.mesh = QuadGridMesh(side, 0);
  VMathStartup();
  for (uint32_t i = 0; i < MeshNumVrts(g.mesh); i++)
    g.points.push_back(MeshVrtByIndex(g.mesh, (int32_t)i));
  for (uint32_t i = 0; i < MeshNumPols(g.mesh); i++)
    g.polygons.push_back(MeshPolByIndex(g.mesh, (int32_t)i));
  return g;
}

// ---- Edge table ------------------------------------------------------------------------

void BM_EdgeBuild(benchmark::State &state) {
  Start();
  size_t edges = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A new grid each time, as a mesh that already has its table would only have it validated
    // again, which BM_EdgeRefresh measures.
    Mesh *mesh = QuadGridMesh(kSide, 0);
    MeshICValidate(mesh);
    state.ResumeTiming();
    edges = MeshNumEdges(mesh, MeshEdgesAllocate(mesh));
    state.PauseTiming();
    MeshDestroy(mesh);
    state.ResumeTiming();
  }
  state.counters["edges"] = (double)edges;
}
BENCHMARK(BM_EdgeBuild)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_EdgeBuildUnorderedMap(benchmark::State &state) {
  std::vector<uint32_t> f = GridFaces(kSide);
  size_t edges = 0;
  for (auto _ : state) {
    std::unordered_map<uint64_t, uint32_t> pairs;
    // Nearly every edge is shared by two faces, so half of the 4,000,000 face sides is close to
    // the final count: (4,000,000 + 4,000 border sides) / 2 = 2,002,000.
    pairs.reserve(f.size() / 2);
    for (size_t k = 0; k < f.size(); k += 4)
      for (int i = 0; i < 4; i++) {
        uint32_t a = f[k + i], b = f[k + (i + 1) % 4];
        // The smaller number goes into the high half, so both faces of an edge form the same key:
        // sides 5-2 and 2-5 both give 2 << 32 | 5. The value counts the faces.
        pairs[(uint64_t)std::min(a, b) << 32 | std::max(a, b)]++;
      }
    edges = pairs.size();
    benchmark::DoNotOptimize(pairs);
  }
  state.counters["edges"] = (double)edges;
}
BENCHMARK(BM_EdgeBuildUnorderedMap)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_EdgeBuildSortUnique(benchmark::State &state) {
  std::vector<uint32_t> f = GridFaces(kSide);
  size_t edges = 0;
  for (auto _ : state) {
    std::vector<uint64_t> half;
    half.reserve(f.size());
    for (size_t k = 0; k < f.size(); k += 4)
      for (int i = 0; i < 4; i++) {
        uint32_t a = f[k + i], b = f[k + (i + 1) % 4];
        half.push_back((uint64_t)std::min(a, b) << 32 | std::max(a, b));
      }
    std::sort(half.begin(), half.end());
    // unique moves the distinct keys to the front; their number is all that is needed, so the tail
    // is not erased.
    edges = std::unique(half.begin(), half.end()) - half.begin();
    benchmark::DoNotOptimize(half);
  }
  state.counters["edges"] = (double)edges;
}
BENCHMARK(BM_EdgeBuildSortUnique)->Unit(benchmark::kMillisecond)->Iterations(3);

// One grid serves the refresh, the edge queries and the deformed instance. The pointers kept by
// Edges() rely on its edge records staying in place, so a benchmark that really changed its
// topology would break them.
Grid &BigGrid() {
  static Grid g = MakeGrid(kSide);
  return g;
}

void BM_EdgeRefresh(benchmark::State &state) {
  Grid &g = BigGrid();
  // Makes sure a table exists, so the first timed call is a refresh as well, not a build.
  MeshEdgesAllocate(g.mesh);
  for (auto _ : state) {
    state.PauseTiming();
    // The event and the interconnect it outdates are dealt with off the clock, which leaves only
    // the table's own validation to be timed.
    MeshChangeEvent(g.mesh, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
    MeshICValidate(g.mesh);
    state.ResumeTiming();
    benchmark::DoNotOptimize(MeshEdgesAllocate(g.mesh));
  }
}
BENCHMARK(BM_EdgeRefresh)->Unit(benchmark::kMillisecond)->Iterations(3);

// ---- Edge polygon queries ------------------------------------------------------------

struct EdgeList {
  std::vector<MeshEdge *> edges;
  // One entry more than there are edges: the faces of edge i are polygons[start[i]] up to, but not
  // including, polygons[start[i + 1]].
  std::vector<uint32_t> start;     // CSR of the baseline
  std::vector<Polygon *> polygons;
};

EdgeList &Edges() {
  static EdgeList l = [] {
    EdgeList e;
    Grid &g = BigGrid();
    MeshEdgeTable *t = MeshEdgesAllocate(g.mesh);
    for (MeshEdge *x = MeshIterateEdges(t, nullptr); x; x = MeshIterateEdges(t, x))
      e.edges.push_back(x);
    e.start.push_back(0);
    for (MeshEdge *x : e.edges) {
      // Filled through the same queries that are timed, so the baseline holds the same faces in
      // the same order.
      uint32_t n = MeshEdgePolyCount(g.mesh, x);
      for (uint32_t k = 0; k < n; k++)
        e.polygons.push_back(MeshEdgePolyByIndex(g.mesh, x, (int32_t)k));
      e.start.push_back((uint32_t)e.polygons.size());
    }
    return e;
  }();
  return l;
}

void BM_EdgePolygons(benchmark::State &state) {
  EdgeList &e = Edges();
  Mesh *mesh = BigGrid().mesh;
  // The sum of addresses means nothing; it gives the results a use, so the work is not optimised
  // away.
  uintptr_t sum = 0;
  for (auto _ : state)
    for (MeshEdge *x : e.edges) {
      uint32_t n = MeshEdgePolyCount(mesh, x);
      for (uint32_t k = 0; k < n; k++)
        sum += (uintptr_t)MeshEdgePolyByIndex(mesh, x, (int32_t)k);
    }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * (int64_t)e.edges.size());
}
BENCHMARK(BM_EdgePolygons)->Unit(benchmark::kMillisecond);

void BM_EdgePolygonsRepeat(benchmark::State &state) {
  EdgeList &e = Edges();
  Mesh *mesh = BigGrid().mesh;
  MeshEdge *x = e.edges[e.edges.size() / 2];
  uintptr_t sum = 0;
  // Asks for the last face, index count - 1; every edge of the grid has at least one face, so the
  // index is not negative.
  for (auto _ : state)
    sum += (uintptr_t)MeshEdgePolyByIndex(mesh, x, (int32_t)(MeshEdgePolyCount(mesh, x) - 1));
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_EdgePolygonsRepeat);

void BM_EdgePolygonsCSR(benchmark::State &state) {
  EdgeList &e = Edges();
  uintptr_t sum = 0;
  for (auto _ : state)
    for (size_t i = 0; i < e.edges.size(); i++)
      for (uint32_t k = e.start[i]; k < e.start[i + 1]; k++)
        sum += (uintptr_t)e.polygons[k];
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * (int64_t)e.edges.size());
}
BENCHMARK(BM_EdgePolygonsCSR)->Unit(benchmark::kMillisecond);

// ---- Smoothed normals ------------------------------------------------------------------

struct Corners {
  Grid grid;
  MeshIC *ic = nullptr;
  std::vector<std::pair<Polygon *, Vertex *>> corners;
  std::vector<double> normals;  // the baseline: 3 per corner
};

Corners &SmoothData() {
  // With several threads the first to arrive builds the data while the others wait, as C++
  // guarantees for a local static.
  static Corners c = [] {
    Corners d;
    d.grid = MakeGrid(301);
    for (size_t i = 0; i < d.grid.points.size(); i++) {
      double p[3];
      MeshVertexPos(d.grid.mesh, d.grid.points[i], p);
      p[2] = 0.3 * sin(p[0] * 0.3) * cos(p[1] * 0.2);
      MeshVertexSet(d.grid.mesh, d.grid.points[i], p);
    }
    // The event follows the moves and precedes the validations, so that these go by the bumpy
    // positions and not by the earlier ones.
    MeshChangeEvent(d.grid.mesh, MESH_CHG_POSITIONS);
    d.ic = MeshICValidate(d.grid.mesh);
    MeshGNValidate(d.grid.mesh);
    for (Polygon *p : d.grid.polygons)
      for (int32_t k = 0; k < MeshNumVrtInPol(p); k++) {
        Vertex *v = MeshPolVrtByIndex(p, k);
        d.corners.push_back({p, v});
        double n[3] = {0, 0, 0};
        // The same two settings as in the timed call, so the array holds what that call returns.
        MeshICGetSmoothNormal(d.ic, d.grid.mesh, p, v, 0.5, 1, n);
        d.normals.insert(d.normals.end(), n, n + 3);
      }
    return d;
  }();
  return c;
}

void BM_SmoothNormal(benchmark::State &state) {
  EnsureCkpt();
  Corners &d = SmoothData();
  // Threads start 7919 corners apart, thread 7 at 55,433 of the 360,000, so they do not read the
  // same corner in step.
  size_t i = (size_t)state.thread_index() * 7919 % d.corners.size();
  double sum = 0;
  for (auto _ : state) {
    double n[3];
    MeshICGetSmoothNormal(d.ic, d.grid.mesh, d.corners[i].first, d.corners[i].second, 0.5, 1, n);
    sum += n[2];
    if (++i == d.corners.size())
      i = 0;
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SmoothNormal)->ThreadRange(1, 8)->UseRealTime();

void BM_SmoothNormalArray(benchmark::State &state) {
  Corners &d = SmoothData();
  size_t i = (size_t)state.thread_index() * 7919 % d.corners.size();
  double sum = 0;
  for (auto _ : state) {
    double n[3];
    std::copy(&d.normals[3 * i], &d.normals[3 * i + 3], n);
    benchmark::DoNotOptimize(n);
    sum += n[2];
    if (++i == d.corners.size())
      i = 0;
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SmoothNormalArray)->ThreadRange(1, 8)->UseRealTime();

// ---- Tension and torsion ---------------------------------------------------------------

struct Deformed {
  Mesh *instance = nullptr;
  MeshIC *ic = nullptr;
  std::vector<uint32_t> start, faces;  // point-to-face CSR of the baseline
  std::vector<float> rootArea, area;
};

Deformed &DeformedData() {
  static Deformed d = [] {
    Deformed x;
    Grid &g = BigGrid();
    x.instance = MeshInstCreate(g.mesh, 0);
    // Positions are read from the root mesh and set in the instance under the same Vertex
    // pointers, so the root keeps its shape for the comparison.
    for (Vertex *v : g.points) {
      double p[3];
      MeshVertexPos(g.mesh, v, p);
      p[0] *= 1.0 + 0.1 * sin(p[1] * 0.05);
      // Uses the x just stretched, so swapping these two lines would change the shape.
      p[2] = 0.2 * cos(p[0] * 0.1);
      MeshVertexSet(x.instance, v, p);
    }
    MeshChangeEvent(x.instance, MESH_CHG_POSITIONS);
    x.ic = MeshICValidate(x.instance);
    std::vector<uint32_t> f = GridFaces(kSide);
    std::vector<std::vector<uint32_t>> around(g.points.size());
    // k / 4 is the face that corner k belongs to. A point gets one face at a grid corner, two on a
    // border and four inside.
    for (size_t k = 0; k < f.size(); k++)
      around[f[k]].push_back((uint32_t)(k / 4));
    x.start.push_back(0);
    for (auto &a : around) {
      x.faces.insert(x.faces.end(), a.begin(), a.end());
      x.start.push_back((uint32_t)x.faces.size());
    }
    for (Polygon *p : g.polygons) {
      x.rootArea.push_back((float)PolygonArea(g.mesh, p, nullptr));
      x.area.push_back((float)PolygonArea(x.instance, p, nullptr));
    }
    return x;
  }();
  return d;
}

// Measure at points 7919 apart of the deformed instance.
template <float (*Measure)(MeshIC *, Mesh *, Vertex *)>
void BM_PointMeasure(benchmark::State &state) {
  EnsureCkpt();
  Deformed &d = DeformedData();
  std::vector<Vertex *> &pts = BigGrid().points;
  size_t i = 0;
  float sum = 0;
  for (auto _ : state) {
    sum += Measure(d.ic, d.instance, pts[i]);
    // 7919 and the 1,002,001 points have no common factor, so every point comes up once before any
    // repeats. A step is 7 rows and 912 columns, which keeps successive points apart in the grid.
    i = (i + 7919) % pts.size();
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PointMeasure<MeshICVertexTension>)->Name("BM_Tension");
BENCHMARK(BM_PointMeasure<MeshICVertexTorsion>)->Name("BM_Torsion");

void BM_TensionFromAreas(benchmark::State &state) {
  Deformed &d = DeformedData();
  size_t i = 0, n = d.start.size() - 1;
  float sum = 0;
  for (auto _ : state) {
    float R = 0, C = 0;
    for (uint32_t k = d.start[i]; k < d.start[i + 1]; k++)
      R += d.rootArea[d.faces[k]], C += d.area[d.faces[k]];
    // Relative growth of the area around the point: R = 4 and C = 5 give 0.25. With no root area
    // the result is C itself, which avoids dividing by zero.
    sum += R == 0 ? C : (C - R) / R;
    i = (i + 7919) % n;
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TensionFromAreas);

}  // namespace


