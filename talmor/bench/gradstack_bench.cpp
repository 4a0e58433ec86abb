// GradStackEvaluate of a three-filter stack (a constant, a curve of weight
// 0.5 over it, 2 x + 1 on top) beside the same arithmetic written out in a
// plain loop over one envelope: the price of the chain.
#include <benchmark/benchmark.h>

#include <brevik/ckpt.h>
#include <brevik/undo.h>
#include <brevik/xcom.h>
#include <talmor/grad.h>

namespace {

Env *Curve() {
  static Env *env = nullptr;
  if (!env) {
    CkptInitialize();
    XCOMStartup();
    UndoSysStartup(); /* suspended: every edit made at once */
    GradientStartup();
    env = EnvCreate(nullptr);
    for (int i = 0; i < 10; i++)
      EnvAddKey(env, i * 0.1, (i * 7 % 5) * 0.25);
  }
  return env;
}

void BM_GradStackEvaluate(benchmark::State &state) {
  Env *curve = Curve();
  GradStack *stack = GradStackCreate();
  GradStackAddLinear(stack, nullptr, 0, 2);
  GradStackAddEnvelope(stack, nullptr, curve, 0.5);
  GradStackAddLinear(stack, nullptr, 2, 1);
  double x = 0, sum = 0;
  for (auto _ : state) {
    sum += GradStackEvaluate(stack, x);
    x = x < 1 ? x + 0.001 : 0;
  }
  benchmark::DoNotOptimize(sum);
  GradStackDestroy(stack);
}

void BM_PlainArithmetic(benchmark::State &state) {
  Env *env = Curve();
  double x = 0, sum = 0;
  for (auto _ : state) {
    sum += 2 * (EnvEvaluate(env, x) + 0.5 * 2) + 1;
    x = x < 1 ? x + 0.001 : 0;
  }
  benchmark::DoNotOptimize(sum);
}

BENCHMARK(BM_GradStackEvaluate);
BENCHMARK(BM_PlainArithmetic);

}  // namespace
