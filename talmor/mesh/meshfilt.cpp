/*
** Mesh filter stacks: the evaluation of a stack's levels with their filter
** records in the mesh cache "meshStack", the delta lists of reused modifier
** levels, the queue of records the cache let go, and the filter objects
** "mfilt.apply", "mfilt.legacy" and "mstack.synth".
**
** Locks (see meshint.h): every evaluation runs under the cache's lock,
** which is also the mesh meta-data lock, and then the evaluation lock, both
** held throughout (a render evaluates with the meta-data lock already held,
** so every thread takes the two in this order).  The cache frees a record
** from inside its own operations, so the record only joins the queue
** there; the queue is torn down later, under the same two locks, at the
** start of the next outermost evaluation, when a stack is destroyed and at
** shut-down.  Meshes owned by released filters take the same way.
*/
#include <string.h>

#include <brevik/bboxops.h>
#include <brevik/cache.h>
#include <brevik/db.h>
#include <brevik/heap.h>
#include <brevik/sysinfo.h>

#include "mesh/meshint.h"
#include "talmor/ikxmesh.h"
#include "talmor/proc.h"
#include "talmor/pvmath.h"

MeshStackLib gMeshStackLib;
const GUID kMeshFilterIID = {0x9AA6236A, 0xCF0F, 0x4E72, {0xB8, 0xF3, 0x20, 0xBB, 0xC5, 0x53, 0x2B, 0x61}};

