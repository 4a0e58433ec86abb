/*
** Ordering a block's modifier instances: every instance after the writers
** of the channels it reads.  The pass keeps the previous order wherever it
** still holds (a cursor walks the old order and confirms each instance in
** place when it is ready) and moves only instances that must move.  A true
** cycle is broken at its first member by hint number, then by name, and
** reported on the debug output.
**
** After the order is known every channel's chain of versions is rebuilt:
** each input reads the output of the last instance before it that writes
** the channel, or the channel's own node.
*/
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/heap.h>

#include "eval/evalint.h"

/* One use of a channel by an instance. */
typedef struct ChanUse {
  CineEvalNode *base;
  CineModInst *instance;
  uint32_t attr;
  uint32_t writes;
} ChanUse;

typedef struct OrderPass {
  CineEvalBlock *block;
  CineModBlock *mb;
  EList work, done;
  ChanUse *uses;
  uint32_t useCount, useMax;
} OrderPass;

static CineModInst *InstOf(ENode *node) { return (CineModInst *)node; }

static CineEvalNode *BaseOf(const CineModAttr *a) {
  return a->item ? a->input ? (a->input->record->entries[a->channel].load(
                                  std::memory_order_relaxed))
                            : a->output->record->entries[a->channel].load(
                                  std::memory_order_relaxed)
                 : NULL;
}

static int CompareUse(const void *a, const void *b) {
  const ChanUse *x = (const ChanUse *)a, *y = (const ChanUse *)b;
  if (x->base != y->base)
    return x->base < y->base ? -1 : 1;
  return 0;
}

/* The uses of the channel: [first, *end). */
static uint32_t FindUses(OrderPass *pass, CineEvalNode *base, uint32_t *end) {
  uint32_t lo = 0, hi = pass->useCount;
  while (lo < hi) {
    uint32_t mid = (lo + hi) / 2;
    if (pass->uses[mid].base < base)
      lo = mid + 1;
    else
      hi = mid;
  }
  uint32_t e = lo;
  while (e < pass->useCount && pass->uses[e].base == base)
    e++;
  *end = e;
  return lo;
}

static void AddUse(OrderPass *pass, CineEvalNode *base, CineModInst *inst, uint32_t attr,
                   uint32_t writes) {
  if (pass->useCount == pass->useMax) {
    uint32_t grown = pass->useMax ? pass->useMax * 2 : 64;
    pass->uses = (ChanUse *)StdRealloc(pass->uses, sizeof(ChanUse) * pass->useMax,
                                       sizeof(ChanUse) * grown);
    pass->useMax = grown;
  }
  ChanUse *u = &pass->uses[pass->useCount++];
  u->base = base;
  u->instance = inst;
  u->attr = attr;
  u->writes = writes;
}

static void FreeEntry(CineModSortEntry *e) {
  OrdFree(&e->hardReaders);
  OrdFree(&e->softReaders);
  OrdFree(&e->upstream);
  OrdFree(&e->requirers);
  OrdFree(&e->requiredWriters);
  OrdFree(&e->requiredChannels);
  if (e->instance && e->instance->entry == e)
    e->instance->entry = NULL;
  FreeHeap(e, sizeof(CineModSortEntry));
}

static void FreePass(void *p) {
  OrderPass *pass = (OrderPass *)p;
  while (pass->work.head->succ)
    FreeEntry((CineModSortEntry *)RemHead(&pass->work));
  while (pass->done.head->succ)
    FreeEntry((CineModSortEntry *)RemHead(&pass->done));
  if (pass->uses)
    FreeHeap(pass->uses, sizeof(ChanUse) * pass->useMax);
  pass->uses = NULL;
}

static int32_t Ready(const CineModSortEntry *e) { return e->hardPending + e->requiredPending == 0; }

static void AddOnce(Ord *set, void *element) {
  for (uint32_t i = 0; i < set->count; i++)
    if (set->elements[i] == element)
      return;
  OrdAppend(set, element);
}

