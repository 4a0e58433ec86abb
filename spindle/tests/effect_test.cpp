// Channel effects: "ceFloat" blends an arithmetic result into a linked
// destination and "ceMatrix" the position, rotation or scale of a matrix,
// checked against numpy and scipy blends of the same matrices.
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chanmodtest.h"
#include "pyoracle.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartChanModProgram, StopChanModProgram, true);

// Builds a chain of source item, effect item and destination item, then evaluates the destination
// channel. Keys set on the destination give the value the effect blends from, and the source gives
// the value it blends towards. Effect() or the test itself must set dest before Float() or
// Matrix() is called.
class EffectTest : public ChanModTest {
 protected:
  // source.(f or m) -> effect.input, effect.output -> destination.(g or n)
  CineItem *Effect(const char *typeName, int32_t from, int32_t to) {
    // Uses EXPECT rather than ASSERT because gtest's fatal assertions return without a value and
    // so cannot stand in a function that returns one.
    CineItem *e = NewItem(CineLookupType(typeName));
    EXPECT_NE(e, nullptr);
    dest = NewItem();
    EXPECT_EQ(Link(item, from, e, CineItemLookupChannel(e, "input")), 1);
    EXPECT_EQ(Link(e, CineItemLookupChannel(e, "output"), dest, to), 1);
    return e;
  }
  void Set(CineItem *e, const char *name, double value) { Key(e, CineItemLookupChannel(e, name), value); }
  void SetInt(CineItem *e, const char *name, int32_t value) { KeyInt(e, CineItemLookupChannel(e, name), value); }
  double Float(double time = 0.0) {
    CineEval *ev = At(time);
    double v = CineEvalChannel(ev, dest, kG);
    CineEvalDestroy(ev);
    return v;
  }
  // Evaluates at time 0 and copies the 16 elements out before the evaluation is destroyed. A null
  // channel value gives an empty vector, which ExpectNear reports as a size mismatch.
  std::vector<double> Matrix() {
    CineEval *ev = At(0.0);
    const double *m = static_cast<const double *>(CineEvalChannelVal(ev, dest, kN));
    std::vector<double> out = m ? std::vector<double>(m, m + 16) : std::vector<double>();
    CineEvalDestroy(ev);
    return out;
  }
  CineItem *dest = nullptr;
};

TEST_F(EffectTest, FloatEffectsBlendIntoTheDestination) {
  CineItem *e = Effect("ceFloat", kF, kG);
  Key(dest, kG, 10.0);
  struct Case {
    int32_t op;
    double opacity, in, want;
  } cases[] = {
      {0, 1.0, 2.0, 2.0},  {1, 0.5, 2.0, 11.0}, {1, 2.0, 2.0, 14.0}, {2, 1.0, 2.0, 8.0},
      {3, 1.0, 2.0, 20.0}, {4, 1.0, 2.0, 5.0},  {4, 1.0, 0.0, 10.0}, {4, 0.25, 0.0, 10.0},
      {7, 1.0, 2.0, 10.0}, {0, 0.0, 2.0, 10.0}, {2, -1.0, 2.0, 12.0},
  };
  for (const Case &c : cases) {
    SetInt(e, "effect", c.op);
    Set(e, "opacity", c.opacity);
    Key(item, kF, c.in);
    EXPECT_DOUBLE_EQ(Float(), c.want) << "op " << c.op << " opacity " << c.opacity << " in " << c.in;
  }
  // "enable" does not gate the effect.
  SetInt(e, "effect", 1);
  Set(e, "opacity", 1.0);
  Key(item, kF, 3.0);
  SetInt(e, "enable", 0);
  EXPECT_DOUBLE_EQ(Float(), 13.0);
}

// Effect 3 multiplies the base of 1 by the input, so the full result equals the input and the
// linked opacity of 0.5 goes halfway there. At frame 4 the input is 8 and the result 4.5.
TEST_F(EffectTest, FloatEffectFollowsAnAnimatedSourceAndALinkedOpacity) {
  CineItem *e = Effect("ceFloat", kF, kG);
  Key(dest, kG, 1.0);
  SetInt(e, "effect", 3);
  for (int frame = 0; frame <= 4; frame++)
    Key(item, kF, 2.0 * frame, frame);
  CineItem *fader = NewItem();
  Key(fader, kG, 0.5);
  ASSERT_EQ(Link(fader, kG, e, CineItemLookupChannel(e, "opacity")), 1);
  for (int frame = 0; frame <= 4; frame++) {
    double in = 2.0 * frame;
    EXPECT_DOUBLE_EQ(Float(frame), 1.0 + 0.5 * (in - 1.0)) << frame;
  }
}

