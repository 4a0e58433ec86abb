/*
** Polygon test axes, orientation and triangulation.
**
** A planar test on a polygon first picks a test axis: a projection of the
** points onto a plane (u, v) in which signed areas and point-in-triangle
** tests are made.  On it a polygon is cut into triangles by one of three
** methods: ear clipping (mode 0), a strip from the best corner that is
** refused when a corner turns against the polygon's normal or a triangle
** is poor (mode 1, which then falls back to mode 2), and the quality method
** (mode 2), which halves lists of 50 points or more along diagonals first
** and then cuts the best-shaped ears.  Triangles go to the caller's visitor
** one at a time; nothing is stored.
**
** Threads: nothing shared is written.  The splitting lines of the quality
** method are drawn from a generator state of the call, seeded from the
** list's point count and the index of its first point, so a polygon is cut
** the same way on every thread and in every process.
*/
#include <math.h>
#include <string.h>

#include <algorithm>

#include <brevik/axistest.h>
#include <brevik/bboxops.h>
#include <brevik/ckpt.h>
#include <brevik/elist.h>
#include <brevik/polytest.h>
#include <brevik/scratch.h>
#include <brevik/tempbuf.h>
#include <brevik/vector.h>

#include "pvmath/pvint.h"
#include "pvmath/pvpos.h"

