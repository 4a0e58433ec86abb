/*
** Channel evaluation: item records and channel nodes, value caches and
** their pool, contexts, cached channel reads and invalidation.
**
** A read of a valid value takes no lock and allocates nothing: the item's
** record from the block's item slot, the channel's current node from the
** record's entries, the node's value block from the cache's "eCha" slot,
** and one acquire load of its flags.  Otherwise the value is computed: a
** baked sample, else the stored value of the cache's action at its time,
** else the channel's default, under the node's stripe lock.  Item records
** are made under the block lock and published with a release store after
** a second look under the lock; channel nodes under their stripe lock.
**
** Lock order: instance, stripe, block, the extra-data container, the
** node-list lock.  Nothing is notified and no outside code is called while
** a stripe lock is held.
**
** Modifier instances (modinst.cpp) are a node's readers and writers: a
** written node's value comes from its writer's run, and invalidation
** reaches the instances that read it.
*/
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/heap.h>
#include <brevik/hygraph.h>
#include <brevik/umath.h>

#include "eval/evalint.h"
#include "item/itemint.h"

#define EVAL_FAILED(code) DB_CHECK_FAILED(EVAL_UNIT, (code), "", "")

static std::atomic<int32_t> gSlowEval;
/* Set while the calling thread binds a cache under the block lock. */
static thread_local int32_t tBinding;
static int32_t gRefire;

/* ---- Locks --------------------------------------------------------------------------------- */

static void LeaveArm(void *cs) { MTLeaveCS((MTCriticalSection)cs); }

static void EnterArmed(MTCriticalSection cs) {
  MTEnterCS(cs);
  CkptArm1(1, LeaveArm, cs);
}

uint32_t Eval_Stripe(const void *record, uint32_t channel) {
  return (HashPointerIndex(record) + channel) % EVAL_STRIPES;
}

static MTCriticalSection StripeOf(CineEvalBlock *block, CineEvalNode *node) {
  return block->stripes[Eval_Stripe(node->record, node->record ? node->channel : 0)];
}

/* ---- Debug checks -------------------------------------------------------------------------- */

#ifndef NDEBUG
static void ComputeEndArm(void *block) {
  ((CineEvalBlock *)block)->computing.fetch_sub(1, std::memory_order_release);
}

void Eval_ComputeBegin(CineEvalBlock *block) {
  if (MTSysMainThread())
    return;
  block->computing.fetch_add(1, std::memory_order_acquire);
  CkptArm1(1, ComputeEndArm, block);
}

void Eval_CheckNoEvaluation(CineEvalBlock *block, const char *where) {
  if (block && block->computing.load(std::memory_order_acquire) > 0) {
    char text[160];
    snprintf(text, sizeof text, "%s: a scene or action edit while other threads evaluate", where);
    Panic(text);
  }
}
#endif

/* ---- Item records and nodes ---------------------------------------------------------------- */

static void FreeRecordArm(void *record) {
  CineEvalItem *r = (CineEvalItem *)record;
  if (r->entries)
    FreeHeap(r->entries, sizeof(*r->entries) * r->entryCount);
  FreeHeap(r, sizeof(CineEvalItem));
}

/*
** CineEvalItemRecord: the item's record, read without a lock; when missing
** and create is set, made under the block lock (read again there) with one
** entry per channel and published.  Raises 0x80000002.
*/
CineEvalItem *CineEvalItemRecord(CineEvalBlock *block, CineItem *item, int32_t create) {
  Xtra *slot = __atomic_load_n(&block->itemSlot, __ATOMIC_ACQUIRE);
  CineEvalItem *record = slot ? (CineEvalItem *)XtraFastGetDB(slot, item) : NULL;
  if (record || !create)
    return record;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  EnterArmed(block->lock);
  if (!block->itemSlot)
    __atomic_store_n(&block->itemSlot, CineItemAllocXtra(block->scene, 0), __ATOMIC_RELEASE);
  record = (CineEvalItem *)XtraFastGetDB(block->itemSlot, item);
  if (!record) {
    record = (CineEvalItem *)StdAlloc(sizeof(CineEvalItem));
    CkptArm1(0, FreeRecordArm, record);
    record->block = block;
    record->item = item;
    int32_t count = CineChannelCount(item);
    record->entryCount = count > 0 ? (uint32_t)count : 0;
    if (record->entryCount)
      record->entries = (std::atomic<CineEvalNode *> *)StdAlloc(sizeof(*record->entries) *
                                                                record->entryCount);
    AddTail(&block->itemRecords, &record->node);
    XtraSet(block->itemSlot, item, record);
  }
  CkptEnd();
  return record;
}

static void FreeNode(CineEvalNode *node) {
  OrdFree(&node->readers);
  OrdFree(&node->partners);
  FreeHeap(node, sizeof(CineEvalNode));
}

static void DropNodeArm(void *nodep) {
  CineEvalNode *node = (CineEvalNode *)nodep;
  CineEvalBlock *block = node->record->block;
  MTEnterCS(block->nodeLock);
  Eval_NodeListRemove(block, node);
  MTLeaveCS(block->nodeLock);
  XConRemoveItem(block->valueGroup, node);
  FreeNode(node);
}

/* Eval_NodeListAdd under the node lock.  Raises 0x80000002 (the node is
** then not in the list, and the lock is left). */
static void AddToNodeList(CineEvalBlock *block, CineEvalNode *node) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  EnterArmed(block->nodeLock);
  Eval_NodeListAdd(block, node);
  CkptEnd();
}

/*
** Eval_NodeListAdd: appends the node to the block's node list and notes its
** slot in it.  The caller holds the node lock.  Raises 0x80000002 (the node
** then is not in the list).
*/
void Eval_NodeListAdd(CineEvalBlock *block, CineEvalNode *node) {
  node->listAt = block->nodes.count;
  OrdAppend(&block->nodes, node);
}

/*
** Eval_NodeListRemove: takes the node out of the block's node list in
** constant time by clearing its slot; the other nodes keep their order.  When
** the cleared slots make up half the list they are squeezed out in one pass,
** so tearing down many nodes stays linear.  A node that is not in the list
** is ignored.  The caller holds the node lock.
*/
void Eval_NodeListRemove(CineEvalBlock *block, CineEvalNode *node) {
  Ord *nodes = &block->nodes;
  uint32_t at = node->listAt;
  if (at >= nodes->count || nodes->elements[at] != node)
    return;
  nodes->elements[at] = NULL;
  block->deadNodes++;
  if (block->deadNodes * 2 < nodes->count)
    return;
  uint32_t kept = 0;
  for (uint32_t i = 0; i < nodes->count; i++) {
    CineEvalNode *n = (CineEvalNode *)nodes->elements[i];
    if (!n)
      continue;
    n->listAt = kept;
    nodes->elements[kept++] = n;
  }
  nodes->count = kept;
  block->deadNodes = 0;
}

