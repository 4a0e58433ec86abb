/*
** Vertex maps: value storage with the read rule along the instance chain,
** removed keys, virtual maps, the map records of a mesh, the type records
** (from the vertex feature registry's "surface" features), map creation and
** copy-on-write layers, the shared name records and the "vmaps" events.
*/
#include <string.h>

#include <brevik/db.h>
#include <brevik/dstring.h>
#include <brevik/heap.h>
#include <brevik/umath.h>
#include <brevik/undo.h>

#include "mesh/meshint.h"
#include "talmor/item.h"
#include "talmor/vertex.h"

namespace {

const char kVirtualRefused[] = "writing to a virtual map is not supported";

uint32_t EntryHash(const void *entry) {
  const VMapEntry *e = (const VMapEntry *)entry;
  return HashPointerIndex(e->key1) + HashPointerIndex(e->key2);
}

uint32_t KeyHash(const void *a, const void *b) {
  return HashPointerIndex(a) + HashPointerIndex(b);
}

int32_t IsEdge(const VMap *map) { return (map->type->flags & VMAPT_EDGE) != 0; }

/* The entry of a table for (a, b): exact, or either order in an edge map. */
VMapEntry *TableFind(Hash *table, int32_t edge, const void *a, const void *b) {
  if (!table)
    return NULL;
  for (VMapEntry *e = (VMapEntry *)HashLookupDB(table, KeyHash(a, b)); e; e = e->next) {
    if (e->key1 == a && e->key2 == b)
      return e;
    if (edge && e->key1 == b && e->key2 == a)
      return e;
  }
  return NULL;
}

/* A refused write to a virtual map: the failed-check line; the caller returns. */
int32_t RefuseVirtual(const VMap *map, const char *where) {
  if (!(map->hdr.flags & MESH_ELT_VIRTUAL))
    return 0;
  DBLprintf(1, "#[fail] <%s>:%d %s %s\n", "mesh", __LINE__, where, kVirtualRefused);
  return 1;
}

/* The read rule of one key along the map chain (no copied-from polygons). */
VMapEntry *ChainFind(VMap *map, const void *a, const void *b) {
  const MeshElt *pa = (const MeshElt *)a;
  for (VMap *m = map; m; m = (VMap *)m->hdr.link) {
    if (m->hdr.flags & MESH_ELT_VIRTUAL)
      return NULL;
    int32_t edge = IsEdge(m);
    VMapEntry *e = TableFind(m->u.stored.values, edge, a, b);
    if (e)
      return e;
    if (!m->hdr.link)
      return NULL;
    if (TableFind(m->u.stored.removed, edge, a, b))
      return NULL;
    if (pa && m->hdr.mesh == pa->mesh)
      return NULL;
  }
  return NULL;
}

/* The read rule with the polygon copies of a discontinuous key. */
VMapEntry *ReadRule(VMap *map, Vertex *p, void *q) {
  if (!q || IsEdge(map))
    return ChainFind(map, p, q);
  Polygon *poly = (Polygon *)q;
  for (;;) {
    VMapEntry *e = ChainFind(map, p, poly);
    if (e)
      return e;
    if (!p || poly->hdr.mesh == p->hdr.mesh)
      return NULL;
    poly = (Polygon *)poly->hdr.link;
    if (!poly)
      return NULL;
  }
}

/* An entry being added: its table and zone. */
struct EntryAdd {
  Hash *table;
  BZ *zone;
  VMapEntry *entry;
};

/* A failed add: the entry leaves the table (a failed growth keeps it linked), then the zone. */
void EntryDropArm(void *data) {
  EntryAdd *add = (EntryAdd *)data;
  HashRemove(add->table, add->entry);
  BZFree(add->zone, add->entry);
}

/* Adds an entry from a zone to a table; a failure takes it out and returns it to the zone. */
VMapEntry *AddEntry(Hash *table, BZ *zone, void *a, void *b) {
  VMapEntry *volatile made = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  VMapEntry *e = (VMapEntry *)BZAlloc(zone);
  EntryAdd add = {table, zone, e};
  CkptArm1(0, EntryDropArm, &add);
  e->key1 = a;
  e->key2 = b;
  HashAdd(table, e);
  made = e;
  CkptEnd();
  return made;
}

/* The own entry for (a, b), or a new one (second key redirected as the rule says). */
VMapEntry *GetOrCreate(VMap *map, void *a, void *b) {
  VMapEntry *e = TableFind(map->u.stored.values, IsEdge(map), a, b);
  if (e)
    return e;
  void *second = b;
  if (b && !IsEdge(map) && (((MeshElt *)b)->flags & MESH_ELT_POLYGON)) {
    Polygon *q = (Polygon *)b;
    Polygon *orig = (Polygon *)q->hdr.link;
    Mesh *mesh = map->hdr.mesh;
    if (orig && (orig->hdr.flags & MESH_ELT_COPIED) &&
        (mesh->flags & MESH_KIND_MASK) != MESH_KIND_PROCEDURAL)
      second = orig;
  }
  return AddEntry(map->u.stored.values, map->type->valueZone, a, second);
}

void WriteValues(VMap *map, VMapEntry *e, const float *values) {
  int32_t dim = map->type->dimension;
  if (dim > 0) {
    if (values)
      memmove(e->values, values, sizeof(float) * (size_t)dim);
    else
      memset(e->values, 0, sizeof(float) * (size_t)dim);
  }
}

void FreeTable(Hash *table, BZ *zone) {
  if (!table)
    return;
  for (uint32_t b = 0; b < table->bucketCount; b++) {
    VMapEntry *e = (VMapEntry *)table->buckets[b];
    while (e) {
      VMapEntry *next = e->next;
      BZFree(zone, e);
      e = next;
    }
    table->buckets[b] = NULL;
  }
  HashDestroy(table);
}

/* Removes the entries of a table for which drop(entry) holds; their records go back to the zone. */
template <typename Drop>
void TableRemoveIf(Hash *table, BZ *zone, Drop drop) {
  if (!table)
    return;
  for (uint32_t b = 0; b < table->bucketCount; b++) {
    VMapEntry **link = (VMapEntry **)&table->buckets[b];
    while (*link) {
      VMapEntry *e = *link;
      if (drop(e)) {
        *link = e->next;
        table->entryCount--;
        BZFree(zone, e);
      } else {
        link = &e->next;
      }
    }
  }
  OrdFree(&table->cache);
}

/* Drops the entries whose keys the compaction is about to remove. */
void PurgeTable(Hash *table, BZ *zone) {
  TableRemoveIf(table, zone, [](const VMapEntry *e) {
    const MeshElt *k1 = (const MeshElt *)e->key1, *k2 = (const MeshElt *)e->key2;
    return (k1 && (k1->flags & MESH_ELT_DELETED)) ||
           (k2 && (k2->flags & MESH_ELT_DELETED) && !(k2->flags & MESH_ELT_COPIED));
  });
}

void HashDestroyArm(void *table) { HashDestroy((Hash *)table); }
void HeapFreeMapArm(void *map, size_t size) { FreeHeap(map, size); }

/* ---- "vmaps" events --------------------------------------------------------------- */

struct VMapEventStep {
  VMapEventStep *self;
  VMap *map;
  uint32_t type;
  uint32_t code;
  char *name;
  void *scene;
};

void Announce(VMap *map, uint32_t type, uint32_t code, const char *name, void *scene) {
  if (!gMeshLib.vmapsPort)
    return;
  MeshVMapEvent ev = {map, type, name, scene};
  PortNotify(gMeshLib.vmapsPort, (void *)kVMapsSource, code, (uint64_t)(uintptr_t)&ev);
}

uint32_t Swapped(uint32_t code) {
  return code == VMAP_EV_CREATED ? VMAP_EV_DESTROYED
         : code == VMAP_EV_DESTROYED ? VMAP_EV_CREATED
                                     : code;
}

void EventStepApply(void *data, int32_t code, void *) {
  VMapEventStep *s = (VMapEventStep *)data;
  Announce(s->map, s->type, code ? s->code : Swapped(s->code), s->name, s->scene);
  UndoNewCode(code ? 0 : 1);
}

void EventStepFree(void *data, int32_t) {
  VMapEventStep *s = (VMapEventStep *)data;
  StringFree(s->name);
  FreeHeap(s, sizeof *s);
}

void EventStepFreeArm(void *data) { EventStepFree(data, 0); }

/* ---- Name records ------------------------------------------------------------------ */

}  // namespace

