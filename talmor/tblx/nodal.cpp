/*
** The nodal evaluator: one channel evaluator per render built from the
** objects that shader-tree layers register, shared with the render
** threads through a tether, and the sample-channel service through which
** layers link their channels to it and read them per sample.
**
** Locks.  Each evaluator's critical section guards its entries, marker,
** frame evaluation and pending evaluator; a rebuild holds it while it
** evaluates the frame (CinemaEvaluate), so it comes right after the
** render-scene lock in the lock order and before every lock an evaluation
** takes.  The build counters and the highest index are atomics: the
** rebuild test and the per-sample reads look at them without the lock.
** Threads never share an evaluator's frames: each works on the evaluator
** it holds through the tether; a rebuild publishes a new one and marks the
** old one stale, and each thread moves over at its next validation.
*/
#include <string.h>

#include <atomic>
#include <new>

#include <brevik/attrib.h>
#include <brevik/heap.h>
#include <brevik/port.h>
#include <brevik/tether.h>

#include "talmor/shade.h"

#include "tblx/tblxint.h"

#define NODAL_TYPE     "mod.nodalEtor"
#define NODAL_WRAPPED  0x7FFFFFFF
#define NODAL_MAP2_BIT 0x40000000
#define NODAL_REGISTER_SLOT 9 /* an entry's seventh method */

typedef KxResult (*NodalRegisterMethod)(XObject self, XObject evaluator, void *a, void *b);

/* The callbacks every evaluator reads its outputs through. */
typedef struct NodalCallbacks {
  double (*getFloat)(NodalEvaluator *n, int32_t index);
  int32_t (*getInt)(NodalEvaluator *n, int32_t index);
  XObject (*getValue)(NodalEvaluator *n, int32_t index);
  int32_t (*zero1)(NodalEvaluator *n, int32_t index);
  int32_t (*zero2)(NodalEvaluator *n, int32_t index);
} NodalCallbacks;

struct NodalEvaluator {
  const NodalCallbacks *callbacks;
  Tether share;        /* the current channel evaluator; null when wrapped */
  Evaluator *current;  /* the one last published (under the lock) */
  Evaluator *pending;  /* the one a rebuild makes */
  XObject given;       /* the evaluation a wrapped evaluator presents */
  EvaluatorMarker *marker;
  MTCriticalSection lock;
  CineEval *frame;
  CineItem *item;
  int32_t sampleVec;
  std::atomic<int32_t> highest;
  std::atomic<int32_t> built;
  std::atomic<int32_t> count; /* entries.count, readable without the lock */
  std::atomic<uint32_t> rebuilds;
  Ord entries;
  int32_t *maps[2];
  XObject object;
  int32_t savedHighest, savedBuilt; /* what a failed rebuild puts back */
  uint8_t listening;
};

static thread_local CineEval *tNodalEval; /* the frame a rebuild evaluates */

static void ReleaseArm(void *object) { XObjectRelease((XObject)object); }

/* ---- Reading the record ----------------------------------------------------------------------------- */

/* The record behind a "mod.nodalEtor" object, or null for another object. */
static NodalEvaluator *RecordOf(XObject object) {
  const char *type = object ? XObjectType(object) : NULL;
  if (!type || strcmp(type, NODAL_TYPE) != 0)
    return NULL;
  return (NodalEvaluator *)((XCOMInstance *)object->instance)->data;
}

/* An index of a wrapped evaluator through its maps; -1 when none. */
static int32_t Mapped(NodalEvaluator *n, int32_t index) {
  int32_t *map = n->maps[(index & NODAL_MAP2_BIT) ? 1 : 0];
  index &= ~NODAL_MAP2_BIT;
  return map && index >= 0 ? map[index] : -1;
}

static int32_t Readable(NodalEvaluator *n, int32_t out) {
  return out >= 0 && out <= n->highest.load(std::memory_order_acquire);
}

/* The interfaces the wrapper asks of the given evaluation, as values of its
** own: a registry pointer would go with the object model, which may stop
** and start again in one process. */
static const GUID *AttributesIID(void) {
  static GUID iid;
  static const GUID *known = GUIDDecode(&iid, ATTRIBUTES_IID_TEXT);
  return known;
}

