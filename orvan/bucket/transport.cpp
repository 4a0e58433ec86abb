/*
** Light transport of a bucket (the path-traced render type).  Not yet
** complete: raises 0x80000001.
*/
#include "bucket/bucketint.h"

/* RenderLightTransport: not yet complete. */
void RenderLightTransport(Bucket *bucket, BucketWorkItem *item) {
  (void)bucket, (void)item;
  DBSprintf_SkipDBtest(NULL, "RenderLightTransport: path tracing is not yet complete\n");
  CkptRecover(KXe_NOTIMPL);
}
