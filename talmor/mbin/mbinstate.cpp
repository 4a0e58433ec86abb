/*
** The recorded shading states of a bin and its update flags: validation
** records the shader-tree inputs the bin's layers use (seven lists per
** state), compares them with what it recorded last time and announces on
** "mbinPort" what must be rebuilt; the channel tracker of the shading
** scene turns layer and group channel changes into invalid states and
** client notifications.
*/
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/hash.h>
#include <brevik/heap.h>
#include <brevik/mt.h>

#include "mbin/mbinint.h"
#include "talmor/eval.h"
#include "talmor/mesh.h"
#include "talmor/pvmath.h"
#include "talmor/shade.h"

// These kinds are not list positions: kListOf translates them, so kDisp (1) lives in lists[2] and
// kImages (6) in lists[1]. Indexing a set's lists with a bare kind would read another kind's
// records.
enum { kShading = 0, kDisp = 1, kVerx = 2, kLocators = 3, kFur = 4, kUVDeriv = 5, kImages = 6 };
/* The lists lie in this order in a state set. */
static const int32_t kListOf[7] = {0, 2, 3, 5, 6, 4, 1}; /* kind -> list position */

static const int32_t kTextureLayerType = 12, kShaderItemType = 34;

// One recorded entry. The item pointer is borrowed, while effect is an owned copy and held an
// owned reference; FreeValue gives both back.
typedef struct MeshBinStateValue {
  CineItem *item;
  void *stack;
  void *first;
  XObject held; /* a reference on the recorded stack, so its address cannot come back as a new stack's */
  char names[1024];  /* the vertex-map names, joined by ";", truncated to fit */
  uint32_t namesHash; /* of the whole joined list, so a change past the buffer still shows */
  float value;
  // Tells a recorded value of 0 from no value at all; the displacement comparison trusts value
  // only when both entries have this set.
  int32_t valueSet;
  /* For groups. */
  char *effect;
  float opacity;
  int32_t invert, blend, surfType, addLayer, subMask, enable;
  int32_t isGroup;
} MeshBinStateValue;

// The working data of one validation pass. Its lists own their entries until
// MeshBin_EvalStateValidate swaps them with the recorded ones.
typedef struct Collector {
  MeshBin *bin;
  CineEval *eval;
  int32_t viewport;
  // Set for the second walk, in which Collect records into the shading list only and skips its
  // enable, opacity and stack tests.
  int32_t masksOnly;
  int32_t displaced;
  Ord lists[7];
} Collector;

// Entries without a stack, and locator entries, never took a reference, hence the test of held.
static void FreeValue(void *v) {
  MeshBinStateValue *sv = (MeshBinStateValue *)v;
  StringFree(sv->effect);
  if (sv->held)
    XObjectRelease(sv->held);
  FreeHeap(sv, sizeof *sv);
}

static void FreeLists(Ord *lists) {
  for (int32_t k = 0; k < 7; k++)
    OrdFreeAll(&lists[k], FreeValue);
}
static void FreeCollectorArm(void *c) { FreeLists(((Collector *)c)->lists); }

// A missing evaluator or a channel the item does not have reads as 0. An enable channel that
// cannot be read therefore counts as off, and the full walk of Collect drops that layer.
static int32_t Int(CineEval *eval, CineItem *item, int32_t channel) {
  return eval && channel < CineChannelCount(item) ? CineEvalChannelInt(eval, item, channel) : 0;
}
static double Float(CineEval *eval, CineItem *item, int32_t channel) {
  return eval && channel < CineChannelCount(item) ? CineEvalChannel(eval, item, channel) : 0.0;
}
static void *FilterOf(CineEval *eval, CineItem *item) {
  return eval ? CineEvalChannelVal(eval, item, TLAYER_CHAN_FILTER) : NULL;
}

