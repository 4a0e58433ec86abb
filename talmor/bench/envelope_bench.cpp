// EnvEvaluate beside what a user would write instead: a sorted vector of key
// times searched with std::upper_bound, then the same Hermite arithmetic.
// Envelopes of 10, 1,000 and 100,000 keys, evaluated at sequential times
// (each close after the last: the search hints hit) and at random times.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include <brevik/ckpt.h>
#include <brevik/undo.h>
#include <brevik/xcom.h>
#include <talmor/grad.h>

namespace {

struct Curve {
  Env *env = nullptr;
  std::vector<double> times, values, slopes;
};

// One envelope per size, made once: smooth keys at irregular times.
Curve &CurveOf(int64_t keys) {
  static std::vector<std::pair<int64_t, Curve *>> made;
  for (auto &m : made)
    if (m.first == keys)
      return *m.second;
  static bool started = false;
  if (!started) {
    CkptInitialize();
    XCOMStartup();
    UndoSysStartup(); /* suspended: every edit made at once */
    started = true;
  }
  Curve *c = new Curve;
  c->env = EnvCreate(nullptr);
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> gap(0.01, 0.05), value(-1, 1);
  double t = 0;
  for (int64_t i = 0; i < keys; i++) {
    t += gap(rng);
    EnvAddKey(c->env, t, value(rng));
  }
  for (EnvKey *k = EnvFirstKey(c->env); k; k = EnvNextKey(c->env, EnvKeyTime(k))) {
    c->times.push_back(EnvKeyTime(k));
    c->values.push_back(EnvKeyValue(c->env, k));
    c->slopes.push_back(EnvKeyGetSlopeValue(c->env, k, 0));
  }
  made.push_back({keys, c});
  return *c;
}

// The baseline: bisection over the times, the Hermite span.
double Baseline(const Curve &c, double t) {
  size_t n = c.times.size();
  if (t <= c.times[0])
    return c.values[0];
  if (t >= c.times[n - 1])
    return c.values[n - 1];
  size_t i = (size_t)(std::upper_bound(c.times.begin(), c.times.end(), t) - c.times.begin()) - 1;
  double gap = c.times[i + 1] - c.times[i], u = (t - c.times[i]) / gap;
  double h1 = 3 * u * u - 2 * u * u * u, h0 = 1 - h1, h2 = u - 2 * u * u + u * u * u, h3 = u * u * u - u * u;
  return (c.slopes[i] * h2 + c.slopes[i + 1] * h3) * gap + c.values[i] * h0 + c.values[i + 1] * h1;
}

std::vector<double> RandomTimes(const Curve &c) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> u(c.times.front(), c.times.back());
  std::vector<double> t(4096);
  for (double &x : t)
    x = u(rng);
  return t;
}

template <bool kEnvelope>
void Sequential(benchmark::State &state) {
  Curve &c = CurveOf(state.range(0));
  double t0 = c.times.front(), span = c.times.back() - t0, step = span / 100003.0, t = t0;
  double sum = 0;
  for (auto _ : state) {
    sum += kEnvelope ? EnvEvaluate(c.env, t) : Baseline(c, t);
    t += step;
    if (t > t0 + span)
      t = t0;
  }
  benchmark::DoNotOptimize(sum);
}

template <bool kEnvelope>
void Random(benchmark::State &state) {
  Curve &c = CurveOf(state.range(0));
  std::vector<double> times = RandomTimes(c);
  size_t i = 0;
  double sum = 0;
  for (auto _ : state) {
    double t = times[i++ & 4095];
    sum += kEnvelope ? EnvEvaluate(c.env, t) : Baseline(c, t);
  }
  benchmark::DoNotOptimize(sum);
}

void EnvEvaluateSequential(benchmark::State &s) { Sequential<true>(s); }
void UpperBoundSequential(benchmark::State &s) { Sequential<false>(s); }
void EnvEvaluateRandom(benchmark::State &s) { Random<true>(s); }
void UpperBoundRandom(benchmark::State &s) { Random<false>(s); }

BENCHMARK(EnvEvaluateSequential)->Arg(10)->Arg(1000)->Arg(100000);
BENCHMARK(UpperBoundSequential)->Arg(10)->Arg(1000)->Arg(100000);
BENCHMARK(EnvEvaluateRandom)->Arg(10)->Arg(1000)->Arg(100000);
BENCHMARK(UpperBoundRandom)->Arg(10)->Arg(1000)->Arg(100000);

}  // namespace