// Row-vector matrices: rotation rows are the transposed column form,
// translation in row 3.
std::vector<double> Compose(const double rot[9], double tx, double ty, double tz) {
  // rot is row-major in column-vector form, so swapping its indices transposes it.
  std::vector<double> m(16, 0.0);
  for (int r = 0; r < 3; r++)
    for (int c = 0; c < 3; c++)
      m[r * 4 + c] = rot[c * 3 + r];
  m[12] = tx;
  m[13] = ty;
  m[14] = tz;
  m[15] = 1.0;
  return m;
}

// Reads ten numbers: the z, x, y angles of q and of r in degrees, the slerp fraction, then the x,
// y, z weights. The weights are reordered to z, x, y because as_euler('zxy') returns its angles in
// that order. Prints q, r, the slerp and the per-axis blend as nine numbers each.
const char *const kRotations = R"(
import sys, numpy as np
from scipy.spatial.transform import Rotation as R, Slerp
v = np.array(sys.stdin.read().split(), float)
out = []
q = R.from_euler('zxy', v[0:3], degrees=True).as_matrix()
r = R.from_euler('zxy', v[3:6], degrees=True).as_matrix()
o = v[6]; x, y, z = v[7:10]
s = Slerp([0, 1], R.from_matrix([r, q]))(o).as_matrix()
eq = R.from_matrix(q).as_euler('zxy'); er = R.from_matrix(r).as_euler('zxy')
e = R.from_euler('zxy', er + (eq - er) * np.array([z, x, y])).as_matrix()
for m in (q, r, s, e):
    out.extend(m.ravel())
print(' '.join(repr(float(t)) for t in out))
)";

void ExpectNear(const std::vector<double> &got, const std::vector<double> &want, const char *what) {
  // Stops this helper before the loop could index a vector that is too short.
  ASSERT_EQ(got.size(), 16u) << what;
  for (size_t i = 0; i < 16; i++)
    EXPECT_NEAR(got[i], want[i], 1e-9) << what << " element " << i;
}

TEST_F(EffectTest, MatrixEffectsEqualNumpyAndScipyBlends) {
  std::string input;
  const double angles[] = {30.0, -20.0, 45.0, -10.0, 25.0, 5.0, 0.4, 0.2, 0.7, 0.5};
  AppendNumbers(&input, angles, 10);
  std::vector<double> o = RunPythonOracle(kRotations, input);
  // Four 3x3 matrices, starting at offsets 0, 9, 18 and 27.
  ASSERT_EQ(o.size(), 36u);
  std::vector<double> q = Compose(&o[0], 1.0, 2.0, 3.0), r = Compose(&o[9], -3.0, 0.5, 7.0);
  CineItem *e = Effect("ceMatrix", kM, kN);
  SetMatrix(item, kM, q.data());
  SetMatrix(dest, kN, r.data());
  auto opacity = [&](double x, double y, double z) {
    Set(e, "opacity.X", x);
    Set(e, "opacity.Y", y);
    Set(e, "opacity.Z", z);
  };
  // Uniform and per-axis positions: numpy's blend of the translations.
  SetInt(e, "matrixType", 0);
  // Equal opacities strictly between 0 and 1 give only the blended part, here an identity with the
  // translation (-1, 1.25, 5).
  opacity(0.5, 0.5, 0.5);
  std::vector<double> want(16, 0.0);
  want[0] = want[5] = want[10] = want[15] = 1.0;
  for (int i = 0; i < 3; i++)
    want[12 + i] = r[12 + i] + (q[12 + i] - r[12 + i]) * 0.5;
  ExpectNear(Matrix(), want, "pos uniform");
  opacity(0.25, 0.5, 1.0);
  // With unequal opacities everything but the blended part comes from the source matrix, so the
  // rotation of q is expected along with the translation (-2, 1.25, 3).
  want = q;
  const double w[3] = {0.25, 0.5, 1.0};
  for (int i = 0; i < 3; i++)
    want[12 + i] = r[12 + i] + (q[12 + i] - r[12 + i]) * w[i];
  ExpectNear(Matrix(), want, "pos per axis");
  // Rotations: scipy's Slerp for a uniform opacity, its Euler angles
  // ("zxy") blended per axis otherwise.
  SetInt(e, "matrixType", 1);
  opacity(0.4, 0.4, 0.4);
  // The uniform rotation blend carries no translation, while the per-axis one below keeps that of
  // q.
  want = Compose(&o[18], 0.0, 0.0, 0.0);
  ExpectNear(Matrix(), want, "rot uniform");
  opacity(0.2, 0.7, 0.5);
  want = Compose(&o[27], q[12], q[13], q[14]);
  ExpectNear(Matrix(), want, "rot per axis");
  // Full and no opacity; opacities above 1 count as 1.
  opacity(1.0, 1.0, 1.0);
  ExpectNear(Matrix(), q, "opacity 1");
  opacity(2.0, 3.0, 1.5);
  ExpectNear(Matrix(), q, "opacity above 1");
  opacity(0.0, 0.0, 0.0);
  ExpectNear(Matrix(), r, "opacity 0");
}