CineEvalNode *CineEvalFindChannelNode(CineEvalItem *record, int32_t channel) {
  if (!record || channel < 0 || (uint32_t)channel >= record->entryCount)
    return NULL;
  CineEvalNode *node = record->entries[channel].load(std::memory_order_acquire);
  while (node && node->next)
    node = node->next;
  return node;
}

/*
** CineEvalItemChannelNode: the channel's current node, made under its
** stripe lock when missing (null for a channel beyond the record's
** entries).  Raises 0x80000002.
*/
CineEvalNode *CineEvalItemChannelNode(CineEvalItem *record, int32_t channel) {
  if (channel < 0 || (uint32_t)channel >= record->entryCount)
    return NULL;
  CineEvalNode *node = record->entries[channel].load(std::memory_order_acquire);
  if (node)
    return node;
  CineEvalBlock *block = record->block;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  EnterArmed(block->stripes[Eval_Stripe(record, (uint32_t)channel)]);
  node = CineEvalFindChannelNode(record, channel);
  if (!node) {
    node = (CineEvalNode *)StdAlloc(sizeof(CineEvalNode));
    node->record = record;
    node->channel = (uint32_t)channel;
    node->type = CineChannelEvalType(record->item, channel);
    CineChannelDef *def = Item_Chan(record->item, channel);
    node->kind = def ? def->kind : CINE_KIND_OTHER;
    /* In the node list first, so that a slot growth running meanwhile gives
    ** it an array; the array it gets here then replaces that one. */
    CkptArm1(0, DropNodeArm, node);
    AddToNodeList(block, node);
    XConAddItem(block->valueGroup, node);
    record->entries[channel].store(node, std::memory_order_release);
  }
  CkptEnd();
  return node;
}

/* The "eCha" enumeration: the time node and every base node of the scene. */
void Eval_ChanEnum(void *groupKey, XConItemFunc callback) {
  Cinema *scene = (Cinema *)groupKey;
  CineEvalBlock *block = CineEvalBlockOf(scene);
  if (!block || !block->valueGroup)
    return;
  callback(block->valueGroup, &block->timeNode);
  MTEnterCS(block->nodeLock);
  for (uint32_t i = 0; i < block->nodes.count; i++)
    if (block->nodes.elements[i])
      callback(block->valueGroup, block->nodes.elements[i]);
  MTLeaveCS(block->nodeLock);
}

/* Takes the node out of every list, its values out of every cache, and
** frees it (main thread, nothing evaluating); the stand-alone evaluators
** holding it let go of it first (itemGoes: the item's record goes). */
static void DestroyNode(CineEvalBlock *block, CineEvalNode *node, int32_t itemGoes) {
  Etor_NodeGoing(block, node, itemGoes);
  MTEnterCS(block->nodeLock);
  Eval_NodeListRemove(block, node);
  MTLeaveCS(block->nodeLock);
  OrdRemoveElt(&block->pendingOutputs, node);
  for (ENode *n = block->scene->actionData->actions.head; n->succ; n = n->succ)
    OrdRemoveElt(&((CineAction *)n)->dependents, node);
  XConRemoveItem(block->valueGroup, node);
  FreeNode(node);
}

/* Destroys the nodes of the item's channels from first on and drops those
** entries (first 0: the whole record goes).  The instances that read or
** write those channels go first (made again at the next validation). */
void Eval_DropEntriesFrom(CineEvalBlock *block, CineItem *item, int32_t first) {
  CineEvalItem *record = CineEvalItemRecord(block, item, 0);
  if (!record)
    return;
  if (first < 0)
    first = 0;
  Mod_ChannelsGoing(block, item, first, (int32_t)record->entryCount);
  for (uint32_t c = (uint32_t)first; c < record->entryCount; c++) {
    CineEvalNode *node = record->entries[c].load(std::memory_order_relaxed);
    record->entries[c].store(NULL, std::memory_order_relaxed);
    if (node)
      DestroyNode(block, node, 0);
  }
  /* Entries follow the item's channel count (grown or shrunk). */
  int32_t count = CineChannelCount(item);
  uint32_t want = count > 0 ? (uint32_t)count : 0;
  if (want != record->entryCount) {
    std::atomic<CineEvalNode *> *fresh = want ? (std::atomic<CineEvalNode *> *)StdAlloc(
                                                    sizeof(*fresh) * want)
                                              : NULL;
    uint32_t keep = want < record->entryCount ? want : record->entryCount;
    for (uint32_t c = 0; c < keep; c++)
      fresh[c].store(record->entries[c].load(std::memory_order_relaxed), std::memory_order_relaxed);
    if (record->entries)
      FreeHeap(record->entries, sizeof(*record->entries) * record->entryCount);
    record->entries = fresh;
    record->entryCount = want;
  }
}

/* Destroys the node of one channel (its entry empties), after the
** instances that read or write the channel. */
void Eval_DropChannel(CineEvalBlock *block, CineEvalItem *record, int32_t channel) {
  Mod_ChannelsGoing(block, record->item, channel, channel + 1);
  CineEvalNode *node = record->entries[channel].load(std::memory_order_relaxed);
  record->entries[channel].store(NULL, std::memory_order_relaxed);
  if (node)
    DestroyNode(block, node, 0);
}

void Eval_FreeItemRecord(CineEvalBlock *block, CineEvalItem *record) {
  for (uint32_t c = 0; c < record->entryCount; c++) {
    CineEvalNode *node = record->entries[c].load(std::memory_order_relaxed);
    if (node)
      DestroyNode(block, node, 1);
  }
  XtraSet(block->itemSlot, record->item, NULL);
  Remove(&record->node);
  OrdFree(&record->links);
  FreeRecordArm(record);
}

/* ---- Values -------------------------------------------------------------------------------- */

static inline CineEvalValue *SlotOf(CineEvalCache *cache, CineEvalNode *node) {
  return (CineEvalValue *)XtraFastGetDB(cache->values, node);
}

static inline uint32_t StateOf(const CineEvalValue *v) {
  return (v->flags.load(std::memory_order_relaxed) & EVV_STATE_MASK) >> EVV_STATE_SHIFT;
}

/* The value block of every cache's slot: frees the storage. */
void Eval_FreeValue(void *value, void *data) {
  (void)data;
  CineEvalValue *v = (CineEvalValue *)value;
  if (v->storage && v->storageType && v->storageType->free)
    v->storageType->free(v->storageType, v->storage);
  v->storage = NULL;
}

/* Sets the state; the node joins (animated, varying) or leaves (constant)
** the varying nodes of the cache's action. */
static void SetState(CineEvalCache *cache, CineEvalNode *node, CineEvalValue *v, uint32_t state) {
  uint8_t f = v->flags.load(std::memory_order_relaxed);
  v->flags.store((uint8_t)((f & ~EVV_STATE_MASK) | (state << EVV_STATE_SHIFT)),
                 std::memory_order_relaxed);
  CineAction *action = cache->action;
  if (!action || !node->record)
    return;
  CineEvalBlock *block = cache->block;
  MTEnterCS(block->lock);
  if (state == EVV_CONSTANT)
    OrdRemoveElt(&action->dependents, node);
  else if (OrdSearch(&action->dependents, node, ComparePointers) < 0)
    OrdInsert(&action->dependents, node, ComparePointers);
  MTLeaveCS(block->lock);
}

