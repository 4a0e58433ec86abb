// Pixel finishing and tiles, each beside the baseline a user would pick:
// - ns per pixel of the general pixel operations, the variants chosen for
//   the record and a plain copy;
// - ImageProcessApply on 4096 x 2160 at 1 to 8 workers beside numpy doing
//   the same formulas vectorised (timed in its own process), and the cost
//   of making and ending a worker queue beside a whole 1080p apply;
// - bucket files read into bucket images beside fread with a byte swap and
//   numpy.fromfile('>f4');
// - a cached-tile lookup in a tile tree beside std::map under std::mutex,
//   at 1 and 8 threads.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include <benchmark/benchmark.h>

#include <brevik/btree.h>
#include <brevik/ckpt.h>
#include <brevik/exotype.h>
#include <brevik/image.h>
#include <brevik/mt.h>
#include <brevik/workq.h>
#include <brevik/xcom.h>
#include <talmor/rndjob.h>
#include <talmor/rndr.h>
#include <talmor/svec.h>

namespace {

bool Started() {
  // The static initialiser runs once, and other threads wait for it. The comma expression drops
  // the result of CkptInitialize, and the && chain stops at the first start-up that fails.
  static bool started = (CkptInitialize(), true) && XCOMStartup() && ExoTypeStartup() &&
                        ImageStartup() && SVecStartup() && RenderJobStartup() == 1;
  return started;
}

// A record with every stage active.
RenderProcess Busy() {
  RenderOutput o;
  RenderOutputInit(&o);
  RenderProcess p;
  memset(&p, 0, sizeof p);
  // The record is derived from a default output first. The fields set below would be at risk of
  // being overwritten if they came before this call.
  RenderOutputToRenderProcess(&o, &p, nullptr);
  OrdFree(&o.bins);
  p.toneAmount = 0.5f;
  p.exposure = 1.5f;
  p.saturation = 1.3f;
  p.outputWhite = 1.2f;
  p.outputMinRed = 0.01f;
  return p;
}

// The values repeat exactly from run to run and lie between 0 and 999 / 700, about 1.43, so some
// exceed 1. For i = 1 the product ends in 761, which gives about 1.09.
std::vector<float> Pixels(size_t n) {
  std::vector<float> v(3 * n);
  for (size_t i = 0; i < v.size(); i++)
    v[i] = (float)((i * 2654435761u) % 1000) / 700.0f;
  return v;
}

const size_t kPixels = 4096;

// The colour path of every pixel: the general functions, or the variants chosen once for the record.
template <bool kChosen>
void BM_Finish(benchmark::State &state) {
  RenderProcess p = Busy();
  // Both function pointers are settled before the timed loop, so the choice itself is not
  // measured, and both versions pay for the same indirect calls.
  const RenderPixelColorFunc hs = kChosen ? RenderChooseHueSat(&p, p.flags) : RenderHueSatPixelColor;
  const RenderPixelColorFunc ol = kChosen ? RenderChooseOutputLevel(&p, p.flags) : RenderOutputLevelPixelColor;
  std::vector<float> in = Pixels(kPixels), out(in.size());
  for (auto _ : state) {
    for (size_t i = 0; i < kPixels; i++) {
      float a[3], b[3];
      // The input stage is the same in both versions. The colour then goes from a through hs to b,
      // and through ol to the output.
      RenderInputLevelAndToneMapColor(&p, &in[3 * i], a, -1, -1);
      hs(&p, a, b);
      ol(&p, b, &out[3 * i]);
    }
    benchmark::DoNotOptimize(out.data());
  }
  // The rate is pixels per second, and the invert flag turns it into seconds per pixel. If 4096
  // pixels take 40.96 microseconds, the counter is 1e-8 seconds, shown as 10n.
  state.counters["ns/pixel"] = benchmark::Counter((double)kPixels * state.iterations(),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Finish<false>)->Name("BM_FinishGeneral");
BENCHMARK(BM_Finish<true>)->Name("BM_FinishChosenVariants");

void BM_FinishPlainCopy(benchmark::State &state) {
  std::vector<float> in = Pixels(kPixels), out(in.size());
  for (auto _ : state) {
    memcpy(out.data(), in.data(), in.size() * sizeof(float));
    benchmark::DoNotOptimize(out.data());
    // The clobber makes the compiler treat the written memory as read, so the copy cannot be
    // dropped as a dead store.
    benchmark::ClobberMemory();
  }
  state.counters["ns/pixel"] = benchmark::Counter((double)kPixels * state.iterations(),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FinishPlainCopy);

// ---- Whole images ----

Image FilledImage(int w, int h) {
  Image image = ImageCreate(IMAGE_RGBFP, w, h);
  XObject writable = ImageToWritable(image);
  // One line of pixels is made and written to every row, so the rows of the image are identical.
  std::vector<float> line = Pixels((size_t)w);
  for (int y = 0; y < h; y++)
    ImageSetLine(writable, y, IMAGE_RGBFP, line.data());
  XObjectRelease(writable);
  return image;
}

XObject BusyObject() {
  XObject o = ImageProcessingCreate();
  // Methods are called by their position in the object's table, so both the number and the cast
  // signature must agree with the interface. The compiler checks neither.
  XCOM_METHOD(o, 73, KxResult (*)(XObject, double))(o, 0.5);   // tone amount
  XCOM_METHOD(o, 77, KxResult (*)(XObject, double))(o, 1.3);   // saturation
  XCOM_METHOD(o, 85, KxResult (*)(XObject, double))(o, 1.2);   // output white
  XCOM_METHOD(o, 100, KxResult (*)(XObject, double))(o, 2.2);  // gamma
  return o;
}

void BM_ApplyWorkers(benchmark::State &state) {
  if (!Started()) {
    state.SkipWithError("start-up failed");
    return;
  }
  // The arguments are the number of workers, the width and the height, in that order.
  const int w = (int)state.range(1), h = (int)state.range(2);
  Image src = FilledImage(w, h), dst = ImageCreate(IMAGE_RGBFP, w, h);
  XObject o = BusyObject();
  // The worker count is not tied to this object. It is therefore put back to 0 after the loop, so
  // that the setting does not carry over to later benchmarks.
  ImageProcessSetWorkers((int32_t)state.range(0));
  for (auto _ : state)
    benchmark::DoNotOptimize(ImageProcessApply(o, src, dst, RPROCf_DEFAULT));
  ImageProcessSetWorkers(0);
  // Dividing by 1e6 before the rate is taken gives megapixels. One 4096 x 2160 image counts as
  // about 8.85, so ten applies a second show about 88.5.
  state.counters["Mpixel/s"] = benchmark::Counter((double)w * h * state.iterations() / 1e6,
                                                  benchmark::Counter::kIsRate);
  XObjectRelease(o);
  XObjectRelease(src);
  XObjectRelease(dst);
}
BENCHMARK(BM_ApplyWorkers)
    ->Args({1, 4096, 2160})->Args({2, 4096, 2160})->Args({4, 4096, 2160})->Args({8, 4096, 2160})
    ->Args({8, 1920, 1080})
    ->Unit(benchmark::kMillisecond)->UseRealTime();

// numpy on the same formulas (luminance tone map, saturation, output white, gamma), timed by itself.
void BM_ApplyNumpyBaseline(benchmark::State &state) {
  // The script must hold no single quote, because the command wraps it in single quotes for the
  // shell. It builds its array before reading the clock, so the start of Python and that set-up
  // are not counted. The tone factor at luminance 1 is 1 + 0.5 * (1/2 - 1) = 0.75.
  const char *script =
      "import time, numpy as np\n"
      "c = (np.arange(4096 * 2160 * 3, dtype=np.uint64) * 2654435761 % 1000).astype(np.float32).reshape(2160, 4096, 3) / 700\n"
      "t = time.perf_counter()\n"
      "c = np.maximum(c * np.float32(1.5), 0)\n"
      "L = 0.3 * c[..., 0] + 0.59 * c[..., 1] + 0.11 * c[..., 2]\n"
      "f = 1 + 0.5 * (1 / (1 + L) - 1)\n"
      "c = c * f[..., None]\n"
      "mx = c.max(-1); mn = c.min(-1)\n"
      "s = np.where(mx > 0, (mx - mn) / np.where(mx > 0, mx, 1), 0)\n"
      "c = mx[..., None] - (mx[..., None] - c) * 1.3\n"
      "c = np.maximum(c * 1.2, 0) ** (1 / 2.2)\n"
      "print(time.perf_counter() - t)\n";
  for (auto _ : state) {
    FILE *p = popen(("/usr/bin/python3 -c '" + std::string(script) + "'").c_str(), "r");
    double seconds = 0;
    // The script prints a single number, its own elapsed seconds. If Python or numpy is not
    // available nothing can be parsed, and the benchmark reports that instead of a time.
    if (!p || fscanf(p, "%lf", &seconds) != 1) {
      if (p)
        pclose(p);
      state.SkipWithError("numpy did not run");
      return;
    }
    pclose(p);
    // With manual timing this value replaces the measured time, so launching the process does not
    // count.
    state.SetIterationTime(seconds);
  }
}
BENCHMARK(BM_ApplyNumpyBaseline)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// An empty work function leaves only the cost of the queue itself to be measured.
void NoItem(RWorker, void *, intptr_t *, void *) {}

// Making and ending a worker queue with 8 workers over 8 empty items: what each apply pays.
void BM_WorkerQueuePerApply(benchmark::State &state) {
  if (!Started()) {
    state.SkipWithError("start-up failed");
    return;
  }
  for (auto _ : state) {
    RWorker q = RWorkerCreate(nullptr, NoItem, nullptr);
    // Counting from 1 keeps every item pointer non-null.
    for (intptr_t i = 1; i <= 8; i++)
      RWorkerAddWork(q, (void *)i);
    RWorkerProcessWork(q, 8);
    RWorkerDestroy(q);
  }
}
BENCHMARK(BM_WorkerQueuePerApply)->Unit(benchmark::kMicrosecond)->UseRealTime();

// ---- Bucket files ----

struct BucketSetup {
  // The fields show how far the set-up came: folder stays empty if start-up or the temporary
  // directory failed, and fb is set last.
  std::string folder;
  RenderSettings *settings = nullptr;
  XFrameBuffer *fb = nullptr;
  size_t bytes = 0;
};

BucketSetup *Buckets() {
  // The set-up runs once and is never deleted, so the pointer stays valid for every benchmark that
  // shares it.
  static BucketSetup *s = [] {
    auto *b = new BucketSetup;
    if (!Started())
      return b;
    // The name has to be a writable array, since mkdtemp replaces the X characters in place.
    char name[] = "/tmp/bktbenchXXXXXX";
    if (!mkdtemp(name))
      return b;
    b->folder = name;
    RenderSetBucketDir(name);
    RenderWithNestedBucketFiles(0);
    RenderSettings *st = RenderSettingsAllocate();
    st->width = st->height = 256;
    st->bucketWidth = st->bucketHeight = 256;
    st->region[1] = st->region[3] = 255;
    st->outputCount = 1;
    RenderOutputInit(&st->outputs[0]);
    b->settings = st;
    // The file holds 258 x 258 x 3 values, two pixels more each way than the 256 bucket. That is
    // 199,692 values, or 798,768 bytes.
    std::vector<uint32_t> data(258 * 258 * 3);
    // The bytes are swapped so that a little-endian machine writes big-endian floats, the order
    // that the numpy baseline names as ">f4".
    for (size_t i = 0; i < data.size(); i++)
      data[i] = __builtin_bswap32(0x3f000000u + (uint32_t)(i % 1000));
    char file[64];
    // The read benchmarks build their file name from the same six zeros, so they open the file
    // written here.
    RenderBucketFileName(file, sizeof file, 0, 0, 0, 0, 0, 0);
    FILE *f = fopen((b->folder + "/" + file).c_str(), "wb");
    fwrite(data.data(), 4, data.size(), f);
    // Closing flushes the data, so the whole file is there before anything reads it.
    fclose(f);
    b->bytes = data.size() * 4;
    if (CKPT_BEGIN()) {
      CkptPropagate();
    } else {
      b->fb = XFrameBufferCreate(st, 256, 256, 0, 0, 0, 0);
      CkptEnd();
    }
    return b;
  }();
  return s;
}

void BM_BucketFileRead(benchmark::State &state) {
  BucketSetup *b = Buckets();
  if (!b->fb) {
    state.SkipWithError("set-up failed");
    return;
  }
  for (auto _ : state) {
    Image image = nullptr;
    BucketReadFromFileIntoImage(b->fb, 0, 0, 0, 0, 0, &image);
    // A new image is received on every pass and released here, so its creation and release are
    // part of the measured time.
    if (image)
      XObjectRelease(image);
  }
  state.SetBytesProcessed((int64_t)(b->bytes * state.iterations()));
}
BENCHMARK(BM_BucketFileRead)->Unit(benchmark::kMicrosecond);

void BM_BucketFileFreadSwap(benchmark::State &state) {
  BucketSetup *b = Buckets();
  // Only the file is needed here, so the test is on the folder and not on the frame buffer.
  if (b->folder.empty()) {
    state.SkipWithError("set-up failed");
    return;
  }
  char file[64];
  RenderBucketFileName(file, sizeof file, 0, 0, 0, 0, 0, 0);
  const std::string path = b->folder + "/" + file;
  // The buffer is made once, outside the timed loop, so this baseline pays no allocation for its
  // values.
  std::vector<uint32_t> data(b->bytes / 4);
  for (auto _ : state) {
    FILE *f = fopen(path.c_str(), "rb");
    const size_t n = fread(data.data(), 4, data.size(), f);
    fclose(f);
    // Only the n values actually read are swapped.
    for (size_t i = 0; i < n; i++)
      data[i] = __builtin_bswap32(data[i]);
    benchmark::DoNotOptimize(data.data());
  }
  state.SetBytesProcessed((int64_t)(b->bytes * state.iterations()));
}
BENCHMARK(BM_BucketFileFreadSwap)->Unit(benchmark::kMicrosecond);

void BM_BucketFileNumpyBaseline(benchmark::State &state) {
  BucketSetup *b = Buckets();
  if (b->folder.empty()) {
    state.SkipWithError("set-up failed");
    return;
  }
  char file[64];
  RenderBucketFileName(file, sizeof file, 0, 0, 0, 0, 0, 0);
  // Each launch reads the file 200 times and prints the mean, so the reported time is for one
  // read, and counting b->bytes once per iteration matches it. The conversion to float32 does the
  // byte swap. Python strings use double quotes because the shell takes the single ones.
  const std::string cmd = "/usr/bin/python3 -c 'import time, numpy as np\nt = time.perf_counter()\n"
                          "for i in range(200): a = np.fromfile(\"" + b->folder + "/" + file +
                          "\", dtype=\">f4\").astype(np.float32)\nprint((time.perf_counter() - t) / 200)'";
  for (auto _ : state) {
    FILE *p = popen(cmd.c_str(), "r");
    double seconds = 0;
    if (!p || fscanf(p, "%lf", &seconds) != 1) {
      if (p)
        pclose(p);
      state.SkipWithError("numpy did not run");
      return;
    }
    pclose(p);
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed((int64_t)(b->bytes * state.iterations()));
}
BENCHMARK(BM_BucketFileNumpyBaseline)->UseManualTime()->Iterations(3)->Unit(benchmark::kMicrosecond);

// ---- Cached-tile lookups ----

struct LookupSetup {
  // The frame buffer remains null when the set-up fails, and BM_TileLookup tests for that.
  XFrameBuffer *fb = nullptr;
  RenderSettings *settings = nullptr;
};

LookupSetup *Lookups() {
  static LookupSetup *s = [] {
    auto *l = new LookupSetup;
    if (!Started())
      return l;
    RenderSettings *st = RenderSettingsAllocate();
    st->width = st->height = 2048;
    st->outputCount = 1;
    RenderOutputInit(&st->outputs[0]);
    st->outputs[0].components = 1;
    l->settings = st;
    if (CKPT_BEGIN()) {
      CkptPropagate();
      return l;
    }
    l->fb = XFrameBufferCreate(st, 2048, 2048, 0, 0, 0, 0);
    XFrameBufferRenderBegin(l->fb, st);
    // The buffer is added after the render has begun and before any tile is asked for, since the
    // loads below need a buffer to find.
    BufferAllocate(l->fb, "depth", nullptr, "", "depth", 0, 0);
    CkptEnd();
    // All 64 tiles are loaded once here, so the timed loop asks only for tiles that have been
    // loaded before.
    for (int y = 0; y < 8; y++)
      for (int x = 0; x < 8; x++) {
        RenderTile *t = nullptr;
        BufferLoadTile(l->fb, nullptr, 0, 0, 0, 0, x, y, &t, 0);
      }
    return l;
  }();
  return s;
}

void BM_TileLookup(benchmark::State &state) {
  // With several threads the first one in does the set-up while the others wait on the static
  // initialiser.
  LookupSetup *l = Lookups();
  if (!l->fb) {
    state.SkipWithError("set-up failed");
    return;
  }
  // Each thread starts 7 tiles after the one before it, so they do not all ask for the same tile
  // in step.
  int i = (int)state.thread_index() * 7;
  for (auto _ : state) {
    RenderTile *t = nullptr;
    // The column changes on every pass and the row on every eighth, repeating after 64. Thread 3
    // starts at i = 21, which is column 5, row 2.
    BufferLoadTile(l->fb, nullptr, 0, 0, 0, 0, i % 8, (i / 8) % 8, &t, 0);
    benchmark::DoNotOptimize(t);
    i++;
  }
}
BENCHMARK(BM_TileLookup)->Threads(1)->Threads(8)->UseRealTime();

std::mutex gMapLock;
// The map is filled before main runs and holds the same 64 positions as the tile tree. Column 5,
// row 2 maps to 5 + 8 * 2 = 21.
std::map<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>, int> gMap = [] {
  std::map<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>, int> m;
  for (uint32_t y = 0; y < 8; y++)
    for (uint32_t x = 0; x < 8; x++)
      m[{0, x, y, 0}] = (int)(x + 8 * y);
  return m;
}();

void BM_TileLookupStdMapBaseline(benchmark::State &state) {
  int i = (int)state.thread_index() * 7;
  for (auto _ : state) {
    // The lock is taken although nothing writes to the map here, so that its cost, and the
    // contention at 8 threads, are measured. It is held until the end of each pass.
    std::lock_guard<std::mutex> hold(gMapLock);
    auto it = gMap.find({0, (uint32_t)(i % 8), (uint32_t)((i / 8) % 8), 0});
    benchmark::DoNotOptimize(it);
    i++;
  }
}
BENCHMARK(BM_TileLookupStdMapBaseline)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
