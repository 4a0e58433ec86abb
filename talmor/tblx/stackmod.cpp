/*
** The shader-stack modifiers: "$env", "$light", "$render", "$renderSPG" and
** "$scene" collect, in tree order, the "filter" objects of the layers under
** their item's shader root into the item's stack channel; "$meshBin"
** collects the group layers' "binFilter" objects into the render item's
** `binStack`.
**
** An instance keeps the items it visited, in order, with the attribute of
** each one's input (-1 for a folder, which adds none).  It stays valid while
** the same walk, done again, visits the same items in the same order; a
** change of a layer's channel values keeps it, a move of a layer drops it.
** Render output layers enter the render and scene items' stacks, where
** their evaluators record the output masks; a light's or an environment's
** stack holds none.
*/
#include <string.h>

#include <brevik/cache.h>
#include <brevik/exotype.h>
#include <brevik/ckpt.h>
#include <brevik/heap.h>
#include <brevik/ord.h>

#include "talmor/eval.h"
#include "talmor/item.h"
#include "talmor/shade.h"
#include "talmor/tblx.h"

#include "tblx/tblxint.h"

namespace {

enum { KIND_LIGHT = 5, KIND_RENDER = 9, KIND_ENV = 10, KIND_SCENE = 48 };
enum { LIGHT_STACK = 40, ENV_STACK = 0, SCENE_STACK = 12 };

typedef struct StackMod {
  CineItem *root;
  Ord items;        /* visited items in order */
  Ord attributes;   /* per item: its input's attribute, -1 for a folder */
  int32_t kind;     /* 5, 10, 9 or 48; 0 for an item of no handled kind */
  int32_t output;   /* the output channel, -1 when none */
  int32_t spg;      /* 1 when the output is `spgStack` */
  int32_t bins;     /* 1 for "$meshBin" */
  uint32_t before;  /* the list length before the nodes folder's entries */
} StackMod;

/* One pass of the walk: it builds (eval set or null with check off) or
** compares with an instance's list (check on). */
typedef struct Walk {
  StackMod *m;
  CineModEvalObj *eval;
  int32_t check;
  uint32_t cursor;
  int32_t mismatch;
} Walk;

void FreeStackMod(StackMod *m) {
  OrdFree(&m->items);
  OrdFree(&m->attributes);
  FreeHeap(m, sizeof *m);
}
void FreeStackModArm(void *m) { FreeStackMod((StackMod *)m); }

/* Appends item (with channel as input, -1 for none) or compares it with the
** entry at the cursor. */
void Visit(Walk *w, CineItem *item, int32_t channel) {
  if (w->check) {
    if (w->cursor >= w->m->items.count || OrdAt(&w->m->items, w->cursor) != item)
      w->mismatch = 1;
    w->cursor++;
    return;
  }
  int32_t attribute = -1;
  if (channel >= 0 && w->eval) {
    attribute = CineEval2AddChannel(w->eval, item, channel, CINE_MODCHAN_INPUT);
    if (attribute < 0)
      CkptRecover(KXe_FAILED);
  }
  OrdAppend(&w->m->items, item);
  OrdAppend(&w->m->attributes, (void *)(intptr_t)attribute);
}

int32_t IsLayer(CineItem *item) { return item && CineItemTestType(item, 12); }

/* The type code of "renderOutput" and the stack value type, looked up
** when the modifiers are defined. */
int32_t gOutputType;
ExoType *gValueType;

/* A render output layer. */
int32_t IsRenderOutput(CineItem *item) { return gOutputType > 0 && CineItemTestType(item, gOutputType); }

/* A render output layer in the walk of a light's or an environment's shader, which holds none. */
int32_t SkippedOutput(const Walk *w, CineItem *item) {
  return (w->m->kind == KIND_LIGHT || w->m->kind == KIND_ENV) && IsRenderOutput(item);
}

void WalkItem(Walk *w, CineItem *item);

/* One sub-item of a walked item. */
void WalkSub(Walk *w, CineItem *sub) {
  if (!IsLayer(sub) || SkippedOutput(w, sub) || w->mismatch)
    return;
  if (w->m->bins) {
    if (TLayerIsFolder(sub)) {
      Visit(w, sub, -1);
      WalkItem(w, sub);
    } else if (TLayerIsGroup(sub)) {
      Visit(w, sub, TGROUP_CHAN_BINFILTER);
    }
    return;
  }
  if (TLayerIsFolder(sub)) {
    Visit(w, sub, -1);
    WalkItem(w, sub);
    return;
  }
  if (w->m->spg) {
    if (!TLayerIsSPG(sub))
      return;
    if (TLayerIsGroup(sub)) {
      Visit(w, sub, TGROUP_CHAN_SPGFILTER);
      return;
    }
  }
  CineItem *mask = TLayerMaskLayer(sub);
  if (mask)
    Visit(w, mask, TLAYER_CHAN_FILTER);
  Visit(w, sub, TLAYER_CHAN_FILTER);
}

void WalkItem(Walk *w, CineItem *item) {
  Cinema *scene = CineItemContext(item);
  const int32_t count = CineSubItemCount(scene, item);
  for (int32_t i = 0; i < count && !w->mismatch; i++)
    WalkSub(w, CineSubItemByIndex(scene, item, i));
}

/* An override layer of a light or an environment: render outputs are not
** part of the stack, a group reference stands for its source. */
int32_t VisitOverride(CineItem *layer, void *context) {
  Walk *w = (Walk *)context;
  if (IsRenderOutput(layer))
    return 1;
  if (TLayerIsGroupRef(layer) && CineItemSource(layer))
    layer = CineItemSource(layer);
  WalkSub(w, layer);
  return !w->mismatch;
}

/* The whole walk of an instance with a root: the tree, the override layers
** of a light or an environment, then the nodes folder's layers, each of
** which stands in the list as the root. */
void WalkAll(Walk *w) {
  StackMod *m = w->m;
  WalkItem(w, m->root);
  if (m->kind == KIND_LIGHT || m->kind == KIND_ENV)
    LocalShaderEnumOverrideLayers(m->root, VisitOverride, w);
  if (!w->check)
    m->before = m->items.count;
  CineItem *nodes = ShaderGetNodesFolder(CineItemContext(m->root));
  if (!nodes || w->mismatch)
    return;
  Cinema *scene = CineItemContext(nodes);
  const int32_t count = CineSubItemCount(scene, nodes);
  for (int32_t i = 0; i < count && !w->mismatch; i++) {
    CineItem *sub = CineSubItemByIndex(scene, nodes, i);
    if (!IsLayer(sub))
      continue;
    if (w->check) {
      Visit(w, m->root, -1);
      continue;
    }
    if (CineEval2AddChannel(w->eval, sub, TLAYER_CHAN_FILTER, CINE_MODCHAN_INPUT) < 0)
      CkptRecover(KXe_FAILED);
    OrdAppend(&m->items, m->root);
    OrdAppend(&m->attributes, (void *)(intptr_t)-2);
  }
}

/* Raises. */
StackMod *NewStackMod(void) {
  StackMod *m = (StackMod *)StdAlloc(sizeof *m);
  memset(m, 0, sizeof *m);
  OrdInit(&m->items);
  OrdInit(&m->attributes);
  m->output = -1;
  return m;
}

int32_t SM_Test(void *data, CineItem *item) {
  (void)data, (void)item;
  return 1;
}

void *SM_Alloc(void *data, CineModEvalObj *eval, CineItem *item, XObject itemObject) {
  (void)itemObject;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL); /* the item gets no instance */
    return NULL;
  }
  StackMod *m = NewStackMod();
  CkptArm1(0, FreeStackModArm, m);
  if (CineItemTestType(item, KIND_LIGHT)) {
    m->kind = KIND_LIGHT, m->output = LIGHT_STACK, m->root = ItemGetLocalShader(item);
  } else if (CineItemTestType(item, KIND_ENV)) {
    m->kind = KIND_ENV, m->output = ENV_STACK, m->root = ItemGetLocalShader(item);
  } else if (CineItemTestType(item, KIND_RENDER)) {
    m->kind = KIND_RENDER, m->root = item;
    m->spg = data && !strcmp((const char *)data, "spg");
    m->output = m->spg ? RENDER_SPGSTACK : RENDER_SHADESTACK;
  } else if (CineItemTestType(item, KIND_SCENE)) {
    m->kind = KIND_SCENE, m->output = SCENE_STACK, m->root = item;
  } else {
    CkptEnd();
    return m;
  }
  if (CineEval2AddChannel(eval, item, m->output, 3) < 0)
    CkptRecover(KXe_FAILED);
  if (m->root) {
    Walk w = {m, eval, 0, 0, 0};
    WalkAll(&w);
  }
  CkptEnd();
  return m;
}

