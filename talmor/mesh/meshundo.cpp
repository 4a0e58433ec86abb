/*
** Mesh undo records and the building blocks of merges: the record and its
** application (with the incremental update that fills the delta lists),
** the per-kind list merge, the polygon merge with its snapshot, the
** removed-polygon pass, the map merge with its value step, and the tracker
** replay step.
*/
#include <string.h>

#include <brevik/heap.h>
#include <brevik/undo.h>

#include "mesh/meshint.h"
#include "talmor/pvmath.h"

namespace {

void StepFreeArm(void *step, size_t size) { FreeHeap(step, size); }
void OrdFreeArm(void *ord) { OrdFree((Ord *)ord); }

MeshElt *Hdr(void *e) { return (MeshElt *)e; }

/* Frees the steps and the record itself (no virtual entry left). */
void FreeContents(MeshUndoRecord *r) {
  for (uint32_t i = 0; i < r->steps.count; i++) {
    MeshUndoStep *s = (MeshUndoStep *)r->steps.elements[i];
    if (s->free)
      s->free(s->data, r->state);
    FreeHeap(s, sizeof *s);
  }
  OrdFree(&r->steps);
  if (r->release && r->releaseData)
    r->release(r->releaseData);
  OrdFree(&r->queued);
  FreeHeap(r, sizeof *r);
}

/* ---- Incremental update ----------------------------------------------------------- */

void ClearDeltaMarks(Ord *list) {
  for (uint32_t i = 0; i < list->count; i++)
    Hdr(list->elements[i])->marks &= (uint16_t)~MESH_MARK_DELTA;
}

void StartIncremental(MeshUndoRecord *r) {
  Mesh *m = r->mesh;
  if (m->deltaMode == 2) {
    ClearDeltaMarks(&m->deltaPolygons);
    ClearDeltaMarks(&m->deltaPoints);
  } else {
    ClearDeltaMarks(&MeshListInUse(m, MESH_KIND_POLYGON)->elements);
    ClearDeltaMarks(&MeshListInUse(m, MESH_KIND_POINT)->elements);
  }
  ClearDeltaMarks(&MeshListInUse(m, MESH_KIND_MAP)->elements);
  for (uint32_t i = 0; i < r->queued.count; i++)
    Hdr(r->queued.elements[i])->marks |= MESH_MARK_DELTA;
  m->deltaPolygons.count = 0;
  m->deltaPoints.count = 0;
  m->deltaMode = 1;
  r->interconnect = MeshICValidate(m);
  MeshBatchBegin(m);
}

/* Completes the delta lists and closes the batch of the update. */
void FinishIncremental(MeshUndoRecord *r) {
  Mesh *m = r->mesh;
  if (m->deltaMode != 1)
    return;
  MeshDeltaExpand(m, r->interconnect);
  m->deltaMode = 2;
  r->interconnect = NULL;
  MeshBatchEnd(m);
}

void ApplyRecord(MeshUndoRecord *r) {
  Mesh *m = r->mesh;
  if (m->batchDepth != MESH_BATCH_BUILDING && !MeshUnwinding() && !(m->flags & MESH_QUIET))
    MeshSendPorts(m, MESH_NOTE_CHANGING);
  int32_t undo = r->state == MESH_UNDO_APPLIED;
  /* Undone, the record's virtual entry no longer stands for the mesh: it leaves the active list. */
  if (undo && r->virtualUndo &&
      UndoVirtualActive((int32_t)MESH_CODE('M', 'E', 'S', 'H'), m) == r->virtualUndo)
    UndoVirtualClear(r->virtualUndo);
  int32_t incremental = (r->changeBits & MESH_CHG_DELTA) != 0;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  if (incremental) {
    StartIncremental(r);
    CkptArm1(0, MeshBatchEndArm, m);
  }
  if (undo) {
    for (uint32_t i = r->steps.count; i-- > 0;) {
      MeshUndoStep *s = (MeshUndoStep *)r->steps.elements[i];
      s->apply(s->data, 1, r);
    }
  } else {
    for (uint32_t i = 0; i < r->steps.count; i++) {
      MeshUndoStep *s = (MeshUndoStep *)r->steps.elements[i];
      s->apply(s->data, 0, r);
    }
  }
  r->state = undo ? MESH_UNDO_UNDONE : MESH_UNDO_APPLIED;
  MeshChangeEvent(m, r->changeBits);
  if (incremental)
    FinishIncremental(r);
  CkptEnd();
}

}  // namespace

