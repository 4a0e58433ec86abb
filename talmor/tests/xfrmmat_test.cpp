// Transform matrices: the rotation orders against scipy, the rules of the
// kinds, local matrices of random stacks against numpy products, the
// backward solution of a stack, and the standard transform values.
#include <math.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pyoracle.h"
#include "xfrmtest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

constexpr double kPi = 3.14159265358979323846;

// numpy's and scipy's matrices of stack descriptions: per transform a code
// and four numbers: 0 translation (x y z -), 1 rotation (x y z order),
// 2 scale (x y z -), 3 shear (xy xz yz -), 4 inverse of the transform at
// index x.  Prints, per stack, the 16 elements of the product of the
// row-vector matrices, first to last.  Stacks end with code 9.
const char *const kStackOracle = R"(
import sys
import numpy as np
from scipy.spatial.transform import Rotation
names = ["xyz", "xzy", "yxz", "yzx", "zxy", "zyx"]
v = [float(x) for x in sys.stdin.read().split()]
def matrix(code, a, b, c, d):
    m = np.identity(4)
    if code == 0:
        m[3, :3] = [a, b, c]
    elif code == 1:
        order = names[int(d)]
        angle = {"x": a, "y": b, "z": c}
        m[:3, :3] = Rotation.from_euler(order, [angle[k] for k in order]).as_matrix().T
    elif code == 2:
        m[0, 0], m[1, 1], m[2, 2] = a, b, c
    elif code == 3:
        m[1, 0], m[2, 0], m[2, 1] = a, b, c
    return m
rows = []
for i in range(0, len(v), 5):
    code = int(v[i])
    if code != 9:
        rows.append((code, *v[i + 1:i + 5]))
        continue
    mats = [matrix(*r) for r in rows]
    for k, r in enumerate(rows):
        if r[0] == 4:
            mats[k] = np.linalg.inv(mats[int(r[1])])
    out = np.identity(4)
    for m in mats:
        out = out @ m
    for x in out.flatten():
        print(repr(float(x)))
    rows = []
)";

