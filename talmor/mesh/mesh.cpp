/*
** Meshes: the element lists (ownership, index lookup, deletion, replacement,
** compaction), edit batches and change events, and the constructors and
** destructors of meshes, points and polygons.
*/
#include <string.h>

#include <algorithm>
#include <atomic>

#include <brevik/btree.h>
#include <brevik/db.h>
#include <brevik/heap.h>

#include "mesh/meshint.h"
#include "talmor/ikxmesh.h"
#include "talmor/pvmath.h"

namespace {

/* Bumped whenever an element's deleted flag changes, in any mesh. */
std::atomic<uint64_t> gDeletionEpoch{1};

/* ---- The copy map ------------------------------------------------------------------- */

const uint32_t kCopyMapFirst = 64;    /* slots of a new map */
const uint32_t kCopyMapKept = 4096;   /* the most slots an emptied map keeps */

/* The first slot of key in a map of capacity slots (a power of two). */
uint32_t CopySlot(const void *key, uint32_t capacity) {
  uint64_t h = (uint64_t)(uintptr_t)key * UINT64_C(0x9E3779B97F4A7C15);
  return (uint32_t)(h >> 32) & (capacity - 1);
}

/* Stores copy under key (replacing an earlier copy); the map has a free slot. */
void CopyMapPut(MeshCopyMap *m, void *key, void *copy) {
  for (uint32_t i = CopySlot(key, m->capacity);; i = (i + 1) & (m->capacity - 1)) {
    if (m->slots[2 * i] == key) {
      m->slots[2 * i + 1] = copy;
      return;
    }
    if (!m->slots[2 * i]) {
      m->slots[2 * i] = key;
      m->slots[2 * i + 1] = copy;
      m->count++;
      return;
    }
  }
}

/* Doubles the map's slots (the first: kCopyMapFirst).  Out of memory raises
   with the map as it was. */
void CopyMapGrow(MeshCopyMap *m) {
  const uint32_t capacity = m->capacity ? 2 * m->capacity : kCopyMapFirst;
  void **old = m->slots;
  const uint32_t oldCapacity = m->capacity;
  m->slots = (void **)StdAlloc(2 * sizeof(void *) * (size_t)capacity);
  if (!m->slots) {
    m->slots = old;
    return;
  }
  m->capacity = capacity;
  m->count = 0;
  for (uint32_t i = 0; i < oldCapacity; i++)
    if (old[2 * i])
      CopyMapPut(m, old[2 * i], old[2 * i + 1]);
  if (old)
    FreeHeap(old, 2 * sizeof(void *) * (size_t)oldCapacity);
}

/* Releases the map's slots. */
void CopyMapRelease(MeshCopyMap *m) {
  if (m->slots)
    FreeHeap(m->slots, 2 * sizeof(void *) * (size_t)m->capacity);
  m->slots = NULL;
  m->capacity = m->count = 0;
}

/* Forgets every copy: a small map is cleared, a large one released. */
void CopyMapEmpty(MeshCopyMap *m) {
  if (!m->count)
    return;
  if (m->capacity > kCopyMapKept) {
    CopyMapRelease(m);
    return;
  }
  memset(m->slots, 0, 2 * sizeof(void *) * (size_t)m->capacity);
  m->count = 0;
}

const GUID kMeshListenerIID = {0x9373A003, 0xBEBC, 0x44D4,
                               {0xAD, 0xEB, 0x36, 0x86, 0x2F, 0x0A, 0xFC, 0x38}};

/* Exact-shape clean-ups (an armed function is called through its own type). */
void PointFreeArm(void *point) { BZFree(gMeshLib.pointZone, point); }
void PolygonFreeArm(void *polygon) { BZFree(gMeshLib.polygonZone, polygon); }
void VListFreeArm(void *polygon) {
  Polygon *p = (Polygon *)polygon;
  MeshFreeVList(p->vertices, p->vertexCount);
  p->vertices = NULL;
}
void PolygonTagsArm(void *polygon) { PTagDelete((Polygon *)polygon); }

/* Takes the element just appended to the mesh's own list back and destroys it. */
void TakeBackArm(void *mesh, void *element) {
  Mesh *m = (Mesh *)mesh;
  MeshElt *e = (MeshElt *)element;
  int32_t kind = (e->flags & MESH_ELT_POINT) ? 0 : (e->flags & MESH_ELT_POLYGON) ? 1 : 2;
  MeshEltList *list = &m->lists[kind];
  if (list->elements.count && list->elements.elements[list->elements.count - 1] == e)
    list->elements.count--;
  XConRemoveItem(list->group, e);
  MeshDestroyElement(kind, e);
}

MeshElt *Hdr(void *e) { return (MeshElt *)e; }

/*
** The mesh's own values in the "MESH" container (its meta-data entries
** among them) go under the meta-data lock: their slots are shared by all
** meshes, whose validations allocate from them on other threads.
*/
void ReleaseMeshValues(Mesh *mesh) {
  if (!mesh->meshGroup)
    return;
  MeshMetaLock(mesh);
  XConRemoveItem(mesh->meshGroup, mesh);
  MeshMetaUnlock(mesh);
}

/* The position of a replaced element's replacement, from the batch's pairs. */
struct SparePair {
  void *old;
  MeshElt *replacement;
  uint32_t position;
};

void SparesFreeArm(void *pairs, size_t size) { FreeHeap(pairs, size); }

bool ByOld(const SparePair &a, const SparePair &b) { return (uintptr_t)a.old < (uintptr_t)b.old; }

/* The replaced element e's pair found in the batch's spares themselves, for a
** walk without a table, at slot i: its replacement while that still lies
** ahead of the walk (whose slots there are as they were), else none. */
MeshElt *SpareReplacement(const MeshEltList *list, uint32_t n, const MeshElt *e, uint32_t i,
                          uint32_t *position) {
  for (uint32_t j = 0; 2 * j + 1 < list->spares.count; j++) {
    if (list->spares.elements[2 * j + 1] != e)
      continue;
    *position = (uint32_t)(uintptr_t)list->spares.elements[2 * j];
    return *position > i && *position < n ? Hdr(list->elements.elements[*position]) : NULL;
  }
  return NULL;
}

/* The compaction walk of one list (step 2 and 3 of the compaction).  Without
** pairs (no room for the table while a failure unwinds) each replaced element
** looks its pair up in the spares. */
__attribute__((noinline)) void CompactWalk(Mesh *mesh, int32_t kind, SparePair *pairs,
                                           uint32_t pairCount) {
  MeshEltList *list = &mesh->lists[kind];
  uint32_t n = list->elements.count;
  void **el = list->elements.elements;
  for (uint32_t j = 0; pairs && j < pairCount; j++) {
    pairs[j].position = (uint32_t)(uintptr_t)list->spares.elements[2 * j];
    pairs[j].old = list->spares.elements[2 * j + 1];
    pairs[j].replacement = pairs[j].position < n ? Hdr(el[pairs[j].position]) : NULL;
  }
  if (pairs)
    std::sort(pairs, pairs + pairCount, ByOld);
  MeshDeletionsChanged();
  uint32_t removed = 0;
  for (uint32_t i = 0; i < n; i++) {
    MeshElt *e = Hdr(el[i]);
    if (!(e->flags & MESH_ELT_DELETED)) {
      el[i - removed] = e;
      continue;
    }
    if (e->flags & MESH_ELT_REPLACED) {
      e->flags &= ~MESH_ELT_REPLACED;
      MeshElt *r = NULL;
      uint32_t p = 0;
      if (pairs) {
        SparePair key = {e, NULL, 0};
        SparePair *hit = std::lower_bound(pairs, pairs + pairCount, key, ByOld);
        if (hit != pairs + pairCount && hit->old == e)
          r = hit->replacement, p = hit->position;
      } else if (pairCount) {
        r = SpareReplacement(list, n, e, i, &p);
      }
      if (r) {
        r->flags &= ~MESH_ELT_SPARE;
        if (p > i && !(r->flags & MESH_ELT_DELETED)) {
          /* The replacement takes this slot; the old element is met again at p. */
          el[i - removed] = r;
          el[p] = e;
          continue;
        }
        /* A replacement deleted since, or one that lies behind the walk (a
        ** replaced replacement), keeps its own fate; the old element goes. */
      }
    }
    removed++;
    if (e->mesh == mesh)
      MeshDestroyElement(kind, e);
    else
      e->flags &= ~(MESH_ELT_DELETED | MESH_ELT_COPIED);
  }
  list->elements.count = n - removed;
  list->deletedCount = 0;
  list->spares.count = 0;
  if (kind == 0)
    mesh->pending |= MESH_CHG_POINTS;
  else if (kind == 1)
    mesh->pending |= MESH_CHG_POLYGONS;
  else
    MeshChainForgetPositions(mesh);
}

/* Each replaced element finds its own replacement through the batch's pairs. */
void CompactList(Mesh *mesh, int32_t kind) {
  MeshEltList *list = &mesh->lists[kind];
  uint32_t pairCount = list->spares.count / 2;
  if (!pairCount) {
    CompactWalk(mesh, kind, NULL, 0);
    return;
  }
  size_t pairBytes = (size_t)pairCount * sizeof(SparePair);
  SparePair *pairs = (SparePair *)StdAlloc(pairBytes);
  if (!pairs) { /* no room while a failure unwinds (a batch ended by a clean-up) */
    CompactWalk(mesh, kind, NULL, pairCount);
    return;
  }
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm2PS(1, SparesFreeArm, pairs, pairBytes);
  CompactWalk(mesh, kind, pairs, pairCount);
  CkptEnd();
}

void Compact(Mesh *mesh) {
  if ((mesh->lists[0].deletedCount || mesh->lists[1].deletedCount) &&
      (mesh->flags & MESH_OWNS_MAPS)) {
    MeshEltList *maps = &mesh->lists[2];
    for (uint32_t i = 0; i < maps->elements.count; i++) {
      VMap *map = (VMap *)maps->elements.elements[i];
      if (((map->hdr.flags & MESH_ELT_DELETED) && !mesh->lockCount) || map->hdr.mesh != mesh)
        continue;
      VMapPurge(map);
    }
  }
  for (int32_t k = 0; k < 3; k++)
    if (mesh->lists[k].deletedCount)
      CompactList(mesh, k);
}

/* The quiet rule: a quiet mesh drops events until one carries both 0x1 and 0x2. */
int32_t Awake(Mesh *mesh, uint32_t mask) {
  if (!(mesh->flags & MESH_QUIET))
    return 1;
  if ((mask & 0x3) != 0x3)
    return 0;
  mesh->flags &= ~MESH_QUIET;
  return 1;
}

/* MeshChangeEvent steps 4 to 6 for an edit event. */
void Dispatch(Mesh *mesh, uint32_t mask) {
  if (!(mesh->flags & (MESH_OWNS_POINTS | MESH_OWNS_POLYGONS)) && mesh->virtualMaps.count)
    mesh->delta |= mask & 0xE20;
  else
    mesh->delta |= mask;
  if (MeshUnwinding())
    return;
  if (!Awake(mesh, mask))
    return;
  if (mesh->root == mesh && mesh->instances.count > 1)
    for (uint32_t i = 1; i < mesh->instances.count; i++) {
      Mesh *inst = (Mesh *)mesh->instances.elements[i];
      if (!(inst->flags & MESH_LOCKING))
        MeshChangePropagate(inst, mask, 0);
    }
  MeshMetaProcessChanges(mask, mesh);
  MeshSendPorts(mesh, mask);
}

/* ---- Teardown ------------------------------------------------------------------- */

void DestroyOwnElements(Mesh *mesh) {
  for (int32_t k = 2; k >= 0; k--) {
    if (!(mesh->flags & (1u << k)))
      continue;
    MeshEltList *list = &mesh->lists[k];
    for (uint32_t i = 0; i < list->elements.count; i++) {
      MeshElt *e = Hdr(list->elements.elements[i]);
      if (!e) {
        DBLprintf(1, "#[fail] <%s>:%d %s %s\n", "mesh", 7139, "Elt_Destroy:",
                  "NULL element in mesh element list");
        continue;
      }
      if (e->mesh != mesh)
        continue;
      if (list->group)
        XConRemoveItem(list->group, e);
      MeshDestroyElement(k, e);
    }
    MeshListFree(list);
  }
}

void UnlinkFromList(Mesh *mesh) {
  MTEnterCS(gMeshLib.listLock);
  if (mesh->prev || gMeshLib.first == mesh) {
    if (mesh->prev)
      mesh->prev->next = mesh->next;
    else
      gMeshLib.first = mesh->next;
    if (mesh->next)
      mesh->next->prev = mesh->prev;
    else
      gMeshLib.last = mesh->prev;
  }
  mesh->next = mesh->prev = NULL;
  MTLeaveCS(gMeshLib.listLock);
}

/* Calls the release callback of each virtual map record of the mesh and frees the records. */
void FreeVirtualMaps(Mesh *mesh) {
  for (uint32_t i = 0; i < mesh->virtualMaps.count; i++) {
    VMap *v = (VMap *)mesh->virtualMaps.elements[i];
    if (v->u.virt.release)
      v->u.virt.release(v->u.virt.data);
    VMapNameRelease(v->name);
    FreeHeap(v, sizeof *v);
  }
  OrdFree(&mesh->virtualMaps);
}

/*
** Frees a mesh, also one that is only partly built (the clean-up of a
** failed construction).  A base mesh destroys its instances before its
** own elements: the instances' lists hold the base's records and read
** their owner fields while they free their own.
*/
void Teardown(Mesh *mesh) {
  MeshVBCacheMeshDelete(mesh);
  mesh->undoContext = NULL;
  if (mesh->batchDepth != MESH_BATCH_BUILDING) {
    mesh->batchDepth = 0;
    if (!MeshUnwinding() && !(mesh->flags & MESH_QUIET))
      MeshSendPorts(mesh, MESH_NOTE_DESTROY);
  }
  mesh->batchDepth = MESH_BATCH_BUILDING;
  if (!mesh->source)
    while (mesh->instances.count > 1)
      MeshDestroy((Mesh *)mesh->instances.elements[mesh->instances.count - 1]);
  DestroyOwnElements(mesh);
  MeshDefaultTagsFree(mesh);
  if (mesh->source) {
    Mesh *root = mesh->root;
    if (root->stroke == mesh)
      root->stroke = NULL;
    OrdRemoveElt(&root->instances, mesh);
    FreeVirtualMaps(mesh);
    if (mesh->flags & MESH_LOCKING) {
      Mesh *src = mesh->source;
      if (src->lockCount && --src->lockCount == 0 && src->batchDepth != MESH_BATCH_BUILDING &&
          !MeshUnwinding() && !(src->flags & MESH_QUIET))
        MeshSendPorts(src, MESH_NOTE_UNLOCKED);
    }
    ReleaseMeshValues(mesh);
    MeshChainForgetPositions(root);
  } else {
    FreeVirtualMaps(mesh); /* a base mesh's own virtual maps go with it too */
    OrdFree(&mesh->instances);
    ReleaseMeshValues(mesh);
    if (mesh->meshGroup)
      XConRemoveGroup(mesh->meshGroup, 0);
    for (int32_t k = 0; k < 3; k++)
      if (mesh->lists[k].group)
        XConRemoveGroup(mesh->lists[k].group, 0);
  }
  OrdFree(&mesh->deltaPolygons);
  OrdFree(&mesh->deltaPoints);
  CopyMapRelease(&mesh->copyMap);
  for (uint32_t i = 0; i < mesh->trackers.count; i++) {
    MeshTracker *t = (MeshTracker *)mesh->trackers.elements[i];
    if (t->mesh == mesh)
      t->mesh = NULL;
  }
  MeshTracker *own = mesh->tracker;
  mesh->tracker = NULL;
  if (own)
    MeshTrackerRelease(own);
  OrdFree(&mesh->trackers);
  if (mesh->port)
    PortDestroy(mesh->port);
  UnlinkFromList(mesh);
  FreeHeap(mesh, sizeof *mesh);
}

void TeardownArm(void *mesh) { Teardown((Mesh *)mesh); }

void LinkIntoList(Mesh *mesh) {
  MTEnterCS(gMeshLib.listLock);
  mesh->prev = gMeshLib.last;
  mesh->next = NULL;
  if (gMeshLib.last)
    gMeshLib.last->next = mesh;
  else
    gMeshLib.first = mesh;
  gMeshLib.last = mesh;
  MTLeaveCS(gMeshLib.listLock);
}

}  // namespace

