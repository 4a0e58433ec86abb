/*
** Spline patches: a three- or four-sided polygon of the spline patch type
** becomes a Coons patch spanned by the curve polygons its sides follow,
** blended with cubic Hermite weights and corrected at the corners; a side
** on no curve is straight.  Patches are laid out on one grid per corner
** count, cached in the mesh's entry at its level; tessellation hands out
** the grid's arrays (valid until the next call for the same mesh and
** corner count; one thread per mesh).
*/
#include <math.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/ease.h>
#include <brevik/heap.h>
#include <brevik/vector.h>

#include "mesh/meshint.h"
#include "ptch/ptchint.h"
#include "talmor/spline.h"

namespace {

int32_t SizeOk(const Polygon *p) { return p && (p->vertexCount == 3 || p->vertexCount == 4); }

PolyType *Record() { return PolyTypeCodeLookup(POLYTYPE_CODE('S', 'P', 'C', 'H')); }

SPCHData *Entry(Mesh *mesh) {
  PolyType *t = Record();
  return t && t->metaKind ? (SPCHData *)MeshMetaValidate((MeshMeta *)t->metaKind, mesh) : NULL;
}

/* The last position of v in the polygon's vertex list, or -1. */
int32_t LastAt(const Polygon *p, const Vertex *v) {
  int32_t at = -1;
  for (int32_t i = 0; i < p->vertexCount; i++)
    if (p->vertices[i] == v)
      at = i;
  return at;
}

/* The first curve polygon using S that holds S and E at different places, with both places. */
Polygon *CurveThrough(SPCHData *d, Vertex *S, Vertex *E, int32_t *from, int32_t *to) {
  uint32_t count = 0;
  Polygon **around = d->interconnect ? MeshICPolygonList(d->interconnect, S, &count) : NULL;
  for (uint32_t i = 0; i < count; i++) {
    Polygon *c = around[i];
    if (!c->type || !(c->type->flags & POLYTYPE_CURVE))
      continue;
    int32_t a = LastAt(c, S), b = LastAt(c, E);
    if (a >= 0 && b >= 0 && a != b) {
      *from = a, *to = b;
      return c;
    }
  }
  return NULL;
}

/* The spline from S to E: along the deciding curve polygon, else straight.  Raises 0x80000002. */
Spline *SideFrom(SPCHData *d, Vertex *S, Vertex *E) {
  int32_t a = 0, b = 0;
  Polygon *c = CurveThrough(d, S, E, &a, &b);
  if (c) {
    Spline *sp = SplinePartialEncode(d->mesh, c, a, b);
    if (sp) {
      if (!SplineReparmLen(sp)) {
        SplineDestroy(sp);
        CkptRecover(KXe_OUTOFMEMORY);
      }
      return sp;
    }
  }
  double pts[6];
  MeshVertexPos(d->mesh, S, pts);
  MeshVertexPos(d->mesh, E, pts + 3);
  Spline *sp = SplineEncodeV(pts, 2);
  if (!sp)
    CkptRecover(KXe_OUTOFMEMORY);
  return sp;
}

void ReleaseArm(void *patch) { SPCHPatchRelease((SPCHPatch *)patch); }
void DestroySplineArm(void *spline) { SplineDestroy((Spline *)spline); }
void GridFreeArm(void *grid) { SPCHGridFree((SPCHGrid *)grid); }

void Grow(float *box, const float *p, int32_t *any) {
  for (int i = 0; i < 3; i++) {
    if (!*any || p[i] < box[i])
      box[i] = p[i];
    if (!*any || p[i] > box[3 + i])
      box[3 + i] = p[i];
  }
  *any = 1;
}

/* The seven array sizes of a grid of capacity (nu, nv). */
struct GridSizes {
  size_t quads, boundary, indices, weights, floats, records;
};

GridSizes SizesOf(int32_t nu, int32_t nv) {
  size_t V = (size_t)(nu + 1) * (nv + 1), Q = (size_t)nu * nv;
  GridSizes s;
  s.quads = sizeof(uint32_t) * 4 * Q;
  s.boundary = sizeof(uint32_t) * 4 * (size_t)(nu + nv);
  s.indices = sizeof(uint32_t) * 4 * V;
  s.weights = sizeof(float) * 4 * V;
  s.floats = sizeof(float) * 3 * V;
  s.records = sizeof(SPCHGridVertex) * V;
  return s;
}

void FillGrid(SPCHGrid *g, int32_t c, int32_t nu, int32_t nv) {
  g->patchCount = 1, g->corners = c, g->nu = nu, g->nv = nv;
  g->vertexCount = (nu + 1) * (nv + 1);
  g->quadCount = nu * nv;
  g->boundaryCount = 4 * (nu + nv);
  g->weightsPerVert = 4;
  g->recordCount = g->vertexCount;
  for (int32_t i = 0; i <= nu; i++)
    for (int32_t j = 0; j <= nv; j++) {
      int32_t k = i * (nv + 1) + j;
      float u = (float)i / (float)nu, v = (float)j / (float)nv;
      SPCHGridVertex *r = g->records + k;
      r->u = u, r->v = v;
      r->position = g->positions + 3 * k, r->normal = g->normals + 3 * k;
      float *w = g->cornerWeights + 4 * k;
      w[0] = u * v, w[1] = (1 - u) * v, w[2] = (1 - u) * (1 - v), w[3] = u * (1 - v);
      for (int32_t e = 0; e < 4; e++)
        g->cornerIndices[4 * k + e] = (uint32_t)(e % c);
      if (i < nu && j < nv) {
        uint32_t *q = g->quads + 4 * (i * nv + j);
        q[0] = (uint32_t)k, q[1] = (uint32_t)(k + nv + 1), q[2] = (uint32_t)(k + nv + 2), q[3] = (uint32_t)(k + 1);
      }
    }
  auto at = [&](int32_t i, int32_t j) { return (uint32_t)(i * (nv + 1) + j); };
  uint32_t *b = g->boundary;
  for (int32_t i = 0; i < nu; i++)
    *b++ = at(i, 0), *b++ = at(i + 1, 0);
  for (int32_t j = 0; j < nv; j++)
    *b++ = at(nu, j), *b++ = at(nu, j + 1);
  for (int32_t i = nu; i >= 1; i--)
    *b++ = at(i, nv), *b++ = at(i - 1, nv);
  for (int32_t j = nv; j >= 1; j--)
    *b++ = at(0, j), *b++ = at(0, j - 1);
}

void *Block(size_t bytes) {
  void *p = StdAlloc(bytes);
  CkptArm2PS(0, StdFreeArm, p, bytes);
  return p;
}

}  // namespace

