/*
** Edge loops: the contour of a polygon group or of marked edges as edge
** lists, their chaining into loops joined end to end, the orientation of
** the loops by their nesting on a plane, and two planar tests on a list
** (does a segment cross an edge, does a position lie inside a loop).
**
** Chaining takes, again and again, the last node of the list (nearest the
** tail) that continues the chain; an index from each point to the nodes
** that touch it finds that node without scanning the list, so a list of n
** nodes chains in about n steps rather than n^2.
*/
#include <math.h>

#include <brevik/ckpt.h>
#include <brevik/geoloop.h>
#include <brevik/heap.h>

#include "pvmath/pvint.h"
#include "pvmath/pvpos.h"

namespace {

uint32_t LowBits(uint32_t mode) { return mode & 0xFFFF; }
uint32_t ClearMode(uint32_t mode) { return (mode & 0xFFFF) << 16; }

int32_t Neighbours(MeshIC *ic, Vertex *a, Vertex *b) {
  uint32_t n = 0;
  Vertex **list = MeshICVertexList(ic, a, &n);
  for (uint32_t k = 0; k < n; k++)
    if (list[k] == b)
      return 1;
  return 0;
}

/* ---- The selection border marker ---- */

struct BorderMark {
  Mesh *mesh;
  MeshEdgeTable *table;
  const uint32_t *types;
  uint32_t test;
  uint32_t set;
  Polygon *polygon;
};

int32_t InTypes(const uint32_t *types, uint32_t code) {
  for (; *types; types++)
    if (*types == code)
      return 1;
  return 0;
}

/* Whether a polygon beyond the edge falls outside the group. */
int32_t Outside(const BorderMark *m, Polygon *q) {
  if (!PVMarksPass(q->hdr.marks, m->test))
    return 1;
  uint32_t code = q->type ? q->type->code : 0, flags = q->type ? q->type->flags : 0;
  return m->types ? !InTypes(m->types, code) : !(flags & POLYTYPE_SURFACE);
}

/* Edge visitor over the group's polygon: marks the edge and its points when it borders. */
int32_t BorderEdge(Polygon *polygon, Vertex *a, Vertex *b, void *client) {
  BorderMark *m = (BorderMark *)client;
  MeshEdge *e = MeshGetEdge(m->mesh, m->table, a, b);
  if (!e || PVMarksPass(e->marks, m->set))
    return 0;
  uint32_t n = MeshEdgePolyCount(m->mesh, e);
  int32_t mark = 0;
  if (n == 1) {
    mark = !PolygonEdgeIsKeyholeBridge(polygon, a, b);
  } else {
    for (uint32_t k = 0; k < n && !mark; k++) {
      Polygon *q = MeshEdgePolyByIndex(m->mesh, e, (int32_t)k);
      mark = q && q != polygon && Outside(m, q);
    }
  }
  if (mark) {
    MeshMarkEdge(e, m->set);
    MeshMarkVertex(e->a, m->set);
    MeshMarkVertex(e->b, m->set);
  }
  return 0;
}

int32_t BorderPolygon(Polygon *polygon, void *client, void *) {
  PolygonEnumerateEdges(polygon, BorderEdge, client);
  return 0;
}

/* The node of an edge directed by a polygon that holds it (null: as the record runs). */
Edge *AddDirected(EList *list, EdgeHash *hash, Polygon *p, MeshEdge *e) {
  Vertex *a = e->a, *b = e->b;
  if (p && MeshEdgeIsReverse(a, b, p))
    a = e->b, b = e->a;
  return list ? EdgeCreate(list, p, a, b, EDGE_FORWARD) : EdgeHashCreateEdge(hash, p, a, b, EDGE_FORWARD);
}

struct ContourCollect {
  Mesh *mesh;
  uint32_t mode;
};

struct MarkedCollect {
  Mesh *mesh;
  MeshEdgeTable *table;
  MeshIC *ic;
  uint32_t mode;
  EdgeHash *hash;
  EList *list;
};

void HashDestroyArmed(void *hash) { HashDestroy((Hash *)hash); }
void AppendEntry(void *list, void *entry) { AddTail((EList *)list, &((Edge *)entry)->link); }

/* ---- Chaining ---- */

/*
** The scratch of one chaining: the nodes in list order, per node the point
** numbers of A and B, per point the nodes touching it (in descending node
** order, a node once per distinct end point) and whether some node leaves
** it and some enters it, then the output and the two halves of the chain
** in building.  One block, freed by an armed action.
*/
struct Chain {
  uint32_t n, points;
  Edge **nodes;
  uint32_t *ia, *ib;
  uint32_t *start, *touch, *fill;
  uint8_t *leaves, *enters;
  Edge **out, **forward, **backward;
  PVPtrMap map;
};

void ChainFree(void *data) {
  Chain *c = (Chain *)data;
  size_t n = c->n, pts = 2 * (size_t)c->n;
  PVFree(c->nodes, n, sizeof(Edge *));
  PVFree(c->ia, n, sizeof(uint32_t));
  PVFree(c->ib, n, sizeof(uint32_t));
  PVFree(c->start, pts + 1, sizeof(uint32_t));
  PVFree(c->touch, 2 * n, sizeof(uint32_t));
  PVFree(c->fill, pts, sizeof(uint32_t));
  PVFree(c->leaves, pts, 1);
  PVFree(c->enters, pts, 1);
  PVFree(c->out, n, sizeof(Edge *));
  PVFree(c->forward, n, sizeof(Edge *));
  PVFree(c->backward, n, sizeof(Edge *));
  PVPtrMapFree(&c->map);
  FreeHeap(c, sizeof(Chain));
}

uint32_t PointNumber(Chain *c, Vertex *v) {
  uint32_t id = PVPtrMapGet(&c->map, v);
  if (id == 0xFFFFFFFFu) {
    id = c->points++;
    PVPtrMapPut(&c->map, v, id);
  }
  return id;
}

/*
** The unvisited node of largest list position below bound that touches
** point p as asked: forward, A is p (else B is p on an inner node, which
** is then swapped); backward, B is p (else A is p on an inner node).
** Null when there is none.
*/
Edge *Take(Chain *c, uint32_t p, int32_t backward, uint32_t bound, uint32_t *at) {
  for (uint32_t k = c->start[p]; k < c->start[p + 1]; k++) {
    uint32_t i = c->touch[k];
    if (i >= bound)
      continue;
    Edge *e = c->nodes[i];
    if (e->state & EDGE_VISITED)
      continue;
    uint32_t near = backward ? c->ib[i] : c->ia[i], far = backward ? c->ia[i] : c->ib[i];
    if (near != p && !(far == p && e->flags == EDGE_INNER))
      continue;
    if (near != p) {
      Vertex *t = e->A;
      e->A = e->B, e->B = t;
      uint32_t s = c->ia[i];
      c->ia[i] = c->ib[i], c->ib[i] = s;
    }
    e->state |= EDGE_VISITED;
    *at = i;
    return e;
  }
  return NULL;
}

__attribute__((noinline)) int32_t CountLoops(EList *list) {
  int32_t count = 0;
  Vertex *open = NULL;
  for (Edge *e = PVEdgeFirst(list); e; e = PVEdgeNext(e)) {
    if (!open) {
      open = e->A;
      count++;
      if (e->B == open)
        open = NULL;
    } else if (e->B == open) {
      open = NULL;
    }
  }
  return count;
}

void LoopListFreeArmed(void *list) { GeoLoopFreeList((EList *)list); }

/* The plane coordinates of a point in the axis frame (own-mesh rule). */
void PlaneUV(Mesh *mesh, const AxisTest *axis, Vertex *v, double *u, double *w) {
  Vector p, q;
  PVPos(mesh, v, &p);
  AxisTestMultiply(&q, axis, &p);
  *u = (&q.x)[axis->uAxis];
  *w = (&q.x)[axis->vAxis];
}

/* The crossing test's distance of a point from the segment c-d in the plane. */
double SegmentGap(double cu, double cv, double du, double dv, double pu, double pv) {
  double deltaU = du - cu, deltaV = dv - cv, d = INFINITY;
  if (deltaU == 0 && deltaV == 0)
    return fmax(fabs(cu - pu), fabs(cv - pv));
  if (deltaV != 0 && pv >= fmin(cv, dv) && pv <= fmax(cv, dv))
    d = fabs(cu + (pv - cv) * deltaU / deltaV - pu);
  if (deltaU != 0 && pu >= fmin(cu, du) && pu <= fmax(cu, du))
    d = fmin(d, fabs(cv + (pu - cu) * deltaV / deltaU - pv));
  return d;
}

}  // namespace

