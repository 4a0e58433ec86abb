// ctest label: thread (also run under ThreadSanitizer)
// The image utilities on many threads: one map sampled by several threads
// while its coarse levels are invalidated and rebuilt again and again (every
// sample as the single-threaded one, the replaced tiles freed once no
// sampler holds them), stored tiles loaded by concurrent samplers, maps
// made and released on many threads at once, and convolution bands on the
// workers.
#include <brevik/image.h>
#include <brevik/iutils.h>
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "faultinject.h"
#include "imagesupport.h"
#include "iutilsupport.h"
#include "mtsupport.h"
#include "testfiles.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartUtilities, StopUtilities, true);

struct Probe {
  double u, v, width;
  float want[4];
};

std::vector<Probe> Probes(MIPmap *map, int n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> at(-0.2, 1.2), width(0.0, 1.0);
  std::vector<Probe> probes(n);
  for (Probe &p : probes) {
    p.u = at(rng);
    p.v = at(rng);
    double w = width(rng);
    p.width = w * w * w;
    MIPmapSample(map, p.u, p.v, p.width, p.want);
  }
  return probes;
}

// Each thread samples every probe over and over until stop; the count of samples that differ.
int SampleUntil(MIPmap *map, const std::vector<Probe> &probes, const std::atomic<bool> &stop) {
  int wrong = 0;
  do {
    for (const Probe &p : probes) {
      float got[4];
      MIPmapSample(map, p.u, p.v, p.width, got);
      wrong += memcmp(got, p.want, sizeof got) != 0;
    }
  } while (!stop.load());
  return wrong;
}

TEST(MIPThreads, SamplersSeeWholeLevelsWhileTheyAreRebuilt) {
  Image image = MakeImage(IMAGE_RGBAFP, 96, 64, RandomPixels(IMAGE_RGBAFP, 96 * 64, 1));
  MIPmap *map = MIPmapCreate(image, 1, 2, 1, 1.0f, 1.0f);
  for (int phase = 0; phase < 3; phase++) {
    SCOPED_TRACE(phase);
    if (phase > 0) {
      // Between phases (no sampler running) the pixels change; the edit's end shows them.
      XObject w = ImageToWritable(image);
      float p[4] = {0.1f * phase, 0.5f, 1.0f - 0.2f * phase, 0.75f};
      for (uint32_t x = 0; x < 96; x += 3)
        ImageSetPixel(w, x, (uint32_t)(phase * 7), IMAGE_RGBAFP, p);
      XObjectRelease(w);
      PostEditEnd(image);
    }
    std::vector<Probe> probes = Probes(map, 64, 10 + phase);
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::thread editor([&] {
      EnsureCkptBlock();
      for (int k = 0; k < 40; k++) {
        PostEditEnd(image);
        std::this_thread::yield();
      }
      stop = true;
      free(OPAL_CkptData());
    });
    OnThreads(4, [&](int) { wrong += SampleUntil(map, probes, stop); });
    editor.join();
    EXPECT_EQ(wrong.load(), 0);
    float again[4];
    MIPmapSample(map, probes[0].u, probes[0].v, probes[0].width, again);
    int64_t built, retired, pending;
    MIPmapTestCounts(&built, &retired, &pending);
    EXPECT_EQ(pending, 0);  // every replaced grid freed once the samplers stopped
    EXPECT_GT(retired, 0);
  }
  MIPmapDestroy(map);
  XObjectRelease(image);
}

TEST(MIPThreads, StoredTilesLoadOnceUnderConcurrentSamplers) {
  ScratchDir dir("mipthread-store");
  std::string store = dir.Path("s.isis");
  Image image = MakeImage(IMAGE_RGBA, 300, 200, RandomPixels(IMAGE_RGBA, 300 * 200, 2));
  ImgStoreAddImage(store.c_str(), image, "k", 1, nullptr);
  TestStack stack;
  snprintf(stack.metrics.storePath, sizeof stack.metrics.storePath, "%s", store.c_str());
  snprintf(stack.metrics.storeKey, sizeof stack.metrics.storeKey, "k");
  MIPmap *direct = MIPmapCreate(image, 0, 0, 2, 1.0f, 1.0f);
  std::vector<Probe> probes = Probes(direct, 200, 5);
  for (int round = 0; round < 2; round++) {
    MIPmap *stored = MIPmapCreateStack(stack.Object(), 0, 0, 2, 1.0f, 1.0f);
    ASSERT_NE(stored, nullptr);
    std::atomic<bool> stop{true};  // one pass each
    std::atomic<int> wrong{0};
    OnThreads(6, [&](int) { wrong += SampleUntil(stored, probes, stop); });
    EXPECT_EQ(wrong.load(), 0);
    MIPmapDestroy(stored);
  }
  MIPmapDestroy(direct);
  XObjectRelease(image);
}

TEST(MIPThreads, MapsMadeAndReleasedOnManyThreads) {
  Image image = MakeImage(IMAGE_RGBA, 40, 40, RandomPixels(IMAGE_RGBA, 1600, 3));
  MIPmap *keep = MIPmapCreate(image, 3, 3, 1, 1.0f, 1.0f);
  OnThreads(6, [&](int t) {
    for (int k = 0; k < 100; k++) {
      MIPmap *m = MIPmapCreate(image, 3, 3, 1, 1.0f, 1.0f + (float)(k % 3));
      float out[4];
      MIPmapSample(m, 0.5, 0.5, 0.05 * (t + 1), out);
      MIPmapDestroy(m);
    }
  });
  // The shared map kept its own reference through all of it.
  EXPECT_EQ(MIPmapCreate(image, 3, 3, 1, 1.0f, 1.0f), keep);
  MIPmapDestroy(keep);
  MIPmapDestroy(keep);
  XObjectRelease(image);
}

TEST(ConvolutionThreads, BandsOnTheWorkersAgreeWithOneBand) {
  Image source = MakeImage(IMAGE_RGBAFP, 64, 48, RandomPixels(IMAGE_RGBAFP, 64 * 48, 4));
  const float k[7] = {1, 3, 5, 7, 5, 3, 1};
  std::string one;
  for (int32_t bands : {1, 8}) {
    ImageTestSetProcessors(bands);
    Image d = ImageCreate(IMAGE_RGBAFP, 64, 48);
    ASSERT_EQ(IUtilConvolution2Pass(source, d, 7, 7, 4, 0, k, k, 1), 0);
    if (one.empty())
      one = ImageBytes(d, IMAGE_RGBAFP);
    else
      EXPECT_TRUE(ImageBytes(d, IMAGE_RGBAFP) == one);
    XObjectRelease(d);
  }
  ImageTestSetProcessors(0);
  XObjectRelease(source);
}

}  // namespace
