/*
** Layered shaders of mesh bins: the shader tree's "shaderStack" turned into
** an LShader.
**
** A build walks the stack from its bottom filter up.  A first pass merges
** the packets of every applicable layer into the build's vector type (the
** default-material statics look at it); the second pass adds one shader
** layer per enabled plain layer with priorities 0, -1, ... and one per
** group, whose layers form a sub-shader of their own.  Fully opaque,
** normally blended groups are flattened into their parent.  An opaque
** layer switches off the layers below it whose every written packet it
** writes too, unless a layer in between reads one of them.  The statics
** follow at priority 1.
**
** Group sub-shaders reach the group evaluator through its per-bin context,
** keyed by the bin, the shaded item, the shader type, the nodal evaluator
** and the build's generation: a later build never meets a context whose
** sub-shader another build made, and the context holds its own reference to
** the sub-shader, so a context that outlives its build never points at a
** freed shader.  Each build data lists the groups it gave a context and
** frees those contexts when its shader goes (a texture context's purge
** releases the shaders, so their group contexts go with them).
**
** A shader asked for with a shade effect ends in one effect layer, an
** "sfilt.fxShade" evaluator showing that effect; otherwise a mesh bin's
** shader whose layers write no "shade.output" ends in a default-shader
** layer, an "sfilt.defShade" evaluator with the channels' defaults.  Both
** are wrapped as layer filters without a layer item.
**
** Preparing a layer asks the element's vertex for the UV maps, features
** and vertex maps the layer reads (and those of the nodes feeding it);
** binding it keeps their offsets in its record and sets it up.  With a
** nodal evaluator the layer joins it, the render outputs of the render
** item's tree (and of the groups and folders of its local shader folder)
** register as its outputs, and the nodes' map offsets fill the bin's
** nodal-offset records.
*/
#include <math.h>
#include <string.h>

#include <atomic>

#include <brevik/heap.h>
#include <brevik/hygraph.h>
#include <brevik/plug.h>
#include <brevik/port.h>

#include "talmor/mbin.h"
#include "talmor/shade.h"
#include "talmor/svec.h"
#include "talmor/svpacket.h"
#include "talmor/tblx.h"
#include "talmor/vertex.h"
#include "talmor/txtr.h"

#include "shade/shadedirect.h"
#include "shade/shadeint.h"
#include "shade/shadelight.h"
#include "tblx/tblxint.h"

struct ShaderBuildData {
  Ord subShaders;        /* one reference each */
  Ord groups;            /* group evaluators holding a context of this build, one reference each */
  XObject vtype;         /* "sample": the packets of every applicable layer */
  MeshBin *bin;
  uint32_t type;
  int32_t priority;
  uint32_t nodalFlag;
  NodalEvaluator *nodal;
  Tableau *tableau;
  CineEval *eval;
  /* The build's own. */
  CineItem *item;
  const TableauShaderOptions *options; /* valid during the build only */
  uint32_t generation;
};

/* Every build takes a new generation: the group contexts' key word. */
static std::atomic<uint32_t> gGeneration{1};

static const TextureEvalMethods *EvalM(XObject o) { return (const TextureEvalMethods *)o->methods; }
static const TextureMaskMethods *MaskM(XObject o) { return (const TextureMaskMethods *)o->methods; }

static void ReleaseArm(void *o) { XObjectRelease((XObject)o); }

static CineItem *EvalItem(XObject eval) {
  CineItem *item = NULL;
  if (EvalM(eval)->GetItem && EvalM(eval)->GetItem(eval, &item) < 0)
    item = NULL;
  return item;
}
static void ReleaseStackArm(void *s) { EvalStackRelease((EvalStack *)s); }
static void OrdFreeArm(void *o) { OrdFree((Ord *)o); }

/* An empty list freed when the caller's frame ends.  Raises. */
static Ord *ScratchList(void) {
  Ord *list = (Ord *)StdAlloc(sizeof(Ord));
  OrdInit(list);
  CkptArm2PS(1, FreeHeap, list, sizeof(Ord));
  CkptArm1(1, OrdFreeArm, list);
  return list;
}

/* ---- Build data ---------------------------------------------------------------------------------- */

static void NodalPortListener(void *key, void *clientData, uint32_t event, uint64_t data) {
  (void)clientData;
  ShaderBuildData *d = (ShaderBuildData *)key;
  if (event == 1 && data && d->nodal == (NodalEvaluator *)(uintptr_t)data)
    d->nodal = NULL;
}

static void FreeBuildData(void *p) {
  ShaderBuildData *d = (ShaderBuildData *)p;
  if (!d)
    return;
  if (d->nodalFlag)
    GlobalPortDetach("nshadePort", d);
  for (uint32_t i = 0; i < d->groups.count; i++) {
    XObject group = (XObject)OrdAt(&d->groups, (int)i);
    TextureGroupDropContexts(group, d->generation);
    XObjectRelease(group);
  }
  OrdFree(&d->groups);
  for (uint32_t i = 0; i < d->subShaders.count; i++)
    XObjectRelease((XObject)OrdAt(&d->subShaders, (int)i));
  OrdFree(&d->subShaders);
  XObjectRelease(d->vtype);
  FreeHeap(d, sizeof *d);
}

/* Build data and its shader; the shader owns the data.  Raises (nothing kept). */
static XObject NewShader(CineEval *eval, NodalEvaluator *nodal, MeshBin *bin, uint32_t type,
                         CineItem *item, const TableauShaderOptions *options, uint32_t generation,
                         ShaderBuildData **out) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  ShaderBuildData *d = (ShaderBuildData *)StdAlloc(sizeof *d);
  memset(d, 0, sizeof *d);
  CkptArm1(0, FreeBuildData, d);
  OrdInit(&d->subShaders);
  OrdInit(&d->groups);
  d->eval = eval, d->bin = bin, d->type = type, d->nodal = nodal;
  d->item = item, d->options = options, d->generation = generation;
  d->vtype = VTypeAllocate("sample");
  if (!d->vtype)
    CkptRecover(KXe_OUTOFMEMORY);
  if (nodal) {
    d->nodalFlag = 1;
    if (!GlobalPortAttach("nshadePort", d, NodalPortListener))
      CkptRecover(KXe_FAILED);
  }
  XObject shader = LShaderAllocate("sample", FreeBuildData, d, bin);
  if (!shader)
    CkptRecover(KXe_FAILED);
  CkptEnd(); /* the shader owns the data now */
  *out = d;
  return shader;
}

/* The build data of the shader an instance chain starts from, null when
** that shader was not built here. */
static ShaderBuildData *RootData(XObject shader) {
  return (ShaderBuildData *)Tblx_LShaderDataOf(shader, FreeBuildData);
}

/* ---- Layer records ------------------------------------------------------------------------------- */

static void FreeRecord(void *p) {
  TreeLayerData *r = (TreeLayerData *)p;
  if (!r)
    return;
  if (r->evaluator && EvalM(r->evaluator)->Cleanup)
    EvalM(r->evaluator)->Cleanup(r->evaluator);
  if (r->layer) {
    if (r->build && r->build->nodal)
      NodalEvaluatorRemove(r->layer, r->build->nodal);
    XObjectRelease(r->layer);
  }
  XObjectRelease(r->evaluator);
  XObjectRelease(r->vmap);
  XObjectRelease(r->packets);
  XObjectRelease(r->outPackets);
  if (r->vmapFeatures)
    FreeHeap(r->vmapFeatures, sizeof(int32_t) * (size_t)r->vmapFeatureCount);
  StringFree(r->uniqueName);
  StringFree((char *)r->effectValue);
  FreeHeap(r, sizeof *r);
}

static TreeLayerData *NewRecord(void) {
  TreeLayerData *r = (TreeLayerData *)StdAlloc(sizeof *r);
  memset(r, 0, sizeof *r);
  return r;
}

/* A copy holding references of its own (a flattened group's layer).  Raises. */
static TreeLayerData *CopyRecord(const TreeLayerData *from) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  TreeLayerData *r = NewRecord();
  *r = *from;
  r->uniqueName = NULL, r->vmapFeatures = NULL, r->effectValue = NULL;
  XObjectAddRef(r->evaluator), XObjectAddRef(r->layer), XObjectAddRef(r->vmap);
  XObjectAddRef(r->packets), XObjectAddRef(r->outPackets);
  CkptArm1(0, FreeRecord, r);
  r->uniqueName = StringCopy(from->uniqueName);
  r->effectValue = from->effectValue ? StringCopy(from->effectValue) : NULL;
  if (from->vmapFeatures && from->vmapFeatureCount > 0) {
    size_t size = sizeof(int32_t) * (size_t)from->vmapFeatureCount;
    r->vmapFeatures = (int32_t *)StdAlloc(size);
    memcpy(r->vmapFeatures, from->vmapFeatures, size);
  } else {
    r->vmapFeatureCount = 0;
  }
  CkptEnd();
  return r;
}

