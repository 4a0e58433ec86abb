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
** The instance's data in a cache also records which attributes its last
** run read and wrote: invalidation follows only what really flowed in, and
** the dependency queries measured in a cache walk it.  A change of an
** input asks slot 5 whether it matters; a value recomputed for a reader
** that keeps data in the cache is told through slot 9; slot 8 releases
** that data.  Instances with a simulation interface step instead of
** evaluating while their cache simulates.
**
** Servers of the modifier class that are not callback-table definitions
** take part through their server objects (see "Plug-in servers" below):
** one instance per (item, master channel) their scan names.  The
** attribute reads and writes themselves, value objects included, are the
** evaluation object's (evalobj.cpp, "mod.eval").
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

static void ReadServerTags(CineEvalBlock *block, CineModServer *rec, Server *server);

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
  ReadServerTags(block, rec, Mod_Server(def));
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
  if (mb->hostWatched)
    GlobalPortDetach("plugin-database", block);
  mb->hostWatched = 0;
  while (mb->servers.head->succ) {
    CineModServer *rec = (CineModServer *)mb->servers.head;
    while (rec->instances.count) {
      /* The items are gone: no chain is rebuilt. */
      CineModInst *inst = (CineModInst *)rec->instances.elements[rec->instances.count - 1];
      inst->flags &= (uint8_t)~MODF_PLACED;
      Mod_DestroyInstance(inst);
    }
    OrdFree(&rec->instances);
    OrdFree(&rec->guids);
    Remove(&rec->node);
    if (rec->host)
      Mod_FreePluginRecord(rec);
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
  OrdFree(&block->timeNode.partners);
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

static void FreeOutputNode(CineEvalBlock *block, CineEvalNode *node) {
  MTEnterCS(block->nodeLock);
  Eval_NodeListRemove(block, node);
  MTLeaveCS(block->nodeLock);
  OrdRemoveElt(&block->pendingOutputs, node);
  XConRemoveItem(block->valueGroup, node);
  OrdFree(&node->readers);
  OrdFree(&node->partners);
  FreeHeap(node, sizeof(CineEvalNode));
}

static void FreeOutputNodeArm(void *block, void *node) {
  FreeOutputNode((CineEvalBlock *)block, (CineEvalNode *)node);
}

static void LeaveNodeLockArm(void *block) { MTLeaveCS(((CineEvalBlock *)block)->nodeLock); }

/* Raises 0x80000002 (nothing made). */
static CineEvalNode *NewOutputNode(CineModInst *inst, CineEvalNode *base) {
  CineEvalBlock *block = inst->block;
  CineEvalNode *node = (CineEvalNode *)StdAlloc(sizeof(CineEvalNode));
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CkptArm2(0, FreeOutputNodeArm, block, node);
  node->record = base->record;
  node->channel = base->channel;
  node->type = base->type;
  node->kind = base->kind;
  node->writer = inst;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  MTEnterCS(block->nodeLock);
  CkptArm1(1, LeaveNodeLockArm, block);
  Eval_NodeListAdd(block, node);
  CkptEnd();
  XConAddItem(block->valueGroup, node);
  if (block->validating)
    OrdInsertUnique(&block->pendingOutputs, node, ComparePointers);
  CkptEnd();
  return node;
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

static uint32_t RecSlots(const CineModInst *inst) { return inst->attrCount ? inst->attrCount : 1; }

/* Frees the record; the data the modifier kept in it goes to slot 8 (a
** raise there is absorbed: the record goes anyway). */
static void ReleaseCacheRec(CineModInst *inst, CineModCacheRec *rec) {
  const CineMod2Callbacks *cb = inst->server->def->callbacks;
  if (rec->data && cb->releaseCacheData) {
    if (!CKPT_BEGIN()) {
      cb->releaseCacheData(inst->server->def->userData, inst->data, rec->data);
      CkptEnd();
    }
  }
  uint32_t n = RecSlots(inst);
  if (rec->inputs)
    FreeHeap(rec->inputs, sizeof(double) * n);
  if (rec->ints)
    FreeHeap(rec->ints, sizeof(int32_t) * n);
  if (rec->read)
    FreeHeap(rec->read, 2 * n);
  FreeHeap(rec, sizeof(CineModCacheRec));
}

/* Forgets the instance's data in every cache. */
void Mod_ResetInstance(CineModInst *inst) {
  MTEnterCS(inst->lock);
  for (;;) {
    MTEnterCS(inst->recLock);
    CineModCacheRec *rec = inst->caches.count ? (CineModCacheRec *)OrdPop(&inst->caches) : NULL;
    MTLeaveCS(inst->recLock);
    if (!rec)
      break;
    ReleaseCacheRec(inst, rec);
  }
  MTLeaveCS(inst->lock);
}

/* A record made for n attributes that never joined its instance's list. */
static void FreeRecArm(void *p, int32_t n) {
  CineModCacheRec *rec = (CineModCacheRec *)p;
  FreeHeap(rec->inputs, sizeof(double) * (uint32_t)n);
  FreeHeap(rec->ints, sizeof(int32_t) * (uint32_t)n);
  FreeHeap(rec->read, 2 * (uint32_t)n);
  FreeHeap(rec, sizeof(CineModCacheRec));
}

static void LeaveRecLockArm(void *p) { MTLeaveCS(((CineModInst *)p)->recLock); }

/* The instance's data in the cache, or null. */
CineModCacheRec *Mod_FindCacheRec(CineModInst *inst, CineEvalCache *cache) {
  CineModCacheRec *found = NULL;
  MTEnterCS(inst->recLock);
  for (uint32_t i = 0; i < inst->caches.count && !found; i++)
    if (((CineModCacheRec *)inst->caches.elements[i])->cache == cache)
      found = (CineModCacheRec *)inst->caches.elements[i];
  MTLeaveCS(inst->recLock);
  return found;
}

/* The instance's data in the cache, made when missing (instance lock
** held).  Raises 0x80000002 (nothing kept). */
CineModCacheRec *Mod_CacheRec(CineModInst *inst, CineEvalCache *cache) {
  CineModCacheRec *rec = Mod_FindCacheRec(inst, cache);
  if (rec)
    return rec;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  uint32_t n = RecSlots(inst);
  rec = (CineModCacheRec *)StdAlloc(sizeof(CineModCacheRec));
  CkptArm2PI(0, FreeRecArm, rec, (int32_t)n);
  rec->cache = cache;
  rec->inputs = (double *)StdAlloc(sizeof(double) * n);
  rec->ints = (int32_t *)StdAlloc(sizeof(int32_t) * n);
  rec->read = (uint8_t *)StdAlloc(2 * n);
  rec->written = rec->read + n;
  MTEnterCS(inst->recLock);
  CkptArm1(1, LeaveRecLockArm, inst);
  OrdAppend(&inst->caches, rec);
  CkptEnd();
  return rec;
}

/*
** CineEvalSimStepPrepare: binds the instance to the cache: the cache
** becomes its current one and its data there (made when missing) its
** current data.  The instance's lock is held.  Raises 0x80000002.
*/
void CineEvalSimStepPrepare(CineModInst *inst, CineEvalCache *cache) {
  CineModCacheRec *rec = Mod_CacheRec(inst, cache);
  inst->current = cache;
  inst->currentRec = rec;
}

/* CineEvalSimStepChannel: the instance's data in the cache is no longer
** valid (its next read runs it) and its outputs' values there are
** invalidated (fully with full). */
void CineEvalSimStepChannel(CineEvalCache *cache, CineModInst *inst, CineModCacheRec *rec,
                            int32_t full) {
  if (rec)
    rec->valid = 0;
  for (uint32_t i = 0; i < inst->attrCount; i++) {
    CineEvalNode *out = inst->attrs[i].output;
    if (out)
      CineEvalValueInvalidate(cache, out, (CineEvalValue *)XtraFastGetDB(cache->values, out), full);
  }
}

/*
** CineModInstReset: under the block lock, in every cache where the
** instance holds valid data, that data and the outputs' values are
** invalidated (fully); the next read there runs the instance again.
*/
void CineModInstReset(CineEvalBlock *block, CineModInst *inst) {
  MTEnterCS(block->lock);
  for (ENode *n = block->caches.head; n->succ; n = n->succ) {
    CineEvalCache *cache = (CineEvalCache *)n;
    CineModCacheRec *rec = Mod_FindCacheRec(inst, cache);
    if (rec && rec->valid)
      CineEvalSimStepChannel(cache, inst, rec, 1);
  }
  MTLeaveCS(block->lock);
}

/* Every instance of the block, by server record. */
#define FOR_EACH_INSTANCE(mb, inst)                                                              \
  for (ENode *srv_ = (mb)->servers.head; srv_->succ; srv_ = srv_->succ)                           \
    for (uint32_t k_ = 0; k_ < ((CineModServer *)srv_)->instances.count; k_++)                    \
      if (CineModInst *inst = (CineModInst *)((CineModServer *)srv_)->instances.elements[k_])

/*
** Mod_SetupChanged (an action's parents changed): under the block lock,
** every instance whose data in a cache asked whether it evaluates the
** setup action has that data and its outputs invalidated there.
*/
void Mod_SetupChanged(CineEvalBlock *block) {
  CineModBlock *mb = block->mods;
  if (!mb)
    return;
  MTEnterCS(block->lock);
  for (ENode *n = block->caches.head; n->succ; n = n->succ) {
    CineEvalCache *cache = (CineEvalCache *)n;
    FOR_EACH_INSTANCE(mb, inst) {
      CineModCacheRec *rec = Mod_FindCacheRec(inst, cache);
      if (rec && (rec->flags & MODREC_SETUP))
        CineEvalSimStepChannel(cache, inst, rec, 0);
    }
  }
  MTLeaveCS(block->lock);
}

/* Mod_ReleaseCache (the cache is being destroyed): every instance's data
** in it is released (slot 8). */
void Mod_ReleaseCache(CineEvalCache *cache) {
  CineModBlock *mb = cache->block->mods;
  if (!mb || mb->dying)
    return;
  FOR_EACH_INSTANCE(mb, inst) {
    CineModCacheRec *rec = Mod_FindCacheRec(inst, cache);
    if (!rec)
      continue;
    MTEnterCS(inst->recLock);
    OrdRemoveElt(&inst->caches, rec);
    MTLeaveCS(inst->recLock);
    ReleaseCacheRec(inst, rec);
  }
}

void Mod_SetCacheData(CineModInst *inst, void *data) {
  CineModCacheRec *rec = inst ? inst->currentRec : NULL;
  if (!rec)
    CkptRecover((KxResult)0x80000003u);
  const CineMod2Callbacks *cb = inst->server->def->callbacks;
  void *old = rec->data;
  rec->data = data;
  if (data)
    __atomic_store_n(&inst->server->wantsNotify, 1, __ATOMIC_RELAXED);
  if (old && old != data && cb->releaseCacheData)
    cb->releaseCacheData(inst->server->def->userData, inst->data, old);
}

void *Mod_CacheData(CineModInst *inst) {
  return inst && inst->currentRec ? inst->currentRec->data : NULL;
}

/* Instance locks the calling thread holds (runs nest upstream runs). */
static thread_local int32_t tHeld;

static void UnbindArm(void *p) {
  CineModInst *inst = (CineModInst *)p;
  inst->current = NULL;
  inst->currentRec = NULL;
  tHeld--;
  MTLeaveCS(inst->lock);
}

/*
** CineEvalInputRecomputed: tells the reader that the node got a new value
** in the cache (slot 9 with the node's item, channel and code), when its
** server keeps cache data and has not lacked the slot before, the reader
** has no alternate and is free (not running, and the calling thread runs
** no instance, so that no lock is taken against the lock order), and it
** holds data in the cache.  A missing slot stops the calls for the
** server.  A raise inside the callback is absorbed.
*/
void CineEvalInputRecomputed(CineEvalCache *cache, CineModInst *reader, CineEvalNode *node,
                             int32_t code) {
  CineModServer *server = reader->server;
  if (__atomic_load_n(&server->noNotify, __ATOMIC_RELAXED) ||
      !__atomic_load_n(&server->wantsNotify, __ATOMIC_RELAXED) || tHeld)
    return;
  const CineMod2Callbacks *cb = server->def->callbacks;
  if (!cb->inputRecomputed) {
    __atomic_store_n(&server->noNotify, 1, __ATOMIC_RELAXED);
    return;
  }
  CineModCacheRec *rec = Mod_FindCacheRec(reader, cache);
  if (!rec || !rec->data)
    return;
  if (CKPT_BEGIN())
    return;
  MTEnterCS(reader->lock);
  tHeld++;
  CkptArm1(1, UnbindArm, reader);
  if (!reader->alternate && !reader->current) {
    CineEvalSimStepPrepare(reader, cache);
    cb->inputRecomputed(server->def->userData, reader->data,
                        node->record ? node->record->item : NULL,
                        node->record ? (int32_t)node->channel : -1, code);
  }
  CkptEnd();
}

/* Mod_NotifyReaders: the node's value became valid in the cache; each
** reader is told as CineEvalInputRecomputed says. */
void Mod_NotifyReaders(CineEvalCache *cache, CineEvalNode *node, int32_t code) {
  if (tHeld)
    return;
  for (uint32_t r = 0; r < node->readers.count; r++)
    CineEvalInputRecomputed(cache, (CineModInst *)node->readers.elements[r], node, code);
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
  Eval_ForgetInstanceObject(inst);
  if (inst->xtra && block->modGroup)
    XConRemoveItem(block->modGroup, inst);
  if (inst->sim)
    XObjectRelease(inst->sim);
  if (inst->lock)
    MTDestroyCriticalSection(inst->lock);
  if (inst->recLock)
    MTDestroyCriticalSection(inst->recLock);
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
  for (ENode *n = inst->block->contexts.head; n && n->succ; n = n->succ)
    OrdRemoveElt(&((CineEval *)n)->simMods, inst);
  Etor_ForgetPartner(inst);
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

/* A failed creation: the data the allocation callback made, released as
** Mod_DestroyInstance does. */
static void FreeDataArm(void *p) {
  CineModInst *inst = (CineModInst *)p;
  const CineMod2Callbacks *cb = inst->server->def->callbacks;
  if (cb->freeInstance)
    cb->freeInstance(inst->server->def->userData, inst->data);
  inst->data = NULL;
}

/* A failed creation: the instance out of its server record's list again. */
static void ForgetInstanceArm(void *list, void *inst) { OrdRemoveElt((Ord *)list, inst); }

/* The scene's "MOD2" group, made when missing (block lock). */
static XConGroup *ModGroup(CineEvalBlock *block) {
  if (!block->modGroup && gEval.modCon) {
    MTEnterCS(block->lock);
    if (!block->modGroup)
      block->modGroup = XConAddGroup(gEval.modCon, block->scene);
    MTLeaveCS(block->lock);
  }
  return block->modGroup;
}

static void XtraFreeArm(void *slot) { XtraFree((Xtra *)slot); }

/* The instance becomes an item of the scene's "MOD2" group. */
static void JoinModGroup(CineEvalBlock *block, CineModInst *inst) {
  XConGroup *group = ModGroup(block);
  if (group)
    XConAddItem(group, inst);
}

/* The "MOD2" enumeration: every instance of the scene's block. */
void Mod_XtraEnum(void *groupKey, XConItemFunc callback) {
  CineEvalBlock *block = CineEvalBlockOf((Cinema *)groupKey);
  CineModBlock *mb = block ? block->mods : NULL;
  if (!mb || !block->modGroup)
    return;
  FOR_EACH_INSTANCE(mb, inst) {
    callback(block->modGroup, inst);
  }
}

/*
** CineModAllocXtra: an extra-data slot of size bytes per modifier instance
** of the scene (the "MOD2" container, no callbacks); null for a scene
** without evaluation.  Raises what XtraAlloc raises.
*/
Xtra *CineModAllocXtra(Cinema *scene, int32_t size) {
  return CineModAllocXtraF(scene, size, NULL, NULL);
}

/*
** CineModAllocXtraF: the same with callbacks: init(value, instance) is
** called on a zero-filled value made for every instance there is (later
** instances get theirs zero-filled by XtraGetAlloc: the caller owns the
** slot and frees it with XtraFree, so none is kept here), free(value,
** data) on every value released.  Raises what XtraAlloc raises and
** 0x80000002 (the slot freed then).
*/
Xtra *CineModAllocXtraF(Cinema *scene, int32_t size, void (*init)(void *value, CineMod *instance),
                        void (*free)(void *value, void *data)) {
  CineEvalBlock *block = CineEvalBlockOf(scene);
  if (!block || !ModGroup(block))
    return NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  Xtra *slot = XtraAlloc((int32_t)0x4D4F4432, scene, size, free, NULL);
  CkptArm1(0, XtraFreeArm, slot);
  CineModBlock *mb = block->mods;
  if (init && mb) {
    FOR_EACH_INSTANCE(mb, inst) {
      void *value = XtraGetAlloc(slot, inst);
      if (value)
        init(value, inst);
    }
  }
  CkptEnd();
  return slot;
}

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
static CineModInst *CreateInstance(CineEvalBlock *block, CineModServer *rec, CineItem *item,
                                   int32_t number) {
  CineModInst *volatile made = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  /* The record (zeroed) is armed for release before anything else is
  ** taken, so a failure at any step below keeps nothing. */
  CineModInst *inst = (CineModInst *)StdAlloc(sizeof(CineModInst));
  new (&inst->runs) std::atomic<uint64_t>(0);
  inst->block = block;
  CkptArm1(0, FreeInstanceArm, inst);
  inst->lock = MTCreateCriticalSectionForSure();
  inst->recLock = MTCreateCriticalSectionForSure();
  inst->server = rec;
  inst->item = item;
  inst->number = number;
  inst->source.ops = &gModInstanceOps;
  inst->source.block = block;
  inst->evalObj.instance = inst;
  const char *ident = CineItemIdentString(item);
  const char *server = rec->def->name;
  const int length = snprintf(NULL, 0, "%s:%s:%d", server, ident ? ident : "", (int)number);
  char *name = (char *)StdAlloc((size_t)length + 1);
  snprintf(name, (size_t)length + 1, "%s:%s:%d", server, ident ? ident : "", (int)number);
  inst->name = name;
  const CineMod2Callbacks *cb = rec->def->callbacks;
  inst->allocating = 1;
  if (rec->host)
    inst->data = Mod_PluginAllocate(rec, &inst->evalObj, item, number, 1);
  else if (cb->alloc)
    inst->data = cb->alloc(rec->def->userData, &inst->evalObj, item, NULL);
  inst->allocating = 0;
  CkptArm1(0, FreeDataArm, inst);
  OrdAppend(&rec->instances, inst);
  CkptArm2(0, ForgetInstanceArm, &rec->instances, inst);
  JoinModGroup(block, inst);
  made = inst;
  CkptEnd();
  AdoptHint(made);
  return made;
}

/* Destroys, last first, every instance that applies to the item (with
** applied) or declared one of its channels in [first, end); their server
** records become invalid, so that the next validation makes again what
** still holds.  1 when one went. */
static int32_t DropUsers(CineEvalBlock *block, CineItem *item, int32_t applied, int32_t first,
                         int32_t end) {
  CineModBlock *mb = block->mods;
  if (!mb)
    return 0;
  int32_t dropped = 0;
  for (ENode *n = mb->servers.head; n->succ; n = n->succ) {
    CineModServer *rec = (CineModServer *)n;
    for (uint32_t i = rec->instances.count; i-- > 0;) {
      CineModInst *inst = (CineModInst *)rec->instances.elements[i];
      int32_t uses = applied && inst->item == item;
      for (uint32_t k = 0; !uses && k < inst->attrCount; k++)
        uses = inst->attrs[k].item == item && inst->attrs[k].channel >= first &&
               inst->attrs[k].channel < end;
      if (!uses)
        continue;
      Mod_DestroyInstance(inst);
      rec->valid = 0;
      dropped = 1;
      if (i > rec->instances.count)
        i = rec->instances.count;
    }
  }
  return dropped;
}

/*
** Mod_ItemRemoved: before the item's record and nodes go, every instance
** that applies to the item or declared one of its channels is destroyed
** and its server record marked invalid, so that the next validation makes
** again what still holds.
*/
void Mod_ItemRemoved(CineEvalBlock *block, CineItem *item) {
  DropUsers(block, item, 1, 0, INT32_MAX);
}

/*
** Mod_ChannelsGoing: before the nodes of the item's channels [first, end)
** are freed, every instance that reads or writes one of them (any version
** of the channel) is destroyed, its server record marked invalid and the
** block not validated: the next validation makes those instances again
** against the channels' new nodes.
*/
void Mod_ChannelsGoing(CineEvalBlock *block, CineItem *item, int32_t first, int32_t end) {
  if (DropUsers(block, item, 0, first, end))
    Mod_MarkNotValidated(block);
}

/* ---- Validation ---------------------------------------------------------------------------- */

static int32_t EachWord(const char *list, int32_t (*visit)(const char *word, void *data),
                        void *data);

/* Whether the changed type (in data) is the word's type or one of its
** sub-types: the server enumerates the items of its type and of every
** sub-type, so a new camera concerns a server of "xfrmcore". */
static int32_t IsTypeWord(const char *word, void *data) {
  int32_t code = CineLookupType(word);
  return code >= 0 && CineTypeTest(*(int32_t *)data, code);
}

static int32_t WordListHasType(const char *list, int32_t type) {
  return EachWord(list, IsTypeWord, &type);
}

/* Whether a changed type or graph concerns the server.  A server without
** a type list is concerned by every type when anyType is set (a
** definition without a type applies to every item), else by none.  A
** changed type that supports one of the server's GUID-list interfaces
** concerns it too. */
static int32_t ServerConcerned(CineEvalBlock *block, CineModServer *rec, int32_t anyType) {
  CineMod2 *def = rec->def;
  for (uint32_t i = 0; i < block->changedTypes.count; i++) {
    int32_t type = (int32_t)(intptr_t)block->changedTypes.elements[i];
    if (def->typeList ? WordListHasType(def->typeList, type) : anyType)
      return 1;
    for (uint32_t g = 0; g < rec->guids.count; g++)
      if (CineTypeSupportIfc(type, (const GUID *)rec->guids.elements[g]))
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

/* Calls visit with each white-space separated word of list (at most 127
** bytes; longer words are skipped); stops at the first non-zero answer. */
static int32_t EachWord(const char *list, int32_t (*visit)(const char *word, void *data),
                        void *data) {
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
      int32_t stop = visit(word, data);
      if (stop)
        return stop;
    }
    p += n;
  }
  return 0;
}

static int32_t AddGuidWord(const char *word, void *data) {
  const GUID *guid = GUIDLookup(word);
  if (guid)
    OrdAppend((Ord *)data, (void *)guid);
  return 0;
}

/* 1 when the type is known (counted in data), 2 when the scene also holds
** an item of it. */
static int32_t TypeWordInScene(const char *word, void *data) {
  void **args = (void **)data;
  int32_t code = CineLookupType(word);
  if (code < 0)
    return 0;
  ++*(int32_t *)args[1];
  return CinemaAnyItem((Cinema *)args[0], code) ? 2 : 0;
}

/* Reads the server's "modifier.guidList" into the record and sets its first
** valid flag: valid (nothing to scan) when its type list names at least one
** type and the scene holds no item of any of them. */
static void ReadServerTags(CineEvalBlock *block, CineModServer *rec, Server *server) {
  if (!server)
    return;
  EachWord(ServerGetInfoTag(server, "modifier.guidList"), AddGuidWord, &rec->guids);
  int32_t types = 0;
  void *args[2] = {block->scene, &types};
  if (!EachWord(ServerGetInfoTag(server, "modifier.typeList"), TypeWordInScene, args) && types)
    rec->valid = 1;
}

static int32_t EnumType(CineMod2 *def) {
  return def->typeName ? CineLookupType(def->typeName) : -1;
}

/* The scan's first pass over an invalid record: drops the instances that
** fail their test, are no longer enumerated or were moved. */
static void CineModServerCheck(CineEvalBlock *block, CineModServer *rec) {
  (void)block;
  CineMod2 *def = rec->def;
  int32_t type = EnumType(def);
  for (uint32_t i = rec->instances.count; i-- > 0;) {
    CineModInst *inst = (CineModInst *)rec->instances.elements[i];
    int32_t keep = !(inst->flags & MODF_MOVED);
    if (keep && type >= 0 && !CineItemTestType(inst->item, type))
      keep = 0;
    if (keep)
      keep = Mod_Accepts(def, inst->item);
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

/* The new instance, or null when its creation failed (nothing raised but
** running out of memory, which is the evaluation's failure: a scene
** evaluated without the instance is not the scene). */
static CineModInst *TryCreate(CineEvalBlock *block, CineModServer *rec, CineItem *item,
                              int32_t number) {
  CineModInst *volatile inst = NULL;
  if (CKPT_BEGIN()) {
    KxResult code;
    CkptSuckCode(&code);
    if (code == KXe_OUTOFMEMORY)
      CkptRecover(code);
  } else {
    inst = CreateInstance(block, rec, item, number);
    CkptEnd();
  }
  return (CineModInst *)inst;
}

/* Makes the instances of the items enumerated that have none.  Raises
** 0x80000002. */
static void CineModServerPopulate(CineEvalBlock *block, CineModServer *rec) {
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
    if (!item || OrdSearch(&have, item, ComparePointers) >= 0 || !Mod_Accepts(def, item))
      continue;
    CineModInst *inst = TryCreate(block, rec, item, 0);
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

/* The validation scan's filter: a server tagged "modifier.required" takes
** part only while the scene holds an item of that type or the block holds
** instances of it; every other server always does. */
static int32_t CineModServerFilter(CineEvalBlock *block, CineModServer *rec) {
  const char *required =
      Mod_Server(rec->def) ? ServerGetInfoTag(Mod_Server(rec->def), "modifier.required") : NULL;
  if (!required || rec->instances.count)
    return 1;
  int32_t type = CineLookupType(required);
  return type >= 0 && CineItemCount(block->scene, type) > 0;
}

/* ---- Plug-in servers ----------------------------------------------------------------------- */

/*
** A modifier server that is not a CineMod2 definition (one a library
** registered with a server object of its own) gets a block record holding
** its object (IKxEvalModifier).  The object's scan names the (item, master
** channel) pairs it applies to; its allocation gives each instance a node
** object (IKxModNode), kept as the instance data.  The record's definition
** is the block's own, and its callbacks call the node's slots, so runs,
** change tests, notifications, ordering links and cache data go the way
** they go for definitions.
*/

#define EVALMOD_IID_TEXT "30AAAF24-9699-4737-8E3B-E264AA4B7A3E"
#define MODSIM_IID_TEXT "A44F37F3-E94F-4042-85E2-1BBF633E00D2"

typedef KxResult (*PlugResetFunc)(XObject self, XObject scene);
typedef XObject (*PlugNextFunc)(XObject self, int32_t *number);
typedef KxResult (*PlugAllocFunc)(XObject self, XObject item, int32_t number, XObject eval,
                                  XObject *node);

/* The item behind an item object, or null. */
static CineItem *PlugItemOf(XObject object) {
  const char *type = object ? XObjectType(object) : NULL;
  return type && strcmp(type, "item") == 0 ? (CineItem *)XObjectCastTrans(object) : NULL;
}

/* Slot 3: a failure other than 0x80000001 is raised; 0x80000001 becomes
** the run's result. */
static void PlugEvaluate(void *userData, void *instance, CineModAttrs *attrs, void *node) {
  (void)userData;
  (void)node;
  XObject n = (XObject)instance;
  if (!n)
    return;
  KxResult r = XCOM_METHOD(n, 3, NodeEvaluateFunc)(n);
  if (r == KXe_NOTIMPL)
    attrs->result = r;
  else if (KX_FAILED(r))
    CkptRecover(r);
}

static void PlugFreeInstance(void *userData, void *instance) {
  (void)userData;
  if (instance)
    XObjectRelease((XObject)instance);
}

/* Slot 5: 1 (the change matters) unless the node answers 1; a node
** without the slot is not asked again. */
static int32_t PlugInputChanged(void *userData, void *instance, CineItem *item, int32_t channel) {
  XObject n = (XObject)instance;
  if (!n)
    return 1;
  KxResult r = XCOM_METHOD(n, 5, NodeChangedFunc)(n, CineItemAsXObject(item), channel);
  if (r == KXe_NOTIMPL)
    ((CineModServer *)userData)->noChangeTest = 1;
  return r == 1 ? 0 : 1;
}

static int32_t PlugLinkCount(void *userData, void *instance, void *node) {
  (void)userData;
  (void)node;
  XObject n = (XObject)instance;
  return n ? XCOM_METHOD(n, 7, NodeLinkCountFunc)(n) : 0;
}

/* Slot 8: the item named (its reference dropped), null on failure. */
static CineItem *PlugLink(void *userData, void *instance, int32_t index, int32_t *attribute) {
  (void)userData;
  XObject n = (XObject)instance;
  XObject item = NULL;
  if (!n || KX_FAILED(XCOM_METHOD(n, 8, NodeLinkFunc)(n, index, attribute, &item)))
    return NULL;
  CineItem *found = PlugItemOf(item);
  if (item)
    XObjectRelease(item);
  return found;
}

static void PlugReleaseData(void *userData, void *instance, void *data) {
  (void)userData;
  XObject n = (XObject)instance;
  if (n)
    XCOM_METHOD(n, 9, NodeFreeDataFunc)(n, data);
}

/* Slot 6: a node without it is not told again. */
static void PlugRecomputed(void *userData, void *instance, CineItem *item, int32_t channel,
                           int32_t code) {
  XObject n = (XObject)instance;
  if (n && XCOM_METHOD(n, 6, NodeNotifyFunc)(n, item ? CineItemAsXObject(item) : NULL, channel,
                                             code) == KXe_NOTIMPL)
    ((CineModServer *)userData)->noNotify = 1;
}

static const CineMod2Callbacks gPluginCallbacks = {
    NULL, NULL, PlugEvaluate, NULL, PlugFreeInstance, PlugInputChanged, PlugLinkCount,
    PlugLink, PlugReleaseData, PlugRecomputed, NULL, NULL};

static char *CopyTag(const char *text) {
  if (!text)
    return NULL;
  char *copy = (char *)StdAlloc(strlen(text) + 1);
  memcpy(copy, text, strlen(text) + 1);
  return copy;
}

/* Mod_FreePluginRecord: the server object and the record's definition. */
void Mod_FreePluginRecord(CineModServer *rec) {
  CineMod2 *def = rec->def;
  if (rec->object)
    XObjectRelease(rec->object);
  rec->object = NULL;
  if (def) {
    if (def->name)
      FreeHeap(def->name, strlen(def->name) + 1);
    if (def->typeList)
      FreeHeap(def->typeList, strlen(def->typeList) + 1);
    FreeHeap(def, sizeof(CineMod2));
  }
  rec->def = NULL;
}

/* A change of the server registry has the block validated again, so that
** records of servers no longer listed are dropped. */
static void HostChangedListener(void *key, void *clientData, uint32_t event, uint64_t data) {
  (void)clientData;
  (void)data;
  if (event == HOST_EVENT_CHANGED)
    Mod_MarkNotValidated((CineEvalBlock *)key);
}

static void FreePluginArm(void *p) {
  CineModServer *rec = (CineModServer *)p;
  Mod_FreePluginRecord(rec);
  OrdFree(&rec->guids);
  FreeHeap(rec, sizeof(CineModServer));
}

/* The block's record of a plug-in server, made on first use with the
** server's object; null when the server gives no object. */
/* Kept out of line: its loop cursor must not live in the frame of the
** checkpoint below. */
static __attribute__((noinline)) CineModServer *FindPluginRecord(CineModBlock *mb, Server *server) {
  for (ENode *n = mb->servers.head; n->succ; n = n->succ)
    if (((CineModServer *)n)->host == server)
      return (CineModServer *)n;
  return NULL;
}

static CineModServer *PluginRecord(CineEvalBlock *block, Server *server) {
  CineModBlock *mb = Mod_Block(block);
  CineModServer *known = FindPluginRecord(mb, server);
  if (known)
    return known;
  XObject object = NULL;
  if (KX_FAILED(ServerAllocateErr(server, &object)) || !object)
    return NULL;
  XObject scan = XObjectQuery(object, GUIDLookup(EVALMOD_IID_TEXT));
  XObjectRelease(object);
  if (!scan)
    return NULL;
  CineModServer *volatile made = NULL;
  if (CKPT_BEGIN()) {
    if (!made)
      XObjectRelease(scan);
    CkptPropagate();
    return NULL;
  }
  CineModServer *rec = (CineModServer *)StdAlloc(sizeof(CineModServer));
  rec->host = server;
  rec->object = scan;
  made = rec;
  CkptArm1(0, FreePluginArm, rec);
  CineMod2 *def = (CineMod2 *)StdAlloc(sizeof(CineMod2));
  def->callbacks = &gPluginCallbacks;
  def->userData = rec;
  rec->def = def;
  def->name = CopyTag(ServerName(server));
  def->typeList = CopyTag(ServerGetInfoTag(server, "modifier.typeList"));
  ReadServerTags(block, rec, server);
  if (!mb->hostWatched)
    mb->hostWatched = GlobalPortAttach("plugin-database", block, HostChangedListener);
  AddTail(&mb->servers, &rec->node);
  CkptEnd();
  return (CineModServer *)made;
}

/* The record's instance for (item, number), or null. */
static CineModInst *PluginInstance(CineModServer *rec, CineItem *item, int32_t number) {
  for (uint32_t i = 0; i < rec->instances.count; i++) {
    CineModInst *inst = (CineModInst *)rec->instances.elements[i];
    if (inst->item == item && inst->number == number)
      return inst;
  }
  return NULL;
}

/* Starts the server's scan over the block's scene; 0 when it fails. */
static int32_t PluginReset(CineEvalBlock *block, CineModServer *rec) {
  XObject scene = CinemaAsXObject(block->scene);
  return scene && !KX_FAILED(XCOM_METHOD(rec->object, 3, PlugResetFunc)(rec->object, scene));
}

/* Slot 4 of the instance's node: 1 when it must be rebuilt (a failure or
** a raise counts as 1). */
static int32_t PluginStale(CineModInst *inst, XObject itemObject) {
  XObject node = (XObject)inst->data;
  if (!node)
    return 1;
  int32_t volatile stale = 1;
  if (!CKPT_BEGIN()) {
    int32_t r = XCOM_METHOD(node, 4, NodeTestFunc)(node, itemObject, inst->number);
    stale = r != 0;
    CkptEnd();
  }
  return stale;
}

/* Drops the plug-in records whose server the host no longer lists under
** their name (removed or replaced), with their instances. */
static void DropRemovedServers(CineEvalBlock *block) {
  CineModBlock *mb = Mod_Block(block);
  for (ENode *n = mb->servers.head, *next; n->succ; n = next) {
    next = n->succ;
    CineModServer *rec = (CineModServer *)n;
    if (!rec->host || HostLookupServer("evalModifier", rec->def->name, 0) == rec->host)
      continue;
    while (rec->instances.count)
      Mod_DestroyInstance((CineModInst *)rec->instances.elements[rec->instances.count - 1]);
    Remove(&rec->node);
    OrdFree(&rec->instances);
    FreePluginArm(rec);
  }
}

/*
** The first pass over the plug-in servers of the modifier class: each
** taking part gets its record; an invalid record (or one a changed type or
** graph concerns) has its instances checked against the server's scan:
** those the scan no longer names, whose node asks to be rebuilt or that
** were moved are destroyed.
*/
static void PluginCheck(CineEvalBlock *block) {
  DropRemovedServers(block);
  int32_t count = HostNumServers("evalModifier");
  for (int32_t s = 0; s < count; s++) {
    Server *server = ServerByIndex("evalModifier", s);
    if (!server || Mod_FindDef(ServerName(server)))
      continue;
    CineModServer *rec = PluginRecord(block, server);
    if (!rec || !CineModServerFilter(block, rec))
      continue;
    if (rec->valid && ServerConcerned(block, rec, 0))
      rec->valid = 0;
    if (rec->valid)
      continue;
    for (uint32_t i = 0; i < rec->instances.count; i++)
      ((CineModInst *)rec->instances.elements[i])->flags &= (uint8_t)~MODF_DONE;
    if (!PluginReset(block, rec))
      continue;
    int32_t number = 0;
    for (XObject object; (object = XCOM_METHOD(rec->object, 4, PlugNextFunc)(rec->object, &number));
         number = 0) {
      CineModInst *inst = PluginInstance(rec, PlugItemOf(object), number);
      if (!inst)
        continue;
      if (PluginStale(inst, object))
        Mod_DestroyInstance(inst);
      else
        inst->flags |= MODF_DONE;
    }
    for (uint32_t i = rec->instances.count; i-- > 0;) {
      CineModInst *inst = (CineModInst *)rec->instances.elements[i];
      if (!(inst->flags & MODF_DONE) || (inst->flags & MODF_MOVED))
        Mod_DestroyInstance(inst);
      else
        inst->flags &= (uint8_t)~MODF_DONE;
      if (i > rec->instances.count)
        i = rec->instances.count;
    }
  }
}

/* The second pass over an invalid plug-in record: every pair the scan
** names without an instance gets one (a failure is logged and the scan
** goes on). */
static void PluginPopulate(CineEvalBlock *block, CineModServer *rec) {
  if (!PluginReset(block, rec))
    return;
  int32_t number = 0;
  for (XObject object; (object = XCOM_METHOD(rec->object, 4, PlugNextFunc)(rec->object, &number));
       number = 0) {
    CineItem *item = PlugItemOf(object);
    if (!item || PluginInstance(rec, item, number))
      continue;
    CineModInst *inst = TryCreate(block, rec, item, number);
    if (!inst) {
      DBLprintf(1, "failed to create modifier: %s for %s\n", rec->def->name,
                CineItemUniqueName(item));
      continue;
    }
    AddHead(&block->newInstances, &inst->node);
  }
  rec->valid = 1;
}

static void ReleaseObjectArm(void *p) { XObjectRelease((XObject)p); }

/*
** Mod_PluginAllocate: the node of a plug-in instance being created (or of
** an evaluator's step over one): the server's allocation for (item,
** number) over the evaluation object's export, "mod.eval" or "mod.etor"
** (released once the node holds what it needs), kept as IKxModNode; with
** simulate, its optional simulation interface is attached.  Raises the allocation's failure, and
** 0x80000004 for a node offering neither node interface (the older one
** is translated).
*/
void *Mod_PluginAllocate(CineModServer *rec, CineModEvalObj *evalObj, CineItem *item, int32_t number,
                         int32_t simulate) {
  XObject volatile node = NULL;
  if (CKPT_BEGIN()) {
    if (node)
      XObjectRelease((XObject)node);
    CkptPropagate();
    return NULL;
  }
  XObject eval = CineModEvalToExport(evalObj);
  if (!eval)
    CkptRecover(KXe_FAILED);
  CkptArm1(1, ReleaseObjectArm, eval);
  XObject made = NULL;
  KxResult r = XCOM_METHOD(rec->object, 5, PlugAllocFunc)(rec->object, CineItemAsXObject(item), number,
                                                          eval, &made);
  if (KX_FAILED(r)) {
    if (made)
      XObjectRelease(made);
    CkptRecover(r);
  }
  if (!made)
    CkptRecover(KXe_FAILED);
  CkptArm1(1, ReleaseObjectArm, made);
  node = Mod_TranslateNode(made);
  if (!node)
    CkptRecover((KxResult)0x80000004u);
  XObject sim = simulate ? XObjectQuery((XObject)node, GUIDLookup(MODSIM_IID_TEXT)) : NULL;
  if (sim) {
    CkptArm1(1, ReleaseObjectArm, sim);
    Mod_AttachSimulation(evalObj, sim);
  }
  CkptEnd();
  return (void *)node;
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
    if (!CineModServerFilter(block, rec))
      continue;
    if (rec->valid && ServerConcerned(block, rec, 1))
      rec->valid = 0;
    if (!rec->valid)
      CineModServerCheck(block, rec);
  }
  PluginCheck(block);
  for (ENode *n = mb->servers.head; n->succ; n = n->succ) {
    CineModServer *rec = (CineModServer *)n;
    if (rec->valid || !CineModServerFilter(block, rec))
      continue;
    if (rec->host)
      PluginPopulate(block, rec);
    else
      CineModServerPopulate(block, rec);
  }
  if (block->newInstances.head->succ || mb->ordering)
    Mod_OrderPass(block);
  while (mb->pendingHints.count) {
    CineModState *hint = (CineModState *)OrdPop(&mb->pendingHints);
    Remove(&hint->node);
    FreeHint(hint);
  }
  block->changedTypes.count = 0;
  block->changedGraphs.count = 0;
  Track_ReportPending(block);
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
  if (eval && eval->step)
    return Etor_AddChannel(eval->step, item, channel, flags);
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
  if (!eval || !eval->step)
    Allocating(eval);
  int32_t channel = item && name ? CineItemLookupChannel(item, name) : -1;
  if (channel < 0)
    CkptRecover((KxResult)0x80000017u);
  return CineEval2AddChannel(eval, item, channel, flags);
}

/* CineEval2AddTime: an input reading the evaluation time; the instance is
** time-dependent.  Raises 0x80000009 outside allocation. */
int32_t CineEval2AddTime(CineModEvalObj *eval) {
  if (eval && eval->step)
    return Etor_AddTime(eval->step);
  CineModInst *inst = Allocating(eval);
  inst->timeDependent = 1;
  return AddAttr(inst, NULL, -1, CINE_MODCHAN_INPUT, &inst->block->timeNode);
}

/* CineEval2SelfBake: the output of the attribute is baked by the modifier
** itself.  Raises 0x80000015 for an attribute without output. */
void CineEval2SelfBake(CineModEvalObj *eval, int32_t attribute) {
  if (eval && eval->step)
    return; /* an evaluator's step bakes nothing */
  CineModInst *inst = eval ? eval->instance : NULL;
  if (!inst || attribute < 0 || (uint32_t)attribute >= inst->attrCount ||
      !inst->attrs[attribute].output)
    CkptRecover((KxResult)0x80000015u);
  OrdInsertUnique(&inst->selfBaked, inst->attrs[attribute].output, ComparePointers);
}

Cinema *CineEval2InterfaceContext(CineModEvalObj *eval) {
  if (eval && eval->step)
    return eval->step->source.block->scene;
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
  if (inst->currentRec)
    inst->currentRec->flags |= MODREC_SETUP;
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

/* The cache an input is read in: the alternate's for flag 4 when set.
** The read is recorded in the instance's data of the current cache. */
static CineEvalCache *ReadCache(CineModInst *inst, CineModAttr *a) {
  CineModCacheRec *rec = inst->currentRec;
  if (rec)
    rec->read[a - inst->attrs] = 1;
  if ((a->flags & CINE_MODCHAN_ALTERNATE) && inst->alternate && inst->alternate->cache) {
    if (rec)
      rec->flags |= MODREC_ALTERNATE;
    return inst->alternate->cache;
  }
  return inst->current;
}

/* An output written by the current run. */
static void Written(CineModInst *inst, CineModAttr *a) {
  if (inst->currentRec)
    inst->currentRec->written[a - inst->attrs] = 1;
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

static CineEvalValue *OutputValue(CineModInst *inst, CineEvalNode *node) {
  CineEvalCache *cache = inst->current;
  MTCriticalSection stripe = inst->block->stripes[Eval_Stripe(node->record, node->channel)];
  MTEnterCS(stripe);
  CineEvalValue *v = (CineEvalValue *)XtraGetAlloc(cache->values, node);
  MTLeaveCS(stripe);
  /* An object output gets its value on the first write (by the instance
  ** that writes it, its lock held, before the value is published). */
  if (!v->storage && (node->kind == CINE_KIND_OBJECT || node->kind == CINE_KIND_GRADIENT))
    Eval_EnsureStorage(v, node);
  return v;
}

static void *InstWriteVal(CineAttrSource *source, int32_t index) {
  CineModInst *inst = InstanceOf(source);
  CineModAttr *a = OutputAttr(inst, index);
  Written(inst, a);
  return OutputValue(inst, a->output)->storage;
}

static void InstSetFloat(CineAttrSource *source, int32_t index, double value) {
  CineModInst *inst = InstanceOf(source);
  CineModAttr *a = OutputAttr(inst, index);
  Written(inst, a);
  CineEvalValue *v = OutputValue(inst, a->output);
  if (a->output->kind == CINE_KIND_INT)
    v->i = (int32_t)value;
  else
    v->d = value;
}

static void InstSetInt(CineAttrSource *source, int32_t index, int32_t value) {
  CineModInst *inst = InstanceOf(source);
  CineModAttr *a = OutputAttr(inst, index);
  Written(inst, a);
  CineEvalValue *v = OutputValue(inst, a->output);
  if (a->output->kind == CINE_KIND_INT)
    v->i = value;
  else
    v->d = (double)value;
}

/* Mod_InputValue / Mod_OutputValue: the attribute's input or output value
** in the running cache, its node written out (raising as the reads and
** writes of the accessor table). */
CineEvalValue *Mod_InputValue(CineModInst *inst, int32_t index, CineEvalNode **node) {
  CineModAttr *a = InputAttr(inst, index);
  *node = a->input;
  return Mod_ReadNode(ReadCache(inst, a), a->input);
}

CineEvalValue *Mod_OutputValue(CineModInst *inst, int32_t index, CineEvalNode **node) {
  CineModAttr *a = OutputAttr(inst, index);
  *node = a->output;
  return OutputValue(inst, a->output);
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

static std::atomic<ExoType *> gObjRefType;

/*
** CineEval2AttrWriteObjRef: stores object (a reference added, the one held
** before released) into the raw value of output index through the
** "objref" value type's set operation (the type looked up once).  Raises
** what the write raises, and 0x80000009 when there is no "objref" type,
** the instance's output is of another type or has no storage.
*/
void CineEval2AttrWriteObjRef(CineModAttrs *attrs, int32_t index, XObject object) {
  ExoType *type = gObjRefType.load(std::memory_order_acquire);
  if (!type) {
    type = ExoTypeLookup(0, "objref");
    gObjRefType.store(type, std::memory_order_release);
  }
  if (!type || !type->method)
    CkptRecover((KxResult)0x80000009u);
  /* An instance's output of another value type would be overwritten with
  ** a pointer: refused. */
  if (attrs->ops->isInstance) {
    CineModInst *inst = InstanceOf(attrs);
    CineModAttr *a = OutputAttr(inst, index);
    if (a->output->type != type)
      CkptRecover((KxResult)0x80000009u);
  }
  void *raw = attrs->ops->writeRawVal(attrs, index);
  if (!raw)
    CkptRecover((KxResult)0x80000009u);
  type->method(type, raw, EXO_M_SET, object);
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
  if (eval && eval->step)
    return Etor_SetAlternate(eval->step, 0, time);
  CineModInst *inst = Evaluating(eval);
  CineEval *alt = PrivateAlternate(inst);
  if (alt != inst->block->mods->setup)
    CineEvalSetTime(alt, time);
  KxResult code = CinemaEvaluate(alt);
  if (code)
    CkptRecover(code);
}

/*
** CineEval2SetAlternate: the instance's alternate (a private context on
** the action and time of the cache being evaluated, made on first use) as
** a new "eval.cache" object over its cache, through which values can be
** set in it.  Raises 0x80000003 outside an evaluation, 0x80000002.
*/
XObject CineEval2SetAlternate(CineModEvalObj *eval) {
  if (eval && eval->step)
    return Etor_Alternate(eval->step);
  CineModInst *inst = Evaluating(eval);
  CineEval *alt = PrivateAlternate(inst);
  KxResult code = CinemaEvaluate(alt);
  if (code)
    CkptRecover(code);
  return Eval_CacheToExport(alt->cache);
}

/* CineEval2SetAlternateSetup: the alternate becomes the block's shared
** setup context (the setup action at time 0).  Raises 0x8000001b when the
** instance has an alternate already. */
void CineEval2SetAlternateSetup(CineModEvalObj *eval) {
  if (eval && eval->step)
    return Etor_SetAlternate(eval->step, 1, 0.0);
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
  if (eval && eval->step)
    return Etor_ClearAlternate(eval->step);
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

/* Whether the reader's last run in the cache read the node (an instance
** without data there counts as reading everything). */
static int32_t RunRead(CineModInst *reader, CineModCacheRec *rec, CineEvalNode *node) {
  if (!rec)
    return 1;
  for (uint32_t i = 0; i < reader->attrCount; i++)
    if (reader->attrs[i].input == node && rec->read[i])
      return 1;
  return 0;
}

/* Slot 5: 0 when the reader absorbs the change of the node (its outputs
** stay valid).  A missing slot stops the questions for the server; a raise
** counts as a change. */
static int32_t ChangeMatters(CineModInst *reader, CineEvalNode *node) {
  CineModServer *server = reader->server;
  if (server->noChangeTest)
    return 1;
  const CineMod2Callbacks *cb = server->def->callbacks;
  if (!cb->inputChanged) {
    server->noChangeTest = 1;
    return 1;
  }
  int32_t volatile matters = 1;
  if (!CKPT_BEGIN()) {
    matters = cb->inputChanged(server->def->userData, reader->data,
                               node->record ? node->record->item : NULL,
                               node->record ? (int32_t)node->channel : -1) != 0;
    CkptEnd();
  }
  return matters;
}

static void InvalidateOutputs(CineEvalCache *cache, CineModInst *inst) {
  for (uint32_t i = 0; i < inst->attrCount; i++) {
    CineEvalNode *out = inst->attrs[i].output;
    if (out)
      CineEvalValueInvalidate(cache, out, (CineEvalValue *)XtraFastGetDB(cache->values, out), 0);
  }
}

/* The outputs of the node's readers that read it in their last run in the
** cache, unless they absorb the change, are invalid there (and so on
** downstream through CineEvalValueInvalidate).  Its partners (instances
** that read it through a stand-alone evaluator, not by an attribute) run
** again there whatever their inputs. */
void Mod_InvalidateReaders(CineEvalCache *cache, CineEvalNode *node) {
  for (uint32_t r = 0; r < node->readers.count; r++) {
    CineModInst *reader = (CineModInst *)node->readers.elements[r];
    CineModCacheRec *rec = Mod_FindCacheRec(reader, cache);
    if (RunRead(reader, rec, node) && ChangeMatters(reader, node))
      InvalidateOutputs(cache, reader);
  }
  for (uint32_t r = 0; r < node->partners.count; r++) {
    CineModInst *partner = (CineModInst *)node->partners.elements[r];
    CineModCacheRec *rec = Mod_FindCacheRec(partner, cache);
    if (rec)
      rec->valid = 0;
    InvalidateOutputs(cache, partner);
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

/* What the run read beyond its own attribute reads: the inputs of outputs
** it left unwritten (they pass through) and the inputs declared with flag
** 8; every input when nothing evaluated. */
static void MarkPassedReads(CineModInst *inst, CineModCacheRec *rec, int32_t all) {
  for (uint32_t i = 0; i < inst->attrCount; i++) {
    CineModAttr *a = &inst->attrs[i];
    if (a->input && (all || (a->output && !rec->written[i]) ||
                     (a->flags & CINE_MODCHAN_FLAGGED)))
      rec->read[i] = 1;
  }
}

/* Calls the evaluate callback (not for a disabled instance) in a frame of
** its own: a raise ends it and its code becomes the result. */
static void RunEvaluate(CineModInst *inst, CineModCacheRec *rec) {
  const CineMod2Callbacks *cb = inst->server->def->callbacks;
  inst->source.result = 0;
  inst->runs.fetch_add(1, std::memory_order_relaxed);
  memset(rec->read, 0, 2 * RecSlots(inst));
  rec->flags &= ~(MODREC_VARYING | MODREC_ALTERNATE | MODREC_SETUP);
  int32_t evaluates = cb->evaluate && (!inst->hint || (inst->hint->flags & MODHINT_ENABLED));
  if (!CKPT_BEGIN()) {
    if (evaluates)
      cb->evaluate(inst->server->def->userData, inst->data, &inst->source, NULL);
    CkptEnd();
  } else {
    inst->source.result = CkptLatchCode();
  }
  MarkPassedReads(inst, rec, !evaluates);
}

/* A simulating instance in its cache: while the cache simulates past its
** first step and the instance takes part, one step of the cache's step
** length (writing the outputs through the attributes); otherwise its
** outputs pass their inputs through.  A failing step is raised. */
static void RunSimulation(CineModInst *inst, CineEvalCache *cache, CineModCacheRec *rec) {
  inst->source.result = 0;
  memset(rec->read, 0, 2 * RecSlots(inst));
  MarkPassedReads(inst, rec, 1);
  uint32_t state = cache->simState;
  if ((state & 1) && !(state & 2) && (inst->flags & MODF_SIMREADY)) {
    inst->runs.fetch_add(1, std::memory_order_relaxed);
    KxResult r = XCOM_METHOD(inst->sim, MODSIM_STEP, ModSimStepFunc)(inst->sim, cache->timeStep);
    if (r & 0x80000000u)
      CkptRecover(r);
    rec->flags |= MODREC_VARYING;
  }
}

static void LeaveInstance(void *p) {
  CineModInst *inst = (CineModInst *)p;
  inst->current = NULL;
  inst->currentRec = NULL;
  inst->flags &= (uint8_t)~MODF_EVAL;
  tHeld--;
  MTLeaveCS(inst->lock);
}

/*
** Mod_AttachSimulation: the instance being allocated simulates through sim
** (IKxModSimulation, one reference taken).  Raises 0x80000009 outside the
** allocation callback.
*/
void Mod_AttachSimulation(CineModEvalObj *eval, XObject sim) {
  CineModInst *inst = Allocating(eval);
  if (!sim)
    return;
  XObjectAddRef(sim);
  if (inst->sim)
    XObjectRelease(inst->sim);
  inst->sim = sim;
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
  volatile int32_t ran = 0;
  volatile KxResult result = 0;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  MTEnterCS(inst->lock);
  tHeld++;
  CkptArm1(1, LeaveInstance, inst);
  /* Another thread may have run the instance in this cache meanwhile: a run
  ** now would rewrite values (object values in place) it may be reading. */
  out = (CineEvalValue *)XtraFastGetDB(cache->values, node);
  if (out && (out->flags.load(std::memory_order_acquire) & EVV_VALID) && !inst->current) {
    CkptEnd();
    return (CineEvalValue *)out;
  }
  if (inst->current == cache)
    CkptRecover((KxResult)0x8000001Bu); /* read of its own output while running */
  CineEvalSimStepPrepare(inst, cache);
  inst->flags |= MODF_EVAL;
  CineModCacheRec *rec = inst->currentRec;
  int32_t changed = ReadInputs(inst, cache, rec);
  if (changed || inst->sim) {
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
        /* An object or gradient output starts from the value it
        ** overrides, in storage of its own. */
        if (pv->storage && v->storage && pv->storageType == v->storageType && v->storageType->method)
          v->storageType->method(v->storageType, v->storage, EXO_M_COPY, pv->storage);
      }
    }
    if (inst->sim)
      RunSimulation(inst, cache, rec);
    else
      RunEvaluate(inst, rec);
    rec->valid = 1;
    ran = 1;
    result = inst->source.result;  /* another cache's run may change it once the lock is left */
  }
  for (uint32_t i = 0; i < inst->attrCount; i++)
    if (inst->attrs[i].output)
      OutputValue(inst, inst->attrs[i].output)
          ->flags.fetch_or(EVV_VALID | (EVV_VARYING << EVV_STATE_SHIFT), std::memory_order_release);
  out = OutputValue(inst, node);
  CkptEnd();
  if (ran && !tHeld)
    for (uint32_t i = 0; i < inst->attrCount; i++)
      if (inst->attrs[i].output)
        Mod_NotifyReaders(cache, inst->attrs[i].output, (int32_t)result);
  return (CineEvalValue *)out;
}
