// ctest label: thread (also run under ThreadSanitizer)
// One initialised stand-alone evaluator over a chain of time-dependent
// modifiers, used by eight threads at once, each with inputs of its own and
// a second level pushed over them: every thread reads what one thread read
// for the same inputs.
#include <vector>

#include <gtest/gtest.h>

#include "actiontest.h"
#include "chainmod.h"
#include "mtsupport.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

TEST_F(ActionTest, EightThreadsWithTheirOwnInputsReadWhatOneThreadReads) {
  Chain chain;
  chain.items.push_back(item);
  for (int i = 1; i < 40; i++)
    chain.items.push_back(NewItem());
  for (size_t i = 0; i < chain.items.size(); i++)
    ASSERT_EQ(InBlock([&] { CineActionSetConstant(Edit(), chain.items[i], kF1, 0.1 * (double)i); }),
              0);
  ASSERT_EQ(Catch([&] { CineMod2Define("etorlink", "actp", nullptr, &kChainLink, &chain, 0); }), 0);
  CineEval *e = EditAt(0.75);
  Evaluator *ev = nullptr;
  ASSERT_EQ(Catch([&] {
              ev = EvaluatorCreate(scene);
              EvaluatorAddChannel(ev, chain.items[1], kF1, EVALUATOR_INPUT);
              EvaluatorAddChannel(ev, chain.items[25], kF1, EVALUATOR_INPUT);
              EvaluatorAddChannel(ev, chain.items[39], kF0, EVALUATOR_OUTPUT);
              EvaluatorAddChannel(ev, chain.items[20], kF0, EVALUATOR_OUTPUT);
            }),
            0);
  ASSERT_EQ(EvaluatorInit(ev, e, nullptr), 0);
  auto run = [&](int k, std::vector<double> *out) {
    double a = 0.3 * k, b = -0.7 * k, c = 1.0 + k;
    EvaluatorSetInput(ev, 0, &a);
    EvaluatorSetInput(ev, 1, &b);
    out->push_back(EvaluatorGetOutput(ev, 0));
    out->push_back(EvaluatorGetOutput(ev, 1));
    EvaluatorPush(ev);
    EvaluatorSetInput(ev, 1, &c);
    out->push_back(EvaluatorGetOutput(ev, 0));
    EvaluatorPopSafe(ev);
    out->push_back(EvaluatorGetOutput(ev, 0));
  };
  std::vector<std::vector<double>> serial(8);
  for (int k = 0; k < 8; k++)
    ASSERT_EQ(Catch([&] { run(k, &serial[k]); }), 0);
  // Distinct inputs give distinct results, and a pop gives the level back.
  EXPECT_NE(serial[1][0], serial[2][0]);
  EXPECT_EQ(serial[3][0], serial[3][3]);

  std::vector<std::vector<double>> got(8);
  std::vector<KxResult> codes(8, -1);
  OnThreads(8, [&](int k) {
    codes[k] = Catch([&] {
      for (int round = 0; round < 3; round++)
        run(k, &got[k]);
    });
  });
  for (int k = 0; k < 8; k++) {
    EXPECT_EQ(codes[k], 0) << "thread " << k;
    ASSERT_EQ(got[k].size(), 3 * serial[k].size());
    for (size_t i = 0; i < got[k].size(); i++)
      EXPECT_EQ(got[k][i], serial[k][i % serial[k].size()]) << "thread " << k << " value " << i;
  }
  EvaluatorDestroy(ev);
  CineEvalDestroy(e);
}

}  // namespace
