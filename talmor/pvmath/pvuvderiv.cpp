/*
** UV derivatives (kind "dpdu"): per UV map, at every point, the directions
** in which the surface moves as u and v grow (dP/du, dP/dv), with the
** tangent basis of a "TBAS" map of the same name beside them.
**
** A point keeps one record for all its polygons when its corners form one
** group (equal UV values, and across soft edges when some edge at the
** point is hard), else one record per polygon.  Each corner's derivatives
** come from the triangle of its previous vertex, itself and the first
** following vertex that gives a non-degenerate UV triangle.
**
** Every validation recomputes every point of every UV map: a point no
** surface polygon gives a UV value is left with no record, and the records
** of UV maps the mesh no longer has are dropped.  The soft-edge walk marks
** the polygons it visited in an array of its own, so no polygon mark moves.
**
** Threads: validation runs under the meta-data lock; the readers only read
** and run on any thread; the two value callbacks write buffers of the
** calling thread.
*/
#include <string.h>

#include <atomic>

#include <brevik/ckpt.h>
#include <brevik/heap.h>
#include <brevik/ord.h>
#include <brevik/scratch.h>
#include <brevik/tempbuf.h>
#include <brevik/vector.h>

#include "mesh/meshint.h"
#include "pvmath/pvint.h"

namespace {

/* One corner record: the polygon it applies to (null: every polygon of the point). */
struct UVDerivCorner {
  Polygon *polygon;
  float dPdu[3];
  float dPdv[3];
  float basis[6];
};

/* A point's value in a map's point slot. */
struct UVDerivPoint {
  uint32_t count;
  UVDerivCorner *corners;
};

/* One UV map's records: the map (by identity), its point slot and its basis map. */
struct UVDerivMap {
  VMap *map;
  Xtra *slot;
  VMap *basis;
};

/* A group of corners with one UV value while one point is computed. */
struct UVDerivGroup {
  float u, v;
  double dPdu[3];
  double dPdv[3];
  int32_t members;
  Polygon *first;
};

}  // namespace

struct MeshUVDerivs {
  Mesh *mesh;
  MeshIC *interconnect;
  Ord maps; /* UVDerivMap records in the order first seen */
};

