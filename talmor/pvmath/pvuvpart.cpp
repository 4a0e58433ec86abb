/*
** UV parts (islands) and their UDIM tiles.
**
** The "uvPart" kind keeps, per mesh, one record for every UV map asked
** for.  A record's parts come from the map's UV-space mesh (a mesh map of
** mode 2, where polygons that touch in UV space share points): parts grow
** from seeds taken in polygon order, each over the polygons that share a
** point of the UV-space mesh, so part 1 holds the first polygon, part 2
** the first polygon not in part 1, and so on.  Each polygon's part number
** is kept in a polygon slot of the mesh's instance root; each part lists
** the UDIM tiles its polygons lie in.
**
** The kind's callbacks never build: a change only marks the records for
** recomputation (a map-list change frees them), and MeshUVPartValidate,
** which every reader goes through, builds the UV-space mesh outside the
** meta-data lock, as no callback may make a mesh.  Like its scratch marks
** on the UV-space mesh, a record serves one caller at a time per mesh.
*/
#include <math.h>
#include <string.h>

#include <brevik/avb.h>
#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/heap.h>
#include <brevik/ord.h>
#include <brevik/xtra.h>

#include "mesh/meshint.h"
#include "pvmath/pvint.h"
#include "talmor/pvedit.h"

namespace {

const uint32_t kDone = 0x20, kToVisit = 0x40, kInPart = 0x80, kScanned = 0x8;
const uint32_t kLimit = 65535;

/* Tiles compare as signed numbers (a negative u gives a tile below 1001). */
int CompareTiles(const void *a, const void *b) {
  intptr_t x = (intptr_t)a, y = (intptr_t)b;
  return x < y ? -1 : x > y;
}

void FreePart(void *element) {
  UVPartList *part = (UVPartList *)element;
  if (!part)
    return;
  OrdFree(&part->tiles);
  FreeHeap(part, sizeof *part);
}

/* The record's parts, freed; the part count and the current part cleared. */
void ClearParts(MeshUVPartMap *rec) {
  OrdFreeAll(&rec->parts, FreePart);
  OrdFree(&rec->parts);
  rec->partCount = 0;
  __atomic_store_n(&rec->current, (UVPartList *)NULL, __ATOMIC_RELAXED);
}

void FreeRecord(void *element) {
  MeshUVPartMap *rec = (MeshUVPartMap *)element;
  if (!rec)
    return;
  ClearParts(rec);
  if (rec->partSlot)
    XtraFree(rec->partSlot);
  FreeHeap(rec, sizeof *rec);
}

/* The kind's data: an Ord of map records. */
void *UVPartCreate(Mesh *) {
  Ord *set = (Ord *)StdAlloc(sizeof(Ord));
  OrdInit(set);
  return set;
}

void UVPartFree(void *data) {
  Ord *set = (Ord *)data;
  if (!set)
    return;
  OrdFreeAll(set, FreeRecord);
  OrdFree(set);
  FreeHeap(set, sizeof *set);
}

/* A map-list change frees every record; any other change in the mask marks them stale. */
int32_t UVPartValidate(void *data, Mesh *, uint32_t bits) {
  Ord *set = (Ord *)data;
  if (!set)
    return 0;
  if (bits & MESH_CHG_MAPLIST) {
    OrdFreeAll(set, FreeRecord);
    OrdFree(set);
    return 1;
  }
  for (uint32_t i = 0; i < set->count; i++)
    ((MeshUVPartMap *)set->elements[i])->stale = 1;
  return 1;
}

/* ---- The connection limit ---------------------------------------------------------- */

/* A point's two counters: polygon uses and edge ends. */
struct Connections {
  uint32_t polygons;
  uint32_t edges;
};

int32_t AddEdgeEnd(Xtra *slot, Vertex *v) {
  Connections *c = (Connections *)XtraGetAlloc(slot, v);
  return ++c->edges >= kLimit;
}

/* The counting visitor: every corner and every join of the interconnect's rule. */
int32_t CountConnections(Polygon *p, void *data, void *) {
  Xtra *slot = (Xtra *)data;
  uint32_t n = p->vertexCount;
  Vertex **v = p->vertices;
  for (uint32_t i = 0; i < n; i++) {
    Connections *c = (Connections *)XtraGetAlloc(slot, v[i]);
    if (++c->polygons >= kLimit)
      return 1;
  }
  if (n < 2)
    return 0;
  uint32_t step = PVIsBezier(p) ? 3 : 1;
  uint32_t last = (p->type && (p->type->flags & POLYTYPE_SURFACE)) ? n : n - 1;
  for (uint32_t i = 0; i < last; i += step) {
    uint32_t j = i + step < n ? i + step : (i + step) % n;
    if (step == 3 && i + 3 >= n)
      break;
    if (AddEdgeEnd(slot, v[i]) || AddEdgeEnd(slot, v[j]))
      return 1;
  }
  return 0;
}

void FreeSlotArm(void *slot) { XtraFree((Xtra *)slot); }

/*
** The tile of a polygon of the UV-space mesh: the float mean of its
** points' positions there (its corners' UV values), truncated toward zero.
*/
intptr_t PolygonTile(Mesh *split, Polygon *p) {
  float su = 0, sv = 0;
  uint32_t n = 0;
  for (uint32_t k = 0; k < p->vertexCount; k++)
    if (const float *uv = MeshVertexPosV(split, p->vertices[k])) {
      su += uv[0];
      sv += uv[1];
      n++;
    }
  if (!n)
    return 1001;
  float u = su / (float)n, v = sv / (float)n;
  /* Far or not-a-number means stay in range before the conversion. */
  u = u == u ? fminf(fmaxf(u, -1e8f), 1e8f) : 0.0f;
  v = v == v ? fminf(fmaxf(v, -1e8f), 1e8f) : 0.0f;
  return 1001 + (intptr_t)truncf(u) + 10 * (intptr_t)truncf(v);
}

void DestroyMapArm(void *data) {
  MeshUVPartMap *rec = (MeshUVPartMap *)data;
  MeshMapDestroy(rec->meshMap);
  rec->meshMap = NULL;
  rec->splitMesh = NULL;
  rec->adjacency = NULL;
}

void FreeWorkArm(void *work, size_t size) { FreeHeap(work, size); }

/* Grows every part from its seed over the UV-space mesh (a first-in, first-out worklist). */
void GrowParts(MeshUVPartMap *rec) {
  MeshIC *ic = rec->adjacency = MeshICValidate(rec->splitMesh);
  MeshIndexTable *ix = MeshIndexValidate(rec->splitMesh);
  uint32_t n = ix->polygonCount;
  for (uint32_t i = 0; i < n; i++)
    ix->polygonList[i]->hdr.marks &= (uint16_t) ~(kDone | kToVisit | kInPart);
  /* A point of the UV-space mesh has its polygons looked at once (its mark 0x8). */
  for (uint32_t i = 0; i < ix->pointCount; i++)
    ix->pointList[i]->hdr.marks &= (uint16_t)~kScanned;
  size_t size = (size_t)(n ? n : 1) * sizeof(Polygon *);
  Polygon **work = (Polygon **)StdAlloc(size);
  CkptArm2PS(1, FreeWorkArm, work, size);
  for (uint32_t s = 0; s < n; s++) {
    Polygon *seed = ix->polygonList[s];
    if (seed->hdr.marks & (kDone | kToVisit | kInPart))
      continue;
    uint32_t count = 0;
    seed->hdr.marks |= kInPart;
    work[count++] = seed;
    for (uint32_t head = 0; head < count; head++) {
      Polygon *p = work[head];
      for (uint32_t k = 0; k < p->vertexCount; k++) {
        Vertex *v = p->vertices[k];
        if (v->hdr.marks & kScanned)
          continue;
        v->hdr.marks |= kScanned;
        uint32_t m = 0;
        Polygon **near = MeshICPolygonList(ic, v, &m);
        for (uint32_t j = 0; j < m; j++)
          if (!(near[j]->hdr.marks & (kDone | kToVisit | kInPart))) {
            near[j]->hdr.marks |= kInPart;
            work[count++] = near[j];
          }
      }
    }
    rec->visited = rec->grown = count;
    /* The part's place is taken first, so a failure leaves nothing unowned. */
    OrdAppend(&rec->parts, NULL);
    UVPartList *part = UVPartListCreate(rec->partCount + 1);
    rec->parts.elements[rec->parts.count - 1] = part;
    rec->partCount++;
    __atomic_store_n(&rec->current, part, __ATOMIC_RELAXED);
    for (uint32_t i = 0; i < count; i++) {
      Polygon *p = work[i];
      Polygon *source = MeshMapSourcePolygon(rec->meshMap, p);
      if (source) {
        XtraSet(rec->partSlot, source, (void *)(uintptr_t)part->number);
        OrdInsertUnique(&part->tiles, (void *)PolygonTile(rec->splitMesh, p), CompareTiles);
      }
      p->hdr.marks = (uint16_t)((p->hdr.marks & ~(kToVisit | kInPart)) | kDone);
    }
  }
}

/* The polygon part numbers and tiles of one record, from its UV-space mesh. */
void ComputeParts(MeshUVPartMap *rec) {
  ClearParts(rec);
  XtraClear(rec->partSlot);
  rec->meshMap = MeshMapCreate(rec->map, rec->mesh, 2);
  if (!rec->meshMap)
    return;
  CkptArm1(1, DestroyMapArm, rec);
  rec->splitMesh = MeshMapGetMesh(rec->meshMap);
  if (MeshTestConnectionLimit(rec)) {
    /* Every polygon stays in part 0 (the slot was cleared); no tiles. */
    DBLprintf(1, "#[fail] <%s>:%d %s %s\n", "pvmath", (int)__LINE__,
              "Too many overlap polygons in UV space.",
              "The maximum of inter connection is 65535.");
    return;
  }
  GrowParts(rec);
}

/* The kind's map records of the mesh, or null. */
Ord *RecordsOf(Mesh *mesh) { return (Ord *)MeshMetaValidate(gPVKinds.uvPart, mesh); }

/*
** The UV part buffer's walk: each polygon's part number over its run of
** the bin's vertices, which starts at its first vertex in the bin buffers
** (polygons drawn as curves have none).
*/
struct UVPartFill {
  MeshUVParts *parts;
  PolyVBufAttr attr;
  PolyVBuf *counter;
  AVB buffer;
  uint32_t count; /* the bin's vertices */
};

void FillNode(UVPartFill *f, OTNode *node) {
  if (!node)
    return;
  for (OTPolyEntry *pe = node->list; pe; pe = pe->next) {
    if (!(pe->polygon->hdr.flags & PV_POLY_CURVE)) {
      PolyVBufResetCount(f->counter);
      PolyVBufCountPoly(pe->polygon, f->counter);
      uint32_t n = f->attr.vertexCursor > 0 ? (uint32_t)f->attr.vertexCursor : 0;
      if (n && pe->firstVertex + n <= f->count) {
        float *run = (float *)AVBGrab(f->buffer, pe->firstVertex, n);
        float part = (float)MeshPolygonUVPart(f->parts, pe->polygon);
        for (uint32_t i = 0; i < n; i++)
          run[i] = part;
        AVBDrop(f->buffer);
      }
    }
    if (pe->next == pe)
      break;
  }
  for (int i = 0; i < 8; i++)
    FillNode(f, node->child[i]);
}

void DestroyCounterArm(void *b) { PolyVBufDestroy((PolyVBuf *)b); }
void DestroyBufferArm(void *b) { AVBDestroy((AVB)b); }
void EndUpdateArm(void *b) { AVBUpdateEnd((AVB)b); }

}  // namespace