namespace {

const GUID kEvalFilterIID = {0xD1A07939, 0xDB83, 0x4869, {0x94, 0x27, 0xA7, 0x8D, 0x13, 0x4D, 0xA5, 0x75}};
const GUID kBBoxIID = {0xFBD83166, 0x4B50, 0x42A0, {0x8C, 0x91, 0xC3, 0x6D, 0x3B, 0xB7, 0x69, 0x04}};
const GUID kQueryIID = {0x68713DE3, 0x45D8, 0x4722, {0xBC, 0x43, 0xD0, 0x3E, 0xF4, 0x96, 0x4A, 0xB8}};
const GUID kBlendIID = {0x590F4482, 0x3EDE, 0x47DB, {0xA2, 0x60, 0x65, 0x1B, 0x68, 0x7D, 0x2B, 0x1E}};

const char kStackType[] = "meshStack";
const char kApplyType[] = "mfilt.apply";
const char kLegacyType[] = "mfilt.legacy";
const char kSynthType[] = "mstack.synth";

typedef uint32_t (*TypeFn)(XObject self);
typedef KxResult (*ModifyFn)(XObject self, void *mesh, XObject tracker);
typedef KxResult (*GenerateFn)(XObject self, void *out);

/* Nesting of evaluations on the thread that holds the evaluation lock. */
int32_t gDepth;

void *DataOf(XObject self) { return ((XCOMInstance *)self->instance)->data; }
void ReleaseArm(void *object) {
  if (object)
    XObjectRelease((XObject)object);
}
void LeaveEvalArm(void) {
  gDepth--;
  MTLeaveCS(gMeshStackLib.evalLock);
  CacheLeaveCS(gMeshStackLib.cache);
}
/* The cache's lock, then the evaluation lock; both left by an armed action. */
void EnterEval(void) {
  CacheEnterCS(gMeshStackLib.cache);
  MTEnterCS(gMeshStackLib.evalLock);
  gDepth++;
  CkptArm0(1, LeaveEvalArm);
}
void OrdFreeArm(void *ord) { OrdFree((Ord *)ord); }
void SetLockedArm(void *tracker, int32_t on) { MeshTrackerSetLocked((MeshTracker *)tracker, on); }
void SetActiveArm(void *tracker, int32_t on) { MeshTrackerSetActive((MeshTracker *)tracker, on); }

/* ---- Records ------------------------------------------------------------------------ */

void Enqueue(MeshFilterRecord *r) {
  MTLockLock(gMeshStackLib.freedLock);
  r->nextFreed = gMeshStackLib.freed;
  gMeshStackLib.freed = r;
  MTLockUnlock(gMeshStackLib.freedLock);
}

/* The cache's free callback: inside the cache's lock, so the record only joins the queue. */
void FreeRecord(void *data) {
  if (data)
    Enqueue((MeshFilterRecord *)data);
}

/*
** The owned mesh the record still holds, or null: also when the record owns
** a mesh that was destroyed another way (an owned instance goes with its
** base, even quietly), which cleared its tracker's mesh field.  The watch
** is released either way.
*/
Mesh *StillOwned(MeshFilterRecord *r) {
  Mesh *mesh = r->owned ? r->mesh : NULL;
  if (r->watch) {
    if (!r->watch->mesh)
      mesh = NULL;
    MeshTrackerRelease(r->watch);
    r->watch = NULL;
  }
  return mesh;
}

/* Stops listening, destroys an owned mesh and frees the record (evaluation lock held). */
void Teardown(MeshFilterRecord *r);

/*
** The input of a modifier level: destroyed (its instance goes now, before
** the input's records do) or merged into (the level is evaluated again).
*/
void SourceListen(void *key, void *, uint32_t event, uint64_t) {
  MeshFilterRecord *r = (MeshFilterRecord *)key;
  if (event != MESH_NOTE_DESTROY && event != MESH_NOTE_MERGED)
    return;
  CacheEnterCS(gMeshStackLib.cache);
  MTEnterCS(gMeshStackLib.evalLock);
  if (event == MESH_NOTE_MERGED) {
    if (r->source)
      MeshVBCacheMeshDelete(r->source);
    r->invalid = 1;
  } else {
    Mesh *source = r->source;
    Mesh *mesh = StillOwned(r);
    r->source = NULL;
    r->invalid = 1;
    if (source)
      PortDetach(source->port, r);
    if (mesh) {
      r->mesh = NULL;
      MeshDestroy(mesh);
    }
  }
  MTLeaveCS(gMeshStackLib.evalLock);
  CacheLeaveCS(gMeshStackLib.cache);
}

void Teardown(MeshFilterRecord *r) {
  /* An owned instance that went another way went with its base, and so did its input. */
  const bool gone = r->watch && !r->watch->mesh;
  if (r->source && !gone)
    PortDetach(r->source->port, r);
  r->source = NULL;
  Mesh *mesh = StillOwned(r);
  r->mesh = NULL;
  if (mesh)
    MeshDestroy(mesh);
  FreeHeap(r, sizeof *r);
}

/* A failed level's new record: taken back unless the cache holds it. */
void DiscardArm(void *record) {
  MeshFilterRecord *r = (MeshFilterRecord *)record;
  if (!r->stored)
    Teardown(r);
}

MeshFilterRecord *NewRecord(CacheSlot *slot) {
  MeshFilterRecord *r = (MeshFilterRecord *)StdAlloc(sizeof *r);
  r->slot = slot;
  CkptArm1(0, DiscardArm, r);
  return r;
}

/* The record's mesh becomes a new non-locking instance of source, which it listens to. */
void MakeInstance(MeshFilterRecord *r, Mesh *source, int32_t deform) {
  Mesh *inst = MeshInstCreate(source, 0);
  if (!inst)
    CkptRecover(KXe_OUTOFMEMORY);
  r->mesh = inst;
  r->owned = 1;
  r->watch = MeshTrackerForMesh(inst);
  if (inst->tracker)
    MeshTrackerSetFilter(inst->tracker, 4);
  if (deform)
    inst->flags |= MESH_DEFORM;
  PortAttach(source->port, r, SourceListen);
  r->source = source;
}

/* ---- Levels ------------------------------------------------------------------------- */

uint32_t TypeOf(XObject filter) { return XCOM_METHOD(filter, 3, TypeFn)(filter); }

/*
** The record a slot holds, read under the cache's lock (a purge may replace
** the slot's data whenever the cache runs).  The record itself stays
** readable while the evaluation lock is held: only the teardown of the
** queue frees records.
*/
MeshFilterRecord *SlotRecord(CacheSlot *slot) {
  if (!slot)
    return NULL;
  CacheEnterCS(gMeshStackLib.cache);
  MeshFilterRecord *r = (MeshFilterRecord *)CacheSlotData(slot, 0);
  CacheLeaveCS(gMeshStackLib.cache);
  return r;
}

/* The level's record when it is up to date (a mesh, not invalid, not stale), else null. */
MeshFilterRecord *ValidRecord(EvalStack *level) {
  CacheSlot *slot = EvalStackFilterCache(level);
  if (!slot || EvalStackFilterCacheIsStale(level))
    return NULL;
  MeshFilterRecord *r = SlotRecord(slot);
  return r && r->mesh && !r->invalid ? r : NULL;
}

int32_t Valid(EvalStack *level) { return ValidRecord(level) != NULL; }

struct DeltaWalk {
  Mesh *mesh;
  void *ic;
};

int32_t QueueMoved(MeshTracker *, void *element, uint32_t, void *data) {
  DeltaWalk *w = (DeltaWalk *)data;
  MeshDeltaQueuePoint(w->mesh, w->ic, (Vertex *)element);
  return 0;
}

void ClearDeltaMarks(Mesh *m, int32_t kind) {
  MeshEltList *list = MeshListInUse(m, kind);
  for (uint32_t i = 0; i < list->elements.count; i++) {
    MeshElt *e = (MeshElt *)list->elements.elements[i];
    if (e)
      e->marks &= (uint16_t)~MESH_MARK_DELTA;
  }
}

int32_t TooMuch(Mesh *m, uint32_t live) {
  return live >= 1 && (double)m->deltaPoints.count / (double)live >= 0.5;
}

/* The delta lists of a reused modifier level from what its filter's tracker saw. */
void BuildDeltas(Mesh *m, MeshTracker *t) {
  ClearDeltaMarks(m, MESH_KIND_POINT);
  ClearDeltaMarks(m, MESH_KIND_POLYGON);
  m->deltaMode = 0;
  OrdFree(&m->deltaPolygons);
  OrdFree(&m->deltaPoints);
  if (m->source)
    m->source->deltaMode = 0;
  /* Points or polygons changed in number (the plug-in mask's 0x2 and 0x4). */
  if (MeshTrackerChanges(t) & 0x6u)
    return;
  m->deltaMode = 1;
  DeltaWalk w = {m, MeshICValidate(m)};
  MeshTrackerEnumerateVrtsFast(t, QueueMoved, &w, 4);
  uint32_t live = MeshNumVrts(m);
  if (TooMuch(m, live) || (!m->deltaPoints.count && !m->deltaPolygons.count)) {
    m->deltaMode = 0;
  } else if (m->deltaMode == 1) {
    MeshDeltaExpand(m, w.ic);
    m->deltaMode = 2;
    if (TooMuch(m, live))
      m->deltaMode = 0;
  }
  if (m->deltaMode == 2 && m->deltaPoints.count && m->deltaPolygons.count)
    MeshChangeEvent(m, MESH_CHG_DELTA);
}

/* Runs a modifier on the level's mesh, its tracker unlocked for the time of the call. */
void ApplyModifier(XObject filter, uint32_t type, MeshFilterRecord *r, int32_t isNew) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  Mesh *m = r->mesh;
  MeshTracker *t = m->tracker;
  XObject tracker = NULL;
  int32_t deltas = MeshStackDeltasEnabled();
  if (t) {
    MeshTrackerSetLocked(t, 0);
    CkptArm2PI(1, SetLockedArm, t, 1);
    if (!deltas) {
      CkptArm2PI(1, SetActiveArm, t, MeshTrackerIsActive(t));
      MeshTrackerSetActive(t, 0);
    }
    tracker = MeshTrackerToExport(t);
    CkptArm1(1, ReleaseArm, tracker);
  }
  MeshBatchBegin(m);
  CkptArm1(1, MeshBatchEndArm, m);
  KxResult result;
  if (type & MESHFILT_RAW) {
    result = XCOM_METHOD(filter, 4, ModifyFn)(filter, m, tracker);
  } else {
    XObject object = MeshToExport(m, 1);
    CkptArm1(1, ReleaseArm, object);
    result = XCOM_METHOD(filter, 4, ModifyFn)(filter, object, tracker);
  }
  if (result < 0)
    CkptRecover(result);
  if (t) {
    if (!isNew && deltas)
      BuildDeltas(m, t);
    MeshTrackerReset(t);
  }
  CkptEnd();
}

