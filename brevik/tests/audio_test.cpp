// ctest label: thread (also run under ThreadSanitizer)
// Audio clips and the audio output: clip reads, playback captured through
// the WAVE sink (forwards, backwards, looping, paused, pitched, at a
// volume), seeking, the handle states, the time limit and the sinks.
//
// Playback runs in real time, so the clips are a few tenths of a second
// long.  The capture holds no frames while nothing plays, so one handle's
// playback is exactly its ring's frames from the first on: the tests
// compare captures frame for frame.
#include <brevik/audio.h>
#include <brevik/audioclip.h>
#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/heap.h>
#include <brevik/mt.h>
#include <brevik/sysinfo.h>
#include <gtest/gtest.h>
#include <math.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "dbcapture.h"
#include "faultinject.h"
#include "mediasupport.h"
#include "testfiles.h"

namespace {

// Clips are objects of the media unit.
::testing::Environment *const gAudioEnvironment =
    AddStartedEnvironment(StartMediaOnNullSink, MediaShutdown, true);

const GUID kAudioIID = {0xABADACB8, 0xA93D, 0x45B1,
                        {0xB7, 0x76, 0x34, 0x7C, 0xBE, 0x76, 0x1B, 0x13}};
const uint32_t kRingBytes = 0x8000;

// ---- Clips ----------------------------------------------------------------

struct Format {
  uint32_t channels, bits, frequency;
};

// A 1 kHz sine at half scale, each channel shifted in phase.
std::vector<uint8_t> Sine16(const Format &f, uint32_t frames, double hz = 1000.0) {
  std::vector<uint8_t> out(frames * f.channels * 2);
  for (uint32_t i = 0; i < frames; i++)
    for (uint32_t c = 0; c < f.channels; c++) {
      int16_t s = (int16_t)lrint(16000.0 * sin(2 * M_PI * hz * i / f.frequency + 0.7 * c + 0.3));
      memcpy(&out[(i * f.channels + c) * 2], &s, 2);
    }
  return out;
}

struct Clip {
  Audio audio = nullptr;
  Clip(const Format &f, const std::vector<uint8_t> &data)
      : audio(AudioCreate(f.bits, f.channels, f.frequency, (uint32_t)data.size(), data.data())) {}
  ~Clip() { XObjectRelease(audio); }
  uint32_t Tell() const { return XCOM_METHOD(audio, AUDIO_SLOT_TELL, AudioCountFunc)(audio); }
};

// ---- Devices and captures ---------------------------------------------------

// A device on the sink choice (the environment variable is set for the open).
OPAL_AudioDevice *OpenOn(const std::string &choice) {
  setenv("BREVIK_AUDIO_SINK", choice.c_str(), 1);
  OPAL_AudioDevice *d = OPAL_AudioDeviceOpen();
  unsetenv("BREVIK_AUDIO_SINK");
  return d;
}

bool WaitIdle(OPAL_AudioDevice *d, int ms = 15000) {
  int32_t end = MSRuntime() + ms;
  while (OPAL_AudioDevicePlaying(d)) {
    if (MSRuntime() > end)
      return false;
    MSSleep(5);
  }
  return true;
}

// The data of a WAVE capture after checking its header against f.
std::vector<uint8_t> ReadCapture(const std::string &path, const Format &f) {
  std::string bytes = ReadWholeFile(path);
  EXPECT_GE(bytes.size(), 44u);
  if (bytes.size() < 44)
    return {};
  auto u16 = [&](size_t at) {
    return (uint32_t)(uint8_t)bytes[at] | (uint32_t)(uint8_t)bytes[at + 1] << 8;
  };
  auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");
  EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u16(20), f.bits == 32 ? 3u : 1u);
  EXPECT_EQ(u16(22), f.channels);
  EXPECT_EQ(u32(24), f.frequency);
  EXPECT_EQ(u16(34), f.bits);
  EXPECT_EQ(bytes.substr(36, 4), "data");
  EXPECT_EQ(u32(40), bytes.size() - 44);
  EXPECT_EQ(u32(4), bytes.size() - 8);
  return std::vector<uint8_t>(bytes.begin() + 44, bytes.end());
}

// Waits until the capture at path holds at least bytes of frames on disk.
bool WaitCaptured(const std::string &path, size_t bytes, int ms = 15000) {
  int32_t end = MSRuntime() + ms;
  struct stat st;
  while (stat(path.c_str(), &st) != 0 || (size_t)st.st_size < 44 + bytes) {
    if (MSRuntime() > end)
      return false;
    MSSleep(5);
  }
  return true;
}

