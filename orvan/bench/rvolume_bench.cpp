// Hit intervals of a volume ray: VolumeHitIntervals over 10^4 primitive
// hits (5,000 solids, each entered and left once, in shuffled order) beside
// the baseline a user would write, std::sort by distance and a per-solid
// stack pairing each exit with its open entry, over the same hits.  Both
// start each iteration from the same shuffled copy; the figure to read is
// ours / baseline in hits/s.
//
// Particle clouds: 10^5 particles in a cube with a minimum spacing
// (PCloudGenerate) beside a Bridson Poisson-disk generator in numpy over a
// background grid at the same spacing and count, its own time measured by
// the script (manual time); the figure to read is placed particles per
// second of each.
#include <benchmark/benchmark.h>

#include <string.h>

#include <algorithm>
#include <random>
#include <unordered_map>
#include <vector>

#include <stdio.h>
#include <stdlib.h>

#include <brevik/ckpt.h>
#include <brevik/prim.h>
#include <talmor/tsurf.h>

#include "../rvolume/rvolumeint.h"

namespace {

constexpr int kSolids = 5000;

struct Hits {
  std::vector<PrimObj> solids;
  std::vector<VolumeHit> shuffled;
  Hits() : solids(kSolids) {
    std::mt19937 random(7);
    std::uniform_real_distribution<double> at(0.0, 100.0), length(0.01, 5.0);
    memset(solids.data(), 0, solids.size() * sizeof(PrimObj));
    for (int i = 0; i < kSolids; i++) {
      VolumeHit h;
      memset(&h, 0, sizeof h);
      h.object = &solids[i];
      h.kind = VOLHIT_ENTER, h.distance = at(random);
      shuffled.push_back(h);
      h.kind = VOLHIT_LEAVE, h.distance += length(random);
      shuffled.push_back(h);
    }
    std::shuffle(shuffled.begin(), shuffled.end(), random);
  }
};

const Hits &TheHits() {
  static const Hits hits;
  return hits;
}

void BM_VolumeHitIntervals(benchmark::State &state) {
  static const bool started = (CkptInitialize(), true);
  (void)started;
  const Hits &h = TheHits();
  const int32_t n = (int32_t)h.shuffled.size();
  std::vector<VolumeHit> hits(n);
  std::vector<VolumePrimInterval> intervals(n);
  VolumeHitList list;
  memset(&list, 0, sizeof list);
  list.primHits = hits.data(), list.primIntervals = intervals.data();
  list.primCapacity = n;
  const float dir[3] = {0, 0, 1};
  for (auto _ : state) {
    memcpy(hits.data(), h.shuffled.data(), (size_t)n * sizeof(VolumeHit));
    list.primHitCount = n;
    VolumeIntervals result;
    VolumeHitIntervals(&list, &result, dir);
    benchmark::DoNotOptimize(result.primIntervalCount);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_VolumeHitIntervals)->Unit(benchmark::kMicrosecond);

void BM_SortAndStackPairing(benchmark::State &state) {
  const Hits &h = TheHits();
  const int32_t n = (int32_t)h.shuffled.size();
  std::vector<VolumeHit> hits(n);
  std::vector<VolumePrimInterval> intervals(n);
  std::unordered_map<void *, std::vector<int32_t>> open;
  for (auto _ : state) {
    memcpy(hits.data(), h.shuffled.data(), (size_t)n * sizeof(VolumeHit));
    std::sort(hits.begin(), hits.end(),
              [](const VolumeHit &a, const VolumeHit &b) { return a.distance < b.distance; });
    open.clear();
    int32_t count = 0;
    for (int32_t i = 0; i < n; i++) {
      if (hits[i].kind != VOLHIT_LEAVE) {
        open[hits[i].object].push_back(i);
        continue;
      }
      auto it = open.find(hits[i].object);
      if (it == open.end() || it->second.empty())
        continue;
      const VolumeHit &in = hits[it->second.back()];
      it->second.pop_back();
      VolumePrimInterval &v = intervals[count++];
      v.entry = (float)in.distance, v.exit = (float)hits[i].distance;
    }
    benchmark::DoNotOptimize(count);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_SortAndStackPairing)->Unit(benchmark::kMicrosecond);

constexpr int kCloudCount = 100000;
constexpr double kCloudSpacing = 0.03;

void BM_PCloudSpacing(benchmark::State &state) {
  static const bool started = (CkptInitialize(), TriSurfStartup(), true);
  (void)started;
  PCloudSettings cs;
  memset(&cs, 0, sizeof cs);
  cs.shape = 1, cs.count = kCloudCount, cs.dimension = 1.0, cs.minDist = kCloudSpacing;
  cs.seedState = 1234;
  uint32_t placed = 0;
  for (auto _ : state) {
    TriGroup *group = TriGroupCreate();
    PCloudGenerate(&cs, group);
    TriSurf *s = TriGroupByIndex(group, 0);
    const int32_t id = TriSurfLookupVec(s, 0x70727469u, "id");
    placed = 0;
    for (uint32_t j = 0; j < TriSurfNumVrts(s); j++)
      placed += j == 0 || *TriSurfVectorWrite(s, (uint32_t)id, j) != 0.0f;
    TriGroupDestroy(group);
  }
  state.counters["placed"] = placed;
  state.SetItemsProcessed(state.iterations() * placed);
}
BENCHMARK(BM_PCloudSpacing)->Unit(benchmark::kMillisecond)->Iterations(1);

// Bridson's algorithm in the cube [-1, 1]^3: k = 30 candidates in the shell [r, 2r] around
// an active point, a background grid of cell r / sqrt(3); stops at n points.
const char *const kBridson = R"(
import sys, time, numpy as np
r, n = float(sys.argv[1]), int(sys.argv[2])
rng = np.random.default_rng(7)
t0 = time.perf_counter()
cell = r / np.sqrt(3); g = int(np.ceil(2 / cell))
grid = -np.ones((g, g, g), int); pts = []
def at(p): return tuple(np.minimum(((p + 1) / cell).astype(int), g - 1))
def ok(p):
    i = at(p)
    lo = [max(a - 2, 0) for a in i]; hi = [min(a + 3, g) for a in i]
    near = grid[lo[0]:hi[0], lo[1]:hi[1], lo[2]:hi[2]].ravel()
    near = near[near >= 0]
    return not len(near) or (((np.array([pts[k] for k in near]) - p) ** 2).sum(1) >= r * r).all()
p = rng.uniform(-1, 1, 3); pts.append(p); grid[at(p)] = 0; active = [0]
while active and len(pts) < n:
    a = active[rng.integers(len(active))]
    d = rng.normal(size=(30, 3)); d /= np.linalg.norm(d, axis=1)[:, None]
    c = pts[a] + d * rng.uniform(r, 2 * r, (30, 1))
    found = False
    for q in c:
        if (np.abs(q) <= 1).all() and ok(q):
            grid[at(q)] = len(pts); active.append(len(pts)); pts.append(q); found = True
            if len(pts) >= n: break
    if not found: active.remove(a)
print(time.perf_counter() - t0, len(pts))
)";

void BM_BridsonNumpy(benchmark::State &state) {
  const char *path = "/tmp/orvan_bridson_bench.py";
  FILE *f = fopen(path, "w");
  if (!f) {
    state.SkipWithError("cannot write the script");
    return;
  }
  fputs(kBridson, f);
  fclose(f);
  char command[256];
  snprintf(command, sizeof command, "/usr/bin/python3 %s %g %d", path, kCloudSpacing,
           kCloudCount);
  double placed = 0;
  for (auto _ : state) {
    FILE *p = popen(command, "r");
    double seconds = 0;
    if (!p || fscanf(p, "%lf %lf", &seconds, &placed) != 2) {
      if (p)
        pclose(p);
      state.SkipWithError("the numpy baseline did not run");
      return;
    }
    pclose(p);
    state.SetIterationTime(seconds);
  }
  state.counters["placed"] = placed;
  state.SetItemsProcessed((int64_t)(state.iterations() * placed));
}
BENCHMARK(BM_BridsonNumpy)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