/* A generator's mesh into the record: taken over (type 2) or kept by the filter (type 3). */
void Generate(XObject filter, uint32_t type, MeshFilterRecord *r) {
  int32_t takes = (type & 0xFF) == MESHFILT_GENERATOR;
  Mesh *mesh = NULL;
  if (type & MESHFILT_RAW) {
    KxResult result = XCOM_METHOD(filter, 5, GenerateFn)(filter, &mesh);
    if (result < 0)
      CkptRecover(result);
  } else {
    XObject object = NULL;
    KxResult result = XCOM_METHOD(filter, 5, GenerateFn)(filter, &object);
    CkptArm1(1, ReleaseArm, object);
    if (result < 0)
      CkptRecover(result);
    mesh = takes ? MeshExtractTake(object) : MeshFromExport(object);
  }
  if (!mesh)
    CkptRecover(KXe_FAILED);
  r->mesh = mesh;
  r->owned = takes ? 1u : 0u;
}

/*
** Brings one level up to date; its source level is valid or computed first.
** The level's record: a purge (the cache's limit, inside its own operations)
** may take it out of its slot, but it stays readable while the evaluation
** lock is held, so callers use it and never read the slot back.
*/
MeshFilterRecord *EvaluateLevel(EvalStack *level) {
  MeshFilterRecord *valid = ValidRecord(level);
  if (valid)
    return valid;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  XObject filter = EvalStackPath(level, gMeshStackLib.pathIndex);
  if (!filter)
    CkptRecover(KXe_NOINTERFACE);
  EvalStack *source = EvalStackSource(level);
  uint32_t type = TypeOf(filter);
  uint32_t code = type & 0xFF;
  int32_t deform = (type & MESHFILT_DEFORM) != 0;
  CacheSlot *slot;
  CacheSlot *sourceSlot = NULL;
  MeshFilterRecord *r;
  int32_t isNew = 1;
  int32_t start = MSRuntime();
  if (code == MESHFILT_GENERATOR || code == MESHFILT_BASE) {
    r = NewRecord(NULL);
    Generate(filter, type, r);
    slot = r->slot = EvalStackAddCache(level);
  } else {
    if (source) {
      MeshFilterRecord *input = EvaluateLevel(source);
      sourceSlot = EvalStackFilterCache(source);
      if (!input || !input->mesh)
        CkptRecover(KXe_FAILED);
      slot = EvalStackAddCache(level);
      MeshFilterRecord *old = SlotRecord(slot);
      if (old && old->mesh && !old->invalid && old->source == input->mesh) {
        r = old;
        isNew = 0;
      } else {
        r = NewRecord(slot);
        MakeInstance(r, input->mesh, deform);
      }
    } else {
      slot = EvalStackAddCache(level);
      r = NewRecord(slot);
      r->mesh = MeshCreate();
      if (!r->mesh)
        CkptRecover(KXe_OUTOFMEMORY);
      r->owned = 1;
    }
    start = MSRuntime();
    if (!r->mesh->root->stroke)
      ApplyModifier(filter, type, r, isNew);
  }
  int32_t elapsed = MSRuntime() - start;
  CacheSlotSetLock(slot, 1);
  if (sourceSlot)
    CacheSlotSetLock(sourceSlot, 0);
  int32_t size = (int32_t)(MeshSizeOf(r->mesh) + 8);
  int32_t stale = EvalStackFilterCacheIsStale(level);
  if (isNew) {
    CacheSlotSetData(slot, r, elapsed, size, FreeRecord, 0);
    r->stored = 1;
  }
  if (stale) {
    EvalStackFilterRefreshCache(level, elapsed);
    if (!isNew)
      CacheSlotUpdate(slot, elapsed, size);
  }
  CkptEnd();
  return r;
}