static void L_Evaluate(void *data, GV *sample, int32_t value) {
  TreeLayerData *r = (TreeLayerData *)data;
  /* A wrapper with a direct run has an Evaluate: the last test is the other evaluators'. */
  if (r->active == 0 || value < 0 || (!r->direct && !EvalM(r->evaluator)->Evaluate))
    return;
  XObject nodal = NULL;
  if (r->nodalState != 0 && r->build && r->build->nodal)
    nodal = NodalEvaluatorObject(r->build->nodal);
  if (r->vmapFeatures) {
    /* The offsets of the maps the layer reads, as its bind found them. */
    SVPositionPacket(sample)->vmapOffset = r->vmapFeatures;
    SVPktTxtrInput *in = SVTxtrInputPacket(sample);
    in->basisIndex = (int32_t)r->vmapWords[0];
    in->basisFlag = (int32_t)r->vmapWords[1];
    in->layerWord = (int32_t)r->vmapWords[2];
  }
  if (r->direct)
    Shade_DirectLayerEvaluate(r->direct, nodal, sample, value);
  else
    EvalM(r->evaluator)->Evaluate(r->evaluator, nodal, sample, value);
}

/* A group layer's contexts are keyed by the build's nodal evaluator,
** generation and item on the calling thread. */
static void GroupContext(const TreeLayerData *r) {
  if (r->group)
    TextureGroupSetBuildContext(r->build && r->build->nodal ? NodalEvaluatorObject(r->build->nodal) : NULL,
                                r->generation, r->item);
}

/* ---- Vertex maps and features -----------------------------------------------------------------------
** The feature table is the surface's (its kind interface: features by
** type); the request object and the shading context are the element's
** vertex ("tableau.vertex": add a feature, look one up).
*/

#define VM_TXUV 0x54585556u   /* 'TXUV' */
#define VM_VECT 0x56454354u   /* 'VECT' */
#define VM_RGB  0x52474220u   /* 'RGB ' */
#define VM_RGBA 0x52474241u   /* 'RGBA' */
#define VM_WGHT 0x57474854u   /* 'WGHT' */
#define VM_FEATURE 0x20767274u /* " vrt": a vertex feature */

typedef KxResult (*VertexAddFn)(XObject self, uint32_t code, const char *name, int32_t *index);
typedef KxResult (*VertexLookupFn)(XObject self, uint32_t code, const char *name, uint32_t *offset);

static const TextureVMapMethods *VMapM(XObject o) { return (const TextureVMapMethods *)o->methods; }

/* Asks the request object for the feature.  Raises its failure. */
static void Request(XObject request, uint32_t code, const char *name) {
  int32_t index = -1;
  KxResult result = XCOM_METHOD(request, TVERTEX_SLOT_ADD, VertexAddFn)(request, code, name, &index);
  if (KX_FAILED(result))
    CkptRecover(result);
}

/* The offset of the feature in the shading context, -1 when absent.  Raises any other failure. */
static int32_t FeatureOffset(XObject context, uint32_t code, const char *name) {
  uint32_t offset = 0;
  KxResult result = XCOM_METHOD(context, TVERTEX_SLOT_LOOKUP, VertexLookupFn)(context, code, name, &offset);
  if (result == KXe_NOTFOUND)
    return -1;
  if (KX_FAILED(result))
    CkptRecover(result);
  return (int32_t)offset;
}

/* 1 when the surface's feature table lists a tangent basis of that name. */
static int32_t HasBasis(XObject table, const char *name) {
  if (!table || !name)
    return 0;
  int32_t n = TBX_CALL(TBXKIND, TbxKind, table, FeatureCount)(table, TBX_FEATURE_TBAS);
  for (int32_t i = 0; i < n; i++) {
    const char *basis = NULL;
    if (KX_SUCCEEDED(TBX_CALL(TBXKIND, TbxKind, table, FeatureByIndex)(table, TBX_FEATURE_TBAS, i, &basis)) &&
        basis && strcmp(basis, name) == 0)
      return 1;
  }
  return 0;
}

/* The vertex maps and features an evaluator's "textureVMap" view names,
** asked of the request object for a layer of the effect.  Raises. */
static void RequestVMaps(XObject vmap, XObject request, const char *effect, XObject table) {
  int32_t n = VMapM(vmap)->Count(vmap);
  for (int32_t i = 0; i < n; i++) {
    const char *name = NULL;
    if (KX_FAILED(VMapM(vmap)->Name(vmap, i, &name)) || !name || !*name)
      continue;
    uint32_t type = VMapM(vmap)->Type(vmap, i);
    if (type == VM_RGB || type == VM_RGBA || type == VM_TXUV || type == VM_VECT || type == VM_WGHT) {
      Request(request, type, name);
      if (type == VM_TXUV) {
        Request(request, TBX_FEATURE_DPDU, name);
        if (effect && IsKXsEffectNormal(effect) && HasBasis(table, name))
          Request(request, TBX_FEATURE_TBAS, name);
      }
    } else if (type == VM_FEATURE) {
      static const char *const kFeatures[4] = {"partID", "radiance", "tension", "torsion"};
      for (const char *feature : kFeatures)
        if (strcmp(name, feature) == 0)
          Request(request, type, name);
    }
  }
}

/* The offsets of the view's maps in the shading context into the array
** (freed first; count 0 and basis 0 without maps); the offset of the last
** UV or vector map and its tangent-basis flag, and the "partID" offset.
** Raises (the array is freed then). */
static void FillVMapOffsets(XObject vmap, XObject context, int32_t **offsets, uint32_t *count,
                            uint32_t *capacity, int32_t *uvOffset, int32_t *basisFlag, int32_t *partOffset) {
  if (*offsets)
    FreeHeap(*offsets, sizeof(int32_t) * *capacity);
  *offsets = NULL, *count = *capacity = 0, *basisFlag = 0;
  int32_t n = VMapM(vmap)->Count(vmap);
  if (n <= 0)
    return;
  int32_t *array = (int32_t *)StdAlloc(sizeof(int32_t) * (size_t)n);
  *offsets = array, *capacity = (uint32_t)n;
  if (CKPT_BEGIN()) {
    FreeHeap(array, sizeof(int32_t) * (size_t)n);
    *offsets = NULL, *capacity = 0;
    CkptPropagate();
    return;
  }
  for (int32_t i = 0; i < n; i++) {
    const char *name = NULL;
    if (KX_FAILED(VMapM(vmap)->Name(vmap, i, &name)))
      name = NULL;
    uint32_t type = VMapM(vmap)->Type(vmap, i);
    int32_t offset = FeatureOffset(context, type, name);
    if (type == VM_TXUV || type == VM_VECT) {
      *uvOffset = offset;
      *basisFlag = name && FeatureOffset(context, TBX_FEATURE_TBAS, name) >= 0;
    } else if (type == VM_FEATURE && name && strcmp(name, "partID") == 0) {
      *partOffset = offset;
    }
    array[i] = offset;
  }
  CkptEnd();
  *count = (uint32_t)n;
}

/* The same for a locator's one UV map. */
static void FillUVOffset(const char *uvMap, XObject context, MeshBinNodalOffsets *entry) {
  if (!uvMap || !context)
    return;
  if (entry->offsets)
    FreeHeap(entry->offsets, sizeof(int32_t) * entry->capacity);
  entry->offsets = NULL, entry->count = entry->capacity = 0;
  int32_t offset = FeatureOffset(context, VM_TXUV, uvMap);
  entry->offsets = (int32_t *)StdAlloc(sizeof(int32_t));
  entry->offsets[0] = offset;
  entry->count = entry->capacity = 1;
  entry->uvOffset = offset;
}

