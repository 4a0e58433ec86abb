/*
** The edges round one point: their fan in turning order, whether the point
** lies on the border of the surface or inside a straight run of its first
** polygon's outline, and which way a new polygon through existing points
** winds to agree with its neighbours.
**
** Each validates the edge table lazily, makes the records it asks for and
** overwrites the calling thread's one-edge polygon cache: one thread at a
** time per mesh, as every edge query.
*/
#include <math.h>
#include <stddef.h>

#include <brevik/ckpt.h>
#include <brevik/ord.h>
#include <brevik/polytest.h>
#include <brevik/tempbuf.h>

#include "mesh/meshint.h"
#include "pvmath/pvint.h"

namespace {

inline uint32_t TypeFlags(const Polygon *p) { return p && p->type ? p->type->flags : 0; }

inline Vertex *Other(const MeshEdge *e, const Vertex *p) { return e->a == p ? e->b : e->a; }

/* The first position i with p[i] == a and p[i + 1] == b (cyclically), or -1. */
int32_t Leaving(const Polygon *q, const Vertex *a, const Vertex *b) {
  uint32_t n = q->vertexCount;
  for (uint32_t i = 0; i < n; i++)
    if (q->vertices[i] == a && q->vertices[(i + 1) % n] == b)
      return (int32_t)i;
  return -1;
}

/* How often the pair {a, b} stands among the polygon's n cyclic point pairs. */
uint32_t PairRuns(const Polygon *q, const Vertex *a, const Vertex *b) {
  uint32_t n = q->vertexCount, runs = 0;
  for (uint32_t i = 0; i < n; i++) {
    const Vertex *x = q->vertices[i], *y = q->vertices[(i + 1) % n];
    runs += (x == a && y == b) || (x == b && y == a);
  }
  return runs;
}

int32_t Listed(const Ord *list, const MeshEdge *e) {
  for (uint32_t i = 0; i < list->count; i++)
    if (list->elements[i] == e)
      return 1;
  return 0;
}

void FreeOrd(void *ord) { OrdFree((Ord *)ord); }

int32_t HeldBy(Mesh *mesh, MeshEdge *e, const Polygon *q) {
  uint32_t n = MeshEdgePolyCount(mesh, e);
  for (uint32_t i = 0; i < n; i++)
    if (MeshEdgePolyByIndex(mesh, e, (int32_t)i) == q)
      return 1;
  return 0;
}

/* The first polygon of the edge with p followed by w, and that position; null for none. */
Polygon *LeavingPolygon(Mesh *mesh, MeshEdge *e, Vertex *p, Vertex *w, int32_t *at) {
  uint32_t n = MeshEdgePolyCount(mesh, e);
  for (uint32_t i = 0; i < n; i++) {
    Polygon *q = MeshEdgePolyByIndex(mesh, e, (int32_t)i);
    int32_t j = Leaving(q, p, w);
    if (j >= 0) {
      *at = j;
      return q;
    }
  }
  return NULL;
}

}  // namespace

