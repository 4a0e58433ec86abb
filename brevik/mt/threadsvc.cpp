/*
** The thread service on the "global" object, the object types
** "threadmutex", "criticalsection", "threadgroup" and "threadslot", the
** attach of threads the system did not create, and the thread-layer part of
** MTStartup and MTShutdown.
**
** Every method that makes something runs in its own checkpoint frame: a
** failure releases what was made and comes back as the method's KxResult.
*/
#include <pthread.h>
#include <stdlib.h>

#include "brevik/ckpt.h"
#include "brevik/db.h"
#include "brevik/guid.h"
#include "brevik/heap.h"
#include "brevik/threadsvc.h"
#include "brevik/workq.h"
#include "mt/mtint.h"
#include "mt/svcint.h"

// Puts the thread layer behind component objects. MtServicesStartup registers the method tables
// below; the service on "global" then makes locks, groups and slots as objects, and the ref
// function of each type destroys the handle or record behind the object. Methods are found by
// their index in a table, so the tables, the interface identifiers and the slot constants have to
// agree. The service can also run a job with one thread per processor or a range through a work
// queue, and can give a foreign thread a record for as long as it stays attached. Failures travel
// as checkpoint raises and are turned into codes at the method boundary.
static const GUID kThreadServiceIID = {0x0A9D5B42, 0x1DA6, 0x42A4, {0x8F, 0xC4, 0x01, 0xFC, 0xCE, 0x93, 0x9A, 0xC4}};
// Shared by "threadmutex" and "criticalsection": both put lock at slot 3 and unlock at slot 4, so
// a caller can use either kind through one interface.
static const GUID kThreadMutexIID = {0x7624F6B7, 0x83FD, 0x424F, {0xA6, 0x8E, 0x0E, 0xDD, 0x08, 0x91, 0x67, 0xCB}};
static const GUID kThreadGroupIID = {0x54A9DD48, 0x3AFC, 0x435F, {0x9F, 0x17, 0x2E, 0xEB, 0x6F, 0xB4, 0x6F, 0xBA}};
static const GUID kThreadSlotIID = {0x365E4616, 0x0FB9, 0x478E, {0x99, 0x3D, 0xD3, 0x52, 0x82, 0xF4, 0xC3, 0x26}};
static const GUID kRangeWorkerIID = {0x612153FE, 0x572F, 0x4CD6, {0x80, 0x33, 0xB9, 0x05, 0x76, 0x2C, 0x31, 0x06}};
static const GUID kSlotClientIID = {0xD24835B6, 0x518B, 0x4E33, {0x8A, 0x70, 0xE5, 0x30, 0x38, 0xC2, 0x9B, 0xB7}};

static const char kTypeMutex[] = "threadmutex";
static const char kTypeCS[] = "criticalsection";
static const char kTypeGroup[] = "threadgroup";
static const char kTypeSlot[] = "threadslot";
static const char kTypeGlobal[] = "global";

/* The data of a system-made object. */
static void *DataOf(XObject self)
{
    // Gives back the handle or record that was passed to XObjectAllocate. The callers cast the
    // result without a check, so a method must sit only in the table of the type whose data it
    // expects.
    return XObjectCastTrans(self);
}

/* ---- "threadmutex" and "criticalsection" -------------------------------------------- */

static KxResult MutexLock(XObject self)
{
    MTLockLock((MTLock)DataOf(self));
    return 0;
}

static KxResult MutexUnlock(XObject self)
{
    MTLockUnlock((MTLock)DataOf(self));
    return 0;
}

static KxResult CSEnter(XObject self)
{
    MTEnterCS((MTCriticalSection)DataOf(self));
    return 0;
}

static KxResult CSLeave(XObject self)
{
    MTLeaveCS((MTCriticalSection)DataOf(self));
    return 0;
}

// Entries 0 to 2 stay null and the type's own methods start at index 3. Callers go by index, so a
// method added later belongs at the end; moving one changes what existing callers call.
static XCOMMethod g_mutexMethods[] = {nullptr, nullptr, nullptr, (XCOMMethod)MutexLock,
                                      (XCOMMethod)MutexUnlock};
