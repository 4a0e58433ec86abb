// What the evaluation core tells a modifier and asks it: whether an input
// change matters (slot 5), that an input was recomputed (slot 9), that its
// data in a cache goes (slot 8); the setup reset on a parent change; and
// extra data per instance.
#include <vector>

#include <gtest/gtest.h>

#include "actiontest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

// f1 = 2 * f0, plus i0 when reading i0 is switched on.
struct Watcher {
  int32_t runs = 0;
  int32_t absorb = 0;       // slot 5 answers 0 (the change does not matter)
  int32_t asks = 0;         // slot 5 calls
  int32_t readInt = 0;      // the run also reads i0
  int32_t askSetup = 0;     // the run asks CineEval2IsSetup
  int32_t lastSetup = -1;
  int32_t keepData = 0;     // the run keeps data in its cache
  std::vector<void *> released;
  struct Told {
    CineItem *item;
    int32_t channel, code;
  };
  std::vector<Told> told;
  int32_t data = 0;         // the address kept as cache data
};

void *WatchAlloc(void *data, CineModEvalObj *eval, CineItem *item, XObject) {
  CineEval2AddChannel(eval, item, kF0, CINE_MODCHAN_INPUT);
  CineEval2AddChannel(eval, item, kI0, CINE_MODCHAN_INPUT);
  CineEval2AddChannel(eval, item, kF1, CINE_MODCHAN_OUTPUT);
  return data;
}
void WatchEvaluate(void *, void *instance, CineModAttrs *attrs, void *) {
  Watcher *w = static_cast<Watcher *>(instance);
  w->runs++;
  double v = 2.0 * CineEval2AttrGetFloat(attrs, 0);
  if (w->readInt)
    v += CineEval2AttrGetInt(attrs, 1);
  if (w->askSetup)
    w->lastSetup = CineEval2IsSetup(attrs);
  if (w->keepData) {
    CineModInst *inst = (CineModInst *)((char *)attrs - offsetof(CineModInst, source));
    Mod_SetCacheData(inst, &w->data);
  }
  CineEval2AttrSetFloat(attrs, 2, v);
}
int32_t WatchChanged(void *, void *instance, CineItem *, int32_t) {
  Watcher *w = static_cast<Watcher *>(instance);
  w->asks++;
  return !w->absorb;
}
void WatchRelease(void *, void *instance, void *cacheData) {
  static_cast<Watcher *>(instance)->released.push_back(cacheData);
}
void WatchRecomputed(void *, void *instance, CineItem *item, int32_t channel, int32_t code) {
  static_cast<Watcher *>(instance)->told.push_back({item, channel, code});
}

const CineMod2Callbacks kWatchAll = {nullptr, WatchAlloc,     WatchEvaluate, nullptr,
                                     nullptr, WatchChanged,   nullptr,       nullptr,
                                     WatchRelease, WatchRecomputed, nullptr, nullptr};
const CineMod2Callbacks kWatchBare = {nullptr, WatchAlloc, WatchEvaluate, nullptr, nullptr, nullptr,
                                      nullptr, nullptr,    nullptr,       nullptr, nullptr, nullptr};

class ModNotifyTest : public ActionTest {
 protected:
  void Define(const CineMod2Callbacks *callbacks) {
    ASSERT_EQ(Catch([&] { CineMod2Define("watch", "actp", nullptr, callbacks, &w, 0); }), 0);
    ASSERT_EQ(Catch([&] { CinemaFirstModifier(scene); }), 0);
  }
  void Key(int32_t channel, double time, double value) {
    ASSERT_EQ(InBlock([&] { CineActionSetValue(Edit(), item, channel, value, time, 0); }), 0);
  }
  // A context of kind 2 (its own cache) on the edit action at time.
  CineEval *Private(double time) {
    CineEval *e = CineEvalCreateSpecial(scene, 2);
    CineEvalSetAction(e, Edit());
    CineEvalSetTime(e, time);
    EXPECT_EQ(CinemaEvaluate(e), 0);
    return e;
  }
  // Reads f1, changes f0 (read by the run) and i0 (not read by it): how
  // often the modifier runs again and is asked.
  void ChangeInputs(int32_t absorb, int32_t reruns, int32_t asks) {
    w.absorb = absorb;
    CineEval *e = Private(0.0);
    EXPECT_DOUBLE_EQ(CineEvalChannel(e, item, kF1), 1.0);
    ASSERT_EQ(w.runs, 1);
    Key(kF0, 0.0, 4.0);
    EXPECT_DOUBLE_EQ(CineEvalChannel(e, item, kF1), reruns ? 8.0 : 1.0);
    EXPECT_EQ(w.runs, 1 + reruns);
    EXPECT_EQ(w.asks, asks);
    // An input the last run did not read is not asked about and changes nothing.
    Key(kI0, 0.0, 5.0);
    EXPECT_EQ(w.asks, asks);
    CineEvalChannel(e, item, kF1);
    EXPECT_EQ(w.runs, 1 + reruns);
    // Once the run reads it, it counts.
    if (!absorb) {
      w.readInt = 1;
      Key(kF0, 0.0, 1.0);
      EXPECT_DOUBLE_EQ(CineEvalChannel(e, item, kF1), 7.0);
      Key(kI0, 0.0, 6.0);
      EXPECT_DOUBLE_EQ(CineEvalChannel(e, item, kF1), 8.0);
    }
    CineEvalDestroy(e);
  }
  Watcher w;
};

