/*
** Result codes and checkpoint recovery.
**
** Failures in the engine travel by checkpoints rather than exceptions.  Each
** thread owns one CkptBlock: a fixed table of nested frames and of armed
** recovery actions.  An operation opens a frame with CKPT_BEGIN() (the
** caller's own _setjmp into the buffer CkptBeginBuf hands out), arms
** clean-ups as it acquires resources, works, and closes the frame with
** CkptEnd.  A failure anywhere below "raises" a KxResult: the actions armed
** since the innermost frame opened run newest first, the frame is dropped and
** control comes back out of CKPT_BEGIN() with a non-zero value.
**
** The three calling patterns:
**
**   KxResult Op(void) {                       // returns a result code
**       if (CKPT_BEGIN()) return CkptLatchCode();
**       ... work ...
**       CkptEnd();
**       return 0;
**   }
**
**   Thing *Make(void) {                       // returns a pointer/count/flag
**       if (CKPT_BEGIN()) { CkptPropagate(); return NULL; }
**       ... work ...
**       CkptEnd();
**       return thing;
**   }
**
**   if (CKPT_BEGIN()) {                       // a step whose failure is
**       CkptSuckCode(&code);                  // tolerated
**   } else {
**       ... step ...
**       CkptEnd();
**   }
**
** Rules for C++ callers: no object with a non-trivial destructor may be alive
** in the frames a raise jumps over; locals changed after CKPT_BEGIN() and
** read after an unwind must be volatile; never raise through foreign frames
** (libc callbacks such as qsort, Qt, libstdc++).
*/
#ifndef BREVIK_CKPT_H
#define BREVIK_CKPT_H

#include <setjmp.h>
#include <stddef.h>
#include <stdint.h>

#include "brevik/export.h"

/* Result codes: 0 and positive values are success, negative values failure. */
#ifndef BREVIK_KXRESULT_DEFINED
#define BREVIK_KXRESULT_DEFINED
typedef int32_t KxResult;
#endif

#define KXe_FAILED            ((KxResult)0x80000000u) /* generic failure; hardware exception */
#define KXe_NOTIMPL           ((KxResult)0x80000001u) /* not implemented */
#define KXe_OUTOFMEMORY       ((KxResult)0x80000002u) /* out of memory */
#define KXe_BADARG            ((KxResult)0x80000003u) /* bad argument or null object */
#define KXe_NOINTERFACE       ((KxResult)0x80000004u) /* no such interface */
#define KXe_ALREADYSET        ((KxResult)0x80000009u) /* global string pair set again */
#define KXe_NOTFOUND          ((KxResult)0x80000017u) /* not found, load failure */
#define KXe_STARTUPFAILED     ((KxResult)0x80000018u) /* start-up entry failed, no own code */
#define KXe_CKPTOVERFLOW      ((KxResult)0x8000001au) /* 221st frame or 881st action */
#define KXe_ALREADYREGISTERED ((KxResult)0x8000001bu) /* already registered */
#define KXe_SHORTBUFFER       ((KxResult)0x8000001eu) /* caller's buffer too short */
/* A start-up table entry with its own 16-bit code failed. */
#define KXe_STARTUPCODE(c)    ((KxResult)(0x85300000u | ((uint32_t)(c) & 0xFFFFu)))

#define KX_FAILED(r)    ((KxResult)(r) < 0)
#define KX_SUCCEEDED(r) ((KxResult)(r) >= 0)

/* Table sizes and the format word of an initialised block. */
#define CKPT_MAX_FRAMES  220
#define CKPT_MAX_ACTIONS 880
#define CKPT_FORMAT      0x01900242u

/* Action kinds: how an armed function is called. */
#define CKPT_KIND_0   0 /* fn()                        CkptArm0   */
#define CKPT_KIND_1   1 /* fn(pointer)                 CkptArm1   */
#define CKPT_KIND_2   2 /* fn(pointer, pointer)        CkptArm2   */
#define CKPT_KIND_1I  3 /* fn(int32)                   CkptArm1I  */
#define CKPT_KIND_2PI 4 /* fn(pointer, int32)          CkptArm2PI */
#define CKPT_KIND_2PS 5 /* fn(pointer, 64-bit size)    CkptArm2PS */
#define CKPT_KIND_2II 6 /* fn(int32, int32)            CkptArm2II */

