/*
** Bringing multiresolution channels up to date: the choice of update kind,
** one refinement level's pending vertex points, the displacements kept
** across a full rebuild (every layer's, not only the live one), base
** positions and redisplacement, the copy of an undeformed instance's
** positions, carrying layers to a higher level, the render level, and the
** meta-data validation with its attached subdivision object.
*/
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/heap.h>
#include <brevik/mt.h>
#include <brevik/vector.h>
#include <brevik/xcom.h>

#include "mesh/meshint.h"
#include "ptch/ptchint.h"
#include "talmor/psubobj.h"

static const uint32_t kPsub[] = {POLYTYPE_CODE('P', 'S', 'U', 'B'), 0};

static PSUBData *Holder(PSUBData *d) { return d->source ? d->source : d; }

static int32_t Multi(PSUBChannel *ch) { return !ch->map && (Holder(ch->state)->flags & 0x10); }

static PSUBDispLayer *LayerAt(PSUBData *L, int32_t i) {
  return i >= 0 && i < (int32_t)L->layers.count ? (PSUBDispLayer *)L->layers.elements[i] : NULL;
}

static void Pols(Mesh *mesh, MarkMode mode, MeshPolVisitFunc f, PSUBChannel *ch, void *two = NULL) {
  MeshEnumeratePols(mesh, mode, kPsub, f, ch, two, NULL);
}

/* The first step on the cage over the polygons and vertices passing the modes (0: all). */
void PSUBFirstStep(PSUBChannel *ch, MarkMode polyMode, MarkMode vertMode) {
  Mesh *mesh = ch->state->mesh;
  Pols(mesh, polyMode, PSUBFacePoints, ch);
  MeshEnumerateVrts(mesh, vertMode, PSUBEdgePoints, ch, mesh, NULL);
  MeshEnumerateVrts(mesh, vertMode, PSUBVertexPoints, ch, ch->icData, NULL);
}

/* The refinement passes of levels from..to-1 over the polygons passing mode; weights carried with split. */
void PSUBLevels(PSUBChannel *ch, int32_t from, int32_t to, MarkMode mode, int32_t split) {
  Mesh *mesh = ch->state->mesh;
  for (int32_t L = from; L < to; L++) {
    ch->passLevel = (uint32_t)L;
    PSUBPassBegin(ch, PSUBN_DONE);
    Pols(mesh, mode, PSQuad_FacePoints, ch);
    Pols(mesh, mode, PSQuad_EdgePoints, ch);
    Pols(mesh, mode, PSQuad_VertexPoints, ch);
    if (split)
      Pols(mesh, mode, PSQuad_WeightSplit, ch);
    PSUBPassApply(ch);
  }
}

/* Splits the finest quads from level from to the data's level. */
void PSUBDeepen(PSUBChannel *ch, int32_t from) {
  Mesh *mesh = ch->state->mesh;
  for (ch->passLevel = (uint32_t)from; (int32_t)ch->passLevel < ch->state->level; ch->passLevel++) {
    if (!(PSUB_FLAGS(ch->state) & 0x20))
      Pols(mesh, 0, PSQuad_MarkRegularPoly, ch);
    Pols(mesh, 0, PSQuad_SplitLevel, ch);
  }
}

static void FreePending(PSUBData *D) {
  if (D->pending && D->pendingRoom)
    FreeHeap(D->pending, sizeof(PSUBPending) * D->pendingRoom);
  D->pending = NULL, D->pendingRoom = 0, D->pendingCount = 0;
}

void PSUBFreeLayerSlots(PSUBChannel *ch) {
  for (int32_t i = 0; i < ch->layerSlotCount; i++)
    XtraFree(ch->layerSlots[i]);
  if (ch->layerSlots)
    FreeHeap(ch->layerSlots, sizeof(Xtra *) * (size_t)ch->layerSlotCount);
  ch->layerSlots = NULL, ch->layerSlotCount = 0, ch->layerSlotLive = -1;
  ch->saveSlot = NULL;
}

static void DropRecords(PSUBChannel *ch) {
  for (uint32_t i = 0; i < ch->nodes.count; i++)
    PSUBNodeDropRec(PSUB_NODE(ch, i));
}

