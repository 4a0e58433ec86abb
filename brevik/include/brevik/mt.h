/*
** Threads, locks, thread slots, thread groups and atomic counters of
** brevik1804 (unit mt).
**
** Two layers share this header.  The OPALmt_ functions are the platform
** layer: one entry point per kind of object, taking the object's handle by
** address and an operation number.  The MT functions are the thread API
** built on it; every other library uses those.
**
** Threads.  An MTThread record runs a function with an argument on an OS
** thread of its own and keeps its exit code; the record outlives the run and
** can be started again.  Every thread started here owns a checkpoint block
** for as long as its function runs, with the record stored in it, so
** MTSysGetThreadID() is the record.  A stop (MTThreadStop, MTThreadDestroy,
** MTGroupStop, ...) is cooperative: it asks the thread to end and the thread
** ends at its next wait inside this layer (semaphore, signal, condition and
** join waits; not inside MTKillProtect/MTKillUnprotect).  The stopped wait
** unwinds all the thread's checkpoint frames, running their armed actions;
** no code after the wait runs, and a condition wait lets its lock go.  A
** thread that has not ended within MT_STOP_GRACE_MS is reported at level 1
** and left running; its record stays alive until it ends (a destroyed record
** is then freed by the thread itself).  A stopped run's exit code is 0.
**
** Locks.  Critical sections and MTLock are re-entrant for the thread that
** holds them.  A condition wait needs its MTLock held exactly once by the
** caller (debug builds check this).  Reader-writer locks are not re-entrant
** for writers.  Handles are not reference-counted: destroying one while
** another thread uses it is the caller's error.
**
** Slots.  An MTSlot is a thread-local value with a clean-up function that
** runs when a thread's value is discarded (at the thread's end, at a stop, at
** MTSlotClear and MTSlotDestroy, and by MTSlotSet with null).  A slot with a
** value size hands each thread a zero-filled block of that size on its first
** MTSlotGet.  Reading and setting take no lock.  A thread without a thread
** record (one the layer did not start and that did not attach) has no slot
** values: MTSlotGet returns null there and MTSlotSet does nothing.
**
** Failures travel by checkpoints: creations raise 0x80000002 into the
** caller's frame when memory runs out, and a thread the OS refuses to create
** raises 0x84300001.
*/
#ifndef BREVIK_MT_H
#define BREVIK_MT_H

#include <stddef.h>
#include <stdint.h>

#include "brevik/export.h"

/* Opaque handles. */
typedef struct MTThreadRec *MTThread;
typedef struct MTGroupRec *MTGroup;
typedef struct MTSlotRec *MTSlot;
typedef struct MTLockRec *MTLock;
typedef struct MTCriticalSectionRec *MTCriticalSection;
typedef struct MTRWLockRec *MTRWLock;
typedef struct MTConditionVarRec *MTConditionVar;
typedef struct MTSemaphoreRec *MTSemaphore;
typedef struct MTSignalRec *MTSignal;
typedef struct OPALmtThreadRec *OPALmtThread;

/* Thread function: its result becomes the thread's exit code. */
typedef int32_t (*MTThreadFunc)(MTThread thread, void *argument);

/* Slot clean-up: called with a thread's value when it is discarded. */
typedef void (*MTSlotCleanupFunc)(void *value, void *data);

/* Priority classes. */
#define MT_PRIORITY_LOW    0
#define MT_PRIORITY_NORMAL 1
#define MT_PRIORITY_HIGH   2

/* How long a stop waits for the thread to end before leaving it running. */
#define MT_STOP_GRACE_MS 1000

/* Raised when the OS refuses to create a thread. */
#define KXe_THREADCREATE ((int32_t)0x84300001u)

/* Operations of OPALmt_ThreadOp. */
#define OPALMT_KILL          0
#define OPALMT_START         1
#define OPALMT_RUNNING       2
#define OPALMT_JOIN          3
#define OPALMT_NUMPROCESSORS 4
#define OPALMT_ISCALLER      5
#define OPALMT_ISMAIN        6
#define OPALMT_CALLERID      7
#define OPALMT_NUMANODES     8
/* Node queries: OPALMT_NODEQUERY + one of the three + node index (0..255). */
#define OPALMT_NODEQUERY     0x1000
#define OPALMT_NODEPROCS     0x100
#define OPALMT_NODEMASKHIGH  0x200
#define OPALMT_NODEMASKLOW   0x400

