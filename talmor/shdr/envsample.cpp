/*
** Environment light samples of the default shading model: directions
** drawn from the environment map's own distribution, tested with shadow
** rays, summed as diffuse light and (for blurred environment reflections)
** through the specular lobe into the sample's reflection.
**
** The environment map's sampler answers a direction, a colour and the
** direction's density p; the colour is the radiance divided by 2 pi p, so
** that 2 / n times the sum of colour x cosine over n samples is the
** irradiance over pi, the quantity the diffuse colour multiplies.
*/
#include <math.h>
#include <string.h>

#include <brevik/jitter.h>
#include <brevik/umath.h>
#include <brevik/vector.h>

#include "talmor/raytrace.h"
#include "talmor/shdr.h"
#include "shdrint.h"

// One pass draws directions from the map, rejects those below the surface, traces a shadow ray for
// the rest, and adds each survivor to a diffuse sum and, when reflections are wanted, a lobe sum.
// A single pushed ray packet serves the whole loop, with only its direction rewritten per sample,
// and is popped once at the end. The bucket's counter for the ray depth carries the sample
// sequence from one call to the next. Reflections are tinted either per sample or once on the
// finished sum.
static const double kPi = 3.14159265358979323846;

static float Clamp01(float x) { return x < 0.0f ? 0.0f : (x > 1.0f ? 1.0f : x); }
static float Dot(const float a[3], const float b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

/* a^2 / (b^2 + a^2), 0 where both are 0. */
static float Balance(float a, float b) {
  // The power heuristic with exponent two: a = 3 and b = 1 give 9 / 10, and swapping them gives
  // the remaining 1 / 10.
  const float den = b * b + a * a;
  return den > 0.0f ? a * a / den : 0.0f;
}

/* ShadeEnvironmentSamples: see shdrint.h. */
void ShadeEnvironmentSamples(DefaultShadeState *st, GV *sample, const float origin[3], int32_t count,
                             float weight, float out[3], float out2[3]) {
  // Cleared before anything can return, so a failed ray push leaves black results rather than
  // stale ones.
  for (int32_t i = 0; i < 3; i++) {
    out[i] = 0.0f;
    if (out2)
      out2[i] = 0.0f;
  }
  weight = Clamp01(weight);
  Bucket *b = st->bucket;
  const RenderSettings *rs = b->settings;
  const SVPktParms *p = st->parms;
  const SVPktSurfNormal *nrm = st->normal;
  const float *N = nrm->wNorm, *G = nrm->gNorm;
  const int32_t indirect = b->nestingCounters[3];
  int32_t refl = (indirect == 0 || (rs->indirectScope & INDSCOPE_SPECULAR)) && st->reflectEnvironment &&
                 p->rough > 0.0f && (rs->envFlags & 0x2);
  /* Modes 5 and up trace view-independent light unless the render keeps the rest. */
  if (rs->renderMode >= 5 && !rs->keepViewDependent)
    refl = 0;
  const int32_t perRay = (p->parmFlags & SVPARM_BACK_REFLECT) != 0;
  const int32_t prepass = IrrCachePass((IrrCache *)b->irrCache) > 0;
  const int32_t scaled = Fnint((float)count * weight);
  // At least one sample is taken, which keeps the later division by n valid: a count of 16 at
  // weight 0.25 gives 4, at weight 0 still 1.
  const int32_t n = prepass && indirect == 0 ? 1 : (scaled > 1 ? scaled : 1);

  GV *pushed = RayPush(b);
  if (!pushed)
    return;
  SVPktRay *r = SVRayPacket(pushed);
  for (int32_t i = 0; i < 3; i++)
    r->origin[i] = (double)origin[i];
  r->spread = (float)(kPi / 256.0);
  r->nearDistance = 1e-12f;
  if (rs->envShadowDistance > 0.0f)
    r->farDistance = rs->envShadowDistance;
  r->rayFlags = RAYKIND_ENV_SHADOW;
  float ox, oy;
  SampleOffset2D(b->pixelX, b->pixelY, &ox, &oy);
  const int32_t level = b->rayDepth >= 0 && b->rayDepth < BUCKET_DEPTHS ? b->rayDepth : 0;
  const uint16_t base = b->envCounters[level];

  float V[3] = {st->ray->direction[0], st->ray->direction[1], st->ray->direction[2]};
  // Mirrors the view direction to run against the shading normal, as the half vector L - V below
  // expects.
  if (perRay && Dot(N, V) > 0.0f) {
    const float k = 2.0f * Dot(N, V);
    for (int32_t i = 0; i < 3; i++)
      V[i] -= k * N[i];
  }
  // The lowest cosine to the shading normal that is still sampled. It drops below 0 only for
  // smooth surfaces at grazing view: with viewCosine and rr both 0.1, x is 0.125 and h about
  // -0.016.
  float h = 0.0f;
  if (refl && perRay) {
    const float rr = p->shadingModel == SHADE_BRDF_PRINCIPLED ? p->rough : fminf(p->rough, 1.0f) * 0.7f;
    const float a = Clamp01(5.0f * st->viewCosine), bb = Clamp01(5.0f * rr);
    const float x = Clamp01(0.5f * (1.0f - a) * (1.0f - bb));
    h = -x * x;
  }
  LobeRecord lobe;
  ShadeStateLobeRecord(st, st->reflectionColor, &lobe);
  const int32_t sheen = p->materialModel == SHADE_MODEL_SHEEN;
  const float F0 = FresnelNormalReflectance(p->refIndex);
  float sum[3] = {0.0f, 0.0f, 0.0f};
  for (int32_t s = 0; s < n; s++) {
    float u, v, dir[3], colour[3], pdf = 0.0f;
    PoissonDiskOffsetSample(base + s, ox, oy, &u, &v);
    EnvMapSample((EnvMap *)b->envMap, u, v, dir, colour, &pdf);
    memcpy(r->direction, dir, sizeof dir);
    const float c = Dot(N, dir);
    if (c < h)
      continue;
    int32_t reflOnly = 0;
    // Below either the shading or the geometric plane a direction gives no diffuse light, but may
    // still feed the per-sample reflection.
    if (c <= 0.0f || Dot(G, dir) <= 0.0f) {
      if (!(refl && perRay))
        continue;
      reflOnly = 1;
    }
    float diffuse[3] = {0.0f, 0.0f, 0.0f};
    if (!reflOnly) {
      float cc = c;
      if (!out2 && rs->envMIS)
        cc *= Balance(pdf, c);
      for (int32_t i = 0; i < 3; i++) {
        // Added to out2 before the shadow ray is traced, so out2 holds the unshadowed sum and out
        // the shadowed one.
        diffuse[i] = colour[i] * cc;
        if (out2)
          out2[i] += diffuse[i];
      }
    }
    if (RayEvaluate(b, pushed) > 0.0f)
      continue;
    if (!reflOnly)
      for (int32_t i = 0; i < 3; i++)
        out[i] += diffuse[i];
    if (!refl)
      continue;
    float L[3] = {dir[0], dir[1], dir[2]};
    if (perRay) {
      // Folds a direction from under the geometric plane back above it for the lobe; the shadow
      // ray has already used the unfolded one.
      const float g = Dot(G, L);
      if (g < 0.0f)
        for (int32_t i = 0; i < 3; i++)
          L[i] -= 2.0f * g * G[i];
      float F = 0.0f;
      if (p->reflFresnel != 0.0f) {
        FVector H = {L[0] - V[0], L[1] - V[1], L[2] - V[2]};
        VNormalizeF(&H);
        const float k = Clamp01(H.x * L[0] + H.y * L[1] + H.z * L[2]);
        if (p->parmFlags & SVPARM_SPEC_FROM_IOR) {
          // Rescales the reflectance to run from 0 at normal incidence to 1: with F0 = 0.04, a
          // reflectance of 0.52 gives 0.5. The test on F0 avoids dividing by zero.
          F = F0 < 1.0f ? Clamp01((FresnelReflectance(p->refIndex, k) - F0) / (1.0f - F0)) : 0.0f;
        } else {
          const float x = Clamp01(1.0f - k), x2 = x * x;
          F = x2 * x2 * x;
        }
        F *= p->reflFresnel;
      }
      float tint[3];
      ShadeFresnelColor(sample, p->materialModel, p->metallic, F, st->reflectionColor, tint);
      for (int32_t i = 0; i < 3; i++)
        colour[i] *= tint[i] * (sheen ? Clamp01(Dot(N, L)) : 1.0f);
    }
    const float lobeValue = ShadeSpecularLobeValue(&lobe, L);
    // A lobe value of 2 against a density of 1 is weighted by 1 / 5, giving 0.4.
    const float w = lobeValue * Balance(pdf, lobeValue);
    for (int32_t i = 0; i < 3; i++)
      sum[i] += w * colour[i];
  }
  // Advances by n even when samples were skipped, so the next call at this depth continues the
  // sequence; the 16-bit count wraps.
  b->envCounters[level] = (uint16_t)(base + (uint16_t)n);
  RayPop(b);
  const float scale = 2.0f / (float)n;
  for (int32_t i = 0; i < 3; i++) {
    out[i] *= scale;
    if (out2)
      out2[i] *= scale;
  }
  if (!refl)
    return;
  float R[3];
  // The factor pi cancels the division by pi in the diffuse scale, which the lobe sum does not
  // need.
  for (int32_t i = 0; i < 3; i++)
    R[i] = (float)((double)sum[i] * scale * kPi);
  if (!perRay) {
    float tint[3];
    if (st->fresnelWeight != 0.0f)
      ShadeFresnelColor(sample, p->materialModel, p->metallic, st->fresnelWeight, st->reflectionColor, tint);
    else
      memcpy(tint, st->reflectionColor, sizeof tint);
    float m = 1.0f;
    if (sheen) {
      const float *D = st->ray->direction, k = 2.0f * Dot(N, D);
      FVector M = {D[0] - k * N[0], D[1] - k * N[1], D[2] - k * N[2]};
      VNormalizeF(&M);
      // The mirrored view's cosine to the normal stands in for the per-sample cosine of the other
      // branch.
      m = Clamp01(M.x * N[0] + M.y * N[1] + M.z * N[2]);
    }
    for (int32_t i = 0; i < 3; i++)
      R[i] *= tint[i] * m;
  }
  // Adds to the reflection already gathered, unlike out and out2, which are overwritten.
  for (int32_t i = 0; i < 3; i++)
    st->components->reflection[i] += R[i];
}
