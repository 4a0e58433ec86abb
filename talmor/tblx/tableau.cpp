/*
** The Tableau: elements of five kinds with their instances, environments,
** time and duration, the queue of pending updates and the event port; the
** segment arrays and object tables the lists are kept in; the render-scene
** lock; the registration of the "tableau" class and its containers.
*/
#include <pthread.h>
#include <string.h>

#include <brevik/bboxops.h>
#include <brevik/heap.h>

#include "talmor/svpacket.h"
#include "tblx/tblxint.h"

// Keeps a Tableau's elements in one segment array per kind, with a hash table beside each array
// that finds an element by its object. Tblx_AddElement asks an object for each kind's interface
// and makes one element per answer; instances then hang off an element, found through the
// `lastElement` shortcut or by a search. Changes go out as events on the port while events are
// enabled, and queued updates wait until TableauUpdate runs them under the render-scene lock.
// TableauRegister must have run before a Tableau is created, since it fills the interface
// identifiers and containers in `gTblx` that creation and adding read. Failures are raised, and
// armed cleanups undo what was half made.
TblxUnit gTblx;

/* ---- Instance methods that only move the particle identifier ----------------------------------- */

/* The methods TableauSetIdShift named, with their address functions; set at start-up, read
   when an element or instance is bound. */
#define ID_SHIFT_METHODS 4
static struct {
  XCOMMethod method;
  TableauIdShiftFunc shiftOf;
} gIdShift[ID_SHIFT_METHODS];

// A null shiftOf takes the method out of the table. When all four slots are taken a further method
// is left out; IdShiftOf then gives null for it and its InitParticleSample is called in the
// ordinary way.
void TableauSetIdShift(XCOMMethod method, TableauIdShiftFunc shiftOf) {
  if (!method)
    return;
  // The free slot is only remembered here, because the method may still be found behind a hole
  // left by a removal. Taking the hole at once could enter the same method twice.
  int32_t free = -1;
  for (int32_t i = 0; i < ID_SHIFT_METHODS; i++) {
    if (gIdShift[i].method == method) {
      gIdShift[i].shiftOf = shiftOf;
      if (!shiftOf)
        gIdShift[i].method = NULL;
      return;
    }
    if (!gIdShift[i].method && free < 0)
      free = i;
  }
  if (shiftOf && free >= 0)
    gIdShift[free].method = method, gIdShift[free].shiftOf = shiftOf;
}

/* The address of the move an instance interface's InitParticleSample makes, when that method
   is one of those named; else null (the method is called). */
static const double *IdShiftOf(XObject instIfc) {
  if (!instIfc)
    return NULL;
  // The method pointer itself is the key, so one entry serves all objects whose interface shares
  // that implementation. The test of m in the loop matters because an empty slot holds a null
  // method and would otherwise match.
  const XCOMMethod m = instIfc->methods[TBXINST_SLOT_InitParticleSample];
  for (int32_t i = 0; i < ID_SHIFT_METHODS; i++)
    if (m && gIdShift[i].method == m)
      return gIdShift[i].shiftOf(instIfc);
  return NULL;
}

/* ---- The render-scene lock ------------------------------------------------------------ */

static pthread_mutex_t gSceneLock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
// Nesting depth of the calling thread alone. It is changed while the mutex is held, and
// RenderSceneLockHeld reads it without touching the mutex.
static thread_local int32_t tSceneDepth;

// Takes the mesh lock first and the scene lock second; RenderSceneUnlock goes the other way round.
// Code that needs both must keep this order, or two threads could each hold one lock and wait for
// the other. The scene mutex is recursive, so a thread may nest calls as long as each has its
// unlock.
void RenderSceneLock(void) {
  MeshMetaLock(NULL);
  pthread_mutex_lock(&gSceneLock);
  tSceneDepth++;
}

void RenderSceneUnlock(void) {
  tSceneDepth--;
  pthread_mutex_unlock(&gSceneLock);
  MeshMetaUnlock(NULL);
}

static void UnlockArm(void) { RenderSceneUnlock(); }

// The unlock runs when the caller's checkpoint ends, by CkptEnd or by a raise, so callers such as
// TableauUpdate have no unlock of their own. It must be called inside a checkpoint.
void RenderSceneLockArmed(void) {
  // The first argument tells when a cleanup runs: 1 also at a normal CkptEnd, 0 on a raise alone.
  // Arming before locking leaves no gap in which a raise could keep the lock held.
  CkptArm0(1, UnlockArm);
  RenderSceneLock();
}

// Tells whether the calling thread holds the lock; another thread holding it gives 0.
int32_t RenderSceneLockHeld(void) { return tSceneDepth > 0; }

/* ---- Segment arrays ----------------------------------------------------------------------- */

static void SegPlace(uint32_t index, uint32_t *segment, uint32_t *offset) {
  // Segment s holds TBLX_SEG_FIRST << s entries, so the segments before it hold TBLX_SEG_FIRST *
  // (2^s - 1). With F for the first size, index 2F gives n = 3, s = 1 and offset 2F - F = F, the
  // middle of the second segment; index 3F gives n = 4, s = 2 and offset 0.
  uint32_t n = index / TBLX_SEG_FIRST + 1;
  // The position of the highest set bit, which is log2 of n rounded down. n is at least 1, as
  // __builtin_clz is undefined for 0.
  uint32_t s = 31u - (uint32_t)__builtin_clz(n);
  *segment = s;
  *offset = index - TBLX_SEG_FIRST * ((1u << s) - 1u);
}

// FreeHeap needs the size of the block, so TblxSegFree computes it again from the segment number;
// allocation and release must both go through this function.
static size_t SegBytes(uint32_t segment) { return sizeof(void *) * ((size_t)TBLX_SEG_FIRST << segment); }

// Grows by adding a segment, so entries already stored keep their address and nothing is copied. A
// raise, from a full array or a failed allocation, comes before the count changes and leaves the
// list as it was.
void TblxSegAppend(TblxSeg *seg, void *entry) {
  uint32_t n = seg->count.load(std::memory_order_relaxed), s, o;
  SegPlace(n, &s, &o);
  if (s >= TBLX_SEG_CHUNKS)
    CkptRecover(KXe_OUTOFMEMORY);
  void **chunk = seg->chunks[s].load(std::memory_order_relaxed);
  if (!chunk) {
    chunk = (void **)StdAlloc(SegBytes(s));
    seg->chunks[s].store(chunk, std::memory_order_release);
  }
  chunk[o] = entry;
  // Stored last and with release order: a reader that acquires the new count also sees the entry
  // and its segment. Raising the count before the entry is written would expose an unset slot.
  seg->count.store(n + 1, std::memory_order_release);
}

static void **SegSlot(TblxSeg *seg, uint32_t index) {
  uint32_t s, o;
  SegPlace(index, &s, &o);
  return &seg->chunks[s].load(std::memory_order_relaxed)[o];
}

