/*
** Camera rays of a bucket: one ray per sample of every pixel, traced one
** at a time or in ray batches; each sample's record keeps what its ray hit
** for the shading stages.
*/
#include <brevik/jitter.h>

#include "bucket/bucketint.h"

#define CAMERA_RAY_FLAGS 0x10181u
#define BATCH_SLOTS 256

/*
** The cell of sample k on the pixel's 64 x 64 grid.  Up to 32 samples the
** fixed tables, above that the Poisson sequence from its far end.  A
** sample index beyond the level's count (the bucket may take more samples
** than 2^level) wraps modulo the count, so the table entry and the
** Poisson index stay in range.
*/
static void SampleCell(const RenderSettings *s, int32_t k, int32_t *cx, int32_t *cy) {
  const int32_t level = s->aaLevel;
  if (level <= 0) {
    *cx = *cy = 32;
    return;
  }
  const int32_t n = level <= 30 ? (int32_t)1 << (level > 10 ? 10 : level) : 1024;
  const int32_t i = ((k % n) + n) % n;
  if (level <= 5) {
    GetSubPix(n, i, cx, cy);
    return;
  }
  float a = 0.0f, b = 0.0f;
  PoissonDiskSample(n - i - 1, &a, &b);
  int32_t x = (int32_t)(b * 64.0f), y = (int32_t)(a * 64.0f);
  *cx = x < 0 ? 0 : (x > 63 ? 63 : x);
  *cy = y < 0 ? 0 : (y > 63 ? 63 : y);
}

void SetSampleSubpixel(Bucket *bucket) {
  int32_t cx = 32, cy = 32;
  SampleCell(bucket->settings, bucket->sampleIndex, &cx, &cy);
  bucket->subPixelX = ((float)cx - 31.5f) / 64.0f;
  bucket->subPixelY = ((float)cy - 31.5f) / 64.0f;
  bucket->subpixelCode = cx + 64 * cy;
}

/* BucketSampleTime: see bucketint.h. */
void BucketSampleTime(Bucket *bucket, int32_t x, int32_t y, int32_t k) {
  const RenderSettings *s = bucket->settings;
  if (!s->motionBlur)
    return;
  const int32_t n = s->aaSamples > 0 ? s->aaSamples : 1;
  float t = (float)k / (float)n + SampleOffset1D(x, y);
  if (t > 1.0f)
    t -= 1.0f;
  if (s->fieldRender == 1 || s->fieldRender == 2) {
    const float a = s->blurLength / (1.0f + s->blurLength);
    t *= a;
    if ((y & 1) != s->fieldRender - 1)
      t += 1.0f - a;
  }
  bucket->time = t;
  BucketInitCamera(bucket, s);
}

/* The packets of the camera level. */
typedef struct CameraLevel {
  GV *vector;
  SVPktRay *ray;
  SVPktGeometry *geometry;
  SVPktPosition *position;
  SVPktSurfNormal *normal;
  SVPktParticle *particle;
  SVPktDriver *driver;
  SVPktClip *clip;
} CameraLevel;

static int32_t PushCameraLevel(Bucket *bucket, CameraLevel *c) {
  bucket->rayDepth = -1;
  c->vector = RayPush(bucket);
  if (!c->vector)
    return 0;
  c->ray = SVRayPacket(c->vector);
  c->geometry = SVGeometryPacket(c->vector);
  c->position = SVPositionPacket(c->vector);
  c->normal = SVSurfNormalPacket(c->vector);
  c->particle = SVParticleSample(c->vector);
  c->driver = SVDriverPacket(c->vector);
  c->clip = SVClipPacket(c->vector);
  c->ray->rayFlags = CAMERA_RAY_FLAGS;
  return 1;
}

static inline void ToFloats(float out[3], const double in[3]) {
  for (int k = 0; k < 3; k++)
    out[k] = (float)in[k];
}

static inline uint32_t Bits(float f) {
  uint32_t u;
  memcpy(&u, &f, sizeof u);
  return u;
}

/* The driver and clip values the level's packets hold after a trace. */
typedef struct LevelValues {
  uint64_t clipWord;
  uint32_t clipValue;
  int32_t driven; /* the level has a driver packet */
  float driverValues[4];
} LevelValues;

static void ReadLevelValues(const CameraLevel *c, LevelValues *v) {
  v->clipWord = c->clip ? (uint64_t)(uintptr_t)c->clip->clipItem : 0;
  v->driven = c->driver != NULL;
  if (c->driver) {
    v->driverValues[0] = c->driver->driverA;
    v->driverValues[1] = c->driver->driverB;
    v->driverValues[2] = c->driver->driverC;
    v->driverValues[3] = c->driver->driverD;
  }
  v->clipValue = c->clip ? Bits(c->clip->clipHitDist) : 0;
}

