/*
** Platform layer of the thread API (unit opalv): OS threads, critical
** sections, locks, condition variables, reader-writer locks, counting
** semaphores, auto-reset signals, the global and kill critical sections and
** the atomic counters, on pthreads.
**
** Stopping a thread.  There is no safe way to end another thread at an
** arbitrary point: it may hold the heap's or any other lock.  A kill is
** therefore a request that the thread acts on at its next blocking wait of
** this layer (semaphore, signal, condition and join waits).  A thread that
** blocks in one registers the wait's condition in its platform record; the
** stopper broadcasts that condition, again every few milliseconds while it
** waits for the end, so a stop that arrives just before the thread blocks
** is not lost (spurious wake-ups are harmless to every wait here).  The
** stopped wait lets go of what it holds and unwinds every checkpoint frame
** of the thread, running all their armed actions, down to the outermost
** frame opened by the thread's start routine; the thread then ends as usual.
** A wait does not act on a stop inside a kill-protected region
** (MTKillProtect) or while the thread runs recovery actions.  The killer
** waits a grace period for the end; a thread that keeps running is reported
** and left alone, and if its record is released meanwhile it is handed to
** the thread, which frees it at its end.
**
** A stopped waiter passes on the wake it may have been given (one more
** signal of the same condition), so no other waiter loses its turn.
**
** Lock order: a wait's own mutex, then the waiting thread's record lock.
** The stopper holds only the record lock while it broadcasts.  The kits'
** lock is a leaf: nothing is taken under it.
**
** Thread kits.  A thread started here runs, when a kit is free, on a kit's
** stack, with the kit's checkpoint block and the crash filter's record and
** alternate stack in it: one slot of a mapping made for several threads at
** once (a group's start reserves its count), so the start maps nothing and
** the thread allocates nothing before its function runs.  A kit is the
** thread's from its start until it is joined, and then free for the next
** start; a thread that is left running keeps it.  The mappings are never
** given back, so no running thread's stack is ever unmapped.
*/
#include <errno.h>
#include <inttypes.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include "brevik/ckpt.h"
#include "brevik/db.h"
#include "brevik/heap.h"
#include "mt/mtint.h"
#include "util/ckptplat.h"

/* How often a stopper wakes the thread's wait again while it waits. */
#define STOP_REWAKE_MS 5

void MtReportCheck(const char *unit, int line, const char *text)
{
    DBLprintf(1, "#[fail] <%s>:%d %s %s\n", unit, line, text, "");
}

/* ---- Stoppable waits ------------------------------------------------------ */

/*
** The calling thread's platform record when a stop may end its waits: it was
** started here, is not kill-protected, is not running recovery actions and
** is not already unwinding for a stop.
*/
static OPALmtThreadRec *Stoppable(void)
{
    MTThreadRec *t = (MTThreadRec *)CkptGetThreadData();
    if (!t || !t->platform || t->killProtect > 0 || t->stopping || CkptRecovering())
        return nullptr;
    return t->platform;
}

static int32_t StopPending(OPALmtThreadRec *r)
{
    return r && __atomic_load_n(&r->stopRequested, __ATOMIC_SEQ_CST);
}

/* Register the condition the caller is about to block on (the wait's mutex
** held), or clear it with null. */
static void WaitOn(OPALmtThreadRec *r, pthread_cond_t *c)
{
    if (!r)
        return;
    pthread_mutex_lock(&r->lock);
    r->waitCond = c;
    pthread_mutex_unlock(&r->lock);
}

/*
** Act on a stop: every frame of the thread above the outermost one gets the
** outermost frame's context, so a raise runs the innermost frame's actions
** and comes back to the thread's start routine, which raises again until no
** frame is left (MtRunThread).  Does not return.
*/
[[noreturn]] static void StopUnwind(void)
{
    MTThreadRec *t = (MTThreadRec *)CkptGetThreadData();
    CkptBlock *b = OPAL_CkptData();
    t->stopping = 1;
    for (int32_t i = 1; i <= b->frameIndex; i++)
        memcpy(&b->frames[i].jump, &b->frames[0].jump, sizeof(CkptJmpBuf));
    CkptThrow(KXe_FAILED);
    /* Stoppable() refuses recovering frames, so the raise always unwinds. */
    Panic("thread stop could not unwind");
}