// Moves the later entries down by one, which keeps their order but changes their indices; an owner
// that stores indices, as `listIndex` does, must renumber. Slots are rewritten in place, so unlike
// an append this must not run beside a reader. An index past the end is ignored.
void TblxSegRemoveAt(TblxSeg *seg, uint32_t index) {
  uint32_t n = seg->count.load(std::memory_order_relaxed);
  if (index >= n)
    return;
  for (uint32_t i = index; i + 1 < n; i++)
    *SegSlot(seg, i) = *SegSlot(seg, i + 1);
  seg->count.store(n - 1, std::memory_order_release);
}

// Compares pointers from the front and gives the first match, or -1 when there is none.
int32_t TblxSegFind(const TblxSeg *seg, const void *entry) {
  uint32_t n = TblxSegCount(seg);
  for (uint32_t i = 0; i < n; i++)
    if (TblxSegAt(seg, i) == entry)
      return (int32_t)i;
  return -1;
}

// Frees the segments but not what the entries point to. The array is left empty and can be
// appended to again.
void TblxSegFree(TblxSeg *seg) {
  for (uint32_t s = 0; s < TBLX_SEG_CHUNKS; s++) {
    void **chunk = seg->chunks[s].exchange(NULL, std::memory_order_relaxed);
    if (chunk)
      FreeHeap(chunk, SegBytes(s));
  }
  seg->count.store(0, std::memory_order_release);
}

/* ---- Elements by object --------------------------------------------------------------------- */

static uint32_t ObjHash(XObject object) {
  uint64_t k = (uint64_t)(uintptr_t)object;
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdull;
  k ^= k >> 33;
  return (uint32_t)k;
}

// Linear probing that ends at the first empty slot. TblxObjAdd keeps at least half of the slots
// empty, so the loop is sure to end even for an object that is not there.
TableauElt *TblxObjFind(const TblxObjHash *hash, XObject object) {
  if (!hash->slots)
    return NULL;
  for (uint32_t i = ObjHash(object) & hash->mask;; i = (i + 1) & hash->mask) {
    TableauElt *e = hash->slots[i];
    if (!e)
      return NULL;
    if (e->object == object)
      return e;
  }
}

// Needs a free slot in the table and makes no check for duplicates; both are up to the caller.
static void ObjPut(TableauElt **slots, uint32_t mask, TableauElt *element) {
  uint32_t i = ObjHash(element->object) & mask;
  while (slots[i])
    i = (i + 1) & mask;
  slots[i] = element;
}

// Holds one element per object: the first one added stays, and a later element of the same object
// is left out without an error. TableauRemoveElement brings such a later element in when the first
// one goes.
void TblxObjAdd(TblxObjHash *hash, TableauElt *element) {
  if (TblxObjFind(hash, element->object))
    return;
  uint32_t capacity = hash->slots ? hash->mask + 1 : 0;
  // Keeps the table at most half full. The first add makes 16 slots; with 8 in use the next add
  // finds 9 * 2 = 18 > 16 and goes to 32. The size stays a power of two, which the mask needs.
  if ((hash->used + 1) * 2 > capacity) {
    uint32_t size = capacity ? capacity * 2 : 16;
    // The new table is filled before the old one is freed, so a failed allocation leaves the old
    // table whole.
    TableauElt **slots = (TableauElt **)StdAlloc(sizeof(TableauElt *) * size);
    for (uint32_t i = 0; i < capacity; i++)
      if (hash->slots[i])
        ObjPut(slots, size - 1, hash->slots[i]);
    if (hash->slots)
      FreeHeap(hash->slots, sizeof(TableauElt *) * capacity);
    hash->slots = slots;
    hash->mask = size - 1;
  }
  ObjPut(hash->slots, hash->mask, element);
  hash->used++;
}

// Looks for this very element, not for its object. When the table holds another element of the
// same object, the search runs on to an empty slot and nothing changes.
void TblxObjRemove(TblxObjHash *hash, TableauElt *element) {
  if (!hash->slots)
    return;
  uint32_t i = ObjHash(element->object) & hash->mask;
  for (;; i = (i + 1) & hash->mask) {
    if (!hash->slots[i])
      return;
    if (hash->slots[i] == element)
      break;
  }
  /* Backward-shift deletion keeps every probe chain unbroken. */
  hash->slots[i] = NULL;
  hash->used--;
  // Each entry up to the next empty slot is lifted out and put in again, which lets it move into
  // the gap. If three entries that hash to slot 5 sit in 5, 6 and 7 and the first goes, the others
  // end in 5 and 6; without this a lookup would stop at the empty slot 5 and miss them.
  for (uint32_t j = (i + 1) & hash->mask; hash->slots[j]; j = (j + 1) & hash->mask) {
    TableauElt *e = hash->slots[j];
    hash->slots[j] = NULL;
    ObjPut(hash->slots, hash->mask, e);
  }
}

void TblxObjFree(TblxObjHash *hash) {
  if (hash->slots)
    FreeHeap(hash->slots, sizeof(TableauElt *) * (hash->mask + 1));
  hash->slots = NULL;
  hash->mask = hash->used = 0;
}

// The kind is used as an index without a check, so it must be from 0 to TABLEAU_KINDS - 1.
TableauElt *Tblx_FindElt(Tableau *tableau, int32_t kind, XObject object) {
  return TblxObjFind(&tableau->byObject[kind], object);
}

// Tries the kinds in rising order, so an object with elements of several kinds gives the one of
// the lowest kind.
TableauElt *Tblx_FindEltAnyKind(Tableau *tableau, XObject object) {
  for (int32_t k = 0; k < TABLEAU_KINDS; k++) {
    TableauElt *e = TblxObjFind(&tableau->byObject[k], object);
    if (e)
      return e;
  }
  return NULL;
}

// There is no table for instances: this walks the instances of every element, and its cost grows
// with their total number. An object used by several instances gives the first in list order.
TableauInst *Tblx_FindInst(Tableau *tableau, XObject object) {
  for (int32_t k = 0; k < TABLEAU_KINDS; k++) {
    uint32_t n = TblxSegCount(&tableau->kinds[k]);
    for (uint32_t i = 0; i < n; i++) {
      TableauElt *e = (TableauElt *)TblxSegAt(&tableau->kinds[k], i);
      uint32_t m = TblxSegCount(&e->instances);
      for (uint32_t j = 0; j < m; j++) {
        TableauInst *inst = (TableauInst *)TblxSegAt(&e->instances, j);
        if (inst->object == object)
          return inst;
      }
    }
  }
  return NULL;
}

/* ---- Events ------------------------------------------------------------------------------------ */

void Tblx_Notify(Tableau *tableau, uint32_t event, uint64_t data) {
  if (tableau->eventsEnabled)
    PortNotify(tableau->port, &tableau->port, event, data);
}

