/*
** Stand-alone evaluators: a client (typically a modifier that solves
** something iteratively) sets trial values on some channels and reads
** others that depend on them; only the modifiers between them run, over
** values of the evaluator's own, and the scene's caches are not touched.
**
** The program.  Compiling collects the instances downstream of the inputs
** (D) and upstream of the outputs (U, stopping at input channels) by
** iterative walks with visited sets, so that a modifier cycle ends; every
** instance in both, in evaluation order, becomes a step: a fresh copy of
** the modifier made by its allocation callback on the step's evaluation
** object, whose declarations map each attribute to a value entry, one per
** channel version (the version the instance reads, the one it writes).
** An attribute that reads and writes thus has two entries, and running a
** step again from the same inputs gives the same outputs.
**
** Frames.  Each thread keeps a stack of frames (a thread slot of the
** program); a frame holds one value per entry and the next step to run.
** A frame filled from an older initialisation takes the program's values
** again.  Setting an input lowers the frame's next step to the first step
** reading it; reading an output runs the steps from there to the last.
**
** Threads.  Several threads may set inputs and read outputs of one
** initialised evaluator at once; creating, adding channels and
** EvaluatorInit must not run meanwhile.  Compiling runs with the modifier
** order validated and nothing evaluating.
*/
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/heap.h>
#include <brevik/mt.h>
#include <brevik/value.h>

#include "eval/evalint.h"
#include "item/itemint.h"

typedef void *(*ChanValueAlloc)(CineItem *item, int32_t channel);

/* ---- Values -------------------------------------------------------------------------------- */

static int32_t HasStorage(const EvaluatorValue *entry) {
  return entry->kind == CINE_KIND_GRADIENT || entry->kind == CINE_KIND_OBJECT;
}

/* A cell's storage for the entry: the channel's value allocator when it
** has one, else its type.  Raises 0x80000002. */
static void AllocCell(const EvaluatorValue *entry, EvaluatorCell *cell) {
  if (!HasStorage(entry) || cell->storage)
    return;
  if (entry->def && entry->def->fn[0])
    cell->storage = ((ChanValueAlloc)entry->def->fn[0])(entry->item, entry->channel);
  else if (entry->type && entry->type->alloc)
    cell->storage = entry->type->alloc(entry->type);
  else
    return; /* a type without values: nothing to hold */
  if (!cell->storage)
    CkptRecover((KxResult)0x80000002u);
}

static void FreeCell(const EvaluatorValue *entry, EvaluatorCell *cell) {
  if (cell->storage && entry->type && entry->type->free)
    entry->type->free(entry->type, cell->storage);
  cell->storage = NULL;
}

/* Copies a value of the entry's type (code 0xFFF0 for storage). */
static void CopyCell(const EvaluatorValue *entry, EvaluatorCell *to, const EvaluatorCell *from) {
  to->d = from->d;
  to->i = from->i;
  if (to->storage && from->storage && entry->type && entry->type->method)
    entry->type->method(entry->type, to->storage, EXO_M_COPY, from->storage);
}

/* The value read as floating point (code 0xFFF1 through its type). */
static double CellFloat(const EvaluatorValue *entry, const EvaluatorCell *cell) {
  if (entry->kind == CINE_KIND_INT)
    return (double)cell->i;
  if (!HasStorage(entry))
    return cell->d;
  ExoType *type = entry->type;
  if (!cell->storage || !type || !type->info)
    return 0.0;
  intptr_t storage = (intptr_t)type->info(type, NULL, EXO_I_STORAGE, NULL);
  void *raw = type->info(type, cell->storage, EXO_I_RAWPTR, NULL);
  if (!raw)
    return 0.0;
  if (storage == EXO_STORE_FLOAT)
    return *(const double *)raw;
  if (storage == EXO_STORE_INT)
    return (double)*(const int32_t *)raw;
  return 0.0;
}

/* ---- Frames -------------------------------------------------------------------------------- */

/* Releases the data steps kept in the frame (the modifier's
** release-cache-data callback) and frees the list. */
static void FreeFrameData(EvaluatorProgram *program, EvaluatorFrame *frame) {
  for (uint32_t s = 0; s < frame->dataCount && s < program->steps.count; s++) {
    EvaluatorStep *step = (EvaluatorStep *)program->steps.elements[s];
    const CineMod2Callbacks *cb = step->def ? step->def->callbacks : NULL;
    if (frame->data[s] && cb && cb->releaseCacheData)
      cb->releaseCacheData(step->def->userData, step->data, frame->data[s]);
  }
  if (frame->data)
    FreeHeap(frame->data, sizeof(void *) * frame->dataCount);
  frame->data = NULL;
  frame->dataCount = 0;
}

static void FreeFrame(EvaluatorProgram *program, EvaluatorFrame *frame) {
  FreeFrameData(program, frame);
  if (frame->values) {
    for (uint32_t v = 0; v < program->values.count; v++)
      FreeCell((EvaluatorValue *)program->values.elements[v], &frame->values[v]);
    FreeHeap(frame->values, sizeof(EvaluatorCell) * program->values.count);
  }
  FreeHeap(frame, sizeof(EvaluatorFrame));
}

/* The thread slot's clean-up: the thread's frames and its alternate. */
static void StackCleanup(void *value, void *data) {
  EvaluatorFrameStack *stack = (EvaluatorFrameStack *)value;
  EvaluatorProgram *program = (EvaluatorProgram *)data;
  for (uint32_t f = 0; f < stack->frames.count; f++)
    if (stack->frames.elements[f])
      FreeFrame(program, (EvaluatorFrame *)stack->frames.elements[f]);
  OrdFree(&stack->frames);
  if (stack->alternate)
    CineEvalDestroy(stack->alternate);
  stack->alternate = NULL;
}

/* The calling thread's stack; 0x80000003 for a thread the thread layer
** does not know. */
static EvaluatorFrameStack *StackOf(EvaluatorProgram *program) {
  EvaluatorFrameStack *stack = (EvaluatorFrameStack *)MTSlotGet(program->slot);
  if (!stack)
    CkptRecover((KxResult)0x80000003u);
  stack->program = program;
  return stack;
}

static void FreeFrameArm(void *p) {
  EvaluatorFrame *frame = (EvaluatorFrame *)p;
  FreeFrame(frame->program, frame);
}