/* The ready rule: a waiting entry goes to the tail; a ready one before the
** first entry that is not ready or has no greater soft pending. */
static void InsertReady(OrderPass *pass, CineModSortEntry *e) {
  if (!Ready(e)) {
    AddTail(&pass->work, &e->node);
    return;
  }
  ENode *n = pass->work.head;
  for (; n->succ; n = n->succ) {
    CineModSortEntry *f = (CineModSortEntry *)n;
    if (!Ready(f) || f->softPending <= e->softPending)
      break;
  }
  Insert(&pass->work, &e->node, n->pred);
}

/* Out of the order list (its chains are rebuilt when the pass ends) and
** onto the new-instance list. */
static void TakeOut(OrderPass *pass, CineModInst *inst) {
  Remove(&inst->node);
  inst->flags &= (uint8_t)~MODF_PLACED;
  AddTail(&pass->block->newInstances, &inst->node);
}

static CineModInst *CursorSuccessor(OrderPass *pass) {
  ENode *n = pass->mb->cursor ? pass->mb->cursor->node.succ : pass->block->instances.head;
  return n && n->succ ? InstOf(n) : NULL;
}

/* Hint number first (numbered ones in increasing number), then name. */
static int CompareCycleMember(const void *a, const void *b) {
  const CineModInst *x = *(CineModInst *const *)a, *y = *(CineModInst *const *)b;
  uint32_t nx = x->hint ? x->hint->number : 0, ny = y->hint ? y->hint->number : 0;
  if (nx && ny && nx != ny)
    return nx < ny ? -1 : 1;
  if ((nx != 0) != (ny != 0))
    return nx ? -1 : 1;
  return strcmp(x->name, y->name);
}

static void FreeOrd(void *p) { OrdFree((Ord *)p); }

static int32_t Contains(const Ord *set, const void *element) {
  for (uint32_t i = 0; i < set->count; i++)
    if (set->elements[i] == element)
      return 1;
  return 0;
}

/* The cycle through the head entry: broken at a non-simulating input of a
** simulating member, else reported and broken at its first member. */
static CineModSortEntry *BreakCycle(OrderPass *pass, CineModSortEntry *head) {
  CineModSortEntry *volatile picked = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CineModBlock *mb = pass->mb;
  if (!mb->hintsNumbered)
    Mod_NumberHints(mb);
  Ord set;
  OrdInit(&set);
  CkptArm1(1, FreeOrd, &set);
  OrdAppend(&set, head->instance);
  for (uint32_t i = 0; i < set.count; i++) {
    CineModInst *m = (CineModInst *)set.elements[i];
    if (!m->entry)
      continue;
    for (uint32_t k = 0; k < m->entry->upstream.count; k++) {
      CineModInst *u = (CineModInst *)m->entry->upstream.elements[k];
      if (!(u->flags & MODF_DONE) && u->entry)
        AddOnce(&set, u);
    }
  }
  for (;;) {
    for (uint32_t i = 0; i < set.count; i++)
      ((CineModInst *)set.elements[i])->entry->scratch = 0;
    for (uint32_t i = 0; i < set.count; i++) {
      CineModSortEntry *e = ((CineModInst *)set.elements[i])->entry;
      for (uint32_t k = 0; k < e->upstream.count; k++) {
        CineModInst *u = (CineModInst *)e->upstream.elements[k];
        if (u->entry && Contains(&set, u))
          u->entry->scratch++;
      }
    }
    uint32_t kept = 0;
    for (uint32_t i = 0; i < set.count; i++) {
      CineModInst *m = (CineModInst *)set.elements[i];
      if (m->entry->scratch > 0)
        set.elements[kept++] = m;
    }
    if (kept == set.count || kept == 0) {
      set.count = kept ? kept : set.count;
      break;
    }
    set.count = kept;
  }
  for (uint32_t i = 0; i < set.count; i++)
    ((CineModInst *)set.elements[i])->entry->scratch = 0;
  for (uint32_t i = 0; i < set.count; i++) {
    CineModInst *m = (CineModInst *)set.elements[i];
    if (!m->simulates)
      continue;
    for (uint32_t k = 0; k < m->entry->upstream.count; k++) {
      CineModInst *u = (CineModInst *)m->entry->upstream.elements[k];
      if (u->entry)
        u->entry->scratch++;
    }
  }
  CineModInst *chosen = NULL;
  for (uint32_t i = 0; i < set.count; i++) {
    CineModInst *m = (CineModInst *)set.elements[i];
    CineModSortEntry *e = m->entry;
    if (!m->simulates && e->scratch > 0 && e->requiredPending == 0 &&
        (!chosen || e->scratch > chosen->entry->scratch))
      chosen = m;
  }
  if (!chosen) {
    mb->hasCycles = 1;
    qsort(set.elements, set.count, sizeof(void *), CompareCycleMember);
    DBprintf("found cycle:\n");
    for (uint32_t i = 0; i < set.count; i++) {
      CineModInst *m = (CineModInst *)set.elements[i];
      Server *host = Mod_Server(m->server->def);
      const char *server = host ? ServerUserName(host) : m->server->def->name;
      DBprintf("  %d/%d/%d (%d) #%d: %s:%s\n", m->entry->hardPending, m->entry->softPending,
               m->entry->requiredPending, (m->flags & MODF_PLACED) ? 1 : 0,
               m->hint ? (int32_t)m->hint->number : 0, server, CineItemUniqueName(m->item));
    }
    chosen = (CineModInst *)set.elements[0];
  }
  if ((chosen->flags & MODF_PLACED) && chosen != CursorSuccessor(pass))
    TakeOut(pass, chosen);
  picked = chosen->entry;
  CkptEnd();
  return (CineModSortEntry *)picked;
}