/*
** CineEvalValueInvalidate: clears the value's valid bit (and with full its
** state); while the block validates, the node joins the pending outputs.
** Nothing for a missing or invalid value.
*/
void CineEvalValueInvalidate(CineEvalCache *cache, CineEvalNode *node, CineEvalValue *value,
                             int32_t full) {
  if (!value || !(value->flags.load(std::memory_order_acquire) & EVV_VALID))
    return;
  if (full)
    value->flags.fetch_and((uint8_t) ~(EVV_VALID | EVV_STATE_MASK));
  else
    value->flags.fetch_and((uint8_t)~EVV_VALID);
  CineEvalBlock *block = cache->block;
  if (block->validating && OrdSearch(&block->pendingOutputs, node, ComparePointers) < 0)
    OrdInsert(&block->pendingOutputs, node, ComparePointers);
  Mod_InvalidateReaders(cache, node);
}

/* CineEvalNodeInvalidateAll: the node's value, fully, in every cache;
** then the channel trackers hear of it. */
void CineEvalNodeInvalidateAll(CineEvalBlock *block, CineEvalNode *node) {
  if (!node)
    return;
  MTEnterCS(block->lock);
  for (ENode *n = block->caches.head; n->succ; n = n->succ) {
    CineEvalCache *cache = (CineEvalCache *)n;
    CineEvalValueInvalidate(cache, node, SlotOf(cache, node), 1);
  }
  MTLeaveCS(block->lock);
  Track_ReportAll(block, node);
}

/*
** CineEvalChannelInvalidate: the item's channel (every channel for a
** negative one) fully in the cache, then the same for every item reading
** the item as its source, the channel matched for each of them.
*/
void CineEvalChannelInvalidate(CineEvalCache *cache, CineItem *item, int32_t channel) {
  CineEvalItem *record = CineEvalItemRecord(cache->block, item, 0);
  if (record) {
    if (channel < 0) {
      for (uint32_t c = 0; c < record->entryCount; c++) {
        CineEvalNode *node = record->entries[c].load(std::memory_order_acquire);
        if (node)
          CineEvalValueInvalidate(cache, node, SlotOf(cache, node), 1);
      }
    } else if ((uint32_t)channel < record->entryCount) {
      CineEvalNode *node = record->entries[channel].load(std::memory_order_acquire);
      if (node)
        CineEvalValueInvalidate(cache, node, SlotOf(cache, node), 1);
    }
  }
  int32_t users = CineItemInstanceCount(item);
  for (int32_t u = 0; u < users; u++) {
    CineItem *user = CineItemInstanceByIndex(item, u);
    int32_t c2 = channel < 0 ? -1 : CineItemMatchChannelIndex(item, channel, user);
    if (channel < 0 || c2 >= 0)
      CineEvalChannelInvalidate(cache, user, c2);
  }
}

/* Every value of the cache, fully. */
static void InvalidateCache(CineEvalCache *cache) {
  CineEvalBlock *block = cache->block;
  CineEvalValueInvalidate(cache, &block->timeNode, SlotOf(cache, &block->timeNode), 1);
  MTEnterCS(block->nodeLock);
  for (uint32_t i = 0; i < block->nodes.count; i++) {
    CineEvalNode *node = (CineEvalNode *)block->nodes.elements[i];
    if (node)
      CineEvalValueInvalidate(cache, node, SlotOf(cache, node), 1);
  }
  MTLeaveCS(block->nodeLock);
}

/* The cache's listener on its action's port: every event naming a channel
** whose time range holds the cache's time. */
static void CacheActionListener(void *key, void *clientData, uint32_t event, uint64_t data) {
  (void)clientData;
  (void)event;
  CineEvalCache *cache = (CineEvalCache *)key;
  const CineActionEvent *ev = (const CineActionEvent *)(uintptr_t)data;
  if (!ev || !ev->item)
    return;
  EVAL_CHECK_EDIT(cache->block, "action event");
  if (cache->timeSet && (cache->time < ev->first || cache->time > ev->last))
    return;
  CineEvalChannelInvalidate(cache, ev->item, ev->channel);
}

/* CineEvalCacheSetAction: the listener moves to the action; unless clean,
** every value is invalidated and the cache marked clean. */
void CineEvalCacheSetAction(CineEvalCache *cache, CineAction *action) {
  if (cache->action == action && !cache->actionGone)
    return;
  if (cache->action && cache->action->port && !cache->actionGone)
    PortDetach(cache->action->port, cache);
  cache->actionGone = 0;
  cache->action = action;
  if (action && action->port)
    PortAttach(action->port, cache, CacheActionListener);
  if (!cache->clean) {
    InvalidateCache(cache);
    cache->clean = 1;
  }
}

static void InvalidateBaked(void *data, CineItem *item, uint32_t channel) {
  CineEvalCache *cache = (CineEvalCache *)data;
  CineEvalItem *record = CineEvalItemRecord(cache->block, item, 0);
  CineEvalNode *node = CineEvalFindChannelNode(record, (int32_t)channel);
  if (node)
    CineEvalValueInvalidate(cache, node, SlotOf(cache, node), 0);
}