int32_t VMapIsVirtual(const VMap *map) { return map && (map->hdr.flags & MESH_ELT_VIRTUAL); }

/*
** VMapSendEvent: announces a map event on "vmaps"; queued as an undo step
** when the map's mesh records undo and the undo system records.  Raises
** 0x80000002 (the step and its copy are freed first).
*/
static void QueueStep(VMapEventStep *s);

static void QueueEvent(VMap *map, uint32_t code, const char *name, void *scene) {
  char *copy = StringCopy(name);
  VMapEventStep *s = (VMapEventStep *)AllocHeap(sizeof *s);
  if (!s) {
    StringFree(copy);
    CkptRecover(KXe_OUTOFMEMORY);
    return;
  }
  memset(s, 0, sizeof *s);
  s->map = map;
  s->type = map->type->code;
  s->code = code;
  s->scene = scene;
  s->name = copy;
  QueueStep(s);
}

/* Hands the step to the undo system; a refusal frees it (0x80000002 and the undo codes raise). */
static void QueueStep(VMapEventStep *s) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(0, EventStepFreeArm, s);
  UndoApplyPending(1, EventStepApply, s, EventStepFree);
  CkptEnd();
}

void VMapSendEvent(VMap *map, uint32_t code, const char *name) {
  Mesh *mesh = map->hdr.mesh;
  void *scene = MeshSceneContext(mesh);
  if ((mesh->flags & MESH_UNDOABLE) &&
      (UndoSysState() & UNDO_STATE_RECMASK) == UNDO_STATE_COMPLETE)
    QueueEvent(map, code, name, scene);
  else
    Announce(map, map->type->code, code, name, scene);
}

/* Name records are shared with evaluation threads: counted under the registry lock. */
VMapName *VMapNameAddRef(VMapName *name) {
  VMapName *volatile rec = name;
  if (!rec)
    return NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  MeshRegistryEnterArmed();
  rec->refs++;
  CkptEnd();
  return rec;
}

static int CompareNames(const void *a, const void *b) {
  const VMapName *x = (const VMapName *)a, *y = (const VMapName *)b;
  int c = strcmp(x->name, y->name);
  if (c)
    return c;
  return x->type < y->type ? -1 : x->type > y->type ? 1 : 0;
}

void VMapNameRelease(VMapName *name) {
  if (!name)
    return;
  volatile int32_t last = 0;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  MeshRegistryEnterArmed();
  if (name->refs && --name->refs == 0) {
    last = 1;
    int i = OrdSearch(&gMeshLib.names, name, CompareNames);
    if (i >= 0 && gMeshLib.names.elements[i] == name)
      OrdRemove(&gMeshLib.names, NULL, i);
    else
      OrdRemoveElt(&gMeshLib.names, name);
  }
  CkptEnd();
  if (last) {
    StringFree(name->name);
    FreeHeap(name, sizeof *name);
  }
}

/* ---- Type records ---------------------------------------------------------------------- */

/* The type record of a code, made from its surface feature; registry lock held. */
static VMapTypeRec *TypeRecordLocked(uint32_t code) {
  for (VMapTypeRec *r = gMeshLib.typeFirst; r; r = r->next)
    if (r->code == code)
      return r;
  const char *ident = VertexFeatureIdent(code, NULL);
  if (!ident || !VertexFeatureTestCategory(ident, "surface"))
    return NULL;
  int32_t dim = VertexFeatureDimension(ident);
  if (dim < 0)
    return NULL;
  VMapTypeRec *r = (VMapTypeRec *)StdAlloc(sizeof *r);
  CkptArm2PS(0, HeapFreeMapArm, r, sizeof *r);
  r->code = code;
  r->feature = ident;
  r->dimension = dim;
  r->flags = VertexFeatureFlags(ident);
  r->valueZone = BZCreateMT(VMAP_ENTRY_SIZE(dim));
  r->prev = gMeshLib.typeLast;
  if (gMeshLib.typeLast)
    gMeshLib.typeLast->next = r;
  else
    gMeshLib.typeFirst = r;
  gMeshLib.typeLast = r;
  return r;
}

/*
** VMapTypeRecord: the type record of a code, made on first use; null for a
** code with no surface feature.  Raises 0x80000002.
*/
VMapTypeRec *VMapTypeRecord(uint32_t code) {
  VMapTypeRec *volatile found = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  MeshRegistryEnterArmed();
  found = TypeRecordLocked(code);
  CkptEnd();
  return found;
}

void VMapFreeTypes(void) {
  VMapTypeRec *r = gMeshLib.typeFirst;
  while (r) {
    VMapTypeRec *next = r->next;
    BZDestroy(r->valueZone);
    FreeHeap(r, sizeof *r);
    r = next;
  }
  gMeshLib.typeFirst = gMeshLib.typeLast = NULL;
}

/*
** VMapTypeByName: takes a type name; the code of the surface type of that
** name, making its type record when the registry defines the feature but no
** record exists yet (a stored map name read in a fresh process).  0 when
** there is none.  Raises 0x80000002.
*/
uint32_t VMapTypeByName(const char *name) {
  volatile uint32_t code = 0;
  if (!name)
    return 0;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  MeshRegistryEnterArmed();
  for (VMapTypeRec *r = gMeshLib.typeFirst; r && !code; r = r->next)
    if (strcmp(r->feature, name) == 0)
      code = r->code;
  if (!code && VertexFeatureTestCategory(name, "surface")) {
    uint32_t c = VertexFeatureType(name);
    const char *ident = c ? VertexFeatureIdent(c, NULL) : NULL;
    if (ident && strcmp(ident, name) == 0 && TypeRecordLocked(c))
      code = c;
  }
  CkptEnd();
  return code;
}

/* ---- Storage ---------------------------------------------------------------------------- */

void VMapSet(VMap *map, Vertex *vertex, const float *values) {
  if (!map || !vertex || RefuseVirtual(map, "VMapSet:"))
    return;
  WriteValues(map, GetOrCreate(map, vertex, NULL), values);
}

/* VMapOwnValues: the floats of the map's own continuous entry of the point, made when missing. */
float *VMapOwnValues(VMap *map, Vertex *vertex) { return GetOrCreate(map, vertex, NULL)->values; }