/*
** The teardown runs inside the cache's lock and the evaluation lock (both
** held by the caller): destroying an instance forgets the cached position
** maps of every mesh of its chain, which a reader holding the cache's lock
** may be using.  Only leaf locks are taken inside.
*/
void DrainLocked(void) {
  for (;;) {
    MTLockLock(gMeshStackLib.freedLock);
    MeshFilterRecord *list = gMeshStackLib.freed;
    gMeshStackLib.freed = NULL;
    MTLockUnlock(gMeshStackLib.freedLock);
    if (!list)
      break;
    while (list) {
      MeshFilterRecord *next = list->nextFreed;
      Teardown(list);
      list = next;
    }
  }
}

}  // namespace

/* ---- The evaluation --------------------------------------------------------------------- */

XObject MeshStackPathObject(EvalStack *stack) {
  return stack && gMeshStackLib.cache ? EvalStackPath(stack, gMeshStackLib.pathIndex) : NULL;
}

/*
** MeshStackEvaluateLevels: takes a stack; the top level's mesh after the
** levels not valid were computed, lowest first; null for an empty stack.
** A level's failure passes to the caller's frame.
*/
Mesh *MeshStackEvaluateLevels(EvalStack *stack) {
  if (!stack || EvalStackIsEmpty(stack) || !gMeshStackLib.cache)
    return NULL;
  Mesh *volatile result = NULL;
  Ord chain;
  OrdInit(&chain);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  EnterEval();
  if (gDepth == 1)
    DrainLocked();
  CkptArm1(1, OrdFreeArm, &chain);
  /* The modifier levels above the first valid level or generator, top first. */
  for (EvalStack *level = stack; level && !Valid(level); level = EvalStackSource(level)) {
    XObject filter = EvalStackPath(level, gMeshStackLib.pathIndex);
    if (!filter || (TypeOf(filter) & 0xFF) != MESHFILT_MODIFIER)
      break;
    OrdAppend(&chain, level);
  }
  for (uint32_t i = chain.count; i-- > 0;)
    EvaluateLevel((EvalStack *)chain.elements[i]);
  MeshFilterRecord *r = EvaluateLevel(stack);
  /* The slot under the cache's lock: a purge may let its data go meanwhile. */
  CacheEnterCS(gMeshStackLib.cache);
  CacheSlot *slot = EvalStackFilterCache(stack);
  if (slot) {
    CacheSlotGetData(slot, 0);  /* touched like a get: the top is the latest used */
    CacheSlotSetLock(slot, 0);
  }
  CacheLeaveCS(gMeshStackLib.cache);
  if (r) {
    if (r->slot != slot)
      DBprintf("MeshStackEvaluate: bad mesh cache sot = %p\n", (void *)slot);
    result = r->mesh;
  }
  CkptEnd();
  return result;
}

void MeshStackDrainFreed(void) {
  if (!gMeshStackLib.evalLock)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  EnterEval();
  if (gDepth == 1)
    DrainLocked();
  CkptEnd();
}

void MeshStackPurgeAll(void) {
  if (!gMeshStackLib.cache)
    return;
  CachePurge(gMeshStackLib.cache, NULL, NULL, 0);
  MeshStackDrainFreed();
  EvalStackPurgeLimbo();
  MeshStackDrainFreed();
}

/* ---- "mfilt.apply" ---------------------------------------------------------------------- */

