/*
** The undo system (see undo.h): the history, blocks, undo and redo,
** branches, suspension, the "undoglobal" events and the undo service.
**
** The history is a circular doubly linked list through a head node.  The
** cursor is the node after which the next node is inserted, the split the
** last node of the undo side; both are the head in an empty history.  Every
** node records whether its change has been made (applied), so that an abort
** takes back exactly what was made and the close of a pending block makes
** exactly what was not yet made, whatever the nesting of complete and
** pending blocks.
**
** Main thread only, without a lock; suspension alone is per thread.
*/
#include "brevik/undo.h"

#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include "brevik/btree.h"
#include "brevik/db.h"
#include "brevik/guid.h"
#include "brevik/heap.h"
#include "brevik/mt.h"
#include "brevik/port.h"
#include "brevik/xcom.h"
#include "undo/undoint.h"

struct UndoAction {
  UndoAction *next;
  UndoAction *prev;
  UndoApplyFunc apply;
  UndoFreeFunc free;
  void *data;
  void *chist;
  int32_t code;
  int32_t kind;        /* UNDO_NODE_* */
  int32_t virtualSafe;
  int32_t ui;
  int32_t author;
  int32_t applied;     /* actions: the change is in place */
  int32_t blockType;   /* begin markers: UNDO_BLOCK_COMPLETE or UNDO_BLOCK_PENDING */
  /* Branches: the saved redo side, oldest first, and the redo count. */
  UndoAction *savedFirst;
  UndoAction *savedLast;
  int32_t savedRedo;
};