namespace {

/* A point of a working list with its coordinates on the test plane. */
struct EarPoint {
  Vertex *v;
  double u, w;
};

/* Signed corner area cross(B - A, C - A) on the plane. */
inline double Cross(double au, double av, double bu, double bv, double cu, double cv) {
  return (bu - au) * (cv - av) - (cu - au) * (bv - av);
}
inline double CrossP(const EarPoint &a, const EarPoint &b, const EarPoint &c) {
  return Cross(a.u, a.w, b.u, b.w, c.u, c.w);
}

/* The point's (u, v) on the axis (rotated when the axis is). */
void Project(const AxisTest *at, Mesh *mesh, Vertex *v, double *u, double *w) {
  Vector p, q;
  PVPos(mesh, v, &p);
  AxisTestMultiply(&q, at, &p);
  *u = (&q.x)[at->uAxis];
  *w = (&q.x)[at->vAxis];
}

/* The float box of the points, with extent and centre. */
void FloatBox(Mesh *mesh, Vertex *const *list, int32_t n, BBox *box) {
  memset(box, 0, sizeof *box);
  for (int32_t i = 0; i < n; i++) {
    FVector f;
    PVPosF(mesh, list[i], &f);
    if (i)
      BBoxExpandF(box, &f);
    else
      BBoxInitF(box, &f);
  }
  BBoxSetExtent(box);
}

/* The unit normal of the triangle (first, second, last point) from double positions. */
int32_t FirstCornerNormal(Mesh *mesh, Vertex *const *list, int32_t n, Vector *out) {
  *out = {0, 0, 0};
  if (n < 3)
    return 0;
  Vector p0, p1, pl;
  PVPos(mesh, list[0], &p0);
  PVPos(mesh, list[1], &p1);
  PVPos(mesh, list[n - 1], &pl);
  return NormalTriangle(out, &p0, &p1, &pl);
}

/* The axis-aligned test axis of the strip and of VertexGoodPoint. */
void AlignedAxis(Mesh *mesh, Vertex *const *list, int32_t n, AxisTest *at, BBox *box) {
  Vector normal;
  FloatBox(mesh, list, n, box);
  if (FirstCornerNormal(mesh, list, n, &normal))
    AxisTestSet(at, AxisMaxExtent(&normal));
  else {
    Vector extent = {box->extent[0], box->extent[1], box->extent[2]};
    AxisTestSetFromExtent(at, &extent);
  }
}

/* 1 when the closed outline's signed area on the axis is not negative. */
int32_t ListOrientation(const AxisTest *at, Mesh *mesh, Vertex *const *list, int32_t n) {
  if (n < 1)
    return 1;
  double sum = 0, pu, pv, cu, cv;
  Project(at, mesh, list[n - 1], &pu, &pv);
  for (int32_t i = 0; i < n; i++) {
    Project(at, mesh, list[i], &cu, &cv);
    sum += pu * cv - cu * pv;
    pu = cu, pv = cv;
  }
  return sum >= 0 ? 1 : 0;
}

/* The corner chooser's context on the list's axis-aligned plane and float-box tolerance. */
void AlignedContext(Mesh *mesh, Vertex **list, int32_t n, VertexEarContext *ctx) {
  BBox box;
  AlignedAxis(mesh, list, n, &ctx->axis, &box);
  ctx->mesh = mesh;
  ctx->list = list;
  ctx->tolerance = BBoxTolerance(&box);
  ctx->orientation = ListOrientation(&ctx->axis, mesh, list, n);
  ctx->count = n;
}

/* Triangle quality 2 area / (longest side)^2 from double positions; -1 with a zero side. */
double Quality(Mesh *mesh, Vertex *a, Vertex *b, Vertex *c) {
  Vector A, B, C;
  PVPos(mesh, a, &A);
  PVPos(mesh, b, &B);
  PVPos(mesh, c, &C);
  Vector ab = {B.x - A.x, B.y - A.y, B.z - A.z}, bc = {C.x - B.x, C.y - B.y, C.z - B.z},
         ca = {A.x - C.x, A.y - C.y, A.z - C.z};
  double l0 = ab.x * ab.x + ab.y * ab.y + ab.z * ab.z;
  double l1 = bc.x * bc.x + bc.y * bc.y + bc.z * bc.z;
  double l2 = ca.x * ca.x + ca.y * ca.y + ca.z * ca.z;
  if (l0 == 0 || l1 == 0 || l2 == 0)
    return -1;
  Vector n = {ab.y * ca.z - ab.z * ca.y, ab.z * ca.x - ab.x * ca.z, ab.x * ca.y - ab.y * ca.x};
  double area = 0.5 * sqrt(n.x * n.x + n.y * n.y + n.z * n.z);
  double l = l0 > l1 ? l0 : l1;
  if (l2 > l)
    l = l2;
  return 2 * area / l;
}

void ReleaseArm(void *buffer) { TempRelease(buffer); }

/* ---- A tree of a list's points on the test plane -------------------------------------- */

/*
** Lists of this many points or more find the points near a corner through
** a tree instead of a pass over the list: ear clipping and the corner
** chooser then cost about n log n rather than n^2 on large outlines (text,
** contours, fills), and cut the same triangles.  Shorter lists keep the
** plain passes.
*/
const int32_t kTreeMin = 32;
const int32_t kLeaf = 8;

/*
** The points of a list in a balanced two-dimensional tree: each node halves
** its range of items at the median of its box's longer side, down to
** leaves of kLeaf points or fewer; node k's children are 2k + 1 and 2k + 2.
** A query visits the nodes whose boxes meet the triangle grown by the
** margin, which covers the rounding of the corner tests: a point farther
** from the triangle is outside (beyond a side of) it, unless the triangle
** is thin (see Thin).
*/
struct PointTree {
  const double *xy; /* the points' (u, w), two a point */
  int32_t *item;    /* the points' indices in tree order */
  double *box;      /* four a node: u0, w0, u1, w1 */
  int32_t n;
  double margin, size;
};

/* Nodes of a tree over n points. */
int32_t TreeNodes(int32_t n) {
  int32_t depth = 0;
  for (int32_t m = n; m > kLeaf; m = (m + 1) / 2)
    depth++;
  return 2 << depth;
}

void TreeSplit(PointTree *t, int32_t node, int32_t lo, int32_t hi) {
  double *b = t->box + 4 * node;
  if (hi - lo <= kLeaf) {
    b[0] = b[1] = INFINITY, b[2] = b[3] = -INFINITY;
    for (int32_t k = lo; k < hi; k++) {
      const double *p = t->xy + 2 * t->item[k];
      b[0] = fmin(b[0], p[0]), b[1] = fmin(b[1], p[1]);
      b[2] = fmax(b[2], p[0]), b[3] = fmax(b[3], p[1]);
    }
    return;
  }
  double u0 = INFINITY, w0 = INFINITY, u1 = -INFINITY, w1 = -INFINITY;
  for (int32_t k = lo; k < hi; k++) {
    const double *p = t->xy + 2 * t->item[k];
    u0 = fmin(u0, p[0]), w0 = fmin(w0, p[1]), u1 = fmax(u1, p[0]), w1 = fmax(w1, p[1]);
  }
  int axis = u1 - u0 >= w1 - w0 ? 0 : 1;
  int32_t mid = lo + (hi - lo + 1) / 2;
  const double *xy = t->xy;
  std::nth_element(t->item + lo, t->item + mid, t->item + hi,
                   [xy, axis](int32_t a, int32_t c) { return xy[2 * a + axis] < xy[2 * c + axis]; });
  TreeSplit(t, 2 * node + 1, lo, mid);
  TreeSplit(t, 2 * node + 2, mid, hi);
  b[0] = u0, b[1] = w0, b[2] = u1, b[3] = w1;
}

/*
** Files the n points xy (finite; two values a point) in t, whose item holds
** n entries and box 4 TreeNodes(n) values.
*/
void TreeBuild(PointTree *t, const double *xy, int32_t n, int32_t *item, double *box) {
  t->xy = xy, t->item = item, t->box = box, t->n = n;
  double size = 0;
  for (int32_t i = 0; i < n; i++) {
    item[i] = i;
    size = fmax(size, fmax(fabs(xy[2 * i]), fabs(xy[2 * i + 1])));
  }
  TreeSplit(t, 0, 0, n);
  t->size = size + (box[2] - box[0]) + (box[3] - box[1]);
  t->margin = 1e-8 * t->size;
}

/*
** A query region: the triangle (u[k], w[k]) grown by m, as its grown box
** and the three sides' inner half-planes n . p >= limit (n towards the
** third corner, limit lowered by m |n|).
*/
struct TreeRegion {
  double lo[2], hi[2];
  double nu[3], nw[3], limit[3];
};

void RegionOf(TreeRegion *r, const double *u, const double *w, double m) {
  r->lo[0] = fmin(fmin(u[0], u[1]), u[2]) - m, r->hi[0] = fmax(fmax(u[0], u[1]), u[2]) + m;
  r->lo[1] = fmin(fmin(w[0], w[1]), w[2]) - m, r->hi[1] = fmax(fmax(w[0], w[1]), w[2]) + m;
  int32_t flip = Cross(u[0], w[0], u[1], w[1], u[2], w[2]) < 0;
  for (int k = 0; k < 3; k++) {
    int j = k == 2 ? 0 : k + 1;
    double nu = w[k] - w[j], nw = u[j] - u[k];
    if (flip)
      nu = -nu, nw = -nw;
    r->nu[k] = nu, r->nw[k] = nw;
    r->limit[k] = nu * u[k] + nw * w[k] - m * sqrt(nu * nu + nw * nw);
  }
}

/* Whether the box (u0, w0, u1, w1) lies wholly outside the region. */
inline bool BoxMisses(const double *b, const TreeRegion &r) {
  if (b[0] > r.hi[0] || b[2] < r.lo[0] || b[1] > r.hi[1] || b[3] < r.lo[1])
    return true;
  for (int k = 0; k < 3; k++) /* the box corner farthest into the half-plane */
    if (r.nu[k] * (r.nu[k] > 0 ? b[2] : b[0]) + r.nw[k] * (r.nw[k] > 0 ? b[3] : b[1]) <
        r.limit[k])
      return true;
  return false;
}

/*
** The first point in the nodes that meet the triangle (u[k], w[k]) grown
** by the tree's margin and by grow for which test(i) holds; -1 when none
** does.
*/
template <typename Test>
int32_t TreeFind(const PointTree *t, const double *u, const double *w, double grow, Test test) {
  TreeRegion r;
  RegionOf(&r, u, w, t->margin + grow);
  struct Span {
    int32_t node, lo, hi;
  } stack[72];
  int32_t top = 0;
  stack[top++] = {0, 0, t->n};
  while (top) {
    Span s = stack[--top];
    if (BoxMisses(t->box + 4 * s.node, r))
      continue;
    if (s.hi - s.lo <= kLeaf) {
      for (int32_t k = s.lo; k < s.hi; k++)
        if (test(t->item[k]))
          return t->item[k];
      continue;
    }
    int32_t mid = s.lo + (s.hi - s.lo + 1) / 2;
    stack[top++] = {2 * s.node + 2, mid, s.hi};
    stack[top++] = {2 * s.node + 1, s.lo, mid};
  }
  return -1;
}

/*
** Whether the triangle's corner tests are too close to rounding for the
** tree's margin: a zero or tiny triangle, or one whose smallest angle has
** a sine of 1e-5 or less.  Such corners pass over the whole list.
*/
bool Thin(const PointTree *g, double au, double aw, double bu, double bw, double cu, double cw) {
  double l0 = (bu - au) * (bu - au) + (bw - aw) * (bw - aw);
  double l1 = (cu - bu) * (cu - bu) + (cw - bw) * (cw - bw);
  double l2 = (au - cu) * (au - cu) + (aw - cw) * (aw - cw);
  double l = fmax(fmax(l0, l1), l2), small = 1e-9 * g->size;
  return !(fabs(Cross(au, aw, bu, bw, cu, cw)) > 1e-5 * l) || !(l > small * small);
}

/* Whether all n points xy (two values a point) are finite. */
bool AllFinite(const double *xy, int32_t n) {
  for (int32_t i = 0; i < 2 * n; i++)
    if (!isfinite(xy[i]))
      return false;
  return true;
}

/* ---- Ear clipping ------------------------------------------------------------------ */

/* Whether w lies outside the triangle (prev, cur, next) of orientation o. */
inline int32_t Outside(const EarPoint &prev, const EarPoint &cur, const EarPoint &next,
                       const EarPoint &w, int32_t o) {
  double c1 = CrossP(cur, prev, w), c2 = CrossP(prev, next, w), c3 = CrossP(next, cur, w);
  return (c1 != 0 && (c1 > 0) == (o != 0)) || (c2 != 0 && (c2 > 0) == (o != 0)) ||
         (c3 != 0 && (c3 > 0) == (o != 0));
}

int32_t IsEar(const EarPoint *list, int32_t n, int32_t i, int32_t o) {
  const EarPoint &prev = list[i ? i - 1 : n - 1], &cur = list[i], &next = list[(i + 1) % n];
  if ((CrossP(prev, cur, next) >= 0) != (o != 0))
    return 0;
  for (int32_t k = 0; k < n; k++) {
    const EarPoint &w = list[k];
    if (w.v == prev.v || w.v == cur.v || w.v == next.v)
      continue;
    if (!Outside(prev, cur, next, w, o))
      return 0;
  }
  return 1;
}

/*
** Ear clipping of a long list by the same rule (the first ear from the
** start of the list, else its last corner), without rescanning it: each
** corner keeps whether it is an ear, and a corner that is not keeps the
** point that blocks it; removing a point re-tests its two neighbours and
** the corners it blocked (removing points makes no ear a non-ear).  The
** ears wait in a heap by list position, the points that block a corner are
** found through the tree.  Points keep their list positions as indices; the
** list's order is theirs.
*/
struct EarState {
  const EarPoint *list;
  int32_t n, o, alive, first, last;
  int32_t *prv, *nxt;
  int32_t *witness;      /* the point blocking a corner, or -1 */
  int32_t *whead, *wnext, *wprev; /* per point, the corners it blocks */
  int32_t *heap, heapCount, heapCap;
  uint8_t *state;        /* 0 clipped, 1 no ear by its sign, 2 blocked, 3 an ear */
  PointTree tree;
};

void HeapPush(EarState *s, int32_t i) {
  int32_t k = s->heapCount++;
  while (k > 0) {
    int32_t up = (k - 1) / 2;
    if (s->heap[up] <= i)
      break;
    s->heap[k] = s->heap[up];
    k = up;
  }
  s->heap[k] = i;
}

int32_t HeapPop(EarState *s) {
  int32_t top = s->heap[0], last = s->heap[--s->heapCount], k = 0;
  for (;;) {
    int32_t c = 2 * k + 1;
    if (c >= s->heapCount)
      break;
    if (c + 1 < s->heapCount && s->heap[c + 1] < s->heap[c])
      c++;
    if (s->heap[c] >= last)
      break;
    s->heap[k] = s->heap[c];
    k = c;
  }
  if (s->heapCount)
    s->heap[k] = last;
  return top;
}

void Unwitness(EarState *s, int32_t j) {
  int32_t w = s->witness[j];
  if (w < 0)
    return;
  if (s->wprev[j] >= 0)
    s->wnext[s->wprev[j]] = s->wnext[j];
  else
    s->whead[w] = s->wnext[j];
  if (s->wnext[j] >= 0)
    s->wprev[s->wnext[j]] = s->wprev[j];
  s->witness[j] = -1;
}

/* A point still in the list, none of the corner's three, not outside its triangle; or -1. */
int32_t EarBlocker(const EarState *s, int32_t p, int32_t c, int32_t x) {
  const EarPoint *l = s->list;
  const EarPoint &P = l[p], &C = l[c], &N = l[x];
  auto blocks = [&](int32_t k) {
    const EarPoint &w = l[k];
    return s->state[k] && w.v != P.v && w.v != C.v && w.v != N.v && !Outside(P, C, N, w, s->o);
  };
  if (Thin(&s->tree, P.u, P.w, C.u, C.w, N.u, N.w)) {
    for (int32_t k = s->first, left = s->alive; left; k = s->nxt[k], left--)
      if (blocks(k))
        return k;
    return -1;
  }
  const double u[3] = {P.u, C.u, N.u}, w[3] = {P.w, C.w, N.w};
  return TreeFind(&s->tree, u, w, 0, blocks);
}

/* Tests the corner at point j again. */
void EarRetest(EarState *s, int32_t j) {
  Unwitness(s, j);
  int32_t p = s->prv[j], x = s->nxt[j];
  if ((CrossP(s->list[p], s->list[j], s->list[x]) >= 0) != (s->o != 0)) {
    s->state[j] = 1;
    return;
  }
  int32_t w = EarBlocker(s, p, j, x);
  if (w >= 0) {
    s->state[j] = 2;
    s->witness[j] = w;
    s->wprev[j] = -1;
    s->wnext[j] = s->whead[w];
    if (s->whead[w] >= 0)
      s->wprev[s->whead[w]] = j;
    s->whead[w] = j;
    return;
  }
  s->state[j] = 3;
  if (s->heapCount == s->heapCap) { /* stale entries only: file the ears again */
    s->heapCount = 0;
    for (int32_t k = s->first, left = s->alive; left; k = s->nxt[k], left--)
      if (s->state[k] == 3 && k != j)
        HeapPush(s, k);
  }
  HeapPush(s, j);
}

/* The one-block scratch of EarClipTree for n points, in bytes. */
size_t EarScratch(int32_t n) {
  return ((size_t)2 * n + 4 * (size_t)TreeNodes(n)) * sizeof(double) +
         ((size_t)10 * n + 8) * sizeof(int32_t) + (size_t)n;
}

void EarClipTree(Polygon *polygon, const EarPoint *list, int32_t n, int32_t o,
                 PolygonTriangleFunc visitor, void *client) {
  double *xy = (double *)TempAcquireFast(EarScratch(n));
  CkptArm1(1, ReleaseArm, xy);
  double *box = xy + 2 * n;
  int32_t *b = (int32_t *)(box + 4 * (size_t)TreeNodes(n));
  EarState s;
  s.list = list, s.n = n, s.o = o, s.alive = n, s.first = 0, s.last = n - 1;
  s.prv = b, s.nxt = b + n, s.witness = b + 2 * n, s.whead = b + 3 * n, s.wnext = b + 4 * n;
  s.wprev = b + 5 * n, s.heap = b + 6 * n, s.heapCap = 3 * n + 8, s.heapCount = 0;
  int32_t *item = s.heap + s.heapCap;
  s.state = (uint8_t *)(item + n);
  for (int32_t i = 0; i < n; i++) {
    s.prv[i] = i ? i - 1 : n - 1, s.nxt[i] = i + 1 < n ? i + 1 : 0;
    s.witness[i] = s.whead[i] = -1;
    s.state[i] = 1;
    xy[2 * i] = list[i].u, xy[2 * i + 1] = list[i].w;
  }
  TreeBuild(&s.tree, xy, n, item, box);
  for (int32_t i = 0; i < n; i++)
    EarRetest(&s, i);
  while (s.alive > 3) {
    while (s.heapCount && s.state[s.heap[0]] != 3)
      HeapPop(&s);
    int32_t c = s.heapCount ? HeapPop(&s) : s.last;
    int32_t p = s.prv[c], x = s.nxt[c];
    visitor(client, polygon, list[c].v, list[x].v, list[p].v);
    Unwitness(&s, c);
    s.state[c] = 0;
    s.nxt[p] = x, s.prv[x] = p;
    if (c == s.first)
      s.first = x;
    if (c == s.last)
      s.last = p;
    s.alive--;
    if (s.alive <= 3)
      break;
    EarRetest(&s, p);
    EarRetest(&s, x);
    while (s.whead[c] >= 0)
      EarRetest(&s, s.whead[c]); /* unlinks it from c's corners */
  }
  int32_t a = s.first, m = s.nxt[a];
  visitor(client, polygon, list[a].v, list[m].v, list[s.nxt[m]].v);
}

void EarClip(Mesh *mesh, Polygon *polygon, EarPoint *list, int32_t n,
             PolygonTriangleFunc visitor, void *client) {
  AxisTest at;
  PolygonSetTestAxis(mesh, polygon, &at);
  for (int32_t i = 0; i < n; i++)
    Project(&at, mesh, list[i].v, &list[i].u, &list[i].w);
  int32_t o = PolygonOrientation(mesh, polygon, &at);
  if (n >= kTreeMin && [&] {
        for (int32_t i = 0; i < n; i++)
          if (!isfinite(list[i].u) || !isfinite(list[i].w))
            return false;
        return true;
      }()) {
    EarClipTree(polygon, list, n, o, visitor, client);
    return;
  }
  while (n > 3) {
    int32_t i = 0;
    while (i < n - 1 && !IsEar(list, n, i, o))
      i++;
    Vertex *prev = list[i ? i - 1 : n - 1].v, *cur = list[i].v, *next = list[(i + 1) % n].v;
    visitor(client, polygon, cur, next, prev);
    memmove(list + i, list + i + 1, (size_t)(n - i - 1) * sizeof *list);
    n--;
  }
  visitor(client, polygon, list[0].v, list[1].v, list[2].v);
}

/* ---- The quality method's split ------------------------------------------------------ */

const double kTau = 1e-10;

struct P2 {
  double u, v;
};

/* Distance of x to the edge a-b measured along u (at x.v) or along v (at x.u), the smaller. */
double EdgeDistance(P2 x, P2 a, P2 b) {
  double du = b.u - a.u, dv = b.v - a.v;
  if (du == 0 && dv == 0) {
    double eu = fabs(x.u - a.u), ev = fabs(x.v - a.v);
    return eu > ev ? eu : ev;
  }
  double best = INFINITY;
  double vlo = a.v < b.v ? a.v : b.v, vhi = a.v < b.v ? b.v : a.v;
  double ulo = a.u < b.u ? a.u : b.u, uhi = a.u < b.u ? b.u : a.u;
  if (x.v >= vlo && x.v <= vhi) {
    double d;
    if (dv != 0)
      d = fabs(x.u - (a.u + (x.v - a.v) * du / dv));
    else
      d = x.u >= ulo && x.u <= uhi ? 0 : fmin(fabs(x.u - ulo), fabs(x.u - uhi));
    best = fmin(best, d);
  }
  if (x.u >= ulo && x.u <= uhi) {
    double d;
    if (du != 0)
      d = fabs(x.v - (a.v + (x.u - a.u) * dv / du));
    else
      d = x.v >= vlo && x.v <= vhi ? 0 : fmin(fabs(x.v - vlo), fabs(x.v - vhi));
    best = fmin(best, d);
  }
  return best;
}

/* Whether the diagonal a-b crosses the edge p-q. */
int32_t DiagonalCrosses(P2 a, P2 b, P2 p, P2 q) {
  double eu = q.u - p.u, ev = q.v - p.v;
  double den = eu * (b.v - a.v) - ev * (b.u - a.u);
  if (den == 0)
    return 0;
  double s = ((p.v - a.v) * eu - (p.u - a.u) * ev) / den;
  if (!(s > 0 && s < 1))
    return 0;
  double x, lo, hi;
  if (fabs(eu) <= fabs(ev)) {
    x = a.v + s * (b.v - a.v);
    lo = fmin(p.v, q.v), hi = fmax(p.v, q.v);
  } else {
    x = a.u + s * (b.u - a.u);
    lo = fmin(p.u, q.u), hi = fmax(p.u, q.u);
  }
  return x > lo - kTau && x < hi + kTau;
}

/* 1 inside the outline, 0 outside, -1 when the midpoint lies within tolerance of it. */
int32_t MidpointInside(const P2 *p, int32_t m, P2 mid) {
  int32_t count = 0;
  for (int32_t i = 0; i < m; i++) {
    P2 a = p[i ? i - 1 : m - 1], b = p[i];
    if (fabs(mid.v - b.v) < kTau &&
        (fabs(mid.u - b.u) < kTau ||
         (fabs(mid.v - a.v) < kTau && mid.u >= fmin(a.u, b.u) && mid.u <= fmax(a.u, b.u))))
      return -1;
    if ((mid.v < a.v) != (mid.v < b.v)) {
      double x = (mid.v - b.v) * (a.u - b.u) / (a.v - b.v) - (mid.u - b.u);
      double len = sqrt((a.u - b.u) * (a.u - b.u) + (a.v - b.v) * (a.v - b.v));
      if (fabs(x) < kTau * len / fabs(a.v - b.v))
        return -1;
      if (x > 0)
        count++;
    }
  }
  return count & 1;
}

int32_t Occurrences(Vertex *const *list, int32_t m, const Vertex *v) {
  int32_t n = 0;
  for (int32_t i = 0; i < m; i++)
    n += list[i] == v;
  return n;
}

struct Crossing {
  int32_t edge;
  double t;
};

/*
** The split of VertexSplitList, drawing its angles from *state; p holds the
** list's unrotated (u, v) coordinates (filled here).
*/
int32_t SplitList(const AxisTest *at, Mesh *mesh, int32_t m, Vertex *const *list, P2 *p,
                  int32_t *start1, int32_t *start2, int32_t *count1, int32_t *count2,
                  int32_t *state) {
  P2 c = {0, 0};
  for (int32_t i = 0; i < m; i++) {
    FVector f;
    PVPosF(mesh, list[i], &f);
    p[i].u = (&f.x)[at->uAxis];
    p[i].v = (&f.x)[at->vAxis];
    c.u += p[i].u, c.v += p[i].v;
  }
  c.u /= m, c.v /= m;
  Crossing cross[128];
  for (int32_t attempt = 0; attempt < 50; attempt++) {
    double theta = NextRandom(state) * 2 * M_PI;
    double du = cos(theta), dv = sin(theta);
    int32_t n = 0, abandoned = 0;
    for (int32_t i = 0; i < m && !abandoned; i++) {
      P2 a = p[i], b = p[(i + 1) % m];
      double eu = b.u - a.u, ev = b.v - a.v;
      double det = dv * eu - du * ev;
      if (det == 0)
        continue;
      double s = (du * (a.v - c.v) - dv * (a.u - c.u)) / det;
      double t = ((a.v - c.v) * eu - (a.u - c.u) * ev) / det;
      if (s >= 0 && s <= 1) {
        if (n == 128)
          abandoned = 1;
        else
          cross[n++] = {i, t};
      }
    }
    if (abandoned || n == 0 || (n & 1))
      continue;
    for (int32_t i = 0; i < n; i++) { /* largest t first; equal values keep their order */
      int32_t best = i;
      for (int32_t k = i + 1; k < n; k++)
        if (cross[k].t > cross[best].t)
          best = k;
      Crossing keep = cross[best];
      memmove(cross + i + 1, cross + i, (size_t)(best - i) * sizeof *cross);
      cross[i] = keep;
    }
    for (int32_t k = 0; k + 1 < n; k += 2) {
      int32_t s1 = cross[k].edge, s2 = cross[k + 1].edge;
      int32_t c1 = s1 < s2 ? s2 - s1 + 1 : m - s1 + 1 + s2;
      int32_t c2 = m - c1 + 2;
      *start1 = s1, *start2 = s2, *count1 = c1, *count2 = c2;
      if (!(c1 > 3 && c2 > 3))
        continue;
      Vertex *A = list[s1], *B = list[s2];
      if (Occurrences(list, m, A) != 1 || Occurrences(list, m, B) != 1)
        continue;
      P2 pa = p[s1], pb = p[s2];
      int32_t blocked = 0;
      for (int32_t i = 0; i < m && !blocked; i++) {
        int32_t j = (i + 1) % m;
        if (list[i] == A || list[i] == B || list[j] == A || list[j] == B)
          continue;
        blocked = EdgeDistance(pa, p[i], p[j]) < kTau || EdgeDistance(pb, p[i], p[j]) < kTau ||
                  DiagonalCrosses(pa, pb, p[i], p[j]);
      }
      if (blocked)
        continue;
      P2 mid = {(pa.u + pb.u) / 2, (pa.v + pb.v) / 2};
      if (MidpointInside(p, m, mid) == 1)
        return 1;
    }
  }
  *start1 = 0, *start2 = 0, *count1 = m, *count2 = 0;
  return 0;
}

/* The generator state of a list: its count and the index of its first point. */
int32_t SeedOf(Mesh *mesh, int32_t m, Vertex *first) {
  int32_t index = MeshVertexIndex(MeshIndexValidate(mesh), first);
  uint32_t s = (uint32_t)m * 2654435761u ^ (uint32_t)(index + 1) * 40503u;
  s %= 2147483646u;
  return (int32_t)(s + 1);
}

/* The points' (u, v) scratch of a split: n entries, released by an armed action. */
P2 *Coordinates(int32_t n) {
  P2 *p = (P2 *)TempAcquireFast((size_t)(n > 0 ? n : 1) * sizeof(P2));
  CkptArm1(1, ReleaseArm, p);
  return p;
}

/* The ear loop of VertexListTriangulate on one list (no split). */
void CutEars(void *client, PolygonTriangleFunc visitor, Mesh *mesh, Polygon *polygon,
             int32_t flip, int32_t m, Vertex **list) {
  while (m > 3) {
    int32_t i = VertexGoodPoint(list, m, mesh);
    if (i < 0 || i >= m)
      i = 0;
    Vertex *prev = list[(i + m - 1) % m], *cur = list[i], *next = list[(i + 1) % m];
    if (flip)
      visitor(client, polygon, prev, next, cur);
    else
      visitor(client, polygon, prev, cur, next);
    memmove(list + i, list + i + 1, (size_t)(m - i - 1) * sizeof *list);
    m--;
  }
  if (m == 3) {
    if (flip)
      visitor(client, polygon, list[0], list[2], list[1]);
    else
      visitor(client, polygon, list[0], list[1], list[2]);
  }
}

}  // namespace

