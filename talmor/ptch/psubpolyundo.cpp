/*
** Polygon node enumeration and the polygon displacement undo action of
** multiresolution meshes.  The enumeration keeps its state in a record per
** call, on the main thread; the undo action records nodes by their visit
** ordinal in that enumeration and restores them by walking it again, so
** capture and restore visit in one order.  A record taken before the
** channel was rebuilt or relevelled is left alone when toggled (logged on
** "psub").
*/
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/heap.h>
#include <brevik/mt.h>
#include <brevik/undo.h>

#include "mesh/meshint.h"
#include "ptch/ptchint.h"
#include "talmor/mesh.h"
#include "talmor/ptch.h"

namespace {

PSUBData *Effective(PSUBData *d) { return d->source ? d->source : d; }

/* A node-list undo record: which nodes (by visit ordinal or list index) and their vectors. */
typedef struct PSUBNodeUndo {
  Mesh *mesh;
  Polygon *polygon;
  PSUBChannel *channel;
  int32_t *indices;
  float (*vectors)[3];
  int32_t count;
  int32_t room;
  uint32_t generation;
  uint32_t nodeCount;
  uint32_t mask;
} PSUBNodeUndo;

void Lists(PSUBNodeUndo *r) {
  if (r->room > 0) {
    FreeHeap(r->indices, sizeof(int32_t) * (size_t)r->room);
    FreeHeap(r->vectors, sizeof(float[3]) * (size_t)r->room);
  }
  r->indices = NULL, r->vectors = NULL, r->count = r->room = 0;
}

void PSUBNodeUndoFree(void *p, int32_t) {
  PSUBNodeUndo *r = (PSUBNodeUndo *)p;
  Lists(r);
  FreeHeap(r, sizeof *r);
}

/* 1 (logged) when the channel was rebuilt or relevelled since the record was taken. */
int32_t Stale(PSUBNodeUndo *r) {
  PSUBChannel *ch = r->channel;
  if (ch->generation == r->generation && ch->nodes.count == r->nodeCount)
    return 0;
  if (DBtest("psub"))
    DBSprintf_SkipDBtest("psub", "** polygon undo of another build skipped\n");
  return 1;
}

/* The vector of the node's record of the kind the edit state expects, else zero. */
void RecordVector(PSUBChannel *ch, PSUBNode *n, float *out) {
  memset(out, 0, sizeof(float[3]));
  if (!(n->state & PSUBN_DISP) || !n->owner)
    return;
  int32_t editing = (Effective(ch->state)->flags & 0x40) != 0;
  if (!editing == !(n->state & PSUBN_EDIT))
    memcpy(out, ((PSUBDispRec *)n->owner)->disp, sizeof(float[3]));
}

/* Capture: counts (room 0) or fills the nodes with a mask bit (all for 0), by visit ordinal. */
typedef struct Capture {
  PSUBNodeUndo *record;
  uint32_t visit;
} Capture;

int32_t CaptureVisit(void *user, PSUBChannel *ch, Polygon *, PSUBNode *n, PSQuad *, uint32_t, float *, float *,
                     float *, float) {
  Capture *c = (Capture *)user;
  PSUBNodeUndo *r = c->record;
  uint32_t at = c->visit++;
  if (r->mask && !(n->state & r->mask))
    return 0;
  if (r->room > 0 && r->count < r->room) {
    r->indices[r->count] = (int32_t)at;
    RecordVector(ch, n, r->vectors[r->count]);
  }
  r->count++;
  return 0;
}

/* Restore: swaps each listed node's vector with its record's (made when missing, dropped when zero). */
typedef struct Swap {
  PSUBNodeUndo *record;
  uint32_t visit;
  int32_t cursor;
} Swap;

int32_t SwapVisit(void *user, PSUBChannel *ch, Polygon *, PSUBNode *n, PSQuad *, uint32_t, float *, float *, float *,
                  float) {
  Swap *s = (Swap *)user;
  PSUBNodeUndo *r = s->record;
  uint32_t at = s->visit++;
  if (s->cursor >= r->count || r->indices[s->cursor] != (int32_t)at)
    return 0;
  float *v = r->vectors[s->cursor++];
  float now[3];
  RecordVector(ch, n, now);
  int32_t editing = (Effective(ch->state)->flags & 0x40) != 0;
  int32_t zero = v[0] == 0.0f && v[1] == 0.0f && v[2] == 0.0f;
  if (zero) {
    if (n->state & PSUBN_DISP)
      PSUBNodeDropRec(n);
  } else {
    float *d = NULL;
    if (editing)
      d = ((n->state & PSUBN_DISP) && !(n->state & PSUBN_EDIT) ? PSUBNodeDispToEdit(n) : PSUBNodeEditRec(n, 1))->disp;
    else
      d = ((n->state & PSUBN_EDIT) ? PSUBNodeEditToDisp(n) : PSUBNodeDispRec(n, 1))->disp;
    memcpy(d, v, sizeof now);
  }
  memcpy(v, now, sizeof now);
  return 0;
}

void PSUBNodeUndoApply(void *p, int32_t, void *) {
  PSUBNodeUndo *r = (PSUBNodeUndo *)p;
  PSUBChannel *ch = r->channel;
  if (!(ch->state->flags & 0x10))
    return;
  if (Stale(r))
    return;
  Swap s = {r, 0, 0};
  PSUBEnumeratePolyNodes(r->mesh, r->polygon, 0, SwapVisit, 9, NULL, &s, 0);
  if (PSUBPolyRec *pr = PSUBPolyRecOf(ch, r->polygon))
    if (s.cursor > 0)
      pr->flags |= 0x2;
  MeshChangeEvent(r->mesh, 0x20);
}

/* The mesh undo context's free callback of every record below. */
void NodeUndoMeshFree(void *p, uint32_t) { PSUBNodeUndoFree(p, 0); }

int32_t IsZero(const float *v) { return v[0] == 0.0f && v[1] == 0.0f && v[2] == 0.0f; }

/* Room for the nodes of a polygon of n corners at the data's level. */
int32_t PolyRoom(PSUBData *d, int32_t corners) {
  int32_t side = (1 << d->level) + 1;
  return corners * side * side;
}

/* A record {mesh, polygon, channel} holding copies of the first n entries; raises 0x80000002 (nothing kept). */
PSUBNodeUndo *NodeUndoCopy(Mesh *mesh, Polygon *polygon, PSUBChannel *ch, const int32_t *indices,
                           const float (*vectors)[3], int32_t n) {
  PSUBNodeUndo *r = (PSUBNodeUndo *)StdAlloc(sizeof *r);
  if (CKPT_BEGIN()) {
    PSUBNodeUndoFree(r, 0);
    CkptPropagate();
    return NULL;
  }
  r->mesh = mesh, r->polygon = polygon, r->channel = ch;
  r->generation = ch->generation, r->nodeCount = ch->nodes.count;
  r->indices = (int32_t *)StdAlloc(sizeof(int32_t) * (size_t)n);
  CkptArm2PS(0, StdFreeArm, r->indices, sizeof(int32_t) * (size_t)n);
  r->vectors = (float(*)[3])StdAlloc(sizeof(float[3]) * (size_t)n);
  r->count = r->room = n;
  memcpy(r->indices, indices, sizeof(int32_t) * (size_t)n);
  memcpy(r->vectors, vectors, sizeof(float[3]) * (size_t)n);
  CkptEnd();
  return r;
}

/* Registers the record with the mesh undo context; frees it and passes a failure on. */
void MeshUndoAddOrFree(MeshUndoRecord *undo, MeshUndoApplyFunc apply, PSUBNodeUndo *r) {
  if (CKPT_BEGIN()) {
    PSUBNodeUndoFree(r, 0);
    CkptPropagate();
    return;
  }
  if (MeshUndoAdd(undo, apply, r, NodeUndoMeshFree) != 0)
    PSUBNodeUndoFree(r, 0);
  CkptEnd();
}

/* An edit offset that is not zero on the node's edit record. */
int32_t Offset(PSUBNode *n) {
  PSUBEditRec *e = PSUBNodeEditRec(n, 0);
  return e && !IsZero(e->editOffset);
}

/* The stroke collector: level-0 nodes, offset nodes, and nodes under a quad whose corners (or an ancestor's) carry offsets. */
int32_t CollectEdited(void *user, PSUBChannel *, Polygon *, PSUBNode *n, PSQuad *q, uint32_t, float *, float *,
                      float *, float) {
  Ord *nodes = (Ord *)user;
  int32_t keep = (n->state & PSUBN_LEVEL) == 0 || Offset(n);
  for (PSQuad *f = q; f && !keep; f = f->parent)
    for (int k = 0; k < 4 && !keep; k++)
      keep = f->corner[k] && Offset(f->corner[k]);
  if (keep)
    OrdAppend(nodes, n);
  return 0;
}

void OrdFreeArm(void *ord) { OrdFree((Ord *)ord); }

/*
** The stroke toggle (both directions alike): each listed node swaps its
** record's vector with the listed one, a record made for a non-zero vector
** and dropped when a zero one comes in.
*/
void StrokeToggle(void *p, int32_t, MeshUndoRecord *) {
  PSUBNodeUndo *r = (PSUBNodeUndo *)p;
  PSUBChannel *ch = r->channel;
  if (!(ch->state->flags & 0x10) || (Effective(ch->state)->flags & 0x40) || Stale(r))
    return;
  for (int32_t i = 0; i < r->count; i++) {
    PSUBNode *n = PSUB_NODE(ch, (uint32_t)r->indices[i]);
    float *v = r->vectors[i];
    int32_t had = (n->state & PSUBN_DISP) && n->owner;
    if (!had && IsZero(v))
      continue;
    float *d = had ? ((PSUBDispRec *)n->owner)->disp : PSUBNodeDispRec(n, 1)->disp;
    float t[3];
    memcpy(t, d, sizeof t);
    memcpy(d, v, sizeof t);
    memcpy(v, t, sizeof t);
    if (IsZero(d))
      PSUBNodeDropRec(n);
  }
  if (PSUBPolyRec *pr = PSUBPolyRecOf(ch, r->polygon))
    pr->flags |= 0x2;
  if (!PSUBStrokeMergeMark())
    MeshDeltaAddPolygon(r->mesh, r->polygon);
  MeshChangeEvent(r->mesh, 0xA0);
}

/* Capture of the polygon actions: nodes with a displacement record, by visit ordinal. */
typedef struct Strip {
  PSUBNodeUndo *record; /* room and count in use */
  uint32_t visit;
  int32_t cursor;
  int32_t clear; /* capture-and-clear: in node frames, records dropped */
} Strip;

int32_t CaptureRecords(void *user, PSUBChannel *ch, Polygon *, PSUBNode *n, PSQuad *, uint32_t, float *, float *,
                       float *, float) {
  Strip *s = (Strip *)user;
  PSUBNodeUndo *r = s->record;
  uint32_t at = s->visit++;
  PSUBDispRec *d = PSUBNodeDispRec(n, 0);
  if (!d)
    return 0;
  if ((!s->clear || !IsZero(d->disp)) && r->count < r->room) {
    float *v = r->vectors[r->count];
    r->indices[r->count++] = (int32_t)at;
    float t[3], b[3], nn[3];
    if (!s->clear && PSUBNodeFrame(ch, n, 1, t, b, nn))
      for (int c = 0; c < 3; c++)
        v[c] = t[c] * d->disp[0] + b[c] * d->disp[1] + nn[c] * d->disp[2];
    else
      memcpy(v, d->disp, sizeof(float[3]));
  }
  if (s->clear)
    PSUBNodeDropRec(n);
  return 0;
}

/* Counts the visit; the listed vector when this visit's ordinal is the next listed one (the cursor moved on), else null. */
const float *Listed(Strip *s) {
  PSUBNodeUndo *r = s->record;
  uint32_t at = s->visit++;
  if (s->cursor >= r->count || r->indices[s->cursor] != (int32_t)at)
    return NULL;
  return r->vectors[s->cursor++];
}

/* Restore of the capture-with-frame action: listed nodes get their vector back in the node frame, others lose theirs. */
int32_t RestoreFramed(void *user, PSUBChannel *ch, Polygon *, PSUBNode *n, PSQuad *, uint32_t, float *, float *,
                      float *, float) {
  if (const float *v = Listed((Strip *)user)) {
    PSUBDispRec *d = PSUBNodeDispRec(n, !IsZero(v));
    if (d) {
      float t[3], b[3], nn[3];
      if (PSUBNodeFrame(ch, n, 1, t, b, nn)) {
        d->disp[0] = t[0] * v[0] + t[1] * v[1] + t[2] * v[2];
        d->disp[1] = b[0] * v[0] + b[1] * v[1] + b[2] * v[2];
        d->disp[2] = nn[0] * v[0] + nn[1] * v[1] + nn[2] * v[2];
      } else {
        memcpy(d->disp, v, sizeof d->disp);
      }
    }
  } else if (PSUBNodeDispRec(n, 0)) {
    PSUBNodeDropRec(n);
  }
  return 0;
}

/* Restore of the capture-and-clear action: listed nodes without a record get one; nodes with one keep it. */
int32_t RestoreMissing(void *user, PSUBChannel *ch, Polygon *, PSUBNode *n, PSQuad *, uint32_t, float *, float *,
                       float *, float) {
  const float *v = Listed((Strip *)user);
  if (!v)
    return 0;
  if ((n->state & PSUBN_DISP) && n->owner)
    return 0;
  if (Effective(ch->state)->flags & 0x40)
    memcpy(PSUBNodeEditRec(n, 1)->editOffset, v, sizeof(float[3]));
  else
    memcpy(PSUBNodeDispRec(n, 1)->disp, v, sizeof(float[3]));
  return 0;
}

/* The toggle of the two polygon captures: undo only, by walking the polygon again. */
void PolyToggle(PSUBNodeUndo *r, int32_t direction, PSUBNodeVisitFunc restore) {
  PSUBChannel *ch = r->channel;
  if (direction != 1 || !(ch->state->flags & 0x10) || Stale(r))
    return;
  if (!PSUBPolyRecOf(ch, r->polygon))
    MeshChangeEvent(r->mesh, 0x2);
  Strip s = {r, 0, 0, 0};
  PSUBEnumeratePolyNodes(r->mesh, r->polygon, 0, restore, 9, NULL, &s, 0);
  if (s.cursor > 0)
    if (PSUBPolyRec *pr = PSUBPolyRecOf(ch, r->polygon))
      pr->flags |= 0x2;
}

void FramedToggle(void *p, int32_t direction, MeshUndoRecord *) {
  PolyToggle((PSUBNodeUndo *)p, direction, RestoreFramed);
}

void StripToggle(void *p, int32_t direction, MeshUndoRecord *) {
  PolyToggle((PSUBNodeUndo *)p, direction, RestoreMissing);
}

/*
** Captures the polygon's records into temporaries of the polygon's room
** and registers the copies with the toggle; 1 when any node was recorded.
*/
int32_t CapturePoly(PSUBChannel *ch, Polygon *polygon, Mesh *mesh, MeshUndoRecord *undo, int32_t clear,
                    MeshUndoApplyFunc toggle) {
  int32_t room = PolyRoom(ch->state, polygon->vertexCount);
  PSUBNodeUndo tmp;
  memset(&tmp, 0, sizeof tmp);
  volatile int32_t made = 0;
  if (CKPT_BEGIN()) {
    if (tmp.room)
      Lists(&tmp);
    else if (tmp.indices)
      FreeHeap(tmp.indices, sizeof(int32_t) * (size_t)room);
    CkptPropagate();
    return 0;
  }
  tmp.indices = (int32_t *)StdAlloc(sizeof(int32_t) * (size_t)room);
  tmp.vectors = (float(*)[3])StdAlloc(sizeof(float[3]) * (size_t)room);
  tmp.room = room;
  Strip s = {&tmp, 0, 0, clear};
  PSUBEnumeratePolyNodes(mesh, polygon, 0, CaptureRecords, 9, NULL, &s, 0);
  if (tmp.count > 0) {
    PSUBNodeUndo *r = NodeUndoCopy(mesh, polygon, ch, tmp.indices, tmp.vectors, tmp.count);
    MeshUndoAddOrFree(undo, toggle, r);
    made = 1;
  }
  Lists(&tmp);
  CkptEnd();
  return made;
}

/* The geometry channel of a multiresolution mesh whose meta-data of the type is valid, else null. */
PSUBChannel *MultiresoChannel(PolyType *t, Mesh *mesh) {
  if (!mesh || !t || !t->metaKind || !MeshMetaTestValid((MeshMeta *)t->metaKind, mesh))
    return NULL;
  PSUBChannel *ch = PSUBGeometry(mesh);
  return ch && ch->state && (Effective(ch->state)->flags & 0x10) ? ch : NULL;
}

} // namespace

