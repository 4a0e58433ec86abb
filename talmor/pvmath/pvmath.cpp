/*
** Mesh meta-data kinds: the kind list, the entry protocol, change
** processing, invalidation and purging, the meta-data lock, and the
** start-up and shut-down of the pvmath unit.
**
** Each kind keeps every mesh's entry in one root slot of the "MESH"
** container.  An entry's valid word is the only field read without the
** lock: it is stored with release after the data it vouches for and loaded
** with acquire by the shortcut of MeshMetaValidate, MeshMetaTestValid and
** MeshMetaRetrieve.  Everything else (create, validate, invalidate, free,
** the pending bits) happens under the mesh cache's re-entrant lock; a
** validate run beside the lock's holder (PVValidateAside) runs on the one
** thread the unit keeps for such runs (made at its start, parked between
** runs, ended at its stop) while the holder keeps the lock, and only the
** holder touches the entry.
*/
#include <pthread.h>
#include <string.h>

#include <atomic>

#include <brevik/cache.h>
#include <brevik/db.h>
#include <brevik/heap.h>
#include <brevik/log.h>
#include <brevik/mt.h>
#include <brevik/port.h>
#include <brevik/tether.h>
#include <brevik/workq.h>

#include "mesh/meshint.h"
#include "talmor/imesh.h"
#include "talmor/item.h"
#include "talmor/mbin.h"
#include "poly/polyint.h"
#include "pvmath/pvint.h"

PVKinds gPVKinds;

namespace {

struct PVUnit {
  int32_t starts;
  int32_t listReady; /* the kind list exists */
  EList kinds;       /* ascending priority */
};
PVUnit gPV;

std::atomic<int32_t> gReaders{0};

inline uint32_t LoadValid(const MeshMetaEntry *e) {
  return __atomic_load_n(&e->valid, __ATOMIC_ACQUIRE);
}
inline void StoreValid(MeshMetaEntry *e, uint32_t v) {
  __atomic_store_n(&e->valid, v, __ATOMIC_RELEASE);
}

void UnlockArm(void) { MeshMetaUnlock(NULL); }

inline MeshMeta *First(void) {
  ENode *n = gPV.kinds.head;
  return n->succ ? (MeshMeta *)n : NULL;
}
inline MeshMeta *Next(MeshMeta *k) {
  ENode *n = k->link.node.succ;
  return n && n->succ ? (MeshMeta *)n : NULL;
}
inline MeshMeta *Last(void) {
  ENode *n = gPV.kinds.tailPred;
  return n->pred ? (MeshMeta *)n : NULL;
}
inline MeshMeta *Previous(MeshMeta *k) {
  ENode *n = k->link.node.pred;
  return n && n->pred ? (MeshMeta *)n : NULL;
}

/* Change processing, invalidation and purging run while no reader is counted in. */
void CheckNoReaders(int line, const char *what) {
  if (gReaders.load(std::memory_order_acquire) > 0)
    DBLprintf(1, "#[fail] <%s>:%d %s %s\n", "pvmath", line, what, "while readers are active");
}

/* The first mesh up the chain whose own changes concern the kind. */
Mesh *Serving(MeshMeta *kind, Mesh *mesh) {
  uint32_t masks = kind->changeMask | kind->deleteMask;
  while (mesh && (int32_t)MeshInstDelta(mesh) >= 0 && !(MeshInstDelta(mesh) & masks))
    mesh = MeshInstSource(mesh);
  return mesh;
}

inline MeshMetaEntry *EntryOf(MeshMeta *kind, Mesh *mesh) {
  return (MeshMetaEntry *)XtraFastGetDB(kind->slot, mesh);
}

void *Create(MeshMeta *kind, Mesh *mesh) {
  if (kind->server)
    return PVServerCreate(kind, mesh);
  return kind->callbacks && kind->callbacks->create ? kind->callbacks->create(mesh) : NULL;
}

int32_t Validate(MeshMeta *kind, void *data, Mesh *mesh, uint32_t bits) {
  if (kind->server)
    return PVServerValidate(data, mesh, bits);
  if (!kind->callbacks || !kind->callbacks->validate)
    return 1;
  return kind->callbacks->validate(data, mesh, bits);
}

void Invalidated(MeshMeta *kind, MeshMetaEntry *e, Mesh *mesh) {
  if (kind->callbacks && kind->callbacks->invalidate)
    kind->callbacks->invalidate(e->data, mesh);
}

/*
** The slot's release callback: an entry is deleted, replaced, or its mesh
** or the slot goes.  The data is freed under the lock; the container then
** frees the entry.
*/
void ReleaseEntry(void *value, void *data) {
  MeshMetaEntry *e = (MeshMetaEntry *)value;
  MeshMeta *kind = (MeshMeta *)data;
  if (!e || !e->data)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  PVLockArmed();
  void *d = e->data;
  e->data = NULL;
  StoreValid(e, 0);
  if (kind->server)
    PVServerFree(d);
  else if (kind->callbacks && kind->callbacks->free)
    kind->callbacks->free(d);
  CkptEnd();
}

}  // namespace

/*
** A validation run beside the lock's holder (PVValidateAside): the kind,
** the serving mesh, the data and change bits it validates, and what the run
** gave (valid, or the failure that ended it).  The run writes valid and
** failure alone; the holder reads them once it has waited for the thread.
*/
struct PVAside {
  MeshMeta *kind;
  Mesh *mesh;
  void *data;
  uint32_t bits;
  int32_t valid;
  KxResult failure;
  int32_t started; /* handed to the server and not yet waited for */
};

