/*
** Mesh ray hit tests: which polygon a ray or a line meets, through the
** polygons' tessellated triangles.
**
** A mesh with an item is searched through its octree, a mesh without one
** through its polygons filed for the call (also used by the distance
** queries): one ray scans their boxes, a batch builds their box tree once.
** The tree walks enter nearer boxes first, and every search, once a
** polygon is hit, skips the boxes that lie wholly beyond the best |t|.  A
** polygon's hit is its nearest triangle hit that the query accepts (t >= 0
** for a ray, any t for a line).
**
** A line through a mesh without an item meets the polygons behind the
** origin as well as those in front, as it does through the octree.
**
** Threads: MeshHitTestByRay and MeshHitTestByRayBatch on the main thread
** (process-wide tessellation scratch and hit-test cache);
** MeshHitTestByRayThread on any, reading only its tessellation.
*/
#include <math.h>
#include <string.h>

#include <brevik/bboxops.h>
#include <brevik/boxtree.h>
#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/heap.h>
#include <brevik/mt.h>
#include <brevik/umath.h>

#include "mesh/meshint.h"
#include "pvmath/pvint.h"
#include "talmor/imesh.h"
#include "talmor/mesh.h"

void PVCheckMainThread(const char *what) {
#ifndef NDEBUG
  if (!MTSysMainThread())
    DBLprintf(1, "#[fail] <%s>:%d %s %s\n", "pvmath", __LINE__, what, "off the main thread");
#else
  (void)what;
#endif
}

