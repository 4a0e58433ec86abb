/*
** The outline triangulator shared by the text and curve-fill polygon types.
**
** The caller fills an edge list over its own point records (outline edges
** with one direction bit, outer contours clockwise and holes counter-
** clockwise with v up).  Holes are joined to their contour by bridges that
** may be walked both ways: by connected components (glyphs) or by nested
** loops (curve fills).  The graph is then walked face by face, always
** taking the sharpest turn, clearing each walked direction bit; each face
** is a simple polygon (bridges walked once each way) and is cut by ear
** clipping.  Triangles go to the caller's sink clockwise in the plane.
*/
#include <math.h>

#include <brevik/axistest.h>
#include <brevik/db.h>
#include <brevik/heap.h>
#include <brevik/vector.h>

#include "poly/polyint.h"
#include "talmor/pvtools.h"
#include "pvmath/pvint.h"

namespace {

// Triangulates an outline in stages that work on one OutlineContext: OutlineTriangulate prunes the
// edge list, a bridging pass chosen by loopMode adds edges that join separate loops, and
// OutlineTraceFaces uses up the direction bits face by face and hands each ring to
// OutlineClipEars. The bits are the shared state, so bridges must all exist before tracing begins.
// Positions come from the coords callback and results leave through emit and the optional
// faceHook. The face arrays stay in the context between runs and grow on demand until
// OutlineFreeArrays.
const double kDegrees = 57.29577951308232;

void OrdFreeArm(void *ord) { OrdFree((Ord *)ord); }

uint32_t Bits(uint32_t flags) { return (flags & 1u) + ((flags >> 1) & 1u); }

// Reads the index through a cast, so the caller's point records must begin with an
// OutlinePointHead.
uint32_t IndexOf(const void *point) { return ((const OutlinePointHead *)point)->index; }

// Twice the signed area of o, a, b: positive when they run counter-clockwise. (0,0), (1,0), (0,1)
// gives 1.
double Cross(const double *o, const double *a, const double *b) {
  return (a[0] - o[0]) * (b[1] - o[1]) - (a[1] - o[1]) * (b[0] - o[0]);
}

/* Whether the edge p-q, when it touches neither a nor b, meets the segment a-b. */
int32_t Blocks(OutlineContext *ctx, const AxisTest *axis, double tolerance, const void *p,
               const void *q, const void *a, const void *b, const double *pa, const double *pb) {
  // An edge ending at a or b always meets the segment there and would rule out every candidate.
  // Points are compared by address, so another record at the same position still blocks.
  if (p == a || p == b || q == a || q == b)
    return 0;
  double p1[3], p2[3];
  ctx->coords(ctx->user, p, p1);
  ctx->coords(ctx->user, q, p2);
  return EdgeIntersectTolByPos(axis, p1, p2, pa, pb, tolerance, NULL) != 3;
}

/* Whether the segment a-b is clear of every walkable edge not touching a or b. */
int32_t SegmentClear(OutlineContext *ctx, const AxisTest *axis, double tolerance, Vertex *a,
                     Vertex *b, const double *pa, const double *pb) {
  for (Edge *e = PVEdgeFirst(&ctx->edges); e; e = PVEdgeNext(e))
    if (e->flags && Blocks(ctx, axis, tolerance, e->A, e->B, a, b, pa, pb))
      return 0;
  return 1;
}

/* Marks (OUTLINE_REACHED) every edge connected to the seed by walkable directions. */
void MarkComponent(OutlineContext *ctx, Edge *seed) {
  Ord stack;
  OrdInit(&stack);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, OrdFreeArm, &stack);
  // Edges are marked when pushed, not when popped, so each one enters the stack at most once and
  // cycles end.
  seed->state |= OUTLINE_REACHED;
  OrdAppend(&stack, seed);
  while (stack.count) {
    Edge *e = (Edge *)OrdPop(&stack);
    Vertex *ends[2] = {e->A, e->B};
    // A null start makes the search begin at the head of the list, as in the first call. The step
    // therefore tests PVEdgeNext before passing it on; handing over a null would restart the
    // search and never finish.
    for (Vertex *end : ends)
      for (Edge *f = EdgeFindVertexEdge(&ctx->edges, end, 0, NULL); f;
           f = PVEdgeNext(f) ? EdgeFindVertexEdge(&ctx->edges, end, 0, PVEdgeNext(f)) : NULL)
        if (!(f->state & OUTLINE_REACHED)) {
          f->state |= OUTLINE_REACHED;
          OrdAppend(&stack, f);
        }
  }
  CkptEnd();
}

