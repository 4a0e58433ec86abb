/*
** Polygon geometry: centroids, Newell normals and the sign of the first
** corner; the cached polygon normals and the geometric normal of a point;
** the polygon tag lists (kind "tagLists") and masking strings; the polygon
** ray query.
**
** A point owned by a mesh of another instance family is read from its own
** mesh (pvpos.h).  The ray query tests each primitive of a polygon's
** tessellation as a fan of triangles.
*/
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <brevik/axistest.h>
#include <brevik/heap.h>
#include <brevik/vector.h>
#include <brevik/token.h>

#include "mesh/meshint.h"
#include "pvmath/pvint.h"
#include "pvmath/pvpos.h"

namespace {

void Position(Mesh *mesh, Vertex *v, Vector *out) { PVPos(mesh, v, out); }

void NewellSum(Mesh *mesh, Polygon *p, Vector *n) {
  *n = {0, 0, 0};
  uint32_t count = p->vertexCount;
  Vector cur, next;
  Position(mesh, p->vertices[0], &cur);
  for (uint32_t k = 0; k < count; k++) {
    Position(mesh, p->vertices[(k + 1) % count], &next);
    n->x += (cur.y - next.y) * (cur.z + next.z);
    n->y += (cur.z - next.z) * (cur.x + next.x);
    n->z += (cur.x - next.x) * (cur.y + next.y);
    cur = next;
  }
}

}  // namespace

void PolygonGetCentroid(Mesh *mesh, Polygon *polygon, Vector *out) {
  if (!out)
    return;
  *out = {0, 0, 0};
  if (!polygon || !polygon->vertexCount)
    return;
  for (uint32_t k = 0; k < polygon->vertexCount; k++) {
    Vector p;
    Position(mesh, polygon->vertices[k], &p);
    out->x += p.x, out->y += p.y, out->z += p.z;
  }
  double n = polygon->vertexCount;
  out->x /= n, out->y /= n, out->z /= n;
}

int32_t PolygonNewellsNormal(Mesh *mesh, Polygon *polygon, Vector *out) {
  if (!polygon || polygon->vertexCount < 3) {
    if (out)
      *out = {0, 0, 0};
    return 0;
  }
  Vector n;
  NewellSum(mesh, polygon, &n);
  *out = n;
  return VNormalized(out, &n);
}

int32_t PolygonFirstConvex(Mesh *mesh, Polygon *polygon) {
  if (!polygon || polygon->vertexCount < 3)
    return 0;
  uint32_t n = polygon->vertexCount;
  Vector p0, p1, pl, normal;
  Position(mesh, polygon->vertices[0], &p0);
  Position(mesh, polygon->vertices[1], &p1);
  Position(mesh, polygon->vertices[n - 1], &pl);
  if (!NormalTriangle(&normal, &p0, &p1, &pl))
    return 0;
  int a = AxisMaxExtent(&normal);
  int u = (a + 1) % 3, v = (a + 2) % 3;
  double area = 0;
  Vector prev = pl, cur;
  for (uint32_t k = 0; k < n; k++) {
    Position(mesh, polygon->vertices[k], &cur);
    const double *A = &prev.x, *B = &cur.x;
    area += A[u] * B[v] - A[v] * B[u];
    prev = cur;
  }
  return (area >= 0) == ((&normal.x)[a] < 0) ? -1 : 1;
}

/* ---- Cached polygon normals --------------------------------------------------------- */

const float *MeshPolyGeoNormal(MeshGeoNormals *normals, Polygon *polygon) {
  return normals && polygon ? (const float *)XtraFastGetDB((Xtra *)normals, polygon) : NULL;
}

