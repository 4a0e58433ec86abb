/*
** The array work list ("worklist.array"), the strided loop
** MTProcessWorklist and the parked pool of MTPoolRun.
**
** A "worklist.array" object's data is a record whose first member is an
** ordered pointer array (for a work queue, the queue itself).  The list
** hands out the array's last element first; at the object's last reference
** the array's storage is freed.
*/
#include <string.h>

#include "brevik/ckpt.h"
#include "brevik/mt.h"
#include "brevik/tether.h"
#include "brevik/workq.h"
#include "mt/svcint.h"

const GUID kMtWorkListIID = {0x74568CA9, 0x92C9, 0x4C73, {0x98, 0x51, 0xE9, 0x16, 0x99, 0x34, 0x62, 0x9A}};
const char kMtWorkListArrayType[] = "worklist.array";

/* ---- "worklist.array" ------------------------------------------------------------ */

static Ord *ArrayOf(XObject self)
{
    return (Ord *)XObjectCastTrans(self);
}

static int32_t ListHasItems(XObject self)
{
    Ord *a = ArrayOf(self);
    return a && a->count ? 1 : 0;
}

static void *ListTake(XObject self)
{
    Ord *a = ArrayOf(self);
    return a ? OrdPop(a) : nullptr;
}

static KxResult ListSlot5(XObject self)
{
    return KXe_NOTIMPL;
}

static void ListClear(XObject self)
{
    Ord *a = ArrayOf(self);
    if (a)
        a->count = 0;
}

static XCOMMethod g_listMethods[] = {
    nullptr, nullptr, nullptr,
    (XCOMMethod)ListHasItems, (XCOMMethod)ListTake, (XCOMMethod)ListSlot5, (XCOMMethod)ListClear,
};

static void ListRef(void *data, int32_t first)
{
    if (!first && data)
        OrdFree((Ord *)data);
}

void WorkListDefineType(void)
{
    XCOMDefineObject(kMtWorkListArrayType, ListRef);
    XCOMAddInterface(kMtWorkListArrayType, &kMtWorkListIID, g_listMethods);
}

Ord *WorkListGetArray(WorkList workList)
{
    const char *type = XObjectType(workList);
    if (!type || strcmp(type, kMtWorkListArrayType) != 0)
        return nullptr;
    return ArrayOf(workList);
}

/* ---- MTProcessWorklist -------------------------------------------------------------- */

/* Kept between calls; one call at a time in the process. */
static struct {
    MTWorklistFunc fn;
    Ord *array;
    void *data;
    MTGroup group;
    int32_t threadCount;
} g_loop;

static int32_t LoopWorker(MTThread self, void *argument)
{
    int32_t n = g_loop.threadCount;
    int32_t i = MTGroupGetThreadIndex(g_loop.group);
    Ord *array = g_loop.array;
    if (i < 0 || n <= 0 || !array)
        return 0;
    for (uint32_t k = (uint32_t)i; k < array->count; k += (uint32_t)n)
        g_loop.fn(array->elements[k], g_loop.data, array->elements);
    return 0;
}

static void DestroyLoopGroup(void)
{
    MTGroup group = g_loop.group;
    g_loop.group = nullptr;
    g_loop.threadCount = 0;
    MTGroupDestroy(group);
}

/* Runs the loop on threadCount threads (above 0). */
static void RunLoop(MTWorklistFunc fn, Ord *array, int32_t threadCount, void *data)
{
    if (CKPT_BEGIN()) {
        /* The threads that did start finish their share before the group goes. */
        MTGroupWait(g_loop.group);
        DestroyLoopGroup();
        CkptPropagate();
        return;
    }
    g_loop.fn = fn;
    g_loop.array = array;
    g_loop.data = data;
    if (g_loop.group && g_loop.threadCount != threadCount)
        DestroyLoopGroup();
    if (!g_loop.group) {
        g_loop.group = MTGroupCreate(MT_PRIORITY_HIGH);
        if (!g_loop.group)
            CkptRecover(KXe_OUTOFMEMORY);
        g_loop.threadCount = threadCount;
        MTGroupAddThreads(g_loop.group, LoopWorker, &g_loop, threadCount);
    }
    MTGroupRun(g_loop.group);
    MTGroupWait(g_loop.group);
    CkptEnd();
}

void MTProcessWorklist(MTWorklistFunc fn, Ord *array, int32_t threadCount, void *data)
{
    if (!fn || !array)
        return;
    RunLoop(fn, array, threadCount > 0 ? threadCount : MTSysNumProcessors(), data);
}