extern "C" {

/*
** MeshMarkContourOfPols: takes (mesh, test mode, set mode, type list or
** null); gives the set mode to every edge on the border of the group of
** polygons passing the test and the types, and to both of its points.
** Validates the edge table lazily; makes edge records; fills the one-edge
** polygon cache.
*/
void MeshMarkContourOfPols(Mesh *mesh, uint32_t test, uint32_t set, const uint32_t *types) {
  MeshEdgeTable *table = mesh ? MeshEdgesValidate(mesh) : NULL;
  if (!table)
    return;
  BorderMark m = {mesh, table, types, test, set, NULL};
  MeshEnumeratePols(mesh, test, types, BorderPolygon, &m, NULL, NULL);
}

/*
** EdgeBridgeUnmark: polygon visitor over {mesh, edge table, mode}: on a
** face of five points or more clears the mode's bits on every edge that
** only it holds, once each way.  0.
*/
int32_t EdgeBridgeUnmark(Polygon *polygon, void *context, void *) {
  const ContourCollect *c = (const ContourCollect *)context;
  uint32_t n = polygon->vertexCount;
  if (!polygon->type || polygon->type->code != POLYTYPE_FACE_CODE || n < 5)
    return 0;
  MeshEdgeTable *table = MeshEdgesValidate(c->mesh);
  MeshIC *ic = MeshICValidate(c->mesh);
  for (uint32_t k = 0; k < n; k++) {
    Vertex *a = polygon->vertices[k], *b = polygon->vertices[(k + 1) % n];
    if (!MeshVrtCheck(c->mesh, a) || !MeshVrtCheck(c->mesh, b) || !Neighbours(ic, a, b))
      continue;
    MeshEdge *e = MeshGetEdge(c->mesh, table, a, b);
    if (e && MeshEdgePolyCount(c->mesh, e) == 1 && PolygonEdgeIsKeyholeBridge(polygon, a, b))
      MeshMarkEdge(e, ClearMode(c->mode));
  }
  return 0;
}

/*
** EdgeContourCollect: edge visitor (edge, list, {mesh, mode}); adds at the
** head a node directed as the edge runs in its first polygon that has a
** bit of the mode (the last polygon when none has).  0; raises 0x80000002.
*/
int32_t EdgeContourCollect(MeshEdge *edge, void *list, void *context) {
  const ContourCollect *c = (const ContourCollect *)context;
  uint32_t n = MeshEdgePolyCount(c->mesh, edge);
  Polygon *p = NULL;
  for (uint32_t k = 0; k < n && !p; k++) {
    Polygon *q = MeshEdgePolyByIndex(c->mesh, edge, (int32_t)k);
    if (q && (q->hdr.marks & LowBits(c->mode)))
      p = q;
  }
  if (!p && n)
    p = MeshEdgePolyByIndex(c->mesh, edge, (int32_t)n - 1);
  AddDirected((EList *)list, NULL, p, edge);
  return 0;
}

/*
** EdgeMarkedCollect: edge visitor (edge, marked-edge context); a pair the
** hash lacks (either way) gets a node directed by its first polygon; from
** an edge of two polygons or more, runs of edges passing the mode are
** followed through both end points, each taking the first neighbour edge
** not yet in the hash.  0; raises 0x80000002.
*/
int32_t EdgeMarkedCollect(MeshEdge *edge, void *context, void *) {
  MarkedCollect *c = (MarkedCollect *)context;
  if (EdgeHashFindAny(c->hash, edge->a, edge->b))
    return 0;
  uint32_t n = MeshEdgePolyCount(c->mesh, edge);
  AddDirected(NULL, c->hash, n ? MeshEdgePolyByIndex(c->mesh, edge, 0) : NULL, edge);
  if (n < 2)
    return 0;
  Vertex *ends[2] = {edge->a, edge->b};
  for (int side = 0; side < 2; side++) {
    Vertex *p = ends[side];
    for (;;) {
      uint32_t count = 0;
      Vertex **nbrs = MeshICVertexList(c->ic, p, &count);
      MeshEdge *next = NULL;
      for (uint32_t k = 0; k < count && !next; k++) {
        MeshEdge *e = MeshGetEdge(c->mesh, c->table, p, nbrs[k]);
        if (e && PVMarksPass(e->marks, c->mode) && !EdgeHashFindAny(c->hash, p, nbrs[k]))
          next = e;
      }
      if (!next)
        break;
      uint32_t m = MeshEdgePolyCount(c->mesh, next);
      AddDirected(NULL, c->hash, m ? MeshEdgePolyByIndex(c->mesh, next, 0) : NULL, next);
      p = next->a == p ? next->b : next->a;
    }
  }
  return 0;
}

/*
** EdgeContourFromPolyGroup: takes (list, mesh, mode, type list or null);
** clears the mode's bits on every edge record and point, marks the border
** of the polygons carrying the mode (bridges of faces unmarked again), adds
** a node for every marked edge and chains the list.  A failure passes to
** the caller's frame with the nodes added so far.
*/
void EdgeContourFromPolyGroup(EList *list, Mesh *mesh, uint32_t mode, const uint32_t *types) {
  MeshEdgeTable *table = mesh ? MeshEdgesValidate(mesh) : NULL;
  if (!table)
    return;
  MeshMarkEdges(table, 0, ClearMode(mode), NULL, NULL, NULL);
  MeshMarkVrts(mesh, 0, ClearMode(mode), NULL, NULL, NULL);
  MeshMarkContourOfPols(mesh, mode, mode, types);
  ContourCollect c = {mesh, mode};
  static const uint32_t kFaces[2] = {POLYTYPE_FACE_CODE, 0};
  MeshEnumeratePols(mesh, mode, kFaces, EdgeBridgeUnmark, &c, NULL, NULL);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  MeshEnumerateEdges(mesh, table, mode, EdgeContourCollect, list, &c);
  EdgeListConnect(list);
  CkptEnd();
}

/*
** EdgeContourFromEdges: takes (list, mesh, mode); appends a node for every
** edge passing the mode, each pair once (through an edge hash armed to be
** destroyed), and chains the list.  Failures as EdgeContourFromPolyGroup.
*/
void EdgeContourFromEdges(EList *list, Mesh *mesh, uint32_t mode) {
  if (!mesh)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  MarkedCollect c = {mesh, NULL, MeshICValidate(mesh), mode, NULL, list};
  c.table = MeshEdgesValidate(mesh);
  if (c.table && c.ic) {
    c.hash = EdgeHashCreate();
    CkptArm1(1, HashDestroyArmed, c.hash);
    MeshEnumerateEdges(mesh, c.table, mode, EdgeMarkedCollect, &c, NULL);
    HashEnumerate(c.hash, AppendEntry, list);
    HashClear(c.hash);
    EdgeListConnect(list);
  }
  CkptEnd();
}

/*
** EdgeListConnect: takes a list; reorders it in place into chains joined
** end to end and returns the number of loops the list held before (0 for
** an empty list).  Each chain starts at the node nearest the tail whose A
** no node enters (else the unvisited node nearest the tail), takes one
** pass towards the head, then the continuing node nearest the tail until
** none is left, and, unless it closed, grows backwards from its start the
** same way.  Inner nodes (flags 0x3) are walked either way and swapped
** when walked from B to A.  Point marks are left as they were.  Raises
** 0x80000002 with the list unchanged (the scratch freed by an armed action).
*/
int32_t EdgeListConnect(EList *list) {
  int32_t n = EListCount(list);
  if (!n)
    return 0;
  int32_t loops = CountLoops(list);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  Chain *c = (Chain *)StdAlloc(sizeof(Chain));
  c->n = (uint32_t)n;
  CkptArm1(1, ChainFree, c);
  size_t pts = 2 * (size_t)n;
  c->nodes = (Edge **)PVAlloc(n, sizeof(Edge *));
  c->ia = (uint32_t *)PVAlloc(n, sizeof(uint32_t));
  c->ib = (uint32_t *)PVAlloc(n, sizeof(uint32_t));
  c->start = (uint32_t *)PVAlloc(pts + 1, sizeof(uint32_t));
  c->touch = (uint32_t *)PVAlloc(2 * (size_t)n, sizeof(uint32_t));
  c->fill = (uint32_t *)PVAlloc(pts, sizeof(uint32_t));
  c->leaves = (uint8_t *)PVAlloc(pts, 1);
  c->enters = (uint8_t *)PVAlloc(pts, 1);
  c->out = (Edge **)PVAlloc(n, sizeof(Edge *));
  c->forward = (Edge **)PVAlloc(n, sizeof(Edge *));
  c->backward = (Edge **)PVAlloc(n, sizeof(Edge *));
  PVPtrMapInit(&c->map, (uint32_t)pts);
  uint32_t i = 0;
  for (Edge *e = PVEdgeFirst(list); e; e = PVEdgeNext(e), i++) {
    c->nodes[i] = e;
    e->state &= ~EDGE_VISITED;
    c->ia[i] = PointNumber(c, e->A);
    c->ib[i] = PointNumber(c, e->B);
    c->leaves[c->ia[i]] = 1;
    c->enters[c->ib[i]] = 1;
    c->start[c->ia[i] + 1]++;
    if (c->ib[i] != c->ia[i])
      c->start[c->ib[i] + 1]++;
  }
  for (uint32_t p = 0; p < c->points; p++)
    c->start[p + 1] += c->start[p];
  /* fill from the tail, so every point's run is in descending node order */
  for (uint32_t p = 0; p < c->points; p++)
    c->fill[p] = c->start[p];
  for (uint32_t k = (uint32_t)n; k-- > 0;) {
    c->touch[c->fill[c->ia[k]]++] = k;
    if (c->ib[k] != c->ia[k])
      c->touch[c->fill[c->ib[k]]++] = k;
  }

  uint32_t done = 0, openCursor = (uint32_t)n, anyCursor = (uint32_t)n;
  while (done < (uint32_t)n) {
    /* the start: an open chain's first node nearest the tail, else any */
    Edge *S = NULL;
    uint32_t at = 0;
    while (openCursor > 0 && !S) {
      uint32_t k = --openCursor;
      Edge *e = c->nodes[k];
      if (!(e->state & EDGE_VISITED) && c->leaves[c->ia[k]] && !c->enters[c->ia[k]])
        S = e, at = k;
    }
    while (!S && anyCursor > 0) {
      uint32_t k = --anyCursor;
      if (!(c->nodes[k]->state & EDGE_VISITED))
        S = c->nodes[k], at = k;
    }
    S->state |= EDGE_VISITED;
    uint32_t nf = 0, nb = 0, q = c->ia[at], p = c->ib[at];
    c->forward[nf++] = S;
    /* one pass towards the head, then the nearest to the tail again and again */
    uint32_t bound = (uint32_t)n, k;
    for (Edge *e; (e = Take(c, p, 0, bound, &k));) {
      c->forward[nf++] = e;
      p = c->ib[k];
      bound = k;
    }
    for (Edge *e; (e = Take(c, p, 0, (uint32_t)n, &k));) {
      c->forward[nf++] = e;
      p = c->ib[k];
    }
    if (p != q) {
      for (Edge *e; (e = Take(c, q, 1, (uint32_t)n, &k));) {
        c->backward[nb++] = e;
        q = c->ia[k];
      }
    }
    while (nb)
      c->out[done++] = c->backward[--nb];
    for (uint32_t f = 0; f < nf; f++)
      c->out[done++] = c->forward[f];
  }
  NewList(list);
  for (uint32_t k = 0; k < (uint32_t)n; k++)
    AddTail(list, &c->out[k]->link);
  CkptEnd();
  return loops;
}

/*
** EdgeListFixLoopDirection: takes (list, axis test or null); chains the
** list and turns each closed loop to the direction its nesting asks for on
** the plane (an outline inside an even number of loops counter-clockwise,
** a hole clockwise): a loop whose node order the nesting changed is
** rewritten from its nodes (flags 0x1).  Returns the number of loops that
** ran clockwise before (0 also for an empty list).  The loops' signs are
** read before the nesting is set, and a rewrite follows any change of
** order, whichever way the loops' flags go.  Raises 0x80000002.
*/
int32_t EdgeListFixLoopDirection(EList *list, const AxisTest *axis) {
  if (EdgeListConnect(list) == 0)
    return 0;
  volatile int32_t negative = 0;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return negative;
  }
  EList loops;
  NewList(&loops);
  CkptArm1(1, LoopListFreeArmed, &loops);
  for (Edge *S = PVEdgeFirst(list), *e; S; S = e) {
    /* the run from S to the first node that returns to S's A (or stops joining) */
    Edge *last = S;
    while (last->B != S->A) {
      Edge *next = PVEdgeNext(last);
      if (!next || next->A != last->B)
        break;
      last = next;
    }
    e = PVEdgeNext(last);
    if (last->B != S->A)
      continue;
    GeoLoop *loop = GeoLoopNew(&loops, axis);
    loop->client = S;
    for (Edge *x = S;; x = PVEdgeNext(x)) {
      Vector pos;
      MeshVertexPos(x->A->hdr.mesh, x->A, &pos.x);
      GeoLoopAddNodeV(loop, &pos, (uint64_t)(uintptr_t)x->A);
      if (x == last)
        break;
    }
  }
  GeoLoopListValidate(&loops);
  /* each loop's sign before the nesting, kept aside (the flags may change either way) */
  int32_t m = EListCount(&loops), count = 0;
  uint8_t *before = (uint8_t *)PVAlloc((size_t)m, 1);
  CkptArm2PS(1, StdFreeArm, before, m ? (size_t)m : 1);
  m = 0;
  for (ENode *n = loops.head; n->succ; n = n->succ) {
    GeoLoop *loop = (GeoLoop *)n;
    before[m++] = GeoLoopArea(loop) > 0;
    count += loop->ccw ? 0 : 1;
  }
  negative = count;
  GeoLoopListSetParents(&loops);
  m = 0;
  for (ENode *n = loops.head; n->succ; n = n->succ, m++) {
    GeoLoop *loop = (GeoLoop *)n;
    Edge *S = (Edge *)loop->client;
    uint32_t edges = 0, same = 1;
    Edge *x = S;
    for (ENode *g = loop->nodes.head; g->succ; g = g->succ) {
      same = same && x && (uint64_t)(uintptr_t)x->A == ((GeoLoopNode *)g)->data;
      x = x ? PVEdgeNext(x) : NULL;
    }
    for (Edge *y = S;; y = PVEdgeNext(y)) {
      edges++;
      if (y->B == S->A)
        break;
    }
    uint32_t nodes = (uint32_t)EListCount(&loop->nodes);
    if (nodes == edges && same)
      continue;
    if (nodes == edges) {
      /* rewrite from the nodes' order */
      Edge *y = S;
      for (ENode *g = loop->nodes.head; g->succ; g = g->succ, y = PVEdgeNext(y)) {
        ENode *h = g->succ->succ ? g->succ : loop->nodes.head;
        y->A = (Vertex *)(uintptr_t)((GeoLoopNode *)g)->data;
        y->B = (Vertex *)(uintptr_t)((GeoLoopNode *)h)->data;
        y->flags = EDGE_FORWARD;
      }
    } else if ((GeoLoopArea(loop) > 0) != (before[m] != 0)) {
      /* nodes were merged: turn the loop's edges round in place */
      Edge *y = S;
      for (uint32_t k = 0; k < edges; k++, y = PVEdgeNext(y)) {
        Vertex *t = y->A;
        y->A = y->B, y->B = t;
        y->flags = EDGE_FORWARD;
      }
      /* and their order */
      Edge *end = y;
      EList run;
      NewList(&run);
      for (uint32_t k = 0; k < edges; k++) {
        Edge *z = S;
        S = PVEdgeNext(S);
        Remove(&z->link);
        AddHead(&run, &z->link);
      }
      for (ENode *r; (r = RemHead(&run));) {
        ENode *after = end ? end->link.pred : list->tailPred;
        Insert(list, r, after == (ENode *)list ? NULL : after);
      }
    }
  }
  CkptEnd();
  return negative;
}