void VMapESet(VMap *map, Vertex *a, Vertex *b, const float *values) {
  if (!map || !a || RefuseVirtual(map, "VMapESet:"))
    return;
  WriteValues(map, GetOrCreate(map, a, a == b ? NULL : b), values);
}

void VMapPSet(VMap *map, Vertex *vertex, Polygon *polygon, const float *values) {
  if (!map || !vertex || RefuseVirtual(map, "VMapPSet:"))
    return;
  WriteValues(map, GetOrCreate(map, vertex, polygon), values);
}

/*
** VMapPUnset: takes (map, a, b); removes the map's own value for the key
** and, when a parent still gives one, records the key as removed.  Raises
** 0x80000002 (the removed key goes back to its pool).
*/
void VMapPUnset(VMap *map, void *a, void *b) {
  if (!map || !a || RefuseVirtual(map, "VMapPUnset:"))
    return;
  VMapEntry *e = TableFind(map->u.stored.values, IsEdge(map), a, b);
  if (e) {
    HashRemove(map->u.stored.values, e);
    BZFree(map->type->valueZone, e);
  }
  if (map->hdr.link && map->u.stored.removed &&
      !TableFind(map->u.stored.removed, IsEdge(map), a, b) && ReadRule(map, (Vertex *)a, b))
    AddEntry(map->u.stored.removed, gMeshLib.removedZone, a, b);
}

void VMapUnset(VMap *map, Vertex *vertex) { VMapPUnset(map, vertex, NULL); }
void VMapEUnset(VMap *map, Vertex *a, Vertex *b) { VMapPUnset(map, a, b); }

const float *VMapPGet(VMap *map, Vertex *vertex, Polygon *polygon) {
  if (!map)
    return NULL;
  if (map->hdr.flags & MESH_ELT_VIRTUAL)
    return map->u.virt.evaluate ? map->u.virt.evaluate(map->u.virt.data, vertex, polygon) : NULL;
  VMapEntry *e = ReadRule(map, vertex, polygon);
  return e ? e->values : NULL;
}

/* ---- Lookups ------------------------------------------------------------------------------ */

namespace {

inline const float *Values(const VMapEntry *e) { return e ? e->values : NULL; }

inline const float *Evaluate(const VMap *map, void *a, void *b) {
  return map->u.virt.evaluate ? map->u.virt.evaluate(map->u.virt.data, a, b) : NULL;
}

/* A stored layer whose type may hold corner values, with a value table. */
inline int32_t HoldsCorners(const VMap *map) {
  return map && !(map->hdr.flags & MESH_ELT_VIRTUAL) &&
         !(map->type->flags & (VMAPT_POINTONLY | VMAPT_EDGE)) && map->u.stored.values;
}

}  // namespace

/* VMapGet: the continuous value of the point, or null. */
const float *VMapGet(VMap *map, Vertex *vertex) {
  if (!map || !vertex)
    return NULL;
  if (map->hdr.flags & MESH_ELT_VIRTUAL)
    return Evaluate(map, vertex, NULL);
  return Values(ChainFind(map, vertex, NULL));
}

/* VMapEGet: the value of the key (a, b) with no fallback to a's continuous value, or null. */
const float *VMapEGet(VMap *map, Vertex *a, void *b) {
  if (!map || !a)
    return NULL;
  if (map->hdr.flags & MESH_ELT_VIRTUAL) {
    const float *v = Evaluate(map, a, b);
    return v || !b ? v : Evaluate(map, b, a);
  }
  return Values(ReadRule(map, a, b));
}

/*
** VMapEval: the point's value seen from the polygon's corner: the corner
** value, else (not in an edge map) the continuous value; null when none.
*/
const float *VMapEval(VMap *map, Vertex *vertex, void *polygon) {
  if (!map || !vertex)
    return NULL;
  if (map->hdr.flags & MESH_ELT_VIRTUAL) {
    const float *v = Evaluate(map, vertex, polygon);
    return v || !polygon || IsEdge(map) ? v : Evaluate(map, vertex, NULL);
  }
  VMapEntry *e = ReadRule(map, vertex, polygon);
  if (!e && polygon && !IsEdge(map))
    e = ChainFind(map, vertex, NULL);
  return Values(e);
}

const float *VMapEdgeEval(VMap *map, Vertex *a, Vertex *b) {
  const float *v = VMapEGet(map, a, b);
  return v ? v : VMapEGet(map, b, a);
}

/* VMapTestPolygon: 1 when every corner of the polygon has a value (also for none), else 0. */
int32_t VMapTestPolygon(VMap *map, Polygon *polygon) {
  if (!map || !polygon)
    return 0;
  for (uint32_t i = 0; i < polygon->vertexCount; i++)
    if (!VMapEval(map, polygon->vertices[i], polygon))
      return 0;
  return 1;
}

/*
** VMapTraverse: visitor(data, first, second) for each key stored in each
** layer from the map down its parents, skipping keys that a layer above
** the storing one unset; the first non-zero result, else 0.  A virtual map
** has no keys (0).
*/
int32_t VMapTraverse(VMap *map, VMapTraverseFunc visitor, void *data) {
  if (!map || !visitor || (map->hdr.flags & MESH_ELT_VIRTUAL))
    return 0;
  for (VMap *layer = map; layer && !(layer->hdr.flags & MESH_ELT_VIRTUAL);
       layer = (VMap *)layer->hdr.link) {
    Hash *values = layer->u.stored.values;
    if (!values)
      continue;
    for (uint32_t b = 0; b < values->bucketCount; b++)
      for (VMapEntry *e = (VMapEntry *)values->buckets[b]; e; e = e->next) {
        int32_t unset = 0;
        for (VMap *above = map; above != layer && !unset; above = (VMap *)above->hdr.link)
          unset = TableFind(above->u.stored.removed, IsEdge(above), e->key1, e->key2) != NULL;
        if (unset)
          continue;
        if (int32_t r = visitor(data, e->key1, e->key2))
          return r;
      }
  }
  return 0;
}

/* VMapNumDiscos: the point's corner values stored in this layer (0 for point-only and edge types). */
uint32_t VMapNumDiscos(VMap *map, Vertex *vertex) {
  if (!vertex || !HoldsCorners(map))
    return 0;
  uint32_t n = 0;
  Hash *values = map->u.stored.values;
  for (uint32_t b = 0; b < values->bucketCount; b++)
    for (VMapEntry *e = (VMapEntry *)values->buckets[b]; e; e = e->next)
      n += e->key1 == vertex && e->key2;
  return n;
}

/* VMapUnsetDiscos: drops the point's corner values of this layer; the removed keys stay. */
void VMapUnsetDiscos(VMap *map, Vertex *vertex) {
  if (!vertex || !HoldsCorners(map))
    return;
  TableRemoveIf(map->u.stored.values, map->type->valueZone,
                [vertex](const VMapEntry *e) { return e->key1 == vertex && e->key2; });
}

int32_t VMapDimension(VMap *map) { return map ? map->type->dimension : 0; }
uint32_t VMapType(VMap *map) { return map ? map->type->code : 0; }

const char *VMapPublicName(VMap *map) {
  if (!map)
    return "(- null vmap -)";
  return map->name ? map->name->name : NULL;
}

void VMapEntryRemoveArm(void *map, void *vertex) {
  VMap *m = (VMap *)map;
  VMapEntry *e = TableFind(m->u.stored.values, IsEdge(m), vertex, NULL);
  if (e) {
    HashRemove(m->u.stored.values, e);
    BZFree(m->type->valueZone, e);
  }
}

