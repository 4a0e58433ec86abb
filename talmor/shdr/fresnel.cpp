/*
** The Fresnel family of the shading lobes: unpolarised reflectance of a
** dielectric boundary, its weight between normal and grazing incidence,
** Schlick's approximation and its rough forms, the luminance of a colour,
** the anisotropic frame, and the sum of the shading components.
*/
#include <math.h>
#include <string.h>

#include <brevik/vector.h>

#include "talmor/shdr.h"
#include "shdrint.h"
#include "../rndr/geocache_private.h"

/* The reflectance at cosine c' >= 0 and relative index n. */
static float Reflectance(float c, float n) {
  const float g2 = n * n - 1.0f + c * c;
  if (g2 <= 0.0f)
    return 1.0f;
  const float g = sqrtf(g2);
  const float a = (g - c) / (g + c);
  const float b = (c * (g + c) - 1.0f) / (c * (g - c) + 1.0f);
  return 0.5f * a * a * (1.0f + b * b);
}

/* FresnelDielectric: see shdr.h. */
float FresnelDielectric(float cosine, float index) {
  return Reflectance(fabsf(cosine), cosine < 0.0f ? 1.0f / index : index);
}

/* FresnelReflectance: see shdrint.h. */
float FresnelReflectance(float index, float cosine) {
  return Reflectance(fabsf(cosine), cosine <= 0.0f ? 1.0f / index : index);
}

/* FresnelNormalReflectance: see shdrint.h. */
float FresnelNormalReflectance(float index) {
  if (index == 0.0f)
    return 1.0f;
  const float g = fabsf(index);
  const float a = (g - 1.0f) / (g + 1.0f);
  return a * a;
}

/* FresnelWeight: see shdrint.h. */
float FresnelWeight(float index, float cosine) {
  const float f0 = FresnelNormalReflectance(index);
  /* A boundary that reflects everything head-on has no grazing rise. */
  if (!(f0 < 1.0f))
    return 0.0f;
  const float w = (FresnelReflectance(index, cosine) - f0) / (1.0f - f0);
  return w < 0.0f ? 0.0f : (w > 1.0f ? 1.0f : w);
}

/* SchlickFresnel: see shdr.h. */
double SchlickFresnel(double cosine, double f0) {
  const double x = 1.0 - cosine;
  return (1.0 - f0) * x * x * x * x * x + f0;
}

/* ShadeFinalColor: see shdr.h. */
void ShadeFinalColor(GV *sample) {
  const SVPktShadeComponents *c = SVShadeComponentsPacket(sample);
  float *out = SVShadeOutputPacket(sample)->color;
  for (int32_t i = 0; i < 3; i++)
    out[i] = c->diffuse[i] + c->specular[i] + c->reflection[i] + c->transparency[i] +
             c->subsurface[i] + c->luminosity[i];
}

/* FresnelSchlickRough: see shdrint.h. */
float FresnelSchlickRough(float cosine, float roughness) {
  const float r = roughness < 0.0f ? 0.0f : (roughness > 1.0f ? 1.0f : roughness);
  const float c = cosine < 0.0f ? 0.0f : (cosine > 1.0f ? 1.0f : cosine);
  if (r <= 0.0f) {
    const float x = 1.0f - c;
    return x * x * x * x * x;
  }
  return powf(1.0f - c, 5.0f - 2.5f * r) * (1.0f - 0.85f * r);
}

static float Clamp01(float x) { return x < 0.0f ? 0.0f : (x > 1.0f ? 1.0f : x); }

/* FresnelIndexRough: see shdrint.h. */
float FresnelIndexRough(float index, float cosine, float roughness) {
  const float r = Clamp01(roughness);
  const float f0 = FresnelNormalReflectance(index);
  if (r <= 0.0f) {
    /* Index 0 reflects everything head-on; its weight is 1 wherever it has a limit. */
    if (!(f0 < 1.0f))
      return 1.0f;
    return Clamp01((FresnelReflectance(index, cosine) - f0) / (1.0f - f0));
  }
  const float f0r = f0 - 0.05f * r * r;
  const float p = cosine > 0.0f ? (float)pow((double)cosine, (double)(1.0f + r)) : 0.0f;
  const float k = (float)(r / M_PI);
  const float a = k + p * (1.0f - 2.0f * k);
  const float q = 1.0f - r, q2 = q * q;
  const float c = a + q2 * q2 * q2 * (cosine - a);
  return Clamp01((FresnelReflectance(index, c) - f0r) / (1.0f + 0.8f * r * r - f0r));
}

/* ShadeLuminance: see shdrint.h. */
float ShadeLuminance(const float colour[3], int32_t mode) {
  float l = 0.3f * colour[0] + 0.59f * colour[1] + 0.11f * colour[2];
  if (!(l > 0.0f))
    return 0.0f;
  return mode ? (float)(sqrt((double)l) * 0.70710678) : l;
}