namespace {

/* The run beside the lock's holder, if any (one at a time; read and written under the lock). */
PVAside *gAside;

/* One run on the server's thread, in a frame of its own: valid, or the failure that ended it. */
void AsideRun(PVAside *a) {
  if (CKPT_BEGIN()) {
    a->failure = CkptLatchCode();
    return;
  }
  a->valid = Validate(a->kind, a->data, a->mesh, a->bits) ? 1 : 0;
  CkptEnd();
}

/*
** The thread that serves the runs beside: made with the unit (a thread start while a frame's
** render workers are being made can take milliseconds, so no run makes one), parked on its
** go signal between runs, ended by the unit's stop.  The holder hands a run over by storing
** it in run and setting go, under the lock, only while no run is beside (gAside null), and
** waits on done; the stop hands over null, which ends the thread.  The signals order the
** record's stores: the run's before done, the holder's before go.
*/
struct AsideServer {
  MTThread thread;
  MTSignal go;
  MTSignal done;
  PVAside *run;
};
AsideServer gServer;

/* The server's loop, under the thread name "pvmath_aside": each run (AsideRun), then the
   thread's tether holdings given back in a frame of its own, as a pool thread does after a
   task (a failure there is dropped: the run's result is already kept). */
int32_t AsideServe(MTThread, void *) {
  pthread_setname_np(pthread_self(), "pvmath_aside");
  for (;;) {
    MTSignalWait(gServer.go);
    PVAside *a = gServer.run;
    if (!a)
      return 0;
    AsideRun(a);
    if (!CKPT_BEGIN()) {
      TetherThreadReleaseAll();
      CkptEnd();
    } else {
      CkptLatchCode();
    }
    MTSignalSignal(gServer.done);
  }
}

void StopAsideServer(void) {
  if (gServer.thread) {
    gServer.run = NULL;
    MTSignalSignal(gServer.go);
    MTThreadWait(gServer.thread);
    MTThreadDestroy(gServer.thread);
  }
  if (gServer.go)
    MTDestroySignal(gServer.go);
  if (gServer.done)
    MTDestroySignal(gServer.done);
  gServer = AsideServer{};
}

void DestroyThreadArm(void *thread) { MTThreadDestroy((MTThread)thread); }

/* The unit's step: the server, in a frame of its own.  Out of memory fails the start as any
   step's failure does (what was made is freed); a thread the OS refuses leaves the unit
   without a server, and every validation then runs on its caller's thread. */
void StepAsideServer(void) {
  if (CKPT_BEGIN()) {
    const KxResult code = CkptLatchCode();
    StopAsideServer();
    if (code != KXe_THREADCREATE)
      CkptThrow(code);
    return;
  }
  gServer.go = MTCreateSignal();
  gServer.done = MTCreateSignal();
  MTThread t = MTThreadCreate(AsideServe, NULL, MT_PRIORITY_NORMAL);
  CkptArm1(0, DestroyThreadArm, t);
  MTThreadRun(t);
  gServer.thread = t;
  CkptEnd();
}

/* Waits for the run beside (under the lock) and publishes its entry as Build does, once. */
void Settle(PVAside *a) {
  if (!a->started)
    return;
  MTSignalWait(gServer.done);
  a->started = 0;
  if (gAside == a)
    gAside = NULL;
  MeshMetaEntry *e = a->failure ? NULL : EntryOf(a->kind, a->mesh);
  if (e) {
    StoreValid(e, a->valid ? 1u : 0u);
    e->pending = 0;
  }
}

/* Steps 2 to 7 of a validation on the serving mesh: the data when valid, else null.  A run of
   the kind's validation beside this thread is waited for first. */
void *Build(MeshMeta *kind, Mesh *mesh) {
  void *volatile result = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  PVLockArmed();
  if (gAside && gAside->kind == kind && gAside->mesh == mesh)
    Settle(gAside);
  MeshMetaEntry *e = (MeshMetaEntry *)XtraGetAlloc(kind->slot, mesh);
  if (e) {
    if (!LoadValid(e)) {
      if (!e->data) {
        e->data = Create(kind, mesh);
        e->pending = kind->changeMask;
      }
      int32_t valid = Validate(kind, e->data, mesh, e->pending & ~(uint32_t)MESH_CHG_DELTA);
      StoreValid(e, valid ? 1u : 0u);
      e->pending = 0;
    }
    if (LoadValid(e))
      result = e->data;
  }
  CkptEnd();
  return result;
}

void InvalidateOne(void *data, Mesh *mesh) {
  MeshMeta *kind = (MeshMeta *)data;
  if (MeshMetaTestLock(mesh, (void *)kind->name))
    return;
  MeshMetaEntry *e = EntryOf(kind, mesh);
  if (!e)
    return;
  MeshChangeEvent(mesh, MESH_NOTE_CHANGING);
  Invalidated(kind, e, mesh);
  StoreValid(e, 0);
  e->pending |= kind->pendingMask;
}

/* Frees one kind: its slot (every entry with it) and its record. */
void FreeKind(MeshMeta *kind) {
  Remove(&kind->link.node);
  if (kind->slot) {
    MeshMetaLock(NULL);
    XtraFree(kind->slot);
    MeshMetaUnlock(NULL);
  }
  FreeHeap(kind, sizeof *kind);
}

}  // namespace

