/*
** Image attributes and value ranges (see image.h).
**
** Attributes live in the attribute block an image hands out through its
** container; they are added through the image's writable interface (the
** indexed, layered or plain one) and set and read through the block.  The
** value range of a plain image is kept in its record and computed once; a
** scan of any image reads every pixel as IMAGE_RGBAFP.
*/
#include <string.h>

#include "brevik/attrib.h"
#include "brevik/dstring.h"
#include "brevik/exotype.h"
#include "image/imageint.h"

namespace {

/* The text of ImageFindAttribute: one buffer per thread, so a text read on
** one thread is not overwritten by a read on another. */
thread_local char tText[256];

void DStringFreeArm2(void *ds) { DStringFree((DString *)ds); }

/* The text of attribute index into the thread's buffer: its first 255
** bytes, also of a longer text.  Raises. */
void ReadText(XObject attrs, int32_t index) {
  tText[0] = 0;
  KxResult code = XCOM_METHOD(attrs, ATTR_SLOT_GETTEXT, AttrGetTextFunc)(attrs, index, tText,
                                                                        (int32_t)sizeof tText);
  if (code != KXe_SHORTBUFFER) {
    CkptRecover(code);
    tText[sizeof tText - 1] = 0;
    return;
  }
  DString whole;
  DStringInit(&whole);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, DStringFreeArm2, &whole);
  if (!AttribIDGetDString(attrs, index, &whole))
    CkptRecover(KXe_FAILED);
  size_t n = strnlen(DStringString(&whole), sizeof tText - 1);
  memcpy(tText, DStringString(&whole), n);
  tText[n] = 0;
  CkptEnd();
}

/* The writable interface an attribute is added through (one reference). */
XObject AddingInterface(Image image, int32_t *slot) {
  XObject w = XObjectQuery(image, &kWritableIndexedIID);
  *slot = WRITABLE_SLOT_ADDATTR;
  if (w)
    return w;
  w = XObjectQuery(image, &kWritableLayeredIID);
  if (w) {
    *slot = WLAYERED_SLOT_ADDATTR;
    return w;
  }
  return XObjectMorph(image, &kWritableImageIID);
}

/* Folds the red, green and blue values of a pixel into lo and hi. */
inline void Fold(const float *p, float *lo, float *hi) {
  for (int c = 0; c < 3; c++) {
    *lo = p[c] < *lo ? p[c] : *lo;
    *hi = p[c] > *hi ? p[c] : *hi;
  }
}

/* A plain image's record when it keeps a range (no indexed flag), else null. */
DirectImageData *RangeRecord(Image image) {
  if (!image || ImageIsOpaque(image) || (ImageGetFormat(image) & IMAGE_INDEXED))
    return NULL;
  return ImageRawPointer(image);
}

}  // namespace

/* ---- Attributes ---------------------------------------------------------------------------- */

int32_t ImageAddAttribute(Image image, const char *name, const char *typeName,
                          const void *value) {
  if (!value || !image)
    return -1;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return -1;
  }
  XObject attrs = XObjectMorph(image, &kImageAttributesIID);
  CkptArm1(1, ImageReleaseArm, attrs);
  int32_t slot;
  XObject w = AddingInterface(image, &slot);
  CkptArm1(1, ImageReleaseArm, w);
  int32_t index = -1;
  CkptRecover(XCOM_METHOD(w, slot, ImageAddAttrFunc)(w, name, typeName, &index));
  int32_t storage = -1;
  CkptRecover(XCOM_METHOD(attrs, ATTR_SLOT_TYPE, AttrTypeFunc)(attrs, index, &storage));
  switch (storage) {
  case EXO_STORE_INT:
    CkptRecover(XCOM_METHOD(attrs, ATTR_SLOT_SETINT, AttrSetIntFunc)(attrs, index,
                                                                     *(const int32_t *)value));
    break;
  case EXO_STORE_FLOAT:
    CkptRecover(XCOM_METHOD(attrs, ATTR_SLOT_SETFLT, AttrSetFltFunc)(attrs, index,
                                                                     *(const double *)value));
    break;
  case EXO_STORE_TEXT:
    CkptRecover(XCOM_METHOD(attrs, ATTR_SLOT_SETTEXT, AttrSetTextFunc)(attrs, index,
                                                                       (const char *)value));
    break;
  default: break;
  }
  CkptEnd();
  return index;
}

