/*
** Polygon loops: mitred offsets, the folding away of edges the move turned
** round, untangling of crossing loops into pieces, and the links that map
** source nodes onto the result.
*/
#include <brevik/bboxops.h>
#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/geoloop.h>
#include <brevik/heap.h>

#include <math.h>

#include "geoloop_int.h"

/* ---- Plane vectors ---------------------------------------------------------------- */

namespace {
// Offsets a list of polygon loops and returns new loops that the source nodes link to.
// GeoLoopOffset drives the steps: copy with twins, move each copied node along its mitre, mark the
// edges that now point backwards, fold those away, revalidate, optionally cut and retrace crossing
// loops, and relink the sources last. The steps share state through the nodes: link joins copy and
// source, or the two halves of a crossing; marks carries findings from one step to the next; data
// holds pending splits during untangling. Later steps rely on what earlier ones left there, so
// their order matters.
struct P2 {
  double u, v;
};
}  // namespace

// Uses the frame of the node's own loop, so n->loop must be set even for a node not yet in a list.
static P2 PlaneOf(const GeoLoopNode *n) {
  P2 p;
  LoopPlane(&n->loop->axisTest, &n->pos, &p.u, &p.v);
  return p;
}

static P2 Sub(P2 a, P2 b) {
  return P2{a.u - b.u, a.v - b.v};
}

// A zero vector comes back unchanged instead of being divided by zero; its cross products are then
// 0, which callers treat as parallel.
static P2 Unit(P2 a) {
  double l = sqrt(a.u * a.u + a.v * a.v);
  return l > 0.0 ? P2{a.u / l, a.v / l} : a;
}

static double Len(P2 a) {
  return sqrt(a.u * a.u + a.v * a.v);
}

// Positive when b turns left of a, negative when it turns right, 0 when they are parallel or one
// is zero.
static double Cross(P2 a, P2 b) {
  return a.u * b.v - a.v * b.u;
}

/* Writes plane coordinates back into the node; the depth is left. */
static void SetPlane(GeoLoopNode *n, P2 p) {
  const AxisTest *at = &n->loop->axisTest;
  if (at->flags & AXISTEST_ROTATED) {
    Vector q = MatrixApply(&at->toPlane, &n->pos);
    VSetComp(&q, at->uAxis, p.u);
    VSetComp(&q, at->vAxis, p.v);
    n->pos = PlaneToWorld(at, &q);
  } else {
    VSetComp(&n->pos, at->uAxis, p.u);
    VSetComp(&n->pos, at->vAxis, p.v);
  }
}

/* ---- Copies ------------------------------------------------------------------------ */

/* Frees a result list and its record, clearing the sources' twins and node
** links, which point into it. */
static void FreeResult(EList *result, EList *sources) {
  // The sources are cleared before the list is freed, so that none is left pointing at a freed
  // loop or node.
  for (GeoLoop *s = sources ? ListFirst(sources) : nullptr; s; s = ListNext(s)) {
    s->twin = nullptr;
    for (GeoLoopNode *n = LoopFirst(s); n; n = LoopSucc(n)) n->link = nullptr;
  }
  GeoLoopFreeList(result);
  FreeHeap(result, sizeof(EList));
}

static void FreeResultArm(void *result, void *sources) {
  FreeResult(static_cast<EList *>(result), static_cast<EList *>(sources));
}

EList *GeoLoopListCopyTwins(EList *list) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return nullptr;
  }
  EList *result = static_cast<EList *>(StdAlloc(sizeof(EList)));
  NewList(result);
  // Armed only once NewList has run, since the clean-up walks the list. The 0 marks a clean-up for
  // failure only: on success the list must outlive CkptEnd, as it is returned.
  CkptArm2(0, FreeResultArm, result, list);
  for (GeoLoop *s = list ? ListFirst(list) : nullptr; s; s = ListNext(s)) {
    GeoLoop *c = GeoLoopCopy(result, s);
    s->twin = c;
    c->twin = s;
    // Source and copy are walked in step, which pairs nodes by position in the list. Only the link
    // from source to copy is written here.
    for (GeoLoopNode *a = LoopFirst(s), *b = LoopFirst(c); a && b; a = LoopSucc(a), b = LoopSucc(b))
      a->link = b;
  }
  CkptEnd();
  return result;
}

/* ---- Offsetting ---------------------------------------------------------------------- */