const MeshMetaCallbacks kPVUVParts = {UVPartCreate, UVPartFree, UVPartValidate, NULL, 0};

/*
** UVPartListCreate: takes (part number); a new part record with an empty
** tile list.  Raises 0x80000002.
*/
UVPartList *UVPartListCreate(uint32_t number) {
  UVPartList *part = (UVPartList *)StdAlloc(sizeof(UVPartList));
  OrdInit(&part->tiles);
  part->number = number;
  return part;
}

/*
** MeshTestConnectionLimit: takes (map record with its UV-space mesh);
** non-zero when a point of that mesh has 65535 or more polygon uses or
** edge ends (the interconnect's joins), else 0.  Counts in a temporary
** point slot.  Out of memory raises 0x80000002 into the caller's frame (a
** failure is not taken for an exceeded limit: the parts are computed again
** at the next request).
*/
int32_t MeshTestConnectionLimit(MeshUVPartMap *rec) {
  volatile int32_t result = 0;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 1;
  }
  Xtra *slot = XtraAlloc((int32_t)MESH_CODE('V', 'E', 'R', 'X'), MeshInstRoot(rec->splitMesh),
                         (int32_t)sizeof(Connections), NULL, NULL);
  CkptArm1(1, FreeSlotArm, slot);
  result = MeshEnumeratePols(rec->splitMesh, 0, NULL, CountConnections, slot, NULL, NULL);
  CkptEnd();
  return result;
}

