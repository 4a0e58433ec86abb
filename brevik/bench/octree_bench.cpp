// Octree k-nearest neighbours against a brute-force scan and a nanoflann
// k-d tree over the same 10^5 uniform points and the same queries (k = 8),
// and radius queries (every point within 5, about 6.5 of them): the octree's
// box scan with a distance test, and its neighbour search with the radius as
// its limit, beside nanoflann's radiusSearch.  Read the "per query" times
// side by side; the build benchmarks show what each structure costs to make.
#include <brevik/ckpt.h>
#include <brevik/octree.h>
#include <brevik/vmath.h>

#include <benchmark/benchmark.h>

#include <nanoflann.hpp>

#include <algorithm>
#include <random>
#include <vector>

namespace {

// Runs every benchmark on one shared data set, which TestData builds on first use together with
// the process-wide setup the octree needs. The query benchmarks build their tree before the timed
// loop and step through the queries with a wrapping index, so one iteration is one query. The
// build benchmarks construct and tear down a tree inside the loop. The radius benchmarks also
// report the mean number of matches as "found", which shows whether they did comparable work.
constexpr int kPoints = 100000;
constexpr int kQueries = 1024;
constexpr int kK = 8;

struct Data {
  std::vector<FVector> points;
  std::vector<Vector> queries;
};

// The function-local static is initialised once, on the first call. Each benchmark here calls this
// before it touches an octree, so the checkpoint and math setup has run by then.
const Data &TestData() {
  static Data d = [] {
    if (!OPAL_CkptData()) CkptInitialize();
    VMathStartup();  // the neighbour search's per-thread caches
    Data data;
    // The fixed seed gives repeated runs of one build the same points and queries, so their times
    // can be compared.
    std::mt19937 rng(1);
    // The cube has side 200 and volume 8,000,000, so 100,000 points give a density of 0.0125. A
    // sphere of radius 5 has volume about 523.6 and holds 0.0125 * 523.6, or about 6.5 points.
    std::uniform_real_distribution<float> u(-100, 100);
    data.points.resize(kPoints);
    // Braced initialisers are evaluated left to right, so the three draws go to x, y and z in that
    // order.
    for (auto &p : data.points) p = FVector{u(rng), u(rng), u(rng)};
    data.queries.resize(kQueries);
    for (auto &q : data.queries) q = Vector{u(rng), u(rng), u(rng)};
    return data;
  }();
  return d;
}

Octree *BuildOctree(const Data &d, int capacity) {
  Octree *t = OctreeCreate(capacity, nullptr);
  // The points vector is not resized after TestData builds it, so the addresses passed here stay
  // valid for the rest of the run.
  for (const FVector &p : d.points) OctreeAddPoint(t, &p, nullptr);
  return t;
}

void BM_OctreeBuild(benchmark::State &state) {
  const Data &d = TestData();
  for (auto _ : state) {
    Octree *t = BuildOctree(d, (int)state.range(0));
    benchmark::DoNotOptimize(t);
    // Destruction falls inside the timed loop. The nanoflann build is timed the same way, since
    // its tree goes out of scope at the end of each iteration.
    OctreeDestroy(t);
  }
  state.SetItemsProcessed(state.iterations() * kPoints);
}
BENCHMARK(BM_OctreeBuild)->Arg(8)->Arg(16)->Unit(benchmark::kMillisecond);

void BM_OctreeKnn(benchmark::State &state) {
  const Data &d = TestData();
  Octree *t = BuildOctree(d, (int)state.range(0));
  OctreeNeighbor r[kK];
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(OctreeNearestNeighbors(t, &d.queries[i++ % kQueries], 0, r, kK));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  OctreeDestroy(t);
}
BENCHMARK(BM_OctreeKnn)->Arg(8)->Arg(16);

void BM_BruteForceKnn(benchmark::State &state) {
  const Data &d = TestData();
  size_t i = 0;
  double best[kK + 1];
  for (auto _ : state) {
    const Vector &q = d.queries[i++ % kQueries];
    // Restarting at zero keeps the distances of the previous query from being read, because only
    // the first n entries of best count.
    int n = 0;
    for (const FVector &p : d.points) {
      double dx = p.x - q.x, dy = p.y - q.y, dz = p.z - q.z;
      double e = dx * dx + dy * dy + dz * dz;
      // With eight distances held, a point no nearer than the worst of them is dropped after one
      // comparison. Most points of a scan leave here.
      if (n == kK && e >= best[kK - 1]) continue;
      // Until the list is full the new distance opens a slot at the end; after that it takes the
      // slot of the worst one. The loop then shifts larger entries up to keep the list ascending:
      // with 1, 4, 9 held and e = 2, 9 and 4 move up and the list becomes 1, 2, 4, 9.
      int at = n < kK ? n++ : kK - 1;
      while (at > 0 && best[at - 1] > e) {
        best[at] = best[at - 1];
        at--;
      }
      best[at] = e;
    }
    benchmark::DoNotOptimize(best);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BruteForceKnn);

// nanoflann over the same points.
struct Cloud {
  // Borrowed, not owned: the vector must outlive the cloud and the tree that reads through it.
  const std::vector<FVector> *pts;
  size_t kdtree_get_point_count() const { return pts->size(); }
  float kdtree_get_pt(size_t i, size_t dim) const {
    const FVector &p = (*pts)[i];
    return dim == 0 ? p.x : (dim == 1 ? p.y : p.z);
  }
  template <class BBOX>
  bool kdtree_get_bbox(BBOX &) const {
    // False tells nanoflann that no precomputed box is available, so it works out the bounds from
    // the points.
    return false;
  }
};
using KdTree = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<float, Cloud>,
                                                   Cloud, 3>;

void BM_NanoflannBuild(benchmark::State &state) {
  const Data &d = TestData();
  Cloud cloud{&d.points};
  for (auto _ : state) {
    // The 10 is the most points a leaf may hold.
    KdTree tree(3, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(10));
    tree.buildIndex();
    benchmark::DoNotOptimize(&tree);
  }
  state.SetItemsProcessed(state.iterations() * kPoints);
}
BENCHMARK(BM_NanoflannBuild)->Unit(benchmark::kMillisecond);

void BM_NanoflannKnn(benchmark::State &state) {
  const Data &d = TestData();
  Cloud cloud{&d.points};
  KdTree tree(3, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(10));
  tree.buildIndex();
  unsigned index[kK];
  // The L2 adaptor yields squared distances, so these are not lengths.
  float dist[kK];
  size_t i = 0;
  for (auto _ : state) {
    const Vector &q = d.queries[i++ % kQueries];
    // The tree works in float, so the double query is narrowed first, inside the timed loop.
    float qf[3] = {(float)q.x, (float)q.y, (float)q.z};
    benchmark::DoNotOptimize(tree.knnSearch(qf, kK, index, dist));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NanoflannKnn);

// ---- Radius queries -------------------------------------------------------------

constexpr double kRadius = 5.0;

// The state of one radius query, handed to the scan callback through its user pointer. Holding the
// radius squared avoids a square root per point.
struct Within {
  Vector q;
  double r2;
  int count;
};

int CountWithin(void *user, const FVector *p, void *) {
  Within *w = static_cast<Within *>(user);
  double dx = p->x - w->q.x, dy = p->y - w->q.y, dz = p->z - w->q.z;
  // The comparison adds 0 or 1, and a point exactly on the radius counts.
  w->count += dx * dx + dy * dy + dz * dz <= w->r2;
  return 0;
}

void BM_OctreeRadiusScan(benchmark::State &state) {
  const Data &d = TestData();
  Octree *t = BuildOctree(d, 8);
  size_t i = 0;
  long found = 0;
  for (auto _ : state) {
    Within w = {d.queries[i++ % kQueries], kRadius * kRadius, 0};
    // The three minimums come first, then the three maximums. This cube has volume 1000 and so
    // about 12.5 points, roughly half of which lie in the corners and fail the distance test.
    double box[6] = {w.q.x - kRadius, w.q.y - kRadius, w.q.z - kRadius,
                     w.q.x + kRadius, w.q.y + kRadius, w.q.z + kRadius};
    OctreeScanBBox(t, box, CountWithin, &w);
    found += w.count;
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(state.iterations());
  state.counters["found"] = benchmark::Counter((double)found / (double)state.iterations());
  OctreeDestroy(t);
}
BENCHMARK(BM_OctreeRadiusScan);

// The neighbour search limited to the radius, with room for every point in it.
void BM_OctreeRadiusNeighbors(benchmark::State &state) {
  const Data &d = TestData();
  Octree *t = BuildOctree(d, 8);
  OctreeNeighbor r[64];
  size_t i = 0;
  long found = 0;
  for (auto _ : state) {
    // The radius is passed as a plain length here, while nanoflann below takes it squared.
    found += OctreeNearestNeighbors(t, &d.queries[i++ % kQueries], kRadius, r, 64);
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(state.iterations());
  state.counters["found"] = benchmark::Counter((double)found / (double)state.iterations());
  OctreeDestroy(t);
}
BENCHMARK(BM_OctreeRadiusNeighbors);

void BM_NanoflannRadius(benchmark::State &state) {
  const Data &d = TestData();
  Cloud cloud{&d.points};
  KdTree tree(3, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(10));
  tree.buildIndex();
  std::vector<std::pair<unsigned, float>> matches;
  // The vector is kept across queries, so its storage is reused and allocation stays out of the
  // timings.
  matches.reserve(256);
  nanoflann::SearchParams params;
  // Only the count is used, so ordering the matches by distance would be wasted time.
  params.sorted = false;
  size_t i = 0;
  long found = 0;
  for (auto _ : state) {
    const Vector &q = d.queries[i++ % kQueries];
    float qf[3] = {(float)q.x, (float)q.y, (float)q.z};
    // The radius is given in the units of the L2 metric, which are squared: 25, not 5.
    found += (long)tree.radiusSearch(qf, (float)(kRadius * kRadius), matches, params);
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(state.iterations());
  state.counters["found"] = benchmark::Counter((double)found / (double)state.iterations());
}
BENCHMARK(BM_NanoflannRadius);

}  // namespace
