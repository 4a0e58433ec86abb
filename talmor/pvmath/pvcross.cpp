/*
** The geometry of one edge: crossings and splits in the plane of an axis
** test (exact and with a tolerance), copies of edge map values, and points
** and UV positions along an edge as its polygons shape it.
*/
#include <math.h>

#include <brevik/axistest.h>
#include <brevik/bezier.h>
#include <brevik/ckpt.h>
#include <brevik/cubic.h>
#include <brevik/cubicops.h>
#include <brevik/ord.h>

#include "mesh/meshint.h"
#include "pvmath/pvint.h"
#include "talmor/poly.h"
#include "talmor/ptch.h"
#include "talmor/pvmath.h"
#include "talmor/spline.h"

namespace {

struct P2 {
  double x, y;
};

/* The gap of p to edge b1-b2 (d its direction) along x or y, +infinity when neither applies. */
double Gap(P2 p, P2 b1, P2 b2) {
  double dx = b2.x - b1.x, dy = b2.y - b1.y;
  double d = INFINITY;
  int spansY = (dy > 0 && b1.y <= p.y && p.y <= b2.y) || (dy < 0 && b2.y <= p.y && p.y <= b1.y);
  int spansX = (dx > 0 && b1.x <= p.x && p.x <= b2.x) || (dx < 0 && b2.x <= p.x && p.x <= b1.x);
  if (spansY)
    d = fabs((b1.x - p.x) - dx * (b1.y - p.y) / dy);
  if (spansX) {
    double g = fabs((b1.y - p.y) - dy * (b1.x - p.x) / dx);
    if (!spansY || g < d)
      d = g;
  }
  if (!spansX && !spansY && dx == 0 && dy == 0)
    d = fmax(fabs(b1.y - p.y), fabs(b1.x - p.x));
  return d;
}

}  // namespace

/*
** EdgeIntersectTolByPos: takes (axis test, a1, a2, b1, b2, tolerance, t
** out); 0 crossing, 1 a1 on B, 2 a2 on B, 3 no contact (t untouched).
*/
int32_t EdgeIntersectTolByPos(const AxisTest *axis, const double *a1, const double *a2,
                              const double *b1, const double *b2, double tolerance, double *t) {
  int u = axis ? axis->uAxis : 0, v = axis ? axis->vAxis : 1;
  P2 A1 = {a1[u], a1[v]}, A2 = {a2[u], a2[v]}, B1 = {b1[u], b1[v]}, B2 = {b2[u], b2[v]};
  double s = 0;
  int32_t result = 3;
  P2 dA = {A2.x - A1.x, A2.y - A1.y}, dB = {B2.x - B1.x, B2.y - B1.y};
  if (Gap(A1, B1, B2) < tolerance) {
    s = 0, result = 1;
  } else if (Gap(A2, B1, B2) < tolerance) {
    s = 1, result = 2;
  } else {
    double den = dA.y * dB.x - dB.y * dA.x;
    if (den != 0) {
      s = ((B1.y - A1.y) * dB.x - (B1.x - A1.x) * dB.y) / den;
      if (s > 0 && s < 1) {
        int alongY = fabs(dB.x) <= fabs(dB.y);
        double at = alongY ? A1.y + dA.y * s : A1.x + dA.x * s;
        double lo = alongY ? fmin(B1.y, B2.y) : fmin(B1.x, B2.x);
        double hi = alongY ? fmax(B1.y, B2.y) : fmax(B1.x, B2.x);
        if (lo - tolerance < at && at < hi + tolerance)
          result = 0;
      }
    }
  }
  if (result != 3 && t)
    *t = s;
  return result;
}

/* ---- Edges given by two points of a mesh ------------------------------------------------ */

namespace {

/* The point's position: from its own mesh when that has another instance root than mesh. */
void PosOf(Mesh *mesh, Vertex *v, Vector *out) {
  Mesh *own = v->hdr.mesh;
  if (own && mesh && MeshInstRoot(own) != MeshInstRoot(mesh))
    mesh = own;
  MeshVertexPos(mesh, v, &out->x);
}

/* The point in the axis test's frame, as three doubles. */
void InPlane(const AxisTest *axis, Mesh *mesh, Vertex *v, double *out) {
  Vector p, q;
  PosOf(mesh, v, &p);
  AxisTestMultiply(&q, axis, &p);
  out[0] = q.x, out[1] = q.y, out[2] = q.z;
}

inline double Cross(P2 u, P2 v) { return u.x * v.y - u.y * v.x; }

}  // namespace

