/*
** The node walks of the nodal shading graph: the items that feed an item's
** channels through the scene's "chanLinks" graph, directly or through other
** nodes, with the layers and texture locators its type's "nodalItemGraph"
** names; and the other way, the channels downstream of an item where its
** values reach a shading tree.
**
** The node modifier "$shaderNodes" (defined while nodal shading is
** enabled) evaluates a node layer at the render item's sample.
*/
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/heap.h>
#include <brevik/hygraph.h>
#include <brevik/ord.h>

#include "talmor/rndjob.h"
#include "talmor/rndr.h"
#include "talmor/mbin.h"
#include "talmor/svpacket.h"
#include "talmor/tblx.h"

#include "item/itemint.h"
#include "rndr/geocache_private.h"
#include "svec/svecint.h"
#include "shade/shadeint.h"
#include "talmor/shade.h"

namespace {

/* Deeper chains of channel links than this are not followed further. */
const int32_t kMaxDepth = 512;
const uint32_t kEndOfList = 0xFFFFFFFFu;
const int32_t kGroupType = 1; /* item groups ("group") */

struct Walk {
  HyGraph *links;   /* "chanLinks", may be null */
  Ord result;       /* R, in order (nodal-graph items may repeat) */
  Ord held;         /* the items of R by address */
};

int ByAddress(const void *a, const void *b) { return a < b ? -1 : a > b ? 1 : 0; }

int32_t Holds(Walk *w, CineItem *item) { return OrdSearch(&w->held, item, ByAddress) >= 0; }

/* Appends item to R.  Raises 0x80000002. */
void Take(Walk *w, CineItem *item) {
  OrdAppend(&w->result, item);
  if (!Holds(w, item))
    OrdInsert(&w->held, item, ByAddress);
}

int32_t IsNode(CineItem *item) { return Shade_IsLayer(item) || Shade_IsType(item, SHADE_T_TXTRLOCATOR); }

int32_t TakeMember(CineItem *, void *data, CineItem *item, int32_t) {
  if (IsNode(item))
    Take((Walk *)data, item);
  return 0;
}

/* Appends the layers and locators the item's "nodalItemGraph" names.  Raises. */
void NodalGraphItems(Walk *w, CineItem *item) {
  const char *tag = CineTypeGetTag(CineItemType(item), "nodalItemGraph", 1);
  if (!tag)
    return;
  int32_t forward = 0, expand = 0;
  for (int32_t i = 0; i < 2 && (*tag == '-' || *tag == '*'); i++, tag++) {
    if (*tag == '-')
      forward = 1;
    else
      expand = 1;
  }
  CinemaGraph *graph = CinemaGraphLookup(CineItemContext(item), tag);
  HyGraph *hg = graph ? CinemaGraphHyGraph(graph) : NULL;
  int32_t n = hg ? (forward ? HyGraphFwdCount(hg, item) : HyGraphRevCount(hg, item)) : 0;
  for (int32_t i = 0; i < n; i++) {
    CineItem *other = (CineItem *)(forward ? HyGraphFwdByIndex(hg, item, i) : HyGraphRevByIndex(hg, item, i));
    if (!other)
      continue;
    if (CineItemTestType(other, kGroupType)) {
      if (expand)
        GroupScan(other, 0, TakeMember, 1, w);
    } else if (IsNode(other)) {
      Take(w, other);
    }
  }
}

/* Appends to out (once each, never item) the sources of links into the listed channels of item.  Raises. */
void Sources(Walk *w, CineItem *item, const uint32_t *channels, Ord *out) {
  if (!w->links)
    return;
  int32_t count = CineChannelCount(item);
  for (int32_t i = 0; channels ? channels[i] != kEndOfList : i < count; i++) {
    CineChanKey key;
    memset(&key, 0, sizeof key);
    key.item = item;
    key.channel = channels ? (int32_t)channels[i] : i;
    int32_t n = HyGraphRevCount(w->links, &key);
    for (int32_t k = 0; k < n; k++) {
      const CineChanKey *from = (const CineChanKey *)HyGraphRevByIndex(w->links, &key, k);
      if (from && from->item && from->item != item && OrdLookup(out, from->item, NULL) < 0)
        OrdAppend(out, from->item);
    }
  }
}

void FreeOrd(void *ord) { OrdFree((Ord *)ord); }

/* The nodal-graph items of item, then each source not yet in R, taken and expanded depth first.  Raises. */
void Expand(Walk *w, CineItem *item, const uint32_t *channels, int32_t depth) {
  NodalGraphItems(w, item);
  if (depth >= kMaxDepth) {
    DBLprintf(1, "#[fail] <%s>:%d %s %s\n", "shade", (int)__LINE__, "NShadeItemEnumerate:",
              "channel links nest too deep");
    return;
  }
  Ord sources;
  OrdInit(&sources);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, FreeOrd, &sources);
  Sources(w, item, channels, &sources);
  for (uint32_t i = 0; i < sources.count; i++) {
    CineItem *s = (CineItem *)sources.elements[i];
    if (Holds(w, s))
      continue;
    Take(w, s);
    Expand(w, s, NULL, depth + 1);
  }
  CkptEnd();
}