/*
** EdgeCrossingTest: takes (mesh, list, axis test, tolerance, c, d); 1 when
** on the plane the segment c-d passes within tolerance of an end point of
** an edge or crosses it (the crossing within tolerance of the segment's
** span), edges with flags 0 or sharing c or d skipped; else 0.
*/
int32_t EdgeCrossingTest(Mesh *mesh, EList *list, const AxisTest *axis, double tolerance,
                         Vertex *c, Vertex *d) {
  double cu, cv, du, dv;
  PlaneUV(mesh, axis, c, &cu, &cv);
  PlaneUV(mesh, axis, d, &du, &dv);
  double deltaU = du - cu, deltaV = dv - cv;
  for (Edge *e = PVEdgeFirst(list); e; e = PVEdgeNext(e)) {
    if (!e->flags || e->A == c || e->A == d || e->B == c || e->B == d)
      continue;
    double au, av, bu, bv;
    PlaneUV(mesh, axis, e->A, &au, &av);
    PlaneUV(mesh, axis, e->B, &bu, &bv);
    if (tolerance > SegmentGap(cu, cv, du, dv, au, av) ||
        tolerance > SegmentGap(cu, cv, du, dv, bu, bv))
      return 1;
    double D = deltaU * (bv - av) - deltaV * (bu - au);
    if (D == 0)
      continue;
    double t = ((cv - av) * deltaU - (cu - au) * deltaV) / D;
    if (!(t > 0 && t < 1))
      continue;
    if (fabs(deltaU) > fabs(deltaV)) {
      double u = au + t * (bu - au);
      if (u > fmin(cu, du) - tolerance && u < fmax(cu, du) + tolerance)
        return 1;
    } else {
      double v = av + t * (bv - av);
      if (v > fmin(cv, dv) - tolerance && v < fmax(cv, dv) + tolerance)
        return 1;
    }
  }
  return 0;
}

/*
** EdgeInsideTestPos: takes (mesh, list, axis test, position); the even-odd
** rule loop by loop in list order: 1 as soon as a closed loop holds the
** position, else the parity of what is left.
*/
int32_t EdgeInsideTestPos(Mesh *mesh, EList *list, const AxisTest *axis, const double *position) {
  Vector p = {position[0], position[1], position[2]}, q;
  AxisTestMultiply(&q, axis, &p);
  double pu = (&q.x)[axis->uAxis], pv = (&q.x)[axis->vAxis];
  uint32_t count = 0;
  Vertex *open = NULL;
  for (Edge *e = PVEdgeFirst(list); e; e = PVEdgeNext(e)) {
    double au, av, bu, bv;
    PlaneUV(mesh, axis, e->A, &au, &av);
    PlaneUV(mesh, axis, e->B, &bu, &bv);
    if ((pv < av) != (pv < bv) && bu + (pv - bv) * (au - bu) / (av - bv) > pu)
      count++;
    if (!open) {
      open = e->A;
    } else if (e->B == open) {
      if (count & 1)
        return 1;
      count = 0;
      open = NULL;
    }
  }
  return (int32_t)(count & 1);
}

}  // extern "C"