// Fixture that builds stacks with random values and writes them as the rows of five numbers
// kStackOracle reads, so that evaluated matrices can be held against numpy's.
class XfrmMatTest : public XfrmTest {
 protected:
  // Makes a transform without an owner. Its matrix channel can be read on its own, with no stack
  // around it.
  CineItem *Loose(int32_t type) {
    CineItem *x = nullptr;
    EXPECT_EQ(InBlock([&] { x = CineItemCreate(scene, type); }), 0);
    return x;
  }
  // Appends the description of owner's stack (from the setup action).
  void Describe(CineItem *owner, std::string *text) {
    // Values are read back from the setup action and not taken from the generator, so the
    // description covers whatever the stack really holds, including transforms that came along
    // with others.
    std::vector<CineItem *> stack = Stack(owner);
    for (CineItem *x : stack) {
      double row[5] = {0, 0, 0, 0, 0};
      for (int i = 0; i < 3; i++)
        row[i + 1] = CineActionValue(Setup(), x, XFRM_CHAN_X + i, 0.0);
      switch (CineItemType(x)) {
      case XFRM_TYPE_TRANSLATION: row[0] = 0; break;
      case XFRM_TYPE_ROTATION:
        row[0] = 1;
        row[4] = CineActionValueInt(Setup(), x, XFRM_CHAN_ORDER, 0.0);
        break;
      case XFRM_TYPE_SCALE: row[0] = 2; break;
      case XFRM_TYPE_SHEAR: row[0] = 3; break;
      default: {
        // An inverse is described by the stack index of its pivot: in [inverse, rotation, pivot]
        // its row starts 4, 2. The pivot can come later than its inverse, so the script builds the
        // plain matrices first and inverts in a second pass.
        CineItem *pivot = XfrmGetPivotFromInverse(x);
        row[0] = 4;
        row[1] = (double)(std::find(stack.begin(), stack.end(), pivot) - stack.begin());
      }
      }
      AppendNumbers(text, row, 5);
    }
    // The closing row carries four unused zeros because the script steps through its input five
    // numbers at a time.
    const double end[5] = {9, 0, 0, 0, 0};
    AppendNumbers(text, end, 5);
  }
  // A random stack: standard transforms in a random order, a few plain ones.
  CineItem *RandomStack(std::mt19937 &rng) {
    // Scale factors start at 0.3, which keeps the stacks invertible for the extraction test and
    // clear of the special treatment of zero factors.
    std::uniform_real_distribution<double> angle(-kPi, kPi), offset(-3, 3), factor(0.3, 2.5);
    CineItem *loc = NewLocator();
    std::vector<XfrmStdKind> kinds = {XFRM_STD_SCALE, XFRM_STD_ROTATION, XFRM_STD_TRANSLATION,
                                      XFRM_STD_PIVOT, XFRM_STD_SHEAR,    XFRM_STD_PIVOTROT};
    // The order of adding decides what the stack gets: a shear is refused while there is no scale,
    // so a shuffle with the shear ahead of the scale gives a stack without one.
    std::shuffle(kinds.begin(), kinds.end(), rng);
    for (XfrmStdKind k : kinds)
      Add(loc, k);
    // Adds zero, one or two transforms without a standard role, which go to the end of the stack.
    for (int i = rng() % 3; i > 0; i--)
      EXPECT_EQ(InBlock([&] { XfrmAddTransformItem(loc, XFRM_TYPE_TRANSLATION + (int32_t)(rng() % 4)); }),
                0);
    // Walks the finished stack and not the list of kinds, so transforms added as prerequisites get
    // values too. Pivot inverses match no case, as their matrices follow from their pivots.
    for (CineItem *x : Stack(loc)) {
      switch (CineItemType(x)) {
      case XFRM_TYPE_ROTATION:
        SetVec(x, angle(rng), angle(rng), angle(rng));
        SetInt(x, XFRM_CHAN_ORDER, (int32_t)(rng() % 6));
        break;
      case XFRM_TYPE_SCALE: SetVec(x, factor(rng), factor(rng), factor(rng)); break;
      // Dividing by 3 keeps the shear terms between -1 and 1.
      case XFRM_TYPE_SHEAR: SetVec(x, offset(rng) / 3, offset(rng) / 3, offset(rng) / 3); break;
      case XFRM_TYPE_TRANSLATION: SetVec(x, offset(rng), offset(rng), offset(rng)); break;
      }
    }
    return loc;
  }
};

// Takes the 16 numbers from index at as a matrix, row by row; the seventh number, k = 6, lands in
// m[1][2]. The n-th matrix of an oracle answer, counted from 0, starts at 16 * n.
Matrix4 Block(const std::vector<double> &v, size_t at) {
  Matrix4 m;
  for (int k = 0; k < 16; k++)
    m.m[k / 4][k % 4] = v[at + (size_t)k];
  return m;
}

