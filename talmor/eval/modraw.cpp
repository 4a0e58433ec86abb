/*
** Raw channel reads and the dependency queries over the modifier graph.
**
** The raw reads answer what the context's action stores for a channel,
** ignoring modifiers, bakes and caches.  The queries walk the graph that
** validation built: a channel's chain of value nodes, the instances that
** write each version and the instances that read it.  Every walk is
** iterative with a visited set, so a modifier cycle (allowed, and reported
** by ordering) ends; a node met again while its answer is still being
** worked out contributes nothing.
*/
#include <brevik/ckpt.h>
#include <brevik/exotype.h>
#include <brevik/ord.h>

#include "eval/evalint.h"
#include "item/itemint.h"

static void OrdFreeArm(void *ord) { OrdFree((Ord *)ord); }

static CineAction *RawAction(CineEval *context, CineItem *item) {
  CineAction *action = context ? context->action : NULL;
  if (action && action->data)
    CineItemVerifyContext(item, action->data->scene);
  return action;
}

/*
** CineEvalRawChannel: the float value the context's action stores for the
** channel at the context's time (stack, default actions, source items and
** layers searched as stored-value reads do; envelopes evaluated); the
** channel's default with no action or nothing stored.  An item of another
** scene raises as CineItemVerifyContext.
*/
double CineEvalRawChannel(CineEval *context, CineItem *item, int32_t channel) {
  CineAction *action = RawAction(context, item);
  if (!action) {
    CineChannelDef *def = item ? Item_Chan(item, channel) : NULL;
    return def ? def->defDouble : 0.0;
  }
  return CineActionValue(action, item, channel, context->time);
}

/* CineEvalRawChannelInt: the same for integer values. */
int32_t CineEvalRawChannelInt(CineEval *context, CineItem *item, int32_t channel) {
  CineAction *action = RawAction(context, item);
  if (!action) {
    CineChannelDef *def = item ? Item_Chan(item, channel) : NULL;
    return def ? def->defInt : 0;
  }
  return CineActionValueInt(action, item, channel, context->time);
}

/*
** CineEvalRawChannelEnv: the envelope the context's action stores for the
** channel, else the one of the action's layer that holds it; null when the
** stored value is no envelope, nothing is stored or there is no action.
*/
Env *CineEvalRawChannelEnv(CineEval *context, CineItem *item, int32_t channel) {
  CineAction *action = RawAction(context, item);
  if (!action)
    return NULL;
  Env *env = CineActionEnv(action, item, channel);
  if (env)
    return env;
  CineAction *layer = CineActionLayerForChannel(action, item, channel);
  return layer ? CineActionEnv(layer, item, channel) : NULL;
}

/*
** CineEvalRawChannelVal: the stored custom value of the channel (the
** channel's default value with no action or nothing stored), as its
** storage type's plain value (information 0xFFF1); null when the channel
** has no storage type or no value.
*/
void *CineEvalRawChannelVal(CineEval *context, CineItem *item, int32_t channel) {
  CineAction *action = RawAction(context, item);
  ExoType *type = item ? CineChannelStorageType(item, channel) : NULL;
  if (!type || !type->info)
    return NULL;
  void *value = action ? CineActionValueCust(action, item, channel) : NULL;
  if (!value) {
    CineChannelDef *def = Item_Chan(item, channel);
    value = def ? def->defaultValue : NULL;
  }
  return value ? type->info(type, value, EXO_I_RAWPTR, NULL) : NULL;
}

/* ---- The modifier graph ----------------------------------------------------------------------- */

static CineEvalBlock *ItemBlock(CineItem *item) {
  return item ? CineEvalBlockOf(CineItemContext(item)) : NULL;
}

/* The channel's first (stored) node, null when the channel has none. */
static CineEvalNode *BaseNode(CineEvalBlock *block, CineItem *item, int32_t channel) {
  CineEvalItem *record = block ? CineEvalItemRecord(block, item, 0) : NULL;
  if (!record || channel < 0 || (uint32_t)channel >= record->entryCount)
    return NULL;
  return record->entries[channel].load(std::memory_order_acquire);
}

