// Volumes along rays and the cost of an evaluated ray: VolCacheEvalClipping
// over 1, 4 and 16 sphere clipping volumes of a real volume cache (each
// answered through its element's interface) beside the same sphere tests
// in a plain loop, and RayEvaluate of a ray that meets nothing in an empty
// geometry cache (query set-up, the walk, the miss path) beside Embree's
// rtcIntersect1 on an empty committed scene, in nanoseconds per query.
#include <benchmark/benchmark.h>

#include <embree3/rtcore.h>
#include <math.h>

#include <random>
#include <vector>

#include <brevik/ckpt.h>
#include <brevik/config.h>
#include <brevik/exotype.h>
#include <brevik/image.h>
#include <brevik/port.h>
#include <talmor/raytrace.h>
#include <talmor/rndjob.h>
#include <talmor/rndr.h>
#include <talmor/svec.h>

#include "../tests/support/fakevolume.h"
#include "../tests/support/tracescene.h"
#include "scenebench.h"

namespace {

using fakevolume::FakeVolume;

bool StartRender() {
  static int started = -1;
  if (started < 0) {
    StartSceneBench();
    started = XCOMStartup() && ExoTypeStartup() && ImageStartup() && SVecStartup() && PortsStartup() &&
              ConfigStartup() && RenderStartup();
  }
  return started == 1;
}

// A volume cache over n sphere clipping volumes, a sample vector, and points to test.
struct Clippers {
  Tableau *tableau = nullptr;
  VolCache cache{};
  RenderSettings frame{};
  std::vector<FakeVolume> spheres;
  GV *vector = nullptr;
  XObject handle = nullptr;
  std::vector<double> points;
  bool ok = false;
  explicit Clippers(int n) : spheres((size_t)n) {
    if (!StartRender() || CKPT_BEGIN())
      return;
    std::mt19937 rng(77);
    std::uniform_real_distribution<double> u(-2, 2), rad(0.2, 0.8);
    tableau = TableauCreate(0.0f, 1.0f);
    XObject shader = LShaderAllocate("sample", NULL, NULL, NULL);
    static const LShaderLayerFuncs funcs = {};
    LShaderAddLayer(shader, 1, &funcs, "volume", 0, NULL);
    LShaderAddPacket(shader, "sample.density", VTYPE_WRITE);
    LShaderAddPacket(shader, "sample.volume", VTYPE_WRITE);
    for (FakeVolume &v : spheres) {
      v.roles = 2;
      v.radius = rad(rng);
      for (int k = 0; k < 3; k++) {
        v.centre[k] = u(rng);
        v.box[k] = (float)(v.centre[k] - v.radius), v.box[k + 3] = (float)(v.centre[k] + v.radius);
      }
      XObject o = XObjectAllocate(fakevolume::VolumeType(), &v, NULL);
      TableauAddElement(tableau, o, shader);
      XObjectRelease(o);
    }
    XObjectRelease(shader);
    VolCacheAttachTableau(&cache, tableau, 0);
    VolCacheGetAllObjects(&cache, &frame);
    VolCacheInit(&cache);
    vector = GVCreate("sample", RenderSampleVType(), 0);
    handle = GVToExport(vector);
    CkptEnd();
    for (int i = 0; i < 3 * 4096; i++)
      points.push_back(u(rng) * 1.5);
    ok = cache.objectCount == n;
  }
};

Clippers &Scene(int n) {
  static Clippers *made[17];
  if (!made[n])
    made[n] = new Clippers(n);  // kept for the program: the elements outlive every run
  return *made[n];
}

// The scene of the state's volume count, or null (the run skipped).
Clippers *Ready(benchmark::State &state) {
  Clippers &c = Scene((int)state.range(0));
  if (!c.ok)
    state.SkipWithError("the volume cache was not made");
  return c.ok ? &c : nullptr;
}

// Runs test (scene, point: 1 when clipped) over the scene's points.
template <class Test>
void RunPoints(benchmark::State &state, Test test) {
  Clippers *c = Ready(state);
  if (!c)
    return;
  size_t i = 0;
  int32_t clipped = 0;
  for (auto _ : state) {
    clipped += test(*c, &c->points[3 * i]);
    i = (i + 1) & 4095;
  }
  benchmark::DoNotOptimize(clipped);
  state.SetItemsProcessed(state.iterations());
}

void BM_VolCacheEvalClipping(benchmark::State &state) {
  RunPoints(state, [](Clippers &c, const double *p) {
    void *out = nullptr;
    return VolCacheEvalClipping(&c.cache, c.handle, p, &out);
  });
}

void BM_PlainSphereLoop(benchmark::State &state) {
  RunPoints(state, [](Clippers &c, const double *p) {
    for (const FakeVolume &v : c.spheres) {
      double dd = 0;
      for (int k = 0; k < 3; k++)
        dd += (p[k] - v.centre[k]) * (p[k] - v.centre[k]);
      if (v.radius - sqrt(dd) - 1e-9 > 0.0)
        return 1;
    }
    return 0;
  });
}
BENCHMARK(BM_VolCacheEvalClipping)->Arg(1)->Arg(4)->Arg(16);
BENCHMARK(BM_PlainSphereLoop)->Arg(1)->Arg(4)->Arg(16);

// A bucket with its level vectors over an empty geometry and volume cache.
struct Empty {
  TraceScene scene{true};
  LgtCache lights{};
  VolCache volumes{};
  Bucket *bucket = nullptr;
  bool ok = false;
  Empty() {
    if (!StartRender() || CKPT_BEGIN())
      return;
    scene.Finish();
    scene.cache.packedNodes = scene.topNodes;
    scene.cache.packedSurfaces = (GeoSurface **)scene.topItems.data();
    scene.settings->rayOffset = 1e-5f;
    bucket = new Bucket();
    bucket->settings = scene.settings;
    bucket->geometryCache = &scene.cache;
    bucket->lightCache = &lights;
    bucket->volumeCache = &volumes;
    BucketCreateSampleVectors(bucket);
    bucket->rayDepth = -1;
    CkptEnd();
    ok = true;
  }
};

void BM_RayEvaluateEmptyScene(benchmark::State &state) {
  static Empty *e = new Empty();  // kept for the program
  if (!e->ok) {
    state.SkipWithError("the bucket was not made");
    return;
  }
  Bucket *b = e->bucket;
  float sum = 0.0f;
  uint32_t k = 0;
  for (auto _ : state) {
    b->rayDepth = -1;
    GV *v = RayPush(b);
    SVPktRay *r = SVRayPacket(v);
    r->origin[0] = r->origin[1] = r->origin[2] = 0.0;
    r->direction[0] = 0.3f + 1e-6f * (float)(k++ & 255), r->direction[1] = 0.4f, r->direction[2] = 0.866f;
    r->rayFlags = RAYf_SURFACES | RAYf_CAMERA;
    sum += RayEvaluate(b, v);
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RayEvaluateEmptyScene);

void BM_EmbreeEmptyScene(benchmark::State &state) {
  RTCDevice device = rtcNewDevice(NULL);
  RTCScene scene = rtcNewScene(device);
  rtcSetSceneFlags(scene, RTC_SCENE_FLAG_NONE);
  rtcSetSceneBuildQuality(scene, RTC_BUILD_QUALITY_MEDIUM);
  rtcCommitScene(scene);
  RTCIntersectContext ctx;
  rtcInitIntersectContext(&ctx);
  uint32_t k = 0, hits = 0;
  for (auto _ : state) {
    RTCRayHit rh;
    rh.ray.org_x = rh.ray.org_y = rh.ray.org_z = 0.0f;
    rh.ray.dir_x = 0.3f + 1e-6f * (float)(k++ & 255), rh.ray.dir_y = 0.4f, rh.ray.dir_z = 0.866f;
    rh.ray.tnear = 1e-5f, rh.ray.tfar = 1e16f, rh.ray.mask = ~0u, rh.ray.flags = 0, rh.ray.time = 0;
    rh.hit.geomID = rh.hit.instID[0] = RTC_INVALID_GEOMETRY_ID;
    rtcIntersect1(scene, &ctx, &rh);
    hits += rh.hit.geomID != RTC_INVALID_GEOMETRY_ID;
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(state.iterations());
  rtcReleaseScene(scene);
  rtcReleaseDevice(device);
}
BENCHMARK(BM_EmbreeEmptyScene);

}  // namespace
