// Mesh instances: copy-on-write of positions, lists and maps over a source,
// the chain queries, virtual maps and the destruction of whole chains.
#include <gtest/gtest.h>

#include "faultinject.h"
#include "meshtest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartMeshUnits, StopMeshUnits, true);

// Reads the point as mesh m sees it, so the same Vertex can give different answers for a source
// and its instance. A missing position comes back as an empty vector, which fails a comparison
// with three floats instead of dereferencing null.
std::vector<float> Pos(Mesh *m, Vertex *v) {
  const float *f = MeshVertexPosV(m, v);
  return f ? std::vector<float>(f, f + 3) : std::vector<float>();
}

TEST(MeshInst, PositionWrittenInAnInstanceLeavesTheSource) {
  Mesh *base = MeshCreate();
  std::vector<Vertex *> v = AddPoints(base, {1, 2, 3, 4, 5, 6});
  MeshInst *inst = MeshInstCreate(base, 0);
  EXPECT_EQ(Pos(inst, v[0]), (std::vector<float>{1, 2, 3}));
  // Fetched before the write below, so the layer that the write creates can be told apart from the
  // source's map.
  VMap *srcPos = VMapByIndex(base, VMAP_OPOS, 0);
  double to[3] = {7, 8, 9};
  MeshVertexSet(inst, v[0], to);
  EXPECT_EQ(Pos(inst, v[0]), (std::vector<float>{7, 8, 9}));
  EXPECT_EQ(Pos(base, v[0]), (std::vector<float>{1, 2, 3}));
  // Only v[0] has a value in the instance's layer; v[1] still falls through to the source's 4, 5,
  // 6.
  EXPECT_EQ(Pos(inst, v[1]), (std::vector<float>{4, 5, 6}));
  // The instance's position map is a layer over the source's, made without 0x8.
  VMap *layer = VMapByIndex(inst, VMAP_OPOS, 0);
  ASSERT_NE(layer, nullptr);
  EXPECT_NE(layer, srcPos);
  EXPECT_EQ(layer->hdr.link, srcPos);
  // Asking for a position map again returns the existing layer, so an instance never stacks a
  // second one over it here.
  EXPECT_EQ(VMapCreate(inst, VMAP_OPOS), layer);
  EXPECT_EQ(MeshInstRoot(inst), base);
  EXPECT_EQ(MeshInstSource(inst), base);
  MeshDestroy(base);
}

TEST(MeshInst, DeeperInstancesSeeAMiddleLayerMadeAfterTheyFirstRead) {
  Mesh *base = MeshCreate();
  std::vector<Vertex *> v = AddPoints(base, {1, 1, 1});
  MeshInst *mid = MeshInstCreate(base, 0);
  MeshInst *top = MeshInstCreate(mid, 0);
  // This read has to come before the middle mesh is written: it makes top resolve its positions to
  // the base's map, which the next write must then override.
  EXPECT_EQ(Pos(top, v[0]), (std::vector<float>{1, 1, 1}));  // cached: the base's map
  double to[3] = {2, 2, 2};
  MeshVertexSet(mid, v[0], to);  // the middle mesh gets a layer of its own
  EXPECT_EQ(Pos(top, v[0]), (std::vector<float>{2, 2, 2}));
  static float three[3] = {3, 3, 3};
  // The null map argument selects the positions, as the reads below show. The array is static
  // because the callback hands out a pointer to it.
  VMapVirtualize(mid, nullptr, [](void *, void *, void *) -> const float * { return three; }, nullptr);
  EXPECT_EQ(Pos(top, v[0]), (std::vector<float>{3, 3, 3}));
  EXPECT_EQ(Pos(base, v[0]), (std::vector<float>{1, 1, 1}));
  MeshDestroy(base);
}

