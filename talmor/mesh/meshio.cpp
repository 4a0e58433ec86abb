/*
** Mesh blocks of scene files.  MeshWrite stores a mesh inside a block the
** caller opened: one "polygons" block per polygon type in use, one "tags"
** block per polygon tag, one "vmap" block per vertex map; MeshRead adds
** what such blocks hold to a mesh.  Points have no block of their own: a
** point is its id, and its position is an entry of the "position" map.
**
** Ids of points and polygons are 1 plus their position in the order
** written.  A "vmap" entry is a pair of ids (the point; the polygon of a
** corner value, or 0) and the map's floats; in edge maps the second id is
** the other point of the edge; a map's entries are written in the order of
** their ids.  Tag types without a name of the type table
** are written as their four-character code.  The XML form is the one
** scene files use; its "type" and "name" sub-blocks are attributes.
**
** The reader refuses input it cannot hold (0x84000001): a polygon of more
** than 65535 points, a point id of 0 or all bits set, a truncated entry.
** Unknown blocks, types and polygon ids are skipped, and so are corner
** values in a map whose type holds point values only (positions, say):
** nothing else keeps them, so a copy or a reload would lose them.  The
** binary form carries the same blocks; the text form, which writes no
** values after a block's sub-blocks, is refused by the writer.
*/
#include <stdlib.h>
#include <string.h>

#include <brevik/blk.h>
#include <brevik/db.h>
#include <brevik/dstring.h>
#include <brevik/heap.h>
#include <brevik/reftab.h>
#include <brevik/zone.h>

#include "meshint.h"

