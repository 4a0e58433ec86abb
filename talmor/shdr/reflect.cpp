/*
** Reflection and refraction tracing of a shading lobe.
**
** Not yet complete: nothing is traced.
*/
#include <math.h>

#include "talmor/shdr.h"
#include "shdrint.h"

/* AdaptiveSampleCount: see shdr.h. */
int32_t AdaptiveSampleCount(int32_t count, int32_t *minimum, int32_t *maximum) {
  float t = (float)fmin(fmax((double)(float)count * 0.0625, 0.0), 1.0);
  int32_t most = (int32_t)((4.0f * t + (1.0f - t)) * (float)count);
  if (minimum)
    *minimum = count;
  if (maximum)
    *maximum = most;
  return most;
}

/* ShadeTraceReflection: see shdrint.h. */
void ShadeTraceReflection(GV *, LobeRecord *) {}

/* ShadeReflection: see shdr.h. */
void ShadeReflection(GV *) {}

/* ShadeRefraction: see shdr.h. */
void ShadeRefraction(GV *) {}