/* Every node displaced from its base position (the base positions taken first with store set). */
void PSUBRedisplace(PSUBChannel *ch, int32_t storeBase, uint32_t mode) {
  if (!Multi(ch) || ch->lastCount == 0 || ch->nodes.count == 0)
    return;
  if (storeBase)
    PSUBStoreBase(ch, mode != 0);
  PSUBData *M = Holder(ch->state);
  for (uint32_t i = 0; i < M->layers.count; i++) {
    PSUBDispLayer *L = LayerAt(M, (int32_t)i);
    if (L && L->count > (int32_t)ch->nodes.count)
      PSUBDispLayerResize(L, (int32_t)ch->nodes.count);
  }
  MeshEnumerateVrts(ch->state->mesh, mode, PSUBVertexNormalVisit, ch, ch->state->mesh, NULL);
  PSUBData *D = ch->state;
  for (uint32_t i = 0; i < ch->nodes.count; i++) {
    PSUBNode *n = PSUB_NODE(ch, i);
    if (PSUBNodeHasDisp(ch, n))
      PSUBNodeDisplace(ch, n);
    else if ((int32_t)n->index < D->basePositionCount)
      memcpy(n->pos, D->basePositions[n->index], sizeof n->pos);
  }
}

/* Loads a layer: each node at its base position plus its entry in object space, then baked. */
static void LoadLayer(PSUBChannel *ch, PSUBDispLayer *X) {
  PSUBData *D = ch->state;
  if (DBtest("MRLayer"))
    DBSprintf_SkipDBtest("MRLayer", "-- load displacement to (%s)\n", X->name ? X->name : "");
  uint32_t n = ch->nodes.count;
  for (uint32_t k = 0; k < n; k++) {
    PSUBNode *x = PSUB_NODE(ch, k);
    if ((int32_t)x->index >= D->basePositionCount)
      continue;
    float o[3] = {0, 0, 0};
    if (X->disp && (int32_t)k < X->count)
      PSUBFrameToObject(ch, x, X->disp[k], o);
    for (int c = 0; c < 3; c++)
      x->pos[c] = D->basePositions[x->index][c] + o[c];
  }
  for (uint32_t k = 0; k < n; k++)
    PSUBNodeBake(ch, PSUB_NODE(ch, k));
}

/* The nodes saved into the current layer, unless it is missing (reported; nothing written). */
static void SaveCurrent(PSUBChannel *ch, PSUBData *L) {
  PSUBDispLayer *cur = LayerAt(L, L->currentLayer);
  if (!cur) {
    DBprintf("** Bad Current (%d) Layers (%d)\n", L->currentLayer, (int32_t)L->layers.count);
    return;
  }
  PSUBDispSave(ch, cur);
}

/*
** PSUBUpdateKind: takes change bits, a channel and its mesh; 0 positions
** only, 1 the level grew, 2 a full rebuild, 3 the current level of a
** multiresolution mesh grew.
*/
int32_t PSUBUpdateKind(uint32_t bits, PSUBChannel *ch, Mesh *mesh) {
  PSUBData *D = ch->state, *S = D->source, *M = Holder(D);
  if (!(ch->flags & 0x1) || ch->edgedPolys == 0)
    return 2;
  int32_t sd = (int32_t)MeshInstDelta(mesh);
  uint32_t delta = sd < 0 ? 0 : (uint32_t)sd;
  if ((ch->map && (bits & 0x10)) || (delta & 0x10) || (ch->weightMap && (bits & 0x800)) || (delta & 0x800))
    return 2;
  uint32_t m = delta | bits;
  if (m & 0x1) {
    if (D->level != D->builtLevel)
      return D->level < D->builtLevel ? 2 : 1;
    if (!(M->flags & 0x10) || D->currentLevel == D->builtCurrentLevel)
      return 2;
    if (D->currentLevel > D->builtCurrentLevel)
      return 3;
  }
  if (!(m & 0x2))
    return 0;
  if (D->level != D->builtLevel)
    return D->level < D->builtLevel ? 2 : 1;
  if (S && (S->flags & 0x10) && D->currentLevel > D->builtCurrentLevel)
    return 3;
  if (!(M->flags & 0x10))
    return 2;
  if (D->currentLevel == D->builtCurrentLevel) {
    int32_t count = 0;
    if (MeshEnumeratePols(mesh, 0, kPsub, PSQuad_CountValid, ch, &count, NULL) || count != D->polygonCount)
      return 2;
  }
  return 0;
}

/*
** PSUBPassBegin: takes a channel and state bits; the data's pending array
** holds one entry per node (grown when its room is short) and is emptied;
** the bits are cleared on the nodes up to the first one above the pass
** level.  Raises 0x80000002 through the caller's frame.
*/
void PSUBPassBegin(PSUBChannel *ch, uint32_t bits) {
  PSUBData *D = ch->state;
  uint32_t n = ch->nodes.count;
  if (n && D->pendingRoom < n) {
    if (CKPT_BEGIN()) {
      CkptPropagate();
      return;
    }
    D->pending = (PSUBPending *)StdRealloc(D->pending, sizeof(PSUBPending) * D->pendingRoom,
                                           sizeof(PSUBPending) * n);
    D->pendingRoom = n;
    CkptEnd();
  }
  D->pendingCount = 0;
  for (uint32_t i = 0; i < n; i++) {
    PSUBNode *x = PSUB_NODE(ch, i);
    x->state &= (uint16_t)~bits;
    if ((uint32_t)(x->state & PSUBN_LEVEL) > ch->passLevel)
      break;
  }
}