extern "C" {

/*
** MeshUVPartValidate: takes (mesh, UV map); the record of the map's parts
** on the mesh: the one asked for with that map before (or whose map on the
** mesh it is), else a new one with the mesh's map of the same name
** (VMapFindForMesh; none gives a record without parts).  Parts are
** computed when the record is new or the mesh changed since (polygons,
** points, the map list or UV values).  Null for a null mesh or map.
** Raises 0x80000002 into the caller's frame; the record's parts are then
** computed again at the next call.  One caller at a time per mesh.
*/
MeshUVParts *MeshUVPartValidate(Mesh *mesh, VMap *map) {
  if (!mesh || !map)
    return NULL;
  Ord *set = RecordsOf(mesh);
  if (!set)
    return NULL;
  MeshUVPartMap *volatile rec = NULL;
  for (uint32_t i = 0; i < set->count && !rec; i++) {
    MeshUVPartMap *r = (MeshUVPartMap *)set->elements[i];
    if (r->key == map || (r->map && r->map == map))
      rec = r;
  }
  if (CKPT_BEGIN()) {
    if (rec)
      rec->stale = 1;
    CkptPropagate();
    return NULL;
  }
  if (!rec) {
    OrdAppend(set, NULL);
    MeshUVPartMap *r = (MeshUVPartMap *)StdAlloc(sizeof(MeshUVPartMap));
    set->elements[set->count - 1] = r;
    r->key = map;
    r->mesh = mesh;
    r->map = VMapFindForMesh(map, mesh);
    r->stale = 1;
    r->partSlot = XtraAlloc((int32_t)MESH_CODE('P', 'O', 'L', 'Y'), MeshInstRoot(mesh), 0, NULL,
                            NULL);
    rec = r;
  }
  if (rec->stale) {
    rec->stale = 0;
    if (rec->map)
      ComputeParts(rec);
  }
  CkptEnd();
  return rec;
}

/* MeshPolygonUVPart: takes (record, polygon); its part number, 0 for none. */
uint32_t MeshPolygonUVPart(MeshUVParts *parts, Polygon *polygon) {
  if (!parts || !parts->map || !parts->partSlot || !polygon ||
      MeshInstRoot(polygon->hdr.mesh) != MeshInstRoot(parts->mesh))
    return 0;
  return (uint32_t)(uintptr_t)XtraFastGetDB(parts->partSlot, polygon);
}

/* MeshUVPartCount: takes (record); the number of parts, 0 without a map. */
uint32_t MeshUVPartCount(MeshUVParts *parts) {
  return parts && parts->map ? parts->partCount : 0;
}

/*
** MeshPartToUDIM: takes (record, part number 1 ... count, tile); 1 when a
** polygon of the part lies in the tile, else 0 (also for a part out of
** range).  The part becomes the record's current one.
*/
int32_t MeshPartToUDIM(MeshUVParts *parts, uint32_t part, int32_t tile) {
  if (!parts || !parts->map || part < 1 || part > parts->partCount || part > parts->parts.count)
    return 0;
  UVPartList *p = (UVPartList *)parts->parts.elements[part - 1];
  if (!p)
    return 0;
  __atomic_store_n(&parts->current, p, __ATOMIC_RELAXED);
  return OrdSearch(&p->tiles, (void *)(intptr_t)tile, CompareTiles) >= 0;
}

/*
** MeshVBGenerateUVPartAVB: takes (mesh, bin, UV map); a new buffer (class
** 3, one float per element, the caller's) holding, for every vertex of the
** bin's visible buffers (MeshVBValidate), the UV part number of its
** polygon (0 for none, also for a map the mesh lacks), so that it lines up
** with the bin's positions.  Null when the octree has no entry for the
** bin, the bin draws no surface vertex, or the buffers could not be
** validated.  Arms the buffer's destruction until it is returned; raises
** 0x80000002 and what MeshUVPartValidate and the polygon types raise.
*/
AVB MeshVBGenerateUVPartAVB(Mesh *mesh, void *bin, VMap *map) {
  if (!mesh)
    return NULL;
  MeshOT *ot = MeshVBValidate(mesh);
  MeshUVParts *parts = MeshUVPartValidate(mesh, map);
  if (!ot)
    return NULL;
  OTEntry *entry = OTEntryFindBin(ot, 1, (MeshBin *)bin);
  if (!entry || !entry->vertexCount)
    return NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  UVPartFill fill;
  memset(&fill, 0, sizeof fill);
  fill.parts = parts;
  fill.attr.mode = POLYVB_FILL;
  fill.attr.kind = POLYVB_POSITION;
  fill.counter = PolyVBufCreate(mesh, &fill.attr, 1);
  CkptArm1(1, DestroyCounterArm, fill.counter);
  fill.count = entry->vertexCount;
  fill.buffer = AVBCreateVCopy(AVB_CLASS_HYBRID, 1, fill.count, NULL, 0);
  CkptArm1(0, DestroyBufferArm, fill.buffer);
  AVBUpdateBegin(fill.buffer, 0);
  CkptArm1(1, EndUpdateArm, fill.buffer);
  float *all = (float *)AVBGrab(fill.buffer, 0, fill.count);
  memset(all, 0, fill.count * sizeof(float));
  AVBDrop(fill.buffer);
  FillNode(&fill, entry->root);
  CkptEnd();
  return fill.buffer;
}

}  // extern "C"