typedef void (*CkptFn0)(void);
typedef void (*CkptFn1)(void *p);
typedef void (*CkptFn2)(void *p, void *q);
typedef void (*CkptFn1I)(int32_t i);
typedef void (*CkptFn2PI)(void *p, int32_t i);
typedef void (*CkptFn2PS)(void *p, size_t size);
typedef void (*CkptFn2II)(int32_t i, int32_t j);

/* The platform's saved execution context. */
typedef jmp_buf CkptJmpBuf;

typedef struct CkptFrame {
    CkptJmpBuf jump;      /* context saved by the frame's owner */
    int32_t actionMark;   /* action top when the frame was opened */
    uint32_t recovering;  /* set while this frame's actions run for a failure */
    KxResult code;        /* failure code, 0 when none */
} CkptFrame;

typedef struct CkptAction {
    CkptFn0 fn;           /* called as its kind says */
    uint64_t arg1;
    uint64_t arg2;
    uint32_t kind;        /* CKPT_KIND_*; above 6 is skipped */
    uint32_t always;      /* non-zero: also runs when the frame ends normally */
} CkptAction;

typedef struct CkptBlock {
    uint32_t format;                       /* CKPT_FORMAT */
    void *thread;                          /* the thread's MTThread record */
    CkptFrame frames[CKPT_MAX_FRAMES];     /* index 0 outermost */
    CkptAction actions[CKPT_MAX_ACTIONS];  /* index 0 oldest */
    int32_t frameIndex;                    /* innermost open frame, -1 none */
    int32_t actionTop;                     /* newest armed action, -1 none */
    uint32_t surplusEnds;                  /* CkptEnd calls with no frame open */
} CkptBlock;

/* Report callback of CkptRebalance: (title, headline, text). */
typedef void (*CkptReportFn)(const char *title, const char *headline, const char *text);

BREVIK_BEGIN_DECLS

/*
** Open a new innermost frame and return its jump buffer; the caller saves its
** context into it at once (use CKPT_BEGIN()).  A later raise returns there
** with the value 1.  Opening a 221st frame raises 0x8000001a in the 220th.
** The calling thread must own a block (CkptInitialize); opening a frame on a
** thread without one ends the process through Panic.
*/
BREVIK_API CkptJmpBuf *CkptBeginBuf(void);

/* Open a frame in the calling function: non-zero after an unwind. */
#define CKPT_BEGIN() _setjmp(*CkptBeginBuf())

/*
** Close the innermost frame normally: the actions armed in it with the always
** flag run, newest first; the others are dropped.  With no frame open only
** the surplus-end count rises.
*/
BREVIK_API void CkptEnd(void);

/*
** Arm one recovery action in the innermost frame.  always non-zero: it runs
** at CkptEnd as well as on failure; 0: only on failure.  Ignored with no
** frame open; an 881st action raises 0x8000001a.
*/
BREVIK_API void CkptArm0(int32_t always, CkptFn0 fn);

/*
** CkptStartUnit: starts a unit that the caller's own start-up needs: raises
** 0x80000018 (KXe_STARTUPFAILED) when start answers 0, else arms stop in
** the innermost frame, to run only if that frame fails.
*/
typedef int32_t (*CkptStartFn)(void);
BREVIK_API void CkptStartUnit(CkptStartFn start, CkptFn0 stop);
BREVIK_API void CkptArm1(int32_t always, CkptFn1 fn, void *p);
BREVIK_API void CkptArm2(int32_t always, CkptFn2 fn, void *p, void *q);
BREVIK_API void CkptArm1I(int32_t always, CkptFn1I fn, int32_t i);
BREVIK_API void CkptArm2PI(int32_t always, CkptFn2PI fn, void *p, int32_t i);
BREVIK_API void CkptArm2PS(int32_t always, CkptFn2PS fn, void *p, size_t size);
BREVIK_API void CkptArm2II(int32_t always, CkptFn2II fn, int32_t i, int32_t j);

