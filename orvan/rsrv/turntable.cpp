/*
** Turntable and movie jobs.  Not yet complete: no turntable is rendered.
*/
#include "rsrv/rsrvint.h"

/* RenderTurntable_Start: not yet complete; 1 (the job fails). */
int32_t RenderTurntable_Start(XObject job, int32_t kind) {
  (void)job, (void)kind;
  return 1;
}
