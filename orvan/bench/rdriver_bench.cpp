// The render driver's file work at 1920 x 1080: storing and recalling a
// frame of four outputs (two colours, two values) beside fwrite of the same
// bytes already in file order, and saving a colour output as a Targa with
// levels, gamma and dither beside the image library saving the raw lines.
#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <brevik/heap.h>
#include <brevik/image.h>
#include <orvan/rdriver.h>
#include <orvan/rsrv.h>
#include <orvan/session.h>
#include <talmor/rndr.h>

#include "client.h"
#include "testframe.h"

namespace {

const int32_t kW = 1920, kH = 1080;

// One engine session and one frame for the whole program, in a folder of its own.
struct Frame {
  std::string folder;
  XObject global = nullptr;
  RenderSettings *settings = nullptr;
  XFrameBuffer *fb = nullptr;
  std::string Path(const char *name) const { return folder + "/" + name; }
  Frame() {
    char pattern[] = "/tmp/rdriverbench.XXXXXX";
    folder = mkdtemp(pattern) ? pattern : "/tmp";
    for (const char *name : {"USER", "PREFS", "CONFIGS", "TEMP", "LOGS", "RESOURCE"}) {
      mkdir(Path(name).c_str(), 0700);
      setenv((std::string("ORVAN_") + name).c_str(), Path(name).c_str(), 1);
    }
    global = orvan_Startup(KaleidoraClientObject(), 0);
    RenderSetFrameDir(folder.c_str());
    settings = RenderSettingsAllocate();
    const int32_t types[4] = {0, 1, 34, 11};
    FillTestFrame(settings, kW, kH, 4, types, 2.2f);
    FrameBufferCreate(nullptr, settings, 0, 0, 0, 0, 1, &fb);
    XFrameBufferRenderBegin(fb, settings);
    RSrvSetFrameStateForTest(settings, fb, nullptr, 1.0, 0, 0, nullptr, 0, 0);
  }
  size_t Bytes() const { return (size_t)kW * kH * (3 + 1 + 3 + 1) * 4; }
};

Frame &TheFrame() {
  static Frame frame;
  return frame;
}

void BM_FrameStore(benchmark::State &state) {
  Frame &f = TheFrame();
  for (auto _ : state)
    benchmark::DoNotOptimize(FrameStore(nullptr, f.fb, f.settings, 0, 0, 0, 0, 1));
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)f.Bytes());
}
BENCHMARK(BM_FrameStore)->Unit(benchmark::kMillisecond);

void BM_FrameRecall(benchmark::State &state) {
  Frame &f = TheFrame();
  FrameStore(nullptr, f.fb, f.settings, 0, 0, 0, 0, 1);
  for (auto _ : state) {
    XObject out = nullptr;
    benchmark::DoNotOptimize(FrameRecall(nullptr, 0, 0, 0, &out));
    XObjectRelease(out);
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)f.Bytes());
}
BENCHMARK(BM_FrameRecall)->Unit(benchmark::kMillisecond);

// The baseline: the same bytes, already big-endian, written with fwrite.
void BM_FwritePreSwapped(benchmark::State &state) {
  Frame &f = TheFrame();
  std::vector<uint32_t> words(f.Bytes() / 4);
  for (size_t i = 0; i < words.size(); i++)
    words[i] = htonl((uint32_t)i);
  const std::string path = f.Path("raw.bin");
  for (auto _ : state) {
    FILE *out = fopen(path.c_str(), "wb");
    fwrite(words.data(), 4, words.size(), out);
    fclose(out);
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)f.Bytes());
}
BENCHMARK(BM_FwritePreSwapped)->Unit(benchmark::kMillisecond);

// Saved lines a second: the colour output through levels, gamma and dither into a Targa.
void BM_SaveProcessedTarga(benchmark::State &state) {
  Frame &f = TheFrame();
  const std::string path = f.Path("processed.tga");
  RenderOutputListSet(f.settings, 0, -1);
  for (auto _ : state)
    benchmark::DoNotOptimize(SaveOutputImage(f.fb, 0, path.c_str(), IMAGE_TARGA_FORMAT,
                                             IMAGE_RGBFP, nullptr, nullptr));
  state.SetItemsProcessed((int64_t)state.iterations() * kH);
}
BENCHMARK(BM_SaveProcessedTarga)->Unit(benchmark::kMillisecond);

void *RawLine(void *data, ImagePixelFormat, int32_t y) {
  typedef float *(*LineFn)(XObject, int32_t);
  XObject rb = (XObject)data;
  return ((LineFn)rb->methods[RENDERBUFFER_SLOT_LINE])(rb, y);
}

// The baseline: the image library saving the buffer's raw lines.
void BM_SaveRawTarga(benchmark::State &state) {
  Frame &f = TheFrame();
  const std::string path = f.Path("raw.tga");
  XObject rb = RSrvOutputBufferForTest(0);
  for (auto _ : state)
    benchmark::DoNotOptimize(ImageSaveIncremental(IMAGE_RGBFP, kW, kH, RawLine, nullptr, rb,
                                                  IMAGE_TARGA_FORMAT, path.c_str(), nullptr,
                                                  nullptr));
  state.SetItemsProcessed((int64_t)state.iterations() * kH);
}
BENCHMARK(BM_SaveRawTarga)->Unit(benchmark::kMillisecond);

}  // namespace
