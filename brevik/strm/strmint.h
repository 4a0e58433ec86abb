/*
** Shared internals of the byte streams (unit strm): the one byte-order
** helper, the failure exit every stream operation takes, the line reader
** that both stream kinds use, and the memory read stream with a data
** provider (for the record store).
*/
#ifndef BREVIK_STRM_STRMINT_H
#define BREVIK_STRM_STRMINT_H

#include <stddef.h>
#include <stdint.h>

#include "brevik/ckpt.h"
#include "brevik/strm.h"

/* The source unit named in failed-check lines. */
#define STRM_UNIT "strm"

/* 1 when this machine stores numbers big-endian. */
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
#define STRM_MACHINE_BIG 1
#else
#define STRM_MACHINE_BIG 0
#endif

/*
** Copies count elements of unit bytes (1, 2, 4 or 8) from src to dst,
** reversing the bytes of each element.  dst may equal src; the ranges must
** not overlap otherwise.  A unit of 1 is a plain copy.
*/
void StrmSwapCopy(void *dst, const void *src, size_t count, uint32_t unit);

/*
** Copies count elements of unit bytes, reversing them when swap is non-zero:
** the one place where a stream decides between a copy and a swap.
*/
void StrmOrderCopy(void *dst, const void *src, size_t count, uint32_t unit, int swap);

/*
** The exit of a stream operation after its frame unwound: passes the failure
** to the caller's frame when there is one (and does not return then);
** otherwise returns the failure code for the operation to return.
*/
KxResult StrmFailure(void);

/*
** Arms, in the current frame, the action that marks the stream failed with
** 0x84000001 when a failure passes through, whatever its code.
*/
void StrmArmError(uint32_t *error);

/*
** The six numeric slots of one byte order over an element function
** FN(stream, values, n, unit, swap): P##U2, P##U2Other, ... P##U8Other.
** SWAP is the swap of the stream's own order; the Other slots use the
** opposite.
*/
#define STRM_READ_SLOTS(P, FN, SWAP)                                       \
  static uint32_t P##U2(StrmRead *s, uint16_t *v, int32_t n) {            \
    return FN(s, v, n, 2, SWAP);                                          \
  }                                                                       \
  static uint32_t P##U2Other(StrmRead *s, uint16_t *v, int32_t n) {       \
    return FN(s, v, n, 2, !(SWAP));                                       \
  }                                                                       \
  static uint32_t P##U4(StrmRead *s, uint32_t *v, int32_t n) {            \
    return FN(s, v, n, 4, SWAP);                                          \
  }                                                                       \
  static uint32_t P##U4Other(StrmRead *s, uint32_t *v, int32_t n) {       \
    return FN(s, v, n, 4, !(SWAP));                                       \
  }                                                                       \
  static uint32_t P##U8(StrmRead *s, uint64_t *v, int32_t n) {            \
    return FN(s, v, n, 8, SWAP);                                          \
  }                                                                       \
  static uint32_t P##U8Other(StrmRead *s, uint64_t *v, int32_t n) {       \
    return FN(s, v, n, 8, !(SWAP));                                       \
  }

#define STRM_WRITE_SLOTS(P, FN, SWAP)                                      \
  static KxResult P##U2(StrmWrite *s, const uint16_t *v, int32_t n) {     \
    return FN(s, v, n, 2, SWAP);                                          \
  }                                                                       \
  static KxResult P##U2Other(StrmWrite *s, const uint16_t *v, int32_t n) {\
    return FN(s, v, n, 2, !(SWAP));                                       \
  }                                                                       \
  static KxResult P##U4(StrmWrite *s, const uint32_t *v, int32_t n) {     \
    return FN(s, v, n, 4, SWAP);                                          \
  }                                                                       \
  static KxResult P##U4Other(StrmWrite *s, const uint32_t *v, int32_t n) {\
    return FN(s, v, n, 4, !(SWAP));                                       \
  }                                                                       \
  static KxResult P##U8(StrmWrite *s, const uint64_t *v, int32_t n) {     \
    return FN(s, v, n, 8, SWAP);                                          \
  }                                                                       \
  static KxResult P##U8Other(StrmWrite *s, const uint64_t *v, int32_t n) {\
    return FN(s, v, n, 8, !(SWAP));                                       \
  }

/* Fills the numeric slots of a stream record from STRM_*_SLOTS(P, ...). */
#define STRM_SET_SLOTS(s, Dir, P)      \
  do {                                 \
    (s)->Dir##U2 = P##U2;              \
    (s)->Dir##U2Other = P##U2Other;    \
    (s)->Dir##U4 = P##U4;              \
    (s)->Dir##U4Other = P##U4Other;    \
    (s)->Dir##U8 = P##U8;              \
    (s)->Dir##U8Other = P##U8Other;    \
  } while (0)

/*
** Line reading for both kinds.  next(s, byte out) takes one byte: 1 with the
** byte, 0 at the end; peek(s, byte out) looks at the next one (1 with it, 0
** at the end).  Both may raise.  crBreaks: CR and CRLF end a line as well as
** LF.  armError: a failure marks the stream failed (file streams).
**
** StrmReadLineOp is the readLine slot: at most capacity - 1 bytes and the
** terminator, the bytes stored or -1 after a failure.  StrmReadLineDSOp is
** the readLineDS slot: the whole line into ds; returns the line's length when
** withLength is set, else 0; -1 after a failure.  A failed stream returns -1
** at once.
*/
typedef int (*StrmByteFunc)(StrmRead *s, uint8_t *byte);
int32_t StrmReadLineOp(StrmRead *s, char *buffer, int32_t capacity, int crBreaks,
                       StrmByteFunc next, StrmByteFunc peek, int armError);
int32_t StrmReadLineDSOp(StrmRead *s, DString *ds, int crBreaks, StrmByteFunc next,
                         StrmByteFunc peek, int armError, int withLength);

/*
** A memory read stream whose data come from provider on first use (see
** MemStrmDataProvider); flags as for MemStrmReadCreate (flag 1 is ignored).
** Null when memory ran out (0x80000002 raised to the caller's frame).
*/
StrmRead *MemStrmReadCreateProvider(void *context, MemStrmDataProvider provider,
                                    uint32_t flags);

#endif