// Plays clip through a fresh WAVE device: set up the handle, start it, wait
// for the end (or stop it once stopAfterBytes of frames are captured), and
// return the capture.
template <class Setup, class Start>
std::vector<uint8_t> Capture(const ScratchDir &dir, const Format &f, Audio clip, Setup setup,
                             Start start, size_t stopAfterBytes = 0) {
  std::string path = dir.Path("capture.wav");
  OPAL_AudioDevice *d = OpenOn("wav:" + path);
  EXPECT_NE(d, nullptr);
  if (!d)
    return {};
  OPAL_AudioHandle *h = OPAL_AudioDeviceHandle(d, clip);
  EXPECT_NE(h, nullptr);
  setup(h);
  start(h);
  if (stopAfterBytes) {
    EXPECT_TRUE(WaitCaptured(path, stopAfterBytes));
    EXPECT_EQ(OPAL_AudioHandleStop(h), 0);
  }
  EXPECT_TRUE(WaitIdle(d));
  EXPECT_EQ(OPAL_AudioHandleFree(h), 0);
  EXPECT_EQ(OPAL_AudioDeviceClose(d), 0);
  return ReadCapture(path, f);
}

auto kSeekStart = [](OPAL_AudioHandle *h) { EXPECT_EQ(OPAL_AudioHandleSetOffset(h, 0.0), 0); };
auto kForward = [](OPAL_AudioHandle *h) { EXPECT_EQ(OPAL_AudioHandlePlay(h, 1), 0); };

// The capture is want, then zero bytes only: those of the ring after the
// clip and of the last period, so fewer than a ring and a period.
void ExpectClipThenSilence(const std::vector<uint8_t> &got, const std::vector<uint8_t> &want,
                           const Format &f) {
  ASSERT_GE(got.size(), want.size());
  EXPECT_TRUE(memcmp(got.data(), want.data(), want.size()) == 0) << "frames differ from the clip";
  size_t firstDiff = 0;
  while (firstDiff < want.size() && got[firstDiff] == want[firstDiff])
    firstDiff++;
  EXPECT_EQ(firstDiff, want.size())
      << "first difference at frame " << firstDiff / (f.channels * f.bits / 8);
  for (size_t i = want.size(); i < got.size(); i++)
    if (got[i] != 0) {
      ADD_FAILURE() << "non-zero byte after the clip at " << i;
      break;
    }
  EXPECT_LT(got.size() - want.size(), kRingBytes + f.frequency / 100 * f.channels * f.bits / 8);
}

std::vector<uint8_t> ReversedFrames(const std::vector<uint8_t> &data, uint32_t frames,
                                    uint32_t fb) {
  std::vector<uint8_t> out(frames * fb);
  for (uint32_t i = 0; i < frames; i++)
    memcpy(&out[i * fb], &data[(frames - 1 - i) * fb], fb);
  return out;
}

// One clip that fits in the ring (0.3 s of 44.1 kHz mono) and one that
// streams through it (0.52 s of 48 kHz stereo, whose last frames, forwards
// and backwards, wrap round to the ring's start).
const Format kMono = {1, 16, 44100};
const Format kStereo = {2, 16, 48000};
struct PlayCase {
  Format format;
  uint32_t frames;
};
const PlayCase kPlayCases[] = {{kMono, 13230}, {kStereo, 25076}};

class AudioTest : public ::testing::Test {
 protected:
  void SetUp() override { EnsureCkptBlock(); }
  ScratchDir dir_{"audio"};
};

// ---- Clip objects -------------------------------------------------------------

