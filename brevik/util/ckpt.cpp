/*
** Checkpoint frames, armed recovery actions, raising and the per-thread
** block.
**
** Every thread that runs engine code owns one CkptBlock, reached through one
** initial-exec thread-local pointer, so opening a frame costs a TLS load and
** a few stores.  Raising runs the actions armed since the innermost frame was
** opened, newest first, drops the frame and longjmp()s back into it; the
** signal mask is never saved or restored here (the crash filter returns to
** the faulting context first, which restores it).  A buffer _setjmp filled
** holds no mask, so longjmp restores none, just as _longjmp would; longjmp
** it is because ThreadSanitizer follows it and not _longjmp: a jump it
** misses leaves the calls jumped out of on its shadow call stack, which
** after some ten thousand raises overruns the thread's lock records.
*/
#include "brevik/ckpt.h"

#include <inttypes.h>
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>

#include "brevik/db.h"
#include "util/ckptplat.h"

static thread_local CkptBlock *t_block __attribute__((tls_model("initial-exec"))) = nullptr;
/* Set while the thread's block is memory it was lent (a thread kit's), which it does not free. */
static thread_local int t_blockLent __attribute__((tls_model("initial-exec"))) = 0;

/* The code CkptRecover prints before it raises. */
static void PrintTriggered(KxResult code)
{
    DBLprintf(3, "exception %08" PRIx32 " triggered\n", (uint32_t)code);
}

static void RunAction(const CkptAction *a)
{
    switch (a->kind) {
    case CKPT_KIND_0:
        a->fn();
        break;
    case CKPT_KIND_1:
        reinterpret_cast<CkptFn1>(a->fn)((void *)(uintptr_t)a->arg1);
        break;
    case CKPT_KIND_2:
        reinterpret_cast<CkptFn2>(a->fn)((void *)(uintptr_t)a->arg1, (void *)(uintptr_t)a->arg2);
        break;
    case CKPT_KIND_1I:
        reinterpret_cast<CkptFn1I>(a->fn)((int32_t)a->arg1);
        break;
    case CKPT_KIND_2PI:
        reinterpret_cast<CkptFn2PI>(a->fn)((void *)(uintptr_t)a->arg1, (int32_t)a->arg2);
        break;
    case CKPT_KIND_2PS:
        reinterpret_cast<CkptFn2PS>(a->fn)((void *)(uintptr_t)a->arg1, (size_t)a->arg2);
        break;
    case CKPT_KIND_2II:
        reinterpret_cast<CkptFn2II>(a->fn)((int32_t)a->arg1, (int32_t)a->arg2);
        break;
    default:
        break;
    }
}

/*
** Run every action of the innermost frame, drop it, hand its code to the
** enclosing frame when that one holds none, and jump back into it.
*/
[[noreturn]] static void Unwind(CkptBlock *b)
{
    const int32_t fi = b->frameIndex;
    CkptFrame *f = &b->frames[fi];
    f->recovering = 1;
    while (b->actionTop > f->actionMark) {
        /* Copy first: the action may arm another into the slot it leaves. */
        CkptAction a = b->actions[b->actionTop];
        b->actionTop--;
        RunAction(&a);
    }
    f->recovering = 0;
    b->frameIndex = fi - 1;
    if (fi > 0) {
        CkptFrame *up = &b->frames[fi - 1];
        if (!up->recovering && up->code == 0)
            up->code = f->code;
    }
    longjmp(f->jump, 1);
}

/* The common core of every raise. */
static void Raise(KxResult code)
{
    CkptBlock *b = t_block;
    if (!b || b->frameIndex < 0) {
#ifndef NDEBUG
        fprintf(stderr,
                "CKPT/err: failure %08" PRIx32 " raised with no open checkpoint frame;"
                " the caller carries on\n",
                (uint32_t)code);
#endif
        return;
    }
    CkptFrame *f = &b->frames[b->frameIndex];
    f->code = code;
    if (f->recovering)
        return; /* raised by one of its own actions: the recovery goes on */
    Unwind(b);
}

