/*
** Per-polygon tests: inside tests along a test axis and the representative
** point; comparison of point cycles, twins, flatness among neighbours,
** shared edges, convexity, keyhole bridges and borders; flatness, straight
** runs, validity and the closed-curve test.
**
** Positions follow pvpos.h (a point of another instance family is read from
** its own mesh) except where a function says it reads the mesh passed in.
** The tests only read, apart from the marks the marking functions edit and
** the edge records PolygonCommonEdge and PolygonIsBorder may add; those two
** use the calling thread's one-edge polygon cache and the lazy edge table,
** so they run on one thread at a time per mesh.
*/
#include <math.h>
#include <string.h>

#include <brevik/axistest.h>
#include <brevik/bboxops.h>
#include <brevik/polytest.h>
#include <brevik/vector.h>

#include "talmor/poly.h"
#include "pvmath/pvint.h"
#include "pvmath/pvpos.h"

namespace {

constexpr uint32_t kFace = POLYTYPE_CODE('F', 'A', 'C', 'E');
constexpr uint32_t kSubd = POLYTYPE_CODE('S', 'U', 'B', 'D');
constexpr uint32_t kPsub = POLYTYPE_CODE('P', 'S', 'U', 'B');
constexpr uint32_t kSpch = POLYTYPE_CODE('S', 'P', 'C', 'H');
constexpr uint32_t kBezr = POLYTYPE_CODE('B', 'E', 'Z', 'R');
constexpr uint32_t kBspl = POLYTYPE_CODE('B', 'S', 'P', 'L');
constexpr uint32_t kCurv = POLYTYPE_CODE('C', 'U', 'R', 'V');

inline uint32_t Code(const Polygon *p) { return p->type ? p->type->code : 0; }
inline int32_t Surface(const Polygon *p) { return p->type && (p->type->flags & POLYTYPE_SURFACE); }

/* The point at (i mod n) for any i, negative ones included. */
inline Vertex *At(const Polygon *p, int64_t i) {
  int64_t n = p->vertexCount;
  return p->vertices[((i % n) + n) % n];
}

/* Raw mesh positions projected on the test's in-plane pair (no rotation). */
inline void Raw(Mesh *mesh, Vertex *v, const AxisTest *test, double *x, double *y) {
  double p[3];
  MeshVertexPos(mesh, v, p);
  *x = p[test->uAxis], *y = p[test->vAxis];
}

/* ---- Cycles ---------------------------------------------------------------------------- */

/* Steps of the cycle comparison after the type, count, flags and tags: 1, -1 or 0. */
int32_t SameCycle(const Polygon *a, const Polygon *b) {
  uint32_t n = a->vertexCount;
  if (!n)
    return 0;
  uint32_t k = 0;
  while (k < n && b->vertices[k] != a->vertices[0])
    k++;
  if (k == n)
    return 0;
  if (n == 1)
    return 1;
  uint32_t j = 1;
  while (j < n && b->vertices[(k + j) % n] == a->vertices[j])
    j++;
  if (j == n)
    return 1;
  j = 1;
  while (j < n && b->vertices[(k + n - j) % n] == a->vertices[j])
    j++;
  return j == n ? -1 : 0;
}

int32_t SameKind(const Polygon *a, const Polygon *b) {
  return a->type == b->type && a->vertexCount == b->vertexCount && a->hdr.flags == b->hdr.flags;
}

/* ---- Neighbour walks ------------------------------------------------------------------- */

inline int32_t MarksPass(uint16_t marks, uint32_t mode) {
  uint32_t on = mode & 0xFFFF, off = mode >> 16;
  return (marks & on) == on && !(marks & off);
}

/* 1 when every polygon around the polygon's points has a normal within 0.98 of its own. */
int32_t AllNeighboursFlat(Mesh *mesh, Polygon *polygon) {
  MeshGeoNormals *g = MeshGNValidate(mesh);
  MeshIC *ic = MeshICValidate(mesh);
  static const float kZero[3] = {0, 0, 0};
  const float *n = MeshPolyGeoNormal(g, polygon);
  if (!n)
    n = kZero;
  for (uint32_t i = 0; i < polygon->vertexCount; i++) {
    uint32_t count = 0;
    Polygon **list = MeshICPolygonList(ic, polygon->vertices[i], &count);
    for (uint32_t k = 0; k < count; k++) {
      if (list[k] == polygon)
        continue;
      const float *q = MeshPolyGeoNormal(g, list[k]);
      float d = q ? n[0] * q[0] + n[1] * q[1] + n[2] * q[2] : 0.0f;
      if (d < 0.98f)
        return 0;
    }
  }
  return 1;
}

/* 1 when the polygon's count suits the type code. */
int32_t CountSuits(uint32_t code, uint32_t n) {
  if (code == kFace)
    return n >= 1;
  if (code == kSubd || code == kPsub)
    return n >= 3 && n <= 255;
  if (code == kSpch)
    return n == 3 || n == 4;
  return 1;
}

/* The greatest distance of the points strictly between a and e from the segment a-e. */
double RunDeviation(MeshPointPositions *pp, Polygon *p, uint32_t a, uint32_t e) {
  float fa[3], fe[3], fk[3];
  MeshPPositionF(pp, At(p, a), fa);
  MeshPPositionF(pp, At(p, e), fe);
  Vector A = {fa[0], fa[1], fa[2]}, E = {fe[0], fe[1], fe[2]};
  double worst = 0;
  for (uint32_t k = a + 1; k < e; k++) {
    MeshPPositionF(pp, At(p, k), fk);
    Vector K = {fk[0], fk[1], fk[2]};
    double d = 0;
    DistancePointLineSegment(&K, &A, &E, &d);
    if (d > worst)
      worst = d;
  }
  return worst;
}

}  // namespace