/*
** The common loop of the waits: block on c (holding m) until ready(object)
** or a stop.  Returns 1 when stopped; the caller lets go of what it holds,
** passes its wake on and calls StopUnwind.
*/
static int32_t BlockUntil(pthread_cond_t *c, pthread_mutex_t *m, int32_t (*ready)(void *),
                          void *object)
{
    OPALmtThreadRec *r = Stoppable();
    WaitOn(r, c);
    int32_t stopped = 0;
    while (!(stopped = StopPending(r)) && !ready(object)) {
        int rc = pthread_cond_wait(c, m);
        if (rc != 0) {
            DBprintf("OPALSIG_WAIT:  failed with %d\n", rc);
            break;
        }
    }
    WaitOn(r, nullptr);
    return stopped;
}

/* ---- Critical sections and locks ------------------------------------------ */

__thread char g_mtSelfTag __attribute__((tls_model("initial-exec")));

static MTMutex g_globalCS = MT_MUTEX_INITIALIZER;
static MTMutex g_killCS = MT_MUTEX_INITIALIZER;

static void MutexLock(MTMutex *m)
{
    MtMutexLock(m);
}

static int MutexTryLock(MTMutex *m)
{
    return MtMutexTryLock(m);
}

static void MutexUnlock(MTMutex *m)
{
    MtMutexUnlock(m);
}

/* A new lock record (zero-filled: free); raises 0x80000002. */
static MTMutex *MutexCreate(void)
{
    MTMutex *m = (MTMutex *)StdAlloc(sizeof *m);
    if (!m)
        return nullptr;
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_NORMAL);
    pthread_mutex_init(&m->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    return m;
}

static void MutexDestroy(MTMutex *m)
{
    if (!m)
        return;
    pthread_mutex_destroy(&m->mutex);
    FreeHeap(m, sizeof *m);
}

/* The kill critical section, counted in the holder's record so that its own
** waits know they are protected. */
static void KillEnter(void)
{
    MutexLock(&g_killCS);
    MTThreadRec *t = (MTThreadRec *)CkptGetThreadData();
    if (t)
        t->killProtect++;
}

static void KillLeave(void)
{
    MTThreadRec *t = (MTThreadRec *)CkptGetThreadData();
    if (t && t->killProtect > 0)
        t->killProtect--;
    MutexUnlock(&g_killCS);
}

/* Create a mutex record into *slot in a frame of its own: null when it fails
** and the failure cannot be passed on. */
static void CreateInto(MTMutex **slot)
{
    if (CKPT_BEGIN()) {
        *slot = nullptr;
        CkptPropagate();
        return;
    }
    *slot = MutexCreate();
    CkptEnd();
}

void OPALmt_CriticalSection(MTCriticalSection *handle, int32_t operation)
{
    MTMutex **h = (MTMutex **)handle;
    switch (operation) {
    case 0:
        if (h)
            CreateInto(h);
        break;
    case 1:
        if (h) {
            MutexDestroy(*h);
            *h = nullptr;
        }
        break;
    case 2:
        if (h && *h)
            MutexLock(*h);
        break;
    case 3:
        if (h && *h)
            MutexUnlock(*h);
        break;
    case 4:
        MutexLock(&g_globalCS);
        break;
    case 5:
        MutexUnlock(&g_globalCS);
        break;
    case 6:
        KillEnter();
        break;
    case 7:
        KillLeave();
        break;
    default:
        break;
    }
}

int32_t OPALmt_Lock(MTLock *handle, int32_t operation)
{
    MTMutex **h = (MTMutex **)handle;
    if (!h)
        return 0;
    switch (operation) {
    case 0:
        *h = MutexCreate();
        return 0;
    case 1:
        MutexDestroy(*h);
        *h = nullptr;
        return 0;
    case 2:
        if (*h)
            MutexLock(*h);
        return 0;
    case 3:
        if (*h)
            MutexUnlock(*h);
        return 0;
    case 4:
        return *h ? MutexTryLock(*h) : 0;
    default:
        return 0;
    }
}

