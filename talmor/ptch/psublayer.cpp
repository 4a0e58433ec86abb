/*
** Displacement layers of multiresolution meshes: creating, duplicating,
** renaming, reweighting, enabling and installing layers, their compact
** copies, moving displacements between the nodes and the layers, and the
** layer edits that change content (remove, clear, apply, merge), each an
** undoable action whose toggle makes, undoes and redoes it.
**
** Layers are reference-counted: the layer list holds one reference and
** every undo record that names a layer holds one (PSUBDispLayerRetain /
** PSUBDispLayerRelease); the last release frees the layer.
**
** Layer diagnostics print on "MRLayer".
*/
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/dstring.h>
#include <brevik/heap.h>
#include <brevik/undo.h>
#include <parlo/compare.h>

#include "ptch/ptchint.h"
#include "talmor/mesh.h"
#include "talmor/ptch.h"

#define KXe_FAILED ((KxResult)0x80000000u)
#define PSUB_EV_LAYER ((MeshChangeMask)0x160000)

namespace {

PSUBData *Holder(PSUBData *d) { return d->source ? d->source : d; }

PSUBData *OwnerOf(Mesh *mesh) { return Holder(PSUBGeometry(mesh)->state); }

PSUBDispLayer *At(PSUBData *T, int32_t i) {
  return i >= 0 && i < (int32_t)T->layers.count ? (PSUBDispLayer *)T->layers.elements[i] : NULL;
}

/* The layer at the index; raises code for an index outside the list. */
PSUBDispLayer *Listed(PSUBData *T, int32_t i, KxResult code) {
  PSUBDispLayer *l = At(T, i);
  if (!l)
    CkptRecover(code);
  return l;
}

int32_t IndexOf(PSUBData *T, const PSUBDispLayer *l) {
  for (uint32_t i = 0; i < T->layers.count; i++)
    if (T->layers.elements[i] == l)
      return (int32_t)i;
  return -1;
}

PSUBDispLayer *Named(PSUBData *T, const char *name) {
  for (uint32_t i = 0; i < T->layers.count; i++) {
    PSUBDispLayer *l = (PSUBDispLayer *)T->layers.elements[i];
    if (l && l->name && name && ParloCompare(l->name, name) == 0)
      return l;
  }
  return NULL;
}

/* A new layer (one reference, the caller's): the name copied, no array, opacity 1, enabled.  Raises 0x80000002. */
PSUBDispLayer *LayerNew(const char *name) {
  PSUBDispLayer *volatile made = NULL;
  if (CKPT_BEGIN()) {
    if (made)
      FreeHeap(made, sizeof *made);
    CkptPropagate();
    return NULL;
  }
  PSUBDispLayer *l = (PSUBDispLayer *)StdAlloc(sizeof *l);
  made = l;
  l->name = StringCopy(name ? name : "");
  CkptEnd();
  l->opacity = 1.0;
  l->enable = 1;
  return l;
}

void LayerReleaseArm(void *l) { PSUBDispLayerRelease((PSUBDispLayer *)l); }

/* Copies the source's vectors, opacity and enable into the layer.  Raises 0x80000002 (the layer unchanged). */
void LayerCopy(PSUBDispLayer *l, const PSUBDispLayer *src) {
  if (src->disp && src->count > 0) {
    PSUBDispLayerResize(l, src->count);
    memcpy(l->disp, src->disp, sizeof(float[3]) * (size_t)src->count);
  }
  l->opacity = src->opacity, l->enable = src->enable;
}

/* The owning state's current layer, reported when the index lies outside the list. */
PSUBDispLayer *Current(PSUBData *T) {
  PSUBDispLayer *l = At(T, T->currentLayer);
  if (!l && DBlevel() >= 2)
    DBprintf("** Bad Current (%d) Layers (%d)\n", T->currentLayer, (int32_t)T->layers.count);
  return l;
}

/* Saves the live displacements into the layer (the owning state's geometry channel).  Raises. */
void SaveLive(PSUBData *T, PSUBDispLayer *l) {
  if (T->geometry && l)
    PSUBDispSave(T->geometry, l);
}

/* ---- Pending actions ---- */

void EndBlockArm(void) { UndoBlock_End(); }

/*
** Adds an action in a pending block of its own, so the toggle makes the
** change when the block closes (or at once where recording is suspended).
** Raises what the undo system raises; the record is then still the caller's.
*/
void AddPending(UndoApplyFunc apply, void *record, UndoFreeFunc release) {
  UndoBlock_Begin(UNDO_BLOCK_PENDING, NULL, NULL);
  CkptArm0(1, EndBlockArm);
  UndoApplyPending(0, apply, record, release);
  CkptEnd();
}

/* ---- Append records ---- */

typedef struct AppendRec {
  PSUBData *state;
  PSUBDispLayer *layer;
  int32_t saved;
  int32_t flag;
  int32_t asCurrent;
} AppendRec;

void AppendApply(void *p, int32_t, void *) {
  AppendRec *r = (AppendRec *)p;
  PSUBData *T = r->state;
  if (r->flag) {
    OrdAppend(&T->layers, r->layer);
    PSUBDispLayerRetain(r->layer);
    if (r->asCurrent) {
      r->saved = T->currentLayer;
      T->currentLayer = (int32_t)T->layers.count - 1;
    }
  } else {
    if (r->asCurrent) {
      int32_t c = T->currentLayer;
      T->currentLayer = r->saved;
      r->saved = c;
    }
    if (OrdRemove(&T->layers, r->layer, 0))
      PSUBDispLayerRelease(r->layer);
  }
  r->flag = !r->flag;
  MeshChangeEvent(T->mesh, PSUB_EV_LAYER | (r->asCurrent ? 0x3 : 0));
}

void AppendFree(void *p, int32_t) {
  AppendRec *r = (AppendRec *)p;
  PSUBDispLayerRelease(r->layer);
  FreeHeap(r, sizeof *r);
}

/* Appends the layer (taking over the caller's reference, released on failure) as an undoable action; its index.  Raises. */
int32_t Append(PSUBData *T, PSUBDispLayer *l, int32_t asCurrent) {
  AppendRec *volatile made = NULL;
  if (CKPT_BEGIN()) {
    if (made)
      FreeHeap(made, sizeof *made);
    PSUBDispLayerRelease(l);
    CkptPropagate();
    return -1;
  }
  AppendRec *r = (AppendRec *)StdAlloc(sizeof *r);
  made = r;
  r->state = T, r->layer = l, r->flag = 1, r->asCurrent = asCurrent;
  AddPending(AppendApply, r, AppendFree);
  CkptEnd();
  return (int32_t)T->layers.count - 1;
}

/* ---- Property records: name, opacity, enable ---- */

typedef struct PropRec {
  PSUBDispLayer *layer;
  Mesh *mesh;
  char *name;
  double opacity;
  int32_t enable;
  int32_t kind; /* 0 name, 1 opacity, 2 enable */
} PropRec;

void PropApply(void *p, int32_t, void *) {
  PropRec *r = (PropRec *)p;
  PSUBDispLayer *l = r->layer;
  MeshChangeMask bits = PSUB_EV_LAYER;
  if (r->kind == 0) {
    char *n = l->name;
    l->name = r->name, r->name = n;
  } else if (r->kind == 1) {
    double o = l->opacity;
    l->opacity = r->opacity, r->opacity = o;
    bits |= 0x20;
  } else {
    int32_t e = l->enable;
    l->enable = r->enable, r->enable = e;
  }
  MeshChangeEvent(r->mesh, bits);
}

void PropFree(void *p, int32_t) {
  PropRec *r = (PropRec *)p;
  if (r->name)
    StringFree(r->name);
  PSUBDispLayerRelease(r->layer);
  FreeHeap(r, sizeof *r);
}

void PropFreeArm(void *p) { PropFree(p, 0); }

int32_t SetProp(Mesh *mesh, PSUBDispLayer *l, int32_t kind, const char *name, double opacity, int32_t enable) {
  if (CKPT_BEGIN())
    return KXe_FAILED;
  PropRec *r = (PropRec *)StdAlloc(sizeof *r);
  r->layer = l;
  PSUBDispLayerRetain(l);
  CkptArm1(0, PropFreeArm, r);
  r->mesh = mesh, r->kind = kind, r->opacity = opacity, r->enable = enable;
  if (kind == 0)
    r->name = StringCopy(name ? name : "");
  AddPending(PropApply, r, PropFree);
  CkptEnd();
  return 0;
}

/* ---- Loading layers into the nodes ---- */

/* Every node's position from its base and the layer's vector, then its record re-derived.  Raises. */
void LoadLayer(PSUBChannel *ch, PSUBDispLayer *l) {
  PSUBData *D = ch->state;
  uint32_t n = ch->nodes.count;
  PSUBDispLayerResize(l, (int32_t)n);
  if (DBtest("MRLayer"))
    DBSprintf_SkipDBtest("MRLayer", "-- load displacement to (%s)\n", l->name ? l->name : "");
  for (uint32_t i = 0; i < n; i++) {
    PSUBNode *x = PSUB_NODE(ch, i);
    if ((int32_t)x->index >= D->basePositionCount || !D->basePositions)
      continue;
    const float *B = D->basePositions[x->index];
    float o[3];
    PSUBFrameToObject(ch, x, l->disp[i], o);
    for (int c = 0; c < 3; c++)
      x->pos[c] = B[c] + o[c];
  }
  for (uint32_t i = 0; i < n; i++)
    PSUBNodeBake(ch, PSUB_NODE(ch, i));
}

/* Every node's position from its smooth position and its record, coarse nodes first (list order). */
void Redisplace(PSUBChannel *ch) {
  for (uint32_t i = 0; i < ch->nodes.count; i++)
    PSUBNodeDisplace(ch, PSUB_NODE(ch, i));
}

/*
** Drops every node's displacement record, each sized by the node's own
** edit bit, and moves the nodes to the surface the records now give, so
** the shown surface never waits for a rebuild to lose the detail.
*/
void DropRecords(PSUBChannel *ch) {
  for (uint32_t i = 0; i < ch->nodes.count; i++) {
    PSUBNode *x = PSUB_NODE(ch, i);
    if (x->state & PSUBN_DISP)
      PSUBNodeDropRec(x);
  }
  Redisplace(ch);
}

/* Clears the live displacements when the mesh's own state is multiresolution: a snapshot, then no records.  Raises. */
void ClearLive(Mesh *mesh) {
  PSUBChannel *ch = PSUBGeometry(mesh);
  if (!(ch->state->flags & 0x10))
    return;
  PSUBMeshAddUndoAction(mesh);
  DropRecords(ch);
}

/* ---- Remove records ---- */

typedef struct RemoveRec {
  PSUBData *state;
  PSUBDispLayer *layer;
  PSUBDispCompactLayer *copy;
  int32_t removed;
  int32_t saved;
  int32_t flag;
} RemoveRec;

void RemoveApply(void *p, int32_t, void *) {
  RemoveRec *r = (RemoveRec *)p;
  PSUBData *T = r->state;
  PSUBDispLayer *l = r->layer;
  if (r->flag) {
    r->removed = IndexOf(T, l);
    r->saved = T->currentLayer;
    if (r->removed >= 0) {
      /* The current layer's stored array is refreshed first, so undo gives back its live content. */
      if (r->removed == r->saved)
        SaveLive(T, l);
      r->copy = PSUBDispCreateCompactLayer(l);
      PSUBDispLayerResize(l, 0);
      OrdRemove(&T->layers, l, 0);
      PSUBDispLayerRelease(l);
      int32_t count = (int32_t)T->layers.count;
      if (r->removed == r->saved) {
        T->currentLayer = r->removed < count - 1 ? r->removed : count - 1;
        if (T->currentLayer < 0)
          T->currentLayer = 0;
        if (PSUBDispLayer *c = At(T, T->currentLayer))
          if (T->geometry)
            LoadLayer(T->geometry, c);
      } else if (r->removed < r->saved) {
        T->currentLayer = r->saved - 1;
      }
    }
  } else if (r->removed >= 0) {
    if (r->copy) {
      PSUBDispRestoreCompactLayer(l, r->copy);
      PSUBDispFreeCompactLayer(r->copy);
      r->copy = NULL;
    }
    /* The list may have been replaced since (install, multiresolution off): then the layer goes last. */
    int32_t at = r->removed <= (int32_t)T->layers.count ? r->removed : (int32_t)T->layers.count;
    OrdInsertX(&T->layers, l, at);
    PSUBDispLayerRetain(l);
    if (r->saved == r->removed && T->geometry)
      LoadLayer(T->geometry, l);
    T->currentLayer = r->saved;
  }
  r->flag = !r->flag;
  MeshChangeEvent(T->mesh, PSUB_EV_LAYER | 0x20);
}

void RemoveFree(void *p, int32_t) {
  RemoveRec *r = (RemoveRec *)p;
  if (r->copy)
    PSUBDispFreeCompactLayer(r->copy);
  PSUBDispLayerRelease(r->layer);
  FreeHeap(r, sizeof *r);
}

/* The undoable removal of a listed layer.  Raises. */
void Remove(PSUBData *T, PSUBDispLayer *l) {
  RemoveRec *r = (RemoveRec *)StdAlloc(sizeof *r);
  r->state = T, r->layer = l, r->flag = 1, r->removed = -1;
  PSUBDispLayerRetain(l);
  if (CKPT_BEGIN()) {
    RemoveFree(r, 0);
    CkptPropagate();
    return;
  }
  AddPending(RemoveApply, r, RemoveFree);
  CkptEnd();
}

/* ---- Clear and apply records ---- */

typedef struct ContentRec {
  PSUBDispLayer *layer;
  PSUBDispCompactLayer *copy;
  Mesh *mesh;
  PSUBData *state;
  double opacity;
  int32_t flag;
} ContentRec;

void ContentFree(void *p, int32_t) {
  ContentRec *r = (ContentRec *)p;
  if (r->copy)
    PSUBDispFreeCompactLayer(r->copy);
  PSUBDispLayerRelease(r->layer);
  FreeHeap(r, sizeof *r);
}

/* Adds a clear or apply action on the layer, its compact copy kept.  Raises (nothing recorded). */
void ContentAdd(Mesh *mesh, PSUBData *T, PSUBDispLayer *l, UndoApplyFunc apply) {
  ContentRec *r = (ContentRec *)StdAlloc(sizeof *r);
  r->layer = l, r->mesh = mesh, r->state = T, r->flag = 1, r->opacity = l->opacity;
  PSUBDispLayerRetain(l);
  if (CKPT_BEGIN()) {
    ContentFree(r, 0);
    CkptPropagate();
    return;
  }
  if (!(r->copy = PSUBDispCreateCompactLayer(l)))
    CkptRecover(0x80000002u);
  AddPending(apply, r, ContentFree);
  CkptEnd();
}

void ClearApply(void *p, int32_t, void *) {
  ContentRec *r = (ContentRec *)p;
  PSUBDispLayer *l = r->layer;
  if (r->flag) {
    if (l->disp && l->count > 0)
      memset(l->disp, 0, sizeof(float[3]) * (size_t)l->count);
  } else if (r->copy) {
    PSUBDispRestoreCompactLayer(l, r->copy);
  }
  r->flag = !r->flag;
  MeshChangeEvent(r->mesh, PSUB_EV_LAYER | 0x20);
}

/*
** The apply toggle: the layer's vectors scaled by its opacity, the opacity
** then 1; undo gives back the vectors from the compact copy (so an opacity
** of 0 loses nothing) and the saved opacity.
*/
void ApplyApply(void *p, int32_t, void *) {
  ContentRec *r = (ContentRec *)p;
  PSUBData *T = r->state;
  PSUBDispLayer *l = r->layer;
  PSUBChannel *ch = T->geometry;
  int32_t current = At(T, T->currentLayer) == l && ch;
  if (r->flag) {
    double s = r->opacity;
    l->opacity = 1.0;
    if (current) {
      PSUBData *D = ch->state;
      for (uint32_t i = 0; i < ch->nodes.count; i++) {
        PSUBNode *x = PSUB_NODE(ch, i);
        if ((int32_t)x->index >= D->basePositionCount || !D->basePositions)
          continue;
        const float *B = D->basePositions[x->index];
        for (int c = 0; c < 3; c++)
          x->pos[c] = (float)(B[c] + ((double)x->pos[c] - B[c]) * s);
      }
      for (uint32_t i = 0; i < ch->nodes.count; i++)
        PSUBNodeBake(ch, PSUB_NODE(ch, i));
    } else if (l->disp && l->count > 0) {
      for (int32_t i = 0; i < l->count; i++)
        for (int c = 0; c < 3; c++)
          l->disp[i][c] = (float)(l->disp[i][c] * s);
    }
  } else {
    l->opacity = r->opacity;
    if (r->copy)
      PSUBDispRestoreCompactLayer(l, r->copy);
    if (current)
      LoadLayer(ch, l);
  }
  r->flag = !r->flag;
  MeshChangeEvent(r->mesh, PSUB_EV_LAYER | 0x20);
}

/* ---- Merge records ---- */

typedef struct MergeRec {
  PSUBDispLayer *layer;
  PSUBChannel *channel;
  PSUBDispCompactLayer *before, *after;
  Mesh *mesh;
  double opacity;
  int32_t flag;
} MergeRec;

void MergeApply(void *p, int32_t, void *) {
  MergeRec *r = (MergeRec *)p;
  PSUBDispLayer *l = r->layer;
  if (r->flag) {
    PSUBDispRestoreCompactLayer(l, r->after);
    l->opacity = 1.0;
  } else {
    PSUBDispRestoreCompactLayer(l, r->before);
    l->opacity = r->opacity;
  }
  r->flag = !r->flag;
  LoadLayer(r->channel, l);
  static const uint32_t kPsub[] = {POLYTYPE_CODE('P', 'S', 'U', 'B'), 0};
  MeshEnumeratePols(r->mesh, 0, kPsub, PSUBPolyUpdateDispFlag, r->channel, NULL, NULL);
  MeshChangeEvent(r->mesh, PSUB_EV_LAYER | 0x20);
}

void MergeFree(void *p, int32_t) {
  MergeRec *r = (MergeRec *)p;
  if (r->before)
    PSUBDispFreeCompactLayer(r->before);
  if (r->after)
    PSUBDispFreeCompactLayer(r->after);
  PSUBDispLayerRelease(r->layer);
  FreeHeap(r, sizeof *r);
}

/* Every node at the combination of all layers (64-bit sums). */
void Combine(PSUBData *T, PSUBChannel *ch) {
  PSUBData *D = ch->state;
  if (!(PSUB_FLAGS(D) & 0x10) || ch->map || T->layers.count == 0)
    return;
  uint32_t n = ch->nodes.count;
  int32_t cur = T->currentLayer;
  PSUBDispLayer *C = At(T, cur);
  double wc = C && C->enable ? C->opacity : 0.0;
  for (uint32_t i = 0; i < n; i++) {
    PSUBNode *x = PSUB_NODE(ch, i);
    if ((int32_t)x->index >= D->basePositionCount || !D->basePositions)
      continue;
    const float *B = D->basePositions[x->index];
    double s[3];
    for (int c = 0; c < 3; c++)
      s[c] = B[c] + wc * ((double)x->pos[c] - B[c]);
    for (uint32_t j = 0; j < T->layers.count; j++) {
      PSUBDispLayer *L = (PSUBDispLayer *)T->layers.elements[j];
      if ((int32_t)j == cur || !L || !L->disp || L->count != (int32_t)n || !L->enable)
        continue;
      float o[3];
      PSUBFrameToObject(ch, x, L->disp[x->index], o);
      for (int c = 0; c < 3; c++)
        s[c] += L->opacity * o[c];
    }
    for (int c = 0; c < 3; c++)
      x->pos[c] = (float)s[c];
  }
  for (uint32_t i = 0; i < n; i++)
    PSUBNodeBake(ch, PSUB_NODE(ch, i));
}

/* ---- Whole-mesh snapshot ---- */

typedef struct SnapRec {
  PSUBChannel *channel;
  int32_t *indices;
  float (*vectors)[3];
  int32_t count;
  uint32_t generation;
  uint32_t nodeCount;
} SnapRec;

void SnapLists(SnapRec *r) {
  if (r->count > 0) {
    FreeHeap(r->indices, sizeof(int32_t) * (size_t)r->count);
    FreeHeap(r->vectors, sizeof(float[3]) * (size_t)r->count);
  }
  r->indices = NULL, r->vectors = NULL, r->count = 0;
}

void SnapFree(void *p, int32_t) {
  SnapRec *r = (SnapRec *)p;
  SnapLists(r);
  FreeHeap(r, sizeof *r);
}

int32_t CountRecords(PSUBChannel *ch) {
  int32_t n = 0;
  for (uint32_t i = 0; i < ch->nodes.count; i++) {
    PSUBNode *x = PSUB_NODE(ch, i);
    if ((x->state & PSUBN_DISP) && x->owner)
      n++;
  }
  return n;
}

/* The channel's node records as lists of list indices and vectors.  Raises 0x80000002. */
void SnapTake(PSUBChannel *ch, SnapRec *r) {
  int32_t editing = (PSUB_FLAGS(ch->state) & 0x40) != 0;
  const volatile int32_t n = CountRecords(ch);
  r->count = 0;
  if (n > 0) {
    if (CKPT_BEGIN()) {
      CkptPropagate();
      return;
    }
    int32_t *ix = (int32_t *)StdAlloc(sizeof(int32_t) * (size_t)n);
    CkptArm2PS(0, StdFreeArm, ix, sizeof(int32_t) * (size_t)n);
    r->vectors = (float(*)[3])StdAlloc(sizeof(float[3]) * (size_t)n);
    r->indices = ix;
    CkptEnd();
  }
  r->count = n;
  int32_t k = 0;
  for (uint32_t i = 0; i < ch->nodes.count && k < n; i++) {
    PSUBNode *x = PSUB_NODE(ch, i);
    if (!((x->state & PSUBN_DISP) && x->owner))
      continue;
    r->indices[k] = (int32_t)i;
    /* The record of the expected kind gives its vector; another kind gives zero. */
    const float *v = NULL;
    if (!editing == !(x->state & PSUBN_EDIT))
      v = ((PSUBDispRec *)x->owner)->disp;
    if (v)
      memcpy(r->vectors[k], v, sizeof r->vectors[k]);
    k++;
  }
  r->generation = ch->generation;
  r->nodeCount = ch->nodes.count;
}

/*
** The snapshot toggle: swaps the listed records with the channel's, so
** undo and redo alternate between the two states.  A channel rebuilt or
** relevelled since the snapshot was taken is left alone (logged on "psub").
*/
void SnapApply(void *p, int32_t, void *) {
  SnapRec *r = (SnapRec *)p;
  PSUBChannel *ch = r->channel;
  PSUBData *D = ch->state;
  if (!(D->flags & 0x10) || (PSUB_FLAGS(D) & 0x40))
    return;
  if (ch->generation != r->generation || ch->nodes.count != r->nodeCount) {
    if (DBtest("psub"))
      DBSprintf_SkipDBtest("psub", "** snapshot of another build skipped\n");
    return;
  }
  PSUBDataOf(D->mesh);
  SnapRec now;
  memset(&now, 0, sizeof now);
  SnapTake(ch, &now);
  int32_t k = 0;
  for (uint32_t i = 0; i < ch->nodes.count; i++) {
    PSUBNode *x = PSUB_NODE(ch, i);
    if (k < r->count && r->indices[k] == (int32_t)i) {
      if (x->state & PSUBN_EDIT)
        PSUBNodeEditToDisp(x);
      if (PSUBDispRec *d = PSUBNodeDispRec(x, 1))
        memcpy(d->disp, r->vectors[k], sizeof d->disp);
      k++;
    } else if (x->state & PSUBN_DISP) {
      PSUBNodeDropRec(x);
    }
  }
  Redisplace(ch);
  SnapLists(r);
  r->indices = now.indices, r->vectors = now.vectors, r->count = now.count;
  MeshChangeEvent(D->mesh, 0x20);
}

} // namespace

