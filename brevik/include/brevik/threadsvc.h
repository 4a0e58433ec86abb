/*
** The thread service and the thread-layer object types (unit mt).
**
** MTStartup (brevik/mt.h) registers, on top of the component object model:
** the thread service interface on the "global" object, and the object types
** "threadmutex", "criticalsection", "threadgroup", "threadslot" and
** "worklist.array" (brevik/workq.h).  Callers that only hold interface
** pointers find the service with
**
**     XObject global = XObjectAllocate("global", NULL, NULL);
**     XObject svc = XObjectQuery(global, GUIDLookup("threadservice"));
**
** and call its slots through the typedefs below (XCOM_METHOD).  Every method
** takes its interface pointer first.  Methods that return a KxResult return
** 0, or the failure caught in their own checkpoint frame.
**
** Attaching a thread the system did not create (slot 11) gives it a
** checkpoint block when it has none and a thread record; each attach is
** undone by slot 12, and the last undo frees the record (a thread that ends
** still attached is detached then, and a checkpoint block made by the attach
** is freed when the thread ends).
*/
#ifndef BREVIK_THREADSVC_H
#define BREVIK_THREADSVC_H

#include <stddef.h>
#include <stdint.h>

#include "brevik/ckpt.h"
#include "brevik/export.h"
#include "brevik/xcom.h"

/* Interface identifiers (text forms) and their alias names. */
#define THREADSERVICE_IID_TEXT     "0A9D5B42-1DA6-42A4-8FC4-01FCCE939AC4" /* "threadservice" */
#define THREADMUTEX_IID_TEXT       "7624F6B7-83FD-424F-A68E-0EDD089167CB" /* "threadmutex" */
#define THREADJOB_IID_TEXT         "DE892B0B-A791-4FA5-B85D-46E8CACB695B" /* "threadjob" */
#define THREADGROUP_IID_TEXT       "54A9DD48-3AFC-435F-9F17-2EEB6FB46FBA" /* "threadgroup" */
#define THREADSLOT_IID_TEXT        "365E4616-0FB9-478E-993D-D35282F4C326" /* (no alias) */
#define THREADRANGEWORKER_IID_TEXT "612153FE-572F-4CD6-8033-B905762C3106" /* "threadrangeworker" */
#define THREADSLOTCLIENT_IID_TEXT  "D24835B6-518B-4E33-8A70-E53038C29BB7" /* slot client */

/* ---- Thread service slots -------------------------------------------------- */
/* 3, 4, 5: a new "threadmutex" (MTLock), "criticalsection" or "threadgroup"
** (priority class 1) object, as its threadmutex / threadgroup interface. */
typedef KxResult (*ThreadSvcCreateFunc)(XObject self, XObject *out);
/* 6: the processor count; 7: 1 on the main thread. */
typedef int32_t (*ThreadSvcQueryFunc)(XObject self);
/* 8: a "threadslot" object; with valueSize 0 the client's slot client
** interface (if it has one) creates and destroys the values. */
typedef KxResult (*ThreadSvcCreateSlotFunc)(XObject self, size_t valueSize, XObject client,
                                            XObject *out);
/* 9: runs job on every processor: per thread the job's slot 4 makes a worker
** object (KxResult (*)(XObject job, XObject *worker)); the worker's slot 3
** (KxResult (*)(XObject worker)) is called until it returns 1, then the
** job's slot 5 (KxResult (*)(XObject job, XObject worker, int32_t zero))
** under a lock: a failure or 1 ends the thread, anything else goes back to
** the worker. */
typedef KxResult (*ThreadSvcRunJobFunc)(XObject self, XObject job);
/* 10: the range worker's slot 3 (ThreadRangeWorkerFunc) for every index of
** first..last, on one worker per processor. */
typedef KxResult (*ThreadSvcRunRangeFunc)(XObject self, void *data, int32_t first, int32_t last,
                                          XObject rangeWorker);
