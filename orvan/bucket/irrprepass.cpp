/*
** The irradiance pre-pass of a frame pass: camera rays on a staggered grid
** of pixels, level after level with a halving spacing, fill the frame's
** irradiance cache before the buckets read it.  Level j samples every
** 4s-th pixel of every s-th row (s = 2^(j - 1)), the rows that share a bit
** with s shifted by 2s; a pixel that an earlier level marked is not
** sampled again.  With the "icpf" debug channel on, every row of a level
** leaves a text file of what it sampled (the pass files).
**
** Threads: the driver's thread runs the levels one pool at a time and only
** waits, reports and polls for an abort meanwhile; a row job uses only its
** worker's Bucket and pass-file slot (by the worker's index in the pool).
** The rows of one level are distinct, so no two workers write the same
** irradiance mark; the highest pass-file row is raised with a relaxed
** atomic maximum (it only drives the clean-up).
*/
#include <limits.h>
#include <stdio.h>

#include <brevik/afile.h>
#include <brevik/heap.h>
#include <brevik/jitter.h>
#include <brevik/workq.h>
#include <talmor/rndr.h>

#include "bucket/bucketint.h"
#include "orvan/rdriver.h"
#include "orvan/renderjob.h"
#include "orvan/rsrv.h"
#include "orvan/stubs.h"

void IrradiancePrepassRow(RWorker pool, void *item, intptr_t *result, void *data);

#define PREPASS_RAY_FLAGS 0x20010887u
#define OUTPUT_IC_POSITION 27

/* ---- Pass files -------------------------------------------------------------------------------- */

/* The open pass file of each worker, or null. */
static FILE *PassFile(int32_t worker) {
  return gRSrv.passFiles && worker >= 0 && worker < gRSrv.passFileCount ? gRSrv.passFiles[worker]
                                                                       : NULL;
}

/* IrrPassFileOpen: see orvan/bucket.h. */
void IrrPassFileOpen(int32_t worker, int32_t spacing, int32_t row) {
  if (!BucketChannelOn(BUCKET_CHANNEL_ICPF))
    return;
  if (!gRSrv.passFiles || worker < 0 || worker >= gRSrv.passFileCount)
    return;
  int32_t seen = __atomic_load_n(&gRSrv.prepassFiles, __ATOMIC_RELAXED);
  while (seen < row + 1 &&
         !__atomic_compare_exchange_n(&gRSrv.prepassFiles, &seen, row + 1, 1, __ATOMIC_RELAXED,
                                      __ATOMIC_RELAXED)) {
  }
  char name[32], path[PATH_MAX];
  snprintf(name, sizeof name, "icpf%02d_%05d.tmp", (int)spacing, (int)row);
  const char *folder = RenderBucketDir();
  if (gRSrv.passFiles[worker]) {
    fclose(gRSrv.passFiles[worker]);
    gRSrv.passFiles[worker] = NULL;
  }
  if (FilePathCompose(path, name, folder) < 0)
    return;
  gRSrv.passFiles[worker] = fopen(path, "w");
}

/* IrrPassFilePrintLine: see orvan/bucket.h. */
void IrrPassFilePrintLine(int32_t worker, int32_t column, const float *colour) {
  FILE *f = PassFile(worker);
  if (!f)
    return;
  if (colour)
    fprintf(f, "%d %.4f %.4f %.4f\n", (int)column, (double)colour[0], (double)colour[1],
            (double)colour[2]);
  else
    fprintf(f, "%d\n", (int)column);
}

/* IrrPassFileClose: see orvan/bucket.h. */
void IrrPassFileClose(int32_t worker) {
  FILE *f = PassFile(worker);
  if (!f)
    return;
  fputs(";\n", f);
  fclose(f);
  gRSrv.passFiles[worker] = NULL;
}

static void ClosePassFileArm(int32_t worker) { IrrPassFileClose(worker); }

/* ---- Rows -------------------------------------------------------------------------------------- */

