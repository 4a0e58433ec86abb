// World matrices of located items: "$world", "$wparent" and "$wpivot"
// against numpy compositions of the stored channels or of the transform
// stacks, channel links into parentMatrix, animated hierarchies, and the
// accessors.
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

Matrix4 Block(const std::vector<double> &v, size_t at) {
  Matrix4 m;
  for (int k = 0; k < 16; k++)
    m.m[k / 4][k % 4] = v[at + (size_t)k];
  return m;
}

void AppendMatrix(std::string *text, const Matrix4 &m) { AppendNumbers(text, &m.m[0][0], 16); }

Matrix4 Translation(double x, double y, double z) {
  Matrix4 m;
  Vector t = {x, y, z};
  Matrix4CreateTranslation(&m, &t);
  return m;
}

// About X, then Y, then Z.
Matrix4 Rotation(double x, double y, double z) {
  Matrix4 m, r;
  Matrix4CreateRotation(&m, x, 0);
  Matrix4CreateRotation(&r, y, 1);
  Matrix4Compose(&m, &r);
  Matrix4CreateRotation(&r, z, 2);
  Matrix4Compose(&m, &r);
  return m;
}

Matrix4 Scale(double x, double y, double z) {
  Matrix4 m;
  Vector s = {x, y, z};
  Matrix4CreateScale(&m, &s);
  return m;
}

// Two items A (parent) and B (child of A, with a pivot P and a pivot
// rotation Q): input wscl, wrot, wpos of A, then of B, then P and Q.
// Prints world(A), world(B), wparent(B) (= world(A)), wpivPos(B), wpivRot(B).
const char *const kWorldOracle = R"(
import sys
import numpy as np
v = np.array([float(x) for x in sys.stdin.read().split()]).reshape(-1, 4, 4)
def world(s, r, p):
    s = s.copy()
    zero = [i for i in range(3) if s[i, i] == 0.0]
    if 1 <= len(zero) <= 2:
        for i in zero:
            s[i, i] = 0.0001
    return s @ r @ p
a = world(v[0], v[1], v[2])
b = world(v[3], v[4], v[5])
pp = v[6] @ b
pp[:3, :3] = np.identity(3)
pr = v[7] @ a
pr[3, :3] = 0.0
for m in (a, b, a, pp, pr):
    for x in m.flatten():
        print(repr(float(x)))
)";

TEST_F(XfrmTest, WorldMatricesAreNumpyCompositionsOfTheStoredChannels) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(-2, 2);
  CineItem *a = NewLocator(), *b = NewLocator();
  ASSERT_EQ(InBlock([&] { CineItemSetParent(b, a, -1); }), 0);
  CineItem *pivot = Add(b, XFRM_STD_PIVOT), *pivRot = Add(b, XFRM_STD_PIVOTROT);
  SetVec(pivot, 0.5, -1.5, 2);
  SetVec(pivRot, 0.3, 0.2, -0.9);
  // Scales with one, two and no zero entries on the diagonal.
  const Matrix4 scales[3] = {Scale(0, 2, 1.5), Scale(0, 0, 3), Scale(1.5, 0.5, 2)};
  for (const Matrix4 &bScale : scales) {
    Matrix4 stored[6] = {Scale(1.2, 0.8, 2.5),         Rotation(u(rng), u(rng), u(rng)),
                         Translation(u(rng), u(rng), u(rng)), bScale,
                         Rotation(u(rng), u(rng), u(rng)), Translation(u(rng), u(rng), u(rng))};
    std::string input;
    for (int i = 0; i < 6; i++) {
      SetMatrix(i < 3 ? a : b, XFRM_CHAN_WSCL - i % 3, stored[i]);
      AppendMatrix(&input, stored[i]);
    }
    AppendMatrix(&input, Channel(pivot, XFRM_CHAN_MATRIX));
    AppendMatrix(&input, Channel(pivRot, XFRM_CHAN_MATRIX));
    std::vector<double> want = RunPythonOracle(kWorldOracle, input);
    ASSERT_EQ(want.size(), 5u * 16);
    EXPECT_LE(MaxDiff(Channel(a, XFRM_CHAN_WORLD), Block(want, 0)), 1e-12);
    EXPECT_LE(MaxDiff(Channel(b, XFRM_CHAN_WORLD), Block(want, 16)), 1e-12);
    EXPECT_LE(MaxDiff(Channel(b, XFRM_CHAN_WPARENT), Block(want, 32)), 1e-12);
    EXPECT_LE(MaxDiff(Channel(b, XFRM_CHAN_WPIVPOS), Block(want, 48)), 1e-12);
    EXPECT_LE(MaxDiff(Channel(b, XFRM_CHAN_WPIVROT), Block(want, 64)), 1e-12);
    // The accessors read the same channels.
    Vector offset, pos;
    Matrix world3, pr3;
    XfrmWorldTransform3Off(Eval(), b, &world3, &offset);
    Matrix4 w = Block(want, 16);
    EXPECT_NEAR(offset.x, w.m[3][0], 1e-12);
    EXPECT_NEAR(world3.m[0][1], w.m[1][0], 1e-12);  // transposed
    EXPECT_EQ(XfrmWorldPivotPosition(Eval(), b, &pos), 1);
    EXPECT_NEAR(pos.z, want[48 + 14], 1e-12);
    EXPECT_EQ(XfrmWorldPivotRotation(Eval(), b, &pr3), 1);
    EXPECT_NEAR(pr3.m[2][0], want[64 + 2], 1e-12);
  }
  // Without a pivot the world pivot position is the world position.
  Vector pos;
  SetMatrix(a, XFRM_CHAN_WPOS, Translation(1, 2, 3));
  EXPECT_EQ(XfrmWorldPivotPosition(Eval(), a, &pos), 0);
  Matrix4 wa = Channel(a, XFRM_CHAN_WORLD);
  EXPECT_NEAR(pos.x, wa.m[3][0], 1e-12);
  EXPECT_NEAR(pos.y, wa.m[3][1], 1e-12);
  Matrix m3;
  EXPECT_EQ(XfrmWorldPivotRotation(Eval(), a, &m3), 0);
  EXPECT_EQ(XfrmLocalPivotRotation(Eval(), a, &m3), 0);
  EXPECT_EQ(m3.m[0][0] + m3.m[1][1] + m3.m[2][2], 3.0);
}