/*
** VertexEdgeFanList: takes (mesh, point, list); initialises the list (its
** former contents are dropped, not freed) and fills it with the edges at
** the point in the order they turn round it: from a border edge whose
** polygon leaves the point along it (on a closed fan the first edge with a
** polygon leaving the point), across each polygon to the edge on its other
** side, with slit edges after the polygon holding them; edges the walk
** does not reach follow in the order of MeshVertexEdgeList.  Around a point
** whose first polygon before any closed one is an open chain the list is
** the edges in that order.  1 when every edge of the point is listed, else
** 0 (also, with the list empty, when no polygon leaves the point).  The
** caller frees the list.  Raises 0x80000002.
*/
int32_t VertexEdgeFanList(Mesh *mesh, Vertex *point, Ord *list) {
  if (!list)
    return 0;
  OrdInit(list);
  if (!mesh || !point)
    return 0;
  uint32_t np = 0;
  Polygon **polys = MeshICPolygonList(MeshICValidate(mesh), point, &np);
  MeshEdgeTable *table = MeshEdgesValidate(mesh);
  int32_t k = 0;
  MeshEdge **E = MeshVertexEdgeList(mesh, table, point, &k);
  for (uint32_t i = 0; i < np; i++) {
    uint32_t flags = TypeFlags(polys[i]);
    if (flags & POLYTYPE_SURFACE)
      break;
    if (flags & POLYTYPE_CURVE) {
      for (int32_t j = 0; j < k; j++)
        OrdAppend(list, E[j]);
      return 1;
    }
  }
  if (k < 1)
    return 0;

  /* The start, and the slit edges (held twice by one polygon). */
  MeshEdge *edge = NULL;
  Polygon *q = NULL;
  int32_t at = -1;
  Ord doubled;
  OrdInit(&doubled);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  CkptArm1(1, FreeOrd, &doubled);
  for (int32_t j = 0; j < k; j++) {
    MeshEdge *e = E[j];
    Vertex *w = Other(e, point);
    uint32_t count = MeshEdgePolyCount(mesh, e), slit = 0;
    for (uint32_t i = 0; i < count && !slit; i++)
      slit = PairRuns(MeshEdgePolyByIndex(mesh, e, (int32_t)i), point, w) > 1;
    if (slit) {
      OrdAppend(&doubled, e);
      continue;
    }
    int32_t pos = -1;
    if (count == 1) {
      Polygon *r = MeshEdgePolyByIndex(mesh, e, 0);
      if ((pos = Leaving(r, point, w)) >= 0)
        edge = e, q = r, at = pos;
    } else if (!q) {
      Polygon *r = LeavingPolygon(mesh, e, point, w, &pos);
      if (r)
        edge = e, q = r, at = pos;
    }
  }
  if (!q) {
    CkptEnd();
    return 0;
  }

  /* Round the point: from each polygon's edge into the point to the polygon beyond it. */
  while (list->count < (uint32_t)k) {
    OrdAppend(list, edge);
    if (q)
      for (uint32_t d = 0; d < doubled.count; d++) {
        MeshEdge *s = (MeshEdge *)doubled.elements[d];
        if (!Listed(list, s) && HeldBy(mesh, s, q))
          OrdAppend(list, s);
      }
    if (!q)
      break;
    uint32_t n = q->vertexCount;
    MeshEdge *next = NULL;
    Vertex *from = NULL;
    for (uint32_t step = 0; step < n && !next; step++) {
      uint32_t j = ((uint32_t)at + step) % n;
      if (q->vertices[(j + 1) % n] != point)
        continue;
      MeshEdge *e = MeshGetEdge(mesh, table, q->vertices[j], point);
      if (e && !Listed(list, e))
        next = e, from = q->vertices[j];
    }
    if (!next)
      break;
    edge = next;
    q = LeavingPolygon(mesh, edge, point, from, &at);
  }
  for (int32_t j = 0; j < k; j++)
    if (!Listed(list, E[j]))
      OrdAppend(list, E[j]);
  CkptEnd();
  return list->count == (uint32_t)k ? 1 : 0;
}

/*
** VertexIsBorder: takes (mesh, point); 1 when one of its edges is a border
** (MeshEdgeIsBorder: one polygon, unless a slit of a closed polygon of 4
** points or more), else 0.  Makes the point's missing edge records.
** Raises 0x80000002.
*/
int32_t VertexIsBorder(Mesh *mesh, Vertex *point) {
  if (!mesh || !point)
    return 0;
  MeshEdgeTable *table = MeshEdgesValidate(mesh);
  uint32_t n = 0;
  Vertex **nbrs = MeshICVertexList(MeshICValidate(mesh), point, &n);
  for (uint32_t i = 0; i < n; i++)
    if (MeshEdgeIsBorder(mesh, MeshGetEdge(mesh, table, point, nbrs[i])))
      return 1;
  return 0;
}

