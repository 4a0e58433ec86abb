// ctest label: thread (also run under ThreadSanitizer)
// Audio devices and playback handles of the media unit over the audio
// output: the default device, the handle's settings and states, playback
// captured through the WAVE sink (placing, restarting, a span at a pitch, a
// file played once), and clips and devices released while their sounds
// play on the output's thread.
#include <brevik/audiodevice.h>
#include <brevik/ckpt.h>
#include <brevik/sysinfo.h>
#include <brevik/xcom.h>
#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "faultinject.h"
#include "mediasupport.h"
#include "testfiles.h"

namespace {

::testing::Environment *const gEnv =
    AddStartedEnvironment(StartMediaOnNullSink, MediaShutdown, true);

// A device on the sink choice (the variable is set for the call only).
XObject DeviceOn(const std::string &choice) {
  setenv("BREVIK_AUDIO_SINK", choice.c_str(), 1);
  XObject d = AudioDeviceCreate();
  unsetenv("BREVIK_AUDIO_SINK");
  return d;
}

int32_t Playing(XObject d) {
  return XCOM_METHOD(d, AUDIODEVICE_SLOT_PLAYING, AudioDevicePlayingFunc)(d);
}

bool WaitIdle(XObject d, int ms = 60000) {
  int32_t end = MSRuntime() + ms;
  while (Playing(d)) {
    if (MSRuntime() > end)
      return false;
    MSSleep(5);
  }
  return true;
}

// The calls of a playback handle.
struct Handle {
  XObject h = nullptr;
  Handle(XObject device, Audio clip) {
    EXPECT_EQ(XCOM_METHOD(device, AUDIODEVICE_SLOT_CREATEHANDLE, AudioDeviceCreateHandleFunc)(
                  device, clip, &h),
              0);
  }
  ~Handle() { XObjectRelease(h); }
  double Get(int slot) { return XCOM_METHOD(h, slot, AudioPlaybackGetFunc)(h); }
  KxResult Set(int slot, double v) { return XCOM_METHOD(h, slot, AudioPlaybackSetFunc)(h, v); }
  KxResult Loop(int32_t v) {
    return XCOM_METHOD(h, AUDIOPLAYBACK_SLOT_SETLOOP, AudioPlaybackIntFunc)(h, v);
  }
  KxResult Play() { return XCOM_METHOD(h, AUDIOPLAYBACK_SLOT_PLAY, AudioPlaybackIntFunc)(h, 1); }
  KxResult Op(int slot) { return XCOM_METHOD(h, slot, AudioPlaybackOpFunc)(h); }
  int32_t State() {
    int32_t s = -1;
    EXPECT_EQ(XCOM_METHOD(h, AUDIOPLAYBACK_SLOT_STATE, AudioPlaybackStateFunc)(h, &s), 0);
    return s;
  }
};

// 16-bit mono at 44100 Hz: noise at half scale, so that no stretch of the
// clip repeats another.
const uint32_t kRate = 44100;
std::vector<int16_t> Noise(uint32_t frames) {
  std::vector<int16_t> out(frames);
  uint32_t x = 34;
  for (uint32_t i = 0; i < frames; i++) {
    x = x * 1664525u + 1013904223u;
    out[i] = (int16_t)((int32_t)(x >> 16) - 32768) / 2;
  }
  return out;
}

Audio Clip(const std::vector<int16_t> &pcm) {
  return AudioCreate(16, 1, kRate, (uint32_t)(pcm.size() * 2), pcm.data());
}

// Waits until the capture at path holds frames past its header: the output
// has played some of a sound (the sink writes through a buffer, so a few
// periods by then).
bool WaitHeard(const std::string &path, int ms = 60000) {
  int32_t end = MSRuntime() + ms;
  struct stat st;
  while (stat(path.c_str(), &st) != 0 || st.st_size <= 44) {
    if (MSRuntime() > end)
      return false;
    MSSleep(5);
  }
  return true;
}

// The frames of a finished 16-bit mono capture.
std::vector<int16_t> Capture(const std::string &path) {
  std::string bytes = ReadWholeFile(path);
  EXPECT_GE(bytes.size(), 44u);
  if (bytes.size() < 44)
    return {};
  std::vector<int16_t> out((bytes.size() - 44) / 2);
  memcpy(out.data(), bytes.data() + 44, out.size() * 2);
  return out;
}

bool AllZero(const std::vector<int16_t> &v, size_t from) {
  return std::all_of(v.begin() + (long)std::min(from, v.size()), v.end(),
                     [](int16_t s) { return s == 0; });
}

// Where want starts in got, or -1.
long Find(const std::vector<int16_t> &got, const int16_t *want, size_t n) {
  auto at = std::search(got.begin(), got.end(), want, want + n);
  return at == got.end() ? -1 : (long)(at - got.begin());
}

class Devices : public ::testing::Test {
 protected:
  ScratchDir dir_{"audiodevice"};
};

TEST_F(Devices, TheDefaultDeviceLastsUntilDeviceShutdown) {
  XObject d = AudioDeviceDefault();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(AudioDeviceDefault(), d);
  XObjectAddRef(d);  // so that a new one cannot take its place in memory
  EXPECT_EQ(MediaDeviceShutdown(), 0);
  XObject next = AudioDeviceDefault();
  EXPECT_NE(next, nullptr);
  EXPECT_NE(next, d);
  EXPECT_EQ(AudioDeviceDefault(), next);
  EXPECT_EQ(XObjectRelease(d), 0);
}

TEST_F(Devices, HandlesKeepTheirSettingsAndStates) {
  std::vector<int16_t> pcm = Noise(kRate);
  Audio clip = Clip(pcm);
  XObject d = DeviceOn("null");
  ASSERT_NE(d, nullptr);
  {
    Handle h(d, clip);
    ASSERT_NE(h.h, nullptr);
    EXPECT_EQ(XCOM_METHOD(h.h, AUDIOPLAYBACK_SLOT_CLIP, AudioPlaybackClipFunc)(h.h), clip);
    EXPECT_EQ(h.State(), AUDIOHANDLE_NEW);
    EXPECT_EQ(h.Get(AUDIOPLAYBACK_SLOT_OFFSET), 0.0);
    EXPECT_EQ(h.Get(AUDIOPLAYBACK_SLOT_PITCH), 0.0);
    EXPECT_EQ(h.Get(AUDIOPLAYBACK_SLOT_VOLUME), 1.0);
    // Values equal to the stored ones are not passed on (the output would
    // refuse a pitch of 0).
    EXPECT_EQ(h.Set(AUDIOPLAYBACK_SLOT_SETPITCH, 0.0), 0);
    EXPECT_EQ(h.Set(AUDIOPLAYBACK_SLOT_SETVOLUME, 1.0), 0);
    EXPECT_EQ(h.Loop(0), 0);
    // Others are, and kept whatever the output answers.
    EXPECT_EQ(h.Set(AUDIOPLAYBACK_SLOT_SETPITCH, 1e-6), KXe_FAILED);
    EXPECT_EQ(h.Get(AUDIOPLAYBACK_SLOT_PITCH), 1e-6);
    EXPECT_EQ(h.Set(AUDIOPLAYBACK_SLOT_SETPITCH, 1.0), 0);
    EXPECT_EQ(h.Set(AUDIOPLAYBACK_SLOT_SETVOLUME, 0.5), 0);
    EXPECT_EQ(h.Get(AUDIOPLAYBACK_SLOT_VOLUME), 0.5);
    EXPECT_EQ(h.Loop(1), 0);
    EXPECT_EQ(XCOM_METHOD(h.h, AUDIOPLAYBACK_SLOT_LOOP, AudioPlaybackLoopFunc)(h.h), 1);
    EXPECT_EQ(h.Loop(0), 0);

    EXPECT_EQ(h.Play(), 0);
    EXPECT_EQ(h.State(), AUDIOHANDLE_PLAYING);
    EXPECT_EQ(Playing(d), 1);
    EXPECT_EQ(h.Op(AUDIOPLAYBACK_SLOT_PAUSE), 0);
    EXPECT_EQ(h.State(), AUDIOHANDLE_PAUSED);
    EXPECT_EQ(h.Op(AUDIOPLAYBACK_SLOT_RESUME), 0);
    EXPECT_EQ(h.State(), AUDIOHANDLE_PLAYING);
    // Setting the offset stops a playing handle.
    EXPECT_EQ(h.Set(AUDIOPLAYBACK_SLOT_SETOFFSET, 0.25), 0);
    EXPECT_EQ(h.State(), AUDIOHANDLE_STOPPED);
    EXPECT_EQ(h.Get(AUDIOPLAYBACK_SLOT_OFFSET), 0.25);
    EXPECT_EQ(h.Set(AUDIOPLAYBACK_SLOT_SETOFFSET, 2.0), KXe_FAILED);  // beyond the clip
    // Stopped, the handle plays again (on a fresh sound of the output).
    EXPECT_EQ(h.Set(AUDIOPLAYBACK_SLOT_SETOFFSET, 0.5), 0);
    EXPECT_EQ(h.Play(), 0);
    EXPECT_EQ(h.Op(AUDIOPLAYBACK_SLOT_STOP), 0);
    EXPECT_EQ(h.State(), AUDIOHANDLE_STOPPED);
    EXPECT_EQ(h.Set(AUDIOPLAYBACK_SLOT_SETVOLUME, 0.25), 0);
    EXPECT_EQ(h.Play(), 0);
    EXPECT_EQ(XCOM_METHOD(d, AUDIODEVICE_SLOT_STOPALL, AudioDeviceStopAllFunc)(d), 0);
    EXPECT_TRUE(WaitIdle(d));
  }
  XObject none = nullptr;
  EXPECT_EQ(XCOM_METHOD(d, AUDIODEVICE_SLOT_CREATEHANDLE, AudioDeviceCreateHandleFunc)(
                d, nullptr, &none),
            KXe_FAILED);
  EXPECT_EQ(none, nullptr);
  XObjectRelease(d);

  // A device whose output did not open plays nothing.
  XObject mute = DeviceOn("bogus");
  ASSERT_NE(mute, nullptr);
  EXPECT_EQ(XCOM_METHOD(mute, AUDIODEVICE_SLOT_CREATEHANDLE, AudioDeviceCreateHandleFunc)(
                mute, clip, &none),
            KXe_FAILED);
  EXPECT_EQ(XCOM_METHOD(mute, AUDIODEVICE_SLOT_PLAYSPAN, AudioDevicePlaySpanFunc)(
                mute, clip, 0.0, 0.5, 1.0, 1.0),
            KXe_FAILED);
  EXPECT_EQ(Playing(mute), 0);
  EXPECT_EQ(XCOM_METHOD(mute, AUDIODEVICE_SLOT_STOPALL, AudioDeviceStopAllFunc)(mute), KXe_FAILED);
  XObjectRelease(mute);
  EXPECT_EQ(XObjectRelease(clip), 0);
}

TEST_F(Devices, PlaybackStartsWhereTheHandleWasPlaced) {
  const uint32_t frames = 13230;  // 0.3 s
  std::vector<int16_t> pcm = Noise(frames);
  const uint32_t at = 4410;       // 0.1 s
  Audio clip = Clip(pcm);
  std::string path = dir_.Path("capture.wav");
  struct Case {
    const char *what;
    void (*run)(Handle &h, XObject d, const std::string &path);
    int plays;  // times the clip is heard from the start
  };
  const Case kCases[] = {
      {"a new handle plays from the start",
       [](Handle &h, XObject d, const std::string &) { EXPECT_EQ(h.Play(), 0); }, 1},
      {"placed before playing",
       [](Handle &h, XObject d, const std::string &) {
         EXPECT_EQ(h.Set(AUDIOPLAYBACK_SLOT_SETOFFSET, 0.1), 0);
         EXPECT_EQ(h.Play(), 0);
       },
       0},
      {"placed while playing",
       [](Handle &h, XObject d, const std::string &path) {
         EXPECT_EQ(h.Play(), 0);
         EXPECT_TRUE(WaitHeard(path));
         EXPECT_EQ(h.Set(AUDIOPLAYBACK_SLOT_SETOFFSET, 0.1), 0);
         EXPECT_EQ(h.State(), AUDIOHANDLE_STOPPED);
         EXPECT_EQ(h.Play(), 0);
       },
       -1},
      {"played again after it ended",
       [](Handle &h, XObject d, const std::string &) {
         EXPECT_EQ(h.Play(), 0);
         EXPECT_TRUE(WaitIdle(d));
         EXPECT_EQ(h.State(), AUDIOHANDLE_PLAYING);  // the state does not follow the output
         EXPECT_EQ(h.Play(), 0);
       },
       2},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    XObject d = DeviceOn("wav:" + path);
    ASSERT_NE(d, nullptr);
    {
      Handle h(d, clip);
      c.run(h, d, path);
      EXPECT_TRUE(WaitIdle(d));
    }
    XObjectRelease(d);  // the last handle has gone: the capture is complete
    std::vector<int16_t> got = Capture(path);
    if (c.plays >= 1) {
      // The clip, then zeros, as often as it was played.
      long from = 0;
      for (int i = 0; i < c.plays; i++) {
        long found = Find(std::vector<int16_t>(got.begin() + from, got.end()), pcm.data(), frames);
        ASSERT_GE(found, 0) << "play " << i;
        EXPECT_TRUE(std::all_of(got.begin() + from, got.begin() + from + found,
                                [](int16_t s) { return s == 0; }));
        from += found + frames;
      }
      EXPECT_TRUE(AllZero(got, (size_t)from));
    } else {
      // From the offset on to the end, then zeros; before it at most the
      // start of the clip (the first playback) and zeros.
      long found = Find(got, pcm.data() + at, frames - at);
      ASSERT_GE(found, 0);
      EXPECT_TRUE(AllZero(got, (size_t)found + frames - at));
      if (c.plays == 0)
        EXPECT_EQ(found, 0);
      else
        EXPECT_TRUE(found > 0 && got[0] == pcm[0] && got[1] == pcm[1]);
    }
  }
  XObjectRelease(clip);
}

TEST_F(Devices, PlaySpanPlacesAtPitchTimesFromForTheSpansLength) {
  std::vector<int16_t> pcm = Noise(kRate);  // 1 s
  // The span ends by the clock, 250 ms after it began: not the rest of the
  // clip (0.7 s at 1.5 times; the ring is fed half a ring ahead at most, so
  // even a late stop hears no more than some 0.4 s).  The output never runs
  // ahead of the clock (a period at most, again after each wait for
  // frames): no more than the time the span took.  A loaded machine may
  // keep the output from playing part of that time, or all of it: what it
  // did play is the span's start, and the span is played again (on a fresh
  // device and clip) until some of it was heard.
  const int kAttempts = 40;
  int attempt = 0;
  for (; attempt < kAttempts; attempt++) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    Audio clip = Clip(pcm);
    std::string path = dir_.Path(("span" + std::to_string(attempt) + ".wav").c_str());
    XObject d = DeviceOn("wav:" + path);
    ASSERT_NE(d, nullptr);
    auto span = XCOM_METHOD(d, AUDIODEVICE_SLOT_PLAYSPAN, AudioDevicePlaySpanFunc);
    // Refused spans play nothing: the capture begins with the span's start.
    EXPECT_EQ(span(d, clip, 0.2, 0.2005, 1.0, 1.0), KXe_BADARG);
    EXPECT_EQ(span(d, clip, 0.3, 0.2, 1.0, 1.0), KXe_BADARG);
    EXPECT_EQ(span(d, clip, 2.0, 2.5, 1.0, 1.0), KXe_FAILED);  // beyond the clip
    int32_t start = MSRuntime();
    ASSERT_EQ(span(d, clip, 0.2, 0.45, 1.0, 1.5), 0);
    // The span keeps its clip: the caller's reference may go now.
    EXPECT_GT(XObjectRelease(clip), 0);
    EXPECT_TRUE(WaitIdle(d));
    int32_t took = MSRuntime() - start;
    EXPECT_GE(took, 250);
    EXPECT_EQ(XObjectRelease(d), 0);
    std::vector<int16_t> got = Capture(path);
    EXPECT_LT(got.size(), (size_t)(0.7 * kRate / 1.5));
    EXPECT_LE(got.size(), (size_t)took * kRate / 1000 + kRate / 20);
    // Output frame i reads the clip at 0.3 s + 1.5 i frames, interpolated.
    const double base = 0.3 * kRate;
    int worst = 0;
    for (uint32_t i = 0; i < 4000 && i < got.size(); i++) {
      double x = base + 1.5 * i;
      uint32_t k = (uint32_t)x;
      double want = pcm[k] + (pcm[k + 1] - pcm[k]) * (x - k);
      worst = std::max(worst, (int)fabs(got[i] - want));
    }
    EXPECT_LE(worst, 1);
    if (!got.empty() || HasFailure())
      break;
  }
  EXPECT_LT(attempt, kAttempts) << "no attempt heard any of the span";
}