/* The start and the end of an incremental update of the record's mesh (interactive updates). */
void MeshUndoStartIncremental(MeshUndoRecord *record) { StartIncremental(record); }
void MeshUndoFinishIncremental(MeshUndoRecord *record) { FinishIncremental(record); }

/* ---- Records ------------------------------------------------------------------------ */

MeshUndoRecord *MeshUndoCreate(Mesh *mesh, uint32_t changeBits) {
  MeshUndoRecord *r = (MeshUndoRecord *)StdAlloc(sizeof *r);
  r->mesh = mesh;
  r->changeBits = changeBits;
  r->state = MESH_UNDO_NEW;
  return r;
}

/*
** MeshUndoAddStep: takes (record, apply, data, free); appends the step.
** Raises 0x80000002; data stays the caller's then.
*/
void MeshUndoAddStep(MeshUndoRecord *record, MeshUndoApplyFunc apply, void *data,
                     MeshUndoFreeFunc free) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  MeshUndoStep *s = (MeshUndoStep *)StdAlloc(sizeof *s);
  CkptArm2PS(0, StepFreeArm, s, sizeof *s);
  s->data = data;
  s->apply = apply;
  s->free = free;
  OrdAppend(&record->steps, s);
  CkptEnd();
}

/* MeshUndoAdd: the exported form of MeshUndoAddStep (see the header). */
KxResult MeshUndoAdd(MeshUndoRecord *record, MeshUndoApplyFunc apply, void *data,
                     MeshUndoFreeFunc free) {
  if (!record || !apply)
    return KXe_FAILED;
  MeshUndoAddStep(record, apply, data, free);
  return 0;
}

/*
** MeshUndoApply: the undo system's apply callback of a record.  The first
** application of a new record makes the merge's changes and leaves it
** applied; later calls undo and redo in turn.  Raises what the steps raise
** (0x80000002); an incremental update's batch is closed then.
*/
void MeshUndoApply(void *record, int32_t code, void *blockData) {
  (void)code;
  (void)blockData;
  ApplyRecord((MeshUndoRecord *)record);
}

/* MeshUndoFree: the undo system's free callback: MeshUndoDestroy. */
void MeshUndoFree(void *record, int32_t code) {
  (void)code;
  MeshUndoDestroy((MeshUndoRecord *)record);
}

/* The virtual entry's apply: the record is taken as new and applied. */
void MeshUndoVirtualApply(void *record) {
  MeshUndoRecord *r = (MeshUndoRecord *)record;
  r->state = MESH_UNDO_NEW;
  ApplyRecord(r);
}

/* The virtual entry's free (its last reference): frees the record. */
void MeshUndoVirtualFree(void *record) {
  MeshUndoRecord *r = (MeshUndoRecord *)record;
  r->virtualUndo = NULL;
  FreeContents(r);
}

/*
** MeshUndoDestroy: with a virtual entry, releases the record's reference of
** it (the entry's free frees the record at its last reference); else frees
** the steps with the record's state, calls release and frees the record.
*/
void MeshUndoDestroy(MeshUndoRecord *record) {
  if (!record)
    return;
  if (record->virtualUndo) {
    UndoVirtualDestroy(record->virtualUndo);
    return;
  }
  FreeContents(record);
}

/* ---- List steps ------------------------------------------------------------------------ */

