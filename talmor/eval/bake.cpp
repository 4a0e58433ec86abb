/*
** Channel bakes: records of samples at a fixed rate, read back by the
** evaluation core in place of the channel's value, the bake mode of
** evaluation contexts, and extracting and restoring a scene's bakes.
**
** A record keeps start = (time of sample 0) - 0.5 / rate; the sample under
** a time t is the floor of (t - start) * rate - 0.5.  Rates at or below 0
** are refused; a sample earlier than the start is ignored, and one past
** the next free index first fills the gap with copies of the last sample,
** so every sample stays at its own time.
**
** Bake records change on the scene thread while nothing evaluates.  Bakes
** of removed items are parked in the block and come back with the item
** (an undone removal), so the undo history keeps them.
**
** Extracted bakes are saved in a record store: one 'CHAN' record per bake,
** named "<item ident>$<channel name>", holding the unique name, the type
** name, start and rate as 32-bit floats, the count and the samples (each in
** a 'SAMP' child record named by its index for types that nest).
**
** The sample arrays of a bake are handed to plug-ins as value-array objects
** over the record: "chanbake.r" reads them, "chanbake.w" appends to them.
** The objects do not own the record; holders keep it while they use them.
*/
#include <math.h>
#include <string.h>

#include <stdio.h>

#include <brevik/blk.h>
#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/dstring.h>
#include <brevik/guid.h>
#include <brevik/heap.h>
#include <brevik/recstore.h>
#include <brevik/strm.h>
#include <brevik/value.h>
#include <brevik/xcom.h>

#include "eval/evalint.h"
#include "item/itemint.h"

static CineBakeConversion *gConversion;

uint32_t Eval_BakeHash(const void *entry) {
  const CineBakeRecord *b = (const CineBakeRecord *)entry;
  return HashPointerIndex(b->item) + b->channel;
}

CineBakeRecord *Eval_FindBake(CineEvalBlock *block, CineItem *item, uint32_t channel) {
  if (!block || !block->bakes || !item)
    return NULL;
  for (CineBakeRecord *b = (CineBakeRecord *)HashLookupDB(block->bakes,
                                                          HashPointerIndex(item) + channel);
       b; b = b->link)
    if (b->item == item && b->channel == channel)
      return b;
  return NULL;
}

/* The record of the item, else of the items it references in turn. */
CineBakeRecord *Eval_FindBakeRef(CineItem *item, uint32_t channel) {
  for (int32_t depth = 0; item && depth < 64; depth++) {
    CineBakeRecord *b = Eval_FindBake(CineEvalBlockOf(CineItemContext(item)), item, channel);
    if (b)
      return b;
    item = CineItemReference(item);
  }
  return NULL;
}

static void FreeSamples(ExoType *type, Ord *samples) {
  for (uint32_t i = 0; i < samples->count; i++)
    if (samples->elements[i] && type && type->free)
      type->free(type, samples->elements[i]);
  OrdFree(samples);
}

void Eval_FreeBake(CineBakeRecord *bake) {
  FreeSamples(bake->type, &bake->samples);
  FreeHeap(bake, sizeof(CineBakeRecord));
}

static void FreeBakeEntry(void *entry) { Eval_FreeBake((CineBakeRecord *)entry); }

/* Allocates nothing (it runs in teardowns). */
void Eval_FreeAllBakes(CineEvalBlock *block) {
  HashFlush(block->bakes, FreeBakeEntry);
  for (uint32_t i = 0; i < block->parkedBakes.count; i++)
    Eval_FreeBake((CineBakeRecord *)block->parkedBakes.elements[i]);
  OrdFree(&block->parkedBakes);
}

/* The bake type of a channel: the conversion's when the channel's storage
** type has its storage type name, else the channel's evaluation type. */
static ExoType *BakeTypeOf(CineItem *item, int32_t channel, CineBakeConversion **conversion) {
  *conversion = NULL;
  ExoType *storage = CineChannelStorageType(item, channel);
  if (gConversion && storage && storage->name && gConversion->storageType &&
      strcmp(storage->name, gConversion->storageType) == 0) {
    ExoType *t = ExoTypeLookup(0, gConversion->bakeType);
    if (t) {
      *conversion = gConversion;
      return t;
    }
  }
  return CineChannelEvalType(item, channel);
}

ExoType *CineChannelBakeType(CineItem *item, int32_t channel) {
  CineBakeConversion *conversion = NULL;
  return item ? BakeTypeOf(item, channel, &conversion) : NULL;
}

void CineBakeDefineConversion(CineBakeConversion *hook) { gConversion = hook; }

/* A new record in the table (raises 0x80000002). */
CineBakeRecord *Eval_NewBake(CineEvalBlock *block, CineItem *item, uint32_t channel,
                               double rate) {
  CineBakeRecord *bake = (CineBakeRecord *)StdAlloc(sizeof(CineBakeRecord));
  bake->item = item;
  bake->channel = channel;
  bake->type = BakeTypeOf(item, (int32_t)channel, &bake->conversion);
  bake->rate = rate;
  HashAdd(block->bakes, bake);
  return bake;
}

