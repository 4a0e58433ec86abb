/*
** Edge lists of the modelling tools: directed Edge nodes in plain lists or
** in an edge hash, the builders that fill them from polygons and curves,
** and the clean-up passes that merge the two sides of a shared edge and
** drop doubled, degenerate, inner and bridge edges.
**
** A bridge is an edge one closed polygon holds twice, once each way (the
** cut joining a hole to a face's outline); builders leave bridges out so
** that outlines come out as separate loops.
*/
#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/ord.h>
#include <brevik/heap.h>
#include <brevik/umath.h>

#include "mesh/meshint.h"
#include "pvmath/pvint.h"
#include "talmor/poly.h"

/* Armed clean-ups in the exact type of their actions. */
static void OrdFreeArm(void *ord) { OrdFree((Ord *)ord); }

namespace {

const uint32_t kCurv = POLYTYPE_CODE('C', 'U', 'R', 'V');
const uint32_t kBezr = POLYTYPE_CODE('B', 'E', 'Z', 'R');

Edge *NewEdge(Polygon *polygon, Vertex *a, Vertex *b, uint32_t flags) {
  Edge *e = (Edge *)StdAlloc(sizeof(Edge));
  e->polygon = polygon;
  e->A = a;
  e->B = b;
  e->flags = flags;
  return e;
}

void FreeEdge(Edge *e) { FreeHeap(e, sizeof(Edge)); }

bool SamePair(const Edge *e, Vertex *a, Vertex *b) {
  return (e->A == a && e->B == b) || (e->A == b && e->B == a);
}

uint32_t TypeFlags(const Polygon *p) { return p && p->type ? p->type->flags : 0; }
uint32_t TypeCode(const Polygon *p) { return p && p->type ? p->type->code : 0; }

/* The pair's key in an edge hash: (low 32 bits of a) << 16 | low 32 bits of b. */
uint32_t PairKey(const Vertex *a, const Vertex *b) {
  return ((uint32_t)(uintptr_t)a << 16) | (uint32_t)(uintptr_t)b;
}

uint32_t EdgeKey(const void *entry) {
  const Edge *e = (const Edge *)entry;
  return PairKey(e->A, e->B);
}

Edge *FindInBucket(EdgeHash *hash, Vertex *a, Vertex *b, uint32_t key) {
  for (Edge *e = (Edge *)HashLookupDB(hash, key); e; e = (Edge *)e->link.succ)
    if (SamePair(e, a, b))
      return e;
  return NULL;
}

/* The match rule of EdgeConsolidate for a node F against the node E taken from the head. */
bool Merges(const Edge *E, const Edge *F, int32_t samePolygon) {
  if (!E->flags || !F->flags)
    return false;
  if (F->flags == E->flags ? !(F->A == E->B && F->B == E->A) : !(F->A == E->A && F->B == E->B))
    return false;
  Polygon *P = F->polygon, *Q = E->polygon;
  if (P == Q && P && TypeCode(P) == POLYTYPE_FACE_CODE && P->vertexCount == 2)
    return false;
  if (!P) {
    if (Q && samePolygon)
      return false;
  } else {
    /* an edge of a polygon against one without: no type to compare, no match */
    if (!Q || P->type != Q->type || (samePolygon && P != Q))
      return false;
    if (PolygonEdgeIsKeyholeBridge(P, F->A, F->B))
      return false;
  }
  return true;
}

/* The state of the curve builders' sample step. */
struct CurveStep {
  Mesh *target;
  EList *list;
  Polygon *polygon;
  Vertex *first;
  Vertex *previous;
  void *client;
  EdgeVertexMaker maker;
  int32_t closed;
};

void DestroySplineArmed(void *spline) { SplineDestroy((Spline *)spline); }

}  // namespace

