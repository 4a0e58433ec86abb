/*
** Tracker queries: the flags recorded for one element along a tracker
** chain, the fast walks over the recorded changes, and the edits an
** instance holds relative to its source, reported to a tracker object.
*/
#include <string.h>

#include <brevik/hash.h>
#include <brevik/heap.h>

#include "mesh/meshint.h"

namespace {

uint32_t FlagsIn(MeshTrackerList *list, int32_t kind, const void *element) {
  Hash *table = kind ? list->polygons : list->points;
  if (!table)
    return 0;
  for (MeshTrackEntry *e = (MeshTrackEntry *)HashLookupDB(table, HashPointerIndex(element)); e;
       e = e->next)
    if (e->element == element)
      return e->flags;
  return 0;
}

/* Visits one list's table; the first non-zero visitor result. */
int32_t WalkTable(MeshTracker *t, Hash *table, MeshTrackerVisitFunc visitor, void *data,
                  uint32_t mask) {
  if (!table)
    return 0;
  for (uint32_t b = 0; b < table->bucketCount; b++)
    for (MeshTrackEntry *e = (MeshTrackEntry *)table->buckets[b]; e; e = e->next) {
      if ((e->flags & MESH_TRACK_REMOVED) || !(e->flags & mask))
        continue;
      if (int32_t r = visitor(t, e->element, e->flags, data))
        return r;
    }
  return 0;
}

int32_t WalkFast(MeshTracker *tracker, int32_t kind, MeshTrackerVisitFunc visitor, void *data,
                 int32_t mask) {
  if (!tracker)
    return mask;
  if (!visitor)
    return 0;
  for (MeshTracker *t = tracker; t; t = t->parent) {
    if (t->current && WalkTable(t, kind ? t->current->polygons : t->current->points, visitor,
                                data, (uint32_t)mask))
      return 0;
    for (uint32_t i = 0; i < t->lists.count; i++) {
      MeshTrackerList *l = (MeshTrackerList *)t->lists.elements[i];
      if (WalkTable(t, kind ? l->polygons : l->points, visitor, data, (uint32_t)mask))
        return 0;
    }
  }
  return 0;
}

}  // namespace

/*
** MeshTrackerTestElement: takes (tracker, element); the edit flags recorded
** for a point or polygon in the tracker's lists and those of its parents;
** 0 for null or another element.
*/
uint32_t MeshTrackerTestElement(MeshTracker *tracker, void *element) {
  if (!tracker || !element)
    return 0;
  uint16_t f = ((MeshElt *)element)->flags;
  int32_t kind = (f & MESH_ELT_POINT) ? 0 : (f & MESH_ELT_POLYGON) ? 1 : -1;
  if (kind < 0)
    return 0;
  uint32_t bits = 0;
  for (MeshTracker *t = tracker; t; t = t->parent) {
    if (t->current)
      bits |= FlagsIn(t->current, kind, element);
    for (uint32_t i = 0; i < t->lists.count; i++)
      bits |= FlagsIn((MeshTrackerList *)t->lists.elements[i], kind, element);
  }
  return bits;
}

/*
** MeshTrackerEnumerateVrtsFast / MeshTrackerEnumeratePolsFast: take
** (tracker, visitor, data, mask); visitor(tracker, element, flags, data)
** for every entry along the chain whose flags share a bit with mask and
** lack 2 (an element may come once per list); a non-zero result stops the
** walk.  0; mask itself for a null tracker.
*/
int32_t MeshTrackerEnumerateVrtsFast(MeshTracker *tracker, MeshTrackerVisitFunc visitor,
                                     void *data, int32_t mask) {
  return WalkFast(tracker, 0, visitor, data, mask);
}

int32_t MeshTrackerEnumeratePolsFast(MeshTracker *tracker, MeshTrackerVisitFunc visitor,
                                     void *data, int32_t mask) {
  return WalkFast(tracker, 1, visitor, data, mask);
}

