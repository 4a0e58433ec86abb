/*
** The multiresolution surfaces' per-mesh state: its creation and release,
** the channels with their value sources, the lookup of the geometry
** channel that serves a polygon, the type's validity and tessellation
** slots, the walks over an attached subdivision object and the vertex
** comparison an instance uses to decide whether its positions moved.
**
*/
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/heap.h>
#include <brevik/octree.h>

#include "mesh/meshint.h"
#include "ptch/ptchint.h"
#include "talmor/psubobj.h"
#include "talmor/pvtools.h"

namespace {

const uint32_t kPsubTypes[] = {POLYTYPE_CODE('P', 'S', 'U', 'B'), 0};

uint64_t gSerial; /* the grid caches' record keys */

/* ---- Value sources ---- */

int32_t GeoSeam(PSUBChannel *, Vertex *, Polygon *) { return 0; }

const float *GeoValue(PSUBChannel *ch, Vertex *v, Polygon *) {
  return ch->ppData ? MeshPPosition(ch->ppData, v) : NULL;
}

int32_t UVSeam(PSUBChannel *ch, Vertex *v, Polygon *p) { return VMapPGet(ch->map, v, p) != NULL; }

const float *UVValue(PSUBChannel *ch, Vertex *v, Polygon *p) { return PTCHUVValue(ch->map, v, p, ch->uvValue); }

/* Ten times a weight, clamped to 0 .. the data's level. */
float Sharp(PSUBChannel *ch, const float *w) {
  if (!w)
    return 0.0f;
  float s = 10.0f * w[0], h = (float)ch->state->level;
  return s > h ? h : (s > 0.0f ? s : 0.0f);
}

float EdgeSharp(PSUBChannel *ch, Vertex *a, Vertex *b) {
  return ch->weightMap ? Sharp(ch, VMapEGet(ch->weightMap, a, b)) : 0.0f;
}

float VertSharp(PSUBChannel *ch, Vertex *v) {
  return ch->weightMap ? Sharp(ch, VMapPGet(ch->weightMap, v, NULL)) : 0.0f;
}

/* ---- Release ---- */

/* The list's reference to a layer: undo records may still hold the layer. */
void FreeLayer(void *p) { PSUBDispLayerRelease((PSUBDispLayer *)p); }

void FreeSymCache(PSUBChannel *ch) {
  if (ch->symCount > 0) {
    FreeHeap(ch->symNodes, sizeof(PSUBNode *) * (size_t)ch->symCount);
    FreeHeap(ch->symQuads, sizeof(PSQuad *) * (size_t)ch->symCount);
    FreeHeap(ch->symCorners, sizeof(uint32_t) * (size_t)ch->symCount);
  }
  ch->symNodes = NULL, ch->symQuads = NULL, ch->symCorners = NULL;
  ch->symCount = 0, ch->symPolygon = NULL;
}

}  // namespace

/*
** PSUBChannelFree: takes a channel that is in no list (or was just taken
** off it); frees its slots, name, zones, every node's record (by the
** node's own kind), the node list and the channel.
*/
void PSUBChannelFree(PSUBChannel *ch) {
  if (!ch)
    return;
  PSUBFreeLayerSlots(ch);
  XtraFree(ch->vertSlot);
  XtraFree(ch->polySlot);
  XtraFree(ch->saveSlot);
  if (ch->mapName)
    StringFree(ch->mapName);
  if (ch->edgeZone)
    BZDestroy(ch->edgeZone);
  if (ch->vertZone)
    BZDestroy(ch->vertZone);
  if (ch->polyZone)
    BZDestroy(ch->polyZone);
  for (uint32_t i = 0; i < ch->nodes.count; i++) {
    PSUBNode *n = PSUB_NODE(ch, i);
    if ((n->state & PSUBN_DISP) && n->owner) {
      /* Each record by its node's own bit: the heap frees by size. */
      if (n->state & PSUBN_EDIT)
        FreeHeap(n->owner, sizeof(PSUBEditRec));
      else
        FreeHeap(n->owner, sizeof(PSUBDispRec));
      n->owner = NULL;
    }
  }
  OrdFree(&ch->nodes);
  ch->lastCount = 0;
  if (ch->nodeZone)
    BZDestroy(ch->nodeZone);
  if (ch->symTree)
    OctreeDestroy(ch->symTree);
  FreeSymCache(ch);
  FreeHeap(ch, sizeof *ch);
}

