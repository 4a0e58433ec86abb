/*
** Modifier instances: one server applied to one item of a scene.  Their
** creation through the allocation callback and the channel declarations
** of the evaluation object, validation of a block's instances, and their
** runs in a cache through the attribute wrappers.
**
** An instance's data in a cache keeps the inputs it last read; a read of
** one of its outputs re-reads the inputs (upstream instances first) and
** runs the evaluate callback again only when one of them changed, so a
** cache never answers a stale output.  The instance's lock is held across
** the check and the run: one instance runs in one cache at a time.  Lock
** order: instance (upstream instances nest inside), stripe.
**
** Not yet complete: alternate caches, self-baked outputs at bake time and
** the value-object reads and writes of the attribute source.
*/
#include <stdio.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/heap.h>
#include <brevik/xtra.h>

#include "eval/evalint.h"
#include "item/itemint.h"

/* ---- The block's modifier record ----------------------------------------------------------- */

CineModBlock *Mod_Block(CineEvalBlock *block) {
  if (!block->mods) {
    CineModBlock *mb = (CineModBlock *)StdAlloc(sizeof(CineModBlock));
    NewList(&mb->servers);
    NewList(&mb->hints);
    block->mods = mb;
  }
  return block->mods;
}

CineModServer *Mod_ServerRecord(CineEvalBlock *block, CineMod2 *def, int32_t create) {
  CineModBlock *mb = create ? Mod_Block(block) : block->mods;
  if (!mb)
    return NULL;
  for (ENode *n = mb->servers.head; n->succ; n = n->succ)
    if (((CineModServer *)n)->def == def)
      return (CineModServer *)n;
  if (!create)
    return NULL;
  CineModServer *rec = (CineModServer *)StdAlloc(sizeof(CineModServer));
  rec->def = def;
  AddTail(&mb->servers, &rec->node);
  return rec;
}

static void FreeHint(CineModState *hint) {
  if (hint->name)
    FreeHeap(hint->name, strlen(hint->name) + 1);
  FreeHeap(hint, sizeof(CineModState));
}

/* Every instance (their last callbacks run), the server records and the
** hints; with the block. */
void Mod_FreeBlock(CineEvalBlock *block) {
  CineModBlock *mb = block->mods;
  if (!mb)
    return;
  mb->dying = 1;
  while (mb->servers.head->succ) {
    CineModServer *rec = (CineModServer *)mb->servers.head;
    while (rec->instances.count) {
      /* The items are gone: no chain is rebuilt. */
      CineModInst *inst = (CineModInst *)rec->instances.elements[rec->instances.count - 1];
      inst->flags &= (uint8_t)~MODF_PLACED;
      Mod_DestroyInstance(inst);
    }
    OrdFree(&rec->instances);
    Remove(&rec->node);
    FreeHeap(rec, sizeof(CineModServer));
  }
  while (mb->hints.head->succ) {
    CineModState *hint = (CineModState *)RemHead(&mb->hints);
    FreeHint(hint);
  }
  OrdFree(&mb->pendingHints);
  OrdFree(&mb->setupYes);
  OrdFree(&mb->setupNo);
  OrdFree(&block->timeNode.readers);
  if (mb->setup)
    CineEvalDestroy(mb->setup);
  FreeHeap(mb, sizeof(CineModBlock));
  block->mods = NULL;
}

/* Drops the validated state, telling "modifier.list" (event 1). */
void Mod_MarkNotValidated(CineEvalBlock *block) {
  if (block->validated) {
    block->validated = 0;
    if (gEval.modifierList)
      PortNotify(gEval.modifierList, &gEval, 1, 0);
  }
}

/* ---- Nodes --------------------------------------------------------------------------------- */

/* The channel's own node, made when missing; null for a channel outside
** the item's channels. */
CineEvalNode *Mod_BaseNode(CineEvalBlock *block, CineItem *item, int32_t channel) {
  CineEvalItem *record = CineEvalItemRecord(block, item, 1);
  if (!record)
    return NULL;
  CineEvalNode *node = CineEvalItemChannelNode(record, channel);
  return node ? record->entries[channel].load(std::memory_order_relaxed) : NULL;
}

static CineEvalNode *NewOutputNode(CineModInst *inst, CineEvalNode *base) {
  CineEvalBlock *block = inst->block;
  CineEvalNode *node = (CineEvalNode *)StdAlloc(sizeof(CineEvalNode));
  node->record = base->record;
  node->channel = base->channel;
  node->type = base->type;
  node->kind = base->kind;
  node->writer = inst;
  MTEnterCS(block->nodeLock);
  OrdAppend(&block->nodes, node);
  MTLeaveCS(block->nodeLock);
  XConAddItem(block->valueGroup, node);
  if (block->validating)
    OrdInsertUnique(&block->pendingOutputs, node, ComparePointers);
  return node;
}

static void FreeOutputNode(CineEvalBlock *block, CineEvalNode *node) {
  MTEnterCS(block->nodeLock);
  OrdRemoveElt(&block->nodes, node);
  MTLeaveCS(block->nodeLock);
  OrdRemoveElt(&block->pendingOutputs, node);
  XConRemoveItem(block->valueGroup, node);
  OrdFree(&node->readers);
  OrdFree(&node->partners);
  FreeHeap(node, sizeof(CineEvalNode));
}