// Each round floods from one seed, then joins the nearest clear pair between a reached and an
// unreached edge, so every bridge lowers the number of components by one. Three separate outlines
// take two bridges, and the third round finds nothing unreached and returns.
void OutlineBridgeComponents(OutlineContext *ctx, const AxisTest *axis, double tolerance) {
  for (;;) {
    // Old marks must go first: the flood does not pass through edges already marked, so it could
    // stop short of the component joined in the last round.
    for (Edge *e = PVEdgeFirst(&ctx->edges); e; e = PVEdgeNext(e))
      e->state &= ~OUTLINE_REACHED;
    Edge *seed = EdgeSingleDir(&ctx->edges);
    if (seed)
      MarkComponent(ctx, seed);
    Vertex *bestA = NULL, *bestB = NULL;
    double best = 0;
    for (Edge *e1 = PVEdgeFirst(&ctx->edges); e1; e1 = PVEdgeNext(e1)) {
      if (!e1->flags || (e1->state & OUTLINE_REACHED))
        continue;
      double pa[3];
      ctx->coords(ctx->user, e1->A, pa);
      for (Edge *e2 = PVEdgeFirst(&ctx->edges); e2; e2 = PVEdgeNext(e2)) {
        if (!e2->flags || !(e2->state & OUTLINE_REACHED))
          continue;
        double pb[3];
        ctx->coords(ctx->user, e2->A, pb);
        double du = pa[0] - pb[0], dv = pa[1] - pb[1], d = du * du + dv * dv;
        // The bestA test is needed because best starts at 0, which no distance could beat.
        // Comparing distances first spares the full edge scan in SegmentClear for candidates that
        // cannot win; on a tie the earlier pair stays.
        if (bestA && !(d < best))
          continue;
        if (SegmentClear(ctx, axis, tolerance, e1->A, e2->A, pa, pb))
          bestA = e1->A, bestB = e2->A, best = d;
      }
    }
    // Either everything is joined or no clear pair is left; components still apart are traced as
    // faces of their own.
    if (!bestA)
      return;
    Edge *bridge = EdgeCreate(&ctx->edges, NULL, bestA, bestB, EDGE_INNER);
    bridge->state = OUTLINE_BRIDGE;
  }
}

/* Whether loops i and j are related, and their family loop. */
int32_t Related(OutlineLoop *li, OutlineLoop *lj, OutlineLoop **family) {
  // Siblings share a non-null enclosing loop, which is the family. Two outermost loops both have
  // null here and must not match, hence the tests before the comparison.
  if (li->enclosing && lj->enclosing && li->enclosing == lj->enclosing)
    return *family = li->enclosing, 1;
  if (!li->enclosing && lj->enclosing == li)
    return *family = li, 1;
  if (!lj->enclosing && li->enclosing == lj)
    return *family = lj, 1;
  return 0;
}

/* Whether a-b is clear of the family's loop edges (boxes overlapping) and of the bridges. */
int32_t LoopSegmentClear(OutlineContext *ctx, const AxisTest *axis, double tolerance,
                         OutlineLoop *family, void *a, void *b, const double *pa,
                         const double *pb) {
  double lo[2] = {fmin(pa[0], pb[0]), fmin(pa[1], pb[1])};
  double hi[2] = {fmax(pa[0], pb[0]), fmax(pa[1], pb[1])};
  for (uint32_t l = 0; l < ctx->loops->count; l++) {
    OutlineLoop *loop = (OutlineLoop *)ctx->loops->elements[l];
    if (loop != family && loop->enclosing != family)
      continue;
    // Elements 0 and 1 are the minimum and 3 and 4 the maximum in the plane. The comparisons are
    // strict, so boxes that merely touch are still tested edge by edge.
    if (loop->bounds[0] > hi[0] || loop->bounds[3] < lo[0] || loop->bounds[1] > hi[1] ||
        loop->bounds[4] < lo[1])
      continue;
    uint32_t n = loop->points.count;
    for (uint32_t k = 0; k < n; k++)
      if (Blocks(ctx, axis, tolerance, loop->points.elements[k], loop->points.elements[(k + 1) % n],
                 a, b, pa, pb))
        return 0;
  }
  // This test reads loop points rather than the edge list, so bridges made for earlier loops have
  // to be checked separately.
  for (uint32_t k = 0; k < ctx->bridges.count; k++) {
    Edge *e = (Edge *)ctx->bridges.elements[k];
    if (Blocks(ctx, axis, tolerance, e->A, e->B, a, b, pa, pb))
      return 0;
  }
  return 1;
}

