/*
** Items: records, per-scene item slots, creation and destruction in
** undoable batches, type and interface tests, the source link, the hidden
** set and the scene-reference manager's hooks.
**
** An item enters and leaves its scene only through a batch.  A batch's add
** or removal is three undo steps: a bracket start, the apply (the item
** slots, the ident table and the extra-data docket) and a bracket end; each
** holds a reference on the batch.  The codes move through 0x11 -> 0x22 ->
** 0x11 (start of an add / end of a removal), 0x12 -> 0x21 -> 0x12 (end of
** an add / start of a removal) and 0x10 -> 0x20 -> 0x10 (the apply); the
** family 0x1_ means the items are outside the scene, 0x2_ inside.  Bit 4
** makes a bracket silent.  When the last reference goes, the items are
** freed if they are outside the scene then: for an undo step that is what
** its code says; for the operation's own reference it is each item's
** detached flag (the scene is alive while the operation runs).
**
** The slot edits of a batch run in one pass per slot, with the batch's
** items ordered by (slot, type index) once when the batch is made, so that
** a batch of n items costs O(n + slot size), never O(n * slot size), and an
** undo or redo allocates nothing.
*/
#include <stdio.h>
#include <string.h>

#include <brevik/heap.h>
#include <brevik/log.h>
#include <brevik/xtra.h>

#include "item/itemint.h"

/* ---- Slots -------------------------------------------------------------------------------- */

/* The scene's slot for a type code, made on first use; raises 0x80000002. */
CineItemSlot *Item_SceneSlot(Cinema *scene, int32_t code) {
  Ord *slots = &scene->itemSlots;
  if ((uint32_t)code < slots->count && slots->elements[code])
    return (CineItemSlot *)slots->elements[code];
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  OrdSetMax(slots, (uint32_t)code + 1);
  CineItemSlot *slot = (CineItemSlot *)StdAlloc(sizeof(CineItemSlot));
  slot->scene = scene;
  slot->type = Type_ByCode(code);
  while (slots->count <= (uint32_t)code)
    OrdAppend(slots, NULL);
  slots->elements[code] = slot;
  CkptEnd();
  return slot;
}

/* The container's walk: every item of a scene's slots. */
void Item_EnumScene(void *groupKey, XConItemFunc callback) {
  Cinema *scene = (Cinema *)groupKey;
  for (uint32_t s = 0; s < scene->itemSlots.count; s++) {
    CineItemSlot *slot = (CineItemSlot *)scene->itemSlots.elements[s];
    for (uint32_t i = 0; slot && i < slot->items.count; i++)
      callback(scene->itemGroup, slot->items.elements[i]);
  }
}

int32_t Item_ChannelCount(CineItem *item) {
  int32_t count = 0;
  for (ENode *n = item->data->insts.head; n->succ; n = n->succ)
    count += (int32_t)((CinePackageInst *)n)->package->channels.count;
  return count + (int32_t)item->data->userChannels.count;
}

/* The item's cached channel table is released when its packages or user
** channels change (and with the item); the next query rebuilds it. */
void Item_DropChannelTable(CineItem *item) {
  Chan_ReleaseTable(item->data->chanTable);
  item->data->chanTable = NULL;
}

/* ---- Records ------------------------------------------------------------------------------- */

static void FreeItemTags(CineItemData *data) {
  for (uint32_t i = 0; i < data->tags.count; i++) {
    CineItemTag *tag = (CineItemTag *)data->tags.elements[i];
    StringFree(tag->value);
    FreeHeap(tag, sizeof(CineItemTag));
  }
  OrdFree(&data->tags);
}

/*
** Item_Free: frees an item (also one partly built): its instances, after
** DetachItem on each that was attached (first to last), its tags and user
** channels, its object, its names and the record; it leaves the hidden set.
*/
void Item_Free(CineItem *item) {
  if (!item)
    return;
  item->flags |= CINE_ITEM_DETACHED;
  CineItemData *data = item->data;
  if (data) {
    Item_DropChannelTable(item);
    for (ENode *n = data->insts.head; n->succ; n = n->succ)
      if (((CinePackageInst *)n)->attached)
        Inst_DetachQuietly((CinePackageInst *)n);
    ENode *n;
    while ((n = RemHead(&data->insts)) != NULL)
      Package_FreeInst((CinePackageInst *)n);
    FreeItemTags(data);
    for (uint32_t i = 0; i < data->userChannels.count; i++)
      ChannelDef_Free((CineChannelDef *)data->userChannels.elements[i]);
    OrdFree(&data->userChannels);
    FreeHeap(data, sizeof(CineItemData));
  }
  if (gCine.hidden)
    PMapUnset(gCine.hidden, item);
  if (item->object) {
    XObjectRelease(item->object);
    XObjectDelete("item", item);
  }
  StringFree(item->uniqueName);
  StringFree(item->userName);
  StringFree(item->ident);
  FreeHeap(item, sizeof(CineItem));
}

static void ItemFreeArm(void *item) { Item_Free((CineItem *)item); }

