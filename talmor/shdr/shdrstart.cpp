/*
** The shading unit's start-up.
**
** Not yet complete: the shading kernels register nothing yet, so the start
** and the stop only count.
*/
#include "talmor/shdr.h"

static int32_t gStarts;

/* ShaderStartup: not yet complete, counts and answers 1. */
int32_t ShaderStartup(void) {
  gStarts++;
  return 1;
}

/* ShaderShutdown: not yet complete, counts down. */
void ShaderShutdown(void) {
  if (gStarts > 0)
    gStarts--;
}
