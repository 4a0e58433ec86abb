/*
** Multiresolution nodes as tools see them: positions and displacements,
** base positions, marks, flags and weights, levels, counting and
** indexing, the flag edit with its undo action, and the node mirroring
** another across a symmetry plane, the displacement records hanging in
** the nodes' owner words and the nodes' local frames.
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
#include <brevik/axistest.h>
#include <brevik/umath.h>
#include <brevik/vector.h>
#include <brevik/undo.h>

#include "mesh/meshint.h"
#include "ptch/ptchint.h"
#include "talmor/psubobj.h"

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

/* ---- Displacement records ---- */

namespace {

/* Attaches a zeroed record of size bytes in place of the owner word; raises through the caller's frame. */
void *Attach(PSUBNode *n, size_t size, uint16_t bits) {
  void *volatile made = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  void **r = (void **)StdAlloc(size);
  if (n->owner)
    r[0] = n->owner;
  n->owner = r;
  n->state |= bits;
  made = r;
  CkptEnd();
  return made;
}

}  // namespace

/*
** PSUBNodeDispRec: takes a node and create; its PSUBDispRec, made (the
** owner word moved into it, state 0x80 set) when missing and create is
** set; null for a node with an edit record.  An allocation failure raises
** 0x80000002 through the caller's frame, the node unchanged.
*/
PSUBDispRec *PSUBNodeDispRec(PSUBNode *n, int32_t create) {
  if (!n || (n->state & PSUBN_EDIT))
    return NULL;
  if ((n->state & PSUBN_DISP) && n->owner)
    return (PSUBDispRec *)n->owner;
  if (!create)
    return NULL;
  return (PSUBDispRec *)Attach(n, sizeof(PSUBDispRec), PSUBN_DISP);
}

/*
** PSUBNodeEditRec: takes a node and create; its PSUBEditRec, made when
** missing and create is set (state 0x40 and 0x80 set).  A node holding a
** displacement record is converted first by PSUBNodeDispToEdit.  Raises
** 0x80000002 through the caller's frame.
*/
PSUBEditRec *PSUBNodeEditRec(PSUBNode *n, int32_t create) {
  if (!n)
    return NULL;
  if ((n->state & (PSUBN_EDIT | PSUBN_DISP)) == (PSUBN_EDIT | PSUBN_DISP) && n->owner)
    return (PSUBEditRec *)n->owner;
  if (!create)
    return NULL;
  if ((n->state & PSUBN_DISP) && n->owner)
    return PSUBNodeDispToEdit(n);
  return (PSUBEditRec *)Attach(n, sizeof(PSUBEditRec), PSUBN_EDIT | PSUBN_DISP);
}

/*
** PSUBNodeDispToEdit: takes a node; its displacement record turned into an
** edit record (owner and displacement kept, no edit offset), or its edit
** record; null without a record.  Raises 0x80000002 (the old record kept).
*/
PSUBEditRec *PSUBNodeDispToEdit(PSUBNode *n) {
  if (!n || !(n->state & PSUBN_DISP) || !n->owner)
    return NULL;
  if (n->state & PSUBN_EDIT)
    return (PSUBEditRec *)n->owner;
  PSUBEditRec *volatile made = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  PSUBDispRec *d = (PSUBDispRec *)n->owner;
  PSUBEditRec *r = (PSUBEditRec *)StdAlloc(sizeof *r);
  r->owner = d->owner;
  memcpy(r->disp, d->disp, sizeof r->disp);
  FreeHeap(d, sizeof *d);
  n->owner = r;
  n->state |= PSUBN_EDIT;
  made = r;
  CkptEnd();
  return made;
}