namespace {

struct ListStep {
  UndoOrdReplacement *replacement;
  XConDocket *docket;
  Mesh *target;
  int32_t kind;
};

void ListStepApply(void *data, int32_t, MeshUndoRecord *) {
  ListStep *s = (ListStep *)data;
  if (s->replacement)
    UndoableOrdReplaceApply(s->replacement);
  if (s->docket)
    XConDocketApply(s->docket);
  MeshDeletionsChanged();
}

struct DestroyAdded {
  Mesh *target;
  int32_t kind;
};

void DestroyAddedItem(void *data, void *item) {
  DestroyAdded *d = (DestroyAdded *)data;
  if (Hdr(item)->mesh == d->target)
    MeshDestroyElement(d->kind, item);
}

/* Frees the step; what the docket would add next is out of the list for good. */
void ListStepFree(void *data, uint32_t) {
  ListStep *s = (ListStep *)data;
  if (s->docket) {
    DestroyAdded d = {s->target, s->kind};
    XConDocketEnumAdd(s->docket, DestroyAddedItem, &d);
    XConDocketDestroy(s->docket);
  }
  if (s->replacement)
    UndoableOrdReplaceDestroy(s->replacement);
  FreeHeap(s, sizeof *s);
}

void ListStepFreeArm(void *data) { ListStepFree(data, 0); }

/* ---- Polygon snapshots --------------------------------------------------------------- */

const uint16_t kLibraryBits = MESH_ELT_DELETED | MESH_ELT_COPIED | MESH_ELT_VIRTUAL |
                              MESH_ELT_ALLOCATED | MESH_ELT_MAP | MESH_ELT_POLYGON |
                              MESH_ELT_POINT | MESH_ELT_SPARE | MESH_ELT_REPLACED;

const uint16_t kSwapVertices = 1, kSwapFlags = 2, kSwapTags = 4, kSwapType = 8;

void SnapshotApply(void *data, int32_t, MeshUndoRecord *) {
  Polygon *s = (Polygon *)data;
  Polygon *o = (Polygon *)s->hdr.link;
  uint16_t mask = s->hdr.marks;
  if (mask & kSwapVertices) {
    Vertex **v = o->vertices;
    uint16_t n = o->vertexCount;
    o->vertices = s->vertices, o->vertexCount = s->vertexCount;
    s->vertices = v, s->vertexCount = n;
  }
  if (mask & kSwapTags) {
    PTag **t = o->tags;
    uint16_t n = o->tagCount;
    o->tags = s->tags, o->tagCount = s->tagCount;
    s->tags = t, s->tagCount = n;
  }
  if (mask & kSwapFlags) {
    uint16_t mine = (uint16_t)(o->hdr.flags & ~kLibraryBits);
    o->hdr.flags = (uint16_t)((o->hdr.flags & kLibraryBits) | (s->hdr.flags & ~kLibraryBits));
    s->hdr.flags = mine;
  }
  if (mask & kSwapType) {
    PolyType *t = o->type;
    o->type = s->type;
    s->type = t;
  }
}

void SnapshotFree(void *data, uint32_t) {
  Polygon *s = (Polygon *)data;
  PTagDelete(s);
  MeshFreeVList(s->vertices, s->vertexCount);
  BZFree(gMeshLib.polygonZone, s);
}

void SnapshotFreeArm(void *data) { SnapshotFree(data, 0); }

int32_t SameTags(const Polygon *a, const Polygon *b) {
  if (a->tagCount != b->tagCount)
    return 0;
  return a->tagCount == 0 || memcmp(a->tags, b->tags, sizeof(PTag *) * a->tagCount) == 0;
}

int32_t SameVertices(const Polygon *a, const Polygon *b) {
  if (a->vertexCount != b->vertexCount)
    return 0;
  return a->vertexCount == 0 ||
         memcmp(a->vertices, b->vertices, sizeof(Vertex *) * a->vertexCount) == 0;
}

/*
** The polygon merge: the instance's copy e of the target's polygon o.  The
** differing fields move from e into a snapshot whose application swaps
** them with o's.  Answers 1.
*/
int32_t MergePolygon(Polygon *e, Mesh *target, MeshUndoRecord *record,
                     MeshTrackerList *changes) {
  Polygon *o = (Polygon *)e->hdr.link;
  (void)target;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 1;
  }
  Polygon *s = (Polygon *)BZAlloc(gMeshLib.polygonZone);
  CkptArm1(0, SnapshotFreeArm, s);
  s->hdr.link = o;
  uint16_t mask = 0;
  uint32_t track = 0;
  if (!SameVertices(e, o)) {
    s->vertices = e->vertices, s->vertexCount = e->vertexCount;
    e->vertices = NULL, e->vertexCount = 0;
    mask |= kSwapVertices, track |= MESH_TRACK_VERTICES;
  }
  if (!SameTags(e, o)) {
    s->tags = e->tags, s->tagCount = e->tagCount;
    e->tags = NULL, e->tagCount = 0;
    mask |= kSwapTags, track |= MESH_TRACK_TAGS;
  }
  if ((e->hdr.flags & ~kLibraryBits) != (o->hdr.flags & ~kLibraryBits)) {
    s->hdr.flags = e->hdr.flags;
    mask |= kSwapFlags;
  }
  if (e->type != o->type) {
    s->type = e->type;
    mask |= kSwapType, track |= MESH_TRACK_TYPE;
  }
  s->hdr.marks = mask;
  if (track)
    MeshTrackerListAddElement(changes, o, MESH_KIND_POLYGON, track);
  MeshUndoAddStep(record, SnapshotApply, s, SnapshotFree);
  CkptEnd();
  return 1;
}

