/*
** Curve-fill polygons: a polygon filling the area that closed curves
** enclose.  Its point list holds the outlines one after the other, each
** closed by repeating its first point before the next begins (the last
** outline needs no repeat).
**
** The fill of a polygon is rebuilt whenever the type's kind is validated:
** between consecutive points the outline follows the curve polygon that
** joins them (a span), else a straight line; the spans are sampled into
** loops in the polygon's plane, the loops nested into outlines and holes
** (even depth outlines, odd depth holes), bridged and triangulated by the
** outline triangulator.
*/
#include <math.h>
#include <string.h>

#include <brevik/axistest.h>
#include <brevik/ckpt.h>
#include <brevik/cubicops.h>
#include <brevik/db.h>
#include <brevik/elist.h>
#include <brevik/heap.h>
#include <brevik/vector.h>

#include "mesh/meshint.h"
#include "poly/polyint.h"
#include "pvmath/pvint.h"
#include "talmor/poly.h"
#include "talmor/pvtools.h"
#include "talmor/spline.h"

namespace {

const uint32_t kMaxPoints = 65535;
const uint32_t kCode = POLYTYPE_CODE('C', 'F', 'I', 'L');

int32_t IsCurveType(const Polygon *p) { return p && p->type && (p->type->flags & 0x4); }
int32_t IsCurv(const Polygon *p) { return p->type->code == POLYTYPE_CODE('C', 'U', 'R', 'V'); }

/* The first and last curve points of a curve polygon (a "curve" skips its control-only ends). */
void CurveEnds(const Polygon *p, int32_t *first, int32_t *last) {
  int32_t f1 = IsCurv(p) ? (int32_t)(p->hdr.flags & 0x1) : 0;
  int32_t f2 = IsCurv(p) ? (int32_t)((p->hdr.flags >> 1) & 0x1) : 0;
  *first = f1;
  *last = (int32_t)p->vertexCount - f2 - 1;
}

struct PointList {
  Vertex **v;
  uint32_t n;
};

/*
** Adds a point unless it is none, the last one added or (unless it closes
** an outline ahead of the next one) the first of the list.
*/
void Add(PointList *list, Vertex *point, int32_t closing) {
  if (!point || list->n >= kMaxPoints)
    return;
  if (list->n && (list->v[list->n - 1] == point || (!closing && list->v[0] == point)))
    return;
  list->v[list->n++] = point;
}

void FreeEdgesArm(void *list) { EdgeFreeList((EList *)list); }
void FreeListArm(void *block) { FreeHeap(block, sizeof(Vertex *) * kMaxPoints); }


/* ---- Fills ------------------------------------------------------------------------- */

int32_t Flag1(const Polygon *p) { return IsCurv(p) ? (int32_t)(p->hdr.flags & 0x1) : 0; }
int32_t Flag2(const Polygon *p) { return IsCurv(p) ? (int32_t)((p->hdr.flags >> 1) & 0x1) : 0; }
int32_t IsBezr(const Polygon *p) { return p->type->code == POLYTYPE_CODE('B', 'E', 'Z', 'R'); }
int32_t IsSplined(const Polygon *p) {
  return IsCurv(p) || p->type->code == POLYTYPE_CODE('B', 'S', 'P', 'L');
}

int32_t Find(const Polygon *p, Vertex *v, int32_t from, int32_t to, int32_t step) {
  for (int32_t k = from; k <= to; k += step)
    if (p->vertices[k] == v)
      return k;
  return -1;
}

/* The span of curve polygon p from a to b: 1 with its positions, else 0; -1 ends the search. */
int32_t CurveSpan(Polygon *p, Vertex *a, Vertex *b, int32_t *s0, int32_t *s1) {
  int32_t count = (int32_t)p->vertexCount, f1 = Flag1(p), f2 = Flag2(p);
  int32_t i0 = -1, i1 = -1;
  if (IsCurv(p) && f1 && f2) {
    i0 = Find(p, a, 2, count - 2, 1);
    if (i0 < 0)
      return 0;
    i1 = Find(p, b, i0 + 1, count - 2, 1);
    if (i1 < 0 && PolygonCurveIsClosed(p) && p->vertices[count - 1] == b)
      i0 = i0 - count + 3, i1 = 2;
  } else if (IsBezr(p)) {
    int32_t at = Find(p, a, 0, count - 1, 1);
    if (at % 3)
      return -1;
    i0 = Find(p, a, 0, count - 1, 3);
    i1 = i0 < 0 ? -1 : Find(p, b, i0, count - 1, 3);
    if (i0 >= 0 && i1 < 0 && i0 + 3 < count)
      i1 = i0 + 3;
  } else {
    i0 = Find(p, a, 0, count - 1, 1);
    i1 = i0 < 0 ? -1 : Find(p, b, i0 + 1, count - 1, 1);
  }
  if (i0 < 0 || i1 < 0 || i0 == i1)
    return 0;
  int32_t m = count - f1 - f2, d = abs(i1 - i0);
  if ((m - 1) - d < d) {
    if (i0 < i1) {
      if (i0 + m - 1 < count - f2)
        i0 += m - 1;
      else
        i1 -= m - 1;
    } else {
      if (i1 + m - 1 < count - f2)
        i1 += m - 1;
      else
        i0 -= m - 1;
    }
    if (i0 < 0 || i1 < 0)
      return 0;
  }
  if (i0 == i1)
    return 0;
  *s0 = i0, *s1 = i1;
  return 1;
}

void SpanFree(void *span) { FreeHeap(span, sizeof(CurveFillSpan)); }

void AddSpan(Ord *spans, Polygon *p, int32_t i0, int32_t i1) {
  CurveFillSpan *s = (CurveFillSpan *)StdAlloc(sizeof *s);
  s->polygon = p, s->start = (uint32_t)i0, s->end = (uint32_t)i1;
  if (CKPT_BEGIN()) {
    SpanFree(s);
    CkptPropagate();
    return;
  }
  OrdAppend(spans, s);
  CkptEnd();
}

/* Appends the span from point i (a) to point j (b) of the fill polygon, if any. */
void FindSpan(MeshIC *ic, Polygon *fill, Ord *spans, int32_t i, int32_t j) {
  Vertex *a = fill->vertices[i], *b = fill->vertices[j];
  uint32_t n = 0;
  Polygon **through = ic ? MeshICPolygonList(ic, a, &n) : NULL;
  for (uint32_t k = 0; k < n; k++) {
    Polygon *p = through[k];
    if (!IsCurveType(p))
      continue;
    int32_t i0, i1, r = CurveSpan(p, a, b, &i0, &i1);
    if (r < 0)
      return;
    if (r) {
      AddSpan(spans, p, i0, i1);
      return;
    }
  }
  AddSpan(spans, fill, i, j);
}

void BuildSpans(MeshIC *ic, Polygon *fill, Ord *spans) {
  int32_t n = (int32_t)fill->vertexCount, start = 0, closed = 0;
  for (int32_t i = 0; i < n; i++) {
    int32_t j = (i == n - 1 && closed) ? start : (i + 1) % n;
    FindSpan(ic, fill, spans, i, j);
    if (i < n - 1 && fill->vertices[j] == fill->vertices[start]) {
      if (spans->count) {
        CurveFillSpan *last = (CurveFillSpan *)spans->elements[spans->count - 1];
        last->flags |= CRVFIL_SPAN_CLOSES;
        if (last->polygon->vertices[last->end] != fill->vertices[j])
          DBprintf("-- bad curve scan [%d] crv pol (%s) nvert %d i0 %d i1 %d\n", (int)i,
                   last->polygon->type->name, (int)last->polygon->vertexCount, (int)last->start,
                   (int)last->end);
      }
      i++;
      start = i + 1, closed = 1;
    }
  }
}

/* One point of the context's loops: the triangulator's head first. */
struct LoopPoint {
  uint32_t index;
  float u, v, depth;
  Vertex *vertex;
  uint32_t loop;
};

/*
** The context of one fill or UV resampling.  A sampler hands positions
** of span points in the plane (u, v, depth) to the sink: the fill makes
** loop points, the UV resampling writes the copy's points.
*/
struct FillContext {
  CurveFillData *fill;
  int32_t steps;
  int32_t flip;
  double tolerance;
  Mesh *mesh;
  Polygon *polygon;
  MeshPointPositions *positions;
  AxisTest plane;
  OutlineContext outline;
  Ord points; /* LoopPoint */
  Ord loops;  /* OutlineLoop */
  OutlineLoop *current;
  uint32_t *triangles;
  uint32_t triangleCount, triangleCapacity;
  VMap *uv;          /* UV resampling: the map whose values stand for positions */
  CurveFillData *copy;
  uint32_t written;
};

/* The position of a mesh point: its cached position, or (UV resampling) its UV value. */
void PointPosition(FillContext *c, Vertex *v, float out[3]) {
  if (c->uv) {
    const float *uv = VMapEval(c->uv, v, c->polygon);
    out[0] = uv ? uv[0] : 0.0f, out[1] = uv ? uv[1] : 0.0f, out[2] = 0.0f;
    return;
  }
  MeshPPositionF(c->positions, v, out);
}

void Sink(FillContext *c, const float plane[3], Vertex *vertex) {
  if (c->uv) {
    if (c->written < c->copy->pointCount) {
      CurveFillPoint *p = &c->copy->points[c->written];
      p->position[0] = plane[0], p->position[1] = plane[1], p->position[2] = plane[2];
    }
    c->written++;
    return;
  }
  if (!c->current) {
    OutlineLoop *loop = (OutlineLoop *)StdAlloc(sizeof(OutlineLoop));
    if (CKPT_BEGIN()) {
      FreeHeap(loop, sizeof(OutlineLoop));
      CkptPropagate();
      return;
    }
    OrdAppend(&c->loops, loop);
    CkptEnd();
    c->current = loop;
  }
  LoopPoint *p = (LoopPoint *)StdAlloc(sizeof(LoopPoint));
  p->index = c->points.count;
  p->u = plane[0], p->v = plane[1], p->depth = plane[2];
  p->vertex = vertex;
  p->loop = c->loops.count - 1;
  if (CKPT_BEGIN()) {
    FreeHeap(p, sizeof(LoopPoint));
    CkptPropagate();
    return;
  }
  OrdAppend(&c->points, p);
  CkptEnd();
  OrdAppend(&c->current->points, p);
}

void ToPlane(FillContext *c, const float p[3], float out[3]) {
  AxisTestToPlaneF(&c->plane, p, &out[0], &out[1], &out[2]);
}

void SplineFree(void *s) { SplineDestroy((Spline *)s); }

/* The spline of a curve or BSpline span: from the mesh, or from the UV values. */
Spline *SpanSpline(FillContext *c, const CurveFillSpan *s) {
  if (!c->uv)
    return SplinePartialEncode(c->mesh, s->polygon, (int32_t)s->start, (int32_t)s->end);
  uint32_t n = s->polygon->vertexCount;
  double *xyz = (double *)StdAlloc(sizeof(double) * 3 * n);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CkptArm2PS(1, FreeHeap, xyz, sizeof(double) * 3 * n);
  for (uint32_t k = 0; k < n; k++) {
    float f[3];
    PointPosition(c, s->polygon->vertices[k], f);
    xyz[3 * k] = f[0], xyz[3 * k + 1] = f[1], xyz[3 * k + 2] = f[2];
  }
  Spline *sp = SplinePartialEncodeV(xyz, (int32_t)n, s->polygon->type->name, s->polygon->hdr.flags,
                                    (int32_t)s->start, (int32_t)s->end);
  CkptEnd();
  return sp;
}

/* Samples a curve or BSpline span: n points per cubic segment, the first carrying its point. */
void SampleSpline(FillContext *c, const CurveFillSpan *s) {
  Spline *sp = SpanSpline(c, s);
  if (!sp)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, SplineFree, sp);
  Polygon *p = s->polygon;
  int32_t i0 = (int32_t)s->start, dir = (int32_t)s->end >= i0 ? 1 : -1, n = c->steps;
  int32_t segments = SplineNumSegment(sp);
  for (int32_t g = 0; g < segments; g++) {
    Cubic *cubic = SplineGetCubic(sp, g);
    for (int32_t j = 0; j < n; j++) {
      FVector out;
      CubicEval0F(cubic, (double)j / n, &out);
      float pos[3] = {out.x, out.y, out.z}, pl[3];
      ToPlane(c, pos, pl);
      int32_t at = i0 + dir * g;
      Sink(c, pl, j == 0 && at >= 0 && at < (int32_t)p->vertexCount ? p->vertices[at] : NULL);
    }
  }
  CkptEnd();
}