/*
** PSUBNodeEditToDisp: takes a node; its edit record turned into a
** displacement record (the edit offset dropped), or null when it has no
** edit record.  Raises 0x80000002 (the old record kept).
*/
PSUBDispRec *PSUBNodeEditToDisp(PSUBNode *n) {
  if (!n || (n->state & (PSUBN_EDIT | PSUBN_DISP)) != (PSUBN_EDIT | PSUBN_DISP) || !n->owner)
    return NULL;
  PSUBDispRec *volatile made = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  PSUBEditRec *e = (PSUBEditRec *)n->owner;
  PSUBDispRec *r = (PSUBDispRec *)StdAlloc(sizeof *r);
  r->owner = e->owner;
  memcpy(r->disp, e->disp, sizeof r->disp);
  FreeHeap(e, sizeof *e);
  n->owner = r;
  n->state &= (uint16_t)~PSUBN_EDIT;
  made = r;
  CkptEnd();
  return made;
}

/* PSUBNodeDropRec: takes a node; frees its record by the node's own kind, the owner word restored. */
void PSUBNodeDropRec(PSUBNode *n) {
  if (!n || !(n->state & PSUBN_DISP))
    return;
  if (void **r = (void **)n->owner) {
    n->owner = r[0];
    FreeHeap(r, (n->state & PSUBN_EDIT) ? sizeof(PSUBEditRec) : sizeof(PSUBDispRec));
  }
  n->state &= (uint16_t)~(PSUBN_EDIT | PSUBN_DISP);
}

/*
** PSUBSourceNode: takes a channel and a node; for an instance, the root's
** node of the same index when the root's geometry channel has one, else
** the node itself.
*/
PSUBNode *PSUBSourceNode(PSUBChannel *ch, PSUBNode *node) {
  PSUBNode *t = node ? SourceTwin(ch, node) : NULL;
  return t ? t : node;
}

