/*
** Triangle measures of mesh points (normal, quality, goodness, turning
** angle) and distances from a position to a point, a polygon, an edge
** (following a curve's or a subdivision surface's real edge shape) or,
** in UV space, to an edge or a polygon corner.
*/
#include <math.h>

#include <brevik/axistest.h>
#include <brevik/cubicmeasure.h>
#include <brevik/cubicops.h>
#include <brevik/mt.h>
#include <brevik/polytest.h>
#include <brevik/vector.h>

#include "pvmath/pvint.h"
#include "pvmath/pvpos.h"
#include "talmor/ptch.h"

namespace {

const uint32_t kCurv = POLYTYPE_CODE('C', 'U', 'R', 'V');
const uint32_t kBezr = POLYTYPE_CODE('B', 'E', 'Z', 'R');
const uint32_t kBspl = POLYTYPE_CODE('B', 'S', 'P', 'L');

void Pos(Mesh *mesh, Vertex *v, Vector *out) { MeshVertexPos(mesh, v, &out->x); }

/* The plane coordinates of a point on the test axis (own-mesh rule). */
void Plane(const AxisTest *axis, Mesh *mesh, Vertex *v, double *u, double *w) {
  Vector p, q;
  PVPos(mesh, v, &p);
  AxisTestMultiply(&q, axis, &p);
  *u = (&q.x)[axis->uAxis];
  *w = (&q.x)[axis->vAxis];
}

double Dist(const Vector &a, const Vector &b) {
  double dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
  return sqrt(dx * dx + dy * dy + dz * dz);
}

/* The straight segment a-b: the distance and the unclamped projection parameter. */
double SegmentDistance(const Vector &p, const Vector &a, const Vector &b, double *t) {
  double d;
  *t = DistancePointLineSegment(&p, &a, &b, &d);
  if (*t < 0)
    d = Dist(p, a);
  else if (*t > 1)
    d = Dist(p, b);
  return d;
}

/* The nearer of the two Bezier halves of a subdivision edge, t along the whole edge. */
double HalvesDistance(const float *cp, int32_t forward, const Vector &p, int32_t dims,
                      double *t) {
  FVector b[7];
  for (int k = 0; k < 7; k++) {
    const float *s = cp + 3 * (forward ? k : 6 - k);
    b[k].x = s[0], b[k].y = s[1], b[k].z = dims == 3 ? s[2] : 0.0f;
  }
  Cubic h1, h2;
  CubicBezierF(&h1, &b[0], &b[1], &b[2], &b[3]);
  CubicBezierF(&h2, &b[3], &b[4], &b[5], &b[6]);
  double d1, d2;
  double t1 = CubicDistanceToPoint(&h1, &p, &d1);
  double t2 = CubicDistanceToPoint(&h2, &p, &d2);
  if (d2 < d1) {
    *t = 0.5 + t2 / 2;
    return d2;
  }
  *t = t1 / 2;
  return d1;
}

/* The edge record of {a, b} with its common polygon, after the checks every edge distance
** makes; null when the points are not in the mesh, not joined, or the edge has no polygon. */
MeshEdge *EdgeOf(Mesh *mesh, Vertex *a, Vertex *b) {
  MeshEdgeTable *table = MeshEdgesValidate(mesh);
  if (!table || !MeshVrtCheck(mesh, a) || !MeshVrtCheck(mesh, b))
    return NULL;
  MeshIC *ic = MeshICValidate(mesh);
  uint32_t n = 0;
  Vertex **nbrs = ic ? MeshICVertexList(ic, a, &n) : NULL;
  uint32_t k = 0;
  while (k < n && nbrs[k] != b)
    k++;
  if (k == n)
    return NULL;
  MeshEdge *e = MeshGetPolyEdge(mesh, table, a, b);
  return e && e->polygon ? e : NULL;
}

int32_t EdgePosition(Polygon *polygon, Vertex *a, Vertex *b) {
  EdgePairCount c = {a, b, 0};
  PolygonEnumerateEdges(polygon, EdgeCountToPair, &c);
  return c.count;
}

double Clamp01(double t) { return t < 0 ? 0 : t > 1 ? 1 : t; }

}  // namespace

