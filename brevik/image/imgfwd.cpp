/*
** Image stacks and value ranges in the small forms the image utilities
** call, and the root of an image instance (see image.h, imgedit.h).
**
** Not yet complete: the stack metrics come straight from the stack
** object's metrics path, without the stack's nodes and cache entries; the
** base image waits for the stack evaluation; the value range is the
** whole-image scan, without the attribute and range family it belongs to.
*/
#include <string.h>

#include "image/imageint.h"

namespace {

const GUID kMetricsPathIID = {0x0D2CA8D8, 0x66A9, 0x45A0,
                              {0xAA, 0xE6, 0x83, 0x64, 0xD9, 0x03, 0xAF, 0xDA}};

}  // namespace

KxResult ImageStackFetchMetrics(XObject stack, ImageMetrics *metrics) {
  if (!metrics)
    return KXe_BADARG;
  memset(metrics, 0, sizeof *metrics);
  metrics->layer = -1;
  if (!stack)
    return KXe_BADARG;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  XObject path = XObjectQuery(stack, &kMetricsPathIID);
  KxResult code = 0;
  if (path) {
    CkptArm1(1, ImageReleaseArm, path);
    code = XCOM_METHOD(path, METRICSPATH_SLOT_BASE, ImageMetricsPathFunc)(path, metrics);
  }
  CkptEnd();
  /* Texts the path filled are ended within their fields. */
  metrics->fileName[sizeof metrics->fileName - 1] = 0;
  metrics->formatName[sizeof metrics->formatName - 1] = 0;
  metrics->colorName[sizeof metrics->colorName - 1] = 0;
  metrics->storePath[sizeof metrics->storePath - 1] = 0;
  metrics->storeKey[sizeof metrics->storeKey - 1] = 0;
  return code;
}

Image ImageStackBaseImage(XObject stack) {
  ImageMetrics metrics;
  if (ImageStackFetchMetrics(stack, &metrics) < 0 || metrics.width <= 0 || metrics.height <= 0)
    return NULL;
  return ImageStackEvaluate(stack, metrics.width, metrics.height, 1);
}

void ImageGetRange(Image image, float *minimum, float *maximum, int32_t accumulate) {
  if (!image || !minimum || !maximum)
    return;
  if (!ImageFormatIsFloat(ImageGetFormat(image))) {
    *minimum = 0.0f;
    *maximum = 1.0f;
    return;
  }
  float lo = accumulate ? *minimum : 1e19f, hi = accumulate ? *maximum : -1e19f;
  int32_t w, h;
  ImageGetSize(image, &w, &h);
  for (int32_t y = 0; y < h; y++)
    for (int32_t x = 0; x < w; x++) {
      float p[4];
      if (ImageGetPixel(image, (uint32_t)x, (uint32_t)y, IMAGE_RGBAFP, p) < 0)
        continue;
      for (int c = 0; c < 3; c++) {
        lo = p[c] < lo ? p[c] : lo;
        hi = p[c] > hi ? p[c] : hi;
      }
    }
  *minimum = lo;
  *maximum = hi;
}

Image ImageInstRoot(Image image) {
  DirectImageData *d = ImageRawPointer(image);
  return d ? (Image)d->parent : NULL;
}
