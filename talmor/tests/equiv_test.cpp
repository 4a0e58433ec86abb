// Equivalences of two mesh stacks and blend meshes.  Two stacks share a base
// level and each adds an operation level of the same identity whose mesh is
// a copy of a triangle grid: the target's grid is the source's with its
// points and triangles listed backwards and moved, so the pairs the feature
// matching must find are known.  Identity stacks, stages that do not line up
// and triangles facing away pair nothing more; blends at several weights put
// every point where the straight line between its two positions says.
#include <gtest/gtest.h>

#include <math.h>

#include <algorithm>
#include <vector>

#include "faultinject.h"
#include "meshtest.h"
#include "talmor/proc.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartMeshUnits, StopMeshUnits, true);

const int kSide = 4;  // points per grid side

// A kSide x kSide grid of points split into triangles.  backwards: points and
// triangles listed in reverse; offset moves every point; flip turns every triangle over.
Mesh *Grid(bool backwards, const double offset[3], bool flip) {
  Mesh *m = MeshCreate();
  std::vector<double> xyz;
  int n = kSide * kSide;
  for (int k = 0; k < n; k++) {
    int i = backwards ? n - 1 - k : k;
    double x = i % kSide, y = i / kSide;
    xyz.insert(xyz.end(), {x + offset[0], y + offset[1], 0.3 * x * y / kSide + offset[2]});
  }
  std::vector<Vertex *> v = AddPoints(m, xyz);
  auto at = [&](int i) { return v[backwards ? n - 1 - i : i]; };
  std::vector<std::vector<Vertex *>> tris;
  for (int y = 0; y + 1 < kSide; y++)
    for (int x = 0; x + 1 < kSide; x++) {
      int a = y * kSide + x, b = a + 1, c = a + kSide, d = c + 1;
      tris.push_back({at(a), at(b), at(d)});
      tris.push_back({at(a), at(d), at(c)});
    }
  if (backwards)
    std::reverse(tris.begin(), tris.end());
  for (auto &t : tris)
    MeshNewPolygon(m, Face(), 3, t.data(), flip ? 1 : 0);
  return m;
}

struct Stacks {
  Mesh *base = MeshCreate();
  MeshStack *bottom = MeshStackCreate();
  MeshStack *a = nullptr, *b = nullptr;
  Mesh *gridA = nullptr, *gridB = nullptr;
  // The source adds gridA as level "op", the target gridB as level ident.
  Stacks(const double offset[3], bool flip, const char *ident = "op") {
    const double zero[3] = {0, 0, 0};
    MeshStackApplyMesh(bottom, base, MESHAPPLY_GENERATOR, "base");
    gridA = Grid(false, zero, false);
    gridB = Grid(true, offset, flip);
    a = MeshStackCopy(bottom);
    b = MeshStackCopy(bottom);
    MeshStackApplyMesh(a, gridA, MESHAPPLY_CLONE, "op");
    MeshStackApplyMesh(b, gridB, MESHAPPLY_CLONE, ident);
  }
  ~Stacks() {
    MeshStackDestroy(a);
    MeshStackDestroy(b);
    MeshStackDestroy(bottom);
    MeshDestroy(gridA);
    MeshDestroy(gridB);
    MeshDestroy(base);
  }
};

int32_t Count(void *, void *, void *user) {
  ++*(int *)user;
  return 0;
}

TEST(MeshEquivalence, FeaturesPairTheMovedGrid) {
  struct Case {
    const char *name;
    double offset[3];
    bool flip;
    const char *ident;
    bool paired;
  } cases[] = {{"moved", {0.1, 0, 0}, false, "op", true},
               {"moved up", {0, 0.05, 0.2}, false, "op", true},
               {"in place", {0, 0, 0}, false, "op", true},
               {"facing away", {0.1, 0, 0}, true, "op", false},
               {"another operation", {0.1, 0, 0}, false, "other", false}};
  int n = kSide * kSide, tris = 2 * (kSide - 1) * (kSide - 1);
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    Stacks s(k.offset, k.flip, k.ident);
    Mesh *A = MeshStackEvaluate(s.a), *B = MeshStackEvaluate(s.b);
    ASSERT_NE(A, nullptr);
    ASSERT_NE(B, nullptr);
    ASSERT_EQ(MeshNumVrts(A), (uint32_t)n);
    PModelEquivalence *eq = PModelEquivalenceCreate(s.a, s.b);
    ASSERT_NE(eq, nullptr);
    EXPECT_EQ(PModelEquivalentSourceMesh(eq), A);
    EXPECT_EQ(PModelEquivalentTargetMesh(eq), B);
    int found = 0, right = 0;
    for (int i = 0; i < n; i++) {
      Vertex *t = PModelEquivalentVrt(eq, MeshVrtByIndex(A, i));
      found += t != nullptr;
      right += t == MeshVrtByIndex(B, n - 1 - i);
    }
    int polys = 0, polysRight = 0;
    for (int i = 0; i < tris; i++) {
      Polygon *t = PModelEquivalentPol(eq, MeshPolByIndex(A, i));
      polys += t != nullptr;
      polysRight += t == MeshPolByIndex(B, tris - 1 - i);
    }
    int visited = 0;
    PModelEquivalentEnumerateVrts(eq, Count, &visited);
    if (k.paired) {
      EXPECT_EQ(right, n);
      EXPECT_EQ(polysRight, tris);
      EXPECT_EQ(visited, n);
    } else {
      EXPECT_EQ(found, 0);
      EXPECT_EQ(polys, 0);
      EXPECT_EQ(visited, 0);
    }
    PModelEquivalenceDestroy(eq);
  }
}