namespace {

void SetIdentity(float *t, float *b, float *n) {
  t[0] = 1, t[1] = 0, t[2] = 0;
  b[0] = 0, b[1] = 1, b[2] = 0;
  n[0] = 0, n[1] = 0, n[2] = 1;
}

void Cross(const float *a, const float *b, float *o) {
  float x = a[1] * b[2] - a[2] * b[1], y = a[2] * b[0] - a[0] * b[2], z = a[0] * b[1] - a[1] * b[0];
  o[0] = x, o[1] = y, o[2] = z;
}

/* The tangent made orthogonal to the normal and unit; 0 when nothing is left of it. */
int32_t Finish(float *t, const float *n, float *b) {
  VOrthogonalizeF((FVector *)t, (const FVector *)n);
  if (!VNormalizeF((FVector *)t))
    return 0;
  Cross(n, t, b);
  return 1;
}

/*
** A cache entry is the tangent and bitangent; the valid bit is published
** after them (release) and read before them (acquire), so a reader on
** another thread sees either no entry or a whole one.
*/
int32_t CacheRead(const uint16_t *flags, const float *entry, float *t, float *b, float *n) {
  if (!entry || !(__atomic_load_n(flags, __ATOMIC_ACQUIRE) & 0x1))
    return 0;
  memcpy(t, entry, sizeof(float) * 3);
  memcpy(b, entry + 3, sizeof(float) * 3);
  Cross(t, b, n);
  return 1;
}

void CacheWrite(uint16_t *flags, float *entry, const float *t, const float *b) {
  memcpy(entry, t, sizeof(float) * 3);
  memcpy(entry + 3, b, sizeof(float) * 3);
  __atomic_fetch_or(flags, (uint16_t)0x1, __ATOMIC_RELEASE);
}

int32_t PolyFrame(PSUBChannel *ch, PSUBPolyRec *r, int32_t useCache, float *t, float *b, float *n) {
  if (r->flags & 0x8 || !r->quads || r->count < 3)
    return 0;
  if (useCache && CacheRead(&r->flags, r->aux, t, b, n))
    return 1;
  const float *p[3] = {NULL, NULL, NULL};
  float P[3][3];
  int32_t at[3] = {0, 1, r->count - 1};
  for (int i = 0; i < 3; i++) {
    PSUBVertRec *v = r->quads[at[i]].vert;
    p[i] = v ? ch->value(ch, v->vertex, NULL) : NULL;
    if (!p[i])
      return 0;
    memcpy(P[i], p[i], sizeof P[i]);
  }
  float e1[3], e2[3], N[3], T[3], B[3];
  for (int c = 0; c < 3; c++)
    e1[c] = P[1][c] - P[0][c], e2[c] = P[2][c] - P[0][c];
  Cross(e1, e2, N);
  /* Collinear first corners give no normal: no frame, the displacements stay in object axes. */
  if (!VNormalizeF((FVector *)N))
    return 0;
  memcpy(T, e1, sizeof T);
  if (!Finish(T, N, B))
    return 0;
  memcpy(t, T, sizeof T), memcpy(b, B, sizeof B), memcpy(n, N, sizeof N);
  /* Only the main thread fills caches: the caller of a threaded walk fills them before dispatch. */
  if (useCache && MTSysMainThread()) {
    if (CKPT_BEGIN()) {
      CkptSuckCode(NULL);
      return 1;
    }
    if (!r->aux)
      r->aux = (float *)StdAlloc(sizeof(float) * 6);
    CacheWrite(&r->flags, r->aux, T, B);
    CkptEnd();
  }
  return 1;
}

int32_t VertFrame(PSUBChannel *ch, PSUBVertRec *v, int32_t useCache, float *t, float *b, float *n) {
  if (useCache && CacheRead(&v->flags, v->frame, t, b, n))
    return 1;
  float N[3] = {v->normal[0], v->normal[1], v->normal[2]}, T[3] = {0, 0, 0}, B[3];
  /* A vertex without a normal has no frame, as a degenerate polygon has none. */
  if (N[0] == 0 && N[1] == 0 && N[2] == 0)
    return 0;
  int32_t have = 0;
  if (PSUBEdgeRec *e = v->edges) {
    int32_t ok = 1;
    Mesh *mesh = MeshInstRoot(ch->state->mesh);
    if (ch->saveSlot) {
      MeshEdgeTable *tab = MeshEdgesValidate(mesh);
      ok = tab && e->a && e->b && MeshGetPolyEdge(mesh, tab, e->a->vertex, e->b->vertex) != NULL;
    }
    PSUBVertRec *far = e->a == v ? e->b : e->a;
    const float *x = ok && far ? ch->value(ch, far->vertex, NULL) : NULL;
    const float *o = ok ? ch->value(ch, v->vertex, NULL) : NULL;
    if (x && o) {
      for (int c = 0; c < 3; c++)
        T[c] = x[c] - o[c];
      have = 1;
    }
  }
  if (!have) {
    int32_t i = (AxisMaxExtentF((const FVector *)N) + 1) % 3;
    T[i] = 1;
  }
  if (!Finish(T, N, B))
    return 0;
  memcpy(t, T, sizeof T), memcpy(b, B, sizeof B), memcpy(n, N, sizeof N);
  PSUBData *D = ch->state;
  if (useCache && D->frameZone && MTSysMainThread()) {
    if (CKPT_BEGIN()) {
      CkptSuckCode(NULL);
      return 1;
    }
    if (!v->frame)
      v->frame = (float *)BZAlloc(D->frameZone);
    CacheWrite(&v->flags, v->frame, T, B);
    CkptEnd();
  }
  return 1;
}

/* The polygon record that owns a level-0 centre node, through its record. */
PSUBPolyRec *CentreOwner(PSUBNode *c) {
  if (!c || (c->state & PSUBN_LEVEL) || (c->state & PSUBN_VERTEX))
    return NULL;
  return (PSUBPolyRec *)PSUBNodeOwner(c);
}

}  // namespace

