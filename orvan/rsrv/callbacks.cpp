/*
** Render-service callbacks of the running job: statistics, status, outputs,
** the progress image, stored frames and saving (slots 2 to 9 and 11 to 22).
**
** Not yet complete: every slot here answers its least value; the render
** frame unit completes them in place.
*/
#include "rsrv/rsrvint.h"

/* Slot 2: not yet complete; null. */
XObject RSrv_JobStats(void) { return NULL; }
/* Slot 3: not yet complete; 0. */
KxResult RSrv_JobStatus(void) { return 0; }
/* Slot 4: not yet complete; 0 (never a network slave). */
int32_t RSrv_IsSlave(void) { return 0; }
/* Slot 5: not yet complete; 0 outputs. */
int32_t RSrv_OutputCount(void) { return 0; }
/* Slot 6: not yet complete; null. */
const char *RSrv_OutputName(int32_t index) {
  (void)index;
  return NULL;
}
/* Slot 7: not yet complete; -1. */
int32_t RSrv_OutputType(int32_t index) {
  (void)index;
  return -1;
}
/* Slot 8: not yet complete; 0. */
KxResult RSrv_UpdateProgressImage(void) { return 0; }
/* Slot 9: not yet complete; 0. */
KxResult RSrv_RefreshProgressImageMetrics(void) { return 0; }
/* Slot 11: not yet complete; 0x80000001. */
KxResult RSrv_FrameStore(XObject frameBuffer, int32_t frame) {
  (void)frameBuffer;
  (void)frame;
  return KXe_NOTIMPL;
}
/* Slot 12: not yet complete; 0x80000001. */
KxResult RSrv_FrameRecall(int32_t frame, int32_t pass, XObject fill, XObject *frameBuffer) {
  (void)frame;
  (void)pass;
  (void)fill;
  (void)frameBuffer;
  return KXe_NOTIMPL;
}
/* Slot 13: not yet complete; 0x80000001. */
KxResult RSrv_FrameTestRecall(int32_t frame, int32_t pass) {
  (void)frame;
  (void)pass;
  return KXe_NOTIMPL;
}
/* Slot 14: not yet complete; 0x80000001. */
KxResult RSrv_FramePassInfo(int32_t frame, int32_t pass, char *name, int32_t *a, int32_t *b,
                            int32_t *c, int32_t *d, int32_t *e, int32_t *f) {
  (void)frame, (void)pass, (void)name, (void)a, (void)b, (void)c, (void)d, (void)e, (void)f;
  return KXe_NOTIMPL;
}
/* Slot 15: not yet complete; 0x80000001. */
KxResult RSrv_FramePassOutputInfo(int32_t frame, int32_t pass, char *name, int32_t *a, int32_t *b,
                                  RenderOutput *output) {
  (void)frame, (void)pass, (void)name, (void)a, (void)b, (void)output;
  return KXe_NOTIMPL;
}
/* Slot 16: not yet complete; 0x80000001. */
KxResult RSrv_FrameSaveImage(XObject frameBuffer, int32_t output, const char *path,
                             const char *format, XObject message, XObject monitor) {
  (void)frameBuffer, (void)output, (void)path, (void)format, (void)message, (void)monitor;
  return KXe_NOTIMPL;
}
/* Slot 17: not yet complete; 0x80000001. */
KxResult RSrv_FrameSaveLayered(XObject frameBuffer, const char *path, const char *format,
                               XObject message, XObject monitor) {
  (void)frameBuffer, (void)path, (void)format, (void)message, (void)monitor;
  return KXe_NOTIMPL;
}
/* Slot 18: not yet complete; 0x80000001. */
KxResult RSrv_FrameSavePassLayered(XObject frameBuffer, const char *path, const char *format,
                                   XObject message, XObject monitor) {
  (void)frameBuffer, (void)path, (void)format, (void)message, (void)monitor;
  return KXe_NOTIMPL;
}
/* Slot 19: not yet complete; 0x80000001. */
KxResult RSrv_FrameSavePassesAsImages(int32_t frame, const char *path, const char *format,
                                      XObject message, XObject monitor) {
  (void)frame, (void)path, (void)format, (void)message, (void)monitor;
  return KXe_NOTIMPL;
}
/* Slot 20: not yet complete; 0x80000001. */
KxResult RSrv_FrameSavePassesAsLayeredImages(int32_t frame, const char *path, const char *format,
                                             XObject message, XObject monitor) {
  (void)frame, (void)path, (void)format, (void)message, (void)monitor;
  return KXe_NOTIMPL;
}
/* Slot 21: not yet complete; 0x80000001. */
KxResult RSrv_FrameDelete(int32_t frame) {
  (void)frame;
  return KXe_NOTIMPL;
}
/* Slot 22: not yet complete; 0. */
KxResult RenderSvcCleanup(void) { return 0; }

/* RenderStatsUpdate: not yet complete; null (no progress attributes). */
XObject RenderStatsUpdate(void) { return NULL; }