namespace {

/* The global suspend count from start-up until UndoSysMasterEnable. */
const int32_t kStartSuspend = 4819819;

/* Internal states (the state word is made from them). */
enum { kIdle = 0, kRecording = 1, kUndoing = 2, kRedoing = 3, kReleasing = 4 };

/* Clear requests deferred while a block is open. */
enum { kClearNone = 0, kClearUI = 1, kClearAll = 2 };

const GUID kServiceIID = {0xD8CA1EC8, 0xF6A0, 0x463E, {0xAB, 0x82, 0x94, 0x78, 0xA2, 0x81, 0xB2, 0xCB}};
const GUID kObjectIID = {0x17FF7DDF, 0x6F9B, 0x47F1, {0x83, 0x35, 0x57, 0xA4, 0x1D, 0xB3, 0xD3, 0xAD}};
const char kServiceAlias[] = "undoservice";

struct Undo {
  UndoAction head;
  UndoAction *cursor;
  UndoAction *split;
  int32_t undoCount;
  int32_t redoCount;
  int32_t state;
  int32_t saved[UNDO_MAX_SAVED_STATE];
  int32_t savedIndex = -1;
  UndoBlock blocks[UNDO_MAX_BLOCK_DEPTH];
  int32_t depth = -1;
  int32_t outerAuthor;
  int32_t outerUI;
  int32_t clearRequest;
  int32_t suspend = kStartSuspend;
  LTab *suspended;
  int32_t maximum;
  UndoAction *current;
  UndoAction *branch; /* the outermost block's */
  int32_t lenient;
  UndoSanityCheckFunc sanity;
  UndoCHistFreeFunc chistFree;
  int32_t startCount;
  Port *port;
};

Undo g;
int32_t gRipcordAdded;

/* ---- Small helpers ------------------------------------------------------ */

UndoAction *Outside(UndoAction *n) { return n == &g.head ? NULL : n; }

void EnsureHead(void) {
  if (!g.head.next) {
    g.head.next = g.head.prev = &g.head;
    g.head.kind = -1;
    g.cursor = g.split = &g.head;
  }
}

void Notify(uint32_t event, uint64_t data) {
  if (g.port)
    PortNotify(g.port, &g, event, data);
}

/* Raises code into the caller's frame; returns when none takes it. */
void Fail(KxResult code) { CkptRecover(code); }

void InsertAfter(UndoAction *at, UndoAction *n) {
  n->prev = at;
  n->next = at->next;
  at->next->prev = n;
  at->next = n;
}

void Unlink(UndoAction *n) {
  n->prev->next = n->next;
  n->next->prev = n->prev;
  n->next = n->prev = NULL;
}

/*
** The saved-state stack: undo, redo, aborts and the application of pending
** blocks push the state and restore it afterwards.  A full stack raises
** 0x8000001a (0 when no frame takes it, nothing pushed).
*/
int32_t TryPushState(int32_t state) {
  if (g.savedIndex + 1 >= UNDO_MAX_SAVED_STATE)
    return 0;
  g.saved[++g.savedIndex] = g.state;
  g.state = state;
  return 1;
}

int32_t PushState(int32_t state) {
  if (g.savedIndex + 1 >= UNDO_MAX_SAVED_STATE) {
    DB_CHECK_FAILED("undo", UNDO_E_TOODEEP, "saved-state stack full", "");
    return 0;
  }
  g.saved[++g.savedIndex] = g.state;
  g.state = state;
  return 1;
}

void PopState(void) {
  if (g.savedIndex >= 0)
    g.state = g.saved[g.savedIndex--];
}

/* Calls n's apply function with n as the current action. */
void CallApply(UndoAction *n, void *blockData) {
  UndoAction *previous = g.current;
  g.current = n;
  if (CKPT_BEGIN()) {
    g.current = previous;
    CkptPropagate();
    return;
  }
  if (n->apply)
    n->apply(n->data, n->code, blockData);
  CkptEnd();
  g.current = previous;
}

UndoAction *NewNode(int32_t kind, int32_t code, UndoApplyFunc apply, void *data,
                    UndoFreeFunc free) {
  UndoAction *n = (UndoAction *)StdAlloc(sizeof *n);
  if (!n)
    return NULL;
  n->kind = kind;
  n->code = code;
  n->apply = apply;
  n->data = data;
  n->free = free;
  if (apply || code)
    n->virtualSafe = UndoVirtualTakeSafe();
  return n;
}

void FreeNodeMemory(void *n) { FreeHeap(n, sizeof(UndoAction)); }

/*
** Releases a node: its free function with (data, code) while the state is
** the releasing state, its client history data, the saved nodes of a
** branch (newest first), then the node.
*/
void ReleaseNode(UndoAction *n) {
  if (n->kind == UNDO_NODE_BRANCH) {
    while (n->savedLast) {
      UndoAction *s = n->savedLast;
      n->savedLast = s->prev;
      ReleaseNode(s);
    }
    n->savedFirst = NULL;
  }
  if ((n->data && n->free) || (n->chist && g.chistFree)) {
    int32_t state = g.state;
    g.state = kReleasing;
    if (n->data && n->free)
      n->free(n->data, n->code);
    if (n->chist && g.chistFree)
      g.chistFree(n->chist);
    g.state = state;
  }
  FreeNodeMemory(n);
}

/* Takes n out of the history, moving cursor and split back past it. */
void TakeOut(UndoAction *n) {
  if (g.cursor == n)
    g.cursor = n->prev;
  if (g.split == n)
    g.split = n->prev;
  Unlink(n);
}

/* ---- Removing whole blocks ------------------------------------------------ */

/* The oldest undo block, from the head until the markers balance. */
void RemoveOldest(void) {
  int32_t balance = 0, seen = 0;
  while (g.head.next != &g.head) {
    UndoAction *n = g.head.next;
    if (n->kind == UNDO_NODE_BEGIN)
      balance++, seen = 1;
    else if (n->kind == UNDO_NODE_END)
      balance--, seen = 1;
    if (g.cursor == n)
      g.cursor = &g.head;
    if (g.split == n)
      g.split = &g.head;
    Unlink(n);
    ReleaseNode(n);
    if (seen && balance == 0)
      break;
  }
  if (seen && g.undoCount > 0)
    g.undoCount--;
}

/* The newest redo block (an undo block when none is left), from the tail. */
void RemoveNewest(void) {
  int32_t balance = 0, seen = 0;
  while (g.head.prev != &g.head) {
    UndoAction *n = g.head.prev;
    if (n->kind == UNDO_NODE_BEGIN)
      balance++, seen = 1;
    else if (n->kind == UNDO_NODE_END)
      balance--, seen = 1;
    TakeOut(n);
    ReleaseNode(n);
    if (seen && balance == 0)
      break;
  }
  if (!seen)
    return;
  if (g.redoCount >= 1)
    g.redoCount--;
  else if (g.undoCount > 0)
    g.undoCount--;
}

void TrimTo(int32_t maximum) {
  while (g.undoCount != 0 && g.undoCount + g.redoCount > maximum)
    RemoveOldest();
  while (g.redoCount != 0 && g.undoCount + g.redoCount > maximum)
    RemoveNewest();
}

/* Every block, and whatever else the history still holds. */
void RemoveEverything(void) {
  while (g.undoCount > 0 && g.head.next != &g.head)
    RemoveOldest();
  while (g.redoCount > 0 && g.head.prev != &g.head)
    RemoveNewest();
  g.undoCount = g.redoCount = 0;
}

void ReleaseAll(void) {
  while (g.head.next != &g.head) {
    UndoAction *n = g.head.next;
    Unlink(n);
    ReleaseNode(n);
  }
  g.cursor = g.split = &g.head;
  g.undoCount = g.redoCount = 0;
}

void FullClear(void) {
  UndoVirtualDropAll();
  RemoveEverything();
  g.clearRequest = kClearNone;
  Notify(UNDO_EV_CLEARED, 0);
}

/* ---- Walking blocks ----------------------------------------------------- */

/*
** Applies, from begin's successor to end, every action whose change is not
** yet made, with the data of its own block (nested blocks' data included);
** branch markers are skipped.
*/
void ApplyRange(UndoAction *begin, UndoAction *end) {
  void *data[UNDO_MAX_BLOCK_DEPTH + 2];
  int32_t level = 0;
  data[0] = begin->data;
  for (UndoAction *n = begin->next; n != end && n != &g.head; n = n->next) {
    if (n->kind == UNDO_NODE_BEGIN) {
      if (level + 1 < UNDO_MAX_BLOCK_DEPTH + 2)
        data[++level] = n->data;
    } else if (n->kind == UNDO_NODE_END) {
      if (level > 0)
        level--;
    } else if (n->kind == UNDO_NODE_ACTION && !n->applied) {
      CallApply(n, data[level]);
      n->applied = 1;
    }
  }
}

/*
** Undoes (backward, from its end marker) or redoes (forward, from its begin
** marker) one closed block, nested blocks included; returns the marker at
** the other end (the head when the history is broken).  Undo drops the
** virtual records before each action that is not virtual-safe; with
** dropVirtual both drop them after each action.
*/
UndoAction *WalkBlock(UndoAction *from, int32_t backward, int32_t dropVirtual) {
  const int32_t opens = backward ? UNDO_NODE_END : UNDO_NODE_BEGIN;
  const int32_t closes = backward ? UNDO_NODE_BEGIN : UNDO_NODE_END;
  void *data[UNDO_MAX_BLOCK_DEPTH + 2];
  int32_t level = 0;
  data[0] = from->data;
  UndoAction *n = backward ? from->prev : from->next;
  for (; n != &g.head; n = backward ? n->prev : n->next) {
    if (n->kind == opens) {
      if (level + 1 < UNDO_MAX_BLOCK_DEPTH + 2)
        data[++level] = n->data;
    } else if (n->kind == closes) {
      if (level == 0)
        break;
      level--;
    } else if (n->kind == UNDO_NODE_ACTION) {
      if (backward && !n->virtualSafe)
        UndoVirtualDropAll();
      CallApply(n, data[level]);
      n->applied = !backward;
      if (dropVirtual)
        UndoVirtualDropAll();
    }
  }
  return n;
}

/* The end marker of the last undo block: back from the split over branches. */
UndoAction *LastUndoEnd(void) {
  UndoAction *n = g.split;
  while (n != &g.head && n->kind == UNDO_NODE_BRANCH)
    n = n->prev;
  return n != &g.head && n->kind == UNDO_NODE_END ? n : NULL;
}

/* The begin marker of the next redo block: forward from the split over branches. */
UndoAction *NextRedoBegin(void) {
  UndoAction *n = g.split->next;
  while (n != &g.head && n->kind == UNDO_NODE_BRANCH)
    n = n->next;
  return n != &g.head && n->kind == UNDO_NODE_BEGIN ? n : NULL;
}

/* Undoes the last undo block in state 2 (no event); its begin marker, or
** null when it could not (nothing to undo, the stack full). */
UndoAction *UndoLastBlock(int32_t dropVirtual) {
  UndoAction *volatile end = LastUndoEnd();  /* in memory across the frame */
  if (!end || !PushState(kUndoing))
    return NULL;
  if (CKPT_BEGIN()) {
    PopState();
    CkptPropagate();
    return NULL;
  }
  UndoAction *begin = WalkBlock(end, 1, dropVirtual);
  CkptEnd();
  PopState();
  if (begin == &g.head) {
    /* No begin marker before the end marker: the history is broken. */
    Crash();
    return NULL;
  }
  g.split = g.cursor = begin->prev;
  g.redoCount++;
  g.undoCount--;
  return begin;
}

/* ---- Recording nodes ----------------------------------------------------- */

/* Inserts an action after the cursor; a complete one also becomes the split.
** Raises 0x87000003 while suspended (0 when no frame takes it). */
int32_t RecordNode(UndoAction *n, int32_t complete) {
  if (UndoSysState() & UNDO_STATE_SUSPENDED) {
    DB_CHECK_FAILED("undo", UNDO_E_SUSPENDED, "ERROR:  cannot add undos while suspended!", "");
    return 0;
  }
  InsertAfter(g.cursor, n);
  g.cursor = n;
  if (complete)
    g.split = n;
  if (!n->virtualSafe)
    UndoVirtualDropAll();
  return 1;
}

/* Creates and records an action without calling it: UndoAddComplete and
** UndoAddPending.  On failure the node is freed (data not released).  An
** action outside every block would break the block structure of the
** history: with no block open the call raises 0x87000001. */
int32_t AddRecorded(int32_t code, UndoApplyFunc apply, void *data, UndoFreeFunc free,
                    int32_t complete) {
  if (g.depth < 0 && !(UndoSysState() & UNDO_STATE_SUSPENDED)) {
    Fail(UNDO_E_NOBLOCK);
    return 0;
  }
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  UndoAction *n = NewNode(UNDO_NODE_ACTION, code, apply, data, free);
  CkptArm1(0, FreeNodeMemory, n);
  n->applied = complete;
  RecordNode(n, complete);
  CkptEnd();
  return 1;
}

void ResetOuter(void) {
  g.state = kIdle;
  g.outerUI = 0;
}

void AbandonArmed(void *branch) { UndoBranchAbandon((UndoAction *)branch); }

void ResetOuterArmed(void) { ResetOuter(); }

/* Carries out a clear deferred while a block was open. */
void DeferredClear(void) {
  if (g.clearRequest == kClearAll)
    FullClear();
  else if (g.clearRequest == kClearUI)
    UndoSysClearUI();
}

/* ---- Low memory ----------------------------------------------------------- */

void LowMemory(void) {
  if (g.startCount <= 0 || !MTSysMainThread())
    return;
  int32_t previous = g.maximum;
  int32_t lowered = g.undoCount / 4;
  g.maximum = lowered;
  UndoVirtualDropAll();
  TrimTo(lowered);
  Notify(UNDO_EV_MAX, (uint64_t)(int64_t)lowered);
  g.maximum = previous;
  if (previous != -1)
    TrimTo(previous);
  Notify(UNDO_EV_MAX, (uint64_t)(int64_t)previous);
}

/* ---- The undo service on "global" --------------------------------------- */

KxResult ServiceNotImpl(XObject) { return KXe_NOTIMPL; }

KxResult ServiceState(XObject) {
  int32_t word = UndoSysState();
  if (word & UNDO_STATE_SUSPENDED)
    return 2;
  return g.depth >= 0 && !(word & UNDO_STATE_UNDOING) ? 1 : 0;
}

/* An object action: reverse when the code is non-zero (code becomes 0), else
** forward (code becomes 1). */
void ObjectApply(void *data, int32_t code, void *) {
  XObject ifc = (XObject)data;
  typedef KxResult (*StepFunc)(XObject);
  if (code) {
    CkptMethod(XCOM_METHOD(ifc, UNDOOBJECT_SLOT_REVERSE, StepFunc)(ifc));
    UndoNewCode(0);
  } else {
    CkptMethod(XCOM_METHOD(ifc, UNDOOBJECT_SLOT_FORWARD, StepFunc)(ifc));
    UndoNewCode(1);
  }
}

void ObjectFree(void *data, int32_t) { XObjectRelease((XObject)data); }

void ReleaseObjectArmed(void *ifc) { XObjectRelease((XObject)ifc); }

KxResult ServiceAdd(XObject object, int32_t record) {
  if (g.depth < 0)
    return KXe_ALREADYSET;
  if (record) {
    if (UndoSysState() & UNDO_STATE_SUSPENDED)
      return (KxResult)0x80000015u;
    if (g.blocks[g.depth].type != UNDO_BLOCK_COMPLETE)
      return KXe_FAILED;
  }
  if (CKPT_BEGIN())
    return CkptLatchCode();
  XObject ifc = XObjectMorph(object, &kObjectIID);
  CkptArm1(0, ReleaseObjectArmed, ifc);
  if (record)
    UndoAddComplete(1, ObjectApply, ifc, ObjectFree);
  else
    UndoApplyPending(0, ObjectApply, ifc, ObjectFree);
  CkptEnd();
  return 0;
}

KxResult ServiceApply(XObject, XObject object) { return ServiceAdd(object, 0); }
KxResult ServiceRecord(XObject, XObject object) { return ServiceAdd(object, 1); }

XCOMMethod gServiceMethods[] = {nullptr, nullptr, nullptr, (XCOMMethod)ServiceNotImpl,
                                (XCOMMethod)ServiceState, (XCOMMethod)ServiceApply,
                                (XCOMMethod)ServiceRecord};

/* The service is added once per life of the object model. */
void DefineService(void) {
  if (GUIDClass(kServiceAlias))
    return;
  GUIDSetAlias(kServiceAlias, UNDOSERVICE_IID_TEXT);
  XCOMAddInterface("global", &kServiceIID, gServiceMethods);
  GUIDSetClass(NULL, kServiceAlias);
}

void StartFailed(void) {
  g.startCount = 0;
  g.suspend = kStartSuspend;
  g.port = NULL;
}

void DestroyTable(void) {
  LTabDestroy(g.suspended);
  g.suspended = NULL;
}

void *ThreadKey(void) { return (void *)(uintptr_t)pthread_self(); }

}  // namespace