TEST(MeshInst, SharedPointDeletedInAnInstanceStaysLiveInTheSource) {
  Mesh *base = MeshCreate();
  std::vector<Vertex *> v = AddLine(base, 4);
  MeshInst *inst = MeshInstCreate(base, 0);
  MeshBatchBegin(inst);
  MeshDeleteElement(inst, MESH_KIND_POINT, v[1]);
  MeshBatchEnd(inst);
  EXPECT_EQ(LivePoints(inst), (std::vector<Vertex *>{v[0], v[2], v[3]}));
  EXPECT_EQ(LivePoints(base), v);
  // Both meshes share this Vertex object, so a deleted flag set on it would remove the point from
  // the source as well. The instance has to keep the deletion to itself.
  EXPECT_EQ(v[1]->hdr.flags & MESH_ELT_DELETED, 0);
  EXPECT_EQ(MeshVrtByIndex(base, 1), v[1]);
  EXPECT_EQ(Pos(base, v[1]), (std::vector<float>{1, 0, 0}));
  MeshDestroy(base);
}

TEST(MeshInst, PointMadeInAnInstanceNeverConsultsTheSourceMap) {
  Mesh *base = MeshCreate();
  AddLine(base, 2);
  MeshInst *inst = MeshInstCreate(base, 0);
  double at[3] = {5, 5, 5};
  Vertex *p = MeshNewVertex(inst, at);
  VMap *srcPos = VMapByIndex(base, VMAP_OPOS, 0);
  EXPECT_EQ(VMapPGet(srcPos, p, nullptr), nullptr);
  EXPECT_EQ(MeshVrtCheck(base, p), 0);
  EXPECT_EQ(MeshVrtCheck(inst, p), 1);
  // Even a source value stored under the same address is not seen.
  float bogus[3] = {-1, -1, -1};
  VMapSet(srcPos, p, bogus);
  VMap *layer = VMapByIndex(inst, VMAP_OPOS, 0);
  // With the instance's own value gone, a lookup that fell through to the source would return the
  // -1, -1, -1 stored above.
  VMapUnset(layer, p);
  EXPECT_EQ(VMapPGet(layer, p, nullptr), nullptr);
  // Membership follows the position value: without one the instance disowns p, while the bogus
  // value makes the base accept it.
  EXPECT_EQ(MeshVrtCheck(inst, p), 0);
  EXPECT_EQ(MeshVrtCheck(base, p), 1);
  // Takes the planted value back. The element lists never changed: the base still has its 2 points
  // and the instance those 2 plus p, even though p has no position now.
  VMapUnset(srcPos, p);
  EXPECT_EQ(LivePoints(base).size(), 2u);
  EXPECT_EQ(LivePoints(inst).size(), 3u);
  MeshDestroy(base);
}

TEST(MeshInst, RemovedKeysHideTheParentAndLaterWritesShowAgain) {
  Mesh *base = MeshCreate();
  std::vector<Vertex *> v = AddLine(base, 2);
  VMap *w = VMapCreate(base, VMAP_WGHT);
  float one = 1.0f, two = 2.0f;
  VMapSet(w, v[0], &one);
  MeshInst *inst = MeshInstCreate(base, 0);
  VMap *layer = VMapEdit(inst, w);
  ASSERT_NE(layer, w);
  // Editing is idempotent, whether it is given the source's map or the layer itself.
  EXPECT_EQ(VMapEdit(inst, w), layer);
  EXPECT_EQ(VMapEdit(inst, layer), layer);
  EXPECT_EQ(*VMapPGet(layer, v[0], nullptr), 1.0f);
  // The layer must record the removal: a merely absent key would read the source's 1.0, as the
  // line above did.
  VMapUnset(layer, v[0]);
  EXPECT_EQ(VMapPGet(layer, v[0], nullptr), nullptr);
  EXPECT_EQ(*VMapPGet(w, v[0], nullptr), 1.0f);
  VMapSet(layer, v[0], &two);
  EXPECT_EQ(*VMapPGet(layer, v[0], nullptr), 2.0f);
  EXPECT_EQ(*VMapPGet(w, v[0], nullptr), 1.0f);
  MeshDestroy(base);
}

