// Deep shadow maps beside the shadow rays they stand in for, lit by a spot
// light 8 above the plane looking down, on two scenes: the cube on a
// plane (scene 0, 7 quads) and the same under a canopy of 4000 leaves
// (scene 2).  Lookups (DSMapRayEvaluate) at points of the plane visited
// bucket by bucket, as a render shades them, on 1 and 8 threads (each
// thread on its own buckets), in a warm map (every pixel computed) and in
// a cold one (1024 x 1024 pixels, so nearly every lookup computes its
// pixels on demand); the time a pixel's computation holds the volume lock
// (DSMapSetVRay of a volume ray of the cube's two faces); beside our
// traced shadow ray (RayEvaluate, opacity and shadow flags) and Embree's
// rtcOccluded1 of the same rays.
#include <benchmark/benchmark.h>

#include <embree3/rtcore.h>
#include <math.h>
#include <string.h>

#include <mutex>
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

// Points of the plane inside the light's cone, on a 512 x 512 grid over
// -4.5 ... 4.5 visited in 16 x 16 buckets, row by row inside a bucket; a
// thread starts on its own bucket.
struct Walk {
  int64_t i;
  explicit Walk(int thread) : i((int64_t)thread * 16 * 16 * 131) {}
  void Next(double p[3]) {
    const int64_t k = i++ % (512 * 512), bucket = k / 256, at = k % 256;
    const int64_t x = bucket % 32 * 16 + at % 16, y = bucket / 32 * 16 + at / 16;
    p[0] = -4.5 + 9.0 * ((double)x + 0.5) / 512, p[1] = -4.5 + 9.0 * ((double)y + 0.5) / 512, p[2] = 0.0;
  }
};

// The level of b pushed for point p with its light source packet; popped by the caller.
GV *Point(Bucket *b, const double p[3]) {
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

ShadowScene *Build(int which) {
  if (!OPAL_CkptData())
    CkptInitialize();
  if (!StartShadeBench() || CKPT_BEGIN())
    return (ShadowScene *)nullptr;
  ShadowScene *g = new ShadowScene();
  g->scene.Build(which);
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
}

// Scene 0 or 2, made on first use.
ShadowScene *Scene(int which) {
  static ShadowScene *scenes[3] = {};
  static std::once_flag once[3];
  std::call_once(once[which], [which] { scenes[which] = Build(which); });
  return scenes[which];
}

// The scene of a run for a benchmark thread (its checkpoint block made), or null with the run marked failed.
ShadowScene *Worker(benchmark::State &state) {
  if (!OPAL_CkptData())
    CkptInitialize();
  ShadowScene *g = Scene((int)state.range(0));
  if (!g)
    state.SkipWithError("the render system did not start");
  return g;
}

// The cold map of a run, made before its threads start and destroyed after.
DSMap *gCold = nullptr;
void MakeCold(const benchmark::State &state) {
  if (!OPAL_CkptData())
    CkptInitialize();
  if (Scene((int)state.range(0)))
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
  Walk walk(state.thread_index());
  for (auto _ : state) {
    double p[3];
    walk.Next(p);
    GV *lv = Point(b, p);
    benchmark::DoNotOptimize(DSMapRayEvaluate(cold ? gCold : g->warm, lv, 0.0f));
    RayPop(b);
  }
  state.SetItemsProcessed(state.iterations());
}
void BM_DSMapLookupWarm(benchmark::State &state) { Lookups(state, false); }
void BM_DSMapLookupCold(benchmark::State &state) { Lookups(state, true); }
BENCHMARK(BM_DSMapLookupWarm)->Arg(0)->Arg(2)->Threads(1)->Threads(kWorkers)->UseRealTime();
BENCHMARK(BM_DSMapLookupCold)
    ->Arg(0)
    ->Arg(2)
    ->Setup(MakeCold)
    ->Teardown(DropCold)
    ->Threads(1)
    ->Threads(kWorkers)
    ->UseRealTime()
    ->Iterations(20000);

// What a pixel's computation holds the volume lock for: its curve from a
// volume ray of two surfaces (the cube's top and bottom), each on a new pixel.
void BM_DSMapLockHold(benchmark::State &state) {
  if (!Scene(0)) {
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
  Walk walk(state.thread_index());
  for (auto _ : state) {
    double p[3];
    walk.Next(p);
    GV *lv = Point(b, p);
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
BENCHMARK(BM_TracedShadowRay)->Arg(0)->Arg(2)->Threads(1)->Threads(kWorkers)->UseRealTime();

// Embree's occlusion test of the same rays.
void BM_EmbreeShadowRay(benchmark::State &state) {
  ShadowScene *g = Scene((int)state.range(0));
  if (!g) {
    state.SkipWithError("the render system did not start");
    return;
  }
  RTCIntersectContext context;
  rtcInitIntersectContext(&context);
  Walk walk(state.thread_index());
  for (auto _ : state) {
    double q[3];
    walk.Next(q);
    const float p[3] = {(float)q[0], (float)q[1], 0.0f};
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
BENCHMARK(BM_EmbreeShadowRay)->Arg(0)->Arg(2)->Threads(1)->Threads(kWorkers)->UseRealTime();

}  // namespace
