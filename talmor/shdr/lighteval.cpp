/*
** Light evaluation: a light sample's colour at a shaded point, shadowed by
** a shadow ray, and the direct diffuse illumination of a sample.
**
** Not yet complete: every evaluation answers 0 and adds nothing.
*/
#include "talmor/shdr.h"
#include "shdrint.h"

/* LightContextEvaluate: see shdrint.h. */
int32_t LightContextEvaluate(void *, float, float, LightingContext *, GV *) { return 0; }

/* LightEvaluate: see shdr.h. */
int32_t LightEvaluate(void *, int32_t, GV *, const float *, const float *, float *cosineOut) {
  if (cosineOut)
    *cosineOut = 0.0f;
  return 0;
}

/* ShadeIlluminate: see shdr.h. */
void ShadeIlluminate(GV *, ShadeIlluminateFunc, void *) {}

/* DiffuseIllumination: see shdr.h. */
void DiffuseIllumination(GV *, float *) {}
