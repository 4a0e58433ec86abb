/*
** New irradiance-cache values from a stratified grid of hemisphere
** samples, with the gradient and the radii of the triangulated grid of
** their hits.
**
** Not yet complete: no value is made yet (the radius -1 of a refused
** gather), so the cache's callers gather plainly instead.
*/
#include "talmor/raytrace.h"

/* RaySampleHemisphereGradCM: see raytrace.h.  Not yet complete: no value. */
float RaySampleHemisphereGradCM(Bucket *bucket, const float position[3], const float direction[3],
                                const SurfaceNormals *normals, float roughness, float irradiance[3],
                                float secondColour[3], float translationGradient[3], float rotationGradient[3],
                                float tangent[3], float *minorRadius) {
  (void)bucket, (void)position, (void)direction, (void)normals, (void)roughness;
  (void)translationGradient, (void)rotationGradient, (void)tangent, (void)minorRadius;
  for (int c = 0; c < 3; c++) {
    irradiance[c] = 0.0f;
    if (secondColour)
      secondColour[c] = 0.0f;
  }
  return -1.0f;
}
