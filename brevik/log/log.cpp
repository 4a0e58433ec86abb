/*
** The event log (unit log): subsystems and their registry, entries, the
** hand-off of changes to the main thread, the message functions and the
** log's start and stop.
*/
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "brevik/db.h"
#include "brevik/exotype.h"
#include "brevik/heap.h"
#include "brevik/tempbuf.h"
#include "brevik/vmath.h"
#include "log/logint.h"

// Shared state of the log. The lock guards the subsystem registry and the pending names, while
// liveLock guards the lists of live records and the deferred queue. Entry lists and rolling
// entries have no lock: the methods that change them run on the main thread, and calls from other
// threads are posted through the handoff port. Changes are then announced on port. Startup must
// have created the locks and ports before other threads log.
LogState gLog;

const GUID kLogEntryIID = {0xE83679B2, 0xDB4D, 0x4D90, {0xB8, 0x1B, 0x5F, 0x78, 0x6D, 0x21, 0x2F, 0xB3}};
const GUID kLogSubIID = {0x1890538F, 0xD64C, 0x478C, {0x84, 0x72, 0x22, 0x8B, 0x7C, 0x9A, 0xB1, 0xDF}};
const GUID kLogBlockIID = {0xB9AEE11A, 0x3501, 0x4DC2, {0x90, 0xA6, 0x41, 0xF2, 0x43, 0x58, 0x56, 0xC6}};
const GUID kLogServiceIID = {0x0BC355C2, 0x5E6B, 0x49EF, {0xB3, 0x68, 0x60, 0x0D, 0x9F, 0x26, 0xF5, 0x43}};
const GUID kLogListenerIID = {0xC5FD260B, 0xCAB7, 0x4283, {0xB8, 0x76, 0x23, 0x14, 0x14, 0x4A, 0xE8, 0x3A}};
const GUID kLogMonitorIID = {0x2B514D4C, 0x5142, 0x4687, {0xBC, 0xEF, 0xB0, 0xFD, 0x44, 0xA3, 0x31, 0x46}};

/* Hand-off events of the private port. */
#define HANDOFF_ADD      1u
#define HANDOFF_CHILD    2u
#define HANDOFF_ROLLING  3u
#define HANDOFF_CLEARROLL 4u

/* A change posted to the main thread: both objects referenced. */
typedef struct Handoff {
  XObject target;
  // NULL for HANDOFF_CLEARROLL, which needs just the target.
  XObject entry;
  // Zero, which no hand-off event uses, lets HandoffRelease free the record; any other value
  // leaves that to DrainDeferred.
  uint32_t deferred; /* the event, while kept for the main thread */
} Handoff;

/* ---- Small helpers ------------------------------------------------------------------ */

void LogReleaseArm(void *object) { XObjectRelease((XObject)object); }

// A semaphore with a count of one, so a thread that already holds it must not take it again.
// NewSub takes liveLock while this is held; keep that order and do not take this lock under
// liveLock.
void LogLock(void) { MTSemaphoreWait(gLog.lock); }
void LogUnlock(void) { MTSemaphoreSignal(gLog.lock); }

static int IsMain(void) { return MTSysMainThread(); }

// Returns NULL for a NULL object or one of another type, so methods can take foreign objects as
// arguments and answer KXe_BADARG.
LogEntryRec *LogEntryOf(XObject object) {
  const char *type = object ? XObjectType(object) : NULL;
  return type && strcmp(type, LOG_ENTRY_TYPE) == 0 ? EntryRec(object) : NULL;
}

LogSubRec *LogSubOf(XObject object) {
  const char *type = object ? XObjectType(object) : NULL;
  return type && strcmp(type, LOG_SUB_TYPE) == 0 ? SubRec(object) : NULL;
}

// An entry without a subsystem is still being built and may be filled on any thread. Once it
// belongs to a subsystem, only the main thread may change it.
int LogEntryBuildable(LogEntryRec *e) { return IsMain() || !EntrySubsystem(e); }

void LogAnnounce(uint32_t event, XObject first, XObject second) {
  if (!gLog.port)
    return;
  if (event == LOG_EVENT_REGISTERED) {
    // This event carries the object itself, not a pair; ListenerDispatch decodes it the same way.
    PortNotify(gLog.port, &gLog, event, (uint64_t)(uintptr_t)first);
    return;
  }
  // The pair lives on this stack frame, so a listener must not keep its address after the call.
  // Objects it wants to keep need a reference of their own.
  LogEventPair pair = {first, second};
  PortNotify(gLog.port, &gLog, event, (uint64_t)(uintptr_t)&pair);
}

/* The "logglobal" translator: announcements as calls of a listener object. */
static void ListenerDispatch(XObject ifc, void *clientData, uint32_t event, uint64_t data) {
  // Handled before the cast below, because here data is the subsystem and not the address of a
  // pair.
  if (event == LOG_EVENT_REGISTERED) {
    XCOM_METHOD(ifc, 3, LogListenerOneFunc)(ifc, (XObject)(uintptr_t)data);
    return;
  }
  const LogEventPair *pair = (const LogEventPair *)(uintptr_t)data;
  int slot;
  switch (event) {
  case LOG_EVENT_ADDED: slot = 4; break;
  case LOG_EVENT_CHILD: slot = 5; break;
  case LOG_EVENT_REMOVED: slot = 6; break;
  case LOG_EVENT_ROLLING: slot = 7; break;
  case LOG_EVENT_RESERVED:
    // The one event whose two objects are passed in reverse order.
    XCOM_METHOD(ifc, 8, LogListenerTwoFunc)(ifc, pair->second, pair->first);
    return;
  case LOG_EVENT_ROLLCLEARED: slot = 9; break;
  default: return;
  }
  XCOM_METHOD(ifc, slot, LogListenerTwoFunc)(ifc, pair->first, pair->second);
}

/* ---- Records ------------------------------------------------------------------------ */

static void LiveAdd(EList *list, ENode *node) {
  MTLockLock(gLog.liveLock);
  AddTail(list, node);
  MTLockUnlock(gLog.liveLock);
}

static void LiveRemove(ENode *node) {
  MTLockLock(gLog.liveLock);
  Remove(node);
  MTLockUnlock(gLog.liveLock);
}

// Runs when the last reference goes. Unlisting comes first, so that PrintUnreleased can not meet a
// half-freed record.
static void DestroyEntry(LogEntryRec *e) {
  LiveRemove(&e->live);
  for (uint32_t i = 0; i < e->children.count; i++) {
    LogEntryRec *child = (LogEntryRec *)e->children.elements[i];
    // A child can outlive its parent through another reference. Its parent link is not counted, so
    // it must be cleared here or it would dangle.
    if (child->parent == e)
      child->parent = NULL;
    XObjectRelease(child->self);
  }
  OrdFree(&e->children);
  LogSubRec *s = EntrySubsystem(e);
  // Gives back the reference taken by GiveSubsystem.
  if (s)
    XObjectRelease(s->self);
  if (e->values) {
    for (uint32_t i = 0; i < e->fieldCount; i++)
      XObjectRelease(e->values[i]);
    FreeHeap(e->values, e->fieldCount * sizeof(XObject));
  }
  XObjectRelease(e->block);
  XObjectRelease(e->message);
  StringFree(e->text);
  StringFree(e->description);
  OrdFreeAllStrings(&e->pairs);
  FreeHeap(e, sizeof *e);
}

// Reference callback of the entry type: it acts only when first is zero, which is treated as the
// end of the object's life.
static void EntryReference(void *data, int32_t first) {
  if (!first)
    DestroyEntry((LogEntryRec *)data);
}