static float Dot3(const float a[3], const float b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

/* v without its component along the unit n, normalised; 0 when nothing is left. */
static int32_t TangentOf(const float v[3], const float n[3], FVector *out) {
  const float d = Dot3(v, n);
  *out = FVector{v[0] - d * n[0], v[1] - d * n[1], v[2] - d * n[2]};
  return VNormalizeF(out);
}

/* ShadeTangentPair: see shdrint.h. */
void ShadeTangentPair(const SVPktParms *parms, const SVPktPosition *pos, const SVPktSurfNormal *normal,
                      const SVPktGeometry *geometry, float U[3], float V[3]) {
  const int32_t selector = parms->parmIndex, vmap = parms->parmWordB;
  if (selector >= 12 && vmap == -1 && pos && pos->uvDeriv) {
    const FVector *t = pos->uvDeriv + (selector - 12);
    U[0] = t[0].x, U[1] = t[0].y, U[2] = t[0].z;
    V[0] = t[1].x, V[1] = t[1].y, V[2] = t[1].z;
  } else if (vmap >= 12 && pos && pos->vmapValues) {
    /* Map values begin at position 12; a smaller index names no map. */
    FVector u = {pos->vmapValues[vmap - 12], pos->vmapValues[vmap - 11], pos->vmapValues[vmap - 10]};
    VNormalizeF(&u);
    const float *n0 = normal->wNorm0;
    U[0] = u.x, U[1] = u.y, U[2] = u.z;
    V[0] = u.y * n0[2] - u.z * n0[1];
    V[1] = u.z * n0[0] - u.x * n0[2];
    V[2] = u.x * n0[1] - u.y * n0[0];
  } else {
    memcpy(U, parms->anisoDpdu, 3 * sizeof *U);
    memcpy(V, parms->anisoDpdv, 3 * sizeof *V);
    const GeoSurface *surface = geometry ? geometry->surface : NULL;
    if (surface && (surface->flags0 & GEOf0_HAS_XFRM)) {
      const Matrix *m = &surface->xfrm0;
      float u2[3], v2[3];
      for (int32_t r = 0; r < 3; r++) {
        u2[r] = (float)(m->m[r][0] * U[0] + m->m[r][1] * U[1] + m->m[r][2] * U[2]);
        v2[r] = (float)(m->m[r][0] * V[0] + m->m[r][1] * V[1] + m->m[r][2] * V[2]);
      }
      memcpy(U, u2, sizeof u2);
      memcpy(V, v2, sizeof v2);
    }
  }
}

/* ShadeAnisotropicFrame: see shdrint.h. */
void ShadeAnisotropicFrame(DefaultShadeState *state) {
  SVPktParms *parms = state->parms;
  const SVPktSurfNormal *normal = state->normal;
  float U[3], V[3];
  ShadeTangentPair(parms, state->position, normal, state->geometry, U, V);
  FVector u, v;
  if (!TangentOf(U, normal->wNorm, &u) || !TangentOf(V, normal->wNorm, &v)) {
    parms->anisotropic = 0.0f;
    return;
  }
  const float k = parms->anisoVecU, s = parms->anisoVecV;
  state->anisoTangentU[0] = k * u.x + s * v.x;
  state->anisoTangentU[1] = k * u.y + s * v.y;
  state->anisoTangentU[2] = k * u.z + s * v.z;
  state->anisoTangentV[0] = k * v.x - s * u.x;
  state->anisoTangentV[1] = k * v.y - s * u.y;
  state->anisoTangentV[2] = k * v.z - s * u.z;
}

/* ShadeRoughFresnel, ShadeRoughFresnelDielectric, ShadeAnisotropyFrame: see shdrint.h. */
float ShadeRoughFresnel(float cosine, float roughness) { return FresnelSchlickRough(cosine, roughness); }
float ShadeRoughFresnelDielectric(float index, float cosine, float roughness) {
  return FresnelIndexRough(index, cosine, roughness);
}
void ShadeAnisotropyFrame(LobeRecord *record) {
  DefaultShadeState state = {};
  state.ray = record->ray, state.position = record->position, state.normal = record->normal;
  state.parms = record->parms, state.geometry = (SVPktGeometry *)record->geometry;
  memcpy(state.anisoTangentU, record->tangent1, sizeof state.anisoTangentU);
  memcpy(state.anisoTangentV, record->tangent2, sizeof state.anisoTangentV);
  ShadeAnisotropicFrame(&state);
  memcpy(record->tangent1, state.anisoTangentU, sizeof record->tangent1);
  memcpy(record->tangent2, state.anisoTangentV, sizeof record->tangent2);
}
