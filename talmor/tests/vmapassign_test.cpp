// Vertex-map assignment: continuous against corner storage, per-polygon
// copies, point merges, one-orientation edge values, point deletion and
// clearing; virtual maps take no writes.
#include <gtest/gtest.h>

#include "dbcapture.h"
#include "faultinject.h"
#include "meshtest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartMeshUnits, StopMeshUnits, true);

std::vector<float> Val(const float *v, int n) {
  return v ? std::vector<float>(v, v + n) : std::vector<float>{};
}

struct Tri {
  Mesh *m;
  std::vector<Vertex *> v;
  Polygon *p[3];
  VMap *uv;
  Tri() {
    m = MeshCreate();
    v = AddLine(m, 4);
    for (int i = 0; i < 3; i++) {
      Vertex *q[3] = {v[0], v[1 + i % 3], v[1 + (i + 1) % 3]};
      p[i] = MeshNewPolygon(m, Face(), 3, q, 0);
    }
    uv = VMapCreate(m, VMAP_TXUV);
  }
  ~Tri() { MeshDestroy(m); }
};

TEST(VMapAssign, ContinuousFirstThenCornersOnlyWhereTheValueDiffers) {
  Tri t;
  const float a[2] = {0.25f, 0.5f}, b[2] = {0.75f, 0.5f}, c[2] = {0.9f, 0.1f};
  const float aNear[2] = {0.25f + 1e-9f, 0.5f};
  // (value, polygon) -> what the point then holds: continuous, corner of p0, p1, p2.
  VMapAssign(t.uv, t.v[0], t.p[0], a);  // nothing yet: continuous
  VMapAssign(t.uv, t.v[0], t.p[1], b);  // differs: a corner of p1 only
  VMapAssign(t.uv, t.v[0], t.p[2], aNear);  // equal within tolerance: nothing
  EXPECT_EQ(Val(VMapGet(t.uv, t.v[0]), 2), Val(a, 2));
  EXPECT_EQ(Val(VMapEGet(t.uv, t.v[0], t.p[0]), 2), std::vector<float>{});
  EXPECT_EQ(Val(VMapEGet(t.uv, t.v[0], t.p[1]), 2), Val(b, 2));
  EXPECT_EQ(Val(VMapEGet(t.uv, t.v[0], t.p[2]), 2), std::vector<float>{});
  EXPECT_EQ(VMapNumDiscos(t.uv, t.v[0]), 1u);
  // A null polygon with a different value replaces the continuous value.
  VMapAssign(t.uv, t.v[0], nullptr, c);
  EXPECT_EQ(Val(VMapGet(t.uv, t.v[0]), 2), Val(c, 2));
  EXPECT_EQ(Val(VMapEGet(t.uv, t.v[0], t.p[1]), 2), Val(b, 2));

  // Copies between polygons: the source corner without its own value gives the continuous one.
  VMapAssign(t.uv, t.v[1], nullptr, c);
  VMapAssignPolygon(t.v[0], t.v[1], t.p[0], t.p[2]);  // c equals v1's continuous: nothing
  EXPECT_EQ(VMapNumDiscos(t.uv, t.v[1]), 0u);
  VMapAssignPolygon(t.v[0], t.v[1], t.p[1], t.p[2]);  // b differs: a corner
  EXPECT_EQ(Val(VMapEGet(t.uv, t.v[1], t.p[2]), 2), Val(b, 2));
  // VMapSetPolygon copies corner values only.
  VMapSetPolygon(t.v[0], t.v[2], t.p[0], t.p[2]);
  EXPECT_EQ(VMapNumDiscos(t.uv, t.v[2]), 0u);
  VMapCopyPolygon(t.v[0], t.p[1], t.p[0]);
  EXPECT_EQ(Val(VMapEGet(t.uv, t.v[0], t.p[0]), 2), Val(b, 2));
  VMapRemovePolygon(t.v[0], t.p[0]);
  EXPECT_EQ(VMapEGet(t.uv, t.v[0], t.p[0]), nullptr);
  EXPECT_EQ(Val(VMapEGet(t.uv, t.v[0], t.p[1]), 2), Val(b, 2));
}

