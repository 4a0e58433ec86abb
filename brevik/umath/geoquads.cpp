/*
** Quad fill of loop lists: a grid over the list's plane bounds, scan lines
** that tell inside grid points from outside ones, corners of boundary faces
** pulled onto the nearest boundary point, sharp boundary corners, face
** filtering, boundary edges and world positions.
*/
#include <brevik/bezier.h>
#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/geoquads.h>
#include <brevik/heap.h>
#include <brevik/workq.h>

#include <math.h>
#include <stdlib.h>

#include <initializer_list>

#include "bezier_int.h"
#include "geoloop_int.h"

// Turns closed loops into quads in a fixed sequence: GeoLoopGenQuadsData settles the grid size,
// then Fill runs bounds, grid, scan lines, classification, boundary edges and world positions on
// one shared GeoLoopQuadsData. A vertex's state carries the verdict between the steps: 0 is
// outside, 1 is inside, and being pulled onto the boundary adds 0.5, so 0.5 and 1.5 still tell
// which side the vertex came from. Until GeoQuadsFinish, x and y are plane coordinates measured
// from data->minimum; afterwards x, y and state hold the world position. A raise during the fill
// frees the data and gives null.
static int32_t gTestThreads; /* the test hook's thread count; 0: one per processor */

void GeoQuadsSetTestThreads(int32_t threads) {
  __atomic_store_n(&gTestThreads, threads > 0 ? threads : 0, __ATOMIC_RELAXED);
}

// In radians, to compare directly with the acos result of CornerAngle; a turn below this is
// treated as smooth and gets no vertex of its own.
static const double kSharp = 0.17453292519943295; /* 10 degrees */

/* ---- Plane coordinates ----------------------------------------------------------- */

namespace {
struct P2 {
  double x, y;
};
}  // namespace

/* The node's plane position relative to the fill's minimum. */
static P2 Rel(const GeoLoopQuadsData *data, const GeoLoopNode *n) {
  // The node is projected with its own loop's axis test, while data->minimum comes from the first
  // usable loop of the list, so positions of different loops compare only when the loops share one
  // plane frame.
  double u, v;
  LoopPlane(&n->loop->axisTest, &n->pos, &u, &v);
  return P2{u - data->minimum.x, v - data->minimum.y};
}

/* The span starting at node: its four control points (node, two control
** nodes, end); 0 when the control nodes are missing. */
static int SpanPoints(const GeoLoopQuadsData *data, const GeoLoopNode *n, P2 p[4]) {
  // A span occupies three consecutive nodes, its start and two controls; its end is the start of
  // the next edge, found with wrap-around for the last span of a loop. On a 0 return p is
  // untouched.
  const GeoLoopNode *c1 = LoopSucc(n), *c2 = c1 ? LoopSucc(c1) : nullptr;
  if (!c1 || !c2 || c1->kind != GEOLOOP_CONTROL || c2->kind != GEOLOOP_CONTROL)
    return 0;
  p[0] = Rel(data, n);
  p[1] = Rel(data, c1);
  p[2] = Rel(data, c2);
  p[3] = Rel(data, LoopNextWrap(c2));
  return 1;
}

static P2 BezierAt(const P2 p[4], double t) {
  // Bernstein weights, which sum to 1 for every t: at t = 0.5 they are 1/8, 3/8, 3/8 and 1/8.
  double s = 1.0 - t, w0 = s * s * s, w1 = 3 * t * s * s, w2 = 3 * t * t * s, w3 = t * t * t;
  return P2{w0 * p[0].x + w1 * p[1].x + w2 * p[2].x + w3 * p[3].x,
            w0 * p[0].y + w1 * p[1].y + w2 * p[2].y + w3 * p[3].y};
}

/* ---- Records --------------------------------------------------------------------- */

void GeoLineCrossingsFree(GeoLineCrossings *c) {
  // Null is accepted because a line without crossings is stored as null. FreeHeap is given the
  // block size, so capacity must match the allocated item count at all times, not just the used
  // count.
  if (!c)
    return;
  if (c->items)
    FreeHeap(c->items, (size_t)c->capacity * sizeof(GeoLineCrossing));
  FreeHeap(c, sizeof(GeoLineCrossings));
}

static void FreeCrossingList(Ord *ord) {
  for (uint32_t i = 0; i < ord->count; i++)
    GeoLineCrossingsFree(static_cast<GeoLineCrossings *>(ord->elements[i]));
  OrdFree(ord);
}

// Also serves as the cleanup when a fill is raised out of halfway, so it must cope with lists that
// are partly filled and with null entries. Faces and edges only point at vertices; the vertices
// list alone owns them, which is why each vertex is freed once however many faces share it.
void GeoLoopFreeQuadsData(GeoLoopQuadsData *data) {
  if (!data)
    return;
  for (uint32_t i = 0; i < data->vertices.count; i++)
    if (data->vertices.elements[i])
      FreeHeap(data->vertices.elements[i], sizeof(GeoQuadVertex));
  OrdFree(&data->vertices);
  for (uint32_t i = 0; i < data->faces.count; i++)
    if (data->faces.elements[i])
      FreeHeap(data->faces.elements[i], sizeof(GeoQuadFace));
  OrdFree(&data->faces);
  for (uint32_t i = 0; i < data->edges.count; i++)
    if (data->edges.elements[i])
      FreeHeap(data->edges.elements[i], sizeof(GeoQuadEdge));
  OrdFree(&data->edges);
  FreeCrossingList(&data->rowCrossings);
  FreeCrossingList(&data->columnCrossings);
  FreeHeap(data, sizeof(GeoLoopQuadsData));
}

int GeoLineCrossingCompare(const void *a, const void *b) {
  double x = static_cast<const GeoLineCrossing *>(a)->fraction;
  double y = static_cast<const GeoLineCrossing *>(b)->fraction;
  return x < y ? -1 : x == y ? 0 : 1;
}

// Orders vertices along a loop: first by the index of the span they sit on, then by the parameter
// within it. A vertex at 0.9 on span 2 therefore comes before one at 0.1 on span 3. When either
// vertex has no span, the parameters alone decide.
int GeoQuadVertexCompare(const void *a, const void *b) {
  const GeoQuadVertex *p = static_cast<const GeoQuadVertex *>(a);
  const GeoQuadVertex *q = static_cast<const GeoQuadVertex *>(b);
  if (p->span != q->span && p->span && q->span && p->span->index != q->span->index)
    return p->span->index < q->span->index ? -1 : 1;
  return p->spanParam < q->spanParam ? -1 : p->spanParam > q->spanParam ? 1 : 0;
}

