/*
** Audio clips: the "audio" object type with its reading and writable
** interfaces, sample conversion, the load target of audio loaders, the
** value type "audio", loading through the "audio" loaders, the maximum
** duration, and the start-up and shut-down of the media unit (see
** audioclip.h).
*/
#include "brevik/audioclip.h"

#include <math.h>
#include <string.h>

#include "brevik/audio.h"
#include "brevik/audiodevice.h"
#include "brevik/db.h"
#include "brevik/dstring.h"
#include "brevik/exotype.h"
#include "brevik/heap.h"
#include "brevik/mt.h"
#include "brevik/plug.h"
#include "brevik/strmunit.h"
#include "brevik/tempbuf.h"
#include "brevik/vmath.h"
#include "image/imageint.h"
#include "image/mediaint.h"

const GUID kAudioIID = {0xABADACB8, 0xA93D, 0x45B1,
                        {0xB7, 0x76, 0x34, 0x7C, 0xBE, 0x76, 0x1B, 0x13}};
const GUID kWritableAudioIID = {0xB1C160A8, 0x6FF3, 0x4C54,
                                {0xB8, 0x17, 0x8C, 0x17, 0xA4, 0x9A, 0xB1, 0xD6}};
const GUID kAudioLoadTargetIID = {0xEDD92652, 0x76A0, 0x471B,
                                  {0xB0, 0x2C, 0xF4, 0x7C, 0xCC, 0x16, 0xA8, 0x60}};

