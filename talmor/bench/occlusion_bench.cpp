// The occlusion layer beside the rays it casts.  Its evaluator measures 64
// rays over the hemisphere, up to distance 2, at points of the plane beside
// the cube, with the corner cache off (every sample traced) and on (each
// polygon corner of a 0.25 grid measured once, under the shading lock, and
// interpolated), on 1, 2 and 8 threads (a bucket a thread).  Beside it the
// same measurement as RaySampleDirOcclusion alone, and Embree's
// rtcIntersect1 on the same rays: the sampler's own sequence, cone and
// origin, each hit distance capped at the layer's distance.
#include <benchmark/benchmark.h>

#include <embree3/rtcore.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <vector>

#include <brevik/matrix.h>
#include <talmor/proc.h>
#include <talmor/raytrace.h>
#include <talmor/rndjob.h>
#include <talmor/svec.h>

#include "../proc/procint.h"
#include "../raytrace/raytrace_private.h"
#include "../tests/support/tracebench.h"
#include "shadebench.h"

namespace {

constexpr int kBuckets = 8;
constexpr int32_t kRays = 64;
constexpr float kDist = 2.0f, kCell = 0.25f, kX0 = -3.0f, kY0 = 1.2f;
constexpr int kCellsX = 25, kCellsY = 8;  // the grid over [-3, 3.25] x [1.2, 3.2]

struct OcclusionScene {
  TraceBenchScene scene;
  LgtCache lights{};
  VolCache volumes{};
  Bucket *buckets[kBuckets] = {};
  GeoSurface *surface = nullptr;
  std::vector<GeoVert> corners;  // (kCellsX + 1) x (kCellsY + 1), normal up
  XObject layers[2] = {};        // useCache 0 and 1
};

OcclusionScene *Build() {
  if (!StartShadeBench() || ProcStartup() != 1)
    return nullptr;
  OcclusionScene *s = new OcclusionScene();
  if (CKPT_BEGIN())
    return nullptr;
  s->scene.Build(0);
  s->scene.ReadyForBuckets();
  for (Bucket *&b : s->buckets)
    b = s->scene.NewBucket(&s->lights, &s->volumes);
  OcclusionData d;
  memset(&d, 0, sizeof d);
  d.head.value1 = 0, d.head.value2 = 1, d.head.alpha1 = d.head.alpha2 = 1;
  d.head.bias = d.head.gain = d.head.gainComp = 0.5f;
  d.dist = kDist, d.spread = (float)M_PI, d.rays = kRays, d.varScl = 1.0f;
  for (int32_t cache = 0; cache < 2; cache++) {
    d.useCache = cache;
    s->layers[cache] = Proc_OcclusionMake(&d, nullptr);
  }
  CkptEnd();
  s->surface = (GeoSurface *)calloc(1, sizeof(GeoSurface));
  s->surface->radianceOffset = -1;
  s->corners.resize((kCellsX + 1) * (kCellsY + 1));
  for (int j = 0; j <= kCellsY; j++)
    for (int i = 0; i <= kCellsX; i++) {
      GeoVert &v = s->corners[j * (kCellsX + 1) + i];
      memset(&v, 0, sizeof v);
      v.pos[0] = kX0 + kCell * (float)i, v.pos[1] = kY0 + kCell * (float)j;
      v.normal[2] = 1.0f;
    }
  return s;
}

// The scene (built once) for a benchmark thread, its checkpoint block made;
// null with the run marked failed.
OcclusionScene *Scene(benchmark::State &state, bool layers = true) {
  static std::once_flag once;
  static OcclusionScene *scene = nullptr;
  if (!OPAL_CkptData())
    CkptInitialize();
  std::call_once(once, [] { scene = Build(); });
  if (!scene || (layers && (!scene->layers[0] || !scene->layers[1]))) {
    state.SkipWithError("the render system did not start");
    return nullptr;
  }
  return scene;
}

// Sample point i: on the plane beside the cube, moving every time.
void SamplePoint(int i, float p[3]) {
  p[0] = kX0 + 0.05f * (float)(i % 120), p[1] = kY0 + 0.0151f * (float)(i % 131), p[2] = 0.0f;
}

// The level-0 sample of b as a camera hit at p (normal up, the ray coming
// down), on the grid triangle holding p with its barycentric weights.
void PlaceSample(OcclusionScene *s, Bucket *b, int i, const float p[3]) {
  b->rayDepth = 0;
  for (int32_t &c : b->nestingCounters)
    c = 0;
  b->pixelX = b->samplePixelX = i % 61, b->pixelY = b->samplePixelY = i % 53;
  GV *v = b->depthVectors[0];
  SVPktRay *ray = SVRayPacket(v);
  ray->origin[0] = p[0], ray->origin[1] = p[1], ray->origin[2] = 5.0;
  ray->direction[0] = ray->direction[1] = 0.0f, ray->direction[2] = -1.0f;
  ray->importance = 1.0f;
  ray->rayFlags = RAYf_CAMERA | RAYf_SURFACES | RAYf_ENVIRONMENT;
  SVPktPosition *pos = SVPositionPacket(v);
  for (int k = 0; k < 3; k++)
    pos->wPos[k] = p[k];
  pos->bias = 1e-4f;
  SVPktSurfNormal *n = SVSurfNormalPacket(v);
  const float up[3] = {0.0f, 0.0f, 1.0f};
  memcpy(n->gNorm, up, sizeof up), memcpy(n->wNorm0, up, sizeof up), memcpy(n->wNorm, up, sizeof up);
  SVPktGeometry *g = SVGeometryPacket(v);
  g->surface = s->surface;
  const float fx = (p[0] - kX0) / kCell, fy = (p[1] - kY0) / kCell;
  const int ci = (int)fx, cj = (int)fy;
  const float u = fx - (float)ci, w = fy - (float)cj;
  auto at = [&](int di, int dj) { return &s->corners[(cj + dj) * (kCellsX + 1) + ci + di]; };
  if (u + w <= 1.0f) {
    g->vertices[0] = at(0, 0), g->vertices[1] = at(1, 0), g->vertices[2] = at(0, 1);
    g->weights[0] = 1.0f - u - w, g->weights[1] = u, g->weights[2] = w;
  } else {
    g->vertices[0] = at(1, 1), g->vertices[1] = at(0, 1), g->vertices[2] = at(1, 0);
    g->weights[0] = u + w - 1.0f, g->weights[1] = 1.0f - u, g->weights[2] = 1.0f - w;
  }
}

// Samples a second, and the rays a second a traced sample casts.
void RaysCounter(benchmark::State &state) {
  state.SetItemsProcessed(state.iterations());
  state.counters["Mrays/s"] =
      benchmark::Counter((double)state.iterations() * kRays / 1e6, benchmark::Counter::kIsRate);
}

// The layer's Evaluate, corner cache off (0) or on (1).
void BM_OcclusionLayer(benchmark::State &state) {
  OcclusionScene *s = Scene(state);
  if (!s)
    return;
  XObject layer = s->layers[state.range(0)];
  const TextureEvalMethods *m = (const TextureEvalMethods *)layer->methods;
  Bucket *b = s->buckets[state.thread_index() % kBuckets];
  GV *v = b->depthVectors[0];
  int i = state.thread_index() * 17;
  for (auto _ : state) {
    float p[3];
    SamplePoint(i, p);
    PlaceSample(s, b, i++, p);
    m->Evaluate(layer, nullptr, v, 0);
    benchmark::DoNotOptimize(SVTxtrOutputPacket(v)->outMix);
  }
  if (state.range(0)) {
    state.SetLabel("corner cache");
    state.SetItemsProcessed(state.iterations());
  } else {
    state.SetLabel("traced");
    RaysCounter(state);
  }
}
BENCHMARK(BM_OcclusionLayer)->Arg(0)->Arg(1)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();

// The origin and cone axis the layer uses at the level-0 sample of b: the
// hit pulled back along the ray by its bias, the shading normal.
void LayerFrame(Bucket *b, float origin[3], float axis[3]) {
  GV *v = b->depthVectors[0];
  const SVPktPosition *pos = SVPositionPacket(v);
  const float *d = SVRayPacket(v)->direction;
  for (int k = 0; k < 3; k++)
    origin[k] = (float)(pos->wPos[k] + (double)(-pos->bias * d[k]));
  memcpy(axis, SVSurfNormalPacket(v)->wNorm, 3 * sizeof(float));
}

// RaySampleDirOcclusion alone on the layer's rays.
void BM_OcclusionSampler(benchmark::State &state) {
  OcclusionScene *s = Scene(state);
  if (!s)
    return;
  Bucket *b = s->buckets[state.thread_index() % kBuckets];
  GV *v = b->depthVectors[0];
  int i = state.thread_index() * 17;
  for (auto _ : state) {
    float p[3], origin[3], axis[3];
    SamplePoint(i, p);
    PlaceSample(s, b, i++, p);
    LayerFrame(b, origin, axis);
    benchmark::DoNotOptimize(RaySampleDirOcclusion(b, origin, axis, SVSurfNormalPacket(v), kRays, kDist,
                                                   (float)M_PI, 0.0f, 1.0f, 0));
  }
  RaysCounter(state);
}
BENCHMARK(BM_OcclusionSampler)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();

// Embree on the same rays: the sampler's level pushed for its sequence, the
// cone directions that leave the surface, the mean of the capped distances.
double EmbreeMean(OcclusionScene *s, Bucket *b, RTCIntersectContext *context, const float origin[3],
                  const float axis[3]) {
  const float *g = SVSurfNormalPacket(b->depthVectors[0])->gNorm;
  Matrix frame;
  RayAxisFrame(&frame, axis);
  if (!RayOcclusionPush(b, kRays))
    return kDist;
  RaySequence seq;
  RaySequenceBegin(&seq, b, b->occlusionCounters, b->samplePixelX, b->samplePixelY);
  const float cs = cosf((float)M_PI);
  double sum = 0.0;
  int32_t accepted = 0, counted = 0, k = 0;
  while (accepted < kRays && k < 16 * kRays + 64) {
    float u, w, d[3];
    RaySequencePoint(&seq, k++, &u, &w);
    RayConeDirection(&frame, u, w, (float)M_PI, d);
    if (!(axis[0] * d[0] + axis[1] * d[1] + axis[2] * d[2] > cs))
      continue;
    accepted++;
    if (!(g[0] * d[0] + g[1] * d[1] + g[2] * d[2] >= 0.0f))
      continue;
    RTCRayHit rh;
    rh.ray.org_x = origin[0], rh.ray.org_y = origin[1], rh.ray.org_z = origin[2];
    rh.ray.dir_x = d[0], rh.ray.dir_y = d[1], rh.ray.dir_z = d[2];
    rh.ray.tnear = 0.0f, rh.ray.tfar = kDist, rh.ray.time = 0.0f, rh.ray.mask = ~0u, rh.ray.flags = 0;
    rh.hit.geomID = RTC_INVALID_GEOMETRY_ID;
    rtcIntersect1(s->scene.scene, context, &rh);
    sum += rh.hit.geomID != RTC_INVALID_GEOMETRY_ID ? rh.ray.tfar : kDist;
    counted++;
  }
  RaySequenceEnd(&seq, k);
  RayOcclusionPop(b);
  return counted ? sum / counted : kDist;
}

void BM_OcclusionEmbree(benchmark::State &state) {
  OcclusionScene *s = Scene(state);
  if (!s)
    return;
  Bucket *b = s->buckets[state.thread_index() % kBuckets];
  RTCIntersectContext context;
  rtcInitIntersectContext(&context);
  int i = state.thread_index() * 17;
  // The same rays: a point by the sampler and by Embree from the same counters agree.
  {
    float p[3], origin[3], axis[3];
    SamplePoint(i + 5, p);
    PlaceSample(s, b, i + 5, p);
    LayerFrame(b, origin, axis);
    uint16_t counters[BUCKET_DEPTHS];
    memcpy(counters, b->occlusionCounters, sizeof counters);
    const double ours = RaySampleDirOcclusion(b, origin, axis, SVSurfNormalPacket(b->depthVectors[0]), kRays,
                                              kDist, (float)M_PI, 0.0f, 1.0f, 0);
    memcpy(b->occlusionCounters, counters, sizeof counters);
    const double theirs = EmbreeMean(s, b, &context, origin, axis);
    if (fabs(ours - theirs) > 1e-4 * kDist) {
      state.SkipWithError("Embree's rays are not the sampler's");
      return;
    }
  }
  for (auto _ : state) {
    float p[3], origin[3], axis[3];
    SamplePoint(i, p);
    PlaceSample(s, b, i++, p);
    LayerFrame(b, origin, axis);
    benchmark::DoNotOptimize(EmbreeMean(s, b, &context, origin, axis));
  }
  RaysCounter(state);
}
BENCHMARK(BM_OcclusionEmbree)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();

}  // namespace