/* ---- Grid count and bounds -------------------------------------------------------- */

int32_t BestStep(EList *list) {
  // Starting at 1.0 gives a list with straight edges only, or a null list, 10 steps. Spans raise
  // it by the length of their derivative, sampled at three parameters: a largest length of 3.7
  // gives 37 steps.
  double m = 1.0;
  for (GeoLoop *l = list ? ListFirst(list) : nullptr; l; l = ListNext(l)) {
    if (!l->closed)
      continue;
    for (GeoLoopNode *n = LoopFirst(l); n; n = LoopSucc(n)) {
      if (n->kind != GEOLOOP_SPAN)
        continue;
      GeoLoopNode *c1 = LoopSucc(n), *c2 = c1 ? LoopSucc(c1) : nullptr;
      if (!c1 || !c2)
        continue;
      Vector cp[4] = {n->pos, c1->pos, c2->pos, LoopNextWrap(c2)->pos};
      for (double t : {1.0 / 3.0, 0.5, 2.0 / 3.0}) {
        Vector d;
        CubicBezierEval1(cp, t, &d);
        m = fmax(m, sqrt(VDot(&d, &d)));
      }
    }
  }
  DBprintf("BestStep: max = %f\n", m);
  double steps = m * 10.0;
  // Written as a negated comparison so that a NaN is caught too; converting a double beyond the
  // int32_t range would be undefined. A count clamped here is far over the grid limit, so
  // GeoLoopGenQuadsData then returns null.
  if (!(steps < 2e9))
    steps = 2e9;
  int32_t n = (int32_t)steps;
  return n < 10 ? 10 : n;
}

void GeoLoopListPlaneBounds(EList *list, Vector *min, Vector *max) {
  *min = Vector{0, 0, 0};
  *max = Vector{0, 0, 0};
  // The first closed loop that has nodes supplies the frame for the whole list; with none, both
  // results stay zero.
  const AxisTest *at = nullptr;
  for (GeoLoop *l = list ? ListFirst(list) : nullptr; l && !at; l = ListNext(l))
    if (l->closed && LoopFirst(l))
      at = &l->axisTest;
  if (!at)
    return;
  int first = 1;
  double u0 = 0, u1 = 0, v0 = 0, v1 = 0, depth = 0;
  for (GeoLoop *l = ListFirst(list); l; l = ListNext(l)) {
    if (!l->closed)
      continue;
    // Control nodes are measured as well. A Bezier curve stays within the hull of its control
    // points, so these bounds contain each curve without evaluating it. Depth is taken from the
    // first node only.
    for (GeoLoopNode *n = LoopFirst(l); n; n = LoopSucc(n)) {
      Vector q;
      AxisTestMultiply(&q, at, &n->pos);
      double u = VComp(&q, at->uAxis), v = VComp(&q, at->vAxis);
      if (first) {
        u0 = u1 = u;
        v0 = v1 = v;
        depth = VComp(&q, at->axis);
        first = 0;
      } else {
        u0 = fmin(u0, u);
        u1 = fmax(u1, u);
        v0 = fmin(v0, v);
        v1 = fmax(v1, v);
      }
    }
  }
  double big = fmax(fmax(fabs(u0), fabs(u1)), fmax(fmax(fabs(v0), fabs(v1)), fabs(depth)));
  // The margin keeps the loops strictly within the outermost grid lines and gives the box a
  // non-zero size. GeoQuadsScanLines relies on this when it leaves the border lines out.
  double tol = DTolerance(big);
  *min = Vector{u0 - tol, v0 - tol, depth - tol};
  *max = Vector{u1 + tol, v1 + tol, depth + tol};
}

void GeoQuadsMakeGrid(GeoLoopQuadsData *data) {
  double w = data->maximum.x - data->minimum.x, h = data->maximum.y - data->minimum.y;
  int32_t nu = data->nu, nv = data->nv;
  // The int32_t products here cannot overflow when called through GeoLoopGenQuadsData, which
  // limits the vertex count first.
  OrdSetMax(&data->vertices, (uint32_t)((nu + 1) * (nv + 1)));
  for (int32_t j = 0; j <= nv; j++)
    for (int32_t i = 0; i <= nu; i++) {
      GeoQuadVertex *v = static_cast<GeoQuadVertex *>(StdAlloc(sizeof(GeoQuadVertex)));
      v->x = i * w / nu;
      v->y = j * h / nv;
      // Row by row, nu + 1 vertices to a row: with nu = 10, column 3 of row 2 is 11 * 2 + 3 = 25.
      // The index doubles as the vertex's slot in the nearest-point cache. The state and span are
      // not set, so they rely on StdAlloc returning zeroed memory.
      v->index = (nu + 1) * j + i;
      OrdAppend(&data->vertices, v);
    }
  OrdSetMax(&data->faces, (uint32_t)(nu * nv));
  for (int32_t j = 0; j < nv; j++)
    for (int32_t i = 0; i < nu; i++) {
      GeoQuadFace *f = static_cast<GeoQuadFace *>(StdAlloc(sizeof(GeoQuadFace)));
      void **v = data->vertices.elements;
      // The corners go round the face: (i, j), (i+1, j), (i+1, j+1), (i, j+1). Corner k therefore
      // has neighbours k+1 and k+3 and opposite k+2, modulo 4, which GeoQuadFaceReshape depends
      // on.
      f->v[0] = static_cast<GeoQuadVertex *>(v[(nu + 1) * j + i]);
      f->v[1] = static_cast<GeoQuadVertex *>(v[(nu + 1) * j + i + 1]);
      f->v[2] = static_cast<GeoQuadVertex *>(v[(nu + 1) * (j + 1) + i + 1]);
      f->v[3] = static_cast<GeoQuadVertex *>(v[(nu + 1) * (j + 1) + i]);
      f->column = i;
      f->row = j;
      OrdAppend(&data->faces, f);
    }
}

/* ---- Line crossings ----------------------------------------------------------------- */