static inline void PutLevelValues(const LevelValues *v, DeferredSample *d) {
  d->clipWord = v->clipWord;
  if (v->driven)
    memcpy(d->driverValues, v->driverValues, sizeof d->driverValues);
  d->clipValue = v->clipValue;
}

/* The driver and clip values of a record from the level's packets after a hit. */
static void CopyLevelValues(const CameraLevel *c, DeferredSample *d) {
  LevelValues v;
  ReadLevelValues(c, &v);
  PutLevelValues(&v, d);
}

/* The hit group of a record from the level's packets after a hit. */
static void CopyHit(const Bucket *bucket, const CameraLevel *c, DeferredSample *d) {
  const BucketStore *store = (const BucketStore *)bucket->sampleStore;
  const SVPktGeometry *g = c->geometry;
  const SVPktPosition *p = c->position;
  const SVPktSurfNormal *n = c->normal;
  d->surface = g->surface;
  d->segment = (GeoSegment *)g->segment;
  for (int k = 0; k < 3; k++)
    d->vertices[k] = (GeoVert *)g->vertices[k];
  memcpy(d->weights, g->weights, sizeof d->weights);
  ToFloats(d->worldPosition, p->wPos);
  ToFloats(d->motionVector, p->wVel);
  ToFloats(d->objectPosition, p->oPos);
  ToFloats(d->restPosition, p->uPos);
  ToFloats(d->shadingPosition, p->smoothPos);
  memcpy(d->smoothNormal, n->wNorm0, sizeof d->smoothNormal);
  memcpy(d->geometricNormal, n->gNorm, sizeof d->geometricNormal);
  memcpy(d->interpolatedNormal, n->uNorm, sizeof d->interpolatedNormal);
  memcpy(d->tangent, n->strandTangent, sizeof d->tangent);
  if (c->particle) {
    const SVPktParticle *q = c->particle;
    const float values[5] = {q->age, q->ID, q->dissolve, q->size, q->ptVectorA[0]};
    for (int k = 0; k < 5; k++)
      d->particleValues[k] = Bits(values[k]);
    memcpy(d->particleVelocity, q->velocity, sizeof d->particleVelocity);
  }
  CopyLevelValues(c, d);
  const GeoSurface *s = g->surface;
  if (s && p->vmapValues && s->nFeat > 0 && d->mapValues)
    memcpy(d->mapValues, p->vmapValues,
           (size_t)(s->nFeat < store->valueCapacity ? s->nFeat : store->valueCapacity) * sizeof(float));
  if (s && p->uvDerivLen && s->nDerivPairs > 0 && d->mapDerivativeLengths) {
    const int32_t pairs = 2 * s->nDerivPairs < store->pairCapacity ? 2 * s->nDerivPairs : store->pairCapacity;
    memcpy(d->mapDerivativeLengths, p->uvDerivLen, (size_t)pairs * sizeof(float));
  }
  d->backFacing = (int16_t)(n->backFacing & 0xffffu);
}

static int32_t ItemDone(const BucketWorkItem *item) {
  return item && item->state.load(std::memory_order_acquire) == BUCKET_ITEM_DONE;
}

/*
** What the samples of a rectangle share: the sub-pixel place of the first
** sample indices (the same in every pixel), and whether the camera ray is
** the plain perspective one of a camera that stays put.
*/
#define CACHED_CELLS 64
typedef struct RowSetup {
  int32_t cells;     /* indices below this have their place here */
  int32_t pinhole;   /* PixelToDirectionPinhole gives the camera ray, from origin */
  PinholeTerms terms;
  float origin[3];   /* the camera position */
  double wideOrigin[3];
  float subX[CACHED_CELLS], subY[CACHED_CELLS];
  int32_t code[CACHED_CELLS];
} RowSetup;

static void StartRows(Bucket *bucket, int32_t batch, RowSetup *r) {
  const RenderSettings *s = bucket->settings;
  const int32_t n = bucket->samplesPerPixel;
  r->cells = n < CACHED_CELLS ? (n > 0 ? n : 0) : CACHED_CELLS;
  for (int32_t k = 0; k < r->cells; k++) {
    bucket->sampleIndex = k;
    SetSampleSubpixel(bucket);
    r->subX[k] = bucket->subPixelX;
    r->subY[k] = bucket->subPixelY;
    r->code[k] = bucket->subpixelCode;
  }
  /* The single-ray path shades as it goes, so the lens fields are made
     afresh for each of its rays. */
  r->pinhole = batch && !s->motionBlur && PixelToRayPinhole(bucket, (s->renderFlags & RENDERf_DOF) != 0, &r->terms);
  if (r->pinhole)
    for (int k = 0; k < 3; k++) {
      r->origin[k] = bucket->cameraPos[k];
      r->wideOrigin[k] = (double)bucket->cameraPos[k];
    }
}