void VMapPurge(VMap *map) {
  if (!map || (map->hdr.flags & MESH_ELT_VIRTUAL))
    return;
  PurgeTable(map->u.stored.values, map->type->valueZone);
  PurgeTable(map->u.stored.removed, gMeshLib.removedZone);
}

void VMapDestroyRecord(VMap *map) {
  if (!(map->hdr.flags & MESH_ELT_VIRTUAL)) {
    FreeTable(map->u.stored.values, map->type->valueZone);
    FreeTable(map->u.stored.removed, gMeshLib.removedZone);
  }
  Mesh *mesh = map->hdr.mesh;
  if (mesh && mesh->editablePositions == map)
    mesh->editablePositions = NULL;
  if (mesh && mesh->readablePositions == map)
    mesh->readablePositions = NULL;
  VMapNameRelease(map->name);
  FreeHeap(map, sizeof *map);
}

/* ---- Map records of a mesh -------------------------------------------------------------- */

/*
** VMapNewRecord: takes (mesh, type code, parent or null); a new map of the
** mesh.  A layer over a parent flags the parent deleted in the mesh's list
** and shares its name, announcing nothing; a new map sends 0x8 and the
** "vmaps" creation event.  Null (a failed-check line) for a code without a
** type or a virtual parent; raises 0x80000002 with nothing left behind.
*/
VMap *VMapNewRecord(Mesh *mesh, uint32_t type, VMap *parent) {
  VMap *volatile made = NULL;
  if (!mesh)
    return NULL;
  if (parent && (parent->hdr.flags & MESH_ELT_VIRTUAL)) {
    RefuseVirtual(parent, "VMapNewRecord:");
    return NULL;
  }
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  VMapTypeRec *rec = parent ? parent->type : VMapTypeRecord(type);
  if (!rec) {
    DBLprintf(1, "#[fail] <%s>:%d %s %s\n", "mesh", __LINE__, "VMapNewRecord:",
              "no vertex-map type of that code");
    CkptEnd();
    return NULL;
  }
  VMap *m = (VMap *)StdAlloc(sizeof *m);
  CkptArm2PS(0, HeapFreeMapArm, m, sizeof *m);
  m->type = rec;
  m->hdr.flags = MESH_ELT_MAP;
  m->u.stored.values = HashCreate(EntryHash);
  CkptArm1(0, HashDestroyArm, m->u.stored.values);
  if (parent) {
    m->hdr.link = parent;
    m->u.stored.removed = HashCreate(EntryHash);
    CkptArm1(0, HashDestroyArm, m->u.stored.removed);
  }
  MeshAddElement(mesh, MESH_KIND_MAP, m);
  made = m;
  CkptEnd();
  if (parent) {
    m->name = VMapNameAddRef(parent->name);
    MeshDeleteElement(mesh, MESH_KIND_MAP, parent);
  } else {
    MeshChangeEvent(mesh, MESH_CHG_MAPLIST);
    VMapSendEvent(m, VMAP_EV_CREATED, NULL);
  }
  MeshChainForgetPositions(mesh);
  return made;
}

void MeshOwnMaps(Mesh *mesh, int32_t all, int32_t some) {
  if (!mesh || (!all && !some))
    return;
  MeshEltList *list = MeshListInUse(mesh, MESH_KIND_MAP);
  for (int32_t i = (int32_t)list->elements.count - 1; i >= 0; i--) {
    list = MeshListInUse(mesh, MESH_KIND_MAP);
    if ((uint32_t)i >= list->elements.count)
      continue;
    VMap *map = (VMap *)list->elements.elements[i];
    if (map->hdr.mesh == mesh || (map->hdr.flags & MESH_ELT_DELETED))
      continue;
    if (all || !(map->type->flags & VMAPT_POINTONLY))
      VMapNewRecord(mesh, map->type->code, map);
  }
}

/* ---- Creation and layers ------------------------------------------------------------------ */

static int32_t Listed(Mesh *mesh, VMap *map) {
  return !(map->hdr.flags & MESH_ELT_DELETED) || mesh->lockCount;
}

/* The mesh's existing layer over a map of another mesh, or null. */
static VMap *FindLayer(Mesh *mesh, VMap *map) {
  MeshEltList *list = MeshListInUse(mesh, MESH_KIND_MAP);
  for (uint32_t i = 0; i < list->elements.count; i++) {
    VMap *m = (VMap *)list->elements.elements[i];
    if (m->hdr.link == map && m->hdr.mesh == mesh && Listed(mesh, m))
      return m;
  }
  return NULL;
}

/*
** VMapEdit: takes (mesh, map); the map when the mesh owns it, the mesh's
** layer over it when it has one, else a new layer.  Raises as VMapNewRecord.
*/
VMap *VMapEdit(Mesh *mesh, VMap *map) {
  if (!mesh || !map)
    return NULL;
  if (map->hdr.mesh == mesh)
    return map;
  VMap *layer = FindLayer(mesh, map);
  return layer ? layer : VMapNewRecord(mesh, map->type->code, map);
}

/*
** VMapCreate: takes (mesh, type code); for a single-map type the map the
** mesh sees (its own or a layer over the source's), else a new map.  A code
** without a type gives null and a failed-check line.  Raises 0x80000002.
*/
VMap *VMapCreate(Mesh *mesh, uint32_t type) {
  if (!mesh)
    return NULL;
  VMapTypeRec *rec = VMapTypeRecord(type);
  if (!rec) {
    DBLprintf(1, "#[fail] <%s>:%d %s %s\n", "mesh", __LINE__, "VMapCreate:",
              "no vertex-map type of that code");
    return NULL;
  }
  if (rec->flags & VMAPT_SINGLE) {
    MeshEltList *list = MeshListInUse(mesh, MESH_KIND_MAP);
    for (uint32_t i = 0; i < list->elements.count; i++) {
      VMap *m = (VMap *)list->elements.elements[i];
      if (m->type != rec || !Listed(mesh, m))
        continue;
      return m->hdr.mesh == mesh ? m : VMapEdit(mesh, m);
    }
  }
  return VMapNewRecord(mesh, type, NULL);
}

VMap *VMapByIndex(Mesh *mesh, uint32_t type, int32_t index) {
  if (!mesh || index < 0)
    return NULL;
  MeshEltList *list = MeshListInUse(mesh, MESH_KIND_MAP);
  int32_t n = 0;
  for (uint32_t i = 0; i < list->elements.count; i++) {
    VMap *m = (VMap *)list->elements.elements[i];
    if (!Listed(mesh, m) || (m->name && (m->name->flags & 1)) || (type && m->type->code != type))
      continue;
    if (n++ != index)
      continue;
    for (uint32_t j = 0; j < mesh->virtualMaps.count; j++) {
      VMap *v = (VMap *)mesh->virtualMaps.elements[j];
      if (v->hdr.link == m)
        return v;
    }
    return m;
  }
  return NULL;
}

/* ---- Virtual maps ---------------------------------------------------------------------------- */

/*
** VMapVirtualizeF: takes (mesh, map or null, evaluate, release, data); the
** new virtual record, appended to the mesh's virtual maps.  The chain's
** cached position maps are forgotten and the mesh's delta becomes 0x20.
** Raises 0x80000002 (nothing is kept; release is not called then).
*/
static VMap *Virtualize(Mesh *mesh, VMap *map, VMapEvaluateFunc evaluate,
                        VMapReleaseFunc release, void *data);

