/*
** Mesh distance to a point: the polygon nearest to a position, with the
** distance, the nearest position, the normal of the triangle holding it
** and the UV there.
**
** A one-point polygon is measured by its point, a curve (or a two-point
** polygon, or one drawn as a curve) by the polyline its type tessellates,
** a face by its triangulation, any other surface by its tessellated
** triangles.  The searches (octree nearest-first or box walk, or for a
** mesh without an item a nearest-first walk of its query tree, the box
** tree of its polygons kept as its meta-data) keep a search box around the
** point that shrinks with every better polygon, and skip polygons whose
** boxes lie no nearer than the best.
**
** Two choices the measuring makes: a polygon that yields nothing to
** measure (no segment, no triangle) is skipped rather than scored at the
** origin; with a radius, a polygon whose nearest point lies beyond the
** radius is no result even when its box meets the cube point +- radius.
**
** Threads: MeshDistanceToPoint on the main thread; MeshDistanceToPointThread
** on any (surfaces from a private tessellation).
*/
#include <math.h>
#include <string.h>

#include <brevik/avb.h>
#include <brevik/bboxops.h>
#include <brevik/boxtree.h>
#include <brevik/ckpt.h>
#include <brevik/mt.h>
#include <brevik/polytest.h>
#include <brevik/vector.h>

#include "mesh/meshint.h"
#include "pvmath/pvint.h"
#include "pvmath/pvpos.h"
#include "talmor/imesh.h"
#include "talmor/mesh.h"