void OutlineBridgeLoops(OutlineContext *ctx, const AxisTest *axis, double tolerance) {
  uint32_t count = ctx->loops ? ctx->loops->count : 0;
  // Each loop gets at most one bridge, and only to a later loop, so bridges never form a cycle.
  // With an outer loop 0 and holes 1 and 2, loop 0 joins the nearer hole, loop 1 joins loop 2, and
  // loop 2 has no later partner: two bridges for three loops.
  for (uint32_t i = 0; i < count; i++) {
    OutlineLoop *li = (OutlineLoop *)ctx->loops->elements[i];
    void *bestA = NULL, *bestB = NULL;
    double best = 0;
    for (uint32_t j = i + 1; j < count; j++) {
      OutlineLoop *lj = (OutlineLoop *)ctx->loops->elements[j], *family = NULL;
      if (!Related(li, lj, &family))
        continue;
      for (uint32_t s = 0; s < li->points.count; s++) {
        void *a = li->points.elements[s];
        double pa[3];
        ctx->coords(ctx->user, a, pa);
        for (uint32_t t = 0; t < lj->points.count; t++) {
          void *b = lj->points.elements[t];
          double pb[3];
          ctx->coords(ctx->user, b, pb);
          // Unlike the component pass, the distance here includes the third coordinate.
          double d0 = pa[0] - pb[0], d1 = pa[1] - pb[1], d2 = pa[2] - pb[2];
          double d = d0 * d0 + d1 * d1 + d2 * d2;
          if (bestA && !(d < best))
            continue;
          if (LoopSegmentClear(ctx, axis, tolerance, family, a, b, pa, pb))
            bestA = a, bestB = b, best = d;
        }
      }
    }
    if (bestA) {
      Edge *bridge = EdgeCreate(&ctx->edges, NULL, (Vertex *)bestA, (Vertex *)bestB, EDGE_INNER);
      bridge->state = OUTLINE_BRIDGE;
      OrdAppend(&ctx->bridges, bridge);
    }
  }
}

/* Per entry: point, order, step edge (pointers), position (3 doubles), direction, index. */
const size_t kEntryBytes = 3 * sizeof(void *) + sizeof(double[3]) + 2 * sizeof(uint32_t);

/* The face arrays with room for need entries, carved from one block (contents not kept). */
void Grow(OutlineContext *ctx, uint32_t need) {
  if (ctx->capacity >= need)
    return;
  // The new block is obtained before the old one is released, so the context still describes a
  // valid block if the allocation does not return.
  char *block = (char *)StdAlloc(kEntryBytes * need);
  FreeHeap(ctx->block, kEntryBytes * ctx->capacity);
  ctx->block = block;
  ctx->capacity = need;
  // The arrays are laid out by falling alignment: doubles, pointers, then 32-bit values. With
  // 8-byte pointers an entry takes 56 bytes, so for need 10 they start at 0, 240, 320, 400, 480
  // and 520 and end at 560.
  ctx->positions = (double(*)[3])block;
  ctx->points = (void **)(block + sizeof(double[3]) * need);
  ctx->order = ctx->points + need;
  ctx->stepEdges = (Edge **)(ctx->order + need);
  ctx->stepDirs = (uint32_t *)(ctx->stepEdges + need);
  ctx->indices = ctx->stepDirs + need;
}

/* The corner (prev, cur, next) turns clockwise: a convex corner of a clockwise face. */
int32_t Convex(const double *prev, const double *cur, const double *next) {
  // Strictly negative, so a straight corner is not convex. (0,0), (0,1), (1,1) gives -1 and is.
  return Cross(prev, cur, next) < 0;
}

