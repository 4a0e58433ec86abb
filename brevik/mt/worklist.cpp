/*
** The array work list ("worklist.array"), the strided loop
** MTProcessWorklist, the parked pool of MTPoolRun and the waits on a
** word (MTWordSpin, MTWordSleep, MTWordWake: a futex word) it parks on.
**
** A "worklist.array" object's data is a record whose first member is an
** ordered pointer array (for a work queue, the queue itself).  The list
** hands out the array's last element first; at the object's last reference
** the array's storage is freed.
*/
#include <linux/futex.h>
#include <pthread.h>
#include <stdint.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>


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
** and then park between runs, so a run costs a wake-up, not a thread start.
** A run never makes the pool: what a process holds does not change under a
** caller's run.  Each run's record lives in its caller's frame and is
** listed, oldest first, while its caller takes its tasks; several callers
** (other threads, or tasks of another run) may have runs listed at once.
** One lock guards the list and the records:
**   - a run is listed and unlisted by its caller under the lock;
**   - a worker joins only a listed run with a task left, the oldest, under
**     the lock (inside counts it), and leaves it under the lock once no
**     task of it is left to take, then looks for another;
**   - the caller unlists its run once it took no task more, then waits
**     until no worker is inside, so no worker reads a record that is gone.
** A caller never waits for a task to be taken: it takes every task no
** worker took, so a run asked for from inside a task, or while the pool's
** threads are all busy, still ends.
**
** Parking.  The lock spins a little before it sleeps (its holders hold it
** for a few loads and stores).  A worker that finds no run to join notes
** the pool's wake generation under the lock, then watches it, spinning for
** kPoolSpinNs before it sleeps on it as a futex word; a caller moves the
** generation on under the lock as it lists a run; after letting the lock go
** (so none wakes into a lock still held) it owes the sleepers as many wake-ups
** as the run has tasks beyond its caller's first and makes kPoolFanOut of them,
** and each sleeper makes as many more as it leaves: a tree.  A sleeper counts
** itself before it looks at the generation a last time, and a caller reads
** the count after moving the generation on, so no listing goes unseen.  The
** caller's wait for the workers inside its run spins and sleeps the same
** way on the run's inside count; the worker that takes it to 0 wakes the
** caller while it still holds the lock, before which the caller cannot leave.
**
** Hand-out.  A run's tasks are cut into parts, one for each thread that may
** take part (the caller's first, then pool thread i's at i + 1), each with
** its range on a cache line of its own.  A thread takes its own part's
** tasks from the front, in order of k, then those left in the other parts
** from their ends, a part at a time in turn from the next.  So when a pass follows another of as many tasks, task k
** runs on the thread that ran task k before, where what task k wrote is
** still in that processor's caches, unless its thread came late and another
** took it.  Each task runs in a checkpoint frame of its own; the failure of
** a run's lowest task number is kept in its record under the lock and
** raised in its caller once the run has ended. */

static const int32_t kPoolMost = 63;          /* the most pool threads */
static const int64_t kPoolSpinNs = 50000; /* a parked thread's spin before it sleeps */
static const int32_t kPoolFanOut = 2;     /* the owed wake-ups one waker makes */

/* The tasks of one part, next .. end - 1, packed in one word (next low, end high) that
** changes by compare-exchange: its thread takes next, the others end - 1. */
typedef struct alignas(64) PoolPart {
    uint64_t tasks;
} PoolPart;

typedef struct PoolRun {
    struct PoolRun *next;  /* the next listed run, newer */
    PoolPart *part;        /* the parts, in the caller's frame */
    MTPoolTaskFunc task;
    void *data;
    int32_t count;
    int32_t parts;         /* parts in use: the threads that may take part, at most count */
    int32_t drained;       /* 1 once a thread found no task left (atomic, a hint) */
    uint32_t inside;       /* workers in the run (atomic; changed under the lock) */
    int32_t waiting;       /* the caller may sleep on inside */
    int32_t joined;        /* workers that took part in it */
    int32_t failedTask;    /* the lowest failed task number, count when none */
    KxResult failure;
} PoolRun;

static struct {
    pthread_mutex_t lock;
    MTThread threads[kPoolMost];
    int32_t threadCount;
    int32_t made;          /* 1 once the pool is made (release store) */
    int32_t quit;
    PoolRun *first, *last; /* the listed runs, oldest first */
    alignas(64) uint32_t gen; /* the wake generation, a futex word (atomic; moved under the lock) */
    int32_t sleepers;      /* workers asleep on gen, or about to be (atomic) */
    int32_t owed;          /* wake-ups asked for and not yet made, at most sleepers when asked (atomic) */
} g_pool;

static int32_t g_poolJoinMost = -1; /* the most workers one run takes, below 0 all (a test's limit) */

static void PoolLock(void)
{
    pthread_mutex_lock(&g_pool.lock);
}

static void PoolUnlock(void)
{
    pthread_mutex_unlock(&g_pool.lock);
}