BREVIK_BEGIN_DECLS

/* ---- Platform layer ------------------------------------------------------ */

/*
** OPALmt_AllocThread: a platform thread record for owner (handed to the
** thread body), with no OS thread yet.  priority is a class (0 low, 2 high,
** anything else normal).  node and mask place the thread: when node is below
** the NUMA node count and mask is not 0, the thread may only run on those
** processors of the node's processor group (those that exist; none left
** means no placement).  Raises 0x80000002.
*/
BREVIK_API OPALmtThread OPALmt_AllocThread(MTThread owner, int32_t priority, int32_t node,
                                           uint64_t mask);

/*
** OPALmt_FreeThread: operation 0 (kill), then the record is freed.  When the
** thread did not end within the grace period the record is left to the
** thread, which frees it and its owner's record when it ends.  Null does
** nothing.
*/
BREVIK_API void OPALmt_FreeThread(OPALmtThread record);

/*
** OPALmt_ThreadOp: one operation on a platform thread record (the OPALMT_*
** numbers above); the record may be null for operations 4, 6, 7, 8 and the
** node queries.
**   0 kill: asks a running thread to stop, waits up to MT_STOP_GRACE_MS for
**     it to end and joins it; a thread that ended without being joined is
**     joined.  A thread that does not end is reported and left running.  0.
**   1 start: joins a thread of an earlier run still held, then starts the OS
**     thread (running 1).  Raises 0x84300001 when the OS refuses (running 0).
**   2 running: 1 while the thread runs.   3 join: waits for the end.  0.
**   4 processors online.   5 1 when the caller is the record's thread.
**   6 1 on the main thread.   7 the caller's OS thread id.   8 node count.
**   0x1000 + 0x100/0x200/0x400 + node: the node's processor count, the high
**     and the low 32 bits of its processor mask; 0 for a node at or above
**     the node count.
** Any other operation returns 0.
*/
BREVIK_API int32_t OPALmt_ThreadOp(OPALmtThread record, int32_t operation);

/*
** OPALmt_CriticalSection: 0 create (stores the handle; null when the
** creation failed and the failure could not be passed on), 1 destroy,
** 2 enter, 3 leave, 4/5 enter/leave the global critical section, 6/7
** enter/leave the kill critical section (4 to 7 ignore the handle).
*/
BREVIK_API void OPALmt_CriticalSection(MTCriticalSection *handle, int32_t operation);

/* OPALmt_Lock: 0 create, 1 destroy, 2 lock, 3 unlock, 4 try-lock (1 when
** taken, also when the caller already holds it); other operations give 0. */
BREVIK_API int32_t OPALmt_Lock(MTLock *handle, int32_t operation);

/* OPALmt_CondVar: 0 create, 1 destroy, 2 wait (the caller holds *lock once;
** released while waiting, held again on return), 3 wake one, 4 wake all. */
BREVIK_API void OPALmt_CondVar(MTConditionVar *handle, MTLock *lock, int32_t operation);

/* OPALmt_RWLock: 0 create, 1 destroy, 2/3 begin/end reading, 4/5
** begin/end writing. */
BREVIK_API void OPALmt_RWLock(MTRWLock *handle, int32_t operation);

/*
** OPALmt_Semaphore: 0 create with that maximum and initial count (a maximum
** below 1 or an initial count outside 0..maximum raises 0x80000000),
** 1 destroy, 2 release one count (refused at the maximum), 3 wait for one
** count.  maximum and initial are read by operation 0 only.
*/
BREVIK_API void OPALmt_Semaphore(MTSemaphore *handle, int32_t operation, int32_t maximum,
                                 int32_t initial);

/* OPALmt_Signal (auto-reset event): 0 create (not set), 1 destroy, 2 set,
** 3 wait until set (and reset it). */
BREVIK_API void OPALmt_Signal(MTSignal *handle, int32_t operation);

/* ---- Atomic operations ----------------------------------------------------
** Each is one locked read-modify-write and a full barrier.  MTIncrement and
** MTDecrement report a counter whose address is not a multiple of 4 with the
** failed-check line (unit opalv) and still perform the operation. */

