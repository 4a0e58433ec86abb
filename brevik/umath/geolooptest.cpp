/*
** Polygon loops: where a point lies (inside, on the boundary, outside), its
** axis distance to the boundary, and whether loops cross, through a box
** tree of each loop's edges built on demand.
*/
#include <brevik/bboxops.h>
#include <brevik/ckpt.h>
#include <brevik/geoloop.h>
#include <brevik/heap.h>

#include <math.h>

#include "geoloop_int.h"

/* ---- Point tests ----------------------------------------------------------------- */

/* The bounds test: the plane point within the loop's bounds (carried into
** the plane frame when the axis test rotates) widened by tol. */
static int InBounds(const GeoLoop *loop, const Vector *q, double tol) {
  const AxisTest *at = &loop->axisTest;
  BBox box = loop->bounds;
  if (at->flags & AXISTEST_ROTATED)
    BBoxTransform(&box, &at->toPlane);
  const int axes[2] = {at->uAxis, at->vAxis};
  for (int a : axes) {
    double x = VComp(q, a);
    if (!(x >= box.minimum[a] - tol && x <= box.maximum[a] + tol))
      return 0;
  }
  return 1;
}

/* The edges from the last node round to the last: visit(a, b) for each
** edge a-b in plane coordinates, closing edge first; a non-zero visit
** result ends the walk and is returned. */
template <typename Visit>
static int EachEdge(const GeoLoop *loop, Visit visit) {
  GeoLoopNode *first = LoopFirst(loop), *last = LoopLast(loop);
  if (!first)
    return 0;
  const AxisTest *at = &loop->axisTest;
  double au, av, bu, bv;
  LoopPlane(at, &last->pos, &au, &av);
  for (GeoLoopNode *n = first; n; n = LoopSucc(n)) {
    LoopPlane(at, &n->pos, &bu, &bv);
    int r = visit(au, av, bu, bv);
    if (r)
      return r;
    au = bu;
    av = bv;
  }
  return 0;
}

/* The crossing rule on every edge: 1 on the boundary (crossings left
** partial), else 0 with the crossings to the right of P added. */
static int CountCrossings(const GeoLoop *loop, double up, double vp, double tol, int *crossings) {
  return EachEdge(loop, [&](double ua, double va, double ub, double vb) {
    if (fabs(vp - vb) < tol && fabs(up - ub) < tol)
      return 1;
    if (fabs(vp - vb) < tol && fabs(vp - va) < tol && (up < ua) != (up < ub))
      return 1;
    if ((vp < va) != (vp < vb)) {
      double d = (vp - vb) * (ua - ub) / (va - vb) - (up - ub);
      double du = ua - ub, dv = va - vb;
      if (fabs(d) < tol * sqrt(du * du + dv * dv) / fabs(dv))
        return 1;
      if (d > 0)
        ++*crossings;
    }
    return 0;
  });
}

/* The axis distance from P to the loop's boundary. */
static double AxisDistance(const GeoLoop *loop, double up, double vp) {
  double best = HUGE_VAL;
  EachEdge(loop, [&](double ua, double va, double ub, double vb) {
    double d = HUGE_VAL;
    int have = 0;
    if (vb != va && vp >= fmin(va, vb) && vp <= fmax(va, vb)) {
      d = fabs(ua + (vp - va) * (ub - ua) / (vb - va) - up);
      have = 1;
    }
    if (ub != ua && up >= fmin(ua, ub) && up <= fmax(ua, ub)) {
      d = fmin(d, fabs(va + (up - ua) * (vb - va) / (ub - ua) - vp));
      have = 1;
    }
    if (!have && ua == ub && va == vb)
      d = fmax(fabs(ua - up), fabs(va - vp));
    best = fmin(best, d);
    return 0;
  });
  return best;
}

/* The point in the loop's plane frame. */
static void PlanePoint(const GeoLoop *loop, const Vector *pos, Vector *q, double *up, double *vp) {
  AxisTestMultiply(q, &loop->axisTest, pos);
  *up = VComp(q, loop->axisTest.uAxis);
  *vp = VComp(q, loop->axisTest.vAxis);
}