/* ---- Layer lifetime ---- */

/* PSUBDispLayerRetain: takes a layer; adds one reference. */
void PSUBDispLayerRetain(PSUBDispLayer *layer) {
  if (layer)
    layer->refs++;
}

/* PSUBDispLayerRelease: takes a layer; drops one reference, freeing the layer (array, name, record) with the last. */
void PSUBDispLayerRelease(PSUBDispLayer *layer) {
  if (!layer)
    return;
  if (layer->refs > 0) {
    layer->refs--;
    return;
  }
  if (layer->name)
    StringFree(layer->name);
  if (layer->disp && layer->count > 0)
    FreeHeap(layer->disp, sizeof(float[3]) * (size_t)layer->count);
  FreeHeap(layer, sizeof *layer);
}

/* PSUBDispAppendCopy: takes a state and a layer; a copy of the layer appended to the state's list (undoable).  Raises. */
void PSUBDispAppendCopy(PSUBData *state, const PSUBDispLayer *layer) {
  if (!state || !layer)
    return;
  PSUBDispLayer *l = LayerNew(layer->name);
  if (CKPT_BEGIN()) {
    PSUBDispLayerRelease(l);
    CkptPropagate();
    return;
  }
  LayerCopy(l, layer);
  CkptEnd();
  Append(state, l, 0);
}

