/*
** Steppers and step sequences.
**
** A sequence keeps its steppers in an intrusive list in descending static
** priority.  Marking a sequence for a new choice marks its parents too, up
** to the first one already marked.  A nested sequence is represented in its
** parent by a system stepper whose client data is the nested sequence; its
** callbacks (below) step, suspend, reset, prioritise and trigger the nested
** sequence, and its free function decides through the nested sequence's
** remove function whether the nested sequence goes with it.
**
** Callbacks may attach, detach and reset steppers; list walks that call
** them take the next stepper before the call.
*/
#include "brevik/ckpt.h"
#include "brevik/db.h"
#include "brevik/elist.h"
#include "brevik/heap.h"
#include "brevik/mt.h"
#include "brevik/stepper.h"
#include "brevik/sysinfo.h"

struct StepperRec {
    ENode node;                 /* first: position in the sequence's list */
    int32_t priority;           /* static priority */
    const char *name;           /* not copied */
    SeqSysRec *sequence;        /* attached to, or null */
    void *clientData;
    int32_t state;              /* STEPPER_* */
    MTThread thread;            /* while threaded */
    StepperFunc start;
    StepperFunc step;
    MTThreadFunc threadFn;
    StepperNotifyFunc suspend;
    StepperNotifyFunc resume;
    StepperNotifyFunc abortFn;
    StepperFunc trigger;
    StepperNotifyFunc freeFn;
    StepperFunc priorityFn;
    StepperNotifyFunc reset;
};

struct SeqSysRec {
    EList steppers;             /* descending static priority */
    StepperRec *current;        /* the stepper in state 2 */
    int32_t reschedule;         /* 1: the choice must be made again */
    int32_t hasTriggers;        /* 1: some stepper has a trigger function */
    SeqSysRec *parent;          /* the sequence this one is nested in */
    StepperRec *system;         /* its stepper in the parent */
    StepperFunc remove;
    void *data;
};

/* The dynamic priority of the current stepper without a priority function. */
#define CURRENT_PRIORITY 32000

/* How long a step sleeps while only stepper threads run. */
#define THREAD_WAIT_MS 500

#define STEPPER_CHECK_FAILED(code, a, b) DB_CHECK_FAILED("mt", (code), (a), (b))

/* ---- Lists and marks -------------------------------------------------------------- */

/*
** Walks go over the list's nodes; a node with a successor is a stepper (the
** node is its first field), the last one is the tail sentinel.
*/
static inline StepperRec *AsStepper(ENode *e) { return reinterpret_cast<StepperRec *>(e); }

static inline void *SeqData(StepperRec *st)
{
    return st->sequence ? st->sequence->data : nullptr;
}

static void MarkReschedule(SeqSysRec *s)
{
    for (; s && !s->reschedule; s = s->parent)
        s->reschedule = 1;
}

/* After every stepper of strictly higher priority, before the rest. */
static void Place(StepperRec *st, SeqSysRec *s)
{
    StepperRec *after = nullptr;
    for (ENode *e = s->steppers.head; e->succ && AsStepper(e)->priority > st->priority; e = e->succ)
        after = AsStepper(e);
    Insert(&s->steppers, &st->node, after ? &after->node : nullptr);
}

static int32_t NestedTrigger(void *clientData, void *seqData);

/*
** The has-triggers flag of s; a nested sequence's system stepper gets the
** nested trigger while it is set; and so on up the chain of parents.
*/
static void RecomputeTriggers(SeqSysRec *s)
{
    for (; s; s = s->parent) {
        int32_t any = 0;
        for (ENode *e = s->steppers.head; e->succ; e = e->succ)
            if (AsStepper(e)->trigger)
                any = 1;
        s->hasTriggers = any;
        if (!s->parent || !s->system)
            return;
        s->system->trigger = any ? NestedTrigger : nullptr;
    }
}

/* Destroys the stepper's thread, the field cleared first. */
static void DropThread(StepperRec *st)
{
    MTThread t = st->thread;
    st->thread = nullptr;
    MTThreadDestroy(t);
}

/*
** The shared abort: an attached stepper that runs or is suspended has its
** abort function called (a running one stops being current), one on a
** thread has its thread stopped and destroyed; the state becomes idle.
*/
static void AbortStepper(StepperRec *st)
{
    SeqSysRec *s = st->sequence;
    if (s) {
        int32_t state = st->state;
        if (state == STEPPER_RUNNING || state == STEPPER_SUSPENDED) {
            if (st->abortFn)
                st->abortFn(st->clientData, s->data);
            if (state == STEPPER_RUNNING && s->current == st)
                s->current = nullptr;
        } else if (state == STEPPER_THREADED) {
            DropThread(st);
        }
    }
    st->state = STEPPER_IDLE;
}

