/*
** The solid drill: target polygons are cut where operand surfaces pass
** through their planes (a polygon slice per target polygon, driven by the
** line knife between the operand polygon's plane crossings), and each
** piece is kept, dropped or given a material by whether a ray from it
** crosses the operands an odd number of times.  The boolean modes cut the
** operands by a snapshot of the target as well and copy their remaining
** polygons into the target.
**
** One execution runs on the caller's thread; the cutting switches the
** process-wide symmetry off for its duration and restores it in every case.
*/
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <brevik/axistest.h>
#include <brevik/bboxops.h>
#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/heap.h>
#include <brevik/umath.h>

#include "mesh/meshint.h"
#include "pvedit/pveditint.h"
#include "pvmath/pvint.h"
#include "talmor/imesh.h"
#include "talmor/poly.h"
#include "talmor/proc.h"
#include "talmor/pvmath.h"
#include "talmor/pvtools.h"
#include "talmor/tpipe.h"

#include <brevik/undo.h>

namespace {

const uint32_t kSurfaceTypes[] = {POLYTYPE_FACE_CODE, POLYTYPE_SUBD_CODE,
                                  POLYTYPE_CODE('P', 'S', 'U', 'B'), 0};

const uint32_t kMarkSelect = 0x10, kMarkCut = 0x20, kMarkDriver = 0x40, kMarkDelete = 0x80;

/* The lists of the drill's element group, in the order they are made. */
enum { kListIntersecting = 0, kListGeometry = 1, kListDriver = 2, kListStencil = 3 };

/* A mark-mode test: all low bits set, no high bit set. */
bool MarkTest(uint32_t marks, uint32_t mode) {
  uint32_t set = mode & 0xFFFFu, clear = mode >> 16;
  return (marks & set) == set && !(marks & clear);
}

bool SurfaceType(Polygon *p) {
  for (const uint32_t *t = kSurfaceTypes; *t; t++)
    if (p->type->code == *t)
      return true;
  return false;
}

bool Dead(Polygon *p) { return (p->hdr.flags & MESH_ELT_DELETED) != 0; }

void Pos(Mesh *m, Vertex *v, double *out) {
  const float *p = MeshVertexPosV(m, v);
  out[0] = p ? p[0] : 0, out[1] = p ? p[1] : 0, out[2] = p ? p[2] : 0;
}

/* A position of a query's mesh: from its point-position data when it has them. */
void QueryPos(const struct SolidDrillMeshQuery *q, Mesh *m, Vertex *v, double *out) {
  const float *p = q && q->positions ? MeshPPosition(q->positions, v) : NULL;
  if (!p) {
    Pos(m, v, out);
    return;
  }
  out[0] = p[0], out[1] = p[1], out[2] = p[2];
}

/* Collects the live polygons of the surface types that pass a mark mode. */
int32_t CollectVisit(Polygon *p, void *ord, void *mode) {
  if (SurfaceType(p) && MarkTest(p->hdr.marks, (uint32_t)(uintptr_t)mode))
    OrdAppend((Ord *)ord, p);
  return 0;
}

void Collect(Mesh *mesh, uint32_t mode, Ord *out) {
  out->count = 0;
  MeshEnumeratePols(mesh, 0, NULL, CollectVisit, out, (void *)(uintptr_t)mode, NULL);
}

void FreeOrdArm(void *p) { OrdFree((Ord *)p); }
void RestoreSymArm(int32_t on) { SymSetActive((uint32_t)on); }

/* The monitor's slot 3 (total steps) or 4 (one step); a negative answer is raised. */
void MonitorCall(XObject monitor, int slot, uint32_t value) {
  if (!monitor)
    return;
  typedef KxResult (*Step)(XObject, uint32_t);
  KxResult r = XCOM_METHOD(monitor, slot, Step)(monitor, value);
  if (r < 0)
    CkptRecover(r);
}

/*
** The whole box of a query's mesh (minimum, then maximum): from its box
** tree, else from the box of its points kept with its cached meta-data;
** 0 when it has neither.
*/
int QueryBox(const SolidDrillMeshQuery *q, float *box) {
  if (q->tree) {
    const float *b = PolyTreeMeshBBox(q->tree, NULL);
    if (b)
      memcpy(box, b, 6 * sizeof(float));
    return b != NULL;
  }
  const BBox *b = q->octree ? MeshBBGroupAVBBox(q->mesh) : NULL;
  for (int c = 0; b && c < 3; c++)
    box[c] = (float)b->minimum[c], box[3 + c] = (float)b->maximum[c];
  return b != NULL;
}

/* ---- The inside test ---- */

struct InsideWalk {
  SolidDrillRay *ray;
  const double *x;
};

int32_t InsideNode(void *data, const float *mn, const float *mx) {
  InsideWalk *w = (InsideWalk *)data;
  int u = w->ray->axis.uAxis, v = w->ray->axis.vAxis;
  return w->x[u] >= mn[u] && w->x[u] <= mx[u] && w->x[v] >= mn[v] && w->x[v] <= mx[v];
}

int32_t InsideVisit(void *data, void *meshp, Polygon *q, void *item) {
  (void)item;
  InsideWalk *w = (InsideWalk *)data;
  SolidDrillRay *r = w->ray;
  Mesh *mesh = (Mesh *)meshp;
  if (!MarkTest(q->hdr.marks, r->operandMarkMode) || q->vertexCount < 3)
    return 0;
  SolidDrillMeshQuery *o = r->current;
  const float *box = o->tree ? PolyTreePolygonBBox(o->tree, q, NULL) : MeshBBGet(o->octree, q);
  int u = r->axis.uAxis, v = r->axis.vAxis, a = r->axis.axis;
  const double *x = w->x;
  if (!box || x[u] < box[u] || x[u] > box[3 + u] || x[v] < box[v] || x[v] > box[3 + v])
    return 0;
  uint32_t crossings = 0;
  double prev[3];
  QueryPos(r->current, mesh, q->vertices[q->vertexCount - 1], prev);
  for (uint32_t i = 0; i < q->vertexCount; i++) {
    double cur[3];
    QueryPos(r->current, mesh, q->vertices[i], cur);
    if ((cur[v] < x[v]) != (prev[v] < x[v])) {
      double cu = cur[u] + (prev[u] - cur[u]) * (x[v] - cur[v]) / (prev[v] - cur[v]);
      if (cu > x[u])
        crossings++;
    }
    memcpy(prev, cur, sizeof prev);
  }
  if (!(crossings & 1))
    return 0;
  const float *fn = o->tree ? PolyTreePolygonNormal(o->tree, q) : MeshPolyGeoNormal(o->normals, q);
  if (!fn)
    return 0;
  double n[3] = {fn[0], fn[1], fn[2]}, p0[3], hit[3];
  QueryPos(r->current, mesh, q->vertices[0], p0);
  if (!AxisProjectVertex(&r->axis, n, p0, x, hit))
    return 0;
  if (x[a] < hit[a])
    r->count++;
  return 0;
}

/* The octree walk's forms of the node test and the visit (both layers: every polygon counts). */
int32_t InsideOTNode(void *data, const float *mn, const float *mx) { return InsideNode(data, mn, mx); }
int32_t InsideOTVisit(void *data, Polygon *q) {
  InsideVisit(data, ((InsideWalk *)data)->ray->current->mesh, q, NULL);
  return 1;
}

/* 1 when the point lies inside one of the operands (an odd count of hits along the ray). */
int InsideTest(SolidDrillRay *r, const double *x) {
  if (!r->hasAxis)
    return 0;
  for (uint32_t i = 0; i < r->operands->count; i++) {
    r->current = (SolidDrillMeshQuery *)r->operands->elements[i];
    r->count = 0;
    r->origin = x;
    InsideWalk w = {r, x};
    if (r->current->tree) {
      KxResult code = PolyTreeEnumerate(r->current->tree, NULL, InsideNode, InsideVisit, &w);
      if (code)
        CkptRecover(code);
    } else {
      MeshOTEnumerate(r->current->octree, 3, NULL, InsideOTNode, InsideOTVisit, &w);
    }
    if (r->count & 1)
      return 1;
  }
  return 0;
}

/* The ray's axis: the longest extent of the operands' united boxes (scratch: a list). */
void RaySetup(SolidDrillPass *ps, Ord *scratch) {
  SolidDrillRay *r = &ps->ray;
  r->hasAxis = 0;
  Ord &polys = *scratch;
  for (uint32_t i = 0; i < ps->operands->count; i++) {
    SolidDrillMeshQuery *q = (SolidDrillMeshQuery *)ps->operands->elements[i];
    float box[6];
    int have = 0;
    if (ps->operandMarkMode) {
      Collect(q->mesh, ps->operandMarkMode, &polys);
      for (uint32_t k = 0; k < polys.count; k++) {
        Polygon *p = (Polygon *)polys.elements[k];
        for (uint32_t j = 0; j < p->vertexCount; j++) {
          double x[3];
          Pos(q->mesh, p->vertices[j], x);
          for (int c = 0; c < 3; c++) {
            if (!have || x[c] < box[c])
              box[c] = (float)x[c];
            if (!have || x[c] > box[3 + c])
              box[3 + c] = (float)x[c];
          }
          have = 1;
        }
      }
    } else {
      have = QueryBox(q, box);
    }
    if (!have)
      continue;
    for (int c = 0; c < 3; c++) {
      if (!r->hasAxis || box[c] < r->box[c])
        r->box[c] = box[c];
      if (!r->hasAxis || box[3 + c] > r->box[3 + c])
        r->box[3 + c] = box[3 + c];
    }
    r->hasAxis = 1;
  }
  if (r->hasAxis) {
    Vector extent = {r->box[3] - r->box[0], r->box[4] - r->box[1], r->box[5] - r->box[2]};
    AxisTestSet(&r->axis, AxisMaxExtent(&extent));
  }
}

/* ---- The pass's hooks ---- */

Polygon *NewPieceHook(void *data, Mesh *mesh, Polygon *proto, uint32_t count,
                      Vertex *const *vertices, int32_t reverse) {
  SolidDrillPass *ps = (SolidDrillPass *)data;
  double x[3];
  VertexRepresentativePoint((Vertex **)vertices, (int32_t)count, mesh, x);
  int inside = InsideTest(&ps->ray, x);
  if (ps->passMode <= 1 && (uint32_t)inside != ps->keepInside)
    return NULL;
  Polygon *made = MeshNewPolygonProto(mesh, proto, count, vertices, reverse);
  if (!made)
    return NULL;
  int stencil = (ps->passMode <= 1 && ps->material && *ps->material) ||
                (ps->passMode == 2 && inside);
  if (stencil) {
    if (ps->material)
      PTagSet(made, PTAG_MATR, ps->material);
    PModelElementGroupAdd(ps->elementGroup, kListStencil, made);
  }
  return made;
}

int32_t MarkDeleteHook(void *data, Mesh *mesh, Polygon *polygon, PolEdit *edit) {
  (void)mesh, (void)edit;
  polygon->hdr.marks |= (uint16_t)((SolidDrillPass *)data)->deleteMark;
  return 0;
}

/* ---- The cut of one target polygon ---- */

struct CutWalk {
  SolidDrillPass *ps;
  SolidDrillMeshQuery *operand;
  float box[6];
  double p0[3];
  Polygon *target;
};

int32_t CutNode(void *data, const float *mn, const float *mx) {
  CutWalk *w = (CutWalk *)data;
  for (int c = 0; c < 3; c++)
    if (mx[c] < w->box[c] || mn[c] > w->box[3 + c])
      return 0;
  return 1;
}

int32_t CutVisit(void *data, void *meshp, Polygon *q, void *item) {
  (void)item;
  CutWalk *w = (CutWalk *)data;
  SolidDrillPass *ps = w->ps;
  Mesh *mesh = (Mesh *)meshp;
  if ((q->hdr.marks & 0x8000) || (ps->operandMarkMode && !(q->hdr.marks & ps->operandMarkMode)))
    return 0;
  PolySlice *s = ps->slice;
  const double *n = &s->normal.x;
  uint32_t found = 0;
  int su = 0, sortAxis = 0, ascending = 1;
  for (uint32_t i = 0; i < q->vertexCount; i++) {
    double a[3], b[3];
    QueryPos(w->operand, mesh, q->vertices[i], a);
    QueryPos(w->operand, mesh, q->vertices[(i + 1) % q->vertexCount], b);
    double dA = 0, dB = 0, d = 0;
    for (int c = 0; c < 3; c++) {
      dA += (w->p0[c] - a[c]) * n[c];
      dB += (w->p0[c] - b[c]) * n[c];
      d += (b[c] - a[c]) * n[c];
    }
    if ((dA < 0) == (dB < 0) || DCompare(d, 0) == 0)
      continue;
    if (found >= q->vertexCount) {
      DBLprintf(1, "#[fail] <%s>:%d %s %s\n", "pvedit", __LINE__, "", "");
      CkptRecover(PVEDIT_E_PLANECUTS);
    }
    double x[3];
    for (int c = 0; c < 3; c++)
      x[c] = a[c] + dA / d * (b[c] - a[c]);
    double *slot = ps->crossings + 3 * found;
    if (found == 1) {
      double *first = ps->crossings;
      int u = s->axis.uAxis, v = s->axis.vAxis;
      sortAxis = fabs(x[u] - first[u]) > fabs(x[v] - first[v]) ? u : v;
      ascending = first[sortAxis] < x[sortAxis];
      su = 1;
    }
    if (su && found >= 1) {
      /* Insertion from the end, moving past points while it belongs before them. */
      uint32_t k = found;
      while (k > 0) {
        double *prev = ps->crossings + 3 * (k - 1);
        bool before = ascending ? x[sortAxis] < prev[sortAxis] : x[sortAxis] > prev[sortAxis];
        if (!before || (k == 1 && found == 1))
          break;
        memcpy(ps->crossings + 3 * k, prev, 3 * sizeof(double));
        k--;
      }
      slot = ps->crossings + 3 * k;
    }
    memcpy(slot, x, 3 * sizeof(double));
    found++;
  }
  if (!found)
    return 0;
  s->cuttingMesh = mesh;
  s->cuttingPolygon = q;
  for (uint32_t i = 0; i + 1 < found; i += 2) {
    const double *a = ps->crossings + 3 * i, *b = a + 3;
    Vector va = {a[0], a[1], a[2]}, vb = {b[0], b[1], b[2]};
    SliceKnifeByLine(s, &va, &vb);
  }
  s->cuttingPolygon = NULL;
  return 0;
}

/* The octree walk's form of the visit: its data holds the walk. */
int32_t CutOTVisit(void *data, Polygon *q) {
  CutWalk *w = (CutWalk *)((OTBoxVisit *)data)->user;
  CutVisit(w, w->operand->mesh, q, NULL);
  return 1;
}

void VisitTarget(SolidDrillPass *ps, SolidDrillMeshQuery *t, Polygon *p) {
  p->hdr.marks &= (uint16_t)~kMarkCut;
  if (!(p->type->flags & POLYTYPE_SURFACE) || (p->hdr.marks & (0x8000 | 0x2000)))
    return;
  CutWalk w;
  w.ps = ps;
  w.target = p;
  for (uint32_t i = 0; i < p->vertexCount; i++) {
    double x[3];
    Pos(t->mesh, p->vertices[i], x);
    for (int c = 0; c < 3; c++) {
      if (!i || x[c] < w.box[c])
        w.box[c] = (float)x[c];
      if (!i || x[c] > w.box[3 + c])
        w.box[3 + c] = (float)x[c];
    }
  }
  SliceStart(ps->slice, t->mesh, t->mesh, p, 1);
  Pos(t->mesh, p->vertices[0], w.p0);
  BBox box;
  memset(&box, 0, sizeof box);
  for (int c = 0; c < 3; c++)
    box.minimum[c] = w.box[c], box.maximum[c] = w.box[3 + c];
  for (uint32_t i = 0; i < ps->operands->count; i++) {
    w.operand = (SolidDrillMeshQuery *)ps->operands->elements[i];
    ps->ray.current = w.operand;
    if (w.operand->tree) {
      /* The walk catches what its visits raise: pass it on. */
      KxResult r = PolyTreeEnumerate(w.operand->tree, NULL, CutNode, CutVisit, &w);
      if (r)
        CkptRecover(r);
    } else {
      /* The visible layer: hidden polygons do not cut. */
      MeshOTEnumerateBBox(w.operand->octree, 14, &box, CutOTVisit, &w);
    }
  }
  if (ps->elementGroup)
    for (Edge *e = PVEdgeFirst(&ps->slice->outline); e; e = PVEdgeNext(e))
      if (e->flags == EDGE_INNER)
        EdgeAppend(ps->intersectingEdges, e->polygon, e->A, e->B, EDGE_INNER);
  if (SliceDone(ps->slice) && !Dead(p))
    p->hdr.marks |= (uint16_t)kMarkCut;
  MonitorCall(ps->monitor, 4, 1);
}

void DropPositionsArm(void *p) {
  Ord *o = (Ord *)p;
  for (uint32_t i = 0; i < o->count; i++)
    ((SolidDrillMeshQuery *)o->elements[i])->positions = NULL;
}

/* One cutting pass; failures are raised into the caller's frame. */
void RunPass(SolidDrillPass *ps) {
  ps->maxOperandPolygon = 0;
  for (uint32_t i = 0; i < ps->operands->count; i++) {
    uint32_t m = MeshMaxPolygonSize(((SolidDrillMeshQuery *)ps->operands->elements[i])->mesh,
                                    ps->operandMarkMode);
    if (m > ps->maxOperandPolygon)
      ps->maxOperandPolygon = m;
  }
  if (!ps->maxOperandPolygon || !ps->targets->count || !ps->operands->count)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  size_t bytes = (size_t)3 * (ps->maxOperandPolygon + 1) * sizeof(double);
  ps->crossings = (double *)StdAlloc(bytes);
  CkptArm2PS(1, StdFreeArm, ps->crossings, bytes);
  Ord polys;
  OrdInit(&polys);
  CkptArm1(1, FreeOrdArm, &polys);
  if (ps->monitor) {
    uint32_t total = 0;
    for (uint32_t i = 0; i < ps->targets->count; i++) {
      Collect(((SolidDrillMeshQuery *)ps->targets->elements[i])->mesh, ps->targetMarkMode, &polys);
      total += polys.count;
    }
    MonitorCall(ps->monitor, 3, total);
  }
  CkptArm1I(1, RestoreSymArm, (int32_t)SymSetActive(0));
  ps->ray.operandMarkMode = ps->operandMarkMode; /* the inside test counts what cuts */
  /* The cutting meshes do not change during the pass: their positions are read once. */
  CkptArm1(1, DropPositionsArm, ps->operands);
  for (uint32_t i = 0; i < ps->operands->count; i++) {
    SolidDrillMeshQuery *q = (SolidDrillMeshQuery *)ps->operands->elements[i];
    q->positions = MeshPPValidate(q->mesh);
  }
  for (uint32_t i = 0; i < ps->targets->count; i++) {
    SolidDrillMeshQuery *t = (SolidDrillMeshQuery *)ps->targets->elements[i];
    RaySetup(ps, &polys);
    Collect(t->mesh, ps->targetMarkMode, &polys);
    for (uint32_t k = 0; k < polys.count; k++)
      VisitTarget(ps, t, (Polygon *)polys.elements[k]);
    if (ps->passMode == 3)
      continue;
    Collect(t->mesh, ps->targetMarkMode, &polys);
    for (uint32_t k = 0; k < polys.count; k++) {
      Polygon *p = (Polygon *)polys.elements[k];
      if (ps->passMode == 2 && (p->hdr.marks & kMarkCut))
        continue;
      double x[3];
      VertexRepresentativePoint(p->vertices, p->vertexCount, t->mesh, x);
      int inside = InsideTest(&ps->ray, x);
      if (ps->passMode <= 1) {
        if ((uint32_t)inside != ps->keepInside)
          p->hdr.marks |= (uint16_t)ps->deleteMark;
      } else if (inside && ps->material) {
        /* A whole polygon inside takes the material; the stencil list keeps the pieces. */
        Polygon *edited = MeshEditPolygon(t->mesh, p);
        PTagSet(edited ? edited : p, PTAG_MATR, ps->material);
      }
    }
  }
  ps->crossings = NULL;
  CkptEnd();
}

/* ---- Queries, operands and the drill's steps ---- */

void FreeQuery(SolidDrillMeshQuery *q) {
  if (!q)
    return;
  PolyTreeDestroy(q->tree);
  if (q->batch)
    MeshBatchEnd(q->mesh);
  if (q->instance)
    MeshDestroy(q->instance);
  if (q->copy)
    MeshDestroy(q->copy);
  FreeHeap(q, sizeof *q);
}

void FreeQueriesArm(void *p) {
  Ord *o = (Ord *)p;
  for (uint32_t i = 0; i < o->count; i++)
    FreeQuery((SolidDrillMeshQuery *)o->elements[i]);
  OrdFree(o);
}

/* How a query finds the polygons near a box: not at all, by a private box tree, by meta-data. */
enum Search { kNoSearch, kPrivateTree, kCachedData };

Search SearchOf(const SolidDrill *d) { return d->privateSearch ? kPrivateTree : kCachedData; }

/*
** The query's search.  The cached form reads the mesh's polygon octree
** (validated with its boxes, in the item's bin context for a mesh of an
** item) and its polygon normals; a mesh whose meta-data cannot be had is
** searched through a private tree instead.
*/
void BuildSearch(SolidDrillMeshQuery *q, Search search) {
  if (search == kNoSearch)
    return;
  if (search == kCachedData) {
    CineItem *item = IMeshGetItem(q->mesh, NULL);
    q->octree = item ? MeshBBValidateItem(q->mesh, item) : MeshBBValidate(q->mesh);
    q->normals = q->octree ? MeshGNValidate(q->mesh) : NULL;
    q->positions = MeshPPValidate(q->mesh);
    if (q->octree && q->normals)
      return;
    q->octree = NULL;
    q->normals = NULL;
  }
  q->tree = PolyTreeCreate(q->mesh);
  if (!q->tree)
    CkptRecover((KxResult)0x80000002u);
}

/* A query over mesh (not owned), listed in into (which then owns the record). */
SolidDrillMeshQuery *NewQuery(Ord *into, Mesh *mesh, Search search) {
  OrdAppend(into, NULL);
  SolidDrillMeshQuery *q = (SolidDrillMeshQuery *)StdAlloc(sizeof *q);
  memset(q, 0, sizeof *q);
  into->elements[into->count - 1] = q;
  q->mesh = mesh;
  if (mesh)
    BuildSearch(q, search);
  return q;
}

/*
** A temporary copy of the source (its points, polygons, tags and marks,
** and with `maps` its vertex maps too), which the query owns; the search
** is the caller's to build.
*/
SolidDrillMeshQuery *NewCopyQuery(Ord *into, Mesh *source, bool maps) {
  SolidDrillMeshQuery *q = NewQuery(into, NULL, kNoSearch);
  q->copy = q->mesh = MeshCreateTemp();
  if (!q->copy)
    CkptRecover((KxResult)0x80000002u);
  MeshCopyPartial(q->copy, source, NULL, NULL,
                  MESH_COPY_TAGS | MESH_COPY_MARKS | (maps ? MESH_COPY_MAPS : 0), NULL);
  return q;
}

int32_t MarkVisit(Polygon *p, void *clear, void *set) {
  p->hdr.marks = (uint16_t)((p->hdr.marks & ~(uint32_t)(uintptr_t)clear) | (uint32_t)(uintptr_t)set);
  return 0;
}
int32_t MarkVrtVisit(Vertex *v, void *clear, void *set) {
  v->hdr.marks = (uint16_t)((v->hdr.marks & ~(uint32_t)(uintptr_t)clear) | (uint32_t)(uintptr_t)set);
  return 0;
}
void EditMarks(Mesh *m, uint32_t clearP, uint32_t setP, uint32_t clearV, uint32_t setV) {
  MeshEnumeratePols(m, 0, NULL, MarkVisit, (void *)(uintptr_t)clearP, (void *)(uintptr_t)setP, NULL);
  MeshEnumerateVrts(m, 0, MarkVrtVisit, (void *)(uintptr_t)clearV, (void *)(uintptr_t)setV, NULL);
}

int32_t MoveVisit(Vertex *v, void *mesh, void *data) {
  SolidDrillOperand *op = (SolidDrillOperand *)data;
  double p[3];
  Pos((Mesh *)mesh, v, p);
  if (op->xfrm)
    TVXfrmApply(op->xfrm, p);
  if (op->preparedWith)
    TVXfrmApplyInverse(op->preparedWith, p);
  MeshVertexSet((Mesh *)mesh, v, p);
  return 0;
}

/*
** The operands' working meshes, in the target's space, each with a query.
** An operand in place (no transform on either side) that is its item's
** automatic mesh is cut in an instance over it; every other one in a copy.
*/
void PrepareOperands(SolidDrill *d, Ord *queries) {
  for (uint32_t i = 0; i < d->operands.count; i++) {
    SolidDrillOperand *op = (SolidDrillOperand *)d->operands.elements[i];
    op->preparedWith = d->targetTransform;
    bool moved = op->xfrm || d->targetTransform;
    CineItem *item = moved ? NULL : IMeshGetItem(op->mesh, NULL);
    SolidDrillMeshQuery *q;
    if (item && IMeshAutoMesh(item) == op->mesh) {
      q = NewQuery(queries, NULL, kNoSearch);
      q->instance = q->mesh = MeshInstCreate(op->mesh, 0);
      if (!q->instance)
        CkptRecover((KxResult)0x80000002u);
      /* The instance shares the mesh's records: the drill's delete mark is cleared there. */
      EditMarks(q->mesh, kMarkDelete, 0, kMarkDelete, 0);
    } else {
      q = NewCopyQuery(queries, op->mesh, true);
      /* The drill's delete mark starts clear on the working copy (the caller's marks stay). */
      EditMarks(q->mesh, kMarkDelete, 0, kMarkDelete, 0);
      if (moved) {
        MeshBatchBegin(q->mesh);
        MeshEnumerateVrts(q->mesh, 0, MoveVisit, q->mesh, op, NULL);
        MeshBatchEnd(q->mesh);
        MeshChangeEvent(q->mesh, 0x20);
      }
    }
    BuildSearch(q, SearchOf(d));
    /* Cut inside a batch: its changes are told once, not after every piece. */
    MeshBatchBegin(q->mesh);
    q->batch = 1;
  }
}

/* Open-mesh test: a polygon of three points or more with a border edge. */
int HasBorder(Mesh *mesh, uint32_t mode, Ord *polys) {
  MeshEdgeTable *edges = MeshEdgesValidate(mesh);
  Collect(mesh, mode, polys);
  for (uint32_t k = 0; k < polys->count; k++) {
    Polygon *p = (Polygon *)polys->elements[k];
    if (p->vertexCount < 3)
      continue;
    for (uint32_t i = 0; i < p->vertexCount; i++) {
      MeshEdge *e = MeshGetEdge(mesh, edges, p->vertices[i], p->vertices[(i + 1) % p->vertexCount]);
      if (e && MeshEdgeIsBorder(mesh, e))
        return 1;
    }
  }
  return 0;
}


/* ---- Bent target polygons of the boolean modes ---- */

void FreeSplitsArm(void *p) {
  Ord *o = (Ord *)p;
  for (uint32_t i = 0; i < o->count; i++) {
    SolidDrillSplitPolygon *r = (SolidDrillSplitPolygon *)o->elements[i];
    if (!r)
      continue; /* its allocation failed */
    if (r->triangles)
      FreeHeap(r->triangles, r->count * sizeof(Polygon *));
    FreeHeap(r, sizeof *r);
  }
  OrdFree(o);
}

struct SplitVisit {
  SolidDrillSplitPolygon *record;
  Mesh *mesh;
  uint32_t select; /* the target mark mode's bits */
  uint32_t made;
};

/* One triangle of a bent polygon: a polygon made from it, selected in its place. */
void SplitTriangle(void *client, Polygon *polygon, Vertex *a, Vertex *b, Vertex *c) {
  SplitVisit *s = (SplitVisit *)client;
  if (s->made >= s->record->count) {
    DBLprintf(1, "#[fail] <%s>:%d %s %s\n", "pvedit", __LINE__, "", "");
    CkptRecover((KxResult)0x80000000u);
  }
  Vertex *points[3] = {a, b, c};
  Polygon *t = MeshNewPolygonProto(s->mesh, polygon, 3, points, 0);
  t->hdr.marks |= (uint16_t)s->select;
  s->record->triangles[s->made++] = t;
}

/* A mesh's cached polygon octree with its boxes (in its item's bin context), or null. */
MeshOT *CachedBoxes(Mesh *mesh) {
  CineItem *item = IMeshGetItem(mesh, NULL);
  return item ? MeshBBValidateItem(mesh, item) : MeshBBValidate(mesh);
}

int32_t MeetsVisit(void *data, Polygon *) {
  *(bool *)((OTBoxVisit *)data)->user = true;
  return 0;
}

/*
** Whether the box of the polygon (in the target's space), taken into the
** operand's own space, meets the box of one of the operand's visible
** polygons (with meta-data, through its octree) or the whole box of the
** operand (without).
*/
bool NearOperand(const SolidDrill *d, Mesh *t, Polygon *p, const SolidDrillOperand *op) {
  if (MeshIsEmpty(op->mesh))
    return false;
  BBox box, other;
  for (uint32_t i = 0; i < p->vertexCount; i++) {
    Vector q;
    Pos(t, p->vertices[i], &q.x);
    if (d->targetTransform)
      TVXfrmApply(d->targetTransform, &q.x);
    if (op->xfrm)
      TVXfrmApplyInverse(op->xfrm, &q.x);
    if (i)
      BBoxExpand(&box, &q);
    else
      BBoxInit(&box, &q);
  }
  BBoxSetExtent(&box);
  if (MeshOT *octree = d->privateSearch ? NULL : CachedBoxes(op->mesh)) {
    bool meets = false;
    MeshOTEnumerateBBox(octree, 14, &box, MeetsVisit, &meets);
    return meets;
  }
  MeshGetBBox(op->mesh, 0, &other);
  return BBoxOverlap(&box, &other) != 0;
}

/*
** Splits the selected target polygons that are not planar and whose box
** meets an operand's into triangles, each recorded: the polygon leaves the
** selection (the mode's bits cleared), its triangles join it.
*/
void SplitBentPolygons(SolidDrill *d, Mesh *t, uint32_t mode, Ord *polys, Ord *records) {
  Collect(t, mode, polys);
  uint32_t select = mode & 0xFFFFu;
  MeshOT *boxes = d->privateSearch || !d->operands.count ? NULL : CachedBoxes(t);
  for (uint32_t k = 0; k < polys->count; k++) {
    Polygon *p = (Polygon *)polys->elements[k];
    if (p->vertexCount < 4)
      continue;
    BBox own;
    if (boxes && MeshBBGet(boxes, p)) {
      MeshBBGetBox(boxes, p, &own);
    } else {
      for (uint32_t i = 0; i < p->vertexCount; i++) {
        Vector q;
        Pos(t, p->vertices[i], &q.x);
        if (i)
          BBoxExpand(&own, &q);
        else
          BBoxInit(&own, &q);
      }
      BBoxSetExtent(&own);
    }
    if (BBoxTolerance(&own) > PolygonFlatness(t, p))
      continue;
    bool near = false;
    for (uint32_t i = 0; i < d->operands.count && !near; i++)
      near = NearOperand(d, t, p, (const SolidDrillOperand *)d->operands.elements[i]);
    if (!near)
      continue;
    OrdAppend(records, NULL);
    SolidDrillSplitPolygon *r = (SolidDrillSplitPolygon *)StdAlloc(sizeof *r);
    memset(r, 0, sizeof *r);
    records->elements[records->count - 1] = r;
    r->polygon = p;
    r->triangles = (Polygon **)StdAlloc((p->vertexCount - 2) * sizeof(Polygon *));
    r->count = p->vertexCount - 2u;
    memset(r->triangles, 0, r->count * sizeof(Polygon *));
    p->hdr.marks &= (uint16_t)~select;
    SplitVisit visit = {r, t, select, 0};
    PolygonTriangulate(t, p, SplitTriangle, &visit, 2);
  }
}

/*
** After the boolean: a polygon none of whose triangles was cut or dropped
** comes back whole (its triangles freed, its selection back); otherwise the
** polygon goes and its triangles stay for the clean-up.
*/
void ResolveSplits(Mesh *t, Ord *records, uint32_t mode) {
  for (uint32_t k = 0; k < records->count; k++) {
    SolidDrillSplitPolygon *r = (SolidDrillSplitPolygon *)records->elements[k];
    bool used = false;
    for (uint32_t i = 0; i < r->count; i++)
      used |= r->triangles[i] && (r->triangles[i]->hdr.marks & kMarkDelete);
    if (used) {
      MeshFreePolygon(t, r->polygon);
      continue;
    }
    for (uint32_t i = 0; i < r->count; i++)
      if (r->triangles[i] && !Dead(r->triangles[i]))
        MeshFreePolygon(t, r->triangles[i]);
    r->polygon->hdr.marks |= (uint16_t)(mode & 0xFFFFu);
  }
}

/* ---- The boolean merge ---- */

int ComparePointers(const void *a, const void *b) {
  uintptr_t x = *(const uintptr_t *)a, y = *(const uintptr_t *)b;
  return x < y ? -1 : x > y;
}

struct Pairs {
  Vertex **v; /* sorted sources, then their copies */
  uint32_t count, capacity;
};

void FreePairsArm(void *p) {
  Pairs *s = (Pairs *)p;
  if (s->v)
    FreeHeap(s->v, 2 * s->capacity * sizeof(Vertex *));
  s->v = NULL;
}

/* The key of the weld table: a point's position in its own mesh. */
const float *OwnPosKey(void *v, int32_t *count) {
  *count = 3;
  return MeshVertexPosV(((Vertex *)v)->hdr.mesh, (Vertex *)v);
}

int32_t AddPointVisit(Vertex *v, void *table, void *) {
  VerxTableAdd((VerxTable *)table, v);
  return 0;
}

void DestroyTableArm(void *t) { VerxTableDestroy((VerxTable *)t); }

/* The maps a merge carries: not positions, neither continuous-only nor edge maps. */
bool MergedMap(VMap *m) { return VMapType(m) != VMAP_OPOS && !(VMapFlags(m) & 3u); }

/* The element bits the mesh library keeps for itself; the rest of a flags word is copied. */
const uint16_t kLibraryBits = MESH_ELT_DELETED | MESH_ELT_COPIED | MESH_ELT_VIRTUAL |
                              MESH_ELT_ALLOCATED | MESH_ELT_MAP | MESH_ELT_POLYGON |
                              MESH_ELT_POINT | MESH_ELT_SPARE | MESH_ELT_REPLACED;

/* Makes the target's carried maps its own to write. */
void EditTargetMaps(Mesh *target, Ord *scratch) {
  scratch->count = 0;
  VMapGetList(scratch, target, NULL);
  for (uint32_t i = 0; i < scratch->count; i++) {
    VMap *m = (VMap *)scratch->elements[i];
    if (MergedMap(m) && VMapMesh(m) != target)
      VMapEdit(target, m);
  }
}

/*
** Copies the operand's kept polygons into the target, each point once; a
** point at the place of a point of the target (in weld) is that point, so
** both surfaces meet along their intersection.  Each copy takes the
** source's tags and flags word, and the corner values of the operand's maps
** that have a namesake in the target (where every corner has one).
*/
void MergeOperand(Mesh *target, Mesh *op, uint32_t mode, Ord *polys, VerxTable *weld,
                  Ord *maps, Ord *carried) {
  maps->count = carried->count = 0;
  VMapGetList(maps, op, NULL);
  for (uint32_t i = 0; i < maps->count; i++) {
    VMap *m = (VMap *)maps->elements[i];
    VMap *own = MergedMap(m) ? VMapFindForMesh(m, target) : NULL;
    if (!own)
      continue;
    OrdAppend(carried, m);
    OrdAppend(carried, VMapEdit(target, own));
  }
  Collect(op, 0, polys);
  uint32_t kept = 0, corners = 0;
  for (uint32_t k = 0; k < polys->count; k++) {
    Polygon *p = (Polygon *)polys->elements[k];
    if (p->hdr.marks & (0x8000 | kMarkDelete))
      continue;
    polys->elements[kept++] = p;
    corners += p->vertexCount;
  }
  polys->count = kept;
  Pairs pairs = {NULL, 0, corners ? corners : 1};
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, FreePairsArm, &pairs);
  pairs.v = (Vertex **)StdAlloc(2 * pairs.capacity * sizeof(Vertex *));
  for (uint32_t k = 0; k < kept; k++) {
    Polygon *p = (Polygon *)polys->elements[k];
    for (uint32_t i = 0; i < p->vertexCount; i++)
      if (p->vertices[i]->hdr.mesh != target)
        pairs.v[pairs.count++] = p->vertices[i];
  }
  qsort(pairs.v, pairs.count, sizeof(Vertex *), ComparePointers);
  uint32_t unique = 0;
  for (uint32_t i = 0; i < pairs.count; i++)
    if (!unique || pairs.v[unique - 1] != pairs.v[i])
      pairs.v[unique++] = pairs.v[i];
  pairs.count = unique;
  Vertex **copies = pairs.v + pairs.capacity;
  for (uint32_t i = 0; i < unique; i++) {
    const float *p = MeshVertexPosV(op, pairs.v[i]);
    Vertex *same = p ? (Vertex *)VerxTableFindPos(weld, p) : NULL;
    copies[i] = same ? same : MeshCopyVertex(target, op, pairs.v[i]);
    copies[i]->hdr.marks &= (uint16_t)~kMarkDelete;
  }
  for (uint32_t k = 0; k < kept; k++) {
    Polygon *p = (Polygon *)polys->elements[k];
    uint32_t n = p->vertexCount;
    Polygon *made = MeshNewEmptyPolygon(target, p->type, n);
    PTagDuplicate(made, p);
    made->hdr.flags = (uint16_t)((made->hdr.flags & kLibraryBits) | (p->hdr.flags & ~kLibraryBits));
    made->hdr.marks |= (uint16_t)kMarkDriver;
    for (uint32_t i = 0; i < n; i++) {
      Vertex *v = p->vertices[i], *to = v;
      if (v->hdr.mesh != target) {
        Vertex **at = (Vertex **)bsearch(&v, pairs.v, unique, sizeof(Vertex *), ComparePointers);
        to = copies[at - pairs.v];
      }
      uint32_t slot = mode != 6 ? i : n == 2 ? 1 - i : (n - i) % n;
      made->vertices[slot] = to;
    }
    for (uint32_t m = 0; m + 1 < carried->count; m += 2) {
      VMap *from = (VMap *)carried->elements[m], *into = (VMap *)carried->elements[m + 1];
      if (!VMapTestPolygon(from, p))
        continue;
      for (uint32_t i = 0; i < n; i++) {
        uint32_t slot = mode != 6 ? i : n == 2 ? 1 - i : (n - i) % n;
        VMapAssign(into, made->vertices[slot], made, VMapEval(from, p->vertices[i], p));
      }
    }
  }
  CkptEnd();
}

