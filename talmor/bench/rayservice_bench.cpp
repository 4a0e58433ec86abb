// What a shader or plug-in pays to trace a ray through the ray-cast service:
// EvaluateRay through the "raycast2" method table (and through the legacy
// "raycast" table's forwarder), beside RayEvaluate called directly on the
// same level with the same flags, and beside Embree's rtcIntersect1, on the
// same 64 x 64 camera rays over the cube on a plane; time per ray.  The
// service and RayEvaluate fill the hit's full detail (position, normals),
// Embree the distance and barycentrics only.
#include <benchmark/benchmark.h>

#include <embree3/rtcore.h>
#include <math.h>
#include <string.h>

#include <vector>

#include <brevik/ckpt.h>
#include <brevik/xcom.h>
#include <talmor/raytrace.h>
#include <talmor/svec.h>

#include "../raytrace/raytrace_private.h"
#include "../tests/support/tracebench.h"
#include "shadebench.h"

namespace {

constexpr int kSide = 64, kRays = kSide * kSide;
// The flags the service's EvaluateRay traces with: a camera ray, surfaces,
// clipping, the full hit detail.
constexpr uint32_t kServiceFlags = RAYf_CAMERA | 0x100u | RAYf_CLIP | RAYf_SURFACES;

struct ServiceScene {
  TraceBenchScene scene;
  LgtCache lights{};
  VolCache volumes{};
  Bucket *b = nullptr;
  XObject cast2 = nullptr, legacy = nullptr;
  std::vector<float> dirs;  // kRays unit directions
};

ServiceScene *Scene() {
  static ServiceScene *g = nullptr;
  if (g)
    return g;
  if (!StartShadeBench())
    return nullptr;
  if (!OPAL_CkptData())
    CkptInitialize();
  ServiceScene *s = new ServiceScene();
  if (CKPT_BEGIN())
    return nullptr;
  s->scene.Build(0);
  s->scene.ReadyForBuckets();
  s->b = s->scene.NewBucket(&s->lights, &s->volumes);
  s->cast2 = SVGetRaycast(s->b->depthVectors[0]);
  CkptEnd();
  GUID iid;
  if (!s->cast2 || !GUIDDecode(&iid, RAYCAST_IID_TEXT))
    return nullptr;
  s->legacy = XObjectQuery(s->cast2, &iid);
  for (int y = 0; y < kSide; y++)
    for (int x = 0; x < kSide; x++) {
      float d[3];
      s->scene.Pixel(kSide, x, y, d);
      const float l = sqrtf(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
      for (float c : d)
        s->dirs.push_back(c / l);
    }
  g = s;
  return g;
}

void PerRay(benchmark::State &state, int hits) {
  state.counters["time/ray"] = benchmark::Counter(
      (double)kRays, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["hits"] = hits;
}

// EvaluateRay through the method table on a level pushed through it:
// range 0 the "raycast2" table, 1 the legacy "raycast" one.
void BM_ServiceEvaluateRay(benchmark::State &state) {
  ServiceScene *s = Scene();
  if (!s || !s->legacy) {
    state.SkipWithError("the render system did not start");
    return;
  }
  const bool legacy = state.range(0) == 1;
  XObject obj = legacy ? s->legacy : s->cast2, v = s->b->depthExports[0];
  s->b->rayDepth = 0;
  if (!RAYCAST2_CALL(s->cast2, PushRay)(s->cast2, v)) {
    state.SkipWithError("no ray level");
    return;
  }
  const double o[3] = {s->scene.cam[0], s->scene.cam[1], s->scene.cam[2]};
  int hits = 0;
  for (auto _ : state) {
    hits = 0;
    for (int r = 0; r < kRays; r++) {
      const float *d = &s->dirs[3 * r];
      const float t = legacy ? RAYCAST_CALL(obj, EvaluateRay)(obj, v, o, d)
                             : RAYCAST2_CALL(obj, EvaluateRay)(obj, v, o, d);
      hits += t > 0.0f;
    }
    benchmark::DoNotOptimize(hits);
  }
  RAYCAST2_CALL(s->cast2, PopRay)(s->cast2, v);
  PerRay(state, hits);
}
BENCHMARK(BM_ServiceEvaluateRay)->Arg(0)->Arg(1);

// RayEvaluate on the same rays, filled into the level as the service fills it.
void BM_DirectRayEvaluate(benchmark::State &state) {
  ServiceScene *s = Scene();
  if (!s) {
    state.SkipWithError("the render system did not start");
    return;
  }
  s->b->rayDepth = 0;
  GV *level = RayPush(s->b);
  if (!level) {
    state.SkipWithError("no ray level");
    return;
  }
  SVPktRay *ray = SVRayPacket(level);
  int hits = 0;
  for (auto _ : state) {
    hits = 0;
    for (int r = 0; r < kRays; r++) {
      const float *d = &s->dirs[3 * r];
      for (int k = 0; k < 3; k++)
        ray->origin[k] = s->scene.cam[k], ray->direction[k] = d[k];
      ray->nearDistance = 0.0f;
      ray->rayFlags = kServiceFlags;
      hits += RayEvaluate(s->b, level) > 0.0f;
    }
    benchmark::DoNotOptimize(hits);
  }
  RayPop(s->b);
  PerRay(state, hits);
}
BENCHMARK(BM_DirectRayEvaluate);

// rtcIntersect1 on the same triangles and rays.
void BM_EmbreeIntersect1(benchmark::State &state) {
  ServiceScene *s = Scene();
  if (!s) {
    state.SkipWithError("the render system did not start");
    return;
  }
  int hits = 0;
  for (auto _ : state) {
    hits = 0;
    for (int r = 0; r < kRays; r++) {
      const float *d = &s->dirs[3 * r];
      RTCIntersectContext ctx;
      rtcInitIntersectContext(&ctx);
      RTCRayHit rh = {};
      rh.ray.org_x = s->scene.cam[0], rh.ray.org_y = s->scene.cam[1], rh.ray.org_z = s->scene.cam[2];
      rh.ray.dir_x = d[0], rh.ray.dir_y = d[1], rh.ray.dir_z = d[2];
      rh.ray.tnear = 0.0f;
      rh.ray.tfar = INFINITY;
      rh.ray.mask = 0xFFFFFFFF;
      rh.hit.geomID = RTC_INVALID_GEOMETRY_ID;
      rtcIntersect1(s->scene.scene, &ctx, &rh);
      hits += rh.hit.geomID != RTC_INVALID_GEOMETRY_ID;
    }
    benchmark::DoNotOptimize(hits);
  }
  PerRay(state, hits);
}
BENCHMARK(BM_EmbreeIntersect1);

}  // namespace