static void FreeRecArm(void *rec) { FreeHeap(rec, sizeof(TableauEventRec)); }

/* Sends an event whose data is a two-word record (freed after the notification). */
static void NotifyRec(Tableau *tableau, uint32_t event, void *object, int32_t code) {
  if (!tableau->eventsEnabled)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  TableauEventRec *rec = (TableauEventRec *)StdAlloc(sizeof *rec);
  // Armed with 1, so the record is freed at CkptEnd as well as when a listener raises. A listener
  // must copy what it wants to keep.
  CkptArm1(1, FreeRecArm, rec);
  rec->object = object;
  rec->code = code;
  Tblx_Notify(tableau, event, (uint64_t)(uintptr_t)rec);
  CkptEnd();
}

void TableauEltEvent(Tableau *tableau, TableauElt *element, int32_t code) {
  NotifyRec(tableau, TABLEAUe_ELEMENT, element, code);
}

void TableauInstEvent(Tableau *tableau, TableauInst *instance, int32_t code) {
  NotifyRec(tableau, TABLEAUe_INSTANCE, instance, code);
}

void TableauChannelChange(Tableau *tableau, CineItem *item, int32_t channel) {
  NotifyRec(tableau, TABLEAUe_CHANNEL, item, channel);
}

/* The translator of tableauListener objects: events 0, 3 and 4. */
static void ListenerDispatch(XObject ifc, void *clientData, uint32_t event, uint64_t data) {
  Tableau *t = (Tableau *)clientData;
  switch (event) {
    case TABLEAUe_CHANNEL: {
      TableauEventRec *rec = (TableauEventRec *)(uintptr_t)data;
      TBX_CALL(TBXLISTENER, TbxListener, ifc, Channel)(ifc, t->object,
                                                        CineItemAsXObject((CineItem *)rec->object),
                                                        rec->code);
      break;
    }
    // The data points to the kind number in a local variable of TableauDestroy, so it is valid
    // during the call alone.
    case TABLEAUe_KIND:
      TBX_CALL(TBXLISTENER, TbxListener, ifc, KindCleared)(ifc, t->object, 3,
                                                            (int32_t *)(uintptr_t)data);
      break;
    // The Tableau's elements are already freed at this point, but its record, object and port
    // still exist.
    case TABLEAUe_DESTROYED:
      TBX_CALL(TBXLISTENER, TbxListener, ifc, Destroyed)(ifc, t->object, 4, t);
      break;
    default:
      break;
  }
}

/* ---- Creation and destruction ---------------------------------------------------------------- */

static void FreeRecordArm(void *t) { FreeHeap(t, sizeof(Tableau)); }
static void DestroyPortArm(void *p) { PortDestroy((Port *)p); }
static void RemoveGroupArm(void *g) { XConRemoveGroup((XConGroup *)g, 1); }

// Each thing acquired is armed for release on a raise before the next one is made, so a failure at
// any step gives all of it back. On success those cleanups are dropped and the caller owns the
// result, to be given to TableauDestroy.
Tableau *TableauCreate(float time, float duration) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  Tableau *t = (Tableau *)StdAlloc(sizeof(Tableau));
  CkptArm1(0, FreeRecordArm, t);
  t->time = time;
  t->duration = duration;
  t->explode = 1;
  t->port = PortCreateNamed(t, &t->port, NULL, "tableau");
  CkptArm1(0, DestroyPortArm, t->port);
  // Elements added before TableauEnableEvents send nothing, and TableauUpdateElements releases its
  // data at once instead of queueing it.
  t->eventsEnabled = 0;
  t->updating = 0;
  PortAddTranslator(t->port, gTblx.listenerIID, ListenerDispatch);
  OrdInit(&t->environments);
  t->groupX = XConAddGroup(gTblx.conX, t);
  CkptArm1(0, RemoveGroupArm, t->groupX);
  t->groupE = XConAddGroup(gTblx.conE, t);
  CkptArm1(0, RemoveGroupArm, t->groupE);
  t->groupI = XConAddGroup(gTblx.conI, t);
  CkptArm1(0, RemoveGroupArm, t->groupI);
  XConAddItem(t->groupX, t);
  t->object = XObjectAllocate("tableau", t, gTblx.sinkIID);
  if (!t->object)
    CkptRecover(KXe_FAILED);
  OrdInit(&t->pending);
  CkptEnd();
  return t;
}

static void FreeInstance(Tableau *t, TableauInst *inst) {
  XObjectRelease(inst->shader);
  XObjectRelease(inst->instIfc);
  XObjectRelease(inst->object);
  // The container group must let go of the instance before its record is freed, or an enumeration
  // could reach a dead pointer.
  XConRemoveItem(t->groupI, inst);
  FreeHeap(inst, sizeof *inst);
}

// The block sizes come from `uvCount`, so the count is cleared after both arrays are freed.
// Clearing `uvReady` marks the data as not there.
static void FreeUV(TableauElt *e) {
  if (e->uvOffsets)
    FreeHeap(e->uvOffsets, sizeof(int32_t) * (size_t)e->uvCount);
  if (e->uvFlags)
    FreeHeap(e->uvFlags, sizeof(int32_t) * (size_t)e->uvCount);
  e->uvOffsets = e->uvFlags = NULL;
  e->uvCount = 0;
  e->uvReady.store(0, std::memory_order_release);
}

/* Frees an element that is out of its kind list (instances, lists, references, record). */
static void FreeElement(Tableau *t, TableauElt *e) {
  uint32_t n = TblxSegCount(&e->instances);
  for (uint32_t i = 0; i < n; i++)
    FreeInstance(t, (TableauInst *)TblxSegAt(&e->instances, i));
  TblxSegFree(&e->instances);
  TblxSegFree(&e->subs);
  FreeUV(e);
  XObjectRelease(e->kindIfc);
  XObjectRelease(e->object);
  XObjectRelease(e->shader);
  XObjectRelease(e->instIfc);
  // The exchange takes the pointer out in one step, so two callers cannot both release the same
  // vertex description.
  XObjectRelease(e->vertex.exchange(NULL));
  XConRemoveItem(t->groupE, e);
  FreeHeap(e, sizeof *e);
}

// Calls the release function but not the visit. An entry may have no release function.
static void ReleaseEntry(TableauUpdateEntry *u) {
  if (u->release)
    u->release(u->data);
  FreeHeap(u, sizeof *u);
}

/* Releases every pending update unvisited (each release once, even when one queues more). */
static void ReleasePending(Tableau *t) {
  while (t->pending.count) {
    // The entry leaves the queue before its release function runs. A release that queues another
    // entry therefore finds a consistent queue, and the loop goes on to take that entry too.
    TableauUpdateEntry *u = (TableauUpdateEntry *)OrdShift(&t->pending);
    ReleaseEntry(u);
  }
  OrdFree(&t->pending);
}