/* ---- Test axis and orientation -------------------------------------------------------- */

/*
** PolygonSetTestAxis: takes (mesh, polygon, axis out).  Aligned to the
** normal of the first corner (first, second, last point), with the rotation
** that turns it onto its dominant axis: 1.  Without that normal the
** axis-aligned plane of the float box's smallest extent: 0.
*/
int32_t PolygonSetTestAxis(Mesh *mesh, Polygon *polygon, AxisTest *axis) {
  Vector normal;
  int32_t n = polygon->vertexCount;
  if (FirstCornerNormal(mesh, polygon->vertices, n, &normal)) {
    AxisTestSetFromVector(axis, &normal.x);
    return 1;
  }
  BBox box;
  FloatBox(mesh, polygon->vertices, n, &box);
  Vector extent = {box.extent[0], box.extent[1], box.extent[2]};
  AxisTestSet(axis, AxisMinExtent(&extent));
  return 0;
}

/* PolygonOrientation: 1 when the polygon's signed area on the axis is not negative, else 0. */
int32_t PolygonOrientation(Mesh *mesh, Polygon *polygon, const AxisTest *axis) {
  return ListOrientation(axis, mesh, polygon->vertices, polygon->vertexCount);
}

/* TriangleOrientMesh: 1 when the corner area of (a, b, c), each read from its mesh, is >= 0. */
int32_t TriangleOrientMesh(const AxisTest *axis, Mesh *meshA, Vertex *a, Mesh *meshB, Vertex *b,
                           Mesh *meshC, Vertex *c) {
  double au, av, bu, bv, cu, cv;
  Project(axis, meshA, a, &au, &av);
  Project(axis, meshB, b, &bu, &bv);
  Project(axis, meshC, c, &cu, &cv);
  return Cross(au, av, bu, bv, cu, cv) >= 0 ? 1 : 0;
}