/* ---- Steppers ---------------------------------------------------------------------- */

/*
** StepperCreate: a zero-filled record (idle, not attached).  Raises
** 0x80000002 from the allocation; null when that cannot be passed on.
*/
Stepper StepperCreate(int32_t priority, const char *name, StepperFunc start, MTThreadFunc threadFn,
                      StepperFunc step, void *clientData)
{
    StepperRec *st = static_cast<StepperRec *>(StdAlloc(sizeof(StepperRec)));
    if (!st)
        return nullptr;
    st->priority = priority;
    st->name = name;
    st->start = start;
    st->threadFn = threadFn;
    st->step = step;
    st->clientData = clientData;
    st->state = STEPPER_IDLE;
    return st;
}

void StepperStateFuncs(Stepper stepper, StepperNotifyFunc abortFn, StepperNotifyFunc suspendFn,
                       StepperNotifyFunc resumeFn)
{
    stepper->abortFn = abortFn;
    stepper->suspend = suspendFn;
    stepper->resume = resumeFn;
}

void StepperObjFuncs(Stepper stepper, StepperNotifyFunc freeFn) { stepper->freeFn = freeFn; }

void StepperSetTrigger(Stepper stepper, StepperFunc trigger)
{
    stepper->trigger = trigger;
    RecomputeTriggers(stepper->sequence);
}

/*
** StepperAttach: a stepper still attached elsewhere is detached first, so
** it is never linked into two lists.  The has-triggers flags are recomputed
** up the chain of parents, as a trigger change does.
*/
void StepperAttach(Stepper stepper, SeqSys sequence)
{
    if (stepper->sequence)
        StepperDetach(stepper);
    Place(stepper, sequence);
    stepper->sequence = sequence;
    MarkReschedule(sequence);
    RecomputeTriggers(sequence);
}

void StepperDetach(Stepper stepper)
{
    AbortStepper(stepper);
    SeqSysRec *old = stepper->sequence;
    if (!old)
        return;
    Remove(&stepper->node);
    stepper->sequence = nullptr;
    RecomputeTriggers(old);
}

void StepperSetPriority(Stepper stepper, int32_t priority)
{
    stepper->priority = priority;
    SeqSysRec *s = stepper->sequence;
    if (!s)
        return;
    Remove(&stepper->node);
    Place(stepper, s);
    MarkReschedule(s);
}

void StepperAbort(Stepper stepper) { AbortStepper(stepper); }

void StepperReset(Stepper stepper)
{
    AbortStepper(stepper);
    if (stepper->reset)
        stepper->reset(stepper->clientData, SeqData(stepper));
    stepper->state = STEPPER_READY;
    MarkReschedule(stepper->sequence);
}

void StepperDestroy(Stepper stepper)
{
    if (!stepper)
        return;
    if (stepper->sequence)
        StepperDetach(stepper);
    if (stepper->freeFn)
        stepper->freeFn(stepper->clientData, nullptr);
    FreeHeap(stepper, sizeof(StepperRec));
}

void *StepperGetData(Stepper stepper) { return stepper->clientData; }

int32_t StepperIsRunning(Stepper stepper) { return stepper->state == STEPPER_RUNNING; }

/* ---- Sequences --------------------------------------------------------------------- */

/* SeqSysCreate: raises 0x80000002 from the allocation (null when not passed on). */
SeqSys SeqSysCreate(void *data)
{
    SeqSysRec *s = static_cast<SeqSysRec *>(StdAlloc(sizeof(SeqSysRec)));
    if (!s)
        return nullptr;
    NewList(&s->steppers);
    s->data = data;
    return s;
}

/*
** SeqSysDestroy: a nested sequence first loses its system stepper (destroyed
** without consulting the remove function), so the parent keeps no stepper
** that points at a freed sequence.
*/
void SeqSysDestroy(SeqSys sequence)
{
    if (!sequence)
        return;
    if (StepperRec *system = sequence->system) {
        system->freeFn = nullptr;
        StepperDestroy(system);
        sequence->system = nullptr;
        sequence->parent = nullptr;
    }
    while (sequence->steppers.head->succ)
        StepperDestroy(AsStepper(sequence->steppers.head));
    FreeHeap(sequence, sizeof(SeqSysRec));
}

void SeqSysSetRemove(SeqSys sequence, StepperFunc removeFn) { sequence->remove = removeFn; }

