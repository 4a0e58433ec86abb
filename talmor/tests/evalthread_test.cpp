// ctest label: thread (also run under ThreadSanitizer)
// Cached channel reads from eight threads at once: contexts that move
// between times and share pooled caches read constant, enveloped, integer,
// gradient and baked channels and items reading another item as their
// source, and get what one thread got, without a deadlock; values filled
// while other threads make caches are kept.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "actiontest.h"
#include "faultinject.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

struct Probe {
  CineItem *item;
  int32_t channel;
};

// The value a probe reads, gradients evaluated at three inputs.
double ReadProbe(CineEval *e, const Probe &p) {
  if (p.channel == kGrad) {
    const GradStack *stack = static_cast<const GradStack *>(CineEvalChannelVal(e, p.item, kGrad));
    if (!stack)
      return -1e9;
    return GradStackEvaluate(stack, 0.0) + 3.0 * GradStackEvaluate(stack, 0.5) +
           7.0 * GradStackEvaluate(stack, 1.0);
  }
  if (p.channel == kI0)
    return CineEvalChannelInt(e, p.item, kI0);
  return CineEvalChannel(e, p.item, p.channel);
}

TEST_F(ActionTest, EightThreadsSharingCachesReadWhatOneThreadRead) {
  CineItem *baked = NewItem(), *user1 = NewItem(), *user2 = NewItem();
  ASSERT_EQ(InBlock([&] {
              CineActionSetConstant(Edit(), item, kF0, 2.5);
              for (int k = 0; k < 6; k++) {
                CineActionSetValue(Edit(), item, kF1, (k * 37 % 11) / 3.0, k * 0.75, 0);
                CineActionSetValue(Edit(), baked, kF1, (k * 53 % 7) - 2.0, k * 0.8, 0);
              }
              CineActionSetValue(Edit(), item, kI0, 4.0, 0.0, 0);
              CineActionSetValue(Edit(), item, kI0, 9.0, 4.0, 0);
              Grad *grad = CineActionWriteGradient(Setup(), item, kGrad);
              ASSERT_NE(grad, nullptr);
              Env *curve = GradGetEnvelope(grad, 0.0);
              ASSERT_NE(curve, nullptr);
              EnvAddKey(curve, 1.0, 6.0);
              CineItemSetSource(user1, item);
              CineItemSetSource(user2, item);
              CineActionSetConstant(Edit(), user2, kF0, -1.0);
            }),
            0);
  // The baked item records its channel at rate 24 over [0, 4].
  {
    CineEval *e = CineEvalCreate(scene);
    CineEvalSetAction(e, Edit());
    ASSERT_EQ(CineEvalBeginBake(e, 24.0), 0);
    ASSERT_EQ(CineEvalBakeChannel(e, baked, kF1), 1);
    for (int i = 0; i <= 96; i++)
      ASSERT_EQ(CineEvalBakeTime(e, i / 24.0), 0);
    CineEvalEndBake(e);
    CineEvalDestroy(e);
    ASSERT_EQ(CineChannelIsBaked(baked, kF1), 1);
  }
  // The bake no longer follows the envelope: a key moved after baking.
  ASSERT_EQ(InBlock([&] { CineActionSetValue(Edit(), baked, kF1, 50.0, 1.6, 0); }), 0);

  std::vector<Probe> probes;
  for (CineItem *it : {item, baked, user1, user2})
    for (int32_t c : {kF0, kF1, kI0, kGrad})
      probes.push_back({it, c});
  std::vector<double> times;
  for (int i = 0; i < 24; i++)
    times.push_back(-1.0 + i * 0.27);

  // One thread first: a private cache per time.
  std::vector<std::vector<double>> want(times.size());
  for (size_t t = 0; t < times.size(); t++) {
    CineEval *e = CineEvalCreateSpecial(scene, 2);
    CineEvalSetAction(e, Edit());
    CineEvalSetTime(e, times[t]);
    ASSERT_EQ(CinemaEvaluate(e), 0);
    for (const Probe &p : probes)
      want[t].push_back(ReadProbe(e, p));
    CineEvalDestroy(e);
  }
  // The single-thread reads are the stored values: source users read the
  // source's envelope, the baked channel its samples.
  int differ = 0;
  for (size_t t = 0; t < times.size(); t++) {
    double x = times[t];
    EXPECT_EQ(want[t][1], CineActionValue(Edit(), item, kF1, x));
    EXPECT_EQ(want[t][9], CineActionValue(Edit(), item, kF1, x)) << "user1 reads its source";
    EXPECT_EQ(want[t][12], -1.0) << "user2 holds its own value";
    EXPECT_EQ(want[t][0], 2.5);
    differ += want[t][5] != CineActionValue(Edit(), baked, kF1, x);
  }
  EXPECT_GT(differ, 0) << "the baked channel reads its samples";

  constexpr int kThreads = 8;
  constexpr int kReads = 100000;
  std::vector<CineEval *> contexts;
  for (int n = 0; n < kThreads; n++) {
    CineEval *e = CineEvalCreate(scene);
    CineEvalSetAction(e, Edit());
    contexts.push_back(e);
  }
  std::atomic<long> mismatches{0};
  std::atomic<int> finished{0};
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::thread> threads;
  for (int n = 0; n < kThreads; n++)
    threads.push_back(EngineThread([&, n] {
      std::mt19937 rng(101u + (uint32_t)n);
      CineEval *e = contexts[(size_t)n];
      long bad = 0;
      size_t t = 0;
      for (int r = 0; r < kReads; r++) {
        if (r % 500 == 0) {
          // Pairs of threads follow the same times, so caches are shared.
          t = (size_t)((r / 500 + n / 2) % (int)times.size());
          CineEvalSetTime(e, times[t]);
          if (CinemaEvaluate(e) != 0)
            bad++;
        }
        size_t j = rng() % probes.size();
        if (ReadProbe(e, probes[j]) != want[t][j])
          bad++;
      }
      mismatches += bad;
      {
        std::lock_guard<std::mutex> hold(m);
        finished++;
      }
      cv.notify_all();
    }));
  {
    std::unique_lock<std::mutex> hold(m);
    if (!cv.wait_for(hold, std::chrono::seconds(30), [&] { return finished.load() == kThreads; })) {
      ADD_FAILURE() << "the readers did not finish within 30 s (deadlock?)";
      std::abort();
    }
  }
  for (std::thread &th : threads)
    th.join();
  EXPECT_EQ(mismatches.load(), 0);
  for (CineEval *e : contexts)
    CineEvalDestroy(e);
}