/* ---- Triangulation ------------------------------------------------------------------- */

/*
** PolygonEnumerateTriangles: takes (mesh, polygon, visitor, client); cuts
** the polygon's ears in order (the first ear from index 0, else the last
** corner), visitor(client, polygon, cur, next, prev) per ear and the last
** three points as they stand.  Polygons of up to four points allocate
** nothing.  0.  A failure (a working buffer, or one the visitor raises)
** passes to the caller's frame.
*/
int32_t PolygonEnumerateTriangles(Mesh *mesh, Polygon *polygon, PolygonTriangleFunc visitor,
                                  void *client) {
  int32_t n = polygon ? polygon->vertexCount : 0;
  if (n < 3 || !visitor)
    return 0;
  EarPoint local[4];
  if (n <= 4) {
    for (int32_t i = 0; i < n; i++)
      local[i].v = polygon->vertices[i];
    EarClip(mesh, polygon, local, n, visitor, client);
    return 0;
  }
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  EarPoint *list = (EarPoint *)TempAcquireFast((size_t)n * sizeof(EarPoint));
  CkptArm1(1, ReleaseArm, list);
  for (int32_t i = 0; i < n; i++)
    list[i].v = polygon->vertices[i];
  EarClip(mesh, polygon, list, n, visitor, client);
  CkptEnd();
  return 0;
}