/* Samples every span into the sink; a span that closes an outline ends the current loop. */
void SampleSpans(FillContext *c, const Ord *spans) {
  int32_t n = c->steps;
  for (uint32_t k = 0; k < spans->count; k++) {
    const CurveFillSpan *s = (const CurveFillSpan *)spans->elements[k];
    Polygon *p = s->polygon;
    int32_t i0 = (int32_t)s->start, i1 = (int32_t)s->end;
    if (p != c->polygon && IsBezr(p)) {
      for (int32_t q = i0; q < i1 - 2; q += 3) {
        FVector b[4];
        for (int32_t j = 0; j < 4; j++) {
          float pos[3], pl[3];
          PointPosition(c, p->vertices[q + j], pos);
          ToPlane(c, pos, pl);
          b[j].x = pl[0], b[j].y = pl[1], b[j].z = pl[2];
        }
        Cubic cubic;
        CubicBezierF(&cubic, &b[0], &b[1], &b[2], &b[3]);
        for (int32_t j = 0; j < n; j++) {
          FVector out;
          CubicEval0F(&cubic, (double)j / n, &out);
          float pl[3] = {out.x, out.y, out.z};
          Vertex *v = j == 0 ? p->vertices[q] : j == n / 3 ? p->vertices[q + 1]
                              : j == 2 * n / 3 ? p->vertices[q + 2] : NULL;
          Sink(c, pl, v);
        }
      }
    } else if (p != c->polygon && IsSplined(p)) {
      SampleSpline(c, s);
    } else {
      float pos[3], pl[3];
      PointPosition(c, p->vertices[i0], pos);
      ToPlane(c, pos, pl);
      Sink(c, pl, p->vertices[i0]);
    }
    if (s->flags & CRVFIL_SPAN_CLOSES)
      c->current = NULL;
  }
}