static const GUID *EvaluationIID(void) {
  static GUID iid;
  static const GUID *known = GUIDDecode(&iid, CINE_EVALUATION_IID_TEXT);
  return known;
}

static XObject AttrsOf(NodalEvaluator *n) {
  return n->given ? XObjectQuery(n->given, AttributesIID()) : NULL;
}

/* Reads attribute out of the given evaluation through its Attributes
** interface: kind 0 float, 1 integer, 2 object; 0 on any failure. */
static void ReadGiven(NodalEvaluator *n, int32_t out, int32_t kind, void *result) {
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  XObject attrs = AttrsOf(n);
  if (attrs) {
    CkptArm1(1, ReleaseArm, attrs);
    typedef KxResult (*GetF)(XObject, int32_t, double *);
    typedef KxResult (*GetI)(XObject, int32_t, int32_t *);
    typedef KxResult (*GetV)(XObject, int32_t, XObject *, int32_t);
    if (kind == 0)
      XCOM_METHOD(attrs, 12, GetF)(attrs, out, (double *)result);
    else if (kind == 1)
      XCOM_METHOD(attrs, 10, GetI)(attrs, out, (int32_t *)result);
    else
      XCOM_METHOD(attrs, 9, GetV)(attrs, out, (XObject *)result, 0);
  }
  CkptEnd();
}

static double CbFloat(NodalEvaluator *n, int32_t index) {
  double value = 0.0;
  if (n->given && Readable(n, index = Mapped(n, index)))
    ReadGiven(n, index, 0, &value);
  return value;
}

static int32_t CbInt(NodalEvaluator *n, int32_t index) {
  int32_t value = 0;
  if (n->given && Readable(n, index = Mapped(n, index)))
    ReadGiven(n, index, 1, &value);
  return value;
}

static XObject CbValue(NodalEvaluator *n, int32_t index) {
  XObject value = NULL;
  if (n->given && Readable(n, index = Mapped(n, index)))
    ReadGiven(n, index, 2, &value);
  return value;
}

static int32_t CbZero(NodalEvaluator *n, int32_t index) {
  (void)n;
  (void)index;
  return 0;
}

static const NodalCallbacks kCallbacks = {CbFloat, CbInt, CbValue, CbZero, CbZero};

/* ---- The object's interfaces ----------------------------------------------------------------------------- */

/* Adds the item's channel to the evaluator being built (a wrapped one: to
** the given evaluation); the output index through out. */
static KxResult E_AddChannel(XObject self, XObject itemObject, int32_t channel, int32_t mode,
                             int32_t *out) {
  NodalEvaluator *n = RecordOf(self);
  CineItem *item = Tblx_ItemOf(itemObject);
  if (!n || !out)
    return KXe_BADARG;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  if (n->given) {
    typedef KxResult (*AddM)(XObject, XObject, int32_t, int32_t, int32_t *);
    XObject eval = XObjectMorph(n->given, EvaluationIID());
    CkptArm1(1, ReleaseArm, eval);
    KxResult code =
        XCOM_METHOD(eval, EVALUATION_SLOT_ADDCHANNEL, AddM)(eval, itemObject, channel, mode, out);
    if (KX_FAILED(code))
      CkptRecover(code);
  } else {
    if (!n->pending || !item)
      CkptRecover(KXe_FAILED);
    *out = EvaluatorAddChannel(n->pending, item, channel, mode);
  }
  CkptEnd();
  return 0;
}

static KxResult E_AddChannelName(XObject self, XObject itemObject, const char *name, int32_t mode,
                                 int32_t *out) {
  CineItem *item = Tblx_ItemOf(itemObject);
  int32_t channel = item && name ? CineItemLookupChannel(item, name) : -1;
  if (channel < 0)
    return (KxResult)0x80000017u;
  return E_AddChannel(self, itemObject, channel, mode, out);
}

