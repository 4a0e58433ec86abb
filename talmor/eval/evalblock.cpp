/*
** The evaluation side the action store calls, and the object types the
** unit's start-up defines.
**
** The block itself, the reactions to scene events and the object types.
** The access, evaluation and modifier objects define themselves
** (actobj.cpp, evalobj.cpp, mod2def.cpp); the translator from the older
** node interface uses the methods of "mod.node1".
** CineActionExportExtract reads the "action.rw" packet {action, time}.
*/
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/guid.h>
#include <brevik/heap.h>
#include <brevik/xcom.h>

#include "eval/evalint.h"
#include "item/itemint.h"

static void BlockFreeArm(void *block) { CineEvalBlockDestroy((CineEvalBlock *)block); }

/*
** CineEvalBlockCreate: the scene's evaluation block: its lists, the time
** node (value type "time") in the scene's "eCha" group, the item slot, the
** bake table, the block lock, 37 stripe locks and the node-list lock.
** Raises 0x80000002 (nothing kept).
*/
CineEvalBlock *CineEvalBlockCreate(Cinema *scene) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CineEvalBlock *block = (CineEvalBlock *)StdAlloc(sizeof(CineEvalBlock));
  CkptArm1(0, BlockFreeArm, block);
  block->scene = scene;
  NewList(&block->instances);
  NewList(&block->itemRecords);
  NewList(&block->contexts);
  NewList(&block->caches);
  NewList(&block->newInstances);
  NewList(&block->trackers);
  block->timeNode.link = (CineEvalNode *)(void *)block;
  block->timeNode.type = ExoTypeByCode(EXO_TIME);
  block->timeNode.kind = CINE_KIND_FLOAT;
  block->lock = MTCreateCriticalSectionForSure();
  for (int32_t i = 0; i < EVAL_STRIPES; i++)
    block->stripes[i] = MTCreateCriticalSectionForSure();
  block->nodeLock = MTCreateCriticalSectionForSure();
  block->bakes = HashCreate(Eval_BakeHash);
  CkptEnd();
  return block;
}

/*
** CineEvalBlockDestroy: contexts owned by export objects, every cache,
** every item record with its nodes, the bakes (parked ones too), the
** locks, the lists and the group.  Null does nothing.
*/
void CineEvalBlockDestroy(CineEvalBlock *block) {
  if (!block)
    return;
  /* A scene being freed removed its item group, and the item slot with it. */
  if (block->scene && !block->scene->itemGroup)
    block->itemSlot = NULL;
  Track_ForgetBlock(block);
  Etor_ForgetBlock(block);
  Mod_FreeBlock(block);
  while (block->exports.count) {
    CineEvalExport *rec = (CineEvalExport *)OrdPop(&block->exports);
    CineEval *owned = rec->flag ? rec->context : NULL;
    rec->context = NULL;
    rec->flag = 0;
    rec->block = NULL;
    if (owned)
      CineEvalDestroy(owned);
  }
  while (block->contexts.head && block->contexts.head->succ)
    CineEvalDestroy((CineEval *)block->contexts.head);
  while (block->caches.head && block->caches.head->succ)
    Eval_DestroyCache((CineEvalCache *)block->caches.head);
  while (block->itemRecords.head && block->itemRecords.head->succ) {
    CineEvalItem *record = (CineEvalItem *)block->itemRecords.head;
    for (uint32_t c = 0; c < record->entryCount; c++)
      record->entries[c].store(NULL, std::memory_order_relaxed);
    Eval_FreeItemRecord(block, record);
  }
  for (uint32_t i = 0; i < block->nodes.count; i++) {
    CineEvalNode *node = (CineEvalNode *)block->nodes.elements[i];
    if (!node)
      continue;
    XConRemoveItem(block->valueGroup, node);
    OrdFree(&node->readers);
    OrdFree(&node->partners);
    FreeHeap(node, sizeof(CineEvalNode));
  }
  OrdFree(&block->nodes);
  if (block->bakes) {
    Eval_FreeAllBakes(block);
    HashDestroy(block->bakes);
  }
  if (block->valueGroup)
    XConRemoveGroup(block->valueGroup, 1);
  if (block->modGroup)
    XConRemoveGroup(block->modGroup, 1);
  if (block->itemSlot)
    XtraFree(block->itemSlot);
  if (block->lock)
    MTDestroyCriticalSection(block->lock);
  for (int32_t i = 0; i < EVAL_STRIPES; i++)
    if (block->stripes[i])
      MTDestroyCriticalSection(block->stripes[i]);
  if (block->nodeLock)
    MTDestroyCriticalSection(block->nodeLock);
  OrdFree(&block->exports);
  OrdFree(&block->changedTypes);
  OrdFree(&block->changedGraphs);
  OrdFree(&block->pendingOutputs);
  OrdFree(&block->parkedBakes);
  block->resolves.~atomic();
  block->rereads.~atomic();
  FreeHeap(block, sizeof(CineEvalBlock));
}