namespace {

void ChannelFree(PSUBChannel *ch) { PSUBChannelFree(ch); }

void ChannelFreeArm(void *ch) { ChannelFree((PSUBChannel *)ch); }

void DataFree(void *p) {
  PSUBData *d = (PSUBData *)p;
  if (!d)
    return;
  while (ENode *n = d->channels.head ? RemHead(&d->channels) : NULL)
    ChannelFree((PSUBChannel *)n);
  d->geometry = NULL;
  if (d->quadRingSize > 0)
    FreeHeap(d->quadRing, sizeof(PSQuad *) * (size_t)d->quadRingSize);
  if (d->basePositionCount > 0)
    FreeHeap(d->basePositions, sizeof(float[3]) * (size_t)d->basePositionCount);
  if (d->normalCount > 0)
    FreeHeap(d->normals, sizeof(float[3]) * (size_t)d->normalCount);
  if (d->pendingRoom > 0)
    FreeHeap(d->pending, sizeof(PSUBPending) * d->pendingRoom);
  if (d->flagSnapshot)
    FreeHeap(d->flagSnapshot, sizeof(uint16_t) * (d->flagSnapshotCount ? d->flagSnapshotCount : 1));
  if (d->frameZone)
    BZDestroy(d->frameZone);
  XtraFree(d->vertexIds);
  XtraFree(d->objectPolygons);
  if (d->objectPool)
    GoPoolDestroy(d->objectPool);
  PSUBGridCachesFree(d);
  if (d->lock) {
    MTLockLock(d->lock);
    SUBDFreeTemplates(d->templates);
    MTLockUnlock(d->lock);
    MTDestroyLock(d->lock);
  }
  if (d->sampleBuf) {
    SUBDScratchFree(d->sampleBuf);
    FreeHeap(d->sampleBuf, sizeof *d->sampleBuf);
  }
  OrdFreeAll(&d->layers, FreeLayer);
  if (d->subdivObject) {
    XObject o = d->subdivObject;
    d->subdivObject = NULL;
    PSUB_SUBDIV(o)->release(o);
  }
  FreeHeap(d, sizeof *d);
}

void DataFreeArm(void *p) { DataFree(p); }

int32_t Clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : v > hi ? hi : v; }

void *DataCreate(Mesh *mesh) {
  PSUBData *volatile made = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  PolyTypeLevels *l = PolyTypeGetLevels(mesh);
  PSUBData *d = (PSUBData *)StdAlloc(sizeof *d);
  CkptArm1(0, DataFreeArm, d);
  d->mesh = mesh;
  d->serial = __atomic_add_fetch(&gSerial, 1, __ATOMIC_RELAXED);
  NewList(&d->channels);
  OrdInit(&d->layers);
  d->level = Clamp(l ? l->psubLevel : 1, 1, 8);
  d->flags = (uint8_t)(l ? l->psubBoundRule & 0xF : 0);
  if (l && (l->psubMultiReso & 1))
    d->flags |= 0x30;
  d->currentLevel = (d->flags & 0x10) ? Clamp(l ? l->psubCurrentLevel : 0, 0, d->level) : d->level;
  d->builtLevel = d->level;
  d->builtCurrentLevel = d->currentLevel;
  d->normalCache = 1;
  d->flags2 = (uint8_t)(l ? (l->psubUVBoundRule & 0xF) << 2 : 0);
  if (l && l->psubCageMode)
    d->flags2 |= 0x2;
  d->lock = MTCreateLock();
  d->sampleBuf = (SUBDSampleBuf *)StdAlloc(sizeof *d->sampleBuf);
  d->geometry = PSUBChannelCreate(d, NULL);
  Mesh *root = MeshInstRoot(mesh);
  int32_t ring = 5, v = (int32_t)MeshMaxValence(root, 0) + 1, n = (int32_t)MeshMaxPolygonSize(root, 0) + 1;
  ring = ring > v ? ring : v;
  ring = ring > n ? ring : n;
  d->quadRing = (PSQuad **)StdAlloc(sizeof(PSQuad *) * (size_t)ring);
  d->quadRingSize = ring;
  if (!MeshInMerge(mesh) && root != mesh) {
    PolyType *t = PolyTypeCodeLookup(POLYTYPE_CODE('P', 'S', 'U', 'B'));
    d->source = t && t->metaKind ? (PSUBData *)MeshMetaValidate((MeshMeta *)t->metaKind, root) : NULL;
  }
  d->gridCaches = (PSQuadGrid **)StdAlloc(sizeof(PSQuadGrid *) * 4);
  d->gridCacheRoom = 4;
  d->gridCaches[0] = d->mainGrid = (PSQuadGrid *)StdAlloc(sizeof(PSQuadGrid));
  d->gridCacheCount = 1;
  if (!d->source) {
    d->vertexIds = XtraAlloc((int32_t)MESH_CODE('V', 'E', 'R', 'X'), root, sizeof(uint32_t), NULL, NULL);
    d->objectPolygons = XtraAlloc((int32_t)MESH_CODE('P', 'O', 'L', 'Y'), root, 0, NULL, NULL);
    d->objectPool = GoPoolCreate();
  }
  made = d;
  CkptEnd();
  return made;
}

int32_t DataValidate(void *p, Mesh *mesh, uint32_t bits) { return PSUBValidate((PSUBData *)p, mesh, bits); }

PolyType *FaceType() { return PolyTypeCodeLookup(POLYTYPE_CODE('F', 'A', 'C', 'E')); }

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

