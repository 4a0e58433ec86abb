/*
** Tangent bases of surface samples and the extent of their footprints on
** the surface and in texture space.
*/
#include <math.h>
#include <xmmintrin.h>

#include <brevik/db.h>
#include <brevik/vector.h>

#include "talmor/shdr.h"
#include "shdrint.h"

static FVector Vec(const float v[3]) { return FVector{v[0], v[1], v[2]}; }

static void Store(float out[3], const FVector &v) {
  out[0] = v.x;
  out[1] = v.y;
  out[2] = v.z;
}

static FVector Cross(const FVector &a, const FVector &b) {
  return FVector{a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

static float Dot(const FVector &a, const FVector &b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

/* ShadeGetTangentBasis: see shdr.h. */
void ShadeGetTangentBasis(const SVPktPosition *position, const SVPktTxtrInput *input,
                          const SVPktSurfNormal *normal, int32_t useTangents, int32_t index,
                          int32_t normalise, int32_t type, float outU[3], float outV[3],
                          float outN[3]) {
  FVector n = Vec(normal->wNorm0);
  FVector u = {0, 0, 0}, v = {0, 0, 0};
  if (useTangents && position && position->uvDeriv && index >= 0) {
    u = position->uvDeriv[index];
    v = position->uvDeriv[index + 1];
  } else if (input) {
    u = Vec(input->dpdu);
    v = Vec(input->dpdv);
  }
  if (type == SHADE_BASIS_CROSS_NU) {
    FVector c = Cross(n, u);
    float s = Dot(v, c) >= 0.0f ? 1.0f : -1.0f;
    v = FVector{s * c.x, s * c.y, s * c.z};
  } else if (type != SHADE_BASIS_KEEP_V) {
    DBLprintf(1, "#[fail] <%s>:%d %s %s\n", "shdr", 9904, "unknown tangent basis type", "");
  }
  if (normalise) {
    VNormalizeF(&u);
    VNormalizeF(&v);
    VNormalizeF(&n);
  }
  Store(outU, u);
  Store(outV, v);
  Store(outN, n);
}

/* SurfaceSampleTangents: see shdr.h. */
void SurfaceSampleTangents(GV *sample, float outAcross[3], float outAlong[3]) {
  const SVPktPosition *position = SVPositionPacket(sample);
  const FVector d = Vec(SVRayPacket(sample)->direction);
  const FVector n = Vec(SVSurfNormalPacket(sample)->gNorm);
  const float c = -Dot(d, n);
  FVector across = Cross(d, n);
  /* A ray along the surface, or one that meets it head-on, leaves D x N
     without a direction: any vector across the normal serves. */
  const int32_t headOn = c != 0.0f && Dot(across, across) == 0.0f;
  if (c == 0.0f || headOn)
    across = FVector{n.y - n.z, n.z - n.x, n.x - n.y};
  VNormalizeF(&across);
  FVector along = Cross(n, across);
  const float spot = position->spot;
  const float alongScale = c != 0.0f ? spot / c : 1.0f;
  Store(outAcross, FVector{across.x * spot, across.y * spot, across.z * spot});
  Store(outAlong, FVector{along.x * alongScale, along.y * alongScale, along.z * alongScale});
}

/* The processor's reciprocal square root estimate with one Newton step. */
static float FastRsqrt(float x) {
  const float r = _mm_cvtss_f32(_mm_rsqrt_ss(_mm_set_ss(x)));
  return 0.5f * r * (3.0f - x * r * r);
}

/* One filter width: spot over the tangent's length times the sine to the ray. */
static float Width(float spot, float length, const FVector &t, const FVector &d) {
  const float dt = Dot(d, t);
  const float s2 = 1.0f - dt * dt;
  if (length <= 0.0f || s2 <= 0.0f)
    return 0.0f;
  return spot * FastRsqrt(s2) / length;
}

/* ShadeFilterWidth: see shdrint.h. */
float ShadeFilterWidth(float spot, float length, const float tangent[3], const float direction[3]) {
  return Width(spot, length, Vec(tangent), Vec(direction));
}

/* SurfaceSampleUVDeltas: see shdr.h. */
void SurfaceSampleUVDeltas(GV *sample, int32_t slot, float *outU, float *outV) {
  const SVPktPosition *position = SVPositionPacket(sample);
  *outU = *outV = 0.0f;
  if (!position->uvDeriv || !position->uvDerivLen || slot < 0)
    return;
  const FVector d = Vec(SVRayPacket(sample)->direction);
  *outU = Width(position->spot, position->uvDerivLen[slot], position->uvDeriv[slot], d);
  *outV = Width(position->spot, position->uvDerivLen[slot + 1], position->uvDeriv[slot + 1], d);
}
