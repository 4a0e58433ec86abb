/*
** The binary block form: the method tables of "block.readbin" and
** "block.writebin".
**
** Layout of a block: identifier (U4), size (U4 when the block's nesting
** index is below the size mode, else U2), the data, and a zero pad byte
** when the size is odd.  The size counts the data bytes only.  Numbers go
** through the byte stream's numeric slots, so they come out in the
** stream's byte order.
**
** Every slot runs in a checkpoint frame of its own and returns a failure
** raised inside it (by the stream or by a check here) as its code; the
** exports raise it again in the caller's frame.
*/
#include <string.h>

#include "blkint.h"
#include "brevik/ckpt.h"
#include "brevik/db.h"
#include "brevik/heap.h"
#include "brevik/textenc.h"
#include "brevik/umath.h"
#include "strmint.h"

#define BIN_CHECK_FAILED(a, b) DB_CHECK_FAILED(STRM_UNIT, BLK_E_FAILED, (a), (b))

/* Size placeholders, left in the size fields until the outermost block closes. */
#define PLACEHOLDER4 0x33333333u
#define PLACEHOLDER2 0x3333u

/* Largest vertex index the 4-byte form can carry. */
#define VX_LIMIT 0x1000000u

/* ==== Reading ============================================================= */

/*
** The data bytes of an open block not yet read: its pad byte is not data,
** so values never reach into it (a sub-block may: see BinFind).
*/
static inline uint64_t DataLeft(const BlkReadLevel *lv) { return lv->left - lv->pad; }

/*
** Reads n elements of size bytes (1, 2, 4 or 8) into buffer and returns the
** number read.  A positive n inside a block requires the block to hold n
** elements; a negative n reads up to -n, as many as the block holds.
** Outside any block the stream delivers what it has.  Inside a block a
** stream that delivers less than the block promised fails.  Raises.
*/
static uint32_t BinRead(BlkReadState *st, void *buffer, int32_t n, uint32_t size) {
  if (n == 0)
    return 0;
  uint64_t want = n > 0 ? (uint64_t)n : (uint64_t)(-(int64_t)n);
  BlkReadLevel *lv = st->depth >= 0 ? &st->levels[st->depth] : NULL;
  if (lv) {
    uint64_t held = DataLeft(lv) / size;
    if (want > held) {
      if (n > 0)
        CkptRecover(BLK_E_FAILED);
      want = held;
    }
    if (want == 0)
      return 0;
  }
  StrmRead *s = st->stream;
  uint32_t got;
  switch (size) {
  case 1: got = s->read(s, buffer, (int32_t)want); break;
  case 2: got = s->readU2(s, (uint16_t *)buffer, (int32_t)want); break;
  case 4: got = s->readU4(s, (uint32_t *)buffer, (int32_t)want); break;
  default: got = s->readU8(s, (uint64_t *)buffer, (int32_t)want); break;
  }
  if (got > want || (lv && got != want))
    CkptRecover(BLK_E_FAILED);
  st->position += (uint64_t)got * size;
  if (lv)
    lv->left -= (uint64_t)got * size;
  return got;
}

/* Moves the reader to position end (at or after the current position).  Raises. */
static void BinSkipTo(BlkReadState *st, uint64_t end) {
  uint64_t n = end - st->position;
  if (n == 0)
    return;
  StrmRead *s = st->stream;
  if (n > s->left || n > (uint64_t)INT64_MAX)
    CkptRecover(BLK_E_FAILED); /* the stream ends inside the block */
  KxResult rc = s->skip(s, (int64_t)n);
  if (rc < 0)
    CkptRecover(rc);
  st->position = end;
}

static int InList(const BlkDef *list, uint32_t id) {
  for (; list && list->id; list++)
    if (list->id == id)
      return 1;
  return 0;
}