/* EdgeVector: takes (mesh, point1, point2, out); out = position 2 - position 1. */
void EdgeVector(Mesh *mesh, Vertex *point1, Vertex *point2, Vector *out) {
  Vector p, q;
  PosOf(mesh, point1, &p);
  PosOf(mesh, point2, &q);
  out->x = q.x - p.x, out->y = q.y - p.y, out->z = q.z - p.z;
}

/*
** EdgeIntersect: takes (axis test, mesh of A, a1, a2, mesh of B, b1, b2);
** the place along a1-a2 where it crosses b1-b2 in the axis test's plane
** (B met at or after b1 and before b2), else -1.
*/
double EdgeIntersect(const AxisTest *axis, Mesh *meshA, Vertex *a1, Vertex *a2, Mesh *meshB,
                     Vertex *b1, Vertex *b2) {
  double p[4][3];
  InPlane(axis, meshA, a1, p[0]);
  InPlane(axis, meshA, a2, p[1]);
  InPlane(axis, meshB, b1, p[2]);
  InPlane(axis, meshB, b2, p[3]);
  int u = axis->uAxis, v = axis->vAxis;
  P2 A1 = {p[0][u], p[0][v]}, A2 = {p[1][u], p[1][v]}, B1 = {p[2][u], p[2][v]},
     B2 = {p[3][u], p[3][v]};
  P2 dA = {A2.x - A1.x, A2.y - A1.y}, dB = {B2.x - B1.x, B2.y - B1.y};
  P2 w1 = {B1.x - A1.x, B1.y - A1.y}, w2 = {B1.x - A2.x, B1.y - A2.y};
  double s1 = Cross(dB, w1), s2 = Cross(dB, w2), den = Cross(dB, dA);
  if ((s1 < 0) != (s2 < 0) && den != 0) {
    double along = Cross(dA, w1) / den;
    if (along >= 0 && along < 1)
      return s1 / den;
  }
  return -1;
}

/*
** EdgeIntersectTol: EdgeIntersectTolByPos on the four points brought into
** the axis test's frame (each read from its edge's mesh).
*/
int32_t EdgeIntersectTol(const AxisTest *axis, Mesh *meshA, Vertex *a1, Vertex *a2, Mesh *meshB,
                         Vertex *b1, Vertex *b2, double tolerance, double *t) {
  double p[4][3];
  InPlane(axis, meshA, a1, p[0]);
  InPlane(axis, meshA, a2, p[1]);
  InPlane(axis, meshB, b1, p[2]);
  InPlane(axis, meshB, b2, p[3]);
  return EdgeIntersectTolByPos(axis, p[0], p[1], p[2], p[3], tolerance, t);
}

/*
** EdgeSplitTol: takes (axis test, mesh, a, b, p, tolerance, t out); in
** the plane, 1 when p is at a (squared distance below the tolerance, t =
** 0), else 2 at b (t = 1), else 0 when p lies strictly inside the edge
** within the tolerance on both axes (t its place), else 3.
*/
int32_t EdgeSplitTol(const AxisTest *axis, Mesh *mesh, Vertex *a, Vertex *b, Vertex *p,
                     double tolerance, double *t) {
  double q[3][3];
  InPlane(axis, mesh, a, q[0]);
  InPlane(axis, mesh, b, q[1]);
  InPlane(axis, mesh, p, q[2]);
  int u = axis->uAxis, v = axis->vAxis;
  P2 A = {q[0][u], q[0][v]}, B = {q[1][u], q[1][v]}, P = {q[2][u], q[2][v]};
  P2 ap = {P.x - A.x, P.y - A.y}, bp = {P.x - B.x, P.y - B.y}, ab = {B.x - A.x, B.y - A.y};
  double s;
  if (ap.x * ap.x + ap.y * ap.y < tolerance) {
    s = 0;
    if (t)
      *t = s;
    return 1;
  }
  if (bp.x * bp.x + bp.y * bp.y < tolerance) {
    if (t)
      *t = 1;
    return 2;
  }
  double len2 = ab.x * ab.x + ab.y * ab.y;
  s = (ap.x == 0 && ap.y == 0) ? 0 : len2 == 0 ? -1 : (ap.x * ab.x + ap.y * ab.y) / len2;
  if (s > 0 && s < 1 && fabs(ab.x * s - ap.x) <= tolerance && fabs(ab.y * s - ap.y) <= tolerance) {
    if (t)
      *t = s;
    return 0;
  }
  return 3;
}

/* ---- Edge maps -------------------------------------------------------------------------- */

