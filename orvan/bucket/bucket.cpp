/*
** The bucket worker: the item function of a frame pass's pool, the bucket
** pipeline and its bookkeeping (work-item states, the job's bucket-begin
** and bucket-end, the progress outline of a starting bucket), the debug
** channels, and the storage of a bucket's pixels and samples.
*/
#include <assert.h>
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <brevik/heap.h>
#include <brevik/image.h>
#include <talmor/rndr.h>

#include "bucket/bucketint.h"
#include "orvan/renderjob.h"

/* ---- Debug channels ---------------------------------------------------------------------------- */

static std::atomic<int32_t> gChannels[BUCKET_CHANNELS] = {-1, -1, -1};
static const char *const kChannelNames[BUCKET_CHANNELS] = {"debugRendC", "validateHeap", "icpf"};
static volatile int32_t gLineCounter;

int32_t BucketChannelOn(int32_t channel) {
  int32_t v = gChannels[channel].load(std::memory_order_relaxed);
  if (v < 0) {
    v = DBtest(kChannelNames[channel]);
    gChannels[channel].store(v, std::memory_order_relaxed);
  }
  return v > 0;
}

void BucketChannelsResetForTest(void) {
  for (int32_t i = 0; i < BUCKET_CHANNELS; i++)
    gChannels[i].store(-1, std::memory_order_relaxed);
}

void BucketDebugLine(const char *format, ...) {
  if (!BucketChannelOn(BUCKET_CHANNEL_REND))
    return;
  char text[256];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  DBSprintf_SkipDBtest("debugRendC", "[%6.2f | %d] %s", MSRuntime() / 1000.0,
                       (int)MTIncrement(&gLineCounter), text);
}

void BucketHeapNote(const char *tag) {
  if (!BucketChannelOn(BUCKET_CHANNEL_HEAP))
    return;
  DBSprintf_SkipDBtest("validateHeap", "Validating heap (%s)...\n", tag);
  DBSprintf_SkipDBtest("validateHeap", "...heap valid at (%s)\n", tag);
}

/* An abort point's line: the channel is asked every time. */
static void AbortLine(int32_t line) {
  if (DBtest("debugRendC") > 0)
    DBSprintf_SkipDBtest("debugRendC", "RenderBucket ABORT line %d\n", (int)line);
}

/* ---- Bucket storage ---------------------------------------------------------------------------- */

/* The most per-hit values a surface of the bucket's geometry cache carries. */
static void WidestSurface(void *data, GeoSurface *surface) {
  int32_t *widest = (int32_t *)data;
  if (surface->nFeat > *widest)
    *widest = surface->nFeat;
}

#define FREE_ARRAY(p, n) \
  do {                   \
    if (p)               \
      FreeHeap((p), (n)); \
  } while (0)

void BucketFreeSamples(Bucket *bucket) {
  if (!bucket || !bucket->sampleStore)
    return;
  BucketStore *s = (BucketStore *)bucket->sampleStore;
  const size_t pixels = (size_t)s->width * (size_t)s->height;
  const size_t records = pixels * (size_t)s->samples;
  FREE_ARRAY(s->pixels, pixels * sizeof(BucketPixel));
  FREE_ARRAY(s->rows, (size_t)s->height * sizeof(BucketPixel *));
  FREE_ARRAY(s->records, records * sizeof(DeferredSample));
  FREE_ARRAY(s->blocks, records * (size_t)s->blockFloats * sizeof(float));
  FREE_ARRAY(s->values, records * (size_t)s->valueCapacity * sizeof(float));
  FREE_ARRAY(s->pairs, records * (size_t)s->pairCapacity * sizeof(float));
  FREE_ARRAY(s->counters, pixels * sizeof(uint32_t));
  FREE_ARRAY(s->counterRows, (size_t)s->height * sizeof(uint32_t *));
  FREE_ARRAY(s->planes, (size_t)s->outputs * s->planeFloats * sizeof(float));
  FREE_ARRAY(s->weights, (size_t)(s->width + 2) * (size_t)(s->height + 2) * sizeof(float));
  FREE_ARRAY(s->weightRows, (size_t)(s->height + 2) * sizeof(float *));
  FREE_ARRAY(s->triples, 3 * RENDER_MAX_OUTPUTS * sizeof(float));
  FREE_ARRAY(s->scratch, BUCKET_SCRATCH_FLOATS * sizeof(float));
  FREE_ARRAY(s->splatColumns, (size_t)(s->width + 4) * sizeof(int32_t));
  FREE_ARRAY(s->splatRows, (size_t)(s->height + 4) * sizeof(int32_t));
  FreeHeap(s, sizeof *s);
  bucket->sampleStore = NULL;
  bucket->pixelRows = NULL;
  bucket->counterRows = NULL;
  bucket->outputTriples = NULL;
  bucket->scratchBlock = NULL;
  memset(bucket->outputBuffers, 0, sizeof bucket->outputBuffers);
}