void GeoLoopOffsetNodes(GeoLoop *loop, double d) {
  // Directions come from the source nodes, which do not move, so the result does not depend on the
  // order in which the copies are shifted. A node without a source in a loop stays where it is.
  for (GeoLoopNode *n = LoopFirst(loop); n; n = LoopSucc(n)) {
    GeoLoopNode *o = n->link;
    if (!o || !o->loop)
      continue;
    P2 po = PlaneOf(o);
    P2 a = Unit(Sub(po, PlaneOf(LoopPrevWrap(o)))), b = Unit(Sub(PlaneOf(LoopNextWrap(o)), po));
    double c = Cross(a, b);
    P2 move;
    if (DCompare(c, 0.0) == 0) {
      n->marks |= GEOLOOP_MARK_PARALLEL;
      // Moves by d to the right of the outgoing edge: direction (1, 0) gives (0, -d). With a
      // positive d a counterclockwise loop therefore grows. A zero-length outgoing edge gives no
      // move.
      move = P2{d * b.v, -d * b.u};
    } else {
      double theta = acos(fmax(-1.0, fmin(1.0, a.u * b.u + a.v * b.v)));
      // Unit(a - b) bisects the corner, and the length is stretched so that both edges shift by
      // exactly d. For a = (1, 0) and b = (0, 1), theta is 90 degrees, m is (0.707, -0.707) and
      // len is 1.414 d, so the move is (d, -d).
      P2 m = Unit(Sub(a, b));
      double len;
      if (c < 0.0) {
        n->marks |= GEOLOOP_MARK_RIGHT;
        // On a right turn a - b points to the left of travel, so it is flipped to keep the move on
        // the same side as for left turns.
        m = P2{-m.u, -m.v};
        len = d / sin((M_PI - theta) / 2.0);
      } else {
        n->marks |= GEOLOOP_MARK_LEFT;
        len = d / cos(theta / 2.0);
      }
      move = P2{len * m.u, len * m.v};
    }
    P2 p = PlaneOf(n);
    SetPlane(n, P2{p.u + move.u, p.v + move.v});
  }
}

// An edge is reversed when it points against its source edge. A 10 by 4 rectangle moved inward by
// 3 keeps its long edges at 10 - 6 = 4, but its short ones come out as 4 - 6 = -2 and are marked.
// The mark sits on the edge's start node. All nodes must have been moved first, since both ends
// count.
void GeoLoopMarkReversed(GeoLoop *loop) {
  for (GeoLoopNode *n = LoopFirst(loop); n; n = LoopSucc(n)) {
    GeoLoopNode *o = n->link;
    if (!o || !o->loop)
      continue;
    P2 e = Unit(Sub(PlaneOf(LoopNextWrap(n)), PlaneOf(n)));
    P2 s = Unit(Sub(PlaneOf(LoopNextWrap(o)), PlaneOf(o)));
    if (e.u * s.u + e.v * s.v < 0.0)
      n->marks |= GEOLOOP_MARK_REVERSED;
  }
  // A second pass, because a node's successor must already have its reversed mark, and for the
  // last node that successor is the first.
  for (GeoLoopNode *n = LoopFirst(loop); n; n = LoopSucc(n))
    if (!(n->marks & GEOLOOP_MARK_REVERSED) && (LoopNextWrap(n)->marks & GEOLOOP_MARK_REVERSED))
      n->marks |= GEOLOOP_MARK_BEFOREREV;
}

/* Collects node once (address order). */
static void Collect(Ord *removed, GeoLoopNode *node) {
  OrdInsertUnique(removed, node, nullptr);
}

static int Collected(const Ord *removed, const GeoLoopNode *node) {
  return OrdSearch(removed, node, nullptr) >= 0;
}

/* Links node's source (when it has one) to target. */
static void LinkSource(GeoLoopNode *node, GeoLoopNode *target) {
  // The link of a copy names its source, so this changes where the source points, not the copy.
  if (node->link)
    node->link->link = target;
}

/* The parameter on the line origin + s g where it meets the offset line of
** x's source edge; 0 when parallel (exactly). */
static int OffsetLineParam(const GeoLoopNode *x, P2 origin, P2 g, double d, double *s) {
  const GeoLoopNode *o = x->link;
  if (!o || !o->loop)
    return 0;
  // Shifts the source edge by d to its right and solves for the meeting point. With origin (0, 0),
  // g = (1, 0), d = 1 and a source edge going up from (5, 0), den is -1 and s is 6, as the shifted
  // line is u = 6. A zero-length source edge gives den 0 and counts as parallel.
  P2 po = PlaneOf(o), e = Unit(Sub(PlaneOf(LoopNextWrap(o)), po));
  double den = g.v * e.u - g.u * e.v;
  if (den == 0.0)
    return 0;
  *s = (e.u * ((po.v - origin.v) - d * e.u) - e.v * ((po.u - origin.u) + d * e.v)) / den;
  return 1;
}