/* IrradiancePrepassRow: see orvan/bucket.h. */
void IrradiancePrepassRow(RWorker pool, void *item, intptr_t *result, void *data) {
  (void)result;
  if (RenderAborted() || !item)
    return;
  const int32_t y = *(const int32_t *)item;
  const int32_t s = (int32_t)(intptr_t)data;
  const int32_t worker = RWorkerWorkerIndex(pool);
  Bucket *b = worker >= 0 && worker < gRSrv.workerBucketCount ? gRSrv.workerBuckets[worker] : NULL;
  RenderSettings *set = gRSrv.settings;
  if (!b || !set || s <= 0)
    return;
  b->pixelY = y;
  if (CKPT_BEGIN()) {
    gRSrv.frameFailure = CkptLatchCode();
    RenderAbort(1);
    return;
  }
  int32_t x = (y & s) ? 2 * s : 0;
  IrrPassFileOpen(worker, s, y);
  CkptArm1I(0, ClosePassFileArm, worker);
  GV *level = b->rayDepth >= 0 && b->rayDepth < BUCKET_DEPTHS ? b->depthVectors[b->rayDepth] : NULL;
  SVPktRay *ray = level ? SVRayPacket(level) : NULL;
  uint8_t *marks = set->imageBytes.row && (size_t)y < set->imageBytes.rows
                       ? (uint8_t *)set->imageBytes.row[y]
                       : NULL;
  const int32_t lens = (set->renderFlags & RENDERf_DOF) != 0;
  for (; ray && x < set->width && !RenderAborted() && !(set->irrFileMode & 1); x += 4 * s) {
    b->pixelX = x;
    if (x < set->region[0] || x > set->region[1] || (marks && marks[x] != 0))
      continue;
    if (set->motionBlur) {
      b->time = Jitter(7u * (uint32_t)x, 11u * (uint32_t)y, 0u);
      BucketInitCamera(b, set);
    }
    if (b->scratchBlock)
      memset(b->scratchBlock, 0, BUCKET_SCRATCH_FLOATS * sizeof(float));
    b->samplePixelX = x;
    b->samplePixelY = y;
    b->irradianceCreated = 0;
    ray->rayFlags = PREPASS_RAY_FLAGS;
    ray->nearDistance = 0.0f;
    ray->farDistance = 1e16f;
    ray->color[0] = ray->color[1] = ray->color[2] = 0.0f;
    PixelToRay(b, (float)x, (float)y, ray, lens);
    const int32_t reached = RayEvaluate(b, level) > 0.0f;
    if (marks)
      marks[x] = 1;
    if ((set->renderFlags & RENDERf_NEED_IC) && b->irradianceCreated) {
      if (marks)
        marks[x] = 2;
      if (set->outputCount > 0 && set->outputs[0].type == OUTPUT_IC_POSITION) {
        const float m = set->outputs[0].markerScale;
        ray->color[0] = 0.0f;
        ray->color[1] = m;
        ray->color[2] = 0.0f;
      }
    }
    b->irradianceCreated = 0;
    IrrPassFilePrintLine(worker, x, reached ? ray->color : NULL);
    float shown[3] = {ray->color[0], ray->color[1], ray->color[2]};
    XObject job = RSrvJobCurrent();
    ProgressImageSetPixel(job, x, y, shown);
    XObjectRelease(job);
  }
  IrrPassFileClose(worker);
  CkptEnd();
}

/* ---- The pre-pass ------------------------------------------------------------------------------ */

static void DestroyPoolArm(void *pool) { RWorkerDestroy((RWorker)pool); }

/* The pass-file table goes with the pre-pass; a file left open is closed. */
static void FreePassFilesArm(void) {
  for (int32_t i = 0; i < gRSrv.passFileCount; i++)
    IrrPassFileClose(i);
  if (gRSrv.passFiles)
    FreeHeap(gRSrv.passFiles, (size_t)gRSrv.passFileCount * sizeof(FILE *));
  gRSrv.passFiles = NULL;
  gRSrv.passFileCount = 0;
}

