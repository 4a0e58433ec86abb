/*
** Tangent bases of surface samples.
**
** Not yet complete: the texture frame comes from "texture.input" alone;
** the per-UV tangents of "sample.position" are read by the shading
** kernels, which complete ShadeGetTangentBasis in place.
*/
#include <brevik/db.h>
#include <brevik/vector.h>

#include "talmor/shdr.h"

static FVector Vec(const float v[3]) { return FVector{v[0], v[1], v[2]}; }

static void Store(float out[3], const FVector &v) {
  out[0] = v.x;
  out[1] = v.y;
  out[2] = v.z;
}

/* ShadeGetTangentBasis: see shdr.h (not yet complete: useTangents and index unread). */
void ShadeGetTangentBasis(const SVPktPosition *position, const SVPktTxtrInput *input,
                          const SVPktSurfNormal *normal, int32_t useTangents, int32_t index,
                          int32_t normalise, int32_t type, float outU[3], float outV[3],
                          float outN[3]) {
  (void)position;
  (void)useTangents;
  (void)index;
  FVector n = Vec(normal->wNorm0);
  FVector u = input ? Vec(input->dpdu) : FVector{0, 0, 0};
  FVector v = input ? Vec(input->dpdv) : FVector{0, 0, 0};
  if (type == SHADE_BASIS_CROSS_NU) {
    FVector c = {n.y * u.z - n.z * u.y, n.z * u.x - n.x * u.z, n.x * u.y - n.y * u.x};
    float s = v.x * c.x + v.y * c.y + v.z * c.z >= 0.0f ? 1.0f : -1.0f;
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
