// Cached channel reads through evaluation contexts: values against the
// action store, resolving once per cache, invalidation by edits and time
// steps, the cache pool, and baked channels read back.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "actiontest.h"
#include "pyoracle.h"
#include "testfiles.h"

#include <brevik/guid.h>
#include <brevik/recstore.h>
#include <brevik/value.h>

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

// Fixture for reads of the Edit() action through evaluation contexts. Each edit goes through its
// own InBlock call, so one undo takes back one edit, and the counters live in the scene's
// evaluation block, which the contexts of a scene share. Tests therefore compare counter
// differences, not absolute values.
class EvalTest : public ActionTest {
 protected:
  // Takes the time before the value, while CineActionSetValue wants the value first; swapping them
  // still compiles. The ASSERT returns from this helper alone, so after a failed key the calling
  // test carries on with its next line.
  void Key(CineItem *on, int32_t channel, double time, double value) {
    ASSERT_EQ(InBlock([&] { CineActionSetValue(Edit(), on, channel, value, time, 0); }), 0);
  }
  // The action has to be set before CinemaEvaluate, which fails for a context without one. The
  // check is an EXPECT because a gtest ASSERT cannot be used in a function that returns a value.
  // The caller owns the context and must pass it to CineEvalDestroy.
  CineEval *Context(double time) {
    CineEval *e = CineEvalCreate(scene);
    CineEvalSetAction(e, Edit());
    CineEvalSetTime(e, time);
    EXPECT_EQ(CinemaEvaluate(e), 0);
    return e;
  }
  // Counts how often a value had to be resolved instead of being taken from a cache. The number is
  // shared by the contexts of the scene, so read it just before the step under test and look at
  // the difference.
  uint64_t Resolves() const { return scene->actionData->block->resolves.load(); }
};

// Three reads of one value must agree to the last bit: through a context, from the action and from
// the channel's envelope. The times run from -1 to 5 while the keys span 0 to 4, so both outer
// ranges are sampled too, and the fixed seed repeats the same times in each run.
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
    // Taken after the first read, which may resolve; the second read of the same value must then
    // leave the counter alone.
    uint64_t before = Resolves();
    EXPECT_EQ(CineEvalChannel(e, item, kF0), v);
    EXPECT_EQ(Resolves(), before) << "a valid value resolves nothing";
    CineEvalDestroy(e);
  }
  // An edit of the channel makes exactly the next read resolve again; an
  // edit of another channel does not.
  CineEval *e = Context(1.0);
  // Both channels are read once before the counter is noted. Without this the later reads would
  // resolve because they are first reads, and the test could not tell that from an invalidation.
  CineEvalChannel(e, item, kF0);
  CineEvalChannel(e, item, kI0);
  uint64_t before = Resolves();
  Key(item, kF1, 1.0, 9.0);
  EXPECT_EQ(CineEvalChannel(e, item, kI0), 3);
  EXPECT_EQ(Resolves(), before);
  // The new key lies exactly at the context's time, 1.0, so the expected value is the key's own
  // 7.0 with no interpolation. The context is not evaluated again in between: the edit itself must
  // make the cached value stale. The first read adds one to the counter, the second adds nothing.
  Key(item, kF0, 1.0, 7.0);
  EXPECT_EQ(CineEvalChannel(e, item, kF0), 7.0);
  EXPECT_EQ(Resolves(), before + 1);
  EXPECT_EQ(CineEvalChannel(e, item, kF0), 7.0);
  EXPECT_EQ(Resolves(), before + 1);
  // Out of range and other scenes' items read the failure value.
  EXPECT_EQ(CineEvalChannel(e, item, -1), 0.0);
  // Indexes below zero, just past the channels and at the largest int32_t must be turned down by
  // the range check before they are used to find a value.
  EXPECT_EQ(CineEvalChannel(e, item, kChannels + 5), 0.0);
  EXPECT_EQ(CineEvalChannelInt(e, item, 0x7FFFFFFF), 0);
  CineEvalDestroy(e);
}

// One context moves in time over 50 items with three channels read on each, 150 values in all. Ten
// of those are animated, so a step in time may read ten again and must leave the other 140 as they
// are.
TEST_F(EvalTest, TimeStepsReReadOnlyAnimatedValues) {
  std::vector<CineItem *> items;
  for (int i = 0; i < 50; i++)
    items.push_back(NewItem());
  // Two keys make a channel animated even when their values are equal. The last five items
  // therefore count among the values to read again, which is why the test expects 10 and not 5.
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
  // The counters are noted once the loop above has put every value in the cache; a value nobody
  // has read yet would not be there to be read again.
  CineEvalBlock *block = scene->actionData->block;
  uint64_t rereads = block->rereads.load(), resolves = Resolves();
  // The step in time does the reading itself: the counter is checked before any channel is asked
  // for. Time 5 is halfway between the keys at 0 and 10, so the first five items read 5.0, and the
  // unkeyed kF0 stays at 0.5.
  CineEvalSetTime(e, 5.0);
  EXPECT_EQ(block->rereads.load() - rereads, 10u) << "only the animated channels";
  for (int i = 0; i < 50; i++) {
    EXPECT_EQ(CineEvalChannel(e, items[i], kF1), i < 5 ? 5.0 : 0.0);
    EXPECT_EQ(CineEvalChannel(e, items[i], kF0), 0.5);
  }
  EXPECT_EQ(Resolves(), resolves) << "re-read values and constants stay valid";
  CineEvalDestroy(e);
}

