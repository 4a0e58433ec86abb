/*
** Bucket files.  Not yet complete: writing a bucket file fails the job's
** saving, saying so, and raises 0x80000001.
*/
#include "bucket/bucketint.h"

/* BucketWriteToFile: not yet complete; the job's saving fails saying why. */
void BucketWriteToFile(XObject job, Bucket *bucket, BucketWorkItem *item) {
  (void)job, (void)bucket, (void)item;
  DBSprintf_SkipDBtest(NULL, "BucketWriteToFile: bucket files are not yet complete\n");
  RenderWriteFailed(KXe_NOTIMPL, "the buckets could not be written to bucket files: this renderer "
                                 "does not write bucket files yet (turn the render's bucket "
                                 "writing off)");
  CkptRecover(KXe_NOTIMPL);
}