static void AddCrossing(GeoLineCrossings *c, double coord, double param, double fraction,
                        GeoLoopNode *node) {
  // A NaN would break the ordering that the sort needs, and a line of zero length makes the
  // fraction non-finite, so such crossings are dropped.
  if (!isfinite(coord) || !isfinite(fraction))
    return;
  if (c->count == c->capacity) {
    size_t old = (size_t)c->capacity * sizeof(GeoLineCrossing);
    c->items = static_cast<GeoLineCrossing *>(
        StdRealloc(c->items, old, old + 128 * sizeof(GeoLineCrossing)));
    c->capacity += 128;
  }
  c->items[c->count++] = GeoLineCrossing{coord, param, fraction, node};
}

static void FreeCrossingsArm(void *c) {
  GeoLineCrossingsFree(static_cast<GeoLineCrossings *>(c));
}

// Collects where a grid line meets the closed loops, sorted along the line. The line is given
// relative to data->minimum, and vertical selects a constant x instead of a constant y. The caller
// owns the result and frees it with GeoLineCrossingsFree; null means no crossing.
GeoLineCrossings *GeoLoopLineCrossings(GeoLoopQuadsData *data, EList *list, const Vector *start,
                                       const Vector *end, int32_t vertical) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return nullptr;
  }
  GeoLineCrossings *c = static_cast<GeoLineCrossings *>(StdAlloc(sizeof(GeoLineCrossings)));
  // Armed with 0, the cleanup runs on a raise only, since c outlives CkptEnd as the result. Arming
  // before the items are allocated covers a failure of that allocation.
  CkptArm1(0, FreeCrossingsArm, c);
  c->items = static_cast<GeoLineCrossing *>(StdAlloc(256 * sizeof(GeoLineCrossing)));
  c->capacity = 256;
  /* f: the coordinate across the line, a: the one along it. */
  const double fixed = vertical ? start->x : start->y;
  const double a0 = vertical ? start->y : start->x, a1 = vertical ? end->y : end->x;
  const double length = a1 - a0;
  auto across = [&](P2 p) { return (vertical ? p.x : p.y) - fixed; };
  auto along = [&](P2 p) { return vertical ? p.y : p.x; };
  for (GeoLoop *l = ListFirst(list); l; l = ListNext(l)) {
    if (!l->closed)
      continue;
    for (GeoLoopNode *n = LoopFirst(l); n; n = LoopSucc(n)) {
      if (n->kind == GEOLOOP_PLAIN) {
        P2 p = Rel(data, n), q = Rel(data, LoopNextWrap(n));
        double fp = across(p), fq = across(q);
        // Treating zero as below makes a line through a node count once. With offsets -1, 0, 2 the
        // first edge is skipped and the second counts; with -1, 0, -1 neither does, so the
        // inside-outside pairing survives. Edges lying in the line are skipped as well.
        if ((fp > 0.0) == (fq > 0.0))
          continue; /* a node on the line counts as below it */
        // The ends are on different sides here, so the divisor is not zero. Offsets 2 and -1 give
        // 2 / 3, two thirds of the way from the node to the next.
        double s = fp / (fp - fq);
        double coord = along(p) + s * (along(q) - along(p));
        AddCrossing(c, coord, s, (coord - a0) / length, n);
      } else if (n->kind == GEOLOOP_SPAN) {
        P2 p[4];
        if (!SpanPoints(data, n, p))
          continue;
        double y[4], lo = HUGE_VAL, hi = -HUGE_VAL;
        for (int i = 0; i < 4; i++) {
          y[i] = across(p[i]);
          lo = fmin(lo, y[i]);
          hi = fmax(hi, y[i]);
        }
        // The curve cannot leave the range of its control values, so a span wholly on one side has
        // no root and needs no solving.
        if (lo > 0.0 || hi < 0.0)
          continue;
        double roots[BEZIER_MAX_CROSSINGS];
        int32_t k = BezierSolve(y, roots, BEZIER_MAX_CROSSINGS);
        for (int32_t i = 0; i < k; i++) {
          double t = roots[i];
          /* A root at an end of the span counts as the edges do: only
          ** where the span leaves the end node's side of the line. */
          if (t < 1e-9 && (y[0] > 0.0) == (across(BezierAt(p, 1e-7)) > 0.0))
            continue;
          if (t > 1.0 - 1e-9 && (y[3] > 0.0) == (across(BezierAt(p, 1.0 - 1e-7)) > 0.0))
            continue;
          double coord = along(BezierAt(p, t));
          AddCrossing(c, coord, t, (coord - a0) / length, n);
        }
      }
    }
  }
  CkptEnd();
  if (c->count == 0) {
    GeoLineCrossingsFree(c);
    return nullptr;
  }
  qsort(c->items, (size_t)c->count, sizeof(GeoLineCrossing), GeoLineCrossingCompare);
  // Trims the block to the used size. The checkpoint has ended and no longer protects c, so this
  // uses AllocHeap and checks the result: on null the larger block simply stays. Items and
  // capacity must change together for the later FreeHeap.
  if (c->count < c->capacity) {
    size_t old = (size_t)c->capacity * sizeof(GeoLineCrossing);
    GeoLineCrossing *fit = static_cast<GeoLineCrossing *>(AllocHeap((size_t)c->count * sizeof *fit));
    if (fit) {
      for (int32_t i = 0; i < c->count; i++) fit[i] = c->items[i];
      FreeHeap(c->items, old);
      c->items = fit;
      c->capacity = c->count;
    }
  }
  return c;
}

// Even-odd rule on sorted crossings: consecutive pairs bound the stretches inside the fill, ends
// included. With crossings at 1, 4, 6 and 9, the value 5 is outside and 7 is inside. An unpaired
// last crossing is ignored.
int32_t GeoCrossingsInside(double value, const GeoLineCrossings *c) {
  if (!c || c->count < 2)
    return 0;
  for (int32_t k = 0; k + 1 < c->count; k += 2)
    if (c->items[k].coord <= value && value <= c->items[k + 1].coord)
      return 1;
  return 0;
}

