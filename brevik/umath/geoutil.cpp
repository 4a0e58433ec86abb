/*
** Small geometry utilities: the set-up of fixed-size three-component float
** buffers.
*/
#include <brevik/farray.h>

/*
** VFarrayBufInit: points the x, y and z planes of buf at its own storage of
** 512 floats each (x first, then y, then z) and returns the x plane.  No
** allocation, no failure.
*/
float *VFarrayBufInit(VFarrayBuf *buf) {
  buf->x = buf->xbuf;
  buf->y = buf->ybuf;
  buf->z = buf->zbuf;
  return buf->x;
}
