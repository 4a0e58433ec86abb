/*
** Edits on the quads of one polygon or one level: the compact copy of a
** polygon's node displacements and flags kept across a rebuild of its
** quads, the snapshot of finest positions around an edited region, the
** linear split of a level during a stroke, and the walk to a polygon's
** first quad of a level.
*/
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/heap.h>

#include "mesh/meshint.h"
#include "ptch/ptchint.h"

namespace {

inline int32_t Level(const PSQuad *q) { return q->levelFlags & PSQ_LEVEL; }

int32_t IsZero(const float *v) { return v[0] == 0.0f && v[1] == 0.0f && v[2] == 0.0f; }

/* The ring of a level from its first quad (null: none), one call per quad. */
template <class F>
void WalkRing(PSQuad *start, F f) {
  PSQuad *q = start;
  if (!q)
    return;
  do {
    f(q);
    q = q->next;
  } while (q && q != start);
}

/* Makes the data's base array hold at least the channel's node count.  Raises 0x80000002. */
void FitBase(PSUBChannel *ch) {
  PSUBData *D = ch->state;
  int32_t n = (int32_t)ch->nodes.count;
  if (D->basePositionCount >= n && D->basePositions)
    return;
  if (D->basePositionCount > 0)
    FreeHeap(D->basePositions, sizeof(float[3]) * (size_t)D->basePositionCount);
  D->basePositions = NULL, D->basePositionCount = 0;
  D->basePositions = (float(*)[3])StdAlloc(sizeof(float[3]) * (size_t)(n ? n : 1));
  D->basePositionCount = n ? n : 1;
}

void CopyNode(PSUBData *D, PSUBNode *n, int32_t save) {
  if (!n || (int32_t)n->index >= D->basePositionCount)
    return;
  if (save)
    memcpy(D->basePositions[n->index], n->pos, sizeof n->pos);
  else
    memcpy(n->pos, D->basePositions[n->index], sizeof n->pos);
}

void Snap(Polygon *p, PSUBChannel *ch, int32_t save) {
  if (!PSUBPolyTest(p, NULL) || (p->hdr.marks & 0x400))
    return;
  PSUBPolyRec *r = PSUBPolyRecOf(ch, p);
  if (!r || !r->quads)
    return;
  PSUBData *D = ch->state;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  if (save)
    FitBase(ch);
  if (PSUB_FLAGS(D) & 0x20) {
    r->ringStart = PSQuad_FirstAtLevel(r, D->level);
    WalkRing(r->ringStart, [&](PSQuad *q) {
      for (int k = 0; k < 4; k++)
        if (q->levelFlags & PSQ_OWNS(k))
          CopyNode(D, q->corner[k], save);
    });
  } else {
    for (int32_t i = 0; i < r->count; i++)
      PSQuad_SnapQuad(ch, &r->quads[i], save);
  }
  CkptEnd();
}

}  // namespace

/* PSQuad_FirstAtLevel: takes a polygon record and a level; down the first children, the quad of that level, or null. */
PSQuad *PSQuad_FirstAtLevel(PSUBPolyRec *r, int32_t level) {
  PSQuad *q = r && r->quads ? &r->quads[0] : NULL;
  while (q && Level(q) < level)
    q = q->children ? &q->children[0] : NULL;
  return q && Level(q) == level ? q : NULL;
}

/*
** PSQuad_SaveMatches: takes a channel, a polygon and its record; 1 when
** the record has the polygon's corner count and vertices in order, else
** the record is flagged stale (0x8) and 0.
*/
int32_t PSQuad_SaveMatches(PSUBChannel *, Polygon *p, PSUBPolyRec *r) {
  int32_t ok = r->quads && r->count == p->vertexCount;
  for (int32_t i = 0; ok && i < r->count; i++)
    ok = r->quads[i].vert && r->quads[i].vert->vertex == p->vertices[i];
  if (!ok)
    r->flags |= 0x8;
  return ok;
}

/* PSQuad_FreeSave: the save slot's free callback: releases the copy's arrays and zeroes it. */
void PSQuad_FreeSave(void *value, void *) {
  PSUBPolySave *s = (PSUBPolySave *)value;
  if (!s)
    return;
  if (s->count > 0) {
    FreeHeap(s->corners, sizeof(int32_t) * (size_t)s->count);
    FreeHeap(s->values, sizeof(float[3]) * (size_t)s->count);
    FreeHeap(s->flags, sizeof(uint16_t) * (size_t)s->count);
  }
  memset(s, 0, sizeof *s);
}