TEST_F(XfrmTest, WorldAccessorsAndTheLocalPivotPosition) {
  CineItem *loc = NewLocator();
  SetMatrix(loc, XFRM_CHAN_WPOS, Translation(1, 2, 3));
  SetMatrix(loc, XFRM_CHAN_WROT, Rotation(0, 0, kPi / 2));
  SetMatrix(loc, XFRM_CHAN_WSCL, Scale(2, 2, 2));
  Matrix m;
  Vector v;
  XfrmWorldTransform3Off(Eval(), loc, &m, &v);
  EXPECT_EQ(v.x, 1.0);
  EXPECT_EQ(v.y, 2.0);
  EXPECT_EQ(v.z, 3.0);
  XfrmWorldPosition(Eval(), loc, &v);
  EXPECT_EQ(v.z, 3.0);
  XfrmWorldScale(Eval(), loc, &m);
  EXPECT_EQ(m.m[1][1], 2.0);
  XfrmWorldRotation(Eval(), loc, &m);
  EXPECT_NEAR(m.m[1][0], 1.0, 1e-15);  // column-vector form: X goes to Y
  // The local pivot position: the pivot moved by the local matrix.
  CineItem *pos = Add(loc, XFRM_STD_TRANSLATION), *pivot = Add(loc, XFRM_STD_PIVOT);
  SetVec(pos, 4, 0, 0);
  SetVec(pivot, 0, 1, 0);
  EXPECT_EQ(XfrmLocalPivotPosition(Eval(), loc, &v), 1);
  EXPECT_NEAR(v.x, 4.0, 1e-15);
  EXPECT_NEAR(v.y, 1.0, 1e-15);
  Matrix4 local;
  XfrmLocalTransform4(Eval(), loc, &local);
  EXPECT_EQ(local.m[3][0], 4.0);
  CineItem *bare = NewLocator();
  EXPECT_EQ(XfrmLocalPivotPosition(Eval(), bare, &v), 0);
  EXPECT_EQ(v.x + v.y + v.z, 0.0);
}