TEST_F(XfrmMatTest, RotationOrdersMatchScipy) {
  // One rotation item per order, keyed at times 0 to 999 with random angles.
  std::mt19937 rng(42);
  // The range reaches a full turn either way, so angles beyond half a turn are covered as well.
  std::uniform_real_distribution<double> angle(-2 * kPi, 2 * kPi);
  constexpr int kTimes = 1000;
  std::vector<CineItem *> items;
  std::string input;
  for (int order = 0; order < 6; order++) {
    CineItem *x = Loose(XFRM_TYPE_ROTATION);
    items.push_back(x);
    SetInt(x, XFRM_CHAN_ORDER, order);
    std::vector<double> keys;
    for (int t = 0; t < kTimes; t++) {
      // Each key becomes a stack of its own, one rotation row and one closing row, so the oracle
      // answers with 16 numbers per key.
      double row[5] = {1, angle(rng), angle(rng), angle(rng), (double)order};
      const double end[5] = {9, 0, 0, 0, 0};
      AppendNumbers(&input, row, 5);
      AppendNumbers(&input, end, 5);
      keys.insert(keys.end(), row + 1, row + 4);
    }
    // The keys hold three angles per time, so axis k at time t sits at 3 * t + k.
    ASSERT_EQ(InBlock([&] {
                for (int t = 0; t < kTimes; t++)
                  for (int k = 0; k < 3; k++)
                    CineActionSetValue(Setup(), x, XFRM_CHAN_X + k, keys[(size_t)(3 * t + k)], t, 0);
              }),
              0);
  }
  std::vector<double> want = RunPythonOracle(kStackOracle, input);
  // 6 orders of 1000 times with 16 elements make 96000 numbers. A short answer stops the test
  // before Block would read past the end.
  ASSERT_EQ(want.size(), 6u * kTimes * 16);
  CineEval *e = Eval();
  double worst = 0;
  // Time is the outer loop, so the evaluation changes time once for six items. The oracle's
  // answers run by order first, hence the index order * kTimes + t: order 2 at time 5 is block
  // 2005.
  for (int t = 0; t < kTimes; t++) {
    CineEvalSetTime(e, t);
    for (int order = 0; order < 6; order++) {
      const Matrix4 *m = (const Matrix4 *)CineEvalChannelVal(e, items[(size_t)order], XFRM_CHAN_MATRIX);
      ASSERT_NE(m, nullptr);
      worst = fmax(worst, MaxDiff(*m, Block(want, (size_t)(order * kTimes + t) * 16)));
    }
  }
  EXPECT_LE(worst, 1e-12);
}

TEST_F(XfrmMatTest, AxisCasesOfTheRotationOrders) {
  CineItem *x = Loose(XFRM_TYPE_ROTATION);
  // The row vector (1, 0, 0) turned 90 degrees about Z goes to (0, 1, 0).
  SetInt(x, XFRM_CHAN_ORDER, 0);
  // With the X and Y angles at zero the order has no influence, which leaves the direction of the
  // turn as the thing tested.
  SetVec(x, 0, 0, kPi / 2);
  auto p = Apply(Channel(x, XFRM_CHAN_MATRIX), 1, 0, 0);
  // The cosine of the double nearest to a quarter turn is about 6e-17 and not 0, so an exact
  // comparison would fail.
  EXPECT_NEAR(p[0], 0, 1e-15);
  EXPECT_NEAR(p[1], 1, 1e-15);
  // "zxy" turns about Z first, then X: (1, 0, 0) to (0, 1, 0) to (0, 0, 1).
  SetInt(x, XFRM_CHAN_ORDER, 4);
  // Angles are stored by axis and not in order of application: the first number is X even though
  // this order turns about Z first.
  SetVec(x, kPi / 2, 0, kPi / 2);
  p = Apply(Channel(x, XFRM_CHAN_MATRIX), 1, 0, 0);
  EXPECT_NEAR(p[2], 1, 1e-15);
}

TEST_F(XfrmMatTest, OrdersOutsideTheTableAreClampedAndNewRotationsTakeTheDefault) {
  // Both 9 and -1 leave 4 in force. The default is not moved to the nearest valid order, unlike an
  // order stored on an item, which is clamped when its matrix is built.
  XfrmSetDefaultRotationOrder(9);
  EXPECT_EQ(XfrmDefaultRotationOrder(), 4);
  XfrmSetDefaultRotationOrder(-1);
  EXPECT_EQ(XfrmDefaultRotationOrder(), 4);
  XfrmSetDefaultRotationOrder(5);
  EXPECT_EQ(XfrmDefaultRotationOrder(), 5);
  CineItem *x = Loose(XFRM_TYPE_ROTATION);
  EXPECT_EQ(CineActionValueInt(Setup(), x, XFRM_CHAN_ORDER, 0.0), 5);
  // A stored order outside 0 to 5 (as an older or damaged file may hold)
  // is read as the nearest order of the table.
  CineItem *first = Loose(XFRM_TYPE_ROTATION), *last = Loose(XFRM_TYPE_ROTATION);
  // Both orders are set outright, because rotations created from here on start with the new
  // default of 5.
  SetInt(first, XFRM_CHAN_ORDER, 0);
  SetInt(last, XFRM_CHAN_ORDER, 5);
  for (CineItem *r : {x, first, last})
    SetVec(r, 0.3, -1.1, 2.0);
  Matrix4 want0 = Channel(first, XFRM_CHAN_MATRIX), want5 = Channel(last, XFRM_CHAN_MATRIX);
  // Makes sure the two ends of the table give clearly different matrices for these angles;
  // otherwise clamping to the wrong end would go unnoticed.
  EXPECT_GT(MaxDiff(want0, want5), 0.1);
  for (auto [stored, want] : {std::pair{7, &want5}, {1000000, &want5}, {-3, &want0}}) {
    SetInt(x, XFRM_CHAN_ORDER, stored);
    // Exact equality is fair, since a clamped order runs the same computation on the same angles.
    EXPECT_EQ(MaxDiff(Channel(x, XFRM_CHAN_MATRIX), *want), 0.0) << stored;
  }
}

