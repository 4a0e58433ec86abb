/*
** Scratch buffers of brevik1804 (unit umath).
**
** A process-wide pool of reusable temporary buffers for working memory that
** lives for the length of one call.  TempAcquireFast hands out a buffer of at
** least the asked size (best fit among the free buffers, else the smallest
** free one grown, else a new one), TempRelease gives it back.  Buffers are
** never shrunk or returned to the heap while the math unit runs; their
** contents are not cleared between holders.  One lock guards the pool; it is
** held for the search and the state change only, never while a buffer grows.
**
** The pool is created by VMathStartup and emptied by the VMathShutdown that
** ends the last start (brevik/vmath.h).  Using it in a unit that is not
** started prints the failed-check line and raises 0x80000000.
*/
#ifndef BREVIK_SCRATCH_H
#define BREVIK_SCRATCH_H

#include <stddef.h>
#include <stdint.h>

#include "brevik/export.h"

BREVIK_BEGIN_DECLS

/*
** TempAcquireFast: a buffer of at least size bytes, marked in use, its
** contents whatever its previous holder left.  Size 0 gives one fixed empty
** buffer (never written, not in the pool).  Out of memory raises 0x80000002
** into the caller's frame (the pool is left as it was; the reserved entry
** is free again); null when the failure cannot be passed on.
*/
BREVIK_API void *TempAcquireFast(size_t size);

/*
** TempRelease: marks the pool entry of buffer free.  The empty buffer, null
** and pointers the pool never handed out are ignored.  Releasing a buffer
** twice, or one another holder still uses, is the caller's error.
*/
BREVIK_API void TempRelease(const void *buffer);

/*
** Test hook: the pool's state.  entries, inUse, totalBytes and maxBytes
** describe the whole pool (the last two are the sum and the largest of the
** capacities); capacity and held are those of the entry of buffer (0 when
** the pool does not hold buffer).  All 0 when the unit is not started.
*/
typedef struct TempPoolStats {
  int32_t entries;
  int32_t inUse;
  uint64_t totalBytes;
  uint64_t maxBytes;
  uint64_t capacity; /* capacity of buffer's entry */
  uint64_t held;     /* the size its holder asked for, 0 when free */
} TempPoolStats;

BREVIK_API void TempPoolGetStats(const void *buffer, TempPoolStats *out);

BREVIK_END_DECLS

#endif
