/*
** Sampler guards: how tiles replaced by a rebuild are kept until no
** sampler can still be reading them.
**
** Every thread that samples owns a guard record (found again through one
** thread-local pointer; given back when the thread ends, and then reused by
** another thread; the records live as long as the process).  A sample pins
** the process-wide epoch in its guard for its whole run and unpins it at
** the end; nested samples pin once.  A rebuilt level publishes its new grid
** first and then retires the old one with the epoch of that moment, moving
** the epoch on.  A retired grid is freed once no guard holds an epoch at or
** below its own: every sampler that could have read the old pointer has
** then ended.  The retired list has a lock of its own, taken only by
** rebuilds, the reclaim passes and map destruction.
**
** Pinning is one store on the thread's own record.  The store must be
** seen by a reclaim pass before the sampler reads a grid pointer; rather
** than a full fence in every sample (which would also stop the sample's
** memory reads from overlapping those of the next), a reclaim pass first
** makes every running thread of the process pass a full barrier (the
** kernel's expedited process barrier).  Where the kernel refuses it, every
** pin takes the full fence instead.
*/
#include <linux/membarrier.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "iutils/iutilsint.h"

namespace {

struct Guard {
  uint64_t pinned; /* the epoch pinned, 0 when not sampling (atomic) */
  int32_t depth;   /* nesting on the owning thread */
  int32_t owned;   /* 1 while a thread owns the record (atomic) */
  Guard *next;     /* the next record; set before the record is published */
};

Guard *gGuards;           /* every record, newest first (atomic) */
uint64_t gEpoch = 1;      /* the epoch (atomic) */
thread_local Guard *tGuard;
pthread_once_t gKeyOnce = PTHREAD_ONCE_INIT;
pthread_key_t gKey;
int gKeyMade;
int gProcessBarrier; /* 1 when the expedited process barrier is registered */

/* The retired grids: a list under its lock, and counts. */
MTLock gRetireLock;
ImgTileGrid *gRetired;
int64_t gPending;         /* atomic */
int64_t gRetiredTotal;    /* atomic */

/* A thread's end gives its record back. */
void GiveBack(void *record) {
  Guard *g = (Guard *)record;
  g->depth = 0;
  __atomic_store_n(&g->pinned, 0, __ATOMIC_RELEASE);
  __atomic_store_n(&g->owned, 0, __ATOMIC_RELEASE);
}

void MakeKey(void) { gKeyMade = pthread_key_create(&gKey, GiveBack) == 0; }

Guard *TakeGuard(void) {
  pthread_once(&gKeyOnce, MakeKey);
  Guard *g = __atomic_load_n(&gGuards, __ATOMIC_ACQUIRE);
  for (; g; g = g->next) {
    int32_t unowned = 0;
    if (__atomic_load_n(&g->owned, __ATOMIC_RELAXED) == 0 &&
        __atomic_compare_exchange_n(&g->owned, &unowned, 1, 0, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
      break;
  }
  if (!g) {
    g = (Guard *)calloc(1, sizeof *g);
    if (!g)
      return NULL;
    g->owned = 1;
    Guard *head = __atomic_load_n(&gGuards, __ATOMIC_RELAXED);
    do
      g->next = head;
    while (!__atomic_compare_exchange_n(&gGuards, &head, g, 1, __ATOMIC_RELEASE,
                                        __ATOMIC_RELAXED));
  }
  if (gKeyMade)
    pthread_setspecific(gKey, g);
  tGuard = g;
  return g;
}

/* Frees the retired grids older than every pinned epoch (all with force); the lock is held. */
void ReclaimLocked(int force) {
  uint64_t oldest = UINT64_MAX;
  if (!force) {
    /* Every pin made so far is seen by the scan below. */
    if (gProcessBarrier) {
      if (syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) != 0)
        return; /* nothing is known: the grids wait for the next pass */
    } else {
      __atomic_thread_fence(__ATOMIC_SEQ_CST);
    }
  }
  if (!force)
    for (Guard *g = __atomic_load_n(&gGuards, __ATOMIC_ACQUIRE); g; g = g->next) {
      uint64_t e = __atomic_load_n(&g->pinned, __ATOMIC_SEQ_CST);
      if (e && e < oldest)
        oldest = e;
    }
  ImgTileGrid **link = &gRetired;
  while (*link) {
    ImgTileGrid *grid = *link;
    if (force || grid->retiredEpoch < oldest) {
      *link = grid->retiredNext;
      GridFree(grid);
      __atomic_sub_fetch(&gPending, 1, __ATOMIC_RELAXED);
    } else {
      link = &grid->retiredNext;
    }
  }
}

}  // namespace

int32_t SamplerPin(void) {
  Guard *g = tGuard;
  if (!g && !(g = TakeGuard()))
    return 0;
  if (g->depth++ == 0) {
    __atomic_store_n(&g->pinned, __atomic_load_n(&gEpoch, __ATOMIC_ACQUIRE), __ATOMIC_RELEASE);
    if (__atomic_load_n(&gProcessBarrier, __ATOMIC_RELAXED))
      __atomic_signal_fence(__ATOMIC_SEQ_CST);
    else
      __atomic_thread_fence(__ATOMIC_SEQ_CST);
  }
  return 1;
}

void SamplerUnpin(void) {
  Guard *g = tGuard;
  if (!g || g->depth <= 0 || --g->depth > 0)
    return;
  __atomic_store_n(&g->pinned, 0, __ATOMIC_RELEASE);
  /* Retired grids waiting: the sampler that may be the last to hold them tries to free them. */
  if (__atomic_load_n(&gPending, __ATOMIC_RELAXED) > 0 && gRetireLock &&
      MTLockTryLock(gRetireLock)) {
    ReclaimLocked(0);
    MTLockUnlock(gRetireLock);
  }
}

void SamplerUnpinArm(void) { SamplerUnpin(); }

void GridRetire(ImgTileGrid *grid) {
  if (!grid)
    return;
  MTLockLock(gRetireLock);
  grid->retiredEpoch = __atomic_fetch_add(&gEpoch, 1, __ATOMIC_SEQ_CST);
  grid->retiredNext = gRetired;
  gRetired = grid;
  __atomic_add_fetch(&gPending, 1, __ATOMIC_RELAXED);
  __atomic_add_fetch(&gRetiredTotal, 1, __ATOMIC_RELAXED);
  ReclaimLocked(0);
  MTLockUnlock(gRetireLock);
}

void GridReclaim(int force) {
  if (!gRetireLock)
    return;
  MTLockLock(gRetireLock);
  ReclaimLocked(force);
  MTLockUnlock(gRetireLock);
}

void SamplerGuardsCounts(int64_t *retired, int64_t *pending) {
  if (retired)
    *retired = __atomic_load_n(&gRetiredTotal, __ATOMIC_RELAXED);
  if (pending)
    *pending = __atomic_load_n(&gPending, __ATOMIC_RELAXED);
}

/* The retire lock lives while the unit is started (iutils.cpp). */
void SamplerGuardsStartup(void) {
  if (!__atomic_load_n(&gProcessBarrier, __ATOMIC_RELAXED) &&
      syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0)
    __atomic_store_n(&gProcessBarrier, 1, __ATOMIC_RELAXED);
  gRetireLock = MTCreateLock();
  __atomic_store_n(&gRetiredTotal, 0, __ATOMIC_RELAXED);
}

void SamplerGuardsShutdown(void) {
  GridReclaim(1);
  if (gRetireLock)
    MTDestroyLock(gRetireLock);
  gRetireLock = NULL;
}
