/*
** Patch polygons: every triangle and quadrangle of the patch type becomes
** one cubic Bezier patch (a Bezier triangle, a bicubic quadrangle) whose
** control points are placed so that neighbouring patches share their
** boundary curves and meet smoothly.  The per-mesh entry (PTCHData) keeps
** a record per point and per patch, a link per directed patch edge, and
** the grid tables of the patch level; tessellations and edge curves are
** written into its scratch (one thread per mesh; callers copy).
*/
#include <math.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/heap.h>

#include "mesh/meshint.h"
#include "ptch/ptchint.h"

namespace {

#define PTCH_FAIL(a, b) DBLprintf(1, "#[fail] <%s>:%d %s %s\n", "ptch", __LINE__, a, b)

/* The byte sizes of the seven grid tables of level n. */
struct TableSizes {
  size_t triIndices, quadIndices, cornerIndices, triWeights, quadWeights, positions;
};

TableSizes SizesOf(uint32_t n) {
  size_t cells = (size_t)n * n, quad = (size_t)(n + 1) * (n + 1), tri = (size_t)(n + 1) * (n + 2) / 2;
  TableSizes s;
  s.triIndices = sizeof(uint32_t) * cells * 3;
  s.quadIndices = sizeof(uint32_t) * cells * 4;
  s.cornerIndices = sizeof(uint32_t) * quad * 4;
  s.triWeights = sizeof(float) * tri * 3;
  s.quadWeights = sizeof(float) * quad * 4;
  s.positions = sizeof(float) * quad * 3;
  return s;
}

/* A table block, armed to be freed when a later allocation of the frame fails. */
void *Table(size_t bytes) {
  void *p = StdAlloc(bytes);
  CkptArm2PS(0, StdFreeArm, p, bytes);
  return p;
}

void FreeTables(PTCHData *d) {
  if (!d->level)
    return;
  TableSizes s = SizesOf(d->level);
  FreeHeap(d->triIndices, s.triIndices);
  FreeHeap(d->quadIndices, s.quadIndices);
  FreeHeap(d->cornerIndices, s.cornerIndices);
  FreeHeap(d->triWeights, s.triWeights);
  FreeHeap(d->quadWeights, s.quadWeights);
  FreeHeap(d->positions, s.positions);
  FreeHeap(d->normals, s.positions);
}

void FillTables(PTCHData *d) {
  uint32_t n = d->level;
  double step = 1.0 / n, end = 1.0 + 1.0 / (2.0 * n);
  /* triangle grid: rows r of n - r + 1 vertices */
  uint32_t vtx = 0, tri = 0, r = 0, a = 0;
  for (double row = 0; row < end; row += step, r++) {
    double c0 = 1.0 - row, col = 0;
    for (uint32_t j = 0; j <= n - r; j++, vtx++, col += step, c0 -= step) {
      float *w = d->triWeights + 3 * vtx;
      w[0] = (float)col, w[1] = (float)c0, w[2] = (float)row;
    }
    if (r < n) {
      uint32_t b = a + (n - r + 1);
      for (uint32_t j = 0; j < n - r; j++) {
        uint32_t *t = d->triIndices + 3 * tri++;
        t[0] = a + j + 1, t[1] = a + j, t[2] = b + j;
        if (j < n - r - 1) {
          t = d->triIndices + 3 * tri++;
          t[0] = b + j + 1, t[1] = a + j + 1, t[2] = b + j;
        }
      }
      a = b;
    }
  }
  for (uint32_t i = 0; i <= n; i++)
    for (uint32_t c = 0; c <= n; c++) {
      double s = (double)i / n, t = (double)c / n;
      float *w = d->quadWeights + 4 * (i * (n + 1) + c);
      w[0] = (float)((1 - s) * (1 - t)), w[1] = (float)(s * (1 - t));
      w[2] = (float)(s * t), w[3] = (float)((1 - s) * t);
      if (i < n && c < n) {
        uint32_t *q = d->quadIndices + 4 * (i * n + c);
        q[0] = i * (n + 1) + c, q[1] = (i + 1) * (n + 1) + c;
        q[2] = (i + 1) * (n + 1) + c + 1, q[3] = i * (n + 1) + c + 1;
      }
    }
}

void FreeLinks(PTCHData *d, PTCHVertex *v) {
  for (PTCHLink *l = v->links, *next; l; l = next) {
    next = l->next;
    BZFree(d->linkZone, l);
  }
  v->links = NULL;
}

void VertexValueFree(void *value, void *data) {
  if (value && data)
    FreeLinks((PTCHData *)data, (PTCHVertex *)value);
}

void FreeArm(void *data) { PTCHDataFree(data); }

/* The link from v to far in v's list, made at the head when missing. */
PTCHLink *LinkTo(PTCHData *d, PTCHVertex *v, PTCHVertex *far, PTCHPatch *patch) {
  for (PTCHLink *l = v->links; l; l = l->next)
    if (l->far == far) {
      if (l->first && !l->second)
        l->second = patch;
      else if (l->first && l->second)
        l->first = l->second = NULL;
      return l;
    }
  PTCHLink *l = (PTCHLink *)BZAlloc(d->linkZone);
  memset(l, 0, sizeof *l);
  l->far = far, l->first = patch;
  l->next = v->links;
  v->links = l;
  return l;
}

void Link(PTCHData *d, Polygon *p) {
  PTCHPatch *patch = (PTCHPatch *)XtraGetAlloc(d->patchSlot, p);
  uint32_t c = p->vertexCount;
  patch->count = c;
  for (uint32_t i = 0; i < c; i++) {
    uint32_t j = (i + 1) % c;
    PTCHVertex *vi = (PTCHVertex *)XtraGetAlloc(d->vertSlot, p->vertices[i]);
    PTCHVertex *vj = (PTCHVertex *)XtraGetAlloc(d->vertSlot, p->vertices[j]);
    patch->corners[i] = vi;
    patch->forward[i] = LinkTo(d, vi, vj, patch);
    patch->backward[i] = LinkTo(d, vj, vi, patch);
  }
}

float Factor(float w) {
  float f = ((-3.0f - w) * w + 4.0f) / 12.0f;
  return f < 0.00001f ? 0.00001f : f > 0.5f ? 0.5f : f;
}

/* The handle of the link from corner a to corner a + 1 (ahead) or a - 1. */
const float *H(const PTCHPatch *p, uint32_t a, int ahead) {
  uint32_t c = p->count;
  return ahead ? p->forward[a % c]->handle : p->backward[(a + c - 1) % c]->handle;
}

void InnerPoints(PTCHPatch *p) {
  if (p->count == 4) {
    for (uint32_t i = 0; i < 4; i++) {
      float fi = p->corners[i]->factor, f3 = p->corners[(i + 3) % 4]->factor,
            f1 = p->corners[(i + 1) % 4]->factor;
      const float *h01 = H(p, i, 1), *h32 = H(p, i + 3, 0), *h03 = H(p, i, 0), *h12 = H(p, i + 1, 1);
      float s1 = fi * (1 - fi + f3), s2 = fi * (1 - fi + f1);
      for (int k = 0; k < 3; k++) {
        float A = h01[k] + s1 * (h32[k] - h01[k]), B = h03[k] + s2 * (h12[k] - h03[k]);
        p->inner[i][k] = (A + B) / 2;
      }
    }
  } else {
    double sum[3] = {0, 0, 0}, total = 0;
    for (uint32_t k = 0; k < 3; k++) {
      double w = 1 - p->corners[k]->factor;
      for (int i = 0; i < 3; i++)
        sum[i] += w * p->corners[k]->position[i];
      total += w;
    }
    for (int i = 0; i < 3; i++)
      p->inner[0][i] = (float)(total != 0 ? sum[i] / total : 0);
  }
}

/* The value X one patch gives the edge point of link L from vertex V. */
void EdgeValue(const PTCHPatch *p, const PTCHLink *L, const PTCHVertex *V, float *x) {
  uint32_t c = p->count;
  for (uint32_t i = 0; i < c; i++) {
    int fwd = p->forward[i] == L;
    if (!fwd && p->backward[i] != L)
      continue;
    uint32_t corner = fwd ? i : (i + 1) % c;
    if (c == 4) {
      memcpy(x, p->inner[corner], sizeof(float) * 3);
      return;
    }
    const float *other = fwd ? p->backward[(i + c - 1) % c]->handle : p->forward[(i + 1) % c]->handle;
    float g = (1 - V->weight) / 2;
    for (int k = 0; k < 3; k++)
      x[k] = g * p->inner[0][k] + (1 - g) * other[k];
    return;
  }
  memcpy(x, L->handle, sizeof(float) * 3);
}

typedef void (*VertexVisit)(PTCHData *d, PTCHVertex *v);

void ForVertices(PTCHData *d, Mesh *mesh, VertexVisit visit) {
  uint32_t count = MeshNumVrts(mesh);
  for (uint32_t i = 0; i < count; i++) {
    PTCHVertex *v = (PTCHVertex *)XtraOptGetDB(d->vertSlot, MeshVrtByIndex(mesh, (int32_t)i));
    if (v)
      visit(d, v);
  }
}

void Handles(PTCHData *, PTCHVertex *v) {
  for (PTCHLink *l = v->links; l; l = l->next)
    for (int k = 0; k < 3; k++)
      l->handle[k] = v->position[k] + v->factor * (l->far->position[k] - v->position[k]);
}

void EdgePoints(PTCHData *, PTCHVertex *v) {
  for (PTCHLink *l = v->links; l; l = l->next) {
    if (!l->second) {
      memcpy(l->edge, l->handle, sizeof l->edge);
      continue;
    }
    float a[3], b[3];
    EdgeValue(l->first, l, v, a);
    EdgeValue(l->second, l, v, b);
    for (int k = 0; k < 3; k++)
      l->edge[k] = (a[k] + b[k]) / 2;
  }
}

void CornerPoint(PTCHData *, PTCHVertex *v) {
  double border[3] = {0, 0, 0}, inside[3] = {0, 0, 0};
  int nb = 0, ni = 0;
  for (PTCHLink *l = v->links; l; l = l->next) {
    double *to = l->second ? inside : border;
    (l->second ? ni : nb)++;
    for (int k = 0; k < 3; k++)
      to[k] += l->edge[k];
  }
  if (nb > 1)
    for (int k = 0; k < 3; k++)
      v->position[k] = (float)(border[k] / nb);
  else if (ni > 0)
    for (int k = 0; k < 3; k++)
      v->position[k] = (float)(inside[k] / ni);
}

void ClearAll(PTCHData *d) {
  XtraClear(d->vertSlot);
  XtraClear(d->patchSlot);
}

int32_t SizeOk(const Polygon *p) { return p && (p->vertexCount == 3 || p->vertexCount == 4); }

/* The mesh's valid entry, or null. */
PTCHData *Entry(Mesh *mesh) {
  PolyType *t = PTCHRecord();
  PTCHData *d = t && t->metaKind ? (PTCHData *)MeshMetaValidate((MeshMeta *)t->metaKind, mesh) : NULL;
  return d && d->valid ? d : NULL;
}

/* The polygon's patch in a valid entry, or null. */
PTCHPatch *PatchOf(PTCHData *d, Polygon *p) {
  return d && SizeOk(p) && p->type == PTCHRecord() ? (PTCHPatch *)XtraOptGetDB(d->patchSlot, p) : NULL;
}

/* The edge point of the link from corner a to its neighbour ahead (a + 1) or behind (a - 1). */
const float *E(const PTCHPatch *p, uint32_t a, int ahead) {
  uint32_t c = p->count;
  return ahead ? p->forward[a % c]->edge : p->backward[(a + c - 1) % c]->edge;
}

void Put(double *to, const float *from) { to[0] = from[0], to[1] = from[1], to[2] = from[2]; }

double Bern(int i, double x) {
  double y = 1 - x;
  return i == 0 ? y * y * y : i == 1 ? 3 * x * y * y : i == 2 ? 3 * x * x * y : x * x * x;
}

/* One de Casteljau reduction of four points at t; the last difference in d. */
void Cubic(const double (*p)[3], double t, double *out, double *d) {
  double a[4][3];
  memcpy(a, p, sizeof a);
  for (int level = 3; level > 0; level--) {
    if (level == 1 && d)
      for (int k = 0; k < 3; k++)
        d[k] = a[1][k] - a[0][k];
    for (int i = 0; i < level; i++)
      for (int k = 0; k < 3; k++)
        a[i][k] = (1 - t) * a[i][k] + t * a[i + 1][k];
  }
  memcpy(out, a[0], sizeof(double) * 3);
}

void Normalize(double *n) {
  double len = sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
  if (len > 0)
    n[0] /= len, n[1] /= len, n[2] /= len;
}

void CrossD(const double *a, const double *b, double *out) {
  out[0] = a[1] * b[2] - a[2] * b[1];
  out[1] = a[2] * b[0] - a[0] * b[2];
  out[2] = a[0] * b[1] - a[1] * b[0];
}

void Store(float *to, const double *from) {
  to[0] = (float)from[0], to[1] = (float)from[1], to[2] = (float)from[2];
}

}  // namespace

