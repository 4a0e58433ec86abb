// Envelope settings and key edits: what each edit changes, which edits
// make no undo step, the key in force of a cycling envelope, and undo: 300
// random edits of every kind taken back give the first stored text byte for
// byte, and made again the last.
#include <gtest/gtest.h>

#include <math.h>

#include <random>
#include <string>
#include <vector>

#include <brevik/db.h>
#include <brevik/units.h>

#include "dbcapture.h"
#include "faultinject.h"
#include "gradtest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartGradUnits, StopGradUnits, true);

// Runs f in an undo block; true when the block recorded nothing.
template <class F>
bool MadeNoStep(F f) {
  UndoBlock_Begin(UNDO_BLOCK_COMPLETE, nullptr, nullptr);
  EXPECT_EQ(Catch([&] { f(); }), 0);
  bool empty = UndoBlockIsEmpty() != 0;
  UndoBlock_End();
  return empty;
}

// Lets go of the undo history, then of the envelope (the history may
// still name its keys).
void Drop(Env *env) {
  UndoSysClear();
  EnvDestroyNoUndo(env);
}

void UndoAll() {
  while (UndoSysUndo(0)) {
  }
}

TEST(EnvSettings, StepsAndNoSteps) {
  Env *env = MakeEnv({{0, 0}, {1, 1}});
  EXPECT_TRUE(MadeNoStep([&] { EnvSetPreBehavior(env, ENV_BEH_CONSTANT); }));
  EXPECT_FALSE(MadeNoStep([&] { EnvSetPreBehavior(env, ENV_BEH_REPEAT); }));
  EXPECT_EQ(EnvPreBehavior(env), ENV_BEH_REPEAT);
  EXPECT_FALSE(MadeNoStep([&] { EnvSetInterpolation(env, EnvInterpolation(env)); }));
  EXPECT_TRUE(MadeNoStep([&] { EnvSetInterpolation(env, 3); }));
  EXPECT_EQ(EnvInterpolation(env), ENV_INTERP_CURVE);
  DBselect("envelope", DB_ON);
  {
    DbCapture capture(2);
    EXPECT_TRUE(MadeNoStep([&] { EnvSetCycle(env, 0); }));
    EXPECT_TRUE(capture.contains("The current cycle state is the same as the state being set"));
  }
  DBselect("envelope", DB_LEVEL);
  EXPECT_FALSE(MadeNoStep([&] { EnvSetCycle(env, 1); }));
  UndoAll();
  EXPECT_EQ(EnvCycle(env), 0);
  EXPECT_EQ(EnvPreBehavior(env), ENV_BEH_CONSTANT);
  // Outside an undo block an edit is refused and nothing changes.
  EXPECT_EQ(Catch([&] { EnvSetPostBehavior(env, ENV_BEH_RESET); }), UNDO_E_NOBLOCK);
  EXPECT_EQ(EnvPostBehavior(env), ENV_BEH_CONSTANT);
  EXPECT_EQ(Catch([&] { EnvAddKey(env, 5, 5); }), UNDO_E_NOBLOCK);
  EXPECT_EQ(KeysOf(env).size(), 2u);
  // The default slope type of new keys is undoable too.
  {
    UndoScope block;
    EnvKeySetDefaultSlopeType(ENV_SLOPE_LINEARIN);
  }
  EXPECT_EQ(EnvKeyDefaultSlopeType(), ENV_SLOPE_LINEARIN);
  UndoAll();
  EXPECT_EQ(EnvKeyDefaultSlopeType(), ENV_SLOPE_SMOOTH);
  Drop(env);
  UndoSysClear();
}