static void InvalidateChannel(CineEvalBlock *block, CineItem *item, uint32_t channel) {
  CineEvalItem *record = CineEvalItemRecord(block, item, 0);
  CineEvalNode *node = CineEvalFindChannelNode(record, (int32_t)channel);
  if (node)
    CineEvalNodeInvalidateAll(block, node);
}

/* Drops the item's own bake of the channel (scene marked changed); 1 when
** there was one. */
int32_t Eval_DropOwnBake(CineEvalBlock *block, CineItem *item, uint32_t channel) {
  CineBakeRecord *bake = Eval_FindBake(block, item, channel);
  if (!bake)
    return 0;
  HashRemove(block->bakes, bake);
  Eval_FreeBake(bake);
  CinemaChanged(block->scene, 1);
  return 1;
}

/* CineChannelRemoveBake: the item's own bake of the channel goes; the
** channel's values are invalidated in every cache. */
void CineChannelRemoveBake(CineItem *item, int32_t channel) {
  if (!item || channel < 0)
    return;
  CineEvalBlock *block = CineEvalBlockOf(CineItemContext(item));
  if (!block)
    return;
  Eval_DropOwnBake(block, item, (uint32_t)channel);
  InvalidateChannel(block, item, (uint32_t)channel);
}

int32_t CineChannelIsBaked(CineItem *item, int32_t channel) {
  return channel >= 0 && Eval_FindBakeRef(item, (uint32_t)channel) ? 1 : 0;
}

/* CinemaIterateBake: the next bake's item (its channel through channel),
** restart non-zero starting over; null at the end. */
CineItem *CinemaIterateBake(Cinema *scene, int32_t *channel, int32_t restart) {
  CineEvalBlock *block = CineEvalBlockOf(scene);
  if (!block)
    return NULL;
  if (restart) {
    memset(&block->bakeCursor, 0, sizeof block->bakeCursor);
    block->bakeLast = NULL;
  }
  CineBakeRecord *b = (CineBakeRecord *)HashIterate(block->bakes, &block->bakeCursor,
                                                    block->bakeLast);
  block->bakeLast = b;
  if (!b)
    return NULL;
  if (channel)
    *channel = (int32_t)b->channel;
  return b->item;
}

/* A report of a sub-scene's bake, translated through every reference of
** the scene to it. */
typedef struct VisitUp {
  EvalBakeVisit visit;
  void *data;
  CineSubCinemaRegistration *reg;
  int32_t refs;
} VisitUp;

static void TranslateUp(void *data, CineItem *item, uint32_t channel) {
  VisitUp *up = (VisitUp *)data;
  for (int32_t j = 0; j < up->refs; j++) {
    CineItem *ref = CineXRefReferenceItem((CineXRef *)up->reg->xrefs.elements[j], item);
    if (ref)
      up->visit(up->data, ref, channel);
  }
}

static void VisitScene(Cinema *scene, EvalBakeVisit visit, void *data, int32_t depth) {
  if (!scene || depth > 64)
    return;
  CineEvalBlock *block = CineEvalBlockOf(scene);
  if (block && block->bakes && block->bakes->entryCount) {
    HashCursor cursor;
    memset(&cursor, 0, sizeof cursor);
    for (CineBakeRecord *b = (CineBakeRecord *)HashIterate(block->bakes, &cursor, NULL); b;
         b = (CineBakeRecord *)HashIterate(block->bakes, &cursor, b))
      visit(data, b->item, b->channel);
  }
  /* Sub-scenes in registration order, each through the scene's references
  ** to it in creation order. */
  int32_t subs = CineSubCinemaCount(scene, -1);
  for (int32_t i = 0; i < subs && (uint32_t)i < scene->subRegs.count; i++) {
    CineSubCinemaRegistration *reg = (CineSubCinemaRegistration *)scene->subRegs.elements[i];
    int32_t refs = CineXRefCount(scene, reg->sub);
    if (refs > (int32_t)reg->xrefs.count)
      refs = (int32_t)reg->xrefs.count;
    if (refs <= 0)
      continue;
    VisitUp up = {visit, data, reg, refs};
    VisitScene(reg->sub, TranslateUp, &up, depth + 1);
  }
}

/* Eval_VisitBakes: visit(data, item, channel) for every bake of the scene,
** then for those of its sub-scenes, reported with the reference items that
** stand for their items (once per chain of references). */
void Eval_VisitBakes(Cinema *scene, EvalBakeVisit visit, void *data) {
  VisitScene(scene, visit, data, 0);
}

void Eval_ParkItemBakes(CineEvalBlock *block, CineItem *item) {
  int32_t count = CineChannelCount(item);
  for (int32_t c = 0; c < count; c++) {
    CineBakeRecord *bake = Eval_FindBake(block, item, (uint32_t)c);
    if (!bake)
      continue;
    HashRemove(block->bakes, bake);
    OrdAppend(&block->parkedBakes, bake);
  }
}

void Eval_UnparkItemBakes(CineEvalBlock *block, CineItem *item) {
  for (uint32_t i = 0; i < block->parkedBakes.count;) {
    CineBakeRecord *bake = (CineBakeRecord *)block->parkedBakes.elements[i];
    if (bake->item != item) {
      i++;
      continue;
    }
    OrdRemove(&block->parkedBakes, NULL, (int)i);
    Eval_DropOwnBake(block, item, bake->channel);
    HashAdd(block->bakes, bake);
  }
}

