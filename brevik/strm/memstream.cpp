/*
** Memory streams.
**
** A memory read stream reads a caller's block (borrowed, or copied with flag
** 1) or, for the record store, the block a data provider hands it on first
** use.  A memory write stream grows a block of its own: 8 bytes holding the
** capacity, then the data; the stream's `data` points at the first data
** byte, and the bytes past the written length are zero.  Both are
** big-endian unless made with flag 2 (machine order).  Line reads end at LF
** only: a CR is an ordinary byte here.
*/
#include <string.h>

#include "brevik/ckpt.h"
#include "brevik/db.h"
#include "brevik/heap.h"
#include "brevik/strm.h"
#include "strm/strmint.h"

/* Private record of a memory read stream. */
typedef struct MemStrmReadData {
  void *context;                 /* the provider's */
  MemStrmDataProvider provider;  /* or null */
  const uint8_t *data;           /* null until the provider answered */
  uint64_t size;
  uint64_t position;
  uint32_t owned;                /* 1: data is the stream's own copy */
} MemStrmReadData;

/* Size of the capacity word before a write block's data. */
static const size_t kHeader = sizeof(uint64_t);

/* Swap for the stream's own order: big-endian streams on a little-endian machine. */
static int OwnSwap(uint32_t flags) {
  return (flags & MEMSTRM_MACHINE_ORDER) ? 0 : !STRM_MACHINE_BIG;
}

/* ---- Read stream --------------------------------------------------------- */

static MemStrmReadData *RD(StrmRead *s) {
  return static_cast<MemStrmReadData *>(s->data);
}

/* 1 when the stream has its data, asking the provider when it has not. */
static int HaveData(StrmRead *s) {
  MemStrmReadData *d = RD(s);
  if (!d->data && d->provider) {
    uint64_t size = 0;
    const void *data = d->provider(d->context, &size);
    if (data) {
      d->data = static_cast<const uint8_t *>(data);
      d->size = size;
      d->position = 0;
      s->left = size;
    }
  }
  return d->data != nullptr;
}

static uint32_t ReadElems(StrmRead *s, void *out, int32_t n, uint32_t unit, int swap) {
  if (s->error || n <= 0 || !HaveData(s))
    return 0;
  MemStrmReadData *d = RD(s);
  uint64_t k = s->left / unit;
  if (k > (uint64_t)n)
    k = (uint64_t)n;
  StrmOrderCopy(out, d->data + d->position, (size_t)k, unit, swap);
  d->position += k * unit;
  s->left -= k * unit;
  return (uint32_t)k;
}

static uint32_t MemRead(StrmRead *s, void *buffer, int32_t n) {
  return ReadElems(s, buffer, n, 1, 0);
}

/* The numeric slots of the two orders: Be* big-endian streams, Mo* machine order. */
STRM_READ_SLOTS(BeRead, ReadElems, !STRM_MACHINE_BIG)
STRM_READ_SLOTS(MoRead, ReadElems, 0)

static int NextByte(StrmRead *s, uint8_t *byte) {
  if (!HaveData(s) || s->left == 0)
    return 0;
  MemStrmReadData *d = RD(s);
  *byte = d->data[d->position++];
  s->left--;
  return 1;
}

static int PeekByte(StrmRead *s, uint8_t *byte) {
  if (!HaveData(s) || s->left == 0)
    return 0;
  *byte = RD(s)->data[RD(s)->position];
  return 1;
}

static int32_t MemReadLine(StrmRead *s, char *buffer, int32_t capacity) {
  return StrmReadLineOp(s, buffer, capacity, 0, NextByte, PeekByte, 0);
}

static int32_t MemReadLineDS(StrmRead *s, DString *ds) {
  return StrmReadLineDSOp(s, ds, 0, NextByte, PeekByte, 0, 1);
}

static KxResult MemSkip(StrmRead *s, int64_t n) {
  if (s->error)
    return (KxResult)s->error;
  if (n <= 0)
    return 0;
  if (!HaveData(s) || (uint64_t)n > s->left) {
    DB_CHECK_FAILED(STRM_UNIT, STRM_E_FAILED, "skip", "past the end of a memory stream");
    return STRM_E_FAILED;
  }
  RD(s)->position += (uint64_t)n;
  s->left -= (uint64_t)n;
  return 0;
}

static KxResult MemPeek(StrmRead *s, uint8_t *byte) {
  if (s->error)
    return (KxResult)s->error;
  return PeekByte(s, byte) ? 0 : 1;
}

static void MemRewind(StrmRead *s) {
  MemStrmReadData *d = RD(s);
  d->position = 0;
  s->left = d->size;
}

static void MemReadClose(StrmRead *s) {
  MemStrmReadData *d = RD(s);
  if (d->owned)
    FreeHeap(const_cast<uint8_t *>(d->data), (size_t)d->size);
  FreeHeap(d, sizeof *d);
  FreeHeap(s, sizeof *s);
}