namespace {

std::atomic<int32_t> gClients{0};

void FreeCorners(void *value, void *) {
  UVDerivPoint *p = (UVDerivPoint *)value;
  if (p && p->corners)
    FreeHeap(p->corners, p->count * sizeof(UVDerivCorner));
  if (p) {
    p->corners = NULL;
    p->count = 0;
  }
}

void FreeMapRecord(UVDerivMap *m) {
  XtraFree(m->slot);
  FreeHeap(m, sizeof *m);
}

void *Create(Mesh *mesh) {
  MeshUVDerivs *d = (MeshUVDerivs *)StdAlloc(sizeof(MeshUVDerivs));
  d->mesh = mesh;
  OrdInit(&d->maps);
  return d;
}

void Free(void *data) {
  MeshUVDerivs *d = (MeshUVDerivs *)data;
  if (!d)
    return;
  for (uint32_t i = 0; i < d->maps.count; i++)
    FreeMapRecord((UVDerivMap *)d->maps.elements[i]);
  OrdFree(&d->maps);
  FreeHeap(d, sizeof *d);
}

PolyTypeEdgeVisibleFunc EdgeVisible(Polygon *p) {
  return p->type ? (PolyTypeEdgeVisibleFunc)p->type->edgeVisible : NULL;
}

bool Eligible(Polygon *p) { return !(p->type && (p->type->flags & 0x4)); }

/* The derivatives of the corner of p at index k, or false when they cannot be computed. */
bool CornerDerivatives(MeshPointPositions *pos, Mesh *mesh, Polygon *q, int32_t k, VMap *map,
                       FVector *dPdu, FVector *dPdv) {
  int32_t n = q->vertexCount;
  if (!q->type || !(q->type->flags & 0x1) || n < 3 || k < 0)
    return false;
  int32_t ia = (k - 1 + n) % n;
  Vertex *A = q->vertices[ia], *B = q->vertices[k];
  const float *uvA = VMapEval(map, A, q), *uvB = VMapEval(map, B, q);
  if (!uvA || !uvB)
    return false;
  const float *pa = MeshPPositionV(pos, mesh, A), *pb = MeshPPositionV(pos, mesh, B);
  FVector a = {pa[0], pa[1], pa[2]}, b = {pb[0], pb[1], pb[2]};
  for (int32_t j = 1;; j++) {
    int32_t ic = (k + n + j) % n;
    if (ic == ia) {
      *dPdu = {0, 0, 0};
      *dPdv = {0, 0, 0};
      return true;
    }
    Vertex *C = q->vertices[ic];
    const float *uvC = VMapEval(map, C, q);
    if (!uvC)
      return false;
    const float *pc = MeshPPositionV(pos, mesh, C);
    FVector c = {pc[0], pc[1], pc[2]};
    if (UVGradient(&a, &b, &c, uvA, uvB, uvC, dPdu, dPdv))
      return true;
  }
}

/* The scratch of one point: per polygon its corner index, group and visit flag; a stack. */
struct PointScratch {
  int32_t *corner;
  int32_t *group; /* index into groups, -1 for none */
  uint8_t *visited;
  Vertex **stack;
  UVDerivGroup *groups;
  int32_t groupCount;
};

/* Whether target is reached from start around P without crossing an edge its polygon calls hard. */
bool Reach(Mesh *mesh, Vertex *P, Polygon **list, uint32_t n, PointScratch *s, uint32_t start,
           uint32_t target) {
  memset(s->visited, 0, n);
  s->visited[start] = 1;
  Polygon *q = list[start];
  int32_t m = q->vertexCount, k = s->corner[start];
  uint32_t top = 0;
  s->stack[top++] = q->vertices[(k + 1) % m];
  s->stack[top++] = q->vertices[(k - 1 + m) % m];
  while (top) {
    Vertex *W = s->stack[--top];
    for (uint32_t r = 0; r < n; r++) {
      Polygon *R = list[r];
      if (s->visited[r] || s->corner[r] < 0 || !Eligible(R))
        continue;
      int32_t mr = R->vertexCount, kr = s->corner[r];
      Vertex *after = R->vertices[(kr + 1) % mr], *before = R->vertices[(kr - 1 + mr) % mr];
      int32_t edge;
      Vertex *other;
      if (after == W)
        edge = kr, other = before;
      else if (before == W)
        edge = (kr - 1 + mr) % mr, other = after;
      else
        continue;
      PolyTypeEdgeVisibleFunc visible = EdgeVisible(R);
      if (visible && visible(R, mesh, edge))
        continue;
      if (r == target)
        return true;
      s->visited[r] = 1;
      if (top < 2 + n)
        s->stack[top++] = other;
      break;
    }
  }
  (void)P;
  return false;
}

void ReleaseTempArm(void *block) { TempRelease(block); }

/* Recomputes one point's records for one map. */
void ComputePoint(MeshUVDerivs *d, UVDerivMap *M, MeshPointPositions *pos, Vertex *P) {
  Mesh *mesh = d->mesh;
  uint32_t n = 0;
  Polygon **list = MeshICPolygonList(d->interconnect, P, &n);
  bool any = false;
  for (uint32_t i = 0; i < n && !any; i++)
    any = Eligible(list[i]) && VMapEval(M->map, P, list[i]);
  if (!any) {
    /* No surface polygon gives the point a UV value: no record. */
    if (UVDerivPoint *rec = (UVDerivPoint *)XtraFastGetDB(M->slot, P))
      FreeCorners(rec, NULL);
    return;
  }
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  size_t size = n * (2 * sizeof(int32_t) + 1 + sizeof(Vertex *) + sizeof(UVDerivGroup)) +
                2 * sizeof(Vertex *) + 16;
  char *block = (char *)TempAcquire(size);
  CkptArm1(1, ReleaseTempArm, block);
  PointScratch s;
  s.groups = (UVDerivGroup *)block;
  s.stack = (Vertex **)(s.groups + n);
  s.corner = (int32_t *)(s.stack + n + 2);
  s.group = s.corner + n;
  s.visited = (uint8_t *)(s.group + n);
  s.groupCount = 0;
  bool hard = false;
  for (uint32_t i = 0; i < n; i++) {
    Polygon *q = list[i];
    s.corner[i] = PolygonVertexIndex(q, P);
    s.group[i] = -1;
    if (!Eligible(q) || s.corner[i] < 0)
      continue;
    PolyTypeEdgeVisibleFunc visible = EdgeVisible(q);
    int32_t m = q->vertexCount, k = s.corner[i];
    if (visible && (visible(q, mesh, k) || visible(q, mesh, (k - 1 + m) % m)))
      hard = true;
  }
  for (uint32_t i = 0; i < n; i++) {
    Polygon *q = list[i];
    FVector du, dv;
    if (!Eligible(q) || !CornerDerivatives(pos, mesh, q, s.corner[i], M->map, &du, &dv))
      continue;
    const float *uv = VMapEval(M->map, P, q);
    int32_t g = -1;
    for (int32_t j = 0; j < s.groupCount && g < 0; j++) {
      UVDerivGroup *G = &s.groups[j];
      if (G->u != uv[0] || G->v != uv[1])
        continue;
      uint32_t firstIndex = 0;
      while (list[firstIndex] != G->first)
        firstIndex++;
      if (!hard || Reach(mesh, P, list, n, &s, i, firstIndex))
        g = j;
    }
    if (g < 0) {
      g = s.groupCount++;
      UVDerivGroup *G = &s.groups[g];
      memset(G, 0, sizeof *G);
      G->u = uv[0], G->v = uv[1];
      G->first = q;
    }
    UVDerivGroup *G = &s.groups[g];
    G->dPdu[0] += du.x, G->dPdu[1] += du.y, G->dPdu[2] += du.z;
    G->dPdv[0] += dv.x, G->dPdv[1] += dv.y, G->dPdv[2] += dv.z;
    G->members++;
    s.group[i] = g;
  }
  uint32_t grouped = 0;
  for (uint32_t i = 0; i < n; i++)
    grouped += s.group[i] >= 0;
  for (int32_t j = 0; j < s.groupCount; j++)
    for (int c = 0; c < 3; c++) {
      s.groups[j].dPdu[c] /= s.groups[j].members;
      s.groups[j].dPdv[c] /= s.groups[j].members;
    }
  UVDerivPoint *rec = (UVDerivPoint *)XtraGetAlloc(M->slot, P);
  uint32_t count = s.groupCount == 1 ? 1 : grouped;
  if (count != rec->count) {
    FreeCorners(rec, NULL);
    if (count)
      rec->corners = (UVDerivCorner *)StdAlloc(count * sizeof(UVDerivCorner));
    rec->count = count;
  }
  uint32_t out = 0;
  for (uint32_t i = 0; i < n && out < count; i++) {
    if (s.group[i] < 0)
      continue;
    UVDerivGroup *G = &s.groups[s.group[i]];
    UVDerivCorner *c = &rec->corners[out++];
    c->polygon = count == 1 && s.groupCount == 1 ? NULL : list[i];
    for (int k = 0; k < 3; k++)
      c->dPdu[k] = (float)G->dPdu[k], c->dPdv[k] = (float)G->dPdv[k];
    const float *b = M->basis ? VMapEval(M->basis, P, G->first) : NULL;
    if (b)
      memcpy(c->basis, b, sizeof c->basis);
    else {
      memcpy(c->basis, c->dPdu, sizeof c->dPdu);
      memcpy(c->basis + 3, c->dPdv, sizeof c->dPdv);
    }
  }
  CkptEnd();
}

struct PointWalk {
  MeshUVDerivs *data;
  UVDerivMap *map;
  MeshPointPositions *positions;
};

int32_t VisitPoint(Vertex *point, void *walk, void *) {
  PointWalk *w = (PointWalk *)walk;
  ComputePoint(w->data, w->map, w->positions, point);
  return 0;
}

/* The first "TBAS" map of the mesh whose public name is the UV map's. */
VMap *BasisMap(Mesh *mesh, VMap *uv) {
  const char *name = uv ? VMapPublicName(uv) : NULL;
  if (!name)
    return NULL;
  for (int32_t i = 0;; i++) {
    VMap *b = VMapByIndex(mesh, VMAP_TBAS, i);
    if (!b)
      return NULL;
    const char *bn = VMapPublicName(b);
    if (bn && !strcmp(bn, name))
      return b;
  }
}

/* A new record for the map, appended to the list; null when that failed.  Raises 0x80000002. */
UVDerivMap *AddMapRecord(MeshUVDerivs *d, Mesh *mesh, VMap *uv) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  UVDerivMap *M = (UVDerivMap *)StdAlloc(sizeof(UVDerivMap));
  CkptArm2PS(0, StdFreeArm, M, sizeof *M);
  M->map = uv;
  M->slot = XtraAlloc((int32_t)MESH_CODE('V', 'E', 'R', 'X'), MeshInstRoot(mesh),
                      (int32_t)sizeof(UVDerivPoint), FreeCorners, NULL);
  OrdAppend(&d->maps, M);
  CkptEnd();
  return M;
}