/* 11: attach the calling thread; 12: undo one attach (0). */
typedef KxResult (*ThreadSvcAttachFunc)(XObject self);
typedef int32_t (*ThreadSvcDetachFunc)(XObject self);
/* 13: MTProcessWaterfall(job, maximum). */
typedef KxResult (*ThreadSvcWaterfallFunc)(XObject self, XObject job, int32_t maximum);
/* 14, 15: MTIncrement, MTDecrement; 16, 17: MTIntegerAdd, MTIntegerSubtract. */
typedef int32_t (*ThreadSvcCounterFunc)(XObject self, volatile int32_t *counter);
typedef int32_t (*ThreadSvcAddFunc)(XObject self, volatile uint32_t *value, uint32_t amount);

#define THREADSVC_SLOT_CREATEMUTEX   3
#define THREADSVC_SLOT_CREATECS      4
#define THREADSVC_SLOT_CREATEGROUP   5
#define THREADSVC_SLOT_NUMPROCESSORS 6
#define THREADSVC_SLOT_ISMAINTHREAD  7
#define THREADSVC_SLOT_CREATESLOT    8
#define THREADSVC_SLOT_RUNJOB        9
#define THREADSVC_SLOT_RUNRANGE      10
#define THREADSVC_SLOT_ATTACH        11
#define THREADSVC_SLOT_DETACH        12
#define THREADSVC_SLOT_WATERFALL     13
#define THREADSVC_SLOT_INCREMENT     14
#define THREADSVC_SLOT_DECREMENT     15
#define THREADSVC_SLOT_INTEGERADD    16
#define THREADSVC_SLOT_INTEGERSUB    17

/* ---- "threadmutex" / "criticalsection" (threadmutex interface) -------------- */
/* 3 lock (enter), 4 unlock (leave); both 0. */
typedef KxResult (*ThreadMutexFunc)(XObject self);
#define THREADMUTEX_SLOT_LOCK   3
#define THREADMUTEX_SLOT_UNLOCK 4

/* ---- "threadgroup" (threadgroup interface) ------------------------------- */
/* 3: adds a thread that calls the runnable's slot 3 (ThreadRunnableFunc;
** the runnable must stay alive while the group may run it) and ends with
** exit code 1; 1, or 0 when the thread could not be made. */
typedef int32_t (*ThreadGroupAddFunc)(XObject self, XObject runnable);
/* 4 thread count, 6 MTGroupRun, 7 MTGroupWait (0), 8 1 when no thread runs. */
typedef int32_t (*ThreadGroupQueryFunc)(XObject self);
/* 5 MTGroupClear, 9 MTGroupStop. */
typedef void (*ThreadGroupActionFunc)(XObject self);
typedef KxResult (*ThreadRunnableFunc)(XObject runnable);
#define THREADGROUP_SLOT_ADD     3
#define THREADGROUP_SLOT_COUNT   4
#define THREADGROUP_SLOT_CLEAR   5
#define THREADGROUP_SLOT_RUN     6
#define THREADGROUP_SLOT_WAIT    7
#define THREADGROUP_SLOT_IDLE    8
#define THREADGROUP_SLOT_STOP    9

/* ---- "threadslot" --------------------------------------------------------- */
/* 3: MTSlotSet of value (null result); 4: the calling thread's value, made
** by the client's slot 3 when it is null and the object has a client;
** 5: MTSlotSet with null (0). */
typedef void *(*ThreadSlotSetFunc)(XObject self, void *value);
typedef KxResult (*ThreadSlotGetFunc)(XObject self, void **out);
typedef int32_t (*ThreadSlotClearFunc)(XObject self);
#define THREADSLOT_SLOT_SET   3
#define THREADSLOT_SLOT_GET   4
#define THREADSLOT_SLOT_CLEAR 5

/* Interfaces asked of clients. */
/* Slot client: 3 creates a value, 4 destroys one. */
typedef KxResult (*ThreadSlotClientCreateFunc)(XObject self, void **out);
typedef KxResult (*ThreadSlotClientDestroyFunc)(XObject self, void *value);
#define THREADSLOTCLIENT_SLOT_CREATE  3
#define THREADSLOTCLIENT_SLOT_DESTROY 4
/* Range worker: 3 processes one index. */
typedef KxResult (*ThreadRangeWorkerFunc)(XObject self, int32_t index, void *data);
#define THREADRANGEWORKER_SLOT_PROCESS 3

#endif