/* Takes the node out of its channel's chain of versions. */
static void Unchain(CineEvalNode *node) {
  CineEvalNode *base = node->record->entries[node->channel].load(std::memory_order_relaxed);
  for (CineEvalNode *n = base; n; n = n->next)
    if (n->next == node) {
      n->next = node->next;
      break;
    }
  node->next = NULL;
}

/* Inputs and outputs go back to the channels' own values; the instance
** leaves the order list. */
void Mod_Unplace(CineModInst *inst) {
  if (!(inst->flags & MODF_PLACED))
    return;
  Remove(&inst->node);
  inst->node.succ = inst->node.pred = NULL;
  inst->flags &= (uint8_t)~MODF_PLACED;
  CineModBlock *mb = inst->block->mods;
  if (mb && mb->cursor == inst)
    mb->cursor = NULL;
  for (uint32_t i = 0; i < inst->attrCount; i++) {
    CineModAttr *a = &inst->attrs[i];
    if (a->output) {
      /* Readers of this version read what came before it. */
      CineEvalNode *base = a->output->record->entries[a->channel].load(std::memory_order_relaxed);
      CineEvalNode *prev = base;
      while (prev && prev->next && prev->next != a->output)
        prev = prev->next;
      for (uint32_t r = 0; r < a->output->readers.count; r++) {
        CineModInst *reader = (CineModInst *)a->output->readers.elements[r];
        for (uint32_t k = 0; k < reader->attrCount; k++)
          if (reader->attrs[k].input == a->output) {
            reader->attrs[k].input = prev;
            OrdInsertUnique(&prev->readers, reader, ComparePointers);
          }
      }
      OrdFree(&a->output->readers);
      Unchain(a->output);
    }
  }
  for (uint32_t i = 0; i < inst->attrCount; i++) {
    CineModAttr *a = &inst->attrs[i];
    if (a->input && a->item) {
      OrdRemoveElt(&a->input->readers, inst);
      a->input = Mod_BaseNode(inst->block, a->item, a->channel);
      OrdInsertUnique(&a->input->readers, inst, ComparePointers);
    }
  }
}

/* ---- Per-cache data ------------------------------------------------------------------------ */

static void ReleaseCacheRec(CineModInst *inst, CineModCacheRec *rec) {
  const CineMod2Callbacks *cb = inst->server->def->callbacks;
  if (rec->data && cb->releaseCacheData)
    cb->releaseCacheData(inst->server->def->userData, inst->data, rec->data);
  if (rec->inputs)
    FreeHeap(rec->inputs, sizeof(double) * inst->attrCount);
  if (rec->ints)
    FreeHeap(rec->ints, sizeof(int32_t) * inst->attrCount);
  FreeHeap(rec, sizeof(CineModCacheRec));
}

/* Forgets the instance's data in every cache. */
void Mod_ResetInstance(CineModInst *inst) {
  MTEnterCS(inst->lock);
  while (inst->caches.count)
    ReleaseCacheRec(inst, (CineModCacheRec *)OrdPop(&inst->caches));
  MTLeaveCS(inst->lock);
}

static CineModCacheRec *CacheRec(CineModInst *inst, CineEvalCache *cache) {
  for (uint32_t i = 0; i < inst->caches.count; i++) {
    CineModCacheRec *rec = (CineModCacheRec *)inst->caches.elements[i];
    if (rec->cache == cache)
      return rec;
  }
  CineModCacheRec *rec = (CineModCacheRec *)StdAlloc(sizeof(CineModCacheRec));
  rec->cache = cache;
  rec->inputs = (double *)StdAlloc(sizeof(double) * (inst->attrCount ? inst->attrCount : 1));
  rec->ints = (int32_t *)StdAlloc(sizeof(int32_t) * (inst->attrCount ? inst->attrCount : 1));
  OrdAppend(&inst->caches, rec);
  return rec;
}

/* ---- Creation and destruction -------------------------------------------------------------- */

extern const CineAttrOps gModInstanceOps;

static void FreeInstanceMemory(CineModInst *inst) {
  CineEvalBlock *block = inst->block;
  for (uint32_t i = 0; i < inst->attrCount; i++) {
    CineModAttr *a = &inst->attrs[i];
    if (a->input && !(block->mods && block->mods->dying))
      OrdRemoveElt(&a->input->readers, inst);
    if (a->output)
      FreeOutputNode(block, a->output);
  }
  if (inst->attrs)
    FreeHeap(inst->attrs, sizeof(CineModAttr) * inst->attrMax);
  if (inst->name)
    FreeHeap(inst->name, strlen(inst->name) + 1);
  OrdFree(&inst->caches);
  OrdFree(&inst->selfBaked);
  if (inst->lock)
    MTDestroyCriticalSection(inst->lock);
  inst->runs.~atomic();
  FreeHeap(inst, sizeof(CineModInst));
}