/* The layer record's own offsets: vmapWords are the UV offset, the
** tangent-basis flag and the "partID" offset. */
static void FillLayerOffsets(TreeLayerData *r, XObject context) {
  uint32_t count = 0, capacity = (uint32_t)r->vmapFeatureCount;
  int32_t uv = (int32_t)r->vmapWords[0], basis = (int32_t)r->vmapWords[1], part = (int32_t)r->vmapWords[2];
  FillVMapOffsets(r->vmap, context, &r->vmapFeatures, &count, &capacity, &uv, &basis, &part);
  r->vmapFeatureCount = (int32_t)count;
  r->vmapWords[0] = (uint32_t)uv, r->vmapWords[1] = (uint32_t)basis, r->vmapWords[2] = (uint32_t)part;
}

/* ---- Node items ------------------------------------------------------------------------------------------- */

typedef struct NodeList {
  Ord items;
} NodeList;

static void CollectNode(void *data, CineItem *node) { OrdAppend(&((NodeList *)data)->items, node); }
static void FreeNodeList(void *p) { OrdFree(&((NodeList *)p)->items); }

/* The items that feed the layer into list (freed by the caller's frame, which holds the list). */
static void FeedingNodes(CineItem *layer, NodeList *list) {
  OrdInit(&list->items);
  CkptArm1(1, FreeNodeList, list);
  if (layer)
    NShadeItemEnumerate(layer, CollectNode, list);
}

/* The shading evaluation of the item's scene, asked only when there are nodes. */
static CineEval *NodeEval(CineItem *item, const NodeList *nodes) {
  return nodes->items.count && item ? ShadeCineEval(CineItemContext(item)) : NULL;
}

/* The evaluator a node layer's "filter" holds in the evaluation (no reference), or null. */
static XObject NodeFilter(CineEval *eval, CineItem *node) {
  return Shade_IsLayer(node) ? (XObject)CineEvalChannelVal(eval, node, TLAYER_CHAN_FILTER) : NULL;
}

/* A locator node's UV map, or null. */
static const char *NodeUVMap(CineEval *eval, CineItem *node) {
  void *value = TLocEvalStackChannel(eval, node);
  TLocStack *stack = value ? EvalStackExoExtract(value) : NULL;
  const char *uv = NULL;
  return stack && TLocStackUVMap(stack, &uv, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL) ? uv : NULL;
}

/* The requests of the nodes that feed the layer: a node layer's vertex maps, a node locator's UV map. */
static void RequestNodes(CineItem *layer, XObject request, XObject table) {
  NodeList nodes;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  FeedingNodes(layer, &nodes);
  CineEval *eval = NodeEval(layer, &nodes);
  for (uint32_t i = 0; eval && i < nodes.items.count; i++) {
    CineItem *node = (CineItem *)nodes.items.elements[i];
    if (XObject filter = NodeFilter(eval, node)) {
      XObject vmap = XObjectQuery(filter, gShade.vmapIID);
      CkptArm1(1, ReleaseArm, vmap);
      if (vmap)
        RequestVMaps(vmap, request, TLayerEffect(node), table);
    } else if (Shade_IsType(node, SHADE_T_TXTRLOCATOR)) {
      if (const char *uv = NodeUVMap(eval, node)) {
        Request(request, VM_TXUV, uv);
        Request(request, TBX_FEATURE_DPDU, uv);
      }
    }
  }
  CkptEnd();
}

/* The node offsets of the nodes that feed the layer, per (bin, node, nodal evaluator).  Raises. */
static void NodeOffsets(const TreeLayerData *r, XObject context) {
  NodeList nodes;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  FeedingNodes(r->layerItem, &nodes);
  CineEval *eval = NodeEval(r->layerItem, &nodes);
  void *subkey = r->build ? r->build->nodal : NULL;
  for (uint32_t i = 0; eval && i < nodes.items.count; i++) {
    CineItem *node = (CineItem *)nodes.items.elements[i];
    if (XObject filter = NodeFilter(eval, node)) {
      XObject vmap = XObjectQuery(filter, gShade.vmapIID);
      CkptArm1(1, ReleaseArm, vmap);
      XObject eval2 = XObjectQuery(filter, gShade.evalIID);
      CkptArm1(1, ReleaseArm, eval2);
      if (vmap && VMapM(vmap)->Count(vmap) > 0 && r->bin && context) {
        MeshBinNodalOffsets *entry = MeshBinGetNodalOffsets(r->bin, node, subkey);
        if (entry) {
          uint32_t capacity = entry->capacity;
          FillVMapOffsets(vmap, context, &entry->offsets, &entry->count, &capacity, &entry->uvOffset,
                          &entry->basisFlag, &entry->partOffset);
          entry->capacity = capacity;
        }
      }
      if (eval2 && EvalM(eval2)->Setup) {
        KxResult code = EvalM(eval2)->Setup(eval2, 0);
        if (KX_FAILED(code))
          CkptRecover(code);
      }
    } else if (Shade_IsType(node, SHADE_T_TXTRLOCATOR) && r->bin) {
      if (const char *uv = NodeUVMap(eval, node))
        if (MeshBinNodalOffsets *entry = MeshBinGetNodalOffsets(r->bin, node, subkey))
          FillUVOffset(uv, context, entry);
    }
  }
  CkptEnd();
}

/* Adds the render outputs under item (and in its groups and folders, but
** skip) to the nodal evaluator; with outputs 0 only those in its groups
** and folders.  Raises. */
static void AddOutputs(CineItem *item, NodalEvaluator *nodal, int32_t outputs, CineItem *skip, int32_t depth) {
  Cinema *scene = CineItemContext(item);
  int32_t n = depth < 64 ? CineSubItemCount(scene, item) : 0;
  for (int32_t i = 0; i < n; i++) {
    CineItem *sub = CineSubItemByIndex(scene, item, i);
    if (sub == skip)
      continue;
    if (outputs && Shade_IsRenderOutput(sub)) {
      XObject view = CineItemInterface(sub, gShade.layerIID);
      CkptArm1(1, ReleaseArm, view);
      KxResult code = view ? NodalEvaluatorAdd(view, nodal) : 0;
      if (KX_FAILED(code))
        CkptRecover(code);
    } else if (TLayerIsGroup(sub) || TLayerIsFolder(sub)) {
      AddOutputs(sub, nodal, 1, NULL, depth + 1);
    }
  }
}

/* The render outputs of the render item above item: its own tree's, and
** those in the groups and folders of its local shader folder (not those
** directly in it).  Raises. */
static void RegisterOutputs(CineItem *item, NodalEvaluator *nodal) {
  CineItem *render = item;
  for (int32_t guard = 0; render && !Shade_IsType(render, SHADE_T_RENDER) && guard < 100000; guard++)
    render = CineItemParent(render);
  if (!render)
    return;
  CineItem *local = ShaderGetLocalFolder(render);
  AddOutputs(render, nodal, 1, local, 0);
  if (local)
    AddOutputs(local, nodal, 0, NULL, 0);
}

/* ---- Layer callbacks ---------------------------------------------------------------------------------------- */

static void L_Prepare(void *data, void *a, void *b) {
  TreeLayerData *r = (TreeLayerData *)data;
  XObject table = (XObject)a, request = (XObject)b;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  if (r->effectValue && *r->effectValue && request) {
    /* An effect layer's UV map. */
    Request(request, VM_TXUV, r->effectValue);
    Request(request, TBX_FEATURE_DPDU, r->effectValue);
    if (HasBasis(table, r->effectValue))
      Request(request, TBX_FEATURE_TBAS, r->effectValue);
    r->vmapWords[0] = (uint32_t)FeatureOffset(request, VM_TXUV, r->effectValue);
    CkptEnd();
    return;
  }
  if (EvalM(r->evaluator)->RequestFeatures) {
    GroupContext(r);
    EvalM(r->evaluator)->RequestFeatures(r->evaluator, table, request, r->bin, (int32_t)r->shaderType);
  }
  if (request) {
    if (r->vmap)
      RequestVMaps(r->vmap, request, r->effect, table);
    RequestNodes(r->layerItem, request, table);
  }
  CkptEnd();
}

