/*
** UV inside tests, UV distances and whole-outline UV questions; position
** weights and the neighbour point of a polygon.
**
** The UV outline of a polygon is what its type writes into a polygon
** vertex buffer with one attribute, the outline vertex set carrying the UV
** map's values: the corners' values for plain faces, the refined outline
** for the smooth surface types (each of the n edges m / n points, the first
** at the edge's start).  Text polygons are measured through their UV
** triangulation.  The buffers are private to the call and destroyed on
** every path (armed actions); a failure to make them raises 0x80000002
** into the caller's frame.
**
** A polygon lacking a UV value at some corner cannot be tested: inside
** tests answer 0, distances 1e10, outline questions 0.
*/
#include <math.h>
#include <string.h>

#include <brevik/avb.h>
#include <brevik/bboxops.h>
#include <brevik/ckpt.h>
#include <brevik/polytest.h>
#include <brevik/vector.h>

#include "talmor/poly.h"
#include "talmor/ptch.h"
#include "pvmath/pvint.h"
#include "pvmath/pvpos.h"

namespace {

constexpr double kFar = 1e10;
constexpr uint32_t kText = POLYTYPE_CODE('T', 'E', 'X', 'T');

inline int32_t Surface(const Polygon *p) { return p->type && (p->type->flags & POLYTYPE_SURFACE); }
inline int32_t IsText(const Polygon *p) { return p->type && p->type->code == kText; }

/* A smooth surface type (not a plain face) whose UVs are refined (the mesh's UVs not linear). */
int32_t Smooth(VMap *map, const Polygon *p) {
  return Surface(p) && !(p->type->flags & POLYTYPE_FACE) && !SUBDGetLinearUV(VMapMesh(map));
}

inline int64_t Wrap(int64_t i, int64_t n) { return ((i % n) + n) % n; }

/* ---- Private vertex buffers ------------------------------------------------------------------ */

/*
** What the buffer of one call holds: the attributes (outline UVs, or the
** triangles then the UVs of a text tessellation), the record, and the data
** read back.  Lives in the caller's frame; its buffers go with the frame.
*/
struct UVBuffer {
  PolyVBufAttr attr[2];
  PolyVBuf *buf;
  int32_t attrCount;
  const float *uv; /* two floats a point */
  int32_t m;       /* points */
  const int32_t *triangles;
  int32_t triangleCount;
};

void DestroyArm(void *buf) { PolyVBufDestroy((PolyVBuf *)buf); }
void FreeArm(void *buf) { PolyVBufFree((PolyVBuf *)buf); }

/*
** Fills b for the polygons a (and second, when not null, after it): the UV
** outlines (text: false) or a text tessellation (text: true).  The buffers
** are armed for release when the caller's frame ends.  A point count of
** its own for each polygon in counts (may be null).
*/
void BufferBuild(UVBuffer *b, VMap *map, Polygon *a, Polygon *second, int32_t text,
                 int32_t *counts) {
  memset(b, 0, sizeof *b);
  PolyVBufAttr *uvAttr = &b->attr[text ? 1 : 0];
  if (text) {
    b->attr[0].mode = POLYVB_FILL;
    b->attr[0].kind = POLYVB_TRIANGLES;
  }
  uvAttr->mode = text ? POLYVB_FILL : POLYVB_WIRE;
  uvAttr->kind = POLYVB_VMAP;
  uvAttr->vmap = map;
  b->attrCount = text ? 2 : 1;
  b->buf = PolyVBufCreate(VMapMesh(map), b->attr, b->attrCount);
  if (!b->buf)
    return;
  CkptArm1(1, DestroyArm, b->buf);
  PolyVBufResetCount(b->buf);
  PolyVBufCountPoly(a, b->buf);
  if (counts)
    counts[0] = uvAttr->vertexCursor;
  if (second) {
    PolyVBufCountPoly(second, b->buf);
    if (counts)
      counts[1] = uvAttr->vertexCursor - counts[0];
  }
  int32_t total = uvAttr->vertexCursor;
  int32_t prims = text ? b->attr[0].primCursor : 0;
  if (total <= 0 || VMapDimension(map) < 2)
    return;
  CkptArm1(1, FreeArm, b->buf);
  PolyVBufAllocate(b->buf, AVB_CLASS_FLAT);
  PolyVBufResetCount(b->buf);
  PolyVBufGenPoly(a, b->buf);
  if (second)
    PolyVBufGenPoly(second, b->buf);
  uint32_t count = 0, dim = 0;
  const float *uv =
      uvAttr->buffer ? (const float *)AVBGetSystemData(uvAttr->buffer, NULL, &count, &dim, NULL) : NULL;
  if (!uv || dim != 2 || (int32_t)count < total)
    return;
  b->uv = uv;
  b->m = total;
  if (text && prims > 0 && b->attr[0].buffer) {
    uint32_t tc = 0, td = 0;
    const int32_t *t =
        (const int32_t *)AVBGetSystemData(b->attr[0].buffer, NULL, &tc, &td, NULL);
    if (t && td == 3 && (int32_t)tc >= prims) {
      b->triangles = t;
      b->triangleCount = prims;
    }
  }
}

/* Whether (u, v) lies in the box of the m points (its border included). */
int32_t InBox(const float *uv, int32_t m, double u, double v) {
  if (m <= 0)
    return 0;
  double lo[2] = {uv[0], uv[1]}, hi[2] = {uv[0], uv[1]};
  for (int32_t k = 1; k < m; k++)
    for (int c = 0; c < 2; c++)
      lo[c] = fmin(lo[c], uv[2 * k + c]), hi[c] = fmax(hi[c], uv[2 * k + c]);
  return u >= lo[0] && u <= hi[0] && v >= lo[1] && v <= hi[1];
}

int32_t RingCrossing(const float *uv, int32_t m, double u, double v) {
  return PVCrossing((uint32_t)m, u, v, [&](uint32_t k, double *x, double *y) {
    *x = uv[2 * k], *y = uv[2 * k + 1];
  });
}

/* Strictly inside one of the text triangles; in T arithmetic (float for the F twins). */
template <class T>
int32_t InTextTriangle(const UVBuffer *b, T u, T v) {
  for (int32_t i = 0; i < b->triangleCount; i++) {
    T c[3];
    T x[3], y[3];
    int32_t ok = 1;
    for (int k = 0; k < 3; k++) {
      int32_t at = b->triangles[3 * i + k];
      if (at < 0 || at >= b->m) {
        ok = 0;
        break;
      }
      x[k] = (T)b->uv[2 * at] - u, y[k] = (T)b->uv[2 * at + 1] - v;
    }
    if (!ok)
      continue;
    for (int k = 0; k < 3; k++)
      c[k] = x[k] * y[(k + 1) % 3] - y[k] * x[(k + 1) % 3];
    if ((c[0] > 0 && c[1] > 0 && c[2] > 0) || (c[0] < 0 && c[1] < 0 && c[2] < 0))
      return 1;
  }
  return 0;
}

/* ---- Distances --------------------------------------------------------------------------------- */

/* The nearest of the segments offered so far and its closest point. */
struct Nearest {
  double u, v;
  double best;
  double cu, cv;
  int32_t have;
};

void Offer(Nearest *n, double au, double av, double bu, double bv) {
  Vector p = {n->u, n->v, 0}, a = {au, av, 0}, b = {bu, bv, 0};
  double d = 0;
  double t = DistancePointLineSegment(&p, &a, &b, &d);
  if (!isfinite(t))
    t = 0;
  t = t < 0 ? 0 : t > 1 ? 1 : t;
  if (!n->have || d < n->best) {
    n->have = 1;
    n->best = d;
    n->cu = au + (bu - au) * t;
    n->cv = av + (bv - av) * t;
  }
}

void OfferRing(Nearest *n, const float *uv, int32_t first, int32_t segments, int32_t m) {
  for (int32_t s = 0; s < segments; s++) {
    int32_t i = first + s, j = (i + 1) % m;
    Offer(n, uv[2 * i], uv[2 * i + 1], uv[2 * j], uv[2 * j + 1]);
  }
}

/* The distance of (u, v) from the polygon's UV image (0 inside a surface); closest may be null. */
template <class T>
double DistanceToPolygon(VMap *map, Polygon *polygon, double u, double v, double *closest) {
  if (!VMapTestPolygon(map, polygon))
    return kFar;
  volatile double result = kFar;
  volatile double cu = u, cv = v;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return kFar;
  }
  Nearest near = {u, v, kFar, u, v, 0};
  int32_t inside = 0;
  uint32_t n = polygon->vertexCount;
  UVBuffer b;
  if (Smooth(map, polygon)) {
    BufferBuild(&b, map, polygon, NULL, 0, NULL);
    if (b.m > 0) {
      if (InBox(b.uv, b.m, u, v))
        inside = RingCrossing(b.uv, b.m, u, v);
      OfferRing(&near, b.uv, 0, n >= 3 ? b.m : b.m - 1, b.m);
    }
  } else if (IsText(polygon)) {
    BufferBuild(&b, map, polygon, NULL, 1, NULL);
    if (b.m > 0) {
      inside = InTextTriangle<T>(&b, (T)u, (T)v);
      OfferRing(&near, b.uv, 0, b.m, b.m);
    }
  } else if (n) {
    /* One pass: the crossing walk starts at the last point, then takes each edge into it. */
    const float *prev = NULL;
    inside = PVCrossing(n, u, v, [&](uint32_t k, double *x, double *y) {
      const float *c = VMapEval(map, polygon->vertices[k], polygon);
      if (prev)
        Offer(&near, prev[0], prev[1], c[0], c[1]);
      *x = c[0], *y = c[1];
      prev = c;
    });
  }
  if (near.have && near.best != 0 && (!Surface(polygon) || !inside)) {
    result = near.best;
    cu = near.cu;
    cv = near.cv;
  } else if (near.have || inside) {
    result = 0;
  }
  CkptEnd();
  if (closest && result < kFar) {
    closest[0] = cu;
    closest[1] = cv;
  }
  return result;
}