extern "C" {

/* EdgeInitList: takes a list header; makes it an empty edge list (NewList). */
void EdgeInitList(EList *list) { NewList(list); }

/*
** EdgeDumpList: takes (mesh, list); prints every node (its state, source
** polygon with its vertex count, points joined by its direction, scratch
** words and user data), then every point once with its position.  A
** failure loses only the point section.
*/
void EdgeDumpList(Mesh *mesh, EList *list) {
  static const char *const kDirections[4] = {"|||", "-->", "<--", "<->"};
  for (Edge *e = PVEdgeFirst(list); e; e = PVEdgeNext(e))
    DBprintf("%p\tflags:%x\tsrc:%p(%d)\t%p %s %p\ts0(%p) s1(%p) userData(%p)\n", (void *)e, e->state,
             (void *)e->polygon, e->polygon ? (int)e->polygon->vertexCount : 0, (void *)e->A,
             e->flags < 4 ? kDirections[e->flags] : "???", (void *)e->B, e->s0,
             e->s1, e->data);
  Ord seen;
  OrdInit(&seen);
  if (CKPT_BEGIN()) {
    KxResult code;
    CkptSuckCode(&code);
    return;
  }
  CkptArm1(1, OrdFreeArm, &seen);
  for (Edge *e = PVEdgeFirst(list); e; e = PVEdgeNext(e))
    for (int32_t k = 0; k < 2; k++) {
      Vertex *v = k ? e->B : e->A;
      if (OrdLookup(&seen, v, NULL) != -1)
        continue;
      double p[3] = {0, 0, 0};
      MeshVertexPos(mesh, v, p);
      DBprintf("%p\t%f %f %f\n", (void *)v, p[0], p[1], p[2]);
      OrdAppend(&seen, v);
    }
  CkptEnd();
}

/* EdgeCreate / EdgeAppend: take (list, polygon, a, b, flags); the new node at the head / tail.
** Raise 0x80000002. */
Edge *EdgeCreate(EList *list, Polygon *polygon, Vertex *a, Vertex *b, uint32_t flags) {
  Edge *e = NewEdge(polygon, a, b, flags);
  AddHead(list, &e->link);
  return e;
}

Edge *EdgeAppend(EList *list, Polygon *polygon, Vertex *a, Vertex *b, uint32_t flags) {
  Edge *e = NewEdge(polygon, a, b, flags);
  AddTail(list, &e->link);
  return e;
}

/* EdgeFreeList: takes a list; frees every node, leaving it empty. */
void EdgeFreeList(EList *list) {
  for (ENode *n; (n = RemHead(list));)
    FreeEdge((Edge *)n);
}

/* EdgeFindAny: takes (list, a, b); the first node of the pair in either order, or null. */
Edge *EdgeFindAny(EList *list, Vertex *a, Vertex *b) {
  for (Edge *e = PVEdgeFirst(list); e; e = PVEdgeNext(e))
    if (SamePair(e, a, b))
      return e;
  return NULL;
}

/*
** EdgeFindVertexEdge: takes (list, point, entering, start or null); from
** start (included) the first node that leaves the point (entering 0) or
** enters it, by its direction flags; null when none does.
*/
Edge *EdgeFindVertexEdge(EList *list, Vertex *point, int32_t entering, Edge *start) {
  for (Edge *e = start ? start : PVEdgeFirst(list); e; e = PVEdgeNext(e)) {
    Vertex *from1 = entering ? e->B : e->A, *from2 = entering ? e->A : e->B;
    if (((e->flags & EDGE_FORWARD) && from1 == point) ||
        ((e->flags & EDGE_BACKWARD) && from2 == point))
      return e;
  }
  return NULL;
}

/* EdgeSingleDir: takes a list; the first node walkable one way only, or null. */
Edge *EdgeSingleDir(EList *list) {
  for (Edge *e = PVEdgeFirst(list); e; e = PVEdgeNext(e))
    if (e->flags && (e->flags & EDGE_INNER) != EDGE_INNER)
      return e;
  return NULL;
}

/*
** EdgeAddFromPoly: takes (list, polygon); for two points or more adds at
** the head one node (flags 0x1) per cyclic pair, (v[n-1], v[0]) first.
** Raises 0x80000002.
*/
void EdgeAddFromPoly(EList *list, Polygon *polygon) {
  uint32_t n = polygon ? polygon->vertexCount : 0;
  if (n < 2)
    return;
  Vertex *prev = polygon->vertices[n - 1];
  for (uint32_t k = 0; k < n; k++) {
    EdgeCreate(list, polygon, prev, polygon->vertices[k], EDGE_FORWARD);
    prev = polygon->vertices[k];
  }
}

/*
** EdgeAddFromPolyOutline: takes (list, polygon); the drawn outline: a
** closed type's cyclic pairs (bridges left out from five points on), an
** open type's consecutive pairs, nothing for other types.  Raises.
*/
void EdgeAddFromPolyOutline(EList *list, Polygon *polygon) {
  uint32_t n = polygon ? polygon->vertexCount : 0;
  if (n < 2)
    return;
  uint32_t flags = TypeFlags(polygon);
  Vertex **v = polygon->vertices;
  if (flags & POLYTYPE_SURFACE) {
    Vertex *prev = v[n - 1];
    for (uint32_t k = 0; k < n; k++) {
      if (!PolygonEdgeIsKeyholeBridge(polygon, prev, v[k]))
        EdgeCreate(list, polygon, prev, v[k], EDGE_FORWARD);
      prev = v[k];
    }
  } else if (flags & POLYTYPE_CURVE) {
    for (uint32_t k = 0; k + 1 < n; k++)
      EdgeCreate(list, polygon, v[k], v[k + 1], EDGE_FORWARD);
  }
}

/*
** EdgeCurveSampleStep: takes (curve step state, curve parameter, position);
** closes a closed curve on its first point at t = 1, else makes a new
** point and the edge from the previous one.  Raises 0x80000002.
*/
void EdgeCurveSampleStep(void *context, double t, const double *position) {
  CurveStep *s = (CurveStep *)context;
  if (s->closed && s->first && DCompare(t, 1.0) == 0) {
    EdgeCreate(s->list, s->polygon, s->previous, s->first, EDGE_FORWARD);
    s->previous = s->first;
    return;
  }
  Vertex *v = s->maker ? s->maker(s->target, s->polygon, position, t, s->client)
                       : MeshNewVertex(s->target, position);
  if (!v)
    return;
  if (s->previous)
    EdgeCreate(s->list, s->polygon, s->previous, v, EDGE_FORWARD);
  if (!s->first)
    s->first = v;
  s->previous = v;
}

/*
** EdgeAddFromCurveVerx: takes (list, source mesh, polygon, target mesh,
** point maker or null, client); samples the curve or bezier polygon at the
** target mesh's angle into new points joined by edges (flags 0x1, added
** at the head).  In a frame of its own: a failure destroys the spline and
** passes on, the list keeping what was added.
*/
void EdgeAddFromCurveVerx(EList *list, Mesh *source, Polygon *polygon, Mesh *target,
                          EdgeVertexMaker maker, void *client) {
  if (!polygon)
    return;
  uint32_t code = TypeCode(polygon), n = polygon->vertexCount;
  if ((code == kCurv && n < 2) || (code == kBezr && n < 4))
    return;
  double angle =
      code == kCurv ? CURVGetMaxAngle(target, 1) : code == kBezr ? BEZRGetMaxAngle(target, 1) : 0;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  Spline *spline = SplineEncode(source, polygon);
  if (spline) {
    CkptArm1(0, DestroySplineArmed, spline);
    CurveStep step = {target, list, polygon, NULL, NULL, client, maker, SplineIsClosed(spline)};
    SplineScanF(spline, EdgeCurveSampleStep, &step, angle);
  }
  CkptEnd();
  if (spline)
    SplineDestroy(spline);
}

void EdgeAddFromCurve(EList *list, Mesh *source, Polygon *polygon, Mesh *target) {
  EdgeAddFromCurveVerx(list, source, polygon, target, NULL, NULL);
}

/*
** EdgeConsolidate: takes (list, same polygon only); each node taken from
** the head absorbs the first later node that is the same mesh edge seen
** from the other side (flags 0x3 then; the partner is freed).  The list
** ends up in the reverse order of taking.
*/
void EdgeConsolidate(EList *list, int32_t samePolygon) {
  EList result;
  NewList(&result);
  for (ENode *n; (n = RemHead(list));) {
    Edge *E = (Edge *)n;
    for (Edge *F = PVEdgeFirst(list); F; F = PVEdgeNext(F))
      if (Merges(E, F, samePolygon)) {
        E->flags = EDGE_INNER;
        Remove(&F->link);
        FreeEdge(F);
        break;
      }
    AddHead(&result, &E->link);
  }
  MoveList(list, &result);
}

/*
** EdgeRemoveExtra: takes a list; of a node and a later double (either
** order) where one is inner, the inner one goes; two inner doubles leave
** one, two plain doubles both stay.
*/
void EdgeRemoveExtra(EList *list) {
  EList result;
  NewList(&result);
  for (ENode *n; (n = RemHead(list));) {
    Edge *E = (Edge *)n, *F = PVEdgeFirst(list);
    while (F && !(SamePair(F, E->A, E->B) && (E->flags == EDGE_INNER || F->flags == EDGE_INNER)))
      F = PVEdgeNext(F);
    if (!F) {
      AddTail(&result, &E->link);
    } else if (E->flags == EDGE_INNER) {
      FreeEdge(E);
    } else {
      Remove(&F->link);
      FreeEdge(F);
      AddTail(list, &E->link);
    }
  }
  MoveList(list, &result);
}

/* EdgeRemoveNull: takes a list; frees the nodes whose A is their B, but a one-point polygon's. */
void EdgeRemoveNull(EList *list) {
  for (Edge *e = PVEdgeFirst(list), *next; e; e = next) {
    next = PVEdgeNext(e);
    if (e->A == e->B && !(e->polygon && e->polygon->vertexCount == 1)) {
      Remove(&e->link);
      FreeEdge(e);
    }
  }
}

/* EdgeReduceToContour: takes a list; frees every inner node (flags 0x3). */
void EdgeReduceToContour(EList *list) {
  for (Edge *e = PVEdgeFirst(list), *next; e; e = next) {
    next = PVEdgeNext(e);
    if (e->flags == EDGE_INNER) {
      Remove(&e->link);
      FreeEdge(e);
    }
  }
}

/*
** EdgeRemoveBridges: takes (list, mesh, polygon); for a face of more than
** four points frees every node that is a bridge of it and that no other
** polygon holds.  Validates the edge table lazily; fills the one-edge
** polygon cache.
*/
void EdgeRemoveBridges(EList *list, Mesh *mesh, Polygon *polygon) {
  if (!polygon || TypeCode(polygon) != POLYTYPE_FACE_CODE || polygon->vertexCount <= 4)
    return;
  MeshEdgeTable *table = MeshEdgesValidate(mesh);
  MeshIC *ic = MeshICValidate(mesh);
  if (!table || !ic)
    return;
  for (Edge *e = PVEdgeFirst(list), *next; e; e = next) {
    next = PVEdgeNext(e);
    if (!MeshVrtCheck(mesh, e->A) || !MeshVrtCheck(mesh, e->B))
      continue;
    uint32_t n = 0;
    Vertex **nbrs = MeshICVertexList(ic, e->A, &n);
    uint32_t k = 0;
    while (k < n && nbrs[k] != e->B)
      k++;
    if (k == n)
      continue;
    MeshEdge *me = MeshGetEdge(mesh, table, e->A, e->B);
    if (me && MeshEdgePolyCount(mesh, me) == 1 &&
        PolygonEdgeIsKeyholeBridge(polygon, e->A, e->B)) {
      Remove(&e->link);
      FreeEdge(e);
    }
  }
}

/*
** EdgeContourFromPoly: takes (list, mesh, polygon); adds the polygon's
** contour: its edges without bridges, shared and degenerate edges.  0, or
** the failure code (passed on to the caller's frame too).
*/
KxResult EdgeContourFromPoly(EList *list, Mesh *mesh, Polygon *polygon) {
  if (CKPT_BEGIN()) {
    KxResult code = CkptLatchCode();
    CkptPropagate();
    return code;
  }
  EdgeAddFromPoly(list, polygon);
  EdgeRemoveBridges(list, mesh, polygon);
  EdgeConsolidate(list, 0);
  EdgeRemoveNull(list);
  EdgeReduceToContour(list);
  CkptEnd();
  return 0;
}

/* ---- Edge hashes ---------------------------------------------------------------------------- */

/* EdgeHashCreate: a new empty edge hash; raises 0x80000002. */
EdgeHash *EdgeHashCreate(void) { return HashCreate(EdgeKey); }

/* EdgeHashCreateEdge: takes (hash, polygon, a, b, flags); the new node, added. Raises. */
Edge *EdgeHashCreateEdge(EdgeHash *hash, Polygon *polygon, Vertex *a, Vertex *b, uint32_t flags) {
  Edge *e = NewEdge(polygon, a, b, flags);
  HashAdd(hash, e);
  return e;
}

static void FreeEdgeEntry(void *entry) { FreeEdge((Edge *)entry); }

/* EdgeHashDestroy: takes a hash; frees its nodes and the hash.  Null does nothing. */
void EdgeHashDestroy(EdgeHash *hash) {
  if (!hash)
    return;
  HashFlush(hash, FreeEdgeEntry);
  HashDestroy(hash);
}

/* EdgeHashFindAny: takes (hash, a, b); the node of the pair, bucket (a, b) first, or null. */
Edge *EdgeHashFindAny(EdgeHash *hash, Vertex *a, Vertex *b) {
  return EdgeHashFindDir(hash, a, b, EDGE_INNER);
}

/* EdgeHashFindDir: takes (hash, a, b, directions); 0x1 searches bucket (a, b), 0x2 (b, a). */
Edge *EdgeHashFindDir(EdgeHash *hash, Vertex *a, Vertex *b, uint32_t directions) {
  Edge *e = NULL;
  if (directions & EDGE_FORWARD)
    e = FindInBucket(hash, a, b, PairKey(a, b));
  if (!e && (directions & EDGE_BACKWARD))
    e = FindInBucket(hash, a, b, PairKey(b, a));
  return e;
}

}  // extern "C"
