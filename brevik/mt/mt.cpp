/*
** Thread API: thread records, thread groups with NUMA placement, thread
** slots, the system queries and the thin wrappers over the platform layer.
**
** Every thread's record is reached through its checkpoint block, so it and its
** slot values cost one thread-local load and no lock.  The
** process-wide thread list and the slot table change only under the global
** critical section.  A thread's slot value array is written by the thread
** itself, except that growing it, and taking a value out of it to discard it,
** happen under the global critical section; so MTSlotClear on another thread
** and the thread's own end never discard one value twice.  Walks of the slot
** table find descriptors under the global critical section too, so a block
** being added meanwhile cannot move the table under them.
*/
#include <inttypes.h>
#include <stdarg.h>
#include <string.h>

#include "brevik/ckpt.h"
#include "brevik/db.h"
#include "brevik/heap.h"
#include "mt/mtint.h"
#include "mt/svcint.h"

#define SLOTS_PER_BLOCK 32

struct MTSlotRec {
    uint64_t valueSize;
    MTSlotCleanupFunc cleanup;
    void *data;
    int32_t index;
    uint32_t inUse;
};

struct SlotBlock {
    MTSlotRec slots[SLOTS_PER_BLOCK];
};

struct MTGroupRec {
    Ord threads;
    void *data;
    int32_t priority;
    int32_t currentNode;
    int32_t nodeCount;
    int32_t processorIndex;
    int32_t nodeProcessorCount;
    uint64_t nodeMask;
};

/* The thread list (every record, the main thread's included). */
static EList g_threads = {(ENode *)&g_threads.tail, nullptr, (ENode *)&g_threads};
/* Slot descriptor blocks in order, and the number of indices handed out. */
static Ord g_slotBlocks;
static int32_t g_slotIndexCount;
static int32_t g_numProcessors = -1;
static MTThreadRec g_mainThread;
static int32_t g_startupCount;

/* ---- Locks and the like ----------------------------------------------------- */

MTLock MTCreateLock(void)
{
    MTLock lock = nullptr;
    OPALmt_Lock(&lock, 0);
    return lock;
}

void MTDestroyLock(MTLock lock)
{
    OPALmt_Lock(&lock, 1);
}

/* The lock calls go straight to the lock record (what OPALmt_Lock does). */
void MTLockLock(MTLock lock)
{
    if (lock)
        MtMutexLock((MTMutex *)lock);
}

void MTLockUnlock(MTLock lock)
{
    if (lock)
        MtMutexUnlock((MTMutex *)lock);
}

int32_t MTLockTryLock(MTLock lock)
{
    return lock ? MtMutexTryLock((MTMutex *)lock) : 0;
}

MTCriticalSection MTCreateCriticalSection(void)
{
    MTCriticalSection cs = nullptr;
    OPALmt_CriticalSection(&cs, 0);
    return cs;
}

MTCriticalSection MTCreateCriticalSectionForSure(void)
{
    return MTCreateCriticalSection();
}

void MTDestroyCriticalSection(MTCriticalSection cs)
{
    OPALmt_CriticalSection(&cs, 1);
}

void MTEnterCS(MTCriticalSection cs)
{
    if (cs)
        MtMutexLock((MTMutex *)cs);
}

void MTLeaveCS(MTCriticalSection cs)
{
    if (cs)
        MtMutexUnlock((MTMutex *)cs);
}

void MTEnterGlobalCS(void)
{
    OPALmt_CriticalSection(nullptr, 4);
}

void MTLeaveGlobalCS(void)
{
    OPALmt_CriticalSection(nullptr, 5);
}

void MTKillProtect(void)
{
    OPALmt_CriticalSection(nullptr, 6);
}

void MTKillUnprotect(void)
{
    OPALmt_CriticalSection(nullptr, 7);
}

MTRWLock MTCreateRWLock(void)
{
    MTRWLock lock = nullptr;
    OPALmt_RWLock(&lock, 0);
    return lock;
}

void MTDestroyRWLock(MTRWLock lock)
{
    OPALmt_RWLock(&lock, 1);
}

void MTRWLockReadBegin(MTRWLock lock)
{
    OPALmt_RWLock(&lock, 2);
}

void MTRWLockReadEnd(MTRWLock lock)
{
    OPALmt_RWLock(&lock, 3);
}

void MTRWLockWriteBegin(MTRWLock lock)
{
    OPALmt_RWLock(&lock, 4);
}