VMap *VMapVirtualizeF(Mesh *mesh, VMap *map, VMapEvaluateFunc evaluate, VMapReleaseFunc release,
                      void *data) {
  if (!mesh)
    return NULL;
  VMap *under = map ? map : MeshPositionMap(mesh, 0);
  while (under && (under->hdr.flags & MESH_ELT_VIRTUAL))
    under = (VMap *)under->hdr.link;
  if (!under)
    return NULL;
  return Virtualize(mesh, under, evaluate, release, data);
}

static VMap *Virtualize(Mesh *mesh, VMap *map, VMapEvaluateFunc evaluate, VMapReleaseFunc release,
                        void *data) {
  VMap *volatile made = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  VMap *v = (VMap *)StdAlloc(sizeof *v);
  CkptArm2PS(0, HeapFreeMapArm, v, sizeof *v);
  v->hdr.mesh = mesh;
  v->hdr.link = map;
  v->hdr.flags = MESH_ELT_MAP | MESH_ELT_VIRTUAL;
  v->type = map->type;
  v->u.virt.evaluate = evaluate;
  v->u.virt.release = release;
  v->u.virt.data = data;
  OrdAppend(&mesh->virtualMaps, v);
  v->name = VMapNameAddRef(map->name);
  mesh->editablePositions = NULL;
  MeshChainForgetPositions(mesh);
  mesh->delta = MESH_CHG_POSITIONS;
  made = v;
  CkptEnd();
  return made;
}

VMap *VMapVirtualize(Mesh *mesh, VMap *map, VMapEvaluateFunc evaluate, void *data) {
  return VMapVirtualizeF(mesh, map, evaluate, NULL, data);
}

void *VMapVirtualData(Mesh *mesh, VMap *map) {
  if (!mesh)
    return NULL;
  for (uint32_t i = 0; i < mesh->virtualMaps.count; i++) {
    VMap *v = (VMap *)mesh->virtualMaps.elements[i];
    if (map ? v->hdr.link == map : v->type->code == VMAP_OPOS)
      return v->u.virt.data;
  }
  return NULL;
}

/* ---- Position maps ------------------------------------------------------------------------------ */

VMap *MeshPositionMap(Mesh *mesh, int32_t write) {
  if (mesh->editablePositions)
    return mesh->editablePositions;
  if (!write) {
    if (mesh->readablePositions)
      return mesh->readablePositions;
    for (uint32_t i = 0; i < mesh->virtualMaps.count; i++) {
      VMap *v = (VMap *)mesh->virtualMaps.elements[i];
      if (v->type->code == VMAP_OPOS)
        return mesh->readablePositions = v;
    }
    if (mesh->source) {
      /* An instance's own layer holds its positions even when the cache was dropped. */
      if (mesh->flags & MESH_OWNS_MAPS) {
        MeshEltList *list = &mesh->lists[MESH_KIND_MAP];
        for (uint32_t i = 0; i < list->elements.count; i++) {
          VMap *m = (VMap *)list->elements.elements[i];
          if (m->type->code == VMAP_OPOS && m->hdr.mesh == mesh && Listed(mesh, m))
            return mesh->readablePositions = m;
        }
      }
      return mesh->readablePositions = MeshPositionMap(mesh->source, 0);
    }
  }
  return mesh->editablePositions = VMapCreate(mesh, VMAP_OPOS);
}

/* ---- Public names and the map directory ------------------------------------------------------ */

namespace {

/* A listed map: live (or the mesh is locked) and not under a temporary name. */
int32_t Visible(Mesh *mesh, VMap *map) {
  return Listed(mesh, map) && !(map->name && (map->name->flags & 1));
}

int32_t TypeInList(const uint32_t *types, uint32_t code) {
  if (!types)
    return 1;
  for (const uint32_t *t = types; *t; t++)
    if (*t == code)
      return 1;
  return 0;
}

/* The mesh's virtual record over the map, else the map. */
VMap *Substitute(Mesh *mesh, VMap *map) {
  for (uint32_t j = 0; j < mesh->virtualMaps.count; j++) {
    VMap *v = (VMap *)mesh->virtualMaps.elements[j];
    if (v->hdr.link == map)
      return v;
  }
  return map;
}

void NameTextFreeArm(void *text) { StringFree((char *)text); }

/* The registry record of (type, name), made with no reference when create is set; null else. */
VMapName *NameRecord(uint32_t type, const char *name, int32_t create) {
  VMapName *volatile found = NULL;
  if (!name)
    return NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  MeshRegistryEnterArmed();
  VMapName key = {(char *)name, type, 0, 0};
  int i = OrdSearch(&gMeshLib.names, &key, CompareNames);
  if (i >= 0) {
    found = (VMapName *)gMeshLib.names.elements[i];
  } else if (create) {
    VMapName *rec = (VMapName *)StdAlloc(sizeof *rec);
    CkptArm2PS(0, HeapFreeMapArm, rec, sizeof *rec);
    rec->name = StringCopy(name);
    if (!rec->name)
      CkptRecover(KXe_OUTOFMEMORY);
    CkptArm1(0, NameTextFreeArm, rec->name);
    rec->type = type;
    OrdInsert(&gMeshLib.names, rec, CompareNames);
    found = rec;
  }
  CkptEnd();
  return found;
}

/* The first map of the list in use (or virtual map) holding the record, or null. */
VMap *FindByRecord(Mesh *mesh, VMapName *rec) {
  for (uint32_t j = 0; j < mesh->virtualMaps.count; j++) {
    VMap *v = (VMap *)mesh->virtualMaps.elements[j];
    if (v->name == rec)
      return v;
  }
  MeshEltList *list = MeshListInUse(mesh, MESH_KIND_MAP);
  for (uint32_t i = 0; i < list->elements.count; i++) {
    VMap *m = (VMap *)list->elements.elements[i];
    if (m->name == rec && Listed(mesh, m))
      return m;
  }
  return NULL;
}

/* The rename step: exchanges the map's name record with the one it holds. */
typedef struct RenameStep {
  VMap *map;
  VMapName *name;
} RenameStep;

void RenameApply(void *data, int32_t, void *) {
  RenameStep *s = (RenameStep *)data;
  Mesh *mesh = s->map->hdr.mesh;
  Announce(s->map, s->map->type->code, VMAP_EV_RENAMED, s->name ? s->name->name : NULL,
           MeshSceneContext(mesh));
  VMapName *was = s->map->name;
  s->map->name = s->name;
  s->name = was;
  MeshChangeEvent(mesh, MESH_CHG_MAPLIST);
}

void RenameFree(void *data, int32_t) {
  RenameStep *s = (RenameStep *)data;
  VMapNameRelease(s->name);
  FreeHeap(s, sizeof *s);
}

void RenameFreeArm(void *data) { RenameFree(data, 0); }

/* The first name free in the mesh for the type: base, else base with 2, 3, ... appended. */
const char *UniqueName(Mesh *mesh, uint32_t type, const char *base, DString *out) {
  DStringSet(out, base);
  for (int32_t i = 2; VMapFindPublic(mesh, type, DStringString(out), 0); i++)
    CinemaAppendIndexDS(out, base, i);
  return DStringString(out);
}

}  // namespace