/*
** SPCHDataCreate: takes a mesh; its zeroed entry holding the mesh and the
** settings' spline patch level (clamped by the first validation).  Raises
** 0x80000002; null when no frame takes it.
*/
void *SPCHDataCreate(Mesh *mesh) {
  SPCHData *d = (SPCHData *)StdAlloc(sizeof *d);
  if (!d)
    return NULL;
  d->mesh = mesh;
  PolyTypeLevels *l = PolyTypeGetLevels(mesh);
  d->level = l ? l->spchLevel : SPCHGetDefaultLevel(0);
  return d;
}

/* SPCHDataSetLevel: the level clamped to 1..4095; a change frees both cached grids. */
void SPCHDataSetLevel(SPCHData *d, int32_t level) {
  int32_t v = level < 1 ? 1 : level > 4095 ? 4095 : level;
  if (v == d->level)
    return;
  for (int32_t c = 3; c <= 4; c++) {
    SPCHGridFree(d->grids[c]);
    d->grids[c] = NULL;
  }
  d->level = v;
}

/* SPCHDataValidate: keeps the interconnect, point positions and geometric normals, applies the level; 1. */
int32_t SPCHDataValidate(void *data, Mesh *mesh, uint32_t bits) {
  (void)bits;
  SPCHData *d = (SPCHData *)data;
  if (!d)
    return 0;
  d->interconnect = MeshICValidate(mesh);
  d->positions = MeshPPValidate(mesh);
  d->normals = MeshGNValidate(mesh);
  PolyTypeLevels *l = PolyTypeGetLevels(mesh);
  SPCHDataSetLevel(d, l ? l->spchLevel : d->level);
  d->valid = 1;
  return 1;
}

/* SPCHDataFree: both cached grids, then the entry. */
void SPCHDataFree(void *data) {
  SPCHData *d = (SPCHData *)data;
  if (!d)
    return;
  SPCHGridFree(d->grids[3]);
  SPCHGridFree(d->grids[4]);
  FreeHeap(d, sizeof *d);
}

/*
** SPCHSideSpline: takes the entry, a polygon of 3 or 4 corners and a side;
** the side's spline, arc-length parameterised along the first curve
** polygon through both corners (searched from the start corner's
** polygons), else the straight segment.  Raises 0x80000002.
*/
Spline *SPCHSideSpline(SPCHData *d, Polygon *p, int32_t s) {
  int32_t c = p->vertexCount;
  Vertex *A = p->vertices[s], *B = p->vertices[(s + 1) % c];
  return s <= 1 ? SideFrom(d, B, A) : SideFrom(d, A, B);
}

