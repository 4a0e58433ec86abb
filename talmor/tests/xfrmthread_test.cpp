// ctest label: thread (also run under ThreadSanitizer)
// Matrices of located items read from eight threads at once: contexts at
// one time share a pooled cache and read local, world, parent and pivot
// matrices computed by the transform programs and world modifiers, and get
// what one thread got.
#include <string.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "xfrmtest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

constexpr int32_t kChannels[] = {XFRM_CHAN_LOCAL, XFRM_CHAN_WORLD, XFRM_CHAN_WPARENT, XFRM_CHAN_WPIVPOS,
                                 XFRM_CHAN_WPIVROT};

TEST_F(XfrmTest, EightThreadsReadTheMatricesOneThreadRead) {
  std::mt19937 rng(9);
  std::uniform_real_distribution<double> u(-1, 1);
  std::vector<CineItem *> items;
  for (int i = 0; i < 32; i++) {
    CineItem *loc = NewLocator();
    items.push_back(loc);
    if (i) {
      ASSERT_EQ(InBlock([&] { CineItemSetParent(loc, items[(size_t)(i - 1) / 2], -1); }), 0);
    }
    for (XfrmStdKind k : {XFRM_STD_SCALE, XFRM_STD_ROTATION, XFRM_STD_TRANSLATION, XFRM_STD_PIVOT})
      Add(loc, k);
    CineItem *rot = XfrmGetStdTransform(loc, XFRM_STD_ROTATION, 0);
    ASSERT_EQ(InBlock([&] {
                for (int t = 0; t < 3; t++)
                  for (int k = 0; k < 3; k++)
                    CineActionSetValue(Setup(), rot, XFRM_CHAN_X + k, u(rng), t, 0);
              }),
              0);
    SetVec(XfrmGetStdTransform(loc, XFRM_STD_PIVOT, 0), u(rng), u(rng), u(rng));
    Matrix4 pos;
    Vector t = {u(rng), u(rng), u(rng)};
    Matrix4CreateTranslation(&pos, &t);
    SetMatrix(loc, XFRM_CHAN_WPOS, pos);
  }
  const double times[] = {0.0, 0.5, 1.0, 1.5, 2.0, 2.5};
  constexpr size_t kTimes = sizeof times / sizeof times[0];
  constexpr size_t kProbes = 32 * (sizeof kChannels / sizeof kChannels[0]);
  // One thread first, a private cache per time (all kept to the end).
  std::vector<Matrix4> want(kTimes * kProbes);
  for (size_t t = 0; t < kTimes; t++) {
    CineEval *e = CineEvalCreateSpecial(scene, 2);
    evals_.push_back(e);
    CineEvalSetAction(e, Setup());
    CineEvalSetTime(e, times[t]);
    ASSERT_EQ(CinemaEvaluate(e), 0);
    for (size_t p = 0; p < kProbes; p++) {
      const Matrix4 *m = (const Matrix4 *)CineEvalChannelVal(e, items[p / 5], kChannels[p % 5]);
      ASSERT_NE(m, nullptr);
      want[t * kProbes + p] = *m;
    }
  }

  // Per time, eight contexts sharing one pooled cache read at once.
  constexpr int kThreads = 8;
  std::atomic<long> mismatches{0};
  for (size_t t = 0; t < kTimes; t++) {
    std::vector<CineEval *> contexts;
    for (int n = 0; n < kThreads; n++) {
      CineEval *e = CineEvalCreate(scene);
      CineEvalSetAction(e, Setup());
      CineEvalSetTime(e, times[t]);
      ASSERT_EQ(CinemaEvaluate(e), 0);
      contexts.push_back(e);
    }
    std::vector<std::thread> threads;
    for (int n = 0; n < kThreads; n++)
      threads.push_back(EngineThread([&, n] {
        std::mt19937 r(31u + (uint32_t)(n + 8 * t));
        CineEval *e = contexts[(size_t)n];
        long bad = 0;
        for (int i = 0; i < 1500; i++) {
          size_t p = r() % kProbes;
          Matrix4 m;
          if (p % 2) {
            XfrmWorldTransform4(e, items[p / 5], &m);
            p = p - p % 5 + 1;
          } else {
            m = *(const Matrix4 *)CineEvalChannelVal(e, items[p / 5], kChannels[p % 5]);
          }
          bad += memcmp(&m, &want[t * kProbes + p], sizeof m) != 0;
        }
        mismatches += bad;
      }));
    for (std::thread &th : threads)
      th.join();
    for (CineEval *e : contexts)
      CineEvalDestroy(e);
  }
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