void GeoQuadsScanLines(GeoLoopQuadsData *data, EList *list) {
  double w = data->maximum.x - data->minimum.x, h = data->maximum.y - data->minimum.y;
  int32_t nu = data->nu, nv = data->nv;
  OrdSetMax(&data->rowCrossings, (uint32_t)nv);
  OrdSetMax(&data->columnCrossings, (uint32_t)nu);
  OrdAppend(&data->rowCrossings, nullptr);
  OrdAppend(&data->columnCrossings, nullptr);
  void **v = data->vertices.elements;
  for (int32_t r = 1; r < nv; r++) {
    Vector a{0, r * h / nv, 0}, b{w, r * h / nv, 0};
    // The slot is appended before the search so that the result can be stored without another
    // allocation; from then on data owns it, and a later raise frees it.
    OrdAppend(&data->rowCrossings, nullptr);
    GeoLineCrossings *c = GeoLoopLineCrossings(data, list, &a, &b, 0);
    data->rowCrossings.elements[r] = c;
    for (int32_t i = 1; i < nu; i++) {
      GeoQuadVertex *p = static_cast<GeoQuadVertex *>(v[(nu + 1) * r + i]);
      if (GeoCrossingsInside(p->x, c))
        p->state = 1.0;
    }
  }
  // The columns repeat the test in the other direction. A vertex found inside by either pass
  // becomes 1.0 and no pass sets it back; vertices on the outer border are never tested and stay
  // at 0.
  for (int32_t col = 1; col < nu; col++) {
    Vector a{col * w / nu, 0, 0}, b{col * w / nu, h, 0};
    OrdAppend(&data->columnCrossings, nullptr);
    GeoLineCrossings *c = GeoLoopLineCrossings(data, list, &a, &b, 1);
    data->columnCrossings.elements[col] = c;
    for (int32_t j = 1; j < nv; j++) {
      GeoQuadVertex *p = static_cast<GeoQuadVertex *>(v[(nu + 1) * j + col]);
      if (GeoCrossingsInside(p->y, c))
        p->state = 1.0;
    }
  }
}

/* ---- Nearest boundary points ---------------------------------------------------------- */

int32_t GeoLoopSpanNear(GeoLoopQuadsData *data, GeoLoopNode *node, double x, double y, double d) {
  // A cheap reject for Search: 0 means that nothing on this edge can be closer than d. An infinite
  // d, as before the first hit, cannot reject anything, so the answer is 1.
  if (!(d > 0.0) || !isfinite(d) || node->kind == GEOLOOP_CONTROL)
    return 1;
  P2 p[4];
  int n = 2;
  if (node->kind == GEOLOOP_SPAN && SpanPoints(data, node, p)) {
    n = 4;
  } else {
    p[0] = Rel(data, node);
    p[1] = Rel(data, LoopNextWrap(node));
  }
  double x0 = p[0].x, x1 = p[0].x, y0 = p[0].y, y1 = p[0].y;
  for (int i = 1; i < n; i++) {
    x0 = fmin(x0, p[i].x);
    x1 = fmax(x1, p[i].x);
    y0 = fmin(y0, p[i].y);
    y1 = fmax(y1, p[i].y);
  }
  return x >= x0 - d && x <= x1 + d && y >= y0 - d && y <= y1 + d;
}

double GeoLoopSpanNearest(GeoLoopQuadsData *data, GeoLoopNode *node, double x, double y,
                          double *outX, double *outY, double *outParameter) {
  if (node->kind == GEOLOOP_CONTROL)
    return HUGE_VAL;
  P2 p[4];
  double t = 0.0;
  P2 best;
  if (node->kind == GEOLOOP_SPAN && SpanPoints(data, node, p)) {
    // A span whose ends coincide has no chord to project on, and the division by the squared chord
    // length below would fail, so its start point stands for the whole span.
    if (DCompare(p[0].x, p[3].x) == 0 && DCompare(p[0].y, p[3].y) == 0) {
      best = p[0];
    } else {
      // Power-basis coefficients: the curve is p[0] + g*t + h*t^2 + f*t^3, which makes the first
      // and second derivatives below cheap.
      P2 g = {3 * (p[1].x - p[0].x), 3 * (p[1].y - p[0].y)};
      P2 h = {3 * p[0].x - 6 * p[1].x + 3 * p[2].x, 3 * p[0].y - 6 * p[1].y + 3 * p[2].y};
      P2 f = {-p[0].x + 3 * p[1].x - 3 * p[2].x + p[3].x, -p[0].y + 3 * p[1].y - 3 * p[2].y + p[3].y};
      /* Newton starts from the nearest of the chord projection and eleven
      ** samples: from the projection alone it can settle on a far local
      ** minimum of a span that turns sharply. */
      double cx = p[3].x - p[0].x, cy = p[3].y - p[0].y;
      t = ((x - p[0].x) * cx + (y - p[0].y) * cy) / (cx * cx + cy * cy);
      t = fmax(0.0, fmin(1.0, t));
      P2 at = BezierAt(p, t);
      double bestSq = (at.x - x) * (at.x - x) + (at.y - y) * (at.y - y);
      for (int k = 0; k <= 10; k++) {
        P2 q = BezierAt(p, k / 10.0);
        double d2 = (q.x - x) * (q.x - x) + (q.y - y) * (q.y - y);
        if (d2 < bestSq) {
          bestSq = d2;
          t = k / 10.0;
        }
      }
      for (int it = 0; it < 100; it++) {
        double bx = p[0].x + t * (g.x + t * (h.x + t * f.x)) - x;
        double by = p[0].y + t * (g.y + t * (h.y + t * f.y)) - y;
        double dx = g.x + t * (2 * h.x + 3 * t * f.x), dy = g.y + t * (2 * h.y + 3 * t * f.y);
        double ddx = 2 * h.x + 6 * t * f.x, ddy = 2 * h.y + 6 * t * f.y;
        // Half the derivative of the squared distance: the vector from the point to the curve,
        // dotted with the tangent. It is zero where the two are perpendicular; fd is its
        // derivative, and fv / fd the Newton step.
        double fv = bx * dx + by * dy;
        if (fabs(fv) <= 1e-10 || bx * bx + by * by < 1e-10)
          break;
        double fd = dx * dx + dy * dy + bx * ddx + by * ddy;
        if (fd == 0.0)
          break;
        double step = fv / fd;
        // Clamping keeps the result on the span. A minimum beyond an end stays pinned to that end,
        // where the step need not shrink, so the iteration limit is what ends the loop.
        t = fmax(0.0, fmin(1.0, t - step));
        if (fabs(step) < 1e-10)
          break;
      }
      best = BezierAt(p, t);
    }
  } else {
    P2 a = Rel(data, node), b = Rel(data, LoopNextWrap(node));
    double ex = b.x - a.x, ey = b.y - a.y, q = ex * ex + ey * ey;
    // Projection on a straight edge: from (0,0) to (4,0), the point (1,3) gives t = 4 / 16 = 0.25,
    // nearest point (1,0) and distance 3. An edge of zero length uses its start.
    t = q > 0.0 ? ((x - a.x) * ex + (y - a.y) * ey) / q : 0.0;
    t = fmax(0.0, fmin(1.0, t));
    best = P2{a.x + t * ex, a.y + t * ey};
  }
  if (outX) *outX = best.x;
  if (outY) *outY = best.y;
  if (outParameter) *outParameter = t;
  return hypot(best.x - x, best.y - y);
}