// Collapses a run of reversed edges onto the two good edges around it. p is the first reversed
// node, a the node before it and e the first good node after the run. p is placed on the edge
// leaving a, e on the edge leaving e, and the nodes between are collected for removal. Returns 0,
// with nothing moved, when a and e coincide or no offset line meets a's edge.
int32_t GeoLoopRepairFoldRun(GeoLoop *loop, double d, GeoLoopNode *p, GeoLoopNode *a,
                             GeoLoopNode *e, Ord *removed) {
  if (e == a)
    return 0;
  // Both edges are captured before anything moves: p is the end of a's edge, so moving it would
  // change the direction and length used below.
  P2 pa = PlaneOf(a), e0 = PlaneOf(e);
  P2 d1 = Sub(PlaneOf(LoopNextWrap(a)), pa), d2 = Sub(PlaneOf(LoopNextWrap(e)), e0);
  double l1 = Len(d1), l2 = Len(d2);
  P2 g1 = Unit(d1), g2 = Unit(d2);
  int32_t n = EListCount(&loop->nodes);

  GeoLoopNode *win1 = nullptr;
  double best = 0.0;
  GeoLoopNode *x = e;
  // Walks back from e to p and keeps the meeting point farthest along a's edge, clamped to that
  // edge. On a tie the node nearer e wins. The guard bounds the walk by the node count.
  for (int32_t guard = 0; guard <= n; guard++) {
    double s;
    if (OffsetLineParam(x, pa, g1, d, &s)) {
      s = fmax(0.0, fmin(l1, s));
      if (!win1 || s > best) {
        best = s;
        win1 = x;
        SetPlane(p, P2{pa.u + s * g1.u, pa.v + s * g1.v});
        p->marks |= GEOLOOP_MARK_MOVED;
      }
    }
    if (x == p)
      break;
    x = LoopPrevWrap(x);
  }
  if (!win1)
    return 0;
  // The farthest meeting point belongs to e's own edge, so the two good edges meet there directly
  // and p and e share the position.
  if (win1 == e) {
    e->pos = p->pos;
    e->marks |= GEOLOOP_MARK_MOVED;
  } else {
    GeoLoopNode *win2 = nullptr;
    double least = 0.0;
    x = a;
    // The mirror search: from a forward, the meeting point nearest the start of e's edge wins,
    // clamped to that edge.
    for (int32_t guard = 0; guard <= n && x != e; guard++, x = LoopNextWrap(x)) {
      double s;
      if (!OffsetLineParam(x, e0, g2, d, &s))
        continue;
      s = fmax(0.0, fmin(l2, s));
      if (!win2 || s < least) {
        least = s;
        win2 = x;
      }
    }
    if (win2) {
      SetPlane(e, P2{e0.u + least * g2.u, e0.v + least * g2.v});
      e->marks |= GEOLOOP_MARK_MOVED;
      // The nearest line is that of a's edge, so again the good edges meet each other and p joins
      // e.
      if (win2 == a)
        p->pos = e->pos;
    }
  }
  // p and e stay in the loop; the reversed nodes between them go, and their sources follow p.
  x = LoopNextWrap(p);
  for (int32_t guard = 0; guard <= n && x != e && (x->marks & GEOLOOP_MARK_REVERSED); guard++) {
    LinkSource(x, p);
    Collect(removed, x);
    x = LoopNextWrap(x);
  }
  return 1;
}