static CineModSortEntry *Pick(OrderPass *pass) {
  CineModInst *succ = CursorSuccessor(pass);
  if (succ && succ->entry && Ready(succ->entry))
    return succ->entry;
  CineModSortEntry *head = (CineModSortEntry *)pass->work.head;
  if (Ready(head)) {
    if (!(head->instance->flags & MODF_PLACED))
      return head;
    if (succ)
      TakeOut(pass, succ);
    return NULL;
  }
  return BreakCycle(pass, head);
}

/* Each waiting instance of the set has one pending count (the field at
** offset) less and is put back by the ready rule. */
static void Release(OrderPass *pass, const Ord *set, size_t offset) {
  for (uint32_t i = 0; i < set->count; i++) {
    CineModSortEntry *r = ((CineModInst *)set->elements[i])->entry;
    if (!r)
      continue;
    (*(int32_t *)(void *)((char *)r + offset))--;
    Remove(&r->node);
    InsertReady(pass, r);
  }
}

/* Whether another attribute of the instance than the one at index reads the node. */
static int32_t ReadsElsewhere(const CineModInst *inst, uint32_t index, const CineEvalNode *node) {
  for (uint32_t i = 0; i < inst->attrCount; i++)
    if (i != index && inst->attrs[i].input == node)
      return 1;
  return 0;
}