/* ---- Start-up, suspension ------------------------------------------------- */

/*
** UndoSysStartup: counted.  The first call starts ports (and with them the
** object model), makes the empty history with undo suspended, reads
** "undosLenient", acquires "undoglobal", creates the suspended-thread table,
** turns the channel "undo" on, registers the low-memory callback (once per
** process) and adds the undo service to "global".  1, or 0 when the first
** call failed (everything it made undone, the count 0).
*/
int32_t UndoSysStartup(void) {
  if (g.startCount > 0) {
    g.startCount++;
    return 1;
  }
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  g.startCount = 1;
  CkptArm0(0, StartFailed);
  CkptStartUnit(PortsStartup, PortsShutdown);
  EnsureHead();
  g.cursor = g.split = &g.head;
  g.depth = -1;
  g.savedIndex = -1;
  g.state = kIdle;
  g.clearRequest = kClearNone;
  g.undoCount = g.redoCount = 0;
  g.outerUI = g.outerAuthor = 0;
  g.current = NULL;
  g.branch = NULL;
  g.maximum = 0;
  g.suspend = kStartSuspend;
  g.lenient = DBtest("undosLenient");
  g.port = GlobalPortAcquire(UNDO_PORT_NAME, NULL, &g, NULL);
  g.suspended = LTabCreate();
  CkptArm0(0, DestroyTable);
  LTabSetAsync(g.suspended);
  DBselect("undo", DB_ON);
  if (!gRipcordAdded) {
    RipcordAddClient(LowMemory);
    gRipcordAdded = 1;
  }
  DefineService();
  CkptEnd();
  return 1;
}

