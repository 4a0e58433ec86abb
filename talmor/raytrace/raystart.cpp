/*
** The start-ups of the ray tracer and of the volume renderer.
**
** Not yet complete: neither unit registers anything yet, so the starts and
** the stops only count.
*/
#include "talmor/raytrace.h"

static int32_t gRayStarts, gVolumeStarts;

/* RayStartup: not yet complete, counts and answers 1. */
int32_t RayStartup(void) {
  gRayStarts++;
  return 1;
}

/* RayShutdown: not yet complete, counts down. */
void RayShutdown(void) {
  if (gRayStarts > 0)
    gRayStarts--;
}

/* VolumeStartup: not yet complete, counts and answers 1. */
int32_t VolumeStartup(void) {
  gVolumeStarts++;
  return 1;
}

/* VolumeShutdown: not yet complete, counts down. */
void VolumeShutdown(void) {
  if (gVolumeStarts > 0)
    gVolumeStarts--;
}
