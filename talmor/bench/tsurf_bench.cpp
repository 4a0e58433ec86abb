// Triangle surfaces beside the baselines a user would pick instead:
// - a soup of 10^6 small triangles in the unit cube: the hit index made by
//   TriSurfFinish (the box tree with its nodes) and a first query beside an
//   Embree scene commit (build quality medium, one and eight build
//   threads), and TriSurfHitTestByRay (smallest t >= 0, both sides) beside
//   rtcIntersect1 on the same 10^4 rays, 1 and 8 threads, in rays per second;
// - TriSurfDistanceToPoint (no radius) beside rtcPointQuery with a
//   closest-point callback on the same triangles and 10^4 points;
// - TriGenAddVert on the 6 x 10^6 corners of a triangulated 1001 x 1001
//   grid beside a std::unordered_map keyed by the position quantised to
//   1e-5 (the generator welds within 1e-5 in every component, so it also
//   joins twins the quantisation splits);
// - TriGroupFromMesh on a mesh of 10^6 quads beside the same map welding
//   the fan-triangulated corners of the same quads.
#include <benchmark/benchmark.h>

#include <math.h>
#include <string.h>

#include <random>
#include <unordered_map>
#include <vector>

#include <brevik/vmath.h>
#include <talmor/tsurf.h>

#include "embreebench.h"
#include "meshbench.h"

