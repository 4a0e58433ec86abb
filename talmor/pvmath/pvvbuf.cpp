/*
** The viewport buffers of mesh bins over the polygon octree.
**
** The registry of buffer clients decides the attribute layout of every
** bin's buffers; the host's settings and callbacks are kept here.  Every
** bin of the visible layer gets its attribute buffers, written through
** polygon vertex buffers in the order of a depth-first walk of the bin's
** octree; each polygon's entry records where its vertices and primitives
** lie, so that one polygon can be read back or rewritten in place.
** Displaced copies, the full refresh and the per-polygon updates are in
** pvvbdisp.cpp and pvvbpoly.cpp, the overlays in pvvbover.cpp.
*/
#include <stdint.h>
#include <string.h>

#include <atomic>

#include <stdio.h>

#include <brevik/avb.h>
#include <brevik/cache.h>
#include <brevik/guid.h>
#include <brevik/hash.h>
#include <brevik/heap.h>
#include <brevik/port.h>
#include <brevik/xcom.h>
#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/mt.h>
#include <brevik/ord.h>

#include "mesh/meshint.h"
#include "pvmath/pvint.h"
#include "pvmath/pvvbint.h"
#include "talmor/eval.h"
#include "talmor/imesh.h"
#include "talmor/item.h"
#include "talmor/mbin.h"
#include "talmor/ptch.h"

namespace {

void EmptyCache(void);

/* The registry (main thread: the host registers and removes clients there). */
Ord gClients;
uint32_t gKindCount[4];
uint32_t gNormalsCount;
uint32_t gDefaults;
uint32_t gBufferClass;

/* The host's settings. */
struct Settings {
  void (*inval)(void *data);
  void *invalData;
  MeshVBDispFunc disp;
  MeshVBUVFunc uv;
  void *uvData;
  uint32_t pixelBlending = 1;
  uint32_t caching = 1;
  double time[2];
  uint32_t forceAlt;
  std::atomic<int32_t> readDepth{0};
} gSet;

/* A new client, listed and counted; its block is taken back when the listing fails. */
MeshVBClient *Add(uint64_t id, int32_t kind, uint32_t wantsNormals) {
  MeshVBClient *volatile made = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  MeshVBClient *c = (MeshVBClient *)PVAlloc(1, sizeof(MeshVBClient));
  CkptArm2PS(0, StdFreeArm, c, sizeof(MeshVBClient));
  c->id = id;
  c->kind = kind;
  c->wantsNormals = wantsNormals;
  OrdAppend(&gClients, c);
  made = c;
  CkptEnd();
  gKindCount[kind]++;
  if (wantsNormals)
    gNormalsCount++;
  return made;
}

}  // namespace

/*
** MeshVBClientRegister: takes (id, kind 0 to 3, wants normals, buffer
** class); the new client, or null for a kind outside 0 to 3 or when it
** cannot be made (nothing counted for it; the failure is taken).  The
** first call registers the two default clients (kinds 0 and 1, with
** normals) first; defaults that could not be made are made by a later call.
*/
MeshVBClient *MeshVBClientRegister(uint64_t id, int32_t kind, uint32_t wantsNormals,
                                   uint32_t bufferClass) {
  if (kind < 0 || kind > 3)
    return NULL;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  while (gDefaults < 2) {
    Add(0, (int32_t)gDefaults, 1);
    gDefaults++;
  }
  MeshVBClient *c = Add(id, kind, wantsNormals);
  gBufferClass = bufferClass;
  CkptEnd();
  return c;
}

/* MeshVBClientRemove: takes a registered client; uncounts, unlists and frees it. */
void MeshVBClientRemove(MeshVBClient *client) {
  if (!client)
    return;
  for (uint32_t i = 0; i < gClients.count; i++)
    if (gClients.elements[i] == client) {
      OrdRemove(&gClients, client, (int)i);
      gKindCount[client->kind]--;
      if (client->wantsNormals)
        gNormalsCount--;
      PVFree(client, 1, sizeof(MeshVBClient));
      return;
    }
}

void PVVBClientsFree(void) {
  for (uint32_t i = 0; i < gClients.count; i++)
    PVFree(gClients.elements[i], 1, sizeof(MeshVBClient));
  OrdFree(&gClients);
  memset(gKindCount, 0, sizeof gKindCount);
  gNormalsCount = gDefaults = gBufferClass = 0;
}

uint32_t MeshVBGetAVBType(void) { return 3; }
void MeshVBSetAVBType(uint32_t bufferClass) { gBufferClass = bufferClass; }

/* MeshVBClientCounts: the four kind counts and the normals count (five words). */
void MeshVBClientCounts(uint32_t *out) {
  memcpy(out, gKindCount, sizeof gKindCount);
  out[4] = gNormalsCount;
}

/*
** MeshVBLayout: takes the twenty attributes of a bin's buffers; zeroes
** them and writes the client-derived leading ones (triangles and positions
** for surface clients, normals, outline lines); the number written.  With
** no client counted at all, one of every kind and one normals client are
** counted from then on.
*/
int32_t MeshVBLayout(PolyVBufAttr *layout) {
  if (!gKindCount[0] && !gKindCount[1] && !gKindCount[2] && !gKindCount[3] && !gNormalsCount) {
    for (int k = 0; k < 4; k++)
      gKindCount[k] = 1;
    gNormalsCount = 1;
  }
  memset(layout, 0, 20 * sizeof *layout);
  int32_t n = 0;
  if (gKindCount[0]) {
    layout[n++].kind = POLYVB_TRIANGLES;
    layout[n++].kind = POLYVB_POSITION;
  }
  if (gNormalsCount)
    layout[n++].kind = POLYVB_NORMAL;
  if (gKindCount[1])
    layout[n++].kind = POLYVB_OUTLINE;
  return n;
}

/* The host's settings: each stores its arguments (see the header). */
void AVBClientSetInvalFunc(void (*function)(void *data), void *data) {
  gSet.inval = function;
  gSet.invalData = data;
}
void MeshVBSetDispFunc(MeshVBDispFunc function) { gSet.disp = function; }
void MeshVBSetUVFunc(MeshVBUVFunc function, void *data) {
  gSet.uv = function;
  gSet.uvData = data;
}
uint32_t MeshDispSetPixelBlending(uint32_t flag) { return gSet.pixelBlending = flag; }
uint32_t MeshDispPixelBlending(void) { return gSet.pixelBlending; }
void MeshVBSetTime(double time, int32_t which) { gSet.time[which ? 1 : 0] = time; }
void MeshVBForceAltTime(uint32_t flag) { gSet.forceAlt = flag; }
void MeshVBGetStart(void) { gSet.readDepth.fetch_add(1, std::memory_order_relaxed); }
void MeshVBGetEnd(void) { gSet.readDepth.fetch_sub(1, std::memory_order_relaxed); }