/* ---- Shared steps ---------------------------------------------------------------- */

int32_t MeshUnwinding(void) { return CkptRecovering() != 0; }

void MeshDeletionsChanged(void) { gDeletionEpoch.fetch_add(1, std::memory_order_relaxed); }
uint64_t MeshDeletionEpoch(void) { return gDeletionEpoch.load(std::memory_order_relaxed); }

void MeshListFree(MeshEltList *list) {
  OrdFree(&list->elements);
  OrdFree(&list->spares);
  if (list->live)
    FreeHeap(list->live, sizeof(uint32_t) * list->liveCapacity);
  list->live = NULL;
  list->liveCapacity = list->liveCount = list->liveOf = 0;
}

/* The list's table of live positions, rebuilt when stale; null when it cannot be had. */
static const uint32_t *LiveTable(MeshEltList *list) {
  uint64_t epoch = gDeletionEpoch.load(std::memory_order_relaxed);
  uint32_t n = list->elements.count;
  if (list->live && list->liveEpoch == epoch && list->liveOf == n)
    return list->live;
  if (list->liveCapacity < n) {
    uint32_t *table = (uint32_t *)AllocHeap(sizeof(uint32_t) * n);
    if (!table)
      return NULL;
    if (list->live)
      FreeHeap(list->live, sizeof(uint32_t) * list->liveCapacity);
    list->live = table;
    list->liveCapacity = n;
  }
  uint32_t live = 0;
  for (uint32_t i = 0; i < n; i++)
    if (!(Hdr(list->elements.elements[i])->flags & MESH_ELT_DELETED))
      list->live[live++] = i;
  list->liveCount = live;
  list->liveOf = n;
  list->liveEpoch = epoch;
  return list->live;
}