TEST_F(AudioTest, ClipReadsToItsEndAndZeroFillsTheRest) {
  uint8_t bytes[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  Audio two = AudioCreate(16, 2, 44100, 10, bytes);
  ASSERT_NE(two, nullptr);
  // Ten bytes of 16-bit stereo keep two whole frames.
  EXPECT_EQ(XCOM_METHOD(two, AUDIO_SLOT_BYTESIZE, AudioCountFunc)(two), 8u);
  AudioMetrics m;
  EXPECT_EQ(XCOM_METHOD(two, AUDIO_SLOT_METRICS, AudioMetricsFunc)(two, &m), 0);
  EXPECT_EQ(m.channels, 2u);
  EXPECT_EQ(m.bits, 16u);
  EXPECT_EQ(m.frequency, 44100u);
  EXPECT_EQ(m.samples, 0u);
  EXPECT_EQ(m.name, nullptr);
  EXPECT_DOUBLE_EQ(XCOM_METHOD(two, AUDIO_SLOT_DURATION, AudioTimeFunc)(two), 8.0 / 176400);
  XObject same = XObjectQuery(two, &kAudioIID);
  EXPECT_EQ(same, two);
  XObjectRelease(same);
  EXPECT_EQ(XObjectRelease(two), 0);

  // 160 frames of mono 8-bit; 100 read, then 100 asked with 60 left.
  std::vector<uint8_t> data(160);
  for (size_t i = 0; i < data.size(); i++)
    data[i] = (uint8_t)(i + 1);
  Audio clip = AudioCreate(8, 1, 8000, 160, data.data());
  ASSERT_NE(clip, nullptr);
  auto read = XCOM_METHOD(clip, AUDIO_SLOT_READ, AudioReadFunc);
  auto seek = XCOM_METHOD(clip, AUDIO_SLOT_SEEK, AudioSeekFunc);
  auto tell = XCOM_METHOD(clip, AUDIO_SLOT_TELL, AudioCountFunc);
  std::vector<uint8_t> buf(100, 0xEE);
  uint32_t count = 100, end = 7;
  EXPECT_EQ(read(clip, &count, buf.data(), &end), 0);
  EXPECT_EQ(count, 100u);
  EXPECT_EQ(end, 0u);
  EXPECT_EQ(tell(clip), 100u);
  EXPECT_TRUE(memcmp(buf.data(), data.data(), 100) == 0);

  DBselect("openal", DB_ON);
  {
    DbCapture cap(DB_NORMAL);
    std::fill(buf.begin(), buf.end(), 0xEE);
    count = 100;
    EXPECT_EQ(read(clip, &count, buf.data(), &end), 0);
    EXPECT_EQ(count, 60u);
    EXPECT_EQ(end, 1u);
    EXPECT_TRUE(memcmp(buf.data(), data.data() + 100, 60) == 0);
    EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 60, buf.end()), std::vector<uint8_t>(40, 0));
    EXPECT_TRUE(cap.contains("[EOS] sampleSize 1 / 160 count (60)\n")) << cap.text();
    count = 100;
    EXPECT_EQ(read(clip, &count, buf.data(), &end), 0);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(end, 1u);
  }
  DBselect("openal", DB_OFF);
  count = 0;
  EXPECT_EQ(read(clip, &count, buf.data(), &end), KXe_FAILED);
  // Seeking stops at the end.
  EXPECT_EQ(seek(clip, 1000), 0);
  EXPECT_EQ(tell(clip), 160u);
  EXPECT_EQ(seek(clip, 5), 0);
  EXPECT_EQ(tell(clip), 5u);
  XObjectRelease(clip);

  EXPECT_EQ(AudioCreate(24, 1, 44100, 0, nullptr), nullptr);
  EXPECT_EQ(AudioCreate(16, 0, 44100, 0, nullptr), nullptr);
}

TEST_F(AudioTest, ClipCreationReleasesEverythingWhenMemoryRunsOut) {
  static std::vector<uint8_t> data(4000, 0x55);
  SweepAllocationFailures(
      [](void *) {
        Audio a = AudioCreate(16, 2, 22050, (uint32_t)data.size(), data.data());
        XObjectRelease(a);
      },
      nullptr);
}

// ---- Playback through the capture -----------------------------------------------

TEST_F(AudioTest, ForwardPlaybackIsCapturedSampleForSample) {
  for (const PlayCase &c : kPlayCases) {
    SCOPED_TRACE(c.format.channels);
    std::vector<uint8_t> pcm = Sine16(c.format, c.frames);
    Clip clip(c.format, pcm);
    ExpectClipThenSilence(Capture(dir_, c.format, clip.audio, kSeekStart, kForward), pcm,
                          c.format);
  }
}

TEST_F(AudioTest, BackwardPlaybackIsTheClipReversed) {
  for (const PlayCase &c : kPlayCases) {
    SCOPED_TRACE(c.format.channels);
    std::vector<uint8_t> pcm = Sine16(c.format, c.frames);
    Clip clip(c.format, pcm);
    // Backwards from a seek point: the frames before it, last first.
    uint32_t from = c.frames - 100;
    double seconds = (from + 0.5) / c.format.frequency;
    auto seek = [&](OPAL_AudioHandle *h) { EXPECT_EQ(OPAL_AudioHandleSetOffset(h, seconds), 0); };
    auto backward = [](OPAL_AudioHandle *h) { EXPECT_EQ(OPAL_AudioHandlePlay(h, 0), 0); };
    uint32_t fb = c.format.channels * 2;
    ExpectClipThenSilence(Capture(dir_, c.format, clip.audio, seek, backward),
                          ReversedFrames(pcm, from, fb), c.format);
  }
}