/* Slot 3. */
static KxResult BinFind(BlkRead self, const BlkDef *list, int32_t flags, uint32_t *idOut) {
  BlkReadState *st = BLK_READ_STATE(self);
  *idOut = 0;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  for (;;) {
    uint32_t id;
    if (BinRead(st, &id, -1, 4) == 0) {
      if (st->depth < 0 && st->stream->left > 0)
        BIN_CHECK_FAILED("stream ends inside a block identifier", "");
      break;
    }
    int32_t d = st->depth + 1;
    uint64_t size;
    if (d < st->sizeMode) {
      uint32_t v;
      if (BinRead(st, &v, -1, 4) == 0)
        BIN_CHECK_FAILED("block size missing", "");
      size = v;
    } else {
      uint16_t v;
      if (BinRead(st, &v, -1, 2) == 0)
        BIN_CHECK_FAILED("block size missing", "");
      size = v;
    }
    uint32_t pad = (uint32_t)(size & 1);
    size += pad;
    if (d >= BLK_MAX_DEPTH)
      BIN_CHECK_FAILED("block nesting too deep", "");
    if (d > 0) {
      /* The enclosing block's bytes left count its pad byte: a sub-block
      ** may end in it, as the last chunk of a FORM whose size a writer
      ** (sox among them) gave without that pad.  The pad it takes is then
      ** no longer the enclosing block's. */
      BlkReadLevel *outer = &st->levels[d - 1];
      if (outer->left < size)
        BIN_CHECK_FAILED("block overruns its enclosing block", "");
      outer->left -= size;
      if (outer->pad > outer->left)
        outer->pad = (uint32_t)outer->left;
    }
    BlkReadLevel *lv = &st->levels[d];
    lv->end = st->position + size;
    lv->left = size;
    lv->flags = 0;
    lv->pad = pad;
    st->depth = d;
    if (id == 0)
      break; /* entered, so the caller's End leaves this block */
    if (InList(list, id)) {
      *idOut = id;
      break;
    }
    st->depth = d - 1;
    BinSkipTo(st, lv->end);
    if (flags & BLKFIND_NEXTONLY)
      break;
  }
  CkptEnd();
  return *idOut ? 0 : 1;
}

/* Slot 4. */
static KxResult BinReadEnd(BlkRead self) {
  BlkReadState *st = BLK_READ_STATE(self);
  if (st->depth < 0)
    return 0;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  uint64_t end = st->levels[st->depth].end;
  st->depth--;
  BinSkipTo(st, end);
  CkptEnd();
  return 0;
}

/* The block is closed when the stream still holds every byte of it left. */
int32_t BlkBinReadClosed(const BlkReadState *st) {
  const BlkReadLevel *lv = &st->levels[st->depth];
  return lv->end - st->position <= st->stream->left;
}

/* The value slots: n elements of the slot's size. */
static KxResult BinReadSlot(BlkRead self, void *buffer, int32_t n, int32_t *countOut,
                            uint32_t size) {
  BlkReadState *st = BLK_READ_STATE(self);
  *countOut = 0;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  uint32_t got = BinRead(st, buffer, n, size);
  CkptEnd();
  *countOut = (int32_t)got;
  return (int64_t)got == (n > 0 ? (int64_t)n : -(int64_t)n) ? 0 : 1;
}

static KxResult BinReadI1(BlkRead r, void *b, int32_t n, int32_t *c) { return BinReadSlot(r, b, n, c, 1); }
static KxResult BinReadI2(BlkRead r, void *b, int32_t n, int32_t *c) { return BinReadSlot(r, b, n, c, 2); }
static KxResult BinReadI4(BlkRead r, void *b, int32_t n, int32_t *c) { return BinReadSlot(r, b, n, c, 4); }
static KxResult BinReadFP8(BlkRead r, void *b, int32_t n, int32_t *c) { return BinReadSlot(r, b, n, c, 8); }

static KxResult BinReadFP(BlkRead r, void *b, int32_t n, int32_t *c) {
  KxResult rc = BinReadSlot(r, b, n, c, 4);
  float *f = (float *)b;
  for (int32_t i = 0; i < *c; i++)
    if (IEEEFloatTest(f[i]))
      f[i] = 0.0f;
  return rc;
}

/* Slot 16: vertex indices, a U2 each, or two U2 when the first is 0xFF00 or more. */
static KxResult BinReadVX(BlkRead self, void *buffer, int32_t n, int32_t *countOut) {
  BlkReadState *st = BLK_READ_STATE(self);
  uint32_t *values = (uint32_t *)buffer;
  volatile int32_t got = 0;
  int64_t want = n > 0 ? n : -(int64_t)n;
  *countOut = 0;
  if (CKPT_BEGIN()) {
    *countOut = got;
    return CkptLatchCode();
  }
  while (got < want) {
    uint16_t first, second;
    if (BinRead(st, &first, n > 0 ? 1 : -1, 2) == 0)
      break;
    if (first >= 0xFF00) {
      BinRead(st, &second, 1, 2);
      values[got] = ((uint32_t)(first & 0xFF) << 16) + second;
    } else {
      values[got] = first;
    }
    got = got + 1;
  }
  CkptEnd();
  *countOut = got;
  return got == want ? 0 : 1;
}