/*
** CineEvalCacheSetTime: when the time differs (or none is set yet), stores
** it and re-reads the action's animated values valid in the cache: a value
** that did not change stays valid, one that did is stored again (float and
** integer channels; others are invalidated).  Baked channels, the scene's
** and its references', are invalidated and the time node takes the time.
*/
void CineEvalCacheSetTime(CineEvalCache *cache, double time) {
  CineEvalBlock *block = cache->block;
  CineEvalValue *tv = SlotOf(cache, &block->timeNode);
  if (cache->timeSet && time == cache->time && tv)
    return;
  cache->time = time;
  cache->timeSet = 1;
  CineEvalValueInvalidate(cache, &block->timeNode, tv, 0);
  CineAction *action = cache->action;
  if (action) {
    for (uint32_t i = 0; i < action->dependents.count; i++) {
      CineEvalNode *node = (CineEvalNode *)action->dependents.elements[i];
      if (node->writer || !node->record)
        continue;
      CineEvalValue *v = SlotOf(cache, node);
      if (!v || !(v->flags.load(std::memory_order_acquire) & EVV_VALID))
        continue;
      CineItem *item = node->record->item;
      int32_t c = (int32_t)node->channel;
      uint32_t state = StateOf(v);
      if (state == 0) {
        CineAction *holder = NULL;
        state = ActValue_FindInherited(action, item, c, 0x7E, &holder) ? EVV_ANIMATED
                                                                        : EVV_CONSTANT;
        uint8_t f = v->flags.load(std::memory_order_relaxed);
        v->flags.store((uint8_t)((f & ~EVV_STATE_MASK) | (state << EVV_STATE_SHIFT)));
        if (state == EVV_CONSTANT) {
          OrdRemoveElt(&action->dependents, node);
          i--;
          continue;
        }
      }
      if (state != EVV_ANIMATED)
        continue;
      CineChannelDef *def = Item_Chan(item, c);
      if (def && def->fn[1]) {
        CineEvalValueInvalidate(cache, node, v, 0);
        continue;
      }
      block->rereads.fetch_add(1, std::memory_order_relaxed);
      if (node->kind == CINE_KIND_FLOAT) {
        double nv = CineActionValue(action, item, c, time);
        if (DCompare(nv, v->d) == 0)
          continue;
        CineEvalValueInvalidate(cache, node, v, 0);
        v->d = nv;
      } else if (node->kind == CINE_KIND_INT) {
        int32_t nv = CineActionValueInt(action, item, c, time);
        if (nv == v->i)
          continue;
        CineEvalValueInvalidate(cache, node, v, 0);
        v->i = nv;
      } else {
        CineEvalValueInvalidate(cache, node, v, 0);
        continue;
      }
      v->flags.fetch_or(EVV_VALID, std::memory_order_release);
      /* Readers are told unless a cache is being bound (block lock held:
      ** instance locks come first). */
      for (uint32_t r = 0; !tBinding && r < node->readers.count; r++)
        CineEvalInputRecomputed(cache, (CineModInst *)node->readers.elements[r], node, 0);
    }
  }
  Eval_VisitBakes(block->scene, InvalidateBaked, cache);
  /* Simulating instances step with the time. */
  for (ENode *n = block->instances.head; n && n->succ; n = n->succ) {
    CineModInst *inst = (CineModInst *)n;
    if (inst->sim)
      CineEvalSimStepChannel(cache, inst, NULL, 0);
  }
  tv = (CineEvalValue *)XtraGetAlloc(cache->values, &block->timeNode);
  tv->d = time;
  tv->flags.store((uint8_t)(EVV_VALID | (EVV_VARYING << EVV_STATE_SHIFT)),
                  std::memory_order_release);
}

/* ---- Computing values ---------------------------------------------------------------------- */

/* The two callback words of a channel definition: a value allocator and
** a value evaluator that computes the channel from its item. */
typedef void *(*ChanValueAlloc)(CineItem *item, int32_t channel);
typedef int32_t (*ChanValueEval)(CineItem *item, int32_t channel, void *value, CineAction *action);

/* Allocates the value's storage once: by the channel definition's value
** allocator when it has one, else (gradient and object channels) by the
** value type. */
static void EnsureStorage(CineEvalValue *v, CineEvalNode *node) {
  if (v->storage)
    return;
  CineChannelDef *def = Item_Chan(node->record->item, (int32_t)node->channel);
  if (def && def->fn[0]) {
    ExoType *own = node->type ? node->type
                              : CineChannelStorageType(node->record->item, (int32_t)node->channel);
    v->storage = ((ChanValueAlloc)def->fn[0])(node->record->item, (int32_t)node->channel);
    v->storageType = own;
    v->typeCode = own ? (uint16_t)own->code : 0;
    return;
  }
  ExoType *type = NULL;
  if (node->kind == CINE_KIND_GRADIENT)
    type = ExoTypeLookup(0, "gradstack");
  else if (node->kind == CINE_KIND_OBJECT)
    type = CineChannelStorageType(node->record->item, (int32_t)node->channel);
  if (!type || !type->alloc)
    return;
  v->storage = type->alloc(type);
  v->storageType = type;
  v->typeCode = (uint16_t)type->code;
}

/* Eval_EnsureStorage: the value's object storage, made once (modifier
** outputs of object channels get theirs here before their writer runs). */
void Eval_EnsureStorage(CineEvalValue *v, CineEvalNode *node) { EnsureStorage(v, node); }

/* Fills the value from the action (under the node's stripe lock). */
static void FillDefault(CineEvalCache *cache, CineEvalNode *node, CineEvalValue *v) {
  CineItem *item = node->record->item;
  int32_t c = (int32_t)node->channel;
  CineAction *action = cache->action;
  double t = cache->time;
  switch (node->kind) {
  case CINE_KIND_INT:
    v->i = CineActionValueInt(action, item, c, t);
    break;
  case CINE_KIND_FLOAT:
    v->d = CineActionValue(action, item, c, t);
    break;
  case CINE_KIND_GRADIENT: {
    EnsureStorage(v, node);
    if (!v->storage)
      break;
    v->storageType->method(v->storageType, v->storage, EXO_M_CLEAR, NULL);
    GradStack *stack = (GradStack *)v->storageType->info(v->storageType, v->storage, EXO_I_RAWPTR,
                                                         NULL);
    Grad *grad = NULL;
    for (CineAction *a = action; a && !grad; a = NULL)
      grad = CineActionGradient(a, item, c);
    if (!grad && action) {
      CineAction *holder = NULL;
      ActValue *found = ActValue_StackFind(action, item, c, 0x04, &holder);
      if (found && (ActValue_Flags(found) & ACTV_GRAD))
        grad = found->v.grad;
    }
    if (grad)
      GradStackAddEnvelope(stack, grad, GradGetEnvelope(grad, t), 0.0);
    else
      GradStackAddLinear(stack, NULL, 0.0, CineChannelGetDefault(item, c));
    break;
  }
  case CINE_KIND_OBJECT: {
    EnsureStorage(v, node);
    if (!v->storage)
      break;
    /* A stored value (or the channel's default value) is a value of the
    ** channel's storage type, copied as one (set from its plain value where
    ** the type does not copy); it can only fill a value of that same type.
    ** A channel evaluated as another type (an image stack stored as an
    ** image) starts empty and is left to the modifiers that write it. */
    ExoType *stored = CineChannelStorageType(item, c);
    ExoType *type = v->storageType;
    void *raw = stored == type ? CineActionValueCust(action, item, c) : NULL;
    CineChannelDef *def = Item_Chan(item, c);
    if (!raw && stored == type && def && def->defaultValue && def->second == stored)
      raw = def->defaultValue;
    if (!raw)
      type->method(type, v->storage, EXO_M_CLEAR, NULL);
    else if (type->method(type, v->storage, EXO_M_COPY, raw) != 1)
      type->method(type, v->storage, EXO_M_SET, type->info(type, raw, EXO_I_RAWPTR, NULL));
    break;
  }
  default:
    break;
  }
}