int32_t Validate(void *data, Mesh *mesh, uint32_t) {
  MeshUVDerivs *d = (MeshUVDerivs *)data;
  d->mesh = mesh;
  d->interconnect = MeshICValidate(mesh);
  MeshPointPositions *pos = MeshPPValidate(mesh);
  uint32_t seen = 0; /* records moved to the front, in the mesh's map order */
  for (int32_t i = 0;; i++) {
    VMap *uv = VMapByIndex(mesh, VMAP_TXUV, i);
    if (!uv)
      break;
    UVDerivMap *M = NULL;
    uint32_t at = seen;
    for (; at < d->maps.count; at++)
      if (((UVDerivMap *)d->maps.elements[at])->map == uv) {
        M = (UVDerivMap *)d->maps.elements[at];
        break;
      }
    if (!M) {
      M = AddMapRecord(d, mesh, uv);
      if (!M)
        return 0;
      at = d->maps.count - 1;
    }
    /* Keep the records of maps the mesh has at the front. */
    void *t = d->maps.elements[seen];
    d->maps.elements[seen] = d->maps.elements[at];
    d->maps.elements[at] = t;
    seen++;
    M->basis = BasisMap(mesh, uv);
    PointWalk w = {d, M, pos};
    MeshEnumerateVrts(mesh, 0, VisitPoint, &w, NULL, NULL);
  }
  /* A map removed from the mesh takes its records with it. */
  while (d->maps.count > seen) {
    FreeMapRecord((UVDerivMap *)d->maps.elements[d->maps.count - 1]);
    d->maps.count--;
  }
  return 1;
}