/* The message and raise of a table overflow. */
static void Overflow(const char *message)
{
    if (DBtest("ckpt"))
        DBSprintf_SkipDBtest("ckpt", "%s", message);
    PrintTriggered(KXe_CKPTOVERFLOW);
    Raise(KXe_CKPTOVERFLOW);
}

CkptJmpBuf *CkptBeginBuf(void)
{
    CkptBlock *b = t_block;
    if (__builtin_expect(b == nullptr, 0))
        Panic("checkpoint frame opened on a thread without a checkpoint block");
    if (__builtin_expect(b->frameIndex >= CKPT_MAX_FRAMES - 1, 0)) {
        Overflow("CKPT/err: Checkpoint block nesting overflow!\n");
        /* Only reached while the innermost frame runs its own recovery: the
        ** table has no room for the frame and nothing can be unwound. */
        Panic("checkpoint block nesting overflow during recovery");
    }
    CkptFrame *f = &b->frames[++b->frameIndex];
    f->actionMark = b->actionTop;
    f->recovering = 0;
    f->code = 0;
    return &f->jump;
}

void CkptEnd(void)
{
    CkptBlock *b = t_block;
    if (!b)
        return;
    if (b->frameIndex < 0) {
        b->surplusEnds++;
        return;
    }
    CkptFrame *f = &b->frames[b->frameIndex];
    while (b->actionTop > f->actionMark) {
        CkptAction a = b->actions[b->actionTop];
        b->actionTop--;
        if (a.always)
            RunAction(&a);
    }
    b->frameIndex--;
}

static void Arm(uint32_t kind, int32_t always, CkptFn0 fn, uint64_t arg1, uint64_t arg2)
{
    CkptBlock *b = t_block;
    if (!b || b->frameIndex < 0)
        return;
    if (__builtin_expect(b->actionTop >= CKPT_MAX_ACTIONS - 1, 0)) {
        Overflow("CKPT/err: Recovery action overflow!\n");
        return; /* recovering: no room, the action is not armed */
    }
    CkptAction *a = &b->actions[++b->actionTop];
    a->fn = fn;
    a->arg1 = arg1;
    a->arg2 = arg2;
    a->kind = kind;
    a->always = always ? 1u : 0u;
}

void CkptArm0(int32_t always, CkptFn0 fn)
{
    Arm(CKPT_KIND_0, always, fn, 0, 0);
}

void CkptStartUnit(CkptStartFn start, CkptFn0 stop)
{
    if (!start())
        CkptRecover(KXe_STARTUPFAILED);
    CkptArm0(0, stop);
}

void CkptArm1(int32_t always, CkptFn1 fn, void *p)
{
    Arm(CKPT_KIND_1, always, reinterpret_cast<CkptFn0>(fn), (uintptr_t)p, 0);
}

void CkptArm2(int32_t always, CkptFn2 fn, void *p, void *q)
{
    Arm(CKPT_KIND_2, always, reinterpret_cast<CkptFn0>(fn), (uintptr_t)p, (uintptr_t)q);
}

void CkptArm1I(int32_t always, CkptFn1I fn, int32_t i)
{
    Arm(CKPT_KIND_1I, always, reinterpret_cast<CkptFn0>(fn), (uint64_t)(int64_t)i, 0);
}

void CkptArm2PI(int32_t always, CkptFn2PI fn, void *p, int32_t i)
{
    Arm(CKPT_KIND_2PI, always, reinterpret_cast<CkptFn0>(fn), (uintptr_t)p, (uint64_t)(int64_t)i);
}

void CkptArm2PS(int32_t always, CkptFn2PS fn, void *p, size_t size)
{
    Arm(CKPT_KIND_2PS, always, reinterpret_cast<CkptFn0>(fn), (uintptr_t)p, (uint64_t)size);
}