/*
** Each size is stored before its block is had, so a raise part way leaves
** a store that BucketFreeSamples frees.
*/
void BucketAllocSamples(Bucket *bucket) {
  BucketFreeSamples(bucket);
  const RenderSettings *set = bucket->settings;
  if (!set || set->bucketWidth < 1 || set->bucketHeight < 1)
    CkptRecover(KXe_BADARG);
  BucketStore *s = (BucketStore *)StdAlloc(sizeof(BucketStore));
  bucket->sampleStore = s;
  s->width = set->bucketWidth;
  s->height = set->bucketHeight;
  s->samples = set->aaSamples > 0 ? set->aaSamples : 1;
  s->blockFloats = set->outputChannels > 0 ? set->outputChannels : 1;
  int32_t widest = 0;
  if (bucket->geometryCache)
    GeoCacheEnumerateSurfaces((GeoCache *)bucket->geometryCache, WidestSurface, &widest);
  s->valueCapacity = widest > 16 ? widest : 16;
  s->pairCapacity = 2 * s->valueCapacity;
  const size_t pixels = (size_t)s->width * (size_t)s->height;
  const size_t records = pixels * (size_t)s->samples;
  s->pixels = (BucketPixel *)StdAlloc(pixels * sizeof(BucketPixel));
  s->rows = (BucketPixel **)StdAlloc((size_t)s->height * sizeof(BucketPixel *));
  s->records = (DeferredSample *)StdAlloc(records * sizeof(DeferredSample));
  s->blocks = (float *)StdAlloc(records * (size_t)s->blockFloats * sizeof(float));
  s->values = (float *)StdAlloc(records * (size_t)s->valueCapacity * sizeof(float));
  s->pairs = (float *)StdAlloc(records * (size_t)s->pairCapacity * sizeof(float));
  s->counters = (uint32_t *)StdAlloc(pixels * sizeof(uint32_t));
  s->counterRows = (uint32_t **)StdAlloc((size_t)s->height * sizeof(uint32_t *));
  s->outputs = set->outputCount;
  s->planeFloats = 3 * (size_t)(s->width + 2) * (size_t)(s->height + 2);
  s->planes = (float *)StdAlloc((size_t)(s->outputs > 0 ? s->outputs : 1) * s->planeFloats * sizeof(float));
  if (s->outputs < 1)
    s->outputs = 1;
  s->triples = (float *)StdAlloc(3 * RENDER_MAX_OUTPUTS * sizeof(float));
  s->scratch = (float *)StdAlloc(BUCKET_SCRATCH_FLOATS * sizeof(float));
  s->splatColumns = (int32_t *)StdAlloc((size_t)(s->width + 4) * sizeof(int32_t));
  s->splatRows = (int32_t *)StdAlloc((size_t)(s->height + 4) * sizeof(int32_t));
  s->weights = (float *)StdAlloc((size_t)(s->width + 2) * (size_t)(s->height + 2) * sizeof(float));
  s->weightRows = (float **)StdAlloc((size_t)(s->height + 2) * sizeof(float *));
  for (int32_t r = 0; r < s->height + 2; r++)
    s->weightRows[r] = s->weights + (size_t)r * (size_t)(s->width + 2);
  for (int32_t r = 0; r < s->height; r++) {
    s->rows[r] = s->pixels + (size_t)r * (size_t)s->width;
    s->counterRows[r] = s->counters + (size_t)r * (size_t)s->width;
  }
  for (size_t p = 0; p < pixels; p++)
    s->pixels[p].samples = s->records + p * (size_t)s->samples;
  for (size_t k = 0; k < records; k++) {
    DeferredSample *d = &s->records[k];
    d->outputValues = s->blocks + k * (size_t)s->blockFloats;
    d->mapValues = s->values + k * (size_t)s->valueCapacity;
    d->mapDerivativeLengths = s->pairs + k * (size_t)s->pairCapacity;
    d->hashSlot = -1;
  }
  for (int32_t i = 0; i < s->outputs; i++)
    bucket->outputBuffers[i] = s->planes + (size_t)i * s->planeFloats;
  bucket->pixelRows = s->rows;
  bucket->counterRows = set->renderType == 3 ? s->counterRows : NULL;
  bucket->outputTriples = s->triples;
  bucket->scratchBlock = s->scratch;
}