static XCOMMethod g_csMethods[] = {nullptr, nullptr, nullptr, (XCOMMethod)CSEnter,
                                   (XCOMMethod)CSLeave};

// A call with first nonzero leaves the lock alone, since CreateObject has already made it; a call
// with first 0 destroys it. The other ref functions follow the same pattern.
static void MutexRef(void *data, int32_t first)
{
    if (!first)
        MTDestroyLock((MTLock)data);
}

static void CSRef(void *data, int32_t first)
{
    if (!first)
        MTDestroyCriticalSection((MTCriticalSection)data);
}

/* ---- "threadgroup" -------------------------------------------------------------------- */

static MTGroup GroupOf(XObject self)
{
    return (MTGroup)DataOf(self);
}

/* The thread of a runnable: its slot 3, then exit code 1. */
static int32_t RunnableMain(MTThread self, void *argument)
{
    XObject runnable = (XObject)argument;
    if (!runnable)
        return 1;
    // A raise from the runnable is taken here and its code dropped, so it does not leave the
    // thread's main function. The exit code is 1 in that case too.
    if (CKPT_BEGIN()) {
        KxResult code;
        CkptSuckCode(&code);
        return 1;
    }
    XCOM_METHOD(runnable, XCOM_SLOT_FIRST, ThreadRunnableFunc)(runnable);
    CkptEnd();
    return 1;
}

// The runnable goes to the new thread as a bare pointer and no reference is taken or dropped here,
// so it has to stay alive until that thread is done with it. The result is a plain number rather
// than a KxResult, hence a failure gives 0 and its code is dropped.
static int32_t GroupAdd(XObject self, XObject runnable)
{
    if (CKPT_BEGIN()) {
        KxResult code;
        CkptSuckCode(&code);
        return 0;
    }
    int32_t result = MTGroupAddThreads(GroupOf(self), RunnableMain, runnable, 1);
    CkptEnd();
    return result;
}

static int32_t GroupCount(XObject self)
{
    return MTGroupNumThreads(GroupOf(self));
}

static void GroupClear(XObject self)
{
    MTGroupClear(GroupOf(self));
}

// The result is either what MTGroupRun returned or, after a raise, the latched failure code.
static int32_t GroupRun(XObject self)
{
    if (CKPT_BEGIN())
        return CkptLatchCode();
    int32_t result = MTGroupRun(GroupOf(self));
    CkptEnd();
    return result;
}

static int32_t GroupWait(XObject self)
{
    MTGroupWait(GroupOf(self));
    return 0;
}

// Turns the running state round: 1 when no thread of the group is running, 0 otherwise.
static int32_t GroupIdle(XObject self)
{
    return MTGroupRunning(GroupOf(self)) ? 0 : 1;
}

static void GroupStop(XObject self)
{
    MTGroupStop(GroupOf(self));
}

static XCOMMethod g_groupMethods[] = {
    nullptr, nullptr, nullptr,
    (XCOMMethod)GroupAdd, (XCOMMethod)GroupCount, (XCOMMethod)GroupClear, (XCOMMethod)GroupRun,
    (XCOMMethod)GroupWait, (XCOMMethod)GroupIdle, (XCOMMethod)GroupStop,
};

static void GroupRef(void *data, int32_t first)
{
    if (!first)
        MTGroupDestroy((MTGroup)data);
}

/* ---- "threadslot" ------------------------------------------------------------------------- */

struct ThreadSlotRecord {
    MTSlot slot;
    // Set only for a slot created with value size 0. The record owns this reference and gives it
    // back in SlotRef or FreeSlotRecordArm.
    XObject client; /* the slot client interface, or null */
};

static ThreadSlotRecord *SlotRecordOf(XObject self)
{
    return (ThreadSlotRecord *)DataOf(self);
}