void MTRWLockWriteEnd(MTRWLock lock)
{
    OPALmt_RWLock(&lock, 5);
}

MTSemaphore MTCreateSemaphore(int32_t maximum, int32_t initial)
{
    MTSemaphore s = nullptr;
    OPALmt_Semaphore(&s, 0, maximum, initial);
    return s;
}

void MTDestroySemaphore(MTSemaphore semaphore)
{
    OPALmt_Semaphore(&semaphore, 1, 0, 0);
}

void MTSemaphoreSignal(MTSemaphore semaphore)
{
    OPALmt_Semaphore(&semaphore, 2, 0, 0);
}

void MTSemaphoreWait(MTSemaphore semaphore)
{
    OPALmt_Semaphore(&semaphore, 3, 0, 0);
}

MTSignal MTCreateSignal(void)
{
    MTSignal s = nullptr;
    OPALmt_Signal(&s, 0);
    return s;
}

void MTDestroySignal(MTSignal signal)
{
    OPALmt_Signal(&signal, 1);
}

void MTSignalSignal(MTSignal signal)
{
    OPALmt_Signal(&signal, 2);
}

void MTSignalWait(MTSignal signal)
{
    OPALmt_Signal(&signal, 3);
}

MTConditionVar MTCreateConditionVar(void)
{
    MTConditionVar c = nullptr;
    OPALmt_CondVar(&c, nullptr, 0);
    return c;
}

void MTDestroyConditionVar(MTConditionVar condition)
{
    OPALmt_CondVar(&condition, nullptr, 1);
}

void MTConditionVarWaitAndUnlock(MTConditionVar condition, MTLock lock)
{
    OPALmt_CondVar(&condition, &lock, 2);
}

void MTConditionVarSignal(MTConditionVar condition)
{
    OPALmt_CondVar(&condition, nullptr, 3);
}

void MTConditionVarSignalAll(MTConditionVar condition)
{
    OPALmt_CondVar(&condition, nullptr, 4);
}

/* ---- System queries ------------------------------------------------------------ */

MTThread MTSysGetThreadID(void)
{
    return (MTThread)CkptGetThreadData();
}

int32_t MTSysNumProcessors(void)
{
    int32_t n = __atomic_load_n(&g_numProcessors, __ATOMIC_RELAXED);
    if (n < 0) {
        n = OPALmt_ThreadOp(nullptr, OPALMT_NUMPROCESSORS);
        __atomic_store_n(&g_numProcessors, n, __ATOMIC_RELAXED);
    }
    return n;
}

int32_t MTSysMainThread(void)
{
    return OPALmt_ThreadOp(nullptr, OPALMT_ISMAIN);
}

int32_t MTSysNumaNodeCount(void)
{
    return OPALmt_ThreadOp(nullptr, OPALMT_NUMANODES);
}

/* A node query; a node outside 0..255 is no node. */
static int32_t NodeQuery(int32_t query, int32_t node)
{
    if (node < 0 || node > 0xFF)
        return 0;
    return OPALmt_ThreadOp(nullptr, OPALMT_NODEQUERY + query + node);
}

int32_t MTSysNumaNodeProcessorCount(int32_t node)
{
    return NodeQuery(OPALMT_NODEPROCS, node);
}

uint64_t MTSysNumaNodeProcessorMask(int32_t node)
{
    uint64_t high = (uint32_t)NodeQuery(OPALMT_NODEMASKHIGH, node);
    uint64_t low = (uint32_t)NodeQuery(OPALMT_NODEMASKLOW, node);
    return high << 32 | low;
}

/* ---- Slot values ------------------------------------------------------------------ */

/* The descriptor of an index; call under the global critical section. */
static MTSlotRec *DescriptorAt(int32_t index)
{
    if (index < 0 || index >= g_slotIndexCount)
        return nullptr;
    SlotBlock *b = (SlotBlock *)g_slotBlocks.elements[index / SLOTS_PER_BLOCK];
    return &b->slots[index % SLOTS_PER_BLOCK];
}

struct TakenValue {
    void *value;
    uint64_t size;
    MTSlotCleanupFunc cleanup;
    void *data;
};