const LoopPoint *LP(const OutlineLoop *l, uint32_t k) { return (const LoopPoint *)l->points.elements[k]; }

void LoopMeasure(OutlineLoop *l) {
  uint32_t n = l->points.count;
  float *b = l->bounds;
  b[0] = b[1] = b[2] = INFINITY, b[3] = b[4] = b[5] = -INFINITY;
  for (uint32_t k = 0; k < n; k++) {
    const LoopPoint *p = LP(l, k);
    float q[3] = {p->u, p->v, p->depth};
    for (int a = 0; a < 3; a++)
      b[a] = fminf(b[a], q[a]), b[3 + a] = fmaxf(b[3 + a], q[a]);
  }
  l->area = 0;
  for (uint32_t k = 1; k + 1 < n; k++)
    l->area += AreaTriangle2D(LP(l, 0)->u, LP(l, 0)->v, LP(l, k)->u, LP(l, k)->v, LP(l, k + 1)->u,
                              LP(l, k + 1)->v);
}

int32_t Inside(const OutlineLoop *l, double u, double v) {
  uint32_t n = l->points.count;
  int32_t in = 0;
  for (uint32_t k = 0; k < n; k++) {
    const LoopPoint *q = LP(l, k), *r = LP(l, (k + 1) % n);
    if ((v < q->v) != (v < r->v) && u < q->u + (v - q->v) * (r->u - q->u) / (r->v - q->v))
      in = !in;
  }
  return in;
}