/* ---- The parked pool ----------------------------------------------------------------
**
** The pool's threads are made once, by MTPoolPrepare on its calling thread,
** and then wait on the pool's condition variable between runs, so a run
** costs a wake-up, not a thread start.  A run never makes the pool: what a
** process holds does not change under a caller's run.  Each run's record
** lives in its caller's frame and is listed, oldest first, while its caller
** takes its tasks; several callers (other threads, or tasks of another run)
** may have runs listed at once.  One lock guards the list and the records:
**   - a run is listed and unlisted by its caller under the lock;
**   - a worker joins only a listed run with a task left, the oldest, under
**     the lock (inside counts it), and leaves it under the lock once no
**     task of it is left to take, then looks for another;
**   - the caller unlists its run once it took no task more, then waits
**     until no worker is inside, so no worker reads a record that is gone.
** A caller never waits for a task to be taken: it takes every task no
** worker took, so a run asked for from inside a task, or while the pool's
** threads are all busy, still ends.  Tasks are taken by an atomic counter
** outside the lock.  Each task runs in a checkpoint frame of its own; the
** failure of a run's lowest task number is kept in its record under the
** lock and raised in its caller once the run has ended. */

static const int32_t kPoolMost = 63; /* the most pool threads */

typedef struct PoolRun {
    struct PoolRun *next;  /* the next listed run, newer */
    MTPoolTaskFunc task;
    void *data;
    int32_t count;
    int32_t taken;         /* the next task number to take (atomic) */
    int32_t inside;        /* workers in the run */
    int32_t joined;        /* workers that took part in it */
    int32_t failedTask;    /* the lowest failed task number, count when none */
    KxResult failure;
} PoolRun;

static struct {
    MTLock lock;
    MTConditionVar wake;   /* workers: a run listed, or the end */
    MTConditionVar idle;   /* callers: the last worker left a run */
    MTThread threads[kPoolMost];
    int32_t threadCount;
    int32_t made;          /* 1 once the pool is made (release store) */
    int32_t quit;
    PoolRun *first, *last; /* the listed runs, oldest first */
} g_pool;

static int32_t g_poolJoinMost = -1; /* the most workers one run takes, below 0 all (a test's limit) */

/* After an unwind: the failure of task k kept, if it is the run's lowest so far. */
static void PoolKeepFailure(PoolRun *run, int32_t k)
{
    KxResult code = 0;
    CkptSuckCode(&code);
    if (code >= 0)
        code = KXe_FAILED;
    MTLockLock(g_pool.lock);
    if (k < run->failedTask) {
        run->failedTask = k;
        run->failure = code;
    }
    MTLockUnlock(g_pool.lock);
}

/* Runs task k of a run in a frame of its own; a pool thread then gives its tether holdings
** back, in a frame of its own too.  A failure of either is task k's: nothing raised here may
** leave a pool thread's loop, or the run would count it inside for ever. */
static void PoolRunOne(PoolRun *run, int32_t k, int32_t worker)
{
    if (CKPT_BEGIN()) {
        PoolKeepFailure(run, k);
    } else {
        run->task(run->data, k);
        CkptEnd();
    }
    if (!worker)
        return;
    if (CKPT_BEGIN()) {
        PoolKeepFailure(run, k);
        return;
    }
    TetherThreadReleaseAll();
    CkptEnd();
}

/* Takes and runs a run's tasks until none is left. */
static void PoolTake(PoolRun *run, int32_t worker)
{
    for (;;) {
        int32_t k = __atomic_fetch_add(&run->taken, 1, __ATOMIC_RELAXED);
        if (k >= run->count)
            return;
        PoolRunOne(run, k, worker);
    }
}

/* The oldest listed run a worker may join (under the lock); null when none. */
static PoolRun *PoolJoinable(void)
{
    const int32_t most = __atomic_load_n(&g_poolJoinMost, __ATOMIC_RELAXED);
    for (PoolRun *r = g_pool.first; r; r = r->next)
        if (__atomic_load_n(&r->taken, __ATOMIC_RELAXED) < r->count &&
            (most < 0 || r->joined < most))
            return r;
    return nullptr;
}

static int32_t PoolWorker(MTThread self, void *argument)
{
    MTLockLock(g_pool.lock);
    for (;;) {
        PoolRun *run = nullptr;
        while (!g_pool.quit && !(run = PoolJoinable()))
            MTConditionVarWaitAndUnlock(g_pool.wake, g_pool.lock);
        if (g_pool.quit)
            break;
        run->inside++;
        run->joined++;
        MTLockUnlock(g_pool.lock);
        PoolTake(run, 1);
        MTLockLock(g_pool.lock);
        if (--run->inside == 0)
            MTConditionVarSignalAll(g_pool.idle);
    }
    MTLockUnlock(g_pool.lock);
    return 0;
}