/*
** Take the thread's first value at an index in from..to-1 whose descriptor
** is in use out of its array; call under the global critical section.
** Returns the index, or -1 when there is none.
*/
static int32_t TakeValue(MTThreadRec *t, int32_t from, int32_t to, TakenValue *out)
{
    if (to > t->slotValueCount)
        to = t->slotValueCount;
    for (int32_t i = from; i < to; i++) {
        void *v = t->slotValues[i];
        if (!v)
            continue;
        MTSlotRec *d = DescriptorAt(i);
        if (!d || !d->inUse)
            continue;
        t->slotValues[i] = nullptr;
        out->value = v;
        out->size = d->valueSize;
        out->cleanup = d->cleanup;
        out->data = d->data;
        return i;
    }
    return -1;
}

static void CallCleanup(const TakenValue *v)
{
    if (v->cleanup)
        v->cleanup(v->value, v->data);
}

/* Run a value's clean-up and free a sized value.  A clean-up that fails
** costs only its own value: the failure is absorbed. */
static void FinishValue(const TakenValue *v)
{
    if (v->cleanup) {
        if (!OPAL_CkptData()) {
            CallCleanup(v);
        } else if (CKPT_BEGIN()) {
            KxResult code;
            CkptSuckCode(&code);
            DBLprintf(1, "slot clean-up failed with %08" PRIx32 "\n", (uint32_t)code);
        } else {
            CallCleanup(v);
            CkptEnd();
        }
    }
    if (v->size)
        FreeHeap(v->value, (size_t)v->size);
}

/* Discard the thread's value at one index (when it has one). */
static void DiscardValue(MTThreadRec *t, int32_t index)
{
    TakenValue v;
    MTEnterGlobalCS();
    int32_t found = TakeValue(t, index, index + 1, &v);
    MTLeaveGlobalCS();
    if (found >= 0)
        FinishValue(&v);
}

void MtDiscardThreadSlots(MTThreadRec *t)
{
    TakenValue v;
    for (int32_t i = 0;; i++) {
        MTEnterGlobalCS();
        i = TakeValue(t, i, INT32_MAX, &v);
        MTLeaveGlobalCS();
        if (i < 0)
            break;
        FinishValue(&v);
    }
}

/* Grow the thread's array to the current index count. */
static void GrowSlotValues(MTThreadRec *t)
{
    if (CKPT_BEGIN()) {
        CkptPropagate();
        return;
    }
    CkptArm0(1, MTLeaveGlobalCS);
    MTEnterGlobalCS();
    int32_t count = g_slotIndexCount;
    if (count > t->slotValueCount) {
        void **grown = (void **)StdAlloc(sizeof(void *) * (size_t)count);
        if (!grown) { /* no frame took the failure */
            CkptEnd();
            return;
        }
        if (t->slotValueCount)
            memcpy(grown, t->slotValues, sizeof(void *) * (size_t)t->slotValueCount);
        FreeHeap(t->slotValues, sizeof(void *) * (size_t)t->slotValueCount);
        t->slotValues = grown;
        t->slotValueCount = count;
    }
    CkptEnd();
}

/* The calling thread's record with room for the slot's index; null when the
** thread has none or the array could not grow. */
static MTThreadRec *SlotThread(MTSlot slot)
{
    MTThreadRec *t = (MTThreadRec *)CkptGetThreadData();
    if (!t || !slot)
        return nullptr;
    if (slot->index >= t->slotValueCount) {
        GrowSlotValues(t);
        if (slot->index >= t->slotValueCount)
            return nullptr;
    }
    return t;
}

void *MTSlotGet(MTSlot slot)
{
    /* A slot without a value size holds null on a thread whose array does not reach it yet:
       answering that costs no allocation, so a read that cannot fail does not raise. */
    if (slot && !slot->valueSize) {
        MTThreadRec *t = (MTThreadRec *)CkptGetThreadData();
        return t && slot->index < t->slotValueCount ? t->slotValues[slot->index] : nullptr;
    }
    MTThreadRec *t = SlotThread(slot);
    if (!t)
        return nullptr;
    void *v = t->slotValues[slot->index];
    if (!v && slot->valueSize) {
        v = StdAlloc((size_t)slot->valueSize);
        t->slotValues[slot->index] = v;
    }
    return v;
}

void MTSlotSet(MTSlot slot, void *value)
{
    MTThreadRec *t = SlotThread(slot);
    if (!t)
        return;
    if (!slot->valueSize) {
        t->slotValues[slot->index] = value;
        return;
    }
    if (value) {
        DBprintf("can't set allocated slots directly\n");
        return;
    }
    DiscardValue(t, slot->index);
}