/* Distance from (u, v) to edge i of the polygon's UV image; closest may be null. */
double DistanceToEdge(VMap *map, Polygon *polygon, int32_t edge, double u, double v,
                      double *closest) {
  if (!VMapTestPolygon(map, polygon) || !polygon->vertexCount)
    return kFar;
  int32_t n = polygon->vertexCount;
  Nearest near = {u, v, kFar, u, v, 0};
  if (Smooth(map, polygon)) {
    /* The refined outline's edges are numbered 0 to n - 1 as they stand. */
    if (edge < 0 || edge >= n)
      return kFar;
    volatile double best = kFar, cu = u, cv = v;
    if (CKPT_BEGIN()) {
      CkptPropagate();
      return kFar;
    }
    UVBuffer b;
    BufferBuild(&b, map, polygon, NULL, 0, NULL);
    int32_t k = b.m / n;
    if (k > 0) {
      int32_t segments = k;
      int32_t closes = edge == n - 1 && n >= 3;
      /* The last edge's last segment runs back to point 0. */
      if (!closes && edge * k + k >= b.m)
        segments = b.m - 1 - edge * k;
      OfferRing(&near, b.uv, edge * k, segments, b.m);
    }
    if (near.have) {
      best = near.best;
      cu = near.cu;
      cv = near.cv;
    }
    CkptEnd();
    if (closest && best < kFar) {
      closest[0] = cu;
      closest[1] = cv;
    }
    return best;
  }
  const float *a = VMapEval(map, polygon->vertices[Wrap(edge, n)], polygon);
  const float *b = VMapEval(map, polygon->vertices[Wrap((int64_t)edge + 1, n)], polygon);
  if (!a || !b)
    return kFar;
  Offer(&near, a[0], a[1], b[0], b[1]);
  if (closest)
    closest[0] = near.cu, closest[1] = near.cv;
  return near.best;
}

