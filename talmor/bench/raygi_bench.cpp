// The global-illumination stores beside what a user would take instead.
// Irradiance-cache lookups (IrrCacheEstimateIrradiance on a locked cache,
// single and overlap placement) at 10^3 to 10^6 values on a plane at a
// fixed density, beside a nanoflann kd-tree radius search over the same
// positions with the same weight test and sums; insertions from 8 threads
// under the irradiance lock.  Photon-map balancing of 10^6 photons beside
// nanoflann's index build, and estimates of the k = 50 and k = 500 nearest
// beside nanoflann's knnSearch of the same k.  EnvMapSample beside
// Walker's alias table of the same 512 x 256 distribution, both ending in a
// direction.  Hemisphere gathers of 64 to 4096 rays over the cube on a
// plane (ray batches from 16 rays on), beside Embree tracing the same
// cosine-distributed rays one by one (rtcIntersect1); gathers per second.
// The three gradient samplers (JG, PD, CM) on the same points and counts,
// beside our own tracing of as many rays without shading, which gives the
// share of a gather spent in shading.  Ambient-occlusion rays from points
// around the cube, beside Embree's rtcOccluded1 on the same rays, on 1 and
// 8 threads (a bucket a thread).
#include <benchmark/benchmark.h>

#include <embree3/rtcore.h>
#include <math.h>
#include <string.h>

#include <nanoflann.hpp>
#include <random>
#include <vector>

#include <brevik/ckpt.h>
#include <brevik/jitter.h>
#include <brevik/matrix.h>
#include <brevik/umath.h>
#include <brevik/vector.h>
#include <talmor/raytrace.h>
#include <talmor/rndjob.h>
#include <talmor/rndr.h>
#include <talmor/svec.h>

#include "../raytrace/raytrace_private.h"
#include "../tests/support/tracebench.h"
#include "shadebench.h"

