/*
** Multiresolution nodes as tools see them: positions and displacements,
** base positions, marks, flags and weights, levels, counting and
** indexing, the flag edit with its undo action, and the node mirroring
** another across a symmetry plane.  The displacement records here are the
** small forms the node operations need.
**
** Node indices stay fixed while a node lives; every full rebuild and level
** change raises the channel's generation, and an undo action holding node
** indices keeps the generation and node count it was made with, and
** checks both before it touches a node.
*/
#include <math.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/heap.h>
#include <brevik/mt.h>
#include <brevik/octree.h>
#include <brevik/umath.h>
#include <brevik/undo.h>

#include "mesh/meshint.h"
#include "ptch/ptchint.h"

namespace {

const uint32_t kPsub = POLYTYPE_CODE('P', 'S', 'U', 'B');
const uint32_t kPsubTypes[] = {kPsub, 0};

void FreeArm(void *p, size_t size) { FreeHeap(p, size); }

/* The state owning the layers and flags: the source when there is one. */
PSUBData *Owner(PSUBData *d) { return d->source ? d->source : d; }

/* The source's node of the same index, when its geometry channel has one. */
PSUBNode *SourceTwin(PSUBChannel *ch, PSUBNode *node) {
  PSUBData *s = ch && ch->state ? ch->state->source : NULL;
  PSUBChannel *g = s ? s->geometry : NULL;
  return g && node->index < g->nodes.count ? PSUB_NODE(g, node->index) : NULL;
}

}  // namespace

/* ---- Displacement records (not yet complete: the small forms the node operations use) ---- */

/*
** PSUBNodeDispRec: takes a node and create; its PSUBDispRec, made (the
** owner word moved into it) when missing and create is set; null for a
** node with an edit record.  Raises 0x80000002 through the caller's frame.
*/
PSUBDispRec *PSUBNodeDispRec(PSUBNode *n, int32_t create) {
  if (!n || (n->state & PSUBN_EDIT))
    return NULL;
  if ((n->state & PSUBN_DISP) && n->owner)
    return (PSUBDispRec *)n->owner;
  if (!create)
    return NULL;
  PSUBDispRec *r = (PSUBDispRec *)StdAlloc(sizeof *r);
  r->owner = n->owner;
  n->owner = r;
  n->state |= PSUBN_DISP;
  return r;
}

/* PSUBNodeEditRec: takes a node and create; its PSUBEditRec, made when missing and create is set. */
PSUBEditRec *PSUBNodeEditRec(PSUBNode *n, int32_t create) {
  if (!n)
    return NULL;
  if ((n->state & (PSUBN_EDIT | PSUBN_DISP)) == (PSUBN_EDIT | PSUBN_DISP) && n->owner)
    return (PSUBEditRec *)n->owner;
  if (!create)
    return NULL;
  PSUBEditRec *r = (PSUBEditRec *)StdAlloc(sizeof *r);
  r->owner = n->owner;
  n->owner = r;
  n->state |= PSUBN_EDIT | PSUBN_DISP;
  return r;
}

/* PSUBNodeDispToEdit: takes a node; its displacement record turned into an edit record, or null. */
PSUBEditRec *PSUBNodeDispToEdit(PSUBNode *n) {
  if (!n || !(n->state & PSUBN_DISP) || !n->owner)
    return NULL;
  if (n->state & PSUBN_EDIT)
    return (PSUBEditRec *)n->owner;
  PSUBDispRec *d = (PSUBDispRec *)n->owner;
  PSUBEditRec *r = (PSUBEditRec *)StdAlloc(sizeof *r);
  r->owner = d->owner;
  memcpy(r->disp, d->disp, sizeof r->disp);
  FreeHeap(d, sizeof *d);
  n->owner = r;
  n->state |= PSUBN_EDIT;
  return r;
}

/* PSUBSourceNode: the node carrying this node's displacement (the source's for an instance).  Not yet complete. */
PSUBNode *PSUBSourceNode(PSUBChannel *ch, PSUBNode *node) {
  PSUBNode *t = node ? SourceTwin(ch, node) : NULL;
  return t ? t : node;
}

/* PSUBNodeFrame: the node's local frame.  Not yet complete: no node has a frame yet (0). */
int32_t PSUBNodeFrame(PSUBChannel *, PSUBNode *, float *) { return 0; }

/* PSUBFrameToObject: a vector given in the node's frame, in object space (itself without a frame). */
void PSUBFrameToObject(PSUBChannel *ch, PSUBNode *node, const float *local, float *out) {
  float f[9];
  if (!PSUBNodeFrame(ch, node, f)) {
    memmove(out, local, sizeof(float) * 3);
    return;
  }
  float x = local[0], y = local[1], z = local[2];
  for (int c = 0; c < 3; c++)
    out[c] = x * f[c] + y * f[3 + c] + z * f[6 + c];
}