void MeshSendPorts(Mesh *mesh, uint32_t mask) {
  if (mesh->port)
    PortNotify(mesh->port, mesh, mask, (uint64_t)(uintptr_t)mesh);
  if (gMeshLib.meshesPort)
    PortNotify(gMeshLib.meshesPort, (void *)kMeshesSource, mask, (uint64_t)(uintptr_t)mesh);
}

void MeshChainForgetPositions(Mesh *mesh) {
  Mesh *root = mesh->root;
  if (!root)
    return;
  for (uint32_t i = 0; i < root->instances.count; i++)
    ((Mesh *)root->instances.elements[i])->readablePositions = NULL;
  mesh->readablePositions = NULL;
  VMap *own = mesh->editablePositions;
  if (own && (own->hdr.flags & MESH_ELT_DELETED))
    mesh->editablePositions = NULL;
}

/* Opens a mesh's event port with the listener translator (creation and instances). */
void MeshOpenPort(Mesh *mesh) {
  mesh->port = PortCreateNamed(mesh, mesh, NULL, "mesh");
  PortAddTranslator(mesh->port, &kMeshListenerIID, MeshListenerTranslator);
}

/* Links a new mesh into the process-wide list, for its destruction to unlink. */
void MeshLinkNew(Mesh *mesh) { LinkIntoList(mesh); }