static EvaluatorFrame *NewFrame(EvaluatorProgram *program, EvaluatorFrameStack *stack) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  EvaluatorFrame *frame = (EvaluatorFrame *)StdAlloc(sizeof(EvaluatorFrame));
  frame->program = program;
  frame->stack = stack;
  CkptArm1(0, FreeFrameArm, frame);
  uint32_t count = program->values.count;
  frame->values = (EvaluatorCell *)StdAlloc(sizeof(EvaluatorCell) * (count ? count : 1));
  for (uint32_t v = 0; v < count; v++)
    AllocCell((EvaluatorValue *)program->values.elements[v], &frame->values[v]);
  while (stack->frames.count <= stack->level)
    OrdAppend(&stack->frames, NULL);
  stack->frames.elements[stack->level] = frame;
  CkptEnd();
  return frame;
}

/* The calling thread's frame at its level, made on first use and filled
** again from the program after a newer initialisation (nothing to run
** then: the values come from one cache).  0x80000003 for an evaluator
** without a program. */
static EvaluatorFrame *CurrentFrame(Evaluator *evaluator) {
  EvaluatorProgram *program = evaluator ? evaluator->program : NULL;
  if (!program || !program->generation)
    CkptRecover((KxResult)0x80000003u);
  EvaluatorFrameStack *stack = StackOf(program);
  EvaluatorFrame *frame = stack->level < stack->frames.count
                              ? (EvaluatorFrame *)stack->frames.elements[stack->level]
                              : NULL;
  if (!frame)
    frame = NewFrame(program, stack);
  if (frame->generation != program->generation) {
    for (uint32_t v = 0; v < program->values.count; v++) {
      EvaluatorValue *entry = (EvaluatorValue *)program->values.elements[v];
      CopyCell(entry, &frame->values[v], &entry->value);
    }
    frame->generation = program->generation;
    frame->next = program->steps.count;
  }
  return frame;
}

/* ---- Steps --------------------------------------------------------------------------------- */

static EvaluatorStep *StepOf(CineAttrSource *source) { return (EvaluatorStep *)(void *)source; }

static EvaluatorFrame *StepFrame(EvaluatorStep *step) {
  EvaluatorFrameStack *stack = StackOf(step->program);
  if (stack->level >= stack->frames.count || !stack->frames.elements[stack->level])
    CkptRecover((KxResult)0x80000003u);
  return (EvaluatorFrame *)stack->frames.elements[stack->level];
}

static uint32_t InputEntry(EvaluatorStep *step, int32_t index) {
  if (index < 0 || (uint32_t)index >= step->attrCount)
    CkptRecover((KxResult)0x80000015u);
  if (step->attrInput[index] == ETOR_NONE)
    CkptRecover((KxResult)0x80000009u);
  return step->attrInput[index];
}

/* An input declared to read the alternate, while the thread has one: its
** value computed in the alternate's cache; else null. */
static CineEvalValue *AlternateValue(EvaluatorStep *step, int32_t index) {
  if (!(step->attrs[index].flags & CINE_MODCHAN_ALTERNATE))
    return NULL;
  EvaluatorFrameStack *stack = StackOf(step->program);
  CineEvalCache *cache = stack->alternate ? stack->alternate->cache : NULL;
  if (!cache)
    return NULL;
  CineEvalNode *node = step->attrs[index].item
                           ? CineEvalCacheChannelValue(cache, step->attrs[index].item,
                                                       step->attrs[index].channel)
                           : &cache->block->timeNode;
  return node ? Mod_ReadNode(cache, node) : NULL;
}

/* The input's value, as a double and as an integer. */
static double ReadNumber(CineAttrSource *source, int32_t index, int32_t *ivalue) {
  EvaluatorStep *step = StepOf(source);
  uint32_t e = InputEntry(step, index);
  EvaluatorValue *entry = (EvaluatorValue *)step->program->values.elements[e];
  int32_t isInt = entry->kind == CINE_KIND_INT;
  CineEvalValue *alt = AlternateValue(step, index);
  if (alt) {
    *ivalue = isInt ? alt->i : Eval_Truncate(alt->d);
    return isInt ? (double)alt->i : alt->d;
  }
  EvaluatorCell *cell = &StepFrame(step)->values[e];
  double d = CellFloat(entry, cell);
  *ivalue = isInt ? cell->i : Eval_Truncate(d);
  return d;
}

static double StepGetFloat(CineAttrSource *source, int32_t index) {
  int32_t i = 0;
  return ReadNumber(source, index, &i);
}

static int32_t StepGetInt(CineAttrSource *source, int32_t index) {
  int32_t i = 0;
  ReadNumber(source, index, &i);
  return i;
}

static void *StepReadVal(CineAttrSource *source, int32_t index) {
  EvaluatorStep *step = StepOf(source);
  uint32_t e = InputEntry(step, index);
  CineEvalValue *alt = AlternateValue(step, index);
  if (alt)
    return alt->storage;
  return StepFrame(step)->values[e].storage;
}

/* The output's cell, first given the attribute's input value when the
** attribute has both. */
static EvaluatorCell *OutputCell(EvaluatorStep *step, int32_t index) {
  if (index < 0 || (uint32_t)index >= step->attrCount)
    CkptRecover((KxResult)0x80000015u);
  uint32_t out = step->attrOutput[index];
  if (out == ETOR_NONE)
    CkptRecover((KxResult)0x80000009u);
  EvaluatorFrame *frame = StepFrame(step);
  uint32_t in = step->attrInput[index];
  if (in != ETOR_NONE && in != out)
    CopyCell((EvaluatorValue *)step->program->values.elements[out], &frame->values[out],
             &frame->values[in]);
  return &frame->values[out];
}

static void *StepWriteVal(CineAttrSource *source, int32_t index) {
  return OutputCell(StepOf(source), index)->storage;
}

/* Writes a number into the output: as an integer for integer channels. */
static void WriteNumber(CineAttrSource *source, int32_t index, double value, int32_t ivalue) {
  EvaluatorStep *step = StepOf(source);
  EvaluatorCell *cell = OutputCell(step, index);
  EvaluatorValue *entry = (EvaluatorValue *)step->program->values.elements[step->attrOutput[index]];
  if (entry->kind == CINE_KIND_INT)
    cell->i = ivalue;
  else
    cell->d = value;
}

static void StepSetFloat(CineAttrSource *source, int32_t index, double value) {
  WriteNumber(source, index, value, Eval_Truncate(value));
}

static void StepSetInt(CineAttrSource *source, int32_t index, int32_t value) {
  WriteNumber(source, index, (double)value, value);
}

static const CineAttrOps gStepOps = {StepGetFloat, StepGetInt,   StepReadVal, StepWriteVal,
                                     StepWriteVal, StepSetFloat, StepSetInt,  0};

