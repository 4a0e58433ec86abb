// Loading ImageMagick Targa files of 1024 x 1024 (true colour of 24 bits,
// plain; of 32 bits, run-length coded): ImageLoad answered by the load
// cache, and ImageLoadNoCache reading the file, beside Pillow opening and
// loading the same files (timed by itself).  Rates are in bytes of pixels
// per second.
#include <benchmark/benchmark.h>
#include <brevik/image.h>
#include <brevik/xcom.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "benchimages.h"

namespace {

const int32_t kSide = 1024;

std::string Temp(const char *name) {
  return "/tmp/orvan-imgload-" + std::to_string(getpid()) + "-" + name;
}

// The two files, made once by ImageMagick.
const std::string &File(int kind) {
  static std::string paths[2] = {Temp("plain.tga"), Temp("rle.tga")};
  static bool made = [] {
    BenchStartImages();
    std::string plasma = "/usr/bin/convert -size 1024x1024 plasma:fractal -seed 5 -depth 8 ";
    return system((plasma + "-compress none 'tga:" + paths[0] + "'").c_str()) == 0 &&
           system((plasma + "-alpha on -compress RLE 'tga:" + paths[1] + "'").c_str()) == 0;
  }();
  (void)made;
  return paths[kind];
}

struct RemoveFiles {
  ~RemoveFiles() {
    unlink(Temp("plain.tga").c_str());
    unlink(Temp("rle.tga").c_str());
  }
} gRemoveFiles;

int64_t PixelBytes(int kind) { return (int64_t)kSide * kSide * (kind ? 4 : 3); }

void BM_ImageLoadCached(benchmark::State &state) {
  int kind = (int)state.range(0);
  const std::string &path = File(kind);
  Image first = ImageLoad(path.c_str(), nullptr);
  if (!first) {
    state.SkipWithError("the file does not load");
    return;
  }
  for (auto _ : state) {
    Image image = ImageLoad(path.c_str(), nullptr);
    XObjectRelease(image);
  }
  XObjectRelease(first);
  ILoadCachePurgeImmediate(path.c_str());
  state.SetLabel(kind ? "run-length" : "plain");
  state.SetBytesProcessed(state.iterations() * PixelBytes(kind));
}

void BM_ImageLoadNoCache(benchmark::State &state) {
  int kind = (int)state.range(0);
  const std::string &path = File(kind);
  BenchLoadEach(state, path, ImageLoadNoCache);
  state.SetLabel(kind ? "run-length" : "plain");
  state.SetBytesProcessed(state.iterations() * PixelBytes(kind));
}

void BM_PillowLoad(benchmark::State &state) {
  int kind = (int)state.range(0);
  std::string cmd = "/usr/bin/python3 -c \"import time\nfrom PIL import Image\nb = 1e9\n"
                    "for _ in range(7):\n  t = time.perf_counter(); Image.open('" +
                    File(kind) + "').load(); b = min(b, time.perf_counter() - t)\nprint(b)\"";
  BenchOutside(state, cmd);
  state.SetLabel(kind ? "run-length" : "plain");
  state.SetBytesProcessed(state.iterations() * PixelBytes(kind));
}

BENCHMARK(BM_ImageLoadCached)->DenseRange(0, 1);
BENCHMARK(BM_ImageLoadNoCache)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PillowLoad)->DenseRange(0, 1)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
