/*
** Modifier instance queries: invalidating a server's instances, walking
** the evaluation order, and what an instance is.
*/
#include <stdlib.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/heap.h>
#include <brevik/undo.h>

#include "eval/evalint.h"

/*
** CineMod2Invalidate: marks the scene's record of the modifier name
** invalid so that the next validation re-checks its instances; a
** validated block loses that state (with "modifier.list" told).  Nothing
** for an unknown name or a server without a record in the scene.
*/
void CineMod2Invalidate(Cinema *scene, const char *name) {
  CineEvalBlock *block = CineEvalBlockOf(scene);
  CineMod2 *def = block ? Mod_FindDef(name) : NULL;
  CineModServer *rec = def ? Mod_ServerRecord(block, def, 0) : NULL;
  if (!rec)
    return;
  rec->valid = 0;
  Mod_MarkNotValidated(block);
}

/* CinemaFirstModifier: validates the scene's modifiers (failures pass to
** the caller) and returns the first instance of the order, or null. */
CineMod *CinemaFirstModifier(Cinema *scene) {
  CineEvalBlock *block = CineEvalBlockOf(scene);
  if (!block)
    return NULL;
  CineEvalValidateModifiers(block);
  ENode *n = block->instances.head;
  return n->succ ? (CineMod *)n : NULL;
}

CineMod *CineModNext(CineMod *instance) {
  if (!instance || !(instance->flags & MODF_PLACED))
    return NULL;
  ENode *n = instance->node.succ;
  return n && n->succ ? (CineMod *)n : NULL;
}

Cinema *CineModContext(CineMod *instance) { return instance ? instance->block->scene : NULL; }
const char *CineModName(CineMod *instance) { return instance ? instance->name : NULL; }
const char *CineModType(CineMod *instance) {
  return instance ? instance->server->def->name : NULL;
}

CineItem *CineModMasterChannel(CineMod *instance, int32_t *number) {
  if (!instance)
    return NULL;
  if (number)
    *number = instance->number;
  return instance->item;
}

/* CineModFlowThrough: 1 when every attribute with an output also reads. */
int32_t CineModFlowThrough(CineMod *instance) {
  if (!instance)
    return 0;
  for (uint32_t i = 0; i < instance->attrCount; i++)
    if (instance->attrs[i].output && !(instance->attrs[i].flags & CINE_MODCHAN_INPUT))
      return 0;
  return 1;
}

/* CineModLookup: "server:item:number" to the instance, or null. */
CineMod *CineModLookup(Cinema *scene, const char *text) {
  CineEvalBlock *block = CineEvalBlockOf(scene);
  if (!block || !text)
    return NULL;
  const char *first = strchr(text, ':');
  const char *last = first ? strrchr(first + 1, ':') : NULL;
  if (!first || !last || last[1] == 0)
    return NULL;
  char *end = NULL;
  long number = strtol(last + 1, &end, 10);
  if (!end || *end)
    return NULL;
  char server[256], item[256];
  size_t ns = (size_t)(first - text), ni = (size_t)(last - first - 1);
  if (ns >= sizeof(server) || ni >= sizeof(item))
    return NULL;
  memcpy(server, text, ns);
  server[ns] = 0;
  memcpy(item, first + 1, ni);
  item[ni] = 0;
  CineMod2 *def = Mod_FindDef(server);
  CineModServer *rec = def ? Mod_ServerRecord(block, def, 0) : NULL;
  CineItem *target = rec ? CineLookupItemUniqueName(scene, item) : NULL;
  if (!target)
    target = rec ? CineLookupItemIdent(scene, item) : NULL;
  if (!target)
    return NULL;
  for (uint32_t i = 0; i < rec->instances.count; i++) {
    CineModInst *inst = (CineModInst *)rec->instances.elements[i];
    if (inst->item == target && inst->number == (int32_t)number)
      return inst;
  }
  return NULL;
}

/* CineChannelModList: the instances writing the channel, in evaluation
** order, appended to list when given; their number (0 without a record). */
int32_t CineChannelModList(CineItem *item, int32_t channel, Ord *list) {
  CineEvalBlock *block = item ? CineEvalBlockOf(CineItemContext(item)) : NULL;
  CineEvalItem *record = block ? CineEvalItemRecord(block, item, 0) : NULL;
  if (!record || channel < 0 || (uint32_t)channel >= record->entryCount)
    return 0;
  int32_t count = 0;
  for (CineEvalNode *n = record->entries[channel].load(std::memory_order_acquire); n; n = n->next)
    if (n->writer) {
      count++;
      if (list)
        OrdAppend(list, n->writer);
    }
  return count;
}

