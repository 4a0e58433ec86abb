// Edge-list chaining and polygon distances beside what a user would pick instead.
//   Connect:   EdgeListConnect of 10^5 shuffled contour edges (25,000 separate quad
//              outlines of a grid), against the same chaining rules written with
//              std::unordered_multimap from each point to its nodes; both give the
//              same chains (checked once before timing).
//   Distance:  PolygonDistanceToPoint of an L-shaped face to 10^6 points, against
//              CGAL's squared_distance to the face's four triangles (Debian's
//              libcgal-dev) and Embree's rtcPointQuery over the same triangles.
#include <benchmark/benchmark.h>

#include <math.h>

#include <algorithm>
#include <random>
#include <unordered_map>
#include <vector>

#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <embree3/rtcore.h>

#include <brevik/ckpt.h>
#include <brevik/elist.h>
#include <talmor/pvtools.h>

#include "../pvmath/pvint.h"
#include "meshbench.h"

namespace {

// Times edge chaining against a multimap version, and polygon distances against two geometry
// libraries, with the rivals in each group fed the same input. The inputs are built once, on first
// use, in function-local statics: a shuffled edge list for chaining, and one tilted L-shaped face
// with its random query points for distances. The chaining benchmark runs SameChains first and
// reports an error instead of a time if the two results differ. The distance benchmarks have no
// such check; each sums its distances only to keep the work from being optimised away.
typedef CGAL::Exact_predicates_inexact_constructions_kernel K;

// ---- Chaining ----

struct Pair {
  Vertex *a, *b;
};

// The pairs hold vertex pointers into the mesh made here, so the mesh is not destroyed and the
// reference stays usable for the whole run.
const std::vector<Pair> &ContourPairs() {
  static std::vector<Pair> pairs = [] {
    const int side = 317;  // 316 x 316 quads; every other one in both directions
    Mesh *mesh = QuadGridMesh(side, 0);
    std::vector<Pair> out;
    // A step of 2 leaves a gap of one quad, so no two outlines share a point and each is a closed
    // loop of four edges. That gives 158 x 158 = 24,964 outlines and 99,856 edges, just under the
    // limit in the inner loop.
    for (int j = 0; j < side - 1; j += 2)
      for (int i = 0; i < side - 1; i += 2) {
        Polygon *p = MeshPolByIndex(mesh, j * (side - 1) + i);
        for (int k = 0; k < 4 && out.size() < 100000; k++)
          out.push_back({MeshPolVrtByIndex(p, k), MeshPolVrtByIndex(p, (k + 1) % 4)});
      }
    // The fixed seed gives every benchmark in a run, and later runs with the same library, one
    // edge order.
    std::shuffle(out.begin(), out.end(), std::mt19937(7));
    return out;
  }();
  return pairs;
}

// Initialises the list itself, so callers pass a bare EList. Nodes go in by vector order, which
// lets MapChain use a vector index as the node's place in the list.
void FillList(EList *list, const std::vector<Pair> &pairs) {
  EdgeInitList(list);
  for (const Pair &p : pairs)
    EdgeAppend(list, nullptr, p.a, p.b, EDGE_FORWARD);
}

// The chaining rules over std::unordered_multimap: starts nearest the tail (open
// chains first), one pass towards the head, then the nearest to the tail again,
// then backwards from the start unless closed (contours of faces hold no inner
// edges, so none is swapped).
std::vector<Pair> MapChain(const std::vector<Pair> &in) {
  size_t n = in.size();
  std::unordered_multimap<Vertex *, size_t> touch;
  std::unordered_map<Vertex *, int> ends;  // bit 1 leaves, bit 2 enters
  touch.reserve(2 * n);
  for (size_t i = 0; i < n; i++) {
    touch.emplace(in[i].a, i);
    // An edge from a point to itself is entered once, so it appears once among that point's
    // candidates.
    if (in[i].b != in[i].a)
      touch.emplace(in[i].b, i);
    ends[in[i].a] |= 1;
    ends[in[i].b] |= 2;
  }
  std::vector<char> used(n, 0);
  // Claims the unused edge with the highest index below bound that leaves p, or that enters p when
  // back is set, and returns -1 if there is none. touch lists edges by either end, hence the
  // direction test. The edge is marked used here, so callers must add it to the output.
  auto take = [&](Vertex *p, bool back, size_t bound) -> long {
    long best = -1;
    auto range = touch.equal_range(p);
    for (auto it = range.first; it != range.second; ++it) {
      size_t i = it->second;
      if (used[i] || i >= bound || (long)i <= best)
        continue;
      if ((back ? in[i].b : in[i].a) == p)
        best = (long)i;
    }
    if (best >= 0)
      used[best] = 1;
    return best;
  };
  std::vector<Pair> out;
  out.reserve(n);
  // Both cursors only move down, so finding starts costs linear time over the whole call. An edge
  // passed over is either used or, for openCursor, has a start point that some edge enters, and
  // neither state changes later.
  size_t openCursor = n, anyCursor = n;
  while (out.size() < n) {
    long s = -1;
    while (s < 0 && openCursor > 0) {
      size_t k = --openCursor;
      // The value 1 means edges leave the point and none enters it: the start of an open chain. In
      // closed outlines each point has 3, so the first search finds nothing and the next loop
      // picks the start.
      if (!used[k] && ends[in[k].a] == 1)
        s = (long)k;
    }
    // Everything at or above anyCursor is already used, so while the output is short of n an
    // unused edge remains below it and s ends up valid.
    while (s < 0 && anyCursor > 0) {
      size_t k = --anyCursor;
      if (!used[k])
        s = (long)k;
    }
    used[s] = 1;
    std::vector<Pair> fwd = {in[s]}, back;
    Vertex *p = in[s].b, *q = in[s].a;
    // Lowering bound to the last index makes the first loop move only towards the head. With 0
    // A-B, 1 C-D, 2 D-A and 3 B-C, the start is 3, then 1 follows and bound becomes 1, which hides
    // 2. The second loop looks at all indices again and takes 2, then 0, giving 3, 1, 2, 0.
    size_t bound = n;
    for (long i; (i = take(p, false, bound)) >= 0; bound = (size_t)i)
      fwd.push_back(in[i]), p = in[i].b;
    for (long i; (i = take(p, false, n)) >= 0;)
      fwd.push_back(in[i]), p = in[i].b;
    // Equal ends mean the chain has closed, so it is not extended backwards.
    if (p != q)
      for (long i; (i = take(q, true, n)) >= 0;)
        back.push_back(in[i]), q = in[i].a;
    // back was gathered walking away from the start, so it is written in reverse to put its
    // farthest edge first.
    out.insert(out.end(), back.rbegin(), back.rend());
    out.insert(out.end(), fwd.begin(), fwd.end());
  }
  return out;
}

bool SameChains() {
  const std::vector<Pair> &pairs = ContourPairs();
  EList list;
  FillList(&list, pairs);
  EdgeListConnect(&list);
  std::vector<Pair> want = MapChain(pairs);
  size_t k = 0;
  bool same = true;
  // Compares order and direction as well as membership. The k test guards against a list longer
  // than want, and the final count catches a shorter one.
  for (Edge *e = PVEdgeFirst(&list); e; e = PVEdgeNext(e), k++)
    same = same && k < want.size() && e->A == want[k].a && e->B == want[k].b;
  EdgeFreeList(&list);
  return same && k == want.size();
}

void BM_EdgeListConnect(benchmark::State &state) {
  const std::vector<Pair> &pairs = ContourPairs();
  // The library may call this function several times while choosing an iteration count; the static
  // runs the check only once.
  static bool same = SameChains();
  if (!same) {
    state.SkipWithError("the chains differ from the multimap chaining");
    return;
  }
  for (auto _ : state) {
    EList list;
    // Connecting reorders the list, so each iteration needs a fresh one.
    FillList(&list, pairs);
    benchmark::DoNotOptimize(EdgeListConnect(&list));
    EdgeFreeList(&list);
  }
  state.SetItemsProcessed(state.iterations() * (int64_t)pairs.size());
}
BENCHMARK(BM_EdgeListConnect)->Unit(benchmark::kMillisecond);

void BM_MultimapChaining(benchmark::State &state) {
  const std::vector<Pair> &pairs = ContourPairs();
  for (auto _ : state) {
    EList list;
    FillList(&list, pairs);  // the same list building, so the two times compare
    std::vector<Pair> chained = MapChain(pairs);
    benchmark::DoNotOptimize(chained.data());
    EdgeFreeList(&list);
  }
  state.SetItemsProcessed(state.iterations() * (int64_t)pairs.size());
}
BENCHMARK(BM_MultimapChaining)->Unit(benchmark::kMillisecond);

// ---- Distances ----

const int kPoints = 1000000;

// One face in the form each rival needs: the mesh polygon, double-precision triangles for CGAL,
// and single-precision corners with triangle indices for Embree. The query points are shared by
// all three.
struct Face {
  Mesh *mesh;
  Polygon *polygon;
  std::vector<K::Triangle_3> triangles;
  std::vector<float> xyz;
  std::vector<unsigned> index;
  std::vector<std::array<double, 3>> points;
};

Face &TiltedL() {
  static Face f = [] {
    Start();
    UndoSuspendInThreadBegin();
    Face f;
    f.mesh = MeshCreate();
    const double shape[6][2] = {{0, 0}, {2, 0}, {2, 1}, {1, 1}, {1, 2}, {0, 2}};
    // Both axes have unit length, but their dot product is 0.48, so the L is sheared as well as
    // tilted. Corner (2, 1) lands at (1.2, 2.2, 0.8).
    const double u[3] = {0.6, 0.8, 0}, w[3] = {0, 0.6, 0.8};
    std::vector<Vertex *> v;
    std::vector<K::Point_3> p;
    for (auto &s : shape) {
      double q[3];
      for (int c = 0; c < 3; c++)
        q[c] = s[0] * u[c] + s[1] * w[c];
      v.push_back(MeshNewVertex(f.mesh, q));
      double r[3];
      // The position is read back from the mesh, so the triangles use the coordinates the mesh
      // gives for its vertices.
      MeshVertexPos(f.mesh, v.back(), r);
      p.push_back(K::Point_3(r[0], r[1], r[2]));
      for (int c = 0; c < 3; c++)
        f.xyz.push_back((float)r[c]);
    }
    f.polygon = MeshNewPolygon(f.mesh, PolyTypeLookup("face"), 6, v.data(), 0);
    MeshChangeEvent(f.mesh, 0x3);
    UndoSuspendInThreadEnd();
    // A fan from corner 0 covers this concave outline exactly because that corner sees all of it:
    // in shape coordinates the areas 1, 0.5, 0.5 and 1 add up to the L's 3.
    const unsigned tri[4][3] = {{0, 1, 2}, {0, 2, 3}, {0, 3, 4}, {0, 4, 5}};
    for (auto &t : tri) {
      f.triangles.push_back(K::Triangle_3(p[t[0]], p[t[1]], p[t[2]]));
      f.index.insert(f.index.end(), {t[0], t[1], t[2]});
    }
    std::mt19937 rng(3);
    // The cube from -1 to 3 encloses the whole face, so queries fall on all sides of it.
    std::uniform_real_distribution<double> d(-1, 3);
    for (int k = 0; k < kPoints; k++)
      f.points.push_back({d(rng), d(rng), d(rng)});
    return f;
  }();
  return f;
}

void BM_PolygonDistanceToPoint(benchmark::State &state) {
  Face &f = TiltedL();
  for (auto _ : state) {
    double sum = 0;
    for (const auto &p : f.points)
      sum += PolygonDistanceToPoint(f.mesh, f.polygon, p.data());
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kPoints);
}
BENCHMARK(BM_PolygonDistanceToPoint)->Unit(benchmark::kMillisecond);

void BM_CGALSquaredDistance(benchmark::State &state) {
  Face &f = TiltedL();
  for (auto _ : state) {
    double sum = 0;
    for (const auto &p : f.points) {
      K::Point_3 q(p[0], p[1], p[2]);
      double best = INFINITY;
      for (const K::Triangle_3 &t : f.triangles)
        best = std::min(best, CGAL::to_double(CGAL::squared_distance(q, t)));
      // The minimum is taken over squared distances, so one square root per point is enough.
      sum += sqrt(best);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kPoints);
}
BENCHMARK(BM_CGALSquaredDistance)->Unit(benchmark::kMillisecond);

// The point query's callback: the triangle's distance (CGAL's, in single-precision input).
bool TriangleVisit(RTCPointQueryFunctionArguments *args) {
  const Face &f = *(const Face *)args->userPtr;
  const unsigned *ix = &f.index[3 * args->primID];
  auto P = [&](unsigned i) { return K::Point_3(f.xyz[3 * i], f.xyz[3 * i + 1], f.xyz[3 * i + 2]); };
  K::Point_3 q(args->query->x, args->query->y, args->query->z);
  double d = sqrt(CGAL::to_double(CGAL::squared_distance(q, K::Triangle_3(P(ix[0]), P(ix[1]), P(ix[2])))));
  // Shrinking the radius and returning true tells Embree to skip anything farther away. The radius
  // left at the end is therefore the nearest distance.
  if (d < args->query->radius) {
    args->query->radius = (float)d;
    return true;
  }
  return false;
}

void BM_EmbreePointQuery(benchmark::State &state) {
  Face &f = TiltedL();
  RTCDevice device = rtcNewDevice("threads=1");
  RTCScene scene = rtcNewScene(device);
  RTCGeometry g = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_TRIANGLE);
  float *v = (float *)rtcSetNewGeometryBuffer(g, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3,
                                              3 * sizeof(float), 6);
  std::copy(f.xyz.begin(), f.xyz.end(), v);
  unsigned *ix = (unsigned *)rtcSetNewGeometryBuffer(g, RTC_BUFFER_TYPE_INDEX, 0,
                                                     RTC_FORMAT_UINT3, 3 * sizeof(unsigned), 4);
  std::copy(f.index.begin(), f.index.end(), ix);
  rtcCommitGeometry(g);
  rtcAttachGeometry(scene, g);
  // The scene keeps its own reference after the attach, so the local one can go.
  rtcReleaseGeometry(g);
  rtcCommitScene(scene);
  for (auto _ : state) {
    double sum = 0;
    for (const auto &p : f.points) {
      // The fields are position, time and radius. An infinite radius lets the first triangle
      // visited count, and the query is rebuilt for each point because the callback shrinks it.
      RTCPointQuery q = {(float)p[0], (float)p[1], (float)p[2], 0, INFINITY};
      RTCPointQueryContext ctx;
      rtcInitPointQueryContext(&ctx);
      rtcPointQuery(scene, &q, &ctx, TriangleVisit, &f);
      sum += q.radius;
    }
    benchmark::DoNotOptimize(sum);
  }
  rtcReleaseScene(scene);
  rtcReleaseDevice(device);
  state.SetItemsProcessed(state.iterations() * kPoints);
}
BENCHMARK(BM_EmbreePointQuery)->Unit(benchmark::kMillisecond);

}  // namespace