// Returns an entry with one reference, owned by the caller. Text, values, children and subsystem
// are left as StdAlloc delivers them, and later code reads them as empty.
LogEntryRec *LogNewEntry(int32_t cls, uint32_t type) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  LogEntryRec *e = (LogEntryRec *)StdAlloc(sizeof *e);
  CkptArm2PS(0, StdFreeArm, e, sizeof *e);
  e->cls = cls;
  e->type = type;
  e->time = (int64_t)time(NULL);
  e->self = XObjectAllocate(LOG_ENTRY_TYPE, e, &kLogEntryIID);
  // Listed last, once the object exists: the failure arm frees the bare block and would not unlist
  // it.
  LiveAdd(&gLog.liveEntries, &e->live);
  CkptEnd();
  return e;
}

static void DestroySub(LogSubRec *s) {
  LiveRemove(&s->live);
  LogCloseFiles(s);
  // The list is moved out before its entries are released, so code run by a release finds an empty
  // list.
  Ord entries = s->entries;
  OrdInit(&s->entries);
  for (uint32_t i = 0; i < entries.count; i++)
    XObjectRelease(((LogEntryRec *)entries.elements[i])->self);
  OrdFree(&entries);
  if (s->rolling)
    XObjectRelease(s->rolling->self);
  StringFree(s->name);
  FreeHeap(s, sizeof *s);
}

static void SubReference(void *data, int32_t first) {
  if (!first)
    DestroySub((LogSubRec *)data);
}

// For a record that has no object and is not yet on the live list; after that DestroySub is the
// way to free it.
static void FreeSubRecArm(void *data) {
  LogSubRec *s = (LogSubRec *)data;
  StringFree(s->name);
  FreeHeap(s, sizeof *s);
}

/* A new subsystem record and object (one reference).  Raises. */
static LogSubRec *NewSub(const char *name) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  LogSubRec *s = (LogSubRec *)StdAlloc(sizeof *s);
  CkptArm1(0, FreeSubRecArm, s);
  s->name = StringCopy(name);
  // The limit must never be zero; SubSetMax refuses that value as well.
  s->maximum = LOG_DEFAULT_MAXIMUM;
  s->enabled = 1;
  s->self = XObjectAllocate(LOG_SUB_TYPE, s, &kLogSubIID);
  LiveAdd(&gLog.liveSubs, &s->live);
  CkptEnd();
  return s;
}

/* Gives s (one reference each) to every entry of the tree that has none. */
static void GiveSubsystem(LogEntryRec *e, LogSubRec *s) {
  if (!EntrySubsystem(e)) {
    // The entry now holds its subsystem while the subsystem's list holds the entry. This cycle
    // keeps both alive until the list is emptied or the rolling entry cleared, which is why
    // TearDown does both.
    XObjectAddRef(s->self);
    // The release store makes the subsystem visible to other threads, which test it in
    // LogEntryBuildable. The reference is taken first, so the pointer is never seen without one.
    __atomic_store_n(&e->subsystem, s, __ATOMIC_RELEASE);
  }
  // Children are visited even if e already had a subsystem.
  for (uint32_t i = 0; i < e->children.count; i++)
    GiveSubsystem((LogEntryRec *)e->children.elements[i], s);
}

/* ---- The hand-off to the main thread ----------------------------------------------------- */

static void FreeHandoff(void *data) {
  Handoff *h = (Handoff *)data;
  XObjectRelease(h->target);
  XObjectRelease(h->entry);
  FreeHeap(h, sizeof *h);
}

/* Posts a change to the main thread; 0, or the failure of the post. */
static KxResult Post(uint32_t event, XObject target, XObject entry) {
  // There is no port before step 5 of LogStartup or after TearDown, so calls from other threads
  // fail then. A result of 0 means posted, not carried out: a later refusal, such as
  // LOG_E_ATTACHED, does not reach the caller.
  if (!gLog.handoff)
    return KXe_FAILED;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  Handoff *h = (Handoff *)StdAlloc(sizeof *h);
  // Armed before the references are taken, so a raise in between gives back whatever was already
  // stored.
  CkptArm1(0, FreeHandoff, h);
  h->target = XObjectAddRef(target);
  h->entry = XObjectAddRef(entry);
  PortNotify(gLog.handoff, &gLog, event, (uint64_t)(uintptr_t)h);
  CkptEnd();
  return 0;
}

static KxResult SubAdd(XObject self, LogEntry entry);
static KxResult SubSetRolling(XObject self, LogEntry entry);
static KxResult SubClearRolling(XObject self);
static KxResult EntryAddChild(XObject self, LogEntry child);

/* Carries out a handed-over change on the main thread. */
static void Perform(uint32_t event, Handoff *h) {
  // The result codes are dropped, as the thread that asked has long since gone on.
  switch (event) {
  case HANDOFF_ADD: SubAdd(h->target, h->entry); break;
  case HANDOFF_CHILD: EntryAddChild(h->target, h->entry); break;
  case HANDOFF_ROLLING: SubSetRolling(h->target, h->entry); break;
  case HANDOFF_CLEARROLL: SubClearRolling(h->target); break;
  default: break;
  }
}

/*
** The changes that reached another thread that processed the queue: they
** wait, in order, for the main thread's next hand-off or change, which
** carries them out first.
*/
static void DrainDeferred(void) {
  // A cheap test without the lock, since each change made on the main thread comes through here.
  if (!__atomic_load_n(&gLog.deferredCount, __ATOMIC_ACQUIRE))
    return;
  MTLockLock(gLog.liveLock);
  Ord taken = gLog.deferred;
  // The queue is swapped for an empty one under the lock and worked off outside it. The changes
  // can create or destroy records, which takes liveLock, and they call DrainDeferred again, which
  // then finds nothing left to repeat.
  OrdInit(&gLog.deferred);
  __atomic_store_n(&gLog.deferredCount, 0, __ATOMIC_RELEASE);
  MTLockUnlock(gLog.liveLock);
  for (uint32_t i = 0; i < taken.count; i++) {
    Handoff *h = (Handoff *)taken.elements[i];
    Perform(h->deferred, h);
    // Deferred records were passed over by HandoffRelease, so they are freed here.
    FreeHandoff(h);
  }
  OrdFree(&taken);
}

static void HandoffListen(void *key, void *clientData, uint32_t event, uint64_t data) {
  Handoff *h = (Handoff *)(uintptr_t)data;
  if (!IsMain()) {
    MTLockLock(gLog.liveLock);
    if (CKPT_BEGIN()) {
      // If the append raises, the error is swallowed and deferred stays 0. HandoffRelease then
      // frees the record and the change is dropped.
      CkptSuckCode(NULL);
    } else {
      OrdAppend(&gLog.deferred, h);
      // Set only after the append succeeded, because it moves ownership from the port to the
      // queue.
      h->deferred = event;
      __atomic_store_n(&gLog.deferredCount, (int32_t)gLog.deferred.count, __ATOMIC_RELEASE);
      CkptEnd();
    }
    MTLockUnlock(gLog.liveLock);
    return;
  }
  // Older deferred changes go first, which keeps the order in which they were posted.
  DrainDeferred();
  Perform(event, h);
}

// The port's release callback, which runs for a hand-off whether it was performed or deferred.
static void HandoffRelease(uint64_t data, uint32_t event) {
  Handoff *h = (Handoff *)(uintptr_t)data;
  if (!h->deferred)
    FreeHandoff(h);
}

/* ---- Subsystem lists ---------------------------------------------------------------------- */

/* Appends e (referenced) to the list of s, first dropping the oldest entries
** that are over the maximum, each announced.  Room for one more element is
** reserved by the caller. */
static void Push(LogSubRec *s, LogEntryRec *e) {
  // Leaves room for the new entry: with a maximum of 3 and 3 entries held, one is dropped and the
  // list ends at 3 again. If the maximum was lowered, several may go.
  while (s->entries.count && s->entries.count >= s->maximum) {
    LogEntryRec *old = (LogEntryRec *)OrdShift(&s->entries);
    // Announced while the list's reference still keeps the entry alive.
    LogAnnounce(LOG_EVENT_REMOVED, s->self, old->self);
    XObjectRelease(old->self);
  }
  OrdAppend(&s->entries, e);
  XObjectAddRef(e->self);
}

