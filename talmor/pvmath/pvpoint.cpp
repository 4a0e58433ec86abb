/*
** Normals of points and polygons: a polygon's first-corner normal and its
** corner normal at a point; the normal of a point from the corner normals
** of its polygons, an area-weighted smooth normal and the limit normal on
** a subdivision surface; the position and UV at which a point appears on
** the final surface.
**
** Corner normals read the double positions of the mesh passed in.  A
** degenerate corner contributes nothing; a point whose corners are all
** degenerate gets a zero normal.  The functions take no lock of their own;
** they validate the interconnect and compact its lists as its readers do.
*/
#include <math.h>

#include <brevik/ckpt.h>
#include <brevik/polytest.h>
#include <brevik/scratch.h>
#include <brevik/tempbuf.h>
#include <brevik/vector.h>

#include "talmor/poly.h"
#include "talmor/ptch.h"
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

constexpr uint32_t kPtch = POLYTYPE_CODE('P', 'T', 'C', 'H');
constexpr uint32_t kSubd = POLYTYPE_CODE('S', 'U', 'B', 'D');
constexpr uint32_t kPsub = POLYTYPE_CODE('P', 'S', 'U', 'B');
constexpr uint16_t kStopsLimit = 0x800; /* polygon flag: no limit position or normal through it */

inline uint32_t Code(const Polygon *p) { return p->type ? p->type->code : 0; }

/* The unit sum of the corner normals of the point's polygons (zero for none). */
int32_t CornerSum(Mesh *mesh, Vertex *point, Vector *sum) {
  *sum = {0, 0, 0};
  uint32_t count = 0;
  Polygon **polys = point ? MeshICPolygonList(MeshICValidate(mesh), point, &count) : NULL;
  for (uint32_t i = 0; i < count; i++) {
    Vector n;
    if (CornerAt(mesh, polys[i], point, &n))
      sum->x += n.x, sum->y += n.y, sum->z += n.z;
  }
  int32_t ok = VNormalize(sum);
  if (!ok)
    *sum = {0, 0, 0};
  return ok;
}

/* One polygon's entry of the smooth normal. */
struct SmoothEntry {
  double normal[3];
  double area;
  double angle;
  uint32_t flags; /* 0x80: done or left out */
};

void ReleaseArm(void *buffer) { TempRelease(buffer); }

/* The polygon's normal at the point: the limit normal of a subdivision type, else its corner's. */
void EntryNormal(Mesh *mesh, Polygon *p, Vertex *point, double *out) {
  int32_t k = PolygonVertexIndex(p, point);
  float f[3] = {0, 0, 0};
  if (k >= 0 && ((Code(p) == kSubd && SUBDCornerNormal(mesh, p, k, f)) ||
                 (Code(p) == kPsub && PSUBCornerNormal(mesh, p, k, f)))) {
    out[0] = f[0], out[1] = f[1], out[2] = f[2];
    return;
  }
  if (!PolygonVertexNormal(mesh, p, point, out) && !PolygonGetNormal(mesh, p, out))
    out[0] = out[1] = out[2] = 0;
}

}  // namespace

/*
** The first limit position the point's polygons give: a patch's, or with
** smooth a subdivision or multiresolution one's; with stop the search
** ends at a polygon flagged 0x800.  1 when written.
*/
int32_t PVLimitPosition(Mesh *mesh, Vertex *point, int32_t stop, int32_t smooth, float *out) {
  uint32_t count = 0;
  Polygon **polys = MeshICPolygonList(MeshICValidate(mesh), point, &count);
  for (uint32_t i = 0; i < count; i++) {
    Polygon *p = polys[i];
    if (stop && (p->hdr.flags & kStopsLimit))
      break;
    uint32_t code = Code(p);
    if ((code == kPtch && PTCHGetCorner(mesh, point, out)) ||
        (smooth && code == kSubd && SUBDGetCorner(mesh, point, out)) ||
        (smooth && code == kPsub && PSUBGetCorner(mesh, point, out)))
      return 1;
  }
  return 0;
}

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
  Vector sum;
  int32_t ok = CornerSum(mesh, point, &sum);
  Write(&sum, out);
  return ok;
}