void CkptArm2II(int32_t always, CkptFn2II fn, int32_t i, int32_t j)
{
    Arm(CKPT_KIND_2II, always, reinterpret_cast<CkptFn0>(fn), (uint64_t)(int64_t)i,
        (uint64_t)(int64_t)j);
}

/* Raise a failure code, printing its line first when asked. */
static void RaiseFailure(KxResult code, int print)
{
    if (code >= 0)
        return;
    if (print)
        PrintTriggered(code);
    Raise(code);
}

/* The check of an interface method's result. */
static int32_t CheckMethod(KxResult code, int print)
{
    if (code == KXe_NOTIMPL)
        return 1;
    RaiseFailure(code, print);
    return 0;
}

void CkptRecover(KxResult code)
{
    RaiseFailure(code, 1);
}

void CkptThrow(KxResult code)
{
    RaiseFailure(code, 0);
}

void CkptRecoverNI(KxResult code)
{
    RaiseFailure(code, code != KXe_NOTIMPL);
}

int32_t CkptRecoverIfPossible(KxResult code)
{
    CkptBlock *b = t_block;
    if (!b || b->frameIndex < 0)
        return 0;
    PrintTriggered(code);
    Raise(code);
    return 0;
}

int32_t CkptMethod(KxResult code)
{
    return CheckMethod(code, 1);
}

int32_t CkptMethodThrow(KxResult code)
{
    return CheckMethod(code, 0);
}

int32_t CkptPropagate(void)
{
    CkptBlock *b = t_block;
    if (!b || b->frameIndex < 0 || b->frames[b->frameIndex].recovering)
        return 0;
    Unwind(b);
}

/* The frame just dropped: one above the current index, when it exists. */
static CkptFrame *LeftFrame(void)
{
    CkptBlock *b = t_block;
    if (!b)
        return nullptr;
    int32_t i = b->frameIndex + 1;
    if (i < 0 || i >= CKPT_MAX_FRAMES)
        return nullptr;
    return &b->frames[i];
}

KxResult CkptLatchCode(void)
{
    CkptFrame *f = LeftFrame();
    if (!f)
        return 0;
    KxResult code = f->code;
    f->code = 0;
    return code == KXe_NOTIMPL ? KXe_FAILED : code;
}

int32_t CkptSuckCode(KxResult *out)
{
    CkptFrame *f = LeftFrame();
    KxResult code = f ? f->code : 0;
    if (f)
        f->code = 0;
    if (out)
        *out = code;
    return 0;
}

int32_t CkptLevel(void)
{
    CkptBlock *b = t_block;
    return b ? b->frameIndex : -1;
}

int32_t CkptRecovering(void)
{
    CkptBlock *b = t_block;
    if (!b || b->frameIndex < 0)
        return 0;
    return (int32_t)b->frames[b->frameIndex].recovering;
}

void CkptSetThreadData(void *record)
{
    if (t_block)
        t_block->thread = record;
}

void *CkptGetThreadData(void)
{
    return t_block ? t_block->thread : nullptr;
}

void CkptAssignInt(void *out, int32_t value)
{
    *(int32_t *)out = value;
}

void CkptAssignPtr(void *out, void *value)
{
    *(void **)out = value;
}

void CkptFreeAndClearPtr(void *location, void *freeFn)
{
    void **slot = (void **)location;
    reinterpret_cast<CkptFn1>(freeFn)(*slot);
    *slot = nullptr;
}

/* Process-wide baseline of CkptRebalance (meant for the main thread). */
static int32_t g_baseSet, g_baseFrame, g_baseAction;

static void RebalanceReport(CkptReportFn report, const char *headline, const char *fmt,
                            int32_t n)
{
    if (!report)
        return;
    char text[128];
    snprintf(text, sizeof text, fmt, (int)n);
    report("DEBUG INFO", headline, text);
}