namespace {

const BlkDef kMeshBlocks[] = {{9999, "-p-a-d-"}, {1, "polygons"}, {2, "tags"}, {3, "vmap"}, {0, NULL}};
const BlkDef kPolygonAttrs[] = {{9999, "-p-a-d-"}, {1, "type"}, {0, NULL}};
const BlkDef kNamedAttrs[] = {{9999, "-p-a-d-"}, {1, "type"}, {2, "name"}, {0, NULL}};
const BlkDef kTagTypes[] = {{9999, "-p-a-d-"},
                            {PTAG_MATR, "material"},
                            {PTAG_PART, "part"},
                            {PTAG_SMGP, "smoothGroup"},
                            {0, NULL}};

const uint32_t kBlockPolygons = 1, kBlockTags = 2, kBlockMap = 3;
const uint32_t kMaxPolygonPoints = 65535;

void RefTabArm(void *table) { RefTabDestroy((RefTab *)table); }
void ZoneArm(void *zone) { BZDestroy((BZ *)zone); }
void OrdArm(void *ord) { OrdFree((Ord *)ord); }
void HashArm(void *table) { HashDestroy((Hash *)table); }

RefTab *NewTable(void) {
  RefTab *t = RefTabCreate();
  if (!t)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptArm1(1, RefTabArm, t);
  return t;
}

/* size bytes, zero-filled, freed when the caller's frame ends. */
void *Scratch(size_t size) {
  void *p = StdAlloc(size);
  CkptArm2PS(1, StdFreeArm, p, size);
  return p;
}

void Check(KxResult rc) {
  if (rc < 0)
    CkptRecover(rc);
}

int32_t IsForm(XObject object, const char *type) {
  const char *t = XObjectType(object);
  return t && strcmp(t, type) == 0;
}

inline int32_t Live(const Mesh *mesh, const MeshElt *e) {
  return mesh->lockCount || !(e->flags & MESH_ELT_DELETED);
}

/* ---- Writing ------------------------------------------------------------------------ */

void WriteAttr(BlkWrite w, const BlkDef *def, const char *text) {
  BlkWriteBlock(w, def, BLKOPEN_ATTR);
  BlkWriteString(w, text);
  Check(BlkWriteEnd(w));
}

/* The text a tag type is written as: its name in the table, else its four characters. */
int32_t TagTypeDef(uint32_t type, BlkDef *def, char *code) {
  for (const BlkDef *d = kTagTypes + 1; d->id; d++)
    if (d->id == type) {
      *def = *d;
      return 1;
    }
  for (int i = 0; i < 4; i++) {
    code[i] = (char)(type >> (24 - 8 * i));
    if (code[i] < 0x20 || code[i] > 0x7E)
      return 0; /* not a text an attribute carries: left out */
  }
  code[4] = 0;
  def->id = type;
  def->name = code;
  return 1;
}

/* A point's id; a point not yet numbered gets the next one. */
uint32_t PointId(RefTab *points, Vertex *v, uint32_t *next) {
  uint32_t id = RefTabGetID(points, v);
  if (id == REFTAB_NO_ID) {
    id = (*next)++;
    RefTabAssociate(points, v, id);
  }
  return id;
}

/* A group of the polygons that carry one tag (MeshWrite step 5). */
typedef struct TagGroup {
  struct TagGroup *next; /* the hash chain */
  PTag *tag;
  uint32_t count;
  uint32_t offset;
} TagGroup;

uint32_t GroupHash(const void *entry) { return HashPointerIndex(((const TagGroup *)entry)->tag); }

TagGroup *FindGroup(Hash *groups, PTag *tag) {
  for (TagGroup *g = (TagGroup *)HashLookupDB(groups, HashPointerIndex(tag)); g; g = g->next)
    if (g->tag == tag)
      return g;
  return NULL;
}

/* Step 5 of MeshWrite with the group records of WriteTags. */
void WriteGroups(BlkWrite w, Mesh *mesh, MeshEltList *polygons, RefTab *polyIds, BZ *zone,
                 Hash *groups, Ord *order) {
  /* Groups in order of first appearance, and how many polygons each holds. */
  size_t total = 0;
  for (uint32_t i = 0; i < polygons->elements.count; i++) {
    Polygon *p = (Polygon *)polygons->elements.elements[i];
    if (!Live(mesh, &p->hdr) || !p->tagCount || RefTabGetID(polyIds, p) == REFTAB_NO_ID)
      continue;
    for (uint32_t k = 0; k < p->tagCount; k++) {
      TagGroup *g = FindGroup(groups, p->tags[k]);
      if (!g) {
        g = (TagGroup *)BZAlloc(zone);
        memset(g, 0, sizeof *g);
        g->tag = p->tags[k];
        OrdAppend(order, g);
        HashAdd(groups, g);
      }
      g->count++;
      total++;
    }
  }
  if (!total)
    return;
  uint32_t *ids = (uint32_t *)Scratch(sizeof(uint32_t) * total);
  uint32_t at = 0;
  for (uint32_t i = 0; i < order->count; i++) {
    TagGroup *g = (TagGroup *)order->elements[i];
    g->offset = at;
    at += g->count;
    g->count = 0;
  }
  for (uint32_t i = 0; i < polygons->elements.count; i++) {
    Polygon *p = (Polygon *)polygons->elements.elements[i];
    if (!Live(mesh, &p->hdr) || !p->tagCount)
      continue;
    uint32_t id = RefTabGetID(polyIds, p);
    if (id == REFTAB_NO_ID)
      continue;
    for (uint32_t k = 0; k < p->tagCount; k++) {
      TagGroup *g = FindGroup(groups, p->tags[k]);
      ids[g->offset + g->count++] = id;
    }
  }
  for (uint32_t i = 0; i < order->count; i++) {
    TagGroup *g = (TagGroup *)order->elements[i];
    BlkDef type;
    char code[5];
    if (!TagTypeDef(g->tag->type, &type, code))
      continue;
    BlkWriteBlock(w, &kMeshBlocks[kBlockTags], 0);
    BlkWriteBlock(w, &kNamedAttrs[1], BLKOPEN_ATTR);
    BlkWriteIDCode(w, &type);
    Check(BlkWriteEnd(w));
    WriteAttr(w, &kNamedAttrs[2], g->tag->text);
    BlkWriteU4(w, ids + g->offset, (int32_t)g->count);
    Check(BlkWriteEnd(w));
  }
}

/*
** The "tags" blocks: the tags of the written polygons grouped in a table of
** this call (polygons in list order, each polygon's tags in their order).
*/
void WriteTags(BlkWrite w, Mesh *mesh, MeshEltList *polygons, RefTab *polyIds) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  BZ *zone = BZCreate(sizeof(TagGroup));
  if (!zone)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptArm1(1, ZoneArm, zone);
  Hash *groups = HashCreate(GroupHash);
  if (!groups)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptArm1(1, HashArm, groups);
  Ord *order = (Ord *)Scratch(sizeof(Ord));
  OrdInit(order);
  CkptArm1(1, OrdArm, order);
  WriteGroups(w, mesh, polygons, polyIds, zone, groups, order);
  CkptEnd();
}