/* Distance from (u, v) to point index of the polygon's UV image; closest may be null. */
double DistanceToPoint(VMap *map, Polygon *polygon, int32_t index, double u, double v,
                       double *closest) {
  if (!VMapTestPolygon(map, polygon) || !polygon->vertexCount)
    return kFar;
  int32_t n = polygon->vertexCount;
  volatile double pu = 0, pv = 0;
  volatile int32_t found = 0;
  if (Smooth(map, polygon)) {
    if (index < 0 || index >= n)
      return kFar;
    if (CKPT_BEGIN()) {
      CkptPropagate();
      return kFar;
    }
    UVBuffer b;
    BufferBuild(&b, map, polygon, NULL, 0, NULL);
    int32_t at = index * (b.m / n);
    if (b.m > 0 && at < b.m) {
      pu = b.uv[2 * at];
      pv = b.uv[2 * at + 1];
      found = 1;
    }
    CkptEnd();
  } else {
    const float *p = VMapEval(map, polygon->vertices[Wrap(index, n)], polygon);
    if (p) {
      pu = p[0];
      pv = p[1];
      found = 1;
    }
  }
  if (!found)
    return kFar;
  if (closest) {
    closest[0] = pu;
    closest[1] = pv;
  }
  return hypot(u - pu, v - pv);
}

