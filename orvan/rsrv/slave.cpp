/*
** Frame passes of a network slave.  Not yet complete: this runtime's
** network layer assigns a slave no bucket, so a slave pass ends at once.
*/
#include "rsrv/rsrvint.h"

/* RenderFramePassSlave: not yet complete; renders nothing. */
void RenderFramePassSlave(RenderSettings *settings) {
  (void)settings;
  RSrv_Trace("RenderFramePassSlave enter\n");
  RSrv_Trace("RenderFramePassSlave exit\n");
}
