// The buffer-to-image copy, each beside the baseline a user would pick:
// - a 4K colour output copied with bloom at 1 %, 10 % and 100 % bright
//   pixels, beside scipy.ndimage.convolve1d and scipy.signal.fftconvolve
//   blurring the same half-resolution grid (timed in their own process);
// - a repeated zoom-0.25 view (reduced tile levels, kept between views)
//   beside a full-resolution copy followed by ImageResample;
// - a 1080p copy on 1 to 8 workers beside ImageProcessApply of an image
//   of the same size.
#include <stdio.h>
#include <string.h>

#include <string>

#include <benchmark/benchmark.h>

#include <brevik/ckpt.h>
#include <brevik/exotype.h>
#include <brevik/image.h>
#include <brevik/xcom.h>
#include <talmor/rndjob.h>
#include <talmor/svec.h>

namespace {

bool Started() {
  static bool started = (CkptInitialize(), true) && XCOMStartup() && ExoTypeStartup() &&
                        ImageStartup() && SVecStartup() && RenderJobStartup() == 1;
  return started;
}

template <class R, class... A>
R Slot(XObject b, int slot, A... args) {
  return XCOM_METHOD(b, slot, R (*)(XObject, A...))(b, args...);
}

// A w x h frame buffer with one in-memory colour output; every n-th pixel (0: none) is bright.
XFrameBuffer *Frame(int w, int h, int brightEvery, int bloom) {
  RenderSettings *s = RenderSettingsAllocate();
  s->width = w;
  s->height = h;
  RenderOutput *o = &s->outputs[s->outputCount++];
  RenderOutputInit(o);
  o->type = RENDER_OUTPUT_COLOR;
  o->components = 3;
  o->process.bloom = bloom;
  o->process.bloomThreshold = 1.0f;
  o->process.bloomRadius = 0.02f;
  s->outputChannels = 3;
  XFrameBuffer *fb = nullptr;
  if (CKPT_BEGIN()) {
    CkptLatchCode();
    return nullptr;
  }
  fb = XFrameBufferCreate(s, w, h, 0, 0, 0, 0);
  XFrameBufferRenderBegin(fb, s);
  XObject rb = BufferAllocate(fb, "shade.color", nullptr, "", "shade.color", 0, 0);
  CkptEnd();
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      float *p = Slot<float *>(rb, RENDERBUFFER_SLOT_PIXEL, (int32_t)x, (int32_t)y);
      const size_t i = (size_t)y * w + x;
      const float v = brightEvery && i % brightEvery == 0 ? 4.0f : (float)((i * 2654435761u) % 1000) / 1200.0f;
      p[0] = p[1] = p[2] = v;
    }
  XFrameBufferRenderEnd(fb, s);
  RenderSettingsFree(s);
  return fb;
}

void BM_BloomCopy4K(benchmark::State &state) {
  if (!Started()) {
    state.SkipWithError("start-up failed");
    return;
  }
  const int every = (int)state.range(0);
  XFrameBuffer *fb = Frame(3840, 2160, every, 1);
  Image image = ImageCreate(IMAGE_RGBFP, 3840, 2160);
  if (!fb || !image) {
    state.SkipWithError("no frame buffer");
    return;
  }
  ImageProcessSetWorkers(0);
  for (auto _ : state)
    benchmark::DoNotOptimize(BufferCopyToImage(fb, nullptr, 0, 0, 0, image, IMAGE_RGBFP, 0, 0, 1.0, nullptr, 0x80000000u));
  XObjectRelease(image);
  XFrameBufferDestroy(fb);
}
// Every 100th (1 %), 10th (10 %) and every (100 %) pixel bright; 0: none (the copy alone).
BENCHMARK(BM_BloomCopy4K)->Arg(100)->Arg(10)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(2);