/* The destination's bake of the channel made a copy of from's samples. */
void Eval_CopyBake(CineEvalBlock *block, CineItem *item, uint32_t channel, CineBakeRecord *from) {
  Eval_DropOwnBake(block, item, channel);
  CineBakeRecord *bake = Eval_NewBake(block, item, channel, from->rate);
  bake->start = from->start;
  for (uint32_t i = 0; i < from->samples.count; i++) {
    void *s = from->type->alloc(from->type);
    from->type->method(from->type, s, EXO_M_COPY, from->samples.elements[i]);
    OrdAppend(&bake->samples, s);
  }
  InvalidateChannel(block, item, channel);
}

/* ---- Reading ------------------------------------------------------------------------------- */

/*
** Eval_BakeSpan: the samples under time t: sample i alone within 0.00005
** of a step (b null), else i and i + 1 with the weight of i + 1.  0 when
** the samples do not cover the time.
*/
int32_t Eval_BakeSpan(const CineBakeRecord *bake, double t, void **a, void **b, double *weight) {
  if (!bake->type || bake->rate <= 0.0 || !bake->samples.count)
    return 0;
  double p = (t - bake->start) * bake->rate - 0.5;
  if (!isfinite(p))
    return 0;
  double ip = trunc(p);
  double f = p - ip;
  if (f < 0) {
    ip -= 1.0;
    f += 1.0;
  }
  if (f < 0.00005) {
    f = 0.0;
  } else if (f >= 0.99995) {
    ip += 1.0;
    f = 0.0;
  }
  if (ip < 0 || ip >= (double)bake->samples.count)
    return 0;
  uint32_t i = (uint32_t)ip;
  *a = bake->samples.elements[i];
  if (!*a)
    return 0;
  *b = f != 0.0 && i + 1 < bake->samples.count ? bake->samples.elements[i + 1] : NULL;
  *weight = f;
  return 1;
}

/* The raw value a conversion hook converts from and interpolates into. */
void *Eval_ValuePointer(const CineEvalNode *node, CineEvalValue *value) {
  if (value->storage)
    return value->storage;
  return node->kind == CINE_KIND_INT ? (void *)&value->i : (void *)&value->d;
}

/*
** Eval_ReadBake: the samples under the cache's time into the value, a copy
** of sample i blended toward i + 1 by the weight.  0 when the samples do
** not cover the time or the record converts (CineEvalComputeNode reads
** those).
*/
int32_t Eval_ReadBake(CineEvalCache *cache, CineEvalNode *node, CineBakeRecord *bake,
                      CineEvalValue *value) {
  void *a = NULL, *b = NULL;
  double f = 0.0;
  if (!Eval_BakeSpan(bake, cache->time, &a, &b, &f))
    return 0;
  ExoType *type = bake->type;
  if (bake->conversion)
    return 0;
  if (node->kind == CINE_KIND_FLOAT || node->kind == CINE_KIND_INT) {
    double v = 0.0;
    void *tmp = type->alloc(type);
    type->method(type, tmp, EXO_M_COPY, a);
    if (b) {
      ExoBlend blend = {b, f};
      type->method(type, tmp, EXO_M_BLEND, &blend);
    }
    if (node->kind == CINE_KIND_FLOAT) {
      v = *(double *)type->info(type, tmp, EXO_I_RAWPTR, NULL);
      value->d = v;
    } else {
      value->i = *(int32_t *)type->info(type, tmp, EXO_I_RAWPTR, NULL);
    }
    type->free(type, tmp);
    return 1;
  }
  if (!value->storage) {
    value->storage = type->alloc(type);
    value->storageType = type;
  }
  type->method(type, value->storage, EXO_M_COPY, a);
  if (b) {
    ExoBlend blend = {b, f};
    type->method(type, value->storage, EXO_M_BLEND, &blend);
  }
  return 1;
}

/* ---- Bake mode ----------------------------------------------------------------------------- */

/* CineEvalBeginBake: bake mode at the rate, the bake list emptied, then
** CinemaEvaluate; a rate at or below 0 (or not a number) gives 0x80000003. */
KxResult CineEvalBeginBake(CineEval *context, double rate) {
  if (!context || !(rate > 0.0) || !isfinite(rate))
    return (KxResult)0x80000003u;
  context->simMode = 1;
  context->rate = rate;
  OrdFree(&context->bakes);
  return CinemaEvaluate(context);
}

/*
** CineEvalBakeChannel: in bake mode, the channel's own bake is dropped and,
** when the channel is animated in the context, a new record is made that
** the context fills.  Constant channels are not baked.  1 when a record
** was made.
*/
int32_t CineEvalBakeChannel(CineEval *context, CineItem *item, int32_t channel) {
  if (!context || context->simMode != 1 || !item || channel < 0 ||
      channel >= CineChannelCount(item))
    return 0;
  CineEvalBlock *block = context->block;
  Eval_DropOwnBake(block, item, (uint32_t)channel);
  if (!CineEvalIsAnimated(context, item, channel))
    return 0;
  CineEvalItem *record = CineEvalItemRecord(block, item, 1);
  CineEvalNode *node = CineEvalItemChannelNode(record, channel);
  CineEvalNodeInvalidateAll(block, node);
  CineBakeRecord *bake = Eval_NewBake(block, item, (uint32_t)channel, context->rate);
  bake->source = node;
  OrdAppend(&context->bakes, bake);
  return 1;
}

