// Audio clips of the media unit: WAVE files written by Python's wave module
// and by sox load with the samples wave.readframes gives, the duration
// limit, the pad byte after odd chunks, the refused forms, sample
// conversion, the writable interface, reloading, the "audio" value type and
// the clean-up when memory runs out.
#include <brevik/audioclip.h>
#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/exotype.h>
#include <brevik/heap.h>
#include <brevik/plug.h>
#include <brevik/xcom.h>
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "dbcapture.h"
#include "faultinject.h"
#include "mediasupport.h"
#include "pyoracle.h"
#include "testfiles.h"

namespace {

::testing::Environment *const gEnv =
    AddStartedEnvironment(StartMediaOnNullSink, MediaShutdown, true);

// ---- Reading clips ------------------------------------------------------------

uint32_t ByteSize(Audio a) { return XCOM_METHOD(a, AUDIO_SLOT_BYTESIZE, AudioCountFunc)(a); }
uint32_t Tell(Audio a) { return XCOM_METHOD(a, AUDIO_SLOT_TELL, AudioCountFunc)(a); }
double Duration(Audio a) { return XCOM_METHOD(a, AUDIO_SLOT_DURATION, AudioTimeFunc)(a); }
const uint8_t *Data(Audio a) {
  return (const uint8_t *)XCOM_METHOD(a, AUDIO_SLOT_DATA, AudioDataFunc)(a);
}
std::string Bytes(Audio a) { return std::string((const char *)Data(a), ByteSize(a)); }
AudioMetrics Metrics(Audio a) {
  AudioMetrics m;
  memset(&m, 0, sizeof m);
  EXPECT_EQ(XCOM_METHOD(a, AUDIO_SLOT_METRICS, AudioMetricsFunc)(a, &m), 0);
  return m;
}
void Seek(Audio a, uint32_t frame) {
  EXPECT_EQ(XCOM_METHOD(a, AUDIO_SLOT_SEEK, AudioSeekFunc)(a, frame), 0);
}
KxResult Sample(Audio a, double t, uint32_t bits, void *out) {
  return XCOM_METHOD(a, AUDIO_SLOT_SAMPLE, AudioSampleFunc)(a, t, bits, out);
}

// The file's numbers and samples as Python's wave module reads them: the
// frames of readframes, 32-bit samples turned into floats by the loader's
// rule, written beside the file as <path>.raw.
const char kReadFrames[] = R"(
import sys, wave, numpy as np
for line in sys.stdin:
    path = line.strip()
    w = wave.open(path, 'rb')
    ch, width, rate, frames = w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes()
    data = w.readframes(frames)
    if width == 4:
        x = np.frombuffer(data, '<i4').astype(np.float64)
        data = (((x + 2.0**31) * 2.0**-32) * 2 - 1).astype('<f4').tobytes()
    open(path + '.raw', 'wb').write(data)
    print(ch, width * 8, rate, frames)
)";

// Writes WAVE files with Python's wave module: "path bits channels rate
// frames" per line, random samples (32-bit ones start with the extremes).
const char kWriteWaves[] = R"(
import sys, wave, numpy as np
rng = np.random.default_rng(34)
for line in sys.stdin:
    path, bits, ch, rate, frames = line.split()
    bits, ch, rate, frames = int(bits), int(ch), int(rate), int(frames)
    n = frames * ch
    if bits == 8:
        a = rng.integers(0, 256, n, dtype=np.uint8)
    elif bits == 16:
        a = rng.integers(-32768, 32768, n).astype('<i2')
    else:
        a = rng.integers(-2**31, 2**31, n).astype('<i4')
        a[:3] = [2**31 - 1, -2**31, 0]
    w = wave.open(path, 'wb')
    w.setnchannels(ch); w.setsampwidth(bits // 8); w.setframerate(rate)
    w.writeframes(a.tobytes())
    w.close()
print(0)
)";

class Clips : public ::testing::Test {
 protected:
  ScratchDir dir_{"audioclip"};
};