void *MB_Alloc(void *data, CineModEvalObj *eval, CineItem *item, XObject itemObject) {
  (void)data, (void)itemObject;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  StackMod *m = NewStackMod();
  CkptArm1(0, FreeStackModArm, m);
  m->kind = KIND_RENDER, m->root = item, m->bins = 1;
  m->output = RENDER_BINSTACK;
  if (CineEval2AddChannel(eval, item, m->output, 3) < 0)
    CkptRecover(KXe_FAILED);
  Walk w = {m, eval, 0, 0, 0};
  WalkItem(&w, item);
  m->before = m->items.count;
  CkptEnd();
  return m;
}

void SM_Evaluate(void *data, void *instance, CineModAttrs *attrs, void *node) {
  (void)data, (void)node;
  StackMod *m = (StackMod *)instance;
  if (!m || m->output < 0)
    return;
  /* The stack flows through: read first, which gives the value its
  ** storage, then written. */
  void *input = CineEval2AttrReadVal(attrs, 0);
  void *value = CineEval2AttrWriteVal(attrs, 0);
  EvalStack *stack = value ? EvalStackExoExtract(value) : NULL;
  if (!stack)
    return;
  /* A channel without a default maker (the light's) holds an untyped
  ** stack, which takes no filter; a typed one keeps its type. */
  EvalStackSetType(stack, "shaderStack");
  /* The written value outlives the run: it restarts from the input's
  ** chain (or empty when that is not of the type), so that a kept instance
  ** run again does not pile its filters onto those of the last run. */
  ExoType *type = gValueType;
  if (!type || !type->method)
    return;
  if (!input || type->method(type, value, EXO_M_COPY, input) <= 0)
    type->method(type, value, EXO_M_CLEAR, NULL);
  /* The nodes folder's filters are inputs only: they make the stack depend
  ** on them without entering it. */
  for (uint32_t i = 0; i < m->before; i++) {
    const int32_t attribute = (int32_t)(intptr_t)OrdAt(&m->attributes, i);
    if (attribute < 0)
      continue;
    XObject *filter = (XObject *)CineEval2AttrReadVal(attrs, attribute);
    if (filter && *filter)
      EvalStackAddFilter(stack, XObjectAddRef(*filter));
  }
}

