/*
** The replicator cache: the "$rcc2" modifier turns a replicator into its
** replicas (one per particle, a prototype chosen by the particle's item
** value, keyed random variation of position, rotation and scale, the
** prototype's world transform evaluated with those values) kept in a
** ReplicaCache in the "cacheObj" channel; and the enumeration that reads
** that cache back.
**
** Each replica also carries what its prototype is rendered from: the
** evaluated value of the prototype's per-instance channel (its type's
** "inst.channel" tag) as the instance object, or else the prototype's
** evaluated source (mesh stack, or the surface of an item offering
** "surfaceItem") as the cached source object.
**
** Texture-driven density: with a scene stack, each prototype gets a layered
** shader and a slice of it that writes "sampleFalloff"; the slice, run on a
** sample at the particle, scales the density the particle is kept by.
*/
#include <math.h>
#include <string.h>

#include <brevik/attrib.h>
#include <brevik/ckpt.h>
#include <brevik/elist.h>
#include <brevik/exotype.h>
#include <brevik/heap.h>
#include <brevik/matrix.h>
#include <brevik/matrix4.h>
#include <brevik/mt.h>
#include <brevik/ord.h>
#include <brevik/umath.h>
#include <brevik/value.h>

#include "talmor/eval.h"
#include "talmor/iloc.h"
#include "talmor/imesh.h"
#include "talmor/item.h"
#include "talmor/psys.h"
#include "talmor/shade.h"
#include "talmor/svec.h"
#include "talmor/svpacket.h"
#include "talmor/tblx.h"
#include "../eval/evalint.h"
#include "psysint.h"

#define TYPE_GROUP   1
#define TYPE_LOCATOR 3
#define TYPE_MESH    4
#define TYPE_INST    7

#define CHAN_MESH_STACK 38 /* a mesh's mesh stack */
#define CHAN_INST_STACK 30 /* a mesh instance's */

/* Flag word bits. */
#define RF_TIME     0x1u
#define RF_POSITION 0x2u
#define RF_ROTATION 0x4u
#define RF_SCALE    0x8u
#define RF_UNIFORM  0x10u
#define RF_DENSITY  0x20u
#define RF_SRCXFRM  0x40u
#define RF_SNAP     0x80u

static void ReleaseObject(void *object) { XObjectRelease((XObject)object); }
static void FreeOrdArm(void *ord) { OrdFree((Ord *)ord); }

/* ---- The cache ---------------------------------------------------------------------------- */

/* The mesh stack a cached source object holds ("eval.stack"), or null. */
static EvalStack *StackOf(XObject object) {
  const char *type = XObjectType(object);
  return type && !strcmp(type, "eval.stack") ? (EvalStack *)XObjectCastTrans(object) : NULL;
}

static void FreeCache(ReplicaCache *cache) {
  for (Replica *r = cache->first, *next; r; r = next) {
    next = r->next;
    if (r->instance)
      XObjectRelease(r->instance);
    if (r->source) {
      EvalStack *stack = StackOf(r->source);
      if (stack)
        EvalStackRelease(stack);
      XObjectRelease(r->source);
    }
    FreeHeap(r, sizeof *r);
  }
  FreeHeap(cache, sizeof *cache);
}
static void FreeCacheArm(void *cache) { FreeCache((ReplicaCache *)cache); }

static void CacheRef(void *data, int32_t first) {
  if (!first)
    FreeCache((ReplicaCache *)data);
}

static KxResult CacheEvaluate(XObject, XObject) { return KXe_NOTIMPL; }
static XCOMMethod gCacheMethods[4] = {NULL, NULL, NULL, (XCOMMethod)CacheEvaluate};

/* PSys_CacheOf: see psysint.h. */
ReplicaCache *PSys_CacheOf(XObject object) {
  const char *type = XObjectType(object);
  return type && !strcmp(type, "rcc2") ? (ReplicaCache *)((XCOMInstance *)object->instance)->data : NULL;
}

/* ---- Prototype sources -------------------------------------------------------------------- */

typedef struct SourceNode {
  CineItem *item;
  Ord children; /* by item identity, no duplicates */
  int32_t worldAttr;
  int32_t inPos, inRot, inScl, inVisible, outWorld;
  int32_t derived;                    /* world from its own stack: "$world" reads no inPos..inScl */
  int32_t *childGlstate, *childWorld; /* evaluator outputs per child */
  int32_t *childFollows;              /* per child: its world follows the node item's (derived nodes) */
  int32_t instOut;                    /* the node item's per-instance output, -1 none */
  int32_t *childInst;                 /* per child its per-instance output, -1 none */
  XObject shader, slice;              /* texture density, made on first use per evaluation */
} SourceNode;

/* The per-instance source of an item without a per-instance channel: its source's attribute,
   evaluated through its "surfaceItem" interface when it has one. */
typedef struct InstanceSource {
  CineItem *item; /* first: the list is sorted by it */
  XObject ifc;    /* "surfaceItem", or null */
  int32_t attr;
} InstanceSource;

typedef struct FeatureRecord {
  const char *feature;
  int32_t channel; /* the replicator's item channel */
  int32_t offset;  /* float offset in the particle vertex */
  int32_t input;   /* evaluator input, filled per evaluation */
  int32_t matrix;
} FeatureRecord;

typedef struct RccInstance {
  CineItem *item;
  CineModEvalObj *eval;
  CineItem *particle;
  Ord nodes;    /* SourceNode */
  Ord features; /* FeatureRecord */
  Ord sources;  /* InstanceSource, by item */
  XObject vertex;
  ExoType *objref;
  int32_t particleWorld; /* attribute of the particle source's world matrix, -1 none */
  int32_t upAxisAttr;    /* attribute of the scene's "upAxis", -1 without a scene item */
} RccInstance;

static int32_t IsPrototypeKind(CineItem *item) {
  return (CineItemTestType(item, TYPE_INST) && IInstGetSource(item)) || CineItemTestType(item, TYPE_LOCATOR);
}

