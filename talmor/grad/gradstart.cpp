/*
** The counted start-up of gradients: the value types, the object type
** "gradstack.eval" and the value type "gradstack".
*/
#include <brevik/ckpt.h>
#include <brevik/exotype.h>

#include "grad/gradint.h"

static int32_t gGradStarts = 0;

static void StartFailed(void) { gGradStarts = 0; }

/* GradientStartup: counted; the first call starts the value types and
** defines the gradient stack's object and value types.  1, or 0 when that
** failed (the count stays 0, the value types are stopped again). */
int32_t GradientStartup(void) {
  if (gGradStarts++ > 0)
    return 1;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  CkptArm0(0, StartFailed);
  CkptStartUnit(ExoTypeStartup, ExoTypeShutdown);
  GradStackDefineTypes();
  CkptEnd();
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