namespace {

/* A point of the chooser: handle, (u, v) on the axis, and unrotated (u, v) of its position. */
struct BestPoint {
  Vertex *v;
  double u, w;
  double fu, fw;
};

/* The chooser's trees of a long list: its points on the axis, and their unrotated (u, v). */
struct BestTrees {
  PointTree axis, flat;
  const PointTree *raw; /* flat, or axis when the axis has no rotation */
};

int32_t BestEar(const VertexEarContext *ctx, const BestPoint *pt, const BestTrees *trees) {
  int32_t n = ctx->count, o = ctx->orientation;
  double thr = MeshTriangleQualityThreshold(), best = -1, tol = ctx->tolerance;
  int32_t chosen = 0;
  for (int32_t i = 0; i < n; i++) {
    const BestPoint &P = pt[i ? i - 1 : n - 1], &C = pt[i], &N = pt[(i + 1) % n];
    if ((Cross(P.u, P.w, C.u, C.w, N.u, N.w) >= 0) != (o != 0))
      continue;
    auto other = [&](const BestPoint &W) { return W.v != P.v && W.v != C.v && W.v != N.v; };
    /* A point beyond none of the three sides blocks the corner. */
    auto blocks = [&](int32_t k) {
      const BestPoint &W = pt[k];
      if (!other(W))
        return false;
      double c1 = Cross(C.u, C.w, P.u, P.w, W.u, W.w), c2 = Cross(P.u, P.w, N.u, N.w, W.u, W.w),
             c3 = Cross(N.u, N.w, C.u, C.w, W.u, W.w);
      return (c1 >= 0) != (o != 0) && (c2 >= 0) != (o != 0) && (c3 >= 0) != (o != 0);
    };
    const double tu[3] = {P.u, C.u, N.u}, tw[3] = {P.w, C.w, N.w};
    int32_t blocked = 0;
    if (trees && !Thin(&trees->axis, P.u, P.w, C.u, C.w, N.u, N.w)) {
      blocked = TreeFind(&trees->axis, tu, tw, 0, blocks) >= 0;
    } else {
      for (int32_t k = 0; k < n && !blocked; k++)
        blocked = blocks(k);
    }
    if (blocked)
      continue;
    double q = Quality(ctx->mesh, P.v, C.v, N.v);
    if (q > thr)
      return i;
    /* Clearance: the point's reach (its largest distance on the plane to the three corners),
    ** and its distance to a side whose span it falls in, unrotated. */
    const BestPoint *corner[3] = {&P, &C, &N};
    auto reach = [&](const BestPoint &W) {
      double r2 = 0;
      for (const BestPoint *e : corner) {
        double s = (W.u - e->u) * (W.u - e->u) + (W.w - e->w) * (W.w - e->w);
        if (s > r2)
          r2 = s;
      }
      return sqrt(r2);
    };
    Vector fp = {P.fu, P.fw, 0}, fc = {C.fu, C.fw, 0}, fn = {N.fu, N.fw, 0};
    const Vector *side[3][2] = {{&fp, &fc}, {&fc, &fn}, {&fn, &fp}};
    auto sideNear = [&](const BestPoint &W, double d) {
      Vector fw = {W.fu, W.fw, 0};
      for (auto &sd : side) {
        double dist;
        double t = DistancePointLineSegment(&fw, sd[0], sd[1], &dist);
        if (t >= 0 && t <= 1 && dist < d)
          d = dist;
      }
      return d;
    };
    int32_t near;
    if (trees) {
      /* A list of four handles or more always has another point: the clearance is under the
      ** tolerance when some point's reach or side distance is. */
      /* A point within the tolerance of all three corners lies near the first. */
      const double fu[3] = {P.fu, C.fu, N.fu}, fw[3] = {P.fw, C.fw, N.fw}, grow = 2 * tol;
      const double C1[3] = {P.u, P.u, P.u}, C2[3] = {P.w, P.w, P.w};
      near = TreeFind(&trees->axis, C1, C2, grow,
                      [&](int32_t k) { return other(pt[k]) && reach(pt[k]) < tol; }) >= 0 ||
             TreeFind(trees->raw, fu, fw, grow,
                      [&](int32_t k) { return other(pt[k]) && sideNear(pt[k], tol) < tol; }) >= 0;
    } else {
      double d = -1;
      for (int32_t k = 0; k < n; k++) {
        const BestPoint &W = pt[k];
        if (!other(W))
          continue;
        double r = reach(W);
        if (d < 0 || r < d)
          d = r;
        d = sideNear(W, d);
      }
      near = d < tol;
    }
    if (near)
      q /= 1000;
    if (q > best && DCompare(q, best) != 0) {
      best = q;
      chosen = i;
    }
  }
  return chosen;
}

/* Whether a list holds four different handles or more. */
bool FourHandles(const BestPoint *pt, int32_t n) {
  Vertex *seen[4];
  int32_t count = 0;
  for (int32_t i = 0; i < n && count < 4; i++) {
    int32_t k = 0;
    while (k < count && seen[k] != pt[i].v)
      k++;
    if (k == count)
      seen[count++] = pt[i].v;
  }
  return count == 4;
}

}  // namespace