/* Joins the names of the evaluator's "textureVMap" interface. */
static void VMapNames(MeshBinStateValue *v, void *stack) {
  // The query hands back a reference of its own, which is released at the end of the function, so
  // no path after this test may return early.
  XObject vmap = stack ? XObjectQuery((XObject)stack, GUIDLookup(TEXTUREVMAP_IID_TEXT)) : NULL;
  if (!vmap)
    return;
  const TextureVMapMethods *m = (const TextureVMapMethods *)vmap->methods;
  int32_t n = m->Count ? m->Count(vmap) : 0;
  size_t used = 0;
  uint32_t h = 0;
  for (int32_t i = 0; i < n; i++) {
    const char *name = NULL;
    if (!m->Name || m->Name(vmap, i, &name) < 0 || !name)
      continue;
    // Each name is hashed with a closing ';', so "ab","c" and "a","bc" feed different input. The
    // single name "A" gives 65, then 65 * 31 + 59 = 2074.
    for (const char *p = name; *p; p++)
      h = h * 31 + (unsigned char)*p;
    h = h * 31 + ';';
    size_t len = strlen(name);
    // Leaves room for the ';' and the terminating zero: in an empty buffer a 1022-character name
    // just fits, with ';' at 1022 and the zero at 1023. A name that does not fit is left out
    // whole, and a shorter one after it may still go in.
    if (used + len + 1 < sizeof v->names) {
      memcpy(v->names + used, name, len);
      used += len;
      v->names[used++] = ';';
      v->names[used] = '\0';
    }
  }
  v->namesHash = h;
  XObjectRelease(vmap);
}

// Declared ahead because AddValue and RecordNode call each other while they follow a nodal graph.
static void AddValue(Collector *c, int32_t kind, CineItem *item, void *stack);

/* A node of the nodal graph, recorded as kind when it is a texture layer that test admits. */
typedef struct NodeRecord {
  Collector *c;
  int32_t kind;
  int32_t (*test)(CineItem *layer, CineEval *eval);
} NodeRecord;

// The displacement walk is already narrowed by its channel list, so it admits whichever texture
// layer it meets.
static int32_t AnyLayer(CineItem *, CineEval *) { return 1; }

static void RecordNode(void *data, CineItem *node) {
  NodeRecord *r = (NodeRecord *)data;
  if (CineItemTestType(node, kTextureLayerType) && r->test(node, r->c->eval))
    AddValue(r->c, r->kind, node, FilterOf(r->c->eval, node));
}

/*
** Records item with stack in the kind's list (once per item), with the
** nodal inputs its kind follows: the node layers that read vertex features
** (kind 2) or need UV derivatives (kind 5), and the layers that drive a
** material's displacement channels 52 and 82 (kind 1).  Raises.
*/
static void AddValue(Collector *c, int32_t kind, CineItem *item, void *stack) {
  // The first record of an item wins. A layer recorded by the full walk keeps that entry and
  // position when the mask walk meets it again, which matters because lists are later compared
  // position by position.
  Ord *list = &c->lists[kListOf[kind]];
  for (uint32_t i = 0; i < list->count; i++)
    if (((MeshBinStateValue *)list->elements[i])->item == item)
      return;
  MeshBinStateValue *v = (MeshBinStateValue *)StdAlloc(sizeof *v);
  v->item = item;
  v->stack = v->first = stack;
  // Until the append succeeds nothing else owns v, so a failure frees it here and passes on.
  // Afterwards the list owns it and the collector's armed clean-up covers it.
  if (CKPT_BEGIN()) {
    FreeValue(v);
    CkptPropagate();
    return;
  }
  OrdAppend(list, v);
  CkptEnd();
  // A locator's stack is the value of its channel 41, kept for comparison only and without a
  // reference.
  if (stack && kind != kLocators)
    v->held = XObjectAddRef((XObject)stack);
  DBLSprintf(3, "mbin", " -> MeshBin_AddStateValue(): item = %s, type = %d, stack = %p, filter = %p \n",
             CineItemUniqueName(item), (int)kind, stack, stack);
  // The entry is already in the list when its graph is walked, so a node that leads back to this
  // item ends at the duplicate test instead of recursing for ever.
  if (kind == kVerx) {
    VMapNames(v, stack);
    NodeRecord r = {c, kVerx, TLayerHasVertexFeature};
    NShadeItemEnumerate(item, RecordNode, &r);
  } else if (kind == kUVDeriv) {
    NodeRecord r = {c, kUVDeriv, TLayerHasUVDerivatives};
    NShadeItemEnumerate(item, RecordNode, &r);
  } else if (kind == kDisp && CineItemTestType(item, MaterialItemType())) {
    // The number is kept so that a new stack with an unchanged displacement value is not taken for
    // a change: 0.5 before and 0.5 now passes MeshBinCompareStates.
    v->value = (float)Float(c->eval, item, 52);
    v->valueSet = 1;
    static const uint32_t displacement[] = {52, 82, 0xFFFFFFFFu};
    NodeRecord r = {c, kDisp, AnyLayer};
    NShadeItemEnumerateChan(item, RecordNode, &r, displacement);
  } else if (kind == kShading && CineItemTestType(item, DefaultShaderIType())) {
    v->value = (float)Int(c->eval, item, 24);
    v->valueSet = 1;
  }
  // A snapshot of the group's settings, which GroupsChanged later compares for the layers below
  // the group. Their own stacks need not change when, say, only the group's blend mode does.
  if (TLayerIsGroup(item)) {
    const char *effect = TLayerEffect(item);
    v->isGroup = 1;
    v->effect = effect ? StringCopy(effect) : NULL;
    v->opacity = (float)Float(c->eval, item, TLAYER_CHAN_OPACITY);
    v->enable = Int(c->eval, item, TLAYER_CHAN_ENABLE);
    v->blend = Int(c->eval, item, TLAYER_CHAN_BLEND);
    v->invert = Int(c->eval, item, TLAYER_CHAN_INVERT);
    v->subMask = Int(c->eval, item, TGROUP_CHAN_SUBMASK);
    v->surfType = Int(c->eval, item, TGROUP_CHAN_SURFTYPE);
    v->addLayer = Int(c->eval, item, TGROUP_CHAN_ADDLAYER);
  }
}