namespace {

const char kLoadTargetType[] = "audio.loadtarget";

/* One clip.  Byte counts are 32-bit, as the interface reports them. */
struct AudioClip {
  uint32_t channels;
  uint32_t bits;
  uint32_t frequency;
  uint32_t samples;  /* frames a loader reported; 0 for a created clip */
  char *name;        /* owned copy, or null */
  uint32_t size;     /* bytes of sample data held */
  uint32_t capacity; /* bytes allocated, zero beyond size */
  uint32_t cursor;   /* read and write position in bytes, from the start offset */
  uint32_t start;    /* bytes before the start offset are not played */
  uint8_t *data;     /* capacity bytes, null when capacity is 0 */
};

/* The load-target packet: what the loader that recognised a file found. */
struct LoadTargetPacket {
  uint32_t channels;
  uint32_t bits;
  uint32_t frequency;
  uint32_t samples;
};

int32_t gStartCount;
double gMaxDuration = AUDIO_MAX_DURATION_DEFAULT; /* read by loaders on any thread */

AudioClip *ClipOf(XObject self) { return (AudioClip *)((XCOMInstance *)self->instance)->data; }

uint32_t FrameBytes(const AudioClip *c) { return c->channels * c->bits / 8; }

uint64_t BytesPerSecond(const AudioClip *c) {
  return (uint64_t)c->frequency * c->channels * c->bits / 8;
}

uint32_t ByteSize(const AudioClip *c) { return c->size > c->start ? c->size - c->start : 0; }

int KindOK(uint32_t bits) { return bits == 8 || bits == 16 || bits == 32; }

/* A double made a count: NaN and negatives 0, at most limit. */
uint64_t Count(double x, uint64_t limit) {
  if (!(x > 0))
    return 0;
  return x >= (double)limit ? limit : (uint64_t)x;
}

/* size zero-filled bytes holding the first keep bytes of from; null when
** the size is past 32 bits or the heap is exhausted. */
uint8_t *NewBuffer(uint64_t size, const uint8_t *from, uint64_t keep) {
  if (size == 0 || size > UINT32_MAX)
    return NULL;
  uint8_t *block = (uint8_t *)AllocHeap((size_t)size);
  if (!block)
    return NULL;
  if (keep)
    memcpy(block, from, (size_t)keep);
  memset(block + keep, 0, (size_t)(size - keep));
  return block;
}

void FreeClip(AudioClip *c) {
  FreeHeap(c->data, c->capacity);
  StringFree(c->name);
  FreeHeap(c, sizeof *c);
}

void ClipRef(void *data, int32_t first) {
  if (!first)
    FreeClip((AudioClip *)data);
}

/* The bytes a set-up keeps of byteCount: whole frames, then at most the
** maximum duration's bytes. */
uint64_t SetUpBytes(const AudioClip *c, uint64_t byteCount) {
  uint32_t fb = FrameBytes(c);
  uint64_t bytes = byteCount / fb * fb;
  double max = AudioMaxDuration();
  if (bytes && max > 0) {
    uint64_t limit = Count((double)BytesPerSecond(c) * max, INT32_MAX);
    if (bytes > limit)
      bytes = limit;
  }
  return bytes;
}

/* ---- Sample conversion ------------------------------------------------------------ */

float FloatOf(const uint8_t *s) {
  float f;
  memcpy(&f, s, 4);
  if (f != f)
    return 0.0f;
  return f < -1.0f ? -1.0f : f > 1.0f ? 1.0f : f;
}

/* Converts one sample of fromBits at from into toBits at to (both 8, 16 or
** 32, checked by the callers). */
void ConvertSample(const uint8_t *from, uint32_t fromBits, uint8_t *to, uint32_t toBits) {
  if (fromBits == toBits) {
    memcpy(to, from, fromBits / 8);
    return;
  }
  int16_t s16;
  float f;
  switch (fromBits) {
  case 8:
    if (toBits == 16) {
      s16 = (int16_t)((from[0] - 128) * 256);
      memcpy(to, &s16, 2);
    } else {
      f = (float)(from[0] / 255.0 * 2 - 1);
      memcpy(to, &f, 4);
    }
    return;
  case 16:
    memcpy(&s16, from, 2);
    if (toBits == 8) {
      to[0] = (uint8_t)((s16 >> 8) - 128);
    } else {
      f = (float)((s16 + 32768) / 65535.0 * 2 - 1);
      memcpy(to, &f, 4);
    }
    return;
  default: {
    double g = FloatOf(from);
    if (toBits == 16) {
      s16 = (int16_t)(int32_t)(32767.5 * (g + 1) - 32768);
      memcpy(to, &s16, 2);
    } else {
      to[0] = (uint8_t)(int32_t)((g + 1) * 127.5);
    }
    return;
  }
  }
}

/* The frame at time of c, or null (beyond the data, before the start, or
** a kind of sample not known). */
uint8_t *FrameAt(AudioClip *c, double time, uint32_t otherBits) {
  if (!KindOK(c->bits) || !KindOK(otherBits) || !c->data)
    return NULL;
  double frame = trunc(time * c->frequency);
  if (!(frame >= 0) || frame > INT32_MAX)
    return NULL;
  uint64_t offset = (uint64_t)frame * c->channels * c->bits / 8;
  if ((uint64_t)ByteSize(c) < offset + FrameBytes(c))
    return NULL;
  return c->data + c->start + offset;
}

/* ---- The "audio" interface ---------------------------------------------------------- */

uint32_t Channels(Audio self) { return ClipOf(self)->channels; }
uint32_t Bits(Audio self) { return ClipOf(self)->bits; }
uint32_t Frequency(Audio self) { return ClipOf(self)->frequency; }

double StartTime(Audio self) {
  const AudioClip *c = ClipOf(self);
  uint64_t bps = BytesPerSecond(c);
  return bps ? (double)c->start / (double)bps : 0.0;
}

double Duration(Audio self) {
  const AudioClip *c = ClipOf(self);
  uint64_t bps = BytesPerSecond(c);
  return bps ? (double)ByteSize(c) / (double)bps : 0.0;
}

const char *Name(Audio self) { return ClipOf(self)->name; }
uint32_t ByteSizeSlot(Audio self) { return ByteSize(ClipOf(self)); }

void *Data(Audio self) {
  AudioClip *c = ClipOf(self);
  return c->data ? c->data + c->start : NULL;
}

KxResult Sample(Audio self, double time, uint32_t bits, void *out) {
  AudioClip *c = ClipOf(self);
  const uint8_t *frame = FrameAt(c, time, bits);
  if (!frame || !out)
    return KXe_FAILED;
  for (uint32_t i = 0; i < c->channels; i++)
    ConvertSample(frame + i * (c->bits / 8), c->bits, (uint8_t *)out + i * (bits / 8), bits);
  return 0;
}

KxResult Seek(Audio self, uint32_t frame) {
  AudioClip *c = ClipOf(self);
  uint64_t at = (uint64_t)frame * FrameBytes(c);
  uint32_t size = ByteSize(c);
  c->cursor = at < size ? (uint32_t)at : size;
  return 0;
}

uint32_t Tell(Audio self) {
  const AudioClip *c = ClipOf(self);
  uint32_t fb = FrameBytes(c);
  return fb ? c->cursor / fb : 0;
}

KxResult Read(Audio self, uint32_t *count, void *buffer, uint32_t *end) {
  AudioClip *c = ClipOf(self);
  if (!count || !buffer || !end)
    return KXe_FAILED;
  uint32_t fb = FrameBytes(c);
  uint64_t n = (uint64_t)*count * fb;
  if (n == 0)
    return KXe_FAILED;
  uint32_t size = ByteSize(c);
  /* A start or duration set since the last seek may leave the cursor
  ** beyond the data. */
  uint32_t available = c->cursor < size ? size - c->cursor : 0;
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
  const AudioClip *c = ClipOf(self);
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
    NULL,                  NULL,                     NULL,
    (XCOMMethod)Channels,  (XCOMMethod)Bits,         (XCOMMethod)Frequency,
    (XCOMMethod)StartTime, (XCOMMethod)Duration,     (XCOMMethod)Name,
    (XCOMMethod)ByteSizeSlot, (XCOMMethod)Data,      (XCOMMethod)Sample,
    (XCOMMethod)Seek,      (XCOMMethod)Tell,         (XCOMMethod)Read,
    (XCOMMethod)Metrics,
};

/* ---- The writable interface --------------------------------------------------------- */

KxResult Begin(XObject self, const AudioMetrics *m, AudioBeginAnswer *out) {
  AudioClip *c = ClipOf(self);
  if (!m || !KindOK(m->bits) || m->channels == 0)
    return KXe_BADARG;
  AudioClip next;
  memset(&next, 0, sizeof next);
  next.channels = m->channels;
  next.bits = m->bits;
  next.frequency = m->frequency;
  next.samples = m->samples;
  double max = AudioMaxDuration();
  /* Room for the frames the loader reports (a header may claim far more
  ** than its file holds, and append grows as it must), no more than the
  ** maximum duration holds; without a report, room for the maximum. */
  uint64_t room = (uint64_t)m->samples * FrameBytes(&next);
  if (max > 0) {
    uint64_t limit =
        Count((double)m->frequency * max * m->channels * m->bits * 0.125, UINT64_MAX / 2);
    room = m->samples && room < limit ? room : limit;
  }
  room = SetUpBytes(&next, room);
  if (room) {
    next.data = NewBuffer(room, NULL, 0);
    if (!next.data)
      return KXe_FAILED;
    next.capacity = (uint32_t)room;
  }
  if (CKPT_BEGIN()) {
    FreeHeap(next.data, next.capacity);
    return CkptLatchCode();
  }
  next.name = StringCopy(m->name);
  CkptEnd();
  FreeHeap(c->data, c->capacity);
  StringFree(c->name);
  *c = next;
  if (out) {
    out->skipFrames = 0;
    out->maxFrames = max > 0 ? (uint32_t)Count((double)m->frequency * max, INT32_MAX) : 0;
  }
  return 0;
}

KxResult Append(XObject self, AudioAppendRecord *record, const void *data) {
  AudioClip *c = ClipOf(self);
  if (!record)
    return KXe_BADARG;
  double max = AudioMaxDuration();
  uint64_t bps = BytesPerSecond(c);
  if (max > 0 && (bps ? (double)c->size / (double)bps >= max : c->size > 0)) {
    record->count = 0;
    return 0;
  }
  uint64_t n = (uint64_t)record->count * FrameBytes(c);
  if (n == 0)
    return 0;
  if (!data)
    return KXe_BADARG;
  uint64_t need = (uint64_t)c->size + n;
  if (need > UINT32_MAX)
    return KXe_FAILED;
  if (need > c->capacity) {
    uint64_t grown = (uint64_t)c->capacity * 2;
    if (grown < need)
      grown = need;
    if (grown > UINT32_MAX)
      grown = UINT32_MAX;
    uint8_t *block = NewBuffer(grown, c->data, c->size);
    if (!block)
      return KXe_FAILED;
    FreeHeap(c->data, c->capacity);
    c->data = block;
    c->capacity = (uint32_t)grown;
  }
  memcpy(c->data + c->start + c->cursor, data, (size_t)n);
  c->cursor += (uint32_t)n;
  c->size = (uint32_t)need;
  return 0;
}

KxResult Finish(XObject self) {
  AudioClip *c = ClipOf(self);
  if (c->size && c->size < c->capacity) {
    uint8_t *block = NewBuffer(c->size, c->data, c->size);
    if (!block)
      return KXe_FAILED;
    FreeHeap(c->data, c->capacity);
    c->data = block;
    c->capacity = c->size;
  }
  c->cursor = 0;
  return 0;
}

KxResult SetSample(XObject self, double time, uint32_t bits, const void *data) {
  AudioClip *c = ClipOf(self);
  uint8_t *frame = FrameAt(c, time, bits);
  if (!frame || !data)
    return KXe_FAILED;
  for (uint32_t i = 0; i < c->channels; i++)
    ConvertSample((const uint8_t *)data + i * (bits / 8), bits, frame + i * (c->bits / 8), c->bits);
  return 0;
}

KxResult SetStartTime(XObject self, double seconds) {
  AudioClip *c = ClipOf(self);
  uint64_t frames = Count(trunc(seconds * c->frequency), INT32_MAX);
  uint64_t start = frames * c->channels * c->bits / 8;
  c->start = start < c->capacity ? (uint32_t)start : c->capacity;
  return 0;
}

KxResult SetDuration(XObject self, double seconds) {
  AudioClip *c = ClipOf(self);
  uint64_t bps = BytesPerSecond(c);
  double from = bps ? (double)c->start / (double)bps : 0.0;
  uint64_t frames = Count((seconds + from) * c->frequency, UINT32_MAX);
  uint64_t size = (uint64_t)c->channels * frames * c->bits / 8;
  c->size = size < c->capacity ? (uint32_t)size : c->capacity;
  return 0;
}

XCOMMethod gWritableMethods[] = {
    NULL,                   NULL,                       NULL,
    (XCOMMethod)Begin,      (XCOMMethod)Append,         (XCOMMethod)Finish,
    (XCOMMethod)SetSample,  (XCOMMethod)SetStartTime,   (XCOMMethod)SetDuration,
};

/* ---- The load target ----------------------------------------------------------------- */

LoadTargetPacket *PacketOf(XObject self) {
  return (LoadTargetPacket *)((XCOMInstance *)self->instance)->data;
}

KxResult TargetChannels(XObject self, uint32_t v) { PacketOf(self)->channels = v; return 0; }
KxResult TargetBits(XObject self, uint32_t v) { PacketOf(self)->bits = v; return 0; }
KxResult TargetFrequency(XObject self, uint32_t v) { PacketOf(self)->frequency = v; return 0; }
KxResult TargetSamples(XObject self, uint32_t v) { PacketOf(self)->samples = v; return 0; }

XCOMMethod gLoadTargetMethods[] = {
    NULL, NULL, NULL,
    (XCOMMethod)TargetChannels, (XCOMMethod)TargetBits,
    (XCOMMethod)TargetFrequency, (XCOMMethod)TargetSamples,
};

XObject MakeLoadTarget(void *) {
  LoadTargetPacket zero = {0, 0, 0, 0};
  return XObjectAllocate(kLoadTargetType, &zero, NULL);
}

/* The packet of the job's target object; zeros when it has none. */
LoadTargetPacket JobPacket(const LoadJob *job) {
  LoadTargetPacket p = {0, 0, 0, 0};
  const char *type = XObjectType(job->targetObject);
  if (type && strcmp(type, kLoadTargetType) == 0)
    p = *(const LoadTargetPacket *)XObjectCastTrans(job->targetObject);
  return p;
}

/* ---- The value type "audio" ---------------------------------------------------------- */

/* A value holds one clip with a reference, or none. */
ExoType gAudioValueType = {AUDIO_TYPE,           0, 0, ImageObjectValueAlloc, ImageObjectValueFree,
                           ImageObjectValueInfo, ImageObjectValueMethod};

/* ---- Loading -------------------------------------------------------------------------- */

void ReleaseHeld(void *slot) {
  XObject *held = (XObject *)slot;
  XObjectRelease(*held);
  *held = NULL;
}

/* The load callback of AudioLoad: the loader's own clip, or a clip made
** here and filled through its writable interface. */
KxResult LoadClient(void *data, LoadJob *job) {
  Audio *out = (Audio *)data;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  Audio clip;
  if (job->flags & 1) {
    clip = AudioObjToAudioID(LoaderLoadObject());
    if (!clip)
      CkptThrow(job->result < 0 ? job->result : KXe_FAILED);
  } else {
    LoadTargetPacket p = JobPacket(job);
    if (DBtest("openal"))
      DBSprintf_SkipDBtest("openal", "[Audio_Load] type %x channels %u frequency %d\n", p.bits,
                           p.channels, (int)p.frequency);
    clip = AudioCreate(p.bits, p.channels, p.frequency, 0, NULL);
    if (!clip)
      CkptThrow(KXe_FAILED);
    CkptArm1(0, MediaReleaseArm, clip);
    XObject writable = AudioToWritable(clip);
    CkptArm1(1, MediaReleaseArm, writable);
    KxResult code = LoaderLoadData(writable);
    if (code < 0)
      CkptThrow(code);
  }
  *out = clip;
  CkptEnd();
  return 0;
}

/* The callback of AudioReload: loads into the clip, keeping the cursor. */
KxResult ReloadClient(void *data, LoadJob *) {
  Audio clip = (Audio)data;
  AudioClip *c = ClipOf(clip);
  uint32_t cursor = c->cursor;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  XObject writable = AudioToWritable(clip);
  CkptArm1(1, MediaReleaseArm, writable);
  KxResult code = LoaderLoadData(writable);
  uint32_t size = ByteSize(c);
  c->cursor = cursor < size ? cursor : size;
  CkptEnd();
  return code;
}

/* The callbacks that only read the job. */
KxResult FormatClient(void *data, LoadJob *job) {
  if (DStringLength(&job->format) == 0)
    return KXe_FAILED;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  *(const char **)data = RollBufCopy(DStringString(&job->format));
  CkptEnd();
  return 0;
}

KxResult MetricsClient(void *data, LoadJob *job) {
  AudioMetrics *out = (AudioMetrics *)data;
  LoadTargetPacket p = JobPacket(job);
  out->channels = p.channels;
  out->bits = p.bits;
  out->frequency = p.frequency;
  out->samples = p.samples;
  return 0;
}

int IsClip(XObject object) {
  const char *type = XObjectType(object);
  return type && strcmp(type, AUDIO_TYPE) == 0;
}

/* ---- Start-up ------------------------------------------------------------------------- */

/* The object types live while the object model that saw them defined does:
** "audio" is declared its own class only here. */
int TypesDefined(void) { return GUIDClass(AUDIO_ALIAS) != NULL; }

void DefineTypes(void) {
  XCOMDefineObject(AUDIO_TYPE, ClipRef);
  XCOMAddInterface(AUDIO_TYPE, &kAudioIID, gAudioMethods);
  XCOMAddInterface(AUDIO_TYPE, &kWritableAudioIID, gWritableMethods);
  MediaDefineDeviceTypes();
  XCOMDefineObject(kLoadTargetType, NULL);
  XCOMSetPacket(kLoadTargetType, sizeof(LoadTargetPacket), NULL, NULL);
  XCOMAddInterface(kLoadTargetType, &kAudioLoadTargetIID, gLoadTargetMethods);
  MediaDefineWaveLoader();
  GUIDSetClass(NULL, AUDIO_ALIAS);
}

/* The load target and the WAVE loader live while the host that saw them
** registered does. */
void RegisterWithHost(void) {
  if (HostLookupServer("loader2", AUDIO_WAVE_FORMAT, 0))
    return;
  LoaderDefineTarget(&kAudioLoadTargetIID, NULL, MakeLoadTarget, NULL);
  Server *wave = HostAddBuiltIn("loader2", AUDIO_WAVE_FORMAT, WaveLoaderAllocate, NULL);
  if (!wave)
    CkptRecover(KXe_FAILED);
  HostAddTag(wave, "server.username", "Wave");
  HostAddTag(wave, "loader.classList", AUDIO_ALIAS);
  HostAddTag(wave, "loader.dosPattern", "*.wav");
  HostAddTag(wave, "loader.threadsafe", "Yes");
}

void StartFailed(void) { gStartCount = 0; }

}  // namespace