static int32_t L_SliceInt(void *data, XObject wanted, void *context) {
  TreeLayerData *r = (TreeLayerData *)data;
  XObject shading = (XObject)context;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return -1;
  }
  GroupContext(r);
  int32_t index = 0; /* an evaluator without a Bind takes part in every pass */
  if (EvalM(r->evaluator)->Bind)
    index = EvalM(r->evaluator)->Bind(r->evaluator, wanted, (const char *)context, r->bin, (int32_t)r->shaderType);
  if (r->vmap && shading)
    FillLayerOffsets(r, shading);
  if (index >= 0 && EvalM(r->evaluator)->Setup) {
    KxResult code = EvalM(r->evaluator)->Setup(r->evaluator, index);
    if (KX_FAILED(code))
      CkptRecover(code);
  }
  NodalEvaluator *nodal = r->build ? r->build->nodal : NULL;
  CineItem *item = nodal ? EvalItem(r->evaluator) : NULL;
  if (item) {
    XObject view = r->layer ? XObjectAddRef(r->layer) : CineItemInterface(item, gShade.layerIID);
    CkptArm1(1, ReleaseArm, view);
    KxResult code = view ? NodalEvaluatorAdd(view, nodal) : 0;
    if (KX_FAILED(code))
      CkptRecover(code);
    RegisterOutputs(item, nodal);
  }
  NodeOffsets(r, shading);
  CkptEnd();
  return index;
}

static void L_SliceType(void *data, XObject wanted, XObject *type) {
  TreeLayerData *r = (TreeLayerData *)data;
  if (EvalM(r->evaluator)->PassPackets)
    *type = EvalM(r->evaluator)->PassPackets(r->evaluator, wanted, *type);
}

static const LShaderLayerFuncs kTreeLayerFuncs = {FreeRecord, L_Evaluate, L_Prepare,
                                                  L_SliceInt, NULL,       L_SliceType};

/* Shade_TreeLayerFuncs: see shadeint.h. */
const LShaderLayerFuncs *Shade_TreeLayerFuncs(void) { return &kTreeLayerFuncs; }

/* A layer's node with the static before it: the layer's direct run writes
** the static's bytes over whole, so where it takes the sample the static is
** left out; anywhere else the static is stored first, as its node did.  What
** the layer's record answers was settled by the offer when the slice was made
** (see L_Absorb); the sample's holding of the packet, the sample-channel
** service and the direct-layer switch are asked at every sample. */
static __attribute__((noinline)) void AbsorbedGeneralPath(const LShaderAbsorbed *a, GV *sample, int32_t value) {
  Tblx_LShaderAbsorbedStore(a, sample);
  L_Evaluate(a->layer, sample, value);
}

static void L_EvaluateAbsorbed(void *data, GV *sample, int32_t value) {
  const LShaderAbsorbed *a = (const LShaderAbsorbed *)data;
  const TreeLayerData *r = (const TreeLayerData *)a->layer;
  if (sample->block.cursorLevel == (int32_t)sample->current && SVec_PlainAtCursor(sample, a->index) &&
      !Shade_Channels() && gShadeDirectLayers.load(std::memory_order_relaxed) &&
      Shade_DirectLayerRun(r->direct, NULL, sample, value))
    return;
  AbsorbedGeneralPath(a, sample, value);
}

/* ShadeLightRunMake: see shadelight.h. */
int32_t ShadeLightRunMake(XObject slice, ShadeLightRun *out) {
  memset(out, 0, sizeof *out);
  LShaderRun runs[2];
  if (!Tblx_LShaderSliceAbsorbedPair(slice, runs) || runs[0].run != L_EvaluateAbsorbed)
    return 0;
  const LShaderAbsorbed *a = (const LShaderAbsorbed *)runs[0].data;
  const TreeLayerData *r = (const TreeLayerData *)a->layer;
  const uint8_t *packets = r && r->direct ? Tblx_LightMaterialPackets(r->direct->inner) : NULL;
  if (!packets || a->index < 0 || a->index != VPacketOffset("sample", "light.color") ||
      a->size > TBLX_LIGHT_COLOR_BYTES)
    return 0;
  *out = ShadeLightRun{a, packets, runs[1].run, runs[1].data, runs[0].value, runs[1].value};
  return 1;
}

/* ShadeLightRunEvaluate: see shadelight.h.  The direct run as
** Shade_DirectLayerRun makes it, the material's evaluation (CopyPackets in
** tblx/lightmat.cpp) done here: it writes no ray packet, so the unmasked
** run's keeping of the ray's importance has nothing to restore. */
void ShadeLightRunEvaluate(const ShadeLightRun *run, GV *sample) {
  const LShaderAbsorbed *a = (const LShaderAbsorbed *)run->absorbed;
  const ShadeDirectLayer *d = ((const TreeLayerData *)a->layer)->direct;
  uint8_t *color = sample->block.cursorLevel == (int32_t)sample->current
                       ? (uint8_t *)SVec_PlainAtCursor(sample, a->index)
                       : NULL;
  SVPktMask *mask = color && d->masked ? SVMaskPacketIn(sample) : NULL;
  if (color && !Shade_Channels() && gShadeDirectLayers.load(std::memory_order_relaxed) &&
      !(mask && mask->maskId != 0 && (mask->maskId == 1 || (uint32_t)mask->maskId == d->layerKey))) {
    if (mask)
      mask->layerOpacity = 1.0f;
    memcpy(color, run->packets, TBLX_LIGHT_COLOR_BYTES);
    memcpy(SVVolumePacketIn(sample), run->packets + TBLX_LIGHT_COLOR_BYTES, TBLX_LIGHT_VOLUME_BYTES);
    memcpy(SVDensityPacketIn(sample), run->packets + TBLX_LIGHT_COLOR_BYTES + TBLX_LIGHT_VOLUME_BYTES,
           TBLX_LIGHT_DENSITY_BYTES);
  } else {
    L_EvaluateAbsorbed((void *)a, sample, run->absorbedValue);
  }
  run->run(run->data, sample, run->value);
}

/* The offer for a static just before a layer: taken when the layer has a
** direct run whose inner evaluator (a light material, or a surface material
** in its output pass) writes those bytes over at every run (and direct runs
** are on when the slice is made).  The layer must also be on, without a
** nodal state and with no vertex map to place, so that its absorbed run need
** not ask: the build settles the first two for the record's life, and a bind
** (this slice's or any later one's) fills offsets of vertex maps only for a
** view naming some, its evaluator's count, fixed when it is made. */
static int32_t L_Absorb(void *data, int32_t value, int32_t index, size_t size) {
  const TreeLayerData *r = (const TreeLayerData *)data;
  if (!gShadeDirectLayers.load(std::memory_order_relaxed) || !r->direct || r->group || r->active == 0 ||
      r->nodalState != 0 || r->vmapFeatures || (r->vmap && VMapM(r->vmap)->Count(r->vmap) > 0) || value < 0)
    return 0;
  return Tblx_LightMaterialCovers(r->direct->inner, index, size) ||
         Shade_MaterialCovers(r->direct->inner, value, index, size);
}

/* Shade_OfferTreeLayerAbsorb: see shadeint.h. */
void Shade_OfferTreeLayerAbsorb(void) { Tblx_LShaderSetAbsorb(&kTreeLayerFuncs, L_Absorb, L_EvaluateAbsorbed); }

/* ---- Tests and look-ups ---------------------------------------------------------------------------- */

/* The options' layer filter's answer for the layer, 1 without a filter. */
static int32_t FilterVerdict(const ShaderBuildData *d, CineItem *layer) {
  const TableauShaderOptions *o = d->options;
  return !o || !o->layerFilter ? 1 : o->layerFilter(o->filterData, layer);
}

static int32_t FilterKeeps(const ShaderBuildData *d, CineItem *layer) { return FilterVerdict(d, layer) != 0; }


/* The packets the evaluator reads and writes (referenced).  A failure code is raised. */
static XObject EvalPackets(XObject eval) {
  XObject type = NULL;
  if (EvalM(eval)->GetVType) {
    KxResult code = EvalM(eval)->GetVType(eval, &type);
    if (KX_FAILED(code))
      CkptRecover(code);
  }
  if (!type) {
    type = VTypeAllocate("sample");
    if (!type)
      CkptRecover(KXe_OUTOFMEMORY);
  }
  return type;
}

static int32_t Params(XObject eval, double *opacity, int32_t *mode) {
  int32_t invert = 0;
  *opacity = 1.0, *mode = 0;
  if (!EvalM(eval)->Blend)
    return 1;
  int32_t on = EvalM(eval)->Blend(eval, opacity, &invert, mode);
  *opacity = *opacity < 0.0 ? 0.0 : *opacity > 1.0 ? 1.0 : *opacity;
  return on;
}

static int32_t GroupMaskApplies(const ShaderBuildData *d, CineItem *group, XObject mask) {
  if (!d->bin)
    return 1;
  MeshBinScanSetNode(d->bin, group);
  return MeshBinTestMask(d->bin, mask, d->item, (int32_t)d->type);
}