int32_t SeqSysTopPriority(SeqSys sequence)
{
    for (ENode *e = sequence->steppers.head, *next; e->succ; e = next) {
        next = e->succ;
        StepperRec *n = AsStepper(e);
        if (n->state != STEPPER_IDLE || (n->trigger && n->trigger(n->clientData, sequence->data)))
            return n->priority;
    }
    return STEPPER_NO_PRIORITY;
}

static void ResetAll(SeqSysRec *s)
{
    for (ENode *e = s->steppers.head, *next; e->succ; e = next) {
        next = e->succ;
        StepperRec *n = AsStepper(e);
        StepperReset(n);
    }
}

void SeqSysReset(SeqSys sequence)
{
    ResetAll(sequence);
    if (sequence->parent && sequence->system)
        StepperReset(sequence->system);
}

/* ---- The system stepper of a nested sequence --------------------------------------- */

static int32_t NestedStep(void *clientData, void *) { return SeqSysStep(static_cast<SeqSysRec *>(clientData)); }

/* Abort and reset: every stepper of the nested sequence is reset. */
static void NestedReset(void *clientData, void *) { ResetAll(static_cast<SeqSysRec *>(clientData)); }

static void NestedSuspend(void *clientData, void *)
{
    SeqSysRec *s = static_cast<SeqSysRec *>(clientData);
    StepperRec *cur = s->current;
    if (!cur)
        return;
    if (cur->suspend)
        cur->suspend(cur->clientData, s->data);
    cur->state = STEPPER_SUSPENDED;
    s->current = nullptr;
}

/*
** The first idle stepper of the nested sequence whose trigger fires becomes
** ready and the nested sequence is marked (its own flag only).  Steppers
** that are not idle are not asked: making one of them ready would lose its
** place (a current or suspended stepper) or its thread.
*/
static int32_t NestedTrigger(void *clientData, void *)
{
    SeqSysRec *s = static_cast<SeqSysRec *>(clientData);
    for (ENode *e = s->steppers.head, *next; e->succ; e = next) {
        next = e->succ;
        StepperRec *n = AsStepper(e);
        if (n->state == STEPPER_IDLE && n->trigger && n->trigger(n->clientData, s->data)) {
            n->state = STEPPER_READY;
            s->reschedule = 1;
            return 1;
        }
    }
    return 0;
}

static int32_t NestedPriority(void *clientData, void *)
{
    SeqSysRec *s = static_cast<SeqSysRec *>(clientData);
    if (s->current && !s->reschedule)
        return s->current->priority;
    for (ENode *e = s->steppers.head; e->succ; e = e->succ)
        if (AsStepper(e)->state != STEPPER_IDLE)
            return AsStepper(e)->priority;
    return STEPPER_NO_PRIORITY;
}

/* The nested sequence stands alone again, or goes when its remove function says so. */
static void NestedFree(void *clientData, void *)
{
    SeqSysRec *s = static_cast<SeqSysRec *>(clientData);
    s->system = nullptr;
    s->parent = nullptr;
    if (s->remove && s->remove(nullptr, s->data))
        SeqSysDestroy(s);
}

Stepper SeqSysAddSystem(SeqSys parent, SeqSys sequence, int32_t priority)
{
    if (sequence->system) {
        STEPPER_CHECK_FAILED(KXe_BADARG, "SeqSysAddSystem:", "sequence nested already");
        return nullptr;
    }
    for (SeqSysRec *p = parent; p; p = p->parent)
        if (p == sequence) {
            STEPPER_CHECK_FAILED(KXe_BADARG, "SeqSysAddSystem:", "nesting would make a cycle");
            return nullptr;
        }
    StepperRec *st = StepperCreate(priority, "SYSTEM_STEPPER", nullptr, nullptr, NestedStep, sequence);
    if (!st)
        return nullptr;
    st->abortFn = NestedReset;
    st->suspend = NestedSuspend;
    st->freeFn = NestedFree;
    st->priorityFn = NestedPriority;
    st->trigger = sequence->hasTriggers ? NestedTrigger : nullptr;
    sequence->system = st;
    StepperAttach(st, parent);
    sequence->parent = parent;
    StepperReset(st);
    st->reset = NestedReset;
    return st;
}

/* ---- Stepping ---------------------------------------------------------------------- */

/* A failed thread start leaves the stepper idle without a thread. */
static void ThreadStartFailed(void *record)
{
    StepperRec *st = static_cast<StepperRec *>(record);
    st->state = STEPPER_IDLE;
    DropThread(st);
}

static void StartThread(StepperRec *st)
{
    if (CKPT_BEGIN()) {
        CkptPropagate();
        return;
    }
    st->thread = MTThreadCreate(st->threadFn, st->clientData, MT_PRIORITY_NORMAL);
    st->state = STEPPER_THREADED;
    CkptArm1(0, ThreadStartFailed, st);
    MTThreadRun(st->thread);
    CkptEnd();
}