void FreeWalk(void *p) {
  Walk *w = (Walk *)p;
  OrdFree(&w->result);
  OrdFree(&w->held);
}

/* ---- Downstream users ---------------------------------------------------------------------------- */

struct Users {
  HyGraph *links;
  CineItem *nodes; /* the scene's nodes folder */
  Ord found;       /* CineChanKey * copies, in order */
  Ord visited;     /* by address */
};

/* Where a link into target's item leads: the item that stands for it, or null to follow it through. */
CineItem *StandIn(CineItem *target) {
  CineItem *x = target;
  if (Shade_IsLayer(x) && TLayerIsMaskLayer(x) && TLayerBaseLayer(x))
    x = TLayerBaseLayer(x);
  if (Shade_IsType(x, SHADE_T_RENDER) || Shade_IsType(x, SHADE_T_SCENE))
    return x;
  if (!Shade_IsLayer(x))
    return ItemGetLocalShader(x);
  return TLayerRootFolder(x);
}

/* Records the first link of item's channels that reaches a shading tree; links into nodes are followed.  Raises. */
void FindUsers(Users *u, CineItem *item, int32_t depth) {
  if (!item || OrdSearch(&u->visited, item, ByAddress) >= 0 || depth >= kMaxDepth)
    return;
  OrdInsert(&u->visited, item, ByAddress);
  int32_t count = CineChannelCount(item);
  for (int32_t c = 0; c < count; c++) {
    CineChanKey key;
    memset(&key, 0, sizeof key);
    key.item = item;
    key.channel = c;
    int32_t n = HyGraphFwdCount(u->links, &key);
    for (int32_t k = 0; k < n; k++) {
      const CineChanKey *to = (const CineChanKey *)HyGraphFwdByIndex(u->links, &key, k);
      if (!to || !to->item)
        continue;
      CineItem *x = StandIn(to->item);
      if (x && x != u->nodes) {
        CineChanKey *kept = (CineChanKey *)StdAlloc(sizeof *kept);
        *kept = *to;
        if (CKPT_BEGIN()) {
          FreeHeap(kept, sizeof *kept);
          CkptPropagate();
          return;
        }
        OrdAppend(&u->found, kept);
        CkptEnd();
        return;
      }
      FindUsers(u, to->item, depth + 1);
    }
  }
}

void FreeUsers(void *p) {
  Users *u = (Users *)p;
  for (uint32_t i = 0; i < u->found.count; i++)
    FreeHeap(u->found.elements[i], sizeof(CineChanKey));
  OrdFree(&u->found);
  OrdFree(&u->visited);
}

}  // namespace

/* NShadeItemEnumerateRev: see shade.h. */
int32_t NShadeItemEnumerateRev(CineItem *item, NShadeUserVisitor visitor, void *data) {
  if (!item || !visitor)
    return 0;
  CinemaGraph *links = CinemaGraphLookup(CineItemContext(item), "chanLinks");
  Users u;
  memset(&u, 0, sizeof u);
  u.links = links ? CinemaGraphHyGraph(links) : NULL;
  if (!u.links)
    return 0;
  u.nodes = ShaderGetNodesFolder(CineItemContext(item));
  OrdInit(&u.found);
  OrdInit(&u.visited);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  CkptArm1(1, FreeUsers, &u);
  FindUsers(&u, item, 0);
  for (uint32_t i = 0; i < u.found.count; i++) {
    const CineChanKey *t = (const CineChanKey *)u.found.elements[i];
    visitor(data, t->item, t->channel);
  }
  CkptEnd();
  return 0;
}