/* Records the record's sample for time t from the channel's value in the
** context's cache. */
CineBakeRecord *Eval_RecordSample(CineEval *context, CineBakeRecord *bake, double t) {
  if (!bake->type || !(bake->rate > 0.0))
    return bake;
  if (!bake->samples.count)
    bake->start = t - 0.5 / bake->rate;
  double x = (t - bake->start) * bake->rate;
  if (!(x >= 0.0) || x >= 4.0e9)
    return bake;  /* before the start, or beyond any index */
  uint32_t index = (uint32_t)x;
  CineEvalNode *node = CineEvalCacheChannelValue(context->cache, bake->item, (int32_t)bake->channel);
  if (!node)
    return bake;
  CineEvalValue *v = (CineEvalValue *)XtraFastGetDB(context->cache->values, node);
  ExoType *type = bake->type;
  void *sample;
  if (index < bake->samples.count) {
    sample = bake->samples.elements[index];
    type->method(type, sample, EXO_M_CLEAR, NULL);
  } else {
    while (bake->samples.count < index) {
      void *fill = type->alloc(type);
      void *last = bake->samples.count ? bake->samples.elements[bake->samples.count - 1] : NULL;
      if (last)
        type->method(type, fill, EXO_M_COPY, last);
      OrdAppend(&bake->samples, fill);
    }
    sample = type->alloc(type);
    OrdAppend(&bake->samples, sample);
  }
  if (bake->conversion && bake->conversion->convert) {
    bake->conversion->convert(sample, Eval_ValuePointer(node, v));
  } else if (node->kind == CINE_KIND_FLOAT) {
    type->method(type, sample, EXO_M_SET, &v->d);
  } else if (node->kind == CINE_KIND_INT) {
    type->method(type, sample, EXO_M_SET, &v->i);
  } else if (v->storage && v->storageType) {
    type->method(type, sample, EXO_M_SET,
                 v->storageType->info(v->storageType, v->storage, EXO_I_RAWPTR, NULL));
  }
  return bake;
}

/* CineEvalBakeTime: the context moves to the time as CineEvalSetTime does
** and records one sample of every record it fills; then the simulating
** instances that bake outputs themselves record theirs.  0, or the
** failure (theirs included). */
KxResult CineEvalBakeTime(CineEval *context, double time) {
  if (!context)
    return (KxResult)0x80000003u;
  CineEvalSetTime(context, time);
  if (CKPT_BEGIN())
    return CkptLatchCode();
  if (!context->cache)
    CinemaEvaluate(context);
  for (uint32_t i = 0; i < context->bakes.count; i++)
    Eval_RecordSample(context, (CineBakeRecord *)context->bakes.elements[i], context->time);
  KxResult self = Eval_SelfBake(context);
  if (self)
    CkptRecover(self);
  CkptEnd();
  return 0;
}

/*
** CineEvalBakeSimulation: bake mode 2 over [start, end]: a simulation is
** pending (not a fake one), the simulating instances are prepared and
** every output of theirs gets a record the simulation fills as it steps
** (CineEvalAdvanceSimulation): a bake at the context's rate, or a marker
** for an output the instance bakes itself.  Failures pass to the caller's
** checkpoint.
*/
void CineEvalBakeSimulation(CineEval *context, double start, double end) {
  if (!context)
    return;
  context->simMode = 2;
  context->simPending = 1;
  context->fake = 0;
  context->simStart = start;
  context->simEnd = end;
  Eval_PrepareSimulation(context);
  Eval_SimulationBakes(context, 0);
}

/* Eval_EmptyBakeList: the context's bake list is emptied; markers are
** freed, bakes no longer filled are read from now on. */
void Eval_EmptyBakeList(CineEval *context) {
  for (uint32_t i = 0; i < context->bakes.count; i++) {
    CineBakeRecord *bake = (CineBakeRecord *)context->bakes.elements[i];
    bake->source = NULL;
    if (!bake->type)
      Eval_FreeBake(bake);
  }
  OrdFree(&context->bakes);
}

/* CineEvalEndBake: the mode returns to 0 and a finished simulation state of
** the cache is cleared; every record filled keeps its samples and is read
** from now on (its channel invalidated everywhere), a marker record of
** outputs an instance baked itself (no bake type) is freed. */
void CineEvalEndBake(CineEval *context) {
  if (!context)
    return;
  context->simMode = 0;
  if (context->cache && context->cache->simState && !context->simPending) {
    context->cache->simState = 0;
    Eval_FinishSimulation(context);
  }
  for (uint32_t i = 0; i < context->bakes.count; i++) {
    CineBakeRecord *bake = (CineBakeRecord *)context->bakes.elements[i];
    bake->source = NULL;
    if (!CkptRecovering())
      InvalidateChannel(context->block, bake->item, bake->channel);
    if (!bake->type)
      Eval_FreeBake(bake);
  }
  OrdFree(&context->bakes);
}

