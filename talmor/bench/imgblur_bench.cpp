// The image filter stack's blur of a 4096 x 4096 RGBA float image (a
// Gaussian of width and height 2.5: 15 taps each way, RGB) through the
// "ifilt.blur" filter, beside a plain two-pass separable loop (rows, then
// columns, clamped at the edges) and OpenImageIO's ImageBufAlgo::convolve
// with the same two normalised 1-D kernels, one pass each.
#include <math.h>
#include <string.h>

#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include <OpenImageIO/imagebuf.h>
#include <OpenImageIO/imagebufalgo.h>

#include <brevik/cache.h>
#include <brevik/guid.h>
#include <brevik/image.h>
#include <brevik/iutils.h>
#include <talmor/eval.h>
#include <talmor/txtr.h>

#include "../txtr/txtrint.h"
#include "scenebench.h"

namespace {

constexpr int kSize = 4096;

// Start fills this once. The filter reads the image in source, while both baselines read pixels,
// which holds the same values, together with the normalised kernel.
struct Bench {
  Image source = nullptr;
  XObject path = nullptr;  // the blur filter's image path
  std::vector<float> pixels, kernel;
};

Bench &Start() {
  static Bench b;
  static bool started = false;
  if (started)
    return b;
  // This is set before the start-up calls, so a failed start is not tried again. The path then
  // stays null, and BM_BlurFilter skips itself.
  started = true;
  StartSceneBench();
  if (ImageFilterStartup() != 1 || IUtilStartup() != 1)
    return b;
  PortProcessQueued();
  b.pixels.resize((size_t)kSize * kSize * 4);
  // The fixed seed gives the same noise on every run.
  std::mt19937 rng(139);
  std::uniform_real_distribution<float> d(0.0f, 1.0f);
  for (float &p : b.pixels)
    p = d(rng);
  b.source = ImageCreate(IMAGE_RGBAFP, kSize, kSize);
  XObject writable = XObjectQuery(b.source, GUIDLookup(WRITABLEIMAGE_IID_TEXT));
  // Each row is 4096 x 4 floats, so row y begins at float y * 16384 of the array.
  for (int y = 0; y < kSize; y++)
    ImageSetLine(writable, y, IMAGE_RGBAFP, b.pixels.data() + (size_t)y * kSize * 4);
  XObjectRelease(writable);
  Cinema *scene = CinemaCreate(0);
  CineItem *item = CineItemCreate(scene, CineLookupType("iblurfilter"));
  CineEval *eval = CineEvalCreate(scene);
  CineEvalSetAction(eval, CineActionGetDefault(scene, CINE_ACTION_SETUP));
  EvalStack *stack = EvalStackCreate();
  EvalStackSetType(stack, IMAGE_STACK_TYPE);
  ImageStackAddBlurFilter(stack, item, eval);  // the defaults: Gaussian, 2.5 by 2.5, RGB
  XObject filter = EvalStackFilterGetFilter(EvalStackFirstFilter(stack));
  // The path interface is taken from the filter the stack has just built, and it is what
  // BM_BlurFilter calls.
  b.path = XObjectQuery(filter, GUIDLookup(IMAGESTACKPATH_IID_TEXT));
  // With a null buffer the call only gives the number of taps. The second call fills a buffer of
  // that size.
  const int32_t n = ImageFilterBlurKernel(0, 2.5, nullptr, 0);
  b.kernel.resize(n);
  ImageFilterBlurKernel(0, 2.5, b.kernel.data(), n);
  // Dividing by the sum makes the weights add up to 1, so the baselines keep the overall
  // brightness. The sum is taken in double to limit rounding.
  double sum = 0;
  for (float w : b.kernel)
    sum += w;
  for (float &w : b.kernel)
    w = (float)(w / sum);
  return b;
}

void BM_BlurFilter(benchmark::State &state) {
  Bench &b = Start();
  if (!b.path) {
    state.SkipWithError("no blur filter");
    return;
  }
  for (auto _ : state) {
    Image out = nullptr;
    XCOM_METHOD(b.path, STACKPATH_SLOT_APPLY, StackPathApplyFunc)(b.path, 0, b.source, &out);
    benchmark::DoNotOptimize(out);
    // The filter hands back a new image each time. Releasing it here keeps memory level over the
    // iterations, and its cost is in the time.
    XObjectRelease(out);
  }
  state.SetItemsProcessed(state.iterations() * kSize * kSize);
}
// Wall-clock time is used, because by default the library counts only the CPU time of the
// benchmark's own thread and would miss work done on others.
BENCHMARK(BM_BlurFilter)->Unit(benchmark::kMillisecond)->UseRealTime();

// Rows then columns, edge pixels repeated, three channels of four.
void BM_PlainTwoPassLoop(benchmark::State &state) {
  Bench &b = Start();
  // The middle tap is c. With 15 taps c is 7, so a pixel gathers from 7 before it to 7 after it.
  const int n = (int)b.kernel.size(), c = n / 2;
  std::vector<float> rows(b.pixels.size()), out(b.pixels.size());
  for (auto _ : state) {
    for (int y = 0; y < kSize; y++)
      for (int x = 0; x < kSize; x++)
        for (int k = 0; k < 4; k++) {
          const size_t at = ((size_t)y * kSize + x) * 4 + k;
          // Alpha is copied through both passes unchanged, since the blur covers RGB only.
          if (k == 3) {
            rows[at] = b.pixels[at];
            continue;
          }
          float s = 0;
          for (int i = 0; i < n; i++) {
            // Taps beyond the border read the edge pixel. At x = 2 the first tap asks for 2 + 0 -
            // 7 = -5 and gets column 0.
            const int xx = std::min(std::max(x + i - c, 0), kSize - 1);
            s += b.kernel[i] * b.pixels[((size_t)y * kSize + xx) * 4 + k];
          }
          rows[at] = s;
        }
    // The column pass reads the result of the row pass, and up to 7 rows below the current one, so
    // the row pass must have finished the whole image first.
    for (int y = 0; y < kSize; y++)
      for (int x = 0; x < kSize; x++)
        for (int k = 0; k < 4; k++) {
          const size_t at = ((size_t)y * kSize + x) * 4 + k;
          if (k == 3) {
            out[at] = rows[at];
            continue;
          }
          float s = 0;
          for (int i = 0; i < n; i++) {
            // At the bottom row, y = 4095, the last tap asks for 4095 + 14 - 7 = 4102 and gets row
            // 4095.
            const int yy = std::min(std::max(y + i - c, 0), kSize - 1);
            s += b.kernel[i] * rows[((size_t)yy * kSize + x) * 4 + k];
          }
          out[at] = s;
        }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kSize * kSize);
}
BENCHMARK(BM_PlainTwoPassLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenImageIOConvolve(benchmark::State &state) {
  Bench &b = Start();
  const int n = (int)b.kernel.size();
  OIIO::ImageSpec spec(kSize, kSize, 4, OIIO::TypeDesc::FLOAT);
  // This wraps the existing pixels without copying them, so b.pixels must stay in place while src
  // is in use. The kernel images wrap b.kernel in the same way.
  OIIO::ImageBuf src(spec, b.pixels.data());
  OIIO::ImageBuf horizontal(OIIO::ImageSpec(n, 1, 1, OIIO::TypeDesc::FLOAT), b.kernel.data());
  OIIO::ImageBuf vertical(OIIO::ImageSpec(1, n, 1, OIIO::TypeDesc::FLOAT), b.kernel.data());
  // Moving the origin to -7 for 15 taps puts the middle tap at coordinate 0. Without it the kernel
  // would cover 0 to 14 and the result would be shifted.
  horizontal.specmod().x = -(n / 2), horizontal.specmod().full_x = -(n / 2);
  vertical.specmod().y = -(n / 2), vertical.specmod().full_y = -(n / 2);
  OIIO::ROI rgb = OIIO::get_roi(spec);
  // The channel end is exclusive, so 3 selects channels 0, 1 and 2 and leaves out alpha.
  rgb.chend = 3;
  for (auto _ : state) {
    OIIO::ImageBuf rows = OIIO::ImageBufAlgo::convolve(src, horizontal, true, rgb);
    OIIO::ImageBuf out = OIIO::ImageBufAlgo::convolve(rows, vertical, true, rgb);
    benchmark::DoNotOptimize(out.localpixels());
  }
  state.SetItemsProcessed(state.iterations() * kSize * kSize);
}
BENCHMARK(BM_OpenImageIOConvolve)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