/* MeshVBCachingSetEnabled: a new value calls the invalidation callback (the cache is empty). */
void MeshVBCachingSetEnabled(uint32_t flag) {
  if (flag == gSet.caching)
    return;
  gSet.caching = flag;
  EmptyCache();
}
uint32_t MeshVBCachingEnabled(void) { return gSet.caching; }

MeshVBDispFunc PVVBDispFunc(void) { return gSet.disp; }
MeshVBUVFunc PVVBUVFunc(void) { return gSet.uv; }

/* ---- Bin buffers -------------------------------------------------------------------------- */

namespace {

void SetAttr(PolyVBufAttr *a, uint32_t mode, uint32_t kind) {
  memset(a, 0, sizeof *a);
  a->mode = mode;
  a->kind = kind;
}

void DestroyGeneratorArm(void *g) { PVVBDestroyGenerator((PolyVBuf **)g); }

void InvalidateHost(void) {
  if (gSet.inval)
    gSet.inval(gSet.invalData);
}

}  // namespace

void PVVBNodeBounds(OTNode *n) {
  for (int i = 0; i < 8; i++)
    if (OTNode *c = n->child[i]) {
      PVVBNodeBounds(c);
      for (int k = 0; k < 3; k++) {
        if (c->min[k] < n->min[k])
          n->min[k] = c->min[k];
        if (c->max[k] > n->max[k])
          n->max[k] = c->max[k];
      }
    }
  for (OTPolyEntry *pe = n->list; pe; pe = pe->next) {
    for (int k = 0; k < 3; k++) {
      if (pe->min[k] < n->min[k])
        n->min[k] = pe->min[k];
      if (pe->max[k] > n->max[k])
        n->max[k] = pe->max[k];
    }
    if (pe->next == pe)
      break;
  }
}

namespace {

/* The normals copy: a buffer of its own holding the values of the set's normals attribute. */
void MakeNormalsCopy(BinAVBSet *set) {
  PVVBDestroyBuffer(&set->normalsCopy);
  PolyVBufAttr *n = PVVBLayoutAttr(set, POLYVB_FILL, POLYVB_NORMAL);
  if (!n || !n->buffer)
    return;
  uint32_t count = 0, dim = 0;
  const float *values = (const float *)AVBGetSystemData(n->buffer, NULL, &count, &dim, NULL);
  if (values && count)
    set->normalsCopy = AVBCreateVCopy(AVB_CLASS_HYBRID, dim, count, values, 0);
}

/* Layout buffers and generators destroyed after a failed allocation (the failure goes on). */
struct BuildState {
  MeshOT *ot;
  OTEntry *entry;
  PolyVBuf *layoutBuf;
  PolyVBuf *curveBuf;
};

void FailedLayoutArm(void *data) {
  BuildState *b = (BuildState *)data;
  BinAVBSet *set = b->entry->vb;
  for (int32_t i = 0; i < set->layoutCount; i++)
    PVVBDestroyBuffer(&set->layout[i].buffer);
  for (int i = 0; i < BIN_LAYOUT_MAX; i++)
    PVVBDestroyGenerator(&b->entry->generators[i]);
}

void BeginUpdates(PolyVBufAttr *a, int32_t n) {
  for (int32_t i = 0; i < n; i++)
    if (a[i].buffer)
      AVBUpdateBegin(a[i].buffer, 0);
}

void EndUpdates(PolyVBufAttr *a, int32_t n) {
  for (int32_t i = 0; i < n; i++)
    if (a[i].buffer)
      AVBUpdateEnd(a[i].buffer);
}

/* The generators of a set's named attributes kept in the entry after the layout's twenty. */
PolyVBufAttr *NamedGeneratorAttr(BinAVBSet *set, int i) {
  switch (i) {
    case 0:
      return &set->cagePositions;
    case 1:
      return &set->guidePositions;
    case 2:
    case 3:
    case 4:
      return &set->boundary[i - 2];
    default:
      return &set->faceNormals;
  }
}

/* Builds one bin's buffers over the layout (steps of a layer build for one entry). */
void BuildEntry(MeshOT *ot, OTEntry *e, const PolyVBufAttr *layout, int32_t n) {
  BinAVBSet *set = e->vb;
  Mesh *mesh = ot->mesh;
  /* The bin's display name only for the debug timer lines (it swallows its own failures). */
  const char *name = e->bin && DBlevel() >= 3 ? MeshBinSynthName(e->bin) : "";
  DBLprintf(3, "MeshBin AVB Start (%p= %s)\n", (void *)e->bin, name ? name : "");
  BinAVBSetRelease(set, e);
  for (int i = 0; i < BIN_LAYOUT_MAX; i++)
    PVVBDestroyGenerator(&e->generators[i]);
  memcpy(set->layout, layout, sizeof set->layout);
  set->layoutCount = n;
  SetAttr(&set->curveLines, POLYVB_WIRE, POLYVB_OUTLINE);
  SetAttr(&set->curvePositions, POLYVB_WIRE, POLYVB_POSITION);
  e->maxPolyVertices = e->vertexCount = e->primCount = 0;

  BuildState b = {ot, e, NULL, NULL};
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, DestroyGeneratorArm, &b.layoutBuf);
  CkptArm1(1, DestroyGeneratorArm, &b.curveBuf);
  b.layoutBuf = PolyVBufCreate(mesh, set->layout, n);
  b.curveBuf = PolyVBufCreate(mesh, &set->curveLines, 2);
  PolyVBufResetCount(b.layoutBuf);
  PolyVBufResetCount(b.curveBuf);