TEST(MeshEquivalence, OneStackIsItsOwnEquivalent) {
  const double offset[3] = {0.1, 0, 0};
  Stacks s(offset, false);
  PModelEquivalence *eq = PModelEquivalenceCreate(s.a, s.a);
  ASSERT_NE(eq, nullptr);
  Mesh *A = MeshStackEvaluate(s.a);
  for (uint32_t i = 0; i < MeshNumVrts(A); i++)
    ASSERT_EQ(PModelEquivalentVrt(eq, MeshVrtByIndex(A, (int32_t)i)), MeshVrtByIndex(A, (int32_t)i));
  int points = 0, polygons = 0;
  PModelEquivalentEnumerateVrts(eq, Count, &points);
  PModelEquivalentEnumeratePols(eq, Count, &polygons);
  EXPECT_EQ(points, (int)MeshNumVrts(A));
  EXPECT_EQ(polygons, (int)MeshNumPols(A));
  // The walk stops at the first non-zero code.
  int stopped = 0;
  EXPECT_EQ(PModelEquivalentEnumerateVrts(eq, [](void *, void *, void *u) { return ++*(int *)u == 3 ? 7 : 0; },
                                          &stopped),
            7);
  EXPECT_EQ(stopped, 3);
  PModelEquivalenceDestroy(eq);
  EXPECT_EQ(PModelEquivalenceCreate(s.a, nullptr), nullptr);
  EXPECT_EQ(PModelEquivalentVrt(nullptr, MeshVrtByIndex(A, 0)), nullptr);
  EXPECT_EQ(PModelEquivalentEnumerateVrts(nullptr, Count, &points), 0);
}

TEST(BlendMesh, PointsMoveAlongTheLineToTheirEquivalents) {
  const double offset[3] = {0.1, -0.2, 0.15};  // near enough for the features to pair
  Stacks s(offset, false);
  Mesh *A = MeshStackEvaluate(s.a);
  int n = kSide * kSide;
  PModelEquivalence *eq = PModelEquivalenceCreate(s.a, s.b);
  ASSERT_NE(eq, nullptr);
  struct Case {
    double weight, applied;
    bool fromStacks, withTarget;
  } cases[] = {{0, 0, false, true},  {-1, 0, false, true}, {0.5, 0.5, false, true}, {1, 1, false, true},
               {2, 1, false, true},  {1, 1, false, true},  {0.25, 0.25, true, true}, {1, 1, true, true},
               {1, 0, true, false}};
  for (const Case &k : cases) {
    SCOPED_TRACE(testing::Message() << k.weight << (k.fromStacks ? " from the stacks" : "")
                                    << (k.withTarget ? "" : " without target"));
    Mesh *blend = k.fromStacks ? PModelCreateBlendMesh(s.a, k.withTarget ? s.b : nullptr, k.weight)
                               : PModelCreateBlendMeshFromEquivalence(eq, k.weight);
    ASSERT_NE(blend, nullptr);
    ASSERT_NE(blend, A);
    ASSERT_EQ(MeshNumVrts(blend), (uint32_t)n);
    ASSERT_EQ(MeshNumPols(blend), MeshNumPols(A));
    for (int i = 0; i < n; i++) {
      double a[3], got[3];
      MeshVertexPos(A, MeshVrtByIndex(A, i), a);
      MeshVertexPos(blend, MeshVrtByIndex(blend, i), got);
      for (int j = 0; j < 3; j++) {
        double want = a[j] + k.applied * offset[j];
        if (k.applied == 0)
          ASSERT_EQ(got[j], a[j]) << "an exact copy, point " << i;
        else
          ASSERT_NEAR(got[j], want, 1e-6) << "point " << i;  // positions are floats
      }
    }
    PModelDestroyBlendMesh(blend);
  }
  PModelEquivalenceDestroy(eq);
  EXPECT_EQ(PModelCreateBlendMesh(nullptr, s.b, 1), nullptr);
  EXPECT_EQ(PModelCreateBlendMeshFromEquivalence(nullptr, 1), nullptr);
  PModelDestroyBlendMesh(nullptr);
}

}  // namespace