/* A "vmap" entry to write: its ids and its floats. */
typedef struct {
  uint32_t pair[2];
  const float *values;
} MapRow;

int CompareMapRows(const void *a, const void *b) {
  const MapRow *x = (const MapRow *)a, *y = (const MapRow *)b;
  if (x->pair[0] != y->pair[0])
    return x->pair[0] < y->pair[0] ? -1 : 1;
  return x->pair[1] < y->pair[1] ? -1 : x->pair[1] > y->pair[1];
}

void WriteMap(BlkWrite w, VMap *map, RefTab *points, RefTab *polyIds, int32_t xml) {
  int32_t dim = map->type->dimension;
  int32_t edge = (map->type->flags & VMAPT_EDGE) != 0;
  BlkWriteBlock(w, &kMeshBlocks[kBlockMap], 0);
  WriteAttr(w, &kNamedAttrs[1], map->type->feature);
  if (map->name || !xml) /* other forms always carry the name (empty for none) */
    WriteAttr(w, &kNamedAttrs[2], map->name ? map->name->name : "");
  Hash *values = map->u.stored.values;
  /* The entries go out in the order of their ids, not in the hash's, which
  ** follows the elements' addresses: one mesh always writes one file. */
  uint32_t total = 0, rows = 0;
  for (uint32_t b = 0; values && b < values->bucketCount; b++)
    for (VMapEntry *e = (VMapEntry *)values->buckets[b]; e; e = e->next)
      total++;
  MapRow *row = total ? (MapRow *)Scratch(sizeof(MapRow) * total) : NULL;
  uint32_t unnamed = 0;
  for (uint32_t b = 0; values && b < values->bucketCount; b++)
    for (VMapEntry *e = (VMapEntry *)values->buckets[b]; e; e = e->next) {
      uint32_t pair[2] = {RefTabGetID(points, e->key1), 0};
      if (pair[0] == REFTAB_NO_ID)
        continue; /* a point that is not written */
      if (e->key2) {
        const MeshElt *second = (const MeshElt *)e->key2;
        if (edge && (second->flags & MESH_ELT_POINT))
          pair[1] = RefTabGetID(points, e->key2);
        else if (!edge && (second->flags & MESH_ELT_POLYGON))
          pair[1] = RefTabGetID(polyIds, e->key2);
        else {
          unnamed++; /* a key of the other kind: no id of the form can name it */
          continue;
        }
        if (pair[1] == REFTAB_NO_ID)
          continue;
      }
      row[rows].pair[0] = pair[0];
      row[rows].pair[1] = pair[1];
      row[rows++].values = e->values;
    }
  if (rows)
    qsort(row, rows, sizeof *row, CompareMapRows);
  for (uint32_t i = 0; i < rows; i++) {
    BlkWriteU4(w, row[i].pair, 2);
    if (dim > 0)
      BlkWriteFP(w, row[i].values, dim);
  }
  if (unnamed)
    DBLprintf(1, "#[fail] <%s>:%d %s %s\n", "mesh", __LINE__, "MeshWrite:",
              edge ? "values of an edge map keyed by a polygon are not written"
                   : "values keyed by a point pair outside an edge map are not written");
  Check(BlkWriteEnd(w));
}

}  // namespace