/*
** Mod_DestroyInstance: unplaced, out of the new-instance list and of its
** server record, its data dropped in every cache (slot 8), its hint
** record released to the pending table, slot 4, then freed.
*/
void Mod_DestroyInstance(CineModInst *inst) {
  Mod_Unplace(inst);
  if (inst->node.succ) {
    Remove(&inst->node);
    inst->node.succ = inst->node.pred = NULL;
  }
  Mod_ResetInstance(inst);
  if (inst->alternate && inst->alternate != inst->block->mods->setup)
    CineEvalDestroy(inst->alternate);
  inst->alternate = NULL;
  OrdRemoveElt(&inst->server->instances, inst);
  if (inst->hint) {
    inst->hint->instance = NULL;
    OrdAppend(&inst->block->mods->pendingHints, inst->hint);
    inst->hint = NULL;
  }
  const CineMod2Callbacks *cb = inst->server->def->callbacks;
  if (cb->freeInstance)
    cb->freeInstance(inst->server->def->userData, inst->data);
  FreeInstanceMemory(inst);
}

static void FreeInstanceArm(void *p) { FreeInstanceMemory((CineModInst *)p); }

/* Takes over a pending hint record of the instance's name. */
static void AdoptHint(CineModInst *inst) {
  CineModBlock *mb = Mod_Block(inst->block);
  for (uint32_t i = 0; i < mb->pendingHints.count; i++) {
    CineModState *hint = (CineModState *)mb->pendingHints.elements[i];
    if (strcmp(hint->name, inst->name) == 0) {
      OrdRemove(&mb->pendingHints, NULL, (int)i);
      hint->instance = inst;
      inst->hint = hint;
      return;
    }
  }
}

/*
** Creates the instance of the server record for the item: its name
** "server:ident:number", its lock, then the allocation callback declaring
** its channels.  Raises what the callback raised (nothing is kept).
*/
static CineModInst *CreateInstance(CineEvalBlock *block, CineModServer *rec, CineItem *item) {
  CineModInst *volatile made = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CineModInst *inst = (CineModInst *)StdAlloc(sizeof(CineModInst));
  new (&inst->runs) std::atomic<uint64_t>(0);
  inst->lock = MTCreateCriticalSectionForSure();
  CkptArm1(0, FreeInstanceArm, inst);
  inst->block = block;
  inst->server = rec;
  inst->item = item;
  inst->source.ops = &gModInstanceOps;
  inst->source.block = block;
  inst->evalObj.instance = inst;
  const char *ident = CineItemIdentString(item);
  const char *server = rec->def->name;
  size_t length = strlen(server) + (ident ? strlen(ident) : 0) + 16;
  char *name = (char *)StdAlloc(length);
  snprintf(name, length, "%s:%s:%d", server, ident ? ident : "", 0);
  inst->name = (char *)StdAlloc(strlen(name) + 1);
  memcpy(inst->name, name, strlen(name) + 1);
  FreeHeap(name, length);
  const CineMod2Callbacks *cb = rec->def->callbacks;
  inst->allocating = 1;
  if (cb->alloc)
    inst->data = cb->alloc(rec->def->userData, &inst->evalObj, item, NULL);
  inst->allocating = 0;
  OrdAppend(&rec->instances, inst);
  made = inst;
  CkptEnd();
  AdoptHint(made);
  return made;
}

/*
** Mod_ItemRemoved: before the item's record and nodes go, every instance
** that applies to the item or declared one of its channels is destroyed
** and its server record marked invalid, so that the next validation makes
** again what still holds.
*/
void Mod_ItemRemoved(CineEvalBlock *block, CineItem *item) {
  CineModBlock *mb = block->mods;
  if (!mb)
    return;
  for (ENode *n = mb->servers.head; n->succ; n = n->succ) {
    CineModServer *rec = (CineModServer *)n;
    for (uint32_t i = rec->instances.count; i-- > 0;) {
      CineModInst *inst = (CineModInst *)rec->instances.elements[i];
      int32_t uses = inst->item == item;
      for (uint32_t k = 0; !uses && k < inst->attrCount; k++)
        uses = inst->attrs[k].item == item;
      if (!uses)
        continue;
      Mod_DestroyInstance(inst);
      rec->valid = 0;
      if (i > rec->instances.count)
        i = rec->instances.count;
    }
  }
}

/* ---- Validation ---------------------------------------------------------------------------- */

static int32_t WordListHasType(const char *list, int32_t type) {
  char word[128];
  const char *p = list;
  while (p && *p) {
    while (*p == ' ' || *p == '\t' || *p == '\n')
      p++;
    size_t n = 0;
    while (p[n] && p[n] != ' ' && p[n] != '\t' && p[n] != '\n')
      n++;
    if (n && n < sizeof(word)) {
      memcpy(word, p, n);
      word[n] = 0;
      int32_t code = CineLookupType(word);
      if (code >= 0 && code == type)
        return 1;
    }
    p += n;
  }
  return 0;
}