namespace {

/* Sets the values found on the source edge, direction by direction, on the target edge. */
void CopyEdgeValues(VMap *target, const float *forward, const float *backward, Vertex *t1,
                    Vertex *t2) {
  if (forward)
    VMapESet(target, t1, t2, forward);
  if (backward)
    VMapESet(target, t2, t1, backward);
}

/* The target mesh's writable map of the type and name, made when missing. */
VMap *TargetMap(Mesh *target, uint32_t type, const char *name) {
  VMap *m = VMapFindPublic(target, type, name, 0);
  return m ? VMapEdit(target, m) : VMapFindPublic(target, type, name, 1);
}

}  // namespace

/*
** EdgeCopyWeight: takes (target mesh, source mesh, target point 1 and 2,
** source point 1 and 2); copies the source edge's subdivision edge weights
** (its first "SUBV" map, either direction) to the target edge in the same
** directions, into the target's first such map (made editable) or one of
** the source map's name; 1 when a value was copied, else 0.  Raises
** 0x80000002.
*/
int32_t EdgeCopyWeight(Mesh *target, Mesh *source, Vertex *t1, Vertex *t2, Vertex *s1,
                       Vertex *s2) {
  VMap *from = source ? VMapByIndex(source, VMAP_SUBV, 0) : NULL;
  if (!from || !target)
    return 0;
  const float *forward = VMapEGet(from, s1, s2), *backward = VMapEGet(from, s2, s1);
  if (!forward && !backward)
    return 0;
  VMap *to = VMapByIndex(target, VMAP_SUBV, 0);
  to = to ? VMapEdit(target, to) : VMapFindPublic(target, VMAP_SUBV, VMapPublicName(from), 1);
  if (!to)
    return 0;
  CopyEdgeValues(to, forward, backward, t1, t2);
  return 1;
}

namespace {
void FreeListArm(void *list) { OrdFree((Ord *)list); }
}  // namespace

/*
** EdgeCopyVMap: takes the same; for every edge map of the source mesh with
** a value on the source edge, sets the values on the target edge, direction
** by direction, in the target's map of that type and name (made editable,
** or made).  0.  Raises 0x80000002 (the map list is freed).
*/
int32_t EdgeCopyVMap(Mesh *target, Mesh *source, Vertex *t1, Vertex *t2, Vertex *s1, Vertex *s2) {
  if (!target || !source)
    return 0;
  Ord list;
  OrdInit(&list);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  CkptArm1(1, FreeListArm, &list);
  VMapGetList(&list, source, NULL);
  for (uint32_t i = 0; i < list.count; i++) {
    VMap *from = (VMap *)list.elements[i];
    uint32_t type = VMapType(from);
    if (!(VMapTypeFlags(type) & 0x2))
      continue;
    const float *forward = VMapEGet(from, s1, s2), *backward = VMapEGet(from, s2, s1);
    if (!forward && !backward)
      continue;
    if (VMap *to = TargetMap(target, type, VMapPublicName(from)))
      CopyEdgeValues(to, forward, backward, t1, t2);
  }
  CkptEnd();
  return 0;
}

/* ---- Positions along an edge --------------------------------------------------------------- */

namespace {

inline uint32_t CodeOf(const Polygon *p) { return p && p->type ? p->type->code : 0; }

void Lerp(Mesh *mesh, Vertex *a, Vertex *b, double t, double *out) {
  float pa[3], pb[3];
  MeshVertexPosF(mesh, a, pa);
  MeshVertexPosF(mesh, b, pb);
  for (int i = 0; i < 3; i++)
    out[i] = pa[i] + (double)(pb[i] - pa[i]) * t;
}

void BezierAt(const float *cp, double s, double *out) {
  FVector f;
  CubicBezierEval0F((const FVector *)cp, s, &f);
  out[0] = f.x, out[1] = f.y, out[2] = f.z;
}

}  // namespace