  /* Counting: surface vertices into the layout; polygons without any are tried as curves. */
  auto count = [&](OTPolyEntry *pe) {
    PVVBPolyBounds(ot, pe);
    int32_t before = n > 1 ? set->layout[1].vertexCursor : 0;
    PolyVBufCountPoly(pe->polygon, b.layoutBuf);
    uint32_t d = (uint32_t)((n > 1 ? set->layout[1].vertexCursor : 0) - before);
    if (d > e->maxPolyVertices)
      e->maxPolyVertices = d;
    if (!d) {
      int32_t lines = set->curveLines.vertexCursor;
      PolyVBufCountPoly(pe->polygon, b.curveBuf);
      if (set->curveLines.vertexCursor != lines)
        pe->polygon->hdr.flags |= PV_POLY_CURVE;
    }
  };
  PVVBWalk(e->root, count, 0, NULL);

  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(0, FailedLayoutArm, &b);
  PolyVBufAllocate(b.layoutBuf, AVB_CLASS_HYBRID);
  CkptEnd();
  PolyVBufResetCount(b.layoutBuf);
  BeginUpdates(set->layout, n);
  auto write = [&](OTPolyEntry *pe) {
    PVVBPolyBounds(ot, pe);
    pe->firstVertex = (uint32_t)set->layout[0].vertexCursor;
    pe->firstPrim = (uint32_t)set->layout[0].primCursor;
    PolyVBufGenPoly(pe->polygon, b.layoutBuf);
    pe->primCount = (uint32_t)set->layout[0].primCursor - pe->firstPrim;
  };
  PVVBWalk(e->root, write, 0, NULL);
  EndUpdates(set->layout, n);

  for (int32_t i = 0; i < n; i++)
    if (set->layout[i].kind != POLYVB_TRIANGLES && set->layout[i].kind != POLYVB_OUTLINE)
      e->generators[i] = PolyVBufCreate(mesh, &set->layout[i], 1);
  for (int i = 0; i < 6; i++) {
    PVVBDestroyGenerator(&e->generators[BIN_LAYOUT_MAX + i]);
    e->generators[BIN_LAYOUT_MAX + i] = PolyVBufCreate(mesh, NamedGeneratorAttr(set, i), 1);
  }

  /* Curves: the polygons flagged by the count, in their own two attributes. */
  if (set->curveLines.vertexCursor) {
    ot->hasCurves = 1;
    PolyVBufAllocate(b.curveBuf, AVB_CLASS_HYBRID);
    PolyVBufResetCount(b.curveBuf);
    BeginUpdates(&set->curveLines, 2);
    auto curve = [&](OTPolyEntry *pe) {
      if (!(pe->polygon->hdr.flags & PV_POLY_CURVE))
        return;
      pe->firstVertex = (uint32_t)set->curveLines.vertexCursor;
      pe->firstPrim = (uint32_t)set->curveLines.primCursor;
      PolyVBufGenPoly(pe->polygon, b.curveBuf);
      pe->primCount = (uint32_t)set->curveLines.primCursor - pe->firstPrim;
    };
    PVVBWalk(e->root, curve, 15181, "OTAVB_CurveEnumerate: loop in octree");
    EndUpdates(&set->curveLines, 2);
    PVVBDestroyGenerator(&set->curveBuffer);
    set->curveBuffer = PolyVBufCreate(mesh, &set->curvePositions, 1);
  }
  CkptEnd();

  if (n && set->layout[0].vertexCursor) {
    if (CKPT_BEGIN()) {
      PVVBDestroyBuffer(&set->normalsCopy);
      CkptPropagate();
      return;
    }
    MakeNormalsCopy(set);
    CkptEnd();
  }
  e->vertexCount = n ? (uint32_t)set->layout[0].vertexCursor : 0;
  e->primCount = n ? (uint32_t)set->layout[0].primCursor : 0;
  if (e->vertexCount && PVVBDisplaced(e))
    PVVBDisplacedCopies(ot, e, 0);
  if (__atomic_load_n(&ot->layerFlags[1], __ATOMIC_ACQUIRE) & OT_LAYER_BOUNDS)
    PVVBNodeBounds(e->root);
  DBLprintf(3, "MeshBin AVB End (%p= %s)\n", (void *)e->bin, name ? name : "");
}

void DestroySharedUV(MeshOT *ot) {
  PVVBDestroyBuffer(&ot->uvIndexAVB[0]);
  PVVBDestroyBuffer(&ot->uvIndexAVB[1]);
}

/* Builds every bin of a layer (the cached buffers at the current time serve instead). */
void BuildLayer(MeshOT *ot, int32_t layer) {
  ot->binContext = MeshBinContext();
  if (MeshVBCached((CineItem *)ot->binContext, ot))
    return;
  DBLprintf(3, "OT validate AVBs start (%d)\n", layer);
  PolyVBufAttr layout[BIN_LAYOUT_MAX];
  int32_t n = MeshVBLayout(layout);
  for (uint32_t i = 0; i < ot->byOrder[layer].count; i++)
    BuildEntry(ot, (OTEntry *)ot->byOrder[layer].elements[i], layout, n);
  uint32_t flags = __atomic_load_n(&ot->layerFlags[layer], __ATOMIC_ACQUIRE);
  if (!(flags & OT_LAYER_VBUF8))
    DestroySharedUV(ot);
  __atomic_store_n(&ot->layerFlags[layer], (flags | OT_LAYER_VBUF4) & ~(uint32_t)OT_LAYER_VBUF8,
                   __ATOMIC_RELEASE);
  DBLprintf(3, "OT validate AVBs end (%d)\n", layer);
}

/* The point buffers, made when missing: every visible point numbered in mesh order. */
void FillPoints(MeshOT *ot, uint32_t mode, int32_t refresh) {
  AVBUpdateBegin(ot->pointAVB, (int32_t)mode);
  ot->vbRefresh = (uint32_t)refresh;
  MeshEnumerateVrts(ot->mesh, refresh == 2 ? 0x400 : 0, OTPointFill, ot, ot->positions, NULL);
  AVBUpdateEnd(ot->pointAVB);
}

int32_t CountVisible(Vertex *point, void *count, void *) {
  if (!(point->hdr.marks & 0x8000))
    (*(uint32_t *)count)++;
  return 0;
}

void MakePointBuffers(MeshOT *ot) {
  uint32_t n = 0;
  MeshEnumerateVrts(ot->mesh, 0, CountVisible, &n, NULL, NULL);
  if (!n)
    return;
  if (CKPT_BEGIN()) {
    PVVBDestroyBuffer(&ot->pointAVB);
    PVVBDestroyBuffer(&ot->pointIndexAVB);
    CkptPropagate();
    return;
  }
  ot->pointAVB = AVBCreateVCopy(AVB_CLASS_HYBRID, 3, n, NULL, 0);
  ot->pointIndexAVB = AVBCreateICopy(AVB_CLASS_HYBRID, 1, n, NULL, 0);
  ot->pointCount = 0;
  FillPoints(ot, 0, 0);
  AVBUpdateBegin(ot->pointIndexAVB, 0);
  int32_t *index = (int32_t *)AVBGrab(ot->pointIndexAVB, 0, n);
  for (uint32_t k = 0; k < n; k++)
    index[k] = (int32_t)k;
  AVBDrop(ot->pointIndexAVB);
  AVBUpdateEnd(ot->pointIndexAVB);
  ot->pointCount = n;
  CkptEnd();
}

