/*
** The root of an image instance, and image stacks as the image utilities
** reach them: through an object that answers the stack paths (an image
** stack's "imgstack.filter" object, or a foreign one) rather than through
** the stack itself (see image.h, iutils/iutilsint.h).
*/
#include <string.h>

#include "image/imageint.h"
#include "iutils/iutilsint.h"

KxResult IUtilStackMetrics(XObject stack, ImageMetrics *metrics) {
  if (!metrics)
    return KXe_BADARG;
  memset(metrics, 0, sizeof *metrics);
  metrics->layer = -1;
  if (!stack)
    return KXe_BADARG;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  XObject path = XObjectQuery(stack, &kImageStackMetricsIID);
  KxResult code = 0;
  if (path) {
    CkptArm1(1, ImageReleaseArm, path);
    code = XCOM_METHOD(path, STACKMETRICS_SLOT_BASE, StackMetricsFunc)(path, metrics);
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

Image IUtilStackImage(XObject stack) {
  ImageMetrics metrics;
  if (IUtilStackMetrics(stack, &metrics) < 0 || metrics.width <= 0 || metrics.height <= 0)
    return NULL;
  XObject path = XObjectQuery(stack, &kImageStackPathIID);
  if (!path)
    return NULL;
  XObject made = NULL;
  KxResult code = XCOM_METHOD(path, STACKPATH_SLOT_GENERATE, StackPathGenerateFunc)(
      path, metrics.width, metrics.height, 0, &made);
  XObjectRelease(path);
  if (code < 0) {
    XObjectRelease(made);
    return NULL;
  }
  return made ? ImageObjToImageID(made) : NULL;
}

Image ImageInstRoot(Image image) {
  DirectImageData *d = ImageRawPointer(image);
  return d ? (Image)d->parent : NULL;
}