/* The clean-up of a mesh whose construction failed. */
void MeshTeardownArm(void *mesh) { TeardownArm(mesh); }

/* ---- Element lists ------------------------------------------------------------------ */

MeshEltList *MeshListInUse(Mesh *mesh, int32_t kind) {
  uint32_t bit = 1u << kind;
  for (Mesh *m = mesh; m; m = m->source)
    if (m->flags & bit)
      return &m->lists[kind];
  return &mesh->lists[kind];
}

MeshEltList *MeshOwnList(Mesh *mesh, int32_t kind) {
  uint32_t bit = 1u << kind;
  MeshEltList *own = &mesh->lists[kind];
  if (!(mesh->flags & bit)) {
    MeshEltList *inUse = MeshListInUse(mesh, kind);
    if (inUse != own)
      OrdCopy(&own->elements, &inUse->elements);
    mesh->flags |= bit;
  }
  return own;
}

/*
** MeshAddElement: room in the list is reserved first and the container
** item made second, so a failure (0x80000002) of either leaves nothing
** behind and the append itself cannot fail.
*/
void MeshAddElement(Mesh *mesh, int32_t kind, void *element) {
  MeshElt *e = Hdr(element);
  e->mesh = mesh;
  MeshEltList *list = MeshOwnList(mesh, kind);
  if (list->elements.count == list->elements.capacity)
    OrdIncrementMax(&list->elements, 1);
  XConAddItem(list->group, e);
  OrdAppend(&list->elements, e);
}