static void AddChildren(Cinema *scene, CineItem *parent, CineItem *replicator, Ord *out) {
  const int32_t n = CineSubItemCount(scene, parent);
  for (int32_t i = 0; i < n; i++) {
    CineItem *child = CineSubItemByIndex(scene, parent, i);
    if (!child)
      continue;
    if (child != replicator && IsPrototypeKind(child))
      OrdInsertUnique(out, child, NULL);
    AddChildren(scene, child, replicator, out);
  }
}

/* Releases a node's texture-density shader and slice. */
static void ReleaseNodeShader(SourceNode *node) {
  if (node->slice)
    XObjectRelease(node->slice);
  if (node->shader)
    XObjectRelease(node->shader);
  node->slice = node->shader = NULL;
}

static void FreeNode(SourceNode *node) {
  if (!node)
    return;
  ReleaseNodeShader(node);
  const size_t n = node->children.count;
  if (node->childGlstate)
    FreeHeap(node->childGlstate, sizeof(int32_t) * n);
  if (node->childWorld)
    FreeHeap(node->childWorld, sizeof(int32_t) * n);
  if (node->childInst)
    FreeHeap(node->childInst, sizeof(int32_t) * n);
  if (node->childFollows)
    FreeHeap(node->childFollows, sizeof(int32_t) * n);
  OrdFree(&node->children);
  FreeHeap(node, sizeof *node);
}

static void AddNode(RccInstance *m, CineItem *item) {
  if (!IsPrototypeKind(item))
    return;
  OrdAppend(&m->nodes, NULL); /* the slot first: the node is then always freed with the list */
  SourceNode *node = (SourceNode *)StdAlloc(sizeof *node);
  OrdInit(&node->children);
  m->nodes.elements[m->nodes.count - 1] = node;
  node->item = item;
  AddChildren(CineItemContext(item), item, m->item, &node->children);
  node->childGlstate = (int32_t *)StdAlloc(sizeof(int32_t) * (node->children.count ? node->children.count : 0));
  node->childWorld = (int32_t *)StdAlloc(sizeof(int32_t) * (node->children.count ? node->children.count : 0));
  node->childInst = (int32_t *)StdAlloc(sizeof(int32_t) * (node->children.count ? node->children.count : 0));
  node->childFollows = (int32_t *)StdAlloc(sizeof(int32_t) * (node->children.count ? node->children.count : 0));
}

static int32_t AddMember(CineItem *, void *data, CineItem *item, int32_t) {
  if (item)
    AddNode((RccInstance *)data, item);
  return 0;
}

/* ReplicaSourceList: the replicator's forward links from the last to the first, a group giving
   its members; so the last link becomes prototype 0. */
static void ReplicaSourceList(RccInstance *m) {
  for (int32_t i = ReplicatorSourceCount(m->item) - 1; i >= 0; i--) {
    CineItem *item = ReplicatorSourceByIndex(m->item, i);
    if (!item)
      continue;
    if (CineItemTestType(item, TYPE_GROUP))
      GroupScan(item, 0, AddMember, 0, m);
    else
      AddNode(m, item);
  }
}

/* ReplicatorFeatureSetup: the particle vertex and one record per feature-package component. */
static void ReplicatorFeatureSetup(RccInstance *m) {
  typedef KxResult (*AddFn)(XObject, uint32_t, const char *, int32_t *);
  typedef KxResult (*LookupFn)(XObject, uint32_t, const char *, uint32_t *);
  m->vertex = TableauVertexAllocate();
  if (!m->vertex)
    CkptRecover(KXe_OUTOFMEMORY);
  PVFAddStandardFeatures(m->vertex);
  Ord packages;
  OrdInit(&packages);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, FreeOrdArm, &packages);
  PVFPackageList(m->item, &packages);
  for (uint32_t i = 0; i < packages.count; i++) {
    CinePackage *package = (CinePackage *)packages.elements[i];
    const char *ident = FeaturePkgIdent(CinePackageName(package), NULL);
    const uint32_t code = VertexFeatureType(ident);
    const char *name = VertexFeatureName(ident);
    uint32_t offset = 0;
    if (KX_FAILED(XCOM_METHOD(m->vertex, TVERTEX_SLOT_LOOKUP, LookupFn)(m->vertex, code, name, &offset))) {
      int32_t index = -1;
      KxResult rc = XCOM_METHOD(m->vertex, TVERTEX_SLOT_ADD, AddFn)(m->vertex, code, name, &index);
      if (KX_FAILED(rc))
        CkptRecover(rc);
      rc = XCOM_METHOD(m->vertex, TVERTEX_SLOT_LOOKUP, LookupFn)(m->vertex, code, name, &offset);
      if (KX_FAILED(rc))
        CkptRecover(rc);
    }
    const int32_t first = CineItemPackageStartIndex(m->item, package);
    const int32_t dim = VertexFeatureDimension(ident);
    ExoType *type = VertexFeatureExoType(ident);
    const int32_t matrix = dim == 9 && type && type->name && !strcmp(type->name, "matrix3");
    for (int32_t k = 0; k < (matrix ? 1 : dim); k++) {
      OrdAppend(&m->features, NULL);
      FeatureRecord *f = (FeatureRecord *)StdAlloc(sizeof *f);
      m->features.elements[m->features.count - 1] = f;
      f->feature = ident;
      f->channel = first + k;
      f->offset = (int32_t)offset + k;
      f->input = -1;
      f->matrix = matrix;
    }
  }
  CkptEnd();
}

static void FreeRcc(RccInstance *m) {
  for (uint32_t i = 0; i < m->nodes.count; i++)
    FreeNode((SourceNode *)m->nodes.elements[i]);
  OrdFree(&m->nodes);
  for (uint32_t i = 0; i < m->features.count; i++)
    if (m->features.elements[i])
      FreeHeap(m->features.elements[i], sizeof(FeatureRecord));
  OrdFree(&m->features);
  for (uint32_t i = 0; i < m->sources.count; i++) {
    InstanceSource *src = (InstanceSource *)m->sources.elements[i];
    if (src->ifc)
      XObjectRelease(src->ifc);
    FreeHeap(src, sizeof *src);
  }
  OrdFree(&m->sources);
  if (m->vertex)
    XObjectRelease(m->vertex);
  FreeHeap(m, sizeof *m);
}
static void FreeRccArm(void *m) { FreeRcc((RccInstance *)m); }