/*
** PTCHPatchNet: takes a patch; writes its control net in double precision
** (a quadrangle's 4 x 4 net row by row, v along the rows from corner 0 to
** corner 3 and u along the columns from corner 0 to corner 1; a triangle's
** ten points C0, E01, E10, C1, E12, E21, C2, E20, E02, M); the point
** count, 0 for a record of another size.
*/
int32_t PTCHPatchNet(const PTCHPatch *p, double (*net)[3]) {
  if (p->count == 4) {
    const float *rows[16] = {p->corners[0]->position, E(p, 0, 1), E(p, 1, 0), p->corners[1]->position,
                             E(p, 0, 0), p->inner[0], p->inner[1], E(p, 1, 1),
                             E(p, 3, 1), p->inner[3], p->inner[2], E(p, 2, 0),
                             p->corners[3]->position, E(p, 3, 0), E(p, 2, 1), p->corners[2]->position};
    for (int i = 0; i < 16; i++)
      Put(net[i], rows[i]);
    return 16;
  }
  if (p->count == 3) {
    const float *pts[10] = {p->corners[0]->position, E(p, 0, 1), E(p, 1, 0), p->corners[1]->position,
                            E(p, 1, 1), E(p, 2, 0), p->corners[2]->position, E(p, 2, 1),
                            E(p, 0, 0), p->inner[0]};
    for (int i = 0; i < 10; i++)
      Put(net[i], pts[i]);
    return 10;
  }
  return 0;
}