void ClearContextArm(void) { MeshBinSetContext(NULL); }

/* Releases every set of both layers; the layers' buffers are no longer valid nor in use. */
void ReleaseAll(MeshOT *ot) {
  for (int layer = 0; layer < 2; layer++) {
    for (uint32_t i = 0; i < ot->byOrder[layer].count; i++) {
      OTEntry *e = (OTEntry *)ot->byOrder[layer].elements[i];
      BinAVBSetRelease(e->vb, e);
    }
    __atomic_fetch_and(&ot->layerFlags[layer], ~(uint32_t)OT_LAYER_VBUF4, __ATOMIC_RELEASE);
  }
  ot->vbInUse = 0;
}

}  // namespace

/* BinAVBSetInit: a new set's owner, item and the named attributes' modes and kinds. */
void BinAVBSetInit(BinAVBSet *set, MeshOT *ot, CineItem *item) {
  memset(set, 0, sizeof *set);
  set->octree = ot;
  set->item = item;
  SetAttr(&set->curveLines, POLYVB_WIRE, POLYVB_OUTLINE);
  SetAttr(&set->curvePositions, POLYVB_WIRE, POLYVB_POSITION);
  for (int i = 0; i < 3; i++)
    SetAttr(&set->boundary[i], POLYVB_FILL, POLYVB_EDGE);
  SetAttr(&set->guideLines, POLYVB_GUIDE, POLYVB_OUTLINE);
  SetAttr(&set->guidePositions, POLYVB_GUIDE, POLYVB_POSITION);
  SetAttr(&set->cageLines, POLYVB_CAGE, POLYVB_OUTLINE);
  SetAttr(&set->cagePositions, POLYVB_CAGE, POLYVB_POSITION);
  SetAttr(&set->colourValues, POLYVB_FILL, POLYVB_VMAP);
  SetAttr(&set->faceNormals, POLYVB_FILL, POLYVB_FACENORMAL);
  SetAttr(&set->displacedPositions, POLYVB_FILL, POLYVB_POSITION);
  SetAttr(&set->displacedNormals, POLYVB_FILL, POLYVB_NORMAL);
}

void BinAVBSetRelease(BinAVBSet *set, OTEntry *entry) {
  if (!set)
    return;
  for (int32_t i = 0; i < set->layoutCount; i++)
    PVVBDestroyBuffer(&set->layout[i].buffer);
  PVVBDestroyBuffer(&set->displacedPositionsCopy);
  PVVBDestroyBuffer(&set->displacedNormalsCopy);
  set->displacedPositions.buffer = set->displacedNormals.buffer = NULL;
  PVVBDestroyBuffer(&set->curveLines.buffer);
  PVVBDestroyBuffer(&set->curvePositions.buffer);
  PVVBDestroyBuffer(&set->cageLines.buffer);
  PVVBDestroyBuffer(&set->cagePositions.buffer);
  PVVBDestroyBuffer(&set->guideLines.buffer);
  PVVBDestroyBuffer(&set->guidePositions.buffer);
  for (int i = 0; i < 3; i++) {
    PVVBDestroyBuffer(&set->boundary[i].buffer);
    set->boundary[i].segment = 0;
  }
  PVVBDestroyBuffer(&set->colourValues.buffer);
  PVVBDestroyBuffer(&set->faceNormals.buffer);
  PVVBDestroyBuffer(&set->colour2);
  PVVBDestroyBuffer(&set->flippedNormals);
  PVVBDestroyBuffer(&set->normalsCopy);
  PVVBDestroyBuffer(&set->dPdu);
  PVVBDestroyBuffer(&set->dPdv);
  PVVBDestroyBuffer(&set->derivExtras);
  set->derivNormals = NULL;
  PVVBDestroyBuffer(&set->polygonColours);
  if (entry) {
    for (uint32_t i = 0; i < entry->texInfos.count; i++)
      PVVBTexInfoFree((TexInfoEntry *)entry->texInfos.elements[i]);
    entry->texInfos.count = 0;
    entry->texInfoCount = 0;
    PVVBSamplesFree(entry);
    PVVBDestroyGenerator(&entry->tempBuf);
  }
}

void BinAVBEmpty(MeshOT *ot) {
  for (int layer = 0; layer < 2; layer++)
    __atomic_store_n(&ot->layerFlags[layer], 0u, __ATOMIC_RELEASE);
  PVVBDestroyBuffer(&ot->pointAVB);
  PVVBDestroyBuffer(&ot->pointIndexAVB);
  PVVBColourRelease(ot);
  ot->hasCurves = 0;
  ot->nodeSerial = 0;
  ot->polyCount = 0;
  ot->vbInUse = 0;
  ot->entrySerial = 0;
}

namespace {

/* Some layer-1 bin is displaced while the viewport shows displacement. */
bool AnyDisplaced(MeshOT *ot) {
  for (uint32_t i = 0; i < ot->byOrder[1].count; i++)
    if (PVVBDisplaced((OTEntry *)ot->byOrder[1].elements[i]))
      return true;
  return false;
}

/*
** A delta change of buffers in use: more than half of the mesh changed
** refreshes every bin in full, else the changed polygons (all of them
** while displaced bins are shown, unless the mesh is a sculpt stroke) are
** rewritten one by one.  Polygon colours are current after the one-by-one
** update and are rewritten at the next validation after a full refresh.
*/
void DeltaRefresh(MeshOT *ot, Mesh *mesh, uint32_t mask) {
  int32_t full = MeshPercentChanged(mesh) > 0.5f;
  if (full) {
    PVVBFullRefresh(ot);
  } else {
    MarkMode mode = AnyDisplaced(ot) && !MeshIsStroke(mesh) ? 0 : 0x400;
    MeshEnumeratePols(mesh, mode, NULL, PVVBPolyVisit, ot, &mask, NULL);
  }
  for (uint32_t i = 0; i < ot->byOrder[1].count; i++) {
    OTEntry *e = (OTEntry *)ot->byOrder[1].elements[i];
    if (e->vb->polygonColours)
      e->polyColourValid = full ? 0 : 1;
  }
}

}  // namespace