static int32_t Add(CineModEvalObj *eval, CineItem *item, int32_t channel, int32_t flags) {
  const int32_t a = CineEval2AddChannel(eval, item, channel, flags);
  if (a < 0)
    CkptRecover(KXe_FAILED);
  return a;
}

/* The attribute order of the table: 0 "cacheObj" out, then the inputs. */
static const int32_t kInputs[] = {49, 30, 31, 32, 33, 34, 35, 36, 37, 38, 29, 39, 44, 47, 40, 45, 46, 41, 43, 48, 51, 56, 57};

static int32_t RccTest(void *, CineItem *) { return 1; }

/* The item's per-instance channel (named by its type's "inst.channel" tag), -1 when none. */
static int32_t InstChannel(CineItem *item) {
  const char *name = CineTypeGetTag(CineItemType(item), "inst.channel", 1);
  return name ? CineItemLookupChannel(item, name) : -1;
}

static int CompareSourceItem(const void *a, const void *b) {
  const uintptr_t x = (uintptr_t)((const InstanceSource *)a)->item, y = (uintptr_t)((const InstanceSource *)b)->item;
  return x < y ? -1 : x > y ? 1 : 0;
}

/* The index of the item's per-instance source in the sorted list, -1 when it has none. */
static int32_t SourceIndex(const Ord *sources, CineItem *item) {
  InstanceSource probe = {item, NULL, -1};
  const int i = sources->count ? OrdSearch(sources, &probe, CompareSourceItem) : -1;
  return i >= 0 ? i : -1;
}

static void FreeSourceArm(void *p) { FreeHeap(p, sizeof(InstanceSource)); }

/* The per-instance source record of an item without a per-instance channel: a mesh's stack, a
   mesh instance's stack, or what an item offering "surfaceItem" asks for; other items (and
   an item whose record fails to be made) get none. */
static void AddInstanceSource(RccInstance *m, CineItem *item) {
  if (InstChannel(item) >= 0 || SourceIndex(&m->sources, item) >= 0)
    return;
  if (CKPT_BEGIN()) {
    KxResult code = 0;
    CkptSuckCode(&code);
    if (code == KXe_OUTOFMEMORY)
      CkptRecover(code);
    return;
  }
  InstanceSource *src = (InstanceSource *)StdAlloc(sizeof *src);
  CkptArm1(0, FreeSourceArm, src);
  src->item = item;
  src->attr = -1;
  if (CineItemTestType(item, TYPE_MESH)) {
    src->attr = Add(m->eval, item, CHAN_MESH_STACK, CINE_MODCHAN_INPUT);
  } else if (CineItemTestType(item, TYPE_INST)) {
    src->attr = Add(m->eval, item, CHAN_INST_STACK, CINE_MODCHAN_INPUT);
  } else {
    XObject ifc = CineItemInterface(item, GUIDLookup(PSYS_SURFACEITEM_IID_TEXT));
    if (ifc) {
      CkptArm1(0, ReleaseObject, ifc);
      XObject e = CineModEvalToExport(m->eval);
      if (!e)
        CkptRecover(KXe_FAILED);
      CkptArm1(1, ReleaseObject, e);
      CkptMethodThrow(IMESH_CALL(IMSITEM, ImSItem, ifc, AddEvaluationInputs)(ifc, e, &src->attr));
      src->ifc = ifc;
    }
  }
  if (src->attr >= 0)
    OrdInsertUnique(&m->sources, src, CompareSourceItem);
  else
    FreeHeap(src, sizeof *src);
  CkptEnd();
}

/* Allocation step 4: per node and child its world matrix (children with their drawn state too)
   and a per-instance source where it has no per-instance channel; then every per-instance
   channel. */
static void AddPrototypeInputs(RccInstance *m) {
  for (uint32_t i = 0; i < m->nodes.count; i++) {
    SourceNode *node = (SourceNode *)m->nodes.elements[i];
    node->worldAttr = Add(m->eval, node->item, XFRM_CHAN_WORLD, CINE_MODCHAN_INPUT);
    AddInstanceSource(m, node->item);
    for (uint32_t c = 0; c < node->children.count; c++) {
      CineItem *child = (CineItem *)node->children.elements[c];
      Add(m->eval, child, ILOC_CHAN_GLSTATE, CINE_MODCHAN_INPUT | CINE_MODCHAN_FLAGGED);
      Add(m->eval, child, XFRM_CHAN_WORLD, CINE_MODCHAN_INPUT | CINE_MODCHAN_FLAGGED);
      AddInstanceSource(m, child);
    }
  }
  for (uint32_t i = 0; i < m->nodes.count; i++) {
    SourceNode *node = (SourceNode *)m->nodes.elements[i];
    for (uint32_t c = 0; c <= node->children.count; c++) {
      CineItem *item = c == 0 ? node->item : (CineItem *)node->children.elements[c - 1];
      const int32_t channel = InstChannel(item);
      if (channel >= 0)
        Add(m->eval, item, channel, CINE_MODCHAN_INPUT | CINE_MODCHAN_FLAGGED);
    }
  }
}

static void *RccAlloc(void *userData, CineModEvalObj *eval, CineItem *item, XObject) {
  RccInstance *m = (RccInstance *)StdAlloc(sizeof *m);
  OrdInit(&m->nodes);
  OrdInit(&m->features);
  OrdInit(&m->sources);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CkptArm1(0, FreeRccArm, m);
  m->item = item;
  m->eval = eval;
  m->objref = (ExoType *)userData;
  m->particle = ReplicatorParticle(item);
  ReplicaSourceList(m);
  ReplicatorFeatureSetup(m);
  Add(eval, item, 50, CINE_MODCHAN_OUTPUT);
  for (int32_t channel : kInputs)
    Add(eval, item, channel, CINE_MODCHAN_INPUT);
  if (CineEval2AddTime(eval) < 0)
    CkptRecover(KXe_FAILED);
  CineItem *sceneItem = SceneItem(CineItemContext(item));
  m->upAxisAttr = -1;
  if (sceneItem) {
    m->upAxisAttr = Add(eval, sceneItem, 9, CINE_MODCHAN_INPUT);
    Add(eval, sceneItem, 12, CINE_MODCHAN_INPUT);
  }
  m->particleWorld = m->particle && CineItemTestType(m->particle, TYPE_LOCATOR)
                         ? Add(eval, m->particle, XFRM_CHAN_WORLD, CINE_MODCHAN_INPUT)
                         : -1;
  AddPrototypeInputs(m);
  CkptEnd();
  return m;
}

