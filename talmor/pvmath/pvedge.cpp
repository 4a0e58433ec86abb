/*
** The edge kinds beside the edge table: existence sets ("existance"), the
** border flags and angles of indexed edges ("edgeextra") and the
** discontinuity records ("discos").
**
** Existence sets answer whether a point, edge or polygon handle still
** belongs to the mesh: they are filled by the first test after each
** topology change, under the meta-data lock, and published by their
** filled flags (stored with release, loaded with acquire).
*/
#include <math.h>
#include <stddef.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/hash.h>
#include <brevik/heap.h>
#include <brevik/vector.h>

#include "mesh/meshint.h"
#include "pvmath/pvint.h"

static_assert(offsetof(MeshExistence, points) == 8 && offsetof(MeshExistence, polygons) == 16 &&
                  offsetof(MeshExistence, pointsFilled) == 24,
              "the existence record's fields in order");

namespace {

/* An entry of an existence set: the chain link and the element. */
struct ExistEntry {
  ExistEntry *next;
  void *element;
};

uint32_t ExistHash(const void *entry) {
  return (uint32_t)(uintptr_t)((const ExistEntry *)entry)->element;
}

void FreeEntry(void *entry) { FreeHeap(entry, sizeof(ExistEntry)); }

void Empty(MeshExistence *x) {
  if (x->points)
    HashFlush(x->points, FreeEntry);
  if (x->polygons)
    HashFlush(x->polygons, FreeEntry);
  __atomic_store_n(&x->pointsFilled, 0u, __ATOMIC_RELEASE);
  __atomic_store_n(&x->polygonsFilled, 0u, __ATOMIC_RELEASE);
}

void ExistFree(void *data) {
  MeshExistence *x = (MeshExistence *)data;
  if (!x)
    return;
  Empty(x);
  if (x->points)
    HashDestroy(x->points);
  if (x->polygons)
    HashDestroy(x->polygons);
  FreeHeap(x, sizeof *x);
}

void *ExistCreate(Mesh *mesh) {
  MeshExistence *volatile made = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  MeshExistence *x = (MeshExistence *)StdAlloc(sizeof *x);
  CkptArm1(0, ExistFree, x);
  x->mesh = mesh;
  x->points = HashCreate(ExistHash);
  x->polygons = HashCreate(ExistHash);
  made = x;
  CkptEnd();
  return made;
}

int32_t ExistValidate(void *data, Mesh *mesh, uint32_t) {
  MeshExistence *x = (MeshExistence *)data;
  if (!x)
    return 0;
  x->mesh = mesh;
  Empty(x);
  return 1;
}

/* The fill visitors: every element into the set. */
int32_t AddElement(void *element, void *set, void *) {
  ExistEntry *e = (ExistEntry *)StdAlloc(sizeof *e);
  e->element = element;
  HashAdd((Hash *)set, e);
  return 0;
}

int32_t Holds(Hash *set, const void *element) {
  for (ExistEntry *e = (ExistEntry *)HashLookupDB(set, (uint32_t)(uintptr_t)element); e;
       e = e->next)
    if (e->element == element)
      return 1;
  return 0;
}

/* Fills one set and raises its flag; 0 when that failed (the entries added so far stay). */
int32_t Fill(MeshExistence *x, int32_t polygons) {
  if (CKPT_BEGIN()) {
    KxResult code;
    CkptSuckCode(&code);
    return 0;
  }
  Hash *set = polygons ? x->polygons : x->points;
  HashFlush(set, FreeEntry);
  if (polygons)
    MeshEnumeratePols(x->mesh, 0, NULL, (MeshPolVisitFunc)AddElement, set, NULL, NULL);
  else
    MeshEnumerateVrts(x->mesh, 0, (MeshVrtVisitFunc)AddElement, set, NULL, NULL);
  __atomic_store_n(polygons ? &x->polygonsFilled : &x->pointsFilled, 1u, __ATOMIC_RELEASE);
  CkptEnd();
  return 1;
}

/* The set filled when it is not (under the meta-data lock); 0 when that failed. */
int32_t Filled(MeshExistence *x, int32_t polygons) {
  uint32_t *flag = polygons ? &x->polygonsFilled : &x->pointsFilled;
  if (__atomic_load_n(flag, __ATOMIC_ACQUIRE))
    return 1;
  MeshMetaLock(x->mesh);
  int32_t ok = __atomic_load_n(flag, __ATOMIC_ACQUIRE) ? 1 : Fill(x, polygons);
  MeshMetaUnlock(x->mesh);
  return ok;
}

}  // namespace

const MeshMetaCallbacks kPVExistence = {ExistCreate, ExistFree, ExistValidate, NULL, 0};

MeshExistence *MeshEXValidate(Mesh *mesh) {
  return (MeshExistence *)MeshMetaValidate(gPVKinds.existance, mesh);
}

/*
** MeshEXTestVertex / MeshEXTestEdge / MeshEXTestPolygon: take (record,
** element); 1 while the point (both points of the edge, the polygon) is
** among the mesh's elements, else 0; also 0 when the set cannot be filled
** (out of memory), which the next test tries again.
*/
int32_t MeshEXTestVertex(MeshExistence *x, Vertex *vertex) {
  return x && vertex && Filled(x, 0) ? Holds(x->points, vertex) : 0;
}