/* PSUBPassApply: the pending vertex points become the nodes' positions. */
void PSUBPassApply(PSUBChannel *ch) { PSQuad_PassApply(ch); }

/* PSUBPassEnd: frees the pending array by its room. */
void PSUBPassEnd(PSUBChannel *ch) { FreePending(ch->state); }

/* PSUBNodesClearBits: takes a channel and state bits; clears them on every node. */
void PSUBNodesClearBits(PSUBChannel *ch, uint16_t bits) {
  for (uint32_t i = 0; i < ch->nodes.count; i++)
    PSUB_NODE(ch, i)->state &= (uint16_t)~bits;
}

/* PSUBNodesFree: frees every node's record (by the node's own kind) and the node list; lastCount 0. */
void PSUBNodesFree(PSUBChannel *ch) {
  for (uint32_t i = 0; i < ch->nodes.count; i++) {
    PSUBNode *n = PSUB_NODE(ch, i);
    if ((n->state & PSUBN_DISP) && n->owner) {
      FreeHeap(n->owner, (n->state & PSUBN_EDIT) ? sizeof(PSUBEditRec) : sizeof(PSUBDispRec));
      n->owner = NULL;
    }
    n->state &= (uint16_t)~(PSUBN_DISP | PSUBN_EDIT);
  }
  OrdFree(&ch->nodes);
  OrdInit(&ch->nodes);
  ch->lastCount = 0;
}

/* PSUBNodesReserve: room for max(vertices x level^2, 16) nodes.  Raises 0x80000002. */
void PSUBNodesReserve(PSUBChannel *ch) {
  uint32_t h = (uint32_t)ch->state->level, room = MeshNumVrts(ch->state->mesh) * h * h;
  OrdSetMax(&ch->nodes, room > 16 ? room : 16);
}

/* PSUBFindFirstFine: lastCount becomes the index of the first node made at or above the current level. */
void PSUBFindFirstFine(PSUBChannel *ch) {
  PSUBData *D = ch->state;
  if (ch->map || (ch->flags & 0x2))
    return;
  ch->lastCount = ch->nodes.count;
  if (D->currentLevel == D->level || D->currentLevel == 0)
    return;
  for (uint32_t i = 0; i < ch->nodes.count; i++)
    if ((int32_t)(PSUB_NODE(ch, i)->state & PSUBN_LEVEL) >= D->currentLevel) {
      ch->lastCount = i;
      break;
    }
  ch->flags |= 0x2;
}

/*
** PSUBStoreBase: takes a channel and onlyComputed; node positions become
** the base positions at their indices (only nodes computed in this update
** with onlyComputed).  The base array grows to the node count, never
** shrinks.  Raises 0x80000002 (the old array kept).
*/
void PSUBStoreBase(PSUBChannel *ch, int32_t onlyComputed) {
  PSUBData *D = ch->state;
  int32_t n = (int32_t)ch->nodes.count;
  if (D->basePositionCount < n || !D->basePositions) {
    if (CKPT_BEGIN()) {
      CkptPropagate();
      return;
    }
    float(*b)[3] = (float(*)[3])StdAlloc(sizeof(float[3]) * (size_t)(n ? n : 1));
    if (D->basePositionCount > 0) {
      memcpy(b, D->basePositions, sizeof(float[3]) * (size_t)D->basePositionCount);
      FreeHeap(D->basePositions, sizeof(float[3]) * (size_t)D->basePositionCount);
    }
    D->basePositions = b;
    D->basePositionCount = n ? n : 1;
    CkptEnd();
  }
  for (int32_t i = 0; i < n; i++) {
    PSUBNode *x = PSUB_NODE(ch, i);
    if (!onlyComputed || (x->state & PSUBN_DONE))
      memcpy(D->basePositions[x->index], x->pos, sizeof x->pos);
  }
}

/* PSUBRedisplaceMarked / PSUBRedisplaceAll: base positions stored, then every node displaced. */
void PSUBRedisplaceMarked(PSUBChannel *ch, uint32_t mode) { PSUBRedisplace(ch, 1, mode); }
void PSUBRedisplaceAll(PSUBChannel *ch) { PSUBRedisplace(ch, 1, 0); }

