/*
** Normals of points and polygons: a polygon's first-corner normal and its
** corner normal at a point, and the normal of a point from the corner
** normals of its polygons.
**
** Corner normals read the double positions of the mesh passed in.  A
** degenerate corner contributes nothing; a point whose corners are all
** degenerate gets a zero normal.
*/
#include <math.h>

#include <brevik/polytest.h>
#include <brevik/vector.h>

#include "talmor/poly.h"
#include "mesh/meshint.h"
#include "pvmath/pvint.h"

namespace {

inline void Pos(Mesh *mesh, const Polygon *p, uint32_t i, Vector *out) {
  MeshVertexPos(mesh, p->vertices[i], &out->x);
}

/* The unit normal of the corner at position i: (p(i+1) - p(i)) x (p(i-1) - p(i)); 0 when degenerate. */
int32_t Corner(Mesh *mesh, const Polygon *p, uint32_t i, Vector *out) {
  uint32_t n = p->vertexCount;
  Vector a, b, c;
  Pos(mesh, p, i, &a);
  Pos(mesh, p, (i + 1) % n, &b);
  Pos(mesh, p, (i + n - 1) % n, &c);
  return NormalTriangle(out, &a, &b, &c);
}

/* The corner normal at the point's first position, turned to agree with the first corner. */
int32_t CornerAt(Mesh *mesh, Polygon *p, Vertex *point, Vector *out) {
  *out = {0, 0, 0};
  if (p->vertexCount < 3)
    return 0;
  int32_t i = PolygonVertexIndex(p, point);
  if (i < 0 || !Corner(mesh, p, (uint32_t)i, out))
    return 0;
  if (i > 0) {
    Vector first;
    if (Corner(mesh, p, 0, &first) && out->x * first.x + out->y * first.y + out->z * first.z < 0)
      *out = {-out->x, -out->y, -out->z};
  }
  return 1;
}

void Write(const Vector *v, double *out) { out[0] = v->x, out[1] = v->y, out[2] = v->z; }

}  // namespace

/*
** PolygonGetNormal: takes (mesh, polygon, out: three doubles); 1 with the
** unit normal of the first corner, (p1 - p0) x (pl - p0); 0 (out
** untouched) below three points, for a type without a surface or for a
** degenerate first corner.
*/
int32_t PolygonGetNormal(Mesh *mesh, Polygon *polygon, double *out) {
  if (!polygon || !out || polygon->vertexCount < 3 || !polygon->type ||
      !(polygon->type->flags & POLYTYPE_SURFACE))
    return 0;
  Vector n;
  if (!Corner(mesh, polygon, 0, &n))
    return 0;
  Write(&n, out);
  return 1;
}

/*
** PolygonVertexNormal: takes (mesh, polygon, point, out: three doubles); 1
** with the polygon's unit corner normal at the point's first position,
** reversed when it points away from the first corner's normal; 0 and zeros
** below three points, for a point not in the polygon or a degenerate
** corner.
*/
int32_t PolygonVertexNormal(Mesh *mesh, Polygon *polygon, Vertex *point, double *out) {
  if (!out)
    return 0;
  Vector n = {0, 0, 0};
  int32_t ok = polygon && CornerAt(mesh, polygon, point, &n);
  Write(&n, out);
  return ok;
}

/*
** VertexVirtualNormal: takes (mesh, point, out: three doubles); the unit
** sum of the corner normals of the point's polygons of three points or
** more, 1; 0 and zeros for a point without polygons or whose corners are
** all degenerate.
*/
int32_t VertexVirtualNormal(Mesh *mesh, Vertex *point, double *out) {
  if (!out)
    return 0;
  Vector sum = {0, 0, 0};
  uint32_t count = 0;
  Polygon **polys = point ? MeshICPolygonList(MeshICValidate(mesh), point, &count) : NULL;
  for (uint32_t i = 0; i < count; i++) {
    Vector n;
    if (CornerAt(mesh, polys[i], point, &n))
      sum.x += n.x, sum.y += n.y, sum.z += n.z;
  }
  int32_t ok = VNormalize(&sum);
  if (!ok)
    sum = {0, 0, 0};
  Write(&sum, out);
  return ok;
}
