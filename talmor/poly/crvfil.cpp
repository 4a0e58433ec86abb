/*
** Curve-fill polygons: a polygon filling the area that closed curves
** enclose.  Its point list holds the outlines one after the other, each
** closed by repeating its first point before the next begins (the last
** outline needs no repeat).
**
** Not yet complete: the fill itself (spans, loops and triangles) and the
** type's callbacks come with the rest of the curve-fill type; until then
** the polygon has no fill.
*/
#include <math.h>

#include <brevik/axistest.h>
#include <brevik/ckpt.h>
#include <brevik/elist.h>
#include <brevik/heap.h>

#include "mesh/meshint.h"
#include "poly/polyint.h"
#include "pvmath/pvint.h"
#include "talmor/poly.h"
#include "talmor/pvtools.h"

namespace {

const uint32_t kMaxPoints = 65535;

int32_t IsCurveType(const Polygon *p) { return p && p->type && (p->type->flags & 0x4); }
int32_t IsCurv(const Polygon *p) { return p->type->code == POLYTYPE_CODE('C', 'U', 'R', 'V'); }

/* The first and last curve points of a curve polygon (a "curve" skips its control-only ends). */
void CurveEnds(const Polygon *p, int32_t *first, int32_t *last) {
  int32_t f1 = IsCurv(p) ? (int32_t)(p->hdr.flags & 0x1) : 0;
  int32_t f2 = IsCurv(p) ? (int32_t)((p->hdr.flags >> 1) & 0x1) : 0;
  *first = f1;
  *last = (int32_t)p->vertexCount - f2 - 1;
}

struct PointList {
  Vertex **v;
  uint32_t n;
};

/*
** Adds a point unless it is none, the last one added or (unless it closes
** an outline ahead of the next one) the first of the list.
*/
void Add(PointList *list, Vertex *point, int32_t closing) {
  if (!point || list->n >= kMaxPoints)
    return;
  if (list->n && (list->v[list->n - 1] == point || (!closing && list->v[0] == point)))
    return;
  list->v[list->n++] = point;
}

void FreeEdgesArm(void *list) { EdgeFreeList((EList *)list); }
void FreeListArm(void *block) { FreeHeap(block, sizeof(Vertex *) * kMaxPoints); }

}  // namespace

extern "C" {

/*
** CrvFilCreateFromPols: takes (mesh, count, polygons); the curve polygons
** among them (types with capability 0x4) are chained end to end and their
** curve points, in each polygon's own order, become the point list of a
** new "curveFill" polygon (at most 65535 points).  The new polygon, or null
** with fewer than one polygon or three points.  Raises 0x80000002 (nothing
** is left allocated).
*/
Polygon *CrvFilCreateFromPols(Mesh *mesh, int32_t count, Polygon *const *curves) {
  if (!mesh || count < 1 || !curves)
    return NULL;
  EList edges;
  EdgeInitList(&edges);
  PointList list = {NULL, 0};
  Polygon *made = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CkptArm1(1, FreeEdgesArm, &edges);
  list.v = (Vertex **)StdAlloc(sizeof(Vertex *) * kMaxPoints);
  CkptArm1(1, FreeListArm, list.v);
  for (int32_t i = 0; i < count; i++) {
    Polygon *p = curves[i];
    if (!IsCurveType(p) || p->vertexCount < 1)
      continue;
    int32_t first, last;
    CurveEnds(p, &first, &last);
    if (last < first)
      continue;
    EdgeCreate(&edges, p, p->vertices[first], p->vertices[last], EDGE_FORWARD);
  }
  if (PVEdgeFirst(&edges))
    EdgeListConnect(&edges);
  Vertex *previousEnd = NULL;
  for (Edge *e = PVEdgeFirst(&edges); e; e = PVEdgeNext(e)) {
    Polygon *p = e->polygon;
    int32_t first, last;
    CurveEnds(p, &first, &last);
    if (previousEnd && previousEnd != p->vertices[first])
      Add(&list, previousEnd, 1);
    for (int32_t k = first; k < last; k++)
      Add(&list, p->vertices[k], 0);
    previousEnd = p->vertices[last];
  }
  if (list.n > 2)
    made = MeshNewPolygon(mesh, CFILPolyType(), list.n, list.v, 0);
  CkptEnd();
  return made;
}

/*
** CrvFilMakeUVs: takes (mesh, UV map, polygon); writes planar UVs for the
** polygon's points into the map: the points in the polygon's plane (from
** its normal), moved to the box's corner and scaled by 1 / the box's
** smaller side, so the smaller side spans 0 to 1 and the aspect ratio
** stays.  Nothing for a missing argument, a polygon without a normal or a
** box with a side of zero.  Raises 0x80000002 (values written stay).
*/
void CrvFilMakeUVs(Mesh *mesh, VMap *map, Polygon *polygon) {
  if (!mesh || !map || !polygon || !polygon->vertexCount)
    return;
  double normal[3];
  if (!PolygonGetNormal(mesh, polygon, normal))
    return;
  AxisTest plane;
  AxisTestSetFromVector(&plane, normal);
  float lo[2] = {INFINITY, INFINITY}, hi[2] = {-INFINITY, -INFINITY};
  for (uint32_t i = 0; i < polygon->vertexCount; i++) {
    float p[3], uv[2];
    MeshVertexPosF(mesh, polygon->vertices[i], p);
    AxisTestToPlaneF(&plane, p, &uv[0], &uv[1], NULL);
    for (int k = 0; k < 2; k++)
      lo[k] = fminf(lo[k], uv[k]), hi[k] = fmaxf(hi[k], uv[k]);
  }
  float side = fminf(hi[0] - lo[0], hi[1] - lo[1]);
  if (!(side > 0))
    return;
  float s = 1.0f / side;
  for (uint32_t i = 0; i < polygon->vertexCount; i++) {
    float p[3], uv[2];
    MeshVertexPosF(mesh, polygon->vertices[i], p);
    AxisTestToPlaneF(&plane, p, &uv[0], &uv[1], NULL);
    float value[2] = {(uv[0] - lo[0]) * s, (uv[1] - lo[1]) * s};
    VMapSet(map, polygon->vertices[i], value);
  }
}

}  // extern "C"