// The half-resolution blur alone: 1920 x 1080 cells, radius 22, by scipy (own process).
void ScipyBaseline(benchmark::State &state, const char *blur) {
  const std::string script = std::string("import time, numpy as np\n"
                                         "from scipy.ndimage import convolve1d\n"
                                         "from scipy.signal import fftconvolve\n"
                                         "g = np.random.default_rng(1).random((1080, 1920, 3), dtype=np.float32)\n"
                                         "q = np.arange(23) / 22.0; k = 2.0 ** (-8 * q * q) - 1 / 256\n"
                                         "k = np.concatenate((k[::-1], k[1:])).astype(np.float32); k /= k.sum()\n"
                                         "t = time.perf_counter()\n") +
                             blur + "print(time.perf_counter() - t)\n";
  for (auto _ : state) {
    FILE *p = popen(("/usr/bin/python3 -c '" + script + "'").c_str(), "r");
    double seconds = 0;
    if (!p || fscanf(p, "%lf", &seconds) != 1) {
      if (p)
        pclose(p);
      state.SkipWithError("scipy did not run");
      return;
    }
    pclose(p);
    state.SetIterationTime(seconds);
  }
}
void BM_BloomConvolve1dBaseline(benchmark::State &state) {
  ScipyBaseline(state, "b = g + convolve1d(convolve1d(g, k, axis=0, mode=\"constant\"), k, axis=1, mode=\"constant\")\n");
}
BENCHMARK(BM_BloomConvolve1dBaseline)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
void BM_BloomFftconvolveBaseline(benchmark::State &state) {
  ScipyBaseline(state, "b = g + fftconvolve(g, np.outer(k, k)[..., None], mode=\"same\")\n");
}
BENCHMARK(BM_BloomFftconvolveBaseline)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

// A zoom-0.25 view of a 4K frame, repeated (level-2 tiles built once and kept).
void BM_ZoomQuarterView(benchmark::State &state) {
  if (!Started()) {
    state.SkipWithError("start-up failed");
    return;
  }
  XFrameBuffer *fb = Frame(3840, 2160, 0, 0);
  Image image = ImageCreate(IMAGE_RGBFP, 960, 540);
  for (auto _ : state)
    benchmark::DoNotOptimize(BufferCopyToImage(fb, nullptr, 0, 0, 0, image, IMAGE_RGBFP, 0, 0, 0.25, nullptr, 0x80000000u));
  XObjectRelease(image);
  XFrameBufferDestroy(fb);
}
BENCHMARK(BM_ZoomQuarterView)->Unit(benchmark::kMillisecond);

// The baseline: a full-resolution copy, then ImageResample to a quarter.
void BM_FullCopyThenResampleBaseline(benchmark::State &state) {
  if (!Started()) {
    state.SkipWithError("start-up failed");
    return;
  }
  XFrameBuffer *fb = Frame(3840, 2160, 0, 0);
  Image full = ImageCreate(IMAGE_RGBFP, 3840, 2160), image = ImageCreate(IMAGE_RGBFP, 960, 540);
  XObject writable = ImageToWritable(image);
  for (auto _ : state) {
    BufferCopyToImage(fb, nullptr, 0, 0, 0, full, IMAGE_RGBFP, 0, 0, 1.0, nullptr, 0x80000000u);
    ImageResample(writable, full, 1);
  }
  XObjectRelease(writable);
  XObjectRelease(full);
  XObjectRelease(image);
  XFrameBufferDestroy(fb);
}
BENCHMARK(BM_FullCopyThenResampleBaseline)->Unit(benchmark::kMillisecond);

void BM_Copy1080pWorkers(benchmark::State &state) {
  if (!Started()) {
    state.SkipWithError("start-up failed");
    return;
  }
  XFrameBuffer *fb = Frame(1920, 1080, 0, 0);
  Image image = ImageCreate(IMAGE_RGBFP, 1920, 1080);
  ImageProcessSetWorkers((int32_t)state.range(0));
  for (auto _ : state)
    benchmark::DoNotOptimize(BufferCopyToImage(fb, nullptr, 0, 0, 0, image, IMAGE_RGBFP, 0, 0, 1.0, nullptr, 0x80000000u));
  ImageProcessSetWorkers(0);
  XObjectRelease(image);
  XFrameBufferDestroy(fb);
}
BENCHMARK(BM_Copy1080pWorkers)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ApplyImage1080pBaseline(benchmark::State &state) {
  if (!Started()) {
    state.SkipWithError("start-up failed");
    return;
  }
  XObject object = ImageProcessingCreate();
  Image src = ImageCreate(IMAGE_RGBFP, 1920, 1080), dst = ImageCreate(IMAGE_RGBFP, 1920, 1080);
  ImageProcessSetWorkers((int32_t)state.range(0));
  for (auto _ : state)
    benchmark::DoNotOptimize(ImageProcessApply(object, src, dst, RPROCf_DEFAULT));
  ImageProcessSetWorkers(0);
  XObjectRelease(src);
  XObjectRelease(dst);
  XObjectRelease(object);
}
BENCHMARK(BM_ApplyImage1080pBaseline)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
