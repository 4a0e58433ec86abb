// The texture-locator unit: its counted start (a second start defines
// nothing again, a failed first start leaves the count at 0), the locator
// item type with its channels, and the record "$tloc" makes of a locator's
// values: the UV offset clamp, UDIM, reciprocal scales and the inverse of a
// singular transform against scipy's Rotation.
#include <math.h>
#include <string.h>

#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/cache.h>
#include <brevik/config.h>
#include <brevik/heap.h>
#include <brevik/xcom.h>
#include <talmor/eval.h>
#include <talmor/iloc.h>
#include <talmor/item.h>
#include <talmor/tblx.h>
#include <talmor/txtr.h>

#include "../txtr/txtrint.h"
#include "faultinject.h"
#include "pyoracle.h"
#include "scenetest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(ILocatorStartup, ILocatorShutdown, true);

// A zero-filled record as the modifier makes one.
TLocFilterData *NewData() {
  void *raw = StdAlloc(sizeof(TLocFilterData));
  memset(raw, 0, sizeof(TLocFilterData));
  TLocFilterData *d = new (raw) TLocFilterData();
  OrdInit(&d->falloffs);
  return d;
}

// The values of a locator with the channel defaults, a turned world matrix and scale (2, 3, 4).
TLocInputs Defaults() {
  TLocInputs in;
  memset(&in, 0, sizeof in);
  in.projType = 1, in.projAxis = 2, in.tileU = in.tileV = 1;
  in.wrapU = in.wrapV = 1.0;
  in.m[0] = in.m[4] = in.m[8] = 1.0;
  in.worldXfrm = 1;
  in.scale[0] = 2, in.scale[1] = 3, in.scale[2] = 4;
  for (int k = 0; k < 4; k++)
    in.world4.m[k][k] = in.local4.m[k][k] = 1.0;
  in.world4.m[3][0] = 5.0, in.world4.m[3][1] = -1.0, in.world4.m[3][2] = 2.0;
  return in;
}

}  // namespace

// A first start whose n-th allocation fails answers 0 with the count back at
// 0, for every n up to the one that completes; the next start then works.
// (First in the file: only the process's first start defines anything.)
TEST(TxtrStartup, AFailedFirstStartLeavesTheCountAtZero) {
  int64_t n = 0;
  int32_t ok = 0, failed = 0;
  for (; n < 5000 && !ok; n++) {
    HeapTestFailAfter(n);
    ok = TxtrStartup();
    HeapTestCounts counts;
    HeapTestGetCounts(&counts);
    HeapTestFailAfter(-1);
    if (!ok) {
      failed++;
      EXPECT_EQ(TxtrStartCount(), 0) << n;
      EXPECT_GT(counts.injected, 0) << n;
    }
  }
  ASSERT_EQ(ok, 1);
  EXPECT_GT(failed, 0);
  EXPECT_EQ(TxtrStartCount(), 1);
  TxtrShutdown();
  EXPECT_EQ(TxtrStartCount(), 0);
}

// A start after the configuration's enable takes the sample-channel service at once: a
// look-up queued for the enable would never run.
TEST(TxtrStartup, AStartAfterTheEnableTakesTheSampleChannelServiceAtOnce) {
  ASSERT_EQ(TxtrStartCount(), 0);
  ASSERT_EQ(SampleChannelServiceDefine(), 1);
  ConfigMasterEnable();
  ASSERT_EQ(TxtrStartup(), 1);
  EXPECT_NE(TxtrChannelService(), nullptr);
  TxtrShutdown();
  EXPECT_EQ(TxtrChannelService(), nullptr);
}

