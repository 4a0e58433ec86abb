// The render driver's file work at 1920 x 1080: storing and recalling a
// frame of four outputs (two colours, two values) beside fwrite of the same
// bytes already in file order, and saving a colour output as a Targa with
// levels, gamma and dither beside the image library saving the raw lines.
// Bucket files of a 256 x 256 bucket (a colour and a value output) written
// and read beside numpy's tofile('>f4') and fromfile of the same floats;
// the bake's border expansion of a 4096 x 4096 frame by 16 texels beside a
// scipy distance_transform_edt dilation of the same mask.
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
#include <orvan/bucket.h>
#include <orvan/rdriver.h>
#include <orvan/rsrv.h>
#include <orvan/session.h>
#include <talmor/rndr.h>

#include "../../brevik/bench/benchimages.h"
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

// ---- Bucket files -------------------------------------------------------------------------------

const int32_t kBucket = 256;

// One bucket of a frame whose buckets go to bucket files, its buffers filled.
struct BucketFiles {
  RenderSettings *settings = nullptr;
  XFrameBuffer *fb = nullptr;
  Bucket bucket{};
  BucketWorkItem *item = nullptr;
  BucketFiles() {
    Frame &f = TheFrame();
    RenderSetBucketDir(f.folder.c_str());
    settings = RenderSettingsAllocate();
    const int32_t types[2] = {0, 1};
    FillTestFrame(settings, kBucket, kBucket, 2, types, 1.0f);
    settings->bucketWidth = settings->bucketHeight = kBucket;
    settings->renderType = 3;  // the buffers as they are: no splat
    settings->renderFlags |= RENDERf_BKT_WRITE;
    settings->outputs[1].components = 1;
    settings->outputChannels = 4;
    bucket.settings = settings;
    BucketAllocSamples(&bucket);
    bucket.x0 = bucket.y0 = 0, bucket.x1 = bucket.y1 = kBucket - 1;
    for (int32_t i = 0; i < 2; i++)
      for (size_t p = 0; p < (size_t)3 * (kBucket + 2) * (kBucket + 2); p++)
        bucket.outputBuffers[i][p] = (float)(p % 977) * 0.001f;
    item = (BucketWorkItem *)StdAlloc(64);
    FrameBufferCreate(nullptr, settings, 0, 0, 0, 0, 1, &fb);
  }
  int64_t Bytes() const { return (int64_t)4 * (kBucket + 2) * (kBucket + 2) * 4; }
  // The frame state is this frame's while a bucket benchmark runs, the driver frame's after.
  void Enter() { RSrvSetFrameStateForTest(settings, fb, nullptr, 1.0, 0, 0, nullptr, 0, 0); }
  void Leave() {
    Frame &f = TheFrame();
    RSrvSetFrameStateForTest(f.settings, f.fb, nullptr, 1.0, 0, 0, nullptr, 0, 0);
  }
};

BucketFiles &TheBucket() {
  static BucketFiles b;
  return b;
}

void BM_BucketFileWrite(benchmark::State &state) {
  BucketFiles &b = TheBucket();
  b.Enter();
  for (auto _ : state)
    BucketWriteToFile(nullptr, &b.bucket, b.item);
  b.Leave();
  state.SetBytesProcessed(state.iterations() * b.Bytes());
}
BENCHMARK(BM_BucketFileWrite)->Unit(benchmark::kMillisecond);

void BM_BucketFileRead(benchmark::State &state) {
  BucketFiles &b = TheBucket();
  b.Enter();
  BucketWriteToFile(nullptr, &b.bucket, b.item);
  for (auto _ : state)
    benchmark::DoNotOptimize(BucketReadFromFile(nullptr, b.settings, 0, 0, 1, nullptr));
  b.Leave();
  state.SetBytesProcessed(state.iterations() * b.Bytes());
}
BENCHMARK(BM_BucketFileRead)->Unit(benchmark::kMillisecond);

// numpy on the same floats: a (258, 258, 3) and a (258, 258) block, best of five.
const char kNumpyBucket[] = R"(
import time, os, numpy as np
n = 258
a = (np.arange(n * n * 3) %% 977 * 0.001).astype(np.float32).reshape(n, n, 3); b = a[:, :, 0].copy()
path = '/tmp/orvan-bktnumpy-%%d.tmp' %% os.getpid()
def write():
    with open(path, 'wb') as f:
        a.astype('>f4').tofile(f); b.astype('>f4').tofile(f)
def read():
    np.fromfile(path, dtype='>f4')
