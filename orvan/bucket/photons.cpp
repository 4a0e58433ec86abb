/*
** The photon pre-pass of a frame: the render's photon count shared out
** among the frame's lights by their power, each light's share emitted by
** a worker pool of its own (eight work items, one per worker slot of the
** light's emission), and the photon map balanced once every light has
** emitted.
**
** Threads: the driver's thread shares out, waits till each light's pool
** ends, reports progress and polls for an abort every 63 ms meanwhile; the
** emitting workers each use the Bucket of their index in the pool and
** store into the frame's photon map, whose slot counter is the only thing
** they share.  One pool at a time.
*/
#include <math.h>

#include <brevik/umath.h>
#include <brevik/workq.h>
#include <talmor/tblx.h>

#include "bucket/bucketint.h"
#include "orvan/rdriver.h"
#include "orvan/renderjob.h"

void PhotonEmitWork(RWorker pool, void *item, intptr_t *result, void *data);

namespace {

#define PHOTON_POLL_MS 63
#define PHOTON_RAY_FLAGS 0x200A89u

/* One work item of a light's pool: the light's photon count and the item's slot. */
struct PhotonWorkItem {
  int32_t count;
  int32_t index;
};

/* The sample vector of the current ray level of a bucket. */
GV *CurrentLevel(Bucket *b) {
  const int32_t d = b->rayDepth;
  return d >= 0 && d < BUCKET_DEPTHS ? b->depthVectors[d] : NULL;
}

/*
** The light's photon power: the "light.color" power scale its shader
** gives, times its weight, the light's power in the light cache (of the
** sign of its radiance, so that a light that takes light away gets no
** photons).
*/
double LightPower(LgtSource *src, GV *sample) {
  if (!src->colorSlice || !sample)
    return 0.0;
  TBX_CALL(TBXSLICE, TbxSlice, src->colorSlice, Evaluate)(src->colorSlice, sample);
  const LightColorPacket *c = (const LightColorPacket *)SVLightColorPacket(sample);
  const double weight = src->radiance < 0.0f ? -(double)src->power : (double)src->power;
  return c ? (double)c->caustics * weight : 0.0;
}

void DestroyPoolArm(void *pool) { RWorkerDestroy((RWorker)pool); }

/* One light's pool: eight items of n photons, the workers awaited, the pool destroyed. */
void EmitLight(XObject job, LgtSource *src, int32_t n, int32_t workers) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  PhotonWorkItem items[8];
  RWorker pool = RWorkerCreate(src, PhotonEmitWork, NULL);
  CkptArm1(1, DestroyPoolArm, pool);
  for (int32_t k = 0; k < 8; k++) {
    items[k].count = n;
    items[k].index = k;
    RWorkerAddWork(pool, &items[k]);
  }
  RWorkerProcessWorkAsync(pool, workers, 0, 0);
  PrepassAwait(job, pool, "TraceCausticRays");
  CkptEnd();
}

}  // namespace

/* PrepassAwait: see bucket/bucketint.h.  The pool is asked a millisecond
   at a time (a wait sleeps its whole length), so that a level or a light
   ends the wait as soon as its work is done; progress and the abort are
   polled every PHOTON_POLL_MS of them. */
void PrepassAwait(XObject job, RWorker pool, const char *name) {
  for (int32_t waited = 0; waited % PHOTON_POLL_MS != 0 || !RenderAborted();) {
    if (!RWorkerWaitCompletion(pool, 1))
      return;
    if (++waited % PHOTON_POLL_MS == 0)
      RenderJobReportProgress(job);
  }
  BucketDebugLine("%s aborted/failed, waiting for RWorkerWaitCompletion -1\n", name);
  RWorkerWaitCompletion(pool, -1);
  BucketDebugLine("%s aborted/failed, back from RWorkerWaitCompletion\n", name);
}

/* PrepassPrepareWorkers, PrepassReleaseWorkers: see bucket/bucketint.h. */
void PrepassPrepareWorkers(const RenderSettings *s, uint32_t rayFlags) {
  for (int32_t i = 0; i < gRSrv.workerBucketCount; i++) {
    Bucket *b = gRSrv.workerBuckets[i];
    BucketFillSampleVectors(b);
    b->subPixelX = b->subPixelY = 0.0f;
    b->sampleIndex = 0;
    if (!s->motionBlur) {
      b->time = 0.0f;
      BucketInitCamera(b, s);
    }
    b->distortion = 0.0f;
    b->rayDepth = -1;
    GV *level = RayPush(b);
    if (level)
      SVRayPacket(level)->rayFlags = rayFlags;
  }
}

