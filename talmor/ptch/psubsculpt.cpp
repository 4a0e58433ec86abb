/*
** Sculpt edits of multiresolution meshes: closing an edit (baking what
** the nodes were moved by into displacement records), spreading a coarse
** stroke to the finer levels, the stroke-merge mark, and clearing and
** resetting node displacements.  Every operation accepts the mesh or its
** stroke instance.  Edit diagnostics print on "psub".
*/
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/heap.h>
#include <brevik/mt.h>

#include "ptch/ptchint.h"
#include "talmor/mesh.h"
#include "talmor/ptch.h"

namespace {

const uint32_t kPsub[] = {POLYTYPE_CODE('P', 'S', 'U', 'B'), 0};

/* The stroke-merge mark: 0 when no strokes are being merged. */
int32_t gStrokeMerge;

PSUBData *Effective(PSUBData *d) { return d->source ? d->source : d; }

Mesh *Target(Mesh *mesh) { return MeshIsStroke(mesh) ? MeshInstSource(mesh) : mesh; }

int32_t NonZero(const float *v) { return !(v[0] == 0.0f && v[1] == 0.0f && v[2] == 0.0f); }

void Pols(Mesh *mesh, MarkMode mode, MeshPolVisitFunc f, PSUBChannel *ch) {
  MeshEnumeratePols(mesh, mode, kPsub, f, ch, NULL, NULL);
}

/* Drops the displacement record of every corner node a polygon's quads of the state's level own. */
int32_t ClearPolyRecords(Polygon *p, void *chp, void *) {
  PSUBChannel *ch = (PSUBChannel *)chp;
  if (!PSUBPolyTest(p, NULL))
    return 0;
  PSUBPolyRec *r = PSUBPolyRecOf(ch, p);
  if (!r || !r->quads)
    return 0;
  PSQuad *q = r->ringStart = PSQuad_FirstAtLevel(r, ch->state->level);
  if (!q)
    return 0;
  do {
    for (int k = 0; k < 4; k++)
      if ((q->levelFlags & PSQ_OWNS(k)) && q->corner[k] && (q->corner[k]->state & PSUBN_DISP))
        PSUBNodeDropRec(q->corner[k]);
    q = q->next;
  } while (q && q != r->ringStart);
  return 0;
}

void FreeSaved(void *p, size_t bytes) { FreeHeap(p, bytes); }

} // namespace

/* The stroke edit of PSUBEditStroke on the target mesh.  Raises. */
static void EditStroke(Mesh *mesh, MarkMode mode, int32_t smooth) {
  PSUBData *D = PSUBDataOf(mesh);
  if (!D || !D->geometry || !(Effective(D)->flags & 0x40) || D->currentLevel == D->level)
    return;
  PSUBChannel *C = D->geometry;
  uint32_t n = C->nodes.count;
  if (!n)
    return;
  size_t bytes = sizeof(float[3]) * n;
  float(*saved)[3] = (float(*)[3])StdAlloc(bytes);
  if (CKPT_BEGIN()) {
    FreeHeap(saved, bytes);
    CkptPropagate();
    return;
  }
  for (uint32_t i = 0; i < n; i++) {
    PSUBNode *x = PSUB_NODE(C, i);
    memcpy(saved[i], x->pos, sizeof saved[i]);
    PSUBEditRec *e = i < C->lastCount ? PSUBNodeEditRec(x, 0) : NULL;
    if (e && (x->state & PSUBN_EDIT))
      memcpy(x->pos, e->editOffset, sizeof x->pos);
    else
      memset(x->pos, 0, sizeof x->pos);
  }
  for (C->passLevel = (uint32_t)D->currentLevel; (int32_t)C->passLevel < D->level; C->passLevel++) {
    if (!smooth) {
      Pols(mesh, mode, PSQuad_LinearSplit, C);
      Pols(mesh, mode, PSQuad_WeightSplit, C);
    } else {
      PSUBPassBegin(C, PSUBN_DONE);
      Pols(mesh, mode, PSQuad_FacePoints, C);
      Pols(mesh, mode, PSQuad_EdgePoints, C);
      Pols(mesh, mode, PSQuad_VertexPoints, C);
      Pols(mesh, mode, PSQuad_WeightSplit, C);
      PSUBPassApply(C);
    }
  }
  if (smooth)
    PSUBPassEnd(C);
  for (uint32_t i = 0; i < n; i++) {
    PSUBNode *x = PSUB_NODE(C, i);
    if (NonZero(x->pos)) {
      PSUBEditRec *e = (x->state & PSUBN_EDIT) ? PSUBNodeEditRec(x, 0) : NULL;
      if (!e && (x->state & PSUBN_DISP))
        e = PSUBNodeDispToEdit(x);
      if (!e)
        e = PSUBNodeEditRec(x, 1);
      memcpy(e->editOffset, x->pos, sizeof e->editOffset);
    }
    memcpy(x->pos, saved[i], sizeof x->pos);
  }
  CkptEnd();
  FreeSaved(saved, bytes);
}