/* ---- Positions and displacements ---- */

/*
** PSUBSetNodeInfoPos: takes a channel, a node and a position; stores the
** difference to the node's position as its displacement, or while editing
** as its edit offset less what the other enabled layers show.  Raises
** 0x80000002.
*/
void PSUBSetNodeInfoPos(PSUBChannel *ch, PSUBNode *node, const float *position) {
  if (!ch || !node || !position)
    return;
  PSUBNode *R = PSUBSourceNode(ch, node);
  int32_t equal = FVecEqual(position, node->pos, 3);
  if (!(PSUB_FLAGS(ch->state) & 0x40)) {
    PSUBDispRec *d = PSUBNodeDispRec(R, 0);
    if (equal) {
      if (d)
        memset(d->disp, 0, sizeof d->disp);
    } else {
      d = PSUBNodeDispRec(R, 1);
      for (int c = 0; c < 3; c++)
        d->disp[c] = position[c] - node->pos[c];
    }
  } else {
    PSUBEditRec *e = PSUBNodeEditRec(R, 0);
    if (equal) {
      if (e)
        memset(e->editOffset, 0, sizeof e->editOffset);
    } else {
      if (!e)
        e = (R->state & PSUBN_DISP) && R->owner ? PSUBNodeDispToEdit(R) : PSUBNodeEditRec(R, 1);
      for (int c = 0; c < 3; c++)
        e->editOffset[c] = position[c] - node->pos[c];
      PSUBData *O = Owner(ch->state);
      for (uint32_t i = 0; i < O->layers.count; i++) {
        PSUBDispLayer *L = (PSUBDispLayer *)O->layers.elements[i];
        if ((int32_t)i == O->currentLayer || !L)
          continue;
        double w = L->enable ? L->opacity : 0.0;
        if (L->disp && (int32_t)node->index < L->count) {
          float d[3];
          PSUBFrameToObject(O->geometry, node, L->disp[node->index], d);
          for (int c = 0; c < 3; c++)
            e->editOffset[c] = (float)(e->editOffset[c] - d[c] * w);
        }
      }
    }
  }
  PSUBClearNodeNormal(ch, node);
}

/* PSUBSetNodePos: PSUBSetNodeInfoPos on the mesh's geometry channel, in a frame of its own (raises on). */
void PSUBSetNodePos(Mesh *mesh, PSUBNode *node, const float *position) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  PSUBSetNodeInfoPos(PSUBGeometry(mesh), node, position);
  CkptEnd();
}

int32_t PSUBGetNodePos(Mesh *, PSUBNode *node, float *pos, float *disp) {
  if (!node)
    return 0;
  if (pos)
    memcpy(pos, node->pos, sizeof node->pos);
  if (!disp)
    return 0;
  memset(disp, 0, sizeof(float) * 3);
  if (node->state & PSUBN_EDIT)
    return 0;
  PSUBDispRec *d = PSUBNodeDispRec(node, 0);
  if (!d)
    return 0;
  memcpy(disp, d->disp, sizeof d->disp);
  return 1;
}

int32_t PSUBGetNodeInfoPos(PSUBChannel *, PSUBNode *node, float *pos, float *disp) {
  if (!node)
    return 0;
  if (pos)
    memcpy(pos, node->pos, sizeof node->pos);
  PSUBDispRec *d = PSUBNodeDispRec(node, 0);
  if (disp) {
    if (d)
      memcpy(disp, d->disp, sizeof d->disp);
    else
      memset(disp, 0, sizeof(float) * 3);
  }
  return d != NULL;
}

void PSUBGetNodeDisp(Mesh *, PSUBNode *node, int32_t edit, float *disp) {
  memset(disp, 0, sizeof(float) * 3);
  if (!node)
    return;
  if (edit) {
    if (PSUBEditRec *e = PSUBNodeEditRec(node, 0))
      memcpy(disp, e->editOffset, sizeof e->editOffset);
  } else if ((node->state & PSUBN_DISP) && node->owner) {
    memcpy(disp, ((PSUBDispRec *)node->owner)->disp, sizeof(float) * 3);
  }
}

void PSUBGetNodeInfoBasePos(PSUBChannel *ch, PSUBNode *node, float *out) {
  PSUBData *d = ch ? ch->state : NULL;
  if (d && node && (int32_t)node->index < d->basePositionCount)
    memcpy(out, d->basePositions[node->index], sizeof(float) * 3);
  else
    memset(out, 0, sizeof(float) * 3);
}