static EvalStack *InnerStack(XObject mask) {
  EvalStack *inner = NULL;
  if (MaskM(mask)->Stack && MaskM(mask)->Stack(mask, &inner) < 0)
    inner = NULL;
  return inner;
}

/* Calls visit for every filter of the stack from its bottom source up to
** the stack itself.  Raises. */
static void WalkStack(EvalStack *stack, void (*visit)(EvalStack *filter, void *context), void *context) {
  if (!stack)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  Ord *list = ScratchList();
  int32_t guard = 0;
  for (EvalStack *s = stack; s && guard < 100000; s = EvalStackSource(s), guard++)
    OrdAppend(list, s);
  for (int32_t i = (int32_t)list->count - 1; i >= 0; i--)
    visit((EvalStack *)OrdAt(list, i), context);
  CkptEnd();
}

/* ---- Packet scan ------------------------------------------------------------------------------------- */

static void ScanStack(ShaderBuildData *d, EvalStack *stack, XObject target, int32_t depth);

static void ScanFilterBody(ShaderBuildData *d, EvalStack *filter, XObject target, int32_t depth) {
  XObject eval = TxtrEvalFromStack(filter);
  if (!eval)
    return;
  XObject mask = TxtrMaskFromStack(filter);
  if (mask) {
    CineItem *group = EvalItem(eval);
    if (!GroupMaskApplies(d, group, mask) || !FilterKeeps(d, group))
      return;
  } else if (!FilterKeeps(d, EvalItem(eval))) {
    return;
  }
  XObject own = EvalPackets(eval);
  CkptArm1(1, ReleaseArm, own);
  VTypeMerge(target, own);
  if (mask && depth < 64)
    ScanStack(d, InnerStack(mask), target, depth + 1);
}

static void ScanFilter(ShaderBuildData *d, EvalStack *filter, XObject target, int32_t depth) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  ScanFilterBody(d, filter, target, depth);
  CkptEnd();
}

typedef struct ScanCtx {
  ShaderBuildData *d;
  XObject target;
  int32_t depth;
} ScanCtx;

static void ScanVisit(EvalStack *filter, void *context) {
  ScanCtx *c = (ScanCtx *)context;
  ScanFilter(c->d, filter, c->target, c->depth);
}

static void ScanStack(ShaderBuildData *d, EvalStack *stack, XObject target, int32_t depth) {
  ScanCtx c = {d, target, depth};
  WalkStack(stack, ScanVisit, &c);
}

/* ---- Occlusion ---------------------------------------------------------------------------------------- */

static int32_t On(const TreeLayerData *r) { return r->active != 0; }

static int32_t EffectContains(const char *effect, const char *word) {
  return effect && strstr(effect, word) != NULL;
}

/* Switches off the layers of list below the opaque new one that it overwrites
** and that neither it nor a layer in between reads.  A render output writes no
** shading (its output packets are empty) and stays on: it records the output
** masks of the surfaces it sees. */
static void HideBelow(TreeLayerData *l, Ord *list) {
  if (!l->opaque)
    return;
  int32_t n = (int32_t)list->count;
  for (int32_t i = n - 1; i >= 0; i--) {
    TreeLayerData *c = (TreeLayerData *)OrdAt(list, i);
    if (c == l || c->active != 1 || (c->layerFlags & 0x10u))
      continue;
    if (!VTypeOverwrite(c->outPackets, l->outPackets))
      continue;
    if (l->effectExclusive) {
      if (!c->effectExclusive)
        continue;
      if (l->effect && *l->effect && c->effect && *c->effect && strcmp(l->effect, c->effect) != 0)
        continue;
    }
    /* The opaque layer itself may read what the candidate writes (a shader
    ** over its material): then the candidate is not overwritten but used. */
    int32_t kept = (VTypeIntersect(c->packets, l->packets, 1) & VTYPE_READ) != 0;
    for (int32_t k = i + 1; k < n - 1 && !kept; k++) {
      TreeLayerData *m = (TreeLayerData *)OrdAt(list, k);
      if (m->group || !On(m))
        continue;
      int32_t fur = (TLayerFlags(m->layerItem) & 0x100000u) || EffectContains(m->effect, "fur");
      if (fur && !(l->layerFlags & 4u))
        kept = 1;
      else if (VTypeIntersect(c->packets, m->packets, 1) & VTYPE_READ)
        kept = 1;
    }
    if (!kept)
      c->active = 0;
  }
}

typedef struct DropCtx {
  Ord *list;
} DropCtx;

static void DropVisit(void *data, void *context) {
  Ord *list = ((DropCtx *)context)->list;
  TreeLayerData *r = (TreeLayerData *)data;
  if (!r || !On(r) || (r->layerFlags & 0x10u) || !r->uniqueName)
    return;
  for (uint32_t i = 0; i < list->count; i++) {
    TreeLayerData *o = (TreeLayerData *)OrdAt(list, (int)i);
    if (o->active == 0 && o->uniqueName && strcmp(o->uniqueName, r->uniqueName) == 0) {
      r->active = 0;
      return;
    }
  }
}

static void DropHidden(XObject shader, Ord *list) {
  DropCtx ctx = {list};
  /* Only tree-layer records: statics and sub-shader layers carry other data. */
  Tblx_LShaderEnumerateFuncs(shader, &kTreeLayerFuncs, DropVisit, &ctx, 1);
}

/* ---- Adding layers --------------------------------------------------------------------------------------- */

static void AddStack(ShaderBuildData *d, XObject shader, EvalStack *stack, Ord *occlusion, int32_t depth);

static XObject GroupSubShader(ShaderBuildData *d, EvalStack *inner, int32_t parentSubMask, Ord *list,
                              int32_t depth);

typedef struct CopyCtx {
  XObject shader;
  ShaderBuildData *d;
} CopyCtx;

static void CopyVisit(void *data, void *context) {
  CopyCtx *c = (CopyCtx *)context;
  TreeLayerData *from = (TreeLayerData *)data;
  if (!On(from))
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  TreeLayerData *r = CopyRecord(from);
  CkptArm1(0, FreeRecord, r);
  r->build = c->d;
  LShaderAddLayer(c->shader, c->d->priority, &kTreeLayerFuncs, r->uniqueName, r->layerFlags, r);
  CkptEnd();
  c->d->priority--;
  LShaderMergeVType(c->shader, r->packets);
}

static int32_t WritesPacket(XObject type, const char *packet) {
  return (VTypeTestName(type, packet) & VTYPE_WRITE) != 0;
}

/* Appends the group's plain records to the parent list; 1 (nothing appended)
** when one of them writes "sample.groupMask". */
static int32_t GroupMerge(Ord *parent, Ord *group) {
  for (uint32_t i = 0; i < group->count; i++) {
    TreeLayerData *r = (TreeLayerData *)OrdAt(group, (int)i);
    if (!r->group && WritesPacket(r->packets, "sample.groupMask"))
      return 1;
  }
  if (group->count) {
    TreeLayerData *last = (TreeLayerData *)OrdAt(group, (int)group->count - 1);
    if (!last->group && !last->masked && !(last->layerFlags & 0x10u) &&
        WritesPacket(last->packets, "sample.mask"))
      last->active = 0;
  }
  for (uint32_t i = 0; i < group->count; i++) {
    TreeLayerData *r = (TreeLayerData *)OrdAt(group, (int)i);
    if (r->group)
      continue;
    OrdAppend(parent, r);
    if (r->opaque)
      HideBelow(r, parent);
  }
  return 0;
}

static void FillCommon(ShaderBuildData *d, TreeLayerData *r, XObject vmap, CineItem *layerItem) {
  r->vmap = XObjectAddRef(vmap);
  r->build = d, r->bin = d->bin, r->item = d->item, r->layerItem = layerItem;
  r->shaderType = d->type, r->generation = d->generation;
  r->active = 1;
  r->uniqueName = StringCopy(layerItem ? CineItemUniqueName(layerItem) : NULL);
  if (!r->outPackets)
    r->outPackets = XObjectAddRef(r->packets);
  XObject e = r->evaluator;
  uint32_t flags = 0;
  int32_t shader = EvalM(e)->Shader && EvalM(e)->Shader(e);
  int32_t material = EvalM(e)->Material && EvalM(e)->Material(e);
  if (EvalM(e)->Implicit && EvalM(e)->Implicit(e))
    flags |= 2u;
  if (shader)
    flags |= 4u;
  if (material)
    flags |= 8u;
  if (layerItem && Shade_IsRenderOutput(layerItem))
    flags |= 0x10u;
  /* Without a nodal evaluator and unmasked, such a layer writes the same at every sample. */
  if (!r->group && !r->masked && r->nodalState == 0 && Shade_LayerPlaced(e))
    flags |= LSHADERf_PLACED;
  r->layerFlags = flags;
  r->direct = Shade_DirectLayer(e);
  r->effectExclusive = !r->group && (TLayerFlags(layerItem) & 0x80u) && !shader && !material;
}

