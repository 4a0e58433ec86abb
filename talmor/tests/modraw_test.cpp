// Raw channel reads against what modifiers compute, and the dependency
// queries over small modifier graphs, cycles included.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "actiontest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

// A link modifier: out = k * in (in < 0: out = k).  When in == out the one
// channel is declared as input and output (the stored value flows through).
struct Link {
  int32_t in, out;
  double k;
  uint32_t inFlags;  // extra declaration flags of the input
};

void *LinkAlloc(void *data, CineModEvalObj *eval, CineItem *item, XObject) {
  Link *l = static_cast<Link *>(data);
  if (l->in == l->out) {
    CineEval2AddChannel(eval, item, l->in, CINE_MODCHAN_INPUT | CINE_MODCHAN_OUTPUT | l->inFlags);
    return l;
  }
  if (l->in >= 0)
    CineEval2AddChannel(eval, item, l->in, CINE_MODCHAN_INPUT | l->inFlags);
  CineEval2AddChannel(eval, item, l->out, CINE_MODCHAN_OUTPUT);
  return l;
}

void LinkEvaluate(void *, void *instance, CineModAttrs *attrs, void *) {
  Link *l = static_cast<Link *>(instance);
  if (l->in == l->out)
    CineEval2AttrSetFloat(attrs, 0, l->k * CineEval2AttrGetFloat(attrs, 0));
  else if (l->in >= 0)
    CineEval2AttrSetFloat(attrs, 1, l->k * CineEval2AttrGetFloat(attrs, 0));
  else
    CineEval2AttrSetFloat(attrs, 0, l->k);
}

int32_t Keep(void *, void *, CineItem *, void *) { return 1; }
void LinkFree(void *, void *) {}

const CineMod2Callbacks kLink = {nullptr, LinkAlloc, LinkEvaluate, Keep,    LinkFree, nullptr,
                                 nullptr, nullptr,   nullptr,      nullptr, nullptr,  nullptr};

class ModRawTest : public ActionTest {
 protected:
  // Defines one link modifier per entry (names "link0", "link1", ...).
  void Links(std::vector<Link> links) {
    links_ = std::move(links);
    names_.clear();
    for (size_t i = 0; i < links_.size(); i++)
      names_.push_back("link" + std::to_string(i));
    for (size_t i = 0; i < links_.size(); i++)
      ASSERT_EQ(Catch([&] { CineMod2Define(names_[i].c_str(), "actp", nullptr, &kLink, &links_[i], 0); }), 0);
    ASSERT_EQ(Catch([&] { CinemaFirstModifier(scene); }), 0);  // validates
  }
  CineEval *At(double time) { return EditAt(time); }
  void Key(int32_t channel, double time, double value) {
    ASSERT_EQ(InBlock([&] { CineActionSetValue(Edit(), item, channel, value, time, 0); }), 0);
  }
  std::vector<Link> links_;
  std::vector<std::string> names_;
};

TEST_F(ModRawTest, RawReadsIgnoreAModifierThatDoublesTheChannel) {
  Links({{kF0, kF0, 2.0, 0}, {kI0, kI0, 2.0, 0}});
  // Nothing stored: the channel defaults, whatever the modifier computes.
  CineEval *e = At(0.0);
  EXPECT_DOUBLE_EQ(CineEvalChannel(e, item, kF0), 1.0);
  EXPECT_DOUBLE_EQ(CineEvalRawChannel(e, item, kF0), 0.5);
  EXPECT_EQ(CineEvalRawChannelInt(e, item, kI0), 3);
  EXPECT_EQ(CineEvalRawChannelEnv(e, item, kF0), nullptr);
  CineEvalDestroy(e);
  // An envelope: the raw read is the envelope's own value at the time.
  Key(kF0, 0.0, 1.0);
  Key(kF0, 1.0, 3.0);
  for (double t : {0.0, 0.25, 0.5, 1.0, 2.0}) {
    e = At(t);
    Env *env = CineEvalRawChannelEnv(e, item, kF0);
    ASSERT_NE(env, nullptr);
    double raw = CineEvalRawChannel(e, item, kF0);
    EXPECT_DOUBLE_EQ(raw, EnvEvaluate(env, t)) << t;
    EXPECT_DOUBLE_EQ(CineEvalChannel(e, item, kF0), 2.0 * raw) << t;
    if (t == 0.0 || t == 1.0) {
      EXPECT_DOUBLE_EQ(raw, t == 0.0 ? 1.0 : 3.0);
    }
    CineEvalDestroy(e);
  }
  // A context without action reads the defaults.
  CineEval *none = CineEvalCreate(scene);
  EXPECT_DOUBLE_EQ(CineEvalRawChannel(none, item, kF0), 0.5);
  EXPECT_EQ(CineEvalRawChannelInt(none, item, kI0), 3);
  CineEvalDestroy(none);
}