void PSUBGetNodeBasePos(Mesh *mesh, PSUBNode *node, float *out) {
  PSUBGetNodeInfoBasePos(PSUBGeometry(mesh), node, out);
}

/* ---- Marks, levels, quads ---- */

void PSUBSetNodeMark(PSUBNode *node, uint32_t mode) {
  if (node)
    node->state = (uint16_t)((node->state & ~(mode >> 16)) | (mode & 0xFFFF));
}

uint16_t PSUBGetNodeMark(PSUBNode *node) { return node ? node->state : 0; }

void PSUBMarkNodes(Mesh *mesh, uint32_t mode) {
  PSUBChannel *c = PSUBGeometry(mesh);
  for (uint32_t i = 0; i < c->nodes.count; i++)
    PSUBSetNodeMark(PSUB_NODE(c, i), mode);
}

void PSUBMarkCurrNodes(Mesh *mesh, uint32_t mode) {
  PSUBChannel *c = PSUBGeometry(mesh);
  uint32_t n = (c->flags & 0x2) && c->lastCount < c->nodes.count ? c->lastCount : c->nodes.count;
  for (uint32_t i = 0; i < n; i++)
    PSUBSetNodeMark(PSUB_NODE(c, i), mode);
}

uint32_t PSUBNodeIndex(PSUBNode *node) { return node ? node->index : 0; }
uint32_t PSUBNodeLevel(PSUBNode *node) { return node ? node->state & PSUBN_LEVEL : 0; }
uint32_t PSUBQuadLevel(PSQuad *quad) { return quad ? quad->levelFlags & PSQ_LEVEL : 0; }

int32_t PSUBQuadNodes(PSQuad *quad, PSUBNode **out) {
  for (int k = 0; k < 4; k++)
    out[k] = quad ? quad->corner[k] : NULL;
  return 4;
}

/* ---- Flags and weights ---- */

void PSUBSetNodeFlags(PSUBChannel *ch, PSUBNode *node, uint16_t flags) {
  if (!node)
    return;
  node->flags = flags;
  if (!ch)
    return;
  ch->flags &= (uint8_t)~0x4;
  if (PSUBData *s = ch->state->source) {
    if (s->geometry)
      s->geometry->flags &= (uint8_t)~0x4;
    if (PSUBNode *t = SourceTwin(ch, node))
      t->flags = flags;
  }
}

uint16_t PSUBGetNodeFlags(PSUBChannel *ch, PSUBNode *node) {
  if (!node)
    return 0;
  PSUBNode *t = ch ? SourceTwin(ch, node) : NULL;
  return t ? t->flags : node->flags;
}

void PSUBSetNodeWeight(PSUBChannel *ch, PSUBNode *node, uint32_t w) {
  if (!node)
    return;
  node->flags = (uint16_t)((node->flags & 0xFF00) | (w & 0xFF));
  if (!ch)
    return;
  ch->flags &= (uint8_t)~0x4;
  if (PSUBData *s = ch->state->source) {
    if (PSUBNode *t = SourceTwin(ch, node))
      t->flags = (uint16_t)((t->flags & 0xFF00) | (w & 0xFF));
    if (s->geometry)
      s->geometry->flags &= (uint8_t)~0x4;
  }
}

uint16_t PSUBGetNodeWeight(PSUBChannel *ch, PSUBNode *node) {
  return (uint16_t)(PSUBGetNodeFlags(ch, node) & 0xFF);
}

/* ---- Flag edits ---- */

namespace {

Mesh *EditMesh(Mesh *mesh, const char *what, int32_t event) {
  if (DBtest("psub"))
    DBSprintf_SkipDBtest("psub", "-- %s mesh %p inst %p\n", what, (void *)mesh, (void *)MeshInstSource(mesh));
  if (MeshIsStroke(mesh)) {
    if (event)
      MeshChangeEvent(mesh, 0xA0);
    mesh = MeshInstSource(mesh);
  }
  return mesh;
}

void DropSnapshot(PSUBData *d) {
  if (d->flagSnapshot)
    FreeHeap(d->flagSnapshot, sizeof(uint16_t) * (d->flagSnapshotCount ? d->flagSnapshotCount : 1));
  d->flagSnapshot = NULL;
  d->flagSnapshotCount = 0;
}

int32_t InvalidateBin(void *data, MeshBin *bin) {
  MeshVBInvalidatePSUBMasks((MeshOT *)data, 1, bin);
  return 1;
}

void UndoFreeArm(void *p) { PSUBFlagUndoFree(p, 0); }
void AbortArm(int32_t revert) { UndoBlockAbort(revert); }

}  // namespace

