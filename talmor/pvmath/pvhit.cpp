/*
** Mesh ray hit tests: which polygon a ray or a line meets, through the
** polygons' tessellated triangles.
**
** A mesh with an item is searched through its octree, a mesh without one
** through its query tree (also used by the distance queries): its polygons
** in a box tree kept as the mesh's meta-data, filed again after a change of
** the mesh.  The tree walks enter nearer boxes first, and every search, once a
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

void DestroyInfoArm(void *p) { MeshPolyInfoDestroy((MeshPolyInfo *)p); }

/* ---- The item-less queries' tree (kind "queryTree") ---------------------------------------- */

/* The tree's bounds callback: the element's float box. */
float *QueryElementBound(void *, const void *element, float *) {
  return ((MeshQueryElement *)element)->box;
}

void QTClear(MeshQueryTree *t) {
  if (t->tree)
    BoxTreeDestroy(t->tree);
  if (t->elements)
    FreeHeap(t->elements, sizeof(MeshQueryElement) * (size_t)t->room);
  memset(t, 0, sizeof *t);
}

void *QTCreate(Mesh *) { return StdAlloc(sizeof(MeshQueryTree)); }

void QTFree(void *data) {
  QTClear((MeshQueryTree *)data);
  FreeHeap(data, sizeof(MeshQueryTree));
}

struct Filing {
  MeshQueryTree *t;
  Mesh *mesh;
  MeshPointPositions *positions;
};

/* Files one polygon with the box its type gives (zero without a bounds operation). */
int32_t FileElement(Polygon *polygon, void *data, void *) {
  Filing *f = (Filing *)data;
  MeshQueryTree *t = f->t;
  if (t->count >= t->room)
    return 0;
  MeshQueryElement *e = &t->elements[t->count];
  e->polygon = polygon;
  memset(e->box, 0, sizeof e->box);
  if (polygon->type && polygon->type->bound)
    ((PolyTypeBoundFunc)polygon->type->bound)(polygon, f->mesh, f->positions, e->box);
  for (int k = 0; k < 3; k++) {
    t->box[k] = t->count ? fminf(t->box[k], e->box[k]) : e->box[k];
    t->box[k + 3] = t->count ? fmaxf(t->box[k + 3], e->box[k + 3]) : e->box[k + 3];
  }
  BoxTreeAddElement(t->tree, e);
  t->count++;
  return 0;
}

/*
** The kind's validate: (tree, mesh, bits) 1, every polygon filed afresh.
** Raises 0x80000002 (what was made stays recorded for the next clear).
*/
int32_t QTValidate(void *data, Mesh *mesh, uint32_t) {
  MeshQueryTree *t = (MeshQueryTree *)data;
  QTClear(t);
  Filing f = {t, mesh, MeshPPValidate(mesh)};
  int32_t n = (int32_t)MeshNumPols(mesh);
  t->elements = (MeshQueryElement *)StdAlloc(sizeof(MeshQueryElement) * (size_t)(n ? n : 1));
  t->room = n ? n : 1;
  t->tree = BoxTreeCreate(t, QueryElementBound);
  if (!t->tree)
    CkptRecover((KxResult)0x80000002u);
  MeshEnumeratePols(mesh, 0, NULL, FileElement, &f, NULL, NULL);
  return 1;
}

int32_t WalkNode(const BoxTreeNode *node, void *a, double (*key)(void *, const float *),
                 BoxTreeVisitFn visit) {
  for (void *e = node->elements; e; e = ((MeshQueryElement *)e)->link)
    if (key(a, ((MeshQueryElement *)e)->box) < INFINITY)
      if (int32_t r = visit(a, e))
        return r;
  if (node->childCount < 1)
    return 0;
  struct Child {
    double key;
    const BoxTreeNode *node;
  } order[8];
  int32_t n = 0;
  for (int i = 0; i < 8; i++) {
    const BoxTreeNode *c = node->child[i];
    double k = c ? key(a, c->box) : INFINITY;
    if (!(k < INFINITY))
      continue;
    int32_t j = n++;
    for (; j > 0 && order[j - 1].key > k; j--)
      order[j] = order[j - 1];
    order[j] = {k, c};
  }
  for (int32_t i = 0; i < n; i++)
    if (key(a, order[i].node->box) < INFINITY)
      if (int32_t r = WalkNode(order[i].node, a, key, visit))
        return r;
  return 0;
}

}  // namespace

const MeshMetaCallbacks kPVQueryTree = {QTCreate, QTFree, QTValidate, NULL, 0};

MeshQueryTree *PVQueryTreeValidate(Mesh *mesh) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  MeshQueryTree *t = (MeshQueryTree *)MeshMetaValidate(gPVKinds.queryTree, mesh);
  if (!t)
    CkptRecover((KxResult)0x80000002u);
  BoxTreeValidate(t->tree);
  CkptEnd();
  return t;
}

int32_t PVQueryTreeWalk(const MeshQueryTree *tree, void *a, double (*key)(void *, const float *),
                        BoxTreeVisitFn visit) {
  if (!tree || !tree->tree || !tree->count)
    return 0;
  const BoxTreeNode *root = &tree->tree->root;
  return key(a, root->box) < INFINITY ? WalkNode(root, a, key, visit) : 0;
}

namespace {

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

/* The walk's key of a box: where the ray (line) enters it, +infinity when it misses it or
** enters beyond the cut. */
double HitKey(void *a, const float *box) {
  double key;
  return ElementPart((const HitWalk *)a, box, &key) ? key : INFINITY;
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

/* The item-less search of one ray: the mesh's query tree, nearer boxes first. */
void SearchElements(HitWalk *w) {
  MeshQuery *q = w->query;
  PVOTShapeInit(&w->shape, &q->origin, &q->direction, NULL, NULL);
  PVQueryTreeWalk((const MeshQueryTree *)q->boxTree, w, HitKey, MeshHitVisitElement);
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
** inside runs the armed clean-ups (a private tessellation) and passes on; without a frame to take it the result is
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
    PVQueryUseTree(q);
    if (variant == kBatch) {
      for (int32_t i = 0; i < a.count; i++) {
        q->origin = a.records[i].origin;
        q->direction = a.records[i].direction;
        q->bestPolygon = NULL;
        q->best = 0;
        SearchElements(&walk);
        TakeRecord(q, &a.records[i]);
      }
    } else {
      SearchElements(&walk);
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
** PVQueryUseTree: takes a query with its mesh set; its boxTree, elements
** and elementCount become the mesh's query tree (validated, built).
** Raises 0x80000002.
*/
void PVQueryUseTree(MeshQuery *query) {
  MeshQueryTree *t = PVQueryTreeValidate(query->mesh);
  query->boxTree = t;
  query->elements = t->elements;
  query->elementCount = t->count;
}

/*
** MeshHitTestByRay: takes (mesh, layers, excludeMarks, oneSided,
** forwardOnly, origin, direction, scale or null, distance out, normal out,
** UV map, UV out); the polygon hit or null (see the header).  Arms the
** release of a private tessellation; raises what the validations raise.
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
