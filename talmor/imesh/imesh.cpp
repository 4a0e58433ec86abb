/*
** Render meshes: the surface views of mesh items ("surface.imesh",
** "surfBin.imesh", "meshSurf.item", "surfItem.instance"), the items of
** meshes, the mesh feature clients, baked features and resolution levels.
** Instance links are kept in the scene's "meshInst" graph, baked features
** in "meshFeature" and resolution levels in "meshLOD".
*/
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <new>
#include <thread>

#include <brevik/attrib.h>
#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/guid.h>
#include <brevik/heap.h>
#include <brevik/hygraph.h>
#include <brevik/matrix.h>
#include <brevik/ord.h>
#include <brevik/dstring.h>
#include <brevik/port.h>
#include <brevik/undo.h>
#include <brevik/xtra.h>

#include "imesh/imeshint.h"
#include "mesh/meshint.h"
#include "talmor/dfrm.h"
#include "talmor/eval.h"
#include "talmor/ikxitem.h"
#include "talmor/item.h"
#include "talmor/mbin.h"
#include "talmor/poly.h"
#include "talmor/svec.h"

struct MeshFeatureClient {
  void *data;
  MeshFeatureFunc callback;
};

namespace {

/*
** The clients as queries read them: a list is never changed while it is
** published.  Lists come in pairs from one block of the same capacity: a
** removal writes the other of the pair and publishes it, so it needs no
** memory, and the one it replaced, read by no one once Publish returns,
** becomes the spare.
*/
struct ClientList {
  uint32_t count, capacity;
  ClientList *other;               /* the other list of the block */
  MeshFeatureClient *clients[1];   /* count of them, in the order added */
};

size_t ListSize(uint32_t capacity) {
  return offsetof(ClientList, clients) + (size_t)capacity * sizeof(MeshFeatureClient *);
}

/* A block of two lists of the capacity, the first of them.  Raises 0x80000002. */
ClientList *AllocPair(uint32_t capacity) {
  char *block = (char *)StdAlloc(2 * ListSize(capacity));
  ClientList *first = (ClientList *)block, *second = (ClientList *)(block + ListSize(capacity));
  first->count = second->count = 0;
  first->capacity = second->capacity = capacity;
  first->other = second, second->other = first;
  return first;
}

void FreePair(const ClientList *l) {
  if (l)
    FreeHeap(l < l->other ? (void *)l : (void *)l->other, 2 * ListSize(l->capacity));
}

/*
** A thread's reader record: the list its query reads, null outside a
** query.  Only its thread writes it, so it sits alone on its cache line;
** a change of the clients waits until no record holds the list it
** replaced before it frees that list or a removed client.
*/
struct alignas(64) ClientReader {
  std::atomic<const ClientList *> held{nullptr};
  ClientReader *next;
};

struct FeatureClients {
  std::mutex lock; /* a leaf lock: changes of the list and of the readers; callbacks run outside it */
  std::atomic<const ClientList *> list{nullptr}; /* null while there is no client */
  ClientReader *readers = nullptr;               /* every thread that has queried, under the lock */
};
FeatureClients gClients;

void UnlockClients(void) { gClients.lock.unlock(); }

thread_local ClientReader *tReader __attribute__((tls_model("initial-exec")));

/* Unlists and frees the thread's reader record when the thread ends. */
struct ReaderRelease {
  ClientReader *reader = nullptr;
  ~ReaderRelease() {
    if (!reader)
      return;
    gClients.lock.lock();
    for (ClientReader **at = &gClients.readers; *at; at = &(*at)->next)
      if (*at == reader) {
        *at = reader->next;
        break;
      }
    gClients.lock.unlock();
    reader->~ClientReader();
    free(reader);
    tReader = nullptr;
  }
};
thread_local ReaderRelease tRelease;

/* The thread's reader record, listed at its first query; null when memory runs out. */
ClientReader *ThisReader(void) {
  if (ClientReader *r = tReader)
    return r;
  void *room = aligned_alloc(alignof(ClientReader), sizeof(ClientReader));
  if (!room)
    return nullptr;
  ClientReader *r = new (room) ClientReader;
  gClients.lock.lock();
  r->next = gClients.readers;
  gClients.readers = r;
  gClients.lock.unlock();
  tRelease.reader = tReader = r;
  return r;
}

/*
** Makes next the list queries read and waits until no query reads the one
** it replaces; that one is the result, no longer read by anyone.  Under
** the lock.
*/
const ClientList *Publish(const ClientList *next) {
  const ClientList *old = gClients.list.exchange(next, std::memory_order_seq_cst);
  for (ClientReader *r = gClients.readers; old && r; r = r->next)
    while (r->held.load(std::memory_order_seq_cst) == old)
      std::this_thread::yield();
  return old;
}

/* The list's clients wanting the feature: all counted (first only: stop at the first). */
uint32_t CountWanting(const ClientList *l, uint32_t feature, int32_t firstOnly) {
  uint32_t n = 0;
  for (uint32_t i = 0; l && i < l->count; i++) {
    MeshFeatureClient *c = l->clients[i];
    if (c->callback && c->callback(c->data, feature)) {
      n++;
      if (firstOnly)
        break;
    }
  }
  return n;
}

}  // namespace

MeshFeatureClient *MeshFeatureAddClient(void *data, MeshFeatureFunc callback) {
  MeshFeatureClient *c = (MeshFeatureClient *)StdAlloc(sizeof *c);
  c->data = data;
  c->callback = callback;
  if (CKPT_BEGIN()) {
    FreeHeap(c, sizeof *c);
    CkptPropagate();
    return NULL;
  }
  gClients.lock.lock();
  CkptArm0(1, UnlockClients);
  const ClientList *old = gClients.list.load(std::memory_order_relaxed);
  const uint32_t count = old ? old->count : 0;
  ClientList *next = AllocPair(count + 1);
  if (count)
    memcpy(next->clients, old->clients, count * sizeof *next->clients);
  next->clients[count] = c;
  next->count = count + 1;
  FreePair(Publish(next));
  CkptEnd();
  return c;
}

void MeshFeatureRemoveClient(MeshFeatureClient *client) {
  if (!client)
    return;
  gClients.lock.lock();
  const ClientList *old = gClients.list.load(std::memory_order_relaxed);
  uint32_t at = 0;
  while (old && at < old->count && old->clients[at] != client)
    at++;
  const int found = old && at < old->count;
  if (found && old->count == 1) {
    FreePair(Publish(NULL));
  } else if (found) {
    ClientList *next = old->other;
    memcpy(next->clients, old->clients, at * sizeof *next->clients);
    memcpy(next->clients + at, old->clients + at + 1, (old->count - 1 - at) * sizeof *next->clients);
    next->count = old->count - 1;
    Publish(next);
  }
  gClients.lock.unlock();
  if (found)
    FreeHeap(client, sizeof *client);
}