/*
** NShadeItemEnumerateChan: see shade.h.  The walk's lists are freed by an
** armed action, so a visitor may raise.
*/
void NShadeItemEnumerateChan(CineItem *item, NShadeItemVisitor visitor, void *data, const uint32_t *channels) {
  if (!item || !visitor)
    return;
  Walk w;
  memset(&w, 0, sizeof w);
  OrdInit(&w.result);
  OrdInit(&w.held);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, FreeWalk, &w);
  CinemaGraph *links = CinemaGraphLookup(CineItemContext(item), "chanLinks");
  w.links = links ? CinemaGraphHyGraph(links) : NULL;
  Expand(&w, item, channels, 0);
  for (uint32_t i = 0; i < w.result.count; i++)
    visitor(data, (CineItem *)w.result.elements[i]);
  CkptEnd();
}

/* NShadeItemEnumerate: see shade.h. */
void NShadeItemEnumerate(CineItem *item, NShadeItemVisitor visitor, void *data) {
  NShadeItemEnumerateChan(item, visitor, data, NULL);
}

/* ---- The node modifier "$shaderNodes" ------------------------------------------------------------------
** Evaluates a node layer at the sample the render item holds and writes
** its value into the layer's "textureOutput" channels: the raw value, and
** the value blended over what is linked into them.  An instance may run on
** several threads at once (the nodal evaluators' frames); it writes only
** its settled varying state, with one atomic store.
*/