/* Whether a changed type or graph concerns the server. */
static int32_t ServerConcerned(CineEvalBlock *block, CineMod2 *def) {
  for (uint32_t i = 0; i < block->changedTypes.count; i++) {
    int32_t type = (int32_t)(intptr_t)block->changedTypes.elements[i];
    if (!def->typeList || WordListHasType(def->typeList, type))
      return 1;
  }
  const char *graphs = Mod_Server(def) ? ServerGetInfoTag(Mod_Server(def), "modifier.graphList") : NULL;
  for (uint32_t i = 0; graphs && i < block->changedGraphs.count; i++) {
    const char *name = CinemaGraphName((CinemaGraph *)block->changedGraphs.elements[i]);
    size_t n = name ? strlen(name) : 0;
    for (const char *p = n ? strstr(graphs, name) : NULL; p; p = strstr(p + 1, name))
      if ((p == graphs || p[-1] == ' ') && (p[n] == 0 || p[n] == ' '))
        return 1;
  }
  return 0;
}

static int32_t Accepts(CineMod2 *def, CineItem *item) {
  int32_t volatile ok = 0;
  if (CKPT_BEGIN())
    return 0;
  ok = !def->callbacks->test || def->callbacks->test(def->userData, item) != 0;
  CkptEnd();
  return ok;
}

static int32_t EnumType(CineMod2 *def) {
  return def->typeName ? CineLookupType(def->typeName) : -1;
}

/* Drops the instances that fail their test, are no longer enumerated or
** were moved. */
static void CheckServer(CineEvalBlock *block, CineModServer *rec) {
  (void)block;
  CineMod2 *def = rec->def;
  int32_t type = EnumType(def);
  for (uint32_t i = rec->instances.count; i-- > 0;) {
    CineModInst *inst = (CineModInst *)rec->instances.elements[i];
    int32_t keep = !(inst->flags & MODF_MOVED);
    if (keep && type >= 0 && !CineItemTestType(inst->item, type))
      keep = 0;
    if (keep)
      keep = Accepts(def, inst->item);
    if (keep && def->callbacks->stillValid) {
      int32_t volatile valid = 0;
      if (!CKPT_BEGIN()) {
        valid = def->callbacks->stillValid(def->userData, inst->data, inst->item, NULL) != 0;
        CkptEnd();
      }
      keep = valid;
    }
    if (!keep)
      Mod_DestroyInstance(inst);
  }
}

static void FreeOrdArm(void *p) { OrdFree((Ord *)p); }

/* The new instance, or null when its creation failed (nothing raised). */
static CineModInst *TryCreate(CineEvalBlock *block, CineModServer *rec, CineItem *item) {
  CineModInst *volatile inst = NULL;
  if (!CKPT_BEGIN()) {
    inst = CreateInstance(block, rec, item);
    CkptEnd();
  }
  return (CineModInst *)inst;
}

/* Makes the instances of the items enumerated that have none.  Raises
** 0x80000002. */
static void Populate(CineEvalBlock *block, CineModServer *rec) {
  CineMod2 *def = rec->def;
  Cinema *scene = block->scene;
  int32_t type = EnumType(def);
  if (def->typeName && type < 0) {
    rec->valid = 1;
    return;
  }
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  /* The items that have an instance, by address. */
  Ord have;
  OrdInit(&have);
  CkptArm1(1, FreeOrdArm, &have);
  for (uint32_t i = 0; i < rec->instances.count; i++)
    OrdAppend(&have, ((CineModInst *)rec->instances.elements[i])->item);
  OrdSort(&have, ComparePointers);
  int32_t count = CineItemCount(scene, type);
  for (int32_t i = 0; i < count; i++) {
    CineItem *item = CineItemByIndex(scene, type, i);
    if (!item || OrdSearch(&have, item, ComparePointers) >= 0 || !Accepts(def, item))
      continue;
    CineModInst *inst = TryCreate(block, rec, item);
    if (!inst) {
      DBLprintf(1, "failed to create modifier: %s for %s\n", def->name,
                CineItemUniqueName(item));
      continue;
    }
    AddHead(&block->newInstances, &inst->node);
  }
  rec->valid = 1;
  CkptEnd();
}

static int32_t TakesPart(CineEvalBlock *block, CineModServer *rec) {
  const char *required =
      Mod_Server(rec->def) ? ServerGetInfoTag(Mod_Server(rec->def), "modifier.required") : NULL;
  if (!required || rec->instances.count)
    return 1;
  int32_t type = CineLookupType(required);
  return type >= 0 && CineItemCount(block->scene, type) > 0;
}

static void RestoreValidating(void *p, int32_t value) {
  ((CineEvalBlock *)p)->validating = value;
}