void MediaReleaseArm(void *object) { XObjectRelease((XObject)object); }

int32_t MediaRunning(void) { return gStartCount > 0; }

int32_t MediaStartup(void) {
  if (gStartCount > 0) {
    gStartCount++;
    return 1;
  }
  if (CKPT_BEGIN()) {
    KxResult code = 0;
    CkptSuckCode(&code);
    return code < 0 ? code : KXe_FAILED;
  }
  gStartCount = 1;
  CkptArm0(0, StartFailed);
  CkptStartUnit(StreamStartup, StreamShutdown);
  /* The host keeps thread slots: the thread layer starts first and stops
  ** after it.  The format names come in the math unit's rolling buffers. */
  CkptStartUnit(MTStartup, MTShutdown);
  CkptStartUnit(VMathStartup, VMathShutdown);
  CkptStartUnit(HostStartup, HostShutdown);
  GUIDSetAlias(AUDIO_ALIAS, AUDIO_IID_TEXT);
  GUIDSetAlias(AUDIODEVICE_ALIAS, AUDIODEVICE_IID_TEXT);
  if (!TypesDefined())
    DefineTypes();
  ExoTypeDefine(&gAudioValueType); /* 0 when it is registered already */
  AudioSetMaxDuration(AUDIO_MAX_DURATION_DEFAULT);
  CkptArm0(0, MediaReleaseDefaultDevice);
  AudioDeviceDefault();
  RegisterWithHost();
  CkptEnd();
  return OPALaudio_AudioOp(NULL, 0, NULL);
}

