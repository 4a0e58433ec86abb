// Copying meshes and elements: whole copies compared as structural dumps,
// reversal, copy masks, the copy map of a batch, instance copies and
// clones.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "faultinject.h"
#include "meshtest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartMeshUnits, StopMeshUnits, true);

TEST(MeshCopy, CopyReproducesTheMeshAndASecondCopyDoublesIt) {
  Mesh *src = MeshSample();
  Mesh *dst = MeshCreate();
  PortRecorder port(dst->port);
  MeshCopy(dst, src, 0);
  EXPECT_EQ(MeshDump(dst), MeshDump(src));
  EXPECT_EQ(port.CodesFor(dst), (std::vector<uint32_t>{0xB}));
  MeshCopy(dst, src, 0);
  EXPECT_EQ(MeshNumVrts(dst), 2 * MeshNumVrts(src));
  EXPECT_EQ(MeshNumPols(dst), 2 * MeshNumPols(src));
  EXPECT_EQ(VMapCount(dst, VMAP_TXUV), 1u);  // one map of the name
  EXPECT_EQ(VMapNumEntries(VMapFindPublic(dst, VMAP_TXUV, "Texture", 0)), 12u);
  // A clone of an instance holds what the instance shows.
  MeshInst *inst = MeshInstCreate(src, 0);
  Mesh *clone = MeshInstClone(inst);
  ASSERT_NE(clone, nullptr);
  EXPECT_EQ(MeshDump(clone), MeshDump(src));
  MeshDestroy(clone);
  MeshDestroy(src);
  MeshDestroy(dst);
}

TEST(MeshCopy, ReversalKeepsTheFirstPointAndSwapsTwoPointPolygons) {
  Mesh *src = MeshCreate();
  std::vector<Vertex *> v = AddLine(src, 3);
  Polygon *tri = MeshNewPolygon(src, Face(), 3, v.data(), 0);
  Polygon *two = MeshNewPolygon(src, OpenType(), 2, v.data(), 0);
  Mesh *dst = MeshCreate();
  MeshBatchBegin(dst);
  Polygon *rt = MeshCopyPolygon(dst, src, tri, 1);
  Polygon *r2 = MeshCopyPolygon(dst, src, two, 1);
  EXPECT_EQ(MeshCopyPolygon(dst, src, tri, 1), rt);  // recorded in the batch
  Vertex *a = (Vertex *)MeshCopyMapLookup(dst, v[0]), *b = (Vertex *)MeshCopyMapLookup(dst, v[1]),
         *c = (Vertex *)MeshCopyMapLookup(dst, v[2]);
  MeshBatchEnd(dst);
  EXPECT_EQ(std::vector<Vertex *>(rt->vertices, rt->vertices + 3), (std::vector<Vertex *>{a, c, b}));
  EXPECT_EQ(std::vector<Vertex *>(r2->vertices, r2->vertices + 2), (std::vector<Vertex *>{b, a}));
  EXPECT_EQ(MeshNumVrts(dst), 3u);  // shared points copied once
  // Outside a batch every point copy is a new point.
  EXPECT_NE(MeshCopyVertex(dst, src, v[0]), MeshCopyVertex(dst, src, v[0]));
  MeshDestroy(src);
  MeshDestroy(dst);
}

TEST(MeshCopy, CopyMaskKeepsMarkedElementsAndThePointsTheyUse) {
  Mesh *src = MeshCreate();
  std::vector<Vertex *> v = AddLine(src, 6);
  Polygon *p0 = MeshNewPolygon(src, Face(), 3, &v[0], 0);
  MeshNewPolygon(src, Face(), 3, &v[3], 0);
  MeshMarkPolygon(p0, 0x0010);
  MeshMarkVertex(v[5], 0x0010);
  MeshSetCopyMask(src, 0x0010);
  EXPECT_EQ(MeshCopyMask(src), 0x0010u);
  MeshInst *inst = MeshInstCreate(src, 0);
  EXPECT_EQ(MeshCopyMask(inst), 0x0010u);  // kept on the source
  Mesh *dst = MeshCreate();
  MeshCopy(dst, src, 0);
  EXPECT_EQ(MeshNumPols(dst), 1u);
  EXPECT_EQ(MeshNumVrts(dst), 4u);  // v5 and the three points of p0
  MeshSetCopyMask(src, 0);
  MeshDestroy(dst);
  MeshDestroy(src);
}

}  // namespace

namespace {

TEST(MeshKinds, KindsFlagsTemporaryMeshesUndoContextsAndLocks) {
  Mesh *m = MeshCreateTemp();
  EXPECT_EQ(MeshIsTemp(m), 1);
  MeshSetPreview(m);
  EXPECT_EQ(MeshIsPreview(m), 1);
  MeshSetAnimation(m);
  EXPECT_EQ(MeshIsAnimation(m), 1);
  EXPECT_EQ(MeshIsPreview(m), 0);
  Mesh *p = MeshCreate();
  EXPECT_EQ(MeshIsTemp(p), 0);
  MeshSetPreview(p);
  MeshSetGLFlags(p, 0x2000000, 1);
  EXPECT_EQ(MeshGLFlags(p), 0x1000000u);
  EXPECT_EQ(MeshIsPreview(p), 0);
  MeshSetGLFlags(p, 0x1000000, 0);
  EXPECT_EQ(MeshIsPreview(p), 1);
  MeshSetProcedural(p);
  EXPECT_EQ(MeshIsProcedural(p), 0);  // 0x18 | 0x21 is neither kind
  // The undo context sits on the root of the chain.
  MeshInst *a = MeshInstCreate(m, 0);
  MeshInst *b = MeshInstCreate(a, 0);
  int context;
  MeshSetUndoContext(b, &context);
  EXPECT_EQ(MeshGetUndoContext(m), &context);
  EXPECT_EQ(MeshGetUndoContext(a), &context);
  EXPECT_TRUE(MeshFlags(m) & MESH_UNDOABLE);
  MeshSetUndoContext(a, nullptr);
  EXPECT_FALSE(MeshFlags(m) & MESH_UNDOABLE);
  // The meta-data lock.
  EXPECT_EQ(MeshMetaTestLock(m, nullptr), 0);
  MeshSetMetaLock(m, nullptr, nullptr, 1);
  EXPECT_EQ(MeshMetaTestLock(m, nullptr), 1);
  MeshSetMetaLock(m, [](void *d, Mesh *, void *arg) { return int32_t(arg == d ? 7 : 0); }, &context, 1);
  EXPECT_EQ(MeshMetaTestLock(m, &context), 7);
  EXPECT_EQ(MeshMetaTestLock(m, nullptr), 0);
  MeshMetaSetFast(m, 3);
  EXPECT_EQ(MeshMetaFast(m), 3u);
  EXPECT_EQ(MeshMutex(m), nullptr);
  EXPECT_EQ(MeshEventPort(m), MeshPort(m));
  EXPECT_EQ(MeshBatchMask(m), 0xFFFFFFFFu);
  MeshBatchBegin(m);
  MeshChangeEvent(m, 0x20);
  EXPECT_EQ(MeshBatchMask(m) & 0x20u, 0x20u);
  MeshBatchEnd(m);
  MeshInsert();
  MeshDestroy(m);
  MeshDestroy(p);
}

}  // namespace