/*
** PSQuad_DispCorners: takes a channel, a quad, a copy and the direction;
** for each corner the quad owns (every corner advancing the running corner
** number): saving writes a displaced or flagged node's displacement in
** object axes and its flags (only counts while the arrays are missing),
** restoring gives the node whose number comes next its displacement in its
** new frame and its flags.  1.  Raises 0x80000002 when a record cannot be
** made.
*/
int32_t PSQuad_DispCorners(PSUBChannel *ch, PSQuad *q, PSUBPolySave *s, int32_t restore) {
  for (int32_t j = 0; j < 4; j++, s->cursor++) {
    PSUBNode *n = q->corner[j];
    if (!(q->levelFlags & PSQ_OWNS(j)) || !n)
      continue;
    if (!restore) {
      PSUBDispRec *d = PSUBNodeDispRec(n, 0);
      if ((!d || IsZero(d->disp)) && n->flags == 0)
        continue;
      if (!s->corners) {
        s->count++;
        continue;
      }
      if (s->written >= s->count)
        continue;
      s->corners[s->written] = s->cursor;
      float *v = s->values[s->written];
      if (d)
        PSUBFrameToObject(ch, n, d->disp, v);
      else
        v[0] = v[1] = v[2] = 0.0f;
      s->flags[s->written] = n->flags;
      s->written++;
    } else if (s->written < s->count && s->corners[s->written] == s->cursor) {
      const float *v = s->values[s->written];
      if (!IsZero(v)) {
        PSUBDispRec *d = PSUBNodeDispRec(n, 1);
        if (d)
          PSUBDispToFrame(ch, n, v, d->disp);
      }
      n->flags = s->flags[s->written];
      s->written++;
    }
  }
  return 1;
}

/*
** PSQuad_SaveDisp: polygon visitor of the channel whose saveSlot is set;
** keeps the displacements and flags of a polygon that carries some (or of
** every polygon while nodes are weighted) and still matches its record,
** counting it in touchedPolys.  0.  Raises 0x80000002 (the copy is freed
** with the slot).
*/
int32_t PSQuad_SaveDisp(Polygon *p, void *chp, void *) {
  PSUBChannel *ch = (PSUBChannel *)chp;
  if (!PSUBPolyTest(p, NULL) || !ch->saveSlot)
    return 0;
  PSUBPolyRec *r = PSUBPolyRecOf(ch, p);
  if (!r || !r->quads || (!(r->flags & 0x2) && ch->weightedCount == 0) || !PSQuad_SaveMatches(ch, p, r))
    return 0;
  PSUBPolySave *s = (PSUBPolySave *)XtraGetAlloc(ch->saveSlot, p);
  PSQuad_FreeSave(s, NULL);
  r->ringStart = PSQuad_FirstAtLevel(r, ch->state->level);
  WalkRing(r->ringStart, [&](PSQuad *q) { PSQuad_DispCorners(ch, q, s, 0); });
  if (s->count == 0)
    return 0;
  int32_t count = s->count;
  s->count = 0; /* the arrays are whole before the count says so */
  int32_t *corners = NULL;
  float(*values)[3] = NULL;
  uint16_t *flags = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  corners = (int32_t *)StdAlloc(sizeof(int32_t) * (size_t)count);
  CkptArm2PS(0, StdFreeArm, corners, sizeof(int32_t) * (size_t)count);
  values = (float(*)[3])StdAlloc(sizeof(float[3]) * (size_t)count);
  CkptArm2PS(0, StdFreeArm, values, sizeof(float[3]) * (size_t)count);
  flags = (uint16_t *)StdAlloc(sizeof(uint16_t) * (size_t)count);
  CkptEnd();
  s->corners = corners, s->values = values, s->flags = flags, s->count = count;
  s->written = s->cursor = 0;
  ch->touchedPolys++;
  WalkRing(r->ringStart, [&](PSQuad *q) { PSQuad_DispCorners(ch, q, s, 0); });
  return 0;
}

