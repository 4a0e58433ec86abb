// Locator and rotation deformers: the deformation objects their modifiers
// store, checked against scipy's rotations: a moved locator in "world"
// mode, a turned one in "rotXY" mode about its rest frame, a rotation
// transform about its owner, and a zero world scale that must give no
// object at all (an unchecked inverse would hand out garbage).
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/matrix4.h>
#include <talmor/iloc.h>

#include "loctest.h"
#include "pyoracle.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

// Offset and M are public because ExpectOffsets, a free function, calls through them. Each test
// links its deformers to the one target made in SetUp.
class DeformTest : public LocatorTest {
 public:
  // The result starts as NaN, so a call that reports success without writing a component fails the
  // comparison that follows.
  static FVector Offset(XObject o, FVector p, float w) {
    FVector out = {NAN, NAN, NAN};
    EXPECT_EQ(M(o)->Offset(o, &p, w, &out), 0);
    return out;
  }
  static const ILocDeformMethods *M(XObject o) { return (const ILocDeformMethods *)o->methods; }

 protected:
  void SetUp() override {
    LocatorTest::SetUp();
    target = Make(ILOC_TYPE_GROUPLOCATOR);
  }
  CineItem *Deformer(int32_t type = ILOC_TYPE_LOCATOR) {
    CineItem *item = Make(type);
    Link(item);
    return item;
  }
  // The link to the target is what brings the deformer's modifier into play; without it the
  // deformation channel stays null, as the last test checks.
  void Link(CineItem *item) {
    EXPECT_EQ(InBlock([&] {
                HyGraphAddLink(CinemaGraphHyGraph(CinemaGraphLookup(scene, "deformers")), item,
                               target);
              }),
              0);
  }
  void SetInt(CineAction *action, CineItem *item, int32_t channel, int32_t value) {
    EXPECT_EQ(InBlock([&] { CineActionSetConstantInt(action, item, channel, value); }), 0);
  }
  void SetFloat(CineAction *action, CineItem *item, int32_t channel, double value) {
    EXPECT_EQ(InBlock([&] { CineActionSetConstant(action, item, channel, value); }), 0);
  }
  // The object in the item's deformation channel in the action (one
  // reference), or null.
  XObject Deformation(CineAction *action, CineItem *item, int32_t channel) {
    // The evaluation hands out a plain pointer. The query turns it into a reference that the
    // caller must release, and makes sure that the object offers the interface that M casts to.
    XObject object = (XObject)CineEvalChannelVal(Evaluate(action), item, channel);  // the raw form
    return object ? XObjectQuery(object, GUIDLookup(ILOC_DEFORM_IID_TEXT)) : nullptr;
  }
  static Matrix4 Translation(double x, double y, double z) {
    Matrix4 m;
    Matrix4Ident(&m);
    Vector t = {x, y, z};
    Matrix4SetTranslation(&m, &t);
    return m;
  }
  // Takes degrees to match the oracle, while the matrix function wants radians; axis 2 is Z.
  static Matrix4 RotationZ(double degrees) {
    Matrix4 m;
    Matrix4CreateRotation(&m, degrees * M_PI / 180.0, 2);
    return m;
  }
  CineItem *target = nullptr;
};

// Offsets of points turned by the angle about Z through the centre, from scipy.
std::vector<double> TurnedOffsets(const std::vector<double> &xyz, double degrees, const double c[3]) {
  // The order must match what the script reads: the angle, three numbers for the centre, the point
  // count, then the points.
  std::string in;
  AppendNumbers(&in, &degrees, 1);
  AppendNumbers(&in, c, 3);
  AppendPointSet(&in, xyz.data(), xyz.size() / 3);
  // Prints the offset, not the turned point. For centre (1, 2, 3) and point (2, 2, 3), 90 degrees
  // carries (1, 0, 0) to (0, 1, 0), so the offset is (-1, 1, 0). With 17 significant digits the
  // doubles survive being passed as text.
  static const char *const kScript =
      "import sys, numpy as np\n"
      "from scipy.spatial.transform import Rotation\n"
      "v = [float(t) for t in sys.stdin.read().split()]\n"
      "deg, c, n = v[0], np.array(v[1:4]), int(v[4])\n"
      "p = np.array(v[5:5 + 3 * n]).reshape(n, 3)\n"
      "r = Rotation.from_euler('z', deg, degrees=True)\n"
      "for o in r.apply(p - c) + c - p: print(*('%.17g' % x for x in o))\n";
  return RunPythonOracle(kScript, in);
}