/* Whether any texture-layer ancestor of item is off (render mode: disabled or transparent). */
static int32_t AncestorOff(Collector *c, CineItem *item) {
  // Starts at the parent, because Collect tests the item's own enable and opacity itself.
  for (CineItem *p = CineItemParent(item); p; p = CineItemParent(p))
    if (CineItemTestType(p, kTextureLayerType) &&
        (!Int(c->eval, p, TLAYER_CHAN_ENABLE) || Float(c->eval, p, TLAYER_CHAN_OPACITY) == 0.0))
      return 1;
  return 0;
}

static int32_t GLDispOff(Collector *c, CineItem *item) {
  // Starts at the item itself, so one layer with the channel off hides its whole subtree from the
  // viewport collection.
  for (CineItem *p = item; p; p = CineItemParent(p))
    if (CineItemTestType(p, kTextureLayerType) && !Int(c->eval, p, TLAYER_CHAN_GLDISP))
      return 1;
  return 0;
}

/* The collector of one shader-tree item (a walk visitor).  Raises. */
static int32_t Collect(void *data, CineItem *item) {
  Collector *c = (Collector *)data;
  if (!CineItemTestType(item, kTextureLayerType) || TLayerIsFolder(item))
    return 0;
  uint32_t flags = TLayerFlags(item);
  if (flags & 0x10000u)
    return 0;
  // The viewport takes layers with 0x200000, and those with only 0x4000000 while
  // MBinTamborNumClients is non-zero. LayerChanged uses the same two bits to decide whether
  // viewState becomes invalid, so the two places must agree.
  if (c->viewport) {
    if (!(flags & (0x200000u | 0x4000000u)))
      return 0;
    if (!(flags & 0x200000u) && !MBinTamborNumClients())
      return 0;
    if (GLDispOff(c, item) || (flags & 0x400u))
      return 0;
  }
  void *stack = FilterOf(c->eval, item);
  // Groups and disabled layers get in here, even with a null stack. This is how group settings
  // reach the shading list, since the full walk below turns groups away.
  if (c->masksOnly) {
    AddValue(c, kShading, item, stack);
    return 0;
  }
  // Ancestors are consulted for rendering only; in the viewport a layer below a disabled group is
  // still recorded.
  if (TLayerIsGroup(item) || !Int(c->eval, item, TLAYER_CHAN_ENABLE) ||
      Float(c->eval, item, TLAYER_CHAN_OPACITY) == 0.0 || (!c->viewport && AncestorOff(c, item)) || !stack)
    return 0;
  AddValue(c, kShading, item, stack);
  if (TLayerHasVertexFeature(item, c->eval))
    AddValue(c, kVerx, item, stack);
  if (TLayerHasUVDerivatives(item, c->eval))
    AddValue(c, kUVDeriv, item, stack);
  if (c->viewport ? TLayerHasGLDisplacement(item)
                  : TLayerHasDisplacement(item) ||
                        (TGroupHasDisplacement(CineItemParent(item)) && TLayerIsGroupMask(item)))
    AddValue(c, kDisp, item, stack);
  if (TLayerHasFur(item))
    AddValue(c, kFur, item, stack);
  // The clip is recorded with the stack of the layer that uses it. A clip shared by two layers
  // keeps the stack of the first one met.
  if (CineItem *clip = TLayerClip(item))
    AddValue(c, kImages, clip, stack);
  if (CineItem *locator = TLayerLocator(item))
    AddValue(c, kLocators, locator, CineEvalChannelVal(c->eval, locator, 41));
  CineItem *mask = TLayerMaskLayer(item);
  if (!mask)
    mask = TLayerIsMasked(item);
  // A mask shapes the displacement or fur of the layer it masks, so it is recorded under those
  // kinds even if it would not qualify itself. The recursive call then records what the mask
  // qualifies for on its own.
  if (mask) {
    if (c->viewport ? TLayerHasGLDisplacement(item) : TLayerHasDisplacement(item))
      AddValue(c, kDisp, mask, FilterOf(c->eval, mask));
    if (TLayerHasFur(item))
      AddValue(c, kFur, mask, FilterOf(c->eval, mask));
    Collect(c, mask);
  }
  return 0;
}