/* The ray packet holds the last camera ray made, as PixelToRay leaves it. */
static inline void LastRay(const CameraLevel *c, const RowSetup *r, const DeferredSample *d) {
  if (!r->pinhole)
    return;
  memcpy(c->ray->origin, r->wideOrigin, sizeof r->wideOrigin);
  memcpy(c->ray->direction, d->direction, sizeof d->direction);
}

/*
** Sample k of pixel (x, y): index, place, time and camera ray, written
** into the bucket and the record.  The record's hit element is cleared.
*/
static DeferredSample *StartSample(Bucket *bucket, const CameraLevel *c, RowSetup *r, int32_t x, int32_t y,
                                   int32_t k) {
  const RenderSettings *s = bucket->settings;
  bucket->globalSample = k + s->framePass * bucket->samplesPerPixel;
  bucket->sampleIndex = k;
  if (k < r->cells) {
    bucket->subPixelX = r->subX[k];
    bucket->subPixelY = r->subY[k];
    bucket->subpixelCode = r->code[k];
  } else {
    SetSampleSubpixel(bucket);
  }
  DeferredSample *d = &BucketPixelAt(bucket, x, y)->samples[k];
  d->subPixelIndex = (int16_t)bucket->subpixelCode;
  if (s->motionBlur)
    BucketSampleTime(bucket, x, y, k);
  d->time = bucket->time;
  bucket->samplePixelX = x;
  bucket->samplePixelY = y;
  if (r->pinhole) {
    /* The ray packet is brought up to date before a batch is traced. */
    PixelToDirectionPinhole(bucket, &r->terms, (float)x, (float)y, d->direction);
    memcpy(d->origin, r->origin, sizeof d->origin);
  } else {
    PixelToRay(bucket, (float)x, (float)y, c->ray, (s->renderFlags & RENDERf_DOF) != 0);
    ToFloats(d->origin, c->ray->origin);
    memcpy(d->direction, c->ray->direction, sizeof d->direction);
  }
  d->surface = NULL;
  return d;
}

/* The rays collected in the batch, traced and written back into their records. */
static void FlushBatch(Bucket *bucket, const CameraLevel *c, DeferredSample **slots, int32_t count) {
  if (count <= 0)
    return;
  RayBatch *batch = (RayBatch *)bucket->rayBatch;
  c->ray->nearDistance = 0.0f;
  c->ray->farDistance = 1e16f;
  c->ray->rayFlags = CAMERA_RAY_FLAGS;
  c->geometry->surface = NULL;
  RayBatchEvaluate(bucket, batch, count, c->vector);
  /* The conversions leave the level's packets alone: their values are
     the same for every hit of the batch.  A record the conversion leaves
     without a surface (StartSample cleared it) is a miss. */
  if (!RayBatchHitsToDeferredSamples(bucket, batch, count, slots))
    return;
  LevelValues v;
  ReadLevelValues(c, &v);
  for (int32_t i = 0; i < count; i++)
    if (slots[i]->surface)
      PutLevelValues(&v, slots[i]);
}

/* One ray, traced at once, into record d. */
static void TraceOne(Bucket *bucket, const CameraLevel *c, DeferredSample *d) {
  c->geometry->surface = NULL;
  c->ray->nearDistance = 0.0f;
  c->ray->farDistance = 1e16f;
  c->ray->rayFlags = CAMERA_RAY_FLAGS;
  if (RayEvaluate(bucket, c->vector) > 0.0f && c->geometry->surface)
    CopyHit(bucket, c, d);
  d->rayId = (uint32_t)c->ray->raySerial;
}

/*
** The bucket's fields of sample k of pixel (x, y), as StartSample leaves
** them for a sample whose place is in the setup and whose time is the
** bucket's.
*/
static void SampleFields(Bucket *bucket, const RowSetup *r, int32_t x, int32_t y, int32_t k) {
  bucket->globalSample = k + bucket->settings->framePass * bucket->samplesPerPixel;
  bucket->sampleIndex = k;
  bucket->subPixelX = r->subX[k];
  bucket->subPixelY = r->subY[k];
  bucket->subpixelCode = r->code[k];
  bucket->samplePixelX = bucket->pixelX = x;
  bucket->samplePixelY = bucket->pixelY = y;
}

