// Modifier definitions and the callback contract: what validation calls
// and when, channel declarations and their failures, attribute reads and
// writes through a context, and the instance queries.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "actiontest.h"
#include "dbcapture.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

// What a test modifier does in its callbacks, and what it saw.
struct Script {
  int32_t declare = 0;      // 0 pass-through f0 (x2) and time, 1 unknown name,
                            // 2 channel out of range, 3 write-only output
  bool addInEvaluate = false;
  bool keep = true;         // the still-valid answer
  std::vector<int32_t> indices;
  int allocs = 0, frees = 0, evals = 0;
  KxResult evalCode = 0;
  CineItem *only = nullptr; // test slot: only this item (null: all)
};

int32_t TestOnly(void *data, CineItem *item) {
  Script *s = static_cast<Script *>(data);
  return !s->only || s->only == item;
}

void *Alloc(void *data, CineModEvalObj *eval, CineItem *item, XObject) {
  Script *s = static_cast<Script *>(data);
  s->allocs++;
  switch (s->declare) {
  case 0:
    s->indices.push_back(CineEval2AddChannel(eval, item, kF0, CINE_MODCHAN_INPUT | CINE_MODCHAN_OUTPUT));
    s->indices.push_back(CineEval2AddChannelName(eval, item, "f1", CINE_MODCHAN_INPUT));
    s->indices.push_back(CineEval2AddTime(eval));
    break;
  case 1:
    CineEval2AddChannelName(eval, item, "no such channel", CINE_MODCHAN_INPUT);
    break;
  case 2:
    CineEval2AddChannel(eval, item, kChannels, CINE_MODCHAN_INPUT);
    break;
  case 3:
    CineEval2AddChannel(eval, item, kF0, CINE_MODCHAN_OUTPUT);
    break;
  }
  return s;
}

// f0 = 2 f0 + f1 + 10 time (pass-through declarations), or f0 = 7.
void Evaluate(void *, void *instance, CineModAttrs *attrs, void *) {
  Script *s = static_cast<Script *>(instance);
  s->evals++;
  if (s->addInEvaluate)
    CineEval2AddChannel(nullptr, nullptr, 0, 1);
  if (s->declare == 3) {
    CineEval2AttrSetFloat(attrs, 0, 7.0);
    return;
  }
  double v = 2.0 * CineEval2AttrGetFloat(attrs, 0) + CineEval2AttrGetFloat(attrs, 1) +
             10.0 * CineEval2AttrGetFloat(attrs, 2);
  CineEval2AttrSetFloat(attrs, 0, v);
  if (s->evalCode)
    CineEval2AttrSetWrapResult(attrs, s->evalCode);
}

int32_t StillValid(void *data, void *, CineItem *, void *) { return static_cast<Script *>(data)->keep; }
void FreeInst(void *data, void *) { static_cast<Script *>(data)->frees++; }

const CineMod2Callbacks kCallbacks = {TestOnly, Alloc,   Evaluate, StillValid, FreeInst, nullptr,
                                      nullptr,  nullptr, nullptr,  nullptr,    nullptr,  nullptr};