/* PSUBVertexNormalVisit: vertex visitor; the vertex's record gets its unit geometric normal.  0. */
int32_t PSUBVertexNormalVisit(Vertex *v, void *chp, void *meshp) {
  PSUBChannel *ch = (PSUBChannel *)chp;
  PSUBVertRec *r = PSUBVertRecOf(ch, v);
  const float *n = r && ch->vnData ? MeshVertexGeoNormal(ch->vnData, (Mesh *)meshp, v) : NULL;
  if (!n)
    return 0;
  float x[3] = {n[0], n[1], n[2]};
  VNormalizeF((FVector *)x);
  if (memcmp(x, r->normal, sizeof x)) {
    memcpy(r->normal, x, sizeof x);
    r->flags &= (uint16_t)~0x1; /* the frame follows the normal */
  }
  return 0;
}

/*
** PSUBSaveForRebuild: takes the position channel of a multiresolution root;
** keeps every polygon's displacements and flags across the rebuild: the
** live nodes' in saveSlot and, with several layers, each layer's in a slot
** of its own (the layer loaded into the nodes first; the live layer saved
** into its layer before).  1 when some polygon kept something.  Raises
** 0x80000002 (the slots freed).
*/
int32_t PSUBSaveForRebuild(PSUBChannel *ch) {
  PSUBData *D = ch->state;
  Mesh *mesh = D->mesh;
  if (ch->map || MeshInstRoot(mesh) != mesh || D->source || !(D->flags & 0x10))
    return 0;
  if (!D->frameZone)
    D->frameZone = BZCreate(sizeof(float) * 6);
  ch->touchedPolys = 0;
  if (D->flags & 0x40)
    return 0;
  volatile int32_t kept = 0;
  if (CKPT_BEGIN()) {
    PSUBFreeLayerSlots(ch);
    CkptPropagate();
    return 0;
  }
  MeshEnumerateVrts(mesh, 0, PSUBVertexNormalVisit, ch, mesh, NULL);
  int32_t count = (int32_t)D->layers.count, cur = D->currentLayer;
  int32_t layered = count > 1 && LayerAt(D, cur) && D->basePositionCount >= (int32_t)ch->nodes.count;
  int32_t slots = layered ? count : 1;
  ch->layerSlots = (Xtra **)StdAlloc(sizeof(Xtra *) * (size_t)slots);
  ch->layerSlotCount = slots;
  ch->layerSlotLive = layered ? cur : 0;
  if (layered)
    PSUBDispSave(ch, LayerAt(D, cur));
  for (int32_t pass = 0; pass < slots; pass++) {
    /* Every other layer first, the live one last (its records stay in the nodes). */
    int32_t i = !layered ? 0 : pass < cur ? pass : pass + 1 < count ? pass + 1 : cur;
    if (pass == slots - 1)
      i = ch->layerSlotLive;
    PSUBDispLayer *X = layered ? LayerAt(D, i) : NULL;
    if (X && (X->count != (int32_t)ch->nodes.count || !X->disp))
      continue; /* a layer of another node count cannot be read by node */
    if (X) {
      LoadLayer(ch, X);
      Pols(mesh, 0, PSUBPolyUpdateDispFlag, ch);
    }
    ch->layerSlots[i] = XtraAlloc((int32_t)MESH_CODE('P', 'O', 'L', 'Y'), mesh, sizeof(PSUBPolySave),
                                  PSQuad_FreeSave, NULL);
    ch->saveSlot = ch->layerSlots[i];
    Pols(mesh, 0, PSQuad_SaveDisp, ch);
  }
  ch->saveSlot = ch->layerSlots[ch->layerSlotLive];
  kept = ch->touchedPolys > 0;
  CkptEnd();
  return kept;
}

/*
** PSUBRestoreAfterRebuild: takes the channel; writes the live copy back
** into the rebuilt nodes.  The slots stay until the position pass has run
** when further layers wait for theirs (PSUBChannelUpdate saves them back).
*/
void PSUBRestoreAfterRebuild(PSUBChannel *ch) {
  PSUBData *D = ch->state;
  if (ch->map || D->source || !(D->flags & 0x10))
    return;
  if (ch->touchedPolys && ch->saveSlot)
    Pols(D->mesh, 0, PSQuad_RestoreDisp, ch);
  if (ch->layerSlotCount <= 1)
    PSUBFreeLayerSlots(ch);
}