// Nodes to drop are only collected during the walk and freed after it, so the neighbour lookups
// still work on an intact ring.
void GeoLoopRepairFolds(GeoLoop *loop, double d) {
  if (!loop)
    return;
  Ord removed;
  OrdInit(&removed);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, FreeOrdArm, &removed);
  int32_t n = EListCount(&loop->nodes);
  for (GeoLoopNode *p = LoopFirst(loop); p;) {
    if (!(p->marks & GEOLOOP_MARK_REVERSED) || Collected(&removed, p)) {
      p = LoopSucc(p);
      continue;
    }
    GeoLoopNode *q = LoopNextWrap(p), *r = LoopPrevWrap(p);
    int wrapped = LoopSucc(p) == nullptr;
    if (!(q->marks & GEOLOOP_MARK_REVERSED)) {
      // A single reversed edge: the line through r and p is met with the line of q's edge, q moves
      // there and p goes. With r at (0, 0) heading (1, 0) and q at (3, 2) heading (0, 1), s = 3
      // and q lands on (3, 0). Parallel lines leave both nodes as they are.
      P2 pr = PlaneOf(r), pq = PlaneOf(q);
      P2 d1 = Unit(Sub(PlaneOf(p), pr)), d2 = Unit(Sub(PlaneOf(LoopNextWrap(q)), pq));
      double den = Cross(d1, d2);
      if (den != 0.0) {
        double s = Cross(Sub(pq, pr), d2) / den;
        SetPlane(q, P2{pr.u + s * d1.u, pr.v + s * d1.v});
        q->marks |= GEOLOOP_MARK_MOVED;
        LinkSource(p, q);
        Collect(&removed, p);
      }
    } else {
      int reachedR = 0;
      for (int32_t guard = 0; guard <= n && (q->marks & GEOLOOP_MARK_REVERSED); guard++) {
        if (!LoopSucc(q))
          wrapped = 1;
        q = LoopNextWrap(q);
        if (q == r) {
          reachedR = 1;
          break;
        }
      }
      // The run reaches round to r, so there are no two distinct good edges to rebuild from, and
      // the rest of the loop is left alone.
      if (reachedR)
        break;
      GeoLoopRepairFoldRun(loop, d, p, r, q, &removed);
    }
    /* On after Q, which is not examined again; after P when Q wrapped
    ** round (the nodes between were collected). */
    p = wrapped ? LoopSucc(p) : LoopSucc(q);
  }
  // The null keep does not undo LinkSource: the sources already point at a surviving node, so they
  // no longer link back to the one being freed.
  for (uint32_t i = 0; i < removed.count; i++)
    GeoLoopRemoveNode(static_cast<GeoLoopNode *>(removed.elements[i]), nullptr);
  CkptEnd();
}

/* ---- Untangling ---------------------------------------------------------------------- */

/* A node with its plane coordinates, for the crossing search. */
struct PlaneNode {
  GeoLoopNode *node;
  double u, v;
};

/* The plane nodes of a loop (StdAlloc'd, count entries). */
struct PlaneLoop {
  PlaneNode *nodes;
  int32_t count;
};

static void FreePending(GeoLoopNode *n) {
  Ord *pending = reinterpret_cast<Ord *>(static_cast<uintptr_t>(n->data));
  if (!pending)
    return;
  for (uint32_t i = 0; i < pending->count; i++) {
    GeoLoopSplit *s = static_cast<GeoLoopSplit *>(pending->elements[i]);
    // A split node with no successor was never inserted and is still owned by its record; an
    // inserted one belongs to its loop and must survive.
    if (s->node && !s->node->list.succ)
      FreeHeap(s->node, sizeof(GeoLoopNode));
    FreeHeap(s, sizeof(GeoLoopSplit));
  }
  OrdFree(pending);
  FreeHeap(pending, sizeof(Ord));
  n->data = 0;
}

/* Untangling's clean-up: pending splits, the plane tables and the pieces. */
struct UntangleState {
  EList *list;
  EList pieces;
  PlaneLoop *planes;
  int32_t loops;
  Ord doomed;
};

// Runs on success and on failure alike, so it takes whatever exists: null planes and nodes without
// pending splits are passed over.
static void UntangleCleanup(void *p) {
  UntangleState *st = static_cast<UntangleState *>(p);
  for (GeoLoop *l = ListFirst(st->list); l; l = ListNext(l))
    for (GeoLoopNode *n = LoopFirst(l); n; n = LoopSucc(n)) FreePending(n);
  if (st->planes) {
    for (int32_t i = 0; i < st->loops; i++)
      if (st->planes[i].nodes)
        FreeHeap(st->planes[i].nodes, (size_t)st->planes[i].count * sizeof(PlaneNode));
    FreeHeap(st->planes, (size_t)st->loops * sizeof(PlaneLoop));
    st->planes = nullptr;
  }
  OrdFree(&st->doomed);
}

static void UntangleFailed(void *p) {
  UntangleState *st = static_cast<UntangleState *>(p);
  GeoLoopFreeList(&st->pieces);
}

