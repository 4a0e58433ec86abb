// Buckets: an output-mask lookup in a list of 2, 4, 16 and 64 keys beside
// std::lower_bound on a sorted std::vector of pairs, and the per-frame
// set-up of the buckets (shared environment slices and the sample vectors
// of every depth) for 8 and 64 workers, beside building the pixel filter's
// weight table.  Per worker the set-up should stay a small part of the
// frame's render time.
#include <stdint.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include <brevik/config.h>
#include <brevik/exotype.h>
#include <brevik/image.h>
#include <brevik/xcom.h>
#include <talmor/rndjob.h>
#include <talmor/rndr.h>
#include <talmor/svec.h>
#include <talmor/tblx.h>

#include "../rndr/geocache_private.h"
#include "scenebench.h"

namespace {

// Keys spread over one block, looked up in a pseudo-random order.
struct MaskKeys {
  // The keys are addresses inside this block, so it must not be resized while they are in use.
  std::vector<char> block = std::vector<char>(4096);
  std::vector<void *> keys;
  // Key i sits at offset 61i modulo 4096. For 64 keys the last offset is 63 x 61 = 3843, so none
  // wraps and all keys are distinct.
  explicit MaskKeys(int n) {
    for (int i = 0; i < n; i++)
      keys.push_back(&block[(size_t)i * 61 % block.size()]);
  }
  void *Next(uint32_t *seed) const {
    *seed = *seed * 1664525u + 1013904223u;
    // The low bits of such a generator repeat after a few steps: the lowest two have a period of
    // 4, which would make a list of 4 keys cycle in a fixed order. Dropping eight bits first
    // avoids that.
    return keys[(*seed >> 8) % keys.size()];
  }
};

void BM_OutputMaskLookup(benchmark::State &state) {
  StartSceneBench();
  const int n = (int)state.range(0);
  MaskKeys k(n);
  std::unique_ptr<Bucket> bucket(new Bucket());
  // A nonzero result is the error path, reached when setting a mask raises; the benchmark is then
  // skipped.
  if (CKPT_BEGIN()) {
    state.SkipWithError("set failed");
    return;
  }
  for (int i = 0; i < n; i++)
    BucketSetOutputMask(bucket.get(), k.keys[i], (float)i);
  CkptEnd();
  char hit = 0;
  uint32_t seed = 1;
  float sum = 0.0f;
  for (auto _ : state) {
    // The looked-up keys are the ones set above, so this measures hits.
    sum += BucketGetOutputMask(bucket.get(), &hit, k.Next(&seed), 11);
    benchmark::DoNotOptimize(sum);
  }
  BucketFreeOutputMasks(&bucket->outputMasks[0]);
}
BENCHMARK(BM_OutputMaskLookup)->Arg(2)->Arg(4)->Arg(16)->Arg(64);

void BM_SortedVectorLookup(benchmark::State &state) {
  const int n = (int)state.range(0);
  MaskKeys k(n);
  std::vector<std::pair<void *, float>> list;
  for (int i = 0; i < n; i++)
    list.emplace_back(k.keys[i], (float)i);
  // std::lower_bound needs the list in ascending key order.
  std::sort(list.begin(), list.end());
  uint32_t seed = 1;
  float sum = 0.0f;
  for (auto _ : state) {
    void *key = k.Next(&seed);
    auto it = std::lower_bound(list.begin(), list.end(), key,
                               [](const std::pair<void *, float> &e, void *x) { return e.first < x; });
    // lower_bound yields the first key not less than the wanted one, so the equality test tells a
    // hit from a larger neighbour.
    sum += it != list.end() && it->first == key ? it->second : 0.0f;
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_SortedVectorLookup)->Arg(2)->Arg(4)->Arg(16)->Arg(64);

// The render system and a Tableau with one environment, made once.
struct Frame {
  Tableau *tableau = nullptr;
  GeoCache geo{};
  LgtCache lights{};
  VolCache volumes{};
  std::unique_ptr<RenderSettings> settings{new RenderSettings()};
  // Set as the last step, so it is true only when the whole frame was made.
  bool ok = false;
};

// The tableau pointer marks the frame as made. If a start-up call fails, it is still null and the
// next call tries again; if a later step raises, the half-made frame is returned with ok false,
// which the caller must check.
Frame &TheFrame() {
  static Frame f;
  if (f.tableau)
    return f;
  StartSceneBench();
  if (!XCOMStartup() || !ExoTypeStartup() || !ImageStartup() || !SVecStartup() || !PortsStartup() ||
      !ConfigStartup() || !RenderStartup())
    return f;
  if (CKPT_BEGIN())
    return f;
  f.tableau = TableauCreate(0.0f, 1.0f);
  XObject env = LShaderAllocate("sample", NULL, NULL, NULL);
  const int32_t visible[4] = {1, 1, 1, 1};
  const EnvColorPacket colour = {{0.2f, 0.3f, 0.4f}, 0};
  LShaderAddStatic(env, 1, "environment.visibility", visible, sizeof visible);
  LShaderAddStatic(env, 1, "environment.color", &colour, sizeof colour);
  TableauAddElement(f.tableau, NULL, env);
  // Drops the local reference once the environment has been added to the tableau.
  XObjectRelease(env);
  for (XObject *t : {&f.geo.vtype, &f.lights.vtype, &f.volumes.vtype})
    *t = VTypeAllocate("sample");
  f.geo.slotCount = 4;
  f.lights.nSources = 8;
  f.settings->extraVertexFeatures = 1;
  CkptEnd();
  f.ok = true;
  return f;
}

void BM_FrameBucketSetup(benchmark::State &state) {
  Frame &f = TheFrame();
  if (!f.ok) {
    state.SkipWithError("the render system did not start");
    return;
  }
  const int workers = (int)state.range(0);
  std::vector<std::unique_ptr<Bucket>> buckets;
  for (int i = 0; i < workers; i++)
    buckets.emplace_back(new Bucket());
  for (auto _ : state) {
    if (CKPT_BEGIN()) {
      state.SkipWithError("set-up failed");
      break;
    }
    // Each bucket receives the result of the call for the bucket before it, and the first receives
    // null; this chain is how the workers come to share slices.
    Bucket *previous = NULL;
    for (int i = 0; i < workers; i++) {
      Bucket *b = buckets[i].get();
      previous = BucketAllocEnvSlice(b, previous, f.tableau);
      // The settings and caches belong to the frame and are only borrowed. They are filled in
      // before the sample vectors are created.
      b->settings = f.settings.get();
      b->workerIndex = i;
      b->geometryCache = &f.geo;
      b->lightCache = &f.lights;
      b->volumeCache = &f.volumes;
      BucketCreateSampleVectors(b);
    }
    CkptEnd();
    // The release lies inside the timed loop as well, so the reported time covers set-up and
    // tear-down. Sample vectors go first, then the slices, the reverse of how they were made.
    for (auto &b : buckets) {
      BucketDestroySampleVectors(b.get());
      BucketFreeEnvSlice(b.get());
    }
  }
  // The two flags together turn the worker count into seconds per worker: with 8 workers and 2 ms
  // per iteration the counter shows 0.002 / 8 = 0.00025.
  state.counters["perWorker"] =
      benchmark::Counter((double)workers, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FrameBucketSetup)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond);

void BM_FrameFilterWeights(benchmark::State &state) {
  std::unique_ptr<RenderSettings> s(new RenderSettings());
  s->filter = 2;
  s->aaSamples = 8;
  for (auto _ : state) {
    RenderSettingsInitWeights(s.get());
    // Using one entry of the table keeps the compiler from treating the weights as unused.
    benchmark::DoNotOptimize(s->filterWeights[2080][12]);
  }
}
BENCHMARK(BM_FrameFilterWeights)->Unit(benchmark::kMillisecond);

}  // namespace
