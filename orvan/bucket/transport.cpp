/*
** Light transport of a bucket (the path-traced render type): every sample
** of every pixel is followed from the camera through up to 64 bounces.
** The paths of the bucket advance together, one bounce at a time: the rays
** of the live paths are traced in ray batches cut where the ray flags
** change, every path is shaded at its hit (pathvertex.cpp), its light
** sample is tested with a shadow ray, and the contributions go into the
** bucket buffers of the outputs as sums that the write-out divides by the
** per-pixel sample counts.
*/
#include <math.h>

#include <brevik/elist.h>
#include <brevik/heap.h>
#include <brevik/jitter.h>
#include <orvan/rdriver.h>
#include <spindle/chanmod.h>
#include <talmor/item.h>
#include <talmor/shdr.h>

#include "bucket/bucketint.h"

#define PATH_MAX_BOUNCES 64
#define PATH_RAY_SHADOW 0x2048bu
#define PATH_RAY_ENVIRONMENT 0x10006u
#define PATH_BATCH_SLOTS 256

/* BeginPixelSample: the bucket buffers keep plain sums of the samples (the
   write-out divides by the pixel's sample count), so a sample's start
   leaves them as they are. */
void BeginPixelSample(PathRecord *path, Bucket *bucket) { (void)path, (void)bucket; }

/*
** AccumulateContribution (path, bucket, colour (scaled in place under
** diffuse demodulation), kind, depth key, source item): the colour into
** every output that takes it: the outputs' source filter and depth key
** must admit it and a half-sample filter the path's sample number (a kept
** sample counts twice); "shade.color" takes every kind, the diffuse output
** kinds 3 and 4, the component outputs their own kind, the illumination
** outputs the demodulated light.
*/
void AccumulateContribution(PathRecord *path, Bucket *bucket, float colour[3], int32_t kind, int32_t depthKey,
                            const void *source) {
  const RenderSettings *s = bucket->settings;
  float illum[3] = {0, 0, 0};
  if (s->pathDemodulate && (kind == 3 || kind == 4))
    for (int32_t k = 0; k < 3; k++) {
      illum[k] = colour[k];
      colour[k] *= path->albedo[k];
    }
  const BucketStore *store = (const BucketStore *)bucket->sampleStore;
  const int32_t outputs = s->outputCount < store->outputs ? s->outputCount : store->outputs;
  for (int32_t i = 0; i < outputs; i++) {
    const RenderOutput *o = &s->outputs[i];
    if (o->light && o->light != source)
      continue;
    if (o->bounce != -1 && o->bounce != depthKey)
      continue;
    float scale = 1.0f;
    if (o->halfSample) {
      if ((path->sampleNumber & 1) != o->halfSample - 1)
        continue;
      scale = 2.0f;
    }
    const float *v = NULL;
    switch (o->type) {
    case 0:
      v = colour;
      break;
    case 2:
      v = kind == 3 || kind == 4 ? colour : NULL;
      break;
    case 3: case 4: case 6: case 7: case 8: case 9: case 10:
      v = kind == o->type ? colour : NULL;
      break;
    case 37:
      v = kind == 3 || kind == 4 ? illum : NULL;
      break;
    case 38:
      v = kind == 3 ? illum : NULL;
      break;
    case 39:
      v = kind == 4 ? illum : NULL;
      break;
    default:
      break;
    }
    if (!v)
      continue;
    float *b = BucketBufferAt(bucket, i, path->x, path->y);
    for (int32_t k = 0; k < o->components && k < 3; k++)
      b[k] += scale * v[k];
  }
}

