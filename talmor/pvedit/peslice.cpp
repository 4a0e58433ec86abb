/*
** The polygon slice and its knives.
**
** A slice is started on one polygon: its outline becomes an edge list.
** Knives (segments between two points or two positions) insert points where
** they cross the outline, place points inside the polygon at their ends,
** and add cut edges between consecutive points along the segment whose
** midpoint lies inside.  SliceDone rebuilds the outline and its cut edges
** into new polygons through the slice's edit context and deletes the cut
** polygon.  Points are made in the mesh at once; polygons only at the end.
*/
#include <math.h>
#include <string.h>

#include <brevik/axistest.h>
#include <brevik/bboxops.h>
#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/heap.h>
#include <brevik/polytest.h>
#include <brevik/umath.h>

#include "mesh/meshint.h"
#include "pvedit/pveditint.h"
#include "pvmath/pvint.h"
#include "talmor/pvmath.h"
#include "talmor/pvtools.h"

namespace {

/* The mesh a polygon's inside test reads: the edit mesh when it holds the polygon. */
Mesh *TestMesh(PolEdit *e, Polygon *p) {
  return p->hdr.mesh == e->mesh ? e->mesh : e->baseMesh;
}

void FailedCheck(int line) {
  DBLprintf(1, "#[fail] <%s>:%d %s %s\n", "pvedit", line, "", "");
}

/* Grows the found-point scratch to hold `want` entries. */
void GrowCutVertices(PolySlice *s, uint32_t want) {
  if (want <= s->cutCapacity)
    return;
  uint32_t cap = want + want / 2;
  Vertex **v = (Vertex **)StdAlloc(cap * sizeof(Vertex *));
  if (s->cutVertices)
    FreeHeap(s->cutVertices, s->cutCapacity * sizeof(Vertex *));
  s->cutVertices = v;
  s->cutCapacity = cap;
}

/* Grows the per-corner scratch to exactly the polygon's point count. */
void GrowCorners(PolySlice *s, uint32_t want) {
  if (want <= s->cornerCapacity)
    return;
  uint64_t *c = (uint64_t *)StdAlloc(want * sizeof(uint64_t));
  if (s->cornerScratch)
    FreeHeap(s->cornerScratch, s->cornerCapacity * sizeof(uint64_t));
  s->cornerScratch = c;
  s->cornerCapacity = want;
}

/* The found points of one knife: the slice's scratch, its count and limit. */
struct Found {
  PolySlice *slice;
  uint32_t count, limit;
};

void Append(Found *f, Vertex *v) {
  if (f->count >= f->limit) {
    FailedCheck(__LINE__);
    CkptRecover(PVEDIT_E_CROSSINGS);
  }
  f->slice->cutVertices[f->count++] = v;
}

/* Splits an outline node at the point: the second half goes to the outline's head. */
void SplitNode(PolySlice *s, Edge *e, Vertex *m) {
  Edge *head = PVEdgeFirst(&s->outline);
  Edge *half = EdgeCreate(&s->outline, head ? head->polygon : e->polygon, m, e->B, e->flags);
  half->state = e->state | SLICE_EDGE_SHARED;
  half->data = e->data;
  half->s0 = e->s0;
  half->s1 = e->s1;
  e->B = m;
}

/*
** One outline node against the segment ta-tb (in the plane frame): its end
** on the segment is found, or the node is split where the segment crosses
** it (at the cutting plane's crossing when one is given).  The tolerance is
** VTolerance of the node's first end when tol is negative.  1 when a point
** was found.
*/
int SegmentNode(PolySlice *s, Edge *n, const Vector *ta, const Vector *tb, double tol,
                const Vector *cutN, const double *cutP0, Found *found) {
  PolEdit *e = s->edit;
  double e0[3], e1[3];
  PolEditContextPos(e, n->A, e0);
  PolEditContextPos(e, n->B, e1);
  Vector E0 = {e0[0], e0[1], e0[2]}, E1 = {e1[0], e1[1], e1[2]}, t0, t1;
  AxisTestMultiply(&t0, &s->axis, &E0);
  AxisTestMultiply(&t1, &s->axis, &E1);
  double t = 0;
  int32_t r = EdgeIntersectTolByPos(&s->axis, &t0.x, &t1.x, &ta->x, &tb->x,
                                    tol < 0 ? VTolerance(&t0) : tol, &t);
  if (r == 3)
    return 0;
  if (r == 1 || r == 2) {
    Append(found, r == 1 ? n->A : n->B);
    return 1;
  }
  if (cutN) {
    double dA = 0, dB = 0, d = 0;
    for (int c = 0; c < 3; c++) {
      double nc = (&cutN->x)[c];
      dA += (cutP0[c] - e0[c]) * nc;
      dB += (cutP0[c] - e1[c]) * nc;
      d += (e1[c] - e0[c]) * nc;
    }
    if ((dA < 0) != (dB < 0) && DCompare(d, 0) != 0)
      t = dA / d;
  }
  Vertex *m = PolEditAddMidVertex(e, n->A, n->B, t, NULL, NULL);
  SplitNode(s, n, m);
  Append(found, m);
  return 1;
}

/* Phase 1 of a segment knife: the crossings of a-b with the outline. */
void SegmentCrossings(PolySlice *s, const double *a, const double *b, Found *found) {
  if (DVecEqual(a, b, 3))
    return;
  Vector A = {a[0], a[1], a[2]}, B = {b[0], b[1], b[2]}, ta, tb;
  AxisTestMultiply(&ta, &s->axis, &A);
  AxisTestMultiply(&tb, &s->axis, &B);
  Vector cutN = {0, 0, 0};
  double cutP0[3] = {0, 0, 0};
  int cutPlane = 0;
  if (s->cuttingPolygon && s->cuttingMesh && s->cuttingPolygon->vertexCount) {
    cutPlane = SymSafePolygonGetNormal(s->cuttingMesh, s->cuttingPolygon, &cutN) != 0;
    const float *p0 = MeshVertexPosV(s->cuttingMesh, s->cuttingPolygon->vertices[0]);
    if (p0)
      cutP0[0] = p0[0], cutP0[1] = p0[1], cutP0[2] = p0[2];
    else
      cutPlane = 0;
  }
  for (Edge *n = PVEdgeFirst(&s->outline); n; n = PVEdgeNext(n))
    SegmentNode(s, n, &ta, &tb, -1, cutPlane ? &cutN : NULL, cutP0, found);
}

/* The reference point of the polygon's plane (the counterpart's on the negative side). */
void ReferencePoint(PolySlice *s, double *out) {
  PolEdit *e = s->edit;
  Polygon *p = s->polygon;
  Vertex *ref = p->vertices[0];
  Mesh *base = e->baseMesh ? e->baseMesh : p->hdr.mesh;
  Polygon *twin = SymPolygon(base, p);
  if (twin && twin->vertexCount) {
    Vector rp;
    PolygonRepresentativePoint(base, p, &rp);
    if (SymTestSide(&rp, 0) < 0) {
      Vertex *sv = SymVertex(base, twin->vertices[0]);
      ref = sv ? sv : twin->vertices[0];
    }
  }
  PolEditContextPos(e, ref, out);
}

/* The face position callback of an inner point: the projected point itself. */
int32_t InnerPointPos(void *data, VPos *vpos, Polygon *polygon, const double *weights,
                      double *out) {
  (void)vpos, (void)polygon, (void)weights;
  const double *p = (const double *)data;
  out[0] = p[0], out[1] = p[1], out[2] = p[2];
  return 0;
}

/* Records the inner point; the list owns the record from its allocation on. */
Vertex *RecordInner(PolySlice *s, const double *q, Vertex *v) {
  OrdAppend(&s->innerVertices, NULL);
  SliceInnerVertex *r = (SliceInnerVertex *)StdAlloc(sizeof(SliceInnerVertex));
  s->innerVertices.elements[s->innerVertices.count - 1] = r;
  memcpy(r->position, q, sizeof r->position);
  r->vertex = v;
  return v;
}

Vertex *FindInner(PolySlice *s, const double *q) {
  for (uint32_t i = 0; i < s->innerVertices.count; i++) {
    SliceInnerVertex *r = (SliceInnerVertex *)s->innerVertices.elements[i];
    if (r && DVecEqual(r->position, q, 3))
      return r->vertex;
  }
  return NULL;
}

bool WithinTolerance(const double *a, const double *b, double tol) {
  return fabs(a[0] - b[0]) <= tol && fabs(a[1] - b[1]) <= tol && fabs(a[2] - b[2]) <= tol;
}

/* The inner point for the projected point p, asked for by the knife end q. */
Vertex *InnerVertex(PolySlice *s, const double *p, const double *q) {
  PolEdit *e = s->edit;
  Polygon *poly = s->polygon;
  uint32_t n = poly->vertexCount;
  for (uint32_t i = 0; i < n; i++) {
    double pos[3];
    PolEditContextPos(e, poly->vertices[i], pos);
    if (WithinTolerance(pos, p, e->tolerance))
      return poly->vertices[i];
  }
  Mesh *tm = TestMesh(e, poly);
  /* The containing triangle of the polygon's points of least area. */
  int32_t tri[3] = {0, 1, 2};
  if (n > 3) {
    double best = -1;
    /* Nothing below raises before the block is freed. */
    double *uv = (double *)StdAlloc(3 * n * sizeof(double));
    for (uint32_t i = 0; i < n; i++)
      VertexTestAxisPos(&e->testAxis, tm, poly->vertices[i], &uv[3 * i]);
    double pp[3];
    {
      Vector P = {p[0], p[1], p[2]}, T;
      AxisTestMultiply(&T, &e->testAxis, &P);
      pp[0] = T.x, pp[1] = T.y, pp[2] = T.z;
    }
    AxisTest flat;
    AxisTestSet(&flat, e->testAxis.axis);
    for (uint32_t i = 0; i < n; i++)
      for (uint32_t j = i + 1; j < n; j++)
        for (uint32_t k = j + 1; k < n; k++) {
          const double *vi = &uv[3 * i], *vj = &uv[3 * j], *vk = &uv[3 * k];
          int o1 = AxisTriangleOrient(&flat, vj, vi, pp), o2 = AxisTriangleOrient(&flat, vi, vk, pp),
              o3 = AxisTriangleOrient(&flat, vk, vj, pp);
          if (!(o1 == o2 && o2 == o3))
            continue;
          double det = fabs(AxisTriangleDeterm(&flat, vi, vj, vk));
          if (best < 0 || det < best) {
            best = det;
            tri[0] = (int32_t)i, tri[1] = (int32_t)j, tri[2] = (int32_t)k;
          }
        }
    if (best < 0) {
      int u = flat.uAxis, w = flat.vAxis;
      double nearest = -1;
      uint32_t at = 0;
      for (uint32_t i = 0; i < n; i++) {
        double du = uv[3 * i + u] - pp[u], dw = uv[3 * i + w] - pp[w], d2 = du * du + dw * dw;
        if (nearest < 0 || d2 < nearest)
          nearest = d2, at = i;
      }
      tri[0] = (int32_t)((at + n - 1) % n), tri[1] = (int32_t)at, tri[2] = (int32_t)((at + 1) % n);
    }
    FreeHeap(uv, 3 * n * sizeof(double));
  }
  /* Barycentric weights in the test plane. */
  double c[3][3], pp[3];
  for (int k = 0; k < 3; k++)
    VertexTestAxisPos(&e->testAxis, tm, poly->vertices[tri[k]], c[k]);
  {
    Vector P = {p[0], p[1], p[2]}, T;
    AxisTestMultiply(&T, &e->testAxis, &P);
    pp[0] = T.x, pp[1] = T.y, pp[2] = T.z;
  }
  int u = e->testAxis.uAxis, w = e->testAxis.vAxis;
  double det = (c[1][u] - c[0][u]) * (c[2][w] - c[0][w]) - (c[2][u] - c[0][u]) * (c[1][w] - c[0][w]);
  Vertex *found = FindInner(s, q);
  if (found)
    return found;
  if (det == 0) {
    float fp[3] = {(float)p[0], (float)p[1], (float)p[2]};
    Vertex *v = e->searchMode ? PolEditSearchVertex(e, fp) : NULL;
    if (!v) {
      v = PolEditMakeVertex(e, p);
      PolEditJoinSearch(e, v);
    }
    return RecordInner(s, q, v);
  }
  double l1 = ((pp[u] - c[0][u]) * (c[2][w] - c[0][w]) - (c[2][u] - c[0][u]) * (pp[w] - c[0][w])) / det;
  double l2 = ((c[1][u] - c[0][u]) * (pp[w] - c[0][w]) - (pp[u] - c[0][u]) * (c[1][w] - c[0][w])) / det;
  GrowCorners(s, n);
  double *weights = (double *)s->cornerScratch;
  for (uint32_t i = 0; i < n; i++)
    weights[i] = 0;
  weights[tri[0]] = 1 - l1 - l2;
  weights[tri[1]] = l1;
  weights[tri[2]] = l2;
  double at[3] = {p[0], p[1], p[2]};
  Vertex *v = PolEditAddFaceVertex(e, poly, weights, InnerPointPos, at);
  return RecordInner(s, q, v);
}

/* Phase 2: a segment end inside the polygon becomes an inner point. */
void EndPoint(PolySlice *s, const double *q, Found *found) {
  PolEdit *e = s->edit;
  double ref[3], projected[3];
  ReferencePoint(s, ref);
  if (!AxisProjectVertex(&s->axis, &s->normal.x, ref, q, projected))
    return;
  for (uint32_t i = 0; i < found->count; i++) {
    double pos[3];
    PolEditContextPos(e, s->cutVertices[i], pos);
    if (WithinTolerance(pos, projected, e->tolerance))
      return;
  }
  Vector P = {projected[0], projected[1], projected[2]};
  if (!PolygonTestPos(TestMesh(e, s->polygon), s->polygon, &e->testAxis, &P))
    return;
  Append(found, InnerVertex(s, projected, q));
}

/* Whether a node of the outline (an edge of the polygon or a cut) already joins a and b. */
bool OutlineJoins(PolySlice *s, Vertex *a, Vertex *b) {
  for (Edge *n = PVEdgeFirst(&s->outline); n; n = PVEdgeNext(n))
    if ((n->A == a && n->B == b) || (n->A == b && n->B == a))
      return true;
  return false;
}

/* Phase 3: cut edges between consecutive found points whose midpoint lies inside. */
void CutEdges(PolySlice *s, Found *found) {
  PolEdit *e = s->edit;
  if (!found->count)
    return;
  SortVertexArray(e->mesh, s->cutVertices, found->count);
  for (uint32_t i = 0; i + 1 < found->count; i++) {
    Vertex *a = s->cutVertices[i], *b = s->cutVertices[i + 1];
    /* A point found from both its outline edges, or two joined already (a
       knife along an edge or along an earlier cut): nothing to divide. */
    if (a == b || OutlineJoins(s, a, b))
      continue;
    double pa[3], pb[3];
    PolEditContextPos(e, a, pa);
    PolEditContextPos(e, b, pb);
    Vector mid = {0.5 * (pa[0] + pb[0]), 0.5 * (pa[1] + pb[1]), 0.5 * (pa[2] + pb[2])};
    if (!PolygonTestPos(TestMesh(e, s->polygon), s->polygon, &e->testAxis, &mid))
      continue;
    EdgeCreate(&s->outline, s->polygon, a, b, EDGE_INNER);
    EdgeCreate(&s->newEdges, s->polygon, a, b, EDGE_INNER);
    s->cutCount++;
  }
}

/* The segment knife of SliceKnife and SliceKnifeByLine. */
void SegmentKnife(PolySlice *s, const double *a, const double *b, int byLine) {
  if (!s || !s->polygon)
    return;
  uint32_t nodes = (uint32_t)EListCount(&s->outline);
  GrowCutVertices(s, nodes + 2);
  Found found = {s, 0, nodes};
  SegmentCrossings(s, a, b, &found);
  if (found.count == 2 && s->polygon->vertexCount == 2)
    s->cutCount++;
  found.limit = nodes + 2;
  EndPoint(s, a, &found);
  EndPoint(s, b, &found);
  if (s->noCrossEdges || (byLine && !found.count))
    return;
  CutEdges(s, &found);
}

bool SameEdge(Vertex *a, Vertex *b, Vertex *c, Vertex *d) {
  return (a == c && b == d) || (a == d && b == c);
}

/* Steps 1 and 2 of a knife point on a node; 1 when a point was found. */
int PointOnNode(PolySlice *s, Edge *n, const SliceKnifePoint *k, int step, Found *found) {
  if (!k || k->atVertex)
    return 0;
  if (step == 1) {
    if (!SameEdge(n->A, n->B, k->edgeFirst, k->edgeSecond))
      return 0;
    double t = n->A == k->edgeFirst ? k->t : 1 - k->t;
    if (DCompare(t, 0) == 0)
      Append(found, n->A);
    else if (DCompare(t, 1) == 0)
      Append(found, n->B);
    else {
      Vertex *m = PolEditAddMidVertex(s->edit, n->A, n->B, t, NULL, NULL);
      SplitNode(s, n, m);
      Append(found, m);
    }
    return 1;
  }
  Vertex *s0 = (Vertex *)n->s0, *s1 = (Vertex *)n->s1;
  if (!s0 || !s1 || !SameEdge(s0, s1, k->edgeFirst, k->edgeSecond))
    return 0;
  double p[3], a[3], b[3];
  PolEditContextPos(s->edit, k->vertex, p);
  PolEditContextPos(s->edit, n->A, a);
  PolEditContextPos(s->edit, n->B, b);
  Vector P = {p[0], p[1], p[2]}, A = {a[0], a[1], a[2]}, B = {b[0], b[1], b[2]};
  double on = DistancePointLineSegment(&P, &A, &B, NULL);
  if (!(on > 0 && on < 1))
    return 0;
  double t = s0 == k->edgeFirst ? k->t : 1 - k->t;
  if (DCompare(t, 0) == 0)
    Append(found, s0);
  else if (DCompare(t, 1) == 0)
    Append(found, s1);
  else {
    Vertex *m = PolEditAddMidVertex(s->edit, s0, s1, t, NULL, NULL);
    SplitNode(s, n, m);
    Append(found, m);
  }
  return 1;
}

/* Phase 1 of the knife points: at most one point found per outline node. */
void PointCrossings(PolySlice *s, const SliceKnifePoint *a, const SliceKnifePoint *b,
                    Found *found) {
  Vector ta = {0, 0, 0}, tb = {0, 0, 0};
  bool segment = a && b && a->vertex != b->vertex;
  if (segment) {
    double pa[3], pb[3];
    PolEditContextPos(s->edit, a->vertex, pa);
    PolEditContextPos(s->edit, b->vertex, pb);
    Vector A = {pa[0], pa[1], pa[2]}, B = {pb[0], pb[1], pb[2]};
    AxisTestMultiply(&ta, &s->axis, &A);
    AxisTestMultiply(&tb, &s->axis, &B);
  }
  for (Edge *n = PVEdgeFirst(&s->outline); n; n = PVEdgeNext(n)) {
    if (PointOnNode(s, n, a, 1, found) || PointOnNode(s, n, b, 1, found) ||
        PointOnNode(s, n, a, 2, found) || PointOnNode(s, n, b, 2, found))
      continue;
    if (segment)
      SegmentNode(s, n, &ta, &tb, s->edit->tolerance, NULL, NULL, found);
  }
}

}  // namespace