void CkptRebalance(CkptReportFn report)
{
    CkptBlock *b = t_block;
    if (!b)
        return;
    if (!g_baseSet) {
        g_baseSet = 1;
        g_baseFrame = b->frameIndex;
        g_baseAction = b->actionTop;
        return;
    }
    if (b->frameIndex == g_baseFrame && b->actionTop == g_baseAction && b->surplusEnds == 0)
        return;
    if (DBtest("ckpt")) {
        int32_t n = (int32_t)b->surplusEnds;
        if (n != 0) {
            DBSprintf_SkipDBtest("ckpt", "sub-zero ckpt nesting %d\n", (int)n);
            RebalanceReport(report, "Too many CkptEnd calls!",
                            "Checkpoint level decreased by %d.\n", n);
        }
        if (b->frameIndex == g_baseFrame && b->actionTop != g_baseAction) {
            n = b->actionTop - g_baseAction;
            DBSprintf_SkipDBtest("ckpt", "actions armed without context: %d\n", (int)n);
            RebalanceReport(report, "CkptArm called outside context!",
                            "%d actions armed in the root context.\n", n);
        } else if (b->frameIndex != g_baseFrame) {
            n = b->frameIndex - g_baseFrame;
            DBSprintf_SkipDBtest("ckpt", "unbalanced ckpt nesting %d\n", (int)n);
            RebalanceReport(report, "Too many CkptBegin calls!",
                            "Checkpoint level increased by %d.\n", n);
        }
        DBSprintf_SkipDBtest("ckpt", "  ckpt level rebalanced!\n");
    }
    b->frameIndex = g_baseFrame;
    b->actionTop = g_baseAction;
    b->surplusEnds = 0;
}

CkptBlock *OPAL_CkptData(void)
{
    return t_block;
}

void CkptReleaseBlock(void)
{
    if (!t_blockLent)
        free(t_block);
    t_block = nullptr;
    t_blockLent = 0;
}

/* The calling thread's block from now on. */
static void Adopt(CkptBlock *b, int lent)
{
    if (t_block)
        DBprintf("Error - ckptStack being re-initilized\n");
    t_block = b;
    t_blockLent = lent;
}

/* The calling thread's own block of size bytes (at least a CkptBlock), with the crash
** filter's stack in crashArea (null: a mapping of the filter's own). */
static void InitOwn(size_t size, void *crashArea)
{
    CkptPlatformSetup();

    /* The operations touch every field of a block, whatever size is asked. */
    if (size < sizeof(CkptBlock))
        size = sizeof(CkptBlock);
    CkptBlock *b = (CkptBlock *)malloc(size);
    if (!b) {
        static const char kMessage[] = "Fatal Error: Could not allocate ckeckpoint stack!\n";
        DBprintf("%s", kMessage);
        /* The process ends here: the reason reaches the user even while the
        ** debug output is off. */
        if (DBlevel() < 2)
            fputs(kMessage, stderr);
        exit(1);
    }
    Adopt(b, 0);
    CrashFilterThreadInit(crashArea);
}

void OPAL_CkptInit(size_t size)
{
    InitOwn(size, nullptr);
}

/* The fields of the calling thread's new block: no frame open, no action armed. */
static void ClearBlock(void)
{
    CkptBlock *b = t_block;
    b->format = CKPT_FORMAT;
    b->thread = nullptr;
    b->frameIndex = -1;
    b->actionTop = -1;
    b->surplusEnds = 0;
    DBsystem("ckpt", 1);
    DBsystem("ckutil", 3);
}

void CkptInitialize(void)
{
    OPAL_CkptInit(sizeof(CkptBlock));
    ClearBlock();
}

void CkptInitializeIn(void *block, void *crashArea)
{
    if (block) {
        CkptPlatformSetup();
        Adopt((CkptBlock *)block, 1);
        CrashFilterThreadInit(crashArea);
    } else {
        InitOwn(sizeof(CkptBlock), crashArea);
    }
    ClearBlock();
}