/* The camera ray of sample s of pixel (x, y) into the path's record. */
static void StartPath(Bucket *bucket, PathRecord *path, GV *vector, int32_t x, int32_t y, int32_t s) {
  const RenderSettings *set = bucket->settings;
  bucket->pixelX = x, bucket->pixelY = y;
  bucket->samplePixelX = x, bucket->samplePixelY = y;
  bucket->sampleIndex = s;
  const int32_t number = s + set->framePass * bucket->samplesPerPixel;
  bucket->globalSample = number;
  bucket->counterRows[y - bucket->y0][x - bucket->x0]++;
  BucketPixel *pixel = BucketPixelAt(bucket, x, y);
  memset(path, 0, sizeof *path);
  path->pixel = pixel;
  path->sample = &pixel->samples[s];
  path->x = x, path->y = y;
  path->sampleNumber = number;
  path->throughput[0] = path->throughput[1] = path->throughput[2] = 1.0f;
  path->density = 1.0f;
  path->refraction = 1.0f;
  path->lightDirection[1] = -1.0f;
  path->rayFlags = PATH_RAY_CAMERA;
  BeginPixelSample(path, bucket);
  /* The seed in 32-bit arithmetic: its absolute value as a signed word (a
     state below 1 counts as 1). */
  uint32_t h = (uint32_t)set->framePass * 31u + (uint32_t)x, v = (uint32_t)set->framePass * 79u + (uint32_t)y;
  if (set->seedTermOn)
    h += (uint32_t)set->seedTerm1 * 29u, v += (uint32_t)set->seedTerm1 * 83u;
  if (set->seedTerm2)
    h += (uint32_t)set->seedTerm2 * 37u, v += (uint32_t)set->seedTerm2 * 77u;
  bucket->sampleSeeds[0] = (int32_t)h, bucket->sampleSeeds[1] = (int32_t)v;
  const int32_t word = (int32_t)((h * 73856093u) ^ (v * 19349663u) ^ ((uint32_t)number * 83492791u));
  path->seed = word == INT32_MIN ? word : (word < 0 ? -word : word);
  float a = 0.0f, b = 0.0f;
  PoissonDiskSample(number, &a, &b);
  bucket->subPixelY = a - 0.5f;
  bucket->subPixelX = b - 0.5f;
  DeferredSample *d = path->sample;
  BucketSampleTime(bucket, x, y, s);
  d->time = bucket->time;
  SVPktRay *ray = SVRayPacket(vector);
  PixelToRay(bucket, (float)x, (float)y, ray, (set->renderFlags & RENDERf_DOF) != 0);
  for (int32_t k = 0; k < 3; k++) {
    d->origin[k] = (float)ray->origin[k];
    d->direction[k] = ray->direction[k];
  }
  d->surface = NULL;
}

/* The rays and the batches traced at each bounce, summed over every
   bucket since the last reset: how full the batches run. */
static int64_t gBounceRays[PATH_MAX_BOUNCES], gBounceBatches[PATH_MAX_BOUNCES];

/* PathBatchCountsForTest: see orvan/bucket.h. */
void PathBatchCountsForTest(int64_t rays[64], int64_t batches[64], int32_t reset) {
  for (int32_t d = 0; d < PATH_MAX_BOUNCES; d++) {
    if (rays)
      rays[d] = __atomic_load_n(&gBounceRays[d], __ATOMIC_RELAXED);
    if (batches)
      batches[d] = __atomic_load_n(&gBounceBatches[d], __ATOMIC_RELAXED);
    if (reset) {
      __atomic_store_n(&gBounceRays[d], 0, __ATOMIC_RELAXED);
      __atomic_store_n(&gBounceBatches[d], 0, __ATOMIC_RELAXED);
    }
  }
}

/* The rays of slots 0 ... count - 1 of bounce d traced and written into
   their paths' samples. */