/*
** TraceRows for a camera that stays put, through a pinhole, with every
** sample's place in the setup: the records are started in the row loop
** and the batch's camera rays made in one call before it is traced.
** Between batches nothing reads the bucket's sample fields, so they are
** written only for the last sample started, before each batch and at the
** end: the fields, records and slots TraceRows leaves.
*/
static void TracePinholeRows(Bucket *bucket, BucketWorkItem *item, const CameraLevel *c, RowSetup *r,
                             int32_t batch) {
  DeferredSample *slots[BATCH_SLOTS];
  float px[BATCH_SLOTS], py[BATCH_SLOTS];
  RayBatch *rays = (RayBatch *)bucket->rayBatch;
  const int32_t n = bucket->samplesPerPixel;
  int32_t k = 0, lastX = 0, lastY = 0, started = 0;
  for (int32_t y = bucket->y0; y <= bucket->y1; y++) {
    if (ItemDone(item) || RenderAborted())
      break;
    BucketPixel *pixel = BucketPixelAt(bucket, bucket->x0, y);
    const float rowY = (float)y + 0.5f;
    for (int32_t x = bucket->x0; x <= bucket->x1; x++, pixel++) {
      const float columnX = (float)x + 0.5f;
      for (int32_t s = 0; s < n; s++) {
        DeferredSample *d = &pixel->samples[s];
        d->subPixelIndex = (int16_t)r->code[s];
        d->time = bucket->time;
        d->surface = NULL;
        px[k] = columnX + r->subX[s];
        py[k] = rowY + r->subY[s];
        slots[k++] = d;
        if (k == batch) {
          SampleFields(bucket, r, x, y, s);
          RayBatchPinholeRays(bucket, &r->terms, rays, k, px, py, slots);
          LastRay(c, r, slots[k - 1]);
          FlushBatch(bucket, c, slots, k);
          k = 0;
        }
      }
      lastX = x, lastY = y, started = 1;
    }
  }
  if (started)
    SampleFields(bucket, r, lastX, lastY, n - 1);
  if (k > 0) {
    RayBatchPinholeRays(bucket, &r->terms, rays, k, px, py, slots);
    LastRay(c, r, slots[k - 1]);
  }
  FlushBatch(bucket, c, slots, k);
}

/*
** Every sample of the rectangle, row by row until the item is done or the
** render aborted: traced one at a time (batch 0), or collected into
** batches of that many rays, the last partial batch traced at the end.
*/
static void TraceRows(Bucket *bucket, BucketWorkItem *item, const CameraLevel *c, int32_t batch) {
  DeferredSample *slots[BATCH_SLOTS];
  int32_t k = 0;
  RayBatch *rays = (RayBatch *)bucket->rayBatch;
  RowSetup setup;
  StartRows(bucket, batch, &setup);
  if (setup.pinhole && bucket->samplesPerPixel > 0 && bucket->samplesPerPixel <= setup.cells) {
    TracePinholeRows(bucket, item, c, &setup, batch);
    return;
  }
  for (int32_t y = bucket->y0; y <= bucket->y1; y++) {
    if (ItemDone(item) || RenderAborted())
      break;
    bucket->pixelY = y;
    for (int32_t x = bucket->x0; x <= bucket->x1; x++) {
      bucket->pixelX = x;
      for (int32_t s = 0; s < bucket->samplesPerPixel; s++) {
        DeferredSample *d = StartSample(bucket, c, &setup, x, y, s);
        if (!batch) {
          TraceOne(bucket, c, d);
          continue;
        }
        if (setup.pinhole)
          RayBatchInitRay(rays, k, setup.wideOrigin, d->direction, d->time);
        else
          RayBatchInitRay(rays, k, c->ray->origin, c->ray->direction, d->time);
        slots[k++] = d;
        if (k == batch) {
          LastRay(c, &setup, slots[k - 1]);
          FlushBatch(bucket, c, slots, k);
          k = 0;
        }
      }
    }
  }
  if (k > 0)
    LastRay(c, &setup, slots[k - 1]);
  FlushBatch(bucket, c, slots, k);
}

void TracePrimaryRays(Bucket *bucket, BucketWorkItem *item) {
  BucketDebugLine("TracePrimaryRays (%d,%d)\n", (int)bucket->row, (int)bucket->column);
  BucketHeapNote("TPR A");
  CameraLevel c;
  if (PushCameraLevel(bucket, &c))
    TraceRows(bucket, item, &c, 0);
  BucketHeapNote("TPR Z");
}

void TracePrimaryRayBatch(Bucket *bucket, BucketWorkItem *item) {
  BucketDebugLine("TracePrimaryRayBatch (%d,%d)\n", (int)bucket->row, (int)bucket->column);
  CameraLevel c;
  if (!PushCameraLevel(bucket, &c))
    return;
  int32_t size = bucket->settings->batchSize;
  TraceRows(bucket, item, &c, size < 1 ? 1 : (size > BATCH_SLOTS ? BATCH_SLOTS : size));
}
