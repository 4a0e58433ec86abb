/*
** Force items.  Not yet complete: no force item type is defined yet.
*/
#include "talmor/dfrm.h"

/* ForceStartup: not yet complete; 1. */
int32_t ForceStartup(void) { return 1; }

/* ForceShutdown: not yet complete; nothing to stop. */
void ForceShutdown(void) {}