TEST_F(XfrmTest, ALinkIntoParentMatrixReplacesTheParentItem) {
  CineItem *parent = NewLocator(), *child = NewLocator(), *driver = NewLocator();
  ASSERT_EQ(InBlock([&] { CineItemSetParent(child, parent, -1); }), 0);
  SetMatrix(parent, XFRM_CHAN_WPOS, Translation(5, 0, 0));
  SetMatrix(child, XFRM_CHAN_PARENT, Translation(0, 7, 0));
  EXPECT_EQ(Channel(child, XFRM_CHAN_WPARENT).m[3][0], 5.0);
  CineChanKey from = {driver, XFRM_CHAN_WORLD, 0}, to = {child, XFRM_CHAN_PARENT, 0};
  HyGraph *links = CinemaGraphHyGraph(CinemaGraphLookup(scene, "chanLinks"));
  ASSERT_EQ(InBlock([&] { ASSERT_EQ(HyGraphAddLink(links, &from, &to), 0); }), 0);
  Matrix4 w = Channel(child, XFRM_CHAN_WPARENT);
  EXPECT_EQ(w.m[3][0], 0.0);
  EXPECT_EQ(w.m[3][1], 7.0);
  // A parent that is not located, and no parent: the identity.
  CineItem *plain = nullptr;
  ASSERT_EQ(InBlock([&] {
              plain = CineItemCreate(scene, XFRM_TYPE_SCALE);
              CineItemSetParent(parent, plain, -1);
            }),
            0);
  Matrix4 id;
  Matrix4Ident(&id);
  EXPECT_EQ(MaxDiff(Channel(parent, XFRM_CHAN_WPARENT), id), 0.0);
  EXPECT_EQ(MaxDiff(Channel(driver, XFRM_CHAN_WPARENT), id), 0.0);
}

// Per item and frame: s r0 r1 r2 px py pz of a stack [scale s, rotation
// (order 0), position], then the parent's index (-1: none).  Prints per
// item and frame local, world, wscl, wrot, wpos.
const char *const kHierarchyOracle = R"(
import sys
import numpy as np
from scipy.spatial.transform import Rotation
v = [float(x) for x in sys.stdin.read().split()]
rows = [v[i:i + 8] for i in range(0, len(v), 8)]
worlds = []
for s, a, b, c, x, y, z, parent in rows:
    r = np.identity(4)
    r[:3, :3] = Rotation.from_euler("xyz", [a, b, c]).as_matrix().T
    local = np.diag([s, s, s, 1.0]) @ r
    local[3, :3] = [x, y, z]
    world = local if parent < 0 else local @ worlds[int(parent)]
    worlds.append(world)
    k = np.cbrt(np.linalg.det(world[:3, :3]))
    rot = np.identity(4)
    rot[:3, :3] = world[:3, :3] / k
    pos = np.identity(4)
    pos[3, :3] = world[3, :3]
    for m in (local, world, np.diag([k, k, k, 1.0]), rot, pos):
        for e in m.flatten():
            print(repr(float(e)))
)";

TEST_F(XfrmTest, AnAnimatedHierarchyHasTheWorldMatricesALoaderStores) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> u(-1.5, 1.5), s(0.5, 2.0);
  CineItem *items[3];
  for (int i = 0; i < 3; i++) {
    items[i] = NewLocator();
    if (i) {
      ASSERT_EQ(InBlock([&] { CineItemSetParent(items[i], items[i - 1], -1); }), 0);
    }
    for (XfrmStdKind k : {XFRM_STD_SCALE, XFRM_STD_ROTATION, XFRM_STD_TRANSLATION})
      Add(items[i], k);
    SetInt(XfrmGetStdTransform(items[i], XFRM_STD_ROTATION, 0), XFRM_CHAN_ORDER, 0);
  }
  // Keys at frames 0 to 9 on every value channel; a loader's world values.
  std::string input;
  for (int frame = 0; frame < 10; frame++)
    for (int i = 0; i < 3; i++) {
      double row[8] = {s(rng), u(rng), u(rng), u(rng), u(rng), u(rng), u(rng), (double)(i - 1)};
      ASSERT_EQ(InBlock([&] {
                  for (int k = 0; k < 3; k++) {
                    CineActionSetValue(Setup(), XfrmGetStdTransform(items[i], XFRM_STD_SCALE, 0),
                                       XFRM_CHAN_X + k, row[0], frame, 0);
                    CineActionSetValue(Setup(), XfrmGetStdTransform(items[i], XFRM_STD_ROTATION, 0),
                                       XFRM_CHAN_X + k, row[1 + k], frame, 0);
                    CineActionSetValue(Setup(), XfrmGetStdTransform(items[i], XFRM_STD_TRANSLATION, 0),
                                       XFRM_CHAN_X + k, row[4 + k], frame, 0);
                  }
                }),
                0);
      row[7] = i ? (double)(frame * 3 + i - 1) : -1.0;
      AppendNumbers(&input, row, 8);
    }
  std::vector<double> want = RunPythonOracle(kHierarchyOracle, input);
  ASSERT_EQ(want.size(), 30u * 5 * 16);
  for (int frame = 0; frame < 10; frame++) {
    for (int i = 0; i < 3; i++) {
      size_t at = (size_t)(frame * 3 + i) * 80;
      for (int k = 0; k < 3; k++)
        SetMatrix(items[i], XFRM_CHAN_WSCL - k, Block(want, at + 32 + 16 * (size_t)k));
    }
    CineEval *e = Eval();
    CineEvalSetTime(e, frame);
    for (int i = 0; i < 3; i++) {
      size_t at = (size_t)(frame * 3 + i) * 80;
      Matrix4 local, world, wparent, parentWorld;
      XfrmLocalTransform4(e, items[i], &local);
      XfrmWorldTransform4(e, items[i], &world);
      EXPECT_LE(MaxDiff(local, Block(want, at)), 1e-12) << frame << " " << i;
      EXPECT_LE(MaxDiff(world, Block(want, at + 16)), 1e-12) << frame << " " << i;
      wparent = *(const Matrix4 *)CineEvalChannelVal(e, items[i], XFRM_CHAN_WPARENT);
      if (i) {
        XfrmWorldTransform4(e, items[i - 1], &parentWorld);
        EXPECT_EQ(MaxDiff(wparent, parentWorld), 0.0);
      }
    }
  }
}