/* SPCHPatchRelease: destroys the patch's side splines (null ones skipped) and clears them. */
void SPCHPatchRelease(SPCHPatch *patch) {
  for (int i = 0; i < 4; i++) {
    if (patch->sides[i])
      SplineDestroy(patch->sides[i]);
    patch->sides[i] = NULL;
  }
}

/*
** SPCHPatchBuild: takes the entry, a polygon of 3 or 4 corners and a
** patch; fills it zeroed: side splines, Hermite weights at 0, corners from
** the ends of sides 2 and 0.  Raises 0x80000002 with the patch released.
*/
void SPCHPatchBuild(SPCHData *d, Polygon *p, SPCHPatch *patch) {
  memset(patch, 0, sizeof *patch);
  if (!SizeOk(p))
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(0, ReleaseArm, patch);
  patch->corners = p->vertexCount;
  for (int32_t s = 0; s < p->vertexCount; s++)
    patch->sides[s] = SPCHSideSpline(d, p, s);
  Hermite(0, patch->wu);
  Hermite(0, patch->wv);
  SplineEval0(patch->sides[2], 0, patch->P00);
  SplineEval0(patch->sides[2], 1, patch->P10);
  SplineEval0(patch->sides[0], 0, patch->P01);
  SplineEval0(patch->sides[0], 1, patch->P11);
  CkptEnd();
}

/* SPCHPatchEval: the surface point at (u, v) in double precision, stored as floats. */
void SPCHPatchEval(SPCHPatch *patch, float *position, float u, float v) {
  if (!(u == patch->lastU)) {
    Hermite(u, patch->wu);
    patch->lastU = u;
  }
  if (!(v == patch->lastV)) {
    Hermite(v, patch->wv);
    patch->lastV = v;
  }
  double a[3], b[3], c[3], dd[3] = {0, 0, 0};
  SplineEval0(patch->sides[2], u, a);
  SplineEval0(patch->sides[0], u, b);
  SplineEval0(patch->sides[1], v, c);
  int quad = patch->corners == 4;
  if (quad)
    SplineEval0(patch->sides[3], v, dd);
  double fu0 = patch->wu[0], fu1 = patch->wu[1], fv0 = patch->wv[0], fv1 = patch->wv[1];
  for (int k = 0; k < 3; k++) {
    double cc = c[k] - (fv0 * patch->P00[k] + fv1 * patch->P01[k]);
    double s = fv0 * a[k] + fv1 * b[k];
    if (quad)
      s += fu0 * cc + fu1 * (dd[k] - (fv0 * patch->P10[k] + fv1 * patch->P11[k]));
    else
      s += (1 - u) * cc;
    position[k] = (float)s;
  }
}

/* SPCHGridFree: the grid's seven arrays (by its capacity) and the record; null does nothing. */
void SPCHGridFree(SPCHGrid *g) {
  if (!g)
    return;
  GridSizes s = SizesOf(g->capNu, g->capNv);
  if (g->quads)
    FreeHeap(g->quads, s.quads);
  if (g->boundary)
    FreeHeap(g->boundary, s.boundary);
  if (g->cornerIndices)
    FreeHeap(g->cornerIndices, s.indices);
  if (g->cornerWeights)
    FreeHeap(g->cornerWeights, s.weights);
  if (g->positions)
    FreeHeap(g->positions, s.floats);
  if (g->normals)
    FreeHeap(g->normals, s.floats);
  if (g->records)
    FreeHeap(g->records, s.records);
  FreeHeap(g, sizeof *g);
}

/*
** SPCHGridCreate: takes a corner count (3 or 4) and the segments nu, nv
** (at least 1); the grid with its tables filled.  Raises 0x80000002
** (everything made freed); null when no frame takes it.
*/
SPCHGrid *SPCHGridCreate(int32_t c, int32_t nu, int32_t nv) {
  SPCHGrid *volatile made = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  if (nu < 1 || nv < 1)
    CkptRecover(KXe_BADARG);
  SPCHGrid *g = (SPCHGrid *)StdAlloc(sizeof *g);
  CkptArm1(0, GridFreeArm, g);
  g->capNu = nu, g->capNv = nv;
  GridSizes s = SizesOf(nu, nv);
  g->quads = (uint32_t *)StdAlloc(s.quads);
  g->boundary = (uint32_t *)StdAlloc(s.boundary);
  g->cornerIndices = (uint32_t *)StdAlloc(s.indices);
  g->cornerWeights = (float *)StdAlloc(s.weights);
  g->positions = (float *)StdAlloc(s.floats);
  g->normals = (float *)StdAlloc(s.floats);
  g->records = (SPCHGridVertex *)StdAlloc(s.records);
  FillGrid(g, c, nu, nv);
  made = g;
  CkptEnd();
  return made;
}