/* A value of the slot is discarded: the client destroys it. */
static void SlotValueCleanup(void *value, void *data)
{
    ThreadSlotRecord *rec = (ThreadSlotRecord *)data;
    // Without a client there is nobody to destroy the value, so nothing is done with it here.
    if (rec && rec->client)
        XCOM_METHOD(rec->client, THREADSLOTCLIENT_SLOT_DESTROY,
                    ThreadSlotClientDestroyFunc)(rec->client, value);
}

static void *SlotSet(XObject self, void *value)
{
    MTSlotSet(SlotRecordOf(self)->slot, value);
    return nullptr;
}

// Gives the calling thread's value and, if there is none yet, has the client make one. The first
// call on a thread stores the new value and later calls find it there. Null counts as no value, so
// a client that succeeds with null is asked again next time. *out is filled after the frame has
// ended and stays null on a failure.
static KxResult SlotGet(XObject self, void **out)
{
    if (!out)
        return KXe_BADARG;
    *out = nullptr;
    if (CKPT_BEGIN())
        return CkptLatchCode();
    ThreadSlotRecord *rec = SlotRecordOf(self);
    void *value = MTSlotGet(rec->slot);
    if (!value && rec->client) {
        /* A value made now must be kept by the thread, or it would be lost. */
        if (!MTSysGetThreadID())
            DB_CHECK_FAILED("mt", KXe_BADARG, "thread slot used on a thread without a thread record",
                            "");
        KxResult code = XCOM_METHOD(rec->client, THREADSLOTCLIENT_SLOT_CREATE,
                                    ThreadSlotClientCreateFunc)(rec->client, &value);
        // The client reports failure by code, not by raise. Raising it here sends both kinds
        // through the same exit, and nothing is stored in the slot.
        if (code < 0)
            CkptRecover(code);
        MTSlotSet(rec->slot, value);
    }
    CkptEnd();
    *out = value;
    return 0;
}

// With a client, the next SlotGet on this thread asks for a new value.
static int32_t SlotClear(XObject self)
{
    MTSlotSet(SlotRecordOf(self)->slot, nullptr);
    return 0;
}

static XCOMMethod g_slotMethods[] = {nullptr, nullptr, nullptr, (XCOMMethod)SlotSet,
                                     (XCOMMethod)SlotGet, (XCOMMethod)SlotClear};

static void SlotRef(void *data, int32_t first)
{
    ThreadSlotRecord *rec = (ThreadSlotRecord *)data;
    if (first || !rec)
        return;
    // The order matters: destroying the slot may call SlotValueCleanup, which reads rec and calls
    // rec->client. The client is therefore released after the slot, and the record is freed last.
    MTSlotDestroy(rec->slot);
    XObjectRelease(rec->client);
    FreeHeap(rec, sizeof *rec);
}

/* ---- Thread service: objects ----------------------------------------------------------------- */

typedef void *(*MakeFunc)(void);
typedef void (*UnmakeFunc)(void *);

static void *MakeLock(void)
{
    return MTCreateLock();
}

static void UnmakeLock(void *p)
{
    MTDestroyLock((MTLock)p);
}

static void *MakeCS(void)
{
    return MTCreateCriticalSection();
}

static void UnmakeCS(void *p)
{
    MTDestroyCriticalSection((MTCriticalSection)p);
}

static void *MakeGroup(void)
{
    return MTGroupCreate(MT_PRIORITY_NORMAL);
}

static void UnmakeGroup(void *p)
{
    MTGroupDestroy((MTGroup)p);
}

/* An object of the type over a new handle; the handle goes again on a failure. */
static KxResult CreateObject(const char *type, const GUID *iid, MakeFunc make, UnmakeFunc unmake,
                             XObject *out)
{
    // Volatile because a failure comes back to CKPT_BEGIN a second time, as with setjmp; a plain
    // local changed since then would have no dependable value, and the handle could be lost.
    void *volatile handle = nullptr;
    if (!out)
        return KXe_BADARG;
    *out = nullptr;
    if (CKPT_BEGIN()) {
        if (handle)
            unmake(handle);
        return CkptLatchCode();
    }
    handle = make();
    if (!handle)
        CkptRecover(KXe_OUTOFMEMORY);
    // From here on the object owns the handle, and its ref function destroys it. Nothing after a
    // successful allocation raises, so the handle is not destroyed by the failure path as well.
    XObject obj = XObjectAllocate(type, handle, iid);
    if (!obj)
        CkptRecover(KXe_FAILED);
    CkptEnd();
    *out = obj;
    return 0;
}