// The playback thread kept away, on its first fill and as its last lap
// begins, for longer than the ring plays: the debug channel's lines of any
// thread but the test's are its own.
pthread_t gTestThread;
int gLateFill, gLateLap;

void KeepThePlaybackThreadAway(const char *, const char *line) {
  if (pthread_equal(pthread_self(), gTestThread))
    return;
  int *once = strstr(line, " size ") ? &gLateFill : strstr(line, "@@ PLAY LAST") ? &gLateLap : nullptr;
  if (once && !*once) {
    *once = 1;
    MSSleep(250);  // the stereo ring plays 171 ms
  }
}

TEST_F(AudioTest, ALatePlaybackThreadDelaysTheFramesButPlaysThemAll) {
  const Format f = kStereo;
  const uint32_t fb = f.channels * 2, ringFrames = kRingBytes / fb;
  struct Case {
    int forward;
    uint32_t frames;
  };
  // The last of them: the clip ends where the ring does, so the last lap
  // begins with the write cursor back at the ring's start.
  const Case kCases[] = {{1, kPlayCases[1].frames}, {0, kPlayCases[1].frames}, {1, 2 * ringFrames}};
  gTestThread = pthread_self();
  int32_t level = DBlevel();
  DBselect("dsound", DB_ON);
  DBenable(DB_NORMAL);
  DBcapture(KeepThePlaybackThreadAway);
  for (const Case &c : kCases) {
    SCOPED_TRACE(testing::Message() << "forward " << c.forward << ", " << c.frames << " frames");
    std::vector<uint8_t> pcm = Sine16(f, c.frames);
    Clip clip(f, pcm);
    gLateFill = gLateLap = 0;
    uint32_t from = c.forward ? 0 : c.frames - 100;
    auto seek = [&](OPAL_AudioHandle *h) {
      EXPECT_EQ(OPAL_AudioHandleSetOffset(h, (from + 0.5) / f.frequency), 0);
    };
    auto play = [&](OPAL_AudioHandle *h) { EXPECT_EQ(OPAL_AudioHandlePlay(h, c.forward), 0); };
    std::vector<uint8_t> got = Capture(dir_, f, clip.audio, seek, play);
    EXPECT_EQ(gLateFill + gLateLap, 2);
    ExpectClipThenSilence(got, c.forward ? pcm : ReversedFrames(pcm, from, fb), f);
  }
  DBcapture(nullptr);
  DBenable(level);
  DBselect("dsound", DB_OFF);
}

TEST_F(AudioTest, SeekingStartsPlaybackThere) {
  const PlayCase &c = kPlayCases[1];
  std::vector<uint8_t> pcm = Sine16(c.format, c.frames);
  Clip clip(c.format, pcm);
  auto seek = [](OPAL_AudioHandle *h) { EXPECT_EQ(OPAL_AudioHandleSetOffset(h, 0.25), 0); };
  std::vector<uint8_t> tail(pcm.begin() + 12000 * 4, pcm.end());
  ExpectClipThenSilence(Capture(dir_, c.format, clip.audio, seek, kForward), tail, c.format);
}

TEST_F(AudioTest, PauseAndResumeLoseNoFrame) {
  // Two seconds, streamed through the ring: the pause comes well before the
  // end even when a loaded machine wakes this thread late.
  const Format f = kStereo;
  std::vector<uint8_t> pcm = Sine16(f, 2 * f.frequency);
  Clip clip(f, pcm);
  auto pauseResume = [](OPAL_AudioHandle *h) {
    EXPECT_EQ(OPAL_AudioHandlePlay(h, 1), 0);
    MSSleep(120);
    EXPECT_EQ(OPAL_AudioHandlePause(h), 0);
    MSSleep(60);
    EXPECT_EQ(OPAL_AudioHandleResume(h), 0);
  };
  ExpectClipThenSilence(Capture(dir_, f, clip.audio, kSeekStart, pauseResume), pcm, f);
}