/* Each slot has the type its callers call it through; the ones the evaluator
** does not implement answer 0x80000001 (method 8 null, method 11 0.0). */
static XCOMMethod gEvalMethods[EVALUATION_SLOT_TOTAL] = {
    NULL,
    NULL,
    NULL,
    (XCOMMethod) static_cast<EvalAddChannelFunc>(E_AddChannel),
    (XCOMMethod) static_cast<EvalAddNameFunc>(E_AddChannelName),
    XCOM_NOTIMPL(EvalAddTimeFunc),
    XCOM_NOTIMPL(EvalAltTimeFunc),
    XCOM_NOTIMPL(EvalAlternateFunc),
    XCOM_NOTIMPL(EvalPlainFunc),
    XCOM_NOTIMPL(EvalSetDataFunc),
    XCOM_NOTIMPL(EvalGetDataFunc),
    XCOM_NOTIMPL(EvalPlainFunc),
    XCOM_NOTIMPL(EvalBakeSampleFunc),
    XCOM_NOTIMPL(EvalTimeStepFunc),
    XCOM_NOTIMPL(EvalSimStateFunc),
    XCOM_NOTIMPL(EvalSimRangeFunc),
};

static KxResult A_Value(XObject self, int32_t index, XObject *out, int32_t) {
  NodalEvaluator *n = RecordOf(self);
  if (!n || !out)
    return KXe_BADARG;
  *out = n->callbacks->getValue(n, index);
  return 0;
}

static KxResult A_Int(XObject self, int32_t index, int32_t *out) {
  NodalEvaluator *n = RecordOf(self);
  if (!n || !out)
    return KXe_BADARG;
  *out = n->callbacks->getInt(n, index);
  return 0;
}

static KxResult A_Float(XObject self, int32_t index, double *out) {
  NodalEvaluator *n = RecordOf(self);
  if (!n || !out)
    return KXe_BADARG;
  *out = n->callbacks->getFloat(n, index);
  return 0;
}

/* Methods 1 (the count) and 6 (the hints) answer 0 and null. */
static XCOMMethod gAttrMethods[ATTR_SLOT_TOTAL] = {
    NULL,
    NULL,
    NULL,
    XCOM_ANSWER(AttrCountFunc, 0),
    XCOM_NOTIMPL(AttrNameFunc),
    XCOM_NOTIMPL(AttrLookupFunc),
    XCOM_NOTIMPL(AttrTypeFunc),
    XCOM_NOTIMPL(AttrNameFunc),
    XCOM_NOTIMPL(AttrHintsFunc),
    (XCOMMethod) static_cast<AttrValueFunc>(A_Value),
    (XCOMMethod) static_cast<AttrGetIntFunc>(A_Int),
    XCOM_NOTIMPL(AttrSetIntFunc),
    (XCOMMethod) static_cast<AttrGetFltFunc>(A_Float),
    XCOM_NOTIMPL(AttrSetFltFunc),
    XCOM_NOTIMPL(AttrGetTextFunc),
    XCOM_NOTIMPL(AttrSetTextFunc),
};

/* ---- Creation and destruction ---------------------------------------------------------------------------------- */

static void FreeEvaluator(void *data) { EvaluatorDestroy((Evaluator *)data); }

/* Frees the record once the object's last reference goes. */
static void FreeRecord(NodalEvaluator *n) {
  if (n->listening)
    GlobalPortDetach(CINE_DB_PORT, n);
  if (n->share) {
    TetherSetData(n->share, NULL, NULL, 0);
    TetherDestroy(n->share);
  }
  EvaluatorDestroy(n->pending);
  EvaluatorMarkerDestroy(n->marker);
  for (uint32_t i = 0; i < n->entries.count; i++)
    XObjectRelease((XObject)n->entries.elements[i]);
  OrdFree(&n->entries);
  XObjectRelease(n->given);
  if (n->lock)
    MTDestroyCriticalSection(n->lock);
  n->~NodalEvaluator();
  FreeHeap(n, sizeof *n);
}

static void ObjectRef(void *data, int32_t first) {
  if (!first && data)
    FreeRecord((NodalEvaluator *)data);
}

static void DefineObject(void) {
  if (XCOMObjectDefined(NODAL_TYPE))
    return;
  XCOMDefineObject(NODAL_TYPE, ObjectRef);
  XCOMAddInterface(NODAL_TYPE, GUIDLookup(CINE_EVALUATION_IID_TEXT), gEvalMethods);
  XCOMAddInterface(NODAL_TYPE, GUIDLookup(ATTRIBUTES_IID_TEXT), gAttrMethods);
}

static void FreeRecordArm(void *n) { FreeRecord((NodalEvaluator *)n); }