/* ---- Extract and restore ------------------------------------------------------------------- */

static char *CopyText(const char *text) {
  size_t n = text ? strlen(text) : 0;
  char *copy = (char *)StdAlloc(n + 1);
  if (n)
    memcpy(copy, text, n);
  return copy;
}

static void FreeText(char *text) {
  if (text)
    FreeHeap(text, strlen(text) + 1);
}

static void FreeTransfer(CineBakeTransfer *t) {
  FreeSamples(t->type, &t->samples);
  FreeText(t->uniqueName);
  FreeText(t->ident);
  FreeText(t->channelName);
  FreeHeap(t, sizeof(CineBakeTransfer));
}

/* CinemaExtractBake: a new list of every bake of the scene, detached (the
** scene is left without bakes); raises 0x80000002. */
EList *CinemaExtractBake(Cinema *scene) {
  CineEvalBlock *block = CineEvalBlockOf(scene);
  EList *list = (EList *)StdAlloc(sizeof(EList));
  NewList(list);
  if (!block)
    return list;
  Ord *all = HashAsArray(block->bakes);
  Ord copy;
  OrdInit(&copy);
  OrdCopy(&copy, all);
  for (uint32_t i = 0; i < copy.count; i++) {
    CineBakeRecord *b = (CineBakeRecord *)copy.elements[i];
    if (!b->type)
      continue;
    CineBakeTransfer *t = (CineBakeTransfer *)StdAlloc(sizeof(CineBakeTransfer));
    t->uniqueName = CopyText(CineItemUniqueName(b->item));
    t->ident = CopyText(CineItemIdentString(b->item));
    t->channelName = CopyText(CineChannelName(b->item, (int32_t)b->channel));
    t->samples = b->samples;
    OrdInit(&b->samples);
    t->type = b->type;
    t->rate = b->rate;
    t->start = b->start;
    AddTail(list, &t->node);
    CineChannelRemoveBake(b->item, (int32_t)b->channel);
  }
  OrdFree(&copy);
  return list;
}

/* CinemaRestoreBake: every record of the list whose item (unique name,
** else ident) and channel (name, else user channel) are found with the
** same bake type becomes that channel's bake; the list is emptied and
** freed with the records. */
void CinemaRestoreBake(Cinema *scene, EList *list) {
  CineEvalBlock *block = CineEvalBlockOf(scene);
  if (!list)
    return;
  if (block)
    CinemaChanged(scene, 1);
  ENode *n;
  while ((n = RemHead(list)) != NULL) {
    CineBakeTransfer *t = (CineBakeTransfer *)n;
    CineItem *item = block ? CineLookupItemUniqueName(scene, t->uniqueName) : NULL;
    if (!item && block)
      item = CineLookupItemIdent(scene, t->ident);
    int32_t channel = item ? CineItemLookupChannel(item, t->channelName) : -1;
    if (item && channel < 0)
      channel = CineItemLookupUserChannel(item, t->channelName);
    if (item && channel >= 0 && CineChannelBakeType(item, channel) == t->type) {
      CineBakeRecord *bake = Eval_FindBake(block, item, (uint32_t)channel);
      if (bake)
        FreeSamples(bake->type, &bake->samples);
      else
        bake = Eval_NewBake(block, item, (uint32_t)channel, t->rate);
      bake->rate = t->rate;
      bake->start = t->start;
      bake->samples = t->samples;
      OrdInit(&t->samples);
      InvalidateChannel(block, item, (uint32_t)channel);
    }
    FreeTransfer(t);
  }
  FreeHeap(list, sizeof(EList));
}

void CineBakeDestroy(EList *list) {
  if (!list)
    return;
  ENode *n;
  while ((n = RemHead(list)) != NULL)
    FreeTransfer((CineBakeTransfer *)n);
  FreeHeap(list, sizeof(EList));
}

/* ---- The saved form ------------------------------------------------------------------------ */

#define BAKE_FAILED(what) DB_CHECK_FAILED(EVAL_UNIT, (KxResult)0x84000001u, (what), "")
#define BAKE_CHAN 0x4348414Eu /* 'CHAN' */
#define BAKE_SAMP 0x53414D50u /* 'SAMP' */
#define BAKE_I_NESTING 0x16   /* info: positive for types that keep each sample in a record */
#define BAKE_IO_NESTED 0x17   /* info writes, method reads a nested sample (the store) */

static const GUID kBakeReadIID = {0x36A00A47, 0x2664, 0x49E0, {0xBA, 0xFF, 0x26, 0x3E, 0x63, 0x85, 0x32, 0xB5}};
static const GUID kBakeWriteIID = {0xADE569E1, 0xE9A1, 0x4AD6, {0xB6, 0x25, 0x63, 0x40, 0x93, 0x66, 0x09, 0x65}};

/* The store's result: failures are raised. */
static KxResult StoreCall(KxResult r) {
  if (r < 0)
    CkptRecover(r);
  return r;
}