/*
** PSUBEditFlagsBegin: takes a mesh; keeps every node's flags (a stroke's
** source's, after change event 0xA0) as the data's snapshot, with the node
** count it covers.  1, 0 when memory ran out (no snapshot).
*/
int32_t PSUBEditFlagsBegin(Mesh *mesh) {
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  mesh = EditMesh(mesh, "PSUBEditFlagsBegin", 1);
  PSUBChannel *C = PSUBGeometry(mesh);
  PSUBData *D = C->state;
  DropSnapshot(D);
  uint32_t n = C->nodes.count;
  uint16_t *F = (uint16_t *)StdAlloc(sizeof(uint16_t) * (n ? n : 1));
  for (uint32_t i = 0; i < n; i++)
    F[PSUB_NODE(C, i)->index] = PSUB_NODE(C, i)->flags;
  D->flagSnapshot = F;
  D->flagSnapshotCount = n;
  CkptEnd();
  return 1;
}

/*
** PSUBEditFlagsEnd: takes a mesh; carries painted weights down to the
** finest level, then records one undo action holding the old flags of
** every node whose flags changed since the snapshot (nodes made after it
** count as unchanged), and drops the snapshot.  Raises what the undo
** system raises (the open block abandoned).
*/
void PSUBEditFlagsEnd(Mesh *mesh) {
  mesh = EditMesh(mesh, "PSUBEditFlagsEnd", 0);
  PSUBChannel *C = PSUBGeometry(mesh);
  PSUBData *D = C->state;
  uint16_t *F = D->flagSnapshot;
  if (!F)
    return;
  if (D->currentLevel < D->level) {
    for (int32_t L = D->currentLevel; L < D->level; L++) {
      C->passLevel = (uint32_t)L;
      MeshEnumeratePols(mesh, 0x400, kPsubTypes, PSQuad_WeightSplit, C, mesh, NULL);
    }
  }
  uint32_t covered = D->flagSnapshotCount < C->nodes.count ? D->flagSnapshotCount : C->nodes.count;
  uint32_t changed = 0;
  for (uint32_t i = 0; i < covered; i++)
    changed += PSUB_NODE(C, i)->flags != F[i];
  if (!changed) {
    DropSnapshot(D);
    return;
  }
  if (CKPT_BEGIN()) {
    DropSnapshot(D);
    CkptPropagate();
    return;
  }
  PSUBFlagUndo *u = (PSUBFlagUndo *)StdAlloc(sizeof *u);
  CkptArm1(0, UndoFreeArm, u);
  u->channel = C;
  u->generation = C->generation;
  u->nodeCount = C->nodes.count;
  u->indices = (uint32_t *)StdAlloc(sizeof(uint32_t) * changed);
  u->oldFlags = (uint16_t *)StdAlloc(sizeof(uint16_t) * changed);
  for (uint32_t i = 0; i < covered; i++) {
    PSUBNode *n = PSUB_NODE(C, i);
    if (n->flags != F[i]) {
      u->indices[u->count] = n->index;
      u->oldFlags[u->count] = F[i];
      u->count++;
    }
  }
  UndoBlock_Begin(UNDO_BLOCK_COMPLETE, NULL, NULL);
  CkptArm1I(0, AbortArm, 0);
  UndoAddComplete(0, PSUBFlagUndoApply, u, PSUBFlagUndoFree);
  UndoBlock_End();
  DropSnapshot(D);
  CkptEnd();
}

/*
** PSUBFlagUndoApply: the flag edit's undo and redo: swaps each listed
** node's flags with the kept ones and has the viewport rebuild its
** multiresolution masks.  A record made before a rebuild or level change
** (another generation or node count) changes nothing; the drop is logged.
*/
void PSUBFlagUndoApply(void *record, int32_t, void *) {
  PSUBFlagUndo *u = (PSUBFlagUndo *)record;
  PSUBChannel *C = u ? u->channel : NULL;
  if (!C)
    return;
  if (u->generation != C->generation || u->nodeCount != C->nodes.count) {
    DBLprintf(1, "#[fail] <%s>:%d %s %s\n", "ptch", __LINE__, "PSUBFlagUndoApply",
              "nodes were rebuilt: flag undo dropped");
    return;
  }
  for (uint32_t i = 0; i < u->count; i++) {
    if (u->indices[i] >= C->nodes.count)
      continue;
    PSUBNode *n = PSUB_NODE(C, u->indices[i]);
    uint16_t f = n->flags;
    n->flags = u->oldFlags[i];
    u->oldFlags[i] = f;
  }
  C->flags &= (uint8_t)~0x4;
  if (MeshOT *V = MeshVBValidate(C->state->mesh))
    MeshOTEnumerateFlat(V, 2, InvalidateBin, NULL, V);
}

