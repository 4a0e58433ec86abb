/*
** Work queues (RWorker) and freelance jobs.
**
** One lock guards a queue's work list, its flags and its counters.  Idle
** workers wait on a condition variable of their own, so that new work wakes
** only as many of them as there are new items (one for RWorkerAddWork);
** every other wake-up (rendezvous, stop, quit) goes to all waiters of both.
** Every wait re-checks its own predicate under the lock, so a spurious
** wake-up of the platform's condition variable never lets a worker pass:
**   - an idle worker waits until the wake generation moves on (it records
**     the generation it saw while it found the list empty, under the lock,
**     so an addition made after that look is never missed);
**   - a worker held by a rendezvous waits until the rendezvous flag is clear;
**   - a rendezvous waits until no other worker holds an item.
** busy counts the workers that hold an item, from taking it until their
** tether holdings are released after it (the free-worker count of the
** design: a rendezvous waits until it is the only one).
**
** The workers of one start form a set (an MTGroup).  A set is torn down
** (joined, its records destroyed) only once none of its workers runs; a new
** start first tears down a former set whose workers have all ended, so no
** set is ever lost.
*/
#include "brevik/ckpt.h"
#include "brevik/db.h"
#include "brevik/elist.h"
#include "brevik/heap.h"
#include "brevik/sysinfo.h"
#include "brevik/tether.h"
#include "brevik/workq.h"
#include "mt/svcint.h"

struct RWorkerRec {
    Ord items;                  /* first: the built-in list's array */
    XObject workList;
    MTLock lock;
    MTConditionVar wake;        /* rendezvous waits */
    MTConditionVar idle;        /* workers waiting for work */
    RWorkerItemFunc itemFn;
    RWorkerFinishFunc finishFn;
    void *clientData;
    MTGroup workers;            /* the current set, null while none exists */
    uint32_t wakeGen;           /* moves on at every wake-up of the workers */
    int32_t stopWhenIdle;
    int32_t rendezvous;
    int32_t busy;
    int32_t quit;               /* the set is being abandoned: end at once */
    int32_t idleCount;          /* workers waiting on idle */
    uint32_t batchAdded;        /* items added since RWorkerBatchAddWorkBegin */
    int32_t builtIn;            /* the work list is the array list over items */
    int32_t workerCount;        /* workers of the current set */
};

#define WORKQ_CHECK_FAILED(code, a, b) DB_CHECK_FAILED("mt", (code), (a), (b))

/* wakeGen, rendezvous and quit are written under the lock and read by
** workers between the items of a batch without it. */
static inline void SetFlag(int32_t *flag, int32_t value)
{
    __atomic_store_n(flag, value, __ATOMIC_RELAXED);
}

static inline int32_t Flag(const int32_t *flag)
{
    return __atomic_load_n(flag, __ATOMIC_RELAXED);
}

/* ---- Work list calls (under the queue's lock) ------------------------------------- */

/* The built-in list is read straight from its array; any other through its methods. */
static int32_t ListHasItems(RWorker q)
{
    if (q->builtIn)
        return q->items.count ? 1 : 0;
    return XCOM_METHOD(q->workList, WORKLIST_SLOT_HASITEMS, WorkListHasItemsFunc)(q->workList);
}

static void *ListTake(RWorker q)
{
    if (q->builtIn)
        return OrdPop(&q->items);
    return XCOM_METHOD(q->workList, WORKLIST_SLOT_TAKE, WorkListTakeFunc)(q->workList);
}

/* The current list's array; raises 0x80000003 when it is no array list. */
static Ord *ListArray(RWorker q)
{
    Ord *a = WorkListGetArray(q->workList);
    if (!a)
        WORKQ_CHECK_FAILED(KXe_BADARG, "work added to a work list that is not an array", "");
    return a;
}

/* Moves the wake generation on and wakes every waiter; call under the lock. */
static void WakeLocked(RWorker q)
{
    __atomic_store_n(&q->wakeGen, q->wakeGen + 1, __ATOMIC_RELAXED);
    MTConditionVarSignalAll(q->wake);
    MTConditionVarSignalAll(q->idle);
}

/* Moves the wake generation on and wakes up to n idle workers (n < 0: all);
** call under the lock. */
static void WakeIdleLocked(RWorker q, int64_t n)
{
    __atomic_store_n(&q->wakeGen, q->wakeGen + 1, __ATOMIC_RELAXED);
    if (n < 0 || n >= q->idleCount) {
        MTConditionVarSignalAll(q->idle);
        return;
    }
    while (n-- > 0)
        MTConditionVarSignal(q->idle);
}