/* ---- Condition variables ---------------------------------------------------- */

struct MTConditionVarRec {
    pthread_cond_t cond;
};

/* One wait: returns after a wake (or a spurious one), as condition waits do. */
static int32_t OneWake(void *p)
{
    int32_t *woken = (int32_t *)p;
    return (*woken)++ > 0;
}

static void CondWait(MTConditionVarRec *c, MTMutex *m)
{
#ifndef NDEBUG
    if (__atomic_load_n(&m->owner, __ATOMIC_RELAXED) != MtSelf() || m->depth != 1) {
        DB_CHECK_FAILED("opalv", KXe_FAILED, "condition wait without its lock held exactly once",
                        "");
        return;
    }
#endif
    int32_t depth = m->depth;
    m->depth = 0;
    __atomic_store_n(&m->owner, (uintptr_t)0, __ATOMIC_RELAXED);
    int32_t woken = 0;
    if (BlockUntil(&c->cond, &m->mutex, OneWake, &woken)) {
        /* The caller's code after the wait will not run: its lock is let go. */
        pthread_cond_signal(&c->cond);
        pthread_mutex_unlock(&m->mutex);
        StopUnwind();
    }
    __atomic_store_n(&m->owner, MtSelf(), __ATOMIC_RELAXED);
    m->depth = depth;
}

void OPALmt_CondVar(MTConditionVar *handle, MTLock *lock, int32_t operation)
{
    if (!handle)
        return;
    MTConditionVarRec *c = *handle;
    switch (operation) {
    case 0:
        c = (MTConditionVarRec *)StdAlloc(sizeof *c);
        if (c)
            pthread_cond_init(&c->cond, nullptr);
        *handle = c;
        break;
    case 1:
        if (c) {
            pthread_cond_destroy(&c->cond);
            FreeHeap(c, sizeof *c);
        }
        *handle = nullptr;
        break;
    case 2:
        if (c && lock && *lock)
            CondWait(c, (MTMutex *)*lock);
        break;
    case 3:
        if (c)
            pthread_cond_signal(&c->cond);
        break;
    case 4:
        if (c)
            pthread_cond_broadcast(&c->cond);
        break;
    default:
        break;
    }
}

/* ---- Reader-writer locks ------------------------------------------------------ */

struct MTRWLockRec {
    pthread_rwlock_t lock;
};

void OPALmt_RWLock(MTRWLock *handle, int32_t operation)
{
    if (!handle)
        return;
    MTRWLockRec *l = *handle;
    switch (operation) {
    case 0:
        l = (MTRWLockRec *)StdAlloc(sizeof *l);
        if (l)
            pthread_rwlock_init(&l->lock, nullptr);
        *handle = l;
        break;
    case 1:
        if (l) {
            pthread_rwlock_destroy(&l->lock);
            FreeHeap(l, sizeof *l);
        }
        *handle = nullptr;
        break;
    case 2:
        if (l)
            pthread_rwlock_rdlock(&l->lock);
        break;
    case 4:
        if (l)
            pthread_rwlock_wrlock(&l->lock);
        break;
    case 3:
    case 5:
        if (l)
            pthread_rwlock_unlock(&l->lock);
        break;
    default:
        break;
    }
}

/* ---- Counting semaphores ------------------------------------------------------- */

struct MTSemaphoreRec {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    int32_t count;
    int32_t maximum;
};

static MTSemaphoreRec *SemaphoreCreate(int32_t maximum, int32_t initial)
{
    if (maximum < 1 || initial < 0 || initial > maximum) {
        CkptRecover(KXe_FAILED);
        return nullptr;
    }
    MTSemaphoreRec *s = (MTSemaphoreRec *)StdAlloc(sizeof *s);
    if (!s)
        return nullptr;
    pthread_mutex_init(&s->mutex, nullptr);
    pthread_cond_init(&s->cond, nullptr);
    s->count = initial;
    s->maximum = maximum;
    return s;
}

/* One count more, unless the count is at the maximum. */
static void SemaphoreRelease(MTSemaphoreRec *s)
{
    pthread_mutex_lock(&s->mutex);
    if (s->count < s->maximum) {
        s->count++;
        pthread_cond_signal(&s->cond);
    }
    pthread_mutex_unlock(&s->mutex);
}

