/*
** Contour lines over a finished bucket.  Not yet complete: a bucket whose
** outputs draw no contour lines needs none; any other raises 0x80000001.
*/
#include "bucket/bucketint.h"

/* BucketContourLines: not yet complete. */
void BucketContourLines(Bucket *bucket) {
  const RenderSettings *s = bucket->settings;
  for (int32_t i = 0; i < s->outputCount; i++)
    if (s->outputs[i].contour) {
      DBSprintf_SkipDBtest(NULL, "BucketContourLines: contour lines are not yet complete\n");
      CkptRecover(KXe_NOTIMPL);
    }
}
