/*
** Channel trackers: telling a client which item channels changed value,
** directly or through modifiers, since it last looked.
**
** Every channel node carries one word per tracker (an "eCha" slot): the
** generation in which the tracker last walked it.  A report walks from the
** changed node down to the outputs of the instances that read it or
** depend on it; a node already walked in the current generation ends that
** branch, so a modifier cycle ends too.  A channel (item, channel index)
** is named to the callback once per generation, whichever of its versions
** the walk reaches first.  The records and ChannelTrackerCreate, Validate
** and Destroy are in eval.cpp.
*/
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/heap.h>
#include <brevik/xtra.h>

#include "eval/evalint.h"

static inline uint32_t WordOf(Xtra *slot, CineEvalNode *node) {
  return (uint32_t)(uintptr_t)XtraFastGetDB(slot, node);
}

static inline void SetWord(Xtra *slot, CineEvalNode *node, uint32_t word) {
  XtraSet(slot, node, (void *)(uintptr_t)word);
}

/* The output nodes of an instance go on the walk. */
static void PushOutputs(Ord *work, CineModInst *inst) {
  for (uint32_t i = 0; i < inst->attrCount; i++)
    if (inst->attrs[i].output)
      OrdAppend(work, inst->attrs[i].output);
}

static void FreeOrdArm(void *p) { OrdFree((Ord *)p); }

/*
** Track_ReportNode: reports the node and everything downstream of it the
** tracker has not walked in its generation: code 2 for each channel not
** yet named in it, the validated flag cleared.  Nodes outside the "eCha"
** group (none in practice) are walked once per call.  Raises 0x80000002
** (what was reported stays reported).
*/
void Track_ReportNode(ChannelTracker *tracker, CineEvalNode *node) {
  if (!tracker || !tracker->words || !node)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  Ord work, loose;
  OrdInit(&work);
  OrdInit(&loose);
  CkptArm1(1, FreeOrdArm, &work);
  CkptArm1(1, FreeOrdArm, &loose);
  uint32_t gen = tracker->generation;
  OrdAppend(&work, node);
  while (work.count) {
    CineEvalNode *n = (CineEvalNode *)OrdPop(&work);
    if (XtraItemIsManaged(n)) {
      if (WordOf(tracker->words, n) == gen)
        continue;
      SetWord(tracker->words, n, gen);
    } else if (!OrdInsertUnique(&loose, n, ComparePointers)) {
      continue;
    }
    tracker->validated = 0;
    if (n->record && n->channel < n->record->entryCount) {
      /* The channel is named once, by its own node's second word. */
      CineEvalNode *base = n->record->entries[n->channel].load(std::memory_order_relaxed);
      if (base && XtraItemIsManaged(base) && WordOf(tracker->named, base) != gen) {
        SetWord(tracker->named, base, gen);
        tracker->callback(tracker->data, n->record->item, (int32_t)n->channel,
                          CINE_TRACK_CHANNEL);
      } else if (!base || !XtraItemIsManaged(base)) {
        tracker->callback(tracker->data, n->record->item, (int32_t)n->channel,
                          CINE_TRACK_CHANNEL);
      }
    }
    for (uint32_t r = 0; r < n->readers.count; r++)
      PushOutputs(&work, (CineModInst *)n->readers.elements[r]);
    for (uint32_t r = 0; r < n->partners.count; r++)
      PushOutputs(&work, (CineModInst *)n->partners.elements[r]);
  }
  CkptEnd();
}

/* Track_ReportAll: the node to every tracker of the block, outside
** validation (validation reports its pending outputs at its end). */
void Track_ReportAll(CineEvalBlock *block, CineEvalNode *node) {
  if (!block || block->validating)
    return;
  for (ENode *n = block->trackers.head; n && n->succ; n = n->succ)
    Track_ReportNode((ChannelTracker *)n, node);
}

/*
** Track_ReportPending: at the end of validation every tracker hears code
** 1, the reports of the pending outputs, code 4; the list empties.
** Raises 0x80000002 (the list is kept then).
*/
void Track_ReportPending(CineEvalBlock *block) {
  if (!block->pendingOutputs.count)
    return;
  for (ENode *n = block->trackers.head; n && n->succ; n = n->succ) {
    ChannelTracker *tracker = (ChannelTracker *)n;
    tracker->callback(tracker->data, NULL, -1, CINE_TRACK_BEGIN);
    for (uint32_t i = 0; i < block->pendingOutputs.count; i++)
      Track_ReportNode(tracker, (CineEvalNode *)block->pendingOutputs.elements[i]);
    tracker->callback(tracker->data, NULL, -1, CINE_TRACK_END);
  }
  block->pendingOutputs.count = 0;
}

/*
** The scene-port listener of a tracker: a changed stored value (0x8003)
** naming an item is reported between codes 1 and 4, through the channel's
** node when the item has an evaluation record and one, else directly.
** A failure of the walk ends it (the listener raises nothing).
*/
void Track_PortListener(void *key, void *clientData, uint32_t event, uint64_t data) {
  (void)clientData;
  ChannelTracker *tracker = (ChannelTracker *)key;
  const CineActionEvent *ev = (const CineActionEvent *)(uintptr_t)data;
  if (event != CINE_EV_ACTION_VALUE || !ev || !ev->item || !tracker->block)
    return;
  CineEvalItem *record = CineEvalItemRecord(tracker->block, ev->item, 0);
  CineEvalNode *node = record && ev->channel >= 0 && (uint32_t)ev->channel < record->entryCount
                           ? record->entries[ev->channel].load(std::memory_order_relaxed)
                           : NULL;
  tracker->callback(tracker->data, NULL, -1, CINE_TRACK_BEGIN);
  if (!node) {
    tracker->validated = 0;
    tracker->callback(tracker->data, ev->item, ev->channel, CINE_TRACK_CHANNEL);
  } else if (!CKPT_BEGIN()) {
    Track_ReportNode(tracker, node);
    CkptEnd();
  }
  tracker->callback(tracker->data, NULL, -1, CINE_TRACK_END);
}

/* Track_ForgetBlock: the block goes before its trackers: they keep their
** records (and report nothing) until destroyed. */
void Track_ForgetBlock(CineEvalBlock *block) {
  while (block->trackers.head && block->trackers.head->succ) {
    ChannelTracker *tracker = (ChannelTracker *)RemHead(&block->trackers);
    tracker->node.succ = tracker->node.pred = NULL;
    XtraFree(tracker->words);
    XtraFree(tracker->named);
    tracker->words = tracker->named = NULL;
    tracker->block = NULL;
  }
}