TEST_F(ModRawTest, ARawReadOfAnItemOfAnotherSceneRaises) {
  Cinema *other = nullptr;
  CineItem *stranger = nullptr;
  ASSERT_EQ(InBlock([&] {
              other = CinemaCreate(0);
              stranger = CineItemCreate(other, type);
            }),
            0);
  CineEval *e = At(0.0);
  EXPECT_NE(Catch([&] { CineEvalRawChannel(e, stranger, kF0); }), 0);
  EXPECT_NE(Catch([&] { CineEvalRawChannelInt(e, stranger, kI0); }), 0);
  CineEvalDestroy(e);
}

TEST_F(ModRawTest, OutputAndModifiedTellAddingFromOverwriting) {
  // f0 doubles itself (1), f1 is overwritten (2), vX is written from f0
  // only (2), i0 is untouched (0).
  Links({{kF0, kF0, 2.0, 0}, {-1, kF1, 7.0, 0}, {kF0, kVX, 1.0, 0}});
  struct Case {
    int32_t channel, output, modified;
  } cases[] = {{kF0, 1, 1}, {kF1, 2, 1}, {kVX, 2, 1}, {kI0, 0, 0}};
  for (const Case &c : cases) {
    EXPECT_EQ(CineChannelOutput(item, c.channel), c.output) << c.channel;
    EXPECT_EQ(CineChannelIsModified(item, c.channel), c.modified) << c.channel;
  }
  EXPECT_EQ(CineChannelIsDriven(item, kVX, item, kF0), 1);
  EXPECT_EQ(CineChannelIsDriven(item, kF0, item, kVX), 0);
  EXPECT_EQ(CineChannelIsDriven(item, kF1, item, kF0), 0);
  EXPECT_EQ(CineChannelIsDriven(item, kI0, item, kF0), 0);  // no writer
}

TEST_F(ModRawTest, QueriesEndOnAModifierCycle) {
  // f0 -> f1 -> vX -> f0: ordering breaks the cycle, so the first instance
  // reads its input's stored value and the last one writes that channel:
  // exactly one member feeds its own stored value into its final value.
  Links({{kF0, kF1, 1.0, 0}, {kF1, kVX, 1.0, 0}, {kVX, kF0, 1.0, 0}});
  int ones = 0;
  for (int32_t c : {kF0, kF1, kVX}) {
    int32_t output = CineChannelOutput(item, c);
    EXPECT_TRUE(output == 1 || output == 2) << c;
    if (output == 1) {
      ones++;
      EXPECT_EQ(CineChannelIsDriven(item, c, item, c), 1) << c;
      for (int32_t d : {kF0, kF1, kVX})
        EXPECT_EQ(CineChannelIsDriven(item, c, item, d), 1) << c << " " << d;
    }
    EXPECT_EQ(CineChannelIsModified(item, c), 1) << c;
    EXPECT_EQ(CineChannelAffectSetup(item, c), 0) << c;
  }
  EXPECT_EQ(ones, 1);
}