TEST(MeshInst, CornerValueOfTheCopiedPolygonIsFoundThroughTheCopy) {
  Mesh *base = MeshCreate();
  std::vector<Vertex *> v = AddLine(base, 3);
  Polygon *p = MeshNewPolygon(base, Face(), 3, v.data(), 0);
  VMap *uv = VMapCreate(base, VMAP_TXUV);
  float corner[2] = {0.25f, 0.75f};
  VMapPSet(uv, v[1], p, corner);
  MeshInst *inst = MeshInstCreate(base, 0);
  Polygon *c = MeshEditPolygon(inst, p);
  ASSERT_NE(c, p);
  VMap *layer = VMapEdit(inst, uv);
  // The value was stored under the pair (v[1], p), but the instance's polygon is the copy c, so
  // the lookup has to get from c back to p.
  const float *f = VMapPGet(layer, v[1], c);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f[1], 0.75f);
  EXPECT_EQ(VMapPGet(layer, v[1], nullptr), nullptr);  // no fall-back to continuous
  MeshDestroy(base);
}

TEST(MeshInst, EdgeValuesAreUnordered) {
  Mesh *m = MeshCreate();
  std::vector<Vertex *> v = AddLine(m, 2);
  VMap *e = VMapCreate(m, VMAP_EPCK);
  VMapESet(e, v[0], v[1], nullptr);
  // For an edge map the polygon argument carries the second point, hence the cast. The pair is set
  // as (v[0], v[1]) and found as (v[1], v[0]).
  EXPECT_NE(VMapPGet(e, v[1], (Polygon *)v[0]), nullptr);
  // An edge whose two ends are the same point is stored as that point's continuous value, found
  // with a null second key.
  VMapESet(e, v[1], v[1], nullptr);
  EXPECT_NE(VMapPGet(e, v[1], nullptr), nullptr);
  VMapEUnset(e, v[1], v[0]);
  EXPECT_EQ(VMapPGet(e, v[0], (Polygon *)v[1]), nullptr);
  MeshDestroy(m);
}

TEST(MeshInst, LayersOverLayersKeepOneRootAndEnumerateOnce) {
  Mesh *base = MeshCreate();
  MeshInst *a = MeshInstCreate(base, 0);
  MeshInst *b = MeshInstCreate(a, 0);
  EXPECT_EQ(MeshInstRoot(b), base);
  // The root's list holds the root itself plus every instance at any depth: base, a and b make 3.
  // That is why a, though it is the source of b, lists none.
  EXPECT_EQ(base->instances.count, 3u);
  EXPECT_EQ(a->instances.count, 0u);
  std::vector<Mesh *> seen;
  MeshEnumMeshInst(base, [](void *d, Mesh *m) { static_cast<std::vector<Mesh *> *>(d)->push_back(m); },
                   &seen);
  EXPECT_EQ(seen, (std::vector<Mesh *>{base, a, b}));
  EXPECT_EQ(MeshInstDelta(a), 0u);
  MeshChangeEvent(a, 0x20);
  EXPECT_EQ(MeshInstDelta(a), 0x20u);
  EXPECT_EQ(MeshIsVirtualized(a), 0);
  MeshDestroy(base);
}

// ---- Virtual maps and chain destruction ----------------------------------------

struct VirtualData {
  float value[3];
  int *released;
};

// Ignores which element is asked for, so every point reads the same value. The pointer leads into
// the caller's data, which must outlive the map.
const float *Eval(void *data, void *, void *) { return static_cast<VirtualData *>(data)->value; }
// Only counts the call; the data lives on the test's stack and is not freed.
void Release(void *data) { ++*static_cast<VirtualData *>(data)->released; }