static int32_t HasCount(void *p)
{
    return ((MTSemaphoreRec *)p)->count > 0;
}

static void SemaphoreWait(MTSemaphoreRec *s)
{
    pthread_mutex_lock(&s->mutex);
    int32_t stopped = BlockUntil(&s->cond, &s->mutex, HasCount, s);
    if (stopped) {
        if (s->count > 0)
            pthread_cond_signal(&s->cond); /* the count is another waiter's */
    } else if (s->count > 0) {
        s->count--;
    }
    pthread_mutex_unlock(&s->mutex);
    if (stopped)
        StopUnwind();
}

void OPALmt_Semaphore(MTSemaphore *handle, int32_t operation, int32_t maximum, int32_t initial)
{
    if (!handle)
        return;
    MTSemaphoreRec *s = *handle;
    switch (operation) {
    case 0:
        *handle = nullptr;
        *handle = SemaphoreCreate(maximum, initial);
        break;
    case 1:
        if (s) {
            pthread_cond_destroy(&s->cond);
            pthread_mutex_destroy(&s->mutex);
            FreeHeap(s, sizeof *s);
        }
        *handle = nullptr;
        break;
    case 2:
        if (s)
            SemaphoreRelease(s);
        break;
    case 3:
        if (s)
            SemaphoreWait(s);
        break;
    default:
        break;
    }
}

/* ---- Auto-reset signals ------------------------------------------------------------
** A signal is a semaphore of maximum 1 that starts at 0: setting a set signal
** changes nothing (the release is refused at the maximum) and a wait takes
** the one count, resetting it.  The operation numbers are the same. */

void OPALmt_Signal(MTSignal *handle, int32_t operation)
{
    if (operation >= 0 && operation <= 3)
        OPALmt_Semaphore((MTSemaphore *)handle, operation, 1, 0);
}

/* ---- Thread kits ------------------------------------------------------------------ */

/*
** One slot of a kit mapping, from its low end: a guard page, the thread's
** stack (the system's default size), a guard page, the crash filter's area
** (its record, then the alternate stack that grows down to it), and a page
** run that holds this record and then the checkpoint block.
*/
struct OpalKit {
    struct OpalKit *next; /* the free list's */
    char *low, *high;     /* the slot's ends */
    char *stack;          /* the stack's low end */
    void *crash;          /* the crash filter's area */
    void *block;          /* the checkpoint block */
};

static pthread_mutex_t g_kitLock = PTHREAD_MUTEX_INITIALIZER;
static OpalKit *g_freeKits;   /* last given back first: its pages are warm */
static int32_t g_freeKitCount;
static int32_t g_madeKitCount, g_kitMappings;
static size_t g_kitStackSize; /* written once, under the lock, before any kit exists */

static size_t RoundToPage(size_t n, size_t page)
{
    return (n + page - 1) / page * page;
}

/* The system's default thread stack size (the one a thread without a kit gets). */
static size_t DefaultStackSize(size_t page)
{
    size_t size = 0;
    pthread_attr_t attr;
    if (pthread_getattr_default_np(&attr) == 0) {
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
    }
    if (size < (size_t)PTHREAD_STACK_MIN)
        size = (size_t)8 << 20;
    return RoundToPage(size, page);
}

