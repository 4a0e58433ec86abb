/*
** The group modifiers "$shaderGroup", "$shaderSPG" and "$shaderBin": they
** build a group's evaluator from its members' evaluators into the group's
** "filter", "spgFilter" or "binFilter" channel.
**
** An instance records the items the group's object depends on (the group,
** its first "shadeLoc" link, its parent group, its members and the layers
** a local-shader root applies to); the instance stays valid while the
** same list, rebuilt, has the same items in the same order.
*/
#include <string.h>

#include <brevik/heap.h>
#include <brevik/hygraph.h>

#include "shade/shadeint.h"

typedef struct SGroupMod {
  CineItem *group;
  CineItem *parent; /* the parent when it is a group, else null */
  Ord deps;
  int32_t channel;  /* 6, 13 or 14 */
  int32_t output;   /* the output channel's attribute */
} SGroupMod;

static void FreeGroupMod(SGroupMod *m) {
  OrdFree(&m->deps);
  FreeHeap(m, sizeof *m);
}
static void FreeGroupModArm(void *m) { FreeGroupMod((SGroupMod *)m); }

static void AddInput(CineModEvalObj *eval, CineItem *item, int32_t channel) {
  if (eval)
    CineEval2AddChannel(eval, item, channel, CINE_MODCHAN_INPUT);
}

static void AddMember(SGroupMod *m, CineModEvalObj *eval, CineItem *sub) {
  CineItem *mask = TLayerMaskLayer(sub);
  if (mask) {
    AddInput(eval, mask, TLAYER_CHAN_FILTER);
    OrdAppend(&m->deps, mask);
    if (gShade.log)
      LogMessage(gShade.log, 1, "  -> SMod_Group_AddLayerInput() add mask item  = %s\n",
                 CineItemUniqueName(sub));
  }
  int32_t channel = m->channel == 14 && TLayerIsGroup(sub) ? TGROUP_CHAN_SPGFILTER : TLAYER_CHAN_FILTER;
  AddInput(eval, sub, channel);
  OrdAppend(&m->deps, sub);
}

/*
** SMod_Group_AddLayerInput: gathers the group's inputs into eval (null:
** only the dependency list is rebuilt) and appends its dependencies to
** the instance's list.  Raises on a failed append.
*/
static void SMod_Group_AddLayerInput(SGroupMod *m, CineModEvalObj *eval, CineItem *group) {
  OrdAppend(&m->deps, group);
  HyGraph *graph = Shade_LocGraph(group);
  OrdAppend(&m->deps, graph && HyGraphFwdCount(graph, group) > 0 ? (void *)HyGraphFwdByIndex(graph, group, 0)
                                                                   : NULL);
  CineItem *parent = CineItemParent(group);
  m->parent = TLayerIsGroup(parent) ? parent : NULL;
  if (m->parent)
    AddInput(eval, m->parent, TGROUP_CHAN_SUBMASK);
  OrdAppend(&m->deps, m->parent);
  Cinema *scene = CineItemContext(group);
  CineItem *g = group;
  if (CineSubItemCount(scene, g) == 0 && CineItemSource(g))
    g = CineItemSource(g);
  int32_t count = CineSubItemCount(scene, g);
  if (gShade.log)
    LogMessage(gShade.log, 1, "  -> SMod_Group_AddLayerInput() sub item count = %d\n", count);
  for (int32_t i = 0; i < count; i++) {
    CineItem *sub = CineSubItemByIndex(scene, g, i);
    if (!Shade_IsLayer(sub))
      continue;
    if (m->channel == TLAYER_CHAN_FILTER || (m->channel == TGROUP_CHAN_SPGFILTER &&
                                             (TLayerIsGroup(sub) || TLayerIsSPG(sub)))) {
      AddMember(m, eval, sub);
    } else if (m->channel == TGROUP_CHAN_BINFILTER && TLayerIsGroup(sub)) {
      AddInput(eval, sub, TGROUP_CHAN_BINFILTER);
      OrdAppend(&m->deps, sub);
    }
  }
  if (ItemIsLocalShader(g)) {
    LocalShaderAddContext c = {&m->deps, eval, m->channel};
    LocalShaderWalk(scene, g, LocalShader_AddChannel, &c);
  }
}

static int32_t GM_Test(void *data, CineItem *item) {
  (void)data;
  return TLayerIsGroup(item);
}