/* ---- Face snapping ------------------------------------------------------------------- */

/* A grid vertex's nearest boundary point, searched once. */
struct Nearest {
  double x, y, dist, param;
  GeoLoopNode *span;
  // The other fields may be read only once 2 has been seen with acquire ordering; the release
  // store in NearestOf publishes them.
  int32_t state; /* 0 not searched, 1 being searched, 2 ready (atomic) */
};

struct FillContext {
  GeoLoopQuadsData *data;
  EList *list;
  Nearest *near; /* per grid vertex */
  size_t nearBytes;
};

static void Search(FillContext *ctx, double x, double y, Nearest *out) {
  // The infinite start distance makes the first edge count, and each closer hit then narrows the
  // box test for the rest. On equal distances the earlier edge wins. Without any closed loop the
  // span stays null, which Pull takes as nothing to do.
  out->dist = HUGE_VAL;
  out->span = nullptr;
  out->x = x;
  out->y = y;
  out->param = 0.0;
  for (GeoLoop *l = ListFirst(ctx->list); l; l = ListNext(l)) {
    if (!l->closed)
      continue;
    for (GeoLoopNode *n = LoopFirst(l); n; n = LoopSucc(n)) {
      if (n->kind == GEOLOOP_CONTROL || !GeoLoopSpanNear(ctx->data, n, x, y, out->dist))
        continue;
      double px, py, pt;
      double d = GeoLoopSpanNearest(ctx->data, n, x, y, &px, &py, &pt);
      if (d < out->dist) {
        out->dist = d;
        out->x = px;
        out->y = py;
        out->param = pt;
        out->span = n;
      }
    }
  }
}

