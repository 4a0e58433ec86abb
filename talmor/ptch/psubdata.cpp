/*
** The multiresolution surfaces' per-mesh data as far as the settings and
** the UV preparation reach it: levels, flags, the template slots and their
** lock, the named displacement layers and the UV channels.
**
** Not yet complete: no polygon has quad-tree records, nodes or
** displacement values yet; a channel records its map only, layers their
** names only, and node lists are empty.
*/
#include <stdio.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/heap.h>

#include "mesh/meshint.h"
#include "ptch/ptchint.h"

namespace {

const uint32_t kPsubTypes[] = {POLYTYPE_CODE('P', 'S', 'U', 'B'), 0};

typedef struct PSUBChannelRec {
  PSUBData *data;
  VMap *map;
  int32_t valid;
} PSUBChannelRec;

void FreeLayer(void *p) {
  PSUBLayer *l = (PSUBLayer *)p;
  if (!l)
    return;
  if (l->name)
    StringFree(l->name);
  FreeHeap(l, sizeof *l);
}

void FreeChannel(void *p) {
  if (p)
    FreeHeap(p, sizeof(PSUBChannelRec));
}

void DataFree(void *p);
void DataFreeArm(void *p) { DataFree(p); }

void *DataCreate(Mesh *mesh) {
  PSUBData *volatile made = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  PSUBData *d = (PSUBData *)StdAlloc(sizeof *d);
  CkptArm1(0, DataFreeArm, d);
  d->mesh = mesh;
  OrdInit(&d->layers);
  OrdInit(&d->channels);
  d->lock = MTCreateLock();
  PolyTypeLevels *l = PolyTypeGetLevels(mesh);
  if (l) {
    d->level = l->psubLevel;
    d->currentLevel = l->psubCurrentLevel;
    d->flags = (uint8_t)(l->psubBoundRule & 0xF);
    if (l->psubMultiReso)
      d->flags |= 0x30;
    d->flags2 = (uint8_t)(((l->psubUVBoundRule & 0xF) << 2) | (l->psubCageMode ? 0x2 : 0));
    d->normCache = l->psubNormCache;
  }
  made = d;
  CkptEnd();
  return made;
}

void DataFree(void *p) {
  PSUBData *d = (PSUBData *)p;
  if (!d)
    return;
  OrdFreeAll(&d->layers, FreeLayer);
  OrdFreeAll(&d->channels, FreeChannel);
  if (d->lock) {
    MTLockLock(d->lock);
    SUBDFreeTemplates(d->templates);
    MTLockUnlock(d->lock);
    MTDestroyLock(d->lock);
  }
  FreeHeap(d, sizeof *d);
}

int32_t CountPsub(Polygon *p, void *count, void *) {
  if (p->vertexCount >= 3 && p->vertexCount <= 255)
    (*(int32_t *)count)++;
  return 0;
}

int32_t DataValidate(void *p, Mesh *mesh, uint32_t) {
  PSUBData *d = (PSUBData *)p;
  if (!d)
    return 0;
  d->polyCount = 0;
  MeshEnumeratePols(mesh, 0, kPsubTypes, CountPsub, &d->polyCount, NULL, NULL);
  return 1;
}

}  // namespace

/* The multiresolution type's meta-data callbacks (the type record's callback table). */
void *PSUBDataCreate(Mesh *mesh) { return DataCreate(mesh); }
void PSUBDataFree(void *data) { DataFree(data); }
int32_t PSUBDataValidate(void *data, Mesh *mesh, uint32_t bits) {
  return DataValidate(data, mesh, bits);
}

PSUBData *PSUBDataOf(Mesh *mesh) {
  PolyType *t = PolyTypeCodeLookup(POLYTYPE_CODE('P', 'S', 'U', 'B'));
  return t && t->metaKind ? (PSUBData *)MeshMetaValidate((MeshMeta *)t->metaKind, mesh) : NULL;
}

/* PSUBChannelFind: the data's channel of the map, or null. */
void *PSUBChannelFind(PSUBData *data, VMap *map) {
  for (int32_t i = 0; data && i < (int32_t)data->channels.count; i++) {
    PSUBChannelRec *c = (PSUBChannelRec *)data->channels.elements[i];
    if (c->map == map)
      return c;
  }
  return NULL;
}

