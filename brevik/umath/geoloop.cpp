/*
** Polygon loops: loop and node records, creation, copying and release,
** validation, signed area, reversal and the assignment of parents that
** tells outlines from holes.
*/
#include <brevik/bboxops.h>
#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/geoloop.h>
#include <brevik/heap.h>
#include <brevik/matrix.h>

#include <math.h>

#include "geoloop_int.h"

/* ---- Creation and release -------------------------------------------------- */

static void DefaultAxisTest(AxisTest *at) {
  at->axis = 2;
  at->uAxis = 0;
  at->vAxis = 1;
  at->flags = 0;
  MatrixIdent(&at->toPlane);
  MatrixIdent(&at->fromPlane);
}

// Creates an empty closed loop, appended to list if one is given and otherwise left to the caller.
// Fields not assigned here, such as edgeTree and nextIndex, keep what StdAlloc left in them; later
// code reads edgeTree as null or a tree and counts nextIndex up.
GeoLoop *GeoLoopNew(EList *list, const AxisTest *axisTest) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return nullptr;
  }
  GeoLoop *loop = static_cast<GeoLoop *>(StdAlloc(sizeof(GeoLoop)));
  CkptEnd();
  if (axisTest)
    loop->axisTest = *axisTest;
  else
    DefaultAxisTest(&loop->axisTest);
  loop->ccw = 1;
  loop->closed = 1;
  NewList(&loop->nodes);
  if (list)
    AddTail(list, &loop->list);
  return loop;
}

GeoLoopNode *GeoLoopNodeNewV(const Vector *pos, uint64_t data) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return nullptr;
  }
  GeoLoopNode *n = static_cast<GeoLoopNode *>(StdAlloc(sizeof(GeoLoopNode)));
  CkptEnd();
  n->pos = *pos;
  n->data = data;
  return n;
}

GeoLoopNode *GeoLoopNodeNew(double x, double y, double z, uint64_t data) {
  Vector p = {x, y, z};
  GeoLoopNode *n = GeoLoopNodeNewV(&p, data);
  if (n)
    n->index = 0xFFFFFFFFu;
  return n;
}

GeoLoopNode *GeoLoopAddNodeV(GeoLoop *loop, const Vector *pos, uint64_t data) {
  GeoLoopNode *n = GeoLoopNodeNewV(pos, data);
  if (!n)
    return nullptr;
  AddTail(&loop->nodes, &n->list);
  // The new node makes refPos, bounds and ccw stale. Clearing valid has the next GeoLoopValidate
  // work them out again, and the edge tree is dropped below for the same reason.
  loop->valid = 0;
  n->loop = loop;
  n->index = loop->nextIndex++;
  GeoLoopFreeBoxTree(loop);
  return n;
}

GeoLoopNode *GeoLoopAddNode(GeoLoop *loop, double x, double y, double z, uint64_t data) {
  Vector p = {x, y, z};
  return GeoLoopAddNodeV(loop, &p, data);
}

void GeoLoopFreeBoxTree(GeoLoop *loop) {
  if (!loop || !loop->edgeTree)
    return;
  BoxTree *tree = loop->edgeTree;
  loop->edgeTree = nullptr;
  /* The root's own elements first: BoxTreeClear frees only those below. */
  void *e = tree->root.elements;
  tree->root.elements = nullptr;
  while (e) {
    // The first word of an element is its link to the next, so it must be read before the element
    // is freed.
    void *next = *static_cast<void **>(e);
    GeoLoopBoxElementFree(tree->client, e);
    e = next;
  }
  BoxTreeClear(tree, GeoLoopBoxElementFree);
  BoxTreeDestroy(tree);
}

void GeoLoopFreeNode(GeoLoopNode *node) {
  if (!node)
    return;
  // The loop's edge tree was built with this node present, so it goes before the node does.
  if (node->loop)
    GeoLoopFreeBoxTree(node->loop);
  // A null succ marks a node that is on no list; unlinking it would follow null pointers.
  if (node->list.succ)
    Remove(&node->list);
  FreeHeap(node, sizeof(GeoLoopNode));
}