namespace {

// ---- Irradiance-cache lookups ------------------------------------------------------------

// n values on the plane z = 0.3 at 100 a unit area, radius 0.2, normal +z.
constexpr float kDensity = 100.0f, kRadius = 0.2f, kFootprint = 0.1f;

// The bucket, the box and the cache all work through pointers into this one object (the settings
// and the box), so a CacheSet is made on the heap and is not copied or moved afterwards.
struct CacheSet {
  IrrCache *cache = nullptr;
  // Three floats a value, in the order the values were stored. The length also tells which n the
  // set was built for.
  std::vector<float> xyz;
  GeoCache box{};
  RenderSettings settings{};
  Bucket bucket{};
  SVPktSurfNormal normals{};
  // Edge of the square the values lie on, chosen to hold the density: 10000 values at 100 a unit
  // area need an area of 100, so the side is 10.
  float side = 0.0f;
};

// Returns the set for this placement and count, building it on first use and keeping it for the
// whole process. The library calls a benchmark function several times while it settles the
// iteration count, and without this a cache of a million values would be refilled on each call.
// The list has no lock, so it may be called from single-threaded benchmarks only.
CacheSet &Cache(int32_t overlap, int64_t n) {
  static std::vector<CacheSet *> made;
  for (CacheSet *c : made)
    if ((int64_t)c->xyz.size() == 3 * n && c->settings.irrData == overlap)
      return *c;
  if (!OPAL_CkptData())
    CkptInitialize();
  CacheSet *c = new CacheSet();
  c->side = sqrtf((float)n / kDensity);
  // The box reaches 0.5 past the square on all sides and from -0.5 upwards in z, so the plane at z
  // = 0.3 and the whole footprint of the edge values lie inside it.
  for (int k = 0; k < 3; k++)
    c->box.bounds[k] = -0.5f, c->box.bounds[k + 3] = c->side + 0.5f;
  c->settings.irrData = overlap;
  c->settings.irrValues = 1;
  c->box.frame = &c->settings;
  c->cache = IrrCacheCreate(&c->box, nullptr);
  IrrCacheSetPass(c->cache, 0, 0.5f, 40.0f, 1.0f);
  IrrCacheSetLock(c->cache, 1);
  // The seed is fixed and the range depends on n alone, so both placements of the same n hold the
  // same positions, and the kd-tree built from either set is the same.
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(0.0f, c->side);
  const float up[3] = {0, 0, 1}, x[3] = {1, 0, 0}, e[3] = {1, 1, 1}, zero[3] = {0, 0, 0};
  for (int64_t i = 0; i < n; i++) {
    const float p[3] = {u(rng), u(rng), 0.3f};
    // The position is kept beside the cache because the kd-tree benchmark indexes exactly these
    // points.
    c->xyz.insert(c->xyz.end(), p, p + 3);
    IrrCacheStoreValue(c->cache, p, up, x, e, nullptr, zero, zero, kRadius, kRadius, 0, 0);
  }
  c->bucket.settings = &c->settings;
  c->bucket.irrCache = c->cache;
  memcpy(c->normals.gNorm, up, sizeof up), memcpy(c->normals.wNorm0, up, sizeof up);
  memcpy(c->normals.wNorm, up, sizeof up);
  made.push_back(c);
  return *c;
}

// The first argument is the placement, the second the number of values. The set is fetched before
// the loop, so filling the cache is not timed.
void BM_CacheLookup(benchmark::State &state) {
  CacheSet &c = Cache((int32_t)state.range(0), state.range(1));
  // BM_NanoflannRadiusWeights uses the same seed and range, so both draw the same sequence of
  // query points and both pay for the random numbers inside the timed loop.
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> u(0.0f, c.side);
  const float down[3] = {0, 0, -1};
  int64_t answered = 0;
  for (auto _ : state) {
    const float q[3] = {u(rng), u(rng), 0.3f};
    float e[3], nearest[3];
    answered += IrrCacheEstimateIrradiance(&c.bucket, q, down, &c.normals, 0.0f, kFootprint, kFootprint, e, nullptr,
                                           nearest);
    benchmark::DoNotOptimize(e);
  }
  // The mean of the lookups' return values, which shows whether the queries found anything to work
  // with rather than returning early.
  state.counters["answered"] = (double)answered / (double)state.iterations();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CacheLookup)->ArgsProduct({{0, 1}, {1000, 10000, 100000, 1000000}});

// The positions as nanoflann's data set.
struct Cloud {
  const std::vector<float> *xyz;
  size_t kdtree_get_point_count() const { return xyz->size() / 3; }
  float kdtree_get_pt(size_t i, size_t k) const { return (*xyz)[3 * i + k]; }
  template <class B>
  bool kdtree_get_bbox(B &) const {
    // False tells nanoflann that no box is at hand, and it then computes the bounds from the
    // points itself.
    return false;
  }
};
using Tree = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<float, Cloud>, Cloud, 3>;

// The cache's weight test on each point nanoflann finds within the radius.
struct WeightSums {
  // A nanoflann result set: the search calls addPoint for the candidates it meets and worstDist to
  // decide which branches it can skip. Nothing is stored per point, only the sums, so the search
  // allocates no result list.
  const float *q;
  const std::vector<float> *xyz;
  // Squared, because the L2 adaptor hands out squared distances.
  float radius2;
  double sum = 0.0, weight = 0.0;
  size_t found = 0;
  void init() {}
  void clear() {}
  size_t size() const { return found; }
  bool full() const { return true; }
  // Constant, so unlike in a nearest-k search the bound does not shrink as points come in, and
  // every point within the radius is visited.
  float worstDist() const { return radius2; }
  bool addPoint(float d2, size_t i) {
    if (d2 < radius2) {
      // The distance from the value's tangent plane. It reduces to the z difference because all
      // the stored normals are +z.
      const float dz = q[2] - (*xyz)[3 * i + 2];
      if (fabsf(dz) <= kFootprint) {
        // The weight falls linearly from 1 at the value to 0 at the radius. With a radius of 0.1,
        // a point 0.05 away has d2 = 0.0025 and radius2 = 0.01, which gives 1 - 0.05 / 0.1 = 0.5.
        const float w = 1.0f - sqrtf(d2) / sqrtf(radius2);
        if (w > 0.0f) {
          // Both sums grow by the same amount since the irradiance stored in every value is 1.
          sum += w, weight += w;
          found++;
        }
      }
    }
    // True asks nanoflann to go on searching, also after a point that was turned down.
    return true;
  }
};

void BM_NanoflannRadiusWeights(benchmark::State &state) {
  // Only the positions of the set are used here, so the placement passed does not matter. The tree
  // is built before the loop and is not timed.
  CacheSet &c = Cache(0, state.range(0));
  Cloud cloud{&c.xyz};
  Tree tree(3, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(10));
  tree.buildIndex();
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> u(0.0f, c.side);
  // Half the stored radius, 0.1. At 100 values a unit area, a disc of that radius holds about 3.1
  // values (pi * 0.01 * 100), fewer near the edges of the square.
  const float rho = 0.5f * kRadius;
  for (auto _ : state) {
    const float q[3] = {u(rng), u(rng), 0.3f};
    WeightSums s{q, &c.xyz, rho * rho};
    // An eps of 0 makes the search exact, and sorting is off because the sums do not depend on the
    // order.
    tree.radiusSearchCustomCallback(q, s, nanoflann::SearchParams(32, 0.0f, false));
    benchmark::DoNotOptimize(s.sum);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NanoflannRadiusWeights)->Arg(1000)->Arg(10000)->Arg(100000)->Arg(1000000);

// Insertions from 8 threads into one cache.
void BM_CacheInsert(benchmark::State &state) {
  // Static, so all threads of a run insert into the same cache. It also stays from one run to the
  // next and keeps its values, so a later run starts with a fuller cache than the first.
  static IrrCache *cache = nullptr;
  static GeoCache box{};
  static RenderSettings settings{};
  // Only thread 0 creates the cache. The others read the pointer inside the loop, and the library
  // holds every thread at the loop's start until all have arrived, so they see it set.
  if (state.thread_index() == 0 && !cache) {
    if (!OPAL_CkptData())
      CkptInitialize();
    for (int k = 0; k < 3; k++)
      box.bounds[k] = 0.0f, box.bounds[k + 3] = 100.0f;
    box.frame = &settings;
    cache = IrrCacheCreate(&box, nullptr);
  }
  // Done by every thread and not just the one that made the cache, since each of them goes on to
  // call into the library.
  if (!OPAL_CkptData())
    CkptInitialize();
  // A seed for each thread, so that the threads insert different points instead of the same
  // sequence eight times.
  std::mt19937 rng(11 + state.thread_index());
  std::uniform_real_distribution<float> u(0.0f, 100.0f);
  const float up[3] = {0, 0, 1}, x[3] = {1, 0, 0}, e[3] = {1, 1, 1}, zero[3] = {0, 0, 0};
  for (auto _ : state) {
    const float p[3] = {u(rng), u(rng), 50.0f};
    IrrCacheStoreValue(cache, p, up, x, e, nullptr, zero, zero, kRadius, kRadius, 0, 0);
  }
  // Each thread reports its own insertions and the library adds them up. With UseRealTime the rate
  // is taken over wall time, which makes the 1 and 8 thread figures comparable.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CacheInsert)->Threads(1)->Threads(8)->UseRealTime();

// ---- The photon map ------------------------------------------------------------------------

struct PhotonSet {
  // Three parallel arrays with three floats a photon; photon i starts at index 3 * i in each.
  std::vector<float> xyz, dir, power;
  // The same photons stored and balanced once, for the estimates. BM_PhotonBalance builds maps of
  // its own.
  PhotonMap *balanced = nullptr;
};

// Fills the set on the first call and returns the same one afterwards; an empty xyz marks the
// first call. The photons are uniform in the unit cube, so the density is a million a unit volume,
// the figure BoundFor relies on.
PhotonSet &Photons() {
  static PhotonSet s;
  if (!s.xyz.empty())
    return s;
  if (!OPAL_CkptData())
    CkptInitialize();
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  for (int i = 0; i < 1000000; i++)
    for (int k = 0; k < 3; k++) {
      s.xyz.push_back(u(rng));
      // Every photon travels along -z, against the +z normal that the estimates pass.
      s.dir.push_back(k == 2 ? -1.0f : 0.0f);
      s.power.push_back(1.0f);
    }
  s.balanced = PhotonMapCreate(1000000);
  for (int i = 0; i < 1000000; i++) {
    const double p[3] = {s.xyz[3 * i], s.xyz[3 * i + 1], s.xyz[3 * i + 2]};
    PhotonMapStorePhoton(s.balanced, p, &s.dir[3 * i], &s.power[3 * i]);
  }
  // Balancing comes after the last photon is stored and before any estimate, and lies outside
  // every timed loop that uses this map.
  PhotonMapBalanceTree(s.balanced);
  return s;
}

// Balancing works on the map in place, so each iteration needs a fresh unbalanced one. Storing the
// million photons and destroying the map are kept out of the figure by pausing the timer.
void BM_PhotonBalance(benchmark::State &state) {
  PhotonSet &s = Photons();
  for (auto _ : state) {
    state.PauseTiming();
    PhotonMap *map = PhotonMapCreate(1000000);
    for (int i = 0; i < 1000000; i++) {
      const double p[3] = {s.xyz[3 * i], s.xyz[3 * i + 1], s.xyz[3 * i + 2]};
      PhotonMapStorePhoton(map, p, &s.dir[3 * i], &s.power[3 * i]);
    }
    state.ResumeTiming();
    PhotonMapBalanceTree(map);
    state.PauseTiming();
    PhotonMapDestroy(map);
    state.ResumeTiming();
  }
}
// Three iterations are fixed because the untimed filling would otherwise be repeated for as many
// iterations as the library picks to reach its minimum time.
BENCHMARK(BM_PhotonBalance)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_NanoflannBuild(benchmark::State &state) {
  PhotonSet &s = Photons();
  Cloud cloud{&s.xyz};
  for (auto _ : state) {
    // The tree lives inside the loop body, so its construction and its release are timed along
    // with the build.
    Tree tree(3, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(10));
    tree.buildIndex();
    benchmark::DoNotOptimize(&tree);
  }
}
BENCHMARK(BM_NanoflannBuild)->Unit(benchmark::kMillisecond)->Iterations(3);

// Estimates of the k nearest within a bound that holds about 2k photons.
float BoundFor(int64_t k) { return (float)cbrt(2.0 * (double)k / 1e6 * 3.0 / (4.0 * M_PI)); }

void BM_PhotonEstimate(benchmark::State &state) {
  PhotonSet &s = Photons();
  const int32_t k = (int32_t)state.range(0);
  // The bound is the radius of a sphere holding 2k photons on average: for k = 50 that is the cube
  // root of 1e-4 * 3 / (4 pi), about 0.029, and for k = 500 about 0.062. With about twice k in
  // reach, the estimate is limited by k and not by the bound.
  const float bound = BoundFor(k), up[3] = {0, 0, 1};
  std::mt19937 rng(9);
  // Queries keep 0.1 from the faces of the cube. The largest bound is about 0.062, so no search
  // sphere reaches into empty space.
  std::uniform_real_distribution<float> u(0.1f, 0.9f);
  for (auto _ : state) {
    const float q[3] = {u(rng), u(rng), u(rng)};
    float e[3];
    PhotonMapEstimateIrradiance(s.balanced, q, up, bound, k, e);
    benchmark::DoNotOptimize(e);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PhotonEstimate)->Arg(50)->Arg(500);

void BM_NanoflannKnn(benchmark::State &state) {
  PhotonSet &s = Photons();
  Cloud cloud{&s.xyz};
  static Tree *tree = nullptr;
  if (!tree) {
    tree = new Tree(3, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(10));
    tree->buildIndex();
  }
  const size_t k = (size_t)state.range(0);
  // The result arrays are sized once before the loop, so no allocation is timed.
  std::vector<uint32_t> index(k);
  std::vector<float> d2(k);
  // Same seed and range as in BM_PhotonEstimate, so the query points are the same.
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> u(0.1f, 0.9f);
  for (auto _ : state) {
    const float q[3] = {u(rng), u(rng), u(rng)};
    const size_t n = tree->knnSearch(q, k, index.data(), d2.data());
    // Summing one power component of the photons found stands for the gathering an estimate does,
    // and makes the indices be used.
    float sum = 0.0f;
    for (size_t i = 0; i < n; i++)
      sum += s.power[3 * index[i]];
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NanoflannKnn)->Arg(50)->Arg(500);

// ---- Environment sampling ------------------------------------------------------------------

// A sun and sky tabulated as the environment map tabulates it.
EnvMap *Sky() {
  // Built once and shared by both sampling benchmarks, so they draw from the same distribution.
  static EnvMap *map = nullptr;
  if (map)
    return map;
  if (!OPAL_CkptData())
    CkptInitialize();
  map = EnvMapCreate();
  double total = 0.0;
  for (int r = 0; r < ENVMAP_ROWS; r++) {
    // Elevation at the centre of the row: row 128 lies 0.35 degrees above the horizon, and row 0
    // is 127.5 steps below it, at about -89.6 degrees.
    const double p = ((r - 128) + 0.5) * M_PI / 256;
    double row = 0.0;
    for (int c = 0; c < ENVMAP_COLUMNS; c++) {
      const double h = ((c - 256) + 0.5) * M_PI / 256;
      // A unit vector with y up; elevation 0 and heading 0 give (0, 0, -1).
      const double d[3] = {-cos(p) * sin(h), sin(p), -cos(p) * cos(h)};
      // The sun is a disc around (0.3, 0.6, -0.74). That vector's squared length is 0.9976, so the
      // test keeps directions whose cosine to it exceeds about 0.9988, a disc of about 2.8 degrees
      // radius.
      const double sun = d[0] * 0.3 + d[1] * 0.6 - d[2] * 0.74 > 0.9976 ? 50.0 : 0.0;
      // The sky rises from 0 straight down to 0.6 straight up. The cos(p) accounts for cells
      // covering less solid angle towards the poles.
      const float v = (float)((0.3 + 0.3 * d[1] + sun) * cos(p) * M_PI);
      map->radiance[r][c][0] = map->radiance[r][c][1] = map->radiance[r][c][2] = v;
      // The small constant keeps every cell's probability above zero. The same amount goes into
      // the row sum, so that the columns of a row add up to 1 after the division below.
      map->columnPdf[r][c] = v + 1e-6f;
      row += v + 1e-6;
    }
    map->rowSum[r] = (float)row;
    total += row;
    map->columnCdf[r][0] = 0.0f;
    // A second pass, because the row's sum is known only once all its columns are done. The
    // cumulative table has one entry more than there are columns and starts at 0.
    for (int c = 0; c < ENVMAP_COLUMNS; c++) {
      map->columnPdf[r][c] /= (float)row;
      map->columnCdf[r][c + 1] = map->columnCdf[r][c] + map->columnPdf[r][c];
    }
    // Set to exactly 1, since the running float sum can end slightly off and a number close to 1
    // could then fall past the last column. The row table is closed in the same way.
    map->columnCdf[r][ENVMAP_COLUMNS] = 1.0f;
  }
  map->rowCdf[0] = 0.0f;
  for (int r = 0; r < ENVMAP_ROWS; r++) {
    map->rowPdf[r] = (float)(map->rowSum[r] / total);
    map->rowCdf[r + 1] = map->rowCdf[r] + map->rowPdf[r];
  }
  map->rowCdf[ENVMAP_ROWS] = 1.0f;
  return map;
}

void BM_EnvMapSample(benchmark::State &state) {
  EnvMap *map = Sky();
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  for (auto _ : state) {
    float d[3], radiance[3], pdf;
    EnvMapSample(map, u(rng), u(rng), d, radiance, &pdf);
    benchmark::DoNotOptimize(d);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EnvMapSample);

// Walker's alias table over the same cells: one uniform number picks a
// cell and its alias, a second places the direction in the cell.
void BM_AliasTableSample(benchmark::State &state) {
  EnvMap *map = Sky();
  const int n = ENVMAP_ROWS * ENVMAP_COLUMNS;
  static std::vector<float> keep;
  static std::vector<int> alias;
  // The table is built on the first call only, and before the loop, so its cost is not in the
  // figure.
  if (keep.empty()) {
    keep.resize(n), alias.resize(n);
    // Cell probabilities times n, so that their average is 1 and cells divide into those below and
    // those at or above an equal share.
    std::vector<double> p(n);
    for (int i = 0; i < n; i++)
      p[i] = (double)map->rowPdf[i / ENVMAP_COLUMNS] * map->columnPdf[i / ENVMAP_COLUMNS][i % ENVMAP_COLUMNS] * n;
    std::vector<int> small, large;
    for (int i = 0; i < n; i++)
      (p[i] < 1.0 ? small : large).push_back(i);
    // Each round settles one small cell: it keeps its own share and the rest of its slot goes to a
    // large cell, which gives up that much. With probabilities 0.25 and 0.75 the scaled values are
    // 0.5 and 1.5; cell 0 gets keep 0.5 and alias 1, and cell 1 drops to 1.0. Cell 0 is then drawn
    // with 0.5 * 0.5 = 0.25.
    while (!small.empty() && !large.empty()) {
      const int s = small.back(), l = large.back();
      small.pop_back();
      keep[s] = (float)p[s], alias[s] = l;
      p[l] -= 1.0 - p[s];
      // A large cell that has fallen below 1 now needs an alias itself, so it changes lists.
      if (p[l] < 1.0) {
        large.pop_back();
        small.push_back(l);
      }
    }
    for (int i : large)
      keep[i] = 1.0f, alias[i] = i;
    // Cells can be left here only through rounding, with a value very near 1, so they keep their
    // whole slot.
    for (int i : small)
      keep[i] = 1.0f, alias[i] = i;
  }
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  for (auto _ : state) {
    const float x = u(rng) * (float)n, y = u(rng);
    // The whole part of x picks the slot and the fraction f decides between the cell and its
    // alias, so one uniform number serves both choices.
    int i = (int)x;
    // Keeps the index inside the table should x come out as n itself.
    i = i >= n ? n - 1 : i;
    const float f = x - (float)i;
    const int cell = f < keep[i] ? i : alias[i];
    // Heading from the column and elevation from the row, by the mapping Sky uses: offsets of 0.5
    // give the cell centre there. Here y moves within the column and f within the row.
    const double angles[2] = {((cell % ENVMAP_COLUMNS) + y - 256.0) * M_PI / 256.0,
                              ((cell / ENVMAP_COLUMNS) + f - 128.0) * M_PI / 256.0};
    Vector d;
    AnglesToVector(angles, &d);
    benchmark::DoNotOptimize(d);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AliasTableSample);

// ---- Hemisphere gathers --------------------------------------------------------------------

struct GatherScene {
  // The buckets are created with pointers to the lights and volumes held here, so this object has
  // to live as long as they do.
  TraceBenchScene scene;
  LgtCache lights{};
  VolCache volumes{};
  // The first of the shared buckets, used by the single-threaded gathers.
  Bucket *b = nullptr;
  SVPktSurfNormal normals{};
};

// As many buckets as the largest thread count registered below, so that no two threads of a run
// work on the same one.
constexpr int kGatherBuckets = 8;
Bucket *gGatherBuckets[kGatherBuckets];

GatherScene *Gathering() {
  static GatherScene *g = nullptr;
  if (g)
    return g;
  if (!StartShadeBench())
    return nullptr;
  g = new GatherScene();
  if (CKPT_BEGIN())
    return nullptr;
  g->scene.Build(0);
  g->scene.ReadyForBuckets()->batchSize = 256;
  for (Bucket *&b : gGatherBuckets)
    b = g->scene.NewBucket(&g->lights, &g->volumes);
  g->b = gGatherBuckets[0];
  CkptEnd();
  const float up[3] = {0, 0, 1};
  memcpy(g->normals.gNorm, up, sizeof up), memcpy(g->normals.wNorm0, up, sizeof up);
  memcpy(g->normals.wNorm, up, sizeof up);
  return g;
}

// Gathers at points of the plane around the cube.
void BM_Gather(benchmark::State &state) {
  GatherScene *g = Gathering();
  // The return is needed besides the error, because the lines after it use g.
  if (!g) {
    state.SkipWithError("the render system did not start");
    return;
  }
  const int32_t n = (int32_t)state.range(0);
  const float down[3] = {0, 0, -1};
  int i = 0;
  for (auto _ : state) {
    // Depth and nesting counters go back to zero so that each gather starts as from a first hit,
    // whatever the one before left behind.
    g->b->rayDepth = 0;
    for (int32_t &c : g->b->nestingCounters)
      c = 0;
    // The x position takes 120 steps and y takes 7. These have no common factor, so a point
    // repeats only after 840 gathers. For i = 121 it is (-2.95, 1.54), and z sits just above the
    // plane.
    const float p[3] = {-3.0f + 0.05f * (float)(i % 120), 1.5f + 0.02f * (float)(i % 7), 1e-4f};
    i++;
    float c[3];
    RaySampleHemisphere(g->b, p, down, &g->normals, 0.0f, n, 0, 1.0f, c, nullptr);
    benchmark::DoNotOptimize(c);
  }
  state.SetItemsProcessed(state.iterations());
  // Items count gathers while this counts rays: 1000 gathers of 64 rays add 0.064 million, which
  // the library divides by the elapsed time.
  state.counters["Mrays/s"] =
      benchmark::Counter((double)state.iterations() * n / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Gather)->Arg(64)->Arg(256)->Arg(1024)->Arg(4096);

// Embree on the same kind of gather: n cosine-distributed rays from the point, one by one.
void BM_EmbreeGather(benchmark::State &state) {
  GatherScene *g = Gathering();
  if (!g) {
    state.SkipWithError("the render system did not start");
    return;
  }
  const int32_t n = (int32_t)state.range(0);
  RTCIntersectContext context;
  rtcInitIntersectContext(&context);
  int i = 0;
  for (auto _ : state) {
    const float p[3] = {-3.0f + 0.05f * (float)(i % 120), 1.5f + 0.02f * (float)(i % 7), 1e-4f};
    i++;
    int hits = 0;
    for (int32_t k = 0; k < n; k++) {
      float u, v;
      PoissonDiskSample(k, &u, &v);
      FVector h;
      // The hemisphere is around +z, which is the plane's normal, so the direction needs no
      // turning into a surface frame.
      SquareToHemisphere(u, v, &h);
      RTCRayHit rh;
      rh.ray.org_x = p[0], rh.ray.org_y = p[1], rh.ray.org_z = p[2];
      rh.ray.dir_x = h.x, rh.ray.dir_y = h.y, rh.ray.dir_z = h.z;
      rh.ray.tnear = 1e-4f, rh.ray.tfar = 1e16f, rh.ray.time = 0.0f, rh.ray.mask = ~0u, rh.ray.flags = 0;
      // Embree leaves geomID alone on a miss, so it must be invalid before each call for the test
      // after it to tell hits from misses.
      rh.hit.geomID = RTC_INVALID_GEOMETRY_ID;
      rtcIntersect1(g->scene.scene, &context, &rh);
      hits += rh.hit.geomID != RTC_INVALID_GEOMETRY_ID;
    }
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["Mrays/s"] =
      benchmark::Counter((double)state.iterations() * n / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EmbreeGather)->Arg(64)->Arg(256)->Arg(1024)->Arg(4096);

// The point of gather i on the plane around the cube.
void GatherPoint(int i, float p[3]) {
  p[0] = -3.0f + 0.05f * (float)(i % 120), p[1] = 1.5f + 0.02f * (float)(i % 7), p[2] = 1e-4f;
}

// Puts the bucket into the same state for the same i, so benchmarks that pass equal indices work
// at equal pixels. The pixel matters because the sample sequence is taken from it; 61 and 53 share
// no factor, so a pixel comes back only after 3233 indices.
void ResetBucket(Bucket *b, int i) {
  b->rayDepth = 0;
  for (int32_t &c : b->nestingCounters)
    c = 0;
  b->pixelX = b->samplePixelX = i % 61, b->pixelY = b->samplePixelY = i % 53;
}

// A gradient sampler (0 JG, 1 PD, 2 CM) of n rays with both gradients.
void BM_GradientGather(benchmark::State &state) {
  GatherScene *g = Gathering();
  if (!g) {
    state.SkipWithError("the render system did not start");
    return;
  }
  const int32_t variant = (int32_t)state.range(0), n = (int32_t)state.range(1);
  // The gradient samplers take no count argument, so the count and the choice of gradients are
  // written to the scene's settings. This happens on every call, before the loop, since another
  // argument set may have run before.
  RenderSettings *rs = g->b->settings;
  rs->irrRays = rs->irrRays2 = n;
  rs->irrGradients = 3;
  const float down[3] = {0, 0, -1};
  int i = 0;
  for (auto _ : state) {
    ResetBucket(g->b, i);
    float p[3];
    GatherPoint(i++, p);
    // Each sampler fills only some of these: t and minor go to JG and CM, position to PD.
    float e[3], gT[3] = {0, 0, 0}, gR[3] = {0, 0, 0}, t[3] = {0, 0, 0}, minor = 0.0f;
    uint32_t position = 0;
    float r;
    if (variant == 0)
      r = RaySampleHemisphereGradJG(g->b, p, down, &g->normals, 0.0f, e, nullptr, gT, gR, t, &minor);
    else if (variant == 1)
      r = RaySampleHemisphereGradPD(g->b, p, down, &g->normals, 0.0f, e, nullptr, gT, gR, &position);
    else
      r = RaySampleHemisphereGradCM(g->b, p, down, &g->normals, 0.0f, e, nullptr, gT, gR, t, &minor);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(e);
  }
  state.SetLabel(variant == 0 ? "JG" : (variant == 1 ? "PD" : "CM"));
  state.SetItemsProcessed(state.iterations());
  state.counters["Mrays/s"] =
      benchmark::Counter((double)state.iterations() * n / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GradientGather)->ArgsProduct({{0, 1, 2}, {64, 256, 1024, 4096}});

// As many cosine-distributed rays from the same points traced without
// shading (traversal and hit test only): the gathers' time less this is
// their shading.
void BM_GatherTraceOnly(benchmark::State &state) {
  GatherScene *g = Gathering();
  if (!g) {
    state.SkipWithError("the render system did not start");
    return;
  }
  const int32_t n = (int32_t)state.range(0);
  // The frame is built once, as the normal is the same at every point.
  Matrix frame;
  RayAxisFrame(&frame, g->normals.wNorm0);
  int i = 0;
  for (auto _ : state) {
    ResetBucket(g->b, i);
    float p[3];
    GatherPoint(i++, p);
    // One pushed level serves all n rays of a point, with only direction and flags written anew
    // for each. It has to be popped before the next iteration, or the levels would pile up.
    GV *v = RayPush(g->b);
    SVPktRay *ray = SVRayPacket(v);
    for (int k = 0; k < 3; k++)
      ray->origin[k] = p[k];
    ray->nearDistance = 1e-12f;
    int hits = 0;
    for (int32_t k = 0; k < n; k++) {
      float u, w;
      PoissonDiskSample(k, &u, &w);
      RayCosineDirection(&frame, u, w, ray->direction);
      ray->rayFlags = RAYf_SURFACES | RAYf_INDIRECT;
      hits += RayEvaluate(g->b, v) > 0.0f;
    }
    RayPop(g->b);
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["Mrays/s"] =
      benchmark::Counter((double)state.iterations() * n / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GatherTraceOnly)->Arg(64)->Arg(256)->Arg(1024)->Arg(4096);

// The ambient-occlusion points: around the cube on the plane, normal up.
constexpr int32_t kOcclusionRays = 256;

// Ambient occlusion of 256 rays a point, a bucket a thread.
void BM_AmbientOcclusion(benchmark::State &state) {
  GatherScene *g = Gathering();
  if (!g) {
    state.SkipWithError("the render system did not start");
    return;
  }
  // A bucket holds the state of one trace at a time, so each thread takes its own by index.
  Bucket *b = gGatherBuckets[state.thread_index() % kGatherBuckets];
  // Threads start 17 points apart, thread 7 at point 119, so they do not trace the same points in
  // step.
  int i = state.thread_index() * 17;
  for (auto _ : state) {
    ResetBucket(b, i);
    float p[3];
    GatherPoint(i++, p);
    benchmark::DoNotOptimize(RaySampleAmbOcclusion(b, p, &g->normals, kOcclusionRays, 1.0f, 0.0f));
  }
  state.counters["Mrays/s"] = benchmark::Counter((double)state.iterations() * kOcclusionRays / 1e6,
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AmbientOcclusion)->Threads(1)->Threads(8)->UseRealTime();

// Embree's occlusion test of the same rays: the sampler's sequence at the
// same pixels, its cosine directions about the same normal.
void BM_EmbreeOccluded(benchmark::State &state) {
  GatherScene *g = Gathering();
  if (!g) {
    state.SkipWithError("the render system did not start");
    return;
  }
  // Bucket, starting index and points are chosen as in BM_AmbientOcclusion, so thread by thread
  // both trace from the same places.
  Bucket *b = gGatherBuckets[state.thread_index() % kGatherBuckets];
  Matrix frame;
  RayAxisFrame(&frame, g->normals.wNorm);
  RTCIntersectContext context;
  rtcInitIntersectContext(&context);
  int i = state.thread_index() * 17;
  for (auto _ : state) {
    ResetBucket(b, i);
    b->rayDepth = 1;  // the sequence as the sampler's pushed level sees it
    float p[3];
    GatherPoint(i++, p);
    RaySequence seq;
    RaySequenceAt(&seq, b, b->samplePixelX, b->samplePixelY, 0, 0);
    int open = 0;
    for (int32_t k = 0; k < kOcclusionRays; k++) {
      float u, w, d[3];
      RaySequencePoint(&seq, k, &u, &w);
      RayCosineDirection(&frame, u, w, d);
      // A new ray each time, because rtcOccluded1 writes its answer into tfar.
      RTCRay ray;
      ray.org_x = p[0], ray.org_y = p[1], ray.org_z = p[2];
      ray.dir_x = d[0], ray.dir_y = d[1], ray.dir_z = d[2];
      ray.tnear = 1e-4f, ray.tfar = 1e16f, ray.time = 0.0f, ray.mask = ~0u, ray.flags = 0;
      rtcOccluded1(g->scene.scene, &context, &ray);
      // Embree sets tfar to minus infinity when something blocks the ray and leaves it unchanged
      // otherwise, so a value of zero or more means the ray got away.
      open += ray.tfar >= 0.0f;
    }
    benchmark::DoNotOptimize(open);
  }
  state.counters["Mrays/s"] = benchmark::Counter((double)state.iterations() * kOcclusionRays / 1e6,
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EmbreeOccluded)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