int32_t MeshEXTestEdge(MeshExistence *x, MeshEdge *edge) {
  return x && edge && Filled(x, 0) ? Holds(x->points, edge->a) && Holds(x->points, edge->b) : 0;
}

int32_t MeshEXTestPolygon(MeshExistence *x, Polygon *polygon) {
  return x && polygon && Filled(x, 1) ? Holds(x->polygons, polygon) : 0;
}

/* ---- Border flags and angles of indexed edges ------------------------------------------ */

namespace {

void ExtraArrays(MeshEdgeExtra *x, int32_t count) {
  if (x->angles)
    FreeHeap(x->angles, sizeof(double) * (size_t)x->count);
  if (x->boundary)
    FreeHeap(x->boundary, sizeof(uint32_t) * (size_t)x->count);
  x->angles = NULL;
  x->boundary = NULL;
  x->count = count;
}

void *ExtraCreate(Mesh *) { return StdAlloc(sizeof(MeshEdgeExtra)); }

void ExtraFree(void *data) {
  MeshEdgeExtra *x = (MeshEdgeExtra *)data;
  if (!x)
    return;
  ExtraArrays(x, 0);
  FreeHeap(x, sizeof *x);
}

/*
** The kind's validate: (record, mesh, bits) 1.  Per indexed edge: its
** sharpness (MeshEdgeSharpness) and its border flag (MeshEdgeIsBorder: one
** polygon, unless a slit of a surface polygon of 4 points or more).
** Raises 0x80000002.
*/
int32_t ExtraValidate(void *data, Mesh *mesh, uint32_t) {
  MeshEdgeExtra *x = (MeshEdgeExtra *)data;
  MeshEdgeIndexTable *index = MeshEdgeIndexValidate(mesh);
  if (!x || !index)
    return 0;
  int32_t count = (int32_t)MeshGetEdgeIndexCount(mesh, index);
  if (count != x->count)
    ExtraArrays(x, count);
  if (count > 0 && !x->angles) {
    x->angles = (double *)StdAlloc(sizeof(double) * (size_t)count);
    x->boundary = (uint32_t *)StdAlloc(sizeof(uint32_t) * (size_t)count);
  }
  for (int32_t i = 0; i < count; i++) {
    MeshEdge *e = MeshGetEdgeByIndex(mesh, index, (uint32_t)i);
    x->angles[i] = MeshEdgeSharpness(mesh, e);
    x->boundary[i] = MeshEdgeIsBorder(mesh, e);
  }
  return 1;
}

/* ---- Discontinuity records (not yet complete) --------------------------------------------
** The records of polygon corners with per-polygon map values, and the
** visitor that collects them, come with the discontinuous values; until
** then the kind keeps an empty record hash for the mesh. */

uint32_t DiscoHash(const void *entry) {
  const uintptr_t *e = (const uintptr_t *)entry; /* {link, vertex, polygon, ...} */
  return (uint32_t)e[1] + (uint32_t)e[2];
}

void DiscoFree(void *data) {
  MeshDiscos *d = (MeshDiscos *)data;
  if (!d)
    return;
  if (d->entries)
    HashDestroy(d->entries);
  FreeHeap(d, sizeof *d);
}

void *DiscoCreate(Mesh *mesh) {
  MeshDiscos *volatile made = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  MeshDiscos *d = (MeshDiscos *)StdAlloc(sizeof *d);
  CkptArm1(0, DiscoFree, d);
  d->entries = HashCreate(DiscoHash);
  d->mesh = mesh;
  made = d;
  CkptEnd();
  return made;
}

int32_t DiscoValidate(void *data, Mesh *mesh, uint32_t) {
  MeshDiscos *d = (MeshDiscos *)data;
  if (!d)
    return 0;
  d->cleared = 0;
  d->mesh = mesh;
  return 1;
}

}  // namespace

const MeshMetaCallbacks kPVEdgeExtra = {ExtraCreate, ExtraFree, ExtraValidate, NULL, 0};
const MeshMetaCallbacks kPVDiscos = {DiscoCreate, DiscoFree, DiscoValidate, NULL, 0};

/* MeshEdgeExtraValidate: the mesh's "edgeextra" record, validated. */
MeshEdgeExtra *MeshEdgeExtraValidate(Mesh *mesh) {
  return (MeshEdgeExtra *)MeshMetaValidate(gPVKinds.edgeextra, mesh);
}

/*
** MeshGetEdgeIsBorderByIndex / MeshGetEdgeAngleByIndex: take (mesh (not
** read), record, index); the border flag (0 or 1) or the angle in radians
** across the edge of that index; 0 at or beyond the count.
*/
int32_t MeshGetEdgeIsBorderByIndex(Mesh *, MeshEdgeExtra *extra, uint32_t index) {
  return extra && extra->boundary && index < (uint32_t)extra->count
             ? (int32_t)extra->boundary[index]
             : 0;
}

double MeshGetEdgeAngleByIndex(Mesh *, MeshEdgeExtra *extra, uint32_t index) {
  return extra && extra->angles && index < (uint32_t)extra->count ? extra->angles[index] : 0.0;
}

/*
** MeshDiscoValidate: the mesh's "discos" record, validated.
** Not yet complete: no discontinuity is collected yet (the record's hash stays empty).
*/
MeshDiscos *MeshDiscoValidate(Mesh *mesh) {
  return (MeshDiscos *)MeshMetaValidate(gPVKinds.discos, mesh);
}
