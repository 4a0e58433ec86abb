// Glossy reflection of plane points beside a cube under a white sky: the
// microfacet lobe (roughness 0.4, 64 rays) traced by ShadeTraceReflection
// one ray at a time and in batches of 16 and 64, with adaptive stopping
// off and on, beside RayBatchEvaluate alone on as many rays of the same
// spread (the tracer's floor: traversal without sampling, weighting or
// shading), in reflection rays per second.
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
    LobeRecord rec;
    LobeRecordInit(v, &rec);
    rec.color[0] = rec.color[1] = rec.color[2] = 1.0f;
    rec.fresnelWeight = 1.0f;
    rec.blur = 1;
    ShadeTraceReflection(v, &rec);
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

}  // namespace
