/*
** The bucket worker of the frame-pass work queue.  Not yet complete: the
** bucket renderer is not built, so a worker takes each bucket, marks it
** rendering and done and counts its pixels without rendering any.
*/
#include <talmor/rndjob.h>

#include "rsrv/rsrvint.h"

/* RenderWork: not yet complete; marks the bucket done without rendering it. */
void RenderWork(RWorker queue, void *item, intptr_t *result, void *clientData) {
  (void)queue, (void)result, (void)clientData;
  RSrvBucketRecord *record = (RSrvBucketRecord *)item;
  if (RenderWorkCancelled(record))
    return;
  MTLockLock(gRSrv.bucketLock);
  __atomic_store_n(&record->state, RSRV_BUCKET_RENDERING, __ATOMIC_RELAXED);
  MTLockUnlock(gRSrv.bucketLock);
  const RenderSettings *s = gRSrv.settings;
  int32_t pixels = s ? s->bucketWidth * s->bucketHeight : 0;
  RenderFramePixelsDone(pixels);
  MTLockLock(gRSrv.bucketLock);
  __atomic_store_n(&record->state, RSRV_BUCKET_DONE, __ATOMIC_RELEASE);
  MTLockUnlock(gRSrv.bucketLock);
}

/* ProgressImageCreate: not yet complete; keeps the size, makes no image. */
void ProgressImageCreate(XObject job, int32_t width, int32_t height) {
  (void)job;
  MTLockLock(gRSrv.progressLock);
  gRSrv.progressWidth = gRSrv.progressImage ? gRSrv.progressWidth : width;
  gRSrv.progressHeight = gRSrv.progressImage ? gRSrv.progressHeight : height;
  MTLockUnlock(gRSrv.progressLock);
}