GeoLoopNode *GeoLoopSplitEdge(GeoLoopNode *s, GeoLoopNode *s2, double t, GeoLoopNode *partner) {
  Ord *pending = reinterpret_cast<Ord *>(static_cast<uintptr_t>(s->data));
  if (!pending) {
    pending = static_cast<Ord *>(StdAlloc(sizeof(Ord)));
    s->data = (uint64_t)(uintptr_t)pending;
  }
  OrdIncrementMax(pending, 1);
  GeoLoopSplit *rec = static_cast<GeoLoopSplit *>(StdAlloc(sizeof(GeoLoopSplit)));
  OrdAppend(pending, rec); /* room reserved: cannot fail */
  rec->partner = partner;
  rec->t = t;
  Vector d = VSub(&s2->pos, &s->pos);
  Vector at = VAddScaled(&s->pos, &d, t);
  GeoLoopNode *n = GeoLoopNodeNewV(&at, 0);
  n->marks = GEOLOOP_MARK_CROSSING;
  n->loop = s->loop;
  rec->node = n;
  return n;
}

static int Overlap3(const BBox &a, const BBox &b) {
  // Boxes that merely touch count as overlapping, so contacts at a border are still examined.
  for (int i = 0; i < 3; i++)
    if (a.minimum[i] > b.maximum[i] || b.minimum[i] > a.maximum[i])
      return 0;
  return 1;
}

static void FindCrossings(UntangleState *st) {
  int32_t li = 0;
  for (GeoLoop *r = ListFirst(st->list); r; r = ListNext(r), li++) {
    PlaneLoop &pr = st->planes[li];
    for (int32_t i = 0; i < pr.count; i++) {
      PlaneNode &s = pr.nodes[i], &s2 = pr.nodes[(i + 1) % pr.count];
      double e1u = s2.u - s.u, e1v = s2.v - s.v;
      double su0 = fmin(s.u, s2.u), su1 = fmax(s.u, s2.u), sv0 = fmin(s.v, s2.v), sv1 = fmax(s.v, s2.v);
      int32_t ki = 0;
      for (GeoLoop *k = ListFirst(st->list); k; k = ListNext(k), ki++) {
        // Relies on current bounds: with stale ones, real crossings between loops would be
        // skipped.
        if (k != r && !Overlap3(k->bounds, r->bounds))
          continue;
        PlaneLoop &pk = st->planes[ki];
        for (int32_t j = 0; j < pk.count; j++) {
          PlaneNode &h = pk.nodes[j], &h2 = pk.nodes[(j + 1) % pk.count];
          // The mark means that h was already the outer edge, so each pair is tested only once.
          // Edges sharing an end are skipped next, as they always meet there.
          if (h.node->marks & GEOLOOP_MARK_USED)
            continue;
          if (s.node == h2.node || s2.node == h.node || s.node == h.node || s2.node == h2.node)
            continue;
          /* The plane boxes of the two edges must meet (a cheap reject). */
          if (fmax(h.u, h2.u) < su0 || fmin(h.u, h2.u) > su1 || fmax(h.v, h2.v) < sv0 ||
              fmin(h.v, h2.v) > sv1)
            continue;
          // The plane test ignores depth; this box check drops edges lying clear of the loop in
          // space.
          BBox hb;
          BBoxInit(&hb, &h.node->pos);
          BBoxExpand(&hb, &h2.node->pos);
          if (!Overlap3(hb, r->bounds))
            continue;
          double e2u = h2.u - h.u, e2v = h2.v - h.v;
          double den = e1u * e2v - e1v * e2u;
          if (DCompare(den, 0.0) == 0)
            continue;
          // Solves s + t e1 = h + w e2. For (0, 0) to (4, 0) against (1, -1) to (1, 3), den is 16
          // and both t and w are 0.25, which is the point (1, 0) on either edge.
          double t = (e2v * (h.u - s.u) - e2u * (h.v - s.v)) / den;
          double w = ((h.u - s.u) * e1v - (h.v - s.v) * e1u) / den;
          // The range excludes 0 and includes 1, so a crossing at a node counts for the edge
          // ending there and not again for the one starting there.
          if (DCompare(t, 0.0) > 0 && DCompare(t, 1.0) <= 0 && DCompare(w, 0.0) > 0 &&
              DCompare(w, 1.0) <= 0) {
            GeoLoopNode *v1 = GeoLoopSplitEdge(s.node, s2.node, fmin(t, 1.0), h.node);
            GeoLoopNode *v2 = GeoLoopSplitEdge(h.node, h2.node, fmin(w, 1.0), s.node);
            // Each half names the other, which is how the trace changes from one edge to the other
            // at a crossing.
            v1->link = v2;
            v2->link = v1;
          }
        }
      }
      s.node->marks |= GEOLOOP_MARK_USED;
    }
  }
}