static void FlushPaths(Bucket *bucket, GV *vector, PathRecord **slots, int32_t count, uint32_t flags,
                       float refraction, int32_t d) {
  if (count <= 0)
    return;
  __atomic_fetch_add(&gBounceRays[d], count, __ATOMIC_RELAXED);
  __atomic_fetch_add(&gBounceBatches[d], 1, __ATOMIC_RELAXED);
  SVPktRay *ray = SVRayPacket(vector);
  ray->nearDistance = 0.0f;
  ray->farDistance = 1e16f;
  ray->rayFlags = flags;
  ray->mediumIndex = refraction;
  SVGeometryPacket(vector)->surface = NULL;
  RayBatch *batch = (RayBatch *)bucket->rayBatch;
  RayBatchEvaluate(bucket, batch, count, vector);
  for (int32_t i = 0; i < count; i++)
    RayBatchHitToDeferredSample(bucket, batch, i, slots[i]->sample);
}

/* The rays of the live paths at a bounce; 0 when no path was live. */
static int32_t TraceBounce(Bucket *bucket, BucketWorkItem *item, GV *vector, PathRecord *paths, size_t count,
                           int32_t bounce) {
  const RenderSettings *s = bucket->settings;
  const int32_t size = s->batchSize < 1 ? 1 : (s->batchSize > PATH_BATCH_SLOTS ? PATH_BATCH_SLOTS : s->batchSize);
  PathRecord *slots[PATH_BATCH_SLOTS];
  int32_t k = 0, live = 0;
  RayBatch *batch = (RayBatch *)bucket->rayBatch;
  for (size_t i = 0; i < count; i++) {
    if (RenderWorkCancelled(item))
      break;
    PathRecord *p = &paths[i];
    if (p->done)
      continue;
    live = 1;
    bucket->sampleIndex = p->sampleNumber;
    bucket->globalSample = p->sampleNumber;
    bucket->sampleCounter = p->sampleNumber;
    DeferredSample *d = p->sample;
    d->surface = NULL;
    const double origin[3] = {d->origin[0], d->origin[1], d->origin[2]};
    RayBatchInitRay(batch, k, origin, d->direction, d->time);
    slots[k++] = p;
    if (k == size || i + 1 == count || paths[i + 1].rayFlags != p->rayFlags) {
      FlushPaths(bucket, vector, slots, k, p->rayFlags, p->refraction, bounce);
      k = 0;
    }
  }
  if (k > 0)
    FlushPaths(bucket, vector, slots, k, slots[k - 1]->rayFlags, slots[k - 1]->refraction, bounce);
  return live;
}

/* A path that left the scene: the environment's colour, weighed against
   environment sampling, and the path ends. */
static void ShadeMissedPath(PathRecord *p, Bucket *bucket, GV *vector, int32_t d, const void *envItem) {
  const RenderSettings *s = bucket->settings;
  const DeferredSample *q = p->sample;
  SVPktRay *ray = SVRayPacket(vector);
  const uint32_t sampled = p->rayFlags;
  for (int32_t k = 0; k < 3; k++) {
    ray->origin[k] = q->origin[k];
    ray->direction[k] = q->direction[k];
  }
  ray->importance = PathLuminance(p->throughput);
  bucket->time = q->time;
  ray->rayFlags = PATH_RAY_ENVIRONMENT;
  ray->distance = -1.0f;
  SVPktShadeOpacity *op = SVShadeOpacityPacket(vector);
  if (op)
    op->opacity[0] = op->opacity[1] = op->opacity[2] = 0.0f;
  EnvironmentShade(bucket, vector);
  float c[3];
  for (int32_t k = 0; k < 3; k++)
    c[k] = ray->color[k] * p->throughput[k];
  if (s->envSample && (sampled & (PATH_RAYf_DIFFUSE | PATH_RAYf_SPECULAR))) {
    const int32_t diffuse = (sampled & PATH_RAYf_DIFFUSE) != 0;
    if ((diffuse && (s->envMIS & 1)) || (!diffuse && (s->envMIS & 2))) {
      float radiance[3], e = 0.0f;
      EnvMapLookup((EnvMap *)bucket->envMap, q->direction, radiance, &e);
      const float pp = p->density * p->density;
      const float w = pp + e * e > 0.0f ? pp / (pp + e * e) : 0.0f;
      c[0] *= w, c[1] *= w, c[2] *= w;
    } else {
      c[0] = c[1] = c[2] = 0.0f;  /* the light samples counted it */
    }
  }
  AccumulateContribution(p, bucket, c, d == 0 ? 10 : p->kind, d, envItem);
  SVPktShadeOutput *so = SVShadeOutputPacket(vector);
  so->alpha = op ? PathLuminance(op->opacity) : 0.0f;
  p->done = 1;
}

