// Cached channel reads through evaluation contexts: values against the
// action store, resolving once per cache, invalidation by edits and time
// steps, the cache pool, and baked channels read back.
#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "actiontest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

class EvalTest : public ActionTest {
 protected:
  void Key(CineItem *on, int32_t channel, double time, double value) {
    ASSERT_EQ(InBlock([&] { CineActionSetValue(Edit(), on, channel, value, time, 0); }), 0);
  }
  CineEval *Context(double time) {
    CineEval *e = CineEvalCreate(scene);
    CineEvalSetAction(e, Edit());
    CineEvalSetTime(e, time);
    EXPECT_EQ(CinemaEvaluate(e), 0);
    return e;
  }
  uint64_t Resolves() const { return scene->actionData->block->resolves.load(); }
};

TEST_F(EvalTest, ReadsMatchTheActionAndResolveOncePerCache) {
  Key(item, kF0, 0.0, 1.0);
  Key(item, kF0, 2.0, 5.0);
  Key(item, kF0, 4.0, -3.0);
  Env *env = CineActionValueEnv(Edit(), item, kF0);
  ASSERT_NE(env, nullptr);
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> pick(-1.0, 5.0);
  for (int i = 0; i < 100; i++) {
    double t = pick(rng);
    CineEval *e = Context(t);
    double v = CineEvalChannel(e, item, kF0);
    EXPECT_EQ(v, CineActionValue(Edit(), item, kF0, t)) << t;
    EXPECT_EQ(v, EnvEvaluate(env, t)) << t;
    uint64_t before = Resolves();
    EXPECT_EQ(CineEvalChannel(e, item, kF0), v);
    EXPECT_EQ(Resolves(), before) << "a valid value resolves nothing";
    CineEvalDestroy(e);
  }
  // An edit of the channel makes exactly the next read resolve again; an
  // edit of another channel does not.
  CineEval *e = Context(1.0);
  CineEvalChannel(e, item, kF0);
  CineEvalChannel(e, item, kI0);
  uint64_t before = Resolves();
  Key(item, kF1, 1.0, 9.0);
  EXPECT_EQ(CineEvalChannel(e, item, kI0), 3);
  EXPECT_EQ(Resolves(), before);
  Key(item, kF0, 1.0, 7.0);
  EXPECT_EQ(CineEvalChannel(e, item, kF0), 7.0);
  EXPECT_EQ(Resolves(), before + 1);
  EXPECT_EQ(CineEvalChannel(e, item, kF0), 7.0);
  EXPECT_EQ(Resolves(), before + 1);
  // Out of range and other scenes' items read the failure value.
  EXPECT_EQ(CineEvalChannel(e, item, -1), 0.0);
  EXPECT_EQ(CineEvalChannel(e, item, kChannels + 5), 0.0);
  EXPECT_EQ(CineEvalChannelInt(e, item, 0x7FFFFFFF), 0);
  CineEvalDestroy(e);
}

TEST_F(EvalTest, TimeStepsReReadOnlyAnimatedValues) {
  std::vector<CineItem *> items;
  for (int i = 0; i < 50; i++)
    items.push_back(NewItem());
  for (int i = 0; i < 10; i++) {
    Key(items[i], kF1, 0.0, 0.0);
    Key(items[i], kF1, 10.0, i < 5 ? 10.0 : 0.0);  // the last five stay 0
  }
  CineEval *e = CineEvalCreateSpecial(scene, 2);
  CineEvalSetAction(e, Edit());
  ASSERT_EQ(CinemaEvaluate(e), 0);
  for (CineItem *it : items)
    for (int32_t c : {kF0, kF1, kI0})
      CineEvalChannel(e, it, c);
  CineEvalBlock *block = scene->actionData->block;
  uint64_t rereads = block->rereads.load(), resolves = Resolves();
  CineEvalSetTime(e, 5.0);
  EXPECT_EQ(block->rereads.load() - rereads, 10u) << "only the animated channels";
  for (int i = 0; i < 50; i++) {
    EXPECT_EQ(CineEvalChannel(e, items[i], kF1), i < 5 ? 5.0 : 0.0);
    EXPECT_EQ(CineEvalChannel(e, items[i], kF0), 0.5);
  }
  EXPECT_EQ(Resolves(), resolves) << "re-read values and constants stay valid";
  CineEvalDestroy(e);
}

