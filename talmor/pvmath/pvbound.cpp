/*
** Per-polygon measures: a point's place in a polygon, the bounding sphere,
** scaled, corner and average normals; and the small visitors that the
** mesh-wide polygon operations hand to element enumerations (the point
** source of oriented-box fits, counting, the flatness test, deletion).
**
** Everything here only reads the mesh (the deleters excepted) and runs on
** any thread.
*/
#include <math.h>
#include <string.h>

#include <brevik/axistest.h>
#include <brevik/bboxops.h>
#include <brevik/ckpt.h>
#include <brevik/vector.h>

#include "pvmath/pvint.h"
#include "talmor/poly.h"
#include "talmor/ptch.h"
#include "pvmath/pvpos.h"

namespace {

/* (b - a) x (c - a) of float positions, formed in double; 1 with it normalised into out. */
int32_t FloatCornerNormal(const FVector &a, const FVector &b, const FVector &c, Vector *out) {
  double ux = (double)(b.x - a.x), uy = (double)(b.y - a.y), uz = (double)(b.z - a.z);
  double vx = (double)(c.x - a.x), vy = (double)(c.y - a.y), vz = (double)(c.z - a.z);
  Vector n = {uy * vz - uz * vy, uz * vx - ux * vz, ux * vy - uy * vx};
  if (DCompare(n.x * n.x + n.y * n.y + n.z * n.z, 0) == 0)
    return 0;
  return VNormalized(out, &n);
}

struct TriangleSum {
  Mesh *mesh;
  Vector sum;
};

void AddTriangleNormal(void *client, Polygon *, Vertex *a, Vertex *b, Vertex *c) {
  TriangleSum *t = (TriangleSum *)client;
  FVector pa, pb, pc;
  PVPosF(t->mesh, a, &pa);
  PVPosF(t->mesh, b, &pb);
  PVPosF(t->mesh, c, &pc);
  Vector n;
  if (FloatCornerNormal(pa, pb, pc, &n))
    t->sum.x += n.x, t->sum.y += n.y, t->sum.z += n.z;
}

/*
** The largest distance of the points 2 to n - 2 from the plane through p0
** with unit normal N, and through extent the largest extent of the box of
** all n points.
*/
double PlaneDeviation(Mesh *mesh, Vertex **pv, int32_t n, const Vector *p0, const Vector *N,
                      double *extent) {
  BBox box;
  BBoxInit(&box, p0);
  double D = 0;
  for (int32_t i = 1; i < n; i++) {
    Vector p;
    PVPos(mesh, pv[i], &p);
    BBoxExpand(&box, &p);
    if (i >= 2 && i <= n - 2) {
      double d = fabs((p.x - p0->x) * N->x + (p.y - p0->y) * N->y + (p.z - p0->z) * N->z);
      if (d > D)
        D = d;
    }
  }
  BBoxSetExtent(&box);
  Vector e = {box.extent[0], box.extent[1], box.extent[2]};
  *extent = (&e.x)[AxisMaxExtent(&e)];
  return D;
}

}  // namespace

int32_t PolygonVertexIndex(Polygon *polygon, Vertex *point) {
  int32_t n = polygon ? polygon->vertexCount : 0;
  for (int32_t i = 0; i < n; i++)
    if (polygon->vertices[i] == point)
      return i;
  return -1;
}

