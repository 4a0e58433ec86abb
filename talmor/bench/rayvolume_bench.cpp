// Volumes along rays and the cost of an evaluated ray: VolCacheEvalClipping
// over 1, 4 and 16 sphere clipping volumes of a real volume cache (each
// answered through its element's interface) beside the same sphere tests
// in a plain loop, and RayEvaluate of a ray that meets nothing in an empty
// geometry cache (query set-up, the walk, the miss path) beside Embree's
// rtcIntersect1 on an empty committed scene, and over 100 translated
// instances of a 12-triangle cube beside Embree's instanced scene of the
// same placements, in nanoseconds per query.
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

// The cube [-0.4, 0.4]^3 as 12 triangles.
std::vector<float> Cube() {
  const float c[8][3] = {{-1, -1, -1}, {1, -1, -1}, {1, 1, -1}, {-1, 1, -1},
                         {-1, -1, 1},  {1, -1, 1},  {1, 1, 1},  {-1, 1, 1}};
  const int f[12][3] = {{0, 2, 1}, {0, 3, 2}, {4, 5, 6}, {4, 6, 7}, {0, 1, 5}, {0, 5, 4},
                        {3, 6, 2}, {3, 7, 6}, {0, 4, 7}, {0, 7, 3}, {1, 2, 6}, {1, 6, 5}};
  std::vector<float> t;
  for (auto &tri : f)
    for (int v : tri)
      for (int k = 0; k < 3; k++)
        t.push_back(0.4f * c[v][k]);
  return t;
}

// The placement of instance i of the 10 x 10 grid.
void GridPlace(int i, float t[3]) { t[0] = (float)(i % 10), t[1] = 0.0f, t[2] = (float)(i / 10); }