/* Etor_StepOf: the step behind an attribute source, or null for another
** source. */
EvaluatorStep *Etor_StepOf(CineAttrSource *source) {
  return source && source->ops == &gStepOps ? StepOf(source) : NULL;
}

/* The value pointer of a cell in the entry's native form. */
static void *CellPointer(const EvaluatorValue *entry, EvaluatorCell *cell) {
  if (HasStorage(entry))
    return cell->storage;
  return entry->kind == CINE_KIND_INT ? (void *)&cell->i : (void *)&cell->d;
}

/* Etor_InputPointer, Etor_OutputPointer: the attribute's input value (the
** alternate's when it reads it) or its output value (given the input's
** value first), in native form, with its type.  Raise as the attribute
** reads and writes do. */
void *Etor_InputPointer(EvaluatorStep *step, int32_t index, ExoType **type) {
  uint32_t e = InputEntry(step, index);
  EvaluatorValue *entry = (EvaluatorValue *)step->program->values.elements[e];
  *type = entry->type;
  CineEvalValue *alt = AlternateValue(step, index);
  if (alt)
    return HasStorage(entry) ? alt->storage
           : entry->kind == CINE_KIND_INT ? (void *)&alt->i
                                          : (void *)&alt->d;
  return CellPointer(entry, &StepFrame(step)->values[e]);
}

void *Etor_OutputPointer(EvaluatorStep *step, int32_t index, ExoType **type) {
  EvaluatorCell *cell = OutputCell(step, index);
  EvaluatorValue *entry = (EvaluatorValue *)step->program->values.elements[step->attrOutput[index]];
  *type = entry->type;
  return CellPointer(entry, cell);
}

/* Etor_AttrType: the value type of the attribute (its input's, else its
** output's); *found 0 for an index out of range. */
ExoType *Etor_AttrType(EvaluatorStep *step, int32_t index, int32_t *found) {
  *found = index >= 0 && (uint32_t)index < step->attrCount;
  if (!*found)
    return NULL;
  uint32_t e = step->attrInput[index] != ETOR_NONE ? step->attrInput[index]
                                                   : step->attrOutput[index];
  return e == ETOR_NONE ? NULL : ((EvaluatorValue *)step->program->values.elements[e])->type;
}

/* Etor_SetData: the step's data in the calling thread's current frame
** (the list grown as needed); data it replaces goes to the modifier's
** release-cache-data callback.  Raises 0x80000003 outside a run of the
** evaluator, 0x80000002. */
void Etor_SetData(EvaluatorStep *step, void *data) {
  EvaluatorFrame *frame = StepFrame(step);
  if (step->index >= frame->dataCount) {
    uint32_t grown = step->program->steps.count > step->index ? step->program->steps.count
                                                                : step->index + 1;
    frame->data = (void **)StdRealloc(frame->data, sizeof(void *) * frame->dataCount,
                                      sizeof(void *) * grown);
    memset(frame->data + frame->dataCount, 0, sizeof(void *) * (grown - frame->dataCount));
    frame->dataCount = grown;
  }
  void *old = frame->data[step->index];
  frame->data[step->index] = data;
  const CineMod2Callbacks *cb = step->def->callbacks;
  if (old && old != data && cb->releaseCacheData)
    cb->releaseCacheData(step->def->userData, step->data, old);
}

/* Etor_GetData: that data; null when there is none. */
void *Etor_GetData(EvaluatorStep *step) {
  EvaluatorFrameStack *stack = (EvaluatorFrameStack *)MTSlotGet(step->program->slot);
  EvaluatorFrame *frame = stack && stack->level < stack->frames.count
                              ? (EvaluatorFrame *)stack->frames.elements[stack->level]
                              : NULL;
  return frame && step->index < frame->dataCount ? frame->data[step->index] : NULL;
}

/* ---- Compiling ----------------------------------------------------------------------------- */

static void FreeOrdArm(void *p) { OrdFree((Ord *)p); }

/* The channel's current version: what its readers after every writer read. */
static CineEvalNode *LastVersion(CineEvalNode *node) {
  while (node->next)
    node = node->next;
  return node;
}

static void FreeStep(EvaluatorStep *step) {
  Eval_ForgetStepObject(step);
  const CineMod2Callbacks *cb = step->def ? step->def->callbacks : NULL;
  if (step->data && cb && cb->freeInstance)
    cb->freeInstance(step->def->userData, step->data);
  if (step->attrMax) {
    FreeHeap(step->attrInput, sizeof(uint32_t) * step->attrMax);
    FreeHeap(step->attrOutput, sizeof(uint32_t) * step->attrMax);
    FreeHeap(step->attrs, sizeof(EvaluatorAttr) * step->attrMax);
  }
  FreeHeap(step, sizeof(EvaluatorStep));
}

/* Frees the program: every thread's frames, the steps' modifier data, the
** entries.  Touches no channel node (they may be gone). */
static void FreeProgram(EvaluatorProgram *program) {
  if (!program)
    return;
  if (program->slot)
    MTSlotDestroy(program->slot);
  for (uint32_t s = 0; s < program->steps.count; s++)
    FreeStep((EvaluatorStep *)program->steps.elements[s]);
  OrdFree(&program->steps);
  for (uint32_t v = 0; v < program->values.count; v++) {
    EvaluatorValue *entry = (EvaluatorValue *)program->values.elements[v];
    FreeCell(entry, &entry->value);
    FreeHeap(entry, sizeof(EvaluatorValue));
  }
  OrdFree(&program->values);
  /* The maps are allocated with one spare entry (never empty). */
  if (program->outputMap)
    FreeHeap(program->outputMap, sizeof(uint32_t) * (program->outputCount + 1));
  if (program->inputMap)
    FreeHeap(program->inputMap, sizeof(uint32_t) * (program->inputCount + 1));
  FreeHeap(program, sizeof(EvaluatorProgram));
}

static void FreeProgramArm(void *p) { FreeProgram((EvaluatorProgram *)p); }

/* The entry of a channel version, made (with its value) when missing. */
static uint32_t EntryFor(EvaluatorProgram *program, CineEvalNode *node) {
  for (uint32_t v = 0; v < program->values.count; v++)
    if (((EvaluatorValue *)program->values.elements[v])->node == node)
      return v;
  EvaluatorValue *entry = (EvaluatorValue *)StdAlloc(sizeof(EvaluatorValue));
  entry->node = node;
  entry->firstStep = -1;
  entry->kind = node->kind;
  entry->type = node->type;
  entry->channel = -1;
  if (node->record) {
    CineItem *item = node->record->item;
    entry->item = item;
    entry->channel = (int32_t)node->channel;
    entry->def = Item_Chan(item, (int32_t)node->channel);
    if (node->kind == CINE_KIND_GRADIENT)
      entry->type = ExoTypeLookup(0, "gradstack");
    else if (node->kind == CINE_KIND_OBJECT)
      entry->type = CineChannelStorageType(item, (int32_t)node->channel);
  }
  if (CKPT_BEGIN()) {
    FreeHeap(entry, sizeof(EvaluatorValue));
    CkptPropagate();
    return 0;
  }
  OrdAppend(&program->values, entry);
  CkptEnd();
  entry->index = program->values.count - 1;
  AllocCell(entry, &entry->value);
  return entry->index;
}