/* PSUBChannelFind: takes the data and a map (null: geometry); the data's channel of it, or null. */
PSUBChannel *PSUBChannelFind(PSUBData *data, VMap *map) {
  if (!data)
    return NULL;
  for (ENode *n = data->channels.head; n && n->succ; n = n->succ)
    if (((PSUBChannel *)n)->map == map)
      return (PSUBChannel *)n;
  return NULL;
}

/*
** PSUBChannelCreate: takes the data and a UV map (null: geometry); a new
** channel with empty zones, slots on the root mesh, the value sources of
** its kind and room for max(V x level^2, 16) nodes, appended to the data's
** channels.  Raises 0x80000002 (nothing left made).
*/
PSUBChannel *PSUBChannelCreate(PSUBData *data, VMap *map) {
  PSUBChannel *volatile made = NULL;
  if (!data)
    return NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  PSUBChannel *ch = (PSUBChannel *)StdAlloc(sizeof *ch);
  CkptArm1(0, ChannelFreeArm, ch);
  ch->state = data;
  ch->map = map;
  OrdInit(&ch->nodes);
  ch->edgeZone = BZCreate(sizeof(PSUBEdgeRec));
  ch->vertZone = BZCreate(sizeof(PSUBVertRec));
  ch->polyZone = BZCreate(sizeof(PSUBPolyRec));
  ch->nodeZone = BZCreate(sizeof(PSUBNode));
  Mesh *root = MeshInstRoot(data->mesh);
  ch->polySlot = XtraAlloc((int32_t)MESH_CODE('P', 'O', 'L', 'Y'), root, 0, PSQuad_FreePoly, ch);
  ch->vertSlot = XtraAlloc((int32_t)MESH_CODE('V', 'E', 'R', 'X'), root, 0, NULL, NULL);
  ch->weightMap = VMapFindPublic(data->mesh, VMAP_SUBV, "Subdivision", 0);
  ch->edgeSharpness = EdgeSharp;
  ch->vertexSharpness = VertSharp;
  if (map) {
    ch->seamTest = UVSeam;
    ch->value = UVValue;
    ch->uvValue[2] = 0.0f;
    if (const char *name = VMapPublicName(map))
      ch->mapName = StringCopy(name);
  } else {
    ch->seamTest = GeoSeam;
    ch->value = GeoValue;
  }
  uint32_t h = (uint32_t)data->level, room = MeshNumVrts(data->mesh) * h * h;
  OrdSetMax(&ch->nodes, room > 16 ? room : 16);
  ch->lastCount = 0;
  AddTail(&data->channels, (ENode *)ch);
  made = ch;
  CkptEnd();
  return made;
}