/* Slot 15. */
static KxResult ReadIDCode(BlkReadState *st, const BlkDef *list, uint32_t *idOut) {
  uint32_t code;
  if (BinRead(st, &code, 1, 4) == 0)
    return 1;
  *idOut = InList(list, code) ? code : 0;
  return 0;
}

static KxResult BinReadIDCode(BlkRead self, const BlkDef *list, uint32_t *idOut) {
  BlkReadState *st = BLK_READ_STATE(self);
  *idOut = 0;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  KxResult rc = ReadIDCode(st, list, idOut);
  CkptEnd();
  return rc;
}

/*
** Slot 14.  Bytes are taken one at a time up to the zero byte.  Without
** piece mode a byte is stored only while room for it and a terminator is
** left, so the text is always terminated within the capacity; bytes that
** find no room are consumed and reported with 0x400001B.  In piece mode the
** buffer may fill completely, and the read stops there with 0x400001C.
** After the zero byte a second one follows when the bytes consumed are odd.
*/
static KxResult ReadString(BlkReadState *st, char *buffer, int32_t capacity, int32_t flags,
                           int32_t *lengthOut) {
  int32_t step = (flags & BLKSTR_REQUIRED) ? 1 : -1;
  int piece = (flags & BLKSTR_PIECE) != 0;
  int32_t stored = 0;
  KxResult status = 0;
  uint64_t consumed = 0;
  int terminated = 0;
  for (;;) {
    uint8_t byte;
    if (BinRead(st, &byte, step, 1) == 0)
      break;
    consumed++;
    if (byte == 0) {
      if (stored < capacity) {
        buffer[stored] = '\0';
        terminated = 1;
      }
      if (consumed & 1)
        BinRead(st, &byte, step, 1);
      break;
    }
    if (piece) {
      buffer[stored++] = (char)byte;
      if (stored == capacity) {
        status = BLK_S_MORE;
        break;
      }
    } else if (stored + 1 < capacity) {
      buffer[stored++] = (char)byte;
    } else {
      status = BLK_S_CUT;
    }
  }
  if (!terminated && status != BLK_S_MORE && stored < capacity)
    buffer[stored] = '\0';
  int32_t length = stored + terminated;
  if (!piece && st->encoding && capacity > 0 &&
      XCOM_METHOD(st->encoding, TEXTENC_SLOT_CONVERT, TextEncodingConvertFunc)(st->encoding, buffer,
                                                                              buffer, capacity) == 0)
    length = (int32_t)strlen(buffer) + terminated;
  *lengthOut = length;
  return status;
}

static KxResult BinReadString(BlkRead self, char *buffer, int32_t capacity, int32_t flags,
                              int32_t *lengthOut) {
  BlkReadState *st = BLK_READ_STATE(self);
  *lengthOut = 0;
  if (capacity <= 0 && (flags & BLKSTR_PIECE))
    return BLK_S_MORE; /* no room for any piece */
  if (CKPT_BEGIN())
    return CkptLatchCode();
  KxResult status = ReadString(st, buffer, capacity < 0 ? 0 : capacity, flags, lengthOut);
  CkptEnd();
  return status;
}

XCOMMethod gBlkReadBinMethods[BLKREAD_SLOT_COUNT] = {
    NULL,
    NULL,
    NULL,
    (XCOMMethod)BinFind,
    (XCOMMethod)BinReadEnd,
    (XCOMMethod)BlkReadDepthSlot,
    (XCOMMethod)BinReadI1,
    (XCOMMethod)BinReadI2,
    (XCOMMethod)BinReadI4,
    (XCOMMethod)BinReadI1,
    (XCOMMethod)BinReadI2,
    (XCOMMethod)BinReadI4,
    (XCOMMethod)BinReadFP,
    (XCOMMethod)BinReadFP8,
    (XCOMMethod)BinReadString,
    (XCOMMethod)BinReadIDCode,
    (XCOMMethod)BinReadVX,
    (XCOMMethod)BlkReadEncFromSlot,
    (XCOMMethod)BlkReadEncToSlot,
    (XCOMMethod)BlkReadSizeModeSlot,
};

/* ==== Writing ============================================================= */