uint32_t VMapFlags(VMap *map) { return map ? map->type->flags : 0; }
Mesh *VMapMesh(VMap *map) { return map ? map->hdr.mesh : NULL; }
uint32_t VMapUserFlags(VMap *map) { return map ? map->userFlags : 0; }

uint32_t VMapSetUserFlags(VMap *map, uint32_t flags) {
  if (!map)
    return 0;
  uint32_t was = map->userFlags;
  map->userFlags = flags;
  return was;
}

uint16_t VMapMarks(VMap *map) { return map ? map->hdr.marks : 0; }

void VMapSetMarks(VMap *map, uint32_t mode) {
  if (map)
    map->hdr.marks = (uint16_t)((map->hdr.marks & ~(mode >> 16)) | (mode & 0xFFFFu));
}

uint32_t VMapNumEntries(VMap *map) {
  return map && !(map->hdr.flags & MESH_ELT_VIRTUAL) ? HashNumEntries(map->u.stored.values) : 0;
}

const char *VMapTypeName(uint32_t code) {
  VMapTypeRec *rec = VMapTypeRecord(code);
  return rec ? rec->feature : NULL;
}

int32_t VMapTypeDimension(uint32_t code) {
  VMapTypeRec *rec = VMapTypeRecord(code);
  return rec ? rec->dimension : -1;
}

uint32_t VMapTypeFlags(uint32_t code) {
  VMapTypeRec *rec = VMapTypeRecord(code);
  return rec ? rec->flags : 0xFFFFFFFFu;
}

const char *VMapFindName(VMap *map) {
  if (!map)
    return "<NULL MAP>";
  return map->name ? map->name->name : VMapTypeName(map->type->code);
}

int32_t VMapPublicNameExists(uint32_t type, const char *name) {
  return NameRecord(type, name, 0) ? 1 : 0;
}

/* Recovery of VMapFindPublic: drops a name record that no map took. */
static void DropUnusedNameArm(void *name) {
  VMapName *rec = (VMapName *)name;
  MTLockLock(gMeshLib.registryLock);
  int32_t unused = rec->refs == 0;
  if (unused)
    OrdRemoveElt(&gMeshLib.names, rec);
  MTLockUnlock(gMeshLib.registryLock);
  if (unused) {
    StringFree(rec->name);
    FreeHeap(rec, sizeof *rec);
  }
}

/*
** VMapFindPublic: takes (mesh, type, name, create); the mesh's map of that
** public name (a virtual one first), else with create a new map taking the
** name; null else.  Raises 0x80000002 into the caller's frame; a name
** record made by the call is dropped again then when no map holds it.
*/
VMap *VMapFindPublic(Mesh *mesh, uint32_t type, const char *name, int32_t create) {
  if (!mesh)
    return NULL;
  VMapName *rec = NameRecord(type, name, 0);
  int32_t fresh = !rec && create;
  if (fresh)
    rec = NameRecord(type, name, 1);
  if (!rec)
    return NULL;
  VMap *m = FindByRecord(mesh, rec);
  if (m || !create)
    return m;
  VMap *volatile made = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  if (fresh)
    CkptArm1(0, DropUnusedNameArm, rec);
  made = VMapNewRecord(mesh, type, NULL);
  if (made)
    made->name = VMapNameAddRef(rec);
  CkptEnd();
  return made;
}

VMap *VMapFindPublicOrSingle(Mesh *mesh, uint32_t type, const char *name, int32_t create) {
  if (!mesh)
    return NULL;
  VMapTypeRec *rec = VMapTypeRecord(type);
  if (!rec || (rec->flags & VMAPT_SINGLE)) {
    for (uint32_t j = 0; j < mesh->virtualMaps.count; j++) {
      VMap *v = (VMap *)mesh->virtualMaps.elements[j];
      if (v->type->code == type)
        return v;
    }
    MeshEltList *list = MeshListInUse(mesh, MESH_KIND_MAP);
    for (uint32_t i = 0; i < list->elements.count; i++) {
      VMap *m = (VMap *)list->elements.elements[i];
      if (m->type->code == type && Listed(mesh, m))
        return m;
    }
  }
  return VMapFindPublic(mesh, type, name, create);
}

VMap *VMapFindForMesh(VMap *map, Mesh *mesh) {
  if (!map || map->hdr.mesh == mesh)
    return map;
  if (!map->name)
    return NULL;
  return VMapFindPublic(mesh, map->type->code, map->name->name, 0);
}

VMap *VMapFindInst(Mesh *mesh, VMap *map, int32_t create) {
  if (!map || !mesh)
    return NULL;
  if (map->hdr.mesh == mesh)
    return map;
  MeshEltList *list = MeshListInUse(mesh, MESH_KIND_MAP);
  for (uint32_t i = 0; i < list->elements.count; i++) {
    VMap *m = (VMap *)list->elements.elements[i];
    if (m->hdr.link == map && Listed(mesh, m))
      return m;
  }
  return create ? VMapNewRecord(mesh, map->type->code, map) : NULL;
}

/* VMapCreateTemp: the map of that name, else a new one whose shared name record is made temporary. */
VMap *VMapCreateTemp(Mesh *mesh, uint32_t type, const char *name) {
  VMap *m = VMapFindPublic(mesh, type, name, 0);
  if (m)
    return m;
  m = VMapFindPublic(mesh, type, name, 1);
  if (m && m->name)
    m->name->flags |= 1;
  return m;
}

const char *VMapCreateUniqueName(Mesh *mesh, uint32_t type, const char *base, DString *out) {
  if (!out || !base)
    return NULL;
  return UniqueName(mesh, type, base, out);
}

uint32_t VMapCount(Mesh *mesh, uint32_t type) {
  uint32_t only[2] = {type, 0};
  return VMapXCount(mesh, type ? only : NULL);
}

uint32_t VMapXCount(Mesh *mesh, const uint32_t *types) {
  if (!mesh)
    return 0;
  MeshEltList *list = MeshListInUse(mesh, MESH_KIND_MAP);
  uint32_t n = 0;
  for (uint32_t i = 0; i < list->elements.count; i++) {
    VMap *m = (VMap *)list->elements.elements[i];
    n += Visible(mesh, m) && TypeInList(types, m->type->code);
  }
  return n;
}

VMap *VMapXByIndex(Mesh *mesh, const uint32_t *types, int32_t index) {
  if (!mesh || index < 0)
    return NULL;
  MeshEltList *list = MeshListInUse(mesh, MESH_KIND_MAP);
  int32_t n = 0;
  for (uint32_t i = 0; i < list->elements.count; i++) {
    VMap *m = (VMap *)list->elements.elements[i];
    if (Visible(mesh, m) && TypeInList(types, m->type->code) && n++ == index)
      return Substitute(mesh, m);
  }
  return NULL;
}

/* VMapGetList: appends the listed maps of the types to the caller's list; its count.  Raises 0x80000002. */
uint32_t VMapGetList(Ord *out, Mesh *mesh, const uint32_t *types) {
  if (!out)
    return 0;
  if (mesh) {
    MeshEltList *list = MeshListInUse(mesh, MESH_KIND_MAP);
    for (uint32_t i = 0; i < list->elements.count; i++) {
      VMap *m = (VMap *)list->elements.elements[i];
      if (Visible(mesh, m) && TypeInList(types, m->type->code))
        OrdAppend(out, Substitute(mesh, m));
    }
  }
  return out->count;
}

