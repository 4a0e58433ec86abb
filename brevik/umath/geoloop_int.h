/*
** Helpers of the polygon-loop sources of the math unit.  Not exported.
*/
#ifndef BREVIK_UMATH_GEOLOOP_INT_H
#define BREVIK_UMATH_GEOLOOP_INT_H

#include <brevik/geoloop.h>

#include "umath_internal.h"

static inline GeoLoopNode *LoopNodeOf(ENode *n) {
  return n && n->succ ? reinterpret_cast<GeoLoopNode *>(n) : nullptr;
}
static inline GeoLoop *LoopOf(ENode *n) {
  return n && n->succ ? reinterpret_cast<GeoLoop *>(n) : nullptr;
}
/* First node, or null. */
static inline GeoLoopNode *LoopFirst(const GeoLoop *loop) {
  return LoopNodeOf(loop->nodes.head);
}
/* Last node, or null. */
static inline GeoLoopNode *LoopLast(const GeoLoop *loop) {
  ENode *p = loop->nodes.tailPred;
  return p && p->pred ? reinterpret_cast<GeoLoopNode *>(p) : nullptr;
}
/* The next node in list order, or null after the last. */
static inline GeoLoopNode *LoopSucc(const GeoLoopNode *n) {
  return LoopNodeOf(n->list.succ);
}
/* The previous node in list order, or null before the first. */
static inline GeoLoopNode *LoopPred(const GeoLoopNode *n) {
  ENode *p = n->list.pred;
  return p && p->pred ? reinterpret_cast<GeoLoopNode *>(p) : nullptr;
}
/* Neighbours wrapping around the loop. */
static inline GeoLoopNode *LoopNextWrap(const GeoLoopNode *n) {
  GeoLoopNode *s = LoopSucc(n);
  return s ? s : LoopFirst(n->loop);
}
static inline GeoLoopNode *LoopPrevWrap(const GeoLoopNode *n) {
  GeoLoopNode *p = LoopPred(n);
  return p ? p : LoopLast(n->loop);
}
/* The first loop of a list, and the next loop. */
static inline GeoLoop *ListFirst(const EList *list) {
  return LoopOf(list->head);
}
static inline GeoLoop *ListNext(const GeoLoop *loop) {
  return LoopOf(loop->list.succ);
}

/* Plane coordinates of a world position in the loop's frame. */
static inline void LoopPlane(const AxisTest *at, const Vector *p, double *u, double *v) {
  if (!(at->flags & AXISTEST_ROTATED)) {
    *u = VComp(p, at->uAxis);
    *v = VComp(p, at->vAxis);
    return;
  }
  Vector q;
  AxisTestMultiply(&q, at, p);
  *u = VComp(&q, at->uAxis);
  *v = VComp(&q, at->vAxis);
}

/* A plane-frame vector back in world coordinates: through the inverse
** rotation (the transpose of the rotation when no inverse is stored). */
static inline Vector PlaneToWorld(const AxisTest *at, const Vector *q) {
  if (!(at->flags & AXISTEST_ROTATED))
    return *q;
  if (at->flags & AXISTEST_INVERSE)
    return MatrixApply(&at->fromPlane, q);
  Matrix t;
  for (int r = 0; r < 3; r++)
    for (int c = 0; c < 3; c++) t.m[r][c] = at->toPlane.m[c][r];
  return MatrixApply(&t, q);
}

/* Armed clean-up: releases an Ord's storage. */
static inline void FreeOrdArm(void *ord) {
  OrdFree(static_cast<Ord *>(ord));
}

/* The loop's point-test tolerance: that of the largest magnitude of its
** bounds' minimum and maximum. */
double GeoLoopTolerance(const GeoLoop *loop);

/* Unlinks and frees node after re-pointing a node that links back to it at
** keep (cleared for a null keep); the edge tree of its loop is dropped. */
void GeoLoopRemoveNode(GeoLoopNode *node, GeoLoopNode *keep);

/* Recomputes the loop's bounds over all its nodes. */
void GeoLoopRefreshBounds(GeoLoop *loop);

#endif