double EdgeDistance2(const OutlineLoop *l, double u, double v) {
  uint32_t n = l->points.count;
  double best = INFINITY;
  for (uint32_t k = 0; k < n; k++) {
    const LoopPoint *q = LP(l, k), *r = LP(l, (k + 1) % n);
    double du = r->u - q->u, dv = r->v - q->v, len = du * du + dv * dv;
    double t = len > 0 ? ((u - q->u) * du + (v - q->v) * dv) / len : 0;
    double tol = DTolerance(u);
    if (t < tol)
      t = 0;
    else if (t > 1 - tol)
      t = 1;
    double eu = q->u + t * du - u, ev = q->v + t * dv - v, d = eu * eu + ev * ev;
    if (d < best)
      best = d;
  }
  return best;
}

void Nest(FillContext *c) {
  uint32_t count = c->loops.count;
  for (uint32_t i = 0; i < count; i++) {
    OutlineLoop *li = (OutlineLoop *)c->loops.elements[i];
    li->enclosing = NULL, li->hole = 0;
    if (!li->points.count)
      continue;
    const LoopPoint *p = LP(li, 0);
    uint32_t inside = 0;
    double best = 0;
    for (uint32_t j = 0; j < count; j++) {
      OutlineLoop *lj = (OutlineLoop *)c->loops.elements[j];
      if (j == i || lj->points.count < 2)
        continue;
      if (!(lj->bounds[0] <= li->bounds[0] && lj->bounds[1] <= li->bounds[1] &&
            lj->bounds[3] >= li->bounds[3] && lj->bounds[4] >= li->bounds[4]))
        continue;
      if (!Inside(lj, p->u, p->v))
        continue;
      inside++;
      double d = EdgeDistance2(lj, p->u, p->v);
      if (!li->enclosing || d < best)
        li->enclosing = lj, best = d;
    }
    li->hole = inside % 2;
  }
}

void OutlineEdges(FillContext *c) {
  for (uint32_t i = 0; i < c->loops.count; i++) {
    OutlineLoop *l = (OutlineLoop *)c->loops.elements[i];
    uint32_t n = l->points.count;
    int32_t cw = (l->area < 0) != (l->hole != 0);
    Vertex **pt = (Vertex **)l->points.elements;
    if ((c->flip == 0) == cw)
      for (uint32_t k = 0; k < n; k++)
        EdgeAppend(&c->outline.edges, NULL, pt[k], pt[(k + 1) % n], EDGE_BACKWARD);
    else
      for (uint32_t k = n; k-- > 0;)
        EdgeAppend(&c->outline.edges, NULL, pt[k], pt[(k + n - 1) % n], EDGE_BACKWARD);
  }
}