/* Adds the readers of the node (not yet in the set) to the walk. */
static void PushReaders(Ord *set, Ord *work, CineEvalNode *node) {
  for (uint32_t r = 0; r < node->readers.count; r++) {
    CineModInst *reader = (CineModInst *)node->readers.elements[r];
    if (OrdInsertUnique(set, reader, ComparePointers))
      OrdAppend(work, reader);
  }
}

/* D: every instance downstream of the inputs. */
static void CollectDownstream(Evaluator *evaluator, Ord *down, Ord *work) {
  for (uint32_t i = 0; i < evaluator->inputs.count; i++)
    PushReaders(down, work, LastVersion((CineEvalNode *)evaluator->inputs.elements[i]));
  while (work->count) {
    CineModInst *inst = (CineModInst *)OrdPop(work);
    for (uint32_t a = 0; a < inst->attrCount; a++)
      if (inst->attrs[a].output)
        PushReaders(down, work, inst->attrs[a].output);
  }
}

/* Whether the version belongs to an input channel. */
static int32_t IsInputChannel(Evaluator *evaluator, const CineEvalNode *node) {
  const CineEvalNode *base =
      node->record ? node->record->entries[node->channel].load(std::memory_order_relaxed) : node;
  for (uint32_t i = 0; i < evaluator->inputs.count; i++)
    if (evaluator->inputs.elements[i] == base)
      return 1;
  return 0;
}

/* U: every instance upstream of the outputs, not through input channels. */
static void CollectUpstream(Evaluator *evaluator, Ord *up, Ord *work) {
  for (uint32_t o = 0; o < evaluator->outputs.count; o++) {
    CineEvalNode *last = LastVersion((CineEvalNode *)evaluator->outputs.elements[o]);
    if (last->writer && !IsInputChannel(evaluator, last) &&
        OrdInsertUnique(up, last->writer, ComparePointers))
      OrdAppend(work, last->writer);
  }
  while (work->count) {
    CineModInst *inst = (CineModInst *)OrdPop(work);
    for (uint32_t a = 0; a < inst->attrCount; a++) {
      CineEvalNode *in = inst->attrs[a].input;
      if (in && in->writer && !IsInputChannel(evaluator, in) &&
          OrdInsertUnique(up, in->writer, ComparePointers))
        OrdAppend(work, in->writer);
    }
  }
}

static EvaluatorStep *Allocating(EvaluatorStep *step) {
  if (!step->instance)
    CkptRecover((KxResult)0x80000009u);
  return step;
}

/* The step's next attribute slot (the arrays grown). */
static uint32_t NextAttr(EvaluatorStep *step) {
  if (step->attrCount == step->attrMax) {
    uint32_t grown = step->attrMax ? step->attrMax * 2 : 4;
    step->attrInput = (uint32_t *)StdRealloc(step->attrInput, sizeof(uint32_t) * step->attrMax,
                                             sizeof(uint32_t) * grown);
    step->attrOutput = (uint32_t *)StdRealloc(step->attrOutput, sizeof(uint32_t) * step->attrMax,
                                              sizeof(uint32_t) * grown);
    step->attrs = (EvaluatorAttr *)StdRealloc(step->attrs, sizeof(EvaluatorAttr) * step->attrMax,
                                              sizeof(EvaluatorAttr) * grown);
    step->attrMax = grown;
  }
  return step->attrCount;
}

/* Maps a declaration to entries: the versions the instance's attribute of
** the same position reads and writes (declarations follow the instance's
** own), else the channel's current version. */
static int32_t MapAttr(EvaluatorStep *step, CineItem *item, int32_t channel, uint32_t flags,
                       CineEvalNode *fallback) {
  CineModInst *inst = step->instance;
  uint32_t k = NextAttr(step);
  const CineModAttr *a = k < inst->attrCount ? &inst->attrs[k] : NULL;
  if (a && (a->item != item || a->channel != channel))
    a = NULL;
  step->attrs[k].item = item;
  step->attrs[k].channel = channel;
  step->attrs[k].flags = flags;
  step->attrInput[k] = step->attrOutput[k] = ETOR_NONE;
  step->attrCount++;
  EvaluatorProgram *program = step->program;
  if ((flags & CINE_MODCHAN_INPUT) || !(flags & CINE_MODCHAN_OUTPUT)) {
    uint32_t e = EntryFor(program, a && a->input ? a->input : fallback);
    EvaluatorValue *entry = (EvaluatorValue *)program->values.elements[e];
    if (entry->firstStep < 0)
      entry->firstStep = (int32_t)step->index;
    step->attrInput[k] = e;
  }
  if (flags & CINE_MODCHAN_OUTPUT)
    step->attrOutput[k] = EntryFor(program, a && a->output ? a->output : fallback);
  return (int32_t)k;
}

/* Etor_AddChannel: a step's declaration of an item channel; 0x80000009
** outside its allocation, 0x80000015 for a channel not below the count. */
int32_t Etor_AddChannel(EvaluatorStep *step, CineItem *item, int32_t channel, int32_t flags) {
  Allocating(step);
  if (!item || channel < 0 || channel >= CineChannelCount(item))
    CkptRecover((KxResult)0x80000015u);
  CineEvalNode *base = Mod_BaseNode(step->source.block, item, channel);
  if (!base)
    CkptRecover((KxResult)0x80000015u);
  return MapAttr(step, item, channel, (uint32_t)flags, LastVersion(base));
}

/* Etor_AddTime: a step's time input; 0x80000009 outside its allocation. */
int32_t Etor_AddTime(EvaluatorStep *step) {
  Allocating(step);
  return MapAttr(step, NULL, -1, CINE_MODCHAN_INPUT, &step->source.block->timeNode);
}

