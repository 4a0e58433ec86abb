// The locator interface object: finding and adding standard transforms,
// the codes of its failures, setting a world position that keeps the
// children where they are, folding a standard transform into a "zero"
// transform, and the world and local matrices it reads back (a singular
// world matrix is refused, not inverted into garbage); items made after a
// first evaluation get their world matrices (against numpy).
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/matrix.h>
#include <brevik/matrix4.h>
#include <talmor/iloc.h>

#include "loctest.h"
#include "pyoracle.h"
#include "xfrmtest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

class LocObjTest : public LocatorTest {
 protected:
  void TearDown() override {
    for (XObject o : objects)
      XObjectRelease(o);
    LocatorTest::TearDown();
  }
  CineItem *Locator(CineItem *parent = nullptr) {
    CineItem *item = nullptr;
    EXPECT_EQ(InBlock([&] {
                item = CineItemCreate(scene, ILOC_TYPE_LOCATOR);
                if (parent)
                  CineItemSetParent(item, parent, -1);
              }),
              0);
    return item;
  }
  XObject Object(CineItem *item) {
    XObject o = CineItemInterface(item, GUIDLookup(ILOC_LOCATOR_IID_TEXT));
    EXPECT_NE(o, nullptr);
    objects.push_back(o);
    return o;
  }
  static const ILocLocatorMethods *M(XObject o) { return (const ILocLocatorMethods *)o->methods; }
  // A fresh evaluation of the setup action and its channel-read object.
  XObject Read(CineEval **out = nullptr) {
    CineEval *eval = Evaluate(setup);
    XObject read = CineEvalToExport(eval, 0);
    objects.push_back(read);
    if (out)
      *out = eval;
    return read;
  }
  void SetVector(CineItem *x, double a, double b, double c) {
    EXPECT_EQ(InBlock([&] {
                CineActionSetConstant(setup, x, XFRM_CHAN_X, a);
                CineActionSetConstant(setup, x, XFRM_CHAN_Y, b);
                CineActionSetConstant(setup, x, XFRM_CHAN_Z, c);
              }),
              0);
  }
  std::vector<double> Vec(CineItem *x) {
    std::vector<double> v;
    for (int32_t c = XFRM_CHAN_X; c <= XFRM_CHAN_Z; c++)
      v.push_back(CineActionValue(setup, x, c, 0.0));
    return v;
  }
  // The world channels a scene loader stores: world = wrot (3x3) then wpos.
  void StoreWorld(CineItem *item, const Matrix4 &world) {
    Matrix4 rot = world, pos;
    Vector t, zero = {0, 0, 0};
    Matrix4GetTranslation(&t, &world);
    Matrix4SetTranslation(&rot, &zero);
    Matrix4CreateTranslation(&pos, &t);
    SetMatrix(setup, item, XFRM_CHAN_WROT, rot);
    SetMatrix(setup, item, XFRM_CHAN_WPOS, pos);
  }
  Matrix4 Local(CineItem *item) {
    CineEval *eval = nullptr;
    Read(&eval);
    Matrix4 m;
    XfrmLocalTransform4(eval, item, &m);
    return m;
  }
  // A stack of scale, rotation and position with random values.
  void RandomStack(CineItem *item, std::mt19937 &rng) {
    std::uniform_real_distribution<double> u(-1.5, 1.5), s(0.5, 2.0);
    CineItem *scl = nullptr, *rot = nullptr, *pos = nullptr;
    EXPECT_EQ(InBlock([&] {
                scl = XfrmAddStdTransform(item, XFRM_STD_SCALE);
                rot = XfrmAddStdTransform(item, XFRM_STD_ROTATION);
                pos = XfrmAddStdTransform(item, XFRM_STD_TRANSLATION);
              }),
              0);
    SetVector(scl, s(rng), s(rng), s(rng));
    SetVector(rot, u(rng), u(rng), u(rng));
    SetVector(pos, u(rng), u(rng), u(rng));
  }
  std::vector<XObject> objects;
};