void PrepassReleaseWorkers(void) {
  for (int32_t k = 0; k < gRSrv.workerBucketCount; k++) {
    Bucket *b = gRSrv.workerBuckets[k];
    if (b && b->rayDepth >= 0)
      RayPop(b);
  }
}

/*
** PhotonEmitWork (pool, work item, result (not read), light): one worker's
** share of the light's photons: the light element's photon emission with
** the item's count and index on the sample vector of the worker's bucket.
*/
void PhotonEmitWork(RWorker pool, void *item, intptr_t *result, void *data) {
  (void)result;
  const PhotonWorkItem *w = (const PhotonWorkItem *)item;
  LgtSource *src = (LgtSource *)data;
  const int32_t worker = RWorkerWorkerIndex(pool);
  Bucket *b = worker >= 0 && worker < gRSrv.workerBucketCount ? gRSrv.workerBuckets[worker] : NULL;
  if (!w || !src || !b || !src->elt)
    return;
  XObject light = TableauEltInterface(src->elt);
  if (!light || !light->methods[TBXLIGHT_SLOT_EmitPhotons])
    return;
  GV *sample = CurrentLevel(b);
  if (!sample)
    return;
  TBX_CALL(TBXLIGHT, TbxLight, light, EmitPhotons)(light, w->count, w->index, src->colorSlice,
                                                   sample);
}

/* TracePhotons: see orvan/bucket.h. */
void TracePhotons(XObject job) {
  RenderSettings *s = gRSrv.settings;
  LgtCache *lights = gRSrv.lgtCache;
  if (!s || !lights || !(s->renderFlags & RENDERf_CAUSTICS) || !(s->renderFlags & RENDERf_NEED_SHADE))
    return;
  if (gRSrv.workerBucketCount <= 0)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  PrepassPrepareWorkers(s, PHOTON_RAY_FLAGS);
  GV *probe = CurrentLevel(gRSrv.workerBuckets[gRSrv.workerBucketCount - 1]);
  /* Every light's share comes from the sum of the magnitudes; a light whose power is
     negative gets none. */
  double P = 0.0;
  for (LgtSource *src = lights->firstSource; src; src = src->next)
    P += fabs(LightPower(src, probe));
  if (!(P > 0.0)) {
    CkptEnd();
    return;
  }
  float black[3] = {0.0f, 0.0f, 0.0f};
  ProgressImageSetPixel(job, 0, 0, black);
  const int32_t slave = RenderSlaveMode();
  int32_t i = 1;
  for (LgtSource *src = lights->firstSource; src; src = src->next, i++) {
    const double share = (double)s->causticsTotal * LightPower(src, probe) / P;
    const int32_t n = share > 0.0 ? Dnint(share) : 0;
    if (n == 0 || RenderAborted())
      continue;
    if (job && !slave) {
      char key[64], text[96];
      snprintf(key, sizeof key, "tracingPhotonsFromLight %d/%d...", (int)i, (int)lights->nSources);
      snprintf(text, sizeof text, "Tracing photons from light %d/%d...", (int)i, (int)lights->nSources);
      ((const RenderJobMethods *)(const void *)job->methods)->SetStatus(job, key, text);
    }
    EmitLight(job, src, n, gRSrv.workerBucketCount);
  }
  PrepassReleaseWorkers();
  if (!RenderAborted()) {
    PhotonMapBalanceTree((PhotonMap *)gRSrv.photonMap);
    gRSrv.photonRebuild = 0;
  }
  CkptEnd();
}

/* The test hooks: see orvan/bucket.h. */
void PhotonPassSetForTest(LgtCache *lights, PhotonMap *map, int32_t rebuild) {
  gRSrv.lgtCache = lights;
  gRSrv.photonMap = map;
  gRSrv.photonRebuild = rebuild;
}
int32_t PhotonPassRebuildForTest(void) { return gRSrv.photonRebuild; }
PhotonMap *PhotonPassMapForTest(void) { return gRSrv.photonMap; }