/*
** CineEvalValidateModifiers: nothing while validated.  Otherwise (in flux
** it prints the failed-check line and raises 0x80000000) drops stale
** instances, creates the missing ones, orders the new ones in, frees the
** pending hints and marks the block validated.  Failures pass to the
** caller; the validated flag stays clear then.
*/
void CineEvalValidateModifiers(CineEvalBlock *block) {
  if (!block || block->validated)
    return;
  if (CinemaInFlux(block->scene)) {
    Act_FailedCheck(__LINE__, "Validating modifiers while cinema is in flux !", "modFlux");
    CkptRecover((KxResult)0x80000000u);
  }
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CineModBlock *mb = Mod_Block(block);
  block->pendingOutputs.count = 0;
  mb->setupYes.count = mb->setupNo.count = 0;
  CkptArm2PI(1, RestoreValidating, block, block->validating);
  block->validating = 1;
  mb->hasCycles = 0;
  /* New instances left from a failed pass are placed again. */
  for (ENode *n = gModDefs.head; n && n->succ; n = n->succ) {
    CineMod2 *def = (CineMod2 *)n;
    if (Mod_FindDef(def->name) != def)
      continue;
    CineModServer *rec = Mod_ServerRecord(block, def, 1);
    if (!TakesPart(block, rec))
      continue;
    if (rec->valid && ServerConcerned(block, def))
      rec->valid = 0;
    if (!rec->valid)
      CheckServer(block, rec);
  }
  for (ENode *n = mb->servers.head; n->succ; n = n->succ) {
    CineModServer *rec = (CineModServer *)n;
    if (!rec->valid && TakesPart(block, rec))
      Populate(block, rec);
  }
  if (block->newInstances.head->succ)
    Mod_OrderPass(block);
  while (mb->pendingHints.count) {
    CineModState *hint = (CineModState *)OrdPop(&mb->pendingHints);
    Remove(&hint->node);
    FreeHint(hint);
  }
  block->changedTypes.count = 0;
  block->changedGraphs.count = 0;
  block->validated = 1;
  CkptEnd();
}

/* ---- Declaring channels -------------------------------------------------------------------- */

static CineModInst *Allocating(CineModEvalObj *eval) {
  CineModInst *inst = eval ? eval->instance : NULL;
  if (!inst || !inst->allocating)
    CkptRecover((KxResult)0x80000009u);
  return inst;
}

static int32_t AddAttr(CineModInst *inst, CineItem *item, int32_t channel, uint32_t flags,
                       CineEvalNode *base) {
  if (inst->attrCount == inst->attrMax) {
    uint32_t grown = inst->attrMax ? inst->attrMax * 2 : 4;
    inst->attrs = (CineModAttr *)StdRealloc(inst->attrs, sizeof(CineModAttr) * inst->attrMax,
                                            sizeof(CineModAttr) * grown);
    inst->attrMax = grown;
  }
  CineModAttr *a = &inst->attrs[inst->attrCount];
  a->item = item;
  a->channel = channel;
  a->flags = flags;
  if (flags & CINE_MODCHAN_OUTPUT)
    a->output = NewOutputNode(inst, base);
  if ((flags & CINE_MODCHAN_INPUT) || !(flags & CINE_MODCHAN_OUTPUT)) {
    a->input = base;
    OrdInsertUnique(&base->readers, inst, ComparePointers);
  }
  return (int32_t)inst->attrCount++;
}

/*
** CineEval2AddChannel: an attribute for the item's channel (flags
** CINE_MODCHAN_*), its index in call order.  Raises 0x80000009 outside
** the allocation callback, 0x80000015 for a channel not below the item's
** count, 0x80000002.
*/
int32_t CineEval2AddChannel(CineModEvalObj *eval, CineItem *item, int32_t channel,
                            int32_t flags) {
  CineModInst *inst = Allocating(eval);
  if (!item || channel < 0 || channel >= CineChannelCount(item))
    CkptRecover((KxResult)0x80000015u);
  CineEvalNode *base = Mod_BaseNode(inst->block, item, channel);
  if (!base)
    CkptRecover((KxResult)0x80000015u);
  return AddAttr(inst, item, channel, (uint32_t)flags, base);
}

/* CineEval2AddChannelName: as CineEval2AddChannel by name; an unknown name
** raises 0x80000017. */
int32_t CineEval2AddChannelName(CineModEvalObj *eval, CineItem *item, const char *name,
                                int32_t flags) {
  Allocating(eval);
  int32_t channel = item && name ? CineItemLookupChannel(item, name) : -1;
  if (channel < 0)
    CkptRecover((KxResult)0x80000017u);
  return CineEval2AddChannel(eval, item, channel, flags);
}

/* CineEval2AddTime: an input reading the evaluation time; the instance is
** time-dependent.  Raises 0x80000009 outside allocation. */
int32_t CineEval2AddTime(CineModEvalObj *eval) {
  CineModInst *inst = Allocating(eval);
  inst->timeDependent = 1;
  return AddAttr(inst, NULL, -1, CINE_MODCHAN_INPUT, &inst->block->timeNode);
}

/* CineEval2SelfBake: the output of the attribute is baked by the modifier
** itself.  Raises 0x80000015 for an attribute without output. */
void CineEval2SelfBake(CineModEvalObj *eval, int32_t attribute) {
  CineModInst *inst = eval ? eval->instance : NULL;
  if (!inst || attribute < 0 || (uint32_t)attribute >= inst->attrCount ||
      !inst->attrs[attribute].output)
    CkptRecover((KxResult)0x80000015u);
  OrdInsertUnique(&inst->selfBaked, inst->attrs[attribute].output, ComparePointers);
}

Cinema *CineEval2InterfaceContext(CineModEvalObj *eval) {
  return eval && eval->instance ? eval->instance->block->scene : NULL;
}

Cinema *CineEval2AttrContext(CineModAttrs *attrs) {
  return attrs && attrs->block ? attrs->block->scene : NULL;
}

