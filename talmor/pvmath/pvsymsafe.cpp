/*
** Symmetry-safe queries: positions, corner positions, edge vectors,
** normals and test axes that are exact mirror images on the two halves of
** a mesh even where the mesh is slightly asymmetric.  An element whose
** deciding position lies strictly below the global plane (raw side -1,
** taken as the position stands, base ignored) and that has a counterpart
** takes the counterpart's value mirrored; every other element keeps its
** own.  The deciding position is the element's own (a polygon's: that of
** its first point off the plane), so the geometry above the plane rules,
** except for corner normals, which decide by the position of the point's
** counterpart.
**
** Positions are mirrored as SymPosition mirrors them (in the work plane's
** frame while that option is on).  A direction is mirrored as the
** difference of the mirrors of two points, and made unit again, which
** keeps it a direction whatever the offset and the work-plane transform.
**
** Threads.  The counterpart lookups may configure the mesh's symmetry map
** from the global setting: queries on one mesh come from one thread at a
** time.
*/
#include <math.h>
#include <stdint.h>

#include <brevik/axistest.h>
#include <brevik/vector.h>

#include "mesh/meshint.h"
#include "pvmath/pvint.h"
#include "talmor/mesh.h"
#include "talmor/poly.h"
#include "talmor/pvmath.h"

namespace {

inline Vector Pos(Mesh *mesh, Vertex *v) {
  Vector p;
  MeshVertexPos(mesh, v, &p.x);
  return p;
}

/* Whether the position decides for the counterpart: strictly below the plane. */
inline int32_t Below(const Vector &p) { return SymTestSide(&p, 0) == -1; }
inline int32_t BelowF(const FVector &p) { return SymTestSideF(&p, 0) == -1; }

/* The mirror of direction d (the difference of the mirrors of d and of the origin), made unit. */
void MirrorDirection(const Vector &d, Vector *out) {
  Vector origin = {0, 0, 0}, tip = d, mo, mt;
  SymPosition(&origin, &mo);
  SymPosition(&tip, &mt);
  Vector r = {mt.x - mo.x, mt.y - mo.y, mt.z - mo.z};
  if (!VNormalized(out, &r))
    *out = r;
}

inline int32_t Surface(const Polygon *p) { return p->type && (p->type->flags & POLYTYPE_SURFACE); }

/*
** The unit normal of the corner of the first, second and last points: 1, 0
** (zeros in out) for a degenerate corner; -1 (out untouched) below 3 points
** or for a type without a surface.
*/
int32_t FirstCorner(Mesh *mesh, Polygon *p, Vector *out) {
  if (p->vertexCount < 3 || !Surface(p))
    return -1;
  Vector a = Pos(mesh, p->vertices[0]), b = Pos(mesh, p->vertices[1]),
         c = Pos(mesh, p->vertices[p->vertexCount - 1]);
  return NormalTriangle(out, &a, &b, &c) ? 1 : 0;
}

/*
** Whether a polygon decides for its counterpart: its first point that does
** not lie on the plane lies below it.  (Deciding by the first point alone
** would leave a polygon that starts on the plane and its counterpart each
** with its own value, no mirror images where the mesh is asymmetric.)
*/
int32_t PolygonBelow(Mesh *mesh, const Polygon *polygon) {
  for (uint32_t i = 0; i < polygon->vertexCount; i++) {
    Vector p = Pos(mesh, polygon->vertices[i]);
    int32_t side = SymTestSide(&p, 0);
    if (side)
      return side == -1;
  }
  return 0;
}

/* The mirrored first-corner normal of the counterpart, for a polygon decided below the plane: 1; else 0. */
int32_t FromCounterpart(Mesh *mesh, Polygon *polygon, Vector *out) {
  Polygon *c = SymPolygon(mesh, polygon);
  if (!c || !PolygonBelow(mesh, polygon))
    return 0;
  Vector n;
  if (FirstCorner(mesh, c, &n) != 1)
    return 0;
  MirrorDirection(n, out);
  return 1;
}

/* The unit corner normal (next - this) x (previous - this) at place i: 1; 0 (the zero vector in out) when degenerate. */
int32_t CornerNormal(Mesh *mesh, Polygon *p, uint32_t i, Vector *out) {
  uint32_t n = p->vertexCount;
  Vector at = Pos(mesh, p->vertices[i]), next = Pos(mesh, p->vertices[(i + 1) % n]),
         prev = Pos(mesh, p->vertices[(i + n - 1) % n]);
  Vector u = {next.x - at.x, next.y - at.y, next.z - at.z};
  Vector w = {prev.x - at.x, prev.y - at.y, prev.z - at.z};
  Vector c = {u.y * w.z - u.z * w.y, u.z * w.x - u.x * w.z, u.x * w.y - u.y * w.x};
  if (VNormalized(out, &c))
    return 1;
  *out = c;
  return 0;
}

/* The first place of v in the polygon, or -1. */
int32_t PlaceOf(const Polygon *p, const Vertex *v) {
  for (uint32_t i = 0; i < p->vertexCount; i++)
    if (p->vertices[i] == v)
      return (int32_t)i;
  return -1;
}

}  // namespace

