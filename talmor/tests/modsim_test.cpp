// Cutting a simulated frame into sub-steps, and the fake window.
#include <gtest/gtest.h>

#include "../../eval/evalint.h"

namespace {

// The count is the frame length over the preferred step, rounded, then kept between 1 and 20. At
// rate 24 a step of 0.5 gives 1/12, which rounds to 0 and is raised to 1. A step of 0.0001 gives
// about 417 and is cut to 20, while 1/480 gives exactly 20.
TEST(ModSimTest, AFrameIsCutIntoTheNearestWholeNumberOfPreferredSteps) {
  struct Case {
    double rate, preferred;
    int32_t n;
  } cases[] = {
      {24.0, 0.0, 1},      // no preference: one step of a frame
      {24.0, -1.0, 1},
      {24.0, 0.5, 1},      // longer than a frame: the frame
      {24.0, 0.01, 4},     // round(1 / 0.24) = 4 steps of 1/96
      {24.0, 0.0001, 20},  // raised to a twentieth of a frame
      {24.0, 1.0 / 480.0, 20},
      {30.0, 0.012, 3},    // round(2.78) = 3
      {25.0, 0.015, 3},    // round(2.67) = 3
  };
  for (const Case &c : cases) {
    double step = 0.0;
    EXPECT_EQ(Eval_SimSubSteps(c.rate, c.preferred, &step), c.n) << c.rate << " " << c.preferred;
    // The sub-steps must fill the frame exactly, whatever was preferred: 4 steps of 1/96 at rate
    // 24 make 1.
    EXPECT_NEAR(step * c.n * c.rate, 1.0, 1e-12);
  }
}

TEST(ModSimTest, TheFakeWindowIsOneSecondFromTheTime) {
  CineEval context = {};
  CineEvalSetFakeTime(&context, 2.5);
  EXPECT_EQ(context.simStart, 2.5);
  EXPECT_EQ(context.simEnd, 3.5);
  // A null context must be accepted; the check is that the call returns.
  CineEvalSetFakeTime(nullptr, 1.0);
}

}  // namespace

// ---- Simulating instances driven by a context ---------------------------------------------------

#include <brevik/value.h>

#include "actiontest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

// A simulation interface made as a plug-in would make it: a C object whose
// step integrates rate * step into the output (f1 = state), rate read from
// the input f0.
struct Sim {
  // Must stay the first member: Of() casts the object pointer straight to Sim, which works only
  // while both have the same address.
  XObjectPair pair;
  int32_t refs = 1;
  // Set by SimAlloc, since a step is handed no attributes of its own.
  CineModAttrs *attrs = nullptr;
  double preferred = 0.0;  // 0: no preference (the method fails)
  KxResult prepareAnswer = 0;
  int32_t selfBake = 0;    // the output is baked by the modifier itself
  int32_t prepares = 0, starts = 0, finishes = 0, steps = 0, selfBakes = 0;
  double startTime = -1.0, startStep = 0.0, state = 0.0;
  std::vector<double> stepLengths;
};

