/*
** Spline patches and circle fills.
**
** A patch holds four sides (slot 0 bottom, 1 left, 2 top, 3 right), each a
** run of mesh points with a spline through their positions, and evaluates
** the inside as a Coons patch blended with the Hermite end weights.  Sides
** the caller leaves out are walked along the mesh border between the
** corners their neighbours fix, or copied from the opposite side by offset.
** A fill samples a grid of the patch, reusing the side points and making
** the interior points through a polygon edit context, and makes one polygon
** per cell.  The circle fill closes a ring of points with quads: directly
** for 4 and 6 points, otherwise through a patch over four arcs of the ring.
*/
#include <math.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/ease.h>
#include <brevik/heap.h>
#include <brevik/polytest.h>
#include <brevik/tempbuf.h>
#include <brevik/scratch.h>
#include <brevik/umath.h>

#include "mesh/meshint.h"
#include "pvedit/pveditint.h"
#include "pvmath/pvint.h"
#include "talmor/poly.h"
#include "talmor/pvmath.h"

namespace {

constexpr uint16_t kSideMark = 0x80;
constexpr uint16_t kBreakMark = 0x40;

void FreeSide(SplinePatchSide *side) {
  if (!side)
    return;
  OrdFree(&side->vertices);
  FreeHeap(side->positions, (size_t)side->count * 3 * sizeof(double));
  if (side->spline)
    SplineDestroy(side->spline);
  FreeHeap(side, sizeof *side);
}

void DestroyArm(void *p) { SplinePatchDestroy((SplinePatch *)p); }
void TempReleaseArm(void *p) { TempRelease(p); }
void EditDestroyArm(void *p) { PolEditDestroy((PolEdit *)p); }

/* A new side over count points (entries may be null), stored in its slot at once so that the
** patch's destruction frees it on every path. */
SplinePatchSide *NewSide(SplinePatchSide **slot, uint32_t count) {
  SplinePatchSide *side = (SplinePatchSide *)StdAlloc(sizeof *side);
  OrdInit(&side->vertices);
  *slot = side;
  side->positions = (double *)StdAlloc((size_t)count * 3 * sizeof(double));
  side->count = count;
  OrdSetMax(&side->vertices, count);
  side->vertices.count = count;
  return side;
}

/* Encodes the side's spline through its positions. */
void EncodeSide(SplinePatchSide *side) {
  side->spline = SplineEncodeV(side->positions, (int32_t)side->count);
  if (!side->spline)
    CkptRecover(KXe_OUTOFMEMORY);
}

/* A side from a list, forward or backward, its inner positions pulled towards the chord by s. */
void SideFromList(SplinePatchSide **slot, Mesh *mesh, const Ord *list, bool backward, double s) {
  uint32_t n = list->count;
  SplinePatchSide *side = NewSide(slot, n);
  for (uint32_t i = 0; i < n; i++) {
    Vertex *v = (Vertex *)list->elements[backward ? n - 1 - i : i];
    side->vertices.elements[i] = v;
    MeshVertexPos(mesh, v, side->positions + 3 * i);
  }
  if (s != 0.0 && n > 2) {
    const double *p0 = side->positions, *pn = side->positions + 3 * (n - 1);
    Vector a = {p0[0], p0[1], p0[2]}, b = {pn[0], pn[1], pn[2]};
    for (uint32_t i = 1; i + 1 < n; i++) {
      double *p = side->positions + 3 * i;
      Vector q = {p[0], p[1], p[2]};
      double tau = DistancePointLineSegment(&q, &a, &b, NULL);
      for (int k = 0; k < 3; k++) {
        double on = p0[k] + (pn[k] - p0[k]) * tau;
        p[k] += s * (on - p[k]);
      }
    }
  }
  EncodeSide(side);
}

bool Contains(const Ord *walk, const Vertex *v) {
  for (uint32_t i = 0; i < walk->count; i++)
    if (walk->elements[i] == v)
      return true;
  return false;
}

bool BorderEdge(Mesh *mesh, MeshEdgeTable *edges, Vertex *a, Vertex *b) {
  MeshEdge *e = MeshGetEdge(mesh, edges, a, b);
  return e && MeshEdgeIsBorder(mesh, e);
}

/*
** The border walk from a to b into walk: the first neighbour of a off the
** given sides across a border edge, then on along border edges; false when
** it repeats a point, finds no border edge or meets a point of fewer than
** three neighbours.
*/
bool BorderWalk(Mesh *mesh, MeshIC *ic, MeshEdgeTable *edges, Vertex *a, Vertex *b, Ord *walk) {
  uint32_t n = 0;
  Vertex **around = MeshICVertexList(ic, a, &n);
  if (n < 3)
    return false;
  Vertex *next = NULL;
  for (uint32_t i = 0; i < n && !next; i++)
    if (!(around[i]->hdr.marks & kSideMark) && BorderEdge(mesh, edges, a, around[i]))
      next = around[i];
  if (!next)
    return false;
  OrdAppend(walk, a);
  Vertex *previous = a, *current = next;
  for (;;) {
    if (Contains(walk, current))
      return false;
    OrdAppend(walk, current);
    if (current == b)
      return true;
    around = MeshICVertexList(ic, current, &n);
    if (n < 3)
      return false;
    next = NULL;
    for (uint32_t i = 0; i < n && !next; i++)
      if (around[i] != previous && BorderEdge(mesh, edges, current, around[i]))
        next = around[i];
    if (!next)
      return false;
    previous = current;
    current = next;
  }
}

const Ord *Given(const Ord *list) { return list && list->count ? list : NULL; }

void Start(const Ord *l, Mesh *mesh, double *out) {
  MeshVertexPos(mesh, (Vertex *)l->elements[0], out);
}
void End(const Ord *l, Mesh *mesh, double *out) {
  MeshVertexPos(mesh, (Vertex *)l->elements[l->count - 1], out);
}

/* out = p + (q - r). */
void Parallelogram(double *out, const double *p, const double *q, const double *r) {
  for (int k = 0; k < 3; k++)
    out[k] = p[k] + (q[k] - r[k]);
}

/* A side made from the opposite one, each position moved by d0 + (d1 - d0) i / (n - 1). */
void OffsetSide(SplinePatchSide **slot, const SplinePatchSide *from, const double *d0,
                const double *d1) {
  uint32_t n = from->count;
  SplinePatchSide *side = NewSide(slot, n);
  for (uint32_t i = 0; i < n; i++) {
    double f = n > 1 ? (double)i / (double)(n - 1) : 0.0;
    for (int k = 0; k < 3; k++)
      side->positions[3 * i + k] = from->positions[3 * i + k] + d0[k] + (d1[k] - d0[k]) * f;
    side->vertices.elements[i] = NULL;
  }
  EncodeSide(side);
}

void Diff(double *out, const double *a, const double *b) {
  for (int k = 0; k < 3; k++)
    out[k] = a[k] - b[k];
}

/* The patch's creation inside the caller's frame (raises). */
SplinePatch *Build(Mesh *mesh, const Ord *c[4], double straighten) {
  SplinePatch *patch = (SplinePatch *)StdAlloc(sizeof *patch);
  CkptArm1(0, DestroyArm, patch);
  MeshIC *ic = MeshICValidate(mesh);
  MeshEdgeTable *edges = MeshEdgesValidate(mesh);
  MeshMarkVrts(mesh, 0, (uint32_t)kSideMark << 16, NULL, NULL, NULL);
  for (int s = 0; s < 4; s++)
    if (c[s])
      for (uint32_t i = 0; i < c[s]->count; i++)
        MeshMarkVertex((Vertex *)c[s]->elements[i], kSideMark);
  /* Slot 0 = c0, slot 3 = c1 forward; slot 2 = c2, slot 1 = c3 backward. */
  static const int kListOfSlot[4] = {0, 3, 2, 1};
  for (int slot = 0; slot < 4; slot++)
    if (c[kListOfSlot[slot]])
      SideFromList(&patch->sides[slot], mesh, c[kListOfSlot[slot]], slot == 1 || slot == 2,
                   straighten);
  /* Border walks: (slot, the list giving a, a at its end?, the list giving b, b at its end?). */
  static const struct {
    int slot, la, lb;
    bool aEnd, bEnd;
  } kWalks[4] = {{0, 3, 1, true, false}, {1, 0, 2, false, true}, {2, 3, 1, false, true},
                 {3, 0, 2, true, false}};
  for (const auto &w : kWalks) {
    if (patch->sides[w.slot] || !c[w.la] || !c[w.lb])
      continue;
    const Ord *la = c[w.la], *lb = c[w.lb];
    Vertex *a = (Vertex *)la->elements[w.aEnd ? la->count - 1 : 0];
    Vertex *b = (Vertex *)lb->elements[w.bEnd ? lb->count - 1 : 0];
    Ord walk;
    OrdInit(&walk);
    if (CKPT_BEGIN()) {
      OrdFree(&walk);
      CkptPropagate();
      return NULL;
    }
    if (BorderWalk(mesh, ic, edges, a, b, &walk))
      SideFromList(&patch->sides[w.slot], mesh, &walk, false, 0.0);
    CkptEnd();
    OrdFree(&walk);
  }
  SplinePatchSide **sd = patch->sides;
  double end[4][2][3];  // start and end positions of the given lists
  for (int s = 0; s < 4; s++)
    if (c[s]) {
      Start(c[s], mesh, end[s][0]);
      End(c[s], mesh, end[s][1]);
    }
  /* Corners from the slots, else the parallelogram of the given lists. */
  struct {
    double *out;
    int slotA;
    double tA;
    int slotB;
    double tB;
    int p, q;  // the parallelogram: start(list p) + (end(list q) - start(list q))
  } corners[4] = {{patch->p00, 0, 0.0, 1, 0.0, 1, 2},
                  {patch->p10, 0, 1.0, 3, 0.0, 2, 3},
                  {patch->p01, 2, 0.0, 1, 1.0, 0, 1},
                  {patch->p11, 2, 1.0, 3, 1.0, 3, 0}};
  for (auto &k : corners) {
    if (sd[k.slotA])
      SplineEval0(sd[k.slotA]->spline, k.tA, k.out);
    else if (sd[k.slotB])
      SplineEval0(sd[k.slotB]->spline, k.tB, k.out);
    else if (c[k.p] && c[k.q])
      Parallelogram(k.out, end[k.p][0], end[k.q][1], end[k.q][0]);
  }
  double d0[3], d1[3];
  if (!sd[0] && sd[2]) {
    Diff(d0, patch->p00, patch->p01), Diff(d1, patch->p10, patch->p11);
    OffsetSide(&sd[0], sd[2], d0, d1);
  }
  if (!sd[1] && sd[3]) {
    Diff(d0, patch->p00, patch->p10), Diff(d1, patch->p01, patch->p11);
    OffsetSide(&sd[1], sd[3], d0, d1);
  }
  if (!sd[2] && sd[0]) {
    Diff(d0, patch->p01, patch->p00), Diff(d1, patch->p11, patch->p10);
    OffsetSide(&sd[2], sd[0], d0, d1);
  }
  if (!sd[3] && sd[1]) {
    Diff(d0, patch->p10, patch->p00), Diff(d1, patch->p11, patch->p01);
    OffsetSide(&sd[3], sd[1], d0, d1);
  }
  Hermite(0.0, patch->uWeights);
  Hermite(0.0, patch->vWeights);
  patch->cachedU = patch->cachedV = 0.0f;
  return patch;
}

Vertex *SideVertex(const SplinePatchSide *side, uint32_t index) {
  return side && index < side->vertices.count ? (Vertex *)side->vertices.elements[index] : NULL;
}

struct Fill {
  SplinePatch *patch;
  PolEdit *edit;
  Mesh *base;
  MeshEdgeTable *edges;
  Polygon *prototype;
  PolyType *type;
  int32_t winding;
  SplinePatchPolygonFunc callback;
  void *data;
  SplinePatchPosFunc position;
  void *positionData;
  uint32_t count;
};

int32_t WritePosition(void *data, VPos *, Vertex *, Vertex *, double, double *out) {
  memcpy(out, data, 3 * sizeof(double));
  return 1;
}

Vertex *Sample(Fill *f, uint32_t i, uint32_t j, double u, double v) {
  double pos[3], adjusted[3];
  Vertex *boundary = SplinePatchEval0(f->patch, u, v, pos);
  if (boundary)
    return boundary;
  if (f->position && f->position(f->positionData, u, v, pos, adjusted))
    memcpy(pos, adjusted, sizeof pos);
  SplinePatchSide **sd = f->patch->sides;
  Vertex *l = SideVertex(sd[1], j), *r = SideVertex(sd[3], j);
  if (l && r)
    return PolEditAddMidVertex(f->edit, l, r, u, WritePosition, pos);
  Vertex *b = SideVertex(sd[0], i), *t = SideVertex(sd[2], i);
  if (b && t)
    return PolEditAddMidVertex(f->edit, b, t, v, WritePosition, pos);
  return PolEditNewVertex(f->edit, pos);
}

void Cell(Fill *f, Vertex *a, Vertex *b, Vertex *c, Vertex *d) {
  Vertex *list[4];
  uint32_t n = 0;
  Vertex *in[4] = {a, b, c, d};
  for (Vertex *v : in) {
    bool taken = false;
    for (uint32_t k = 0; k < n; k++)
      taken = taken || list[k] == v;
    if (!taken)
      list[n++] = v;
  }
  if (n < 3)
    return;
  auto own = [f](Vertex *v) { return v->hdr.mesh == f->base; };
  Vertex *x = NULL, *y = NULL;
  if (own(a) && own(b))
    x = a, y = b;
  else if (own(b)) {
    if (own(c))
      x = b, y = c;
  } else if (own(c) && own(d))
    x = c, y = d;
  else if (!own(c) && own(d) && own(a))
    x = d, y = a;
  if (x) {
    MeshEdge *e = MeshGetEdge(f->base, f->edges, x, y);
    if (e)
      f->prototype = MeshEdgePolyByIndex(f->base, e, 0);
  }
  Polygon *p = PolEditNewPolygonOfType(f->edit, f->prototype, n, list, f->winding, f->type);
  if (!p)
    return;
  if (f->callback)
    f->callback(p, f->data);
  f->count++;
}

/* The fill inside the caller's frame (raises). */
void RunFill(Fill *f, Mesh *mesh) {
  f->edit = PolEditCreate();
  if (!f->edit)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptArm1(1, EditDestroyArm, f->edit);
  f->base = MeshInstRoot(mesh);
  PolEditSetMesh(f->edit, mesh, f->base);
  PolEditSetSearch(f->edit, 1, DTolerance(0.0));
  MeshICValidate(f->base);
  f->edges = MeshEdgesValidate(f->base);
  uint32_t nu = f->patch->sides[0]->count, nv = f->patch->sides[1]->count;
  if (nu < 1 || nv < 1)
    return;
  Vertex **rows = (Vertex **)StdAlloc((size_t)nu * 2 * sizeof(Vertex *));
  CkptArm2PS(1, StdFreeArm, rows, (size_t)nu * 2 * sizeof(Vertex *));
  Vertex **below = rows, **row = rows + nu;
  auto param = [](uint32_t i, uint32_t n) { return n > 1 ? (double)i / (double)(n - 1) : 0.0; };
  for (uint32_t i = 0; i < nu; i++)
    below[i] = Sample(f, i, 0, param(i, nu), 0.0);
  for (uint32_t j = 1; j < nv; j++) {
    double v = param(j, nv);
    for (uint32_t i = 0; i < nu; i++)
      row[i] = Sample(f, i, j, param(i, nu), v);
    for (uint32_t i = 0; i + 1 < nu; i++)
      Cell(f, row[i], row[i + 1], below[i + 1], below[i]);
    Vertex **swap = below;
    below = row, row = swap;
  }
}

/* Appends a polygon to the circle fill's output list. */
void AppendPolygon(Polygon *p, void *list) { OrdAppend((Ord *)list, p); }

}  // namespace