/* After a rebuild's position pass: each further layer restored, displaced and saved back, the live one last. */
void PSUBRestoreLayers(PSUBChannel *ch) {
  PSUBData *D = ch->state;
  int32_t live = ch->layerSlotLive;
  PSUBStoreBase(ch, 0);
  for (int32_t i = 0; i < ch->layerSlotCount; i++) {
    PSUBDispLayer *X = LayerAt(D, i);
    if (i == live || !ch->layerSlots[i] || !X)
      continue;
    DropRecords(ch);
    ch->saveSlot = ch->layerSlots[i];
    Pols(D->mesh, 0, PSQuad_RestoreDisp, ch);
    Pols(D->mesh, 0, PSUBPolyUpdateDispFlag, ch);
    PSUBRedisplace(ch, 0, 0);
    PSUBDispSave(ch, X);
  }
  DropRecords(ch);
  ch->saveSlot = live >= 0 && live < ch->layerSlotCount ? ch->layerSlots[live] : NULL;
  if (ch->saveSlot)
    Pols(D->mesh, 0, PSQuad_RestoreDisp, ch);
  PSUBFreeLayerSlots(ch);
}

/* The failure clean-up: every record, node and slot of the channel released, the channel invalid. */
int32_t PSUBChannelReset(PSUBChannel *ch) {
  PSUBData *D = ch->state;
  PSUBFreeLayerSlots(ch);
  FreePending(D);
  BZClear(ch->edgeZone);
  XtraClear(ch->vertSlot);
  XtraClear(ch->polySlot);
  BZClear(ch->vertZone);
  BZClear(ch->polyZone);
  if (D->frameZone && !ch->map)
    BZClear(D->frameZone);
  PSUBNodesFree(ch);
  BZClear(ch->nodeZone);
  ch->edgedPolys = ch->corners = ch->touchedPolys = 0;
  if (!ch->map)
    D->polygonCount = 0;
  ch->flags &= (uint8_t)~0x3;
  ch->generation++;
  return 0;
}

/*
** PSUBCopyFromSource: takes the position channel of an undeformed
** instance; when every vertex sits where it sits in the root and the node
** counts agree, copies the root's base and node positions.  1 when copied.
** Raises 0x80000002.
*/
int32_t PSUBCopyFromSource(PSUBChannel *ch) {
  PSUBData *D = ch->state, *S = D->source;
  Mesh *mesh = D->mesh;
  if (!S || !(S->flags & 0x10) || ch->map || MeshInstIsDeform(mesh) || ch->nodes.count == 0)
    return 0;
  PSUBChannel *G = S->geometry;
  Mesh *root = MeshInstRoot(mesh);
  void *context[4] = {NULL, root, ch->ppData, MeshPPValidate(root)};
  if (!G || MeshEnumerateVrts(mesh, 0, PSUBVertexMovedTest, context, NULL, NULL) ||
      G->nodes.count != ch->nodes.count || S->basePositionCount < (int32_t)G->nodes.count)
    return 0;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  int32_t n = (int32_t)G->nodes.count;
  if (D->basePositionCount < n && D->basePositionCount > 0) {
    FreeHeap(D->basePositions, sizeof(float[3]) * (size_t)D->basePositionCount);
    D->basePositions = NULL, D->basePositionCount = 0;
  }
  if (!D->basePositions) {
    D->basePositions = (float(*)[3])StdAlloc(sizeof(float[3]) * (size_t)(n ? n : 1));
    D->basePositionCount = n ? n : 1;
  }
  memcpy(D->basePositions, S->basePositions, sizeof(float[3]) * (size_t)n);
  for (int32_t i = 0; i < n; i++)
    memcpy(PSUB_NODE(ch, i)->pos, PSUB_NODE(G, i)->pos, sizeof(float) * 3);
  CkptEnd();
  return 1;
}

/* Swaps the first count base positions with the array's. */
static void SwapBase(PSUBData *D, float (*other)[3], uint32_t count) {
  for (uint32_t i = 0; i < count && (int32_t)i < D->basePositionCount; i++)
    for (int c = 0; c < 3; c++) {
      float t = D->basePositions[i][c];
      D->basePositions[i][c] = other[i][c];
      other[i][c] = t;
    }
}

static void FreeCoarseArm(void *p, size_t size) { FreeHeap(p, size); }

