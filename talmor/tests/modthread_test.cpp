// ctest label: thread (also run under ThreadSanitizer)
// Modifier runs from evaluation threads: eight threads reading a chain of
// time-dependent modifiers at four times (two threads per cache, so that
// instances meet their lock) get what one thread got.
#include <cmath>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "actiontest.h"
#include "mtsupport.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

struct Chain {
  std::vector<CineItem *> items;
};

int32_t InChain(void *data, CineItem *item) {
  const std::vector<CineItem *> &items = static_cast<Chain *>(data)->items;
  for (size_t i = 1; i < items.size(); i++)
    if (items[i] == item)
      return 1;
  return 0;
}

// f0 of item i = 0.5 f0 of item i-1 + sin(time) + f1 of item i.
void *AllocLink(void *data, CineModEvalObj *eval, CineItem *item, XObject) {
  const std::vector<CineItem *> &items = static_cast<Chain *>(data)->items;
  size_t i = 1;
  while (items[i] != item)
    i++;
  CineEval2AddChannel(eval, item, kF0, CINE_MODCHAN_OUTPUT);
  CineEval2AddChannel(eval, items[i - 1], kF0, CINE_MODCHAN_INPUT);
  CineEval2AddTime(eval);
  CineEval2AddChannel(eval, item, kF1, CINE_MODCHAN_INPUT);
  return nullptr;
}

void EvaluateLink(void *, void *, CineModAttrs *attrs, void *) {
  CineEval2AttrSetFloat(attrs, 0, 0.5 * CineEval2AttrGetFloat(attrs, 1) +
                                      std::sin(CineEval2AttrGetFloat(attrs, 2)) +
                                      CineEval2AttrGetFloat(attrs, 3));
}

const CineMod2Callbacks kLink = {InChain, AllocLink, EvaluateLink, nullptr, nullptr, nullptr,
                                 nullptr, nullptr,   nullptr,      nullptr, nullptr, nullptr};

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
  ASSERT_EQ(Catch([&] { CineMod2Define("chainlink", "actp", nullptr, &kLink, &chain, 0); }), 0);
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