/* The corner's nearest point: from the cache, searched here when no worker
** did (only the thread that claims a vertex searches it). */
static const Nearest *NearestOf(FillContext *ctx, GeoQuadVertex *v, Nearest *scratch) {
  // Vertices added by GeoQuadFaceReshape have index -1 and no cache slot, so their search goes to
  // the caller's scratch.
  if (v->index < 0) {
    Search(ctx, v->x, v->y, scratch);
    return scratch;
  }
  Nearest *n = &ctx->near[v->index];
  int32_t expected = 0;
  if (__atomic_load_n(&n->state, __ATOMIC_ACQUIRE) == 2)
    return n;
  // A thread that loses the claim gets the slot back while it may still be half written.
  // FacePrefetch ignores the result, so that does no harm there, but GeoQuadFaceSnap reads it and
  // must run only after the workers are done.
  if (__atomic_compare_exchange_n(&n->state, &expected, 1, 0, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    Search(ctx, v->x, v->y, n);
    __atomic_store_n(&n->state, 2, __ATOMIC_RELEASE);
  }
  return n;
}

static int InsideCount(const GeoQuadFace *f) {
  int k = 0;
  // Pulling adds 0.5, so 0.5 still counts as outside and 1.5 as inside. The count for a face is
  // thus the same before and after its corners move, and FacePrefetch selects the same faces as
  // GeoQuadFaceSnap.
  for (int i = 0; i < 4; i++) k += f->v[i]->state >= 1.0;
  return k;
}

/* Whether a crossing of the face's bottom or top row line lies within its
** column range, or of its side column lines within its row range. */
static int FaceCrossed(const GeoLoopQuadsData *data, const GeoQuadFace *f) {
  // Finds a thin piece of the fill that passes between four outside corners. It uses the original
  // grid cell rather than the corner positions, which may already have been pulled by a
  // neighbouring face.
  double w = data->maximum.x - data->minimum.x, h = data->maximum.y - data->minimum.y;
  double x0 = f->column * w / data->nu, x1 = (f->column + 1) * w / data->nu;
  double y0 = f->row * h / data->nv, y1 = (f->row + 1) * h / data->nv;
  for (int32_t r : {f->row, f->row + 1}) {
    if (r <= 0 || (uint32_t)r >= data->rowCrossings.count)
      continue;
    const GeoLineCrossings *c = static_cast<const GeoLineCrossings *>(data->rowCrossings.elements[r]);
    for (int32_t k = 0; c && k < c->count; k++)
      if (c->items[k].coord >= x0 && c->items[k].coord <= x1)
        return 1;
  }
  for (int32_t col : {f->column, f->column + 1}) {
    if (col <= 0 || (uint32_t)col >= data->columnCrossings.count)
      continue;
    const GeoLineCrossings *c =
        static_cast<const GeoLineCrossings *>(data->columnCrossings.elements[col]);
    for (int32_t k = 0; c && k < c->count; k++)
      if (c->items[k].coord >= y0 && c->items[k].coord <= y1)
        return 1;
  }
  return 0;
}

static int NeedsSearch(const GeoLoopQuadsData *data, const GeoQuadFace *f) {
  int k = InsideCount(f);
  return (k >= 1 && k <= 3) || (k == 0 && FaceCrossed(data, f));
}

/* The parallel part: the nearest points of the corners of boundary faces. */
static void FacePrefetch(void *element, void *context, void **) {
  FillContext *ctx = static_cast<FillContext *>(context);
  GeoQuadFace *f = static_cast<GeoQuadFace *>(element);
  if (!NeedsSearch(ctx->data, f))
    return;
  Nearest scratch;
  for (int i = 0; i < 4; i++)
    if (f->v[i]->index >= 0)
      NearestOf(ctx, f->v[i], &scratch);
}

static void Pull(GeoQuadVertex *v, const Nearest *n) {
  // Neighbouring faces share corners; the first face that pulls one decides, and a second pull
  // would also spoil the meaning of state.
  if (v->state != 0.0 && v->state != 1.0)
    return; /* pulled once only */
  if (!n->span)
    return;
  v->x = n->x;
  v->y = n->y;
  v->span = n->span;
  v->spanParam = n->param;
  v->state += 0.5;
}

// Depends on the face order, because it looks at corners that earlier faces have pulled, so it
// runs serially while only the searches are spread over threads. All four nearest points are
// fetched before any corner moves, so the cached distances refer to the original grid positions.
void GeoQuadFaceSnap(GeoQuadFace *face, void *context) {
  FillContext *ctx = static_cast<FillContext *>(context);
  int k = InsideCount(face);
  if (k == 4 || (k == 0 && !FaceCrossed(ctx->data, face)))
    return;
  Nearest scratch[4];
  const Nearest *n[4];
  for (int i = 0; i < 4; i++) n[i] = NearestOf(ctx, face->v[i], &scratch[i]);
  int in[4];
  for (int i = 0; i < 4; i++) in[i] = face->v[i]->state >= 1.0;
  if (k == 1) {
    /* The inside corner goes to the boundary when it is the nearer side
    ** (a corner of the fill cut off), else the outside corners (a face
    ** mostly inside, the boundary running beside its outer corners). */
    double dIn = 0.0, dOut = 0.0;
    for (int i = 0; i < 4; i++) {
      if (in[i])
        dIn = n[i]->dist;
      else
        dOut += n[i]->dist / 3.0;
    }
    // With the inside corner at 0.2 and the others at 0.3, 0.6 and 0.9 (mean 0.6), the inside
    // corner is pulled. If no outside corner was pulled before, the other three stay at 0 and
    // GeoQuadFaceKeep drops the face; otherwise all four go to the boundary.
    int pulledOutside = 0;
    for (int i = 0; i < 4; i++) pulledOutside |= face->v[i]->state == 0.5;
    for (int i = 0; i < 4; i++)
      if (dIn <= dOut ? (in[i] || pulledOutside) : !in[i])
        Pull(face->v[i], n[i]);
  } else if (k == 2) {
    double sumIn = 0.0, sumOut = 0.0;
    for (int i = 0; i < 4; i++) (in[i] ? sumIn : sumOut) += n[i]->dist;
    // The pair with the smaller total distance moves; on a tie the outside pair does.
    int pullInside = sumOut > sumIn;
    for (int i = 0; i < 4; i++)
      if (in[i] == pullInside)
        Pull(face->v[i], n[i]);
  } else {
    // Reached with three inside corners, or with none when a scan line crosses the cell; in the
    // latter case all four corners are pulled.
    for (int i = 0; i < 4; i++)
      if (!in[i])
        Pull(face->v[i], n[i]);
  }
}

/* ---- Corners, reshaping, filtering ------------------------------------------------- */

/* The turning angle at node in 3-D. */
static double CornerAngle(const GeoLoopNode *n) {
  // The angle between the incoming and outgoing directions, 0 for a straight run. Beside a span
  // the neighbour is a control node, so the direction is the curve's tangent there. The clamp
  // keeps rounding from pushing the cosine out of acos's range.
  Vector a = VSub(&n->pos, &LoopPrevWrap(n)->pos);
  Vector b = VSub(&LoopNextWrap(n)->pos, &n->pos);
  double la = sqrt(VDot(&a, &a)), lb = sqrt(VDot(&b, &b));
  if (la == 0.0 || lb == 0.0)
    return 0.0;
  return acos(fmax(-1.0, fmin(1.0, VDot(&a, &b) / (la * lb))));
}

/* The start of the edge or span that ends at node. */
static GeoLoopNode *SpanEndingAt(GeoLoopNode *n) {
  GeoLoopNode *p = LoopPrevWrap(n);
  if (p->kind == GEOLOOP_CONTROL) {
    GeoLoopNode *c1 = LoopPrevWrap(p);
    return LoopPrevWrap(c1);
  }
  return p;
}

/* GeoQuadsSnapCorners with its list of pulled vertices. */
static void SnapCorners(GeoLoopQuadsData *data, EList *list, Ord *pulledOut) {
  // Gives each sharp node a vertex exactly on it. GEOLOOP_MARK_LEFT means that a vertex already
  // sits at the node, so old marks are cleared first. Candidates are the vertices pulled onto the
  // two edges that meet at the node, and the nearest is moved. One at the end of the previous span
  // is not marked yet, but wins with distance 0 and is re-recorded as parameter 0 of this node.
  Ord &pulled = *pulledOut;
  for (GeoLoop *l = ListFirst(list); l; l = ListNext(l))
    if (l->closed)
      for (GeoLoopNode *n = LoopFirst(l); n; n = LoopSucc(n)) n->marks &= ~GEOLOOP_MARK_LEFT;
  for (uint32_t i = 0; i < data->vertices.count; i++) {
    GeoQuadVertex *v = static_cast<GeoQuadVertex *>(data->vertices.elements[i]);
    if (!v || !v->span)
      continue;
    OrdAppend(&pulled, v);
    if (v->spanParam == 0.0)
      v->span->marks |= GEOLOOP_MARK_LEFT;
  }
  for (GeoLoop *l = ListFirst(list); l; l = ListNext(l)) {
    if (!l->closed)
      continue;
    for (GeoLoopNode *n = LoopFirst(l); n; n = LoopSucc(n)) {
      if (n->kind == GEOLOOP_CONTROL || (n->marks & GEOLOOP_MARK_LEFT) || CornerAngle(n) < kSharp)
        continue;
      GeoLoopNode *before = SpanEndingAt(n);
      P2 c = Rel(data, n);
      GeoQuadVertex *best = nullptr;
      double bd = HUGE_VAL;
      for (uint32_t i = 0; i < pulled.count; i++) {
        GeoQuadVertex *v = static_cast<GeoQuadVertex *>(pulled.elements[i]);
        if (v->span != n && v->span != before)
          continue;
        double d = hypot(v->x - c.x, v->y - c.y);
        if (d < bd) {
          bd = d;
          best = v;
        }
      }
      if (best) {
        best->x = c.x;
        best->y = c.y;
        best->span = n;
        best->spanParam = 0.0;
        n->marks |= GEOLOOP_MARK_LEFT;
      }
    }
  }
}

void GeoQuadsSnapCorners(GeoLoopQuadsData *data, EList *list) {
  Ord pulled;
  OrdInit(&pulled);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  // Armed with 1, the list is freed on the normal path by CkptEnd as well as on a raise.
  CkptArm1(1, FreeOrdArm, &pulled);
  SnapCorners(data, list, &pulled);
  CkptEnd();
}

/* Whether the plane point lies inside the fill, by its column line. */
static int PointInside(GeoLoopQuadsData *data, EList *list, double x, double y) {
  double h = data->maximum.y - data->minimum.y;
  Vector a{x, 0, 0}, b{x, h, 0};
  GeoLineCrossings *c = GeoLoopLineCrossings(data, list, &a, &b, 1);
  int in = GeoCrossingsInside(y, c);
  GeoLineCrossingsFree(c);
  return in;
}

static int Pulled(const GeoQuadVertex *v) {
  return v->state != 0.0 && v->state != 1.0;
}

// A corner still at 0 was left outside, so the face goes. With all corners on the boundary their
// states cannot tell whether the face fills a piece or spans a notch, so the centre is tested.
// Otherwise an unmoved inside corner is enough to keep it.
int32_t GeoQuadFaceKeep(GeoLoopQuadsData *data, EList *list, GeoQuadFace *face) {
  int zero = 0, pulled = 0;
  for (int i = 0; i < 4; i++) {
    zero += face->v[i]->state == 0.0;
    pulled += Pulled(face->v[i]);
  }
  if (zero)
    return 0;
  if (pulled == 4 && face->v[0]->span) {
    double mx = 0.0, my = 0.0;
    for (int i = 0; i < 4; i++) {
      mx += face->v[i]->x / 4.0;
      my += face->v[i]->y / 4.0;
    }
    return PointInside(data, list, mx, my);
  }
  return 1;
}

static void AppendVertexArm(void *v) {
  FreeHeap(v, sizeof(GeoQuadVertex));
}

int32_t GeoQuadFaceReshape(GeoLoopQuadsData *data, EList *list, GeoQuadFace *face) {
  int pulled = 0, insideAt = -1;
  for (int i = 0; i < 4; i++) {
    if (Pulled(face->v[i]))
      pulled++;
    else if (face->v[i]->state == 1.0)
      insideAt = i;
  }
  int differentSpans = pulled == 4;
  for (int i = 0; differentSpans && i < 4; i++)
    for (int j = i + 1; j < 4; j++)
      if (face->v[i]->span == face->v[j]->span)
        differentSpans = 0;
  // Two cases only: one inside corner with three pulled ones, or four pulled corners on four
  // different spans.
  if (!((pulled == 3 && insideAt >= 0) || differentSpans))
    return 0;
  double cx = 0.0, cy = 0.0;
  for (int i = 0; i < 4; i++) {
    cx += face->v[i]->x / 4.0;
    cy += face->v[i]->y / 4.0;
  }
  for (int i = 0; i < 4; i++) {
    const GeoQuadVertex *a = face->v[i], *b = face->v[(i + 1) % 4];
    // The centroid of the triangle formed by this side and the face's centre. When it lies outside
    // the fill, the face reaches over the boundary there.
    double px = (a->x + b->x + cx) / 3.0, py = (a->y + b->y + cy) / 3.0;
    if (PointInside(data, list, px, py))
      continue;
    // The corner opposite the inside one is replaced by the midpoint of its neighbours, which
    // flattens the quad to a triangle: with the inside corner at 1, corner 3 becomes the middle of
    // corners 2 and 0. At most one corner is replaced per call.
    int corner = insideAt >= 0 ? (insideAt + 2) % 4 : (i + 2) % 4;
    const GeoQuadVertex *p = face->v[(corner + 3) % 4], *q = face->v[(corner + 1) % 4];
    if (CKPT_BEGIN()) {
      CkptPropagate();
      return 0;
    }
    // Room is reserved before the vertex exists, so nothing can raise between CkptEnd and the
    // append that hands it to data.
    OrdIncrementMax(&data->vertices, 1);
    GeoQuadVertex *v = static_cast<GeoQuadVertex *>(StdAlloc(sizeof(GeoQuadVertex)));
    CkptArm1(0, AppendVertexArm, v);
    CkptEnd();
    v->x = (p->x + q->x) / 2.0;
    v->y = (p->y + q->y) / 2.0;
    v->state = (p->state + q->state) / 2.0;
    v->index = -1;
    OrdAppend(&data->vertices, v); /* room reserved */
    // Only this face gets the new vertex; faces that share the old one keep it, and Classify frees
    // it if no kept face uses it.
    face->v[corner] = v;
    return 1;
  }
  return 0;
}

// The order matters: snapping sets the states, corner snapping needs the pulled vertices,
// reshaping works on their final positions, and the keep test must see the reshaped corners.
void GeoQuadsClassify(GeoLoopQuadsData *data, EList *list, int32_t flags) {
  FillContext ctx;
  ctx.data = data;
  ctx.list = list;
  ctx.nearBytes = (size_t)(data->nu + 1) * (size_t)(data->nv + 1) * sizeof(Nearest);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  // Relies on zeroed memory, since a state of 0 means not searched.
  ctx.near = static_cast<Nearest *>(StdAlloc(ctx.nearBytes));
  CkptArm2PS(1, StdFreeArm, ctx.near, ctx.nearBytes);
  // A 10 x 10 grid has 100 faces and skips the workers; NearestOf then searches on demand with the
  // same result.
  if (data->faces.count > 100)
    MTProcessWorklist(FacePrefetch, &data->faces, __atomic_load_n(&gTestThreads, __ATOMIC_RELAXED),
                      &ctx);
  for (uint32_t i = 0; i < data->faces.count; i++)
    GeoQuadFaceSnap(static_cast<GeoQuadFace *>(data->faces.elements[i]), &ctx);
  CkptEnd();

  if (!(flags & GEOQUADS_NO_CORNER_SNAP))
    GeoQuadsSnapCorners(data, list);
  if (flags & GEOQUADS_RESHAPE)
    for (uint32_t i = 0; i < data->faces.count; i++)
      GeoQuadFaceReshape(data, list, static_cast<GeoQuadFace *>(data->faces.elements[i]));
  if (flags & GEOQUADS_KEEP_ALL) {
    for (uint32_t i = 0; i < data->faces.count; i++) {
      GeoQuadFace *f = static_cast<GeoQuadFace *>(data->faces.elements[i]);
      if (!GeoQuadFaceKeep(data, list, f))
        f->outside = 1;
    }
    return;
  }
  /* The verdicts first (they may raise), then the frees, which cannot. */
  for (uint32_t i = 0; i < data->faces.count; i++) {
    GeoQuadFace *f = static_cast<GeoQuadFace *>(data->faces.elements[i]);
    f->outside = GeoQuadFaceKeep(data, list, f) ? 0 : 1;
  }
  // From here index is a used mark instead of a grid position, so this must follow the last use of
  // the cache. GeoQuadsFinish numbers the vertices anew.
  for (uint32_t i = 0; i < data->vertices.count; i++)
    static_cast<GeoQuadVertex *>(data->vertices.elements[i])->index = 0;
  uint32_t kept = 0;
  for (uint32_t i = 0; i < data->faces.count; i++) {
    GeoQuadFace *f = static_cast<GeoQuadFace *>(data->faces.elements[i]);
    if (!f->outside) {
      for (int c = 0; c < 4; c++) f->v[c]->index = 1;
      // Compacts in place: kept never passes i, so no unread entry is overwritten. Faces go first
      // because they mark the vertices that the second pass keeps.
      data->faces.elements[kept++] = f;
    } else {
      FreeHeap(f, sizeof(GeoQuadFace));
    }
  }
  data->faces.count = kept;
  kept = 0;
  for (uint32_t i = 0; i < data->vertices.count; i++) {
    GeoQuadVertex *v = static_cast<GeoQuadVertex *>(data->vertices.elements[i]);
    if (v->index)
      data->vertices.elements[kept++] = v;
    else
      FreeHeap(v, sizeof(GeoQuadVertex));
  }
  data->vertices.count = kept;
}

/* ---- Boundary edges and world positions ------------------------------------------------ */

void GeoQuadsBoundaryEdges(GeoLoopQuadsData *data, EList *list) {
  Ord on;
  OrdInit(&on);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, FreeOrdArm, &on);
  for (GeoLoop *l = ListFirst(list); l; l = ListNext(l)) {
    if (!l->closed)
      continue;
    on.count = 0;
    for (uint32_t i = 0; i < data->vertices.count; i++) {
      GeoQuadVertex *v = static_cast<GeoQuadVertex *>(data->vertices.elements[i]);
      if (v->span && v->span->loop == l && v->span->kind != GEOLOOP_CONTROL)
        OrdAppend(&on, v);
    }
    if (on.count < 2)
      continue;
    OrdSort(&on, GeoQuadVertexCompare);
    // Sorted vertices are joined into a ring, the last back to the first: five vertices give five
    // edges. Two give a single edge, as a ring would hold the same one twice.
    uint32_t n = on.count, edges = n > 2 ? n : 1;
    OrdIncrementMax(&data->edges, edges);
    for (uint32_t i = 0; i < edges; i++) {
      GeoQuadEdge *e = static_cast<GeoQuadEdge *>(StdAlloc(sizeof(GeoQuadEdge)));
      e->v[0] = static_cast<GeoQuadVertex *>(on.elements[i]);
      e->v[1] = static_cast<GeoQuadVertex *>(on.elements[(i + 1) % n]);
      OrdAppend(&data->edges, e); /* room reserved */
    }
  }
  CkptEnd();
}