// Empties one kind without sending an event; the Tableau and its other kinds stay in use, so links
// across kinds have to be cut here.
void Tblx_ClearKind(Tableau *t, int32_t kind) {
  TblxSeg *list = &t->kinds[kind];
  uint32_t n = TblxSegCount(list);
  for (uint32_t i = 0; i < n; i++) {
    TableauElt *e = (TableauElt *)TblxSegAt(list, i);
    e->linked = 0;
  }
  for (uint32_t i = 0; i < n; i++) {
    TableauElt *e = (TableauElt *)TblxSegAt(list, i);
    // The exchange needs a copy, since on a mismatch it writes the current value into its first
    // argument; passing e itself would change the pointer the rest of the loop uses.
    TableauElt *last = e;
    t->lastElement.compare_exchange_strong(last, NULL, std::memory_order_relaxed);
    /* Links that other kinds keep to the element go with it. */
    if (e->parent && e->parent->kind != (uint32_t)kind) {
      int32_t at = TblxSegFind(&e->parent->subs, e);
      if (at >= 0)
        TblxSegRemoveAt(&e->parent->subs, (uint32_t)at);
    }
    uint32_t m = TblxSegCount(&e->subs);
    for (uint32_t j = 0; j < m; j++) {
      TableauElt *sub = (TableauElt *)TblxSegAt(&e->subs, j);
      // Needed within the kind as well: a sub-element later in this list has its parent read on
      // its own turn, when the parent's record is already freed.
      if (sub->parent == e)
        sub->parent = NULL;
    }
    FreeElement(t, e);
  }
  TblxSegFree(list);
  TblxObjFree(&t->byObject[kind]);
  if (t->currentParent && !t->currentParent->linked)
    t->currentParent = NULL;
}

// Each kind is announced before its elements are freed, so a listener can still read them. Links
// between elements are not cut one by one, because FreeElement does not follow them and all the
// elements go.
void TableauDestroy(Tableau *t) {
  if (!t)
    return;
  ReleasePending(t);
  for (int32_t kind = 0; kind < TABLEAU_KINDS; kind++) {
    // A copy is sent because listeners get a pointer to it; a write through that pointer cannot
    // disturb the loop.
    int32_t k = kind;
    PortNotify(t->port, &t->port, TABLEAUe_KIND, (uint64_t)(uintptr_t)&k);
    TblxSeg *list = &t->kinds[kind];
    uint32_t n = TblxSegCount(list);
    for (uint32_t i = 0; i < n; i++)
      FreeElement(t, (TableauElt *)TblxSegAt(list, i));
    TblxSegFree(list);
    TblxObjFree(&t->byObject[kind]);
  }
  t->lastElement.store(NULL, std::memory_order_relaxed);
  for (uint32_t i = 0; i < t->environments.count; i++)
    XObjectRelease((XObject)t->environments.elements[i]);
  OrdFree(&t->environments);
  StringFree(t->bakeUV);
  StringFree(t->cageMap);
  XConRemoveGroup(t->groupX, 1);
  XConRemoveGroup(t->groupE, 0);
  XConRemoveGroup(t->groupI, 0);
  PortNotify(t->port, &t->port, TABLEAUe_DESTROYED, (uint64_t)(uintptr_t)t);
  XObjectRelease(t->object);
  PortDestroy(t->port);
  FreeHeap(t, sizeof *t);
}

/* ---- Adding elements ------------------------------------------------------------------------- */

struct AddUndo {
  Tableau *tableau;
  TableauElt *element;
};

/* Undoes a new element of a failed add: its list entry (the last), links, references, record. */
static void UndoElement(void *p) {
  AddUndo *u = (AddUndo *)p;
  Tableau *t = u->tableau;
  TableauElt *e = u->element;
  if (!e)
    return;
  // Harmless when the element did not get into the table: the removal matches the element itself,
  // so an earlier element of the same object stays.
  TblxObjRemove(&t->byObject[e->kind], e);
  // `linked` is set after the append, so an element that failed before it is not looked for in the
  // list.
  if (e->linked)
    TblxSegRemoveAt(&t->kinds[e->kind], e->listIndex);
  if (e->parent) {
    int32_t at = TblxSegFind(&e->parent->subs, e);
    if (at >= 0)
      TblxSegRemoveAt(&e->parent->subs, (uint32_t)at);
  }
  XConRemoveItem(t->groupE, e);
  XObjectRelease(e->object);
  XObjectRelease(e->shader);
  XObjectRelease(e->instIfc);
  FreeHeap(e, sizeof *e);
}

static void RestoreLastArm(void *p, void *q) {
  ((Tableau *)p)->lastElement.store((TableauElt *)q, std::memory_order_relaxed);
}

// Indexed by kind; -1 means that adding an element of that kind sends no event.
static const int32_t kAddEvent[TABLEAU_KINDS] = {TBXe_SURF_ADDED, TBXe_VOLUME_ADDED,
                                                 TBXe_LIGHT_ADDED, -1, -1};