/*
** The carry of the nodes' displacements (of layer X, loaded first, when
** given) from oldLevel to the data's level.  The old nodes' records and
** X's entries were made against the old level's base positions, so those
** are computed again and stand in for the new ones while the old nodes
** are loaded and displaced; the finer passes then smooth the displaced
** old level and every node is baked against the new base positions.
*/
static void Carry(PSUBChannel *ch, int32_t oldLevel, PSUBDispLayer *X) {
  if (!Multi(ch))
    return;
  PSUBData *D = ch->state;
  if (!X) {
    /* Nothing displaced below the old level: the position pass already gave every node its place. */
    int32_t any = 0;
    for (uint32_t i = 0; i < ch->nodes.count && !any; i++) {
      PSUBNode *n = PSUB_NODE(ch, i);
      if ((int32_t)(n->state & PSUBN_LEVEL) >= oldLevel)
        break;
      any = PSUBNodeHasDisp(ch, n);
    }
    if (!any)
      return;
  }
  float(*volatile coarse)[3] = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  PSUBFirstStep(ch, 0, 0);
  PSUBLevels(ch, 1, oldLevel, 0, 0);
  uint32_t count = 0;
  while (count < ch->nodes.count && (int32_t)(PSUB_NODE(ch, count)->state & PSUBN_LEVEL) < oldLevel)
    count++;
  if (count && D->basePositionCount >= (int32_t)count) {
    coarse = (float(*)[3])StdAlloc(sizeof(float[3]) * count);
    CkptArm2PS(1, FreeCoarseArm, (void *)coarse, sizeof(float[3]) * count);
    for (uint32_t i = 0; i < count; i++)
      memcpy(coarse[i], PSUB_NODE(ch, i)->pos, sizeof(float) * 3);
    SwapBase(D, coarse, count);
  }
  if (X)
    LoadLayer(ch, X);
  int32_t displaced = 0;
  for (uint32_t i = 0; i < count; i++) {
    PSUBNode *n = PSUB_NODE(ch, i);
    if (PSUBNodeHasDisp(ch, n)) {
      PSUBNodeDisplace(ch, n);
      displaced++;
    }
  }
  if (coarse)
    SwapBase(D, coarse, count);
  PSUBLevels(ch, oldLevel, D->level, 0, 1);
  PSUBPassEnd(ch);
  if (displaced)
    for (uint32_t i = 0; i < ch->nodes.count; i++)
      PSUBNodeBake(ch, PSUB_NODE(ch, i));
  CkptEnd();
}

/*
** PSUBResubdivide: takes the position channel and the old level; the
** nodes below it displaced, the finer ones smoothed from them and every
** node baked when any was displaced.  Raises through the caller's frame.
*/
void PSUBResubdivide(PSUBChannel *ch, int32_t oldLevel) { Carry(ch, oldLevel, NULL); }

/*
** PSUBLevelCarry: takes the position channel and the old level; every
** layer of the mesh re-subdivided from the old level to the data's level
** (each loaded, carried and saved back at the new node count), the
** current layer left loaded and current again.  Raises through the
** caller's frame.
*/
void PSUBLevelCarry(PSUBChannel *ch, int32_t oldLevel) {
  if (!Multi(ch))
    return;
  PSUBData *L = Holder(ch->state);
  PSUBStoreBase(ch, 0);
  if (L->layers.count == 1) {
    PSUBResubdivide(ch, oldLevel);
  } else {
    int32_t c = L->currentLayer;
    PSUBResubdivide(ch, oldLevel);
    for (int32_t i = 0; i < (int32_t)L->layers.count; i++) {
      if (i == c)
        continue;
      PSUBDispLayer *X = LayerAt(L, i);
      if (L->currentLayer != i)
        SaveCurrent(ch, L);
      PSUBDispLayerResize(X, (int32_t)ch->nodes.count);
      L->currentLayer = i;
      Carry(ch, oldLevel, X);
    }
    if (PSUBDispLayer *C = LayerAt(L, c)) {
      if (L->currentLayer != c)
        SaveCurrent(ch, L);
      PSUBDispLayerResize(C, (int32_t)ch->nodes.count);
      LoadLayer(ch, C);
      L->currentLayer = c;
    }
  }
  Pols(ch->state->mesh, 0, PSUBPolyUpdateDispFlag, ch);
}

/* ---- Entry points ---- */