namespace {

enum {
  NODE_SAMPLEVEC, NODE_ENABLE, NODE_OPACITY, NODE_BLEND, NODE_INVERT,
  NODE_VALUE, NODE_COLOR, NODE_ALPHA = NODE_COLOR + 3,   /* mode 3 */
  NODE_RAW, NODE_RAWCOLOR, NODE_RAWALPHA = NODE_RAWCOLOR + 3, /* mode 2 */
  NODE_ATTRS
};

struct ShaderNodeData {
  XObject layer;          /* the "textureLayer" interface (referenced) */
  XObject filter;         /* the "textureEval" of the layer's "filter" (referenced), or null */
  NodalEvaluator *entry;  /* the render item's evaluation seen through the two maps */
  CineItem *item, *locator;
  int32_t vmapCount;
  XObject nodeType;       /* what the filter reads and writes (referenced), or null */
  int32_t channelCount, locatorCount;
  int32_t *channelMap, *locatorMap;
  int32_t attrs[NODE_ATTRS];
  int32_t varying;        /* atomic: -1 not settled, 1 varying, 0 constant */
};

const TextureLayerMethods *LayerM(XObject view) { return (const TextureLayerMethods *)view->methods; }

void FreeNode(ShaderNodeData *d) {
  NodalEvaluatorDestroy(d->entry);
  XObjectRelease(d->layer);
  XObjectRelease(d->filter);
  XObjectRelease(d->nodeType);
  Shade_FreeMap(d->channelMap, d->channelCount);
  Shade_FreeMap(d->locatorMap, d->locatorCount);
  FreeHeap(d, sizeof *d);
}

void FreeNodeArm(void *d) { FreeNode((ShaderNodeData *)d); }

void ReleaseObjectArm(void *o) { XObjectRelease((XObject)o); }

/* 1 when the item, or a plain group holding it (or an ancestor of one), is a "shadeLoc" target. */
int32_t UsedInTree(CineItem *item) {
  HyGraph *loc = Shade_LocGraph(item);
  if (!loc)
    return 0;
  if (HyGraphRevCount(loc, item) > 0)
    return 1;
  int32_t groups = GroupCountForItem(item);
  for (int32_t i = 0; i < groups; i++) {
    int32_t guard = 0;
    for (CineItem *g = GroupByIndexForItem(item, i); g && GroupType(g) == 0 && guard < kMaxDepth;
         g = CineItemParent(g), guard++)
      if (HyGraphRevCount(loc, g) > 0)
        return 1;
  }
  return 0;
}

int32_t HasChannelLinks(CineItem *item) {
  CinemaGraph *graph = CinemaGraphLookup(CineItemContext(item), "chanLinks");
  HyGraph *links = graph ? CinemaGraphHyGraph(graph) : NULL;
  int32_t count = links ? CineChannelCount(item) : 0;
  for (int32_t c = 0; c < count; c++) {
    CineChanKey key;
    memset(&key, 0, sizeof key);
    key.item = item;
    key.channel = c;
    if (HyGraphFwdCount(links, &key) > 0 || HyGraphRevCount(links, &key) > 0)
      return 1;
  }
  return 0;
}

int32_t SN_Test(void *data, CineItem *item) {
  (void)data;
  if (!item || !CineTypeGetTag(CineItemType(item), "shaderNode", 1))
    return 0;
  if (!UsedInTree(item) && !HasChannelLinks(item))
    return 0;
  uint32_t flags = TLayerFlags(item);
  return (flags & TLAYER_F_NOOUTPUT) ? 0 : 1;
}

/* The instance of a node layer; null without "textureOutput" channels or a "textureLayer" view.  Raises. */
ShaderNodeData *AllocNode(CineModEvalObj *eval, CineItem *item, XObject view, int32_t start) {
  Cinema *scene = CineItemContext(item);
  ShaderNodeData *d = (ShaderNodeData *)StdAlloc(sizeof *d);
  memset(d, 0, sizeof *d);
  CkptArm1(0, FreeNodeArm, d);
  d->layer = XObjectAddRef(view);
  d->item = item;
  d->varying = -1;
  d->channelCount = CineChannelCount(item);
  d->channelMap = Shade_NewMap(d->channelCount);
  d->locator = TLayerLocator(item);
  if (d->locator) {
    d->locatorCount = CineChannelCount(d->locator);
    d->locatorMap = Shade_NewMap(d->locatorCount);
  }
  XObject evaluation = CineModEvalToExport(eval);
  CkptArm1(1, ReleaseObjectArm, evaluation);
  d->entry = NodalEvaluatorWrap(CineRenderItem(scene), evaluation, d->channelMap, d->locatorMap);
  CineEval *nodal = NodalEvaluatorGetEval();

  XObject filter = nodal ? (XObject)CineEvalChannelVal(nodal, item, TLAYER_CHAN_FILTER) : NULL;
  if (filter) {
    d->filter = XObjectQuery(filter, gShade.evalIID);
    XObject vmap = XObjectQuery(filter, gShade.vmapIID);
    if (vmap) {
      d->vmapCount = ((const TextureVMapMethods *)vmap->methods)->Count(vmap);
      XObjectRelease(vmap);
    }
    const TextureEvalMethods *m = d->filter ? (const TextureEvalMethods *)d->filter->methods : NULL;
    XObject own = NULL;
    if (m && m->GetVType && KX_SUCCEEDED(m->GetVType(d->filter, &own)) && own) {
      CkptArm1(1, ReleaseObjectArm, own);
      d->nodeType = VTypeAllocate("sample");
      if (!d->nodeType)
        CkptRecover(KXe_OUTOFMEMORY);
      VTypeMerge(d->nodeType, own);
      for (const char *packet : {"sample.facet", "sample.position", "texture.input", "texture.output",
                                 "texture.value"})
        VTypeAddPacket(d->nodeType, packet, VTYPE_WRITE);
    }
  }
  if (LayerM(view)->LinkSample) {
    KxResult code = LayerM(view)->LinkSample(view, NodalEvaluatorObject(d->entry), d->channelMap, d->locatorMap);
    if (KX_FAILED(code))
      CkptRecover(code);
  }
  CineItem *render = CineRenderItem(scene);
  const int32_t sampleVec = render ? CineRenderSampleVec(scene) : -1;
  d->attrs[NODE_SAMPLEVEC] = sampleVec >= 0 ? CineEval2AddChannel(eval, render, sampleVec, CINE_MODCHAN_INPUT) : -1;
  for (int32_t c = TLAYER_CHAN_ENABLE; c <= TLAYER_CHAN_INVERT; c++)
    d->attrs[NODE_ENABLE + c] = CineEval2AddChannel(eval, item, c, CINE_MODCHAN_INPUT);
  for (int32_t k = 0; k < 5; k++)
    d->attrs[NODE_VALUE + k] = CineEval2AddChannel(eval, item, start + k, CINE_MODCHAN_INPUT | CINE_MODCHAN_OUTPUT);
  for (int32_t k = 0; k < 5; k++)
    d->attrs[NODE_RAW + k] = CineEval2AddChannel(eval, item, start + 5 + k, CINE_MODCHAN_OUTPUT);
  return d;
}

void *SN_Alloc(void *data, CineModEvalObj *eval, CineItem *item, XObject itemObject) {
  (void)data, (void)itemObject;
  int32_t start = gShade.outputPackage ? CineItemPackageStartIndex(item, gShade.outputPackage) : -1;
  XObject view = start >= 1 && gShade.layerIID ? CineItemInterface(item, gShade.layerIID) : NULL;
  if (!view)
    return NULL;
  if (CKPT_BEGIN()) {
    XObjectRelease(view);
    CkptPropagate();
    return NULL;
  }
  ShaderNodeData *d = AllocNode(eval, item, view, start);
  CkptEnd();
  XObjectRelease(view);
  return d;
}

/* The sample vector the render item's "sampleVec" holds, or null. */
GV *SampleOf(CineModAttrs *attrs, int32_t attribute) {
  XObject *cell = attribute >= 0 ? (XObject *)CineEval2AttrReadVal(attrs, attribute) : NULL;
  return cell && *cell ? SVec_VectorOf(*cell) : NULL;
}

void DestroyVectorArm(void *v) { GVDestroy((GV *)v); }

/* The evaluation's node sample vector, made on first use; null when the
** evaluation keeps no data.  It is of the render sample vector type: the
** layer object reads packets beyond those its type lists (the mask, the
** ray); the node type's packets are what is copied in and out.  Raises. */
GV *NodeVector(CineModAttrs *attrs) {
  XObject attributes = CineModAttrsToExport(attrs);
  if (!attributes)
    return NULL;
  CkptArm1(1, ReleaseObjectArm, attributes);
  /* A value of its own: a registry pointer would go with the object model, which may
  ** stop and start again in one process. */
  static GUID decoded;
  static const GUID *iid = GUIDDecode(&decoded, CINE_EVALUATION_IID_TEXT);
  XObject evaluation = XObjectQuery(attributes, iid);
  if (!evaluation)
    return NULL;
  CkptArm1(1, ReleaseObjectArm, evaluation);
  GV *vector = (GV *)XCOM_METHOD(evaluation, EVALUATION_SLOT_GETDATA, EvalGetDataFunc)(evaluation);
  if (vector)
    return vector;
  vector = GVCreate("sample", RenderSampleVType(), 0);
  if (!vector)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptArm1(0, DestroyVectorArm, vector);
  KxResult code = XCOM_METHOD(evaluation, EVALUATION_SLOT_SETDATA, EvalSetDataFunc)(evaluation, vector);
  if (KX_FAILED(code))
    CkptRecover(code);
  return vector;
}

/* The node's offsets of the hit surface's bin and the bucket's nodal evaluator into the vector. */
void UseNodeOffsets(const ShaderNodeData *d, GV *sample, GV *vector) {
  SVPktGeometry *geo = SVGeometryPacket(sample);
  Bucket *bucket = SVGetBucket(sample);
  if (!geo || !geo->surface || !bucket)
    return;
  MeshBinNodalOffsets *entry = MeshBinGetNodalOffsets(geo->surface->meshBin, d->item, bucket->nodalEvaluator);
  if (!entry)
    return;
  SVPositionPacket(vector)->vmapOffset = entry->offsets;
  SVPktTxtrInput *in = SVTxtrInputPacket(vector);
  in->basisIndex = entry->uvOffset;
  in->basisFlag = entry->basisFlag;
  in->layerWord = entry->partOffset;
}

void SN_Evaluate(void *data, void *instance, CineModAttrs *attrs, void *node) {
  (void)data, (void)node;
  ShaderNodeData *d = (ShaderNodeData *)instance;
  if (!d || !d->filter)
    return;
  GV *sample = SampleOf(attrs, d->attrs[NODE_SAMPLEVEC]);

  if (!sample)
    return;
  const int32_t *a = d->attrs;
  const int32_t enable = a[NODE_ENABLE] >= 0 ? CineEval2AttrGetInt(attrs, a[NODE_ENABLE]) : 1;
  const double opacity = CineEval2AttrGetFloat(attrs, a[NODE_OPACITY]);
  const int32_t blend = CineEval2AttrGetInt(attrs, a[NODE_BLEND]);
  /* The inputs: a value and a colour with its alpha. */
  float value = (float)CineEval2AttrGetFloat(attrs, a[NODE_VALUE]);
  float color[4];
  for (int k = 0; k < 3; k++)
    color[k] = (float)CineEval2AttrGetFloat(attrs, a[NODE_COLOR + k]);
  color[3] = (float)CineEval2AttrGetFloat(attrs, a[NODE_ALPHA]);
  GV *vector = sample;
  SVPktTxtrValue *tv = SVTxtrValuePacket(sample);
  tv->texValue = value, tv->texAlpha = color[3];
  for (int k = 0; k < 3; k++)
    tv->texColor[k] = color[k];
  SVPktTxtrValue raw = *tv;
  if (enable) {
    GV *own = d->nodeType ? NodeVector(attrs) : NULL;
    if (own) {
      vector = own;
      GVCopyTypeFast(vector, sample, d->nodeType);
    }
    if (d->vmapCount > 0)
      UseNodeOffsets(d, sample, vector);
    int32_t varying = __atomic_load_n(&d->varying, __ATOMIC_RELAXED);
    if (varying < 0) {
      varying = LayerM(d->layer)->IsConstant && LayerM(d->layer)->IsConstant(d->layer) == 0 ? 1 : 0;
      __atomic_store_n(&d->varying, varying, __ATOMIC_RELAXED);
    }
    SVPktTxtrInput *in = SVTxtrInputPacket(vector);
    in->nodalState = varying;
    in->noWrite = 1;
    ((const TextureEvalMethods *)d->filter->methods)->Evaluate(d->filter, NodalEvaluatorObject(d->entry), vector, 0);
    in->noWrite = 0;
    raw = *SVTxtrValuePacket(vector);
    TextureLayerBlendValue(&raw, &value, 0, blend, opacity);
    TextureLayerBlendValue(&raw, color, 1, blend, opacity);
    if (own)
      GVCopyTypeFast(sample, vector, d->nodeType);
  }
  CineEval2AttrSetFloat(attrs, a[NODE_RAW], raw.texValue);
  for (int k = 0; k < 3; k++)
    CineEval2AttrSetFloat(attrs, a[NODE_RAWCOLOR + k], raw.texColor[k]);
  CineEval2AttrSetFloat(attrs, a[NODE_RAWALPHA], raw.texAlpha);
  CineEval2AttrSetFloat(attrs, a[NODE_VALUE], value);
  for (int k = 0; k < 3; k++)
    CineEval2AttrSetFloat(attrs, a[NODE_COLOR + k], color[k]);
  CineEval2AttrSetFloat(attrs, a[NODE_ALPHA], color[3]);
}

int32_t SN_StillValid(void *data, void *instance, CineItem *item, void *node) {
  (void)data, (void)node;
  const ShaderNodeData *d = (const ShaderNodeData *)instance;
  return d && TLayerLocator(item) == d->locator;
}

void SN_Free(void *data, void *instance) {
  (void)data;
  if (instance)
    FreeNode((ShaderNodeData *)instance);
}

void SN_ReleaseVector(void *data, void *instance, void *cacheData) {
  (void)data, (void)instance;
  if (cacheData)
    GVDestroy((GV *)cacheData);
}

const CineMod2Callbacks kNodeModCallbacks = {SN_Test, SN_Alloc, SN_Evaluate, SN_StillValid, SN_Free, NULL,
                                             NULL,    NULL,     SN_ReleaseVector, NULL,      NULL,    NULL};

}  // namespace

/* Shade_DefineNodeModifier: see shadeint.h. */
void Shade_DefineNodeModifier(void) {
  CineMod2Define("$shaderNodes", "textureLayer", "shadeLoc chanLinks itemGroups", &kNodeModCallbacks, NULL, 0);
}
