/*
** Light samples of the default shading model: one sample of one light at
** a shaded sample, placed at given coordinates or by its index in the
** pixel's Poisson-disk sequence, and the sequence rules the light loops
** share (sample counts, the per-level scramble, the pixel's offset).
**
** The placement, the light's shader, the scaling and the shadow ray are
** LightContextEvaluate's (LightSampleShaded, beside it in lighteval.cpp,
** runs it in line); the state hands it its packets and takes back the
** cosines and the shadow result.
*/
#include <math.h>

#include <brevik/jitter.h>
#include <brevik/umath.h>

#include "talmor/shdr.h"
#include "talmor/tblx.h"
#include "shdrint.h"
#include "../rndr/geocache_private.h"

/* ShadeSampleCount: see shdrint.h. */
int32_t ShadeSampleCount(float base, float rayImportance, float materialImportance) {
  /* The product rounded to the nearest integer, halves up (Fnint for a positive value, without
     its call); zero, negative and not a number give 1. */
  const float x = base * rayImportance * materialImportance;
  if (!(x > 0.0f))
    return 1;
  const double r = (double)x + 0.5;
  if (r >= 2147483648.0)
    return INT32_MAX;
  const int32_t n = (int32_t)r;
  return n < 1 ? 1 : n;
}

/* ShadeSequenceScramble: see shdrint.h. */
uint32_t ShadeSequenceScramble(const Bucket *bucket, int32_t level) {
  if (level == 1)
    return 0;
  return 1u + (uint32_t)(15.0f * Jitter((uint32_t)bucket->sampleSeeds[0], (uint32_t)bucket->sampleSeeds[1], 0));
}

/* ShadePixelOffset: see shdrint.h. */
void ShadePixelOffset(const Bucket *bucket, float *ox, float *oy) {
  SampleOffset2D(bucket->sampleSeeds[0], bucket->sampleSeeds[1], ox, oy);
}

/* LightSampleAt: see shdrint.h. */
int32_t LightSampleAt(LightSource *light, float u, float v, DefaultShadeState *state, GV *shadowLevel) {
  return LightSampleShaded(light, u, v, state, shadowLevel, NULL);
}

/* LightSampleEvaluate: see shdrint.h. */
int32_t LightSampleEvaluate(LightSource *light, int32_t sampleIndex, DefaultShadeState *state,
                            GV *shadowLevel) {
  float u = 0.0f, v = 0.0f;
  if (light->samples > 0) {
    float ox, oy;
    ShadePixelOffset(state->bucket, &ox, &oy);
    PoissonDiskOffsetSample(sampleIndex, ox, oy, &u, &v);
  }
  return LightSampleAt(light, u, v, state, shadowLevel);
}