int32_t GeoLoopTestPos(const GeoLoop *loop, const Vector *pos, double *distance) {
  if (!loop || !pos || !loop->closed)
    return -1;
  if (distance)
    *distance = 0.0;
  double tol = GeoLoopTolerance(loop), up, vp;
  Vector q;
  PlanePoint(loop, pos, &q, &up, &vp);
  if (!InBounds(loop, &q, tol)) {
    if (distance)
      *distance = AxisDistance(loop, up, vp);
    return -1;
  }
  int crossings = 0;
  if (CountCrossings(loop, up, vp, tol, &crossings))
    return 0;
  if (distance)
    *distance = AxisDistance(loop, up, vp);
  return (crossings & 1) ? 1 : -1;
}

int32_t GeoLoopTestPosF(const GeoLoop *loop, const FVector *pos, double *distance) {
  if (!pos)
    return -1;
  Vector p = VFromF(pos);
  return GeoLoopTestPos(loop, &p, distance);
}

int32_t GeoLoopListTestPos(const EList *list, const Vector *pos, double *distance) {
  if (distance)
    *distance = HUGE_VAL;
  if (!list || !pos)
    return -1;
  int crossings = 0;
  for (GeoLoop *loop = ListFirst(list); loop; loop = ListNext(loop)) {
    if (!loop->closed)
      continue;
    double tol = GeoLoopTolerance(loop), up, vp;
    Vector q;
    PlanePoint(loop, pos, &q, &up, &vp);
    if (InBounds(loop, &q, tol) && CountCrossings(loop, up, vp, tol, &crossings)) {
      if (distance)
        *distance = 0.0;
      return 0;
    }
    if (distance)
      *distance = fmin(*distance, AxisDistance(loop, up, vp));
  }
  return (crossings & 1) ? 1 : -1;
}

int32_t GeoLoopListTestPosF(const EList *list, const FVector *pos, double *distance) {
  if (!pos) {
    if (distance)
      *distance = HUGE_VAL;
    return -1;
  }
  Vector p = VFromF(pos);
  return GeoLoopListTestPos(list, &p, distance);
}

double GeoLoopDistToPos(const GeoLoop *loop, const Vector *pos) {
  if (!loop || !pos)
    return HUGE_VAL;
  double up, vp;
  Vector q;
  PlanePoint(loop, pos, &q, &up, &vp);
  return AxisDistance(loop, up, vp);
}

/* ---- Edge trees ---------------------------------------------------------------- */

/* The edge a-b in plane coordinates: box components at the axis test's
** axes (so that BoxTreeAxisOverlap reads u and v), ends as (u, v, depth). */
static void PlaneEdge(const AxisTest *at, const Vector *a, const Vector *b, BBox *box, Vector *pa,
                      Vector *pb) {
  Vector qa, qb;
  AxisTestMultiply(&qa, at, a);
  AxisTestMultiply(&qb, at, b);
  *pa = Vector{VComp(&qa, at->uAxis), VComp(&qa, at->vAxis), VComp(&qa, at->axis)};
  *pb = Vector{VComp(&qb, at->uAxis), VComp(&qb, at->vAxis), VComp(&qb, at->axis)};
  BBoxInit(box, &qa);
  BBoxExpand(box, &qb);
  BBoxSetExtent(box);
}

void GeoLoopBuildBoxTree(GeoLoop *loop) {
  if (!loop)
    return;
  GeoLoopFreeBoxTree(loop);
  if (CKPT_BEGIN()) {
    CkptSuckCode(nullptr); /* the build ends with the elements added so far */
    return;
  }
  loop->edgeTree = BoxTreeCreate(loop, GeoLoopBoxElementBounds);
  for (GeoLoopNode *p = LoopFirst(loop); p; p = LoopSucc(p)) {
    GeoLoopNode *e = GeoLoopNextNode(loop, p, nullptr, nullptr);
    if (e == p)
      break;
    GeoLoopEdgeElement *el = static_cast<GeoLoopEdgeElement *>(StdAlloc(sizeof *el));
    el->node = p;
    PlaneEdge(&loop->axisTest, &p->pos, &e->pos, &el->box, &el->start, &el->end);
    BoxTreeAddElement(loop->edgeTree, el);
  }
  CkptEnd();
}

