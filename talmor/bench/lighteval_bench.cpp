// Light evaluation of plane points beside a cube: LightEvaluate without a
// shadow ray (the light's placement and shader alone) and with one,
// beside a bare RayEvaluate of the same shadow rays (what a caller tracing
// its own shadow rays would pay), in nanoseconds per light sample; and
// DiffuseIllumination of the same points with one light, on 1 to 8
// threads (each its own bucket and scene; every call draws eight numbers
// from the one process-wide FRandom), beside the same draws alone from
// FRandom and from a thread-local NextRandom state, which shows what
// sharing the generator costs.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include <brevik/elist.h>
#include <talmor/shdr.h>

#include "shadebench.h"

namespace {

ShadeBenchScene *Scene() {
  static ShadeBenchScene *s = new ShadeBenchScene();  // kept for the program
  return s;
}

// Plane points around the cube, half of them in its shadow.
const std::vector<float> &Points() {
  static std::vector<float> p = [] {
    std::mt19937 rng(82);
    std::uniform_real_distribution<float> u(-4.0f, 4.0f);
    std::vector<float> v;
    for (int i = 0; i < 4096; i++)
      v.insert(v.end(), {u(rng), 0.0f, u(rng)});
    return v;
  }();
  return p;
}

void Evaluate(benchmark::State &state, int32_t shadType) {
  ShadeBenchScene *s = Scene();
  if (!s->ok) {
    state.SkipWithError("the scene was not made");
    return;
  }
  s->light.shadType = shadType;
  const std::vector<float> &p = Points();
  const float up[3] = {0, 1, 0}, down[3] = {0, -1, 0};
  GV *v = s->Hit(&p[0], down);
  size_t i = 0;
  int lit = 0;
  for (auto _ : state) {
    float cosine;
    lit += LightEvaluate(&s->light, 0, v, &p[3 * i], up, &cosine);
    i = (i + 1) & 4095;
  }
  benchmark::DoNotOptimize(lit);
  state.counters["lit"] = benchmark::Counter(lit, benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations());
}

void BM_LightEvaluateNoShadow(benchmark::State &state) { Evaluate(state, 0); }
BENCHMARK(BM_LightEvaluateNoShadow);

void BM_LightEvaluateShadowRay(benchmark::State &state) { Evaluate(state, 1); }
BENCHMARK(BM_LightEvaluateShadowRay);

// The same shadow rays through RayEvaluate alone: pushed, filled and popped.
void BM_RayEvaluateShadowRays(benchmark::State &state) {
  ShadeBenchScene *s = Scene();
  if (!s->ok) {
    state.SkipWithError("the scene was not made");
    return;
  }
  const std::vector<float> &p = Points();
  std::vector<float> dirs, dist;
  for (size_t i = 0; i < 4096; i++) {
    float d[3], l = 0;
    for (int k = 0; k < 3; k++)
      d[k] = s->light.pos[k] - p[3 * i + k], l += d[k] * d[k];
    l = sqrtf(l);
    dirs.insert(dirs.end(), {d[0] / l, d[1] / l, d[2] / l});
    dist.push_back(l);
  }
  const float down[3] = {0, -1, 0};
  s->Hit(&p[0], down);
  Bucket *b = s->bucket;
  size_t i = 0;
  int blocked = 0;
  for (auto _ : state) {
    GV *v = RayPush(b);
    SVPktRay *r = SVRayPacket(v);
    for (int k = 0; k < 3; k++)
      r->origin[k] = p[3 * i + k], r->direction[k] = dirs[3 * i + k];
    r->nearDistance = 0.0f;
    r->farDistance = dist[i];
    r->rayFlags = 0x2048Bu;
    blocked += RayEvaluate(b, v) > 0.0f;
    RayPop(b);
    i = (i + 1) & 4095;
  }
  benchmark::DoNotOptimize(blocked);
  state.counters["lit"] = benchmark::Counter((double)state.iterations() - blocked, benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RayEvaluateShadowRays);

// The direct diffuse estimate of one light (four draws, one evaluation) with its shadow ray.
void BM_DiffuseIllumination(benchmark::State &state) {
  static thread_local ShadeBenchScene *own = nullptr;
  if (!OPAL_CkptData())
    CkptInitialize();  // a benchmark thread of its own
  if (!own)
    own = state.thread_index() == 0 && state.threads() == 1 ? Scene() : new ShadeBenchScene();
  ShadeBenchScene *s = own;
  if (!s->ok) {
    state.SkipWithError("the scene was not made");
    return;
  }
  s->light.shadType = 1;
  s->scene.settings->directSamples = 4;
  float m = 1.0f;
  memcpy(&s->plane->sfValues[1], &m, sizeof m);
  const std::vector<float> &p = Points();
  const float down[3] = {0, -1, 0};
  GV *v = s->Hit(&p[0], down);
  SVPktPosition *pos = SVPositionPacket(v);
  size_t i = 0;
  float rgb[3] = {0, 0, 0};
  for (auto _ : state) {
    for (int k = 0; k < 3; k++)
      pos->wPos[k] = p[3 * i + k];
    DiffuseIllumination(v, rgb);
    i = (i + 1) & 4095;
  }
  benchmark::DoNotOptimize(rgb);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DiffuseIllumination)->ThreadRange(1, 8)->UseRealTime();

// Eight draws a call, as DiffuseIllumination makes with one light and four samples.
void BM_FRandomShared(benchmark::State &state) {
  float sum = 0.0f;
  for (auto _ : state)
    for (int k = 0; k < 8; k++)
      sum += FRandom();
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FRandomShared)->ThreadRange(1, 8)->UseRealTime();

void BM_NextRandomLocal(benchmark::State &state) {
  int32_t seed = 1 + state.thread_index();
  float sum = 0.0f;
  for (auto _ : state)
    for (int k = 0; k < 8; k++)
      sum += NextRandom(&seed);
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NextRandomLocal)->ThreadRange(1, 8)->UseRealTime();

}  // namespace