/* ---- Work items, job calls and the start outline ------------------------------------------------ */

static const RenderJobMethods *JobMethods(XObject job) {
  return (const RenderJobMethods *)(const void *)job->methods;
}

static void BucketNotifyBegin(XObject job, Bucket *bucket) {
  if (!job || RenderSlaveMode() || !JobMethods(job)->BucketBegin)
    return;
  ((KxResult(*)(XObject, int32_t, int32_t))JobMethods(job)->BucketBegin)(job, bucket->row, bucket->column);
}

void BucketNotifyEnd(XObject job, Bucket *bucket, KxResult code) {
  if (!job || RenderSlaveMode() || !JobMethods(job)->BucketEnd)
    return;
  const KxResult answer = ((KxResult(*)(XObject, int32_t, int32_t, KxResult))JobMethods(job)->BucketEnd)(
      job, bucket->row, bucket->column, code);
  /* A job answering 0x80000007 asks for the render to be aborted. */
  if (answer == RSRV_ABORTED)
    RenderAbort(1);
}

/*
** State 2, and the item out of the batch work list.  An item a worker took
** from the queue (every item RenderWork is given) is no longer on the list:
** its search, which would walk the whole list to find nothing, is left out.
*/
static void MarkDone(BucketWorkItem *item, int32_t listed) {
  if (item->state.exchange(BUCKET_ITEM_DONE, std::memory_order_acq_rel) != BUCKET_ITEM_DONE)
    RenderPassBucketDone();
  RWorker queue = gRSrv.workQueue;
  if (!queue || !listed)
    return;
  RWorkerBatchAddWorkBegin(queue);
  Ord *list = WorkListGetArray(RWorkerBatchGetWorkList(queue));
  if (list)
    OrdRemove(list, item, -1);
  RWorkerBatchAddWorkEnd(queue);
}

void BucketMarkDone(BucketWorkItem *item) { MarkDone(item, 1); }

static void UnlockLock(void *lock) { MTLockUnlock((MTLock)lock); }

/* The progress image locks this thread holds: the bucket work lock is never taken under one. */
static thread_local int32_t tProgressHeld;

static void UnlockProgressLock(void *lock) {
  tProgressHeld--;
  MTLockUnlock((MTLock)lock);
}

/* Nanoseconds workers waited for the bucket work lock (a render statistic). */
static std::atomic<int64_t> gLockWait{0};