/* ---- Exports ---- */

/*
** PSUBDispGetUniqueName: takes a mesh and a dynamic string; the string
** gets "<default layer name> N" for N layers, or the first of
** "<base> N (k)", k = 1 to 1024, that no layer uses.  0, or 0x80000000
** when every candidate is taken or the mesh is null.  Raises as
** PSUBGeometry and 0x80000002.
*/
int32_t PSUBDispGetUniqueName(Mesh *mesh, DString *name) {
  if (!mesh || !name)
    return KXe_FAILED;
  PSUBData *T = OwnerOf(mesh);
  const char *base = MeshDefaultMultiresoLayer();
  base = base ? base : "";
  int32_t n = (int32_t)T->layers.count;
  char text[512];
  snprintf(text, sizeof text, "%s %d", base, n);
  DStringSet(name, text);
  if (!Named(T, text))
    return 0;
  for (int32_t k = 1; k <= 1024; k++) {
    snprintf(text, sizeof text, "%s %d (%d)", base, n, k);
    DStringSet(name, text);
    if (!Named(T, text))
      return 0;
  }
  return KXe_FAILED;
}

/*
** PSUBDispNewLayer: takes a mesh, a name and an optional index out; adds
** a layer of that name as the current one (undoable).  With the mesh's
** own state multiresolution, a snapshot of the node records is recorded
** and the records dropped, so the new layer starts without detail.  0
** with the new current index stored; 0x80000000 when a layer of the name
** exists (its index stored) or the undo records cannot be made.  Raises
** as PSUBGeometry.
*/
int32_t PSUBDispNewLayer(Mesh *mesh, const char *name, int32_t *index) {
  PSUBData *T = OwnerOf(mesh);
  if (PSUBDispLayer *l = Named(T, name)) {
    if (index)
      *index = IndexOf(T, l);
    return KXe_FAILED;
  }
  if (CKPT_BEGIN())
    return KXe_FAILED;
  Append(T, LayerNew(name), 1);
  ClearLive(mesh);
  CkptEnd();
  if (index)
    *index = T->currentLayer;
  return 0;
}