TEST_F(AudioTest, LoopingRepeatsTheClipUntilStopped) {
  // 0.05 s of mono: the ring holds it several times over, and the stream
  // wraps inside every fill.
  const Format f = kMono;
  const uint32_t frames = 2205;
  std::vector<uint8_t> pcm = Sine16(f, frames, 441.0);
  Clip clip(f, pcm);
  auto loop = [](OPAL_AudioHandle *h) {
    EXPECT_EQ(OPAL_AudioHandleSetLoop(h, 1), 0);
    EXPECT_EQ(OPAL_AudioHandleSetOffset(h, 0.0), 0);
  };
  // Nine laps, more than the ring holds: the frames of fills are heard too.
  std::vector<uint8_t> got = Capture(dir_, f, clip.audio, loop, kForward, (size_t)frames * 2 * 9);
  // Stopped between periods: every frame captured is the clip's, in turn.
  ASSERT_GT(got.size(), (size_t)frames * 2 * 6);
  for (size_t i = 0; i < got.size(); i += 2)
    if (memcmp(&got[i], &pcm[i % pcm.size()], 2) != 0) {
      ADD_FAILURE() << "frame " << i / 2 << " is not the clip's";
      break;
    }
}

TEST_F(AudioTest, PitchResamplesTheRing) {
  const Format f = kMono;
  const uint32_t frames = 4410;
  std::vector<uint8_t> pcm = Sine16(f, frames);
  auto sample = [&](uint32_t i) {
    int16_t s = 0;
    if (i < frames)
      memcpy(&s, &pcm[2 * i], 2);
    return (double)s;
  };
  Clip clip(f, pcm);
  for (double pitch : {2.0, 0.5}) {
    SCOPED_TRACE(pitch);
    auto setup = [&](OPAL_AudioHandle *h) {
      EXPECT_EQ(OPAL_AudioHandleSetPitch(h, pitch), 0);
      EXPECT_EQ(OPAL_AudioHandleSetOffset(h, 0.0), 0);
    };
    std::vector<uint8_t> got = Capture(dir_, f, clip.audio, setup, kForward);
    // Output frame i reads the ring at i x pitch, interpolated linearly.
    uint32_t expect = (uint32_t)(frames / pitch);
    ASSERT_GE(got.size() / 2, expect);
    int worst = 0;
    for (uint32_t i = 0; i < expect; i++) {
      double at = i * pitch;
      uint32_t k = (uint32_t)at;
      double want = sample(k) + (sample(k + 1) - sample(k)) * (at - k);
      int16_t s;
      memcpy(&s, &got[2 * i], 2);
      worst = std::max(worst, (int)fabs(s - want));
    }
    EXPECT_LE(worst, 1);
  }
}

// sox's RMS amplitude of a WAVE file.
double SoxRms(const std::string &path) {
  std::string out = RunCommand("/usr/bin/sox '" + path + "' -n stat 2>&1");
  size_t at = out.find("RMS     amplitude:");
  EXPECT_NE(at, std::string::npos) << out;
  return at == std::string::npos ? 0.0 : atof(out.c_str() + at + 18);
}

TEST_F(AudioTest, HalfVolumeIsTenDecibelsDown) {
  const Format f = kMono;
  std::vector<uint8_t> pcm = Sine16(f, 13230);
  Clip clip(f, pcm);
  double rms[2];
  for (int i = 0; i < 2; i++) {
    double volume = i ? 0.5 : 1.0;
    auto setup = [&](OPAL_AudioHandle *h) {
      EXPECT_EQ(OPAL_AudioHandleSetVolume(h, volume), 0);
      EXPECT_EQ(OPAL_AudioHandleSetOffset(h, 0.0), 0);
    };
    std::vector<uint8_t> got = Capture(dir_, f, clip.audio, setup, kForward);
    std::string path = dir_.Path(i ? "half.wav" : "full.wav");
    // Both captures have the same length: the RMS ratio is the gain.
    EXPECT_EQ(got.size() % 2, 0u);
    rename(dir_.Path("capture.wav").c_str(), path.c_str());
    rms[i] = SoxRms(path);
  }
  ASSERT_GT(rms[0], 0.0);
  // -999 hundredths of a decibel.
  EXPECT_NEAR(20 * log10(rms[1] / rms[0]), -9.99, 0.02);
}