/* A failed reservation leaves an empty list without storage. */
static void FreeIfEmpty(void *list) {
  Ord *ord = (Ord *)list;
  if (!ord->count)
    OrdFree(ord);
}

static KxResult AddEntryMain(LogSubRec *s, LogEntryRec *e) {
  // An entry has one place for life: a child, or an entry that was ever given a subsystem, can not
  // be added again.
  if (e->parent || EntrySubsystem(e))
    return LOG_E_ATTACHED;
  LogSubRec *master = gLog.master;
  // A disabled subsystem still keeps its own entries, but they are not copied to the master,
  // written out or announced.
  int toMaster = s->enabled && master && master != s;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  CkptArm1(0, FreeIfEmpty, &s->entries);
  OrdIncrementMax(&s->entries, 1);
  if (toMaster) {
    CkptArm1(0, FreeIfEmpty, &master->entries);
    // Room is reserved in both lists before either is changed, so running out of memory can not
    // leave the entry in one list and not the other.
    OrdIncrementMax(&master->entries, 1);
  }
  Push(s, e);
  if (toMaster)
    Push(master, e);
  // The owner is s even though the master lists the entry too; SubClearAll depends on this to find
  // the entries of s in the master.
  GiveSubsystem(e, s);
  if (s->enabled) {
    LogOutputTree(e, 0);
    LogAnnounce(LOG_EVENT_ADDED, s->self, e->self);
  }
  CkptEnd();
  return 0;
}

static KxResult SubAdd(XObject self, LogEntry entry) {
  LogEntryRec *e = LogEntryOf(entry);
  // Checked on the calling thread, so a wrong object is reported at once instead of being lost in
  // the hand-off.
  if (!e)
    return KXe_BADARG;
  if (!IsMain())
    return Post(HANDOFF_ADD, self, entry);
  DrainDeferred();
  return AddEntryMain(SubRec(self), e);
}

static KxResult SubSetRolling(XObject self, LogEntry entry) {
  LogEntryRec *e = LogEntryOf(entry);
  if (!e)
    return KXe_BADARG;
  if (!IsMain())
    return Post(HANDOFF_ROLLING, self, entry);
  DrainDeferred();
  LogSubRec *s = SubRec(self);
  if (e->parent || EntrySubsystem(e))
    return LOG_E_ATTACHED;
  LogEntryRec *old = s->rolling;
  // Referenced before the old entry is released. The rolling entry is held apart from the list and
  // does not count towards the maximum.
  XObjectAddRef(e->self);
  s->rolling = e;
  GiveSubsystem(e, s);
  if (old)
    XObjectRelease(old->self);
  if (CKPT_BEGIN())
    return CkptLatchCode();
  // Announced even when the subsystem is disabled; just the output depends on enabled.
  LogAnnounce(LOG_EVENT_ROLLING, s->self, e->self);
  if (s->enabled)
    LogOutputTree(e, 1);
  CkptEnd();
  return 0;
}

static KxResult SubClearRolling(XObject self) {
  if (!IsMain())
    return Post(HANDOFF_CLEARROLL, self, NULL);
  DrainDeferred();
  LogSubRec *s = SubRec(self);
  LogEntryRec *old = s->rolling;
  if (!old)
    return 0;
  // Cleared before the announcement, so a listener that asks for the rolling entry finds none. The
  // old one is kept alive until the announcement is over.
  s->rolling = NULL;
  LogAnnounce(LOG_EVENT_ROLLCLEARED, s->self, old->self);
  XObjectRelease(old->self);
  return 0;
}

static KxResult SubCount(XObject self, uint32_t *out) {
  if (!IsMain())
    return LOG_E_MAINTHREAD;
  *out = SubRec(self)->entries.count;
  return 0;
}

// Index 0 is the oldest entry. The entry comes with a reference that the caller must release.
static KxResult SubByIndex(XObject self, uint32_t index, LogEntry *out) {
  *out = NULL;
  if (!IsMain())
    return LOG_E_MAINTHREAD;
  LogSubRec *s = SubRec(self);
  if (index >= s->entries.count)
    return LOG_E_RANGE;
  *out = XObjectAddRef(((LogEntryRec *)s->entries.elements[index])->self);
  return 0;
}

// Like SubByIndex but without a reference: the pointer holds only while something else, such as
// the list, keeps the entry.
static LogEntry SubPeek(XObject self, uint32_t index) {
  LogSubRec *s = SubRec(self);
  if (!IsMain() || index >= s->entries.count)
    return NULL;
  return ((LogEntryRec *)s->entries.elements[index])->self;
}

static KxResult SubCurrent(XObject self, LogEntry *out) {
  *out = NULL;
  if (!IsMain())
    return LOG_E_MAINTHREAD;
  LogSubRec *s = SubRec(self);
  if (!s->entries.count)
    return LOG_E_NOTFOUND;
  *out = XObjectAddRef(((LogEntryRec *)s->entries.elements[s->entries.count - 1])->self);
  return 0;
}

static KxResult SubSetMax(XObject self, uint32_t n) {
  if (!IsMain())
    return LOG_E_MAINTHREAD;
  if (n == 0)
    return LOG_E_RANGE;
  LogSubRec *s = SubRec(self);
  s->maximum = n;
  // Trims from the oldest end: a new maximum of 2 on a list of 5 releases three entries. Unlike
  // Push, it sends no announcement for them.
  while (s->entries.count > n)
    XObjectRelease(((LogEntryRec *)OrdShift(&s->entries))->self);
  return 0;
}

static KxResult SubMax(XObject self, uint32_t *out) {
  if (!IsMain())
    return LOG_E_MAINTHREAD;
  *out = SubRec(self)->maximum;
  return 0;
}

static KxResult SubRolling(XObject self, LogEntry *out) {
  *out = NULL;
  if (!IsMain())
    return LOG_E_MAINTHREAD;
  LogSubRec *s = SubRec(self);
  if (!s->rolling)
    return LOG_E_NOTFOUND;
  *out = XObjectAddRef(s->rolling->self);
  return 0;
}

/* Empties the list of s, announcing each removal. */
static void EmptyList(LogSubRec *s) {
  // Taken out first, so listeners that look at the subsystem during the announcements see an empty
  // list.
  Ord taken = s->entries;
  OrdInit(&s->entries);
  for (uint32_t i = 0; i < taken.count; i++) {
    LogEntryRec *e = (LogEntryRec *)taken.elements[i];
    LogAnnounce(LOG_EVENT_REMOVED, s->self, e->self);
    XObjectRelease(e->self);
  }
  OrdFree(&taken);
}

/* The index-th registered subsystem with a reference, taken under the lock. */
static LogSubRec *SubAt(uint32_t index) {
  LogLock();
  LogSubRec *s = index < gLog.subsystems.count ? (LogSubRec *)gLog.subsystems.elements[index] : NULL;
  // Referenced inside the lock, so the subsystem can not vanish between the lookup and its use.
  if (s)
    XObjectAddRef(s->self);
  LogUnlock();
  return s;
}

// On the master this clears every registered subsystem too; on any other it also removes that
// subsystem's entries from the master.
static KxResult SubClearAll(XObject self) {
  if (!IsMain())
    return LOG_E_MAINTHREAD;
  LogSubRec *s = SubRec(self);
  EmptyList(s);
  LogSubRec *master = gLog.master;
  if (s == master) {
    // SubAt returns NULL past the end, which stops the walk. LogStartup takes the master out of
    // the registry, so this recursion goes one level deep and does not meet the master again.
    for (uint32_t i = 0;; i++) {
      LogSubRec *sub = SubAt(i);
      if (!sub)
        break;
      SubClearAll(sub->self);
      XObjectRelease(sub->self);
    }
    return 0;
  }
  if (!master)
    return 0;
  for (uint32_t i = 0; i < master->entries.count;) {
    LogEntryRec *e = (LogEntryRec *)master->entries.elements[i];
    LogSubRec *owner = EntrySubsystem(e);
    // The owner is matched by name. The index moves on only past entries that stay, because a
    // removal shifts the next one into place i.
    if (!owner || strcmp(owner->name, s->name) != 0) {
      i++;
      continue;
    }
    OrdRemove(&master->entries, NULL, (int)i);
    LogAnnounce(LOG_EVENT_REMOVED, master->self, e->self);
    XObjectRelease(e->self);
  }
  return 0;
}