/*
** Takes the bucket work lock with its unlock armed always in the caller's
** open frame; a wait for it is timed.
*/
static void LockBucketWork(void) {
  assert(tProgressHeld == 0 && "the bucket work lock comes before the progress image lock");
  if (!MTLockTryLock(gRSrv.bucketLock)) {
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    MTLockLock(gRSrv.bucketLock);
    clock_gettime(CLOCK_MONOTONIC, &b);
    gLockWait.fetch_add((int64_t)(b.tv_sec - a.tv_sec) * 1000000000 + (b.tv_nsec - a.tv_nsec),
                        std::memory_order_relaxed);
  }
  CkptArm1(1, UnlockLock, gRSrv.bucketLock);
}

/* The item done under the bucket work lock (a bucket outside the region, or one left so). */
static void FinishItem(BucketWorkItem *item) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  LockBucketWork();
  item->networkAssignment = NULL;
  MarkDone(item, 0);
  CkptEnd();
}

static void NotifyProgressChanged(XObject job) {
  if (job && !(gRSrv.jobFlags & RSRV_JOB_NOPROGRESSIMAGE) && JobMethods(job)->ProgressImageChanged)
    JobMethods(job)->ProgressImageChanged(job);
  gRSrv.progressChanged = 1;
}

static int32_t MeetsRegion(const RenderSettings *s, int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
  return s->region[1] >= x0 && x1 >= s->region[0] && s->region[3] >= y0 && y1 >= s->region[2];
}

/* The outline of a rectangle under the progress image lock, then the job told. */
static void OutlineUnderLock(XObject job, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t highlight) {
  if (RenderSlaveMode())
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  MTLockLock(gRSrv.progressLock);
  tProgressHeld++;
  CkptArm1(1, UnlockProgressLock, gRSrv.progressLock);
  const int32_t drawn = gRSrv.progressImage != NULL && gRSrv.settings &&
                        MeetsRegion(gRSrv.settings, x0, y0, x1, y1);
  if (drawn) {
    const int32_t bounds[4] = {x0, y0, x1, y1};
    RSrv_DrawOutline(bounds, highlight);
  }
  CkptEnd();
  if (drawn)
    NotifyProgressChanged(job);
}

void ProgressImageOutlineBucket(XObject job, Bucket *bucket) {
  OutlineUnderLock(job, bucket->x0, bucket->y0, bucket->x1, bucket->y1, 0);
}

static int CompareItems(const void *a, const void *b) {
  const uintptr_t x = (uintptr_t) * (BucketWorkItem *const *)a, y = (uintptr_t) * (BucketWorkItem *const *)b;
  return x < y ? -1 : (x > y ? 1 : 0);
}

/*
** The outlines of the buckets in flight (after a write-out to the frame),
** in list order.  The items in flight are the workers' current items, so
** the walk is over the workers, not the whole list.
*/
void BucketRedrawOutlines(XObject job) {
  if (RenderSlaveMode() || !gRSrv.workItems || !gRSrv.settings || !gRSrv.progressImage)
    return;
  enum { kOnStack = 64 };
  BucketWorkItem *onStack[kOnStack];
  const int32_t workers = gRSrv.workerBuckets ? gRSrv.workerBucketCount : 0;
  BucketWorkItem **flying = onStack;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  if (workers > kOnStack) {
    flying = (BucketWorkItem **)StdAlloc((size_t)workers * sizeof *flying);
    CkptArm2PS(1, StdFreeArm, flying, (size_t)workers * sizeof *flying);
  }
  int32_t n = 0;
  for (int32_t i = 0; i < workers; i++) {
    BucketWorkItem *item = gRSrv.workerBuckets[i]
                               ? (BucketWorkItem *)__atomic_load_n(&gRSrv.workerBuckets[i]->workItem, __ATOMIC_ACQUIRE)
                               : NULL;
    if (item && item->state.load(std::memory_order_relaxed) == BUCKET_ITEM_RENDERING)
      flying[n++] = item;
  }
  qsort(flying, (size_t)n, sizeof *flying, CompareItems);
  for (int32_t i = 0; i < n; i++) {
    int32_t r[4];
    BucketTileRect(gRSrv.settings, flying[i]->row, flying[i]->column, r);
    OutlineUnderLock(job, r[0], r[1], r[2], r[3], flying[i]->networkAssignment != NULL);
  }
  CkptEnd();
}