extern "C" {

/* EdgeCountToPair: edge visitor; 1 at the pair (either direction), else counts and 0. */
int32_t EdgeCountToPair(Polygon *, Vertex *a, Vertex *b, void *counter) {
  EdgePairCount *c = (EdgePairCount *)counter;
  if ((a == c->a && b == c->b) || (a == c->b && b == c->a))
    return 1;
  c->count++;
  return 0;
}

/* TriangleNormalMesh: takes three (mesh, point) pairs and out; 1 with the unit normal. */
int32_t TriangleNormalMesh(Mesh *meshA, Vertex *a, Mesh *meshB, Vertex *b, Mesh *meshC, Vertex *c,
                           double *normal) {
  Vector A, B, C, N;
  Pos(meshA, a, &A);
  Pos(meshB, b, &B);
  Pos(meshC, c, &C);
  int32_t ok = NormalTriangle(&N, &A, &B, &C);
  normal[0] = N.x, normal[1] = N.y, normal[2] = N.z;
  return ok;
}

/* TriangleQualityMesh: 2 area / (longest edge)^2; -1 when an edge has zero length. */
double TriangleQualityMesh(Mesh *meshA, Vertex *a, Mesh *meshB, Vertex *b, Mesh *meshC,
                           Vertex *c) {
  Vector A, B, C;
  Pos(meshA, a, &A);
  Pos(meshB, b, &B);
  Pos(meshC, c, &C);
  double ab = Dist(A, B), bc = Dist(B, C), ca = Dist(C, A);
  if (ab == 0 || bc == 0 || ca == 0)
    return -1;
  double longest = fmax(ab, fmax(bc, ca));
  return 2 * AreaTriangle(&A, &B, &C) / (longest * longest);
}

/* TriangleGoodnessMesh: |cross(b - a, c - a)| / (sum of squared edges) on the test plane. */
double TriangleGoodnessMesh(const AxisTest *axis, Mesh *meshA, Vertex *a, Mesh *meshB, Vertex *b,
                            Mesh *meshC, Vertex *c) {
  double au, av, bu, bv, cu, cv;
  Plane(axis, meshA, a, &au, &av);
  Plane(axis, meshB, b, &bu, &bv);
  Plane(axis, meshC, c, &cu, &cv);
  double sum = (au - bu) * (au - bu) + (av - bv) * (av - bv) + (au - cu) * (au - cu) +
               (av - cv) * (av - cv) + (bu - cu) * (bu - cu) + (bv - cv) * (bv - cv);
  if (sum == 0)
    return 0;
  return fabs((bu - au) * (cv - av) - (cu - au) * (bv - av)) / sum;
}

/* TriangleCornerAngleMesh: XYAngle((a - b).(b - c), cross(a - b, b - c)) on the test plane. */
double TriangleCornerAngleMesh(const AxisTest *axis, Mesh *meshA, Vertex *a, Mesh *meshB,
                               Vertex *b, Mesh *meshC, Vertex *c) {
  double au, av, bu, bv, cu, cv;
  Plane(axis, meshA, a, &au, &av);
  Plane(axis, meshB, b, &bu, &bv);
  Plane(axis, meshC, c, &cu, &cv);
  double xu = au - bu, xv = av - bv, yu = bu - cu, yv = bv - cv;
  return XYAngle(xu * yu + xv * yv, xu * yv - xv * yu);
}

/* VertexDistanceToPoint: takes (mesh, point, position); the distance. */
double VertexDistanceToPoint(Mesh *mesh, Vertex *point, const double *position) {
  Vector p, q = {position[0], position[1], position[2]};
  Pos(mesh, point, &p);
  return Dist(p, q);
}

/*
** PolygonDistanceToPoint: takes (mesh, polygon, position); the distance to
** the foot point on the polygon's mean plane (its point mean and average
** normal) when the foot lies inside the outline, else the smallest edge
** distance; -1 when none can be formed.  The inside test projects along
** the polygon's normal (onto two axes perpendicular to it), so faces in
** any plane are measured alike.
*/
double PolygonDistanceToPoint(Mesh *mesh, Polygon *polygon, const double *position) {
  if (!mesh || !polygon)
    return -1;
  uint32_t n = polygon->vertexCount;
  if (!n)
    return -1;
  Vector P = {position[0], position[1], position[2]}, C = {0, 0, 0}, N;
  for (uint32_t k = 0; k < n; k++) {
    Vector v;
    Pos(mesh, polygon->vertices[k], &v);
    C.x += v.x, C.y += v.y, C.z += v.z;
  }
  C.x /= n, C.y /= n, C.z /= n;
  if (n >= 3 && PolygonAverageNormal(mesh, polygon, &N) && VNormalize(&N)) {
    Vector v = {P.x - C.x, P.y - C.y, P.z - C.z};
    VOrthogonalize(&v, &N);
    Vector F = {C.x + v.x, C.y + v.y, C.z + v.z};
    /* plane coordinates along two unit vectors perpendicular to the normal */
    double ax = fabs(N.x), ay = fabs(N.y), az = fabs(N.z);
    Vector hint = {ax <= ay && ax <= az ? 1.0 : 0.0, ay < ax && ay <= az ? 1.0 : 0.0,
                   az < ax && az < ay ? 1.0 : 0.0};
    Vector U = {N.y * hint.z - N.z * hint.y, N.z * hint.x - N.x * hint.z,
                N.x * hint.y - N.y * hint.x};
    VNormalize(&U);
    Vector W = {N.y * U.z - N.z * U.y, N.z * U.x - N.x * U.z, N.x * U.y - N.y * U.x};
    auto dot = [](const Vector &a, const Vector &b) { return a.x * b.x + a.y * b.y + a.z * b.z; };
    int32_t inside = PVCrossing(n, dot(F, U), dot(F, W), [&](uint32_t k, double *x, double *y) {
      Vector w;
      Pos(mesh, polygon->vertices[k], &w);
      *x = dot(w, U);
      *y = dot(w, W);
    });
    if (inside)
      return Dist(P, F);
  }
  double best = -1;
  for (uint32_t i = 0; i < n; i++) {
    double d = EdgeDistanceToPoint(mesh, polygon->vertices[i], polygon->vertices[(i + 1) % n],
                                   position, NULL);
    if (d >= 0 && (best == -1 || d < best))
      best = d;
  }
  return best;
}

/*
** EdgeDistanceToPoint: takes (mesh, a, b, position, t out or null); the
** distance to the edge's shape in its common polygon: a subdivision
** polygon's limit curve (two Bezier halves; t from the edge record's
** first point), the cubic of a curve, bezier or BSpline segment (t in the
** polygon's direction), else the segment a-b (t from a).  -1 when the
** points are not in the mesh, not joined, or the edge has no polygon.
** Validates the edge table lazily and may make the edge record.
*/
double EdgeDistanceToPoint(Mesh *mesh, Vertex *a, Vertex *b, const double *position, double *t) {
  MeshEdge *e = mesh && a && b && position ? EdgeOf(mesh, a, b) : NULL;
  if (!e)
    return -1;
  Polygon *R = e->polygon;
  Vector p = {position[0], position[1], position[2]};
  uint32_t code = R->type ? R->type->code : 0;
  double d = -1, s = 0;
  if (code == POLYTYPE_SUBD_CODE) {
    int32_t k = EdgePosition(R, a, b);
    float cp[21];
    if (k < R->vertexCount && SUBDGetEdgeBezier(mesh, R, k, cp))
      d = HalvesDistance(cp, R->vertices[k] == e->a, p, 3, &s);
  } else if (code == kCurv || code == kBezr || code == kBspl) {
    int32_t k = EdgePosition(R, a, b);
    if (code == kCurv)
      k += (R->hdr.flags & 0x1) ? 1 : 0;
    Cubic c;
    if (SplineEdgeCubic(mesh, R, k, &c))
      s = CubicDistanceToPoint(&c, &p, &d);
  }
  if (d < 0) {
    Vector A, B;
    Pos(mesh, a, &A);
    Pos(mesh, b, &B);
    d = SegmentDistance(p, A, B, &s);
  }
  if (t)
    *t = Clamp01(s);
  return d;
}

/*
** EdgeUVDistanceToPoint: takes (map, a, b, polygon or null, uv, t out or
** null); the distance in UV space from uv to the edge: the segment between
** the points' values in the polygon (the edge's common polygon for null),
** or for a subdivision polygon with smooth UVs the nearer half of its
** smooth UV edge curve.  -1 as EdgeDistanceToPoint, and for missing values.
*/
double EdgeUVDistanceToPoint(VMap *map, Vertex *a, Vertex *b, Polygon *polygon, const float *uv,
                             double *t) {
  Mesh *mesh = map ? VMapMesh(map) : NULL;
  MeshEdge *e = mesh && a && b && uv ? EdgeOf(mesh, a, b) : NULL;
  if (!e)
    return -1;
  if (!polygon)
    polygon = e->polygon;
  Vector q = {uv[0], uv[1], 0};
  double d, s;
  if (!polygon->type || polygon->type->code != POLYTYPE_SUBD_CODE || SUBDGetLinearUV(mesh)) {
    const float *va = VMapEval(map, a, polygon), *vb = VMapEval(map, b, polygon);
    if (!va || !vb)
      return -1;
    Vector A = {va[0], va[1], 0}, B = {vb[0], vb[1], 0};
    d = SegmentDistance(q, A, B, &s);
  } else {
    int32_t k = EdgePosition(polygon, a, b);
    float cp[21];
    if (k >= polygon->vertexCount || !SUBDGetUVEdgeBezier(mesh, map, polygon, k, cp))
      return -1;
    d = HalvesDistance(cp, polygon->vertices[k] == e->a, q, 2, &s);
  }
  if (t)
    *t = Clamp01(s);
  return d;
}

/* DiscoUVDistanceToPoint: takes (map, corner, uv); the distance to the corner's value, or -1. */
double DiscoUVDistanceToPoint(VMap *map, MeshDisco *corner, const float *uv) {
  const float *v = map && corner ? VMapEval(map, corner->point, corner->polygon) : NULL;
  if (!v)
    return -1;
  float du = v[0] - uv[0], dv = v[1] - uv[1];
  return sqrtf(du * du + dv * dv);
}

}  // extern "C"
