/*
** Rendering one pass of a frame.  Not yet complete: the frame buffer, the
** render caches and the frame pass are not prepared yet.
*/
#include "rsrv/rsrvint.h"

/* RenderFrame: not yet complete; 0 without rendering. */
KxResult RenderFrame(XObject job, TxCon *txcon, int32_t firstFrame, int32_t frame,
                     int32_t enabledPasses, int32_t pass) {
  (void)job, (void)txcon, (void)firstFrame, (void)frame, (void)enabledPasses, (void)pass;
  return 0;
}