/*
** Raise a failure.  Each returns only when it raises nothing or finds no
** frame to unwind (or the innermost frame is already recovering: the code is
** recorded there and the recovery carries on).
**
** CkptRecover: a negative code prints "exception %08lx triggered" at level 3
**   and raises; a non-negative code does nothing.
** CkptThrow: as CkptRecover without the printed line.
** CkptRecoverNI: as CkptRecover, but 0x80000001 is raised without the line.
** CkptRecoverIfPossible: no frame open -> returns 0, prints nothing;
**   otherwise prints the line and raises the code, whatever its sign.
** CkptMethod: checks an interface method's result: non-negative -> 0;
**   0x80000001 -> 1 (nothing raised); other failures print and raise.
** CkptMethodThrow: as CkptMethod without the printed line.
*/
BREVIK_API void CkptRecover(KxResult code);
BREVIK_API void CkptThrow(KxResult code);
BREVIK_API void CkptRecoverNI(KxResult code);
BREVIK_API int32_t CkptRecoverIfPossible(KxResult code);
BREVIK_API int32_t CkptMethod(KxResult code);
BREVIK_API int32_t CkptMethodThrow(KxResult code);

/*
** After an unwind: pass the failure on by unwinding the innermost open frame
** (the caller's) with the code handed to it.  Returns 0 when no frame is open
** or the innermost one is recovering; otherwise it does not return.
*/
BREVIK_API int32_t CkptPropagate(void);

/*
** After an unwind: the failure code of the frame just left, which is cleared.
** 0x80000001 is reported as 0x80000000.
*/
BREVIK_API KxResult CkptLatchCode(void);

/*
** After an unwind: store the failure code of the frame just left through out
** (when not null), clear it and return 0.
*/
BREVIK_API int32_t CkptSuckCode(KxResult *out);

/* The innermost frame's index, -1 when none is open. */
BREVIK_API int32_t CkptLevel(void);

/* 0 when no frame is open, else the innermost frame's recovering flag. */
BREVIK_API int32_t CkptRecovering(void);

/* Write and read the thread record (MTThread) of the calling thread's block. */
BREVIK_API void CkptSetThreadData(void *record);
BREVIK_API void *CkptGetThreadData(void);

/*
** Small actions meant to be armed: CkptAssignInt (kind 4) stores a 32-bit
** integer through out (an int32_t *); CkptAssignPtr (kind 2) stores a pointer
** through out (a void **); CkptFreeAndClearPtr (kind 2) calls freeFn (a
** void (*)(void *)) with the pointer held at location (a void **) and stores
** null there.
*/
BREVIK_API void CkptAssignInt(void *out, int32_t value);
BREVIK_API void CkptAssignPtr(void *out, void *value);
BREVIK_API void CkptFreeAndClearPtr(void *location, void *freeFn);

/*
** Nesting check (a debugging aid): the first call records the frame index and
** action top as the baseline; later calls report a difference (channel
** "ckpt" and report, which may be null) and set the tables back to it.
*/
BREVIK_API void CkptRebalance(CkptReportFn report);

/*
** Create and initialise the calling thread's block; the first call in the
** process also performs the one-time platform set-up and installs the crash
** filter.  Declares the channels "ckpt" (threshold 1) and "ckutil" (3).
*/
BREVIK_API void CkptInitialize(void);

/* The calling thread's block, null when it has none. */
BREVIK_API CkptBlock *OPAL_CkptData(void);

/*
** First call: the platform set-up.  Then allocate size bytes (not zeroed)
** and store them as the calling thread's block; a thread that already had one
** keeps the old allocation and a message is printed.  Ends the process with
** exit code 1 when the block cannot be allocated, after printing
** "Fatal Error: Could not allocate ckeckpoint stack!" (on standard error
** when the debug level would print nothing).
*/
BREVIK_API void OPAL_CkptInit(size_t size);

/*
** The crash filter, called from the handler of SIGSEGV, SIGBUS, SIGFPE and
** SIGILL with the signal number, its siginfo_t and its ucontext_t.  Acts only
** while the channel "catchcrashes" prints: then the fault becomes KXe_FAILED
** raised in the innermost frame, on the faulting thread's own stack, once
** the handler returns (answer 1).  It answers 0 (the process is to die of the
** signal) when the channel does not print, the signal was sent rather than
** caused by a fault, the stack overflowed, no frame is open or the frame is
** already recovering.
*/
BREVIK_API int32_t TaviExceptionHandler(int32_t signal, void *siginfo, void *ucontext);

BREVIK_END_DECLS

#endif