/*
** PSUBNodeFrame: takes a channel, a node, the cache switch and three
** vectors; the node's local frame (tangent, bitangent, normal; right-
** handed, orthonormal): its cage polygon's for polygon and finer nodes,
** its cage vertex's for vertex nodes.  1 when made; 0 (the outputs the
** identity) without an owner, for a stale polygon record or where the
** cage gives no normal.  With the switch on the polygon's and vertex's
** caches are read, and filled on the main thread (workers compute afresh).
*/
int32_t PSUBNodeFrame(PSUBChannel *ch, PSUBNode *node, int32_t useCache, float *t, float *b, float *n) {
  SetIdentity(t, b, n);
  if (!ch || !node)
    return 0;
  void *owner = PSUBNodeOwner(node);
  if (!owner)
    return 0;
  if (node->state & PSUBN_LEVEL) {
    PSQuad *q = (PSQuad *)owner;
    while (q->parent)
      q = q->parent;
    PSUBPolyRec *r = CentreOwner(q->corner[2]);
    return r ? PolyFrame(ch, r, useCache, t, b, n) : 0;
  }
  if (node->state & PSUBN_VERTEX)
    return VertFrame(ch, (PSUBVertRec *)owner, useCache, t, b, n);
  return PolyFrame(ch, (PSUBPolyRec *)owner, useCache, t, b, n);
}

/* PSUBFrameToObject: a vector given in the node's frame, in object space (itself without a frame). */
void PSUBFrameToObject(PSUBChannel *ch, PSUBNode *node, const float *local, float *out) {
  float t[3], b[3], n[3];
  float x = local[0], y = local[1], z = local[2];
  if (!PSUBNodeFrame(ch, node, 1, t, b, n)) {
    out[0] = x, out[1] = y, out[2] = z;
    return;
  }
  for (int c = 0; c < 3; c++)
    out[c] = x * t[c] + y * b[c] + z * n[c];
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
  PSUBChannel *C = PSUBGeometry(EditMesh(mesh, "PSUBEditFlagsBegin", 1));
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
** leaves), the coordinates made local (a coordinate of exactly 1/2 counts
** as the lower half).  The quad reached.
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

namespace {

/* The mesh an edit opens on: a stroke's source (its morph bit into *morph), else the mesh. */
Mesh *EditTarget(Mesh *mesh, int32_t *morph) {
  if (!MeshIsStroke(mesh))
    return mesh;
  PSUBDataOf(mesh);
  *morph = MeshStrokeMorph(mesh);
  return MeshInstSource(mesh);
}

}  // namespace

/*
** PSUBEditBegin: takes a mesh (or its stroke instance); opens a sculpt
** edit: the editing flag set, the morph bit taken from the stroke, and a
** new symmetric-node octree for the geometry channel.  1 when opened; 0
** for a mesh without multiresolution, with its edit already open, or when
** the octree cannot be made (the editing flag then cleared again).
*/
int32_t PSUBEditBegin(Mesh *mesh) {
  PSUBData *volatile opened = NULL;
  if (CKPT_BEGIN()) {
    if (opened)
      opened->flags &= (uint8_t)~0x40, opened->flags2 &= (uint8_t)~0x1;
    CkptSuckCode(NULL);
    return 0;
  }
  if (DBtest("psub"))
    DBSprintf_SkipDBtest("psub", "-- PSUBEditBegin mesh %p inst %p\n", (void *)mesh, (void *)MeshInstSource(mesh));
  int32_t morph = 0;
  PSUBData *D = PSUBDataOf(EditTarget(mesh, &morph));
  PSUBData *M = D ? (D->source ? D->source : D) : NULL;
  if (!D || !(D->flags & 0x10) || (M->flags & 0x40) || !D->geometry) {
    CkptEnd();
    return 0;
  }
  D->flags |= 0x40;
  D->flags2 = (uint8_t)((D->flags2 & ~0x1) | (morph & 1));
  opened = D;
  PSUBChannel *C = D->geometry;
  if (C->symTree)
    OctreeDestroy(C->symTree);
  C->symTree = NULL;
  C->symTree = OctreeCreate(16, SymEntryFree);
  C->symPolygon = NULL;
  CkptEnd();
  return 1;
}