Sim *Of(XObject self) { return reinterpret_cast<Sim *>(self); }
// Answers any interface id with the object itself and counts the new reference.
KxResult SimQuery(XObject self, const GUID *, XObject *out) {
  *out = self;
  Of(self)->refs++;
  return 0;
}
int32_t SimAddRef(XObject self) { return ++Of(self)->refs; }
// Only counts. The fixture owns the Sim, so reaching zero frees nothing.
int32_t SimRelease(XObject self) { return --Of(self)->refs; }
KxResult SimPrepare(XObject self, XObject context) {
  Of(self)->prepares++;
  EXPECT_NE(CineEvalFromExport(context), nullptr);
  return Of(self)->prepareAnswer;
}
// Clears the state, so that each simulation integrates from zero even when one Sim serves several
// bakes in a row.
KxResult SimStart(XObject self, double start, double step) {
  Sim *s = Of(self);
  s->starts++;
  s->startTime = start;
  s->startStep = step;
  s->state = 0.0;
  return 0;
}
KxResult SimFinish(XObject self) {
  Of(self)->finishes++;
  return 0;
}
// Failing is how the object says it has no preference; step is then left unwritten.
KxResult SimPreferred(XObject self, double *step) {
  if (!(Of(self)->preferred > 0.0))
    return (KxResult)0x80000001u;
  *step = Of(self)->preferred;
  return 0;
}
KxResult SimStep(XObject self, double step) {
  Sim *s = Of(self);
  s->steps++;
  s->stepLengths.push_back(step);
  // Attributes 0 and 1 are f0 and f1, in the order SimAlloc declared them. With f0 at 1, four
  // steps of 1/96 add up to 1/24.
  s->state += step * CineEval2AttrGetFloat(s->attrs, 0);
  CineEval2AttrSetFloat(s->attrs, 1, s->state);
  return 0;
}
KxResult SimSelfBake(XObject self) {
  Of(self)->selfBakes++;
  return 0;
}

// The null entry is a placeholder; SetUp puts SimStep in by its slot number before the modifier is
// defined.
XCOMMethod gSimTable[] = {(XCOMMethod)SimQuery,    (XCOMMethod)SimAddRef,   (XCOMMethod)SimRelease,
                          (XCOMMethod)SimPrepare,  (XCOMMethod)SimStart,    (XCOMMethod)SimFinish,
                          (XCOMMethod)SimPreferred, (XCOMMethod)nullptr,    (XCOMMethod)SimSelfBake};

void *SimAlloc(void *data, CineModEvalObj *eval, CineItem *item, XObject) {
  Sim *s = static_cast<Sim *>(data);
  CineEval2AddChannel(eval, item, kF0, CINE_MODCHAN_INPUT);
  CineEval2AddChannel(eval, item, kF1, CINE_MODCHAN_OUTPUT);
  s->attrs = &eval->instance->source;
  // Read at allocation only, so selfBake has to be set before the instance is made.
  if (s->selfBake)
    CineEval2SelfBake(eval, 1);
  Mod_AttachSimulation(eval, &s->pair);
  return s;
}
int32_t SimEvaluates = 0;
void SimEvaluate(void *, void *, CineModAttrs *, void *) { SimEvaluates++; }

const CineMod2Callbacks kSim = {nullptr, SimAlloc, SimEvaluate, nullptr, nullptr, nullptr,
                                nullptr, nullptr,  nullptr,     nullptr, nullptr, nullptr};

class ModSimContextTest : public ActionTest {
 protected:
  // The method table and the pair are filled before the definition, because SimAlloc hands the
  // pair on. The key of 1 on f0 makes the integrated state equal to the simulated time, which the
  // tests rely on.
  void SetUp() override {
    ActionTest::SetUp();
    gSimTable[MODSIM_STEP] = (XCOMMethod)SimStep;
    sim.pair.methods = gSimTable;
    sim.pair.instance = &sim;
    SimEvaluates = 0;
    ASSERT_EQ(Catch([&] { CineMod2Define("sim", "actp", nullptr, &kSim, &sim, 0); }), 0);
    ASSERT_EQ(InBlock([&] { CineActionSetValue(SceneAction(), item, kF0, 1.0, 0.0, 0); }), 0);
    ASSERT_EQ(Catch([&] { CinemaFirstModifier(scene); }), 0);
  }
  // The context goes before the base class takes the scene down. A test that destroys it itself
  // must set e to null.
  void TearDown() override {
    if (e)
      CineEvalDestroy(e);
    ActionTest::TearDown();
  }
  // A context on the scene action, baking the simulation over [start, end] at rate.
  void BakeSimulation(double rate, double start, double end) {
    e = CineEvalCreate(scene);
    CineEvalSetAction(e, SceneAction());
    ASSERT_EQ(CineEvalBeginBake(e, rate), 0);
    ASSERT_EQ(Catch([&] { CineEvalBakeSimulation(e, start, end); }), 0);
  }
  // Returns what the advance answered: 1 for a simulated frame, 0 once the range is used up. It
  // stays -1 if the call raised.
  int32_t Advance(int32_t advance = 1) {
    int32_t r = -1;
    EXPECT_EQ(Catch([&] { r = CineEvalAdvanceSimulation(e, advance); }), 0);
    return r;
  }
  Sim sim;
  CineEval *e = nullptr;
};