uint32_t VMapIndex(VMap *map) {
  if (!map || !map->hdr.mesh)
    return 0xFFFFFFFFu;
  Mesh *mesh = map->hdr.mesh;
  MeshEltList *list = MeshListInUse(mesh, MESH_KIND_MAP);
  uint32_t n = 0;
  for (uint32_t i = 0; i < list->elements.count; i++) {
    VMap *m = (VMap *)list->elements.elements[i];
    if (!Visible(mesh, m) || m->type->code != map->type->code)
      continue;
    if (Substitute(mesh, m) == map)
      return n;
    n++;
  }
  return 0xFFFFFFFFu;
}

/*
** VMapSetPublicName: takes (map, name); refused (nothing changes) for an
** unnamed map, an instance layer, the same name, or a name the map's
** sources also use; else the name made unique in the mesh is taken as an
** undoable step (applied at once when nothing records).  Raises 0x80000002
** and the undo system's codes, leaving the name as it was.
*/
void VMapSetPublicName(VMap *map, const char *name) {
  if (!map || !name || !map->name || map->hdr.link || (map->hdr.flags & MESH_ELT_VIRTUAL) ||
      !strcmp(map->name->name, name))
    return;
  Mesh *mesh = map->hdr.mesh;
  for (Mesh *s = mesh->source; s; s = s->source)
    if (VMapFindPublic(s, map->type->code, map->name->name, 0))
      return;
  DString unique;
  DStringInit(&unique);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, DStringFreeArm, &unique);
  VMapName *rec = NameRecord(map->type->code, UniqueName(mesh, map->type->code, name, &unique), 1);
  RenameStep *s = (RenameStep *)StdAlloc(sizeof *s);
  s->map = map;
  s->name = VMapNameAddRef(rec);
  CkptArm1(0, RenameFreeArm, s);
  if ((mesh->flags & MESH_UNDOABLE) &&
      (UndoSysState() & UNDO_STATE_RECMASK) == UNDO_STATE_COMPLETE) {
    UndoApplyPending(1, RenameApply, s, RenameFree);
  } else {
    RenameApply(s, 1, NULL);
    RenameFree(s, 2);
  }
  CkptEnd();
}

/* The default-name index of each type code that has one. */
static const struct {
  uint32_t code;
  int32_t index;
} kDefaultNames[] = {{VMAP_WGHT, 0}, {VMAP_TXUV, 1}, {VMAP_MORF, 2}, {VMAP_SPOT, 2},
                     {VMAP_RGB, 3},  {VMAP_RGBA, 3}, {VMAP_VECT, 7}, {VMAP_PICK, 9},
                     {VMAP_EPCK, 10}, {VMAP_NORM, 11}, {VMAP_BSPL, 12}, {VMAP_HARD, 13},
                     {VMAP_SEAM, 14}};

/*
** VMapSetDefaultName: takes (mesh, map); names the map after its type's
** default name, the first indexed form free in the mesh.  Other types are
** left alone.  Raises as VMapSetPublicName.
*/
void VMapSetDefaultName(Mesh *mesh, VMap *map) {
  if (!mesh || !map)
    return;
  const char *def = NULL;
  for (const auto &d : kDefaultNames)
    if (d.code == map->type->code)
      def = MeshDefaultVMapName(d.index);
  if (!def)
    return;
  char base[512];
  strncpy(base, def, sizeof base - 1);
  base[sizeof base - 1] = 0;
  char candidate[600];
  strcpy(candidate, base);
  for (int32_t i = 2; VMapFindPublic(mesh, map->type->code, candidate, 0); i++)
    CinemaAppendIndex(base, i, candidate, (int32_t)sizeof candidate);
  if (!map->name) {
    /* A map without a name takes the record directly; the rename path needs one to replace. */
    map->name = VMapNameAddRef(NameRecord(map->type->code, candidate, 1));
    VMapSendEvent(map, VMAP_EV_RENAMED, candidate);
    MeshChangeEvent(mesh, MESH_CHG_MAPLIST);
    return;
  }
  VMapSetPublicName(map, candidate);
}

/*
** VMapDestroy: takes a stored map; inside a batch of its mesh sends the
** "vmaps" destruction event (queued for undo when the mesh records), flags
** the map deleted and announces 0x8; closing the batch drops and frees it.
** Raises 0x80000002 with the batch closed.
*/
void VMapDestroy(VMap *map) {
  if (!map || (map->hdr.flags & (MESH_ELT_VIRTUAL | MESH_ELT_DELETED)) || !map->hdr.mesh)
    return;
  Mesh *mesh = map->hdr.mesh;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  MeshBatchBegin(mesh);
  CkptArm1(1, MeshBatchEndArm, mesh);
  VMapSendEvent(map, VMAP_EV_DESTROYED, VMapPublicName(map));
  MeshOwnList(mesh, MESH_KIND_MAP);
  MeshDeleteElement(mesh, MESH_KIND_MAP, map);
  MeshChangeEvent(mesh, MESH_CHG_MAPLIST);
  CkptEnd();
}

/* ---- Assignment and value copies ---------------------------------------------------------------- */

namespace {

/* Writes the values under the key in the map's own layer. */
void WriteKey(VMap *map, void *a, void *b, const float *values) {
  WriteValues(map, GetOrCreate(map, a, b), values);
}

/* A map that the per-polygon copies walking the mesh's list handle. */
int32_t CopiesInto(Mesh *walking, VMap *map) {
  return Listed(walking, map) && !map->hdr.mesh->lockCount &&
         !(map->hdr.flags & MESH_ELT_VIRTUAL) &&
         !(map->type->flags & (VMAPT_POINTONLY | VMAPT_EDGE));
}

typedef void (*PolygonCopyFunc)(VMap *map, Vertex *srcPoint, Vertex *dstPoint, Polygon *srcPolygon,
                                Polygon *dstPolygon);

/* Runs fn over the maps of the mesh that the per-polygon copies handle, in list order. */
void EachCopyMap(Mesh *mesh, PolygonCopyFunc fn, Vertex *srcPoint, Vertex *dstPoint,
                 Polygon *srcPolygon, Polygon *dstPolygon) {
  if (!mesh)
    return;
  MeshEltList *list = MeshListInUse(mesh, MESH_KIND_MAP);
  for (uint32_t i = 0; i < list->elements.count; i++) {
    VMap *m = (VMap *)list->elements.elements[i];
    if (CopiesInto(mesh, m))
      fn(m, srcPoint, dstPoint, srcPolygon, dstPolygon);
  }
}

void AssignOne(VMap *map, Vertex *srcPoint, Vertex *dstPoint, Polygon *srcPolygon,
               Polygon *dstPolygon) {
  const float *v = srcPolygon ? VMapEval(map, srcPoint, srcPolygon) : VMapGet(map, srcPoint);
  if (v)
    VMapAssign(map, dstPoint, dstPolygon, v);
}

void SetOne(VMap *map, Vertex *srcPoint, Vertex *dstPoint, Polygon *srcPolygon,
            Polygon *dstPolygon) {
  VMapEntry *e = srcPolygon ? ReadRule(map, srcPoint, srcPolygon) : ChainFind(map, srcPoint, NULL);
  if (e)
    WriteKey(map, dstPoint, dstPolygon, e->values);
}

void RemoveOne(VMap *map, Vertex *point, Vertex *, Polygon *polygon, Polygon *) {
  VMapPUnset(map, point, polygon);
}

Mesh *PolygonMesh(Polygon *polygon, Vertex *point) {
  return polygon ? polygon->hdr.mesh : point ? point->hdr.mesh : NULL;
}

}  // namespace