/*
** Writes n elements of size bytes through the stream's slot for that size
** and counts them into the innermost open block.  Raises.
*/
static void BinWrite(BlkWriteState *st, const void *values, int32_t n, uint32_t size) {
  if (st->error)
    CkptRecover(st->error);
  if (n <= 0)
    return;
  StrmWrite *s = st->stream;
  KxResult rc;
  switch (size) {
  case 1: rc = s->write(s, values, n); break;
  case 2: rc = s->writeU2(s, (const uint16_t *)values, n); break;
  case 4: rc = s->writeU4(s, (const uint32_t *)values, n); break;
  default: rc = s->writeU8(s, (const uint64_t *)values, n); break;
  }
  if (rc < 0)
    CkptRecover(rc);
  int64_t bytes = (int64_t)n * size;
  st->position += (uint64_t)bytes;
  if (st->depth >= 0)
    st->levels[st->depth].patch->count += bytes;
}

/* Slot 3. */
static KxResult BinOpen(BlkWrite self, const BlkDef *def, int32_t flags) {
  BlkWriteState *st = BLK_WRITE_STATE(self);
  if (CKPT_BEGIN())
    return CkptLatchCode();
  if (st->error)
    CkptRecover(st->error);
  int32_t d = st->depth + 1;
  if (d >= BLK_MAX_DEPTH)
    BIN_CHECK_FAILED("block nesting too deep", def ? def->name : "");
  if (!def)
    CkptRecover(KXe_BADARG);
  BlkSizePatch *patch = (BlkSizePatch *)RemHead(&st->spare);
  if (!patch)
    patch = (BlkSizePatch *)StdAlloc(sizeof *patch);
  patch->position = st->stream->position + 4;
  patch->count = 0;
  patch->wide = d < st->sizeMode;
  AddTail(&st->pending, &patch->node);
  st->levels[d].patch = patch;
  st->levels[d].name = def->name;
  st->levels[d].flags = (uint32_t)flags;
  st->depth = d;
  uint32_t id = def->id;
  BinWrite(st, &id, 1, 4);
  if (patch->wide) {
    uint32_t v = PLACEHOLDER4;
    BinWrite(st, &v, 1, 4);
  } else {
    uint16_t v = PLACEHOLDER2;
    BinWrite(st, &v, 1, 2);
  }
  CkptEnd();
  return 0;
}

/*
** Writes every pending size into its field, in the order the blocks were
** opened, and returns the stream to the end of the data.  Raises.
*/
static void BinApplyPatches(BlkWriteState *st) {
  StrmWrite *s = st->stream;
  uint64_t end = s->position;
  ENode *n;
  while ((n = st->pending.head)->succ) {
    BlkSizePatch *patch = (BlkSizePatch *)n;
    KxResult rc = s->seek(s, patch->position);
    if (rc >= 0 && s->position != patch->position)
      rc = BLK_E_FAILED;
    if (rc >= 0) {
      if (patch->wide) {
        uint32_t v = (uint32_t)patch->count;
        rc = s->writeU4(s, &v, 1);
      } else {
        uint16_t v = (uint16_t)patch->count;
        rc = s->writeU2(s, &v, 1);
      }
    }
    if (rc < 0)
      CkptRecover(rc);
    Remove(n);
    AddHead(&st->spare, n);
  }
  KxResult rc = s->seek(s, end);
  if (rc < 0)
    CkptRecover(rc);
}

/* Slot 4. */
static KxResult BinWriteEnd(BlkWrite self) {
  BlkWriteState *st = BLK_WRITE_STATE(self);
  if (st->depth < 0)
    return 0;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  BlkSizePatch *patch = st->levels[st->depth].patch;
  int64_t pad = 0;
  if (patch->count & 1) {
    uint8_t zero = 0;
    BinWrite(st, &zero, 1, 1);
    pad = 1;
  }
  int64_t total = patch->count;
  int64_t size = total - pad - (patch->wide ? 8 : 6);
  st->depth--;
  if (size > (patch->wide ? (int64_t)0xFFFFFFFF : (int64_t)0xFFFF)) {
    st->error = BLK_E_FAILED;
    BIN_CHECK_FAILED("block too large for its size field", st->levels[st->depth + 1].name);
  }
  patch->count = size;
  if (st->depth >= 0)
    st->levels[st->depth].patch->count += total;
  else
    BinApplyPatches(st);
  CkptEnd();
  return 0;
}