int32_t VertexGeoNormal(Mesh *mesh, Vertex *vertex, double *out) {
  FVector sum = {0, 0, 0};
  MeshGeoNormals *g = MeshGNValidate(mesh);
  uint32_t n = 0;
  Polygon **polys = MeshICPolygonList(MeshICValidate(mesh), vertex, &n);
  for (uint32_t i = 0; i < n; i++) {
    const float *f = MeshPolyGeoNormal(g, polys[i]);
    if (f)
      sum.x += f[0], sum.y += f[1], sum.z += f[2];
  }
  int32_t ok = VNormalizeF(&sum);
  if (!ok)
    sum = {0, 0, 0};
  if (out)
    out[0] = sum.x, out[1] = sum.y, out[2] = sum.z;
  return ok;
}

/* ---- Polygon tag lists ------------------------------------------------------------------ */

namespace {

/* A count lives in the table's value field itself. */
void Count(StrHash *counts, const char *text) {
  if (void **v = StrHashLookupRW(counts, text))
    *v = (void *)((uintptr_t)*v + 1);
  else
    StrHashAdd(counts, text, (void *)(uintptr_t)1, 0);
}

void FreeBlockArm(void *block, size_t size) { FreeHeap(block, size); }
void DestroyTableArm(void *table) { StrHashDestroy((StrHash *)table); }
void FreeOrdArm(void *ord) { OrdFree((Ord *)ord); }
void UnlinkArm(void *node) { Remove((ENode *)node); }

/* A "PICK" text: each ";"-separated word counted, the ";" after it skipped. */
void CountWords(StrHash *counts, const char *text) {
  size_t size = strlen(text) + 1;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  char *word = (char *)StdAlloc(size);
  CkptArm2PS(1, FreeBlockArm, word, size);
  const char *at = text;
  while (*at) {
    at = PullDown(at, ";", word);
    Count(counts, word);
    while (*at == ';')
      at++;
  }
  CkptEnd();
}

int32_t Takes(const MeshTagTypeList *r, const Polygon *p) {
  return r->all || !(p->hdr.marks & 0x8000);
}

void TakeInto(MeshTagTypeList *r, Polygon *p) {
  if (!Takes(r, p))
    return;
  const char *text = PTagGet(p, r->type);
  if (!text)
    return;
  if (r->type == PTAG_PICK)
    CountWords(r->counts, text);
  else
    Count(r->counts, text);
}

const uint32_t kMaskingTypes[3] = {PTAG_MATR, PTAG_PART, PTAG_PICK};

/* Writes the masking string of the three texts (null: absent) into text. */
void WriteMasking(char *text, const char *const *texts) {
  char *at = text;
  for (int i = 0; i < 3; i++) {
    if (!texts[i])
      continue;
    if (at != text)
      *at++ = ';';
    for (int k = 3; k >= 0; k--)
      *at++ = (char)((kMaskingTypes[i] >> (8 * k)) & 0xFF);
    size_t n = strlen(texts[i]);
    memcpy(at, texts[i], n);
    at += n;
  }
  *at = 0;
}

/* Stores the table's copy of the polygon's masking string (size bytes with its end); the key. */
const char *StoreMasking(MeshTagLists *l, Polygon *p, const char *const *texts, size_t size) {
  const char *volatile key = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  char *text = (char *)StdAlloc(size);
  CkptArm2PS(1, FreeBlockArm, text, size);
  WriteMasking(text, texts);
  StrHashAdd(l->masking, text, p, 0);
  key = StrHashLookupKey(l->masking, text);
  XtraSet(l->maskingSlot, p, (void *)key);
  CkptEnd();
  return key;
}

/* A validation's walk over the polygons: the lists, and the texts of the last polygon whose
** masking string was stored with that string's key (null before the first). */
struct MaskingWalk {
  MeshTagLists *lists;
  const char *texts[3];
  const char *key;
};

int SameText(const char *a, const char *b) { return a == b || (a && b && !strcmp(a, b)); }

/* The polygon's three masking texts (null: absent); the bytes of its masking string with its end. */
size_t MaskingTexts(Polygon *p, const char *texts[3]) {
  size_t size = 1;
  for (int i = 0; i < 3; i++) {
    texts[i] = PTagGet(p, kMaskingTypes[i]);
    if (texts[i])
      size += (size > 1) + 4 + strlen(texts[i]);
  }
  return size;
}

/*
** The masking string: "MATR" text, ";PART" text, ";PICK" text, each when
** present.  A polygon with the last one's texts gets its key as it stands
** (the string is a key already and keeps its first polygon): neighbours
** mostly share their tags.
*/
void SetMaskingString(MaskingWalk *w, Polygon *p) {
  const char *texts[3];
  size_t size = MaskingTexts(p, texts);
  if (w->key && SameText(texts[0], w->texts[0]) && SameText(texts[1], w->texts[1]) &&
      SameText(texts[2], w->texts[2])) {
    XtraSet(w->lists->maskingSlot, p, (void *)w->key);
    return;
  }
  w->key = NULL; /* until the store below has made the new one */
  const char *key = StoreMasking(w->lists, p, texts, size);
  memcpy(w->texts, texts, sizeof texts);
  w->key = key;
}

int32_t TagVisitor(Polygon *p, void *walk, void *) {
  MaskingWalk *w = (MaskingWalk *)walk;
  for (ENode *n = w->lists->list.head; n->succ; n = n->succ)
    TakeInto((MeshTagTypeList *)n, p);
  SetMaskingString(w, p);
  return 0;
}

/* A single-type request's walk: the one record it fills. */
int32_t CurrentVisitor(Polygon *p, void *lists, void *) {
  TakeInto(((MeshTagLists *)lists)->current, p);
  return 0;
}

void AppendKey(void *ord, const char *key, void *) { OrdAppend((Ord *)ord, (void *)key); }

void FillSorted(MeshTagTypeList *r) {
  r->strings.count = 0;
  StrHashEnumerate(r->counts, AppendKey, &r->strings);
  OrdSortStrings(&r->strings);
}

void FreeTypeList(MeshTagTypeList *r) {
  Remove(&r->link);
  StrHashDestroy(r->counts);
  OrdFree(&r->strings);
  FreeHeap(r, sizeof *r);
}

void *TagsCreate(Mesh *mesh) {
  MeshTagLists *volatile made = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  MeshTagLists *l = (MeshTagLists *)StdAlloc(sizeof *l);
  CkptArm2PS(0, FreeBlockArm, l, sizeof *l);
  NewList(&l->list);
  l->masking = StrHashCreate(1);
  CkptArm1(0, DestroyTableArm, l->masking);
  l->maskingSlot = XtraAlloc((int32_t)MESH_CODE('P', 'O', 'L', 'Y'), MeshInstRoot(mesh), 0, NULL,
                             NULL);
  l->mesh = mesh;
  made = l;
  CkptEnd();
  return made;
}

void TagsFree(void *data) {
  MeshTagLists *l = (MeshTagLists *)data;
  if (!l)
    return;
  while (l->list.head->succ)
    FreeTypeList((MeshTagTypeList *)l->list.head);
  XtraFree(l->maskingSlot);
  StrHashDestroy(l->masking);
  FreeHeap(l, sizeof *l);
}

/* Validation: every record recounted, every polygon's masking string made again. */
int32_t TagsValidate(void *data, Mesh *mesh, uint32_t) {
  MeshTagLists *l = (MeshTagLists *)data;
  if (!l)
    return 0;
  for (ENode *n = l->list.head; n->succ; n = n->succ) {
    MeshTagTypeList *r = (MeshTagTypeList *)n;
    StrHashClear(r->counts);
    r->strings.count = 0;
  }
  l->current = NULL;
  MaskingWalk w;
  memset(&w, 0, sizeof w);
  w.lists = l;
  MeshEnumeratePols(mesh, 0, NULL, TagVisitor, &w, NULL, NULL);
  for (ENode *n = l->list.head; n->succ; n = n->succ)
    FillSorted((MeshTagTypeList *)n);
  return 1;
}

MeshTagTypeList *Find(MeshTagLists *l, uint32_t type) {
  for (ENode *n = l->list.head; n->succ; n = n->succ)
    if (((MeshTagTypeList *)n)->type == type)
      return (MeshTagTypeList *)n;
  return NULL;
}

/*
** The record answering for the type, made, appended and filled when there
** is none, all under the meta-data lock.  Raises 0x80000002 (a record
** being made is unlinked and freed).
*/
MeshTagTypeList *Ask(MeshTagLists *l, uint32_t type, uint32_t all) {
  MeshTagTypeList *volatile r = NULL;
  if (!l)
    return NULL;
  if (CKPT_BEGIN()) {
    l->current = NULL;
    CkptPropagate();
    return NULL;
  }
  PVLockArmed();
  r = Find(l, type);
  if (!r) {
    MeshTagTypeList *made = (MeshTagTypeList *)StdAlloc(sizeof *made);
    CkptArm2PS(0, FreeBlockArm, made, sizeof *made);
    made->counts = StrHashCreate(type == PTAG_PICK);
    CkptArm1(0, DestroyTableArm, made->counts);
    CkptArm1(0, FreeOrdArm, &made->strings);
    made->type = type;
    made->all = all;
    AddTail(&l->list, &made->link);
    CkptArm1(0, UnlinkArm, &made->link);
    l->current = made;
    MeshEnumeratePols(l->mesh, 0, NULL, CurrentVisitor, l, NULL, NULL);
    l->current = NULL;
    FillSorted(made);
    r = made;
  }
  CkptEnd();
  return r;
}

Ord *ListOf(MeshTagLists *l, uint32_t type, uint32_t all) {
  MeshTagTypeList *r = Ask(l, type, all);
  return r ? &r->strings : NULL;
}

void SumCount(void *sum, const char *, void *value) { *(uint32_t *)sum += (uint32_t)(uintptr_t)value; }

}  // namespace