// Two contexts with the same action and time hold one cache between them. The test then follows
// that cache as one context leaves it and comes back, and counts the pool while unused caches grow
// older.
TEST_F(EvalTest, ThePoolSharesAndReturnsCaches) {
  CineEval *a = Context(1.0), *b = Context(1.0);
  CineEvalBlock *block = scene->actionData->block;
  EXPECT_EQ(a->cache, b->cache);
  // Context b still holds this cache while a moves to time 2, so a has to be given another one and
  // finds this one again on its return to 1.0.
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
  // These contexts live side by side until the loop below destroys them together, so that their
  // caches become unused at the same point and start to age from there.
  std::vector<CineEval *> others;
  for (double t : {10.0, 11.0, 12.0})
    others.push_back(Context(t));
  for (CineEval *o : others)
    CineEvalDestroy(o);
  // The list ends in a sentinel node whose succ is null. The walk stops there without counting it,
  // so an empty list gives 0.
  auto count = [&] {
    int32_t n = 0;
    for (ENode *node = block->caches.head; node->succ; node = node->succ)
      n++;
    return n;
  };
  int32_t before = count();
  // The times run 2, 1, 2, 1, 2, so the context changes its binding on each of the five passes and
  // the unused caches grow older by five. The evaluation at 1.0 after the loop is the sixth, the
  // one that lets a cache go.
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

// A cache left in the pool by a context of an action that is then
// destroyed, and freed with the undo history, holds nothing of it: trims
// and the scene's end touch no freed action (AddressSanitizer), and no
// later context is handed that cache.
TEST_F(EvalTest, CachesLetGoOfADestroyedAction) {
  CineAction *other = nullptr;
  ASSERT_EQ(InBlock([&] { other = CineActionCreate(scene, nullptr); }), 0);
  ASSERT_NE(other, nullptr);
  // 4.0 differs from the 0.5 that kF0 reads without a key, so the value read below can only have
  // come from this second action.
  ASSERT_EQ(InBlock([&] { CineActionSetConstant(other, item, kF0, 4.0); }), 0);
  CineEval *e = CineEvalCreate(scene);
  CineEvalSetAction(e, other);
  CineEvalSetTime(e, 1.0);
  ASSERT_EQ(CinemaEvaluate(e), 0);
  EXPECT_EQ(CineEvalChannel(e, item, kF0), 4.0);
  // Kept as an address to compare with, not to be followed: the cache is expected to be gone after
  // the action is destroyed.
  CineEvalCache *used = e->cache;
  CineEvalDestroy(e);
  ASSERT_EQ(InBlock([&] { CineActionDestroy(other); }), 0);
  CineEvalBlock *block = scene->actionData->block;
  // This walk has to come before another context is made, since a new cache could be allocated at
  // the old address and look like the removed one.
  for (ENode *n = block->caches.head; n->succ; n = n->succ)
    EXPECT_NE((CineEvalCache *)n, used) << "the unused cache of the removed action went";
  UndoSysClear(); // the action record is freed with its step
  for (double t : {10.0, 11.0, 12.0, 13.0, 14.0, 15.0, 16.0, 17.0}) {
    CineEval *f = Context(t);
    EXPECT_EQ(CineEvalChannel(f, item, kF0), CineActionValue(Edit(), item, kF0, t));
    CineEvalDestroy(f);
  }
}

// A bake runs in a fixed order: begin with a rate, choose channels, record one sample per time,
// end. A begin that was refused leaves the context fit for a proper one, as the two calls below
// show.
TEST_F(EvalTest, BakedChannelsReadTheirSamples) {
  Key(item, kF0, 0.0, 0.0);
  Key(item, kF0, 2.0, 4.0);
  CineEval *e = Context(1.0);
  EXPECT_NE(CineEvalBeginBake(e, 0.0), 0) << "rate 0 is refused";
  ASSERT_EQ(CineEvalBeginBake(e, 24.0), 0);
  ASSERT_EQ(CineEvalBakeChannel(e, item, kF0), 1);
  EXPECT_EQ(CineEvalBakeChannel(e, item, kF1), 0) << "constant channels are not baked";
  std::vector<double> times, values;
  // Thirteen samples, 1/24 apart, from time 1.0 to 1.5. The expected values are taken from the
  // action in the same pass, before the key moves.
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
  // Time 0 lies before the first sample at 1.0, so the bake has nothing for it and the read falls
  // back to the action, whose key may have changed since the bake.
  CineEvalSetTime(e, 0.0);
  ASSERT_EQ(CinemaEvaluate(e), 0);
  EXPECT_EQ(CineEvalChannel(e, item, kF0), CineActionValue(Edit(), item, kF0, 0.0))
      << "outside the samples the action value is read";
  // Extract and restore.
  EList *list = CinemaExtractBake(scene);
  // Extracting takes the bakes off their channels and into the list, so in between the channel
  // counts as not baked. The restore is given the list, and the test does not use or destroy it
  // afterwards.
  EXPECT_EQ(CineChannelIsBaked(item, kF0), 0);
  CinemaRestoreBake(scene, list);
  EXPECT_EQ(CineChannelIsBaked(item, kF0), 1);
  CineEvalSetTime(e, times[3]);
  ASSERT_EQ(CinemaEvaluate(e), 0);
  EXPECT_DOUBLE_EQ(CineEvalChannel(e, item, kF0), values[3]);
  CineEvalDestroy(e);
}

// Destroying items must take their cached values and bakes out of use, and undo must bring back
// the same numbers. One context lives through the whole sequence, so stale values left in its
// cache would show up as a difference.
TEST_F(EvalTest, RemovedItemsReadTheSameAfterUndo) {
  CineItem *other = NewItem();
  Key(item, kF0, 0.0, 1.0);
  Key(item, kF0, 3.0, 7.0);
  Key(other, kF1, 0.0, -2.0);
  Key(other, kF1, 3.0, 4.0);
  ASSERT_EQ(InBlock([&] { CineActionSetConstantInt(Edit(), item, kI0, 8); }), 0);
  CineEval *e = CineEvalCreateSpecial(scene, 2);
  CineEvalSetAction(e, Edit());
  ASSERT_EQ(CineEvalBeginBake(e, 24.0), 0);
  ASSERT_EQ(CineEvalBakeChannel(e, other, kF1), 1);
  // 49 samples at 24 a second cover times 0 to 2, the full range that is read back below.
  for (int i = 0; i <= 48; i++)
    ASSERT_EQ(CineEvalBakeTime(e, i / 24.0), 0);
  CineEvalEndBake(e);
  // The bake no longer follows the key; what was read before must come back.
  Key(other, kF1, 3.0, 40.0);
  // With samples 1/24 apart, 0, 0.5 and 2.0 fall on samples 0, 12 and 48. 1 + 1/48 lies midway
  // between samples 24 and 25, and 1.3 is 31.2 steps in, so reads between samples are compared
  // too.
  const std::vector<double> times = {0.0, 0.5, 1.0 + 1 / 48.0, 1.3, 2.0};
  // Adds three numbers per time in a fixed order: item's kF0, item's kI0, other's kF1. The value j
  // of time i is thus at index 3 * i + j.
  auto readAll = [&] {
    std::vector<double> got;
    for (double t : times) {
      CineEvalSetTime(e, t);
      got.push_back(CineEvalChannel(e, item, kF0));
      got.push_back(CineEvalChannelInt(e, item, kI0));
      got.push_back(CineEvalChannel(e, other, kF1));
    }
    return got;
  };
  const std::vector<double> before = readAll();
  // Index 2 + 3 * 3 = 11 is the third value of the fourth time, other's kF1 at 1.3. It must differ
  // from what the action gives now that the key is at 40, or the comparison after the undo would
  // not prove that the bake came back.
  EXPECT_NE(before[2 + 3 * 3], CineActionValue(Edit(), other, kF1, 1.3)) << "the bake is read";
  // Both items go in one block, so the single undo below restores the two together.
  ASSERT_EQ(InBlock([&] {
              CineItemDestroy(item);
              CineItemDestroy(other);
            }),
            0);
  EXPECT_EQ(CineChannelIsBaked(other, kF1), 0) << "the bake left with its item";
  ASSERT_EQ(UndoSysUndo(0), 1);
  EXPECT_EQ(CineChannelIsBaked(other, kF1), 1);
  EXPECT_EQ(readAll(), before);
  // The redo removes the items a second time and the undo restores them again, which catches state
  // that survives just one round trip.
  ASSERT_EQ(UndoSysRedo(0), 1);
  ASSERT_EQ(UndoSysUndo(0), 1);
  EXPECT_EQ(readAll(), before) << "and again after a redo and undo";
  CineEvalDestroy(e);
}

TEST_F(EvalTest, RemainingChannelsReadAfterUserChannelsGo) {
  // User channels are added behind the item's kChannels own ones, so u0, u1 and u2 get the indexes
  // kChannels, kChannels + 1 and kChannels + 2. Each call is a block, and an undo step, of its
  // own.
  auto addUser = [&](const char *name) {
    ASSERT_EQ(InBlock([&] {
                ASSERT_EQ(CineItemAddChannel(item, CINE_CHANNEL(name, 0, "float"), CINE_CHANNEL_END), 1);
              }),
              0);
  };
  addUser("u0");
  addUser("u1");
  addUser("u2");
  ASSERT_EQ(CineChannelCount(item), kChannels + 3);
  for (int u = 0; u < 3; u++)
    ASSERT_EQ(InBlock([&] { CineActionSetConstant(Edit(), item, kChannels + u, 10.0 + u); }), 0);
  Key(item, kF1, 0.0, 2.0);
  CineEval *e = Context(0.0);
  // These reads fill the cache with all three user values before any channel is removed. Without
  // them the checks below would be first reads and could not find a value left behind at an old
  // index.
  for (int u = 0; u < 3; u++)
    EXPECT_EQ(CineEvalChannel(e, item, kChannels + u), 10.0 + u);
  // The last channel goes: the others still read, its index reads nothing.
  ASSERT_EQ(InBlock([&] { ASSERT_EQ(CineItemRemChannel(item, kChannels + 2), 1); }), 0);
  ASSERT_EQ(CineChannelCount(item), kChannels + 2);
  EXPECT_EQ(CineEvalChannel(e, item, kChannels), 10.0);
  EXPECT_EQ(CineEvalChannel(e, item, kChannels + 1), 11.0);
  // The index was valid a moment ago and its 12.0 is still what the cache last held there; it has
  // to read the failure value now.
  EXPECT_EQ(CineEvalChannel(e, item, kChannels + 2), 0.0);
  EXPECT_EQ(CineEvalChannel(e, item, kF1), 2.0);
  // The first goes: the one after it moves down and keeps its value.
  ASSERT_EQ(InBlock([&] { ASSERT_EQ(CineItemRemChannel(item, kChannels), 1); }), 0);
  // u1 held 11.0 at kChannels + 1. With u0 gone it sits at kChannels, and the index it left is
  // past the end.
  EXPECT_EQ(CineEvalChannel(e, item, kChannels), 11.0);
  EXPECT_EQ(CineEvalChannel(e, item, kChannels + 1), 0.0);
  EXPECT_EQ(CineEvalChannel(e, item, kF0), 0.5);
  // Undo brings both back, reading their values again.
  ASSERT_EQ(UndoSysUndo(0), 1);
  // Each removal was a block of its own, so two undos are needed: the first brings back u0 and
  // moves u1 up again, the second brings back u2 at the end.
  ASSERT_EQ(UndoSysUndo(0), 1);
  for (int u = 0; u < 3; u++)
    EXPECT_EQ(CineEvalChannel(e, item, kChannels + u), 10.0 + u) << u;
  CineEvalDestroy(e);
}

// The stack read from a context must give the same numbers as the curve the gradient has for that
// time. Each time is checked with a newly bound context and with one that is moved along, as the
// two reach their value in different ways.
TEST_F(EvalTest, GradientChannelsReadAStackOfTheirCurve) {
  // Time keys at 0 (the item's default) and at 2 with a curve of its own.
  Grad *grad = nullptr;
  ASSERT_EQ(InBlock([&] {
              grad = CineActionWriteGradient(Edit(), item, kGrad);
              ASSERT_NE(grad, nullptr);
              // The curve at time 0 is already there, so it is edited in place, while the one for
              // time 2 is built first and then handed to GradCreateKey. The test does not destroy
              // either of them.
              Env *at0 = GradGetEnvelope(grad, 0.0);
              ASSERT_NE(at0, nullptr);
              EnvAddKey(at0, 1.0, 3.0);
              Env *curve = EnvCreate(nullptr);
              EnvAddKey(curve, 0.0, 10.0);
              EnvAddKey(curve, 1.0, -4.0);
              EnvAddKey(curve, 2.0, 1.0);
              GradCreateKey(grad, curve, 2.0);
            }),
            0);
  ASSERT_NE(grad, nullptr);
  CineEval *moving = CineEvalCreateSpecial(scene, 2);
  CineEvalSetAction(moving, Edit());
  ASSERT_EQ(CinemaEvaluate(moving), 0);
  // The times cover both keys, points between them, and both outer ranges. The positions below do
  // the same along the curves, whose own keys lie between 0 and 2.
  for (double t : {0.0, 0.5, 1.0, 2.0, 3.0, -1.0}) {
    Env *curve = GradGetEnvelope(grad, t);
    ASSERT_NE(curve, nullptr) << t;
    CineEval *e = Context(t);
    CineEvalSetTime(moving, t);
    for (CineEval *c : {e, moving}) {
      // The stack is evaluated while its context still exists; e is destroyed only after the loop
      // over both contexts.
      const GradStack *stack = static_cast<const GradStack *>(CineEvalChannelVal(c, item, kGrad));
      ASSERT_NE(stack, nullptr) << t;
      for (double x : {-0.5, 0.0, 0.25, 0.5, 1.0, 1.5, 2.0, 3.0})
        EXPECT_EQ(GradStackEvaluate(stack, x), EnvEvaluate(curve, x)) << "t " << t << " x " << x;
    }
    CineEvalDestroy(e);
  }
  CineEvalDestroy(moving);
}

// The samples, as numbers: a float sample's raw value.
double SampleValue(void *sample) {
  // The type is named "float", but its raw value in memory is a double, hence the cast. The
  // pointer leads into the sample itself, so the value is copied out here.
  ExoType *t = ExoTypeLookup(0, "float");
  return *static_cast<double *>(t->info(t, sample, EXO_I_RAWPTR, nullptr));
}

// A conversion hook: samples keep twice the value; a read adds the samples'
// blend to the channel's own value.
void ConvertTwice(void *sample, void *value) {
  // Stores through the type's set method, as the sample is opaque to the hook, while the channel
  // value arrives as a plain double. A channel value of 1.5 gives a sample of 3.
  ExoType *t = ExoTypeLookup(0, "float");
  double twice = *static_cast<double *>(value) * 2.0;
  t->method(t, sample, EXO_M_SET, &twice);
}
// b is null when one sample is read alone; va then stands in for it and the weight has no effect.
// The result is added to what value holds already: samples 2 and 6 at weight 0.25 add 3.
void InterpolateAdding(void *value, void *a, void *b, double weight) {
  double va = SampleValue(a), vb = b ? SampleValue(b) : va;
  *static_cast<double *>(value) += va + (vb - va) * weight;
}

// The keys at 1.2 and 1.4 lie inside the baked range and bend the curve sharply, so straight lines
// between samples differ from the curve itself. A read that went to the action instead of the
// samples would miss the numpy values.
TEST_F(EvalTest, BakesReadBetweenSamplesAsNumpyInterpolates) {
  Key(item, kF0, 0.0, 0.0);
  Key(item, kF0, 1.2, 5.0);
  Key(item, kF0, 1.4, -1.0);
  CineEval *e = CineEvalCreateSpecial(scene, 2);
  CineEvalSetAction(e, Edit());
  ASSERT_EQ(CineEvalBeginBake(e, 24.0), 0);
  ASSERT_EQ(CineEvalBakeChannel(e, item, kF0), 1);
  std::vector<double> times, samples;
  for (int i = 0; i <= 12; i++) {
    times.push_back(1.0 + i / 24.0);
    ASSERT_EQ(CineEvalBakeTime(e, times.back()), 0);
    samples.push_back(CineActionValue(Edit(), item, kF0, times.back()));
  }
  CineEvalEndBake(e);
  Key(item, kF0, 1.2, 50.0);  // the bake keeps reading what it recorded
  // The record keeps sample 0's time minus half a step.
  EList *list = CinemaExtractBake(scene);
  // The head of an empty list is its end node, which has no succ, so this has to hold before the
  // head may be taken for a transfer record.
  ASSERT_NE(list->head->succ, nullptr);
  CineBakeTransfer *transfer = reinterpret_cast<CineBakeTransfer *>(list->head);
  // The first sample is at 1.0 and half a step at rate 24 is 1/48, so the recorded start is about
  // 0.97917.
  EXPECT_DOUBLE_EQ(transfer->start, 1.0 - 1.0 / 48.0);
  ASSERT_EQ(transfer->samples.count, samples.size());
  for (size_t i = 0; i < samples.size(); i++)
    EXPECT_EQ(SampleValue(transfer->samples.elements[i]), samples[i]) << i;
  CinemaRestoreBake(scene, list);
  // Sample times and midpoints against numpy.interp over the samples.
  std::vector<double> queries;
  // Three queries for each of the 12 intervals: on the sample, halfway, and at 0.3 of a step. With
  // the last sample time that makes 37.
  for (size_t i = 0; i + 1 < times.size(); i++) {
    queries.push_back(times[i]);
    queries.push_back(times[i] + 0.5 / 24.0);
    queries.push_back(times[i] + 0.3 / 24.0);
  }
  queries.push_back(times.back());
  // The script reads one flat run of numbers: the count n, then n times, n samples, and whatever
  // is left as queries. The spaces between the groups keep the last number of one from running
  // into the first of the next.
  std::string input = std::to_string(times.size()) + " ";
  AppendNumbers(&input, times.data(), times.size());
  input += " ";
  AppendNumbers(&input, samples.data(), samples.size());
  input += " ";
  AppendNumbers(&input, queries.data(), queries.size());
  std::vector<double> want = RunPythonOracle(R"(
import sys
import numpy as np
v = [float(x) for x in sys.stdin.read().split()]
n = int(v[0])
xp, fp, q = np.array(v[1:1 + n]), np.array(v[1 + n:1 + 2 * n]), np.array(v[1 + 2 * n:])
for y in np.interp(q, xp, fp):
    print(repr(float(y)))
)",
                                             input);
  // The answers are matched to the queries by index below, so a short answer has to stop the test
  // here.
  ASSERT_EQ(want.size(), queries.size());
  for (size_t q = 0; q < queries.size(); q++) {
    CineEvalSetTime(e, queries[q]);
    // The bake may order its arithmetic differently from numpy, so the last digits can differ and
    // a small tolerance is allowed; reads next to a sample are compared exactly further down.
    EXPECT_NEAR(CineEvalChannel(e, item, kF0), want[q], 1e-12) << queries[q];
  }
  // Within 0.00004 of a step from a sample time that sample is read alone;
  // outside the samples the action's value is.
  for (size_t i = 0; i < times.size(); i++)
    for (double d : {0.00004, -0.00004}) {
      double t = times[i] + d / 24.0;
      // The time just after the last sample is outside the bake and is skipped. The one just
      // before the first stays in, since sample 0 also covers the half step ahead of its time.
      if (t < times.front() - 0.5 / 24.0 || t > times.back())
        continue;
      CineEvalSetTime(e, t);
      EXPECT_EQ(CineEvalChannel(e, item, kF0), samples[i]) << i << " " << d;
    }
  // Outside on both sides: 1.0 - 0.6 / 24 is 0.6 of a step early, just beyond the half step that
  // sample 0 covers, and the third time is one step past the last sample.
  for (double t : {0.9, 1.0 - 0.6 / 24.0, times.back() + 1.0 / 24.0, 3.0}) {
    CineEvalSetTime(e, t);
    EXPECT_EQ(CineEvalChannel(e, item, kF0), CineActionValue(Edit(), item, kF0, t)) << t;
  }
  CineEvalDestroy(e);
}