namespace {

/* The largest distance of the outline points strictly between s and e from the chord. */
double ChordDeviation(const Vector *p, uint32_t n, uint32_t s, uint32_t e) {
  double most = 0;
  for (uint32_t j = s + 1; j < e; j++) {
    double d = 0;
    DistancePointLineSegment(&p[j % n], &p[s % n], &p[e % n], &d);
    if (d > most)
      most = d;
  }
  return most;
}

}  // namespace

/*
** VertexIsColinear: takes (mesh, point, tolerance length); 1 when the
** point, with exactly two neighbours, lies inside a straight run of the
** outline of its first polygon: a run of points that all stand within the
** tolerance of the chord between its ends (a closed outline may run across
** its closing edge).  Else 0.  Raises 0x80000002.
*/
int32_t VertexIsColinear(Mesh *mesh, Vertex *point, double tolerance) {
  if (!mesh || !point)
    return 0;
  MeshIC *ic = MeshICValidate(mesh);
  uint32_t nn = 0, np = 0;
  MeshICVertexList(ic, point, &nn);
  Polygon **polys = MeshICPolygonList(ic, point, &np);
  if (nn != 2 || np < 1)
    return 0;
  Polygon *r = polys[0];
  uint32_t n = r->vertexCount, m = (TypeFlags(r) & POLYTYPE_CURVE) ? n : n + 1;
  if (m <= 2)
    return 0;
  MeshPointPositions *slot = MeshPPValidate(mesh);
  Vector *p = (Vector *)RollBuf(sizeof(Vector) * n);
  for (uint32_t i = 0; i < n; i++) {
    float f[3];
    MeshPPositionF(slot, r->vertices[i], f);
    p[i].x = f[0], p[i].y = f[1], p[i].z = f[2];
  }
  uint32_t s = 0, e = 2;
  for (;;) {
    double d = ChordDeviation(p, n, s, e);
    if (d <= tolerance && e < m) {
      uint32_t runs = 0;
      do {
        e++;
        runs++;
        d = ChordDeviation(p, n, s, e);
      } while (d <= tolerance && e < m);
      for (uint32_t j = s + 1; j <= s + runs; j++)
        if (r->vertices[j % n] == point)
          return 1;
    }
    s = e - 1;
    e = e + 1;
    if (e >= m)
      return 0;
  }
}

/*
** VertexPolygonOrient: takes (mesh, the count points of a polygon about to
** be made, its type or null, default); 1 when the first of its point pairs
** that is a border edge of a closed polygon runs the same way in that
** polygon, 0 when it runs the other way, default when no pair decides (or
** below 3 points, or for a type that is not closed).  Pairs with a point
** outside the mesh are skipped.  Raises 0x80000002.
*/
int32_t VertexPolygonOrient(Mesh *mesh, Vertex **list, int32_t count, PolyType *type,
                            int32_t fallback) {
  if (!mesh || !list || count < 3 || (type && !(type->flags & POLYTYPE_SURFACE)))
    return fallback;
  for (int32_t i = 0; i < count; i++) {
    Vertex *a = list[i], *b = list[(i + 1) % count];
    MeshEdge *e = MeshGetPolyEdge(mesh, MeshEdgesValidate(mesh), a, b);
    if (!e || MeshEdgePolyCount(mesh, e) != 1)
      continue;
    Polygon *r = MeshEdgePolyByIndex(mesh, e, 0);
    uint32_t n = r->vertexCount;
    int32_t face = r->type && r->type->code == MESH_CODE('F', 'A', 'C', 'E');
    if (!(TypeFlags(r) & POLYTYPE_SURFACE) || n < 1 || (face && n < 3))
      continue;
    for (uint32_t j = 0; j < n; j++) {
      Vertex *x = r->vertices[j], *y = r->vertices[(j + 1) % n];
      if (x == a && y == b)
        return 1;
      if (x == b && y == a)
        return 0;
    }
  }
  return fallback;
}