const MeshMetaCallbacks kPVTagLists = {TagsCreate, TagsFree, TagsValidate, NULL, 0};

Ord *MeshPTagList(MeshTagLists *lists, uint32_t type) { return ListOf(lists, type, 0); }
Ord *MeshPTagListAll(MeshTagLists *lists, uint32_t type) { return ListOf(lists, type, 1); }
Ord *MeshMaterialList(MeshTagLists *lists) { return ListOf(lists, PTAG_MATR, 0); }
Ord *MeshPartList(MeshTagLists *lists) { return ListOf(lists, PTAG_PART, 0); }
Ord *MeshSmoothingGroupList(MeshTagLists *lists) { return ListOf(lists, PTAG_SMGP, 0); }
Ord *MeshMaterialListAll(MeshTagLists *lists) { return ListOf(lists, PTAG_MATR, 1); }
Ord *MeshPartListAll(MeshTagLists *lists) { return ListOf(lists, PTAG_PART, 1); }
Ord *MeshSmoothingGroupListAll(MeshTagLists *lists) { return ListOf(lists, PTAG_SMGP, 1); }

/*
** MeshTagCount: takes (lists, string or null, type); the polygons (for
** "PICK" the words) carrying the string, or the sum of the type's counts.
** Makes the type's record as MeshPTagList does; raises 0x80000002.
*/
uint32_t MeshTagCount(MeshTagLists *lists, const char *string, uint32_t type) {
  MeshTagTypeList *r = Ask(lists, type, 0);
  if (!r)
    return 0;
  uint32_t sum = 0;
  MeshMetaLock(NULL);
  if (string)
    sum = (uint32_t)(uintptr_t)StrHashLookup(r->counts, string);
  else
    StrHashEnumerate(r->counts, SumCount, &sum);
  MeshMetaUnlock(NULL);
  return sum;
}

