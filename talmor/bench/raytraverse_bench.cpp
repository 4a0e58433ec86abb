// Primary and shadow rays through the geometry cache: RayTraceSurfacesFlat
// (no hit fill; each thread's query set up per ray as the render sets up
// its own, RetraceQuery) beside Embree's rtcIntersect1 and rtcOccluded1 (scene flag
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

#include "../tests/support/tracebench.h"

namespace {

constexpr int kSide = 512;

struct Bench : TraceBenchScene {
  std::vector<float> rays;    // primary: origin, direction
  std::vector<float> shadow;  // from the primary hits toward the light
};

Bench &Make(int which) {
  static Bench made[2];
  Bench &b = made[which];
  if (b.ours)
    return b;
  if (!OPAL_CkptData())
    CkptInitialize();
  b.Build(which);
  const float light[3] = {3.0f, 2.0f, 9.0f};
  const float *cam = b.cam;
  for (int y = 0; y < kSide; y++)
    for (int x = 0; x < kSide; x++) {
      float d[3];
      b.Pixel(kSide, x, y, d);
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
  TraceRay q;
  InitTraceQuery(&q, &b.rays[0], &b.rays[3], 0u);
  for (auto _ : state) {
    int hits = 0;
    for (size_t i = state.thread_index(); i < n; i += state.threads()) {
      b.ours->Retrace(&q, &b.rays[6 * i], &b.rays[6 * i + 3], 0u);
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
  TraceRay q;
  InitTraceQuery(&q, &b.shadow[0], &b.shadow[3], 0u);
  for (auto _ : state) {
    int blocked = 0;
    for (size_t i = state.thread_index(); i < n; i += state.threads())
      blocked += b.ours->Retrace(&q, &b.shadow[6 * i], &b.shadow[6 * i + 3], RAYf_OPACITY | RAYf_SHADOW, 1.0f);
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
