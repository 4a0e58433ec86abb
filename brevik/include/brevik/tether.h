/*
** Tethered per-thread data (unit mt).
**
** A tether publishes one shared value to many threads without a lock on the
** reading side.  A thread acquires the value that is current at that moment
** and keeps using it, holding its own reference, until it releases it; a
** writer may replace the value at any time, and the replaced value is freed
** through its free function when the last thread holding it lets go (at
** once when nobody holds it).
**
** Each thread's holdings live in its own table (a thread slot created by
** MTStartup), so repeated acquisitions on one thread return the same value
** and everything a thread holds can be released at once: a work-queue
** worker releases all of its holdings after every item, and a thread's
** holdings are released when it ends.  Only threads with a thread record
** (started by the thread layer, the main thread after MTStartup, or threads
** attached through the thread service) can hold tethered data.
**
** Acquisitions never block: the first one of a thread costs a few atomic
** operations, later ones are answered from the thread's table.  Sets are
** serialised among themselves and are never lost: every value set is
** installed in the order the sets took place, and each is freed exactly
** once.  A set waits (without a lock that readers take) only until the
** acquisitions already in progress have taken their reference.
*/
#ifndef BREVIK_TETHER_H
#define BREVIK_TETHER_H

#include <stdint.h>

#include "brevik/export.h"

typedef struct TetherRec *Tether;

/* Frees a value that is no longer held (called with the data pointer). */
typedef void (*TetherFreeFunc)(void *data);

BREVIK_BEGIN_DECLS

/*
** TetherCreate: an empty tether whose values are freed by defaultFree
** unless a set names its own free function (both may be null).  Raises
** 0x80000002 (null when it cannot be passed on).
*/
BREVIK_API Tether TetherCreate(TetherFreeFunc defaultFree);

/*
** TetherSetData: publishes data (null publishes an empty value) with its
** free function (null: the tether's default).  The former value loses the
** tether's reference.  With acquire set, the calling thread first drops its
** own holding of the tether and then holds the new data (hold count 1).
** Raises 0x80000002 before anything is published; the new data is then not
** taken over (the caller still owns it).
*/
BREVIK_API void TetherSetData(Tether tether, void *data, TetherFreeFunc freeFn, int32_t acquire);

/*
** TetherAcquireData: the calling thread's data for the tether, one more
** hold on it.  A thread that holds nothing yet takes a reference on the
** value current now; null when the tether has no value (nothing is held
** then).  Raises 0x80000002 when the thread's table cannot grow, and
** 0x80000003 on a thread without a thread record (null when the failure
** cannot be passed on).
*/
BREVIK_API void *TetherAcquireData(Tether tether);

/*
** TetherGetData: the data the calling thread holds, otherwise the value
** current now, without taking anything.  The result is only safe to use
** while it cannot be replaced and freed meanwhile.
*/
BREVIK_API void *TetherGetData(Tether tether);

/*
** TetherAttach: null when the tether has no value; otherwise the data the
** thread holds (hold count unchanged) or, when it holds nothing, acquired
** as TetherAcquireData.
*/
BREVIK_API void *TetherAttach(Tether tether);

/*
** TetherReattach: null when the tether has no value; otherwise the thread's
** holding (whatever its hold count) is dropped and the current value
** acquired, so the thread moves to the newest value.
*/
BREVIK_API void *TetherReattach(Tether tether);

/*
** TetherReleaseData: one hold less; the last one drops the holding and its
** reference.  Nothing when the thread holds nothing of the tether.
*/
BREVIK_API void TetherReleaseData(Tether tether);

/* TetherIsAcquired: 1 when the calling thread holds data of the tether. */
BREVIK_API int32_t TetherIsAcquired(Tether tether);

/*
** TetherThreadReleaseAll: drops every holding of the calling thread (one
** reference each, whatever the hold count).
*/
BREVIK_API void TetherThreadReleaseAll(void);

/*
** TetherDestroy: drops the calling thread's holding, releases the tether's
** reference on its value and frees the tether.  No other thread may use the
** tether any more; callers usually clear it (TetherSetData with null) and
** make sure of that first.
*/
BREVIK_API void TetherDestroy(Tether tether);

BREVIK_END_DECLS

#endif