/* Every input reads the last version before it in the order.  An input
** moves to its new node only once it is in that node's readers, so a
** failed insertion leaves every input among the readers of the node it
** reads. */
static void Relink(CineEvalBlock *block) {
  for (ENode *n = block->instances.head; n->succ; n = n->succ) {
    CineModInst *inst = InstOf(n);
    for (uint32_t i = 0; i < inst->attrCount; i++) {
      CineModAttr *a = &inst->attrs[i];
      if (a->output) {
        BaseOf(a)->next = NULL;
        a->output->next = NULL;
      }
    }
  }
  for (ENode *n = block->instances.head; n->succ; n = n->succ) {
    CineModInst *inst = InstOf(n);
    for (uint32_t i = 0; i < inst->attrCount; i++) {
      CineModAttr *a = &inst->attrs[i];
      if (!a->input || !a->item)
        continue;
      CineEvalNode *last = BaseOf(a);
      while (last->next)
        last = last->next;
      if (a->input == last)
        continue;
      OrdInsertUnique(&last->readers, inst, ComparePointers);
      if (!ReadsElsewhere(inst, i, a->input))
        OrdRemoveElt(&a->input->readers, inst);
      a->input = last;
      inst->flags |= MODF_SWITCHED;
    }
    for (uint32_t i = 0; i < inst->attrCount; i++) {
      CineModAttr *a = &inst->attrs[i];
      if (!a->output)
        continue;
      CineEvalNode *last = BaseOf(a);
      while (last->next)
        last = last->next;
      last->next = a->output;
    }
  }
  /* An instance reading another version recomputes in every cache (once
  ** every reader list is whole, so that it reaches downstream). */
  for (ENode *n = block->instances.head; n->succ; n = n->succ) {
    CineModInst *inst = InstOf(n);
    if (!(inst->flags & MODF_SWITCHED))
      continue;
    inst->flags &= (uint8_t)~MODF_SWITCHED;
    for (uint32_t i = 0; i < inst->attrCount; i++)
      if (inst->attrs[i].output)
        CineEvalNodeInvalidateAll(block, inst->attrs[i].output);
  }
}

static void MakeEntry(OrderPass *pass, CineModInst *inst) {
  CineModSortEntry *e = (CineModSortEntry *)StdAlloc(sizeof(CineModSortEntry));
  e->instance = inst;
  inst->entry = e;
  AddTail(&pass->work, &e->node);
  for (uint32_t i = 0; i < inst->attrCount; i++) {
    CineModAttr *a = &inst->attrs[i];
    CineEvalNode *base = BaseOf(a);
    if (!base)
      continue;
    if (a->input)
      AddUse(pass, base, inst, i, 0);
    if (a->output)
      AddUse(pass, base, inst, i, 1);
  }
}

static int32_t Requires(CineModSortEntry *e, CineEvalNode *base) {
  for (uint32_t i = 0; i < e->requiredChannels.count; i++)
    if (e->requiredChannels.elements[i] == base)
      return 1;
  return 0;
}