/* The largest contour of the edge list runs clockwise: reverse all edges when it does not. */
void NormaliseDirections(FillContext *c) {
  double best = 0;
  int32_t any = 0;
  Edge *first = NULL;
  const LoopPoint *s = NULL;
  double sum = 0;
  for (Edge *e = PVEdgeFirst(&c->outline.edges); e; e = PVEdgeNext(e)) {
    if (!first)
      first = e, s = (const LoopPoint *)e->A, sum = 0;
    const LoopPoint *a = (const LoopPoint *)e->A, *b = (const LoopPoint *)e->B;
    sum += (a->u - s->u) * (b->v - s->v) - (a->v - s->v) * (b->u - s->u);
    if (e->B == first->A) {
      if (!any || fabs(sum) > fabs(best))
        best = sum, any = 1;
      first = NULL;
    }
  }
  if (!PVEdgeFirst(&c->outline.edges) || !(best < 0))
    return;
  for (Edge *e = PVEdgeFirst(&c->outline.edges); e; e = PVEdgeNext(e))
    e->flags = e->flags == EDGE_FORWARD ? EDGE_BACKWARD : EDGE_FORWARD;
  c->flip = !c->flip;
}

void Coords(void *user, const void *point, double out[3]) {
  const LoopPoint *p = (const LoopPoint *)point;
  out[0] = p->u, out[1] = p->v, out[2] = p->depth;
  (void)user;
}

void Emit(void *user, uint32_t a, uint32_t b, uint32_t c3) {
  FillContext *c = (FillContext *)user;
  if (c->triangleCount == c->triangleCapacity) {
    uint32_t cap = c->triangleCapacity ? 2 * c->triangleCapacity : 64;
    c->triangles = (uint32_t *)StdRealloc(c->triangles, sizeof(uint32_t) * 3 * c->triangleCapacity,
                                          sizeof(uint32_t) * 3 * cap);
    c->triangleCapacity = cap;
  }
  uint32_t *t = c->triangles + 3 * c->triangleCount++;
  if (c->flip)
    t[0] = c3, t[1] = b, t[2] = a;
  else
    t[0] = a, t[1] = b, t[2] = c3;
}

void LoopFree(void *loop) {
  OrdFree(&((OutlineLoop *)loop)->points);
  FreeHeap(loop, sizeof(OutlineLoop));
}
void PointFree(void *p) { FreeHeap(p, sizeof(LoopPoint)); }

void ContextFree(void *data) {
  FillContext *c = (FillContext *)data;
  EdgeFreeList(&c->outline.edges);
  OutlineFreeArrays(&c->outline);
  OrdFreeAll(&c->loops, LoopFree);
  OrdFreeAll(&c->points, PointFree);
  FreeHeap(c->triangles, sizeof(uint32_t) * 3 * c->triangleCapacity);
}

void ClearFill(CurveFillData *f) {
  OrdFreeAll(&f->spans, SpanFree);
  FreeHeap(f->points, sizeof(CurveFillPoint) * f->pointCount);
  FreeHeap(f->triangles, sizeof(uint32_t[3]) * f->triangleCount);
  FreeHeap(f->edges, sizeof(uint32_t[2]) * f->edgeCount);
  OutlinePointArraysFree(&f->arrays);
  memset(f, 0, sizeof *f);
}

void FillValueFree(void *value, void *) {
  if (value) {
    ClearFill((CurveFillData *)value);
    FreeHeap(value, sizeof(CurveFillData));
  }
}

int32_t Steps(Mesh *mesh) {
  PolyTypeLevels *l = PolyTypeGetLevels(mesh);
  float angle = l ? l->curvAngle : (float)CURVGetDefaultAngle(0);
  return (int32_t)((float)M_PI / angle);
}

/* The fill normal: of vertex 0 and the first points of the first outline apart from it. */
void FillNormal(Mesh *mesh, Polygon *p, double normal[3]) {
  int32_t n = (int32_t)p->vertexCount;
  double p0[3], q[3];
  MeshVertexPos(mesh, p->vertices[0], p0);
  Vertex *a = p->vertices[1], *b = NULL;
  for (int32_t k = 1; k <= n - 2; k++) {
    MeshVertexPos(mesh, p->vertices[k], q);
    if (!DVecEqual(p0, q, 3)) {
      a = p->vertices[k];
      break;
    }
  }
  int32_t end = n - 1;
  for (int32_t k = 1; k < n; k++)
    if (p->vertices[k] == p->vertices[0]) {
      end = k;
      break;
    }
  b = p->vertices[end];
  for (int32_t k = end; k >= 2; k--) {
    MeshVertexPos(mesh, p->vertices[k], q);
    if (!DVecEqual(p0, q, 3)) {
      b = p->vertices[k];
      break;
    }
  }
  TriangleNormalMesh(mesh, p->vertices[0], mesh, a, mesh, b, normal);
}