// Two starts define once and need two stops; the type and its channels are there.
TEST(TxtrStartup, CountedStartDefinesTheLocatorType) {
  ASSERT_EQ(TxtrStartCount(), 0);
  ASSERT_EQ(TxtrStartup(), 1);
  ASSERT_EQ(TxtrStartup(), 1);
  EXPECT_EQ(TxtrStartCount(), 2);
  EXPECT_EQ(CineLookupType("txtrLocator"), TXTR_TYPE_LOCATOR);
  EXPECT_EQ(CineLookupSuper(TXTR_TYPE_LOCATOR), TXTR_TYPE_SUPER);
  EXPECT_STREQ(CineTypeGetTag(TXTR_TYPE_LOCATOR, "readsParticles", 0), "1");
  Settle();  // the modifier's server joins the scene core's list
  Cinema *scene = nullptr;
  CineItem *loc = nullptr;
  ASSERT_EQ(Catch([&] {
              scene = CinemaCreate(0);
              loc = CineItemCreate(scene, TXTR_TYPE_LOCATOR);
            }),
            0);
  ASSERT_NE(loc, nullptr);
  EXPECT_EQ(CineItemLookupChannel(loc, "projType"), TXTR_CHAN_PROJTYPE);
  EXPECT_EQ(CineItemLookupChannel(loc, "projAxis"), TXTR_CHAN_PROJAXIS);
  EXPECT_EQ(CineItemLookupChannel(loc, "stack"), TXTR_CHAN_STACK);
  // The falloff rates are one XYZ vector, channels 37 to 39.
  for (int32_t k = 0; k < 3; k++) {
    const char *names[3] = {"falloff.X", "falloff.Y", "falloff.Z"};
    EXPECT_EQ(CineItemLookupChannel(loc, names[k]), 37 + k);
    int32_t position = -1;
    EXPECT_EQ(CineChannelVectorMode(loc, 37 + k, &position), CINE_VEC_XYZ) << k;
    EXPECT_EQ(position, k);
  }
  // The locator stack's three paths, the capsules and the data-capsule package.
  for (int32_t k = 0; k < 3; k++) {
    EXPECT_GE(TxtrStackPath(k), 0) << k;
    for (int32_t j = 0; j < k; j++)
      EXPECT_NE(TxtrStackPath(k), TxtrStackPath(j)) << k << j;
  }
  EXPECT_EQ(TxtrStackPath(3), -1);
  EXPECT_EQ(XCOMObjectDefined("inst.capsule"), 1);
  EXPECT_EQ(XCOMObjectDefined("data.capsule"), 1);
  EXPECT_NE(CinePackageFind("data.capsule"), nullptr);
  EXPECT_EQ(CineItemLookupChannel(loc, "m00"), 42);
  EXPECT_EQ(CineItemLookupChannel(loc, "overscan"), 69);
  // A new locator takes current UV rotation and UDIM tiles, and goes under the "Texture Group".
  CineAction *edit = CineActionGetDefault(scene, CINE_ACTION_EDIT);
  EXPECT_EQ(CineActionValueInt(edit, loc, CineItemLookupChannel(loc, "legacyUVRotation"), 0.0), 0);
  EXPECT_EQ(CineActionValueInt(edit, loc, CineItemLookupChannel(loc, "useUDIM"), 0.0), 1);
  CineItem *group = CineItemParent(loc);
  ASSERT_NE(group, nullptr);
  EXPECT_STREQ(CineItemName(group), "Texture Group");
  CineItem *second = nullptr;
  ASSERT_EQ(Catch([&] { second = CineItemCreate(scene, TXTR_TYPE_LOCATOR); }), 0);
  EXPECT_EQ(CineItemParent(second), group);  // one group for the scene
  CineEval *eval = CineEvalCreate(scene);
  ASSERT_NE(eval, nullptr);
  CineEvalSetAction(eval, CineActionGetDefault(scene, CINE_ACTION_SETUP));
  EXPECT_EQ(TxtrLocProjectionAxis(eval, loc), 2);
  EXPECT_EQ(TxtrLocProjectionMode(eval, nullptr), 0);
  EXPECT_EQ(TLocEvalStackChannel(eval, nullptr), nullptr);
  // "$tloc" evaluates the stack: one locator filter whose record holds the channels (m02 5000
  // held at 1000, the default scale's reciprocals 1).
  CineAction *setup = CineActionGetDefault(scene, CINE_ACTION_SETUP);
  ASSERT_EQ(Catch([&] { CineActionSetValue(setup, loc, CineItemLookupChannel(loc, "m02"), 5000.0, 0.0, 0x100); }), 0);
  void *value = nullptr;
  int32_t tloc = 0, input = 0;  // the scene's modifier list, brought up to date
  ASSERT_EQ(Catch([&] {
              for (CineMod *m = CinemaFirstModifier(scene); m; m = CineModNext(m)) {
                tloc += strcmp(CineModType(m), "$tloc") == 0;
                input += strcmp(CineModType(m), "$tlocTlocInput") == 0;
              }
            }),
            0);
  EXPECT_EQ(tloc, 2);  // one a locator
  EXPECT_GE(input, 1);
  CineEval *after = CineEvalCreate(scene);
  ASSERT_NE(after, nullptr);
  CineEvalSetAction(after, setup);
  ASSERT_EQ(Catch([&] { value = TLocEvalStackChannel(after, loc); }), 0);
  ASSERT_NE(value, nullptr);
  EvalStack *stack = (EvalStack *)value;  // the evaluation answers the stack itself
  ASSERT_NE(stack, nullptr);
  EvalFilterNode *node = EvalStackFirstFilter(stack);
  ASSERT_NE(node, nullptr);
  XObject filter = EvalStackFilterGetFilter(node);
  ASSERT_NE(filter, nullptr);
  const TLocFilterData *d = (const TLocFilterData *)((XCOMInstance *)filter->instance)->data;
  EXPECT_EQ(d->M[0][2], 1000.0);
  EXPECT_EQ(d->item, loc);
  EXPECT_EQ(d->invScale[0], 1.0);
  EXPECT_EQ(d->projAxis, 2);
  EXPECT_EQ(d->sampleChannels.load(), -1);
  CineEvalDestroy(after);
  CineEvalDestroy(eval);
  EXPECT_EQ(Catch([&] { CinemaDestroy(scene); }), 0);
  TxtrShutdown();
  EXPECT_EQ(TxtrStartCount(), 1);
  TxtrShutdown();
  EXPECT_EQ(TxtrStartCount(), 0);
  TxtrShutdown();  // one stop too many changes nothing
  EXPECT_EQ(TxtrStartCount(), 0);
  EXPECT_EQ(TxtrStackPath(0), -1);
  // A later start finds what the first one defined and adds nothing twice.
  ASSERT_EQ(TxtrStartup(), 1);
  EXPECT_EQ(TxtrStackPath(2), 2);
  TxtrShutdown();
}