class ModifierTest : public ActionTest {
 protected:
  void Define(const char *types = "actp") {
    ASSERT_EQ(Catch([&] { CineMod2Define("testmod", types, nullptr, &kCallbacks, &script, 0); }), 0);
  }
  std::vector<CineMod *> Instances() {
    std::vector<CineMod *> out;
    CineMod *m = nullptr;
    EXPECT_EQ(Catch([&] { m = CinemaFirstModifier(scene); }), 0);
    for (; m; m = CineModNext(m))
      out.push_back(m);
    return out;
  }
  CineEval *At(double time) { return EditAt(time); }
  void Key(CineItem *on, int32_t channel, double time, double value) {
    ASSERT_EQ(InBlock([&] { CineActionSetValue(Edit(), on, channel, value, time, 0); }), 0);
  }
  // The item's user channels u0, u1, u2 (u0 = 5, u1 = 2), found by name.
  int32_t Chan(const char *name) { return CineItemLookupChannel(item, name); }
  void AddUserChannels() {
    for (const char *name : {"u0", "u1", "u2"})
      ASSERT_EQ(InBlock([&] {
                  ASSERT_EQ(CineItemAddChannel(item, CINE_CHANNEL(name, 0, "float"), CINE_CHANNEL_END), 1);
                }),
                0);
    SetUser("u0", 5.0);
    SetUser("u1", 2.0);
  }
  void SetUser(const char *name, double value) {
    ASSERT_EQ(InBlock([&] { CineActionSetConstant(Edit(), item, Chan(name), value); }), 0);
  }
  // Edits of those channels, each freeing the nodes of every user channel; null: an undo.
  struct ChannelEdit {
    const char *what;
    std::function<void()> apply;
  };
  std::vector<ChannelEdit> UserChannelEdits() {
    return {
        {"another user channel added",
         [&] { ASSERT_EQ(CineItemAddChannel(item, CINE_CHANNEL("u3", 0, "float"), CINE_CHANNEL_END), 1); }},
        {"the first user channel removed", [&] { ASSERT_EQ(CineItemRemChannel(item, Chan("u0")), 1); }},
        {"that removal undone (u0 back before u1)", nullptr},
        {"u1 moved to the end", [&] { ASSERT_EQ(CineItemMoveChannel(item, Chan("u1"), CineChannelCount(item)), 1); }},
        {"u1 given another type (its values purged)", [&] { ASSERT_EQ(CineChannelSetType(item, Chan("u1"), 1), 1); }},
    };
  }
  KxResult Apply(const ChannelEdit &edit) {
    return edit.apply == nullptr ? Catch([] { ASSERT_EQ(UndoSysUndo(0), 1); }) : InBlock(edit.apply);
  }
  Script script;
};

TEST_F(ModifierTest, NoModifiersGiveAnEmptyOrderWithoutCycles) {
  EXPECT_TRUE(Instances().empty());
  CineEval *e = At(0.0);
  EXPECT_EQ(CinemaHasCycles(e), 0);
  CineEvalDestroy(e);
}

TEST_F(ModifierTest, DeclarationsAreDenseAndAPassThroughReadsWhatItWrites) {
  Define();
  Key(item, kF0, 0.0, 1.5);
  Key(item, kF1, 0.0, 0.25);
  std::vector<CineMod *> mods = Instances();
  ASSERT_EQ(mods.size(), 1u);
  EXPECT_EQ(script.indices, (std::vector<int32_t>{0, 1, 2}));
  EXPECT_EQ(CineModFlowThrough(mods[0]), 1);
  EXPECT_EQ(std::string(CineModType(mods[0])), "testmod");
  EXPECT_EQ(CineModContext(mods[0]), scene);
  int32_t number = -1;
  EXPECT_EQ(CineModMasterChannel(mods[0], &number), item);
  EXPECT_EQ(number, 0);
  std::string name = CineModName(mods[0]);
  EXPECT_EQ(name, std::string("testmod:") + CineItemIdentString(item) + ":0");
  EXPECT_EQ(CineModLookup(scene, name.c_str()), mods[0]);
  std::string byName = std::string("testmod:") + CineItemUniqueName(item) + ":0";
  EXPECT_EQ(CineModLookup(scene, byName.c_str()), mods[0]);
  for (const char *miss : {"testmod:nothing:0", "other:x:0", "testmod", "testmod:a:", "testmod:a:1x"}) {
    std::string text = miss;
    EXPECT_EQ(CineModLookup(scene, text.c_str()), nullptr) << miss;
  }
  for (double t : {0.0, 0.5, 2.0}) {
    CineEval *e = At(t);
    EXPECT_DOUBLE_EQ(CineEvalChannel(e, item, kF0), 2 * 1.5 + 0.25 + 10 * t) << t;
    EXPECT_EQ(mods[0]->source.result, 0);  // no code set: 0
    CineEvalDestroy(e);
  }
  // A time step re-runs the time-dependent instance; the same time does not.
  CineEval *e = At(1.0);
  CineEvalChannel(e, item, kF0);
  int evals = script.evals;
  CineEvalChannel(e, item, kF0);
  EXPECT_EQ(script.evals, evals);
  CineEvalSetTime(e, 3.0);
  EXPECT_DOUBLE_EQ(CineEvalChannel(e, item, kF0), 3.25 + 30.0);
  EXPECT_EQ(script.evals, evals + 1);
  CineEvalDestroy(e);
}

