// Envelope storage: round trips through the three block forms to 32-bit
// float precision, xmllint's verdict on the XML files, what each block
// holds, files with keys out of order or at equal times, loads undone and
// redone, a reader that fails half way, and the input/output hooks.
#include <gtest/gtest.h>

#include <math.h>

#include <random>
#include <string>
#include <vector>

#include <brevik/strm.h>

#include "faultinject.h"
#include "gradtest.h"
#include "testfiles.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartGradUnits, StopGradUnits, true);

// A random envelope whose keys are broken in every way.
Env *RandomEnv(std::mt19937 &rng) {
  std::uniform_real_distribution<double> u(-3, 3);
  Env *e = MakeEnv({});
  SuspendScope suspend;
  double t = 0;
  for (int i = 0; i < 12; i++) {
    // Each step is at least 0.1, so keys stay in order and far enough apart not to merge on
    // loading, even after narrowing to float.
    t += 0.1 + fabs(u(rng));
    EnvKey *k = EnvAddKey(e, t, u(rng));
    EnvKeyBreak(e, k, 1 << (i % 4)); /* part 8 breaks nothing */
    EnvKeySetSlopeType(e, k, 1, i % 2 ? ENV_SLOPE_MANUAL : ENV_SLOPE_AUTO);
    EnvKeySetSlopeValue(e, k, 1, u(rng));
    EnvKeySetWeightType(e, k, 0, ENV_WEIGHT_MANUAL);
    EnvKeySetWeightValue(e, k, 0, 0.05 + fabs(u(rng)) / 10);
    EnvKeySetTangentValue(e, k, 1, u(rng));
  }
  EnvSetPreBehaviorDirect(e, ENV_BEH_OFFSET);
  return e;
}

// Saved numbers pass through 32-bit floats, so the original is narrowed the same way and then
// compared exactly, with no tolerance needed.
float F(double v) { return (float)v; }

std::vector<double> Times(Env *e) {
  std::vector<double> t;
  for (EnvKey *k : KeysOf(e))
    t.push_back(EnvKeyTime(k));
  return t;
}

void ExpectSameToFloat(Env *a, Env *b) {
  std::vector<EnvKey *> ka = KeysOf(a), kb = KeysOf(b);
  ASSERT_EQ(ka.size(), kb.size());
  EXPECT_EQ(EnvPreBehavior(a), EnvPreBehavior(b));
  EXPECT_EQ(EnvPostBehavior(a), EnvPostBehavior(b));
  for (size_t i = 0; i < ka.size(); i++) {
    EXPECT_EQ(F(ka[i]->time), kb[i]->time);
    EXPECT_EQ(ka[i]->flags, kb[i]->flags);
    // The low three flag bits mark broken parts. Only a broken key has two sides of its own to
    // compare; an unbroken one is stored by its in side alone.
    int sides = ka[i]->flags & 7 ? 2 : 1;
    for (int s = 0; s < sides; s++) {
      EXPECT_EQ(ka[i]->side[s].type, kb[i]->side[s].type);
      EXPECT_EQ(F(ka[i]->side[s].value.f), kb[i]->side[s].value.f);
      EXPECT_EQ(F(ka[i]->side[s].weight), kb[i]->side[s].weight);
      // The type is in the low byte. Slopes are compared for manual sides only, since the other
      // types take theirs from the neighbouring keys.
      if ((ka[i]->side[s].type & 0xFF) == ENV_SLOPE_MANUAL) {
        EXPECT_EQ(F(ka[i]->side[s].slope), kb[i]->side[s].slope) << i << " " << s;
      }
    }
    // Only the in side was in the file, so loading must fill the out side with an identical copy.
    if (sides == 1) {
      EXPECT_EQ(memcmp(&kb[i]->side[0], &kb[i]->side[1], sizeof(EnvSide)), 0);
    }
  }
}

TEST(EnvStorage, RoundTripsInEveryFormToFloatPrecision) {
  std::mt19937 rng(77);
  Env *src = RandomEnv(rng);
  for (int32_t form : {BLK_FORM_BINARY, BLK_FORM_TEXT, BLK_FORM_XMLFILE}) {
    Env *back = EnvCreate(nullptr);
    EXPECT_EQ(LoadForm(back, SaveForm(src, form), form), 0);
    ExpectSameToFloat(src, back);
    EnvDestroyNoUndo(back);
  }
  // Integer envelopes store their values as integers.
  Env *ints = MakeEnvInt({{0, -7}, {1.0 / 3, 2000000000}});
  std::string text = SaveText(ints);
  EXPECT_NE(text.find("key 0.33333334 0 64 2000000000"), std::string::npos) << text;
  Env *intsBack = EnvCreateInt(nullptr);
  EXPECT_EQ(LoadForm(intsBack, text, BLK_FORM_TEXT), 0);
  EXPECT_EQ(EnvKeyValueInt(intsBack, EnvFirstKey(intsBack)), -7);
  EXPECT_EQ(EnvKeyValueInt(intsBack, EnvLastKey(intsBack)), 2000000000);
  // The time comes back as the float nearest 1/3, widened to double, and not as the double that
  // was saved.
  EXPECT_EQ(EnvKeyTime(EnvLastKey(intsBack)), (double)(float)(1.0 / 3));
  EnvDestroyNoUndo(ints);
  EnvDestroyNoUndo(intsBack);
  // xmllint accepts the files.
  ScratchDir dir("envio");
  std::string path = dir.Path("env.xml");
  WriteWholeFile(path, SaveForm(src, BLK_FORM_XMLFILE));
  RunCommand("xmllint --noout " + path);
  EnvDestroyNoUndo(src);
}