// The UV offsets, UDIM and reciprocal scales of the record.
TEST(TLocFilterData, OffsetsUDIMAndReciprocalScales) {
  struct Case {
    const char *name;
    double m02, m12, scale[3];
    int32_t udim;
    double wantM02, wantM12, wantInv[3];
  } cases[] = {
      {"m02 5000 is held at 1000", 5000, -7, {2, 3, 4}, 0, 1000, -7, {0.5, 1.0 / 3, 0.25}},
      {"m12 -2500 is held at -1000", 0.5, -2500, {2, 3, 4}, 0, 0.5, -1000, {0.5, 1.0 / 3, 0.25}},
      {"UDIM takes no offset", 5000, 3, {2, 3, 4}, 1, 0, 0, {0.5, 1.0 / 3, 0.25}},
      {"a scale of 0 gives a reciprocal of 1", 0, 0, {0, 3, 0}, 0, 0, 0, {1, 1.0 / 3, 1}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TLocInputs in = Defaults();
    in.m[2] = c.m02, in.m[5] = c.m12, in.useUDIM = c.udim;
    memcpy(in.scale, c.scale, sizeof in.scale);
    in.uvMap = "Texture";
    TLocFilterData *d = NewData();
    ASSERT_EQ(Catch([&] { TLocFilterDataFill(d, &in); }), 0);
    EXPECT_EQ(d->M[0][2], c.wantM02);
    EXPECT_EQ(d->M[1][2], c.wantM12);
    for (int k = 0; k < 3; k++)
      EXPECT_DOUBLE_EQ(d->invScale[k], c.wantInv[k]) << k;
    EXPECT_EQ(d->sampleChannels.load(), -1);
    EXPECT_STREQ(d->uvMap, "Texture");
    EXPECT_EQ(d->hasUVMap, 1);
    EXPECT_EQ(d->vectorMap, nullptr);
    for (int k = 0; k < 3; k++)
      EXPECT_EQ(d->centre[k], in.world4.m[3][k]);
    TLocFilterDataFree(d);
  }
}

// T the world rotation and T^-1 its inverse; a singular T (a scale of 0 in
// the world matrix) takes the inverse of the rotation values in each of the
// six rotation orders, rows scaled by 1 / S: scipy's intrinsic Euler
// rotation, inverted.
TEST(TLocFilterData, SingularTransformTakesTheRotationFallback) {
  const double angles[3] = {0.3, -0.8, 1.1};
  const char *orders[6] = {"XYZ", "XZY", "YXZ", "YZX", "ZXY", "ZYX"};
  std::string in;
  AppendNumbers(&in, angles, 3);
  std::vector<double> want = RunPythonOracle(R"(
import sys
import numpy as np
from scipy.spatial.transform import Rotation
a = [float(x) for x in sys.stdin.read().split()]
inv_s = np.array([0.5, 1.0, 0.25])  # scale (2, 0, 4): the zero axis keeps 1
for seq in ['XYZ', 'XZY', 'YXZ', 'YZX', 'ZXY', 'ZYX']:
    ang = [a['XYZ'.index(c)] for c in seq]
    m = Rotation.from_euler(seq, ang).inv().as_matrix()
    print(' '.join(repr(x) for x in (inv_s[:, None] * m).ravel()))
)",
                                             in);
  ASSERT_EQ(want.size(), 54u);
  for (int order = 0; order < 6; order++) {
    SCOPED_TRACE(orders[order]);
    TLocInputs v = Defaults();
    v.scale[0] = 2, v.scale[1] = 0, v.scale[2] = 4;
    memcpy(v.rotation3, angles, sizeof angles);
    v.rotationOrder = order;
    v.world4.m[1][0] = v.world4.m[1][1] = v.world4.m[1][2] = 0.0;  // the flattened Y axis
    TLocFilterData *d = NewData();
    ASSERT_EQ(Catch([&] { TLocFilterDataFill(d, &v); }), 0);
    for (int k = 0; k < 9; k++)
      EXPECT_NEAR(d->invT[k / 3][k % 3], want[9 * order + k], 1e-12) << k;
    // The third matrix scales the rows back by S.
    for (int k = 0; k < 9; k++)
      EXPECT_NEAR(d->scaledInvT[k / 3][k % 3], d->invT[k / 3][k % 3] * v.scale[k / 3], 1e-15) << k;
    TLocFilterDataFree(d);
  }
  // An invertible T: T^-1 T is the identity; the UV rotation of 90 degrees.
  TLocInputs v = Defaults();
  v.world4.m[0][0] = 0.0, v.world4.m[0][1] = 2.0, v.world4.m[1][0] = -1.0, v.world4.m[1][1] = 0.0;
  v.uvRotation = M_PI / 2;
  TLocFilterData *d = NewData();
  ASSERT_EQ(Catch([&] { TLocFilterDataFill(d, &v); }), 0);
  for (int r = 0; r < 3; r++)
    for (int c = 0; c < 3; c++) {
      double s = 0;
      for (int k = 0; k < 3; k++)
        s += d->invT[r][k] * d->T[k][c];
      EXPECT_NEAR(s, r == c ? 1.0 : 0.0, 1e-12) << r << c;
    }
  EXPECT_NEAR(d->R[0][1], -1.0, 1e-15);
  EXPECT_NEAR(d->R[1][0], 1.0, 1e-15);
  TLocFilterDataFree(d);
}