/*
** PSUBEnumeratePolyNodes: takes a mesh, a polygon, a mark mask, a node
** visitor, flags (0x1 positions, 0x2 normals, 0x4 the normal option, 0x8
** the data's level instead of the current one), an optional count out,
** the visitor's data and a level limit (0: none); visits each node of the
** polygon once (with a mask: those without a mask bit, which then get
** it).  The stopping visit's answer, else 0; 0 without visits for another
** polygon, one without a record or a surface shown as its cage.  Main
** thread only.  Raises what the visits raise.
*/
int32_t PSUBEnumeratePolyNodes(Mesh *mesh, Polygon *polygon, uint32_t mask, PSUBNodeVisitFunc visitor,
                               int32_t flags, uint32_t *count, void *user, int32_t levelLimit) {
  if (!PSUBPolyTest(polygon, mesh) || !visitor || !MTSysMainThread())
    return 0;
  PSUBChannel *ch = PSUBPolyGeometry(mesh, polygon);
  if (ch->state->flags2 & 0x2)
    return 0;
  PSUBNodeEnum R;
  memset(&R, 0, sizeof R);
  R.visit = visitor;
  R.userData = user;
  R.mask = mask;
  R.flags = (uint32_t)flags;
  R.wantPos = flags & 0x1;
  R.wantNormal = (flags >> 1) & 0x1;
  R.normalOption = (flags >> 2) & 0x1;
  R.levelLimit = levelLimit;
  int32_t result = PSUBNodeVisitPoly(polygon, &R, mesh);
  if (count)
    *count = R.counter;
  return result;
}