/* ---- Inside tests ------------------------------------------------------------------------- */

/*
** PolygonTestPos: takes (mesh, polygon, test axis, position); 1 when the
** position's projection lies inside the projected outline by the even-odd
** crossing rule, else 0 (also for a polygon without points).  An edge
** point counts when the crossing lies strictly to the right of it, so a
** point on a left edge is inside and one on a right edge is not.
*/
int32_t PolygonTestPos(Mesh *mesh, Polygon *polygon, const AxisTest *test, const Vector *position) {
  if (!polygon || !test || !position || !polygon->vertexCount)
    return 0;
  Vector q;
  AxisTestMultiply(&q, test, position);
  const double *Q = &q.x;
  int u = test->uAxis, v = test->vAxis;
  uint32_t n = polygon->vertexCount;
  return PVCrossing(n, Q[u], Q[v], [&](uint32_t k, double *x, double *y) {
    Vector p, r;
    PVPos(mesh, polygon->vertices[k], &p);
    AxisTestMultiply(&r, test, &p);
    *x = (&r.x)[u], *y = (&r.x)[v];
  });
}

/* PolygonTestPosF: PolygonTestPos of three floats. */
int32_t PolygonTestPosF(Mesh *mesh, Polygon *polygon, const AxisTest *test, const float *position) {
  if (!position)
    return 0;
  Vector p = {position[0], position[1], position[2]};
  return PolygonTestPos(mesh, polygon, test, &p);
}

