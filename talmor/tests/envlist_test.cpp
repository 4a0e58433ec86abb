// Envelope key-list operations: navigation around a time, selections moved,
// scaled and transformed over several envelopes (what they remove and what
// undo brings back), ripples, range deletes, scaling all keys and values,
// pasting copies.
#include <gtest/gtest.h>

#include <math.h>

#include <string>
#include <vector>

#include <brevik/units.h>

#include "faultinject.h"
#include "gradtest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartGradUnits, StopGradUnits, true);

class KeyList : public ::testing::Test {
 protected:
  void SetUp() override {
    fps_ = TimeGlobalFPS();
    UndoSysClear();
  }
  void TearDown() override {
    UndoSysClear();
    for (Env *e : envs_)
      EnvDestroyNoUndo(e);
    TimeGlobalSetFPS(fps_);
  }
  Env *Keep(Env *e) {
    envs_.push_back(e);
    return e;
  }
  // Runs f in its own undo block; true when it recorded nothing.
  template <class F>
  bool Step(F f) {
    UndoBlock_Begin(UNDO_BLOCK_COMPLETE, nullptr, nullptr);
    EXPECT_EQ(Catch([&] { f(); }), 0);
    bool empty = UndoBlockIsEmpty() != 0;
    UndoBlock_End();
    return !empty;
  }
  static std::vector<double> Times(Env *e) {
    std::vector<double> t;
    for (EnvKey *k : KeysOf(e))
      t.push_back(EnvKeyTime(k));
    return t;
  }
  static Ord Pairs(std::initializer_list<std::pair<EnvKey *, Env *>> list) {
    Ord o = {};
    for (const auto &p : list) {
      OrdAppend(&o, p.first);
      OrdAppend(&o, p.second);
    }
    return o;
  }
  double fps_ = 30;
  std::vector<Env *> envs_;
};

TEST_F(KeyList, Navigation) {
  Env *e = Keep(MakeEnv({{0, 0}, {1, 1}, {2, 2}}));
  std::vector<EnvKey *> k = KeysOf(e);
  EXPECT_EQ(EnvNextKey(e, 1.0), k[2]);
  EXPECT_EQ(EnvNextKey(e, -5.0), k[0]);
  EXPECT_EQ(EnvNextKey(e, 2.0), nullptr);
  EXPECT_EQ(EnvPrevKey(e, 1.0), k[0]);
  EXPECT_EQ(EnvPrevKey(e, 1.5), k[1]);
  EXPECT_EQ(EnvPrevKey(e, 2.00005), k[1]);
  EXPECT_EQ(EnvPrevKey(e, 9.0), k[2]);
  EXPECT_EQ(EnvPrevKey(e, -0.5), nullptr);
  EXPECT_EQ(EnvFirstKey(e), k[0]);
  EXPECT_EQ(EnvLastKey(e), k[2]);
}

