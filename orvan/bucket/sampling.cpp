/*
** Sampling helpers of the path tracer: new directions from a material's
** lobes (cosine hemisphere, GGX half vector, refraction), the glossy lobe's
** value for a light sample, and the weight by which a light is chosen.  No
** state; all vectors are three floats and normals unit vectors.
*/
#include <math.h>

#include "bucket/bucketint.h"
#include "../../talmor/shdr/shdrint.h"

namespace {

constexpr float kSmpInvPi = 0.31830987f;
constexpr float kSmpPi = 3.14159265f;

inline float SmpDot(const float a[3], const float b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

inline void SmpCross(const float a[3], const float b[3], float r[3]) {
  const float x = a[1] * b[2] - a[2] * b[1], y = a[2] * b[0] - a[0] * b[2], z = a[0] * b[1] - a[1] * b[0];
  r[0] = x, r[1] = y, r[2] = z;
}

/* v normalised in place; 0 (v untouched) for a zero vector. */
inline int32_t SmpNormalize(float v[3]) {
  const float m = sqrtf(SmpDot(v, v));
  if (!(m > 0.0f))
    return 0;
  v[0] /= m, v[1] /= m, v[2] /= m;
  return 1;
}

/* The axis frame of a unit normal: the last component (z, y, x) inside
   (-0.6, 0.6) names the axis a; t = normalise(a x n), b = n x t. */
void SmpAxisFrame(const float n[3], float t[3], float b[3]) {
  int32_t k = 0;
  for (int32_t i = 2; i >= 0; i--)
    if (n[i] > -0.6f && n[i] < 0.6f) {
      k = i;
      break;
    }
  float a[3] = {0, 0, 0};
  a[k] = 1.0f;
  SmpCross(a, n, t);
  SmpNormalize(t);
  SmpCross(n, t, b);
}

/* Directions of the cosine hemisphere about the unit n (sign 1) or -n (-1). */
void SmpCosineHemisphere(const float n[3], float sign, float u1, float u2, float dir[3], float *density) {
  float m[3] = {sign * n[0], sign * n[1], sign * n[2]}, t[3], b[3];
  SmpAxisFrame(m, t, b);
  FVector h;
  SquareToHemisphere(u1, u2, &h);
  for (int32_t i = 0; i < 3; i++)
    dir[i] = h.x * t[i] + h.y * b[i] + h.z * m[i];
  *density = sign * SmpDot(n, dir) * kSmpInvPi;
}

/* v less its part along the unit n, normalised; 0 when nothing is left. */
int32_t SmpOrthogonal(float v[3], const float n[3]) {
  const float d = SmpDot(v, n);
  for (int32_t i = 0; i < 3; i++)
    v[i] -= d * n[i];
  return SmpNormalize(v);
}

}  // namespace

/*
** SampleCosineHemisphere (unit normal n, u1 and u2 in [0, 1), out direction,
** out density): a direction of the cosine-weighted hemisphere about n (the
** concentric square-to-hemisphere map in n's axis frame) and its density
** (n . direction) / pi.  SampleCosineHemisphereBack: the same about -n, the
** density -(n . direction) / pi.  Both answer 1; nothing is armed.
*/
int32_t SampleCosineHemisphere(const float n[3], float u1, float u2, float dir[3], float *density) {
  SmpCosineHemisphere(n, 1.0f, u1, u2, dir, density);
  return 1;
}

int32_t SampleCosineHemisphereBack(const float n[3], float u1, float u2, float dir[3], float *density) {
  SmpCosineHemisphere(n, -1.0f, u1, u2, dir, density);
  return 1;
}

/*
** AnisotropicRoughness (roughness r, anisotropy k, out ax, out ay): the GGX
** widths of the two tangent directions, a = r^2 split by
** s = sqrt(1 - min(0.9 |k|, 0.9999)): ax = a s, ay = a / s for k > 0, the
** reverse for k < 0, both a for k = 0.  No result beyond the two outputs.
*/
void AnisotropicRoughness(float r, float k, float *ax, float *ay) {
  const float a = r * r;
  if (k == 0.0f) {
    *ax = *ay = a;
    return;
  }
  const float s = sqrtf(1.0f - fminf(0.9f * fabsf(k), 0.9999f));
  if (k > 0.0f)
    *ax = a * s, *ay = a / s;
  else
    *ax = a / s, *ay = a * s;
}

/*
** GlossyTangent (geometry, material, position and surface-normal packets,
** out direction): the anisotropy tangent of a hit.  The tangent pair comes
** from the position packet's derivative table (material tangent source 12
** or more, no vertex-map value index), else a vertex map's direction and
** its cross product with the unbumped shading normal, else the material's
** two stored tangents turned by the hit surface's rotation; both are made
** orthogonal to the shading normal (its axis frame when either vanishes)
** and the result is c T + s B with the material's anisotropy direction
** (c, s).  No result beyond the output; nothing is armed.
*/
void GlossyTangent(const SVPktGeometry *geometry, const SVPktParms *parms, const SVPktPosition *position,
                   const SVPktSurfNormal *normal, float dir[3]) {
  float T[3], B[3];
  ShadeTangentPair(parms, position, normal, geometry, T, B);
  const float *n = normal->wNorm;
  if (!SmpOrthogonal(T, n) || !SmpOrthogonal(B, n))
    SmpAxisFrame(n, T, B);
  const float c = parms->anisoVecU, s = parms->anisoVecV;
  for (int32_t i = 0; i < 3; i++)
    dir[i] = c * T[i] + s * B[i];
}

/*
** EvaluateGlossy (unit normal n, unit tangent orthogonal to n or null, outgoing direction o,
** incoming direction d, widths ax and ay): the GGX distribution of the
** half vector normalise(o - d) with the separable Smith shadowing of both
** directions, times the outgoing cosine n . o (isotropic when ax = ay; the
** tangent, else n's axis frame, orients an anisotropic lobe).  No failure.
*/
float EvaluateGlossy(const float n[3], const float *tangent, const float o[3], const float d[3], float ax,
                     float ay) {
  float h[3] = {o[0] - d[0], o[1] - d[1], o[2] - d[2]};
  SmpNormalize(h);
  const float c = SmpDot(n, h);
  float D, A;
  if (ax == ay) {
    const float a2 = ax * ax, q = 1.0f + (a2 - 1.0f) * c * c;
    D = q > 0.0f ? a2 / (kSmpPi * q * q) : q;
    A = a2;
  } else {
    float T[3], B[3];
    if (tangent) {
      SmpCross(n, tangent, B);
      SmpCross(B, n, T);
    } else {
      SmpAxisFrame(n, T, B);
    }
    const float hb = SmpDot(h, B), ht = SmpDot(h, T);
    const float q = c * c + hb * hb / (ay * ay) + ht * ht / (ax * ax);
    D = q > 0.0f ? 1.0f / (kSmpPi * ax * ay * q * q) : q;
    A = ax * ay;
  }
  const float co = SmpDot(n, o), ci = fabsf(SmpDot(n, d));
  return D * co /
         ((co + sqrtf(A + co * co - co * co * A)) * (ci + sqrtf(A + ci * ci - ci * ci * A)));
}

/*
** SampleGlossyReflection (unit normal n, unit tangent orthogonal to n or
** null (as GlossyTangent gives), u1 and u2 in
** [0, 1), out direction, incoming direction d, widths ax and ay, out
** weight): a GGX half vector h from (u1, u2) in the tangent frame (n's
** axis frame when ax = ay or without a tangent), the mirror of d about h
** and its EvaluateGlossy value as the weight.  1; 0 with nothing written
** when h faces away from d.  Nothing is armed.
*/
int32_t SampleGlossyReflection(const float n[3], const float *tangent, float u1, float u2, float dir[3],
                               const float d[3], float ax, float ay, float *weight) {
  float t[3], b[3];
  if (ax == ay || !tangent) {
    SmpAxisFrame(n, t, b);
  } else {
    SmpCross(n, tangent, b);
    SmpCross(b, n, t);
  }
  const float s = sqrtf(u1 / (1.0f - u1)), phi = 2.0f * kSmpPi * u2;
  const float x = ax * s * cosf(phi), y = ay * s * sinf(phi);
  float h[3];
  for (int32_t i = 0; i < 3; i++)
    h[i] = n[i] + t[i] * x + b[i] * y;
  SmpNormalize(h);
  const float c = -SmpDot(d, h);
  if (c < 0.0f)
    return 0;
  for (int32_t i = 0; i < 3; i++)
    dir[i] = d[i] + 2.0f * c * h[i];
  SmpNormalize(dir);
  *weight = EvaluateGlossy(n, tangent, dir, d, ax, ay);
  return 1;
}

/*
** SampleRefraction (unit normal n, negated in place when d leaves through
** it; incoming direction d; index of refraction; out direction; out
** density): the direction refracted by Snell's law, entering (ratio
** 1 / index) against n or leaving (ratio index) along it; past the
** critical angle the mirror direction.  The density is 1; the result 1.
*/
int32_t SampleRefraction(float n[3], const float d[3], float index, float dir[3], float *density) {
  float c = -SmpDot(n, d), e;
  if (c > 0.0f) {
    e = 1.0f / index;
  } else {
    c = SmpDot(n, d);
    n[0] = -n[0], n[1] = -n[1], n[2] = -n[2];
    e = index;
  }
  const float k = e * e * (1.0f - c * c);
  if (k >= 1.0f) {
    for (int32_t i = 0; i < 3; i++)
      dir[i] = d[i] + 2.0f * c * n[i];
  } else {
    const float m = e * c - sqrtf(1.0f - k);
    for (int32_t i = 0; i < 3; i++)
      dir[i] = e * d[i] + m * n[i];
  }
  SmpNormalize(dir);
  *density = 1.0f;
  return 1;
}

/*
** LightImportance (light source record, shading point, unit shading
** normal, time): the weight by which the light is chosen for a light
** sample at the point: its intensity by falloff (none, linear, inverse
** square) over the distance to its disc's far edge, times the cosine
** reach of its disc over the surface and its importance scale; 0 when the
** whole disc lies below the surface or the point is outside a spot's cone.
** Directional lights: by the cosine reach of their direction alone.
*/
float LightImportance(const LightSourceRecord *light, const double point[3], const float n[3], float time) {
  const float radius = light->radius;
  if (light->directional) {
    const float c = SmpDot(n, light->pos);
    if (c < -radius)
      return 0.0f;
    return fabsf(light->radiance) * (c + radius) / (radius + 1.0f) * light->importance;
  }
  float L[3];
  for (int32_t i = 0; i < 3; i++)
    L[i] = (float)((double)(light->pos[i] + light->motion[i] * time) - point[i]);
  const float c = SmpDot(n, L);
  if (c < -radius)
    return 0.0f;
  const float dist = sqrtf(SmpDot(L, L));
  SmpNormalize(L);
  const float D = dist + radius;
  const float cosLimit = light->coneCos;
  if (cosLimit > -1.0f) {
    if (radius == 0.0f) {
      if (-SmpDot(L, light->dir) < cosLimit)
        return 0.0f;
    } else {
      const float back = radius * fabsf(cosLimit) / sqrtf(fmaxf(1.0f - cosLimit * cosLimit, 0.0001f));
      float V[3];
      for (int32_t i = 0; i < 3; i++)
        V[i] = (float)((double)(light->pos[i] + light->motion[i] * time - back * light->dir[i]) - point[i]);
      SmpNormalize(V);
      if (-SmpDot(V, light->dir) < cosLimit)
        return 0.0f;
    }
  }
  float I = light->radiance;
  if (light->fallType == 2)
    I /= D * D + 0.0001f;
  else if (light->fallType == 1)
    I /= D + 0.0001f;
  return fabsf(I) * (radius + c) / D * light->importance;
}