TEST_F(Devices, PlayFilePlaysAWaveFileOnce) {
  std::vector<int16_t> pcm = Noise(4410);
  std::string samples((const char *)pcm.data(), pcm.size() * 2);
  std::string wave = dir_.Path("tone.wav"), text = dir_.Path("tone.txt");
  WriteWholeFile(wave, Riff(RiffChunk("fmt ", WaveFormat(1, 1, kRate, 16)) +
                            RiffChunk("data", samples)));
  WriteWholeFile(text, "no sound here\n");
  std::string path = dir_.Path("file.wav");
  XObject d = DeviceOn("wav:" + path);
  ASSERT_NE(d, nullptr);
  auto play = XCOM_METHOD(d, AUDIODEVICE_SLOT_PLAYFILE, AudioDevicePlayFileFunc);
  EXPECT_EQ(play(d, text.c_str()), KXe_FAILED);
  EXPECT_EQ(play(d, dir_.Path("missing.wav").c_str()), KXe_FAILED);
  EXPECT_EQ(Playing(d), 0);
  int32_t start = MSRuntime();
  EXPECT_EQ(play(d, wave.c_str()), 0);
  EXPECT_GE(MSRuntime() - start, 100);  // it returns once played
  EXPECT_EQ(XObjectRelease(d), 0);
  std::vector<int16_t> got = Capture(path);
  ASSERT_GE(got.size(), pcm.size());
  EXPECT_TRUE(std::equal(pcm.begin(), pcm.end(), got.begin()));
  EXPECT_TRUE(AllZero(got, pcm.size()));
}