// Only ever raises the flag, so one enabled displacing layer is enough, whatever the walk order.
// The caller starts from a zeroed collector.
static int32_t DisplaceTest(void *data, CineItem *layer) {
  Collector *c = (Collector *)data;
  if (!c->eval || (c->viewport && !(TLayerFlags(layer) & 0x20000u)))
    return 0;
  const char *effect = TLayerEffect(layer);
  if (effect && (!strcmp(effect, "displace") || !strcmp(effect, "vectorDisplace")) &&
      Int(c->eval, layer, TLAYER_CHAN_ENABLE))
    c->displaced = 1;
  return 0;
}

/* The recorded group value of item in a shading list (from its end). */
static const MeshBinStateValue *GroupValue(const Ord *list, CineItem *group) {
  // Groups enter the shading list in the mask walk, which runs last, so searching from the end
  // meets them sooner. An item occurs once per list, so the direction does not alter the result.
  for (uint32_t i = list->count; i-- > 0;)
    if (((const MeshBinStateValue *)list->elements[i])->item == group)
      return (const MeshBinStateValue *)list->elements[i];
  return NULL;
}

/* Whether a group around item changed between the two shading lists. */
static int32_t GroupsChanged(const Ord *was, const Ord *now, CineItem *item) {
  for (CineItem *g = CineItemParent(item); g; g = CineItemParent(g)) {
    if (!TLayerIsGroup(g))
      continue;
    const MeshBinStateValue *r = GroupValue(was, g), *n = GroupValue(now, g);
    // A group recorded on one side only has no counterpart to compare, so it is passed over here.
    if (!r || !n)
      continue;
    // The null test on effect comes before strcmp, so strcmp runs only with two real strings.
    if (r->enable != n->enable || r->blend != n->blend || r->invert != n->invert || r->addLayer != n->addLayer ||
        r->surfType != n->surfType || r->subMask != n->subMask || r->opacity != n->opacity ||
        (!r->effect != !n->effect) || (r->effect && strcmp(r->effect, n->effect)))
      return 1;
  }
  return 0;
}