/*
** PolygonGetSphere: takes (mesh, polygon, centre out); Ritter's sphere of
** the float positions (double arithmetic): the widest pair of axis extremes
** starts it, every point outside grows it.  The radius; 0 and the origin
** for a polygon without points.
*/
double PolygonGetSphere(Mesh *mesh, Polygon *polygon, Vector *centre) {
  int32_t n = polygon ? polygon->vertexCount : 0;
  if (!n) {
    if (centre)
      *centre = {0, 0, 0};
    return 0;
  }
  Vector lo[3], hi[3];
  for (int32_t i = 0; i < n; i++) {
    FVector f;
    PVPosF(mesh, polygon->vertices[i], &f);
    Vector p = {f.x, f.y, f.z};
    for (int k = 0; k < 3; k++) {
      if (!i || (&p.x)[k] < (&lo[k].x)[k])
        lo[k] = p;
      if (!i || (&p.x)[k] > (&hi[k].x)[k])
        hi[k] = p;
    }
  }
  Vector len2;
  for (int k = 0; k < 3; k++) {
    double dx = (hi[k].x - lo[k].x) / 2, dy = (hi[k].y - lo[k].y) / 2,
           dz = (hi[k].z - lo[k].z) / 2;
    (&len2.x)[k] = dx * dx + dy * dy + dz * dz;
  }
  int a = AxisMaxExtent(&len2);
  Vector c = {(lo[a].x + hi[a].x) / 2, (lo[a].y + hi[a].y) / 2, (lo[a].z + hi[a].z) / 2};
  double r2 = (&len2.x)[a], r = sqrt(r2);
  for (int32_t i = 0; i < n; i++) {
    FVector f;
    PVPosF(mesh, polygon->vertices[i], &f);
    double dx = f.x - c.x, dy = f.y - c.y, dz = f.z - c.z;
    double d2 = dx * dx + dy * dy + dz * dz;
    if (d2 > r2) {
      double d = sqrt(d2), rn = (r + d) / 2;
      c.x = (c.x * rn + f.x * (d - rn)) / d;
      c.y = (c.y * rn + f.y * (d - rn)) / d;
      c.z = (c.z * rn + f.z * (d - rn)) / d;
      r = rn;
      r2 = rn * rn;
    }
  }
  if (centre)
    *centre = c;
  return r;
}

/*
** PolygonGetScaledNormal: takes (mesh, polygon, centre out, normal out); 1
** with the first-corner unit normal times 0.7071 of the bounding sphere's
** radius.  0 below 3 points (nothing written), else with the centre written:
** 0 for a zero radius, a type without a surface or a degenerate corner.
*/
int32_t PolygonGetScaledNormal(Mesh *mesh, Polygon *polygon, Vector *centre, Vector *out) {
  int32_t n = polygon ? polygon->vertexCount : 0;
  if (n < 3)
    return 0;
  double s = PolygonGetSphere(mesh, polygon, centre) * 0.7071;
  if (s == 0 || !polygon->type || !(polygon->type->flags & POLYTYPE_SURFACE))
    return 0;
  Vector p0, p1, pl, normal;
  PVPos(mesh, polygon->vertices[0], &p0);
  PVPos(mesh, polygon->vertices[1], &p1);
  PVPos(mesh, polygon->vertices[n - 1], &pl);
  if (!NormalTriangle(&normal, &p0, &p1, &pl))
    return 0;
  out->x = normal.x * s, out->y = normal.y * s, out->z = normal.z * s;
  return 1;
}

/* PolygonCornerNormal: 0 (and zeros) for an index outside 0 to n - 1 as well. */
int32_t PolygonCornerNormal(Mesh *mesh, Polygon *polygon, int32_t index, Vector *out) {
  int32_t n = polygon ? polygon->vertexCount : 0;
  if (index < 0 || index >= n || n < 1) {
    *out = {0, 0, 0};
    return 0;
  }
  Vector p, pn, pp;
  PVPos(mesh, polygon->vertices[index], &p);
  PVPos(mesh, polygon->vertices[(index + 1) % n], &pn);
  PVPos(mesh, polygon->vertices[(index + n - 1) % n], &pp);
  return NormalTriangle(out, &p, &pn, &pp);
}

