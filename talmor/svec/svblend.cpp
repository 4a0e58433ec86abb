/*
** Layer blend modes and the colour functions of material parameters.
**
** One mode table serves ScalarBlendValue, ColorBlendValue and the
** float-run blend of the packets.  Precision is part of the contract:
** ScalarBlendValue forms the divide, screen, soft-light, colour-dodge,
** colour-burn and mode-15 values in double precision (soft light's a^2 in
** single), the others in single; ColorBlendValue forms every value in
** single precision; both mix a (1 - t) + t f in double with t f formed in
** single.  Mode 18 on a triple is the reoriented normal-map combination;
** its reciprocal square roots are 1 / sqrtf(q) refined by one Newton step
** (no estimate instruction, whose bits differ between processors).
*/
#include <math.h>
#include <string.h>

#include <brevik/color.h>

#include "svec/svecint.h"

/* f(a, b) of a mode; wide selects the double-precision formulas. */
static inline float ModeValue(float a, float b, uint32_t mode, int wide) {
  switch (mode) {
  case 0:
    return b;
  case 1:
    return a + b;
  case 2:
    return a - b;
  case 3:
    return fabsf(a - b);
  case 4:
  case 18:
    return sqrtf(fabsf(a * b));
  case 5:
    if (a == 0.0f && b == 0.0f)
      return 0.0f;
    return wide ? (float)((((double)b + 1.0) / ((double)a + 1.0) - 0.5) / 1.5)
                : ((b + 1.0f) / (a + 1.0f) - 0.5f) / 1.5f;
  case 6:
    return a * b;
  case 7:
    return wide ? (float)(1.0 - (1.0 - (double)a) * (1.0 - (double)b))
                : 1.0f - (1.0f - a) * (1.0f - b);
  case 8:
    if (2.0f * a < 1.0f)
      return 2.0f * a * b;
    return a < 1.0f && b < 1.0f ? 1.0f - 2.0f * (1.0f - a) * (1.0f - b) : 1.0f;
  case 9:
    if (b < 0.5f) {
      float aa = a * a;
      return wide ? (float)(2.0 * (double)a * (double)b + (double)aa * (1.0 - 2.0 * (double)b))
                  : 2.0f * a * b + aa * (1.0f - 2.0f * b);
    }
    if (a < 0.0f)
      return 0.0f;
    return wide ? (float)(sqrt((double)a) * (2.0 * (double)b - 1.0) +
                          2.0 * (double)a * (1.0 - (double)b))
                : sqrtf(a) * (2.0f * b - 1.0f) + 2.0f * a * (1.0f - b);
  case 10:
    if (2.0f * b < 1.0f)
      return 2.0f * a * b;
    return a < 1.0f && b < 1.0f ? 1.0f - 2.0f * (1.0f - a) * (1.0f - b) : 1.0f;
  case 11:
    return a < b ? a : b;
  case 12:
    return a > b ? a : b;
  case 13:
    if (a >= 1.0f)
      return 1.0f;
    if (a == 0.0f)
      return 0.0f;
    if (b >= 1.0f)
      return 1.0f;
    if (wide) {
      double q = (double)a / (1.0 - (double)b);
      return (float)(q < 1.0 ? q : 1.0);
    } else {
      float q = a / (1.0f - b);
      return q < 1.0f ? q : 1.0f;
    }
  case 14:
    if (a >= 1.0f)
      return 1.0f;
    if (b == 0.0f)
      return 0.0f;
    if (wide) {
      double q = 1.0 - (1.0 - (double)a) / (double)b;
      return (float)(q > 0.0 ? q : 0.0);
    } else {
      float q = 1.0f - (1.0f - a) / b;
      return q > 0.0f ? q : 0.0f;
    }
  case 15:
    return wide ? (float)(1.0 - 2.0 * (1.0 - (double)a) * (1.0 - (double)b))
                : 1.0f - 2.0f * (1.0f - a) * (1.0f - b);
  default:
    return 0.0f;
  }
}

/* a (1 - t) + t f in double, t f formed in single. */
static inline float Mix(float a, float t, float f) {
  return (float)((double)a * (1.0 - (double)t) + (double)(t * f));
}

float ScalarBlendValue(float a, float b, float t, uint32_t mode) {
  if (mode == 0)
    return (float)((double)a * (1.0 - (double)t) + (double)t * (double)b);
  return Mix(a, t, ModeValue(a, b, mode, 1));
}

/* 1 / sqrt(q) refined by one Newton step. */
static inline float RSqrt(float q) {
  float y = 1.0f / sqrtf(q);
  return y * (1.5f - 0.5f * q * y * y);
}