static void Wake(RWorker q)
{
    MTLockLock(q->lock);
    WakeLocked(q);
    MTLockUnlock(q->lock);
}

/* ---- The worker --------------------------------------------------------------------- */

/*
** Taking items.  A worker takes one item at a time, as the list hands them
** out, except from a long built-in list without a finish function: there it
** takes the next few items (the list's last ones, in the order the list
** would hand them out) in one visit under the lock, so that workers on short
** items do not queue for the lock once per item.  A batch is at most
** kBatchMax items and at most a quarter of a fair share of the list, so
** the other workers always find work beside it.  Before each further item
** of its batch the worker looks (without the lock) whether anything changed
** since it took the batch: work added, a rendezvous, a stop or any other
** wake-up.  Then it puts the items it has not started back where they were,
** under any items added since, and takes again as usual: so the list hands
** out the newest item first, and a rendezvous waits only for the item being
** processed, as when every item is taken alone.
*/
enum { kBatchMax = 16 };

/* Items to take in one visit: 1, or a batch of a long list. */
static uint32_t BatchSize(RWorker q)
{
    if (!q->builtIn || q->finishFn)
        return 1;
    uint32_t workers = q->workerCount > 0 ? (uint32_t)q->workerCount : 1;
    uint32_t n = q->items.count / (4 * workers);
    return n < 1 ? 1 : (n > (uint32_t)kBatchMax ? (uint32_t)kBatchMax : n);
}

/* Puts n untaken items of a batch back (batch[0] was taken first) at index
** at, or at the end of a list that became shorter; under the lock. */
static void GiveBack(RWorker q, void *const *batch, uint32_t n, uint32_t at)
{
    if (at > q->items.count)
        at = q->items.count;
    for (uint32_t i = 0; i < n; i++)
        OrdInsertX(&q->items, batch[i], (int)at);
}

static int32_t WorkerMain(MTThread self, void *argument)
{
    RWorker q = (RWorker)argument;
    intptr_t result = 0;
    int32_t exitCode = 0;
    void *batch[kBatchMax];
    MTLockLock(q->lock);
    for (;;) {
        if (q->quit)
            break;
        if (q->rendezvous) {
            MTConditionVarWaitAndUnlock(q->wake, q->lock);
            continue;
        }
        if (ListHasItems(q)) {
            uint32_t n = BatchSize(q), taken = 0;
            batch[taken++] = ListTake(q);
            while (taken < n)
                batch[taken++] = OrdPop(&q->items);
            uint32_t below = q->items.count; /* where the batch lay in the list */
            uint32_t seen = q->wakeGen;
            q->busy++;
            MTLockUnlock(q->lock);
            uint32_t done = 0;
            for (;;) {
                q->itemFn(q, batch[done++], &result, q->clientData);
                if (q->finishFn) {
                    MTLockLock(q->lock);
                    q->finishFn(q, result, q->clientData);
                    MTLockUnlock(q->lock);
                }
                TetherThreadReleaseAll();
                if (done == taken)
                    break;
                if (__atomic_load_n(&q->wakeGen, __ATOMIC_RELAXED) != seen ||
                    Flag(&q->rendezvous) || Flag(&q->quit))
                    break;
            }
            MTLockLock(q->lock);
            /* A list replaced meanwhile (RWorkerSetWorkList) cannot take the
            ** items back: they are processed here. */
            while (done < taken && !q->builtIn) {
                MTLockUnlock(q->lock);
                q->itemFn(q, batch[done++], &result, q->clientData);
                TetherThreadReleaseAll();
                MTLockLock(q->lock);
            }
            if (done < taken)
                GiveBack(q, batch + done, taken - done, below);
            q->busy--;
            if (q->rendezvous)
                MTConditionVarSignalAll(q->wake);
            continue;
        }
        if (q->stopWhenIdle) {
            exitCode = 1;
            break;
        }
        uint32_t seen = q->wakeGen;
        q->idleCount++;
        while (q->wakeGen == seen && !q->quit)
            MTConditionVarWaitAndUnlock(q->idle, q->lock);
        q->idleCount--;
    }
    MTLockUnlock(q->lock);
    return exitCode;
}

/* ---- Queues ----------------------------------------------------------------------- */

static void DestroyLockArm(void *lock)
{
    MTDestroyLock((MTLock)lock);
}

static void DestroyCondArm(void *cond)
{
    MTDestroyConditionVar((MTConditionVar)cond);
}

