/*
** Work queues, freelance jobs, strided loops and waterfalls (unit mt).
**
** Work queue (RWorker).  A set of worker threads takes items one at a time
** from a work list and hands each to the item function; after each item the
** optional finish function runs under the queue's lock (so finish calls of
** one queue never overlap) and the worker releases every tether holding of
** its thread.  A queue can run one pass and wait for it, run while the
** caller polls, keep its workers waiting for more work, and stop every other
** worker at a rendezvous.  The built-in work list ("worklist.array") holds
** an ordered array and hands out its last element first, so items appended
** in order come out last first.  Idle workers park on the queue's condition
** variable and wake when the queue's wake generation moves on (every
** addition, every stop request); a wake-up without a new generation sends a
** worker back to sleep, so spurious wake-ups cost one look at a flag.
**
** Freelance jobs.  A process-wide queue of fire-and-forget jobs, created by
** the first FreelanceAddJob, run by one fewer low-priority workers than
** there are processors, until MTShutdown.  Jobs may belong to a group that
** can be destroyed while some of them are pending: they still run, with
** their completion functions, and the group's lock and record stay valid
** until the last of them has passed its completion step.
**
** MTProcessWorklist runs a function over an array with a fixed stride per
** thread on a persistent high-priority thread group; one call at a time in
** the process.  MTPoolRun runs numbered tasks on a pool of threads that are
** made once and park between runs, so that a short parallel pass costs a
** wake-up rather than a thread start per worker.  MTProcessWaterfall runs a waterfall job (a component object
** with the waterfall job interface) on a self-expanding set of threads that
** claim portions of work under one lock and meet at barriers between
** stages; no thread passes a barrier before the stage-complete step of that
** stage has run, whatever the platform's condition variable does.
**
** The workers open no checkpoint frame of their own: item, finish and job
** functions catch their own failures.  The functions below that create
** things raise 0x80000002 into the caller's frame when memory runs out.
*/
#ifndef BREVIK_WORKQ_H
#define BREVIK_WORKQ_H

#include <stdint.h>

#include "brevik/export.h"
#include "brevik/mt.h"
#include "brevik/ord.h"
#include "brevik/xcom.h"

typedef struct RWorkerRec *RWorker;
typedef struct FreelanceGroupRec *FreelanceGroup;
/* A work list: a component object with the work list interface below. */
typedef XObject WorkList;

/* Item function: result points at the worker's result word, which is 0 when
** the worker starts and is not cleared between items. */
typedef void (*RWorkerItemFunc)(RWorker queue, void *item, intptr_t *result, void *clientData);
/* Finish function: the value of the worker's result word after the item. */
typedef void (*RWorkerFinishFunc)(RWorker queue, intptr_t result, void *clientData);
typedef void (*RWorkerRendezvousFunc)(void *data);

typedef void (*FreelanceJobFunc)(void *argument);

/* MTProcessWorklist: element k, the caller's data, the array's storage. */
typedef void (*MTWorklistFunc)(void *element, void *data, void **elements);
/* MTPoolRun: the caller's data and the task's number. */
typedef void (*MTPoolTaskFunc)(void *data, int32_t task);

/* The work list interface "worklist" {74568CA9-92C9-4C73-9851-E9169934629A}. */
#define WORKLIST_IID_TEXT "74568CA9-92C9-4C73-9851-E9169934629A"
#define WORKLIST_SLOT_HASITEMS 3 /* int32_t (*)(XObject): non-zero when an item can be taken */
#define WORKLIST_SLOT_TAKE     4 /* void *(*)(XObject): removes and returns one item */
#define WORKLIST_SLOT_SLOT5    5 /* KxResult (*)(XObject): 0x80000001 for "worklist.array" */
#define WORKLIST_SLOT_CLEAR    6 /* void (*)(XObject): empties the list */
typedef int32_t (*WorkListHasItemsFunc)(XObject self);
typedef void *(*WorkListTakeFunc)(XObject self);
typedef KxResult (*WorkListSlot5Func)(XObject self);
typedef void (*WorkListClearFunc)(XObject self);