/*
** SPCHGridResize: takes a grid, a corner count and the segments; the same
** grid refilled for them, its arrays grown when the cells outgrow them.
** Raises 0x80000002 after freeing the grid (callers drop it).
*/
SPCHGrid *SPCHGridResize(SPCHGrid *grid, int32_t c, int32_t nu, int32_t nv) {
  if (grid->nu == nu && grid->nv == nv && grid->corners == c)
    return grid;
  SPCHGrid *volatile kept = grid;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  SPCHGrid *g = kept;
  if ((int64_t)nu * nv > (int64_t)g->capNu * g->capNv) {
    CkptArm1(0, GridFreeArm, g);
    GridSizes s = SizesOf(nu, nv);
    uint32_t *quads = (uint32_t *)Block(s.quads), *boundary = (uint32_t *)Block(s.boundary);
    uint32_t *indices = (uint32_t *)Block(s.indices);
    float *weights = (float *)Block(s.weights), *positions = (float *)Block(s.floats);
    float *normals = (float *)Block(s.floats);
    SPCHGridVertex *records = (SPCHGridVertex *)StdAlloc(s.records);
    GridSizes old = SizesOf(g->capNu, g->capNv);
    FreeHeap(g->quads, old.quads), FreeHeap(g->boundary, old.boundary);
    FreeHeap(g->cornerIndices, old.indices), FreeHeap(g->cornerWeights, old.weights);
    FreeHeap(g->positions, old.floats), FreeHeap(g->normals, old.floats);
    FreeHeap(g->records, old.records);
    g->quads = quads, g->boundary = boundary, g->cornerIndices = indices;
    g->cornerWeights = weights, g->positions = positions, g->normals = normals;
    g->records = records;
    g->capNu = nu, g->capNv = nv;
  }
  FillGrid(g, c, nu, nv);
  CkptEnd();
  return g;
}

/*
** SPCHPolyGrid: takes the entry and a polygon; the cached grid of its
** corner count at the entry's level (made or refilled); null for an entry
** not valid, a polygon of other than 3 or 4 vertices, or when memory ran
** out (the cache entry then empty).
*/
SPCHGrid *SPCHPolyGrid(SPCHData *d, Polygon *p) {
  if (!d || !d->valid || !SizeOk(p))
    return NULL;
  int32_t c = p->vertexCount;
  SPCHGrid *volatile g = d->grids[c];
  d->grids[c] = NULL;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  g = g ? SPCHGridResize(g, c, d->level, d->level) : SPCHGridCreate(c, d->level, d->level);
  CkptEnd();
  d->grids[c] = g;
  return g;
}

/*
** SPCHPatchNormal: takes a built patch, the grid holding its positions and
** a vertex index; the unit normal: from the side curves' tangents on the
** grid's border, from the neighbouring grid positions inside.
*/
void SPCHPatchNormal(SPCHPatch *patch, const SPCHGrid *g, int32_t k, float *normal) {
  int32_t nu = g->nu, nv = g->nv, i = k / (nv + 1), j = k % (nv + 1);
  double n[3] = {0, 0, 0};
  if (i == 0 || j == 0 || i == nu || j == nv) {
    double u = (float)i / (float)nu, v = (float)j / (float)nv, wu[4], wv[4];
    Hermite(u, wu);
    Hermite(v, wv);
    double a[3], b[3], c[3], dd[3] = {0, 0, 0}, tu[3], tv[3];
    SplineEval1(patch->sides[2], u, a);
    SplineEval1(patch->sides[0], u, b);
    SplineEval1(patch->sides[1], v, c);
    int quad = patch->corners == 4;
    if (quad)
      SplineEval1(patch->sides[3], v, dd);
    for (int m = 0; m < 3; m++) {
      tu[m] = a[m] * wv[0] + b[m] * wv[1];
      tv[m] = quad ? c[m] * wu[0] + dd[m] * wu[1] : c[m];
    }
    n[0] = tu[1] * tv[2] - tu[2] * tv[1];
    n[1] = tu[2] * tv[0] - tu[0] * tv[2];
    n[2] = tu[0] * tv[1] - tu[1] * tv[0];
  } else {
    const float *P = g->positions;
    auto at = [&](int32_t a, int32_t b) { return P + 3 * (a * (nv + 1) + b); };
    const int32_t step[4][2] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};
    double e[4][3];
    int nz[4];
    for (int s = 0; s < 4; s++) {
      const float *q = at(i + step[s][0], j + step[s][1]), *o = at(i, j);
      double x[3] = {(double)q[0] - o[0], (double)q[1] - o[1], (double)q[2] - o[2]};
      double len = sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2]);
      nz[s] = len > 0;
      for (int m = 0; m < 3; m++)
        e[s][m] = len > 0 ? x[m] / len : 0;
    }
    for (int s = 0; s < 4; s++) {
      const double *x = e[s], *y = e[(s + 1) % 4];
      if (!nz[s] || !nz[(s + 1) % 4])
        continue;
      n[0] += x[1] * y[2] - x[2] * y[1];
      n[1] += x[2] * y[0] - x[0] * y[2];
      n[2] += x[0] * y[1] - x[1] * y[0];
    }
  }
  FVector f = {(float)n[0], (float)n[1], (float)n[2]};
  VNormalizeF(&f);
  normal[0] = f.x, normal[1] = f.y, normal[2] = f.z;
}