/*
** PolygonTestPosTol: takes (mesh, polygon, test axis, position, tolerance);
** 0 when the position lies within the tolerance of the outline (of a point,
** or of an edge measured across it), else 1 inside and -1 outside.  Reads
** the raw positions of the mesh passed in on the test's in-plane axes
** (no rotation).  A polygon without points gives -1.
*/
int32_t PolygonTestPosTol(Mesh *mesh, Polygon *polygon, const AxisTest *test,
                          const Vector *position, double tolerance) {
  if (!polygon || !test || !position || !polygon->vertexCount)
    return -1;
  const double *P = &position->x;
  double px = P[test->uAxis], py = P[test->vAxis], t = tolerance;
  uint32_t n = polygon->vertexCount, count = 0;
  double prevX, prevY;
  Raw(mesh, polygon->vertices[n - 1], test, &prevX, &prevY);
  for (uint32_t k = 0; k < n; k++) {
    double cx, cy;
    Raw(mesh, polygon->vertices[k], test, &cx, &cy);
    if (fabs(py - cy) < t) {
      if (fabs(px - cx) < t)
        return 0;
      if (fabs(py - prevY) < t && (px < prevX) != (px < cx))
        return 0;
    }
    if ((py < cy) != (py < prevY)) {
      double dy = prevY - cy, dx = prevX - cx;
      double d = (py - cy) * dx / dy - (px - cx);
      if (sqrt(dy * dy + dx * dx) * t / fabs(dy) > fabs(d))
        return 0;
      if (d > 0)
        count++;
    }
    prevX = cx, prevY = cy;
  }
  return (count & 1) ? 1 : -1;
}

/* PolygonTestPosTolF: PolygonTestPosTol of three floats. */
int32_t PolygonTestPosTolF(Mesh *mesh, Polygon *polygon, const AxisTest *test,
                           const float *position, double tolerance) {
  if (!position)
    return -1;
  Vector p = {position[0], position[1], position[2]};
  return PolygonTestPosTol(mesh, polygon, test, &p, tolerance);
}

/*
** PolygonRepresentativePoint: takes (mesh, polygon, out); writes a point
** inside the polygon: the centroid of the corner triangle the quality
** triangulation would cut first (the triangle itself below four points).
** A polygon without points gives (0, 0, 0).  Raises what the corner
** chooser raises.
*/
void PolygonRepresentativePoint(Mesh *mesh, Polygon *polygon, Vector *out) {
  if (!out)
    return;
  *out = {0, 0, 0};
  if (!polygon || !polygon->vertexCount)
    return;
  int32_t n = polygon->vertexCount, c = 0;
  if (n >= 4) {
    VertexEarContext ctx;
    memset(&ctx, 0, sizeof ctx);
    PolygonSetTestAxis(mesh, polygon, &ctx.axis);
    ctx.mesh = mesh;
    ctx.list = polygon->vertices;
    ctx.tolerance = PolygonGetTolerance(mesh, polygon);
    ctx.orientation = PolygonOrientation(mesh, polygon, &ctx.axis);
    ctx.count = n;
    c = VertexBestEar(&ctx);
    if (c < 0 || c >= n)
      c = 0;
  }
  for (int32_t d = -1; d <= 1; d++) {
    double p[3];
    MeshVertexPos(mesh, At(polygon, c + d), p);
    out->x += p[0] / 3, out->y += p[1] / 3, out->z += p[2] / 3;
  }
}

/* ---- Comparison, convexity, borders -------------------------------------------------------- */

/*
** PolygonsEquivalent: takes (polygon a, polygon b, compare tags); 1 when b
** runs through a's points in a's order from some start, -1 in the reverse
** order, else 0 (also for different types, counts or flag words, for no
** points and, with compare tags, different 'MATR' or 'PART' tags).
*/
int32_t PolygonsEquivalent(Polygon *a, Polygon *b, int32_t compareTags) {
  if (!a || !b || !SameKind(a, b))
    return 0;
  if (compareTags &&
      (PTagGet(a, PTAG_MATR) != PTagGet(b, PTAG_MATR) || PTagGet(a, PTAG_PART) != PTagGet(b, PTAG_PART)))
    return 0;
  return SameCycle(a, b);
}

/* PolygonCoLocated: takes (mesh, polygon); 1 when another polygon of the mesh has the same cycle. */
int32_t PolygonCoLocated(Mesh *mesh, Polygon *polygon) {
  if (!polygon || !polygon->vertexCount)
    return 0;
  uint32_t count = 0;
  Polygon **list = MeshICPolygonList(MeshICValidate(mesh), polygon->vertices[0], &count);
  for (uint32_t i = 0; i < count; i++)
    if (list[i] != polygon && SameKind(polygon, list[i]) && SameCycle(polygon, list[i]))
      return 1;
  return 0;
}

