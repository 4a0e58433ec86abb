// Camera rays of a bucket beside Embree on the same triangles and rays:
// TracePrimaryRays (one RayEvaluate per sample) and TracePrimaryRayBatch
// (256-ray batches), each filling the bucket's deferred samples, over the
// 64 buckets (64 x 64 pixels, one sample) of a 512 x 512 pinhole frame;
// Embree's rtcIntersect1 and rtcIntersect8 (rows of 8 pixels) trace the
// very rays PixelToRay makes for those pixels.  Scenes: the cube on a
// plane and a soup of 10^6 small triangles.  1 and 8 threads (each its
// own bucket, every thread the whole frame), in rays/s; the figure to read
// is ours / Embree.  Then the write-out of a bucket with 1 and 10 outputs
// beside a plain 25-weight splat loop over the same samples.
#include <benchmark/benchmark.h>

#include <embree3/rtcore.h>
#include <math.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include <brevik/ckpt.h>
#include <orvan/bucket.h>
#include <orvan/rsrv.h>
#include <talmor/raytrace.h>
#include <talmor/rndjob.h>
#include <talmor/rndr.h>

#include <brevik/config.h>
#include <brevik/exotype.h>
#include <brevik/image.h>
#include <brevik/port.h>
#include <talmor/svec.h>

#include "../../talmor/bench/scenebench.h"
#include "../../talmor/tests/support/tracebench.h"
#include "../rsrv/rsrvint.h"

