/*
** The Fresnel family of the shading lobes: unpolarised reflectance of a
** dielectric boundary, its weight between normal and grazing incidence,
** Schlick's approximation, and the sum of the shading components.
*/
#include <math.h>

#include <brevik/vector.h>

#include "talmor/shdr.h"
#include "shdrint.h"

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

/* FresnelIndexRough: see shdrint.h (not yet complete: roughness is not read). */
float FresnelIndexRough(float index, float cosine, float roughness) {
  (void)roughness;
  return FresnelWeight(index, cosine);
}

/* ShadeAnisotropicFrame: see shdrint.h (not yet complete: only the material's direction). */
void ShadeAnisotropicFrame(LobeRecord *record) {
  SVPktParms *parms = record->parms;
  const float *N = record->normal->wNorm;
  const FVector n = {N[0], N[1], N[2]};
  FVector d = {parms->anisoDir[0], parms->anisoDir[1], parms->anisoDir[2]};
  const float dn = d.x * n.x + d.y * n.y + d.z * n.z;
  d = FVector{d.x - dn * n.x, d.y - dn * n.y, d.z - dn * n.z};
  FVector b = {n.y * d.z - n.z * d.y, n.z * d.x - n.x * d.z, n.x * d.y - n.y * d.x};
  if (!VNormalizeF(&d) || !VNormalizeF(&b)) {
    parms->anisotropic = 0.0f;
    return;
  }
  const float c = parms->anisoVecU, s = parms->anisoVecV;
  record->tangent1[0] = c * d.x + s * b.x;
  record->tangent1[1] = c * d.y + s * b.y;
  record->tangent1[2] = c * d.z + s * b.z;
  record->tangent2[0] = c * b.x - s * d.x;
  record->tangent2[1] = c * b.y - s * d.y;
  record->tangent2[2] = c * b.z - s * d.z;
}

/* ShadeRoughFresnel, ShadeRoughFresnelDielectric, ShadeAnisotropyFrame: see shdrint.h. */
float ShadeRoughFresnel(float cosine, float roughness) { return FresnelSchlickRough(cosine, roughness); }
float ShadeRoughFresnelDielectric(float index, float cosine, float roughness) {
  return FresnelIndexRough(index, cosine, roughness);
}
void ShadeAnisotropyFrame(LobeRecord *record) { ShadeAnisotropicFrame(record); }