/*
** Computes the node's value in the cache under its stripe lock: its
** state (animated when a bake or an animated stored value exists, else
** constant), then the value.  The slot is published valid with release.
*/
static CineEvalValue *ComputeDefault(CineEvalCache *cache, CineEvalNode *node, int32_t baked) {
  CineEvalBlock *block = cache->block;
  CineEvalValue *volatile out = NULL;
  volatile int32_t computed = 0;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  EnterArmed(StripeOf(block, node));
  CineEvalValue *v = (CineEvalValue *)XtraGetAlloc(cache->values, node);
  out = v;
  if (!(v->flags.load(std::memory_order_acquire) & EVV_VALID)) {
    block->resolves.fetch_add(1, std::memory_order_relaxed);
    CineItem *item = node->record->item;
    int32_t c = (int32_t)node->channel;
    CineChannelDef *def = Item_Chan(item, c);
    if (def && def->fn[0]) {
      /* The definition computes the value from the item: constant in time
      ** (animated when a bake exists, so that time steps read it again).
      ** The evaluator runs under the stripe lock, so that the storage the
      ** readers hold is written by one thread at a time. */
      EnsureStorage(v, node);
      if (def->fn[1] && v->storage) {
        if (v->storageType && v->storageType->method)
          v->storageType->method(v->storageType, v->storage, EXO_M_CLEAR, NULL);
        ((ChanValueEval)def->fn[1])(item, c, v->storage, cache->action);
        void *raw = v->storageType && v->storageType->info
                        ? v->storageType->info(v->storageType, v->storage, EXO_I_RAWPTR, NULL)
                        : NULL;
        if (raw && node->kind == CINE_KIND_FLOAT)
          v->d = *(const double *)raw;
        else if (raw && node->kind == CINE_KIND_INT)
          v->i = *(const int32_t *)raw;
      }
      SetState(cache, node, v, baked ? EVV_ANIMATED : EVV_CONSTANT);
    } else {
      uint32_t state = StateOf(v);
      if (baked)
        state = EVV_ANIMATED;
      if (state == 0)
        state = CineActionSearchAnimated(cache->action, item, c) ? EVV_ANIMATED : EVV_CONSTANT;
      SetState(cache, node, v, state);
      FillDefault(cache, node, v);
    }
    v->flags.fetch_or(EVV_VALID, std::memory_order_release);
    computed = 1;
  }
  CkptEnd();
  /* Readers are told outside the stripe lock: they take instance locks. */
  if (computed)
    Mod_NotifyReaders(cache, node, 0);
  return (CineEvalValue *)out;
}

static void FreeStorageArm(void *value) { Eval_FreeValue(value, NULL); }

/*
** A bake read through the conversion hook: the channel's own value is
** computed into a private value and the hook interpolates the samples into
** it, outside the stripe lock (the hook is outside code); the value is then
** stored under the lock unless another thread stored it first.  0 when the
** samples do not cover the time.  Raises 0x80000002.
*/
static CineEvalValue *ReadConvertedBake(CineEvalCache *cache, CineEvalNode *node,
                                        CineBakeRecord *bake) {
  void *a = NULL, *b = NULL;
  double f = 0.0;
  if (!bake->conversion->interpolate || !Eval_BakeSpan(bake, cache->time, &a, &b, &f))
    return NULL;
  CineEvalBlock *block = cache->block;
  CineEvalValue own;
  own.storage = NULL;
  own.storageType = NULL;
  own.d = 0.0;
  own.i = 0;
  own.typeCode = 0;
  own.flags.store(0, std::memory_order_relaxed);
  CineEvalValue *volatile out = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CkptArm1(1, FreeStorageArm, &own);
  FillDefault(cache, node, &own);
  /* A channel whose definition computes its value from the item (a mesh item's stack over its
     stored mesh) starts from that value, as an unbaked read does: the samples move its points. */
  CineChannelDef *def = Item_Chan(node->record->item, (int32_t)node->channel);
  if (def && def->fn[0] && def->fn[1] && own.storage) {
    if (own.storageType && own.storageType->method)
      own.storageType->method(own.storageType, own.storage, EXO_M_CLEAR, NULL);
    ((ChanValueEval)def->fn[1])(node->record->item, (int32_t)node->channel, own.storage, cache->action);
  }
  bake->conversion->interpolate(Eval_ValuePointer(node, &own), a, b, f);
  EnterArmed(StripeOf(block, node));
  CineEvalValue *v = (CineEvalValue *)XtraGetAlloc(cache->values, node);
  out = v;
  if (!(v->flags.load(std::memory_order_acquire) & EVV_VALID)) {
    block->resolves.fetch_add(1, std::memory_order_relaxed);
    v->d = own.d;
    v->i = own.i;
    if (own.storage) {
      if (!v->storage) {
        v->storage = own.storage;
        v->storageType = own.storageType;
        v->typeCode = own.typeCode;
        own.storage = NULL;
      } else {
        v->storageType->method(v->storageType, v->storage, EXO_M_COPY, own.storage);
      }
    }
    SetState(cache, node, v, EVV_ANIMATED);
    v->flags.fetch_or(EVV_VALID, std::memory_order_release);
  }
  CkptEnd();
  return (CineEvalValue *)out;
}

/*
** CineEvalComputeNode: the node's valid value in the cache: a baked sample
** when the channel's bake covers the time (through the conversion hook
** when the bake has one), else its value computed.  Raises 0x80000002.
*/
CineEvalValue *CineEvalComputeNode(CineEvalCache *cache, CineEvalNode *node) {
  CineEvalValue *v = SlotOf(cache, node);
  if (v && (v->flags.load(std::memory_order_acquire) & EVV_VALID))
    return v;
  CineEvalBlock *block = cache->block;
  if (!node->record)
    return v;
  CineBakeRecord *bake = Eval_FindBakeRef(node->record->item, node->channel);
  /* A written version is read from the bake too (before its writer runs),
  ** unless the bake is being filled or its samples miss the time. */
  if (node->writer && (!bake || bake->source))
    return CineModComputeOutput(cache, node);
  if (bake && !bake->source && bake->conversion) {
    CineEvalValue *read = ReadConvertedBake(cache, node, bake);
    if (read)
      return read;
  } else if (bake && !bake->source) {
    volatile int32_t read = 0;
    if (CKPT_BEGIN()) {
      CkptPropagate();
      return NULL;
    }
    EnterArmed(StripeOf(block, node));
    v = (CineEvalValue *)XtraGetAlloc(cache->values, node);
    if (v->flags.load(std::memory_order_acquire) & EVV_VALID)
      read = 1;
    else if (Eval_ReadBake(cache, node, bake, v)) {
      block->resolves.fetch_add(1, std::memory_order_relaxed);
      if (StateOf(v) == 0)
        SetState(cache, node, v, EVV_ANIMATED);
      v->flags.fetch_or(EVV_VALID, std::memory_order_release);
      read = 1;
    }
    CkptEnd();
    if (read)
      return v;
  }
  if (node->writer)
    return CineModComputeOutput(cache, node);
  return ComputeDefault(cache, node, bake != NULL);
}