/*
** MeshWrite: takes (mesh, writer); writes the mesh's "polygons", "tags" and
** "vmap" blocks into the writer's open block.  Live elements are those not
** flagged deleted (all while the mesh is locked).  1, or 0 when a failure
** of the writer (0x84000001), of memory (0x80000002) or a text-form
** writer (0x80000003, nothing written) passes to the caller's frame; the
** tables it made are freed either way.
*/
int32_t MeshWrite(Mesh *mesh, BlkWrite writer) {
  if (!mesh || !writer)
    return 0;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  int32_t xml = IsForm(writer, BLK_TYPE_WRITEXML);
  if (IsForm(writer, BLK_TYPE_WRITETEXT)) {
    /* The text form writes no values after a block's sub-blocks. */
    DBLprintf(1, "#[fail] <%s>:%d %s %s\n", "mesh", __LINE__, "MeshWrite:",
              "the text block form cannot hold mesh blocks");
    CkptRecover(KXe_BADARG);
  }
  MeshEltList *points = MeshListInUse(mesh, MESH_KIND_POINT);
  MeshEltList *polygons = MeshListInUse(mesh, MESH_KIND_POLYGON);
  MeshEltList *maps = MeshListInUse(mesh, MESH_KIND_MAP);
  RefTab *pointIds = NewTable();
  RefTab *polyIds = NewTable();
  uint32_t nextPoint = 1;
  for (uint32_t i = 0; i < points->elements.count; i++) {
    Vertex *v = (Vertex *)points->elements.elements[i];
    if (Live(mesh, &v->hdr))
      RefTabAssociate(pointIds, v, nextPoint++);
  }
  /* The polygon types in use, in registry order, and the largest point count. */
  uint32_t typeCount = PolyTypeList(NULL, NULL);
  uint32_t *codes = (uint32_t *)Scratch(sizeof(uint32_t) * (typeCount + 1));
  const char **names = (const char **)Scratch(sizeof(char *) * (typeCount + 1));
  uint8_t *used = (uint8_t *)Scratch(typeCount + 1);
  PolyTypeList(codes, NULL);
  for (uint32_t k = 0; k < typeCount; k++)
    names[k] = PolyTypeCodeLookup(codes[k])->name;
  uint32_t largest = 0;
  for (uint32_t i = 0; i < polygons->elements.count; i++) {
    Polygon *p = (Polygon *)polygons->elements.elements[i];
    if (!Live(mesh, &p->hdr))
      continue;
    if (p->vertexCount > largest)
      largest = p->vertexCount;
    for (uint32_t k = 0; k < typeCount; k++)
      if (p->type->code == codes[k])
        used[k] = 1;
  }
  uint32_t *record = (uint32_t *)Scratch(sizeof(uint32_t) * (largest + 1));
  for (uint32_t k = 0; k < typeCount; k++) {
    if (!used[k])
      continue;
    BlkWriteBlock(writer, &kMeshBlocks[kBlockPolygons], 0);
    WriteAttr(writer, &kPolygonAttrs[1], names[k]);
    for (uint32_t i = 0; i < polygons->elements.count; i++) {
      Polygon *p = (Polygon *)polygons->elements.elements[i];
      if (!Live(mesh, &p->hdr) || p->type->code != codes[k])
        continue;
      record[0] = p->vertexCount;
      /* A point a polygon uses is written even when the list no longer holds it live. */
      for (uint32_t j = 0; j < p->vertexCount; j++)
        record[j + 1] = PointId(pointIds, p->vertices[j], &nextPoint);
      BlkWriteU4(writer, record, (int32_t)(p->vertexCount + 1));
      RefTabAddPointer(polyIds, p);
    }
    Check(BlkWriteEnd(writer));
  }
  RefTabAssignAuto(polyIds, 1);
  WriteTags(writer, mesh, polygons, polyIds);
  for (uint32_t i = 0; i < maps->elements.count; i++) {
    VMap *m = (VMap *)maps->elements.elements[i];
    if (Live(mesh, &m->hdr) && !VMapIsVirtual(m))
      WriteMap(writer, m, pointIds, polyIds, xml);
  }
  CkptEnd();
  return 1;
}