void PSUBFlagUndoFree(void *record, int32_t) {
  PSUBFlagUndo *u = (PSUBFlagUndo *)record;
  if (!u)
    return;
  if (u->indices)
    FreeHeap(u->indices, sizeof(uint32_t) * u->count);
  if (u->oldFlags)
    FreeHeap(u->oldFlags, sizeof(uint16_t) * u->count);
  FreeHeap(u, sizeof *u);
}

/* ---- Counting and indexing ---- */

uint32_t PSUBNodeNum(Mesh *mesh) { return PSUBGeometry(mesh)->nodes.count; }

PSUBNode *PSUBNodeByIndex(Mesh *mesh, int32_t i) {
  PSUBChannel *c = PSUBGeometry(mesh);
  return i >= 0 && (uint32_t)i < c->nodes.count ? PSUB_NODE(c, i) : NULL;
}

namespace {

struct TriCount {
  uint32_t mask;
  uint32_t count;
};

int32_t CountQuad(void *user, PSUBChannel *ch, PSQuad *q, float (*)[3], float (*)[3], int32_t, int32_t, int32_t) {
  TriCount *t = (TriCount *)user;
  for (int k = 0; k < 4; k++) {
    PSUBNode *n = q->corner[k] ? PSUBSourceNode(ch, q->corner[k]) : NULL;
    if (n && (n->flags & t->mask)) {
      t->count++;
      break;
    }
  }
  return 0;
}

int32_t CountPolyTris(Polygon *p, void *user, void *meshp) {
  Mesh *mesh = (Mesh *)meshp;
  if (!PSUBPolyTest(p, mesh))
    return 0;
  PSUBChannel *c = PSUBPolyGeometry(mesh, p);
  if (!(c->state->flags2 & 0x2))
    PSUBEnumeratePolyQuads(mesh, p, CountQuad, 0, user);
  return 0;
}

}  // namespace

/* PSUBGetNumTriangles: takes a mesh and a mask; twice the quads at the current level with a flagged corner. */
uint32_t PSUBGetNumTriangles(Mesh *mesh, uint32_t mask) {
  PolyTypeLevels *l = mesh ? PolyTypeGetLevels(mesh) : NULL;
  if (!l || !l->psubMultiReso)
    return 0;
  TriCount t = {mask & 0xFFFF, 0};
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  PSUBChannel *C = PSUBGeometry(mesh);
  if (C->state->polygonCount == 0 || (t.mask == 255 && (C->flags & 0x4) && C->weightedCount == 0)) {
    CkptEnd();
    return 0;
  }
  Mesh *root = MeshInstRoot(mesh);
  MeshEnumeratePols(root, 0, kPsubTypes, CountPolyTris, &t, root, NULL);
  CkptEnd();
  return 2 * t.count;
}

/* PSUBPolyNodeNum: takes a mesh and a polygon; the vertex count of the polygon's template, 0 for another polygon. */
uint32_t PSUBPolyNodeNum(Mesh *mesh, Polygon *polygon) {
  if (!PSUBPolyTest(polygon, mesh))
    return 0;
  SUBDTessTemplate *t = PSUBTessTemplateGet(PSUBPolyGeometry(mesh, polygon), NULL, polygon->vertexCount);
  return t ? t->numVerts : 0;
}

/*
** PSUBQuadLocate: takes a channel, a quad and (s, t) in it; descends by
** quadrant to the leaf below the current level (regular quads stay
** leaves), the coordinates made local.  Not yet complete: no normals or
** displaced positions.
*/
PSQuad *PSUBQuadLocate(PSUBChannel *ch, PSQuad *q, float *s, float *t) {
  for (int32_t step = 0; q && step < 16; step++) {
    if ((q->levelFlags & PSQ_REGULAR) || !q->children ||
        (int32_t)(q->levelFlags & PSQ_LEVEL) >= ch->state->currentLevel)
      break;
    float S = *s, T = *t;
    if (S <= 0.5f && T <= 0.5f)
      q = &q->children[0], *s = 2 * S, *t = 2 * T;
    else if (S > 0.5f && T <= 0.5f)
      q = &q->children[1], *s = 2 * T, *t = 2 * (1 - S);
    else if (S > 0.5f && T > 0.5f)
      q = &q->children[2], *s = 2 * (1 - S), *t = 2 * (1 - T);
    else
      q = &q->children[3], *s = 2 * (1 - T), *t = 2 * S;
  }
  return q;
}