/*
** PSUBChannelUpdate: takes a channel and change bits; brings it up to
** date: splits to a raised level (kind 1), rebuilds every record keeping
** the displacements of every layer (kind 2), recomputes positions (all,
** or around the marked elements for a position-only change) and
** redisplaces them, carrying the layers when the level grew.  1 when done;
** 0 when a failure was absorbed: then every record, node and slot of the
** channel is released, the channel invalid (the next update rebuilds).
*/
int32_t PSUBChannelUpdate(PSUBChannel *channel, uint32_t bits) {
  PSUBChannel *ch = channel;
  if (!ch)
    return 0;
  PSUBData *D = ch->state, *M = D->source ? D->source : D;
  Mesh *mesh = D->mesh;
  volatile int32_t oldLevel = D->level;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return PSUBChannelReset(ch);
  }
  ch->icData = MeshICValidate(mesh);
  ch->ppData = MeshPPValidate(mesh);
  ch->vnData = MeshVNValidate(mesh);
  int32_t kind = PSUBUpdateKind(bits, ch, mesh);
  if (kind == 1) {
    PSUBDeepen(ch, D->builtLevel);
    ch->generation++;
  } else if (kind == 2) {
    int32_t r = PSUBSaveForRebuild(ch);
    BZClear(ch->edgeZone);
    BZClear(ch->vertZone);
    XtraClear(ch->vertSlot);
    XtraClear(ch->polySlot);
    BZClear(ch->polyZone);
    if (D->frameZone && !ch->map)
      BZClear(D->frameZone);
    PSUBNodesFree(ch);
    BZClear(ch->nodeZone);
    ch->flags &= (uint8_t)~0x3;
    ch->generation++;
    PSUBNodesReserve(ch);
    ch->edgedPolys = ch->corners = 0;
    if (!ch->map)
      D->polygonCount = 0; /* the count of the geometry channel's records */
    ch->passLevel = 0;
    ch->weightMap = VMapFindPublic(mesh, VMAP_SUBV, "Subdivision", 0);
    if (!(D->flags2 & 0x2) || r)
      MeshEnumeratePols(mesh, 0, NULL, PSQuad_BuildPoly, ch, NULL, NULL);
    if (D->polygonCount > 0) {
      MeshEnumeratePols(mesh, 0, kPsubTypes, PSQuad_PolyCentre, ch, NULL, NULL);
      MeshEnumeratePols(mesh, 0, kPsubTypes, PSQuad_BuildEdges, ch, NULL, NULL);
      MeshEnumeratePols(mesh, 0, kPsubTypes, PSQuad_LinkBase, ch, NULL, NULL);
      PSUBDeepen(ch, 1);
    }
    PSUBRestoreAfterRebuild(ch);
  }
  if (kind != 0 && D->builtLevel < D->level)
    oldLevel = D->builtLevel;
  D->builtLevel = D->level;
  D->builtCurrentLevel = D->currentLevel;
  int32_t positionOnly = kind == 0 && (bits & 0x80);
  if (kind != 0 && (M->flags & 0x10) && !ch->map)
    PSUBFindFirstFine(ch);
  ch->flags = (uint8_t)(positionOnly ? ch->flags | 0x8 : ch->flags & ~0x8);
  if (!positionOnly) {
    if (!PSUBCopyFromSource(ch) && D->polygonCount > 0) {
      ch->touchedPolys = 0;
      PSUBFirstStep(ch, 0, 0);
      if (D->currentLevel > 0)
        PSUBLevels(ch, 1, D->level, 0, 0);
      PSUBPassEnd(ch);
      if (!ch->map && (M->flags & 0x10)) {
        if (oldLevel < D->level && !D->source) {
          PSUBLevelCarry(ch, oldLevel);
        } else {
          int32_t layered = ch->layerSlotCount > 1;
          if (layered)
            PSUBRestoreLayers(ch);
          MeshEnumeratePols(mesh, 0, kPsubTypes, PSUBPolyUpdateDispFlag, ch, NULL, NULL);
          PSUBRedisplace(ch, !layered, 0);
        }
      }
      PSUBFreeLayerSlots(ch);
    }
  } else if (ch->edgedPolys) {
    /*
    ** A moved vertex changes the surface over the polygons around the
    ** vertices of its own polygons: the support, marked 0x80 in the end.
    ** One ring of polygons further (0x40 alone) is computed as scratch, its
    ** vertices in the first step too, so that every node of the support
    ** reads its outside neighbours at their own level; the scratch ring is
    ** then put back (from its snapshot, or with multiresolution from the
    ** base positions, which it leaves unchanged).
    */
    const MarkMode scratch = 0x40 | (0x80u << 16);
    ch->touchedPolys = 0;
    PSUBNodesClearBits(ch, PSUBN_DONE);
    MeshMarkVrts(mesh, 0, 0x80u << 16, NULL, NULL, NULL);
    MeshMarkPols(mesh, 0, 0xC0u << 16, kPsubTypes, NULL, NULL, NULL);
    MeshEnumerateVrts(mesh, 0x400, PSQuad_MarkAroundVertex, ch, NULL, NULL);
    MeshEnumeratePols(mesh, 0x400, kPsubTypes, PSQuad_MarkAroundPolygon, ch, NULL, NULL);
    MeshEnumerateVrts(mesh, 0x80, PSQuad_MarkRing, ch, NULL, NULL);
    MeshMarkVrtsOfPols(mesh, 0x40, 0x80, kPsubTypes);
    MeshMarkPols(mesh, 0x40, 0x80, kPsubTypes, NULL, NULL, NULL);
    MeshEnumerateVrts(mesh, 0x80, PSQuad_MarkRing, ch, NULL, NULL);
    MeshMarkVrtsOfPols(mesh, 0x40, 0x80, kPsubTypes);
    int32_t multi = !ch->map && (M->flags & 0x10);
    if (!multi)
      MeshEnumeratePols(mesh, scratch, kPsubTypes, PSQuad_SnapSave, ch, NULL, NULL);
    PSUBFirstStep(ch, 0x40, 0x80);
    if (D->currentLevel > 0)
      PSUBLevels(ch, 1, D->level, 0x40, 0);
    PSUBPassEnd(ch);
    MeshEnumeratePols(mesh, scratch, kPsubTypes, PSQuad_SnapRestore, ch, NULL, NULL);
    if (multi)
      PSUBRedisplaceMarked(ch, 0x80);
  }
  CkptEnd();
  if (D->polygonCount > 0)
    ch->flags |= 0x1;
  return 1;
}

namespace {

/* The geometry channel of the entry of kind K serving the mesh; raises 0x80000000 without one. */
PSUBChannel *GeometryOf(MeshMeta *K, Mesh *mesh) {
  PSUBData *volatile e = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  if (K && MeshIsStroke(mesh) && !MeshStrokeMorph(mesh)) {
    PSUBData *s = (PSUBData *)MeshMetaValidate(K, MeshInstSource(mesh));
    if (s && (s->flags & 0x10) && (PSUB_FLAGS(s) & 0x40))
      e = s;
  }
  if (!e && K)
    e = (PSUBData *)MeshMetaValidate(K, mesh);
  if (!e || !e->geometry)
    CkptRecover(KXe_FAILED);
  CkptEnd();
  return e->geometry;
}

}  // namespace