/*
** PolygonCoPlanar / PolygonIsAngle: takes (mesh, polygon); whether every
** polygon around its points has a cached normal within a dot product of
** 0.98 of its own (a zero normal never is).  Non-surface types: 0 for
** both; a polygon without points: 1 / 0.
*/
int32_t PolygonCoPlanar(Mesh *mesh, Polygon *polygon) {
  if (!polygon || !Surface(polygon))
    return 0;
  return polygon->vertexCount ? AllNeighboursFlat(mesh, polygon) : 1;
}

int32_t PolygonIsAngle(Mesh *mesh, Polygon *polygon) {
  if (!polygon || !Surface(polygon) || !polygon->vertexCount)
    return 0;
  return !AllNeighboursFlat(mesh, polygon);
}

/*
** PolygonMarkNeighbors: takes (mesh, polygon, edit mode, test mode); edits
** the marks of every other polygon around its points that passes the test;
** the polygon's point count.
*/
int32_t PolygonMarkNeighbors(Mesh *mesh, Polygon *polygon, uint32_t edit, uint32_t test) {
  if (!polygon)
    return 0;
  MeshIC *ic = MeshICValidate(mesh);
  for (uint32_t i = 0; i < polygon->vertexCount; i++) {
    uint32_t count = 0;
    Polygon **list = MeshICPolygonList(ic, polygon->vertices[i], &count);
    for (uint32_t k = 0; k < count; k++)
      if (list[k] != polygon && MarksPass(list[k]->hdr.marks, test))
        MeshMarkPolygon(list[k], edit);
  }
  return polygon->vertexCount;
}

/*
** PolygonCommonEdge: takes (mesh, polygon a, polygon b); the edge record of
** the first edge of a that b also runs along (either direction), made in
** b's order when the table lacks it; null when they share no edge.
** Raises 0x80000002.
*/
MeshEdge *PolygonCommonEdge(Mesh *mesh, Polygon *a, Polygon *b) {
  if (!mesh || !a || !b)
    return NULL;
  MeshEdgeTable *table = MeshEdgesValidate(mesh);
  uint32_t na = a->vertexCount, nb = b->vertexCount;
  for (uint32_t i = 0; i < na; i++) {
    Vertex *p = a->vertices[i], *q = a->vertices[(i + 1) % na];
    for (uint32_t j = 0; j < nb; j++) {
      Vertex *s = b->vertices[j], *t = b->vertices[(j + 1) % nb];
      if (s == p && t == q)
        return MeshGetEdge(mesh, table, p, q);
      if (s == q && t == p)
        return MeshGetEdge(mesh, table, q, p);
    }
  }
  return NULL;
}

int32_t PVConvexityNormal(Mesh *mesh, Polygon *polygon, float out[3]) {
  out[0] = out[1] = out[2] = 0;
  const float *g = MeshPolyGeoNormal(MeshGNValidate(mesh), polygon);
  if (g && (g[0] != 0 || g[1] != 0 || g[2] != 0)) {
    out[0] = g[0], out[1] = g[1], out[2] = g[2];
    return 1;
  }
  Vector n;
  if (!PolygonNewellsNormal(mesh, polygon, &n))
    return 0;
  out[0] = (float)n.x, out[1] = (float)n.y, out[2] = (float)n.z;
  return 1;
}

/*
** PolygonIsConvex: takes (mesh, polygon); 0 when some corner turns against
** the polygon's normal (in float), else 1; surface types of fewer than 4
** points and other types are 1 without a look.  The normal is the cached
** one, or Newell's when the first corner is straight; a polygon with
** neither is 1.
*/
int32_t PolygonIsConvex(Mesh *mesh, Polygon *polygon) {
  if (!polygon || !Surface(polygon) || polygon->vertexCount < 4)
    return 1;
  float n[3];
  if (!PVConvexityNormal(mesh, polygon, n))
    return 1;
  uint32_t count = polygon->vertexCount;
  FVector p0, p1, p2, c;
  PVPosF(mesh, polygon->vertices[0], &p0);
  PVPosF(mesh, polygon->vertices[1], &p1);
  for (uint32_t k = 0; k < count; k++) {
    PVPosF(mesh, polygon->vertices[(k + 2) % count], &p2);
    if (VCrossNormalF(&c, &p0, &p1, &p2) && c.x * n[0] + c.y * n[1] + c.z * n[2] < 0.0f)
      return 0;
    p0 = p1, p1 = p2;
  }
  return 1;
}