/*
** SplinePatchCreateStraight: takes (mesh, c0..c3, straightening factor).
** Runs in a checkpoint frame: out of memory (0x80000002) frees what was
** made and passes to the caller's frame; null then and for the refusals
** SplinePatchCreate lists.
*/
SplinePatch *SplinePatchCreateStraight(Mesh *mesh, Ord *c0, Ord *c1, Ord *c2, Ord *c3,
                                       double straighten) {
  const Ord *c[4] = {Given(c0), Given(c1), Given(c2), Given(c3)};
  int sides = 0;
  for (const Ord *l : c)
    sides += l && l->count > 1;
  if (!mesh || sides < 2)
    return NULL;
  if ((c[0] && c[2] && c[0]->count != c[2]->count) || (c[1] && c[3] && c[1]->count != c[3]->count))
    return NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  SplinePatch *patch = Build(mesh, c, straighten);
  bool complete = true;
  for (SplinePatchSide *s : patch->sides)
    complete = complete && s;
  CkptEnd();
  if (!complete) {
    /* A side with neither neighbours to walk between nor an opposite: nothing to evaluate. */
    SplinePatchDestroy(patch);
    return NULL;
  }
  return patch;
}

/*
** SplinePatchCreate: takes (mesh, c0, c1, c2, c3); the patch of the sides
** without straightening, or null (see the header).  Arms nothing in the
** caller's frame; out of memory passes 0x80000002 to it.
*/
SplinePatch *SplinePatchCreate(Mesh *mesh, Ord *c0, Ord *c1, Ord *c2, Ord *c3) {
  return SplinePatchCreateStraight(mesh, c0, c1, c2, c3, 0.0);
}

