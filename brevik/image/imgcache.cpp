/*
** The image caches (see image.h).
**
** Not yet complete: the load, image and edit caches are still to come;
** here are the size of an image in a cache and the duplication of images
** that the edit cache saves, whose colour mapping comes with colour
** management (the lines are copied unmapped until then).
*/
#include "brevik/heap.h"
#include "brevik/ord.h"
#include "image/imageint.h"

int32_t ILoadCacheSetLayeredImage(const char *fileName, LayeredImage image,
                                  const ImageMetrics *metrics) {
  (void)fileName;
  (void)image;
  (void)metrics;
  return 0;
}

uint64_t ImageSizeOf(Image image) {
  int32_t w, h;
  ImageGetSize(image, &w, &h);
  ImagePixelFormat f = ImageGetFormat(image);
  return (uint64_t)w * (uint64_t)h * (uint64_t)(f & IMAGE_CHANNELS_MASK) *
         (f & IMAGE_FLOAT_BIT ? 4u : 1u);
}

namespace {

struct Duplication {
  XObject destination;
  Image source;
  int32_t rows;
  volatile KxResult failure;
};

void BandWorker(void *element, void *data, void **) {
  Duplication *d = (Duplication *)data;
  if (CKPT_BEGIN()) {
    KxResult code = 0;
    CkptSuckCode(&code);
    ImageKeepFailure(&d->failure, code);
    return;
  }
  ImageBandCopy(d->destination, d->source, (int32_t)(intptr_t)element, d->rows);
  CkptEnd();
}

void OrdFreeArm(void *p) { OrdFree((Ord *)p); }

}  // namespace

Image ImageDuplicateWithColorMapping(Image image, ImagePixelFormat format, XObject mapping,
                                     int32_t inverse) {
  (void)mapping;
  (void)inverse;
  int32_t w, h;
  ImageGetSize(image, &w, &h);
  if (w > 16384 && h > 16384)
    return XObjectAddRef(image);
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  Image copy = ImageCreate(format, w, h);
  CkptArm1(0, ImageReleaseArm, copy);
  XObject writable = XObjectMorph(copy, &kWritableImageIID);
  CkptArm1(1, ImageReleaseArm, writable);
  Duplication d = {writable, image, (h + 15) / 16, 0};
  Ord bands;
  OrdInit(&bands);
  CkptArm1(1, OrdFreeArm, &bands);
  for (int32_t first = 0; first < h; first += d.rows)
    OrdAppend(&bands, (void *)(intptr_t)first);
  ImageRunWorklist(BandWorker, &bands, 0, &d);
  CkptRecover(d.failure);
  CkptEnd();
  return copy;
}