namespace {

/* The target level of a walk: the current level, or the level with flag 0x8. */
int32_t TargetLevel(PSUBData *D, int32_t flags) { return (flags & 0x8) ? D->level : D->currentLevel; }

int32_t WalkQuads(PSUBChannel *ch, PSQuad *q, PSUBQuadVisitor visitor, void *user, int32_t T) {
  int32_t l = q->levelFlags & PSQ_LEVEL;
  if ((q->levelFlags & PSQ_REGULAR) && q->vectors) {
    if (PSQuadGrid *g = PSQuad_Grid(ch, q)) {
      static const float kCorner[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
      float normals[4][3];
      for (int k = 0; k < 4; k++)
        PSUBRegularQuadNormal(ch, q, kCorner[k][0], kCorner[k][1], normals[k]);
      return visitor(user, ch, q, g->points, normals, 1, l, T);
    }
  } else if (q->children && l < T) {
    for (int32_t k = 0; k < 4; k++)
      if (int32_t r = WalkQuads(ch, &q->children[k], visitor, user, T))
        return r;
    return 0;
  }
  PSUBData *D = ch->state;
  int32_t editing = (PSUB_FLAGS(D) & 0x50) == 0x50 && !ch->map;
  float pts[4][3], normals[4][3];
  for (int k = 0; k < 4; k++) {
    PSUBNode *n = q->corner[k];
    if (!n) {
      memset(pts[k], 0, sizeof pts[k]);
      memset(normals[k], 0, sizeof normals[k]);
      continue;
    }
    memcpy(pts[k], n->pos, sizeof pts[k]);
    PSUBNode *m = editing && D->source ? PSUBSourceNode(ch, n) : n;
    if (editing && (m->state & (PSUBN_EDIT | PSUBN_DISP)) == (PSUBN_EDIT | PSUBN_DISP))
      if (PSUBEditRec *e = PSUBNodeEditRec(m, 0))
        for (int c = 0; c < 3; c++)
          pts[k][c] += e->editOffset[c];
    if (!PSUBNodeNormal(ch, q, k, 1, normals[k]))
      memset(normals[k], 0, sizeof normals[k]);
  }
  return visitor(user, ch, q, pts, normals, 0, l, T);
}

}  // namespace

/*
** PSUBEnumeratePolyQuads: takes a mesh, a polygon, a visitor, flags and
** user data; hands each regular quad with its refined grid and the
** normals at its four corners, and each leaf quad at the target level
** (flag 0x8: the data's level, else the current level) with its corner
** positions (edit offsets added while editing) and node normals, to the
** visitor.  The first non-zero answer, else 0; 0 in cage mode or without
** a record.  Raises what the node normals raise.
*/
int32_t PSUBEnumeratePolyQuads(Mesh *mesh, Polygon *polygon, PSUBQuadVisitor visitor, int32_t flags,
                               void *user) {
  if (!PSUBPolyTest(polygon, mesh) || !visitor)
    return 0;
  PSUBChannel *C = PSUBPolyGeometry(mesh, polygon);
  if (C->state->flags2 & 0x2)
    return 0;
  PSUBPolyRec *R = PSUBPolyRecOf(C, polygon);
  int32_t T = TargetLevel(C->state, flags);
  for (int32_t i = 0; R && R->quads && i < R->count; i++)
    if (int32_t r = WalkQuads(C, &R->quads[i], visitor, user, T))
      return r;
  return 0;
}

/*
** PSUBTessTemplateGet: takes a channel, a sample buffer (or null) and n;
** the template of n-gons at the current level, built under the data's lock
** on first use with the data's sample buffer fitted; the given buffer
** fitted too (the slots are emptied on every level change).  Null on
** failure.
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

namespace {

/*
** Samples template vertices of a polygon: the first count, or those of
** list, packed in list order; normals too when wanted and the buffer has
** them.  The attached object serves while it is in charge (its vertex of
** each sample found afresh, so nothing kept can outlive a level change),
** else the polygon's quad trees.
*/
void Sample(PSUBChannel *ch, SUBDTessTemplate *T, SUBDSampleBuf *buf, Polygon *polygon,
            const uint32_t *list, uint32_t count, int32_t normals) {
  if (!ch || !T || !buf || !polygon || count > buf->capacity)
    return;
  float *P = buf->positions, *N = normals ? buf->normals : NULL;
  if (!P && !N)
    return;
  if (PSUBObjectInCharge(ch)) {
    XObject O = Owner(ch->state)->subdivObject;
    const PSUBSubdivMethods *m = PSUB_SUBDIV(O);
    if (ch->map)
      m->map(O, ch->mapName);
    for (uint32_t i = 0; i < count; i++) {
      uint32_t at = list ? list[i] : i;
      if (at >= T->numVerts)
        continue;
      const SUBDSample *sm = &T->samples[at];
      int32_t id = PSUBObjectSampleVertex(ch, polygon, sm->sector, 1 - sm->v, 1 - sm->u);
      const float *p = id < 0 ? NULL : m->vertexPosition(O, id);
      const float *n = id < 0 || !N ? NULL : m->vertexNormal(O, id);
      if (P) {
        if (p)
          memcpy(P + 3 * i, p, sizeof(float[3]));
        else
          memset(P + 3 * i, 0, sizeof(float[3]));
      }
      if (N) {
        if (n)
          memcpy(N + 3 * i, n, sizeof(float[3]));
        else
          memset(N + 3 * i, 0, sizeof(float[3]));
      }
    }
    if (ch->map)
      m->map(O, NULL);
    return;
  }
  PSUBPolyRec *R = PSUBPolyRecOf(ch, polygon);
  PSUBEvalContext ctx = {ch, NULL};
  int32_t sector = -1;
  for (uint32_t i = 0; i < count; i++) {
    uint32_t at = list ? list[i] : i;
    const SUBDSample *sm = at < T->numVerts ? &T->samples[at] : NULL;
    if (!sm || !R || !R->quads || sm->sector < 0 || sm->sector >= R->count) {
      if (P)
        memset(P + 3 * i, 0, sizeof(float[3]));
      if (N)
        memset(N + 3 * i, 0, sizeof(float[3]));
      continue;
    }
    if (sm->sector != sector)
      sector = sm->sector, ctx.quad = &R->quads[sector];
    float p[3];
    PSUBQuadEval(&ctx, P ? P + 3 * i : p, N ? N + 3 * i : NULL, sm->u, sm->v);
  }
}

}  // namespace

