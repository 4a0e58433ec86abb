// ctest label: thread (also run under ThreadSanitizer)
// Modifier runs from evaluation threads: eight threads reading a chain of
// time-dependent modifiers at four times (two threads per cache, so that
// instances meet their lock) get what one thread got.
#include <cmath>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "actiontest.h"
#include "chainmod.h"
#include "mtsupport.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

TEST_F(ActionTest, EightThreadsReadingModifiersGetTheResultsOfOne) {
  Chain chain;
  chain.items.push_back(item);
  for (int i = 1; i < 60; i++)
    chain.items.push_back(NewItem());
  for (size_t i = 0; i < chain.items.size(); i++)
    ASSERT_EQ(InBlock([&] {
                CineActionSetValue(Edit(), chain.items[i], kF1, 0.1 * (double)i, 0.0, 0);
                CineActionSetValue(Edit(), chain.items[i], kF1, -0.2 * (double)i, 3.0, 0);
              }),
              0);
  ASSERT_EQ(Catch([&] { CineMod2Define("chainlink", "actp", nullptr, &kChainLink, &chain, 0); }), 0);
  const double times[4] = {0.0, 0.75, 1.5, 2.25};
  std::vector<std::vector<double>> serial(4);
  for (int t = 0; t < 4; t++) {
    CineEval *e = CineEvalCreate(scene);
    CineEvalSetAction(e, Edit());
    CineEvalSetTime(e, times[t]);
    ASSERT_EQ(CinemaEvaluate(e), 0);
    for (CineItem *it : chain.items)
      serial[t].push_back(CineEvalChannel(e, it, kF0));
    CineEvalDestroy(e);
  }
  // Fresh caches: the threads compute everything again.
  CineMod2Reset(scene, "chainlink");
  std::vector<CineEval *> contexts(4);
  for (int t = 0; t < 4; t++) {
    contexts[t] = CineEvalCreateSpecial(scene, 2);
    CineEvalSetAction(contexts[t], Edit());
    CineEvalSetTime(contexts[t], times[t] + 10.0);
    CineEvalSetTime(contexts[t], times[t]);
    ASSERT_EQ(CinemaEvaluate(contexts[t]), 0);
  }
  std::vector<std::vector<double>> got(8);
  OnThreads(8, [&](int k) {
    CineEval *e = contexts[k / 2];
    for (int round = 0; round < 3; round++)
      for (size_t i = chain.items.size(); i-- > 0;)
        got[k].push_back(CineEvalChannel(e, chain.items[i], kF0));
  });
  for (int k = 0; k < 8; k++)
    for (int round = 0; round < 3; round++)
      for (size_t i = 0; i < chain.items.size(); i++)
        ASSERT_EQ(got[k][round * chain.items.size() + (chain.items.size() - 1 - i)],
                  serial[k / 2][i])
            << "thread " << k << " item " << i;
  for (CineEval *e : contexts)
    CineEvalDestroy(e);
}

}  // namespace