/* The value an output of the given type takes from the shaded vector at
   bounce d, in out (three floats); 0 when the type takes none there. */
static int32_t OutputValue(const RenderOutput *o, Bucket *bucket, GV *vector, int32_t hit, float out[3]) {
  const SVPktShadeOutput *so = SVShadeOutputPacket(vector);
  const SVPktPosition *pos = SVPositionPacket(vector);
  const SVPktParms *parms = SVParmsPacket(vector);
  out[0] = out[1] = out[2] = 0.0f;
  /* A miss leaves the geometry and material values cleared: nothing to add. */
  if (!hit)
    return 0;
  switch (o->type) {
  case 11:
    if (!hit)
      return 0;
    out[0] = so->depth;
    if (o->remap)
      out[0] = 1.0f - fminf(fmaxf(so->depth / (o->depthMax > 0.0f ? o->depthMax : 1.0f), 0.0f), 1.0f);
    return 1;
  case 12:
    if (!hit)
      return 0;
    for (int32_t k = 0; k < 2; k++)
      out[k] = o->remap ? so->motion[k] / (o->motionMax > 0.0f ? o->motionMax : 1.0f) + 0.5f : so->motion[k];
    return 1;
  case 16:
  case 18: {
    if (!hit)
      return 0;
    const float *n = o->type == 16 ? so->shadeNormal : so->geoNormal;
    for (int32_t k = 0; k < 3; k++)
      out[k] = o->remap ? n[k] * 0.5f + 0.5f : n[k];
    return 1;
  }
  case 22:
  case 23:
    for (int32_t k = 0; k < 3; k++)
      out[k] = (float)(o->type == 22 ? pos->oPos[k] : pos->wPos[k]);
    return 1;
  case 24:
    if (bucket->outputTriples)
      memcpy(out, bucket->outputTriples + 3 * (o->locatorIndex >= 0 ? o->locatorIndex : 0), 3 * sizeof(float));
    return 1;
  case 25:
  case 26:
    memcpy(out, o->type == 25 ? so->geoDpdu : so->geoDpdv, 3 * sizeof(float));
    return 1;
  case 33:
    out[0] = out[1] = out[2] = parms->rough;
    return 1;
  case 34:
    for (int32_t k = 0; k < 3; k++)
      out[k] = parms->diffColor[k] * parms->diffAmount;
    return 1;
  case 35:
  case 36:
    for (int32_t k = 0; k < 3; k++)
      out[k] = parms->specColor[k] * parms->specAmount;
    return 1;
  case 45:
    out[0] = out[1] = out[2] = parms->subsAmount;
    return 1;
  case 46:
    memcpy(out, parms->subsColor, 3 * sizeof(float));
    return 1;
  case 47:
    out[0] = out[1] = out[2] = parms->tranAmount;
    return 1;
  case 48:
    memcpy(out, parms->tranColor, 3 * sizeof(float));
    return 1;
  default:
    return 0;
  }
}

/* The level's per-hit packets cleared before its paths are shaded. */
#define CLEAR_PACKET(p) \
  do {                  \
    if (p)              \
      memset((p), 0, sizeof *(p)); \
  } while (0)