/* SplinePatchDestroy: takes a patch or null; frees its sides and the record. */
void SplinePatchDestroy(SplinePatch *patch) {
  if (!patch)
    return;
  for (SplinePatchSide *s : patch->sides)
    FreeSide(s);
  FreeHeap(patch, sizeof *patch);
}

/*
** SplinePatchEval0: takes (patch, u, v, out); a side point at (u, v) on the
** boundary (out untouched), else null with the patch position in out.
** Changes only the weight caches; raises nothing.
*/
Vertex *SplinePatchEval0(SplinePatch *patch, double u, double v, double *out) {
  SplinePatchSide **sd = patch->sides;
  auto at = [](const SplinePatchSide *s, double t) -> Vertex * {
    if (!s || !s->count)
      return NULL;
    return SideVertex(s, (uint32_t)floor((double)(s->count - 1) * t + 0.5));
  };
  Vertex *hit = NULL;
  if (u == 0.0 && (hit = at(sd[1], v)))
    return hit;
  if (u == 1.0 && (hit = at(sd[3], v)))
    return hit;
  if (v == 0.0 && (hit = at(sd[0], u)))
    return hit;
  if (v == 1.0 && (hit = at(sd[2], u)))
    return hit;
  if (u != (double)patch->cachedU) {
    patch->cachedU = (float)u;
    Hermite(u, patch->uWeights);
  }
  if (v != (double)patch->cachedV) {
    patch->cachedV = (float)v;
    Hermite(v, patch->vWeights);
  }
  const double *wu = patch->uWeights, *wv = patch->vWeights;
  double B[3] = {0, 0, 0}, T[3] = {0, 0, 0}, L[3] = {0, 0, 0}, R[3] = {0, 0, 0};
  if (sd[0])
    SplineEval0(sd[0]->spline, u, B);
  if (sd[2])
    SplineEval0(sd[2]->spline, u, T);
  if (sd[1])
    SplineEval0(sd[1]->spline, v, L);
  if (sd[3])
    SplineEval0(sd[3]->spline, v, R);
  for (int k = 0; k < 3; k++) {
    double l = L[k] - wv[0] * patch->p00[k] - wv[1] * patch->p01[k];
    double r = R[k] - wv[0] * patch->p10[k] - wv[1] * patch->p11[k];
    double across = sd[3] ? wu[0] * l + wu[1] * r : (1.0 - u) * l;
    out[k] = across + wv[0] * B[k] + wv[1] * T[k];
  }
  return NULL;
}