const char *MeshPolyMaskingString(MeshTagLists *lists, Polygon *polygon) {
  return lists && polygon ? (const char *)XtraFastGetDB(lists->maskingSlot, polygon) : NULL;
}

/*
** MeshPolyMaskingText: takes (polygon, out, size); the bytes, with its end,
** of the masking string the polygon's tags make now (what a full validation
** stores for it), written into out when they fit in size.  0 for null.
*/
size_t MeshPolyMaskingText(Polygon *polygon, char *out, size_t size) {
  if (!polygon)
    return 0;
  const char *texts[3];
  size_t need = MaskingTexts(polygon, texts);
  if (out && need <= size)
    WriteMasking(out, texts);
  return need;
}

/* ---- Ray intersection ------------------------------------------------------------------- */

namespace {

void FloatVec(const float *f, Vector *v) { v->x = f[0], v->y = f[1], v->z = f[2]; }

/* The UV of tessellated vertex i: its influences' weighted map values. */
void VertexUV(const PolyTess &t, Polygon *p, VMap *map, uint32_t i, double uv[2]) {
  uv[0] = uv[1] = 0;
  for (int32_t k = 0; k < t.influences; k++) {
    int32_t src = t.sources[i * t.influences + k];
    if (src < 0 || src >= (int32_t)p->vertexCount)
      continue;
    const float *v = VMapEval(map, p->vertices[src], p);
    if (v) {
      uv[0] += t.weights[i * t.influences + k] * v[0];
      uv[1] += t.weights[i * t.influences + k] * v[1];
    }
  }
}

/* Whether candidate t beats best under the flags (-1: no best yet). */
bool Better(double t, double best, uint32_t flags) {
  if ((flags & PVRAY_FRONT) && !(t > 0.0001))
    return false;
  return best == -1.0 || t < best;
}

}  // namespace