/*
** PTCHEvalQuad: takes a 4 x 4 net and (u, v); the surface point, and with
** normal non-null the unit normal dP/du x dP/dv by de Casteljau (a zero
** vector stays zero).  Control points come back exactly at 0 and 1.
*/
void PTCHEvalQuad(const double (*net)[3], double u, double v, double *position, double *normal) {
  if (!normal) {
    double s[3] = {0, 0, 0};
    for (int r = 0; r < 4; r++)
      for (int c = 0; c < 4; c++) {
        double w = Bern(r, v) * Bern(c, u);
        for (int k = 0; k < 3; k++)
          s[k] += w * net[4 * r + c][k];
      }
    memcpy(position, s, sizeof s);
    return;
  }
  double col[4][3], du[4][3], dv[3], dU[3];
  for (int r = 0; r < 4; r++)
    Cubic(net + 4 * r, u, col[r], du[r]);
  Cubic(col, v, position, dv);
  Cubic(du, v, dU, NULL);
  CrossD(dU, dv, normal);
  Normalize(normal);
}

/*
** PTCHEvalTri: takes a ten-point triangle net and the barycentric weights
** of corners 0, 1, 2; the surface point by de Casteljau, and with normal
** non-null the unit normal (R0 - R1) x (R0 - R2) of the last level's points.
*/
void PTCHEvalTri(const double (*net)[3], double a0, double a1, double a2, double *position,
                 double *normal) {
  /* b[i][j]: the control point of exponents (i, j, 3 - i - j) for corners 0, 1, 2 */
  static const int kAt[4][4] = {{6, 5, 4, 3}, {7, 9, 2, -1}, {8, 1, -1, -1}, {0, -1, -1, -1}};
  double b[4][4][3];
  for (int i = 0; i <= 3; i++)
    for (int j = 0; i + j <= 3; j++)
      memcpy(b[i][j], net[kAt[i][j]], sizeof(double) * 3);
  for (int deg = 3; deg > 1; deg--)
    for (int i = 0; i < deg; i++)
      for (int j = 0; i + j < deg; j++)
        for (int k = 0; k < 3; k++)
          b[i][j][k] = a0 * b[i + 1][j][k] + a1 * b[i][j + 1][k] + a2 * b[i][j][k];
  const double *R0 = b[1][0], *R1 = b[0][1], *R2 = b[0][0];
  for (int k = 0; k < 3; k++)
    position[k] = a0 * R0[k] + a1 * R1[k] + a2 * R2[k];
  if (normal) {
    double x[3] = {R0[0] - R1[0], R0[1] - R1[1], R0[2] - R1[2]};
    double y[3] = {R0[0] - R2[0], R0[1] - R2[1], R0[2] - R2[2]};
    CrossD(x, y, normal);
    Normalize(normal);
  }
}