namespace {

/* A distance query and the caller's radius (the query's radius shrinks). */
struct DistWalk {
  MeshQuery query;
  double limit;
  PVPolyBuf wire; /* threaded queries: curves generated as lines into buffers of the call's */
};
static_assert(offsetof(DistWalk, query) == 0, "the query leads");

/* A measured candidate. */
struct Candidate {
  double d2;
  Vector position, normal;
  double uv[2];
};

void DestroyInfoArm(void *p) { MeshPolyInfoDestroy((MeshPolyInfo *)p); }
void FreeWireArm(void *p) { PVPolyBufFree((PVPolyBuf *)p); }

void PointOf(MeshQuery *q, Vertex *v, Vector *out) {
  const float *f = q->positions ? MeshPPosition((MeshPointPositions *)q->positions, v) : NULL;
  if (f)
    *out = {f[0], f[1], f[2]};
  else
    PVPos(q->mesh, v, out);
}

inline Vector FVec(const float *f) { return {f[0], f[1], f[2]}; }
inline double Dist2(const Vector &a, const Vector &b) {
  double x = a.x - b.x, y = a.y - b.y, z = a.z - b.z;
  return x * x + y * y + z * z;
}

/* MeshDistVisitTriangle: one triangle of a face polygon against the point. */
void MeshDistVisitTriangle(void *client, Polygon *polygon, Vertex *a, Vertex *b, Vertex *c) {
  MeshQuery *q = (MeshQuery *)client;
  Vector A, B, C, nearest;
  PointOf(q, a, &A);
  PointOf(q, b, &B);
  PointOf(q, c, &C);
  double s = 0, t = 0;
  double d = DistancePointTriangle(&q->point, &A, &B, &C, &nearest, &s, &t);
  if (!(d < q->faceBest))
    return;
  q->faceBest = d;
  *q->facePositionOut = nearest;
  VCrossNormal(q->faceNormalOut, &A, &B, &C);
  if (!q->uvMap)
    return;
  q->faceUVOut[0] = q->faceUVOut[1] = 0;
  const float *ua = VMapEval(q->uvMap, a, polygon), *ub = ua ? VMapEval(q->uvMap, b, polygon) : NULL,
              *uc = ub ? VMapEval(q->uvMap, c, polygon) : NULL;
  if (!uc)
    return;
  for (int k = 0; k < 2; k++)
    q->faceUVOut[k] = (float)((1 - s - t) * ua[k] + s * ub[k] + t * uc[k]);
}

/* A segment a-b against the point: kept when nearer than the polygon's best so far. */
void MeasureSegment(MeshQuery *q, const Vector &a, const Vector &b, double *best, Candidate *c) {
  double dist;
  double p = DistancePointLineSegment(&q->point, &a, &b, &dist);
  if (p < 0) {
    p = 0;
    dist = sqrt(Dist2(q->point, a));
  } else if (p > 1) {
    p = 1;
    dist = sqrt(Dist2(q->point, b));
  }
  if (!(dist < *best))
    return;
  *best = dist;
  c->d2 = dist * dist;
  c->position = {a.x + (b.x - a.x) * p, a.y + (b.y - a.y) * p, a.z + (b.z - a.z) * p};
  c->normal = {0, 0, 0};
  c->uv[0] = q->uvMap ? p : 0;
  c->uv[1] = 0;
}

/*
** A curve of a threaded query: its drawn lines from the call's own wire
** buffer (the type's tessellation buffers are the mesh's, shared by every
** thread).
*/
bool MeasureWire(MeshQuery *q, Polygon *polygon, Candidate *c) {
  PVPolyBuf *wire = &((DistWalk *)q)->wire;
  uint32_t P = 0, V = 0;
  if (!wire->buf || !PVPolyBufGen(wire, polygon, &P, &V) || !P)
    return false;
  const int32_t *lines = (const int32_t *)AVBGrab(wire->attr[0].buffer, 0, P);
  const float *positions = (const float *)AVBGrab(wire->attr[1].buffer, 0, V);
  double best = INFINITY;
  for (uint32_t k = 0; k < P; k++) {
    uint32_t a = (uint32_t)lines[2 * k], b = (uint32_t)lines[2 * k + 1];
    if (a < V && b < V)
      MeasureSegment(q, FVec(positions + 3 * a), FVec(positions + 3 * b), &best, c);
  }
  AVBDrop(wire->attr[1].buffer);
  AVBDrop(wire->attr[0].buffer);
  return best < INFINITY;
}

/* The polygon measured into c; false when it yields nothing to measure. */
bool Measure(MeshQuery *q, Polygon *polygon, Candidate *c) {
  memset(c, 0, sizeof *c);
  PolyType *type = polygon->type;
  uint32_t n = polygon->vertexCount;
  if (!type || !n)
    return false;
  if (n == 1) {
    PointOf(q, polygon->vertices[0], &c->position);
    c->d2 = Dist2(c->position, q->point);
    return true;
  }
  if (n == 2 || !(type->flags & POLYTYPE_SURFACE) || (polygon->hdr.flags & PV_POLY_DRAWN_CURVE)) {
    if (q->threaded)
      return MeasureWire(q, polygon, c);
    if (!type->tessellate)
      return false;
    PolyTess t;
    memset(&t, 0, sizeof t);
    ((PolyTypeTessFunc)type->tessellate)(polygon, q->mesh, &t);
    if (!t.positions)
      return false;
    double best = INFINITY;
    if (t.indices && t.primSize >= 2) {
      for (int32_t k = 0; k < t.primCount; k++)
        MeasureSegment(q, FVec(t.positions + 3 * t.indices[k * t.primSize]),
                       FVec(t.positions + 3 * t.indices[k * t.primSize + 1]), &best, c);
    } else if (t.primSize == 2) {
      for (int32_t j = 1; j < t.vertexCount; j++)
        MeasureSegment(q, FVec(t.positions + 3 * (j - 1)), FVec(t.positions + 3 * j), &best, c);
    }
    return best < INFINITY;
  }
  if (type->code == MESH_CODE('F', 'A', 'C', 'E')) {
    float uv[2] = {0, 0};
    q->faceBest = INFINITY;
    q->faceUVOut = uv;
    q->facePositionOut = &c->position;
    q->faceNormalOut = &c->normal;
    if (n == 3)
      MeshDistVisitTriangle(q, polygon, polygon->vertices[0], polygon->vertices[1],
                            polygon->vertices[2]);
    else
      PolygonEnumerateTriangles(q->mesh, polygon, MeshDistVisitTriangle, q);
    c->d2 = q->faceBest;
    c->uv[0] = uv[0], c->uv[1] = uv[1];
    return q->faceBest < INFINITY;
  }
  PVTriangles tris;
  if (!PVQueryTriangles(q, polygon, 0, &tris))
    return false;
  double best = INFINITY;
  for (uint32_t k = 0; k < tris.triangleCount; k++) {
    const uint32_t *ix = tris.indices + 3 * k;
    Vector A = FVec(tris.positions + 3 * ix[0]), B = FVec(tris.positions + 3 * ix[1]),
           C = FVec(tris.positions + 3 * ix[2]), nearest;
    double s = 0, t = 0;
    double d = DistancePointTriangle(&q->point, &A, &B, &C, &nearest, &s, &t);
    if (!(d < best))
      continue;
    best = d;
    c->d2 = d;
    c->position = nearest;
    VCrossNormal(&c->normal, &A, &B, &C);
    if (tris.uvs) {
      const float *u[3] = {tris.uvs + (size_t)tris.uvDimension * ix[0],
                           tris.uvs + (size_t)tris.uvDimension * ix[1],
                           tris.uvs + (size_t)tris.uvDimension * ix[2]};
      for (int j = 0; j < 2; j++)
        c->uv[j] = (1 - s - t) * u[0][j] + s * u[1][j] + t * u[2][j];
    }
  }
  PVQueryTrianglesDone(q, &tris);
  return best < INFINITY;
}

/* The polygon's box: the octree's (boxes), else the type's bounds. */
void PolygonBox(MeshQuery *q, Polygon *polygon, BBox *box) {
  float f[6] = {0, 0, 0, 0, 0, 0};
  const float *from = q->boxes ? MeshBBGet((MeshOT *)q->boxes, polygon) : NULL;
  if (from) {
    memcpy(f, from, sizeof f);
  } else if (polygon->type && polygon->type->bound) {
    ((PolyTypeBoundFunc)polygon->type->bound)(polygon, q->mesh,
                                               (MeshPointPositions *)q->positions, f);
  }
  memset(box, 0, sizeof *box);
  for (int k = 0; k < 3; k++)
    box->minimum[k] = f[k], box->maximum[k] = f[k + 3];
  BBoxSetExtent(box);
}

/* The steps every visitor shares: cull, skip, measure, update. */
void Visit(MeshQuery *q, Polygon *polygon) {
  DistWalk *w = (DistWalk *)q;
  if (q->bestPolygon && q->best != 0) {
    BBox box;
    PolygonBox(q, polygon, &box);
    if (!BBoxTestPoint(&box, &q->point) && q->best <= BBoxDistanceToPoint(&box, &q->point))
      return;
  }
  if (polygon->hdr.marks & (q->excludeMarks | 0x8000))
    return;
  Candidate c;
  if (!Measure(q, polygon, &c))
    return;
  double dist = sqrt(Dist2(c.position, q->point));
  if (w->limit > 0 && dist > w->limit)
    return;
  if (q->bestPolygon && !(fabs(c.d2) < fabs(q->best)))
    return;
  int32_t first = q->bestPolygon == NULL;
  q->bestNormal = c.normal;
  q->bestPosition = c.position;
  q->best = c.d2;
  q->bestUV[0] = (float)c.uv[0], q->bestUV[1] = (float)c.uv[1];
  if (first || q->radius > dist) {
    BBoxInit(&q->searchBox, &q->point);
    BBoxInflate(&q->searchBox, dist);
    BBoxSetExtent(&q->searchBox);
    q->radius = dist;
  }
  q->bestPolygon = polygon;
}

bool Overlaps(const BBox &b, const float *min, const float *max) {
  for (int k = 0; k < 3; k++)
    if ((double)max[k] < b.minimum[k] || (double)min[k] > b.maximum[k])
      return false;
  return true;
}

/*
** The item-less walk's key of a box (a node's or a polygon's): its squared
** distance from the point, +infinity when it misses the search box or,
** with a best polygon, lies no nearer than it (a polygon's own cull comes
** in Visit).
*/
double DistKey(void *a, const float *box) {
  const MeshQuery *q = (const MeshQuery *)a;
  if (!Overlaps(q->searchBox, box, box + 3))
    return INFINITY;
  BBox b;
  memset(&b, 0, sizeof b);
  for (int k = 0; k < 3; k++)
    b.minimum[k] = box[k], b.maximum[k] = box[k + 3];
  double d = BBoxDistanceToPoint(&b, &q->point);
  return q->bestPolygon && d > q->best ? INFINITY : d;
}

/* MeshDistVisitElement: the element visitor of the item-less search (always goes on). */
int32_t MeshDistVisitElement(void *a, const void *element) {
  Visit((MeshQuery *)a, ((const MeshQueryElement *)element)->polygon);
  return 0;
}

struct DistArgs {
  Mesh *mesh;
  uint32_t layers, excludeMarks;
  const Vector *point;
  double radius;
  double *distanceOut;
  Vector *positionOut, *normalOut;
  VMap *uvMap;
  double *uvOut;
};

Polygon *Distance(int32_t threaded, const DistArgs &a) {
  if (!a.mesh || !a.point)
    return NULL;
  /* A point with a NaN or infinite coordinate has no nearest polygon. */
  if (!isfinite(a.point->x) || !isfinite(a.point->y) || !isfinite(a.point->z))
    return NULL;
  if (threaded && !MTSysMainThread() && MeshIsEditMode(a.mesh))
    return NULL;
  if (!threaded)
    PVCheckMainThread("MeshDistanceToPoint");
  /* Plain records only: a raise jumps over this frame. */
  DistWalk walk;
  memset(&walk, 0, sizeof walk);
  MeshQuery *q = &walk.query;
  walk.limit = a.radius;
  q->excludeMarks = a.excludeMarks;
  q->mesh = a.mesh;
  q->uvMap = a.uvMap;
  q->radius = a.radius;
  q->wantNearest = a.distanceOut;
  q->threaded = threaded;
  q->scale = {1, 1, 1};
  CineItem *item = IMeshGetItem(a.mesh, NULL);
  q->noItem = item == NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  q->positions = MeshPPValidate(a.mesh);
  if (item) {
    q->octree = MeshOTValidateItem(a.mesh, item);
    q->boxes = MeshBBValidate(a.mesh);
  }
  if (threaded || !item) {
    q->tessellation = MeshPolyInfoCreatePrivate(a.mesh, a.uvMap);
    if (!q->tessellation)
      CkptRecover((KxResult)0x80000002u);
    CkptArm1(1, DestroyInfoArm, q->tessellation);
  }
  if (threaded) {
    const uint32_t kinds[2] = {POLYVB_OUTLINE, POLYVB_POSITION};
    CkptArm1(1, FreeWireArm, &walk.wire);
    PVPolyBufInit(&walk.wire, a.mesh, POLYVB_WIRE, kinds, 2, NULL);
  }
  q->point = *a.point;
  if (a.radius > 0) {
    BBoxInit(&q->searchBox, &q->point);
    BBoxInflate(&q->searchBox, a.radius);
    BBoxSetExtent(&q->searchBox);
  } else if (item && !threaded && MeshBBGroupAVBBox(a.mesh)) {
    q->searchBox = *MeshBBGroupAVBBox(a.mesh);
  } else if (item) {
    MeshOTLayerBox((MeshOT *)q->boxes, &q->searchBox, a.layers);
  } else {
    PVQueryUseTree(q);
    if (a.radius == 0) { /* the union of the polygons' boxes */
      const float *u = ((const MeshQueryTree *)q->boxTree)->box;
      FVector lo = {u[0], u[1], u[2]}, hi = {u[3], u[4], u[5]};
      BBoxInitF(&q->searchBox, &lo);
      BBoxExpandF(&q->searchBox, &hi);
      BBoxSetExtent(&q->searchBox);
    } else {
      MeshGetBBox(a.mesh, 0, &q->searchBox);
    }
  }
  if (item && q->octree) {
    if (a.radius > 0) /* the box walk's data block {box, user} is the visitor's {searchBox, query} */
      MeshOTEnumerateBBox((MeshOT *)q->octree, a.layers, &q->searchBox, MeshDistVisitPolygon, q);
    else
      MeshOTEnumeratePoint((MeshOT *)q->octree, a.layers, &q->point, NULL, NULL, q);
  } else if (!item) {
    if (!q->boxTree)
      PVQueryUseTree(q); /* with a radius the search box is the cube about the point */
    PVQueryTreeWalk((const MeshQueryTree *)q->boxTree, q, DistKey, MeshDistVisitElement);
  }
  CkptEnd();
  if (!q->bestPolygon)
    return NULL;
  PVQueryWrite(q, a.distanceOut, sqrt(q->best), a.positionOut, a.normalOut, a.uvOut);
  return q->bestPolygon;
}

}  // namespace