MTSlot MTSlotCreate(size_t valueSize, MTSlotCleanupFunc cleanup, void *data)
{
    if (CKPT_BEGIN()) {
        CkptPropagate();
        return nullptr;
    }
    CkptArm0(1, MTLeaveGlobalCS);
    MTEnterGlobalCS();
    MTSlotRec *d = nullptr;
    for (uint32_t b = 0; b < g_slotBlocks.count && !d; b++) {
        SlotBlock *block = (SlotBlock *)g_slotBlocks.elements[b];
        for (int k = 0; k < SLOTS_PER_BLOCK && !d; k++)
            if (!block->slots[k].inUse)
                d = &block->slots[k];
    }
    if (!d) {
        SlotBlock *block = (SlotBlock *)StdAlloc(sizeof *block);
        CkptArm2PS(0, StdFreeArm, block, sizeof *block);
        for (int k = 0; k < SLOTS_PER_BLOCK; k++)
            block->slots[k].index = g_slotIndexCount + k;
        OrdAppend(&g_slotBlocks, block);
        g_slotIndexCount += SLOTS_PER_BLOCK;
        d = &block->slots[0];
    }
    d->valueSize = valueSize;
    d->cleanup = cleanup;
    d->data = data;
    d->inUse = 1;
    CkptEnd();
    return d;
}

void MTSlotClear(MTSlot slot)
{
    if (!slot)
        return;
    MTEnterGlobalCS();
    for (ENode *n = g_threads.head; n->succ; n = n->succ)
        DiscardValue((MTThreadRec *)n, slot->index);
    MTLeaveGlobalCS();
}

void MTSlotDestroy(MTSlot slot)
{
    if (!slot)
        return;
    MTEnterGlobalCS();
    MTSlotClear(slot);
    slot->inUse = 0;
    slot->cleanup = nullptr;
    slot->data = nullptr;
    slot->valueSize = 0;
    MTLeaveGlobalCS();
}

/* ---- Threads ----------------------------------------------------------------------- */

void MtFreeRecord(MTThreadRec *t)
{
    OrdFree(&t->args);
    FreeHeap(t->slotValues, sizeof(void *) * (size_t)t->slotValueCount);
    FreeHeap(t, sizeof *t);
}

MTThread MTThreadCreateNuma(MTThreadFunc function, void *argument, int32_t priority,
                            int32_t node, uint64_t mask)
{
    if (CKPT_BEGIN()) {
        CkptPropagate();
        return nullptr;
    }
    MTThreadRec *t = (MTThreadRec *)StdAlloc(sizeof *t);
    CkptArm2PS(0, StdFreeArm, t, sizeof *t);
    t->function = function;
    t->argument = argument;
    t->priority = priority;
    t->platform = OPALmt_AllocThread(t, priority, node, mask);
    MTEnterGlobalCS();
    AddTail(&g_threads, &t->link);
    MTLeaveGlobalCS();
    CkptEnd();
    return t;
}

MTThread MTThreadCreate(MTThreadFunc function, void *argument, int32_t priority)
{
    return MTThreadCreateNuma(function, argument, priority, 0, 0);
}

void MTThreadSetArgs(MTThread thread, int32_t count, ...)
{
    if (!thread)
        return;
    thread->args.count = 0;
    if (count <= 0)
        return;
    OrdSetMax(&thread->args, (uint32_t)count); /* may raise; nothing is open yet */
    va_list ap;
    va_start(ap, count);
    for (int32_t i = 0; i < count; i++)
        OrdAppend(&thread->args, va_arg(ap, void *)); /* room reserved: cannot fail */
    va_end(ap);
}

int32_t MTThreadArgCount(MTThread thread)
{
    return thread ? (int32_t)thread->args.count : 0;
}

void *MTThreadGetArg(MTThread thread, int32_t index)
{
    return thread ? OrdAt(&thread->args, index) : nullptr;
}

static void StoreExitCode(MTThreadRec *t, int32_t code)
{
    __atomic_store_n(&t->exitCode, code, __ATOMIC_RELAXED);
}

int32_t MTThreadExitCode(MTThread thread)
{
    return thread ? __atomic_load_n(&thread->exitCode, __ATOMIC_RELAXED) : 0;
}

int32_t MTThreadRunning(MTThread thread)
{
    return thread ? OPALmt_ThreadOp(thread->platform, OPALMT_RUNNING) : 0;
}