static KxResult SvcCreateMutex(XObject self, XObject *out)
{
    return CreateObject(kTypeMutex, &kThreadMutexIID, MakeLock, UnmakeLock, out);
}

// Differs from SvcCreateMutex in the handle and the type name only; the interface is the same.
static KxResult SvcCreateCS(XObject self, XObject *out)
{
    return CreateObject(kTypeCS, &kThreadMutexIID, MakeCS, UnmakeCS, out);
}

static KxResult SvcCreateGroup(XObject self, XObject *out)
{
    return CreateObject(kTypeGroup, &kThreadGroupIID, MakeGroup, UnmakeGroup, out);
}

static int32_t SvcNumProcessors(XObject self)
{
    return MTSysNumProcessors();
}

static int32_t SvcIsMainThread(XObject self)
{
    return MTSysMainThread();
}

// Undoes a half-built slot record. It can run before the client or the slot is filled in, which
// relies on StdAlloc handing out zeroed memory. The slot goes before the client for the same
// reason as in SlotRef.
static void FreeSlotRecordArm(void *rec)
{
    ThreadSlotRecord *r = (ThreadSlotRecord *)rec;
    if (r->slot)
        MTSlotDestroy(r->slot);
    XObjectRelease(r->client);
    FreeHeap(r, sizeof *r);
}

// Makes a slot of one of two kinds. With value size 0 and a client, the client creates and
// destroys the values; with any other size the client argument is ignored and the record's client
// stays null.
static KxResult SvcCreateSlot(XObject self, size_t valueSize, XObject client, XObject *out)
{
    if (!out)
        return KXe_BADARG;
    *out = nullptr;
    if (CKPT_BEGIN())
        return CkptLatchCode();
    ThreadSlotRecord *rec = (ThreadSlotRecord *)StdAlloc(sizeof *rec);
    CkptArm1(0, FreeSlotRecordArm, rec);
    if (valueSize == 0 && client)
        rec->client = XObjectQuery(client, &kSlotClientIID);
    // The record itself is the clean-up data, so it must keep its address and outlive the slot.
    rec->slot = MTSlotCreate(valueSize, SlotValueCleanup, rec);
    if (!rec->slot)
        CkptRecover(KXe_OUTOFMEMORY);
    XObject obj = XObjectAllocate(kTypeSlot, rec, &kThreadSlotIID);
    if (!obj)
        CkptRecover(KXe_FAILED);
    CkptEnd();
    *out = obj;
    return 0;
}

/* ---- Thread service: a job on every processor --------------------------------------------- */

typedef KxResult (*JobMakeWorkerFunc)(XObject job, XObject *worker);
typedef KxResult (*JobCollectFunc)(XObject job, XObject worker, int32_t zero);
typedef KxResult (*JobWorkerStepFunc)(XObject worker);

// What one job thread works with. The job and the lock are shared by all records of a run, while
// the worker belongs to this thread alone until SvcRunJob releases it.
struct JobThread {
    XObject job;
    XObject worker;
    MTSemaphore lock;
};

static void SignalArm(void *semaphore)
{
    MTSemaphoreSignal((MTSemaphore)semaphore);
}

/* The job's slot 5 under the lock; a raise gives its code. */
static KxResult CollectLocked(JobThread *r)
{
    if (CKPT_BEGIN())
        return CkptLatchCode();
    MTSemaphoreWait(r->lock);
    // Armed after the wait, so a raise from the wait itself does not signal a semaphore that was
    // not obtained. The first argument 1 makes it run at CkptEnd as well as on a failure; there is
    // no other signal on the normal path.
    CkptArm1(1, SignalArm, r->lock);
    KxResult code = XCOM_METHOD(r->job, XCOM_SLOT_FIRST + 2, JobCollectFunc)(r->job, r->worker, 0);
    CkptEnd();
    return code;
}