/*
** PSUBPolyGeometry: takes a mesh and a polygon; the geometry channel that
** serves the polygon (a sculpt stroke editing positions shares its
** source's while that is multiresolution and editing).  Raises 0x80000000
** when the mesh has no entry.
*/
PSUBChannel *PSUBPolyGeometry(Mesh *mesh, Polygon *polygon) {
  return GeometryOf(polygon && polygon->type ? (MeshMeta *)polygon->type->metaKind : NULL, mesh);
}

/* PSUBGeometry: takes a mesh; as PSUBPolyGeometry with the multiresolution type found by its code. */
PSUBChannel *PSUBGeometry(Mesh *mesh) {
  PolyType *t = PolyTypeCodeLookup(POLYTYPE_CODE('P', 'S', 'U', 'B'));
  return GeometryOf(t ? (MeshMeta *)t->metaKind : NULL, mesh);
}

/* PSUBPolyTest: takes a polygon and its mesh; 1 for a multiresolution polygon of 3 to 255 vertices. */
int32_t PSUBPolyTest(Polygon *polygon, Mesh *) {
  return polygon && polygon->type && polygon->type->code == POLYTYPE_CODE('P', 'S', 'U', 'B') &&
         polygon->vertexCount >= 3 && polygon->vertexCount <= 255;
}

/*
** PSUBTessSize: takes a polygon, its mesh and the record; triangles of the
** cage in cage mode, else the quads and vertices of the template of the
** polygon's size.  Raises what PSUBPolyGeometry raises.
*/
void PSUBTessSize(Polygon *polygon, Mesh *mesh, PolyTess *tess) {
  tess->primSize = 0, tess->vertexCount = 0, tess->primCount = 0;
  if (!PSUBPolyTest(polygon, mesh))
    return;
  int32_t n = polygon->vertexCount;
  PSUBChannel *c = PSUBPolyGeometry(mesh, polygon);
  if (c->state->flags2 & 0x2) {
    tess->primSize = 3, tess->vertexCount = n, tess->primCount = n - 2;
    return;
  }
  SUBDTessTemplate *t = PSUBTessTemplateGet(c, NULL, n);
  if (t)
    tess->primSize = 4, tess->vertexCount = (int32_t)t->numVerts, tess->primCount = (int32_t)t->numQuads;
}

/*
** PSUBTessellate: takes a polygon, its mesh and the record; the face
** type's triangulation in cage mode, else the template's quads with
** positions (and normals when asked) sampled in the mesh's sample buffer.
** primSize 0 for a polygon that fails PSUBPolyTest or a channel not built.
*/
void PSUBTessellate(Polygon *polygon, Mesh *mesh, PolyTess *tess) {
  tess->primSize = 0;
  if (!PSUBPolyTest(polygon, mesh))
    return;
  int32_t n = polygon->vertexCount;
  PSUBChannel *c = PSUBPolyGeometry(mesh, polygon);
  PSUBData *d = c->state;
  if (d->flags2 & 0x2) {
    PolyType *face = FaceType();
    if (face && face->tessellate) {
      MeshMetaValidate((MeshMeta *)face->metaKind, mesh);
      ((PolyTypeTessFunc)face->tessellate)(polygon, mesh, tess);
    }
    return;
  }
  if (!(c->flags & 0x1))
    return;
  SUBDTessTemplate *t = PSUBTessTemplateGet(c, NULL, n);
  if (!t || !d->sampleBuf || d->sampleBuf->capacity < t->numVerts)
    return;
  tess->primSize = 4;
  tess->primCount = (int32_t)t->numQuads;
  tess->vertexCount = (int32_t)t->numVerts;
  tess->indices = &t->quads[0][0];
  tess->influences = (int32_t)t->weightsPerVert;
  tess->sources = (int32_t *)t->cornerIndices;
  tess->weights = t->cornerWeights;
  tess->positions = d->sampleBuf->positions;
  tess->normals = d->sampleBuf->normals;
  if (tess->request & POLYTESS_NORMALS)
    PSUBTessSample(c, t, d->sampleBuf, polygon, NULL, t->numVerts);
  else
    PSUBSampleTemplate(c, t, d->sampleBuf, polygon, NULL, t->numVerts);
}

