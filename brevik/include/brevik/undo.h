/*
** The undo system and undoable edits (unit undo).
**
** Changes are recorded as actions grouped in nested undo blocks and kept in
** one history with an undo side and a redo side.  Every action is a toggle:
** its apply function is called once to make the change and again to take it
** back, and it records in the action (through UndoNewCode, UndoNewData and
** UndoNewAction, which change the current action) what the next call must
** do.  Blocks are complete (each change is applied as it is added) or pending
** (changes are recorded and applied when the block closes).
**
** The history is a doubly linked list of nodes (UndoAction): actions, block
** begin and end markers and branch markers.  The history keeps at most
** UndoSysGetMax() blocks (undo plus redo; -1 unlimited; 0 at start-up, so
** nothing is kept until UndoSysSetMax is called).  A UI block lasts only
** until the next outermost normal block opens; a UI block closed inside a
** normal block leaves no trace in the history.
**
** Undo is suspended from start-up until UndoSysMasterEnable: until then
** every undoable edit is made directly and nothing is recorded.
**
** Threads.  The history, blocks, state and counts belong to the main thread
** and have no lock.  Only suspension is per thread: the main thread uses the
** global suspend count, every other thread an entry in a table of suspended
** threads.  Worker threads suspend undo (UndoSuspendInThreadBegin) before
** they make undoable edits, which are then made directly.
**
** Changes are announced on the global port "undoglobal" (UNDO_EV_* below,
** data 0 unless said).  Failures travel by checkpoints: the result codes
** below are raised into the caller's frame; what a failing call made is
** released by its armed clean-ups.  Callers that open a block around their
** own work arm UndoBlockAbort (CkptArm1I(0, UndoBlockAbort, 1)) on failure.
**
** Virtual undo records (UndoVirtual) let a client keep state that stays
** valid only until the next real change reaches the history: active records
** are dropped whenever a node that is not virtual-safe is recorded, undone,
** aborted, trimmed or cleared.
*/
#ifndef BREVIK_UNDO_H
#define BREVIK_UNDO_H

#include <stddef.h>
#include <stdint.h>

#include "brevik/ckpt.h"
#include "brevik/export.h"
#include "brevik/ord.h"

/* ---- Result codes -------------------------------------------------------- */

#define UNDO_E_NOBLOCK      ((KxResult)0x87000001u) /* action added with no block open */
#define UNDO_E_BUSY         ((KxResult)0x87000002u) /* action added while undo or redo runs */
#define UNDO_E_SUSPENDED    ((KxResult)0x87000003u) /* node added while suspended */
#define UNDO_E_UIBLOCK      ((KxResult)0x87000004u) /* normal block opened inside a UI block */
#define UNDO_E_TOODEEP      ((KxResult)0x8000001au) /* block stack or saved-state stack full */
#define UNDO_E_PRESENT      ((KxResult)0x8000001bu) /* sorted insert of an element already present */

/* ---- Block types, node kinds, state word -------------------------------- */

#define UNDO_BLOCK_COMPLETE 256   /* each change applied as it is added */
#define UNDO_BLOCK_PENDING  257   /* changes applied when the block closes */
#define UNDO_BLOCK_UI       0x20  /* added to the type at opening: a UI block */

/* Kinds of nodes (UndoActionType). */
#define UNDO_NODE_ACTION 0
#define UNDO_NODE_BEGIN  1
#define UNDO_NODE_END    2
#define UNDO_NODE_BRANCH 3

/* Marker codes of the nodes. */
#define UNDO_CODE_BEGIN  1
#define UNDO_CODE_END    (-1)
#define UNDO_CODE_BRANCH 0

/*
** State word (UndoSysState): UNDO_STATE_SUSPENDED when the calling thread is
** suspended; while releasing the word is exactly UNDO_STATE_SUSPENDED; while
** undoing (or aborting, cycle reset) UNDO_STATE_UNDOING plus the suspension
** bit; while redoing or applying pending blocks UNDO_STATE_REDOING plus the
** bit; otherwise the type of the innermost open block (0x100 or 0x101) plus
** the bit, or the bit alone with no block open.
*/
#define UNDO_STATE_SUSPENDED 0x10
#define UNDO_STATE_COMPLETE  0x100
#define UNDO_STATE_PENDING   0x101
#define UNDO_STATE_UNDOING   0x200
#define UNDO_STATE_REDOING   0x201
/* Recording is possible when (UndoSysState() & UNDO_STATE_RECMASK) == UNDO_STATE_COMPLETE. */
#define UNDO_STATE_RECMASK   0x110