/*
** Builds an item of the type (steps 1 to 4 of a creation): the record, one
** package instance per type of the chain (own type first), the "item"
** object, the ident, and the instances attached from the top super type
** down.  Raises; the partly built item is freed.
*/
static CineItem *BuildItem(Cinema *scene, CineType *type, CineItem *target, CineXRef *xref) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CineItemSlot *slot = Item_SceneSlot(scene, type->typeCode);
  CineItem *item = (CineItem *)StdAlloc(sizeof(CineItem));
  CkptArm1(0, ItemFreeArm, item);
  item->slot = slot;
  item->refTarget = target;
  item->xref = xref;
  item->uniqueIndex = -1;
  item->flags = CINE_ITEM_DETACHED;
  CineItemData *data = (CineItemData *)StdAlloc(sizeof(CineItemData));
  NewList(&data->insts);
  item->data = data;
  for (CineType *t = type; t; t = t->super) {
    CinePackageInst *inst = Package_NewInst(t);
    AddTail(&data->insts, &inst->node);
    if (!data->ownInst)
      data->ownInst = inst;
  }
  item->object = XObjectAllocate("item", item, gCine.objectIID);
  if (!scene->loading)
    item->ident = Name_MakeIdent(item);
  else
    item->flags |= CINE_ITEM_LOADED;
  XObject previous = NULL;
  for (ENode *n = data->insts.tailPred; n->pred; n = n->pred) {
    CinePackageInst *inst = (CinePackageInst *)n;
    Inst_Attach(inst, item->object, previous);
    previous = inst->object;
  }
  CkptEnd();
  return item;
}

/* ---- Batches -------------------------------------------------------------------------------------- */

static CineItemBatch *BatchCreate(Cinema *scene) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CineItemBatch *batch = (CineItemBatch *)StdAlloc(sizeof(CineItemBatch));
  CkptArm2PS(0, StdFreeArm, batch, sizeof(CineItemBatch));
  batch->scene = scene;
  batch->refs = 1;
  batch->docket = XConDocketCreate(scene->itemGroup);
  CkptEnd();
  return batch;
}

/* Frees the batch; its items too when free is set (they are outside the
** scene, in no list of it). */
static void BatchFree(CineItemBatch *batch, int32_t freeItems) {
  if (freeItems)
    for (uint32_t i = 0; i < batch->items.count; i++)
      Item_Free((CineItem *)batch->items.elements[i]);
  XConDocketDestroy(batch->docket);
  OrdFree(&batch->items);
  OrdFree(&batch->copiedFrom);
  OrdFree(&batch->order);
  FreeHeap(batch, sizeof(CineItemBatch));
}

/* The release of an undo step: the step's code tells where the items are. */
static void BatchStepFree(void *data, int32_t code) {
  CineItemBatch *batch = (CineItemBatch *)data;
  batch->outside = (code & 0xF0) == 0x10;
  if (--batch->refs == 0)
    BatchFree(batch, batch->outside);
}

/* The release of the operation's own reference (armed to run always): when
** it is the last, the items outside their scene are freed. */
static void BatchOperationRelease(void *data) {
  CineItemBatch *batch = (CineItemBatch *)data;
  if (--batch->refs > 0)
    return;
  for (uint32_t i = 0; i < batch->items.count; i++) {
    CineItem *item = (CineItem *)batch->items.elements[i];
    if (item->flags & CINE_ITEM_DETACHED)
      Item_Free(item);
  }
  batch->items.count = 0;
  BatchFree(batch, 0);
}

static int CompareSlotAddress(const void *a, const void *b) {
  const CineItem *x = (const CineItem *)a, *y = (const CineItem *)b;
  if (x->slot != y->slot)
    return x->slot < y->slot ? -1 : 1;
  return x < y ? -1 : x > y ? 1 : 0;
}

static int CompareSlotIndex(const void *a, const void *b) {
  const CineItem *x = (const CineItem *)a, *y = (const CineItem *)b;
  if (x->slot != y->slot)
    return x->slot < y->slot ? -1 : 1;
  return x->typeIndex < y->typeIndex ? -1 : x->typeIndex > y->typeIndex ? 1 : 0;
}

/* The batch's items by (slot, type index), for the one-pass slot edits. */
static void BatchOrder(CineItemBatch *batch) {
  OrdCopy(&batch->order, &batch->items);
  OrdSort(&batch->order, CompareSlotIndex);
}

/* Sends, for every item in batch order, the event and the notification
** (first instance to last). */
static void SendItems(CineItemBatch *batch, uint32_t event, int32_t slot) {
  for (uint32_t i = 0; i < batch->items.count; i++) {
    CineItem *item = (CineItem *)batch->items.elements[i];
    Cinema_OutEvent(batch->scene, event, item);
    for (ENode *n = item->data->insts.head; n->succ; n = n->succ)
      Inst_Notify((CinePackageInst *)n, slot);
  }
}

