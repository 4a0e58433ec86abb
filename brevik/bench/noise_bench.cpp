// Noise per sample and per octave count.
#include <brevik/noise.h>

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

// A power of two, so the wrap of the running index i++ % kCount can compile to a mask.
const int kCount = 4096;

std::vector<Vector> Points() {
  std::mt19937_64 rng(8);
  std::uniform_real_distribution<double> u(-100.0, 100.0);
  std::vector<Vector> v(kCount);
  // Braced initialisers are evaluated left to right, so x, y and z take successive draws in a
  // fixed order and the seed reproduces the same points.
  for (Vector &p : v)
    p = {u(rng), u(rng), u(rng)};
  return v;
}

void BM_PNoise3D(benchmark::State &state) {
  std::vector<Vector> v = Points();
  size_t i = 0;
  for (auto _ : state) {
    const Vector &p = v[i++ % kCount];
    benchmark::DoNotOptimize(PNoise3D(p.x, p.y, p.z));
  }
}
BENCHMARK(BM_PNoise3D);

void BM_FNoise3D(benchmark::State &state) {
  std::vector<Vector> v = Points();
  size_t i = 0;
  for (auto _ : state) {
    const Vector &p = v[i++ % kCount];
    // The narrowing from double to float happens inside the timed loop and is part of the figure.
    benchmark::DoNotOptimize(FNoise3D((float)p.x, (float)p.y, (float)p.z));
  }
}
BENCHMARK(BM_FNoise3D);

void BM_PNoiseFractal(benchmark::State &state) {
  std::vector<Vector> v = Points();
  double octaves = (double)state.range(0);
  size_t i = 0;
  for (auto _ : state) {
    const Vector &p = v[i++ % kCount];
    // 0.5 and 2.0 are the same in the flow fractal benchmark below, and only the octave count
    // varies between runs.
    benchmark::DoNotOptimize(PNoiseFractal(p.x, p.y, p.z, 0.5, 2.0, octaves));
  }
}
// Each Arg is a run of its own, so the cost of one more octave can be read from the differences:
// the time at 8 less the time at 4, divided by 4.
BENCHMARK(BM_PNoiseFractal)->Arg(1)->Arg(4)->Arg(8);

void BM_FlowNoise3D(benchmark::State &state) {
  std::vector<Vector> v = Points();
  size_t i = 0;
  for (auto _ : state) {
    const Vector &p = v[i++ % kCount];
    benchmark::DoNotOptimize(FlowNoise3D(p.x, p.y, p.z, 0.7));
  }
}
BENCHMARK(BM_FlowNoise3D);

void BM_FlowNoiseFractal(benchmark::State &state) {
  std::vector<Vector> v = Points();
  int octaves = (int)state.range(0);
  size_t i = 0;
  for (auto _ : state) {
    const Vector &p = v[i++ % kCount];
    benchmark::DoNotOptimize(
        FlowNoiseFractal(p.x, p.y, p.z, 0.5, 2.0, octaves, 1.0, 0.7));
  }
}
// Both counts are also run for PNoiseFractal, so the two fractals can be compared at equal
// octaves.
BENCHMARK(BM_FlowNoiseFractal)->Arg(4)->Arg(8);

// The value comes back as the return, which is what the loop keeps alive; id only receives the
// second output.
void BM_NField1(benchmark::State &state) {
  std::vector<Vector> v = Points();
  size_t i = 0;
  unsigned id;
  for (auto _ : state)
    benchmark::DoNotOptimize(NField1(&v[i++ % kCount], &id, nullptr));
}
BENCHMARK(BM_NField1);

void BM_NField2(benchmark::State &state) {
  std::vector<Vector> v = Points();
  size_t i = 0;
  double f[2];
  unsigned id[2];
  for (auto _ : state) {
    // The results come back through f and id rather than as a return value, so the loop hands f[0]
    // to DoNotOptimize instead of the call itself.
    NField2(&v[i++ % kCount], f, id);
    benchmark::DoNotOptimize(f[0]);
  }
}
BENCHMARK(BM_NField2);

}  // namespace