TEST_F(AudioTest, VolumeBecomesAttenuationInHundredthsOfADecibel) {
  // Float samples of 0.5 come out as 0.5 x 10^(attenuation / 2000).
  const Format f = {1, 32, 192000};
  std::vector<float> half(1000, 0.5f);
  std::vector<uint8_t> bytes((uint8_t *)half.data(), (uint8_t *)(half.data() + half.size()));
  Clip clip(f, bytes);
  const struct {
    double volume;
    int attenuation;
  } kTable[] = {{0.5, -999}, {0.25, -1998}, {0.1, -3320}, {1.2, 0}, {0.0, -10000}};
  for (const auto &row : kTable) {
    SCOPED_TRACE(row.volume);
    auto setup = [&](OPAL_AudioHandle *h) {
      EXPECT_EQ(OPAL_AudioHandleSetVolume(h, row.volume), 0);
      EXPECT_EQ(OPAL_AudioHandleSetOffset(h, 0.0), 0);
    };
    std::vector<uint8_t> got = Capture(dir_, f, clip.audio, setup, kForward);
    ASSERT_GE(got.size(), 4000u);
    float first;
    memcpy(&first, got.data(), 4);
    if (row.attenuation == -10000) {
      EXPECT_EQ(got, std::vector<uint8_t>(got.size(), 0));  // silence
    } else {
      EXPECT_EQ(lrint(2000 * log10(first / 0.5)), row.attenuation) << first;
    }
  }
}

TEST_F(AudioTest, PlayStaticPlaysTheBufferOnceAndReturns) {
  const Format f = kMono;
  std::vector<uint8_t> pcm = Sine16(f, 4410);
  std::string path = dir_.Path("static.wav");
  OPAL_AudioDevice *d = OpenOn("wav:" + path);
  ASSERT_NE(d, nullptr);
  int32_t before = MSRuntime();
  EXPECT_EQ(OPAL_AudioDevicePlayStatic(d, 16, 1, 44100, (uint32_t)pcm.size(), pcm.data()), 0);
  EXPECT_GE(MSRuntime() - before, 100);  // 0.1 s of sound
  EXPECT_EQ(OPAL_AudioDevicePlayStatic(d, 16, 1, 44100, 100, nullptr), KXe_FAILED);
  EXPECT_EQ(OPAL_AudioDevicePlayStatic(d, 12, 1, 44100, 100, pcm.data()), KXe_FAILED);
  EXPECT_EQ(OPAL_AudioDeviceClose(d), 0);
  std::vector<uint8_t> got = ReadCapture(path, f);
  ASSERT_GE(got.size(), pcm.size());
  EXPECT_TRUE(memcmp(got.data(), pcm.data(), pcm.size()) == 0);
  EXPECT_EQ(std::vector<uint8_t>(got.begin() + pcm.size(), got.end()),
            std::vector<uint8_t>(got.size() - pcm.size(), 0));
  EXPECT_EQ(OPAL_AudioDevicePlayStatic(nullptr, 16, 1, 44100, 4, pcm.data()), 0);
}

// ---- Seeking, states, time limit -------------------------------------------------

TEST_F(AudioTest, SeekClampsNegativeTimesWrapsWhenLoopingAndRefusesTheEnd) {
  const Format f = kMono;
  const uint32_t frames = 88200, ringFrames = kRingBytes / 2;  // 2 s
  Clip clip(f, Sine16(f, frames));
  OPAL_AudioDevice *d = OpenOn("null");
  ASSERT_NE(d, nullptr);
  OPAL_AudioHandle *h = OPAL_AudioDeviceHandle(d, clip.audio);
  ASSERT_NE(h, nullptr);
  // A seek fills the whole ring from the new position.
  EXPECT_EQ(OPAL_AudioHandleSetOffset(h, 0.5), 0);
  EXPECT_EQ(clip.Tell(), 22050 + ringFrames);
  EXPECT_EQ(OPAL_AudioHandleSetOffset(h, -1.0), 0);
  EXPECT_EQ(clip.Tell(), ringFrames);
  DBselect("dsound", DB_ON);
  {
    DbCapture cap(DB_NORMAL);
    EXPECT_EQ(OPAL_AudioHandleSetOffset(h, 2.0), KXe_FAILED);
    EXPECT_TRUE(cap.contains("time is out of range = 2.000000.\n")) << cap.text();
  }
  DBselect("dsound", DB_OFF);
  EXPECT_EQ(clip.Tell(), ringFrames);  // unchanged
  EXPECT_EQ(OPAL_AudioHandleSetLoop(h, 1), 0);
  EXPECT_EQ(OPAL_AudioHandleSetOffset(h, 2.5), 0);
  EXPECT_EQ(clip.Tell(), 22050 + ringFrames);
  // Near the end the fill runs over it and on from the beginning.
  EXPECT_EQ(OPAL_AudioHandleSetOffset(h, 1.75), 0);
  EXPECT_EQ(clip.Tell(), ringFrames - (frames - 77175));
  EXPECT_EQ(OPAL_AudioHandleFree(h), 0);
  EXPECT_EQ(OPAL_AudioDeviceClose(d), 0);
}

