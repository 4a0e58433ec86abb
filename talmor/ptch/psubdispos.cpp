/*
** Displaced positions of multiresolution nodes.  A node's position is its
** base position (the undisplaced subdivision), moved by the linear
** interpolation of its parents' offsets from their own base positions,
** plus its own displacement held in its local frame.  Here: the weighted,
** stroke and layered positions other code reads, the linear parent
** position, displacing and baking a node, the polygons' displacement flag,
** and saving every node's displacement into a layer.
*/
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/heap.h>
#include <brevik/umath.h>

#include "mesh/meshint.h"
#include "ptch/ptchint.h"

namespace {

PSUBData *Holder(PSUBData *d) { return d->source ? d->source : d; }

const float *Base(PSUBData *d, const PSUBNode *n) {
  return d->basePositions && (int32_t)n->index < d->basePositionCount ? d->basePositions[n->index] : NULL;
}

/* P(m): the current position, or with base set the base position (null without one). */
const float *At(PSUBChannel *ch, const PSUBNode *m, int32_t base) {
  if (!m)
    return NULL;
  return base ? Base(ch->state, m) : m->pos;
}

void Mid(const float *a, const float *b, float *out) {
  for (int c = 0; c < 3; c++)
    out[c] = (float)(a[c] + ((double)b[c] - a[c]) * 0.5);
}

int32_t Linear(PSUBChannel *ch, PSUBNode *node, float *out, int32_t base) {
  if (!ch || !node || !(Holder(ch->state)->flags & 0x10))
    return 0;
  void *owner = PSUBNodeOwner(node);
  if (!owner)
    return 0;
  if (node->state & PSUBN_LEVEL) {
    PSQuad *q = (PSQuad *)owner;
    const float *P[4];
    for (int k = 0; k < 4; k++)
      if (!(P[k] = At(ch, q->corner[k], base)))
        return 0;
    if (q->centre == node) {
      for (int c = 0; c < 3; c++)
        out[c] = (P[0][c] + P[1][c] + P[2][c] + P[3][c]) * 0.25f;
      return 1;
    }
    for (int k = 0; k < 4; k++)
      if (q->edgeNode[k] == node) {
        Mid(P[k], P[(k + 1) & 3], out);
        return 1;
      }
    return 0;
  }
  if (node->state & PSUBN_VERTEX)
    return 0;
  PSUBPolyRec *r = (PSUBPolyRec *)owner;
  int32_t n = r->count;
  if (!r->quads || n < 3)
    return 0;
  if (r->centre == node) {
    double s[3] = {0, 0, 0};
    for (int32_t i = 0; i < n; i++) {
      const float *p = r->quads[i].vert ? At(ch, r->quads[i].vert->node, base) : NULL;
      if (!p)
        return 0;
      for (int c = 0; c < 3; c++)
        s[c] += p[c];
    }
    for (int c = 0; c < 3; c++)
      out[c] = (float)(s[c] / n);
    return 1;
  }
  for (int32_t i = 0; i < n; i++) {
    PSUBEdgeRec *e = r->quads[i].edge;
    if (!e || e->node != node)
      continue;
    PSUBVertRec *a = r->quads[i].vert, *b = r->quads[(i + 1) % n].vert;
    const float *A = a ? At(ch, a->node, base) : NULL, *B = b ? At(ch, b->node, base) : NULL;
    if (!A || !B)
      return 0;
    Mid(A, B, out);
    return 1;
  }
  return 0;
}

/* The smooth part of a node's position: its linear parent position moved by the parents' base offset. */
void Smooth(PSUBChannel *ch, PSUBNode *node, float *s) {
  const float *B = Base(ch->state, node);
  float L[3], Lb[3];
  if (Linear(ch, node, L, 0)) {
    memcpy(s, L, sizeof L);
    if (B && Linear(ch, node, Lb, 1))
      for (int c = 0; c < 3; c++)
        s[c] = L[c] + (B[c] - Lb[c]);
  } else if (B) {
    memcpy(s, B, sizeof(float) * 3);
  } else {
    memcpy(s, node->pos, sizeof(float) * 3);
  }
}

/* The displacement record's values that the displaced position uses, and whether its frame is cached. */
const float *ChosenDisp(PSUBChannel *ch, PSUBNode *node, int32_t *cache) {
  PSUBData *D = ch->state, *S = D->source;
  PSUBNode *R = node;
  int32_t edit;
  *cache = 0;
  if (!S) {
    edit = (D->flags & 0x40) != 0;
    *cache = edit && !(D->flags2 & 0x1);
  } else {
    edit = (S->flags & 0x40) != 0;
    if (edit && !(S->flags2 & 0x1))
      *cache = 1;
    else
      R = PSUBSourceNode(ch, node);
  }
  if (edit)
    if (PSUBEditRec *e = PSUBNodeEditRec(R, 0))
      return e->disp;
  /* Outside an edit, and for nodes an edit has not touched: the displacement record. */
  PSUBDispRec *d = PSUBNodeDispRec(R, 0);
  return d ? d->disp : NULL;
}

PSUBPolyRec *PolyOfCentre(PSUBNode *c) {
  if (!c || (c->state & (PSUBN_LEVEL | PSUBN_VERTEX)))
    return NULL;
  return (PSUBPolyRec *)PSUBNodeOwner(c);
}

}  // namespace