/* Whether the kind's new list differs from the recorded one. */
static int32_t MeshBinCompareStates(MeshBinStateSet *set, Collector *c, int32_t kind) {
  // Before the first completed validation there is nothing to compare with, so no change is
  // reported and that validation announces no update. Locators count for the viewport only.
  if (!set->filled || (kind == kLocators && !c->viewport))
    return 0;
  const Ord *was = &set->lists[kListOf[kind]], *now = &c->lists[kListOf[kind]];
  const Ord *wasShading = &set->lists[kListOf[kShading]], *nowShading = &c->lists[kListOf[kShading]];
  if (was->count != now->count)
    return 1;
  int32_t clips = 0;
  for (uint32_t i = 0; i < now->count; i++) {
    const MeshBinStateValue *r = (const MeshBinStateValue *)was->elements[i], *n = (const MeshBinStateValue *)now->elements[i];
    // Comparing addresses is enough because the recorded entry still holds its old stack: a
    // rebuilt stack cannot appear at the same address.
    if (r->stack != n->stack || r->first != n->first) {
      switch (kind) {
        case kShading:
          // The continue belongs to the for loop, so it also skips the GroupsChanged test below
          // for this entry.
          if (c->viewport && n->isGroup)
            continue;
          return 1;
        case kDisp:
          if (!(r->valueSet && n->valueSet && r->value == n->value))
            return 1;
          break;
        case kVerx:
          return strcmp(r->names, n->names) != 0 || r->namesHash != n->namesHash;
        case kLocators:
          if (TLayerFlags(n->item) & 0x8000000u)
            return 1;
          break;
        case kFur:
          return 1;
        case kImages:
          // This comparison has a side effect: each clip with a new stack is handed to the
          // callback. Without a callback, new stacks alone do not make the images kind count as
          // changed.
          if (gMBin.clipInvalidate) {
            gMBin.clipInvalidate(n->item);
            clips++;
          }
          break;
        default:
          break;
      }
    }
    // Reached also when the stacks are equal, so a changed group setting marks each kind recorded
    // for a layer inside that group.
    if (GroupsChanged(wasShading, nowShading, n->item))
      return 1;
  }
  return kind == kImages && clips > 0;
}

typedef struct MaskVisit {
  Collector *c;
} MaskVisit;

/* MeshBin_EvalStateValidate: see mbin.h. */
void MeshBin_EvalStateValidate(MeshBin *bin, int32_t viewport) {
  if (!bin)
    return;
  MeshBinStateSet *set = viewport ? &bin->viewState : &bin->renderState;
  MeshBinCache *cache = bin->cache;
  if (set->valid)
    return;
  CineItem *item = cache->item;
  // Leaves valid at 0, so a later call tries again once the scene has settled.
  if (item && CinemaInFlux(CineItemContext(item)))
    return;
  DBLSprintf(3, "mbin", "\n");
  DBLSprintf(3, "mbin", "MeshBin_EvalStateValidate(): layers... (GL = %d) item:%s \n", viewport ? 1 : 0,
             item ? CineItemUniqueName(item) : "(none)");
  if (!bin->smoothValid)
    MeshBinSmoothing(bin, 2);
  Collector c;
  memset(&c, 0, sizeof c);
  for (int32_t k = 0; k < 7; k++)
    OrdInit(&c.lists[k]);
  c.bin = bin;
  c.eval = gMBin.eval;
  c.viewport = viewport;
  uint32_t flags = 0;
  int32_t images = 0;
  // The recorded lists are replaced only in the swap near the end. A failure before it leaves the
  // set invalid with its old lists, and the next call collects afresh.
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL); /* validation never fails towards its caller */
    return;
  }
  // The first argument 1 makes the clean-up run at CkptEnd too, not just on failure; MeshCreate
  // passes 0 for a teardown that must not follow success.
  CkptArm1(1, FreeCollectorArm, &c);
  MeshBinEnumerateLayers(bin, item, DisplaceTest, &c);
  if (MBin_Usable(cache))
    MeshBinEnumerateLayers(bin, item, Collect, &c);
  // Must follow the full walk: masksOnly stays set from here on, and the duplicate test keeps the
  // entries already made.
  c.masksOnly = 1;
  MeshBinEnumerateMasks(bin, item, Collect, &c);
  if (MeshBinCompareStates(set, &c, kShading))
    flags |= MBINe_UPDATE_SHADING;
  if (MeshBinCompareStates(set, &c, kImages)) {
    flags |= MBINe_UPDATE_SHADING;
    images = 1;
  }
  if (MeshBinCompareStates(set, &c, kLocators)) {
    flags |= MBINe_UPDATE_TEXC;
    // Moved locators shift the texture coordinates, and with them the relief of a bin known to be
    // displaced in the viewport, so the displacement must be worked out again.
    if (viewport && bin->displaced == 1) {
      flags |= MBINe_UPDATE_DISP;
      bin->displaced = MBIN_UNDETERMINED;
      DBLSprintf(3, "mbin", "MeshBin_EvalStateValidate(): MBINe_UPDATE_DISP for 9\n");
    }
  }
  if (MeshBinCompareStates(set, &c, kUVDeriv))
    flags |= MBINe_UPDATE_TEXC;
  if (MeshBinCompareStates(set, &c, kVerx))
    flags |= MBINe_UPDATE_VERX;
  if (MeshBinCompareStates(set, &c, kDisp)) {
    flags |= MBINe_UPDATE_DISP;
    bin->displaced = MBIN_UNDETERMINED;
  }
  if (MeshBinCompareStates(set, &c, kFur)) {
    flags |= MBINe_UPDATE_FUR;
    bin->furry = MBIN_UNDETERMINED;
  }
  // Entry k names the bit 0x100 << k, so "DISP" at 2 stands for 0x400. The order must follow the
  // MBINe_UPDATE_ values.
  static const char *const kNames[5] = {"SHADING", "TEXC", "DISP", "VERX", "FUR"};
  for (int32_t k = 0; k < 5; k++)
    if (flags & (0x100u << k))
      DBLSprintf(3, "mbin", "MeshBin_EvalStateValidate(): MBINe_UPDATE_%s \n", kNames[k]);
  // Filtered bits suppress the announcement and the viewport steps below, but the new lists are
  // recorded all the same, so a later validation does not report that change again.
  flags &= ~gMBin.updateFilter;
  if (flags)
    MBin_Announce(flags | (viewport ? MBINe_VIEWPORT : 0u), bin);
  if (viewport && (flags & MBINe_UPDATE_SHADING)) {
    if (images) {
      MBin_NotifyClients(bin, 4);
      MBin_NotifyClients(bin, 2);
    } else {
      MBin_NotifyClients(bin, 3);
    }
  }
  if (viewport && (flags & (MBINe_UPDATE_TEXC | MBINe_UPDATE_DISP)))
    bin->tcFlag = 0;
  // The mesh's points move with the displacement, so its listeners are told too. If the mesh has
  // an open edit batch, MeshChangeEvent keeps the event pending until the batch ends.
  if (viewport && (flags & MBINe_UPDATE_DISP) && GLDisplacement() && cache->mesh) {
    bin->displaced = MBIN_UNDETERMINED;
    MeshChangeEvent(cache->mesh, MESH_CHG_POSITIONS);
  }
  /* The new lists become the recorded ones (the armed clean-up frees the old). */
  for (int32_t k = 0; k < 7; k++) {
    // Plain struct copies exchange ownership without allocating, so this step cannot fail halfway
    // and leave an entry in two lists.
    Ord old = set->lists[k];
    set->lists[k] = c.lists[k];
    c.lists[k] = old;
  }
  set->displaced = c.displaced;
  set->valid = 1;
  set->filled = 1;
  CkptEnd();
}