// Runs one step in a frame of its own, so a raise becomes a negative code that ends the loop in
// JobThreadMain.
static KxResult WorkerStep(JobThread *r)
{
    if (CKPT_BEGIN())
        return CkptLatchCode();
    KxResult code = XCOM_METHOD(r->worker, XCOM_SLOT_FIRST, JobWorkerStepFunc)(r->worker);
    CkptEnd();
    return code;
}

// Alternates between stepping the worker and handing its result to the job. Steps that give 0, 0,
// 1 mean two more rounds and then a collect; a collect that gives 0 starts the worker again, and
// one that gives 1 ends the thread with code 1. A negative code from either ends the thread at
// once, and after a failed step nothing is collected.
static int32_t JobThreadMain(MTThread self, void *argument)
{
    JobThread *r = (JobThread *)argument;
    for (;;) {
        KxResult code;
        do
            code = WorkerStep(r);
        while (code >= 0 && code != 1);
        if (code < 0)
            return code;
        code = CollectLocked(r);
        if (code < 0 || code == 1)
            return code;
    }
}

// Makes one worker and one thread per processor, runs them and waits. Success and failure share
// the clean-up at the end, so the locals it reads are volatile and start out null or 0. The
// returned code covers the setup and the start of the group; the threads' own exit codes are not
// read here.
static KxResult SvcRunJob(XObject self, XObject job)
{
    MTGroup volatile group = nullptr;
    MTSemaphore volatile lock = nullptr;
    JobThread *volatile records = nullptr;
    volatile int32_t count = 0;
    volatile int32_t n = 0;
    volatile KxResult code = 0;
    if (!job)
        return KXe_BADARG;
    if (CKPT_BEGIN()) {
        code = CkptLatchCode();
    } else {
        n = MTSysNumProcessors();
        group = MTGroupCreate(MT_PRIORITY_NORMAL);
        // Starts at 1 with a maximum of 1, so it works as a mutex: one thread at a time is inside
        // the job's collect method.
        lock = MTCreateSemaphore(1, 1);
        records = (JobThread *)StdAlloc(sizeof(JobThread) * (size_t)n);
        for (int32_t i = 0; i < n; i++) {
            JobThread *r = &records[i];
            r->job = job;
            r->lock = lock;
            KxResult made = XCOM_METHOD(job, XCOM_SLOT_FIRST + 1, JobMakeWorkerFunc)(job, &r->worker);
            // Raised before the code is looked at, so the clean-up also covers the worker field of
            // a record whose call reported a failure. If the call raises instead, count stays at i
            // and that record is passed over.
            count = i + 1;
            if (made < 0)
                CkptRecover(made);
            MTGroupAddThreads(group, JobThreadMain, r, 1);
        }
        // The group is run after the loop, so all workers exist before the threads begin to step
        // them.
        MTGroupRun(group);
        CkptEnd();
    }
    /* Threads that started finish before their records go. */
    MTGroupWait(group);
    MTGroupDestroy(group);
    // Workers, records and lock are used by the threads, so they go only after the wait. count may
    // be smaller than n when the setup broke off, whereas the size freed must be the n records
    // allocated.
    for (int32_t i = 0; i < count; i++)
        XObjectRelease(records[i].worker);
    if (records)
        FreeHeap(records, sizeof(JobThread) * (size_t)n);
    if (lock)
        MTDestroySemaphore(lock);
    return code;
}

/* ---- Thread service: a range worker --------------------------------------------------------- */

struct RangeClient {
    XObject worker;
    void *data;
};

