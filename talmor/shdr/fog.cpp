/*
** Fog: a shaded colour blended toward the fog colour by the distance the
** ray travelled, by the linear, exponential, wavelength and height models,
** the fog colour optionally taken from the environment along the ray.
*/
#include <assert.h>
#include <math.h>
#include <string.h>

#include "talmor/raytrace.h"
#include "talmor/shdr.h"

enum { FOG_EXPONENTIAL = 2, FOG_WAVELENGTH = 3, FOG_HEIGHT = 4 };

/* The environment's colour along the ray, as an environment ray of no kind sees it; 0 without a level. */
static int32_t EnvironmentAlong(Bucket *bucket, const SVPktRay *ray, float out[3]) {
  if (!bucket)
    return 0;
  const int32_t depth = bucket->rayDepth;
  GV *level = RayPush(bucket);
  if (!level)
    return 0;
  SVPktRay *r = SVRayPacket(level);
  memcpy(r->origin, ray->origin, sizeof r->origin);
  memcpy(r->direction, ray->direction, sizeof r->direction);
  r->rayFlags = 0x4004u;
  bucket->nestingCounters[3]++;
  EnvironmentShade(bucket, level);
  bucket->nestingCounters[3]--;
  memcpy(out, r->color, 3 * sizeof(float));
  RayPop(bucket);
  assert(bucket->rayDepth == depth);
  (void)depth;
  return 1;
}

/* FogEvaluate: see shdr.h. */
void FogEvaluate(Bucket *bucket, const SVPktRay *ray, const SVPktShadeFog *fog, float colour[3]) {
  const double d = fmax(0.0, (double)ray->distance - (double)fog->fogStart);
  float F[3] = {fog->fogColor[0], fog->fogColor[1], fog->fogColor[2]};
  if (fog->fogEnvironment) {
    float env[3];
    if (EnvironmentAlong(bucket, ray, env))
      memcpy(F, env, sizeof F);
  }
  const double rho = fog->fogDensity;
  double a;
  switch (fog->fogType) {
    case FOG_EXPONENTIAL:
      a = 1.0 - exp(-rho * d);
      break;
    case FOG_WAVELENGTH: {
      static const float kWavelength[3] = {445.0f, 540.0f, 620.0f};
      for (int32_t i = 0; i < 3; i++) {
        const double w = (double)kWavelength[i];
        const float w4 = (float)(w * w * w * w);
        const float ac = (float)(1.0 - exp(rho * -1e11 * d / (double)w4));
        colour[i] = ac * F[i] + (1.0f - ac) * colour[i];
      }
      return;
    }
    case FOG_HEIGHT: {
      float base, k;
      memcpy(&base, &fog->fogWordA, sizeof base);
      memcpy(&k, &fog->fogWordB, sizeof k);
      const double h = ray->origin[1] - (double)base, dy = ray->direction[1];
      if (k == 0.0f)
        a = 1.0 - exp(-rho * d);
      else if (fabs(dy) > 1e-9)
        a = rho * exp(-h * k) * (1.0 - exp(-d * dy * k)) / (k * dy);
      else
        a = d * rho * exp(-h * k);
      a = a < 0.0 ? 0.0 : (a > 1.0 ? 1.0 : a);
      break;
    }
    default: {
      /* Start and end together: full fog past the start, none at it (not 0/0). */
      const double span = (double)fog->fogEnd - (double)fog->fogStart;
      a = span != 0.0 ? d / span : (d > 0.0 ? 1.0 : 0.0);
      a = a < 0.0 ? 0.0 : (a > 1.0 ? 1.0 : a);
      break;
    }
  }
  const float af = (float)a;
  for (int32_t i = 0; i < 3; i++)
    colour[i] = colour[i] + (F[i] - colour[i]) * af;
}