/* ---- The pipeline ------------------------------------------------------------------------------ */

void BucketResetPixels(Bucket *bucket) {
  const int32_t type = BucketRenderType(bucket);
  const BucketStore *store = (const BucketStore *)bucket->sampleStore;
  for (int32_t y = bucket->y0; y <= bucket->y1; y++)
    for (int32_t x = bucket->x0; x <= bucket->x1; x++) {
      BucketPixel *p = BucketPixelAt(bucket, x, y);
      if (type < 5) {
        p->nearestDepth = 1e16f;
      } else {
        /* A texel no triangle covers is not shaded: its values are 0, not
           those a texel of an earlier bucket left. */
        DeferredSample *d = &p->samples[bucket->sampleIndex];
        d->surface = NULL;
        if (d->outputValues && store)
          memset(d->outputValues, 0, (size_t)store->blockFloats * sizeof(float));
      }
    }
  if (bucket->counterRows)
    for (int32_t y = bucket->y0; y <= bucket->y1; y++)
      memset(bucket->counterRows[y - bucket->y0], 0, (size_t)(bucket->x1 - bucket->x0 + 1) * sizeof(uint32_t));
}

static void BakeSurface(void *data, GeoSurface *surface) { BakeRasterizeSurface((Bucket *)data, surface); }

void BucketEnumerateBakeSurfaces(Bucket *bucket) {
  bucket->visitStamp++;
  GeoCacheEnumerateSurfaces((GeoCache *)bucket->geometryCache, BakeSurface, bucket);
}

static void EnforceSize(void *cache) { GeoCacheEnforceSize((GeoCache *)cache); }

static int32_t Cancelled(const BucketWorkItem *item) {
  return item->state.load(std::memory_order_acquire) == BUCKET_ITEM_DONE || RenderAborted();
}

/*
** The bucket's shaded-pixel counter and sample counts for a pass.  A
** bucket whose storage was made for fewer samples or a smaller tile
** raises 0x80000003 (the render is aborted, nothing is overrun).
*/
static void StartPass(Bucket *bucket) {
  const RenderSettings *s = bucket->settings;
  const int32_t n = s->aaSamples > 0 ? s->aaSamples : 1;
  const BucketStore *store = (const BucketStore *)bucket->sampleStore;
  if (!store || store->samples < n || store->width < bucket->x1 - bucket->x0 + 1 ||
      store->height < bucket->y1 - bucket->y0 + 1 || store->outputs < s->outputCount ||
      store->blockFloats < s->outputChannels || !s->bucketWork.row ||
      s->bucketWork.rows < (size_t)(bucket->y1 - bucket->y0 + 3))
    CkptRecover(KXe_BADARG);
  for (int32_t i = 0; i < s->outputCount; i++) {
    const RenderOutput *o = &s->outputs[i];
    if (o->firstChannel < 0 || o->firstChannel + (o->components == 3 ? 3 : 1) > store->blockFloats)
      CkptRecover(KXe_BADARG);
  }
  bucket->samplesPerPixel = n;
  bucket->samplesAllPasses = (s->passCount > 0 ? s->passCount : 1) * n;
  bucket->pixelCount = (bucket->x1 - bucket->x0 + 1) * (bucket->y1 - bucket->y0 + 1);
  bucket->shadedPixels = 0;
}