/* ---- A validation beside the lock's holder ---------------------------------------------- */

/* PVValidateAside: takes (kind, mesh), the lock held; see pvint.h.  Raises what create raises. */
PVAside *PVValidateAside(MeshMeta *kind, Mesh *mesh) {
  if (!kind || !mesh || kind->server || gAside || !gServer.thread || !CacheHeldCS(MeshCache()))
    return NULL;
  Mesh *s = Serving(kind, mesh);
  MeshMetaEntry *e = (MeshMetaEntry *)XtraGetAlloc(kind->slot, s);
  if (!e || LoadValid(e))
    return NULL;
  if (!e->data) {
    e->data = Create(kind, s);
    e->pending = kind->changeMask;
  }
  PVAside *a = (PVAside *)StdAlloc(sizeof *a);
  *a = PVAside{kind, s, e->data, e->pending & ~(uint32_t)MESH_CHG_DELTA, 0, 0, 1};
  gAside = a;
  gServer.run = a;
  MTSignalSignal(gServer.go);
  return a;
}

/* PVAsideEnd: takes (record, raise), the lock held; see pvint.h.  With raise, raises the run's
   failure when its entry is not valid. */
void *PVAsideEnd(PVAside *aside, int32_t raise) {
  if (!aside)
    return NULL;
  Settle(aside);
  MeshMetaEntry *e = EntryOf(aside->kind, aside->mesh);
  void *result = e && LoadValid(e) ? e->data : NULL;
  const KxResult failure = aside->failure;
  FreeHeap(aside, sizeof *aside);
  if (!result && failure && raise)
    CkptThrow(failure);
  return result;
}

/* ---- The lock ------------------------------------------------------------------------- */

void MeshMetaLock(Mesh *) { CacheEnterCS(MeshCache()); }
void MeshMetaUnlock(Mesh *) { CacheLeaveCS(MeshCache()); }
int32_t MeshMetaTryLock(void) { return CacheTryCS(MeshCache()); }

void PVLockArmed(void) {
  CkptArm0(1, UnlockArm);
  MeshMetaLock(NULL);
}

void MeshMetaReadersEnter(void) { gReaders.fetch_add(1, std::memory_order_acq_rel); }
void MeshMetaReadersLeave(void) { gReaders.fetch_sub(1, std::memory_order_acq_rel); }
int32_t MeshMetaReaders(void) { return gReaders.load(std::memory_order_acquire); }

/* ---- Definition ----------------------------------------------------------------------- */

MeshMeta *MeshMetaDefine(const char *name, const MeshMetaCallbacks *callbacks,
                         uint32_t changeMask, uint32_t deleteMask) {
  return MeshMetaDefinePri(name, callbacks, changeMask, deleteMask, 0);
}

/*
** MeshMetaDefinePri: takes (name, callbacks, change mask, delete mask,
** priority); the new kind, with its slot, inserted by priority under the
** lock.  Raises 0x80000002 (nothing kept); null before start-up.
*/
MeshMeta *MeshMetaDefinePri(const char *name, const MeshMetaCallbacks *callbacks,
                            uint32_t changeMask, uint32_t deleteMask, int32_t priority) {
  MeshMeta *volatile made = NULL;
  if (!gPV.listReady)
    return NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  MeshMeta *k = (MeshMeta *)StdAlloc(sizeof *k);
  CkptArm2PS(0, StdFreeArm, k, sizeof *k);
  k->link.seq = priority;
  k->callbacks = callbacks;
  k->name = name;
  k->changeMask = changeMask;
  k->deleteMask = deleteMask;
  k->slot = XtraAlloc((int32_t)MESH_CODE('M', 'E', 'S', 'H'), NULL, (int32_t)sizeof(MeshMetaEntry),
                      ReleaseEntry, k);
  PVLockArmed();
  InsertSeq(&gPV.kinds, &k->link);
  made = k;
  CkptEnd();
  return made;
}

/* ---- Use ----------------------------------------------------------------------------- */

void *MeshMetaValidate(MeshMeta *kind, Mesh *mesh) {
  if (!kind || !mesh)
    return NULL;
  Mesh *s = Serving(kind, mesh);
  MeshMetaEntry *e = EntryOf(kind, s);
  if (e && LoadValid(e))
    return e->data;
  return Build(kind, s);
}

void *MeshMetaInstValidate(MeshMeta *kind, Mesh *mesh) {
  if (!kind || !mesh)
    return NULL;
  return Build(kind, mesh);
}

int32_t MeshMetaTestValid(MeshMeta *kind, Mesh *mesh) {
  if (!kind || !mesh)
    return 0;
  MeshMetaEntry *e = EntryOf(kind, Serving(kind, mesh));
  return e && LoadValid(e) ? 1 : 0;
}

void *MeshMetaRetrieve(MeshMeta *kind, Mesh *mesh, uint32_t *changes) {
  MeshMetaEntry *e = kind && mesh ? EntryOf(kind, Serving(kind, mesh)) : NULL;
  if (changes)
    *changes = e ? e->pending : 0;
  return e ? e->data : NULL;
}