/*
** PSQuad_RestoreDisp: polygon visitor; writes a polygon's kept copy back
** into its rebuilt nodes, corner number by corner number.  0.  Raises
** 0x80000002 through the caller's frame.
*/
int32_t PSQuad_RestoreDisp(Polygon *p, void *chp, void *) {
  PSUBChannel *ch = (PSUBChannel *)chp;
  if (!PSUBPolyTest(p, NULL) || !ch->saveSlot)
    return 0;
  PSUBPolyRec *r = PSUBPolyRecOf(ch, p);
  PSUBPolySave *s = (PSUBPolySave *)XtraOptGetDB(ch->saveSlot, p);
  if (!r || !r->quads || !s || s->count <= 0)
    return 0;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  s->written = s->cursor = 0;
  r->ringStart = PSQuad_FirstAtLevel(r, ch->state->level);
  WalkRing(r->ringStart, [&](PSQuad *q) { PSQuad_DispCorners(ch, q, s, 1); });
  CkptEnd();
  return 0;
}

/* PSQuad_SnapSave / PSQuad_SnapRestore: polygon visitors keeping and putting back the finest positions.  0. */
int32_t PSQuad_SnapSave(Polygon *p, void *chp, void *) {
  Snap(p, (PSUBChannel *)chp, 1);
  return 0;
}

int32_t PSQuad_SnapRestore(Polygon *p, void *chp, void *) {
  Snap(p, (PSUBChannel *)chp, 0);
  return 0;
}

/*
** PSQuad_SnapQuad: takes a channel, a quad and the direction; copies the
** corners of the leaves below it (at the data's level, or regular) to or
** from the base array; a regular quad keeps a second copy of its net
** (flag 0x400 while it holds two).  Raises 0x80000002.
*/
void PSQuad_SnapQuad(PSUBChannel *ch, PSQuad *q, int32_t save) {
  PSUBData *D = ch->state;
  if (!(q->levelFlags & PSQ_REGULAR) && q->children && Level(q) < D->level) {
    for (int32_t k = 0; k < 4; k++)
      PSQuad_SnapQuad(ch, &q->children[k], save);
    return;
  }
  for (int32_t k = 0; k < 4; k++)
    CopyNode(D, q->corner[k], save);
  if (!(q->levelFlags & PSQ_REGULAR) || !q->vectors)
    return;
  const size_t net = sizeof(float) * 48;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  if (save && !(q->levelFlags & PSQ_SNAPPED)) {
    q->vectors = (float *)StdRealloc(q->vectors, net, 2 * net);
    q->levelFlags |= PSQ_SNAPPED;
    memcpy(q->vectors + 48, q->vectors, net);
  } else if (!save && (q->levelFlags & PSQ_SNAPPED)) {
    memcpy(q->vectors, q->vectors + 48, net);
    q->vectors = (float *)StdRealloc(q->vectors, 2 * net, net);
    q->levelFlags &= (uint16_t)~PSQ_SNAPPED;
  }
  CkptEnd();
}

/*
** PSQuad_LinearSplit: polygon visitor with uniform refinement; the quads of
** the pass level get their centres at their corners' mean and their edge
** nodes at their edges' middles.  0.
*/
int32_t PSQuad_LinearSplit(Polygon *p, void *chp, void *) {
  PSUBChannel *ch = (PSUBChannel *)chp;
  PSUBPolyRec *r = PSUBPolyRecOf(ch, p);
  if (!r || !(PSUB_FLAGS(ch->state) & 0x20))
    return 0;
  r->ringStart = PSQuad_FirstAtLevel(r, (int32_t)ch->passLevel);
  WalkRing(r->ringStart, [&](PSQuad *q) {
    for (int k = 0; k < 4; k++)
      if (!q->corner[k])
        return;
    if (q->centre)
      for (int c = 0; c < 3; c++)
        q->centre->pos[c] = (q->corner[0]->pos[c] + q->corner[1]->pos[c] + q->corner[2]->pos[c] +
                             q->corner[3]->pos[c]) * 0.25f;
    for (int k = 0; k < 4; k++)
      if (PSUBNode *e = q->edgeNode[k]) {
        const float *a = q->corner[k]->pos, *b = q->corner[(k + 1) & 3]->pos;
        for (int c = 0; c < 3; c++)
          e->pos[c] = (float)(a[c] + ((double)b[c] - a[c]) * 0.5);
      }
  });
  return 0;
}
