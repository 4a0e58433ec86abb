/*
** Hit tests, distances and enumerations over triangle surfaces and groups,
** through each surface's hit index (a box tree over its triangles).
**
** Queries only read a built index, so many threads may query one surface;
** the nearest-first walks of the ray tests and the distance search order
** each node's children on their own stacks and leave the tree untouched.
*/
#include <float.h>
#include <math.h>
#include <string.h>

#include <brevik/bboxops.h>
#include <brevik/ckpt.h>
#include <brevik/vector.h>

#include "tsurf/tsurfint.h"

namespace {

const float *Positions(const TriSurf *s) { return TriSurfVectorData((TriSurf *)s, 0); }

void Corners(const TriSurf *s, uint32_t triangle, Vector *a, Vector *b, Vector *c) {
  const float *p = Positions(s);
  const uint32_t *t = TriSurfTriangleData((TriSurf *)s) + 3 * (size_t)triangle;
  const float *pa = p + 3 * (size_t)t[0], *pb = p + 3 * (size_t)t[1], *pc = p + 3 * (size_t)t[2];
  *a = {pa[0], pa[1], pa[2]};
  *b = {pb[0], pb[1], pb[2]};
  *c = {pc[0], pc[1], pc[2]};
}

void ToBBox(const float f[6], BBox *b) {
  for (int i = 0; i < 3; i++) {
    b->minimum[i] = f[i];
    b->maximum[i] = f[3 + i];
  }
  BBoxSetExtent(b);
}

/* ---- Rays -------------------------------------------------------------------------------- */

struct RayQuery {
  const TriSurf *surface;
  const float *positions;
  const uint32_t *indices;
  Vector origin, direction;
  double inverse[3];  /* 1 / direction, 0 where the component is 0 */
  int32_t side, mode;
  double best, u, v;
  Vector normal;
  int64_t triangle; /* -1: no hit */
};

int32_t RayBoxTest(const void *a, const float box[6]) {
  const RayQuery *q = (const RayQuery *)a;
  BBox b;
  ToBBox(box, &b);
  /* grow flat boxes a little so that rays grazing a plane's box are not lost */
  double pad = BBoxTolerance(&b);
  BBoxInflate(&b, pad);
  if (q->mode == 1)
    return BBoxRayIntersectTest(&b, &q->origin, &q->direction, 0.0, INFINITY);
  Vector hit;
  if (BBoxTestPoint(&b, &q->origin))
    return 1;
  return BBoxLineIntersect(&b, &q->origin, &q->direction, &hit);
}

/* Offers the hit of triangle k (corners A, B, C) to the query. */
void RayOffer(RayQuery *q, uint32_t k, const Vector *A, const Vector *B, const Vector *C) {
  double t, u, v;
  if (!IntersectTriangle(&q->origin, &q->direction, A, B, C, q->side, &t, &u, &v))
    return;
  if (q->mode == 1 && t < 0)
    return;
  int take = q->triangle < 0;
  if (!take) {
    switch (q->mode) {
    case 0: take = fabs(q->best) > fabs(t); break;
    case 1: take = q->best > t; break;
    case 2: take = q->best > t; break;
    default: take = 0;
    }
  }
  if (take) {
    q->best = t, q->u = u, q->v = v;
    q->triangle = k;
    VCrossNormal(&q->normal, A, B, C);
  }
}

int32_t RayVisit(void *a, const void *element) {
  RayQuery *q = (RayQuery *)a;
  uint32_t k = ((const TriElement *)element)->triangle;
  Vector A, B, C;
  Corners(q->surface, k, &A, &B, &C);
  RayOffer(q, k, &A, &B, &C);
  return 0;
}

/*
** The key of a box for the nearest-hit modes: the least distance along the
** line that the mode ranks (t >= 0 for mode 1, |t| for mode 0, t for mode
** 2) at which the line meets the box grown by its tolerance (as
** BBoxTolerance, so that rays grazing flat boxes are kept); INFINITY when
** it misses.  A box whose key exceeds the best hit so far cannot hold a
** better one: every hit lies in its triangle's box.
*/
double RayKey(const RayQuery *q, const float box[6]) {
  double big = 0;
  for (int i = 0; i < 6; i++)
    big = fmax(big, fabs((double)box[i]));
  double pad = fmax(big / 3360000.0, 1e-10);
  const double o[3] = {q->origin.x, q->origin.y, q->origin.z};
  double near = -INFINITY, far = INFINITY;
  for (int i = 0; i < 3; i++) {
    double lo = box[i] - pad, hi = box[3 + i] + pad;
    if (q->inverse[i] == 0) {
      if (o[i] < lo || o[i] > hi)
        return INFINITY;
      continue;
    }
    double t0 = (lo - o[i]) * q->inverse[i], t1 = (hi - o[i]) * q->inverse[i];
    if (t0 > t1) {
      double x = t0;
      t0 = t1, t1 = x;
    }
    near = fmax(near, t0);
    far = fmin(far, t1);
  }
  if (near > far)
    return INFINITY;
  switch (q->mode) {
  case 1: return far < 0 ? INFINITY : fmax(near, 0.0);
  case 0: return near > 0 ? near : (far < 0 ? -far : 0.0);
  default: return near;
  }
}

/* The bound a key must not exceed to hold a better hit than the best so
** far: every finite key before the first hit (a miss's key is INFINITY). */
double RayBound(const RayQuery *q) {
  if (q->triangle < 0)
    return DBL_MAX;
  return q->mode == 0 ? fabs(q->best) : q->best;
}

/*
** Nearest-first walk of a built tree for the nearest-hit modes: each node's
** own triangles, then its children by key, on a stack of the query's own
** (the tree is only read).  Boxes beyond the best hit so far are skipped.
*/
void WalkRay(BoxTree *tree, RayQuery *q) {
  struct Entry {
    BoxTreeNode *node;
    double key;
  };
  /* a node pushes at most 8 children and the tree is at most 100 deep */
  Entry stack[8 * 101 + 1];
  int top = 0;
  double rootKey = RayKey(q, tree->root.box);
  if (rootKey > RayBound(q))
    return;
  stack[top++] = {&tree->root, rootKey};
  while (top > 0) {
    Entry e = stack[--top];
    if (e.key > RayBound(q))
      continue;
    BoxTreeNode *node = e.node;
    for (void *el = node->elements; el; el = *(void **)el) {
      uint32_t k = ((const TriElement *)el)->triangle;
      Vector A, B, C;
      const uint32_t *t = q->indices + 3 * (size_t)k;
      const float *pa = q->positions + 3 * (size_t)t[0], *pb = q->positions + 3 * (size_t)t[1],
                  *pc = q->positions + 3 * (size_t)t[2];
      float box[6];
      for (int i = 0; i < 3; i++) {
        box[i] = fminf(pa[i], fminf(pb[i], pc[i]));
        box[3 + i] = fmaxf(pa[i], fmaxf(pb[i], pc[i]));
      }
      if (RayKey(q, box) > RayBound(q))
        continue;
      A = {pa[0], pa[1], pa[2]};
      B = {pb[0], pb[1], pb[2]};
      C = {pc[0], pc[1], pc[2]};
      RayOffer(q, k, &A, &B, &C);
    }
    if (node->childCount < 1)
      continue;
    /* the children, farthest first onto the stack so that the nearest is taken next */
    Entry kids[8];
    int n = 0;
    double bound = RayBound(q);
    for (int i = 0; i < 8; i++) {
      BoxTreeNode *c = node->child[i];
      if (!c)
        continue;
      double key = RayKey(q, c->box);
      if (key > bound)
        continue;
      int j = n++;
      while (j > 0 && kids[j - 1].key < key) {
        kids[j] = kids[j - 1];
        j--;
      }
      kids[j] = {c, key};
    }
    for (int i = 0; i < n; i++)
      stack[top++] = kids[i];
  }
}

/* ---- Distances --------------------------------------------------------------------------- */

struct PointQuery {
  const TriSurf *surface;
  Vector point;
  double best2, u, v, radius;
  Vector normal, closest;
  int64_t triangle;
  BBox search;
};

void CubeAround(BBox *b, const Vector *p, double half) {
  BBoxInit(b, p);
  BBoxInflate(b, half);
  BBoxSetExtent(b);
}

int32_t PointBoxTest(const void *a, const float box[6]) {
  const PointQuery *q = (const PointQuery *)a;
  for (int i = 0; i < 3; i++)
    if (box[i] > q->search.maximum[i] || box[3 + i] < q->search.minimum[i])
      return 0;
  if (q->triangle < 0)
    return 1;
  BBox b;
  ToBBox(box, &b);
  if (BBoxTestPoint(&b, &q->point))
    return 1;
  return BBoxDistanceToPoint(&b, &q->point) <= q->best2;
}

int32_t PointVisit(void *a, const void *element) {
  PointQuery *q = (PointQuery *)a;
  uint32_t k = ((const TriElement *)element)->triangle;
  Vector A, B, C, c;
  Corners(q->surface, k, &A, &B, &C);
  double s, t;
  double d2 = DistancePointTriangle(&q->point, &A, &B, &C, &c, &s, &t);
  if (q->triangle >= 0 && !(fabs(q->best2) > fabs(d2)))
    return 0;
  int first = q->triangle < 0;
  q->closest = c, q->best2 = d2, q->u = s, q->v = t;
  VCrossNormal(&q->normal, &A, &B, &C);
  double dx = c.x - q->point.x, dy = c.y - q->point.y, dz = c.z - q->point.z;
  double e = sqrt(dx * dx + dy * dy + dz * dz);
  if (first || q->radius > e) {
    CubeAround(&q->search, &q->point, e);
    q->radius = e;
  }
  q->triangle = k;
  return 0;
}

double NodeDistance(const PointQuery *q, const float box[6]) {
  BBox b;
  ToBBox(box, &b);
  return BBoxDistanceToPoint(&b, &q->point);
}

/* Nearest-first walk of a built tree: each node's elements, then its
** children by their boxes' distance to the point. */
void WalkNearest(BoxTree *tree, BoxTreeNode *node, PointQuery *q) {
  if (!PointBoxTest(q, node->box))
    return;
  for (void *e = node->elements; e; e = *(void **)e) {
    float box[6];
    TriSurf_TriangleBox(q->surface, ((const TriElement *)e)->triangle, box);
    if (PointBoxTest(q, box))
      PointVisit(q, e);
  }
  if (node->childCount < 1)
    return;
  BoxTreeNode *kids[8];
  double dist[8];
  int n = 0;
  for (int i = 0; i < 8; i++) {
    BoxTreeNode *c = node->child[i];
    if (!c)
      continue;
    double d = NodeDistance(q, c->box);
    int j = n++;
    while (j > 0 && dist[j - 1] > d) {
      kids[j] = kids[j - 1], dist[j] = dist[j - 1];
      j--;
    }
    kids[j] = c, dist[j] = d;
  }
  for (int i = 0; i < n; i++)
    WalkNearest(tree, kids[i], q);
}

struct EnumQuery {
  TriBoxTestFunc test;
  TriVisitFunc visit;
  void *data;
  TriSurf *surface;
  int32_t result;
};

int32_t EnumBoxTest(const void *a, const float box[6]) {
  const EnumQuery *q = (const EnumQuery *)a;
  return q->test ? q->test(q->data, box, box + 3) != 0 : 1;
}

int32_t EnumVisit(void *a, const void *element) {
  EnumQuery *q = (EnumQuery *)a;
  uint32_t k = ((const TriElement *)element)->triangle;
  const float *p = Positions(q->surface);
  const uint32_t *t = TriSurfTriangleData(q->surface) + 3 * (size_t)k;
  q->result = q->visit(q->data, q->surface, k, p + 3 * (size_t)t[0], p + 3 * (size_t)t[1],
                       p + 3 * (size_t)t[2]);
  return q->result;
}

void CopyVector(double out[3], const Vector &v) {
  if (out)
    out[0] = v.x, out[1] = v.y, out[2] = v.z;
}

}  // namespace