/* Maps count kits and puts them on the free list; none when the mapping fails. */
static void MakeKits(int32_t count)
{
    const size_t page = (size_t)getpagesize();
    pthread_mutex_lock(&g_kitLock);
    if (!g_kitStackSize)
        g_kitStackSize = DefaultStackSize(page);
    pthread_mutex_unlock(&g_kitLock);
    const size_t crash = RoundToPage(CrashFilterAreaSize(), page);
    const size_t own = RoundToPage(sizeof(OpalKit), 64);
    const size_t rest = RoundToPage(own + sizeof(CkptBlock), page);
    const size_t slot = page + g_kitStackSize + page + crash + rest;
    char *map = (char *)mmap(nullptr, slot * (size_t)count, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (map == MAP_FAILED)
        return;
    OpalKit *first = nullptr, *last = nullptr;
    for (int32_t i = 0; i < count; i++) {
        char *at = map + slot * (size_t)i;
        mprotect(at, page, PROT_NONE);
        mprotect(at + page + g_kitStackSize, page, PROT_NONE);
        OpalKit *k = (OpalKit *)(at + 2 * page + g_kitStackSize + crash);
        k->low = at;
        k->high = at + slot;
        k->stack = at + page;
        k->crash = at + 2 * page + g_kitStackSize;
        k->block = (char *)k + own;
        k->next = first;
        first = k;
        if (!last)
            last = k;
    }
    pthread_mutex_lock(&g_kitLock);
    last->next = g_freeKits;
    g_freeKits = first;
    g_freeKitCount += count;
    g_madeKitCount += count;
    g_kitMappings++;
    pthread_mutex_unlock(&g_kitLock);
}

void MTKitGetStatsForTest(MTKitStats *out)
{
    pthread_mutex_lock(&g_kitLock);
    out->made = g_madeKitCount;
    out->free = g_freeKitCount;
    out->mappings = g_kitMappings;
    pthread_mutex_unlock(&g_kitLock);
    const MTThreadRec *t = OPAL_CkptData() ? (const MTThreadRec *)CkptGetThreadData() : nullptr;
    const OpalKit *k = t && t->platform ? t->platform->kit : nullptr;
    out->low = k ? (uintptr_t)k->low : 0;
    out->high = k ? (uintptr_t)k->high : 0;
}

void OpalReserveKits(int32_t count)
{
    pthread_mutex_lock(&g_kitLock);
    const int32_t missing = count - g_freeKitCount;
    pthread_mutex_unlock(&g_kitLock);
    if (missing > 0)
        MakeKits(missing);
}

static OpalKit *TakeKit(void)
{
    pthread_mutex_lock(&g_kitLock);
    OpalKit *k = g_freeKits;
    if (k) {
        g_freeKits = k->next;
        g_freeKitCount--;
    }
    pthread_mutex_unlock(&g_kitLock);
    return k;
}

/* The kit of a thread that was joined (or never started) goes back. */
static void GiveBackKit(OPALmtThreadRec *r)
{
    OpalKit *k = r->kit;
    if (!k)
        return;
    r->kit = nullptr;
    pthread_mutex_lock(&g_kitLock);
    k->next = g_freeKits;
    g_freeKits = k;
    g_freeKitCount++;
    pthread_mutex_unlock(&g_kitLock);
}

/* ---- Threads --------------------------------------------------------------------- */

static int32_t Running(const OPALmtThreadRec *r)
{
    return __atomic_load_n(&r->running, __ATOMIC_ACQUIRE);
}

/* 1 when the calling thread is the record's running thread. */
static int32_t IsCaller(const OPALmtThreadRec *r)
{
    return Running(r) && __atomic_load_n(&r->threadId, __ATOMIC_RELAXED) == CkptThreadId();
}

static void SetRunning(OPALmtThreadRec *r, int32_t value)
{
    __atomic_store_n(&r->running, value, __ATOMIC_RELEASE);
}

static void PlatformFree(OPALmtThreadRec *r)
{
    pthread_cond_destroy(&r->ended);
    pthread_mutex_destroy(&r->lock);
    FreeHeap(r, sizeof *r);
}

OPALmtThread OPALmt_AllocThread(MTThread owner, int32_t priority, int32_t node, uint64_t mask)
{
    OPALmtThreadRec *r = (OPALmtThreadRec *)StdAlloc(sizeof *r);
    if (!r)
        return nullptr;
    r->owner = owner;
    r->osPriority = priority == MT_PRIORITY_LOW ? -1 : priority == MT_PRIORITY_HIGH ? 2 : 0;
    r->node = node;
    r->mask = mask;
    pthread_mutex_init(&r->lock, nullptr);
    pthread_cond_init(&r->ended, nullptr);
    return r;
}

/*
** Nice values for the OS priorities, relative to the process's own (the main
** thread's).  A raise that needs a privilege the process lacks is refused by
** the kernel; the thread then keeps the priority it inherited.
*/
static void ApplyPriority(int32_t osPriority)
{
    errno = 0;
    int base = getpriority(PRIO_PROCESS, (id_t)getpid());
    if (base == -1 && errno != 0)
        return;
    int nice = base + (osPriority < 0 ? 5 : osPriority > 0 ? -5 : 0);
    if (nice > 19)
        nice = 19;
    if (nice < -20)
        nice = -20;
    errno = 0;
    int current = getpriority(PRIO_PROCESS, (id_t)gettid());
    if (current == -1 && errno != 0)
        return;
    if (current != nice)
        setpriority(PRIO_PROCESS, (id_t)gettid(), nice);
}

/* The end of a thread, after its own return or a stop. */
static void ThreadEnded(OPALmtThreadRec *r)
{
    MTThreadRec *owner = r->owner;
    /* The clean-ups are not to be cut short by a stop. */
    owner->killProtect++;
    MtDiscardThreadSlots(owner);
    owner->killProtect--;
    CkptSetThreadData(nullptr);

    pthread_mutex_lock(&r->lock);
    SetRunning(r, 0);
    pthread_cond_broadcast(&r->ended);
    int32_t orphaned = r->orphaned;
    pthread_mutex_unlock(&r->lock);
    if (orphaned) {
        MtFreeRecord(owner);
        PlatformFree(r);
    }
    /* Nothing on this thread opens a frame any more. */
    CkptReleaseBlock();
}

/* The start routine of every OS thread of this layer. */
static void *ThreadStart(void *p)
{
    OPALmtThreadRec *r = (OPALmtThreadRec *)p;
    __atomic_store_n(&r->threadId, (int32_t)CkptThreadId(), __ATOMIC_RELAXED);
    ApplyPriority(r->osPriority);
    if (r->kit)
        CkptInitializeIn(r->kit->block, r->kit->crash);
    else
        CkptInitialize();
    MtRunThread(r->owner);
    ThreadEnded(r);
    return nullptr;
}

/*
** The processors a placed thread may run on: the mask's bits in the node's
** processor group, less those the process may not use (a thread restricted
** to processors that do not exist cannot be created).  0 when none is left.
*/
static int PlacementSet(const OPALmtThreadRec *r, cpu_set_t *set)
{
    const CkptPlatform *facts = CkptPlatformFacts();
    if (r->mask == 0 || r->node < 0 || r->node >= facts->numaNodeCount)
        return 0;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(getpid(), sizeof allowed, &allowed) != 0)
        return 0;
    CPU_ZERO(set);
    int any = 0;
    long base = (long)facts->nodes[r->node].group * 64;
    for (int bit = 0; bit < 64; bit++) {
        long cpu = base + bit;
        if (!(r->mask >> bit & 1) || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &allowed))
            continue;
        CPU_SET(cpu, set);
        any = 1;
    }
    if (!any && DBtest("numa"))
        DBSprintf_SkipDBtest("numa", "node %d mask %016" PRIX64 ": no usable processor\n",
                             (int)r->node, r->mask);
    return any;
}