/* Which block UndoBlockGetData reads. */
#define UNDO_LAST_UNDO 256
#define UNDO_NEXT_REDO 257

/* Capacities of the fixed stacks. */
#define UNDO_MAX_BLOCK_DEPTH 32
#define UNDO_MAX_SAVED_STATE 8

/* Events of the global port "undoglobal". */
#define UNDO_PORT_NAME       "undoglobal"
#define UNDO_EV_UNDONE       0  /* a block was undone */
#define UNDO_EV_REDONE       1  /* a block was redone */
#define UNDO_EV_OPENED       2  /* an outermost complete block was opened */
#define UNDO_EV_CLOSED       3  /* an outermost complete block was closed */
#define UNDO_EV_UI_UNDONE    4  /* a UI block was undone */
#define UNDO_EV_UI_REDONE    5  /* a UI block was redone */
#define UNDO_EV_UI_OPENED    6  /* an outermost complete UI block was opened */
#define UNDO_EV_UI_CLOSED    7  /* an outermost complete UI block was closed */
#define UNDO_EV_MAX          8  /* the maximum changed (data: the maximum) */
#define UNDO_EV_CLEARED      9  /* the history was cleared */
#define UNDO_EV_UI_CLEARED   10 /* the UI blocks were cleared */
#define UNDO_EV_UNAUTHORED   11 /* an outermost block with author 0 closed (after 3 or 7) */

/*
** The undo service of the "global" object, slots after 0 to 2:
**   3 () -> 0x80000001
**   4 () -> 2 suspended or releasing, 1 inside a block (not undoing or
**        redoing), else 0
**   5 (XObject object) apply: adds the object's UNDO_OBJECT interface as an
**        action applied the usual way (UndoApplyPending, code 0); 0, or
**        0x80000009 with no block open
**   6 (XObject object) record: records the object as done (UndoAddComplete,
**        code 1), only in a complete block that is not suspended; 0, or
**        0x80000009 without a block, 0x80000015 suspended, 0x80000000 in a
**        pending block
** The object interface UNDO_OBJECT has slot 3 forward() and slot 4
** reverse(), each taking only the object.
*/
#define UNDOSERVICE_IID_TEXT "D8CA1EC8-F6A0-463E-AB82-9478A281B2CB"
#define UNDOOBJECT_IID_TEXT  "17FF7DDF-6F9B-47F1-8335-57A41DB3D3AD"
#define UNDOSERVICE_SLOT_STATE  4
#define UNDOSERVICE_SLOT_APPLY  5
#define UNDOSERVICE_SLOT_RECORD 6
#define UNDOOBJECT_SLOT_FORWARD 3
#define UNDOOBJECT_SLOT_REVERSE 4

/* ---- Types --------------------------------------------------------------- */

/* A node of the history (opaque): an action, a block marker or a branch. */
typedef struct UndoAction UndoAction;

/* An entry of the block stack: the open block's begin marker and its type
** (UNDO_BLOCK_COMPLETE or UNDO_BLOCK_PENDING, without the UI bit). */
typedef struct UndoBlock {
  UndoAction *begin;
  int32_t type;
} UndoBlock;

/* A virtual undo record (opaque). */
typedef struct UndoVirtual UndoVirtual;

/* The record UndoableOrdReplaceCreate makes (opaque). */
typedef struct UndoOrdReplacement UndoOrdReplacement;

/* An action's apply function: (data, code, the data of its block or null). */
typedef void (*UndoApplyFunc)(void *data, int32_t code, void *blockData);
/* An action's (or a block's) free function: (data, code), at release. */
typedef void (*UndoFreeFunc)(void *data, int32_t code);
/* Releases a node's client history data. */
typedef void (*UndoCHistFreeFunc)(void *chist);
/* Called before actions are added (not while suspended or lenient). */
typedef void (*UndoSanityCheckFunc)(void);
/* The report of UndoSysCycleReset: (title, headline, text or null). */
typedef void (*UndoReportFunc)(const char *title, const char *headline, const char *text);
/* Virtual records: free (at the last release) and drop (leaving the active list). */
typedef void (*UndoVirtualFunc)(void *data);
/* The release function of pointers and array elements. */
typedef void (*UndoReleaseFunc)(void *element);

BREVIK_BEGIN_DECLS

/* ---- Start-up, suspension ------------------------------------------------ */