extern "C" {

void SliceFreeOutline(PolySlice *s) {
  EdgeFreeList(&s->outline); /* the slice keeps no work records of its own */
}

void SliceFreeInner(PolySlice *s) {
  for (uint32_t i = 0; i < s->innerVertices.count; i++)
    if (s->innerVertices.elements[i])
      FreeHeap(s->innerVertices.elements[i], sizeof(SliceInnerVertex));
  s->innerVertices.count = 0;
}

/* ---- Accessors ---- */

AxisTest *SliceTestAxis(PolySlice *s) { return &s->axis; }
void SliceSetTestAxis(PolySlice *s, const AxisTest *axis) { s->axis = *axis; }
void SliceSetAxis(PolySlice *s, int32_t axis) { AxisTestSet(&s->axis, axis); }
void SliceSetTolerance(PolySlice *s, double tolerance) {
  VerxTableSetTolerance(s->edit->verxTable, 1, tolerance);
}
void SliceEnableShared(PolySlice *s, uint32_t flag) { s->edit->shared = flag; }
void SliceSetNoCrossEdges(PolySlice *s, uint32_t flag) { s->noCrossEdges = flag; }
void SliceSetNewPolygon(PolySlice *s, PolEditNewPolygonFunc fn, void *data) {
  PolEditSetNewPolygon(s->edit, fn, data);
}
void SliceSetDelPolygon(PolySlice *s, PolEditDelPolygonFunc fn, void *data) {
  PolEditSetDelPolygon(s->edit, fn, data);
}
Polygon *SlicePolygon(PolySlice *s) { return s->edit->polygon; }
Mesh *SliceEditMesh(PolySlice *s) { return s->edit->mesh; }
Mesh *SliceBaseMesh(PolySlice *s) { return s->edit->baseMesh; }
BBox *SlicePolygonBound(PolySlice *s) { return &s->edit->searchBox; }
Ord *SliceNewVertexList(PolySlice *s) { return &s->edit->searchVerts; }
EList *SliceEdgeList(PolySlice *s) { return &s->outline; }
EList *SliceNewEdgeList(PolySlice *s) { return &s->newEdges; }

static void FreeOutlineArm(void *s) { SliceFreeOutline((PolySlice *)s); }

/* SliceStart: takes (slice, mesh, base mesh, polygon, use-polygon-axis flag); see the header. */
void SliceStart(PolySlice *s, Mesh *mesh, Mesh *base, Polygon *polygon, int32_t usePolygonAxis) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  s->polygon = polygon;
  /* Points the search kept belong to the meshes cut before. */
  if (s->edit->mesh != mesh || s->edit->baseMesh != base)
    PolEditClearSearch(s->edit);
  PolEditSetMesh(s->edit, mesh, base);
  PolEditSetSearchPolygon(s->edit, polygon, 1);
  Vector n = {0, 0, 0};
  SymSafePolygonGetNormal(base, polygon, &n);
  s->normal = n;
  if (usePolygonAxis)
    s->axis = s->edit->testAxis;
  CkptArm1(0, FreeOutlineArm, s);
  EdgeAddFromPoly(&s->outline, polygon);
  EdgeConsolidate(&s->outline, 0);
  EdgeRemoveNull(&s->outline);
  for (Edge *e = PVEdgeFirst(&s->outline); e; e = PVEdgeNext(e)) {
    e->state = 0;
    e->data = NULL;
    e->s0 = e->A;
    e->s1 = e->B;
  }
  s->cutCount = 0;
  CkptEnd();
}