static void FreeNodesArm(void *ord) {
  Ord *nodes = (Ord *)ord;
  for (uint32_t i = 0; i < nodes->count; i++)
    FreeNode((SourceNode *)nodes->elements[i]);
  OrdFree(nodes);
}

/* Still valid while the particle source, the prototype nodes with their children and the
   feature records are those of the allocation. */
static int32_t RccStillValid(void *, void *instance, CineItem *item, void *) {
  RccInstance *m = (RccInstance *)instance;
  if (ReplicatorParticle(item) != m->particle)
    return 0;
  RccInstance now;
  memset(&now, 0, sizeof now);
  OrdInit(&now.nodes);
  now.item = item;
  Ord packages;
  OrdInit(&packages);
  int32_t same = 0;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  CkptArm1(1, FreeNodesArm, &now.nodes);
  CkptArm1(1, FreeOrdArm, &packages);
  ReplicaSourceList(&now);
  same = now.nodes.count == m->nodes.count;
  for (uint32_t i = 0; same && i < now.nodes.count; i++) {
    SourceNode *a = (SourceNode *)now.nodes.elements[i], *b = (SourceNode *)m->nodes.elements[i];
    same = a->item == b->item && OrdIsSame(&a->children, &b->children, NULL);
  }
  PVFPackageList(item, &packages);
  uint32_t records = 0;
  for (uint32_t i = 0; same && i < packages.count; i++) {
    CinePackage *package = (CinePackage *)packages.elements[i];
    const char *ident = FeaturePkgIdent(CinePackageName(package), NULL);
    const int32_t first = CineItemPackageStartIndex(item, package);
    for (uint32_t r = 0; r < m->features.count; r++) {
      const FeatureRecord *f = (const FeatureRecord *)m->features.elements[r];
      if (f->feature == ident && f->channel >= first && f->channel < first + VertexFeatureDimension(ident))
        records++;
    }
  }
  same = same && records == m->features.count;
  CkptEnd();
  return same;
}

static void RccFree(void *, void *instance) { FreeRcc((RccInstance *)instance); }

/* ---- Evaluation --------------------------------------------------------------------------- */

typedef struct BuildContext {
  RccInstance *m;
  ReplicaCache *cache;
  CineModAttrs *attrs;
  Evaluator *evaluator;
  EvaluatorMarker *marker;
  Ord *nodes;
  double posVar[3], rotVar[3], sclVar[3], baseScale;
  double offsetTime, timeRange, density;
  double *table;
  int32_t count; /* variation count */
  int32_t useFrame, mode, hierarchy;
  int32_t random1; /* the evaluator input of "random1" */
  uint32_t flags;
  int32_t seed, upAxis;
  uint32_t u[13]; /* u[1] to u[12] */
  ExoType *matrix4, *glstate;
  XObject *objects; /* per per-instance source (in its list's order) its evaluated object, or null */
  uint32_t objectCount;
  const GUID *queryIID;
  EvalStack *stack; /* the scene's shader stack, null without a scene item */
  GV *sample;       /* texture density: the sample at the particle */
  int32_t falloff;  /* the "sampleFalloff" packet index */
} BuildContext;

static const Matrix4 *ReadMatrix4(CineModAttrs *attrs, int32_t attribute) {
  return attribute >= 0 ? (const Matrix4 *)CineEval2AttrReadVal(attrs, attribute) : NULL;
}

static double R(float id, uint32_t seed) { return KeyedRandom(id, seed); }

static int32_t Column(BuildContext *c, float id) {
  int32_t k = (int32_t)(R(id, c->u[2]) * c->count);
  return k < 0 ? 0 : k >= c->count ? c->count - 1 : k;
}

static Matrix4 OutputMatrix(BuildContext *c, int32_t output) {
  XObject o = EvaluatorGetOutputObj(c->evaluator, output);
  CkptArm1(1, ReleaseObject, o);
  const Matrix4 *w = (const Matrix4 *)ExoValueExtract(c->matrix4, o);
  Matrix4 out;
  if (w && (void *)w != (void *)o)
    out = *w;
  else
    Matrix4Ident(&out);
  return out;
}

/* Whether a "glstate" output carries the hidden flag (bit 1). */
static int32_t Hidden(BuildContext *c, int32_t output) {
  XObject o = EvaluatorGetOutputObj(c->evaluator, output);
  CkptArm1(1, ReleaseObject, o);
  const ILocGLState *s = (const ILocGLState *)ExoValueExtract(c->glstate, o);
  return s && (void *)s != (void *)o && (s->flags & ILOC_GLSTATE_HIDDEN);
}

/* Step 12: a replica's instance object (the per-instance output's value, which must offer the
   item query; none while the channel is empty) and its cached source object (the item's
   evaluated per-instance source). */
static void ReplicaRenderSource(BuildContext *c, Replica *r, CineItem *item, int32_t output) {
  if (output >= 0) {
    XObject o = EvaluatorGetOutputObj(c->evaluator, output);
    CkptArm1(1, ReleaseObject, o);
    /* The output is the channel's "objref" value as a value reference: the object it holds. */
    XObject ref = o ? XObjectQuery(o, GUIDLookup(VALUEREFERENCE_IID_TEXT)) : NULL;
    XObject value = NULL;
    if (ref) {
      CkptArm1(1, ReleaseObject, ref);
      if (XCOM_METHOD(ref, 4, ValueRefGetFunc)(ref, &value) == 0 && value)
        CkptArm1(1, ReleaseObject, value);
      else
        value = NULL;
    }
    r->instance = value ? XObjectQuery(value, c->queryIID) : NULL;
    if (value && !r->instance)
      CkptRecover(KXe_NOINTERFACE);
  }
  const int32_t at = SourceIndex(&c->m->sources, item);
  if (at >= 0 && (uint32_t)at < c->objectCount && c->objects[at]) {
    r->source = XObjectAddRef(c->objects[at]);
    EvalStack *stack = StackOf(r->source);
    if (stack)
      EvalStackAddRef(stack);
  }
}