/* ---- Marks --------------------------------------------------------------------------------- */

void CinemaClearModifierMarks(Cinema *scene) {
  CineEvalBlock *block = CineEvalBlockOf(scene);
  if (!block)
    return;
  for (ENode *n = block->instances.head; n->succ; n = n->succ)
    ((CineModInst *)n)->flags &= (uint8_t)~MODF_MARKED;
}

static void FreeOrdArm(void *p) { OrdFree((Ord *)p); }

/*
** CineItemMarkModifiers: marks the last writer of each of the item's
** channels and, upstream, every instance writing an input of a marked
** one (each entered once).  Raises 0x80000002 (the marks made stay).
*/
void CineItemMarkModifiers(CineItem *item) {
  CineEvalBlock *block = item ? CineEvalBlockOf(CineItemContext(item)) : NULL;
  CineEvalItem *record = block ? CineEvalItemRecord(block, item, 0) : NULL;
  if (!record)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  Ord work;
  OrdInit(&work);
  CkptArm1(1, FreeOrdArm, &work);
  for (uint32_t c = 0; c < record->entryCount; c++) {
    CineEvalNode *last = CineEvalFindChannelNode(record, (int32_t)c);
    if (last && last->writer && !(last->writer->flags & MODF_MARKED)) {
      last->writer->flags |= MODF_MARKED;
      OrdAppend(&work, last->writer);
    }
  }
  while (work.count) {
    CineModInst *inst = (CineModInst *)OrdPop(&work);
    for (uint32_t i = 0; i < inst->attrCount; i++) {
      CineEvalNode *in = inst->attrs[i].input;
      CineModInst *w = in ? in->writer : NULL;
      if (w && !(w->flags & MODF_MARKED)) {
        w->flags |= MODF_MARKED;
        OrdAppend(&work, w);
      }
    }
  }
  CkptEnd();
}

int32_t CineModIsMarked(CineMod *instance) {
  return instance && (instance->flags & MODF_MARKED) ? 1 : 0;
}

/* ---- Hints --------------------------------------------------------------------------------- */

static CineModState *NewHint(CineModBlock *mb, const char *name, CineModInst *inst) {
  CineModState *hint = (CineModState *)StdAlloc(sizeof(CineModState));
  size_t n = strlen(name) + 1;
  hint->name = (char *)AllocHeap(n);
  if (!hint->name) {
    FreeHeap(hint, sizeof(CineModState));
    CkptRecover((KxResult)0x80000002u);
  }
  memcpy(hint->name, name, n);
  hint->flags = MODHINT_ENABLED;
  hint->instance = inst;
  if (!inst)
    OrdAppend(&mb->pendingHints, hint);  /* may raise: nothing linked yet */
  AddTail(&mb->hints, &hint->node);
  if (inst)
    inst->hint = hint;
  return hint;
}

static CineModState *HintOf(CineModInst *inst) {
  return inst->hint ? inst->hint : NewHint(Mod_Block(inst->block), inst->name, inst);
}

static CineModState *PendingHint(CineModBlock *mb, const char *name) {
  for (uint32_t i = 0; i < mb->pendingHints.count; i++) {
    CineModState *hint = (CineModState *)mb->pendingHints.elements[i];
    if (strcmp(hint->name, name) == 0)
      return hint;
  }
  return NULL;
}

/* The step of CineModSetEnable: by scene and name, so that it outlives
** the instance it was made for. */
namespace {
typedef struct EnableStep {
  Cinema *scene;
  char *name;
} EnableStep;
}  // namespace

static void EnableApply(void *p, int32_t code, void *) {
  EnableStep *step = (EnableStep *)p;
  UndoNewCode(code ? 0 : 1);
  CineModInst *inst = CineModLookup(step->scene, step->name);
  if (!inst)
    return;
  CineModState *hint = HintOf(inst);
  if (code)
    hint->flags |= MODHINT_ENABLED;
  else
    hint->flags &= ~MODHINT_ENABLED;
  Mod_ResetInstance(inst);
  for (uint32_t i = 0; i < inst->attrCount; i++)
    if (inst->attrs[i].output)
      CineEvalNodeInvalidateAll(inst->block, inst->attrs[i].output);
}

static void EnableFree(void *p, int32_t) {
  EnableStep *step = (EnableStep *)p;
  FreeHeap(step->name, strlen(step->name) + 1);
  FreeHeap(step, sizeof(EnableStep));
}

static void EnableFreeArm(void *p) { EnableFree(p, 0); }