void Fill(CurveFillMeta *meta, Polygon *polygon, CurveFillData *fill) {
  FillContext c;
  memset(&c, 0, sizeof c);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  c.fill = fill, c.mesh = meta->mesh, c.polygon = polygon, c.positions = meta->positions;
  c.tolerance = DTolerance(0);
  c.plane = fill->plane;
  EdgeInitList(&c.outline.edges);
  OrdInit(&c.points), OrdInit(&c.loops), OrdInit(&c.outline.bridges);
  CkptArm1(1, ContextFree, &c);
  c.steps = Steps(meta->mesh);
  c.flip = fill->normal[fill->plane.axis] > 0;
  SampleSpans(&c, &fill->spans);
  for (uint32_t i = 0; i < c.loops.count; i++)
    LoopMeasure((OutlineLoop *)c.loops.elements[i]);
  Nest(&c);
  OutlineEdges(&c);
  NormaliseDirections(&c);
  c.outline.tolerance = c.tolerance;
  c.outline.coords = Coords, c.outline.emit = Emit, c.outline.user = &c;
  c.outline.loopMode = 1, c.outline.loops = &c.loops, c.outline.depthInArea = 1;
  c.outline.failHeader = "-- triangulation failed: axis %d flags [%x]\n";
  AxisTest flat;
  AxisTestSet(&flat, 2);
  OutlineTriangulate(&c.outline, &flat, c.tolerance);
  uint32_t edges = 0;
  for (Edge *e = PVEdgeFirst(&c.outline.edges); e; e = PVEdgeNext(e))
    edges += !(e->state & OUTLINE_BRIDGE);
  uint32_t np = c.points.count;
  fill->points = (CurveFillPoint *)StdAlloc(sizeof(CurveFillPoint) * np);
  fill->pointCount = np;
  fill->triangles = (uint32_t(*)[3])StdAlloc(sizeof(uint32_t[3]) * c.triangleCount);
  fill->triangleCount = c.triangleCount;
  memcpy(fill->triangles, c.triangles, sizeof(uint32_t[3]) * c.triangleCount);
  fill->edges = (uint32_t(*)[2])StdAlloc(sizeof(uint32_t[2]) * edges);
  fill->edgeCount = edges;
  uint32_t k = 0;
  for (Edge *e = PVEdgeFirst(&c.outline.edges); e; e = PVEdgeNext(e))
    if (!(e->state & OUTLINE_BRIDGE)) {
      fill->edges[k][0] = ((LoopPoint *)e->A)->index;
      fill->edges[k][1] = ((LoopPoint *)e->B)->index;
      k++;
    }
  OutlinePointArraysAlloc(&fill->arrays, np);
  float depth = np ? ((LoopPoint *)c.points.elements[0])->depth : 0.0f;
  float *b = fill->bounds;
  b[0] = b[1] = b[2] = np ? INFINITY : 0.0f, b[3] = b[4] = b[5] = np ? -INFINITY : 0.0f;
  for (uint32_t i = 0; i < np; i++) {
    const LoopPoint *lp = (const LoopPoint *)c.points.elements[i];
    FVector out;
    AxisTestFromPlaneF(&fill->plane, &out, lp->u, lp->v, depth);
    CurveFillPoint *fp = &fill->points[i];
    fp->index = i, fp->vertex = lp->vertex;
    fp->position[0] = out.x, fp->position[1] = out.y, fp->position[2] = out.z;
    memcpy(fill->arrays.positions[i], fp->position, sizeof fp->position);
    for (int a = 0; a < 3; a++)
      fill->arrays.normals[i][a] = (float)fill->normal[a];
    for (int a = 0; a < 3; a++)
      b[a] = fminf(b[a], fp->position[a]), b[3 + a] = fmaxf(b[3 + a], fp->position[a]);
  }
  fill->kind = 3;
  CkptEnd();
}

void FreeFillArm(void *fill) { FreeHeap(fill, sizeof(CurveFillData)); }

int32_t RebuildVisitor(Polygon *polygon, void *meta, void *) {
  CurveFillRebuild((CurveFillMeta *)meta, polygon);
  return 0;
}

void FreeMetaArm(void *meta) { CurveFillMetaFree(meta); }

}  // namespace

/* ---- The curve-fill kind ----------------------------------------------------------- */

void *CurveFillMetaCreate(Mesh *mesh) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CurveFillMeta *meta = (CurveFillMeta *)StdAlloc(sizeof *meta);
  CkptArm1(0, FreeMetaArm, meta);
  meta->mesh = mesh;
  meta->fills = XtraAlloc((int32_t)MESH_CODE('P', 'O', 'L', 'Y'), MeshInstRoot(mesh), 0,
                          FillValueFree, NULL);
  CkptEnd();
  return meta;
}