/*
** PSUBNodeWeightedPos: takes a channel, a node, followSource, a weight and
** out; the node's position with its offset from the base position scaled
** by the weight (0 the base position, 1 the position itself), a running
** stroke's edit offset added first where an edit follows the source.
** Without multiresolution the position as it stands.
*/
void PSUBNodeWeightedPos(PSUBChannel *ch, PSUBNode *node, int32_t followSource, double weight, float *out) {
  memcpy(out, node->pos, sizeof(float) * 3);
  PSUBData *D = ch->state, *T = Holder(D);
  if (!(T->flags & 0x10))
    return;
  PSUBChannel *uc = ch;
  PSUBNode *un = node;
  if ((T->flags & 0x40) && !ch->map && followSource && D->source && D->source->geometry &&
      node->index < D->source->geometry->nodes.count) {
    uc = D->source->geometry;
    un = PSUB_NODE(uc, node->index);
  }
  if ((un->state & (PSUBN_EDIT | PSUBN_DISP)) == (PSUBN_EDIT | PSUBN_DISP) && un->owner &&
      (Holder(uc->state)->flags & 0x40) && !uc->map && followSource) {
    const float *o = ((PSUBEditRec *)un->owner)->editOffset;
    for (int c = 0; c < 3; c++)
      out[c] += o[c];
  }
  const float *B = Base(uc->state, un);
  if (!B || weight == 1.0)
    return;
  if (weight == 0.0) {
    memcpy(out, B, sizeof(float) * 3);
    return;
  }
  for (int c = 0; c < 3; c++)
    out[c] = B[c] + (float)(((double)out[c] - B[c]) * weight);
}

/*
** PSUBNodeLinearPos / PSUBNodeLinearBasePos: take a channel, a node and
** out; the node's linear parent position from its parents' positions (the
** second: their base positions): a quad's centre the mean of its corners,
** an edge node the middle of its edge, a polygon centre the mean of the
** polygon's vertex nodes, a cage-edge node the middle of the cage edge.
** 0 without multiresolution, for a cage vertex, without an owner or a
** base position.
*/
int32_t PSUBNodeLinearPos(PSUBChannel *ch, PSUBNode *node, float *out) { return Linear(ch, node, out, 0); }
int32_t PSUBNodeLinearBasePos(PSUBChannel *ch, PSUBNode *node, float *out) { return Linear(ch, node, out, 1); }