void MeshDestroyElement(int32_t kind, void *element) {
  if (kind == 0) {
    BZFree(gMeshLib.pointZone, element);
  } else if (kind == 1) {
    Polygon *p = (Polygon *)element;
    PTagDelete(p);
    MeshFreeVList(p->vertices, p->vertexCount);
    BZFree(gMeshLib.polygonZone, p);
  } else {
    VMapDestroyRecord((VMap *)element);
  }
}

/*
** MeshVrtByIndex, MeshPolByIndex: the element at an index of the list in
** use, or null.  With deleted elements pending, only live ones count
** (every one while the mesh is locked).  Raise nothing.
*/
static void *ByIndex(Mesh *mesh, int32_t kind, int32_t index) {
  if (!mesh || index < 0)
    return NULL;
  MeshEltList *list = MeshListInUse(mesh, kind);
  if (!list->deletedCount || mesh->lockCount)
    return (uint32_t)index < list->elements.count ? list->elements.elements[index] : NULL;
  const uint32_t *table = LiveTable(list);
  if (table)
    return (uint32_t)index < list->liveCount ? list->elements.elements[table[index]] : NULL;
  int32_t live = 0;
  for (uint32_t i = 0; i < list->elements.count; i++) {
    MeshElt *e = Hdr(list->elements.elements[i]);
    if (e->flags & MESH_ELT_DELETED)
      continue;
    if (live++ == index)
      return e;
  }
  return NULL;
}

Vertex *MeshVrtByIndex(Mesh *mesh, int32_t index) { return (Vertex *)ByIndex(mesh, 0, index); }
Polygon *MeshPolByIndex(Mesh *mesh, int32_t index) { return (Polygon *)ByIndex(mesh, 1, index); }

uint32_t MeshListCount(Mesh *mesh, int32_t kind) {
  return mesh && kind >= 0 && kind < 3 ? MeshListInUse(mesh, kind)->elements.count : 0;
}

uint32_t MeshListDeletedCount(Mesh *mesh, int32_t kind) {
  return mesh && kind >= 0 && kind < 3 ? MeshListInUse(mesh, kind)->deletedCount : 0;
}

void *MeshListElement(Mesh *mesh, int32_t kind, uint32_t position) {
  if (!mesh || kind < 0 || kind > 2)
    return NULL;
  MeshEltList *list = MeshListInUse(mesh, kind);
  return position < list->elements.count ? list->elements.elements[position] : NULL;
}

/*
** MeshDeleteElement: takes (mesh, kind, element); flags the element deleted
** inside a batch of its own.  Raises 0x80000002 when the list must be
** copied and memory runs out (nothing is flagged then).
*/
void MeshDeleteElement(Mesh *mesh, int32_t kind, void *element) {
  if (!mesh || !element || kind < 0 || kind > 2)
    return;
  MeshElt *e = Hdr(element);
  if (e->flags & MESH_ELT_DELETED)
    return;
  MeshEltList *list = MeshOwnList(mesh, kind);
  MeshBatchBegin(mesh);
  if (kind == 1)
    e->flags &= ~MESH_ELT_COPIED;
  e->flags |= MESH_ELT_DELETED;
  e->flags &= ~MESH_ELT_REPLACED;
  MeshDeletionsChanged();
  list->deletedCount++;
  if (e->mesh == mesh)
    XConRemoveItem(list->group, e);
  MeshBatchEnd(mesh);
}

