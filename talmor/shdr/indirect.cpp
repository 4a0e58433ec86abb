/*
** Indirect diffuse illumination of the default shading model.
**
** Not yet complete: no indirect light is gathered.
*/
#include "talmor/shdr.h"
#include "shdrint.h"

/* ShadeIndirectIllumination: not yet complete, adds nothing. */
void ShadeIndirectIllumination(GV *sample, DefaultShadeState *state, int32_t wantSecondSum) {
  (void)sample;
  (void)state;
  (void)wantSecondSum;
}