namespace {

void FreeElementsArm(void *p, size_t size) { FreeHeap(p, size); }
void DestroyTreeArm(void *p) { BoxTreeDestroy((BoxTree *)p); }
void DestroyInfoArm(void *p) { MeshPolyInfoDestroy((MeshPolyInfo *)p); }

/* MeshQueryElementBound: the box tree's bound callback (the element's float box). */
float *MeshQueryElementBound(void *, const void *element, float *) {
  return ((MeshQueryElement *)element)->box;
}

/* MeshQueryAddElement: files a polygon without the "hide" mark in the query's box tree (with
** unite non-null, its box joins the search box). */
int32_t MeshQueryAddElement(Polygon *polygon, void *data, void *unite) {
  MeshQuery *q = (MeshQuery *)data;
  if ((polygon->hdr.marks & 0x8000) || q->elementCount >= (int32_t)MeshNumPols(q->mesh))
    return 0;
  MeshQueryElement *e = &q->elements[q->elementCount];
  e->polygon = polygon;
  memset(e->box, 0, sizeof e->box);
  if (polygon->type && polygon->type->bound)
    ((PolyTypeBoundFunc)polygon->type->bound)(polygon, q->mesh,
                                               (MeshPointPositions *)q->positions, e->box);
  if (q->radius == 0 && unite) {
    FVector lo = {e->box[0], e->box[1], e->box[2]}, hi = {e->box[3], e->box[4], e->box[5]};
    if (q->elementCount == 0)
      BBoxInitF(&q->searchBox, &lo);
    else
      BBoxExpandF(&q->searchBox, &lo);
    BBoxExpandF(&q->searchBox, &hi);
    BBoxSetExtent(&q->searchBox);
  }
  BoxTreeAddElement((BoxTree *)q->boxTree, e);
  q->elementCount++;
  return 0;
}

/* ---- The search --------------------------------------------------------------------------- */

/* What a hit walk's tests and visitors share: the query and the ray's shape (farT the cut). */
struct HitWalk {
  OTShape shape;
  MeshQuery *query;
  int32_t nearest; /* the nearest hit is wanted (a distance output, or a batch record) */
};

/*
** Takes a single ray's hit of polygon into the query when it is better
** (|t| strictly nearer, t >= 0 for a ray); 1 when it was taken.
*/
int32_t TakeHit(HitWalk *w, Polygon *polygon) {
  MeshQuery *q = w->query;
  double t;
  Vector hp, n;
  float uv[2] = {0, 0};
  if (!PolygonIntersectTessellated(q, polygon, &t, &hp, &n, uv, NULL, 0))
    return 0;
  if (q->bestPolygon && !(fabs(q->best) > fabs(t)))
    return 0;
  if (q->forwardOnly && t < 0)
    return 0;
  q->bestPolygon = polygon;
  q->bestNormal = n;
  q->best = t;
  q->bestUV[0] = uv[0], q->bestUV[1] = uv[1];
  w->shape.farT = fabs(t);
  return 1;
}

/* MeshHitVisitPolygon: the octree walks' visitor (1 goes on, 0 ends the node). */
int32_t MeshHitVisitPolygon(void *data, Polygon *polygon) {
  HitWalk *w = (HitWalk *)data;
  MeshQuery *q = w->query;
  if (polygon->hdr.marks & (q->excludeMarks | 0x8000))
    return 1;
  if (w->shape.rays) {
    PolygonIntersectTessellated(q, polygon, NULL, NULL, NULL, NULL, w->shape.rays,
                                w->shape.rayCount);
    return 1;
  }
  if (!TakeHit(w, polygon))
    return 1;
  return w->nearest ? 1 : 0;
}

/* The ray's (line's) part in a box of the unscaled mesh, the box scaled as the triangles are. */
int32_t ElementPart(const HitWalk *w, const float *box, double *key) {
  const MeshQuery *q = w->query;
  if (!q->scaled)
    return PVRayPart(&w->shape, box, box + 3, !q->forwardOnly, key);
  const double s[3] = {q->scale.x, q->scale.y, q->scale.z};
  float scaled[6];
  for (int k = 0; k < 3; k++) {
    float a = (float)(box[k] * s[k]), b = (float)(box[k + 3] * s[k]);
    scaled[k] = a < b ? a : b;
    scaled[k + 3] = a < b ? b : a;
  }
  return PVRayPart(&w->shape, scaled, scaled + 3, !q->forwardOnly, key);
}

/* MeshHitElementTest: the box-tree test: the ray's (line's) part in the box, up to the cut. */
int32_t MeshHitElementTest(const void *a, const float *box) {
  double key;
  return ElementPart((const HitWalk *)a, box, &key);
}

/* Children nearer along the ray first. */
int32_t HitOrder(void *a, const BoxTreeChildRecord *first, const BoxTreeChildRecord *second) {
  const HitWalk *w = (const HitWalk *)a;
  double k[2] = {INFINITY, INFINITY};
  const BoxTreeChildRecord *c[2] = {first, second};
  for (int i = 0; i < 2; i++) {
    float box[6];
    for (int j = 0; j < 6; j++)
      box[j] = (float)c[i]->box[j];
    ElementPart(w, box, &k[i]);
  }
  return k[0] > k[1] ? 1 : 0;
}

/* MeshHitVisitElement: the box-tree visitor (0 goes on, 1 ends the walk). */
int32_t MeshHitVisitElement(void *a, const void *element) {
  HitWalk *w = (HitWalk *)a;
  MeshQuery *q = w->query;
  Polygon *polygon = ((const MeshQueryElement *)element)->polygon;
  if (polygon->hdr.marks & (q->excludeMarks | 0x8000))
    return 0;
  if (!TakeHit(w, polygon))
    return 0;
  return w->nearest ? 0 : 1;
}

/* The scan's visitor: the element's box test, then MeshHitVisitElement. */
int32_t MeshHitScanElement(void *a, const void *element) {
  if (!MeshHitElementTest(a, ((const MeshQueryElement *)element)->box))
    return 0;
  return MeshHitVisitElement(a, element);
}

/*
** The item-less search of one ray over the filed box tree.  A single ray
** scans the elements' boxes (building the tree would cost more than the
** ray); a batch builds it once and walks it nearest first for each ray.
*/
void SearchElements(HitWalk *w, int32_t batch) {
  MeshQuery *q = w->query;
  PVOTShapeInit(&w->shape, &q->origin, &q->direction, NULL, NULL);
  BoxTree *tree = (BoxTree *)w->query->boxTree;
  if (batch)
    BoxTreeSortEnum(tree, w, MeshHitElementTest, MeshHitVisitElement, HitOrder);
  else
    BoxTreeEnumerate(tree, w, NULL, MeshHitScanElement);
}

/* One ray through the octree. */
void SearchOctree(HitWalk *w, uint32_t layers) {
  MeshQuery *q = w->query;
  PVOTShapeInit(&w->shape, &q->origin, &q->direction, &q->scale, NULL);
  PVOTEnumerateRayNearest((MeshOT *)q->octree, layers, &w->shape, !q->forwardOnly,
                          MeshHitVisitPolygon);
}

/* A record's hit copied out of the query after its own search. */
void TakeRecord(MeshQuery *q, MeshRayBatchRecord *r) {
  if (!q->bestPolygon)
    return;
  if (r->hitPolygon && !(fabs(q->best) < fabs(r->hitDistance)))
    return;
  r->hitPolygon = q->bestPolygon;
  r->hitNormal = q->bestNormal;
  r->hitDistance = q->best;
  r->hitUV[0] = q->bestUV[0], r->hitUV[1] = q->bestUV[1];
}

enum Variant { kMain, kThread, kBatch };

struct HitArgs {
  Mesh *mesh;
  uint32_t layers, excludeMarks;
  int32_t oneSided, forwardOnly;
  const Vector *origin, *direction, *scale;
  double *distanceOut;
  Vector *normalOut;
  VMap *uvMap;
  double *uvOut;
  MeshPolyInfo *tessellation;
  MeshRayBatchRecord *records;
  int32_t count;
};

/*
** The three operations' common body: set-up, search, results.  A failure
** inside runs the armed clean-ups (box tree, elements, a private
** tessellation) and passes on; without a frame to take it the result is
** null.
*/
Polygon *HitTest(Variant variant, const HitArgs &a) {
  if (!a.mesh)
    return NULL;
  if (variant == kBatch ? (!a.records || a.count <= 0) : (!a.origin || !a.direction))
    return NULL;
  if (variant == kThread && !MTSysMainThread() && MeshIsEditMode(a.mesh))
    return NULL;
  if (variant != kThread)
    PVCheckMainThread(variant == kBatch ? "MeshHitTestByRayBatch" : "MeshHitTestByRay");
  /* Plain records only: a raise jumps over this frame. */
  MeshQuery query;
  HitWalk walk;
  memset(&query, 0, sizeof query);
  memset(&walk, 0, sizeof walk);
  MeshQuery *q = &query;
  walk.query = q;
  q->mesh = a.mesh;
  q->excludeMarks = a.excludeMarks;
  q->oneSided = a.oneSided;
  q->forwardOnly = a.forwardOnly;
  q->uvMap = a.uvMap;
  if (variant != kBatch) {
    q->origin = *a.origin;
    q->direction = *a.direction;
  }
  q->wantNearest = variant == kBatch ? NULL : a.distanceOut;
  walk.nearest = variant == kBatch || a.distanceOut;
  q->threaded = variant == kThread;
  q->batch = variant == kBatch;
  CineItem *item = IMeshGetItem(a.mesh, NULL);
  q->noItem = item == NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  q->positions = MeshPPValidate(a.mesh);
  if (item)
    q->octree = MeshOTValidateItem(a.mesh, item);
  if (variant == kThread) {
    q->tessellation = a.tessellation;
    if (!q->tessellation) {
      q->tessellation = MeshPolyInfoCreatePrivate(a.mesh, a.uvMap);
      if (!q->tessellation)
        CkptRecover((KxResult)0x80000002u);
      CkptArm1(1, DestroyInfoArm, q->tessellation);
    }
  }
  q->scale.x = q->scale.y = q->scale.z = 1;
  if (a.scale) {
    q->scale = *a.scale;
    q->scaled = DCompare(a.scale->x, 1.0) || DCompare(a.scale->y, 1.0) ||
                DCompare(a.scale->z, 1.0);
  }
  if (!q->noItem && q->octree) {
    if (variant == kBatch && q->forwardOnly) {
      PVOTShapeInit(&walk.shape, NULL, NULL, &q->scale, NULL);
      MeshOTEnumerateRayBatch((MeshOT *)q->octree, a.layers, a.records, a.count, &q->scale,
                              [](void *data, Polygon *p) -> int32_t {
                                OTShape *s = (OTShape *)data;
                                HitWalk *w = (HitWalk *)s->user;
                                w->shape.rays = s->rays;
                                w->shape.rayCount = s->rayCount;
                                return MeshHitVisitPolygon(w, p);
                              },
                              &walk);
    } else if (variant == kBatch) {
      for (int32_t i = 0; i < a.count; i++) {
        q->origin = a.records[i].origin;
        q->direction = a.records[i].direction;
        q->bestPolygon = NULL;
        q->best = 0;
        SearchOctree(&walk, a.layers);
        TakeRecord(q, &a.records[i]);
      }
    } else {
      SearchOctree(&walk, a.layers);
    }
  } else if (q->noItem) {
    PVQueryBuildElements(q, 0);
    if (variant == kBatch) {
      for (int32_t i = 0; i < a.count; i++) {
        q->origin = a.records[i].origin;
        q->direction = a.records[i].direction;
        q->bestPolygon = NULL;
        q->best = 0;
        SearchElements(&walk, 1);
        TakeRecord(q, &a.records[i]);
      }
    } else {
      SearchElements(&walk, 0);
    }
  }
  CkptEnd();
  if (variant == kBatch || !q->bestPolygon)
    return NULL;
  PVQueryWrite(q, a.distanceOut, q->best, NULL, a.normalOut, a.uvOut);
  return q->bestPolygon;
}

}  // namespace