/* TriSurfHitTestByRay: see tsurf.h.  Raises 0x80000002 while building the index. */
int32_t TriSurfHitTestByRay(TriSurf *surface, int32_t side, int32_t mode, const double origin[3],
                            const double direction[3], uint32_t *triangle, double *distance,
                            double *u, double *v, double normal[3]) {
  BoxTree *tree = TriSurf_HitIndex(surface);
  if (!tree)
    return 0;
  RayQuery q;
  memset(&q, 0, sizeof q);
  q.surface = surface;
  q.origin = {origin[0], origin[1], origin[2]};
  q.direction = {direction[0], direction[1], direction[2]};
  q.side = side, q.mode = mode, q.triangle = -1;
  if ((mode == 0 || mode == 1 || mode == 2) && __atomic_load_n(&tree->valid, __ATOMIC_ACQUIRE)) {
    q.positions = Positions(surface);
    q.indices = TriSurfTriangleData(surface);
    for (int i = 0; i < 3; i++)
      q.inverse[i] = direction[i] != 0 ? 1.0 / direction[i] : 0.0;
    WalkRay(tree, &q);
  } else {
    /* other modes keep the first hit in the tree's order */
    BoxTreeEnumerate(tree, &q, RayBoxTest, RayVisit);
  }
  if (q.triangle < 0)
    return 0;
  if (triangle)
    *triangle = (uint32_t)q.triangle;
  if (distance)
    *distance = q.best;
  if (u)
    *u = q.u;
  if (v)
    *v = q.v;
  CopyVector(normal, q.normal);
  return 1;
}