TEST_F(ModNotifyTest, WithoutAChangeTestEveryReadInputChangeInvalidates) {
  Define(&kWatchBare);
  ChangeInputs(0, 1, 0);
}

TEST_F(ModNotifyTest, AChangeTestIsAskedAndAChangeThatMattersInvalidates) {
  Define(&kWatchAll);
  ChangeInputs(0, 1, 1);
}

TEST_F(ModNotifyTest, AnAbsorbedChangeLeavesTheOutputsValid) {
  Define(&kWatchAll);
  ChangeInputs(1, 0, 1);
}

TEST_F(ModNotifyTest, AReaderKeepingCacheDataIsToldOfRecomputedInputsAndReleasesItWithTheCache) {
  Define(&kWatchAll);
  w.keepData = 1;
  Key(kF0, 0.0, 1.0);
  Key(kF0, 1.0, 3.0);
  CineEval *e = Private(0.0);
  EXPECT_DOUBLE_EQ(CineEvalChannel(e, item, kF1), 2.0);
  EXPECT_TRUE(w.told.empty()) << "computed inside the reader's own run";
// The time moves: the animated input is read again with a new value.
  CineEvalSetTime(e, 0.5);
  ASSERT_EQ(w.told.size(), 1u);
  EXPECT_EQ(w.told[0].item, item);
  EXPECT_EQ(w.told[0].channel, kF0);
  EXPECT_EQ(w.told[0].code, 0);
  EXPECT_DOUBLE_EQ(CineEvalChannel(e, item, kF1), 2.0 * CineActionValue(Edit(), item, kF0, 0.5));
// Without data kept in the cache nothing is told.
  w.keepData = 0;
  CineEval *other = Private(0.25);
  CineEvalChannel(other, item, kF1);
  w.told.clear();
  CineEvalSetTime(other, 0.75);
  EXPECT_TRUE(w.told.empty());
  CineEvalDestroy(other);
  EXPECT_TRUE(w.released.empty());
  CineEvalDestroy(e);
  ASSERT_EQ(w.released.size(), 1u) << "the cache went: slot 8 once";
  EXPECT_EQ(w.released[0], &w.data);
}

TEST_F(ModNotifyTest, AParentChangeRerunsOnlyTheInstancesThatAskedForTheSetupState) {
  Define(&kWatchAll);
  w.askSetup = 1;
  CineEval *e = Private(0.0);
  CineEvalChannel(e, item, kF1);
  ASSERT_EQ(w.runs, 1);
  CineAction *parents[3] = {};
  for (CineAction *&p : parents)
    ASSERT_EQ(InBlock([&] { p = CineActionCreate(scene, nullptr); }), 0);
  ASSERT_EQ(InBlock([&] { CineActionAddParent(Edit(), parents[0], 0); }), 0);
  CineEvalChannel(e, item, kF1);
  EXPECT_EQ(w.runs, 2);
// The run that stops asking is still reset by the next change; then no more.
  w.askSetup = 0;
  ASSERT_EQ(InBlock([&] { CineActionAddParent(Edit(), parents[1], 0); }), 0);
  CineEvalChannel(e, item, kF1);
  EXPECT_EQ(w.runs, 3);
  ASSERT_EQ(InBlock([&] { CineActionAddParent(Edit(), parents[2], 0); }), 0);
  CineEvalChannel(e, item, kF1);
  EXPECT_EQ(w.runs, 3);
  CineEvalDestroy(e);
}

// vX = f1 + 1 (f1 written by the watcher), keeping data in its cache.
void *DownAlloc(void *data, CineModEvalObj *eval, CineItem *item, XObject) {
  CineEval2AddChannel(eval, item, kF1, CINE_MODCHAN_INPUT);
  CineEval2AddChannel(eval, item, kVX, CINE_MODCHAN_OUTPUT);
  return data;
}
void DownEvaluate(void *, void *instance, CineModAttrs *attrs, void *) {
  Watcher *w = static_cast<Watcher *>(instance);
  w->runs++;
  CineModInst *inst = (CineModInst *)((char *)attrs - offsetof(CineModInst, source));
  Mod_SetCacheData(inst, &w->data);
  CineEval2AttrSetFloat(attrs, 1, CineEval2AttrGetFloat(attrs, 0) + 1.0);
}
const CineMod2Callbacks kDown = {nullptr, DownAlloc,    DownEvaluate,    nullptr,
                                 nullptr, nullptr,      nullptr,         nullptr,
                                 WatchRelease, WatchRecomputed, nullptr, nullptr};