TEST_F(LocObjTest, TransformItemsAreFoundOrMadeAndBadTypesRefused) {
  CineItem *loc = Locator();
  XObject o = Object(loc);
  XObject x = reinterpret_cast<XObject>(1);
  EXPECT_EQ(M(o)->GetTransformItem(o, 3, &x), (KxResult)0x80000017u);
  EXPECT_EQ(x, nullptr);
  int32_t index = -1;
  ASSERT_EQ(InBlock([&] { EXPECT_EQ(M(o)->AddTransformItem(o, 3, &x, &index), 0); }), 0);
  ASSERT_NE(x, nullptr);
  objects.push_back(x);
  EXPECT_EQ(index, 2);
  CineItem *pivot = XfrmGetStdTransform(loc, XFRM_STD_PIVOT, 0);
  ASSERT_NE(pivot, nullptr);
  EXPECT_NE(XfrmGetInverseTransformItem(pivot), nullptr);
  XObject again = nullptr;
  EXPECT_EQ(M(o)->GetTransformItem(o, 3, &again), 0);
  objects.push_back(again);
  EXPECT_EQ(CineItemAsXObject(pivot), again);
  // Type 4 is no transform type, in every method that takes one.
  Vector v = {1, 2, 3};
  ASSERT_EQ(InBlock([&] {
              EXPECT_EQ(M(o)->GetTransformItem(o, 4, &x), KXe_BADARG);
              EXPECT_EQ(M(o)->AddTransformItem(o, 4, &x, &index), KXe_BADARG);
              EXPECT_EQ(M(o)->SetTransformVector(o, nullptr, 4, &v), KXe_BADARG);
              EXPECT_EQ(M(o)->AddPreTransformItem(o, nullptr, -1, &v, &x, &index), KXe_BADARG);
              EXPECT_EQ(M(o)->ZeroTransform(o, Read(), nullptr, 3), KXe_BADARG);
            }),
            0);
  // Reads need an evaluation.
  Matrix4 m;
  EXPECT_EQ(M(o)->Visible(o, nullptr), KXe_FAILED);
  EXPECT_EQ(M(o)->WorldTransform4(o, nullptr, &m), KXe_FAILED);
  EXPECT_EQ(M(o)->Visible(o, Read()), 0);
  // A vector lands in the standard transform, made when missing; pre and
  // post transforms go around it, prepended ones first.
  ASSERT_EQ(InBlock([&] { EXPECT_EQ(M(o)->SetTransformVector(o, nullptr, 1, &v), 0); }), 0);
  CineItem *rot = XfrmGetStdTransform(loc, XFRM_STD_ROTATION, 0);
  ASSERT_NE(rot, nullptr);
  EXPECT_EQ(Vec(rot), (std::vector<double>{1, 2, 3}));
  XObject pre = nullptr, post = nullptr, first = nullptr;
  ASSERT_EQ(InBlock([&] {
              EXPECT_EQ(M(o)->AddPreTransformItem(o, nullptr, 1, &v, &pre, nullptr), 0);
              EXPECT_EQ(M(o)->AddPostTransformItem(o, nullptr, 1, nullptr, &post, nullptr), 0);
              EXPECT_EQ(M(o)->PrependTransformItem(o, nullptr, 2, nullptr, &first, nullptr), 0);
            }),
            0);
  objects.insert(objects.end(), {pre, post, first});
  Ord stack;
  OrdInit(&stack);
  XfrmGetTransformArray(loc, &stack);
  std::vector<void *> order(stack.elements, stack.elements + stack.count);
  OrdFree(&stack);
  auto at = [&](void *item) { return std::find(order.begin(), order.end(), item) - order.begin(); };
  EXPECT_EQ(at(XObjectCastTrans(first)), 0);
  EXPECT_EQ(at(XObjectCastTrans(pre)) + 1, at(rot));
  EXPECT_EQ(at(XObjectCastTrans(post)), at(rot) + 1);
  EXPECT_EQ(Vec((CineItem *)XObjectCastTrans(pre)), (std::vector<double>{1, 2, 3}));
}

TEST_F(LocObjTest, AWorldPositionWithCompensationKeepsTheChildrenInPlace) {
  std::mt19937 rng(7);
  CineItem *parent = Locator(), *a = Locator(parent), *b = Locator(parent);
  for (CineItem *item : {parent, a, b})
    RandomStack(item, rng);
  // World channels as a loader stores them: products of the local matrices.
  Matrix4 wp = Local(parent), wa = Local(a), wb = Local(b);
  Matrix4Compose(&wa, &wp);
  Matrix4Compose(&wb, &wp);
  StoreWorld(parent, wp);
  StoreWorld(a, wa);
  StoreWorld(b, wb);
  XObject o = Object(parent);
  Vector target = {0.25, -2.0, 3.5};
  ASSERT_EQ(InBlock([&] { EXPECT_EQ(M(o)->SetPosition(o, Read(), nullptr, &target, 1, 1), 0); }), 0);
  Matrix4 np = Local(parent), na = Local(a), nb = Local(b);
  Vector t;
  Matrix4GetTranslation(&t, &np);
  EXPECT_NEAR(t.x, target.x, 1e-9);
  EXPECT_NEAR(t.y, target.y, 1e-9);
  EXPECT_NEAR(t.z, target.z, 1e-9);
  Matrix4Compose(&na, &np);
  Matrix4Compose(&nb, &np);
  EXPECT_LT(MaxDiff(na, wa), 1e-9);
  EXPECT_LT(MaxDiff(nb, wb), 1e-9);
  EXPECT_GT(MaxDiff(np, wp), 0.1);  // the parent did move
}