TEST_F(XfrmMatTest, ScaleShearAndPivotRules) {
  CineItem *loc = NewLocator();
  CineItem *scale = Add(loc, XFRM_STD_SCALE);
  // A new scale starts at 1 and so leaves its owner's matrix unchanged.
  EXPECT_EQ(CineChannelGetDefault(scale, XFRM_CHAN_Y), 1.0);
  SetVec(scale, 0, 2, 3);
  Matrix4 m = Channel(scale, XFRM_CHAN_MATRIX);
  // A single zero factor is read as 0.0001, which keeps the matrix invertible, while the other two
  // factors stay as they are.
  EXPECT_EQ(m.m[0][0], 0.0001);
  EXPECT_EQ(m.m[1][1], 2.0);
  EXPECT_EQ(m.m[2][2], 3.0);
  // With all three factors at zero the replacement does not apply, and the matrix really
  // collapses. The extraction test relies on this for its singular case.
  SetVec(scale, 0, 0, 0);
  m = Channel(scale, XFRM_CHAN_MATRIX);
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(m.m[i][i], 0.0);
  CineItem *shear = Add(loc, XFRM_STD_SHEAR);
  SetVec(shear, 1, 0, 0);
  auto p = Apply(Channel(shear, XFRM_CHAN_MATRIX), 0, 1, 0);
  // The XY term sits in m[1][0], so a row vector picks up its Y in X: (0, 1, 0) becomes (1, 1, 0).
  EXPECT_EQ(p, (std::array<double, 3>{1, 1, 0}));

  // [pivot inverse, scale, rotation, position, pivot]: scale and rotation
  // act about the pivot.
  CineItem *other = NewLocator();
  CineItem *s = Add(other, XFRM_STD_SCALE), *r = Add(other, XFRM_STD_ROTATION);
  CineItem *pos = Add(other, XFRM_STD_TRANSLATION), *pivot = Add(other, XFRM_STD_PIVOT);
  (void)s;
  SetVec(pos, 1, 0, 0);
  SetVec(pivot, 0, 1, 0);
  SetVec(r, 0, 0, kPi / 2);
  SetInt(r, XFRM_CHAN_ORDER, 0);
  Matrix4 local = Channel(other, XFRM_CHAN_LOCAL);
  // The point (1, 1, 0) goes to (1, 0, 0) by the pivot inverse, to (0, 1, 0) by the quarter turn,
  // to (1, 1, 0) by the position and to (1, 2, 0) by the pivot. The point (0, 1, 0) lies on the
  // pivot, so it just receives the position offset and ends at (1, 1, 0).
  auto a = Apply(local, 0, 1, 0), b = Apply(local, 1, 1, 0);
  for (int i = 0; i < 3; i++) {
    EXPECT_NEAR(a[i], (std::array<double, 3>{1, 1, 0})[i], 1e-12);
    EXPECT_NEAR(b[i], (std::array<double, 3>{1, 2, 0})[i], 1e-12);
  }
  // The inverse holds no values of its own to update; changing the pivot is enough to change its
  // matrix.
  SetVec(pivot, 1, 2, 3);
  Matrix4 inverse = Channel(XfrmGetInverseTransformItem(pivot), XFRM_CHAN_MATRIX);
  Matrix4 want;
  Vector t = {-1, -2, -3};
  Matrix4CreateTranslation(&want, &t);
  EXPECT_EQ(MaxDiff(inverse, want), 0.0);
  // A pivot rotation's inverse is its transpose.
  CineItem *pivRot = Add(other, XFRM_STD_PIVOTROT);
  SetVec(pivRot, 0.4, -0.2, 1.3);
  Matrix4 pr = Channel(pivRot, XFRM_CHAN_MATRIX);
  Matrix4Compose(&pr, &(const Matrix4 &)Channel(XfrmGetInverseTransformItem(pivRot), XFRM_CHAN_MATRIX));
  Matrix4Ident(&want);
  EXPECT_LE(MaxDiff(pr, want), 1e-15);
}