TEST_F(EvalTest, ConversionHooksBakeAndReadTheirSamples) {
  // The hook is chosen by the name of the channel's storage type, so it is looked up from the
  // channel instead of being written out here.
  ExoType *storage = CineChannelStorageType(item, kF1);
  ASSERT_NE(storage, nullptr);
  CineBakeConversion hook = {storage->name, "float", ConvertTwice, InterpolateAdding};
  CineBakeDefineConversion(&hook);
  EXPECT_EQ(CineChannelBakeType(item, kF1), ExoTypeLookup(0, "float"));
  Key(item, kF1, 0.0, 1.0);
  Key(item, kF1, 1.0, 3.0);
  CineEval *e = CineEvalCreateSpecial(scene, 2);
  CineEvalSetAction(e, Edit());
  ASSERT_EQ(CineEvalBeginBake(e, 10.0), 0);
  ASSERT_EQ(CineEvalBakeChannel(e, item, kF1), 1);
  std::vector<double> recorded;
  for (int i = 0; i <= 10; i++) {
    ASSERT_EQ(CineEvalBakeTime(e, i / 10.0), 0);
    // Recorded undoubled from the action while the old key is in place; the doubling the hook
    // applies is put back in the expected value.
    recorded.push_back(CineActionValue(Edit(), item, kF1, i / 10.0));
  }
  CineEvalEndBake(e);
  // The key moves: a read is the channel's own value now plus the blend of
  // the doubled samples.
  Key(item, kF1, 1.0, 7.0);
  for (int i = 0; i < 10; i++)
    for (double w : {0.0, 0.5, 0.25}) {
      double t = (i + w) / 10.0;
      // At i = 0 and w = 0 the action gives 1 and the first sample holds 2 * 1, so the read must
      // be 3. The loop stops at i = 9 because the blend needs sample i + 1 and there are eleven.
      double blend = 2.0 * (recorded[(size_t)i] + (recorded[(size_t)i + 1] - recorded[(size_t)i]) * w);
      CineEvalSetTime(e, t);
      EXPECT_NEAR(CineEvalChannel(e, item, kF1), CineActionValue(Edit(), item, kF1, t) + blend, 1e-9)
          << t;
    }
  // The hook is a local variable, so the definition is replaced before the test returns.
  CineBakeDefineConversion(nullptr);
  CineEvalDestroy(e);
}