/*
** SplinePatchFill: takes (patch, mesh, winding, type, polygon callback,
** its data, position callback, its data); the number of polygons made.
** Runs in a checkpoint frame: a failure ends the fill (what was made stays,
** the edit context and row buffers are freed) and gives 0.  Arms nothing.
*/
uint32_t SplinePatchFill(SplinePatch *patch, Mesh *mesh, int32_t winding, PolyType *type,
                         SplinePatchPolygonFunc callback, void *data,
                         SplinePatchPosFunc position, void *positionData) {
  if (!patch || !mesh)
    return 0;
  Fill f;
  memset(&f, 0, sizeof f);
  f.patch = patch, f.type = type, f.winding = winding;
  f.callback = callback, f.data = data, f.position = position, f.positionData = positionData;
  if (CKPT_BEGIN()) {
    KxResult code;
    CkptSuckCode(&code);
    return 0;
  }
  RunFill(&f, mesh);
  CkptEnd();
  return f.count;
}

/*
** SplinePatchFillQuads: takes (patch, mesh, winding, polygon type,
** callback or null, its data); fills the patch's grid with polygons (see
** the header).  The count; 0 when the fill failed.  Raises nothing.
*/
uint32_t SplinePatchFillQuads(SplinePatch *patch, Mesh *mesh, int32_t winding, PolyType *type,
                              SplinePatchPolygonFunc callback, void *data) {
  return SplinePatchFill(patch, mesh, winding, type, callback, data, NULL, NULL);
}