BREVIK_API int32_t MTIncrement(volatile int32_t *counter);  /* the new value */
BREVIK_API int32_t MTDecrement(volatile int32_t *counter);  /* the new value */
BREVIK_API uint32_t MTIntegerAdd(volatile uint32_t *value, uint32_t amount);
BREVIK_API uint32_t MTIntegerSubtract(volatile uint32_t *value, uint32_t amount);
/* 1 when *value equalled expected and was replaced by replacement, else 0. */
BREVIK_API int32_t MTIntegerCompareAndSwap(volatile int32_t *value, int32_t expected,
                                           int32_t replacement);
/* Compares bit patterns: +0.0 does not match -0.0; a NaN matches its bits. */
BREVIK_API int32_t MTFloatCompareAndSwap(volatile float *value, float expected,
                                         float replacement);
BREVIK_API int32_t MTPointerCompareAndSwap(void *volatile *value, void *expected,
                                           void *replacement);

/* ---- Waits on a word ------------------------------------------------------
** A thread waits for a 32-bit word to move on from a value it saw, and the
** thread that moves it on wakes the sleepers.  No lock: a waiter spins first
** (most waits are short), then sleeps on the word; the sleep returns when
** the word no longer holds the value, at a wake, or spuriously, so a waiter
** reads the word again and decides for itself.  A waker changes the word
** before it wakes.  None of these is a stop point (MTThreadStop). */

/* MTWordSpin: spins (pause) up to ns nanoseconds while *word equals seen;
** 1 once it differs (acquire), 0 when the time ran out. */
BREVIK_API int32_t MTWordSpin(const uint32_t *word, uint32_t seen, int64_t ns);
/* MTWordSleep: sleeps while *word equals seen, until a wake (may return
** early); returns at once when it differs. */
BREVIK_API void MTWordSleep(uint32_t *word, uint32_t seen);
/* MTWordWake: wakes up to n of the threads asleep on word (INT32_MAX: all). */
BREVIK_API void MTWordWake(uint32_t *word, int32_t n);

/* ---- Locks and the like (thin calls of the platform layer) --------------- */

BREVIK_API MTLock MTCreateLock(void);           /* raises 0x80000002 */
BREVIK_API void MTDestroyLock(MTLock lock);
BREVIK_API void MTLockLock(MTLock lock);
BREVIK_API void MTLockUnlock(MTLock lock);
BREVIK_API int32_t MTLockTryLock(MTLock lock);  /* 1 when taken */

/* Create a critical section in a frame of their own: null when the creation
** failed and the failure could not be passed to a caller's frame. */
BREVIK_API MTCriticalSection MTCreateCriticalSection(void);
BREVIK_API MTCriticalSection MTCreateCriticalSectionForSure(void);
BREVIK_API void MTDestroyCriticalSection(MTCriticalSection cs);
BREVIK_API void MTEnterCS(MTCriticalSection cs);
BREVIK_API void MTLeaveCS(MTCriticalSection cs);

/* The process-wide critical section (thread list, slot table). */
BREVIK_API void MTEnterGlobalCS(void);
BREVIK_API void MTLeaveGlobalCS(void);

BREVIK_API MTRWLock MTCreateRWLock(void);       /* raises 0x80000002 */
BREVIK_API void MTDestroyRWLock(MTRWLock lock);
BREVIK_API void MTRWLockReadBegin(MTRWLock lock);
BREVIK_API void MTRWLockReadEnd(MTRWLock lock);
BREVIK_API void MTRWLockWriteBegin(MTRWLock lock);
BREVIK_API void MTRWLockWriteEnd(MTRWLock lock);

/* Counting semaphore; creation raises 0x80000000 for a maximum below 1 or
** an initial count outside 0..maximum.  A signal at the maximum is refused. */
BREVIK_API MTSemaphore MTCreateSemaphore(int32_t maximum, int32_t initial);
BREVIK_API void MTDestroySemaphore(MTSemaphore semaphore);
BREVIK_API void MTSemaphoreSignal(MTSemaphore semaphore);
BREVIK_API void MTSemaphoreWait(MTSemaphore semaphore);

/* Auto-reset signal: a wait returns once the signal is set and resets it. */
BREVIK_API MTSignal MTCreateSignal(void);       /* raises 0x80000002 */
BREVIK_API void MTDestroySignal(MTSignal signal);
BREVIK_API void MTSignalSignal(MTSignal signal);
BREVIK_API void MTSignalWait(MTSignal signal);