/*
** PSUBObjectVertexIds: polygon visitor over the data; for each corner
** vertex without an id, follows the attached object's child faces from
** the polygon's face down to the current level (at most 8 steps, the
** corner's vertex found again through the parent links) and stores the
** vertex id found.  0.
*/
int32_t PSUBObjectVertexIds(Polygon *polygon, void *data, void *) {
  PSUBData *d = (PSUBData *)data;
  PSUBData *S = d->source ? d->source : d;
  XObject O = S->subdivObject;
  if (!O || !S->vertexIds)
    return 0;
  const PSUBSubdivMethods *m = PSUB_SUBDIV(O);
  int32_t F = m->faceOfPolygon(O, polygon);
  if (F < 0)
    return 0;
  for (uint32_t i = 0; i < polygon->vertexCount; i++) {
    Vertex *v = polygon->vertices[i];
    if (XtraFastGetDB(S->vertexIds, v))
      continue;
    int32_t face = F, corner = (int32_t)i, steps = 0, found = 1;
    while (m->faceLevel(O, face) < d->currentLevel) {
      if (++steps > PSUB_MAX_STEPS) {
        found = 0;
        break;
      }
      int32_t t = m->vertexAtCorner(O, face, corner);
      int32_t G = m->childFaceAtCorner(O, face, corner);
      int32_t k = m->faceCornerCount(O, G), j = -1;
      for (int32_t c = 0; c < k && j < 0; c++) {
        int32_t jj = (corner + c) % k;
        if (m->parentVertex(O, m->vertexAtCorner(O, G, jj)) == t)
          j = jj;
      }
      if (j < 0) {
        found = 0;
        break;
      }
      face = G, corner = j;
    }
    if (found)
      *(uint32_t *)XtraGetAlloc(S->vertexIds, v) = (uint32_t)m->vertexAtCorner(O, face, corner);
  }
  return 0;
}

/*
** PSUBObjectBounds: takes a channel, an object, a face, the running count
** and the box; adds the points of the face's descendants at the data's
** level (at most 8 levels down) to the box.
*/
namespace {
void ObjectBounds(int32_t L, XObject O, int32_t face, int32_t *count, float *box, int32_t depth) {
  const PSUBSubdivMethods *m = PSUB_SUBDIV(O);
  int32_t k = m->faceCornerCount(O, face);
  if (m->faceLevel(O, face) < L && depth < PSUB_MAX_STEPS) {
    for (int32_t i = 0; i < k; i++)
      ObjectBounds(L, O, m->childFaceAtCorner(O, face, i), count, box, depth + 1);
    return;
  }
  for (int32_t i = 0; i < k; i++) {
    const float *p = m->vertexPosition(O, m->vertexAtCorner(O, face, i));
    if (!p)
      continue;
    for (int a = 0; a < 3; a++) {
      if (*count == 0 || p[a] < box[a])
        box[a] = p[a];
      if (*count == 0 || p[a] > box[3 + a])
        box[3 + a] = p[a];
    }
    (*count)++;
  }
}
}  // namespace

void PSUBObjectBounds(PSUBChannel *channel, XObject object, int32_t face, int32_t *count,
                      float *box) {
  if (channel && object && count && box)
    ObjectBounds(channel->state->level, object, face, count, box, 0);
}

/*
** PSUBVertexMovedTest: vertex visitor; the context's words 1 to 3 are the
** mesh and two point-position entries.  1 when the vertex is gone, lacks a
** position in either entry or differs in a component (exactly; NaN
** differs), else 0.
*/
int32_t PSUBVertexMovedTest(Vertex *vertex, void *context, void *) {
  void **w = (void **)context;
  Mesh *mesh = (Mesh *)w[1];
  if (!MeshVrtCheck(mesh, vertex))
    return 1;
  const float *a = MeshPPosition((MeshPointPositions *)w[2], vertex);
  const float *b = MeshPPosition((MeshPointPositions *)w[3], vertex);
  if (!a || !b)
    return 1;
  for (int i = 0; i < 3; i++)
    if (!(a[i] == b[i]))
      return 1;
  return 0;
}

/*
** PSUBCollectQuadNodes: takes a channel, a quad and a collect record; the
** collector of the node lists.  Without nodes it counts the corners of the
** quads at the target level (clearing their claim bit in non-uniform
** refinement); with nodes it lists each distinct node once, with the quad
** and corner it was found at, and files every corner's list position in
** the index map when there is one (the position of a node listed before
** is read from positions, indexed by node index).  1.
*/
int32_t PSUBCollectQuadNodes(PSUBChannel *ch, PSQuad *q, PSUBNodeCollect *K) {
  PSUBData *D = ch->state;
  int32_t T = (K->flags & 0x8) ? D->level : D->currentLevel;
  int32_t uniform = (PSUB_FLAGS(D) & 0x20) != 0;
  if (!uniform && (int32_t)(q->levelFlags & PSQ_LEVEL) < T) {
    if (q->children && !(q->levelFlags & PSQ_REGULAR))
      for (int32_t c = 0; c < 4; c++)
        PSUBCollectQuadNodes(ch, &q->children[c], K);
    return 1;
  }
  for (int32_t k = 0; k < 4; k++) {
    PSUBNode *N = q->corner[k];
    if (!N)
      continue;
    if (!K->nodes) {
      if (!uniform)
        N->state &= (uint16_t)~PSUBN_CLAIMED;
      K->count++;
      continue;
    }
    int32_t fresh = uniform ? (q->levelFlags & PSQ_OWNS(k)) != 0 : !(N->state & PSUBN_CLAIMED);
    if (fresh && K->count < K->capacity) {
      if (!uniform)
        N->state |= PSUBN_CLAIMED;
      if (K->positions && N->index < K->positionCount)
        K->positions[N->index] = (uint32_t)K->count;
      if (K->indexMap && K->indexCount < K->indexRoom)
        K->indexMap[K->indexCount++] = (uint16_t)K->count;
      if (K->quads)
        K->quads[K->count] = q;
      if (K->corners)
        K->corners[K->count] = (uint32_t)k;
      K->nodes[K->count++] = N;
    } else if (K->indexMap && K->indexCount < K->indexRoom) {
      uint32_t at = K->positions && N->index < K->positionCount ? K->positions[N->index] : 0;
      K->indexMap[K->indexCount++] = (uint16_t)(at < (uint32_t)K->count && K->nodes[at] == N ? at : 0);
    }
  }
  return 1;
}