int32_t MergeElement(int32_t kind, void *e, Mesh *instance, Mesh *target,
                     MeshUndoRecord *record, MeshTrackerList *changes) {
  if (kind == MESH_KIND_POLYGON)
    return MergePolygon((Polygon *)e, target, record, changes);
  if (kind == MESH_KIND_MAP)
    return MeshMergeMap((VMap *)e, instance, target, record, changes);
  return 1;
}

/*
** Gives the target its own record for every copy whose original is not the
** target's (an original further up the chain), before any deleted flag is
** set: the copy then names the target's record as its original.
*/
void OwnOriginals(Mesh *instance, Mesh *target, int32_t kind) {
  MeshEltList *list = &instance->lists[kind];
  for (uint32_t j = 0; j < list->elements.count; j++) {
    MeshElt *e = Hdr(list->elements.elements[j]);
    if (e->mesh != instance || !e->link || Hdr(e->link)->mesh == target)
      continue;
    if (kind == MESH_KIND_POLYGON)
      e->link = MeshEditPolygon(target, (Polygon *)e->link);
    else if (kind == MESH_KIND_MAP)
      e->link = VMapEdit(target, (VMap *)e->link);
  }
}

}  // namespace

/*
** MeshMergeList: takes (instance, target, kind, record, change list); the
** number of target elements removed.  Raises 0x80000002 (the step is freed
** when it was not added yet).
*/
uint32_t MeshMergeList(Mesh *instance, Mesh *target, int32_t kind, MeshUndoRecord *record,
                       MeshTrackerList *changes) {
  if (!(instance->flags & (1u << kind)))
    return 0;
  volatile uint32_t removedCount = 0;
  Ord fresh;
  OrdInit(&fresh);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  CkptArm1(1, OrdFreeArm, &fresh);
  if (kind != MESH_KIND_POINT)
    OwnOriginals(instance, target, kind);
  MeshEltList *tlist = MeshOwnList(target, kind);
  MeshEltList *ilist = &instance->lists[kind];
  ListStep *step = (ListStep *)StdAlloc(sizeof *step);
  CkptArm1(0, ListStepFreeArm, step);
  step->target = target;
  step->kind = kind;
  step->docket = XConDocketCreate(tlist->group);
  OrdCopy(&fresh, &ilist->elements);
  for (uint32_t i = 0; i < tlist->elements.count; i++)
    Hdr(tlist->elements.elements[i])->flags |= MESH_ELT_DELETED;
  for (uint32_t i = 0; i < ilist->elements.count; i++)
    Hdr(ilist->elements.elements[i])->flags &= ~MESH_ELT_DELETED;
  MeshDeletionsChanged();
  /* Everything that can fail comes first; ownership moves only after. */
  uint32_t added = 0;
  for (uint32_t j = 0; j < ilist->elements.count; j++) {
    MeshElt *e = Hdr(ilist->elements.elements[j]);
    if (e->mesh != instance)
      continue;
    if (e->link) {
      MeshElt *original = Hdr(e->link);
      original->flags &= ~MESH_ELT_DELETED;
      fresh.elements[j] = original;
      if (!MergeElement(kind, e, instance, target, record, changes))
        record->changeBits &= ~(uint32_t)MESH_CHG_DELTA;
      continue;
    }
    XConDocketAddItem(step->docket, e);
    added++;
    if (kind != MESH_KIND_MAP)
      MeshTrackerListAddElement(changes, e, kind, MESH_TRACK_ADDED);
  }
  for (uint32_t i = 0; i < tlist->elements.count; i++) {
    MeshElt *e = Hdr(tlist->elements.elements[i]);
    if (!(e->flags & MESH_ELT_DELETED))
      continue;
    removedCount = removedCount + 1;
    if (e->mesh == target)
      XConDocketRemoveItem(step->docket, e);
    if (kind != MESH_KIND_MAP)
      MeshTrackerListAddElement(changes, e, kind, MESH_TRACK_REMOVED);
  }
  if (added || removedCount) {
    step->replacement = UndoableOrdReplaceCreate(&tlist->elements, &fresh);
    MeshUndoAddStep(record, ListStepApply, step, ListStepFree);
  } else {
    ListStepFree(step, 0);
  }
  for (uint32_t j = 0; j < ilist->elements.count; j++) {
    MeshElt *e = Hdr(ilist->elements.elements[j]);
    if (e->mesh != instance)
      continue;
    XConRemoveItem(ilist->group, e);
    if (e->link)
      MeshDestroyElement(kind, e);
    else
      e->mesh = target;
  }
  ilist->elements.count = 0;
  ilist->deletedCount = 0;
  ilist->spares.count = 0;
  CkptEnd();
  return removedCount;
}