int32_t MTThreadRun(MTThread thread)
{
    if (!thread)
        return 0;
    int32_t running = MTThreadRunning(thread);
    if (running)
        return running;
    StoreExitCode(thread, 0);
    OPALmt_ThreadOp(thread->platform, OPALMT_START);
    return 0;
}

int32_t MTThreadWait(MTThread thread)
{
    if (!thread)
        return 0;
    OPALmt_ThreadOp(thread->platform, OPALMT_JOIN);
    return MTThreadExitCode(thread);
}

void ExecuteThread(MTThread thread)
{
    if (!thread)
        return;
    CkptSetThreadData(thread);
    if (MTThreadExitCode(thread) != 0)
        MtReportCheck("mt", __LINE__, "bad initial thread exit value");
    if (!thread->function) {
        MtReportCheck("mt", __LINE__, "null thread func before execution");
    } else {
        StoreExitCode(thread, thread->function(thread, thread->argument));
        if (!thread->function)
            MtReportCheck("mt", __LINE__, "null thread func after execution");
    }
    MtDiscardThreadSlots(thread);
}

void MtRunThread(MTThreadRec *t)
{
    /*
    ** The outermost frame: a failure that the thread function passed on ends
    ** the run with its code as the exit code.  A stop lands here once for
    ** every frame it unwinds (see StopUnwind) and raises again until this
    ** frame is the last; a stopped run keeps the exit code 0.
    */
    if (CKPT_BEGIN()) {
        if (t->stopping && CkptLevel() >= 0)
            CkptThrow(KXe_FAILED);
        KxResult code;
        CkptSuckCode(&code);
        if (!t->stopping)
            StoreExitCode(t, code);
        t->stopping = 0;
        return;
    }
    ExecuteThread(t);
    CkptEnd();
}

/*
** Stop threads under the kill critical section: all are asked first, then
** each is awaited against one deadline, so stopping a group costs at most
** one grace period.  The slot values of those that ended are discarded.
*/
static void StopThreads(MTThreadRec *const *threads, uint32_t count)
{
    MTKillProtect();
    struct timespec deadline;
    OpalStopDeadline(&deadline);
    for (uint32_t i = 0; i < count; i++)
        OpalRequestStop(threads[i]->platform);
    for (uint32_t i = 0; i < count; i++)
        OpalAwaitStop(threads[i]->platform, &deadline);
    MTKillUnprotect();
    for (uint32_t i = 0; i < count; i++)
        if (!MTThreadRunning(threads[i]))
            MtDiscardThreadSlots(threads[i]);
}

/* Unlist and free a stopped thread; one still running frees its record
** itself when it ends. */
static void DestroyStopped(MTThreadRec *t)
{
    MTEnterGlobalCS();
    Remove(&t->link);
    MTLeaveGlobalCS();
    if (!OpalReleaseThread(t->platform))
        return;
    t->platform = nullptr;
    MtDiscardThreadSlots(t);
    MtFreeRecord(t);
}

void MTThreadStop(MTThread thread)
{
    if (thread)
        StopThreads(&thread, 1);
}

void MTThreadDestroy(MTThread thread)
{
    if (!thread)
        return;
    if (thread == &g_mainThread) {
        DBprintf("MTThreadDestroy: the main thread's record is not destroyed\n");
        return;
    }
    StopThreads(&thread, 1);
    DestroyStopped(thread);
}

/* ---- NUMA placement ---------------------------------------------------------------- */

static void LogPlacement(const char *who, int32_t thread, int32_t node, int32_t processor,
                         uint64_t mask)
{
    if (DBtest("numa"))
        DBSprintf_SkipDBtest("numa", "%s: thread %d node:%d proc:%d mask:%016" PRIX64 "\n", who,
                             (int)thread, (int)node, (int)processor, mask);
}