TEST(EnvSettings, QueriesAndPlainFields) {
  Env *empty = EnvCreate(nullptr);
  double a = 0, b = 0;
  EXPECT_EQ(EnvBoundsTime(empty, &a, &b), 67200000.0);
  EXPECT_EQ(a, -33600000.0);
  EXPECT_EQ(b, 33600000.0);
  EXPECT_EQ(EnvIsKeyed(empty), 0);
  Drop(empty);
  Env *env = MakeEnv({{1, 2}});
  EXPECT_EQ(EnvIsAnimated(env), 0);
  EXPECT_EQ(EnvBoundsTime(env, nullptr, nullptr), 0.0);
  EnvKey *k = EnvFirstKey(env);
  EXPECT_EQ(EnvKeyTangentGetUserFlag(k, 1, 0x10000), 0xFFFFFFFFu);
  EXPECT_EQ(EnvKeySetUserFlag(env, k, 0x10000), 1);
  EXPECT_EQ(EnvKeySetUserFlag(env, k, 0x30000), 0);
  EXPECT_EQ(EnvKeyClearUserFlag(env, k, 0x30000), 1); /* flips both bits */
  EXPECT_EQ(EnvKeyGetUserFlag(k, 0x10000), 0);
  EXPECT_EQ(EnvKeyGetUserFlag(k, 0x20000), 1);
  EnvKeySetRawTangents(env, k, 0, 3.0, ENV_SLOPE_MANUAL, 0.5, ENV_WEIGHT_MANUAL, 0.25, 0);
  EXPECT_EQ(k->side[1].weight, -1.0);
  EXPECT_EQ(k->side[1].slope, 0.5);
  EXPECT_EQ(EnvKeyGetWeightType(env, k, 1), ENV_WEIGHT_MANUAL);
  EXPECT_EQ(EnvKeyValue(env, k), 3.0);
  // Sides other than 0 and 1 are neither read nor written.
  EXPECT_EQ(EnvKeyGetSlopeValue(env, k, 2), 0.0);
  EXPECT_EQ(EnvKeyGetTangentValue(k, -1), 0.0);
  EnvKeySetRawWeight(k, 9.0, 7);
  Drop(env);
  // With the cycle flag the last key mirrors the first.
  Env *cyc = MakeEnv({{0, 5}, {1, 6}, {2, 7}});
  EnvSetCycleDirect(cyc, 1);
  EXPECT_EQ(EnvKeyValue(cyc, EnvLastKey(cyc)), 5.0);
  EXPECT_EQ(EnvKeyValue(nullptr, EnvLastKey(cyc)), 7.0);
  Drop(cyc);
}

TEST(EnvSettings, CopyAndDestroyComeBackWithUndo) {
  Env *src = MakeEnv({{0, 1}, {1, 2}, {2, 3}}, ENV_INTERP_LINEAR, ENV_BEH_REPEAT, ENV_BEH_OFFSET);
  Env *dst = EnvCreateInt(nullptr);
  EnvSetData(dst, dst);
  std::string before = SaveText(dst);
  {
    UndoScope block;
    EXPECT_EQ(EnvCopy(dst, src), 1);
  }
  EXPECT_EQ(EnvType(dst), ENV_TYPE_INT);
  EXPECT_EQ(EnvData(dst), dst);
  EXPECT_EQ(EnvPreBehavior(dst), ENV_BEH_REPEAT);
  EXPECT_EQ(EnvInterpolation(dst), ENV_INTERP_LINEAR);
  EXPECT_EQ(KeysOf(dst).size(), 3u);
  UndoAll();
  EXPECT_EQ(SaveText(dst), before);
  EXPECT_EQ(EnvInterpolation(dst), ENV_INTERP_CURVE);
  // An envelope copied onto itself keeps its keys.
  std::string own = SaveText(src);
  {
    UndoScope block;
    EnvCopy(src, src);
  }
  EXPECT_EQ(SaveText(src), own);
  // Destroyed and undone: the same envelope with its keys.
  {
    UndoScope block;
    EnvDestroy(src);
  }
  UndoAll();
  EXPECT_EQ(SaveText(src), own);
  UndoSysClear(); /* the redo side holds the destruction: dropping it frees nothing alive */
  EXPECT_EQ(SaveText(src), own);
  {
    UndoScope block;
    EnvDestroy(src);
  }
  UndoSysClear(); /* dropped while it stands: the record is freed (LeakSanitizer checks) */
  Drop(dst);
}

