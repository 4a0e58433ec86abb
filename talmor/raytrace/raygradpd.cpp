/*
** New irradiance-cache values from Poisson-disk hemisphere samples sorted
** into a fixed grid of cells.
**
** Not yet complete: no value is made yet (the radius -1 of a refused
** gather), so the cache's callers gather plainly instead.
*/
#include "talmor/raytrace.h"

/* RaySampleHemisphereGradPD: see raytrace.h.  Not yet complete: no value. */
float RaySampleHemisphereGradPD(Bucket *bucket, const float position[3], const float direction[3],
                                const SurfaceNormals *normals, float roughness, float irradiance[3],
                                float secondColour[3], float translationGradient[3], float rotationGradient[3],
                                uint32_t *samplePosition) {
  (void)bucket, (void)position, (void)direction, (void)normals, (void)roughness;
  (void)translationGradient, (void)rotationGradient, (void)samplePosition;
  for (int c = 0; c < 3; c++) {
    irradiance[c] = 0.0f;
    if (secondColour)
      secondColour[c] = 0.0f;
  }
  return -1.0f;
}