namespace {

// Times surface building, ray hits, point distances and vertex welding on generated geometry
// against Embree and a hash map. The inputs come from function-local statics (MakeSoup, SoupSurf,
// SoupEmbree, MakeCorners), so each is made once by the first caller, and when several benchmark
// threads arrive together the others wait for it. The query benchmarks then share this data and
// divide the rays or points among their threads. StartAll runs ahead of the surface and generator
// calls; MakeSoup and MakeCorners need no startup.
constexpr int kSoup = 1000000;
constexpr int kRays = 10000;
constexpr int kPoints = 10000;
constexpr int kGridSide = 1001;  // 10^6 quads

void StartAll() {
  static bool started = [] {
    Start();
    VMathStartup();
    TriSurfStartup();
    return true;
  }();
  (void)started;
}

// The soup: positions, triangles, rays (origin, direction) from outside
// the cube toward points inside it, query points in and around the cube.
struct Soup {
  std::vector<float> xyz;
  std::vector<uint32_t> tri;
  // Six doubles per ray, so ray i has its origin at 6 * i and its direction at 6 * i + 3.
  std::vector<double> rays;
  std::vector<double> points;
};

const Soup &MakeSoup() {
  static const Soup soup = [] {
    Soup s;
    std::mt19937 rng(136);
    // c places a triangle and d moves each corner by up to 0.01 per axis, so a triangle spans at
    // most about 0.02 along an axis and may poke slightly out of the cube. The seed is fixed, so
    // the order of the draws decides the data: an added draw changes all that follows.
    std::uniform_real_distribution<float> c(0.0f, 1.0f), d(-0.01f, 0.01f);
    s.xyz.reserve(9 * (size_t)kSoup);
    for (int k = 0; k < kSoup; k++) {
      float x = c(rng), y = c(rng), z = c(rng);
      for (int j = 0; j < 3; j++) {
        s.xyz.push_back(x + d(rng));
        s.xyz.push_back(y + d(rng));
        s.xyz.push_back(z + d(rng));
      }
      for (int j = 0; j < 3; j++)
        s.tri.push_back(3 * (uint32_t)k + j);
    }
    std::normal_distribution<double> g(0.0, 1.0);
    std::uniform_real_distribution<double> u(0.0, 1.0), w(-0.2, 1.2);
    for (int k = 0; k < kRays; k++) {
      double o[3] = {g(rng), g(rng), g(rng)};
      double n = sqrt(o[0] * o[0] + o[1] * o[1] + o[2] * o[2]);
      double t[3] = {u(rng), u(rng), u(rng)};
      // Three normal deviates divided by their length give an evenly spread direction, so the
      // origins lie on a sphere of radius 2 about the cube's centre. The cube's corners are only
      // about 0.87 from that centre, so each origin is outside.
      for (int j = 0; j < 3; j++)
        o[j] = 0.5 + 2.0 * o[j] / n;
      for (int j = 0; j < 3; j++)
        s.rays.push_back(o[j]);
      // The direction is not normalised: it reaches the target point at t = 1.
      for (int j = 0; j < 3; j++)
        s.rays.push_back(t[j] - o[j]);
    }
    for (int k = 0; k < 3 * kPoints; k++)
      s.points.push_back(w(rng));
    return s;
  }();
  return soup;
}

TriSurf *SurfOf(TriGroup *g, const Soup &s) {
  TriSurf *t = TriGroupAddSurf(g);
  // The sizes come first because the two copies fill the arrays they provide. For the soup, 9 *
  // 10^6 floats give 3 * 10^6 vertices, and 3 * 10^6 indices give 10^6 triangles.
  TriSurfSetSize(t, (uint32_t)(s.xyz.size() / 3), (uint32_t)(s.tri.size() / 3));
  memcpy(TriSurfVectorData(t, 0), s.xyz.data(), s.xyz.size() * sizeof(float));
  memcpy(TriSurfTriangleData(t), s.tri.data(), s.tri.size() * sizeof(uint32_t));
  return t;
}

// Finishes the surface, which builds the whole hit index, and runs one ray
// test.
void BuildIndex(TriSurf *t) {
  TriSurfFinish(t);
  // Fired along the z axis through the middle of the cube, with no outputs requested; it puts a
  // first query inside the timed build.
  const double o[3] = {0.5, 0.5, -1}, d[3] = {0, 0, 1};
  benchmark::DoNotOptimize(
      TriSurfHitTestByRay(t, 0, 1, o, d, nullptr, nullptr, nullptr, nullptr, nullptr));
}

// The soup surface with its hit index, made once.
TriSurf *SoupSurf() {
  static TriSurf *surf = [] {
    StartAll();
    TriSurf *t = SurfOf(TriGroupCreate(), MakeSoup());
    BuildIndex(t);
    return t;
  }();
  return surf;
}

struct Embree : EmbreeTriangles {
  explicit Embree(const char *config)
      : EmbreeTriangles(MakeSoup().xyz.data(), MakeSoup().xyz.size() / 3, MakeSoup().tri.data(),
                        MakeSoup().tri.size() / 3, config) {}
};

Embree &SoupEmbree() {
  // Held by a pointer that is never deleted, so no destructor runs at exit.
  static Embree *e = new Embree("threads=8");
  return *e;
}

void RayRate(benchmark::State &state, size_t n) {
  // Each thread reports its own share and the library adds them up: with 8 threads and 10^4 rays,
  // a pass is 1250 rays per thread. The division is exact for the 1 and 8 threads used here.
  state.SetItemsProcessed((int64_t)(state.iterations() * (n / state.threads())));
  state.counters["Mrays/s"] = benchmark::Counter(
      (double)state.iterations() * (n / state.threads()) / 1e6, benchmark::Counter::kIsRate);
}

/* ---- Build ---------------------------------------------------------------------------------- */

void BM_TriSurfBuildIndex(benchmark::State &state) {
  StartAll();
  const Soup &s = MakeSoup();
  for (auto _ : state) {
    // Creating the group and copying the soup into it is kept out of the timing, as is destroying
    // the group below.
    state.PauseTiming();
    TriGroup *g = TriGroupCreate();
    TriSurf *t = SurfOf(g, s);
    state.ResumeTiming();
    BuildIndex(t);
    state.PauseTiming();
    TriGroupDestroy(g);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kSoup);
}
BENCHMARK(BM_TriSurfBuildIndex)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EmbreeCommit(benchmark::State &state) {
  MakeSoup();
  const char *config = state.range(0) == 1 ? "threads=1" : "threads=8";
  for (auto _ : state) {
    Embree e(config);
    benchmark::DoNotOptimize(e.scene);
  }
  state.SetItemsProcessed(state.iterations() * kSoup);
}
BENCHMARK(BM_EmbreeCommit)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

/* ---- Rays ----------------------------------------------------------------------------------- */

void BM_TriSurfHitTestByRay(benchmark::State &state) {
  TriSurf *t = SoupSurf();
  const std::vector<double> &r = MakeSoup().rays;
  for (auto _ : state) {
    int hits = 0;
    // Threads take interleaved rays, so none is tested twice in a pass: of 8 threads, thread 3
    // takes rays 3, 11, 19 and so on.
    for (size_t i = state.thread_index(); i < (size_t)kRays; i += state.threads()) {
      double d = 0;
      hits += TriSurfHitTestByRay(t, 0, 1, &r[6 * i], &r[6 * i + 3], nullptr, &d, nullptr,
                                  nullptr, nullptr);
    }
    benchmark::DoNotOptimize(hits);
  }
  RayRate(state, kRays);
}
BENCHMARK(BM_TriSurfHitTestByRay)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_EmbreeIntersect1(benchmark::State &state) {
  Embree &e = SoupEmbree();
  const std::vector<double> &r = MakeSoup().rays;
  for (auto _ : state) {
    int hits = 0;
    RTCIntersectContext ctx;
    rtcInitIntersectContext(&ctx);
    for (size_t i = state.thread_index(); i < (size_t)kRays; i += state.threads()) {
      RTCRayHit h;
      const double *o = &r[6 * i], *d = o + 3;
      h.ray.org_x = (float)o[0], h.ray.org_y = (float)o[1], h.ray.org_z = (float)o[2];
      h.ray.dir_x = (float)d[0], h.ray.dir_y = (float)d[1], h.ray.dir_z = (float)d[2];
      h.ray.tnear = 0, h.ray.tfar = INFINITY, h.ray.time = 0;
      h.ray.mask = ~0u, h.ray.id = 0, h.ray.flags = 0;
      // Embree writes geomID only on a hit, so it has to be preset; still invalid after the call
      // means a miss.
      h.hit.geomID = RTC_INVALID_GEOMETRY_ID;
      h.hit.instID[0] = RTC_INVALID_GEOMETRY_ID;
      rtcIntersect1(e.scene, &ctx, &h);
      hits += h.hit.geomID != RTC_INVALID_GEOMETRY_ID;
    }
    benchmark::DoNotOptimize(hits);
  }
  RayRate(state, kRays);
}
BENCHMARK(BM_EmbreeIntersect1)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMillisecond);