TEST(EnvKeyEdits, AddDeleteRetime) {
  Env *env = MakeEnv({{0, 0}, {1, 1}, {2, 2}});
  std::vector<EnvKey *> k = KeysOf(env);
  {
    UndoScope block;
    EXPECT_EQ(EnvAddKey(env, 1.00005, 9.0), k[1]); /* an existing key's value */
    EXPECT_EQ(EnvKeySetTime(env, k[0], 2.0), 1);    /* onto k[2], which goes */
    EXPECT_EQ(EnvKeySetTime(env, k[0], 2.00001), 0);
  }
  EXPECT_EQ(EnvKeyValue(env, k[1]), 9.0);
  EXPECT_EQ(KeysOf(env), (std::vector<EnvKey *>{k[1], k[0]}));
  UndoAll();
  EXPECT_EQ(KeysOf(env), k); /* the same key records, in time order */
  EXPECT_EQ(EnvKeyValue(env, k[1]), 1.0);
  {
    UndoScope block;
    EnvDelKey(env, k[1]);
  }
  EXPECT_EQ(KeysOf(env).size(), 2u);
  UndoSysClear(); /* the deleted key is freed with the history */
  // Adding to the other kind of envelope gives nothing.
  Env *ints = EnvCreateInt(nullptr);
  {
    UndoScope block;
    EXPECT_EQ(EnvAddKey(ints, 0, 1), nullptr);
    EXPECT_EQ(EnvAddKeyInt(env, 0, 1), nullptr);
    EnvKey *a = EnvAddKeyInt(ints, 0, 7), *b = EnvAddKeyInt(ints, 0.00001, 9);
    EXPECT_EQ(a, b);
    EXPECT_EQ(EnvKeyValueInt(ints, a), 9);
    EXPECT_EQ(EnvType(ints), ENV_TYPE_INT);
  }
  EXPECT_EQ(KeysOf(env).size(), 2u);
  Drop(ints);
  Drop(env);
  UndoSysClear();
}

TEST(EnvKeyEdits, SidesSlopesWeightsAndBreaks) {
  Env *env = MakeEnv({{0, 0}, {1, 3}, {2, 1}});
  EnvKey *k = KeysOf(env)[1];
  UndoBlock_Begin(UNDO_BLOCK_COMPLETE, nullptr, nullptr);
  // A slope type on an unbroken key sets both sides, keeps the slope, and
  // gives both stored weights their automatic values.
  double slope = EnvKeyGetSlopeValue(env, k, 0);
  EnvKeySetSlopeType(env, k, 0, ENV_SLOPE_MANUAL);
  EXPECT_EQ(EnvKeyGetSlopeType(env, k, 1), ENV_SLOPE_MANUAL);
  EXPECT_EQ(EnvKeyGetSlopeValue(env, k, 1), slope);
  EXPECT_DOUBLE_EQ(k->side[1].weight, EnvKeyGetAutoWeightValue(env, k, 1));
  // Weights: at least 0.01, at most four thirds of the gap along the slope.
  EnvKeySetWeightType(env, k, 0, ENV_WEIGHT_MANUAL);
  EnvKeySetWeightValue(env, k, 0, 0.001);
  EXPECT_EQ(k->side[0].weight, 0.01);
  EnvKeySetWeightValue(env, k, 0, 50.0);
  EXPECT_NEAR(k->side[0].weight * cos(atan(slope)), 4.0 / 3.0, 1e-12);
  // Breaking and unifying.
  EXPECT_EQ(EnvKeyUnify(env, k, ENVKEY_BREAK_SLOPE), 0);
  EXPECT_EQ(EnvKeyBreak(env, k, ENVKEY_BREAK_SLOPE), 1);
  EXPECT_EQ(EnvKeyBreak(env, k, ENVKEY_BREAK_SLOPE), 0);
  EnvKeySetSlopeValue(env, k, 1, 4.0);
  EnvKeySetSlopeType(env, k, 1, ENV_SLOPE_FLAT);
  EXPECT_EQ(EnvKeyGetSlopeValue(env, k, 1), 0.0); /* flat, computed */
  EXPECT_EQ(EnvKeyUnifyAll(env, k), 1);
  EXPECT_EQ(EnvKeyGetSlopeType(env, k, 1), ENV_SLOPE_MANUAL);
  EXPECT_EQ(EnvKeyGetSlopeValue(env, k, 1), EnvKeyGetSlopeValue(env, k, 0));
  EXPECT_EQ(EnvKeyGetBreakTypes(env, k), 0);
  // The active side needs a broken part.
  EXPECT_EQ(EnvKeySetActiveValue(env, k, 1), 0);
  EnvKeyBreak(env, k, ENVKEY_BREAK_VALUE);
  EnvKeySetTangentValue(env, k, 1, 8.0);
  EXPECT_EQ(EnvKeySetActiveValue(env, k, 1), 1);
  EXPECT_EQ(EnvKeyValue(env, k), 8.0);
  EXPECT_EQ(EnvKeySetActiveValue(env, k, 5), 0);
  // Bad sides and types change nothing.
  std::string text = SaveText(env);
  EnvKeySetSlopeType(env, k, 2, ENV_SLOPE_AUTO);
  EnvKeySetSlopeType(env, k, 0, 256);
  EnvKeySetWeightType(env, k, -1, ENV_WEIGHT_MANUAL);
  EnvKeySetWeightType(env, k, 0, 1);
  EnvKeySetWeightValue(env, k, 3, 1.0);
  EnvKeySetSlopeValue(env, k, 2, 1.0);
  EXPECT_EQ(SaveText(env), text);
  UndoBlock_End();
  Drop(env);
}