/* PSUBPolyNodeByIndex: takes a mesh, a polygon and a template vertex; the node standing there, or null. */
PSUBNode *PSUBPolyNodeByIndex(Mesh *mesh, Polygon *polygon, int32_t i) {
  if (!PSUBPolyTest(polygon, mesh))
    return NULL;
  PSUBChannel *C = PSUBPolyGeometry(mesh, polygon);
  SUBDTessTemplate *T = PSUBTessTemplateGet(C, NULL, polygon->vertexCount);
  PSUBPolyRec *R = PSUBPolyRecOf(C, polygon);
  if (!T || !R || !R->quads || i < 0 || (uint32_t)i >= T->numVerts)
    return NULL;
  const SUBDSample *sm = &T->samples[i];
  if (sm->sector < 0 || sm->sector >= R->count)
    return NULL;
  PSQuad *Q = &R->quads[sm->sector];
  float s = 1 - sm->v, t = 1 - sm->u;
  Q = PSUBQuadLocate(C, Q, &s, &t);
  if (!Q || (Q->levelFlags & PSQ_REGULAR))
    return NULL;
  if (s <= 0.5f && t <= 0.5f)
    return Q->corner[0];
  if (s > 0.5f && t <= 0.5f)
    return Q->corner[1];
  if (s > 0.5f && t > 0.5f)
    return Q->corner[2];
  return Q->corner[3];
}

/* ---- Symmetry ---- */

namespace {

struct SymEntry {
  PSUBNode *node;
  PSQuad *quad;
  uint32_t corner;
};

void SymEntryFree(void *p) { FreeHeap(p, sizeof(SymEntry)); }

void AddSym(Octree *T, const float *at, PSUBNode *n, PSQuad *q, uint32_t corner) {
  SymEntry *e = (SymEntry *)StdAlloc(sizeof *e);
  CkptArm2PS(0, FreeArm, e, sizeof *e);
  e->node = n, e->quad = q, e->corner = corner;
  OctreeAddPoint(T, (const FVector *)at, e);
}

/* The channel's node list of the polygon for this generation, taken again when either changed. */
int32_t SymList(Mesh *mesh, PSUBChannel *C, Polygon *poly) {
  if (C->symPolygon == poly && C->symGeneration == C->generation && C->symNodes)
    return 1;
  int32_t count = 0;
  PSQuad **quads = NULL;
  uint32_t *corners = NULL;
  PSUBNode **nodes = PSUBPolyNodeList(mesh, poly, 0, 0, &count, NULL, &quads, &corners);
  if (count != C->symCount) {
    PSUBNode **sn = count > 0 ? (PSUBNode **)StdAlloc(sizeof(PSUBNode *) * (size_t)count) : NULL;
    PSQuad **sq = count > 0 ? (PSQuad **)StdAlloc(sizeof(PSQuad *) * (size_t)count) : NULL;
    uint32_t *sc = count > 0 ? (uint32_t *)StdAlloc(sizeof(uint32_t) * (size_t)count) : NULL;
    if (C->symCount > 0) {
      FreeHeap(C->symNodes, sizeof(PSUBNode *) * (size_t)C->symCount);
      FreeHeap(C->symQuads, sizeof(PSQuad *) * (size_t)C->symCount);
      FreeHeap(C->symCorners, sizeof(uint32_t) * (size_t)C->symCount);
    }
    C->symNodes = sn, C->symQuads = sq, C->symCorners = sc, C->symCount = count;
  }
  for (int32_t i = 0; i < count; i++) {
    C->symNodes[i] = nodes[i];
    C->symQuads[i] = quads ? quads[i] : NULL;
    C->symCorners[i] = corners ? corners[i] : 0;
  }
  if (nodes && count > 0) {
    FreeHeap(nodes, sizeof(PSUBNode *) * (size_t)count);
    if (quads)
      FreeHeap(quads, sizeof(PSQuad *) * (size_t)count);
    if (corners)
      FreeHeap(corners, sizeof(uint32_t) * (size_t)count);
  }
  C->symPolygon = poly;
  C->symGeneration = C->generation;
  return count > 0;
}

}  // namespace

