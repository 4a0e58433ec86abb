/*
** The crash filter: hardware faults (SIGSEGV, SIGBUS, SIGFPE, SIGILL) turned
** into a KXe_FAILED raise in the faulting thread's innermost checkpoint frame
** while the debug channel "catchcrashes" prints.
**
** The handlers run on a per-thread alternate signal stack.  When the filter
** takes a fault it does not unwind from the handler: it points the faulting
** context at CrashResume and returns, so the kernel restores the thread's
** signal mask and its own stack, and the raise (with the recovery actions it
** runs) happens there as from an ordinary call.  In every other case the
** signal's default action is restored and the fault happens again, so the
** process dies as it would have without the filter.
*/
#include <errno.h>
#include <inttypes.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include "brevik/ckpt.h"
#include "brevik/db.h"
#include "util/ckptplat.h"

static const int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};

/* Size of each thread's alternate signal stack. */
static const size_t kAltStackSize = 128 * 1024;

/*
** Per-thread state, at the start of one area (page + stack) whose remainder
** is the alternate stack.  Reached through a pthread key whose destructor
** takes the stack down at thread end, and unmaps the area when it is the
** filter's own mapping.
*/
struct CrashThread {
    size_t mapSize;              /* of the filter's own mapping; 0 in a lent area */
    stack_t previous;            /* alternate stack in place before ours */
    volatile sig_atomic_t resuming; /* set from redirect until CrashResume runs */
    volatile sig_atomic_t signal;
    void *address;                  /* of the fault being resumed from */
    uint32_t code;                  /* its exception code */
};

static pthread_key_t g_threadKey;
static int g_installed;

static void ReleaseThread(void *p)
{
    CrashThread *t = (CrashThread *)p;
    char *stackBase = (char *)t + getpagesize();
    stack_t cur;
    if (sigaltstack(nullptr, &cur) == 0 && !(cur.ss_flags & SS_DISABLE) && cur.ss_sp == stackBase) {
        if (!(t->previous.ss_flags & SS_DISABLE) && t->previous.ss_sp) {
            /* Give back the stack that was there before (a sanitizer's). */
            sigaltstack(&t->previous, nullptr);
        } else {
            stack_t off;
            memset(&off, 0, sizeof off);
            off.ss_flags = SS_DISABLE;
            sigaltstack(&off, nullptr);
        }
    }
    if (t->mapSize)
        munmap(t, t->mapSize);
}

size_t CrashFilterAreaSize(void)
{
    return (size_t)getpagesize() + kAltStackSize;
}

void CrashFilterThreadInit(void *area)
{
    if (!g_installed || pthread_getspecific(g_threadKey))
        return;
    size_t page = (size_t)getpagesize();
    size_t mapSize = page + kAltStackSize;
    void *mem = area;
    if (!mem) {
        mem = mmap(nullptr, mapSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mem == MAP_FAILED)
            return; /* handlers then run on the thread's own stack */
    }
    CrashThread *t = (CrashThread *)mem;
    memset(t, 0, sizeof *t); /* a lent area may hold an earlier thread's record */
    t->mapSize = area ? 0 : mapSize;
    sigaltstack(nullptr, &t->previous);
    stack_t ss;
    memset(&ss, 0, sizeof ss);
    ss.ss_sp = (char *)mem + page;
    ss.ss_size = kAltStackSize;
    if (sigaltstack(&ss, nullptr) != 0) {
        if (t->mapSize)
            munmap(mem, mapSize);
        return;
    }
    pthread_setspecific(g_threadKey, t);
}

/* The platform's exception code for a fault, as the printed text names it. */
static uint32_t ExceptionCode(int sig, const siginfo_t *info, int stackOverflow)
{
    int code = info ? info->si_code : 0;
    switch (sig) {
    case SIGSEGV:
        return stackOverflow ? 0xC00000FDu : 0xC0000005u;
    case SIGBUS:
        return code == BUS_ADRALN ? 0x80000002u : 0xC0000006u;
    case SIGILL:
        return (code == ILL_PRVOPC || code == ILL_PRVREG) ? 0xC0000096u : 0xC000001Du;
    case SIGFPE:
        switch (code) {
        case FPE_INTDIV: return 0xC0000094u;
        case FPE_INTOVF: return 0xC0000095u;
        case FPE_FLTDIV: return 0xC000008Eu;
        case FPE_FLTOVF: return 0xC0000091u;
        case FPE_FLTUND: return 0xC0000093u;
        case FPE_FLTRES: return 0xC000008Fu;
        case FPE_FLTSUB: return 0xC000008Cu;
        default: return 0xC0000090u;
        }
    case SIGINT:
        return 0xC000013Au;
    default:
        return 0xFFFFFFFFu;
    }
}