/* Inside test of (u, v) against the polygon's UV image; T is the text triangle arithmetic. */
template <class T>
int32_t InsideUV(VMap *map, Polygon *polygon, double u, double v) {
  if (!map || !polygon || !Surface(polygon) || !VMapTestPolygon(map, polygon))
    return 0;
  uint32_t n = polygon->vertexCount;
  if (!Smooth(map, polygon) && !IsText(polygon))
    return PVCrossing(n, u, v, [&](uint32_t k, double *x, double *y) {
      const float *c = VMapEval(map, polygon->vertices[k], polygon);
      *x = c[0], *y = c[1];
    });
  if (IsText(polygon) && !Smooth(map, polygon)) {
    float c[4][3];
    if (TEXTGetUVCorners(VMapMesh(map), map, polygon, c[0], c[1], c[2], c[3])) {
      BBox box;
      FVector q = {c[0][0], c[0][1], 0};
      BBoxInitF(&box, &q);
      for (int k = 1; k < 4; k++) {
        q = {c[k][0], c[k][1], 0};
        BBoxExpandF(&box, &q);
      }
      BBoxSetExtent(&box);
      q = {(float)u, (float)v, 0};
      if (!BBoxTestPointF(&box, &q))
        return 0;
    }
  }
  volatile int32_t result = 0;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  UVBuffer b;
  if (Smooth(map, polygon)) {
    BufferBuild(&b, map, polygon, NULL, 0, NULL);
    if (b.m > 0 && InBox(b.uv, b.m, u, v))
      result = RingCrossing(b.uv, b.m, u, v);
  } else {
    BufferBuild(&b, map, polygon, NULL, 1, NULL);
    if (b.m > 0)
      result = InTextTriangle<T>(&b, (T)u, (T)v);
  }
  CkptEnd();
  return result;
}

/* measure(m, outline) of the polygon's UV outline, 0 without one. */
double OnOutline(VMap *map, Polygon *polygon, double (*measure)(int32_t m, const float *uv)) {
  volatile double result = 0;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  UVBuffer b;
  BufferBuild(&b, map, polygon, NULL, 0, NULL);
  if (b.m > 0)
    result = measure(b.m, b.uv);
  CkptEnd();
  return result;
}

}  // namespace

/* ---- UV inside tests and distances ------------------------------------------------------------- */

/*
** PolygonTestUVPos: takes (UV map, polygon, uv: two doubles); 1 when the
** point lies inside the polygon's UV image (even-odd crossings of the
** outline; strictly inside a triangle of a text polygon), 0 outside, for a
** type without a surface or a corner without a UV value.  Raises
** 0x80000002 when a private buffer cannot be made.
*/
int32_t PolygonTestUVPos(VMap *map, Polygon *polygon, const double *uv) {
  return uv ? InsideUV<double>(map, polygon, uv[0], uv[1]) : 0;
}

/* PolygonTestUVPosF: PolygonTestUVPos of two floats (text triangles tested in float). */
int32_t PolygonTestUVPosF(VMap *map, Polygon *polygon, const float *uv) {
  return uv ? InsideUV<float>(map, polygon, uv[0], uv[1]) : 0;
}

/*
** PolygonDistanceUVPos: takes (UV map, polygon, uv, closest: two doubles or
** null); the distance from the point to the nearest edge of the polygon's
** UV image (every edge, the closing one of open types included), with the
** closest point; 0 with the point itself inside a surface polygon or on
** its outline; 1e10 (closest untouched) when a corner has no UV value.
** Raises 0x80000002 when a private buffer cannot be made.
*/
double PolygonDistanceUVPos(VMap *map, Polygon *polygon, const double *uv, double *closest) {
  if (!map || !polygon || !uv)
    return kFar;
  return DistanceToPolygon<double>(map, polygon, uv[0], uv[1], closest);
}