TEST_F(Clips, WaveFilesOfPythonAndSoxLoadWithTheirSamples) {
  struct PyCase {
    const char *name;
    int bits, channels, rate, frames;
  };
  const PyCase kPython[] = {{"py8m.wav", 8, 1, 11025, 3000},  {"py8s.wav", 8, 2, 8000, 2500},
                            {"py16m.wav", 16, 1, 44100, 5000}, {"py16s.wav", 16, 2, 22050, 4097},
                            {"py32m.wav", 32, 1, 48000, 2049}, {"py32s.wav", 32, 2, 44100, 3000}};
  std::string input;
  std::vector<std::string> paths;
  for (const PyCase &c : kPython) {
    paths.push_back(dir_.Path(c.name));
    input += paths.back() + " " + std::to_string(c.bits) + " " + std::to_string(c.channels) + " " +
             std::to_string(c.rate) + " " + std::to_string(c.frames) + "\n";
  }
  ASSERT_EQ(RunPythonOracle(kWriteWaves, input).size(), 1u);
  // sox writes integer PCM headers for 8 and 16 bits; for 32 bits only as
  // "wavpcm".
  const char *kSox[][2] = {{"sox8m.wav", "-r 8000 -c 1 -b 8 -e unsigned-integer"},
                           {"sox16s.wav", "-r 44100 -c 2 -b 16"},
                           {"sox32s.wav", "-r 22050 -c 2 -b 32 -t wavpcm"}};
  for (const auto &c : kSox) {
    paths.push_back(dir_.Path(c[0]));
    RunCommand(std::string("/usr/bin/sox -n ") + c[1] + " '" + paths.back() +
               "' synth 0.3 sine 440 sine 660");
  }
  input.clear();
  for (const std::string &p : paths)
    input += p + "\n";
  std::vector<double> want = RunPythonOracle(kReadFrames, input);
  ASSERT_EQ(want.size(), 4 * paths.size());

  for (size_t i = 0; i < paths.size(); i++) {
    SCOPED_TRACE(paths[i]);
    const char *path = paths[i].c_str();
    uint32_t channels = (uint32_t)want[4 * i], bits = (uint32_t)want[4 * i + 1];
    uint32_t rate = (uint32_t)want[4 * i + 2], frames = (uint32_t)want[4 * i + 3];
    EXPECT_STREQ(AudioRecognizeFormat(path), AUDIO_WAVE_FORMAT);
    AudioMetrics m;
    ASSERT_EQ(AudioFileMetrics(path, &m), 0);
    EXPECT_EQ(m.channels, channels);
    EXPECT_EQ(m.bits, bits);
    EXPECT_EQ(m.frequency, rate);
    EXPECT_EQ(m.samples, frames);
    EXPECT_EQ(m.name, path);

    Audio clip = AudioLoad(path, nullptr);
    ASSERT_NE(clip, nullptr);
    EXPECT_STREQ(XObjectType(clip), AUDIO_TYPE);
    m = Metrics(clip);
    EXPECT_EQ(m.channels, channels);
    EXPECT_EQ(m.bits, bits);
    EXPECT_EQ(m.frequency, rate);
    EXPECT_EQ(m.samples, frames);
    EXPECT_STREQ(m.name, path);
    EXPECT_EQ(Tell(clip), 0u);
    EXPECT_NEAR(Duration(clip), (double)frames / rate, 1e-12);
    std::string raw = ReadWholeFile(paths[i] + ".raw");
    ASSERT_EQ(raw.size(), (size_t)frames * channels * bits / 8);
    EXPECT_TRUE(Bytes(clip) == raw) << "the samples differ from readframes";
    if (bits == 32 && i < std::size(kPython)) {
      // 0x7FFFFFFF, 0x80000000 and 0 as floats.
      float f[3];
      memcpy(f, Data(clip), sizeof f);
      EXPECT_FLOAT_EQ(f[0], 1.0f);
      EXPECT_EQ(f[1], -1.0f);
      EXPECT_EQ(f[2], 0.0f);
    }
    EXPECT_EQ(XObjectRelease(clip), 0);
  }

  // sox's own 32-bit header (WAVE_FORMAT_EXTENSIBLE) is not integer PCM's.
  std::string ext = dir_.Path("sox32ext.wav");
  RunCommand("/usr/bin/sox -n -r 8000 -c 2 -b 32 '" + ext + "' synth 0.1 sine 440");
  EXPECT_EQ(AudioRecognizeFormat(ext.c_str()), nullptr);
  EXPECT_EQ(AudioLoad(ext.c_str(), nullptr), nullptr);
}

