/*
** Planar convex hulls of points with their payloads.
**
** Points arrive one by one; a point tree drops repeats as they come (the
** first of equal points wins).  ConvexHullDone lays 3-D points into their
** best-fit plane, takes as pivot the point of smallest v (of those the one
** of largest u), orders the others counter-clockwise around it, dropping
** every point that lies on a ray from the pivot behind a farther one, and
** runs a Graham scan into the hull list.  The list, read from its head,
** runs clockwise from the last point pushed back to the pivot.
*/
#include <math.h>
#include <string.h>

#include <algorithm>

#include <brevik/bboxops.h>
#include <brevik/ckpt.h>
#include <brevik/heap.h>
#include <brevik/planefit.h>
#include <brevik/polytest.h>
#include <brevik/vector.h>

#include "pvedit/pveditint.h"

namespace {

const float *HullPointKey(void *entry, int32_t *count) {
  *count = 3;
  return ((ConvexHullPoint *)entry)->key;
}

void ReleasePoints(ConvexHull *hull) {
  for (uint32_t i = 0; i < hull->points.count; i++)
    FreeHeap(hull->points.elements[i], sizeof(ConvexHullPoint));
  OrdFree(&hull->points);
  hull->hull = NULL;
}

/*
** Adds a point unless an equal one is held; its own frame releases a half-made record.  A point
** without a finite key (a NaN, an infinity, a coordinate beyond float range) has no place in
** the plane and is not added: held, it would count as equal to points it is not (a NaN compares
** equal within tolerance) and would turn the plane fit and the ordering to NaN.
*/
void HullAdd(ConvexHull *hull, const float *key, const double *position, double u, double v,
             void *payload) {
  if (!hull || !hull->tree || !isfinite(key[0]) || !isfinite(key[1]) || !isfinite(key[2]) ||
      VerxTreeSearch(hull->tree, key, 0, NULL, NULL))
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  ConvexHullPoint *p = (ConvexHullPoint *)StdAlloc(sizeof *p);
  CkptArm2PS(0, StdFreeArm, p, sizeof *p);
  memcpy(p->key, key, sizeof p->key);
  memcpy(p->position, position, sizeof p->position);
  p->u = u;
  p->v = v;
  p->index = (int32_t)hull->points.count;
  p->payload = payload;
  /* Room first, so that once the tree holds the point the list cannot fail to. */
  OrdSetMax(&hull->points, hull->points.count + 1);
  hull->tree = VerxTreeInsert(hull->tree, p, 0);
  OrdAppend(&hull->points, p);
  CkptEnd();
}

void Add3D(ConvexHull *hull, const float *f, void *payload) {
  double position[3] = {f[0], f[1], f[2]};
  HullAdd(hull, f, position, 0.0, 0.0, payload);
  if (hull && hull->tree)
    hull->needsPlane = 1;
}

/* The projection of 3-D points: their fitted plane, else the line of two, else three points. */
void ChooseProjection(ConvexHull *hull) {
  uint32_t n = hull->points.count;
  ConvexHullPoint **pts = (ConvexHullPoint **)hull->points.elements;
  PlaneFit fit;
  PlaneFitStart(&fit);
  for (uint32_t i = 0; i < n; i++) {
    Vector p = {pts[i]->position[0], pts[i]->position[1], pts[i]->position[2]};
    PlaneFitAddPos(&fit, &p);
  }
  if (PlaneFitDone(&fit) == 1) {
    double normal[3] = {fit.normal.x, fit.normal.y, fit.normal.z};
    AxisTestSetFromVector(&hull->projection, normal);
  } else {
    const double *p0 = pts[0]->position, *p1 = pts[1]->position;
    Vector d;
    if (n == 2) {
      d = {p0[0] - p1[0], p0[1] - p1[1], p0[2] - p1[2]};
    } else {
      const double *p2 = pts[2]->position;
      Vector a = {p1[0] - p0[0], p1[1] - p0[1], p1[2] - p0[2]};
      Vector b = {p2[0] - p0[0], p2[1] - p0[1], p2[2] - p0[2]};
      d = {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
    }
    VNormalize(&d);
    if (d.x != 0.0 || d.y != 0.0 || d.z != 0.0) {
      double normal[3] = {d.x, d.y, d.z};
      AxisTestSetFromVector(&hull->projection, normal);
    }
  }
  for (uint32_t i = 0; i < n; i++) {
    Vector in = {pts[i]->position[0], pts[i]->position[1], pts[i]->position[2]}, out;
    AxisTestMultiply(&out, &hull->projection, &in);
    const double *c = &out.x;
    pts[i]->u = c[hull->projection.uAxis];
    pts[i]->v = c[hull->projection.vAxis];
  }
  hull->needsPlane = 0;
}

/*
** The order around the pivot: counter-clockwise, and of two points on one
** ray the nearer first, marked dropped (of two at one place the earlier
** one).  It only marks and never raises.
*/
int ComparePolar(ConvexHullPoint *a, ConvexHullPoint *b, const ConvexHullPoint *pivot) {
  if (a->index == b->index)
    return 0;
  double au = a->u - pivot->u, av = a->v - pivot->v;
  double bu = b->u - pivot->u, bv = b->v - pivot->v;
  double cross = au * bv - bu * av;
  if (cross > 0.0)
    return -1;
  if (cross < 0.0)
    return 1;
  if (fabs(au) < fabs(bu) || fabs(av) < fabs(bv)) {
    a->dropped = 1;
    return -1;
  }
  if (fabs(au) > fabs(bu) || fabs(av) > fabs(bv)) {
    b->dropped = 1;
    return 1;
  }
  (a->index < b->index ? a : b)->dropped = 1;
  return 0;
}

void Push(ConvexHull *hull, ConvexHullPoint *p) {
  p->prev = NULL;
  p->next = hull->hull;
  if (hull->hull)
    hull->hull->prev = p;
  hull->hull = p;
}

void Pop(ConvexHull *hull) {
  ConvexHullPoint *t = hull->hull;
  hull->hull = t->next;
  if (hull->hull)
    hull->hull->prev = NULL;
  t->next = t->prev = NULL;
}

}  // namespace

/*
** ConvexHullCreate: a new empty hull: projection on axis 2, no search tree;
** null without memory.  Raises nothing.
*/
ConvexHull *ConvexHullCreate(void) {
  ConvexHull *hull = (ConvexHull *)AllocHeap(sizeof *hull);
  if (!hull)
    return NULL;
  memset(hull, 0, sizeof *hull);
  AxisTestSet(&hull->projection, 2);
  return hull;
}

/*
** ConvexHullStart: takes (hull); releases every point and the search tree,
** resets the projection and the plane flag, and makes an empty search
** tree.  Raises 0x80000002 from the tree's leaf (the hull then has none).
*/
void ConvexHullStart(ConvexHull *hull) {
  if (!hull)
    return;
  ReleasePoints(hull);
  VerxTreeFree(hull->tree);
  hull->tree = NULL;
  AxisTestSet(&hull->projection, 2);
  hull->needsPlane = 0;
  hull->tree = VerxTreeNewLeaf(HullPointKey);
}

/* ConvexHullAppend: takes (hull, x, y, payload); raises 0x80000002 (point not added). */
void ConvexHullAppend(ConvexHull *hull, double x, double y, void *payload) {
  float key[3] = {(float)x, (float)y, 0.0f};
  double position[3] = {x, y, 0.0};
  HullAdd(hull, key, position, x, y, payload);
}

/* ConvexHullAppendPos: takes (hull, double position[3], payload); raises as ConvexHullAppend. */
void ConvexHullAppendPos(ConvexHull *hull, const double *position, void *payload) {
  float f[3] = {(float)position[0], (float)position[1], (float)position[2]};
  Add3D(hull, f, payload);
}

/* ConvexHullAppendPosF: takes (hull, float position[3], payload); raises as ConvexHullAppend. */
void ConvexHullAppendPosF(ConvexHull *hull, const float *position, void *payload) {
  Add3D(hull, position, payload);
}

/*
** ConvexHullDone: takes (hull); frees the search tree and builds the hull
** list; 1, or 0 with fewer than two points (the list as it was).  Raises
** nothing.
*/
int32_t ConvexHullDone(ConvexHull *hull) {
  if (!hull)
    return 0;
  VerxTreeFree(hull->tree);
  hull->tree = NULL;
  uint32_t n = hull->points.count;
  if (n < 2)
    return 0;
  if (hull->needsPlane)
    ChooseProjection(hull);
  ConvexHullPoint **pts = (ConvexHullPoint **)hull->points.elements;
  uint32_t pivot = 0;
  for (uint32_t i = 1; i < n; i++)
    if (pts[i]->v < pts[pivot]->v || (pts[i]->v == pts[pivot]->v && pts[i]->u > pts[pivot]->u))
      pivot = i;
  std::swap(pts[0], pts[pivot]);
  const ConvexHullPoint *p0 = pts[0];
  /* A merge sort: every access stays in range whatever the comparison answers, and two points
  ** that end next to each other on one ray are compared directly. */
  std::stable_sort(pts + 1, pts + n, [p0](ConvexHullPoint *a, ConvexHullPoint *b) {
    return ComparePolar(a, b, p0) < 0;
  });
  /* Two points that the projection lays on one place (within tolerance): no comparison met them,
  ** so the later one is kept as for any repeat. */
  if (n == 2) {
    double a[2] = {pts[0]->u, pts[0]->v}, b[2] = {pts[1]->u, pts[1]->v};
    if (DVecEqual(a, b, 2)) {
      if (pts[0]->index < pts[1]->index)
        std::swap(pts[0], pts[1]);
      pts[1]->dropped = 1;
    }
  }
  uint32_t kept = 0;
  for (uint32_t i = 0; i < n; i++) {
    if (pts[i]->dropped)
      FreeHeap(pts[i], sizeof(ConvexHullPoint));
    else
      pts[kept++] = pts[i];
  }
  hull->points.count = kept;
  hull->hull = NULL;
  Push(hull, pts[0]);
  uint32_t depth = 1;
  if (kept > 1) {
    Push(hull, pts[1]);
    depth = 2;
  }
  for (uint32_t i = 2; i < kept; i++) {
    ConvexHullPoint *c = pts[i];
    for (;;) {
      if (depth < 2) {
        Push(hull, c);
        depth++;
        break;
      }
      ConvexHullPoint *t = hull->hull, *s = t->next;
      double turn = (c->v - s->v) * (t->u - s->u) - (t->v - s->v) * (c->u - s->u);
      if (turn > 0.0) {
        Push(hull, c);
        depth++;
        break;
      }
      Pop(hull);
      depth--;
    }
  }
  return 1;
}

/*
** ConvexHullGetBBox: takes (hull, box); the box of the hull points'
** (u, v, 0) with its extent; the number of hull points (0: the box's
** extent refreshed only).
*/
int32_t ConvexHullGetBBox(ConvexHull *hull, BBox *box) {
  int32_t n = 0;
  for (ConvexHullPoint *p = hull ? hull->hull : NULL; p; p = p->next, n++) {
    Vector q = {p->u, p->v, 0.0};
    if (n)
      BBoxExpand(box, &q);
    else
      BBoxInit(box, &q);
  }
  BBoxSetExtent(box);
  return n;
}

/* ConvexHullGetArea: takes (hull); the hull polygon's area, 0 below three hull points. */
double ConvexHullGetArea(ConvexHull *hull) {
  if (!hull || !hull->hull || !hull->hull->next)
    return 0.0;
  const ConvexHullPoint *c = hull->hull, *prev = c->next;
  double area = 0.0;
  for (const ConvexHullPoint *p = prev->next; p; prev = p, p = p->next)
    area += fabs(AreaTriangle2D(c->u, c->v, prev->u, prev->v, p->u, p->v));
  return area;
}

/*
** ConvexHullFromVertices: takes (axis test, mesh, count, points); a
** finished hull of the points in the axis test's plane.  Out of memory
** (0x80000002) frees the hull and passes to the caller's frame (null when
** no frame takes it).
*/
ConvexHull *ConvexHullFromVertices(const AxisTest *axis, Mesh *mesh, uint32_t count,
                                   Vertex *const *vertices) {
  ConvexHull *hull = ConvexHullCreate();
  if (!hull)
    CkptRecover(KXe_OUTOFMEMORY);
  if (CKPT_BEGIN()) {
    ConvexHullDestroy(hull);
    CkptPropagate();
    return NULL;
  }
  ConvexHullStart(hull);
  for (uint32_t i = 0; i < count; i++) {
    const float *f = MeshVertexPosV(mesh, vertices[i]);
    if (!f)
      continue;
    FVector in = {f[0], f[1], f[2]}, out;
    AxisTestMultiplyF(&out, axis, &in);
    const float *c = &out.x;
    ConvexHullAppend(hull, c[axis->uAxis], c[axis->vAxis], vertices[i]);
  }
  ConvexHullDone(hull);
  CkptEnd();
  return hull;
}

/* ConvexHullDestroy: takes (hull or null); frees the search tree, every point and the hull. */
void ConvexHullDestroy(ConvexHull *hull) {
  if (!hull)
    return;
  ReleasePoints(hull);
  VerxTreeFree(hull->tree);
  FreeHeap(hull, sizeof *hull);
}