/*
** UndoSysStartup: counted; returns 1, or 0 when the first call failed (what
** it made is undone, the count stays 0).  The first call starts component
** objects and ports, creates the empty history, suspends undo (until
** UndoSysMasterEnable), reads the debug channel "undosLenient", acquires
** the port "undoglobal", registers the low-memory callback and adds the
** undo service to "global".
** UndoSysShutdown: the call that brings the count to 0 drops the virtual
** records, removes every block and stops ports and component objects.
*/
BREVIK_API int32_t UndoSysStartup(void);
BREVIK_API void UndoSysShutdown(void);

/* UndoSysMasterEnable: sets the global suspend count to 0 (recording may start). */
BREVIK_API void UndoSysMasterEnable(void);

/* The state word (see UNDO_STATE_*) as the calling thread sees it. */
BREVIK_API int32_t UndoSysState(void);

/* Non-zero when the calling thread is suspended. */
BREVIK_API int32_t UndoIsSuspendedInThread(void);

/* Global suspend count up / down (an unbalanced count stays non-zero, so
** undo stays suspended, until UndoSysCycleReset repairs it). */
BREVIK_API void UndoSuspendBegin(void);
BREVIK_API void UndoSuspendEnd(void);

/* Main thread: as UndoSuspendBegin/End.  Other threads: add / remove the
** thread's identifier in the suspended-thread table (not counted). */
BREVIK_API void UndoSuspendInThreadBegin(void);
BREVIK_API void UndoSuspendInThreadEnd(void);

/* ---- Blocks -------------------------------------------------------------- */

/*
** UndoBlock_BeginByAuthor: opens a block of type (UNDO_BLOCK_COMPLETE or
** UNDO_BLOCK_PENDING, plus UNDO_BLOCK_UI for a UI block; inside a pending
** block every block is pending, so that changes are made, undone and redone
** in the history's order); data is the
** block's owner data, handed to its actions as block data and released with
** free(data, 1) when the block's begin marker is released.  An outermost
** normal block first clears the trailing UI blocks; an outermost block saves
** the redo side in a branch, given back when it is aborted.  Event 2 (or 6)
** for an outermost complete block.  Returns 0.  Raises 0x87000004 for a
** normal block inside an outermost UI block, 0x8000001a when 32 blocks are
** open, 0x80000002; on failure nothing stays open (data is not released).
** UndoBlock_Begin: the same with author 0.
*/
BREVIK_API int32_t UndoBlock_Begin(int32_t type, void *data, UndoFreeFunc free);
BREVIK_API int32_t UndoBlock_BeginByAuthor(int32_t type, void *data, UndoFreeFunc free,
                                           int32_t author);

/*
** UndoBlock_End: closes the innermost block (nothing with none open).  A
** pending block whose enclosing block is not pending applies its actions
** now.  The outermost close releases the saved redo side, counts one undo
** block, trims to the maximum, sends 3 (or 7) for a complete block, then 11
** when its author is 0, and carries out a deferred clear.  Returns 0.
*/
BREVIK_API int32_t UndoBlock_End(void);

/*
** UndoBlockAbort: drops the innermost block and everything recorded in it;
** with revert set, the actions already applied are taken back, newest first.
** Aborting the outermost block gives back the redo side.  Nothing with no
** block open.
*/
BREVIK_API void UndoBlockAbort(int32_t revert);

/* ---- Adding actions ------------------------------------------------------ */

/*
** UndoApplyPending: adds an action.  In a pending block it is recorded, to be
** applied when the block closes (1).  Otherwise apply(data, code, block
** data) is called at once; in a complete block the action is then recorded
** (1), else (no block open, suspended) released at once with free (2).
** Raises 0x87000001 with no block open (unless suspended or lenient),
** 0x87000002 while undo or redo runs (unless suspended), 0x87000003 when
** recording while suspended, 0x80000002; 0 when the failure could not be
** passed on.  A suspended thread's action is applied and released at once
** (2) in any block.  On failure data stays the caller's (free is not called).
** UndoAddComplete: records an action whose change was already made (1).
** UndoAddPending: records an action to be applied at the pending block's
** close (1).  Both raise 0x87000003 when suspended and 0x87000001 with no
** block open; on failure data stays the caller's.
*/
BREVIK_API int32_t UndoApplyPending(int32_t code, UndoApplyFunc apply, void *data,
                                    UndoFreeFunc free);
BREVIK_API int32_t UndoAddComplete(int32_t code, UndoApplyFunc apply, void *data,
                                   UndoFreeFunc free);
BREVIK_API int32_t UndoAddPending(int32_t code, UndoApplyFunc apply, void *data,
                                  UndoFreeFunc free);

/*
** While an apply function runs, these change its action (the current one)
** so that the next call does the opposite; each returns the current action,
** or null (nothing changed) when no apply function runs.
*/
BREVIK_API UndoAction *UndoNewCode(int32_t code);
BREVIK_API UndoAction *UndoNewData(void *data, UndoFreeFunc free);
BREVIK_API UndoAction *UndoNewAction(UndoApplyFunc apply);

