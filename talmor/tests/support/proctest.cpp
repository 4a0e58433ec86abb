/*
 * Takes a procedural layer from stored channel values to one evaluated sample. A test makes the
 * item with Layer, gets its evaluator from Evaluator and passes that to Run, which can be called
 * repeatedly on it. The evaluation and the sample vector are shared by the whole test.
 */
#include "proctest.h"

#include <string.h>

#include <brevik/config.h>
#include <talmor/svec.h>

#include "faultinject.h"

void ProcLayerTest::SetUp() {
  ShadeSceneTest::SetUp();
  ConfigMasterEnable();
  ASSERT_EQ(Catch([] {
              for (const char *type : {"dots", "grid", "checker", "noise", "cellular", "wood", "weave",
                                       "ripples", "gradient"})
                DefineEvaluatorModifier(type);
            }),
            0);
  Settle();
  ASSERT_EQ(Catch([&] { sample.reset(GVCreate("sample", RenderSampleVType(), 0)); }), 0);
  ASSERT_NE(sample, nullptr);
}

void ProcLayerTest::TearDown() {
  // The sample and the evaluation are let go before the base class takes down the scene they were
  // used with.
  sample.reset();
  if (eval)
    CineEvalDestroy(eval);
  eval = nullptr;
  ShadeSceneTest::TearDown();
}

CineItem *ProcLayerTest::Layer(const char *type, const std::map<int32_t, double> &values) {
  CineItem *item = Make(CineLookupType(type));
  CineAction *setup = CineActionGetDefault(scene, CINE_ACTION_SETUP);
  for (const auto &[channel, value] : values)
    EXPECT_EQ(InBlock([&] { CineActionSetValue(setup, item, channel, value, 0.0, 0); }), 0) << channel;
  return item;
}

XObject ProcLayerTest::Evaluator(CineItem *item) {
  if (eval)
    CineEvalDestroy(eval);
  eval = CineEvalCreate(scene);
  CineEvalSetAction(eval, CineActionGetDefault(scene, CINE_ACTION_EDIT));
  EXPECT_EQ(CinemaEvaluate(eval), 0);
  return (XObject)CineEvalChannelVal(eval, item, TLAYER_CHAN_FILTER);
}

SVPktTxtrOutput ProcLayerTest::Run(XObject e, const float position[3], int32_t axis) {
  SVPktTxtrInput *in = Input();
  // Only the position and the axis are overwritten, so other input fields a test has set stay in
  // force.
  memcpy(in->tPos, position, sizeof in->tPos);
  in->projAxis = axis;
  SVPktTxtrOutput *out = SVTxtrOutputPacket(sample.get());
  // Cleared on each run so that no result carries over from the last one; both alphas then start
  // at 1, which an evaluator that leaves them alone will return.
  memset(out, 0, sizeof *out);
  out->outAlpha0 = out->outAlpha1 = 1.0;
  M(e)->Evaluate(e, nullptr, sample.get(), 0);
  return *out;
}

void PutColor(std::map<int32_t, double> *values, int32_t c, double r, double g, double b) {
  (*values)[c] = r, (*values)[c + 1] = g, (*values)[c + 2] = b;
}