/* The waterfall job interface {2B845B2A-06BE-4C90-8E50-58F7FBEEC25E}. */
#define WATERFALLJOB_IID_TEXT "2B845B2A-06BE-4C90-8E50-58F7FBEEC25E"
#define WATERFALL_SLOT_SPLIT    3 /* KxResult (*)(XObject, XObject *out): a job for one more thread */
#define WATERFALL_SLOT_NEXT     4 /* int32_t (*)(XObject): the next step, below */
#define WATERFALL_SLOT_WORK     5 /* KxResult (*)(XObject) */
#define WATERFALL_SLOT_CLAIM    6 /* KxResult (*)(XObject): under the waterfall lock */
#define WATERFALL_SLOT_COMPLETE 7 /* KxResult (*)(XObject): the stage's last thread, under the lock */
#define WATERFALL_STEP_FINISHED 0
#define WATERFALL_STEP_WORK     1
#define WATERFALL_STEP_CLAIM    2 /* claim, then work */
#define WATERFALL_STEP_BARRIER  3 /* wait for the stage's end */
/* A split's answer when no further thread may be added. */
#ifndef KXe_THREADLIMIT
#define KXe_THREADLIMIT ((KxResult)0x80000015u)
#endif
typedef KxResult (*WaterfallSplitFunc)(XObject self, XObject *out);
typedef int32_t (*WaterfallNextFunc)(XObject self);
typedef KxResult (*WaterfallStepFunc)(XObject self);

BREVIK_BEGIN_DECLS

/* ---- Work queues --------------------------------------------------------- */

/*
** RWorkerCreate: a queue with an empty built-in array list, a lock and no
** workers.  The thread layer must be started (MTStartup).  Raises
** 0x80000002 (null when it cannot be passed on).
*/
BREVIK_API RWorker RWorkerCreate(void *clientData, RWorkerItemFunc item, RWorkerFinishFunc finish);

/*
** RWorkerDestroy: ends and tears down the workers (as RWorkerWaitCompletion
** with -1: the list is worked off first), releases the work list, frees the
** item array and the queue.
*/
BREVIK_API void RWorkerDestroy(RWorker queue);

/*
** RWorkerAddWork: appends item to the current list's array under the lock
** and wakes the workers.  The current list must be an array list: any other
** prints the failed-check line and raises 0x80000003.  Raises 0x80000002.
*/
BREVIK_API void RWorkerAddWork(RWorker queue, void *item);

/*
** Batch addition: Begin takes the queue's lock; BatchAddWork appends to the
** current list's array (raising as RWorkerAddWork does, with the lock still
** held: the caller's frame arms BatchAddWorkEnd); End releases the lock and
** wakes the workers.  Between Begin and End the caller may also look items
** up in the array (RWorkerBatchGetWorkList, WorkListGetArray) and remove them.
*/
BREVIK_API void RWorkerBatchAddWorkBegin(RWorker queue);
BREVIK_API void RWorkerBatchAddWork(RWorker queue, void *item);
BREVIK_API void RWorkerBatchAddWorkEnd(RWorker queue);

/* The queue's current work list (no reference is added). */
BREVIK_API WorkList RWorkerBatchGetWorkList(RWorker queue);

/* The array of a "worklist.array" object; null for any other object. */
BREVIK_API Ord *WorkListGetArray(WorkList workList);

/*
** RWorkerSetWorkList: under the lock the queue takes workList over with the
** caller's reference; the former list is released (for the built-in list
** its array is freed).  Null is refused (failed-check line, 0x80000003).
*/
BREVIK_API void RWorkerSetWorkList(RWorker queue, WorkList workList);

/*
** RWorkerProcessWorkAsync: starts workers; 1 when workers were started, 0
** when not.  Without keepWaiting a list with no items starts nothing.
** Workers: threadCount when above 0, else threadCount plus the processor
** count, at least 1.  keepWaiting 0: a worker that finds the list empty
** ends; 1: it parks until woken.  priority is the workers' priority class.
** While workers of an earlier start still run nothing is started (they are
** woken); a set whose workers have all ended is joined and torn down first.
** A failure on the way destroys what this call made and is passed on.
*/
BREVIK_API int32_t RWorkerProcessWorkAsync(RWorker queue, int32_t threadCount,
                                           int32_t keepWaiting, int32_t priority);

/*
** RWorkerProcessWork: one pass: 0 when nothing was started (no items), else
** 1 once the workers (normal priority, ending when the list is empty) have
** ended and were torn down.
*/
BREVIK_API int32_t RWorkerProcessWork(RWorker queue, int32_t threadCount);

/*
** RWorkerWaitCompletion: 1 while workers still run, 0 when the workers are
** gone (torn down now, or never started).  While a worker runs the workers
** are told to end when the list is empty and woken; then wait 0 returns 1 at
** once, wait below 0 joins them, wait above 0 sleeps that many milliseconds
** and returns 1 if one still runs.  When none runs the workers are torn down.
*/
BREVIK_API int32_t RWorkerWaitCompletion(RWorker queue, int32_t wait);

/* RWorkerWaitForWork: does nothing; -1. */
BREVIK_API int32_t RWorkerWaitForWork(void);

/* Index of the calling thread among the queue's workers; -1 when no worker
** runs or the caller is none of them. */
BREVIK_API int32_t RWorkerWorkerIndex(RWorker queue);