namespace {

/* The clients wanting the feature: all counted (first only: stop at the first). */
uint32_t Ask(uint32_t feature, int32_t firstOnly) {
  if (!gClients.list.load(std::memory_order_acquire))
    return 0;
  ClientReader *r = ThisReader();
  if (!r) {
    /* No record to hold the list: read it under the lock, which every change holds. */
    gClients.lock.lock();
    const uint32_t n = CountWanting(gClients.list.load(std::memory_order_relaxed), feature, firstOnly);
    gClients.lock.unlock();
    return n;
  }
  /* A query from a callback reads the list its outer query holds. */
  if (const ClientList *outer = r->held.load(std::memory_order_relaxed))
    return CountWanting(outer, feature, firstOnly);
  const ClientList *l = gClients.list.load(std::memory_order_acquire);
  for (;;) {
    /* Held first, then read again: a change that replaced it meanwhile is seen here, else
       it sees the record and waits. */
    r->held.store(l, std::memory_order_seq_cst);
    const ClientList *now = gClients.list.load(std::memory_order_seq_cst);
    if (now == l)
      break;
    l = now;
  }
  const uint32_t n = CountWanting(l, feature, firstOnly);
  r->held.store(nullptr, std::memory_order_release);
  return n;
}

}  // namespace

uint32_t MeshFeatureNumClients(uint32_t feature) { return Ask(feature, 0); }
int32_t MeshFeatureAnyClient(uint32_t feature) { return Ask(feature, 1) ? 1 : 0; }
int32_t MeshSmoothingClients(void) { return MeshFeatureAnyClient(MESHFEATURE_SMOOTHING); }
int32_t MeshDisplacementClients(void) { return MeshFeatureAnyClient(MESHFEATURE_DISPLACEMENT); }
int32_t MeshTextureClients(void) { return MeshFeatureAnyClient(MESHFEATURE_TEXTURE); }

/* IMeshGetItem: see imesh.h. */
CineItem *IMeshGetItem(Mesh *mesh, Cinema *scene) {
  if (!mesh || MeshIsTemp(mesh))
    return NULL;
  CineItem *item = (CineItem *)MeshGetUndoContext(mesh);
  if (!item || !XtraItemIsManaged(item) || !CineItemTestType(item, 4))
    return NULL;
  return !scene || CineItemContext(item) == scene ? item : NULL;
}

namespace {

#define PROCEDURAL_ITEM_TYPE 58

void FreeListArm(void *list) { OrdFree((Ord *)list); }

/* What the item's deformer list holds: any deformer, and an item of the procedural type.
** Raises. */
void DeformerKinds(CineItem *item, int32_t *any, int32_t *procedural) {
  *any = *procedural = 0;
  if (!item)
    return;
  Ord list;
  OrdInit(&list);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, FreeListArm, &list);
  DeformerMeshDeformList(item, &list);
  for (uint32_t i = 0; i < list.count; i++) {
    CineItem *d = (CineItem *)list.elements[i];
    *any = 1;
    if (d && CineItemTestType(d, PROCEDURAL_ITEM_TYPE))
      *procedural = 1;
  }
  CkptEnd();
}

}  // namespace

/* IMeshIsProcedural: see imesh.h. */
int32_t IMeshIsProcedural(CineItem *item) {
  int32_t any, procedural;
  DeformerKinds(item, &any, &procedural);
  return procedural;
}

/* IMeshHasDeformations: see imesh.h. */
int32_t IMeshHasDeformations(CineItem *item) {
  int32_t any, procedural;
  DeformerKinds(item, &any, &procedural);
  return any && !procedural;
}

/* IMeshGetEvalMesh: see imesh.h.  Raises what the stack's evaluation raises. */
Mesh *IMeshGetEvalMesh(CineItem *item, CineEval *evaluation) {
  if (!item || !evaluation || CineChannelCount(item) <= 38)
    return NULL;
  MeshStack *stack = (MeshStack *)CineEvalChannelVal(evaluation, item, 38);
  return stack ? MeshStackEvaluate(stack) : NULL;
}

/* ---- Surface views ------------------------------------------------------------------------ */

