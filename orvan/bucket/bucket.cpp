/*
** The bucket worker.  Not yet complete: the entry points are least
** versions; RenderWork marks every item done without rendering.
*/
#include <brevik/ckpt.h>

#include "orvan/bucket.h"
#include "rsrv/rsrvint.h"

void RenderWork(RWorker worker, void *item, intptr_t *result, void *job) {
  (void)worker, (void)result, (void)job;
  ((BucketWorkItem *)item)->state.store(BUCKET_ITEM_DONE, std::memory_order_release);
}

void RenderBucket(XObject job, Bucket *bucket, RWorker worker, BucketWorkItem *item) {
  (void)job, (void)bucket, (void)worker, (void)item;
}

void BucketWriteToFrame(XObject job, Bucket *bucket) { (void)job, (void)bucket; }
void BucketBlendToFrame(XObject job, Bucket *bucket) { (void)job, (void)bucket; }

/* BucketWriteToFile: not yet complete; raises 0x80000001. */
void BucketWriteToFile(XObject job, Bucket *bucket, BucketWorkItem *item) {
  (void)job, (void)bucket, (void)item;
  CkptRecover(KXe_NOTIMPL);
}

void BucketAllocSamples(Bucket *bucket) { (void)bucket; }
void BucketFreeSamples(Bucket *bucket) { (void)bucket; }