// Frees a node in favour of keep. If the node and its partner link to each other, the partner is
// pointed at keep; a one-way link, such as the one GeoLoopCopy sets from copy to source, leaves
// the other node alone. The link of keep itself is not changed.
void GeoLoopRemoveNode(GeoLoopNode *node, GeoLoopNode *keep) {
  if (node->link && node->link->link == node)
    node->link->link = keep;
  GeoLoopFreeNode(node);
}

void GeoLoopFree(GeoLoop *loop) {
  if (!loop)
    return;
  // With the tree gone and RemHead doing the unlinking, the nodes can be freed directly. Passing
  // the list node to FreeHeap relies on it being the first member of GeoLoopNode.
  GeoLoopFreeBoxTree(loop);
  ENode *n;
  while ((n = RemHead(&loop->nodes)) != nullptr)
    FreeHeap(n, sizeof(GeoLoopNode));
  if (loop->list.succ)
    Remove(&loop->list);
  FreeHeap(loop, sizeof(GeoLoop));
}

EList *GeoLoopFreeList(EList *list) {
  if (!list)
    return nullptr;
  GeoLoop *loop;
  // Ends because GeoLoopFree unlinks each loop, which brings the next one to the head. The list
  // header itself is not freed.
  while ((loop = ListFirst(list)) != nullptr)
    GeoLoopFree(loop);
  return nullptr;
}

static void FreeLoopArm(void *loop) {
  GeoLoopFree(static_cast<GeoLoop *>(loop));
}

GeoLoop *GeoLoopCopy(EList *list, const GeoLoop *source) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return nullptr;
  }
  GeoLoop *copy = GeoLoopNew(nullptr, &source->axisTest);
  // From here until CkptEnd a failed node allocation also frees the half-built copy. The copy
  // joins the caller's list only once it is complete.
  CkptArm1(0, FreeLoopArm, copy);
  copy->closed = source->closed;
  copy->ccw = source->ccw;
  copy->refPos = source->refPos;
  BBoxCopy(&copy->bounds, &source->bounds);
  for (GeoLoopNode *s = LoopFirst(source); s; s = LoopSucc(s)) {
    GeoLoopNode *n = GeoLoopNodeNewV(&s->pos, s->data);
    n->kind = s->kind;
    n->marks = s->marks;
    n->index = s->index;
    // Leads from each copied node back to its source node.
    n->link = s;
    n->loop = copy;
    AddTail(&copy->nodes, &n->list);
  }
  CkptEnd();
  if (list)
    AddTail(list, &copy->list);
  return copy;
}

/* ---- Queries and maintenance ------------------------------------------------- */

double GeoLoopTolerance(const GeoLoop *loop) {
  double m = 0.0;
  for (int i = 0; i < 3; i++)
    m = fmax(m, fmax(fabs(loop->bounds.minimum[i]), fabs(loop->bounds.maximum[i])));
  return DTolerance(m);
}

BBox *GeoLoopBBox(const GeoLoop *loop, BBox *box) {
  GeoLoopNode *n = LoopFirst(loop);
  if (n) {
    BBoxInit(box, &n->pos);
    for (n = LoopSucc(n); n; n = LoopSucc(n)) BBoxExpand(box, &n->pos);
  }
  BBoxSetExtent(box);
  return box;
}

void GeoLoopRefreshBounds(GeoLoop *loop) {
  GeoLoopBBox(loop, &loop->bounds);
}

static int SamePos(const Vector *a, const Vector *b) {
  return DVecEqual(&a->x, &b->x, 3);
}