static void RangeItem(RWorker queue, void *item, intptr_t *result, void *clientData)
{
    RangeClient *c = (RangeClient *)clientData;
    // A raise while one item is processed ends here and its code is dropped; the queue sees an
    // item that finished normally.
    if (CKPT_BEGIN()) {
        KxResult code;
        CkptSuckCode(&code);
        return;
    }
    // Undoes the cast made in SvcRunRange. The number went through intptr_t, so a negative item
    // such as -2 comes back as -2.
    XCOM_METHOD(c->worker, THREADRANGEWORKER_SLOT_PROCESS, ThreadRangeWorkerFunc)(
        c->worker, (int32_t)(intptr_t)item, c->data);
    CkptEnd();
}

static void BatchEndArm(void *queue)
{
    RWorkerBatchAddWorkEnd((RWorker)queue);
}

// Processes the whole numbers from first to last, both included, through a work queue. An empty
// range, such as first 5 and last 4, queues nothing. The work is done after the frame has ended
// and only if the setup succeeded.
static KxResult SvcRunRange(XObject self, void *data, int32_t first, int32_t last,
                            XObject rangeWorker)
{
    XObject volatile worker = nullptr;
    RWorker volatile queue = nullptr;
    // Lives on this stack frame and is handed to the queue by address, so the queue has to be
    // destroyed before the function returns.
    RangeClient client;
    volatile KxResult code = 0;
    if (CKPT_BEGIN()) {
        code = CkptLatchCode();
    } else {
        worker = XObjectMorph(rangeWorker, &kRangeWorkerIID);
        client.worker = worker;
        client.data = data;
        queue = RWorkerCreate(&client, RangeItem, nullptr);
        if (first <= last) {
            RWorkerBatchAddWorkBegin(queue);
            // Closes the batch at CkptEnd too, thus before RWorkerProcessWork is called, and on a
            // failure before the queue is destroyed.
            CkptArm1(1, BatchEndArm, queue);
            Ord *items = WorkListGetArray(RWorkerBatchGetWorkList(queue));
            // Makes room for the whole range at once: first 3 and last 7 give 5 items. The 64-bit
            // difference avoids overflow for bounds of opposite sign that lie far apart.
            OrdSetMax(items, (uint32_t)((int64_t)last - first + 1));
            // The counter is 64 bits wide so that the loop ends when last is the largest int32_t;
            // a 32-bit counter could not step past it.
            for (int64_t i = first; i <= last; i++)
                RWorkerBatchAddWork(queue, (void *)(intptr_t)i);
        }
        CkptEnd();
    }
    if (code >= 0 && queue)
        RWorkerProcessWork(queue, 0);
    RWorkerDestroy(queue);
    XObjectRelease(worker);
    return code;
}

/* ---- Thread service: attaching threads the system did not create ---------------------------- */

/*
** An attached thread carries a value of the attach key, so that its end is
** seen: a thread that ends still attached is detached then, and a checkpoint
** block that the attach made is given back to the C run time.
*/
#define ATTACH_MARK_RECORD ((void *)1) /* attached */
// Both marks are non-null because pthread runs a key's destructor only for a non-null value.
#define ATTACH_MARK_BLOCK ((void *)2)  /* attached, and the block is the attach's */

static pthread_once_t g_attachKeyOnce = PTHREAD_ONCE_INIT;
static pthread_key_t g_attachKey;
static int g_attachKeyMade;

/* Ends the attachment of the calling thread's record. */
static void EndAttachment(MTThreadRec *t)
{
    // The thread lets go of the pointer before the record is destroyed, so CkptGetThreadData does
    // not hand out a dead record afterwards.
    CkptSetThreadData(nullptr);
    MTThreadDestroy(t);
}

// The attach key's destructor, run by pthread on the ending thread with the mark it had. Detaches
// a thread that never did so itself, then frees the checkpoint block if the attach made it. The
// block must go last, since the record is found through it.
static void AttachedThreadEnded(void *mark)
{
    if (!OPAL_CkptData())
        return;
    MTThreadRec *t = (MTThreadRec *)CkptGetThreadData();
    if (t && t->attachCount > 0)
        EndAttachment(t);
    if (mark == ATTACH_MARK_BLOCK)
        free(OPAL_CkptData()); /* nothing on this thread opens a frame any more */
}