static void BakeSamples(XObject job, Bucket *bucket, BucketWorkItem *item, volatile int32_t *stopped) {
  static const uint8_t kEveryPixel = 0xff;
  const RenderSettings *s = bucket->settings;
  const int32_t n = bucket->samplesPerPixel;
  for (int32_t k = 0; k < n; k++) {
    if (Cancelled(item)) {
      CkptEnd();
      BucketNotifyEnd(job, bucket, RSRV_ABORTED);
      AbortLine(6864);
      *stopped = 1;
      return;
    }
    bucket->globalSample = s->framePass * n + k;
    bucket->sampleIndex = k;
    bucket->pixelMask = &kEveryPixel;
    bucket->maskPeriod = 1;
    BucketResetPixels(bucket);
    bucket->time = s->motionBlur && n > 1 ? (float)k / (float)(n - 1) : 0.0f;
    SetSampleSubpixel(bucket);
    BucketInitCamera(bucket, gRSrv.settings ? gRSrv.settings : s);
    BucketEnumerateBakeSurfaces(bucket);
  }
  BucketHeapNote("RB D");
}

/*
** The write-out.  Into the frame: the splat and the pixels only this
** bucket writes without a lock (the first worker to claim the item writes
** it), then the pixels neighbouring buckets share, the progress image and
** the item's state under the bucket work lock.  Bucket files and the
** running mean of the path-traced type run wholly under the lock.  The
** lock is unlocked by an armed action.
*/
static void WriteOut(XObject job, Bucket *bucket, BucketWorkItem *item) {
  const RenderSettings *s = bucket->settings;
  const int32_t framed = !(s->renderFlags & RENDERf_BKT_WRITE) && s->renderType != 3;
  if (framed) {
    if (item->state.load(std::memory_order_acquire) == BUCKET_ITEM_DONE ||
        item->writing.exchange(1, std::memory_order_acq_rel) != 0)
      return;
    BucketDebugLine("BucketWriteToFrame (%d,%d)\n", (int)bucket->row, (int)bucket->column);
    BucketHeapNote("BWTF A");
    BucketFrameAddOwn(bucket);
  }
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  LockBucketWork();
  if (item->state.load(std::memory_order_acquire) != BUCKET_ITEM_DONE) {
    item->networkAssignment = NULL;
    if (s->renderFlags & RENDERf_BKT_WRITE)
      BucketWriteToFile(job, bucket, item);
    else if (s->renderType == 3)
      BucketBlendToFrame(job, bucket);
    else {
      BucketFrameAddShared(job, bucket);
      BucketHeapNote("BWTF Z");
    }
    MarkDone(item, 0);
  }
  CkptEnd();
}