/*
** MeshReplaceElement: takes (mesh, kind, old, new); new takes old's slot at
** the next compaction.  Room is reserved before anything changes, so a
** failure (0x80000002) leaves the mesh as it was.
*/
void MeshReplaceElement(Mesh *mesh, int32_t kind, void *old, void *newElement) {
  if (!mesh || !old || !newElement || kind < 0 || kind > 2)
    return;
  MeshElt *o = Hdr(old), *n = Hdr(newElement);
  MeshEltList *list = MeshOwnList(mesh, kind);
  OrdIncrementMax(&list->elements, 1);
  OrdIncrementMax(&list->spares, 2);
  n->mesh = mesh;
  XConAddItem(list->group, n);
  MeshBatchBegin(mesh);
  n->flags |= MESH_ELT_SPARE;
  o->flags |= MESH_ELT_DELETED | MESH_ELT_REPLACED;
  MeshDeletionsChanged();
  list->deletedCount++;
  if (o->mesh == mesh)
    XConRemoveItem(list->group, o);
  OrdAppend(&list->spares, (void *)(uintptr_t)list->elements.count);
  OrdAppend(&list->spares, o);
  OrdAppend(&list->elements, n);
  MeshBatchEnd(mesh);
}

void MeshClearElementFlags(Mesh *mesh, int32_t kind) {
  if (!mesh || kind < 0 || kind > 2)
    return;
  MeshEltList *list = &mesh->lists[kind];
  for (uint32_t i = 0; i < list->elements.count; i++)
    Hdr(list->elements.elements[i])->flags &= ~(MESH_ELT_DELETED | MESH_ELT_COPIED);
  MeshDeletionsChanged();
}

void *MeshCopyMapLookup(Mesh *mesh, void *element) {
  if (!mesh || !mesh->batchDepth || mesh->batchDepth == MESH_BATCH_BUILDING || !element)
    return NULL;
  const MeshCopyMap *m = &mesh->copyMap;
  if (!m->count)
    return NULL;
  for (uint32_t i = CopySlot(element, m->capacity);; i = (i + 1) & (m->capacity - 1)) {
    void *key = m->slots[2 * i];
    if (key == element)
      return m->slots[2 * i + 1];
    if (!key)
      return NULL;
  }
}

void MeshCopyMapSet(Mesh *mesh, void *element, void *copy) {
  if (!mesh || !mesh->batchDepth || mesh->batchDepth == MESH_BATCH_BUILDING || !element)
    return;
  MeshCopyMap *m = &mesh->copyMap;
  if (4 * ((uint64_t)m->count + 1) > 3 * (uint64_t)m->capacity)
    CopyMapGrow(m);
  if (m->count + 1 < m->capacity) /* else no room could be made: not recorded */
    CopyMapPut(m, element, copy);
}

/* ---- Batches and events ------------------------------------------------------------- */

void MeshBatchEndArm(void *mesh) { MeshBatchEnd((Mesh *)mesh); }

uint32_t MeshBatchBegin(Mesh *mesh) {
  if (!mesh)
    return 0;
  if (mesh->batchDepth == MESH_BATCH_BUILDING)
    return mesh->batchDepth;
  if (mesh->batchDepth++ == 0)
    mesh->pending = 0;
  return mesh->batchDepth;
}

void MeshBatchEnd(Mesh *mesh) {
  if (!mesh)
    return;
  if (mesh->batchDepth == MESH_BATCH_BUILDING) {
    MeshBatchFlush(mesh);
    return;
  }
  if (mesh->batchDepth == 0)
    return;
  if (--mesh->batchDepth == 0)
    MeshBatchFlush(mesh);
}

void MeshBatchFlush(Mesh *mesh) {
  Compact(mesh);
  uint32_t mask = mesh->pending;
  if (mask && mesh->batchDepth != MESH_BATCH_BUILDING) {
    mesh->pending = 0;
    Dispatch(mesh, mask);
  }
  CopyMapEmpty(&mesh->copyMap);
}

/*
** MeshChangeEvent: takes (mesh, mask).  A notification (0x100000) goes out
** at once; an edit event waits in an open batch unless it carries 0x8000.
** Raises nothing of its own (listeners may).
*/
void MeshChangeEvent(Mesh *mesh, MeshChangeMask mask) {
  if (!mesh || !mask || mesh->batchDepth == MESH_BATCH_BUILDING)
    return;
  if (mask & MESH_NOTE) {
    if (MeshUnwinding())
      return;
    if (!Awake(mesh, mask))
      return;
    MeshSendPorts(mesh, mask);
    return;
  }
  if (mesh->batchDepth && !(mask & MESH_CHG_NOW)) {
    mesh->pending |= mask;
    return;
  }
  Dispatch(mesh, mask);
}

