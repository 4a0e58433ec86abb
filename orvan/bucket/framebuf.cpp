/*
** The frame buffer that a save with buckets on disk fills strip by strip,
** with one buffer per render output, and the progress image: made, resized
** and given new metrics when the job asks, and released.
*/
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/image.h>
#include <brevik/mt.h>
#include <brevik/xcom.h>
#include <talmor/rndjob.h>

#include "orvan/bucket.h"
#include "orvan/rsrv.h"
#include "rsrv/rsrvint.h"

/* The frame buffer interface's buffer-adding method (after query, add reference, release). */
#define FRAMEBUFFER_SLOT_ALLOCATE 3
typedef XObject (*FbAllocateFn)(XObject self, const char *server, void *item, const char *identity,
                                const char *name, int32_t unnamed, int32_t onDisk);

/* Clean-ups in the shape of checkpoint actions. */
static void FbReleaseObject(void *object) { XObjectRelease((XObject)object); }
static void FbDestroyStrip(void *fb) { XFrameBufferDestroy((XFrameBuffer *)fb); }
static void FbForgetStrip(void) {
  gRSrv.stripFrameBuffer = NULL;
  memset(gRSrv.stripBuffers, 0, sizeof gRSrv.stripBuffers);
}
static void FbUnlockProgress(void) { MTLockUnlock(gRSrv.progressLock); }

/* ---- The strip frame buffer -------------------------------------------------------------------- */

KxResult FrameBufferCreateWithOutputs(RenderSettings *settings, int32_t slotIndex, int32_t passIndex,
                                      XFrameBuffer **out) {
  if (out)
    *out = NULL;
  if (!settings || settings->width < 1 || settings->bucketHeight < 0)
    CkptRecover(KXe_BADARG);
  const int32_t count = settings->outputCount < 0 ? 0
                        : settings->outputCount > RENDER_MAX_OUTPUTS ? RENDER_MAX_OUTPUTS
                                                                     : settings->outputCount;
  gRSrv.outputListCount = count;
  memset(gRSrv.outputList, 0, sizeof gRSrv.outputList);
  for (int32_t i = 0; i < count; i++)
    gRSrv.outputList[i] = &settings->outputs[i];
  FbForgetStrip();
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  XFrameBuffer *fb = XFrameBufferCreate(settings, (uint32_t)settings->width,
                                        (uint32_t)(settings->bucketHeight + 2), slotIndex,
                                        passIndex, 0, 0);
  if (!fb)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptArm1(0, FbDestroyStrip, fb);
  CkptArm0(0, FbForgetStrip); /* no entry outlives a strip that failed */
  gRSrv.stripFrameBuffer = fb;
  XObject fbx = XFrameBufferToExport(fb);
  CkptArm1(1, FbReleaseObject, fbx);
  FbAllocateFn allocate = XCOM_METHOD(fbx, FRAMEBUFFER_SLOT_ALLOCATE, FbAllocateFn);
  for (int32_t i = 0; i < count; i++) {
    const RenderOutput *o = gRSrv.outputList[i];
    /* An output without pixels has no buffer server and is never saved: no buffer. */
    if (!OutputTypeChannels(o->type))
      continue;
    gRSrv.stripBuffers[i] = allocate(fbx, RenderEffectFromType(o->type), o->item,
                                     o->process.identity, o->name, o->process.unnamed, 0);
  }
  CkptEnd();
  gRSrv.stripRows[0] = gRSrv.stripRows[1] = -1;
  if (out)
    *out = fb;
  return 0;
}

/* ---- The progress image ------------------------------------------------------------------------ */

void ProgressImageRelease(void) {
  MTLockLock(gRSrv.progressLock);
  Image image = gRSrv.progressImage;
  XObject writable = gRSrv.progressObject;
  gRSrv.progressImage = NULL;
  gRSrv.progressObject = NULL;
  if (writable)
    XObjectRelease(writable);
  if (image)
    XObjectRelease(image);
  MTLockUnlock(gRSrv.progressLock);
}

/*
** Under the progress image lock (its unlock armed to run always, so a raise
** never leaves it held): the image of width x height when there is none,
** then the pending metrics made current.  An output index outside the
** outputs of the live settings keeps the shown output.
*/
static void MakeProgressImage(int32_t width, int32_t height) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  MTLockLock(gRSrv.progressLock);
  CkptArm0(1, FbUnlockProgress);
  if (!gRSrv.progressImage) {
    Image image = ImageCreate(IMAGE_RGBFP, width, height);
    CkptArm1(0, FbReleaseObject, image);
    XObject writable = ImageToWritable(image);
    gRSrv.progressImage = image;
    gRSrv.progressObject = writable;
  }
  gRSrv.progressScale = (float)gRSrv.pendingScale;
  gRSrv.progressX = gRSrv.pendingX;
  gRSrv.progressY = gRSrv.pendingY;
  const int32_t output = gRSrv.pendingOutput;
  if (output >= 0 && (!gRSrv.settings || output < gRSrv.settings->outputCount))
    gRSrv.progressOutput = output;
  gRSrv.progressWidth = width;
  gRSrv.progressHeight = height;
  CkptEnd();
}

int32_t ProgressImageCreate(XObject job, int32_t width, int32_t height) {
  if (!gRSrv.progressRecreate)
    return 1;
  gRSrv.progressRecreate = 0;
  if (gRSrv.progressImage && (width != gRSrv.progressWidth || height != gRSrv.progressHeight))
    ProgressImageRelease();
  if (width == 0 || height == 0)
    return 0;
  MakeProgressImage(width, height);
  ProgressImageFillBucket(job, 0);
  return 1;
}

/* ---- Test hooks -------------------------------------------------------------------------------- */

void ProgressImageRequestForTest(double scale, int32_t x, int32_t y, int32_t output) {
  gRSrv.pendingScale = scale;
  gRSrv.pendingX = x;
  gRSrv.pendingY = y;
  gRSrv.pendingOutput = output;
  gRSrv.progressRecreate = 1;
}

Image ProgressImageStateForTest(int32_t size[2], float *scale, int32_t offset[2], int32_t *output) {
  size[0] = gRSrv.progressWidth;
  size[1] = gRSrv.progressHeight;
  *scale = gRSrv.progressScale;
  offset[0] = gRSrv.progressX;
  offset[1] = gRSrv.progressY;
  *output = gRSrv.progressOutput;
  return gRSrv.progressImage;
}

XFrameBuffer *FrameBufferStripForTest(int32_t *listCount, const RenderOutput **list, XObject *buffers,
                                      int32_t rows[2]) {
  *listCount = gRSrv.outputListCount;
  memcpy(list, gRSrv.outputList, sizeof gRSrv.outputList);
  memcpy(buffers, gRSrv.stripBuffers, sizeof gRSrv.stripBuffers);
  rows[0] = gRSrv.stripRows[0];
  rows[1] = gRSrv.stripRows[1];
  return gRSrv.stripFrameBuffer;
}

void FrameBufferSetStripRowsForTest(int32_t first, int32_t last) {
  gRSrv.stripRows[0] = first;
  gRSrv.stripRows[1] = last;
}