namespace {

/* The corner detector of the boundary split. */
struct Splitter {
  Ord list;
  int32_t corners;
  int32_t length[4];
  uint32_t index[4];
  SplinePatchCornerFunc corner;
  void *data;
  MeshIC *ic;
  Vertex *openStart;
};

void Feed(Splitter *s, Vertex *v, bool openEnd) {
  if (!openEnd) {
    bool isCorner;
    if (s->corner)
      isCorner = s->corner(v, s->data) != 0;
    else {
      uint32_t n = 0;
      MeshICPolygonList(s->ic, v, &n);
      isCorner = n > 2 || v == s->openStart;
    }
    if (isCorner) {
      MeshMarkVertex(v, kSideMark);
      if (s->corners < 4)
        s->index[s->corners] = s->list.count;
      s->corners++;
    }
    /* Before the first corner the points belong to the last side, which wraps round. */
    if (s->corners <= 4)
      s->length[(s->corners + 3) % 4]++;
  }
  OrdAppend(&s->list, v);
}

/* Appends count points of the split list from index first on (modulo its count). */
void Take(Ord *out, const Ord *list, uint32_t first, uint32_t count) {
  for (uint32_t k = 0; k < count; k++)
    OrdAppend(out, list->elements[(first + k) % list->count]);
}

void SplitRun(Mesh *mesh, EList *edges, Ord *c[4], Splitter *s, int32_t *result) {
  s->ic = MeshICValidate(mesh);
  Edge *first = (Edge *)edges->head, *last = (Edge *)edges->tailPred;
  bool closed = first->A == last->B;
  s->openStart = closed ? NULL : first->A;
  for (ENode *n = edges->head; n->succ; n = n->succ) {
    Edge *e = (Edge *)n;
    MeshMarkVertex(e->A, ((uint32_t)(kSideMark | kBreakMark)) << 16);
    MeshMarkVertex(e->B, ((uint32_t)(kSideMark | kBreakMark)) << 16);
  }
  for (ENode *n = edges->head; n->succ && n->succ->succ; n = n->succ) {
    Edge *e = (Edge *)n, *next = (Edge *)n->succ;
    if (e->B != next->A)
      MeshMarkVertex(e->B, kBreakMark);
  }
  int breaks = 0;
  for (ENode *n = edges->head; n->succ; n = n->succ) {
    Edge *e = (Edge *)n;
    Feed(s, e->A, false);
    if (e->B->hdr.marks & kBreakMark) {
      OrdAppend(&s->list, e->B);
      breaks++;
    }
  }
  if (!closed)
    Feed(s, last->B, true);
  const Ord *l = &s->list;
  uint32_t n = l->count;
  if (!closed) {
    if (s->corners == 3 && s->length[0] == s->length[2]) {
      for (int k = 0; k < 3; k++)
        Take(c[k], l, s->index[k], (uint32_t)s->length[k] + 1);
    } else if (s->corners == 2) {
      Take(c[0], l, s->index[0], (uint32_t)s->length[0] + 1);
      Take(breaks ? c[2] : c[1], l, s->index[1], (uint32_t)s->length[1] + 1);
    }
  } else if (s->corners == 0) {
    if (n % 4 == 0) {
      uint32_t m = n / 4;
      for (uint32_t k = 0; k < 4; k++)
        Take(c[k], l, k * m, m + 1);
    } else if (n % 2 == 0) {
      uint32_t m = n / 4;
      Take(c[0], l, 0, m + 2);
      Take(c[1], l, m + 1, m + 1);
      Take(c[2], l, 2 * m + 1, m + 2);
      Take(c[3], l, 3 * m + 2, m + 1);
    }
  } else if (s->corners == 4 && s->length[0] == s->length[2] && s->length[1] == s->length[3]) {
    for (int k = 0; k < 4; k++)
      Take(c[k], l, s->index[k], (uint32_t)s->length[k] + 1);
  }
  *result = c[0]->count > 0;
}

}  // namespace