TEST(VMapAssign, MergeCarriesContinuousValuesButNotPositionsOrEdges) {
  Tri t;
  const float w = 0.5f, uvv[2] = {1, 2};
  VMap *weight = VMapCreate(t.m, VMAP_WGHT);
  VMap *subv = VMapCreate(t.m, VMAP_SUBV);
  VMap *epck = VMapCreate(t.m, VMAP_EPCK);
  VMapSet(weight, t.v[3], &w);
  VMapSet(subv, t.v[3], &w);
  VMapSet(epck, t.v[3], nullptr);
  VMapSet(t.uv, t.v[3], uvv);
  VMapPSet(t.uv, t.v[3], t.p[1], uvv);
  float before[3], after[3];
  MeshVertexPosF(t.m, t.v[2], before);
  VMapMerge(t.v[2], t.v[3]);
  MeshVertexPosF(t.m, t.v[2], after);
  EXPECT_EQ(std::vector<float>(after, after + 3), std::vector<float>(before, before + 3));
  EXPECT_EQ(Val(VMapGet(weight, t.v[2]), 1), (std::vector<float>{0.5f}));
  EXPECT_EQ(Val(VMapGet(subv, t.v[2]), 1), (std::vector<float>{0.5f}));
  EXPECT_EQ(VMapGet(epck, t.v[2]), nullptr);
  EXPECT_EQ(Val(VMapGet(t.uv, t.v[2]), 2), Val(uvv, 2));
  EXPECT_EQ(VMapNumDiscos(t.uv, t.v[2]), 0u);
}

TEST(VMapAssign, EdgeValuesKeepOneOrientationAndPointDeletionDropsItsKeys) {
  Tri t;
  VMap *e = VMapCreate(t.m, VMAP_EPCK);
  VMap *sub = VMapCreate(t.m, VMAP_SUBV);
  const float v = 1.0f, w = 2.0f;
  VMapEdgeAssign(sub, t.v[1], t.v[0], &w);
  VMapEdgeAssign(sub, t.v[0], t.v[1], &v);
  EXPECT_EQ(VMapNumEntries(sub), 1u);
  EXPECT_EQ(Val(VMapEGet(sub, t.v[0], t.v[1]), 1), (std::vector<float>{1}));
  EXPECT_EQ(Val(VMapEGet(sub, t.v[1], t.v[0]), 1), (std::vector<float>{1}));
  VMapEdgeAssign(e, t.v[2], t.v[2], nullptr);
  EXPECT_NE(VMapGet(e, t.v[2]), nullptr);
  // Deleting a point drops the keys it leads, not those it follows.
  VMapEdgeAssign(sub, t.v[2], t.v[0], &v);
  VMapSet(t.uv, t.v[0], (const float[]){1, 1});
  VMapPSet(t.uv, t.v[0], t.p[0], (const float[]){2, 2});
  MeshInst *inst = MeshInstCreate(t.m, 0);
  VMapDelete(inst, t.v[0]);  // it does not own its maps: nothing
  EXPECT_EQ(VMapNumEntries(t.uv), 2u);
  MeshDestroy(inst);
  VMapDelete(t.m, t.v[0]);
  EXPECT_EQ(VMapNumEntries(t.uv), 0u);
  EXPECT_EQ(VMapNumEntries(sub), 1u);  // (v2, v0) stays
  VMapClear(sub);
  EXPECT_EQ(VMapNumEntries(sub), 0u);
}

const float kCallback[2] = {3, 4};
const float *Fixed(void *, void *, void *) { return kCallback; }

TEST(VMapAssign, VirtualMapsTakeNoWrites) {
  Tri t;
  MeshInst *inst = MeshInstCreate(t.m, 0);
  VMap *virt = VMapVirtualize(inst, t.uv, Fixed, nullptr);
  DbCapture capture(1);
  VMapAssign(virt, t.v[0], nullptr, kCallback);  // the same value: nothing to say
  EXPECT_FALSE(capture.contains("virtual"));
  const float other[2] = {0, 0};
  VMapAssign(virt, t.v[0], nullptr, other);
  EXPECT_TRUE(capture.contains("VMapAssign"));
  capture.clear();
  VMapEdgeAssign(virt, t.v[0], t.v[1], other);
  EXPECT_TRUE(capture.contains("VMapEdgeAssign"));
  VMapClear(virt);
  VMapAssignPolygon(t.v[0], t.v[0], t.p[0], t.p[1]);
  EXPECT_EQ(Val(VMapGet(virt, t.v[0]), 2), Val(kCallback, 2));
  EXPECT_EQ(VMapNumEntries(t.uv), 0u);
  MeshDestroy(inst);
}

}  // namespace