static CineModInst *LastWriter(CineEvalNode *base) {
  CineEvalNode *last = base;
  while (last && last->next)
    last = last->next;
  return last ? last->writer : NULL;
}

/* Whether a node is one of the versions of the channel that base starts. */
static int32_t InChain(const CineEvalNode *node, const CineEvalNode *base) {
  return node && base && node->record == base->record && node->channel == base->channel;
}

/* Whether attribute i of the instance counts as read: always for the
** declared graph (no cache), else when the instance's last run in the
** cache read it. */
static int32_t ReadIn(CineModInst *inst, CineEvalCache *cache, uint32_t i) {
  if (!cache)
    return 1;
  CineModCacheRec *rec = Mod_FindCacheRec(inst, cache);
  return rec && rec->read[i];
}

/*
** 1 when the instance start, or an instance that wrote one of its inputs
** (and so on upstream), reads a node accepted by want (target the stored
** node, or any version of target's channel when whole).  With a cache only
** the inputs really read there count.  Each instance is examined once.
** The caller's checkpoint receives 0x80000002.
*/
static int32_t Reaches(CineModInst *start, const CineEvalNode *target, int32_t whole,
                       CineEvalCache *cache) {
  Ord stack, seen;
  OrdInit(&stack);
  OrdInit(&seen);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  CkptArm1(1, OrdFreeArm, &stack);
  CkptArm1(1, OrdFreeArm, &seen);
  int32_t found = 0;
  OrdInsertUnique(&seen, start, NULL);
  OrdAppend(&stack, start);
  while (!found && stack.count) {
    CineModInst *inst = (CineModInst *)OrdPop(&stack);
    for (uint32_t i = 0; i < inst->attrCount && !found; i++) {
      CineEvalNode *in = inst->attrs[i].input;
      if (!in || !ReadIn(inst, cache, i))
        continue;
      if (in == target || (whole && InChain(in, target))) {
        found = 1;
        break;
      }
      if (in->writer && OrdInsertUnique(&seen, in->writer, NULL))
        OrdAppend(&stack, in->writer);
    }
  }
  CkptEnd();
  return found;
}

/*
** CineChannelOutput: -1 while the scene is in flux; 0 when no modifier
** writes the channel; 1 when its last writer, directly or through the
** writers of its inputs, reads the channel's stored node (the stored value
** flows into the final one); else 2.
*/
int32_t CineChannelOutput(CineItem *item, int32_t channel) {
  if (!item)
    return 0;
  if (CinemaInFlux(CineItemContext(item)))
    return -1;
  CineEvalNode *base = BaseNode(ItemBlock(item), item, channel);
  CineModInst *writer = LastWriter(base);
  if (!writer)
    return 0;
  return Reaches(writer, base, 0, NULL) ? 1 : 2;
}

/* CineChannelIsModified: -1 while the scene is in flux; 1 when a modifier
** writes the channel, else 0. */
int32_t CineChannelIsModified(CineItem *item, int32_t channel) {
  if (!item)
    return 0;
  if (CinemaInFlux(CineItemContext(item)))
    return -1;
  CineEvalNode *base = BaseNode(ItemBlock(item), item, channel);
  return base && base->next ? 1 : 0;
}

/*
** CineChannelIsDriven: validates the modifiers (failures pass to the
** caller's checkpoint); 1 when channel b is read by some instance and the
** last writer of channel a reads a version of channel b directly or
** through the writers of its inputs; else 0.
*/
int32_t CineChannelIsDriven(CineItem *a, int32_t channelA, CineItem *b, int32_t channelB) {
  CineEvalBlock *block = ItemBlock(a);
  if (!block || !b || ItemBlock(b) != block)
    return 0;
  CineEvalValidateModifiers(block);
  CineEvalNode *baseB = BaseNode(block, b, channelB);
  int32_t read = 0;
  for (CineEvalNode *n = baseB; n && !read; n = n->next)
    read = n->readers.count != 0;
  CineModInst *writer = LastWriter(BaseNode(block, a, channelA));
  return read && writer && Reaches(writer, baseB, 1, NULL) ? 1 : 0;
}