// Private caches made while other threads fill values: every new cache
// takes a slot of the scene's value container, which now and then grows
// every node's slot array.  A value filled meanwhile must land in the array
// the node keeps (else the read answers nothing and the value, with its
// gradient storage, is lost and made again).
TEST_F(ActionTest, ValuesFilledWhileTheCachePoolGrowsAreKept) {
  constexpr int kItems = 40;
  std::vector<CineItem *> items{item};
  for (int k = 1; k < kItems; k++)
    items.push_back(NewItem());
  ASSERT_EQ(InBlock([&] {
              for (int k = 0; k < kItems; k++) {
                CineActionSetConstant(Edit(), items[(size_t)k], kF0, 0.25 * k);
                CineActionSetValue(Edit(), items[(size_t)k], kF1, k - 3.0, 0.0, 0);
                CineActionSetValue(Edit(), items[(size_t)k], kF1, 2.0 * k, 2.0, 0);
                CineActionSetValue(Edit(), items[(size_t)k], kI0, (double)(k % 7), 0.0, 0);
              }
            }),
            0);
  std::vector<Probe> probes;
  for (CineItem *it : items)
    for (int32_t c : {kF0, kF1, kI0, kGrad})
      probes.push_back({it, c});
  constexpr double kTime = 0.75;
  std::vector<double> want;
  {
    CineEval *e = CineEvalCreateSpecial(scene, 2);
    CineEvalSetAction(e, Edit());
    CineEvalSetTime(e, kTime);
    ASSERT_EQ(CinemaEvaluate(e), 0);
    for (const Probe &p : probes)
      want.push_back(ReadProbe(e, p));
    CineEvalDestroy(e);
  }
  ASSERT_EQ(want[1], CineActionValue(Edit(), item, kF1, kTime));
  ASSERT_GT(want[3], -1e9) << "a gradient stack is read";

  constexpr int kThreads = 8;
  constexpr int kCachesEach = 32;
  std::vector<std::vector<CineEval *>> held(kThreads);
  std::atomic<long> mismatches{0};
  std::vector<std::thread> threads;
  for (int n = 0; n < kThreads; n++)
    threads.push_back(EngineThread([&, n] {
      long bad = 0;
      for (int r = 0; r < kCachesEach; r++) {
        // Kept until all threads end, so the container keeps growing.
        CineEval *e = CineEvalCreateSpecial(scene, 2);
        held[(size_t)n].push_back(e);
        CineEvalSetAction(e, Edit());
        CineEvalSetTime(e, kTime);
        if (CinemaEvaluate(e) != 0)
          bad++;
        for (size_t j = 0; j < probes.size(); j++) {
          size_t k = (j * 7 + (size_t)n * 13 + (size_t)r) % probes.size();
          if (ReadProbe(e, probes[k]) != want[k])
            bad++;
        }
      }
      mismatches += bad;
    }));
  for (std::thread &th : threads)
    th.join();
  EXPECT_EQ(mismatches.load(), 0);
  // Each value is still found in its cache: reading again fills nothing.
  long refills = 0;
  for (auto &list : held)
    for (CineEval *e : list) {
      uint64_t before = e->block->resolves.load();
      for (size_t k = 0; k < probes.size(); k++)
        if (ReadProbe(e, probes[k]) != want[k])
          refills++;
      refills += (long)(e->block->resolves.load() - before);
    }
  EXPECT_EQ(refills, 0);
  for (auto &list : held)
    for (CineEval *e : list)
      CineEvalDestroy(e);
}

}  // namespace