TEST_F(ModSimContextTest, AFrameIsSteppedInThePreferredSubSteps) {
  struct Case {
    double preferred;
    int32_t steps;
  } cases[] = {{0.0, 1}, {0.01, 4}, {0.0001, 20}, {0.5, 1}};
  for (const Case &c : cases) {
    sim.preferred = c.preferred;
    BakeSimulation(24.0, 0.0, 1.0);
    EXPECT_EQ(sim.prepares, 1);
    ASSERT_EQ(Advance(), 1);
    EXPECT_EQ(sim.starts, 1);
    EXPECT_EQ(sim.startTime, 0.0);
    EXPECT_DOUBLE_EQ(sim.startStep, 1.0 / 24.0);
    EXPECT_EQ(sim.steps, c.steps) << c.preferred;
    for (double len : sim.stepLengths)
      EXPECT_NEAR(len, 1.0 / (24.0 * c.steps), 1e-15);
    // The state after one frame must not depend on how finely the frame was cut.
    EXPECT_NEAR(sim.state, 1.0 / 24.0, 1e-12) << "one frame of rate 1";
    EXPECT_EQ(SimEvaluates, 0) << "a simulating instance never evaluates";
    CineEvalEndBake(e);
    CineEvalDestroy(e);
    e = nullptr;
    // The Sim outlives the context, so its counts are cleared by hand for the next case.
    sim.starts = sim.steps = sim.prepares = 0;
    sim.stepLengths.clear();
  }
}

// One second at rate 24 is 24 frames. The advance after the last one simulates nothing, answers 0
// and finishes the object.
TEST_F(ModSimContextTest, ASimulationFromZeroToOneEndsOnThe25thAdvanceAndBakesEachFrame) {
  BakeSimulation(24.0, 0.0, 1.0);
  for (int32_t i = 1; i <= 24; i++)
    ASSERT_EQ(Advance(), 1) << i;
  EXPECT_EQ(sim.finishes, 0);
  EXPECT_EQ(Advance(), 0);
  EXPECT_EQ(sim.finishes, 1);
  CineEvalEndBake(e);
  EXPECT_EQ(sim.finishes, 1) << "the cache no longer simulates";
  // One sample per frame, at the frame times 1/24 ... 24/24.
  double start = 0.0, rate = 0.0;
  XObject samples = nullptr;
  ASSERT_EQ(Catch([&] { samples = CineChannelGetBake(item, kF1, &start, &rate); }), 0);
  ASSERT_NE(samples, nullptr);
  EXPECT_EQ(XCOM_METHOD(samples, VALUEARRAY_SLOT_COUNT, ValueArrayCountFunc)(samples), 24);
  XObjectRelease(samples);
  EXPECT_DOUBLE_EQ(rate, 24.0);
  EXPECT_NEAR(start, 1.0 / 24.0, 1e-12) << "sample 0 stands for the first frame";
  // Played back: the state the simulation had at each frame.
  for (int32_t k = 1; k <= 24; k++) {
    CineEval *r = EditAt(k / 24.0);
    // The input is 1 throughout, so the baked value at frame k is k/24; frame 12 reads 0.5.
    EXPECT_NEAR(CineEvalChannel(r, item, kF1), k / 24.0, 1e-9) << k;
    CineEvalDestroy(r);
  }
}