/* PolygonDistanceUVPosF: PolygonDistanceUVPos of two floats (text triangles tested in float). */
double PolygonDistanceUVPosF(VMap *map, Polygon *polygon, const float *uv, float *closest) {
  if (!map || !polygon || !uv)
    return kFar;
  double c[2];
  double d = DistanceToPolygon<float>(map, polygon, uv[0], uv[1], c);
  if (closest && d < kFar)
    closest[0] = (float)c[0], closest[1] = (float)c[1];
  return d;
}

/*
** PolyEdgeDistanceUVPos: takes (UV map, polygon, edge, uv, closest or
** null); the distance to edge number edge (from point edge to point edge +
** 1, taken modulo the point count for plain faces; 0 to n - 1 on a refined
** outline, whose edge covers its m / n segments); 1e10 when it cannot be
** formed.  Raises 0x80000002 when a private buffer cannot be made.
*/
double PolyEdgeDistanceUVPos(VMap *map, Polygon *polygon, int32_t edge, const double *uv,
                             double *closest) {
  if (!map || !polygon || !uv)
    return kFar;
  return DistanceToEdge(map, polygon, edge, uv[0], uv[1], closest);
}

double PolyEdgeDistanceUVPosF(VMap *map, Polygon *polygon, int32_t edge, const float *uv,
                              float *closest) {
  if (!map || !polygon || !uv)
    return kFar;
  double c[2];
  double d = DistanceToEdge(map, polygon, edge, uv[0], uv[1], c);
  if (closest && d < kFar)
    closest[0] = (float)c[0], closest[1] = (float)c[1];
  return d;
}

/*
** PolyVerxDistanceUVPos: takes (UV map, polygon, point index, uv, closest
** or null); the distance to the UV of the polygon's point index (modulo the
** count; on a refined outline index 0 to n - 1, its first outline point),
** which is written as the closest point; 1e10 when it cannot be formed.
*/
double PolyVerxDistanceUVPos(VMap *map, Polygon *polygon, int32_t index, const double *uv,
                             double *closest) {
  if (!map || !polygon || !uv)
    return kFar;
  return DistanceToPoint(map, polygon, index, uv[0], uv[1], closest);
}

double PolyVerxDistanceUVPosF(VMap *map, Polygon *polygon, int32_t index, const float *uv,
                              float *closest) {
  if (!map || !polygon || !uv)
    return kFar;
  double c[2];
  double d = DistanceToPoint(map, polygon, index, uv[0], uv[1], c);
  if (closest && d < kFar)
    closest[0] = (float)c[0], closest[1] = (float)c[1];
  return d;
}

/* ---- Whole outlines ------------------------------------------------------------------------------ */

/*
** UVPolygonSignedArea: takes (UV map, polygon); the signed area of the UV
** outline, positive counter-clockwise; 0 for a type without a surface,
** two points or fewer, or a corner without a UV value.
** UVPolygonSelfIntersect: 1 when two non-adjacent edges of the outline
** cross (surface types of more than 3 points).
** UVPolygonCrossIntersect: takes (UV map, polygon a, polygon b,
** containment); 1 when edges of the two outlines cross or, with
** containment, a point of one lies inside the other.
** All raise 0x80000002 when a private buffer cannot be made.
*/
double UVPolygonSignedArea(VMap *map, Polygon *polygon) {
  if (!map || !polygon || !Surface(polygon) || polygon->vertexCount <= 2 ||
      !VMapTestPolygon(map, polygon))
    return 0;
  return OnOutline(map, polygon, [](int32_t m, const float *uv) { return GeoLoopSignedAreaF(m, uv); });
}

int32_t UVPolygonSelfIntersect(VMap *map, Polygon *polygon) {
  if (!map || !polygon || !Surface(polygon) || polygon->vertexCount <= 3 ||
      !VMapTestPolygon(map, polygon))
    return 0;
  return OnOutline(map, polygon,
                   [](int32_t m, const float *uv) { return (double)GeoLoopSelfIntersectF(m, uv); }) != 0;
}