static CineModInst *InstanceOf(CineAttrSource *source) {
  return (CineModInst *)(void *)((char *)source - offsetof(CineModInst, source));
}

/* CineEval2IsSetup: 1 when the instance evaluates in a cache of the setup
** action (no parent) or of an edit action over such a setup action alone;
** 0 otherwise and for other attribute sources. */
int32_t CineEval2IsSetup(CineModAttrs *attrs) {
  if (!attrs || !attrs->ops->isInstance)
    return 0;
  CineModInst *inst = InstanceOf(attrs);
  CineAction *action = inst->current ? inst->current->action : NULL;
  if (!action)
    return 0;
  if (action->type == CINE_ACTION_SETUP && action->parents.count == 0)
    return 1;
  if (action->type == CINE_ACTION_EDIT && action->parents.count == 2) {
    CineAction *first = (CineAction *)action->parents.elements[0];
    return first->type == CINE_ACTION_SETUP && first->parents.count == 0;
  }
  return 0;
}

/* ---- Reading and writing in a cache -------------------------------------------------------- */

/* The node's value in the cache, computed when needed (an instance's
** output by running it).  Raises what the computation raised. */
CineEvalValue *Mod_ReadNode(CineEvalCache *cache, CineEvalNode *node) {
  if (node->writer)
    return CineModComputeOutput(cache, node);
  if (!node->record) {
    CineEvalValue *v = (CineEvalValue *)XtraFastGetDB(cache->values, node);
    if (!v) {
      CineEvalCacheSetTime(cache, cache->time);
      v = (CineEvalValue *)XtraFastGetDB(cache->values, node);
    }
    return v;
  }
  return CineEvalComputeNode(cache, node);
}

static CineModAttr *InputAttr(CineModInst *inst, int32_t index) {
  if (!inst->current)
    CkptRecover((KxResult)0x80000003u);
  if (index < 0 || (uint32_t)index >= inst->attrCount)
    CkptRecover((KxResult)0x80000015u);
  CineModAttr *a = &inst->attrs[index];
  if (!a->input)
    CkptRecover((KxResult)0x80000009u);
  return a;
}

static CineModAttr *OutputAttr(CineModInst *inst, int32_t index) {
  if (!inst->current)
    CkptRecover((KxResult)0x80000003u);
  if (index < 0 || (uint32_t)index >= inst->attrCount)
    CkptRecover((KxResult)0x80000015u);
  CineModAttr *a = &inst->attrs[index];
  if (!a->output)
    CkptRecover((KxResult)0x80000009u);
  return a;
}

/* The cache an input is read in: the alternate's for flag 4 when set. */
static CineEvalCache *ReadCache(CineModInst *inst, CineModAttr *a) {
  if ((a->flags & CINE_MODCHAN_ALTERNATE) && inst->alternate && inst->alternate->cache)
    return inst->alternate->cache;
  return inst->current;
}

static double InstGetFloat(CineAttrSource *source, int32_t index) {
  CineModInst *inst = InstanceOf(source);
  CineModAttr *a = InputAttr(inst, index);
  CineEvalValue *v = Mod_ReadNode(ReadCache(inst, a), a->input);
  if (!v)
    return 0.0;
  return a->input->kind == CINE_KIND_INT ? (double)v->i : v->d;
}

static int32_t InstGetInt(CineAttrSource *source, int32_t index) {
  CineModInst *inst = InstanceOf(source);
  CineModAttr *a = InputAttr(inst, index);
  CineEvalValue *v = Mod_ReadNode(ReadCache(inst, a), a->input);
  if (!v)
    return 0;
  return a->input->kind == CINE_KIND_INT ? v->i : (int32_t)v->d;
}

static void *InstReadVal(CineAttrSource *source, int32_t index) {
  CineModInst *inst = InstanceOf(source);
  CineModAttr *a = InputAttr(inst, index);
  CineEvalValue *v = Mod_ReadNode(ReadCache(inst, a), a->input);
  return v ? v->storage : NULL;
}

/* An object or gradient output's storage, made once per cache value by the
** channel's storage type ("gradstack" for gradients), so that the writer
** has a value to write into. */
static void OutputStorage(CineEvalValue *v, CineEvalNode *node) {
  if (v->storage || (node->kind != CINE_KIND_OBJECT && node->kind != CINE_KIND_GRADIENT))
    return;
  ExoType *type = node->kind == CINE_KIND_GRADIENT
                      ? ExoTypeLookup(0, "gradstack")
                      : CineChannelStorageType(node->record->item, (int32_t)node->channel);
  if (!type || !type->alloc)
    return;
  v->storage = type->alloc(type);
  v->storageType = type;
  v->typeCode = (uint16_t)type->code;
}

static CineEvalValue *OutputValue(CineModInst *inst, CineEvalNode *node) {
  CineEvalCache *cache = inst->current;
  MTCriticalSection stripe = inst->block->stripes[Eval_Stripe(node->record, node->channel)];
  MTEnterCS(stripe);
  CineEvalValue *v = (CineEvalValue *)XtraGetAlloc(cache->values, node);
  if (v && node->record)
    OutputStorage(v, node);
  MTLeaveCS(stripe);
  return v;
}