static void SceneListener(void *key, void *clientData, uint32_t event, uint64_t data);

/* The record with its lock, value type and object, and for an evaluator
** of its own (shared set) the evaluator share and the "cinema-db"
** listener.  The object, made last, owns the record.  Raises (nothing
** kept). */
static NodalEvaluator *MakeRecord(CineItem *item, int32_t shared) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  NodalEvaluator *n = (NodalEvaluator *)StdAlloc(sizeof *n);
  memset((void *)n, 0, sizeof *n);
  new (n) NodalEvaluator();
  CkptArm1(0, FreeRecordArm, n);
  n->callbacks = &kCallbacks;
  n->item = item;
  Cinema *scene = item ? CineItemContext(item) : NULL;
  n->sampleVec = scene ? CineRenderSampleVec(scene) : -1;
  n->highest = -2;
  OrdInit(&n->entries);
  n->lock = MTCreateCriticalSectionForSure();
  if (!n->lock)
    CkptRecover(KXe_OUTOFMEMORY);
  if (shared) {
    n->share = TetherCreate(FreeEvaluator);
    GlobalPortAttach(CINE_DB_PORT, n, SceneListener);
    n->listening = 1;
  }
  DefineObject();
  n->object = XObjectAllocate(NODAL_TYPE, n, GUIDLookup(CINE_EVALUATION_IID_TEXT));
  if (!n->object)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptEnd();
  return n;
}

/* NodalEvaluatorCreate: see tblx.h. */
NodalEvaluator *NodalEvaluatorCreate(CineItem *item) { return MakeRecord(item, 1); }

/* NodalEvaluatorWrap: see tblx.h. */
NodalEvaluator *NodalEvaluatorWrap(CineItem *item, XObject eval, int32_t *first, int32_t *second) {
  NodalEvaluator *n = MakeRecord(item, 0);
  if (!n)
    return NULL;
  n->given = XObjectAddRef(eval);
  n->maps[0] = first;
  n->maps[1] = second;
  n->built = 0;
  n->highest = NODAL_WRAPPED;
  return n;
}

/* NodalEvaluatorDestroy: see tblx.h. */
void NodalEvaluatorDestroy(NodalEvaluator *n) {
  if (!n)
    return;
  if (n->listening)
    GlobalPortDetach(CINE_DB_PORT, n);
  n->listening = 0;
  if (gTblx.nshadePort)
    PortNotify(gTblx.nshadePort, &gTblx, 1, (uint64_t)(uintptr_t)n);
  XObjectRelease(n->object);
}

/* NodalEvaluatorObject: see tblx.h. */
XObject NodalEvaluatorObject(NodalEvaluator *n) { return n ? n->object : NULL; }

/* NodalEvaluatorFromObject: see tblx.h. */
NodalEvaluator *NodalEvaluatorFromObject(XObject object) { return RecordOf(object); }

/* ---- Entries, frame and marker ------------------------------------------------------------------------------- */

static void LeaveArm(void *cs) { MTLeaveCS((MTCriticalSection)cs); }

static void LockArmed(NodalEvaluator *n) {
  CkptArm1(1, LeaveArm, n->lock);
  MTEnterCS(n->lock);
}

static void ResetBuild(NodalEvaluator *n) {
  n->highest.store(-2, std::memory_order_release);
  n->built.store(0, std::memory_order_release);
}

/* NodalEvaluatorAdd: see tblx.h. */
KxResult NodalEvaluatorAdd(XObject object, NodalEvaluator *n) {
  if (!n)
    return 0;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  LockArmed(n);
  if (object && OrdLookup(&n->entries, object, NULL) < 0) {
    OrdAppend(&n->entries, object);
    XObjectAddRef(object);
    n->count.store((int32_t)n->entries.count, std::memory_order_release);
    ResetBuild(n);
  }
  CkptEnd();
  return 0;
}

/* NodalEvaluatorRemove: see tblx.h. */
void NodalEvaluatorRemove(XObject object, NodalEvaluator *n) {
  if (!n)
    return;
  MTEnterCS(n->lock);
  int32_t at = object ? OrdLookup(&n->entries, object, NULL) : -1;
  if (at >= 0) {
    ResetBuild(n);
    OrdRemove(&n->entries, NULL, at);
    n->count.store((int32_t)n->entries.count, std::memory_order_release);
  }
  MTLeaveCS(n->lock);
  if (at >= 0)
    XObjectRelease(object);
}