static const char *ExceptionText(uint32_t code)
{
    static const struct {
        uint32_t code;
        const char *text;
    } kTexts[] = {
        {0x00000000u, "Wait 0"},
        {0x00000080u, "Abandoned Wait 0"},
        {0x000000C0u, "User APC"},
        {0x00000102u, "Timeout"},
        {0x00000103u, "Pending"},
        {0x40000005u, "Segment Notification"},
        {0x80000001u, "Guard Page Violation"},
        {0x80000002u, "EXCEPTION_DATATYPE_MISALIGNMENT\n"},
        {0x80000003u, "EXCEPTION_BREAKPOINT\n"},
        {0x80000004u, "EXCEPTION_SINGLE_STEP\n"},
        {0xC0000005u, "EXCEPTION_ACCESS_VIOLATION\n"},
        {0xC0000006u, "EXCEPTION_IN_PAGE_ERROR\n"},
        {0xC0000017u, "No Memory"},
        {0xC000001Du, "EXCEPTION_ILLEGAL_INSTRUCTION\n"},
        {0xC0000025u, "EXCEPTION_NONCONTINUABLE_EXCEPTION\n"},
        {0xC0000026u, "EXCEPTION_INVALID_DISPOSITION\n"},
        {0xC000008Cu, "EXCEPTION_ARRAY_BOUNDS_EXCEEDED\n"},
        {0xC000008Du, "EXCEPTION_FLT_DENORMAL_OPERAND\n"},
        {0xC000008Eu, "EXCEPTION_FLT_DIVIDE_BY_ZERO\n"},
        {0xC000008Fu, "EXCEPTION_FLT_INEXACT_RESULT\n"},
        {0xC0000090u, "EXCEPTION_FLT_INVALID_OPERATION\n"},
        {0xC0000091u, "EXCEPTION_FLT_OVERFLOW\n"},
        {0xC0000092u, "EXCEPTION_FLT_STACK_CHECK\n"},
        {0xC0000093u, "EXCEPTION_FLT_UNDERFLOW\n"},
        {0xC0000094u, "EXCEPTION_INT_DIVIDE_BY_ZERO\n"},
        {0xC0000095u, "EXCEPTION_INT_OVERFLOW\n"},
        {0xC0000096u, "EXCEPTION_PRIV_INSTRUCTION\n"},
        {0xC00000FDu, "EXCEPTION_STACK_OVERFLOW\n"},
        {0xC000013Au, "Ctrl+C Exit"},
    };
    for (const auto &e : kTexts)
        if (e.code == code)
            return e.text;
    return "(unknown; C++ Exception, other)";
}

/* The filter's report of a fault (level 2). */
static void PrintFault(void *address, uint32_t code)
{
    DBprintf("\n**\n** TaviExceptionHandler() Triggered, Address %p, Exception 0x%0" PRIx32 ": ",
             address, code);
    DBprintf("%s", ExceptionText(code));
    DBprintf("**\n");
}

/*
** Entered in place of the faulting instruction, on the thread's own stack,
** once the handler has returned.  Raises into the innermost frame.
*/
[[noreturn]] static void CrashResume(void)
{
    CrashThread *t = (CrashThread *)pthread_getspecific(g_threadKey);
    int sig = SIGSEGV;
    if (t) {
        sig = (int)t->signal;
        t->resuming = 0;
        PrintFault(t->address, t->code);
    }
    CkptRecover(KXe_FAILED);
    /* The frame went away in between: nothing can be unwound. */
    signal(sig, SIG_DFL);
    raise(sig);
    _exit(128 + sig);
}