/* A new pool thread, started; null when it cannot be made (the failure caught). */
static MTThread PoolStart(void)
{
    MTThread volatile t = nullptr;
    if (CKPT_BEGIN()) {
        CkptLatchCode();
        if (t)
            MTThreadDestroy(t);
        return nullptr;
    }
    t = MTThreadCreate(PoolWorker, nullptr, MT_PRIORITY_NORMAL);
    MTThreadRun(t);
    CkptEnd();
    return t;
}

static void PoolFreeParts(void)
{
    MTDestroyConditionVar(g_pool.idle);
    MTDestroyConditionVar(g_pool.wake);
    MTDestroyLock(g_pool.lock);
    memset(&g_pool, 0, sizeof g_pool);
}

/* Makes the lock, the conditions and the threads, all on this thread (a thread that cannot
** be made leaves the pool smaller); 0 when the lock or conditions cannot be made. */
static int32_t PoolMake(void)
{
    if (CKPT_BEGIN()) {
        CkptLatchCode();
        memset(&g_pool, 0, sizeof g_pool);
        return 0;
    }
    g_pool.lock = MtCreateLockArmed();
    g_pool.idle = MtCreateConditionArmed();
    g_pool.wake = MtCreateConditionArmed();
    CkptEnd();
    int32_t n = MTSysNumProcessors() - 1;
    n = n < 0 ? 0 : n > kPoolMost ? kPoolMost : n;
    while (g_pool.threadCount < n) {
        MTThread t = PoolStart();
        if (!t)
            break;
        g_pool.threads[g_pool.threadCount++] = t;
    }
    __atomic_store_n(&g_pool.made, 1, __ATOMIC_RELEASE);
    return 1;
}

int32_t MTPoolPrepare(void)
{
    if (__atomic_load_n(&g_pool.made, __ATOMIC_ACQUIRE))
        return 1;
    MTEnterGlobalCS();
    int32_t ready = g_pool.made || PoolMake();
    MTLeaveGlobalCS();
    return ready;
}

int32_t MTPoolRun(MTPoolTaskFunc task, void *data, int32_t count)
{
    if (!task || count <= 0 || !__atomic_load_n(&g_pool.made, __ATOMIC_ACQUIRE))
        return 0;
    PoolRun run = {nullptr, task, data, count, 0, 0, 0, count, 0};
    MTLockLock(g_pool.lock);
    if (g_pool.quit) {
        MTLockUnlock(g_pool.lock);
        return 0;
    }
    if (g_pool.last)
        g_pool.last->next = &run;
    else
        g_pool.first = &run;
    g_pool.last = &run;
    if (count > 1)
        MTConditionVarSignalAll(g_pool.wake);
    MTLockUnlock(g_pool.lock);
    PoolTake(&run, 0);
    MTLockLock(g_pool.lock);
    PoolRun *before = nullptr;
    for (PoolRun *r = g_pool.first; r != &run; r = r->next)
        before = r;
    if (before)
        before->next = run.next;
    else
        g_pool.first = run.next;
    if (g_pool.last == &run)
        g_pool.last = before;
    while (run.inside > 0)
        MTConditionVarWaitAndUnlock(g_pool.idle, g_pool.lock);
    KxResult failure = run.failure;
    int32_t threads = 1 + run.joined;
    MTLockUnlock(g_pool.lock);
    if (failure)
        CkptThrow(failure);
    return threads;
}

void MTPoolSetJoinLimitForTest(int32_t workers)
{
    __atomic_store_n(&g_poolJoinMost, workers, __ATOMIC_RELAXED);
}

/* Ends the pool's threads (each parked or finishing its task) and frees the pool. */
static void PoolShutdown(void)
{
    if (!g_pool.made)
        return;
    MTLockLock(g_pool.lock);
    g_pool.quit = 1;
    MTConditionVarSignalAll(g_pool.wake);
    MTLockUnlock(g_pool.lock);
    for (int32_t i = 0; i < g_pool.threadCount; i++) {
        MTThreadWait(g_pool.threads[i]);
        MTThreadDestroy(g_pool.threads[i]);
    }
    PoolFreeParts();
}

void WorklistLoopForget(void)
{
    memset(&g_loop, 0, sizeof g_loop);
    memset(&g_pool, 0, sizeof g_pool);
}

void WorklistLoopShutdown(void)
{
    if (g_loop.group)
        DestroyLoopGroup();
    PoolShutdown();
    WorklistLoopForget();
}