/* SPCHPolyTest: 1 for a polygon of 3 or 4 vertices, else 0. */
int32_t SPCHPolyTest(Polygon *polygon) { return SizeOk(polygon); }

/*
** SPCHPolyBounds: the box (minimum, then maximum) of the polygon's corners
** and of every vertex of the curve polygons its sides follow, read from
** the given point positions; box untouched when no point has a position.
*/
void SPCHPolyBounds(Polygon *p, Mesh *mesh, MeshPointPositions *positions, float *box) {
  SPCHData *d = Entry(mesh);
  int32_t any = 0, c = p->vertexCount;
  float b[6] = {0, 0, 0, 0, 0, 0};
  for (int32_t s = 0; s < c; s++) {
    Vertex *A = p->vertices[s], *B = p->vertices[(s + 1) % c];
    int32_t from = 0, to = 0;
    Polygon *curve = d ? CurveThrough(d, A, B, &from, &to) : NULL;
    if (!curve) {
      const float *f = MeshPPosition(positions, A);
      if (f)
        Grow(b, f, &any);
      continue;
    }
    int32_t n = curve->vertexCount, steps = ((to - from) % n + n) % n;
    for (int32_t k = 0; k <= steps; k++) {
      const float *f = MeshPPosition(positions, curve->vertices[(from + k) % n]);
      if (f)
        Grow(b, f, &any);
    }
  }
  if (any)
    memcpy(box, b, sizeof b);
}

/* SPCHTessSize: 4-sided cells, the grid's vertex and cell counts; zeros without a grid. */
void SPCHTessSize(Polygon *polygon, Mesh *mesh, PolyTess *tess) {
  tess->primSize = 0, tess->vertexCount = 0, tess->primCount = 0;
  SPCHGrid *g = SPCHPolyGrid(Entry(mesh), polygon);
  if (!g)
    return;
  tess->primSize = 4, tess->vertexCount = g->vertexCount, tess->primCount = g->quadCount;
}

/*
** SPCHTessellate: the patch on the grid: positions (and unit normals for
** POLYTESS_NORMALS) of every grid vertex, the grid's quads and corner
** weights; primSize 0 without a grid or when a side could not be made.
*/
void SPCHTessellate(Polygon *polygon, Mesh *mesh, PolyTess *tess) {
  tess->primSize = 0;
  SPCHData *d = Entry(mesh);
  SPCHGrid *g = SPCHPolyGrid(d, polygon);
  if (!g)
    return;
  SPCHPatch patch;
  memset(&patch, 0, sizeof patch);
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  CkptArm1(1, ReleaseArm, &patch);
  SPCHPatchBuild(d, polygon, &patch);
  for (int32_t k = 0; k < g->vertexCount; k++)
    SPCHPatchEval(&patch, g->records[k].position, g->records[k].u, g->records[k].v);
  int32_t normals = (tess->request & POLYTESS_NORMALS) != 0;
  if (normals)
    for (int32_t k = 0; k < g->vertexCount; k++)
      SPCHPatchNormal(&patch, g, k, g->records[k].normal);
  CkptEnd();
  tess->primSize = 4;
  tess->vertexCount = g->vertexCount;
  tess->primCount = g->quadCount;
  tess->indices = g->quads;
  tess->positions = g->positions;
  tess->normals = g->normals;
  tess->influences = 4;
  tess->sources = (int32_t *)g->cornerIndices;
  tess->weights = g->cornerWeights;
}