/*
** MeshDistNodeTest: takes ({search box, query}, float minimum, maximum); 0
** for a box that misses the search box or lies no nearer than the best.
*/
int32_t MeshDistNodeTest(void *block, const float *min, const float *max) {
  PVDistBlock *b = (PVDistBlock *)block;
  MeshQuery *q = b->query;
  if (!Overlaps(*b->searchBox, min, max))
    return 0;
  if (!q->bestPolygon)
    return 1;
  BBox box;
  memset(&box, 0, sizeof box);
  for (int k = 0; k < 3; k++)
    box.minimum[k] = min[k], box.maximum[k] = max[k];
  if (BBoxTestPoint(&box, &q->point))
    return 1;
  return BBoxDistanceToPoint(&box, &q->point) <= q->best ? 1 : 0;
}

/* MeshDistVisitPolygon: the octree walks' visitor ({search box, query} block; always 1). */
int32_t MeshDistVisitPolygon(void *block, Polygon *polygon) {
  Visit(((PVDistBlock *)block)->query, polygon);
  return 1;
}

/*
** MeshDistanceToPoint: takes (mesh, layers, excludeMarks, point, radius,
** distance out, position out, normal out, UV map, UV out); the nearest
** polygon or null (see the header).  Arms the release of the call's
** tessellation; raises what the validations raise.
*/
Polygon *MeshDistanceToPoint(Mesh *mesh, uint32_t layers, uint32_t excludeMarks,
                             const Vector *point, double radius, double *distanceOut,
                             Vector *positionOut, Vector *normalOut, VMap *uvMap, double *uvOut) {
  DistArgs a = {mesh,      layers,    excludeMarks, point, radius, distanceOut,
                positionOut, normalOut, uvMap,        uvOut};
  return Distance(0, a);
}

/* MeshDistanceToPointThread: the same on any thread. */
Polygon *MeshDistanceToPointThread(Mesh *mesh, uint32_t layers, uint32_t excludeMarks,
                                   const Vector *point, double radius, double *distanceOut,
                                   Vector *positionOut, Vector *normalOut, VMap *uvMap,
                                   double *uvOut) {
  DistArgs a = {mesh,      layers,    excludeMarks, point, radius, distanceOut,
                positionOut, normalOut, uvMap,        uvOut};
  return Distance(1, a);
}
