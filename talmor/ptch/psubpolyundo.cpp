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

#include "ptch/ptchint.h"
#include "talmor/mesh.h"
#include "talmor/ptch.h"

namespace {

PSUBData *Effective(PSUBData *d) { return d->source ? d->source : d; }

typedef struct PolyUndo {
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
} PolyUndo;

void Lists(PolyUndo *r) {
  if (r->room > 0) {
    FreeHeap(r->indices, sizeof(int32_t) * (size_t)r->room);
    FreeHeap(r->vectors, sizeof(float[3]) * (size_t)r->room);
  }
  r->indices = NULL, r->vectors = NULL, r->count = r->room = 0;
}

void PolyUndoFree(void *p, int32_t) {
  PolyUndo *r = (PolyUndo *)p;
  Lists(r);
  FreeHeap(r, sizeof *r);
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
  PolyUndo *record;
  uint32_t visit;
} Capture;

int32_t CaptureVisit(void *user, PSUBChannel *ch, Polygon *, PSUBNode *n, PSQuad *, uint32_t, float *, float *,
                     float *, float) {
  Capture *c = (Capture *)user;
  PolyUndo *r = c->record;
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
  PolyUndo *record;
  uint32_t visit;
  int32_t cursor;
} Swap;

int32_t SwapVisit(void *user, PSUBChannel *ch, Polygon *, PSUBNode *n, PSQuad *, uint32_t, float *, float *, float *,
                  float) {
  Swap *s = (Swap *)user;
  PolyUndo *r = s->record;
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

void PolyUndoApply(void *p, int32_t, void *) {
  PolyUndo *r = (PolyUndo *)p;
  PSUBChannel *ch = r->channel;
  if (!(ch->state->flags & 0x10))
    return;
  if (ch->generation != r->generation || ch->nodes.count != r->nodeCount) {
    if (DBtest("psub"))
      DBSprintf_SkipDBtest("psub", "** polygon undo of another build skipped\n");
    return;
  }
  Swap s = {r, 0, 0};
  PSUBEnumeratePolyNodes(r->mesh, r->polygon, 0, SwapVisit, 9, NULL, &s, 0);
  if (PSUBPolyRec *pr = PSUBPolyRecOf(ch, r->polygon))
    if (s.cursor > 0)
      pr->flags |= 0x2;
  MeshChangeEvent(r->mesh, 0x20);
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
  PolyUndo *r = (PolyUndo *)StdAlloc(sizeof *r);
  if (CKPT_BEGIN()) {
    PolyUndoFree(r, 0);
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
  UndoAddComplete(0, PolyUndoApply, r, PolyUndoFree);
  CkptEnd();
}