extern "C" {

/*
** SymSafeMeshVertexPos / SymSafeMeshVertexPosF: takes (mesh, point, out);
** out = the point's position (doubles / floats), or, on a locked mesh for
** a point below the plane with a counterpart, the mirror of the
** counterpart's position (in the same precision).  The counterpart used,
** or null.  Raises 0x80000002.
*/
Vertex *SymSafeMeshVertexPos(Mesh *mesh, Vertex *vertex, Vector *out) {
  if (!mesh || !vertex || !out)
    return NULL;
  MeshVertexPos(mesh, vertex, &out->x);
  if (!MeshIsLocked(mesh))
    return NULL;
  Vertex *c = SymVertex(mesh, vertex);
  if (!c || !Below(*out))
    return NULL;
  Vector q = Pos(mesh, c);
  SymPosition(&q, out);
  return c;
}

Vertex *SymSafeMeshVertexPosF(Mesh *mesh, Vertex *vertex, FVector *out) {
  if (!mesh || !vertex || !out)
    return NULL;
  MeshVertexPosF(mesh, vertex, &out->x);
  if (!MeshIsLocked(mesh))
    return NULL;
  Vertex *c = SymVertex(mesh, vertex);
  if (!c || !BelowF(*out))
    return NULL;
  FVector q;
  MeshVertexPosF(mesh, c, &q.x);
  SymPositionF(&q, out);
  return c;
}

/*
** SymSafeMeshCornerPos / SymSafeMeshCornerPosF: takes (mesh, point, out);
** out = the point's corner position (VertexCornerPosition, floats; doubles
** for the first form), or, on a locked mesh for a point whose corner
** position lies below the plane and that has a counterpart, the mirror of
** the counterpart's corner position formed in floats.  The counterpart
** used, or null.  Raises 0x80000002.
*/
Vertex *SymSafeMeshCornerPosF(Mesh *mesh, Vertex *vertex, FVector *out) {
  if (!mesh || !vertex || !out)
    return NULL;
  FVector p;
  VertexCornerPosition(mesh, vertex, &p.x);
  Vertex *c = MeshIsLocked(mesh) ? SymVertex(mesh, vertex) : NULL;
  if (c && BelowF(p)) {
    FVector q;
    VertexCornerPosition(mesh, c, &q.x);
    SymPositionF(&q, &p);
  } else {
    c = NULL;
  }
  *out = p;
  return c;
}

Vertex *SymSafeMeshCornerPos(Mesh *mesh, Vertex *vertex, Vector *out) {
  if (!mesh || !vertex || !out)
    return NULL;
  FVector p;
  Vertex *c = SymSafeMeshCornerPosF(mesh, vertex, &p);
  *out = {p.x, p.y, p.z};
  return c;
}

/* SymSafeEdgeVector: takes (mesh, from, to, out); out = the safe position of to less that of from. */
void SymSafeEdgeVector(Mesh *mesh, Vertex *from, Vertex *to, Vector *out) {
  if (!out)
    return;
  Vector a = {0, 0, 0}, b = {0, 0, 0};
  SymSafeMeshVertexPos(mesh, from, &a);
  SymSafeMeshVertexPos(mesh, to, &b);
  *out = {b.x - a.x, b.y - a.y, b.z - a.z};
}

/*
** SymSafePolygonGetNormal: takes (mesh, polygon, out); the unit normal of
** the corner of the first, second and last points (NormalTriangle), or,
** for a polygon whose first point off the plane lies below it and whose
** counterpart has that normal, the mirror of the counterpart's: 1.  0 for a
** degenerate corner (zeros in out), below 3 points or for a type without a
** surface (out untouched).  Raises 0x80000002.
*/
int32_t SymSafePolygonGetNormal(Mesh *mesh, Polygon *polygon, Vector *out) {
  if (!mesh || !polygon || !out)
    return 0;
  if (FromCounterpart(mesh, polygon, out))
    return 1;
  Vector n;
  int32_t r = FirstCorner(mesh, polygon, &n);
  if (r < 0)
    return 0;
  *out = n;
  return r;
}

/*
** SymSafePolygonAverageNormal: takes (mesh, polygon, out);
** PolygonAverageNormal of the polygon, or, for one whose first point off
** the plane lies below it and whose counterpart has one, the mirror of the
** counterpart's (1).  Raises 0x80000002.
*/
int32_t SymSafePolygonAverageNormal(Mesh *mesh, Polygon *polygon, Vector *out) {
  if (!mesh || !polygon || !out)
    return 0;
  Polygon *c = SymPolygon(mesh, polygon);
  Vector n;
  if (c && PolygonBelow(mesh, polygon) && PolygonAverageNormal(mesh, c, &n)) {
    MirrorDirection(n, out);
    return 1;
  }
  return PolygonAverageNormal(mesh, polygon, out);
}

/*
** SymSafePolygonSetTestAxis: takes (mesh, polygon, axis test); for a
** polygon decided as SymSafePolygonGetNormal decides it, the test is set
** from the mirrored normal of the counterpart (AxisTestSetFromVector), 1;
** otherwise as PolygonSetTestAxis sets it, with its result (1 from the
** normal, 0 from the box).  Raises 0x80000002.
*/
int32_t SymSafePolygonSetTestAxis(Mesh *mesh, Polygon *polygon, AxisTest *test) {
  if (!mesh || !polygon || !test)
    return 0;
  Vector n;
  if (FromCounterpart(mesh, polygon, &n)) {
    AxisTestSetFromVector(test, &n.x);
    return 1;
  }
  return PolygonSetTestAxis(mesh, polygon, test);
}

/*
** SymSafePolygonVertexNormal: takes (mesh, polygon, point, out); the unit
** corner normal (next - this) x (previous - this) at the point's first
** place, or, when the polygon has a counterpart and the point's
** counterpart (the point itself without one) lies below the plane and
** holds a corner of it, the mirror of the counterpart's corner normal
** there: 1.  0 below 3 points, for a point the polygon does not hold, or a
** degenerate corner (the zero vector in out).  Raises 0x80000002.
*/
int32_t SymSafePolygonVertexNormal(Mesh *mesh, Polygon *polygon, Vertex *vertex, Vector *out) {
  if (!mesh || !polygon || !vertex || !out || polygon->vertexCount < 3)
    return 0;
  Polygon *c = SymPolygon(mesh, polygon);
  if (c) {
    Vertex *w = SymVertex(mesh, vertex);
    if (!w)
      w = vertex;
    int32_t j = PlaceOf(c, w);
    Vector n;
    if (j >= 0 && c->vertexCount >= 3 && Below(Pos(mesh, w)) &&
        CornerNormal(mesh, c, (uint32_t)j, &n)) {
      MirrorDirection(n, out);
      return 1;
    }
  }
  int32_t i = PlaceOf(polygon, vertex);
  return i < 0 ? 0 : CornerNormal(mesh, polygon, (uint32_t)i, out);
}

/*
** SymSafeVertexVirtualNormal: takes (mesh, point, out); VertexVirtualNormal
** of the point, or, while the symmetry is on, for a point below the plane
** with a counterpart, the mirror of the counterpart's; for a point on the
** plane without one, its own projected into the plane (the difference of
** the projections of p + N and p, in floats) and made unit.  Raises
** 0x80000002.
*/
void SymSafeVertexVirtualNormal(Mesh *mesh, Vertex *vertex, Vector *out) {
  if (!mesh || !vertex || !out)
    return;
  if (SymActive()) {
    Vertex *c = SymVertex(mesh, vertex);
    Vector p = Pos(mesh, vertex);
    int32_t side = SymTestSide(&p, 0);
    if (!c && side == 0) {
      Vector n;
      VertexVirtualNormal(mesh, vertex, &n.x);
      FVector at = {(float)p.x, (float)p.y, (float)p.z}, q, r;
      SymCenterF(&at, &q);
      FVector tip = {q.x + (float)n.x, q.y + (float)n.y, q.z + (float)n.z};
      SymCenterF(&tip, &r);
      Vector d = {(double)(r.x - q.x), (double)(r.y - q.y), (double)(r.z - q.z)};
      if (!VNormalized(out, &d))
        *out = d;
      return;
    }
    if (c && side == -1) {
      Vector n;
      VertexVirtualNormal(mesh, c, &n.x);
      MirrorDirection(n, out);
      return;
    }
  }
  VertexVirtualNormal(mesh, vertex, &out->x);
}

}  // extern "C"