/* ---- Collected edits ---------------------------------------------------------------- */

namespace {

const int32_t kSlotPoint = 12, kSlotPolygon = 13, kSlotFilter = 15;

typedef KxResult (*ReportFunc)(XObject self, void *element, uint32_t kinds);
typedef KxResult (*FilterFunc)(XObject self, uint32_t *out);

struct Collect {
  XObject object;
  uint32_t filter;
  uint32_t bits;
};

void Report(Collect *c, int32_t kind, void *element, uint32_t kinds) {
  if (!kinds)
    return;
  XCOMMethod m = c->object->methods[kind ? kSlotPolygon : kSlotPoint];
  if (m)
    ((ReportFunc)m)(c->object, element, kinds);
}

/* A set of element addresses: chained entries {next, element}. */
struct SetEntry {
  SetEntry *next;
  void *element;
};

uint32_t HashAddress(const void *entry) {
  return HashPointerIndex(((const SetEntry *)entry)->element);
}

void SetFree(Hash *set) {
  if (!set)
    return;
  for (uint32_t b = 0; b < set->bucketCount; b++) {
    SetEntry *e = (SetEntry *)set->buckets[b];
    while (e) {
      SetEntry *next = e->next;
      FreeHeap(e, sizeof *e);
      e = next;
    }
    set->buckets[b] = NULL;
  }
  HashDestroy(set);
}

void SetFreeArm(void *set) { SetFree((Hash *)set); }
void EntryFreeArm(void *e, size_t size) { FreeHeap(e, size); }

void SetAdd(Hash *set, void *element) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  SetEntry *e = (SetEntry *)StdAlloc(sizeof *e);
  CkptArm2PS(0, EntryFreeArm, e, sizeof *e);
  e->element = element;
  HashAdd(set, e);
  CkptEnd();
}

int32_t SetHas(Hash *set, const void *element) {
  for (SetEntry *e = (SetEntry *)HashLookupDB(set, HashPointerIndex(element)); e; e = e->next)
    if (e->element == element)
      return 1;
  return 0;
}

int32_t SameArrays(const void *a, const void *b, uint32_t n) {
  return n == 0 || memcmp(a, b, sizeof(void *) * n) == 0;
}

/* Step 1 for one kind: removals, additions and changed polygons. */
void CollectList(Collect *c, Mesh *inst, int32_t kind) {
  MeshEltList *own = &inst->lists[kind];
  Hash *set = HashCreate(HashAddress);
  CkptArm1(1, SetFreeArm, set);
  uint32_t addedBit = kind ? MESH_CHG_POLYGONS : MESH_CHG_POINTS;
  uint32_t added = (c->filter & MESH_TRACK_ADDED) ? MESH_TRACK_ADDED : 0;
  for (uint32_t i = 0; i < own->elements.count; i++) {
    MeshElt *e = (MeshElt *)own->elements.elements[i];
    if (e->flags & MESH_ELT_DELETED) {
      c->bits |= addedBit;
      Report(c, kind, e, MESH_TRACK_REMOVED);
      continue;
    }
    SetAdd(set, e);
    if (e->link)
      SetAdd(set, e->link);
    if (e->mesh != inst)
      continue;
    int32_t spare = (e->flags & MESH_ELT_SPARE) != 0;
    uint32_t kinds = 0;
    if (!e->link || spare) {
      c->bits |= addedBit;
      kinds |= added;
    }
    if (kind == MESH_KIND_POLYGON && e->link) {
      Polygon *p = (Polygon *)e, *o = (Polygon *)e->link;
      if (p->type != o->type) {
        c->bits |= MESH_CHG_POLYTYPE;
        kinds |= c->filter & MESH_TRACK_TYPE;
      }
      if (p->tagCount != o->tagCount || !SameArrays(p->tags, o->tags, p->tagCount)) {
        c->bits |= MESH_CHG_EDIT4;
        kinds |= c->filter & MESH_TRACK_TAGS;
      }
      if (p->vertexCount != o->vertexCount ||
          !SameArrays(p->vertices, o->vertices, p->vertexCount)) {
        c->bits |= MESH_CHG_POLYGONS;
        kinds |= c->filter & MESH_TRACK_VERTICES;
      }
    }
    Report(c, kind, e, kinds);
  }
  /* Elements of the source that left the instance's list at a batch end. */
  MeshEltList *from = MeshListInUse(inst->source, kind);
  for (uint32_t i = 0; i < from->elements.count; i++) {
    MeshElt *e = (MeshElt *)from->elements.elements[i];
    if ((e->flags & MESH_ELT_DELETED) || SetHas(set, e))
      continue;
    c->bits |= addedBit;
    Report(c, kind, e, MESH_TRACK_REMOVED);
  }
}