namespace {

typedef MeshApplyData ApplyData;

const char *FilterKind(XObject) { return kStackType; }
KxResult NoUpdate(XObject, XObject) { return KXe_NOTIMPL; }
KxResult NotImplemented(XObject, void *, XObject) { return KXe_NOTIMPL; }

ApplyData *ApplyOf(XObject object) {
  const char *type = XObjectType(object);
  return type && strcmp(type, kApplyType) == 0 ? (ApplyData *)DataOf(object) : NULL;
}

/* The name is the level's identity: a node found again for a filter of
** another name would answer its first filter's name to an identity search. */
int32_t ApplyCompare(XObject self, XObject other) {
  ApplyData *a = (ApplyData *)DataOf(self);
  ApplyData *b = other ? ApplyOf(other) : NULL;
  if (!b || a->mesh != b->mesh || a->flags != b->flags)
    return 0;
  const int32_t sameName = a->name == b->name || (a->name && b->name && strcmp(a->name, b->name) == 0);
  return sameName ? EVALFILTER_SAME : 0;
}

KxResult ApplyIdent(XObject self, const char **out) {
  ApplyData *a = (ApplyData *)DataOf(self);
  if (!a->name)
    return KXe_NOTIMPL;
  if (out)
    *out = a->name;
  return 0;
}

uint32_t ApplyType(XObject self) {
  ApplyData *a = (ApplyData *)DataOf(self);
  return MESHFILT_RAW | ((a->flags & MESHAPPLY_GENERATOR) ? MESHFILT_BASE : MESHFILT_MODIFIER);
}

KxResult ApplyModify(XObject self, void *mesh, XObject) {
  ApplyData *a = (ApplyData *)DataOf(self);
  if (!mesh)
    return KXe_BADARG;
  if (a->mesh)
    MeshCopy((Mesh *)mesh, a->mesh, 0);
  return 0;
}

KxResult ApplyGenerate(XObject self, void *out) {
  ApplyData *a = (ApplyData *)DataOf(self);
  if (!out)
    return KXe_BADARG;
  *(Mesh **)out = a->mesh;
  return a->mesh ? 0 : KXe_FAILED;
}

KxResult ApplyBox(XObject self, BBox *box) {
  ApplyData *a = (ApplyData *)DataOf(self);
  if (!box || !a->mesh)
    return KXe_BADARG;
  BBox own;
  memset(&own, 0, sizeof own);
  MeshGetBBox(a->mesh, 0, &own);
  if (a->flags & MESHAPPLY_GENERATOR)
    *box = own;
  else
    BBoxUnifon(box, &own);
  return 0;
}

void ApplyFree(void *data) {
  ApplyData *a = (ApplyData *)data;
  StringFree(a->name);
  a->name = NULL;
  MeshFilterRecord *grave = a->grave;
  a->grave = NULL;
  MeshTracker *watch = a->watch;
  a->watch = NULL;
  if (grave && a->mesh && (a->flags & (MESHAPPLY_OWN | MESHAPPLY_CLONE))) {
    grave->mesh = a->mesh;
    grave->owned = 1;
    grave->watch = watch; /* the teardown leaves a mesh that went with its base alone */
    Enqueue(grave);
  } else {
    MeshTrackerRelease(watch);
    if (grave)
      FreeHeap(grave, sizeof *grave);
  }
  a->mesh = NULL;
}

XCOMMethod gApplyFilter[7] = {NULL, NULL, NULL, (XCOMMethod)FilterKind, (XCOMMethod)ApplyCompare,
                              (XCOMMethod)NoUpdate, (XCOMMethod)ApplyIdent};
XCOMMethod gApplyMesh[6] = {NULL, NULL, NULL, (XCOMMethod)ApplyType, (XCOMMethod)ApplyModify,
                            (XCOMMethod)ApplyGenerate};
XCOMMethod gApplyBox[4] = {NULL, NULL, NULL, (XCOMMethod)ApplyBox};

/* ---- "mfilt.legacy" --------------------------------------------------------------------- */

typedef MeshLegacyData LegacyData;

LegacyData *LegacyOf(XObject object) {
  const char *type = object ? XObjectType(object) : NULL;
  return type && strcmp(type, kLegacyType) == 0 ? (LegacyData *)DataOf(object) : NULL;
}

int32_t LegacyCompare(XObject self, XObject other) {
  LegacyData *a = (LegacyData *)DataOf(self);
  LegacyData *b = LegacyOf(other);
  if (!b || b->table != a->table)
    return 0;
  if (a->table->compare && a->table->compare(a->data, b->data, b))
    return EVALFILTER_SAME;
  if (a->table->changed && a->table->changed(a->data, b->data))
    return EVALFILTER_COMPATIBLE;
  return 0;
}

KxResult LegacyUpdate(XObject self, XObject from) {
  LegacyData *a = (LegacyData *)DataOf(self);
  LegacyData *b = LegacyOf(from);
  if (!b)
    return KXe_BADARG;
  if (a->table->apply)
    a->table->apply(a->data, b->data, b);
  return 0;
}

KxResult NoIdent(XObject, const char **) { return KXe_NOTIMPL; }

uint32_t LegacyType(XObject self) {
  LegacyData *a = (LegacyData *)DataOf(self);
  uint32_t code = a->table->modify ? MESHFILT_MODIFIER
                                   : a->table->keep ? MESHFILT_BASE : MESHFILT_GENERATOR;
  return MESHFILT_RAW | code | ((a->flags & MESHSTACK_DEFORM) ? MESHFILT_DEFORM : 0u);
}

KxResult LegacyModify(XObject self, void *mesh, XObject) {
  LegacyData *a = (LegacyData *)DataOf(self);
  if (!a->table->modify)
    return KXe_NOTIMPL;
  return a->table->modify(a->data, (Mesh *)mesh, a);
}

KxResult LegacyGenerate(XObject self, void *out) {
  LegacyData *a = (LegacyData *)DataOf(self);
  if (!out)
    return KXe_BADARG;
  Mesh *mesh = NULL;
  if (a->table->generate)
    mesh = a->table->generate(a->data, a, a->table);
  else if (a->table->keep)
    mesh = a->table->keep(a->data, a, a->table);
  *(Mesh **)out = mesh;
  return mesh ? 0 : KXe_FAILED;
}

void LegacyFree(void *data) {
  LegacyData *a = (LegacyData *)data;
  if (a->table && a->table->free)
    a->table->free(a->data, 0);
  a->table = NULL;
}

XCOMMethod gLegacyFilter[7] = {NULL, NULL, NULL, (XCOMMethod)FilterKind, (XCOMMethod)LegacyCompare,
                               (XCOMMethod)LegacyUpdate, (XCOMMethod)NoIdent};
XCOMMethod gLegacyMesh[6] = {NULL, NULL, NULL, (XCOMMethod)LegacyType, (XCOMMethod)LegacyModify,
                             (XCOMMethod)LegacyGenerate};

/* ---- "mstack.synth" --------------------------------------------------------------------- */

EvalStack *StackOf(XObject self) { return (EvalStack *)DataOf(self); }

/* One reference of the stack for every object over it. */
void SynthRef(void *data, int32_t first) {
  EvalStack *stack = (EvalStack *)data;
  if (first)
    EvalStackAddRef(stack);
  else
    EvalStackRelease(stack);
}

uint32_t SynthType(XObject) { return MESHFILT_BASE; }

/* The stack's mesh as a read-only object; a failure caught here is the result. */
KxResult EvaluateToObject(EvalStack *stack, XObject *out) {
  Mesh *volatile mesh = NULL;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  mesh = MeshStackEvaluateLevels(stack);
  *out = mesh ? MeshToExport(mesh, 0) : NULL;
  CkptEnd();
  return *out ? 0 : KXe_FAILED;
}

KxResult SynthGenerate(XObject self, void *out) {
  if (!out)
    return KXe_BADARG;
  *(XObject *)out = NULL;
  return EvaluateToObject(StackOf(self), (XObject *)out);
}

KxResult SynthQuery(XObject self, const char *name, XObject *out) {
  if (!out)
    return KXe_FAILED;
  *out = NULL;
  if (!name)
    return KXe_FAILED;
  EvalStack *stack = StackOf(self);
  if (strcmp(name, "__top__") == 0)
    return EvaluateToObject(stack, out);
  EvalStack *copy = EvalStackCopyIdent(stack, name);
  if (!copy)
    return KXe_NOTFOUND;
  KxResult result = EvaluateToObject(copy, out);
  EvalStackRelease(copy);
  return result;
}

/* ---- "mesh.blend" ------------------------------------------------------------------------ */

const GUID kMeshBlendIID = {0xE4690A09, 0x96B9, 0x40CB, {0xB2, 0x64, 0xAB, 0x90, 0x0B, 0xF1, 0xD9, 0x89}};
const GUID kPointAccIID = {0x37B477FE, 0xED3C, 0x4EDC, {0xA4, 0xA8, 0x9B, 0xB2, 0x4F, 0x58, 0xA4, 0xE6}};
const GUID kPolygonAccIID = {0xDD64141D, 0xDC92, 0x4348, {0xB4, 0x5B, 0xF7, 0x3F, 0xC6, 0x4F, 0x1E, 0x52}};
const GUID kVisitorIID = {0xC8FCAD70, 0xDDDF, 0x499E, {0xA0, 0x3B, 0xA0, 0x8B, 0x90, 0x6D, 0x3E, 0x53}};
const char kBlendType[] = "mesh.blend";
const KxResult kNoEquivalent = (KxResult)0x8000001Cu;

typedef KxResult (*SelectFn)(XObject, void *);
typedef KxResult (*VisitFn)(XObject);

PModelEquivalence *EquivalenceOf(XObject self) { return (PModelEquivalence *)DataOf(self); }

void EquivalenceFreeArm(void *eq) { PModelEquivalenceDestroy((PModelEquivalence *)eq); }

/* The equivalence goes with the object's last reference. */
void BlendRef(void *data, int32_t first) {
  if (!first)
    PModelEquivalenceDestroy((PModelEquivalence *)data);
}

/* A mesh object over the mesh (owning it: a writable one that destroys it, also on failure). */
KxResult MeshSide(Mesh *mesh, XObject *out, int32_t owns) {
  if (!out)
    return KXe_FAILED;
  *out = NULL;
  if (!mesh)
    return KXe_FAILED;
  if (CKPT_BEGIN()) {
    if (owns)
      MeshDestroy(mesh);
    return CkptLatchCode();
  }
  *out = owns ? MeshToExportScratch(mesh) : MeshToExport(mesh, 0);
  CkptEnd();
  return *out ? 0 : KXe_FAILED;
}
/* A failure caught by a method's frame is its result. */
KxResult BlendMesh(XObject self, double factor, XObject *out) {
  if (!out)
    return KXe_FAILED;
  *out = NULL;
  Mesh *blend = PModelCreateBlendMeshFromEquivalence(EquivalenceOf(self),
                                                     factor < 0 ? 0 : factor > 1 ? 1 : factor);
  if (!blend)
    return KXe_FAILED;
  return MeshSide(blend, out, 1);
}

KxResult BlendSource(XObject self, XObject *out) {
  return MeshSide(PModelEquivalentSourceMesh(EquivalenceOf(self)), out, 0);
}
KxResult BlendTarget(XObject self, XObject *out) {
  return MeshSide(PModelEquivalentTargetMesh(EquivalenceOf(self)), out, 0);
}

KxResult BlendVrt(XObject self, Vertex *point, Vertex **out) {
  if (!point || !out)
    return KXe_FAILED;
  *out = PModelEquivalentVrt(EquivalenceOf(self), point);
  return *out ? 0 : kNoEquivalent;
}
KxResult BlendPol(XObject self, Polygon *polygon, Polygon **out) {
  if (!polygon || !out)
    return KXe_FAILED;
  *out = PModelEquivalentPol(EquivalenceOf(self), polygon);
  return *out ? 0 : kNoEquivalent;
}
KxResult BlendRefused(XObject) { return KXe_ALREADYSET; }

struct PairVisit {
  XObject a, b, visitor;
};

/* Selects the pair's source element in a and its target in b, then calls the visitor. */
int32_t VisitPair(void *source, void *target, void *data) {
  PairVisit *v = (PairVisit *)data;
  KxResult r = XCOM_METHOD(v->a, 7, SelectFn)(v->a, source);
  if (r >= 0)
    r = XCOM_METHOD(v->b, 7, SelectFn)(v->b, target);
  return r < 0 ? r : XCOM_METHOD(v->visitor, 3, VisitFn)(v->visitor);
}

}  // namespace