namespace {

void ReleaseArm(void *object) { XObjectRelease((XObject)object); }
void ResetContextArm(void) { MeshBinSetContext(NULL); }
void RestoreContextArm(void *item) { MeshBinSetContext((CineItem *)item); }

/* The data of a "surface.imesh" object.  The mesh is read by the methods on any thread and
** cleared by the listener of its port when it is destroyed. */
struct SurfaceData {
  CineItem *item;
  std::atomic<Mesh *> mesh;
  XObject filter;   /* the mesh filter the mesh was generated by (one reference), or null */
  Mesh *watched;    /* the mesh whose port the listener is attached to, or null */
};

void MeshGone(void *key, void *, uint32_t event, uint64_t data) {
  SurfaceData *d = (SurfaceData *)key;
  if (event != MESH_NOTE_DESTROY || (Mesh *)(uintptr_t)data != d->watched)
    return;
  d->mesh.store(NULL, std::memory_order_release);
  d->watched = NULL; /* the port goes with the mesh */
}

/* Attaches the listener to the mesh's port.  Raises. */
void Watch(SurfaceData *d, Mesh *mesh) {
  Port *port = mesh ? (Port *)MeshPort(mesh) : NULL;
  if (port && PortAttach(port, d, MeshGone))
    d->watched = mesh;
}

void Unwatch(SurfaceData *d) {
  if (d->watched)
    PortDetach((Port *)MeshPort(d->watched), d);
  d->watched = NULL;
}

typedef uint32_t (*FilterTypeFn)(XObject self);
typedef KxResult (*FilterGenerateFn)(XObject self, void *out);

/* The mesh a mesh filter generates (method 3), or null.  Raises the filter's failure. */
Mesh *FilterMesh(XObject filter) {
  const uint32_t type = XCOM_METHOD(filter, 3, FilterTypeFn)(filter);
  if (type & MESHFILT_RAW) {
    Mesh *raw = NULL;
    IMesh_Raise(XCOM_METHOD(filter, 5, FilterGenerateFn)(filter, &raw));
    return raw;
  }
  XObject made = NULL;
  const KxResult r = XCOM_METHOD(filter, 5, FilterGenerateFn)(filter, &made);
  if (made)
    CkptArm1(1, ReleaseArm, made);
  IMesh_Raise(r);
  return made ? MeshFromExport(made) : NULL;
}

/* The surface's mesh: a mesh the cache freed is generated again by the filter, on the main
** thread (elsewhere the surface has no mesh until then).  Raises. */
Mesh *SurfaceMesh(SurfaceData *d) {
  Mesh *mesh = d->mesh.load(std::memory_order_acquire);
  if (mesh || !d->filter || !MTSysMainThread())
    return mesh;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  mesh = FilterMesh(d->filter);
  if (mesh) {
    Watch(d, mesh);
    d->mesh.store(mesh, std::memory_order_release);
  }
  CkptEnd();
  return mesh;
}

void FreeSurfaceData(SurfaceData *d) {
  Unwatch(d);
  XObjectRelease(d->filter);
  FreeHeap(d, sizeof *d);
}
void FreeSurfaceArm(void *d) { FreeSurfaceData((SurfaceData *)d); }

void SurfaceRef(void *data, int32_t first) {
  if (!first)
    FreeSurfaceData((SurfaceData *)data);
}

SurfaceData *SurfaceOf(XObject self) { return (SurfaceData *)XObjectCastTrans(self); }

/* A new "surface.imesh" object (its "surface" interface).  Raises. */
XObject NewSurface(CineItem *item, Mesh *mesh, XObject filter) {
  if (!gIMesh.viewIID)
    return NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  SurfaceData *d = (SurfaceData *)StdAlloc(sizeof *d);
  CkptArm1(0, FreeSurfaceArm, d);
  d->item = item;
  d->filter = XObjectAddRef(filter);
  Watch(d, mesh);
  d->mesh.store(mesh, std::memory_order_release);
  XObject object = XObjectAllocate("surface.imesh", d, gIMesh.viewIID);
  if (!object)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptEnd();
  return object;
}

/* ---- "surface" ---- */

/* The box of the visible layers' polygons (of one bin when given), the context the item.
** What binning reads from the scene is evaluated first, before the validation takes M. */
void GroupBox(CineItem *item, Mesh *mesh, MeshBin *bin, BBox *box) {
  MeshBinPrepareEval(item);
  MeshBinSetContext(item);
  CkptArm0(1, ResetContextArm);
  MeshOT *tree = MeshBBValidate(mesh);
  if (tree)
    MeshBBGroupBox(tree, box, 14, bin);
}

void FrontBox(CineItem *item, Mesh *mesh, MeshBin *bin, const double *origin, const double *normal,
              BBox *out) {
  MeshBinPrepareEval(item);
  MeshBinSetContext(item);
  CkptArm0(1, ResetContextArm);
  MeshBinFrontBox(mesh, bin, origin, normal, out);
}

KxResult SV_Bounds(XObject self, BBox *box) {
  if (CKPT_BEGIN())
    return CkptLatchCode();
  SurfaceData *d = SurfaceOf(self);
  Mesh *mesh = SurfaceMesh(d);
  if (mesh)
    GroupBox(d->item, mesh, NULL, box);
  CkptEnd();
  return 0;
}

KxResult SV_FrontBounds(XObject self, const double *origin, const double *normal, BBox *out) {
  if (CKPT_BEGIN())
    return CkptLatchCode();
  SurfaceData *d = SurfaceOf(self);
  Mesh *mesh = SurfaceMesh(d);
  if (mesh)
    FrontBox(d->item, mesh, NULL, origin, normal, out);
  CkptEnd();
  return 0;
}

KxResult SV_CastRay(XObject self, const SurfaceRay *ray, SurfaceHit *hit) {
  if (!ray || !hit)
    return KXe_BADARG;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  SurfaceData *d = SurfaceOf(self);
  Mesh *mesh = SurfaceMesh(d);
  if (!mesh) {
    CkptEnd();
    return 0;
  }
  VMap *map = ray->mapName ? VMapFindPublic(mesh, ray->mapType, ray->mapName, 0) : NULL;
  CkptArm1(1, ReleaseArm, XObjectAddRef(self));
  const Vector origin = {ray->origin[0], ray->origin[1], ray->origin[2]};
  const Vector direction = {ray->direction[0], ray->direction[1], ray->direction[2]};
  const Vector scale = {1.0, 1.0, 1.0};
  Vector normal = {hit->normal[0], hit->normal[1], hit->normal[2]};
  double uv[2] = {hit->uv[0], hit->uv[1]};
  Polygon *polygon;
  if (MTSysMainThread()) {
    MeshBinPrepareEval(d->item);
    CkptArm1(1, RestoreContextArm, MeshBinContext());
    MeshBinSetContext(d->item);
    polygon = MeshHitTestByRay(mesh, 14, 0, ray->oneSided, ray->forwardOnly, &origin, &direction,
                               &scale, &hit->distance, &normal, map, uv);
  } else {
    polygon = MeshHitTestByRayThread(mesh, 14, 0, ray->oneSided, ray->forwardOnly, &origin,
                                     &direction, &scale, &hit->distance, &normal, map, uv, NULL);
  }
  for (int a = 0; a < 3; a++)
    hit->position[a] = ray->origin[a] + ray->direction[a] * hit->distance;
  hit->polygon = polygon;
  if (polygon) {
    hit->normal[0] = normal.x, hit->normal[1] = normal.y, hit->normal[2] = normal.z;
    hit->uv[0] = uv[0], hit->uv[1] = uv[1];
    if (d->item)
      hit->bin = MeshBinFromPol(d->item, polygon);
  }
  CkptEnd();
  return 0;
}

/* The item's bins (bins set) or the triangles of the display buffers, which both validate. */
KxResult DisplayCount(XObject self, int32_t *count, int32_t bins) {
  if (!count)
    return KXe_BADARG;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  SurfaceData *d = SurfaceOf(self);
  Mesh *mesh = SurfaceMesh(d);
  *count = 0;
  if (mesh) {
    MeshBinPrepareEval(d->item);
    MeshVBValidateItem(mesh, d->item);
    *count = bins ? MeshNumBinsItem(mesh, d->item) : MeshVBGLPolyCount(mesh);
  }
  CkptEnd();
  return 0;
}

KxResult SV_BinCount(XObject self, int32_t *count) { return DisplayCount(self, count, 1); }

/* ---- Bin locks: a bin stays locked while any bin object over it lives ---- */

struct BinLock {
  MeshBin *bin;
  int32_t count;
};
std::mutex gBinLocksMutex; /* a leaf: held only around the table */
Ord gBinLocks;             /* BinLock records */

void UnlockBinLocks(void) { gBinLocksMutex.unlock(); }

/* Counts one more object on the bin (the first locks it).  Raises 0x80000002. */
void LockBin(MeshBin *bin) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  gBinLocksMutex.lock();
  CkptArm0(1, UnlockBinLocks);
  BinLock *found = NULL;
  for (uint32_t i = 0; i < gBinLocks.count && !found; i++)
    if (((BinLock *)gBinLocks.elements[i])->bin == bin)
      found = (BinLock *)gBinLocks.elements[i];
  if (found) {
    found->count++;
  } else {
    BinLock *l = (BinLock *)StdAlloc(sizeof *l);
    CkptArm2PS(0, FreeHeap, l, sizeof *l);
    l->bin = bin;
    l->count = 1;
    OrdAppend(&gBinLocks, l);
    MeshBinSetLock(bin, 1);
  }
  CkptEnd();
}

