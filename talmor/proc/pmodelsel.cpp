/*
** Selection types: the element kinds an operation item supports (a mask:
** 1 points, 2 edges, 4 polygons) and the kind an operation works on.
**
** A type says what it supports in its "selectionoperation" tag: tokens
** separated by commas, "VERX", "EDGE" and "POLY" adding their bits; no
** known token (or no tag) means all kinds, and a "-" means none and lets
** the kind choice keep the requested kind.  A type may instead register a
** callback that answers per item; an item's answer is cached in the unit's
** per-item slot for the item's life.
**
** A selection stack holds one node per selection-operation item linked to
** its owner (reverse "selops" links, in link order), bottom first, with the
** layer's settings and its result maps.  The settings and the layers'
** operations are read from the items' channels (through a channel
** modifier's attributes or an evaluation context).
**
** Evaluating a stack on a mesh: while the stack holds a read-only object
** of the mesh, every enabled layer asks its operation about the elements
** of the stack's kind (on worker threads from 100 elements on) and records
** the answers in its result maps; an operation may ask, through the
** "pmodel.selstate" object it gets, what the layers below it select, and
** record states itself.  Then every element of the chosen kind gets the
** mark mode when the layers, combined bottom up by their blend modes,
** select it.  The results are dropped when the evaluation ends.
**
** A layer's element tests must not call back into their own layer's state:
** a per-thread list of the layers whose test the thread is running refuses
** that.  A walk asked for from inside one of this unit's worker visitors
** stays on that thread, and so do the element tests while the thread
** evaluates a mesh-operation filter: it holds the mesh meta-data lock, which
** a plug-in's test may take (to validate normals, say), so it must not wait
** for workers that run them.  The marking walk calls no plug-in and always
** may use workers.
*/
#include <string.h>

#include <atomic>

#include <brevik/btree.h>
#include <brevik/heap.h>
#include <brevik/hygraph.h>
#include <brevik/ckpt.h>
#include <brevik/xtra.h>

#include "proc/procint.h"
#include "talmor/item.h"
#include <brevik/matrix4.h>
#include "talmor/proc.h"
#include "talmor/eval.h"
#include "talmor/pvmath.h"
#include <brevik/guid.h>

namespace {

const uint32_t kAll = 7;
const uint32_t kActor = 0x41435452u;

PMap *gDynamic; /* type code + 1 -> PModelSelKindsFunc */

/* The tag's mask; *none set by a "-" (mask 0). */
uint32_t TagMask(int32_t type, int32_t *none) {
  *none = 0;
  const char *tag = type >= 0 ? CineTypeGetTag(type, "selectionoperation", 1) : NULL;
  if (!tag)
    return kAll;
  uint32_t mask = 0;
  for (const char *p = tag; *p;) {
    while (*p == ' ' || *p == '\t' || *p == ',')
      p++;
    const char *start = p;
    while (*p && *p != ',')
      p++;
    const char *end = p;
    while (end > start && (end[-1] == ' ' || end[-1] == '\t'))
      end--;
    size_t n = (size_t)(end - start);
    if (n == 1 && *start == '-') {
      *none = 1;
      return 0;
    }
    if (n == 4 && !memcmp(start, "VERX", 4))
      mask |= 1;
    else if (n == 4 && !memcmp(start, "EDGE", 4))
      mask |= 2;
    else if (n == 4 && !memcmp(start, "POLY", 4))
      mask |= 4;
  }
  return mask ? mask : kAll;
}

int32_t IsPassiveTool(int32_t type) {
  return type >= 0 && CineTypeTest(type, PMODEL_TYPE_TOOLOP) && PModelToolTypeTask(type) != kActor;
}

uint32_t Choose(int32_t type, uint32_t requested) {
  if (type < 0 || IsPassiveTool(type))
    return requested ? requested : PMODEL_KIND_VERX;
  int32_t none;
  uint32_t mask = TagMask(type, &none);
  if (none)
    return requested ? requested : PMODEL_KIND_VERX;
  const uint32_t kinds[3] = {PMODEL_KIND_VERX, PMODEL_KIND_EDGE, PMODEL_KIND_POLY};
  for (int i = 0; i < 3; i++)
    if (requested == kinds[i] && (mask & (1u << i)))
      return requested;
  for (int i = 0; i < 3; i++)
    if (mask & (1u << i))
      return kinds[i];
  return PMODEL_KIND_VERX;
}

/*
** The primary results of a layer while its stack is evaluated: a table of
** fixed capacity (twice the elements of the stack's kind, a power of two)
** that any number of threads fill and read at once without a lock, by
** open addressing; a stored key stays.  A value of 0 is no entry yet (a
** reader may see a key before its value), 1 true, 2 false.  What does not
** fit goes to the layer's pointer map.
*/
struct FastResults {
  std::atomic<uintptr_t> *keys;
  std::atomic<uint8_t> *values;
  uint32_t capacity;
  uint32_t used; /* a put reached it since the last clear */
};

const uint32_t kMaxProbe = 64;

/* Records made one after another lie one after another, and so do their slots: a walk in list
** order touches the table in order. */
uint32_t SlotOf(const void *key, uint32_t mask) {
  uint64_t a = (uint64_t)(uintptr_t)key >> 4;
  return (uint32_t)(a ^ (a >> 24)) & mask;
}

int32_t FastPut(FastResults *t, const void *key, uint8_t value) {
  if (!t->capacity)
    return 0;
  if (!__atomic_load_n(&t->used, __ATOMIC_RELAXED))
    __atomic_store_n(&t->used, 1u, __ATOMIC_RELAXED); /* once: a shared read afterwards */
  uint32_t mask = t->capacity - 1, h = SlotOf(key, mask);
  for (uint32_t probe = 0; probe < kMaxProbe; probe++, h = (h + 1) & mask) {
    uintptr_t k = t->keys[h].load(std::memory_order_acquire);
    if (!k) {
      uintptr_t expected = 0;
      if (t->keys[h].compare_exchange_strong(expected, (uintptr_t)key, std::memory_order_acq_rel))
        k = (uintptr_t)key;
      else
        k = expected;
    }
    if (k == (uintptr_t)key) {
      t->values[h].store(value, std::memory_order_release);
      return 1;
    }
  }
  return 0;
}

uint8_t FastGet(const FastResults *t, const void *key) {
  if (!t->capacity)
    return 0;
  uint32_t mask = t->capacity - 1, h = SlotOf(key, mask);
  for (uint32_t probe = 0; probe < kMaxProbe; probe++, h = (h + 1) & mask) {
    uintptr_t k = t->keys[h].load(std::memory_order_acquire);
    if (!k)
      return 0;
    if (k == (uintptr_t)key)
      return t->values[h].load(std::memory_order_acquire);
  }
  return 0;
}

/* The keys and then the values, in one block. */
size_t BlockSize(uint32_t capacity) { return (sizeof(uintptr_t) + 1) * (size_t)capacity; }

void FastFree(FastResults *t) {
  if (t->capacity)
    FreeHeap(t->keys, BlockSize(t->capacity));
  memset(t, 0, sizeof *t);
}

void FastClear(FastResults *t) {
  if (t->capacity && t->used)
    memset((void *)t->keys, 0, BlockSize(t->capacity));
  t->used = 0;
}

/* Room for n keys at half load (one thread, before the layers are evaluated).  Raises
** 0x80000002 with the table empty. */
void FastReserve(FastResults *t, uint32_t n) {
  uint32_t want = 16;
  while (want < 2 * n && want < (1u << 30))
    want <<= 1;
  if (t->capacity >= want) {
    FastClear(t);
    return;
  }
  FastFree(t);
  void *block = StdAlloc(BlockSize(want));
  t->keys = (std::atomic<uintptr_t> *)block;
  t->values = (std::atomic<uint8_t> *)((char *)block + sizeof(uintptr_t) * want);
  t->capacity = want;
}

}  // namespace