/*
** PSUBPolyAddUndoAction: takes a mesh, a polygon and a state mask; records
** the displacements of the polygon's nodes with a bit of the mask (all for
** 0) as a done undo action, zero for nodes without a record (none made).
** Nothing outside an open, recording undo block.  Raises 0x80000002.
*/
void PSUBPolyAddUndoAction(Mesh *mesh, Polygon *polygon, uint32_t mask) {
  if ((UndoSysState() & UNDO_STATE_RECMASK) != UNDO_STATE_COMPLETE || !PSUBPolyTest(polygon, mesh))
    return;
  PSUBChannel *ch = PSUBPolyGeometry(mesh, polygon);
  PSUBNodeUndo *r = (PSUBNodeUndo *)StdAlloc(sizeof *r);
  if (CKPT_BEGIN()) {
    PSUBNodeUndoFree(r, 0);
    CkptPropagate();
    return;
  }
  r->mesh = mesh, r->polygon = polygon, r->channel = ch, r->mask = mask;
  r->generation = ch->generation, r->nodeCount = ch->nodes.count;
  Capture c = {r, 0};
  PSUBEnumeratePolyNodes(mesh, polygon, 0, CaptureVisit, 9, NULL, &c, 0);
  int32_t n = r->count;
  r->count = 0;
  if (n > 0) {
    r->indices = (int32_t *)StdAlloc(sizeof(int32_t) * (size_t)n);
    CkptArm2PS(0, StdFreeArm, r->indices, sizeof(int32_t) * (size_t)n);
    r->vectors = (float(*)[3])StdAlloc(sizeof(float[3]) * (size_t)n);
    r->room = n;
    c.visit = 0;
    PSUBEnumeratePolyNodes(mesh, polygon, 0, CaptureVisit, 9, NULL, &c, 0);
  }
  UndoAddComplete(0, PSUBNodeUndoApply, r, PSUBNodeUndoFree);
  CkptEnd();
}