void MeshChangePropagate(Mesh *instance, MeshChangeMask mask, int32_t recursive) {
  if (!instance || MeshUnwinding())
    return;
  if (!Awake(instance, mask))
    return;
  if (recursive)
    for (uint32_t i = 1; i < instance->instances.count; i++) {
      Mesh *m = (Mesh *)instance->instances.elements[i];
      if (!(m->flags & MESH_LOCKING))
        MeshChangePropagate(m, mask, 1);
    }
  if (!(mask & MESH_NOTE))
    MeshMetaProcessChanges(mask, instance);
  MeshSendPorts(instance, mask);
}

void *MeshPort(Mesh *mesh) { return mesh ? mesh->port : NULL; }

uint32_t MeshFlags(Mesh *mesh) { return mesh ? mesh->flags : 0; }

/* ---- Meshes ------------------------------------------------------------------------- */

/*
** MeshCreate: a new base mesh (steps of the mesh record's construction).
** Raises 0x80000002 into the caller's frame after taking everything back;
** null then.
*/
Mesh *MeshCreate(void) {
  Mesh *volatile made = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  Mesh *m = (Mesh *)StdAlloc(sizeof(Mesh));
  m->flags = MESH_OWNS_POINTS | MESH_OWNS_POLYGONS | MESH_OWNS_MAPS;
  m->batchDepth = MESH_BATCH_BUILDING;
  m->root = m;
  CkptArm1(0, TeardownArm, m);
  m->meshGroup = XConAddGroup(gMeshLib.containers[0], m);
  OrdAppend(&m->instances, m);
  for (int32_t k = 0; k < 3; k++)
    m->lists[k].group = XConAddGroup(gMeshLib.containers[k + 1], m);
  MeshOpenPort(m);
  OrdInit(&m->virtualMaps);
  XConAddItem(m->meshGroup, m);
  LinkIntoList(m);
  MeshDefaultTagsInit(m);
  OrdInit(&m->trackers);
  m->tracker = MeshTrackerCreate(m, NULL);
  PolyTypeMeshInitialize(m);
  MeshPositionMap(m, 1);
  m->batchDepth = 0;
  made = m;
  CkptEnd();
  return made;
}

/* MeshDestroy: takes a mesh or null; frees it as described in the header. */
void MeshDestroy(Mesh *mesh) {
  if (mesh)
    Teardown(mesh);
}

/* ---- Points and polygons ------------------------------------------------------------ */

Vertex **MeshAllocVList(uint32_t count) {
  if (count > 65535) {
    DBLprintf(1, "#[fail] <%s>:%d %s %s\n", "mesh", __LINE__, "MeshAllocVList:",
              "more than 65535 points");
    CkptRecover(KXe_BADARG);
    return NULL;
  }
  if (count > 4)
    return (Vertex **)StdAlloc(sizeof(Vertex *) * count);
  return (Vertex **)BZAlloc(gMeshLib.vlistZone[count ? count - 1 : 0]);
}

void MeshFreeVList(Vertex **list, uint32_t count) {
  if (!list)
    return;
  if (count > 4)
    FreeHeap(list, sizeof(Vertex *) * count);
  else
    BZFree(gMeshLib.vlistZone[count ? count - 1 : 0], list);
}

/*
** MeshNewVertex: takes (mesh, three doubles); the new point, or null with
** the failure (0x80000002) passed to the caller's frame and nothing left
** behind.
*/
Vertex *MeshNewVertex(Mesh *mesh, const double *position) {
  Vertex *volatile made = NULL;
  if (!mesh)
    return NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  VMap *map = MeshPositionMap(mesh, 1);
  Vertex *v = (Vertex *)BZAlloc(gMeshLib.pointZone);
  CkptArm1(0, PointFreeArm, v);
  v->hdr.flags = MESH_ELT_ALLOCATED | MESH_ELT_POINT;
  v->hdr.mesh = mesh;
  float f[3] = {0, 0, 0};
  if (position)
    f[0] = (float)position[0], f[1] = (float)position[1], f[2] = (float)position[2];
  VMapSet(map, v, f);
  CkptArm2(0, VMapEntryRemoveArm, map, v);
  MeshAddElement(mesh, 0, v);
  made = v;
  CkptEnd();
  return made;
}

void MeshVertexSet(Mesh *mesh, Vertex *vertex, const double *position) {
  if (!mesh || !vertex || !position)
    return;
  float f[3] = {(float)position[0], (float)position[1], (float)position[2]};
  VMapSet(MeshPositionMap(mesh, 1), vertex, f);
}