KxResult MeshBlendVisitPairs(PModelEquivalence *eq, int32_t kind, XObject a, XObject b,
                             XObject visitor) {
  if (!a || !b || !visitor)
    return KXe_FAILED;
  volatile KxResult last = 0;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  const GUID *iid = kind ? &kPolygonAccIID : &kPointAccIID;
  XObject accA = XObjectQuery(a, iid);
  CkptArm1(1, ReleaseArm, accA);
  XObject accB = XObjectQuery(b, iid);
  CkptArm1(1, ReleaseArm, accB);
  XObject visit = XObjectQuery(visitor, &kVisitorIID);
  CkptArm1(1, ReleaseArm, visit);
  PairVisit v = {accA, accB, visit};
  if (accA && accB && visit)
    last = kind ? PModelEquivalentEnumeratePols(eq, VisitPair, &v)
                : PModelEquivalentEnumerateVrts(eq, VisitPair, &v);
  CkptEnd();
  return last;
}

namespace {

KxResult BlendVisitVrts(XObject self, XObject a, XObject b, XObject visitor) {
  return MeshBlendVisitPairs(EquivalenceOf(self), 0, a, b, visitor);
}
KxResult BlendVisitPols(XObject self, XObject a, XObject b, XObject visitor) {
  return MeshBlendVisitPairs(EquivalenceOf(self), 1, a, b, visitor);
}

XCOMMethod gBlendMethods[12] = {NULL,
                                NULL,
                                NULL,
                                (XCOMMethod)BlendMesh,
                                (XCOMMethod)BlendSource,
                                (XCOMMethod)BlendTarget,
                                (XCOMMethod)BlendVrt,
                                (XCOMMethod)BlendPol,
                                (XCOMMethod)BlendRefused,
                                (XCOMMethod)BlendRefused,
                                (XCOMMethod)BlendVisitVrts,
                                (XCOMMethod)BlendVisitPols};

EvalStack *SynthStackOf(XObject object) {
  const char *type = object ? XObjectType(object) : NULL;
  return type && strcmp(type, kSynthType) == 0 ? (EvalStack *)DataOf(object) : NULL;
}

/* A "mesh.blend" object over the equivalence of the two stacks' results. */
KxResult SynthBlend(XObject self, XObject other, XObject *out) {
  if (!out)
    return KXe_FAILED;
  *out = NULL;
  EvalStack *a = StackOf(self), *b = SynthStackOf(other);
  if (!a || !b)
    return KXe_FAILED;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  PModelEquivalence *eq = PModelEquivalenceCreate(a, b);
  if (eq) {
    CkptArm1(0, EquivalenceFreeArm, eq);
    *out = XObjectAllocate(kBlendType, eq, &kMeshBlendIID);
  }
  CkptEnd();
  return *out ? 0 : KXe_FAILED;
}

XCOMMethod gSynthMesh[6] = {NULL, NULL, NULL, (XCOMMethod)SynthType, (XCOMMethod)NotImplemented,
                            (XCOMMethod)SynthGenerate};
XCOMMethod gSynthQuery[4] = {NULL, NULL, NULL, (XCOMMethod)SynthQuery};
XCOMMethod gSynthBlend[5] = {NULL, NULL, NULL, (XCOMMethod)SynthBlend, (XCOMMethod)NoUpdate};

/* The "meshStack" type's answer for the synth interfaces of an "eval.stack" object. */
XObject StackQuery(void *, const GUID *iid, void *context) {
  XObject self = (XObject)context;
  EvalStack *stack = self ? (EvalStack *)DataOf(self) : NULL;
  if (!stack)
    return NULL;
  return XObjectAllocate(kSynthType, stack, iid);
}

void DefineApply(void) {
  XCOMDefineObject(kApplyType, NULL);
  XCOMSetPacket(kApplyType, sizeof(ApplyData), NULL, ApplyFree);
  XCOMAddInterface(kApplyType, &kEvalFilterIID, gApplyFilter);
  XCOMAddInterface(kApplyType, &kMeshFilterIID, gApplyMesh);
  XCOMAddInterface(kApplyType, &kBBoxIID, gApplyBox);
}

void DefineLegacy(void) {
  XCOMDefineObject(kLegacyType, NULL);
  XCOMSetPacket(kLegacyType, sizeof(LegacyData), NULL, LegacyFree);
  XCOMAddInterface(kLegacyType, &kEvalFilterIID, gLegacyFilter);
  XCOMAddInterface(kLegacyType, &kMeshFilterIID, gLegacyMesh);
}

void DefineBlend(void) {
  XCOMDefineObject(kBlendType, BlendRef);
  XCOMAddInterface(kBlendType, &kMeshBlendIID, gBlendMethods);
}

void DefineSynth(void) {
  XCOMDefineObject(kSynthType, SynthRef);
  XCOMAddInterface(kSynthType, &kMeshFilterIID, gSynthMesh);
  XCOMAddInterface(kSynthType, &kQueryIID, gSynthQuery);
  XCOMAddInterface(kSynthType, &kBlendIID, gSynthBlend);
}

void DestroyCSArm(void) {
  if (gMeshStackLib.evalLock)
    MTDestroyCriticalSection(gMeshStackLib.evalLock);
  if (gMeshStackLib.freedLock)
    MTDestroyLock(gMeshStackLib.freedLock);
  memset(&gMeshStackLib, 0, sizeof gMeshStackLib);
}

}  // namespace

