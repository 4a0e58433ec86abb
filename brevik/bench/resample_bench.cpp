// Resampling a 4096 x 4096 RGBA byte image to 1024 x 1024 (ImageResample,
// box and Gaussian) on 1, 2, 4 and 8 worker threads, beside Pillow
// (Image.reduce(4) and resize with the BOX filter; Pillow has no Gaussian
// filter) and ImageMagick (convert -filter Box / Gaussian -resize, one
// thread and eight: MAGICK_THREAD_LIMIT), both timed by themselves on the
// same pixels held in memory (ImageMagick's reading and writing of the raw
// pixels is timed alone and taken off).
#include <benchmark/benchmark.h>
#include <brevik/image.h>
#include <brevik/xcom.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "benchimages.h"

namespace {

const int32_t kSource = 4096, kTarget = 1024;

Image Source() {
  static Image image = [] {
    BenchStartImages();
    Image im = ImageCreate(IMAGE_RGBA, kSource, kSource);
    XObject w = ImageToWritable(im);
    std::vector<uint8_t> line(kSource * 4);
    uint32_t x = 1;
    for (int32_t y = 0; y < kSource; y++) {
      for (auto &b : line) {
        x = x * 1664525u + 1013904223u;
        b = (uint8_t)(x >> 24);
      }
      ImageSetLine(w, (uint32_t)y, IMAGE_RGBA, line.data());
    }
    XObjectRelease(w);
    return im;
  }();
  return image;
}

void BM_Resample(benchmark::State &state) {
  Image src = Source();
  int32_t mode = (int32_t)state.range(0), threads = (int32_t)state.range(1);
  ImageTestSetProcessors(threads);
  Image dst = ImageCreate(IMAGE_RGBA, kTarget, kTarget);
  for (auto _ : state)
    ImageResample(dst, src, mode);
  ImageTestSetProcessors(0);
  XObjectRelease(dst);
  state.SetLabel(mode == IMAGE_RESAMPLE_BOX ? "box" : "gaussian");
  state.SetItemsProcessed(state.iterations() * (int64_t)kSource * kSource);
}

void BM_ResampleSingleThread(benchmark::State &state) {
  Image src = Source();
  Image dst = ImageCreate(IMAGE_RGBA, kTarget, kTarget);
  for (auto _ : state)
    ImageResample_ST(dst, src, (int32_t)state.range(0));
  XObjectRelease(dst);
  state.SetLabel(state.range(0) == IMAGE_RESAMPLE_BOX ? "box" : "gaussian");
  state.SetItemsProcessed(state.iterations() * (int64_t)kSource * kSource);
}

const char kPillow[] = R"(
import time, numpy as np
from PIL import Image
im = Image.fromarray(np.random.default_rng(1).integers(0, 256, (4096, 4096, 4), dtype=np.uint8), 'RGBA')
best = 1e9
for _ in range(3):
    t = time.perf_counter()
    %s
    best = min(best, time.perf_counter() - t)
print(best)
)";

void BM_Pillow(benchmark::State &state) {
  const char *op = state.range(0) == 0 ? "im.reduce(4)" : "im.resize((1024, 1024), Image.BOX)";
  char script[1024];
  snprintf(script, sizeof script, kPillow, op);
  std::string path = "/tmp/orvan-resample-pil-" + std::to_string(getpid()) + ".py";
  FILE *f = fopen(path.c_str(), "w");
  fputs(script, f);
  fclose(f);
  BenchOutside(state, "/usr/bin/python3 " + path);
  unlink(path.c_str());
  state.SetLabel(state.range(0) == 0 ? "reduce(4)" : "resize BOX");
}

// ImageMagick on raw pixels in a file: the resize's time less that of the
// same read and write without it (each the best of three).
void BM_ImageMagick(benchmark::State &state) {
  static std::string raw = [] {
    std::string path = "/tmp/orvan-resample-" + std::to_string(getpid()) + ".rgba";
    FILE *f = fopen(path.c_str(), "wb");
    std::vector<uint8_t> line(kSource * 4);
    for (int32_t y = 0; y < kSource; y++) {
      for (size_t i = 0; i < line.size(); i++)
        line[i] = (uint8_t)(i * 31 + y);
      fwrite(line.data(), 1, line.size(), f);
    }
    fclose(f);
    static struct Remove {
      std::string path;
      ~Remove() { unlink(path.c_str()); }
    } remove{path};
    return path;
  }();
  const char *filter = state.range(0) == IMAGE_RESAMPLE_BOX ? "Box" : "Gaussian";
  std::string limit = "MAGICK_THREAD_LIMIT=" + std::to_string(state.range(1)) + " ";
  std::string in = "/usr/bin/convert -size 4096x4096 -depth 8 rgba:" + raw;
  std::string timed =
      "/usr/bin/python3 -c \"import subprocess, time\n"
      "def best(cmd):\n"
      "  b = 1e9\n"
      "  for _ in range(3):\n"
      "    t = time.perf_counter(); subprocess.run(cmd, shell=True, check=True); b = min(b, time.perf_counter() - t)\n"
      "  return b\n"
      "print(max(0.0, best('" + limit + in + " -filter " + filter + " -resize 1024x1024 rgba:/dev/null') - best('" +
      limit + in + " rgba:/dev/null')))\"";
  BenchOutside(state, timed);
  state.SetLabel(std::string(filter) + " threads " + std::to_string(state.range(1)));
}

BENCHMARK(BM_Resample)
    ->ArgsProduct({{IMAGE_RESAMPLE_BOX, IMAGE_RESAMPLE_GAUSSIAN}, {1, 2, 4, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ResampleSingleThread)
    ->Arg(IMAGE_RESAMPLE_BOX)
    ->Arg(IMAGE_RESAMPLE_GAUSSIAN)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pillow)->Arg(0)->Arg(1)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImageMagick)
    ->ArgsProduct({{IMAGE_RESAMPLE_BOX, IMAGE_RESAMPLE_GAUSSIAN}, {1, 8}})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