/*
** CineModSetEnable: when the state differs from the current one (the hint
** record's enabled bit, enabled without a record), applies an undoable
** step that sets it and makes the instance recompute in every cache.  The
** undo system's codes are raised (nothing changed then).
*/
void CineModSetEnable(CineMod *instance, int32_t enable) {
  if (!instance)
    return;
  int32_t current = !instance->hint || (instance->hint->flags & MODHINT_ENABLED);
  enable = enable != 0;
  if (current == enable)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  EnableStep *step = (EnableStep *)StdAlloc(sizeof(EnableStep));
  size_t n = strlen(instance->name) + 1;
  step->name = (char *)AllocHeap(n);
  if (!step->name) {
    FreeHeap(step, sizeof(EnableStep));
    CkptRecover((KxResult)0x80000002u);
  }
  memcpy(step->name, instance->name, n);
  step->scene = instance->block->scene;
  CkptArm1(0, EnableFreeArm, step);
  UndoApplyPending(enable, EnableApply, step, EnableFree);
  CkptEnd();
}

/*
** CineModGetHints: 0 without a hint record or with neither its enabled nor
** its ordered bit.  Else numbers the hints when needed, stores the enabled
** bit and the order (the number when the instance was moved, else 0), 1.
*/
int32_t CineModGetHints(CineMod *instance, int32_t *order, int32_t *enabled) {
  CineModState *hint = instance ? instance->hint : NULL;
  if (!hint || !(hint->flags & (MODHINT_ENABLED | MODHINT_ORDERED)))
    return 0;
  CineModBlock *mb = Mod_Block(instance->block);
  if (!mb->hintsNumbered)
    Mod_NumberHints(mb);
  if (enabled)
    *enabled = (hint->flags & MODHINT_ENABLED) ? 1 : 0;
  if (order)
    *order = (instance->flags & MODF_MOVED) ? (int32_t)hint->number : 0;
  return 1;
}

static void Revalidate(CineModInst *inst) {
  CineModBlock *mb = Mod_Block(inst->block);
  mb->hintsNumbered = 0;
  inst->server->valid = 0;
  Mod_MarkNotValidated(inst->block);
}

/*
** CineModSetHints: the hint record of the instance of that name (made
** pending under the name when there is none) takes the enabled state;
** a non-zero order moves it before the first record numbered order or
** more and marks it ordered, and an existing instance is re-validated.
** Raises 0x80000002 (the lists unchanged).
*/
void CineModSetHints(Cinema *scene, const char *name, int32_t order, int32_t enabled) {
  CineEvalBlock *block = CineEvalBlockOf(scene);
  if (!block || !name)
    return;
  CineModBlock *mb = Mod_Block(block);
  CineModInst *inst = CineModLookup(scene, name);
  CineModState *hint = inst ? HintOf(inst) : PendingHint(mb, name);
  if (!hint)
    hint = NewHint(mb, name, NULL);
  if (enabled)
    hint->flags |= MODHINT_ENABLED;
  else
    hint->flags &= ~MODHINT_ENABLED;
  if (!order)
    return;
  Remove(&hint->node);
  ENode *n = mb->hints.head;
  for (; n->succ; n = n->succ)
    if (((CineModState *)n)->number >= (uint32_t)order)
      break;
  Insert(&mb->hints, &hint->node, n->pred);
  hint->flags |= MODHINT_ORDERED;
  if (inst)
    Revalidate(inst);
}

/* CineModMoveAfter: b's hint record directly after a's, both ordered and
** both instances moved; they are rebuilt by the next validation. */
void CineModMoveAfter(CineMod *a, CineMod *b) {
  if (!a || !b || a == b || a->block != b->block)
    return;
  CineModState *ha = HintOf(a);
  CineModState *hb = HintOf(b);
  ha->flags |= MODHINT_ORDERED;
  hb->flags |= MODHINT_ORDERED;
  Remove(&hb->node);
  Insert(&Mod_Block(a->block)->hints, &hb->node, &ha->node);
  a->flags |= MODF_MOVED;
  b->flags |= MODF_MOVED;
  Revalidate(a);
}

/*
** EvaluatorInit: prepares the stand-alone evaluator from the marker's
** cache, else the context's (bound when it has none): a missing or stale
** program is compiled again (modifiers validated first; 0x80000017 for a
** channel the evaluator holds that is no longer there), every value
** takes the channel's value there and, with a marker, the marker's
** instance comes to depend on those channels.  0, 0x80000003 for a
** missing evaluator or cache or one of another scene, or the failure
** code (see evaluator.cpp).
*/
KxResult EvaluatorInit(Evaluator *evaluator, CineEval *eval, EvaluatorMarker *marker) {
  return Etor_Init(evaluator, eval, marker);
}