TEST_F(ModifierTest, AResultCodeAndARaiseInEvaluateAreReportedByTheCore) {
  Define();
  Instances();
  CineMod *mod = Instances()[0];
  script.evalCode = (KxResult)0x80000044u;
  CineEval *e = At(0.0);
  CineEvalChannel(e, item, kF0);
  EXPECT_EQ(mod->source.result, (KxResult)0x80000044u);
  script.evalCode = 0;
  script.addInEvaluate = true;
  CineEvalSetTime(e, 1.0);
  CineEvalChannel(e, item, kF0);
  EXPECT_EQ(mod->source.result, (KxResult)0x80000009u);  // a declaration outside allocation
  CineEvalDestroy(e);
}

TEST_F(ModifierTest, AFailedAllocationIsSkippedWithItsLineAndValidationGoesOn) {
  Script failing[2];
  const char *names[2] = {"failname", "failindex"};
  for (int i = 0; i < 2; i++) {
    failing[i].declare = i + 1;
    failing[i].only = item;
    ASSERT_EQ(Catch([&] { CineMod2Define(names[i], "actp", nullptr, &kCallbacks, &failing[i], 0); }), 0);
  }
  script.only = NewItem();
  Define();
  DbCapture capture(5);
  std::vector<CineMod *> mods = Instances();
  for (int i = 0; i < 2; i++) {
    std::string want = std::string("failed to create modifier: ") + names[i] + " for " +
                       CineItemUniqueName(item) + "\n";
    EXPECT_TRUE(capture.contains(want.c_str())) << capture.text();
    EXPECT_EQ(failing[i].allocs, 1);
    EXPECT_EQ(failing[i].frees, 0);  // never made, never freed
  }
  ASSERT_EQ(mods.size(), 1u);
  EXPECT_EQ(CineModMasterChannel(mods[0], nullptr), script.only);
}

TEST_F(ModifierTest, AWriteOnlyOutputIsNotFlowThroughAndEveryItemIsSeenWithoutATypeList) {
  script.declare = 3;
  NewItem();
  NewItem();
  Define(nullptr);
  std::vector<CineMod *> mods = Instances();
  EXPECT_EQ(mods.size(), 3u);
  for (CineMod *m : mods)
    EXPECT_EQ(CineModFlowThrough(m), 0);
  CineEval *e = At(0.0);
  EXPECT_DOUBLE_EQ(CineEvalChannel(e, item, kF0), 7.0);
  CineEvalDestroy(e);
}

TEST_F(ModifierTest, InvalidationRechecksTheInstancesWithTheirStillValidAnswer) {
  CineMod2Invalidate(scene, "testmod");  // unknown: nothing
  Define();
  CineMod2Invalidate(scene, "testmod");  // never validated: no record yet
  ASSERT_EQ(Instances().size(), 1u);
  EXPECT_EQ(script.allocs, 1);
  EXPECT_EQ(scene->actionData->block->validated, 1);
  CineMod2Invalidate(scene, "testmod");
  EXPECT_EQ(scene->actionData->block->validated, 0);
  ASSERT_EQ(Instances().size(), 1u);
  EXPECT_EQ(script.allocs, 1);  // kept
  script.keep = false;
  CineMod2Invalidate(scene, "testmod");
  ASSERT_EQ(Instances().size(), 1u);
  EXPECT_EQ(script.allocs, 2);  // dropped and made again
  EXPECT_EQ(script.frees, 1);
  // An item added later gets its own instance at the next validation.
  script.keep = true;
  NewItem();
  EXPECT_EQ(Instances().size(), 2u);
}

