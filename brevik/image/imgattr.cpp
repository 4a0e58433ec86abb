/*
** Image attributes and value ranges (see image.h).
**
** Not yet complete: adding and finding attributes, widening, resetting
** and scanning ranges are still to come; here is the range of a plain
** image, computed once and kept in its record.
*/
#include "image/imageint.h"

void ImageRangeValidate(Image image, float *minimum, float *maximum) {
  if (ImageIsOpaque(image) || (ImageGetFormat(image) & IMAGE_INDEXED))
    return;
  DirectImageData *d = ImageRawPointer(image);
  if (!d)
    return;
  if (!d->rangeKnown) {
    if (ImageFormatIsFloat(d->format)) {
      float lo = d->rangeSet ? d->rangeMin : 1e19f, hi = d->rangeSet ? d->rangeMax : -1e19f;
      for (int32_t y = d->rangeY0; y <= d->rangeY1; y++)
        for (int32_t x = d->rangeX0; x <= d->rangeX1; x++) {
          float p[4];
          if (ImageGetPixel(image, (uint32_t)x, (uint32_t)y, IMAGE_RGBAFP, p) < 0)
            continue;
          for (int c = 0; c < 3; c++) {
            lo = p[c] < lo ? p[c] : lo;
            hi = p[c] > hi ? p[c] : hi;
          }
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