// A record store file of bakes, open for writing or reading.
RecordStore OpenStore(const std::string &path, int32_t flags) {
  RecordStore store = nullptr;
  // An EXPECT, as the function returns a value; callers check the store for null before they use
  // it. They also own it and close it with XObjectRelease, which has to come before the same file
  // is opened for reading.
  EXPECT_GE(RecordStoreOpen(path.c_str(), "bakes", flags, &store), 0);
  return store;
}

// The interface ID with which the tests ask an open store for its BlkWrite object, to write record
// fields by hand.
const GUID kStoreWriter = {0xADE569E1, 0xE9A1, 0x4AD6, {0xB6, 0x25, 0x63, 0x40, 0x93, 0x66, 0x09, 0x65}};

// Writes one 'CHAN' record as a saved bake: unique name, type name, start,
// rate, the count and count float samples (fewer when cut).
void WriteRecord(RecordStore store, const char *name, const char *type, uint32_t count, int32_t written) {
  // count goes into the record's header while written decides how many samples follow, so a record
  // can promise more than it holds: 5 and 2 give a header of five with samples 0 and 1. The fields
  // must keep this order, since the loader reads them by position.
  ASSERT_EQ(RecSelect(store, 0x4348414E, name, nullptr), 1);
  BlkWrite w = XObjectQuery(store, &kStoreWriter);
  ASSERT_NE(w, nullptr);
  // A failing write is reported by throwing, so the writes run inside Catch, which turns that into
  // a code the test can compare with 0.
  ASSERT_EQ(Catch([&] {
              BlkWriteString(w, "u");
              BlkWriteString(w, type);
              float times[2] = {1.0f, 24.0f};
              BlkWriteFP(w, times, 2);
              BlkWriteU4(w, &count, 1);
              for (int32_t i = 0; i < written; i++) {
                float v = (float)i;
                BlkWriteFP(w, &v, 1);
              }
            }),
            0);
  XObjectRelease(w);
}