void MTWordSleep(uint32_t *word, uint32_t seen)
{
    syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
}

void MTWordWake(uint32_t *word, int32_t n)
{
    syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, n, nullptr, nullptr, 0);
}

static int64_t NowNs(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

int32_t MTWordSpin(const uint32_t *word, uint32_t seen, int64_t ns)
{
    const int64_t until = NowNs() + ns;
    for (;;) {
        for (int i = 0; i < 32; i++) {
            if (__atomic_load_n(word, __ATOMIC_ACQUIRE) != seen)
                return 1;
            __builtin_ia32_pause();
        }
        if (NowNs() >= until)
            return 0;
    }
}

/* Makes up to kPoolFanOut of the owed wake-ups (without the lock). */
static void PoolPassWake(void)
{
    int32_t owed = __atomic_load_n(&g_pool.owed, __ATOMIC_RELAXED);
    int32_t n;
    do {
        if (owed <= 0)
            return;
        n = owed < kPoolFanOut ? owed : kPoolFanOut;
    } while (!__atomic_compare_exchange_n(&g_pool.owed, &owed, owed - n, true, __ATOMIC_RELAXED,
                                          __ATOMIC_RELAXED));
    MTWordWake(&g_pool.gen, n);
}

/* Asks for n more wake-ups, as many as are asleep at most, and makes the first of them. */
static void PoolOweWake(int32_t n, int32_t sleepers)
{
    int32_t owed = __atomic_load_n(&g_pool.owed, __ATOMIC_RELAXED);
    int32_t want;
    do {
        want = owed + n < sleepers ? owed + n : sleepers;
        if (want <= owed)
            break;
    } while (!__atomic_compare_exchange_n(&g_pool.owed, &owed, want, true, __ATOMIC_RELAXED,
                                          __ATOMIC_RELAXED));
    PoolPassWake();
}

/* A worker's wait (without the lock) for the wake generation to move on from seen.  One
** that slept makes some of the owed wake-ups as it leaves, so a run's sleepers wake as a
** tree, not one after another in its caller's call. */
static void PoolPark(uint32_t seen)
{
    if (MTWordSpin(&g_pool.gen, seen, kPoolSpinNs))
        return;
    __atomic_fetch_add(&g_pool.sleepers, 1, __ATOMIC_SEQ_CST);
    while (__atomic_load_n(&g_pool.gen, __ATOMIC_SEQ_CST) == seen &&
           !__atomic_load_n(&g_pool.quit, __ATOMIC_RELAXED))
        MTWordSleep(&g_pool.gen, seen);
    __atomic_fetch_sub(&g_pool.sleepers, 1, __ATOMIC_RELAXED);
    PoolPassWake();
}

/* Moves the wake generation on; under the lock. */
static void PoolMoveOn(void)
{
    __atomic_store_n(&g_pool.gen, g_pool.gen + 1, __ATOMIC_SEQ_CST);
}

/* After an unwind: the failure of task k kept, if it is the run's lowest so far. */
static void PoolKeepFailure(PoolRun *run, int32_t k)
{
    KxResult code = 0;
    CkptSuckCode(&code);
    if (code >= 0)
        code = KXe_FAILED;
    PoolLock();
    if (k < run->failedTask) {
        run->failedTask = k;
        run->failure = code;
    }
    PoolUnlock();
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

/* A task of a part, its first for its own thread, else its last; -1 when it has none. */
static int32_t PoolTakeOne(PoolPart *part, int32_t own)
{
    uint64_t tasks = __atomic_load_n(&part->tasks, __ATOMIC_RELAXED);
    for (;;) {
        const uint32_t next = (uint32_t)tasks, end = (uint32_t)(tasks >> 32);
        if (next >= end)
            return -1;
        const uint64_t left = own ? tasks + 1 : tasks - ((uint64_t)1 << 32);
        if (__atomic_compare_exchange_n(&part->tasks, &tasks, left, true, __ATOMIC_RELAXED,
                                        __ATOMIC_RELAXED))
            return (int32_t)(own ? next : end - 1);
    }
}

/* Takes and runs a run's tasks until none is left: part slot's first, then the others'. */
static void PoolTake(PoolRun *run, int32_t slot, int32_t worker)
{
    const int32_t parts = run->parts;
    const int32_t own = slot % parts;
    int32_t p = own;
    for (int32_t left = parts; left > 0;) {
        const int32_t k = PoolTakeOne(&run->part[p], p == own);
        if (k >= 0) {
            PoolRunOne(run, k, worker);
            continue;
        }
        p = p + 1 == parts ? 0 : p + 1;
        left--;
    }
    __atomic_store_n(&run->drained, 1, __ATOMIC_RELAXED);
}

/* The oldest listed run a worker may join (under the lock); null when none. */
static PoolRun *PoolJoinable(void)
{
    const int32_t most = __atomic_load_n(&g_poolJoinMost, __ATOMIC_RELAXED);
    for (PoolRun *r = g_pool.first; r; r = r->next)
        if (!__atomic_load_n(&r->drained, __ATOMIC_RELAXED) && (most < 0 || r->joined < most))
            return r;
    return nullptr;
}

/* Pool thread i's loop; argument: its slot, i + 1. */
static int32_t PoolWorker(MTThread self, void *argument)
{
    const int32_t slot = (int32_t)(intptr_t)argument;
    PoolLock();
    for (;;) {
        if (g_pool.quit)
            break;
        PoolRun *run = PoolJoinable();
        if (!run) {
            const uint32_t seen = g_pool.gen;
            PoolUnlock();
            PoolPark(seen);
            PoolLock();
            continue;
        }
        __atomic_store_n(&run->inside, run->inside + 1, __ATOMIC_RELAXED);
        run->joined++;
        PoolUnlock();
        PoolTake(run, slot, 1);
        PoolLock();
        const uint32_t inside = run->inside - 1;
        __atomic_store_n(&run->inside, inside, __ATOMIC_RELEASE);
        if (inside == 0 && run->waiting)
            MTWordWake(&run->inside, 1);
    }
    PoolUnlock();
    return 0;
}

/* A new pool thread in slot, started; null when it cannot be made (the failure caught). */
static MTThread PoolStart(int32_t slot)
{
    MTThread volatile t = nullptr;
    if (CKPT_BEGIN()) {
        CkptLatchCode();
        if (t)
            MTThreadDestroy(t);
        return nullptr;
    }
    t = MTThreadCreate(PoolWorker, (void *)(intptr_t)slot, MT_PRIORITY_NORMAL);
    MTThreadRun(t);
    CkptEnd();
    return t;
}

static void PoolFreeParts(void)
{
    pthread_mutex_destroy(&g_pool.lock);
    memset(&g_pool, 0, sizeof g_pool);
}

/* Makes the lock and the threads, all on this thread (a thread that cannot be made leaves
** the pool smaller); 0 when the lock cannot be made. */
static int32_t PoolMake(void)
{
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0)
        return 0;
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    const int made = pthread_mutex_init(&g_pool.lock, &attr);
    pthread_mutexattr_destroy(&attr);
    if (made != 0)
        return 0;
    int32_t n = MTSysNumProcessors() - 1;
    n = n < 0 ? 0 : n > kPoolMost ? kPoolMost : n;
    while (g_pool.threadCount < n) {
        MTThread t = PoolStart(g_pool.threadCount + 1);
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

/* The caller's wait (under the lock, which it holds again after) until no worker is inside. */
static void PoolAwaitInside(PoolRun *run)
{
    for (uint32_t seen; (seen = __atomic_load_n(&run->inside, __ATOMIC_RELAXED)) > 0;) {
        run->waiting = 1;
        PoolUnlock();
        if (!MTWordSpin(&run->inside, seen, kPoolSpinNs))
            MTWordSleep(&run->inside, seen);
        PoolLock();
    }
}

int32_t MTPoolRun(MTPoolTaskFunc task, void *data, int32_t count)
{
    if (!task || count <= 0 || !__atomic_load_n(&g_pool.made, __ATOMIC_ACQUIRE))
        return 0;
    PoolPart parts[kPoolMost + 1];
    PoolRun run = {nullptr, parts, task, data, count, 0, 0, 0, 0, 0, count, 0};
    PoolLock();
    if (g_pool.quit) {
        PoolUnlock();
        return 0;
    }
    const int32_t threads = g_pool.threadCount + 1;
    run.parts = count < threads ? count : threads;
    for (int32_t p = 0; p < run.parts; p++) {
        const uint64_t next = (uint64_t)((int64_t)count * p / run.parts);
        const uint64_t end = (uint64_t)((int64_t)count * (p + 1) / run.parts);
        run.part[p].tasks = next | end << 32;
    }
    if (g_pool.last)
        g_pool.last->next = &run;
    else
        g_pool.first = &run;
    g_pool.last = &run;
    if (count > 1)
        PoolMoveOn();
    PoolUnlock();
    if (count > 1) {
        const int32_t sleepers = __atomic_load_n(&g_pool.sleepers, __ATOMIC_SEQ_CST);
        if (sleepers > 0)
            PoolOweWake(sleepers < count - 1 ? sleepers : count - 1, sleepers);
    }
    PoolTake(&run, 0, 0);
    PoolLock();
    PoolRun *before = nullptr;
    for (PoolRun *r = g_pool.first; r != &run; r = r->next)
        before = r;
    if (before)
        before->next = run.next;
    else
        g_pool.first = run.next;
    if (g_pool.last == &run)
        g_pool.last = before;
    PoolAwaitInside(&run);
    KxResult failure = run.failure;
    int32_t joined = 1 + run.joined;
    PoolUnlock();
    if (failure)
        CkptThrow(failure);
    return joined;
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
    PoolLock();
    __atomic_store_n(&g_pool.quit, 1, __ATOMIC_RELAXED);
    PoolMoveOn();
    PoolUnlock();
    MTWordWake(&g_pool.gen, INT32_MAX);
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