/*
** VertexBestEar: takes a filled context; the corner to cut next: the first
** convex, unblocked corner whose quality exceeds the threshold, else the
** best one (a corner with another point closer than the tolerance counts a
** thousandth), 0 when none qualifies.  Each point is projected once, into
** scratch memory; a long list finds the points near a corner through trees
** of the points.  A failure passes to the caller's frame.
*/
int32_t VertexBestEar(const VertexEarContext *ctx) {
  int32_t n = ctx->count;
  if (n < 1)
    return 0;
  BestPoint local[8];
  BestPoint *volatile pt = local;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  if (n > 8) {
    pt = (BestPoint *)TempAcquireFast((size_t)n * sizeof(BestPoint));
    CkptArm1(1, ReleaseArm, pt);
  }
  int32_t ua = ctx->axis.uAxis, va = ctx->axis.vAxis;
  for (int32_t i = 0; i < n; i++) {
    BestPoint &b = pt[i];
    b.v = ctx->list[i];
    Vector p, q;
    PVPos(ctx->mesh, b.v, &p);
    AxisTestMultiply(&q, &ctx->axis, &p);
    b.u = (&q.x)[ua], b.w = (&q.x)[va];
    b.fu = (&p.x)[ua], b.fw = (&p.x)[va];
  }
  BestTrees trees, *use = NULL;
  BestPoint *all = pt;
  if (n >= kTreeMin && isfinite(ctx->tolerance) && FourHandles(all, n)) {
    int32_t rotated = (ctx->axis.flags & AXISTEST_ROTATED) != 0, sets = rotated ? 2 : 1;
    size_t nodes = (size_t)TreeNodes(n);
    double *xy = (double *)TempAcquireFast(sets * ((2 * (size_t)n + 4 * nodes) * sizeof(double) +
                                                   (size_t)n * sizeof(int32_t)));
    CkptArm1(1, ReleaseArm, xy);
    double *fxy = xy + 2 * (size_t)n, *box = fxy + (rotated ? 2 * (size_t)n : 0);
    int32_t *item = (int32_t *)(box + sets * 4 * nodes);
    for (int32_t i = 0; i < n; i++) {
      xy[2 * i] = all[i].u, xy[2 * i + 1] = all[i].w;
      if (rotated)
        fxy[2 * i] = all[i].fu, fxy[2 * i + 1] = all[i].fw;
    }
    if (AllFinite(xy, n * sets)) {
      TreeBuild(&trees.axis, xy, n, item, box);
      trees.raw = &trees.axis;
      if (rotated) {
        TreeBuild(&trees.flat, fxy, n, item + n, box + 4 * nodes);
        trees.raw = &trees.flat;
      }
      use = &trees;
    }
  }
  int32_t r = BestEar(ctx, pt, use);
  CkptEnd();
  return r;
}

/* VertexGoodPoint: takes (list, count, mesh); VertexBestEar on the list's axis-aligned plane. */
int32_t VertexGoodPoint(Vertex **list, int32_t count, Mesh *mesh) {
  VertexEarContext ctx;
  AlignedContext(mesh, list, count, &ctx);
  return VertexBestEar(&ctx);
}

/*
** VertexSplitList: takes (axis, mesh, count, list, four outputs); 1 with a
** diagonal between two points met once in the list whose midpoint lies
** inside and which crosses no edge, both halves holding more than three
** points; 0 after 50 tries (outputs 0, 0, count, 0), or at once without
** writing them for fewer than 50 points.  Raises 0x80000002.
*/
int32_t VertexSplitList(const AxisTest *axis, Mesh *mesh, int32_t count, Vertex **list,
                        int32_t *start1, int32_t *start2, int32_t *count1, int32_t *count2) {
  if (count < 50)
    return 0;
  int32_t state = SeedOf(mesh, count, list[0]);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  P2 *p = Coordinates(count);
  int32_t r = SplitList(axis, mesh, count, list, p, start1, start2, count1, count2, &state);
  CkptEnd();
  return r;
}