TEST_F(Devices, AHandleKeepsItsClipAndDeviceWhileTheOutputPlays) {
  // The caller lets go of the clip and of the device while the output's
  // thread streams the clip: the handle holds both (ASan sees to the rest).
  Audio clip = Clip(Noise(kRate / 2));
  XObject d = DeviceOn("null");
  ASSERT_NE(d, nullptr);
  XObject h = nullptr;
  ASSERT_EQ(XCOM_METHOD(d, AUDIODEVICE_SLOT_CREATEHANDLE, AudioDeviceCreateHandleFunc)(d, clip, &h),
            0);
  EXPECT_EQ(XObjectRelease(clip), 1);
  EXPECT_EQ(XObjectRelease(d), 1);
  EXPECT_EQ(XCOM_METHOD(h, AUDIOPLAYBACK_SLOT_PLAY, AudioPlaybackIntFunc)(h, 1), 0);
  MSSleep(150);
  EXPECT_EQ(XCOM_METHOD(h, AUDIOPLAYBACK_SLOT_SETOFFSET, AudioPlaybackSetFunc)(h, 0.1), 0);
  EXPECT_EQ(XCOM_METHOD(h, AUDIOPLAYBACK_SLOT_PLAY, AudioPlaybackIntFunc)(h, 1), 0);
  MSSleep(50);
  // The last reference: the sound goes, then the clip, then the device
  // (closing its output while the handle was still playing).
  EXPECT_EQ(XObjectRelease(h), 0);
}

}  // namespace