void RenderBucket(XObject job, Bucket *bucket, RWorker worker, BucketWorkItem *item) {
  if (Cancelled(item)) {
    AbortLine(6759);
    return;
  }
  BucketHeapNote("RB A");
  BucketNotifyBegin(job, bucket);
  ProgressImageOutlineBucket(job, bucket);
  volatile int32_t stopped = 0;
  if (CKPT_BEGIN()) {
    AbortLine(6777);
    RenderAbort(1);
    gRSrv.frameFailure = CkptLatchCode();
    BucketNotifyEnd(job, bucket, RSRV_ABORTED);
    return;
  }
  if (bucket->visitStamp > 0x80000000u)
    bucket->visitStamp = 1;
  GeoCache *cache = (GeoCache *)bucket->geometryCache;
  if (cache && worker && cache->memLimit && GeoCacheMemoryUsage(cache) > cache->memLimit)
    RWorkerRendezvous(worker, EnforceSize, cache);
  StartPass(bucket);
  const RenderSettings *s = bucket->settings;
  const int32_t type = s->renderType;
  if (type == 3) {
    bucket->time = 0.0f;
    BucketResetPixels(bucket);
    BucketInitCamera(bucket, s);
    RenderLightTransport(bucket, item);
  } else {
    if (type == 2) {
      bucket->time = 0.0f;
      BucketInitCamera(bucket, s);
      BucketHeapNote("RB B");
      const VolCache *volumes = (const VolCache *)bucket->volumeCache;
      if (s->batchSize > 1 && !(volumes && volumes->hasClipping) && type < 5)
        TracePrimaryRayBatch(bucket, item);
      else
        TracePrimaryRays(bucket, item);
      BucketHeapNote("RB C");
    } else {
      BakeSamples(job, bucket, item, &stopped);
      if (stopped)
        return;
    }
    if (Cancelled(item)) {
      AbortLine(6945);
      CkptEnd();
      return;
    }
    BucketCoarseShade(bucket);
    if (Cancelled(item)) {
      CkptEnd();
      return;
    }
    BucketHeapNote("RB E");
    BucketMarkEdges(bucket);
    if (Cancelled(item)) {
      AbortLine(6967);
      CkptEnd();
      return;
    }
    BucketFineShade(bucket);
  }
  BucketHeapNote("RB F");
  if (type < 5)
    BucketContourLines(bucket);
  if (Cancelled(item)) {
    AbortLine(6985);
    CkptEnd();
    return;
  }
  WriteOut(job, bucket, item);
  CkptEnd();
  BucketNotifyEnd(job, bucket, 0);
  BucketHeapNote("RB Z");
}

void RenderWork(RWorker worker, void *itemData, intptr_t *result, void *job) {
  (void)result;
  BucketWorkItem *item = (BucketWorkItem *)itemData;
  BucketDebugLine("RenderWork enter (%d,%d)\n", (int)item->row, (int)item->column);
  const int32_t index = RWorkerWorkerIndex(worker);
  assert(index >= 0 && index < gRSrv.workerBucketCount);
  if (index < 0 || index >= gRSrv.workerBucketCount) {
    RenderAbort(1);
    gRSrv.frameFailure = KXe_BADARG;
    return;
  }
  Bucket *bucket = gRSrv.workerBuckets[index];
  /* At the worker's first bucket of the sample its vectors' levels are written (nothing after). */
  if (CKPT_BEGIN()) {
    RenderAbort(1);
    gRSrv.frameFailure = CkptLatchCode();
    return;
  }
  BucketFillSampleVectors(bucket);
  CkptEnd();
  __atomic_store_n(&bucket->workItem, (void *)item, __ATOMIC_RELEASE);
  if (BucketInitRegion(bucket, item->row, item->column)) {
    item->state.store(BUCKET_ITEM_RENDERING, std::memory_order_release);
    RenderBucket((XObject)job, bucket, worker, item);
  }
  if (!RenderAborted() && item->state.load(std::memory_order_acquire) != BUCKET_ITEM_DONE) {
    if (CKPT_BEGIN()) {
      RenderAbort(1);
      gRSrv.frameFailure = CkptLatchCode();
    } else {
      FinishItem(item);
      CkptEnd();
    }
  }
  __atomic_store_n(&bucket->workItem, (void *)NULL, __ATOMIC_RELEASE);
  BucketDebugLine("RenderWork exit (%d,%d)\n", (int)item->row, (int)item->column);
}

/* ---- Test hooks -------------------------------------------------------------------------------- */

void BucketSetWorkersForTest(Bucket **buckets, int32_t count, RWorker queue, BucketWorkItem *items,
                             int32_t itemCount) {
  gRSrv.workerBuckets = buckets;
  gRSrv.workerBucketCount = buckets ? count : 0;
  gRSrv.workQueue = queue;
  gRSrv.workItems = items;
  gRSrv.workItemCount = items ? itemCount : 0;
  gRSrv.frameFailure = 0;
}

KxResult BucketFrameFailureForTest(void) { return gRSrv.frameFailure; }

int64_t BucketLockWaitForTest(void) { return gLockWait.exchange(0, std::memory_order_relaxed); }