std::vector<double> RandomPoints(size_t n) {
  // The fixed seed gives the same points on every run, so a failure can be repeated.
  std::mt19937 rng(42);
  std::uniform_real_distribution<double> u(-3.0, 3.0);
  std::vector<double> xyz;
  for (size_t i = 0; i < 3 * n; i++)
    xyz.push_back((float)u(rng));  // exactly representable as the float inputs
  return xyz;
}

void ExpectOffsets(XObject o, const std::vector<double> &xyz, float w, const std::vector<double> &want) {
  // Checked first because the loop indexes `want` by the number of points; a script that printed
  // too little would otherwise be read past its end.
  ASSERT_EQ(want.size(), xyz.size());
  for (size_t i = 0; i < xyz.size() / 3; i++) {
    FVector got = DeformTest::Offset(o, {(float)xyz[3 * i], (float)xyz[3 * i + 1], (float)xyz[3 * i + 2]}, w);
    // The tolerance is absolute. Coordinates stay within 3 of zero, where neighbouring floats are
    // about 2.4e-7 apart, so 2e-6 leaves room for a few rounding steps.
    EXPECT_NEAR(got.x, want[3 * i], 2e-6) << i;
    EXPECT_NEAR(got.y, want[3 * i + 1], 2e-6) << i;
    EXPECT_NEAR(got.z, want[3 * i + 2], 2e-6) << i;
  }
}

TEST_F(DeformTest, WorldModeMovesPointsByTheLocatorsMotionTimesTheWeight) {
  CineItem *loc = Deformer();
  // Only the edit action holds the move. Evaluating setup therefore gives an object with no
  // motion, and evaluating edit gives the motion from the setup frame to the moved one.
  SetMatrix(edit, loc, XFRM_CHAN_WPOS, Translation(1, 0, 0));
  XObject rest = Deformation(setup, loc, ILOC_CHAN_DEFORMATION);
  ASSERT_NE(rest, nullptr);
  Matrix4 d;
  EXPECT_EQ(M(rest)->Matrix(rest, &d), 0);
  EXPECT_TRUE(Matrix4IsIdent(&d));  // not moved since setup
  FVector o = Offset(rest, {3, 4, 5}, 1);
  EXPECT_EQ(o.x, 0.0f);
  XObjectRelease(rest);

  XObject moved = Deformation(edit, loc, ILOC_CHAN_DEFORMATION);
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(M(moved)->Flags(moved), 2);
  // A pure translation moves every point alike, so two distant points must get the same offset,
  // and the weight scales it: half weight gives 0.5.
  for (FVector p : {FVector{0, 0, 0}, FVector{-2.5f, 7, 1}}) {
    o = Offset(moved, p, 1);
    EXPECT_FLOAT_EQ(o.x, 1);
    EXPECT_FLOAT_EQ(o.y, 0);
    o = Offset(moved, p, 0.5f);
    EXPECT_FLOAT_EQ(o.x, 0.5f);
    EXPECT_FLOAT_EQ(o.z, 0);
  }
  // The array form takes one weight per point, so the second point moves by 0.25. Without a weight
  // array, as in the second call, each point moves fully.
  float px[2] = {0, 9}, py[2] = {1, 1}, pz[2] = {2, 2}, w[2] = {1, 0.25f};
  float ox[2], oy[2], oz[2];
  VFarray pos = {px, py, pz}, out = {ox, oy, oz};
  EXPECT_EQ(M(moved)->Offsets(moved, &pos, w, &out, 2), 0);
  EXPECT_FLOAT_EQ(ox[0], 1);
  EXPECT_FLOAT_EQ(ox[1], 0.25f);
  EXPECT_EQ(M(moved)->Offsets(moved, &pos, nullptr, &out, 2), 0);
  EXPECT_FLOAT_EQ(ox[1], 1);
  XObjectRelease(moved);
}

