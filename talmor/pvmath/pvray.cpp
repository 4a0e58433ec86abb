/*
** Ray tests on the triangles of tessellated polygons.
**
** TriangleIntersectRay is the Moller-Trumbore test of one triangle, the
** query's current one, whose corners the caller has loaded (scaled) into
** the query record.  The bounds are widened by the tolerance 1e-10 so that
** a ray through an edge or a corner hits both triangles that share it.
**
** PolygonEdgeIndex finds an edge's place in a polygon's point list;
** PolygonEnumerateVrts walks a polygon's control points.  A "bezier" walk
** visits every anchor, its last one included, as its edges end there.
**
** Threads: writes only the caller's outputs.
*/
#include <math.h>

#include "mesh/meshint.h"
#include "pvmath/pvint.h"

namespace {

const double kEps = 1e-10;

inline Vector Sub(const Vector &a, const Vector &b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline Vector Cross(const Vector &a, const Vector &b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline double Dot(const Vector &a, const Vector &b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

}  // namespace

extern "C" int32_t TriangleIntersectRay(MeshQuery *query, const Vector *origin,
                                        const Vector *direction, double *t, Vector *hit,
                                        Vector *normal, float *uv) {
  const Vector &v0 = query->corners[0];
  Vector e1 = Sub(query->corners[1], v0);
  Vector e2 = Sub(query->corners[2], v0);
  Vector p = Cross(*direction, e2);
  double det = Dot(e1, p);
  Vector s = Sub(*origin, v0);
  double u, v;
  Vector q;
  if (query->oneSided) {
    if (!(det >= kEps)) return 0;
    double su = Dot(s, p);
    if (!(su >= -kEps && su <= det + kEps)) return 0;
    q = Cross(s, e1);
    double sv = Dot(*direction, q);
    if (!(sv >= -kEps && su + sv <= det + kEps)) return 0;
    u = su / det;
    v = sv / det;
  } else {
    if (!(det <= -kEps || det >= kEps)) return 0;
    u = Dot(s, p) / det;
    if (!(u >= -kEps && u <= 1.0 + kEps)) return 0;
    q = Cross(s, e1);
    v = Dot(*direction, q) / det;
    if (!(v >= -kEps && u + v <= 1.0 + kEps)) return 0;
  }
  double tt = Dot(e2, q) / det;
  if (hit) {
    hit->x = origin->x + direction->x * tt;
    hit->y = origin->y + direction->y * tt;
    hit->z = origin->z + direction->z * tt;
  }
  Vector n = Cross(e1, e2);
  double len = sqrt(Dot(n, n));
  if (len > 0.0) {
    n.x /= len;
    n.y /= len;
    n.z /= len;
  }
  *normal = n;
  if (uv && query->uvMap) {
    double w = 1.0 - u - v;
    for (int k = 0; k < 2; k++)
      uv[k] = (float)(w * query->cornerUVs[0][k] + u * query->cornerUVs[1][k] +
                      v * query->cornerUVs[2][k]);
  }
  if (t) *t = tt;
  return 1;
}

extern "C" int32_t PolygonEdgeIndex(Polygon *polygon, const MeshEdge *edge) {
  int32_t n = (int32_t)polygon->vertexCount;
  for (int32_t k = 0; k < n; k++) {
    Vertex *p = polygon->vertices[k], *q = polygon->vertices[(k + 1) % n];
    if ((p == edge->a && q == edge->b) || (p == edge->b && q == edge->a)) return k;
  }
  return -1;
}

extern "C" int32_t PolygonEnumerateVrts(Polygon *polygon, PolygonVrtFunc visitor, void *client) {
  uint32_t flags = polygon->type ? polygon->type->flags : 0;
  int32_t n = (int32_t)polygon->vertexCount, step = 1;
  if (!(flags & POLYTYPE_SURFACE)) {
    if (!(flags & POLYTYPE_CURVE)) return 0;
    if (PVIsBezier(polygon)) {
      if (n < 4) return 0;
      step = 3;
    }
  }
  for (int32_t k = 0; k < n; k += step)
    if (int32_t r = visitor(polygon, polygon->vertices[k], client)) return r;
  return 0;
}