TEST_F(ModSimContextTest, AFakeSimulationNeverEndsAndItsWindowMoves) {
  e = CineEvalCreate(scene);
  CineEvalSetAction(e, SceneAction());
  CineEvalSetTime(e, 2.0);
  ASSERT_EQ(Catch([&] { CineEvalFakeSimulation(e, 24.0); }), 0);
  // Had it been asked, each frame would take 4 steps and the count below would be 240, not 60.
  sim.preferred = 0.01;  // not asked: a fake simulation steps whole frames
  for (int32_t i = 1; i <= 60; i++)
    ASSERT_EQ(Advance(), 1) << i;
  EXPECT_EQ(sim.steps, 60);
  EXPECT_EQ(sim.startTime, 2.0);
  // 60 frames are 2.5 seconds, so the time reaches 4.5, well past a window of one second.
  EXPECT_NEAR(CineEvalTime(e), 2.0 + 60.0 / 24.0, 1e-9);
  CineEvalSetFakeTime(e, 5.0);
  ASSERT_EQ(Advance(), 1);
  EXPECT_NEAR(CineEvalTime(e), 5.0 + 1.0 / 24.0, 1e-12);
  // advance 0 simulates the frame again from where it was.
  ASSERT_EQ(Advance(0), 1);
  EXPECT_NEAR(CineEvalTime(e), 5.0 + 2.0 / 24.0, 1e-12);
  // The advance by 0 ran from 5 + 1/24 to 5 + 2/24 but kept its start, so this one covers the same
  // frame again.
  ASSERT_EQ(Advance(), 1);
  EXPECT_NEAR(CineEvalTime(e), 5.0 + 2.0 / 24.0, 1e-12) << "from the start kept by advance 0";
  EXPECT_EQ(sim.finishes, 0);
  CineEvalEndBake(e);
  EXPECT_EQ(CineChannelIsBaked(item, kF1), 0) << "a fake simulation records nothing";
}

// A failed prepare leaves out the instance, not the simulation: the advance still answers 1, but
// the object is neither started nor stepped and nothing is baked.
TEST_F(ModSimContextTest, AnInstanceThatDeclinesToPrepareIsNotSimulated) {
  sim.prepareAnswer = (KxResult)0x80000001u;
  BakeSimulation(24.0, 0.0, 1.0);
  ASSERT_EQ(Advance(), 1);
  EXPECT_EQ(sim.starts, 0);
  EXPECT_EQ(sim.steps, 0);
  CineEvalEndBake(e);
  EXPECT_EQ(CineChannelIsBaked(item, kF1), 0);
  // Outside a simulation the output passes its stored value through.
  CineEval *r = EditAt(0.0);
  EXPECT_DOUBLE_EQ(CineEvalChannel(r, item, kF1), 0.0);
  CineEvalDestroy(r);
}

class ModSimSelfBakeTest : public ModSimContextTest {
 protected:
  // Set in the constructor, as SetUp already defines the modifier and SimAlloc reads the flag.
  ModSimSelfBakeTest() { sim.selfBake = 1; }
};

TEST_F(ModSimSelfBakeTest, AnOutputTheModifierBakesItselfIsAskedForEverySampleAndNotBakedByTheCore) {
  BakeSimulation(24.0, 0.0, 0.5);
  int32_t frames = 0;
  // Half a second at rate 24 gives 12 frames; the loop stops on the first answer of 0.
  while (Advance() == 1)
    frames++;
  EXPECT_EQ(frames, 12);
  EXPECT_EQ(sim.selfBakes, 12) << "one sample per simulated frame";
  EXPECT_EQ(CineEvalBakeTime(e, 1.0), 0);
  EXPECT_EQ(sim.selfBakes, 13) << "a bake time asks too";
  CineEvalEndBake(e);
  // Thirteen samples were asked for, yet the core stored none of its own for f1.
  EXPECT_EQ(CineChannelIsBaked(item, kF1), 0);
}

}  // namespace