CineEvalBlock *CineEvalBlockOf(Cinema *scene) {
  return scene && scene->actionData ? scene->actionData->block : NULL;
}

/* CineEvalPurgeChannel: the channel's own bake goes and its values are
** invalidated in every cache. */
void CineEvalPurgeChannel(CineActionData *data, CineItem *item, int32_t channel) {
  (void)data;
  CineChannelRemoveBake(item, channel);
}

/* CineEvalCopyBakes: the source item's own bakes become the destination's
** (the samples copied); a bake the destination has is replaced. */
void CineEvalCopyBakes(CineItem *to, CineItem *from) {
  CineEvalBlock *fromBlock = CineEvalBlockOf(CineItemContext(from));
  CineEvalBlock *toBlock = CineEvalBlockOf(CineItemContext(to));
  if (!fromBlock || !toBlock || to == from)
    return;
  int32_t count = CineChannelCount(from);
  for (int32_t c = 0; c < count; c++) {
    CineBakeRecord *bake = Eval_FindBake(fromBlock, from, (uint32_t)c);
    if (!bake || !bake->type || c >= CineChannelCount(to))
      continue;
    Eval_CopyBake(toBlock, to, (uint32_t)c, bake);
  }
}

static void MarkNotValidated(CineEvalBlock *block) { Mod_MarkNotValidated(block); }

/* Adds the element once; out of memory is absorbed (the block is still
** marked for revalidation), so that no failure leaves a listener. */
static void AddUnique(Ord *ord, void *element) {
  if (OrdSearch(ord, element, ComparePointers) >= 0)
    return;
  if (CKPT_BEGIN())
    return;
  OrdInsert(ord, element, ComparePointers);
  CkptEnd();
}

static void MarkTypeDirty(CineEvalBlock *block, CineItem *item) {
  if (CkptRecovering())
    return;
  AddUnique(&block->changedTypes, (void *)(intptr_t)CineItemType(item));
  MarkNotValidated(block);
}

/*
** CineActionDataListener: the action data's listener on the scene port.
** Items added get their default gradient keys and their parked bakes
** back; items removed lose their record and nodes, and their bakes are
** parked (an undo brings them back); package changes drop the nodes beyond
** the new count, user-channel changes those of every user channel, the
** entries following the new count; graph changes mark the block for
** revalidation.
*/
void CineActionDataListener(void *key, void *clientData, uint32_t event, uint64_t data) {
  (void)clientData;
  CineActionData *ad = (CineActionData *)key;
  CineEvalBlock *block = ad ? ad->block : NULL;
  if (!block)
    return;
  void *ptr = (void *)(uintptr_t)data;
  if (!ptr)
    return;
  EVAL_CHECK_EDIT(block, "scene event");
  switch (event) {
  case CINE_EV_ACTION_REMOVED:
    Eval_ForgetAction(block, (CineAction *)ptr);
    break;
  case CINE_EV_ACTION_PARENTS:
    /* Whether a cache evaluates the setup action may have changed. */
    Mod_SetupChanged(block);
    break;
  case CINE_EV_ITEM_ADDED: {
    CineItem *item = (CineItem *)ptr;
    CineItemAddDefaultGradients(item);
    Eval_UnparkItemBakes(block, item);
    MarkTypeDirty(block, item);
    break;
  }
  case CINE_EV_ITEM_REMOVED: {
    CineItem *item = (CineItem *)ptr;
    MarkNotValidated(block);
    Mod_ItemRemoved(block, item);
    CineEvalItem *record = CineEvalItemRecord(block, item, 0);
    if (record)
      Eval_FreeItemRecord(block, record);
    Eval_ParkItemBakes(block, item);
    MarkTypeDirty(block, item);
    break;
  }
  case CINE_EV_PACKAGES_CHANGED: {
    CineItem *item = (CineItem *)ptr;
    Eval_DropEntriesFrom(block, item, CineChannelCount(item));
    MarkTypeDirty(block, item);
    break;
  }
  case CINE_EV_CHANNELS_ADDED:
  case CINE_EV_CHANNELS_REMOVED: {
    /* User channels come and go anywhere in their list (an undone removal
    ** puts them back in the middle): the nodes of every user channel go,
    ** and the entries follow the new count. */
    CineItem *item = (CineItem *)ptr;
    Eval_DropEntriesFrom(block, item, CineChannelCount(item) - CineUserChannelCount(item));
    MarkTypeDirty(block, item);
    break;
  }
  case CINE_EV_SHIFTED: {
    struct Shift {
      CineItem *item;
      int32_t first, count;
    } *shift = (struct Shift *)ptr;
    if (!shift || !shift->item)
      break;
    int32_t from = shift->count < 0 ? shift->first + shift->count : shift->first;
    Eval_DropEntriesFrom(block, shift->item, from);
    MarkTypeDirty(block, shift->item);
    break;
  }
  case CINE_EV_CHANNEL_TYPE: {
    CineChannelRef *ref = (CineChannelRef *)ptr;
    CineEvalItem *record = CineEvalItemRecord(block, ref->item, 0);
    if (record && ref->channel >= 0 && (uint32_t)ref->channel < record->entryCount)
      Eval_DropChannel(block, record, ref->channel);
    break;
  }
  case CINE_EV_MOVE_END: {
    CineItem *item = (CineItem *)ptr;
    Eval_DropEntriesFrom(block, item, CineChannelCount(item) - CineUserChannelCount(item));
    MarkTypeDirty(block, item);
    break;
  }
  case CINE_EV_LINK_ADDED:
  case CINE_EV_LINK_REMOVING:
  case CINE_EV_LINK_MOVED: {
    CinemaGraphLinkEvent *link = (CinemaGraphLinkEvent *)ptr;
    const char *name = link && link->graph ? CinemaGraphName(link->graph) : NULL;
    if (!link || CkptRecovering() || (name && strcmp(name, "schmItem") == 0))
      break;
    AddUnique(&block->changedGraphs, link->graph);
    MarkNotValidated(block);
    break;
  }
  case CINE_EV_GRAPH_BULK: {
    CinemaGraph *graph = (CinemaGraph *)ptr;
    const char *name = graph ? CinemaGraphName(graph) : NULL;
    if (!graph || CkptRecovering() || (name && strcmp(name, "schmItem") == 0))
      break;
    AddUnique(&block->changedGraphs, graph);
    MarkNotValidated(block);
    break;
  }
  default:
    break;
  }
}