/* The instance of a group, null when a channel cannot be added.  Raises. */
static SGroupMod *AllocGroupMod(CineModEvalObj *eval, CineItem *group, int32_t channel) {
  SGroupMod *m = (SGroupMod *)StdAlloc(sizeof *m);
  CkptArm1(0, FreeGroupModArm, m);
  m->group = group;
  m->channel = channel;
  m->output = -1;
  int32_t last = channel == TGROUP_CHAN_BINFILTER ? TGROUP_CHAN_BINFILTER : TGROUP_CHAN_SPGFILTER;
  for (int32_t c = 0; c <= last; c++) {
    if (!CineChannelPackage(group, c))
      continue;
    if (c == channel) {
      m->output = CineEval2AddChannel(eval, group, c, 3);
      if (m->output < 0)
        CkptRecover(KXe_FAILED);
    } else if (c != TLAYER_CHAN_FILTER && c != TGROUP_CHAN_BINFILTER && c != TGROUP_CHAN_SPGFILTER) {
      if (CineEval2AddChannel(eval, group, c, CINE_MODCHAN_INPUT) < 0)
        CkptRecover(KXe_FAILED);
    }
  }
  if (m->output < 0)
    CkptRecover(KXe_FAILED);
  SMod_Group_AddLayerInput(m, eval, group);
  return m;
}

static void *AllocWith(CineModEvalObj *eval, CineItem *group, int32_t channel, const char *who) {
  if (gShade.log)
    LogMessage(gShade.log, 1, " %s() item  = %s\n", who, CineItemUniqueName(group));
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL); /* the group gets no instance */
    return NULL;
  }
  SGroupMod *m = AllocGroupMod(eval, group, channel);
  CkptEnd();
  return m;
}

/* SGroupMod_Alloc: "$shaderGroup" (no user data) and "$shaderSPG" ("spg"). */
static void *SGroupMod_Alloc(void *data, CineModEvalObj *eval, CineItem *item, XObject itemObject) {
  (void)itemObject;
  return AllocWith(eval, item, data ? TGROUP_CHAN_SPGFILTER : TLAYER_CHAN_FILTER, "SGroupMod_Alloc");
}

/* SBinMod_Alloc: "$shaderBin". */
static void *SBinMod_Alloc(void *data, CineModEvalObj *eval, CineItem *item, XObject itemObject) {
  (void)data, (void)itemObject;
  return AllocWith(eval, item, TGROUP_CHAN_BINFILTER, "SBinMod_Alloc");
}

static void GM_Evaluate(void *data, void *instance, CineModAttrs *attrs, void *node) {
  (void)data, (void)node;
  SGroupMod *m = (SGroupMod *)instance;
  XObject *slot = (XObject *)CineEval2AttrWriteRawVal(attrs, m->output);
  if (!slot)
    return;
  XObject volatile made = NULL;
  XObject volatile view = NULL;
  if (CKPT_BEGIN()) {
    XObjectRelease(view);
    CkptSuckCode(NULL); /* the group gets no object */
  } else {
    view = CineItemInterface(m->group, gShade.layerIID);
    if (view) {
      int32_t attribute = 0;
      XObject object = NULL;
      if (((const TextureLayerMethods *)view->methods)->AllocGroup(view, attrs, &attribute, m->channel, &object) >=
          0)
        made = object;
      XObjectRelease(view);
    }
    CkptEnd();
  }
  XObjectRelease(*slot);
  *slot = made;
}

static int32_t GM_StillValid(void *data, void *instance, CineItem *item, void *node) {
  (void)data, (void)node;
  SGroupMod *m = (SGroupMod *)instance;
  Ord had = m->deps;
  memset(&m->deps, 0, sizeof m->deps);
  OrdInit(&m->deps);
  int32_t same = 0;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL); /* an unbuilt list is not the same */
  } else {
    SMod_Group_AddLayerInput(m, NULL, item);
    CkptEnd();
    same = had.count == m->deps.count;
    for (uint32_t i = 0; same && i < had.count; i++)
      same = OrdAt(&had, i) == OrdAt(&m->deps, i);
  }
  OrdFree(&had);
  return same;
}

static void GM_Free(void *data, void *instance) {
  (void)data;
  if (instance)
    FreeGroupMod((SGroupMod *)instance);
}

static const CineMod2Callbacks gGroupModCallbacks = {GM_Test, SGroupMod_Alloc, GM_Evaluate, GM_StillValid,
                                                     GM_Free, NULL,            NULL,        NULL,
                                                     NULL,    NULL,            NULL,        NULL};
static const CineMod2Callbacks gBinModCallbacks = {GM_Test, SBinMod_Alloc, GM_Evaluate, GM_StillValid,
                                                   GM_Free, NULL,          NULL,        NULL,
                                                   NULL,    NULL,          NULL,        NULL};

/* Shade_DefineGroupModifiers: "$shaderGroup", "$shaderSPG" and "$shaderBin".  Raises. */
void Shade_DefineGroupModifiers(void) {
  static char spg[] = "spg";
  CineMod2Define("$shaderGroup", "textureLayer", "parent shadeLoc", &gGroupModCallbacks, NULL, 0);
  CineMod2Define("$shaderSPG", "textureLayer", "parent shadeLoc", &gGroupModCallbacks, spg, 0);
  CineMod2Define("$shaderBin", "textureLayer", "parent shadeLoc", &gBinModCallbacks, NULL, 0);
}