const UVDerivCorner *Lookup(MeshUVDerivs *d, Vertex *point, Polygon *polygon, VMap *map) {
  if (!d || !point)
    return NULL;
  for (uint32_t i = 0; i < d->maps.count; i++) {
    UVDerivMap *M = (UVDerivMap *)d->maps.elements[i];
    if (M->map != map)
      continue;
    UVDerivPoint *p = (UVDerivPoint *)XtraFastGetDB(M->slot, point);
    if (!p)
      continue;
    for (uint32_t c = 0; c < p->count; c++)
      if (!p->corners[c].polygon || p->corners[c].polygon == polygon)
        return &p->corners[c];
  }
  return NULL;
}

}  // namespace

const MeshMetaCallbacks kPVUVDerivs = {Create, Free, Validate, NULL, 0};

/* MeshUVDerivValidate: takes a mesh; its "dpdu" data, or null when it cannot be validated. */
MeshUVDerivs *MeshUVDerivValidate(Mesh *mesh) {
  return (MeshUVDerivs *)MeshMetaValidate(gPVKinds.dpdu, mesh);
}

/* MeshUVDerivGet: takes (data, point, polygon, UV map, dPdu out, dPdv out); zeros for no record. */
void MeshUVDerivGet(MeshUVDerivs *data, Vertex *point, Polygon *polygon, VMap *map, float *dPdu,
                    float *dPdv) {
  MeshUVDerivTBasisGet(data, point, polygon, map, dPdu, dPdv, NULL, NULL);
}

/* MeshUVDerivTBasisGet: MeshUVDerivGet with the tangent and bitangent (each may be null). */
void MeshUVDerivTBasisGet(MeshUVDerivs *data, Vertex *point, Polygon *polygon, VMap *map,
                          float *dPdu, float *dPdv, float *tangent, float *bitangent) {
  const UVDerivCorner *c = Lookup(data, point, polygon, map);
  static const float kZero[6] = {0, 0, 0, 0, 0, 0};
  const float *du = c ? c->dPdu : kZero, *dv = c ? c->dPdv : kZero;
  const float *basis = c ? c->basis : kZero;
  if (dPdu)
    memcpy(dPdu, du, 3 * sizeof(float));
  if (dPdv)
    memcpy(dPdv, dv, 3 * sizeof(float));
  if (tangent)
    memcpy(tangent, basis, 3 * sizeof(float));
  if (bitangent)
    memcpy(bitangent, basis + 3, 3 * sizeof(float));
}

/* MeshUVDerivVBufValue: a value callback; dPdu then dPdv in the calling thread's buffer. */
const float *MeshUVDerivVBufValue(void *data, Vertex *point, Polygon *polygon) {
  static thread_local float out[6];
  UVDerivVBufData *d = (UVDerivVBufData *)data;
  MeshUVDerivTBasisGet(d ? d->derivs : NULL, point, polygon, d ? d->map : NULL, out, out + 3,
                       NULL, NULL);
  return out;
}

/* MeshUVDerivVBufValueBasis: dPdu, dPdv, tangent and bitangent (twelve floats). */
const float *MeshUVDerivVBufValueBasis(void *data, Vertex *point, Polygon *polygon) {
  static thread_local float out[12];
  UVDerivVBufData *d = (UVDerivVBufData *)data;
  MeshUVDerivTBasisGet(d ? d->derivs : NULL, point, polygon, d ? d->map : NULL, out, out + 3,
                       out + 6, out + 9);
  return out;
}

int32_t MeshUVDerivativeClientAdd(void) { return gClients.fetch_add(1) + 1; }

int32_t MeshUVDerivativeClientRemove(void) {
  int32_t n = gClients.load();
  while (n >= 1 && !gClients.compare_exchange_weak(n, n - 1)) {
  }
  return n >= 1 ? n - 1 : n;
}

int32_t MeshUVDerivativeClientCount(void) { return gClients.load(); }