TEST_F(XfrmMatTest, AnInverseOfAnythingButATranslationOrRotationIsTheIdentity) {
  CineItem *loc = NewLocator();
  CineItem *scale = Add(loc, XFRM_STD_SCALE);
  CineItem *plain = nullptr;
  ASSERT_EQ(InBlock([&] { plain = XfrmAddTransformItem(loc, XFRM_TYPE_TRANSFORM); }), 0);
  // The link makes the plain transform the inverse of the scale. A true inverse would have 1/2,
  // 1/3 and 1/4 on its diagonal, but the identity is expected.
  ASSERT_EQ(InBlock([&] { HyGraphAddLink(XfrmLocalGraph(scene), scale, plain); }), 0);
  SetVec(scale, 2, 3, 4);
  Matrix4 id;
  Matrix4Ident(&id);
  EXPECT_EQ(MaxDiff(Channel(plain, XFRM_CHAN_MATRIX), id), 0.0);
}

TEST_F(XfrmMatTest, ALinkedMatrixGetsNoKindModifier) {
  CineItem *loc = NewLocator();
  CineItem *pos = Add(loc, XFRM_STD_TRANSLATION), *source = NewLocator();
  SetVec(pos, 5, 6, 7);
  Matrix4 stored;
  Vector t = {1, 2, 3};
  Matrix4CreateTranslation(&stored, &t);
  SetMatrix(pos, XFRM_CHAN_MATRIX, stored);
  // Offsets sit in the fourth row, as points are row vectors. While nothing is linked, the
  // position's own values win over the stored matrix, giving 5 and not 1.
  EXPECT_EQ(Channel(pos, XFRM_CHAN_MATRIX).m[3][0], 5.0);
  // The link leads from the world matrix of another locator into the matrix of this position.
  CineChanKey from = {source, XFRM_CHAN_WORLD, 0}, to = {pos, XFRM_CHAN_MATRIX, 0};
  HyGraph *links = CinemaGraphHyGraph(CinemaGraphLookup(scene, "chanLinks"));
  ASSERT_EQ(InBlock([&] { ASSERT_EQ(HyGraphAddLink(links, &from, &to), 0); }), 0);
  // Without the channel-link modifier the stored matrix is what is read.
  EXPECT_EQ(Channel(pos, XFRM_CHAN_MATRIX).m[3][0], 1.0);
}