/*
** SPCHEdgePolyline: the polyline of side seg->segment from its first
** corner to the next (nu + 1 or nv + 1 points over the grid's positions);
** count 0 without a grid, for an edge outside 0 .. corners - 1 or when
** the side could not be made.
*/
void SPCHEdgePolyline(Polygon *polygon, Mesh *mesh, PolyCurveSeg *seg) {
  seg->count = 0, seg->count2 = 0, seg->second = NULL;
  SPCHData *d = Entry(mesh);
  int32_t e = seg->segment;
  if (!d || !d->valid || !SizeOk(polygon) || e < 0 || e >= polygon->vertexCount)
    return;
  SPCHGrid *g = SPCHPolyGrid(d, polygon);
  if (!g)
    return;
  int32_t n = (e % 2 ? g->nv : g->nu) + 1;
  Spline *volatile sp = NULL;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  sp = SideFrom(d, polygon->vertices[e], polygon->vertices[(e + 1) % polygon->vertexCount]);
  CkptArm1(1, DestroySplineArm, sp);
  for (int32_t m = 0; m < n; m++) {
    double at[3];
    SplineEval0(sp, (float)m / (float)(n - 1), at);
    for (int k = 0; k < 3; k++)
      g->positions[3 * m + k] = (float)at[k];
  }
  CkptEnd();
  seg->count = n;
  seg->positions = g->positions;
}

/* ---- Vertex buffers ---- */

/* The vertex-buffer state of one polygon vertex buffer. */
struct SPCHVBuf {
  SPCHData *data;
  Mesh *mesh;
  PolyVBufAttr *requests;
  int32_t count;
  uint32_t positionNeeds;
  uint32_t normalNeeds;
  uint32_t fullGrid;
  uint32_t anyGeometry;
};