double PVPolygonRayIntersect(Mesh *mesh, Polygon *polygon, const Vector *origin,
                             const Vector *direction, Vector *normal, VMap *uvMap, float *uv,
                             uint32_t flags) {
  if (!mesh || !polygon || !polygon->type || !polygon->type->tessellate || !origin || !direction)
    return -1.0;
  PolyType *type = polygon->type;
  PolyTess t;
  memset(&t, 0, sizeof t);
  if (type->flags & 0x1)
    t.request |= POLYTESS_NORMALS;
  if (uvMap)
    t.request |= POLYTESS_INFLUENCES;
  ((PolyTypeTessFunc)type->tessellate)(polygon, mesh, &t);
  double best = -1.0;
  if (t.primSize == 0 || !t.positions || ((flags & PVRAY_SURFACES) && t.primSize < 3))
    return -1.0;
  if (t.primSize != 2 && !t.indices)
    return -1.0;
  if (t.primSize == 1) {
    for (int32_t i = 0; i < t.primCount; i++) {
      Vector p, foot;
      FloatVec(t.positions + 3 * t.indices[i], &p);
      DistancePointLine(&p, origin, direction, &foot);
      double d = sqrt((foot.x - origin->x) * (foot.x - origin->x) +
                      (foot.y - origin->y) * (foot.y - origin->y) +
                      (foot.z - origin->z) * (foot.z - origin->z));
      if (Better(d, best, flags))
        best = d;
    }
    return best;
  }
  if (t.primSize == 2) {
    for (int32_t j = 1; j < t.vertexCount; j++) {
      Vector a, b;
      FloatVec(t.positions + 3 * (j - 1), &a);
      FloatVec(t.positions + 3 * j, &b);
      double w, sep;
      if (DistanceRayLineSegment(origin, direction, &a, &b, &w, &sep) != 1)
        continue;
      double x = a.x + (b.x - a.x) * w - origin->x, y = a.y + (b.y - a.y) * w - origin->y,
             z = a.z + (b.z - a.z) * w - origin->z;
      double d = sqrt(x * x + y * y + z * z);
      if (Better(d, best, flags))
        best = d;
    }
    return best;
  }
  uint32_t n = t.primSize;
  int haveUV = uvMap && uv && t.sources && t.weights && t.influences > 0;
  for (int32_t i = 0; i < t.primCount; i++) {
    uint32_t i0 = t.indices[n * i];
    Vector p0;
    FloatVec(t.positions + 3 * i0, &p0);
    for (uint32_t j = 2; j < n; j++) {
      uint32_t ia = t.indices[n * i + j - 1], ib = t.indices[n * i + j];
      Vector pa, pb;
      FloatVec(t.positions + 3 * ia, &pa);
      FloatVec(t.positions + 3 * ib, &pb);
      double hit, u, v;
      if (!IntersectTriangle(origin, direction, &p0, &pa, &pb, 0, &hit, &u, &v))
        continue;
      if (Better(hit, best, flags)) {
        best = hit;
        double w0 = 1 - u - v;
        if (normal && t.normals) {
          const float *n0 = t.normals + 3 * i0, *na = t.normals + 3 * ia,
                      *nb = t.normals + 3 * ib;
          normal->x = w0 * n0[0] + u * na[0] + v * nb[0];
          normal->y = w0 * n0[1] + u * na[1] + v * nb[1];
          normal->z = w0 * n0[2] + u * na[2] + v * nb[2];
        }
        if (haveUV) {
          double u0[2], ua[2], ub[2];
          VertexUV(t, polygon, uvMap, i0, u0);
          VertexUV(t, polygon, uvMap, ia, ua);
          VertexUV(t, polygon, uvMap, ib, ub);
          uv[0] = (float)(w0 * u0[0] + u * ua[0] + v * ub[0]);
          uv[1] = (float)(w0 * u0[1] + u * ua[1] + v * ub[1]);
        }
      }
      break; /* the first triangle of the fan that is hit stands for the primitive */
    }
  }
  return best;
}