/*
** PSUBPolyUndoUnedited: takes a channel, the undo copy C of a polygon, the
** mesh and its undo context; outside an edit, records C's nodes that carry
** a displacement record (by visit ordinal, their vectors in object axes)
** as a step whose undo puts them back and drops every other record of the
** polygon.  1 when a step was added, else 0.  Raises 0x80000002 (nothing
** added).
*/
int32_t PSUBPolyUndoUnedited(PSUBChannel *channel, Polygon *polygon, Mesh *mesh, MeshUndoRecord *undo) {
  if (!channel || !undo || !PSUBPolyTest(polygon, mesh))
    return 0;
  return CapturePoly(channel, polygon, mesh, undo, 0, FramedToggle);
}

/*
** PSUBPolyUndoSave: the type's first undo slot.  Takes the saved polygon
** image S (its link is the live polygon P), an unread word, the undo copy
** C, the mesh and its undo context.  Outside an edit as
** PSUBPolyUndoUnedited on C; during an edit records P's level-0 nodes and
** the nodes whose quads carry edit offsets (each given an edit record, a
** displacement record converted) by node index, and lends P's quads to
** C's polygon record, which never frees them.  1 when a step was added,
** else 0 (another type, no multiresolution, no record).  Raises 0x80000002
** (nothing added).
*/
int32_t PSUBPolyUndoSave(Polygon *S, void *, Polygon *C, Mesh *mesh, MeshUndoRecord *undo) {
  Polygon *P = S ? (Polygon *)S->hdr.link : NULL;
  if (!P || !C || !undo || !S->type || S->type->code != POLYTYPE_CODE('P', 'S', 'U', 'B'))
    return 0;
  PSUBChannel *ch = MultiresoChannel(S->type, mesh);
  if (!ch)
    return 0;
  if (!(Effective(ch->state)->flags & 0x40))
    return PSUBPolyUndoUnedited(ch, C, mesh, undo);
  if (S->vertexCount < 3 || S->vertexCount > 255)
    return 0;
  PSUBPolyRec *pr = PSUBPolyRecOf(ch, P);
  if (!pr || !pr->quads)
    return 0;
  Ord nodes;
  OrdInit(&nodes);
  int32_t *indices = NULL;
  float(*vectors)[3] = NULL;
  size_t n = 0;
  volatile int32_t made = 0;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  CkptArm1(1, OrdFreeArm, &nodes);
  OrdSetMax(&nodes, (uint32_t)PolyRoom(ch->state, S->vertexCount));
  PSUBEnumeratePolyNodes(mesh, P, (uint32_t)PSUBStrokeMergeMark(), CollectEdited, 8, NULL, &nodes, 0);
  n = nodes.count;
  if (n > 0) {
    if (C != P) {
      PSUBPolyRec *cr = PSUBPolyRecOf(ch, C);
      if (!cr) {
        cr = (PSUBPolyRec *)BZAlloc(ch->polyZone);
        XtraSet(ch->polySlot, C, cr);
      }
      if (cr->quads && !(cr->flags & PSUBPOLY_LENT))
        PSQuad_FreeBase(ch, cr, cr->count);
      cr->flags = PSUBPOLY_LENT;
      cr->quads = pr->quads;
      cr->centre = pr->centre;
      cr->count = pr->count;
      cr->ringStart = NULL;
    }
    indices = (int32_t *)StdAlloc(sizeof(int32_t) * n);
    CkptArm2PS(1, StdFreeArm, indices, sizeof(int32_t) * n);
    vectors = (float(*)[3])StdAlloc(sizeof(float[3]) * n);
    CkptArm2PS(1, StdFreeArm, vectors, sizeof(float[3]) * n);
    for (size_t i = 0; i < n; i++) {
      PSUBNode *x = (PSUBNode *)nodes.elements[i];
      indices[i] = (int32_t)x->index;
      memcpy(vectors[i], PSUBNodeEditRec(x, 1)->disp, sizeof(float[3]));
    }
    PSUBNodeUndo *r = NodeUndoCopy(mesh, P, ch, indices, vectors, (int32_t)n);
    MeshUndoAddOrFree(undo, StrokeToggle, r);
    made = 1;
  }
  CkptEnd();
  return made;
}

/*
** PSUBPolyUndoRestore: the type's second undo slot.  Takes a polygon P, an
** unread word, the mesh and its undo context; when P carries
** displacements (its record's flag 0x2), strips every displacement record
** of its nodes and records the non-zero ones (by visit ordinal) as a step
** whose undo gives them back to nodes that have none.  1 when a step was
** added, else 0.  Raises 0x80000002 (nothing added).
*/
int32_t PSUBPolyUndoRestore(Polygon *P, void *, Mesh *mesh, MeshUndoRecord *undo) {
  if (!undo || !PSUBPolyTest(P, mesh))
    return 0;
  PSUBChannel *ch = MultiresoChannel(P->type, mesh);
  if (!ch)
    return 0;
  PSUBPolyRec *pr = PSUBPolyRecOf(ch, P);
  if (!pr || !(pr->flags & 0x2))
    return 0;
  return CapturePoly(ch, P, mesh, undo, 1, StripToggle);
}