// The text belongs to the subsystem and is set once in NewSub, so any thread may read it while
// holding a reference.
static KxResult SubName(XObject self, const char **out) {
  *out = SubRec(self)->name;
  return 0;
}

// The order is the interface: a position here is the slot number callers use, so SubAdd must stay
// at 3 and the others must match the LOGSUB_SLOT constants. The first three places are left to the
// object model.
static XCOMMethod gSubMethods[] = {
    NULL, NULL, NULL,
    (XCOMMethod)SubAdd,     (XCOMMethod)SubSetRolling, (XCOMMethod)SubClearRolling,
    (XCOMMethod)SubCount,   (XCOMMethod)SubByIndex,    (XCOMMethod)SubPeek,
    (XCOMMethod)SubCurrent, (XCOMMethod)SubSetMax,     (XCOMMethod)SubMax,
    (XCOMMethod)SubRolling, (XCOMMethod)SubClearAll,   (XCOMMethod)SubName,
};

/* ---- Entry methods -------------------------------------------------------------------------- */

static KxResult EntryAddChild(XObject self, LogEntry child) {
  LogEntryRec *p = EntryRec(self), *c = LogEntryOf(child);
  // A parent may itself be unattached, so whole trees can be built first and added to a subsystem
  // afterwards.
  if (!c)
    return KXe_BADARG;
  if (!IsMain())
    return Post(HANDOFF_CHILD, self, child);
  DrainDeferred();
  if (c->parent || EntrySubsystem(c))
    return LOG_E_ATTACHED;
  /* An entry can not go under itself or under one of its own children. */
  for (LogEntryRec *up = p; up; up = up->parent)
    if (up == c)
      return KXe_BADARG;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  // The append is the step that can raise, so it precedes the reference and the parent link; a
  // failure leaves both entries unchanged.
  OrdAppend(&p->children, c);
  XObjectAddRef(c->self);
  // The parent holds a reference to the child, but this link back is plain, which avoids a cycle.
  c->parent = p;
  LogSubRec *s = EntrySubsystem(p);
  if (s)
    GiveSubsystem(c, s);
  LogAnnounce(LOG_EVENT_CHILD, c->self, p->self);
  // A child of an unattached tree is not written out now; LogOutputTree gets it with its root when
  // that is added.
  if (EntrySubsystem(c))
    LogOutputTree(c, 0);
  CkptEnd();
  return 0;
}

static KxResult SetText(LogEntryRec *e, char **field, const char *text) {
  if (CKPT_BEGIN())
    return CkptLatchCode();
  // Copied before the old text is freed, so a failed copy keeps the old text, and text may even be
  // the field's own string.
  char *copy = StringCopy(text);
  StringFree(*field);
  *field = copy;
  CkptEnd();
  return 0;
}

static KxResult EntrySetSubtitle(XObject self, const char *text) {
  LogEntryRec *e = EntryRec(self);
  if (!LogEntryBuildable(e))
    return LOG_E_MAINTHREAD;
  // For this class the text field holds the subtitle; for a message entry it holds the message.
  if (e->cls != LOG_CLASS_INFO)
    return LOG_E_CLASS;
  return SetText(e, &e->text, text);
}

static KxResult EntrySetDesc(XObject self, const char *text) {
  LogEntryRec *e = EntryRec(self);
  if (!LogEntryBuildable(e))
    return LOG_E_MAINTHREAD;
  if (e->cls == LOG_CLASS_MESSAGE)
    return LOG_E_CLASS;
  return SetText(e, &e->description, text);
}

/* The field index of a name or index; a failure code. */
static KxResult FieldIndex(LogEntryRec *e, const char *field, int32_t index, uint32_t *out) {
  // A name takes precedence, and index is then ignored. Without a name, index must lie within the
  // entry's field count.
  if (!field) {
    if (index < 0 || (uint32_t)index >= e->fieldCount)
      return LOG_E_RANGE;
    *out = (uint32_t)index;
    return 0;
  }
  for (uint32_t i = 0; i < e->fieldCount; i++) {
    const char *name = NULL;
    if (XCOM_METHOD(e->block, LOGBLOCK_SLOT_FIELD, LogBlockFieldFunc)(e->block, i, &name) >= 0 &&
        name && strcmp(name, field) == 0) {
      *out = i;
      return 0;
    }
  }
  return LOG_E_NOTFOUND;
}

static const GUID kValue2IID = {0x83065459, 0xD9EA, 0x11E8, {0xAE, 0xB4, 0xE2, 0x00, 0xE9, 0x30, 0x97, 0x01}};

// Stores a clone of the value, so the entry has an object of its own and the caller keeps the one
// passed in.
static KxResult EntrySetValue(XObject self, const char *field, int32_t index, XObject value) {
  LogEntryRec *e = EntryRec(self);
  if (!LogEntryBuildable(e))
    return LOG_E_MAINTHREAD;
  if (e->cls != LOG_CLASS_INFO)
    return LOG_E_CLASS;
  uint32_t at = 0;
  KxResult code = FieldIndex(e, field, index, &at);
  if (code < 0)
    return code;
  if (!value)
    return KXe_BADARG;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  XObject v2 = XObjectMorph(value, &kValue2IID);
  CkptArm1(1, LogReleaseArm, v2);
  XObject clone = NULL;
  code = XCOM_METHOD(v2, 3, KxResult (*)(XObject, XObject *))(v2, &clone);
  // Success without an object counts as a failure, or a NULL would replace the old value.
  if (code < 0 || !clone)
    CkptRecover(code < 0 ? code : KXe_FAILED);
  XObject old = e->values[at];
  // The new value is in place before the old one is released, so the slot never points at a
  // released object.
  e->values[at] = clone;
  XObjectRelease(old);
  CkptEnd();
  return 0;
}

static KxResult EntryAddPair(XObject self, const char *name, const char *value) {
  LogEntryRec *e = EntryRec(self);
  if (!LogEntryBuildable(e))
    return LOG_E_MAINTHREAD;
  if (!name || !value)
    return KXe_BADARG;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  // Names and values alternate in one list. Room for both is reserved first, so neither append can
  // fail and leave a name without its value.
  OrdIncrementMax(&e->pairs, 2);
  char *n = StringCopy(name);
  // Frees the name if copying the value raises. After the appends the list owns both strings.
  CkptArm1(0, StringFreeArm, n);
  char *v = StringCopy(value);
  OrdAppend(&e->pairs, n);
  OrdAppend(&e->pairs, v);
  CkptEnd();
  return 0;
}

static KxResult EntryClass(XObject self, int32_t *out) {
  *out = EntryRec(self)->cls;
  return 0;
}

static KxResult EntryType(XObject self, uint32_t *out) {
  *out = EntryRec(self)->type;
  return 0;
}

static KxResult EntryTime(XObject self, int64_t *out) {
  *out = EntryRec(self)->time;
  return 0;
}

/* The local time in asctime form, in the calling thread's rolling buffer
** (the C library's shared text would race between threads). */
static KxResult EntryTimeString(XObject self, const char **out) {
  *out = NULL;
  time_t t = (time_t)EntryRec(self)->time;
  struct tm local;
  if (!localtime_r(&t, &local))
    return KXe_FAILED;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  // The result is borrowed from this buffer, so callers must copy it if they keep it and must not
  // free it.
  char *buffer = (char *)RollBuf(64);
  CkptEnd();
  if (!buffer || !asctime_r(&local, buffer))
    return KXe_FAILED;
  *out = buffer;
  return 0;
}

