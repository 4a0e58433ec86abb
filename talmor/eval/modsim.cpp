/*
** Simulation stepping of an evaluation context: preparing the simulating
** instances (those whose node offers the simulation interface), the fake
** simulation and its window, the cut of one frame into sub-steps and the
** advance of one frame, with the bake records filled as it goes.
**
** The simulation state lives on the context's cache (running, first step
** pending, fake, fake with a window); a context that is given another
** cache when it moves carries that state over.
*/
#include <math.h>

#include <brevik/ckpt.h>
#include <brevik/guid.h>
#include <brevik/heap.h>

#include "eval/evalint.h"

const GUID kModSimulationIID = {0xA44F37F3, 0xE94F, 0x4042,
                                {0x85, 0xE2, 0x1B, 0xBF, 0x63, 0x3E, 0x00, 0xD2}};

#define SIM_RUNNING 1u
#define SIM_FIRST   2u
#define SIM_FAKE    4u
#define SIM_WINDOW  8u

/* CineEvalSetFakeTime: the simulated window becomes [time, time + 1]. */
void CineEvalSetFakeTime(CineEval *context, double time) {
  if (!context)
    return;
  context->simStart = time;
  context->simEnd = time + 1.0;
}

/*
** Eval_SimSubSteps: the number of equal sub-steps one frame at rate is cut
** into, given the smallest step the simulating instances prefer (0 or
** less: none).  A preference below a twentieth of a frame counts as a
** twentieth; one of a frame or more leaves the frame whole.  *step
** receives the sub-step length.
*/
int32_t Eval_SimSubSteps(double rate, double preferred, double *step) {
  double frame = rate > 0.0 ? 1.0 / rate : 1.0;
  double s = frame;
  if (preferred > 0.0 && preferred < frame)
    s = preferred < frame / 20.0 ? frame / 20.0 : preferred;
  int32_t n = (int32_t)lround(frame / s);
  if (n < 1)
    n = 1;
  if (step)
    *step = frame / n;
  return n;
}

static void ReleaseArm(void *object) { XObjectRelease((XObject)object); }
static void OrdFreeArm(void *ord) { OrdFree((Ord *)ord); }

static void Raise(KxResult code) {
  if (code & 0x80000000u)
    CkptRecover(code);
}

/* Marks every instance reading an output of a listed one, and so on
** downstream, as downstream of the simulation (each instance once). */
static void MarkDownstream(CineEval *context) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  Ord work;
  OrdInit(&work);
  CkptArm1(1, OrdFreeArm, &work);
  for (uint32_t i = 0; i < context->simMods.count; i++) {
    CineModInst *inst = (CineModInst *)context->simMods.elements[i];
    inst->flags |= MODF_DOWNSIM;
    OrdAppend(&work, inst);
  }
  while (work.count) {
    CineModInst *inst = (CineModInst *)OrdPop(&work);
    for (uint32_t a = 0; a < inst->attrCount; a++) {
      CineEvalNode *out = inst->attrs[a].output;
      for (uint32_t r = 0; out && r < out->readers.count; r++) {
        CineModInst *reader = (CineModInst *)out->readers.elements[r];
        if (!(reader->flags & MODF_DOWNSIM)) {
          reader->flags |= MODF_DOWNSIM;
          OrdAppend(&work, reader);
        }
      }
    }
  }
  CkptEnd();
}

/*
** Eval_PrepareSimulation: CinemaEvaluate on the context (its failure is
** raised), then every instance of the order with a simulation interface
** is asked to prepare with a "cineeval" object of the context: 0 makes it
** simulation-ready and lists it in the context; the listed instances and
** everything downstream of them are marked.  Raises 0x80000002.
*/
void Eval_PrepareSimulation(CineEval *context) {
  Raise(CinemaEvaluate(context));
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  XObject object = CineEvalToExport(context, 0);
  CkptArm1(1, ReleaseArm, object);
  context->simMods.count = 0;
  CineEvalBlock *block = context->block;
  for (ENode *n = block->instances.head; n->succ; n = n->succ) {
    CineModInst *inst = (CineModInst *)n;
    inst->flags &= (uint8_t)~MODF_DOWNSIM;
    if (!inst->sim)
      continue;
    KxResult r = XCOM_METHOD(inst->sim, MODSIM_PREPARE, ModSimPrepareFunc)(inst->sim, object);
    if (r == 0) {
      inst->flags |= MODF_SIMREADY;
      OrdAppend(&context->simMods, inst);
    } else {
      inst->flags &= (uint8_t)~MODF_SIMREADY;
    }
  }
  MarkDownstream(context);
  CkptEnd();
}

static void FreeBakeArm(void *bake) { Eval_FreeBake((CineBakeRecord *)bake); }

