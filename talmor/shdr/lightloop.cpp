/*
** The default shading model's light loop.
**
** Not yet complete: no light is sampled; the direct light stays as it is.
*/
#include "talmor/shdr.h"
#include "shdrint.h"

/* ShadeLightLoop: not yet complete, adds nothing. */
void ShadeLightLoop(GV *sample, DefaultShadeState *state) {
  (void)sample;
  (void)state;
}