namespace {

constexpr int kSide = 512, kBucketSide = 64, kThreads = 8;

struct Frame {
  TraceBenchScene scene;
  LgtCache lights{};
  VolCache volumes{};
  Bucket *buckets[kThreads] = {};
  std::vector<float> rays;  // origin, direction per pixel, bucket by bucket
};

void Camera(TraceBenchScene &scene, int side, int bucket) {
  RenderSettings *s = scene.ours->settings;
  s->width = s->height = side;
  s->invWidth = s->invHeight = 1.0f / side;
  s->frameAspect = 1.0f;
  s->focalLength[0] = s->focalLength[1] = 0.05f;
  s->filmWidth = s->filmHeight = 2 * 0.05f * scene.h;
  s->squeeze = 1.0f;
  s->fStop = 2.8f;
  for (int t = 0; t < 2; t++)
    for (int k = 0; k < 3; k++) {
      s->cameraOrient[t].m[k][0] = scene.r[k];
      s->cameraOrient[t].m[k][1] = scene.v[k];
      s->cameraOrient[t].m[k][2] = -scene.f[k];
      s->cameraPos[t][k] = scene.cam[k];
    }
  const int32_t region[4] = {0, side - 1, 0, side - 1};
  memcpy(s->region, region, sizeof region);
  s->bucketWidth = s->bucketHeight = bucket;
  s->aaSamples = 1;
  s->renderType = 2;
  s->passCount = 1;
  s->outputCount = 1;
  s->outputs[0].type = 1;
  s->outputs[0].components = 1;
  s->outputChannels = 1;
  s->rayOffset = 1e-5f;
  s->pixelAngle = s->filmWidth / 0.05f / side;
}

// The calling thread's checkpoint block.
void EnsureBlock() {
  if (!OPAL_CkptData())
    CkptInitialize();
}

// A frame buffer for the settings (a failure leaves none).
void MakeFrameBuffer(RenderSettings *s, XFrameBuffer **fb) {
  if (CKPT_BEGIN())
    return;
  FrameBufferCreate(nullptr, s, 0, 0, 0, 0, 0, fb);
  CkptEnd();
}

// The bucket's sample storage made again for its settings.
void Realloc(Bucket *b) {
  if (CKPT_BEGIN())
    return;
  BucketAllocSamples(b);
  CkptEnd();
}

// The bucket's sample vectors and sample storage (a failure leaves it without).
void Storage(Bucket *b) {
  if (CKPT_BEGIN())
    return;
  BucketCreateSampleVectors(b);
  BucketAllocSamples(b);
  CkptEnd();
}

// The units the buckets need, started once: the render core, volumes and the render service.
void StartUnits() {
  StartSceneBench();
  static const bool started = XCOMStartup() && ExoTypeStartup() && ImageStartup() && SVecStartup() &&
                              PortsStartup() && ConfigStartup() && RenderStartup() && VolumeStartup() &&
                              RenderServiceStartup();
  (void)started;
}

Frame &Make(int which) {
  static Frame made[2];
  static std::mutex lock;
  std::lock_guard<std::mutex> hold(lock);
  Frame &f = made[which];
  if (f.scene.ours)
    return f;
  StartUnits();
  f.scene.Build(which);
  TraceScene &t = *f.scene.ours;
  t.cache.packedNodes = t.topNodes;
  t.cache.packedSurfaces = (GeoSurface **)t.topItems.data();
  Camera(f.scene, kSide, kBucketSide);
  for (int i = 0; i < kThreads; i++) {
    Bucket *b = new Bucket();
    b->settings = t.settings;
    b->geometryCache = &t.cache;
    b->lightCache = &f.lights;
    b->volumeCache = &f.volumes;
    b->workerIndex = i;
    Storage(b);
    b->samplesPerPixel = 1;
    f.buckets[i] = b;
  }
  // The rays of every bucket, as the camera stage makes them.
  Bucket *b = f.buckets[0];
  for (int by = 0; by < kSide / kBucketSide; by++)
    for (int bx = 0; bx < kSide / kBucketSide; bx++) {
      BucketInitRegion(b, by, bx);
      b->time = 0.0f;
      BucketInitCamera(b, t.settings);
      for (int y = b->y0; y <= b->y1; y++)
        for (int x = b->x0; x <= b->x1; x++) {
          SVPktRay ray{};
          b->subPixelX = b->subPixelY = 1.0f / 128;
          PixelToRay(b, (float)x, (float)y, &ray, 0);
          for (int k = 0; k < 3; k++)
            f.rays.push_back((float)ray.origin[k]);
          f.rays.insert(f.rays.end(), ray.direction, ray.direction + 3);
        }
    }
  return f;
}

void Ours(benchmark::State &state, int which, int batch) {
  Frame &f = Make(which);
  EnsureBlock();
  Bucket *b = f.buckets[state.thread_index()];
  RenderSettings *s = b->settings;
  s->batchSize = batch;
  for (auto _ : state)
    for (int by = 0; by < kSide / kBucketSide; by++)
      for (int bx = 0; bx < kSide / kBucketSide; bx++) {
        BucketInitRegion(b, by, bx);
        b->time = 0.0f;
        BucketInitCamera(b, s);
        if (batch > 1)
          TracePrimaryRayBatch(b, nullptr);
        else
          TracePrimaryRays(b, nullptr);
      }
  state.SetItemsProcessed(state.iterations() * kSide * kSide);
}

void Embree(benchmark::State &state, int which, int width) {
  Frame &f = Make(which);
  RTCIntersectContext context;
  const size_t n = f.rays.size() / 6;
  for (auto _ : state) {
    size_t hits = 0;
    for (size_t i = 0; i < n; i += (size_t)width) {
      if (width == 1) {
        RTCRayHit rh{};
        const float *r = &f.rays[6 * i];
        rh.ray.org_x = r[0], rh.ray.org_y = r[1], rh.ray.org_z = r[2];
        rh.ray.dir_x = r[3], rh.ray.dir_y = r[4], rh.ray.dir_z = r[5];
        rh.ray.tnear = 1e-5f, rh.ray.tfar = 1e16f, rh.ray.mask = ~0u;
        rh.hit.geomID = RTC_INVALID_GEOMETRY_ID;
        rtcInitIntersectContext(&context);
        rtcIntersect1(f.scene.scene, &context, &rh);
        hits += rh.hit.geomID != RTC_INVALID_GEOMETRY_ID;
      } else {
        alignas(32) RTCRayHit8 rh;
        alignas(32) int valid[8];
        for (int j = 0; j < 8; j++) {
          const float *r = &f.rays[6 * (i + j)];
          valid[j] = -1;
          rh.ray.org_x[j] = r[0], rh.ray.org_y[j] = r[1], rh.ray.org_z[j] = r[2];
          rh.ray.dir_x[j] = r[3], rh.ray.dir_y[j] = r[4], rh.ray.dir_z[j] = r[5];
          rh.ray.tnear[j] = 1e-5f, rh.ray.tfar[j] = 1e16f, rh.ray.mask[j] = ~0u;
          rh.ray.time[j] = 0, rh.ray.flags[j] = 0, rh.ray.id[j] = 0;
          rh.hit.geomID[j] = RTC_INVALID_GEOMETRY_ID;
        }
        rtcInitIntersectContext(&context);
        rtcIntersect8(valid, f.scene.scene, &context, &rh);
        for (int j = 0; j < 8; j++)
          hits += rh.hit.geomID[j] != RTC_INVALID_GEOMETRY_ID;
      }
    }
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(state.iterations() * (int64_t)n);
}

// The splat of one bucket's samples with 1 or 10 one-channel outputs.
void Splat(benchmark::State &state, int outputs) {
  Frame &f = Make(0);
  Bucket *b = f.buckets[0];
  RenderSettings *s = b->settings;
  const int32_t keepCount = s->outputCount, keepChannels = s->outputChannels;
  s->outputCount = outputs;
  s->outputChannels = outputs;
  for (int i = 0; i < outputs; i++) {
    s->outputs[i].type = 1, s->outputs[i].components = 1, s->outputs[i].firstChannel = 0;
  }
  RenderSettingsInitWeights(s);
  Realloc(b);  // output buffers for every output
  if (!s->bucketWork.row) {
    s->bucketWork.rows = kBucketSide + 2;
    s->bucketWork.rowBytes = (kBucketSide + 2) * sizeof(float);
    s->bucketWork.row = (void **)StdAlloc(s->bucketWork.rows * sizeof(void *));
    for (size_t r = 0; r < s->bucketWork.rows; r++)
      s->bucketWork.row[r] = StdAlloc(s->bucketWork.rowBytes);
  }
  BucketInitRegion(b, 1, 1);
  for (int y = b->y0; y <= b->y1; y++)
    for (int x = b->x0; x <= b->x1; x++) {
      DeferredSample *d = &b->pixelRows[y - b->y0][x - b->x0].samples[0];
      d->leader = d->chainNext = nullptr;
      d->subPixelIndex = 2080;
      d->outputValues[0] = 1.0f;
    }
  for (auto _ : state)
    BucketSplatSamples(b);
  state.SetItemsProcessed(state.iterations() * kBucketSide * kBucketSide);
  s->outputCount = keepCount, s->outputChannels = keepChannels;
  Realloc(b);
}

// The baseline: a plain loop adding 25 weights per pixel into a raster.
void PlainSplat(benchmark::State &state, int outputs) {
  Frame &f = Make(0);
  const RenderSettings *s = f.buckets[0]->settings;
  const int side = kBucketSide + 2;
  std::vector<float> raster((size_t)outputs * side * side);
  for (auto _ : state) {
    std::fill(raster.begin(), raster.end(), 0.0f);
    for (int o = 0; o < outputs; o++)
      for (int y = 1; y <= kBucketSide; y++)
        for (int x = 1; x <= kBucketSide; x++) {
          const float *w = s->filterWeights[2080];
          for (int i = 0; i < 5; i++)
            for (int j = 0; j < 5; j++) {
              const int yy = std::min(std::max(y + i - 2, 0), side - 1), xx = std::min(std::max(x + j - 2, 0), side - 1);
              raster[((size_t)o * side + yy) * side + xx] += w[5 * i + j];
            }
        }
    benchmark::DoNotOptimize(raster.data());
  }
  state.SetItemsProcessed(state.iterations() * kBucketSide * kBucketSide);
}

// Coarse shading of one 32 x 32 bucket of the cube on a plane at 64 samples
// a pixel (aa 6), merge radius 2: coarse rate 0 shades every sample alone,
// rate 1 merges; the difference against the shading calls saved is the
// merging's price (the surface shading here is the least form, so its
// time is small beside a full shader's).
void Coarse(benchmark::State &state, float rate) {
  Frame &f = Make(0);
  static Bucket *b = nullptr;
  RenderSettings *s = f.scene.ours->settings;
  const int32_t keep[4] = {s->aaLevel, s->aaSamples, s->bucketWidth, s->bucketHeight};
  s->aaLevel = 6, s->aaSamples = 64, s->bucketWidth = s->bucketHeight = 32, s->mergeRadius = 2;
  s->fineRate = 1.0f;
  if (!b) {
    const float rateLimit = 2.0f, centre[3] = {0, 0, 1};
    for (GeoSurface *g : f.scene.ours->all)
      memcpy(&g->sfValues[0], &rateLimit, sizeof rateLimit);
    f.scene.ours->FaceNormals(centre);
    b = new Bucket();
    b->settings = s;
    b->geometryCache = &f.scene.ours->cache;
    b->lightCache = &f.lights;
    b->volumeCache = &f.volumes;
    Storage(b);
  }
  BucketInitRegion(b, 7, 7);  // a bucket over the cube's edge and the plane
  b->samplesPerPixel = 64;
  b->time = 0.0f;
  BucketInitCamera(b, s);
  s->batchSize = 256;
  TracePrimaryRayBatch(b, nullptr);
  s->coarseRate = rate;
  for (auto _ : state)
    BucketCoarseShade(b);
  state.SetItemsProcessed(state.iterations() * 32 * 32 * 64);
  int64_t leaders = 0;
  for (int y = b->y0; y <= b->y1; y++)
    for (int x = b->x0; x <= b->x1; x++)
      leaders += b->pixelRows[y - b->y0][x - b->x0].shadedCount;
  state.counters["shaded"] = (double)leaders;
  s->aaLevel = keep[0], s->aaSamples = keep[1], s->bucketWidth = keep[2], s->bucketHeight = keep[3];
}

void BM_CoarseShade(benchmark::State &s) { Coarse(s, (float)s.range(0)); }

// A whole frame pass of the cube on a plane, 256 x 256 pixels in 16 x 16
// buckets (one sample, alpha and colour), through RenderWork on 2, 8 and
// 16 workers; the counter is the time the workers waited for the bucket
// work lock, per frame.
struct PassFrame {
  TraceBenchScene scene;
  LgtCache lights{};
  VolCache volumes{};
  Bucket *buckets[16] = {};
  XFrameBuffer *fb = nullptr;
  BucketWorkItem items[256];
};

PassFrame &MakePass() {
  static PassFrame p;
  if (p.fb)
    return p;
  StartUnits();
  p.scene.Build(0);
  Camera(p.scene, 256, 16);
  RenderSettings *s = p.scene.ours->settings;
  s->outputCount = 2, s->outputChannels = 4;
  s->outputs[0].type = 1, s->outputs[0].components = 1, s->outputs[0].firstChannel = 0;
  s->outputs[1].type = 0, s->outputs[1].components = 3, s->outputs[1].firstChannel = 1;
  snprintf(s->outputs[0].name, sizeof s->outputs[0].name, "alpha");
  snprintf(s->outputs[1].name, sizeof s->outputs[1].name, "colour");
  RenderSettingsInitWeights(s);
  MakeFrameBuffer(s, &p.fb);
  RSrvSetFrameStateForTest(s, p.fb, nullptr, 1.0, 0, 0, nullptr, 0, 0);
  for (int i = 0; i < 16; i++) {
    Bucket *b = new Bucket();
    b->settings = s;
    b->geometryCache = &p.scene.ours->cache;
    b->lightCache = &p.lights;
    b->volumeCache = &p.volumes;
    b->workerIndex = i;
    Storage(b);
    p.buckets[i] = b;
  }
  return p;
}

void BM_FramePass(benchmark::State &state) {
  PassFrame &p = MakePass();
  const int threads = (int)state.range(0);
  RWorker queue = RWorkerCreate(nullptr, RenderWork, nullptr);
  BucketSetWorkersForTest(p.buckets, threads, queue, p.items, 256);
  BucketLockWaitForTest();
  for (auto _ : state) {
    RWorkerBatchAddWorkBegin(queue);
    for (int i = 0; i < 256; i++) {
      BucketWorkItem &it = p.items[i];
      it.column = i % 16, it.row = i / 16, it.networkAssignment = nullptr;
      it.state.store(0);
      it.writing.store(0);
      RWorkerBatchAddWork(queue, &it);
    }
    RWorkerBatchAddWorkEnd(queue);
    RWorkerProcessWork(queue, threads);
  }
  state.counters["lockWaitMs"] = (double)BucketLockWaitForTest() / 1e6 / (double)state.iterations();
  BucketSetWorkersForTest(nullptr, 0, nullptr, nullptr, 0);
  RWorkerDestroy(queue);
  state.SetItemsProcessed(state.iterations() * 256 * 256);
}

void BM_OursSingle(benchmark::State &s) { Ours(s, (int)s.range(0), 1); }
void BM_OursBatch(benchmark::State &s) { Ours(s, (int)s.range(0), 256); }
void BM_EmbreeIntersect1(benchmark::State &s) { Embree(s, (int)s.range(0), 1); }
void BM_EmbreeIntersect8(benchmark::State &s) { Embree(s, (int)s.range(0), 8); }
void BM_WriteOutSplat(benchmark::State &s) { Splat(s, (int)s.range(0)); }
void BM_PlainSplat(benchmark::State &s) { PlainSplat(s, (int)s.range(0)); }

BENCHMARK(BM_OursSingle)->ArgName("scene")->Arg(0)->Arg(1)->Threads(1)->Threads(kThreads)->UseRealTime();
BENCHMARK(BM_OursBatch)->ArgName("scene")->Arg(0)->Arg(1)->Threads(1)->Threads(kThreads)->UseRealTime();
BENCHMARK(BM_EmbreeIntersect1)->ArgName("scene")->Arg(0)->Arg(1)->Threads(1)->Threads(kThreads)->UseRealTime();
BENCHMARK(BM_EmbreeIntersect8)->ArgName("scene")->Arg(0)->Arg(1)->Threads(1)->Threads(kThreads)->UseRealTime();
BENCHMARK(BM_WriteOutSplat)->ArgName("outputs")->Arg(1)->Arg(10);
BENCHMARK(BM_PlainSplat)->ArgName("outputs")->Arg(1)->Arg(10);
BENCHMARK(BM_CoarseShade)->ArgName("coarseRate")->Arg(0)->Arg(1);
BENCHMARK(BM_FramePass)->ArgName("workers")->Arg(2)->Arg(8)->Arg(16)->UseRealTime();

}  // namespace
