// Ray batches beside the single-ray walk and Embree on the same triangles
// and rays: RayBatchTraceSurfacesFlat over 256-ray batches, our single-ray
// walk (RayTraceSurfacesFlat) on the same rays in the same order (both with
// queries set up per ray as the render sets up its own), Embree's
// rtcIntersect16 (4 x 4 pixel packets) and rtcIntersect1M (the same
// 256-ray streams), scene flag none, build quality medium.  Rays: the
// primary rays of a 512 x 512 pinhole camera taken bucket by bucket
// (64 x 64 buckets, 16 x 16 pixel batches), over the cube on a plane and
// over a soup of 10^6 small triangles, and incoherent batches: 256 random
// hemisphere directions from each of 1024 visible points.  1 and 8
// threads, in Mrays/s; the figure to read is ours / Embree.  Last, the
// conversion of one hit into a deferred sample beside the single-ray hit
// fill of the same hit into a sample vector's packets.
#include <benchmark/benchmark.h>

#include <embree3/rtcore.h>
#include <math.h>

#include <random>
#include <vector>

#include <brevik/ckpt.h>

#include "../tests/support/tracebench.h"

namespace {

constexpr int kSide = 512, kBucket = 64, kTile = 16;
constexpr int kThreads = 8;

struct Rays {
  std::vector<float> r;  // origin, direction; 256 a batch
  size_t Count() const { return r.size() / 6; }
};

struct Bench : TraceBenchScene {
  Rays primary, hemisphere;
};

RayBatch *ThreadBatch(int thread) {
  static RayBatch *batches[kThreads];
  if (!batches[thread])
    batches[thread] = RayBatchCreate();
  return batches[thread];
}

Bench &Make(int which) {
  static Bench made[2];
  Bench &b = made[which];
  if (b.ours)
    return b;
  if (!OPAL_CkptData())
    CkptInitialize();
  for (int t = 0; t < kThreads; t++)
    ThreadBatch(t);
  b.Build(which);
  std::mt19937 rng(80);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  const float *cam = b.cam;
  // Bucket by bucket, 16 x 16 tiles in a bucket, rows of 16 in a tile: the
  // 4 x 4 packets of Embree are the tile's rows taken four at a time.
  std::vector<float> hits;
  for (int by = 0; by < kSide; by += kBucket)
    for (int bx = 0; bx < kSide; bx += kBucket)
      for (int ty = by; ty < by + kBucket; ty += kTile)
        for (int tx = bx; tx < bx + kBucket; tx += kTile)
          for (int py = 0; py < kTile; py += 4)
            for (int px = 0; px < kTile; px += 4)
              for (int y = ty + py; y < ty + py + 4; y++)
                for (int x = tx + px; x < tx + px + 4; x++) {
                  float d[3];
                  b.Pixel(kSide, x, y, d);
                  b.primary.r.insert(b.primary.r.end(), cam, cam + 3);
                  b.primary.r.insert(b.primary.r.end(), d, d + 3);
                  TraceRay q;
                  b.ours->Trace(&q, cam, d, 0u);
                  if (q.hit.surface && hits.size() < 6 * 1024 && (x * 7 + y * 13) % 97 == 0) {
                    float p[3];
                    for (int k = 0; k < 3; k++)
                      p[k] = cam[k] + q.tFar * d[k];
                    hits.insert(hits.end(), p, p + 3);
                    hits.insert(hits.end(), d, d + 3);
                  }
                }
  for (size_t i = 0; i + 6 <= hits.size(); i += 6)
    for (int j = 0; j < 256; j++) {
      float d[3];
      do {
        d[0] = u(rng), d[1] = u(rng), d[2] = u(rng);
      } while (d[0] * d[0] + d[1] * d[1] + d[2] * d[2] > 1.0f);
      // Back toward the camera's side: the hemisphere the point was seen from.
      const float *in = &hits[i + 3];
      if (d[0] * in[0] + d[1] * in[1] + d[2] * in[2] > 0)
        for (float &x : d)
          x = -x;
      b.hemisphere.r.insert(b.hemisphere.r.end(), &hits[i], &hits[i] + 3);
      b.hemisphere.r.insert(b.hemisphere.r.end(), d, d + 3);
    }
  return b;
}

const Rays &Pick(Bench &b, int rays) { return rays ? b.hemisphere : b.primary; }

void Report(benchmark::State &state, size_t rays) {
  state.SetItemsProcessed((int64_t)(state.iterations() * (rays / state.threads())));
  state.counters["Mrays/s"] =
      benchmark::Counter((double)state.iterations() * (rays / state.threads()) / 1e6, benchmark::Counter::kIsRate);
}

// Args: scene (0 cube on a plane, 1 soup), rays (0 primary, 1 hemisphere).
void BM_OursBatch(benchmark::State &state) {
  Bench &b = Make((int)state.range(0));
  const Rays &R = Pick(b, (int)state.range(1));
  const size_t batches = R.Count() / 256;
  RayBatch *batch = ThreadBatch(state.thread_index());
  for (int i = 0; i < 256; i++)
    InitTraceQuery(&batch->rays[i], &R.r[0], &R.r[3], 0u);
  for (auto _ : state) {
    int hits = 0;
    for (size_t k = state.thread_index(); k < batches; k += state.threads()) {
      const float *r = &R.r[6 * 256 * k];
      for (int i = 0; i < 256; i++)
        RetraceQuery(&batch->rays[i], r + 6 * i, r + 6 * i + 3, 0u);
      RayBatchTraceSurfacesFlat(batch, nullptr, 256, b.ours->topNodes, (GeoSurface *const *)b.ours->topItems.data());
      for (int i = 0; i < 256; i++)
        hits += batch->rays[i].hit.surface != nullptr;
    }
    benchmark::DoNotOptimize(hits);
  }
  Report(state, batches * 256);
}

void BM_OursSingle(benchmark::State &state) {
  Bench &b = Make((int)state.range(0));
  const Rays &R = Pick(b, (int)state.range(1));
  const size_t batches = R.Count() / 256;
  TraceRay q;
  InitTraceQuery(&q, &R.r[0], &R.r[3], 0u);
  for (auto _ : state) {
    int hits = 0;
    for (size_t k = state.thread_index(); k < batches; k += state.threads())
      for (int i = 0; i < 256; i++) {
        const float *r = &R.r[6 * (256 * k + i)];
        b.ours->Retrace(&q, r, r + 3, 0u);
        hits += q.hit.surface != nullptr;
      }
    benchmark::DoNotOptimize(hits);
  }
  Report(state, batches * 256);
}

void BM_EmbreeIntersect16(benchmark::State &state) {
  Bench &b = Make((int)state.range(0));
  const Rays &R = Pick(b, (int)state.range(1));
  const size_t batches = R.Count() / 256;
  int valid[16];
  for (int &x : valid)
    x = -1;
  for (auto _ : state) {
    int hits = 0;
    RTCIntersectContext ctx;
    rtcInitIntersectContext(&ctx);
    for (size_t k = state.thread_index(); k < batches; k += state.threads())
      for (int p = 0; p < 16; p++) {
        alignas(64) RTCRayHit16 rh;
        const float *r = &R.r[6 * (256 * k + 16 * p)];
        for (int i = 0; i < 16; i++) {
          rh.ray.org_x[i] = r[6 * i], rh.ray.org_y[i] = r[6 * i + 1], rh.ray.org_z[i] = r[6 * i + 2];
          rh.ray.dir_x[i] = r[6 * i + 3], rh.ray.dir_y[i] = r[6 * i + 4], rh.ray.dir_z[i] = r[6 * i + 5];
          rh.ray.tnear[i] = 1e-4f, rh.ray.tfar[i] = 1e16f, rh.ray.mask[i] = ~0u, rh.ray.flags[i] = 0;
          rh.ray.time[i] = 0, rh.hit.geomID[i] = rh.hit.instID[0][i] = RTC_INVALID_GEOMETRY_ID;
        }
        rtcIntersect16(valid, b.scene, &ctx, &rh);
        for (int i = 0; i < 16; i++)
          hits += rh.hit.geomID[i] != RTC_INVALID_GEOMETRY_ID;
      }
    benchmark::DoNotOptimize(hits);
  }
  Report(state, batches * 256);
}

void BM_EmbreeIntersect1M(benchmark::State &state) {
  Bench &b = Make((int)state.range(0));
  const Rays &R = Pick(b, (int)state.range(1));
  const size_t batches = R.Count() / 256;
  std::vector<RTCRayHit> rh(256);
  for (auto _ : state) {
    int hits = 0;
    RTCIntersectContext ctx;
    rtcInitIntersectContext(&ctx);
    ctx.flags = RTC_INTERSECT_CONTEXT_FLAG_COHERENT;
    for (size_t k = state.thread_index(); k < batches; k += state.threads()) {
      const float *r = &R.r[6 * 256 * k];
      for (int i = 0; i < 256; i++) {
        RTCRayHit &x = rh[i];
        x.ray.org_x = r[6 * i], x.ray.org_y = r[6 * i + 1], x.ray.org_z = r[6 * i + 2];
        x.ray.dir_x = r[6 * i + 3], x.ray.dir_y = r[6 * i + 4], x.ray.dir_z = r[6 * i + 5];
        x.ray.tnear = 1e-4f, x.ray.tfar = 1e16f, x.ray.mask = ~0u, x.ray.flags = 0, x.ray.time = 0;
        x.hit.geomID = x.hit.instID[0] = RTC_INVALID_GEOMETRY_ID;
      }
      rtcIntersect1M(b.scene, &ctx, rh.data(), 256, sizeof(RTCRayHit));
      for (int i = 0; i < 256; i++)
        hits += rh[i].hit.geomID != RTC_INVALID_GEOMETRY_ID;
    }
    benchmark::DoNotOptimize(hits);
  }
  Report(state, batches * 256);
}

#define CASES                                                                                              \
  ->Args({0, 0})->Args({1, 0})->Args({0, 1})->Args({1, 1})->Threads(1)->Threads(8)->UseRealTime()->Unit( \
      benchmark::kMillisecond)
BENCHMARK(BM_OursBatch) CASES;
BENCHMARK(BM_OursSingle) CASES;
BENCHMARK(BM_EmbreeIntersect16) CASES;
BENCHMARK(BM_EmbreeIntersect1M) CASES;

// One hit into a deferred sample beside the single-ray fill of the same
// hit into a sample vector's packets (the cube scene's first 4096 hits).
struct Fill {
  RenderSettings settings{};
  Bucket bucket{};
  RayBatch *batch = nullptr;
  std::vector<int> slots;
};

Fill &MakeFill() {
  static Fill f;
  if (f.batch)
    return f;
  Bench &b = Make(0);
  f.bucket.settings = &f.settings;
  f.batch = RayBatchCreate();
  // The hits of the first batches that have any, gathered into one batch.
  RayBatch *scratch = RayBatchCreate();
  int n = 0;
  for (size_t k = 0; k < b.primary.Count() / 256 && n < 256; k++) {
    for (int i = 0; i < 256; i++) {
      const float *r = &b.primary.r[6 * (256 * k + i)];
      InitTraceQuery(&scratch->rays[i], r, r + 3, 0u);
      scratch->rays[i].bucket = &f.bucket;
    }
    RayBatchTraceSurfacesFlat(scratch, nullptr, 256, b.ours->topNodes, (GeoSurface *const *)b.ours->topItems.data());
    for (int i = 0; i < 256 && n < 256; i++)
      if (scratch->rays[i].hit.surface) {
        f.batch->rays[n] = scratch->rays[i];
        f.slots.push_back(n++);
      }
  }
  RayBatchDestroy(scratch);
  return f;
}

void BM_HitToDeferredSample(benchmark::State &state) {
  Fill &f = MakeFill();
  DeferredSample d{};
  for (auto _ : state)
    for (int i : f.slots)
      benchmark::DoNotOptimize(RayBatchHitToDeferredSample(&f.bucket, f.batch, i, &d));
  state.SetItemsProcessed((int64_t)(state.iterations() * f.slots.size()));
}

void BM_SingleRayHitFill(benchmark::State &state) {
  Fill &f = MakeFill();
  SVPktGeometry geo{};
  SVPktPosition pos{};
  SVPktSurfNormal nrm{};
  for (auto _ : state)
    for (int i : f.slots) {
      TraceRay q = f.batch->rays[i];
      if (q.hit.backFacing)
        q.tFar -= (float)RAY_BACKFACE_BIAS;
      RayHitFillSurface(&q, &geo, &pos, &nrm, nullptr, nullptr, 0);
      benchmark::DoNotOptimize(nrm.gNorm[0]);
    }
  state.SetItemsProcessed((int64_t)(state.iterations() * f.slots.size()));
}

BENCHMARK(BM_HitToDeferredSample);
BENCHMARK(BM_SingleRayHitFill);

}  // namespace