/*
** MeshMetaInvalidate: takes (kind, mesh, mask); the kind goes stale on the
** mesh (the root for a negative mask) and its instances, under the lock.
** Raises what an invalidate callback or a listener raises.
*/
namespace {
void InvalidateFrom(MeshMeta *kind, Mesh *start, uint32_t pending) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  PVLockArmed();
  kind->pendingMask = pending;
  MeshEnumMeshInst(start, InvalidateOne, kind);
  CkptEnd();
}
}  // namespace

void MeshMetaInvalidate(MeshMeta *kind, Mesh *mesh, int32_t mask) {
  if (!kind || !mesh)
    return;
  CheckNoReaders(__LINE__, "MeshMetaInvalidate:");
  InvalidateFrom(kind, mask < 0 ? MeshInstRoot(mesh) : mesh,
                 (mask > 0 ? (uint32_t)mask : 0xFFFFFFFFu) & kind->changeMask);
}

void MeshMetaInvalidateAll(Mesh *mesh, int32_t mask) {
  if (!gPV.listReady)
    return;
  for (MeshMeta *k = First(); k; k = Next(k))
    MeshMetaInvalidate(k, mesh, mask);
}

/* MeshMetaDiscard: takes (kind, mesh); see the header.  The lock is left on every exit. */
void MeshMetaDiscard(MeshMeta *kind, Mesh *mesh) {
  if (!kind || !mesh)
    return;
  CheckNoReaders(__LINE__, "MeshMetaDiscard:");
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  PVLockArmed();
  Mesh *s = Serving(kind, mesh);
  if (s && EntryOf(kind, s))
    XtraSet(kind->slot, s, NULL);
  CkptEnd();
}

/* MeshMetaTake, MeshMetaFreeTaken: see the header.  The lock is left on every exit. */
void *MeshMetaTake(MeshMeta *kind, Mesh *mesh) {
  if (!kind || !mesh)
    return NULL;
  CheckNoReaders(__LINE__, "MeshMetaTake:");
  void *volatile taken = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  PVLockArmed();
  Mesh *s = Serving(kind, mesh);
  if (MeshMetaEntry *e = s ? EntryOf(kind, s) : NULL) {
    taken = e->data;
    e->data = NULL; /* the entry's release below finds nothing to free */
    StoreValid(e, 0);
    XtraSet(kind->slot, s, NULL);
  }
  CkptEnd();
  return taken;
}

void MeshMetaFreeTaken(MeshMeta *kind, void *data) {
  if (!kind || !data)
    return;
  if (kind->server)
    PVServerFree(data);
  else if (kind->callbacks && kind->callbacks->free)
    kind->callbacks->free(data);
}

/*
** MeshMetaProcessChanges: takes (change bits, mesh); applies them to the
** mesh's own entries, highest priority first (see the header).  Raises what
** a callback or a listener raises; the lock is left on every exit.
*/
void MeshMetaProcessChanges(uint32_t bits, Mesh *mesh) {
  if (!gPV.listReady || !mesh || !bits || !mesh->extraSlots)
    return;
  CheckNoReaders(__LINE__, "MeshMetaProcessChanges:");
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  PVLockArmed();
  MeshChangeEvent(mesh, MESH_NOTE_CHANGING); /* its listeners run under the lock */
  for (MeshMeta *k = Last(); k; k = Previous(k)) {
    MeshMetaEntry *e = EntryOf(k, mesh);
    if (!e)
      continue;
    if (bits & k->deleteMask) {
      XtraSet(k->slot, mesh, NULL);
      continue;
    }
    uint32_t mask = k->changeMask;
    if (!(bits & mask & ~(uint32_t)MESH_CHG_DELTA))
      continue;
    if (MeshMetaTestLock(mesh, (void *)k->name))
      continue;
    if ((bits & MESH_CHG_DELTA) && (mask & MESH_CHG_DELTA) && LoadValid(e)) {
      StoreValid(e, Validate(k, e->data, mesh, bits & mask) ? 1u : 0u);
    } else if (bits == MESH_CHG_POLYTYPE && LoadValid(e)) {
      StoreValid(e, Validate(k, e->data, mesh, MESH_CHG_POLYTYPE & mask) ? 1u : 0u);
    } else {
      Invalidated(k, e, mesh);
      StoreValid(e, 0);
      e->pending |= bits & mask & ~(uint32_t)MESH_CHG_DELTA;
    }
  }
  CkptEnd();
}

/* PVPurgeExcept: MeshPurgeMetaData with the kind except (may be null) left alone. */
int32_t PVPurgeExcept(Mesh *mesh, MeshMeta *except) {
  int32_t volatile deleted = 0;
  if (!gPV.listReady || !mesh || !mesh->extraSlots)
    return 0;
  CheckNoReaders(__LINE__, "MeshPurgeMetaData:");
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return deleted;
  }
  PVLockArmed();
  for (MeshMeta *k = First(); k; k = Next(k)) {
    if (k == except || !EntryOf(k, mesh))
      continue;
    if (k->callbacks && (k->callbacks->flags & MESHMETA_PURGE_KEEPS)) {
      MeshMetaInvalidate(k, mesh, 0);
      continue;
    }
    if (!deleted)
      MeshChangeEvent(mesh, MESH_NOTE_CHANGING);
    deleted = 1;
    XtraSet(k->slot, mesh, NULL);
  }
  CkptEnd();
  return deleted;
}

