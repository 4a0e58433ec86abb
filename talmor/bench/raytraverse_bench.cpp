// Primary and shadow rays through the geometry cache: RayTraceSurfacesFlat
// (no hit fill) beside Embree's rtcIntersect1 and rtcOccluded1 (scene flag
// none, build quality medium) on the same triangles and rays: a 512 x 512
// pinhole camera over the cube on a plane and over a soup of 10^6 small
// triangles, 1 and 8 threads, in rays per second.  Shadow rays are opacity
// queries from the visible points toward a point light.  Last, volume
// rays: appending and flattening n steps beside a geometrically growing
// std::vector with the same composite.
#include <benchmark/benchmark.h>

#include <embree3/rtcore.h>
#include <math.h>

#include <random>
#include <vector>

#include <brevik/ckpt.h>

#include "../tests/support/tracescene.h"

namespace {

constexpr int kSide = 512;

struct Bench {
  std::vector<float> tri;
  TraceScene *ours = nullptr;
  RTCDevice device = nullptr;
  RTCScene scene = nullptr;
  std::vector<float> rays;    // primary: origin, direction
  std::vector<float> shadow;  // from the primary hits toward the light
};

void AddQuad(std::vector<float> &t, const float a[3], const float b[3], const float c[3], const float d[3]) {
  for (const float *p : {a, b, c, a, c, d})
    t.insert(t.end(), p, p + 3);
}

Bench &Make(int which) {
  static Bench made[2];
  Bench &b = made[which];
  if (b.ours)
    return b;
  if (!OPAL_CkptData())
    CkptInitialize();
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  float cam[3];
  if (which == 0) {  // the cube on a plane
    const float P[4][3] = {{-5, -5, 0}, {5, -5, 0}, {5, 5, 0}, {-5, 5, 0}};
    AddQuad(b.tri, P[0], P[1], P[2], P[3]);
    float c[8][3];
    for (int i = 0; i < 8; i++)
      c[i][0] = i & 1 ? 1.0f : -1.0f, c[i][1] = i & 2 ? 1.0f : -1.0f, c[i][2] = i & 4 ? 2.0f : 0.0f;
    const int f[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
    for (auto &q : f)
      AddQuad(b.tri, c[q[0]], c[q[1]], c[q[2]], c[q[3]]);
    cam[0] = 6, cam[1] = -8, cam[2] = 5;
  } else {  // a soup of 10^6 triangles in a 4 x 4 x 2 box
    b.tri.reserve(9000000);
    for (int i = 0; i < 1000000; i++) {
      float m[3] = {2 * u(rng), 2 * u(rng), u(rng)};
      for (int k = 0; k < 9; k++)
        b.tri.push_back(m[k % 3] + 0.02f * u(rng));
    }
    cam[0] = 0, cam[1] = -7, cam[2] = 3;
  }
  const size_t n = b.tri.size() / 9;
  b.ours = new TraceScene(true);
  b.ours->AddSurface(b.tri.data(), n, 4096);
  b.ours->Finish();
  b.device = rtcNewDevice(nullptr);
  b.scene = rtcNewScene(b.device);
  rtcSetSceneFlags(b.scene, RTC_SCENE_FLAG_NONE);
  rtcSetSceneBuildQuality(b.scene, RTC_BUILD_QUALITY_MEDIUM);
  RTCGeometry g = rtcNewGeometry(b.device, RTC_GEOMETRY_TYPE_TRIANGLE);
  float *vb = (float *)rtcSetNewGeometryBuffer(g, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3, 12, 3 * n);
  memcpy(vb, b.tri.data(), b.tri.size() * sizeof(float));
  unsigned *ib = (unsigned *)rtcSetNewGeometryBuffer(g, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3, 12, n);
  for (size_t i = 0; i < 3 * n; i++)
    ib[i] = (unsigned)i;
  rtcCommitGeometry(g);
  rtcAttachGeometry(b.scene, g);
  rtcReleaseGeometry(g);
  rtcCommitScene(b.scene);
  // A pinhole camera at cam looking at the origin, 50 degrees across.
  float f[3] = {-cam[0], -cam[1], -cam[2]}, up[3] = {0, 0, 1};
  float fl = sqrtf(f[0] * f[0] + f[1] * f[1] + f[2] * f[2]);
  for (float &x : f)
    x /= fl;
  float r[3] = {f[1] * up[2] - f[2] * up[1], f[2] * up[0] - f[0] * up[2], f[0] * up[1] - f[1] * up[0]};
  float rl = sqrtf(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
  for (float &x : r)
    x /= rl;
  float v[3] = {r[1] * f[2] - r[2] * f[1], r[2] * f[0] - r[0] * f[2], r[0] * f[1] - r[1] * f[0]};
  const float h = tanf(25.0f * 3.14159265f / 180.0f);
  const float light[3] = {3.0f, 2.0f, 9.0f};
  for (int y = 0; y < kSide; y++)
    for (int x = 0; x < kSide; x++) {
      float sx = h * (2.0f * (x + 0.5f) / kSide - 1.0f), sy = h * (1.0f - 2.0f * (y + 0.5f) / kSide);
      float d[3];
      for (int k = 0; k < 3; k++)
        d[k] = f[k] + sx * r[k] + sy * v[k];
      b.rays.insert(b.rays.end(), cam, cam + 3);
      b.rays.insert(b.rays.end(), d, d + 3);
      TraceRay q;
      b.ours->Trace(&q, cam, d, 0u);
      if (q.hit.surface) {
        float p[3], l[3];
        for (int k = 0; k < 3; k++)
          p[k] = cam[k] + q.tFar * d[k], l[k] = light[k] - p[k];
        b.shadow.insert(b.shadow.end(), p, p + 3);
        b.shadow.insert(b.shadow.end(), l, l + 3);
      }
    }
  return b;
}

void Report(benchmark::State &state, size_t rays) {
  state.SetItemsProcessed((int64_t)(state.iterations() * (rays / state.threads())));
  state.counters["Mrays/s"] =
      benchmark::Counter((double)state.iterations() * (rays / state.threads()) / 1e6, benchmark::Counter::kIsRate);
}

void BM_OursPrimary(benchmark::State &state) {
  Bench &b = Make((int)state.range(0));
  const size_t n = b.rays.size() / 6;
  for (auto _ : state) {
    int hits = 0;
    for (size_t i = state.thread_index(); i < n; i += state.threads()) {
      TraceRay q;
      b.ours->Trace(&q, &b.rays[6 * i], &b.rays[6 * i + 3], 0u);
      hits += q.hit.surface != nullptr;
    }
    benchmark::DoNotOptimize(hits);
  }
  Report(state, n);
}

void BM_EmbreePrimary(benchmark::State &state) {
  Bench &b = Make((int)state.range(0));
  const size_t n = b.rays.size() / 6;
  for (auto _ : state) {
    int hits = 0;
    RTCIntersectContext ctx;
    rtcInitIntersectContext(&ctx);
    for (size_t i = state.thread_index(); i < n; i += state.threads()) {
      const float *r = &b.rays[6 * i];
      RTCRayHit rh;
      rh.ray.org_x = r[0], rh.ray.org_y = r[1], rh.ray.org_z = r[2];
      rh.ray.dir_x = r[3], rh.ray.dir_y = r[4], rh.ray.dir_z = r[5];
      rh.ray.tnear = 1e-4f, rh.ray.tfar = 1e16f, rh.ray.mask = ~0u, rh.ray.flags = 0, rh.ray.time = 0;
      rh.hit.geomID = rh.hit.instID[0] = RTC_INVALID_GEOMETRY_ID;
      rtcIntersect1(b.scene, &ctx, &rh);
      hits += rh.hit.geomID != RTC_INVALID_GEOMETRY_ID;
    }
    benchmark::DoNotOptimize(hits);
  }
  Report(state, n);
}

void BM_OursShadow(benchmark::State &state) {
  Bench &b = Make((int)state.range(0));
  const size_t n = b.shadow.size() / 6;
  for (auto _ : state) {
    int blocked = 0;
    for (size_t i = state.thread_index(); i < n; i += state.threads()) {
      TraceRay q;
      blocked += b.ours->Trace(&q, &b.shadow[6 * i], &b.shadow[6 * i + 3], RAYf_OPACITY | RAYf_SHADOW, 1.0f);
    }
    benchmark::DoNotOptimize(blocked);
  }
  Report(state, n);
}

void BM_EmbreeShadow(benchmark::State &state) {
  Bench &b = Make((int)state.range(0));
  const size_t n = b.shadow.size() / 6;
  for (auto _ : state) {
    int blocked = 0;
    RTCIntersectContext ctx;
    rtcInitIntersectContext(&ctx);
    for (size_t i = state.thread_index(); i < n; i += state.threads()) {
      const float *r = &b.shadow[6 * i];
      RTCRay ray;
      ray.org_x = r[0], ray.org_y = r[1], ray.org_z = r[2];
      ray.dir_x = r[3], ray.dir_y = r[4], ray.dir_z = r[5];
      ray.tnear = 1e-4f, ray.tfar = 1.0f, ray.mask = ~0u, ray.flags = 0, ray.time = 0;
      rtcOccluded1(b.scene, &ctx, &ray);
      blocked += ray.tfar < 0.0f;
    }
    benchmark::DoNotOptimize(blocked);
  }
  Report(state, n);
}

// Arg 0: the cube on a plane; 1: the soup of 10^6 triangles.
#define SCENES ->Arg(0)->Arg(1)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMillisecond)
BENCHMARK(BM_OursPrimary) SCENES;
BENCHMARK(BM_EmbreePrimary) SCENES;
BENCHMARK(BM_OursShadow) SCENES;
BENCHMARK(BM_EmbreeShadow) SCENES;

}  // namespace

// Volume rays: n steps appended and flattened with VRayAddVolume and
// VRayFlatten (storage kept across rays), beside the same list in a
// std::vector growing geometrically and the same front-to-back composite.
namespace {

void BM_VRayAddFlatten(benchmark::State &state) {
  if (!OPAL_CkptData())
    CkptInitialize();
  const int n = (int)state.range(0);
  VRay *v = VRayCreate();
  VRayVolume step = {0, {0.01, 0.02, 0.03}, {0.001, 0.002, 0.003}, 0.1};
  double color[3], opacity[3];
  for (auto _ : state) {
    for (int i = 0; i < n; i++) {
      step.distance = 0.1 * i;
      VRayAddVolume(v, &step);
    }
    benchmark::DoNotOptimize(VRayFlatten(v, color, opacity));
  }
  state.SetItemsProcessed(state.iterations() * n);
  VRayDestroy(v);
}

void BM_VectorAddFlatten(benchmark::State &state) {
  const int n = (int)state.range(0);
  VRayVolume step = {0, {0.01, 0.02, 0.03}, {0.001, 0.002, 0.003}, 0.1};
  double color[3], opacity[3];
  for (auto _ : state) {
    std::vector<VRayVolume> list, sums;
    for (int i = 0; i < n; i++) {
      step.distance = 0.1 * i;
      list.push_back(step);
    }
    sums.resize(list.size());
    sums[0] = list[0];
    for (size_t i = 1; i < list.size(); i++)
      for (int k = 0; k < 3; k++)
        sums[i].depth[k] = list[i].depth[k] + sums[i - 1].depth[k];
    for (int k = 0; k < 3; k++) {
      color[k] = list[0].color[k];
      for (size_t i = 1; i < list.size(); i++)
        color[k] += exp(-sums[i - 1].depth[k]) * list[i].color[k];
      opacity[k] = 1.0 - exp(-sums.back().depth[k]);
    }
    benchmark::DoNotOptimize(color[0] + opacity[0]);
  }
  state.SetItemsProcessed(state.iterations() * n);
}

BENCHMARK(BM_VRayAddFlatten)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000);
BENCHMARK(BM_VectorAddFlatten)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000);

}  // namespace
