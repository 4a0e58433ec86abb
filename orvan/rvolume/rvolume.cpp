/*
** Render volume items.  Not yet complete: the start-up registers nothing yet.
*/
#include "orvan/rlight.h"

/* RenderVolumeStartup: not yet complete; 1. */
int32_t RenderVolumeStartup(void) { return 1; }

/* RenderVolumeShutdown: not yet complete; nothing to stop. */
void RenderVolumeShutdown(void) {}