/* ---- Reading ------------------------------------------------------------------------ */

namespace {

/* What a read shares between its blocks. */
typedef struct MeshReader {
  Mesh *mesh;
  BlkRead r;
  RefTab *points;     /* point ids beyond the dense table */
  Vertex **dense;     /* points by id - 1, for ids up to denseRoom */
  uint32_t denseRoom;
  uint32_t made;      /* points made by the read */
  uint32_t sparse;    /* of those, the ones in the reference table */
  Ord polygons;       /* polygons by id - 1 (ids count from 1 in the order read) */
  uint32_t *ids;      /* a polygon's point ids */
  Vertex **vertices;  /* and its points */
  uint32_t idsRoom, verticesRoom; /* their entries, grown as polygons need (at most 65535) */
  float *values;      /* a map's floats */
  int32_t valuesSize; /* its size in floats */
  DString type, name;
  int32_t xml, binary;
  uint32_t added;     /* change bits to send */
} MeshReader;

/* Armed at the start of a read: what was added is announced, whatever happens. */
void SendAddedArm(void *reader) {
  MeshReader *in = (MeshReader *)reader;
  MeshChangeEvent(in->mesh, in->added);
}

void BuffersFreeArm(void *reader) {
  MeshReader *in = (MeshReader *)reader;
  FreeHeap(in->values, sizeof(float) * (size_t)in->valuesSize);
  FreeHeap(in->ids, sizeof(uint32_t) * in->idsRoom);
  FreeHeap(in->vertices, sizeof(Vertex *) * in->verticesRoom);
  FreeHeap(in->dense, sizeof(Vertex *) * in->denseRoom);
  OrdFree(&in->polygons);
}

/* Room for n ids and points (n at most 65535). */
void NeedRoom(MeshReader *in, uint32_t n) {
  if (n <= in->idsRoom && n <= in->verticesRoom)
    return;
  uint32_t room = in->idsRoom ? in->idsRoom : 16;
  while (room < n)
    room *= 2;
  if (room > kMaxPolygonPoints)
    room = kMaxPolygonPoints;
  in->ids = (uint32_t *)StdRealloc(in->ids, sizeof(uint32_t) * in->idsRoom, sizeof(uint32_t) * room);
  in->idsRoom = room;
  in->vertices = (Vertex **)StdRealloc(in->vertices, sizeof(Vertex *) * in->verticesRoom,
                                       sizeof(Vertex *) * room);
  in->verticesRoom = room;
}

[[noreturn]] void Refuse(const char *what) {
  DBLprintf(2, "MeshRead: %s\n", what);
  CkptRecover(BLK_E_FAILED);
  abort(); /* a raise inside the reader's frame does not return */
}

/*
** The attributes of a block: "type" (a tag type code when tagCode is
** given) and "name", each reset first.  The XML form reads them as
** attributes; other forms read the sub-blocks the writer put first.
*/
void ReadAttrs(MeshReader *in, const BlkDef *defs, int32_t count, uint32_t *tagCode) {
  DStringClear(&in->type);
  DStringClear(&in->name);
  if (tagCode)
    *tagCode = 0;
  for (int32_t i = 0; in->xml || i < count; i++) {
    uint32_t id = BlkFindBlock(in->r, defs, in->xml ? BLKFIND_ATTRS : BLKFIND_NEXTONLY);
    if (id == 0 || id == BLK_ID_ATTRSDONE)
      break;
    if (id == 1 && tagCode && in->binary) {
      BlkReadU4(in->r, tagCode, -1);
    } else if (id == 1 || id == 2) {
      BlkReadStringDSx(in->r, id == 1 ? &in->type : &in->name);
    }
    Check(BlkReadEnd(in->r));
  }
  if (tagCode && !in->binary && DStringLength(&in->type) > 0) {
    const char *t = DStringString(&in->type);
    for (const BlkDef *d = kTagTypes + 1; d->id; d++)
      if (strcmp(d->name, t) == 0)
        *tagCode = d->id;
    if (!*tagCode && strlen(t) == 4)
      *tagCode = MESH_CODE((uint8_t)t[0], (uint8_t)t[1], (uint8_t)t[2], (uint8_t)t[3]);
  }
}

/*
** The slot of a point id: ids up to twice the points made so far (plus a
** margin) are kept in a dense table, grown as needed, others in the
** reference table; null for an id the reference table holds.
*/
Vertex **DenseSlot(MeshReader *in, uint32_t id) {
  if (id > in->denseRoom) {
    uint64_t limit = 2 * (uint64_t)in->made + 4096;
    if (id > limit)
      return NULL;
    uint32_t room = in->denseRoom ? in->denseRoom : 1024;
    while (room < id)
      room = room * 2 < limit ? room * 2 : (uint32_t)limit;
    in->dense = (Vertex **)StdRealloc(in->dense, sizeof(Vertex *) * in->denseRoom,
                                      sizeof(Vertex *) * room);
    in->denseRoom = room;
  }
  return &in->dense[id - 1];
}

/* The point of an id: made (at the origin) and bound on the id's first sight. */
Vertex *PointOf(MeshReader *in, uint32_t id) {
  if (id == 0 || id == REFTAB_NO_ID)
    Refuse("point id out of range");
  Vertex **slot = DenseSlot(in, id);
  Vertex *v = slot ? *slot : NULL;
  if (v)
    return v;
  /* An id first met beyond the dense table's reach stays in the reference table. */
  v = in->sparse ? (Vertex *)RefTabGetPointer(in->points, id) : NULL;
  if (!v) {
    v = MeshNewVertex(in->mesh, NULL);
    if (!slot) {
      RefTabAssociate(in->points, v, id);
      in->sparse++;
    }
    in->made++;
    in->added |= MESH_CHG_POINTS;
  }
  if (slot)
    *slot = v;
  return v;
}

/* The polygon of an id, or null. */
Polygon *PolygonOf(MeshReader *in, uint32_t id) {
  return id >= 1 && id <= in->polygons.count ? (Polygon *)in->polygons.elements[id - 1] : NULL;
}

void ReadPolygons(MeshReader *in) {
  ReadAttrs(in, kPolygonAttrs, 1, NULL);
  PolyType *type = NULL;
  if (DStringLength(&in->type) > 0)
    type = PolyTypeLookup(DStringString(&in->type));
  if (!type)
    type = PolyTypeCodeLookup(POLYTYPE_FACE_CODE);
  uint32_t n;
  while (BlkReadU4(in->r, &n, -1) == 1) {
    if (n > kMaxPolygonPoints)
      Refuse("polygon of more than 65535 points");
    NeedRoom(in, n);
    if (n && BlkReadU4(in->r, in->ids, (int32_t)n) != (int32_t)n)
      Refuse("polygon cut short");
    for (uint32_t i = 0; i < n; i++)
      in->vertices[i] = PointOf(in, in->ids[i]);
    Polygon *p = MeshNewPolygon(in->mesh, type, n, in->vertices, 0);
    OrdAppend(&in->polygons, p);
    in->added |= MESH_CHG_POLYGONS;
  }
}

void ReadTags(MeshReader *in) {
  uint32_t type = 0;
  ReadAttrs(in, kNamedAttrs, 2, &type);
  if (!type || DStringLength(&in->name) == 0)
    return;
  const char *text = DStringString(&in->name);
  uint32_t id;
  while (BlkReadU4(in->r, &id, -1) == 1) {
    Polygon *p = PolygonOf(in, id);
    if (!p) {
      DBLprintf(1, "#[fail] <%s>:%d %s %s\n", "mesh", 15566, "Ouch!!!",
                "Crapulent polygon from RefTabGetPointer() in Material read");
      continue;
    }
    PTagSet(p, type, text);
  }
}

void ReadMap(MeshReader *in) {
  ReadAttrs(in, kNamedAttrs, 2, NULL);
  uint32_t code = DStringLength(&in->type) > 0 ? VMapTypeByName(DStringString(&in->type)) : 0;
  if (!code)
    return;
  Mesh *mesh = in->mesh;
  VMap *map;
  if (code == VMAP_OPOS || DStringLength(&in->name) == 0)
    map = VMapCreate(mesh, code);
  else
    map = VMapFindPublic(mesh, code, DStringString(&in->name), 1);
  if (!map)
    return;
  if (VMapIsVirtual(map)) {
    DBLprintf(1, "#[fail] <%s>:%d %s %s\n", "mesh", __LINE__, "MeshRead:",
              "values of a virtual map are not read");
    return;
  }
  if (map->hdr.mesh != mesh)
    map = VMapEdit(mesh, map);
  if (code == VMAP_OPOS && mesh->editablePositions != map) {
    mesh->editablePositions = map;
    MeshChainForgetPositions(mesh);
  }
  in->added |= MESH_CHG_MAPLIST;
  int32_t dim = map->type->dimension;
  int32_t edge = (map->type->flags & VMAPT_EDGE) != 0;
  int32_t pointOnly = !edge && (map->type->flags & VMAPT_POINTONLY) != 0;
  if (dim > in->valuesSize) {
    in->values = (float *)StdRealloc(in->values, sizeof(float) * (size_t)in->valuesSize,
                                     sizeof(float) * (size_t)dim);
    in->valuesSize = dim;
  }
  float *values = in->values;
  uint32_t pair[2];
  int32_t got;
  while ((got = BlkReadU4(in->r, pair, -2)) > 0) {
    if (got < 2)
      Refuse("vertex-map entry cut short");
    if (dim > 0 && BlkReadFP(in->r, values, dim) != dim)
      Refuse("vertex-map entry cut short");
    void *second = NULL;
    if (pair[1] && edge) {
      if (pair[1] != REFTAB_NO_ID) /* files that carried no id here: the continuous value */
        second = PointOf(in, pair[1]);
    } else if (pair[1]) {
      if (pointOnly)
        continue; /* a corner value the type cannot hold */
      second = PolygonOf(in, pair[1]);
      if (!second)
        continue; /* a polygon id that names no polygon */
    }
    Vertex *point = PointOf(in, pair[0]);
    if (edge)
      VMapESet(map, point, (Vertex *)second, values);
    else
      VMapPSet(map, point, (Polygon *)second, values);
  }
}

}  // namespace