MTLock MtCreateLockArmed(void)
{
    MTLock lock = MTCreateLock();
    if (!lock)
        CkptRecover(KXe_OUTOFMEMORY);
    CkptArm1(0, DestroyLockArm, lock);
    return lock;
}

MTConditionVar MtCreateConditionArmed(void)
{
    MTConditionVar cond = MTCreateConditionVar();
    if (!cond)
        CkptRecover(KXe_OUTOFMEMORY);
    CkptArm1(0, DestroyCondArm, cond);
    return cond;
}

RWorker RWorkerCreate(void *clientData, RWorkerItemFunc item, RWorkerFinishFunc finish)
{
    if (CKPT_BEGIN()) {
        CkptPropagate();
        return nullptr;
    }
    RWorker q = (RWorker)StdAlloc(sizeof *q);
    CkptArm2PS(0, StdFreeArm, q, sizeof *q);
    q->itemFn = item;
    q->finishFn = finish;
    q->clientData = clientData;
    q->lock = MtCreateLockArmed();
    q->wake = MtCreateConditionArmed();
    q->idle = MtCreateConditionArmed();
    q->workList = XObjectAllocate(kMtWorkListArrayType, q, &kMtWorkListIID);
    if (!q->workList)
        CkptRecover(KXe_FAILED);
    q->builtIn = WorkListGetArray(q->workList) == &q->items;
    CkptEnd();
    return q;
}

/* Joins and destroys the current set (none of its workers may still be
** waiting for work). */
static void TearDownWorkers(RWorker q)
{
    MTGroup group = q->workers;
    if (!group)
        return;
    MTGroupWait(group);
    q->workers = nullptr;
    MTGroupDestroy(group);
}

int32_t RWorkerWaitCompletion(RWorker queue, int32_t wait)
{
    if (!queue || !queue->workers)
        return 0;
    if (MTGroupRunning(queue->workers)) {
        MTLockLock(queue->lock);
        queue->stopWhenIdle = 1;
        WakeLocked(queue);
        MTLockUnlock(queue->lock);
        if (wait == 0)
            return 1;
        if (wait < 0) {
            MTGroupWait(queue->workers);
        } else {
            MSSleep(wait);
            if (MTGroupRunning(queue->workers))
                return 1;
        }
    }
    TearDownWorkers(queue);
    return 0;
}

void RWorkerDestroy(RWorker queue)
{
    if (!queue)
        return;
    RWorkerWaitCompletion(queue, -1);
    XObjectRelease(queue->workList);
    OrdFree(&queue->items);
    MTDestroyConditionVar(queue->wake);
    MTDestroyConditionVar(queue->idle);
    MTDestroyLock(queue->lock);
    FreeHeap(queue, sizeof *queue);
}

static void UnlockArm(void *queue)
{
    MTLockUnlock(((RWorker)queue)->lock);
}

void RWorkerAddWork(RWorker queue, void *item)
{
    if (!queue)
        return;
    if (CKPT_BEGIN()) {
        CkptPropagate();
        return;
    }
    CkptArm1(1, UnlockArm, queue);
    MTLockLock(queue->lock);
    OrdAppend(ListArray(queue), item);
    WakeIdleLocked(queue, 1);
    CkptEnd();
}

void RWorkerBatchAddWorkBegin(RWorker queue)
{
    if (!queue)
        return;
    MTLockLock(queue->lock);
    queue->batchAdded = 0;
}

void RWorkerBatchAddWork(RWorker queue, void *item)
{
    if (!queue)
        return;
    OrdAppend(ListArray(queue), item);
    queue->batchAdded++;
}

/* Wakes one idle worker per item added; all of them when the items went into
** the list some other way (RWorkerBatchGetWorkList). */
void RWorkerBatchAddWorkEnd(RWorker queue)
{
    if (!queue)
        return;
    WakeIdleLocked(queue, queue->batchAdded ? (int64_t)queue->batchAdded : -1);
    queue->batchAdded = 0;
    MTLockUnlock(queue->lock);
}

WorkList RWorkerBatchGetWorkList(RWorker queue)
{
    return queue ? queue->workList : nullptr;
}

void RWorkerSetWorkList(RWorker queue, WorkList workList)
{
    if (!queue)
        return;
    if (!workList) {
        WORKQ_CHECK_FAILED(KXe_BADARG, "null work list", "");
        return;
    }
    MTLockLock(queue->lock);
    XObject former = queue->workList;
    queue->workList = workList;
    queue->builtIn = WorkListGetArray(workList) == &queue->items;
    MTLockUnlock(queue->lock);
    XObjectRelease(former);
}