static void PlainRecord(ShaderBuildData *d, TreeLayerData *r, XObject eval, CineItem *layerItem, double opacity,
                        int32_t mode) {
  r->evaluator = XObjectAddRef(eval);
  r->layer = layerItem ? CineItemInterface(layerItem, gShade.layerIID) : NULL;
  r->masked = TLayerMaskLayer(layerItem) || TLayerIsMasked(layerItem);
  r->nodalState = TLayerIsRigged(layerItem) ? -1 : 0;
  r->effect = layerItem ? TLayerEffect(layerItem) : NULL;
  if (TLayerIsOpaque(opacity, mode, layerItem) && EvalM(eval)->Opaque)
    r->opaque = (uint32_t)EvalM(eval)->Opaque(eval);
  r->packets = EvalPackets(eval);
  if (EvalM(eval)->GetMaskVType) {
    XObject out = NULL;
    if (EvalM(eval)->GetMaskVType(eval, &out) >= 0)
      r->outPackets = out;
  }
}

/* Lists the group among those holding a context of the build.  Raises. */
static void RememberGroup(ShaderBuildData *d, XObject group) {
  for (uint32_t i = 0; i < d->groups.count; i++)
    if (OrdAt(&d->groups, (int)i) == group)
      return;
  OrdAppend(&d->groups, group);
  XObjectAddRef(group);
}

static void FreeHeld(void *p) {
  TreeLayerData **held = (TreeLayerData **)p;
  FreeRecord(*held);
  *held = NULL;
}

/* Adds one filter of a stack; a record not yet owned by the shader stays in
** *held (freed by the caller's frame).  Raises. */
static void AddFilterBody(ShaderBuildData *d, XObject shader, EvalStack *filter, Ord *occlusion,
                          int32_t depth, TreeLayerData **held) {
  XObject eval = TxtrEvalFromStack(filter);
  if (!eval)
    return;
  XObject mask = TxtrMaskFromStack(filter);
  XObject vmap = EvalStackPath(filter, gShade.pathVMap);
  double opacity;
  int32_t mode;
  CineItem *layerItem = EvalItem(eval);
  TreeLayerData *r = NULL;
  int32_t merged = 0;
  Ord *groupList = NULL;
  if (!mask) {
    if (!FilterKeeps(d, layerItem) || !Params(eval, &opacity, &mode))
      return;
    r = *held = NewRecord();
    PlainRecord(d, r, eval, layerItem, opacity, mode);
  } else {
    int32_t on = Params(eval, &opacity, &mode);
    if (!on || !GroupMaskApplies(d, layerItem, mask) || depth >= 64)
      return;
    /* Only the unit's own group evaluator keeps a verdict and per-bin contexts. */
    const char *kind = XObjectType(eval);
    int32_t own = kind && strcmp(kind, "sfilt.txtrGroup") == 0;
    int32_t verdict = FilterVerdict(d, layerItem); /* 2: the group's mask value is 0 */
    if (own)
      TextureGroupSetVerdict(eval, verdict);
    if (!verdict)
      return;
    XObject gtype = VTypeAllocate("sample");
    if (!gtype)
      CkptRecover(KXe_OUTOFMEMORY);
    CkptArm1(1, ReleaseArm, gtype);
    VTypeAddPacket(gtype, "sample.mask", VTYPE_READ | VTYPE_WRITE);
    VTypeAddPacket(gtype, "shaderType", VTYPE_READ);
    EvalStack *inner = InnerStack(mask);
    const TextureMaskMethods *m = MaskM(mask);
    int32_t subMask = m->SubMask ? m->SubMask(mask) : 0;
    int32_t parentSubMask = m->ParentSubMask ? m->ParentSubMask(mask) : 0;
    int32_t surfType = m->SurfaceType ? m->SurfaceType(mask) : 0;
    int32_t addLayer = m->AddLayer ? m->AddLayer(mask) : 0;
    ScanStack(d, inner, gtype, depth + 1);
    if (VTypeCount(gtype) == 0)
      return;
    groupList = ScratchList();
    XObject sub = GroupSubShader(d, inner, parentSubMask, groupList, depth + 1);
    if (!sub)
      return;
    CkptArm1(1, ReleaseArm, sub);
    TextureGroupSetBuildContext(d->nodal ? NodalEvaluatorObject(d->nodal) : NULL, d->generation, d->item);
    if (own) {
      RememberGroup(d, eval); /* first: a context made below is always dropped again */
      KxResult code = TextureGroupSetShader(eval, d->bin, (int32_t)d->type, sub);
      if (KX_FAILED(code))
        CkptRecover(code);
    }
    r = *held = NewRecord();
    r->evaluator = XObjectAddRef(eval);
    r->packets = XObjectAddRef(gtype);
    r->group = 1;
    r->subShader = sub;
    OrdAppend(&d->subShaders, XObjectAddRef(sub));
    int32_t flat = opacity == 1.0 && mode == 0 && subMask == 0 && parentSubMask == 0;
    if (!(surfType == 2 && addLayer) && flat && occlusion)
      merged = !GroupMerge(occlusion, groupList);
  }
  FillCommon(d, r, vmap, layerItem);
  if (merged) {
    CopyCtx ctx = {shader, d};
    Tblx_LShaderEnumerateFuncs(r->subShader, &kTreeLayerFuncs, CopyVisit, &ctx, 1);
    return; /* the caller frees the group record */
  }
  LShaderAddLayer(shader, d->priority, &kTreeLayerFuncs, r->uniqueName, r->layerFlags, r);
  *held = NULL; /* the shader owns the record from here on */
  d->priority--;
  LShaderMergeVType(shader, r->packets);
  if (!r->group && occlusion) {
    OrdAppend(occlusion, r);
    if ((TLayerFlags(layerItem) & 0x100u) && mode != 0) {
      for (uint32_t i = 0; i < occlusion->count; i++)
        ((TreeLayerData *)OrdAt(occlusion, (int)i))->active = -1;
    } else {
      HideBelow(r, occlusion);
      DropHidden(shader, occlusion);
    }
  }
}

static void AddFilter(ShaderBuildData *d, XObject shader, EvalStack *filter, Ord *occlusion, int32_t depth) {
  TreeLayerData *volatile held = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, FreeHeld, (void *)&held);
  AddFilterBody(d, shader, filter, occlusion, depth, (TreeLayerData **)&held);
  CkptEnd();
}

typedef struct AddCtx {
  ShaderBuildData *d;
  XObject shader;
  Ord *occlusion;
  int32_t depth;
} AddCtx;

static void AddVisit(EvalStack *filter, void *context) {
  AddCtx *c = (AddCtx *)context;
  AddFilter(c->d, c->shader, filter, c->occlusion, c->depth);
}

static void AddStack(ShaderBuildData *d, XObject shader, EvalStack *stack, Ord *occlusion, int32_t depth) {
  AddCtx c = {d, shader, occlusion, depth};
  WalkStack(stack, AddVisit, &c);
}

/* The sub-shader of a group's inner stack (one reference), null when it has no layer. */
static XObject GroupSubShader(ShaderBuildData *d, EvalStack *inner, int32_t parentSubMask, Ord *list,
                              int32_t depth) {
  int32_t position = d->bin ? MeshBinScanCurrent(d->bin) : 0;
  if (CKPT_BEGIN()) {
    if (d->bin)
      MeshBinScanSetCurrent(d->bin, position);
    CkptPropagate();
    return NULL;
  }
  ShaderBuildData *g = NULL;
  XObject sub = NewShader(d->eval, d->nodal, d->bin, d->type, d->item, d->options, d->generation, &g);
  CkptArm1(0, ReleaseArm, sub);
  if (d->bin)
    MeshBinScanSetCurrent(d->bin, position);
  ScanStack(g, inner, g->vtype, depth);
  if (d->bin)
    MeshBinScanSetCurrent(d->bin, position);
  g->priority = 0;
  AddStack(g, sub, inner, list, depth);
  if (d->bin)
    MeshBinScanSetCurrent(d->bin, position);
  CkptEnd();
  if (g->priority == 0 && parentSubMask == 0) {
    XObjectRelease(sub);
    return NULL;
  }
  return sub;
}

