// The geometry cache's small-record allocation and its eviction and weld:
// vertex take and give from the per-thread slots on 1 to 8 threads beside
// glibc malloc/free and mimalloc's mi_malloc/mi_free of the same 88 bytes;
// the victim search over 10^5 segments (the repeated scan of the cache
// against one sort by load stamp and list position); and the weld of one
// part in vertices per second beside an exact hash weld
// (std::unordered_map over every compared value).
#include <benchmark/benchmark.h>

#include <mimalloc.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <unordered_map>
#include <vector>

#include <brevik/ckpt.h>
#include <brevik/heap.h>
#include <brevik/zone.h>

#include "../rndr/geocache_private.h"

namespace {

void EnsureCkpt() {
  if (!OPAL_CkptData())
    CkptInitialize();
}

constexpr int kBatch = 256;

// One cache per thread count, each thread on its own slot (the shared slot
// of a cache of its own, so that no claim is measured).
void BM_SlotTakeGive(benchmark::State &state) {
  EnsureCkpt();
  GeoCache cache;
  memset(&cache, 0, sizeof cache);
  cache.useSharedSlot = 1;
  GeoVert *held[kBatch];
  GeoVert *warm = GeoVertAlloc(&cache); /* the slot's first block, outside the timing */
  GeoVertListFree(&cache, warm);
  for (auto _ : state) {
    for (int i = 0; i < kBatch; i++)
      held[i] = GeoVertAlloc(&cache);
    for (int i = 0; i < kBatch; i++) {
      held[i]->next = NULL;
      GeoVertListFree(&cache, held[i]);
    }
    benchmark::DoNotOptimize(held[0]);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  GeoSlotFreeBlocks(&cache.sharedSlot);
}
BENCHMARK(BM_SlotTakeGive)->ThreadRange(1, 8)->UseRealTime();

void BM_Malloc(benchmark::State &state) {
  void *held[kBatch];
  for (auto _ : state) {
    for (int i = 0; i < kBatch; i++)
      held[i] = calloc(1, sizeof(GeoVert));
    for (int i = 0; i < kBatch; i++)
      free(held[i]);
    benchmark::DoNotOptimize(held[0]);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_Malloc)->ThreadRange(1, 8)->UseRealTime();

void BM_Mimalloc(benchmark::State &state) {
  void *held[kBatch];
  for (auto _ : state) {
    for (int i = 0; i < kBatch; i++)
      held[i] = mi_zalloc(sizeof(GeoVert));
    for (int i = 0; i < kBatch; i++)
      mi_free(held[i]);
    benchmark::DoNotOptimize(held[0]);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_Mimalloc)->ThreadRange(1, 8)->UseRealTime();

// 10^5 segments on 1000 surfaces with shuffled load stamps (one polygon each, counted only).
struct Victims {
  GeoCache cache;
  std::vector<GeoSurface> surfaces;
  std::vector<GeoSegment> segments;
  int dummy = 0;
  Victims() {
    memset(&cache, 0, sizeof cache);
    const int nS = 1000, perS = 100;
    surfaces.resize(nS);
    segments.resize((size_t)nS * perS);
    memset(surfaces.data(), 0, surfaces.size() * sizeof(GeoSurface));
    memset((void *)segments.data(), 0, segments.size() * sizeof(GeoSegment));
    std::vector<int32_t> stamps(segments.size());
    for (size_t i = 0; i < stamps.size(); i++)
      stamps[i] = (int32_t)i;
    std::shuffle(stamps.begin(), stamps.end(), std::mt19937(3));
    OrdInit(&cache.surfaces);
    for (int s = 0; s < nS; s++) {
      GeoSurface &f = surfaces[(size_t)s];
      f.elt = (TableauElt *)&dummy;
      f.cache = &cache;
      for (int k = 0; k < perS; k++) {
        GeoSegment &g = segments[(size_t)s * perS + k];
        g.surface = &f;
        g.nPols = 1;
        g.loadStamp = stamps[(size_t)s * perS + k];
        g.next = k + 1 < perS ? &segments[(size_t)s * perS + k + 1] : NULL;
      }
      f.segments = &segments[(size_t)s * perS];
      OrdAppend(&cache.surfaces, &f);
    }
  }
  ~Victims() { OrdFree(&cache.surfaces); }
};

constexpr int kVictims = 64;

// The repeated scan: each victim found by one pass over the cache.
void BM_VictimScan(benchmark::State &state) {
  EnsureCkpt();
  Victims v;
  for (auto _ : state) {
    for (int i = 0; i < kVictims; i++) {
      GeoSegment *g = GeoCacheOldestSegment(&v.cache);
      g->nPols = 0;
    }
    state.PauseTiming();
    for (GeoSegment &g : v.segments)
      g.nPols = 1;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kVictims);
}
BENCHMARK(BM_VictimScan)->Unit(benchmark::kMillisecond);

// One sort by (loadStamp, list position), then the victims in order.
void BM_VictimSort(benchmark::State &state) {
  EnsureCkpt();
  Victims v;
  std::vector<std::pair<int64_t, GeoSegment *>> order;
  for (auto _ : state) {
    order.clear();
    int64_t pos = 0;
    for (uint32_t i = 0; i < v.cache.surfaces.count; i++)
      for (GeoSegment *g = (GeoSegment *)((GeoSurface *)v.cache.surfaces.elements[i])->segments; g;
           g = g->next, pos++)
        if (g->nPols > 0 && g->loadStamp != 2147483647)
          order.push_back({((int64_t)g->loadStamp << 32) | pos, g});
    std::sort(order.begin(), order.end(),
              [](const auto &a, const auto &b) { return a.first < b.first; });
    for (int i = 0; i < kVictims; i++)
      order[(size_t)i].second->nPols = 0;
    state.PauseTiming();
    for (GeoSegment &g : v.segments)
      g.nPols = 1;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kVictims);
}
BENCHMARK(BM_VictimSort)->Unit(benchmark::kMillisecond);

// One part of n points drawn from n/4 distinct ones, with two feature values.
struct WeldPart {
  std::vector<std::vector<float>> points;
  explicit WeldPart(int n) {
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<std::vector<float>> pool((size_t)n / 4 + 1);
    for (auto &p : pool) {
      p.assign(14, 0.0f);
      p[0] = p[3] = u(rng), p[1] = p[4] = u(rng), p[2] = p[5] = u(rng);
      p[8] = 1.0f;
      p[12] = u(rng), p[13] = u(rng);
    }
    std::uniform_int_distribution<size_t> pick(0, pool.size() - 1);
    for (int i = 0; i < n; i++)
      points.push_back(pool[pick(rng)]);
  }
};

void BM_WeldBuckets(benchmark::State &state) {
  EnsureCkpt();
  WeldPart part((int)state.range(0));
  GeoCache cache;
  memset(&cache, 0, sizeof cache);
  cache.useSharedSlot = 1;
  RenderSettings frame;
  memset(&frame, 0, sizeof frame);
  GeoSurface s;
  memset(&s, 0, sizeof s);
  s.cache = &cache;
  s.frame = &frame;
  s.nFeat = 2;
  s.radiusOffset = s.paramLengthOffset = -1;
  s.refPool = BZCreateMT(12);
  s.vfPool = BZCreateMT(20);
  s.featurePool = BZCreateMT(8);
  for (auto _ : state) {
    state.PauseTiming();
    GeoSampleCtx c;
    memset(&c, 0, sizeof c);
    c.frame = &frame, c.cache = &cache, c.surface = &s;
    GeoSampleBeginSegment(&c, NULL, 0, 3);
    for (const auto &p : part.points)
      GeoSampleAddVertex(&c, p.data());
    state.ResumeTiming();
    GeoSegmentWeld(c.current);
    state.PauseTiming();
    benchmark::DoNotOptimize(c.current->nVrts);
    s.segments = NULL;
    GeoSegmentFree(c.current);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  BZDestroy(s.refPool);
  BZDestroy(s.vfPool);
  BZDestroy(s.featurePool);
  GeoSlotFreeBlocks(&cache.sharedSlot);
}
BENCHMARK(BM_WeldBuckets)->Arg(10000)->Arg(1000000);

// The exact weld: every vertex equal in all compared values to an earlier one merges.
struct Key {
  float v[14];
  bool operator==(const Key &o) const { return memcmp(v, o.v, sizeof v) == 0; }
};
struct KeyHash {
  size_t operator()(const Key &k) const {
    uint64_t h = 1469598103934665603ull;
    const unsigned char *b = (const unsigned char *)k.v;
    for (size_t i = 0; i < sizeof k.v; i++)
      h = (h ^ b[i]) * 1099511628211ull;
    return (size_t)h;
  }
};

void BM_WeldExactHash(benchmark::State &state) {
  WeldPart part((int)state.range(0));
  std::vector<Key> keys(part.points.size());
  for (size_t i = 0; i < keys.size(); i++)
    memcpy(keys[i].v, part.points[i].data(), sizeof keys[i].v);
  std::vector<uint32_t> remap(keys.size());
  for (auto _ : state) {
    std::unordered_map<Key, uint32_t, KeyHash> seen;
    seen.reserve(keys.size());
    for (size_t i = 0; i < keys.size(); i++)
      remap[i] = seen.emplace(keys[i], (uint32_t)i).first->second;
    benchmark::DoNotOptimize(remap.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_WeldExactHash)->Arg(10000)->Arg(1000000);

}  // namespace