/*
** PSUBChannelCreate: takes the data and a UV map; a new channel of the
** map in the data's channels.  Raises 0x80000002.  Not yet complete: the
** channel holds no refined values.
*/
void *PSUBChannelCreate(PSUBData *data, VMap *map) {
  if (!data)
    return NULL;
  PSUBChannelRec *c = (PSUBChannelRec *)StdAlloc(sizeof *c);
  CkptArm2PS(0, StdFreeArm, c, sizeof *c);
  c->data = data;
  c->map = map;
  OrdAppend(&data->channels, c);
  return c;
}

/*
** PSUBChannelUpdate: takes a channel and change bits; brings it up to
** date.  1.  Not yet complete: there are no refined values to compute, the
** channel is only marked valid.
*/
int32_t PSUBChannelUpdate(void *channel, uint32_t bits) {
  (void)bits;
  if (!channel)
    return 0;
  ((PSUBChannelRec *)channel)->valid = 1;
  return 1;
}

/*
** PSUBPolyNodeList: takes a mesh, a polygon and out count; the polygon's
** nodes.  Not yet complete: no polygon has nodes yet (null, count 0).
*/
void *PSUBPolyNodeList(Mesh *mesh, Polygon *polygon, int32_t *count) {
  (void)mesh;
  (void)polygon;
  if (count)
    *count = 0;
  return NULL;
}

/*
** PSUBPolyNodeTraceListN: takes a mesh, a polygon, a mode, out count, a
** user word, out index count, the index array and its room in entries;
** the polygon's nodes, and for every quad corner the 16-bit position of
** its node written into the array; null (counts cleared) when the polygon
** is not a multiresolution polygon of 3 to 255 vertices, has no nodes, has
** more than 65,535 nodes or more corners than the array has room for.
** PSUBPolyNodeTraceList: the same with an array of unstated size, taken
** as room for 65,535 entries.
** Not yet complete: no polygon has nodes yet (null).
*/
void *PSUBPolyNodeTraceListN(Mesh *mesh, Polygon *polygon, int32_t mode, int32_t *count,
                             void *user, int32_t *indexCount, uint16_t *indices, int32_t room) {
  (void)mesh;
  (void)mode;
  (void)user;
  (void)indices;
  (void)room;
  if (!polygon || polygon->vertexCount < 3 || polygon->vertexCount > 255 || !polygon->type ||
      polygon->type->code != POLYTYPE_CODE('P', 'S', 'U', 'B'))
    return NULL;
  if (count)
    *count = 0;
  if (indexCount)
    *indexCount = 0;
  return NULL;
}

void *PSUBPolyNodeTraceList(Mesh *mesh, Polygon *polygon, int32_t mode, int32_t *count,
                            void *user, int32_t *indexCount, uint16_t *indices) {
  return PSUBPolyNodeTraceListN(mesh, polygon, mode, count, user, indexCount, indices, 65535);
}

/* PSUBNumPols: the number of the mesh's multiresolution polygons. */
int32_t PSUBNumPols(Mesh *mesh) {
  int32_t n = 0;
  if (mesh)
    MeshEnumeratePols(mesh, 0, kPsubTypes, [](Polygon *, void *c, void *) -> int32_t {
      (*(int32_t *)c)++;
      return 0;
    }, &n, NULL, NULL);
  return n;
}

/* PSUBEditAbort: clears the editing bit of the mesh's multiresolution data. */
void PSUBEditAbort(Mesh *mesh) {
  PSUBData *volatile d = NULL;
  if (!mesh)
    return;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  d = PSUBDataOf(mesh);
  CkptEnd();
  if (d)
    d->flags &= (uint8_t)~0x40;
}

/* PSUBLayerFirst: a layer named "<base> 0" as the only layer (current 0).  Raises 0x80000002. */
void PSUBLayerFirst(PSUBData *d) {
  char name[256];
  const char *base = MeshDefaultMultiresoLayer();
  snprintf(name, sizeof name, "%s %d", base ? base : "", 0);
  PSUBLayer *l = (PSUBLayer *)StdAlloc(sizeof *l);
  CkptArm2PS(0, StdFreeArm, l, sizeof *l);
  l->name = StringCopy(name);
  OrdAppend(&d->layers, l);
  d->currentLayer = 0;
}

/* PSUBLayersFree: frees every layer and empties the list. */
void PSUBLayersFree(PSUBData *d) {
  OrdFreeAll(&d->layers, FreeLayer);
  OrdInit(&d->layers);
  d->currentLayer = 0;
}