void CurveFillMetaFree(void *data) {
  CurveFillMeta *meta = (CurveFillMeta *)data;
  if (!meta)
    return;
  XtraFree(meta->fills);
  FreeHeap(meta, sizeof *meta);
}

int32_t CurveFillMetaValidate(void *data, Mesh *mesh, uint32_t changes) {
  CurveFillMeta *meta = (CurveFillMeta *)data;
  if (!meta)
    return 0;
  KxResult code;
  meta->valid = 0;
  if (CKPT_BEGIN()) {
    CkptSuckCode(&code);
    return 0;
  }
  meta->mesh = mesh;
  meta->positions = MeshPPValidate(mesh);
  meta->adjacency = MeshICValidate(mesh);
  const uint32_t types[] = {kCode, 0};
  MeshEnumeratePols(mesh, (changes & MESH_CHG_DELTA) ? MESH_MARK_DELTA : 0, types, RebuildVisitor,
                    meta, NULL, NULL);
  CkptEnd();
  meta->valid = 1;
  return 1;
}

CurveFillMeta *CurveFillEntry(Mesh *mesh) {
  PolyType *type = PolyTypeCodeLookup(kCode);
  return type && type->metaKind && mesh
             ? (CurveFillMeta *)MeshMetaValidate((MeshMeta *)type->metaKind, mesh)
             : NULL;
}

CurveFillData *CurveFillGet(CurveFillMeta *meta, Polygon *polygon) {
  if (!meta || !meta->valid || !polygon || polygon->vertexCount < 3 || !polygon->type ||
      polygon->type->code != kCode)
    return NULL;
  CurveFillData *fill = (CurveFillData *)XtraOptGetDB(meta->fills, polygon);
  return fill && fill->kind == 3 ? fill : NULL;
}


