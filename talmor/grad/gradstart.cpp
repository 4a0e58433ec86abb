/*
** The counted start-up of gradients.
**
** Not yet complete: the gradient stack issue adds the object type
** "gradstack.eval" and the value type "gradstack" to the first start.
*/
#include <brevik/ckpt.h>
#include <brevik/exotype.h>

#include "talmor/grad.h"

static int32_t gGradStarts = 0;

/* GradientStartup: counted; the first call starts the value types.  1, or 0
** when that failed (the count stays 0). */
int32_t GradientStartup(void) {
  if (gGradStarts > 0) {
    gGradStarts++;
    return 1;
  }
  if (!ExoTypeStartup())
    return 0;
  gGradStarts = 1;
  return 1;
}

/* GradientShutdown: counted; the call that brings the count to 0 stops the
** value types. */
void GradientShutdown(void) {
  if (gGradStarts <= 0)
    return;
  if (--gGradStarts == 0)
    ExoTypeShutdown();
}