/* Frees the target's polygons marked for deletion and the points only they used. */
void CleanUp(Mesh *t, Ord *polys) {
  Collect(t, 0, polys);
  for (uint32_t k = 0; k < polys->count; k++) {
    Polygon *p = (Polygon *)polys->elements[k];
    if (p->hdr.marks & kMarkDelete)
      for (uint32_t i = 0; i < p->vertexCount; i++)
        p->vertices[i]->hdr.marks |= (uint16_t)kMarkDelete;
  }
  for (uint32_t k = 0; k < polys->count; k++) {
    Polygon *p = (Polygon *)polys->elements[k];
    if (!(p->hdr.marks & kMarkDelete))
      for (uint32_t i = 0; i < p->vertexCount; i++)
        p->vertices[i]->hdr.marks &= (uint16_t)~kMarkDelete;
  }
  for (uint32_t k = 0; k < polys->count; k++) {
    Polygon *p = (Polygon *)polys->elements[k];
    if (p->hdr.marks & kMarkDelete)
      MeshFreePolygon(t, p);
  }
  polys->count = 0;
  MeshEnumerateVrts(t, kMarkDelete, [](Vertex *v, void *ord, void *) -> int32_t {
    OrdAppend((Ord *)ord, v);
    return 0;
  }, polys, NULL, NULL);
  for (uint32_t k = 0; k < polys->count; k++)
    MeshFreeVertex(t, (Vertex *)polys->elements[k]);
}