/*
** PolygonEdgeIsKeyholeBridge: takes (polygon, point a, point b); 1 when a
** surface polygon of at least 5 points runs both a to b and b to a.
*/
int32_t PolygonEdgeIsKeyholeBridge(Polygon *polygon, Vertex *a, Vertex *b) {
  if (!polygon || !Surface(polygon) || polygon->vertexCount < 5)
    return 0;
  uint32_t n = polygon->vertexCount;
  int32_t forward = 0, backward = 0;
  for (uint32_t k = 0; k < n; k++) {
    Vertex *p = polygon->vertices[k], *q = polygon->vertices[(k + 1) % n];
    forward |= p == a && q == b;
    backward |= p == b && q == a;
  }
  return forward && backward;
}

/*
** PolygonIsBorder: takes (mesh, polygon); 1 when an edge of the polygon
** belongs to it alone (a keyhole bridge it runs twice does not count), or
** for a type without a surface; 0 otherwise and for no points.  An edge
** whose record cannot be had (a point not in the mesh) is passed over.
** Leaves the one-edge polygon cache holding the last edge looked at.
** Raises 0x80000002.
*/
int32_t PolygonIsBorder(Mesh *mesh, Polygon *polygon) {
  if (!polygon)
    return 0;
  if (!Surface(polygon))
    return 1;
  MeshEdgeTable *table = MeshEdgesValidate(mesh);
  uint32_t n = polygon->vertexCount;
  for (uint32_t i = 0; i < n; i++) {
    Vertex *a = polygon->vertices[i], *b = polygon->vertices[(i + 1) % n];
    MeshEdge *e = MeshGetPolyEdge(mesh, table, a, b);
    if (!e || MeshEdgePolyCount(mesh, e) != 1)
      continue;
    if (n < 5 || !PolygonEdgeIsKeyholeBridge(polygon, a, b))
      return 1;
  }
  return 0;
}

/* ---- Flatness, straight runs, validity ----------------------------------------------------- */

/*
** PolygonFlatness: takes (mesh, polygon); the greatest distance of the
** points 2 to n - 2 from the plane of the first corner (first, second and
** last point) over the largest extent of the polygon's box; 0 below four
** points, for a zero distance or a zero box; -1 for a degenerate corner.
*/
double PolygonFlatness(Mesh *mesh, Polygon *polygon) {
  if (!polygon || polygon->vertexCount < 3)
    return 0;
  return VertexArrayFlatness(mesh, polygon->vertices, polygon->vertexCount);
}

/* PolygonBadFlatness: takes (mesh, polygon, limit); 1 for a face bent beyond the limit or degenerate. */
int32_t PolygonBadFlatness(Mesh *mesh, Polygon *polygon, double limit) {
  if (!polygon || Code(polygon) != kFace)
    return 0;
  double f = PolygonFlatness(mesh, polygon);
  return f > limit || f < 0;
}

/*
** PolygonCreatable: takes (count, type code); 1 when a polygon of that many
** points may be made: never of 0, 'BEZR' and 'BSPL' from 4, others from 3,
** and 'FACE' of 1 or 2 while the polygon delete mode is 1.
*/
int32_t PolygonCreatable(uint32_t count, uint32_t type) {
  if (!count)
    return 0;
  if (type == kBezr || type == kBspl)
    return count >= 4;
  if (count >= 3)
    return 1;
  return type == kFace && MeshDeleteMode() == 1;
}

