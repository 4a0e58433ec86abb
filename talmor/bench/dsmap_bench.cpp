// Deep shadow maps beside the shadow rays they stand in for, on the cube on
// a plane (scene 0) lit by a spot light 8 above it looking down: lookups
// (DSMapRayEvaluate) at random points of the plane on 1 and 8 threads, in
// a warm map (every pixel computed) and in a cold one (1024 x 1024 pixels,
// so nearly every lookup computes its pixels on demand); the time a
// pixel's computation holds the volume lock (DSMapSetVRay of a volume ray
// of the cube's two faces); beside our traced shadow ray (RayEvaluate,
// opacity and shadow flags) and Embree's rtcOccluded1 of the same rays.
#include <benchmark/benchmark.h>

#include <embree3/rtcore.h>
#include <math.h>
#include <string.h>

#include <random>
#include <vector>

#include <brevik/ckpt.h>
#include <talmor/raytrace.h>
#include <talmor/rndjob.h>
#include <talmor/rndr.h>
#include <talmor/svec.h>
#include <talmor/tblx.h>

#include "../raytrace/raytrace_private.h"
#include "../tests/support/tracebench.h"
#include "shadebench.h"

namespace {

const float kLight[3] = {0, 0, 8}, kFirst[3] = {1, 0, 0}, kSecond[3] = {0, -1, 0}, kThird[3] = {0, 0, -1};
constexpr int kWorkers = 8;

struct ShadowScene {
  TraceBenchScene scene;
  LgtCache lights{};
  VolCache volumes{};
  Bucket *buckets[kWorkers] = {};
  DSMap *warm = nullptr;
};

DSMap *NewMap(int32_t res) {
  DSMap *map = DSMapCreate(nullptr, res, 0, 0);
  DSMapSetTransform(map, kLight, kFirst, kSecond, kThird, 0.75f);
  return map;
}

// A random point of the plane inside the light's cone, on a level of b
// pushed for it with its light source packet; the level is popped by the caller.
GV *Point(Bucket *b, std::mt19937 &rng, double p[3]) {
  std::uniform_real_distribution<double> u(-4.5, 4.5);
  p[0] = u(rng), p[1] = u(rng), p[2] = 0.0;
  b->rayDepth = 0;
  GV *lv = RayPush(b);
  LightSourcePacket *src = (LightSourcePacket *)SVLightSourcePacket(lv);
  double d[3], len = 0;
  for (int k = 0; k < 3; k++)
    d[k] = p[k] - kLight[k], len += d[k] * d[k];
  len = sqrt(len);
  for (int k = 0; k < 3; k++)
    src->direction[k] = (float)(d[k] / len);
  src->distance = (float)len;
  return lv;
}

ShadowScene *Scene() {
  static ShadowScene *s = [] {
    if (!OPAL_CkptData())
      CkptInitialize();
    if (!StartShadeBench() || CKPT_BEGIN())
      return (ShadowScene *)nullptr;
    ShadowScene *g = new ShadowScene();
    g->scene.Build(0);
    TraceScene *ts = g->scene.ours;
    ts->cache.packedNodes = ts->topNodes;
    ts->cache.packedSurfaces = (GeoSurface **)ts->topItems.data();
    ts->settings->rayOffset = 1e-5f;
    ts->settings->rayDepth = ts->settings->reflDepth = ts->settings->refrDepth = 4;
    for (Bucket *&b : g->buckets) {
      b = new Bucket();
      b->settings = ts->settings;
      b->geometryCache = &ts->cache;
      b->lightCache = &g->lights;
      b->volumeCache = &g->volumes;
      BucketCreateSampleVectors(b);
    }
    g->warm = NewMap(256);
    // Warmed by one lookup through every pixel's own ray.
    for (int32_t y = 0; y < 256; y++)
      for (int32_t x = 0; x < 256; x++) {
        double o[3];
        float d[3];
        DSMapPixelToRay(g->warm, (float)x, (float)y, 0, o, d);
        const double t = (0.0 - o[2]) / d[2];  // where the pixel's ray meets the plane
        Bucket *b = g->buckets[0];
        b->rayDepth = 0;
        GV *lv = RayPush(b);
        LightSourcePacket *src = (LightSourcePacket *)SVLightSourcePacket(lv);
        for (int k = 0; k < 3; k++)
          src->direction[k] = d[k];
        src->distance = (float)t;
        DSMapRayEvaluate(g->warm, lv, 0.0f);
        RayPop(b);
      }
    CkptEnd();
    return g;
  }();
  return s;
}

// The scene for a benchmark thread (its checkpoint block made), or null with the run marked failed.
ShadowScene *Worker(benchmark::State &state) {
  if (!OPAL_CkptData())
    CkptInitialize();
  ShadowScene *g = Scene();
  if (!g)
    state.SkipWithError("the render system did not start");
  return g;
}

// The cold map of a run, made before its threads start and destroyed after.
DSMap *gCold = nullptr;
void MakeCold(const benchmark::State &) {
  if (!OPAL_CkptData())
    CkptInitialize();
  if (Scene())
    gCold = NewMap(1024);
}
void DropCold(const benchmark::State &) {
  DSMapDestroy(gCold, 0);
  gCold = nullptr;
}

void Lookups(benchmark::State &state, bool cold) {
  ShadowScene *g = Worker(state);
  if (!g)
    return;
  Bucket *b = g->buckets[state.thread_index()];
  std::mt19937 rng(7 + state.thread_index());
  for (auto _ : state) {
    double p[3];
    GV *lv = Point(b, rng, p);
    benchmark::DoNotOptimize(DSMapRayEvaluate(cold ? gCold : g->warm, lv, 0.0f));
    RayPop(b);
  }
  state.SetItemsProcessed(state.iterations());
}
void BM_DSMapLookupWarm(benchmark::State &state) { Lookups(state, false); }
void BM_DSMapLookupCold(benchmark::State &state) { Lookups(state, true); }
BENCHMARK(BM_DSMapLookupWarm)->Threads(1)->Threads(kWorkers)->UseRealTime();
BENCHMARK(BM_DSMapLookupCold)
    ->Setup(MakeCold)
    ->Teardown(DropCold)
    ->Threads(1)
    ->Threads(kWorkers)
    ->UseRealTime()
    ->Iterations(20000);

// What a pixel's computation holds the volume lock for: its curve from a
// volume ray of two surfaces (the cube's top and bottom), each on a new pixel.
void BM_DSMapLockHold(benchmark::State &state) {
  if (!Scene()) {
    state.SkipWithError("the render system did not start");
    return;
  }
  VRay *v = VRayCreate();
  VRaySurface s{};
  s.distance = 6.0, s.transparency[0] = s.transparency[1] = s.transparency[2] = 0.0;
  VRayAddSurface(v, &s);
  s.distance = 8.0;
  VRayAddSurface(v, &s);
  DSMap *map = NewMap(1024);
  int64_t i = 0;
  for (auto _ : state) {
    if (i == 1024 * 1024) {
      state.PauseTiming();
      DSMapDestroy(map, 0);
      map = NewMap(1024);
      i = 0;
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(DSMapSetVRay(map, v, (int32_t)(i % 1024), (int32_t)(i / 1024), 0));
    i++;
  }
  DSMapDestroy(map, 0);
  VRayDestroy(v);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DSMapLockHold);

// Our traced shadow ray from the point to the light.
void BM_TracedShadowRay(benchmark::State &state) {
  ShadowScene *g = Worker(state);
  if (!g)
    return;
  Bucket *b = g->buckets[state.thread_index()];
  std::mt19937 rng(7 + state.thread_index());
  for (auto _ : state) {
    double p[3];
    GV *lv = Point(b, rng, p);
    const LightSourcePacket *src = (const LightSourcePacket *)SVLightSourcePacket(lv);
    SVPktRay *r = SVRayPacket(lv);
    for (int k = 0; k < 3; k++)
      r->origin[k] = p[k], r->direction[k] = -src->direction[k];
    r->nearDistance = 1e-4f;
    r->farDistance = src->distance;
    r->rayFlags = RAYf_SURFACES | RAYf_OPACITY | RAYf_SHADOW;
    benchmark::DoNotOptimize(RayEvaluate(b, lv));
    RayPop(b);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TracedShadowRay)->Threads(1)->Threads(kWorkers)->UseRealTime();

// Embree's occlusion test of the same rays.
void BM_EmbreeShadowRay(benchmark::State &state) {
  ShadowScene *g = Scene();
  if (!g) {
    state.SkipWithError("the render system did not start");
    return;
  }
  RTCIntersectContext context;
  rtcInitIntersectContext(&context);
  std::mt19937 rng(7 + state.thread_index());
  std::uniform_real_distribution<double> u(-4.5, 4.5);
  for (auto _ : state) {
    const float p[3] = {(float)u(rng), (float)u(rng), 0.0f};
    float d[3], len = 0;
    for (int k = 0; k < 3; k++)
      d[k] = kLight[k] - p[k], len += d[k] * d[k];
    len = sqrtf(len);
    RTCRay ray;
    ray.org_x = p[0], ray.org_y = p[1], ray.org_z = p[2];
    ray.dir_x = d[0] / len, ray.dir_y = d[1] / len, ray.dir_z = d[2] / len;
    ray.tnear = 1e-4f, ray.tfar = len, ray.time = 0.0f, ray.mask = ~0u, ray.flags = 0, ray.id = 0;
    rtcOccluded1(g->scene.scene, &context, &ray);
    benchmark::DoNotOptimize(ray.tfar);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EmbreeShadowRay)->Threads(1)->Threads(kWorkers)->UseRealTime();

}  // namespace