static void ClearLevel(GV *vector) {
  CLEAR_PACKET(SVGeometryPacket(vector));
  CLEAR_PACKET(SVSurfNormalPacket(vector));
  CLEAR_PACKET(SVParmsPacket(vector));
  CLEAR_PACKET(SVShadeComponentsPacket(vector));
  CLEAR_PACKET(SVShadeOutputPacket(vector));
  CLEAR_PACKET(SVShadeOpacityPacket(vector));
  CLEAR_PACKET(SVParticleSample(vector));
  CLEAR_PACKET(SVClipPacket(vector));
  CLEAR_PACKET(SVDriverPacket(vector));
}

/* The outputs filled at bounce d from the shaded vector. */
static void OutputStep(PathRecord *p, Bucket *bucket, GV *vector, int32_t d, int32_t hit) {
  const RenderSettings *s = bucket->settings;
  if (d == 0)
    p->alpha = SVShadeOutputPacket(vector)->alpha;
  const BucketStore *store = (const BucketStore *)bucket->sampleStore;
  const int32_t outputs = s->outputCount < store->outputs ? s->outputCount : store->outputs;
  for (int32_t i = 0; i < outputs; i++) {
    const RenderOutput *o = &s->outputs[i];
    if (!(o->bounce == d || (o->bounce == -1 && d == 0)))
      continue;
    float v[3];
    if (!OutputValue(o, bucket, vector, hit, v))
      continue;
    float *b = BucketBufferAt(bucket, i, p->x, p->y);
    for (int32_t k = 0; k < o->components && k < 3; k++)
      b[k] += v[k];
  }
}

/* The light sample of a path: a shadow ray toward the chosen light (the
   bucket naming the light while it is traced, so that surfaces the light's
   links keep from its light cast no shadow in it), then the
   shadow-coloured total when blocked or the two lobes' light. */
static void TestLightSample(PathRecord *p, Bucket *bucket, GV *vector, int32_t d) {
  const RenderSettings *s = bucket->settings;
  bucket->globalSample = p->sampleNumber;
  bucket->sampleCounter = p->sampleNumber;
  int32_t blocked = 0;
  const GeoSurface *hit = p->sample->surface;
  if (p->lightCastsShadows && s->rayShadow && (!hit || GeoSurfaceShadingFlag(hit, 5))) {
    SVPktRay *ray = SVRayPacket(vector);
    for (int32_t k = 0; k < 3; k++) {
      ray->origin[k] = p->sample->origin[k];
      ray->direction[k] = p->lightDirection[k];
    }
    ray->nearDistance = 0.0f;
    ray->farDistance = p->lightDistance;
    ray->rayFlags = PATH_RAY_SHADOW;
    void *held = bucket->shadowLight;
    bucket->shadowLight = p->shadowLight;
    blocked = RayEvaluate(bucket, vector) > 0.0f;
    bucket->shadowLight = held;
  }
  if (blocked) {
    AccumulateContribution(p, bucket, p->lightTotal, d == 0 ? 0 : p->kind, d + 1, p->lightItem);
  } else {
    AccumulateContribution(p, bucket, p->lightDiffuse, d == 0 ? 3 : p->kind, d + 1, p->lightItem);
    AccumulateContribution(p, bucket, p->lightSpecular, d == 0 ? 6 : p->kind, d + 1, p->lightItem);
  }
}

/* The environment item of the current scene (its first of item type 10), or null. */
static void *EnvironmentItem(void) {
  Cinema *scene = FrameCurrentCinema();
  return scene ? CineItemByIndex(scene, 10, 0) : NULL;
}