static int32_t HasEnded(void *p)
{
    return !Running((OPALmtThreadRec *)p);
}

/* After the join of the record's thread. */
static void Reaped(OPALmtThreadRec *r)
{
    r->hasHandle = 0;
    SetRunning(r, 0);
    GiveBackKit(r);
}

/* Wait for the thread's end (a stoppable wait when the caller is a thread of
** this layer), then join it. */
static void Join(OPALmtThreadRec *r)
{
    if (Stoppable()) {
        pthread_mutex_lock(&r->lock);
        int32_t stopped = BlockUntil(&r->ended, &r->lock, HasEnded, r);
        pthread_mutex_unlock(&r->lock);
        if (stopped)
            StopUnwind();
    }
    pthread_join(r->handle, nullptr);
    Reaped(r);
}

static int32_t Start(OPALmtThreadRec *r)
{
    if (!r->owner)
        return 0; /* nothing to run */
    if (r->hasHandle)
        Join(r);
    __atomic_store_n(&r->stopRequested, 0, __ATOMIC_SEQ_CST);
    __atomic_store_n(&r->threadId, 0, __ATOMIC_RELAXED);
    SetRunning(r, 1);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    cpu_set_t set;
    if (PlacementSet(r, &set))
        pthread_attr_setaffinity_np(&attr, sizeof set, &set);
    r->kit = TakeKit();
    if (r->kit && pthread_attr_setstack(&attr, r->kit->stack, g_kitStackSize) != 0)
        GiveBackKit(r);
    pthread_t handle;
    int rc = pthread_create(&handle, &attr, ThreadStart, r);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        GiveBackKit(r);
        SetRunning(r, 0);
        DBLprintf(1, "OPALmt: thread creation failed with %d\n", rc);
        CkptRecover(KXe_THREADCREATE);
        return 0;
    }
    r->handle = handle;
    r->hasHandle = 1;
    return 0;
}