/*
** MeshMergeRemovedPolygons: flags the target's polygons that the instance
** no longer has (the polygon types' removal callbacks hear of them; no type
** defines one yet).  The caller clears the flags again.
*/
void MeshMergeRemovedPolygons(Mesh *instance, Mesh *target, MeshTrackerList *changes) {
  (void)changes;
  if (!(instance->flags & MESH_OWNS_POLYGONS))
    return;
  MeshEltList *tlist = MeshOwnList(target, MESH_KIND_POLYGON);
  MeshEltList *ilist = &instance->lists[MESH_KIND_POLYGON];
  for (uint32_t i = 0; i < tlist->elements.count; i++)
    Hdr(tlist->elements.elements[i])->flags |= MESH_ELT_DELETED;
  for (uint32_t i = 0; i < ilist->elements.count; i++) {
    MeshElt *e = Hdr(ilist->elements.elements[i]);
    e->flags &= ~MESH_ELT_DELETED;
    if (e->link)
      Hdr(e->link)->flags &= ~MESH_ELT_DELETED;
  }
  MeshDeletionsChanged();
}

/* ---- Map value steps ----------------------------------------------------------------- */

namespace {

/* Direction 0 redoes, direction 1 undoes. */
struct MapStep {
  VMap *map;
  VMapEntry *values[2];
  VMapEntry *removed[2];
  uint32_t count[2];
  int32_t refresh;
};

void Push(VMapEntry **head, VMapEntry *e) {
  e->next = *head;
  *head = e;
}

/* A copy of a key (and its floats when values is not null) from the right pool. */
VMapEntry *CopyKey(VMap *map, void *a, void *b, const float *values) {
  VMapEntry *e;
  if (values) {
    e = (VMapEntry *)BZAlloc(map->type->valueZone);
    if (map->type->dimension > 0)
      memcpy(e->values, values, sizeof(float) * (size_t)map->type->dimension);
  } else {
    e = (VMapEntry *)BZAlloc(gMeshLib.removedZone);
  }
  e->key1 = a;
  e->key2 = b;
  return e;
}

void FreeChain(VMapEntry *e, BZ *zone) {
  while (e) {
    VMapEntry *next = e->next;
    BZFree(zone, e);
    e = next;
  }
}

void MapStepFree(void *data, uint32_t) {
  MapStep *s = (MapStep *)data;
  for (int32_t d = 0; d < 2; d++) {
    FreeChain(s->values[d], s->map->type->valueZone);
    FreeChain(s->removed[d], gMeshLib.removedZone);
  }
  FreeHeap(s, sizeof *s);
}

void MapStepFreeArm(void *data) { MapStepFree(data, 0); }

void WriteKey(VMap *map, VMapEntry *e) {
  if (!e->key2)
    VMapSet(map, (Vertex *)e->key1, e->values);
  else if (map->type->flags & VMAPT_EDGE)
    VMapESet(map, (Vertex *)e->key1, (Vertex *)e->key2, e->values);
  else
    VMapPSet(map, (Vertex *)e->key1, (Polygon *)e->key2, e->values);
}

void UnsetKey(VMap *map, VMapEntry *e) {
  if (!e->key2)
    VMapUnset(map, (Vertex *)e->key1);
  else if (map->type->flags & VMAPT_EDGE)
    VMapEUnset(map, (Vertex *)e->key1, (Vertex *)e->key2);
  else
    VMapPUnset(map, e->key1, e->key2);
}

void MapStepApply(void *data, int32_t direction, MeshUndoRecord *record) {
  MapStep *s = (MapStep *)data;
  int32_t d = direction ? 1 : 0;
  VMap *map = s->map;
  int32_t dim = map->type->dimension;
  if (d == 1 && s->refresh) {
    for (VMapEntry *e = s->values[0]; e; e = e->next) {
      const float *now = VMapPGet(map, (Vertex *)e->key1, (Polygon *)e->key2);
      if (now && dim > 0)
        memmove(e->values, now, sizeof(float) * (size_t)dim);
    }
    s->refresh = 0;
  }
  Mesh *mesh = record ? record->mesh : map->hdr.mesh;
  for (VMapEntry *e = s->values[d]; e; e = e->next) {
    WriteKey(map, e);
    if (mesh->deltaMode == 1)
      MeshDeltaQueuePoint(mesh, record ? record->interconnect : NULL, (Vertex *)e->key1);
  }
  for (VMapEntry *e = s->removed[d]; e; e = e->next) {
    UnsetKey(map, e);
    if (mesh->deltaMode == 1)
      MeshDeltaQueuePoint(mesh, record ? record->interconnect : NULL, (Vertex *)e->key1);
  }
}

/* The second key as the target names it: an instance's polygon copy becomes its original. */
void *TargetKey(Mesh *instance, void *key) {
  MeshElt *e = Hdr(key);
  if (e && (e->flags & MESH_ELT_POLYGON) && e->mesh == instance && e->link)
    return e->link;
  return key;
}

/* Takes every entry out of a table, keys renamed for the target, onto a chain. */
uint32_t DrainTable(Hash *table, Mesh *instance, VMapEntry **chain) {
  if (!table)
    return 0;
  uint32_t n = 0;
  for (uint32_t b = 0; b < table->bucketCount; b++) {
    VMapEntry *e = (VMapEntry *)table->buckets[b];
    table->buckets[b] = NULL;
    while (e) {
      VMapEntry *next = e->next;
      e->key2 = TargetKey(instance, e->key2);
      Push(chain, e);
      n++;
      e = next;
    }
  }
  table->entryCount = 0;
  OrdFree(&table->cache);
  return n;
}

int32_t Dead(const void *key) { return key && (Hdr((void *)key)->flags & MESH_ELT_DELETED); }

}  // namespace