int32_t UVPolygonCrossIntersect(VMap *map, Polygon *a, Polygon *b, int32_t containment) {
  Polygon *both[2] = {a, b};
  for (Polygon *p : both)
    if (!map || !p || !Surface(p) || p->vertexCount <= 2 || !VMapTestPolygon(map, p))
      return 0;
  volatile int32_t crosses = 0;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  UVBuffer buf;
  int32_t counts[2] = {0, 0};
  BufferBuild(&buf, map, a, b, 0, counts);
  if (buf.m > 0 && counts[0] > 0 && counts[1] > 0)
    crosses = GeoLoopCrossIntersectF(counts[0], buf.uv, counts[1], buf.uv + 2 * counts[0],
                                     containment);
  CkptEnd();
  return crosses;
}

/* ---- Position weights and neighbours --------------------------------------------------------------- */

/*
** PolygonPositionWeights: takes (mesh, polygon, position, weights: one
** double per point); splits the position into weights of the points
** ("pntPos" positions): 1 at a point, the two ends of an edge it lies on
** (or of a two-point polygon), the barycentric weights of the first corner
** triangle from the nearest point that holds it, each with result 1; else
** normalised inverse-square distances, result 0.  A polygon without points,
** or one whose points all lie at no finite distance, gives 0 and no
** weights.
*/
int32_t PolygonPositionWeights(Mesh *mesh, Polygon *polygon, const Vector *position,
                               double *weights) {
  if (!polygon || !position || !weights || !polygon->vertexCount)
    return 0;
  int32_t n = polygon->vertexCount;
  if (n == 1) {
    weights[0] = 1;
    return 1;
  }
  MeshPointPositions *pp = MeshPPValidate(mesh);
  auto pos = [&](int64_t k, Vector *out) {
    float f[3];
    MeshPPositionF(pp, polygon->vertices[Wrap(k, n)], f);
    *out = {f[0], f[1], f[2]};
  };
  auto dist2 = [&](int64_t k) {
    Vector p;
    pos(k, &p);
    double dx = p.x - position->x, dy = p.y - position->y, dz = p.z - position->z;
    return dx * dx + dy * dy + dz * dz;
  };
  for (int32_t k = 0; k < n; k++)
    weights[k] = 0;
  int32_t nearest = -1;
  double best = INFINITY;
  for (int32_t k = 0; k < n; k++) {
    double d2 = dist2(k);
    if (isfinite(d2) && DCompare(d2, 0) == 0) {
      weights[k] = 1;
      return 1;
    }
    if (d2 < best)
      best = d2, nearest = k;
  }
  if (nearest < 0)
    return 0;
  for (int32_t k = 0; k < n; k++) {
    Vector a, b;
    pos(k, &a);
    pos(k + 1, &b);
    double d = 0;
    double t = DistancePointLineSegment(position, &a, &b, &d);
    if (!isfinite(t))
      t = 0;
    if ((isfinite(d) && DCompare(d, 0) == 0) || n == 2) {
      weights[k] = 1 - t;
      weights[Wrap(k + 1, n)] = t;
      return 1;
    }
  }
  for (int32_t i = 0; i < n; i++) {
    int64_t c = nearest + i;
    Vector A, B, C;
    pos(c - 1, &A);
    pos(c, &B);
    pos(c + 1, &C);
    double s = 0, t = 0;
    if (PointInTriangle(position, &A, &B, &C, &s, &t)) {
      weights[Wrap(c, n)] = s;
      weights[Wrap(c + 1, n)] = t;
      weights[Wrap(c - 1, n)] = 1 - s - t;
      return 1;
    }
  }
  double sum = 0;
  for (int32_t k = 0; k < n; k++) {
    double d2 = dist2(k);
    weights[k] = isfinite(d2) && d2 > 0 ? 1 / d2 : 0;
    sum += weights[k];
  }
  for (int32_t k = 0; sum > 0 && k < n; k++)
    weights[k] /= sum;
  return 0;
}

/*
** PolygonNeighborVertex: takes (polygon, point, other); the point after the
** first occurrence of point in the polygon, or the one before it when the
** one after is other.  A point not in the polygon counts as position -1;
** null for a polygon without points.
*/
Vertex *PolygonNeighborVertex(Polygon *polygon, Vertex *point, Vertex *other) {
  if (!polygon || !polygon->vertexCount)
    return NULL;
  int32_t n = polygon->vertexCount, i = 0;
  while (i < n && polygon->vertices[i] != point)
    i++;
  if (i == n)
    i = -1;
  Vertex *next = polygon->vertices[Wrap(i + 1, n)];
  return next != other ? next : polygon->vertices[Wrap(i - 1, n)];
}