BREVIK_API MTConditionVar MTCreateConditionVar(void); /* raises 0x80000002 */
BREVIK_API void MTDestroyConditionVar(MTConditionVar condition);
/* Releases lock (held once by the caller) while waiting; returns with the
** lock held again. */
BREVIK_API void MTConditionVarWaitAndUnlock(MTConditionVar condition, MTLock lock);
BREVIK_API void MTConditionVarSignal(MTConditionVar condition);
BREVIK_API void MTConditionVarSignalAll(MTConditionVar condition);

/* Kill protection: a stop aimed at a thread between these two waits until
** it leaves, and the thread's waits there do not end it. */
BREVIK_API void MTKillProtect(void);
BREVIK_API void MTKillUnprotect(void);

/* ---- System queries ------------------------------------------------------ */

/* The calling thread's record (its identity), null when it has none. */
BREVIK_API MTThread MTSysGetThreadID(void);
/* Processors online (asked once, then cached). */
BREVIK_API int32_t MTSysNumProcessors(void);
/* 1 on the main thread (the one that made the first CkptInitialize). */
BREVIK_API int32_t MTSysMainThread(void);
/* NUMA facts: 0 nodes on a machine with one node; a node at or above the
** count gives 0. */
BREVIK_API int32_t MTSysNumaNodeCount(void);
BREVIK_API int32_t MTSysNumaNodeProcessorCount(int32_t node);
BREVIK_API uint64_t MTSysNumaNodeProcessorMask(int32_t node);

/* ---- Threads ------------------------------------------------------------- */

/*
** MTThreadCreate: a record that will run function(record, argument), not
** started, with an empty argument list and no NUMA node; listed in the
** process-wide thread list.  MTThreadCreateNuma: the same placed on node
** with mask.  Raise 0x80000002 (nothing is left allocated).
*/
BREVIK_API MTThread MTThreadCreate(MTThreadFunc function, void *argument, int32_t priority);
BREVIK_API MTThread MTThreadCreateNuma(MTThreadFunc function, void *argument, int32_t priority,
                                       int32_t node, uint64_t mask);

/* Replaces the argument list by the count pointers that follow.  Raises
** 0x80000002. */
BREVIK_API void MTThreadSetArgs(MTThread thread, int32_t count, ...);
BREVIK_API int32_t MTThreadArgCount(MTThread thread);
/* An index outside 0..count-1 raises 0x80000017 (null when not passed on). */
BREVIK_API void *MTThreadGetArg(MTThread thread, int32_t index);

/* Running: returns the running flag (non-zero) and does nothing.  Otherwise
** sets the exit code to 0, starts the thread and returns 0; raises
** 0x84300001 when the OS refuses. */
BREVIK_API int32_t MTThreadRun(MTThread thread);
BREVIK_API int32_t MTThreadRunning(MTThread thread);
/* Waits for the end of the thread (no time-out) and returns its exit code. */
BREVIK_API int32_t MTThreadWait(MTThread thread);
/* The result of the last run; a run ended by a failure that no frame of the
** thread function took gives that failure code. */
BREVIK_API int32_t MTThreadExitCode(MTThread thread);
/* Stops the thread (see the top of this header) and discards its slot
** values; the record stays and can be started again. */
BREVIK_API void MTThreadStop(MTThread thread);
/* Stops the thread, discards its slot values, unlists and frees the record.
** A thread that does not stop frees its record itself when it ends. */
BREVIK_API void MTThreadDestroy(MTThread thread);
/* The body every thread started here runs: stores the record as the
** thread's, runs the function, discards the thread's slot values. */
BREVIK_API void ExecuteThread(MTThread thread);

/*
** Thread kits.  A thread started here runs on a kit when one is free: its
** stack (the system's default size, a guard page below it), the crash
** filter's alternate stack and its checkpoint block, one slot of a mapping
** made for several threads at once.  MTGroupRun makes sure there are as many free kits as threads it
** starts; a thread holds its kit until it is joined, then the kit is free
** for the next start; a thread left running keeps it.  Kit mappings are
** never unmapped.
**
** Test hook: made, the kits mapped so far; free, those no thread holds;
** mappings, the kit mappings made; low and high, the ends of the calling
** thread's kit (both 0 for a thread without one).
*/
typedef struct MTKitStats {
    int32_t made;
    int32_t free;
    int32_t mappings;
    uintptr_t low;
    uintptr_t high;
} MTKitStats;
BREVIK_API void MTKitGetStatsForTest(MTKitStats *out);