static Replica *AppendReplica(BuildContext *c, CineItem *item, const Matrix4 *W, const Matrix4 *B,
                              const float *p, float key, float t) {
  Replica *r = (Replica *)StdAlloc(sizeof *r);
  if (c->cache->last)
    c->cache->last->next = r;
  else
    c->cache->first = r;
  c->cache->last = r;
  c->cache->count++;
  r->prototype = CineItemTestType(item, TYPE_INST) ? IInstGetSource(item)
                 : CineItemTestType(item, TYPE_LOCATOR) ? item
                                                        : NULL;
  Matrix4GetSubMatrix(&r->world, W, 1);
  Matrix4GetSubMatrix(&r->orientation, B, 1);
  Matrix4GetTranslation(&r->position, W);
  r->key = key;
  r->id = p[PV_ID];
  r->dissolve = p[PV_DISSOLVE];
  r->time = t;
  r->age = p[PV_AGE];
  r->size = p[PV_SIZE];
  r->luminance = p[PV_LUM];
  memcpy(r->color, p + PV_RGB, sizeof r->color);
  return r;
}

/* Texture density: whether the node's shader keeps the particle whose density draw is rd (the
   shader and slice made on the node's first particle; none when it cannot be sliced).  Raises
   what building the shader and evaluating the slice raise. */
static int32_t TextureKeeps(BuildContext *c, SourceNode *node, const float *p, double rd) {
  if (!node->slice && !node->shader && c->stack && gPSys.vtypes[PSYS_VT_FALLOFF]) {
    node->shader = TableauShaderCreate2(NULL, NULL, c->stack, NULL, NULL, node->item, NULL);
    XObject slice = NULL;
    if (node->shader &&
        !KX_FAILED(TBX_CALL(TBXSHADER, TbxShader, node->shader, Slice)(
            node->shader, gPSys.vtypes[PSYS_VT_FALLOFF], NULL, &slice)))
      node->slice = slice;
  }
  if (!node->slice)
    return 1;
  SVPktPosition *pos = SVPositionPacket(c->sample);
  SVPktParticle *particle = SVParticleSample(c->sample);
  float *falloff = (float *)GVPacket(c->sample, c->falloff, GV_WRITE);
  if (!pos || !particle || !falloff)
    return 1; /* a sample type made before the falloff packet was defined cannot carry it */
  for (int k = 0; k < 3; k++)
    pos->wPos[k] = pos->oPos[k] = p[PV_POS + k];
  particle->ID = p[PV_ID];
  particle->age = p[PV_AGE];
  particle->length = p[PV_PATHLENGTH];
  *falloff = 1.0f;
  CkptMethodThrow(TBX_CALL(TBXSLICE, TbxSlice, node->slice, Evaluate)(node->slice, c->sample));
  falloff = (float *)GVPacket(c->sample, c->falloff, GV_READ);
  return !(falloff && *falloff * c->density < rd);
}

/* The world a stored placement of scale s, rotation r and position p gives, as "$world"
   composes it: a scale with one or two zero diagonal entries has them made 0.0001.  A
   prototype placed by its own stack has its world from the stack, so its replicas' worlds
   are made here from the same inputs. */
static void ReplicaWorld(Matrix4 *out, const Matrix4 *s, const Matrix4 *r, const Matrix4 *p) {
  *out = *s;
  int32_t zeros = 0;
  for (int32_t i = 0; i < 3; i++)
    zeros += DCompare(out->m[i][i], 0.0) == 0;
  if (zeros == 1 || zeros == 2)
    for (int32_t i = 0; i < 3; i++)
      if (DCompare(out->m[i][i], 0.0) == 0)
        out->m[i][i] = 0.0001;
  Matrix4Compose(out, r);
  Matrix4Compose(out, p);
}