static int32_t Nests(ExoType *type) {
  return (int32_t)(intptr_t)type->info(type, NULL, BAKE_I_NESTING, NULL) > 0;
}

static void ReleaseArm(void *object) { XObjectRelease((XObject)object); }

/* The store's interface of the IID, released by the frame; raises
** 0x84000001 when it has none. */
static XObject StoreInterface(RecordStore store, const GUID *iid) {
  XObject o = XObjectQuery(store, iid);
  if (!o)
    BAKE_FAILED("no block interface");
  CkptArm1(1, ReleaseArm, o);
  return o;
}

/* The name "<index>" of a nested sample's record. */
static void SampleName(char *buffer, uint32_t index) { snprintf(buffer, 16, "%u", index); }

/*
** CineBakeSave: writes every transfer record of the list into the store
** (a record-store object): a new 'CHAN' record per bake.  A bake whose
** record exists already, or a failure of the store, raises (0x84000001 or
** the store's code).
*/
void CineBakeSave(EList *list, RecordStore store) {
  if (!list || !store)
    CkptRecover((KxResult)0x80000003u);
  RecBookmark *mark = NULL;
  StoreCall(RecNewBookmark(store, &mark));
  for (ENode *n = list->head; n->succ; n = n->succ) {
    CineBakeTransfer *t = (CineBakeTransfer *)n;
    if (!t->type || !t->type->name)
      continue;
    DString name;
    DStringInit(&name);
    if (CKPT_BEGIN()) {
      CkptPropagate();
      return;
    }
    CkptArm1(1, DStringFreeArm, &name);
    DStringSet(&name, t->ident ? t->ident : "");
    DStringAppend(&name, "$");
    DStringAppend(&name, t->channelName ? t->channelName : "");
    if (StoreCall(RecSelect(store, BAKE_CHAN, DStringString(&name), NULL)) != 1)
      BAKE_FAILED("bake record exists");
    StoreCall(RecMark(store, mark));
    BlkWrite w = StoreInterface(store, &kBakeWriteIID);
    BlkWriteString(w, t->uniqueName ? t->uniqueName : "");
    BlkWriteString(w, t->type->name);
    float times[2] = {(float)t->start, (float)t->rate};
    BlkWriteFP(w, times, 2);
    uint32_t count = t->samples.count;
    BlkWriteU4(w, &count, 1);
    int32_t nested = Nests(t->type);
    for (uint32_t i = 0; i < count; i++) {
      void *sample = t->samples.elements[i];
      if (nested) {
        char index[16];
        SampleName(index, i);
        if (StoreCall(RecSelect(store, BAKE_SAMP, index, mark)) != 1)
          BAKE_FAILED("sample record exists");
        t->type->info(t->type, sample, BAKE_IO_NESTED, store);
      } else {
        t->type->info(t->type, sample, EXO_I_WRITE, w);
      }
    }
    CkptEnd();
  }
}

static void FreeTransferArm(void *t) { FreeTransfer((CineBakeTransfer *)t); }
static void FreeSampleArm(void *type, void *sample) { ((ExoType *)type)->free((ExoType *)type, sample); }
static void DestroyListArm(void *list) { CineBakeDestroy((EList *)list); }

static char *TakeText(const DString *ds) { return CopyText(DStringString(ds)); }

/* Reads sample i and appends it to the record's samples (freed by the
** frame when that fails); raises 0x84000001 for a sample that cannot be
** read. */
static void ReadSample(CineBakeTransfer *t, RecordStore store, BlkRead r, RecBookmark *mark,
                       uint32_t i, int32_t nested) {
  void *sample = t->type->alloc(t->type);
  if (!sample)
    CkptRecover((KxResult)0x80000002u);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm2(0, FreeSampleArm, t->type, sample);
  int32_t done;
  if (nested) {
    char index[16];
    SampleName(index, i);
    if (StoreCall(RecSelect(store, BAKE_SAMP, index, mark)) != 0)
      BAKE_FAILED("missing sample record");
    done = t->type->method(t->type, sample, BAKE_IO_NESTED, store);
  } else {
    /* Types read what is there: a sample must start before the record's
    ** end. */
    StrmRead *bytes = BlkReadStream(r);
    uint8_t next = 0;
    if (!bytes || !bytes->peek || bytes->peek(bytes, &next) != 0 || bytes->error)
      BAKE_FAILED("bake samples cut short");
    done = t->type->method(t->type, sample, EXO_M_READ, r);
    if (bytes->error)
      done = 0;
  }
  if (done != 1)
    BAKE_FAILED("bake sample unreadable");
  OrdAppend(&t->samples, sample);
  CkptEnd();
}