/*
** Point the interrupted context at CrashResume as if it had been called; the
** report is printed there, outside the signal handler.
*/
static int Redirect(ucontext_t *uc, CrashThread *t, int sig, void *address, uint32_t code)
{
#if defined(__x86_64__)
    greg_t *r = uc->uc_mcontext.gregs;
    uintptr_t sp = (uintptr_t)r[REG_RSP];
    sp -= 128;      /* keep the interrupted function's red zone */
    sp &= ~(uintptr_t)15;
    sp -= 8;        /* the slot of a return address, as after a call */
    *(uintptr_t *)sp = 0;
    r[REG_RSP] = (greg_t)sp;
    r[REG_RIP] = (greg_t)(uintptr_t)&CrashResume;
    r[REG_EFL] &= ~(greg_t)0x400; /* direction flag clear, as the ABI wants */
    if (t) {
        t->signal = sig;
        t->address = address;
        t->code = code;
        t->resuming = 1;
    } else {
        PrintFault(address, code);
    }
    return 1;
#else
    (void)uc;
    (void)t;
    (void)sig;
    (void)address;
    (void)code;
    return 0;
#endif
}

int32_t TaviExceptionHandler(int32_t sig, void *siginfo, void *ucontext)
{
    if (!DBtest("catchcrashes"))
        return 0;
    const siginfo_t *info = (const siginfo_t *)siginfo;
    ucontext_t *uc = (ucontext_t *)ucontext;
    CrashThread *t = g_installed ? (CrashThread *)pthread_getspecific(g_threadKey) : nullptr;

    void *address = info ? info->si_addr : nullptr;
    int stackOverflow = 0;
#if defined(__x86_64__)
    if (uc) {
        address = (void *)(uintptr_t)uc->uc_mcontext.gregs[REG_RIP];
        uintptr_t sp = (uintptr_t)uc->uc_mcontext.gregs[REG_RSP];
        uintptr_t fault = info ? (uintptr_t)info->si_addr : 0;
        /* A fault just beyond the stack pointer is the stack running out. */
        if (sig == SIGSEGV && fault + 65536 > sp && fault < sp + 65536)
            stackOverflow = 1;
    }
#endif
    uint32_t code = ExceptionCode(sig, info, stackOverflow);

    /* A signal sent by a process, a lost stack, or a fault while resuming
    ** from an earlier one cannot be continued. */
    if ((info && info->si_code <= 0) || stackOverflow || (t && t->resuming)) {
        PrintFault(address, code);
        DBprintf("** ---- NONCONTINUABLE EXCEPTION ---- Passing exception on to OS (i.e., crashing)\n"
                 "**\n\n");
        return 0;
    }
    if (CkptRecovering()) {
        PrintFault(address, code);
        DBprintf("** ---- Exception triggered during checkpoint recovery ---- Unsafe to continue; "
                 "passing exception on to OS (i.e., crashing)\n**\n\n");
        return 0;
    }
    if (CkptLevel() < 0) {
        /* Nothing to unwind: the raise prints its line and returns. */
        PrintFault(address, code);
        CkptRecover(KXe_FAILED);
        DBprintf("\n");
        return 0;
    }
    if (uc && Redirect(uc, t, sig, address, code))
        return 1;
    PrintFault(address, code);
    CkptRecover(KXe_FAILED);
    return 0;
}

/* Die of the signal as without the filter. */
static void PassOn(int sig, const siginfo_t *info)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
    /* A fault happens again when the handler returns; a sent signal is sent
    ** again and delivered then. */
    if (!info || info->si_code <= 0)
        raise(sig);
}

static void CrashSignal(int sig, siginfo_t *info, void *uc)
{
    int savedErrno = errno;
    if (!TaviExceptionHandler(sig, info, uc))
        PassOn(sig, info);
    errno = savedErrno;
}

void CrashFilterInstall(void)
{
    if (g_installed)
        return;
    if (pthread_key_create(&g_threadKey, ReleaseThread) != 0)
        return;
    g_installed = 1;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = CrashSignal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int sig : kCrashSignals)
        sigaction(sig, &sa, nullptr);
}