TEST_F(EvalTest, SavedBakesLoadBackToFloatPrecision) {
  Key(item, kF0, 0.0, 0.1);
  Key(item, kF0, 1.0, 3.7);
  CineEval *e = CineEvalCreateSpecial(scene, 2);
  CineEvalSetAction(e, Edit());
  // 29.97 has no exact binary form and its 32-bit and 64-bit roundings differ. That lets the test
  // tell a rate that went through the file from one that was kept in memory.
  const double rate = 29.97;
  ASSERT_EQ(CineEvalBeginBake(e, rate), 0);
  ASSERT_EQ(CineEvalBakeChannel(e, item, kF0), 1);
  for (int i = 0; i < 30; i++)
    ASSERT_EQ(CineEvalBakeTime(e, 0.1 + i / rate), 0);
  CineEvalEndBake(e);
  EList *list = CinemaExtractBake(scene);
  CineBakeTransfer *saved = reinterpret_cast<CineBakeTransfer *>(list->head);
  std::vector<double> values;
  // The values are copied out before the restore, because the list is handed over there and must
  // not be read afterwards.
  for (uint32_t i = 0; i < saved->samples.count; i++)
    values.push_back(SampleValue(saved->samples.elements[i]));
  const double start = saved->start;
  ScratchDir dir("bakes");
  RecordStore store = OpenStore(dir.Path("b.isis"), RECSTORE_WRITE);
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(Catch([&] { CineBakeSave(list, store); }), 0);
  EXPECT_EQ(Catch([&] { CineBakeSave(list, store); }), (KxResult)0x84000001u) << "saved twice";
  XObjectRelease(store);
  // The original bakes go back first, so the loaded list is compared on its own and does not
  // depend on what the scene holds.
  CinemaRestoreBake(scene, list);
  store = OpenStore(dir.Path("b.isis"), 0);
  ASSERT_NE(store, nullptr);
  EList *loaded = nullptr;
  ASSERT_EQ(Catch([&] { loaded = CineBakeLoad(store); }), 0);
  XObjectRelease(store);
  ASSERT_NE(loaded, nullptr);
  ASSERT_NE(loaded->head->succ, nullptr);
  ASSERT_EQ(loaded->head->succ->succ, nullptr) << "one bake";
  CineBakeTransfer *t = reinterpret_cast<CineBakeTransfer *>(loaded->head);
  EXPECT_STREQ(t->ident, CineItemIdentString(item));
  EXPECT_STREQ(t->channelName, CineChannelName(item, kF0));
  EXPECT_STREQ(t->uniqueName, CineItemUniqueName(item));
  // Start and rate are saved in 32 bits, so the value to expect is the original narrowed to float
  // and widened again, and that comparison can be exact.
  EXPECT_EQ(t->start, (double)(float)start);
  EXPECT_EQ(t->rate, (double)(float)rate);
  EXPECT_NE(t->rate, rate) << "the rate went through 32 bits";
  ASSERT_EQ(t->samples.count, values.size());
  for (size_t i = 0; i < values.size(); i++)
    EXPECT_EQ((float)SampleValue(t->samples.elements[i]), (float)values[i]) << i;
  // Restored, the loaded bake is read.
  CineChannelRemoveBake(item, kF0);
  // The channel's own bake was removed just above, so what is read from here on has to be the
  // loaded one. The key moved to 100 below makes a read from the action stand out as well.
  CinemaRestoreBake(scene, loaded);
  double s = 0, r = 0;
  ASSERT_EQ(CineChannelBakeInfo(item, kF0, &s, &r), 1);
  EXPECT_EQ(r, (double)(float)rate);
  Key(item, kF0, 1.0, 100.0);
  // The time of sample 4. Start and rate lost digits in the file, so this time no longer falls
  // exactly on the loaded sample, and the read is compared within 1e-5.
  CineEvalSetTime(e, 0.1 + 4 / rate);
  EXPECT_NEAR(CineEvalChannel(e, item, kF0), values[4], 1e-5);
  CineEvalDestroy(e);
}