int32_t MeshPurgeMetaData(Mesh *mesh) { return PVPurgeExcept(mesh, NULL); }

/*
** MeshVBCacheMeshDelete: takes a mesh being destroyed; every item that
** recorded it as the mesh last stored in the buffer cache for it (its
** owner, or another item whose bins it was validated for) forgets it, so
** that no item keeps the address of a destroyed mesh.  The main-thread
** query scratch and the hit-test cache let go of the mesh.
*/
void MeshVBCacheMeshDelete(Mesh *mesh) {
  PVPolyVrtsForget(mesh);
  PVHitCacheForget(mesh);
  Xtra *slot = PVVBCacheItemSlot();
  if (!mesh || !slot || !PVVBCacheTakeRecorded(mesh))
    return;
  for (uint32_t s = 0; s < CinemaCount(); s++) {
    Cinema *scene = CinemaByIndex(s);
    for (int32_t i = 0; scene; i++) {
      CineItem *item = CineItemByIndex(scene, -1, i);
      if (!item)
        break;
      if (XtraFastGetDB(slot, item) == (void *)mesh)
        XtraSet(slot, item, NULL);
    }
  }
}

/* ---- Small helpers of the unit ---------------------------------------------------- */

namespace {
uint32_t MixPointer(const void *p) {
  uint64_t x = (uint64_t)(uintptr_t)p;
  x ^= x >> 29;
  x *= 0x9E3779B97F4A7C15ull;
  return (uint32_t)(x >> 32);
}
}  // namespace

void *PVAlloc(size_t count, size_t size) { return StdAlloc(count ? count * size : 1); }

void PVFree(void *block, size_t count, size_t size) {
  if (block)
    FreeHeap(block, count ? count * size : 1);
}

/* The capacity is set first, so that a failed allocation leaves a map PVPtrMapFree frees right. */
void PVPtrMapInit(PVPtrMap *map, uint32_t n) {
  uint32_t cap = 16;
  while (cap < 2u * n + 2u)
    cap <<= 1;
  map->capacity = cap;
  map->slots = (PVPtrSlot *)PVAlloc(cap, sizeof(PVPtrSlot));
}

void PVPtrMapPut(PVPtrMap *map, void *key, uint32_t value) {
  uint32_t mask = map->capacity - 1;
  for (uint32_t i = MixPointer(key) & mask;; i = (i + 1) & mask)
    if (!map->slots[i].key || map->slots[i].key == key) {
      map->slots[i].key = key;
      map->slots[i].value = value;
      return;
    }
}

uint32_t PVPtrMapGet(const PVPtrMap *map, const void *key) {
  if (!map->capacity || !key)
    return 0xFFFFFFFFu;
  uint32_t mask = map->capacity - 1;
  for (uint32_t i = MixPointer(key) & mask;; i = (i + 1) & mask) {
    if (map->slots[i].key == key)
      return map->slots[i].value;
    if (!map->slots[i].key)
      return 0xFFFFFFFFu;
  }
}

void PVPtrMapFree(PVPtrMap *map) {
  PVFree(map->slots, map->capacity, sizeof(PVPtrSlot));
  memset(map, 0, sizeof *map);
}

/* ---- The typed validators of the built-in kinds ------------------------------------ */

#define PV_VALIDATE(Type, name, kind) \
  Type *name(Mesh *mesh) { return (Type *)MeshMetaValidate(gPVKinds.kind, mesh); }

PV_VALIDATE(MeshIndexTable, MeshIndexValidate, elementID)
PV_VALIDATE(MeshIC, MeshICValidate, interconnect)

/*
** MeshEdgesAllocate: the mesh's edge table with every record made (state
** 0x3), records made before kept; MeshEdgesValidate: the table validated
** lazily (state 0x1: records only of the pairs asked for since, by
** MeshGetEdge).  Both raise 0x80000002 into the caller's frame.
*/
MeshEdgeTable *MeshEdgesAllocate(Mesh *mesh) { return PVEdgesComplete(mesh); }
MeshEdgeTable *MeshEdgesValidate(Mesh *mesh) { return PVEdgesLazy(mesh); }
PV_VALIDATE(MeshEdgeIndexTable, MeshEdgeIndexValidate, edgeindices)
PV_VALIDATE(MeshGeoNormals, MeshGNValidate, geoNormal)
PV_VALIDATE(MeshTagLists, MeshMPValidate, tagLists)

/*
** MeshOTValidatePCount: takes (mesh, count or null); the octree record
** validated in its own frame (a caught failure gives null and writes no
** count), with its number of binned polygons through count.
*/
MeshOT *MeshOTValidatePCount(Mesh *mesh, uint32_t *count) {
  if (CKPT_BEGIN())
    return NULL;
  MeshOT *t = (MeshOT *)MeshMetaValidate(gPVKinds.octtree, mesh);
  CkptEnd();
  if (t && count)
    *count = t->polyCount;
  return t;
}

/*
** GLDisplacement: 0 while no displacement client is registered, else the
** viewport displacement flag (initially 1; its setter comes with the mesh
** access of plug-ins).  The viewport shows displacement exactly when this
** is non-zero.
*/
namespace {
int32_t gGLDisplacement = 1;
}  // namespace
int32_t GLDisplacement(void) { return MeshDisplacementClients() ? gGLDisplacement : 0; }

