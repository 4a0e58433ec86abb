/*
** Subsurface scattering samples of the ray tracer.
**
** Not yet complete: the subsurface sampler answers black; the ray
** tracer's subsurface unit completes it.
*/
#include "talmor/raytrace.h"

/* RaySampleSubsurface: see raytrace.h (not yet complete: black). */
void RaySampleSubsurface(Bucket *bucket, const float position[3], const float normal[3], int32_t count,
                         float importance, float distance, float depth, float phase, int32_t surface,
                         const float absorption[3], float color[3]) {
  (void)bucket, (void)position, (void)normal, (void)count, (void)importance, (void)distance;
  (void)depth, (void)phase, (void)surface, (void)absorption;
  color[0] = color[1] = color[2] = 0.0f;
}