/*
** CineEvalCacheChannelValue: the channel's node with its value valid in
** the cache; null for a channel outside the item's channels.  An item of
** another scene raises as CineItemVerifyContext; 0x80000002.
*/
CineEvalNode *CineEvalCacheChannelValue(CineEvalCache *cache, CineItem *item, int32_t channel) {
  CineItemVerifyContext(item, cache->block->scene);
  if (channel < 0 || channel >= CineChannelCount(item))
    return NULL;
  CineEvalItem *record = CineEvalItemRecord(cache->block, item, 1);
  CineEvalNode *node = CineEvalItemChannelNode(record, channel);
  if (!node)
    return NULL;
  while (node->next)
    node = node->next;
  CineEvalComputeNode(cache, node);
  return node;
}

/* ---- Action queries ------------------------------------------------------------------------ */

/* CineActionSearchAnimated: 1 when an animated value is stored for the
** channel through the action's chain (layers, the stack, the reference
** item's scene, the source item), else 0; 0 for a null action. */
int32_t CineActionSearchAnimated(CineAction *action, CineItem *item, int32_t channel) {
  if (!action || !item)
    return 0;
  CineAction *holder = NULL;
  return ActValue_FindInherited(action, item, channel, 0x7E, &holder) ? 1 : 0;
}

/* ---- Caches and the pool ------------------------------------------------------------------- */

static void CacheDestroyArm(void *cachep) { Eval_DestroyCache((CineEvalCache *)cachep); }

/* Eval_EnsureGroups: the scene's groups of "eCha" (with the time node)
** and "MOD2", made on first use; raises 0x80000002. */
void Eval_EnsureGroups(CineEvalBlock *block) {
  if ((!block->valueGroup && gEval.chanCon) || (!block->modGroup && gEval.modCon)) {
    MTEnterCS(block->lock);
    if (!block->valueGroup && gEval.chanCon) {
      block->valueGroup = XConAddGroup(gEval.chanCon, block->scene);
      XConAddItem(block->valueGroup, &block->timeNode);
    }
    if (!block->modGroup && gEval.modCon)
      block->modGroup = XConAddGroup(gEval.modCon, block->scene);
    MTLeaveCS(block->lock);
  }
}

/* A new cache of the kind, in the block's list; raises 0x80000002. */
static CineEvalCache *CreateCache(CineEvalBlock *block, uint32_t kind) {
  Eval_EnsureGroups(block);
  CineEvalCache *cache = (CineEvalCache *)StdAlloc(sizeof(CineEvalCache));
  cache->block = block;
  cache->special = kind != 0;
  cache->kind = (int32_t)kind;
  cache->clean = 1;
  CkptArm1(0, CacheDestroyArm, cache);
  cache->values = XtraAlloc((int32_t)0x65436861, block->scene, (int32_t)sizeof(CineEvalValue),
                            Eval_FreeValue, NULL);
  XtraThreadSafety(cache->values);
  if (block->modGroup) {
    cache->modData = XtraAlloc((int32_t)0x4D4F4432, block->scene, 0, NULL, NULL);
    XtraThreadSafety(cache->modData);
  }
  MTEnterCS(block->lock);
  AddTail(&block->caches, &cache->node);
  MTLeaveCS(block->lock);
  return cache;
}

/* Detaches, unlinks and frees the cache with its values. */
void Eval_DestroyCache(CineEvalCache *cache) {
  CineEvalBlock *block = cache->block;
  Mod_ReleaseCache(cache);
  if (cache->action && cache->action->port && !cache->actionGone)
    PortDetach(cache->action->port, cache);
  cache->action = NULL;
  if (cache->node.succ) {
    MTEnterCS(block->lock);
    Remove(&cache->node);
    MTLeaveCS(block->lock);
  }
  if (cache->values)
    XtraFree(cache->values);
  if (cache->modData)
    XtraFree(cache->modData);
  Eval_ForgetCacheObject(cache);
  FreeHeap(cache, sizeof(CineEvalCache));
}

static void GiveBack(CineEval *context) {
  CineEvalCache *cache = context->cache;
  if (!cache)
    return;
  if (!cache->special) {
    /* Under the lock: the pool's trim looks at every context's cache. */
    MTEnterCS(context->block->lock);
    cache->users--;
    cache->age = 0;
    context->cache = NULL;
    int32_t gone = cache->actionGone && cache->users == 0;
    MTLeaveCS(context->block->lock);
    if (gone)
      Eval_DestroyCache(cache);
  }
}

void Eval_ForgetAction(CineEvalBlock *block, CineAction *action) {
  if (!block || !action)
    return;
  ENode *n = block->caches.head;
  while (n->succ) {
    CineEvalCache *c = (CineEvalCache *)n;
    n = n->succ;
    if (c->action != action || c->actionGone)
      continue;
    if (action->port)
      PortDetach(action->port, c);
    c->actionGone = 1;
    if (!c->special && c->users == 0)
      Eval_DestroyCache(c);
  }
}

/* The pool's choice for an ordinary context (under the block lock). */
static CineEvalCache *PickCache(CineEvalBlock *block, CineEval *context) {
  for (ENode *n = block->caches.head; n->succ; n = n->succ) {
    CineEvalCache *c = (CineEvalCache *)n;
    if (!c->special && !c->actionGone && c->action == context->action && c->timeSet &&
        c->time == context->time)
      return c;
  }
  CineEvalCache *best = NULL;
  double bestDistance = 0.0;
  for (ENode *n = block->caches.head; n->succ; n = n->succ) {
    CineEvalCache *c = (CineEvalCache *)n;
    if (c->special || c->actionGone || c->users != 0 || c->action != context->action)
      continue;
    double d = c->timeSet ? fabs(c->time - context->time) : HUGE_VAL;
    if (!best || d < bestDistance) {
      best = c;
      bestDistance = d;
    }
  }
  if (best)
    return best;
  int32_t bestCount = 0;
  for (ENode *n = block->caches.head; n->succ; n = n->succ) {
    CineEvalCache *c = (CineEvalCache *)n;
    if (c->special || c->users != 0)
      continue;
    int32_t count = 0;
    for (ENode *m = block->contexts.head; m->succ; m = m->succ) {
      CineEval *e = (CineEval *)m;
      if (!e->cache && e->action == c->action)
        count++;
    }
    if (!best || count < bestCount) {
      best = c;
      bestCount = count;
    }
  }
  return best;
}

/* Destroys at most one unused ordinary cache aged past 5 when more than
** two unused ones exist and every context has a cache (block lock held). */
static CineEvalCache *TrimCandidate(CineEvalBlock *block) {
  for (ENode *m = block->contexts.head; m->succ; m = m->succ)
    if (!((CineEval *)m)->cache)
      return NULL;
  CineEvalCache *candidate = NULL;
  int32_t unused = 0;
  for (ENode *n = block->caches.head; n->succ; n = n->succ) {
    CineEvalCache *c = (CineEvalCache *)n;
    if (c->special || c->users != 0)
      continue;
    unused++;
    if (++c->age > 5 && !candidate)
      candidate = c;
  }
  return candidate && unused > 2 ? candidate : NULL;
}

static void EndBindingArm(void *) { tBinding--; }