/* Makes the step of an instance: its modifier allocated afresh on the
** step's evaluation object.  Raises what the allocation raised. */
static void MakeStep(EvaluatorProgram *program, CineModInst *inst) {
  EvaluatorStep *step = (EvaluatorStep *)StdAlloc(sizeof(EvaluatorStep));
  step->source.ops = &gStepOps;
  step->source.block = inst->block;
  step->evalObj.step = step;
  step->program = program;
  step->def = inst->server->def;
  step->index = program->steps.count;
  if (CKPT_BEGIN()) {
    FreeHeap(step, sizeof(EvaluatorStep));
    CkptPropagate();
    return;
  }
  OrdAppend(&program->steps, step);
  CkptEnd();
  const CineMod2Callbacks *cb = step->def->callbacks;
  step->instance = inst;
  if (inst->server->host || cb->alloc) {
    if (CKPT_BEGIN()) {
      step->instance = NULL;
      CkptPropagate();
      return;
    }
    /* A plug-in server makes the step's node as it makes an instance's. */
    step->data = inst->server->host
                     ? Mod_PluginAllocate(inst->server, &step->evalObj, inst->item, inst->number, 0)
                     : cb->alloc(step->def->userData, &step->evalObj, inst->item, NULL);
    CkptEnd();
  }
  step->instance = NULL;
}

/* Compiles the evaluator's program (the modifiers validated first).
** Raises what validation and the steps' allocations raise (nothing kept). */
static EvaluatorProgram *Compile(Evaluator *evaluator) {
  CineEvalBlock *block = evaluator->block;
  CineEvalValidateModifiers(block);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  EvaluatorProgram *program = (EvaluatorProgram *)StdAlloc(sizeof(EvaluatorProgram));
  program->evaluator = evaluator;
  CkptArm1(0, FreeProgramArm, program);
  program->slot = MTSlotCreate(sizeof(EvaluatorFrameStack), StackCleanup, program);
  Ord down, up, work;
  OrdInit(&down);
  OrdInit(&up);
  OrdInit(&work);
  CkptArm1(1, FreeOrdArm, &down);
  CkptArm1(1, FreeOrdArm, &up);
  CkptArm1(1, FreeOrdArm, &work);
  program->inputCount = evaluator->inputs.count;
  program->inputMap = (uint32_t *)StdAlloc(sizeof(uint32_t) * (program->inputCount + 1));
  for (uint32_t i = 0; i < evaluator->inputs.count; i++) {
    uint32_t e = EntryFor(program, LastVersion((CineEvalNode *)evaluator->inputs.elements[i]));
    ((EvaluatorValue *)program->values.elements[e])->input = 1;
    program->inputMap[i] = e;
  }
  CollectDownstream(evaluator, &down, &work);
  CollectUpstream(evaluator, &up, &work);
  for (ENode *n = block->instances.head; n->succ; n = n->succ)
    if (OrdSearch(&down, n, ComparePointers) >= 0 && OrdSearch(&up, n, ComparePointers) >= 0)
      MakeStep(program, (CineModInst *)n);
  program->outputCount = evaluator->outputs.count;
  program->outputMap = (uint32_t *)StdAlloc(sizeof(uint32_t) * (program->outputCount + 1));
  for (uint32_t o = 0; o < evaluator->outputs.count; o++)
    program->outputMap[o] =
        EntryFor(program, LastVersion((CineEvalNode *)evaluator->outputs.elements[o]));
  CkptEnd();
  return program;
}

/* ---- Channels whose nodes went --------------------------------------------------------------- */

/* Each input and output remembers its item and channel name: edits of an
** item's user channels free the nodes of all of them (their indexes may
** move), and the next initialisation finds the channels again by name. */
typedef struct EvaluatorName {
  CineItem *item;            /* null for the time, or once the item's record went */
  char *name;
} EvaluatorName;

static void FreeName(EvaluatorName *name) {
  if (!name)
    return;
  if (name->name)
    FreeHeap(name->name, strlen(name->name) + 1);
  FreeHeap(name, sizeof(EvaluatorName));
}

static void FreeNames(Ord *names) {
  for (uint32_t i = 0; i < names->count; i++)
    FreeName((EvaluatorName *)names->elements[i]);
  names->count = 0;
}

static void FreeNameArm(void *p) { FreeName((EvaluatorName *)p); }

/* The item channel's name record (null for the time).  Raises 0x80000002
** (nothing kept). */
static EvaluatorName *NewName(CineItem *item, int32_t channel) {
  if (!item)
    return NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  EvaluatorName *name = (EvaluatorName *)StdAlloc(sizeof(EvaluatorName));
  CkptArm1(0, FreeNameArm, name);
  name->item = item;
  const char *text = CineChannelName(item, channel);
  if (text) {
    size_t n = strlen(text) + 1;
    name->name = (char *)StdAlloc(n);
    memcpy(name->name, text, n);
  }
  CkptEnd();
  return name;
}

/* Empties the list's slots that hold the node; the item of their names is
** forgotten when its record goes (the channel is gone for good). */
static int32_t LetGo(Ord *nodes, Ord *names, CineEvalNode *node, int32_t itemGoes) {
  int32_t held = 0;
  for (uint32_t i = 0; i < nodes->count; i++) {
    if (nodes->elements[i] != node)
      continue;
    nodes->elements[i] = NULL;
    EvaluatorName *name = i < names->count ? (EvaluatorName *)names->elements[i] : NULL;
    if (name && itemGoes)
      name->item = NULL;
    held = 1;
  }
  return held;
}

/*
** Etor_NodeGoing: before an item channel's node is freed, every evaluator
** of the block that holds it among its inputs or outputs empties those
** slots, and one whose program reads or writes it loses its validity
** (the program is freed, untouched, at the next initialisation).
*/
void Etor_NodeGoing(CineEvalBlock *block, CineEvalNode *node, int32_t itemGoes) {
  for (uint32_t e = 0; e < block->evaluators.count; e++) {
    Evaluator *evaluator = (Evaluator *)block->evaluators.elements[e];
    int32_t held = LetGo(&evaluator->inputs, &evaluator->inputNames, node, itemGoes);
    held |= LetGo(&evaluator->outputs, &evaluator->outputNames, node, itemGoes);
    EvaluatorProgram *program = evaluator->program;
    for (uint32_t v = 0; !held && program && v < program->values.count; v++)
      held = ((EvaluatorValue *)program->values.elements[v])->node == node;
    if (held)
      evaluator->valid = 0;
  }
}

/* Etor_ForgetBlock: the block goes; its evaluators are left without one
** (what they are asked then fails with 0x80000003). */
void Etor_ForgetBlock(CineEvalBlock *block) {
  for (uint32_t e = 0; e < block->evaluators.count; e++)
    ((Evaluator *)block->evaluators.elements[e])->block = NULL;
  OrdFree(&block->evaluators);
}