void BinAVBChanges(MeshOT *ot, Mesh *mesh, uint32_t mask) {
  if (mask & MESH_CHG_DELTA) {
    if (ot->vbInUse)
      DeltaRefresh(ot, mesh, mask);
    PVVBTexInfoChanges(ot, mask);
    if (ot->pointAVB)
      FillPoints(ot, 1, 2);
    for (int layer = 0; layer < 2; layer++)
      for (uint32_t i = 0; i < ot->byOrder[layer].count; i++) {
        BinAVBSet *set = ((OTEntry *)ot->byOrder[layer].elements[i])->vb;
        if (mask & 0xE00) {
          PVVBDestroyBuffer(&set->colourValues.buffer);
          PVVBDestroyBuffer(&set->colour2);
        }
        PVVBDestroyBuffer(&set->flippedNormals);
      }
  } else if (mask == MESH_CHG_POLYTYPE && ot->polyCount) {
    if (!MTSysMainThread())
      return;
    ReleaseAll(ot);
    DestroySharedUV(ot);
  } else if ((mask == MESH_CHG_POSITIONS || mask == MESH_CHG_UVBOUND) && ot->polyCount) {
    if (ot->vbInUse)
      PVVBFullRefresh(ot);
    PVVBTexInfoChanges(ot, mask);
    if (ot->pointAVB)
      FillPoints(ot, 0, 1);
    for (int layer = 0; layer < 2; layer++)
      for (uint32_t i = 0; i < ot->byOrder[layer].count; i++) {
        BinAVBSet *set = ((OTEntry *)ot->byOrder[layer].elements[i])->vb;
        if (mask == MESH_CHG_UVBOUND) {
          PVVBDestroyBuffer(&set->colourValues.buffer);
          PVVBDestroyBuffer(&set->colour2);
        }
        PVVBDestroyBuffer(&set->flippedNormals);
        PVVBDestroyBuffer(&set->dPdu);
        PVVBDestroyBuffer(&set->dPdv);
        PVVBDestroyBuffer(&set->derivExtras);
        set->derivNormals = NULL;
      }
  }
  (void)mesh;
}

BinAVBSet *BinAVBSetOf(OTEntry *entry) {
  BinAVBSet *cached = MeshVBCacheLookup(entry);
  return cached ? cached : entry->vb;
}

MeshOT *PVOctreeData(Mesh *mesh) {
  return mesh ? (MeshOT *)MeshMetaRetrieve(gPVKinds.octtree, mesh, NULL) : NULL;
}

/*
** MeshVBValidate: takes a mesh; its octree with the buffers of the visible
** layer current (built when the layer's buffers are not valid, after which
** the host's invalidation callback runs), or null when the octree is not
** valid or a failure was caught.  Without a bin context the mesh's item is
** the context for the call.  An attached sculpt stroke is validated too.
*/
MeshOT *MeshVBValidate(Mesh *mesh) {
  if (!mesh)
    return NULL;
  MeshOT *volatile result = NULL;
  if (CKPT_BEGIN())
    return NULL;
  if (!MeshBinContext()) {
    MeshBinSetContext(IMeshGetItem(mesh, NULL));
    CkptArm0(1, ClearContextArm);
  }
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  PVLockArmed();
  MeshOT *ot = (MeshOT *)MeshMetaValidate(gPVKinds.octtree, mesh);
  if (ot)
    ot->vbInUse = 1;
  /* The build holds the lock too: a query on another thread may sort the layer. */
  if (ot && !(__atomic_load_n(&ot->layerFlags[1], __ATOMIC_ACQUIRE) & OT_LAYER_VBUF4)) {
    BuildLayer(ot, 1);
    InvalidateHost();
  }
  CkptEnd();
  result = ot;
  if (ot && !MeshStroke(mesh))
    if (Mesh *stroke = MeshHasStroke(mesh))
      if (stroke != mesh)
        MeshVBValidate(stroke);
  CkptEnd();
  return result;
}

/* MeshVBValidateItem: takes (mesh, item); MeshVBValidate in the item's bin context. */
MeshOT *MeshVBValidateItem(Mesh *mesh, CineItem *item) {
  CineItem *was = MeshBinContext();
  MeshBinSetContext(item);
  MeshOT *ot = MeshVBValidate(mesh);
  MeshBinSetContext(was);
  return ot;
}

/* MeshVBFreeAVBs: takes a mesh; every buffer of its octree released (nothing without one). */
void MeshVBFreeAVBs(Mesh *mesh) {
  MeshOT *ot = PVOctreeData(mesh);
  if (!ot)
    return;
  ReleaseAll(ot);
  PVVBDestroyBuffer(&ot->pointAVB);
  PVVBDestroyBuffer(&ot->pointIndexAVB);
}

/*
** MeshVBGetVrtAVB: takes (point, octree, index out or null); the point
** position buffer (made on first use: every point without the hide mark,
** numbered in mesh order), null when the mesh has no such point; the
** point's number goes to index.  Raises 0x80000002 (nothing kept).
*/
AVB MeshVBGetVrtAVB(Vertex *point, MeshOT *octree, uint32_t *index) {
  if (!octree)
    return NULL;
  if (!octree->pointAVB)
    MakePointBuffers(octree);
  if (index)
    *index = point ? (uint32_t)(uintptr_t)XtraFastGetDB(octree->vertXtra, point) : 0;
  return octree->pointAVB;
}

int32_t OTPointFill(Vertex *point, void *data, void *positions) {
  MeshOT *ot = (MeshOT *)data;
  if (point->hdr.marks & 0x8000)
    return 0;
  uint32_t k;
  if (ot->vbRefresh) {
    k = (uint32_t)(uintptr_t)XtraFastGetDB(ot->vertXtra, point);
  } else {
    k = ot->pointCount++;
    XtraSet(ot->vertXtra, point, (void *)(uintptr_t)k);
  }
  float p[3];
  if (!SUBDGetCorner(ot->mesh, point, p) && !PSUBGetCorner(ot->mesh, point, p))
    MeshPPositionF((MeshPointPositions *)positions, point, p);
  AVBSet(ot->pointAVB, p, k, 1);
  return 0;
}