/*
** UndoSysShutdown: the call that brings the count to 0 drops the virtual
** records, releases every node of the history (open blocks included) and
** stops ports; undo is suspended again.
*/
void UndoSysShutdown(void) {
  if (g.startCount <= 0 || --g.startCount > 0)
    return;
  DestroyTable();
  g.maximum = 0;
  UndoVirtualDropAll();
  UndoVirtualReset();
  RemoveEverything();
  ReleaseAll();
  g.depth = -1;
  g.savedIndex = -1;
  g.state = kIdle;
  g.branch = NULL;
  g.current = NULL;
  g.outerUI = 0;
  g.clearRequest = kClearNone;
  g.suspend = kStartSuspend;
  g.port = NULL;
  PortsShutdown();
}

void UndoSysMasterEnable(void) { g.suspend = 0; }

int32_t UndoIsSuspendedInThread(void) {
  if (MTSysMainThread())
    return g.suspend != 0;
  return !g.suspended || LTabTest(g.suspended, ThreadKey());
}

/* UndoSysState: see UNDO_STATE_* in undo.h. */
int32_t UndoSysState(void) {
  int32_t bit = UndoIsSuspendedInThread() ? UNDO_STATE_SUSPENDED : 0;
  switch (g.state) {
  case kReleasing:
    return UNDO_STATE_SUSPENDED;
  case kUndoing:
    return UNDO_STATE_UNDOING | bit;
  case kRedoing:
    return UNDO_STATE_REDOING | bit;
  default:
    return g.depth >= 0 ? (g.blocks[g.depth].type | bit) : bit;
  }
}