/*
** MeshRead: takes (mesh, reader); reads the mesh blocks of the reader's
** current block into the mesh, adding to what it holds, in one batch that
** sends what was added (0x1, 0x2, 0x8).  1, or 0 when a failure passes to
** the caller's frame: 0x84000001 for a malformed stream or input beyond
** the reader's bounds, 0x80000002 for memory.  What was read before the
** failure stays in the mesh.
*/
int32_t MeshRead(Mesh *mesh, BlkRead reader) {
  if (!mesh || !reader)
    return 0;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  MeshReader in;
  memset(&in, 0, sizeof in);
  in.mesh = mesh;
  in.r = reader;
  in.xml = IsForm(reader, BLK_TYPE_READXML);
  in.binary = IsForm(reader, BLK_TYPE_READBIN);
  in.points = NewTable();
  OrdInit(&in.polygons);
  DStringInit(&in.type);
  DStringInit(&in.name);
  CkptArm1(1, DStringFreeArm, &in.type);
  CkptArm1(1, DStringFreeArm, &in.name);
  CkptArm1(1, BuffersFreeArm, &in);
  MeshBatchBegin(mesh);
  CkptArm1(1, MeshBatchEndArm, mesh);
  CkptArm1(1, SendAddedArm, &in);
  uint32_t id;
  while ((id = BlkFindBlock(reader, kMeshBlocks, 0)) != 0) {
    if (id == kBlockPolygons)
      ReadPolygons(&in);
    else if (id == kBlockTags)
      ReadTags(&in);
    else if (id == kBlockMap)
      ReadMap(&in);
    Check(BlkReadEnd(reader));
  }
  CkptEnd();
  return 1;
}