TEST_F(ModNotifyTest, AnUpstreamRunReadOnItsOwnTellsTheReadersKeepingData) {
  Watcher down;
  ASSERT_EQ(Catch([&] { CineMod2Define("down", "actp", nullptr, &kDown, &down, 0); }), 0);
  Define(&kWatchAll);
  CineEval *e = Private(0.0);
  EXPECT_DOUBLE_EQ(CineEvalChannel(e, item, kVX), 2.0);
  EXPECT_TRUE(down.told.empty()) << "the watcher ran inside the reader's run";
  Key(kF0, 0.0, 2.0);
  EXPECT_DOUBLE_EQ(CineEvalChannel(e, item, kF1), 4.0);
  ASSERT_EQ(down.told.size(), 1u);
  EXPECT_EQ(down.told[0].item, item);
  EXPECT_EQ(down.told[0].channel, kF1);
  EXPECT_EQ(down.told[0].code, 0);
  EXPECT_TRUE(w.told.empty()) << "the watcher keeps no data";
  EXPECT_DOUBLE_EQ(CineEvalChannel(e, item, kVX), 5.0);
  CineEvalDestroy(e);
  EXPECT_EQ(down.released.size(), 1u);
}

// Writes an object reference into the output of attribute `index`.
struct RefWriter {
  int32_t channel;
  KxResult code = 1;
};
void *RefAlloc(void *data, CineModEvalObj *eval, CineItem *item, XObject) {
  CineEval2AddChannel(eval, item, static_cast<RefWriter *>(data)->channel, CINE_MODCHAN_OUTPUT);
  return data;
}
void RefEvaluate(void *, void *instance, CineModAttrs *attrs, void *) {
  RefWriter *r = static_cast<RefWriter *>(instance);
  r->code = Catch([&] { CineEval2AttrWriteObjRef(attrs, 0, nullptr); });
}
const CineMod2Callbacks kRef = {nullptr, RefAlloc, RefEvaluate, nullptr, nullptr, nullptr,
                                nullptr, nullptr,  nullptr,     nullptr, nullptr, nullptr};

TEST_F(ModNotifyTest, AnObjectReferenceIsNotWrittenIntoAnOutputOfAnotherType) {
  RefWriter text{kText}, number{kF1};
  ASSERT_EQ(Catch([&] { CineMod2Define("ref.text", "actp", nullptr, &kRef, &text, 0); }), 0);
  ASSERT_EQ(Catch([&] { CineMod2Define("ref.number", "actp", nullptr, &kRef, &number, 0); }), 0);
  ASSERT_EQ(Catch([&] { CinemaFirstModifier(scene); }), 0);
  CineEval *e = Private(0.0);
  CineEvalChannelVal(e, item, kText);
  CineEvalChannel(e, item, kF1);
  EXPECT_EQ(text.code, (KxResult)0x80000009u);
  EXPECT_EQ(number.code, (KxResult)0x80000009u);
  CineEvalDestroy(e);
}

struct XtraSeen {
  std::vector<CineMod *> inits;
  int32_t frees = 0;
} gXtra;
void XtraInit(void *value, CineMod *instance) {
  *static_cast<CineMod **>(value) = instance;
  gXtra.inits.push_back(instance);
}
void XtraFreeValue(void *, void *) { gXtra.frees++; }

TEST_F(ModNotifyTest, ExtraDataIsMadeForEveryInstance) {
  Define(&kWatchBare);
  gXtra = XtraSeen{};
  Xtra *slot = nullptr;
  ASSERT_EQ(Catch([&] { slot = CineModAllocXtraF(scene, sizeof(CineMod *), XtraInit, XtraFreeValue); }), 0);
  ASSERT_NE(slot, nullptr);
  CineMod *first = CinemaFirstModifier(scene);
  ASSERT_EQ(gXtra.inits, std::vector<CineMod *>{first});
  EXPECT_EQ(*static_cast<CineMod **>(XtraFastGetDB(slot, first)), first);
  CineItem *second = NewItem();
  ASSERT_EQ(Catch([&] { CinemaFirstModifier(scene); }), 0);
  EXPECT_EQ(gXtra.inits.size(), 1u) << "a later instance reads a zero-filled value";
  CineMod *made = CineModNext(first) ? CineModNext(first) : first;
  if (CineModMasterChannel(made, nullptr) != second)
    made = CinemaFirstModifier(scene);
  ASSERT_EQ(CineModMasterChannel(made, nullptr), second);
  EXPECT_EQ(*static_cast<CineMod **>(XtraGetAlloc(slot, made)), nullptr);
  Xtra *plain = nullptr;
  ASSERT_EQ(Catch([&] { plain = CineModAllocXtra(scene, 16); }), 0);
  EXPECT_EQ(XtraFastGetDB(plain, made), nullptr);
  EXPECT_NE(XtraGetAlloc(plain, made), nullptr);
  XtraFree(plain);
  XtraFree(slot);
  EXPECT_EQ(gXtra.frees, 2);
}


// Reads f1, changes f0 (read by the run) and i0 (not read by it): how
// often the modifier runs again and is asked.
}  // namespace