/*
** VertexSmoothNormal: takes (mesh, point, flags, out: three doubles); the
** unit sum of the normals of the point's surface polygons of three points
** or more, polygons whose normals lie within the mesh flatness limit (an
** angle in radians; opposite normals count as parallel) counting once:
** with flag 0x1 each plane weighs its polygons' summed area, else 1.  A
** polygon's normal is its limit normal on a subdivision surface, else its
** corner normal, else its first-corner normal.  1; 0 and zeros for a point
** without polygons or a zero sum.  Raises 0x80000002 (scratch memory) and
** what the area and limit queries raise.
*/
int32_t VertexSmoothNormal(Mesh *mesh, Vertex *point, uint32_t flags, double *out) {
  if (!out)
    return 0;
  out[0] = out[1] = out[2] = 0;
  uint32_t count = 0;
  Polygon **polys = point ? MeshICPolygonList(MeshICValidate(mesh), point, &count) : NULL;
  if (!count)
    return 0;
  volatile int32_t ok = 0;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  SmoothEntry *e = (SmoothEntry *)TempAcquire(sizeof(SmoothEntry) * count);
  CkptArm1(1, ReleaseArm, e);
  double limit = MeshFlatnessLimit();
  for (uint32_t i = 0; i < count; i++) {
    Polygon *p = polys[i];
    EntryNormal(mesh, p, point, e[i].normal);
    if (flags & 0x1)
      e[i].area = PolygonArea(mesh, p, NULL);
    if (flags & 0x2)
      e[i].angle = PVert_Angle(mesh, p, point);
    e[i].flags = p->vertexCount < 3 || !p->type || !(p->type->flags & POLYTYPE_SURFACE) ? 0x80 : 0;
  }
  Vector sum = {0, 0, 0};
  for (uint32_t i = 0; i < count; i++) {
    if (e[i].flags & 0x80)
      continue;
    double w = e[i].area;
    const double *a = e[i].normal;
    for (uint32_t j = i + 1; j < count; j++) {
      if (e[j].flags & 0x80)
        continue;
      const double *b = e[j].normal;
      if (acos(fmin(1.0, fabs(a[0] * b[0] + a[1] * b[1] + a[2] * b[2]))) < limit) {
        e[j].flags |= 0x80;
        w += e[j].area;
      }
    }
    if (!(flags & 0x1))
      w = 1;
    sum.x += w * a[0], sum.y += w * a[1], sum.z += w * a[2];
    e[i].flags |= 0x80;
  }
  if (VNormalize(&sum)) {
    Write(&sum, out);
    ok = 1;
  }
  CkptEnd();
  return ok;
}

/*
** VertexCornerPosition: takes (mesh, point, out: three floats); 1 with the
** limit position of the first patch, subdivision or multiresolution
** polygon around the point that gives one (the search ends at a polygon
** flagged 0x800); else 0 with the point's "pntPos" position.
*/
int32_t VertexCornerPosition(Mesh *mesh, Vertex *point, float *out) {
  if (!point || !out)
    return 0;
  if (PVLimitPosition(mesh, point, 1, 1, out))
    return 1;
  MeshPPositionF(MeshPPValidate(mesh), point, out);
  return 0;
}

/*
** VertexPositionToProject: takes (mesh, point, out: three floats); 1 with
** a limit position as VertexCornerPosition finds it (without the 0x800
** stop; subdivision and multiresolution ones only while the instance
** root's UVs are not linear); else 0 with the point's float position.
*/
int32_t VertexPositionToProject(Mesh *mesh, Vertex *point, float *out) {
  if (!point || !out)
    return 0;
  if (PVLimitPosition(mesh, point, 0, !SUBDGetLinearUV(MeshInstRoot(mesh)), out))
    return 1;
  MeshVertexPosF(mesh, point, out);
  return 0;
}

/*
** VertexCornerNormal: takes (mesh, point, out: three floats); 1 with the
** limit normal of the first subdivision or multiresolution polygon around
** the point that gives one (polygons flagged 0x800 are passed over; the
** search ends at one that does not hold the point); else 0 with the unit
** sum of the point's corner normals (zeros for none).
*/
int32_t VertexCornerNormal(Mesh *mesh, Vertex *point, float *out) {
  if (!point || !out)
    return 0;
  uint32_t count = 0;
  Polygon **polys = MeshICPolygonList(MeshICValidate(mesh), point, &count);
  for (uint32_t i = 0; i < count; i++) {
    Polygon *p = polys[i];
    if (p->hdr.flags & kStopsLimit)
      continue;
    int32_t k = PolygonVertexIndex(p, point);
    if (!p->vertexCount || k < 0)
      break;
    if ((Code(p) == kSubd && SUBDCornerNormal(mesh, p, k, out)) ||
        (Code(p) == kPsub && PSUBCornerNormal(mesh, p, k, out)))
      return 1;
  }
  Vector sum;
  CornerSum(mesh, point, &sum);
  out[0] = (float)sum.x, out[1] = (float)sum.y, out[2] = (float)sum.z;
  return 0;
}

/*
** VertexUVPosition: takes (mesh, UV map, point, polygon or null: the
** point's first polygon, out: three doubles); 1 with (u, v, w): the limit
** UV at the point's corner of a subdivision or multiresolution polygon
** while the mesh's UVs are not linear, else the stored value (u, v, 0); 0
** when there is none, the point has no polygon, or a subdivision polygon
** does not hold the point.
*/
int32_t VertexUVPosition(Mesh *mesh, VMap *map, Vertex *point, Polygon *polygon, double *out) {
  if (!map || !point || !out)
    return 0;
  if (!polygon) {
    uint32_t count = 0;
    Polygon **polys = MeshICPolygonList(MeshICValidate(mesh), point, &count);
    if (!count)
      return 0;
    polygon = polys[0];
  }
  uint32_t code = Code(polygon);
  if ((code == kSubd || code == kPsub) && !SUBDGetLinearUV(mesh)) {
    int32_t k = PolygonVertexIndex(polygon, point);
    float f[3] = {0, 0, 0};
    if (k < 0 || !(code == kSubd ? SUBDGetUVCorner(mesh, map, polygon, k, f)
                                 : PSUBGetUVCorner(mesh, map, polygon, k, f)))
      return 0;
    out[0] = f[0], out[1] = f[1], out[2] = f[2];
    return 1;
  }
  const float *v = VMapEval(map, point, polygon);
  if (!v)
    return 0;
  out[0] = v[0], out[1] = v[1], out[2] = 0;
  return 1;
}