/*
** PTCHDataSetLevel: takes the entry and a level (clamped to 1..4095, 0
** and below giving 1); rebuilds the grid tables when the level changes.
** Raises 0x80000002, the old tables then kept.
*/
void PTCHDataSetLevel(PTCHData *d, int32_t level) {
  uint32_t n = level < 1 ? 1u : level > 4095 ? 4095u : (uint32_t)level;
  if (n == d->level)
    return;
  TableSizes s = SizesOf(n);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  PTCHData fresh = *d;
  fresh.triIndices = (uint32_t *)Table(s.triIndices);
  fresh.quadIndices = (uint32_t *)Table(s.quadIndices);
  fresh.cornerIndices = (uint32_t *)Table(s.cornerIndices);
  fresh.triWeights = (float *)Table(s.triWeights);
  fresh.quadWeights = (float *)Table(s.quadWeights);
  fresh.positions = (float *)Table(s.positions);
  fresh.normals = (float *)StdAlloc(s.positions);
  FreeTables(d);
  fresh.level = n;
  fresh.cells = n * n;
  fresh.triVerts = (n + 1) * (n + 2) / 2;
  fresh.quadVerts = (n + 1) * (n + 1);
  *d = fresh;
  FillTables(d);
  CkptEnd();
}

/*
** PTCHDataCreate: takes a mesh; its patch entry with the link zone, the
** patch and point slots in the container of its instance root and the
** grid tables of its patch level.  Raises 0x80000002 (everything made is
** freed); null when no frame takes it.
*/
void *PTCHDataCreate(Mesh *mesh) {
  PTCHData *volatile made = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  PTCHData *d = (PTCHData *)StdAlloc(sizeof *d);
  CkptArm1(0, FreeArm, d);
  d->mesh = mesh;
  d->linkZone = BZCreate(sizeof(PTCHLink));
  Mesh *root = MeshInstRoot(mesh);
  d->patchSlot = XtraAlloc((int32_t)MESH_CODE('P', 'O', 'L', 'Y'), root, sizeof(PTCHPatch), NULL, NULL);
  d->vertSlot = XtraAlloc((int32_t)MESH_CODE('V', 'E', 'R', 'X'), root, sizeof(PTCHVertex),
                          VertexValueFree, d);
  PolyTypeLevels *l = PolyTypeGetLevels(mesh);
  PTCHDataSetLevel(d, l ? l->patchLevel : PTCHGetDefaultLevel(0));
  made = d;
  CkptEnd();
  return made;
}