static void AddMilliseconds(struct timespec *t, long ms)
{
    t->tv_sec += ms / 1000;
    t->tv_nsec += (ms % 1000) * 1000000L;
    if (t->tv_nsec >= 1000000000L) {
        t->tv_sec++;
        t->tv_nsec -= 1000000000L;
    }
}

static int Before(const struct timespec *a, const struct timespec *b)
{
    return a->tv_sec < b->tv_sec || (a->tv_sec == b->tv_sec && a->tv_nsec < b->tv_nsec);
}

void OpalStopDeadline(struct timespec *deadline)
{
    clock_gettime(CLOCK_REALTIME, deadline);
    AddMilliseconds(deadline, MT_STOP_GRACE_MS);
}

/* Wake the wait the thread blocks in, if any. */
static void Rewake(OPALmtThreadRec *r)
{
    pthread_mutex_lock(&r->lock);
    if (r->waitCond)
        pthread_cond_broadcast(r->waitCond);
    pthread_mutex_unlock(&r->lock);
}

int32_t OpalRequestStop(struct OPALmtThreadRec *r)
{
    if (!r || !Running(r))
        return 0;
    __atomic_store_n(&r->stopRequested, 1, __ATOMIC_SEQ_CST);
    Rewake(r);
    /* A thread stopping itself ends at its next wait; it cannot wait for
    ** that here. */
    return IsCaller(r) ? 0 : 1;
}

void OpalAwaitStop(struct OPALmtThreadRec *r, const struct timespec *deadline)
{
    if (!r || IsCaller(r) || !r->hasHandle)
        return;
    for (;;) {
        struct timespec now, step;
        clock_gettime(CLOCK_REALTIME, &now);
        step = now;
        AddMilliseconds(&step, STOP_REWAKE_MS);
        if (!Before(&step, deadline))
            step = *deadline;
        if (pthread_timedjoin_np(r->handle, nullptr, &step) == 0) {
            Reaped(r);
            return;
        }
        if (!Before(&step, deadline))
            break;
        Rewake(r);
    }
    DBLprintf(1, "OPALmt: thread %d did not stop within %d ms and is left running\n",
              (int)__atomic_load_n(&r->threadId, __ATOMIC_RELAXED), (int)MT_STOP_GRACE_MS);
}

int32_t OpalReleaseThread(struct OPALmtThreadRec *r)
{
    if (!r)
        return 1;
    pthread_mutex_lock(&r->lock);
    if (r->hasHandle && Running(r)) {
        r->orphaned = 1;
        pthread_detach(r->handle);
        r->hasHandle = 0;
        pthread_mutex_unlock(&r->lock);
        return 0;
    }
    pthread_mutex_unlock(&r->lock);
    if (r->hasHandle)
        pthread_join(r->handle, nullptr);
    GiveBackKit(r);
    PlatformFree(r);
    return 1;
}

static int32_t Kill(OPALmtThreadRec *r)
{
    struct timespec deadline;
    OpalStopDeadline(&deadline);
    if (OpalRequestStop(r) || (r->hasHandle && !Running(r)))
        OpalAwaitStop(r, &deadline);
    return 0;
}

void OPALmt_FreeThread(OPALmtThread record)
{
    if (!record)
        return;
    Kill(record);
    OpalReleaseThread(record); /* 0: the running thread frees it and its owner */
}