/* 1 when the queue has workers and at least one of them runs. */
BREVIK_API int32_t RWorkerWorkerActive(RWorker queue);

/*
** RWorkerRendezvous: called by a worker from inside its item function: runs
** fn(data) on the calling thread while every other worker of the queue is
** outside item processing (parked or ended), then lets them go on.  Two
** rendezvous at once run one after the other.  A caller that is not a worker
** of the queue gets the failed-check line and 0x80000003.
*/
BREVIK_API void RWorkerRendezvous(RWorker queue, RWorkerRendezvousFunc fn, void *data);

/* ---- Freelance jobs ------------------------------------------------------- */

/* FreelanceCreate: an empty job group.  Raises 0x80000002 (null). */
BREVIK_API FreelanceGroup FreelanceCreate(void);

/*
** FreelanceAddJob: queues job(argument) and then, unless skipCompletion,
** completion(argument) (may be null), on the freelance queue; with a group
** the job is one of the group's pending jobs until it has run.  1; 0 when a
** failure was caught (nothing is queued then).
*/
BREVIK_API int32_t FreelanceAddJob(FreelanceGroup group, void *argument, FreelanceJobFunc job,
                                   FreelanceJobFunc completion, int32_t skipCompletion);

/*
** FreelanceDestroy: detaches every pending job of the group (they still run)
** and lets the group go; it waits while a completion function of one of its
** jobs runs.  The record itself is freed when its last job has completed.
*/
BREVIK_API void FreelanceDestroy(FreelanceGroup group);

/* ---- Loops ---------------------------------------------------------------- */

/*
** MTProcessWorklist: fn(element k, data, array->elements) for every element
** of array on threadCount threads (0 or less: one per processor), thread i
** taking k = i, i + n, i + 2n, ...; returns when all are done.  Raises
** 0x80000002 and 0x84300001.
*/
BREVIK_API void MTProcessWorklist(MTWorklistFunc fn, Ord *array, int32_t threadCount, void *data);

/*
** MTPoolRun: task(data, k) for k = 0 .. count-1, each once, on the calling
** thread and the process's pool threads (see MTPoolPrepare); returns when
** every task has ended.  The tasks are cut into as many parts as there are
** threads that may take part (at most count), in order of k: the caller
** takes the first part's tasks in order of k, pool thread i the part i + 1
** (the same one in every run of as many tasks), then each takes what is
** left of the other parts from their ends, so a thread that comes late
** loses its part's last tasks to the others and holds up no run.
** Runs asked for at once (on several threads, or from inside a task of
** another run) all run: a pool thread takes the oldest run's tasks first,
** and a caller takes every task of its own run that no pool thread took,
** so no run waits for a free pool thread.
** Each task runs in a checkpoint frame of its own: a failing task ends
** alone, the others still run, and the failure of the lowest failing k of
** this run is then raised into the caller's frame.  The result is the
** number of threads that took part (at least 1), or 0 when nothing ran: no
** task or no function, or no pool made; the caller then does the work
** another way.  A run allocates nothing.  A task takes no lock that the
** caller may hold, and a pool thread gives its tether holdings back after
** each task.
*/
BREVIK_API int32_t MTPoolRun(MTPoolTaskFunc task, void *data, int32_t count);

/*
** MTPoolPrepare: makes the pool, if it is not made yet, on the calling
** thread: its lock, condition variables and threads (one fewer than the
** processors the process may run on; a thread that cannot be made leaves
** the pool smaller), which then park until MTShutdown joins them.  1 when
** the pool is there, 0 when it could not be made.  Raises nothing.
*/
BREVIK_API int32_t MTPoolPrepare(void);

/*
** Test hook: at most workers pool threads take part in any one run from
** now on (0: the caller alone); below 0, the default, all of them.
*/
BREVIK_API void MTPoolSetJoinLimitForTest(int32_t workers);

/*
** MTProcessWaterfall: runs the waterfall job to its end on up to maximum
** threads (above 0: at most the processor count; 0: the processor count;
** below 0: 1).  A failure of a worker (the last one stored) is raised to
** the caller after every worker ended; a job without the waterfall job
** interface fails with 0x80000004.
*/
BREVIK_API void MTProcessWaterfall(XObject job, int32_t maximum);

/*
** Test hook: hook(condition, lock) is called with the condition variable and
** the lock of every waterfall when it is made, and hook(null, null) before
** they are destroyed, so a test can add wake-ups of its own.  Null: none.
*/
typedef void (*MTWaterfallHookFunc)(MTConditionVar condition, MTLock lock);
BREVIK_API void MTWaterfallSetTestHook(MTWaterfallHookFunc hook);

BREVIK_END_DECLS

#endif