/* ---- Object types -------------------------------------------------------------------------------- */

#define CHAN_IID_TEXT  "91BFE3B8-16C6-4195-BFE5-3F0E3C0C5C57"
#define NODE_IID_TEXT  "8D3BEC86-E10B-426A-8BA3-846250E25AF4"
#define NODE1_IID_TEXT "FA406E1C-5E6A-4574-A795-AA0F07DFAFB5"
#define BAKE_IID_TEXT  "6DAC2F05-D95B-11E8-9684-E200E9309701"

/* The unit's object types and translator, once per life of the object
** model. */
void Eval_DefineObjects(int32_t fresh) {
  if (!fresh)
    return;
  Eval_DefineActionObject();
  Eval_DefineEvalObjects();
  Mod_DefineAdapters();
  XCOMDefineObject("chanbake.r", NULL);
  XCOMAddInterface("chanbake.r", GUIDLookup(BAKE_IID_TEXT), Eval_BakeArrayTable(0));
  XCOMDefineObject("chanbake.w", NULL);
  XCOMAddInterface("chanbake.w", GUIDLookup(BAKE_IID_TEXT), Eval_BakeArrayTable(1));
  XCOMAddTranslator(GUIDLookup(NODE1_IID_TEXT), GUIDLookup(NODE_IID_TEXT),
                    Mod_Node1Translation(), XCOM_TRANS_EQUIVALENT);
}

/* CineActionWriteExport: a new "action.rw" object over {action, time 0}
** with one reference for the caller; null for a null action. */
XObject CineActionWriteExport(CineAction *action) {
  if (!action)
    return NULL;
  ActionRW packet = {action, 0.0};
  return XObjectAllocate("action.rw", &packet, GUIDLookup(CHAN_IID_TEXT));
}

XObject CineActionToExport(CineAction *action, double time) {
  if (!action)
    return NULL;
  ActionRW packet = {action, time};
  return XObjectAllocate("action.rw", &packet, GUIDLookup(CHAN_IID_TEXT));
}

/* CineActionExportExtract: the action of an "action.rw" object, its time
** written out; null for another object. */
CineAction *CineActionExportExtract(XObject object, double *time) {
  const char *type = XObjectType(object);
  if (!type || strcmp(type, "action.rw") != 0)
    return NULL;
  ActionRW *packet = (ActionRW *)((XCOMInstance *)object->instance)->data;
  if (!packet)
    return NULL;
  if (time)
    *time = packet->time;
  return packet->action;
}