namespace {

struct Share {
  int32_t verts, prims;
};

/* The first boundary entry of side s and its segment count. */
int32_t SideStart(int32_t s, int32_t nu, int32_t nv) {
  return s == 0 ? 2 * (nu + nv) : s == 1 ? 4 * nu + 2 * nv : s == 2 ? 0 : 2 * nu;
}
int32_t SideLength(int32_t s, int32_t nu, int32_t nv) { return s % 2 ? nv : nu; }

/*
** What one polygon of c corners at levels (nu, nv) gives a request, shared
** by counting and storing: surface V vertices, wire n (c for vertex-map
** values).  A side index outside 0 .. c - 1 gives no primitive (the
** vertices still count, keeping the request's indices in step with the
** kind's value buffers); a map of no dimension or custom values of no
** floats give nothing.
*/
Share ShareOf(const PolyVBufAttr *a, int32_t c, int32_t nu, int32_t nv) {
  Share g = {0, 0};
  int32_t V = (nu + 1) * (nv + 1), n = 4 * (nu + nv), surface = a->mode == POLYVB_FILL;
  if (a->mode > POLYVB_WIRE)
    return g;
  int32_t s = a->segment, sideOk = s >= 0 && s < c;
  switch (a->kind) {
    case POLYVB_TRIANGLES:
      if (surface)
        g.prims = 2 * nu * nv;
      else
        return g;
      break;
    case POLYVB_OUTLINE: g.prims = n; break;
    case POLYVB_EDGE: g.prims = sideOk ? SideLength(s, nu, nv) : 0; break;
    case POLYVB_POINT: g.prims = sideOk ? 1 : 0; break;
    case POLYVB_POSITION:
    case POLYVB_NORMAL: break;
    case POLYVB_FACENORMAL:
      if (!surface)
        return g;
      break;
    case POLYVB_VMAP:
    case POLYVB_VALUE:
      if (PTCHVBufFloats(a) <= 0)
        return g;
      if (!surface && a->kind == POLYVB_VMAP) {
        g.verts = c;
        return g;
      }
      break;
    default: return g;
  }
  g.verts = surface ? V : n;
  return g;
}

void StoreIndices(PolyVBufAttr *a, const Share &g, const SPCHGrid *grid) {
  int32_t *out = (int32_t *)PTCHVBufGrab(a, a->primCursor, g.prims);
  if (!out)
    return;
  int32_t vc = a->vertexCursor, n = grid->boundaryCount, surface = a->mode == POLYVB_FILL;
  const uint32_t *b = grid->boundary;
  auto local = [&](int32_t j) { return vc + (surface ? (int32_t)b[j % n] : j % n); };
  int32_t s = a->segment, o = s >= 0 && s < grid->corners ? SideStart(s, grid->nu, grid->nv) : 0;
  switch (a->kind) {
    case POLYVB_TRIANGLES:
      for (int32_t q = 0; q < grid->quadCount; q++) {
        const uint32_t *v = grid->quads + 4 * q;
        int32_t *t = out + 6 * q;
        t[0] = vc + (int32_t)v[0], t[1] = vc + (int32_t)v[1], t[2] = vc + (int32_t)v[2];
        t[3] = vc + (int32_t)v[3], t[4] = vc + (int32_t)v[0], t[5] = vc + (int32_t)v[2];
      }
      break;
    case POLYVB_OUTLINE:
      for (int32_t j = 0; j < n; j++)
        out[2 * j] = local(j), out[2 * j + 1] = local(j + 1);
      break;
    case POLYVB_EDGE:
      for (int32_t m = 0; m < g.prims; m++)
        out[2 * m] = local(o + 2 * m), out[2 * m + 1] = local(o + 2 * m + 1);
      break;
    default: out[0] = local(o); break;
  }
  PTCHVBufDrop(a, out);
}

/* The weighted corner values of grid vertex g (d floats) into out. */
void Weighted(const SPCHGrid *grid, uint32_t vtx, const float *const *corner, int32_t d,
              float *out) {
  memset(out, 0, sizeof(float) * (size_t)d);
  for (int32_t w = 0; w < 4; w++) {
    const float *val = corner[grid->cornerIndices[4 * vtx + w]];
    float weight = grid->cornerWeights[4 * vtx + w];
    for (int32_t i = 0; val && i < d; i++)
      out[i] += weight * val[i];
  }
}

void StoreValues(PolyVBufAttr *a, const Share &g, const SPCHGrid *grid, Polygon *p) {
  int32_t d = PTCHVBufFloats(a), surface = a->mode == POLYVB_FILL, c = grid->corners;
  float *out = (float *)PTCHVBufGrab(a, a->vertexCursor, g.verts);
  if (!out)
    return;
  auto vertexOf = [&](int32_t j) { return surface ? (uint32_t)j : grid->boundary[j]; };
  switch (a->kind) {
    case POLYVB_POSITION:
    case POLYVB_NORMAL: {
      const float *src = a->kind == POLYVB_POSITION ? grid->positions : grid->normals;
      for (int32_t j = 0; j < g.verts; j++)
        memcpy(out + 3 * j, src + 3 * vertexOf(j), sizeof(float) * 3);
      break;
    }
    case POLYVB_FACENORMAL:
      memset(out, 0, sizeof(float) * 3 * (size_t)g.verts);
      for (int32_t q = 0; q < grid->quadCount; q++) {
        const uint32_t *v = grid->quads + 4 * q;
        float *o = out + 3 * v[2];
        if (o[0] != 0 || o[1] != 0 || o[2] != 0)
          continue;
        const float *P = grid->positions;
        float x[3], y[3];
        for (int k = 0; k < 3; k++)
          x[k] = P[3 * v[0] + k] - P[3 * v[2] + k], y[k] = P[3 * v[1] + k] - P[3 * v[2] + k];
        FVector n = {x[1] * y[2] - x[2] * y[1], x[2] * y[0] - x[0] * y[2], x[0] * y[1] - x[1] * y[0]};
        VNormalizeF(&n);
        o[0] = n.x, o[1] = n.y, o[2] = n.z;
      }
      break;
    case POLYVB_VMAP: {
      const float *corner[4] = {NULL, NULL, NULL, NULL};
      int32_t missing = 0;
      for (int32_t k = 0; k < c; k++) {
        corner[k] = VMapEval(a->vmap, p->vertices[k], p);
        missing |= corner[k] == NULL;
      }
      memset(out, 0, sizeof(float) * (size_t)g.verts * (size_t)d);
      if (missing && !(VMapFlags(a->vmap) & 4u))
        break;
      if (surface)
        for (int32_t j = 0; j < g.verts; j++)
          Weighted(grid, (uint32_t)j, corner, d, out + (size_t)j * d);
      else
        for (int32_t k = 0; k < c; k++)
          if (corner[k])
            memcpy(out + (size_t)k * d, corner[k], sizeof(float) * (size_t)d);
      break;
    }
    default:
      for (int32_t j = 0; j < g.verts; j++) {
        uint32_t vtx = vertexOf(j);
        float *o = out + (size_t)j * d;
        memset(o, 0, sizeof(float) * (size_t)d);
        for (int32_t w = 0; w < 4; w++) {
          Vertex *v = p->vertices[grid->cornerIndices[4 * vtx + w]];
          const float *val = a->value ? a->value(a->valueData, v, p) : NULL;
          float weight = grid->cornerWeights[4 * vtx + w];
          for (int32_t i = 0; val && i < d; i++)
            o[i] += weight * val[i];
        }
      }
      break;
  }
  PTCHVBufDrop(a, out);
}

void FreeVBufArm(void *state) { SPCHVBufFree(state); }

}  // namespace