/*
** PSUBApplyRenderLevel: takes a mesh and a render level n; subdivides the
** mesh's multiresolution surfaces to it: without multiresolution n (1..8)
** becomes the level and current level, with it the current level becomes
** min(n, level) (1 below 1); the templates are dropped and every channel
** updated (or the attached object validated).  Called again with the old
** level it restores the mesh.  1 when done, 0 for n 0 or the current level.
*/
int32_t PSUBApplyRenderLevel(Mesh *mesh, int32_t n) {
  PSUBData *volatile got = NULL;
  if (!mesh)
    return 0;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  got = PSUBDataOf(mesh);
  CkptEnd();
  PSUBData *D = got;
  if (!D || n == 0 || n == D->currentLevel)
    return 0;
  DBprintf("PSUBApplyRenderLevel: n %d cDiv %d mainThread %p\n", n, D->currentLevel, (void *)(uintptr_t)MTSysMainThread());
  if (!(D->flags & 0x10)) {
    D->level = D->currentLevel = n < 1 ? 1 : n > 8 ? 8 : n;
  } else {
    D->currentLevel = n < 1 ? 1 : n < D->level ? n : D->level;
  }
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  SUBDDiscardSlots(mesh, D->lock, D->templates); /* the meta-data lock, then the data's */
  CkptEnd();
  PSUBData *H = Holder(D);
  if (H->subdivObject && !(H->flags & 0x10) && !(D->flags2 & 0x40) && D->objectFailed == 0) {
    PSUBValidate(D, mesh, 0x3);
    return 1;
  }
  for (ENode *e = D->channels.head; e && e->succ; e = e->succ)
    PSUBChannelUpdate((PSUBChannel *)e, 0x3);
  return 1;
}

/* PSUBUpdateTopology: takes a mesh; its geometry channel made invalid and updated (a full rebuild). */
void PSUBUpdateTopology(Mesh *mesh) {
  PSUBChannel *volatile got = NULL;
  if (!mesh)
    return;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  got = PSUBGeometry(mesh);
  CkptEnd();
  if (PSUBChannel *ch = got) {
    ch->flags &= (uint8_t)~0x1;
    PSUBChannelUpdate(ch, 0x3);
  }
}

/* PSUBObjectClear: takes the data; the object's vertex ids, polygon results and pool cleared, its failure 0. */
void PSUBObjectClear(PSUBData *D) {
  if (D->vertexIds)
    XtraClear(D->vertexIds);
  if (D->objectPolygons)
    XtraClear(D->objectPolygons);
  if (D->objectPool)
    GoPoolClear(D->objectPool);
  D->objectFailed = 0;
}

enum { kLeave, kUpdate, kDrop };

static int32_t MapChanged(VMap *m) { return m && (VMapFlags(m) & 0x400); }

/* What a UV channel needs for these bits (without a position-only bit 0x1 or 0x2 drops it). */
static int32_t UVAction(PSUBChannel *ch, Mesh *mesh, uint32_t bits) {
  if ((bits & 0x8) && (!ch->mapName || VMapFindPublic(mesh, VMAP_TXUV, ch->mapName, 0) != ch->map))
    return kDrop;
  if (!(bits & 0x80))
    return (bits & 0x3) ? kDrop : kUpdate;
  return MapChanged(ch->map) || MapChanged(ch->weightMap) ? kUpdate : kLeave;
}

static int32_t GeoAction(PSUBChannel *ch, uint32_t bits) {
  if (!(bits & 0x80))
    return (bits & ~0x8u) ? kUpdate : kLeave;
  if (bits & 0x20)
    return kUpdate;
  return (bits & 0xE00) && MapChanged(ch->weightMap) ? kUpdate : kLeave;
}

/* Updates or drops the channels as the bits ask (the geometry channel too unless skipGeometry); 0 when an update failed. */
static int32_t Channels(PSUBData *D, Mesh *mesh, uint32_t bits, int32_t skipGeometry) {
  int32_t ok = 1;
  ENode *e = D->channels.head;
  while (e && e->succ) {
    ENode *next = e->succ;
    PSUBChannel *ch = (PSUBChannel *)e;
    int32_t a = ch->map ? UVAction(ch, mesh, bits) : skipGeometry ? kLeave : GeoAction(ch, bits);
    if (a == kUpdate) {
      ok &= PSUBChannelUpdate(ch, bits) != 0;
    } else if (a == kDrop) {
      Remove(e);
      PSUBChannelFree(ch);
    }
    e = next;
  }
  return ok;
}

static void ReleaseArm(void *o) { XObjectRelease((XObject)o); }

