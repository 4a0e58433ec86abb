// Line conversion (ImageLineTranslate) between byte and float formats of
// 1, 3 and 4 channels, lines of 4096 pixels, beside the scalar loop a user
// would write (x / 255.0f one way, lrintf of the clamped x * 255 the other)
// and memcpy of the source line's bytes; then conversions that also change
// the channel count.  Rates are in bytes of the source line per second.
#include <benchmark/benchmark.h>
#include <brevik/image.h>
#include <math.h>
#include <string.h>

#include <vector>

#include "benchimages.h"

namespace {

const uint32_t kPixels = 4096;

// kBytes, kFloats and Channels share one index, the benchmark argument 0 to 2, so their entries
// must stay in the same order: 1, 3 and 4 channels.
const ImagePixelFormat kBytes[] = {IMAGE_GREY, IMAGE_RGB, IMAGE_RGBA};
const ImagePixelFormat kFloats[] = {IMAGE_GREYFP, IMAGE_RGBFP, IMAGE_RGBAFP};

int Channels(int index) { return index == 0 ? 1 : index == 1 ? 3 : 4; }

// The cast wraps modulo 256, and as 7 is odd the line runs through all 256 byte values: item 0 is
// 3, item 36 is 255 and item 37 is 6.
std::vector<uint8_t> ByteLine(int channels) {
  std::vector<uint8_t> v(kPixels * channels);
  for (size_t i = 0; i < v.size(); i++)
    v[i] = (uint8_t)(i * 7 + 3);
  return v;
}

// Values run from -0.05 to 1.049, past both ends of 0 to 1, so the clamping is exercised too: item
// 1 is -0.013 and item 29 is 1.023.
std::vector<float> FloatLine(int channels) {
  std::vector<float> v(kPixels * channels);
  for (size_t i = 0; i < v.size(); i++)
    v[i] = (float)((i * 37) % 1100) / 1000.0f - 0.05f;
  return v;
}

void BM_ByteToFloat(benchmark::State &state) {
  int c = Channels((int)state.range(0));
  std::vector<uint8_t> in = ByteLine(c);
  std::vector<float> out(in.size());
  for (auto _ : state) {
    ImageLineTranslate(in.data(), out.data(), kBytes[state.range(0)], kFloats[state.range(0)],
                       kPixels);
    benchmark::DoNotOptimize(out.data());
  }
  // The source holds one byte per channel, so its element count is its size in bytes: 12288 for
  // three channels.
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)in.size());
}

void BM_ByteToFloatScalar(benchmark::State &state) {
  int c = Channels((int)state.range(0));
  std::vector<uint8_t> in = ByteLine(c);
  std::vector<float> out(in.size());
  for (auto _ : state) {
    for (size_t i = 0; i < in.size(); i++)
      out[i] = in[i] / 255.0f;
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)in.size());
}

void BM_FloatToByte(benchmark::State &state) {
  int c = Channels((int)state.range(0));
  std::vector<float> in = FloatLine(c);
  std::vector<uint8_t> out(in.size());
  for (auto _ : state) {
    ImageLineTranslate(in.data(), out.data(), kFloats[state.range(0)], kBytes[state.range(0)],
                       kPixels);
    benchmark::DoNotOptimize(out.data());
  }
  // in.size() counts floats, hence the factor 4: a four-channel line is 4096 * 4 * 4 = 65536
  // bytes.
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)in.size() * 4);
}

void BM_FloatToByteScalar(benchmark::State &state) {
  int c = Channels((int)state.range(0));
  std::vector<float> in = FloatLine(c);
  std::vector<uint8_t> out(in.size());
  for (auto _ : state) {
    for (size_t i = 0; i < in.size(); i++) {
      // Clamping has to come before the cast to a byte, which would wrap: 1.04 would scale to 265
      // and end up as 9.
      float x = in[i] < 0 ? 0 : in[i] > 1 ? 1 : in[i];
      // lrintf rounds to nearest in the default rounding mode where a plain cast would cut off:
      // 0.5 scales to 127.5 and gives 128, not 127.
      out[i] = (uint8_t)lrintf(x * 255.0f);
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)in.size() * 4);
}

void BM_Memcpy(benchmark::State &state) {
  size_t bytes = (size_t)state.range(0);
  std::vector<uint8_t> in(bytes, 1), out(bytes);
  for (auto _ : state) {
    memcpy(out.data(), in.data(), bytes);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)bytes);
}

// Conversions that also change the channel count.
void BM_Mixed(benchmark::State &state) {
  // The benchmark argument picks a row, so the range registered for BM_Mixed must match the eight
  // rows here.
  static const ImagePixelFormat pairs[][2] = {
      {IMAGE_RGB, IMAGE_RGBAFP}, {IMAGE_GREY, IMAGE_RGBAFP}, {IMAGE_RGBAFP, IMAGE_RGB},
      {IMAGE_RGBAFP, IMAGE_GREY}, {IMAGE_RGBA, IMAGE_GREY}, {IMAGE_RGBA, IMAGE_RGB},
      {IMAGE_RGB, IMAGE_RGBA},    {IMAGE_GREY, IMAGE_RGB}};
  ImagePixelFormat from = pairs[state.range(0)][0], to = pairs[state.range(0)][1];
  // 16 bytes per pixel is four floats, the widest format in the table, so both buffers are large
  // enough for every pair.
  std::vector<uint8_t> in(kPixels * 16), out(kPixels * 16);
  // Keeping bytes at or below 0x3F means that any four of them read as a float are finite, not
  // negative and below 1. On a little-endian machine bytes 60 to 63 give 0x3F3E3D3C, about 0.743.
  for (size_t i = 0; i < in.size(); i++)
    in[i] = (uint8_t)(i & 0x3F);
  for (auto _ : state) {
    ImageLineTranslate(in.data(), out.data(), from, to, kPixels);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetLabel(std::to_string(from) + "->" + std::to_string(to));
  // Counted in pixels, because the bytes per source pixel differ from pair to pair.
  state.SetItemsProcessed((int64_t)state.iterations() * kPixels);
}

BENCHMARK(BM_ByteToFloat)->DenseRange(0, 2);
BENCHMARK(BM_ByteToFloatScalar)->DenseRange(0, 2);
BENCHMARK(BM_FloatToByte)->DenseRange(0, 2);
BENCHMARK(BM_FloatToByteScalar)->DenseRange(0, 2);
// The sizes match source lines above: 4096, 12288 and 16384 bytes for the byte formats, and 65536
// for four float channels.
BENCHMARK(BM_Memcpy)->Arg(4096)->Arg(4096 * 3)->Arg(4096 * 4)->Arg(4096 * 16);
BENCHMARK(BM_Mixed)->DenseRange(0, 7);

}  // namespace
