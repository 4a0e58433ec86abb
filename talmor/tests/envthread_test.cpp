// ctest label: thread (also run under ThreadSanitizer)
// Evaluation from many threads at once: eight threads evaluating one
// envelope a million times each get the results of one thread, and
// gradients hand their curve for time 0 to threads that never built it.
#include <gtest/gtest.h>

#include <math.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "faultinject.h"
#include "gradtest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartGradUnits, StopGradUnits, true);

// An envelope with every kind of span: Hermite, weighted Bezier, linear
// ends, stepped, and repeats outside.
Env *MixedEnv() {
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(-5, 5);
  std::vector<KeySpec> keys;
  static const int32_t types[] = {ENV_SLOPE_SMOOTH, ENV_SLOPE_AUTO, ENV_SLOPE_MANUAL, ENV_SLOPE_LINEAROUT,
                                  ENV_SLOPE_LINEARIN, ENV_SLOPE_AUTOFLAT, ENV_SLOPE_STEPPED};
  for (int i = 0; i < 60; i++)
    keys.push_back({i * 0.25, u(rng), types[i % 7], u(rng)});
  Env *e = MakeEnv(keys, ENV_INTERP_CURVE, ENV_BEH_OFFSET, ENV_BEH_OSCILLATE);
  SuspendScope suspend;
  std::vector<EnvKey *> k = KeysOf(e);
  for (size_t i = 0; i < k.size(); i += 5) {
    EnvKeySetWeightType(e, k[i], 1, ENV_WEIGHT_MANUAL);
    EnvKeySetWeightValue(e, k[i], 1, 0.1);
  }
  return e;
}

TEST(EnvThreads, EightThreadsGetTheResultsOfOne) {
  Env *env = MixedEnv();
  std::vector<double> times;
  std::mt19937 rng(8);
  std::uniform_real_distribution<double> u(-20, 35);
  for (int i = 0; i < 4096; i++)
    times.push_back(i % 2 ? u(rng) : i * 0.0037);
  std::vector<double> want;
  for (double t : times)
    want.push_back(EnvEvaluate(env, t));
  const int kThreads = 8, kRounds = 1000000 / 4096 + 1;
  std::atomic<long> mismatches{0};
  std::vector<std::thread> threads;
  for (int n = 0; n < kThreads; n++)
    threads.push_back(EngineThread([&, n] {
      long bad = 0;
      for (int r = 0; r < kRounds; r++)
        for (size_t i = 0; i < times.size(); i++) {
          size_t j = (i * (2 * n + 1) + r) % times.size(); /* sequential and scattered orders */
          if (EnvEvaluate(env, times[j]) != want[j])
            bad++;
        }
      mismatches += bad;
    }));
  for (std::thread &t : threads)
    t.join();
  EXPECT_EQ(mismatches.load(), 0);
  EnvDestroyNoUndo(env);
}

TEST(EnvThreads, GradientCurvesAndAccessObjectsFromThreads) {
  Grad *g = GradCreate(nullptr);
  {
    SuspendScope suspend;
    GradCreateKey(g, MakeEnv({{0, 0}, {1, 1}, {2, 0}}), -1);
    GradCreateKey(g, MakeEnv({{0, 2}, {1, 5}, {2, 3}}), 1);
  }
  // Nothing changed since the time keys went in on the main thread, so
  // the curve is there; a new gradient's first curve is built by whichever
  // thread asks first, once.
  Grad *fresh = GradCreate(nullptr);
  Env *curve = GradGetEnvelope(g, 0);
  double want = EnvEvaluate(curve, 0.7);
  Env *env = MixedEnv();
  XObject access = EnvToExport(env, 0);
  double wantAccess = EnvEvaluate(env, 3.3);
  std::atomic<int> bad{0};
  std::vector<Env *> seen(8);
  std::vector<std::thread> threads;
  for (int n = 0; n < 8; n++)
    threads.push_back(EngineThread([&, n] {
      UndoSuspendInThreadBegin();
      seen[n] = GradGetEnvelope(fresh, 0);
      for (int i = 0; i < 20000; i++) {
        if (EnvEvaluate(GradGetEnvelope(g, 0), 0.7) != want)
          bad++;
        double v = 0;
        if (XCOM_METHOD(access, 5, KxResult (*)(XObject, double, double *))(access, 3.3, &v) != 0 ||
            v != wantAccess)
          bad++;
      }
      UndoSuspendInThreadEnd();
    }));
  for (std::thread &t : threads)
    t.join();
  EXPECT_EQ(bad.load(), 0);
  for (Env *e : seen)
    EXPECT_EQ(e, seen[0]);
  EXPECT_NE(seen[0], nullptr);
  XObjectRelease(access);
  EnvDestroyNoUndo(env);
  GradDestroyNoUndo(g);
  GradDestroyNoUndo(fresh);
}

// Copies of one stack on eight threads: each evaluates, pushes a filter of
// its own and releases its copy while the others still read the shared
// chain, which goes with the last holder (the filter counts are atomic).
TEST(GradStackThreads, CopiesReleasedOnManyThreads) {
  Env *curve = MixedEnv();
  GradStack *stack = GradStackCreate();
  GradStackAddEnvelope(stack, nullptr, curve, 0);
  GradStackAddLinear(stack, nullptr, 0.5, 1);
  const double want = GradStackEvaluate(stack, 2.1);
  std::vector<GradStack *> copies(8);
  for (GradStack *&c : copies)
    c = GradStackCopy(stack);
  GradStackDestroy(stack);
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int n = 0; n < 8; n++)
    threads.push_back(EngineThread([&, n] {
      GradStack *mine = copies[n];
      for (int i = 0; i < 2000; i++)
        if (GradStackEvaluate(mine, 2.1) != want)
          bad++;
      GradStackAddLinear(mine, nullptr, 0, n);
      if (GradStackEvaluate(mine, 2.1) != n)
        bad++;
      GradStackDestroy(mine);
    }));
  for (std::thread &t : threads)
    t.join();
  EXPECT_EQ(bad.load(), 0);
  EnvDestroyNoUndo(curve);
}

}  // namespace
