// Vertex-map lookups: continuous, corner and edge values through instance
// layers, virtual maps, polygon tests, traversal of stored keys and the
// per-point corner values.
#include <gtest/gtest.h>

#include <set>
#include <utility>

#include "faultinject.h"
#include "meshtest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartMeshUnits, StopMeshUnits, true);

float First(const float *v) { return v ? v[0] : -1.0f; }

TEST(VMapLookup, CornerAndContinuousLookupsFollowTheTable) {
  Mesh *m = MeshCreate();
  std::vector<Vertex *> v = AddLine(m, 3);
  Polygon *p = MeshNewPolygon(m, Face(), 3, v.data(), 0);
  VMap *uv = VMapCreate(m, VMAP_TXUV);
  float cont[2] = {1, 1}, corner[2] = {2, 2};
  VMapSet(uv, v[0], cont);
  VMapSet(uv, v[1], cont);
  VMapPSet(uv, v[1], p, corner);
  // (lookup, point) -> first value; -1 for null.
  EXPECT_EQ(First(VMapGet(uv, v[0])), 1);
  EXPECT_EQ(First(VMapEval(uv, v[0], p)), 1);   // falls back to the continuous value
  EXPECT_EQ(First(VMapEGet(uv, v[0], p)), -1);  // does not
  EXPECT_EQ(First(VMapEGet(uv, v[0], nullptr)), 1);
  EXPECT_EQ(First(VMapEval(uv, v[1], p)), 2);
  EXPECT_EQ(First(VMapEGet(uv, v[1], p)), 2);
  EXPECT_EQ(First(VMapGet(uv, v[1])), 1);
  EXPECT_EQ(First(VMapEval(uv, v[2], p)), -1);
  EXPECT_EQ(VMapTestPolygon(uv, p), 0);  // the third corner has nothing
  VMapSet(uv, v[2], cont);
  EXPECT_EQ(VMapTestPolygon(uv, p), 1);
  Polygon *empty = MeshNewEmptyPolygon(m, Face(), 0);
  EXPECT_EQ(VMapTestPolygon(uv, empty), 1);
  // Corner values of one point, counted and dropped in this layer.
  Polygon *q = MeshNewPolygon(m, Face(), 3, v.data(), 1);
  VMapPSet(uv, v[1], q, corner);
  EXPECT_EQ(VMapNumDiscos(uv, v[1]), 2u);
  EXPECT_EQ(VMapNumDiscos(uv, v[0]), 0u);
  VMapUnsetDiscos(uv, v[1]);
  EXPECT_EQ(VMapNumDiscos(uv, v[1]), 0u);
  EXPECT_EQ(First(VMapEval(uv, v[1], p)), 1);
  EXPECT_EQ(First(VMapGet(uv, v[1])), 1);
  // Point-only types hold no corner values.
  VMap *w = VMapCreate(m, VMAP_WGHT);
  VMapSet(w, v[0], cont);
  EXPECT_EQ(VMapNumDiscos(w, v[0]), 0u);
  MeshDestroy(m);
}

TEST(VMapLookup, EdgeValuesAreFoundInEitherOrderWithoutFallback) {
  Mesh *m = MeshCreate();
  std::vector<Vertex *> v = AddLine(m, 3);
  VMap *e = VMapCreate(m, VMAP_EPCK);
  VMapESet(e, v[0], v[1], nullptr);
  EXPECT_NE(VMapEGet(e, v[0], v[1]), nullptr);
  EXPECT_NE(VMapEGet(e, v[1], v[0]), nullptr);
  EXPECT_NE(VMapEdgeEval(e, v[1], v[0]), nullptr);
  EXPECT_NE(VMapEval(e, v[1], v[0]), nullptr);
  EXPECT_EQ(VMapEdgeEval(e, v[1], v[2]), nullptr);
  VMapSet(e, v[2], nullptr);
  EXPECT_NE(VMapGet(e, v[2]), nullptr);
  EXPECT_EQ(VMapEval(e, v[2], v[1]), nullptr);  // no continuous fallback in an edge map
  MeshDestroy(m);
}