/* ---- Statics -------------------------------------------------------------------------------------------- */

static void PutF(uint8_t *block, int32_t offset, float value) { memcpy(block + offset, &value, 4); }
static void PutI(uint8_t *block, int32_t offset, uint32_t value) { memcpy(block + offset, &value, 4); }
static void OrI(uint8_t *block, int32_t offset, uint32_t value) {
  uint32_t v;
  memcpy(&v, block + offset, 4);
  v |= value;
  memcpy(block + offset, &v, 4);
}

/* The isolated-effect table: per name, up to three parms offsets, then three recolor offsets. */
typedef struct IsolatedEffect {
  const char *name;
  int16_t parms[3];
  float value;
  int16_t recolor[3];
  uint8_t transmit; /* the word at parms 280 takes bit 2 */
} IsolatedEffect;

static const IsolatedEffect kIsolated[] = {
    {"diffColor", {156, -1, -1}, 1.0f, {-1, -1, -1}, 0},
    {"specColor", {160, -1, -1}, 0.4f, {-1, -1, -1}, 0},
    {"reflColor", {164, -1, -1}, 1.0f, {-1, -1, -1}, 0},
    {"tranColor", {168, -1, -1}, 1.0f, {-1, -1, -1}, 1},
    {"subsColor", {172, -1, -1}, 1.0f, {-1, -1, -1}, 0},
    {"lumiColor", {176, -1, -1}, 1.0f, {-1, -1, -1}, 0},
    {"diffAmount", {0, 4, 8}, 1.0f, {-1, -1, -1}, 0},
    {"specAmount", {12, 16, 20}, 1.0f, {-1, -1, -1}, 0},
    {"rough", {12, 16, 20}, 1.0f, {-1, -1, -1}, 0},
    {"reflAmount", {24, 28, 32}, 1.0f, {-1, -1, -1}, 0},
    {"tranAmount", {36, 40, 44}, 1.0f, {-1, -1, -1}, 1},
    {"subsAmount", {48, 52, 56}, 1.0f, {-1, -1, -1}, 0},
    {"lumiAmount", {60, 64, 68}, 1.0f, {-1, -1, -1}, 0},
    {"recolorTo", {-1, -1, -1}, 1.0f, {24, 28, 32}, 0},
    {"recolorFrom", {-1, -1, -1}, 1.0f, {12, 16, 20}, 0},
    {"recolorOriginal", {-1, -1, -1}, 1.0f, {0, 4, 8}, 0},
    {"materialMap", {-1, -1, -1}, 1.0f, {36, 40, 44}, 0},
};

static const IsolatedEffect *FindIsolated(const char *name) {
  if (!name)
    return NULL;
  for (const IsolatedEffect &e : kIsolated)
    if (strcmp(e.name, name) == 0)
      return &e;
  return NULL;
}

static void AddMaterialStatics(XObject shader, ShaderBuildData *d, const char *isolated) {
  uint8_t flags[88] = {0};
  PutF(flags, 8, 1.0f), PutF(flags, 12, 1.0f), PutF(flags, 16, 1.0f), PutF(flags, 20, 1.0f);
  PutI(flags, 36, 2), PutI(flags, 44, 1), PutI(flags, 48, 0x203f30u);
  LShaderAddStatic(shader, 1, "surfFlags", flags, sizeof flags);

  const IsolatedEffect *fx = FindIsolated(isolated);
  uint8_t parms[360] = {0};
  PutF(parms, 188, 1.0f), PutF(parms, 204, 1.0f), PutF(parms, 192, 0.02f);
  PutF(parms, 248, 0.05f), PutF(parms, 252, 0.05f);
  double r = 1.0;
  float exponent = (float)pow(2.0, (1.0 - sqrt(r < 1.96 ? r : 1.96)) * 10.0 + 4.0);
  PutF(parms, 220, exponent), PutF(parms, 224, exponent);
  if (!fx) {
    PutF(parms, 0, 0.8f), PutF(parms, 4, 0.8f), PutF(parms, 8, 0.8f), PutF(parms, 156, 1.0f);
  } else {
    for (int16_t o : fx->parms)
      if (o >= 0)
        PutF(parms, o, fx->value);
    if (strcmp(fx->name, "rough") == 0)
      PutF(parms, 160, 0.4f);
    if (fx->transmit)
      OrI(parms, 280, 2u);
  }
  LShaderAddStatic(shader, 1, "sample.parms", parms, sizeof parms);

  uint8_t recolor[48] = {0};
  for (int32_t i = 0; i < 12; i++)
    if (!isolated)
      PutF(recolor, 4 * i, 1.0f);
  if (fx)
    for (int16_t o : fx->recolor)
      if (o >= 0)
        PutF(recolor, o, 1.0f);
  LShaderAddStatic(shader, 1, "sample.parmsRecolor", recolor, sizeof recolor);

  uint8_t volume[68] = {0};
  for (int32_t i = 0; i < 9; i++)
    PutF(volume, 4 * i, 1.0f);
  PutF(volume, 48, 1.0f), PutF(volume, 52, 1.0f);
  LShaderAddStatic(shader, 1, "sample.volume", volume, sizeof volume);

  uint8_t density[12] = {0};
  PutF(density, 0, 1.0f), PutF(density, 8, 1.0f);
  LShaderAddStatic(shader, 1, "sample.density", density, sizeof density);

  if (!WritesPacket(d->vtype, "displace")) {
    uint8_t displace[44] = {0};
    PutF(displace, 24, 0.1f);
    LShaderAddStatic(shader, 1, "displace", displace, sizeof displace);
  }
}

/* ---- Effect and default-shader layers ---------------------------------------------------------------- */

static void ReleaseRecordArm(void *p) { FreeRecord(p); }

/* Adds the evaluator wrapped as a layer filter under name, with the next
** priority and no layer flags; value (copied, may be null) is the record's
** effect value.  Takes the wrapper's reference.  Raises. */
static void AddEvaluatorLayer(ShaderBuildData *d, XObject shader, XObject wrapper, const char *name,
                              const char *value) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, ReleaseArm, wrapper);
  TreeLayerData *r = NewRecord();
  CkptArm1(0, ReleaseRecordArm, r);
  r->evaluator = XObjectAddRef(wrapper);
  r->packets = EvalPackets(wrapper);
  FillCommon(d, r, NULL, NULL);
  r->layerFlags = 0;
  r->uniqueName = StringCopy(name);
  r->effectValue = value ? StringCopy(value) : NULL;
  LShaderAddLayer(shader, d->priority, &kTreeLayerFuncs, name, 0, r);
  CkptEnd(); /* the shader owns the record from here on */
  d->priority--;
}

/* The effect layer of shade effect fx (value: the effect UV map).  Raises. */
static void AddEffectLayer(ShaderBuildData *d, XObject shader, const char *fx, const char *value) {
  const char *name = IsKXsEffectBump(fx) ? "bumpHeight" : fx;
  XObject effect = TextureEffectAllocate(name);
  if (!effect)
    return; /* no such effect: the shader keeps its packets only */
  XObject inner = ShadeFxShadeAllocate(effect); /* holds its own reference on the effect */
  XObjectRelease(effect);
  if (!inner)
    CkptRecover(KXe_OUTOFMEMORY);
  AddEvaluatorLayer(d, shader, Shade_FilterWrap(inner, name, 0), "sfilt.fxShade", value);
  LShaderMergeVType(shader, gShade.fxShadeType);
}

/* The flags of the "defaultShader" layer type (0 before it is registered). */
static uint32_t DefaultShaderFlags(void) {
  for (uint32_t i = 0; i < gShade.records.count; i++) {
    const TextureLayerTypeRec *rec = (const TextureLayerTypeRec *)gShade.records.elements[i];
    if (rec->funcs == &gShadeDefShadeFuncs)
      return rec->flags;
  }
  return 0;
}

/* The default-shader layer.  Raises. */
static void AddDefaultShaderLayer(ShaderBuildData *d, XObject shader) {
  uint32_t flags = DefaultShaderFlags();
  XObject inner = Shade_DefShadeDefault();
  AddEvaluatorLayer(d, shader, Shade_FilterWrap(inner, Shade_EvaluationEffect(NULL, flags, NULL, NULL), flags),
                    "sfilt.defShade", NULL);
  LShaderMergeVType(shader, gShade.defaultShaderType);
}

