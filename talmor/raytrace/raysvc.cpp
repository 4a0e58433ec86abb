/*
** The ray services of a sample vector: the ray-cast and ray-march objects
** shaders and volume items reach the ray tracer through.
*/
#include "talmor/raytrace.h"

/* SVGetRaycast: not yet complete, the "raycast" packet is not registered yet; null. */
XObject SVGetRaycast(GV *vector) {
  (void)vector;
  return NULL;
}

/* SVGetRaymarch: not yet complete, the "raymarch" packet is not registered yet; null. */
XObject SVGetRaymarch(GV *vector) {
  (void)vector;
  return NULL;
}