TEST(MeshInst, VirtualPositionsComeFromTheCallback) {
  Mesh *base = MeshCreate();
  std::vector<Vertex *> v = AddLine(base, 2);
  MeshInst *inst = MeshInstCreate(base, 0);
  int released = 0;
  VirtualData d = {{9, 8, 7}, &released};
  VMap *virt = VMapVirtualizeF(inst, nullptr, Eval, Release, &d);
  ASSERT_NE(virt, nullptr);
  EXPECT_EQ(Pos(inst, v[1]), (std::vector<float>{9, 8, 7}));
  EXPECT_EQ(Pos(base, v[1]), (std::vector<float>{1, 0, 0}));
  EXPECT_EQ(VMapVirtualData(inst, nullptr), &d);
  EXPECT_EQ(VMapByIndex(inst, VMAP_OPOS, 0), virt);
  EXPECT_EQ(MeshIsVirtualized(inst), 1);
  // Virtualising the positions marks them as changed by itself; no change event was sent.
  EXPECT_EQ(MeshInstDelta(inst), 0x20u);
  // An instance of the virtualised one reads through it too.
  MeshInst *deeper = MeshInstCreate(inst, 0);
  EXPECT_EQ(Pos(deeper, v[0]), (std::vector<float>{9, 8, 7}));
  // Writing through a virtual map is refused and changes nothing.
  float f[3] = {0, 0, 0};
  VMapSet(virt, v[0], f);
  EXPECT_EQ(Pos(inst, v[0]), (std::vector<float>{9, 8, 7}));
  MeshDestroy(base);
  EXPECT_EQ(released, 1);
}

TEST(MeshInst, DestroyingABaseWithThreeLevelsReleasesEveryVirtualMapOnce) {
  Mesh *base = MeshCreate();
  std::vector<Vertex *> v = AddLine(base, 4);
  MeshNewPolygon(base, Face(), 4, v.data(), 0);
  int released = 0;
  VirtualData d1 = {{1, 1, 1}, &released}, d2 = {{2, 2, 2}, &released}, d3 = {{3, 3, 3}, &released};
  MeshInst *l1 = MeshInstCreate(base, 0);
  MeshInst *l2 = MeshInstCreate(l1, 1);
  MeshInst *l3 = MeshInstCreate(l2, 0);
  // Each level edits something of its own.
  double at[3] = {1, 2, 3};
  MeshVertexSet(l1, v[0], at);
  MeshEditPolygon(l2, MeshPolByIndex(l2, 0));
  MeshNewVertex(l3, at);
  VMapVirtualizeF(l1, nullptr, Eval, Release, &d1);
  VMapVirtualizeF(l2, VMapCreate(l2, VMAP_WGHT), Eval, Release, &d2);
  VMapVirtualizeF(l3, nullptr, Eval, Release, &d3);
  // Shares d3 but is made without a release callback, so it adds nothing to the count: four
  // virtual maps, three releases.
  VMapVirtualize(l3, VMapCreate(l3, VMAP_TXUV), Eval, &d3);
  // Created after the chain is built, so the events counted below come from the destruction: the
  // base and its three instances, 4 in all.
  PortRecorder meshes("meshes");
  MeshDestroy(base);
  EXPECT_EQ(released, 3);
  int destroyed = 0;
  for (const PortEvent &e : meshes.events)
    destroyed += e.code == MESH_NOTE_DESTROY;
  EXPECT_EQ(destroyed, 4);
}

TEST(MeshInst, EveryAllocationFailureOfAnInstanceIsTakenBack) {
  Mesh *base = MeshCreate();
  AddLine(base, 3);
  // These lists belong to the base and outlive each attempt, so they are sized before the sweep
  // starts.
  OrdSetMax(&base->instances, 16);
  OrdSetMax(&base->tracker->children, 16);
  OrdSetMax(&base->tracker->lists, 16);
  int64_t n = SweepAllocationFailures([](void *b) { MeshDestroy(MeshInstCreate((Mesh *)b, 1)); },
                                      base);
  EXPECT_GT(n, 0);
  EXPECT_EQ(base->lockCount, 0u);
  // The one entry left is the base itself; an instance left behind by a failed attempt would raise
  // the count.
  EXPECT_EQ(base->instances.count, 1u);
  MeshDestroy(base);
}

}  // namespace