/*
** MeshMergeMap: the merge of an instance layer M over a target map: M's
** values and removed keys move into a value step of the record (redo
** writes them, undo writes the target's old values back and removes the
** keys new in the target); the target's values of deleted elements go too.
** Answers 1 when the change fits an incremental update (no key added or
** removed, fewer values than half the target's points), else 0 (0x10 is
** added to the record's bits when keys were added or removed).  Raises
** 0x80000002.
*/
int32_t MeshMergeMap(VMap *layer, Mesh *instance, Mesh *target, MeshUndoRecord *record,
                     MeshTrackerList *changes) {
  if (layer->name && (layer->name->flags & 1))
    return 0;
  if ((layer->hdr.flags & MESH_ELT_VIRTUAL) || !layer->hdr.link)
    return 0;
  VMap *written = NULL;
  uint32_t moved = 0;
  int32_t anyRemoved = 0;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  VMap *t = VMapEdit(target, (VMap *)layer->hdr.link);
  written = t;
  MapStep *s = (MapStep *)StdAlloc(sizeof *s);
  s->map = t;
  s->refresh = 1;
  CkptArm1(0, MapStepFreeArm, s);
  uint32_t kindFlags = t->type->code == VMAP_OPOS ? 12u : 8u;
  moved = DrainTable(layer->u.stored.values, instance, &s->values[0]);
  DrainTable(layer->u.stored.removed, instance, &s->removed[0]);
  for (VMapEntry *e = s->values[0]; e; e = e->next) {
    const float *old = VMapPGet(t, (Vertex *)e->key1, (Polygon *)e->key2);
    Push(old ? &s->values[1] : &s->removed[1], CopyKey(t, e->key1, e->key2, old));
    MeshTrackerListAddElement(changes, e->key1, MESH_KIND_POINT, kindFlags);
  }
  for (VMapEntry *e = s->removed[0]; e; e = e->next) {
    const float *old = VMapPGet(t, (Vertex *)e->key1, (Polygon *)e->key2);
    if (old)
      Push(&s->values[1], CopyKey(t, e->key1, e->key2, old));
  }
  Hash *own = t->u.stored.values;
  for (uint32_t b = 0; own && b < own->bucketCount; b++)
    for (VMapEntry *e = (VMapEntry *)own->buckets[b]; e; e = e->next) {
      if (!Dead(e->key1) && !Dead(e->key2))
        continue;
      Push(&s->removed[0], CopyKey(t, e->key1, e->key2, NULL));
      Push(&s->values[1], CopyKey(t, e->key1, e->key2, e->values));
    }
  anyRemoved = s->removed[0] || s->removed[1];
  MeshUndoAddStep(record, MapStepApply, s, MapStepFree);
  CkptEnd();
  OrdAppend(&record->queued, written);
  if (!anyRemoved)
    return 2 * moved < MeshListCount(target, MESH_KIND_POINT) ? 1 : 0;
  record->changeBits |= MESH_CHG_EDIT10;
  return 0;
}