/*
** PSUBSymmetricNode: takes a mesh, the node's polygon, the polygon to
** search, the node, an axis (0..2) and the plane's coordinate, the node's
** quad and corner, out quad and out corner; the node of symPolygon at the
** mirror image of the node's base position (pairs found are filed both
** ways in the edit's symmetric-node cache), or null.  Main thread only.
** Raises 0x80000002.
*/
PSUBNode *PSUBSymmetricNode(Mesh *mesh, Polygon *polygon, Polygon *symPolygon, PSUBNode *node,
                            int32_t axis, float centre, PSQuad *quad, uint32_t corner,
                            PSQuad **quadOut, uint32_t *cornerOut) {
  (void)quad;
  if (!PSUBPolyTest(polygon, mesh) || !node || axis < 0 || axis > 2)
    return NULL;
  if (!MTSysMainThread()) {
    DBLprintf(1, "#[fail] <%s>:%d %s %s\n", "ptch", __LINE__, "PSUBSymmetricNode", "not on the main thread");
    return NULL;
  }
  PSUBChannel *C = PSUBGeometry(mesh);
  PSUBData *D = C->state;
  if ((int32_t)node->index >= D->basePositionCount)
    return NULL;
  float p[3], q[3];
  memcpy(p, D->basePositions[node->index], sizeof p);
  memcpy(q, p, sizeof q);
  if (FCompare(q[axis], centre) != 0)
    q[axis] = 2 * centre - q[axis];
  Octree *T = D->source && D->source->geometry ? D->source->geometry->symTree : C->symTree;
  if (T) {
    if (SymEntry *e = (SymEntry *)OctreeFind(T, (const FVector *)p)) {
      *quadOut = e->quad;
      *cornerOut = e->corner;
      return e->node;
    }
  }
  if (!SymList(mesh, C, symPolygon))
    return NULL;
  for (int32_t i = 0; i < C->symCount; i++) {
    if ((corner == 0 || corner == 2) && C->symCorners[i] != corner)
      continue;
    PSUBNode *n = C->symNodes[i];
    if (!n || (int32_t)n->index >= D->basePositionCount)
      continue;
    const float *b = D->basePositions[n->index];
    if (T && OctreeFind(T, (const FVector *)b))
      continue;
    float d0 = q[0] - b[0], d1 = q[1] - b[1], d2 = q[2] - b[2];
    float ss = d0 * d0 + d1 * d1 + d2 * d2;
    if ((double)ss >= 1e-10)
      continue;
    *quadOut = C->symQuads[i];
    *cornerOut = C->symCorners[i];
    if (T) {
      if (CKPT_BEGIN()) {
        CkptPropagate();
        return NULL;
      }
      AddSym(T, p, n, C->symQuads[i], C->symCorners[i]);
      AddSym(T, b, node, quad, corner);
      CkptEnd();
    }
    return n;
  }
  return NULL;
}

/* ---- Least forms of later operations ---- */

/*
** PSUBEditBegin: takes a mesh; opens a sculpt edit.  1 when opened.  Not
** yet complete: it makes the geometry channel's symmetric-node cache and
** drops its node-list cache only.
*/
int32_t PSUBEditBegin(Mesh *mesh) {
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  PSUBChannel *C = PSUBGeometry(mesh);
  if (C->symTree)
    OctreeDestroy(C->symTree);
  C->symTree = NULL;
  C->symTree = OctreeCreate(16, SymEntryFree);
  C->symPolygon = NULL;
  CkptEnd();
  return 1;
}

namespace {

int32_t WalkQuads(Mesh *mesh, PSUBChannel *ch, PSQuad *q, PSUBQuadVisitor visitor, void *user) {
  int32_t L = ch->state->currentLevel, l = q->levelFlags & PSQ_LEVEL;
  if (q->levelFlags & PSQ_REGULAR) {
    if (PSQuadGrid *g = l < L ? PSQuad_Grid(ch, q) : NULL)
      return visitor(user, ch, q, g->points, NULL, 1, l, L);
  } else if (q->children && l < L) {
    for (int32_t k = 0; k < 4; k++)
      if (int32_t r = WalkQuads(mesh, ch, &q->children[k], visitor, user))
        return r;
    return 0;
  }
  float pts[4][3];
  for (int k = 0; k < 4; k++)
    memcpy(pts[k], q->corner[k] ? q->corner[k]->pos : pts[0], sizeof pts[k]);
  return visitor(user, ch, q, pts, NULL, 0, l, L);
}

}  // namespace

/*
** PSUBEnumeratePolyQuads: takes a mesh, a polygon, a visitor, flags and
** user data; hands each leaf quad at or above the current level (with its
** corners) and each regular quad (with its grid) to the visitor; the first
** non-zero answer, else 0.  Not yet complete: no normals, no flags.
*/
int32_t PSUBEnumeratePolyQuads(Mesh *mesh, Polygon *polygon, PSUBQuadVisitor visitor, int32_t flags,
                               void *user) {
  (void)flags;
  if (!PSUBPolyTest(polygon, mesh) || !visitor)
    return 0;
  PSUBChannel *C = PSUBPolyGeometry(mesh, polygon);
  PSUBPolyRec *R = PSUBPolyRecOf(C, polygon);
  for (int32_t i = 0; R && R->quads && i < R->count; i++)
    if (int32_t r = WalkQuads(mesh, C, &R->quads[i], visitor, user))
      return r;
  return 0;
}