/* One object less on the bin; the last unlocks it.  Nothing here raises. */
void UnlockBin(MeshBin *bin) {
  gBinLocksMutex.lock();
  for (uint32_t i = 0; i < gBinLocks.count; i++) {
    BinLock *l = (BinLock *)gBinLocks.elements[i];
    if (l->bin != bin)
      continue;
    if (--l->count == 0) {
      OrdRemove(&gBinLocks, l, (int)i);
      if (!gBinLocks.count)
        OrdFree(&gBinLocks);
      FreeHeap(l, sizeof *l);
      MeshBinSetLock(bin, 0);
    }
    break;
  }
  gBinLocksMutex.unlock();
}

/* The data of a "surfBin.imesh" object: its surface (one reference) and bin. */
struct BinData {
  XObject surface;
  SurfaceData *pair;
  MeshBin *bin;
};

void BinRef(void *data, int32_t first) {
  if (first)
    return;
  BinData *b = (BinData *)data;
  UnlockBin(b->bin);
  XObjectRelease(b->surface);
  FreeHeap(b, sizeof *b);
}

BinData *BinOf(XObject self) { return (BinData *)XObjectCastTrans(self); }

void FailedIndex(void) { DBLprintf(1, "#[fail] <%s>:%d %s %s\n", "imesh", 10945, "", ""); }

KxResult SV_BinByIndex(XObject self, int32_t index, XObject *bin) {
  if (!bin)
    return KXe_BADARG;
  *bin = NULL;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  SurfaceData *d = SurfaceOf(self);
  Mesh *mesh = SurfaceMesh(d);
  Ord *list = mesh ? MeshBinListItem(mesh, d->item, 1) : NULL;
  if (!list || index < 0 || (uint32_t)index >= list->count) {
    FailedIndex();
    CkptThrow(TBXe_RANGE);
  }
  MeshBin *which = (MeshBin *)list->elements[index];
  BinData *b = (BinData *)StdAlloc(sizeof *b);
  CkptArm2PS(0, FreeHeap, b, sizeof *b);
  LockBin(which);
  CkptArm1(0, (CkptFn1)UnlockBin, which);
  b->pair = d;
  b->bin = which;
  b->surface = XObjectAddRef(self);
  CkptArm1(0, ReleaseArm, b->surface);
  *bin = XObjectAllocate("surfBin.imesh", b, gIMesh.viewBinIID);
  if (!*bin)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptEnd();
  return 0;
}

Ord *TagList(Mesh *mesh, uint32_t type) { return MeshPTagListAll(MeshMPValidate(mesh), type); }

KxResult SV_TagCount(XObject self, uint32_t type, int32_t *count) {
  if (!count)
    return KXe_BADARG;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  Mesh *mesh = SurfaceMesh(SurfaceOf(self));
  Ord *list = mesh ? TagList(mesh, type) : NULL;
  *count = list ? (int32_t)list->count : 0;
  CkptEnd();
  return 0;
}

KxResult SV_TagByIndex(XObject self, uint32_t type, int32_t index, const char **value) {
  if (!value)
    return KXe_BADARG;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  Mesh *mesh = SurfaceMesh(SurfaceOf(self));
  if (!mesh)
    CkptThrow(TBXe_RANGE);
  Ord *list = TagList(mesh, type);
  if (!list || index < 0 || (uint32_t)index >= list->count) {
    FailedIndex();
    CkptThrow(TBXe_RANGE);
  }
  *value = (const char *)list->elements[index];
  CkptEnd();
  return 0;
}

KxResult SV_DisplayPolygonCount(XObject self, int32_t *count) { return DisplayCount(self, count, 0); }

#define SV_ENTRY_(s, n, r, p) (XCOMMethod)SV_##n,
XCOMMethod gViewMethods[IMESHSURFACE_SLOTS] = {NULL, NULL, NULL, IMESHSURFACE_METHODS(SV_ENTRY_)};
#undef SV_ENTRY_

/* ---- "surfaceBin" ---- */

KxResult SB_Bounds(XObject self, BBox *box) {
  if (CKPT_BEGIN())
    return CkptLatchCode();
  BinData *b = BinOf(self);
  Mesh *mesh = SurfaceMesh(b->pair);
  if (mesh)
    GroupBox(b->pair->item, mesh, b->bin, box);
  CkptEnd();
  return 0;
}

KxResult SB_FrontBounds(XObject self, const double *origin, const double *normal, BBox *out) {
  if (CKPT_BEGIN())
    return CkptLatchCode();
  BinData *b = BinOf(self);
  Mesh *mesh = SurfaceMesh(b->pair);
  if (mesh)
    FrontBox(b->pair->item, mesh, b->bin, origin, normal, out);
  CkptEnd();
  return 0;
}

#define SB_ENTRY_(s, n, r, p) (XCOMMethod)SB_##n,
XCOMMethod gViewBinMethods[IMESHSURFBIN_SLOTS] = {NULL, NULL, NULL, IMESHSURFBIN_METHODS(SB_ENTRY_)};
#undef SB_ENTRY_