TEST_F(KeyList, MovingSelectionsOntoKeys) {
  Env *a = Keep(MakeEnv({{0, 0}, {1, 1}, {2, 2}, {3, 3}}));
  Env *b = Keep(MakeEnv({{0.5, 5}, {1.5, 6}}));
  std::vector<EnvKey *> ka = KeysOf(a), kb = KeysOf(b);
  std::string textA = SaveText(a), textB = SaveText(b);
  // Onto an unselected key: it goes; undo brings both back.
  Ord p = Pairs({{ka[0], a}, {kb[0], b}});
  EXPECT_TRUE(Step([&] { EnvMoveKeyArray(&p, 1.0); }));
  EXPECT_EQ(Times(a), (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(KeysOf(a)[0], ka[0]);
  EXPECT_EQ(Times(b), (std::vector<double>{1.5}));
  EXPECT_EQ(KeysOf(b)[0], kb[0]);
  OrdFree(&p);
  UndoSysUndo(0);
  EXPECT_EQ(SaveText(a), textA);
  EXPECT_EQ(SaveText(b), textB);
  EXPECT_EQ(KeysOf(a), ka);
  // Two selected keys swapping places displace nothing.
  Ord swap = Pairs({{ka[1], a}, {ka[2], a}});
  EXPECT_TRUE(Step([&] { EnvScaleKeyArray(&swap, -1.0, 1.5); }));
  EXPECT_EQ(KeysOf(a), (std::vector<EnvKey *>{ka[0], ka[2], ka[1], ka[3]}));
  UndoSysUndo(0);
  EXPECT_EQ(KeysOf(a), ka);
  // Two selected keys sent to one time: the later one stays, undo gives both.
  Ord same = Pairs({{ka[0], a}, {ka[1], a}});
  EXPECT_TRUE(Step([&] { EnvScaleKeyArray(&same, 0.0, 5.0); }));
  EXPECT_EQ(KeysOf(a), (std::vector<EnvKey *>{ka[2], ka[3], ka[1]}));
  UndoSysUndo(0);
  EXPECT_EQ(SaveText(a), textA);
  UndoSysRedo(0); /* the dropped key belongs to the edit again; freed with it */
  // No step for a zero move or a unit scale, nor for pairs that do not hold.
  EXPECT_FALSE(Step([&] { EnvMoveKeyArray(&same, 0.0); }));
  EXPECT_FALSE(Step([&] { EnvScaleKeyArray(&same, 1.0, 0.0); }));
  Ord wrong = Pairs({{kb[1], a}});
  EXPECT_FALSE(Step([&] { EnvMoveKeyArray(&wrong, 1.0); }));
  OrdFree(&swap);
  OrdFree(&same);
  OrdFree(&wrong);
}

TEST_F(KeyList, ANegativeScaleMirrorsAndSwapsSides) {
  TimeGlobalSetFPS(10.0);
  Env *e = Keep(MakeEnv({{0, 0}, {1, 2, ENV_SLOPE_MANUAL, 3.0}, {3, 1}}));
  EnvKey *k = KeysOf(e)[1];
  {
    UndoScope block;
    EnvKeyBreak(e, k, ENVKEY_BREAK_SLOPE);
    EnvKeySetSlopeValue(e, k, 1, -5.0);
  }
  Ord p = Pairs({{k, e}});
  EXPECT_TRUE(Step([&] { EnvScaleKeyArray(&p, -1.0, 2.0); }));
  EXPECT_DOUBLE_EQ(EnvKeyTime(k), 3.0 - 0.0); /* (1 - 2) * -1 + 2 = 3: lands on the key at 3 */
  EXPECT_EQ(KeysOf(e).size(), 2u);
  EXPECT_EQ(EnvKeyGetSlopeValue(e, k, 0), 5.0);
  EXPECT_EQ(EnvKeyGetSlopeValue(e, k, 1), -3.0);
  UndoSysUndo(0);
  EXPECT_DOUBLE_EQ(EnvKeyTime(k), 1.0);
  EXPECT_EQ(EnvKeyGetSlopeValue(e, k, 0), 3.0);
  EXPECT_EQ(EnvKeyGetSlopeValue(e, k, 1), -5.0);
  EXPECT_EQ(KeysOf(e).size(), 3u);
  OrdFree(&p);
}

TEST_F(KeyList, BoxTransforms) {
  Env *e = Keep(MakeEnv({{0, 0}, {1, 4}, {2, 2}}));
  std::vector<EnvKey *> k = KeysOf(e);
  BBox box = {};
  box.minimum[0] = 0, box.minimum[1] = 0, box.maximum[0] = 2, box.maximum[1] = 4;
  // Onto a rectangle: the lower-left key goes to c1.
  double c0[3] = {10, 14, 0}, c1[3] = {10, 12, 0}, c2[3] = {14, 14, 0}, c3[3] = {14, 12, 0};
  Ord p = Pairs({{k[0], e}, {k[2], e}});
  std::string before = SaveText(e);
  EXPECT_TRUE(Step([&] { EnvBoxScaleKeyArray(&p, &box, c0, c1, c2, c3, 0); }));
  EXPECT_EQ(EnvKeyTime(k[0]), 10.0);
  EXPECT_EQ(EnvKeyValue(e, k[0]), 12.0);
  EXPECT_EQ(EnvKeyTime(k[2]), 14.0);
  EXPECT_EQ(EnvKeyValue(e, k[2]), 13.0);
  UndoSysUndo(0);
  EXPECT_EQ(SaveText(e), before);
  // Onto a skewed quadrilateral: the corners map to the corners.
  double s0[3] = {1, 5, 0}, s1[3] = {0, 0, 0}, s2[3] = {5, 6, 0}, s3[3] = {4, 1, 0};
  EXPECT_TRUE(Step([&] { EnvBoxScaleKeyArray(&p, &box, s0, s1, s2, s3, 0); }));
  EXPECT_NEAR(EnvKeyTime(k[0]), 0.0, 1e-12);
  EXPECT_NEAR(EnvKeyValue(e, k[0]), 0.0, 1e-12);
  EXPECT_NEAR(EnvKeyTime(k[2]), 4.5, 1e-12); /* half way up the right edge */
  EXPECT_NEAR(EnvKeyValue(e, k[2]), 3.5, 1e-12);
  UndoSysUndo(0);
  // Edges that meet nowhere leave the key where it is.
  double d0[3] = {0, 1, 0}, d1[3] = {0, 0, 0}, d2[3] = {0, 2, 0}, d3[3] = {0, 1, 0};
  Ord one = Pairs({{k[1], e}});
  EXPECT_TRUE(Step([&] { EnvBoxScaleKeyArray(&one, &box, d0, d1, d2, d3, 0); }));
  EXPECT_EQ(EnvKeyTime(k[1]), 1.0);
  EXPECT_EQ(EnvKeyValue(e, k[1]), 4.0);
  OrdFree(&p);
  OrdFree(&one);
}

TEST_F(KeyList, RippleRangeDeleteAndScales) {
  TimeGlobalSetFPS(25.0);
  Env *e = Keep(MakeEnv({{0, 0}, {1.0, 1}, {1.08, 2}, {2, 3}}));
  // A negative ripple stops one frame after the key before.
  EXPECT_TRUE(Step([&] { EnvRippleKeys(e, 1.04, -10.0); }));
  std::vector<double> t = Times(e);
  EXPECT_NEAR(t[2], 1.04, 1e-12);
  EXPECT_NEAR(t[3], 1.96, 1e-12);
  UndoSysUndo(0);
  EXPECT_NEAR(Times(e)[2], 1.08, 1e-12);
  EXPECT_FALSE(Step([&] { EnvRippleKeys(e, 1.04, 0.01); })); /* under half a frame */
  EXPECT_TRUE(Step([&] { EnvRippleKeys(e, 1.04, 1.0); }));
  EXPECT_NEAR(Times(e)[3], 3.0, 1e-12);
  UndoSysUndo(0);
  // Range delete: none inside makes no step.
  EXPECT_FALSE(Step([&] { EnvDelKeyRange(e, 1.2, 1.9); }));
  EXPECT_TRUE(Step([&] { EnvDelKeyRange(e, 1.0, 1.08); }));
  EXPECT_EQ(Times(e), (std::vector<double>{0, 2}));
  UndoSysUndo(0);
  EXPECT_EQ(Times(e).size(), 4u);
  // Scaling all times snaps to frames: 0.51 s * 2 is 25.5 frames, so 26.
  Env *s = Keep(MakeEnv({{0.51, 1}, {2, 2}}));
  EXPECT_TRUE(Step([&] { EnvScaleAllKeys(s, 0.0, 2.0, 0); }));
  EXPECT_NEAR(Times(s)[0], 1.04, 1e-12);
  EXPECT_FALSE(Step([&] { EnvScaleAllKeys(s, 0.0, 0.0, 0); }));
  // Scaling values about a pivot; integers truncated.
  Env *iv = Keep(MakeEnvInt({{0, 3}, {1, -3}}));
  EXPECT_TRUE(Step([&] { EnvScaleAllKeys(iv, 1.0, 0.5, 1); }));
  EXPECT_EQ(EnvKeyValueInt(iv, EnvFirstKey(iv)), 2);
  EXPECT_EQ(EnvKeyValueInt(iv, EnvLastKey(iv)), -1);
  UndoSysUndo(0);
  EXPECT_EQ(EnvKeyValueInt(iv, EnvLastKey(iv)), -3);
}

TEST_F(KeyList, ScaleValuesAndPaste) {
  Env *e = Keep(MakeEnv({{0, 1}, {1, 2}, {2, 3}}));
  EnvSetCycleDirect(e, 1);
  std::vector<EnvKey *> k = KeysOf(e);
  EXPECT_TRUE(Step([&] { EnvScaleValues(e, 0.0, 10.0); }));
  EXPECT_EQ(k[0]->side[0].value.f, 30.0); /* the last key's scaled value, written into the first */
  EXPECT_EQ(k[1]->side[0].value.f, 20.0);
  EXPECT_EQ(UndoNumUndo(), 1);
  UndoSysUndo(0);
  EXPECT_EQ(k[0]->side[0].value.f, 1.0);
  // Pasting replaces the key at the time, also the source itself.
  EnvKey *copy = nullptr;
  EXPECT_TRUE(Step([&] { copy = EnvKeyPasteCopy(e, k[1], 2.0); }));
  EXPECT_EQ(Times(e), (std::vector<double>{0, 1, 2}));
  EXPECT_EQ(EnvKeyValue(nullptr, KeysOf(e)[2]), 2.0);
  EXPECT_TRUE(Step([&] { copy = EnvKeyPasteCopy(e, k[1], 1.0); }));
  EXPECT_EQ(Times(e), (std::vector<double>{0, 1, 2}));
  EXPECT_EQ(KeysOf(e)[1], copy);
  UndoSysUndo(0);
  UndoSysUndo(0);
  EXPECT_EQ(KeysOf(e), k);
}

}  // namespace