int32_t MTCreateThreads(MTThread *threads, int32_t count, MTThreadFunc function,
                        void *argument, int32_t priority, int32_t affinity)
{
    volatile int32_t made = 0;
    if (CKPT_BEGIN()) {
        for (int32_t i = 0; i < made; i++)
            MTThreadDestroy(threads[i]);
        CkptPropagate();
        return 0;
    }
    int32_t nodes = MTSysNumaNodeCount();
    const int32_t placement = nodes == 0 ? 0 : affinity;
    if (DBtest("numa"))
        DBSprintf_SkipDBtest("numa", "MTCreateThreads:%d affinity:%0x numaNodes:%d\n", (int)count,
                             (unsigned)placement, (int)nodes);
    int32_t node = 0, processor = 0, nodeCount = 0;
    uint64_t mask = 0;
    if (placement >= 1 && placement <= 254) {
        node = placement - 1 < nodes ? placement - 1 : nodes - 1;
        mask = MTSysNumaNodeProcessorMask(node);
        nodeCount = MTSysNumaNodeProcessorCount(node);
    } else if (placement == 255) {
        mask = MTSysNumaNodeProcessorMask(0);
        nodeCount = MTSysNumaNodeProcessorCount(0);
    }
    for (int32_t i = 0; i < count; i++) {
        MTThread t;
        if (placement >= 1 && placement <= 254) {
            LogPlacement("MTCreateThreads", i, node, processor++, mask);
            t = MTThreadCreateNuma(function, argument, priority, node, mask);
        } else if (placement == 255) {
            while (node < nodes && processor >= nodeCount) {
                if (++node < nodes) {
                    mask = MTSysNumaNodeProcessorMask(node);
                    nodeCount = MTSysNumaNodeProcessorCount(node);
                }
                processor = 0;
            }
            if (node < nodes) {
                LogPlacement("MTCreateThreads", i, node, processor++, mask);
                t = MTThreadCreateNuma(function, argument, priority, node, mask);
            } else {
                t = MTThreadCreate(function, argument, priority);
            }
        } else {
            t = MTThreadCreate(function, argument, priority);
        }
        threads[i] = t;
        made = i + 1;
    }
    CkptEnd();
    return count;
}

/* ---- Groups ---------------------------------------------------------------------- */

MTGroup MTGroupCreate(int32_t priority)
{
    MTGroupRec *g = (MTGroupRec *)StdAlloc(sizeof *g);
    if (!g)
        return nullptr;
    g->priority = priority;
    g->nodeCount = MTSysNumaNodeCount();
    return g;
}

/* The next thread's node and mask: the processors of the current node are
** filled first, then the next node's, wrapping after the last. */
static void GroupPlace(MTGroupRec *g, int32_t number, int32_t *node, uint64_t *mask)
{
    if (g->nodeProcessorCount != 0 && g->processorIndex >= g->nodeProcessorCount) {
        g->currentNode = g->currentNode + 1 < g->nodeCount ? g->currentNode + 1 : 0;
        g->processorIndex = 0;
        g->nodeMask = MTSysNumaNodeProcessorMask(g->currentNode);
        g->nodeProcessorCount = MTSysNumaNodeProcessorCount(g->currentNode);
    } else if (g->processorIndex == 0) {
        g->nodeMask = MTSysNumaNodeProcessorMask(g->currentNode);
        g->nodeProcessorCount = MTSysNumaNodeProcessorCount(g->currentNode);
    }
    LogPlacement("MTGroupAddThreads", number, g->currentNode, g->processorIndex, g->nodeMask);
    *node = g->currentNode;
    *mask = g->nodeMask;
    g->processorIndex++;
}

int32_t MTGroupAddThreads(MTGroup group, MTThreadFunc function, void *argument, int32_t count)
{
    if (!group)
        return 0;
    if (CKPT_BEGIN()) {
        MTGroupClear(group);
        CkptPropagate();
        return 0;
    }
    if (count > 0)
        OrdIncrementMax(&group->threads, (uint32_t)count);
    for (int32_t i = 0; i < count; i++) {
        MTThread t;
        if (group->nodeCount != 0) {
            int32_t node;
            uint64_t mask;
            GroupPlace(group, i, &node, &mask);
            t = MTThreadCreateNuma(function, argument, group->priority, node, mask);
        } else {
            t = MTThreadCreate(function, argument, group->priority);
        }
        OrdAppend(&group->threads, t); /* room reserved: cannot fail */
        MTThreadSetArgs(t, 1, group->data);
    }
    CkptEnd();
    return 1;
}

void MTGroupSetData(MTGroup group, void *data)
{
    if (group)
        group->data = data;
}

int32_t MTGroupNumThreads(MTGroup group)
{
    return group ? (int32_t)group->threads.count : 0;
}

MTThread MTGroupGetThread(MTGroup group, int32_t index)
{
    return group ? (MTThread)OrdAt(&group->threads, index) : nullptr;
}