// Two instances on one channel: the first doubles f0 (and adds f1 and
// ten times the time), the second reads the first's f0 through its item.
struct Reader {
  CineItem *from = nullptr, *on = nullptr;
};

void *AllocReader(void *data, CineModEvalObj *eval, CineItem *item, XObject) {
  Reader *r = static_cast<Reader *>(data);
  CineEval2AddChannel(eval, r->from, kF0, CINE_MODCHAN_INPUT);
  CineEval2AddChannel(eval, item, kF1, CINE_MODCHAN_OUTPUT);
  return r;
}
void EvaluateReader(void *, void *, CineModAttrs *attrs, void *) {
  CineEval2AttrSetFloat(attrs, 1, CineEval2AttrGetFloat(attrs, 0) + 1.0);
}
int32_t TestReader(void *data, CineItem *item) { return static_cast<Reader *>(data)->on == item; }
const CineMod2Callbacks kReader = {TestReader, AllocReader, EvaluateReader, nullptr, nullptr, nullptr,
                                   nullptr,    nullptr,     nullptr,        nullptr, nullptr, nullptr};

class ModifierPairTest : public ModifierTest {
 protected:
  // "testmod" on the fixture's item, "reader" on a new item reading it.
  void DefineWithReader(Reader *reader) {
    script.only = item;
    Define();
    reader->from = item;
    reader->on = NewItem();
    ASSERT_EQ(Catch([&] { CineMod2Define("reader", "actp", nullptr, &kReader, reader, 0); }), 0);
  }
};

TEST_F(ModifierPairTest, ChannelListsMarksAndEnablingFollowTheOrder) {
  Reader reader;
  DefineWithReader(&reader);
  CineItem *plain = NewItem();
  Key(item, kF0, 0.0, 1.0);
  std::vector<CineMod *> mods = Instances();
  ASSERT_EQ(mods.size(), 2u);
  EXPECT_EQ(std::string(CineModType(mods[0])), "testmod");
  Ord list;
  OrdInit(&list);
  EXPECT_EQ(CineChannelModList(item, kF0, &list), 1);
  ASSERT_EQ(list.count, 1u);
  EXPECT_EQ(list.elements[0], mods[0]);
  EXPECT_EQ(CineChannelModList(plain, kF0, nullptr), 0);
  OrdFree(&list);

  CineItemMarkModifiers(plain);
  EXPECT_EQ(CineModIsMarked(mods[0]) + CineModIsMarked(mods[1]), 0);
  CineItemMarkModifiers(reader.on);
  EXPECT_EQ(CineModIsMarked(mods[1]), 1);
  EXPECT_EQ(CineModIsMarked(mods[0]), 1);  // writes the reader's input
  CinemaClearModifierMarks(scene);
  EXPECT_EQ(CineModIsMarked(mods[0]) + CineModIsMarked(mods[1]), 0);

  CineEval *e = At(0.0);
  EXPECT_DOUBLE_EQ(CineEvalChannel(e, reader.on, kF1), 2.0 * 1.0 + 0.0 + 1.0);
  ASSERT_EQ(InBlock([&] { CineModSetEnable(mods[0], 1); }), 0);  // already: no step
  EXPECT_EQ(mods[0]->hint, nullptr);
  ASSERT_EQ(InBlock([&] { CineModSetEnable(mods[0], 0); }), 0);
  ASSERT_NE(mods[0]->hint, nullptr);
  // Neither enabled nor ordered: no hints to report.
  int32_t order = -1, enabled = -1;
  EXPECT_EQ(CineModGetHints(mods[0], &order, &enabled), 0);
  // Disabled, the instance passes its channel through; downstream follows.
  EXPECT_DOUBLE_EQ(CineEvalChannel(e, item, kF0), 1.0);
  EXPECT_DOUBLE_EQ(CineEvalChannel(e, reader.on, kF1), 2.0);
  ASSERT_EQ(Catch([] { UndoSysUndo(0); }), 0);
  EXPECT_DOUBLE_EQ(CineEvalChannel(e, reader.on, kF1), 3.0);
  CineEvalDestroy(e);
}