/*
** MeshVBGet: takes (octree, client, bin, layer 0 or 1, positions out,
** normals out, an unread word, indices out); 1 with the client's buffers
** of the bin (normals only for a client that wants them, null where the
** layout has none), 0 when the layer has no entry for the bin (outputs
** untouched) or the layout gives the client no positions (positions null).
*/
int32_t MeshVBGet(MeshOT *octree, MeshVBClient *client, MeshBin *bin, int32_t layer,
                  AVB *outPositions, AVB *outNormals, void *ignored, AVB *outIndices) {
  (void)ignored;
  if (!octree || !client || layer < 0 || layer > 1)
    return 0;
  OTEntry *e = OTEntryFindBin(octree, layer, bin);
  if (!e)
    return 0;
  BinAVBSet *set = BinAVBSetOf(e);
  uint32_t m = client->kind <= 1 ? 0u : (uint32_t)client->kind;
  PolyVBufAttr *pos = PVVBLayoutAttr(set, m, POLYVB_POSITION);
  if (!pos || !pos->vertexCursor || !pos->buffer) {
    if (outPositions)
      *outPositions = NULL;
    return 0;
  }
  if (outPositions)
    *outPositions = pos->buffer;
  if (outNormals) {
    PolyVBufAttr *n = client->wantsNormals ? PVVBLayoutAttr(set, m, POLYVB_NORMAL) : NULL;
    *outNormals = n ? n->buffer : NULL;
  }
  if (outIndices) {
    PolyVBufAttr *ix = PVVBLayoutAttr(set, m, client->kind == 0 ? POLYVB_TRIANGLES : POLYVB_OUTLINE);
    *outIndices = ix ? ix->buffer : NULL;
  }
  return 1;
}

/*
** MeshVBGetPolyAVB: takes (polygon, octree, first vertex out, indices out
** or null, first primitive out or null); the position buffer holding the
** polygon's vertices (the curve positions for a polygon drawn as a curve),
** null when there is none; first vertex and primitive locate the polygon.
*/
AVB MeshVBGetPolyAVB(Polygon *polygon, MeshOT *octree, uint32_t *firstVertex, AVB *indices,
                     uint32_t *firstPrimitive) {
  if (firstVertex)
    *firstVertex = 0;
  if (indices)
    *indices = NULL;
  if (firstPrimitive)
    *firstPrimitive = 0;
  if (!polygon || !octree)
    return NULL;
  OTPolyEntry *pe = (OTPolyEntry *)XtraGetAlloc(octree->polyXtra, polygon);
  if (!pe || !pe->entry)
    return NULL;
  if (firstVertex)
    *firstVertex = pe->firstVertex;
  if (firstPrimitive)
    *firstPrimitive = pe->firstPrim;
  BinAVBSet *set = BinAVBSetOf(pe->entry);
  if (polygon->hdr.flags & PV_POLY_CURVE) {
    if (indices)
      *indices = set->curveLines.buffer;
    return set->curvePositions.buffer;
  }
  if (indices) {
    PolyVBufAttr *t = PVVBLayoutAttr(set, POLYVB_FILL, POLYVB_TRIANGLES);
    *indices = t ? t->buffer : NULL;
  }
  PolyVBufAttr *p = PVVBLayoutAttr(set, POLYVB_FILL, POLYVB_POSITION);
  return p && p->vertexCursor ? p->buffer : NULL;
}

/* MeshVBGLPolyCount: takes a mesh; the triangles of its bins' buffers, 0 without octree data. */
int32_t MeshVBGLPolyCount(Mesh *mesh) {
  MeshOT *ot = PVOctreeData(mesh);
  if (!ot)
    return 0;
  uint32_t sum = 0;
  for (int layer = 0; layer < 2; layer++)
    for (uint32_t i = 0; i < ot->byOrder[layer].count; i++)
      sum += ((OTEntry *)ot->byOrder[layer].elements[i])->primCount;
  return (int32_t)sum;
}


/* ---- The time cache ------------------------------------------------------------------------
** Complete copies of a mesh's bin buffer sets stored per bin context, entry
** and time in the data cache "octtreeavbcache", so that a time shown again
** reuses the buffers built for it.  Keys are 32-bit hashes of a text of the
** three; each copy keeps its text, and a copy whose text differs from the
** one asked for is a miss, so colliding keys never alias. */

namespace {

const char kCacheName[] = "octtreeavbcache";
const char kCacheType[] = "octtreeavbcachedata";
const char kCacheDataIID[] = "7561D111-72BD-4C0C-9E2D-9268A0EC30C2";

/* A stored copy: the set first, then the key text it was stored under. */
struct CachedSet {
  BinAVBSet set;
  char key[64];
};

struct CacheState {
  Xtra *itemSlot;  /* an item's Mesh whose buffers were last stored for it */
  Xtra *sceneSlot; /* a scene's ChannelTracker */
  int32_t started;
  uint32_t (*keyHash)(const char *text);
  Ord recorded; /* the meshes some item's slot may hold */
} gCache;

/* Every buffer a set holds, as addresses of its fields (layout buffers first). */
int32_t SetBuffers(BinAVBSet *s, AVB **out) {
  int32_t n = 0;
  for (int32_t i = 0; i < s->layoutCount; i++)
    out[n++] = &s->layout[i].buffer;
  PolyVBufAttr *named[] = {&s->curveLines,     &s->curvePositions, &s->boundary[0],
                           &s->boundary[1],    &s->boundary[2],    &s->guideLines,
                           &s->guidePositions, &s->cageLines,      &s->cagePositions,
                           &s->colourValues,   &s->faceNormals,    &s->displacedPositions,
                           &s->displacedNormals};
  for (PolyVBufAttr *a : named)
    out[n++] = &a->buffer;
  AVB *fields[] = {&s->dPdu,          &s->dPdv,
                   &s->derivNormals,  &s->derivExtras,
                   &s->colour2,       &s->flippedNormals,
                   &s->displacedPositionsCopy, &s->displacedNormalsCopy,
                   &s->normalsCopy,   &s->polygonColours};
  for (AVB *f : fields)
    out[n++] = f;
  return n;
}
const int32_t kMaxSetBuffers = BIN_LAYOUT_MAX + 13 + 10;

void FreeCopy(CachedSet *c) {
  AVB *bufs[kMaxSetBuffers];
  int32_t n = SetBuffers(&c->set, bufs);
  for (int32_t i = 0; i < n; i++)
    PVVBDestroyBuffer(bufs[i]);
  PVVBDestroyGenerator(&c->set.curveBuffer);
  PVFree(c, 1, sizeof *c);
}

void FreeCopyArm(void *c) { FreeCopy((CachedSet *)c); }

/* The object type's release: the last reference frees the copy with its buffers. */
void CopyRef(void *data, int32_t first) {
  if (!first && data)
    FreeCopy((CachedSet *)data);
}

CachedSet *CopyOf(XObject object) {
  return object ? (CachedSet *)((XCOMInstance *)object->instance)->data : NULL;
}

uint32_t CopySize(XObject self) {
  CachedSet *c = CopyOf(self);
  if (!c)
    return 0;
  AVB *bufs[kMaxSetBuffers];
  int32_t n = SetBuffers(&c->set, bufs);
  uint64_t size = 0;
  for (int32_t i = 0; i < n; i++)
    if (*bufs[i])
      size += AVBSize(*bufs[i]);
  return size > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)size;
}