void UndoSuspendBegin(void) { g.suspend++; }
void UndoSuspendEnd(void) { g.suspend--; }

void UndoSuspendInThreadBegin(void) {
  if (MTSysMainThread())
    UndoSuspendBegin();
  else if (g.suspended)
    LTabAdd(g.suspended, ThreadKey());
}

void UndoSuspendInThreadEnd(void) {
  if (MTSysMainThread())
    UndoSuspendEnd();
  else if (g.suspended)
    LTabRem(g.suspended, ThreadKey());
}

/* ---- Blocks ----------------------------------------------------------------- */

int32_t UndoBlock_Begin(int32_t type, void *data, UndoFreeFunc free) {
  return UndoBlock_BeginByAuthor(type, data, free, 0);
}

/*
** UndoBlock_BeginByAuthor: see undo.h.  A complete block opened inside a
** pending block is pending too.  Raises 0x8000001a at the 33rd open
** block, 0x87000004 (logged) for a normal block inside an outermost UI
** block, 0x80000002; arms, for an outermost block, the return of state and
** UI flag to 0 and the abandon of its branch, and frees the marker, on
** failure.
*/
int32_t UndoBlock_BeginByAuthor(int32_t type, void *data, UndoFreeFunc free, int32_t author) {
  EnsureHead();
  if (g.depth + 1 >= UNDO_MAX_BLOCK_DEPTH) {
    DB_CHECK_FAILED("undo", UNDO_E_TOODEEP, "undo blocks nested too deep", "");
    return 0;
  }
  const int32_t ui = (type & UNDO_BLOCK_UI) ? 1 : 0;
  const int32_t outermost = g.depth < 0;
  /* Inside a pending block every change waits for it: changes made at once
  ** there would be made (and taken back) out of the history's order. */
  const int32_t blockType =
      (type & ~UNDO_BLOCK_UI) == UNDO_BLOCK_PENDING ||
              (!outermost && g.blocks[g.depth].type == UNDO_BLOCK_PENDING)
          ? UNDO_BLOCK_PENDING
          : UNDO_BLOCK_COMPLETE;
  if (!outermost && !ui && g.outerUI) {
    DB_CHECK_FAILED("undo", UNDO_E_UIBLOCK, "", "");
    return 0;
  }
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  UndoAction *branch = NULL;
  if (outermost) {
    g.outerAuthor = author;
    if (!ui)
      UndoSysClearUI();
    g.state = kRecording;
    g.outerUI = ui;
    CkptArm0(0, ResetOuterArmed);
    branch = UndoBranchCreate();
    CkptArm1(0, AbandonArmed, branch);
  }
  UndoAction *marker = NewNode(UNDO_NODE_BEGIN, UNDO_CODE_BEGIN, NULL, data, free);
  marker->ui = ui;
  marker->author = author;
  marker->blockType = blockType;
  CkptEnd();
  InsertAfter(g.cursor, marker);
  g.cursor = marker;
  if (outermost)
    g.branch = branch;
  g.depth++;
  g.blocks[g.depth].begin = marker;
  g.blocks[g.depth].type = blockType;
  if (outermost && blockType == UNDO_BLOCK_COMPLETE)
    Notify(ui ? UNDO_EV_UI_OPENED : UNDO_EV_OPENED, 0);
  return 0;
}

/* Armed while a pending block is applied at its close: takes the end marker
** out again, so that the block stays open for the caller's abort. */
static void TakeOutEndArmed(void *end) {
  TakeOut((UndoAction *)end);
  FreeNodeMemory(end);
}

static void PopStateArmed(void) { PopState(); }