/*
** PSUBDispDuplicateLayer: takes a mesh, a layer index and an optional index
** out; appends a copy of the layer under a unique name (undoable), the
** live displacements first saved into a source without an array.  0 with
** the copy's index stored; 0x80000000 for an index outside the list or
** when no unique name is left; the failure code of a failed step.
*/
/* The copy of the layer at the index under a new unique name (left in name),
** with its owner.  1, or 0 with the failure code of the failed step. */
static int32_t CopyLayerAt(Mesh *mesh, int32_t index, DString *name, PSUBData **owner, PSUBDispLayer **copy,
                           int32_t *code) {
  if (CKPT_BEGIN()) {
    *code = CkptLatchCode();
    return 0;
  }
  PSUBData *T = OwnerOf(mesh);
  PSUBDispLayer *src = At(T, index);
  if (!src)
    CkptRecover(KXe_FAILED);
  if (PSUBDispGetUniqueName(mesh, name))
    CkptRecover(KXe_FAILED);
  if (!src->disp)
    SaveLive(T, src);
  PSUBDispLayer *l = LayerNew(DStringString(name));
  CkptArm1(0, LayerReleaseArm, l);
  LayerCopy(l, src);
  CkptEnd();
  *owner = T;
  *copy = l;
  return 1;
}