static void *InstWriteVal(CineAttrSource *source, int32_t index) {
  CineModInst *inst = InstanceOf(source);
  CineModAttr *a = OutputAttr(inst, index);
  return OutputValue(inst, a->output)->storage;
}

static void InstSetFloat(CineAttrSource *source, int32_t index, double value) {
  CineModInst *inst = InstanceOf(source);
  CineModAttr *a = OutputAttr(inst, index);
  CineEvalValue *v = OutputValue(inst, a->output);
  if (a->output->kind == CINE_KIND_INT)
    v->i = (int32_t)value;
  else
    v->d = value;
}

static void InstSetInt(CineAttrSource *source, int32_t index, int32_t value) {
  CineModInst *inst = InstanceOf(source);
  CineModAttr *a = OutputAttr(inst, index);
  CineEvalValue *v = OutputValue(inst, a->output);
  if (a->output->kind == CINE_KIND_INT)
    v->i = value;
  else
    v->d = (double)value;
}

const CineAttrOps gModInstanceOps = {InstGetFloat, InstGetInt, InstReadVal, InstWriteVal,
                                         InstWriteVal, InstSetFloat, InstSetInt, 1};

void *CineEval2AttrReadVal(CineModAttrs *attrs, int32_t index) {
  return attrs->ops->readVal(attrs, index);
}
void *CineEval2AttrWriteVal(CineModAttrs *attrs, int32_t index) {
  return attrs->ops->writeVal(attrs, index);
}
void *CineEval2AttrWriteRawVal(CineModAttrs *attrs, int32_t index) {
  return attrs->ops->writeRawVal(attrs, index);
}

/* ---- Alternates ---------------------------------------------------------------------------- */

static CineModInst *Evaluating(CineModEvalObj *eval) {
  CineModInst *inst = eval ? eval->instance : NULL;
  if (!inst || !inst->current)
    CkptRecover((KxResult)0x80000003u);
  return inst;
}

static CineEval *PrivateAlternate(CineModInst *inst) {
  if (!inst->alternate) {
    CineEval *alt = CineEvalCreateSpecial(inst->block->scene, 2);
    inst->alternate = alt;
    CineEvalSetAction(alt, inst->current->action);
    CineEvalSetTime(alt, inst->current->time);
  }
  return inst->alternate;
}

/*
** CineEval2SetAlternateTime: the instance's alternate (a private context
** on the action of the cache being evaluated, made on first use) moves to
** time; inputs declared with CINE_MODCHAN_ALTERNATE read it.  Raises
** 0x80000003 outside an evaluation, 0x80000002.
*/
void CineEval2SetAlternateTime(CineModEvalObj *eval, double time) {
  CineModInst *inst = Evaluating(eval);
  CineEval *alt = PrivateAlternate(inst);
  if (alt != inst->block->mods->setup)
    CineEvalSetTime(alt, time);
  KxResult code = CinemaEvaluate(alt);
  if (code)
    CkptRecover(code);
}

/* CineEval2SetAlternateSetup: the alternate becomes the block's shared
** setup context (the setup action at time 0).  Raises 0x8000001b when the
** instance has an alternate already. */
void CineEval2SetAlternateSetup(CineModEvalObj *eval) {
  CineModInst *inst = eval ? eval->instance : NULL;
  if (!inst)
    CkptRecover((KxResult)0x80000003u);
  if (inst->alternate)
    CkptRecover((KxResult)0x8000001Bu);
  CineModBlock *mb = Mod_Block(inst->block);
  if (!mb->setup) {
    CineEval *setup = CineEvalCreateSpecial(inst->block->scene, 2);
    mb->setup = setup;
    CineEvalSetAction(setup, CineActionGetDefault(inst->block->scene, CINE_ACTION_SETUP));
    CineEvalSetTime(setup, 0.0);
  }
  inst->alternate = mb->setup;
  KxResult code = CinemaEvaluate(mb->setup);
  if (code)
    CkptRecover(code);
}

/* CineEval2ClearAlternate: drops the alternate; a private one is destroyed,
** the shared setup context kept. */
void CineEval2ClearAlternate(CineModEvalObj *eval) {
  CineModInst *inst = eval ? eval->instance : NULL;
  if (!inst || !inst->alternate)
    return;
  if (inst->alternate != inst->block->mods->setup)
    CineEvalDestroy(inst->alternate);
  inst->alternate = NULL;
}

double CineEval2AttrGetFloat(CineModAttrs *attrs, int32_t index) {
  return attrs->ops->getFloat(attrs, index);
}
int32_t CineEval2AttrGetInt(CineModAttrs *attrs, int32_t index) {
  return attrs->ops->getInt(attrs, index);
}
void CineEval2AttrSetFloat(CineModAttrs *attrs, int32_t index, double value) {
  attrs->ops->setFloat(attrs, index, value);
}
void CineEval2AttrSetInt(CineModAttrs *attrs, int32_t index, int32_t value) {
  attrs->ops->setInt(attrs, index, value);
}
void CineEval2AttrSetWrapResult(CineModAttrs *attrs, KxResult code) {
  if (attrs)
    attrs->result = code;
}