/*
** PSUBTessSample: takes a channel, a template, a sample buffer, a polygon,
** an index list (or null) and a count; the limit positions and normals of
** the listed template vertices (the first count without a list), packed in
** list order.  Zeroes where a vertex has no quad.  Nothing when the buffer
** is smaller than count.
*/
void PSUBTessSample(PSUBChannel *ch, SUBDTessTemplate *t, SUBDSampleBuf *buffer, Polygon *polygon,
                    const uint32_t *list, uint32_t count) {
  Sample(ch, t, buffer, polygon, list, count, 1);
}

/*
** PSUBSampleTemplate: takes a channel, a template, a sample buffer, a
** polygon, an index list (or null) and a count; the positions only, as
** PSUBTessSample.
*/
void PSUBSampleTemplate(PSUBChannel *ch, SUBDTessTemplate *t, SUBDSampleBuf *buffer, Polygon *polygon,
                        const uint32_t *list, uint32_t count) {
  Sample(ch, t, buffer, polygon, list, count, 0);
}

/*
** PSQuad_WeightSplit: polygon visitor with uniform refinement; for the
** ring of the pass level, a centre's weight becomes the quarter of its
** corners' weights, an edge node's the half of its two ends' (high bytes
** kept).  0.  The other quad-level edits are in psubedit.cpp.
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