/* Abandons a set that failed to start: the workers that run end at once. */
static void AbandonStartArm(void *queue)
{
    RWorker q = (RWorker)queue;
    MTLockLock(q->lock);
    SetFlag(&q->quit, 1);
    WakeLocked(q);
    MTLockUnlock(q->lock);
    TearDownWorkers(q);
    SetFlag(&q->quit, 0);
}

/* Starts a new set of n workers; 1, or 0 when a failure was not passed on. */
static int32_t StartWorkers(RWorker queue, int32_t n, int32_t keepWaiting, int32_t priority)
{
    if (CKPT_BEGIN()) {
        CkptPropagate();
        return 0;
    }
    MTLockLock(queue->lock);
    queue->stopWhenIdle = keepWaiting ? 0 : 1;
    SetFlag(&queue->rendezvous, 0);
    queue->busy = 0;
    SetFlag(&queue->quit, 0);
    queue->workerCount = n;
    MTLockUnlock(queue->lock);
    MTGroup group = MTGroupCreate(priority);
    if (!group)
        CkptRecover(KXe_OUTOFMEMORY);
    queue->workers = group;
    CkptArm1(0, AbandonStartArm, queue);
    MTGroupAddThreads(group, WorkerMain, queue, n);
    MTGroupRun(group);
    CkptEnd();
    return 1;
}

int32_t RWorkerProcessWorkAsync(RWorker queue, int32_t threadCount, int32_t keepWaiting,
                                int32_t priority)
{
    if (!queue)
        return 0;
    if (queue->workers) {
        if (MTGroupRunning(queue->workers)) {
            Wake(queue);
            return 0;
        }
        TearDownWorkers(queue);
    }
    MTLockLock(queue->lock);
    int32_t has = ListHasItems(queue);
    MTLockUnlock(queue->lock);
    if (!keepWaiting && !has)
        return 0;
    int32_t n = threadCount > 0 ? threadCount : threadCount + MTSysNumProcessors();
    return StartWorkers(queue, n < 1 ? 1 : n, keepWaiting, priority);
}

int32_t RWorkerProcessWork(RWorker queue, int32_t threadCount)
{
    if (!RWorkerProcessWorkAsync(queue, threadCount, 0, MT_PRIORITY_NORMAL))
        return 0;
    RWorkerWaitCompletion(queue, -1);
    return 1;
}

int32_t RWorkerWaitForWork(void)
{
    return -1;
}

int32_t RWorkerWorkerIndex(RWorker queue)
{
    return queue && queue->workers ? MTGroupGetThreadIndex(queue->workers) : -1;
}

int32_t RWorkerWorkerActive(RWorker queue)
{
    return queue && queue->workers && MTGroupRunning(queue->workers) ? 1 : 0;
}

void RWorkerRendezvous(RWorker queue, RWorkerRendezvousFunc fn, void *data)
{
    if (!queue)
        return;
    if (RWorkerWorkerIndex(queue) < 0) {
        WORKQ_CHECK_FAILED(KXe_BADARG, "rendezvous called outside the queue's workers", "");
        return;
    }
    MTLockLock(queue->lock);
    while (queue->rendezvous) {
        /* Another worker's rendezvous first: step out of item processing
        ** for its length, then run this one after it. */
        queue->busy--;
        MTConditionVarSignalAll(queue->wake);
        while (queue->rendezvous)
            MTConditionVarWaitAndUnlock(queue->wake, queue->lock);
        queue->busy++;
    }
    SetFlag(&queue->rendezvous, 1);
    while (queue->busy > 1)
        MTConditionVarWaitAndUnlock(queue->wake, queue->lock);
    MTLockUnlock(queue->lock);
    if (fn)
        fn(data);
    MTLockLock(queue->lock);
    SetFlag(&queue->rendezvous, 0);
    WakeLocked(queue);
    MTLockUnlock(queue->lock);
}

/* ---- Freelance jobs ------------------------------------------------------------------- */

/*
** A group holds one reference for its creator and one for every job queued
** with it.  Its lock (a semaphore of maximum 1) is held while a job of the
** group completes and while the group is destroyed; the record and the lock
** are freed with the last reference, so a job that was detached by
** FreelanceDestroy still takes a valid lock.
*/
struct FreelanceGroupRec {
    EList jobs;                 /* pending jobs */
    MTSemaphore lock;
    int32_t refs;
};

struct FreelanceJob {
    ENode link;                 /* in the group's list while pending */
    FreelanceGroupRec *group;   /* null: no group */
    void *argument;
    FreelanceJobFunc job;
    FreelanceJobFunc completion;
    int32_t skipCompletion;
    int32_t listed;             /* in the group's list (under its lock) */
};