/*
** PolygonAverageNormal: takes (mesh, polygon, normal out).  The normal N of
** the first corner from double positions; for a closed polygon of 4 points
** or more that is not flat (a point off the first corner's plane), the
** normalised sum of N and its unit corner normals from float positions,
** or, when a corner is reflex, of N's replacement by the normals of its ear
** triangles; turned to agree with N.  1; 0 with zeros below 3 points or for
** a degenerate first corner.  A failure of the triangulation passes to the
** caller's frame.
*/
int32_t PolygonAverageNormal(Mesh *mesh, Polygon *polygon, Vector *out) {
  *out = {0, 0, 0};
  int32_t n = polygon ? polygon->vertexCount : 0;
  if (n < 3)
    return 0;
  Vertex **pv = polygon->vertices;
  Vector p0, p1, pl, N;
  PVPos(mesh, pv[0], &p0);
  PVPos(mesh, pv[1], &p1);
  PVPos(mesh, pv[n - 1], &pl);
  if (!NormalTriangle(&N, &p0, &p1, &pl))
    return 0;
  *out = N;
  if (n == 3 || !polygon->type || !(polygon->type->flags & POLYTYPE_SURFACE))
    return 1;
  double E;
  double D = PlaneDeviation(mesh, pv, n, &p0, &N, &E);
  if (D == 0 || E == 0)
    return 1;
  Vector S = N;
  for (int32_t i = 1; i < n; i++) {
    FVector prev, cur, next;
    PVPosF(mesh, pv[i - 1], &prev);
    PVPosF(mesh, pv[i], &cur);
    PVPosF(mesh, pv[(i + 1) % n], &next);
    Vector c;
    if (!FloatCornerNormal(cur, next, prev, &c))
      continue;
    if (c.x * N.x + c.y * N.y + c.z * N.z < 0) {
      TriangleSum t = {mesh, {0, 0, 0}};
      PolygonEnumerateTriangles(mesh, polygon, AddTriangleNormal, &t);
      S = t.sum;
      break;
    }
    S.x += c.x, S.y += c.y, S.z += c.z;
  }
  Vector u;
  if (VNormalized(&u, &S)) {
    if (u.x * N.x + u.y * N.y + u.z * N.z < 0)
      u = {-u.x, -u.y, -u.z};
    *out = u;
  }
  return 1;
}

/* ---- Bounds ------------------------------------------------------------------------ */

