/*
** Buffer to image: one render output of a frame buffer as an image.
**
** Not yet complete: the region copy with zoom and bloom comes with its
** unit; until then BufferCopyToImage answers 0x80000001 and touches nothing.
*/
#include "talmor/rndjob.h"

KxResult BufferCopyToImage(XFrameBuffer *, XObject, int32_t, int32_t, int32_t, XObject, int32_t,
                           int32_t, int32_t, double, XObject, uint32_t) {
  return KXe_NOTIMPL;
}
