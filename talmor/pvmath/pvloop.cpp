/*
** Edge loops, edge rings and polygon loops over the edge table.
**
** A loop goes on straight through each point of an edge (the lines of a
** quad grid), a ring crosses each closed polygon of an even number of
** points to the opposite edge (the rungs of a ladder), and a polygon loop
** lists the polygons between a ring's rungs.  The walks make the edge
** records they meet, and use marks as visit flags: edge mark 0x80 for the
** current loop, polygon mark 0x40 for the polygons a ring crossed and 0x80
** for those a polygon loop listed.  Each walk clears its bits before it
** starts and leaves them set.
**
** The walks read the calling thread's one-edge polygon cache, which every
** edge query refills: a polygon taken from it is kept in a local before the
** next query.  One thread at a time per mesh.
*/
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/heap.h>
#include <brevik/ord.h>
#include <brevik/tempbuf.h>
#include <brevik/vector.h>

#include "mesh/meshint.h"
#include "pvmath/pvint.h"
#include "talmor/mesh.h"
#include "talmor/poly.h"
#include "talmor/pvmath.h"

namespace {

const uint16_t kLoopMark = 0x80, kLoopOld = 0x40;
const uint16_t kRingMark = 0x40, kBandMark = 0x80;
const uint16_t kHidden = 0x8000, kLocked = 0x2000;

inline uint32_t Flags(const Polygon *p) { return p->type ? p->type->flags : 0; }

/* The position of v in the polygon (its first occurrence), or -1. */
int32_t Find(const Polygon *p, const Vertex *v) {
  for (uint32_t i = 0; i < p->vertexCount; i++)
    if (p->vertices[i] == v)
      return (int32_t)i;
  return -1;
}

/* 1 when the polygon's closed loop of points holds x followed by y. */
int32_t Runs(const Polygon *p, const Vertex *x, const Vertex *y) {
  uint32_t n = p->vertexCount;
  for (uint32_t k = 0; k < n; k++)
    if (p->vertices[k] == x && p->vertices[(k + 1) % n] == y)
      return 1;
  return 0;
}

/* The first polygon of the edge whose loop runs x to y, or null. */
Polygon *RunningPolygon(Mesh *mesh, MeshEdge *e, const Vertex *x, const Vertex *y) {
  uint32_t n = MeshEdgePolyCount(mesh, e);
  for (uint32_t i = 0; i < n; i++) {
    Polygon *p = MeshEdgePolyByIndex(mesh, e, (int32_t)i);
    if (Runs(p, x, y))
      return p;
  }
  return NULL;
}

/* The rolling-buffer copy of a list of handles. */
void **Roll(const Ord &list) {
  void **out = (void **)RollBuf(list.count * sizeof(void *));
  memcpy(out, list.elements, list.count * sizeof(void *));
  return out;
}

void FreeOrd(void *ord) { OrdFree((Ord *)ord); }

/* ---- Rings ------------------------------------------------------------------------------ */

struct RingSide {
  MeshEdgeTable *table;
  Mesh *mesh;
  MeshEdge *edge;     /* the current edge */
  Polygon *polygon;   /* the current polygon, null when the side ends */
  uint32_t filter;
  Ord *list;          /* the side's edges */
};

/*
** The polygon a ring crosses next from its current edge: only where the
** edge has fewer than 3 polygons, the first that is neither hidden nor
** crossed, closed, of an even point count and passing the filter; it is
** marked crossed.  Null when there is none.
*/
Polygon *NextRingPolygon(RingSide *r) {
  uint32_t n = MeshEdgePolyCount(r->mesh, r->edge);
  if (n >= 3)
    return NULL;
  for (uint32_t i = 0; i < n; i++) {
    Polygon *p = MeshEdgePolyByIndex(r->mesh, r->edge, (int32_t)i);
    if ((p->hdr.marks & (kHidden | kRingMark)) || !(Flags(p) & POLYTYPE_SURFACE) ||
        (p->vertexCount & 1) || (r->filter && !(p->hdr.marks & r->filter)))
      continue;
    MeshMarkPolygon(p, kRingMark);
    return p;
  }
  return NULL;
}

}  // namespace