namespace {

Vector Cross(const Vector &a, const Vector &b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

double Dot(const Vector &a, const Vector &b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

/* axes: the one-point frame around a normal; false (axes kept) without a normal. */
bool PointFrame(Mesh *mesh, Vertex *point, Vector *axes) {
  const float *f = MeshVertexGeoNormal(MeshVNValidate(mesh), mesh, point);
  if (!f)
    return false;
  FVector nf = {f[0], f[1], f[2]};
  Vector third = {f[0], f[1], f[2]}, second = {0, 0, 0};
  AxisGetVector(AxisMaxExtentF(&nf) == 1 ? 2 : 1, &second);
  axes[0] = Cross(second, third);
  axes[1] = Cross(third, axes[0]);
  axes[2] = third;
  return true;
}

/* axes: the two-point frame around the segment from a to b. */
void SegmentFrame(const Vector &a, const Vector &b, Vector *axes) {
  Vector first = {b.x - a.x, b.y - a.y, b.z - a.z};
  int k = AxisMaxExtent(&first);
  if ((&first.x)[k] < 0)
    first = {-first.x, -first.y, -first.z};
  Vector second = {0, 0, 0};
  AxisGetVector((k + 1) % 3, &second);
  axes[0] = first;
  axes[2] = Cross(first, second);
  axes[1] = Cross(axes[2], first);
}

void Widen(const float *f, double *d) { d[0] = f[0], d[1] = f[1], d[2] = f[2]; }

}  // namespace

/*
** PolygonGetBound: takes (mesh, polygon, box out); the box of the type's
** bounds operation over the cached positions.  Raises what the positions'
** validation raises.
*/
void PolygonGetBound(Mesh *mesh, Polygon *polygon, BBox *box) {
  float f[6] = {0, 0, 0, 0, 0, 0};
  PolyTypeBoundFunc bound =
      polygon && polygon->type ? (PolyTypeBoundFunc)polygon->type->bound : NULL;
  if (bound)
    bound(polygon, mesh, MeshPPValidate(mesh), f);
  memset(box, 0, sizeof *box);
  Widen(f, box->minimum);
  Widen(f + 3, box->maximum);
  BBoxSetExtent(box);
}

double PolygonGetTolerance(Mesh *mesh, Polygon *polygon) {
  BBox box;
  PolygonGetBound(mesh, polygon, &box);
  return BBoxTolerance(&box);
}

/*
** PolygonGetOrientedBound: takes (mesh, polygon, box out).  The fit reads
** the mesh positions through PolygonBoundPoints; a failure raised beneath
** (the point normal's validations) passes to the caller's frame with the
** box as far as it was written.
*/
void PolygonGetOrientedBound(Mesh *mesh, Polygon *polygon, OBBox *box) {
  memset(box, 0, sizeof *box);
  box->axis[0].x = box->axis[1].y = box->axis[2].z = 1;
  PolygonBoundRecord record;
  memset(&record, 0, sizeof record);
  record.mesh = mesh;
  record.polygon = polygon;
  int32_t k = polygon ? polygon->vertexCount : 0;
  if (!k)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  int32_t aligned = OBBoxMakeByEnum(box, PolygonBoundPoints, &record);
  if (k == 1)
    PointFrame(mesh, record.first, box->axis);
  else if (k == 2)
    SegmentFrame(record.firstPos, record.secondPos, box->axis);
  else if (!aligned) {
    BBoxSetExtent(&record.box);
    Vector d = {box->centre.x - record.box.centre[0], box->centre.y - record.box.centre[1],
                box->centre.z - record.box.centre[2]};
    Vector u = {0, 0, 0}, size = {box->extent[0], box->extent[1], box->extent[2]};
    VNormalized(&u, &d);
    if (Dot(box->axis[AxisMinExtent(&size)], u) < 0)
      for (Vector &a : box->axis)
        a = {-a.x, -a.y, -a.z};
  }
  CkptEnd();
}

/*
** PolygonGetUVCentroid: takes (mesh, polygon, map, out: u, v).  Polygons
** of smooth subdivision and multiresolution types and text polygons: the
** centre of the box of their UV outline (0 when a subdivision polygon has
** no edge curve, or a text polygon no corners); the rest: the mean of the
** corner values (a point's value in the polygon, else its own, else 0).
** 0 when a corner has no value in the map.
*/
int32_t PolygonGetUVCentroid(Mesh *mesh, Polygon *polygon, VMap *map, double *out) {
  if (!polygon || !map || !out || !VMapTestPolygon(map, polygon))
    return 0;
  uint32_t code = polygon->type ? polygon->type->code : 0;
  int32_t n = polygon->vertexCount;
  bool smooth = !SUBDGetLinearUV(mesh);
  if (code == POLYTYPE_SUBD_CODE && smooth) {
    BBox box;
    bool any = false;
    for (int32_t i = 0; i < n; i++) {
      float p[21];
      if (!SUBDGetUVEdgeBezier(mesh, map, polygon, i, p))
        continue;
      for (int32_t j = 0; j < 7; j++) {
        FVector f = {p[3 * j], p[3 * j + 1], p[3 * j + 2]};
        if (any)
          BBoxExpandF(&box, &f);
        else
          BBoxInitF(&box, &f), any = true;
      }
    }
    if (!any)
      return 0;
    out[0] = (float)((box.minimum[0] + box.maximum[0]) / 2);
    out[1] = (float)((box.minimum[1] + box.maximum[1]) / 2);
    return 1;
  }
  if (code == POLYTYPE_CODE('P', 'S', 'U', 'B') && smooth) {
    float b[6] = {0, 0, 0, 0, 0, 0};
    PSUBGetUVBBox(mesh, map, polygon, b);
    out[0] = (b[0] + b[3]) * 0.5f;
    out[1] = (b[1] + b[4]) * 0.5f;
    return 1;
  }
  if (code == POLYTYPE_CODE('T', 'E', 'X', 'T')) {
    float c[4][3];
    if (!TEXTGetUVCorners(mesh, map, polygon, c[0], c[1], c[2], c[3]))
      return 0;
    BBox box;
    for (int j = 0; j < 4; j++) {
      FVector f = {c[j][0], c[j][1], c[j][2]};
      if (j)
        BBoxExpandF(&box, &f);
      else
        BBoxInitF(&box, &f);
    }
    out[0] = (box.minimum[0] + box.maximum[0]) / 2;
    out[1] = (box.minimum[1] + box.maximum[1]) / 2;
    return 1;
  }
  double u = 0, v = 0;
  for (int32_t i = 0; i < n; i++) {
    Vertex *pt = polygon->vertices[i];
    const float *f = VMapPGet(map, pt, polygon);
    if (!f)
      f = VMapPGet(map, pt, NULL);
    if (f)
      u += f[0], v += f[1];
  }
  out[0] = n ? u / n : 0;
  out[1] = n ? v / n : 0;
  return 1;
}

/* ---- Visitors of the mesh-wide operations ------------------------------------------- */

/*
** PolygonBoundPoints: takes (record, visit, data); hands the mesh position
** of each point of the record's polygon to visit(position, data), noting
** the first two points handed out (both the first for a one-point polygon,
** over two passes) and the box of all.  0.
*/
int32_t PolygonBoundPoints(void *record, int32_t (*visit)(const Vector *, void *), void *data) {
  PolygonBoundRecord *r = (PolygonBoundRecord *)record;
  Polygon *p = r->polygon;
  for (int32_t i = 0; p && i < p->vertexCount; i++) {
    Vertex *v = p->vertices[i];
    Vector pos;
    MeshVertexPos(r->mesh, v, &pos.x);
    visit(&pos, data);
    if (r->count == 0) {
      r->first = v, r->firstPos = pos;
      BBoxInit(&r->box, &pos);
    } else {
      if (r->count == 1)
        r->second = v, r->secondPos = pos;
      BBoxExpand(&r->box, &pos);
    }
    r->count++;
  }
  return 0;
}

int32_t ElementCountVisit(void *, void *counter, void *) {
  (*(int32_t *)counter)++;
  return 0;
}

/*
** PolygonFlatVisit: takes (polygon, limit or null, mesh).  Types without a
** surface and faces below 4 points: 0; other surface types: 1; a face: 1
** when its flatness (the largest distance of a point from the first
** corner's plane over the box's largest extent, -1 for a degenerate first
** corner) is negative or above the limit, else 0.
*/
int32_t PolygonFlatVisit(Polygon *polygon, void *limit, void *meshArg) {
  Mesh *mesh = (Mesh *)meshArg;
  if (!polygon->type || !(polygon->type->flags & POLYTYPE_SURFACE))
    return 0;
  if (polygon->type->code != POLYTYPE_FACE_CODE)
    return 1;
  int32_t n = polygon->vertexCount;
  if (n < 4)
    return 0;
  double lim = limit ? *(const double *)limit : MeshFlatnessLimit();
  Vertex **pv = polygon->vertices;
  Vector p0, p1, pl, N;
  PVPos(mesh, pv[0], &p0);
  PVPos(mesh, pv[1], &p1);
  PVPos(mesh, pv[n - 1], &pl);
  double f = -1, extent;
  if (NormalTriangle(&N, &p0, &p1, &pl)) {
    f = PlaneDeviation(mesh, pv, n, &p0, &N, &extent);
    if (f != 0)
      f /= extent;
  }
  return f >= 0 && f <= lim ? 0 : 1;
}

int32_t PolygonDeleteVisit(Polygon *polygon, void *mesh, void *counter) {
  MeshFreePolygon((Mesh *)mesh, polygon);
  if (counter)
    (*(int32_t *)counter)++;
  return 0;
}

int32_t VertexDeleteVisit(Vertex *vertex, void *mesh, void *) {
  MeshFreeVertex((Mesh *)mesh, vertex);
  return 0;
}