static void ApplySplits(EList *list) {
  for (GeoLoop *l = ListFirst(list); l; l = ListNext(l))
    for (GeoLoopNode *s = LoopFirst(l), *next; s; s = next) {
      next = LoopSucc(s);
      Ord *pending = reinterpret_cast<Ord *>(static_cast<uintptr_t>(s->data));
      if (!pending)
        continue;
      // Several crossings on one edge must go in by their order along it; after moves on with each
      // insert to keep that order.
      OrdSort(pending, GeoLoopSplitCompare);
      ENode *after = &s->list;
      for (uint32_t i = 0; i < pending->count; i++) {
        GeoLoopNode *n = static_cast<GeoLoopSplit *>(pending->elements[i])->node;
        Insert(&l->nodes, &n->list, after);
        after = &n->list;
      }
      GeoLoopFreeBoxTree(l);
      FreePending(s);
    }
}

/* The number of nodes of the list that holds loop (the trace's bound). */
static int32_t NodesAround(GeoLoop *loop) {
  int32_t total = 0;
  for (GeoLoop *l = loop; l; l = ListNext(l)) total += EListCount(&l->nodes);
  for (ENode *e = loop->list.pred; e && e->pred; e = e->pred)
    total += EListCount(&reinterpret_cast<GeoLoop *>(e)->nodes);
  return total;
}

// Walks from x, switching to the partner at each crossing, until it is back at x, then copies the
// walk into a piece. Walked nodes are marked used even if the piece is dropped, so repeated calls
// come to an end. Returns the next node of r to try, or null when all are used.
GeoLoopNode *GeoLoopTracePiece(GeoLoop *r, EList *pieces, GeoLoopNode *x) {
  if (!x)
    return nullptr;
  if (x->marks & GEOLOOP_MARK_USED)
    return LoopSucc(x);
  Ord traced;
  OrdInit(&traced);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return nullptr;
  }
  CkptArm1(1, FreeOrdArm, &traced);
  int32_t bound = NodesAround(r);
  int ok = 0;
  for (GeoLoopNode *cur = x; (int32_t)traced.count <= bound;) {
    OrdAppend(&traced, cur);
    GeoLoopNode *next = GeoLoopNextNode(cur->loop, cur, nullptr, nullptr);
    if ((next->marks & GEOLOOP_MARK_CROSSING) && next->link)
      next = next->link;
    if (next == x) {
      ok = 1;
      break;
    }
    cur = next;
  }
  if (ok) {
    GeoLoop *g = GeoLoopNew(pieces, &r->axisTest);
    for (uint32_t i = 0; i < traced.count; i++) {
      GeoLoopNode *c = static_cast<GeoLoopNode *>(traced.elements[i]);
      GeoLoopNode *copy = GeoLoopNodeNewV(&c->pos, c->data);
      copy->kind = c->kind;
      copy->marks = c->marks & ~GEOLOOP_MARK_USED;
      copy->index = c->index;
      copy->loop = g;
      AddTail(&g->nodes, &copy->list);
      c->marks |= GEOLOOP_MARK_USED;
      if (c->marks & GEOLOOP_MARK_CROSSING) {
        copy->link = nullptr;
      } else {
        copy->link = c->link;
        // The source now follows the copy, because the walked original is freed with its cut loop.
        if (c->link)
          c->link->link = copy;
      }
    }
    double area = GeoLoopArea(g);
    // Only pieces turning the same way as r are kept: of a figure eight's two lobes, which turn
    // opposite ways, one goes. Zero area passes either way.
    int keep = r->ccw ? area >= 0.0 : area <= 0.0;
    if (!keep) {
      GeoLoopRelinkDiscarded(g, &traced);
      GeoLoopFree(g);
    }
  } else {
    /* Links that never lead back: the walk is dropped. */
    for (uint32_t i = 0; i < traced.count; i++)
      static_cast<GeoLoopNode *>(traced.elements[i])->marks |= GEOLOOP_MARK_USED;
  }
  CkptEnd();
  for (GeoLoopNode *n = LoopFirst(r); n; n = LoopSucc(n))
    if (!(n->marks & GEOLOOP_MARK_USED))
      return n;
  return nullptr;
}

