// Radiance HDR decoding: a 2048 x 1024 run-length encoded file (written by
// OpenImageIO from a picture of smooth gradients and noise, as skies and
// interiors are) decoded to float RGB in memory by HDRReader, beside
// OpenImageIO's ImageInput::read_image of the same bytes through a memory
// reader.  Neither needs GL.
#include <string.h>

#include <random>
#include <vector>

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>

#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <pyx/gl/hdrreader.h>
#include <pyx/memory.h>

using namespace Velmont::Pyx;

namespace {

// Times two decoders on the same bytes of one generated picture. TheFile() writes and reads back
// the file on first use and keeps it in memory, so disk access stays out of the timed loops. Both
// benchmarks decode into a float RGB buffer allocated beforehand, and are skipped if the file
// could not be made.
constexpr int kWidth = 2048, kHeight = 1024;

// The file's bytes, written once for the program.
const std::vector<unsigned char> &TheFile() {
  static std::vector<unsigned char> *bytes = [] {
    std::vector<float> pixels(size_t(kWidth) * kHeight * 3);
    std::mt19937 rng(1024);
    std::uniform_real_distribution<float> noise(0.0f, 0.05f);
    for (int y = 0; y < kHeight; y++)
      for (int x = 0; x < kWidth; x++) {
        float *p = &pixels[(size_t(y) * kWidth + x) * 3];
        p[0] = 4.0f * float(y) / kHeight + noise(rng);
        p[1] = 0.5f + 0.5f * float(x) / kWidth;
        // A checkerboard of 64-pixel squares: x = 64, y = 0 gives 1 % 2 and so 0.25, while x = 64,
        // y = 64 gives 2 % 2 and so 12.
        p[2] = (x / 64 + y / 64) % 2 ? 0.25f : 12.0f;
      }
    // The directory is deleted when the lambda returns, so the bytes have to be read before that.
    QTemporaryDir dir;
    const std::string path = dir.filePath("sky.hdr").toStdString();
    auto out = OIIO::ImageOutput::create(path);
    OIIO::ImageSpec spec(kWidth, kHeight, 3, OIIO::TypeDesc::FLOAT);
    if (!out || !out->open(path, spec) || !out->write_image(OIIO::TypeDesc::FLOAT, pixels.data()) || !out->close())
      return new std::vector<unsigned char>;
    QFile f(QString::fromStdString(path));
    f.open(QIODevice::ReadOnly);
    const QByteArray data = f.readAll();
    return new std::vector<unsigned char>(data.begin(), data.end());
  }();
  return *bytes;
}

void BM_DecodeHDRReader(benchmark::State &state) {
  const std::vector<unsigned char> &file = TheFile();
  if (file.empty()) return state.SkipWithError("OpenImageIO wrote no file");
  std::vector<float> pixels(size_t(kWidth) * kHeight * 3);
  for (auto _ : state) {
    // The copy is made in each iteration and counts in the time; the other benchmark reads the
    // file's bytes in place.
    auto *block = new uchar[file.size()];
    memcpy(block, file.data(), file.size());
    HDRReader reader(new RawMemory(block, file.size()), QStringLiteral("sky"));
    if (!reader.valid() || !reader.decode(pixels.data())) return state.SkipWithError("not decoded");
    benchmark::DoNotOptimize(pixels.data());
  }
  // Measured in encoded bytes, not in the 24 MiB of decoded floats.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(file.size()));
}
BENCHMARK(BM_DecodeHDRReader)->Unit(benchmark::kMillisecond);

void BM_DecodeOpenImageIO(benchmark::State &state) {
  const std::vector<unsigned char> &file = TheFile();
  if (file.empty()) return state.SkipWithError("OpenImageIO wrote no file");
  std::vector<float> pixels(size_t(kWidth) * kHeight * 3);
  for (auto _ : state) {
    // Declared before the input that reads from it, so it is destroyed after it.
    OIIO::Filesystem::IOMemReader memory(file.data(), file.size());
    // The name only selects the format by its extension; the data comes from memory.
    auto in = OIIO::ImageInput::open("sky.hdr", nullptr, &memory);
    if (!in || !in->read_image(0, 0, 0, 3, OIIO::TypeDesc::FLOAT, pixels.data()))
      return state.SkipWithError("not decoded");
    benchmark::DoNotOptimize(pixels.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(file.size()));
}
BENCHMARK(BM_DecodeOpenImageIO)->Unit(benchmark::kMillisecond);

}  // namespace