int32_t MTGroupGetThreadIndex(MTGroup group)
{
    MTThread self = MTSysGetThreadID();
    if (!group || !self)
        return -1;
    for (uint32_t i = 0; i < group->threads.count; i++)
        if (group->threads.elements[i] == self && MTThreadRunning(self))
            return (int32_t)i;
    return -1;
}

int32_t MTGroupRun(MTGroup group)
{
    int32_t result = 0;
    if (!group)
        return 0;
    /* The kits of the threads to start, made at once. */
    int32_t starting = 0;
    for (uint32_t i = 0; i < group->threads.count; i++)
        starting += !MTThreadRunning((MTThread)group->threads.elements[i]);
    OpalReserveKits(starting);
    for (uint32_t i = 0; i < group->threads.count; i++)
        result = MTThreadRun((MTThread)group->threads.elements[i]);
    return result;
}

void MTGroupWait(MTGroup group)
{
    if (!group)
        return;
    for (uint32_t i = 0; i < group->threads.count; i++)
        MTThreadWait((MTThread)group->threads.elements[i]);
}

int32_t MTGroupRunning(MTGroup group)
{
    if (!group)
        return 0;
    for (uint32_t i = 0; i < group->threads.count; i++)
        if (MTThreadRunning((MTThread)group->threads.elements[i]))
            return 1;
    return 0;
}

void MTGroupStop(MTGroup group)
{
    if (group)
        StopThreads((MTThreadRec *const *)group->threads.elements, group->threads.count);
}

void MTGroupClear(MTGroup group)
{
    if (!group)
        return;
    MTGroupStop(group);
    for (uint32_t i = 0; i < group->threads.count; i++)
        DestroyStopped((MTThreadRec *)group->threads.elements[i]);
    OrdFree(&group->threads);
}

void MTGroupDestroy(MTGroup group)
{
    if (!group)
        return;
    MTGroupClear(group);
    FreeHeap(group, sizeof *group);
}

/* ---- Thread-layer start-up --------------------------------------------------------- */

/* Undo the listing of the main thread's record. */
static void UnlistMainThread(void)
{
    MTEnterGlobalCS();
    Remove(&g_mainThread.link);
    MTLeaveGlobalCS();
    if (CkptGetThreadData() == &g_mainThread)
        CkptSetThreadData(nullptr);
}

/* The slot blocks there were when the first start began. */
static uint32_t g_blocksBeforeStart;

/* Undo of a failed first start: the slot blocks its slots made go again
** (those made before it stay, for the last shut-down to free). */
static void FreeStartedSlotBlocks(void)
{
    MTEnterGlobalCS();
    while (g_slotBlocks.count > g_blocksBeforeStart)
        FreeHeap(OrdPop(&g_slotBlocks), sizeof(SlotBlock));
    if (g_slotBlocks.count == 0)
        OrdFree(&g_slotBlocks);
    g_slotIndexCount = (int32_t)g_slotBlocks.count * SLOTS_PER_BLOCK;
    MTLeaveGlobalCS();
}

int32_t MTStartup(void)
{
    if (g_startupCount++ > 0)
        return 1;
    if (CKPT_BEGIN()) {
        g_startupCount--;
        CkptPropagate();
        return 0;
    }
    g_blocksBeforeStart = g_slotBlocks.count;
    CkptArm0(0, FreeStartedSlotBlocks);
    MTEnterGlobalCS();
    AddTail(&g_threads, &g_mainThread.link);
    MTLeaveGlobalCS();
    CkptArm0(0, UnlistMainThread);
    CkptSetThreadData(&g_mainThread);
    MtServicesStartup();
    CkptEnd();
    return 1;
}

void MTShutdown(void)
{
    if (g_startupCount <= 0 || --g_startupCount > 0)
        return;
    MtServicesShutdown();
    MtDiscardThreadSlots(&g_mainThread);
    UnlistMainThread();
    MTEnterGlobalCS();
    FreeHeap(g_mainThread.slotValues, sizeof(void *) * (size_t)g_mainThread.slotValueCount);
    g_mainThread.slotValues = nullptr;
    g_mainThread.slotValueCount = 0;
    for (uint32_t b = 0; b < g_slotBlocks.count; b++)
        FreeHeap(g_slotBlocks.elements[b], sizeof(SlotBlock));
    OrdFree(&g_slotBlocks);
    g_slotIndexCount = 0;
    MTLeaveGlobalCS();
}