/* ReplicaBuildParticle: one particle (ParticleVertex layout) into its replicas. */
static void ReplicaBuildParticle(void *data, float *p) {
  BuildContext *c = (BuildContext *)data;
  const float id = p[PV_ID];
  const double rd = R(id, c->u[1]);
  if ((c->flags & RF_DENSITY) && rd > c->density)
    return;
  const int32_t n = (int32_t)c->nodes->count;
  int32_t index = (int32_t)(n * (double)p[PV_ITEM]);
  index = index < 0 ? 0 : index >= n ? n - 1 : index;
  SourceNode *node = (SourceNode *)c->nodes->elements[index];
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  if (!TextureKeeps(c, node, p, rd)) {
    CkptEnd();
    return;
  }
  float t = -1.0f;
  if (c->flags & RF_TIME) {
    const int32_t k = Column(c, id);
    t = (float)(c->timeRange * c->table[4 * c->count + k] + c->offsetTime);
    CineEval2SetAlternateTime(c->m->eval, t);
    if (KX_FAILED(EvaluatorInit(c->evaluator, NULL, c->marker)))
      CkptRecover(KXe_FAILED);
  }
  Vector s;
  if (!(c->flags & RF_SCALE)) {
    s.x = s.y = s.z = c->baseScale;
  } else if (!(c->flags & RF_UNIFORM)) {
    s.x = c->baseScale + (2 * R(id, c->u[3]) - 1) * c->sclVar[0];
    s.y = c->baseScale + (2 * R(id, c->u[4]) - 1) * c->sclVar[1];
    s.z = c->baseScale + (2 * R(id, c->u[5]) - 1) * c->sclVar[2];
  } else {
    s.x = s.y = s.z = (1 + (2 * R(id, c->u[3]) - 1) * c->sclVar[0]) * c->baseScale;
  }
  s.x *= p[PV_SIZE], s.y *= p[PV_SIZE], s.z *= p[PV_SIZE];
  Matrix4 S;
  Matrix4CreateScale(&S, &s);
  Matrix4 F;
  Matrix4Ident(&F);
  if (c->useFrame) {
    Matrix f;
    for (int col = 0; col < 3; col++)
      for (int r = 0; r < 3; r++)
        f.m[r][col] = p[PV_XFRM + 3 * col + r];
    Matrix4SetSubMatrix(&F, &f, 1);
  }
  const Matrix4 *nodeWorld = ReadMatrix4(c->attrs, node->worldAttr);
  Matrix4 B = F;
  if ((c->flags & RF_SRCXFRM) && nodeWorld) {
    Matrix4Ident(&B);
    for (int r = 0; r < 3; r++)
      for (int col = 0; col < 3; col++)
        B.m[r][col] = nodeWorld->m[r][col];
    Matrix4Compose(&B, &F);
  }
  Matrix4 Rm = B;
  if (c->flags & RF_ROTATION) {
    double a[3] = {(2 * R(id, c->u[9]) - 1) * c->rotVar[0], (2 * R(id, c->u[10]) - 1) * c->rotVar[1],
                   (2 * R(id, c->u[11]) - 1) * c->rotVar[2]};
    if (c->flags & RF_SNAP) {
      a[0] = a[2] = 0.0;
      a[1] = Fnint((float)(2 * a[1] / M_PI)) * M_PI / 2;
    }
    Matrix4Ident(&Rm);
    for (int axis = 0; axis < 3; axis++) {
      Matrix4 rot;
      Matrix4CreateRotation(&rot, a[axis], axis);
      Matrix4Compose(&Rm, &rot);
    }
    Matrix4Compose(&Rm, &B);
  }
  Vector pos = {p[PV_POS], p[PV_POS + 1], p[PV_POS + 2]};
  if ((c->flags & RF_SRCXFRM) && nodeWorld) {
    Vector t0 = {nodeWorld->m[3][0], nodeWorld->m[3][1], nodeWorld->m[3][2]}, moved;
    Matrix4Multiply(&moved, &F, &t0);
    pos.x += moved.x, pos.y += moved.y, pos.z += moved.z;
  }
  if (c->flags & RF_POSITION) {
    Vector v = {(2 * R(id, c->u[6]) - 1) * c->posVar[0], (2 * R(id, c->u[7]) - 1) * c->posVar[1],
                (2 * R(id, c->u[8]) - 1) * c->posVar[2]},
           moved;
    Matrix4Multiply(&moved, &B, &v);
    pos.x += moved.x, pos.y += moved.y, pos.z += moved.z;
  }
  Matrix4 P;
  Matrix4CreateTranslation(&P, &pos);
  EvaluatorSetInput(c->evaluator, node->inPos, &P);
  EvaluatorSetInput(c->evaluator, node->inRot, &Rm);
  EvaluatorSetInput(c->evaluator, node->inScl, &S);
  for (uint32_t i = 0; i < c->m->features.count; i++) {
    const FeatureRecord *f = (const FeatureRecord *)c->m->features.elements[i];
    if (f->input < 0)
      continue;
    if (f->matrix) {
      EvaluatorSetInput(c->evaluator, f->input, &F);
    } else {
      const double v = p[f->offset];
      EvaluatorSetInput(c->evaluator, f->input, &v);
    }
  }
  const int32_t k = Column(c, id);
  for (int32_t i = 0; i < 4; i++) {
    const double v = c->table[i * c->count + k];
    EvaluatorSetInput(c->evaluator, c->random1 + i, &v);
  }
  Matrix4 W = OutputMatrix(c, node->outWorld);
  /* A derived node's evaluated world is the prototype's own (the world inputs above are not
     read), and so are the worlds of the children placed below it: each such child is moved
     from the prototype to the copy, Wc inverse(W evaluated) W. */
  Matrix4 evaluated = W;
  if (node->derived)
    ReplicaWorld(&W, &S, &Rm, &P);
  Replica *first = AppendReplica(c, node->item, &W, &B, p, id, t);
  ReplicaRenderSource(c, first, node->item, node->instOut);
  if (c->hierarchy) {
    for (uint32_t j = 0; j < node->children.count; j++) {
      if (Hidden(c, node->childGlstate[j]))
        continue;
      double key = first->key + RadicalInverse2(j + 1);
      if (key >= 1.0)
        key -= 1.0;
      Matrix4 Wc = OutputMatrix(c, node->childWorld[j]);
      if (node->derived && node->childFollows[j] && Matrix4CompInv(&Wc, &evaluated))
        Matrix4Compose(&Wc, &W);
      CineItem *child = (CineItem *)node->children.elements[j];
      ReplicaRenderSource(c, AppendReplica(c, child, &Wc, &B, p, (float)key, t), child, node->childInst[j]);
    }
  }
  CkptEnd();
}

static void DestroyEvaluatorArm(void *e) { EvaluatorDestroy((Evaluator *)e); }
static void DestroyMarkerArm(void *m) { EvaluatorMarkerDestroy((EvaluatorMarker *)m); }
static void FreeTableArm(void *p) {
  BuildContext *c = (BuildContext *)p;
  if (c->table)
    FreeHeap(c->table, sizeof(double) * 5 * (size_t)c->count);
}