/*
** VertexListTriangulate: takes (client, visitor, mesh, polygon, axis, flip,
** count, list); the quality method on the list: halved along diagonals
** while VertexSplitList finds them (the first half done first), each part
** then cut ear by ear at VertexGoodPoint; flip swaps every triangle's last
** two points.  The list is not changed.  The parts wait on an explicit
** stack in one scratch buffer, under one checkpoint frame; a failure passes
** to the caller's frame.
*/
void VertexListTriangulate(void *client, PolygonTriangleFunc visitor, Mesh *mesh,
                           Polygon *polygon, const AxisTest *axis, int32_t flip, int32_t count,
                           Vertex **list) {
  if (count < 3 || !visitor)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  /* Parts waiting: each split replaces its list by two holding 2 points more. */
  size_t cap = 3 * (size_t)count + 8;
  Vertex **buf = (Vertex **)TempAcquireFast(cap * sizeof(Vertex *));
  CkptArm1(1, ReleaseArm, buf);
  int32_t *stack = (int32_t *)TempAcquireFast(2 * (size_t)count * sizeof(int32_t) + 8);
  CkptArm1(1, ReleaseArm, stack);
  P2 *p = Coordinates(count);
  int32_t state = SeedOf(mesh, count, list[0]);
  memcpy(buf, list, (size_t)count * sizeof *list);
  int32_t depth = 0;
  size_t top = 0; /* the end of the parts in buf */
  stack[0] = count;
  depth = 1;
  top = (size_t)count;
  while (depth) {
    int32_t m = stack[--depth];
    Vertex **part = buf + top - m;
    int32_t s1, s2, c1, c2;
    if (m >= 50 && SplitList(axis, mesh, m, part, p, &s1, &s2, &c1, &c2, &state)) {
      /* Both halves are written above the part, then moved down over it:
      ** the second half first (it waits), the first on top (done next). */
      Vertex **half = part + m;
      for (int32_t i = 0; i < c2; i++)
        half[i] = part[(s2 + i) % m];
      for (int32_t i = 0; i < c1; i++)
        half[c2 + i] = part[(s1 + i) % m];
      memmove(part, half, (size_t)(c1 + c2) * sizeof *part);
      top = top - (size_t)m + (size_t)(c1 + c2);
      stack[depth++] = c2;
      stack[depth++] = c1;
      continue;
    }
    CutEars(client, visitor, mesh, polygon, flip, m, part);
    top -= (size_t)m;
  }
  CkptEnd();
}

/*
** PolygonTriangulateStrip: takes (mesh, polygon, visitor, client); the
** strip from the best corner: 0 (nothing emitted) when a corner turns
** against the polygon's geometric normal (Newell's when the first corner is
** straight) or a triangle's quality is below the minimum, else every
** triangle in order and 1.
*/
int32_t PolygonTriangulateStrip(Mesh *mesh, Polygon *polygon, PolygonTriangleFunc visitor,
                                void *client) {
  int32_t n = polygon->vertexCount;
  if (n < 3 || !visitor)
    return 0;
  double qmin = MeshTriangleQualityMinimum();
  Vertex **pv = polygon->vertices;
  if (polygon->type && (polygon->type->flags & POLYTYPE_SURFACE) && n >= 4) {
    float g[3];
    if (PVConvexityNormal(mesh, polygon, g))
      for (int32_t k = 0; k < n; k++) {
        FVector a, b, c, cr;
        PVPosF(mesh, pv[k], &a);
        PVPosF(mesh, pv[(k + 1) % n], &b);
        PVPosF(mesh, pv[(k + 2) % n], &c);
        VCrossNormalF(&cr, &a, &b, &c);
        if ((double)cr.x * g[0] + (double)cr.y * g[1] + (double)cr.z * g[2] < 0)
          return 0;
      }
  }
  VertexEarContext ctx;
  AlignedContext(mesh, pv, n, &ctx);
  int32_t s = VertexBestEar(&ctx);
  for (int32_t pass = 0; pass < 2; pass++) {
    int32_t a = n - 1, j = 0;
    for (int32_t t = 0; t < n - 2; t++) {
      Vertex *x, *y, *z;
      if (!(t & 1)) {
        x = pv[(s + j) % n], y = pv[(s + j + 1) % n], z = pv[(s + a) % n];
        j++;
      } else {
        x = pv[(s + a - 1) % n], y = pv[(s + a) % n], z = pv[(s + j) % n];
        a--;
      }
      if (!pass) {
        if (Quality(mesh, x, y, z) < qmin)
          return 0;
      } else
        visitor(client, polygon, x, y, z);
    }
  }
  return 1;
}

/*
** PolygonTriangulateQuality: takes (mesh, polygon, visitor, client); the
** quality method on the polygon's points, on its normal-aligned test axis,
** every triangle flipped when the polygon winds against its first corner.
** 0.  A failure passes to the caller's frame.
*/
int32_t PolygonTriangulateQuality(Mesh *mesh, Polygon *polygon, PolygonTriangleFunc visitor,
                                  void *client) {
  int32_t n = polygon->vertexCount;
  if (n < 3 || !visitor)
    return 0;
  AxisTest at;
  PolygonSetTestAxis(mesh, polygon, &at);
  int32_t o = PolygonOrientation(mesh, polygon, &at);
  Vertex **pv = polygon->vertices;
  int32_t flip = TriangleOrientMesh(&at, mesh, pv[n - 1], mesh, pv[0], mesh, pv[1]) != o;
  VertexListTriangulate(client, visitor, mesh, polygon, &at, flip, n, pv);
  return 0;
}

/*
** PolygonTriangulate: takes (mesh, polygon, visitor, client, mode); only
** surface types of three points or more: a triangle as it stands, else
** mode 0 ear clipping, 1 the strip (the quality method when refused), 2 the
** quality method; other modes nothing.
*/
void PolygonTriangulate(Mesh *mesh, Polygon *polygon, PolygonTriangleFunc visitor, void *client,
                        int32_t mode) {
  if (!polygon || !visitor || !polygon->type || !(polygon->type->flags & POLYTYPE_SURFACE) ||
      polygon->vertexCount < 3)
    return;
  Vertex **pv = polygon->vertices;
  if (polygon->vertexCount == 3) {
    visitor(client, polygon, pv[0], pv[1], pv[2]);
    return;
  }
  switch (mode) {
  case 0:
    PolygonEnumerateTriangles(mesh, polygon, visitor, client);
    break;
  case 1:
    if (!PolygonTriangulateStrip(mesh, polygon, visitor, client))
      PolygonTriangulateQuality(mesh, polygon, visitor, client);
    break;
  case 2:
    PolygonTriangulateQuality(mesh, polygon, visitor, client);
    break;
  default:
    break;
  }
}

/*
** PVert_Angle: takes (mesh, polygon, point); the corner angle at the
** point's first position, 0 to pi, from double positions; 0 when a side has
** zero length or the point is not in the polygon.
*/
double PVert_Angle(Mesh *mesh, Polygon *polygon, Vertex *point) {
  int32_t n = polygon ? polygon->vertexCount : 0;
  int32_t i = 0;
  while (i < n && polygon->vertices[i] != point)
    i++;
  if (i == n)
    return 0;
  Vector p, pn, pp;
  PVPos(mesh, point, &p);
  PVPos(mesh, polygon->vertices[(i + 1) % n], &pn);
  PVPos(mesh, polygon->vertices[(i + n - 1) % n], &pp);
  Vector a = {p.x - pn.x, p.y - pn.y, p.z - pn.z}, b = {p.x - pp.x, p.y - pp.y, p.z - pp.z};
  if ((a.x == 0 && a.y == 0 && a.z == 0) || (b.x == 0 && b.y == 0 && b.z == 0))
    return 0;
  double c = (a.x * b.x + a.y * b.y + a.z * b.z) /
             (sqrt(a.x * a.x + a.y * a.y + a.z * a.z) * sqrt(b.x * b.x + b.y * b.y + b.z * b.z));
  return acos(c < -1 ? -1 : c > 1 ? 1 : c);
}

/* ---- Point and point-list geometry --------------------------------------------------- */

/* VertexDistance: takes (mesh a, point a, mesh b, point b); their distance, each read from its mesh. */
double VertexDistance(Mesh *meshA, Vertex *a, Mesh *meshB, Vertex *b) {
  if (!a || !b)
    return -1;
  Vector p, q;
  PVPos(meshA, a, &p);
  PVPos(meshB, b, &q);
  return sqrt((p.x - q.x) * (p.x - q.x) + (p.y - q.y) * (p.y - q.y) + (p.z - q.z) * (p.z - q.z));
}