/* The outputs of the node's readers are invalid in the cache (and so on
** downstream through CineEvalValueInvalidate). */
void Mod_InvalidateReaders(CineEvalCache *cache, CineEvalNode *node) {
  for (uint32_t r = 0; r < node->readers.count; r++) {
    CineModInst *reader = (CineModInst *)node->readers.elements[r];
    for (uint32_t i = 0; i < reader->attrCount; i++) {
      CineEvalNode *out = reader->attrs[i].output;
      if (out)
        CineEvalValueInvalidate(cache, out, (CineEvalValue *)XtraFastGetDB(cache->values, out), 0);
    }
  }
}

/* The node this version follows in its chain. */
static CineEvalNode *Previous(CineEvalNode *node) {
  CineEvalNode *prev = node->record->entries[node->channel].load(std::memory_order_relaxed);
  while (prev && prev->next != node)
    prev = prev->next;
  return prev;
}

/* Reads every input into the cache record; 1 when one differs from what
** the record held (or the record was not valid). */
static int32_t ReadInputs(CineModInst *inst, CineEvalCache *cache, CineModCacheRec *rec) {
  int32_t changed = !rec->valid;
  for (uint32_t i = 0; i < inst->attrCount; i++) {
    CineModAttr *a = &inst->attrs[i];
    if (!a->input)
      continue;
    CineEvalValue *v = Mod_ReadNode(cache, a->input);
    /* Values read elsewhere (the alternate) or not kept here: always run. */
    if (!v || (a->flags & CINE_MODCHAN_ALTERNATE) ||
        (a->input->kind != CINE_KIND_FLOAT && a->input->kind != CINE_KIND_INT)) {
      changed = 1;
      continue;
    }
    if (rec->inputs[i] != v->d || rec->ints[i] != v->i)
      changed = 1;
    rec->inputs[i] = v->d;
    rec->ints[i] = v->i;
  }
  return changed;
}

/* Calls the evaluate callback (not for a disabled instance) in a frame of
** its own: a raise ends it and its code becomes the result. */
static void RunEvaluate(CineModInst *inst) {
  const CineMod2Callbacks *cb = inst->server->def->callbacks;
  inst->source.result = 0;
  inst->runs.fetch_add(1, std::memory_order_relaxed);
  if (CKPT_BEGIN()) {
    inst->source.result = CkptLatchCode();
    return;
  }
  if (cb->evaluate && (!inst->hint || (inst->hint->flags & MODHINT_ENABLED)))
    cb->evaluate(inst->server->def->userData, inst->data, &inst->source, NULL);
  CkptEnd();
}

static void LeaveInstance(void *p) {
  CineModInst *inst = (CineModInst *)p;
  inst->current = NULL;
  inst->flags &= (uint8_t)~MODF_EVAL;
  MTLeaveCS(inst->lock);
}

/*
** CineModComputeOutput: the value of an instance's output node in the
** cache.  The instance runs (under its lock) when it has no data in the
** cache or one of its inputs changed since its last run; outputs the
** callback leaves unwritten pass the value before them through.  A raise
** inside the callback ends it; its code becomes the instance's result and
** the outputs keep what they held.  Raises 0x80000002.
*/
CineEvalValue *CineModComputeOutput(CineEvalCache *cache, CineEvalNode *node) {
  CineModInst *inst = node->writer;
  CineEvalValue *volatile out = (CineEvalValue *)XtraFastGetDB(cache->values, node);
  if (out && (out->flags.load(std::memory_order_acquire) & EVV_VALID))
    return (CineEvalValue *)out;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  MTEnterCS(inst->lock);
  CkptArm1(1, LeaveInstance, inst);
  if (inst->current == cache)
    CkptRecover((KxResult)0x8000001Bu); /* read of its own output while running */
  inst->current = cache;
  inst->flags |= MODF_EVAL;
  CineModCacheRec *rec = CacheRec(inst, cache);
  if (ReadInputs(inst, cache, rec)) {
    for (uint32_t i = 0; i < inst->attrCount; i++) {
      CineModAttr *a = &inst->attrs[i];
      if (!a->output)
        continue;
      CineEvalNode *prev = Previous(a->output);
      CineEvalValue *pv = prev ? Mod_ReadNode(cache, prev) : NULL;
      CineEvalValue *v = OutputValue(inst, a->output);
      if (pv) {
        v->d = pv->d;
        v->i = pv->i;
        /* An object output starts from the value it overrides. */
        if (pv->storage && v->storage && pv->storageType == v->storageType && v->storageType->method)
          v->storageType->method(v->storageType, v->storage, EXO_M_COPY, pv->storage);
      }
    }
    RunEvaluate(inst);
    rec->valid = 1;
  }
  for (uint32_t i = 0; i < inst->attrCount; i++)
    if (inst->attrs[i].output)
      OutputValue(inst, inst->attrs[i].output)
          ->flags.fetch_or(EVV_VALID | (EVV_VARYING << EVV_STATE_SHIFT), std::memory_order_release);
  out = OutputValue(inst, node);
  CkptEnd();
  return (CineEvalValue *)out;
}