static int32_t IsOpenOutput(const CineEvalNode *out) {
  return out->record && !CineChannelIsInternal(out->record->item, (int32_t)out->channel);
}

/* Whether the reader's input of node counts as read (see ReadIn); through
** the alternate cache only, when alternate. */
static int32_t ReaderReads(CineModInst *reader, const CineEvalNode *node, CineEvalCache *cache,
                           int32_t alternate) {
  for (uint32_t i = 0; i < reader->attrCount; i++)
    if (reader->attrs[i].input == node && ReadIn(reader, cache, i) &&
        (!alternate || (reader->attrs[i].flags & CINE_MODCHAN_ALTERNATE)))
      return 1;
  return 0;
}

/*
** 1 when a channel that is not internal is an output of a reader of node,
** or of a reader of such an output, and so on (each node once).
*/
static int32_t LeadsOpen(CineEvalNode *from, Ord *stack, Ord *seen, CineEvalCache *cache) {
  stack->count = 0;
  seen->count = 0;
  OrdInsertUnique(seen, from, NULL);
  OrdAppend(stack, from);
  while (stack->count) {
    CineEvalNode *node = (CineEvalNode *)OrdPop(stack);
    for (uint32_t r = 0; r < node->readers.count; r++) {
      CineModInst *reader = (CineModInst *)node->readers.elements[r];
      if (!ReaderReads(reader, node, cache, 0))
        continue;
      for (uint32_t i = 0; i < reader->attrCount; i++) {
        CineEvalNode *out = reader->attrs[i].output;
        if (!out)
          continue;
        if (IsOpenOutput(out))
          return 1;
        if (OrdInsertUnique(seen, out, NULL))
          OrdAppend(stack, out);
      }
    }
  }
  return 0;
}

/* Whether the reader reads node through its alternate cache and one of its
** outputs is, or leads to, a channel that is not internal. */
static int32_t AlternateOpens(CineModInst *reader, CineEvalNode *node, Ord *stack, Ord *seen,
                              CineEvalCache *cache) {
  if (!ReaderReads(reader, node, cache, 1))
    return 0;
  for (uint32_t i = 0; i < reader->attrCount; i++) {
    CineEvalNode *out = reader->attrs[i].output;
    if (out && (IsOpenOutput(out) || LeadsOpen(out, stack, seen, cache)))
      return 1;
  }
  return 0;
}

/* The setup affect of a channel (every version from base): some instance
** downstream reads through its alternate cache and feeds a channel that is
** not internal.  Nodes are visited once; one met again adds nothing.  With
** a cache only the reads of the instances' last runs there count.  Raises
** 0x80000002. */
static int32_t AffectsSetup(CineEvalNode *base, CineEvalCache *cache) {
  Ord pending, visited, stack, seen;
  OrdInit(&pending);
  OrdInit(&visited);
  OrdInit(&stack);
  OrdInit(&seen);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  CkptArm1(1, OrdFreeArm, &pending);
  CkptArm1(1, OrdFreeArm, &visited);
  CkptArm1(1, OrdFreeArm, &stack);
  CkptArm1(1, OrdFreeArm, &seen);
  int32_t found = 0;
  for (CineEvalNode *n = base; n; n = n->next)
    if (OrdInsertUnique(&visited, n, NULL))
      OrdAppend(&pending, n);
  while (!found && pending.count) {
    CineEvalNode *node = (CineEvalNode *)OrdPop(&pending);
    for (uint32_t r = 0; r < node->readers.count && !found; r++) {
      CineModInst *reader = (CineModInst *)node->readers.elements[r];
      if (!ReaderReads(reader, node, cache, 0))
        continue;
      if (AlternateOpens(reader, node, &stack, &seen, cache)) {
        found = 1;
        break;
      }
      for (uint32_t i = 0; i < reader->attrCount; i++) {
        CineEvalNode *out = reader->attrs[i].output;
        if (out && OrdInsertUnique(&visited, out, NULL))
          OrdAppend(&pending, out);
      }
    }
  }
  CkptEnd();
  return found;
}