TEST_F(ModifierPairTest, HintsForAbsentNamesGoAndMovedInstancesAreRebuilt) {
  Reader reader;
  DefineWithReader(&reader);
  std::vector<CineMod *> mods = Instances();
  ASSERT_EQ(mods.size(), 2u);
  CineModBlock *mb = scene->actionData->block->mods;
  CineModSetHints(scene, "nothing:here:0", 3, 1);
  EXPECT_EQ(mb->pendingHints.count, 1u);
  CineModMoveAfter(mods[0], mods[1]);
  EXPECT_EQ(scene->actionData->block->validated, 0);
  int32_t order = -1, enabled = -1;
  EXPECT_EQ(CineModGetHints(mods[1], &order, &enabled), 1);
  EXPECT_EQ(order, 3);  // moved, third ordered record (after the absent name's)
  EXPECT_EQ(enabled, 1);
  int allocs = script.allocs;
  std::vector<CineMod *> again = Instances();
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(script.allocs, allocs + 1);  // the moved instance of "testmod" is made again
  EXPECT_EQ(mb->pendingHints.count, 0u);
  EXPECT_EQ(EListCount(&mb->hints), 2);  // the absent name's record is gone
  CineMod *rebuilt = CineModLookup(scene, CineModName(again[0]));
  ASSERT_NE(rebuilt, nullptr);
  order = -1;
  EXPECT_EQ(CineModGetHints(again[0], &order, &enabled), 1);
  EXPECT_EQ(order, 0);  // ordered, but the rebuilt instance is not moved
}

// f0 = f1 one unit of time earlier, read through the alternate; on the
// first run also the setup alternate's rule: a second one is refused.
struct Lagged {
  CineModEvalObj *eval = nullptr;
  KxResult second = 0, afterClear = 0;
  bool probed = false;
};

void *AllocLagged(void *data, CineModEvalObj *eval, CineItem *item, XObject) {
  Lagged *l = static_cast<Lagged *>(data);
  l->eval = eval;
  CineEval2AddChannel(eval, item, kF0, CINE_MODCHAN_OUTPUT);
  CineEval2AddChannel(eval, item, kF1, CINE_MODCHAN_INPUT | CINE_MODCHAN_ALTERNATE);
  CineEval2AddTime(eval);
  return l;
}

void EvaluateLagged(void *, void *instance, CineModAttrs *attrs, void *) {
  Lagged *l = static_cast<Lagged *>(instance);
  if (!l->probed) {
    l->probed = true;
    CineEval2SetAlternateSetup(l->eval);
    l->second = Catch([&] { CineEval2SetAlternateSetup(l->eval); });
    CineEval2ClearAlternate(l->eval);
    l->afterClear = Catch([&] { CineEval2SetAlternateSetup(l->eval); });
    CineEval2ClearAlternate(l->eval);
  }
  CineEval2SetAlternateTime(l->eval, CineEval2AttrGetFloat(attrs, 2) - 1.0);
  CineEval2AttrSetFloat(attrs, 0, CineEval2AttrGetFloat(attrs, 1));
}

const CineMod2Callbacks kLagged = {nullptr, AllocLagged, EvaluateLagged, nullptr, nullptr, nullptr,
                                   nullptr, nullptr,     nullptr,        nullptr, nullptr, nullptr};

TEST_F(ModifierTest, AlternateInputsReadAnotherTimeAndOneSetupAlternateAtATime) {
  Key(item, kF1, 0.0, 1.0);
  Key(item, kF1, 4.0, 9.0);
  Lagged lagged;
  ASSERT_EQ(Catch([&] { CineMod2Define("lagged", "actp", nullptr, &kLagged, &lagged, 0); }), 0);
  for (double t : {1.0, 2.5, 4.0}) {
    CineEval *e = At(t);
    EXPECT_DOUBLE_EQ(CineEvalChannel(e, item, kF0), CineActionValue(Edit(), item, kF1, t - 1.0)) << t;
    CineEvalDestroy(e);
  }
  EXPECT_EQ(lagged.second, (KxResult)0x8000001Bu);
  EXPECT_EQ(lagged.afterClear, 0);
}

