/*
** Image utilities: compositing and line drawing (see iutils.h).
**
** Not yet complete: the unit's start-up with its MIP-map list, the
** antialiased line, the fractional pixel read and the convolution entry
** points are still to come; the line drawn here is a plain one-pixel line
** in the colour.
*/
#include <stdlib.h>

#include "brevik/iutils.h"

namespace {

void ReleaseArm(void *object) { XObjectRelease((XObject)object); }

uint8_t ColourByte(float c) {
  int32_t v = (int32_t)(c * 255.0f);
  return (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
}

}  // namespace

KxResult ImageComposite(Image destination, Image source, const float *params) {
  if (!destination || !source || !params)
    return KXe_BADARG;
  int32_t ox = (int32_t)params[0], oy = (int32_t)params[1];
  int32_t sw, sh, dw, dh;
  ImageGetSize(source, &sw, &sh);
  ImageGetSize(destination, &dw, &dh);
  if (ox >= dw || oy >= dh || sw + ox < 0 || sh + oy < 0)
    return 0;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  XObject w = ImageToWritable(destination);
  CkptArm1(1, ReleaseArm, w);
  int32_t x0 = ox > 0 ? ox : 0, y0 = oy > 0 ? oy : 0;
  int32_t x1 = ox + sw < dw ? ox + sw : dw, y1 = oy + sh < dh ? oy + sh : dh;
  for (int32_t y = y0; y < y1; y++) {
    for (int32_t x = x0; x < x1; x++) {
      uint8_t s[4], d[4];
      CkptRecover(ImageGetPixel(source, (uint32_t)(x - ox), (uint32_t)(y - oy), IMAGE_RGBA, s));
      CkptRecover(ImageGetPixel(destination, (uint32_t)x, (uint32_t)y, IMAGE_RGBA, d));
      uint32_t sa = s[3], da = d[3];
      uint32_t a = sa + (da * 255 - da * sa) / 255;
      if (a == 0)
        continue;
      uint32_t h = (sa * 255) / a, i = 255 - h;
      for (int c = 0; c < 3; c++)
        d[c] = (uint8_t)((h * s[c] + i * d[c]) / 255);
      d[3] = (uint8_t)a;
      CkptRecover(ImageSetPixel(w, (uint32_t)x, (uint32_t)y, IMAGE_RGBA, d));
    }
  }
  CkptEnd();
  return 0;
}

KxResult ImageDrawLine(Image image, const float *from, const float *to, const float *colour) {
  if (!image || !from || !to || !colour)
    return KXe_BADARG;
  uint8_t c[4] = {ColourByte(colour[0]), ColourByte(colour[1]), ColourByte(colour[2]),
                  ColourByte(colour[3])};
  if (CKPT_BEGIN())
    return CkptLatchCode();
  XObject w = ImageToWritable(image);
  CkptArm1(1, ReleaseArm, w);
  int32_t x = (int32_t)from[0], y = (int32_t)from[1];
  int32_t xe = (int32_t)to[0], ye = (int32_t)to[1];
  int32_t dx = abs(xe - x), dy = -abs(ye - y);
  int32_t sx = x < xe ? 1 : -1, sy = y < ye ? 1 : -1;
  int32_t error = dx + dy;
  for (;;) {
    if (x >= 0 && y >= 0)
      ImageSetPixel(w, (uint32_t)x, (uint32_t)y, IMAGE_RGBA, c); /* outside: 0x80000015 */
    if (x == xe && y == ye)
      break;
    int32_t e2 = 2 * error;
    if (e2 >= dy) {
      error += dy;
      x += sx;
    }
    if (e2 <= dx) {
      error += dx;
      y += sy;
    }
  }
  CkptEnd();
  return 0;
}