// A hierarchy placed by its transform stacks alone (no stored world matrix,
// as a scene file that keys only the transforms leaves it): each world
// matrix is numpy's local @ parent world at both keyed frames; a stored
// world position still holds for an item with a stack.
TEST_F(XfrmTest, ItemsPlacedOnlyByTheirStacksFollowThemAtEachFrame) {
  std::mt19937 rng(9);
  std::uniform_real_distribution<double> u(-1.5, 1.5), s(0.5, 2.0);
  CineItem *items[3];
  for (int i = 0; i < 3; i++) {
    items[i] = NewLocator();
    if (i) {
      ASSERT_EQ(InBlock([&] { CineItemSetParent(items[i], items[i - 1], -1); }), 0);
    }
    for (XfrmStdKind k : {XFRM_STD_SCALE, XFRM_STD_ROTATION, XFRM_STD_TRANSLATION})
      Add(items[i], k);
    SetInt(XfrmGetStdTransform(items[i], XFRM_STD_ROTATION, 0), XFRM_CHAN_ORDER, 0);
  }
  std::string input;
  for (int frame = 0; frame < 2; frame++)
    for (int i = 0; i < 3; i++) {
      double row[8] = {s(rng), u(rng), u(rng), u(rng), u(rng), u(rng), u(rng), 0.0};
      ASSERT_EQ(InBlock([&] {
                  for (int k = 0; k < 3; k++) {
                    CineActionSetValue(Setup(), XfrmGetStdTransform(items[i], XFRM_STD_SCALE, 0),
                                       XFRM_CHAN_X + k, row[0], frame, 0);
                    CineActionSetValue(Setup(), XfrmGetStdTransform(items[i], XFRM_STD_ROTATION, 0),
                                       XFRM_CHAN_X + k, row[1 + k], frame, 0);
                    CineActionSetValue(Setup(), XfrmGetStdTransform(items[i], XFRM_STD_TRANSLATION, 0),
                                       XFRM_CHAN_X + k, row[4 + k], frame, 0);
                  }
                }),
                0);
      row[7] = i ? (double)(frame * 3 + i - 1) : -1.0;
      AppendNumbers(&input, row, 8);
    }
  std::vector<double> want = RunPythonOracle(kHierarchyOracle, input);
  ASSERT_EQ(want.size(), 6u * 5 * 16);
  for (int frame = 0; frame < 2; frame++) {
    CineEval *e = Eval();
    CineEvalSetTime(e, frame);
    for (int i = 0; i < 3; i++) {
      const size_t at = (size_t)(frame * 3 + i) * 80;
      Matrix4 world, rotation, position;
      XfrmWorldTransform4(e, items[i], &world);
      EXPECT_LE(MaxDiff(world, Block(want, at + 16)), 1e-12) << frame << " " << i;
      // Its world scale, rotation and position are numpy's parts of that
      // world, as the lights, cameras and environments that read them need.
      Matrix scale;
      Vector offset;
      XfrmWorldScale(e, items[i], &scale);
      XfrmWorldRotation4(e, items[i], &rotation);
      XfrmWorldPosition4(e, items[i], &position);
      XfrmWorldPosition(e, items[i], &offset);
      const Matrix4 k = Block(want, at + 32);
      for (int r = 0; r < 3; r++)
        for (int c = 0; c < 3; c++)
          EXPECT_NEAR(scale.m[r][c], k.m[r][c], 1e-12) << frame << " " << i;
      EXPECT_LE(MaxDiff(rotation, Block(want, at + 48)), 1e-12) << frame << " " << i;
      EXPECT_LE(MaxDiff(position, Block(want, at + 64)), 1e-12) << frame << " " << i;
      EXPECT_NEAR(offset.x, world.m[3][0], 1e-12);
      EXPECT_NEAR(offset.z, world.m[3][2], 1e-12);
    }
  }
  // A stored world position is the item's world as it stands, whatever its
  // stack holds, and a child placed by its stack follows it.
  CineItem *held = NewLocator(), *child = NewLocator();
  ASSERT_EQ(InBlock([&] { CineItemSetParent(child, held, -1); }), 0);
  SetVec(Add(held, XFRM_STD_TRANSLATION), 1, 2, 3);
  SetVec(Add(child, XFRM_STD_TRANSLATION), 0, 1, 0);
  SetMatrix(held, XFRM_CHAN_WPOS, Translation(4, -2, 1));
  EXPECT_EQ(MaxDiff(Channel(held, XFRM_CHAN_WORLD), Translation(4, -2, 1)), 0.0);
  EXPECT_EQ(MaxDiff(Channel(child, XFRM_CHAN_WORLD), Translation(4, -1, 1)), 0.0);
  Vector offset;
  XfrmWorldPosition(Eval(), child, &offset);
  EXPECT_EQ(offset.y, -1.0);
  XfrmWorldPosition(Eval(), held, &offset);
  EXPECT_EQ(offset.x, 4.0);
}

