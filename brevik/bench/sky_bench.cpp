// Sky and sun evaluation per call: the Hosek-Wilkie sky (three channels of
// the published distribution) beside the Preetham sky, whose colour sums
// the daylight spectrum at 41 wavelengths on every call; the largest sky
// value, the Hosek-Wilkie sun colour (16 spectral states) and the Preetham
// sun and black-body colours.
#include <brevik/ckpt.h>
#include <brevik/heap.h>
#include <brevik/sky.h>

#include <benchmark/benchmark.h>

#include <math.h>

#include <random>
#include <vector>

namespace {

const int kCount = 4096;

SkyModel *Model() {
  if (!OPAL_CkptData()) CkptInitialize();
  const double albedo[3] = {0.2, 0.2, 0.2};
  return SkyModelSetup(0.4, 0.5, 3.0, albedo);
}

void Release(SkyModel *m) {
  SkyModelCleanup(m);
  FreeHeap(m, sizeof *m);
}

// Directions of the upper hemisphere, Y up.
std::vector<Vector> Directions() {
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<Vector> v(kCount);
  for (Vector &d : v) {
    double z = u(rng), phi = 2 * M_PI * u(rng), r = sqrt(1 - z * z);
    d = {r * cos(phi), z, r * sin(phi)};
  }
  return v;
}

template <double (*Eval)(double *, const SkyModel *, int32_t, double *)>
void BM_Sky(benchmark::State &state) {
  SkyModel *m = Model();
  std::vector<Vector> v = Directions();
  double rgb[3];
  size_t i = 0;
  for (auto _ : state) {
    Vector d = v[i++ % kCount];
    benchmark::DoNotOptimize(Eval(&d.x, m, 1, rgb));
  }
  Release(m);
}
BENCHMARK(BM_Sky<SkyRadiance>)->Name("BM_SkyRadianceHW");
BENCHMARK(BM_Sky<SkyRadiancePreetham>)->Name("BM_SkyRadiancePreetham");

void BM_MaxIrradiance(benchmark::State &state) {
  SkyModel *m = Model();
  double rgb[3];
  for (auto _ : state) benchmark::DoNotOptimize(MaxIrradiance(m, 1, rgb));
  Release(m);
}
BENCHMARK(BM_MaxIrradiance);

void BM_HWSolarColor(benchmark::State &state) {
  SkyModel *m = Model();
  double rgb[3];
  for (auto _ : state) benchmark::DoNotOptimize(HWSolarColor(m, 0.5f, 1.07f, 0.001f, 1.0f, rgb));
  Release(m);
}
BENCHMARK(BM_HWSolarColor);

void BM_SolarColor(benchmark::State &state) {
  double rgb[3];
  for (auto _ : state) benchmark::DoNotOptimize(SolarColor(0.5f, 3.0f, 1.0f, 1.0f, 2.2f, rgb));
}
BENCHMARK(BM_SolarColor);

void BM_BlackbodyColor(benchmark::State &state) {
  double rgb[3];
  for (auto _ : state) benchmark::DoNotOptimize(BlackbodyColor(5500.0, rgb, 1.0));
}
BENCHMARK(BM_BlackbodyColor);

}  // namespace