// A pass-through of a's f0 that adds b's f1, and a modifier writing b's
// f1 from a's f0 that declares a's f0 required without an item: it is a
// soft reader of the pass-through, so the two form no cycle and the
// requirer runs first, reading a's own f0.
struct Pair {
  CineItem *a = nullptr, *b = nullptr;
};

void *AllocPair(void *data, CineModEvalObj *eval, CineItem *item, XObject) {
  Pair *p = static_cast<Pair *>(data);
  if (item == p->a) {
    CineEval2AddChannel(eval, p->a, kF0, CINE_MODCHAN_INPUT | CINE_MODCHAN_OUTPUT);
    CineEval2AddChannel(eval, p->b, kF1, CINE_MODCHAN_INPUT);
  } else {
    CineEval2AddChannel(eval, p->a, kF0, CINE_MODCHAN_INPUT);
    CineEval2AddChannel(eval, p->b, kF1, CINE_MODCHAN_OUTPUT);
  }
  return item == p->a ? (void *)p->a : (void *)p->b;
}
int32_t TestPair(void *data, CineItem *item) {
  Pair *p = static_cast<Pair *>(data);
  return item == p->a || item == p->b;
}
void EvaluatePair(void *data, void *instance, CineModAttrs *attrs, void *) {
  Pair *p = static_cast<Pair *>(data);
  if (instance == p->a)
    CineEval2AttrSetFloat(attrs, 0, CineEval2AttrGetFloat(attrs, 0) + CineEval2AttrGetFloat(attrs, 1));
  else
    CineEval2AttrSetFloat(attrs, 1, CineEval2AttrGetFloat(attrs, 0) + 1.0);
}
int32_t PairRequirements(void *data, void *instance, void *) {
  return instance == static_cast<Pair *>(data)->b ? 1 : 0;
}
CineItem *PairRequirement(void *, void *, int32_t, int32_t *attribute) {
  *attribute = 0;
  return nullptr;
}
const CineMod2Callbacks kPair = {TestPair, AllocPair,        EvaluatePair,    nullptr,
                                 nullptr,  nullptr,          PairRequirements, PairRequirement,
                                 nullptr,  nullptr,          nullptr,          nullptr};

TEST_F(ModifierTest, ARequiredPassThroughChannelMakesASoftReaderAndNoCycle) {
  Pair pair;
  pair.a = item;
  pair.b = NewItem();
  Key(pair.a, kF0, 0.0, 2.0);
  ASSERT_EQ(Catch([&] { CineMod2Define("pair", "actp", nullptr, &kPair, &pair, 0); }), 0);
  DbCapture capture(5);
  std::vector<CineMod *> mods = Instances();
  ASSERT_EQ(mods.size(), 2u);
  EXPECT_EQ(capture.text().find("found cycle:"), std::string::npos) << capture.text();
  EXPECT_EQ(CineModMasterChannel(mods[0], nullptr), pair.b);
  EXPECT_EQ(CineModFlowThrough(mods[1]), 1);
  CineEval *e = At(0.0);
  EXPECT_EQ(CinemaHasCycles(e), 0);
  EXPECT_DOUBLE_EQ(CineEvalChannel(e, pair.b, kF1), 3.0);
  EXPECT_DOUBLE_EQ(CineEvalChannel(e, pair.a, kF0), 5.0);
  CineEvalDestroy(e);
}

TEST_F(ModifierTest, ValidatingInFluxFailsAndTheNextCallTriesAgain) {
  Define();
  CinemaSetRemodeling(scene, 1);
  DbCapture capture(5);
  EXPECT_EQ(Catch([&] { CinemaFirstModifier(scene); }), (KxResult)0x80000000u);
  EXPECT_TRUE(capture.contains("Validating modifiers while cinema is in flux !")) << capture.text();
  EXPECT_EQ(scene->actionData->block->validated, 0);
  CinemaSetRemodeling(scene, 0);
  EXPECT_EQ(Instances().size(), 1u);
}

