/*
** Waterfalls: a self-expanding set of high-priority threads that run one
** waterfall job, claim portions of it under one lock and meet at barriers
** between its stages.
**
** Barriers count stages with a generation number: a thread that waits at a
** barrier records the generation under the lock and waits until the last
** thread of the stage has moved it on (after the stage-complete step), or
** until a failure is stored.  A wake-up of the condition variable for any
** other reason leaves the generation as it was and the thread waits again.
**
** The state keeps its own array of threads, with room for the maximum made
** at the start, so adding a thread (under the lock, by a worker) never moves
** the array and the caller's join walk reads it under the same lock.
*/
#include "brevik/ckpt.h"
#include "brevik/heap.h"
#include "brevik/workq.h"
#include "mt/svcint.h"

const GUID kMtWaterfallJobIID = {0x2B845B2A, 0x06BE, 0x4C90, {0x8E, 0x50, 0x58, 0xF7, 0xFB, 0xEE, 0xC2, 0x5E}};

struct WaterfallState {
    Ord threads;            /* MTThread, in the order added; room for maximum */
    MTLock lock;
    MTConditionVar cond;
    int32_t maximum;
    int32_t failure;        /* 0 while none; written under the lock */
    int32_t mayAdd;         /* written under the lock */
    int32_t arrived;        /* threads at the current barrier */
    uint32_t stageGen;      /* moves on when a barrier opens */
};

static MTWaterfallHookFunc g_hook;

void MTWaterfallSetTestHook(MTWaterfallHookFunc hook)
{
    __atomic_store_n(&g_hook, hook, __ATOMIC_SEQ_CST);
}

static void CallHook(MTConditionVar cond, MTLock lock)
{
    MTWaterfallHookFunc hook = __atomic_load_n(&g_hook, __ATOMIC_SEQ_CST);
    if (hook)
        hook(cond, lock);
}

static int32_t LoadFlag(const int32_t *flag)
{
    return __atomic_load_n(flag, __ATOMIC_ACQUIRE);
}

static void StoreFlag(int32_t *flag, int32_t value)
{
    __atomic_store_n(flag, value, __ATOMIC_RELEASE);
}

static void UnlockArm(void *state)
{
    MTLockUnlock(((WaterfallState *)state)->lock);
}

/* Opens a locked region of the caller's frame: the lock goes at its end. */
static void LockArmed(WaterfallState *s)
{
    CkptArm1(1, UnlockArm, s);
    MTLockLock(s->lock);
}

static void RaiseIfFailed(KxResult code)
{
    if (code < 0)
        CkptRecover(code);
}

static KxResult CallStep(XObject wf, int slot)
{
    return XCOM_METHOD(wf, slot, WaterfallStepFunc)(wf);
}

static int32_t CallNext(XObject wf)
{
    return XCOM_METHOD(wf, WATERFALL_SLOT_NEXT, WaterfallNextFunc)(wf);
}

static void StoreFailure(WaterfallState *s, KxResult code)
{
    MTLockLock(s->lock);
    StoreFlag(&s->failure, code);
    MTConditionVarSignalAll(s->cond);
    MTLockUnlock(s->lock);
}

static int32_t WaterfallWorker(MTThread self, void *argument);

/*
** Adds and starts a thread for job, which it takes over (released here on a
** failure); call holding the lock.  0, or the failure code.
*/
static KxResult AddWorker(WaterfallState *s, XObject job)
{
    MTThread volatile t = nullptr;
    if (CKPT_BEGIN()) {
        KxResult code = 0;
        CkptSuckCode(&code);
        if (t) {
            OrdRemoveElt(&s->threads, t);
            MTThreadDestroy(t);
        }
        XObjectRelease(job);
        return code < 0 ? code : KXe_FAILED;
    }
    if (s->threads.count >= s->threads.capacity)
        CkptRecover(KXe_THREADLIMIT);
    t = MTThreadCreate(WaterfallWorker, job, MT_PRIORITY_HIGH);
    MTThreadSetArgs(t, 1, s);
    OrdAppend(&s->threads, t); /* room reserved: cannot fail */
    MTThreadRun(t);
    CkptEnd();
    return 0;
}

/* One split attempt (step a of the worker). */
static void TrySplit(WaterfallState *s, XObject wf)
{
    if (CKPT_BEGIN()) {
        CkptPropagate();
        return;
    }
    LockArmed(s);
    if (s->mayAdd) {
        if ((int32_t)s->threads.count >= s->maximum) {
            /* The set is full: nothing to split for until a barrier says so. */
            StoreFlag(&s->mayAdd, 0);
        } else {
            XObject job = nullptr;
            KxResult code = XCOM_METHOD(wf, WATERFALL_SLOT_SPLIT, WaterfallSplitFunc)(wf, &job);
            if (code < 0 || !job) {
                XObjectRelease(job);
                StoreFlag(&s->mayAdd, 0);
            } else if (AddWorker(s, job) < 0) {
                StoreFlag(&s->mayAdd, 0);
            }
        }
    }
    CkptEnd();
}