/* SliceDone: takes a slice; rebuilds the cut polygon; the number of cuts. */
uint32_t SliceDone(PolySlice *s) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  PolEdit *e = s->edit;
  Polygon *polygon = e->polygon;
  if (s->cutCount && polygon) {
    int32_t orientation = PolygonOrientation(e->baseMesh, polygon, &e->testAxis);
    KxResult r = PolEditUnwrapPolygons(e, &s->outline, polygon, &e->testAxis,
                                       (uint32_t)orientation, e->tolerance);
    if (r >= 0)
      PolEditDelPolygon(e, polygon);
  }
  SliceFreeOutline(s);
  SliceFreeInner(s);
  CkptEnd();
  return s->cutCount;
}

/* SliceAbort: takes a slice; drops the outline and the inner points; the mesh stays. */
int32_t SliceAbort(PolySlice *s) {
  SliceFreeOutline(s);
  SliceFreeInner(s);
  return 0;
}

/* SliceKnife: takes (slice, mesh, point a, point b); the segment between their positions. */
void SliceKnife(PolySlice *s, Mesh *mesh, Vertex *a, Vertex *b) {
  const float *pa = MeshVertexPosV(mesh, a), *pb = MeshVertexPosV(mesh, b);
  if (!pa || !pb)
    return;
  double A[3] = {pa[0], pa[1], pa[2]}, B[3] = {pb[0], pb[1], pb[2]};
  SegmentKnife(s, A, B, 0);
}