/*
** UndoBlock_End: see undo.h.  Raises 0x80000002, 0x8000001a, or what an
** apply function of a pending block raises; the block then stays open (the
** changes made so far are taken back by UndoBlockAbort with revert).
*/
int32_t UndoBlock_End(void) {
  if (g.depth < 0)
    return 0;
  UndoBlock block = g.blocks[g.depth];
  UndoAction *begin = block.begin;
  int32_t enclosingPending = g.depth > 0 && g.blocks[g.depth - 1].type == UNDO_BLOCK_PENDING;
  int32_t removeUI = g.depth > 0 && begin->ui && !g.blocks[g.depth - 1].begin->ui;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  UndoAction *end = NewNode(UNDO_NODE_END, UNDO_CODE_END, NULL, begin->data, NULL);
  end->ui = begin->ui;
  end->author = begin->author;
  InsertAfter(g.cursor, end);
  g.cursor = end;
  CkptArm1(0, TakeOutEndArmed, end);
  /* A UI block that leaves the history makes its changes now, so they stay. */
  if ((block.type == UNDO_BLOCK_PENDING && !enclosingPending) || removeUI) {
    if (!PushState(kRedoing))
      CkptRecover(UNDO_E_TOODEEP);
    CkptArm0(0, PopStateArmed);
    ApplyRange(begin, end);
    if (block.type == UNDO_BLOCK_PENDING && !enclosingPending)
      g.split = end;
    PopState();
  }
  CkptEnd();

  g.depth--;
  if (g.depth < 0) {
    g.split = g.cursor;
    UndoAction *branch = g.branch;
    g.branch = NULL;
    UndoBranchAbandon(branch);
    g.undoCount++;
  } else if (removeUI) {
    UndoAction *stop = begin->prev;
    int32_t splitInside = 0;
    for (UndoAction *n = begin; n != end->next; n = n->next)
      if (n == g.split)
        splitInside = 1;
    for (;;) {
      UndoAction *n = stop->next;
      int32_t last = n == end;
      Unlink(n);
      ReleaseNode(n);
      if (last)
        break;
    }
    g.cursor = stop;
    if (splitInside)
      g.split = stop;
  }
  if (g.maximum != -1)
    while (g.undoCount != 0 && g.undoCount + g.redoCount > g.maximum)
      RemoveOldest();
  if (g.depth < 0) {
    g.state = kIdle;
    if (block.type == UNDO_BLOCK_COMPLETE)
      Notify(g.outerUI ? UNDO_EV_UI_CLOSED : UNDO_EV_CLOSED, 0);
    g.outerUI = 0;
    if (g.outerAuthor == 0)
      Notify(UNDO_EV_UNAUTHORED, 0);
    DeferredClear();
  }
  return 0;
}

/* Takes back an action of an aborted block; a failure does not stop the abort. */
static void RevertForAbort(UndoAction *n, void *blockData) {
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  CallApply(n, blockData);
  CkptEnd();
}

/*
** UndoBlockAbort: see undo.h.  An action is taken back (with revert) when its
** change is in place; each removed node drops the virtual records and is
** released.  A failure of an apply function does not stop the abort.  The
** abort is a clean-up, so it runs also when the saved-state stack is full
** (the state to restore is then kept here).
*/
void UndoBlockAbort(int32_t revert) {
  if (g.depth < 0)
    return;
  const int32_t state = g.state;
  const int32_t pushed = TryPushState(kUndoing);
  if (!pushed)
    g.state = kUndoing;
  UndoAction *begin = g.blocks[g.depth].begin;
  void *data[UNDO_MAX_BLOCK_DEPTH + 2];
  int32_t level = 0;
  data[0] = begin->data;
  for (;;) {
    UndoAction *n = g.cursor;
    if (n == &g.head)
      break; /* not reached: the begin marker is in the history */
    TakeOut(n);
    if (n->kind == UNDO_NODE_END) {
      if (level + 1 < UNDO_MAX_BLOCK_DEPTH + 2)
        data[++level] = n->data;
    } else if (n->kind == UNDO_NODE_BEGIN && n != begin) {
      if (level > 0)
        level--;
    } else if (n->kind == UNDO_NODE_ACTION && revert && n->applied) {
      RevertForAbort(n, data[level]);
    }
    UndoVirtualDropAll();
    ReleaseNode(n);
    if (n == begin)
      break;
  }
  if (pushed)
    PopState();
  else
    g.state = state;
  g.depth--;
  if (g.depth < 0) {
    ResetOuter();
    UndoAction *branch = g.branch;
    g.branch = NULL;
    UndoBranchRestore(branch);
  }
}

/* ---- Adding actions --------------------------------------------------------- */

/*
** UndoApplyPending: see undo.h.  Raises 0x87000001, 0x87000002, 0x87000003,
** 0x80000002 or what the apply function raises; arms the freeing of the new
** node (its data is the caller's on failure).
*/
int32_t UndoApplyPending(int32_t code, UndoApplyFunc apply, void *data, UndoFreeFunc free) {
  EnsureHead();
  int32_t word = UndoSysState();
  int32_t suspended = word & UNDO_STATE_SUSPENDED;
  if (!suspended) {
    if (g.depth < 0 && !g.lenient) {
      Fail(UNDO_E_NOBLOCK);
      return 0;
    }
    if (word & UNDO_STATE_UNDOING) {
      Fail(UNDO_E_BUSY);
      return 0;
    }
    if (!g.lenient && g.sanity)
      g.sanity();
  }
  if (!suspended && g.depth >= 0 && g.blocks[g.depth].type == UNDO_BLOCK_PENDING)
    return AddRecorded(code, apply, data, free, 0);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  UndoAction *n = NewNode(UNDO_NODE_ACTION, code, apply, data, free);
  CkptArm1(0, FreeNodeMemory, n);
  void *blockData = g.depth >= 0 ? g.blocks[g.depth].begin->data : NULL;
  CallApply(n, blockData);
  n->applied = 1;
  if (!suspended && g.depth >= 0) {
    RecordNode(n, 1);
    CkptEnd();
    return 1;
  }
  CkptEnd();
  ReleaseNode(n);
  return 2;
}