// An object may have several kind interfaces and gets an element for each, or for the kind `only`
// when that is not negative. The cleanups stay armed until the last kind is done, so a failure on
// the second kind also takes back the element of the first. Gives the element made last, which is
// the one of the highest kind.
TableauElt *Tblx_AddElement(Tableau *t, XObject object, XObject shader, int32_t only) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  if (!object) {
    // With no object, the shader is kept as an environment when all kinds are allowed, and a
    // missing shader is an error. With a single kind asked for, a null object does nothing and
    // gives null.
    if (only < 0) {
      if (!shader)
        CkptRecover(KXe_BADARG);
      XObject ifc = XObjectMorph(shader, gTblx.shaderIID);
      CkptArm1(0, [](void *o) { XObjectRelease((XObject)o); }, ifc);
      OrdAppend(&t->environments, ifc);
    }
    CkptEnd();
    // An environment makes no element, so the result is the last element from before this call and
    // may be null.
    return only < 0 ? t->lastElement.load(std::memory_order_relaxed) : NULL;
  }
  CkptArm2(0, RestoreLastArm, t, t->lastElement.load(std::memory_order_relaxed));
  // In replica mode the transform and sample interface comes from the instance source, while the
  // kind interface and the stored object still come from the object itself.
  XObject source = (t->replica && t->instanceSource) ? t->instanceSource : object;
  XObject shaderIfc = NULL;
  int32_t made = 0;
  for (int32_t kind = 0; kind < TABLEAU_KINDS; kind++) {
    if (only >= 0 && kind != only)
      continue;
    XObject kindIfc = XObjectQuery(object, gTblx.kindIID[kind]);
    if (!kindIfc)
      continue;
    CkptArm1(0, [](void *o) { XObjectRelease((XObject)o); }, kindIfc);
    AddUndo *undo = (AddUndo *)StdAlloc(sizeof(AddUndo));
    CkptArm2PS(1, [](void *p, size_t size) { FreeHeap(p, size); }, undo, sizeof *undo);
    undo->tableau = t;
    TableauElt *e = (TableauElt *)StdAlloc(sizeof(TableauElt));
    e->kindIfc = kindIfc;
    undo->element = e;
    CkptArm1(0, UndoElement, undo);
    e->tableau = t;
    e->kind = (uint32_t)kind;
    e->parent = t->currentParent;
    e->object = XObjectAddRef(object);
    if (e->parent) {
      TblxSegAppend(&e->parent->subs, e);
      // A sub-element takes the item of its parent, whatever TableauScanItem last set; that item
      // serves elements without a parent.
      e->item = e->parent->item;
    } else {
      e->item = t->currentItem;
    }
    e->instIfc = XObjectQuery(source, gTblx.instanceIID);
    // Looked up once and kept. A later TableauSetIdShift does not change elements already made.
    e->idShift = IdShiftOf(e->instIfc);
    if (shader) {
      // The shader is converted once per call. The first element takes over that reference and
      // each further one adds its own, as FreeElement releases one per element.
      if (!shaderIfc) {
        shaderIfc = XObjectMorph(shader, gTblx.shaderIID);
        e->shader = shaderIfc;
      } else {
        e->shader = XObjectAddRef(shaderIfc);
      }
    }
    XConAddItem(t->groupE, e);
    TblxObjAdd(&t->byObject[kind], e); /* before the list: the table may raise */
    // The count before the append is the position the element is about to get.
    e->listIndex = TblxSegCount(&t->kinds[kind]);
    TblxSegAppend(&t->kinds[kind], e);
    e->linked = 1;
    t->lastElement.store(e, std::memory_order_relaxed);
    made++;
    if (kAddEvent[kind] >= 0)
      TableauEltEvent(t, e, kAddEvent[kind]);
  }
  // Having no kind interface is an error when every kind was tried. With one kind asked for it is
  // a normal answer, and the result is null.
  if (!made && only < 0)
    TBLX_CHECK_FAILED(KXe_NOTFOUND, "", "");
  CkptEnd();
  return made ? t->lastElement.load(std::memory_order_relaxed) : NULL;
}

TableauElt *TableauAddElement(Tableau *tableau, XObject object, XObject shader) {
  return Tblx_AddElement(tableau, object, shader, -1);
}

/* ---- Adding instances -------------------------------------------------------------------------- */

static void FreeInstArm(void *p) {
  TableauInst *inst = (TableauInst *)p;
  XObjectRelease(inst->shader);
  XObjectRelease(inst->instIfc);
  XObjectRelease(inst->object);
  XConRemoveItem(inst->element->tableau->groupI, inst);
  FreeHeap(inst, sizeof *inst);
}

/* The element's new instance, listed; null when that failed.  Raises. */
static TableauInst *NewInstance(Tableau *t, TableauElt *e, XObject instance, XObject shader) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  TableauInst *inst = (TableauInst *)StdAlloc(sizeof(TableauInst));
  CkptArm1(0, FreeInstArm, inst);
  // Must be set before anything below can raise, because FreeInstArm reaches the container group
  // through `element`.
  inst->element = e;
  inst->item = t->instanceItem;
  inst->instIfc = XObjectMorph(instance, gTblx.instanceIID);
  inst->idShift = IdShiftOf(inst->instIfc);
  inst->object = XObjectAddRef(instance);
  inst->index = TblxSegCount(&e->instances);
  XConAddItem(t->groupI, inst);
  if (shader)
    inst->shader = XObjectMorph(shader, gTblx.shaderIID);
  // The append is the last step that can raise, so an instance freed by the cleanup is not left in
  // the element's list.
  TblxSegAppend(&e->instances, inst);
  CkptEnd();
  return inst;
}

// Gives null without an error when the object has no element. With elements of kinds 0 and 2 for
// one object, a call right after the add uses the kind 2 element through `lastElement`; once
// another element has taken that place, the search gives the kind 0 one.
TableauInst *TableauAddInstance(Tableau *t, XObject instance, XObject element, XObject shader) {
  TableauElt *e = t->lastElement.load(std::memory_order_relaxed);
  if (!e || e->object != element) {
    t->lastElement.store(NULL, std::memory_order_relaxed);
    e = Tblx_FindEltAnyKind(t, element);
    if (!e)
      return NULL;
    t->lastElement.store(e, std::memory_order_relaxed);
  }
  TableauInst *inst = NewInstance(t, e, instance, shader);
  // Sent after NewInstance has closed its checkpoint, so the instance stays in the list even if a
  // listener raises.
  if (inst)
    TableauInstEvent(t, inst, TBXe_INST_ADDED);
  return inst;
}

/* ---- Removing an element ------------------------------------------------------------------------ */

void TableauRemoveElement(Tableau *t, TableauElt *e) {
  // An element that is not in its list is left alone, since its `listIndex` would point at some
  // other element.
  if (!t || !e || !e->linked)
    return;
  TblxSeg *list = &t->kinds[e->kind];
  TblxSegRemoveAt(list, e->listIndex);
  uint32_t n = TblxSegCount(list);
  // Each element behind the gap moved down by one. Its stored index has to follow, or a later
  // removal would take out the wrong element.
  for (uint32_t i = e->listIndex; i < n; i++)
    ((TableauElt *)TblxSegAt(list, i))->listIndex = i;
  e->linked = 0;
  TblxObjRemove(&t->byObject[e->kind], e);
  for (uint32_t i = 0; i < n; i++) { /* the next element of the same object takes its place */
    TableauElt *other = (TableauElt *)TblxSegAt(list, i);
    if (other->object == e->object) {
      // Does nothing when the table still holds an element of this object, which is the case when
      // the removed one was a later duplicate.
      TblxObjAdd(&t->byObject[e->kind], other);
      break;
    }
  }
  // Listeners hear of the instances first and then of the element. By now the element is out of
  // the list and the table, but its record and instances can still be read.
  uint32_t m = TblxSegCount(&e->instances);
  for (uint32_t i = 0; i < m; i++)
    TableauInstEvent(t, (TableauInst *)TblxSegAt(&e->instances, i), TBXe_INST_REMOVED);
  TableauEltEvent(t, e, TBXe_REMOVED);
  TableauElt *last = e;
  t->lastElement.compare_exchange_strong(last, NULL, std::memory_order_relaxed);
  if (t->currentParent == e)
    t->currentParent = NULL;
  if (e->parent) {
    int32_t at = TblxSegFind(&e->parent->subs, e);
    if (at >= 0)
      TblxSegRemoveAt(&e->parent->subs, (uint32_t)at);
  }
  uint32_t s = TblxSegCount(&e->subs);
  for (uint32_t i = 0; i < s; i++) {
    TableauElt *sub = (TableauElt *)TblxSegAt(&e->subs, i);
    // The sub-elements stay in the Tableau and become elements without a parent.
    if (sub->parent == e)
      sub->parent = NULL;
  }
  FreeElement(t, e);
}

