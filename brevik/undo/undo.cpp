/*
** The undo system (see undo.h).
**
** Not yet complete: this least form keeps the start-up count, suspension,
** the state word and the block depth, and makes every change directly; the
** history, undo and redo, branches, the port events and the undo service
** come with the complete unit.
*/
#include "brevik/undo.h"

#include "brevik/port.h"

namespace {

const int32_t kStartSuspend = 4819819;

int32_t gStartCount;
int32_t gSuspend;
int32_t gDepth = -1;
int32_t gTypes[UNDO_MAX_BLOCK_DEPTH];
int32_t gMax;

}  // namespace

int32_t UndoSysStartup(void) {
  if (gStartCount > 0) {
    gStartCount++;
    return 1;
  }
  if (!PortsStartup())
    return 0;
  gStartCount = 1;
  gSuspend = kStartSuspend;
  gDepth = -1;
  gMax = 0;
  return 1;
}

void UndoSysShutdown(void) {
  if (gStartCount <= 0 || --gStartCount > 0)
    return;
  PortsShutdown();
}

void UndoSysMasterEnable(void) { gSuspend = 0; }

int32_t UndoSysState(void) {
  int32_t bit = UndoIsSuspendedInThread() ? UNDO_STATE_SUSPENDED : 0;
  return gDepth >= 0 ? (gTypes[gDepth] | bit) : bit;
}

int32_t UndoIsSuspendedInThread(void) { return gStartCount <= 0 || gSuspend != 0; }

void UndoSuspendBegin(void) { gSuspend++; }
void UndoSuspendEnd(void) {
  if (gSuspend > 0)
    gSuspend--;
}
void UndoSuspendInThreadBegin(void) { UndoSuspendBegin(); }
void UndoSuspendInThreadEnd(void) { UndoSuspendEnd(); }

int32_t UndoBlock_Begin(int32_t type, void *data, UndoFreeFunc free) {
  return UndoBlock_BeginByAuthor(type, data, free, 0);
}

int32_t UndoBlock_BeginByAuthor(int32_t type, void *data, UndoFreeFunc free, int32_t author) {
  if (gDepth + 1 >= UNDO_MAX_BLOCK_DEPTH) {
    CkptRecover(UNDO_E_TOODEEP);
    return 0;
  }
  gTypes[++gDepth] = type & ~UNDO_BLOCK_UI;
  if (free && data)
    free(data, UNDO_CODE_BEGIN);
  return 0;
}

int32_t UndoBlock_End(void) {
  if (gDepth >= 0)
    gDepth--;
  return 0;
}

void UndoBlockAbort(int32_t revert) { UndoBlock_End(); }

int32_t UndoApplyPending(int32_t code, UndoApplyFunc apply, void *data, UndoFreeFunc free) {
  if (apply)
    apply(data, code, NULL);
  if (free && data)
    free(data, code);
  return 2;
}

int32_t UndoAddComplete(int32_t code, UndoApplyFunc apply, void *data, UndoFreeFunc free) {
  if (free && data)
    free(data, code);
  return 1;
}

int32_t UndoAddPending(int32_t code, UndoApplyFunc apply, void *data, UndoFreeFunc free) {
  return UndoApplyPending(code, apply, data, free);
}

UndoAction *UndoNewCode(int32_t) { return NULL; }
UndoAction *UndoNewData(void *, UndoFreeFunc) { return NULL; }
UndoAction *UndoNewAction(UndoApplyFunc) { return NULL; }
int32_t UndoSysUndo(int32_t) { return 0; }
int32_t UndoSysRedo(int32_t) { return 0; }
int32_t UndoNumUndo(void) { return 0; }
int32_t UndoNumRedo(void) { return 0; }
void UndoSysSetMax(int32_t maximum) { gMax = maximum; }
int32_t UndoSysGetMax(void) { return gMax; }
void UndoSysClear(void) {}
void UndoSysClearUI(void) {}
void UndoSysCycleReset(UndoReportFunc) { gDepth = -1; }
UndoAction *UndoBranchCreate(void) { return NULL; }
void UndoBranchAbandon(UndoAction *) {}
void UndoBranchRestore(UndoAction *) {}
int32_t UndoDepth(void) { return gDepth; }
void *UndoBlockGetData(int32_t, int32_t *author) {
  if (author)
    *author = 0;
  return NULL;
}
int32_t UndoBlockIsEmpty(void) { return gDepth >= 0; }
int32_t UndoBlockIsEmptyOrUI(void) { return gDepth >= 0; }
int32_t UndoBlockIsCompletelyAuthoredBy(int32_t) { return 1; }
UndoAction *UndoSysFirstAction(void) { return NULL; }
UndoAction *UndoSysLastAction(void) { return NULL; }
UndoAction *UndoSysSplitAction(void) { return NULL; }
UndoAction *UndoActionNextAction(UndoAction *) { return NULL; }
UndoAction *UndoActionPrevAction(UndoAction *) { return NULL; }
int32_t UndoActionType(UndoAction *) { return -1; }
void *UndoActionBlockData(UndoAction *) { return NULL; }
int32_t UndoActionGetAuthor(UndoAction *) { return 0; }
void UndoActionSetCHistData(UndoAction *, void *) {}
void *UndoActionGetCHistData(UndoAction *) { return NULL; }
void UndoSysSetCHistDataFree(UndoCHistFreeFunc) {}
void UndoSysSetExternalSanityCheckFunc(UndoSanityCheckFunc) {}