/*
** VMapAssign: takes (map, point, polygon or null, values); stores the value
** as the point's continuous value when it has none, nothing when it equals
** the continuous value, else under (point, polygon); an edge map stores it
** under (point, polygon) as it is.  A virtual map has no storage: a value
** other than its callback's gives the failed-check line and writes
** nothing.  Raises 0x80000002.
*/
void VMapAssign(VMap *map, Vertex *point, Polygon *polygon, const float *values) {
  if (!map || !point)
    return;
  int32_t dim = map->type->dimension;
  if (map->hdr.flags & MESH_ELT_VIRTUAL) {
    const float *now = Evaluate(map, point, NULL);
    if (!now || !values || !FVecEqual(now, values, dim))
      RefuseVirtual(map, "VMapAssign:");
    return;
  }
  if (IsEdge(map)) {
    WriteKey(map, point, polygon, values);
    return;
  }
  VMapEntry *cont = ChainFind(map, point, NULL);
  if (!cont)
    WriteKey(map, point, NULL, values);
  else if (!values || !FVecEqual(cont->values, values, dim))
    WriteKey(map, point, polygon, values);
}

void VMapAssignPolygon(Vertex *srcPoint, Vertex *dstPoint, Polygon *srcPolygon,
                       Polygon *dstPolygon) {
  if (srcPoint && dstPoint)
    EachCopyMap(PolygonMesh(dstPolygon, dstPoint), AssignOne, srcPoint, dstPoint, srcPolygon,
                dstPolygon);
}

void VMapSetPolygon(Vertex *srcPoint, Vertex *dstPoint, Polygon *srcPolygon, Polygon *dstPolygon) {
  if (srcPoint && dstPoint)
    EachCopyMap(PolygonMesh(dstPolygon, dstPoint), SetOne, srcPoint, dstPoint, srcPolygon,
                dstPolygon);
}

void VMapCopyPolygon(Vertex *point, Polygon *srcPolygon, Polygon *dstPolygon) {
  VMapSetPolygon(point, point, srcPolygon, dstPolygon);
}

void VMapRemovePolygon(Vertex *point, Polygon *polygon) {
  if (point && polygon)
    EachCopyMap(polygon->hdr.mesh, RemoveOne, point, NULL, polygon, NULL);
}

/*
** VMapMerge: takes (dstPoint, srcPoint); the source point's continuous
** values become the destination's in every map of its mesh but the
** position map, virtual maps, maps of locked meshes and edge maps other
** than SUBV.  Corner values stay.  Raises 0x80000002.
*/
void VMapMerge(Vertex *dstPoint, Vertex *srcPoint) {
  if (!dstPoint || !srcPoint)
    return;
  Mesh *mesh = dstPoint->hdr.mesh;
  MeshEltList *list = MeshListInUse(mesh, MESH_KIND_MAP);
  for (uint32_t i = 0; i < list->elements.count; i++) {
    VMap *m = (VMap *)list->elements.elements[i];
    if (!Listed(mesh, m) || m->hdr.mesh->lockCount || (m->hdr.flags & MESH_ELT_VIRTUAL) ||
        m->type->code == VMAP_OPOS || (IsEdge(m) && m->type->code != VMAP_SUBV))
      continue;
    VMapEntry *e = ChainFind(m, srcPoint, NULL);
    if (e)
      WriteKey(m, dstPoint, NULL, e->values);
  }
}

/*
** VMapEdgeAssign: the value under (a, b) (or (a, null) for a = b), and the
** opposite orientation unset, so that the edge keeps one value.  Raises
** 0x80000002.
*/
void VMapEdgeAssign(VMap *map, Vertex *a, Vertex *b, const float *values) {
  if (!map || !a || RefuseVirtual(map, "VMapEdgeAssign:"))
    return;
  if (a == b) {
    WriteKey(map, a, NULL, values);
    return;
  }
  /* An edge map finds a key in either order: the old orientation goes first. */
  if (IsEdge(map)) {
    VMapPUnset(map, b, a);
    WriteKey(map, a, b, values);
  } else {
    WriteKey(map, a, b, values);
    VMapPUnset(map, b, a);
  }
}

/* VMapDelete: drops every key led by the point from the own layers of a mesh that owns its maps. */
void VMapDelete(Mesh *mesh, Vertex *point) {
  if (!mesh || !point || !(mesh->flags & MESH_OWNS_MAPS))
    return;
  const Ord *list = &mesh->lists[MESH_KIND_MAP].elements;
  for (uint32_t i = 0; i < list->count; i++) {
    VMap *m = (VMap *)list->elements[i];
    if (!Listed(mesh, m) || (m->hdr.flags & MESH_ELT_VIRTUAL))
      continue;
    auto led = [point](const VMapEntry *e) { return e->key1 == point; };
    TableRemoveIf(m->u.stored.values, m->type->valueZone, led);
    TableRemoveIf(m->u.stored.removed, gMeshLib.removedZone, led);
  }
}

/* VMapClear: empties the map's own layer (its removed keys and parents stay). */
void VMapClear(VMap *map) {
  if (!map || (map->hdr.flags & MESH_ELT_VIRTUAL))
    return;
  TableRemoveIf(map->u.stored.values, map->type->valueZone, [](const VMapEntry *) { return true; });
}

/*
** VMapCopy: takes (mesh, ignored, srcMap); the map of the mesh that takes
** srcMap's values during a copy (the recorded one; the map of the same
** name; the mesh's map of a single-map type; else a new map), recorded in
** the copy map.  The values of srcMap's own layer whose elements have
** copies are written into it with their copies as keys.  A virtual target
** takes none (failed-check line).  Raises 0x80000002.
*/
VMap *VMapCopy(Mesh *mesh, void *ignored, VMap *srcMap) {
  (void)ignored;
  if (!mesh || !srcMap || (srcMap->hdr.flags & MESH_ELT_VIRTUAL))
    return NULL;
  VMap *target = (VMap *)MeshCopyMapLookup(mesh, srcMap);
  if (target)
    return target;
  uint32_t type = srcMap->type->code;
  if (srcMap->name) {
    target = VMapFindPublic(mesh, type, srcMap->name->name, 1);
    if (target && !(target->hdr.flags & MESH_ELT_VIRTUAL) && target->hdr.mesh != mesh)
      target = VMapEdit(mesh, target);
  } else {
    target = (srcMap->type->flags & VMAPT_SINGLE) ? VMapCreate(mesh, type)
                                                    : VMapNewRecord(mesh, type, NULL);
  }
  if (!target)
    return NULL;
  MeshCopyMapSet(mesh, srcMap, target);
  if (RefuseVirtual(target, "VMapCopy:"))
    return target;
  Hash *values = srcMap->u.stored.values;
  if (!values)
    return target;
  for (uint32_t b = 0; b < values->bucketCount; b++)
    for (VMapEntry *e = (VMapEntry *)values->buckets[b]; e; e = e->next) {
      void *k1 = MeshCopyMapLookup(mesh, e->key1);
      void *k2 = e->key2 ? MeshCopyMapLookup(mesh, e->key2) : NULL;
      if (!k1 || (e->key2 && !k2))
        continue;
      WriteKey(target, k1, k2 == k1 ? NULL : k2, e->values);
    }
  return target;
}