/* The bin's tags (IKxTags) or a Tableau surface element of the bin alone, either with the bin
** object as its master; null for other interfaces or on a failure. */
XObject BinContainer(void *data, const GUID *iid, XObject self) {
  BinData *b = (BinData *)data;
  const int32_t tags = GUIDCompare(iid, gIMesh.tagsIID) == 0;
  if (!b || (!tags && GUIDCompare(iid, gIMesh.surfaceIID) != 0))
    return NULL;
  XObject volatile out = NULL;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  if (tags) {
    XObject object = MeshBinAcquireTags(b->bin);
    if (object) {
      CkptArm1(1, ReleaseArm, object);
      out = XObjectQuery(object, gIMesh.tagsIID);
    }
  } else {
    Mesh *mesh = SurfaceMesh(b->pair);
    if (mesh)
      out = MeshBinSurfaceElement(b->pair->item, mesh, b->bin, NULL, 0, 0);
  }
  if (out)
    XObjectSetMaster(out, self);
  CkptEnd();
  return out;
}

/* ---- "surfaceItem" ---- */

CineItem *ItemOf(XObject self) { return (CineItem *)XObjectCastTrans(self); }

/* The value object of an item's channel read through channels (null without one).  Raises. */
XObject ChannelValue(XObject channels, CineItem *item, int32_t channel) {
  XObject reader = XObjectMorph(channels, gIMesh.chanReadIID);
  CkptArm1(1, ReleaseArm, reader);
  XObject value = NULL;
  const KxResult r = XCOM_METHOD(reader, CHANREAD_SLOT_VALUE, ChanReadObjFunc)(
      reader, CineItemAsXObject(item), channel, &value);
  if (value)
    CkptArm1(1, ReleaseArm, value);
  if (KX_FAILED(r) && r != KXe_NOTFOUND)
    CkptThrow(r);
  return value;
}

KxResult MI_SurfaceFromChannels(XObject self, XObject channels, int32_t morph, XObject *out) {
  if (!out || !channels)
    return KXe_BADARG;
  *out = NULL;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  CineItem *item = ItemOf(self);
  *out = MeshSurfaceFromValue(item, ChannelValue(channels, item, IMESH_CHAN_MESH), morph);
  CkptEnd();
  return 0;
}

typedef KxResult (*EvalAddFn)(XObject self, XObject item, int32_t channel, int32_t flags,
                              int32_t *index);

KxResult MI_AddEvaluationInputs(XObject self, XObject evaluation, int32_t *index) {
  if (!evaluation)
    return KXe_BADARG;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  XObject e = XObjectMorph(evaluation, gIMesh.evaluationIID);
  CkptArm1(1, ReleaseArm, e);
  int32_t at = -1;
  IMesh_Raise(XCOM_METHOD(e, EVALUATION_SLOT_ADDCHANNEL, EvalAddFn)(
      e, CineItemAsXObject(ItemOf(self)), IMESH_CHAN_MESH, 1, &at));
  if (index)
    *index = at;
  CkptEnd();
  return 0;
}

KxResult MI_SurfaceFromAttributes(XObject self, XObject attributes, int32_t index, XObject *out) {
  if (!out || !attributes)
    return KXe_BADARG;
  *out = NULL;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  XObject a = XObjectMorph(attributes, gIMesh.attributesIID);
  CkptArm1(1, ReleaseArm, a);
  XObject value = NULL;
  const KxResult r = XCOM_METHOD(a, ATTR_SLOT_VALUE, AttrValueFunc)(a, index, &value, 0);
  if (value)
    CkptArm1(1, ReleaseArm, value);
  IMesh_Raise(r);
  *out = MeshSurfaceFromValue(ItemOf(self), value, 1);
  CkptEnd();
  return 0;
}

#define MI_ENTRY_(s, n, r, p) (XCOMMethod)MI_##n,
XCOMMethod gItemMethods[IMESHSURFITEM_SLOTS] = {NULL, NULL, NULL, IMESHSURFITEM_METHODS(MI_ENTRY_)};
#undef MI_ENTRY_

/* The source item's "surfaceItem" interface, for forwarding: 0x80000017 without a source,
** 0x80000004 when it has none.  Raises. */
XObject SourceItemView(CineItem *instance) {
  CineItem *source = IInstGetSource(instance);
  if (!source)
    CkptThrow(KXe_NOTFOUND);
  XObject view = CineItemInterface(source, gIMesh.viewItemIID);
  if (!view)
    CkptThrow(KXe_NOINTERFACE);
  CkptArm1(1, ReleaseArm, view);
  return view;
}

/* The instance's own mesh when it may deform on its own ("allowDeform", a mesh source). */
KxResult II_SurfaceFromChannels(XObject self, XObject channels, int32_t morph, XObject *out) {
  if (!out || !channels)
    return KXe_BADARG;
  *out = NULL;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  CineItem *item = ItemOf(self);
  XObject reader = XObjectMorph(channels, gIMesh.chanReadIID);
  CkptArm1(1, ReleaseArm, reader);
  int32_t deform = 0;
  XCOM_METHOD(reader, CHANREAD_SLOT_INT, ChanReadIntFunc)(reader, CineItemAsXObject(item),
                                                          IMESHINST_CHAN_ALLOWDEFORM, &deform);
  CineItem *source = IInstGetSource(item);
  KxResult result = 0;
  if (deform && source && CineItemTestType(source, IMESH_TYPE_MESH)) {
    *out = MeshSurfaceFromValue(NULL, ChannelValue(channels, item, IMESHINST_CHAN_MESH), 1);
  } else {
    XObject view = SourceItemView(item);
    result = IMESH_CALL(IMSITEM, ImSItem, view, SurfaceFromChannels)(view, channels, morph, out);
  }
  CkptEnd();
  return result;
}

KxResult II_AddEvaluationInputs(XObject self, XObject evaluation, int32_t *index) {
  if (CKPT_BEGIN())
    return CkptLatchCode();
  XObject view = SourceItemView(ItemOf(self));
  const KxResult r =
      IMESH_CALL(IMSITEM, ImSItem, view, AddEvaluationInputs)(view, evaluation, index);
  CkptEnd();
  return r;
}

KxResult II_SurfaceFromAttributes(XObject self, XObject attributes, int32_t index, XObject *out) {
  if (out)
    *out = NULL;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  XObject view = SourceItemView(ItemOf(self));
  const KxResult r =
      IMESH_CALL(IMSITEM, ImSItem, view, SurfaceFromAttributes)(view, attributes, index, out);
  CkptEnd();
  return r;
}

#define II_ENTRY_(s, n, r, p) (XCOMMethod)II_##n,
XCOMMethod gInstItemMethods[IMESHSURFITEM_SLOTS] = {NULL, NULL, NULL,
                                                    IMESHSURFITEM_METHODS(II_ENTRY_)};