// The projector's values: a camera's are its own, a spot light's apertures
// are 2 tan(cone / 2), any other light's 0.5; lights have focal length 1 and
// no offsets.  The expected values are worked by hand.
TEST(TLocFilterData, ProjectorValues) {
  struct Case {
    const char *name;
    int32_t projector;
    double cone;
    float focal, aperture, offset;
  } cases[] = {
      {"a camera", TLOC_PROJECTOR_CAMERA, 0.0, 0.05f, 0.036f, 0.01f},
      {"a spot light of 90 degrees", TLOC_PROJECTOR_SPOT, M_PI / 2, 1.0f, 2.0f, 0.0f},
      {"a spot light of 60 degrees", TLOC_PROJECTOR_SPOT, M_PI / 3, 1.0f, 1.1547005f, 0.0f},
      {"another light", TLOC_PROJECTOR_LIGHT, 0.7, 1.0f, 0.5f, 0.0f},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TLocInputs in = Defaults();
    in.projector = c.projector, in.cone = c.cone, in.cameraKind = 0;
    in.focalLength = 0.05, in.apertureX = in.apertureY = 0.036, in.offsetX = in.offsetY = 0.01;
    for (int k = 0; k < 4; k++)
      in.projector4.m[k][k] = 1.0;
    in.projector4.m[3][0] = 4.0, in.projector4.m[3][2] = -2.0;
    TLocFilterData *d = NewData();
    ASSERT_EQ(Catch([&] { TLocFilterDataFill(d, &in); }), 0);
    EXPECT_FLOAT_EQ(d->focalLength, c.focal);
    EXPECT_FLOAT_EQ(d->apertureX, c.aperture);
    EXPECT_FLOAT_EQ(d->apertureY, c.aperture);
    EXPECT_FLOAT_EQ(d->offsetX, c.offset);
    EXPECT_FLOAT_EQ(d->offsetY, c.offset);
    EXPECT_EQ(d->projectorPosition[0], 4.0);
    EXPECT_EQ(d->projectorPosition[2], -2.0);
    EXPECT_EQ(d->projectorRotation[1][1], 1.0);
    TLocFilterDataFree(d);
  }
}
