// Hit intervals of a volume ray: VolumeHitIntervals over 10^4 primitive
// hits (5,000 solids, each entered and left once, in shuffled order) beside
// the baseline a user would write, std::sort by distance and a per-solid
// stack pairing each exit with its open entry, over the same hits.  Both
// start each iteration from the same shuffled copy; the figure to read is
// ours / baseline in hits/s.
#include <benchmark/benchmark.h>

#include <string.h>

#include <algorithm>
#include <random>
#include <unordered_map>
#include <vector>

#include <brevik/ckpt.h>
#include <brevik/prim.h>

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

}  // namespace

BENCHMARK_MAIN();
