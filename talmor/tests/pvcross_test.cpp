// Edge crossings within a tolerance on a plane of an axis test (a table of
// cases worked by hand on the xy and yz planes), and the mesh feature
// client list that decides whether smoothing, displacement and textures
// are wanted.
#include <gtest/gtest.h>

#include <brevik/axistest.h>

#include "faultinject.h"
#include "meshtest.h"
#include "talmor/imesh.h"
#include "talmor/pvmath.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartMeshUnits, StopMeshUnits, true);

TEST(EdgeIntersectTolByPos, CrossingsEndsOnTheOtherEdgeAndMisses) {
  const struct {
    double a1[2], a2[2], b1[2], b2[2], tolerance;
    int32_t result;
    double t;
  } kCases[] = {
      {{0, 0}, {2, 2}, {0, 2}, {2, 0}, 1e-6, 0, 0.5},        // an X
      {{0, 0}, {4, 0}, {1, -1}, {1, 3}, 1e-6, 0, 0.25},      // B upright at x = 1
      {{1, 0.01}, {3, 3}, {0, 0}, {2, 0}, 0.02, 1, 0},       // a1 within the tolerance of B
      {{1, 0.01}, {3, 3}, {0, 0}, {2, 0}, 0.005, 3, -1},     // ... but not of a smaller one
      {{-3, 5}, {1, 0.001}, {0, 0}, {2, 0}, 0.01, 2, 1},     // a2 on B
      {{0, 0}, {2, 0}, {0, 1}, {2, 1}, 1e-6, 3, -1},         // parallel
      {{0, 0}, {2, 2}, {3, 0}, {2, 1}, 1e-6, 3, -1},         // the lines cross past B's end
      {{0, 0}, {2, 2}, {1.6, 0.4}, {1.02, 0.98}, 0.05, 0, 0.5},  // 0.02 past B's end, within tolerance
      {{0, 0}, {2, 2}, {1.6, 0.4}, {1.02, 0.98}, 0.01, 3, -1},   // ... outside a smaller one
      {{0, 0}, {2, 2}, {3, 3}, {3, 3}, 1e-6, 3, -1},         // B a point off A
  };
  AxisTest xy, yz;
  memset(&xy, 0, sizeof xy);
  memset(&yz, 0, sizeof yz);
  xy.uAxis = 0, xy.vAxis = 1;
  yz.uAxis = 1, yz.vAxis = 2;
  for (size_t i = 0; i < sizeof kCases / sizeof kCases[0]; i++) {
    const auto &k = kCases[i];
    SCOPED_TRACE(i);
    double a1[3] = {k.a1[0], k.a1[1], 9}, a2[3] = {k.a2[0], k.a2[1], -4};
    double b1[3] = {k.b1[0], k.b1[1], 7}, b2[3] = {k.b2[0], k.b2[1], 0};
    double t = -1;
    EXPECT_EQ(EdgeIntersectTolByPos(&xy, a1, a2, b1, b2, k.tolerance, &t), k.result);
    EXPECT_NEAR(t, k.t, 1e-12);
    // The same case on the yz plane, the x components now free.
    double c1[3] = {5, k.a1[0], k.a1[1]}, c2[3] = {-8, k.a2[0], k.a2[1]};
    double d1[3] = {1, k.b1[0], k.b1[1]}, d2[3] = {2, k.b2[0], k.b2[1]};
    double u = -1;
    EXPECT_EQ(EdgeIntersectTolByPos(&yz, c1, c2, d1, d2, k.tolerance, &u), k.result);
    EXPECT_EQ(u, t);
  }
}

int32_t Wants(void *data, uint32_t feature) { return feature == *(uint32_t *)data; }

TEST(MeshFeatureClients, AddCountAnyAndRemove) {
  EXPECT_EQ(MeshSmoothingClients(), 0);
  uint32_t smooth = MESHFEATURE_SMOOTHING, disp = MESHFEATURE_DISPLACEMENT;
  MeshFeatureClient *a = MeshFeatureAddClient(&smooth, Wants);
  MeshFeatureClient *b = MeshFeatureAddClient(&disp, Wants);
  MeshFeatureClient *c = MeshFeatureAddClient(&smooth, Wants);
  EXPECT_EQ(MeshFeatureNumClients(MESHFEATURE_SMOOTHING), 2u);
  EXPECT_EQ(MeshFeatureNumClients(MESHFEATURE_DISPLACEMENT), 1u);
  EXPECT_EQ(MeshSmoothingClients(), 1);
  EXPECT_EQ(MeshDisplacementClients(), 1);
  EXPECT_EQ(MeshTextureClients(), 0);
  MeshFeatureRemoveClient(a);
  MeshFeatureRemoveClient(nullptr);  // not listed: ignored
  EXPECT_EQ(MeshFeatureNumClients(MESHFEATURE_SMOOTHING), 1u);
  MeshFeatureRemoveClient(c);
  EXPECT_EQ(MeshSmoothingClients(), 0);
  MeshFeatureRemoveClient(b);
  EXPECT_EQ(MeshFeatureNumClients(MESHFEATURE_DISPLACEMENT), 0u);
}

}  // namespace