TEST(EnvKeyEdits, TheLastKeyOfACyclingEnvelopeEditsTheFirst) {
  Env *env = MakeEnv({{0, 1}, {1, 2}, {2, 3}});
  EnvSetCycleDirect(env, 1);
  std::vector<EnvKey *> k = KeysOf(env);
  UndoBlock_Begin(UNDO_BLOCK_COMPLETE, nullptr, nullptr);
  EnvKeySetSlopeType(env, k[2], 0, ENV_SLOPE_LINEARIN);
  EXPECT_EQ(k[0]->side[0].type & 0xFF, (uint32_t)ENV_SLOPE_LINEARIN);
  EXPECT_EQ(k[2]->side[0].type & 0xFF, (uint32_t)ENV_SLOPE_SMOOTH);
  EXPECT_EQ(EnvKeyBreak(env, k[2], ENVKEY_BREAK_WEIGHT), 1);
  EXPECT_EQ(k[0]->flags & ENVKEY_BREAK_WEIGHT, (uint32_t)ENVKEY_BREAK_WEIGHT);
  EXPECT_EQ(k[2]->flags, 0u);
  EnvKeySetTangentValue(env, k[2], 0, 9.0); /* the key itself */
  EXPECT_EQ(k[2]->side[0].value.f, 9.0);
  EnvKeySetValue(env, k[2], 4.0); /* the key in force */
  EXPECT_EQ(k[0]->side[0].value.f, 4.0);
  UndoBlock_End();
  Drop(env);
}

// ---- Undo of random edits -------------------------------------------------------------