/* The edge visitor: the element's segment must be met between its ends as
** well, then GeoLoopEdgeCrossing skips neighbours, checks the query edge's
** parameter and records the hit. */
static int32_t EdgeCrossVisit(void *query, const void *element) {
  const GeoLoopCrossingQuery *q = static_cast<const GeoLoopCrossingQuery *>(query);
  const GeoLoopEdgeElement *e = static_cast<const GeoLoopEdgeElement *>(element);
  double ex = e->end.x - e->start.x, ey = e->end.y - e->start.y;
  double qx = q->end.x - q->start.x, qy = q->end.y - q->start.y;
  double den = ex * qy - ey * qx;
  if (den == 0.0)
    return 0;
  double w = ((q->start.x - e->start.x) * qy - (q->start.y - e->start.y) * qx) / den;
  if (w < 0.0 || w > 1.0)
    return 0;
  return GeoLoopEdgeCrossing(query, element);
}

int32_t GeoLoopEdgeTreeEnum(BoxTree *tree, GeoLoopCrossingQuery *query, BoxTreeVisitFn visit) {
  if (!tree || !query)
    return 0;
  BoxTreeValidate(tree);
  if (!BoxTreeAxisOverlap(query, tree->root.box))
    return 0;
  float scratch[6];
  for (void *e = tree->root.elements; e; e = *static_cast<void **>(e)) {
    if (!BoxTreeAxisOverlap(query, tree->bounds(tree->client, e, scratch)))
      continue;
    int32_t r = visit(query, e);
    if (r)
      return r;
  }
  if (tree->root.childCount >= 1)
    for (int i = 0; i < 8; i++)
      if (tree->root.child[i]) {
        int32_t r =
            BoxTreeEnumNode(tree, tree->root.child[i], query, BoxTreeAxisOverlap, visit, nullptr);
        if (r)
          return r;
      }
  return 0;
}

int32_t GeoLoopEdgeHits(GeoLoop *loop, GeoLoopNode *node, Ord *hits, int32_t stopAtFirst) {
  if (!loop || !node || !hits || !node->loop)
    return 0;
  if (!loop->edgeTree)
    GeoLoopBuildBoxTree(loop);
  GeoLoopNode *e = LoopNextWrap(node);
  if (!e || e == node || e->loop != node->loop)
    return 0;
  GeoLoopCrossingQuery q;
  q.node = node;
  PlaneEdge(&loop->axisTest, &node->pos, &e->pos, &q.box, &q.start, &q.end);
  q.hits = hits;
  hits->count = 0;
  q.stopAtFirst = stopAtFirst;
  q.axisTest = &loop->axisTest;
  GeoLoopEdgeTreeEnum(loop->edgeTree, &q, EdgeCrossVisit);
  return hits->count > 0 ? 1 : 0;
}

/* The edge search of GeoLoopTestIntersection, in its own frame. */
static int32_t AnyEdgeHits(GeoLoop *loop, GeoLoop *other) {
  volatile int32_t found = 0;
  Ord hits;
  OrdInit(&hits);
  if (CKPT_BEGIN()) {
    CkptSuckCode(nullptr);
    return 0;
  }
  CkptArm1(1, FreeOrdArm, &hits);
  for (GeoLoopNode *n = LoopFirst(loop); n && !found; n = LoopSucc(n))
    if (GeoLoopEdgeHits(other, n, &hits, 1))
      found = 1;
  CkptEnd();
  return found;
}

int32_t GeoLoopTestIntersection(GeoLoop *loop, GeoLoop *other) {
  if (!loop)
    return 0;
  if (!other)
    other = loop;
  BBox a, b;
  a = loop->bounds;
  b = other->bounds;
  GeoLoopBBox(loop, &a);
  GeoLoopBBox(other, &b);
  if (!(other->axisTest.flags & AXISTEST_ROTATED) && !BBoxTestOverlapOnAxis(&a, &b, &other->axisTest))
    return 0;
  /* No shortcut for nested boxes: a concave loop can hold both corners of
  ** the other's box and still be crossed by it. */
  return AnyEdgeHits(loop, other);
}

int32_t GeoLoopTestIntersections(EList *list, int32_t includeSelf) {
  if (!list)
    return 0;
  for (GeoLoop *a = ListFirst(list); a; a = ListNext(a)) {
    if (includeSelf && GeoLoopTestIntersection(a, nullptr))
      return 1;
    for (GeoLoop *b = ListNext(a); b; b = ListNext(b))
      if (GeoLoopTestIntersection(a, b))
        return 1;
  }
  return 0;
}