void PVQueryWrite(const MeshQuery *query, double *distanceOut, double distance,
                  Vector *positionOut, Vector *normalOut, double *uvOut) {
  if (distanceOut)
    *distanceOut = distance;
  if (positionOut)
    *positionOut = query->bestPosition;
  if (normalOut)
    *normalOut = query->bestNormal;
  if (uvOut) {
    uvOut[0] = query->bestUV[0];
    uvOut[1] = query->bestUV[1];
  }
}

/*
** PVQueryBuildElements: takes a query with mesh, positions and radius set;
** files every polygon without the "hide" mark in a new box tree (elements,
** boxTree, elementCount; with unite and radius 0 the search box becomes the union of
** their boxes).  The tree and the element array are freed by actions armed
** in the caller's frame when it closes.  Raises 0x80000002.
*/
void PVQueryBuildElements(MeshQuery *query, int32_t unite) {
  size_t size = (size_t)MeshNumPols(query->mesh) * sizeof(MeshQueryElement);
  query->elements = (MeshQueryElement *)StdAlloc(size ? size : sizeof(MeshQueryElement));
  CkptArm2PS(1, FreeElementsArm, query->elements, size ? size : sizeof(MeshQueryElement));
  query->boxTree = BoxTreeCreate(query, MeshQueryElementBound);
  if (!query->boxTree)
    CkptRecover((KxResult)0x80000002u);
  CkptArm1(1, DestroyTreeArm, query->boxTree);
  MeshEnumeratePols(query->mesh, 0, NULL, MeshQueryAddElement, query,
                    unite ? (void *)query : NULL, NULL);
}