int32_t UndoAddComplete(int32_t code, UndoApplyFunc apply, void *data, UndoFreeFunc free) {
  EnsureHead();
  return AddRecorded(code, apply, data, free, 1);
}

int32_t UndoAddPending(int32_t code, UndoApplyFunc apply, void *data, UndoFreeFunc free) {
  EnsureHead();
  return AddRecorded(code, apply, data, free, 0);
}

UndoAction *UndoNewCode(int32_t code) {
  if (g.current)
    g.current->code = code;
  return g.current;
}

UndoAction *UndoNewData(void *data, UndoFreeFunc free) {
  if (g.current) {
    g.current->data = data;
    g.current->free = free;
  }
  return g.current;
}

UndoAction *UndoNewAction(UndoApplyFunc apply) {
  if (g.current)
    g.current->apply = apply;
  return g.current;
}

/* ---- Undo and redo -------------------------------------------------------- */

/*
** UndoSysUndo: see undo.h.  Raises 0x8000001a (full saved-state stack) or
** what an apply function raises.
*/
int32_t UndoSysUndo(int32_t dropVirtual) {
  if (g.undoCount == 0 || g.depth >= 0 || g.state != kIdle)
    return 0;
  UndoAction *begin = UndoLastBlock(dropVirtual);
  if (!begin)
    return 0;
  Notify(begin->ui ? UNDO_EV_UI_UNDONE : UNDO_EV_UNDONE, 0);
  return 1;
}

/* UndoSysRedo: see undo.h; raises as UndoSysUndo. */
int32_t UndoSysRedo(int32_t dropVirtual) {
  if (g.redoCount == 0 || g.depth >= 0 || g.state != kIdle)
    return 0;
  UndoAction *volatile begin = NextRedoBegin();  /* in memory across the frame */
  if (!begin || !PushState(kRedoing))
    return 0;
  if (CKPT_BEGIN()) {
    PopState();
    CkptPropagate();
    return 0;
  }
  UndoAction *end = WalkBlock(begin, 0, dropVirtual);
  CkptEnd();
  PopState();
  if (end == &g.head) {
    Crash();
    return 0;
  }
  g.split = g.cursor = end;
  g.redoCount--;
  g.undoCount++;
  Notify(begin->ui ? UNDO_EV_UI_REDONE : UNDO_EV_REDONE, 0);
  return 1;
}

int32_t UndoNumUndo(void) { return g.undoCount; }
int32_t UndoNumRedo(void) { return g.redoCount; }

/* UndoSysSetMax: stores the maximum; unless -1 drops the virtual records and
** trims (oldest undo blocks, then newest redo blocks); event 8. */
void UndoSysSetMax(int32_t maximum) {
  EnsureHead();
  g.maximum = maximum;
  if (maximum != -1) {
    UndoVirtualDropAll();
    TrimTo(maximum);
  }
  Notify(UNDO_EV_MAX, (uint64_t)(int64_t)maximum);
}

int32_t UndoSysGetMax(void) { return g.maximum; }

void UndoSysClear(void) {
  EnsureHead();
  g.clearRequest = kClearAll;
  if (g.depth < 0)
    FullClear();
}

void UndoSysClearUI(void) {
  EnsureHead();
  int32_t previous = g.clearRequest;
  if (g.clearRequest < kClearUI)
    g.clearRequest = kClearUI;
  if (g.depth >= 0)
    return;
  if (previous == kClearAll) {
    FullClear();
    return;
  }
  while (g.head.prev != &g.head && g.head.prev->kind == UNDO_NODE_END && g.head.prev->ui)
    RemoveNewest();
  Notify(UNDO_EV_UI_CLEARED, 0);
  g.clearRequest = kClearNone;
}

/* UndoSysCycleReset: see undo.h. */
void UndoSysCycleReset(UndoReportFunc report) {
  if (g.suspend != 0) {
    if (report) {
      char count[16];
      snprintf(count, sizeof count, "%d", (int)g.suspend);
      report("ERROR", "Undo system suspend state unbalanced:", count);
    }
    g.suspend = 0;
  }
  if (g.depth >= 0) {
    while (g.depth >= 0) {
      int32_t depth = g.depth;
      UndoBlockAbort(1);
      if (g.depth == depth)
        break; /* the abort could not run */
    }
    if (report)
      report("ERROR", "Undo system blocks not closed.", NULL);
  }
}

/* ---- Branches ------------------------------------------------------------- */

/* UndoBranchCreate: see undo.h.  Raises 0x80000002 (null, nothing changed). */
UndoAction *UndoBranchCreate(void) {
  EnsureHead();
  UndoAction *b = NewNode(UNDO_NODE_BRANCH, UNDO_CODE_BRANCH, NULL, NULL, NULL);
  if (!b)
    return NULL;
  InsertAfter(g.cursor, b);
  g.cursor = g.split = b;
  while (b->next != &g.head) {
    UndoAction *n = b->next;
    Unlink(n);
    n->prev = b->savedLast;
    n->next = NULL;
    if (b->savedLast)
      b->savedLast->next = n;
    else
      b->savedFirst = n;
    b->savedLast = n;
  }
  b->savedRedo = g.redoCount;
  g.redoCount = 0;
  return b;
}