/*
** MTCreateThreads: count new records (not started) into threads[0..count-1].
** affinity 0: no placement; 1..254: every thread on node affinity-1 (the last
** node when there are fewer); 255: the processors of node 0 first, then node
** 1 and so on, and threads beyond the last node's processors unplaced.  With
** no NUMA nodes nothing is placed.  Returns count.  A failure destroys the
** records made so far and raises.
*/
BREVIK_API int32_t MTCreateThreads(MTThread *threads, int32_t count, MTThreadFunc function,
                                   void *argument, int32_t priority, int32_t affinity);

/* ---- Thread groups ------------------------------------------------------- */

/* An empty group; the NUMA node count is read now.  Raises 0x80000002. */
BREVIK_API MTGroup MTGroupCreate(int32_t priority);
/*
** Appends count new threads (not started) running function(thread,
** argument), each with an argument list of one pointer, the group's data.
** With NUMA nodes they fill the processors of node 0, then node 1, ...,
** wrapping to node 0.  Returns 1; on a failure the whole group is cleared
** and the failure passed on (0 when it cannot be).
*/
BREVIK_API int32_t MTGroupAddThreads(MTGroup group, MTThreadFunc function, void *argument,
                                     int32_t count);
BREVIK_API void MTGroupSetData(MTGroup group, void *data);
BREVIK_API int32_t MTGroupNumThreads(MTGroup group);
/* An index outside 0..count-1 raises 0x80000017 (null when not passed on). */
BREVIK_API MTThread MTGroupGetThread(MTGroup group, int32_t index);
/* The caller's index in the group, -1 when it is not a running thread of it. */
BREVIK_API int32_t MTGroupGetThreadIndex(MTGroup group);
/* Starts, in order, every thread that is not running; the last call's
** result (0 for an empty group). */
BREVIK_API int32_t MTGroupRun(MTGroup group);
/* Joins the threads in order, also those appended while it waits. */
BREVIK_API void MTGroupWait(MTGroup group);
BREVIK_API int32_t MTGroupRunning(MTGroup group);
BREVIK_API void MTGroupStop(MTGroup group);   /* stop all; the records stay */
BREVIK_API void MTGroupClear(MTGroup group);  /* destroy all threads */
BREVIK_API void MTGroupDestroy(MTGroup group);

/* ---- Slots --------------------------------------------------------------- */

/*
** MTSlotCreate: a slot; valueSize 0 makes a plain pointer slot, otherwise
** each thread's value is a zero-filled block of that size.  cleanup (may be
** null) is called as cleanup(value, data) for every value discarded.  The
** lowest free descriptor is reused.  Raises 0x80000002 (null when it cannot
** be passed on).
*/
BREVIK_API MTSlot MTSlotCreate(size_t valueSize, MTSlotCleanupFunc cleanup, void *data);
/* The calling thread's value; a sized slot's first read allocates it (raises
** 0x80000002). */
BREVIK_API void *MTSlotGet(MTSlot slot);
/* Plain slot: stores value (an old value is not cleaned up).  Sized slot:
** null discards the thread's value; any other value is refused with the
** message "can't set allocated slots directly". */
BREVIK_API void MTSlotSet(MTSlot slot, void *value);
/* Discards every thread's value of the slot; no other thread may be using
** the slot meanwhile. */
BREVIK_API void MTSlotClear(MTSlot slot);
/* As MTSlotClear, then the descriptor is free for reuse. */
BREVIK_API void MTSlotDestroy(MTSlot slot);

/* ---- Thread-layer start-up ----------------------------------------------- */

/*
** MTStartup: counted; only the first call works: it lists the main thread's
** record and stores it in the calling thread's checkpoint block (which must
** exist), then starts the thread services, the tethers and the component
** object model.  Returns 1; 0 when that failed and the failure could not be
** passed to a caller's frame (nothing is left started then).
** MTShutdown: the call that brings the count to 0 stops those services,
** discards the main thread's slot values and frees the slot table.
*/
BREVIK_API int32_t MTStartup(void);
BREVIK_API void MTShutdown(void);

BREVIK_END_DECLS

#endif