/*
** PSUBTessTemplateGet: takes a channel, a sample buffer (or null) and n;
** the template of n-gons at the current level, built under the data's lock
** on first use with the data's sample buffer fitted; the given buffer
** fitted too.  Null on failure.  Not yet complete: the template is not
** yet dropped when the current level changes by itself.
*/
SUBDTessTemplate *PSUBTessTemplateGet(PSUBChannel *ch, SUBDSampleBuf *buffer, int32_t n) {
  if (!ch || n < 3 || n > 255)
    return NULL;
  PSUBData *D = ch->state;
  if (!D->templates[n]) {
    if (CKPT_BEGIN()) {
      CkptSuckCode(NULL);
      return NULL;
    }
    MTLockLock(D->lock);
    CkptArm1(1, [](void *l) { MTLockUnlock((MTLock)l); }, D->lock);
    if (!D->templates[n]) {
      int32_t e = D->currentLevel - 1 > 0 ? D->currentLevel - 1 : 0;
      SUBDTessTemplate *t = SUBDTessTemplateBuild((uint32_t)n, 1u << e);
      if (t && D->sampleBuf)
        SUBDTessScratchFit(D->sampleBuf, t);
      D->templates[n] = t;
    }
    CkptEnd();
  }
  if (buffer && D->templates[n])
    SUBDTessScratchFit(buffer, D->templates[n]);
  return D->templates[n];
}

/*
** PSUBTessSample: takes a channel, a template, a sample buffer, a polygon,
** an index list (or null) and a count; positions and normals of the
** template vertices.  Not yet complete: zeroes (the limit sampling is
** still to come).
*/
void PSUBTessSample(PSUBChannel *, SUBDTessTemplate *, SUBDSampleBuf *buffer, Polygon *, const uint32_t *,
                    uint32_t count) {
  if (!buffer || count > buffer->capacity)
    return;
  if (buffer->positions)
    memset(buffer->positions, 0, sizeof(float[3]) * count);
  if (buffer->normals)
    memset(buffer->normals, 0, sizeof(float[3]) * count);
}

/*
** PSUBSampleTemplate: takes a channel, a template, a sample buffer, a
** polygon, the first vertex and a count; positions of those template
** vertices.  Not yet complete: zeroes.
*/
void PSUBSampleTemplate(PSUBChannel *, SUBDTessTemplate *, SUBDSampleBuf *buffer, Polygon *, uint32_t first,
                        uint32_t count) {
  if (buffer && buffer->positions && first + count <= buffer->capacity)
    memset(buffer->positions + 3 * first, 0, sizeof(float[3]) * count);
}

/*
** PSQuad_WeightSplit: polygon visitor with uniform refinement; for the
** ring of the pass level, a centre's weight becomes the quarter of its
** corners' weights, an edge node's the half of its two ends' (high bytes
** kept).  0.  Not yet complete: the other quad-level edits are still to
** come.
*/
int32_t PSQuad_WeightSplit(Polygon *p, void *chp, void *) {
  PSUBChannel *ch = (PSUBChannel *)chp;
  PSUBPolyRec *r = PSUBPolyRecOf(ch, p);
  if (!r || !r->quads || !(PSUB_FLAGS(ch->state) & 0x20))
    return 0;
  PSQuad *q = &r->quads[0];
  while (q && (uint32_t)(q->levelFlags & PSQ_LEVEL) < ch->passLevel)
    q = q->children ? &q->children[0] : NULL;
  if (!q || (uint32_t)(q->levelFlags & PSQ_LEVEL) != ch->passLevel)
    return 0;
  PSQuad *start = q;
  do {
    uint32_t w[4];
    for (int k = 0; k < 4; k++)
      w[k] = q->corner[k] ? q->corner[k]->flags & 0xFFu : 0;
    if (q->centre)
      q->centre->flags = (uint16_t)((q->centre->flags & 0xFF00) | ((w[0] + w[1] + w[2] + w[3]) >> 2));
    for (int k = 0; k < 4; k++)
      if (PSUBNode *e = q->edgeNode[k])
        e->flags = (uint16_t)((e->flags & 0xFF00) | ((w[k] + w[(k + 1) & 3]) >> 1));
    q = q->next;
  } while (q && q != start);
  return 0;
}