/* Frees a state set's recorded lists. */
void MBin_FreeStateLists(MeshBinStateSet *set) { FreeLists(set->lists); }

/* ---- Channel changes ---------------------------------------------------------------------------- */

static int32_t NotifyThree(void *, MeshBin *bin) {
  MBin_NotifyClients(bin, 3);
  return 0;
}

/* The per-bin handler of a layer whose "filter" changed. */
static int32_t LayerChanged(void *layer, MeshBin *bin) {
  CineItem *l = (CineItem *)layer;
  // A bin whose two states are both invalid already awaits validation, so it is neither announced
  // nor touched again.
  if ((!bin->viewState.valid && !bin->renderState.valid) || !MeshBinTestItem(bin, NULL, l))
    return 0;
  int32_t output = CineLookupType("renderOutput");
  if (output > 0 && CineItemTestType(l, output))
    return 0;
  MBin_Announce(MBINe_LAYER, bin);
  // A mask may lack the viewport bits while the layer it masks has them. The base layer's flags
  // are therefore tested as well, or the viewport would keep a stale state.
  CineItem *base = TLayerIsMaskLayer(l) ? TLayerBaseLayer(l) : NULL;
  uint32_t flags = TLayerFlags(l), baseFlags = base ? TLayerFlags(base) : 0;
  int32_t hook = MBinTamborNumClients() != 0;
  if ((flags & 0x200000u) || ((flags & 0x4000000u) && hook) || (baseFlags & 0x200000u) ||
      ((baseFlags & 0x4000000u) && hook) || TLayerIsGroupRef(l))
    bin->viewState.valid = 0;
  // Rendering has no such flag test: a filter change of a layer this bin uses makes the render
  // state invalid in each case.
  bin->renderState.valid = 0;
  return 0;
}