/* The bracket steps (see the top of the file). */
static void BracketApply(void *data, int32_t code, void *blockData) {
  (void)blockData;
  CineItemBatch *batch = (CineItemBatch *)data;
  int32_t silent = code & 4;
  int32_t state = code & ~4;
  int32_t next = state == 0x11 ? 0x22 : state == 0x22 ? 0x11 : state == 0x12 ? 0x21 : 0x12;
  UndoNewCode(next | silent);
  batch->outside = (next & 0xF0) == 0x10;
  if (silent)
    return;
  Cinema *scene = batch->scene;
  switch (state) {
    case 0x11:
      Cinema_OutEvent(scene, CINE_EV_BATCH_BEGIN, scene);
      break;
    case 0x22:
      Cinema_OutEvent(scene, CINE_EV_ITEMS_DELETED, scene);
      Cinema_OutEvent(scene, CINE_EV_BATCH_END, scene);
      break;
    case 0x12:
      SendItems(batch, CINE_EV_ITEM_ADDED, INST_ADDED);
      Cinema_OutEvent(scene, CINE_EV_BATCH_END, scene);
      break;
    default:
      Cinema_OutEvent(scene, CINE_EV_BATCH_BEGIN, scene);
      SendItems(batch, CINE_EV_ITEM_REMOVED, INST_REMOVED);
      break;
  }
}

/* Renumbers a slot's items from position `from`. */
static void Renumber(CineItemSlot *slot, uint32_t from) {
  for (uint32_t i = from; i < slot->items.count; i++)
    ((CineItem *)slot->items.elements[i])->typeIndex = i;
}

/* Puts the run order[first, end) (one slot, by ascending type index) into
** the slot at their type indexes, in one backward merge. */
static void SlotInsertRun(CineItemSlot *slot, void **run, uint32_t k) {
  Ord *items = &slot->items;
  uint32_t m = items->count;
  if (items->capacity < m + k)
    OrdSetMax(items, m + k);
  uint32_t low = ((CineItem *)run[0])->typeIndex;
  uint32_t src = m, put = m + k, r = k;
  while (r > 0) {
    put--;
    CineItem *next = (CineItem *)run[r - 1];
    if (next->typeIndex == put || src == 0) {
      items->elements[put] = next;
      r--;
    } else {
      items->elements[put] = items->elements[--src];
    }
  }
  items->count = m + k;
  Renumber(slot, low < items->count ? low : items->count);
}

/* Takes the run's items out of the slot in one pass. */
static void SlotRemoveRun(CineItemSlot *slot, void **run, uint32_t k) {
  Ord *items = &slot->items;
  uint32_t low = ((CineItem *)run[0])->typeIndex;
  uint32_t put = low, r = 0;
  for (uint32_t i = low; i < items->count; i++) {
    if (r < k && items->elements[i] == run[r]) {
      r++;
      continue;
    }
    items->elements[put++] = items->elements[i];
  }
  items->count = put;
  Renumber(slot, low);
}

/* Calls fn(slot, run, k) for every slot's run of the batch's ordered items. */
static void EachSlotRun(CineItemBatch *batch, void (*fn)(CineItemSlot *, void **, uint32_t)) {
  uint32_t i = 0, n = batch->order.count;
  while (i < n) {
    CineItemSlot *slot = ((CineItem *)batch->order.elements[i])->slot;
    uint32_t j = i + 1;
    while (j < n && ((CineItem *)batch->order.elements[j])->slot == slot)
      j++;
    fn(slot, batch->order.elements + i, j - i);
    i = j;
  }
}

/* Takes the item's ident out of the scene's table and a reference item out
** of its scene reference's map. */
static void Unregister(Cinema *scene, CineItem *item) {
  if (item->ident && StrHashLookup(scene->idents, item->ident) == item)
    StrHashRemove(scene->idents, item->ident);
  void *ref = NULL;
  if (item->xref && item->xref->itemMap && item->refTarget &&
      PMapGet(item->xref->itemMap, item->refTarget, &ref) && ref == item)
    PMapUnset(item->xref->itemMap, item->refTarget);
}

/* The answers the scene's graphs keep are dropped when a reference item
** enters or leaves the scene: links seen through reference items change
** with them. */
static void ForgetGraphsOfReferences(CineItemBatch *batch) {
  Cinema *scene = batch->scene;
  for (uint32_t i = 0; i < batch->items.count; i++) {
    if (!((CineItem *)batch->items.elements[i])->xref)
      continue;
    for (uint32_t g = 0; g < scene->graphs.count; g++)
      HyGraphInvalidate(((CinemaGraph *)scene->graphs.elements[g])->graph);
    return;
  }
}