// u2 = 10 u1 + 1 on the fixture's item, both user channels found by name.
// The modifier has no still-valid test: it never asks to be rebuilt.
void *AllocUser(void *, CineModEvalObj *eval, CineItem *item, XObject) {
  CineEval2AddChannelName(eval, item, "u1", CINE_MODCHAN_INPUT);
  CineEval2AddChannelName(eval, item, "u2", CINE_MODCHAN_OUTPUT);
  return nullptr;
}
void EvaluateUser(void *, void *, CineModAttrs *attrs, void *) {
  CineEval2AttrSetFloat(attrs, 1, 10.0 * CineEval2AttrGetFloat(attrs, 0) + 1.0);
}
int32_t TestUser(void *data, CineItem *item) { return static_cast<CineItem *>(data) == item; }
const CineMod2Callbacks kUser = {TestUser, AllocUser, EvaluateUser, nullptr, nullptr, nullptr,
                                 nullptr,  nullptr,   nullptr,      nullptr, nullptr, nullptr};

// Edits of the item's user channels free the nodes of its user channels (their indexes may
// move): the instance that reads and writes them keeps giving 10 u1 + 1 in the same context
// after each edit, and follows a new value of u1 set after it.
TEST_F(ModifierTest, AModifierOnUserChannelsFollowsThemThroughChannelEdits) {
  AddUserChannels();
  SetUser("u2", -4.0);  // what u2 reads without the modifier
  ASSERT_EQ(Catch([&] { CineMod2Define("userread", "actp", nullptr, &kUser, item, 0); }), 0);
  CineEval *e = At(0.0);
  EXPECT_DOUBLE_EQ(CineEvalChannel(e, item, Chan("u2")), 21.0);
  double next = 3.0;
  for (const ChannelEdit &edit : UserChannelEdits()) {
    SCOPED_TRACE(edit.what);
    const int32_t u1 = Chan("u1");
    ASSERT_EQ(Apply(edit), 0);
    EXPECT_EQ(CinemaEvaluate(e), 0);
    EXPECT_EQ(Instances().size(), 1u);
    EXPECT_DOUBLE_EQ(CineEvalChannel(e, item, Chan("u2")), 10.0 * CineActionValue(Edit(), item, Chan("u1"), 0.0) + 1.0)
        << "u1 was at " << u1 << ", now at " << Chan("u1");
    SetUser("u1", next);
    EXPECT_DOUBLE_EQ(CineEvalChannel(e, item, Chan("u2")), 10.0 * next + 1.0);
    if (Chan("u0") >= 0) {
      EXPECT_DOUBLE_EQ(CineEvalChannel(e, item, Chan("u0")), 5.0);
    }
    next += 1.0;
  }
  CineEvalDestroy(e);
}