/* Reads one 'CHAN' record (the current one, marked) into a new transfer
** record at the list's tail, in a frame of its own; raises 0x84000001 for
** a malformed record (nothing kept of it). */
static void LoadOne(EList *list, RecordStore store, RecBookmark *mark) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  const char *entry = NULL;
  StoreCall(RecName(store, &entry));
  const char *dollar = entry ? strchr(entry, '$') : NULL;
  if (!dollar)
    BAKE_FAILED("bake record name without $");
  CineBakeTransfer *t = (CineBakeTransfer *)StdAlloc(sizeof(CineBakeTransfer));
  CkptArm1(0, FreeTransferArm, t);
  size_t identLength = (size_t)(dollar - entry);
  t->ident = (char *)StdAlloc(identLength + 1);
  memcpy(t->ident, entry, identLength);
  t->channelName = CopyText(dollar + 1);
  uint64_t size = 0;
  StoreCall(RecSize(store, &size));
  BlkRead r = StoreInterface(store, &kBakeReadIID);
  DString text;
  DStringInit(&text);
  CkptArm1(1, DStringFreeArm, &text);
  BlkReadStringDS(r, &text);
  t->uniqueName = TakeText(&text);
  BlkReadStringDS(r, &text);
  t->type = ExoTypeLookup(0, DStringString(&text));
  if (!t->type || !t->type->alloc || !t->type->free)
    BAKE_FAILED("unknown bake type");
  float times[2] = {0.0f, 0.0f};
  uint32_t count = 0;
  if (BlkReadFP(r, times, 2) != 2 || BlkReadU4(r, &count, 1) != 1)
    BAKE_FAILED("bake header cut short");
  t->start = times[0];
  t->rate = times[1];
  if (!isfinite(t->start) || !(t->rate > 0.0) || !isfinite(t->rate))
    BAKE_FAILED("bad bake start or rate");
  int32_t nested = Nests(t->type);
  /* Every inline sample takes at least one byte of the record, so the
  ** count is bounded by its size before anything is read. */
  if (!nested && count > size)
    BAKE_FAILED("more samples than the record holds");
  for (uint32_t i = 0; i < count; i++)
    ReadSample(t, store, r, mark, i, nested);
  AddTail(list, &t->node);
  CkptEnd();
}

static void LoadAll(EList *list, RecordStore store) {
  RecBookmark *mark = NULL;
  StoreCall(RecNewBookmark(store, &mark));
  int32_t count = 0;
  StoreCall(RecCount(store, BAKE_CHAN, &count, NULL));
  for (int32_t i = 0; i < count; i++) {
    StoreCall(RecSelectChild(store, BAKE_CHAN, i, NULL));
    StoreCall(RecMark(store, mark));
    LoadOne(list, store, mark);
  }
}

/*
** CineBakeLoad: a new list of the transfer records of every 'CHAN' record
** of the store.  A malformed record (a name without "$", an unknown type,
** a rate at or below 0, more samples than it holds, samples cut short)
** raises 0x84000001, a failure of the store its code; nothing is kept then.
*/
EList *CineBakeLoad(RecordStore store) {
  if (!store)
    CkptRecover((KxResult)0x80000003u);
  EList *list = (EList *)StdAlloc(sizeof(EList));
  NewList(list);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CkptArm1(0, DestroyListArm, list);
  LoadAll(list, store);
  CkptEnd();
  return list;
}

/* ---- Sample-array objects ------------------------------------------------------------------ */

#define BAKE_ARRAY_IID "6DAC2F05-D95B-11E8-9684-E200E9309701"

static CineBakeRecord *BakeOf(XObject self) { return (CineBakeRecord *)XObjectCastTrans(self); }

static KxResult ArrayStorage(XObject self, int32_t *out) {
  CineBakeRecord *bake = BakeOf(self);
  if (!bake || !bake->type || !out)
    return (KxResult)0x80000003u;
  *out = (int32_t)(intptr_t)bake->type->info(bake->type, NULL, EXO_I_STORAGE, NULL);
  return 0;
}

static KxResult ArrayTypeName(XObject self, const char **out) {
  CineBakeRecord *bake = BakeOf(self);
  if (!bake || !bake->type || !out)
    return (KxResult)0x80000003u;
  *out = bake->type->name;
  return 0;
}

static int32_t ArrayCount(XObject self) {
  CineBakeRecord *bake = BakeOf(self);
  return bake ? (int32_t)bake->samples.count : 0;
}

/* The sample at index; 0x80000015 past the samples. */
static void *SampleAt(CineBakeRecord *bake, int32_t index) {
  if (!bake || !bake->type || index < 0 || (uint32_t)index >= bake->samples.count)
    CkptRecover((KxResult)0x80000015u);
  return bake->samples.elements[index];
}

/* Writer slot 6: a new sample appended, handed out writable. */
static KxResult ArrayNewValue(XObject self, XObject *out) {
  CineBakeRecord *bake = BakeOf(self);
  if (!bake || !bake->type || !out)
    return (KxResult)0x80000003u;
  *out = NULL;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  void *sample = bake->type->alloc(bake->type);
  if (!sample)
    CkptRecover((KxResult)0x80000002u);
  CkptArm2(0, FreeSampleArm, bake->type, sample);
  OrdAppend(&bake->samples, sample);
  CkptEnd();
  if (CKPT_BEGIN())
    return CkptLatchCode();
  *out = ExoValueToExport(bake->type, sample, 1);
  CkptEnd();
  return 0;
}