static void FindAgainIn(CineEvalBlock *block, Ord *nodes, Ord *names) {
  for (uint32_t i = 0; i < nodes->count; i++) {
    if (nodes->elements[i])
      continue;
    EvaluatorName *name = i < names->count ? (EvaluatorName *)names->elements[i] : NULL;
    int32_t channel = name && name->item && name->name
                          ? CineItemLookupChannel(name->item, name->name)
                          : -1;
    CineEvalNode *node = channel >= 0 ? Mod_BaseNode(block, name->item, channel) : NULL;
    if (!node)
      CkptRecover((KxResult)0x80000017u);
    nodes->elements[i] = node;
  }
}

/* Gives the emptied slots the nodes of their channels again, found by
** item and name.  Raises 0x80000017 for a channel no longer there (its
** slot stays empty: an undo that brings it back lets it be found). */
static void FindChannelsAgain(Evaluator *evaluator) {
  FindAgainIn(evaluator->block, &evaluator->inputs, &evaluator->inputNames);
  FindAgainIn(evaluator->block, &evaluator->outputs, &evaluator->outputNames);
}

/* ---- Initialising from a cache ------------------------------------------------------------- */

static CineModInst *InstanceOfSource(CineAttrSource *source) {
  return (CineModInst *)(void *)((char *)source - offsetof(CineModInst, source));
}

/* The marker's instance depends on the node: a change of it makes the
** instance run again (under the node's stripe lock: evaluation may run). */
static void AddPartner(EvaluatorMarker *marker, CineEvalNode *node) {
  if (!marker->source || !marker->source->ops->isInstance)
    return;
  CineModInst *inst = InstanceOfSource(marker->source);
  CineEvalBlock *block = inst->block;
  MTCriticalSection stripe = block->stripes[Eval_Stripe(node->record, node->channel)];
  MTEnterCS(stripe);
  if (CKPT_BEGIN()) {
    MTLeaveCS(stripe);
    CkptPropagate();
    return;
  }
  if (OrdInsertUnique(&node->partners, inst, ComparePointers))
    block->partnerLinks++;
  CkptEnd();
  MTLeaveCS(stripe);
}

/* Etor_ForgetPartner: an instance that goes leaves every node's partners. */
void Etor_ForgetPartner(CineModInst *inst) {
  CineEvalBlock *block = inst->block;
  if (!block->partnerLinks)
    return;
  OrdRemoveElt(&block->timeNode.partners, inst);
  MTEnterCS(block->nodeLock);
  for (uint32_t i = 0; i < block->nodes.count; i++) {
    CineEvalNode *node = (CineEvalNode *)block->nodes.elements[i];
    if (!node)
      continue;
    int32_t at = OrdSearch(&node->partners, inst, ComparePointers);
    if (at >= 0) {
      OrdRemove(&node->partners, NULL, at);
      block->partnerLinks--;
    }
  }
  MTLeaveCS(block->nodeLock);
}

/*
** Etor_Init: the body of EvaluatorInit (evalmod.cpp).  The cache read is
** the marker's, else the context's (bound when it has none); a missing or
** invalid program is compiled again, after the channels whose nodes went
** are found again by name (0x80000017 for one no longer there, the
** evaluator then without program); every entry takes its channel
** version's value there (the time entry the cache's time) and, with a
** marker, the marker's instance comes to depend on it; the program's
** generation goes up.  0, 0x80000003 for a missing evaluator, cache or a
** cache of another scene, or the code raised.
*/
/* The work of Etor_Init in the caller's frame. */
static void InitFrom(Evaluator *evaluator, CineEvalCache *cache, EvaluatorMarker *marker) {
  if (!evaluator->program || !evaluator->valid) {
    EvaluatorProgram *old = evaluator->program;
    evaluator->program = NULL;
    FreeProgram(old);
    FindChannelsAgain(evaluator);
    evaluator->program = Compile(evaluator);
    evaluator->valid = 1;
  }
  EvaluatorProgram *program = evaluator->program;
  program->action = cache->action;
  program->time = cache->time;
  for (uint32_t v = 0; v < program->values.count; v++) {
    EvaluatorValue *entry = (EvaluatorValue *)program->values.elements[v];
    if (!entry->node->record) {
      entry->value.d = cache->time;
    } else {
      CineEvalValue *known = (CineEvalValue *)XtraFastGetDB(cache->values, entry->node);
      if (!known || !(known->flags.load(std::memory_order_acquire) & EVV_VALID))
        Eval_SlowMark();
      CineEvalValue *value = Mod_ReadNode(cache, entry->node);
      if (value) {
        EvaluatorCell from = {value->d, value->i, value->storage};
        CopyCell(entry, &entry->value, &from);
      }
    }
    if (marker)
      AddPartner(marker, entry->node);
  }
  if (++program->generation == 0)
    program->generation = 1;
}

/* The cache to initialise from: the marker's, else the context's (bound
** when it has none); null with *code set when there is none. */
static CineEvalCache *CacheFor(CineEval *eval, EvaluatorMarker *marker, KxResult *code) {
  CineEvalCache *cache = marker ? marker->cache : eval ? eval->cache : NULL;
  *code = (KxResult)0x80000003u;
  if (!cache && eval && !marker) {
    KxResult bound = CinemaEvaluate(eval);
    if (bound)
      *code = bound;
    else
      cache = eval->cache;
  }
  return cache;
}

KxResult Etor_Init(Evaluator *evaluator, CineEval *eval, EvaluatorMarker *marker) {
  if (!evaluator)
    return (KxResult)0x80000003u;
  KxResult code = 0;
  CineEvalCache *const cache = CacheFor(eval, marker, &code);
  if (!cache)
    return code;
  if (cache->block != evaluator->block)
    return (KxResult)0x80000003u;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  InitFrom(evaluator, cache, marker);
  CkptEnd();
  return 0;
}

/* ---- The evaluator ------------------------------------------------------------------------- */

static void ModifierListListener(void *key, void *clientData, uint32_t event, uint64_t data) {
  (void)clientData;
  (void)data;
  if (event == 1)
    ((Evaluator *)key)->valid = 0;
}

static void FreeEvaluatorArm(void *p) { FreeHeap(p, sizeof(Evaluator)); }

static void UnlistEvaluatorArm(void *p) {
  Evaluator *evaluator = (Evaluator *)p;
  OrdRemoveElt(&evaluator->block->evaluators, evaluator);
}