// The same edits free the nodes a stand-alone evaluator holds as input (u1) and outputs (u2,
// written by the modifier from u1; u0, read from the cache): the next initialisation finds them
// again by name and the evaluator computes 10 u1 + 1 from a trial u1; while u0 is removed it
// reports the channel gone, and finds it again once the removal is undone.
TEST_F(ModifierTest, AStandAloneEvaluatorFindsItsUserChannelsAgainAfterChannelEdits) {
  AddUserChannels();
  ASSERT_EQ(Catch([&] { CineMod2Define("userread", "actp", nullptr, &kUser, item, 0); }), 0);
  CineEval *e = At(0.0);
  Evaluator *ev = nullptr;
  int32_t in = -1, out = -1, u0 = -1;
  ASSERT_EQ(Catch([&] {
              ev = EvaluatorCreate(scene);
              in = EvaluatorAddChannel(ev, item, Chan("u1"), EVALUATOR_INPUT);
              out = EvaluatorAddChannel(ev, item, Chan("u2"), EVALUATOR_OUTPUT);
              u0 = EvaluatorAddChannel(ev, item, Chan("u0"), EVALUATOR_OUTPUT);
            }),
            0);
  // A trial value of u1, then the outputs: 10 u1 + 1 and u0's cached 5.
  auto trial = [&](double u1, double *u2, double *v0) {
    return Catch([&] {
      EvaluatorSetInput(ev, in, &u1);
      *u2 = EvaluatorGetOutput(ev, out);
      *v0 = EvaluatorGetOutput(ev, u0);
    });
  };
  double u2 = 0.0, v0 = 0.0;
  ASSERT_EQ(EvaluatorInit(ev, e, nullptr), 0);
  ASSERT_EQ(trial(7.0, &u2, &v0), 0);
  EXPECT_DOUBLE_EQ(u2, 71.0);
  EXPECT_DOUBLE_EQ(v0, 5.0);
  double next = 3.0;
  for (const ChannelEdit &edit : UserChannelEdits()) {
    SCOPED_TRACE(edit.what);
    ASSERT_EQ(Apply(edit), 0);
    EXPECT_EQ(CinemaEvaluate(e), 0);
    if (Chan("u0") < 0) {
      EXPECT_EQ(EvaluatorInit(ev, e, nullptr), (KxResult)0x80000017u);
      EXPECT_EQ(trial(next, &u2, &v0), (KxResult)0x80000003u);  // no program while u0 is gone
      continue;
    }
    ASSERT_EQ(EvaluatorInit(ev, e, nullptr), 0);
    // Without a trial value the outputs are the cache's.
    EXPECT_EQ(Catch([&] { u2 = EvaluatorGetOutput(ev, out); }), 0);
    EXPECT_DOUBLE_EQ(u2, CineEvalChannel(e, item, Chan("u2")));
    ASSERT_EQ(trial(next, &u2, &v0), 0);
    EXPECT_DOUBLE_EQ(u2, 10.0 * next + 1.0);
    EXPECT_DOUBLE_EQ(v0, 5.0);
    next += 1.0;
  }
  EvaluatorDestroy(ev);
  CineEvalDestroy(e);
}

// Destroying the item frees its record and nodes: the evaluator that held its channels reports
// them gone at its next initialisation, while one on another item goes on reading it.
TEST_F(ModifierTest, AStandAloneEvaluatorReportsTheChannelsOfADestroyedItemGone) {
  CineItem *other = NewItem();
  Key(item, kF0, 0.0, 1.5);
  Key(other, kF0, 0.0, 4.0);
  CineEval *e = At(0.0);
  Evaluator *held = nullptr, *kept = nullptr;
  ASSERT_EQ(Catch([&] {
              held = EvaluatorCreate(scene);
              EvaluatorAddChannel(held, item, kF0, EVALUATOR_INPUT);
              EvaluatorAddChannel(held, item, kF0, EVALUATOR_OUTPUT);
              kept = EvaluatorCreate(scene);
              EvaluatorAddChannel(kept, other, kF0, EVALUATOR_OUTPUT);
            }),
            0);
  double value = 0.0;
  ASSERT_EQ(EvaluatorInit(held, e, nullptr), 0);
  ASSERT_EQ(Catch([&] { value = EvaluatorGetOutput(held, 0); }), 0);
  EXPECT_DOUBLE_EQ(value, 1.5);
  ASSERT_EQ(InBlock([&] { CineItemDestroy(item); }), 0);
  EXPECT_EQ(CinemaEvaluate(e), 0);
  EXPECT_EQ(EvaluatorInit(held, e, nullptr), (KxResult)0x80000017u);
  EXPECT_EQ(Catch([&] { EvaluatorGetOutput(held, 0); }), (KxResult)0x80000003u);
  ASSERT_EQ(EvaluatorInit(kept, e, nullptr), 0);
  ASSERT_EQ(Catch([&] { value = EvaluatorGetOutput(kept, 0); }), 0);
  EXPECT_DOUBLE_EQ(value, 4.0);
  EvaluatorDestroy(held);
  EvaluatorDestroy(kept);
  CineEvalDestroy(e);
}

}  // namespace