/*
** PolygonMarkColinearVrts: takes (mesh, polygon, mark mode, tolerance);
** clears the mode's marks on the polygon's points and sets them on every
** point that lies within the tolerance of a straight run through its
** neighbours (never point 0, nor the last point of an open chain); the
** number of points marked.  Reads the "pntPos" positions.
*/
int32_t PolygonMarkColinearVrts(Mesh *mesh, Polygon *polygon, uint32_t mode, double tolerance) {
  if (!polygon || polygon->vertexCount < 3)
    return 0;
  MeshPointPositions *pp = MeshPPValidate(mesh);
  uint32_t n = polygon->vertexCount;
  uint32_t clear = (mode & 0xFFFF) << 16;
  for (uint32_t k = 0; k < n; k++)
    MeshMarkVertex(polygon->vertices[k], clear);
  uint32_t m = (polygon->type && (polygon->type->flags & POLYTYPE_CURVE)) ? n : n + 1;
  uint32_t a = 0, e = 2;
  int32_t marked = 0;
  while (e < m) {
    uint32_t last = e;
    if (RunDeviation(pp, polygon, a, e) <= tolerance) {
      uint32_t k = 1;
      for (;; k++) {
        last = e + k;
        if (last >= m || RunDeviation(pp, polygon, a, last) > tolerance)
          break;
      }
      for (uint32_t j = 1; j <= k; j++)
        MeshMarkVertex(At(polygon, a + j), mode);
      marked += (int32_t)k;
    }
    a = last - 1;
    e = last + 1;
  }
  return marked;
}

/*
** PolygonTestValidity: takes (mesh, polygon, mark mode or 0); 0x2 when the
** point count does not suit the type; with a mode also 0x1 for a repeated
** point (the walk stops there) and 0x4 for a keyhole bridge of a surface
** polygon of at least 5 points.  The mode's marks are left set on the
** points walked.
*/
uint32_t PolygonTestValidity(Mesh *, Polygon *polygon, uint32_t mode) {
  if (!polygon)
    return 0;
  uint32_t n = polygon->vertexCount;
  uint32_t flags = CountSuits(Code(polygon), n) ? 0 : 0x2;
  uint32_t low = mode & 0xFFFF;
  if (!mode)
    return flags;
  for (uint32_t k = 0; k < n; k++)
    MeshMarkVertex(polygon->vertices[k], low << 16);
  for (uint32_t k = 0; k < n; k++) {
    Vertex *v = polygon->vertices[k];
    if (!(v->hdr.marks & low)) {
      v->hdr.marks |= (uint16_t)low;
      continue;
    }
    if (!Surface(polygon))
      return flags | 0x1;
    if (n >= 5 && PolygonEdgeIsKeyholeBridge(polygon, v, At(polygon, k + 1))) {
      flags |= 0x4;
      continue;
    }
    if (n < 5)
      return flags | 0x1;
    if (PolygonEdgeIsKeyholeBridge(polygon, At(polygon, (int64_t)k - 1), v)) {
      flags |= 0x4;
      continue;
    }
    return flags | 0x1;
  }
  return flags;
}

/* PolyTypeTestValidity: takes (mesh, polygon, type); 0x2 when the count does not suit the type. */
uint32_t PolyTypeTestValidity(Mesh *, Polygon *polygon, PolyType *type) {
  if (!polygon || !type)
    return 0;
  return CountSuits(type->code, polygon->vertexCount) ? 0 : 0x2;
}

/*
** PolygonCurveIsClosed: takes (polygon); 1 for a 'CURV' polygon of at least
** 6 points with both end control flags whose first three points repeat as
** its last three.
*/
int32_t PolygonCurveIsClosed(Polygon *polygon) {
  if (!polygon || polygon->vertexCount < 6 || Code(polygon) != kCurv ||
      (polygon->hdr.flags & 0x3) != 0x3)
    return 0;
  uint32_t n = polygon->vertexCount;
  for (uint32_t k = 0; k < 3; k++)
    if (polygon->vertices[k] != polygon->vertices[n - 3 + k])
      return 0;
  return 1;
}