// Expects the ring clockwise and ctx's arrays already grown to n entries. Emits n - 2 triangles
// unless the search for an ear fails on a rest that has area.
void OutlineClipEars(OutlineContext *ctx, const AxisTest *axis, uint32_t n, void **pts) {
  double(*pos)[3] = ctx->positions;
  for (uint32_t i = 0; i < n; i++)
    ctx->coords(ctx->user, pts[i], pos[i]);
  if (ctx->faceHook) {
    uint32_t first = 0;
    for (uint32_t i = 0; i < n; i++)
      if (Convex(pos[(i + n - 1) % n], pos[i], pos[(i + 1) % n])) {
        first = i;
        break;
      }
    void **order = ctx->order;
    // The hook gets the ring reversed, starting at the first convex corner (corner 0 if there is
    // none). With n 4 and first 1 the order is 1, 0, 3, 2; adding n keeps the unsigned subtraction
    // from wrapping.
    for (uint32_t k = 0; k < n; k++)
      order[k] = pts[(first + n - k) % n];
    ctx->faceHook(ctx->user, n, order);
  }
  if (n == 3) {
    ctx->emit(ctx->user, IndexOf(pts[0]), IndexOf(pts[1]), IndexOf(pts[2]));
    return;
  }
  // idx is the ring of corners not yet cut, as positions in pts and pos, which themselves stay
  // unchanged.
  uint32_t *idx = ctx->indices, m = n;
  for (uint32_t i = 0; i < n; i++)
    idx[i] = i;
  while (m > 3) {
    double area = 0;
    uint32_t prev = idx[m - 1], i = 0;
    for (; i < m; i++) {
      uint32_t cur = idx[i], next = idx[(i + 1) % m];
      if (Convex(pos[prev], pos[cur], pos[next])) {
        int32_t ear = 1;
        for (uint32_t k = 0; k < m && ear; k++) {
          uint32_t w = idx[k];
          // Compared by point, not by ring position: a bridge end occurs twice in the ring, and
          // its second copy lies exactly on the ear's corner, where the inclusive test below would
          // reject the ear.
          if (pts[w] == pts[prev] || pts[w] == pts[cur] || pts[w] == pts[next])
            continue;
          // The sides are taken against the clockwise order, so a point inside is left of all
          // three, and one on the border counts as inside. For the ear (0,0), (0,1), (1,1) the
          // point (0.25, 0.75) gives 0.25, 0.5 and 0.25 and blocks it.
          if (Cross(pos[cur], pos[prev], pos[w]) >= 0 && Cross(pos[prev], pos[next], pos[w]) >= 0 &&
              Cross(pos[next], pos[cur], pos[w]) >= 0)
            ear = 0;
        }
        if (ear)
          break;
      }
      FVector A = {(float)pos[prev][0], (float)pos[prev][1],
                   ctx->depthInArea ? (float)pos[prev][2] : 0.0f};
      FVector B = {(float)pos[cur][0], (float)pos[cur][1],
                   ctx->depthInArea ? (float)pos[cur][2] : 0.0f};
      FVector C = {(float)pos[next][0], (float)pos[next][1],
                   ctx->depthInArea ? (float)pos[next][2] : 0.0f};
      // Summed over every corner when no ear is found, which is the only case that reads it: it
      // tells a flat rest from one with real area.
      area += AreaTriangleF(&A, &B, &C);
      prev = cur;
    }
    if (i == m) {
      if (area > 1e-08) {
        // failHeader is itself the format string and must take the axis and the flags in this
        // order.
        DBprintf(ctx->failHeader, axis->axis, (unsigned)axis->flags);
        for (uint32_t k = 0; k < m; k++)
          DBprintf("[%d] (%x) %f %f %f\n", (int)k, (unsigned)(uintptr_t)pts[k], pos[k][0],
                   pos[k][1], pos[k][2]);
        ctx->emit(ctx->user, IndexOf(pts[idx[1]]), IndexOf(pts[idx[2]]), IndexOf(pts[idx[0]]));
        return;
      }
      i = 0;  // degenerate rest: cut from corner 0
      prev = idx[m - 1];
    }
    uint32_t cur = idx[i], next = idx[(i + 1) % m];
    ctx->emit(ctx->user, IndexOf(pts[cur]), IndexOf(pts[next]), IndexOf(pts[prev]));
    // Closes the gap while keeping the ring's order: cutting i 1 from 0 1 2 3 4 leaves 0 2 3 4.
    // Cutting the last corner moves nothing.
    for (uint32_t k = i; k + 1 < m; k++)
      idx[k] = idx[k + 1];
    m--;
  }
  ctx->emit(ctx->user, IndexOf(pts[idx[1]]), IndexOf(pts[idx[2]]), IndexOf(pts[idx[0]]));
}