/* ---- Undo, redo, history --------------------------------------------------- */

/*
** UndoSysUndo / UndoSysRedo: take back the last undo block / make again the
** next redo block, sending 0 or 4 / 1 or 5.  dropVirtual: drop the active
** virtual records after every action.  1 done; 0 nothing to do, or a block
** is open (the history is then left alone).
*/
BREVIK_API int32_t UndoSysUndo(int32_t dropVirtual);
BREVIK_API int32_t UndoSysRedo(int32_t dropVirtual);

/* Blocks on the undo side / on the redo side. */
BREVIK_API int32_t UndoNumUndo(void);
BREVIK_API int32_t UndoNumRedo(void);

/* UndoSysSetMax: most blocks kept (-1 unlimited); trims and sends 8. */
BREVIK_API void UndoSysSetMax(int32_t maximum);
BREVIK_API int32_t UndoSysGetMax(void);

/*
** UndoSysClear: removes every block (event 9); with a block open the clear
** waits for the outermost close.  UndoSysClearUI: removes the UI blocks at
** the end of the history (event 10), likewise deferred.
*/
BREVIK_API void UndoSysClear(void);
BREVIK_API void UndoSysClearUI(void);

/*
** UndoSysCycleReset: end-of-cycle repair.  An unbalanced global suspend
** count is reported ("ERROR", "Undo system suspend state unbalanced:", the
** count) and set to 0; open blocks are aborted with revert, innermost first,
** and reported once ("ERROR", "Undo system blocks not closed.", null).
** report may be null.
*/
BREVIK_API void UndoSysCycleReset(UndoReportFunc report);

/*
** Branches.  UndoBranchCreate: a branch marker after the cursor that takes
** the redo side into its saved list (redo count 0); raises 0x80000002.
** UndoBranchAbandon: unlinks and releases it with its saved nodes.
** UndoBranchRestore: undoes the blocks recorded after the branch, removes
** the redo side, gives back the saved nodes and removes the branch.  A
** branch not found on the undo side stops the restore, logs it and clears
** the history.  Null does nothing.
*/
BREVIK_API UndoAction *UndoBranchCreate(void);
BREVIK_API void UndoBranchAbandon(UndoAction *branch);
BREVIK_API void UndoBranchRestore(UndoAction *branch);

/* Index of the innermost open block, -1 with none. */
BREVIK_API int32_t UndoDepth(void);

/* The data (and author, out may be null) of the last undo block
** (UNDO_LAST_UNDO) or the next redo block (UNDO_NEXT_REDO); null with none. */
BREVIK_API void *UndoBlockGetData(int32_t which, int32_t *author);

/* 1 when the innermost block holds nothing yet (0 with no block open). */
BREVIK_API int32_t UndoBlockIsEmpty(void);
/* 1 when the innermost block holds no action outside a UI block (the
** innermost block being a UI block itself counts); 0 with no block open. */
BREVIK_API int32_t UndoBlockIsEmptyOrUI(void);
/* 1 when no block is open, the innermost block holds nothing yet, or its
** begin marker carries author. */
BREVIK_API int32_t UndoBlockIsCompletelyAuthoredBy(int32_t author);

/* ---- Walking the history ---------------------------------------------------- */

/* First and last nodes, null for an empty history. */
BREVIK_API UndoAction *UndoSysFirstAction(void);
BREVIK_API UndoAction *UndoSysLastAction(void);
/* The last node of the undo side (null when the undo side is empty). */
BREVIK_API UndoAction *UndoSysSplitAction(void);
/* Neighbours; null past the ends or for null. */
BREVIK_API UndoAction *UndoActionNextAction(UndoAction *node);
BREVIK_API UndoAction *UndoActionPrevAction(UndoAction *node);
/* Kind (UNDO_NODE_*; -1 for null), marker data (null for actions), author. */
BREVIK_API int32_t UndoActionType(UndoAction *node);
BREVIK_API void *UndoActionBlockData(UndoAction *node);
BREVIK_API int32_t UndoActionGetAuthor(UndoAction *node);
/* Client history data of a node, released with the UndoSysSetCHistDataFree function. */
BREVIK_API void UndoActionSetCHistData(UndoAction *node, void *chist);
BREVIK_API void *UndoActionGetCHistData(UndoAction *node);
BREVIK_API void UndoSysSetCHistDataFree(UndoCHistFreeFunc fn);
/* The function called before actions are added; null for none. */
BREVIK_API void UndoSysSetExternalSanityCheckFunc(UndoSanityCheckFunc fn);