/* The second next-step answer, under the lock (step b). */
static int32_t NextUnderLock(WaterfallState *s, XObject wf)
{
    if (CKPT_BEGIN()) {
        CkptPropagate();
        return WATERFALL_STEP_FINISHED;
    }
    LockArmed(s);
    int32_t answer = CallNext(wf);
    if (answer == WATERFALL_STEP_CLAIM) {
        RaiseIfFailed(CallStep(wf, WATERFALL_SLOT_CLAIM));
        answer = WATERFALL_STEP_WORK;
    }
    CkptEnd();
    return answer;
}

/* A barrier (step e). */
static void Barrier(WaterfallState *s, XObject wf)
{
    volatile KxResult code = 0;
    if (CKPT_BEGIN()) {
        CkptPropagate();
        return;
    }
    LockArmed(s);
    s->arrived++;
    if (s->arrived >= (int32_t)s->threads.count) {
        s->arrived = 0;
        StoreFlag(&s->mayAdd, (int32_t)s->threads.count < s->maximum ? 1 : 0);
        code = CallStep(wf, WATERFALL_SLOT_COMPLETE);
        if (code >= 0)
            code = CallStep(wf, WATERFALL_SLOT_CLAIM);
        s->stageGen++;
        MTConditionVarSignalAll(s->cond);
    } else {
        uint32_t stage = s->stageGen;
        while (s->stageGen == stage && LoadFlag(&s->failure) >= 0)
            MTConditionVarWaitAndUnlock(s->cond, s->lock);
        if (LoadFlag(&s->failure) >= 0)
            code = CallStep(wf, WATERFALL_SLOT_CLAIM);
    }
    CkptEnd();
    RaiseIfFailed(code);
}

/* The worker's loop; 0 when it finished, else the failure that ended it. */
static KxResult RunWorker(WaterfallState *s, XObject job)
{
    XObject volatile wf = nullptr;
    if (CKPT_BEGIN()) {
        KxResult code = 0;
        CkptSuckCode(&code);
        XObjectRelease(wf);
        return code < 0 ? code : KXe_FAILED;
    }
    wf = XObjectMorph(job, &kMtWaterfallJobIID);
    /* Before a first choice an unknown answer means work. */
    int32_t choice = WATERFALL_STEP_WORK;
    while (LoadFlag(&s->failure) >= 0) {
        if (LoadFlag(&s->mayAdd)) {
            TrySplit(s, wf);
            continue;
        }
        CallNext(wf); /* only the answer under the lock counts */
        int32_t answer = NextUnderLock(s, wf);
        if (answer == WATERFALL_STEP_FINISHED)
            break;
        if (answer == WATERFALL_STEP_WORK || answer == WATERFALL_STEP_BARRIER)
            choice = answer;
        if (choice == WATERFALL_STEP_WORK)
            RaiseIfFailed(CallStep(wf, WATERFALL_SLOT_WORK));
        else
            Barrier(s, wf);
    }
    CkptEnd();
    XObjectRelease(wf);
    return 0;
}

static int32_t WaterfallWorker(MTThread self, void *argument)
{
    XObject job = (XObject)argument;
    WaterfallState *s = (WaterfallState *)MTThreadGetArg(self, 0);
    KxResult code = RunWorker(s, job);
    if (code < 0)
        StoreFailure(s, code);
    XObjectRelease(job);
    return code < 0 ? code : 1;
}

static void DestroyState(WaterfallState *s)
{
    CallHook(nullptr, nullptr);
    for (uint32_t i = 0; i < s->threads.count; i++)
        MTThreadDestroy((MTThread)s->threads.elements[i]);
    OrdFree(&s->threads);
    if (s->cond)
        MTDestroyConditionVar(s->cond);
    if (s->lock)
        MTDestroyLock(s->lock);
    FreeHeap(s, sizeof *s);
}

/* Joins every thread, also those added while it waits. */
static void JoinAll(WaterfallState *s)
{
    MTLockLock(s->lock);
    for (uint32_t i = 0; i < s->threads.count; i++) {
        MTThread t = (MTThread)s->threads.elements[i];
        MTLockUnlock(s->lock);
        MTThreadWait(t);
        MTLockLock(s->lock);
    }
    MTLockUnlock(s->lock);
}

void MTProcessWaterfall(XObject job, int32_t maximum)
{
    WaterfallState *volatile s = nullptr;
    if (CKPT_BEGIN()) {
        if (s)
            DestroyState(s);
        CkptPropagate();
        return;
    }
    if (!job)
        CkptRecover(KXe_BADARG);
    int32_t processors = MTSysNumProcessors();
    if (processors < 1)
        processors = 1;
    s = (WaterfallState *)StdAlloc(sizeof(WaterfallState));
    s->maximum = maximum > 0 ? (maximum < processors ? maximum : processors)
                             : maximum == 0 ? processors : 1;
    s->mayAdd = 1;
    OrdSetMax(&s->threads, (uint32_t)s->maximum);
    s->lock = MTCreateLock();
    s->cond = MTCreateConditionVar();
    if (!s->lock || !s->cond)
        CkptRecover(KXe_OUTOFMEMORY);
    CallHook(s->cond, s->lock);
    XObjectAddRef(job);
    MTLockLock(s->lock);
    KxResult code = AddWorker(s, job);
    MTLockUnlock(s->lock);
    RaiseIfFailed(code);
    JoinAll(s);
    code = LoadFlag(&s->failure);
    CkptEnd();
    DestroyState(s);
    RaiseIfFailed(code);
}
