/*
** The progress image's bucket operations.  Not yet complete: the render
** frame completes them.
*/
#include <brevik/ckpt.h>

#include "rsrv/rsrvint.h"

/* ProgressImageSetPixel: not yet complete; raises 0x80000001. */
void ProgressImageSetPixel(XObject job, int32_t x, int32_t y, float colour[3]) {
  (void)job, (void)x, (void)y, (void)colour;
  CkptRecover(KXe_NOTIMPL);
}

/* ProgressImageFillBucket: not yet complete; raises 0x80000001. */
void ProgressImageFillBucket(XObject job, Bucket *bucket) {
  (void)job, (void)bucket;
  CkptRecover(KXe_NOTIMPL);
}