/* The apply step: 0x10 puts the items into the scene, 0x20 takes them out. */
static void ApplyStep(void *data, int32_t code, void *blockData) {
  (void)blockData;
  CineItemBatch *batch = (CineItemBatch *)data;
  Cinema *scene = batch->scene;
  int32_t silent = code & 4;
  if ((code & 0xF0) == 0x10) {
    /* The idents and reference maps first: a failure there leaves the
    ** scene as it was. */
    XConDocketApply(batch->docket);
    volatile uint32_t added = 0;
    if (CKPT_BEGIN()) {
      for (uint32_t i = 0; i < added; i++)
        Unregister(scene, (CineItem *)batch->items.elements[i]);
      XConDocketApply(batch->docket);
      CkptPropagate();
      return;
    }
    for (uint32_t i = 0; i < batch->items.count; i++) {
      CineItem *item = (CineItem *)batch->items.elements[i];
      if (item->ident)
        StrHashAdd(scene->idents, item->ident, item, 1);
      if (item->xref && item->xref->itemMap && item->refTarget &&
          PMapSet(item->xref->itemMap, item->refTarget, item) < 0) {
        if (item->ident)
          StrHashRemove(scene->idents, item->ident);
        CkptRecover(KXe_OUTOFMEMORY);
      }
      added = i + 1;
    }
    CkptEnd();
    for (uint32_t i = 0; i < batch->items.count; i++)
      ((CineItem *)batch->items.elements[i])->flags &= ~CINE_ITEM_DETACHED;
    EachSlotRun(batch, SlotInsertRun);
    ForgetGraphsOfReferences(batch);
    UndoNewCode(0x20 | silent);
    batch->outside = 0;
  } else {
    for (uint32_t i = batch->items.count; i-- > 0;) {
      CineItem *item = (CineItem *)batch->items.elements[i];
      item->flags |= CINE_ITEM_DETACHED;
      Unregister(scene, item);
      Name_Forget(scene, item);
    }
    EachSlotRun(batch, SlotRemoveRun);
    scene->uniqueComplete = 0;
    XConDocketApply(batch->docket);
    ForgetGraphsOfReferences(batch);
    UndoNewCode(0x10 | silent);
    batch->outside = 1;
  }
}

static void BatchUnref(void *data) { ((CineItemBatch *)data)->refs--; }

/* Records and applies one step holding a reference on the batch; on a
** failure the reference is given back (the step's data stays ours). */
static void BatchStep(CineItemBatch *batch, int32_t code, UndoApplyFunc apply) {
  batch->refs++;
  Cine_ApplyOwned(code, apply, batch, BatchStepFree, BatchUnref);
}

/* Notifies every item's instances from the last to the first. */
static void NotifyNew(CineItemBatch *batch, int32_t deferred) {
  for (uint32_t i = 0; i < batch->items.count; i++) {
    CineItem *item = (CineItem *)batch->items.elements[i];
    XObject from = i < batch->copiedFrom.count
                       ? CineItemAsXObject((CineItem *)batch->copiedFrom.elements[i])
                       : NULL;
    for (ENode *n = item->data->insts.tailPred; n->pred; n = n->pred) {
      CinePackageInst *inst = (CinePackageInst *)n;
      if (deferred)
        Inst_Notify(inst, INST_NOTIFY5);
      else
        Inst_NewItem(inst, from, (int32_t)batch->replacement);
    }
  }
}

/* Adding a batch (creation): bracket start, staging, apply, notification,
** bracket end.  Raises. */
static void BatchAdd(CineItemBatch *batch, int32_t deferred, int32_t silent,
                     void (*finish)(void *), void *data) {
  int32_t quiet = silent ? 4 : 0;
  BatchStep(batch, 0x11 | quiet, BracketApply);
  for (uint32_t i = 0; i < batch->items.count; i++) {
    CineItem *item = (CineItem *)batch->items.elements[i];
    XConDocketAddItem(batch->docket, item);
  }
  /* Type indexes: within each slot, in batch order, the slot's count and
  ** on; the slots' room is reserved now, so that the apply step (and its
  ** undo and redo) never allocates for them. */
  OrdCopy(&batch->order, &batch->items);
  OrdSort(&batch->order, CompareSlotAddress);
  for (uint32_t i = 0, n = batch->order.count; i < n;) {
    CineItemSlot *slot = ((CineItem *)batch->order.elements[i])->slot;
    uint32_t j = i;
    for (; j < n && ((CineItem *)batch->order.elements[j])->slot == slot; j++)
      ((CineItem *)batch->order.elements[j])->typeIndex = slot->items.count + (j - i);
    OrdSetMax(&slot->items, slot->items.count + (j - i));
    i = j;
  }
  BatchOrder(batch);
  BatchStep(batch, 0x10 | quiet, ApplyStep);
  NotifyNew(batch, deferred);
  if (finish)
    finish(data);
  BatchStep(batch, 0x12 | quiet, BracketApply);
}

/* ---- Creation ----------------------------------------------------------------------------------- */

/* Item_Build: a new item record of the type for the scene, outside it
** (as creation makes it, before its batch).  Raises. */
CineItem *Item_Build(Cinema *scene, CineType *type) { return BuildItem(scene, type, NULL, NULL); }

/*
** Item_AddCopies: one batch on the scene adding the items (from: the items
** copied, parallel), not deferred: every copy's instances get NewItem with
** its copied item; finish(data) runs before the bracket end.  The batch owns
** the items from the call on (a failure frees them with it).  Raises.
*/
void Item_AddCopies(Cinema *scene, const Ord *items, const Ord *from, uint32_t replacement,
                    void (*finish)(void *), void *data) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CineItemBatch *batch = BatchCreate(scene);
  CkptArm1(1, BatchOperationRelease, batch);
  OrdSetMax(&batch->items, items->count);
  OrdSetMax(&batch->copiedFrom, items->count);
  for (uint32_t i = 0; i < items->count; i++) {
    OrdAppend(&batch->items, items->elements[i]);
    OrdAppend(&batch->copiedFrom, from->elements[i]);
  }
  batch->replacement = replacement;
  BatchAdd(batch, 0, 0, finish, data);
  CkptEnd();
}

