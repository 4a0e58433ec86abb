/*
** What both stream kinds share: the destroy exports, the byte-order helper,
** the failure exit of the stream operations and the line readers.
*/
#include <string.h>

#include "brevik/ckpt.h"
#include "brevik/dstring.h"
#include "brevik/strm.h"
#include "strm/strmint.h"

// Closing goes through the stream's own function pointer, so one export serves different kinds of
// stream. Null is ignored.
void StrmReadDestroy(StrmRead *s) {
  if (s)
    s->close(s);
}

void StrmWriteDestroy(StrmWrite *s) {
  if (s)
    s->close(s);
}

/* One loop per element size, in place or between distinct arrays, so that
   the compiler can vectorise each (the aliasing is known). */
#define STRM_SWAP_LOOPS(T, SWAP)                                              \
  static void Swap##T##InPlace(uint8_t *p, size_t count) {                    \
    for (size_t i = 0; i < count; i++) {                                      \
      T v;                                                                    \
      memcpy(&v, p + i * sizeof(T), sizeof(T));                               \
      v = SWAP(v);                                                            \
      memcpy(p + i * sizeof(T), &v, sizeof(T));                               \
    }                                                                         \
  }                                                                           \
  static void Swap##T##Copy(uint8_t *__restrict d, const uint8_t *__restrict p, \
                            size_t count) {                                   \
    for (size_t i = 0; i < count; i++) {                                      \
      T v;                                                                    \
      memcpy(&v, p + i * sizeof(T), sizeof(T));                               \
      v = SWAP(v);                                                            \
      memcpy(d + i * sizeof(T), &v, sizeof(T));                               \
    }                                                                         \
  }
// Elements pass through a local by memcpy, so neither address needs the alignment of the element
// type.
STRM_SWAP_LOOPS(uint16_t, __builtin_bswap16)
STRM_SWAP_LOOPS(uint32_t, __builtin_bswap32)
STRM_SWAP_LOOPS(uint64_t, __builtin_bswap64)

void StrmSwapCopy(void *dst, const void *src, size_t count, uint32_t unit) {
  uint8_t *d = static_cast<uint8_t *>(dst);
  const uint8_t *p = static_cast<const uint8_t *>(src);
  // The copying loops declare their pointers __restrict, so equal addresses must take the in-place
  // loops.
  int inPlace = d == p;
  switch (unit) {
  case 2:
    inPlace ? Swapuint16_tInPlace(d, count) : Swapuint16_tCopy(d, p, count);
    break;
  case 4:
    inPlace ? Swapuint32_tInPlace(d, count) : Swapuint32_tCopy(d, p, count);
    break;
  case 8:
    inPlace ? Swapuint64_tInPlace(d, count) : Swapuint64_tCopy(d, p, count);
    break;
  default:
    // Reached for single bytes, where there is nothing to reverse.
    if (!inPlace)
      memmove(d, p, count * unit);
    break;
  }
}

// The plain copy is skipped for equal addresses, which memcpy does not allow, and for a zero
// count, where the pointers may be null.
void StrmOrderCopy(void *dst, const void *src, size_t count, uint32_t unit, int swap) {
  if (swap && unit > 1)
    StrmSwapCopy(dst, src, count, unit);
  else if (count && dst != src)
    memcpy(dst, src, count * unit);
}

KxResult StrmFailure(void) {
  // Read before CkptPropagate, which does not come back when an outer frame takes the failure.
  KxResult code = CkptLatchCode();
  CkptPropagate();
  return code;
}

void StrmArmError(uint32_t *error) {
  CkptArm2PI(0, CkptAssignInt, error, STRM_E_FAILED);
}

/* One line into buffer; see StrmReadLineOp.  capacity >= 1. */
static int32_t LineCore(StrmRead *s, char *buffer, int32_t capacity, int crBreaks,
                        StrmByteFunc next, StrmByteFunc peek, int *ended) {
  int32_t n = 0;
  *ended = 0;
  // One byte is kept for the terminator. Leaving through this condition keeps ended at 0, which
  // tells the caller that the line may go on.
  while (n < capacity - 1) {
    uint8_t c;
    // The end of the data ends the line too, so a last line without a line break is still
    // delivered.
    if (!next(s, &c)) {
      *ended = 1;
      break;
    }
    if (c == '\n') {
      *ended = 1;
      break;
    }
    if (c == '\r' && crBreaks) {
      uint8_t d;
      // Only an LF is consumed after the CR. In "a\rb" the b stays unread and starts the next
      // line.
      if (peek(s, &d) && d == '\n')
        next(s, &d);
      *ended = 1;
      break;
    }
    buffer[n++] = (char)c;
  }
  buffer[n] = 0;
  return n;
}

// The buffer is emptied first, so it holds a valid string even when -1 is returned. A line too
// long for it is continued by the next call: with capacity 4, "abcdef" gives "abc", then "def". An
// empty line and the end of the data both return 0.
int32_t StrmReadLineOp(StrmRead *s, char *buffer, int32_t capacity, int crBreaks,
                       StrmByteFunc next, StrmByteFunc peek, int armError) {
  if (buffer && capacity >= 1)
    buffer[0] = 0;
  if (s->error)
    return -1;
  if (!buffer || capacity <= 1)
    return 0;
  if (CKPT_BEGIN()) {
    StrmFailure();
    return -1;
  }
  if (armError)
    StrmArmError(&s->error);
  int ended;
  int32_t n = LineCore(s, buffer, capacity, crBreaks, next, peek, &ended);
  CkptEnd();
  return n;
}

int32_t StrmReadLineDSOp(StrmRead *s, DString *ds, int crBreaks, StrmByteFunc next,
                         StrmByteFunc peek, int armError, int withLength) {
  // A stream that has already failed leaves ds untouched.
  if (s->error)
    return -1;
  if (CKPT_BEGIN()) {
    StrmFailure();
    return -1;
  }
  if (armError)
    StrmArmError(&s->error);
  DStringClear(ds);
  char chunk[256];
  int32_t total = 0;
  int ended = 0;
  // A pass stores at most 255 bytes, so a 600-byte line arrives as 255, 255 and 90.
  while (!ended) {
    int32_t n = LineCore(s, chunk, (int32_t)sizeof chunk, crBreaks, next, peek, &ended);
    // A pass yields nothing for an empty line, or when the line break comes right after a full
    // chunk.
    if (n) {
      /* Stored at the kept length (growing by doubling): a long line reads in linear time. */
      DStringSetRun(ds, total, chunk, n);
      // Terminates the text so far; the next run starts at this position and overwrites the zero.
      DStringSetChar(ds, total + n, 0);
    }
    total += n;
  }
  CkptEnd();
  return withLength ? total : 0;
}
