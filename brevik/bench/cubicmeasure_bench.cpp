// Arc length of cubics: the library's rectangle rule (20 speed samples)
// beside 5-point Gauss-Legendre quadrature over [0, 1], for time per call
// and for error (the counter "relerr" is the mean relative error against a
// 64-panel Gauss-Legendre reference).
#include <brevik/cubicmeasure.h>
#include <brevik/cubicops.h>

#include <benchmark/benchmark.h>

#include <math.h>

#include <random>
#include <vector>

namespace {

// Each benchmark walks a set of kCount cubics in a circle, index 1024 wrapping to 0, and so
// averages over many shapes. The length benchmarks then call MeanError after the timed loop, which
// compares a length function with the 64-panel reference outside the measured time. The quadrature
// serves both as that reference and, with one panel, as a contestant.
const int kCount = 1024;

std::vector<Cubic> Cubics() {
  // The fixed seed makes every call return the same curves, so times and errors of different
  // benchmarks are comparable.
  std::mt19937_64 rng(9);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<Cubic> v(kCount);
  for (Cubic &c : v) {
    Vector b[4];
    for (Vector &p : b) p = {u(rng), u(rng), u(rng)};
    CubicBezier(&c, &b[0], &b[1], &b[2], &b[3]);
  }
  return v;
}

// Length of the first derivative at t, the function whose integral over t is the arc length.
double Speed(const Cubic &c, double t) {
  Vector d;
  CubicEval1(&c, t, &d);
  return sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
}

// Gauss-Legendre with 5 nodes on each of n panels of [a, b].
double GaussLegendre5(const Cubic &c, double a, double b, int panels) {
  // Nodes on [-1, 1]; x[i] belongs with w[i], so both tables must keep the same order.
  static const double x[5] = {0.0, -0.5384693101056831, 0.5384693101056831,
                              -0.9061798459386640, 0.9061798459386640};
  static const double w[5] = {0.5688888888888889, 0.4786286704993665, 0.4786286704993665,
                              0.2369268850561891, 0.2369268850561891};
  double h = (b - a) / panels, sum = 0;
  for (int p = 0; p < panels; p++) {
    // m is the panel's midpoint. With one panel on [0, 1], h = 1 and m = 0.5, so the node 0.90618
    // samples t = 0.95309.
    double m = a + (p + 0.5) * h;
    for (int i = 0; i < 5; i++) sum += w[i] * Speed(c, m + 0.5 * h * x[i]);
  }
  // The weights add up to 2, the width of [-1, 1]; half of h scales that to the panel's width.
  return 0.5 * h * sum;
}

double MeanError(const std::vector<Cubic> &v, double (*length)(const Cubic &)) {
  double e = 0;
  for (const Cubic &c : v) {
    double exact = GaussLegendre5(c, 0, 1, 64);
    // Divides by the reference, so each curve must have a nonzero length.
    e += fabs(length(c) - exact) / exact;
  }
  return e / v.size();
}

// Fixes the interval to [0, 1] to fit the function pointer MeanError takes.
double Rectangle(const Cubic &c) { return CubicArcLength(&c, 0, 1); }
double Gauss5(const Cubic &c) { return GaussLegendre5(c, 0, 1, 1); }

void BM_CubicArcLength(benchmark::State &state) {
  std::vector<Cubic> v = Cubics();
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(CubicArcLength(&v[i++ % kCount], 0, 1));
  state.counters["relerr"] = MeanError(v, Rectangle);
}
BENCHMARK(BM_CubicArcLength);

void BM_CubicArcLengthFactored(benchmark::State &state) {
  std::vector<Cubic> v = Cubics();
  std::vector<CubicLengthFactors> f(kCount);
  // The factors are made before the loop, so only their evaluation is timed.
  for (int i = 0; i < kCount; i++) CubicLengthSetup(&v[i], &f[i]);
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(CubicArcLengthFactored(&f[i++ % kCount], 0, 1));
  state.counters["relerr"] = MeanError(v, Rectangle);
}
BENCHMARK(BM_CubicArcLengthFactored);

void BM_GaussLegendre5(benchmark::State &state) {
  std::vector<Cubic> v = Cubics();
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(GaussLegendre5(v[i++ % kCount], 0, 1, 1));
  state.counters["relerr"] = MeanError(v, Gauss5);
}
BENCHMARK(BM_GaussLegendre5);

void BM_CubicDistanceToPoint(benchmark::State &state) {
  std::vector<Cubic> v = Cubics();
  Vector x = {0.3, -0.2, 0.5};
  // Receives a second result through the pointer; only the return value is kept from being
  // optimized away.
  double d;
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(CubicDistanceToPoint(&v[i++ % kCount], &x, &d));
}
BENCHMARK(BM_CubicDistanceToPoint);

}  // namespace