void MediaShutdown(void) {
  if (gStartCount <= 0 || --gStartCount > 0)
    return;
  MediaDeviceShutdown();
  HostShutdown();
  VMathShutdown();
  MTShutdown();
  StreamShutdown();
}

/* ---- Clips ---------------------------------------------------------------------------- */

Audio AudioCreate(uint32_t bits, uint32_t channels, uint32_t frequency, uint32_t byteCount,
                  const void *data) {
  if (!KindOK(bits) || channels == 0 || !MediaRunning())
    return NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  AudioClip *c = (AudioClip *)StdAlloc(sizeof *c);
  CkptArm2PS(0, StdFreeArm, c, sizeof *c);
  c->channels = channels;
  c->bits = bits;
  c->frequency = frequency;
  uint64_t bytes = SetUpBytes(c, byteCount);
  if (bytes) {
    c->data = (uint8_t *)StdAlloc((size_t)bytes);
    CkptArm2PS(0, StdFreeArm, c->data, (size_t)bytes);
    c->capacity = (uint32_t)bytes;
    if (data) {
      memcpy(c->data, data, (size_t)bytes);
      c->size = (uint32_t)bytes;
    }
  }
  Audio clip = XObjectAllocate(AUDIO_TYPE, c, &kAudioIID);
  CkptEnd();
  return clip;
}