/* ---- Undoable edits -------------------------------------------------------
** Each makes its change directly unless recording is possible (a block is
** open and the calling thread is not suspended); then it records an action
** that toggles the change.  Results: 1 recorded, 2 done directly, 0 failure
** (raised into the caller's frame when there is one; the target unchanged).
*/

/* Stores value in *address. */
BREVIK_API int32_t UndoableSetInt(int32_t *address, int32_t value);
/* Stores value in *address (the old pointer is not released). */
BREVIK_API int32_t UndoableSetPointer(void **address, void *value);
/* Stores value in *address; the pointer that ends outside is released with
** release (when not null): at once when not recording, else with the history.
** Storing the pointer already in place changes and releases nothing (2). */
BREVIK_API int32_t UndoableSetPointerF(void **address, void *value, UndoReleaseFunc release);
/* Stores a copy of text (null stores null) in *address; the string out of
** place is freed (StringFree) at once or with the history. */
BREVIK_API int32_t UndoableSetString(char **address, const char *text);
/* Copies size bytes from source to destination. */
BREVIK_API int32_t UndoableMemCopy(void *destination, const void *source, size_t size);

/*
** UndoableOrdInsert: inserts element: with compare at its sorted place (an
** equal element already present raises 0x8000001b and changes nothing),
** else at index (negative or above the count: at the end).  An element the
** history drops while it is outside the array is released with release.
*/
BREVIK_API int32_t UndoableOrdInsert(Ord *ord, void *element, OrdCompareFunc compare,
                                     int32_t index, UndoReleaseFunc release);
/* UndoableOrdRemove: removes the element at index (negative: the last); an
** empty array or an index out of range gives 0 and no change.  The element
** is released with release once it is out of the array for good. */
BREVIK_API int32_t UndoableOrdRemove(Ord *ord, int32_t index, UndoReleaseFunc release);
/* UndoableOrdDelete: UndoableOrdRemove at the sorted position of key; an
** absent key gives 0 and no change. */
BREVIK_API int32_t UndoableOrdDelete(Ord *ord, const void *key, OrdCompareFunc compare,
                                     UndoReleaseFunc release);
/* UndoableOrdExchange: moves the element at a to b, shifting those between
** (equal indexes: nothing, 1; an index out of range: 0, nothing). */
BREVIK_API int32_t UndoableOrdExchange(Ord *ord, int32_t a, int32_t b);
/* UndoableOrdReplace: makes ord's elements those of other (1; equal: 1,
** nothing recorded). */
BREVIK_API int32_t UndoableOrdReplace(Ord *ord, const Ord *other);
/* The replacement record turning ord into other, or null when they are
** equal; raises 0x80000002. */
BREVIK_API UndoOrdReplacement *UndoableOrdReplaceCreate(Ord *ord, const Ord *other);
/* Exchanges the record's run with the array's (the next call undoes it). */
BREVIK_API void UndoableOrdReplaceApply(UndoOrdReplacement *rec);
BREVIK_API void UndoableOrdReplaceDestroy(UndoOrdReplacement *rec);

/* ---- Virtual undo records -------------------------------------------------- */

/* A new record holding one reference; raises 0x80000002. */
BREVIK_API UndoVirtual *UndoVirtualCreate(int32_t key, void *owner, void *data,
                                          UndoVirtualFunc free, UndoVirtualFunc drop);
/* Releases one reference: 1 when it was the last (free called, record freed). */
BREVIK_API int32_t UndoVirtualDestroy(UndoVirtual *rec);
BREVIK_API void *UndoVirtualGetData(UndoVirtual *rec);
/* Puts the record at the head of the active list, adding a reference. */
BREVIK_API void UndoVirtualAdd(UndoVirtual *rec);
/* The newest active record with key (and owner, when not null), or null. */
BREVIK_API UndoVirtual *UndoVirtualActive(int32_t key, void *owner);
/* Drops the newer records with another key, unlinks rec (no drop call) and
** releases one reference of it; null drops every record. */
BREVIK_API void UndoVirtualClear(UndoVirtual *rec);
/* As UndoVirtualClear, but rec is only unlinked (nothing of it released). */
BREVIK_API void UndoVirtualRemove(UndoVirtual *rec);
/* The next node created with an apply function or a non-zero code is virtual-safe. */
BREVIK_API void UndoVirtualSafe(void);
/* Drops every active record. */
BREVIK_API void UndoVirtualUnsafe(void);

BREVIK_END_DECLS

#endif