// What the saver writes, the loader reads: bakes loaded from stores written
// by hand, saved and loaded again, come back with every field and sample.
TEST_F(EvalTest, SavedBakesLoadAgainAfterASecondSave) {
  ScratchDir dir("bakes");
  struct Case {
    // The sample values have exact 32-bit forms, so the comparisons after two trips through a file
    // can be exact. The cases include a record without samples and rates far outside normal use,
    // which must be carried through as they are.
    const char *what, *unique;
    float start, rate;
    std::vector<double> samples;
  } cases[] = {
      {"empty unique name, huge rate", "", 0.0f, 1.58e29f, {1.0, -2.0, 3.5}},
      {"tiny rate", "u", -3.0f, 1e-30f, {0.25}},
      {"odd name", "abc", 1e30f, 24.0f, {}},
      {"many", "uu", 0.5f, 30.0f, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
  };
  ExoType *type = ExoTypeLookup(0, "float");
  for (const Case &c : cases) {
    std::string first = dir.Path("first.isis"), second = dir.Path("second.isis");
    // The cases share two file names, so the files of the case before are removed first; the count
    // of records in a new store must not depend on them.
    unlink(first.c_str());
    unlink(second.c_str());
    RecordStore store = OpenStore(first, RECSTORE_WRITE);
    ASSERT_NE(store, nullptr);
    // The record name joins an item part and a channel part with "$"; the loader refuses a name
    // without it.
    ASSERT_EQ(RecSelect(store, 0x4348414E, "i$c", nullptr), 1);
    BlkWrite w = XObjectQuery(store, &kStoreWriter);
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(Catch([&] {
                BlkWriteString(w, c.unique);
                BlkWriteString(w, "float");
                float times[2] = {c.start, c.rate};
                BlkWriteFP(w, times, 2);
                uint32_t count = (uint32_t)c.samples.size();
                BlkWriteU4(w, &count, 1);
                for (double v : c.samples) {
                  float f = (float)v;  // a float sample is stored in 32 bits
                  BlkWriteFP(w, &f, 1);
                }
              }),
              0);
    XObjectRelease(w);
    XObjectRelease(store);
    EList *lists[2] = {nullptr, nullptr};
    // Round 0 loads the handmade file and saves the result to the second file, and round 1 loads
    // that one. The store is released before each reopening.
    for (int round = 0; round < 2; round++) {
      store = OpenStore(round ? second : first, 0);
      ASSERT_NE(store, nullptr);
      ASSERT_EQ(Catch([&] { lists[round] = CineBakeLoad(store); }), 0) << c.what << ", round " << round;
      XObjectRelease(store);
      if (round == 0) {
        store = OpenStore(second, RECSTORE_WRITE);
        ASSERT_NE(store, nullptr);
        EXPECT_EQ(Catch([&] { CineBakeSave(lists[0], store); }), 0) << c.what;
        XObjectRelease(store);
      }
    }
    // Both lists are compared with the case and not with each other, so a loss in the first load
    // cannot hide behind the same loss in the second.
    for (EList *list : lists) {
      ASSERT_NE(list->head->succ, nullptr);
      CineBakeTransfer *t = reinterpret_cast<CineBakeTransfer *>(list->head);
      EXPECT_STREQ(t->uniqueName, c.unique) << c.what;
      EXPECT_EQ(t->type, type);
      EXPECT_EQ(t->start, (double)c.start) << c.what;
      EXPECT_EQ(t->rate, (double)c.rate) << c.what;
      ASSERT_EQ(t->samples.count, c.samples.size()) << c.what;
      for (size_t i = 0; i < c.samples.size(); i++)
        EXPECT_EQ(SampleValue(t->samples.elements[i]), c.samples[i]) << c.what << " " << i;
      // These lists were not restored to a scene, so they still belong to the test.
      CineBakeDestroy(list);
    }
  }
}

TEST_F(EvalTest, MalformedSavedBakesAreRefused) {
  ScratchDir dir("bakes");
  struct Case {
    const char *what, *name, *type;
    // The count the header states, followed by the number of samples really written.
    uint32_t count;
    int32_t written;
  } cases[] = {
      {"an unknown type name", "i$c", "nosuchtype", 1, 1},
      {"a name without $", "ic", "float", 1, 1},
      {"a count past the record", "i$c", "float", 0xFFFFFFFFu, 1},
      {"samples cut short", "i$c", "float", 5, 2},
  };
  for (const Case &c : cases) {
    // The first five characters of the descriptions differ between the cases, so each one gets a
    // file of its own.
    std::string path = dir.Path((std::string(c.what).substr(0, 5) + ".isis").c_str());
    RecordStore store = OpenStore(path, RECSTORE_WRITE);
    ASSERT_NE(store, nullptr);
    WriteRecord(store, c.name, c.type, c.count, c.written);
    XObjectRelease(store);
    store = OpenStore(path, 0);
    ASSERT_NE(store, nullptr);
    EList *loaded = nullptr;
    EXPECT_EQ(Catch([&] { loaded = CineBakeLoad(store); }), (KxResult)0x84000001u) << c.what;
    // The assignment inside Catch is not reached when the load throws, so the pointer must still
    // be null.
    EXPECT_EQ(loaded, nullptr);
    if (loaded)
      CineBakeDestroy(loaded);
    XObjectRelease(store);
  }
}

TEST_F(EvalTest, BakeObjectsWriteAndReadSamples) {
  const GUID *arrayIID = GUIDLookup("6DAC2F05-D95B-11E8-9684-E200E9309701");
  ASSERT_NE(arrayIID, nullptr);
  EXPECT_EQ(CineChannelWriteBake(item, kF0, 10.0, 0.0), nullptr) << "rate 0 is refused";
  EXPECT_EQ(CineChannelWriteBake(item, kChannels, 10.0, 24.0), nullptr);
  // Slot 6 hands out a new element on each call, which the test fills from text and releases. The
  // final count equals the number of texts even when the channel had samples before, so a new
  // writer starts from empty.
  auto write = [&](const std::vector<const char *> &texts) {
    XObject w = CineChannelWriteBake(item, kF0, 10.0, 24.0);
    ASSERT_NE(w, nullptr);
    EXPECT_STREQ(XObjectType(w), "chanbake.w");
    for (const char *text : texts) {
      XObject value = nullptr;
      ASSERT_EQ(XCOM_METHOD(w, 6, KxResult (*)(XObject, XObject *))(w, &value), 0);
      ASSERT_NE(value, nullptr);
      EXPECT_EQ(ValueObjDecode(value, 0, text), 1);
      XObjectRelease(value);
    }
    EXPECT_EQ(XCOM_METHOD(w, VALUEARRAY_SLOT_COUNT, ValueArrayCountFunc)(w), (int32_t)texts.size());
    XObjectRelease(w);
  };
  write({"1.5", "2.5", "-4"});
  double start = 0, rate = 0;
  XObject r = CineChannelGetBake(item, kF0, &start, &rate);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(start, 10.0);
  EXPECT_EQ(rate, 24.0);
  const char *name = nullptr;
  EXPECT_EQ(XCOM_METHOD(r, VALUEARRAY_SLOT_TYPE, ValueArrayNameFunc)(r, &name), 0);
  EXPECT_STREQ(name, "float");
  EXPECT_EQ(XCOM_METHOD(r, VALUEARRAY_SLOT_COUNT, ValueArrayCountFunc)(r), 3);
  char text[32];
  // Index 1 is the second sample. Its text is parsed back to a number, so the check does not
  // depend on how many digits are printed.
  EXPECT_EQ(XCOM_METHOD(r, VALUEARRAY_SLOT_GETTEXT, ValueArrayGetTextFunc)(r, 1, text, sizeof text), 0);
  EXPECT_EQ(std::stod(text), 2.5);
  // With three samples the last valid index is 2, so 3 is the first one past the end.
  EXPECT_EQ(XCOM_METHOD(r, VALUEARRAY_SLOT_GETTEXT, ValueArrayGetTextFunc)(r, 3, text, sizeof text),
            (KxResult)0x80000015u) << "past the samples";
  XObject sample = nullptr;
  EXPECT_EQ(XCOM_METHOD(r, VALUEARRAY_SLOT_GETVALUE, ValueArrayGetValueFunc)(r, 2, &sample), 0);
  ASSERT_NE(sample, nullptr);
  EXPECT_EQ(ValueObjDecode(sample, 0, "7"), 0) << "read-only";
  XObjectRelease(sample);
  XObjectRelease(r);
  // Evaluation reads the samples at their times.
  CineEval *e = Context(10.0);
  EXPECT_EQ(CineEvalChannel(e, item, kF0), 1.5);
  CineEvalSetTime(e, 10.0 + 2 / 24.0);
  EXPECT_EQ(CineEvalChannel(e, item, kF0), -4.0);
  CineEvalSetTime(e, 10.0 + 1.5 / 24.0);
  // One and a half steps in, the read is midway between the samples 2.5 and -4, which is -0.75.
  EXPECT_NEAR(CineEvalChannel(e, item, kF0), -0.75, 1e-12);
  // Writing again empties the samples.
  write({"8"});
  r = CineChannelGetBake(item, kF0, nullptr, nullptr);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(XCOM_METHOD(r, VALUEARRAY_SLOT_COUNT, ValueArrayCountFunc)(r), 1);
  XObjectRelease(r);
  // The context is set to its time again after the samples were replaced, and must read the new 8
  // and not the 1.5 it read there before.
  CineEvalSetTime(e, 10.0);
  EXPECT_EQ(CineEvalChannel(e, item, kF0), 8.0);
  CineChannelRemoveBake(item, kF0);
  EXPECT_EQ(CineChannelGetBake(item, kF0, nullptr, nullptr), nullptr);
  CineEvalDestroy(e);
}

TEST_F(EvalTest, EnumAnimatedReportsTheActionsAnimatedChannels) {
  CineItem *other = NewItem();
  Key(item, kF0, 0.0, 1.0);
  Key(item, kF0, 1.0, 2.0);
  Key(other, kF1, 0.0, 1.0);
  Key(other, kF1, 2.0, 5.0);
  ASSERT_EQ(InBlock([&] { CineActionSetConstant(Edit(), other, kF0, 3.0); }), 0);
  // Written to the scene action and not to Edit(), so a walk that also reported the values of
  // other actions would add this pair.
  ASSERT_EQ(InBlock([&] { CineActionSetValue(SceneAction(), item, kF1, 1.0, 1.0, 0); }), 0);
  using Pairs = std::vector<std::pair<CineItem *, int32_t>>;
  Pairs got;
  // Captures nothing, so that it converts to a plain function pointer; the vector travels through
  // the data argument instead.
  auto collect = [](void *data, CineItem *it, int32_t channel) {
    static_cast<Pairs *>(data)->push_back({it, channel});
  };
  CineEval *e = Context(0.0);
  CineEvalEnumAnimated(e, collect, &got);
  // The order of the walk is not being tested, and the items are compared by address, so both
  // lists are sorted first.
  std::sort(got.begin(), got.end());
  Pairs want = {{item, kF0}, {other, kF1}};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want) << "the action's own animated values, not constants nor other actions'";
  CineEvalDestroy(e);
  got.clear();
  CineEval *none = CineEvalCreate(scene);
  CineEvalEnumAnimated(none, collect, &got);
  EXPECT_TRUE(got.empty());
  CineEvalDestroy(none);
}