/* Reader slot 11: the sample, read-only. */
static KxResult ArrayValue(XObject self, int32_t index, XObject *out) {
  if (!out)
    return (KxResult)0x80000003u;
  *out = NULL;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  CineBakeRecord *bake = BakeOf(self);
  *out = ExoValueToExport(bake ? bake->type : NULL, SampleAt(bake, index), 0);
  CkptEnd();
  return 0;
}

/* Reader slot 14: the sample's display text (0x8000001e when it does not
** fit). */
static KxResult ArrayText(XObject self, int32_t index, char *buffer, int32_t length) {
  if (!buffer || length <= 0)
    return (KxResult)0x80000003u;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  CineBakeRecord *bake = BakeOf(self);
  ExoEncodeBuffer(bake ? bake->type : NULL, SampleAt(bake, index), 1, buffer, length);
  CkptEnd();
  return 0;
}

static XCOMMethod gBakeTables[2][VALUEARRAY_SLOT_TOTAL];

/* Eval_BakeArrayTable: the value-array method table of "chanbake.w"
** (writer non-zero) or "chanbake.r". */
XCOMMethod *Eval_BakeArrayTable(int32_t writer) {
  XCOMMethod *t = gBakeTables[writer ? 1 : 0];
  /* Slots the objects do not offer answer 0x80000001, each through a
  ** method of its own slot's type. */
  t[6] = VALUEARRAY_NI(6);
  t[7] = VALUEARRAY_NI(7);
  t[8] = VALUEARRAY_NI(8);
  t[9] = VALUEARRAY_NI(9);
  t[10] = VALUEARRAY_NI(10);
  t[11] = VALUEARRAY_NI(11);
  t[12] = VALUEARRAY_NI(12);
  t[13] = VALUEARRAY_NI(13);
  t[14] = VALUEARRAY_NI(14);
  t[15] = VALUEARRAY_NI(15);
  t[16] = VALUEARRAY_NI(16);
  t[17] = VALUEARRAY_NI(17);
  t[18] = VALUEARRAY_NI(18);
  t[19] = VALUEARRAY_NI(19);
  t[20] = VALUEARRAY_NI(20);
  t[21] = VALUEARRAY_NI(21);
  t[VALUEARRAY_SLOT_STORAGE] = (XCOMMethod)ArrayStorage;
  t[VALUEARRAY_SLOT_TYPE] = (XCOMMethod)ArrayTypeName;
  t[VALUEARRAY_SLOT_COUNT] = (XCOMMethod)ArrayCount;
  if (writer) {
    t[6] = (XCOMMethod)ArrayNewValue;
  } else {
    t[VALUEARRAY_SLOT_GETVALUE] = (XCOMMethod)ArrayValue;
    t[VALUEARRAY_SLOT_GETTEXT] = (XCOMMethod)ArrayText;
  }
  return t;
}

/*
** CineChannelGetBake: a "chanbake.r" object over the channel's bake (the
** item's own or a referenced item's), its start (sample 0's time) and rate
** written out; null when the channel has none.  Failures pass to the
** caller's frame.
*/
XObject CineChannelGetBake(CineItem *item, int32_t channel, double *start, double *rate) {
  CineBakeRecord *b = channel >= 0 ? Eval_FindBakeRef(item, (uint32_t)channel) : NULL;
  if (!b || !b->type)
    return NULL;
  if (start)
    *start = b->start + 0.5 / b->rate;
  if (rate)
    *rate = b->rate;
  return XObjectAllocate("chanbake.r", b, GUIDLookup(BAKE_ARRAY_IID));
}

/*
** CineChannelWriteBake: a "chanbake.w" object over the item's own bake of
** the channel, made when missing and emptied when present, with the rate
** and sample 0 at start.  Null for a rate at or below 0, a channel the item
** lacks, or a failure (the frame unwound).
*/
XObject CineChannelWriteBake(CineItem *item, int32_t channel, double start, double rate) {
  if (!item || channel < 0 || channel >= CineChannelCount(item) || !(rate > 0.0) ||
      !isfinite(rate) || !isfinite(start))
    return NULL;
  CineEvalBlock *block = CineEvalBlockOf(CineItemContext(item));
  if (!block)
    return NULL;
  XObject volatile object = NULL;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  CineBakeRecord *bake = Eval_FindBake(block, item, (uint32_t)channel);
  if (bake)
    FreeSamples(bake->type, &bake->samples);
  else
    bake = Eval_NewBake(block, item, (uint32_t)channel, rate);
  bake->rate = rate;
  bake->start = start - 0.5 / rate;
  InvalidateChannel(block, item, (uint32_t)channel);
  object = XObjectAllocate("chanbake.w", bake, GUIDLookup(BAKE_ARRAY_IID));
  CkptEnd();
  return object;
}

/* CineChannelBakeInfo: 1 and the start and rate of the channel's bake (its
** own or a referenced item's), 0 when it has none. */
int32_t CineChannelBakeInfo(CineItem *item, int32_t channel, double *start, double *rate) {
  CineBakeRecord *b = channel >= 0 ? Eval_FindBakeRef(item, (uint32_t)channel) : NULL;
  if (!b)
    return 0;
  if (start)
    *start = b->start + 0.5 / b->rate;
  if (rate)
    *rate = b->rate;
  return 1;
}
