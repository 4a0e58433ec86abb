/*
** Shared state of math start-up that other files of the math unit read.
** Not exported.
*/
#ifndef BREVIK_UMATH_VMATH_INT_H
#define BREVIK_UMATH_VMATH_INT_H

#include <brevik/mt.h>

BREVIK_BEGIN_DECLS

/* The record-cache slot: a plain slot whose per-thread value is a LeCache
** (brevik/zone.h) that the octree's neighbour search creates on a thread's
** first use and stores with MTSlotSet; the slot's clean-up destroys it with
** LeCacheDestroy when the thread ends or the slot goes.  Null while the
** unit is not started. */
MTSlot VMathRecordCacheSlot(void);

/* The rolling-buffer slot (the ring of RollBuf); null while not started. */
MTSlot VMathRollBufSlot(void);

/* Prints the failed-check line for a use of the unit's shared state while
** it is not started, and raises 0x80000000 (returns when no frame takes
** it). */
void VMathNotStarted(const char *what);

/* The scratch pool (scratch.cpp).  ScratchPoolCreate makes the pool lock
** and the empty pool, arming the lock's destruction for a failure of the
** caller's frame; ScratchPoolDestroy frees every buffer and entry, prints
** the pool's statistics line at level 3 and destroys the lock. */
void ScratchPoolCreate(void);
void ScratchPoolDestroy(void);

/* Clean-up of the rolling-buffer slot (tempbuf.cpp): frees the ring's
** blocks and the ring. */
void RollBufRingCleanup(void *ring, void *data);

BREVIK_END_DECLS

#endif