/* Hands every quad of a polygon's walk at the target level to the collector (the ring in uniform refinement). */
void PSUBCollectPoly(PSUBChannel *ch, PSUBPolyRec *r, PSUBNodeCollect *K) {
  PSUBData *D = ch->state;
  if (!(PSUB_FLAGS(D) & 0x20)) {
    for (int32_t i = 0; i < r->count; i++)
      PSUBCollectQuadNodes(ch, &r->quads[i], K);
    return;
  }
  int32_t T = (K->flags & 0x8) ? D->level : D->currentLevel;
  PSQuad *S = r->ringStart = PSQuad_FirstAtLevel(r, T);
  for (PSQuad *q = S; q;) {
    PSUBCollectQuadNodes(ch, q, K);
    q = q->next;
    if (q == S)
      break;
  }
}

/*
** PSUBPolyNodeList: takes a mesh, a polygon, flags (0x8: the data's level
** in place of the current level), a capacity, out count, a nodes buffer,
** out quads and out corners; the distinct nodes of the polygon at the
** target level in walk order, each with the quad and corner it was listed
** from.  A capacity of 0 or less allocates the arrays (shrunk to the count
** at 0; the caller frees nodes, quads and corners with that count), a
** positive one fills the caller's buffer (nodes only; null when it is
** smaller than the corners walked).  Null (count 0) for another polygon,
** one without a record or nodes, or when memory runs out.
*/
PSUBNode **PSUBPolyNodeList(Mesh *mesh, Polygon *polygon, int32_t flags, int32_t capacity,
                            int32_t *count, PSUBNode **nodes, PSQuad ***quads, uint32_t **corners) {
  if (count)
    *count = 0;
  if (quads)
    *quads = NULL;
  if (corners)
    *corners = NULL;
  if (!PSUBPolyTest(polygon, mesh))
    return NULL;
  PSUBNodeCollect K;
  memset(&K, 0, sizeof K);
  K.flags = (uint32_t)flags;
  PSUBChannel *volatile cv = NULL;
  PSUBNodeCollect *volatile kp = &K;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  cv = PSUBGeometry(mesh);
  PSUBChannel *C = cv;
  PSUBPolyRec *r = PSUBPolyRecOf(C, polygon);
  if (!r || !r->quads) {
    CkptEnd();
    return NULL;
  }
  PSUBCollectPoly(C, r, kp);
  int32_t total = K.count;
  if (total == 0 || (capacity > 0 && capacity < total)) {
    CkptEnd();
    return NULL;
  }
  if (capacity < 1) {
    K.nodes = (PSUBNode **)StdAlloc(sizeof(PSUBNode *) * (size_t)total);
    CkptArm2PS(0, StdFreeArm, K.nodes, sizeof(PSUBNode *) * (size_t)total);
    if (quads) {
      K.quads = (PSQuad **)StdAlloc(sizeof(PSQuad *) * (size_t)total);
      CkptArm2PS(0, StdFreeArm, K.quads, sizeof(PSQuad *) * (size_t)total);
    }
    if (corners) {
      K.corners = (uint32_t *)StdAlloc(sizeof(uint32_t) * (size_t)total);
      CkptArm2PS(0, StdFreeArm, K.corners, sizeof(uint32_t) * (size_t)total);
    }
    K.capacity = total;
  } else {
    K.nodes = nodes;
    K.capacity = capacity;
  }
  K.count = 0;
  PSUBCollectPoly(C, r, kp);
  CkptEnd();
  if (capacity < 1 && K.count < total) {
    /* Shrunk to the count, the size the caller frees them with; a failure frees all three. */
    volatile size_t had[3] = {(size_t)total, (size_t)total, (size_t)total};
    if (CKPT_BEGIN()) {
      FreeHeap(kp->nodes, sizeof(PSUBNode *) * had[0]);
      if (kp->quads)
        FreeHeap(kp->quads, sizeof(PSQuad *) * had[1]);
      if (kp->corners)
        FreeHeap(kp->corners, sizeof(uint32_t) * had[2]);
      CkptSuckCode(NULL);
      return NULL;
    }
    size_t n = (size_t)K.count;
    K.nodes = (PSUBNode **)StdRealloc(K.nodes, sizeof(PSUBNode *) * (size_t)total, sizeof(PSUBNode *) * n);
    had[0] = n;
    if (K.quads)
      K.quads = (PSQuad **)StdRealloc(K.quads, sizeof(PSQuad *) * (size_t)total, sizeof(PSQuad *) * n);
    had[1] = n;
    if (K.corners)
      K.corners = (uint32_t *)StdRealloc(K.corners, sizeof(uint32_t) * (size_t)total, sizeof(uint32_t) * n);
    CkptEnd();
  }
  if (count)
    *count = K.count;
  if (quads)
    *quads = K.quads;
  if (corners)
    *corners = K.corners;
  return K.nodes;
}