/* PTCHDataFree: the grid tables, the point slot (links back to the zone), the patch slot, the zone, the record. */
void PTCHDataFree(void *data) {
  PTCHData *d = (PTCHData *)data;
  if (!d)
    return;
  FreeTables(d);
  if (d->vertSlot)
    XtraFree(d->vertSlot);
  if (d->patchSlot)
    XtraFree(d->patchSlot);
  if (d->linkZone)
    BZDestroy(d->linkZone);
  FreeHeap(d, sizeof *d);
}

/*
** PTCHDataValidate: takes the entry, its mesh and the change bits; brings
** the grid tables to the mesh's patch level, relinks the patches for
** topology bits (0x3) and recomputes handles, inner, edge and corner
** points for any change.  1; 0 when a failure was absorbed (every record
** cleared, the entry not valid).  A polygon without a type is reported and
** skipped.
*/
int32_t PTCHDataValidate(void *data, Mesh *mesh, uint32_t bits) {
  PTCHData *d = (PTCHData *)data;
  if (!d)
    return 0;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    ClearAll(d);
    d->valid = 0;
    return 0;
  }
  PolyTypeLevels *l = PolyTypeGetLevels(mesh);
  PTCHDataSetLevel(d, l ? l->patchLevel : PTCHGetDefaultLevel(0));
  PolyType *me = PTCHRecord();
  uint32_t pols = MeshNumPols(mesh);
  if (bits & 0x3) {
    ForVertices(d, mesh, FreeLinks);
    for (uint32_t i = 0; i < pols; i++) {
      Polygon *p = MeshPolByIndex(mesh, (int32_t)i);
      if (!p)
        continue;
      if (!p->type)
        PTCH_FAIL("Patch Poly Problem", "Null Type!");
      if (p->type != me || !SizeOk(p)) {
        if (XtraOptGetDB(d->patchSlot, p))
          XtraSet(d->patchSlot, p, NULL);
        continue;
      }
      Link(d, p);
    }
  }
  if (bits) {
    uint32_t types[2] = {VMAP_SUBV, 0};
    d->weightMap = VMapXCount(mesh, types) ? VMapXByIndex(mesh, types, 0) : NULL;
    uint32_t count = MeshNumVrts(mesh);
    for (uint32_t i = 0; i < count; i++) {
      Vertex *vx = MeshVrtByIndex(mesh, (int32_t)i);
      PTCHVertex *v = (PTCHVertex *)XtraOptGetDB(d->vertSlot, vx);
      if (!v)
        continue;
      const float *pos = MeshVertexPosV(mesh, vx);
      if (pos)
        memcpy(v->position, pos, sizeof v->position);
      const float *w = d->weightMap ? VMapGet(d->weightMap, vx) : NULL;
      float wt = w ? *w : 0.0f;
      v->weight = wt < -1 ? -1 : wt > 1 ? 1 : wt;
      v->factor = Factor(v->weight);
    }
    ForVertices(d, mesh, Handles);
    for (uint32_t i = 0; i < pols; i++) {
      PTCHPatch *p = PatchOf(d, MeshPolByIndex(mesh, (int32_t)i));
      if (p)
        InnerPoints(p);
    }
    ForVertices(d, mesh, EdgePoints);
    ForVertices(d, mesh, CornerPoint);
  }
  CkptEnd();
  d->valid = 1;
  return 1;
}