void MeshFilterDefineObjects(void) {
  DefineBlend();
  DefineSynth();
  DefineApply();
  DefineLegacy();
}

XObject MeshStackSynthAllocate(EvalStack *stack) {
  return stack ? XObjectAllocate(kSynthType, stack, &kMeshFilterIID) : NULL;
}

/*
** MeshStackStartup: the locks, the mesh filter path and query handlers of
** the type "meshStack" and its cache (no memory limit).  Raises; a failure
** takes back the locks (the type's registrations stay with the caches).
*/
void MeshStackStartup(void) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm0(0, DestroyCSArm);
  gMeshStackLib.evalLock = MTCreateCriticalSectionForSure();
  gMeshStackLib.freedLock = MTCreateLock();
  if (!gMeshStackLib.evalLock || !gMeshStackLib.freedLock)
    CkptRecover(KXe_OUTOFMEMORY);
  int32_t path = EvalStackTypeAddPath(kStackType, &kMeshFilterIID);
  if (path < 0)
    CkptRecover(KXe_OUTOFMEMORY);
  EvalStackTypeAddQuery(kStackType, &kMeshFilterIID, StackQuery, NULL);
  EvalStackTypeAddQuery(kStackType, &kQueryIID, StackQuery, NULL);
  EvalStackTypeAddQuery(kStackType, &kBlendIID, StackQuery, NULL);
  Cache *cache = CacheCreate(kStackType, NULL, FreeRecord);
  if (!cache)
    CkptRecover(KXe_OUTOFMEMORY);
  CacheSetAbsoluteMaxMemory(cache, 0);
  gMeshStackLib.pathIndex = path;
  gMeshStackLib.cache = cache;
  MeshStackEnableDeltas(1);
  CkptEnd();
}

void MeshStackShutdown(void) {
  MeshStackPurgeAll();
  DestroyCSArm();
}