// The chunk of the given bytes that a 16-bit mono file's loaded clip holds.
std::string LoadedBytes(const std::string &path) {
  Audio clip = AudioLoad(path.c_str(), nullptr);
  if (!clip)
    return "(none)";
  std::string bytes = Bytes(clip);
  XObjectRelease(clip);
  return bytes;
}

TEST_F(Clips, OddSizedChunksAreFollowedByTheirPadByte) {
  const std::string samples("\x01\x02\x03\x04\x05\x06", 6);
  const std::string fmt = WaveFormat(1, 1, 8000, 16);
  struct Case {
    const char *what;
    std::string file;
  };
  const Case kCases[] = {
      {"an odd chunk before data",
       Riff(RiffChunk("fmt ", fmt) + RiffChunk("junk", "abc") + RiffChunk("data", samples))},
      {"two odd chunks", Riff(RiffChunk("fmt ", fmt) + RiffChunk("LIST", "x") +
                              RiffChunk("id3 ", "12345") + RiffChunk("data", samples))},
      {"an 18-byte format and an odd chunk before it",
       Riff(RiffChunk("bext", "odd") + RiffChunk("fmt ", fmt + std::string(2, '\0')) +
            RiffChunk("data", samples))},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    std::string path = dir_.Path("odd.wav");
    WriteWholeFile(path, c.file);
    EXPECT_EQ(LoadedBytes(path), samples);
  }
  // What the channel "openal" tells of a load.
  DBselect("openal", DB_ON);
  {
    DbCapture cap(DB_NORMAL);
    EXPECT_EQ(LoadedBytes(dir_.Path("odd.wav")), samples);
    EXPECT_EQ(cap.text(),
              "[openal] [Wave_Recognize] type 10 channels 1 frequency 8000 samples 3\n"
              "[openal] [Audio_Load] type 10 channels 1 frequency 8000\n"
              "[openal] [Wave_Load] sizeOfData 6 format (data)\n"
              "[openal] [Wave_Load] type 10 channels 1 frequency 8000\n");
  }
  DBselect("openal", DB_OFF);
}

TEST_F(Clips, LoadingStopsAtTheMaximumDuration) {
  // 10 seconds of 16-bit stereo at 44100 Hz.
  std::string path = dir_.Path("ten.wav");
  ASSERT_EQ(RunPythonOracle(kWriteWaves, path + " 16 2 44100 441000\n").size(), 1u);
  ASSERT_EQ(RunPythonOracle(kReadFrames, path + "\n").size(), 4u);
  std::string raw = ReadWholeFile(path + ".raw");
  EXPECT_EQ(AudioMaxDuration(), AUDIO_MAX_DURATION_DEFAULT);
  // The block that crosses 5 seconds is appended whole: 216 blocks of 1024
  // frames.
  Audio clip = AudioLoad(path.c_str(), nullptr);
  ASSERT_NE(clip, nullptr);
  EXPECT_EQ(ByteSize(clip), 216u * 1024 * 4);
  EXPECT_NEAR(Duration(clip), 221184.0 / 44100, 1e-12);
  EXPECT_TRUE(Bytes(clip) == raw.substr(0, 216 * 1024 * 4));
  EXPECT_EQ(Metrics(clip).samples, 441000u);
  XObjectRelease(clip);
  // No limit: the whole file.
  EXPECT_EQ(AudioSetMaxDuration(0.0), 0.0);
  clip = AudioLoad(path.c_str(), nullptr);
  ASSERT_NE(clip, nullptr);
  EXPECT_TRUE(Bytes(clip) == raw);
  XObjectRelease(clip);
  AudioSetMaxDuration(AUDIO_MAX_DURATION_DEFAULT);
}