typedef struct SceneBins {
  Cinema *scene;
  CineItem *layer;
} SceneBins;

// The root must be resolved before c->root is read, and caches being freed are left out.
static int32_t RootInScene(MeshBinCache *c, void *scene) {
  return !c->freeing && MBin_ResolveRoot(c) && CineItemContext(c->root) == scene;
}

// Swaps the arguments into the order MBin_ForEachBin expects and drops the result.
static void LayerOfBin(MeshBin *bin, void *layer) { LayerChanged(layer, bin); }

static void LayerInScene(Ord *caches, void *data) {
  SceneBins *w = (SceneBins *)data;
  MBin_CollectCaches(caches, RootInScene, w->scene);
  for (uint32_t i = 0; i < caches->count; i++)
    MBin_ForEachBin((MeshBinCache *)caches->elements[i], LayerOfBin, w->layer);
}

static void HandleChange(CineItem *item, int32_t channel);

// Whichever channel the node feeds, the target is handled as a filter change, since its evaluated
// stack depends on the node.
static void FedUser(void *, CineItem *target, int32_t) { HandleChange(target, TLAYER_CHAN_FILTER); }

/*
** A changed channel of the shader tree (main thread).  A shader item of the
** nodes folder changes the "filter" of every item its values reach.
*/
static void HandleChange(CineItem *item, int32_t channel) {
  if (MeshBinChangesHeld() || !item)
    return;
  // Called ahead of the type and channel tests, so the environment also hears of changes that are
  // dropped below.
  if (gMBin.envChange)
    gMBin.envChange(item, channel);
  CineItem *top = CineItemTestType(item, kShaderItemType) ? TLayerRootFolder(item) : NULL;
  if (top && TLayerFolderIsNodes(top) && top == ShaderGetNodesFolder(CineItemContext(item))) {
    // A failure during the reverse walk ends here and does not reach the code that changed the
    // channel; targets not yet visited are then not handled.
    if (CKPT_BEGIN()) {
      CkptSuckCode(NULL);
      return;
    }
    NShadeItemEnumerateRev(item, FedUser, NULL);
    CkptEnd();
    return;
  }
  if (!CineItemTestType(item, kTextureLayerType))
    return;
  // Changes to these group channels only send code 3 to the clients of the bins concerned; this
  // branch clears no valid flag and returns.
  if (TLayerIsGroup(item) && channel >= 0 && channel <= 4) {
    gMBin.clientCode = 3;
    TxtrEnumerateMeshBin(item, NotifyThree, NULL);
    return;
  }
  if (channel != TLAYER_CHAN_FILTER)
    return;
  DBLSprintf(3, "mbin", "MeshBin_ChannelChange(): item = %s\n", CineItemUniqueName(item));
  CineItem *root = item;
  while (CineItemParent(root))
    root = CineItemParent(root);
  // A local shader belongs to one item, so only that owner's bins are visited. Other layers may be
  // used anywhere in their scene, which is why the caches of the whole scene are searched below.
  if (ItemIsLocalShader(root)) {
    CineItem *owner = LocalShaderToItem(root);
    if (!owner)
      MBIN_FAIL("", "");
    else
      MeshBinEnumerateItem(NULL, owner, LayerChanged, item, 0);
    return;
  }
  SceneBins w = {CineItemContext(item), item};
  MBin_WithList(LayerInScene, &w);
}

/* The channel tracker's callback: each changed channel (flag 2). */
void MBin_ChannelChange(void *, CineItem *item, int32_t channel, int32_t flags) {
  if (flags & 2)
    HandleChange(item, channel);
}

// The evaluation lists animated channels without change flags, so the flag test of
// MBin_ChannelChange does not apply here.
static void AnimatedChannel(void *, CineItem *item, int32_t channel) { HandleChange(item, channel); }

/* MeshBinEvalEnumAnimated: every animated channel of the evaluation is handled as changed. */
void MeshBinEvalEnumAnimated(CineEval *evaluation) {
  if (evaluation)
    CineEvalEnumAnimated(evaluation, AnimatedChannel, NULL);
}