/*
** PSUBNodeDisplace: takes a channel and a node; the node's position
** becomes its smooth position (linear parent position moved by the
** parents' base offset, or the base position) plus its displacement in
** its frame (in object axes where it has none).
*/
void PSUBNodeDisplace(PSUBChannel *ch, PSUBNode *node) {
  if (!ch || !node)
    return;
  float s[3];
  Smooth(ch, node, s);
  memcpy(node->pos, s, sizeof s);
  int32_t cache;
  const float *d = ChosenDisp(ch, node, &cache);
  if (!d)
    return;
  float t[3], b[3], n[3];
  if (PSUBNodeFrame(ch, node, cache, t, b, n)) {
    for (int c = 0; c < 3; c++)
      node->pos[c] += d[0] * t[c] + d[1] * b[c] + d[2] * n[c];
  } else {
    for (int c = 0; c < 3; c++)
      node->pos[c] += d[c];
  }
}

/*
** PSUBNodeHasDisp: takes a channel and a node (an instance's: the root's
** node of its index); 1 when it has a record or its cage polygon's record
** says the polygon carries displacements.
*/
int32_t PSUBNodeHasDisp(PSUBChannel *ch, PSUBNode *node) {
  if (!ch || !node)
    return 0;
  if (ch->state->source)
    node = PSUBSourceNode(ch, node);
  if ((node->state & PSUBN_DISP) && node->owner)
    return 1;
  void *owner = PSUBNodeOwner(node);
  if (!owner)
    return 0;
  PSUBPolyRec *r;
  if (node->state & PSUBN_LEVEL) {
    PSQuad *q = (PSQuad *)owner;
    while (q->parent)
      q = q->parent;
    r = PolyOfCentre(q->corner[2]);
  } else if (node->state & PSUBN_VERTEX) {
    PSUBVertRec *v = (PSUBVertRec *)owner;
    PSUBNode *e = v->edges ? v->edges->node : NULL;
    r = PolyOfCentre(e);
  } else {
    r = (PSUBPolyRec *)owner;
  }
  return r && (r->flags & 0x2);
}

/*
** PSUBNodeBake: takes a channel and a node that was moved; its record
** becomes its position less its smooth position, in its frame (the edit
** offset counted in during an edit, the edit record turned into a
** displacement record); a node back at its smooth position loses its
** record.  The position is not changed.  Raises 0x80000002 through the
** caller's frame (the node keeps its old record).
*/
void PSUBNodeBake(PSUBChannel *ch, PSUBNode *node) {
  if (!ch || !node)
    return;
  float s[3], p[3];
  Smooth(ch, node, s);
  memcpy(p, node->pos, sizeof p);
  if (Holder(ch->state)->flags & 0x40)
    if (PSUBEditRec *e = PSUBNodeEditRec(node, 0))
      for (int c = 0; c < 3; c++)
        p[c] += e->editOffset[c];
  if (FVecEqual(p, s, 3)) {
    PSUBNodeDropRec(node);
    return;
  }
  PSUBDispRec *r = PSUBNodeEditToDisp(node);
  if (!r)
    r = PSUBNodeDispRec(node, 1);
  if (!r)
    return;
  float v[3] = {p[0] - s[0], p[1] - s[1], p[2] - s[2]};
  PSUBDispToFrame(ch, node, v, r->disp);
}

/*
** PSUBPolyFlagNodes: polygon visitor; ORs the bits (the second datum, as
** an integer) into the state of every node owned by the polygon's quads
** of the data's level, reached once each.  0.
*/
int32_t PSUBPolyFlagNodes(Polygon *p, void *chp, void *bits) {
  PSUBChannel *ch = (PSUBChannel *)chp;
  PSUBPolyRec *r = PSUBPolyRecOf(ch, p);
  if (!r || !r->quads)
    return 0;
  uint16_t b = (uint16_t)(uintptr_t)bits;
  PSQuad *q = r->ringStart = PSQuad_FirstAtLevel(r, ch->state->level);
  if (!q)
    return 0;
  do {
    for (int k = 0; k < 4; k++)
      if ((q->levelFlags & PSQ_OWNS(k)) && q->corner[k])
        q->corner[k]->state |= b;
    q = q->next;
  } while (q && q != r->ringStart);
  return 0;
}