TEST(EnvUndo, RandomEditsUndoneAndRedoneGiveBackTheirTexts) {
  double fps = TimeGlobalFPS();
  TimeGlobalSetFPS(24.0);
  Env *a = MakeEnv({{0, 0}, {0.5, 2}, {1, -1}, {2, 3}, {3, 1}});
  Env *b = MakeEnv({{0.25, 1}, {1.25, 5}, {2.5, 0}});
  std::string firstA = SaveText(a), firstB = SaveText(b);
  UndoSysClear();
  std::mt19937 rng(1234);
  std::uniform_real_distribution<double> u(0, 1);
  auto anyKey = [&](Env *e) -> EnvKey * {
    std::vector<EnvKey *> keys = KeysOf(e);
    return keys.empty() ? nullptr : keys[rng() % keys.size()];
  };
  const int kEdits = 300;
  int done = 0;
  for (int i = 0; i < kEdits; i++) {
    Env *e = rng() % 3 ? a : b;
    EnvKey *k = anyKey(e);
    int op = (int)(rng() % 19);
    if (!k && op != 0)
      op = 0;
    UndoBlock_Begin(UNDO_BLOCK_COMPLETE, nullptr, nullptr);
    KxResult rc = Catch([&] {
      switch (op) {
      case 0: EnvAddKey(e, u(rng) * 4 - 0.5, u(rng) * 10 - 5); break;
      case 1: if (KeysOf(e).size() > 2) EnvDelKey(e, k); break;
      case 2: EnvKeySetTime(e, k, u(rng) * 4); break;
      case 3: EnvKeySetValue(e, k, u(rng) * 8 - 4); break;
      case 4: EnvKeySetSlopeValue(e, k, (int32_t)(rng() % 2), u(rng) * 6 - 3); break;
      case 5: {
        static const int32_t types[] = {0, 1, 2, 4, 8, 16, 32, 64};
        EnvKeySetSlopeType(e, k, (int32_t)(rng() % 2), types[rng() % 8]);
        break;
      }
      case 6: EnvKeySetWeightType(e, k, (int32_t)(rng() % 2), rng() % 2 ? ENV_WEIGHT_MANUAL : 0); break;
      case 7: EnvKeySetWeightValue(e, k, (int32_t)(rng() % 2), u(rng)); break;
      case 8: EnvKeyBreak(e, k, 1 << (rng() % 3)); break;
      case 9: EnvKeyUnify(e, k, 1 << (rng() % 3)); break;
      case 10: EnvKeyTangentInvert(e, k, (int32_t)(rng() % 2)); break;
      case 11: EnvShiftAllKeys(e, u(rng) - 0.5); break;
      case 12: EnvRippleKeys(e, u(rng) * 3, u(rng) - 0.5); break;
      case 13: {
        Ord pairs = {};
        OrdAppend(&pairs, k);
        OrdAppend(&pairs, e);
        EnvKey *other = anyKey(e == a ? b : a);
        if (other) {
          OrdAppend(&pairs, other);
          OrdAppend(&pairs, e == a ? b : a);
        }
        if (rng() % 2)
          EnvMoveKeyArray(&pairs, u(rng) - 0.5);
        else
          EnvScaleKeyArray(&pairs, u(rng) * 3 - 1.5, u(rng) * 2);
        OrdFree(&pairs);
        break;
      }
      case 14: EnvScaleAllKeys(e, u(rng), u(rng) * 2 - 0.5, (int32_t)(rng() % 2)); break;
      case 15: {
        Ord pairs = {};
        OrdAppend(&pairs, k);
        OrdAppend(&pairs, e);
        BBox box = {};
        box.minimum[0] = -1, box.minimum[1] = -5, box.maximum[0] = 4, box.maximum[1] = 5;
        double c0[3] = {-1 + u(rng), 5, 0}, c1[3] = {-1, -5 + u(rng), 0}, c2[3] = {4, 5, 0},
               c3[3] = {4 - u(rng), -5, 0};
        EnvBoxScaleKeyArray(&pairs, &box, c0, c1, c2, c3, (int32_t)(rng() % 2));
        OrdFree(&pairs);
        break;
      }
      case 16: if (KeysOf(e).size() > 3) EnvDelKeyRange(e, u(rng) * 3, u(rng) * 3 + 0.3); break;
      case 17: EnvSetPostBehavior(e, (int32_t)(rng() % 9)); break;
      case 18: EnvScaleValues(e, u(rng), u(rng) * 2 - 1); break;
      }
    });
    UndoBlock_End();
    ASSERT_EQ(rc, 0) << "edit " << i << " op " << op;
    done++;
  }
  std::string lastA = SaveText(a), lastB = SaveText(b);
  EXPECT_NE(lastA, firstA);
  int undone = 0;
  while (UndoSysUndo(0))
    undone++;
  EXPECT_EQ(undone, done);
  EXPECT_EQ(SaveText(a), firstA);
  EXPECT_EQ(SaveText(b), firstB);
  while (UndoSysRedo(0)) {
  }
  EXPECT_EQ(SaveText(a), lastA);
  EXPECT_EQ(SaveText(b), lastB);
  UndoSysClear();
  Drop(a);
  Drop(b);
  TimeGlobalSetFPS(fps);
}

}  // namespace