void EndBatchArm(void *m) { MeshBatchEnd((Mesh *)m); }
void BeginBatchArm(void *m) { MeshBatchBegin((Mesh *)m); }
void FreeEdgesArm(void *l) { EdgeFreeList((EList *)l); }
void DestroyGroupArm(void *g) { PModelElementGroupDestroy((PModelElementGroup *)g); }

/* The remaining polygons of the target: copied ones are drivers, the rest geometry. */
void ReportPolygons(PModelElementGroup *group, Mesh *t, Ord *polys) {
  Collect(t, 0, polys);
  for (uint32_t k = 0; k < polys->count; k++) {
    Polygon *p = (Polygon *)polys->elements[k];
    PModelElementGroupAdd(group, p->hdr.marks & kMarkDriver ? kListDriver : kListGeometry, p);
  }
}

/*
** The cut edges that are still edges of the target go to the intersecting
** list.  The edge table is read outside any batch: one the caller holds
** open is closed meanwhile and opened again when the frame ends.
*/
void ReportIntersecting(PModelElementGroup *group, Mesh *t, EList *cuts) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  MeshChangeEvent(t, 3);
  if (MeshBatchMask(t) != 0xFFFFFFFFu) {
    MeshBatchEnd(t);
    CkptArm1(1, BeginBatchArm, t);
  }
  MeshEdgeTable *edges = MeshEdgesValidate(t);
  for (Edge *e = PVEdgeFirst(cuts); e; e = PVEdgeNext(e)) {
    if (e->A->hdr.mesh != e->B->hdr.mesh || !MeshVrtCheck(t, e->A) || !MeshVrtCheck(t, e->B)) {
      DBLprintf(1, "#[fail] <%s>:%d %s %s\n", "pvedit", __LINE__, "SD_ElementGroupIntersects:",
                "intersected edge is not belong to the target mesh");
      continue;
    }
    MeshEdge *edge = edges ? MeshGetEdge(t, edges, e->A, e->B) : NULL;
    if (edge)
      PModelElementGroupAdd(group, kListIntersecting, edge);
  }
  CkptEnd();
}
void DestroySliceArm(void *s) { SliceDestroy((PolySlice *)s); }