/*
** PSUBObjectUpdate: takes the data, its mesh and change bits; drives the
** attached subdivision object (points changed, reset on topology changes,
** levels and rules, the UV channels, update and evaluate).  0, or the
** failure code (an evaluate answering non-zero gives 0x80000000).
*/
KxResult PSUBObjectUpdate(PSUBData *D, Mesh *mesh, uint32_t bits) {
  static const int32_t kRule[16] = {1, 2, 1};
  PSUBData *H = Holder(D);
  XObject const obj = H->subdivObject;
  if (!obj)
    return KXe_FAILED;
  const PSUBSubdivMethods *const m = PSUB_SUBDIV(obj);
  const int32_t rule = kRule[H->flags & 0xF], uvRule = kRule[(H->flags2 >> 2) & 0xF];
  if (CKPT_BEGIN())
    return CkptLatchCode();
  if (bits & 0x20)
    m->pointsChanged(obj);
  if (bits & 0x103) {
    m->reset(obj);
    PSUBObjectClear(D);
  }
  m->setLevel(obj, D->currentLevel);
  m->setBoundRule(obj, rule);
  m->setUVBoundRule(obj, uvRule);
  Channels(D, mesh, bits, 1);
  uint32_t u = m->update(obj);
  if (u) {
    XObject x = MeshToExport(mesh, 0);
    CkptArm1(1, ReleaseArm, x);
    if (m->evaluate(obj, x))
      CkptRecover(KXe_FAILED);
    if (m->resultCount(obj) > 0)
      for (ENode *e = D->channels.head; e && e->succ; e = e->succ)
        if (!((PSUBChannel *)e)->map)
          ((PSUBChannel *)e)->flags |= 0x1;
    if (u & 0x2)
      MeshEnumeratePols(mesh, 0, kPsub, PSUBObjectVertexIds, D, NULL, NULL);
  }
  CkptEnd();
  return 0;
}

/*
** PSUBValidate: the multiresolution kind's validate callback: takes the
** data, the mesh and change bits; applies the levels, serves the surface
** from the attached object when it is allowed and answers, else updates,
** keeps or drops each channel.  1 when valid, 0 when an update failed.
*/
int32_t PSUBValidate(PSUBData *D, Mesh *mesh, uint32_t bits) {
  if (!D || !mesh)
    return 0;
  PSUBData *M = Holder(D);
  if (MeshInMerge(mesh) && (D->flags & 0x40))
    return 1;
  if (MeshIsStroke(mesh) && (bits & 0x80) && (M->flags & 0x40))
    return 1;
  PolyTypeLevels *l = PolyTypeGetLevels(mesh);
  if (l)
    D->flags2 = (uint8_t)((D->flags2 & ~0x2) | ((l->psubCageMode & 1) ? 0x2 : 0));
  if ((D->flags2 & 0x2) && !(bits & 0x3)) {
    int32_t all = 1;
    for (ENode *e = D->channels.head; e && e->succ; e = e->succ)
      all &= (((PSUBChannel *)e)->flags & 0x1) != 0;
    if (all)
      return 1;
  }
  if (D->source && !MeshInMerge(mesh)) {
    Mesh *root = MeshInstRoot(mesh);
    PolyType *t = PolyTypeCodeLookup(POLYTYPE_CODE('P', 'S', 'U', 'B'));
    D->source = root != mesh && t && t->metaKind ? (PSUBData *)MeshMetaValidate((MeshMeta *)t->metaKind, root)
                                                 : NULL;
    M = Holder(D);
  }
  PSUBData *H = M;
  if ((bits & 0x80) && H->subdivObject) {
    uint32_t all = MeshNumPols(mesh);
    double r = all ? (double)MeshNumDeltaPols(mesh) / (double)all : 1.0;
    if (r >= 0.2) {
      D->flags2 &= (uint8_t)~0x40;
    } else {
      if (!(H->flags & 0x10) && !(D->flags2 & 0x40) && D->objectFailed == 0)
        bits &= ~0x80u;
      D->flags2 |= 0x40;
    }
  } else {
    D->flags2 &= (uint8_t)~0x40;
  }
  if (bits & 0x103)
    D->objectFailed = 0;
  if (l) {
    int32_t level = l->psubLevel < 1 ? 1 : l->psubLevel > 8 ? 8 : l->psubLevel;
    int32_t cur = level;
    if (M->flags & 0x10)
      cur = l->psubCurrentLevel < 0 ? 0 : l->psubCurrentLevel > level ? level : l->psubCurrentLevel;
    if (level != D->level || cur != D->currentLevel) {
      D->level = level;
      D->currentLevel = cur;
      if (D->geometry)
        D->geometry->flags &= (uint8_t)~0x2;
      for (int32_t i = 0; i < D->gridCacheCount; i++) {
        PSQuadGrid *g = D->gridCaches[i];
        if (g && g->points && g->capacity > 0)
          FreeHeap(g->points, sizeof(float[3]) * (size_t)g->capacity);
        if (g)
          g->points = NULL, g->capacity = 0, g->count = 0, g->side = 0, g->quad = NULL;
      }
      SUBDDiscardSlots(mesh, D->lock, D->templates);
    }
  }
  if (H->subdivObject && !(H->flags & 0x10) && !(D->flags2 & 0x40) && D->objectFailed == 0) {
    if (PSUBObjectUpdate(D, mesh, bits) == 0)
      return 1;
    D->objectFailed = 1;
  }
  return Channels(D, mesh, bits, 0);
}