void UndoBranchAbandon(UndoAction *branch) {
  if (!branch)
    return;
  TakeOut(branch);
  ReleaseNode(branch);
}

/*
** UndoBranchRestore: see undo.h.  The branch is first looked for on the undo
** side (back from the split); when it is not there the history cannot be
** trusted: the restore stops, logs, and the history is cleared.
*/
void UndoBranchRestore(UndoAction *branch) {
  if (!branch)
    return;
  UndoAction *n = g.split;
  while (n != &g.head && n != branch)
    n = n->prev;
  if (n != branch) {
    DBLprintf(1, "#[fail] <%s>:%d %s %s\n", "undo", (int)__LINE__,
              "undo branch not found on the undo side:", "history cleared");
    Crash();
    FullClear();
    return;
  }
  while (g.split != branch) {
    UndoAction *s = g.split;
    while (s != branch && s->kind == UNDO_NODE_BRANCH)
      s = s->prev;
    if (s == branch) {
      g.split = branch;
      break;
    }
    if (!UndoLastBlock(1)) {
      DBLprintf(1, "#[fail] <%s>:%d %s %s\n", "undo", (int)__LINE__,
                "undo branch restore stopped:", "history cleared");
      FullClear();
      return;
    }
  }
  while (g.redoCount > 0 && g.head.prev != branch)
    RemoveNewest();
  /* Anything left after the branch is not a block of the redo side. */
  while (g.head.prev != branch) {
    UndoAction *t = g.head.prev;
    TakeOut(t);
    ReleaseNode(t);
  }
  g.redoCount = 0;
  while (branch->savedFirst) {
    UndoAction *s = branch->savedFirst;
    branch->savedFirst = s->next;
    InsertAfter(g.head.prev, s);
  }
  branch->savedLast = NULL;
  g.redoCount = branch->savedRedo;
  g.cursor = g.split;
  if (g.split == branch)
    g.split = g.cursor = branch->prev;
  Unlink(branch);
  ReleaseNode(branch);
}

/* ---- Queries ------------------------------------------------------------- */

int32_t UndoDepth(void) { return g.depth; }

int32_t UndoInsideUIBlock(void) { return g.depth >= 0 && g.outerUI; }

void *UndoBlockGetData(int32_t which, int32_t *author) {
  UndoAction *m = NULL;
  if (g.head.next) {
    if (which == UNDO_LAST_UNDO)
      m = LastUndoEnd();
    else if (which == UNDO_NEXT_REDO)
      m = NextRedoBegin();
  }
  if (author)
    *author = m ? m->author : 0;
  return m ? m->data : NULL;
}

int32_t UndoBlockIsEmpty(void) {
  return g.depth >= 0 && g.blocks[g.depth].begin == g.head.prev;
}

/*
** UndoBlockIsEmptyOrUI: 1 when the innermost block holds no action outside
** a UI block (the innermost block itself being one counts), the last node
** of the history included; 0 with no block open.
*/
int32_t UndoBlockIsEmptyOrUI(void) {
  if (g.depth < 0)
    return 0;
  UndoAction *begin = g.blocks[g.depth].begin;
  if (begin->ui)
    return 1;
  int32_t uiLevel = 0;
  for (UndoAction *n = begin->next; n != &g.head; n = n->next) {
    if (n->kind == UNDO_NODE_BEGIN && (n->ui || uiLevel))
      uiLevel++;
    else if (n->kind == UNDO_NODE_END && uiLevel)
      uiLevel--;
    else if (n->kind == UNDO_NODE_ACTION && n->apply && !uiLevel)
      return 0;
  }
  return 1;
}

int32_t UndoBlockIsCompletelyAuthoredBy(int32_t author) {
  if (g.depth < 0)
    return 1;
  UndoAction *begin = g.blocks[g.depth].begin;
  return begin == g.head.prev || begin->author == author;
}

UndoAction *UndoSysFirstAction(void) { return g.head.next ? Outside(g.head.next) : NULL; }
UndoAction *UndoSysLastAction(void) { return g.head.prev ? Outside(g.head.prev) : NULL; }
UndoAction *UndoSysSplitAction(void) { return g.split ? Outside(g.split) : NULL; }

UndoAction *UndoActionNextAction(UndoAction *node) {
  return node && node->next ? Outside(node->next) : NULL;
}

UndoAction *UndoActionPrevAction(UndoAction *node) {
  return node && node->prev ? Outside(node->prev) : NULL;
}

int32_t UndoActionType(UndoAction *node) { return node ? node->kind : -1; }

void *UndoActionBlockData(UndoAction *node) {
  return node && node->kind != UNDO_NODE_ACTION ? node->data : NULL;
}

int32_t UndoActionGetAuthor(UndoAction *node) { return node ? node->author : 0; }

void UndoActionSetCHistData(UndoAction *node, void *chist) {
  if (node)
    node->chist = chist;
}

void *UndoActionGetCHistData(UndoAction *node) { return node ? node->chist : NULL; }

void UndoSysSetCHistDataFree(UndoCHistFreeFunc fn) { g.chistFree = fn; }

void UndoSysSetExternalSanityCheckFunc(UndoSanityCheckFunc fn) { g.sanity = fn; }