TEST_F(ModRawTest, SetupAffectFollowsReadersToAnAlternateRead) {
  // f1 -> vX (plain), vX -> f0 through the alternate cache, vY -> vZ plain.
  Links({{kF1, kVX, 1.0, 0}, {kVX, kF0, 1.0, CINE_MODCHAN_ALTERNATE}, {kVY, kVZ, 1.0, 0}});
  struct Case {
    int32_t channel, affects;
  } cases[] = {{kF1, 1}, {kVX, 1}, {kF0, 0}, {kVY, 0}, {kI0, 0}};
  for (int pass = 0; pass < 2; pass++)  // the second pass answers from the memo
    for (const Case &c : cases)
      EXPECT_EQ(CineChannelAffectSetup(item, c.channel), c.affects) << c.channel << " pass " << pass;
}

// vX = 2 * vX while i0 > 0, else 5 without reading vX.
void *GateAlloc(void *, CineModEvalObj *eval, CineItem *item, XObject) {
  CineEval2AddChannel(eval, item, kI0, CINE_MODCHAN_INPUT);
  CineEval2AddChannel(eval, item, kVX, CINE_MODCHAN_INPUT | CINE_MODCHAN_OUTPUT);
  return nullptr;
}
void GateEvaluate(void *, void *, CineModAttrs *attrs, void *) {
  if (CineEval2AttrGetInt(attrs, 0) > 0)
    CineEval2AttrSetFloat(attrs, 1, 2.0 * CineEval2AttrGetFloat(attrs, 1));
  else
    CineEval2AttrSetFloat(attrs, 1, 5.0);
}
const CineMod2Callbacks kGate = {nullptr, GateAlloc, GateEvaluate, nullptr, nullptr, nullptr,
                                 nullptr, nullptr,   nullptr,      nullptr, nullptr, nullptr};

TEST_F(ModRawTest, MeasuredInAContextOnlyWhatTheRunReadCounts) {
  ASSERT_EQ(Catch([&] { CineMod2Define("gate", "actp", nullptr, &kGate, nullptr, 0); }), 0);
  ASSERT_EQ(Catch([&] { CinemaFirstModifier(scene); }), 0);
  Key(kVX, 0.0, 1.5);
  EXPECT_EQ(CineChannelOutput(item, kVX), 1) << "declared: the stored value may flow in";
  CineEval *e = At(0.0);
  void *value = nullptr;
  EXPECT_EQ(CineEvalChannelOutput(e, item, kVX), 1) << "i0 is 3: the run doubles vX";
  EXPECT_STREQ(CineEvalLastModifier(e, item, kVX, &value), "gate");
  ASSERT_NE(value, nullptr);
  EXPECT_DOUBLE_EQ(*static_cast<double *>(value), 1.5) << "what the gate received";
  EXPECT_DOUBLE_EQ(CineEvalChannel(e, item, kVX), 3.0);
  value = &value;
  EXPECT_EQ(CineEvalLastModifier(e, item, kF1, &value), nullptr) << "no writer";
  EXPECT_EQ(value, nullptr);
  CineEvalDestroy(e);
  Key(kI0, 0.0, 0.0);
  e = At(0.0);
  EXPECT_EQ(CineEvalChannelOutput(e, item, kVX), 2) << "the run overwrote vX unread";
  EXPECT_DOUBLE_EQ(CineEvalChannel(e, item, kVX), 5.0);
  EXPECT_EQ(CineEvalChannelOutput(e, item, kF1), 0);
  EXPECT_EQ(CineChannelOutput(item, kVX), 1);
  CineEvalDestroy(e);
}

TEST_F(ModRawTest, SetupAffectInAContextCountsTheReadsOfItsCache) {
  Links({{kVX, kF0, 1.0, CINE_MODCHAN_ALTERNATE}});
  EXPECT_EQ(CineChannelAffectSetup(item, kVX), 1);
  CineEval *e = At(0.0);
  EXPECT_EQ(CineEvalChannelAffectSetup(e, item, kVX), 0) << "nothing ran in its cache yet";
  CineEvalChannel(e, item, kF0);
  EXPECT_EQ(CineEvalChannelAffectSetup(e, item, kVX), 1);
  EXPECT_EQ(CineEvalChannelAffectSetup(e, item, kF0), 0);
  CineEvalDestroy(e);
}

}  // namespace