/* ReplicatorCacheParams: the settings of one evaluation. */
static void ReplicatorCacheParams(BuildContext *c, CineModAttrs *a) {
  for (int k = 0; k < 3; k++) {
    c->posVar[k] = CineEval2AttrGetFloat(a, 2 + k);
    c->rotVar[k] = CineEval2AttrGetFloat(a, 5 + k);
    c->sclVar[k] = CineEval2AttrGetFloat(a, 8 + k);
    if (c->posVar[k] != 0)
      c->flags |= RF_POSITION;
    if (c->rotVar[k] != 0)
      c->flags |= RF_ROTATION;
    if (c->sclVar[k] != 0)
      c->flags |= RF_SCALE;
  }
  const double offset = CineEval2AttrGetFloat(a, 16), range = CineEval2AttrGetFloat(a, 17);
  if (offset != 0 || range != 0 || range != range) {
    c->flags |= RF_TIME;
    c->timeRange = range;
    c->offsetTime = offset + CineEval2AttrGetFloat(a, 24);
  }
  c->density = CineEval2AttrGetFloat(a, 18);
  if (c->density < 1.0)
    c->flags |= RF_DENSITY;
  if (CineEval2AttrGetInt(a, 12))
    c->flags |= RF_UNIFORM;
  if (CineEval2AttrGetInt(a, 14))
    c->flags |= RF_SRCXFRM;
  c->count = CineEval2AttrGetInt(a, 21);
  if (c->count < 1)
    c->count = 1;
  c->hierarchy = CineEval2AttrGetInt(a, 13);
  c->seed = CineEval2AttrGetInt(a, 11);
  c->baseScale = CineEval2AttrGetFloat(a, 23);
  c->upAxis = c->m->upAxisAttr >= 0 ? CineEval2AttrGetInt(a, c->m->upAxisAttr) : 1;
  uint32_t x = (uint32_t)c->seed;
  for (int n = 1; n <= 12; n++) {
    x = x * 1664525u + 1013904223u;
    c->u[n] = x & 0x7fffffffu;
  }
  const int32_t source = CineEval2AttrGetInt(a, 15);
  c->useFrame = source != 0;
  c->mode = source == 2 ? 1 : source == 3 ? 2 : source == 4 ? 3 : 0;
  if (CineEval2AttrGetInt(a, 20)) {
    c->flags |= RF_ROTATION | RF_SNAP;
    c->rotVar[1] = 2 * M_PI;
  }
  for (int k = 0; k < 3; k++)
    c->cache->sclVar[k] = c->sclVar[k], c->cache->rotVar[k] = c->rotVar[k];
  c->cache->flags = c->flags;
  c->cache->baseScale = c->baseScale;
}

/* The evaluator output of the item's per-instance channel, -1 when it has none. */
static int32_t InstOutput(BuildContext *c, CineItem *item) {
  const int32_t channel = InstChannel(item);
  return channel >= 0 ? EvaluatorAddChannel(c->evaluator, item, channel, EVALUATOR_OUTPUT) : -1;
}

static void DestroySampleArm(void *v) { GVDestroy((GV *)v); }

static void ReleaseShadersArm(void *nodes) {
  Ord *o = (Ord *)nodes;
  for (uint32_t i = 0; i < o->count; i++)
    if (o->elements[i])
      ReleaseNodeShader((SourceNode *)o->elements[i]);
}

static void FreeObjectsArm(void *p) {
  BuildContext *c = (BuildContext *)p;
  for (uint32_t i = 0; i < c->objectCount; i++)
    if (c->objects[i])
      XObjectRelease(c->objects[i]);
  if (c->objects)
    FreeHeap(c->objects, sizeof(XObject) * c->objectCount);
  c->objects = NULL;
  c->objectCount = 0;
}

/* Step 7: every per-instance source evaluated, each object with one reference held for the
   evaluation (one that cannot be evaluated leaves its replicas without a cached source). */
static void EvaluateInstanceSources(BuildContext *c, CineModAttrs *attrs) {
  const uint32_t n = c->m->sources.count;
  if (!n)
    return;
  c->objects = (XObject *)StdAlloc(sizeof(XObject) * n);
  memset(c->objects, 0, sizeof(XObject) * n);
  c->objectCount = n;
  CkptArm1(1, FreeObjectsArm, c);
  XObject a = CineModAttrsToExport(attrs);
  if (!a)
    CkptRecover(KXe_FAILED);
  CkptArm1(1, ReleaseObject, a);
  XObject values = XObjectMorph(a, gPSys.attributesIID);
  if (!values)
    CkptRecover(KXe_NOINTERFACE);
  CkptArm1(1, ReleaseObject, values);
  for (uint32_t i = 0; i < n; i++) {
    const InstanceSource *src = (const InstanceSource *)c->m->sources.elements[i];
    XObject out = NULL;
    const KxResult rc =
        src->ifc ? IMESH_CALL(IMSITEM, ImSItem, src->ifc, SurfaceFromAttributes)(src->ifc, a, src->attr, &out)
                 : XCOM_METHOD(values, ATTR_SLOT_VALUE, AttrValueFunc)(values, src->attr, &out, 0);
    if (rc == KXe_OUTOFMEMORY) {
      if (out)
        XObjectRelease(out);
      CkptRecover(rc);
    }
    if (KX_FAILED(rc) && out) {
      XObjectRelease(out);
      out = NULL;
    }
    c->objects[i] = out;
  }
}