extern "C" {

/*
** CurveFillRebuild: takes (entry, polygon); the polygon's fill made again
** from its points and the curves through them.  Nothing for a missing
** argument, another type or fewer than three points.  Raises 0x80000002
** with the fill left empty (the polygon has none until the next rebuild).
*/
void CurveFillRebuild(CurveFillMeta *meta, Polygon *polygon) {
  if (!meta || !polygon || polygon->vertexCount < 3 || !polygon->type ||
      polygon->type->code != kCode)
    return;
  CurveFillData *fill = (CurveFillData *)XtraOptGetDB(meta->fills, polygon);
  if (fill) {
    ClearFill(fill);
  } else {
    fill = (CurveFillData *)StdAlloc(sizeof *fill);
    if (CKPT_BEGIN()) {
      CkptPropagate();
      return;
    }
    CkptArm1(0, FreeFillArm, fill);
    XtraSet(meta->fills, polygon, fill);
    CkptEnd();
  }
  if (CKPT_BEGIN()) {
    ClearFill(fill);
    CkptPropagate();
    return;
  }
  BuildSpans(meta->adjacency, polygon, &fill->spans);
  FillNormal(meta->mesh, polygon, fill->normal);
  AxisTestSetFromVector(&fill->plane, fill->normal);
  Fill(meta, polygon, fill);
  CkptEnd();
}

/*
** CurveFillUVPoints: takes (entry, copy, UV map, polygon); the polygon's
** spans sampled again in the map's values (plane of axis 2): the UV of
** fill point i goes to copy->points[i] (the copy's pointCount entries are
** zeroed first; samples beyond them are dropped).  1, or 0 when the
** polygon has no fill (copy untouched).  Raises 0x80000002.
*/
int32_t CurveFillUVPoints(CurveFillMeta *meta, CurveFillData *copy, VMap *map, Polygon *polygon) {
  CurveFillData *fill = CurveFillGet(meta, polygon);
  if (!fill || !copy || !map)
    return 0;
  FillContext c;
  memset(&c, 0, sizeof c);
  c.mesh = VMapMesh(map);
  c.polygon = polygon;
  c.uv = map;
  c.copy = copy;
  c.steps = Steps(c.mesh ? c.mesh : meta->mesh);
  AxisTestSet(&c.plane, 2);
  for (uint32_t i = 0; i < copy->pointCount; i++)
    memset(copy->points[i].position, 0, sizeof copy->points[i].position);
  SampleSpans(&c, &fill->spans);
  return 1;
}

/*
** CrvFilGetCurves: takes (mesh, polygon, out); out initialised and given
** the distinct polygons of the fill's spans in span order (the fill
** polygon itself for straight pieces).  Their number; 0 without a fill.
** Raises 0x80000002 (out is emptied).
*/
int32_t CrvFilGetCurves(Mesh *mesh, Polygon *polygon, Ord *out) {
  if (!out)
    return 0;
  OrdInit(out);
  CurveFillData *fill = CurveFillGet(CurveFillEntry(mesh), polygon);
  if (!fill)
    return 0;
  if (CKPT_BEGIN()) {
    OrdFree(out);
    CkptPropagate();
    return 0;
  }
  for (uint32_t k = 0; k < fill->spans.count; k++) {
    Polygon *p = ((CurveFillSpan *)fill->spans.elements[k])->polygon;
    uint32_t j = 0;
    while (j < out->count && out->elements[j] != p)
      j++;
    if (j == out->count)
      OrdAppend(out, p);
  }
  CkptEnd();
  return (int32_t)out->count;
}


/*
** CrvFilCreateFromPols: takes (mesh, count, polygons); the curve polygons
** among them (types with capability 0x4) are chained end to end and their
** curve points, in each polygon's own order, become the point list of a
** new "curveFill" polygon (at most 65535 points).  The new polygon, or null
** with fewer than one polygon or three points.  Raises 0x80000002 (nothing
** is left allocated).
*/
Polygon *CrvFilCreateFromPols(Mesh *mesh, int32_t count, Polygon *const *curves) {
  if (!mesh || count < 1 || !curves)
    return NULL;
  EList edges;
  EdgeInitList(&edges);
  PointList list = {NULL, 0};
  Polygon *made = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CkptArm1(1, FreeEdgesArm, &edges);
  list.v = (Vertex **)StdAlloc(sizeof(Vertex *) * kMaxPoints);
  CkptArm1(1, FreeListArm, list.v);
  for (int32_t i = 0; i < count; i++) {
    Polygon *p = curves[i];
    if (!IsCurveType(p) || p->vertexCount < 1)
      continue;
    int32_t first, last;
    CurveEnds(p, &first, &last);
    if (last < first)
      continue;
    EdgeCreate(&edges, p, p->vertices[first], p->vertices[last], EDGE_FORWARD);
  }
  if (PVEdgeFirst(&edges))
    EdgeListConnect(&edges);
  Vertex *previousEnd = NULL;
  for (Edge *e = PVEdgeFirst(&edges); e; e = PVEdgeNext(e)) {
    Polygon *p = e->polygon;
    int32_t first, last;
    CurveEnds(p, &first, &last);
    if (previousEnd && previousEnd != p->vertices[first])
      Add(&list, previousEnd, 1);
    for (int32_t k = first; k < last; k++)
      Add(&list, p->vertices[k], 0);
    previousEnd = p->vertices[last];
  }
  if (list.n > 2)
    made = MeshNewPolygon(mesh, PolyTypeCodeLookup(kCode), list.n, list.v, 0);
  CkptEnd();
  return made;
}

/*
** CrvFilMakeUVs: takes (mesh, UV map, polygon); writes planar UVs for the
** polygon's points into the map: the points in the polygon's plane (from
** its normal), moved to the box's corner and scaled by 1 / the box's
** smaller side, so the smaller side spans 0 to 1 and the aspect ratio
** stays.  Nothing for a missing argument, a polygon without a normal or a
** box with a side of zero.  Raises 0x80000002 (values written stay).
*/
void CrvFilMakeUVs(Mesh *mesh, VMap *map, Polygon *polygon) {
  if (!mesh || !map || !polygon || !polygon->vertexCount)
    return;
  double normal[3];
  if (!PolygonGetNormal(mesh, polygon, normal))
    return;
  AxisTest plane;
  AxisTestSetFromVector(&plane, normal);
  float lo[2] = {INFINITY, INFINITY}, hi[2] = {-INFINITY, -INFINITY};
  for (uint32_t i = 0; i < polygon->vertexCount; i++) {
    float p[3], uv[2];
    MeshVertexPosF(mesh, polygon->vertices[i], p);
    AxisTestToPlaneF(&plane, p, &uv[0], &uv[1], NULL);
    for (int k = 0; k < 2; k++)
      lo[k] = fminf(lo[k], uv[k]), hi[k] = fmaxf(hi[k], uv[k]);
  }
  float side = fminf(hi[0] - lo[0], hi[1] - lo[1]);
  if (!(side > 0))
    return;
  float s = 1.0f / side;
  for (uint32_t i = 0; i < polygon->vertexCount; i++) {
    float p[3], uv[2];
    MeshVertexPosF(mesh, polygon->vertices[i], p);
    AxisTestToPlaneF(&plane, p, &uv[0], &uv[1], NULL);
    float value[2] = {(uv[0] - lo[0]) * s, (uv[1] - lo[1]) * s};
    VMapSet(map, polygon->vertices[i], value);
  }
}

}  // extern "C"