int32_t PSUBDispDuplicateLayer(Mesh *mesh, int32_t index, int32_t *out) {
  DString name;
  DStringInit(&name);
  PSUBData *T = NULL;
  PSUBDispLayer *l = NULL;
  int32_t code = 0;
  if (!CopyLayerAt(mesh, index, &name, &T, &l, &code)) {
    DStringFree(&name);
    return code;
  }
  if (CKPT_BEGIN()) {
    DStringFree(&name);
    return CkptLatchCode();
  }
  int32_t i = Append(T, l, 0);
  CkptEnd();
  DStringFree(&name);
  if (out)
    *out = i;
  return 0;
}

/*
** PSUBDispLayerSetName / PSUBDispLayerSetOpacity / PSUBDispLayerSetEnable:
** take a mesh, a layer and the new value; undoable.  0; 0x80000000 for a
** name in use (or a null layer) or when the undo record cannot be made.
** An opacity equal to the layer's records nothing.
*/
int32_t PSUBDispLayerSetName(Mesh *mesh, PSUBDispLayer *layer, const char *name) {
  if (!layer || !name)
    return KXe_FAILED;
  if (CKPT_BEGIN())
    return KXe_FAILED;
  PSUBDispLayer *used = Named(OwnerOf(mesh), name);
  CkptEnd();
  if (used)
    return KXe_FAILED;
  return SetProp(mesh, layer, 0, name, 0, 0);
}