// Drops nodes that repeat the position of the last kept one, then refreshes refPos, bounds and,
// for a closed loop, ccw. Control nodes are passed over and never removed here. The clean-up comes
// first so that bounds and area are taken from the remaining nodes. A null or already valid loop
// returns 1 at once.
int32_t GeoLoopValidate(GeoLoop *loop) {
  if (!loop || loop->valid)
    return 1;
  GeoLoopNode *kept = nullptr;
  for (GeoLoopNode *n = LoopFirst(loop), *next; n; n = next) {
    // Fetched first, since the node may be freed below.
    next = LoopSucc(n);
    if (n->kind == GEOLOOP_CONTROL)
      continue;
    if (!kept) {
      kept = n;
      loop->refPos = n->pos;
    } else if (SamePos(&n->pos, &kept->pos)) {
      GeoLoopRemoveNode(n, kept);
    } else {
      kept = n;
    }
  }
  GeoLoopRefreshBounds(loop);
  if (loop->closed)
    loop->ccw = GeoLoopArea(loop) > 0.0 ? 1 : 0;
  loop->valid = 1;
  return 1;
}

void GeoLoopListValidate(EList *list) {
  if (!list)
    return;
  for (GeoLoop *l = ListFirst(list), *next; l; l = next) {
    next = ListNext(l);
    if (!GeoLoopValidate(l))
      GeoLoopFree(l);
  }
}

// Sums signed triangles fanned out from the first node in the (u, v) plane, positive for
// counter-clockwise. The square (0,0), (1,0), (1,1), (0,1) gives 0.5 + 0.5 = 1. Control nodes
// count as corners, and fewer than three nodes give 0.
double GeoLoopArea(const GeoLoop *loop) {
  GeoLoopNode *first = LoopFirst(loop);
  if (!first)
    return 0.0;
  const AxisTest *at = &loop->axisTest;
  double u0, v0, pu, pv;
  LoopPlane(at, &first->pos, &u0, &v0);
  GeoLoopNode *prev = LoopSucc(first);
  if (!prev)
    return 0.0;
  LoopPlane(at, &prev->pos, &pu, &pv);
  double sum = 0.0;
  for (GeoLoopNode *n = LoopSucc(prev); n; n = LoopSucc(n)) {
    double u, v;
    LoopPlane(at, &n->pos, &u, &v);
    sum += ((pu - u0) * (v - v0) - (pv - v0) * (u - u0)) / 2.0;
    pu = u;
    pv = v;
  }
  return sum;
}

GeoLoopNode *GeoLoopNextNode(const GeoLoop *loop, const GeoLoopNode *node, double *u, double *v) {
  GeoLoopNode *n = LoopSucc(node);
  // Past the last node the walk wraps to the first, so a lone node is its own successor.
  if (!n)
    n = LoopFirst(loop);
  if (n && u && v)
    LoopPlane(&loop->axisTest, &n->pos, u, v);
  return n;
}

void GeoLoopReverse(GeoLoop *loop) {
  EList rev;
  NewList(&rev);
  ENode *e;
  while ((e = RemHead(&loop->nodes)) != nullptr) AddHead(&rev, e);
  MoveList(&loop->nodes, &rev);

  GeoLoopNode *prev = LoopFirst(loop);
  int32_t prevKind = prev ? prev->kind : 0;
  // GEOLOOP_SPAN marks the node before a run of control nodes, so reversal moves the mark to the
  // other end of the run. Span a, control, control, plain b becomes plain b, control, control,
  // span a; this walk marks b as the span, and the check on the last node makes a plain.
  for (GeoLoopNode *cur = prev ? LoopSucc(prev) : nullptr; cur; cur = LoopSucc(cur)) {
    int32_t curKind = cur->kind;
    if (curKind == GEOLOOP_CONTROL && prevKind == GEOLOOP_PLAIN)
      prev->kind = GEOLOOP_SPAN;
    else if (curKind == GEOLOOP_PLAIN && prevKind == GEOLOOP_SPAN)
      prev->kind = GEOLOOP_PLAIN;
    prev = cur;
    prevKind = curKind;
  }
  GeoLoopNode *last = LoopLast(loop), *first = LoopFirst(loop);
  if (last && last->kind == GEOLOOP_SPAN)
    last->kind = GEOLOOP_PLAIN;
  /* A span that wrapped around the end now has its control nodes first:
  ** its start, the last node, moves to the front. */
  if (first && last && first != last && first->kind == GEOLOOP_CONTROL &&
      last->kind != GEOLOOP_CONTROL) {
    Remove(&last->list);
    AddHead(&loop->nodes, &last->list);
    last->kind = GEOLOOP_SPAN;
  }
  loop->ccw = loop->ccw ? 0 : 1;
}