/* A ready stepper with a thread function: its thread starts, unless its
** start function refuses (then it is idle again). */
static void Launch(StepperRec *st, SeqSysRec *s)
{
    if (st->start && !st->start(st->clientData, s->data))
        st->state = STEPPER_IDLE;
    else
        StartThread(st);
}

/* A threaded stepper: true once its thread has ended (then destroyed, and
** the stepper is running); false while the thread runs. */
static bool CollectThread(StepperRec *st)
{
    if (MTThreadRunning(st->thread))
        return false;
    DropThread(st);
    st->state = STEPPER_RUNNING;
    return true;
}

/* Step 2: triggers, walked within the band of the first stepper that wants to run. */
static void PollTriggers(SeqSysRec *s)
{
    StepperRec *band = nullptr;
    for (ENode *e = s->steppers.head, *next; e->succ; e = next) {
        next = e->succ;
        StepperRec *n = AsStepper(e);
        if (band && n->priority < band->priority)
            return;
        switch (n->state) {
        case STEPPER_IDLE:
            if (!n->trigger || !n->trigger(n->clientData, s->data))
                continue;
            n->state = STEPPER_READY;
            MarkReschedule(s);
            /* a stepper of a thread is started at once, not chosen to step */
            if (n->threadFn)
                Launch(n, s);
            break;
        case STEPPER_THREADED:
            if (!CollectThread(n))
                continue;
            break;
        default:
            break;
        }
        if (!band)
            band = n;
    }
}

/* Step 3: the choice of the stepper that runs now. */
static void Choose(SeqSysRec *s)
{
    StepperRec *best = nullptr;
    int32_t bestPriority = 0;
    for (ENode *e = s->steppers.head, *next; e->succ; e = next) {
        next = e->succ;
        StepperRec *n = AsStepper(e);
        if (best && n->priority < best->priority)
            break;
        if (n->state == STEPPER_IDLE)
            continue;
        if (n->state == STEPPER_THREADED && !CollectThread(n))
            continue;
        int32_t p = n->priorityFn ? n->priorityFn(n->clientData, s->data)
                                  : (n == s->current ? CURRENT_PRIORITY : 0);
        if (!best || p > bestPriority || (p == bestPriority && n == s->current)) {
            best = n;
            bestPriority = p;
        }
    }
    if (!best) {
        s->reschedule = 0;
        return;
    }
    if (best == s->current)
        return; /* stays marked: the choice is made again at the next step */
    if (StepperRec *former = s->current) {
        if (former->suspend)
            former->suspend(former->clientData, s->data);
        former->state = STEPPER_SUSPENDED;
    }
    s->current = best;
    s->reschedule = 0;
    if (best->state == STEPPER_SUSPENDED) {
        if (best->resume)
            best->resume(best->clientData, s->data);
        best->state = STEPPER_RUNNING;
    } else if (best->state == STEPPER_READY) {
        if (!best->start || best->start(best->clientData, s->data)) {
            best->state = STEPPER_RUNNING;
        } else {
            best->state = STEPPER_IDLE;
            s->current = nullptr;
            s->reschedule = 1;
        }
    }
}

/*
** SeqSysStep: threads, triggers, choice, then one call of the current
** stepper's step function.  A stepper counts as busy from the start of its
** thread until a step collects the ended thread, so a step never reports
** "nothing to do" while a thread's stepper still waits to be stepped.
*/
int32_t SeqSysStep(SeqSys sequence)
{
    SeqSysRec *s = sequence;
    for (ENode *e = s->steppers.head, *next; e->succ; e = next) {
        next = e->succ;
        StepperRec *n = AsStepper(e);
        if (n->state == STEPPER_THREADED)
            CollectThread(n);
        else if (n->state == STEPPER_READY && n->threadFn)
            Launch(n, s);
    }
    if (s->hasTriggers && !s->parent)
        PollTriggers(s);
    if (!s->current || s->reschedule)
        Choose(s);
    StepperRec *cur = s->current;
    if (!cur) {
        int32_t busy = 0;
        for (ENode *e = s->steppers.head; e->succ; e = e->succ)
            if (AsStepper(e)->state == STEPPER_THREADED)
                busy = 1;
        if (!busy)
            return s->reschedule;
        MSSleep(THREAD_WAIT_MS);
        return 1;
    }
    if (cur->step && cur->step(cur->clientData, s->data))
        return 1;
    if (s->current == cur) {
        cur->state = STEPPER_IDLE;
        s->current = nullptr;
    }
    MarkReschedule(s);
    return 1;
}