int32_t TriGroupHitTestByRayF(TriGroup *group, int32_t side, int32_t mode, const double origin[3],
                              const double direction[3], TriSurf **surface, uint32_t *triangle,
                              double *distance, double *u, double *v, double normal[3],
                              TriSurfFilterFunc filter, void *filterData) {
  int found = 0;
  TriSurf *bs = NULL;
  uint32_t bt = 0;
  double bd = 0, bu = 0, bv = 0, bn[3] = {0, 0, 0};
  for (int32_t i = 0, n = TriGroupCount(group); i < n; i++) {
    TriSurf *s = TriGroupByIndex(group, i);
    if (filter && !filter(filterData, s))
      continue;
    uint32_t t;
    double d, su, sv, sn[3];
    if (!TriSurfHitTestByRay(s, side, mode, origin, direction, &t, &d, &su, &sv, sn))
      continue;
    int take = !found || (mode == 2 ? bd > d : fabs(bd) > fabs(d));
    if (take) {
      found = 1, bs = s, bt = t, bd = d, bu = su, bv = sv;
      memcpy(bn, sn, sizeof bn);
    }
  }
  if (!found)
    return 0;
  if (surface)
    *surface = bs;
  if (triangle)
    *triangle = bt;
  if (distance)
    *distance = bd;
  if (u)
    *u = bu;
  if (v)
    *v = bv;
  if (normal)
    memcpy(normal, bn, sizeof bn);
  return 1;
}

