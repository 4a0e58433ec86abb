/*
** Unwrapping, untwisting and tiny joins of edge lists through a polygon
** edit context.
**
** Unwrapping joins the separate outlines of a list with bridge edges and
** traces closed loops, always taking the sharpest usable turn; each loop
** becomes a polygon.  Untwisting splits a self-crossing outline at its
** crossings and sorts the pieces by winding.  The tiny join cuts a short
** piece at each corner of an edge chain.
*/
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/heap.h>

#include "mesh/meshint.h"
#include "pvedit/pveditint.h"
#include "pvmath/pvint.h"
#include "talmor/pvmath.h"
#include "talmor/pvtools.h"

namespace {

const double kDegrees = 57.29577951308232;

/* One directed step of a walk: the edge and the direction taken (1 A to B, 2 B to A). */
struct Step {
  Edge *edge;
  uint32_t dir;
};

Vertex *Tail(const Step &s) { return s.dir == 1 ? s.edge->A : s.edge->B; }
Vertex *Head(const Step &s) { return s.dir == 1 ? s.edge->B : s.edge->A; }

/* How a walk chooses and where it stops. */
struct WalkRules {
  uint32_t turnMode;  /* unwrapping: 0 or 1 */
  int32_t proto2;     /* the prototype has exactly two points */
  int32_t untwist;    /* untwisting's rules (see PolEditCreateUnTwistedEdges) */
  uint32_t limit;     /* step limit */
};

/* The steps of one walk, in StdAlloc storage armed on the caller's frame. */
struct StepArray {
  Step *steps;
  uint32_t count, capacity;
};

void FreeOrdArm(void *p) { OrdFree((Ord *)p); }

void FreeStepsArm(void *p) {
  StepArray *a = (StepArray *)p;
  if (a->steps)
    FreeHeap(a->steps, a->capacity * sizeof(Step));
  a->steps = NULL;
  a->count = a->capacity = 0;
}

void PushStep(StepArray *a, Edge *e, uint32_t dir) {
  if (a->count == a->capacity) {
    uint32_t cap = a->capacity ? a->capacity * 2 : 16;
    Step *s = (Step *)StdAlloc(cap * sizeof(Step));
    if (a->count)
      memcpy(s, a->steps, a->count * sizeof(Step));
    if (a->steps)
      FreeHeap(a->steps, a->capacity * sizeof(Step));
    a->steps = s;
    a->capacity = cap;
  }
  a->steps[a->count++] = {e, dir};
}

/*
** The ends of a list's edges by point, each point's edges in list order,
** so that the edges leaving a point are found without a walk of the list.
*/
struct EndEntry {
  Vertex *v;
  int32_t pos;
  Edge *e;
};

struct EndIndex {
  EndEntry *entries;
  uint32_t count, capacity;
};

void FreeEndIndexArm(void *p) {
  EndIndex *x = (EndIndex *)p;
  if (x->entries)
    FreeHeap(x->entries, x->capacity * sizeof(EndEntry));
  x->entries = NULL;
  x->count = x->capacity = 0;
}

int CompareEnds(const void *a, const void *b) {
  const EndEntry *x = (const EndEntry *)a, *y = (const EndEntry *)b;
  if (x->v != y->v)
    return (uintptr_t)x->v < (uintptr_t)y->v ? -1 : 1;
  return x->pos < y->pos ? -1 : x->pos > y->pos;
}

/* (Re)builds the index over the list (raises 0x80000002; the old index is kept then). */
void BuildEndIndex(EndIndex *x, EList *list) {
  uint32_t n = 2 * (uint32_t)EListCount(list);
  if (n > x->capacity) {
    EndEntry *e = (EndEntry *)StdAlloc(n * sizeof(EndEntry));
    FreeEndIndexArm(x);
    x->entries = e;
    x->capacity = n;
  }
  x->count = 0;
  int32_t pos = 0;
  for (Edge *e = PVEdgeFirst(list); e; e = PVEdgeNext(e), pos++) {
    x->entries[x->count++] = {e->A, pos, e};
    x->entries[x->count++] = {e->B, pos, e};
  }
  qsort(x->entries, x->count, sizeof(EndEntry), CompareEnds);
}

/* The first entry of the point v, or count when it has none. */
uint32_t FirstEnd(const EndIndex *x, Vertex *v) {
  uint32_t lo = 0, hi = x->count;
  while (lo < hi) {
    uint32_t mid = (lo + hi) / 2;
    if ((uintptr_t)x->entries[mid].v < (uintptr_t)v)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

/* The edge of entry i when it leaves v by a usable direction, else null. */
Edge *Leaving(const EndIndex *x, uint32_t i, Vertex *v) {
  Edge *e = x->entries[i].e;
  if (i > 0 && x->entries[i - 1].e == e && x->entries[i - 1].v == v)
    return NULL; /* a loop edge listed twice */
  return ((e->flags & EDGE_FORWARD) && e->A == v) || ((e->flags & EDGE_BACKWARD) && e->B == v)
             ? e
             : NULL;
}

/*
** Walks one loop from the first step; 0 with the loop's steps in *steps,
** else the failure code (unwrapping) or a raise (untwisting).
*/
KxResult WalkLoop(PolEdit *edit, const EndIndex *index, const AxisTest *axis,
                  const WalkRules &r, Edge *first, uint32_t firstDir, StepArray *steps) {
  steps->count = 0;
  PushStep(steps, first, firstDir);
  for (;;) {
    const Step &last = steps->steps[steps->count - 1];
    Vertex *t = Tail(last), *h = Head(last);
    Edge *best = NULL;
    uint32_t bestDir = 0;
    double bestAngle = 0;
    for (uint32_t i = FirstEnd(index, h); i < index->count && index->entries[i].v == h; i++) {
      Edge *c = Leaving(index, i, h);
      if (!c)
        continue;
      uint32_t dir = c->A == h ? 1u : 2u;
      if (r.untwist && c->flags != firstDir)
        continue;
      Vertex *f = dir == 1 ? c->B : c->A;
      if (!t || !h || !f) {
        DBLprintf(1, "#[fail] <%s>:%d %s %s\n", "pvedit", __LINE__, "", "");
        CkptRecover(PVEDIT_E_NOEDGE);
      }
      double angle =
          TriangleCornerAngleMesh(axis, edit->mesh, t, edit->mesh, h, edit->mesh, f) * kDegrees;
      if (fabs(angle) > 179.99)
        angle = r.untwist || r.turnMode ? -180.0 : 180.0;
      int take;
      if (!best)
        take = 1;
      else if (r.untwist)
        take = angle >= bestAngle;
      else if (r.turnMode == 0)
        take = r.proto2 ? angle > bestAngle : angle < bestAngle;
      else
        take = r.proto2 ? angle <= bestAngle : angle >= bestAngle;
      if (take) {
        best = c;
        bestDir = dir;
        bestAngle = angle;
      }
    }
    if (!best) {
      if (r.untwist) {
        DBLprintf(1, "#[fail] <%s>:%d %s %s\n", "pvedit", __LINE__, "", "");
        CkptRecover(PVEDIT_E_NOEDGE);
      }
      return PVEDIT_E_NOEDGE;
    }
    if (best == first)
      return 0;
    if (steps->count >= r.limit) {
      if (r.untwist) {
        DBLprintf(1, "#[fail] <%s>:%d %s %s\n", "pvedit", __LINE__, "", "");
        CkptRecover(PVEDIT_E_STEPLIMIT);
      }
      DBprintf("MESH_WINGING MAXV (%d) N (%d)\n", (int)r.limit, (int)steps->count);
      return PVEDIT_E_STEPLIMIT;
    }
    PushStep(steps, best, bestDir);
  }
}

/* The usable directions of a list (an edge usable both ways counts twice). */
uint32_t CountDirections(EList *list) {
  uint32_t n = 0;
  for (Edge *e = PVEdgeFirst(list); e; e = PVEdgeNext(e))
    n += (e->flags & 1u) + ((e->flags >> 1) & 1u);
  return n;
}

/* Tail points of the steps, into a StdAlloc array of count (armed by the caller). */
struct VertexArray {
  Vertex **v;
  uint32_t count;
};

void FreeVertexArrayArm(void *p) {
  VertexArray *a = (VertexArray *)p;
  if (a->v)
    FreeHeap(a->v, a->count * sizeof(Vertex *));
  a->v = NULL;
  a->count = 0;
}

/* 1 when the point is one of the polygon's. */
bool HasPoint(const Polygon *p, const Vertex *v) {
  for (uint32_t i = 0; i < p->vertexCount; i++)
    if (p->vertices[i] == v)
      return true;
  return false;
}

/*
** The values of a loop's polygon as the prototype shows them: each point
** of the base mesh takes its value seen in the prototype.  A polygon made
** with as many points as its prototype has given each point that is not
** the prototype's the prototype's value at the same place in the list,
** which for a piece of the prototype is another point's value: those are
** dropped first, and such a point takes its own value seen in the
** prototype (a seam value the mid point got there, else its own).
*/
void CopyPrototypeValues(PolEdit *edit, Polygon *made, Polygon *prototype) {
  bool placed = made->vertexCount == prototype->vertexCount;
  for (uint32_t i = 0; i < made->vertexCount; i++) {
    Vertex *v = made->vertices[i];
    bool foreign = placed && !HasPoint(prototype, v);
    if (foreign)
      VMapRemovePolygon(v, made);
    if (foreign || (edit->baseMesh && v->hdr.mesh == edit->baseMesh))
      PolEditVMapPCopy(edit, v, made, v, prototype);
  }
}

}  // namespace

extern "C" {

/*
** PolEditBridgeEdges: takes (context, list, axis test, tolerance); joins
** the list's separate outlines by bridge edges usable both ways, added at
** the head, each between the nearest pair of A points (one reached from
** the flood, one not) whose segment crosses no edge of the list; repeated
** until no bridge is added.  Failures pass to the caller's frame.
*/
void PolEditBridgeEdges(PolEdit *edit, EList *list, const AxisTest *axis, double tolerance) {
  Ord stack;
  OrdInit(&stack);
  EndIndex index = {NULL, 0, 0};
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, FreeOrdArm, &stack);
  CkptArm1(1, FreeEndIndexArm, &index);
  for (;;) {
    for (Edge *e = PVEdgeFirst(list); e; e = PVEdgeNext(e))
      e->state &= ~1u;
    Edge *e = EdgeSingleDir(list);
    if (!e)
      break;
    BuildEndIndex(&index, list);
    stack.count = 0;
    while (e) {
      e->state |= 1u;
      Edge *candidate = NULL;
      Vertex *ends[2] = {e->A, e->B};
      for (Vertex *v : ends)
        for (uint32_t i = FirstEnd(&index, v); i < index.count && index.entries[i].v == v; i++) {
          Edge *c = Leaving(&index, i, v);
          if (!c || (c->state & 1u))
            continue;
          if (candidate && !(candidate->state & 1u))
            OrdAppend(&stack, candidate);
          candidate = c;
        }
      if (candidate) {
        e = candidate;
        continue;
      }
      e = NULL;
      while (stack.count && !e) {
        Edge *p = (Edge *)OrdPop(&stack);
        if (!(p->state & 1u))
          e = p;
      }
    }
    Edge *bx = NULL, *by = NULL;
    double bestDistance = 0;
    for (Edge *x = PVEdgeFirst(list); x; x = PVEdgeNext(x)) {
      if ((x->state & 1u) || !x->flags)
        continue;
      for (Edge *y = PVEdgeFirst(list); y; y = PVEdgeNext(y)) {
        if (!(y->state & 1u) || !y->flags)
          continue;
        double d = VertexDistance(edit->mesh, x->A, edit->mesh, y->A);
        if (bx && !(d < bestDistance))
          continue;
        if (!EdgeCrossingTest(edit->mesh, list, axis, tolerance, x->A, y->A)) {
          bx = x, by = y;
          bestDistance = d;
        }
      }
    }
    if (!bx)
      break;
    Edge *first = PVEdgeFirst(list);
    EdgeCreate(list, first ? first->polygon : NULL, bx->A, by->A, EDGE_INNER);
  }
  CkptEnd();
}

/*
** PolEditWingPolygons: takes (context, list, prototype or null, axis test,
** turn mode, output list or null); walks the loops of the list's one-way
** edges into polygons; 0, 0x85200002 (a walk found no usable edge) or
** 0x85200003 (past the step limit); raised failures become the result.
*/
KxResult PolEditWingPolygons(PolEdit *edit, EList *list, Polygon *prototype,
                             const AxisTest *axis, uint32_t turnMode, Ord *out) {
  StepArray steps = {NULL, 0, 0};
  VertexArray loop = {NULL, 0};
  EndIndex index = {NULL, 0, 0};
  if (CKPT_BEGIN())
    return CkptLatchCode();
  CkptArm1(1, FreeStepsArm, &steps);
  CkptArm1(1, FreeVertexArrayArm, &loop);
  CkptArm1(1, FreeEndIndexArm, &index);
  BuildEndIndex(&index, list);
  WalkRules rules = {turnMode, prototype && prototype->vertexCount == 2, 0, 2 + CountDirections(list)};
  KxResult result = 0;
  for (Edge *e; !result && (e = EdgeSingleDir(list));) {
    result = WalkLoop(edit, &index, axis, rules, e, e->flags, &steps);
    if (result)
      break;
    uint32_t n = steps.count;
    FreeVertexArrayArm(&loop);
    loop.v = (Vertex **)StdAlloc(n * sizeof(Vertex *));
    loop.count = n;
    for (uint32_t i = 0; i < n; i++) {
      loop.v[i] = Tail(steps.steps[i]);
      steps.steps[i].edge->flags &= ~steps.steps[i].dir;
    }
    Polygon *made = NULL;
    if (n > 2) {
      VertexCorrectList(loop.v, (int32_t)n, edit->mesh, axis, (int32_t)turnMode, loop.v);
      made = PolEditNewPolygon(edit, prototype, n, loop.v, 0);
    } else if (n == 2 && rules.proto2) {
      made = PolEditNewPolygon(edit, prototype, n, loop.v, 0);
    }
    if (!made)
      continue;
    if (prototype)
      CopyPrototypeValues(edit, made, prototype);
    if (out)
      OrdAppend(out, made);
  }
  CkptEnd();
  return result;
}

/*
** PolEditUnwrapPolygons: takes (context, edge list, prototype or null,
** axis test, turn mode 0 or 1, tolerance); drops the list's zero-length and
** doubled edges, bridges its outlines and walks its loops into polygons
** made through the context.  0; 0x80000000 for an empty list (nothing
** changes); 0x85200002 when a walk finds no usable edge; 0x85200003 when a
** walk grows past the step limit.  Failures of the bridge step pass to the
** caller's frame.
*/
KxResult PolEditUnwrapPolygons(PolEdit *edit, EList *edges, Polygon *prototype,
                               const AxisTest *axis, uint32_t turnMode, double tolerance) {
  return PolEditUnwrapPolygonsList(edit, edges, prototype, axis, turnMode, tolerance, NULL);
}

/*
** PolEditTestPolyTwisted: takes (context, polygon); 1 when two sides of
** the polygon cross (seen along its average normal, within its
** tolerance), else 0; 0 for fewer than four points.
*/
int32_t PolEditTestPolyTwisted(PolEdit *edit, Polygon *polygon) {
  if (!edit || !polygon || polygon->vertexCount < 4)
    return 0;
  Mesh *base = edit->baseMesh ? edit->baseMesh : polygon->hdr.mesh;
  Vector normal;
  PolygonAverageNormal(base, polygon, &normal);
  AxisTest axis;
  AxisTestSetFromVector(&axis, &normal.x);
  double tolerance = PolygonGetTolerance(base, polygon);
  uint32_t n = polygon->vertexCount;
  Vertex **v = polygon->vertices;
  for (uint32_t i = 0; i < n; i++)
    for (uint32_t j = i + 1; j < n; j++) {
      double t;
      if (EdgeIntersectTol(&axis, base, v[j], v[(j + 1) % n], base, v[i], v[(i + 1) % n],
                           tolerance, &t) == 0)
        return 1;
    }
  return 0;
}

/*
** PolEditTinyJoinNeighbour: takes (list, edge, point); the one other node
** of the list touching the point, or null when none or more than one does.
*/
Edge *PolEditTinyJoinNeighbour(EList *list, Edge *edge, Vertex *v) {
  Edge *found = NULL;
  for (Edge *g = PVEdgeFirst(list); g; g = PVEdgeNext(g)) {
    if (g == edge || (g->A != v && g->B != v))
      continue;
    if (found)
      return NULL;
    found = g;
  }
  return found;
}

/*
** PolEditTinyJoinPos: takes (context, point, out); a base mesh point from
** the point-position data, another through the edit mesh, falling back to
** its own mesh.
*/
void PolEditTinyJoinPos(PolEdit *edit, Vertex *v, double *out) { PolEditContextPos(edit, v, out); }

/*
** PolEditContextPos: takes (context, point, out); a base mesh point from
** the point-position data, another through the edit mesh, falling back to
** its own mesh; zero for a point without a position.
*/
void PolEditContextPos(PolEdit *edit, Vertex *v, double *out) {
  const float *p = NULL;
  if (edit->baseMesh && v->hdr.mesh == edit->baseMesh && edit->pointPositions)
    p = MeshPPosition(edit->pointPositions, v);
  if (!p && edit->mesh)
    p = MeshVertexPosV(edit->mesh, v);
  if (!p)
    p = MeshVertexPosV(v->hdr.mesh, v);
  out[0] = p ? p[0] : 0, out[1] = p ? p[1] : 0, out[2] = p ? p[2] : 0;
}

/* A record of the tiny join: the edge, its length and its corner flags. */
typedef struct TinyJoinRecord {
  Edge *edge;
  double length;
  int32_t cornerA, cornerB;
} TinyJoinRecord;

/*
** PolEditTinyJoinEdges: takes (context, edge list, length L); cuts a piece
** of length L at every corner of 60 to 135 degrees where exactly two edges
** meet, on edges at least L long (one cut at the middle of an edge flagged
** at both ends and shorter than 3L).  New points come from
** PolEditAddMidVertex; new edges go to the head of the list.  Failures pass
** to the caller's frame, the list holding what was done.
*/
void PolEditTinyJoinEdges(PolEdit *edit, EList *list, double L) {
  if (!edit || !list || !PVEdgeFirst(list))
    return;
  uint32_t n = (uint32_t)EListCount(list);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  TinyJoinRecord *rec = (TinyJoinRecord *)StdAlloc(n * sizeof(TinyJoinRecord));
  CkptArm2PS(1, StdFreeArm, rec, n * sizeof(TinyJoinRecord));
  uint32_t k = 0;
  for (Edge *e = PVEdgeFirst(list); e; e = PVEdgeNext(e), k++) {
    rec[k].edge = e;
    rec[k].length = VertexDistance(edit->mesh, e->A, edit->mesh, e->B);
    e->data = &rec[k];
  }
  for (uint32_t i = 0; i < n; i++) {
    Edge *e = rec[i].edge;
    if (rec[i].length == 0)
      continue;
    for (int end = 0; end < 2; end++) {
      Vertex *v = end ? e->B : e->A, *u = end ? e->A : e->B;
      Edge *g = PolEditTinyJoinNeighbour(list, e, v);
      if (!g)
        continue;
      double gl = ((TinyJoinRecord *)g->data)->length;
      if (gl == 0)
        continue;
      Vertex *w = g->A == v ? g->B : g->A;
      double pv[3], pu[3], pw[3];
      PolEditTinyJoinPos(edit, v, pv);
      PolEditTinyJoinPos(edit, u, pu);
      PolEditTinyJoinPos(edit, w, pw);
      double dot = 0;
      for (int c = 0; c < 3; c++)
        dot += (pw[c] - pv[c]) * (pu[c] - pv[c]);
      double cosine = dot / (rec[i].length * gl);
      int32_t flag = cosine > -0.707 && cosine < 0.5;
      if (end)
        rec[i].cornerB = flag;
      else
        rec[i].cornerA = flag;
    }
  }
  for (uint32_t i = 0; i < n; i++) {
    TinyJoinRecord *r = &rec[i];
    if (!(r->cornerA || r->cornerB) || !(r->length >= L))
      continue;
    double cuts[2];
    int nc = 0;
    double f = L / r->length;
    if (r->cornerA && r->cornerB && r->length < 3 * L)
      cuts[nc++] = 0.5;
    else {
      if (r->cornerA)
        cuts[nc++] = f;
      if (r->cornerB)
        cuts[nc++] = 1 - f;
    }
    Edge *e = r->edge;
    Vertex *a = e->A, *b = e->B, *previous = b;
    for (int c = nc - 1; c >= 0; c--) {
      Vertex *m = PolEditAddMidVertex(edit, a, b, cuts[c], NULL, NULL);
      EdgeCreate(list, NULL, m, previous, e->flags);
      previous = m;
    }
    e->B = previous;
  }
  for (Edge *e = PVEdgeFirst(list); e; e = PVEdgeNext(e))
    if (e->data >= (void *)rec && e->data < (void *)(rec + n))
      e->data = NULL;
  CkptEnd();
}

}  // extern "C"

extern "C" {

/*
** PolEditUnTwistSplit: takes (list, node, new point); splits the node at
** the point: a new node from the point to the node's B is inserted after
** it with the node's directions, its state plus 0x1, its side ends and the
** point in its pointer slot; the node then ends at the point and takes the
** point in its pointer slot too.  Raises 0x80000002.
*/
Edge *PolEditUnTwistSplit(EList *list, Edge *e, Vertex *v) {
  Edge *half = EdgeCreate(list, e->polygon, v, e->B, e->flags);
  Remove(&half->link);
  Insert(list, &half->link, &e->link);
  half->state = e->state | 1u;
  half->s0 = e->s0;
  half->s1 = e->s1;
  half->data = v;
  e->B = v;
  e->data = v;
  return half;
}

/*
** PolEditCreateUnTwistedEdges: takes (context, count, points, anchor, axis
** test, tolerance, output list, removed list or null); fills the output
** with the outline's sides split at their crossings; the loops of the
** winding opposite to the first loop walked move to the removed list (or
** are freed), the others stay; every node left ends with direction 1.
** The number of steps of the last loop walked, 0 when nothing crossed or
** for fewer than four points.  Failures (0x80000002; 0x85200002 and
** 0x85200003 for a walk that cannot close) pass to the caller's frame.
*/
int32_t PolEditCreateUnTwistedEdges(PolEdit *edit, int32_t n, Vertex **v, void *anchor,
                                    const AxisTest *axis, double tolerance, EList *out,
                                    EList *removed) {
  if (n < 2)
    return 0;
  StepArray steps = {NULL, 0, 0};
  VertexArray loop = {NULL, 0};
  EndIndex index = {NULL, 0, 0};
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  CkptArm1(1, FreeStepsArm, &steps);
  CkptArm1(1, FreeVertexArrayArm, &loop);
  CkptArm1(1, FreeEndIndexArm, &index);
  EdgeInitList(out);
  if (removed)
    EdgeInitList(removed);
  for (int32_t i = 0; i < n; i++) {
    Edge *e = EdgeAppend(out, NULL, v[i], v[(i + 1) % n], EDGE_FORWARD);
    e->data = anchor;
    e->s0 = v[i];
    e->s1 = v[(i + 1) % n];
  }
  int32_t result = 0;
  uint32_t crossings = 0;
  if (n >= 4) {
    Mesh *mesh = edit->mesh;
    for (int32_t i = 0; i < n; i++) {
      Vertex *sa = v[i], *sb = v[(i + 1) % n];
      for (Edge *e = PVEdgeFirst(out), *next; e; e = next) {
        next = PVEdgeNext(e);
        if (e->A == sa && e->B == sb)
          continue;
        double t;
        if (EdgeIntersectTol(axis, mesh, e->A, e->B, mesh, sa, sb, tolerance, &t) != 0)
          continue;
        double ts = t;
        EdgeIntersectTol(axis, mesh, (Vertex *)e->s0, (Vertex *)e->s1, mesh, sa, sb, tolerance, &ts);
        Vertex *m = PolEditAddMidVertex(edit, (Vertex *)e->s0, (Vertex *)e->s1, ts, NULL, NULL);
        PolEditUnTwistSplit(out, e, m);
        crossings++;
      }
    }
  }
  if (crossings) {
    Edge *first = PVEdgeFirst(out);
    uint32_t dir = 1;
    for (Edge *e = first; e; e = PVEdgeNext(e)) {
      if (e->state & 1u)
        dir = 3 - dir;
      e->flags = dir;
    }
    EdgeRemoveExtra(out);
    BuildEndIndex(&index, out);
    WalkRules rules = {1, 0, 1, (uint32_t)n + crossings};
    uint32_t removal = 0;
    for (Edge *e; (e = EdgeSingleDir(out));) {
      uint32_t firstDir = e->flags;
      WalkLoop(edit, &index, axis, rules, e, firstDir, &steps);
      uint32_t count = steps.count;
      void *reference = NULL;
      FreeVertexArrayArm(&loop);
      loop.v = (Vertex **)StdAlloc(count * sizeof(Vertex *));
      loop.count = count;
      for (uint32_t k = 0; k < count; k++) {
        loop.v[k] = Tail(steps.steps[k]);
        steps.steps[k].edge->flags &= ~steps.steps[k].dir;
        if (!reference)
          reference = steps.steps[k].edge->data;
      }
      if (!removal)
        removal = VertexListOrientation(axis, edit->mesh, (int32_t)count, loop.v) == 1 ? 2u : 1u;
      if (firstDir == removal)
        for (uint32_t k = 0; k < count; k++) {
          Edge *s = steps.steps[k].edge;
          Remove(&s->link);
          if (!removed) {
            FreeHeap(s, sizeof(Edge));
            continue;
          }
          s->data = s->A->hdr.mesh == edit->mesh   ? (void *)s->A
                    : s->B->hdr.mesh == edit->mesh ? (void *)s->B
                                                   : reference;
          AddTail(removed, &s->link);
        }
      if (firstDir == removal)
        BuildEndIndex(&index, out); /* the index named the edges taken out */
      result = (int32_t)count;
    }
    for (Edge *e = PVEdgeFirst(out); e; e = PVEdgeNext(e))
      e->flags = EDGE_FORWARD;
    if (removed)
      for (Edge *e = PVEdgeFirst(removed); e; e = PVEdgeNext(e))
        e->flags = EDGE_FORWARD;
  }
  CkptEnd();
  return result;
}

}  // extern "C"