TEST_F(EvalTest, ThePoolSharesAndReturnsCaches) {
  CineEval *a = Context(1.0), *b = Context(1.0);
  CineEvalBlock *block = scene->actionData->block;
  EXPECT_EQ(a->cache, b->cache);
  CineEvalCache *first = a->cache;
  CineEvalSetTime(a, 2.0);
  ASSERT_EQ(CinemaEvaluate(a), 0);
  EXPECT_NE(a->cache, first);
  CineEvalSetTime(a, 1.0);
  ASSERT_EQ(CinemaEvaluate(a), 0);
  EXPECT_EQ(a->cache, first) << "back to the time left";
  CineEval *k1 = CineEvalCreateSpecial(scene, 1);
  EXPECT_EQ(k1->kind, 0u);
  CineEvalDestroy(k1);
  // Unused caches age with every binding; with three unused, one aged 6
  // goes, with two none does.
  CineEvalDestroy(b);
  std::vector<CineEval *> others;
  for (double t : {10.0, 11.0, 12.0})
    others.push_back(Context(t));
  for (CineEval *o : others)
    CineEvalDestroy(o);
  auto count = [&] {
    int32_t n = 0;
    for (ENode *node = block->caches.head; node->succ; node = node->succ)
      n++;
    return n;
  };
  int32_t before = count();
  for (int i = 0; i < 5; i++) {
    CineEvalSetTime(a, 2.0 - (i % 2));
    ASSERT_EQ(CinemaEvaluate(a), 0);
  }
  EXPECT_EQ(count(), before) << "aged 5: kept";
  CineEvalSetTime(a, 1.0);
  ASSERT_EQ(CinemaEvaluate(a), 0);
  EXPECT_EQ(count(), before - 1) << "one aged 6 goes";
  CineEval *unbound = CineEvalCreate(scene);
  EXPECT_EQ(CinemaEvaluate(unbound), (KxResult)0x80000003u) << "no action";
  CineEvalDestroy(unbound);
  CineEvalDestroy(a);
}

TEST_F(EvalTest, BakedChannelsReadTheirSamples) {
  Key(item, kF0, 0.0, 0.0);
  Key(item, kF0, 2.0, 4.0);
  CineEval *e = Context(1.0);
  EXPECT_NE(CineEvalBeginBake(e, 0.0), 0) << "rate 0 is refused";
  ASSERT_EQ(CineEvalBeginBake(e, 24.0), 0);
  ASSERT_EQ(CineEvalBakeChannel(e, item, kF0), 1);
  EXPECT_EQ(CineEvalBakeChannel(e, item, kF1), 0) << "constant channels are not baked";
  std::vector<double> times, values;
  for (int i = 0; i <= 12; i++) {
    double t = 1.0 + i / 24.0;
    ASSERT_EQ(CineEvalBakeTime(e, t), 0);
    times.push_back(t);
    values.push_back(CineActionValue(Edit(), item, kF0, t));
  }
  CineEvalEndBake(e);
  double start = 0, rate = 0;
  ASSERT_EQ(CineChannelBakeInfo(item, kF0, &start, &rate), 1);
  EXPECT_DOUBLE_EQ(start, 1.0);
  EXPECT_EQ(rate, 24.0);
  // The key moves, the bake keeps reading its samples.
  Key(item, kF0, 2.0, 100.0);
  for (size_t i = 0; i < times.size(); i++) {
    CineEvalSetTime(e, times[i]);
    ASSERT_EQ(CinemaEvaluate(e), 0);
    EXPECT_DOUBLE_EQ(CineEvalChannel(e, item, kF0), values[i]) << i;
  }
  CineEvalSetTime(e, 0.0);
  ASSERT_EQ(CinemaEvaluate(e), 0);
  EXPECT_EQ(CineEvalChannel(e, item, kF0), CineActionValue(Edit(), item, kF0, 0.0))
      << "outside the samples the action value is read";
  // Extract and restore.
  EList *list = CinemaExtractBake(scene);
  EXPECT_EQ(CineChannelIsBaked(item, kF0), 0);
  CinemaRestoreBake(scene, list);
  EXPECT_EQ(CineChannelIsBaked(item, kF0), 1);
  CineEvalSetTime(e, times[3]);
  ASSERT_EQ(CinemaEvaluate(e), 0);
  EXPECT_DOUBLE_EQ(CineEvalChannel(e, item, kF0), values[3]);
  CineEvalDestroy(e);
}

}  // namespace