int32_t TriGroupHitTestByRay(TriGroup *group, int32_t side, int32_t mode, const double origin[3],
                             const double direction[3], TriSurf **surface, uint32_t *triangle,
                             double *distance, double *u, double *v, double normal[3]) {
  return TriGroupHitTestByRayF(group, side, mode, origin, direction, surface, triangle, distance, u,
                               v, normal, NULL, NULL);
}

/* TriSurfDistanceToPoint: see tsurf.h.  Raises 0x80000002 while building the index. */
int32_t TriSurfDistanceToPoint(TriSurf *surface, int32_t flag, const double point[3], double radius,
                               uint32_t *triangle, double *distance, double *u, double *v,
                               double closest[3], double normal[3]) {
  (void)flag;
  BoxTree *tree = TriSurf_HitIndex(surface);
  if (!tree)
    return 0;
  PointQuery q;
  memset(&q, 0, sizeof q);
  q.surface = surface;
  q.point = {point[0], point[1], point[2]};
  q.triangle = -1;
  q.radius = radius;
  if (radius > 0) {
    CubeAround(&q.search, &q.point, radius);
    BoxTreeEnumerate(tree, &q, PointBoxTest, PointVisit);
  } else {
    q.search = *TriSurfBound(surface);
    WalkNearest(tree, &tree->root, &q);
  }
  if (q.triangle < 0)
    return 0;
  if (triangle)
    *triangle = (uint32_t)q.triangle;
  if (distance)
    *distance = sqrt(q.best2);
  if (u)
    *u = q.u;
  if (v)
    *v = q.v;
  CopyVector(closest, q.closest);
  CopyVector(normal, q.normal);
  return 1;
}

int32_t TriGroupDistanceToPoint(TriGroup *group, int32_t flag, const double point[3], double radius,
                                TriSurf **surface, uint32_t *triangle, double *distance, double *u,
                                double *v, double closest[3], double normal[3]) {
  int found = 0;
  TriSurf *bs = NULL;
  uint32_t bt = 0;
  double bd = 0, bu = 0, bv = 0, bc[3] = {0, 0, 0}, bn[3] = {0, 0, 0};
  for (int32_t i = 0, n = TriGroupCount(group); i < n; i++) {
    TriSurf *s = TriGroupByIndex(group, i);
    uint32_t t;
    double d, su, sv, sc[3], sn[3];
    if (!TriSurfDistanceToPoint(s, flag, point, radius, &t, &d, &su, &sv, sc, sn))
      continue;
    if (!found || fabs(d) < fabs(bd)) {
      found = 1, bs = s, bt = t, bd = d, bu = su, bv = sv;
      memcpy(bc, sc, sizeof bc);
      memcpy(bn, sn, sizeof bn);
    }
  }
  if (!found)
    return 0;
  if (surface)
    *surface = bs;
  if (triangle)
    *triangle = bt;
  if (distance)
    *distance = bd;
  if (u)
    *u = bu;
  if (v)
    *v = bv;
  if (closest)
    memcpy(closest, bc, sizeof bc);
  if (normal)
    memcpy(normal, bn, sizeof bn);
  return 1;
}

/* TriGroupEnumerate: see tsurf.h. */
int32_t TriGroupEnumerate(TriGroup *group, TriBoxTestFunc test, TriVisitFunc visit, void *data) {
  for (int32_t i = 0, n = TriGroupCount(group); i < n; i++) {
    TriSurf *s = TriGroupByIndex(group, i);
    BoxTree *tree = TriSurf_HitIndex(s);
    if (!tree) {
      CkptRecover(KXe_FAILED);
      return 0;
    }
    EnumQuery q = {test, visit, data, s, 0};
    BoxTreeEnumerate(tree, &q, EnumBoxTest, EnumVisit);
    if (q.result)
      return q.result;
  }
  return 0;
}