/* VertexDistance2D: takes (axis, mesh a, point a, mesh b, point b); their squared distance on the axis plane. */
double VertexDistance2D(const AxisTest *axis, Mesh *meshA, Vertex *a, Mesh *meshB, Vertex *b) {
  if (!axis || !a || !b)
    return -1;
  double au, av, bu, bv;
  Project(axis, meshA, a, &au, &av);
  Project(axis, meshB, b, &bu, &bv);
  return (au - bu) * (au - bu) + (av - bv) * (av - bv);
}

/* VertexTestAxisPos / F: takes (axis, mesh, point, out: three values); the position turned by the axis. */
void VertexTestAxisPos(const AxisTest *axis, Mesh *mesh, Vertex *point, double *out) {
  if (!axis || !point || !out)
    return;
  Vector p, q;
  PVPos(mesh, point, &p);
  AxisTestMultiply(&q, axis, &p);
  out[0] = q.x, out[1] = q.y, out[2] = q.z;
}

void VertexTestAxisPosF(const AxisTest *axis, Mesh *mesh, Vertex *point, float *out) {
  if (!axis || !point || !out)
    return;
  FVector p, q;
  PVPosF(mesh, point, &p);
  AxisTestMultiplyF(&q, axis, &p);
  out[0] = q.x, out[1] = q.y, out[2] = q.z;
}

/* VertexListOrientation: takes (axis, mesh, count, list); 1 when the closed list's signed area is not negative. */
int32_t VertexListOrientation(const AxisTest *axis, Mesh *mesh, int32_t count, Vertex **list) {
  if (!axis || !list)
    return 1;
  return ListOrientation(axis, mesh, list, count);
}

/*
** VertexCorrectList: takes (list, count, mesh, axis, winding flag, out:
** room for count handles); writes the list rotated to start at the corner
** of the largest float corner area whose sign agrees with the flag (the
** first such on ties; the list's own start when none agrees); 1 when that
** start is not the first point, else 0 (and nothing written below 1 point).
*/
int32_t VertexCorrectList(Vertex **list, int32_t count, Mesh *mesh, const AxisTest *axis,
                          int32_t flag, Vertex **out) {
  if (count < 1 || !list || !axis || !out)
    return 0;
  int32_t start = 0;
  double best = -1;
  for (int32_t i = 0; i < count; i++) {
    FVector f[3], q[3];
    Vertex *v[3] = {list[(i + count - 1) % count], list[i], list[(i + 1) % count]};
    for (int k = 0; k < 3; k++) {
      PVPosF(mesh, v[k], &f[k]);
      AxisTestMultiplyF(&q[k], axis, &f[k]);
    }
    int u = axis->uAxis, w = axis->vAxis;
    const float *P = &q[0].x, *C = &q[1].x, *N = &q[2].x;
    double a = Cross(P[u], P[w], C[u], C[w], N[u], N[w]);
    if ((a >= 0) == (flag != 0) && fabs(a) > best) {
      best = fabs(a);
      start = i;
    }
  }
  if (out != list) {
    for (int32_t j = 0; j < count; j++)
      out[j] = list[(start + j) % count];
  } else if (start) {
    /* In place: three reversals rotate the list left by start. */
    auto reverse = [](Vertex **a, int32_t lo, int32_t hi) {
      for (; lo < --hi; lo++) {
        Vertex *t = a[lo];
        a[lo] = a[hi], a[hi] = t;
      }
    };
    reverse(out, 0, start);
    reverse(out, start, count);
    reverse(out, 0, count);
  }
  return start != 0;
}

/*
** VertexRepresentativePoint: takes (list, count, mesh, out: three doubles);
** the centroid of the corner triangle the quality triangulation would cut
** first from the closed list (the corner at point 0 below four points);
** nothing written for an empty list.  Raises what the corner chooser raises.
*/
void VertexRepresentativePoint(Vertex **list, int32_t count, Mesh *mesh, double *out) {
  if (!list || count < 1 || !out)
    return;
  int32_t i = 0;
  if (count >= 4) {
    VertexEarContext ctx;
    memset(&ctx, 0, sizeof ctx);
    AlignedContext(mesh, list, count, &ctx);
    i = VertexBestEar(&ctx);
    if (i < 0 || i >= count)
      i = 0;
  }
  out[0] = out[1] = out[2] = 0;
  for (int32_t d = -1; d <= 1; d++) {
    Vector p;
    PVPos(mesh, list[(i + d + count) % count], &p);
    out[0] += p.x / 3, out[1] += p.y / 3, out[2] += p.z / 3;
  }
}

/*
** VertexMarkNeighbors: takes (mesh, point, set mode, test mode); edits the
** marks of every other point of the point's polygons that pass the test
** (once for each polygon it is met in).
*/
void VertexMarkNeighbors(Mesh *mesh, Vertex *point, uint32_t set, uint32_t test) {
  if (!point)
    return;
  uint32_t n = 0, on = test & 0xFFFF, off = test >> 16;
  Polygon **polys = MeshICPolygonList(MeshICValidate(mesh), point, &n);
  for (uint32_t i = 0; i < n; i++)
    for (uint32_t k = 0; k < polys[i]->vertexCount; k++) {
      Vertex *q = polys[i]->vertices[k];
      if (q != point && (q->hdr.marks & on) == on && !(q->hdr.marks & off))
        MeshMarkVertex(q, set);
    }
}

/*
** VertexArrayFlatness: takes (mesh, list, count); the greatest distance of
** the points 2 to count - 2 from the plane of the first corner (first,
** second and last point) over the largest extent of the list's box; 0
** below four points, for a zero distance or a zero box; -1 when that
** corner has no normal.
*/
double VertexArrayFlatness(Mesh *mesh, Vertex **list, int32_t count) {
  if (!list || count < 3)
    return 0;
  Vector n;
  if (!FirstCornerNormal(mesh, list, count, &n))
    return -1;
  if (count == 3)
    return 0;
  Vector p0, p;
  PVPos(mesh, list[0], &p0);
  BBox box;
  BBoxInit(&box, &p0);
  double worst = 0;
  for (int32_t i = 1; i < count; i++) {
    PVPos(mesh, list[i], &p);
    BBoxExpand(&box, &p);
    if (i >= 2 && i <= count - 2) {
      double d = fabs((p.x - p0.x) * n.x + (p.y - p0.y) * n.y + (p.z - p0.z) * n.z);
      if (d > worst)
        worst = d;
    }
  }
  if (worst == 0)
    return 0;
  BBoxSetExtent(&box);
  Vector extent = {box.extent[0], box.extent[1], box.extent[2]};
  double e = (&extent.x)[AxisMaxExtent(&extent)];
  return e == 0 ? 0 : worst / e;
}

/*
** VertexAdjustOrder: takes (mesh, list, count); rotates the list in place,
** the last point moving to the front, until its first corner (first,
** second, last point) has a normal: the number of rotations, 0 when none
** was needed or below four points, -1 when none helps (the list back in
** its first order).
*/
int32_t VertexAdjustOrder(Mesh *mesh, Vertex **list, int32_t count) {
  if (!list || count < 4)
    return 0;
  Vector n;
  if (FirstCornerNormal(mesh, list, count, &n))
    return 0;
  for (int32_t k = 1;; k++) {
    Vertex *last = list[count - 1];
    memmove(list + 1, list, sizeof *list * (size_t)(count - 1));
    list[0] = last;
    if (k == count)
      return -1;
    if (FirstCornerNormal(mesh, list, count, &n))
      return k;
  }
}