/* ---- Distances ------------------------------------------------------------------------------ */

void BM_TriSurfDistanceToPoint(benchmark::State &state) {
  TriSurf *t = SoupSurf();
  const std::vector<double> &p = MakeSoup().points;
  for (auto _ : state) {
    double sum = 0;
    for (size_t i = state.thread_index(); i < (size_t)kPoints; i += state.threads()) {
      double d = 0;
      TriSurfDistanceToPoint(t, 0, &p[3 * i], 0, nullptr, &d, nullptr, nullptr, nullptr, nullptr);
      sum += d;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed((int64_t)(state.iterations() * (kPoints / state.threads())));
}
BENCHMARK(BM_TriSurfDistanceToPoint)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_EmbreePointQuery(benchmark::State &state) {
  Embree &e = SoupEmbree();
  const Soup &s = MakeSoup();
  const EmbreeClosest closest = {s.xyz.data(), s.tri.data()};
  for (auto _ : state) {
    double sum = 0;
    for (size_t i = state.thread_index(); i < (size_t)kPoints; i += state.threads()) {
      // Made anew for each point, because the search radius is part of the query and is what gets
      // summed afterwards; starting at infinity excludes no triangle.
      RTCPointQuery q = {(float)s.points[3 * i], (float)s.points[3 * i + 1],
                         (float)s.points[3 * i + 2], 0, INFINITY};
      RTCPointQueryContext ctx;
      rtcInitPointQueryContext(&ctx);
      rtcPointQuery(e.scene, &q, &ctx, EmbreeClosestVisit, (void *)&closest);
      sum += q.radius;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed((int64_t)(state.iterations() * (kPoints / state.threads())));
}
BENCHMARK(BM_EmbreePointQuery)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMillisecond);

/* ---- Welding -------------------------------------------------------------------------------- */

// The corners of the grid's quads, two triangles each, and the polygons'
// corner indices (4 per quad) into the grid points.
struct Corners {
  std::vector<float> points;     // the grid points
  std::vector<uint32_t> quads;   // 4 per quad
  std::vector<float> corners;    // 3 floats per triangle corner
};

const Corners &MakeCorners() {
  static const Corners c = [] {
    Corners k;
    // Points go row by row, so point (i, j) has index j * 1001 + i. Neighbours are 0.01 apart, a
    // thousand times the weld distance, so only copies of the same point can merge.
    for (int j = 0; j < kGridSide; j++)
      for (int i = 0; i < kGridSide; i++)
        k.points.insert(k.points.end(), {(float)i * 0.01f, (float)j * 0.01f, 0.0f});
    for (int j = 0; j + 1 < kGridSide; j++)
      for (int i = 0; i + 1 < kGridSide; i++) {
        // Goes round the quad, which the fan below relies on: the first quad is 0, 1, 1002, 1001
        // and splits into 0, 1, 1002 and 0, 1002, 1001.
        uint32_t q[4] = {(uint32_t)(j * kGridSide + i), (uint32_t)(j * kGridSide + i + 1),
                         (uint32_t)((j + 1) * kGridSide + i + 1), (uint32_t)((j + 1) * kGridSide + i)};
        k.quads.insert(k.quads.end(), q, q + 4);
        for (int t : {0, 1, 2, 0, 2, 3})
          k.corners.insert(k.corners.end(), &k.points[3 * q[t]], &k.points[3 * q[t]] + 3);
      }
    return k;
  }();
  return c;
}

struct QKey {
  int64_t x, y, z;
  bool operator==(const QKey &o) const { return x == o.x && y == o.y && z == o.z; }
};
struct QHash {
  size_t operator()(const QKey &k) const {
    uint64_t h = (uint64_t)k.x * 0x9E3779B97F4A7C15ull;
    // Mixing the earlier h into each step makes the order of the components count, so swapping x
    // and y normally gives another hash. The arithmetic is unsigned, so overflow wraps.
    h ^= (uint64_t)k.y * 0xC2B2AE3D27D4EB4Full + (h << 6) + (h >> 2);
    h ^= (uint64_t)k.z * 0x165667B19E3779F9ull + (h << 6) + (h >> 2);
    return (size_t)h;
  }
};

// The map's index of the corner at p, adding it when new.
uint32_t MapWeld(std::unordered_map<QKey, uint32_t, QHash> &m, const float *p) {
  // A coordinate of 0.01 becomes 1000. Nearness alone does not decide: 0.000014 rounds to 1 and
  // 0.000016 to 2, so these stay two vertices.
  QKey k = {llround(p[0] * 1e5), llround(p[1] * 1e5), llround(p[2] * 1e5)};
  // The size is read before the insertion, so new keys are numbered 0, 1, 2 and so on; a known key
  // changes nothing and gives back its stored index.
  return m.try_emplace(k, (uint32_t)m.size()).first->second;
}

void BM_TriGenAddVert(benchmark::State &state) {
  StartAll();
  const Corners &c = MakeCorners();
  const size_t n = c.corners.size() / 3;
  uint32_t distinct = 0;
  for (auto _ : state) {
    TriGen *gen = TriGenCreate();
    for (size_t i = 0; i < n; i++)
      TriGenAddVert(gen, &c.corners[3 * i]);
    distinct = TriGenVertexCount(gen);
    TriGenDestroy(gen);
  }
  state.counters["vertices"] = distinct;
  state.SetItemsProcessed((int64_t)(state.iterations() * n));
}
BENCHMARK(BM_TriGenAddVert)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UnorderedMapWeld(benchmark::State &state) {
  const Corners &c = MakeCorners();
  const size_t n = c.corners.size() / 3;
  size_t distinct = 0;
  for (auto _ : state) {
    std::unordered_map<QKey, uint32_t, QHash> m;
    uint32_t sum = 0;
    for (size_t i = 0; i < n; i++)
      sum += MapWeld(m, &c.corners[3 * i]);
    benchmark::DoNotOptimize(sum);
    distinct = m.size();
  }
  // The corners at one grid point have identical floats, so this comes to 1001 * 1001 = 1002001, a
  // figure to hold the generator's count against.
  state.counters["vertices"] = (double)distinct;
  state.SetItemsProcessed((int64_t)(state.iterations() * n));
}
BENCHMARK(BM_UnorderedMapWeld)->Unit(benchmark::kMillisecond)->UseRealTime();

/* ---- From meshes ---------------------------------------------------------------------------- */

void BM_TriGroupFromMesh(benchmark::State &state) {
  StartAll();
  // Static because the library may call this function several times while it settles the iteration
  // count; the mesh is then made only once.
  static Mesh *mesh = QuadGridMesh(kGridSide, 0);
  uint32_t triangles = 0;
  for (auto _ : state) {
    TriGroup *g = TriGroupCreate();
    TriGroupFromMesh(g, mesh);
    state.PauseTiming();
    // Reset on each pass, so the counter shows the triangles of one group, summed over its
    // surfaces.
    triangles = 0;
    for (int i = 0; i < TriGroupCount(g); i++)
      triangles += TriSurfNumTris(TriGroupByIndex(g, i));
    TriGroupDestroy(g);
    state.ResumeTiming();
  }
  state.counters["triangles"] = triangles;
  state.SetItemsProcessed(state.iterations() * (kGridSide - 1) * (kGridSide - 1));
}
BENCHMARK(BM_TriGroupFromMesh)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UnorderedMapFromPolygons(benchmark::State &state) {
  const Corners &c = MakeCorners();
  const size_t quads = c.quads.size() / 4;
  size_t triangles = 0;
  for (auto _ : state) {
    std::unordered_map<QKey, uint32_t, QHash> m;
    std::vector<uint32_t> tri;
    std::vector<float> xyz;
    for (size_t q = 0; q < quads; q++) {
      uint32_t w[4];
      for (int k = 0; k < 4; k++) {
        const float *p = &c.points[3 * c.quads[4 * q + k]];
        size_t before = m.size();
        w[k] = MapWeld(m, p);
        // A grown map means w[k] is a new index, and its position is appended at once, so vertex n
        // sits at xyz[3 * n].
        if (m.size() != before)
          xyz.insert(xyz.end(), p, p + 3);
      }
      // Two triangles per quad, (w[0], w[1], w[2]) and (w[0], w[2], w[3]), so the counter ends at
      // 2000000.
      for (int k = 1; k + 1 < 4; k++)
        tri.insert(tri.end(), {w[0], w[k], w[k + 1]});
    }
    benchmark::DoNotOptimize(xyz.data());
    triangles = tri.size() / 3;
  }
  state.counters["triangles"] = (double)triangles;
  state.SetItemsProcessed((int64_t)(state.iterations() * quads));
}
BENCHMARK(BM_UnorderedMapFromPolygons)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