/* A marker record of the output (no bake type, not in the scene's table)
** joins the context's bake list.  Raises 0x80000002 (nothing kept). */
static void AddMarker(CineEval *context, CineEvalNode *out) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CineBakeRecord *bake = (CineBakeRecord *)StdAlloc(sizeof(CineBakeRecord));
  CkptArm1(0, FreeBakeArm, bake);
  bake->item = out->record->item;
  bake->channel = out->channel;
  bake->source = out;
  OrdAppend(&context->bakes, bake);
  CkptEnd();
}

/*
** Eval_SimulationBakes: for every output of every simulating instance of
** the context, the channel's own bake is dropped and its values are
** invalidated everywhere; then a record filled from the output joins the
** context's bake list: a marker (no bake type, not in the scene's table)
** for a fake simulation (markersOnly) and for outputs the instance bakes
** itself, else a bake at the context's rate.  Raises 0x80000002.
*/
void Eval_SimulationBakes(CineEval *context, int32_t markersOnly) {
  CineEvalBlock *block = context->block;
  for (uint32_t m = 0; m < context->simMods.count; m++) {
    CineModInst *inst = (CineModInst *)context->simMods.elements[m];
    for (uint32_t a = 0; a < inst->attrCount; a++) {
      CineEvalNode *out = inst->attrs[a].output;
      if (!out || !out->record)
        continue;
      CineItem *item = out->record->item;
      Eval_DropOwnBake(block, item, out->channel);
      CineEvalNodeInvalidateAll(block, out);
      CineEvalNode *base = out->record->entries[out->channel].load(std::memory_order_relaxed);
      if (base)
        CineEvalNodeInvalidateAll(block, base);
      if (markersOnly || OrdSearch(&inst->selfBaked, out, ComparePointers) >= 0) {
        AddMarker(context, out);
      } else {
        CineBakeRecord *bake = Eval_NewBake(block, item, out->channel, context->rate);
        bake->source = out;
        OrdAppend(&context->bakes, bake);
      }
    }
  }
}

/* Eval_FinishSimulation: the simulating instances are told that the
** simulation ended (their answers are not failures of the caller). */
void Eval_FinishSimulation(CineEval *context) {
  for (uint32_t m = 0; m < context->simMods.count; m++) {
    CineModInst *inst = (CineModInst *)context->simMods.elements[m];
    XCOM_METHOD(inst->sim, MODSIM_FINISH, ModSimFinishFunc)(inst->sim);
  }
}

/* Eval_SelfBake: the simulating instances that bake outputs themselves
** record the current sample; the first failure is returned. */
KxResult Eval_SelfBake(CineEval *context) {
  for (uint32_t m = 0; m < context->simMods.count; m++) {
    CineModInst *inst = (CineModInst *)context->simMods.elements[m];
    if (!inst->selfBaked.count)
      continue;
    KxResult r = XCOM_METHOD(inst->sim, MODSIM_SELFBAKE, ModSimSelfBakeFunc)(inst->sim);
    if (r & 0x80000000u)
      return r;
  }
  return 0;
}

/*
** CineEvalFakeSimulation: a live simulation for display from the
** context's time: mode 1 at rate, simulation pending, the fake flag set,
** the window empty at the time; the simulating instances are prepared and
** their outputs get marker records (nothing is recorded).  Failures pass
** to the caller's checkpoint.
*/
void CineEvalFakeSimulation(CineEval *context, double rate) {
  if (!context)
    return;
  if (!(rate > 0.0) || !isfinite(rate))
    CkptRecover((KxResult)0x80000003u);
  context->simMode = 1;
  context->rate = rate;
  Eval_EmptyBakeList(context);
  context->simPending = 1;
  context->fake = 1;
  context->simStart = context->simEnd = context->time;
  Eval_PrepareSimulation(context);
  Eval_SimulationBakes(context, 1);
}

/* Moves the context to time and evaluates it (failures raised); the
** simulation state goes with it to the cache it is given. */
static CineEvalCache *MoveTo(CineEval *context, double time) {
  CineEvalCache *was = context->cache;
  uint32_t state = was ? was->simState : 0;
  double start = was ? was->simStart : 0.0, end = was ? was->simEnd : 0.0;
  double step = was ? was->timeStep : 0.0;
  if (was)
    was->simState = 0;
  CineEvalSetTime(context, time);
  Raise(CinemaEvaluate(context));
  CineEvalCache *cache = context->cache;
  cache->simState = state;
  cache->simStart = start;
  cache->simEnd = end;
  cache->timeStep = step;
  return cache;
}

