// The image utilities' hot paths beside the baselines a user would pick:
// - MIP sampling (ns a sample) on one shared map of a 1024 x 1024 float RGBA
//   image, at width 0 (bilinear on the full level) and at a width between
//   two levels (two levels blended), on 1 to 8 threads, beside a plain
//   bilinear read of one float RGBA array at the same positions;
// - building every level of a 4096 x 4096 image (float and byte), beside a
//   plain 2 x 2 box-mean chain over a float array;
// - a 4096 x 4096 float RGBA convolution with a 31-tap kernel both ways on
//   1 to 8 bands, beside a naive separable loop over a float array.
#include <benchmark/benchmark.h>
#include <brevik/image.h>
#include <brevik/iutils.h>
#include <brevik/xcom.h>
#include <math.h>
#include <string.h>

#include <random>
#include <vector>

#include "benchimages.h"

namespace {

void StartUtilities() {
  BenchStartImages();
  static int started = IUtilStartup();
  if (!started)
    abort();
}

void EnsureThreadBlock() {
  if (!OPAL_CkptData())
    CkptInitialize();
}

Image FloatImage(int32_t side, uint32_t seed) {
  Image image = ImageCreate(IMAGE_RGBAFP, side, side);
  XObject w = ImageToWritable(image);
  std::vector<float> line((size_t)side * 4);
  uint32_t x = seed;
  for (int32_t y = 0; y < side; y++) {
    for (float &v : line) {
      x = x * 1664525u + 1013904223u;
      v = (float)(x >> 8) / 16777216.0f;
    }
    ImageSetLine(w, (uint32_t)y, IMAGE_RGBAFP, line.data());
  }
  XObjectRelease(w);
  return image;
}

// ---- Sampling ----------------------------------------------------------------------------------

const int32_t kSampleSide = 1024;
const int kPositions = 1 << 16;

struct Shared {
  Image image;
  MIPmap *map;
  std::vector<float> pixels;  // the same image as one float RGBA array
  std::vector<double> u, v;
};

Shared &Sampling() {
  static Shared s = [] {
    StartUtilities();
    Shared r;
    r.image = FloatImage(kSampleSide, 7);
    r.map = MIPmapCreate(r.image, MIP_WRAP_REPEAT, MIP_WRAP_REPEAT, MIP_FILTER_LINEAR, 1.0f, 1.0f);
    float out[4];
    MIPmapSample(r.map, 0.5, 0.5, 1.0, out);  // builds every level
    r.pixels.resize((size_t)kSampleSide * kSampleSide * 4);
    for (int32_t y = 0; y < kSampleSide; y++)
      memcpy(&r.pixels[(size_t)y * kSampleSide * 4],
             ImageDataLine(r.image, (uint32_t)y, IMAGE_RGBAFP, nullptr),
             (size_t)kSampleSide * 16);
    std::mt19937 rng(1);
    std::uniform_real_distribution<double> d(0.0, 1.0);
    for (int k = 0; k < kPositions; k++) {
      r.u.push_back(d(rng));
      r.v.push_back(d(rng));
    }
    return r;
  }();
  return s;
}

// width: 0 (the full level, bilinear) or 3 (a width of 3 pixels: two levels blended).
void BM_MipSample(benchmark::State &state) {
  Shared &s = Sampling();
  EnsureThreadBlock();
  double width = state.range(0) / (double)kSampleSide;
  int k = state.thread_index() * 997;
  float sum = 0;
  for (auto _ : state) {
    float out[4];
    MIPmapSample(s.map, s.u[k & (kPositions - 1)], s.v[k & (kPositions - 1)], width, out);
    sum += out[0];
    k++;
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(state.range(0) ? "two levels" : "full level");
}

// The baseline: bilinear at pixel centres with repeat, straight from one float array.
void BM_PlainBilinear(benchmark::State &state) {
  Shared &s = Sampling();
  const float *p = s.pixels.data();
  const int32_t n = kSampleSide;
  int k = state.thread_index() * 997;
  float sum = 0;
  for (auto _ : state) {
    double fx = s.u[k & (kPositions - 1)] * n - 0.5, fy = s.v[k & (kPositions - 1)] * n - 0.5;
    double x0 = floor(fx), y0 = floor(fy);
    float tx = (float)(fx - x0), ty = (float)(fy - y0);
    int32_t xa = ((int32_t)x0 % n + n) % n, ya = ((int32_t)y0 % n + n) % n;
    int32_t xb = (xa + 1) % n, yb = (ya + 1) % n;
    const float *a = p + ((size_t)ya * n + xa) * 4, *b = p + ((size_t)ya * n + xb) * 4;
    const float *c = p + ((size_t)yb * n + xa) * 4, *d = p + ((size_t)yb * n + xb) * 4;
    float out[4];
    for (int ch = 0; ch < 4; ch++) {
      float top = a[ch] + (b[ch] - a[ch]) * tx, bottom = c[ch] + (d[ch] - c[ch]) * tx;
      out[ch] = top + ty * (bottom - top);
    }
    sum += out[0];
    k++;
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}

// ---- Building every level ---------------------------------------------------------------------------

const int32_t kBuildSide = 4096;

Image BuildSource(ImagePixelFormat format) {
  static Image floats = nullptr, bytes = nullptr;
  StartUtilities();
  if (!floats) {
    floats = FloatImage(kBuildSide, 3);
    bytes = ImageDuplicate(floats, IMAGE_RGBA);
  }
  return format == IMAGE_RGBAFP ? floats : bytes;
}

// range(0): 1 floats, 0 bytes; range(1): the resampler's threads.
void BM_MipBuildAll(benchmark::State &state) {
  Image image = BuildSource(state.range(0) ? IMAGE_RGBAFP : IMAGE_RGBA);
  ImageTestSetProcessors((int32_t)state.range(1));
  for (auto _ : state) {
    MIPmap *map = MIPmapCreate(image, 1, 1, 1, 1.0f, 1.0f);
    float out[4];
    MIPmapSample(map, 0.5, 0.5, 1.0, out);  // the last level: every level built
    MIPmapDestroy(map);
  }
  ImageTestSetProcessors(0);
  state.SetItemsProcessed(state.iterations() * (int64_t)kBuildSide * kBuildSide);
  state.SetLabel(state.range(0) ? "float" : "bytes");
}

// The baseline: 2 x 2 means over a float RGBA array, halving down to 1 x 1.
void BM_PlainBoxChain(benchmark::State &state) {
  std::vector<float> level((size_t)kBuildSide * kBuildSide * 4, 0.5f);
  for (auto _ : state) {
    const std::vector<float> *src = &level;
    std::vector<float> a, b;
    for (int32_t side = kBuildSide; side > 1; side /= 2) {
      int32_t half = side / 2;
      std::vector<float> &dst = src == &a ? b : a;
      dst.resize((size_t)half * half * 4);
      for (int32_t y = 0; y < half; y++)
        for (int32_t x = 0; x < half; x++)
          for (int c = 0; c < 4; c++) {
            const float *r0 = src->data() + ((size_t)(2 * y) * side + 2 * x) * 4 + c;
            const float *r1 = r0 + (size_t)side * 4;
            dst[((size_t)y * half + x) * 4 + c] = (r0[0] + r0[4] + r1[0] + r1[4]) * 0.25f;
          }
      src = &dst;
    }
    benchmark::DoNotOptimize(src->data());
  }
  state.SetItemsProcessed(state.iterations() * (int64_t)kBuildSide * kBuildSide);
}

// ---- Convolution -----------------------------------------------------------------------------------

const int32_t kConvSide = 4096, kTaps = 31;

std::vector<float> Kernel() {
  std::vector<float> k(kTaps);
  for (int i = 0; i < kTaps; i++)
    k[i] = expf(-0.5f * (float)((i - 15) * (i - 15)) / 49.0f);
  return k;
}

void BM_Convolve(benchmark::State &state) {
  Image source = BuildSource(IMAGE_RGBAFP);
  Image destination = ImageCreate(IMAGE_RGBAFP, kConvSide, kConvSide);
  std::vector<float> k = Kernel();
  ImageTestSetProcessors((int32_t)state.range(0));
  for (auto _ : state)
    if (IUtilConvolution2Pass(source, destination, kTaps, kTaps, 4, 0, k.data(), k.data(), 1) != 0)
      state.SkipWithError("convolution failed");
  ImageTestSetProcessors(0);
  XObjectRelease(destination);
  state.SetItemsProcessed(state.iterations() * (int64_t)kConvSide * kConvSide);
}

// The baseline: one thread, a vertical pass into a float array and a
// horizontal one out of it, each pixel summing its taps with the window
// renormalised at the edges.
void BM_NaiveSeparable(benchmark::State &state) {
  const int32_t n = kConvSide, half = kTaps / 2;
  std::vector<float> src((size_t)n * n * 4, 0.25f), mid(src.size()), out(src.size());
  std::vector<float> k = Kernel();
  float total = 0;
  for (float w : k)
    total += w;
  for (float &w : k)
    w /= total;
  for (auto _ : state) {
    for (int32_t y = 0; y < n; y++)
      for (int32_t x = 0; x < n; x++)
        for (int c = 0; c < 4; c++) {
          float sum = 0, used = 0;
          for (int32_t t = -half; t <= half; t++) {
            int32_t yy = y + t;
            if (yy < 0 || yy >= n)
              continue;
            sum += k[t + half] * src[((size_t)yy * n + x) * 4 + c];
            used += k[t + half];
          }
          mid[((size_t)y * n + x) * 4 + c] = sum / used;
        }
    for (int32_t y = 0; y < n; y++)
      for (int32_t x = 0; x < n; x++)
        for (int c = 0; c < 4; c++) {
          float sum = 0, used = 0;
          for (int32_t t = -half; t <= half; t++) {
            int32_t xx = x + t;
            if (xx < 0 || xx >= n)
              continue;
            sum += k[t + half] * mid[((size_t)y * n + xx) * 4 + c];
            used += k[t + half];
          }
          out[((size_t)y * n + x) * 4 + c] = sum / used;
        }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * (int64_t)n * n);
}

BENCHMARK(BM_MipSample)->Arg(0)->Arg(3)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_PlainBilinear)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_MipBuildAll)->Args({1, 1})->Args({1, 8})->Args({0, 1})->Args({0, 8})
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainBoxChain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Convolve)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)
    ->UseRealTime()->Iterations(2);
BENCHMARK(BM_NaiveSeparable)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
