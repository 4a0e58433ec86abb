/*
** Bucket files.  Not yet complete: writing a bucket file raises 0x80000001.
*/
#include "bucket/bucketint.h"

/* BucketWriteToFile: not yet complete. */
void BucketWriteToFile(XObject job, Bucket *bucket, BucketWorkItem *item) {
  (void)job, (void)bucket, (void)item;
  DBSprintf_SkipDBtest(NULL, "BucketWriteToFile: bucket files are not yet complete\n");
  CkptRecover(KXe_NOTIMPL);
}
