/*
** The frame state's small operations: the channel count of an output type,
** messages posted to the job and fixed-width text fields of stored frame
** files (frame numbers become times through the foundation's FrameToTime).
**
** Not yet complete: FrameBufferCreate, FrameBufferClear and
** RendProg_UpdateProgressFrame come with the frame buffers of the render
** core.
*/
#include <string.h>


#include "orvan/renderjob.h"
#include "rsrv/rsrvint.h"

int32_t OutputTypeChannels(int32_t type) {
  switch (type) {
  case 1: case 11: case 13: case 14: case 15: case 17: case 30: case 31: case 33:
  case 44: case 45: case 47: case 49: case 50: case 52: case 53: case 54: case 55:
    return 1;
  case 19:
    return 0;
  default:
    return type >= 0 && type <= 58 ? 3 : 0;
  }
}

void RenderJobPostMessage(XObject job, const char *name, const char *text) {
  if (!job || RSrv_IsSlave())
    return;
  ((const RenderJobMethods *)(const void *)job->methods)->SetStatus(job, name, text);
}

KxResult WriteFixedText(StrmWrite *s, const char *text, int32_t width) {
  if (!s || width <= 0)
    return KXe_BADARG;
  static const char kZeros[64] = {0};
  size_t length = text ? strlen(text) : 0;
  /* A text as long as the field or longer keeps width - 1 letters and its
  ** zero, so the field keeps its width. */
  if (length > (size_t)width - 1)
    length = (size_t)width - 1;
  KxResult rc = length ? s->write(s, text, (int32_t)length) : 0;
  for (int32_t left = width - (int32_t)length; KX_SUCCEEDED(rc) && left > 0;) {
    int32_t n = left < (int32_t)sizeof kZeros ? left : (int32_t)sizeof kZeros;
    rc = s->write(s, kZeros, n);
    left -= n;
  }
  return KX_FAILED(rc) ? rc : 0;
}