/*
** EvaluatorCreate: an evaluator of the scene's channels without inputs,
** outputs or program, listening to "modifier.list" (a notification drops
** its program's validity) and listed in the block (told of channel nodes
** that go).  Null for a scene without evaluation.  Raises
** 0x80000002 (nothing kept).
*/
Evaluator *EvaluatorCreate(Cinema *scene) {
  CineEvalBlock *block = CineEvalBlockOf(scene);
  if (!block)
    return NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  Evaluator *evaluator = (Evaluator *)StdAlloc(sizeof(Evaluator));
  CkptArm1(0, FreeEvaluatorArm, evaluator);
  evaluator->block = block;
  OrdAppend(&block->evaluators, evaluator);
  CkptArm1(0, UnlistEvaluatorArm, evaluator);
  if (gEval.modifierList)
    PortAttach(gEval.modifierList, evaluator, ModifierListListener);
  CkptEnd();
  return evaluator;
}

/* Appends the node and the channel's name record to the lists (both or
** neither: they stay the same length).  Raises 0x80000002. */
static void AppendChannel(Ord *list, Ord *names, CineEvalNode *node, CineItem *item,
                          int32_t channel) {
  EvaluatorName *name = NewName(item, channel);
  uint32_t count = list->count;
  if (CKPT_BEGIN()) {
    list->count = count;
    FreeName(name);
    CkptPropagate();
    return;
  }
  OrdAppend(list, node);
  OrdAppend(names, name);
  CkptEnd();
}

/*
** EvaluatorAddChannel: the item's channel (its own node, made when
** needed) or, for a null item, the time; kind EVALUATOR_OUTPUT appends to
** the outputs, any other kind to the inputs.  The index in that list; the
** next EvaluatorInit compiles again.  The channel's name is kept: when
** its node goes (an edit of the item's user channels), the next
** EvaluatorInit finds it again by name.  A channel outside the item's (or
** an item of another scene) prints the failed-check line and raises
** 0x80000017; 0x80000003 for an evaluator whose scene went; 0x80000002.
*/
int32_t EvaluatorAddChannel(Evaluator *evaluator, CineItem *item, int32_t channel, int32_t kind) {
  if (!evaluator || !evaluator->block)
    CkptRecover((KxResult)0x80000003u);
  CineEvalBlock *block = evaluator->block;
  CineEvalNode *node = NULL;
  if (!item)
    node = &block->timeNode;
  else if (CineItemContext(item) == block->scene && channel >= 0 &&
           channel < CineChannelCount(item))
    node = Mod_BaseNode(block, item, channel);
  if (!node) {
    Act_FailedCheck(__LINE__, "Evaluator channel has no node.", "EvaluatorAddChannel()");
    CkptRecover((KxResult)0x80000017u);
  }
  int32_t output = kind == EVALUATOR_OUTPUT;
  Ord *list = output ? &evaluator->outputs : &evaluator->inputs;
  Ord *names = output ? &evaluator->outputNames : &evaluator->inputNames;
  AppendChannel(list, names, node, item, channel);
  evaluator->valid = 0;
  return (int32_t)list->count - 1;
}

/* EvaluatorReset: the program goes (its steps, values and every thread's
** frames) and the channel lists empty. */
void EvaluatorReset(Evaluator *evaluator) {
  if (!evaluator)
    return;
  EvaluatorProgram *program = evaluator->program;
  evaluator->program = NULL;
  evaluator->valid = 0;
  FreeProgram(program);
  evaluator->inputs.count = 0;
  evaluator->outputs.count = 0;
  FreeNames(&evaluator->inputNames);
  FreeNames(&evaluator->outputNames);
}

/* EvaluatorDestroy: as EvaluatorReset, then detached and freed. */
void EvaluatorDestroy(Evaluator *evaluator) {
  if (!evaluator)
    return;
  EvaluatorReset(evaluator);
  if (gEval.modifierList)
    PortDetach(gEval.modifierList, evaluator);
  if (evaluator->block)
    OrdRemoveElt(&evaluator->block->evaluators, evaluator);
  OrdFree(&evaluator->inputs);
  OrdFree(&evaluator->outputs);
  OrdFree(&evaluator->inputNames);
  OrdFree(&evaluator->outputNames);
  FreeHeap(evaluator, sizeof(Evaluator));
}

/*
** EvaluatorGetMarker: a marker for the attribute source being evaluated:
** the cache it reads (an instance's alternate cache when it has one, else
** the cache being evaluated).  0x80000003 outside an evaluation; raises
** 0x80000002.
*/
EvaluatorMarker *EvaluatorGetMarker(CineAttrSource *attrs) {
  if (!attrs || !attrs->ops->isInstance)
    CkptRecover((KxResult)0x80000003u);
  CineModInst *inst = InstanceOfSource(attrs);
  CineEvalCache *cache =
      inst->alternate && inst->alternate->cache ? inst->alternate->cache : inst->current;
  if (!cache)
    CkptRecover((KxResult)0x80000003u);
  EvaluatorMarker *marker = (EvaluatorMarker *)StdAlloc(sizeof(EvaluatorMarker));
  marker->cache = cache;
  marker->source = attrs;
  return marker;
}

/* EvaluatorMarkerDestroy: frees the marker (the dependencies it made
** stay).  Null does nothing. */
void EvaluatorMarkerDestroy(EvaluatorMarker *marker) {
  if (marker)
    FreeHeap(marker, sizeof(EvaluatorMarker));
}

static EvaluatorValue *EntryAt(EvaluatorProgram *program, const uint32_t *map, uint32_t count,
                               int32_t index) {
  if (index < 0 || (uint32_t)index >= count)
    CkptRecover((KxResult)0x80000015u);
  return (EvaluatorValue *)program->values.elements[map[index]];
}

/*
** EvaluatorSetInput: the calling thread's current frame takes the value
** (a double for float channels and the time, an int32_t for integer
** ones, the type's raw value otherwise) and its next step goes down to the
** first step reading the input.  0x80000003 before EvaluatorInit,
** 0x80000015 for an index outside the inputs.
*/
void EvaluatorSetInput(Evaluator *evaluator, int32_t index, const void *value) {
  EvaluatorFrame *frame = CurrentFrame(evaluator);
  EvaluatorProgram *program = evaluator->program;
  EvaluatorValue *entry = EntryAt(program, program->inputMap, program->inputCount, index);
  EvaluatorCell *cell = &frame->values[entry->index];
  if (!value)
    CkptRecover((KxResult)0x80000003u);
  if (entry->kind == CINE_KIND_INT)
    cell->i = *(const int32_t *)value;
  else if (!HasStorage(entry))
    cell->d = *(const double *)value;
  else if (cell->storage && entry->type && entry->type->method)
    entry->type->method(entry->type, cell->storage, EXO_M_SET, (void *)value);
  if (entry->firstStep >= 0 && (uint32_t)entry->firstStep < frame->next)
    frame->next = (uint32_t)entry->firstStep;
}