static KxResult EntryChildCount(XObject self, uint32_t *out) {
  LogEntryRec *e = EntryRec(self);
  *out = 0;
  if (!IsMain())
    return LOG_E_MAINTHREAD;
  // Only message entries report children; other classes answer LOG_E_CLASS with the count left at
  // 0.
  if (e->cls != LOG_CLASS_MESSAGE)
    return LOG_E_CLASS;
  *out = e->children.count;
  return 0;
}

static KxResult EntryChild(XObject self, uint32_t index, XObject *out) {
  LogEntryRec *e = EntryRec(self);
  *out = NULL;
  if (!IsMain())
    return LOG_E_MAINTHREAD;
  if (e->cls != LOG_CLASS_MESSAGE)
    return LOG_E_CLASS;
  if (index >= e->children.count)
    return LOG_E_RANGE;
  *out = XObjectAddRef(((LogEntryRec *)e->children.elements[index])->self);
  return 0;
}

static LogEntry EntryPeekChild(XObject self, uint32_t index) {
  LogEntryRec *e = EntryRec(self);
  if (!IsMain() || e->cls != LOG_CLASS_MESSAGE || index >= e->children.count)
    return NULL;
  return ((LogEntryRec *)e->children.elements[index])->self;
}

static KxResult EntrySubCount(XObject self, uint32_t *out) {
  *out = 0;
  if (!IsMain())
    return LOG_E_MAINTHREAD;
  *out = EntrySubsystem(EntryRec(self)) ? 1 : 0;
  return 0;
}

static KxResult EntrySub(XObject self, uint32_t index, XObject *out) {
  *out = NULL;
  if (!IsMain())
    return LOG_E_MAINTHREAD;
  LogSubRec *s = EntrySubsystem(EntryRec(self));
  if (index != 0 || !s)
    return LOG_E_RANGE;
  *out = XObjectAddRef(s->self);
  return 0;
}

// LogEntryText may raise, so it runs in a checkpoint and the raise becomes a result code.
static KxResult EntryMessage(XObject self, const char **out) {
  LogEntryRec *e = EntryRec(self);
  *out = NULL;
  if (e->cls != LOG_CLASS_MESSAGE)
    return LOG_E_CLASS;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  *out = LogEntryText(e);
  CkptEnd();
  return *out ? 0 : LOG_E_CLASS;
}

static KxResult EntrySubtitle(XObject self, const char **out) {
  LogEntryRec *e = EntryRec(self);
  *out = NULL;
  if (e->cls != LOG_CLASS_INFO)
    return LOG_E_CLASS;
  *out = e->text;
  // An unset subtitle gives the same code as a wrong class; EntryText turns both into an empty
  // string.
  return e->text ? 0 : LOG_E_CLASS;
}

static KxResult EntryDesc(XObject self, const char **out) {
  LogEntryRec *e = EntryRec(self);
  *out = NULL;
  if (e->cls == LOG_CLASS_MESSAGE)
    return LOG_E_CLASS;
  *out = e->description;
  return e->description ? 0 : LOG_E_CLASS;
}

static KxResult EntryBlock(XObject self, LogInfoBlock *out) {
  LogEntryRec *e = EntryRec(self);
  *out = NULL;
  if (e->cls != LOG_CLASS_INFO)
    return LOG_E_CLASS;
  if (!e->block)
    return LOG_E_NOTFOUND;
  *out = XObjectAddRef(e->block);
  return 0;
}

static KxResult EntryValue(XObject self, const char *field, int32_t index, XObject *out) {
  LogEntryRec *e = EntryRec(self);
  *out = NULL;
  if (e->cls != LOG_CLASS_INFO)
    return LOG_E_CLASS;
  uint32_t at = 0;
  KxResult code = FieldIndex(e, field, index, &at);
  if (code < 0)
    return code;
  *out = XObjectAddRef(e->values[at]);
  return 0;
}

static KxResult EntryPairCount(XObject self, uint32_t *out) {
  LogEntryRec *e = EntryRec(self);
  *out = 0;
  if (e->cls != LOG_CLASS_PAIRS)
    return LOG_E_CLASS;
  *out = e->pairs.count / 2;
  return 0;
}

static KxResult PairText(XObject self, uint32_t index, int value, const char **out) {
  LogEntryRec *e = EntryRec(self);
  *out = NULL;
  if (e->cls != LOG_CLASS_PAIRS)
    return LOG_E_CLASS;
  if (index >= e->pairs.count / 2)
    return LOG_E_RANGE;
  *out = (const char *)e->pairs.elements[2 * index + (value ? 1 : 0)];
  return 0;
}

static KxResult EntryPairName(XObject self, uint32_t index, const char **out) {
  return PairText(self, index, 0, out);
}

static KxResult EntryPairValue(XObject self, uint32_t index, const char **out) {
  return PairText(self, index, 1, out);
}

// Positions are slot numbers and must match the LOGENTRY_SLOT constants. EntryAddChild stands at
// 3, the same slot as SubAdd, which lets LogAddToTarget treat entries and subsystems alike.
static XCOMMethod gEntryMethods[] = {
    NULL, NULL, NULL,
    (XCOMMethod)EntryAddChild,    (XCOMMethod)EntrySetSubtitle, (XCOMMethod)EntrySetDesc,
    (XCOMMethod)EntrySetValue,    (XCOMMethod)EntryAddPair,     (XCOMMethod)EntryClass,
    (XCOMMethod)EntryType,        (XCOMMethod)EntryTime,        (XCOMMethod)EntryTimeString,
    (XCOMMethod)EntryChildCount,  (XCOMMethod)EntryChild,       (XCOMMethod)EntryPeekChild,
    (XCOMMethod)EntrySubCount,    (XCOMMethod)EntrySub,         (XCOMMethod)EntryMessage,
    (XCOMMethod)EntrySubtitle,    (XCOMMethod)EntryDesc,        (XCOMMethod)EntryBlock,
    (XCOMMethod)EntryValue,       (XCOMMethod)EntryPairCount,   (XCOMMethod)EntryPairName,
    (XCOMMethod)EntryPairValue,
};

/* ---- Registry ------------------------------------------------------------------------------ */

LogSubRec *LogFindSub(const char *name) {
  if (!name || !gLog.lock)
    return NULL;
  LogLock();
  LogSubRec *found = NULL;
  for (uint32_t i = 0; i < gLog.subsystems.count && !found; i++) {
    LogSubRec *s = (LogSubRec *)gLog.subsystems.elements[i];
    if (strcmp(s->name, name) == 0)
      found = s;
  }
  if (found)
    XObjectAddRef(found->self);
  LogUnlock();
  return found;
}

// The caller must hold the lock and keep it until the new subsystem is in the list, or two threads
// could register one name.
static int NameTaken(const char *name) {
  for (uint32_t i = 0; i < gLog.subsystems.count; i++)
    if (strcmp(((LogSubRec *)gLog.subsystems.elements[i])->name, name) == 0)
      return 1;
  return 0;
}

static void UnlockArm(void) { LogUnlock(); }

// Returns NULL on failure instead of raising. The registry keeps the one reference that NewSub
// made, so the result is borrowed and the caller must not release it, unlike the result of
// LogSubSystemLookup.
LogSubSystem LogRegisterSubSystem(const char *name) {
  if (gLog.startCount <= 0 || !name)
    return NULL;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  LogLock();
  CkptArm0(0, UnlockArm);
  if (NameTaken(name)) {
    if (DBtest("logsys"))
      DBSprintf_SkipDBtest("logsys", "LogSubSystem_Create():  Subsystem already registered -- %s\n",
                           name);
    CkptRecover(LOG_E_ATTACHED);
  }
  // Room is reserved before the subsystem is made, so the append below can not raise and strand
  // it.
  OrdIncrementMax(&gLog.subsystems, 1);
  LogSubRec *s = NewSub(name);
  // A name put on the pending list before registration starts out disabled; the name is used up
  // here.
  int at = OrdLookupRawString(&gLog.pending, name);
  if (at >= 0) {
    StringFree((char *)OrdRemove(&gLog.pending, NULL, at));
    s->enabled = 0;
  }
  OrdAppend(&gLog.subsystems, s);
  // Unlocked by hand because the arm acts just on a raise. Nothing between here and CkptEnd may
  // raise, or the lock would be signalled twice.
  LogUnlock();
  CkptEnd();
  // Announced outside the lock, as a listener may call registry functions that take it.
  LogAnnounce(LOG_EVENT_REGISTERED, s->self, NULL);
  return s->self;
}