/*
** EdgeEval0: takes (mesh, a, b, t, out three doubles); the point at t
** along the edge as the first shown surface polygon holding it (else the
** edge's common polygon) shapes it: a patch or subdivision edge curve
** (measured from a), the segment cubic of a curve polygon (at t as the
** polygon runs), else the straight line a + (b - a) t.  Makes the edge's
** record when missing; one thread at a time.  Raises 0x80000002.
*/
void EdgeEval0(Mesh *mesh, Vertex *a, Vertex *b, double t, double *out) {
  MeshEdgeTable *table = mesh ? MeshEdgesValidate(mesh) : NULL;
  MeshEdge *edge = NULL;
  if (table && MeshICValidate(mesh) && MeshVrtCheck(mesh, a) && MeshVrtCheck(mesh, b))
    edge = MeshGetEdge(mesh, table, a, b);
  Polygon *p = NULL;
  if (edge) {
    uint32_t n = MeshEdgePolyCount(mesh, edge);
    for (uint32_t i = 0; i < n && !p; i++) {
      Polygon *q = MeshEdgePolyByIndex(mesh, edge, (int32_t)i);
      if (q->type && (q->type->flags & POLYTYPE_SURFACE) && !(q->hdr.marks & 0x8000))
        p = q;
    }
    if (!p)
      p = edge->polygon;
  }
  if (p) {
    uint32_t index = p->vertexCount >= 2 ? MeshEdgePolygonIndex(edge, p) : 0;
    double s = index < p->vertexCount && p->vertices[index] == b ? 1 - t : t;
    float cp[21];
    Cubic cubic;
    switch (CodeOf(p)) {
      case POLYTYPE_CODE('P', 'T', 'C', 'H'):
        if (PTCHGetEdgeBezier(mesh, p, (int32_t)index, cp)) {
          BezierAt(cp, s, out);
          return;
        }
        break;
      case POLYTYPE_CODE('S', 'U', 'B', 'D'):
        if (SUBDGetEdgeBezier(mesh, p, (int32_t)index, cp)) {
          if (s > 0.5)
            BezierAt(cp + 9, (s - 0.5) * 2, out);
          else
            BezierAt(cp, 2 * s, out);
          return;
        }
        break;
      case POLYTYPE_CODE('B', 'E', 'Z', 'R'):
      case POLYTYPE_CODE('B', 'S', 'P', 'L'):
      case POLYTYPE_CODE('C', 'U', 'R', 'V'):
        /* a "curve" segment is named by its first point, the others by their number */
        if (SplineEdgeCubic(mesh, p,
                            (int32_t)index + (PVIsCurve(p) ? (p->hdr.flags & 0x1) : 0),
                            &cubic)) {
          Vector v;
          CubicEval0(&cubic, t, &v);
          out[0] = v.x, out[1] = v.y, out[2] = v.z;
          return;
        }
        break;
      default:
        break;
    }
  }
  Lerp(mesh, a, b, t, out);
}

/*
** EdgeUVEval0: takes (mesh, UV map, edge, polygon or null for the edge's
** common polygon, t, out three doubles); the UV position at t from the
** edge's A: along the smooth UV curve of a subdivision polygon (unless the
** mesh uses linear UVs), else between the map's values of A and B in the
** polygon (third component 0).  1, or 0 without a value.
*/
int32_t EdgeUVEval0(Mesh *mesh, VMap *map, MeshEdge *edge, Polygon *polygon, double t,
                    double *out) {
  if (!mesh || !map || !edge)
    return 0;
  Polygon *p = polygon ? polygon : edge->polygon;
  if (!p)
    return 0;
  if (CodeOf(p) == POLYTYPE_CODE('S', 'U', 'B', 'D') && !SUBDGetLinearUV(mesh)) {
    uint32_t index = p->vertexCount >= 2 ? MeshEdgePolygonIndex(edge, p) : 0;
    float c[21];
    if (!SUBDGetUVEdgeBezier(mesh, map, p, (int32_t)index, c))
      return 0;
    int32_t fromA = index < p->vertexCount && p->vertices[index] == edge->a;
    int32_t first = t < 0.5;
    static const int kOrder[4][4] = {{0, 1, 2, 3}, {3, 4, 5, 6}, {6, 5, 4, 3}, {3, 2, 1, 0}};
    const int *k = kOrder[(fromA ? 0 : 2) + (first ? 0 : 1)];
    FVector b[4];
    for (int i = 0; i < 4; i++)
      b[i] = FVector{c[3 * k[i]], c[3 * k[i] + 1], c[3 * k[i] + 2]};
    Cubic cubic;
    CubicBezierF(&cubic, &b[0], &b[1], &b[2], &b[3]);
    Vector v;
    CubicEval0(&cubic, first ? 2 * t : (t - 0.5) * 2, &v);
    out[0] = v.x, out[1] = v.y, out[2] = v.z;
    return 1;
  }
  const float *ua = VMapEval(map, edge->a, p), *ub = VMapEval(map, edge->b, p);
  if (!ua || !ub)
    return 0;
  out[0] = ua[0] + (double)(ub[0] - ua[0]) * t;
  out[1] = ua[1] + (double)(ub[1] - ua[1]) * t;
  out[2] = 0;
  return 1;
}
