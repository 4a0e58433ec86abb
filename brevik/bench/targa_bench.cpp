// Reading and writing a 2048 x 2048 Targa file (ImageLoadNoCache and
// ImageSave2 through "$Targa"; true colour of 32 bits, uncompressed, and
// run-length encoded for reading) beside fread and fwrite of the same bytes
// and Pillow opening and loading, and saving, the same picture, timed by
// itself.  Rates are in bytes of the file per second.
#include <benchmark/benchmark.h>
#include <brevik/image.h>
#include <brevik/xcom.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "benchimages.h"

namespace {

const int32_t kSide = 2048;
const size_t kPixelBytes = (size_t)kSide * kSide * 4;

std::string Temp(const char *name) {
  return "/tmp/orvan-targa-" + std::to_string(getpid()) + "-" + name;
}

Image Picture() {
  static Image image = [] {
    BenchStartImages();
    Image im = ImageCreate(IMAGE_RGBA, kSide, kSide);
    XObject w = ImageToWritable(im);
    std::vector<uint8_t> line(kSide * 4);
    for (int32_t y = 0; y < kSide; y++) {
      for (int32_t x = 0; x < kSide; x++)
        for (int c = 0; c < 4; c++)
          line[4 * x + c] = (uint8_t)((x / 8) * 13 + y * c);  // runs of 8 equal pixels
      ImageSetLine(w, (uint32_t)y, IMAGE_RGBA, line.data());
    }
    XObjectRelease(w);
    return im;
  }();
  return image;
}

// The file the saver writes, and a run-length copy made by Pillow.
const std::string &Saved() {
  static std::string path = [] {
    std::string p = Temp("saved.tga");
    ImageSave2(Picture(), IMAGE_TARGA_FORMAT, p.c_str(), nullptr);
    return p;
  }();
  return path;
}

const std::string &RunLength() {
  static std::string path = [] {
    std::string p = Temp("rle.tga");
    std::string cmd = "/usr/bin/python3 -c \"from PIL import Image; Image.open('" + Saved() +
                      "').save('" + p + "', compression='tga_rle')\"";
    if (system(cmd.c_str()) != 0)
      p.clear();
    return p;
  }();
  return path;
}

struct RemoveFiles {
  ~RemoveFiles() {
    unlink(Temp("saved.tga").c_str());
    unlink(Temp("rle.tga").c_str());
  }
} gRemoveFiles;

void BM_TargaRead(benchmark::State &state) {
  const std::string &path = state.range(0) ? RunLength() : Saved();
  BenchLoadEach(state, path, ImageLoadNoCache);
  state.SetLabel(state.range(0) ? "run-length" : "plain");
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kPixelBytes);
}

void BM_TargaWrite(benchmark::State &state) {
  Image image = Picture();
  std::string path = Temp("write.tga");
  for (auto _ : state)
    if (ImageSave2(image, IMAGE_TARGA_FORMAT, path.c_str(), nullptr) != 0)
      state.SkipWithError("the save failed");
  unlink(path.c_str());
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kPixelBytes);
}

void BM_Fread(benchmark::State &state) {
  const std::string &path = Saved();
  std::vector<uint8_t> buffer(kPixelBytes + 18);
  for (auto _ : state) {
    FILE *f = fopen(path.c_str(), "rb");
    size_t n = fread(buffer.data(), 1, buffer.size(), f);
    fclose(f);
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kPixelBytes);
}

void BM_Fwrite(benchmark::State &state) {
  std::vector<uint8_t> buffer(kPixelBytes + 18, 7);
  std::string path = Temp("fwrite.raw");
  for (auto _ : state) {
    FILE *f = fopen(path.c_str(), "wb");
    fwrite(buffer.data(), 1, buffer.size(), f);
    fclose(f);
  }
  unlink(path.c_str());
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kPixelBytes);
}

void BM_Pillow(benchmark::State &state) {
  const char *kinds[] = {"read", "read-rle", "write"};
  int k = (int)state.range(0);
  std::string src = k == 1 ? RunLength() : Saved();
  std::string op = k == 2 ? "im.save('" + Temp("pil.tga") + "')" : "Image.open('" + src + "').load()";
  std::string cmd = "/usr/bin/python3 -c \"import time\nfrom PIL import Image\nim = Image.open('" +
                    Saved() + "'); im.load()\nb = 1e9\nfor _ in range(5):\n  t = time.perf_counter(); " +
                    op + "; b = min(b, time.perf_counter() - t)\nprint(b)\"";
  BenchOutside(state, cmd);
  unlink(Temp("pil.tga").c_str());
  state.SetLabel(kinds[k]);
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kPixelBytes);
}

BENCHMARK(BM_TargaRead)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TargaWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fread)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fwrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pillow)->DenseRange(0, 2)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