/* The record pair of a memory read stream; raises 0x80000002. */
static StrmRead *NewReadStream(uint32_t flags) {
  StrmRead *s = static_cast<StrmRead *>(StdAlloc(sizeof *s));
  CkptArm2PS(0, StdFreeArm, s, sizeof *s);
  MemStrmReadData *d = static_cast<MemStrmReadData *>(StdAlloc(sizeof *d));
  CkptArm2PS(0, StdFreeArm, d, sizeof *d);
  s->data = d;
  s->close = MemReadClose;
  s->rewind = MemRewind;
  s->read = MemRead;
  s->readLine = MemReadLine;
  s->readLineDS = MemReadLineDS;
  s->skip = MemSkip;
  s->peek = MemPeek;
  if (OwnSwap(flags)) {
    STRM_SET_SLOTS(s, read, BeRead);
  } else {
    STRM_SET_SLOTS(s, read, MoRead);
  }
  return s;
}

StrmRead *MemStrmReadCreate(const void *data, uint64_t size, uint32_t flags) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return nullptr;
  }
  if (!data && size)
    DB_CHECK_FAILED(STRM_UNIT, KXe_BADARG, "MemStrmReadCreate", "null data");
  StrmRead *s = NewReadStream(flags);
  MemStrmReadData *d = RD(s);
  d->data = static_cast<const uint8_t *>(data);
  if ((flags & MEMSTRM_COPY) && size) {
    uint8_t *copy = static_cast<uint8_t *>(AllocHeap((size_t)size));
    if (!copy)
      RipcordArmCleanup((size_t)size);
    memcpy(copy, data, (size_t)size);
    d->data = copy;
    d->owned = 1;
  }
  if (!d->data)
    d->data = reinterpret_cast<const uint8_t *>(""); /* an empty stream has data too */
  d->size = size;
  s->left = size;
  CkptEnd();
  return s;
}

StrmRead *MemStrmReadCreateProvider(void *context, MemStrmDataProvider provider, uint32_t flags) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return nullptr;
  }
  StrmRead *s = NewReadStream(flags);
  RD(s)->context = context;
  RD(s)->provider = provider;
  CkptEnd();
  return s;
}

/* ---- Write stream -------------------------------------------------------- */

static uint64_t Capacity(const StrmWrite *s) {
  uint64_t capacity = 0;
  if (s->data)
    memcpy(&capacity, static_cast<const uint8_t *>(s->data) - kHeader, kHeader);
  return capacity;
}

/* Replaces the block by one of max(1024, 2 x capacity, need) bytes; raises 0x80000002. */
static void Grow(StrmWrite *s, uint64_t need) {
  uint64_t old = Capacity(s);
  uint64_t capacity = 2 * old > 1024 ? 2 * old : 1024;
  if (capacity < need)
    capacity = need;
  uint8_t *block = static_cast<uint8_t *>(StdAlloc((size_t)(capacity + kHeader)));
  memcpy(block, &capacity, kHeader);
  if (s->data) {
    memcpy(block + kHeader, s->data, (size_t)s->size);
    FreeHeap(static_cast<uint8_t *>(s->data) - kHeader, (size_t)(old + kHeader));
  }
  s->data = block + kHeader;
}

static KxResult WriteElems(StrmWrite *s, const void *values, int32_t n, uint32_t unit, int swap) {
  if (s->error)
    return (KxResult)s->error;
  if (n <= 0)
    return 0;
  uint64_t b = (uint64_t)n * unit;
  if (!s->data || s->position + b > Capacity(s)) {
    if (CKPT_BEGIN())
      return StrmFailure();
    StrmArmError(&s->error);
    Grow(s, s->position + b);
    CkptEnd();
  }
  StrmOrderCopy(static_cast<uint8_t *>(s->data) + s->position, values, (size_t)n, unit, swap);
  s->position += b;
  if (s->size < s->position)
    s->size = s->position;
  return 0;
}

static KxResult MemWrite(StrmWrite *s, const void *bytes, int32_t n) {
  return WriteElems(s, bytes, n, 1, 0);
}

STRM_WRITE_SLOTS(BeWrite, WriteElems, !STRM_MACHINE_BIG)
STRM_WRITE_SLOTS(MoWrite, WriteElems, 0)

static KxResult MemSeek(StrmWrite *s, uint64_t position) {
  if (s->error)
    return (KxResult)s->error;
  s->position = position < s->size ? position : s->size;
  return 0;
}

static KxResult MemFlush(StrmWrite *s) {
  return 0;
}

static void MemWriteClose(StrmWrite *s) {
  MemStrmFreeBlock(s->data);
  FreeHeap(s, sizeof *s);
}

StrmWrite *MemStrmWriteCreate(uint32_t flags) {
  StrmWrite *s = static_cast<StrmWrite *>(StdAlloc(sizeof *s));
  if (!s)
    return nullptr;
  s->close = MemWriteClose;
  s->write = MemWrite;
  s->seek = MemSeek;
  s->flush = MemFlush;
  if (OwnSwap(flags)) {
    STRM_SET_SLOTS(s, write, BeWrite);
  } else {
    STRM_SET_SLOTS(s, write, MoWrite);
  }
  return s;
}

void *MemStrmWritePurge(StrmWrite *s, uint64_t *sizeOut) {
  void *block = s->data;
  if (sizeOut)
    *sizeOut = Capacity(s);
  s->data = nullptr;
  s->size = 0;
  s->position = 0;
  s->error = 0;
  return block;
}

void MemStrmFreeBlock(void *block) {
  if (!block)
    return;
  uint64_t capacity;
  memcpy(&capacity, static_cast<uint8_t *>(block) - kHeader, kHeader);
  FreeHeap(static_cast<uint8_t *>(block) - kHeader, (size_t)(capacity + kHeader));
}