TEST_F(AudioTest, HandleStatesRefuseWhatTheyCannotDo) {
  const Format f = kMono;
  Clip clip(f, Sine16(f, 30 * 44100));  // 30 s: only the stops end the playing within the wait
  OPAL_AudioDevice *d = OpenOn("null");
  ASSERT_NE(d, nullptr);
  OPAL_AudioHandle *a = OPAL_AudioDeviceHandle(d, clip.audio);
  OPAL_AudioHandle *b = OPAL_AudioDeviceHandle(d, clip.audio);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(OPAL_AudioHandlePause(a), KXe_FAILED);
  EXPECT_EQ(OPAL_AudioHandleResume(a), KXe_FAILED);
  EXPECT_EQ(OPAL_AudioHandleStop(a), KXe_FAILED);
  EXPECT_EQ(OPAL_AudioDevicePlaying(d), 0);

  EXPECT_EQ(OPAL_AudioHandleSetOffset(a, 0.0), 0);
  EXPECT_EQ(OPAL_AudioHandleSetOffset(b, 0.0), 0);
  EXPECT_EQ(OPAL_AudioHandlePlay(a, 1), 0);
  EXPECT_EQ(OPAL_AudioHandlePlay(b, 1), 0);
  EXPECT_EQ(OPAL_AudioHandlePlay(a, 1), 0);  // once in the list
  EXPECT_EQ(OPAL_AudioDevicePlaying(d), 1);
  EXPECT_EQ(OPAL_AudioHandleResume(a), KXe_FAILED);
  EXPECT_EQ(OPAL_AudioHandlePause(a), 0);
  EXPECT_EQ(OPAL_AudioHandlePause(a), KXe_FAILED);
  EXPECT_EQ(OPAL_AudioHandleResume(a), 0);
  // Pitch and volume the ring refuses.
  EXPECT_EQ(OPAL_AudioHandleSetPitch(a, 0.001), KXe_FAILED);
  EXPECT_EQ(OPAL_AudioHandleSetPitch(a, -1.0), KXe_FAILED);
  EXPECT_EQ(OPAL_AudioHandleSetPitch(a, 10.0), KXe_FAILED);
  EXPECT_EQ(OPAL_AudioHandleSetPitch(a, 1.5), 0);
  EXPECT_EQ(OPAL_AudioHandleSetVolume(a, 1e-5), KXe_FAILED);

  EXPECT_EQ(OPAL_AudioHandleStop(a), 0);
  EXPECT_EQ(OPAL_AudioHandleStop(a), KXe_FAILED);  // idle now
  // A stopped handle has no ring left.
  EXPECT_EQ(OPAL_AudioHandlePlay(a, 1), KXe_FAILED);
  EXPECT_EQ(OPAL_AudioHandleSetOffset(a, 0.0), KXe_FAILED);
  EXPECT_EQ(OPAL_AudioHandleSetVolume(a, 0.5), KXe_FAILED);
  EXPECT_EQ(OPAL_AudioDevicePlaying(d), 1);  // b plays on
  // Stopping a play-and-free handle frees it (the leak check sees to it).
  EXPECT_EQ(OPAL_AudioHandlePlayAndFree(b, 0), 0);
  EXPECT_EQ(OPAL_AudioHandleStop(b), 0);
  // The last stop ends the thread.
  EXPECT_TRUE(WaitIdle(d));
  EXPECT_EQ(OPAL_AudioHandleFree(a), 0);

  EXPECT_EQ(OPAL_AudioHandlePlay(nullptr, 1), KXe_FAILED);
  EXPECT_EQ(OPAL_AudioHandleFree(nullptr), KXe_FAILED);
  EXPECT_EQ(OPAL_AudioHandleSetLoop(nullptr, 1), KXe_FAILED);
  EXPECT_EQ(OPAL_AudioDeviceHandle(d, nullptr), nullptr);
  EXPECT_EQ(OPAL_AudioDeviceHandle(nullptr, clip.audio), nullptr);
  EXPECT_EQ(OPALaudio_AudioOp(d, 0, nullptr), 0);
  EXPECT_EQ(OPAL_AudioDeviceClose(d), 0);
  EXPECT_EQ(OPAL_AudioDeviceClose(nullptr), KXe_FAILED);
  EXPECT_EQ(OPAL_AudioDeviceStopAll(nullptr), KXe_FAILED);
  EXPECT_EQ(OPAL_AudioDevicePlaying(nullptr), 0);
}