TEST_F(EffectTest, ScaleEffectsBlendTheDiagonal) {
  const double sq[9] = {2, 0, 0, 0, 3, 0, 0, 0, 4}, sr[9] = {0.5, 0, 0, 0, 1, 0, 0, 0, 6};
  std::vector<double> q = Compose(sq, 1, 1, 1), r = Compose(sr, 0, 0, 0);
  CineItem *e = Effect("ceMatrix", kM, kN);
  SetMatrix(item, kM, q.data());
  SetMatrix(dest, kN, r.data());
  SetInt(e, "matrixType", 2);
  Set(e, "opacity.X", 1.0);
  Set(e, "opacity.Y", 0.0);
  Set(e, "opacity.Z", 0.0);
  // Unequal opacities again start from q, so its translation of (1, 1, 1) stays. X takes the
  // source scale 2, while Y and Z keep the destination's 1 and 6.
  std::vector<double> want = q;
  want[0] = 2.0;
  want[5] = 1.0;
  want[10] = 6.0;
  ExpectNear(Matrix(), want, "scl (1, 0, 0)");
  Set(e, "opacity.Y", 0.3);
  Set(e, "opacity.X", 0.3);
  Set(e, "opacity.Z", 0.3);
  // The uniform case drops the translation and leaves the diagonal 0.95, 1.6, 5.4.
  want.assign(16, 0.0);
  want[15] = 1.0;
  want[0] = 0.5 + 1.5 * 0.3;
  want[5] = 1.0 + 2.0 * 0.3;
  want[10] = 6.0 - 2.0 * 0.3;
  ExpectNear(Matrix(), want, "scl uniform");
}

TEST_F(EffectTest, EffectsNeedBothLinksAndStayValidWhileTheyHold) {
  CineItem *e = NewItem(CineLookupType("ceFloat"));
  dest = NewItem();
  Key(dest, kG, 4.0);
  Key(item, kF, 1.0);
  ASSERT_EQ(Link(item, kF, e, CineItemLookupChannel(e, "input")), 1);
  EXPECT_DOUBLE_EQ(Float(), 4.0);  // no destination link: no instance
  ASSERT_EQ(Link(e, CineItemLookupChannel(e, "output"), dest, kG), 1);
  SetInt(e, "effect", 1);
  // Opacity is never set here, yet the full input is added: 4 + 1 = 5.
  EXPECT_DOUBLE_EQ(Float(), 5.0);
  int64_t instances = 0;
  for (CineMod *m = CinemaFirstModifier(scene); m; m = CineModNext(m))
    instances += strcmp(CineModType(m), "$channelEffect") == 0;
  EXPECT_EQ(instances, 1);
  // The evaluation after the new key must leave the same modifier at the head of the scene's list,
  // which is compared by pointer.
  CineMod *before = CinemaFirstModifier(scene);
  Key(item, kF, 2.0);
  EXPECT_DOUBLE_EQ(Float(), 6.0);
  EXPECT_EQ(CinemaFirstModifier(scene), before);  // the instance was kept
}

}  // namespace