/*
** SplinePatchSplitBounds: takes (mesh, edge list, c0..c3, corner callback
** or null, its data); fills the four lists (emptied first) with the sides
** of the chain; 1 when c0 received points, else 0.  Runs in a checkpoint
** frame: out of memory passes 0x80000002 to the caller's frame (0).
*/
int32_t SplinePatchSplitBounds(Mesh *mesh, EList *edges, Ord *c0, Ord *c1, Ord *c2, Ord *c3,
                               SplinePatchCornerFunc corner, void *data) {
  if (!mesh || !edges || EListCount(edges) < 4 || !c0 || !c1 || !c2 || !c3)
    return 0;
  Ord *c[4] = {c0, c1, c2, c3};
  for (Ord *o : c)
    o->count = 0;
  Splitter s;
  memset(&s, 0, sizeof s);
  OrdInit(&s.list);
  s.corner = corner, s.data = data;
  int32_t result = 0;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  CkptArm1(1, [](void *p) { OrdFree((Ord *)p); }, &s.list);
  SplitRun(mesh, edges, c, &s, &result);
  CkptEnd();
  return result;
}

namespace {

struct Circle {
  Mesh *mesh;
  PolyType *type;
  int32_t winding;
  uint32_t n;
  double radius;
  int32_t axis;
  uint32_t flags;
  const double *centre;
  Vertex *const *boundary;
  Ord *polygons;
  SplinePatchPosFunc position;
  void *data;
  Ord side[4];  // the patch's sides, freed when the caller's frame ends
};

/* The circle fill inside the caller's frame (raises). */
void RunCircle(Circle *c) {
  Mesh *mesh = c->mesh;
  PolyType *type = c->type;
  uint32_t n = c->n;
  int32_t winding = c->winding;
  Ord *polygons = c->polygons;
  Vertex **ring = (Vertex **)TempAcquire((size_t)n * sizeof(Vertex *));
  CkptArm1(1, TempReleaseArm, ring);
  Vertex **fill = (Vertex **)TempAcquire((size_t)n * sizeof(Vertex *));
  CkptArm1(1, TempReleaseArm, fill);
  uint32_t s = n / 8;
  if (c->boundary) {
    for (uint32_t i = 0; i < n; i++)
      ring[i] = c->boundary[(s + i) % n];
  } else {
    AxisTest at;
    AxisTestSet(&at, c->axis < 0 || c->axis > 2 ? 2 : c->axis);
    for (uint32_t i = 0; i < n; i++) {
      double theta = (double)i * (2.0 * M_PI / (double)n);
      Vector p;
      AxisTestFromPlane(&at, &p, c->radius * cos(theta), c->radius * sin(theta), 0.0);
      double xyz[3] = {p.x, p.y, p.z};
      Vertex *v = MeshNewVertex(mesh, xyz);
      if (!v)
        CkptRecover(KXe_OUTOFMEMORY);
      MeshMarkVertex(v, POLEDIT_MARK_MADE);
      ring[(s + i) % n] = v;
    }
  }
  if (c->flags & 1) {
    const double kInset = 5.654866776461628;  // 1.8 pi
    double d = fmin(0.5 * c->radius, kInset / (double)n);
    for (uint32_t i = 0; i < n; i++) {
      double p[3], q[3];
      MeshVertexPos(mesh, ring[i], p);
      Vector to = {c->centre[0] - p[0], c->centre[1] - p[1], c->centre[2] - p[2]};
      VNormalize(&to);
      q[0] = p[0] + d * to.x, q[1] = p[1] + d * to.y, q[2] = p[2] + d * to.z;
      fill[i] = MeshNewVertex(mesh, q);
      if (!fill[i])
        CkptRecover(KXe_OUTOFMEMORY);
      MeshMarkVertex(fill[i], POLEDIT_MARK_MADE);
    }
    for (uint32_t i = 0; i < n; i++) {
      Vertex *q[4] = {ring[i], fill[i], fill[(i + 1) % n], ring[(i + 1) % n]};
      OrdAppend(polygons, MeshNewPolygon(mesh, type, 4, q, winding));
    }
  } else {
    memcpy(fill, ring, (size_t)n * sizeof(Vertex *));
  }
  int32_t against = winding ? 0 : 1;
  if (n == 4) {
    OrdAppend(polygons, MeshNewPolygon(mesh, type, 4, fill, against));
    return;
  }
  if (n == 6) {
    Vertex *q0[4] = {fill[0], fill[1], fill[2], fill[3]};
    Vertex *q1[4] = {fill[3], fill[4], fill[5], fill[0]};
    OrdAppend(polygons, MeshNewPolygon(mesh, type, 4, q0, against));
    OrdAppend(polygons, MeshNewPolygon(mesh, type, 4, q1, against));
    return;
  }
  /* Side starts and lengths (in segments) round the ring. */
  uint32_t start[4], length[4];
  uint32_t m = n / 4;
  if (n % 4 == 0) {
    for (uint32_t k = 0; k < 4; k++)
      start[k] = k * m, length[k] = m;
  } else if (n % 4 == 3) {
    uint32_t mm = (n + 1) / 4;
    for (uint32_t k = 0; k < 4; k++)
      start[k] = k * mm, length[k] = mm;
  } else {
    start[0] = 0, length[0] = m + 1;
    start[1] = m + 1, length[1] = m;
    start[2] = 2 * m + 1, length[2] = m + 1;
    start[3] = 3 * m + 2, length[3] = m;
  }
  for (Ord &o : c->side)
    CkptArm1(1, [](void *p) { OrdFree((Ord *)p); }, &o);
  for (int k = 0; k < 4; k++)
    for (uint32_t i = 0; i <= length[k]; i++)
      OrdAppend(&c->side[k], fill[(start[k] + i) % n]);
  SplinePatch *patch = SplinePatchCreateStraight(mesh, &c->side[0], &c->side[1], &c->side[2],
                                                 &c->side[3], 0.25);
  if (!patch)
    return;  // the patch fill fails alone (not found); the band stays
  CkptArm1(1, DestroyArm, patch);
  SplinePatchFill(patch, mesh, winding, type, AppendPolygon, polygons, c->position, c->data);
}

}  // namespace