// The code of the WAVE loader's recognise for the file.
KxResult Recognise(const std::string &path) {
  Server *wave = HostLookupServer("loader2", AUDIO_WAVE_FORMAT, 0);
  EXPECT_NE(wave, nullptr);
  if (!wave)
    return 0;
  XObject loader = nullptr;
  EXPECT_EQ(ServerAllocateErr(wave, &loader), 0);
  KxResult code = XCOM_METHOD(loader, 3, LoaderRecogniseFunc)(loader, path.c_str(), nullptr);
  XCOM_METHOD(loader, 6, LoaderCleanupFunc)(loader);
  XObjectRelease(loader);
  return code;
}

TEST_F(Clips, WhatIsNoIntegerPcmWaveIsRefused) {
  const std::string pcm = RiffChunk("fmt ", WaveFormat(1, 1, 8000, 16));
  const std::string data = RiffChunk("data", std::string(8, 'x'));
  struct Case {
    const char *what;
    std::string file;
  };
  const Case kRefused[] = {
      {"empty", ""},
      {"shorter than the RIFF header", "RIFF\x04\0\0\0WAV"},
      {"not RIFF", "RIFX" + Riff(pcm + data).substr(4)},
      {"not WAVE", Riff(pcm + data).substr(0, 8) + "AVI " + pcm + data},
      {"float samples", Riff(RiffChunk("fmt ", WaveFormat(3, 1, 8000, 32)) + data)},
      {"24 bits", Riff(RiffChunk("fmt ", WaveFormat(1, 1, 8000, 24)) + data)},
      {"a format above 40 bytes",
       Riff(RiffChunk("fmt ", WaveFormat(1, 1, 8000, 16) + std::string(26, '\0')) + data)},
      {"a format cut short", Riff(RiffChunk("fmt ", WaveFormat(1, 1, 8000, 16)).substr(0, 14))},
      {"data before the format", Riff(data + pcm)},
      {"no format", Riff(RiffChunk("LIST", "abcd") + data)},
      {"no channels", Riff(RiffChunk("fmt ", WaveFormat(1, 0, 8000, 16)) + data)},
  };
  std::string path = dir_.Path("bad.wav");
  for (const Case &c : kRefused) {
    SCOPED_TRACE(c.what);
    WriteWholeFile(path, c.file);
    EXPECT_EQ(Recognise(path), KXe_NOTFOUND);
    EXPECT_EQ(AudioRecognizeFormat(path.c_str()), nullptr);
    EXPECT_EQ(AudioLoad(path.c_str(), nullptr), nullptr);
    AudioMetrics m;
    EXPECT_EQ(AudioFileMetrics(path.c_str(), &m), KXe_FAILED);
  }
  EXPECT_EQ(Recognise(dir_.Path("missing.wav")), KXe_NOTFOUND);
  WriteWholeFile(path, "just some text\n");
  EXPECT_EQ(AudioRecognizeFormat(path.c_str()), nullptr);

  // Recognised, but with nothing to load: no data chunk, an empty one, one
  // without a whole frame.
  for (const std::string &file :
       {Riff(pcm), Riff(pcm + RiffChunk("data", "")), Riff(pcm + RiffChunk("data", "1"))}) {
    WriteWholeFile(path, file);
    EXPECT_STREQ(AudioRecognizeFormat(path.c_str()), AUDIO_WAVE_FORMAT);
    EXPECT_EQ(AudioLoad(path.c_str(), nullptr), nullptr);
  }
  // A data chunk that claims more than the file holds loads what is there.
  WriteWholeFile(path, Riff(pcm + RiffChunk("data", "abcdef")).substr(0, 44 + 5));
  EXPECT_EQ(LoadedBytes(path), "abcd");
}