/*
** PSUBPolyUpdateDispFlag: polygon visitor; sets the record's flag 0x2 when
** a node of its finest quads has a record, or a value not exactly zero in
** another enabled layer of the channel's node count.  0.
*/
int32_t PSUBPolyUpdateDispFlag(Polygon *p, void *chp, void *) {
  PSUBChannel *ch = (PSUBChannel *)chp;
  PSUBPolyRec *r = PSUBPolyRecOf(ch, p);
  if (!r || !r->quads)
    return 0;
  r->flags &= (uint16_t)~0x2;
  PSQuad *q = r->ringStart = PSQuad_FirstAtLevel(r, ch->state->level);
  if (!q)
    return 0;
  PSUBData *M = Holder(ch->state);
  do {
    for (int k = 0; k < 4; k++) {
      PSUBNode *n = q->corner[k];
      if (!n)
        continue;
      if ((n->state & PSUBN_DISP) && n->owner) {
        r->flags |= 0x2;
        return 0;
      }
      if (M->layers.count < 2)
        continue;
      for (uint32_t j = 0; j < M->layers.count; j++) {
        PSUBDispLayer *L = (PSUBDispLayer *)M->layers.elements[j];
        if ((int32_t)j == M->currentLayer || !L || !L->disp || !L->enable ||
            L->count != (int32_t)ch->nodes.count || (int32_t)n->index >= L->count)
          continue;
        const float *e = L->disp[n->index];
        if (e[0] != 0.0f || e[1] != 0.0f || e[2] != 0.0f) {
          r->flags |= 0x2;
          return 0;
        }
      }
    }
    q = q->next;
  } while (q && q != r->ringStart);
  return 0;
}

/* PSUBDispToFrame: takes a channel, a node, an object-space vector and out; the vector in the node's frame. */
void PSUBDispToFrame(PSUBChannel *ch, PSUBNode *node, const float *v, float *out) {
  float t[3], b[3], n[3], x = v[0], y = v[1], z = v[2];
  if (!PSUBNodeFrame(ch, node, 1, t, b, n)) {
    out[0] = x, out[1] = y, out[2] = z;
    return;
  }
  out[0] = x * t[0] + y * t[1] + z * t[2];
  out[1] = x * b[0] + y * b[1] + z * b[2];
  out[2] = x * n[0] + y * n[1] + z * n[2];
}

/*
** PSUBDispLayerResize: takes a layer and a count; its array holds count
** entries (what is added zero-filled; 0 frees it), the count stored and
** returned.  Raises 0x80000002 through the caller's frame (the layer
** unchanged).
*/
int32_t PSUBDispLayerResize(PSUBDispLayer *layer, int32_t count) {
  if (!layer)
    return 0;
  count = count < 0 ? 0 : count;
  volatile int32_t done = 0;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  size_t old = layer->disp && layer->count > 0 ? sizeof(float[3]) * (size_t)layer->count : 0;
  if (count == 0) {
    if (layer->disp)
      FreeHeap(layer->disp, old);
    layer->disp = NULL;
  } else if (!layer->disp || !old) {
    if (layer->disp)
      FreeHeap(layer->disp, old);
    layer->disp = NULL;
    layer->disp = (float(*)[3])StdAlloc(sizeof(float[3]) * (size_t)count);
  } else if (old != sizeof(float[3]) * (size_t)count) {
    layer->disp = (float(*)[3])StdRealloc(layer->disp, old, sizeof(float[3]) * (size_t)count);
  }
  layer->count = count;
  done = count;
  CkptEnd();
  return done;
}