/*
** CineChannelAffectSetup: validates the modifiers (failures pass to the
** caller's checkpoint); 1 when the channel affects the setup state, else
** 0.  Answers are kept per node until the next validation.
*/
int32_t CineChannelAffectSetup(CineItem *item, int32_t channel) {
  CineEvalBlock *block = ItemBlock(item);
  if (!block)
    return 0;
  CineEvalValidateModifiers(block);
  CineEvalNode *base = BaseNode(block, item, channel);
  int32_t read = 0;
  for (CineEvalNode *n = base; n && !read; n = n->next)
    read = n->readers.count != 0;
  if (!read)
    return 0;
  CineModBlock *mb = Mod_Block(block);
  if (OrdSearch(&mb->setupYes, base, NULL) >= 0)
    return 1;
  if (OrdSearch(&mb->setupNo, base, NULL) >= 0)
    return 0;
  int32_t answer = AffectsSetup(base, NULL);
  OrdInsertUnique(answer ? &mb->setupYes : &mb->setupNo, base, NULL);
  return answer;
}

/* The context's cache after CinemaEvaluate (its failure raised). */
static CineEvalCache *EvaluatedCache(CineEval *context) {
  KxResult code = CinemaEvaluate(context);
  if (code)
    CkptRecover(code);
  return context->cache;
}

/*
** CineEvalChannelOutput: CineChannelOutput measured in the context: -1
** while the scene is in flux or its modifiers are not validated; else the
** channel is evaluated in the context and the walk from its last writer
** follows the inputs each instance really read in the context's cache: 0
** without a writer, 1 when the stored value flowed in, else 2.  Failures
** pass to the caller's checkpoint.
*/
int32_t CineEvalChannelOutput(CineEval *context, CineItem *item, int32_t channel) {
  if (!context || !item)
    return 0;
  CineEvalBlock *block = context->block;
  if (CinemaInFlux(block->scene) || !block->validated)
    return -1;
  CineEvalChannelVal(context, item, channel);
  CineEvalNode *base = BaseNode(block, item, channel);
  CineModInst *writer = LastWriter(base);
  if (!writer || !context->cache)
    return writer ? 2 : 0;
  return Reaches(writer, base, 0, context->cache) ? 1 : 2;
}

/*
** CineEvalChannelAffectSetup: CinemaEvaluate on the context first (its
** failure raised); 1 when the channel affects the setup state through the
** instances that really read it in the context's cache, else 0.
*/
int32_t CineEvalChannelAffectSetup(CineEval *context, CineItem *item, int32_t channel) {
  if (!context || !item)
    return 0;
  CineEvalCache *cache = EvaluatedCache(context);
  CineEvalNode *base = BaseNode(context->block, item, channel);
  return base && cache ? AffectsSetup(base, cache) : 0;
}

/*
** CineEvalLastModifier: the server name of the channel's last writer, or
** null (scene in flux, modifiers not validated, no writer).  The channel
** is evaluated in the context and *value (when given) receives the value
** the last writer received: the cached value of the version before its
** output, or null when that is not cached.  Failures pass to the caller's
** checkpoint.
*/
const char *CineEvalLastModifier(CineEval *context, CineItem *item, int32_t channel, void **value) {
  if (value)
    *value = NULL;
  if (!context || !item)
    return NULL;
  CineEvalBlock *block = context->block;
  if (CinemaInFlux(block->scene) || !block->validated)
    return NULL;
  CineEvalNode *base = BaseNode(block, item, channel);
  CineEvalNode *last = base, *before = NULL;
  while (last && last->next) {
    before = last;
    last = last->next;
  }
  if (!last || !last->writer)
    return NULL;
  CineEvalChannelVal(context, item, channel);
  CineEvalCache *cache = context->cache;
  CineEvalValue *v = cache && before ? (CineEvalValue *)XtraFastGetDB(cache->values, before) : NULL;
  if (value && v && (v->flags.load(std::memory_order_acquire) & EVV_VALID))
    *value = Eval_ValuePointer(before, v);
  return last->writer->server->def->name;
}