/* ---- Shaders and vertex descriptions ------------------------------------------------------------ */

void TableauEltSetShader(TableauElt *e, XObject shader) {
  // The new reference is taken before the old one is released, so setting the shader that is
  // already set cannot destroy it. The shader is stored as given, without the conversion to the
  // shader interface that adding makes.
  XObjectAddRef(shader);
  XObjectRelease(e->shader);
  e->shader = shader;
}

void TableauInstSetShader(TableauInst *inst, XObject shader) {
  XObjectAddRef(shader);
  XObjectRelease(inst->shader);
  inst->shader = shader;
}

// Drops the vertex description together with the UV data, which leaves `uvReady` at 0.
void TableauEltFreeVertex(TableauElt *e) {
  XObjectRelease(e->vertex.exchange(NULL));
  FreeUV(e);
}

/* ---- Context for element sources ------------------------------------------------------------------- */

void TableauScanItem(Tableau *t, CineItem *item) { t->currentItem = item; }
void TableauSetInstanceItem(Tableau *t, CineItem *item) { t->instanceItem = item; }
void TableauSetExplode(Tableau *t, int32_t explode) { t->explode = explode; }
void TableauSetEltForceUVs(Tableau *t, int32_t force) { t->forceUVs = force; }
// Stores the pointer alone. TableauDestroy does not free the list, so it stays with the caller.
void TableauSetBakeSurfaceItems(Tableau *t, Ord *items) { t->bakeItems = items; }
void TableauEnableEvents(Tableau *t, int32_t on) { t->eventsEnabled = on; }
Port *TableauEventPort(Tableau *t) { return t->port; }

/* ---- Queued updates ------------------------------------------------------------------------------ */

static void FreeEntryArm(void *u) { FreeHeap(u, sizeof(TableauUpdateEntry)); }

// Takes over the data: it is released after the next update pass, or at once when events are off.
// If queueing raises, the entry is freed but release is not called, so the data is still the
// caller's. With neither function given nothing is queued, but the event is still sent.
void TableauUpdateElements(Tableau *t, TableauUpdateVisitFunc visit, TableauUpdateReleaseFunc release,
                           void *data, int32_t flags) {
  if (!t->eventsEnabled) {
    if (release)
      release(data);
    return;
  }
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  if (visit || release) {
    RenderSceneLockArmed();
    TableauUpdateEntry *u = (TableauUpdateEntry *)StdAlloc(sizeof *u);
    CkptArm1(0, FreeEntryArm, u);
    u->visit = visit;
    u->release = release;
    u->data = data;
    u->flags = flags;
    OrdAppend(&t->pending, u);
  }
  CkptEnd();
  // Sent after CkptEnd has given up this call's hold on the lock. The flags are sign-extended, so
  // -1 arrives as 64 set bits.
  Tblx_Notify(t, TABLEAUe_UPDATE, (uint64_t)(int64_t)flags);
}

// Runs at the end of a pass, whether normal or by a raise, and releases visited and unvisited
// entries alike.
static void EndUpdateArm(void *p) {
  Tableau *t = (Tableau *)p;
  ReleasePending(t);
  t->updating = 0;
}

void TableauUpdate(Tableau *t) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  RenderSceneLockArmed();
  CkptArm1(1, EndUpdateArm, t);
  t->updating = 1;
  /* Entries a visit queues run in this pass too, up to four times the starting count. */
  uint32_t cap = t->pending.count * 4, i = 0;
  // The count and the element array are read anew on each turn, because a visit may append and
  // move the array. The cap stops visits that keep queueing: a pass that starts with 3 entries
  // visits at most 12.
  for (; i < t->pending.count && i < cap; i++) {
    TableauUpdateEntry *u = (TableauUpdateEntry *)t->pending.elements[i];
    if (u->visit)
      u->visit(t, u->data);
  }
  // Has to be read before CkptEnd, whose cleanup empties the queue.
  int32_t capped = i < t->pending.count;
  CkptEnd();
  if (capped)
    TableauUpdateAll(t);
}

// Replaces the single updates by one event for the whole Tableau; pending entries are released
// without being visited.
void TableauUpdateAll(Tableau *t) {
  ReleasePending(t);
  Tblx_Notify(t, TABLEAUe_ALL, 0);
}

int32_t TableauIsUpdating(Tableau *t) { return t->updating; }

/* ---- Accessors --------------------------------------------------------------------------------- */

float TableauGetTime(Tableau *t, float *duration) {
  if (duration)
    *duration = t->duration;
  return t->time;
}

// Gives a reference of the caller's own, to be released by it, unlike TableauEnvironment and the
// element accessors, which lend the stored pointer.
XObject TableauToExport(Tableau *t) { return XObjectAddRef(t->object); }

int32_t TableauEnvironmentCount(Tableau *t) { return (int32_t)t->environments.count; }

XObject TableauEnvironment(Tableau *t, int32_t index) {
  if (index < 0 || (uint32_t)index >= t->environments.count) {
    TBLX_FAIL_LINE("", "");
    return NULL;
  }
  return (XObject)t->environments.elements[index];
}

int32_t TableauEltCount(Tableau *t, int32_t kind) {
  if (kind < 0 || kind >= TABLEAU_KINDS)
    return 0;
  return (int32_t)TblxSegCount(&t->kinds[kind]);
}

// An empty list, a kind out of range and a bad index all report a failure and give null.
TableauElt *TableauEltByIndex(Tableau *t, int32_t kind, int32_t index) {
  uint32_t n = kind >= 0 && kind < TABLEAU_KINDS ? TblxSegCount(&t->kinds[kind]) : 0;
  if (!n) {
    TBLX_FAIL_LINE("TableauEltByIndex(): NULL list for given element type", "");
    return NULL;
  }
  if (index < 0 || (uint32_t)index >= n) {
    TBLX_FAIL_LINE("", "");
    return NULL;
  }
  TableauElt *e = (TableauElt *)TblxSegAt(&t->kinds[kind], (uint32_t)index);
  // Makes this the element TableauAddInstance tries first, which spares a search when instances
  // are added to it next.
  t->lastElement.store(e, std::memory_order_relaxed);
  return e;
}

