// The node modifier "$shaderNodes" in a program of its own, where the
// layer modifier is never held: a node layer run by a nodal evaluator's
// frame at the render item's sample writes its value into its raw
// outputs and that value blended over its inputs into the others; a
// disabled node passes its inputs to both.
#include <string.h>

#include <vector>

#include <gtest/gtest.h>

#include <brevik/hygraph.h>
#include <brevik/plug.h>
#include <brevik/config.h>
#include <talmor/tblx.h>

#include "faultinject.h"
#include "layerkindtest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartLayerKindProgram, StopLayerKindProgram, true);

// An entry whose registration (slot 9) links the node's ten "textureOutput"
// channels through the sample-channel service, as a layer reading them would.
struct Reader {
  CineItem *node = nullptr;
  int32_t start = 0;
  std::vector<int32_t> map;  // one entry per channel of the node
};
struct ReaderObject {
  XCOMMethod *methods;
  Reader *reader;
};
KxResult ReaderQuery(XObject, const GUID *, XObject *) { return KXe_NOINTERFACE; }
int32_t ReaderRef(XObject) { return 1; }
KxResult ReaderRegister(XObject self, XObject evaluator, void *, void *) {
  Reader *r = ((ReaderObject *)self)->reader;
  XObject service = GlobalService(GUIDLookup(SAMPLECHANNEL_SERVICE_IID_TEXT));
  if (!service)
    return KXe_FAILED;
  typedef int32_t (*Add)(XObject, XObject, XObject, int32_t, int32_t *, uint32_t);
  for (int32_t k = 0; k < 10; k++)
    XCOM_METHOD(service, 3, Add)(service, evaluator, CineItemAsXObject(r->node), r->start + k, r->map.data(), 1);
  XObjectRelease(service);
  return 0;
}
XCOMMethod gReaderMethods[10] = {(XCOMMethod)ReaderQuery, (XCOMMethod)ReaderRef, (XCOMMethod)ReaderRef,
                                 nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 (XCOMMethod)ReaderRegister};

class NodeShading : public LayerKindTest {
 protected:
  static int32_t RenderType() { return ObjectRenderType("tt.nodeRender"); }
};

// "$shaderNodes" of a node layer, run by a nodal evaluator's frame at the
// render item's sample: the raw outputs are the layer's value, the
// others that value blended over the inputs by the layer's opacity; a
// disabled node writes its inputs to both.
TEST_F(NodeShading, TheNodeModifierWritesRawAndBlendedOutputs) {
  ASSERT_TRUE(ShadeNodalIsEnabled());
  ConfigMasterEnable();  // the unit takes the sample-channel service
  CineItem *render = Make(RenderType());
  CineItem *node = Make(CineLookupType("constant")), *user = Make(LayerType(0));
  SetEffect(node, "diffAmount");
  const int32_t start = CineItemLookupChannel(node, "textureValue");
  ASSERT_GT(start, 0);
  CineAction *setup = CineActionGetDefault(scene, CINE_ACTION_SETUP);
  const double channels[][2] = {{TLAYER_CHAN_OPACITY, 0.5}, {7, 0.3},  {8, 0.2},  {9, 0.4},   {10, 0.6},
                                {(double)start, 0.8},       {start + 1.0, 0.1}, {start + 2.0, 0.1},
                                {start + 3.0, 0.1},         {start + 4.0, 1.0}};
  ASSERT_EQ(InBlock([&] {
              for (const auto &c : channels)
                CineActionSetValue(setup, node, (int32_t)c[0], c[1], 0.0, 0);
            }),
            0);
  HyGraph *links = ChanLinks(scene);
  CineChanKey from = {node, start + 5, 0}, to = {user, TLAYER_CHAN_OPACITY, 0};
  ASSERT_EQ(InBlock([&] { HyGraphAddLink(links, &from, &to); }), 0);
  // An entry of the nodal evaluator reading the node's ten outputs.
  Reader reader;
  reader.node = node;
  reader.start = start;
  reader.map.assign((size_t)CineChannelCount(node), -1);
  ReaderObject object = {gReaderMethods, &reader};
  CineEval *frame = eval = CineEvalCreate(scene);
  CineEvalSetAction(frame, CineActionGetDefault(scene, CINE_ACTION_EDIT));
  NodalEvaluator *nodal = nullptr;
  ASSERT_EQ(Catch([&] {
              nodal = NodalEvaluatorCreate(render);
              NodalEvaluatorSetFrame(nodal, frame);
              EXPECT_EQ(NodalEvaluatorAdd((XObject)&object, nodal), 0);
            }),
            0);
  GVRef sample(GVCreate("sample", RenderSampleVType(), 0));
  XObject exported = GVToExport(sample.get());
  ASSERT_TRUE(exported);
  XObject service = GlobalService(GUIDLookup(SAMPLECHANNEL_SERVICE_IID_TEXT));
  ASSERT_TRUE(service);
  typedef double (*GetF)(XObject, XObject, int32_t *, int32_t, double);
  // The node's outputs at the sample (the rebuild on the first validation
  // is the frame's first evaluation: the node instance is made in it).
  auto Outputs = [&] {
    std::vector<double> out;
    EXPECT_EQ(Catch([&] {
                NodalEvaluatorValidate(nodal);
                NodalEvaluatorPush(nodal);
                NodalEvaluatorSetInput(nodal, 0, exported);
                for (int32_t k = 0; k < 10; k++)
                  out.push_back(XCOM_METHOD(service, 5, GetF)(service, NodalEvaluatorObject(nodal), reader.map.data(),
                                                              start + k, -1.0));
                NodalEvaluatorPop(nodal);
              }),
              0);
    return out;
  };
  // textureValue, colour, alpha; then the raw ones.
  const std::vector<double> blended = {0.55, 0.15, 0.25, 0.35, 1.0, 0.3, 0.2, 0.4, 0.6, 1.0};
  std::vector<double> got = Outputs();
  ASSERT_EQ(got.size(), 10u);
  for (int k = 0; k < 10; k++)
    EXPECT_NEAR(got[k], blended[k], 1e-6) << "output " << k;
  ASSERT_EQ(InBlock([&] { CineActionSetValue(setup, node, TLAYER_CHAN_ENABLE, 0, 0.0, 0); }), 0);
  NodalEvaluatorSetFrame(nodal, frame);  // asks for a rebuild
  const std::vector<double> inputs = {0.8, 0.1, 0.1, 0.1, 1.0, 0.8, 0.1, 0.1, 0.1, 1.0};
  got = Outputs();
  ASSERT_EQ(got.size(), 10u);
  for (int k = 0; k < 10; k++)
    EXPECT_NEAR(got[k], inputs[k], 1e-6) << "disabled, output " << k;
  NodalEvaluatorDestroy(nodal);
  XObjectRelease(service);
  XObjectRelease(exported);
}

}  // namespace