static void RccEvaluate(void *, void *instance, CineModAttrs *attrs, void *) {
  RccInstance *m = (RccInstance *)instance;
  BuildContext c;
  memset(&c, 0, sizeof c);
  c.m = m;
  c.attrs = attrs;
  c.nodes = &m->nodes;
  c.matrix4 = ExoTypeLookup(0, "matrix4");
  c.glstate = ExoTypeLookup(0, "glstate");
  c.queryIID = GUIDLookup(TABLEAUITEMQUERY_IID_TEXT);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  c.cache = (ReplicaCache *)StdAlloc(sizeof(ReplicaCache));
  CkptArm1(0, FreeCacheArm, c.cache);
  ReplicatorCacheParams(&c, attrs);
  c.evaluator = EvaluatorCreate(CineItemContext(m->item));
  CkptArm1(1, DestroyEvaluatorArm, c.evaluator);
  if (c.flags & RF_TIME) {
    CineEval2SetAlternateTime(m->eval, c.offsetTime);
    c.cache->time = c.offsetTime;
    c.cache->timeMode = c.timeRange != 0 ? 2 : 1;
  }
  c.cache->densitySeed = c.u[12];
  for (int n = 0; n < 12; n++)
    c.cache->seeds[n] = c.u[n + 1];
  c.table = (double *)StdAlloc(sizeof(double) * 5 * (size_t)c.count);
  CkptArm1(1, FreeTableArm, &c);
  int32_t state = (int32_t)c.u[11];
  for (int32_t i = 0; i < 5 * c.count; i++)
    c.table[i] = NextRandom(&state);
  for (uint32_t i = 0; i < m->nodes.count; i++) {
    SourceNode *node = (SourceNode *)m->nodes.elements[i];
    node->inPos = EvaluatorAddChannel(c.evaluator, node->item, XFRM_CHAN_WPOS, EVALUATOR_INPUT);
    node->inRot = EvaluatorAddChannel(c.evaluator, node->item, XFRM_CHAN_WROT, EVALUATOR_INPUT);
    node->inScl = EvaluatorAddChannel(c.evaluator, node->item, XFRM_CHAN_WSCL, EVALUATOR_INPUT);
    node->inVisible = EvaluatorAddChannel(c.evaluator, node->item, 12, EVALUATOR_INPUT);
    node->outWorld = EvaluatorAddChannel(c.evaluator, node->item, XFRM_CHAN_WORLD, EVALUATOR_OUTPUT);
    node->derived = XfrmWorldIsDerived(node->item);
    for (uint32_t j = 0; j < node->children.count; j++) {
      CineItem *child = (CineItem *)node->children.elements[j];
      node->childGlstate[j] = EvaluatorAddChannel(c.evaluator, child, ILOC_CHAN_GLSTATE, EVALUATOR_OUTPUT);
      node->childWorld[j] = EvaluatorAddChannel(c.evaluator, child, XFRM_CHAN_WORLD, EVALUATOR_OUTPUT);
      node->childFollows[j] = node->derived && XfrmWorldFollows(child, node->item);
    }
  }
  for (uint32_t i = 0; i < m->nodes.count; i++) {
    SourceNode *node = (SourceNode *)m->nodes.elements[i];
    node->instOut = InstOutput(&c, node->item);
    for (uint32_t j = 0; j < node->children.count; j++)
      node->childInst[j] = InstOutput(&c, (CineItem *)node->children.elements[j]);
  }
  for (uint32_t i = 0; i < m->features.count; i++) {
    FeatureRecord *f = (FeatureRecord *)m->features.elements[i];
    f->input = EvaluatorAddChannel(c.evaluator, m->item, f->channel, EVALUATOR_INPUT);
  }
  c.random1 = EvaluatorAddChannel(c.evaluator, m->item, 52, EVALUATOR_INPUT);
  for (int32_t k = 53; k <= 55; k++)
    EvaluatorAddChannel(c.evaluator, m->item, k, EVALUATOR_INPUT);
  c.marker = EvaluatorGetMarker(attrs);
  CkptArm1(1, DestroyMarkerArm, c.marker);
  if (KX_FAILED(EvaluatorInit(c.evaluator, NULL, c.marker)))
    CkptRecover(KXe_FAILED);
  const int32_t one = 1;
  for (uint32_t i = 0; i < m->nodes.count; i++)
    EvaluatorSetInput(c.evaluator, ((SourceNode *)m->nodes.elements[i])->inVisible, &one);
  EvaluateInstanceSources(&c, attrs);
  const double mult = CineEval2AttrGetFloat(attrs, 19);
  c.cache->renderMult = !(mult >= 1.0) ? 1.0 : mult > 1000.0 ? 1000.0 : mult;
  c.cache->multRadius = CineEval2AttrGetFloat(attrs, 22);
  XObject *held = (XObject *)CineEval2AttrReadVal(attrs, 1); /* an "objref" value: its slot */
  XObject particles = held ? *held : NULL;
  if (particles) {
    XObject pa = XObjectQuery(particles, gPSys.attributesIID);
    if (pa) {
      CkptArm1(1, ReleaseObject, pa);
      int32_t at = -1;
      double spacing = 0.0;
      if (!KX_FAILED(XCOM_METHOD(pa, ATTR_SLOT_LOOKUP, AttrLookupFunc)(pa, "spacing", &at)) && at >= 0 &&
          !KX_FAILED(XCOM_METHOD(pa, ATTR_SLOT_GETFLT, AttrGetFltFunc)(pa, at, &spacing)))
        c.cache->spacing = spacing;
    }
  }
  if (particles && m->nodes.count > 0) {
    if (m->upAxisAttr >= 0)
      c.stack = EvalStackExoExtract(CineEval2AttrReadVal(attrs, m->upAxisAttr + 1));
    if (c.stack) {
      c.falloff = VPacketOffset("sample", "sampleFalloff");
      c.sample = GVCreate("sample", RenderSampleVType(), 0);
      if (!c.sample)
        CkptRecover(KXe_OUTOFMEMORY);
      CkptArm1(1, DestroySampleArm, c.sample);
      CkptArm1(1, ReleaseShadersArm, &m->nodes);
    }
    const Matrix4 *source = ReadMatrix4(attrs, m->particleWorld);
    ParticleObjectSample2(particles, m->vertex, c.mode, c.seed, 1, c.upAxis, source, NULL,
                          ReplicaBuildParticle, &c);
  }
  if (c.flags & RF_TIME)
    CineEval2ClearAlternate(m->eval);
  XObject object = XObjectAllocate("rcc2", c.cache, gPSys.visitorIID);
  CkptArm1(1, ReleaseObject, object);
  void *raw = CineEval2AttrWriteRawVal(attrs, 0);
  if (raw && m->objref)
    m->objref->method(m->objref, raw, EXO_M_SET, object);
  CkptEnd();
}

static const CineMod2Callbacks kRcc = {RccTest, RccAlloc, RccEvaluate, RccStillValid, RccFree, NULL,
                                       NULL,    NULL,     NULL,        NULL,          NULL,    NULL};

/* PSys_DefineReplicaCache: see psysint.h. */
void PSys_DefineReplicaCache(void) {
  if (!XCOMObjectDefined("rcc2")) {
    XCOMDefineObject("rcc2", CacheRef);
    XCOMAddInterface("rcc2", gPSys.visitorIID, gCacheMethods);
  }
  if (!Mod_IsDefined("$rcc2"))
    CineMod2Define("$rcc2", "replicator", "particle parent chanLinks groups itemGroups", &kRcc,
                   ExoTypeLookup(0, "objref"), 0);
}