uint32_t TableauEltType(TableauElt *e) { return e->kind; }
XObject TableauEltInterface(TableauElt *e) { return e->kindIfc; }
XObject TableauEltObject(TableauElt *e) { return e->object; }
XObject TableauEltShader(TableauElt *e) { return e->shader; }
CineItem *TableauEltItem(TableauElt *e) { return e->item; }
TableauElt *TableauEltParent(TableauElt *e) { return e->parent; }
Tableau *TableauEltTableau(TableauElt *e) { return e->tableau; }
int32_t TableauEltSubCount(TableauElt *e) { return (int32_t)TblxSegCount(&e->subs); }

TableauElt *TableauEltSubByIndex(TableauElt *e, int32_t index) {
  if (index < 0 || (uint32_t)index >= TblxSegCount(&e->subs)) {
    TBLX_FAIL_LINE("", "");
    return NULL;
  }
  return (TableauElt *)TblxSegAt(&e->subs, (uint32_t)index);
}

int32_t TableauEltRadiusUnit(TableauElt *e) { return e->radiusUnit; }
void TableauEltSetRadiusUnit(TableauElt *e, int32_t unit) { e->radiusUnit = unit; }
int32_t TableauInstCount(TableauElt *e) { return (int32_t)TblxSegCount(&e->instances); }

TableauInst *TableauInstByIndex(TableauElt *e, int32_t index) {
  if (!e || index < 0 || (uint32_t)index >= TblxSegCount(&e->instances)) {
    TBLX_FAIL_LINE("", "");
    return NULL;
  }
  return (TableauInst *)TblxSegAt(&e->instances, (uint32_t)index);
}

TableauElt *TableauInstElt(TableauInst *inst) { return inst->element; }
int32_t TableauInstIndex(TableauInst *inst) { return (int32_t)inst->index; }
XObject TableauInstObject(TableauInst *inst) { return inst->object; }

CineItem *TableauInstItem(TableauElt *e, int32_t index) {
  TableauInst *inst = TableauInstByIndex(e, index);
  return inst ? inst->item : NULL;
}

// An instance without a shader of its own uses its element's, which may be null as well.
XObject TableauInstShader(TableauInst *inst) {
  return inst->shader ? inst->shader : inst->element->shader;
}

// Either output may be null and is then skipped.
static void Identity(double position[3], Matrix *m) {
  if (position)
    position[0] = position[1] = position[2] = 0.0;
  if (m) {
    memset(m, 0, sizeof *m);
    m->m[0][0] = m->m[1][1] = m->m[2][2] = 1.0;
  }
}

void TableauEltXfrm(TableauElt *e, int32_t sample, double position[3], Matrix *matrix) {
  if (!e->instIfc) {
    Identity(position, matrix);
    return;
  }
  TBX_CALL(TBXINST, TbxInst, e->instIfc, Transform)(e->instIfc, sample, position, matrix);
}

// A bad index gives the identity transform after TableauInstByIndex has reported it.
void TableauInstXfrm(TableauElt *e, int32_t index, int32_t sample, double position[3],
                     Matrix *matrix) {
  TableauInst *inst = TableauInstByIndex(e, index);
  if (!inst) {
    Identity(position, matrix);
    return;
  }
  TBX_CALL(TBXINST, TbxInst, inst->instIfc, Transform)(inst->instIfc, sample, position, matrix);
}

// Moves the particle's ID and wraps it once at 1: 0.75 moved by 0.5 gives 1.25 and ends as 0.25,
// while exactly 1.0 stays. One subtraction is enough for an ID and a shift between 0 and 1. A
// sample without particle data is left alone.
void TableauShiftParticleId(GV *sample, double shift) {
  SVPktParticle *p = (SVPktParticle *)SVParticleSample(sample);
  if (p) {
    const double id = (double)p->ID + shift;
    p->ID = (float)(id > 1.0 ? id - 1.0 : id);
  }
}

void TableauEltInitSample(TableauElt *e, GV *sample) {
  if (!e || !e->instIfc)
    return;
  // The short path reads the shift through its address and saves the method call. The value is
  // read on each sample, so the address must stay valid as long as the interface is held.
  if (e->idShift)
    TableauShiftParticleId(sample, *e->idShift);
  else
    TBX_CALL(TBXINST, TbxInst, e->instIfc, InitParticleSample)(e->instIfc, sample);
}

void TableauInstInitSample(TableauElt *e, int32_t index, GV *sample) {
  // A negative index means no instance here and is passed over in silence; TableauInstByIndex
  // would report it as a failure.
  if (index < 0)
    return;
  TableauInst *inst = TableauInstByIndex(e, index);
  if (!inst)
    return;
  if (inst->idShift)
    TableauShiftParticleId(sample, *inst->idShift);
  else
    TBX_CALL(TBXINST, TbxInst, inst->instIfc, InitParticleSample)(inst->instIfc, sample);
}

/* ---- Boxes --------------------------------------------------------------------------------------- */

KxResult Tblx_Bound(TableauElt *e, float box[6]) {
  return TBX_CALL(TBXKIND, TbxKind, e->kindIfc, Bound)(e->kindIfc, box);
}

static int32_t Unbounded(BBox *box) {
  for (int i = 0; i < 3; i++) {
    box->minimum[i] = 1e-10;
    box->maximum[i] = 1e10;
  }
  BBoxSetExtent(box);
  return 0;
}

static int32_t FloatBound(TableauElt *e, float f[6]) {
  KxResult r = Tblx_Bound(e, f);
  // TBX_UNBOUNDED is tested apart because it can pass as a success, yet comes without a usable
  // box.
  return KX_SUCCEEDED(r) && r != TBX_UNBOUNDED;
}

/* Expands (or, first, starts) box by the eight corners of f under (p, m). */
static void AddCorners(BBox *box, const float f[6], const double p[3], const Matrix *m,
                       int32_t *first) {
  for (int c = 0; c < 8; c++) {
    // The three bits of c choose minimum or maximum per axis from f, which holds the minimum in 0
    // to 2 and the maximum in 3 to 5. For c = 5 the corner is f[3], f[1], f[5]. All eight are
    // needed, since under a rotation any of them can become an extreme.
    double v[3] = {f[(c & 1) ? 3 : 0], f[(c & 2) ? 4 : 1], f[(c & 4) ? 5 : 2]};
    Vector w;
    w.x = m->m[0][0] * v[0] + m->m[0][1] * v[1] + m->m[0][2] * v[2] + p[0];
    w.y = m->m[1][0] * v[0] + m->m[1][1] * v[1] + m->m[1][2] * v[2] + p[1];
    w.z = m->m[2][0] * v[0] + m->m[2][1] * v[1] + m->m[2][2] * v[2] + p[2];
    // The caller's box holds nothing valid yet, so the first corner starts it; expanding it would
    // take in whatever was there.
    if (*first) {
      BBoxInit(box, &w);
      *first = 0;
    } else {
      BBoxExpand(box, &w);
    }
  }
}