int32_t PSUBDispLayerSetOpacity(Mesh *mesh, PSUBDispLayer *layer, double opacity) {
  if (!layer)
    return KXe_FAILED;
  if (layer->opacity == opacity)
    return 0;
  return SetProp(mesh, layer, 1, NULL, opacity, 0);
}

int32_t PSUBDispLayerSetEnable(Mesh *mesh, PSUBDispLayer *layer, int32_t enable) {
  if (!layer)
    return KXe_FAILED;
  return SetProp(mesh, layer, 2, NULL, 0, enable);
}

/*
** PSUBDispInstallLayers: takes a mesh, count layers and an index; the
** list's references to its layers are dropped (undo records may still hold
** them) and the given layers become the list, owned by the state; the
** current index is 0 for a negative index, else the smaller of it and
** count - 1.  Not undoable; announces nothing.  0.  Raises as PSUBGeometry
** and 0x80000002 (the list then empty).
*/
int32_t PSUBDispInstallLayers(Mesh *mesh, PSUBDispLayer **layers, int32_t count, int32_t index) {
  PSUBData *T = OwnerOf(mesh);
  OrdFreeAll(&T->layers, (OrdFreeFunc)PSUBDispLayerRelease);
  OrdInit(&T->layers);
  T->currentLayer = 0;
  for (int32_t i = 0; i < count; i++)
    OrdAppend(&T->layers, layers[i]);
  if (index < 0)
    T->currentLayer = 0;
  else if (count == 0)
    T->currentLayer = index;
  else
    T->currentLayer = (uint32_t)index < (uint32_t)(count - 1) ? index : count - 1;
  return 0;
}

