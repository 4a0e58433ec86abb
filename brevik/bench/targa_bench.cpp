// Reading and writing a 2048 x 2048 Targa file (ImageLoadNoCache and
// ImageSave2 through "$Targa"; true colour of 32 bits, uncompressed, and
// run-length encoded for reading; true colour of 24 bits, uncompressed, as
// rendered frames are saved) beside fread and fwrite of the 32-bit bytes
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

Image MakePicture(ImagePixelFormat format) {
  BenchStartImages();
  Image im = ImageCreate(format, kSide, kSide);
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
}

Image Picture() {
  static Image image = MakePicture(IMAGE_RGBA);
  return image;
}

Image Picture24() {
  static Image image = MakePicture(IMAGE_RGB);
  return image;
}

// The files the saver writes of the 32-bit (wide) and the 24-bit picture,
// and a run-length copy of the 32-bit one made by Pillow.
const std::string &Saved(bool wide = true) {
  static std::string paths[2];
  std::string &p = paths[wide];
  if (p.empty()) {
    p = Temp(wide ? "saved.tga" : "saved24.tga");
    ImageSave2(wide ? Picture() : Picture24(), IMAGE_TARGA_FORMAT, p.c_str(), nullptr);
  }
  return p;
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
    unlink(Temp("saved24.tga").c_str());
    unlink(Temp("rle.tga").c_str());
  }
} gRemoveFiles;

// Argument 0: plain, 1: run-length (32 bits); 2: plain of 24 bits.
void BM_TargaRead(benchmark::State &state) {
  const int k = (int)state.range(0);
  const std::string &path = k == 2 ? Saved(false) : k == 1 ? RunLength() : Saved();
  BenchLoadEach(state, path, ImageLoadNoCache);
  state.SetLabel(k == 2 ? "plain 24-bit" : k == 1 ? "run-length" : "plain");
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)(k == 2 ? kPixelBytes / 4 * 3 : kPixelBytes));
}

// Argument: the picture's bits per pixel, 32 or 24.
void BM_TargaWrite(benchmark::State &state) {
  const bool wide = state.range(0) == 32;
  Image image = wide ? Picture() : Picture24();
  std::string path = Temp("write.tga");
  for (auto _ : state)
    if (ImageSave2(image, IMAGE_TARGA_FORMAT, path.c_str(), nullptr) != 0)
      state.SkipWithError("the save failed");
  unlink(path.c_str());
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)(wide ? kPixelBytes : kPixelBytes / 4 * 3));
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

BENCHMARK(BM_TargaRead)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TargaWrite)->Arg(32)->Arg(24)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fread)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fwrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pillow)->DenseRange(0, 2)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