#undef II_ENTRY_

}  // namespace

/* MeshAllocateSurface: see imesh.h. */
XObject MeshAllocateSurface(Mesh *mesh, CineItem *item) {
  XObject volatile object = NULL;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  object = NewSurface(item, mesh, NULL);
  CkptEnd();
  return object;
}

/* MeshSurfaceFromValue: see imesh.h.  Raises. */
XObject MeshSurfaceFromValue(CineItem *item, XObject value, int32_t morph) {
  if (!value)
    return NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  XObject filter = gIMesh.filterIID ? XObjectQuery(value, gIMesh.filterIID) : NULL;
  Mesh *mesh;
  if (filter) {
    CkptArm1(1, ReleaseArm, filter);
    mesh = FilterMesh(filter);
  } else {
    mesh = MeshFromExport(value);
    if (mesh && morph)
      mesh = MeshMorphPrimary(mesh);
  }
  XObject surface = NewSurface(item, mesh, filter);
  CkptEnd();
  return surface;
}

namespace {

void FreeRecordArm(void *record) { MeshRenderRecordFree((MeshRenderRecord *)record); }

int32_t ValidateVisit(void *mesh, Polygon *p) {
  FACEPolyValidate((Mesh *)mesh, p);
  return 1;
}
int32_t AnyBin(void *, MeshBin *) { return 1; }

/* The polygon types and the flat octree of the item's mesh made ready.  Raises. */
void Prepare(Mesh *mesh, CineItem *item) {
  PolyTypeValidate(mesh);
  MeshOT *tree = MeshOTValidateItem(mesh, item);
  if (tree)
    MeshOTEnumerateFlat(tree, 14, AnyBin, ValidateVisit, mesh);
}

}  // namespace

/* MeshBinSurfaceElement: see imesh.h.  Raises. */
XObject MeshBinSurfaceElement(CineItem *item, Mesh *mesh, MeshBin *bin, TxCon *context,
                              int32_t curves, int32_t validate) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  MeshRenderRecord *r = (MeshRenderRecord *)StdAlloc(sizeof *r);
  memset((void *)r, 0, sizeof *r);
  CkptArm1(0, FreeRecordArm, r);
  r->item = item;
  r->texCon = context;
  MatrixIdent(&r->xfrm);
  MatrixIdent(&r->xfrmEnd);
  MatrixIdent(&r->sampledXfrm);
  r->vertexFeatures = VertexFeatureTableCreate();
  r->vectorType = VTypeAllocate("sample");
  r->sampledMesh = mesh;
  r->curveStart = 0.0f;
  r->curveEnd = 1.0f;
  if (MeshInstIsDeform(mesh)) {
    Mesh *source = MeshInstSource(mesh);
    while (source && MeshInstIsDeform(source) && MeshInstSource(source))
      source = MeshInstSource(source);
    r->refMeshOverride = source;
  }
  if (validate) {
    Prepare(mesh, item);
    if (r->refMeshOverride && r->refMeshOverride != mesh)
      Prepare(r->refMeshOverride, item);
    r->stateFlags.fetch_or(MRR_PREPARED, std::memory_order_release);
  }
  SurfaceBinRecord *b = SurfaceBinRecordCreate(r, bin, NULL);
  b->mesh = mesh;
  b->binState.store(SBR_OWNSRECORD | SBR_BOXSTALE, std::memory_order_relaxed);
  b->shaderType = 1;
  b->mode = curves ? 2 : 0;
  MeshRenderRecordSetupFeatures(r, b);
  if (!bin) {
    Ord *list = (Ord *)StdAlloc(sizeof(Ord));
    OrdInit(list);
    b->polygons = list; /* freed with the record */
  }
  XObject element = XObjectAllocate("imesh.surface", b, gIMesh.surfaceIID);
  if (!element)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptEnd();
  return element; /* its last release frees the record */
}

namespace {

struct CurveSelect {
  SurfaceBinRecord *bin;
  XObject tags;
  int32_t count;
};

/* A curve polygon carrying every non-empty tag of the set joins the element's list; 0 (the
** walk goes on). */
int32_t SelectCurve(Polygon *p, void *data1, void *) {
  CurveSelect *s = (CurveSelect *)data1;
  if (!p->type || !(p->type->flags & POLYTYPE_CURVE))
    return 0;
  for (int32_t i = 0; s->tags && i < s->count; i++) {
    uint32_t type = 0;
    const char *value = NULL;
    if (KX_FAILED(IKXTAGS_CALL(s->tags, ByIndex)(s->tags, i, &type, &value)) || !value || !*value)
      continue;
    const char *tag = PTagGet(p, type);
    if (!tag || !PTagMatch(tag, value))
      return 0;
  }
  OrdAppend(s->bin->polygons, p);
  return 0;
}

}  // namespace

/* IMesh_CurveElement: see imeshint.h. */
void *IMesh_CurveElement(CineItem *item, TxCon *context, XObject tags) {
  CineEval *start = TxConGetEvalStart(context);
  MeshStack *stack = start ? (MeshStack *)CineEvalChannelVal(start, item, IMESH_CHAN_MESH) : NULL;
  Mesh *mesh = stack ? MeshStackEvaluate(stack) : NULL;
  if (!mesh)
    return NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CkptArm1(1, RestoreContextArm, MeshBinContext());
  MeshBinSetContext(item);
  XObject element = MeshBinSurfaceElement(item, mesh, NULL, context, 1, 1);
  CkptArm1(0, ReleaseArm, element);
  CurveSelect s = {(SurfaceBinRecord *)XObjectCastTrans(element), tags, 0};
  if (tags)
    IMesh_Raise(IKXTAGS_CALL(tags, Count)(tags, &s.count));
  MeshEnumeratePols(mesh, 0, NULL, SelectCurve, &s, NULL, NULL);
  CkptEnd();
  return element;
}

/* IMesh_DefineSurfaceViews: see imeshint.h.  Raises. */
void IMesh_DefineSurfaceViews(void) {
  XCOMDefineObject("surface.imesh", SurfaceRef);
  XCOMAddInterface("surface.imesh", gIMesh.viewIID, gViewMethods);
  XCOMDefineObject("surfBin.imesh", BinRef);
  XCOMAddInterface("surfBin.imesh", gIMesh.viewBinIID, gViewBinMethods);
  XCOMSetContainer2("surfBin.imesh", BinContainer);
  XCOMDefineObject("meshSurf.item", NULL);
  XCOMAddInterface("meshSurf.item", gIMesh.viewItemIID, gItemMethods);
  XCOMDefineObject("surfItem.instance", NULL);
  XCOMAddInterface("surfItem.instance", gIMesh.viewItemIID, gInstItemMethods);
}

