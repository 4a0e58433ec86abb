/*
** Making the progress image.  Not yet complete: the size the job asked
** for is kept, no image is made (a headless job shows none).
*/
#include "orvan/rdriver.h"
#include "rsrv/rsrvint.h"

/* ProgressImageCreate: not yet complete; keeps the size, makes no image. */
void ProgressImageCreate(XObject job, int32_t width, int32_t height) {
  (void)job;
  MTLockLock(gRSrv.progressLock);
  if (!gRSrv.progressImage) {
    gRSrv.progressWidth = width;
    gRSrv.progressHeight = height;
  }
  MTLockUnlock(gRSrv.progressLock);
}