TEST(VMapLookup, InstanceLayersHideUnsetKeysAndPointsMadeInTheInstance) {
  Mesh *base = MeshCreate();
  std::vector<Vertex *> v = AddLine(base, 3);
  Polygon *p = MeshNewPolygon(base, Face(), 3, v.data(), 0);
  VMap *uv = VMapCreate(base, VMAP_TXUV);
  float a[2] = {1, 1}, corner[2] = {5, 5};
  for (Vertex *x : v)
    VMapSet(uv, x, a);
  VMapPSet(uv, v[2], p, corner);
  MeshInst *inst = MeshInstCreate(base, 0);
  VMap *layer = VMapEdit(inst, uv);
  VMapUnset(layer, v[0]);
  EXPECT_EQ(VMapGet(layer, v[0]), nullptr);
  EXPECT_EQ(First(VMapGet(uv, v[0])), 1);
  // A copied polygon finds the corner value stored for its source polygon.
  Polygon *c = MeshEditPolygon(inst, p);
  EXPECT_EQ(First(VMapEval(layer, v[2], c)), 5);
  EXPECT_EQ(First(VMapEGet(layer, v[2], c)), 5);
  // A point made in the instance never reads the source layer.
  double at[3] = {9, 9, 9};
  Vertex *fresh = MeshNewVertex(inst, at);
  float b[2] = {7, 7};
  VMapSet(layer, v[1], b);
  EXPECT_EQ(VMapGet(layer, fresh), nullptr);
  // Traversal: the instance layer's keys, then the source's except the unset one.
  std::multiset<std::pair<void *, void *>> keys;
  EXPECT_EQ(VMapTraverse(layer,
                         [](void *d, void *k1, void *k2) {
                           static_cast<std::multiset<std::pair<void *, void *>> *>(d)->insert({k1, k2});
                           return int32_t(0);
                         },
                         &keys),
            0);
  using K = std::pair<void *, void *>;
  EXPECT_EQ(keys, (std::multiset<K>{K(v[1], nullptr), K(v[1], nullptr), K(v[2], nullptr),
                                     K(v[2], p)}));
  // A non-zero visitor result ends the traversal.
  int calls = 0;
  EXPECT_EQ(VMapTraverse(layer, [](void *d, void *, void *) { return int32_t(++*static_cast<int *>(d)); },
                         &calls),
            1);
  EXPECT_EQ(calls, 1);
  MeshDestroy(base);
}

const float kVirtual[2] = {3, 4};
const float *CornerOnly(void *data, void *, void *second) {
  ++*static_cast<int *>(data);
  return second ? nullptr : kVirtual;
}

TEST(VMapLookup, VirtualMapsAnswerThroughTheirCallback) {
  Mesh *base = MeshCreate();
  std::vector<Vertex *> v = AddLine(base, 3);
  Polygon *p = MeshNewPolygon(base, Face(), 3, v.data(), 0);
  VMap *uv = VMapCreate(base, VMAP_TXUV);
  MeshInst *inst = MeshInstCreate(base, 0);
  int calls = 0;
  VMap *virt = VMapVirtualize(inst, uv, CornerOnly, &calls);
  EXPECT_EQ(VMapVirtualData(inst, uv), &calls);
  EXPECT_EQ(First(VMapGet(virt, v[0])), 3);
  EXPECT_EQ(First(VMapEval(virt, v[0], p)), 3);  // corner null, then the continuous call
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(VMapEGet(virt, v[0], p), nullptr);  // (a, b), then (b, a)
  EXPECT_EQ(calls, 5);
  EXPECT_EQ(VMapTraverse(virt, [](void *, void *, void *) { return int32_t(1); }, nullptr), 0);
  MeshDestroy(base);
}

}  // namespace