/*
** SPCHVBufAlloc: takes a mesh, the buffer's requests (kept) and their
** count; the type's state for the buffer with the mesh's entry and the
** needs words.  Raises 0x80000002 (the record freed); null when no frame
** takes it.
*/
void *SPCHVBufAlloc(Mesh *mesh, PolyVBufAttr *requests, int32_t count) {
  SPCHVBuf *volatile made = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  SPCHVBuf *s = (SPCHVBuf *)StdAlloc(sizeof *s);
  CkptArm1(0, FreeVBufArm, s);
  s->mesh = mesh, s->requests = requests, s->count = count < 0 ? 0 : count;
  s->data = Entry(mesh);
  PTCHVBufNeeds(requests, s->count, &s->positionNeeds, &s->normalNeeds);
  s->fullGrid = ((s->positionNeeds | s->normalNeeds) & 1u) != 0;
  s->anyGeometry = (s->positionNeeds | s->normalNeeds) != 0;
  made = s;
  CkptEnd();
  return made;
}

/* SPCHVBufFree: frees the state (the requests and their buffers are the caller's). */
void SPCHVBufFree(void *state) {
  if (state)
    FreeHeap(state, sizeof(SPCHVBuf));
}

/* SPCHVBufCount: adds what SPCHVBufStore writes for the polygon to every request's counters. */
void SPCHVBufCount(void *state, Polygon *polygon) {
  SPCHVBuf *s = (SPCHVBuf *)state;
  if (!s || !s->data || !s->data->valid || !SizeOk(polygon))
    return;
  SPCHPolyGrid(s->data, polygon);
  int32_t L = s->data->level;
  for (int32_t i = 0; i < s->count; i++) {
    Share g = ShareOf(s->requests + i, polygon->vertexCount, L, L);
    s->requests[i].vertexCursor += g.verts;
    s->requests[i].primCursor += g.prims;
  }
}

/*
** SPCHVBufStore: takes the state, a polygon, point positions and the type
** record (both unused); writes the polygon's grid into every request at
** its counters and advances them by what SPCHVBufCount added (a polygon
** whose grid cannot be made gets degenerate primitives and zeroed
** vertices).  Raises what the buffers and the patch raise; the side
** splines are released on every path.
*/
void SPCHVBufStore(void *state, Polygon *polygon, MeshPointPositions *positions, PolyType *type) {
  (void)positions, (void)type;
  SPCHVBuf *s = (SPCHVBuf *)state;
  if (!s || !s->data || !s->data->valid || !SizeOk(polygon))
    return;
  SPCHData *d = s->data;
  SPCHGrid *grid = SPCHPolyGrid(d, polygon);
  SPCHPatch patch;
  memset(&patch, 0, sizeof patch);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, ReleaseArm, &patch);
  if (grid && s->anyGeometry) {
    SPCHPatchBuild(d, polygon, &patch);
    for (int32_t k = 0; k < grid->vertexCount; k++) {
      int32_t i = k / (grid->nv + 1), j = k % (grid->nv + 1);
      int32_t border = i == 0 || j == 0 || i == grid->nu || j == grid->nv;
      if (!s->fullGrid && !border)
        continue;
      if (s->positionNeeds || (s->fullGrid && s->normalNeeds))
        SPCHPatchEval(&patch, grid->records[k].position, grid->records[k].u, grid->records[k].v);
    }
    if (s->normalNeeds)
      for (int32_t k = 0; k < grid->vertexCount; k++) {
        int32_t i = k / (grid->nv + 1), j = k % (grid->nv + 1);
        if (s->fullGrid || i == 0 || j == 0 || i == grid->nu || j == grid->nv)
          SPCHPatchNormal(&patch, grid, k, grid->records[k].normal);
      }
  }
  int32_t L = d->level;
  for (int32_t i = 0; i < s->count; i++) {
    PolyVBufAttr *a = s->requests + i;
    Share g = ShareOf(a, polygon->vertexCount, L, L);
    if (!g.verts && !g.prims)
      continue;
    if (!grid) {
      PTCHVBufDegenerate(a, g.verts, g.prims);
    } else if (g.prims > 0) {
      StoreIndices(a, g, grid);
    } else if (a->kind >= POLYVB_POSITION) {
      StoreValues(a, g, grid, polygon);
    }
    a->vertexCursor += g.verts;
    a->primCursor += g.prims;
  }
  CkptEnd();
}

/* The vbufGenerate slot's form of the store. */
void SPCHVBufGenerate(void *state, Polygon *polygon, MeshPointPositions *positions) {
  SPCHVBufStore(state, polygon, positions, NULL);
}