static void MakeAttachKey(void)
{
    g_attachKeyMade = pthread_key_create(&g_attachKey, AttachedThreadEnded) == 0;
}

// Sets the calling thread's mark. If the key could not be made, the attach still stands but the
// thread's end goes unnoticed, and SvcDetach is what ends it.
static void MarkAttached(int ownBlock)
{
    pthread_once(&g_attachKeyOnce, MakeAttachKey);
    if (!g_attachKeyMade)
        return;
    // A thread that detached and attaches again already has a block, so its second attach passes
    // 0. The earlier mark is kept, as that block still came from an attach and must be freed at
    // the end.
    if (pthread_getspecific(g_attachKey) == ATTACH_MARK_BLOCK)
        ownBlock = 1;
    pthread_setspecific(g_attachKey, ownBlock ? ATTACH_MARK_BLOCK : ATTACH_MARK_RECORD);
}

// Gives the calling thread a checkpoint block and a thread record where it lacks them, and counts
// the attach. Calls nest: each needs its own SvcDetach.
static KxResult SvcAttach(XObject self)
{
    volatile int ownBlock = 0;
    if (!OPAL_CkptData()) {
        CkptInitialize();
        CkptSetThreadData(nullptr);
        ownBlock = 1;
    }
    MTThreadRec *t = (MTThreadRec *)CkptGetThreadData();
    if (!t) {
        if (CKPT_BEGIN()) {
            // The block made above stays although no record came about, so it is marked now and
            // freed when the thread ends.
            if (ownBlock)
                MarkAttached(1);
            CkptPropagate();
            return KXe_FAILED;
        }
        /* A listed record of no OS thread of this layer. */
        t = MTThreadCreate(nullptr, nullptr, MT_PRIORITY_NORMAL);
        OPALmt_FreeThread(t->platform);
        t->platform = nullptr;
        // The count runs one above the attaches in force. This 1 becomes 2 below for the first
        // attach, a second attach makes it 3, and the detaches bring it to 2 and then 1, where the
        // attachment ends.
        t->attachCount = 1;
        CkptEnd();
        CkptSetThreadData(t);
        MarkAttached(ownBlock);
    }
    // A count of 0 belongs to a record that no attach made, such as that of a thread of this
    // layer. It is left at 0, so SvcDetach does nothing there and cannot destroy the record.
    if (t->attachCount != 0)
        t->attachCount++;
    return 0;
}

static int32_t SvcDetach(XObject self)
{
    if (!OPAL_CkptData())
        return 0;
    MTThreadRec *t = (MTThreadRec *)CkptGetThreadData();
    if (!t || t->attachCount <= 0)
        return 0;
    if (--t->attachCount <= 1) {
        EndAttachment(t);
        /* Nothing is left to do at the thread's end unless the block is the
        ** attach's (the thread may free a block of its own before it ends). */
        if (g_attachKeyMade && pthread_getspecific(g_attachKey) == ATTACH_MARK_RECORD)
            pthread_setspecific(g_attachKey, nullptr);
    }
    return 0;
}

/* ---- Thread service: the rest ----------------------------------------------------------------- */

static KxResult SvcWaterfall(XObject self, XObject job, int32_t maximum)
{
    if (CKPT_BEGIN())
        return CkptLatchCode();
    MTProcessWaterfall(job, maximum);
    CkptEnd();
    return 0;
}

static int32_t SvcIncrement(XObject self, volatile int32_t *counter)
{
    return MTIncrement(counter);
}

static int32_t SvcDecrement(XObject self, volatile int32_t *counter)
{
    return MTDecrement(counter);
}

// The result is unsigned but returned as int32_t: 0x80000000 and above come back as negative
// numbers with the same bits.
static int32_t SvcIntegerAdd(XObject self, volatile uint32_t *value, uint32_t amount)
{
    return (int32_t)MTIntegerAdd(value, amount);
}

static int32_t SvcIntegerSubtract(XObject self, volatile uint32_t *value, uint32_t amount)
{
    return (int32_t)MTIntegerSubtract(value, amount);
}