XCOMMethod gCopyMethods[4] = {NULL, NULL, NULL, (XCOMMethod)CopySize};

/* The time a key uses: the given one, else the main or the alternate time by thread. */
double KeyTime(int32_t useGivenTime, double time) {
  if (useGivenTime)
    return time;
  return MTSysMainThread() && !gSet.forceAlt ? gSet.time[0] : gSet.time[1];
}

void KeyText(OTEntry *e, double time, char *text, size_t size) {
  snprintf(text, size, "%p%d%.6f", e->owner ? e->owner->binContext : NULL, (int)e->serial, time);
}

/* The copy stored for the entry at the time, null for none (a colliding key is none). */
CachedSet *Find(OTEntry *e, int32_t useGivenTime, double time) {
  if (!gCache.started)
    return NULL;
  char text[64];
  KeyText(e, KeyTime(useGivenTime, time), text, sizeof text);
  XObject object = NULL;
  if (CacheGetData(kCacheName, gCache.keyHash(text), &object) != 0)
    return NULL;
  CachedSet *c = CopyOf(object);
  return c && !strcmp(c->key, text) ? c : NULL;
}

/* The first entry of either layer with a copy at the time. */
bool AnyCached(MeshOT *ot, int32_t useGivenTime, double time) {
  for (int layer = 0; layer < 2; layer++)
    for (uint32_t i = 0; i < ot->byOrder[layer].count; i++)
      if (Find((OTEntry *)ot->byOrder[layer].elements[i], useGivenTime, time))
        return true;
  return false;
}

Mesh *RecordedMesh(CineItem *item) {
  return item && gCache.itemSlot ? (Mesh *)XtraFastGetDB(gCache.itemSlot, item) : NULL;
}

void EmptyCache(void) {
  InvalidateHost();
  if (gCache.started)
    CachePurgeData(kCacheName);
}

/* A copy of a set owning a copy of every buffer it holds. */
CachedSet *BinAVBSetCopy(MeshOT *ot, BinAVBSet *src) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CachedSet *c = (CachedSet *)PVAlloc(1, sizeof(CachedSet));
  memcpy(&c->set, src, sizeof *src);
  c->key[0] = 0;
  AVB *from[kMaxSetBuffers], *to[kMaxSetBuffers];
  int32_t n = SetBuffers(src, from);
  SetBuffers(&c->set, to);
  for (int32_t i = 0; i < n; i++)
    *to[i] = NULL;
  c->set.curveBuffer = NULL;
  CkptArm1(0, FreeCopyArm, c);
  for (int32_t i = 0; i < n; i++)
    if (*from[i])
      AVBCopy(to[i], *from[i]);
  c->set.curveBuffer = PolyVBufCreate(ot->mesh, &c->set.curvePositions, 1);
  CkptEnd();
  return c;
}

void ReleaseArm(void *object) { XObjectRelease((XObject)object); }

/* Stores a copy of one entry's set under its key at the current time; 1 when stored. */
int32_t StoreOne(MeshOT *ot, OTEntry *e) {
  CachedSet *c = BinAVBSetCopy(ot, e->vb);
  c->set.item = (CineItem *)ot->binContext;
  KeyText(e, KeyTime(0, 0), c->key, sizeof c->key);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  CkptArm1(0, FreeCopyArm, c);
  XObject object = XObjectAllocate(kCacheType, c, GUIDLookup(kCacheDataIID));
  CkptEnd();
  if (!object)
    return 0;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  CkptArm1(1, ReleaseArm, object);
  int32_t stored = CacheSetData(kCacheName, gCache.keyHash(c->key), object) == 0;
  CkptEnd();
  return stored;
}

int32_t StoreAll(MeshOT *ot) {
  int32_t stored = 0;
  for (int layer = 0; layer < 2; layer++)
    for (uint32_t i = 0; i < ot->byOrder[layer].count; i++)
      stored |= StoreOne(ot, (OTEntry *)ot->byOrder[layer].elements[i]);
  if (!stored)
    return 0;
  CineItem *item = (CineItem *)ot->binContext;
  if (!item)
    item = IMeshGetItem(ot->mesh, NULL);
  if (item) {
    Cinema *scene = CineItemContext(item);
    ChannelTracker *t =
        scene && gCache.sceneSlot ? (ChannelTracker *)XtraFastGetDB(gCache.sceneSlot, scene) : NULL;
    if (t)
      ChannelTrackerValidate(t);
    if (gCache.itemSlot) {
      XtraSet(gCache.itemSlot, item, ot->mesh);
      bool known = false;
      for (uint32_t i = 0; i < gCache.recorded.count && !known; i++)
        known = gCache.recorded.elements[i] == ot->mesh;
      if (!known)
        OrdAppend(&gCache.recorded, ot->mesh);
    }
  }
  return 1;
}

/* Stores a copy of every entry's set at the current time; 1 when any was stored (0 after a failure). */
int32_t MeshVBCacheStore(MeshOT *ot) {
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  int32_t stored = StoreAll(ot);
  CkptEnd();
  return stored;
}

int32_t MeshVBCacheItemTest(void *item, XObject object) {
  CachedSet *c = CopyOf(object);
  return c && c->set.item == (CineItem *)item;
}

/* A change of channel 38 (a mesh item's evaluated mesh) purges that item's copies. */
void MeshVBChannelChanged(void *, CineItem *item, int32_t channel, int32_t flags) {
  if ((flags & 0x2) && channel == 38 && gCache.started)
    CachePurgeDataTest(kCacheName, MeshVBCacheItemTest, item);
}

void MeshVBSceneEvent(void *, void *, uint32_t event, uint64_t data) {
  Cinema *scene = (Cinema *)(uintptr_t)data;
  if (!scene || !gCache.sceneSlot)
    return;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  if (event == CINE_EV_SCENE_CREATED) {
    ChannelTracker *t = ChannelTrackerCreate(scene, MeshVBChannelChanged, NULL);
    XtraSet(gCache.sceneSlot, scene, t);
  } else if (event == CINE_EV_SCENE_DESTROYED) {
    XtraSet(gCache.sceneSlot, scene, NULL);
    EmptyCache();
  }
  CkptEnd();
}