double AudioSetMaxDuration(double seconds) {
  __atomic_store(&gMaxDuration, &seconds, __ATOMIC_RELAXED);
  return seconds;
}

double AudioMaxDuration(void) {
  double seconds;
  __atomic_load(&gMaxDuration, &seconds, __ATOMIC_RELAXED);
  return seconds;
}

XObject AudioToWritable(Audio clip) { return XObjectMorph(clip, &kWritableAudioIID); }

Audio AudioObjToAudioID(XObject object) {
  Audio clip = XObjectQuery(object, &kAudioIID);
  XObjectRelease(object);
  return clip;
}

Audio AudioToExport(Audio clip) { return XObjectAddRef(clip); }

/* ---- Loading -------------------------------------------------------------------------- */

Audio AudioLoad(const char *fileName, XObject monitor) {
  Audio clip = NULL;
  if (!fileName || !MediaRunning())
    return NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CkptArm1(0, ReleaseHeld, &clip);
  int32_t found = LoaderFind(fileName, AUDIO_ALIAS, LoadClient, &clip, monitor);
  CkptEnd();
  if (!found) {
    XObjectRelease(clip);
    return NULL;
  }
  return clip;
}

KxResult AudioReload(Audio clip, XObject monitor) {
  if (!IsClip(clip) || !ClipOf(clip)->name)
    return KXe_FAILED;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  /* The reload replaces the clip's name: look for a copy. */
  char *name = StringCopy(ClipOf(clip)->name);
  CkptArm1(1, StringFreeArm, name);
  int32_t found = LoaderFind(name, AUDIO_ALIAS, ReloadClient, clip, monitor);
  CkptEnd();
  return found ? 0 : KXe_FAILED;
}

const char *AudioRecognizeFormat(const char *fileName) {
  const char *format = NULL;
  if (!fileName || !MediaRunning())
    return NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  int32_t found = LoaderFind(fileName, AUDIO_ALIAS, FormatClient, &format, NULL);
  CkptEnd();
  return found ? format : NULL;
}

KxResult AudioFileMetrics(const char *fileName, AudioMetrics *out) {
  if (!fileName || !out || !MediaRunning())
    return KXe_FAILED;
  AudioMetrics m;
  memset(&m, 0, sizeof m);
  if (CKPT_BEGIN())
    return CkptLatchCode();
  int32_t found = LoaderFind(fileName, AUDIO_ALIAS, MetricsClient, &m, NULL);
  CkptEnd();
  if (!found)
    return KXe_FAILED;
  /* The loader's copy of the name is gone by now: name the caller's. */
  m.name = fileName;
  *out = m;
  return 0;
}