/*
** Binds a cache to the context: it keeps one it has; a special context
** gets a private one; an ordinary context takes the pool's choice (exact
** action and time, the nearest unused one of its action, the unused one
** fewest unbound contexts want, else a new one).  Binding runs under the
** block lock.  A context without an action prints the failed-check line
** and raises 0x80000003; 0x80000002.
*/
static void BindCache(CineEval *context) {
  if (context->cache)
    return;
  if (!context->action)
    EVAL_FAILED((KxResult)0x80000003u);
  CineEvalBlock *block = context->block;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  if (context->kind != 0) {
    CineEvalCache *cache = CreateCache(block, context->kind);
    EnterArmed(block->lock);
    CineEvalCacheSetAction(cache, context->action);
    CineEvalCacheSetTime(cache, context->time);
    context->cache = cache;
    CkptEnd();
    return;
  }
  EnterArmed(block->lock);
  tBinding++;
  CkptArm1(1, EndBindingArm, NULL);
  CineEvalCache *cache = PickCache(block, context);
  if (!cache)
    cache = CreateCache(block, 0);
  CineEvalCacheSetAction(cache, context->action);
  CineEvalCacheSetTime(cache, context->time);
  context->cache = cache;
  cache->users++;
  cache->clean = 0;
  CineEvalCache *old = TrimCandidate(block);
  if (old)
    Eval_DestroyCache(old);
  CkptEnd();
}

/* ---- Contexts ------------------------------------------------------------------------------ */

static void ContextFreeArm(void *p) { FreeHeap(p, sizeof(CineEval)); }

/* CineEvalCreateSpecial: a context of the kind (1 is taken as 0) in the
** block's list; raises 0x80000002 (nothing kept). */
CineEval *CineEvalCreateSpecial(Cinema *scene, int32_t kind) {
  CineEvalBlock *block = CineEvalBlockOf(scene);
  if (!block)
    return NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CineEval *context = (CineEval *)StdAlloc(sizeof(CineEval));
  CkptArm1(0, ContextFreeArm, context);
  context->block = block;
  context->kind = kind == 1 ? 0u : (uint32_t)kind;
  MTEnterCS(block->lock);
  if (!block->sourceGraph) {
    CinemaGraph *graph = CinemaGraphLookup(scene, "source");
    block->sourceGraph = graph ? CinemaGraphHyGraph(graph) : NULL;
  }
  AddTail(&block->contexts, &context->node);
  MTLeaveCS(block->lock);
  CkptEnd();
  return context;
}

/* CineEvalCreate: an ordinary context with no action, time 0, no cache. */
CineEval *CineEvalCreate(Cinema *scene) { return CineEvalCreateSpecial(scene, 0); }

Cinema *CineEvalContext(CineEval *context) { return context ? context->block->scene : NULL; }
CineAction *CineEvalAction(CineEval *context) { return context ? context->action : NULL; }
double CineEvalTime(CineEval *context) { return context ? context->time : 0.0; }
void CineEvalSetIncremental(CineEval *context, int32_t flag) {
  (void)context;
  (void)flag;
}

/* CineEvalSetAction: an action of another scene raises 0x80000003 (the
** context unchanged); an ordinary context gives its cache back, a special
** one switches its cache. */
void CineEvalSetAction(CineEval *context, CineAction *action) {
  if (!context || action == context->action)
    return;
  if (action && (!action->data || action->data->scene != context->block->scene))
    CkptRecover((KxResult)0x80000003u);
  context->action = action;
  if (context->kind == 0)
    GiveBack(context);
  else if (context->cache)
    CineEvalCacheSetAction(context->cache, action);
}

/* CineEvalSetTime: an ordinary context gives its cache back, a special
** one moves its cache to the time. */
void CineEvalSetTime(CineEval *context, double time) {
  if (!context || time == context->time)
    return;
  context->time = time;
  if (context->kind == 0)
    GiveBack(context);
  else if (context->cache)
    CineEvalCacheSetTime(context->cache, time);
}

/*
** CineEvalDestroy: unlinks the context under the block lock, clears it in
** every export record naming it (an owning record's object no longer owns
** it), gives its cache back or destroys its private one, frees it.
*/
void CineEvalDestroy(CineEval *context) {
  if (!context)
    return;
  CineEvalBlock *block = context->block;
  MTEnterCS(block->lock);
  Remove(&context->node);
  for (uint32_t i = 0; i < block->exports.count; i++) {
    CineEvalExport *rec = (CineEvalExport *)block->exports.elements[i];
    if (rec->context == context) {
      rec->context = NULL;
      rec->flag = 0;
    }
  }
  MTLeaveCS(block->lock);
  if (context->cache) {
    if (context->kind == 0)
      GiveBack(context);
    else
      Eval_DestroyCache(context->cache);
  }
  OrdFree(&context->simMods);
  OrdFree(&context->bakes);
  FreeHeap(context, sizeof(CineEval));
}

/*
** CinemaEvaluate: validates the scene's channel tracker and, when needed,
** the block's modifiers (raising 0x80000000 while the scene is in flux),
** then binds a cache to the context.  0, or the failure code (0x80000003
** without an action).
*/
KxResult CinemaEvaluate(CineEval *context) {
  if (!context)
    return (KxResult)0x80000003u;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  CinemaValidateEvalTracker(context->block->scene);
  CineEvalValidateModifiers(context->block);
  BindCache(context);
  CkptEnd();
  return 0;
}

/* ---- Reads --------------------------------------------------------------------------------- */

static inline CineEvalValue *FastValue(CineEval *context, CineItem *item, int32_t channel) {
  CineEvalCache *cache = context->cache;
  CineEvalBlock *block = context->block;
  if (!cache || !item || channel < 0)
    return NULL;
  Xtra *slot = __atomic_load_n(&block->itemSlot, __ATOMIC_ACQUIRE);
  CineEvalItem *record = slot ? (CineEvalItem *)XtraFastGetDB(slot, item) : NULL;
  if (!record || (uint32_t)channel >= record->entryCount)
    return NULL;
  CineEvalNode *node = record->entries[channel].load(std::memory_order_acquire);
  if (!node)
    return NULL;
  while (node->next)
    node = node->next;
  CineEvalValue *v = SlotOf(cache, node);
  if (v && (v->flags.load(std::memory_order_acquire) & EVV_VALID))
    return v;
  return NULL;
}

/* Eval_SlowMark: while the slow-evaluation flag is set, a value about to
** be computed through a cache is marked in the assertion text. */
void Eval_SlowMark(void) {
  if (gSlowEval.load(std::memory_order_relaxed)) {
    AssertFailDraw("SLOW:", "Eval_Result");
  }
}

/* The value computed in a frame; null after a failure or for a channel
** outside the item's channels (nothing allocated then). */
static CineEvalValue *SlowValue(CineEval *context, CineItem *item, int32_t channel) {
  CineEvalValue *volatile out = NULL;
  if (CKPT_BEGIN())
    return NULL;
  EVAL_COMPUTE_BEGIN(context->block);
  if (!context->cache)
    BindCache(context);
  CineEvalNode *node = CineEvalCacheChannelValue(context->cache, item, channel);
  if (node)
    out = SlotOf(context->cache, node);
  CkptEnd();
  return (CineEvalValue *)out;
}