// Per case wscl, wrot, wpos of an item and the local matrix of its child:
// prints the item's world S R P and the child's local @ that world.
const char *const kStoredLateOracle = R"(
import sys
import numpy as np
v = np.array([float(x) for x in sys.stdin.read().split()]).reshape(-1, 4, 4, 4)
for s, r, p, local in v:
    w = s @ r @ p
    for m in (w, local @ w):
        for x in m.flatten():
            print(repr(float(x)))
)";

// An item placed by its stack and already evaluated takes a world
// placement stored afterwards, the first one and a changed one, and its
// stacked child follows (numpy of the stored S R P and the child's local).
TEST_F(XfrmTest, AWorldStoredAfterTheStacksWorldWasMadeReplacesIt) {
  CineItem *held = NewLocator(), *child = NewLocator();
  ASSERT_EQ(InBlock([&] { CineItemSetParent(child, held, -1); }), 0);
  SetVec(Add(held, XFRM_STD_TRANSLATION), 1, 2, 3);
  SetVec(Add(child, XFRM_STD_TRANSLATION), 0, 1, 0);
  EXPECT_EQ(MaxDiff(Channel(held, XFRM_CHAN_WORLD), Translation(1, 2, 3)), 0.0);
  EXPECT_EQ(MaxDiff(Channel(child, XFRM_CHAN_WORLD), Translation(1, 3, 3)), 0.0);
  const Matrix4 stored[2][3] = {
      {Scale(1.5, 0.5, 2.0), Rotation(0.3, -0.7, 1.1), Translation(4, -2, 1)},
      {Scale(0.8, 1.25, 0.6), Rotation(-1.2, 0.4, 0.25), Translation(-3, 0.5, 2)}};
  std::string input;
  for (const auto &c : stored) {
    for (const Matrix4 &m : c)
      AppendMatrix(&input, m);
    AppendMatrix(&input, Translation(0, 1, 0));
  }
  std::vector<double> want = RunPythonOracle(kStoredLateOracle, input);
  ASSERT_EQ(want.size(), 2u * 2 * 16);
  for (int n = 0; n < 2; n++) {
    SetMatrix(held, XFRM_CHAN_WSCL, stored[n][0]);
    SetMatrix(held, XFRM_CHAN_WROT, stored[n][1]);
    SetMatrix(held, XFRM_CHAN_WPOS, stored[n][2]);
    EXPECT_LE(MaxDiff(Channel(held, XFRM_CHAN_WORLD), Block(want, 32 * (size_t)n)), 1e-12) << n;
    EXPECT_LE(MaxDiff(Channel(child, XFRM_CHAN_WORLD), Block(want, 32 * (size_t)n + 16)), 1e-12) << n;
  }
}

}  // namespace