/* ---- Tracker replay steps ---------------------------------------------------------- */

namespace {

struct TrackerStep {
  MeshTracker *tracker;
  MeshTrackerList *changes;
  int32_t reversed;
};

void ReplayTable(MeshTracker *tracker, Hash *table, int32_t kind, int32_t reversed) {
  if (!table)
    return;
  for (uint32_t b = 0; b < table->bucketCount; b++)
    for (MeshTrackEntry *e = (MeshTrackEntry *)table->buckets[b]; e; e = e->next) {
      uint32_t f = e->flags;
      if (reversed)
        f = (f & ~3u) | ((f & 1u) << 1) | ((f & 2u) >> 1);
      MeshTrackerAddElement(tracker, e->element, kind, f);
    }
}

void TrackerStepApply(void *data, int32_t, MeshUndoRecord *) {
  TrackerStep *s = (TrackerStep *)data;
  if (!s->tracker || !s->changes)
    return;
  int32_t locked = MeshTrackerIsLocked(s->tracker);
  if (locked)
    MeshTrackerSetLocked(s->tracker, 0);
  ReplayTable(s->tracker, s->changes->points, MESH_KIND_POINT, s->reversed);
  ReplayTable(s->tracker, s->changes->polygons, MESH_KIND_POLYGON, s->reversed);
  MeshTrackerAddChange(s->tracker, s->changes->changes);
  if (locked)
    MeshTrackerSetLocked(s->tracker, 1);
  s->reversed = !s->reversed;
}

void TrackerStepFree(void *data, uint32_t) {
  TrackerStep *s = (TrackerStep *)data;
  MeshTrackerListRelease(s->changes);
  FreeHeap(s, sizeof *s);
}

void TrackerStepFreeArm(void *data) { TrackerStepFree(data, 0); }

}  // namespace

/* MeshUndoAddTrackerStep: takes (record, tracker, change list); raises 0x80000002. */
void MeshUndoAddTrackerStep(MeshUndoRecord *record, MeshTracker *tracker,
                            MeshTrackerList *changes) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  TrackerStep *s = (TrackerStep *)StdAlloc(sizeof *s);
  s->tracker = tracker;
  s->changes = MeshTrackerListAddRef(changes);
  CkptArm1(0, TrackerStepFreeArm, s);
  MeshUndoAddStep(record, TrackerStepApply, s, TrackerStepFree);
  CkptEnd();
}