// Counts for each closed loop how many other closed loops contain it and takes the container with
// the smallest reported distance as parent. An odd count means a hole. Of three nested squares the
// outer has count 0, the middle 1 and the inner 2, so only the middle one is a hole. Open loops
// are validated but otherwise left alone.
void GeoLoopListSetParents(EList *list) {
  if (!list)
    return;
  for (GeoLoop *l = ListFirst(list); l; l = ListNext(l)) {
    GeoLoopValidate(l);
    if (!l->closed)
      continue;
    l->parent = nullptr;
    int count = 0;
    double best = HUGE_VAL;
    for (GeoLoop *m = ListFirst(list); m; m = ListNext(m)) {
      if (m == l || !m->closed)
        continue;
      /* The reference point, or the first node that is not on m's
      ** boundary when it is (a piece cut at a crossing starts there). */
      double d = HUGE_VAL;
      int32_t where = GeoLoopTestPos(m, &l->refPos, &d);
      for (GeoLoopNode *n = LoopFirst(l); where == 0 && n; n = LoopSucc(n))
        if (n->kind != GEOLOOP_CONTROL)
          where = GeoLoopTestPos(m, &n->pos, &d);
      if (where == 1) {
        count++;
        // The test for no parent accepts the first container even if its distance is still
        // HUGE_VAL.
        if (!l->parent || d < best) {
          l->parent = m;
          best = d;
        }
      }
    }
    int hole = count & 1;
    // Outlines end up counter-clockwise and holes clockwise; a loop that already runs the right
    // way is not touched.
    if ((hole && l->ccw) || (!hole && !l->ccw))
      GeoLoopReverse(l);
  }
}

void GeoLoopDump(const GeoLoop *loop) {
  DBprintf("\n++ geometry loop [%x]\n", (unsigned)(uintptr_t)loop);
  DBprintf("\tn of nodes = %d\n", (int)EListCount(&loop->nodes));
  DBprintf("\tccw = %x\n", (unsigned)loop->ccw);
  DBprintf("\tclosed = %x\n", (unsigned)loop->closed);
  DBprintf("\tparent = %x\n", (unsigned)(uintptr_t)loop->parent);
  DBprintf("\ttest axis = %d\n", (int)loop->axisTest.axis);
  DBprintf("\tarea = %f\n", GeoLoopArea(loop));
  DBprintf("\tbox min = %f %f %f\n", loop->bounds.minimum[0], loop->bounds.minimum[1],
           loop->bounds.minimum[2]);
  DBprintf("\tbox max = %f %f %f\n", loop->bounds.maximum[0], loop->bounds.maximum[1],
           loop->bounds.maximum[2]);
  for (GeoLoopNode *n = LoopFirst(loop); n; n = LoopSucc(n)) {
    DBprintf("\t[%x] node flags (%d) marks (%x) data (%p)\n", (unsigned)(uintptr_t)n, (int)n->kind,
             (unsigned)n->marks, (void *)(uintptr_t)n->data);
    DBprintf("\t\tv = %f %f %f\n", n->pos.x, n->pos.y, n->pos.z);
  }
}

// Orders splits by rising t. Returning a difference cut to int would make 0.25 and 0.5 compare as
// equal.
int GeoLoopSplitCompare(const void *a, const void *b) {
  double x = static_cast<const GeoLoopSplit *>(a)->t, y = static_cast<const GeoLoopSplit *>(b)->t;
  return x < y ? -1 : x > y ? 1 : 0;
}