int32_t ImageFindAttribute(Image image, const char *name, const char *typeName, void *value) {
  if (!image || !name)
    return -1;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return -1;
  }
  XObject attrs = XObjectMorph(image, &kImageAttributesIID);
  CkptArm1(1, ImageReleaseArm, attrs);
  int32_t index = -1;
  if (XCOM_METHOD(attrs, ATTR_SLOT_LOOKUP, AttrLookupFunc)(attrs, name, &index) < 0) {
    CkptEnd();
    return -1;
  }
  int32_t storage = -1;
  CkptRecover(XCOM_METHOD(attrs, ATTR_SLOT_TYPE, AttrTypeFunc)(attrs, index, &storage));
  if (typeName) {
    const char *type = NULL;
    CkptRecover(XCOM_METHOD(attrs, ATTR_SLOT_TYPENAME, AttrNameFunc)(attrs, index, &type));
    if (!type || strcmp(type, typeName) != 0) {
      CkptEnd();
      return -1;
    }
  }
  if (value) {
    switch (storage) {
    case EXO_STORE_INT:
      CkptRecover(XCOM_METHOD(attrs, ATTR_SLOT_GETINT, AttrGetIntFunc)(attrs, index,
                                                                       (int32_t *)value));
      break;
    case EXO_STORE_FLOAT:
      CkptRecover(XCOM_METHOD(attrs, ATTR_SLOT_GETFLT, AttrGetFltFunc)(attrs, index,
                                                                       (double *)value));
      break;
    case EXO_STORE_TEXT:
      ReadText(attrs, index);
      *(const char **)value = tText;
      break;
    default: break;
    }
  }
  CkptEnd();
  return index;
}

/* ---- Value ranges ---------------------------------------------------------------------------- */

void ImageRangeValidate(Image image, float *minimum, float *maximum) {
  DirectImageData *d = RangeRecord(image);
  if (!d)
    return;
  if (!d->rangeKnown) {
    if (ImageFormatIsFloat(d->format)) {
      float lo = d->rangeSet ? d->rangeMin : 1e19f, hi = d->rangeSet ? d->rangeMax : -1e19f;
      for (int32_t y = d->rangeY0; y <= d->rangeY1; y++)
        for (int32_t x = d->rangeX0; x <= d->rangeX1; x++) {
          float p[4];
          if (ImageGetPixel(image, (uint32_t)x, (uint32_t)y, IMAGE_RGBAFP, p) >= 0)
            Fold(p, &lo, &hi);
        }
      d->rangeMin = lo;
      d->rangeMax = hi;
    } else {
      d->rangeMin = 0.0f;
      d->rangeMax = 1.0f;
    }
    d->rangeSet = d->rangeKnown = 1;
  }
  if (minimum)
    *minimum = d->rangeMin;
  if (maximum)
    *maximum = d->rangeMax;
}

void ImageRangeExpand(Image image, float minimum, float maximum) {
  DirectImageData *d = RangeRecord(image);
  if (!d || !ImageFormatIsFloat(d->format))
    return;
  d->rangeMin = minimum < d->rangeMin ? minimum : d->rangeMin;
  d->rangeMax = maximum > d->rangeMax ? maximum : d->rangeMax;
  d->rangeSet = d->rangeKnown = 1;
}

void ImageRangeInvalidate(Image image) {
  DirectImageData *d = RangeRecord(image);
  if (!d)
    return;
  d->rangeSet = d->rangeKnown = 0;
  d->rangeX0 = d->rangeY0 = 0;
  d->rangeX1 = d->store.width - 1;
  d->rangeY1 = d->store.height - 1;
  d->rangeMin = 0.0f;
  d->rangeMax = 1.0f;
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
      if (ImageGetPixel(image, (uint32_t)x, (uint32_t)y, IMAGE_RGBAFP, p) >= 0)
        Fold(p, &lo, &hi);
    }
  *minimum = lo;
  *maximum = hi;
}