const float *MeshVertexPos(Mesh *mesh, Vertex *vertex, double *out) {
  const float *f = mesh && vertex ? MeshVertexPosV(mesh, vertex) : NULL;
  if (!f) {
    if (out)
      out[0] = out[1] = out[2] = 0.0;
    DBLprintf(1, "#[fail] <%s>:%d %s %s\n", "mesh", __LINE__, "MeshVertexPos:",
              "point without a position");
    return NULL;
  }
  if (out)
    out[0] = f[0], out[1] = f[1], out[2] = f[2];
  return f;
}

/*
** MeshNewEmptyPolygon: takes (mesh, type, count); the polygon, or null.
** Raises 0x80000003 for a null type or more than 65535 points (the count is
** a 16-bit field), 0x80000002 when memory runs out; nothing is left behind.
*/
Polygon *MeshNewEmptyPolygon(Mesh *mesh, PolyType *type, uint32_t count) {
  Polygon *volatile made = NULL;
  if (!mesh)
    return NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  if (!type || count > 65535) {
    DBLprintf(1, "#[fail] <%s>:%d %s %s\n", "mesh", __LINE__, "MeshNewPolygon:",
              type ? "more than 65535 points" : "no polygon type");
    CkptRecover(KXe_BADARG);
  }
  Polygon *p = (Polygon *)BZAlloc(gMeshLib.polygonZone);
  CkptArm1(0, PolygonFreeArm, p);
  p->hdr.flags = MESH_ELT_ALLOCATED | MESH_ELT_POLYGON;
  p->type = type;
  p->vertexCount = (uint16_t)count;
  p->vertices = MeshAllocVList(count);
  CkptArm1(0, VListFreeArm, p);
  MeshAddElement(mesh, 1, p);
  made = p;
  CkptEnd();
  return made;
}

/*
** MeshNewPolygon: takes (mesh, type, count, points, reversed); the new
** polygon with the mesh's default tags, or null.  Raises as
** MeshNewEmptyPolygon; a failure takes the polygon back.
*/
Polygon *MeshNewPolygon(Mesh *mesh, PolyType *type, uint32_t count, Vertex *const *vertices,
                        int32_t reversed) {
  Polygon *volatile made = NULL;
  if (!mesh)
    return NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  Polygon *p = MeshNewEmptyPolygon(mesh, type, count);
  CkptArm2(0, TakeBackArm, mesh, p);
  if (vertices) {
    if (reversed && count > 2) {
      if (type->flags & POLYTYPE_SURFACE) {
        p->vertices[0] = vertices[0];
        for (uint32_t i = 1; i < count; i++)
          p->vertices[i] = vertices[count - i];
      } else {
        for (uint32_t i = 0; i < count; i++)
          p->vertices[i] = vertices[count - 1 - i];
      }
    } else {
      memcpy(p->vertices, vertices, sizeof(Vertex *) * count);
    }
  }
  for (uint32_t i = 0; i < mesh->defaultTags.count; i++) {
    MeshDefTag *d = (MeshDefTag *)mesh->defaultTags.elements[i];
    PTagSet(p, d->type, d->text);
  }
  made = p;
  CkptEnd();
  return made;
}

/*
** MeshEditPolygon: takes (mesh, polygon); the polygon itself when the mesh
** owns it, else a copy (same type, points, tags and flags, link to the
** polygon) that replaces it in the mesh's list; the polygon gets 0x4000.
** Null on failure, which is passed to the caller's frame.
*/
Polygon *MeshEditPolygon(Mesh *mesh, Polygon *polygon) {
  Polygon *volatile made = NULL;
  if (!mesh || !polygon)
    return NULL;
  if (polygon->hdr.mesh == mesh)
    return polygon;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  Polygon *c = (Polygon *)BZAlloc(gMeshLib.polygonZone);
  CkptArm1(0, PolygonFreeArm, c);
  c->type = polygon->type;
  c->vertexCount = polygon->vertexCount;
  c->vertices = MeshAllocVList(polygon->vertexCount);
  CkptArm1(0, VListFreeArm, c);
  PTagDuplicate(c, polygon);
  CkptArm1(0, PolygonTagsArm, c);
  c->hdr.flags = polygon->hdr.flags;
  memcpy(c->vertices, polygon->vertices, sizeof(Vertex *) * polygon->vertexCount);
  c->hdr.link = polygon;
  MeshReplaceElement(mesh, 1, polygon, c);
  polygon->hdr.flags |= MESH_ELT_COPIED;
  made = c;
  CkptEnd();
  return made;
}

uint32_t MeshSetEditMode(Mesh *mesh, int32_t on) {
  if (!mesh)
    return 0;
  Mesh *m = mesh->source ? mesh->source : mesh;
  if (on)
    m->editMode++;
  else
    m->editMode--;
  return m->editMode;
}