/* The scene's "meshInst" graph of the item (links from a source to its instances), or null. */
static HyGraph *InstanceGraph(CineItem *item) {
  if (!item)
    return NULL;
  CinemaGraph *g = CinemaGraphLookup(CineItemContext(item), "meshInst");
  return g ? CinemaGraphHyGraph(g) : NULL;
}

/* IInstGetSource: see imesh.h. */
CineItem *IInstGetSource(CineItem *item) {
  HyGraph *g = InstanceGraph(item);
  return g && HyGraphRevCount(g, item) > 0 ? (CineItem *)HyGraphRevByIndex(g, item, 0) : NULL;
}

/* IMeshInstCount: see imesh.h. */
int32_t IMeshInstCount(CineItem *item) {
  HyGraph *g = InstanceGraph(item);
  return g ? HyGraphFwdCount(g, item) : 0;
}

/* IMeshInstByIndex: see imesh.h. */
CineItem *IMeshInstByIndex(CineItem *item, int32_t index) {
  HyGraph *g = InstanceGraph(item);
  if (!g || index < 0 || index >= HyGraphFwdCount(g, item))
    return NULL;
  return (CineItem *)HyGraphFwdByIndex(g, item, index);
}

/* IInstSetSource: see imesh.h. */
void IInstSetSource(CineItem *instance, CineItem *source) {
  while (source && CineItemTestType(source, 7))
    source = IInstGetSource(source);
  const int32_t triSurf = CineLookupType("triSurf");
  if (!source || !instance ||
      !(CineItemTestType(source, 4) || (triSurf > 0 && CineItemTestType(source, triSurf))))
    return;
  HyGraph *g = InstanceGraph(instance);
  if (!g)
    return;
  HyGraphClearNode(g, instance);
  HyGraphAddLink(g, source, instance);
}

/* InstSourceNewborn: see imesh.h. */
void InstSourceNewborn(CineItem *item, CineItem *old, int32_t flags) {
  if (!old || !(flags & 1))
    return;
  CineItem *source = item;
  while (source && CineItemTestType(source, 7))
    source = IInstGetSource(source);
  const int32_t triSurf = CineLookupType("triSurf");
  if (!source || source == old ||
      !(CineItemTestType(source, 4) || (triSurf > 0 && CineItemTestType(source, triSurf))))
    return;
  HyGraph *g = InstanceGraph(old);
  while (g && HyGraphFwdCount(g, old) > 0) {
    CineItem *instance = (CineItem *)HyGraphFwdByIndex(g, old, 0);
    HyGraphClearNode(g, instance);
    HyGraphAddLink(g, source, instance);
  }
}

/* IMeshAutoMesh: see imesh.h. */
Mesh *IMeshAutoMesh(CineItem *item) {
  if (!item || !CineItemTestType(item, 4) || CineChannelCount(item) <= 38)
    return NULL;
  CineAction *edit = CineActionGetDefault(CineItemContext(item), CINE_ACTION_EDIT);
  return edit ? (Mesh *)CineActionValueCust(edit, item, 38) : NULL;
}

/* IMeshCountWithMap: see imesh.h. */
int32_t IMeshCountWithMap(Cinema *scene, uint32_t type, const char *name) {
  if (!scene || !name || !CineTypeName(4))
    return 0;
  const int32_t count = CineItemCount(scene, 4);
  int32_t holding = 0;
  for (int32_t i = 0; i < count; i++) {
    Mesh *mesh = IMeshAutoMesh(CineItemByIndex(scene, 4, i));
    holding += mesh && VMapFindPublic(mesh, type, name, 0);
  }
  return holding;
}

/* IMeshMapEventApplies: see imesh.h. */
int32_t IMeshMapEventApplies(uint32_t event, const MeshVMapEvent *ev, Cinema *scene) {
  if ((event != VMAP_EV_DESTROYED && event != VMAP_EV_RENAMED) || !scene || !ev || !ev->map || !ev->name ||
      !*ev->name)
    return 0;
  if ((ev->scene && ev->scene != scene) || (UndoSysState() & UNDO_STATE_UNDOING))
    return 0;
  return !(VMapMesh(ev->map) && VMapMesh(ev->map) == MeshClipboard());
}

/* In every action, the items' first channel of the names storing name get to (or are
** cleared); items of the type except (when positive) are passed by. */
static void RenameStored(Cinema *scene, int32_t type, int32_t except, const char *const *channels,
                         const char *name, const char *to) {
  const int32_t count = CineItemCount(scene, type);
  for (int32_t i = 0; i < count; i++) {
    CineItem *item = CineItemByIndex(scene, type, i);
    if (except > 0 && CineItemTestType(item, except))
      continue;
    int32_t channel = -1;
    for (const char *const *c = channels; *c && channel < 0; c++)
      channel = CineItemLookupChannel(item, *c);
    if (channel < 0)
      continue;
    for (CineAction *action = CineActionFirst(scene); action; action = CineActionNext(action)) {
      DString *stored = (DString *)CineActionValueCust(action, item, channel);
      if (stored && DStringIsSame(stored, name))
        CineActionSetString(action, item, channel, to ? to : "");
    }
  }
}

/* IMeshFollowMapEvent: see imesh.h. */
void IMeshFollowMapEvent(Cinema *scene, uint32_t event, const MeshVMapEvent *ev, int32_t type,
                         const char *const *channels) {
  IMeshFollowMapEventExcept(scene, event, ev, type, 0, channels);
}

/* IMeshFollowMapEventExcept: see imesh.h. */
void IMeshFollowMapEventExcept(Cinema *scene, uint32_t event, const MeshVMapEvent *ev, int32_t type,
                               int32_t except, const char *const *channels) {
  /* A rename reaches us while the map still has its old name; the event carries the new one. */
  const char *name = event == VMAP_EV_RENAMED ? VMapPublicName(ev->map) : ev->name;
  if (!name || !*name)
    return;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  /* The removed map's mesh is one of those counted: two or more keep the name in use. */
  if (event == VMAP_EV_DESTROYED && IMeshCountWithMap(scene, ev->type, name) > 1) {
    CkptEnd();
    return;
  }
  DString copy;
  DStringInit(&copy);
  CkptArm1(1, DStringFreeArm, &copy);
  DStringSet(&copy, name); /* the map's record may change under the edits */
  RenameStored(scene, type, except, channels, DStringString(&copy), event == VMAP_EV_RENAMED ? ev->name : NULL);
  CkptEnd();
}