/* The value slots. */
static KxResult BinWriteSlot(BlkWrite self, const void *values, int32_t n, uint32_t size) {
  BlkWriteState *st = BLK_WRITE_STATE(self);
  if (CKPT_BEGIN())
    return CkptLatchCode();
  BinWrite(st, values, n, size);
  CkptEnd();
  return 0;
}

static KxResult BinWrite1(BlkWrite w, const void *v, int32_t n) { return BinWriteSlot(w, v, n, 1); }
static KxResult BinWrite2(BlkWrite w, const void *v, int32_t n) { return BinWriteSlot(w, v, n, 2); }
static KxResult BinWrite4(BlkWrite w, const void *v, int32_t n) { return BinWriteSlot(w, v, n, 4); }
static KxResult BinWrite8(BlkWrite w, const void *v, int32_t n) { return BinWriteSlot(w, v, n, 8); }

/*
** Slot 14: the bytes, then one zero byte for an odd count and two for an
** even one.  Returns the conversion's failure after writing "????".
*/
static KxResult WriteString(BlkWriteState *st, const char *text) {
  KxResult conversion = 0;
  size_t length = strlen(text);
  if (length > 0x7FFFFFF0u / 5)
    BIN_CHECK_FAILED("string too long", "");
  const char *bytes = text;
  if (st->encoding && length > 0) {
    size_t size = 5 * length + 1;
    char *converted = (char *)StdAlloc(size);
    CkptArm2PS(1, StdFreeArm, converted, size);
    conversion = XCOM_METHOD(st->encoding, TEXTENC_SLOT_CONVERT, TextEncodingConvertFunc)(
        st->encoding, text, converted, (int32_t)size);
    bytes = conversion < 0 ? "????" : converted;
    length = strlen(bytes);
  }
  static const uint8_t zeros[2] = {0, 0};
  BinWrite(st, bytes, (int32_t)length, 1);
  BinWrite(st, zeros, (length & 1) ? 1 : 2, 1);
  return conversion < 0 ? conversion : 0;
}

static KxResult BinWriteString(BlkWrite self, const char *text) {
  BlkWriteState *st = BLK_WRITE_STATE(self);
  if (CKPT_BEGIN())
    return CkptLatchCode();
  KxResult rc = WriteString(st, text ? text : "");
  CkptEnd();
  return rc;
}

/* Slot 15. */
static KxResult BinWriteIDCode(BlkWrite self, const BlkDef *def) {
  uint32_t id = def ? def->id : 0;
  return BinWriteSlot(self, &id, 1, 4);
}

/* Slot 16: values up to 0xFEFF as one U2, larger ones as a U4 with 0xFF in its top byte. */
static KxResult BinWriteVX(BlkWrite self, const void *values, int32_t n) {
  BlkWriteState *st = BLK_WRITE_STATE(self);
  const uint32_t *v = (const uint32_t *)values;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  for (int32_t i = 0; i < n; i++)
    if (v[i] >= VX_LIMIT)
      BIN_CHECK_FAILED("vertex index out of range", "");
  for (int32_t i = 0; i < n; i++) {
    if (v[i] > 0xFEFF) {
      uint32_t wide = v[i] | 0xFF000000u;
      BinWrite(st, &wide, 1, 4);
    } else {
      uint16_t narrow = (uint16_t)v[i];
      BinWrite(st, &narrow, 1, 2);
    }
  }
  CkptEnd();
  return 0;
}

XCOMMethod gBlkWriteBinMethods[BLKWRITE_SLOT_COUNT] = {
    NULL,
    NULL,
    NULL,
    (XCOMMethod)BinOpen,
    (XCOMMethod)BinWriteEnd,
    (XCOMMethod)BlkWriteDepthSlot,
    (XCOMMethod)BinWrite1,
    (XCOMMethod)BinWrite2,
    (XCOMMethod)BinWrite4,
    (XCOMMethod)BinWrite1,
    (XCOMMethod)BinWrite2,
    (XCOMMethod)BinWrite4,
    (XCOMMethod)BinWrite4,
    (XCOMMethod)BinWrite8,
    (XCOMMethod)BinWriteString,
    (XCOMMethod)BinWriteIDCode,
    (XCOMMethod)BinWriteVX,
    (XCOMMethod)BlkWriteEncFromSlot,
    (XCOMMethod)BlkWriteEncToSlot,
};