const uint32_t kTargetPass[8] = {0, 1, 2, 3, 1, 0, 1, 3};
const uint32_t kOperandPass[8] = {0, 0, 0, 0, 1, 0, 0, 3};

}  // namespace

extern "C" {

/* SolidDrillClear: frees every operand; the result is cleared.  0. */
KxResult SolidDrillClear(SolidDrill *d) {
  for (uint32_t i = 0; i < d->operands.count; i++) {
    SolidDrillOperand *op = (SolidDrillOperand *)d->operands.elements[i];
    if (op->xfrm)
      FreeHeap(op->xfrm, sizeof(TVXfrm));
    FreeHeap(op, sizeof *op);
  }
  d->operands.count = 0;
  d->result = 0;
  return 0;
}

/* SolidDrillAddMesh: takes (drill, mesh, transform or null); appends an operand; 0 or the code. */
KxResult SolidDrillAddMesh(SolidDrill *d, Mesh *mesh, const TVXfrm *xfrm) {
  if (!d || !mesh)
    return (KxResult)0x80000000u;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  MeshPPValidate(mesh);
  MeshICValidate(mesh);
  MeshEdgesValidate(mesh);
  SolidDrillOperand *op = (SolidDrillOperand *)StdAlloc(sizeof *op);
  CkptArm2PS(0, StdFreeArm, op, sizeof *op);
  op->mesh = mesh;
  if (xfrm && !TVXfrmIsIdentity(xfrm)) {
    op->xfrm = (TVXfrm *)StdAlloc(sizeof(TVXfrm));
    CkptArm2PS(0, StdFreeArm, op->xfrm, sizeof(TVXfrm));
    *op->xfrm = *xfrm;
  }
  OrdAppend(&d->operands, op);
  CkptEnd();
  return 0;
}

/* SolidDrillSetExecuteMesh: takes (drill, mesh, transform or null, mark mode); 0 or the code. */
KxResult SolidDrillSetExecuteMesh(SolidDrill *d, Mesh *mesh, const TVXfrm *xfrm, uint32_t markMode) {
  if (!d || !mesh)
    return (KxResult)0x80000000u;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  if (!MeshInstSource(mesh) && IMeshGetItem(mesh, NULL) &&
      (UndoSysState() & 0x110) == 0x100) {
    d->executeMesh = MeshInstCreate(mesh, 1);
    d->targetMesh = mesh;
  } else {
    d->executeMesh = mesh;
    d->targetMesh = NULL;
  }
  d->targetTransform = xfrm && !TVXfrmIsIdentity(xfrm) ? xfrm : NULL;
  d->markMode = markMode;
  MeshPPValidate(d->executeMesh);
  MeshEdgesValidate(d->executeMesh);
  MeshICValidate(d->executeMesh);
  CkptEnd();
  return 0;
}

/* SolidDrillExecute: takes (drill, mode 0-7, material or null, monitor or null); see the header. */
KxResult SolidDrillExecute(SolidDrill *d, uint32_t mode, const char *material, XObject monitor) {
  if (!d || !d->executeMesh || mode > 7)
    return (KxResult)0x80000000u;
  Mesh *t = d->executeMesh;
  Ord polys, targets, operands, snapList, splits, maps, carried;
  EList cuts;
  EdgeInitList(&cuts);
  OrdInit(&splits);
  OrdInit(&maps);
  OrdInit(&carried);
  OrdInit(&polys);
  OrdInit(&targets);
  OrdInit(&operands);
  OrdInit(&snapList);
  if (CKPT_BEGIN())
    return CkptLatchCode();
  CkptArm1(1, FreeOrdArm, &polys);
  CkptArm1(1, FreeQueriesArm, &targets);
  CkptArm1(1, FreeQueriesArm, &operands);
  CkptArm1(1, FreeQueriesArm, &snapList);
  CkptArm1(1, FreeEdgesArm, &cuts);
  CkptArm1(1, FreeSplitsArm, &splits);
  CkptArm1(1, FreeOrdArm, &maps);
  CkptArm1(1, FreeOrdArm, &carried);
  d->result = 0;
  if (mode >= 4) {
    if (HasBorder(t, d->markMode, &polys))
      d->result = PVEDIT_E_OPENMESH;
    for (uint32_t i = 0; i < d->operands.count; i++)
      if (HasBorder(((SolidDrillOperand *)d->operands.elements[i])->mesh, 0, &polys))
        d->result = PVEDIT_E_OPENMESH;
  }
  MeshBatchBegin(t);
  CkptArm1(0, EndBatchArm, t);
  EditMarks(t, kMarkDelete | kMarkDriver, 0, kMarkDelete, 0);
  uint32_t targetMode = d->markMode;
  if (!targetMode) {
    EditMarks(t, 0, kMarkSelect, 0, kMarkSelect);
    targetMode = kMarkSelect;
  }
  PolySlice *slice = SliceCreate();
  CkptArm1(1, DestroySliceArm, slice);
  /* No part stamps: every new piece would have the mesh's parts found again. */
  PolEditSetPart(slice->edit, -1);
  SolidDrillPass ps;
  memset(&ps, 0, sizeof ps);
  ps.slice = slice;
  ps.passMode = kTargetPass[mode];
  ps.keepInside = ps.passMode == 0;
  ps.targetMarkMode = targetMode;
  ps.deleteMark = kMarkDelete;
  ps.monitor = monitor;
  ps.elementGroup = d->elementGroup;
  ps.intersectingEdges = &cuts;
  ps.targets = &targets;
  ps.operands = &operands;
  ps.ray.operands = &operands;
  if (mode >= 4)
    SplitBentPolygons(d, t, targetMode, &polys, &splits);
  /* The target is only cut: with meta-data, nothing of it is searched. */
  NewQuery(&targets, t, d->privateSearch ? kPrivateTree : kNoSearch);
  PrepareOperands(d, &operands);
  SliceSetNewPolygon(slice, NewPieceHook, &ps);
  if (mode < 4) {
    ps.material = mode == 2 ? material : NULL;
    RunPass(&ps);
  } else {
    /*
    ** The target before cutting: the source of an instance as it stands,
    ** searched through its meta-data, when the instance has changed
    ** nothing yet (no polygon was split in it); else a copy.
    */
    Mesh *source = MeshInstSource(t);
    if (source && !d->privateSearch && !splits.count && !MeshInstDelta(t)) {
      NewQuery(&snapList, source, kCachedData);
    } else {
      SolidDrillMeshQuery *q = NewCopyQuery(&snapList, t, false);
      BuildSearch(q, SearchOf(d));
    }
    SliceSetDelPolygon(slice, MarkDeleteHook, &ps);
    RunPass(&ps);
    /* The operands cut by the target as it was. */
    SliceSetDelPolygon(slice, NULL, NULL);
    SolidDrillPass op = ps;
    op.passMode = kOperandPass[mode];
    op.keepInside = op.passMode == 0;
    op.material = material;
    op.targets = &operands;
    op.operands = &snapList;
    op.ray.operands = &snapList;
    op.targetMarkMode = 0;
    op.operandMarkMode = targetMode;
    op.elementGroup = NULL;
    SliceSetNewPolygon(slice, NewPieceHook, &op);
    RunPass(&op);
    /* Every point of the target, found by position: the operand's copies on
       the seam meet the points the cuts made and the corners a cut ran through. */
    VerxTable *weld = VerxTableCreateKeyed(NULL, OwnPosKey);
    CkptArm1(1, DestroyTableArm, weld);
    float box[6];
    int haveBox = QueryBox((SolidDrillMeshQuery *)snapList.elements[0], box);
    double size = 1;
    for (int c = 0; haveBox && c < 3; c++)
      size = fmax(size, fabs(box[c]) + fabs(box[3 + c]));
    VerxTableSetTolerance(weld, 1, 1e-5 * size);
    MeshEnumerateVrts(t, 0, AddPointVisit, weld, NULL, NULL);
    EditTargetMaps(t, &maps);
    for (uint32_t i = 0; i < operands.count; i++)
      MergeOperand(t, ((SolidDrillMeshQuery *)operands.elements[i])->mesh, mode, &polys, weld,
                   &maps, &carried);
    ResolveSplits(t, &splits, targetMode);
  }
  CleanUp(t, &polys);
  if (d->elementGroup)
    ReportPolygons(d->elementGroup, t, &polys);
  MeshBatchEnd(t);
  if (d->elementGroup)
    ReportIntersecting(d->elementGroup, t, &cuts);
  CkptEnd();
  return d->result;
}

/* SolidDrillCreateElementGroup: a group of the drill's four lists, or null when it cannot be made. */
PModelElementGroup *SolidDrillCreateElementGroup(void) {
  static const char *const names[4][2] = {{"intersecting", "@poly.solidDrill@intersecting@"},
                                          {"geometry", "@poly.solidDrill@geometry@"},
                                          {"driver", "@poly.solidDrill@driver@"},
                                          {"stencil", "@poly.solidDrill@stencil@"}};
  PModelElementGroup *group = NULL;
  if (CKPT_BEGIN()) {
    CkptLatchCode();
    return NULL;
  }
  group = PModelElementGroupCreate();
  CkptArm1(0, DestroyGroupArm, group);
  for (int i = 0; i < 4; i++)
    if (!PModelElementGroupCreateList(group, names[i][0], names[i][1],
                                      i == kListIntersecting ? PMODEL_ELEMENTS_EDGES
                                                             : PMODEL_ELEMENTS_POLYGONS))
      CkptRecover((KxResult)0x80000002u);
  CkptEnd();
  return group;
}

/* SolidDrillSetElementGroup: takes (drill, group or null); the group receives the lists. */
void SolidDrillSetElementGroup(SolidDrill *d, PModelElementGroup *group) {
  if (d)
    d->elementGroup = group;
}

/* SolidDrillFinalize: takes a drill; merges the instance into the target; 0 or the code. */
KxResult SolidDrillFinalize(SolidDrill *d) {
  if (!d)
    return (KxResult)0x80000000u;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  if (d->targetMesh && d->targetMesh != d->executeMesh) {
    MeshChangeEvent(d->executeMesh, 3);
    MeshInstMerge(d->executeMesh);
  } else if (d->executeMesh) {
    MeshChangeEvent(d->executeMesh, 3);
  }
  d->executeMesh = NULL;
  d->targetMesh = NULL;
  CkptEnd();
  return 0;
}

}  // extern "C"
