/*
** Render light items.  Not yet complete: the start-up registers nothing yet.
*/
#include "orvan/rlight.h"

/* RenderLightStartup: not yet complete; 1. */
int32_t RenderLightStartup(void) { return 1; }

/* RenderLightShutdown: not yet complete; nothing to stop. */
void RenderLightShutdown(void) {}