/*
** The reoriented normal-map combination of a layer normal b (weakened by t)
** onto a base normal a, both encoded in [0, 1].  Writes result only when
** the combined normal has a length.
*/
static void NormalBlend(float result[3], const float a[3], const float b[3], float t) {
  float d[3] = {(2.0f * b[0] - 1.0f) * t, (2.0f * b[1] - 1.0f) * t,
                (1.0f - t) + t * (2.0f * b[2] - 1.0f)};
  float q = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
  if (q > 0.0f) {
    float k = RSqrt(q);
    d[0] *= k, d[1] *= k, d[2] *= k;
  } else {
    d[0] = 0.0f, d[1] = 0.0f, d[2] = 1.0f;
  }
  float n[3] = {2.0f * a[0] - 1.0f, 2.0f * a[1] - 1.0f, 2.0f * a[2] - 1.0f};
  q = n[0] * n[0] + n[1] * n[1] + n[2] * n[2];
  if (q > 0.0f) {
    float k = RSqrt(q);
    n[0] *= k, n[1] *= k, n[2] *= k;
  } else {
    n[0] = 0.0f, n[1] = 0.0f, n[2] = 1.0f;
  }
  float s[3] = {n[0], n[1], n[2] + 1.0f};
  float u[3] = {-d[0], -d[1], d[2]};
  float kk = s[0] * u[0] + s[1] * u[1] + s[2] * u[2];
  float r[3] = {s[0] * kk - u[0] * s[2], s[1] * kk - u[1] * s[2], (kk - d[2]) * s[2]};
  if (r[2] < 0.0f)
    r[2] = 0.0f;
  q = r[0] * r[0] + r[1] * r[1] + r[2] * r[2];
  if (!(q > 0.0f))
    return;
  float k = RSqrt(q);
  result[0] = r[0] * k * 0.5f + 0.5f;
  result[1] = r[1] * k * 0.5f + 0.5f;
  result[2] = r[2] * k * 0.5f + 0.5f;
}

void ColorBlendValue(float result[3], const float a[3], const float b[3], float t, int32_t mode) {
  if (mode == 18) {
    NormalBlend(result, a, b, t);
    return;
  }
  float a0 = a[0], a1 = a[1], a2 = a[2], b0 = b[0], b1 = b[1], b2 = b[2];
  if (mode == 0) {
    result[0] = a0 + (b0 - a0) * t;
    result[1] = a1 + (b1 - a1) * t;
    result[2] = a2 + (b2 - a2) * t;
    return;
  }
  uint32_t m = (uint32_t)mode;
  result[0] = Mix(a0, t, ModeValue(a0, b0, m, 0));
  result[1] = Mix(a1, t, ModeValue(a1, b1, m, 0));
  result[2] = Mix(a2, t, ModeValue(a2, b2, m, 0));
}

void BlendFloatRun(float *result, const float *below, const float *above, int32_t n,
                   int32_t mode, float opacity) {
  if (n == 3 && mode == 18) {
    float a[3] = {below[0], below[1], below[2]}, b[3] = {above[0], above[1], above[2]};
    NormalBlend(result, a, b, opacity);
    return;
  }
  for (int32_t i = 0; i < n; i++)
    result[i] = ScalarBlendValue(below[i], above[i], opacity, (uint32_t)mode);
}

/* ---- Material parameter functions -------------------------------------------------- */

void SampleParms_UpdateSpecExp(SVPktParms *parms) {
  float r = parms->rough;
  if (!(r > 0.0f))
    r = 0.0f;
  else if (r > 1.96f)
    r = 1.96f;
  float om = (float)(1.0 - sqrt((double)r));
  float e = (float)exp2(4.0 + 10.0 * (double)om);
  float a = parms->anisotropic;
  if (a == 0.0f) {
    parms->specExpU = parms->specExpV = e;
  } else if (a > 0.0f) {
    double k = exp2(5.0 * (double)a);
    parms->specExpU = (float)((double)e * k);
    parms->specExpV = (float)((double)e / k);
  } else {
    double k = exp2(-5.0 * (double)a);
    parms->specExpU = (float)((double)e / k);
    parms->specExpV = (float)((double)e * k);
  }
}

void SampleParms_GetPrincipledTint(const float colour[3], float tint[3]) {
  float l = 0.3f * colour[0] + 0.59f * colour[1] + 0.11f * colour[2];
  if (l > 0.0f) {
    float k = 1.0f / l;
    tint[0] = colour[0] * k;
    tint[1] = colour[1] * k;
    tint[2] = colour[2] * k;
  } else {
    tint[0] = tint[1] = tint[2] = 1.0f;
  }
}

void Apply_Recoloring(const float colour[3], const float source[3], const float target[3],
                      float result[3]) {
  FVector c = {colour[0], colour[1], colour[2]}, s = {source[0], source[1], source[2]};
  FVector t = {target[0], target[1], target[2]}, hc, hs, ht;
  FColorRGBtoHSV(&c, &hc);
  FColorRGBtoHSV(&s, &hs);
  FColorRGBtoHSV(&t, &ht);
  float sat = (hc.y - hs.y + ht.y) * (1.0f - powf(1.0f - ht.y, 5.0f));
  float val = hc.z - hs.z + ht.z;
  FVector hsv = {ht.x, sat > 0.0f ? sat : 0.0f, val > 0.0f ? val : 0.0f}, moved;
  FColorHSVtoRGB(&hsv, &moved);
  float l = 0.3f * source[0] + 0.59f * source[1] + 0.11f * source[2];
  float wv = 1.0f - powf(1.0f - ht.z, 10.0f);
  float ws = 1.0f - powf(ht.z * (1.0f - ht.y), 10.0f);
  const float m[3] = {moved.x, moved.y, moved.z};
  float out[3];
  for (int i = 0; i < 3; i++) {
    float tl = target[i] * l;
    float mi = tl + (m[i] - tl) * wv;
    out[i] = target[i] + (mi - target[i]) * ws;
  }
  memcpy(result, out, sizeof out);
}
