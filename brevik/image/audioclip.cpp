/*
** Audio clips: minimal version, completed by the media unit (see
** audioclip.h).
**
** A clip is made here without an object type of its own: its pair and its
** method table follow the component-object layout (xcom.h), so it is
** queried, referenced and released like any other object.  The media
** unit's start-up registers the "audio" object type and the writable
** interface over the same record.
*/
#include "brevik/audioclip.h"

#include <string.h>

#include "brevik/db.h"
#include "brevik/heap.h"

namespace {

/* One clip.  Byte counts are 32-bit, as the interface reports them. */
struct AudioClip {
  XObjectPair pair; /* first, so the interface pointer is the record */
  int32_t refs;
  uint32_t channels;
  uint32_t bits;
  uint32_t frequency;
  uint32_t samples;  /* frames a loader reported; 0 for a created clip */
  char *name;        /* owned copy, or null */
  uint32_t size;     /* bytes of sample data held */
  uint32_t capacity; /* bytes allocated */
  uint32_t cursor;   /* read position in bytes, from the start offset */
  uint32_t start;    /* bytes before the start offset are not played */
  uint8_t *data;     /* capacity bytes, null when capacity is 0 */
};

const GUID kAudioIID = {0xABADACB8, 0xA93D, 0x45B1,
                        {0xB7, 0x76, 0x34, 0x7C, 0xBE, 0x76, 0x1B, 0x13}};
const GUID kAnyIID = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0xC4}};

AudioClip *Clip(Audio self) { return (AudioClip *)self->instance; }

uint32_t FrameBytes(const AudioClip *c) { return c->channels * c->bits / 8; }

uint64_t BytesPerSecond(const AudioClip *c) {
  return (uint64_t)c->frequency * c->channels * c->bits / 8;
}

uint32_t ByteSize(const AudioClip *c) { return c->size > c->start ? c->size - c->start : 0; }

void FreeClip(AudioClip *c) {
  FreeHeap(c->data, c->capacity);
  StringFree(c->name);
  FreeHeap(c, sizeof *c);
}

int32_t AddRef(XObject self) { return __atomic_add_fetch(&Clip(self)->refs, 1, __ATOMIC_ACQ_REL); }

int32_t Release(XObject self) {
  AudioClip *c = Clip(self);
  int32_t left = __atomic_sub_fetch(&c->refs, 1, __ATOMIC_ACQ_REL);
  if (left == 0)
    FreeClip(c);
  return left;
}

KxResult Query(XObject self, const GUID *iid, XObject *out) {
  if (!iid || GUIDCompare(iid, &kAudioIID) == 0 || GUIDCompare(iid, &kAnyIID) == 0) {
    AddRef(self);
    *out = self;
    return 0;
  }
  *out = NULL;
  return KXe_NOINTERFACE;
}

uint32_t Channels(Audio self) { return Clip(self)->channels; }
uint32_t Bits(Audio self) { return Clip(self)->bits; }
uint32_t Frequency(Audio self) { return Clip(self)->frequency; }

double StartTime(Audio self) {
  const AudioClip *c = Clip(self);
  uint64_t bps = BytesPerSecond(c);
  return bps ? (double)c->start / (double)bps : 0.0;
}

double Duration(Audio self) {
  const AudioClip *c = Clip(self);
  uint64_t bps = BytesPerSecond(c);
  return bps ? (double)ByteSize(c) / (double)bps : 0.0;
}

const char *Name(Audio self) { return Clip(self)->name; }
uint32_t ByteSizeSlot(Audio self) { return ByteSize(Clip(self)); }
void *Data(Audio self) { return Clip(self)->data ? Clip(self)->data + Clip(self)->start : NULL; }

/* Sample access converts between sample kinds; the media unit brings it. */
KxResult Sample(Audio, double, uint32_t, void *) { return KXe_NOTIMPL; }

KxResult Seek(Audio self, uint32_t frame) {
  AudioClip *c = Clip(self);
  uint64_t at = (uint64_t)frame * FrameBytes(c);
  uint32_t size = ByteSize(c);
  c->cursor = at < size ? (uint32_t)at : size;
  return 0;
}

uint32_t Tell(Audio self) {
  const AudioClip *c = Clip(self);
  uint32_t fb = FrameBytes(c);
  return fb ? c->cursor / fb : 0;
}

KxResult Read(Audio self, uint32_t *count, void *buffer, uint32_t *end) {
  AudioClip *c = Clip(self);
  if (!count || !buffer || !end)
    return KXe_FAILED;
  uint32_t fb = FrameBytes(c);
  uint64_t n = (uint64_t)*count * fb;
  if (n == 0)
    return KXe_FAILED;
  uint32_t size = ByteSize(c);
  uint32_t available = size - c->cursor;
  const uint8_t *from = c->data ? c->data + c->start + c->cursor : NULL;
  if (n < available) {
    memcpy(buffer, from, (size_t)n);
    c->cursor += (uint32_t)n;
    *end = 0;
  } else if (available == 0) {
    *end = 1;
    *count = 0;
  } else {
    memset(buffer, 0, (size_t)n);
    memcpy(buffer, from, available);
    c->cursor = size;
    *end = 1;
    *count = (available + fb - 1) / fb;
    if (DBtest("openal"))
      DBSprintf_SkipDBtest("openal", "[EOS] sampleSize %u / %u count (%d)\n", fb, size,
                           (int)*count);
  }
  return 0;
}

KxResult Metrics(Audio self, AudioMetrics *out) {
  const AudioClip *c = Clip(self);
  if (!out)
    return KXe_FAILED;
  out->channels = c->channels;
  out->bits = c->bits;
  out->frequency = c->frequency;
  out->samples = c->samples;
  out->name = c->name;
  return 0;
}

XCOMMethod gAudioMethods[] = {
    (XCOMMethod)Query,     (XCOMMethod)AddRef,       (XCOMMethod)Release,
    (XCOMMethod)Channels,  (XCOMMethod)Bits,         (XCOMMethod)Frequency,
    (XCOMMethod)StartTime, (XCOMMethod)Duration,     (XCOMMethod)Name,
    (XCOMMethod)ByteSizeSlot, (XCOMMethod)Data,      (XCOMMethod)Sample,
    (XCOMMethod)Seek,      (XCOMMethod)Tell,         (XCOMMethod)Read,
    (XCOMMethod)Metrics,
};

}  // namespace

Audio AudioCreate(uint32_t bits, uint32_t channels, uint32_t frequency, uint32_t byteCount,
                  const void *data) {
  if ((bits != 8 && bits != 16 && bits != 32) || channels == 0)
    return NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  AudioClip *c = (AudioClip *)StdAlloc(sizeof *c);
  CkptArm2PS(0, StdFreeArm, c, sizeof *c);
  c->pair.methods = gAudioMethods;
  c->pair.instance = c;
  c->refs = 1;
  c->channels = channels;
  c->bits = bits;
  c->frequency = frequency;
  uint32_t fb = FrameBytes(c);
  /* Whole frames only.  The media unit adds the limit to its maximum
  ** duration here. */
  uint64_t bytes = byteCount / fb * fb;
  if (bytes) {
    c->data = (uint8_t *)StdAlloc((size_t)bytes);
    c->capacity = (uint32_t)bytes;
    if (data) {
      memcpy(c->data, data, (size_t)bytes);
      c->size = (uint32_t)bytes;
    }
  }
  CkptEnd();
  return &c->pair;
}