/* NodalEvaluatorSetAttr: see tblx.h. */
void NodalEvaluatorSetAttr(CineModAttrs *attrs, NodalEvaluator *n) {
  if (!n)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  LockArmed(n);
  ResetBuild(n);
  EvaluatorMarkerDestroy(n->marker);
  n->marker = NULL;
  n->marker = attrs ? EvaluatorGetMarker(attrs) : NULL;
  n->frame = NULL;
  CkptEnd();
}

/* NodalEvaluatorSetFrame: see tblx.h. */
void NodalEvaluatorSetFrame(NodalEvaluator *n, CineEval *eval) {
  if (!n)
    return;
  MTEnterCS(n->lock);
  ResetBuild(n);
  n->frame = eval;
  EvaluatorMarkerDestroy(n->marker);
  n->marker = NULL;
  MTLeaveCS(n->lock);
}

/* ---- Rebuild and the threads' evaluators ------------------------------------------------------------------------ */

static void RestoreBuild(void *p) {
  NodalEvaluator *n = (NodalEvaluator *)p;
  EvaluatorDestroy(n->pending);
  n->pending = NULL;
  n->highest.store(n->savedHighest, std::memory_order_release);
  n->built.store(n->savedBuilt, std::memory_order_release);
}

static void ClearCurrentEval(void) { tNodalEval = NULL; }

static int32_t NeedsBuild(NodalEvaluator *n) {
  return n->share && n->built.load(std::memory_order_acquire) !=
                         n->count.load(std::memory_order_acquire);
}

/* Builds and publishes a new channel evaluator when the entries, frame or
** marker changed.  Raises a registration's or the initialisation's failure;
** the previous evaluator stays in use then. */
static void Rebuild(NodalEvaluator *n) {
  if (!NeedsBuild(n))
    return;
  LockArmed(n);
  if (!NeedsBuild(n) || (!n->frame && !n->marker))
    return; /* the frame's lock release runs at the caller's CkptEnd */
  n->savedHighest = n->highest.load();
  n->savedBuilt = n->built.load();
  CkptArm1(0, RestoreBuild, n);
  n->highest.store(-1, std::memory_order_release);
  n->built.store((int32_t)n->entries.count, std::memory_order_release);
  Cinema *scene = n->item ? CineItemContext(n->item) : NULL;
  n->pending = EvaluatorCreate(scene);
  CineItem *render = scene ? CinemaAnyItem(scene, 9) : NULL;
  if (render && n->sampleVec >= 0)
    EvaluatorAddChannel(n->pending, render, n->sampleVec, 2);
  for (uint32_t i = 0; i < n->entries.count; i++) {
    XObject entry = (XObject)n->entries.elements[i];
    NodalRegisterMethod reg = XCOM_METHOD(entry, NODAL_REGISTER_SLOT, NodalRegisterMethod);
    if (reg)
      CkptMethodThrow(reg(entry, n->object, NULL, NULL));
  }
  if (n->frame) {
    tNodalEval = n->frame;
    CkptArm0(1, ClearCurrentEval);
    KxResult code = CinemaEvaluate(n->frame);
    if (KX_FAILED(code))
      CkptRecover(code);
  }
  KxResult code = EvaluatorInit(n->pending, n->frame, n->marker);
  if (KX_FAILED(code))
    CkptRecover(code);
  /* Stale before it is replaced: once replaced nobody may hold it any more,
  ** and it is freed at once. */
  if (n->current)
    EvaluatorSetStale(n->current, 1);
  TetherSetData(n->share, n->pending, NULL, 0);
  n->current = n->pending;
  n->pending = NULL;
  n->rebuilds.fetch_add(1, std::memory_order_relaxed);
}

/* The calling thread's evaluator, or null. */
static Evaluator *Held(NodalEvaluator *n) {
  return n && n->share && TetherIsAcquired(n->share) ? (Evaluator *)TetherGetData(n->share) : NULL;
}