void DestroyTracker(void *value, void *) {
  if (value)
    ChannelTrackerDestroy((ChannelTracker *)value);
}

int gSceneKey;

}  // namespace

/* The cache, its object type, the item and scene slots and the scene listener (start-up).
** A failure takes the cache and the listener back before it passes on: the cache unit may
** outlive this one, and a name left registered would refuse every later start. */
void PVVBCacheStart(void) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm0(0, PVVBCacheStop);
  gCache.keyHash = HashStringIndex;
  if (!XCOMObjectDefined(kCacheType)) {
    XCOMDefineObject(kCacheType, CopyRef);
    XCOMAddInterface(kCacheType, GUIDLookup(kCacheDataIID), gCopyMethods);
  }
  if (CacheRegister(kCacheName) != 0)
    CkptRecover(KXe_FAILED);
  gCache.started = 1;
  if (!GlobalPortAttach("cinema-db", &gSceneKey, MeshVBSceneEvent))
    CkptRecover(KXe_OUTOFMEMORY);
  CkptEnd();
  /* Without the scene graph (a mesh-only program) no item records a mesh: nothing is cached. */
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  gCache.itemSlot = CineItemAllocXtra(NULL, 0);
  gCache.sceneSlot = CinemaAllocXtraF(NULL, 0, DestroyTracker, NULL);
  CkptEnd();
}

void PVVBCacheStop(void) {
  GlobalPortDetach("cinema-db", &gSceneKey);
  if (gCache.started)
    CacheRelease(kCacheName);
  gCache.started = 0;
  if (gCache.itemSlot)
    XtraFree(gCache.itemSlot);
  if (gCache.sceneSlot)
    XtraFree(gCache.sceneSlot);
  gCache.itemSlot = gCache.sceneSlot = NULL;
  OrdFree(&gCache.recorded);
}

/* MeshVBCacheSetKeyHash: takes the hash of the cache's key texts (null: HashStringIndex). */
void MeshVBCacheSetKeyHash(uint32_t (*hash)(const char *text)) {
  gCache.keyHash = hash ? hash : HashStringIndex;
}

/*
** MeshVBCacheKey: takes (entry, use the given time, time); the cache key
** of the entry's bin context, serial and time (the given one, else the
** main time on the main thread unless the alternate is forced, else the
** alternate time).
*/
uint32_t MeshVBCacheKey(OTEntry *entry, uint32_t useGivenTime, double time) {
  char text[64];
  KeyText(entry, KeyTime((int32_t)useGivenTime, time), text, sizeof text);
  return gCache.keyHash(text);
}

/*
** MeshVBCached: takes (item or null, octree or null); the mesh recorded
** for the item (the octree's bin context, else its mesh's item) when the
** cache holds a copy of any of its entries at the current time, else null
** (also while caching is off).
*/
Mesh *MeshVBCached(CineItem *item, MeshOT *octree) {
  if (!gSet.caching || !gCache.started)
    return NULL;
  Mesh *recorded;
  if (!item) {
    if (!octree)
      return NULL;
    CineItem *owner = (CineItem *)octree->binContext;
    if (!owner)
      owner = IMeshGetItem(octree->mesh, NULL);
    recorded = RecordedMesh(owner);
  } else {
    recorded = RecordedMesh(item);
    if (!octree)
      octree = PVOctreeData(recorded);
  }
  if (!recorded || !octree)
    return NULL;
  return AnyCached(octree, 0, 0) ? recorded : NULL;
}

/* MeshVBCachedAtTime: takes (item, time); 1 when the cache holds a copy of the item's mesh at the time. */
int32_t MeshVBCachedAtTime(CineItem *item, double time) {
  if (!gSet.caching || !item)
    return 0;
  MeshOT *ot = PVOctreeData(RecordedMesh(item));
  return ot && AnyCached(ot, 1, time) ? 1 : 0;
}

/* MeshVBCacheUpdate: takes a mesh; stores copies of its bins' buffers at the current time once. */
void MeshVBCacheUpdate(Mesh *mesh) {
  if (!gSet.caching || !gCache.started)
    return;
  MeshOT *ot = PVOctreeData(mesh);
  if (!ot)
    return;
  CineItem *item = (CineItem *)ot->binContext;
  if (!item)
    item = IMeshGetItem(ot->mesh, NULL);
  if (item && RecordedMesh(item) && AnyCached(ot, 0, 0))
    return;
  MeshVBCacheStore(ot);
}

/* MeshVBCachePurge: the invalidation callback, then the cache emptied. */
void MeshVBCachePurge(void) { EmptyCache(); }

/* MeshVBCachePurgeCurrent: takes a mesh; its entries' copies at the current time purged. */
void MeshVBCachePurgeCurrent(Mesh *mesh) {
  if (!gSet.caching || !mesh || !gCache.started)
    return;
  MeshOT *ot = PVOctreeData(mesh);
  if (!ot)
    return;
  for (int layer = 0; layer < 2; layer++)
    for (uint32_t i = 0; i < ot->byOrder[layer].count; i++)
      CachePurgeDataObject(kCacheName,
                           MeshVBCacheKey((OTEntry *)ot->byOrder[layer].elements[i], 0, 0));
}

/* The item slot of the recorded meshes (null without the scene graph). */
Xtra *PVVBCacheItemSlot(void) { return gCache.itemSlot; }

/* Whether some item may hold the mesh as its recorded mesh; forgets it (the mesh goes). */
int32_t PVVBCacheTakeRecorded(Mesh *mesh) {
  for (uint32_t i = 0; i < gCache.recorded.count; i++)
    if (gCache.recorded.elements[i] == mesh) {
      OrdRemove(&gCache.recorded, mesh, (int)i);
      return 1;
    }
  return 0;
}

/* The cached copy of an entry's set at the current time, null for none. */
BinAVBSet *MeshVBCacheLookup(OTEntry *entry) {
  if (!gSet.caching || !entry->owner || !entry->owner->binContext)
    return NULL;
  CachedSet *c = Find(entry, 0, 0);
  return c ? &c->set : NULL;
}

void BinAVBEntryGone(OTEntry *entry) {
  InvalidateHost();
  if (gSet.caching && gCache.started)
    CachePurgeDataObject(kCacheName, MeshVBCacheKey(entry, 0, 0));
}
