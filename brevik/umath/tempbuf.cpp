/*
** Temporary buffers over the scratch pool, and the per-thread rolling
** buffer.
**
** The rolling buffer is a ring of 64 blocks per thread, kept in the
** rolling-buffer slot that math start-up creates.  Each call takes the next
** slot of the ring; a slot whose block is too small gets a new block of the
** ring's block size, which starts at 128 bytes and grows to the largest size
** asked for.  The slot's clean-up frees the blocks and the ring when the
** thread ends or the slot is destroyed.
*/
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/heap.h>
#include <brevik/mt.h>
#include <brevik/scratch.h>
#include <brevik/tempbuf.h>

#include "vmath_int.h"

#define ROLLBUF_SLOTS 64
#define ROLLBUF_MIN_BLOCK 128

typedef struct RollBufSlot {
  void *block;
  uint64_t capacity; /* 0: no block */
} RollBufSlot;

typedef struct RollBufRing {
  RollBufSlot slots[ROLLBUF_SLOTS];
  uint32_t next;      /* the slot the next call takes */
  uint64_t blockSize; /* size of newly allocated blocks */
} RollBufRing;

void *TempAcquire(size_t size) {
  void *buffer = TempAcquireFast(size);
  if (buffer && size)
    memset(buffer, 0, size);
  return buffer;
}

/* A copy of text with its terminator in a block of take. */
static char *CopyString(const char *text, void *(*take)(size_t)) {
  if (!text)
    return nullptr;
  size_t length = strlen(text) + 1;
  char *copy = static_cast<char *>(take(length));
  if (copy)
    memcpy(copy, text, length);
  return copy;
}

char *TempStringCopy(const char *text) {
  return CopyString(text, TempAcquireFast);
}

void RollBufRingCleanup(void *value, void *data) {
  (void)data;
  RollBufRing *ring = static_cast<RollBufRing *>(value);
  if (!ring)
    return;
  for (int i = 0; i < ROLLBUF_SLOTS; i++)
    if (ring->slots[i].capacity)
      FreeHeap(ring->slots[i].block, (size_t)ring->slots[i].capacity);
  FreeHeap(ring, sizeof(RollBufRing));
}

/* The calling thread's ring, created on its first call. */
static RollBufRing *ThreadRing(MTSlot slot) {
  RollBufRing *ring = static_cast<RollBufRing *>(MTSlotGet(slot));
  if (ring)
    return ring;
  if (!MTSysGetThreadID()) {
    /* A thread without a thread record has no slot values: the ring could
    ** not be kept and would leak on every call. */
    DB_CHECK_FAILED("umath", KXe_FAILED, "RollBuf", "on a thread without a thread record");
    return nullptr;
  }
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return nullptr;
  }
  ring = static_cast<RollBufRing *>(StdAlloc(sizeof(RollBufRing)));
  CkptArm2PS(0, StdFreeArm, ring, sizeof(RollBufRing));
  ring->next = 0;
  ring->blockSize = ROLLBUF_MIN_BLOCK;
  MTSlotSet(slot, ring);
  CkptEnd();
  return ring;
}

void *RollBuf(size_t size) {
  MTSlot slot = VMathRollBufSlot();
  RollBufRing *ring;
  RollBufSlot *s;
  if (!slot) {
    VMathNotStarted("RollBuf");
    return nullptr;
  }
  ring = ThreadRing(slot);
  if (!ring)
    return nullptr;
  s = &ring->slots[ring->next];
  ring->next = (ring->next + 1) % ROLLBUF_SLOTS;
  if (s->capacity >= size)
    return s->block;

  if (CKPT_BEGIN()) {
    CkptPropagate();
    return nullptr;
  }
  if (s->capacity) {
    FreeHeap(s->block, (size_t)s->capacity);
    s->block = nullptr;
    s->capacity = 0;
  }
  if (size > ring->blockSize)
    ring->blockSize = size;
  s->block = StdAlloc((size_t)ring->blockSize);
  s->capacity = ring->blockSize;
  CkptEnd();
  return s->block;
}

char *RollBufCopy(const char *text) {
  return CopyString(text, RollBuf);
}