/*
** Mod_OrderPass: places the new instances (and re-places those that must
** move) so that every instance follows the writers of its inputs, then
** rebuilds the channels' chains.  The pass's entries are freed also on
** failure; placements made stay, and the block's ordering mark stays set,
** so that the next validation orders again.
*/
void Mod_OrderPass(CineEvalBlock *block) {
  OrderPass pass;
  memset(&pass, 0, sizeof(pass));
  pass.block = block;
  pass.mb = Mod_Block(block);
  NewList(&pass.work);
  NewList(&pass.done);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, FreePass, &pass);
  pass.mb->ordering = 1;
  for (ENode *n = block->instances.head; n->succ; n = n->succ)
    MakeEntry(&pass, InstOf(n));
  for (ENode *n = block->newInstances.head; n->succ; n = n->succ)
    MakeEntry(&pass, InstOf(n));
  if (pass.useCount)  /* instances without channels leave no array */
    qsort(pass.uses, pass.useCount, sizeof(ChanUse), CompareUse);
  /* Requirements. */
  for (ENode *n = pass.work.head; n->succ; n = n->succ) {
    CineModSortEntry *e = (CineModSortEntry *)n;
    CineModInst *x = e->instance;
    x->flags &= (uint8_t)~MODF_DONE;
    const CineMod2Callbacks *cb = x->server->def->callbacks;
    int32_t count = cb->requirementCount
                        ? cb->requirementCount(x->server->def->userData, x->data, NULL)
                        : 0;
    for (int32_t r = 0; r < count && cb->requirement; r++) {
      int32_t attr = -1;
      CineItem *item = cb->requirement(x->server->def->userData, x->data, r, &attr);
      if (attr < 0 || (uint32_t)attr >= x->attrCount || !x->attrs[attr].input ||
          !x->attrs[attr].item)
        continue;
      CineEvalNode *base = BaseOf(&x->attrs[attr]);
      AddOnce(&e->requiredChannels, base);
      if (!item)
        continue;
      uint32_t end, first = FindUses(&pass, base, &end);
      for (uint32_t u = first; u < end; u++) {
        CineModInst *w = pass.uses[u].instance;
        if (pass.uses[u].writes && w->item == item && w != x) {
          AddOnce(&e->requiredWriters, w);
          AddOnce(&w->entry->requirers, x);
        }
      }
    }
    e->requiredPending = (int32_t)e->requiredWriters.count;
  }
  /* Dependencies. */
  for (ENode *n = pass.work.head; n->succ; n = n->succ) {
    CineModSortEntry *e = (CineModSortEntry *)n;
    CineModInst *x = e->instance;
    for (uint32_t i = 0; i < x->attrCount; i++) {
      CineModAttr *a = &x->attrs[i];
      CineEvalNode *base = BaseOf(a);
      if (!base)
        continue;
      uint32_t end, first = FindUses(&pass, base, &end);
      for (uint32_t u = first; u < end; u++) {
        CineModInst *r = pass.uses[u].instance;
        if (r == x)
          continue;
        if (a->output && !pass.uses[u].writes) {
          if (a->input && Requires(r->entry, base))
            AddOnce(&e->softReaders, r);
          else
            AddOnce(&e->hardReaders, r);
        }
        if (a->input && pass.uses[u].writes)
          AddOnce(&e->upstream, r);
      }
    }
  }
  for (ENode *n = pass.work.head; n->succ; n = n->succ) {
    CineModSortEntry *e = (CineModSortEntry *)n;
    for (uint32_t i = 0; i < e->softReaders.count; i++)
      ((CineModInst *)e->softReaders.elements[i])->entry->softPending++;
    for (uint32_t i = 0; i < e->hardReaders.count; i++)
      ((CineModInst *)e->hardReaders.elements[i])->entry->hardPending++;
  }
  MoveList(&pass.done, &pass.work);
  while (pass.done.head->succ)
    InsertReady(&pass, (CineModSortEntry *)RemHead(&pass.done));
  pass.mb->cursor = NULL;
  while (pass.work.head->succ) {
    CineModSortEntry *e = Pick(&pass);
    if (!e)
      continue;
    CineModInst *x = e->instance;
    if (!(x->flags & MODF_PLACED)) {
      Remove(&x->node);
      if (pass.mb->cursor)
        Insert(&block->instances, &x->node, &pass.mb->cursor->node);
      else
        AddHead(&block->instances, &x->node);
      x->flags |= MODF_PLACED;
    }
    pass.mb->cursor = x;
    x->flags |= MODF_DONE;
    Remove(&e->node);
    AddHead(&pass.done, &e->node);
    x->entry = NULL;
    Release(&pass, &e->hardReaders, offsetof(CineModSortEntry, hardPending));
    Release(&pass, &e->softReaders, offsetof(CineModSortEntry, softPending));
    Release(&pass, &e->requirers, offsetof(CineModSortEntry, requiredPending));
  }
  pass.mb->cursor = NULL;
  Relink(block);
  pass.mb->ordering = 0;
  CkptEnd();
}

/* Numbers the ordered hint records from 1 in list order. */
void Mod_NumberHints(CineModBlock *mb) {
  uint32_t number = 0;
  for (ENode *n = mb->hints.head; n->succ; n = n->succ) {
    CineModState *hint = (CineModState *)n;
    if (hint->flags & MODHINT_ORDERED)
      hint->number = ++number;
  }
  mb->hintsNumbered = 1;
}

/* CinemaHasCycles: non-zero after a pass that broke a true cycle. */
int32_t CinemaHasCycles(CineEval *context) {
  CineEvalBlock *block = context ? context->block : NULL;
  return block && block->mods ? block->mods->hasCycles : 0;
}