extern "C" {

/*
** EdgeRingStep: walks one side of a ring from its context's current polygon:
** across each polygon of n points to the edge at positions k + n/2 and
** k + n/2 + 1 (k the current edge's place in the polygon's edge order),
** found or made, appended to the side's list, and on to that edge's next
** polygon (NextRingPolygon) until there is none.  Raises 0x80000002.
*/
void EdgeRingStep(void *context) {
  RingSide *r = (RingSide *)context;
  while (Polygon *p = r->polygon) {
    uint32_t n = p->vertexCount;
    uint32_t k = MeshEdgePolygonIndex(r->edge, p);
    Vertex *a = p->vertices[(k + n / 2) % n], *b = p->vertices[(k + n / 2 + 1) % n];
    MeshEdge *opposite = MeshGetEdge(r->mesh, r->table, a, b);
    if (!opposite)
      return;
    r->edge = opposite;
    OrdAppend(r->list, opposite);
    r->polygon = NextRingPolygon(r);
  }
}

/*
** EdgeRingList: takes (mesh, edge, polygon mark filter, list out); list is
** initialised and filled with the ring through edge: the edges of its
** second side in reverse, edge, then its first side; a closed ring starts
** with edge.  Clears polygon mark 0x40 on every polygon first and leaves it
** on those crossed.  Returns the number of edges (0 for a null edge, the
** list then empty).  Raises 0x80000002 (list freed).
*/
int32_t EdgeRingList(Mesh *mesh, MeshEdge *edge, uint32_t filter, Ord *list) {
  OrdInit(list);
  if (!mesh || !edge)
    return 0;
  Ord sides[2];
  OrdInit(&sides[0]);
  OrdInit(&sides[1]);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  CkptArm1(1, FreeOrd, &sides[0]);
  CkptArm1(1, FreeOrd, &sides[1]);
  CkptArm1(0, FreeOrd, list);
  MeshEdgeTable *table = MeshEdgesValidate(mesh);
  MeshMarkPols(mesh, 0, (uint32_t)kRingMark << 16, NULL, NULL, NULL, NULL);
  for (int s = 0; s < 2; s++) {
    RingSide r = {table, mesh, edge, NULL, filter, &sides[s]};
    r.polygon = NextRingPolygon(&r);
    EdgeRingStep(&r);
  }
  Ord &first = sides[0], &second = sides[1];
  int32_t firstEnds = first.count && first.elements[first.count - 1] == edge;
  int32_t secondEnds = second.count && second.elements[second.count - 1] == edge;
  for (uint32_t i = second.count; i-- > 0;)
    OrdAppend(list, second.elements[i]);
  if (!firstEnds && !secondEnds)
    OrdAppend(list, edge);
  for (uint32_t i = 0; i < first.count; i++)
    OrdAppend(list, first.elements[i]);
  if (list->count > 1 && list->elements[list->count - 1] == edge) {
    memmove(list->elements + 1, list->elements, (list->count - 1) * sizeof(void *));
    list->elements[0] = edge;
  }
  CkptEnd();
  return (int32_t)list->count;
}

/* ---- Loops ---------------------------------------------------------------------------------- */

/*
** MeshLoopEdgeStep: takes (loop context, edge, direction, next direction
** out); the edge that continues the loop from edge through its second
** point (direction 0) or its first (1), marked 0x80, with the direction
** the walk goes on in; null where the loop stops.  Raises 0x80000002.
*/
MeshEdge *MeshLoopEdgeStep(MeshLoopContext *context, MeshEdge *edge, int32_t direction,
                           int32_t *next) {
  if (!context || !edge)
    return NULL;
  Mesh *mesh = context->mesh;
  MeshEdgeTable *table = context->table;
  Vertex *p = direction ? edge->a : edge->b, *q = direction ? edge->b : edge->a;
  int32_t n = 0;
  MeshEdge **L = MeshVertexEdgeList(mesh, table, p, &n);
  uint32_t edgePolys = MeshEdgePolyCount(mesh, edge);
  if (n < 2 || ((n & 1) && edgePolys > 1))
    return NULL;
  if (n > 3) {
    int32_t borders = 0;
    for (int32_t i = 0; i < n; i++)
      borders += MeshEdgeIsBorder(mesh, L[i]) != 0;
    if (borders > 2)
      return NULL;
  }
  MeshEdge *C = NULL;
  if (n == 2) {
    C = L[0] != edge ? L[0] : L[1];
  } else {
    if (context->border && MeshEdgeIsBorder(mesh, edge))
      for (int32_t i = 0; i < n && !C; i++)
        if (L[i] != edge && MeshEdgePolyCount(mesh, L[i]) == 1)
          C = L[i];
    if (!C) {
      Polygon *P0 = RunningPolygon(mesh, edge, q, p), *P1 = RunningPolygon(mesh, edge, p, q);
      if (!P0 && !P1)
        return NULL;
      int32_t steps = n / 2;
      if ((!P0 || !P1) && context->border)
        steps = n - 1;
      int32_t forward = P0 && (!P1 || P1->vertexCount <= P0->vertexCount);
      Polygon *at = forward ? P0 : P1;
      for (int32_t s = 1; s <= steps; s++) {
        int32_t i = Find(at, p);
        if (i < 0)
          return NULL;
        uint32_t m = at->vertexCount;
        Vertex *r = at->vertices[forward ? (i + 1) % m : (i + m - 1) % m];
        C = MeshGetEdge(mesh, table, p, r);
        if (!C)
          return NULL;
        if (s == steps)
          break;
        at = forward ? RunningPolygon(mesh, C, r, p) : RunningPolygon(mesh, C, p, r);
        if (!at)
          break;
      }
      if (!P0 || !P1) {
        Vector pp, qq, rr, u, v;
        Vertex *far = C->a == p ? C->b : C->a;
        MeshVertexPos(mesh, p, &pp.x);
        MeshVertexPos(mesh, q, &qq.x);
        MeshVertexPos(mesh, far, &rr.x);
        u = {qq.x - pp.x, qq.y - pp.y, qq.z - pp.z};
        v = {rr.x - pp.x, rr.y - pp.y, rr.z - pp.z};
        if (!(AngleVectors(&u, &v) > M_PI / 2))
          return NULL;
      }
    }
  }
  if (!C || ((C->a->hdr.marks | C->b->hdr.marks) & (kHidden | kLocked)))
    return NULL;
  if (edgePolys == 1) {
    Polygon *only = MeshEdgePolyByIndex(mesh, edge, 0);
    if (only->vertexCount == 2) {
      if (MeshEdgePolyCount(mesh, C) != 1 || MeshEdgePolyByIndex(mesh, C, 0)->vertexCount != 2)
        return NULL;
    }
  }
  if (C->marks & kLoopMark)
    return NULL;
  MeshMarkEdge(C, kLoopMark);
  if (next)
    *next = C->b == p ? 1 : 0;
  return C;
}

/*
** MeshLoopEdgeList: takes (mesh, table, edge, count out); the loop through
** edge (see pvmath.h) in the calling thread's rolling buffer, with its
** number of edges; null and 0 for a null edge or table.  Raises 0x80000002.
*/
MeshEdge **MeshLoopEdgeList(Mesh *mesh, MeshEdgeTable *table, MeshEdge *edge, uint32_t *count) {
  if (count)
    *count = 0;
  if (!mesh || !table || !edge)
    return NULL;
  MeshLoopContext c = {table, mesh, {NULL, 0, 0}, 0};
  MeshEdge **volatile out = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CkptArm1(1, FreeOrd, &c.list);
  c.border = MeshEdgeIsBorder(mesh, edge) != 0;
  MeshMarkEdges(table, 0, (uint32_t)(kLoopMark | kLoopOld) << 16, NULL, NULL, NULL);
  OrdAppend(&c.list, edge);
  MeshMarkEdge(edge, kLoopMark);
  for (int32_t start = 0; start < 2; start++) {
    int32_t d = start;
    for (MeshEdge *e = MeshLoopEdgeStep(&c, edge, d, &d); e; e = MeshLoopEdgeStep(&c, e, d, &d))
      OrdAppend(&c.list, e);
  }
  if (c.list.count == 1) {
    Polygon *best = NULL;
    uint32_t polys = MeshEdgePolyCount(mesh, edge);
    for (uint32_t i = 0; i < polys; i++) {
      Polygon *p = MeshEdgePolyByIndex(mesh, edge, (int32_t)i);
      if ((Flags(p) & POLYTYPE_SURFACE) && (!best || p->vertexCount > best->vertexCount))
        best = p;
    }
    if (best) {
      uint32_t n = best->vertexCount, k = MeshEdgePolygonIndex(edge, best);
      for (uint32_t j = 1; j < n; j++) {
        MeshEdge *e = MeshGetEdge(mesh, table, best->vertices[(k + j) % n],
                                  best->vertices[(k + j + 1) % n]);
        if (!e)
          continue;
        MeshMarkEdge(e, kLoopMark);
        OrdAppend(&c.list, e);
      }
    }
  }
  out = (MeshEdge **)Roll(c.list);
  if (count)
    *count = c.list.count;
  CkptEnd();
  return out;
}

/*
** MeshLoopPolygonList: takes (mesh, unused, edge, count out); the polygons
** of even point counts of the ring through edge, then of the ring through
** its symmetric edge when SymEdge gives one, each once, in the rolling
** buffer; null with count 0 when there are none.  Raises 0x80000002.
*/
Polygon **MeshLoopPolygonList(Mesh *mesh, void *, MeshEdge *edge, uint32_t *count) {
  if (count)
    *count = 0;
  if (!mesh || !edge)
    return NULL;
  Ord rings[2], found;
  OrdInit(&rings[0]);
  OrdInit(&rings[1]);
  OrdInit(&found);
  Polygon **volatile out = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CkptArm1(1, FreeOrd, &rings[0]);
  CkptArm1(1, FreeOrd, &rings[1]);
  CkptArm1(1, FreeOrd, &found);
  EdgeRingList(mesh, edge, 0, &rings[0]);
  if (MeshEdge *mirror = SymEdge(mesh, edge))
    EdgeRingList(mesh, mirror, 0, &rings[1]);
  for (const Ord &ring : rings)
    for (uint32_t i = 0; i < ring.count; i++) {
      MeshEdge *e = (MeshEdge *)ring.elements[i];
      uint32_t n = MeshEdgePolyCount(mesh, e);
      for (uint32_t k = 0; k < n; k++)
        MeshMarkPolygon(MeshEdgePolyByIndex(mesh, e, (int32_t)k), (uint32_t)kBandMark << 16);
    }
  for (const Ord &ring : rings)
    for (uint32_t i = 0; i < ring.count; i++) {
      MeshEdge *e = (MeshEdge *)ring.elements[i];
      uint32_t n = MeshEdgePolyCount(mesh, e);
      for (uint32_t k = 0; k < n; k++) {
        Polygon *p = MeshEdgePolyByIndex(mesh, e, (int32_t)k);
        if (p->hdr.marks & kBandMark)
          continue;
        if (!(p->vertexCount & 1))
          OrdAppend(&found, p);
        MeshMarkPolygon(p, kBandMark);
      }
    }
  if (found.count) {
    out = (Polygon **)Roll(found);
    if (count)
      *count = found.count;
  }
  CkptEnd();
  return out;
}

/* ---- One step from points ---------------------------------------------------------------- */

/*
** MeshICExtendedVertex: takes (interconnect, mesh, from, at); the point
** that continues the line from from through at: along a border, the next
** border point; at a point of 3 neighbours between two polygons of
** different sizes, the larger one's point beside at away from from; at a
** point of an even number of neighbours, the one reached by turning half
** way round at across polygons of edges of exactly two; else null (also
** when from and at share no edge).  Raises 0x80000002.
*/
Vertex *MeshICExtendedVertex(MeshIC *ic, Mesh *mesh, Vertex *from, Vertex *at) {
  if (!ic || !mesh || !from || !at)
    return NULL;
  MeshEdgeTable *table = MeshEdgesValidate(mesh);
  MeshEdge *E = MeshGetPolyEdge(mesh, table, from, at);
  if (!E)
    return NULL;
  uint32_t n = 0;
  Vertex **nbrs = MeshICVertexList(ic, at, &n);
  uint32_t polys = MeshEdgePolyCount(mesh, E);
  if (polys == 1) {
    for (uint32_t i = 0; i < n; i++) {
      if (nbrs[i] == from)
        continue;
      MeshEdge *e = MeshGetPolyEdge(mesh, table, nbrs[i], at);
      if (e && MeshEdgePolyCount(mesh, e) == 1)
        return nbrs[i];
    }
    return NULL;
  }
  if (n == 3 && polys == 2) {
    Polygon *a = MeshEdgePolyByIndex(mesh, E, 0), *b = MeshEdgePolyByIndex(mesh, E, 1);
    if (a->vertexCount == b->vertexCount)
      return NULL;
    Polygon *big = a->vertexCount > b->vertexCount ? a : b;
    int32_t i = Find(big, at);
    uint32_t m = big->vertexCount;
    Vertex *after = big->vertices[(i + 1) % m], *before = big->vertices[(i + m - 1) % m];
    return before == from ? after : after == from ? before : NULL;
  }
  if (n && !(n & 1)) {
    Vertex *w = from;
    Polygon *previous = NULL;
    for (uint32_t s = 0; s < n / 2; s++) {
      MeshEdge *e = MeshGetPolyEdge(mesh, table, w, at);
      if (!e || MeshEdgePolyCount(mesh, e) != 2)
        return NULL;
      Polygon *p = MeshEdgePolyByIndex(mesh, e, 0);
      if (p == previous)
        p = MeshEdgePolyByIndex(mesh, e, 1);
      int32_t i = Find(p, at);
      uint32_t m = p->vertexCount;
      Vertex *after = p->vertices[(i + 1) % m], *before = p->vertices[(i + m - 1) % m];
      if (before == w)
        w = after;
      else if (after == w)
        w = before;
      else
        return NULL;
      previous = p;
    }
    return w;
  }
  return NULL;
}

}  // extern "C"