// A channel whose definition computes its value from the item.
std::atomic<int> gEvaluations{0};
// Gives the value its storage; the evaluator below then sets it in place and does not allocate.
void *AllocCalc(CineItem *, int32_t) {
  ExoType *t = ExoTypeLookup(0, "float");
  return t->alloc(t);
}
// The result names its inputs: the channel index is added to 40, and the half is there only if the
// item can reach its context. The test expects 40.5 + channel, so it also shows that a usable item
// was passed in. The counter shows how often the cache asked.
int32_t EvaluateCalc(CineItem *item, int32_t channel, void *value, CineAction *) {
  gEvaluations++;
  ExoType *t = ExoTypeLookup(0, "float");
  double v = 40.0 + channel + (CineItemContext(item) ? 0.5 : 0.0);
  t->method(t, value, EXO_M_SET, &v);
  return 0;
}

TEST_F(EvalTest, DefinitionsWithAValueEvaluatorComputeTheChannel) {
  int32_t calcType = DefineType("evdef");
  ASSERT_GT(calcType, 0);
  ASSERT_EQ(Catch([] {
              ASSERT_TRUE(CinePackageAddChannel("evdef", CINE_CHANNEL("plain", 0, "float"),
                                                CINE_CHANNEL("calc", 0, "float"),
                                                CINE_FUNCS(AllocCalc, EvaluateCalc), CINE_CHANNEL_END));
            }),
            0);
  // The item is made only after the new channels have settled, and its "calc" channel is then
  // looked up by name.
  Settle();
  CineItem *calc = nullptr;
  ASSERT_EQ(InBlock([&] { calc = CineItemCreate(scene, calcType); }), 0);
  ASSERT_NE(calc, nullptr);
  int32_t channel = CineItemLookupChannel(calc, "calc");
  ASSERT_GE(channel, 0);
  // A value in the action that must not show: 9.0 would be read here if the evaluator were passed
  // over.
  ASSERT_EQ(InBlock([&] { CineActionSetValue(Edit(), calc, channel, 9.0, 1.0, 0); }), 0);
  // The counter is global and may have moved while the item was set up, so it starts from zero
  // just before the reads that are counted.
  gEvaluations = 0;
  CineEval *e = CineEvalCreateSpecial(scene, 2);
  CineEvalSetAction(e, Edit());
  ASSERT_EQ(CinemaEvaluate(e), 0);
  EXPECT_EQ(CineEvalChannel(e, calc, channel), 40.5 + channel) << "the evaluator's value, not the action's";
  EXPECT_EQ(CineEvalChannel(e, calc, channel), 40.5 + channel);
  EXPECT_EQ(gEvaluations.load(), 1) << "computed once per cache";
  EXPECT_EQ(CineEvalIsAnimated(e, calc, channel), 0) << "constant in time";
  // The evaluator's value counts as constant in time, so the step from 0 to 3 must neither drop it
  // nor compute it again.
  CineEvalSetTime(e, 3.0);
  EXPECT_EQ(CineEvalChannel(e, calc, channel), 40.5 + channel);
  EXPECT_EQ(gEvaluations.load(), 1) << "a time step keeps it";
  EXPECT_EQ(CineEvalChannel(e, calc, CineItemLookupChannel(calc, "plain")), 0.0);
  CineEvalDestroy(e);
}