TEST_F(AudioTest, TimeLimitStopsEveryPlayingHandle) {
  const Format f = kMono;
  Clip clip(f, Sine16(f, 30 * 44100));  // 30 s: only the limit ends the playing within the wait
  OPAL_AudioDevice *d = OpenOn("null");
  ASSERT_NE(d, nullptr);
  OPAL_AudioHandle *a = OPAL_AudioDeviceHandle(d, clip.audio);
  OPAL_AudioHandle *b = OPAL_AudioDeviceHandle(d, clip.audio);
  OPAL_AudioHandle *c = OPAL_AudioDeviceHandle(d, clip.audio);
  ASSERT_TRUE(a && b && c);
  int32_t start = MSRuntime();
  EXPECT_EQ(OPAL_AudioHandlePlay(a, 1), 0);
  EXPECT_EQ(OPAL_AudioHandlePlay(c, 1), 0);
  EXPECT_EQ(OPAL_AudioHandlePause(c), 0);
  EXPECT_EQ(OPAL_AudioHandlePlayAndFree(b, 150), 0);
  EXPECT_TRUE(WaitIdle(d));
  int32_t took = MSRuntime() - start;
  EXPECT_GE(took, 150);
  EXPECT_LT(took, 15000);
  EXPECT_EQ(OPAL_AudioHandleStop(a), KXe_FAILED);  // stopped by the limit
  // The paused handle is left alone; stop-all stops it.
  EXPECT_EQ(OPAL_AudioDeviceStopAll(d), 0);
  EXPECT_EQ(OPAL_AudioHandleStop(c), KXe_FAILED);
  EXPECT_EQ(OPAL_AudioHandleFree(a), 0);
  EXPECT_EQ(OPAL_AudioHandleFree(c), 0);
  EXPECT_EQ(OPAL_AudioDeviceClose(d), 0);
}

// ---- Sinks and failures --------------------------------------------------------------

TEST_F(AudioTest, SinkChoiceFollowsTheEnvironment) {
  EXPECT_EQ(OpenOn("bogus"), nullptr);
  EXPECT_EQ(OpenOn("wav:"), nullptr);
  EXPECT_EQ(OpenOn("wav:" + dir_.Path("no/such/folder.wav")), nullptr);
  EXPECT_EQ(OpenOn("alsa:no-such-device"), nullptr);
  // ALSA's null device takes the frames.
  OPAL_AudioDevice *d = OpenOn("alsa:null");
  ASSERT_NE(d, nullptr);
  std::vector<uint8_t> pcm = Sine16(kMono, 2205);
  EXPECT_EQ(OPAL_AudioDevicePlayStatic(d, 16, 1, 44100, (uint32_t)pcm.size(), pcm.data()), 0);
  EXPECT_EQ(OPAL_AudioDeviceClose(d), 0);
  // Unset: ALSA's default device, or the null sink without one.
  unsetenv("BREVIK_AUDIO_SINK");
  d = OPAL_AudioDeviceOpen();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(OPAL_AudioDeviceClose(d), 0);
}

// Opening a device and making a handle give back all they took when memory
// runs out at any allocation (the output's and the rings' memory as well).
Audio gFaultClip;

TEST_F(AudioTest, DeviceAndHandleReleaseEverythingWhenMemoryRunsOut) {
  Clip clip(kMono, Sine16(kMono, 100));
  gFaultClip = clip.audio;
  setenv("BREVIK_AUDIO_SINK", "null", 1);
  for (int64_t allowed = 0; allowed < 100; allowed++) {
    static int made;
    made = 0;
    FaultRun run = RunWithAllocationBudget(
        [](void *) {
          OPAL_AudioDevice *d = OPAL_AudioDeviceOpen();
          if (!d)
            return;
          // The handle's failure is taken here, the device closed, and the
          // failure passed on.
          KxResult code = 0;
          if (CKPT_BEGIN()) {
            CkptSuckCode(&code);
          } else {
            OPAL_AudioHandle *h = OPAL_AudioDeviceHandle(d, gFaultClip);
            if (h) {
              made = 1;
              OPAL_AudioHandleFree(h);
            }
            CkptEnd();
          }
          OPAL_AudioDeviceClose(d);
          CkptRecover(code);
        },
        nullptr, allowed);
    EXPECT_EQ(run.counts.liveBytes, 0) << allowed;
    EXPECT_TRUE(run.code == 0 || run.code == KXe_OUTOFMEMORY) << run.code;
    if (run.counts.injected == 0) {
      EXPECT_EQ(made, 1);
      break;
    }
    EXPECT_EQ(made, 0) << allowed;
  }
  unsetenv("BREVIK_AUDIO_SINK");
}

}  // namespace
