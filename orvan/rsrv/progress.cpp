/*
** The progress image of a pass: single pixels from the irradiance
** pre-pass and the bucket workers, its clearing at the first time sample
** and its dimming at later ones.  Every operation runs under the progress
** image lock and does nothing on a network slave or without an image.
*/
#include <math.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/elist.h>
#include <brevik/image.h>
#include <talmor/rndr.h>

#include "orvan/renderjob.h"
#include "rsrv/rsrvint.h"

static void Changed(XObject job) {
  if (job && !(gRSrv.jobFlags & RSRV_JOB_NOPROGRESSIMAGE))
    ((const RenderJobMethods *)(const void *)job->methods)->ProgressImageChanged(job);
  gRSrv.progressChanged = 1;
}

static void Unlock(void) { MTLockUnlock(gRSrv.progressLock); }

/* The scaled region in the progress image, clipped to it: x0, x1, y0, y1 exclusive ends. */
static int32_t ScaledRegion(int32_t r[4]) {
  const RenderSettings *s = gRSrv.settings;
  const float k = gRSrv.progressScale > 0.0f ? gRSrv.progressScale : 1.0f;
  if (!s)
    return 0;
  r[0] = (int32_t)floorf((float)s->region[0] * k) + gRSrv.progressX;
  r[1] = (int32_t)ceilf((float)(s->region[1] + 1) * k) + gRSrv.progressX;
  r[2] = (int32_t)floorf((float)s->region[2] * k) + gRSrv.progressY;
  r[3] = (int32_t)ceilf((float)(s->region[3] + 1) * k) + gRSrv.progressY;
  r[0] = r[0] < 0 ? 0 : r[0];
  r[2] = r[2] < 0 ? 0 : r[2];
  r[1] = r[1] > gRSrv.progressWidth ? gRSrv.progressWidth : r[1];
  r[3] = r[3] > gRSrv.progressHeight ? gRSrv.progressHeight : r[3];
  return r[0] < r[1] && r[2] < r[3];
}

/* The processed colour of pixel (x, y) into the image; 1 when the pixel lies on it. */
static int32_t SetOne(XObject writable, const RenderProcess *process, int32_t x, int32_t y, const float colour[3]) {
  const float k = gRSrv.progressScale > 0.0f ? gRSrv.progressScale : 1.0f;
  const int32_t px = (int32_t)((float)x * k) + gRSrv.progressX;
  const int32_t py = (int32_t)((float)y * k) + gRSrv.progressY;
  if (px < 0 || py < 0 || px >= gRSrv.progressWidth || py >= gRSrv.progressHeight)
    return 0;
  float c[3] = {colour[0], colour[1], colour[2]};
  RenderInputLevelAndToneMapColor(process, c, c, x, y);
  RenderHueSatPixelColor(process, c, c);
  RenderOutputLevelPixelColor(process, c, c);
  const float dither = (ThreadFRandom() - 0.5f) / 255.0f;
  const float g = (float)gRSrv.viewGammaInverse;
  for (int i = 0; i < 3; i++)
    c[i] = (g != 1.0f && c[i] > 0.0f ? powf(c[i], g) : c[i]) + dither;
  if (writable)
    ImageSetPixel(writable, (uint32_t)px, (uint32_t)py, IMAGE_RGBFP, c);
  return 1;
}

/* The post-processing of the shown output, as the progress image applies it. */
static void ShownProcess(RenderProcess *process) {
  const RenderSettings *s = gRSrv.settings;
  const int32_t main =
      gRSrv.progressOutput >= 0 && gRSrv.progressOutput < s->outputCount ? gRSrv.progressOutput : 0;
  RenderOutputToRenderProcess(&s->outputs[main], process, s);
  process->flags &= ~RPROCf_VIGNETTE;
}

static void ReleaseWritable(void *writable) { XObjectRelease((XObject)writable); }

void ProgressImageSetPixel(XObject job, int32_t x, int32_t y, float colour[3]) {
  ProgressImageSetRow(job, x, y, 1, colour);
}

void ProgressImageSetRow(XObject job, int32_t x, int32_t y, int32_t count, const float *colours) {
  if (RenderSlaveMode() || !gRSrv.progressImage || !gRSrv.settings || count < 1)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  MTLockLock(gRSrv.progressLock);
  CkptArm0(1, Unlock);
  RenderProcess process;
  ShownProcess(&process);
  XObject writable = ImageToWritable(gRSrv.progressImage);
  if (writable)
    CkptArm1(1, ReleaseWritable, writable);
  int32_t drawn = 0;
  for (int32_t i = 0; i < count; i++)
    drawn |= SetOne(writable, &process, x + i, y, colours + 3 * (size_t)i);
  if (drawn)
    Changed(job);
  gRSrv.progressChanged = 1;
  CkptEnd();
}

/* Fills rows y0 ... y1 - 1, columns x0 ... x1 - 1 of the image with black. */
static void Black(XObject writable, const int32_t r[4]) {
  static const float kBlack[3] = {0.0f, 0.0f, 0.0f};
  for (int32_t y = r[2]; y < r[3]; y++)
    for (int32_t x = r[0]; x < r[1]; x++)
      ImageSetPixel(writable, (uint32_t)x, (uint32_t)y, IMAGE_RGBFP, kBlack);
}

/* Dims rows y0 ... y1 - 1, columns x0 ... x1 - 1 to half their intensity. */
static void Dim(XObject writable, const int32_t r[4]) {
  for (int32_t y = r[2]; y < r[3]; y++)
    for (int32_t x = r[0]; x < r[1]; x++) {
      float c[4] = {0, 0, 0, 0};
      ImageGetPixel(gRSrv.progressImage, (uint32_t)x, (uint32_t)y, IMAGE_RGBFP, c);
      for (int i = 0; i < 3; i++)
        c[i] *= 0.5f;
      ImageSetPixel(writable, (uint32_t)x, (uint32_t)y, IMAGE_RGBFP, c);
    }
}

/* paint over the scaled region (recalled) or the whole image, under the lock. */
static void Paint(XObject job, int32_t recalled, void (*paint)(XObject, const int32_t[4])) {
  if (RenderSlaveMode() || !gRSrv.progressImage)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  MTLockLock(gRSrv.progressLock);
  CkptArm0(1, Unlock);
  XObject writable = ImageToWritable(gRSrv.progressImage);
  if (writable) {
    int32_t r[4] = {0, gRSrv.progressWidth, 0, gRSrv.progressHeight};
    if (!recalled || ScaledRegion(r))
      paint(writable, r);
    XObjectRelease(writable);
  }
  Changed(job);
  CkptEnd();
}

void ProgressImageFillBucket(XObject job, int32_t recalled) { Paint(job, recalled, Black); }

void ProgressImageDim(XObject job, int32_t recalled) { Paint(job, recalled, Dim); }