static RWorker g_freelance;

static void GroupRelease(FreelanceGroupRec *g)
{
    if (MTDecrement(&g->refs) != 0)
        return;
    MTDestroySemaphore(g->lock);
    FreeHeap(g, sizeof *g);
}

static void RunJob(RWorker queue, void *item, intptr_t *result, void *clientData)
{
    FreelanceJob *job = (FreelanceJob *)item;
    FreelanceGroupRec *g = job->group;
    if (job->job)
        job->job(job->argument);
    if (g)
        MTSemaphoreWait(g->lock);
    if (job->completion && !job->skipCompletion)
        job->completion(job->argument);
    if (g) {
        if (job->listed) {
            Remove(&job->link);
            job->listed = 0;
        }
        MTSemaphoreSignal(g->lock);
        GroupRelease(g);
    }
    FreeHeap(job, sizeof *job);
}

static void DestroyQueueArm(void *queue)
{
    RWorkerDestroy((RWorker)queue);
}

/* The freelance queue, made and started on first use. */
static RWorker FreelanceQueue(void)
{
    RWorker q = __atomic_load_n(&g_freelance, __ATOMIC_ACQUIRE);
    if (q)
        return q;
    if (CKPT_BEGIN()) {
        CkptPropagate();
        return nullptr;
    }
    CkptArm0(1, MTLeaveGlobalCS);
    MTEnterGlobalCS();
    q = g_freelance;
    if (!q) {
        q = RWorkerCreate(nullptr, RunJob, nullptr);
        CkptArm1(0, DestroyQueueArm, q);
        RWorkerProcessWorkAsync(q, -1, 1, MT_PRIORITY_LOW);
        __atomic_store_n(&g_freelance, q, __ATOMIC_RELEASE);
    }
    CkptEnd();
    return q;
}

static void DestroySemaphoreArm(void *s)
{
    MTDestroySemaphore((MTSemaphore)s);
}

FreelanceGroup FreelanceCreate(void)
{
    if (CKPT_BEGIN()) {
        CkptPropagate();
        return nullptr;
    }
    FreelanceGroupRec *g = (FreelanceGroupRec *)StdAlloc(sizeof *g);
    CkptArm2PS(0, StdFreeArm, g, sizeof *g);
    NewList(&g->jobs);
    g->lock = MTCreateSemaphore(1, 1);
    if (!g->lock)
        CkptRecover(KXe_OUTOFMEMORY);
    CkptArm1(0, DestroySemaphoreArm, g->lock);
    g->refs = 1;
    CkptEnd();
    return g;
}

static void SignalGroupArm(void *group)
{
    MTSemaphoreSignal(((FreelanceGroupRec *)group)->lock);
}

int32_t FreelanceAddJob(FreelanceGroup group, void *argument, FreelanceJobFunc job,
                        FreelanceJobFunc completion, int32_t skipCompletion)
{
    if (CKPT_BEGIN()) {
        KxResult code;
        CkptSuckCode(&code);
        return 0;
    }
    RWorker q = FreelanceQueue();
    FreelanceJob *j = (FreelanceJob *)StdAlloc(sizeof *j);
    CkptArm2PS(0, StdFreeArm, j, sizeof *j);
    j->argument = argument;
    j->job = job;
    j->completion = completion;
    j->skipCompletion = skipCompletion;
    if (!group) {
        RWorkerAddWork(q, j);
    } else {
        j->group = group;
        CkptArm1(1, SignalGroupArm, group);
        MTSemaphoreWait(group->lock);
        RWorkerAddWork(q, j);
        /* Queued: the job now holds its reference on the group. */
        MTIncrement(&group->refs);
        AddTail(&group->jobs, &j->link);
        j->listed = 1;
    }
    CkptEnd();
    return 1;
}

void FreelanceDestroy(FreelanceGroup group)
{
    if (!group)
        return;
    MTSemaphoreWait(group->lock);
    ENode *n;
    while ((n = RemHead(&group->jobs)) != nullptr)
        ((FreelanceJob *)n)->listed = 0;
    MTSemaphoreSignal(group->lock);
    GroupRelease(group);
}

void FreelanceForget(void)
{
    __atomic_store_n(&g_freelance, (RWorker) nullptr, __ATOMIC_RELAXED);
}

void FreelanceShutdown(void)
{
    RWorker q = __atomic_exchange_n(&g_freelance, (RWorker) nullptr, __ATOMIC_ACQ_REL);
    RWorkerDestroy(q);
}
