/*
** Fuzzing harness: the WAVE loader.  The input is the file itself.  Its
** format and numbers are read without loading, then it is loaded into a
** clip (with no duration limit for inputs of odd length, with the default
** one otherwise) and the clip is checked against them: whole frames only,
** no more frames than the file reports, 32-bit samples within -1..1, every
** byte read back through the clip's cursor, and a reload giving the same
** samples.
*/
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <brevik/audioclip.h>
#include <brevik/ckpt.h>
#include <brevik/xcom.h>

#include "fuzz.h"

namespace {

char gPath[512];

void ReleaseObject(void *object) { XObjectRelease(static_cast<XObject>(object)); }

uint32_t ByteSize(Audio a) { return XCOM_METHOD(a, AUDIO_SLOT_BYTESIZE, AudioCountFunc)(a); }
const uint8_t *Data(Audio a) {
  return (const uint8_t *)XCOM_METHOD(a, AUDIO_SLOT_DATA, AudioDataFunc)(a);
}

void CheckClip(Audio clip, const AudioMetrics &file) {
  AudioMetrics m;
  XCOM_METHOD(clip, AUDIO_SLOT_METRICS, AudioMetricsFunc)(clip, &m);
  if (m.channels != file.channels || m.bits != file.bits || m.frequency != file.frequency ||
      m.samples != file.samples)
    FuzzFail("the clip's numbers are not the file's");
  uint32_t frame = m.channels * m.bits / 8, bytes = ByteSize(clip);
  if (frame == 0 || bytes % frame != 0 || bytes / frame > m.samples)
    FuzzFail("the clip holds what the file does not");
  const uint8_t *data = Data(clip);
  if (bytes && !data)
    FuzzFail("a clip with bytes but no data");
  for (uint32_t i = 0; m.bits == 32 && i + 4 <= bytes; i += 4) {
    float f;
    memcpy(&f, data + i, 4);
    if (!(f >= -1.0f && f <= 1.0f))
      FuzzFail("a float sample outside -1..1");
  }
  // The cursor delivers every byte, then the end.
  uint8_t *buffer = (uint8_t *)FuzzBlock(64 * (size_t)frame);
  uint32_t read = 0, end = 0;
  auto readSlot = XCOM_METHOD(clip, AUDIO_SLOT_READ, AudioReadFunc);
  while (!end) {
    uint32_t count = 64;
    if (readSlot(clip, &count, buffer, &end) < 0)
      FuzzFail("reading the clip failed");
    uint32_t got = count * frame < bytes - read ? count * frame : bytes - read;
    if (memcmp(buffer, data + read, got) != 0)
      FuzzFail("the cursor read other bytes");
    read += got;
  }
  if (read != bytes)
    FuzzFail("the cursor did not reach the end");
  // A reload gives the same samples.
  void *copy = FuzzBlock(bytes ? bytes : 1);
  if (bytes)
    memcpy(copy, data, bytes);
  if (AudioReload(clip, NULL) < 0 || ByteSize(clip) != bytes ||
      (bytes && memcmp(copy, Data(clip), bytes) != 0))
    FuzzFail("the reload differs");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  FuzzStartup();
  setenv("BREVIK_AUDIO_SINK", "null", 1);
  if (MediaStartup() != 0)
    FuzzFail("the media unit did not start");
  unsetenv("BREVIK_AUDIO_SINK");
  snprintf(gPath, sizeof gPath, "%s/input.wav", FuzzScratchFolder());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzWriteFile(gPath, data, size);
  AudioSetMaxDuration(size & 1 ? 0.0 : AUDIO_MAX_DURATION_DEFAULT);
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return 0;
  }
  AudioMetrics file;
  memset(&file, 0, sizeof file);
  const char *format = AudioRecognizeFormat(gPath);
  KxResult known = AudioFileMetrics(gPath, &file);
  if ((format != NULL) != (known == 0))
    FuzzFail("recognising and reading the numbers disagree");
  Audio clip = AudioLoad(gPath, NULL);
  if (clip) {
    CkptArm1(1, ReleaseObject, clip);
    if (!format)
      FuzzFail("a clip of a file no loader recognises");
    CheckClip(clip, file);
  }
  CkptEnd();
  return 0;
}