// The box in the element's own space, with no transform applied.
int32_t TableauEltBox(TableauElt *e, BBox *box) {
  float f[6];
  if (!FloatBound(e, f))
    return Unbounded(box);
  for (int i = 0; i < 3; i++) {
    box->minimum[i] = f[i];
    box->maximum[i] = f[i + 3];
  }
  BBoxSetExtent(box);
  return 1;
}

int32_t TableauInstBox(TableauElt *e, int32_t index, BBox *box) {
  float f[6];
  if (!FloatBound(e, f))
    return Unbounded(box);
  double p[3];
  Matrix m;
  // The transform of sample 0. A bad index leaves the identity, and the result is then the
  // element's own box.
  TableauInstXfrm(e, index, 0, p, &m);
  int32_t first = 1;
  AddCorners(box, f, p, &m, &first);
  BBoxSetExtent(box);
  return 1;
}

// One box around all instances: `first` carries over from one to the next, so the second instance
// expands the box the first began. An element without instances gives its own box.
int32_t TableauEltBoxWithInst(TableauElt *e, BBox *box) {
  float f[6];
  if (!FloatBound(e, f))
    return Unbounded(box);
  uint32_t n = TblxSegCount(&e->instances);
  if (!n)
    return TableauEltBox(e, box);
  int32_t first = 1;
  for (uint32_t i = 0; i < n; i++) {
    TableauInst *inst = (TableauInst *)TblxSegAt(&e->instances, i);
    double p[3];
    Matrix m;
    TBX_CALL(TBXINST, TbxInst, inst->instIfc, Transform)(inst->instIfc, 0, p, &m);
    AddCorners(box, f, p, &m, &first);
  }
  BBoxSetExtent(box);
  return 1;
}

/* ---- The "tableau" class and its containers ------------------------------------------------------ */

Tableau *Tblx_TableauOf(XObject object) {
  // The type name is compared as text before the cast, so an object of another class gives null
  // instead of a wrong pointer.
  const char *type = XObjectType(object);
  if (!type || strcmp(type, "tableau") != 0)
    return NULL;
  return (Tableau *)XObjectCastTrans(object);
}

/* Listener interfaces of a Tableau's port (container of "tableau"). */
static XObject TableauContainer(void *data, const GUID *iid, XObject self) {
  Tableau *t = (Tableau *)data;
  return t && t->port ? PortListenerIfc(self, iid, t->port) : NULL;
}

static XConGroup *GroupOf(XCon *con, void *owner) {
  (void)con;
  Tableau *t = (Tableau *)owner;
  // Any container that is neither of the first two gives the instance group.
  return con == gTblx.conX ? t->groupX : con == gTblx.conE ? t->groupE : t->groupI;
}

static void EnumX(void *owner, XConItemFunc callback) {
  callback(((Tableau *)owner)->groupX, owner);
}

// Visits the elements by kind and then in list order. The callback must not add or remove
// elements, as the count is read once per kind.
static void EnumE(void *owner, XConItemFunc callback) {
  Tableau *t = (Tableau *)owner;
  for (int32_t k = 0; k < TABLEAU_KINDS; k++) {
    uint32_t n = TblxSegCount(&t->kinds[k]);
    for (uint32_t i = 0; i < n; i++)
      callback(GroupOf(gTblx.conE, t), TblxSegAt(&t->kinds[k], i));
  }
}

static void EnumI(void *owner, XConItemFunc callback) {
  Tableau *t = (Tableau *)owner;
  for (int32_t k = 0; k < TABLEAU_KINDS; k++) {
    uint32_t n = TblxSegCount(&t->kinds[k]);
    for (uint32_t i = 0; i < n; i++) {
      TableauElt *e = (TableauElt *)TblxSegAt(&t->kinds[k], i);
      uint32_t m = TblxSegCount(&e->instances);
      for (uint32_t j = 0; j < m; j++)
        callback(t->groupI, TblxSegAt(&e->instances, j));
    }
  }
}

// Raises for an unknown identifier, so results need no check. GUIDSetAlias has no such wrapper,
// hence the explicit null tests in TableauRegister.
static const GUID *Lookup(const char *text) {
  const GUID *g = GUIDLookup(text);
  if (!g)
    CkptRecover(KXe_FAILED);
  return g;
}

void TableauRegister(void) {
  if (Tblx_Registered(1))
    return;
  gTblx.kindIID[TABLEAU_SURFACE] = Lookup(TABLEAUSURFACE_IID_TEXT);
  gTblx.kindIID[TABLEAU_VOLUME] = GUIDSetAlias("tableauVolume", TABLEAUVOLUME_IID_TEXT);
  gTblx.kindIID[TABLEAU_LIGHT] = GUIDSetAlias("tableauLight", TABLEAULIGHT_IID_TEXT);
  gTblx.kindIID[TABLEAU_FILTER] = GUIDSetAlias("tableauFilter", TABLEAUFILTER_IID_TEXT);
  gTblx.kindIID[TABLEAU_PROXY] = GUIDSetAlias("tableauProxy", TABLEAUPROXY_IID_TEXT);
  for (int k = 0; k < TABLEAU_KINDS; k++)
    if (!gTblx.kindIID[k])
      CkptRecover(KXe_FAILED);
  gTblx.sinkIID = Lookup(TABLEAUSINK_IID_TEXT);
  gTblx.listenerIID = Lookup(TABLEAULISTENER_IID_TEXT);
  gTblx.updaterIID = Lookup(TABLEAUUPDATER_IID_TEXT);
  gTblx.instanceIID = Lookup(TABLEAUINSTANCE_IID_TEXT);
  gTblx.shaderIID = GUIDSetAlias("tableauShader", TABLEAUSHADER_IID_TEXT);
  if (!gTblx.shaderIID)
    CkptRecover(KXe_FAILED);
  gTblx.vtypeIID = Lookup(VTYPE_IID_TEXT);
  gTblx.tvertexIID = Lookup(TVERTEX_IID_TEXT);
  gTblx.tagsIID = Lookup("C2004BC7-6A90-4BD3-BDF7-B375C790DB70");
  // The class has to exist before its container and methods are attached. TableauCreate then
  // allocates its object under this name with `sinkIID`.
  Tblx_DefineClass("tableau", NULL);
  XCOMSetContainer2("tableau", TableauContainer);
  XCOMAddInterface("tableau", gTblx.sinkIID, gTblxSinkMethods);
  /* A restart while the container system runs takes the containers an earlier start made:
     slots are allocated in the first container of a key. */
  gTblx.conX = XConFindOrCreate(TBLX_KEY_TBLX, EnumX, NULL);
  gTblx.conE = XConFindOrCreate(TBLX_KEY_TBLE, EnumE, NULL);
  gTblx.conI = XConFindOrCreate(TBLX_KEY_TBLI, EnumI, NULL);
  // Set as the last step, so a registration that raised part way is not taken as done.
  gTblx.registered |= 1;
}
