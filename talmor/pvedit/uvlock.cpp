/*
** The UV lock: texture coordinates that follow moved points.
**
** For a point about to move, the move is expressed relative to a corner
** of two neighbours a and b (the fraction t of the way towards a + s (b -
** a)) and the same step is taken in UV space; where the moved position
** lies inside a polygon of the point, the polygon's position weights give
** the value instead.  A point whose value differs between its polygons (a
** UV seam) gets one new value per value it had, so that each UV island
** keeps its own.  New values are queued and written only by UVLockApply,
** so every move reads the UVs as they were before the tool ran.
*/
#include <math.h>
#include <string.h>

#include <brevik/axistest.h>
#include <brevik/ckpt.h>
#include <brevik/heap.h>
#include <brevik/umath.h>

#include "mesh/meshint.h"
#include "pvedit/pveditint.h"
#include "talmor/pvmath.h"
#include "talmor/pvtools.h"

namespace {

const uint32_t kTextureMap = MESH_CODE('T', 'X', 'U', 'V');

double Dot(const double *a, const double *b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
double Length(const double *a) { return sqrt(Dot(a, a)); }
void Sub(double *out, const double *a, const double *b) {
  for (int k = 0; k < 3; k++)
    out[k] = a[k] - b[k];
}
void Cross(double *out, const double *a, const double *b) {
  double x = a[1] * b[2] - a[2] * b[1], y = a[2] * b[0] - a[0] * b[2],
         z = a[0] * b[1] - a[1] * b[0];
  out[0] = x, out[1] = y, out[2] = z;
}
/* The unit vector of a (a zero vector stays zero). */
void Unit(double *out, const double *a) {
  double l = Length(a);
  for (int k = 0; k < 3; k++)
    out[k] = l > 0 ? a[k] / l : 0.0;
}
bool IsOne(double x) { return DCompare(x, 1.0) == 0; }
double Sign(double x) { return x < 0 ? -1.0 : 1.0; }

void Position(Mesh *mesh, Vertex *v, double *out) { MeshVertexPos(mesh, v, out); }

/* |unit(w - P) . d|, with w the point's position. */
double Alignment(Mesh *mesh, Vertex *w, const double *p, const double *d) {
  double q[3], e[3], u[3];
  Position(mesh, w, q);
  Sub(e, q, p);
  Unit(u, e);
  return fabs(Dot(u, d));
}

void FreeQueued(UVLockQueued *q) {
  FreeHeap(q->value, (size_t)q->dimension * sizeof(float));
  FreeHeap(q, sizeof *q);
}

/* Queues a copy of value for (map, vertex, polygon or null); the entry is in the queue before
** its value is allocated, so that a failed move frees what it queued from the queue alone. */
void Queue(UVLock *lock, VMap *map, Vertex *v, Polygon *p, const float *value, int32_t n) {
  OrdSetMax(&lock->queue, lock->queue.count + 1);
  UVLockQueued *q = (UVLockQueued *)StdAlloc(sizeof *q);
  lock->queue.elements[lock->queue.count++] = q;
  q->map = map, q->vertex = v, q->polygon = p, q->dimension = n;
  q->value = (float *)StdAlloc((size_t)n * sizeof(float));
  memcpy(q->value, value, (size_t)n * sizeof(float));
}

/* The corner found for a move: its points and polygon, and the offset. */
struct Corner {
  Vertex *a, *b;
  Polygon *polygon;
  double s, t;
};

/* The new value of v in polygon q (raises nothing). */
void NewValue(UVLock *lock, VMap *map, int32_t n, Polygon *q, const Corner &c, const float *pv,
              const float *ua, const float *ub, float *out) {
  Vector moved = {lock->newPosition[0], lock->newPosition[1], lock->newPosition[2]};
  if (q->vertexCount <= lock->weightCount &&
      PolygonPositionWeights(lock->mesh, q, &moved, lock->weights)) {
    for (int32_t k = 0; k < n; k++)
      out[k] = 0.0f;
    for (uint32_t i = 0; i < q->vertexCount; i++) {
      const float *value = VMapEval(map, q->vertices[i], q);
      if (!value)
        continue;
      for (int32_t k = 0; k < n; k++)
        out[k] = (float)((double)out[k] + lock->weights[i] * value[k]);
    }
    return;
  }
  for (int32_t k = 0; k < n; k++) {
    float point = (float)(ua[k] + c.s * ((double)ub[k] - ua[k]));
    out[k] = (float)(pv[k] + c.t * ((double)point - pv[k]));
  }
}

/* The uniform step: one value computed in the corner polygon, queued wherever v has one. */
void Uniform(UVLock *lock, VMap *map, int32_t n, Vertex *v, const Corner &c, Polygon **polygons,
             uint32_t count, float *scratch) {
  const float *pv = VMapPGet(map, v, c.polygon);
  if (!pv)
    pv = VMapGet(map, v);
  if (!pv)
    return;
  const float *ua = VMapEval(map, c.a, c.polygon), *ub = VMapEval(map, c.b, c.polygon);
  if (!ua || !ub)
    return;
  NewValue(lock, map, n, c.polygon, c, pv, ua, ub, scratch);
  for (uint32_t i = 0; i < count; i++)
    if (VMapPGet(map, v, polygons[i]))
      Queue(lock, map, v, polygons[i], scratch, n);
  if (VMapGet(map, v))
    Queue(lock, map, v, NULL, scratch, n);
}

/* The split step: one value per polygon, shared by the polygons where v had the same value. */
void Split(UVLock *lock, VMap *map, int32_t n, Vertex *v, Polygon **polygons, uint32_t count,
           float *scratch) {
  uint32_t from = lock->queue.count;
  bool continuousDone = false;
  for (uint32_t i = 0; i < count; i++) {
    Polygon *q = polygons[i];
    Corner c;
    memset(&c, 0, sizeof c);
    UVLockFindBestCorner(lock->mesh, lock->move, v, q, &c.a, &c.b, &c.polygon);
    const float *pv = VMapPGet(map, v, q);
    bool corner = pv != NULL;
    if (!pv) {
      if (continuousDone)
        continue;
      pv = VMapGet(map, v);
      if (!pv)
        continue;
      continuousDone = true;
    }
    const float *same = NULL;
    for (uint32_t k = from; k < lock->queue.count && !same; k++) {
      UVLockQueued *e = (UVLockQueued *)lock->queue.elements[k];
      const float *current = VMapEval(map, v, e->polygon);
      if (current && FVecEqual(current, pv, n))
        same = e->value;
    }
    if (same) {
      memcpy(scratch, same, (size_t)n * sizeof(float));
    } else {
      const float *ua = VMapEval(map, c.a, q), *ub = VMapEval(map, c.b, q);
      if (!ua || !ub)
        continue;
      UVLockOffsetCorner(lock->mesh, lock->move, v, c.a, c.b, &c.s, &c.t);
      NewValue(lock, map, n, q, c, pv, ua, ub, scratch);
    }
    Queue(lock, map, v, corner ? q : NULL, scratch, n);
  }
}

void Move(UVLock *lock, Vertex *v, Ord *maps) {
  uint32_t count = 0;
  Polygon **polygons = MeshICPolygonList(lock->interconnect, v, &count);
  Corner c;
  memset(&c, 0, sizeof c);
  bool found = UVLockFindBestCorner(lock->mesh, lock->move, v, count == 1 ? polygons[0] : NULL,
                                    &c.a, &c.b, &c.polygon) &&
               UVLockOffsetCorner(lock->mesh, lock->move, v, c.a, c.b, &c.s, &c.t);
  for (uint32_t i = 0; i < count && !found; i++)
    found = UVLockFindBestCorner(lock->mesh, lock->move, v, polygons[i], &c.a, &c.b,
                                 &c.polygon) &&
            UVLockOffsetCorner(lock->mesh, lock->move, v, c.a, c.b, &c.s, &c.t);
  if (!found)
    return;
  VMapGetList(maps, lock->root, NULL);
  float scratch[32];
  for (uint32_t m = 0; m < maps->count; m++) {
    VMap *map = (VMap *)maps->elements[m];
    int32_t n = VMapDimension(map);
    if (VMapType(map) != kTextureMap || n < 1 || n > 32)
      continue;
    const float *seen = NULL;
    bool uniform = true;
    for (uint32_t i = 0; i < count && uniform; i++) {
      const float *value = VMapEval(map, v, polygons[i]);
      if (!value)
        continue;
      if (seen && !FVecEqual(seen, value, n))
        uniform = false;
      seen = value;
    }
    if (uniform)
      Uniform(lock, map, n, v, c, polygons, count, scratch);
    else
      Split(lock, map, n, v, polygons, count, scratch);
  }
}

void FreeQueue(Ord *queue) {
  for (uint32_t i = 0; i < queue->count; i++)
    FreeQueued((UVLockQueued *)queue->elements[i]);
  queue->count = 0;
}

}  // namespace

/*
** UVLockCreate: a zero-filled lock with an empty queue.  Raises 0x80000002
** into the caller's frame (null when none takes it).
*/
UVLock *UVLockCreate(void) {
  UVLock *lock = (UVLock *)StdAlloc(sizeof *lock);
  if (lock)
    OrdInit(&lock->queue);
  return lock;
}

/*
** UVLockInit: takes (lock, mesh); sets the mesh and its instance root,
** validates the root's edge table and interconnect, empties the queue
** (its values are not freed: apply or destroy first) and sizes the weight
** array for the mesh's largest polygon.  Raises 0x80000002 (the old
** weights kept).
*/
void UVLockInit(UVLock *lock, Mesh *mesh) {
  if (!lock || !mesh)
    return;
  lock->mesh = mesh;
  lock->root = MeshInstRoot(mesh);
  lock->edges = MeshEdgesValidate(lock->root);
  lock->interconnect = MeshICValidate(lock->root);
  lock->queue.count = 0;
  uint32_t n = MeshMaxPolygonSize(mesh, 0);
  double *weights = (double *)StdAlloc((size_t)(n ? n : 1) * sizeof(double));
  FreeHeap(lock->weights, (size_t)(lock->weightCount ? lock->weightCount : 1) * sizeof(double));
  lock->weights = weights;
  lock->weightCount = n;
}

/*
** UVLockMove: takes (lock, point, new position); queues the point's new
** texture values (see the header).  Runs in a checkpoint frame: out of
** memory frees the values of this move and passes 0x80000002 to the
** caller's frame.
*/
void UVLockMove(UVLock *lock, Vertex *vertex, const double *position) {
  if (!lock || !lock->mesh || !vertex || !position)
    return;
  memcpy(lock->newPosition, position, sizeof lock->newPosition);
  Position(lock->mesh, vertex, lock->oldPosition);
  Sub(lock->move, lock->newPosition, lock->oldPosition);
  if (lock->move[0] == 0.0 && lock->move[1] == 0.0 && lock->move[2] == 0.0)
    return;
  Ord maps;
  OrdInit(&maps);
  uint32_t queued = lock->queue.count;
  if (CKPT_BEGIN()) {
    OrdFree(&maps);
    for (uint32_t i = queued; i < lock->queue.count; i++)
      FreeQueued((UVLockQueued *)lock->queue.elements[i]);
    lock->queue.count = queued;
    CkptPropagate();
    return;
  }
  Move(lock, vertex, &maps);
  CkptEnd();
  OrdFree(&maps);
}

/*
** UVLockApply: takes (lock, mesh); writes every queued value into the
** mesh's own copy of its map (made when missing), frees them and empties
** the queue.  Raises 0x80000002 from the map copies, the values not yet
** written staying queued.
*/
void UVLockApply(UVLock *lock, Mesh *mesh) {
  if (!lock || !mesh)
    return;
  VMap *source = NULL, *target = NULL;
  uint32_t i = 0;
  for (; i < lock->queue.count; i++) {
    UVLockQueued *q = (UVLockQueued *)lock->queue.elements[i];
    if (q->map != source || !target) {
      source = q->map;
      target = VMapFindInst(mesh, source, 1);
    }
    if (q->polygon)
      VMapPSet(target, q->vertex, q->polygon, q->value);
    else
      VMapSet(target, q->vertex, q->value);
    FreeQueued(q);
    lock->queue.elements[i] = NULL;
  }
  lock->queue.count = 0;
}

/* UVLockDestroy: takes a lock or null; frees the queued values unwritten, the weights, the lock. */
void UVLockDestroy(UVLock *lock) {
  if (!lock)
    return;
  FreeQueue(&lock->queue);
  OrdFree(&lock->queue);
  FreeHeap(lock->weights, (size_t)(lock->weightCount ? lock->weightCount : 1) * sizeof(double));
  FreeHeap(lock, sizeof *lock);
}

/*
** UVLockFindBestCorner: takes (mesh, direction, point, polygon or null,
** out a, out b, out polygon); the corner of the move (see the header).
** 1 when found, else 0 (outputs then unwritten).  Raises nothing but the
** meta-data's validation failures.
*/
int32_t UVLockFindBestCorner(Mesh *mesh, const double *direction, Vertex *v, Polygon *polygon,
                             Vertex **aOut, Vertex **bOut, Polygon **found) {
  if (!mesh || !direction || !v)
    return 0;
  double P[3], d[3];
  Position(mesh, v, P);
  Unit(d, direction);
  if (polygon) {
    int32_t idx = PolygonVertexIndex(polygon, v);
    int32_t n = polygon->vertexCount;
    if (idx < 0 || n < 2)
      return 0;
    Vertex *a = polygon->vertices[(idx + 1) % n], *b = polygon->vertices[(idx + n - 1) % n];
    if (Alignment(mesh, a, P, d) < Alignment(mesh, b, P, d)) {
      Vertex *swap = a;
      a = b, b = swap;
    }
    *aOut = a, *bOut = b, *found = polygon;
    return 1;
  }
  uint32_t count = 0;
  Vertex **around = MeshICVertexList(MeshICValidate(mesh), v, &count);
  if (!count)
    return 0;
  Vertex *a = NULL;
  double best = -1.0;
  for (int pass = 0; pass < 2 && !a; pass++)
    for (uint32_t i = 0; i < count; i++) {
      double q[3], e[3];
      Position(mesh, around[i], q);
      Sub(e, q, P);
      if (pass == 0 && Dot(e, direction) < 0)
        continue;
      double al = Alignment(mesh, around[i], P, d);
      if (!a || al > best)
        a = around[i], best = al;
    }
  MeshEdgeTable *edges = MeshEdgesValidate(mesh);
  MeshEdge *edge = MeshGetEdge(mesh, edges, v, a);
  if (!edge)
    return 0;
  double A[3], ea[3], side[3];
  Position(mesh, a, A);
  Sub(ea, A, P);
  Unit(ea, ea);
  Cross(side, ea, d);
  Vertex *b = NULL;
  Polygon *bPolygon = NULL;
  double bBest = -1.0;
  uint32_t polygons = MeshEdgePolyCount(mesh, edge);
  for (uint32_t k = 0; k < polygons; k++) {
    Polygon *q = MeshEdgePolyByIndex(mesh, edge, (int32_t)k);
    if (!q)
      continue;
    Vertex *u = PolygonNeighborVertex(q, v, a);
    if (!u || u == a)
      continue;
    double U[3], w[3], wd[3];
    Position(mesh, u, U);
    Sub(w, U, P);
    Cross(wd, w, d);
    if (Dot(wd, side) <= 0) {
      b = u, bPolygon = q;
      break;
    }
    double al = Alignment(mesh, u, P, d);
    if (!b || al > bBest)
      b = u, bPolygon = q, bBest = al;
  }
  if (!b)
    return 0;
  *aOut = a, *bOut = b, *found = bPolygon;
  return 1;
}

/*
** UVLockOffsetCorner: takes (mesh, move, point, a, b, out s, out t); s and
** t of the move (see the header), 1 when it could be expressed, else 0
** (s = t = 0 written either way).  Raises nothing.
*/
int32_t UVLockOffsetCorner(Mesh *mesh, const double *move, Vertex *v, Vertex *a, Vertex *b,
                           double *s, double *t) {
  *s = *t = 0.0;
  if (!mesh || !move || !v || !a || !b)
    return 0;
  double P[3], A[3], B[3], ea[3], eb[3], m[3], ua[3], ub[3];
  Position(mesh, v, P);
  Position(mesh, a, A);
  Position(mesh, b, B);
  double lm = Length(move);
  if (lm == 0.0)
    return 0;
  Unit(m, move);
  Sub(ea, A, P), Sub(eb, B, P);
  double la = Length(ea), lb = Length(eb);
  Unit(ua, ea), Unit(ub, eb);
  if (la > 0 && IsOne(fabs(Dot(m, ua)))) {
    *s = 0.0, *t = lm / la * Sign(Dot(m, ua));
    return 1;
  }
  if (lb > 0 && IsOne(fabs(Dot(m, ub)))) {
    *s = 1.0, *t = lm / lb * Sign(Dot(m, ub));
    return 1;
  }
  if (la == 0.0 || lb == 0.0)
    return 0;
  double n[3], g[3];
  Cross(n, ua, ub);
  Unit(n, n);
  AxisTest at;
  AxisTestSetFromVector(&at, n);
  Sub(g, B, A);
  double along = 0.0, r = 0.0;
  if (AxisTestLineIntersect(&at, A, g, P, move, &along, &r)) {
    *s = along;
    *t = r != 0.0 ? 1.0 / r : 0.0;
    return 1;
  }
  Vector mv = {m[0], m[1], m[2]}, gv = {g[0], g[1], g[2]}, hv = {ub[0], ub[1], ub[2]};
  Vector full = {move[0], move[1], move[2]}, pm, pg, ph, pfull;
  AxisTestMultiply(&pm, &at, &mv);
  AxisTestMultiply(&pg, &at, &gv);
  AxisTestMultiply(&ph, &at, &hv);
  AxisTestMultiply(&pfull, &at, &full);
  /* In-plane parts: drop the depth axis. */
  double mp[3] = {pm.x, pm.y, pm.z}, gp[3] = {pg.x, pg.y, pg.z}, hp[3] = {ph.x, ph.y, ph.z},
         fp[3] = {pfull.x, pfull.y, pfull.z};
  mp[at.axis] = gp[at.axis] = hp[at.axis] = fp[at.axis] = 0.0;
  Unit(mp, mp), Unit(gp, gp), Unit(hp, hp);
  double projected = Length(fp);
  if (IsOne(fabs(Dot(mp, gp)))) {
    *s = 0.0, *t = projected / la * Sign(Dot(mp, gp));
    return 1;
  }
  if (IsOne(fabs(Dot(mp, hp)))) {
    *s = 1.0, *t = projected / lb * Sign(Dot(mp, hp));
    return 1;
  }
  return 0;
}
