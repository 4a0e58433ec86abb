/*
** Temporary and rolling buffers (unit umath).
**
** Temporary buffers come from the shared scratch pool (brevik/scratch.h):
** TempAcquire clears the bytes asked for, TempStringCopy holds a copy of a
** string; both are given back with TempRelease.
**
** The rolling buffer is a per-thread ring of 64 reusable blocks: RollBuf
** hands out a block that needs no release and stays intact while the
** calling thread makes its next 63 RollBuf calls, which suits functions that
** return a formatted string or a small array to their caller.  The ring is
** created on a thread's first call, kept in the rolling-buffer thread slot
** that VMathStartup creates, and freed by the slot's clean-up when the
** thread ends.  A block must not be kept by another thread beyond the
** owner's next 63 calls.  Only threads with a thread record (started by the
** thread layer, the main thread after MTStartup, or attached) have a ring;
** elsewhere, and in a unit that is not started, RollBuf prints the
** failed-check line and raises 0x80000000.
*/
#ifndef BREVIK_TEMPBUF_H
#define BREVIK_TEMPBUF_H

#include <stddef.h>
#include <stdint.h>

#include "brevik/export.h"

BREVIK_BEGIN_DECLS

/*
** TempAcquire: a scratch-pool buffer whose first size bytes are zero
** (also when the pool hands out a larger, used buffer).  Release it with
** TempRelease.  Fails as TempAcquireFast (null when not passed on).
*/
BREVIK_API void *TempAcquire(size_t size);

/*
** TempStringCopy: a scratch-pool buffer of strlen(text) + 1 bytes holding
** text with its terminator.  Release it with TempRelease.  Null for null;
** fails as TempAcquireFast.
*/
BREVIK_API char *TempStringCopy(const char *text);

/*
** RollBuf: a block of at least size bytes from the calling thread's ring,
** never released by the caller.  Its contents are what the slot's last user
** left there (a new block is zero-filled).  Every new block is at least 128
** bytes and at least the largest size the thread asked for so far.  Size 0
** on a slot that never held a block gives null.  Out of memory raises
** 0x80000002 into the caller's frame (null when not passed on); the ring
** stays consistent.
*/
BREVIK_API void *RollBuf(size_t size);

/* RollBufCopy: a copy of text with its terminator in a RollBuf block of
** strlen(text) + 1 bytes.  Null for null; fails as RollBuf. */
BREVIK_API char *RollBufCopy(const char *text);

BREVIK_END_DECLS

#endif