static CineItem *CreateIn(Cinema *scene, CineType *type, CineItem *target, CineXRef *xref);

/* CineItemCreate: see item.h.  Raises; null when that cannot be passed on. */
CineItem *CineItemCreate(Cinema *scene, int32_t typeCode) {
  CINE_THREAD("CineItemCreate");
  if (!scene)
    CkptRecover(KXe_BADARG);
  CineType *type = Type_ByCode(typeCode);
  if (!type) {
    char text[16];
    snprintf(text, sizeof text, "%d", typeCode);
    DB_CHECK_FAILED(ITEM_UNIT, KXe_NOTFOUND, "CineItemCreate() undefined type code", text);
  }
  return CreateIn(scene, type, NULL, NULL);
}

/* Item_CreateReference: the reference item of the scene reference for an
** item of its sub-scene, created as CineItemCreate creates.  Raises. */
CineItem *Item_CreateReference(CineXRef *xref, CineItem *target) {
  return CreateIn(xref->scene, target->slot->type, target, xref);
}

/*
** Item_CreateReferences: one reference item of the scene reference for each
** of the targets (items of its sub-scene), in order, appended to made: one
** batch whose brackets are silent and whose apply is deferred, every item
** carrying the loaded flag.  The batch owns the items (a failure frees them
** with it).  Raises.
*/
void Item_CreateReferences(CineXRef *xref, const Ord *targets, Ord *made) {
  Cinema *scene = xref->scene;
  if (!targets->count)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CineItemBatch *batch = BatchCreate(scene);
  CkptArm1(1, BatchOperationRelease, batch);
  OrdSetMax(&batch->items, targets->count);
  OrdIncrementMax(made, targets->count);
  for (uint32_t i = 0; i < targets->count; i++) {
    CineItem *target = (CineItem *)targets->elements[i];
    CineItem *item = BuildItem(scene, target->slot->type, target, xref);
    item->flags |= CINE_ITEM_LOADED;
    OrdAppend(&batch->items, item);
  }
  BatchAdd(batch, 1, 1, NULL, NULL);
  for (uint32_t i = 0; i < batch->items.count; i++)
    OrdAppend(made, batch->items.elements[i]);
  CkptEnd();
}

static CineItem *CreateIn(Cinema *scene, CineType *type, CineItem *target, CineXRef *xref) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CineItemBatch *batch = BatchCreate(scene);
  CkptArm1(1, BatchOperationRelease, batch);
  OrdSetMax(&batch->items, 1);
  CineItem *item = BuildItem(scene, type, target, xref);
  OrdAppend(&batch->items, item);
  if (scene->batchCreate)
    OrdAppend((Ord *)scene->batchCreate, item);
  BatchAdd(batch, scene->loading != 0 || scene->batchCreate != NULL, 0, NULL, NULL);
  CkptEnd();
  return item;
}

/* ---- Destruction ------------------------------------------------------------------------------------ */

static int ComparePtr(const void *a, const void *b) { return ComparePointers(a, b); }

/* 1 when the item is in the removal batch of an enclosing destruction. */
static int32_t InEnclosingRemoval(CineItemBatch *batch, CineItem *item) {
  for (CineItemBatch *b = batch->previous; b; b = b->previous)
    if (OrdSearch(&b->items, item, ComparePtr) >= 0)
      return 1;
  return 0;
}

/* Gathers the list (and the instances, recursively) into the batch: marked
** items are skipped, items of another scene refused. */
static void Gather(CineItemBatch *batch, Ord *items, int32_t instances) {
  Cinema *scene = batch->scene;
  for (uint32_t i = 0; i < items->count; i++) {
    CineItem *item = (CineItem *)items->elements[i];
    CineItemVerifyContext(item, scene);
    if ((item->flags & (CINE_ITEM_MARK | CINE_ITEM_DETACHED)) || InEnclosingRemoval(batch, item))
      continue;
    item->flags |= CINE_ITEM_MARK;
    OrdAppend(&batch->items, item);
  }
  for (uint32_t i = 0; instances && scene->sourceHyGraph && i < batch->items.count; i++) {
    CineItem *item = (CineItem *)batch->items.elements[i];
    int32_t n = HyGraphRevCount(scene->sourceHyGraph, item);
    for (int32_t k = 0; k < n; k++) {
      CineItem *inst = (CineItem *)HyGraphRevByIndex(scene->sourceHyGraph, item, k);
      if (!inst || (inst->flags & (CINE_ITEM_MARK | CINE_ITEM_DETACHED)) ||
          InEnclosingRemoval(batch, inst))
        continue;
      inst->flags |= CINE_ITEM_MARK;
      OrdAppend(&batch->items, inst);
    }
  }
}

static void ClearMarks(void *data) {
  Ord *items = &((CineItemBatch *)data)->items;
  for (uint32_t i = 0; i < items->count; i++)
    ((CineItem *)items->elements[i])->flags &= ~CINE_ITEM_MARK;
}