/* ---- Baked features and resolution levels --------------------------------------------------- */

namespace {

/* The last scene a graph was looked up for, and its hyper-graph; cleared when that scene goes. */
struct GraphCache {
  const char *name;
  Cinema *scene;
  HyGraph *graph;
};
GraphCache gFeatureGraph = {"meshFeature", NULL, NULL};
GraphCache gLODGraph = {"meshLOD", NULL, NULL};

HyGraph *GraphOf(GraphCache *cache, CineItem *item) {
  Cinema *scene = item ? CineItemContext(item) : NULL;
  if (!scene)
    return NULL;
  if (scene != cache->scene) {
    CinemaGraph *g = CinemaGraphLookup(scene, cache->name);
    cache->graph = g ? CinemaGraphHyGraph(g) : NULL;
    cache->scene = scene;
  }
  return cache->graph;
}

void ForgetScene(void *, void *, uint32_t event, uint64_t data) {
  if (event != CINE_EV_SCENE_DESTROYED)
    return;
  for (GraphCache *c : {&gFeatureGraph, &gLODGraph})
    if ((void *)(uintptr_t)data == (void *)c->scene)
      c->scene = NULL, c->graph = NULL;
}

const char *const kFeatureNames[6] = {"occlusion", "curvature", "normal", "displacement",
                                      "illumination", NULL};

}  // namespace

/* IMeshAddBakedFeature: see imesh.h. */
int32_t IMeshAddBakedFeature(CineItem *mesh, CineItem *feature, int32_t type) {
  HyGraph *g = feature ? GraphOf(&gFeatureGraph, mesh) : NULL;
  if (!g)
    return 1;
  const int32_t linked = HyGraphAddLink(g, mesh, feature);
  if (type < 0 || type > 4)
    return linked;
  return CineItemSetTag(feature, IMESH_FEATURE_TAG, kFeatureNames[type]);
}

/* IMeshBakedFeatureCount: see imesh.h. */
int32_t IMeshBakedFeatureCount(CineItem *mesh) {
  HyGraph *g = GraphOf(&gFeatureGraph, mesh);
  return g ? HyGraphFwdCount(g, mesh) : 0;
}

/* IMeshBakedFeatureByIndex: see imesh.h. */
CineItem *IMeshBakedFeatureByIndex(CineItem *mesh, int32_t index) {
  HyGraph *g = GraphOf(&gFeatureGraph, mesh);
  if (!g || index < 0 || index >= HyGraphFwdCount(g, mesh))
    return NULL;
  return (CineItem *)HyGraphFwdByIndex(g, mesh, index);
}

/* IMeshBakedFeatureToMesh: see imesh.h. */
CineItem *IMeshBakedFeatureToMesh(CineItem *feature) {
  HyGraph *g = GraphOf(&gFeatureGraph, feature);
  return g && HyGraphRevCount(g, feature) > 0 ? (CineItem *)HyGraphRevByIndex(g, feature, 0) : NULL;
}

/* IMeshBakedFeatureType: see imesh.h. */
int32_t IMeshBakedFeatureType(CineItem *feature) {
  const char *text = feature ? CineItemGetTag(feature, IMESH_FEATURE_TAG) : NULL;
  for (int32_t t = 0; text && t < 5; t++)
    if (!strcmp(text, kFeatureNames[t]))
      return t;
  return -1;
}

/* IMeshBakedFeatureByType: see imesh.h. */
CineItem *IMeshBakedFeatureByType(CineItem *mesh, int32_t type) {
  const int32_t count = IMeshBakedFeatureCount(mesh);
  for (int32_t i = 0; i < count; i++) {
    CineItem *feature = IMeshBakedFeatureByIndex(mesh, i);
    if (IMeshBakedFeatureType(feature) == type)
      return feature;
  }
  return NULL;
}

/* IMeshBakedFeatureTypeToName: see imesh.h. */
const char *IMeshBakedFeatureTypeToName(int32_t type) {
  return type >= 0 && type <= 5 ? kFeatureNames[type] : NULL;
}

/* IMeshSetHighResMesh: see imesh.h. */
int32_t IMeshSetHighResMesh(CineItem *mesh, CineItem *high) {
  HyGraph *g = GraphOf(&gLODGraph, mesh);
  if (!g)
    return 1;
  int32_t result = 0;
  if (HyGraphFwdCount(g, mesh) > 0)
    result = HyGraphDeleteLink(g, mesh, HyGraphFwdByIndex(g, mesh, 0), NULL);
  return high ? HyGraphAddLink(g, mesh, high) : result;
}

/* IMeshGetHighResMesh: see imesh.h. */
CineItem *IMeshGetHighResMesh(CineItem *mesh) {
  HyGraph *g = GraphOf(&gLODGraph, mesh);
  return g && HyGraphFwdCount(g, mesh) > 0 ? (CineItem *)HyGraphFwdByIndex(g, mesh, 0) : NULL;
}

/* IMeshGetLowResMesh: see imesh.h. */
CineItem *IMeshGetLowResMesh(CineItem *mesh) {
  HyGraph *g = GraphOf(&gLODGraph, mesh);
  return g && HyGraphRevCount(g, mesh) > 0 ? (CineItem *)HyGraphRevByIndex(g, mesh, 0) : NULL;
}

/* IMesh_StartFeatureGraphs: see imeshint.h.  Raises. */
void IMesh_StartFeatureGraphs(void) {
  gFeatureGraph.scene = gLODGraph.scene = NULL;
  gFeatureGraph.graph = gLODGraph.graph = NULL;
  if (!GlobalPortAttach(CINE_DB_PORT, &gFeatureGraph, ForgetScene))
    CkptRecover(KXe_FAILED);
}

/* IMesh_StopFeatureGraphs: see imeshint.h. */
void IMesh_StopFeatureGraphs(void) {
  GlobalPortDetach(CINE_DB_PORT, &gFeatureGraph);
  gFeatureGraph.scene = gLODGraph.scene = NULL;
  gFeatureGraph.graph = gLODGraph.graph = NULL;
  gClients.lock.lock();
  if (const ClientList *old = Publish(NULL)) {
    for (uint32_t i = 0; i < old->count; i++)
      FreeHeap(old->clients[i], sizeof(MeshFeatureClient));
    FreePair(old);
  }
  gClients.lock.unlock();
}
