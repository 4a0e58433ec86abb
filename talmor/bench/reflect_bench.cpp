// Glossy reflection of plane points beside a cube under a white sky: the
// microfacet lobe (roughness 0.4, 64 rays) traced by ShadeTraceReflection
// one ray at a time and in batches of 16 and 64, with adaptive stopping
// off and on, beside RayBatchEvaluate alone on as many rays of the same
// spread (the tracer's floor: traversal without sampling, weighting or
// shading), in reflection rays per second.  Then adaptive stopping under a
// sky with a bright band: 16 rays growing adaptively to at most 64 beside
// a fixed 64, their rays per sample and their RMS error over 256 pixels
// against a 4096-ray estimate of each pixel.
#include <benchmark/benchmark.h>

#include <math.h>

#include <random>
#include <vector>

#include <talmor/shdr.h>

#include "../shdr/shdrint.h"
#include "shadebench.h"

namespace {

ShadeBenchScene *Scene() {
  static ShadeBenchScene *s = new ShadeBenchScene();  // kept for the program
  return s;
}

const float kView[3] = {0.6f, -0.8f, 0.0f};

// Plane points in front of the cube: glossy rays from them hit it or the sky.
const std::vector<float> &Points() {
  static std::vector<float> p = [] {
    std::mt19937 rng(83);
    std::uniform_real_distribution<float> u(-3.0f, -1.5f), w(-1.0f, 1.0f);
    std::vector<float> v;
    for (int i = 0; i < 256; i++)
      v.insert(v.end(), {u(rng), 0.0f, w(rng)});
    return v;
  }();
  return p;
}

// The blurred reflection of a white lobe of Fresnel weight w at the sample.
void TraceWhiteLobe(GV *v, float w) {
  LobeRecord rec;
  LobeRecordInit(v, &rec);
  rec.color[0] = rec.color[1] = rec.color[2] = 1.0f;
  rec.fresnelWeight = w;
  rec.blur = 1;
  ShadeTraceReflection(v, &rec);
}

// Args: batch size (1: one by one), adaptive stopping (0 off, 1 on).
void BM_GlossyReflection(benchmark::State &state) {
  ShadeBenchScene *s = Scene();
  if (!s->ok) {
    state.SkipWithError("the scene was not made");
    return;
  }
  RenderSettings *rs = s->scene.settings;
  rs->batchSize = (int32_t)state.range(0);
  rs->adaptiveThreshold = state.range(1) ? 0.05f : 1.0f;
  const std::vector<float> &p = Points();
  GV *v = s->Hit(&p[0], kView);
  SVPktParms *parms = SVParmsPacket(v);
  memset(parms, 0, sizeof *parms);
  parms->shadingModel = SHADE_BRDF_PRINCIPLED;
  parms->rough = 0.4f;
  parms->reflRays = 64;
  parms->matImportance = 1.0f;
  SVPktPosition *pos = SVPositionPacket(v);
  Bucket *b = s->bucket;
  const int32_t before = b->numReflectionRays;
  size_t i = 0;
  for (auto _ : state) {
    for (int k = 0; k < 3; k++)
      pos->wPos[k] = p[3 * i + k];
    TraceWhiteLobe(v, 1.0f);
    i = (i + 1) & 255;
  }
  const double rays = b->numReflectionRays - before;
  state.counters["rays"] = benchmark::Counter(rays, benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed((int64_t)rays);
}
BENCHMARK(BM_GlossyReflection)->Args({1, 0})->Args({16, 0})->Args({64, 0})->Args({1, 1})->Args({64, 1});

// The same count of rays per point through RayBatchEvaluate alone, in
// batches of the argument's size, spread about the mirror direction.
void BM_RayBatchEvaluate(benchmark::State &state) {
  ShadeBenchScene *s = Scene();
  if (!s->ok) {
    state.SkipWithError("the scene was not made");
    return;
  }
  const int32_t size = (int32_t)state.range(0);
  const std::vector<float> &p = Points();
  std::mt19937 rng(84);
  std::normal_distribution<float> g(0.0f, 0.16f);
  std::vector<float> dirs;
  for (int i = 0; i < 64; i++) {
    float d[3] = {0.6f + g(rng), 0.8f + g(rng), g(rng)};
    d[1] = fabsf(d[1]);
    const float l = sqrtf(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    dirs.insert(dirs.end(), {d[0] / l, d[1] / l, d[2] / l});
  }
  Bucket *b = s->bucket;
  s->Hit(&p[0], kView);
  RayBatch *batch = (RayBatch *)b->rayBatch;
  size_t i = 0;
  int64_t rays = 0;
  for (auto _ : state) {
    GV *v = RayPush(b);
    SVPktRay *r = SVRayPacket(v);
    r->rayFlags = 0x40887u;
    const double o[3] = {p[3 * i], 1e-4, p[3 * i + 2]};
    for (int j = 0; j < 64; j += size) {
      for (int k = 0; k < size; k++)
        RayBatchInitRay(batch, k, o, &dirs[3 * (j + k)], 0.0f);
      RayBatchEvaluate(b, batch, size, v);
    }
    RayPop(b);
    rays += 64;
    i = (i + 1) & 255;
  }
  state.counters["rays"] = benchmark::Counter((double)rays, benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(rays);
}
BENCHMARK(BM_RayBatchEvaluate)->Arg(16)->Arg(64);

// A sky with a band four times brighter where the ray runs toward +x.
KxResult BandSky(XObject, GV *sample) {
  Bucket *b = SVGetBucket(sample);
  const float *d = SVRayPacket(b->depthVectors[b->rayDepth])->direction;
  EnvColorPacket *out = (EnvColorPacket *)SVEnvInfiniteColorPacket(sample);
  const float c = d[0] > 0.75f ? 4.0f : 0.5f;
  out->color[0] = out->color[1] = out->color[2] = c;
  const float one = 1.0f;
  memcpy(&out->word, &one, sizeof one);
  return 0;
}

// One pixel's glossy reflection (red channel) with the given ray count and adaptive threshold.
float Reflect(ShadeBenchScene *s, GV *v, int32_t pixel, int32_t rays, float threshold) {
  Bucket *b = s->bucket;
  b->sampleSeeds[0] = pixel * 31 + 7, b->sampleSeeds[1] = pixel * 79 + 3;
  b->pixelX = pixel, b->pixelY = pixel / 16;
  s->scene.settings->adaptiveThreshold = threshold;
  SVParmsPacket(v)->reflRays = rays;
  SVShadeComponentsPacket(v)->reflection[0] = 0.0f;
  TraceWhiteLobe(v, 0.0f);
  return SVShadeComponentsPacket(v)->reflection[0];
}

// Args: start count, adaptive (0 off, 1 on).
void BM_GlossyAdaptiveError(benchmark::State &state) {
  ShadeBenchScene *s = Scene();
  if (!s->ok) {
    state.SkipWithError("the scene was not made");
    return;
  }
  static XCOMMethod bandMethods[] = {nullptr, nullptr, nullptr, (XCOMMethod)BandSky};
  static XObject band = ShadeBenchSlice("bench.band", bandMethods);
  XObject kept[BUCKET_ENV_SLICES];
  Bucket *b = s->bucket;
  for (int k = 0; k < BUCKET_ENV_SLICES; k++)
    kept[k] = b->envSlices[k], b->envSlices[k] = band;
  const float p[3] = {0.0f, 0.0f, 6.0f};  // far from the cube: only the sky is reflected
  GV *v = s->Hit(p, kView);
  SVPktParms *parms = SVParmsPacket(v);
  memset(parms, 0, sizeof *parms);
  parms->shadingModel = SHADE_BRDF_PRINCIPLED;
  parms->rough = 0.4f;
  parms->matImportance = 1.0f;
  s->scene.settings->batchSize = 1;
  const int32_t rays = (int32_t)state.range(0);
  const float threshold = state.range(1) ? 0.05f : 1.0f;
  static std::vector<float> reference;
  if (reference.empty())
    for (int32_t i = 0; i < 256; i++)
      reference.push_back(Reflect(s, v, i, 4096, 1.0f));
  double sq = 0.0;
  int64_t traced = 0, samples = 0;
  for (auto _ : state) {
    const int32_t before = b->numReflectionRays;
    for (int32_t i = 0; i < 256; i++) {
      const double e = Reflect(s, v, i, rays, threshold) - reference[i];
      sq += e * e;
    }
    traced += b->numReflectionRays - before;
    samples += 256;
  }
  for (int k = 0; k < BUCKET_ENV_SLICES; k++)
    b->envSlices[k] = kept[k];
  state.counters["rays"] = samples ? (double)traced / samples : 0.0;
  state.counters["rms"] = samples ? sqrt(sq / samples) : 0.0;
  state.SetItemsProcessed(samples);
}
BENCHMARK(BM_GlossyAdaptiveError)->Args({16, 1})->Args({64, 0})->Args({32, 0})->Args({16, 0});

}  // namespace