/* One level: its rows on a pool of the render's workers, awaited. */
static void RunLevel(XObject job, const RenderSettings *s, int32_t spacing, int32_t *rows) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  RWorker pool = RWorkerCreate((void *)(intptr_t)spacing, IrradiancePrepassRow, NULL);
  CkptArm1(1, DestroyPoolArm, pool);
  int32_t n = 0;
  for (int32_t y = 0; y < s->height; y += spacing)
    if (y >= s->region[2] && y <= s->region[3])
      rows[n++] = y;
  for (int32_t i = n - 1; i >= 0; i--)
    RWorkerAddWork(pool, &rows[i]);
  RWorkerProcessWorkAsync(pool, gRSrv.workerBucketCount, 0, 0);
  PrepassAwait(job, pool, "TraceIrradianceRays");
  CkptEnd();
}

/* ComputeIrradianceCache: see orvan/bucket.h. */
KxResult ComputeIrradianceCache(XObject job) {
  RenderSettings *s = gRSrv.settings;
  if (!s || !(s->renderFlags & RENDERf_NEED_SHADE))
    return 1;
  IrrCache *cache = gRSrv.irrCache;
  IrrCacheSetLock(cache, 0);
  if (s->irrFileMode & 1) {
    const char *word = MessageDictLookup("render.view", "LoadIrrad");
    RenderJobPostMessage(job, "loadingIrradianceCache", word ? word : "Loading irradiance cache...");
    if (RenderLoadIrradianceCache() < 0)
      return KXe_NOTFOUND;
  }
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return KXe_FAILED;
  }
  if (gRSrv.workerBucketCount <= 0) {
    CkptEnd();
    return 0;
  }
  gRSrv.passFiles = (FILE **)StdAlloc((size_t)gRSrv.workerBucketCount * sizeof(FILE *));
  gRSrv.passFileCount = gRSrv.workerBucketCount;
  CkptArm0(1, FreePassFilesArm);
  PrepassPrepareWorkers(s, PREPASS_RAY_FLAGS);
  CkptArm0(1, PrepassReleaseWorkers);
  const size_t rowBytes = (size_t)(s->height > 0 ? s->height : 1) * sizeof(int32_t);
  int32_t *rows = (int32_t *)StdAlloc(rowBytes);
  CkptArm2PS(1, StdFreeArm, rows, rowBytes);
  const int32_t first = s->irrStart, last = s->irrEnd;
  const int32_t n = first - last + 1;
  for (int32_t j = first, k = 1; j >= last && j >= 1 && j <= 30 && !RenderAborted(); j--, k++) {
    char key[64], text[160];
    snprintf(key, sizeof key, "computingIrradiancePrepass:%d/%d", (int)k, (int)n);
    const char *word = MessageDictLookup("render.view", "CompIrrad");
    snprintf(text, sizeof text, "%s %d/%d...", word ? word : "Computing irradiance", (int)k,
             (int)n);
    RenderJobPostMessage(job, key, text);
    IrrCacheSetPass(cache, j, s->irrRate, s->irrRate * s->irrRatio, 1.0f);
    RunLevel(job, s, 1 << (j - 1), rows);
    if (k == 1)
      GeoCacheDeoptimizeSurfs(gRSrv.geoCache);
  }
  CkptEnd();
  IrrCacheSetPass(cache, 0, s->irrRate, s->irrRate * s->irrRatio, s->irrSmooth);
  if (!s->irrWalk)
    IrrCacheSetLock(cache, 1);
  if (!RenderAborted())
    gRSrv.irradianceRebuild = 0;
  return 0;
}

/* IrradiancePassCacheForTest: see orvan/bucket.h. */
IrrCache *IrradiancePassCacheForTest(void) { return gRSrv.irrCache; }
