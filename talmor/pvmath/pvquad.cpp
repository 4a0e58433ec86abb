/*
** UV and geometry quads: the exported records, their bilinear subdivision
** into a grid of children, and the pairing of a polygon's triangles into
** quads.
*/
#include <stddef.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/heap.h>

#include "talmor/pvmath.h"

/* The records are read by clients: their layouts are fixed. */
static_assert(offsetof(UVQuad, corners) == 0 && offsetof(UVQuad, bounds) == 32 &&
                  offsetof(UVQuad, reserved) == 48 && offsetof(UVQuad, children) == 56 &&
                  offsetof(UVQuad, childCount) == 64 && sizeof(UVQuad) == 72,
              "UVQuad layout");
static_assert(offsetof(PolyUVQuads, map) == 8 && offsetof(PolyUVQuads, mesh) == 16 &&
                  offsetof(PolyUVQuads, count) == 24 && sizeof(PolyUVQuads) == 32,
              "PolyUVQuads layout");
static_assert(offsetof(GeoQuad, normals) == 48 && offsetof(GeoQuad, dPdu) == 96 &&
                  offsetof(GeoQuad, dPdv) == 144 && offsetof(GeoQuad, boxMin) == 192 &&
                  offsetof(GeoQuad, boxMax) == 204 && offsetof(GeoQuad, children) == 216 &&
                  offsetof(GeoQuad, childCount) == 224 && sizeof(GeoQuad) == 232,
              "GeoQuad layout");
static_assert(offsetof(GeoQuadBox, boxMax) == 12 && offsetof(GeoQuadBox, quad) == 24 &&
                  sizeof(GeoQuadBox) == 32,
              "GeoQuadBox layout");
static_assert(offsetof(PolyGeoQuads, view) == 8 && offsetof(PolyGeoQuads, boxes) == 16 &&
                  offsetof(PolyGeoQuads, subdivision) == 24 && offsetof(PolyGeoQuads, map) == 32 &&
                  offsetof(PolyGeoQuads, mesh) == 40 && offsetof(PolyGeoQuads, viewCount) == 48 &&
                  offsetof(PolyGeoQuads, surfaceCount) == 52 && sizeof(PolyGeoQuads) == 56,
              "PolyGeoQuads layout");

namespace {

/* B(s, t) = (1 - s) ((1 - t) C0 + t C3) + s ((1 - t) C1 + t C2), for n floats per corner. */
void Blend(const float *c0, const float *c1, const float *c2, const float *c3, int n, double s, double t,
           float *out) {
  for (int k = 0; k < n; k++)
    out[k] = (float)((1 - s) * ((1 - t) * c0[k] + t * c3[k]) + s * ((1 - t) * c1[k] + t * c2[k]));
}

/*
** The children array of nu x nv cells: the one the quad has when its count
** matches (every cell is written again, so a grid of another shape gets
** the new layout), else a new zero-filled one.
*/
template <class Q>
Q *Cells(Q *quad, int32_t nu, int32_t nv) {
  if (!quad || nu < 1 || nv < 1 || (int64_t)nu * nv > INT32_MAX / (int64_t)sizeof(Q))
    CkptRecover((KxResult)0x80000003u);
  int32_t n = nu * nv;
  if (quad->children && quad->childCount == n)
    return quad->children;
  if (quad->children)
    FreeHeap(quad->children, sizeof(Q) * (size_t)quad->childCount);
  quad->children = NULL;
  quad->childCount = 0;
  Q *cells = (Q *)StdAlloc(sizeof(Q) * (size_t)n);
  memset(cells, 0, sizeof(Q) * (size_t)n);
  quad->children = cells;
  quad->childCount = n;
  return cells;
}

/* The corner parameters of cell (i, j): corners 0 to 3 at (s, t), (s + du, t), (s + du, t + dv), (s, t + dv). */
void CellCorners(int32_t i, int32_t j, int32_t nu, int32_t nv, double st[4][2]) {
  double du = 1.0 / nu, dv = 1.0 / nv, s = i * du, t = j * dv;
  const double at[4][2] = {{s, t}, {s + du, t}, {s + du, t + dv}, {s, t + dv}};
  memcpy(st, at, sizeof at);
}

}  // namespace

extern "C" {

void ImageUVQuadSubdivide(UVQuad *quad, int32_t nu, int32_t nv) {
  UVQuad *cells = Cells(quad, nu, nv);
  const float(*c)[2] = quad->corners;
  for (int32_t j = 0; j < nv; j++)
    for (int32_t i = 0; i < nu; i++) {
      UVQuad *q = &cells[j * nu + i];
      double st[4][2];
      CellCorners(i, j, nu, nv, st);
      float b[4] = {1e30f, 1e30f, -1e30f, -1e30f};
      for (int k = 0; k < 4; k++) {
        Blend(c[0], c[1], c[2], c[3], 2, st[k][0], st[k][1], q->corners[k]);
        for (int a = 0; a < 2; a++) {
          b[a] = q->corners[k][a] < b[a] ? q->corners[k][a] : b[a];
          b[2 + a] = q->corners[k][a] > b[2 + a] ? q->corners[k][a] : b[2 + a];
        }
      }
      memcpy(q->bounds, b, sizeof b);
    }
}

void GeoQuadSubdivide(GeoQuad *quad, int32_t nu, int32_t nv) {
  GeoQuad *cells = Cells(quad, nu, nv);
  for (int32_t j = 0; j < nv; j++)
    for (int32_t i = 0; i < nu; i++) {
      GeoQuad *q = &cells[j * nu + i];
      double st[4][2];
      CellCorners(i, j, nu, nv, st);
      for (int a = 0; a < 3; a++)
        q->boxMin[a] = 1e24f, q->boxMax[a] = -1e24f;
      for (int k = 0; k < 4; k++) {
        const double s = st[k][0], t = st[k][1];
        Blend(quad->positions[0], quad->positions[1], quad->positions[2], quad->positions[3], 3, s, t,
              q->positions[k]);
        Blend(quad->normals[0], quad->normals[1], quad->normals[2], quad->normals[3], 3, s, t, q->normals[k]);
        Blend(quad->dPdu[0], quad->dPdu[1], quad->dPdu[2], quad->dPdu[3], 3, s, t, q->dPdu[k]);
        Blend(quad->dPdv[0], quad->dPdv[1], quad->dPdv[2], quad->dPdv[3], 3, s, t, q->dPdv[k]);
        for (int a = 0; a < 3; a++) {
          q->boxMin[a] = q->positions[k][a] < q->boxMin[a] ? q->positions[k][a] : q->boxMin[a];
          q->boxMax[a] = q->positions[k][a] > q->boxMax[a] ? q->positions[k][a] : q->boxMax[a];
        }
      }
    }
}

int32_t PolyQuadPairing(uint32_t typeFlags, const uint32_t *triangles, int32_t t, uint32_t (*corners)[4],
                        uint8_t *cornerCounts) {
  int32_t n = 0;
  int32_t single = (typeFlags & 0xA) != 0;
  for (int32_t i = 0; i < t; i += single ? 1 : 2, n++) {
    const uint32_t *a = triangles + 3 * i;
    corners[n][0] = a[0], corners[n][1] = a[1], corners[n][2] = a[2], corners[n][3] = a[2];
    cornerCounts[n] = 3;
    if (!single && i + 1 < t) {
      corners[n][3] = triangles[3 * (i + 1)];
      cornerCounts[n] = 4;
    }
  }
  return n;
}

}  // extern "C"