/*
** MeshFillCircleWithQuads: see the header.  Runs in a checkpoint frame:
** every failure (and a patch that cannot be built or fills nothing) ends
** the fill with the working arrays released; the result is then the number
** of polygons in the list.  Raises nothing.
*/
uint32_t MeshFillCircleWithQuads(Mesh *mesh, PolyType *type, int32_t winding, uint32_t n,
                                 double radius, int32_t axis, uint32_t flags,
                                 const double *centre, Vertex *const *boundary, Ord *polygons,
                                 SplinePatchPosFunc position, void *data) {
  if (!polygons)
    return 0;
  polygons->count = 0;  // the caller's storage is kept: emptied, not dropped
  if (n < 4 || !mesh || ((flags & 1) && !centre))
    return 0;
  Circle c;
  memset(&c, 0, sizeof c);
  c.mesh = mesh, c.type = type ? type : PolyTypeCodeLookup(POLEDIT_FACE), c.winding = winding;
  c.n = n, c.radius = radius, c.axis = axis, c.flags = flags, c.centre = centre;
  c.boundary = boundary, c.polygons = polygons, c.position = position, c.data = data;
  for (Ord &o : c.side)
    OrdInit(&o);
  if (CKPT_BEGIN()) {
    KxResult code;
    CkptSuckCode(&code);
    return polygons->count;
  }
  RunCircle(&c);
  CkptEnd();
  return polygons->count;
}