struct PModelSelNode {
  PModelSelStack *stack;
  CineItem *item;
  XObject operation;
  int32_t enable;
  int32_t blendMode;
  int32_t invert;
  uint32_t supported;
  PMap *primary;
  PMap *other;
  uint32_t evaluated;
  uint32_t results;
  int32_t needsTransform;
  FastResults fast;  /* the primary results that fit, see FastResults */
  uint32_t overflow; /* some primary results went to the map */
};

struct PModelSelStack {
  CineItem *owner;
  Ord nodes;
  uint32_t type;
  uint32_t valid;
  Matrix4 transform;
  XObject meshObject;
  Mesh *mesh; /* the mesh of meshObject while it is held */
  MeshEdgeTable *edges;
};

namespace {

void ClearBusy(const PModelSelNode *n);

void ReleaseArm(void *object) {
  if (object)
    XObjectRelease((XObject)object);
}

void NodeFree(void *data) {
  PModelSelNode *n = (PModelSelNode *)data;
  if (!n)
    return;
  if (n->operation)
    XObjectRelease(n->operation);
  ClearBusy(n);
  FastFree(&n->fast);
  PMapDestroy(n->primary);
  PMapDestroy(n->other);
  FreeHeap(n, sizeof *n);
}

void NodeFreeArm(void *n) { NodeFree(n); }

/* A node of the item with fresh maps and its kinds and transform need. */
PModelSelNode *NewNode(PModelSelStack *stack, CineItem *item) {
  PModelSelNode *n = (PModelSelNode *)StdAlloc(sizeof *n);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CkptArm1(0, NodeFreeArm, n);
  n->stack = stack, n->item = item, n->enable = 1;
  n->supported = PModelSupportedSelTypes(item, CineItemType(item));
  n->needsTransform = CineTypeGetTag(CineItemType(item), "pmodel.noXfrm", 1) ? 0 : 1;
  n->primary = PMapCreate();
  PMapSetAsync(n->primary);
  n->other = PMapCreate();
  PMapSetAsync(n->other);
  OrdAppend(&stack->nodes, n);
  CkptEnd();
  return n;
}

HyGraph *SelOps(CineItem *owner) {
  Cinema *scene = owner ? CineItemContext(owner) : NULL;
  return scene ? PModelSelOpGraph(scene) : NULL;
}

/* The owner's selection operations in link order: visit(item, data) for each. */
template <typename F>
void EachLayerItem(CineItem *owner, F visit) {
  HyGraph *g = SelOps(owner);
  int32_t n = g ? HyGraphRevCount(g, owner) : 0;
  for (int32_t i = 0; i < n; i++) {
    CineItem *item = (CineItem *)HyGraphRevByIndex(g, owner, i);
    if (item && CineItemTestType(item, PMODEL_TYPE_SELOP))
      visit(item);
  }
}

void StackFreeArm(void *s) { PModelSelStackDestroy((PModelSelStack *)s); }

/* ---- Layers ------------------------------------------------------------------------- */

const char kStateType[] = "pmodel.selstate";
const KxResult kBusy = (KxResult)0x8000001Cu;
const int32_t kThreaded = 100; /* elements of a kind from which walks use worker threads */

const GUID *SelOp2(void) {
  static GUID iid;
  static const GUID *known = GUIDDecode(&iid, PMODEL_SELOP2_IID_TEXT);
  return known;
}
const GUID *SelState(void) {
  static GUID iid;
  static const GUID *known = GUIDDecode(&iid, PMODEL_SELSTATE_IID_TEXT);
  return known;
}

/* 0 points, 1 edges, 2 polygons, -1 another code. */
int32_t KindIndex(uint32_t kind) {
  return kind == PMODEL_KIND_VERX ? 0 : kind == PMODEL_KIND_EDGE ? 1 : kind == PMODEL_KIND_POLY ? 2 : -1;
}
const uint32_t kKinds[3] = {PMODEL_KIND_VERX, PMODEL_KIND_EDGE, PMODEL_KIND_POLY};

/* The layers whose element test the thread runs, innermost last; and whether it runs one of
** this unit's worker visitors. */
const int32_t kBusyDepth = 32;
thread_local PModelSelNode *tBusy[kBusyDepth];
thread_local int32_t tBusyCount;
thread_local int32_t tInWorker;
thread_local int32_t tTestsInline; /* the thread evaluates a mesh stack: see PModelSelTestsInline */

int32_t IsBusy(const PModelSelNode *n) {
  for (int32_t i = 0; i < tBusyCount; i++)
    if (tBusy[i] == n)
      return 1;
  return 0;
}
void ClearBusy(const PModelSelNode *n) {
  int32_t k = 0;
  for (int32_t i = 0; i < tBusyCount; i++)
    if (tBusy[i] != n)
      tBusy[k++] = tBusy[i];
  tBusyCount = k;
}

void ResetNode(PModelSelNode *n) {
  if (n->operation)
    XObjectRelease(n->operation);
  n->operation = NULL;
  n->enable = 1, n->blendMode = 0, n->invert = 0;
  ClearBusy(n);
  FastClear(&n->fast);
  n->overflow = 0;
  PMapClear(n->primary);
  PMapClear(n->other);
  n->evaluated = n->results = 0;
}

void ResetStack(PModelSelStack *s) {
  for (uint32_t i = 0; i < s->nodes.count; i++)
    ResetNode((PModelSelNode *)s->nodes.elements[i]);
  s->type = PMODEL_KIND_NULL;
  s->valid = 0;
}

/* The kind's bit in the layer's result kinds; written once, so that the threads recording
** states do not contend for the word. */
void AddResultKind(PModelSelNode *n, int32_t k) {
  if (!(__atomic_load_n(&n->results, __ATOMIC_RELAXED) & (2u << k)))
    __atomic_fetch_or(&n->results, 2u << k, __ATOMIC_RELAXED);
}

/* Records a state: true for selected.  Any thread. */
void RecordState(PModelSelNode *n, uint32_t kind, void *element, int32_t truth) {
  int32_t k = KindIndex(kind);
  if (k < 0 || !element)
    return;
  if (kind != n->stack->type) {
    PMapSet(n->other, element, (void *)(uintptr_t)(truth ? 1 : 2));
  } else if (!FastPut(&n->fast, element, truth ? 1 : 2)) {
    PMapSet(n->primary, element, (void *)(uintptr_t)(truth ? 1 : 2));
    __atomic_store_n(&n->overflow, 1u, __ATOMIC_RELEASE);
  }
  AddResultKind(n, k);
}

/* The layer's own value for the element: its recorded truth, flipped by invert; invert alone
** when nothing was recorded. */
int32_t LayerValue(PModelSelNode *n, uint32_t kind, const void *element) {
  void *v = NULL;
  if (kind == n->stack->type) {
    uint8_t fast = FastGet(&n->fast, element);
    if (fast)
      return (fast == 1) != (n->invert != 0);
    if (!__atomic_load_n(&n->overflow, __ATOMIC_ACQUIRE))
      return n->invert != 0;
  }
  if (PMapGet(kind == n->stack->type ? n->primary : n->other, element, &v))
    return (v == (void *)1) != (n->invert != 0);
  return n->invert != 0;
}

int32_t Blend(int32_t mode, int32_t below, int32_t self) {
  switch (mode) {
  case 0: return self;
  case 1: return below || self;
  case 2: return below && !self;
  case 3: return below && self;
  default: return 0;
  }
}

int32_t Supports(const PModelSelNode *n, uint32_t kind) {
  int32_t k = KindIndex(kind);
  return k >= 0 && (n->supported & (1u << k));
}

void EvaluateLayer(PModelSelNode *n, uint32_t kind);

/* The layers from the bottom up to and including index last, combined, for the element. */
int32_t Combined(PModelSelStack *s, int32_t last, uint32_t kind, const void *element) {
  int32_t value = 0;
  for (int32_t i = 0; i <= last && i < (int32_t)s->nodes.count; i++) {
    PModelSelNode *n = (PModelSelNode *)s->nodes.elements[i];
    if (!n || !n->enable || !Supports(n, kind))
      continue;
    EvaluateLayer(n, kind);
    value = Blend(n->blendMode, value, LayerValue(n, kind, element));
  }
  return value;
}

int32_t IndexOf(const PModelSelStack *s, const PModelSelNode *n) {
  for (uint32_t i = 0; i < s->nodes.count; i++)
    if (s->nodes.elements[i] == n)
      return (int32_t)i;
  return -1;
}

/* ---- Walks over the elements of one kind --------------------------------------------- */

/* visit(element) for each live element of the kind; threaded walks from kThreaded elements on
** unless the thread is one of this unit's workers already.  A non-zero visit stops a walk on
** the calling thread. */
typedef int32_t (*ElementFunc)(void *element, void *data);

struct WalkCall {
  ElementFunc visit;
  void *data;
};

int32_t InlineVrt(Vertex *v, void *c, void *) { return ((WalkCall *)c)->visit(v, ((WalkCall *)c)->data); }
int32_t InlinePol(Polygon *p, void *c, void *) { return ((WalkCall *)c)->visit(p, ((WalkCall *)c)->data); }
int32_t InlineEdge(MeshEdge *e, void *c, void *) { return ((WalkCall *)c)->visit(e, ((WalkCall *)c)->data); }

intptr_t WorkerVisit(void *element, WalkCall *c) {
  tInWorker++;
  c->visit(element, c->data);
  tInWorker--;
  return 0;
}
intptr_t ThreadVrt(Vertex *v, void *c, void *, uint32_t) { return WorkerVisit(v, (WalkCall *)c); }
intptr_t ThreadPol(Polygon *p, void *c, void *, uint32_t) { return WorkerVisit(p, (WalkCall *)c); }
intptr_t ThreadEdge(MeshEdge *e, void *c, void *, uint32_t) { return WorkerVisit(e, (WalkCall *)c); }

uint32_t CountOf(Mesh *mesh, MeshEdgeTable *edges, int32_t k) {
  return k == 0 ? MeshNumVrts(mesh) : k == 1 ? (edges ? MeshNumEdges(mesh, edges) : 0) : MeshNumPols(mesh);
}

void WalkKind(Mesh *mesh, MeshEdgeTable *edges, int32_t k, ElementFunc visit, void *data,
              int32_t workers) {
  WalkCall c = {visit, data};
  int32_t threaded = workers && !tInWorker && CountOf(mesh, edges, k) >= (uint32_t)kThreaded;
  if (k == 0) {
    if (threaded)
      MeshEnumVrtsThreaded(mesh, 0, ThreadVrt, NULL, &c, NULL, NULL);
    else
      MeshEnumerateVrts(mesh, 0, InlineVrt, &c, NULL, NULL);
  } else if (k == 1) {
    if (!edges)
      return;
    if (threaded)
      MeshEnumerateEdgesThreaded(mesh, NULL, 0, ThreadEdge, NULL, &c, NULL);
    else
      MeshEnumerateEdges(mesh, edges, 0, InlineEdge, &c, NULL);
  } else {
    if (threaded)
      MeshEnumPolsThreaded(mesh, 0, NULL, ThreadPol, NULL, &c, NULL, NULL);
    else
      MeshEnumeratePols(mesh, 0, NULL, InlinePol, &c, NULL, NULL);
  }
}

/* ---- One layer's element tests ------------------------------------------------------- */

struct LayerTest {
  PModelSelNode *node;
  uint32_t kind;
  int32_t slot; /* 5 points, 6 edges, 7 polygons */
};

/* One element test; a not-implemented answer stops a walk on the calling thread. */
int32_t TestElement(void *element, void *data) {
  LayerTest *t = (LayerTest *)data;
  XObject op = t->node->operation;
  if (tBusyCount >= kBusyDepth)
    return 1;
  tBusy[tBusyCount++] = t->node;
  KxResult answer = XCOM_METHOD(op, t->slot, PModelSelTestFunc)(op, element);
  tBusyCount--;
  if (answer == 0 || answer == 1) {
    if (t->kind == t->node->stack->type && FastPut(&t->node->fast, element, answer == 0 ? 1 : 2)) {
      AddResultKind(t->node, KindIndex(t->kind));
    } else {
      if (CKPT_BEGIN()) {
        CkptSuckCode(NULL);
        return 1;
      }
      RecordState(t->node, t->kind, element, answer == 0);
      CkptEnd();
    }
  }
  return answer == KXe_NOTIMPL;
}

/*
** Evaluates the layer for the kind once while its stack holds the mesh:
** nothing for a missing, disabled or empty layer or a kind it does not
** support.  A failure ends the layer's evaluation (the states recorded
** stay, the kind is not marked evaluated); the stack goes on.
*/
void EvaluateLayer(PModelSelNode *n, uint32_t kind) {
  int32_t k = KindIndex(kind);
  if (!n || !n->enable || !n->operation || k < 0 || !Supports(n, kind))
    return;
  if (__atomic_load_n(&n->evaluated, __ATOMIC_ACQUIRE) & (2u << k))
    return;
  PModelSelStack *s = n->stack;
  if (!s->meshObject || !s->mesh)
    return;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  XObject op = n->operation;
  XObject state = XObjectAllocate(kStateType, n, SelState());
  CkptArm1(1, ReleaseArm, state);
  KxResult r = 0;
  if (n->needsTransform)
    r = XCOM_METHOD(op, 4, PModelSelSetTransformFunc)(op, &s->transform);
  if (r < 0 && r != KXe_NOTIMPL)
    CkptRecover(r);
  r = XCOM_METHOD(op, 3, PModelSelSetMeshFunc)(op, s->meshObject);
  if (r < 0 && r != KXe_NOTIMPL)
    CkptRecover(r);
  if (XCOM_METHOD(op, 8, PModelSelBeginKindFunc)(op, kind, state) != 0) {
    LayerTest t = {n, kind, 5 + k};
    WalkKind(s->mesh, s->edges, k, TestElement, &t, !tTestsInline);
  }
  __atomic_fetch_or(&n->evaluated, 2u << k, __ATOMIC_RELEASE);
  CkptEnd();
}

/* ---- "pmodel.selstate" --------------------------------------------------------------- */

PModelSelNode *StateNode(XObject self) { return (PModelSelNode *)XObjectCastTrans(self); }

/* 0 when the layers below the state's own select the element, else 1. */
KxResult StateOf(XObject self, void *element, uint32_t kind) {
  PModelSelNode *n = StateNode(self);
  if (!n || !element)
    return KXe_FAILED;
  if (IsBusy(n))
    return kBusy;
  volatile int32_t value = 0;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  value = Combined(n->stack, IndexOf(n->stack, n) - 1, kind, element);
  CkptEnd();
  return value ? 0 : 1;
}

KxResult SetStateOf(XObject self, void *element, KxResult truth, uint32_t kind) {
  PModelSelNode *n = StateNode(self);
  if (!n || !element)
    return KXe_FAILED;
  if (IsBusy(n))
    return kBusy;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  RecordState(n, kind, element, truth == 0);
  CkptEnd();
  return 0;
}

KxResult VertexState(XObject self, void *e) { return StateOf(self, e, PMODEL_KIND_VERX); }
KxResult EdgeState(XObject self, void *e) { return StateOf(self, e, PMODEL_KIND_EDGE); }
KxResult PolygonState(XObject self, void *e) { return StateOf(self, e, PMODEL_KIND_POLY); }
KxResult SetVertexState(XObject self, void *e, KxResult t) { return SetStateOf(self, e, t, PMODEL_KIND_VERX); }
KxResult SetEdgeState(XObject self, void *e, KxResult t) { return SetStateOf(self, e, t, PMODEL_KIND_EDGE); }
KxResult SetPolygonState(XObject self, void *e, KxResult t) { return SetStateOf(self, e, t, PMODEL_KIND_POLY); }

XCOMMethod gStateMethods[9] = {NULL,
                               NULL,
                               NULL,
                               (XCOMMethod)VertexState,
                               (XCOMMethod)EdgeState,
                               (XCOMMethod)PolygonState,
                               (XCOMMethod)SetVertexState,
                               (XCOMMethod)SetEdgeState,
                               (XCOMMethod)SetPolygonState};

/* ---- The earlier selection-operation interface ------------------------------------------ */

/* Slots 3 to 7 pass their one argument on; BeginKind is unknown to it: test everything. */
template <int32_t Slot>
KxResult PassOn(XObject self, void *argument) {
  XObject other = XTransOther(self);
  return XCOM_METHOD(other, Slot, KxResult (*)(XObject, void *))(other, argument);
}
KxResult EarlierBeginKind(XObject, uint32_t, XObject) { return KXe_NOTIMPL; }

XCOMMethod gEarlierMethods[9] = {NULL,
                                 NULL,
                                 NULL,
                                 (XCOMMethod)PassOn<3>,
                                 (XCOMMethod)PassOn<4>,
                                 (XCOMMethod)PassOn<5>,
                                 (XCOMMethod)PassOn<6>,
                                 (XCOMMethod)PassOn<7>,
                                 (XCOMMethod)EarlierBeginKind};

/* ---- Evaluating a stack on a mesh ----------------------------------------------------- */

void ClearAll(Mesh *mesh, MeshEdgeTable *edges, int32_t except) {
  const uint32_t clear = 0xF0FF0000u;
  if (except != 0)
    MeshMarkVrts(mesh, 0, clear, NULL, NULL, NULL);
  if (except != 1 && edges)
    MeshMarkEdges(edges, 0, clear, NULL, NULL, NULL);
  if (except != 2)
    MeshMarkPols(mesh, 0, clear, NULL, NULL, NULL, NULL);
}

void MarkAll(Mesh *mesh, MeshEdgeTable *edges, int32_t k, uint32_t mode) {
  if (k == 0)
    MeshMarkVrts(mesh, 0, mode, NULL, NULL, NULL);
  else if (k == 1 && edges)
    MeshMarkEdges(edges, 0, mode, NULL, NULL, NULL);
  else if (k == 2)
    MeshMarkPols(mesh, 0, mode, NULL, NULL, NULL, NULL);
}

uint32_t CountMarked(Mesh *mesh, int32_t k, uint32_t mode) {
  return k == 0 ? MeshNumMarkedVertices(mesh, mode)
                : k == 1 ? MeshNumMarkedEdges(mesh, mode) : MeshNumMarkedPolygons(mesh, mode);
}

void ReleaseMeshArm(void *stack) {
  PModelSelStack *s = (PModelSelStack *)stack;
  if (s->meshObject)
    XObjectRelease(s->meshObject);
  s->meshObject = NULL;
  s->mesh = NULL;
}

/* Holds the mesh and evaluates every enabled layer for the stack's kind; 0 when it cannot run. */
int32_t PrepareLayers(PModelSelStack *s, Mesh *mesh, const Matrix4 *transform) {
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  CkptArm1(1, ReleaseMeshArm, s);
  s->meshObject = MeshToExport(mesh, 0);
  if (!s->meshObject)
    CkptRecover(KXe_FAILED);
  s->mesh = mesh;
  if (transform)
    s->transform = *transform;
  else
    Matrix4Ident(&s->transform);
  uint32_t count = CountOf(mesh, s->edges, KindIndex(s->type));
  for (uint32_t i = 0; i < s->nodes.count; i++) {
    PModelSelNode *n = (PModelSelNode *)s->nodes.elements[i];
    if (n && n->enable && n->operation)
      FastReserve(&n->fast, count);
  }
  for (uint32_t i = 0; i < s->nodes.count; i++) {
    PModelSelNode *n = (PModelSelNode *)s->nodes.elements[i];
    if (n && n->enable)
      EvaluateLayer(n, s->type);
  }
  CkptEnd();
  return 1;
}

struct MarkWalk {
  PModelSelStack *stack;
  int32_t last;
  uint32_t kind;
  uint32_t mode;
};

int32_t MarkElement(void *element, void *data) {
  MarkWalk *w = (MarkWalk *)data;
  uint32_t mode = Combined(w->stack, w->last, w->kind, element) ? w->mode : 0xF0FF0000u;
  int32_t k = KindIndex(w->kind);
  if (k == 0)
    MeshMarkVertex((Vertex *)element, mode);
  else if (k == 1)
    MeshMarkEdge((MeshEdge *)element, mode);
  else
    MeshMarkPolygon((Polygon *)element, mode);
  return 0;
}

void Fill(Mesh *mesh, MeshEdgeTable *edges, int32_t k, uint32_t mode) {
  if (k == 0) {
    if (MeshNumMarkedVertices(mesh, mode) == MeshNumVrts(mesh)) {
      MarkAll(mesh, edges, 2, mode);
      MarkAll(mesh, edges, 1, mode);
    }
  } else if (k == 1) {
    if (edges)
      MeshMarkVrtsOfEdges(edges, mode, mode);
    if (MeshNumMarkedVertices(mesh, mode) == MeshNumVrts(mesh))
      MarkAll(mesh, edges, 2, mode);
  } else {
    MeshMarkVrtsOfPols(mesh, mode, mode, NULL);
    MeshMarkEdgesOfPols(mesh, mode, mode, NULL);
  }
}

uint32_t EvaluateMesh(PModelSelStack *s, PModelSelNode *stop, Mesh *mesh, const Matrix4 *transform,
                      uint32_t mode, uint32_t *kind, int32_t fill, int32_t selectAll) {
  MeshEdgeTable *edges = MeshEdgesAllocate(mesh);
  s->edges = edges;
  uint32_t layers = 0;
  for (uint32_t i = 0; i < s->nodes.count; i++) {
    const PModelSelNode *n = (const PModelSelNode *)s->nodes.elements[i];
    layers += n && n->enable && n->operation;
  }
  int32_t type = KindIndex(s->type);
  if (layers && type >= 0) {
    ClearAll(mesh, edges, -1);
    if (PrepareLayers(s, mesh, transform)) {
      int32_t last = (int32_t)s->nodes.count - 1;
      uint32_t out = s->type;
      if (stop) {
        int32_t at = IndexOf(s, stop);
        if (at < 0)
          return 0;
        for (last = at; last >= 0; last--) {
          const PModelSelNode *n = (const PModelSelNode *)s->nodes.elements[last];
          if (n && n->enable && n->results)
            break;
        }
        if (last < 0)
          return 0;
        const PModelSelNode *n = (const PModelSelNode *)s->nodes.elements[last];
        if (!(n->results & (2u << type)))
          out = (n->results & 2u) ? kKinds[0] : (n->results & 4u) ? kKinds[1] : kKinds[2];
      }
      *kind = out;
      int32_t k = KindIndex(out);
      MarkWalk w = {s, last, out, mode};
      WalkKind(mesh, edges, k, MarkElement, &w, 1);
      if (fill)
        Fill(mesh, edges, k, mode);
      return CountMarked(mesh, k, mode);
    }
  }
  /* No layer to evaluate. */
  if (!selectAll || type < 0) {
    ClearAll(mesh, edges, -1);
    return 0;
  }
  if (fill) {
    for (int32_t k = 0; k < 3; k++)
      MarkAll(mesh, edges, k, mode);
  } else {
    ClearAll(mesh, edges, type);
    MarkAll(mesh, edges, type, mode);
  }
  *kind = s->type;
  return CountMarked(mesh, type, mode);
}

void CompressArm(void *stack) {
  PModelSelStack *s = (PModelSelStack *)stack;
  PModelSelStackCompress(s);
  s->edges = NULL;
}

/* Reads one layer's settings; a failure keeps what was read. */
template <typename F>
void ReadLayer(F read) {
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  read();
  CkptEnd();
}

XObject AsOperation(XObject value) { return value ? XObjectQuery(value, SelOp2()) : NULL; }

}  // namespace