/*
** RenderLightTransport: see orvan/bucket.h.  The path array is freed by an
** armed action, so a failure raised in a bounce (out of memory) frees it
** on its way to the caller's frame.
*/
void RenderLightTransport(Bucket *bucket, BucketWorkItem *item) {
  BucketDebugLine("RenderLightTransport (%d,%d)\n", (int)bucket->row, (int)bucket->column);
  const RenderSettings *s = bucket->settings;
  const float roulette = s->pathRoulette > 0.0f ? 1.0f / s->pathRoulette : 0.0f;
  const int32_t w = bucket->x1 - bucket->x0 + 1, h = bucket->y1 - bucket->y0 + 1;
  const int32_t n = bucket->samplesPerPixel;
  if (w <= 0 || h <= 0 || n <= 0 || !bucket->counterRows)
    return;
  const size_t count = (size_t)w * (size_t)h * (size_t)n;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  PathRecord *paths = (PathRecord *)StdAlloc(count * sizeof(PathRecord));
  CkptArm2PS(1, FreeHeap, paths, count * sizeof(PathRecord)); /* at the end, and on a failure on its way out */
  void *envItem = EnvironmentItem();
  /* The buffers take this bucket's sums: the previous bucket's means go. */
  const BucketStore *store = (const BucketStore *)bucket->sampleStore;
  for (int32_t o = 0; o < s->outputCount && o < store->outputs; o++)
    for (int32_t y = bucket->y0 - 1; y <= bucket->y1 + 1; y++)
      memset(BucketBufferAt(bucket, o, bucket->x0 - 1, y), 0, 3 * sizeof(float) * (size_t)(w + 2));

  bucket->rayDepth = -1;
  GV *camera = RayPush(bucket);
  size_t i = 0;
  for (int32_t y = bucket->y0; y <= bucket->y1; y++)
    for (int32_t x = bucket->x0; x <= bucket->x1; x++)
      for (int32_t k = 0; k < n; k++)
        StartPath(bucket, &paths[i++], camera, x, y, k);
  bucket->rayDepth = -1;

  for (int32_t d = 0; d < PATH_MAX_BOUNCES; d++) {
    GV *vector = RayPush(bucket);
    if (!vector || !TraceBounce(bucket, item, vector, paths, count, d))
      break;
    ClearLevel(vector);
    const BucketPixel *lastPixel = NULL;
    for (size_t j = 0; j < count; j++) {
      if (RenderWorkCancelled(item))
        break;
      PathRecord *p = &paths[j];
      if (p->done)
        continue;
      if (p->pixel != lastPixel && d < BUCKET_DEPTHS) {
        bucket->wavelengthCounters[d] = bucket->envCounters[d] = bucket->transmissionCounters[d] = 0;
        bucket->depthSamples[d] = bucket->lightCounters[d] = bucket->gatherCounters[d] = 0;
        bucket->occlusionCounters[d] = bucket->subsurfaceCounters[d] = 0;
        lastPixel = p->pixel;
      }
      bucket->time = p->sample->time;
      p->lightEntry = NULL;
      SVPktRay *ray = SVRayPacket(vector);
      ray->rayFlags = p->rayFlags;
      ray->raySerial = (int32_t)p->sample->rayId;
      const int32_t hit = p->sample->surface != NULL;
      if (hit)
        PathVertexShade(p, bucket, vector, d, envItem);
      else
        ShadeMissedPath(p, bucket, vector, d, envItem);
      OutputStep(p, bucket, vector, d, hit);
    }
    for (size_t j = 0; j < count; j++) {
      if (RenderWorkCancelled(item))
        break;
      PathRecord *p = &paths[j];
      if (p->done)
        continue;
      if (roulette != 0.0f) {
        const float q = roulette * PathLuminance(p->throughput);
        if (q < 1.0f) {
          const float r = NextRandom(&p->seed);
          if (q < r) {
            p->done = 1;
            continue;
          }
          for (int32_t k = 0; k < 3; k++)
            p->throughput[k] /= q;
        }
      }
      if (p->lightEntry)
        TestLightSample(p, bucket, vector, d);
    }
  }

  for (size_t j = 0; j < count; j++) {
    if (RenderWorkCancelled(item))
      break;
    for (int32_t o = 0; o < s->outputCount; o++)
      if (s->outputs[o].type == 1) {
        BucketBufferAt(bucket, o, paths[j].x, paths[j].y)[0] += paths[j].alpha;
        break;
      }
  }
  CkptEnd();
}