/* NodalEvaluatorValidate: see tblx.h. */
void NodalEvaluatorValidate(NodalEvaluator *n) {
  if (!n || !n->share)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  Rebuild(n);
  CkptEnd();
  Evaluator *mine = Held(n);
  if (!mine || EvaluatorIsStale(mine))
    TetherReattach(n->share);
}

/* NodalEvaluatorSetInput, NodalEvaluatorPush, NodalEvaluatorPop: see tblx.h. */
void NodalEvaluatorSetInput(NodalEvaluator *n, int32_t index, const void *value) {
  Evaluator *mine = Held(n);
  if (mine)
    EvaluatorSetInput(mine, index, value);
}

void NodalEvaluatorPush(NodalEvaluator *n) {
  Evaluator *mine = Held(n);
  if (mine)
    EvaluatorPush(mine);
}

void NodalEvaluatorPop(NodalEvaluator *n) {
  Evaluator *mine = Held(n);
  if (mine)
    EvaluatorPopSafe(mine);
}

/* NodalEvaluatorGetEval: see tblx.h. */
CineEval *NodalEvaluatorGetEval(void) { return tNodalEval; }

/* NodalEvaluatorRebuildCount: see tblx.h. */
uint32_t NodalEvaluatorRebuildCount(NodalEvaluator *n) {
  return n ? n->rebuilds.load(std::memory_order_relaxed) : 0;
}

/* NodalEvaluatorEntryCount: see tblx.h. */
int32_t NodalEvaluatorEntryCount(NodalEvaluator *n) {
  return n ? n->count.load(std::memory_order_acquire) : 0;
}

/* The "cinema-db" listener: a removed shader item takes its entries along. */
static void SceneListener(void *key, void *clientData, uint32_t event, uint64_t data) {
  (void)clientData;
  NodalEvaluator *n = (NodalEvaluator *)key;
  CineItem *item = (CineItem *)(uintptr_t)data;
  if (event != CINE_EV_ITEM_REMOVED || !n || !item || !CineItemTestType(item, 34))
    return;
  for (int32_t i = NodalEvaluatorEntryCount(n) - 1; i >= 0; i--) {
    MTEnterCS(n->lock);
    XObject entry = i < (int32_t)n->entries.count ? (XObject)n->entries.elements[i] : NULL;
    MTLeaveCS(n->lock);
    if (entry && TxtrItemFromLayer(entry) == item)
      NodalEvaluatorRemove(entry, n);
  }
}

/* ---- The texture context's evaluator ---------------------------------------------------------------------------- */

/* TxConGetNodalEvaluator: see tblx.h. */
NodalEvaluator *TxConGetNodalEvaluator(TxCon *context) { return context ? context->nodal : NULL; }

/* TxConNodalEvalSetFrame: see tblx.h. */
void TxConNodalEvalSetFrame(TxCon *context) {
  if (context && context->nodal)
    NodalEvaluatorSetFrame(context->nodal, context->frame);
}

/* TxConNodalEvalValidate: see tblx.h. */
void TxConNodalEvalValidate(TxCon *context) {
  if (!context)
    return;
  NodalEvaluatorValidate(context->nodal);
  for (uint32_t i = 0; i < context->dependents.count; i++)
    NodalEvaluatorValidate((NodalEvaluator *)context->dependents.elements[i]);
}

/* ---- The sample-channel service ------------------------------------------------------------------------------------ */

/* Stores the output index of a link in the evaluator's map or the caller's. */
static int32_t StoreLink(NodalEvaluator *n, CineItem *item, int32_t channel, int32_t *map,
                         uint32_t flags, int32_t out) {
  int32_t which = (flags & NODAL_MAP2_BIT) && n->maps[1] ? 1 : 0;
  if (n->maps[which]) {
    n->maps[which][channel] = out;
  } else if (n->share && !CineChannelIsSampleDriven(item, channel)) {
    out = -1;
  }
  if (map)
    map[channel] = out;
  if (out != -1)
    n->highest.store(out, std::memory_order_release);
  return out;
}