/*
** PSUBEditStroke: takes a mesh (or its stroke instance), a mark mode and
** smooth; in an open edit below the full level, the edit offsets of the
** coarse nodes are refined down to the finer levels over the marked
** polygons (linearly for smooth 0, else Catmull-Clark), and every node
** reached with a non-zero result keeps it as its edit offset; positions
** are restored.  Raises 0x80000002 through the caller's frame.
*/
void PSUBEditStroke(Mesh *mesh, MarkMode mode, int32_t smooth) { EditStroke(Target(mesh), mode, smooth); }

/*
** PSUBEditEnd: takes a mesh (or its stroke instance); closes an open edit:
** every node's position plus edit offset becomes its displacement record
** (none where it lies on its smooth position), the marked polygons' flags
** are brought up to date and the editing flag cleared; 0x20 announced.
** Nothing without an open edit.  Raises 0x80000002 through the caller's
** frame.
*/
void PSUBEditEnd(Mesh *mesh) {
  if (DBtest("psub"))
    DBSprintf_SkipDBtest("psub", "-- PSUBEditEnd mesh %p inst %p\n", (void *)mesh, (void *)MeshInstSource(mesh));
  Mesh *target = Target(mesh);
  PSUBData *D = PSUBDataOf(target);
  if (!D || !(Effective(D)->flags & 0x40))
    return;
  PSUBChannel *C = D->geometry;
  if (C) {
    for (uint32_t i = 0; i < C->nodes.count; i++)
      PSUB_NODE(C, i)->state &= (uint16_t)~0xF000u;
    for (uint32_t i = 0; i < C->nodes.count; i++)
      PSUBNodeBake(C, PSUB_NODE(C, i));
    Pols(target, 0x400, PSUBPolyUpdateDispFlag, C);
  }
  D->flags &= (uint8_t)~0x40;
  MeshChangeEvent(target, 0x20);
  if (D->currentLevel < D->level || (MeshIsStroke(mesh) && MeshStrokeMorph(mesh)))
    PSUBEditStrokeRefresh(mesh, 0x400);
}

namespace {

/* Rewrites a polygon in the vertex buffers of the octree. */
int32_t RefreshPolyVBuf(Polygon *p, void *octree, void *) {
  MeshVBPolyUpdate((MeshOT *)octree, p);
  return 0;
}

}  // namespace

/*
** PSUBEditStrokeRefresh: takes a mesh and a mark mode; for a stroke
** instance, validates its polygon octree and rewrites the multiresolution
** polygons of the mark mode in its vertex buffers.  The enumeration's
** result; 0 for any other mesh or without an octree.  Raises 0x80000002
** through the caller's frame.
*/
int32_t PSUBEditStrokeRefresh(Mesh *stroke, uint32_t mode) {
  if (!stroke || !MeshIsStroke(stroke))
    return 0;
  volatile int32_t result = 0;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  if (MeshOT *ot = MeshOTValidatePCount(stroke, NULL))
    result = MeshEnumeratePols(stroke, mode, kPsub, RefreshPolyVBuf, ot, NULL, NULL);
  CkptEnd();
  return result;
}

/* PSUBStrokeMergeBegin / PSUBStrokeMergeEnd / PSUBStrokeMergeMark: set, clear and read the stroke-merge mark. */
void PSUBStrokeMergeBegin(void *word, int32_t mark) {
  (void)word;
  gStrokeMerge = mark;
}

void PSUBStrokeMergeEnd(void) { gStrokeMerge = 0; }

int32_t PSUBStrokeMergeMark(void) { return gStrokeMerge; }

/*
** PSUBClearDisp: takes a mesh and a mark mode; records a whole-mesh
** snapshot (undo) and drops the displacement records of the marked
** polygons' nodes, or of every node for mode 0 (edit and displacement
** records alike).  Positions are left for the next update.  Raises as
** PSUBGeometry and 0x80000002.
*/
void PSUBClearDisp(Mesh *mesh, MarkMode mode) {
  PSUBChannel *C = PSUBGeometry(mesh);
  if (!(Effective(C->state)->flags & 0x10))
    return;
  PSUBMeshAddUndoAction(mesh);
  if (mode) {
    Pols(mesh, mode, ClearPolyRecords, C);
    return;
  }
  for (uint32_t i = 0; i < C->nodes.count; i++) {
    PSUBNode *x = PSUB_NODE(C, i);
    if ((x->state & PSUBN_DISP) && x->owner)
      PSUBNodeDropRec(x);
  }
}

/* PSUBResetDispPositions: takes a mesh and a state mask; nodes with a bit of the mask (all for 0) go to their base positions. */
void PSUBResetDispPositions(Mesh *mesh, uint32_t mask) {
  PSUBChannel *C = PSUBGeometry(mesh);
  PSUBData *D = C->state;
  if (!(D->flags & 0x10) || !D->basePositions)
    return;
  for (uint32_t i = 0; i < C->nodes.count; i++) {
    PSUBNode *x = PSUB_NODE(C, i);
    if ((mask == 0 || (x->state & mask)) && (int32_t)x->index < D->basePositionCount)
      memcpy(x->pos, D->basePositions[x->index], sizeof x->pos);
  }
}