/*
** GLSetDisplacement: takes the flag; stores it, then marks the displacement
** of every mesh bin stale while the viewport shows displacement (nothing
** more after switching it off).
*/
void GLSetDisplacement(uint32_t flag) {
  gGLDisplacement = (int32_t)flag;
  MeshBinDispInvalidate(NULL, NULL, NULL);
}

/* ---- Sample meshes ---------------------------------------------------------------------- */

namespace {

/* A registered sample mesh: the list owns the mesh; the name is the caller's. */
struct SampleMesh {
  Mesh *mesh;
  const char *name;
};
Ord gSampleMeshes;

SampleMesh *SampleAt(int32_t index) {
  if (index < 0 || (uint32_t)index >= gSampleMeshes.count)
    return NULL;
  return (SampleMesh *)gSampleMeshes.elements[index];
}

}  // namespace

/*
** AddSampleMesh: takes (mesh, name: kept by reference); marks the mesh a
** preview mesh and appends it to the list, which then owns it.  The new
** count, or -1 before the unit is started (the failed-check line is
** printed) or on a failure (the mesh stays marked and is not listed).
*/
int32_t AddSampleMesh(Mesh *mesh, const char *name) {
  if (CKPT_BEGIN())
    return -1;
  if (gPV.starts == 0) {
    DBLprintf(1, "#[fail] <%s>:%d %s %s\n", "pvmath", __LINE__, "", "");
    CkptRecover(KXe_STARTUPFAILED);
  }
  MeshSetPreview(mesh);
  SampleMesh *r = (SampleMesh *)StdAlloc(sizeof(SampleMesh));
  CkptArm2PS(0, StdFreeArm, r, sizeof *r);
  r->mesh = mesh;
  r->name = name;
  OrdAppend(&gSampleMeshes, r);
  CkptEnd();
  return (int32_t)gSampleMeshes.count;
}

/* SampleMeshCount: the number of sample meshes. */
int32_t SampleMeshCount(void) { return (int32_t)gSampleMeshes.count; }

/* SampleMeshByIndex / SampleMeshName: the record at that place in registration order; null outside. */
Mesh *SampleMeshByIndex(int32_t index) {
  SampleMesh *r = SampleAt(index);
  return r ? r->mesh : NULL;
}
const char *SampleMeshName(int32_t index) {
  SampleMesh *r = SampleAt(index);
  return r ? r->name : NULL;
}

/* SampleMeshLookup: the mesh of the first record whose name equals name (case matters), or null. */
Mesh *SampleMeshLookup(const char *name) {
  for (uint32_t i = 0; name && i < gSampleMeshes.count; i++) {
    SampleMesh *r = (SampleMesh *)gSampleMeshes.elements[i];
    if (r->name && strcmp(r->name, name) == 0)
      return r->mesh;
  }
  return NULL;
}

/* ---- Start and stop --------------------------------------------------------------------- */