/* ---- Building --------------------------------------------------------------------------------------------- */

/* Whether a "sample" packet of that name is registered; asked of the packet
** servers first, so that a missing one is not logged as a failed look-up
** (and kept in the sample log) by every build. */
static int32_t PacketKnown(const char *name) {
  return HostLookupServer("vectorPacket", name, 1) && VPacketOffset("sample", name) >= 0;
}

/* TableauShaderCreate2: see shade.h. */
XObject TableauShaderCreate2(CineEval *eval, NodalEvaluator *nodal, EvalStack *stack, EvalStack *extra,
                             MeshBin *bin, CineItem *item, const TableauShaderOptions *options) {
  if (!stack)
    return NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  TableauShaderOptions *zero = (TableauShaderOptions *)StdAlloc(sizeof *zero);
  memset(zero, 0, sizeof *zero);
  CkptArm2PS(1, FreeHeap, zero, sizeof *zero);
  zero->scene = item ? CineItemContext(item) : NULL;
  const TableauShaderOptions *opts = options ? options : zero;
  CineItem *shaded = item && CineItemReference(item) ? MeshBinPrimaryRef(item) : item;
  ShaderBuildData *d = NULL;
  XObject shader = NewShader(eval, nodal, bin, opts->type, shaded, opts,
                             gGeneration.fetch_add(1, std::memory_order_relaxed), &d);
  CkptArm1(0, ReleaseArm, shader);

  EvalStack *itemStack = NULL;
  if (eval && shaded) {
    CineItem *local = ItemGetSelfShader(shaded, 0);
    if (local)
      itemStack = (EvalStack *)TextureLayerItemStack(eval, local);
    if (itemStack)
      CkptArm1(1, ReleaseStackArm, itemStack);
  }
  if (bin)
    MeshBinScanInit(bin);
  ScanStack(d, stack, d->vtype, 0);
  ScanStack(d, itemStack, d->vtype, 0);
  ScanStack(d, extra, d->vtype, 0);
  if (bin)
    MeshBinScanInit(bin);
  d->priority = 0;

  Ord *occlusion = ScratchList();
  AddStack(d, shader, stack, occlusion, 0);
  AddStack(d, shader, itemStack, occlusion, 0);
  AddStack(d, shader, extra, occlusion, 0);

  static const uint8_t kZero[60] = {0};
  uint8_t locator[280] = {0};
  PutF(locator, 264, 0.5f), PutF(locator, 268, 0.5f), PutF(locator, 272, 0.5f);
  LShaderAddStatic(shader, 1, "sample.mask", kZero, 16);
  LShaderAddStatic(shader, 1, "sample.driver", kZero, 16);
  LShaderAddStatic(shader, 1, "texture.value", kZero, 40);
  LShaderAddStatic(shader, 1, "texture.locator", locator, sizeof locator);
  if (bin)
    AddMaterialStatics(shader, d, opts->isolatedEffect);
  if (opts->effect)
    AddEffectLayer(d, shader, opts->effect, opts->effectUVMap);
  else if (bin && !WritesPacket(d->vtype, "shade.output"))
    AddDefaultShaderLayer(d, shader);
  if (!bin) {
    /* The render scene registers these two packets; before it has, they are left out. */
    if (shaded && Shade_IsType(shaded, SHADE_T_LIGHT) && PacketKnown("light.color"))
      LShaderAddStatic(shader, 1, "light.color", kZero, 60);
    if (!shaded && !WritesPacket(d->vtype, "environment.color") && PacketKnown("environment.color"))
      LShaderAddStatic(shader, 1, "environment.color", kZero, 16);
  } else {
    uint32_t words[3] = {opts->type, 0, opts->typeArgument};
    LShaderAddStatic(shader, 1, "shaderType", words, sizeof words);
    LShaderAddGroupInit(shader, 1);
  }
  d->options = NULL;
  CkptEnd(); /* releases the list, the item stack and the zero record; the shader stays */
  return shader;
}

/* TableauShaderCreate: see shade.h. */
XObject TableauShaderCreate(CineEval *eval, NodalEvaluator *nodal, EvalStack *stack, MeshBin *bin,
                            CineItem *item, const TableauShaderOptions *options) {
  return TableauShaderCreate2(eval, nodal, stack, NULL, bin, item, options);
}

/* ---- Accessors ------------------------------------------------------------------------------------------------ */

/* SurfaceShaderToMeshBin: see shade.h. */
MeshBin *SurfaceShaderToMeshBin(XObject shader) { return shader ? LShaderGetMeshBin(shader) : NULL; }

/* TableauShaderGetTableau: see shade.h. */
Tableau *TableauShaderGetTableau(XObject shader) {
  ShaderBuildData *d = RootData(shader);
  return d ? d->tableau : NULL;
}

/* TableauShaderSetTableau: see shade.h. */
void TableauShaderSetTableau(XObject shader, Tableau *tableau) {
  ShaderBuildData *d = RootData(shader);
  if (d)
    d->tableau = tableau;
}

/* TableauShaderNodalEtor: see shade.h. */
NodalEvaluator *TableauShaderNodalEtor(XObject shader) {
  ShaderBuildData *d = RootData(shader);
  return d ? d->nodal : NULL;
}

static void SetNodal(ShaderBuildData *d, NodalEvaluator *nodal, int32_t depth) {
  if (!d || depth > 64)
    return;
  d->nodal = nodal;
  for (uint32_t i = 0; i < d->subShaders.count; i++)
    SetNodal(RootData((XObject)OrdAt(&d->subShaders, (int)i)), nodal, depth + 1);
}

/* TableauShaderSetNodalEtor: see shade.h. */
void TableauShaderSetNodalEtor(XObject shader, NodalEvaluator *nodal) { SetNodal(RootData(shader), nodal, 0); }

/* TextureLayerItemStack: see shade.h. */
void *TextureLayerItemStack(CineEval *eval, CineItem *item) {
  if (!eval || !Shade_IsLayer(item) || Shade_IsRenderOutput(item))
    return NULL;
  XObject filter = (XObject)CineEvalChannelVal(eval, item, TLAYER_CHAN_FILTER);
  if (!filter)
    return NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  EvalStack *stack = EvalStackCreate();
  if (!stack)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptArm1(0, ReleaseStackArm, stack);
  EvalStackSetType(stack, "shaderStack");
  EvalStackAddFilter(stack, XObjectAddRef(filter));
  CkptEnd();
  return stack;
}

/* ---- Channel reads ------------------------------------------------------------------------------------------- */

/* ShaderEvalGetFloat: see shade.h. */
double ShaderEvalGetFloat(CineEval *eval, CineItem *item, int32_t channel) {
  if (!eval || !item)
    return 0.0;
  return CineChannelIsSampleDriven(item, channel) ? CineEvalRawChannel(eval, item, channel)
                                                  : CineEvalChannel(eval, item, channel);
}

/* ShaderEvalGetInt: see shade.h. */
int32_t ShaderEvalGetInt(CineEval *eval, CineItem *item, int32_t channel) {
  if (!eval || !item)
    return 0;
  return CineChannelIsSampleDriven(item, channel) ? CineEvalRawChannelInt(eval, item, channel)
                                                  : CineEvalChannelInt(eval, item, channel);
}

/* ShaderEvalReadVal: see shade.h. */
void *ShaderEvalReadVal(CineEval *eval, CineItem *item, int32_t channel) {
  if (!eval || !item)
    return NULL;
  if (!CineChannelIsSampleDriven(item, channel))
    return CineEvalChannelVal(eval, item, channel);
  CineAction *action = CineEvalAction(eval);
  return action ? CineActionValueCust(action, item, channel) : NULL;
}

/* ---- Layer accessors ----------------------------------------------------------------------------------------- */

static int32_t IsLocTarget(CineItem *item) {
  HyGraph *graph = Shade_LocGraph(item);
  return graph && HyGraphRevCount(graph, item) > 0;
}

/* TLayerIsRigged: see shade.h. */
int32_t TLayerIsRigged(CineItem *layer) {
  if (!layer)
    return 0;
  if (IsLocTarget(layer))
    return 1;
  CineItem *locator = Shade_FirstForward(layer, [](CineItem *i) { return Shade_IsType(i, SHADE_T_TXTRLOCATOR); });
  return locator && IsLocTarget(locator);
}