void GeoQuadsFinish(GeoLoopQuadsData *data, EList *list) {
  GeoLoop *first = ListFirst(list);
  AxisTest plane;
  AxisTestSet(&plane, 2);
  const AxisTest *at = first ? &first->axisTest : &plane;
  // The bounds widened the first node's depth by the same margin both ways, so the middle gives
  // that depth back.
  double depth = 0.5 * (data->minimum.z + data->maximum.z);
  for (uint32_t i = 0; i < data->vertices.count; i++) {
    GeoQuadVertex *v = static_cast<GeoQuadVertex *>(data->vertices.elements[i]);
    v->index = (int32_t)i;
    // Must be read before state is overwritten with the world z below. For the same reason this
    // step comes last and can run only once on the data.
    v->boundary = v->state == 0.5;
    Vector q = {0, 0, 0};
    VSetComp(&q, at->uAxis, data->minimum.x + v->x);
    VSetComp(&q, at->vAxis, data->minimum.y + v->y);
    VSetComp(&q, at->axis, depth);
    Vector w = PlaneToWorld(at, &q);
    v->x = w.x;
    v->y = w.y;
    v->state = w.z;
  }
}

/* ---- The fill -------------------------------------------------------------------------- */

static void FreeDataArm(void *data) {
  GeoLoopFreeQuadsData(static_cast<GeoLoopQuadsData *>(data));
}