// The result carries a reference that the caller must release, as do those of LogSubSystemByIndex
// and LogSubSystemMaster.
LogSubSystem LogSubSystemLookup(const char *name) {
  LogSubRec *s = LogFindSub(name);
  return s ? s->self : NULL;
}

int32_t LogCountLocked(const Ord *list) {
  // The lock exists only between start and stop, so its absence means there is nothing to count.
  if (!gLog.lock)
    return 0;
  LogLock();
  int32_t n = (int32_t)list->count;
  LogUnlock();
  return n;
}

int32_t LogSubSystemCount(void) { return LogCountLocked(&gLog.subsystems); }

LogSubSystem LogSubSystemByIndex(int32_t index) {
  if (index < 0 || !gLog.lock)
    return NULL;
  LogSubRec *s = SubAt((uint32_t)index);
  return s ? s->self : NULL;
}

LogSubSystem LogSubSystemMaster(void) {
  return gLog.master ? XObjectAddRef(gLog.master->self) : NULL;
}

int32_t LogSysEnableLogging(const char *name, int32_t flag) {
  if (!name || !gLog.lock)
    return 0;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  LogLock();
  // Armed to run on success as well as on a raise, so there is no separate unlock in this
  // function.
  CkptArm0(1, UnlockArm);
  int found = 0;
  for (uint32_t i = 0; i < gLog.subsystems.count; i++) {
    LogSubRec *s = (LogSubRec *)gLog.subsystems.elements[i];
    if (strcmp(s->name, name) == 0) {
      s->enabled = flag ? 1 : 0;
      found = 1;
    }
  }
  if (!found)
    OrdInsertRawString(&gLog.pending, name, 1);
  CkptEnd();
  return 0;
}

int32_t LogSysIsLoggingEnabled(const char *name) {
  if (!name || !gLog.lock)
    return 0;
  LogLock();
  // The value -1 stands for not registered. The pending list then decides: a name on it is
  // disabled, and any other name counts as enabled.
  int32_t enabled = -1;
  for (uint32_t i = 0; i < gLog.subsystems.count && enabled < 0; i++) {
    LogSubRec *s = (LogSubRec *)gLog.subsystems.elements[i];
    if (strcmp(s->name, name) == 0)
      enabled = s->enabled ? 1 : 0;
  }
  if (enabled < 0)
    enabled = OrdLookupRawString(&gLog.pending, name) >= 0 ? 0 : 1;
  LogUnlock();
  return enabled;
}

/* ---- Subsystem functions ---------------------------------------------------------------------- */

const char *LogSubSystemName(LogSubSystem subsystem) {
  const char *name = NULL;
  if (!subsystem ||
      XCOM_METHOD(subsystem, LOGSUB_SLOT_NAME, LogSubNameFunc)(subsystem, &name) < 0 || !name)
    return "";
  return name;
}

// A failed call, such as one off the main thread, gives 0 and looks the same as a true count of
// zero.
static uint32_t SubNumber(LogSubSystem subsystem, int slot) {
  uint32_t n = 0;
  if (!subsystem || XCOM_METHOD(subsystem, slot, LogSubCountFunc)(subsystem, &n) < 0)
    return 0;
  return n;
}

// The entry returned carries a reference for the caller to release.
static LogEntry SubEntry(LogSubSystem subsystem, int slot) {
  LogEntry e = NULL;
  if (!subsystem || XCOM_METHOD(subsystem, slot, LogSubEntryOutFunc)(subsystem, &e) < 0)
    return NULL;
  return e;
}

uint32_t LogSubSystemMax(LogSubSystem subsystem) { return SubNumber(subsystem, LOGSUB_SLOT_MAX); }

int32_t LogSubSystemSetMax(LogSubSystem subsystem, uint32_t n) {
  return subsystem && XCOM_METHOD(subsystem, LOGSUB_SLOT_SETMAX, LogSubSetMaxFunc)(subsystem, n) >= 0;
}

KxResult LogSubSystemClearAll(LogSubSystem subsystem) {
  if (!subsystem)
    return KXe_BADARG;
  return XCOM_METHOD(subsystem, LOGSUB_SLOT_CLEARALL, LogSubVoidFunc)(subsystem);
}

LogEntry LogSubSystemRolling(LogSubSystem subsystem) { return SubEntry(subsystem, LOGSUB_SLOT_ROLLING); }

uint32_t LogSubSystemEntryCount(LogSubSystem subsystem) {
  return SubNumber(subsystem, LOGSUB_SLOT_COUNT);
}

LogEntry LogSubSystemEntryByIndex(LogSubSystem subsystem, uint32_t index) {
  LogEntry e = NULL;
  if (!subsystem ||
      XCOM_METHOD(subsystem, LOGSUB_SLOT_BYINDEX, LogSubByIndexFunc)(subsystem, index, &e) < 0)
    return NULL;
  return e;
}

// The entry is borrowed, with no reference to release, and is NULL off the main thread or past the
// end.
LogEntry LogSubSystemPeekEntryByIndex(LogSubSystem subsystem, uint32_t index) {
  return subsystem ? XCOM_METHOD(subsystem, LOGSUB_SLOT_PEEK, LogSubPeekFunc)(subsystem, index) : NULL;
}

LogEntry LogSubSystemCurrentEntry(LogSubSystem subsystem) {
  return SubEntry(subsystem, LOGSUB_SLOT_CURRENT);
}

// Off the main thread the change is posted, so success there means that it will be carried out
// later.
KxResult LogRollClear(LogSubSystem subsystem) {
  if (!subsystem)
    return KXe_BADARG;
  return XCOM_METHOD(subsystem, LOGSUB_SLOT_CLEARROLL, LogSubVoidFunc)(subsystem);
}

/* ---- Entry functions ----------------------------------------------------------------------------- */

static const char *EntryText(LogEntry entry, int slot) {
  const char *text = NULL;
  if (!entry || XCOM_METHOD(entry, slot, LogEntryTextOutFunc)(entry, &text) < 0 || !text)
    return "";
  return text;
}

static uint32_t EntryNumber(LogEntry entry, int slot) {
  uint32_t n = 0;
  if (!entry || XCOM_METHOD(entry, slot, LogEntryUintOutFunc)(entry, &n) < 0)
    return 0;
  return n;
}

// Whatever object comes back carries a reference that the caller must release.
static XObject EntryObjectAt(LogEntry entry, int slot, uint32_t index) {
  XObject out = NULL;
  if (!entry || XCOM_METHOD(entry, slot, LogEntryByIndexFunc)(entry, index, &out) < 0)
    return NULL;
  return out;
}

static const char *EntryTextAt(LogEntry entry, int slot, uint32_t index) {
  const char *text = NULL;
  if (!entry || XCOM_METHOD(entry, slot, LogEntryIndexTextFunc)(entry, index, &text) < 0 || !text)
    return "";
  return text;
}

int32_t LogEntryClass(LogEntry entry) {
  int32_t cls = 0;
  if (!entry || XCOM_METHOD(entry, LOGENTRY_SLOT_CLASS, LogEntryIntOutFunc)(entry, &cls) < 0)
    return 0;
  return cls;
}

uint32_t LogEntryType(LogEntry entry) { return EntryNumber(entry, LOGENTRY_SLOT_TYPE); }

int64_t LogEntryTime(LogEntry entry) {
  int64_t t = 0;
  if (!entry || XCOM_METHOD(entry, LOGENTRY_SLOT_TIME, LogEntryTimeFunc)(entry, &t) < 0)
    return 0;
  return t;
}

