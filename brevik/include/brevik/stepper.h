/*
** Steppers and step sequences (unit mt).
**
** A cooperative scheduler for incremental tasks.  A step sequence (SeqSys)
** holds steppers ordered by descending static priority (among equal
** priorities the newest first).  Each SeqSysStep advances the sequence by
** one step: it starts the ready steppers that run on threads of their own,
** polls triggers (in a sequence that is not nested), chooses the stepper
** that should run now, suspending the one that ran before when another wins,
** and calls the chosen stepper's step function once.  The caller drives a
** sequence by calling SeqSysStep for as long as it returns non-zero, for
** example from an idle loop.
**
** Stepper states: 0 idle, 1 ready, 2 running (the sequence's current
** stepper), 3 suspended, 4 running on a thread.  Idle -> ready by a trigger
** or a reset; ready -> running when chosen and started (or -> on a thread
** when it has a thread function); running <-> suspended when another
** stepper wins the choice; a step function that returns 0 sends it back to
** idle; a stepper whose thread ended becomes running and is then stepped on
** the sequence's thread; abort and detach send it to idle from any state.
**
** The choice: among the non-idle steppers of the highest static priority
** present, the one of the highest dynamic priority wins: its priority
** function's result, or, without one, 32000 for the current stepper and 0
** for the others; on a tie the current stepper keeps the sequence.
**
** A whole sequence can be nested in another as one stepper, the
** "SYSTEM_STEPPER" (SeqSysAddSystem): stepping it steps the nested
** sequence, its priority is the nested sequence's, and the nested
** sequence's triggers are asked through it.
**
** Every callback takes the stepper's client data and the data of the
** sequence it is attached to (null when it is not attached).  A sequence,
** its steppers and their callbacks belong to the one thread that calls
** SeqSysStep; only thread functions run elsewhere.  Creations raise
** 0x80000002 into the caller's frame when memory runs out, starting a
** thread may raise 0x84300001.
*/
#ifndef BREVIK_STEPPER_H
#define BREVIK_STEPPER_H

#include <stdint.h>

#include "brevik/export.h"
#include "brevik/mt.h"

typedef struct StepperRec *Stepper;
typedef struct SeqSysRec *SeqSys;

/* Stepper states. */
#define STEPPER_IDLE      0
#define STEPPER_READY     1
#define STEPPER_RUNNING   2
#define STEPPER_SUSPENDED 3
#define STEPPER_THREADED  4

/* The priority reported when no stepper wants to run. */
#define STEPPER_NO_PRIORITY (-32000)

/*
** Start, step, trigger and priority functions, and a sequence's remove
** function: (client data, sequence data) -> a number.  Start: non-zero to go
** ahead; step: non-zero while more steps are wanted; trigger: non-zero when
** an idle stepper wants to run; priority: the dynamic priority; remove
** (called with null client data): non-zero to destroy a nested sequence
** with its system stepper.
*/
typedef int32_t (*StepperFunc)(void *clientData, void *seqData);

/* Suspend, resume, abort, reset and free functions. */
typedef void (*StepperNotifyFunc)(void *clientData, void *seqData);

BREVIK_BEGIN_DECLS

/* ---- Steppers -------------------------------------------------------------- */

/*
** StepperCreate: an idle stepper, not attached.  name is kept by pointer.
** start and threadFn may be null; with threadFn the stepper runs as a thread
** (priority class normal) with clientData as its argument.  Raises
** 0x80000002 (null when it cannot be passed on).
*/
BREVIK_API Stepper StepperCreate(int32_t priority, const char *name, StepperFunc start,
                                 MTThreadFunc threadFn, StepperFunc step, void *clientData);

/* StepperStateFuncs: the abort, suspend and resume functions (each may be null). */
BREVIK_API void StepperStateFuncs(Stepper stepper, StepperNotifyFunc abortFn,
                                  StepperNotifyFunc suspendFn, StepperNotifyFunc resumeFn);

/* StepperObjFuncs: the free function StepperDestroy calls (may be null). */
BREVIK_API void StepperObjFuncs(Stepper stepper, StepperNotifyFunc freeFn);

/*
** StepperSetTrigger: sets the trigger function (may be null); for an
** attached stepper its sequence's has-triggers flag is recomputed, and so
** up the chain of sequences it is nested in.
*/
BREVIK_API void StepperSetTrigger(Stepper stepper, StepperFunc trigger);

/*
** StepperAttach: places the stepper in the sequence after every stepper of
** higher static priority and marks the sequence (and its parents) for a new
** choice.  A stepper attached elsewhere is detached first.
*/
BREVIK_API void StepperAttach(Stepper stepper, SeqSys sequence);

/* StepperDetach: aborts the stepper and takes it out of its sequence. */
BREVIK_API void StepperDetach(Stepper stepper);

/* StepperSetPriority: a new static priority; an attached stepper is placed
** again and its sequence marked for a new choice. */
BREVIK_API void StepperSetPriority(Stepper stepper, int32_t priority);

/*
** StepperAbort: a running or suspended stepper has its abort function
** called, one on a thread has its thread stopped and destroyed; the state
** becomes idle.
*/
BREVIK_API void StepperAbort(Stepper stepper);

/* StepperReset: aborts, calls the reset function, makes the stepper ready
** and marks its sequence for a new choice. */
BREVIK_API void StepperReset(Stepper stepper);

/* StepperDestroy: detaches an attached stepper, calls its free function
** (client data, null) and frees it.  Null does nothing. */
BREVIK_API void StepperDestroy(Stepper stepper);

BREVIK_API void *StepperGetData(Stepper stepper);
/* 1 in state 2 (running), else 0. */
BREVIK_API int32_t StepperIsRunning(Stepper stepper);

/* ---- Sequences ------------------------------------------------------------- */

/* SeqSysCreate: an empty sequence with that data.  Raises 0x80000002. */
BREVIK_API SeqSys SeqSysCreate(void *data);

/*
** SeqSysDestroy: destroys every stepper in list order (a system stepper
** takes its nested sequence along when that sequence's remove function says
** so) and frees the sequence.  A nested sequence is first taken out of its
** parent.  Null does nothing.
*/
BREVIK_API void SeqSysDestroy(SeqSys sequence);

/* SeqSysSetRemove: the remove function consulted when the sequence's system
** stepper is destroyed (may be null: the sequence is kept). */
BREVIK_API void SeqSysSetRemove(SeqSys sequence, StepperFunc removeFn);

/* SeqSysTopPriority: the static priority of the first stepper that is not
** idle or whose trigger fires now; -32000 when there is none. */
BREVIK_API int32_t SeqSysTopPriority(SeqSys sequence);

/* SeqSysReset: resets every stepper, and the system stepper of a nested
** sequence. */
BREVIK_API void SeqSysReset(SeqSys sequence);

/*
** SeqSysAddSystem: nests sequence in parent as a stepper "SYSTEM_STEPPER"
** of that priority, made ready; returns it.  A sequence that is nested
** already, or whose nesting would make a cycle, is refused with the
** failed-check line and 0x80000003.  Raises 0x80000002.
*/
BREVIK_API Stepper SeqSysAddSystem(SeqSys parent, SeqSys sequence, int32_t priority);

/*
** SeqSysStep: one step.  0 means there is nothing to do: no current
** stepper, no stepper thread running and no new choice pending.  While only
** stepper threads run, the call sleeps 500 milliseconds and returns 1.
*/
BREVIK_API int32_t SeqSysStep(SeqSys sequence);

BREVIK_END_DECLS

#endif