static double Dist2(const Vector &a, const Vector &b) {
  Vector d = VSub(&a, &b);
  return VDot(&d, &d);
}

// The sources still point at nodes of a piece about to be freed. Each is sent to the nearest
// crossing of the walk, or to null when there is none.
void GeoLoopRelinkDiscarded(GeoLoop *piece, Ord *traced) {
  for (GeoLoopNode *g = LoopFirst(piece); g; g = LoopSucc(g)) {
    GeoLoopNode *l = g->link;
    if (!l)
      continue;
    if (!traced || traced->count == 0) {
      l->link = nullptr;
      continue;
    }
    GeoLoopNode *best = nullptr;
    double bd = HUGE_VAL;
    for (uint32_t i = 0; i < traced->count; i++) {
      GeoLoopNode *c = static_cast<GeoLoopNode *>(traced->elements[i]);
      if (!(c->marks & GEOLOOP_MARK_CROSSING))
        continue;
      double q = Dist2(c->pos, l->pos);
      if (q < bd) {
        bd = q;
        best = c;
      }
    }
    l->link = best;
    if (best && !best->link)
      best->link = l;
  }
}

static void PrintRemoved(GeoLoop *l) {
  for (GeoLoopNode *n = LoopFirst(l); n; n = LoopSucc(n)) {
    if (n->link)
      DBprintf("== remove node [%p] %f %f link [%p] %f %f\n", (void *)n, n->pos.x, n->pos.y,
               (void *)n->link, n->link->pos.x, n->link->pos.y);
    else
      DBprintf("== remove node [%p] %f %f\n", (void *)n, n->pos.x, n->pos.y);
  }
}

void GeoLoopListUntangle(EList *list) {
  if (!list)
    return;
  UntangleState st;
  st.list = list;
  NewList(&st.pieces);
  st.planes = nullptr;
  st.loops = 0;
  OrdInit(&st.doomed);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, UntangleCleanup, &st);
  CkptArm1(0, UntangleFailed, &st);
  for (GeoLoop *l = ListFirst(list); l; l = ListNext(l)) {
    st.loops++;
    for (GeoLoopNode *n = LoopFirst(l); n; n = LoopSucc(n)) {
      // Must come before the first allocation: the clean-up reads data as a pointer to pending
      // splits, so leftover values would be followed.
      n->marks &= ~(GEOLOOP_MARK_USED | GEOLOOP_MARK_CROSSING);
      n->data = 0;
    }
  }
  if (st.loops > 0) {
    st.planes = static_cast<PlaneLoop *>(StdAlloc((size_t)st.loops * sizeof(PlaneLoop)));
    int32_t li = 0;
    for (GeoLoop *l = ListFirst(list); l; l = ListNext(l), li++) {
      int32_t n = EListCount(&l->nodes);
      st.planes[li].nodes = static_cast<PlaneNode *>(StdAlloc((size_t)n * sizeof(PlaneNode)));
      st.planes[li].count = n;
      int32_t k = 0;
      for (GeoLoopNode *p = LoopFirst(l); p; p = LoopSucc(p), k++) {
        st.planes[li].nodes[k].node = p;
        LoopPlane(&l->axisTest, &p->pos, &st.planes[li].nodes[k].u, &st.planes[li].nodes[k].v);
      }
    }
    FindCrossings(&st);
  }
  ApplySplits(list);
  // The used mark changes meaning here, from edge already searched to node already traced, so it
  // starts afresh.
  for (GeoLoop *l = ListFirst(list); l; l = ListNext(l))
    for (GeoLoopNode *n = LoopFirst(l); n; n = LoopSucc(n)) n->marks &= ~GEOLOOP_MARK_USED;

  for (GeoLoop *r = ListFirst(list); r; r = ListNext(r)) {
    int crossed = 0;
    for (GeoLoopNode *n = LoopFirst(r); n && !crossed; n = LoopSucc(n))
      crossed = (n->marks & GEOLOOP_MARK_CROSSING) != 0;
    if (!crossed)
      continue;
    OrdAppend(&st.doomed, r);
    // A trace may run through other cut loops and use up their nodes, so a later loop can yield no
    // piece of its own and is still replaced.
    for (GeoLoopNode *x = LoopFirst(r); x;) x = GeoLoopTracePiece(r, &st.pieces, x);
  }
  AppendList(list, &st.pieces);

  /* The cut loops are printed first, then freed: nodes link to partners
  ** in other cut loops.  Back-links into them are cleared. */
  for (uint32_t i = 0; i < st.doomed.count; i++)
    PrintRemoved(static_cast<GeoLoop *>(st.doomed.elements[i]));
  for (uint32_t i = 0; i < st.doomed.count; i++)
    for (GeoLoopNode *n = LoopFirst(static_cast<GeoLoop *>(st.doomed.elements[i])); n; n = LoopSucc(n))
      if (n->link && n->link->link == n)
        n->link->link = nullptr;
  for (uint32_t i = 0; i < st.doomed.count; i++)
    GeoLoopFree(static_cast<GeoLoop *>(st.doomed.elements[i]));
  st.doomed.count = 0;

  for (GeoLoop *l = ListFirst(list); l; l = ListNext(l)) l->valid = 0;
  GeoLoopListValidate(list);
  GeoLoopListSetParents(list);
  CkptEnd();
}

