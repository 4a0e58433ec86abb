/*
** Glossy lobe sampling, Fresnel colours, the specular lobe value and ray
** roulette, shared by the specular, reflection and default-shader code.
*/
#include <math.h>

#include <brevik/elist.h>
#include <brevik/vector.h>

#include "shdrint.h"

// Turns random numbers into glossy directions, weighs a light direction against the same kind of
// highlight, tints reflections by angle and drops weak rays at random. The direction sampler and
// the lobe value are separate paths that both read roughness, anisotropy and exponents from the
// shading packet, so a change to the lobe's shape may concern both. The state-based entry only
// builds a lobe record and hands it on. Only the roulette changes shared state, by advancing the
// bucket's random sequence.
static const double kPi = 3.14159265358979323846;

static float Clamp01(float x) { return x < 0.0f ? 0.0f : (x > 1.0f ? 1.0f : x); }
static float Dot(const float a[3], const float b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

/* ShadeSampleGlossyLobe: see shdrint.h. */
void ShadeSampleGlossyLobe(const SVPktParms *parms, float k, float u, float v, float *outPhi,
                           float *outCos) {
  const int32_t quarter = u < 0.25f ? 0 : (u < 0.5f ? 1 : (u < 0.75f ? 2 : 3));
  // Folds u into the first quadrant, where tan and atan below stay on one branch; the switch at
  // the end unfolds it. With u = 0.6, quarter is 2, f is 0.1 and the isotropic angle returns as
  // 0.6 of a turn.
  const float f = quarter == 0 ? u : (quarter == 1 ? 0.5f - u : (quarter == 2 ? u - 0.5f : 1.0f - u));
  float phi = f * (float)(2.0 * kPi);
  float c;
  if (parms->anisotropic == 0.0f) {
    c = powf(v, k);
  } else {
    // Here k scales the tangent of the angle, whereas in the isotropic branch it is the power
    // applied to v.
    const double p = atan((double)k * tan((double)phi));
    const double cp = cos(p), sp = sin(p);
    const double e = (double)parms->specExpU * cp * cp + (double)parms->specExpV * sp * sp + 1.0;
    phi = (float)p;
    c = (float)pow((double)v, 1.0 / e);
  }
  // Below roughness 0.1 the cosine is pulled towards 1, reaching it exactly at 0. At 0.05, g is
  // 0.5 and a quarter of the gap closes.
  if (parms->rough < 0.1f) {
    const float g = 1.0f - 10.0f * parms->rough;
    c = c + (1.0f - c) * g * g;
  }
  switch (quarter) {
    case 1: phi = (float)kPi - phi; break;
    case 2: phi = phi + (float)kPi; break;
    case 3: phi = (float)(2.0 * kPi) - phi; break;
    default: break;
  }
  *outPhi = phi;
  *outCos = c;
}

/* ShadeFresnelColor: see shdrint.h. */
void ShadeFresnelColor(GV *sample, int32_t model, float metallic, float w, const float colour[3],
                       float out[3]) {
  const float m = Clamp01(metallic);
  if (model == SHADE_MODEL_UNREAL) {
    const SVPktParmsUE *ue = SVParmsUnrealPacket(sample);
    const float f0 = 0.08f * ue->specUE;
    for (int32_t i = 0; i < 3; i++) {
      const float s = (ue->baseUE[i] - f0) * m + f0;
      // w runs from the facing colour at 0 to the grazing colour at 1. Grazing is white until s
      // drops below 0.02, then fades with it: s = 0.01 gives 0.5.
      out[i] = s + (Clamp01(50.0f * s) - s) * w;
    }
  } else if (model == SHADE_MODEL_CLEARCOAT) {
    const float c = (0.96f * w + 0.04f) * SVParmsPacket(sample)->coatAmount;
    out[0] = out[1] = out[2] = c;
  } else if (model == SHADE_MODEL_SHEEN) {
    for (int32_t i = 0; i < 3; i++)
      out[i] = colour[i] * w;
  } else if (model == SHADE_MODEL_GLTF) {
    // One grey taken from the brightest channel serves all three, so the grazing tint is neutral;
    // it dims once that channel is under 0.04.
    const float g = Clamp01(25.0f * fmaxf(colour[0], fmaxf(colour[1], colour[2])));
    for (int32_t i = 0; i < 3; i++)
      out[i] = colour[i] + (g - colour[i]) * w;
  } else {
    for (int32_t i = 0; i < 3; i++)
      out[i] = colour[i] + (1.0f - colour[i]) * w;
  }
}

/* The microfacet roughness a' of the principled forms: the footprint slope s wins over a. */
static float Roughness(float s, float a) { return s > a ? s : fminf(a, 1.0f); }

/* Smith's shadowing term of GGX in the form the lobe multiplies. */
static float SmithG(float c, float alpha2) { return 1.0f / (c + sqrtf(alpha2 + c * c - c * c * alpha2)); }

/* ShadeSpecularLobeValue: see shdrint.h. */
float ShadeSpecularLobeValue(const LobeRecord *record, const float L[3]) {
  const SVPktParms *parms = record->parms;
  const float *N = record->normal->wNorm;
  const float *D = record->ray->direction;
  const float slope = record->ray->spread;
  const float cL = Dot(N, L);
  FVector d = {D[0], D[1], D[2]};
  if ((parms->parmFlags & SVPARM_BACK_REFLECT) && Dot(D, N) > 0.0f) {
    const FVector n = {N[0], N[1], N[2]}, in = d;
    VReflectedF(&d, &in, &n);
  }
  // The ray direction points at the surface and L away from it, so h points inwards; hence the
  // minus signs in cH and lh.
  FVector h = {d.x - L[0], d.y - L[1], d.z - L[2]};
  VNormalizeF(&h);
  const float H[3] = {h.x, h.y, h.z};
  const float cH = -Dot(N, H);
  if (!(cH > 0.0f) || !(cL > 0.0f)) /* a light below the surface reflects nothing */
    return 0.0f;
  const float cV = record->viewCosine;

  if (parms->shadingModel == SHADE_BRDF_PRINCIPLED) {
    const int32_t model = parms->materialModel;
    if (model == SHADE_MODEL_SHEEN)
      return fmaxf(cL, 0.0f);
    float Dm = 0.0f, alpha2;
    if (model == SHADE_MODEL_CLEARCOAT) {
      const float s = 2.0f * slope;
      const float a = Roughness(s, 0.099f * parms->rough + 0.001f);
      const float a2 = a * a;
      // At a = 1 the logarithm is zero, so the limit 1/pi takes over from there on.
      Dm = a < 1.0f ? (a2 - 1.0f) / (logf(a2) * (float)kPi * ((a2 - 1.0f) * cH * cH + 1.0f))
                    : 0.31830987f;
      alpha2 = fmaxf(s, 0.0625f); /* the shadowing's alpha^2, not squared again */
    } else {
      const float s = (model == SHADE_MODEL_UNITY || model == SHADE_MODEL_GLTF) ? 0.0f : 2.0f * slope;
      const float a = Roughness(s, parms->rough * parms->rough);
      alpha2 = a * a;
      const float t = parms->anisotropic;
      if (t == 0.0f) {
        // b is zero only when a mirror-smooth surface meets an exact half vector. At roughness
        // 0.5, alpha2 is 0.0625 and the peak about 5.09.
        const float b = (alpha2 - 1.0f) * cH * cH + 1.0f;
        if (b > 0.0f)
          Dm = alpha2 / ((float)kPi * b * b);
      } else if (a > 0.0f) {
        /* a' = 0 leaves the lobe a delta: no light sample can hit it. */
        const float q = fminf(0.9f * fabsf(t), 0.9999f);
        const float r = sqrtf(1.0f - q);
        const float ax = t > 0.0f ? a * r : a / r, ay = t > 0.0f ? a / r : a * r;
        const float x = Dot(record->tangent1, H), y = Dot(record->tangent2, H);
        const float z = cH * cH + x * x / (ax * ax) + y * y / (ay * ay);
        if (z > 0.0f)
          Dm = 1.0f / ((float)kPi * ax * ay * z * z);
      }
    }
    // Each SmithG term already holds the division by twice its cosine, so dividing by cL or cV
    // again would count it twice.
    return Dm * cL * SmithG(cV, alpha2) * SmithG(cL, alpha2);
  }

  float e1 = parms->specExpU, e2 = parms->specExpV;
  const float threshold = record->bucket && record->bucket->settings ? record->bucket->settings->slopeThreshold : 0.0f;
  if (record->bucket && record->bucket->settings && slope > threshold) {
    // Wide ray footprints blunt the highlight: the cap falls from 16384 at the threshold to 16
    // once the slope is 1/16 beyond it. An excess of 1/64 gives 512.
    const float cap = exp2f((1.0f - sqrtf(fminf((slope - threshold) * 16.0f, 1.0f))) * 10.0f + 4.0f);
    e1 = fminf(e1, cap);
    e2 = fminf(e2, cap);
  }
  float lobe;
  if (parms->anisotropic == 0.0f) {
    lobe = (e1 + 1.0f) * powf(cH, e1);
  } else {
    lobe = sqrtf((e1 + 1.0f) * (e2 + 1.0f));
    const float s2 = 1.0f - cH * cH;
    // When H lies along the normal the exponent would be 0/0, so the lobe keeps its peak value.
    if (s2 > 0.0f) {
      const float x = Dot(record->tangent1, H), y = Dot(record->tangent2, H);
      lobe *= powf(cH, (e1 * x * x + e2 * y * y) / s2);
    }
  }
  const float lh = -Dot(L, H);
  const float den = lh * 25.132742f * fmaxf(cL, cV);
  return den > 0.0f ? lobe * cL / den : 0.0f;
}

/* RayImportanceRoulette: see shdrint.h. */
float RayImportanceRoulette(Bucket *bucket, float importance) {
  const RenderSettings *settings = bucket->settings;
  const float t = settings->rayThreshold;
  if (importance >= t)
    return 1.0f;
  if (importance <= 0.0f)
    return 0.0f;
  // Both early returns guarantee 0 < importance < t, so the division is sound and p lies between
  // 1/8 and 1. Half the threshold gives 0.5625, and a survivor then weighs about 1.78 in unbiased
  // mode.
  const float p = (7.0f * importance / t + 1.0f) * 0.125f;
  const float r = NextRandom(&bucket->randomState);
  if (r >= p)
    return 0.0f;
  return (settings->renderFlags & RENDERf_UNBIASED) ? 1.0f / p : 1.0f;
}

/* SpecularLobeValue: see shdrint.h. */
float SpecularLobeValue(const DefaultShadeState *state, const float L[3]) {
  LobeRecord record;
  // The lobe value reads no colour from the record, so the result is an untinted scalar with the
  // light cosine already included.
  ShadeStateLobeRecord(state, state->specularColor, &record);
  return ShadeSpecularLobeValue(&record, L);
}