TEST_F(XfrmMatTest, LocalMatricesOfRandomStacksAreNumpyProducts) {
  // A fixed seed gives the same sequence in each run, so a failing stack can be reproduced by its
  // index.
  std::mt19937 rng(7);
  std::vector<CineItem *> locs;
  std::string input;
  for (int i = 0; i < 25; i++) {
    locs.push_back(RandomStack(rng));
    Describe(locs.back(), &input);
  }
  std::vector<double> want = RunPythonOracle(kStackOracle, input);
  ASSERT_EQ(want.size(), locs.size() * 16);
  for (size_t i = 0; i < locs.size(); i++)
    EXPECT_LE(MaxDiff(Channel(locs[i], XFRM_CHAN_LOCAL), Block(want, i * 16)), 1e-12) << i;
  // A stack change gives the item a new program.
  CineItem *extra = nullptr;
  // This locator was already evaluated in the loop above with its old stack, so a result kept from
  // then would miss the new offset and fail the comparison.
  ASSERT_EQ(InBlock([&] { extra = XfrmAddTransformItem(locs[0], XFRM_TYPE_TRANSLATION); }), 0);
  SetVec(extra, 0.5, 0.25, -1);
  // Without clearing, the oracle would answer for all 25 stacks again and the size check for 16
  // numbers would fail.
  input.clear();
  Describe(locs[0], &input);
  want = RunPythonOracle(kStackOracle, input);
  ASSERT_EQ(want.size(), 16u);
  EXPECT_LE(MaxDiff(Channel(locs[0], XFRM_CHAN_LOCAL), Block(want, 0)), 1e-12);
  // XfrmBuildTransform with a transform's own matrix gives the local matrix.
  CineItem *pivot = XfrmGetStdTransform(locs[1], XFRM_STD_PIVOT, 0);
  Matrix4 own = Channel(pivot, XFRM_CHAN_MATRIX), built;
  // Putting the pivot's own matrix in its own place changes nothing, so the result must equal the
  // ordinary local matrix.
  XfrmBuildTransform(Eval(), locs[1], pivot, &own, &built);
  EXPECT_LE(MaxDiff(built, Channel(locs[1], XFRM_CHAN_LOCAL)), 1e-12);
  // An item without transforms keeps the identity.
  Matrix4 id;
  Matrix4Ident(&id);
  EXPECT_EQ(MaxDiff(Channel(NewLocator(), XFRM_CHAN_LOCAL), id), 0.0);
}

TEST_F(XfrmMatTest, ExtractingAPositionReproducesTheWantedLocalMatrix) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> offset(-3, 3);
  // The wanted matrices: each stack with another position, by numpy.
  std::vector<CineItem *> locs;
  std::string input;
  for (int i = 0; i < 10; i++) {
    locs.push_back(RandomStack(rng));
    // The description is taken with this position in place, which makes it the target; the loop
    // below then moves the item elsewhere before solving.
    SetVec(XfrmGetStdTransform(locs.back(), XFRM_STD_TRANSLATION, 0), offset(rng), offset(rng), offset(rng));
    Describe(locs.back(), &input);
  }
  std::vector<double> want = RunPythonOracle(kStackOracle, input);
  ASSERT_EQ(want.size(), 16u * locs.size());
  for (size_t i = 0; i < locs.size(); i++) {
    CineItem *pos = XfrmGetStdTransform(locs[i], XFRM_STD_TRANSLATION, 0);
    // Moves the position away from the target, so that a solution which just returned the current
    // value would fail.
    SetVec(pos, offset(rng), offset(rng), offset(rng));
    Matrix4 wanted = Block(want, 16 * i), out;
    int32_t ok = 0;
    ASSERT_EQ(InBlock([&] { ok = XfrmExtractTransform(Eval(), locs[i], XFRM_STD_TRANSLATION, &wanted, &out); }),
              0);
    ASSERT_EQ(ok, 1);
    // The solved matrix is a pure position here, so its fourth row holds the three values to write
    // back.
    SetVec(pos, out.m[3][0], out.m[3][1], out.m[3][2]);
    // The bound is wider than the 1e-12 of the forward products, because solving backward involves
    // inverses, which enlarge rounding errors.
    EXPECT_LE(MaxDiff(Channel(locs[i], XFRM_CHAN_LOCAL), wanted), 1e-9) << i;
  }
  // A missing kind is created; a singular matrix around it is reported.
  CineItem *loc = NewLocator();
  CineItem *scale = Add(loc, XFRM_STD_SCALE);
  // All three factors must be zero for this; with just one at zero the 0.0001 rule would keep the
  // scale invertible.
  SetVec(scale, 0, 0, 0);
  Matrix4 wanted, out;
  Matrix4Ident(&wanted);
  int32_t ok = 1;
  ASSERT_EQ(InBlock([&] { ok = XfrmExtractTransform(Eval(), loc, XFRM_STD_ROTATION, &wanted, &out); }), 0);
  // Failure is reported by 0, but the missing rotation has been created all the same, and the
  // output is the wanted matrix unchanged, so callers get finite numbers.
  EXPECT_EQ(ok, 0);
  EXPECT_NE(XfrmGetStdTransform(loc, XFRM_STD_ROTATION, 0), nullptr);
  EXPECT_EQ(MaxDiff(out, wanted), 0.0);
  for (int r = 0; r < 4; r++)
    for (int c = 0; c < 4; c++)
      EXPECT_FALSE(isnan(out.m[r][c]));
}