// ---- Sample conversion and the writable interface --------------------------------

struct Frame {
  uint32_t bits;
  std::vector<double> values;  // one frame, a value per channel
};

std::string Encode(const Frame &f) {
  std::string out;
  for (double v : f.values) {
    if (f.bits == 8) {
      out += (char)(uint8_t)v;
    } else if (f.bits == 16) {
      int16_t s = (int16_t)v;
      out.append((const char *)&s, 2);
    } else {
      float x = (float)v;
      out.append((const char *)&x, 4);
    }
  }
  return out;
}

TEST_F(Clips, SamplesConvertBetweenKinds) {
  const float nan = NAN;
  const struct {
    Frame from, to;
  } kCases[] = {
      {{8, {0, 255, 128, 64}}, {16, {-32768, 32512, 0, -16384}}},
      {{8, {0, 255, 128}}, {32, {-1.0, 1.0, 128 / 255.0 * 2 - 1}}},
      {{16, {-32768, -1, 0, 32767}}, {8, {0, 127, 128, 255}}},
      {{16, {-32768, 32767, 0}}, {32, {-1.0, 1.0, 32768 / 65535.0 * 2 - 1}}},
      {{32, {1.0, -1.0, 2.5, -7.0, nan, 0.0}}, {16, {32767, -32768, 32767, -32768, 0, 0}}},
      {{32, {1.0, -1.0, 0.0, 0.5}}, {8, {255, 0, 127, 191}}},
      {{16, {-5, 7}}, {16, {-5, 7}}},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(std::to_string(c.from.bits) + " to " + std::to_string(c.to.bits));
    uint32_t channels = (uint32_t)c.from.values.size();
    // Frame 2 of a 4 Hz clip is at 0.5 seconds.
    std::string frame = Encode(c.from);
    std::string bytes = std::string(frame.size() * 2, '\x11') + frame + std::string(frame.size(), '\x22');
    Audio clip = AudioCreate(c.from.bits, channels, 4, (uint32_t)bytes.size(), bytes.data());
    ASSERT_NE(clip, nullptr);
    std::vector<uint8_t> out(channels * 4, 0xEE);
    ASSERT_EQ(Sample(clip, 0.5, c.to.bits, out.data()), 0);
    std::string got((const char *)out.data(), channels * c.to.bits / 8);
    if (c.to.bits == 32) {
      for (uint32_t i = 0; i < channels; i++) {
        float x;
        memcpy(&x, &got[4 * i], 4);
        EXPECT_FLOAT_EQ(x, (float)c.to.values[i]) << i;
      }
    } else {
      EXPECT_EQ(got, Encode(c.to));
    }
    // A frame written at 0.25 seconds reads back as the one at 0.5.
    XObject w = AudioToWritable(clip);
    auto setSample = XCOM_METHOD(w, WRITABLEAUDIO_SLOT_SETSAMPLE, WritableAudioSetSampleFunc);
    ASSERT_EQ(setSample(w, 0.25, c.from.bits, frame.data()), 0);
    std::vector<uint8_t> back(channels * 4);
    ASSERT_EQ(Sample(clip, 0.25, c.to.bits, back.data()), 0);
    EXPECT_EQ(std::string((const char *)back.data(), got.size()), got);
    // Beyond the data, before it, and kinds not known.
    EXPECT_EQ(Sample(clip, 1.0, c.to.bits, out.data()), KXe_FAILED);
    EXPECT_EQ(Sample(clip, -0.5, c.to.bits, out.data()), KXe_FAILED);
    EXPECT_EQ(Sample(clip, 0.0, 24, out.data()), KXe_FAILED);
    EXPECT_EQ(setSample(w, 1.0, c.to.bits, got.data()), KXe_FAILED);
    EXPECT_EQ(setSample(w, 0.0, 12, got.data()), KXe_FAILED);
    XObjectRelease(w);
    EXPECT_EQ(XObjectRelease(clip), 0);
  }
  // Written in another kind: 16-bit samples into an 8-bit clip.
  Audio clip = AudioCreate(8, 3, 100, 6, "\x01\x02\x03\x04\x05\x06");
  XObject w = AudioToWritable(clip);
  const int16_t given[3] = {-32768, 0, 32767};
  ASSERT_EQ(XCOM_METHOD(w, WRITABLEAUDIO_SLOT_SETSAMPLE, WritableAudioSetSampleFunc)(w, 0.01, 16,
                                                                                      given),
            0);
  EXPECT_EQ(Bytes(clip), std::string("\x01\x02\x03\x00\x80\xFF", 6));
  XObjectRelease(w);
  XObjectRelease(clip);
}