static XCOMMethod g_serviceMethods[] = {
    nullptr, nullptr, nullptr,
    (XCOMMethod)SvcCreateMutex,   /* 3 */
    (XCOMMethod)SvcCreateCS,      /* 4 */
    (XCOMMethod)SvcCreateGroup,   /* 5 */
    (XCOMMethod)SvcNumProcessors, /* 6 */
    (XCOMMethod)SvcIsMainThread,  /* 7 */
    (XCOMMethod)SvcCreateSlot,    /* 8 */
    (XCOMMethod)SvcRunJob,        /* 9 */
    (XCOMMethod)SvcRunRange,      /* 10 */
    (XCOMMethod)SvcAttach,        /* 11 */
    (XCOMMethod)SvcDetach,        /* 12 */
    (XCOMMethod)SvcWaterfall,     /* 13 */
    (XCOMMethod)SvcIncrement,     /* 14 */
    (XCOMMethod)SvcDecrement,     /* 15 */
    (XCOMMethod)SvcIntegerAdd,    /* 16 */
    (XCOMMethod)SvcIntegerSubtract, /* 17 */
};

/* ---- Start-up and shut-down -------------------------------------------------------------------- */

/* The aliases, in the order of registration. */
static const struct {
    const char *name;
    const char *text;
} kAliases[] = {
    {"threadservice", THREADSERVICE_IID_TEXT},
    {"threadmutex", THREADMUTEX_IID_TEXT},
    {"threadjob", THREADJOB_IID_TEXT},
    {"threadgroup", THREADGROUP_IID_TEXT},
    {"worklist", WORKLIST_IID_TEXT},
    {nullptr, THREADSLOT_IID_TEXT},
    {"threadrangeworker", THREADRANGEWORKER_IID_TEXT},
};

static void RegisterAliases(void)
{
    for (size_t i = 0; i < sizeof kAliases / sizeof kAliases[0]; i++) {
        // An entry without a name gets no alias; its identifier text is just looked up. A null
        // result raises in both cases.
        const GUID *g = kAliases[i].name ? GUIDSetAlias(kAliases[i].name, kAliases[i].text)
                                         : GUIDLookup(kAliases[i].text);
        if (!g)
            CkptRecover(KXe_FAILED);
    }
}

static void DefineType(const char *name, XCOMRefFunc ref, const GUID *iid, XCOMMethod *methods)
{
    // The type has to exist before an interface can be added to it.
    XCOMDefineObject(name, ref);
    XCOMAddInterface(name, iid, methods);
}

int32_t MtServicesStartup(void)
{
    if (CKPT_BEGIN()) {
        CkptPropagate();
        return 0;
    }
    FreelanceForget();
    WorklistLoopForget();
    TetherStartup();
    // Armed once the slot exists, for failures only: if a later step raises, the slot is destroyed
    // again. The same holds for XCOMShutdown below.
    CkptArm0(0, TetherShutdown);
    XCOMStartup();
    CkptArm0(0, XCOMShutdown);
    RegisterAliases();
    // Only an interface is added for "global"; unlike the types that follow, the type is not
    // defined here and must already exist.
    XCOMAddInterface(kTypeGlobal, &kThreadServiceIID, g_serviceMethods);
    DefineType(kTypeMutex, MutexRef, &kThreadMutexIID, g_mutexMethods);
    DefineType(kTypeCS, CSRef, &kThreadMutexIID, g_csMethods);
    DefineType(kTypeGroup, GroupRef, &kThreadGroupIID, g_groupMethods);
    DefineType(kTypeSlot, SlotRef, &kThreadSlotIID, g_slotMethods);
    WorkListDefineType();
    CkptEnd();
    return 1;
}

void MtServicesShutdown(void)
{
    // The shared job pools go first, while tethers and components still work. TetherShutdown may
    // run the free functions of data that threads still hold, so the component model is stopped
    // after it, the reverse of the start-up order.
    FreelanceShutdown();
    WorklistLoopShutdown();
    TetherShutdown();
    XCOMShutdown();
}