/* The signed turn from (cur - prev) to (next - cur) in degrees, 180 for near-reversals. */
double Turn(const double *prev, const double *cur, const double *next) {
  double ax = cur[0] - prev[0], ay = cur[1] - prev[1], bx = next[0] - cur[0], by = next[1] - cur[1];
  double a = XYAngle(ax * bx + ay * by, ax * by - ay * bx) * kDegrees;
  // A reversal may come out as -180 or 180. The negative value would look like the sharpest
  // clockwise turn and send the walk straight back along its edge; 180 makes it the last choice.
  return fabs(a) > 179.99 ? 180.0 : a;
}

int32_t OutlineTraceFaces(OutlineContext *ctx, const AxisTest *axis) {
  // A step uses up one direction bit, so their sum, taken before any is cleared, bounds a face. A
  // square with a square hole and one bridge gives 2 + 8 + 2 = 12 for a face of 10 steps.
  uint32_t maxv = 2;
  for (Edge *e = PVEdgeFirst(&ctx->edges); e; e = PVEdgeNext(e))
    maxv += Bits(e->flags);
  Grow(ctx, maxv);
  for (;;) {
    Edge *start = EdgeSingleDir(&ctx->edges);
    if (!start)
      return 1;
    uint32_t n = 1;
    ctx->stepEdges[0] = start;
    // The start edge has just one direction left, so its flags serve directly as the direction: 1
    // walks A to B, 2 walks B to A.
    ctx->stepDirs[0] = start->flags;
    for (;;) {
      Edge *last = ctx->stepEdges[n - 1];
      Vertex *cur = ctx->stepDirs[n - 1] == 1 ? last->B : last->A;
      Vertex *prev = ctx->stepDirs[n - 1] == 1 ? last->A : last->B;
      double pp[3], pc[3];
      ctx->coords(ctx->user, prev, pp);
      ctx->coords(ctx->user, cur, pc);
      Edge *chosen = NULL;
      uint32_t chosenDir = 0;
      double best = 0;
      for (Edge *f = EdgeFindVertexEdge(&ctx->edges, cur, 0, NULL); f;
           f = PVEdgeNext(f) ? EdgeFindVertexEdge(&ctx->edges, cur, 0, PVEdgeNext(f)) : NULL) {
        // The bit is inferred from the end where cur sits and not tested here, so the walk relies
        // on the search to return only edges that can leave cur.
        uint32_t dir = f->A == cur ? 1u : 2u;
        double pn[3];
        ctx->coords(ctx->user, dir == 1 ? f->B : f->A, pn);
        double a = Turn(pp, pc, pn);
        if (!chosen || a < best)
          chosen = f, chosenDir = dir, best = a;
      }
      // The face closes on the start edge, not the start point, because bridges can lead through
      // one point twice.
      if (!chosen || chosen == start)
        break;
      if (n >= maxv) {
        DBprintf("MESH_WINGING MAXV (%d) N (%d)\n", (int)maxv, (int)n);
        break;
      }
      ctx->stepEdges[n] = chosen;
      ctx->stepDirs[n] = chosenDir;
      n++;
    }
    for (uint32_t i = 0; i < n; i++) {
      Edge *e = ctx->stepEdges[i];
      ctx->points[i] = ctx->stepDirs[i] == 1 ? e->A : e->B;
      // Cleared only after the walk, since the start edge must stay findable to close the face. At
      // least the start edge's bit goes each time, so the outer loop ends.
      e->flags &= ~ctx->stepDirs[i];
    }
    // Rings of one or two steps enclose nothing; their bits are used up without output.
    if (n > 2)
      OutlineClipEars(ctx, axis, n, ctx->points);
  }
}

}  // namespace

int32_t OutlineTriangulate(OutlineContext *ctx, const AxisTest *axis, double tolerance) {
  EdgeRemoveNull(&ctx->edges);
  if (!PVEdgeFirst(&ctx->edges))
    return 1;
  EdgeRemoveExtra(&ctx->edges);
  if (ctx->loopMode)
    OutlineBridgeLoops(ctx, axis, tolerance);
  else
    OutlineBridgeComponents(ctx, axis, tolerance);
  return OutlineTraceFaces(ctx, axis);
}

// One free covers all six arrays, as they share a block. Its size is computed from capacity, which
// is then zeroed so that the next Grow allocates afresh.
void OutlineFreeArrays(OutlineContext *ctx) {
  FreeHeap(ctx->block, kEntryBytes * ctx->capacity);
  ctx->block = NULL, ctx->capacity = 0;
  ctx->points = ctx->order = NULL, ctx->stepEdges = NULL, ctx->stepDirs = ctx->indices = NULL;
  ctx->positions = NULL;
  OrdFree(&ctx->bridges);
}