TEST(EnvStorage, WhatTheBlocksHold) {
  Env *e = MakeEnv({{0, 1}, {1, 2}});
  // Both behaviours are still at their defaults, and then no ends line is written at all.
  EXPECT_EQ(SaveText(e).find("ends"), std::string::npos);
  EnvSetPreBehaviorDirect(e, ENV_BEH_REPEAT);
  std::string text = SaveText(e);
  EXPECT_NE(text.find("ends 2 1\n"), std::string::npos) << text;
  // An unbroken key holds its in side only (six values); a broken one both.
  EXPECT_NE(text.find("key 0 0 64 1 "), std::string::npos);
  {
    SuspendScope suspend;
    EnvKeyBreak(e, EnvLastKey(e), ENVKEY_BREAK_SLOPE);
  }
  text = SaveText(e);
  size_t at = text.find("key 1 2 ");
  ASSERT_NE(at, std::string::npos) << text;
  std::string line = text.substr(at, text.find('\n', at) - at);
  // Ten spaces mean ten numbers after the word key: time, flags and four for each of the two
  // sides. An unbroken key has six.
  EXPECT_EQ(std::count(line.begin(), line.end(), ' '), 10) << line;
  EnvDestroyNoUndo(e);
}

TEST(EnvStorage, KeysOutOfOrderOrAtOneTimeLoadSortedAndMerged) {
  const std::string file =
      "{ envelope\n"
      "  key 2 0 64 20 0 0\n"
      "  key 0 0 64 0 0 0\n"
      "  key 1 0 64 10 0 0\n"
      "  key 1.00005 0 64 11 0 0\n" /* within the tolerance: the later one stays */
      "  key 0.5 0 64 5 0 0\n"
      "  key 0 0 64 1 0 0\n"
      "}\n";
  Env *e = EnvCreate(nullptr);
  EXPECT_EQ(LoadForm(e, file, BLK_FORM_TEXT), 0);
  std::vector<EnvKey *> k = KeysOf(e);
  ASSERT_EQ(k.size(), 4u);
  // Six key lines leave four keys. The second key at 0 replaces the first, so its value is 1, and
  // 1.00005 replaces 1. Its time is cast because the file's number was read as a float.
  double times[] = {0, 0.5, (float)1.00005, 2}, values[] = {1, 5, 11, 20};
  for (size_t i = 0; i < k.size(); i++) {
    EXPECT_EQ(EnvKeyTime(k[i]), times[i]);
    EXPECT_EQ(EnvKeyValue(e, k[i]), values[i]);
  }
  EXPECT_EQ(EnvEvaluate(e, 0.5), 5.0);
  // Looking up 1.0 finds the key at 1.00005, as lookups use the same tolerance as the merge.
  EXPECT_EQ(EnvGetKey(e, 1.0), k[2]);
  EnvDestroyNoUndo(e);
}

TEST(EnvStorage, LoadsUndoAndRedoAndKeepWhatWasReadBeforeAFailure) {
  UndoSysClear();
  Env *e = MakeEnv({{0, 1}, {1, 2}}, ENV_INTERP_CURVE, ENV_BEH_REPEAT);
  std::string before = SaveText(e);
  Env *other = MakeEnv({{5, 5}, {6, 6}, {7, 7}}, ENV_INTERP_CURVE, ENV_BEH_CONSTANT, ENV_BEH_RESET);
  std::string file = SaveText(other);
  {
    // The block makes the whole load one step, so the single undo below brings back the old keys
    // and behaviours together.
    UndoScope block;
    EXPECT_EQ(LoadForm(e, file, BLK_FORM_TEXT), 0);
  }
  EXPECT_EQ(SaveText(e), file);
  UndoSysUndo(0);
  EXPECT_EQ(SaveText(e), before);
  UndoSysRedo(0);
  EXPECT_EQ(SaveText(e), file);
  UndoSysClear();
  // A stream cut inside the last key: the keys read stay (the cut one with
  // what it had), the failure is raised.
  std::string bin = SaveForm(other, BLK_FORM_BINARY);
  Env *cut = EnvCreate(nullptr);
  // Dropping the last 10 bytes ends the stream inside the last key. The load must report failure,
  // yet the keys before the cut remain in the envelope.
  EXPECT_NE(LoadForm(cut, bin.substr(0, bin.size() - 10), BLK_FORM_BINARY), 0);
  EXPECT_GE(KeysOf(cut).size(), 1u);
  EXPECT_EQ(Times(cut)[0], 5.0);
  EnvDestroyNoUndo(cut);
  EnvDestroyNoUndo(e);
  EnvDestroyNoUndo(other);
}

int32_t gSaveCalls;
int32_t SaveHook(void *a, void *, void *, void *, void *e) {
  gSaveCalls++;
  // Answers 7 only when the first and fifth arguments are the same pointer, which shows that the
  // arguments arrive in their places.
  return a == e ? 7 : 8;
}

TEST(EnvStorage, InputOutputHooks) {
  int x;
  EXPECT_EQ(EnvSaveLWIO(&x, 0, 0, 0, &x), 0);
  EXPECT_EQ(EnvLoadLWIO(0, 0, 0, 0), 0);
  // Only the save hook is set. The null load hook must give 0, just as when no hooks are
  // installed.
  EnvIOHooks hooks = {SaveHook, nullptr};
  EnvIOInit(&hooks);
  EXPECT_EQ(EnvSaveLWIO(&x, 0, 0, 0, &x), 7);
  EXPECT_EQ(EnvLoadLWIO(0, 0, 0, 0), 0);
  EXPECT_EQ(gSaveCalls, 1);
  // The hooks are shared state, so they are removed again; the save after this returns 0 once
  // more.
  EnvIOInit(nullptr);
  EXPECT_EQ(EnvSaveLWIO(&x, 0, 0, 0, &x), 0);
}

}  // namespace