int32_t SM_StillValid(void *data, void *instance, CineItem *item, void *node) {
  (void)data, (void)item, (void)node;
  StackMod *m = (StackMod *)instance;
  if (!m)
    return 0; /* its making failed: try again */
  if (!m->root)
    return 1;
  Walk w = {m, NULL, 1, 0, 0};
  if (m->bins)
    WalkItem(&w, m->root);
  else
    WalkAll(&w);
  return !w.mismatch && w.cursor == m->items.count;
}

void SM_Free(void *data, void *instance) {
  (void)data;
  if (instance)
    FreeStackMod((StackMod *)instance);
}

const CineMod2Callbacks gStackCallbacks = {SM_Test, SM_Alloc, SM_Evaluate, SM_StillValid,
                                           SM_Free, NULL,     NULL,        NULL,
                                           NULL,    NULL,     NULL,        NULL};
const CineMod2Callbacks gBinCallbacks = {SM_Test, MB_Alloc, SM_Evaluate, SM_StillValid,
                                         SM_Free, NULL,     NULL,        NULL,
                                         NULL,    NULL,     NULL,        NULL};

}  // namespace

/* Tblx_DefineStackModifiers: see tblxint.h. */
void Tblx_DefineStackModifiers(void) {
  static char spg[] = "spg";
  gOutputType = CineLookupType("renderOutput");
  gValueType = ExoTypeLookup(0, "evalstack");
  CineMod2Define("$env", "environment", "parent shadeLoc localShader", &gStackCallbacks, NULL, 0);
  CineMod2Define("$light", "light", "parent shadeLoc localShader", &gStackCallbacks, NULL, 0);
  CineMod2Define("$render", "polyRender", "parent shadeLoc", &gStackCallbacks, NULL, 0);
  CineMod2Define("$renderSPG", "polyRender", "parent shadeLoc", &gStackCallbacks, spg, 0);
  CineMod2Define("$scene", "scene", "parent shadeLoc", &gStackCallbacks, NULL, 0);
  CineMod2Define("$meshBin", "polyRender", "parent", &gBinCallbacks, NULL, 0);
}