namespace {

struct KindRow {
  const char *name;
  MeshMeta **kind;
  const MeshMetaCallbacks *callbacks;
  uint32_t changeMask;
  uint32_t deleteMask;
  int32_t priority;
};

/* The built-in kinds in the order of definition. */
const KindRow kKinds[] = {
    {"octtree", &gPVKinds.octtree, &kPVOctree, 0x7FE7, 0, -1},
    {"bbAVB", &gPVKinds.bbAVB, &kPVBBoxAVB, 0x63, 0, 0},
    {"vmAVB", &gPVKinds.vmAVB, &kPVVMapAVB, 0xE6B, 0, 0},
    {"mmAVB", &gPVKinds.mmAVB, &kPVVMapAVB, 0xE6B, 0, 0},
    {"dpdu", &gPVKinds.dpdu, &kPVUVDerivs, 0xE3B, 0, 200},
    {"pntPos", &gPVKinds.pntPos, &kPVPointPositions, 0xA3, 0, 500},
    {"uvQuad", &gPVKinds.uvQuad, &kPVUVQuads, 0x38B, 0, 100},
    {"geoQuad", &gPVKinds.geoQuad, &kPVGeoQuads, 0x1A3, 0, 100},
    {"geoNormal", &gPVKinds.geoNormal, &kPVGeoNormals, 0xA3, 0, 100},
    {"pntNormal", &gPVKinds.pntNormal, &kPVPointNormals, 0xA3, 0, 100},
    {"tagLists", &gPVKinds.tagLists, &kPVTagLists, 0x46, 0, 0},
    {"elementID", &gPVKinds.elementID, &kPVElementID, 0x23, 0, 0},
    {"uvPart", &gPVKinds.uvPart, &kPVUVParts, 0x20B, 0, 0},
    {"interconnect", &gPVKinds.interconnect, &kPVInterconnect, 0x3, 0, 0},
    /* Areas follow UV edits too (0x200): the UV area shares their values. */
    {"polygonArea", &gPVKinds.polygonArea, &kPVPolygonArea, 0x2A3, 0, 0},
    {"verxHardEdge", &gPVKinds.verxHardEdge, &kPVHardEdges, 0x88B, 0, 0},
    {"existance", &gPVKinds.existance, &kPVExistence, 0x3, 0, 0},
    {"edges", &gPVKinds.edges, &kPVEdges, 0x43, 0, 0},
    {"edgeindices", &gPVKinds.edgeindices, &kPVEdgeIndices, 0x3, 0, 0},
    /* Angles follow point moves too (0x20, 0x80). */
    {"edgeextra", &gPVKinds.edgeextra, &kPVEdgeExtra, 0xA3, 0, 0},
    {"discos", &gPVKinds.discos, &kPVDiscos, 0x3, 0, 0},
    {"symmetry", &gPVKinds.symmetry, &kPVSymmetry, 0x60, 0x3, 0},
    {"UVto3D", &gPVKinds.UVto3D, &kPVUVto3D, 0xE23, 0, 0},
    /* The item-less queries' polygons follow points, polygons, positions and types. */
    {"queryTree", &gPVKinds.queryTree, &kPVQueryTree, 0x1A3, 0, 0},
};

void Require(int32_t started) {
  if (!started)
    CkptRecover(KXe_STARTUPFAILED);
}

void StepLog(void) { DBLprintf(3, "PVMATH: Per-polygon bounding boxes enabled\n"); }
void StepMesh(void) { Require(MeshStartup()); }
void StepEventLog(void) { Require(LogStartup()); }

/* ---- The threaded edge walk -------------------------------------------------------------
** One work queue and one array of work items for the whole process, made
** at start-up.  A walk takes the items with a try-lock: a walk started
** while another runs (on another thread, or from inside a visitor) walks
** on its own thread instead. */

const uint32_t kEdgeWalkItems = 64; /* the most workers one walk uses */

/* Work item k takes every W-th edge index from k; results keeps the non-zero visitor results. */
struct EdgeWalkItem {
  Mesh *mesh;
  MeshEdgeIndexTable *table;
  uint32_t k;
  uint32_t W;
  uint32_t mode;
  MeshEdgeThreadFunc visitor;
  MeshEdgeFinishFunc finish;
  void *client1;
  void *client2;
  Ord results;
};

RWorker gEdgeQueue;
EdgeWalkItem gEdgeItems[kEdgeWalkItems];
std::atomic<int32_t> gEdgeWalkBusy{0};

/* The work routine: the item's share of the indices, in its own frame (a failure ends the share). */
void EdgeWalkJob(RWorker, void *data, intptr_t *result, void *) {
  EdgeWalkItem *w = (EdgeWalkItem *)data;
  *result = (intptr_t)w;
  if (CKPT_BEGIN()) {
    KxResult code;
    CkptSuckCode(&code);
    return;
  }
  uint32_t E = MeshGetEdgeIndexCount(w->mesh, w->table);
  if (w->finish)
    OrdSetMax(&w->results, E / w->W + 1);
  for (uint32_t i = w->k; i < E; i += w->W) {
    MeshEdge *e = MeshGetEdgeByIndex(w->mesh, w->table, i);
    if (!e || !PVMarksPass(e->marks, w->mode))
      continue;
    intptr_t r = w->visitor(e, w->client1, w->client2, e->marks);
    if (r && w->finish)
      OrdAppend(&w->results, (void *)r);
  }
  CkptEnd();
}

/* The finish routine (under the queue's lock): the item's results in the order kept. */
void EdgeWalkFinish(RWorker, intptr_t result, void *) {
  EdgeWalkItem *w = (EdgeWalkItem *)result;
  if (!w)
    return;
  for (uint32_t i = 0; w->finish && i < w->results.count; i++)
    w->finish((intptr_t)w->results.elements[i], w->client1, w->client2);
  OrdFree(&w->results);
}

void GiveEdgeItemsBack(void) { gEdgeWalkBusy.store(0, std::memory_order_release); }

void PrepareEdgeWalk(void) {
  gEdgeQueue = RWorkerCreate(NULL, EdgeWalkJob, EdgeWalkFinish);
  for (EdgeWalkItem &w : gEdgeItems)
    OrdInit(&w.results);
}

void FreeEdgeWalk(void) {
  if (gEdgeQueue)
    RWorkerDestroy(gEdgeQueue);
  gEdgeQueue = NULL;
}

void StopKinds(void);

/* A failure part-way frees the kinds defined so far (the step's own stop is
** armed only once it is done). */
void StepKinds(void) {
  NewList(&gPV.kinds);
  gPV.listReady = 1;
  if (CKPT_BEGIN()) {
    StopKinds();
    CkptPropagate();
    return;
  }
  for (const KindRow &row : kKinds) {
    *row.kind = MeshMetaDefinePri(row.name, row.callbacks, row.changeMask, row.deleteMask,
                                  row.priority);
    if (!*row.kind)
      CkptRecover(KXe_OUTOFMEMORY);
    if (row.kind == &gPVKinds.edges)
      PrepareEdgeWalk();
  }
  CkptEnd();
}

void StopKinds(void) {
  FreeEdgeWalk();
  if (!gPV.listReady)
    return;
  while (MeshMeta *k = First())
    FreeKind(k);
  memset(&gPVKinds, 0, sizeof gPVKinds);
  gPV.listReady = 0;
}

/* The sample mesh list: empty at start; its stop destroys every mesh and frees the records. */
void StepSampleMeshes(void) { OrdInit(&gSampleMeshes); }
void StopSampleMeshes(void) {
  for (uint32_t i = 0; i < gSampleMeshes.count; i++) {
    SampleMesh *r = (SampleMesh *)gSampleMeshes.elements[i];
    MeshDestroy(r->mesh);
    FreeHeap(r, sizeof *r);
  }
  OrdFree(&gSampleMeshes);
}

/* The octree vertex-buffer cache: its object type, cache, item and scene slots, listener. */
void StepBufferCache(void) { PVVBCacheStart(); }
void StopBufferCache(void) { PVVBCacheStop(); }

void StepPolyTypes(void) {
  Require(PolyTypeStartup());
  PVEdgeTypesFind();
}
void StopPolyTypes(void) {
  PVEdgeTypesForget();
  PolyTypeShutdown();
}

/* The main-thread query scratch (polygon tessellation, hit-test cache) is made
** on first use; its stop frees it before the polygon types go. */
void StepQueryScratch(void) {}
void StopQueryScratch(void) {
  PVHitCacheStop();
  PVPolyVrtsStop();
}

/* Any change of the mesh list drops the scratch buffer of the per-polygon queries. */
int gMeshesKey;
void MeshesListener(void *, void *, uint32_t, uint64_t) { PVPolyVrtsDrop(); }

void StepBufferClients(void) {
  if (!GlobalPortAttach("meshes", &gMeshesKey, MeshesListener))
    CkptRecover(KXe_OUTOFMEMORY);
}
/* The clients still registered (the two defaults among them) go. */
void StopBufferClients(void) {
  GlobalPortDetach("meshes", &gMeshesKey);
  PVVBClientsFree();
}

/* The global symmetry setting takes its start-up values. */
void StepSymmetry(void) { PVSymmetryStart(); }

struct StepRow {
  void (*start)(void);
  void (*stop)(void);
};

/* The start-up in order; a failed first start and the last stop undo it newest first. */
const StepRow kSteps[] = {
    {StepLog, NULL},
    {StepMesh, MeshShutdown},
    {StepEventLog, LogShutdown},
    {PVServerDefineObject, NULL}, /* the object type stays defined */
    {StepKinds, StopKinds},
    {PVServerTableStart, PVServerTableStop},
    {PVServerListenStart, PVServerListenStop},
    {StepSampleMeshes, StopSampleMeshes},
    {StepBufferCache, StopBufferCache},
    {StepPolyTypes, StopPolyTypes},
    {StepQueryScratch, StopQueryScratch},
    {StepBufferClients, StopBufferClients},
    {StepSymmetry, NULL},
    {StepAsideServer, StopAsideServer},
};
const int32_t kStepCount = (int32_t)(sizeof kSteps / sizeof kSteps[0]);

}  // namespace