static int32_t NodeQuery(int32_t operation)
{
    const CkptPlatform *facts = CkptPlatformFacts();
    int32_t node = operation & 0xFF;
    if (node >= facts->numaNodeCount)
        return 0;
    const CkptNumaNode *n = &facts->nodes[node];
    switch (operation & 0xF00) {
    case OPALMT_NODEPROCS:
        return n->processorCount;
    case OPALMT_NODEMASKHIGH:
        return (int32_t)(uint32_t)(n->mask >> 32);
    case OPALMT_NODEMASKLOW:
        return (int32_t)(uint32_t)n->mask;
    default:
        return 0;
    }
}

int32_t OPALmt_ThreadOp(OPALmtThread record, int32_t operation)
{
    OPALmtThreadRec *r = record;
    switch (operation) {
    case OPALMT_KILL:
        return r ? Kill(r) : 0;
    case OPALMT_START:
        return r ? Start(r) : 0;
    case OPALMT_RUNNING:
        /* Set before the OS thread exists; a failed start clears it. */
        return r && Running(r) ? 1 : 0;
    case OPALMT_JOIN:
        if (r && r->hasHandle)
            Join(r);
        return 0;
    case OPALMT_NUMPROCESSORS: {
        /* The processors the process may run on: under taskset or a
        ** container's CPU set, fewer than the machine has online, and a
        ** pool sized to the machine would only contend for them. */
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        if (sched_getaffinity(getpid(), sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0)
            return CPU_COUNT(&allowed);
        long n = sysconf(_SC_NPROCESSORS_ONLN);
        return n > 0 ? (int32_t)n : 1;
    }
    case OPALMT_ISCALLER:
        /* The id is the thread's own store: the handle may not be stored
        ** yet when a new thread asks about itself. */
        return r && IsCaller(r) ? 1 : 0;
    case OPALMT_ISMAIN:
        return CkptIsMainThread();
    case OPALMT_CALLERID:
        return (int32_t)CkptThreadId();
    case OPALMT_NUMANODES:
        return CkptPlatformFacts()->numaNodeCount;
    default:
        if ((operation & ~0xFFF) == OPALMT_NODEQUERY)
            return NodeQuery(operation);
        return 0;
    }
}

/* ---- Atomic operations -------------------------------------------------------------- */

static void CheckAligned(volatile const void *p, int line)
{
    if ((uintptr_t)p & 3)
        MtReportCheck("opalv", line, "");
}

__attribute__((no_sanitize("alignment"))) int32_t MTIncrement(volatile int32_t *counter)
{
    CheckAligned(counter, __LINE__);
    return __atomic_add_fetch(counter, 1, __ATOMIC_SEQ_CST);
}

__attribute__((no_sanitize("alignment"))) int32_t MTDecrement(volatile int32_t *counter)
{
    CheckAligned(counter, __LINE__);
    return __atomic_sub_fetch(counter, 1, __ATOMIC_SEQ_CST);
}

uint32_t MTIntegerAdd(volatile uint32_t *value, uint32_t amount)
{
    return __atomic_add_fetch(value, amount, __ATOMIC_SEQ_CST);
}

uint32_t MTIntegerSubtract(volatile uint32_t *value, uint32_t amount)
{
    return __atomic_sub_fetch(value, amount, __ATOMIC_SEQ_CST);
}

int32_t MTIntegerCompareAndSwap(volatile int32_t *value, int32_t expected, int32_t replacement)
{
    return __atomic_compare_exchange_n(value, &expected, replacement, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST)
               ? 1
               : 0;
}

int32_t MTFloatCompareAndSwap(volatile float *value, float expected, float replacement)
{
    uint32_t want, put;
    memcpy(&want, &expected, sizeof want);
    memcpy(&put, &replacement, sizeof put);
    return __atomic_compare_exchange_n((volatile uint32_t *)value, &want, put, false,
                                       __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)
               ? 1
               : 0;
}

int32_t MTPointerCompareAndSwap(void *volatile *value, void *expected, void *replacement)
{
    return __atomic_compare_exchange_n(value, &expected, replacement, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST)
               ? 1
               : 0;
}