uint32_t MapBit(uint32_t type) {
  if (type == VMAP_OPOS)
    return MESH_CHG_POSITIONS;
  if (type == VMAP_TXUV)
    return MESH_CHG_UVBOUND;
  if (type == VMAP_MORF || type == VMAP_SPOT)
    return 0x400;
  return 0x800;
}

/* Step 3: one table of a map; 1 when it held an entry. */
int32_t ScanTable(Collect *c, Hash *table, uint32_t kind, int32_t edge) {
  if (!table)
    return 0;
  int32_t any = 0;
  for (uint32_t b = 0; b < table->bucketCount; b++)
    for (VMapEntry *e = (VMapEntry *)table->buckets[b]; e; e = e->next) {
      any = 1;
      if (!(c->filter & kind))
        return 1;
      Report(c, 0, e->key1, kind);
      if (edge && e->key2)
        Report(c, 0, e->key2, kind);
    }
  return any;
}

void CollectMaps(Collect *c, Mesh *inst) {
  for (int32_t i = 0;; i++) {
    VMap *map = VMapByIndex(inst, 0, i);
    if (!map)
      break;
    if (map->hdr.mesh != inst || (map->hdr.flags & MESH_ELT_VIRTUAL))
      continue;
    if (!map->hdr.link)
      c->bits |= MESH_CHG_MAPLIST;
    uint32_t type = map->type->code;
    uint32_t bit = MapBit(type);
    uint32_t kind = type == VMAP_OPOS ? 4u : 8u;
    if ((c->bits & bit) && !(c->filter & kind))
      continue;
    int32_t edge = (map->type->flags & VMAPT_EDGE) != 0;
    int32_t any = ScanTable(c, map->u.stored.values, kind, edge);
    if (!any || (c->filter & kind))
      any |= ScanTable(c, map->u.stored.removed, kind, edge);
    if (any)
      c->bits |= bit;
  }
}

}  // namespace

/*
** MeshTrackerCollectMeshEdits: takes (instance, tracker object); reports
** the instance's edits relative to its source to the object's point (12)
** and polygon (13) slots as (object, element, kinds), within the object's
** filter (slot 15; 127 when it fails), and returns their change bits.  0
** for a null argument or a mesh without a source.  Raises 0x80000002.
*/
uint32_t MeshTrackerCollectMeshEdits(Mesh *instance, XObject trackerObject) {
  if (!instance || !instance->source || !trackerObject)
    return 0;
  Collect c = {trackerObject, 127, 0};
  XCOMMethod f = trackerObject->methods[kSlotFilter];
  uint32_t mask = 0;
  if (f && ((FilterFunc)f)(trackerObject, &mask) == 0)
    c.filter = mask;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  if (instance->flags & MESH_OWNS_POINTS)
    CollectList(&c, instance, MESH_KIND_POINT);
  if (instance->flags & MESH_OWNS_POLYGONS)
    CollectList(&c, instance, MESH_KIND_POLYGON);
  CollectMaps(&c, instance);
  CkptEnd();
  return c.bits;
}