/* PTCHIsValid: 1 for a polygon of 3 or 4 vertices, else 0. */
int32_t PTCHIsValid(Polygon *polygon) { return SizeOk(polygon); }

/* PTCHTessCount: corner count, grid vertex count and n^2 cells; zeros without a patch. */
void PTCHTessCount(Polygon *polygon, Mesh *mesh, PolyTess *tess) {
  tess->primSize = 0, tess->vertexCount = 0, tess->primCount = 0;
  PTCHData *d = Entry(mesh);
  if (!PatchOf(d, polygon))
    return;
  int32_t quad = polygon->vertexCount == 4;
  tess->primSize = polygon->vertexCount;
  tess->vertexCount = (int32_t)(quad ? d->quadVerts : d->triVerts);
  tess->primCount = (int32_t)d->cells;
}

/*
** PTCHTessellate: the patch on its level's grid: positions (and unit
** normals for POLYTESS_NORMALS) in the entry's scratch, the grid's cells
** (quadrangles or triangles) and, for POLYTESS_INFLUENCES, the corner
** weights.  primSize 0 without a patch.
*/
void PTCHTessellate(Polygon *polygon, Mesh *mesh, PolyTess *tess) {
  tess->primSize = 0;
  PTCHData *d = Entry(mesh);
  PTCHPatch *p = PatchOf(d, polygon);
  if (!p)
    return;
  double net[16][3], pos[3], nor[3];
  PTCHPatchNet(p, net);
  int32_t normals = (tess->request & POLYTESS_NORMALS) != 0, quad = p->count == 4;
  uint32_t n = d->level, at = 0;
  if (quad) {
    for (uint32_t r = 0; r <= n; r++)
      for (uint32_t c = 0; c <= n; c++, at++) {
        PTCHEvalQuad(net, (double)r / n, (double)c / n, pos, normals ? nor : NULL);
        Store(d->positions + 3 * at, pos);
        if (normals)
          Store(d->normals + 3 * at, nor);
      }
  } else {
    for (uint32_t r = 0; r <= n; r++)
      for (uint32_t j = 0; j <= n - r; j++, at++) {
        double a1 = (double)r / n, a2 = (double)j / n;
        PTCHEvalTri(net, 1 - a1 - a2, a1, a2, pos, normals ? nor : NULL);
        Store(d->positions + 3 * at, pos);
        if (normals)
          Store(d->normals + 3 * at, nor);
      }
  }
  tess->primSize = p->count;
  tess->vertexCount = (int32_t)at;
  tess->primCount = (int32_t)d->cells;
  tess->indices = quad ? d->quadIndices : d->triIndices;
  tess->positions = d->positions;
  tess->normals = normals ? d->normals : NULL;
  if (tess->request & POLYTESS_INFLUENCES) {
    static const uint32_t kTri[3] = {2, 0, 1};
    for (uint32_t v = 0; v < at; v++)
      for (uint32_t k = 0; k < p->count; k++)
        d->cornerIndices[p->count * v + k] = quad ? k : kTri[k];
    tess->influences = (int32_t)p->count;
    tess->sources = (int32_t *)d->cornerIndices;
    tess->weights = quad ? d->quadWeights : d->triWeights;
  }
}