/* ---- Relinking ------------------------------------------------------------------------ */

void GeoLoopRelink(GeoLoop *source, EList *result) {
  if (!source || !result)
    return;
  Ord nodes;
  OrdInit(&nodes);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, FreeOrdArm, &nodes);
  for (GeoLoop *l = ListFirst(result); l; l = ListNext(l))
    for (GeoLoopNode *n = LoopFirst(l); n; n = LoopSucc(n)) {
      n->marks |= GEOLOOP_MARK_RESULT;
      OrdAppend(&nodes, n);
    }
  // The sorted copy serves the lookup by address; nodes keeps list order, so equal distances are
  // settled by position in the result and not by memory layout.
  Ord sorted;
  OrdInit(&sorted);
  CkptArm1(1, FreeOrdArm, &sorted);
  OrdCopy(&sorted, &nodes);
  OrdSort(&sorted, nullptr);
  for (GeoLoopNode *s = LoopFirst(source); s; s = LoopSucc(s)) {
    if (s->link && OrdSearch(&sorted, s->link, nullptr) >= 0)
      continue; /* found by address: a node of the result */
    // Reached when the link is null or names no result node. It was only compared as an address,
    // and the nearest result node replaces it; an empty result leaves null.
    s->link = nullptr;
    double bd = HUGE_VAL;
    for (uint32_t i = 0; i < nodes.count; i++) {
      GeoLoopNode *n = static_cast<GeoLoopNode *>(nodes.elements[i]);
      double q = Dist2(n->pos, s->pos);
      if (q < bd) {
        bd = q;
        s->link = n;
      }
    }
  }
  for (uint32_t i = 0; i < nodes.count; i++)
    static_cast<GeoLoopNode *>(nodes.elements[i])->marks &= ~GEOLOOP_MARK_RESULT;
  CkptEnd();
}

/* ---- The offset ------------------------------------------------------------------------- */

EList *GeoLoopOffset(EList *list, double distance, int32_t flags) {
  if (!list)
    return nullptr;
  if (CKPT_BEGIN()) {
    // Unlike the helpers, this entry does not propagate: after a failure the armed clean-up has
    // dropped the copies and the caller gets null.
    CkptSuckCode(nullptr);
    return nullptr;
  }
  EList *result = GeoLoopListCopyTwins(list);
  CkptArm2(0, FreeResultArm, result, list);
  // One full pass per step over all loops, and within a loop the marks need every node moved and
  // the fold repair needs every mark set.
  for (GeoLoop *c = ListFirst(result); c; c = ListNext(c)) GeoLoopOffsetNodes(c, distance);
  for (GeoLoop *c = ListFirst(result); c; c = ListNext(c)) GeoLoopMarkReversed(c);
  for (GeoLoop *c = ListFirst(result); c; c = ListNext(c)) GeoLoopRepairFolds(c, distance);
  for (GeoLoop *c = ListFirst(result); c; c = ListNext(c)) {
    c->valid = 0;
    GeoLoopValidate(c);
  }
  // Bit 0 asks for untangling. It follows validation, since the crossing search rejects pairs by
  // the loops' bounds.
  if (flags & 1)
    GeoLoopListUntangle(result);
  // Comes last, as both fold repair and untangling remove nodes that sources may have linked to.
  for (GeoLoop *s = ListFirst(list); s; s = ListNext(s)) GeoLoopRelink(s, result);
  CkptEnd();
  return result;
}