TEST_F(DeformTest, RotationModesTurnPointsAboutTheRestFrame) {
  CineItem *loc = Deformer();
  const double c[3] = {1, 2, 3};
  // The rest frame sits at the centre in setup and only the rotation is in edit, so the points
  // must turn about (1, 2, 3) and not about the origin.
  SetMatrix(setup, loc, XFRM_CHAN_WPOS, Translation(c[0], c[1], c[2]));
  SetMatrix(edit, loc, XFRM_CHAN_WROT, RotationZ(90));
  SetInt(setup, loc, ILOC_CHAN_DEFORMMODE, 4);  // "rotXY"
  XObject o = Deformation(edit, loc, ILOC_CHAN_DEFORMATION);
  ASSERT_NE(o, nullptr);
  std::vector<double> xyz = RandomPoints(20);
  ExpectOffsets(o, xyz, 1.0f, TurnedOffsets(xyz, 90, c));
  // Half weight must turn by half the angle, not go half of the straight way. A point one unit
  // along X from the centre moves by about (-0.293, 0.707) at 45 degrees, where halving the 90
  // degree offset would give (-0.5, 0.5).
  ExpectOffsets(o, xyz, 0.5f, TurnedOffsets(xyz, 45, c));
  XObjectRelease(o);
  // "world" mode gives the same motion as one matrix.
  SetInt(setup, loc, ILOC_CHAN_DEFORMMODE, 0);
  o = Deformation(edit, loc, ILOC_CHAN_DEFORMATION);
  ASSERT_NE(o, nullptr);
  ExpectOffsets(o, xyz, 1.0f, TurnedOffsets(xyz, 90, c));
  XObjectRelease(o);
}

TEST_F(DeformTest, RotationTransformsTurnAboutTheirOwner) {
  CineItem *owner = nullptr, *rot = nullptr;
  ASSERT_EQ(InBlock([&] {
              owner = CineItemCreate(scene, ILOC_TYPE_LOCATOR);
              rot = XfrmAddStdTransform(owner, XFRM_STD_ROTATION);
            }),
            0);
  ASSERT_NE(rot, nullptr);
  Link(rot);
  const double c[3] = {-1, 0.5, 2};
  // The owner's world position is the centre of the turn; the transform itself supplies only the
  // angles.
  SetMatrix(setup, owner, XFRM_CHAN_WPOS, Translation(c[0], c[1], c[2]));
  XObject o = Deformation(setup, rot, XFRM_CHAN_DEFORMATION);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(M(o)->Flags(o), 3);
  std::vector<double> xyz = RandomPoints(8);
  // Zero angles still give an object, one whose offsets are all zero, unlike the zero scale case
  // below, which gives none.
  ExpectOffsets(o, xyz, 1.0f, std::vector<double>(xyz.size(), 0.0));  // zero angles
  XObjectRelease(o);
  // The angle channel is in radians, so pi / 2 is the oracle's 90 degrees. It is set in setup and
  // read there, so this deformer needs no difference between two actions.
  SetFloat(setup, rot, XFRM_CHAN_Z, M_PI / 2);
  o = Deformation(setup, rot, XFRM_CHAN_DEFORMATION);
  ASSERT_NE(o, nullptr);
  ExpectOffsets(o, xyz, 1.0f, TurnedOffsets(xyz, 90, c));
  ExpectOffsets(o, xyz, 0.5f, TurnedOffsets(xyz, 45, c));
  XObjectRelease(o);
}

TEST_F(DeformTest, AZeroWorldScaleGivesNoDeformation) {
  CineItem *loc = Deformer();
  Matrix4 zero;
  Matrix4Ident(&zero);
  // With a zero diagonal the rest frame has no inverse, and the motion away from it cannot be
  // computed.
  zero.m[0][0] = zero.m[1][1] = zero.m[2][2] = 0.0;
  SetMatrix(setup, loc, XFRM_CHAN_WSCL, zero);
  SetMatrix(edit, loc, XFRM_CHAN_WPOS, Translation(1, 0, 0));
  EXPECT_EQ(Deformation(edit, loc, ILOC_CHAN_DEFORMATION), nullptr);
  // The same scale is tried in a second mode, since a check made only for "world" mode would let
  // the other one through.
  SetInt(setup, loc, ILOC_CHAN_DEFORMMODE, 2);
  EXPECT_EQ(Deformation(edit, loc, ILOC_CHAN_DEFORMATION), nullptr);
  // Without a "deformers" link there is no modifier and no object.
  EXPECT_EQ(Deformation(edit, Make(ILOC_TYPE_LOCATOR), ILOC_CHAN_DEFORMATION), nullptr);
}

}  // namespace