TEST_F(Clips, WritableClipGrowsGeometricallyAndKeepsItsLimits) {
  AudioSetMaxDuration(0.0);
  Audio clip = AudioCreate(16, 1, 1000, 0, nullptr);
  ASSERT_NE(clip, nullptr);
  XObject w = AudioToWritable(clip);
  auto append = XCOM_METHOD(w, WRITABLEAUDIO_SLOT_APPEND, WritableAudioAppendFunc);
  auto finish = XCOM_METHOD(w, WRITABLEAUDIO_SLOT_FINISH, WritableAudioFinishFunc);
  auto setStart = XCOM_METHOD(w, WRITABLEAUDIO_SLOT_SETSTART, WritableAudioSetTimeFunc);
  auto setLength = XCOM_METHOD(w, WRITABLEAUDIO_SLOT_SETLENGTH, WritableAudioSetTimeFunc);
  std::string want;
  for (int16_t i = 1; i <= 5; i++) {
    AudioAppendRecord r = {1};
    ASSERT_EQ(append(w, &r, &i), 0);
    EXPECT_EQ(r.count, 1u);
    want.append((const char *)&i, 2);
  }
  EXPECT_EQ(Bytes(clip), want);
  EXPECT_EQ(Tell(clip), 5u);
  // The duration reaches as far as the buffer: 2, 4, 8, then 16 bytes,
  // the six never written reading as zero.
  ASSERT_EQ(setLength(w, 100.0), 0);
  EXPECT_EQ(Bytes(clip), want + std::string(6, '\0'));
  ASSERT_EQ(setLength(w, 0.005), 0);
  // Finish trims the buffer to the size.
  ASSERT_EQ(finish(w), 0);
  EXPECT_EQ(Tell(clip), 0u);
  ASSERT_EQ(setLength(w, 100.0), 0);
  EXPECT_EQ(Bytes(clip), want);
  // The start offset hides the first frames.
  ASSERT_EQ(setStart(w, 0.002), 0);
  EXPECT_EQ(Bytes(clip), want.substr(4));
  EXPECT_DOUBLE_EQ(XCOM_METHOD(clip, AUDIO_SLOT_START, AudioTimeFunc)(clip), 0.002);
  EXPECT_DOUBLE_EQ(Duration(clip), 0.003);
  ASSERT_EQ(setStart(w, -1.0), 0);
  EXPECT_EQ(Bytes(clip), want);

  // Begin empties the clip and sets it up anew; with a limit of 3 ms at
  // 1000 Hz the fourth frame is the last taken.
  AudioSetMaxDuration(0.003);
  auto begin = XCOM_METHOD(w, WRITABLEAUDIO_SLOT_BEGIN, WritableAudioBeginFunc);
  AudioMetrics m = {2, 8, 1000, 0, "named"};
  AudioBeginAnswer answer = {7, 7};
  ASSERT_EQ(begin(w, &m, &answer), 0);
  EXPECT_EQ(answer.skipFrames, 0u);
  EXPECT_EQ(answer.maxFrames, 3u);
  EXPECT_STREQ(Metrics(clip).name, "named");
  EXPECT_EQ(ByteSize(clip), 0u);
  uint8_t four[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  AudioAppendRecord r = {4};
  ASSERT_EQ(append(w, &r, four), 0);
  EXPECT_EQ(r.count, 4u);
  r.count = 4;
  ASSERT_EQ(append(w, &r, four), 0);
  EXPECT_EQ(r.count, 0u);  // full
  EXPECT_EQ(ByteSize(clip), 8u);
  // Metrics a clip cannot have leave it as it is.
  AudioMetrics bad = {2, 24, 1000, 0, nullptr};
  EXPECT_EQ(begin(w, &bad, &answer), KXe_BADARG);
  EXPECT_EQ(ByteSize(clip), 8u);
  XObjectRelease(w);
  EXPECT_EQ(XObjectRelease(clip), 0);
  AudioSetMaxDuration(AUDIO_MAX_DURATION_DEFAULT);

  // A clip made with a byte count is limited to the maximum duration.
  AudioSetMaxDuration(0.5);
  clip = AudioCreate(16, 2, 1000, 100000, nullptr);
  ASSERT_NE(clip, nullptr);
  w = AudioToWritable(clip);
  ASSERT_EQ(XCOM_METHOD(w, WRITABLEAUDIO_SLOT_SETLENGTH, WritableAudioSetTimeFunc)(w, 10.0), 0);
  EXPECT_EQ(ByteSize(clip), 2000u);
  XObjectRelease(w);
  XObjectRelease(clip);
  AudioSetMaxDuration(AUDIO_MAX_DURATION_DEFAULT);
}

std::string Mono16(uint32_t frames, int16_t first) {
  std::string samples;
  for (uint32_t i = 0; i < frames; i++) {
    int16_t s = (int16_t)(first + i);
    samples.append((const char *)&s, 2);
  }
  return Riff(RiffChunk("fmt ", WaveFormat(1, 1, 8000, 16)) + RiffChunk("data", samples));
}

TEST_F(Clips, ReloadReadsTheFileAgainKeepingTheCursor) {
  std::string path = dir_.Path("reload.wav");
  WriteWholeFile(path, Mono16(1000, 0));
  Audio clip = AudioLoad(path.c_str(), nullptr);
  ASSERT_NE(clip, nullptr);
  Seek(clip, 900);
  // Shorter now: the cursor goes to the end.
  WriteWholeFile(path, Mono16(500, 7));
  ASSERT_EQ(AudioReload(clip, nullptr), 0);
  EXPECT_EQ(ByteSize(clip), 1000u);
  EXPECT_EQ(Tell(clip), 500u);
  int16_t first;
  memcpy(&first, Data(clip), 2);
  EXPECT_EQ(first, 7);
  // Longer: the cursor stays.
  WriteWholeFile(path, Mono16(2000, 0));
  ASSERT_EQ(AudioReload(clip, nullptr), 0);
  EXPECT_EQ(Tell(clip), 500u);
  EXPECT_STREQ(Metrics(clip).name, path.c_str());
  WriteWholeFile(path, "gone");
  EXPECT_EQ(AudioReload(clip, nullptr), KXe_FAILED);
  XObjectRelease(clip);
  Audio unnamed = AudioCreate(8, 1, 8000, 0, nullptr);
  EXPECT_EQ(AudioReload(unnamed, nullptr), KXe_FAILED);
  XObjectRelease(unnamed);
}

TEST_F(Clips, AudioValuesShareTheirClip) {
  ExoType *t = ExoTypeLookup(0, AUDIO_TYPE);
  ASSERT_NE(t, nullptr);
  Audio clip = AudioCreate(8, 1, 8000, 4, "abcd");
  auto refs = [&] {
    XObjectAddRef(clip);
    return XObjectRelease(clip);
  };
  void *a = t->alloc(t), *b = t->alloc(t);
  EXPECT_EQ(t->info(t, a, EXO_I_RAWPTR, nullptr), nullptr);
  EXPECT_EQ(t->method(t, a, EXO_M_SET, clip), 1);
  EXPECT_EQ(t->method(t, b, EXO_M_COPY, a), 1);
  EXPECT_EQ(refs(), 3);
  EXPECT_EQ(t->info(t, b, EXO_I_RAWPTR, nullptr), clip);
  // The value's object is the clip itself, with a reference for the caller.
  int32_t flags = 1;
  XObject object = (XObject)t->info(t, b, EXO_I_OBJECT, &flags);
  EXPECT_EQ(object, clip);
  EXPECT_EQ(refs(), 4);
  XObjectRelease(object);
  EXPECT_EQ(t->info(t, b, EXO_I_DISPLAY, nullptr), nullptr);
  EXPECT_EQ(t->method(t, a, EXO_M_READ, nullptr), 1);
  EXPECT_EQ(t->method(t, a, EXO_M_PARSE, (void *)"x"), -1);
  EXPECT_EQ(t->method(t, a, EXO_M_SET, nullptr), 1);
  EXPECT_EQ(refs(), 2);
  t->free(t, a);
  t->free(t, b);
  EXPECT_EQ(XObjectRelease(clip), 0);
}

TEST_F(Clips, StartUpCountsAndRegistersTheWaveLoader) {
  EXPECT_EQ(MediaStartup(), 1);
  MediaShutdown();
  Server *wave = HostLookupServer("loader2", AUDIO_WAVE_FORMAT, 0);
  ASSERT_NE(wave, nullptr);
  EXPECT_STREQ(ServerUserName(wave), "Wave");
  EXPECT_STREQ(ServerGetInfoTag(wave, "loader.classList"), "audio");
  EXPECT_STREQ(ServerGetInfoTag(wave, "loader.dosPattern"), "*.wav");
  EXPECT_STREQ(ServerGetInfoTag(wave, "loader.threadsafe"), "Yes");
  Audio clip = AudioCreate(16, 2, 44100, 10, "0123456789");
  XObject w = AudioToWritable(clip);
  EXPECT_EQ(AudioObjToAudioID(w), clip);  // w's reference is released
  EXPECT_EQ(AudioToExport(clip), clip);
  EXPECT_EQ(XObjectRelease(clip), 2);
  EXPECT_EQ(XObjectRelease(clip), 1);
  EXPECT_EQ(XObjectRelease(clip), 0);
  EXPECT_EQ(Catch([] { AudioToWritable(nullptr); }), KXe_BADARG);
}

// ---- Memory running out ------------------------------------------------------------

std::string gSweepFile;

TEST_F(Clips, LoadingReleasesEverythingWhenMemoryRunsOut) {
  gSweepFile = dir_.Path("sweep.wav");
  WriteWholeFile(gSweepFile, Mono16(3000, 0));
  // The thread's loader list and loader are made by the first load and kept.
  Audio warm = AudioLoad(gSweepFile.c_str(), nullptr);
  ASSERT_NE(warm, nullptr);
  XObjectRelease(warm);
  // A refused allocation fails the load (the host takes the loader's
  // failure), the run gives back every byte, and the first complete run
  // loads the clip.
  for (int64_t allowed = 0; allowed < 1000; allowed++) {
    static int loaded;
    loaded = 0;
    FaultRun run = RunWithAllocationBudget(
        [](void *) {
          Audio clip = AudioLoad(gSweepFile.c_str(), nullptr);
          loaded = clip != nullptr;
          XObjectRelease(clip);
        },
        nullptr, allowed);
    EXPECT_EQ(run.counts.liveBytes, 0) << allowed;
    EXPECT_TRUE(run.code == 0 || run.code == KXe_OUTOFMEMORY) << run.code;
    if (run.counts.injected == 0) {
      EXPECT_EQ(loaded, 1);
      EXPECT_GT(allowed, 3);
      return;
    }
    EXPECT_EQ(loaded, 0) << allowed;
    if (HasFailure())
      return;
  }
  ADD_FAILURE() << "no load completed";
}

}  // namespace