/* SliceKnifePols: takes (slice, knife point a, knife point b); see the header. */
void SliceKnifePols(PolySlice *s, const SliceKnifePoint *a, const SliceKnifePoint *b) {
  if (!s || !s->polygon || !a || !b)
    return;
  uint32_t nodes = (uint32_t)EListCount(&s->outline);
  GrowCutVertices(s, nodes + 2);
  Found found = {s, 0, nodes};
  PointCrossings(s, a, b, &found);
  if (found.count == 2 && s->polygon->vertexCount == 2)
    s->cutCount++;
  found.limit = nodes + 2;
  const SliceKnifePoint *ends[2] = {a, b};
  for (const SliceKnifePoint *k : ends)
    if (k->atVertex) {
      double q[3];
      PolEditContextPos(s->edit, k->vertex, q);
      EndPoint(s, q, &found);
    }
  CutEdges(s, &found);
}

/* SliceKnifeEdges: takes (slice, knife point); inserts it into the outline; one cut when found. */
void SliceKnifeEdges(PolySlice *s, const SliceKnifePoint *k) {
  if (!s || !s->polygon || !k)
    return;
  uint32_t nodes = (uint32_t)EListCount(&s->outline);
  GrowCutVertices(s, nodes + 2);
  Found found = {s, 0, nodes};
  PointCrossings(s, k, NULL, &found);
  if (found.count)
    s->cutCount++;
}

/* SliceKnifeByLine: takes (slice, position a, position b); nothing for equal positions. */
void SliceKnifeByLine(PolySlice *s, const Vector *a, const Vector *b) {
  if (DVecEqual(&a->x, &b->x, 3))
    return;
  SegmentKnife(s, &a->x, &b->x, 1);
}

}  // extern "C"