TEST_F(XfrmMatTest, StandardTransformValuesAndMatricesOutsideAnEvaluation) {
  CineItem *loc = NewLocator();
  Vector v;
  // For a missing transform the result is 0, yet the output is still filled with neutral values:
  // three ones for a scale, which sum to 3, and zeros for a position.
  EXPECT_EQ(XfrmStdTransformValues(nullptr, Setup(), loc, XFRM_STD_SCALE, &v, 0.0), 0);
  EXPECT_EQ(v.x + v.y + v.z, 3.0);
  EXPECT_EQ(XfrmStdTransformValues(nullptr, Setup(), loc, XFRM_STD_TRANSLATION, &v, 0.0), 0);
  EXPECT_EQ(v.x + v.y + v.z, 0.0);
  Matrix4 m, id;
  Matrix4Ident(&id);
  EXPECT_EQ(XfrmStdTransformMatrix(nullptr, Setup(), loc, XFRM_STD_ROTATION, &m), 0);
  EXPECT_EQ(MaxDiff(m, id), 0.0);

  CineItem *rot = Add(loc, XFRM_STD_ROTATION), *scale = Add(loc, XFRM_STD_SCALE);
  SetVec(rot, 0.25, 0.5, -0.75);
  // Order 8 lies outside the table and should be read as 5, which is why the comparison item
  // further down is given order 5.
  SetInt(rot, XFRM_CHAN_ORDER, 8);
  SetVec(scale, 0, 2, 3);
  EXPECT_EQ(XfrmStdTransformValues(nullptr, Setup(), loc, XFRM_STD_ROTATION, &v, 0.0), 1);
  EXPECT_EQ(v.y, 0.5);
  // Either source will do: the action alone above, the evaluation alone here.
  EXPECT_EQ(XfrmStdTransformValues(Eval(), nullptr, loc, XFRM_STD_ROTATION, &v, 0.0), 1);
  EXPECT_EQ(v.z, -0.75);
  // Stored values build the matrix by the step rules (order clamped, the
  // scale without its zero rule); with an evaluation its channel is read.
  CineItem *five = Loose(XFRM_TYPE_ROTATION);
  SetVec(five, 0.25, 0.5, -0.75);
  SetInt(five, XFRM_CHAN_ORDER, 5);
  Matrix4 want = Channel(five, XFRM_CHAN_MATRIX);
  EXPECT_EQ(XfrmStdTransformMatrix(nullptr, Setup(), loc, XFRM_STD_ROTATION, &m), 1);
  // Equal to the last bit, so building from stored values must follow the same arithmetic as the
  // evaluated channel.
  EXPECT_EQ(MaxDiff(m, want), 0.0);
  EXPECT_EQ(XfrmStdTransformMatrix(Eval(), nullptr, loc, XFRM_STD_ROTATION, &m), 1);
  EXPECT_EQ(MaxDiff(m, want), 0.0);
  EXPECT_EQ(XfrmStdTransformMatrix(nullptr, Setup(), loc, XFRM_STD_SCALE, &m), 1);
  EXPECT_EQ(m.m[0][0], 0.0);
  EXPECT_EQ(XfrmStdTransformMatrix(Eval(), nullptr, loc, XFRM_STD_SCALE, &m), 1);
  EXPECT_EQ(m.m[0][0], 0.0001);
}

}  // namespace
