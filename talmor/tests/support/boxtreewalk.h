// Test support: a four-wide nearest-hit walk over a triangle segment's
// hierarchy in either form (build nodes linked by pointers, or the packed
// preorder array with corner-table indices), visiting lanes in the order
// byte of the ray's octant, with a 64-entry stack.  Triangles are tested
// with Moller-Trumbore in single precision.  Used by the tests and the
// benchmarks alike.
#ifndef TALMOR_TESTS_BOXTREEWALK_H
#define TALMOR_TESTS_BOXTREEWALK_H

#include <math.h>
#include <stdint.h>

#include "../../rndr/geocache_private.h"

struct WalkRay {
  float o[3], d[3];
};

struct WalkHit {
  float t;         // distance along d (infinity when nothing was hit)
  int64_t entry;   // corner-table entry of the triangle's first vertex, -1 when none
  float u, v;      // barycentric coordinates of the hit
};

// Moller-Trumbore; true with t in (0, tmax).
inline bool WalkTriangle(const WalkRay &r, const float *a, const float *b, const float *c,
                         float tmax, float *t, float *u, float *v) {
  const float e1[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
  const float e2[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
  const float p[3] = {r.d[1] * e2[2] - r.d[2] * e2[1], r.d[2] * e2[0] - r.d[0] * e2[2],
                      r.d[0] * e2[1] - r.d[1] * e2[0]};
  const float det = e1[0] * p[0] + e1[1] * p[1] + e1[2] * p[2];
  if (!(fabsf(det) > 1e-20f))
    return false;
  const float inv = 1.0f / det;
  const float s[3] = {r.o[0] - a[0], r.o[1] - a[1], r.o[2] - a[2]};
  const float uu = (s[0] * p[0] + s[1] * p[1] + s[2] * p[2]) * inv;
  if (!(uu >= 0.0f && uu <= 1.0f))
    return false;
  const float q[3] = {s[1] * e1[2] - s[2] * e1[1], s[2] * e1[0] - s[0] * e1[2],
                      s[0] * e1[1] - s[1] * e1[0]};
  const float vv = (r.d[0] * q[0] + r.d[1] * q[1] + r.d[2] * q[2]) * inv;
  if (!(vv >= 0.0f && uu + vv <= 1.0f))
    return false;
  const float tt = (e2[0] * q[0] + e2[1] * q[1] + e2[2] * q[2]) * inv;
  if (!(tt > 0.0f && tt < tmax))
    return false;
  *t = tt, *u = uu, *v = vv;
  return true;
}

// Slab test of the four lanes; bit l set when lane l is entered before tmax.
template <class N>
inline int WalkLanes(const N *n, const float *o, const float *inv, float tmax, float *tnear) {
  int mask = 0;
  for (int l = 0; l < 4; l++) {
    float t0 = (n->minX[l] - o[0]) * inv[0], t1 = (n->maxX[l] - o[0]) * inv[0];
    float lo = fminf(t0, t1), hi = fmaxf(t0, t1);
    t0 = (n->minY[l] - o[1]) * inv[1], t1 = (n->maxY[l] - o[1]) * inv[1];
    lo = fmaxf(lo, fminf(t0, t1)), hi = fminf(hi, fmaxf(t0, t1));
    t0 = (n->minZ[l] - o[2]) * inv[2], t1 = (n->maxZ[l] - o[2]) * inv[2];
    lo = fmaxf(lo, fminf(t0, t1)), hi = fminf(hi, fmaxf(t0, t1));
    lo = fmaxf(lo, 0.0f);
    hi = fminf(hi, tmax);
    tnear[l] = lo;
    if (lo <= hi)
      mask |= 1 << l;
  }
  return mask;
}

// The walk over either form.  Packed: nodes non-null, root ignored;
// build form: root non-null.  corners is the segment's corner table.
inline WalkHit WalkNearest(const WalkRay &r, const GeoPackedNode *nodes, const GeoMult *root,
                           GeoVert *const *corners) {
  WalkHit hit = {INFINITY, -1, 0.0f, 0.0f};
  const float inv[3] = {1.0f / r.d[0], 1.0f / r.d[1], 1.0f / r.d[2]};
  const int oct = (r.d[0] >= 0.0f ? 4 : 0) | (r.d[1] >= 0.0f ? 2 : 0) | (r.d[2] >= 0.0f ? 1 : 0);
  struct Entry {
    const void *node;
    float tnear;
  } stack[64];
  int sp = 0;
  stack[sp++] = {nodes ? (const void *)nodes : (const void *)root, 0.0f};
  while (sp > 0) {
    const Entry e = stack[--sp];
    if (e.tnear > hit.t)
      continue;
    float tnear[4];
    const uint16_t *count;
    const uint8_t *order;
    int mask;
    if (nodes) {
      const GeoPackedNode *n = (const GeoPackedNode *)e.node;
      mask = WalkLanes(n, r.o, inv, hit.t, tnear);
      count = n->count, order = n->order;
    } else {
      const GeoMult *n = (const GeoMult *)e.node;
      mask = WalkLanes(n, r.o, inv, hit.t, tnear);
      count = n->count, order = n->order;
    }
    const uint8_t ord = order[oct];
    int inner[4], nInner = 0;
    for (int k = 0; k < 4; k++) {
      const int l = (ord >> (2 * k)) & 3;
      if (!(mask & (1 << l)))
        continue;
      if (count[l] == 0) {
        inner[nInner++] = l;
        continue;
      }
      int64_t first = nodes ? (int64_t)((const GeoPackedNode *)e.node)->child[l]
                            : (GeoVert *const *)((const GeoMult *)e.node)->child[l] - corners;
      for (int64_t i = first; i < first + 3 * (int64_t)count[l]; i += 3) {
        float t, u, v;
        if (WalkTriangle(r, corners[i]->pos, corners[i + 1]->pos, corners[i + 2]->pos, hit.t, &t,
                         &u, &v))
          hit = {t, i, u, v};
      }
    }
    for (int k = nInner - 1; k >= 0; k--) {
      const int l = inner[k];
      const void *child;
      if (nodes)
        child = nodes + ((const GeoPackedNode *)e.node)->child[l];
      else
        child = ((const GeoMult *)e.node)->child[l];
      if (!nodes && !child)
        continue;
      stack[sp++] = {child, tnear[l]};
    }
  }
  return hit;
}

#endif
