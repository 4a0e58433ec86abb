/*
** The procedural-texture unit's start count.
**
** Not yet complete: the start registers nothing yet; the procedural
** texture types come with the unit's own issue.
*/
#include "talmor/proc.h"

static int32_t gProcStarts;

/* ProcStartup: not yet complete, counts only. */
int32_t ProcStartup(void) {
  gProcStarts++;
  return 1;
}

/* ProcShutdown: not yet complete, counts only. */
void ProcShutdown(void) {
  if (gProcStarts > 0)
    gProcStarts--;
}