/*
** PSUBDispSave: takes a channel and a layer; every node's offset from its
** base position, in its frame, becomes the layer's entry at its list
** position (the layer resized to the node count).  Raises 0x80000000 when
** the data hold fewer base positions than the channel has nodes (checked
** before anything changes), 0x80000002 when memory runs out.
*/
void PSUBDispSave(PSUBChannel *ch, PSUBDispLayer *layer) {
  if (!ch || !layer)
    return;
  PSUBData *D = ch->state;
  uint32_t n = ch->nodes.count;
  if (D->basePositionCount < (int32_t)n || (n && !D->basePositions))
    CkptRecover(KXe_FAILED);
  PSUBDispLayerResize(layer, (int32_t)n);
  if (DBtest("MRLayer"))
    DBSprintf_SkipDBtest("MRLayer", "-- save displacement to (%s) ndisp (%d) cacheSize (%d)\n",
                         layer->name ? layer->name : "", layer->count, D->basePositionCount);
  for (uint32_t i = 0; i < n; i++) {
    PSUBNode *x = PSUB_NODE(ch, i);
    const float *B = D->basePositions[x->index];
    float v[3] = {x->pos[0] - B[0], x->pos[1] - B[1], x->pos[2] - B[2]};
    PSUBDispToFrame(ch, x, v, layer->disp[i]);
  }
}

/*
** PSUBNodeStrokePos: takes a channel, a node, followSource and out; the
** node's position with the running stroke's edit offset (the root's node
** of an instance whose root edits).
*/
void PSUBNodeStrokePos(PSUBChannel *ch, PSUBNode *node, int32_t followSource, float *out) {
  memcpy(out, node->pos, sizeof(float) * 3);
  PSUBData *D = ch->state, *M = Holder(D);
  int32_t live = (M->flags & 0x10) && (M->flags & 0x40) && !ch->map && followSource;
  if (!live)
    return;
  PSUBNode *u = D->source ? PSUBSourceNode(ch, node) : node;
  if (PSUBEditRec *e = PSUBNodeEditRec(u, 0))
    for (int c = 0; c < 3; c++)
      out[c] += e->editOffset[c];
}

/*
** PSUBNodeLayeredPos: takes a channel, a node, followSource and out; the
** node as shown with every layer at its opacity (a disabled layer at 0):
** the current layer through the node's own displacement, the others
** added from their entries in object space.  A current index outside the
** layers is reported and shows the live displacements at weight 1.
*/
void PSUBNodeLayeredPos(PSUBChannel *ch, PSUBNode *node, int32_t followSource, float *out) {
  PSUBData *D = ch->state, *T = Holder(D);
  if (!(T->flags & 0x10) || ch->map || T->layers.count == 0) {
    PSUBNodeWeightedPos(ch, node, followSource, 1.0, out);
    return;
  }
  int32_t cur = T->currentLayer, count = (int32_t)T->layers.count;
  double w = 1.0;
  if (cur < 0 || cur >= count) {
    DBprintf("** Bad Current (%d) Layers (%d)\n", cur, count);
  } else {
    PSUBDispLayer *L = (PSUBDispLayer *)T->layers.elements[cur];
    w = L && L->enable ? L->opacity : 0.0;
  }
  PSUBNodeWeightedPos(ch, node, followSource, w, out);
  PSUBChannel *uc = ch;
  PSUBNode *use = node;
  if ((Holder(T)->flags & 0x40) && followSource && D->source && D->source->geometry) {
    PSUBNode *s = PSUBSourceNode(ch, node);
    if (s != node)
      use = s, uc = D->source->geometry;
  }
  for (int32_t j = 0; j < count; j++) {
    PSUBDispLayer *L = (PSUBDispLayer *)T->layers.elements[j];
    if (j == cur || !L || !L->disp || L->count != (int32_t)uc->nodes.count || (int32_t)use->index >= L->count)
      continue;
    double lw = L->enable ? L->opacity : 0.0;
    float o[3];
    PSUBFrameToObject(T->geometry, use, L->disp[use->index], o);
    for (int c = 0; c < 3; c++)
      out[c] = (float)(out[c] + (double)o[c] * lw);
  }
}