/* The manager's permission for every reference item of the list. */
static void CheckManager(Ord *items) {
  const CineXRefManager *m = gCine.manager;
  for (uint32_t i = 0; m && i < items->count; i++) {
    CineItem *item = (CineItem *)items->elements[i];
    if (item && item->xref && item->xref->managerData && m->allowDestroy &&
        !m->allowDestroy(item->xref->managerData, item)) {
      if (m->refused)
        m->refused();
      CkptRecover(CINE_E_REFUSED);
    }
  }
}

static void DestroyList(Cinema *scene, Ord *items, int32_t instances);

/* The reference items of one scene reference standing for listed items. */
static void DestroyReferencesOf(CineXRef *xref, Ord *items, int32_t instances) {
  Ord refs = {NULL, 0, 0};
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, Cine_OrdFreeArm, &refs);
  for (uint32_t i = 0; xref->itemMap && i < items->count; i++) {
    void *ref = NULL;
    if (PMapGet(xref->itemMap, items->elements[i], &ref) && ref)
      OrdAppend(&refs, ref);
  }
  if (refs.count)
    DestroyList(xref->scene, &refs, instances);
  CkptEnd();
}

/* The reference items of other scenes standing for the listed items go
** first, in their own scenes. */
static void DestroyReferences(Cinema *scene, Ord *items, int32_t instances) {
  for (uint32_t r = 0; r < scene->parentRegs.count; r++) {
    CineSubCinemaRegistration *reg = (CineSubCinemaRegistration *)scene->parentRegs.elements[r];
    for (uint32_t x = 0; x < reg->xrefs.count; x++)
      DestroyReferencesOf((CineXRef *)reg->xrefs.elements[x], items, instances);
  }
}

static void ResetRemovalBatch(void *data) {
  CineItemBatch *batch = (CineItemBatch *)data;
  batch->scene->removalBatch = batch->previous;
}

/* Removing the batch: bracket start, graphs and staging, apply, end. */
static void BatchRemove(CineItemBatch *batch) {
  Cinema *scene = batch->scene;
  BatchStep(batch, 0x21, BracketApply);
  for (uint32_t i = 0; i < batch->items.count; i++) {
    CineItem *item = (CineItem *)batch->items.elements[i];
    for (ENode *n = item->data->insts.head; n->succ; n = n->succ)
      Inst_Notify((CinePackageInst *)n, INST_QUERY7);
  }
  for (uint32_t i = 0; i < batch->items.count; i++) {
    CineItem *item = (CineItem *)batch->items.elements[i];
    Graph_RemoveItem(scene, item);
    XConDocketRemoveItem(batch->docket, item);
    CineActionPurgeItem(item);
    if (item->xref)
      batch->refItems = 1;
  }
  BatchStep(batch, 0x20, ApplyStep);
  if (batch->refItems)
    Xref_DropEmpty(&batch->items);
  BatchStep(batch, 0x22, BracketApply);
}

/* Steps 3 and 4 of a destruction: the removal batch, made current while
** the operation runs, and its removal.  Raises. */
static void RemoveGathered(Cinema *scene, Ord *items, int32_t instances) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CineItemBatch *batch = BatchCreate(scene);
  CkptArm1(1, BatchOperationRelease, batch);
  batch->previous = scene->removalBatch;
  scene->removalBatch = batch;
  CkptArm1(1, ResetRemovalBatch, batch);
  CkptArm1(1, ClearMarks, batch);
  Gather(batch, items, instances);
  ClearMarks(batch);
  if (batch->items.count) {
    OrdSort(&batch->items, ComparePtr);
    BatchOrder(batch);
    BatchRemove(batch);
  }
  CkptEnd();
}

static void DestroyList(Cinema *scene, Ord *items, int32_t instances) {
  if (!items || !items->count)
    return;
  if (!scene)
    scene = CineItemContext((CineItem *)items->elements[0]);
  if (!scene)
    return;
  CheckManager(items);
  DestroyReferences(scene, items, instances);
  RemoveGathered(scene, items, instances);
}

/* CineItemDestroy, CineItemDestroySingle, CinemaDestroyItems: see item.h.
** Raise (the manager's refusal 0x80000009 before anything changes). */
void CinemaDestroyItems(Cinema *scene, Ord *items) {
  CINE_THREAD("CinemaDestroyItems");
  DestroyList(scene, items, 1);
}

static void DestroyOne(CineItem *item, int32_t instances) {
  CINE_THREAD("CineItemDestroy");
  if (!item)
    return;
  void *one[1] = {item};
  Ord list = {one, 1, 1};
  DestroyList(CineItemContext(item), &list, instances);
}

void CineItemDestroy(CineItem *item) { DestroyOne(item, 1); }
void CineItemDestroySingle(CineItem *item) { DestroyOne(item, 0); }

/* The list widened to its destroy closure (the packages' Collect passes
** with mode 1), then destroyed. */
void CinemaDestroyItemClosure(Cinema *scene, Ord *items) {
  CineItemCloseCollection(items, 1);
  CinemaDestroyItems(scene, items);
}