/*
** PSUBDispCreateCompactLayer: takes a layer; a copy of its non-zero
** vectors (a NaN counts as non-zero) with their indices, or null on
** failure.  PSUBDispRestoreCompactLayer: the layer's array sized to the
** copy's count, zeroed and the entries written; 0 (0x80000000 when the
** array cannot be sized, the layer unchanged).  PSUBDispFreeCompactLayer:
** releases the copy.
*/
PSUBDispCompactLayer *PSUBDispCreateCompactLayer(PSUBDispLayer *layer) {
  if (!layer)
    return NULL;
  PSUBDispCompactLayer *volatile made = NULL;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    if (made)
      PSUBDispFreeCompactLayer(made);
    return NULL;
  }
  int32_t n = 0;
  const int32_t count = layer->disp ? layer->count : 0;
  for (int32_t i = 0; i < count; i++) {
    const float *v = layer->disp[i];
    if (!(v[0] == 0.0f && v[1] == 0.0f && v[2] == 0.0f))
      n++;
  }
  PSUBDispCompactLayer *c = (PSUBDispCompactLayer *)StdAlloc(sizeof *c);
  made = c;
  c->count = layer->count;
  if (n > 0) {
    c->entries = (PSUBDispCompactEntry *)StdAlloc(sizeof(PSUBDispCompactEntry) * (size_t)n);
    c->stored = n;
    int32_t k = 0;
    for (int32_t i = 0; i < count; i++) {
      const float *v = layer->disp[i];
      if (v[0] == 0.0f && v[1] == 0.0f && v[2] == 0.0f)
        continue;
      c->entries[k].index = i;
      memcpy(c->entries[k].v, v, sizeof c->entries[k].v);
      k++;
    }
  }
  CkptEnd();
  return c;
}

int32_t PSUBDispRestoreCompactLayer(PSUBDispLayer *layer, PSUBDispCompactLayer *copy) {
  if (!layer || !copy)
    return 0;
  if (CKPT_BEGIN())
    return KXe_FAILED;
  if (!layer->disp || layer->count != copy->count)
    PSUBDispLayerResize(layer, copy->count);
  CkptEnd();
  if (layer->disp && layer->count > 0)
    memset(layer->disp, 0, sizeof(float[3]) * (size_t)layer->count);
  for (int32_t k = 0; k < copy->stored; k++) {
    int32_t i = copy->entries[k].index;
    if (i >= 0 && i < layer->count)
      memcpy(layer->disp[i], copy->entries[k].v, sizeof layer->disp[i]);
  }
  return 0;
}

void PSUBDispFreeCompactLayer(PSUBDispCompactLayer *copy) {
  if (!copy)
    return;
  if (copy->entries && copy->stored > 0)
    FreeHeap(copy->entries, sizeof(PSUBDispCompactEntry) * (size_t)copy->stored);
  FreeHeap(copy, sizeof *copy);
}

/*
** PSUBDispSaveToLayer: takes a mesh and an index; the live displacements
** become the layer's vectors.  0; 0x80000000 for an index outside the list
** or a failed save.
*/
int32_t PSUBDispSaveToLayer(Mesh *mesh, int32_t index) {
  if (CKPT_BEGIN())
    return CkptLatchCode();
  PSUBData *T = OwnerOf(mesh);
  PSUBDispLayer *l = Listed(T, index, KXe_FAILED);
  PSUBDispSave(PSUBGeometry(mesh), l);
  CkptEnd();
  return 0;
}

/*
** PSUBDispLoadFromLayer: takes a mesh and an index; the live
** displacements are saved into the current layer (when it is another),
** the layer's vectors become the live ones and it becomes current.  Not
** undoable; announces nothing.  0; 0x80000017 for an index outside the
** list; the failure code of a failed step.
*/
int32_t PSUBDispLoadFromLayer(Mesh *mesh, int32_t index) {
  if (CKPT_BEGIN())
    return CkptLatchCode();
  PSUBData *T = OwnerOf(mesh);
  PSUBDispLayer *l = Listed(T, index, (KxResult)0x80000017u);
  PSUBChannel *ch = PSUBGeometry(mesh);
  if (T->currentLayer != index)
    if (PSUBDispLayer *c = Current(T))
      PSUBDispSave(ch, c);
  LoadLayer(ch, l);
  T->currentLayer = index;
  CkptEnd();
  return 0;
}

/*
** PSUBDispRemoveLayer: takes a mesh and an index; removes the layer
** (undoable).  The current index follows: removing the current layer makes
** the next (or the last) current and loads it; removing one below it
** lowers the index by one.  0; 0x80000000 for an index outside the list,
** the only layer or a failed undo record.
*/
int32_t PSUBDispRemoveLayer(Mesh *mesh, int32_t index) {
  if (CKPT_BEGIN())
    return CkptLatchCode();
  PSUBData *T = OwnerOf(mesh);
  PSUBDispLayer *l = At(T, index);
  if (!l || T->layers.count < 2)
    CkptRecover(KXe_FAILED);
  if (l->count == 0)
    SaveLive(T, l);
  Remove(T, l);
  CkptEnd();
  return 0;
}