TEST_F(EvalTest, SourceUsersOfAnotherLayoutFollowTheirSourcesEdits) {
  // The user carries a package "evfirst" before "evshared", so the shared
  // channel sits one index further in the user than in the source.
  ASSERT_EQ(Catch([] {
              CinePackageDefine("evfirst");
              ASSERT_TRUE(CinePackageAddChannel("evfirst", CINE_CHANNEL("q", 0, "float"), CINE_CHANNEL_END));
              CinePackageDefine("evshared");
              ASSERT_TRUE(CinePackageAddChannel("evshared", CINE_CHANNEL("s", 0, "float"), CINE_CHANNEL_END));
            }),
            0);
  Settle();
  CinePackage *first = CinePackageFind("evfirst"), *shared = CinePackageFind("evshared");
  ASSERT_TRUE(first && shared);
  // "same" has the layout of the source and "user" has one more channel in front, so an index
  // copied from the source is right for the first and wrong for the second.
  CineItem *user = NewItem(), *same = NewItem();
  ASSERT_EQ(InBlock([&] {
              ASSERT_EQ(CineItemAddPackage(item, shared), 1);
              ASSERT_EQ(CineItemAddPackage(same, shared), 1);
              ASSERT_EQ(CineItemAddPackage(user, first), 1);
              ASSERT_EQ(CineItemAddPackage(user, shared), 1);
            }),
            0);
  ASSERT_EQ(InBlock([&] {
              CineItemSetSource(user, item);
              CineItemSetSource(same, item);
            }),
            0);
  const int32_t s = CineItemLookupChannel(item, "s"), userS = CineItemLookupChannel(user, "s");
  const int32_t userQ = CineItemLookupChannel(user, "q");
  // In the source s is at kChannels; in the user that index belongs to q, and s is at kChannels +
  // 1. An invalidation that used the source's index would hit q and leave the user's s stale.
  ASSERT_EQ(s, kChannels);
  ASSERT_EQ(userS, kChannels + 1);
  ASSERT_EQ(userQ, kChannels);
  ASSERT_EQ(CineItemLookupChannel(same, "s"), s);
  Key(item, s, 0.0, 1.0);
  Key(item, s, 2.0, 3.0);
  CineEval *e = CineEvalCreateSpecial(scene, 2);
  CineEvalSetAction(e, Edit());
  CineEvalSetTime(e, 1.0);
  ASSERT_EQ(CinemaEvaluate(e), 0);
  double before = CineActionValue(Edit(), item, s, 1.0);
  ASSERT_EQ(CineActionValue(Edit(), user, userS, 1.0), before) << "the user reads its source";
  // These reads put the followers' values in the cache, so that the edit below has something to
  // invalidate.
  EXPECT_EQ(CineEvalChannel(e, user, userS), before);
  EXPECT_EQ(CineEvalChannel(e, same, s), before);
  EXPECT_EQ(CineEvalChannel(e, user, userQ), 0.0) << "the user's own q, at the source's index of s";
  uint64_t resolves = Resolves();
  Key(item, s, 1.0, 7.0);
  EXPECT_EQ(CineEvalChannel(e, user, userS), 7.0) << "the user's matching channel was invalidated";
  EXPECT_EQ(CineEvalChannel(e, same, s), 7.0);
  EXPECT_EQ(CineEvalChannel(e, item, s), 7.0);
  EXPECT_EQ(CineEvalChannel(e, user, userQ), 0.0);
  // One resolve each for s in the user, in "same" and in the source, which is read here for the
  // first time. The user's q was cached earlier and must add nothing.
  EXPECT_EQ(Resolves(), resolves + 3) << "the source and its two users, not the user's own channel";
  CineEvalDestroy(e);
}

TEST_F(EvalTest, NothingIsTrimmedWhileAContextIsUnbound) {
  CineEvalBlock *block = scene->actionData->block;
  auto count = [&] {
    int32_t n = 0;
    for (ENode *node = block->caches.head; node->succ; node = node->succ)
      n++;
    return n;
  };
  // Five unused caches, then a context that has an action but no cache.
  std::vector<CineEval *> made;
  for (double t : {20.0, 21.0, 22.0, 23.0, 24.0})
    made.push_back(Context(t));
  for (CineEval *m : made)
    CineEvalDestroy(m);
  CineEval *unbound = CineEvalCreate(scene);
  // Given an action but not evaluated, so it holds no cache yet; in this state the pool must keep
  // its unused caches.
  CineEvalSetAction(unbound, Edit());
  CineEval *a = Context(1.0);
  int32_t before = count();
  // Twelve evaluations, twice the six after which an unused cache would otherwise go.
  for (int i = 0; i < 12; i++) {
    CineEvalSetTime(a, 1.0 + (i % 2));
    ASSERT_EQ(CinemaEvaluate(a), 0);
  }
  EXPECT_EQ(count(), before) << "the unbound context may still want one of them";
  // Bound, the pool ages and trims again: one cache aged past 5 at a time.
  ASSERT_EQ(CinemaEvaluate(unbound), 0);
  // Eight evaluations are enough to pass the age limit. The number trimmed is left open, so the
  // check is only that the pool got smaller.
  for (int i = 0; i < 8; i++) {
    CineEvalSetTime(a, 1.0 + (i % 2));
    ASSERT_EQ(CinemaEvaluate(a), 0);
  }
  EXPECT_LT(count(), before);
  CineEvalDestroy(unbound);
  CineEvalDestroy(a);
}

#ifndef NDEBUG
// A hook whose interpolation waits for ever once it is entered: the reading
// thread stays inside a computation.
std::atomic<int> gHookEntered{0};
void InterpolateForever(void *, void *, void *, double) {
  // Set before the endless wait, so that the editing thread can tell when the reader is inside the
  // computation.
  gHookEntered = 1;
  for (;;)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// The "threadsafe" style starts the test program afresh for the death check, as forking with
// threads running is unreliable. What the lambda does, the endless thread and the hook included,
// ends with that child process.
TEST_F(EvalTest, EditsWhileOtherThreadsEvaluateAreCaught) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto editWhileEvaluating = [&] {
    ExoType *storage = CineChannelStorageType(item, kF1);
    // Static, so that it stays valid for the detached reader for as long as that thread runs.
    static CineBakeConversion hook = {storage->name, "float", ConvertTwice, InterpolateForever};
    CineBakeDefineConversion(&hook);
    Key(item, kF1, 0.0, 1.0);
    Key(item, kF1, 1.0, 3.0);
    CineEval *e = CineEvalCreateSpecial(scene, 2);
    CineEvalSetAction(e, Edit());
    CineEvalBeginBake(e, 10.0);
    CineEvalBakeChannel(e, item, kF1);
    for (int i = 0; i <= 10; i++)
      CineEvalBakeTime(e, i / 10.0);
    CineEvalEndBake(e);
    // Samples are 0.1 apart, so 0.55 is midway between samples 5 and 6 and the read has to go
    // through the hook's interpolation.
    CineEvalSetTime(e, 0.55);
    std::thread reader = EngineThread([&] { CineEvalChannel(e, item, kF1); });
    // The reader does not come back from the hook, so joining it would hang.
    reader.detach();
    // Waiting for the flag makes the overlap certain: the edit below starts while the reader is
    // still computing, whatever the scheduling.
    while (!gHookEntered)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Key(item, kF1, 1.0, 9.0);
  };
  EXPECT_DEATH(editWhileEvaluating(), "while other threads evaluate");
}
#endif

}  // namespace
