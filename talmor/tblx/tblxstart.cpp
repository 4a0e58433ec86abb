/*
** The render-time scene's start-up.
**
** Not yet complete: the units it builds on (the shader-tree unit among
** them) are not started here yet and the unit's own object classes and
** interfaces are still registered on first use (TableauRegister and the
** registrations it chains to), so the start and the stop only count.
*/
#include "talmor/tblx.h"

static int32_t gStarts;

/* TableauStartup: not yet complete, counts and answers 1. */
int32_t TableauStartup(void) {
  gStarts++;
  return 1;
}

/* TableauShutdown: not yet complete, counts down. */
void TableauShutdown(void) {
  if (gStarts > 0)
    gStarts--;
}
