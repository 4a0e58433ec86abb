/*
** Library-internal records of the thread layer (unit mt): the thread
** record, the platform thread record, the lock record shared by critical
** sections and locks, and the hooks between the platform layer (unit opalv)
** and the thread API (mt.cpp).  Not exported.
*/
#ifndef BREVIK_MT_MTINT_H
#define BREVIK_MT_MTINT_H

#include <pthread.h>
#include <stdint.h>
#include <time.h>

#include "brevik/elist.h"
#include "brevik/mt.h"
#include "brevik/ord.h"

#define MT_HIDDEN __attribute__((visibility("hidden")))

/* A critical section or an MTLock: a recursive lock made of a plain
** (non-spinning) mutex, the holder and its depth.  The holder is the address of
** a thread-local byte, so a thread knows it holds the lock with one
** thread-local address and one load; a re-entry takes no atomic operation.
** A condition wait needs the lock held exactly once by its caller. */
struct MTMutex {
    pthread_mutex_t mutex;
    uintptr_t owner; /* MtSelf() of the holder, 0 when free (atomic) */
    int32_t depth;   /* written by the holder only */
};

#define MT_MUTEX_INITIALIZER {PTHREAD_MUTEX_INITIALIZER, 0, 0}

/* A word that tells the calling thread apart from every other live thread. */
MT_HIDDEN extern __thread char g_mtSelfTag __attribute__((tls_model("initial-exec")));
static inline uintptr_t MtSelf(void)
{
    return (uintptr_t)&g_mtSelfTag;
}

static inline void MtMutexLock(MTMutex *m)
{
    uintptr_t self = MtSelf();
    if (__atomic_load_n(&m->owner, __ATOMIC_RELAXED) == self) {
        m->depth++;
        return;
    }
    pthread_mutex_lock(&m->mutex);
    __atomic_store_n(&m->owner, self, __ATOMIC_RELAXED);
    m->depth = 1;
}

static inline int MtMutexTryLock(MTMutex *m)
{
    uintptr_t self = MtSelf();
    if (__atomic_load_n(&m->owner, __ATOMIC_RELAXED) == self) {
        m->depth++;
        return 1;
    }
    if (pthread_mutex_trylock(&m->mutex) != 0)
        return 0;
    __atomic_store_n(&m->owner, self, __ATOMIC_RELAXED);
    m->depth = 1;
    return 1;
}

/* A thread that does not hold the lock changes nothing. */
static inline void MtMutexUnlock(MTMutex *m)
{
    if (__atomic_load_n(&m->owner, __ATOMIC_RELAXED) != MtSelf())
        return;
    if (--m->depth == 0) {
        __atomic_store_n(&m->owner, (uintptr_t)0, __ATOMIC_RELAXED);
        pthread_mutex_unlock(&m->mutex);
    }
}

/* The platform record of one OS thread. */
struct OPALmtThreadRec {
    struct MTThreadRec *owner; /* the record whose function the thread runs */
    pthread_t handle;          /* valid while hasHandle is set */
    int32_t hasHandle;         /* an OS thread exists that was not joined */
    int32_t threadId;          /* kernel id, set by the thread (atomic) */
    int32_t osPriority;        /* -1 below normal, 0 normal, 2 highest */
    int32_t node;              /* NUMA node, 0 without one */
    uint64_t mask;             /* processors of the node's group, 0 = none */
    int32_t running;           /* 1 from the start request to the end (atomic) */
    int32_t stopRequested;     /* a stop was asked for this run (atomic) */
    int32_t orphaned;          /* released while running: the thread frees it */
    pthread_mutex_t lock;      /* orders the end against orphaning and
                               ** joiners; guards waitCond */
    pthread_cond_t ended;      /* broadcast when running drops to 0 */
    pthread_cond_t *waitCond;  /* the condition the thread blocks on, if any */
    struct OpalKit *kit;       /* the thread's stack and blocks, from its start until
                               ** it is joined; null for a thread without one */
};

/* The thread record (MTThread). */
struct MTThreadRec {
    ENode link;                    /* the process-wide thread list */
    MTThreadFunc function;
    void *argument;
    Ord args;                      /* extra pointer arguments */
    struct OPALmtThreadRec *platform;
    void **slotValues;             /* the thread's value for every slot index */
    int32_t slotValueCount;
    int32_t priority;
    int32_t exitCode;              /* accessed atomically while the thread runs */
    int32_t attachCount;           /* 0 for threads created here */
    int32_t killProtect;           /* depth of the kill critical section held */
    int32_t stopping;              /* unwinding for a stop (the thread only) */
};

/* Platform layer hooks used by the thread API. */

/* Ask a running thread to end at its next wait of this layer.  1 when the
** caller should wait for it (it runs and is not the caller), else 0. */
MT_HIDDEN int32_t OpalRequestStop(struct OPALmtThreadRec *r);
/* Wait until deadline (CLOCK_REALTIME) for a thread asked to stop and join
** it; one that is still running is reported and left running.  Joins a
** thread that ended without being joined. */
MT_HIDDEN void OpalAwaitStop(struct OPALmtThreadRec *r, const struct timespec *deadline);
/* The deadline of a stop requested now. */
MT_HIDDEN void OpalStopDeadline(struct timespec *deadline);
/* Free a platform record whose thread was stopped: 1 when freed; 0 when the
** thread still runs and now owns the record and its owner (it frees both at
** its end). */
MT_HIDDEN int32_t OpalReleaseThread(struct OPALmtThreadRec *r);
/* Make sure count thread kits are free, so that as many threads started
** after it start without a mapping of their own (a kit that cannot be made
** leaves its thread to the system's stack and blocks). */
MT_HIDDEN void OpalReserveKits(int32_t count);

/* Thread API hooks used by the platform layer. */

/* Run the thread body (ExecuteThread) inside the thread's outermost frame,
** which must be frame 0 of the thread's block. */
MT_HIDDEN void MtRunThread(struct MTThreadRec *t);
/* Discard every slot value of the thread (clean-ups run outside the global
** critical section). */
MT_HIDDEN void MtDiscardThreadSlots(struct MTThreadRec *t);
/* Free a thread record that is no longer listed: argument list, slot value
** array, record. */
MT_HIDDEN void MtFreeRecord(struct MTThreadRec *t);

/* The failed-check line without a raise: the operation goes on. */
MT_HIDDEN void MtReportCheck(const char *unit, int line, const char *text);

#endif