/*
** PSUBDispClearLayer: takes a mesh and an index; the current layer's live
** displacements are cleared (a whole-mesh snapshot undoes it), another
** layer's vectors zeroed (undoable).  0; 0x80000000 for an index outside
** the list or a failed undo record.
*/
int32_t PSUBDispClearLayer(Mesh *mesh, int32_t index) {
  if (CKPT_BEGIN())
    return KXe_FAILED;
  PSUBData *T = OwnerOf(mesh);
  PSUBDispLayer *l = Listed(T, index, KXe_FAILED);
  if (index == T->currentLayer) {
    ClearLive(mesh);
  } else {
    if (!l->disp)
      SaveLive(T, l);
    ContentAdd(mesh, T, l, ClearApply);
  }
  CkptEnd();
  return 0;
}

/*
** PSUBDispApplyLayer: takes a mesh and an index; bakes the layer's opacity
** into its vectors (the live displacements for the current layer) and sets
** it to 1 (undoable; an opacity of 1 records nothing).  0; 0x80000000 for
** an index outside the list or a failed undo record.
*/
int32_t PSUBDispApplyLayer(Mesh *mesh, int32_t index) {
  if (CKPT_BEGIN())
    return KXe_FAILED;
  PSUBData *T = OwnerOf(mesh);
  PSUBDispLayer *l = Listed(T, index, KXe_FAILED);
  if (l->opacity == 1.0) {
    CkptEnd();
    return 0;
  }
  if (index == T->currentLayer || !l->disp)
    SaveLive(T, l);
  ContentAdd(mesh, T, l, ApplyApply);
  CkptEnd();
  return 0;
}

/*
** PSUBDispMergeLayers: takes a mesh; every node takes the combination of
** all layers, which becomes the current layer's content at opacity 1;
** every other layer is removed and the merged layer becomes index 0, all
** undoable.  0; 0x80000000 on failure or when the current index lies
** outside the list (nothing changed).
*/
int32_t PSUBDispMergeLayers(Mesh *mesh) {
  Mesh *volatile batched = NULL;
  MergeRec *volatile merge = NULL;
  if (CKPT_BEGIN()) {
    if (merge)
      MergeFree(merge, 0);
    if (batched)
      MeshBatchEnd(batched);
    return KXe_FAILED;
  }
  PSUBData *T = OwnerOf(mesh);
  PSUBDispLayer *l = Current(T);
  if (!l)
    CkptRecover(KXe_FAILED);
  PSUBChannel *ch = PSUBGeometry(mesh);
  MergeRec *r = (MergeRec *)StdAlloc(sizeof *r);
  r->layer = l, r->channel = ch, r->mesh = mesh, r->opacity = l->opacity;
  PSUBDispLayerRetain(l);
  merge = r;
  PSUBDispSave(ch, l);
  if (!(r->before = PSUBDispCreateCompactLayer(l)))
    CkptRecover(0x80000002u);
  Combine(T, ch);
  PSUBDispSave(ch, l);
  if (!(r->after = PSUBDispCreateCompactLayer(l)))
    CkptRecover(0x80000002u);
  r->flag = 1;
  if (DBtest("MRLayer"))
    DBSprintf_SkipDBtest("MRLayer", "** merge layer (%d) new (%d) old (%d)\n", T->currentLayer,
                         r->after->stored, r->before->stored);
  PSUBChannelUpdate(ch, 0x20);
  MeshBatchBegin(mesh);
  batched = mesh;
  AddPending(MergeApply, r, MergeFree);
  merge = NULL;
  /* Removing a layer below the current one lowers the current index, so it ends at 0. */
  for (int32_t i = (int32_t)T->layers.count - 1; i >= 0; i--)
    if (i != T->currentLayer)
      Remove(T, At(T, i));
  if (T->currentLayer != 0)
    UndoableSetInt(&T->currentLayer, 0);
  if (DBtest("MRLayer"))
    DBSprintf_SkipDBtest("MRLayer", "** after merge curLayer = %d\n", T->currentLayer);
  batched = NULL;
  MeshBatchEnd(mesh);
  CkptEnd();
  return 0;
}

/*
** PSUBMeshAddUndoAction: takes a mesh; records the geometry channel's node
** records as a done action (only in an open, recording undo block).  Its
** toggle swaps the recorded records with the channel's.  Raises as
** PSUBGeometry and 0x80000002.
*/
void PSUBMeshAddUndoAction(Mesh *mesh) {
  if ((UndoSysState() & UNDO_STATE_RECMASK) != UNDO_STATE_COMPLETE)
    return;
  PSUBChannel *ch = PSUBGeometry(mesh);
  SnapRec *r = (SnapRec *)StdAlloc(sizeof *r);
  r->channel = ch;
  if (CKPT_BEGIN()) {
    SnapFree(r, 0);
    CkptPropagate();
    return;
  }
  SnapTake(ch, r);
  UndoAddComplete(0, SnapApply, r, SnapFree);
  CkptEnd();
}