/*
** MeshHitTestByRay: takes (mesh, layers, excludeMarks, oneSided,
** forwardOnly, origin, direction, scale or null, distance out, normal out,
** UV map, UV out); the polygon hit or null (see the header).  Arms the
** release of the call's box tree; raises what the validations raise.
*/
Polygon *MeshHitTestByRay(Mesh *mesh, uint32_t layers, uint32_t excludeMarks, int32_t oneSided,
                          int32_t forwardOnly, const Vector *origin, const Vector *direction,
                          const Vector *scale, double *distanceOut, Vector *normalOut,
                          VMap *uvMap, double *uvOut) {
  HitArgs a = {mesh,  layers,      excludeMarks, oneSided, forwardOnly, origin, direction, scale,
               distanceOut, normalOut, uvMap, uvOut, NULL, NULL, 0};
  return HitTest(kMain, a);
}

/*
** MeshHitTestByRayThread: the same with (tessellation or null) last; any
** thread.  Arms the destruction of a private tessellation.
*/
Polygon *MeshHitTestByRayThread(Mesh *mesh, uint32_t layers, uint32_t excludeMarks,
                                int32_t oneSided, int32_t forwardOnly, const Vector *origin,
                                const Vector *direction, const Vector *scale,
                                double *distanceOut, Vector *normalOut, VMap *uvMap,
                                double *uvOut, MeshPolyInfo *tessellation) {
  HitArgs a = {mesh,        layers,    excludeMarks, oneSided, forwardOnly,  origin, direction,
               scale,       distanceOut, normalOut, uvMap,    uvOut, tessellation, NULL, 0};
  return HitTest(kThread, a);
}

/*
** MeshHitTestByRayBatch: takes (mesh, layers, excludeMarks, oneSided,
** forwardOnly, scale or null, UV map, records, count); null, the results
** in the records.  Main thread.
*/
Polygon *MeshHitTestByRayBatch(Mesh *mesh, uint32_t layers, uint32_t excludeMarks,
                               int32_t oneSided, int32_t forwardOnly, const Vector *scale,
                               VMap *uvMap, MeshRayBatchRecord *records, int32_t count) {
  HitArgs a = {mesh, layers, excludeMarks, oneSided, forwardOnly, NULL,    NULL, scale,
               NULL, NULL,   uvMap,        NULL,     NULL,        records, count};
  return HitTest(kBatch, a);
}