/*
** PolygonRayIntersect: takes (mesh, polygon, origin, direction, normal or
** null, UV map or null, uv or null); the nearest hit's parameter of either
** sign, -1 for none (see the header).  Raises nothing of its own.
*/
double PolygonRayIntersect(Mesh *mesh, Polygon *polygon, const Vector *origin,
                           const Vector *direction, Vector *normal, VMap *uvMap, float *uv) {
  return PVPolygonRayIntersect(mesh, polygon, origin, direction, normal, uvMap, uv, 0);
}

namespace {

struct RayHit {
  Polygon *best;
  Vector *normal;
  double bestT;
  Mesh *mesh;
};

int32_t OTRayHitVisitor(void *data, Polygon *polygon) {
  OTShape *shape = (OTShape *)data;
  RayHit *h = (RayHit *)shape->user;
  Vector n;
  double t = PVPolygonRayIntersect(h->mesh, polygon, &shape->origin, &shape->direction,
                                   h->normal ? &n : NULL, NULL, NULL,
                                   PVRAY_FRONT | PVRAY_SURFACES);
  if (t > 0.0001 && (h->bestT == 0.0 || t < h->bestT)) {
    h->best = polygon;
    h->bestT = t;
    shape->farT = t; /* nothing beyond the best hit can win */
    if (h->normal)
      *h->normal = n;
  }
  return 1;
}

}  // namespace

/*
** MeshOTPolygonIntersect: takes (record, origin, direction, normal or
** null, tOut or null); the nearest visible polygon hit in front of the origin
** (see the header).  The walk enters nearer nodes first and cuts the ray at
** the best hit so far.  Raises what the walk raises.
*/
Polygon *MeshOTPolygonIntersect(MeshOT *tree, const Vector *origin, const Vector *direction,
                                Vector *normalOut, double *tOut) {
  if (!tree || !origin || !direction)
    return NULL;
  RayHit h = {NULL, normalOut, 0.0, tree->mesh};
  Vector local;
  if (normalOut)
    h.normal = &local;
  OTShape shape;
  PVOTShapeInit(&shape, origin, direction, NULL, &h);
  PVOTEnumerateRayNearest(tree, 2, &shape, 0, OTRayHitVisitor);
  if (!(h.bestT > 0))
    return NULL;
  if (tOut)
    *tOut = h.bestT;
  if (normalOut)
    *normalOut = local;
  return h.best;
}