/*
** PVEdgeWalkThreaded: takes (mesh, validated edge indices, mark mode,
** visitor, finish or null, two client words); 1 once every worker's share
** of the indices was visited and finish had every non-zero result; 0 when
** the walk is left to the caller's thread (one worker, no queue, or the
** work items taken by another walk).  Raises 0x80000002 (the items are
** given back).
*/
int32_t PVEdgeWalkThreaded(Mesh *mesh, MeshEdgeIndexTable *table, uint32_t mode,
                           MeshEdgeThreadFunc visitor, MeshEdgeFinishFunc finish, void *client1,
                           void *client2) {
  int32_t W = MeshWalkWorkers();
  if (W > (int32_t)kEdgeWalkItems)
    W = (int32_t)kEdgeWalkItems;
  int32_t idle = 0;
  if (W <= 1 || !gEdgeQueue || !gEdgeWalkBusy.compare_exchange_strong(idle, 1))
    return 0;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  CkptArm0(1, GiveEdgeItemsBack);
#ifndef NDEBUG
  MeshEdgeTable *edges = MeshEdgesValidate(mesh);
  uint32_t before = edges ? MeshNumEdges(mesh, edges) : 0;
#endif
  for (int32_t k = 0; k < W; k++) {
    EdgeWalkItem &w = gEdgeItems[k];
    w.mesh = mesh;
    w.table = table;
    w.k = (uint32_t)k;
    w.W = (uint32_t)W;
    w.mode = mode;
    w.visitor = visitor;
    w.finish = finish;
    w.client1 = client1;
    w.client2 = client2;
    w.results.count = 0;
    RWorkerAddWork(gEdgeQueue, &w);
  }
  RWorkerProcessWork(gEdgeQueue, W);
#ifndef NDEBUG
  if (edges && MeshNumEdges(mesh, edges) != before)
    DBLprintf(0, "PVMATH: an edge record was made during a threaded edge walk\n");
#endif
  CkptEnd();
  return 1;
}

/*
** PVMathStartup: () 1.  Counted; the first call runs the steps in one
** frame, each step's undo armed once it is done; a failure undoes them
** newest first, lowers the count again and passes to the caller's frame
** (0 when none takes it).
*/
int32_t PVMathStartup(void) {
  if (++gPV.starts != 1)
    return 1;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  CkptArm2PI(0, CkptAssignInt, &gPV.starts, 0);
  for (int32_t i = 0; i < kStepCount; i++) {
    kSteps[i].start();
    if (kSteps[i].stop)
      CkptArm0(0, kSteps[i].stop);
  }
  CkptEnd();
  return 1;
}

/* PVMathShutdown: the call that brings the count from 1 to 0 undoes the steps in reverse. */
void PVMathShutdown(void) {
  if (gPV.starts <= 0 || --gPV.starts != 0)
    return;
  for (int32_t i = kStepCount; i-- > 0;)
    if (kSteps[i].stop)
      kSteps[i].stop();
}