// A bucket with its level vectors over a geometry cache (empty, or 100
// instances of a cube) and an empty volume cache.
struct Empty {
  TraceScene scene{true};
  TraceBucket traced;
  Bucket *bucket = nullptr;
  bool ok = false;
  explicit Empty(bool instances = false) {
    if (!StartRender() || CKPT_BEGIN())
      return;
    if (instances) {
      std::vector<float> cube = Cube();
      GeoSurface *target = scene.AddSurface(cube.data(), 12, 4, false);
      const double identity[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
      for (int i = 0; i < 100; i++) {
        float t[3];
        GridPlace(i, t);
        scene.AddInstance(target, identity, t);
      }
    }
    scene.Finish();
    traced.Create(scene);
    bucket = traced.b;
    CkptEnd();
    ok = true;
  }
};

// Rays from above the grid straight down, over it and between its cubes.
std::vector<float> GridRays() {
  std::mt19937 rng(79);
  std::uniform_real_distribution<float> u(-0.5f, 9.5f);
  std::vector<float> r;
  for (int i = 0; i < 4096; i++) {
    const float ray[6] = {u(rng), 5.0f, u(rng), 0.01f, -1.0f, 0.02f};
    r.insert(r.end(), ray, ray + 6);
  }
  return r;
}

// Camera rays of the grid's set through ray evaluation in the scene's bucket.
void EvaluateRays(benchmark::State &state, Empty *e) {
  static const std::vector<float> rays = GridRays();
  if (!e->ok) {
    state.SkipWithError("the bucket was not made");
    return;
  }
  Bucket *b = e->bucket;
  size_t i = 0;
  int hits = 0;
  for (auto _ : state) {
    b->rayDepth = -1;
    GV *v = RayPush(b);
    SVPktRay *r = SVRayPacket(v);
    for (int k = 0; k < 3; k++)
      r->origin[k] = rays[6 * i + k], r->direction[k] = rays[6 * i + 3 + k];
    r->rayFlags = RAYf_SURFACES | RAYf_CAMERA;
    hits += RayEvaluate(b, v) > 0.0f;
    i = (i + 1) & 4095;
  }
  benchmark::DoNotOptimize(hits);
  state.counters["hits"] = hits;
  state.SetItemsProcessed(state.iterations());
}

void BM_RayEvaluateEmptyScene(benchmark::State &state) {
  static Empty *e = new Empty();  // kept for the program
  EvaluateRays(state, e);
}
BENCHMARK(BM_RayEvaluateEmptyScene);

// The grid's rays through rtcIntersect1 on scene.
void IntersectRays(benchmark::State &state, RTCScene scene) {
  static const std::vector<float> rays = GridRays();
  RTCIntersectContext ctx;
  rtcInitIntersectContext(&ctx);
  size_t i = 0;
  int hits = 0;
  for (auto _ : state) {
    const float *r = &rays[6 * i];
    RTCRayHit rh;
    rh.ray.org_x = r[0], rh.ray.org_y = r[1], rh.ray.org_z = r[2];
    rh.ray.dir_x = r[3], rh.ray.dir_y = r[4], rh.ray.dir_z = r[5];
    rh.ray.tnear = 1e-5f, rh.ray.tfar = 1e16f, rh.ray.mask = ~0u, rh.ray.flags = 0, rh.ray.time = 0;
    rh.hit.geomID = rh.hit.instID[0] = RTC_INVALID_GEOMETRY_ID;
    rtcIntersect1(scene, &ctx, &rh);
    hits += rh.hit.geomID != RTC_INVALID_GEOMETRY_ID;
    i = (i + 1) & 4095;
  }
  benchmark::DoNotOptimize(hits);
  state.counters["hits"] = hits;
  state.SetItemsProcessed(state.iterations());
}

void BM_EmbreeEmptyScene(benchmark::State &state) {
  RTCDevice device = rtcNewDevice(NULL);
  RTCScene scene = rtcNewScene(device);
  rtcSetSceneFlags(scene, RTC_SCENE_FLAG_NONE);
  rtcSetSceneBuildQuality(scene, RTC_BUILD_QUALITY_MEDIUM);
  rtcCommitScene(scene);
  IntersectRays(state, scene);
  rtcReleaseScene(scene);
  rtcReleaseDevice(device);
}
BENCHMARK(BM_EmbreeEmptyScene);

void BM_RayEvaluateInstances(benchmark::State &state) {
  static Empty *e = new Empty(true);  // kept for the program
  EvaluateRays(state, e);
}
BENCHMARK(BM_RayEvaluateInstances);

void BM_EmbreeInstances(benchmark::State &state) {
  std::vector<float> cube = Cube();
  RTCDevice device = rtcNewDevice(NULL);
  RTCScene mesh = rtcNewScene(device), top = rtcNewScene(device);
  RTCGeometry g = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_TRIANGLE);
  float *vb = (float *)rtcSetNewGeometryBuffer(g, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3, 12, 36);
  memcpy(vb, cube.data(), cube.size() * sizeof(float));
  unsigned *ib = (unsigned *)rtcSetNewGeometryBuffer(g, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3, 12, 12);
  for (unsigned k = 0; k < 36; k++)
    ib[k] = k;
  rtcCommitGeometry(g);
  rtcAttachGeometry(mesh, g);
  rtcReleaseGeometry(g);
  rtcCommitScene(mesh);
  for (int i = 0; i < 100; i++) {
    RTCGeometry inst = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_INSTANCE);
    rtcSetGeometryInstancedScene(inst, mesh);
    float x[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};  // column major 3 x 4
    GridPlace(i, &x[9]);
    rtcSetGeometryTransform(inst, 0, RTC_FORMAT_FLOAT3X4_COLUMN_MAJOR, x);
    rtcCommitGeometry(inst);
    rtcAttachGeometry(top, inst);
    rtcReleaseGeometry(inst);
  }
  rtcSetSceneBuildQuality(top, RTC_BUILD_QUALITY_MEDIUM);
  rtcCommitScene(top);
  IntersectRays(state, top);
  rtcReleaseScene(top);
  rtcReleaseScene(mesh);
  rtcReleaseDevice(device);
}
BENCHMARK(BM_EmbreeInstances);

}  // namespace