TEST_F(LocObjTest, ZeroingFoldsTheStandardTransformIntoAZeroTransform) {
  CineItem *loc = Locator(), *pos = nullptr, *scl = nullptr;
  ASSERT_EQ(InBlock([&] {
              scl = XfrmAddStdTransform(loc, XFRM_STD_SCALE);
              pos = XfrmAddStdTransform(loc, XFRM_STD_TRANSLATION);
            }),
            0);
  SetVector(pos, 1, 2, 3);
  SetVector(scl, 2, 3, 4);
  XObject o = Object(loc);
  for (int pass = 0; pass < 2; pass++) {
    ASSERT_EQ(InBlock([&] { EXPECT_EQ(M(o)->ZeroTransform(o, Read(), nullptr, 2), 0); }), 0);
    ASSERT_EQ(InBlock([&] { EXPECT_EQ(M(o)->ZeroTransform(o, Read(), nullptr, 0), 0); }), 0);
    Ord stack;
    OrdInit(&stack);
    XfrmGetTransformArray(loc, &stack);
    std::vector<CineItem *> zeros;
    for (uint32_t i = 0; i < stack.count; i++)
      if (XfrmTransformType((CineItem *)stack.elements[i]) == XFRM_ROLE_ZERO)
        zeros.push_back((CineItem *)stack.elements[i]);
    OrdFree(&stack);
    ASSERT_EQ(zeros.size(), 2u) << pass;
    CineItem *zpos = CineItemType(zeros[0]) == XFRM_TYPE_TRANSLATION ? zeros[0] : zeros[1];
    CineItem *zscl = zpos == zeros[0] ? zeros[1] : zeros[0];
    EXPECT_EQ(Vec(zpos), (std::vector<double>{1, 2, 3})) << pass;
    EXPECT_EQ(Vec(pos), (std::vector<double>{0, 0, 0}));
    EXPECT_EQ(Vec(zscl), (std::vector<double>{2, 3, 4})) << pass;
    EXPECT_EQ(Vec(scl), (std::vector<double>{1, 1, 1}));
    EXPECT_STREQ(CineItemName(zpos), "Position Zero");
    EXPECT_STREQ(CineItemName(zscl), "Scale Zero");
  }
  // The whole stack still gives the same local matrix.
  Matrix4 local = Local(loc);
  EXPECT_NEAR(local.m[3][0], 1, 1e-12);
  EXPECT_NEAR(local.m[1][1], 3, 1e-12);
}

TEST_F(LocObjTest, WorldAndLocalMatricesComeBackAndASingularWorldIsRefused) {
  CineItem *parent = Locator(), *child = Locator(parent);
  Matrix4 wp, wc;
  Matrix4CreateRotation(&wp, 0.5, 2);
  Vector tp = {1, 2, 3}, tc = {-1, 0, 4};
  Matrix4SetTranslation(&wp, &tp);
  Matrix4CreateRotation(&wc, -0.25, 0);
  Matrix4SetTranslation(&wc, &tc);
  StoreWorld(parent, wp);
  StoreWorld(child, wc);
  XObject o = Object(child);
  XObject read = Read();
  Matrix4 w, local;
  EXPECT_EQ(M(o)->WorldTransform4(o, read, &w), 0);
  EXPECT_LT(MaxDiff(w, wc), 1e-12);
  EXPECT_EQ(M(o)->LocalTransform4(o, read, &local), 0);
  Matrix4Compose(&local, &wp);  // local = world wParent^-1
  EXPECT_LT(MaxDiff(local, wc), 1e-12);
  Matrix inv;
  Vector off;
  EXPECT_EQ(M(o)->WorldInverseTransformation(o, read, &inv, &off), 0);
  EXPECT_DOUBLE_EQ(off.x, 1);
  EXPECT_DOUBLE_EQ(off.z, -4);
  Matrix r;
  Vector off2;
  EXPECT_EQ(M(o)->WorldTransformation(o, read, &r, &off2), 0);
  MatrixCompose(&r, &inv);  // r = inv r
  EXPECT_TRUE(MatrixIsUnity(&r, 1e-12));
  EXPECT_NEAR(r.m[0][0], 1, 1e-12);
  // A zero world scale has no inverse: refused, nothing written.
  Matrix4 zero;
  memset(&zero, 0, sizeof zero);
  zero.m[3][3] = 1;
  StoreWorld(child, zero);
  read = Read();
  memset(&inv, 0x7f, sizeof inv);
  Matrix before = inv;
  EXPECT_EQ(M(o)->WorldInverseTransformation(o, read, &inv, &off), KXe_FAILED);
  EXPECT_EQ(memcmp(&inv, &before, sizeof inv), 0);
  StoreWorld(parent, zero);
  read = Read();
  EXPECT_EQ(M(o)->LocalTransform4(o, read, &local), KXe_FAILED);
}