/* The fill of an nu x nv grid, in its own frame. */
static GeoLoopQuadsData *Fill(EList *list, int32_t nu, int32_t nv, int32_t flags) {
  if (CKPT_BEGIN()) {
    CkptSuckCode(nullptr);
    return nullptr;
  }
  GeoLoopQuadsData *data = static_cast<GeoLoopQuadsData *>(StdAlloc(sizeof(GeoLoopQuadsData)));
  CkptArm1(0, FreeDataArm, data);
  data->nu = nu;
  data->nv = nv;
  data->invNu = 1.0 / nu;
  data->invNv = 1.0 / nv;
  GeoLoopListPlaneBounds(list, &data->minimum, &data->maximum);
  GeoQuadsMakeGrid(data);
  DBprintf("** quad min %f %f max %f %f verts %d faces %d step %d\n", data->minimum.x,
           data->minimum.y, data->maximum.x, data->maximum.y, (int)data->vertices.count,
           (int)data->faces.count, (int)nu);
  GeoQuadsScanLines(data, list);
  GeoQuadsClassify(data, list, flags);
  GeoQuadsBoundaryEdges(data, list);
  GeoQuadsFinish(data, list);
  CkptEnd();
  return data;
}

GeoLoopQuadsData *GeoLoopGenQuadsData(EList *list, int32_t nu, int32_t nv, int32_t flags) {
  if (!list || nu < 0 || nv < 0 || nu == 1 || nv == 1)
    return nullptr;
  GeoLoopListValidate(list);
  // One zero count replaces both, so a caller's non-zero count for the other direction is not
  // used.
  if (nu == 0 || nv == 0)
    nu = nv = BestStep(list);
  // Computed in 64 bits so that the test itself cannot overflow, even for the clamped 2e9 of
  // BestStep. A square grid passes up to 23169 steps: 23170 squared is 536848900, just under the
  // limit of 536870911.
  if ((int64_t)(nu + 1LL) * (nv + 1LL) > INT32_MAX / 4)
    return nullptr;
  return Fill(list, nu, nv, flags);
}