const char *LogEntryTimeString(LogEntry entry) { return EntryText(entry, LOGENTRY_SLOT_TIMESTRING); }
const char *LogEntryMessage(LogEntry entry) { return EntryText(entry, LOGENTRY_SLOT_MESSAGE); }
const char *LogEntrySubtitle(LogEntry entry) { return EntryText(entry, LOGENTRY_SLOT_SUBTITLE); }
const char *LogEntryDesc(LogEntry entry) { return EntryText(entry, LOGENTRY_SLOT_DESC); }

// The caller must release the block returned.
LogInfoBlock LogEntryInfoBlock(LogEntry entry) {
  LogInfoBlock block = NULL;
  if (!entry || XCOM_METHOD(entry, LOGENTRY_SLOT_BLOCK, LogEntryBlockFunc)(entry, &block) < 0)
    return NULL;
  return block;
}

// The field is chosen by name or, when field is NULL, by index.
XObject LogEntryInfoBlockValue(LogEntry entry, const char *field, int32_t index) {
  XObject value = NULL;
  if (!entry ||
      XCOM_METHOD(entry, LOGENTRY_SLOT_VALUE, LogEntryValueFunc)(entry, field, index, &value) < 0)
    return NULL;
  return value;
}

uint32_t LogEntryChildCount(LogEntry entry) { return EntryNumber(entry, LOGENTRY_SLOT_CHILDCOUNT); }

LogEntry LogEntryChildByIndex(LogEntry entry, uint32_t index) {
  return EntryObjectAt(entry, LOGENTRY_SLOT_CHILD, index);
}

LogEntry LogEntryPeekChildByIndex(LogEntry entry, uint32_t index) {
  return entry ? XCOM_METHOD(entry, LOGENTRY_SLOT_PEEKCHILD, LogEntryPeekFunc)(entry, index) : NULL;
}

uint32_t LogEntrySubSystemCount(LogEntry entry) { return EntryNumber(entry, LOGENTRY_SLOT_SUBCOUNT); }

LogSubSystem LogEntrySubSystemByIndex(LogEntry entry, uint32_t index) {
  return EntryObjectAt(entry, LOGENTRY_SLOT_SUB, index);
}

uint32_t LogEntryPairsCount(LogEntry entry) { return EntryNumber(entry, LOGENTRY_SLOT_PAIRCOUNT); }

const char *LogEntryPairsName(LogEntry entry, uint32_t index) {
  return EntryTextAt(entry, LOGENTRY_SLOT_PAIRNAME, index);
}

const char *LogEntryPairsValue(LogEntry entry, uint32_t index) {
  return EntryTextAt(entry, LOGENTRY_SLOT_PAIRVALUE, index);
}

/* ---- Message functions ------------------------------------------------------------------------------ */

LogEntry LogAddToTarget(XObject target, LogEntryRec *entry) {
  // Slot 3 adds an entry on a subsystem and a child on an entry, so target may be either. A
  // failure code becomes a raise for the caller's checkpoint.
  KxResult code = XCOM_METHOD(target, 3, LogSubAddFunc)(target, entry->self);
  if (code < 0)
    CkptRecover(code);
  return entry->self;
}

LogEntry LogSetRollingOf(LogSubSystem subsystem, LogEntryRec *entry) {
  KxResult code = XCOM_METHOD(subsystem, LOGSUB_SLOT_SETROLLING, LogSubAddFunc)(subsystem, entry->self);
  if (code < 0)
    CkptRecover(code);
  return entry->self;
}

/* A message entry of text added to target, or set as the rolling entry of
** the subsystem target. */
static LogEntry TextEntry(XObject target, int rolling, uint32_t type, const char *text) {
  // Nothing is logged while a recovery is under way.
  if (!target || CkptRecovering())
    return NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  LogEntryRec *e = LogNewEntry(LOG_CLASS_MESSAGE, type);
  // Drops the creator's reference on success as well as on failure. The entry returned is thus
  // borrowed and lives as long as its list, parent or hand-off holds it.
  CkptArm1(1, LogReleaseArm, e->self);
  e->text = StringCopy(text);
  LogEntry result = rolling ? LogSetRollingOf(target, e) : LogAddToTarget(target, e);
  CkptEnd();
  return result;
}

static LogEntry FormatEntry(XObject target, int rolling, uint32_t type, const char *format,
                            va_list args) {
  if (!target || CkptRecovering() || !format)
    return NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  va_list measure;
  // The arguments are walked twice, once to measure and once to print, and a va_list can not be
  // reused after the first pass.
  va_copy(measure, args);
  int n = vsnprintf(NULL, 0, format, measure);
  va_end(measure);
  if (n < 0)
    DB_CHECK_FAILED("log", KXe_BADARG, "format not printable:", format);
  // One byte more than measured for the terminator: a text of 3 characters takes 4 bytes. The
  // buffer can go at the end because TextEntry copies it.
  char *text = (char *)StdAlloc((size_t)n + 1);
  CkptArm2PS(1, StdFreeArm, text, (size_t)n + 1);
  vsnprintf(text, (size_t)n + 1, format, args);
  LogEntry result = TextEntry(target, rolling, type, text);
  CkptEnd();
  return result;
}

LogEntry LogMessage(XObject target, uint32_t type, const char *format, ...) {
  va_list args;
  va_start(args, format);
  LogEntry e = FormatEntry(target, 0, type, format, args);
  va_end(args);
  return e;
}

LogEntry LogSubMessage(LogEntry parent, uint32_t type, const char *format, ...) {
  va_list args;
  va_start(args, format);
  LogEntry e = FormatEntry(parent, 0, type, format, args);
  va_end(args);
  return e;
}

LogEntry LogMessageSimple(XObject target, uint32_t type, const char *text) {
  return TextEntry(target, 0, type, text);
}

LogEntry LogSubMessageSimple(LogEntry parent, uint32_t type, const char *text) {
  return TextEntry(parent, 0, type, text);
}

LogEntry LogRollMessage(LogSubSystem subsystem, uint32_t type, const char *format, ...) {
  va_list args;
  va_start(args, format);
  LogEntry e = FormatEntry(subsystem, 1, type, format, args);
  va_end(args);
  return e;
}

LogEntry LogRollMessageSimple(LogSubSystem subsystem, uint32_t type, const char *text) {
  return TextEntry(subsystem, 1, type, text);
}

static LogEntry PairsEntry(XObject target, int rolling, uint32_t type, const char *description,
                           const char *const *pairs) {
  if (!target || CkptRecovering())
    return NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  LogEntryRec *e = LogNewEntry(LOG_CLASS_PAIRS, type);
  CkptArm1(1, LogReleaseArm, e->self);
  e->description = StringCopy(description);
  // The array runs name, value, name, value and ends at a NULL. A last name without a value is
  // ignored: a, 1, b, NULL makes one pair.
  for (int i = 0; pairs && pairs[i] && pairs[i + 1]; i += 2) {
    // Called directly rather than through a slot; a failure code is raised, which releases the
    // unfinished entry.
    CkptMethod(EntryAddPair(e->self, pairs[i], pairs[i + 1]));
  }
  LogEntry result = rolling ? LogSetRollingOf(target, e) : LogAddToTarget(target, e);
  CkptEnd();
  return result;
}

LogEntry LogPairsMessage(XObject target, uint32_t type, const char *description,
                         const char *const *pairs) {
  return PairsEntry(target, 0, type, description, pairs);
}

LogEntry LogRollPairsMessage(LogSubSystem subsystem, uint32_t type, const char *description,
                             const char *const *pairs) {
  return PairsEntry(subsystem, 1, type, description, pairs);
}

/* ---- Start and stop --------------------------------------------------------------------------------- */

/* The types live while the object model that saw them defined does. */
static int TypesDefined(void) { return GUIDClass("loginfoblock") != NULL; }