// Per item: wscl, wrot, wpos (4x4 each).  Prints per item its world matrix
// (scale, then rotation, then position) and its world pivot position (the
// world matrix with the identity for its 3x3 part: the item has no pivot).
const char *const kLateWorldOracle = R"(
import sys
import numpy as np
v = np.array([float(x) for x in sys.stdin.read().split()]).reshape(-1, 3, 4, 4)
for s, r, p in v:
    w = s @ r @ p
    pivot = w.copy()
    pivot[:3, :3] = np.identity(3)
    for m in (w, pivot):
        for x in m.flatten():
            print(repr(float(x)))
)";

// A located item of each type made after the scene was evaluated once (an
// empty scene, or one holding a locator already) has the world matrix of
// its stored channels, and again after they are stored anew.
TEST_F(LocObjTest, ItemsMadeAfterAFirstEvaluationGetTheirWorldMatrices) {
  struct Row {
    int32_t type;
    bool early;  // a locator is in the scene at the first evaluation
  } rows[] = {{ILOC_TYPE_LOCATOR, false}, {ILOC_TYPE_LIGHT, false}, {ILOC_TYPE_CAMERA, false},
              {ILOC_TYPE_LOCATOR, true},  {ILOC_TYPE_LIGHT, true},  {ILOC_TYPE_CAMERA, true}};
  // The stored channels of every row and pass, and numpy's matrices for them.
  std::mt19937 rng(51);
  std::uniform_real_distribution<double> u(-2, 2), s(0.5, 2);
  const size_t passes = 2, cases = std::size(rows) * passes;
  std::vector<std::array<Matrix4, 3>> stored(cases);
  std::string input;
  for (std::array<Matrix4, 3> &m : stored) {
    Vector scale = {s(rng), s(rng), s(rng)}, at = {u(rng), u(rng), u(rng)};
    Matrix4 about;
    Matrix4CreateScale(&m[0], &scale);
    Matrix4CreateRotation(&m[1], u(rng), 0);
    Matrix4CreateRotation(&about, u(rng), 2);
    Matrix4Compose(&m[1], &about);
    Matrix4CreateTranslation(&m[2], &at);
    for (const Matrix4 &one : m)
      AppendNumbers(&input, &one.m[0][0], 16);
  }
  std::vector<double> want = RunPythonOracle(kLateWorldOracle, input);
  ASSERT_EQ(want.size(), cases * 32);
  Matrix4 identity;
  Matrix4Ident(&identity);
  size_t at = 0;
  for (const Row &row : rows) {
    ASSERT_EQ(InBlock([&] { scene = CinemaCreate(0); }), 0);  // a scene of its own
    setup = CineActionGetDefault(scene, CINE_ACTION_SETUP);
    if (row.early)
      StoreWorld(Locator(), identity);
    Read();  // the first evaluation
    CineItem *late = Make(row.type);
    ASSERT_NE(late, nullptr);
    for (size_t pass = 0; pass < passes; pass++, at++) {
      for (int k = 0; k < 3; k++)
        SetMatrix(setup, late, XFRM_CHAN_WSCL - k, stored[at][(size_t)k]);
      CineEval *eval = nullptr;
      Read(&eval);
      for (int k = 0; k < 2; k++) {
        const Matrix4 *got =
            (const Matrix4 *)CineEvalChannelVal(eval, late, k ? XFRM_CHAN_WPIVPOS : XFRM_CHAN_WORLD);
        ASSERT_NE(got, nullptr);
        double diff = 0;
        for (int e = 0; e < 16; e++)
          diff = std::max(diff, std::fabs(got->m[e / 4][e % 4] - want[32 * at + (size_t)(16 * k + e)]));
        EXPECT_LE(diff, 1e-12) << "type " << row.type << (row.early ? " after a locator" : "")
                               << ", pass " << pass << (k ? ", world pivot" : ", world");
      }
    }
  }
}

}  // namespace