static CineEvalValue *ReadValue(CineEval *context, CineItem *item, int32_t channel) {
  if (!context)
    return NULL;
  Eval_SlowMark();
  if (item && CineItemContext(item) == context->block->scene) {
    CineEvalValue *v = FastValue(context, item, channel);
    if (v)
      return v;
  }
  return SlowValue(context, item, channel);
}

/* CineEvalChannel: the channel's value in the context (cached while
** valid); 0.0 when it cannot be resolved (another scene's item, a channel
** out of range, a failure). */
double CineEvalChannel(CineEval *context, CineItem *item, int32_t channel) {
  CineEvalValue *v = ReadValue(context, item, channel);
  if (!v)
    return 0.0;
  CineEvalNode *node = CineEvalFindChannelNode(CineEvalItemRecord(context->block, item, 0), channel);
  if (node && node->kind == CINE_KIND_INT)
    return (double)v->i;
  return v->d;
}

int32_t CineEvalChannelInt(CineEval *context, CineItem *item, int32_t channel) {
  CineEvalValue *v = ReadValue(context, item, channel);
  if (!v)
    return 0;
  CineEvalNode *node = CineEvalFindChannelNode(CineEvalItemRecord(context->block, item, 0), channel);
  if (node && node->kind == CINE_KIND_FLOAT)
    return (int32_t)v->d;
  return v->i;
}

/* CineEvalChannelVal: the raw object of a gradient or object channel's
** value (a GradStack for gradients); null when there is none. */
void *CineEvalChannelVal(CineEval *context, CineItem *item, int32_t channel) {
  CineEvalValue *v = ReadValue(context, item, channel);
  if (!v || !v->storage || !v->storageType || !v->storageType->info)
    return NULL;
  return v->storageType->info(v->storageType, v->storage, EXO_I_RAWPTR, NULL);
}

/* CineEvalIsAnimated: 1 when the channel's resolved value is not constant. */
int32_t CineEvalIsAnimated(CineEval *context, CineItem *item, int32_t channel) {
  CineEvalValue *v = ReadValue(context, item, channel);
  return v && StateOf(v) != EVV_CONSTANT ? 1 : 0;
}

int32_t PerformanceKillerCineEvalChannel(int32_t flag) { return gSlowEval.exchange(flag); }

/* Eval_ContextCache: the context's cache, bound when missing (raises as
** binding does).  Eval_ContextValue: the channel's value slot in the
** context with its node written out, as the reads resolve it; null when it
** cannot be resolved. */
CineEvalCache *Eval_ContextCache(CineEval *context) {
  BindCache(context);
  return context->cache;
}

CineEvalValue *Eval_ContextValue(CineEval *context, CineItem *item, int32_t channel,
                                 CineEvalNode **node) {
  CineEvalValue *v = ReadValue(context, item, channel);
  *node = v ? CineEvalFindChannelNode(CineEvalItemRecord(context->block, item, 0), channel) : NULL;
  return *node ? v : NULL;
}

/*
** Eval_WriteValue: a value set from outside into the channel's own node in
** the cache: under the node's stripe lock the slot is made, invalidated
** with everything computed from it (its state kept), set by the channel's
** kind (integer, float, or the storage set from raw for object channels;
** nothing for CINE_KIND_OTHER), made constant and valid; then, outside
** the lock, its readers that keep data in the cache are told (slot 9 with
** change flag 0).  Returns the slot with its node written out.  Raises
** 0x80000002.
*/
CineEvalValue *Eval_WriteValue(CineEvalCache *cache, CineItem *item, int32_t channel,
                               int32_t kind, const void *raw, double d, int32_t i,
                               CineEvalNode **node) {
  CineEvalBlock *block = cache->block;
  CineEvalValue *volatile out = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CineEvalItem *record = CineEvalItemRecord(block, item, 1);
  CineEvalNode *n = CineEvalItemChannelNode(record, channel);
  if (!n)
    CkptRecover((KxResult)0x80000017u);
  *node = n;
  EnterArmed(StripeOf(block, n));
  CineEvalValue *v = (CineEvalValue *)XtraGetAlloc(cache->values, n);
  CineEvalValueInvalidate(cache, n, v, 0);
  if (kind == CINE_KIND_INT)
    v->i = i;
  else if (kind == CINE_KIND_FLOAT)
    v->d = d;
  else if (kind == CINE_KIND_OBJECT || kind == CINE_KIND_GRADIENT) {
    EnsureStorage(v, n);
    if (!v->storage || !v->storageType->method)
      CkptRecover((KxResult)0x80000003u);
    if (raw)
      v->storageType->method(v->storageType, v->storage, EXO_M_SET, (void *)raw);
  }
  SetState(cache, n, v, EVV_CONSTANT);
  v->flags.fetch_or(EVV_VALID, std::memory_order_release);
  out = v;
  CkptEnd();
  /* Readers are told outside the stripe lock: they take instance locks. */
  Mod_NotifyReaders(cache, n, 0);
  return (CineEvalValue *)out;
}

void CineEvalRefireNotify(int32_t flag) { gRefire = flag; }

/* ---- Export objects ------------------------------------------------------------------------ */

/* CineEvalToExport: a new "cineeval" object over a record {context, flag}
** entered in the block's registry; one reference for the caller. */
XObject CineEvalToExport(CineEval *context, int32_t flag) {
  if (!context)
    return NULL;
  CineEvalExport packet = {context, flag, context->block};
  XObject object = XObjectAllocate("cineeval", &packet, NULL);
  return object;
}

/* CineEvalFromExport: the context of a "cineeval" object (null once it is
** gone); another type raises 0x80000003. */
CineEval *CineEvalFromExport(XObject object) {
  const char *type = object ? XObjectType(object) : NULL;
  if (!type || strcmp(type, "cineeval") != 0)
    CkptRecover((KxResult)0x80000003u);
  CineEvalExport *rec = (CineEvalExport *)((XCOMInstance *)object->instance)->data;
  return rec ? rec->context : NULL;
}

/* The instance callback of "cineeval": the record enters the registry with
** the first reference and leaves with the last, destroying an owned
** context. */
void Eval_ExportInstance(void *data, int32_t event) {
  CineEvalExport *rec = (CineEvalExport *)data;
  if (!rec || !rec->block)
    return;
  CineEvalBlock *block = rec->block;
  if (event) {
    MTEnterCS(block->lock);
    OrdAppend(&block->exports, rec);
    MTLeaveCS(block->lock);
    return;
  }
  MTEnterCS(block->lock);
  OrdRemoveElt(&block->exports, rec);
  CineEval *owned = rec->flag ? rec->context : NULL;
  rec->context = NULL;
  rec->flag = 0;
  MTLeaveCS(block->lock);
  if (owned)
    CineEvalDestroy(owned);
}