static void DefineTypes(void) {
  // The aliases are set on each start, but the types below are defined only if the object model
  // does not know them yet.
  GUIDSetAlias("logservice", LOGSERVICE_IID_TEXT);
  GUIDSetAlias("logsubsystem", LOGSUBSYSTEM_IID_TEXT);
  GUIDSetAlias("logentry", LOGENTRY_IID_TEXT);
  GUIDSetAlias("loginfoblock", LOGINFOBLOCK_IID_TEXT);
  if (TypesDefined())
    return;
  XCOMDefineObject(LOG_SUB_TYPE, SubReference);
  XCOMAddInterface(LOG_SUB_TYPE, &kLogSubIID, gSubMethods);
  XCOMDefineObject(LOG_ENTRY_TYPE, EntryReference);
  XCOMAddInterface(LOG_ENTRY_TYPE, &kLogEntryIID, gEntryMethods);
  LogDefineInfoTypes();
  // Registered last, since TypesDefined takes this class as the sign that all the definitions
  // above were completed.
  GUIDSetClass(NULL, "loginfoblock");
}

// Each walk ends at the list's tail node, whose succ is NULL. The casts need live to be the first
// member of both records.
static void PrintUnreleased(void) {
  MTLockLock(gLog.liveLock);
  for (ENode *n = gLog.liveSubs.head; n->succ; n = n->succ)
    DBprintf("Unreleased log subsystem (name: %s)\n", ((LogSubRec *)n)->name);
  for (ENode *n = gLog.liveEntries.head; n->succ; n = n->succ)
    DBprintf("Unreleased log entry (type: %d)\n", (int)((LogEntryRec *)n)->type);
  MTLockUnlock(gLog.liveLock);
}

/* Undoes what start-up did, from whatever point it reached. */
static void TearDown(void) {
  // Each step tests what it undoes, because a failed start can arrive here with just part of it
  // done.
  if (gLog.exceptionSlot)
    LogExceptionsStop();
  if (gLog.handoff) {
    PortDetach(gLog.handoff, &gLog);
    PortDestroy(gLog.handoff);
    // With the port gone, Post refuses new changes, so the drain that follows empties the queue
    // for good.
    gLog.handoff = NULL;
  }
  DrainDeferred();
  if (gLog.attachedPlugins) {
    GlobalPortDetach("plugin-database", &gLog);
    gLog.attachedPlugins = 0;
  }
  // Clearing the master empties all the registered lists too, which breaks the reference cycles
  // between subsystems and their entries.
  if (gLog.master)
    SubClearAll(gLog.master->self);
  while (gLog.lock) {
    LogLock();
    LogSubRec *s = (LogSubRec *)OrdPop(&gLog.subsystems);
    // The lock is dropped before the subsystem is released, because listeners and destructors run
    // then and may need it.
    LogUnlock();
    if (!s)
      break;
    // The rolling entry refers back to its subsystem, so without this the release below would not
    // free it.
    SubClearRolling(s->self);
    XObjectRelease(s->self);
  }
  OrdFree(&gLog.subsystems);
  if (gLog.master) {
    SubClearRolling(gLog.master->self);
    XObjectRelease(gLog.master->self);
    gLog.master = NULL;
  }
  gLog.logsys = gLog.exception = NULL;
  LogFreeBlocks();
  OrdFreeAllStrings(&gLog.pending);
  LogFreeMonitor();
  PrintUnreleased();
  DStringFree(&gLog.shared);
  // Dropped only now, so that the removals above could still be announced.
  gLog.port = NULL;
  if (gLog.lock) {
    MTDestroySemaphore(gLog.lock);
    gLog.lock = NULL;
  }
  gLog.masterEnabled = 0;
}

static void StartFailed(void) { gLog.startCount = 0; }

// Starts are counted: each successful call needs its own LogShutdown. A failed start returns 0 and
// leaves the count at 0.
int32_t LogStartup(void) {
  if (gLog.startCount > 0) {
    gLog.startCount++;
    return 1;
  }
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  // Set before the work is done, because LogRegisterSubSystem refuses to run while the count is
  // zero.
  gLog.startCount = 1;
  CkptArm0(0, StartFailed);
  CkptStartUnit(MTStartup, MTShutdown);
  CkptStartUnit(ExoTypeStartup, ExoTypeShutdown);
  CkptStartUnit(PortsStartup, PortsShutdown);
  if (!VMathStartup()) /* the rolling buffers */
    CkptRecover(KXe_STARTUPFAILED);
  CkptArm0(0, VMathShutdown);
  CkptArm0(0, TearDown);

  /* 1. Channels, lists and locks, output defaults. */
  DBsystem("sdklog", 1);
  if (!gLog.liveLock) {
    /* Made once and kept: records that outlive a shut-down still unlist
    ** themselves.  The lists first: a failed start's tear-down walks them. */
    NewList(&gLog.liveEntries);
    NewList(&gLog.liveSubs);
    gLog.liveLock = MTCreateLock();
  }
  OrdInit(&gLog.subsystems);
  OrdInit(&gLog.pending);
  OrdInit(&gLog.blocks);
  DStringInit(&gLog.shared);
  // Created with a count of one, so the first LogLock passes.
  gLog.lock = MTCreateSemaphore(1, 1);
  LogOutputDefaults();

  /* 2. Aliases and object types. */
  DefineTypes();

  /* 3. The announcement port. */
  gLog.port = GlobalPortAcquire("logglobal", NULL, &gLog, NULL);
  if (!gLog.port)
    CkptRecover(KXe_FAILED);
  PortAddTranslator(gLog.port, &kLogListenerIID, ListenerDispatch);

  /* 4. The master, "logsys". */
  LogSubSystem master = LogRegisterSubSystem("master");
  if (!master)
    CkptRecover(KXe_FAILED);
  LogLock();
  gLog.master = SubRec(master);
  // Taken out of the registry, so the master is not found by name or index and is not met when
  // SubClearAll walks the subsystems. The registry's reference passes to gLog.master.
  OrdRemoveElt(&gLog.subsystems, gLog.master);
  LogUnlock();
  LogSubSystem logsys = LogRegisterSubSystem("logsys");
  if (!logsys)
    CkptRecover(KXe_FAILED);
  gLog.logsys = SubRec(logsys);
  // Sent after gLog.master is set, so this first message reaches the master's list too.
  LogMessageSimple(logsys, LOG_TYPE_INFO, "Log system started");

  /* 5. Servers added later; the hand-off port. */
  if (!GlobalPortAttach("plugin-database", &gLog, LogPluginEvent))
    CkptRecover(KXe_FAILED);
  gLog.attachedPlugins = 1;
  gLog.handoff = PortCreateNamed(NULL, &gLog, NULL, "log");
  // The release callback is set before the listener is attached, so that no hand-off arrives
  // without a way to be freed.
  PortSetAsync(gLog.handoff, HandoffRelease);
  PortAttach(gLog.handoff, &gLog, HandoffListen);

  /* 6. Names disabled from the start; the console switches. */
  LogSysEnableLogging("io-status", 0);
  // Neither name is registered by this start so far, so both go to the pending list and take
  // effect when they are registered.
  LogSysEnableLogging("HSV", 0);
  if (DBtest("enableConsoleLogging"))
    gLog.console = 1;
  if (DBtest("enableConsoleLoggingRolling"))
    gLog.rollingConsole = 1;

  /* 7. Exception messages. */
  LogExceptionsStart();
  LogSubSystem exception = LogRegisterSubSystem("exception");
  if (!exception)
    CkptRecover(KXe_FAILED);
  gLog.exception = SubRec(exception);
  CkptEnd();
  return 1;
}

void LogShutdown(void) {
  // Calls beyond the number of starts are ignored, and just the last matching one goes on to tear
  // the log down.
  if (gLog.startCount <= 0 || --gLog.startCount > 0)
    return;
  TearDown();
  // The units stop in the reverse of their start order, after TearDown, which still needs ports
  // and locks.
  VMathShutdown();
  PortsShutdown();
  ExoTypeShutdown();
  MTShutdown();
}
