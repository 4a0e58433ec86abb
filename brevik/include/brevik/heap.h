/*
** Heap allocation, string copies and low-memory flushing (unit util).
**
** Every library allocates engine blocks with StdAlloc and gives them back
** with FreeHeap and the size they were allocated with, so a block may be
** released by another library than the one that allocated it.  Running out
** of memory logs "allocation failed (...)" at level 1 and raises 0x80000002
** into the caller's checkpoint frame; on the main thread it also asks the
** registered caches (the ripcord clients) to flush at the next
** RipcordFlushCaches(0).  After every 4 MB released the process heap is
** compacted.
*/
#ifndef BREVIK_HEAP_H
#define BREVIK_HEAP_H

#include <stddef.h>
#include <stdint.h>

#include "brevik/export.h"

BREVIK_BEGIN_DECLS

/*
** StdAlloc: a zero-filled block of size bytes.  Out of memory raises
** 0x80000002 into the caller's frame; with no frame to take it the result
** is null.  StdAlloc(0) never raises and returns a block or null.
*/
BREVIK_API void *StdAlloc(size_t size);

/*
** AllocHeap: a block of size bytes from the C run time, not zero-filled;
** null when exhausted.  Raises nothing.  Release it with FreeHeap.
*/
BREVIK_API void *AllocHeap(size_t size);

/*
** StdRealloc: a new block of newSize bytes holding the first
** min(oldSize, newSize) bytes of block, the rest zero; then block is
** released with oldSize (not when oldSize is 0).  newSize 0 releases block
** and returns null.  Out of memory raises 0x80000002 into the caller's frame
** and keeps block allocated and unchanged; with no frame the result is null.
*/
BREVIK_API void *StdRealloc(void *block, size_t oldSize, size_t newSize);

/*
** FreeHeap: releases a block of StdAlloc, AllocHeap or StdRealloc; size is
** the size it was allocated with.  Null does nothing.
*/
BREVIK_API void FreeHeap(void *block, size_t size);

/*
** StdFreeArm: FreeHeap in the shape of a kind-5 checkpoint action
** (CkptArm2PS), normally armed to run only on failure.
*/
BREVIK_API void StdFreeArm(void *block, size_t size);

/*
** StringCopy: a heap copy of text (StdAlloc of its length plus 1); null for
** null.  Raises 0x80000002 as StdAlloc does; null when that cannot be passed
** to a caller's frame.
*/
BREVIK_API char *StringCopy(const char *text);

/* StringFree: releases a StringCopy copy, counting its length plus 1.  Null does nothing. */
BREVIK_API void StringFree(char *text);

/* StringFreeArm: StringFree in the shape of a kind-1 checkpoint action. */
BREVIK_API void StringFreeArm(void *text);

/*
** StringSwap: replaces the string held at *location by a copy of text (null
** gives null) and releases the old one.  Returns 1; 0 when an allocation
** failure could not be passed to a caller's frame, and then *location is
** unchanged.
*/
BREVIK_API int32_t StringSwap(char **location, const char *text);

/*
** AlignedAlloc: a block of at least size bytes at a multiple of alignment,
** not zero-filled.  Alignments are powers of two up to 128 (below 4 counts
** as 4); any other prints the failed-check line and raises 0x80000003.  A
** request whose underlying block would be 64 MB or more raises 0x80000002
** before anything is allocated.  Null when a failure cannot be passed to a
** caller's frame.  Release with AlignedFree.
*/
BREVIK_API void *AlignedAlloc(size_t alignment, size_t size);
BREVIK_API void AlignedFree(void *block);

/*
** RipcordArmCleanup: what an allocator calls when the C run time returned
** null for size bytes.  On the main thread it requests a cache flush; for a
** non-zero size it logs "allocation failed (N bytes)" at level 1 and raises
** 0x80000002 (also while the flush callbacks run, so that no caller is left
** holding a null block).  Returns only when no frame takes the failure.
*/
BREVIK_API void RipcordArmCleanup(size_t size);

/*
** HeapFailureCount: how many allocations have failed and raised 0x80000002
** in the process so far, on any thread.  A long operation that compares it
** before and after learns that a failure happened inside it even where a
** step absorbed the failure and went on without what it could not make.
*/
BREVIK_API uint64_t HeapFailureCount(void);

/*
** HeapGiveBack: the whole free pages of every arena returned to the system
** (glibc's malloc_trim), so that the memory a caller has just freed stops
** counting as resident even where the blocks allocated next cannot reuse it
** (another arena, or blocks large enough to be mapped of their own).  For a
** caller that has freed much at once, not for a loop: it walks every free
** block.  Nothing is raised.
*/
BREVIK_API void HeapGiveBack(void);

/*
** HeapMakeRoom: the calling thread's heap made to hold about bytes (at
** most 8 MB) more of small blocks before it grows again.  glibc grows the
** heap of a thread other than the main one by exactly what each new block
** needs, asking the system each time to make the next pages writable (a
** call that waits for the process's address-space lock); a thread about
** to allocate many small blocks while other threads fault pages in makes
** that room once here instead.  The room is taken in blocks below the
** size glibc maps blocks of their own from (128 KB or more) and given
** back at once: only the blocks' headers are written (one page in each
** 64 KB), so little of what the later blocks do not use becomes resident.
** Nothing is raised (a block refused ends the room there).
*/
BREVIK_API void HeapMakeRoom(size_t bytes);

/* RipcordAddClient: registers a cache-flush callback (newest runs first). */
BREVIK_API void RipcordAddClient(void (*callback)(void));

/*
** RipcordFlushCaches: mode -1 forgets a pending flush request; mode 0
** flushes when a request is pending; any other mode flushes at once.  Acts
** only on the main thread.  A failure raised inside a callback is absorbed
** and the remaining callbacks still run.
*/
BREVIK_API void RipcordFlushCaches(int32_t mode);

/*
** Test hook: fault injection and live-byte counting.
**
** HeapTestFailAfter(n) with n >= 0 resets the counters and lets the next n
** allocations of this unit succeed; every one after them fails as if the C
** run time were exhausted.  n < 0 switches the hook off (the default).
** While the hook is on, the bytes handed out minus the bytes released are
** counted, and the most of them at once.  When off it costs one
** predictable branch per call.
** HeapTestFailOnce(n) is the same but fails only the one allocation after
** the first n: every later one succeeds again.
** HeapTestFailLarge(bytes) is the same but fails only the first allocation
** of at least bytes (bytes > 0), whichever thread makes it.
*/
typedef struct HeapTestCounts {
  int64_t  liveBytes;   /* bytes allocated minus bytes released while on */
  int64_t  allocations; /* allocation attempts while on */
  int64_t  injected;    /* allocations made to fail */
  uint64_t freedBytes;  /* the freed-bytes count that drives compaction, with
                        ** the calling thread's releases added to it */
  int64_t  peakLiveBytes; /* the largest liveBytes reached while on */
} HeapTestCounts;

BREVIK_API void HeapTestFailAfter(int64_t n);
BREVIK_API void HeapTestFailOnce(int64_t n);
BREVIK_API void HeapTestFailLarge(size_t bytes);
BREVIK_API void HeapTestGetCounts(HeapTestCounts *out);

BREVIK_END_DECLS

#endif
