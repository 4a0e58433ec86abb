// The texture-input modifier "$tlocTlocInput": run by a nodal evaluator's
// frame at the render item's sample, it maps the locator's stack there
// and writes the mapped "texture.input" values into the locator's channels
// of the texture-input packages, leaving the render sample as it found it.
#include <math.h>
#include <string.h>

#include <vector>

#include <gtest/gtest.h>

#include <brevik/config.h>
#include <brevik/plug.h>
#include <talmor/tblx.h>

#include "../txtr/txtrint.h"
#include "faultinject.h"
#include "layerkindtest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartLayerKindProgram, StopLayerKindProgram, true);

typedef int32_t (*ServiceAdd)(XObject, XObject, XObject, int32_t, int32_t *, uint32_t);
typedef double (*ServiceFloat)(XObject, XObject, int32_t *, int32_t, double);

// An entry whose registration (slot 9) links the locator's three
// "texture.input.uvw" channels through the sample-channel service, as a
// node reading them would.
struct Reader {
  CineItem *locator = nullptr;
  int32_t start = 0;
  std::vector<int32_t> map;  // one entry per channel of the locator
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
  for (int32_t k = 0; k < 3; k++)
    XCOM_METHOD(service, 3, ServiceAdd)(service, evaluator, CineItemAsXObject(r->locator), r->start + k,
                                        r->map.data(), 1);
  XObjectRelease(service);
  return 0;
}
XCOMMethod gReaderMethods[10] = {(XCOMMethod)ReaderQuery, (XCOMMethod)ReaderRef, (XCOMMethod)ReaderRef,
                                 nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 (XCOMMethod)ReaderRegister};

// A coordinate repeated into [0, 1) (the locator's default tiling).
double Repeat(double x) { return x - floor(x); }

class TextureInput : public LayerKindTest {
 protected:
  static int32_t RenderType() { return ObjectRenderType("tt.tlocInputRender"); }
  void TearDown() override {
    Txtr_FreeInputPackages();
    LayerKindTest::TearDown();
  }
};

// A planar locator along Z with its UV offsets set, at two settings: the
// locator's "texture.input.uvw" channels read through the nodal evaluator
// at a sample are the planar coordinates of the sample's world position,
// u = x + 1/2 + m02 and v = y + 1/2 + m12 repeated into [0, 1), and the
// render sample keeps the texture input it had.
TEST_F(TextureInput, TheModifierWritesTheMappedCoordinatesOfTheSample) {
  ASSERT_TRUE(ShadeNodalIsEnabled());
  ConfigMasterEnable();  // the unit takes the sample-channel service
  ASSERT_EQ(Catch([] {
              if (CinePackageDefineOnce("texture.input.uvw"))
                CinePackageAddChannel("texture.input.uvw", CINE_CHANNEL("tlocUvwU", 0, "float"),
                                      CINE_DEFAULT(0.0), CINE_CHANNEL("tlocUvwV", 0, "float"), CINE_DEFAULT(0.0),
                                      CINE_CHANNEL("tlocUvwW", 0, "float"), CINE_DEFAULT(0.0), CINE_CHANNEL_END);
            }),
            0);
  int32_t listed = 0;
  ASSERT_EQ(InBlock([&] { listed = TLoc_InitTxtrPackage(); }), 0);
  ASSERT_GE(listed, 1);
  CinePackage *uvw = CinePackageFind("texture.input.uvw");
  ASSERT_TRUE(uvw);
  CineItem *render = Make(RenderType());
  CineItem *loc = Make(TXTR_TYPE_LOCATOR);
  ASSERT_TRUE(render && loc);
  ASSERT_TRUE(CineItemTestPackage(loc, uvw));
  Reader reader;
  reader.locator = loc;
  reader.start = CineItemPackageStartIndex(loc, uvw);
  ASSERT_GT(reader.start, 0);
  reader.map.assign((size_t)CineChannelCount(loc), -1);
  ReaderObject object = {gReaderMethods, &reader};
  CineAction *setup = CineActionGetDefault(scene, CINE_ACTION_SETUP);
  // A new locator turns UDIM tiles on, which leaves its UV offsets out.
  ASSERT_EQ(InBlock([&] {
              CineActionSetValue(CineActionGetDefault(scene, CINE_ACTION_EDIT), loc,
                                 CineItemLookupChannel(loc, "useUDIM"), 0, 0.0, 0);
            }),
            0);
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
  ASSERT_TRUE(sample.get());
  XObject exported = GVToExport(sample.get());
  XObject service = GlobalService(GUIDLookup(SAMPLECHANNEL_SERVICE_IID_TEXT));
  ASSERT_TRUE(exported && service);
  const int32_t m02 = CineItemLookupChannel(loc, "m02"), m12 = CineItemLookupChannel(loc, "m12");
  ASSERT_GT(m02, 0);
  ASSERT_GT(m12, 0);
  struct Setting {
    double m02, m12;
  } settings[] = {{0.25, -0.125}, {-0.375, 0.0625}};
  const double points[][3] = {{0.1, 0.2, 0.0}, {-0.3, 0.05, 1.5}, {0.2, -0.4, -2.0}};
  for (const Setting &s : settings) {
    SCOPED_TRACE(s.m02);
    ASSERT_EQ(InBlock([&] {
                CineActionSetValue(setup, loc, TXTR_CHAN_PROJTYPE, 1, 0.0, 0);  // planar
                CineActionSetValue(setup, loc, TXTR_CHAN_PROJAXIS, 2, 0.0, 0);  // along Z
                CineActionSetValue(setup, loc, m02, s.m02, 0.0, 0);
                CineActionSetValue(setup, loc, m12, s.m12, 0.0, 0);
              }),
              0);
    NodalEvaluatorSetFrame(nodal, frame);  // asks for a rebuild
    for (const auto &p : points) {
      SVPktTxtrInput *in = SVTxtrInputPacket(sample.get());
      SVPktPosition *at = SVPositionPacket(sample.get());  // an item at the origin: object = world
      for (int k = 0; k < 3; k++)
        at->wPos[k] = at->oPos[k] = p[k], in->uvw[k] = 9.0f;  // the render sample's own input, kept
      std::vector<double> got;
      ASSERT_EQ(Catch([&] {
                  NodalEvaluatorValidate(nodal);
                  NodalEvaluatorPush(nodal);
                  NodalEvaluatorSetInput(nodal, 0, exported);
                  for (int32_t k = 0; k < 3; k++)
                    got.push_back(XCOM_METHOD(service, 5, ServiceFloat)(service, NodalEvaluatorObject(nodal),
                                                                        reader.map.data(), reader.start + k, -1.0));
                  NodalEvaluatorPop(nodal);
                }),
                0);
      ASSERT_EQ(got.size(), 3u);
      EXPECT_NEAR(got[0], Repeat(p[0] + 0.5 + s.m02), 1e-6) << p[0];
      EXPECT_NEAR(got[1], Repeat(p[1] + 0.5 + s.m12), 1e-6) << p[1];
      in = SVTxtrInputPacket(sample.get());
      for (int k = 0; k < 3; k++)
        EXPECT_EQ(in->uvw[k], 9.0f) << k;
    }
  }
  NodalEvaluatorDestroy(nodal);
  XObjectRelease(service);
  XObjectRelease(exported);
}

}  // namespace