/* PTCHBound: the box of the cage corners and, for a patch, its whole control net. */
void PTCHBound(Polygon *polygon, Mesh *mesh, MeshPointPositions *positions, float *box) {
  int32_t any = 0;
  for (int32_t k = 0; k < polygon->vertexCount; k++) {
    const float *f = MeshPPosition(positions, polygon->vertices[k]);
    if (!f)
      continue;
    for (int i = 0; i < 3; i++) {
      if (!any || f[i] < box[i])
        box[i] = f[i];
      if (!any || f[i] > box[3 + i])
        box[3 + i] = f[i];
    }
    any = 1;
  }
  PTCHPatch *p = PatchOf(Entry(mesh), polygon);
  if (!p)
    return;
  double net[16][3];
  int32_t count = PTCHPatchNet(p, net);
  for (int32_t j = 0; j < count; j++)
    for (int i = 0; i < 3; i++) {
      if (!any || net[j][i] < box[i])
        box[i] = (float)net[j][i];
      if (!any || net[j][i] > box[3 + i])
        box[3 + i] = (float)net[j][i];
    }
}

/*
** PTCHCurveSegment: edge seg->segment's cubic (corner, its two edge
** points, the next corner) at n + 1 points, the corners exact; evaluated
** from the end whose point comes first in memory, so both patches along
** an edge give the same points bit for bit.  count 0 without a patch or
** for an edge outside 0 .. corners - 1.
*/
void PTCHCurveSegment(Polygon *polygon, Mesh *mesh, PolyCurveSeg *seg) {
  seg->count = 0, seg->count2 = 0, seg->second = NULL;
  PTCHData *d = Entry(mesh);
  PTCHPatch *p = PatchOf(d, polygon);
  int32_t e = seg->segment;
  if (!p || e < 0 || e >= (int32_t)p->count)
    return;
  uint32_t a = (uint32_t)e, b = (a + 1) % p->count, n = d->level;
  int flip = p->corners[b] < p->corners[a];
  double ctl[4][3];
  Put(ctl[flip ? 3 : 0], p->corners[a]->position);
  Put(ctl[flip ? 2 : 1], E(p, a, 1));
  Put(ctl[flip ? 1 : 2], E(p, b, 0));
  Put(ctl[flip ? 0 : 3], p->corners[b]->position);
  for (uint32_t k = 0; k <= n; k++) {
    double at[3];
    Cubic(ctl, (double)k / n, at, NULL);
    Store(d->positions + 3 * (flip ? n - k : k), at);
  }
  seg->count = (int32_t)n + 1;
  seg->positions = d->positions;
}

/* PTCHGetCorner: 0 always (patches have no limit corner); out gets the point's cage position. */
int32_t PTCHGetCorner(Mesh *mesh, Vertex *vertex, float *out) {
  PTCH_FAIL("PTCHGetCorner: SubPatch was removed.", "");
  if (mesh && vertex && out)
    MeshVertexPosF(mesh, vertex, out);
  return 0;
}

/* PTCHGetEdgeBezier: 0 always (patches give no edge curve); nothing is written. */
int32_t PTCHGetEdgeBezier(Mesh *mesh, Polygon *polygon, int32_t k, float *out) {
  (void)mesh, (void)polygon, (void)k, (void)out;
  PTCH_FAIL("PTCHGetEdgeBezier: SubPatch was removed.", "");
  return 0;
}