/* CineXRefDestroy: the reference items of every item of the sub-scene go
** (with the manager set aside); the scene reference goes with the last. */
void CineXRefDestroy(CineXRef *xref) {
  if (!xref || !xref->subScene || !xref->itemMap)
    return;
  void *managerData = xref->managerData;
  if (CKPT_BEGIN()) {
    xref->managerData = managerData;
    CkptPropagate();
    return;
  }
  xref->managerData = NULL;
  Ord refs = {NULL, 0, 0};
  CkptArm1(1, Cine_OrdFreeArm, &refs);
  Cinema *sub = xref->subScene;
  for (uint32_t s = 0; s < sub->itemSlots.count; s++) {
    CineItemSlot *slot = (CineItemSlot *)sub->itemSlots.elements[s];
    for (uint32_t i = 0; slot && i < slot->items.count; i++) {
      void *ref = NULL;
      if (PMapGet(xref->itemMap, slot->items.elements[i], &ref) && ref)
        OrdAppend(&refs, ref);
    }
  }
  Cinema *scene = xref->scene;
  CinemaDestroyItems(scene, &refs);
  CkptEnd();
  /* A reference that went with its last item is freed at once while undo
  ** is suspended; otherwise the history keeps it for its undo. */
  if (OrdLookup(&scene->xrefs, xref, NULL) >= 0 || !UndoIsSuspendedInThread())
    xref->managerData = managerData;
}

/* ---- Tests and accessors ------------------------------------------------------------------------ */

int32_t CineItemType(CineItem *item) {
  return item && item->slot->type ? item->slot->type->typeCode : 0;
}

int32_t CineItemTestType(CineItem *item, int32_t code) {
  if (!item)
    return 0;
  for (CineType *t = item->slot->type; t; t = t->super)
    if (t->typeCode == code)
      return 1;
  return 0;
}

int32_t CineItemTestTypes(CineItem *item, const int32_t *codes) {
  for (; item && codes && *codes; codes++)
    if (CineItemTestType(item, *codes))
      return 1;
  return 0;
}

int32_t CineItemSupportIfc(CineItem *item, const GUID *iid) {
  return item ? CineTypeSupportIfc(CineItemType(item), iid) : 0;
}

Cinema *CineItemContext(CineItem *item) { return item ? item->slot->scene : NULL; }

int32_t CineItemTestContext(CineItem *item, Cinema *scene) {
  return item && item->slot->scene == scene;
}

int32_t CineItemTestContextRef(CineItem *item, Cinema *scene) {
  for (; item; item = item->refTarget)
    if (item->slot->scene == scene)
      return 1;
  return 0;
}

Cinema *CineItemVerifyContext(CineItem *item, Cinema *scene) {
  if (item && item->slot->scene == scene)
    return scene;
  Scene_SetIncompatibleMessage();
  CkptRecover(CINE_E_INCOMPATIBLE);
  return NULL;
}

CineItem *CineItemSource(CineItem *item) {
  HyGraph *hg = item ? item->slot->scene->sourceHyGraph : NULL;
  return hg ? (CineItem *)HyGraphFwdLink(hg, item) : NULL;
}

CineItem *CineItemRootSource(CineItem *item) {
  CineItem *source = CineItemSource(item);
  for (CineItem *next = source; next; next = CineItemSource(next))
    source = next;
  return source;
}

int32_t CineItemInstanceCount(CineItem *item) {
  HyGraph *hg = item ? item->slot->scene->sourceHyGraph : NULL;
  return hg ? HyGraphRevCount(hg, item) : 0;
}

CineItem *CineItemInstanceByIndex(CineItem *item, int32_t index) {
  HyGraph *hg = item ? item->slot->scene->sourceHyGraph : NULL;
  return hg ? (CineItem *)HyGraphRevByIndex(hg, item, index) : NULL;
}

/*
** CineItemSetSource: a source of another type must be accepted by its
** own-type instance's DuplicateType (else the failed-check line and
** 0x80000003); the old link goes, the new one comes, and 0x12009 is sent
** after the change on do, undo and redo.  A refused link raises its code.
*/
void CineItemSetSource(CineItem *item, CineItem *source) {
  CINE_THREAD("CineItemSetSource");
  if (!item)
    return;
  Cinema *scene = item->slot->scene;
  HyGraph *hg = scene->sourceHyGraph;
  if (!hg)
    return;
  if (source) {
    CineItemVerifyContext(source, scene);
    if (CineItemType(source) != CineItemType(item) &&
        Inst_DuplicateType(source->data->ownInst) != CineItemType(item))
      DB_CHECK_FAILED(ITEM_UNIT, KXe_BADARG, "CineItemSetSource()", "source of another type");
  }
  Cinema_UndoableEvent(0, scene, CINE_EV_ITEM_SOURCE, item);
  const void *old = HyGraphFwdLink(hg, item);
  if (old && old != source && HyGraphDeleteLink(hg, item, old, NULL) != 0)
    CkptRecover(KXe_FAILED);
  if (source) {
    int32_t code = HyGraphAddLink(hg, item, source);
    if (code != 0)
      CkptRecover(code < 0 ? code : KXe_FAILED);
  }
  Cinema_UndoableEvent(1, scene, CINE_EV_ITEM_SOURCE, item);
}