static void ClearAlternateArm(void *p) {
  EvaluatorFrameStack *stack = (EvaluatorFrameStack *)p;
  if (stack->alternate)
    CineEvalDestroy(stack->alternate);
  stack->alternate = NULL;
}

/*
** Runs the frame's pending steps, each through its modifier's evaluate
** callback; the thread's alternate is destroyed after every step.  A
** failure (raised, or a failure code the step set) is raised; the frame
** then starts at that step again.
*/
static void EvaluatorRunSteps(EvaluatorProgram *program, EvaluatorFrame *frame) {
  if (frame->next >= program->steps.count)
    return;
  EvaluatorFrameStack *stack = frame->stack;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, ClearAlternateArm, stack);
  while (frame->next < program->steps.count) {
    EvaluatorStep *step = (EvaluatorStep *)program->steps.elements[frame->next];
    const CineMod2Callbacks *cb = step->def->callbacks;
    if (cb->evaluate)
      cb->evaluate(step->def->userData, step->data, &step->source, NULL);
    if (stack->alternate)
      ClearAlternateArm(stack);
    /* Steps are shared by the threads: the result is only written (and
    ** cleared here) when a modifier reports a failure. */
    if (step->source.result < 0) {
      KxResult code = step->source.result;
      step->source.result = 0;
      CkptRecover(code);
    }
    frame->next++;
  }
  CkptEnd();
}

/* EvaluatorGetOutput: the output's value as a double after the pending
** steps ran.  0x80000003 before EvaluatorInit, 0x80000015 for an index
** outside the outputs; what a step raises. */
double EvaluatorGetOutput(Evaluator *evaluator, int32_t index) {
  EvaluatorFrame *frame = CurrentFrame(evaluator);
  EvaluatorProgram *program = evaluator->program;
  EvaluatorValue *entry = EntryAt(program, program->outputMap, program->outputCount, index);
  EvaluatorRunSteps(program, frame);
  return CellFloat(entry, &frame->values[entry->index]);
}

/* EvaluatorGetOutputObj: a new value object over the output's frame value
** (valid until the frame changes), after the pending steps ran; raises as
** EvaluatorGetOutput. */
XObject EvaluatorGetOutputObj(Evaluator *evaluator, int32_t index) {
  EvaluatorFrame *frame = CurrentFrame(evaluator);
  EvaluatorProgram *program = evaluator->program;
  EvaluatorValue *entry = EntryAt(program, program->outputMap, program->outputCount, index);
  EvaluatorRunSteps(program, frame);
  EvaluatorCell *cell = &frame->values[entry->index];
  void *value = HasStorage(entry) ? cell->storage
                : entry->kind == CINE_KIND_INT ? (void *)&cell->i
                                               : (void *)&cell->d;
  return ExoValueToExport(entry->type, value, 0);
}

/* EvaluatorPush: the calling thread goes one level up; a frame it had
** there runs its steps again from the first.  0x80000003 before
** EvaluatorInit. */
void EvaluatorPush(Evaluator *evaluator) {
  EvaluatorProgram *program = evaluator ? evaluator->program : NULL;
  if (!program)
    CkptRecover((KxResult)0x80000003u);
  EvaluatorFrameStack *stack = StackOf(program);
  stack->level++;
  if (stack->level < stack->frames.count && stack->frames.elements[stack->level])
    ((EvaluatorFrame *)stack->frames.elements[stack->level])->next = 0;
}

/* EvaluatorPopSafe: one level down when above the bottom; the new level
** (0 without a program). */
int32_t EvaluatorPopSafe(Evaluator *evaluator) {
  EvaluatorProgram *program = evaluator ? evaluator->program : NULL;
  if (!program)
    return 0;
  EvaluatorFrameStack *stack = StackOf(program);
  if (stack->level >= 1)
    stack->level--;
  return (int32_t)stack->level;
}

/* EvaluatorPop: as EvaluatorPopSafe; a pop at the bottom stays there
** (debug builds print the failed-check line). */
void EvaluatorPop(Evaluator *evaluator) {
#ifndef NDEBUG
  EvaluatorProgram *program = evaluator ? evaluator->program : NULL;
  if (program && StackOf(program)->level == 0)
    Act_FailedCheck(__LINE__, "Evaluator popped below its first level.", "EvaluatorPop()");
#endif
  EvaluatorPopSafe(evaluator);
}

/* EvaluatorSetStale, EvaluatorIsStale: the user's own flag (0 or 1),
** which nothing here reads or clears. */
void EvaluatorSetStale(Evaluator *evaluator, int32_t flag) {
  if (evaluator)
    evaluator->stale = flag ? 1u : 0u;
}

int32_t EvaluatorIsStale(Evaluator *evaluator) {
  return evaluator && evaluator->stale ? 1 : 0;
}

/* ---- Alternates of steps ------------------------------------------------------------------- */

/* Etor_SetAlternate: the thread's alternate for the running step (a
** private context, made on first use) on the program's action at time, or
** on the setup action at 0; inputs declared to read the alternate read
** it.  Raises 0x8000001b for the setup while the thread has an alternate,
** what the evaluation raises. */
void Etor_SetAlternate(EvaluatorStep *step, int32_t setup, double time) {
  EvaluatorFrameStack *stack = StackOf(step->program);
  Cinema *scene = step->source.block->scene;
  if (setup && stack->alternate)
    CkptRecover((KxResult)0x8000001Bu);
  if (!stack->alternate)
    stack->alternate = CineEvalCreateSpecial(scene, 2);
  CineEvalSetAction(stack->alternate, setup ? CineActionGetDefault(scene, CINE_ACTION_SETUP)
                                            : step->program->action);
  CineEvalSetTime(stack->alternate, setup ? 0.0 : time);
  KxResult code = CinemaEvaluate(stack->alternate);
  if (code)
    CkptRecover(code);
}

void Etor_ClearAlternate(EvaluatorStep *step) { ClearAlternateArm(StackOf(step->program)); }

/* Etor_Alternate: the thread's alternate for the running step (made on
** the program's action and time when it has none) as a new "eval.cache"
** object over its cache.  Raises as Etor_SetAlternate. */
XObject Etor_Alternate(EvaluatorStep *step) {
  EvaluatorFrameStack *stack = StackOf(step->program);
  if (!stack->alternate)
    Etor_SetAlternate(step, 0, step->program->time);
  return Eval_CacheToExport(stack->alternate->cache);
}