static void UnbindArm(void *p) {
  CineModInst *inst = (CineModInst *)p;
  inst->current = NULL;
  inst->currentRec = NULL;
  inst->flags &= (uint8_t)~MODF_EVAL;
  MTLeaveCS(inst->lock);
}

/* Starts one simulating instance in the cache: its inputs computed, bound
** to the cache and marked evaluating (undone when the frame closes), its
** start method called; a failure is raised. */
static void StartInstance(CineEval *context, CineEvalCache *cache, CineModInst *inst) {
  for (uint32_t a = 0; a < inst->attrCount; a++)
    if (inst->attrs[a].input)
      Mod_ReadNode(cache, inst->attrs[a].input);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  MTEnterCS(inst->lock);
  CkptArm1(1, UnbindArm, inst);
  CineEvalSimStepPrepare(inst, cache);
  inst->flags |= MODF_EVAL;
  Raise(XCOM_METHOD(inst->sim, MODSIM_START, ModSimStartFunc)(inst->sim, context->simStart,
                                                              1.0 / context->rate));
  CkptEnd();
}

/* The step of the next frame: a frame, or for a real simulation the
** sub-step cut from the smallest preference of the simulating instances. */
static double FrameStep(CineEval *context) {
  double frame = 1.0 / context->rate;
  if (context->fake)
    return frame;
  double preferred = 0.0;
  for (uint32_t m = 0; m < context->simMods.count; m++) {
    CineModInst *inst = (CineModInst *)context->simMods.elements[m];
    double p = 0.0;
    KxResult r = XCOM_METHOD(inst->sim, MODSIM_PREFERRED, ModSimPreferredFunc)(inst->sim, &p);
    if ((r & 0x80000000u) || !(p > 0.0) || p >= frame)
      continue;
    if (preferred == 0.0 || p < preferred)
      preferred = p;
  }
  double step = frame;
  Eval_SimSubSteps(context->rate, preferred, &step);
  return step;
}

/*
** CineEvalAdvanceSimulation: simulates one frame of the context's
** simulation, 1 after a frame, 0 when the simulation has ended.  The first
** call starts it at its start time; a real simulation ends once its start
** lies within a hundredth of a frame of its end (the instances finish); a
** fake one never ends.  The frame is stepped in sub-steps, the bake records
** are computed at each; then the start moves to the next frame (stays
** where it was when advance is 0), the records record a sample there and
** the self-baking instances theirs.  Failures pass to the caller's
** checkpoint; a context without simulation rate raises 0x80000003.
*/
int32_t CineEvalAdvanceSimulation(CineEval *context, int32_t advance) {
  if (!context || !(context->rate > 0.0))
    CkptRecover((KxResult)0x80000003u);
  double rate = context->rate;
  CineEvalCache *cache;
  if (context->simPending) {
    cache = MoveTo(context, context->simStart);
    cache->simState = context->fake ? (SIM_RUNNING | SIM_FIRST | SIM_FAKE) : (SIM_RUNNING | SIM_FIRST);
    if (context->fake && context->simStart != context->simEnd)
      cache->simState |= SIM_WINDOW;
    cache->simStart = context->simStart;
    cache->simEnd = context->simEnd;
    for (uint32_t m = 0; m < context->simMods.count; m++)
      StartInstance(context, cache, (CineModInst *)context->simMods.elements[m]);
    context->simPending = 0;
    cache->simState &= ~SIM_FIRST;
  } else {
    Raise(CinemaEvaluate(context));
    cache = context->cache;
  }
  if (!context->fake && context->simStart + 0.01 / rate > context->simEnd) {
    cache->simState = 0;
    Eval_FinishSimulation(context);
    return 0;
  }
  double before = context->simStart;
  double next = before + 1.0 / rate;
  double step = FrameStep(context);
  while (context->simStart + 0.01 / rate < next) {
    context->simStart += step;
    cache = context->cache;
    cache->timeStep = step;
    for (uint32_t m = 0; m < context->simMods.count; m++) {
      CineModInst *inst = (CineModInst *)context->simMods.elements[m];
      CineEvalSimStepChannel(cache, inst, Mod_FindCacheRec(inst, cache), 0);
    }
    cache = MoveTo(context, context->simStart);
    for (uint32_t b = 0; b < context->bakes.count; b++) {
      CineBakeRecord *bake = (CineBakeRecord *)context->bakes.elements[b];
      CineEvalCacheChannelValue(cache, bake->item, (int32_t)bake->channel);
    }
  }
  context->simStart = advance ? next : before;
  for (uint32_t b = 0; b < context->bakes.count; b++)
    Eval_RecordSample(context, (CineBakeRecord *)context->bakes.elements[b], context->simStart);
  Raise(Eval_SelfBake(context));
  return 1;
}