uint32_t PModelSelStackRawType(PModelSelStack *stack) { return stack ? stack->type : PMODEL_KIND_NULL; }

void PModelSelTestsInline(int32_t delta) { tTestsInline += delta; }

void PModelSelDefineObjects(void) {
  if (XCOMObjectDefined(kStateType))
    return;
  XCOMDefineObject(kStateType, NULL);
  XCOMAddInterface(kStateType, SelState(), gStateMethods);
}

void PModelSelAddTranslator(void) {
  GUID earlier;
  if (!GUIDDecode(&earlier, PMODEL_SELOP1_IID_TEXT) || !SelOp2())
    CkptRecover(KXe_FAILED);
  const GUID *known[8];
  int32_t n = XCOMEquivalentInterfaces(SelOp2(), known, 8);
  for (int32_t i = 0; i < n && i < 8; i++)
    if (GUIDCompare(known[i], &earlier) == 0)
      return;
  static GUID kept;
  kept = earlier;
  XCOMAddTranslator(&kept, SelOp2(), gEarlierMethods, XCOM_TRANS_EQUIVALENT);
}

void PModelSelKindsStop(void) {
  PMapDestroy(gDynamic);
  gDynamic = NULL;
}

extern "C" {

void PModelSelRegisterDynamicType(int32_t type, PModelSelKindsFunc fn) {
  if (type < 0 || !fn)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  if (!gDynamic)
    gDynamic = PMapCreate();
  PMapSet(gDynamic, (void *)(intptr_t)(type + 1), (void *)fn);
  CkptEnd();
}

uint32_t PModelSupportedSelTypes(CineItem *item, int32_t type) {
  if (item) {
    AssemblyAliasResolveSource(&item);
    type = CineItemType(item);
  }
  if (IsPassiveTool(type))
    return 0;
  int32_t none;
  if (!item)
    return TagMask(type, &none);
  void *fn = NULL;
  if (gDynamic && PMapGet(gDynamic, (const void *)(intptr_t)(type + 1), &fn) && fn)
    return ((PModelSelKindsFunc)fn)(item);
  Xtra *slot = PModelItemSlot();
  uint32_t *cached = slot ? (uint32_t *)XtraOptGetDB(slot, item) : NULL;
  if (cached)
    return *cached;
  uint32_t mask = TagMask(type, &none);
  if (slot) {
    if (CKPT_BEGIN()) {
      CkptPropagate();
      return mask;
    }
    *(uint32_t *)XtraGetAlloc(slot, item) = mask;
    CkptEnd();
  }
  return mask;
}

uint32_t PModelSelGetTypeByType(int32_t type, uint32_t requested) { return Choose(type, requested); }

uint32_t PModelSelGetType(CineItem *item, uint32_t requested) {
  if (!item)
    return 0;
  AssemblyAliasResolveSource(&item);
  return Choose(CineItemType(item), requested);
}

uint32_t PModelSelCompatible(CineItem *a, CineItem *b) {
  return PModelSupportedSelTypes(a, a ? CineItemType(a) : -1) &
         PModelSupportedSelTypes(b, b ? CineItemType(b) : -1);
}

uint32_t PModelSelCompatibleTypes(int32_t a, int32_t b) {
  return PModelSupportedSelTypes(NULL, a) & PModelSupportedSelTypes(NULL, b);
}

PModelSelStack *PModelSelStackCreate(CineItem *owner) {
  if (!owner)
    return NULL;
  PModelSelStack *volatile made = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  PModelSelStack *s = (PModelSelStack *)StdAlloc(sizeof *s);
  CkptArm1(0, StackFreeArm, s);
  s->owner = owner;
  s->type = PMODEL_KIND_NULL;
  Matrix4Ident(&s->transform);
  EachLayerItem(owner, [s](CineItem *item) { NewNode(s, item); });
  made = s;
  CkptEnd();
  return made;
}

void PModelSelStackDestroy(PModelSelStack *stack) {
  if (!stack)
    return;
  OrdFreeAll(&stack->nodes, NodeFree);
  FreeHeap(stack, sizeof *stack);
}

PModelSelStack *PModelSelStackCopy(PModelSelStack *stack) {
  if (!stack)
    return NULL;
  PModelSelStack *volatile made = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  PModelSelStack *s = (PModelSelStack *)StdAlloc(sizeof *s);
  CkptArm1(0, StackFreeArm, s);
  s->owner = stack->owner, s->type = stack->type, s->valid = stack->valid;
  s->transform = stack->transform;
  for (uint32_t i = 0; i < stack->nodes.count; i++) {
    const PModelSelNode *from = (const PModelSelNode *)stack->nodes.elements[i];
    PModelSelNode *n = NewNode(s, from->item);
    n->operation = from->operation ? XObjectAddRef(from->operation) : NULL;
    n->enable = from->enable, n->blendMode = from->blendMode, n->invert = from->invert;
  }
  made = s;
  CkptEnd();
  return made;
}

int32_t PModelSelStackValid(PModelSelStack *stack) {
  if (!stack)
    return 1;
  uint32_t k = 0;
  int32_t same = 1;
  EachLayerItem(stack->owner, [&](CineItem *item) {
    same = same && k < stack->nodes.count && ((PModelSelNode *)stack->nodes.elements[k])->item == item;
    k++;
  });
  return same && k == stack->nodes.count;
}

uint32_t PModelSelStackType(PModelSelStack *stack) {
  return stack && stack->valid ? stack->type : PMODEL_KIND_NULL;
}

void PModelSelStackCompress(PModelSelStack *stack) {
  for (uint32_t i = 0; stack && i < stack->nodes.count; i++) {
    PModelSelNode *n = (PModelSelNode *)stack->nodes.elements[i];
    FastClear(&n->fast);
    n->overflow = 0;
    PMapClear(n->primary);
    PMapClear(n->other);
    n->evaluated = n->results = 0;
  }
}

PModelSelNode *PModelSelStackNodeFromItem(PModelSelStack *stack, CineItem *item) {
  for (uint32_t i = 0; stack && i < stack->nodes.count; i++)
    if (((PModelSelNode *)stack->nodes.elements[i])->item == item)
      return (PModelSelNode *)stack->nodes.elements[i];
  return NULL;
}

int32_t PModelSelStackHasItem(PModelSelStack *stack, CineItem *item) {
  return PModelSelStackNodeFromItem(stack, item) != NULL;
}

KxResult PModelSelStackPrepare(PModelSelStack *stack, CineModEvalObj *eval, int32_t *attribute) {
  if (!stack || !eval || !attribute)
    return KXe_FAILED;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  ResetStack(stack);
  *attribute = CineEval2AddChannel(eval, stack->owner, 2, CINE_MODCHAN_INPUT);
  for (uint32_t i = 0; i < stack->nodes.count; i++) {
    CineItem *item = ((PModelSelNode *)stack->nodes.elements[i])->item;
    const int32_t channels[4] = {1, 0, 2, 3};
    for (int32_t c : channels)
      CineEval2AddChannel(eval, item, c, CINE_MODCHAN_INPUT);
  }
  CkptEnd();
  return 0;
}

KxResult PModelSelStackEvaluate(PModelSelStack *stack, CineModAttrs *attrs, int32_t first) {
  if (!stack || !attrs)
    return KXe_FAILED;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  ResetStack(stack);
  uint32_t requested = (uint32_t)CineEval2AttrGetInt(attrs, first);
  for (uint32_t i = 0; i < stack->nodes.count; i++) {
    PModelSelNode *n = (PModelSelNode *)stack->nodes.elements[i];
    int32_t at = first + 1 + 4 * (int32_t)i;
    ReadLayer([&] {
      XObject *held = (XObject *)CineEval2AttrReadVal(attrs, at); /* the value's storage */
      n->operation = AsOperation(held ? *held : NULL);
      n->enable = CineEval2AttrGetInt(attrs, at + 1);
      n->invert = CineEval2AttrGetInt(attrs, at + 2);
      n->blendMode = CineEval2AttrGetInt(attrs, at + 3);
    });
  }
  stack->type = PModelSelGetType(stack->owner, requested);
  stack->valid = 1;
  CkptEnd();
  return 0;
}

KxResult PModelSelStackInitialize(PModelSelStack *stack, CineEval *context) {
  if (!stack || !context)
    return KXe_FAILED;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  ResetStack(stack);
  uint32_t requested = (uint32_t)CineEvalChannelInt(context, stack->owner, 2);
  for (uint32_t i = 0; i < stack->nodes.count; i++) {
    PModelSelNode *n = (PModelSelNode *)stack->nodes.elements[i];
    ReadLayer([&] {
      n->operation = AsOperation((XObject)CineEvalChannelVal(context, n->item, 1));
      n->enable = CineEvalChannelInt(context, n->item, 0);
      n->invert = CineEvalChannelInt(context, n->item, 2);
      n->blendMode = CineEvalChannelInt(context, n->item, 3);
    });
  }
  stack->type = PModelSelGetType(stack->owner, requested);
  stack->valid = 1;
  CkptEnd();
  return 0;
}

uint32_t PModelSelStackEvaluateMesh(PModelSelStack *stack, PModelSelNode *stop, Mesh *mesh,
                                    const Matrix4 *transform, uint32_t markMode, uint32_t *kind,
                                    int32_t fill, int32_t selectAll) {
  if (!stack || !kind || !stack->valid || !mesh)
    return 0;
  *kind = PMODEL_KIND_NULL;
  volatile uint32_t count = 0;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  CkptArm1(1, CompressArm, stack);
  count = EvaluateMesh(stack, stop, mesh, transform, markMode, kind, fill, selectAll);
  CkptEnd();
  return count;
}

uint32_t PModelSelOpEvaluateMesh(CineItem *meshItem, CineItem *meshOp, CineItem *selOp, Mesh *mesh,
                                 CineEval *context, uint32_t markMode, uint32_t *kind, int32_t fill,
                                 int32_t selectAll) {
  if (!meshItem || !meshOp || !mesh || !context || !kind ||
      !CineItemTestType(meshOp, PMODEL_TYPE_MESHOP) || !CineItemTestType(meshItem, 4))
    return 0;
  volatile uint32_t count = 0;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  PModelSelStack *stack = PModelSelStackCreate(meshOp);
  CkptArm1(1, StackFreeArm, stack);
  if (PModelSelStackInitialize(stack, context) < 0)
    CkptRecover(KXe_FAILED);
  Matrix4 transform;
  Matrix4Ident(&transform);
  if (PModelMeshOpNeedsTransform(meshOp) || PModelSelStackNeedsTransform(stack)) {
    const Matrix4 *world = (const Matrix4 *)CineEvalChannelVal(context, meshItem, 7);
    if (world)
      transform = *world;
  }
  PModelSelNode *stop = selOp ? PModelSelStackNodeFromItem(stack, selOp) : NULL;
  if (!selOp || stop)
    count = PModelSelStackEvaluateMesh(stack, stop, mesh, &transform, markMode, kind, fill, selectAll);
  CkptEnd();
  return count;
}

int32_t PModelSelStackNeedsTransform(PModelSelStack *stack) {
  for (uint32_t i = 0; stack && i < stack->nodes.count; i++) {
    const PModelSelNode *n = (const PModelSelNode *)stack->nodes.elements[i];
    if (!n || !n->item || n->needsTransform)
      return 1;
  }
  return 0;
}

}  // extern "C"
