/*
** Polygon loops: clean-up of short nearly straight steps and removal of
** collinear nodes, both on the nodes' 3-D positions.
*/
#include <brevik/ckpt.h>
#include <brevik/geoloop.h>
#include <brevik/heap.h>
#include <brevik/polytest.h>

#include <math.h>

#include "geoloop_int.h"

// Removes nodes from a loop in place, in two independent ways. Cleanup drops short, nearly
// straight steps and repeated positions from closed loops, with a limit scaled from the mean edge
// length. Reduction drops plain nodes lying on the segment between their neighbours, in open loops
// too. Both leave control nodes alone and remove through GeoLoopRemoveNode, passing the last kept
// node so that a link to the removed one moves there.
static const double kStraight = 0.17453292519943295; /* 10 degrees */

static double Dist(const Vector &a, const Vector &b) {
  Vector d = VSub(&a, &b);
  return sqrt(VDot(&d, &d));
}

static int SamePos(const Vector &a, const Vector &b) {
  return DVecEqual(&a.x, &b.x, 3);
}

/* The angle between the directions k to c and c to n; 0 when either is of
** zero length within tolerance. */
static double TurnAngle(const Vector &k, const Vector &c, const Vector &n) {
  Vector a = VSub(&c, &k), b = VSub(&n, &c);
  double la = sqrt(VDot(&a, &a)), lb = sqrt(VDot(&b, &b));
  if (DCompare(la, 0.0) == 0 || DCompare(lb, 0.0) == 0)
    return 0.0;
  double cosine = VDot(&a, &b) / (la * lb);
  return acos(fmax(-1.0, fmin(1.0, cosine)));
}

// The limit g is a share of the mean nonzero edge: a 10 by 10 square has perimeter 40 over 4
// edges, so factor 0.1 gives g = 1. Factors above 1 count as 1. A closed loop yields 1 even if no
// node went.
int32_t GeoLoopCleanup(GeoLoop *loop, double factor) {
  if (!loop || !loop->closed)
    return 0;
  double perimeter = 0.0;
  int count = 0;
  GeoLoopNode *first = LoopFirst(loop);
  for (GeoLoopNode *n = first; n; n = LoopSucc(n)) {
    double len = Dist(n->pos, LoopNextWrap(n)->pos);
    perimeter += len;
    count += DCompare(len, 0.0) != 0;
  }
  double mean = count >= 1 ? perimeter / count : 0.0;
  double g = fmin(factor, 1.0) * mean;

  GeoLoopNode *start = nullptr, *kept = nullptr;
  for (GeoLoopNode *c = first, *next; c; c = next) {
    next = LoopSucc(c);
    if (c->kind == GEOLOOP_CONTROL)
      continue;
    if (!start) {
      start = kept = c;
      loop->refPos = c->pos;
      continue;
    }
    // The first node is still there to close the turn: it is either a control node or start, and
    // neither is removed.
    GeoLoopNode *after = next ? next : first;
    int straight = DCompare(Dist(c->pos, kept->pos), g) < 0 &&
                   TurnAngle(kept->pos, c->pos, after->pos) < kStraight;
    // kept stays put while nodes go, so straight steps add up: with g = 1 and nodes every 0.4,
    // those at 0.4 and 0.8 go and 1.2 stays.
    if (straight || SamePos(c->pos, kept->pos)) {
      GeoLoopRemoveNode(c, kept);
      continue;
    }
    // The closing step back to start is held to the distance alone, without the angle test.
    if (!next && (DCompare(Dist(c->pos, start->pos), g) < 0 || SamePos(c->pos, start->pos))) {
      GeoLoopRemoveNode(c, kept);
      continue;
    }
    kept = c;
  }
  GeoLoopRefreshBounds(loop);
  return 1;
}

/* A node that reduction may remove: a plain node that does not end a span
** (the node before it is no control node) nor start one. */
static int Removable(GeoLoopNode *r, GeoLoopNode *before, GeoLoopNode *after) {
  return r->kind == GEOLOOP_PLAIN && (!before || before->kind != GEOLOOP_CONTROL) &&
         (!after || after->kind != GEOLOOP_CONTROL);
}

static int OnSegment(GeoLoopNode *r, GeoLoopNode *q, GeoLoopNode *s) {
  double d = 0.0;
  DistancePointLineSegment(&r->pos, &q->pos, &s->pos, &d);
  return d <= VTolerance(&r->pos);
}

void GeoLoopReduce(GeoLoop *loop) {
  if (!loop)
    return;
  int32_t n = EListCount(&loop->nodes);
  if ((loop->closed && n <= 3) || (!loop->closed && n <= 2))
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  size_t bytes = (size_t)n * sizeof(GeoLoopNode *);
  GeoLoopNode **arr = static_cast<GeoLoopNode **>(StdAlloc(bytes));
  CkptArm2PS(1, StdFreeArm, arr, bytes);
  int32_t k = 0;
  for (GeoLoopNode *p = LoopFirst(loop); p; p = LoopSucc(p)) arr[k++] = p;
  /* Removed entries are cleared to null. */
  if (loop->closed) {
    GeoLoopNode *q = arr[n - 1];
    for (int32_t i = 0; i < n; i++) {
      GeoLoopNode *r = arr[i], *s = arr[(i + 1) % n];
      // Only the last node can find its successor gone, when entry 0 was removed; it then stays.
      if (!s)
        break;
      GeoLoopNode *before = arr[(i + n - 1) % n] ? arr[(i + n - 1) % n] : q;
      if (Removable(r, before, s) && q->kind != GEOLOOP_CONTROL && OnSegment(r, q, s)) {
        GeoLoopRemoveNode(r, q);
        arr[i] = nullptr;
      } else if (r->kind != GEOLOOP_CONTROL) {
        q = r;
      }
    }
  } else {
    GeoLoopNode *q = arr[0];
    for (int32_t i = 1; i < n - 1; i++) {
      GeoLoopNode *r = arr[i], *s = arr[i + 1];
      GeoLoopNode *before = arr[i - 1] ? arr[i - 1] : q;
      if (Removable(r, before, s) && OnSegment(r, q, s)) {
        GeoLoopRemoveNode(r, q);
        arr[i] = nullptr;
      } else if (r->kind != GEOLOOP_CONTROL) {
        q = r;
      }
    }
  }
  CkptEnd();
}