int32_t NodalService_Add(XObject self, XObject eval, XObject itemObject, int32_t channel,
                         int32_t *map, uint32_t flags) {
  (void)self;
  NodalEvaluator *n = RecordOf(eval);
  CineItem *item = Tblx_ItemOf(itemObject);
  if (!n || !item || channel < 0)
    return -1;
  int32_t out = -1;
  MTEnterCS(n->lock);
  if (E_AddChannel(eval, itemObject, channel, (int32_t)(flags & ~(uint32_t)NODAL_MAP2_BIT), &out) >= 0)
    out = StoreLink(n, item, channel, map, flags, out);
  else
    out = -1;
  MTLeaveCS(n->lock);
  return out;
}

int32_t NodalService_AddName(XObject self, XObject eval, XObject itemObject, const char *name,
                             int32_t *map, uint32_t flags) {
  CineItem *item = Tblx_ItemOf(itemObject);
  int32_t channel = item && name ? CineItemLookupChannel(item, name) : -1;
  return channel < 0 ? -1 : NodalService_Add(self, eval, itemObject, channel, map, flags);
}

/* The output index to read for a map entry; -1 when there is none.  The caller's own map is
   indexed by channel alone: the second-map bit of a key is not part of its index. */
static int32_t OutputOf(NodalEvaluator *n, int32_t *map, int32_t index) {
  const int32_t channel = index & ~NODAL_MAP2_BIT;
  int32_t out = n->given ? Mapped(n, index) : map && channel >= 0 ? map[channel] : -1;
  return Readable(n, out) ? out : -1;
}

/* Reads output out of the thread's evaluator into *number or *object;
** 0 when the read failed. */
static int32_t ReadOutput(Evaluator *mine, int32_t out, double *number, XObject *object) {
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  if (number)
    *number = EvaluatorGetOutput(mine, out);
  else
    *object = EvaluatorGetOutputObj(mine, out);
  CkptEnd();
  return 1;
}

/* The value of map entry index for the calling thread: a number (object
** null) or an object; 0 when there is none to read (the default holds). */
static int32_t ReadEntry(XObject nodal, int32_t *map, int32_t index, double *number,
                         XObject *object) {
  NodalEvaluator *n = RecordOf(nodal);
  int32_t out = n ? OutputOf(n, map, index) : -1;
  if (out < 0)
    return 0;
  if (n->given) {
    ReadGiven(n, out, number ? 0 : 2, number ? (void *)number : (void *)object);
    return 1;
  }
  Evaluator *mine = Held(n);
  return mine && ReadOutput(mine, out, number, object);
}

double NodalService_Float(XObject self, XObject nodal, int32_t *map, int32_t index, double deflt) {
  (void)self;
  double value = deflt;
  return ReadEntry(nodal, map, index, &value, NULL) ? value : deflt;
}

int32_t NodalService_Int(XObject self, XObject nodal, int32_t *map, int32_t index, int32_t deflt) {
  NodalEvaluator *n = RecordOf(nodal);
  if (n && n->given) {
    int32_t out = OutputOf(n, map, index), value = deflt;
    if (out >= 0)
      ReadGiven(n, out, 1, &value);
    return value;
  }
  return (int32_t)NodalService_Float(self, nodal, map, index, (double)deflt);
}

XObject NodalService_Value(XObject self, XObject nodal, int32_t *map, int32_t index, XObject deflt) {
  (void)self;
  XObject value = NULL;
  return ReadEntry(nodal, map, index, NULL, &value) && value ? value : deflt;
}

int32_t NodalService_Test(XObject self, XObject itemObject, int32_t channel) {
  (void)self;
  CineItem *item = Tblx_ItemOf(itemObject);
  if (!item || channel < 0 || channel >= CineChannelCount(item))
    return (int32_t)0xFFFFFFFF;
  return CineChannelIsSampleDriven(item, channel) ? 0 : 1;
}

int32_t NodalService_TestName(XObject self, XObject itemObject, const char *name) {
  CineItem *item = Tblx_ItemOf(itemObject);
  if (!item)
    return (int32_t)0xFFFFFFFF;
  int32_t channel = name ? CineItemLookupChannel(item, name) : -1;
  return channel < 0 ? 1 : NodalService_Test(self, itemObject, channel);
}

int32_t NodalService_Unmapped(XObject self, const int32_t *map, int32_t count) {
  (void)self;
  if (count < 1 || !map)
    return 1;
  for (int32_t i = 0; i < count; i++)
    if (map[i] != -1)
      return 0;
  return 1;
}