write()
best = 1e9
for _ in range(5):
    t = time.perf_counter(); %s(); best = min(best, time.perf_counter() - t)
os.unlink(path)
print(best)
)";

void BM_NumpyBucketFile(benchmark::State &state) {
  char script[2048];
  snprintf(script, sizeof script, kNumpyBucket, state.range(0) == 0 ? "write" : "read");
  const std::string path = TheFrame().Path("numpy-bucket.py");
  FILE *f = fopen(path.c_str(), "w");
  fputs(script, f);
  fclose(f);
  BenchOutside(state, "/usr/bin/python3 " + path);
  state.SetBytesProcessed(state.iterations() * TheBucket().Bytes());
  state.SetLabel(state.range(0) == 0 ? "tofile('>f4')" : "fromfile('>f4')");
}
BENCHMARK(BM_NumpyBucketFile)->Arg(0)->Arg(1)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- Bake borders ------------------------------------------------------------------------------

const int32_t kBake = 4096, kBorder = 16;

// A 4096 x 4096 bake frame whose alpha covers a grid of 64 discs (the UV islands).
struct BakeFrame {
  RenderSettings *settings = nullptr;
  XFrameBuffer *fb = nullptr;
  BakeFrame() {
    settings = RenderSettingsAllocate();
    const int32_t types[2] = {0, 1};
    FillTestFrame(settings, kBake, kBake, 2, types, 1.0f);
    FrameBufferCreate(nullptr, settings, 0, 0, 0, 0, 1, &fb);
  }
  // The islands afresh: colour a gradient inside the discs, 0 outside.
  void Reset(XObject colour, XObject alpha) {
    for (int32_t y = 0; y < kBake; y++)
      for (int32_t x = 0; x < kBake; x++) {
        const int32_t dx = x % 512 - 256, dy = y % 512 - 256;
        const bool in = dx * dx + dy * dy < 200 * 200;
        float *c = RenderBufferPixel(colour, x, y);
        c[0] = in ? x * 1e-3f : 0, c[1] = in ? y * 1e-3f : 0, c[2] = in ? 1 : 0;
        RenderBufferPixel(alpha, x, y)[0] = in ? 1.0f : 0.0f;
      }
  }
};

void BM_BorderExpand(benchmark::State &state) {
  static BakeFrame b;
  RSrvSetFrameStateForTest(b.settings, b.fb, nullptr, 1.0, 0, 0, nullptr, 0, 0);
  XObject colour = RSrvOutputBufferForTest(0), alpha = RSrvOutputBufferForTest(1);
  for (auto _ : state) {
    state.PauseTiming();
    b.Reset(colour, alpha);
    state.ResumeTiming();
    BorderExpand(colour, alpha, kBorder);
    BorderExpand(alpha, alpha, kBorder);
  }
  Frame &f = TheFrame();
  RSrvSetFrameStateForTest(f.settings, f.fb, nullptr, 1.0, 0, 0, nullptr, 0, 0);
  state.SetItemsProcessed(state.iterations() * (int64_t)kBake * kBake);
}
BENCHMARK(BM_BorderExpand)->Unit(benchmark::kMillisecond)->Iterations(3);

// scipy: the nearest covered texel of every texel (distance_transform_edt with its
// indices), its colour taken within 16 texels, best of three.
const char kScipyDilation[] = R"(
import time, numpy as np
from scipy import ndimage
n = 4096
y, x = np.mgrid[0:n, 0:n]
mask = (x % 512 - 256) ** 2 + (y % 512 - 256) ** 2 < 200 * 200
colour = np.zeros((n, n, 3), np.float32)
colour[mask] = np.stack([x[mask] * 1e-3, y[mask] * 1e-3, np.ones(mask.sum())], axis=1)
best = 1e9
for _ in range(3):
    t = time.perf_counter()
    d, (iy, ix) = ndimage.distance_transform_edt(~mask, return_indices=True)
    grow = (d > 0) & (d < 16)
    out = colour.copy()
    out[grow] = colour[iy[grow], ix[grow]]
    best = min(best, time.perf_counter() - t)
print(best)
)";

void BM_ScipyDilation(benchmark::State &state) {
  const std::string path = TheFrame().Path("scipy-dilation.py");
  FILE *f = fopen(path.c_str(), "w");
  fputs(kScipyDilation, f);
  fclose(f);
  BenchOutside(state, "/usr/bin/python3 " + path);
  state.SetItemsProcessed(state.iterations() * (int64_t)kBake * kBake);
}
BENCHMARK(BM_ScipyDilation)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