/*
** PSUBPolyNodeTraceListN: takes a mesh, a polygon, a mode, out count, a
** user word, out index count, the index array and its room in entries;
** the polygon's nodes, and for every quad corner the 16-bit position of
** its node written into the array; null (counts cleared) when the polygon
** is not a multiresolution polygon of 3 to 255 vertices, has no nodes, has
** more than 65,535 nodes or more corners than the array has room for.
** PSUBPolyNodeTraceList: the same with an array of unstated size, taken
** as room for 65,535 entries.  The node array is the caller's, freed
** with the count.  A listed node's position is found through an array
** indexed by node index, not by searching the list.  Raises nothing (null
** when memory runs out).
*/
void *PSUBPolyNodeTraceListN(Mesh *mesh, Polygon *polygon, int32_t mode, int32_t *count,
                             void *user, int32_t *indexCount, uint16_t *indices, int32_t room) {
  (void)user;
  if (!PSUBPolyTest(polygon, mesh))
    return NULL;
  if (count)
    *count = 0;
  if (indexCount)
    *indexCount = 0;
  PSUBNodeCollect K;
  memset(&K, 0, sizeof K);
  K.flags = (uint32_t)mode & 0x8u;
  PSUBNodeCollect *volatile kp = &K;
  volatile size_t posBytes = 0, nodeBytes = 0;
  if (CKPT_BEGIN()) {
    if (posBytes)
      FreeHeap(kp->positions, posBytes);
    if (nodeBytes)
      FreeHeap(kp->nodes, nodeBytes);
    CkptSuckCode(NULL);
    return NULL;
  }
  PSUBChannel *C = PSUBGeometry(mesh);
  PSUBPolyRec *r = PSUBPolyRecOf(C, polygon);
  if (!r || !r->quads || !indices) {
    CkptEnd();
    return NULL;
  }
  PSUBCollectPoly(C, r, kp);
  int32_t total = K.count;
  if (total == 0 || total > room) {
    CkptEnd();
    return NULL;
  }
  K.nodes = (PSUBNode **)StdAlloc(sizeof(PSUBNode *) * (size_t)total);
  nodeBytes = sizeof(PSUBNode *) * (size_t)total;
  /* A sparse map: an entry is read only after its node is found at that list position, so it needs no clearing. */
  K.positionCount = C->nodes.count;
  K.positions = (uint32_t *)StdAlloc(sizeof(uint32_t) * (size_t)(K.positionCount ? K.positionCount : 1));
  posBytes = sizeof(uint32_t) * (size_t)(K.positionCount ? K.positionCount : 1);
  K.capacity = total;
  K.indexMap = indices;
  K.indexRoom = room;
  K.count = 0;
  PSUBCollectPoly(C, r, kp);
  FreeHeap(K.positions, posBytes);
  posBytes = 0;
  if (K.count > 65535) {
    FreeHeap(K.nodes, nodeBytes);
    CkptEnd();
    return NULL;
  }
  if (K.count < total) {
    K.nodes = (PSUBNode **)StdRealloc(K.nodes, nodeBytes, sizeof(PSUBNode *) * (size_t)K.count);
    nodeBytes = sizeof(PSUBNode *) * (size_t)K.count;
  }
  CkptEnd();
  if (count)
    *count = K.count;
  if (indexCount)
    *indexCount = K.indexCount;
  return K.nodes;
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
  PSUBDispLayer *l = (PSUBDispLayer *)StdAlloc(sizeof *l);
  CkptArm2PS(0, StdFreeArm, l, sizeof *l);
  l->name = StringCopy(name);
  l->opacity = 1.0;
  l->enable = 1;
  OrdAppend(&d->layers, l);
  d->currentLayer = 0;
}

/* PSUBLayersFree: frees every layer and empties the list. */
void PSUBLayersFree(PSUBData *d) {
  OrdFreeAll(&d->layers, FreeLayer);
  OrdInit(&d->layers);
  d->currentLayer = 0;
}
