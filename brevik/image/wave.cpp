/*
** The WAVE loader "$Wave": RIFF WAVE files of integer PCM, 8, 16 or 32 bits
** per sample, loaded into audio clips through their writable interface
** (see audioclip.h).
**
** Recognising reads the RIFF header and the chunk headers up to the "data"
** chunk and leaves the stream at its first sample byte; loading reads the
** samples in blocks of 1024 frames and appends them until the data ends or
** the clip is full.  32-bit samples become floats as they are read.  Chunks
** of odd size are followed by a pad byte, which is passed over.  The sample
** count is what the data chunk holds within the file: a header may claim
** more bytes than follow it, and one that holds no whole frame is empty.
**
** Each loader instance keeps the state of one file; the host gives every
** thread its own instances, so files load in parallel.
*/
#include <string.h>

#include "brevik/db.h"
#include "brevik/dstring.h"
#include "brevik/heap.h"
#include "brevik/plug.h"
#include "brevik/strm.h"
#include "image/mediaint.h"

namespace {

const char kWaveType[] = "loader.wave";
const GUID kLoader2IID = {0x7711F608, 0xB8FF, 0x48BF,
                          {0x81, 0xED, 0xCE, 0xBD, 0xE5, 0x4D, 0x34, 0xDE}};
const GUID kMonitorIID = {0x2B514D4C, 0x5142, 0x4687,
                          {0xBC, 0xEF, 0xB0, 0xFD, 0x44, 0xA3, 0x31, 0x46}};

const uint32_t kFormatMax = 40;     /* bytes of a format chunk, at most */
const uint32_t kFormatMin = 16;     /* tag, channels, rate, byte rate, align, bits */
const uint32_t kBlockFrames = 1024; /* frames read at a time */

struct WaveState {
  StrmRead *stream;
  uint32_t channels;
  uint32_t bits;
  uint32_t frequency;
  uint32_t samples;
  DString fileName;
  char chunk[4];      /* the current chunk's identifier */
  uint32_t chunkSize; /* and its size */
};

WaveState *StateOf(XObject self) { return (WaveState *)((XCOMInstance *)self->instance)->data; }

uint32_t U16(const uint8_t *p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8; }
uint32_t U32(const uint8_t *p) { return U16(p) | U16(p + 2) << 16; }

uint32_t ReadBytes(WaveState *w, void *buffer, uint32_t n) {
  return w->stream->read(w->stream, buffer, (int32_t)n);
}

/* Passes over n bytes; 0 when the file ends before them. */
int Skip(WaveState *w, uint64_t n) {
  if (n > w->stream->left)
    return 0;
  if (n)
    w->stream->skip(w->stream, (int64_t)n);
  return 1;
}

void CloseStream(WaveState *w) {
  StrmReadDestroy(w->stream);
  w->stream = NULL;
}

/* Cleanup: closes the stream and clears the state. */
void ClearState(WaveState *w) {
  CloseStream(w);
  DStringFree(&w->fileName);
  w->channels = w->bits = w->frequency = w->samples = 0;
  memset(w->chunk, 0, sizeof w->chunk);
  w->chunkSize = 0;
}

uint32_t FrameBytes(const WaveState *w) { return w->bits / 8 * w->channels; }

/* The bytes of the data chunk that the file holds. */
uint64_t DataHeld(const WaveState *w) {
  return w->chunkSize < w->stream->left ? w->chunkSize : w->stream->left;
}

/* The format chunk of size bytes; a refusal raises 0x80000017. */
void ReadFormat(WaveState *w, uint32_t size) {
  uint8_t fmt[kFormatMax];
  if (size > kFormatMax || size < kFormatMin || ReadBytes(w, fmt, size) < size)
    CkptThrow(KXe_NOTFOUND);
  if (U16(fmt) != 1) /* integer PCM only */
    CkptThrow(KXe_NOTFOUND);
  w->channels = U16(fmt + 2);
  w->frequency = U32(fmt + 4);
  w->bits = U16(fmt + 14);
  if (w->bits != 8 && w->bits != 16 && w->bits != 32)
    CkptThrow(KXe_NOTFOUND);
  Skip(w, size & 1);
}

/* Reads chunk headers up to the "data" chunk, whose first byte the stream
** is left at.  Refusals raise 0x80000017. */
void ScanChunks(WaveState *w) {
  uint8_t header[8];
  while (w->stream->left >= sizeof header && ReadBytes(w, header, sizeof header) == sizeof header) {
    memcpy(w->chunk, header, 4);
    w->chunkSize = U32(header + 4);
    if (memcmp(w->chunk, "fmt ", 4) == 0) {
      ReadFormat(w, w->chunkSize);
    } else if (memcmp(w->chunk, "data", 4) == 0) {
      if (!w->channels)
        CkptThrow(KXe_NOTFOUND);
      w->samples = (uint32_t)(DataHeld(w) / FrameBytes(w));
      return;
    } else if (!Skip(w, (uint64_t)w->chunkSize + (w->chunkSize & 1))) {
      return; /* the file ends inside the chunk */
    }
  }
}

/* ---- The loader2 slots ------------------------------------------------------------- */

KxResult Recognise(XObject self, const char *file, XObject loadInfo) {
  WaveState *w = StateOf(self);
  ClearState(w);
  if (CKPT_BEGIN()) {
    ClearState(w);
    return CkptLatchCode();
  }
  XObject monitor = loadInfo ? XObjectQuery(loadInfo, &kMonitorIID) : NULL;
  CkptArm1(1, MediaReleaseArm, monitor);
  DStringSet(&w->fileName, file ? file : "");
  w->stream = file ? FileStrmReadOpen(file, monitor) : NULL;
  if (!w->stream)
    CkptThrow(KXe_NOTFOUND);
  uint8_t riff[12];
  if (ReadBytes(w, riff, sizeof riff) < sizeof riff || memcmp(riff, "RIFF", 4) != 0 ||
      memcmp(riff + 8, "WAVE", 4) != 0)
    CkptThrow(KXe_NOTFOUND);
  ScanChunks(w);
  if (!w->channels)
    CkptThrow(KXe_NOTFOUND);
  if (DBtest("openal"))
    DBSprintf_SkipDBtest("openal", "[Wave_Recognize] type %x channels %u frequency %d samples %d\n",
                         w->bits, w->channels, (int)w->frequency, (int)w->samples);
  if (!loadInfo)
    CkptThrow(KXe_BADARG);
  CkptMethod(XCOM_METHOD(loadInfo, LOADERINFO_SLOT_SETFORMAT, LoaderInfoSetFormatFunc)(
      loadInfo, AUDIO_WAVE_FORMAT));
  XObject target = XObjectMorph(loadInfo, &kAudioLoadTargetIID);
  CkptArm1(1, MediaReleaseArm, target);
  const uint32_t values[] = {w->channels, w->bits, w->frequency, w->samples};
  for (int i = 0; i < 4; i++)
    CkptMethod(XCOM_METHOD(target, AUDIOLOADTARGET_SLOT_CHANNELS + i, AudioLoadTargetSetFunc)(
        target, values[i]));
  CkptEnd();
  return 0;
}

KxResult NotImplemented(void) { return KXe_NOTIMPL; }

KxResult LoadInstance(XObject, XObject, XObject, XObject *) { return NotImplemented(); }
KxResult Options(XObject, XObject *) { return NotImplemented(); }

void ToFloats(uint8_t *block, uint32_t count) {
  for (uint32_t i = 0; i < count; i++) {
    int32_t x;
    memcpy(&x, block + 4 * (size_t)i, 4);
    float f = (float)(((x + 2147483648.0) * (1.0 / 4294967296.0)) * 2 - 1);
    memcpy(block + 4 * (size_t)i, &f, 4);
  }
}

KxResult LoadObject(XObject self, XObject, XObject, XObject object) {
  WaveState *w = StateOf(self);
  if (!w->stream || memcmp(w->chunk, "data", 4) != 0)
    return KXe_NOTFOUND;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  XObject writable = XObjectMorph(object, &kWritableAudioIID);
  CkptArm1(1, MediaReleaseArm, writable);
  AudioMetrics m = {w->channels, w->bits, w->frequency, w->samples, DStringString(&w->fileName)};
  if (DBtest("openal")) {
    char id[5] = {w->chunk[0], w->chunk[1], w->chunk[2], w->chunk[3], 0};
    DBSprintf_SkipDBtest("openal", "[Wave_Load] sizeOfData %d format (%s)\n", (int)w->chunkSize,
                         id);
  }
  /* An empty data chunk, or one whose file holds no whole frame of it. */
  if (w->chunkSize == 0 || w->samples == 0)
    CkptThrow(KXe_NOTFOUND);
  uint32_t f = FrameBytes(w);
  uint64_t remaining = DataHeld(w);
  uint32_t block = remaining < kBlockFrames * f ? (uint32_t)remaining : kBlockFrames * f;
  AudioBeginAnswer answer = {0, 0};
  CkptMethod(XCOM_METHOD(writable, WRITABLEAUDIO_SLOT_BEGIN, WritableAudioBeginFunc)(writable, &m,
                                                                                     &answer));
  uint64_t skip = (uint64_t)answer.skipFrames * f;
  skip = skip < remaining ? skip : remaining;
  Skip(w, skip);
  remaining -= skip;
  uint8_t *buffer = (uint8_t *)StdAlloc(block ? block : 1);
  CkptArm2PS(1, StdFreeArm, buffer, block ? block : 1);
  auto append = XCOM_METHOD(writable, WRITABLEAUDIO_SLOT_APPEND, WritableAudioAppendFunc);
  uint32_t want = block;
  while (remaining > 0 && want > 0) {
    uint32_t got = ReadBytes(w, buffer, want);
    if (got == 0)
      break;
    remaining -= got;
    if (w->bits == 32)
      ToFloats(buffer, got / 4);
    AudioAppendRecord record = {got / f};
    CkptMethod(append(writable, &record, buffer));
    if (record.count == 0)
      break; /* the clip is full */
    if (remaining < want)
      want = (uint32_t)remaining;
  }
  CkptMethod(XCOM_METHOD(writable, WRITABLEAUDIO_SLOT_FINISH, WritableAudioFinishFunc)(writable));
  if (DBtest("openal"))
    DBSprintf_SkipDBtest("openal", "[Wave_Load] type %x channels %u frequency %d\n", w->bits,
                         w->channels, (int)w->frequency);
  CloseStream(w);
  CkptEnd();
  return 0;
}

void Cleanup(XObject self) { ClearState(StateOf(self)); }

XCOMMethod gWaveMethods[] = {
    NULL,                     NULL,                       NULL,
    (XCOMMethod)Recognise,    (XCOMMethod)LoadInstance,   (XCOMMethod)LoadObject,
    (XCOMMethod)Cleanup,      (XCOMMethod)Options,
};

void WaveRef(void *data, int32_t first) {
  if (first)
    return;
  WaveState *w = (WaveState *)data;
  ClearState(w);
  FreeHeap(w, sizeof *w);
}

}  // namespace

void MediaDefineWaveLoader(void) {
  XCOMDefineObject(kWaveType, WaveRef);
  XCOMAddInterface(kWaveType, &kLoader2IID, gWaveMethods);
}

XObject WaveLoaderAllocate(void *, Server *) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  WaveState *w = (WaveState *)StdAlloc(sizeof *w);
  CkptArm2PS(0, StdFreeArm, w, sizeof *w);
  XObject loader = XObjectAllocate(kWaveType, w, &kLoader2IID);
  CkptEnd();
  return loader;
}
