/*
** Contour lines over a finished bucket.  Not yet complete: a bucket whose
** outputs draw no contour lines needs none; any other fails the job's
** saving with the output's name and raises 0x80000001.
*/
#include "bucket/bucketint.h"

/* BucketContourLines: not yet complete. */
void BucketContourLines(Bucket *bucket) {
  const RenderSettings *s = bucket->settings;
  for (int32_t i = 0; i < s->outputCount; i++)
    if (s->outputs[i].contour) {
      DBSprintf_SkipDBtest(NULL, "BucketContourLines: contour lines are not yet complete\n");
      RenderWriteFailed(KXe_NOTIMPL, "the output \"%s\" asks for contour lines, which this "
                                     "renderer does not draw yet", s->outputs[i].name);
      CkptRecover(KXe_NOTIMPL);
    }
}