CineItem *CineItemReference(CineItem *item) { return item ? item->refTarget : NULL; }
CineXRef *CineItemXRefCinema(CineItem *item) { return item ? item->xref : NULL; }
XObject CineItemAsXObject(CineItem *item) { return item ? item->object : NULL; }
XObject CineItemToExport(CineItem *item) { return item ? XObjectAddRef(item->object) : NULL; }
const char *CineItemIdentString(CineItem *item) { return item ? item->ident : NULL; }

CinePackageInst *CineItemExtract(CineItem *item) {
  if (!item || !item->data->insts.head->succ)
    return NULL;
  return (CinePackageInst *)item->data->insts.head;
}

int32_t CineItemWasLoaded(CineItem *item) {
  if (!item || !(item->flags & CINE_ITEM_LOADED))
    return 0;
  Cinema *scene = item->slot->scene;
  if (scene->loading == 2)
    return 7;
  return 1 | (scene->import ? 2 : 0) | (scene->loading ? 4 : 0);
}

/*
** CineItemSetHidden: hiding adds the item to the hidden set (nothing when it
** is there already) and sends 0x12021; showing removes it when present and
** sends 0x12021 in every case.  Not undoable.  A freed item leaves the set.
*/
void CineItemSetHidden(CineItem *item, int32_t hidden) {
  if (!item || !gCine.hidden)
    return;
  if (hidden) {
    if (CineItemHidden(item))
      return;
    if (PMapSet(gCine.hidden, item, item) < 0)
      CkptRecover(KXe_OUTOFMEMORY);
  } else {
    PMapUnset(gCine.hidden, item);
  }
  Cinema_OutEvent(item->slot->scene, CINE_EV_ITEM_HIDDEN, item);
}

int32_t CineItemHidden(CineItem *item) {
  void *value = NULL;
  return item && gCine.hidden && PMapGet(gCine.hidden, item, &value);
}

/* ---- Extra data and the item object ------------------------------------------------------------------- */

Xtra *CineItemAllocXtra(Cinema *scope, int32_t size) {
  return XtraAlloc(CINE_XTRA_ITEM, scope, size, NULL, NULL);
}

Xtra *CineItemAllocXtraF(Cinema *scope, int32_t size, XtraFreeFunc free, void *data) {
  return XtraAlloc(CINE_XTRA_ITEM, scope, size, free, data);
}

/* The item object's other interfaces: through the first package instance
** whose package supports the interface or an equivalent one. */
XObject Item_Container(void *data, const GUID *iid, XObject self) {
  (void)self;
  CineItem *item = (CineItem *)data;
  if (!item || !iid || (item->flags & CINE_ITEM_QUERYING) || !item->data)
    return NULL;
  XObject volatile found = NULL;
  if (CKPT_BEGIN()) { /* a failing query leaves the item open to the next one */
    item->flags &= ~CINE_ITEM_QUERYING;
    CkptPropagate();
    return NULL;
  }
  item->flags |= CINE_ITEM_QUERYING;
  const GUID *ids[17];
  ids[0] = iid;
  int32_t n = XCOMEquivalentInterfaces(iid, ids + 1, 16);
  n = 1 + (n > 16 ? 16 : n);
  for (ENode *e = item->data->insts.head; e->succ && !found; e = e->succ) {
    CinePackageInst *inst = (CinePackageInst *)e;
    for (int32_t k = 0; k < n && !found; k++)
      if (Package_SupportIfc(inst->package, ids[k]))
        found = XObjectQuery(inst->object, iid);
  }
  item->flags &= ~CINE_ITEM_QUERYING;
  CkptEnd();
  return found;
}

/* ---- The scene-reference manager ---------------------------------------------------------------------- */

void CinemaDefineXRefManager(const CineXRefManager *table) { gCine.manager = table; }

/* The manager's answer for an item (1 when no manager applies). */
static int32_t Ask(CineItem *item, size_t entry) {
  const CineXRefManager *m = gCine.manager;
  if (!m || !item || !item->xref || !item->xref->managerData)
    return 1;
  typedef int32_t (*Entry)(void *, CineItem *);
  Entry fn = *(const Entry *)((const char *)m + entry);
  return fn ? fn(item->xref->managerData, item) : 1;
}

/* Item_ManagerCheck: raises 0x80000009 (after the manager's refusal
** callback) when the manager's entry refuses the change of the item. */
void Item_ManagerCheck(CineItem *item, size_t entry) {
  if (Ask(item, entry))
    return;
  if (gCine.manager->refused)
    gCine.manager->refused();
  CkptRecover(CINE_E_REFUSED);
}

int32_t CineItem_AllowActionValue(CineItem *item) {
  Item_ManagerCheck(item, offsetof(CineXRefManager, allowActionValue));
  return 1;
}

int32_t CineItemActionsLocked(CineItem *item) {
  return !Ask(item, offsetof(CineXRefManager, allowActionValue));
}

int32_t CineItemSelectLocked(CineItem *item) {
  return !Ask(item, offsetof(CineXRefManager, allowSelect));
}

int32_t CineItemHasOverrides(CineItem *item) {
  return !Ask(item, offsetof(CineXRefManager, noOverrides));
}
