// Copying meshes and elements: whole copies compared as structural dumps,
// reversal, copy masks, the copy map of a batch, instance copies and
// clones.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "faultinject.h"
#include "meshtest.h"

#include <brevik/matrix4.h>
#include <talmor/ptch.h>

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartMeshUnits, StopMeshUnits, true);

TEST(MeshCopy, CopyReproducesTheMeshAndASecondCopyDoublesIt) {
  Mesh *src = MeshSample();
  Mesh *dst = MeshCreate();
  PortRecorder port(dst->port);
  MeshCopy(dst, src, 0);
  EXPECT_EQ(MeshDump(dst), MeshDump(src));
  EXPECT_EQ(port.CodesFor(dst), (std::vector<uint32_t>{kMetaNote, 0xB}));
  MeshCopy(dst, src, 0);
  EXPECT_EQ(MeshNumVrts(dst), 2 * MeshNumVrts(src));
  EXPECT_EQ(MeshNumPols(dst), 2 * MeshNumPols(src));
  EXPECT_EQ(VMapCount(dst, VMAP_TXUV), 1u);  // one map of the name
  EXPECT_EQ(VMapCount(dst, VMAP_SUBV), 1u);
  EXPECT_EQ(VMapCount(dst, VMAP_BSPL), 1u);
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

struct PartialCase {
  const char *what;
  uint32_t options;
  bool dropTriangles;
  std::vector<uint32_t> mapTypes;  // the map types of the copy, positions and weight maps left out
  uint32_t event;
};

// The map types of a mesh, leaving out the positions and the two weight maps
// ("Subdivision", "B-Spline") that every new mesh carries.
std::vector<uint32_t> MapTypes(Mesh *m) {
  std::vector<uint32_t> types;
  for (int32_t i = 0; VMap *map = VMapXByIndex(m, nullptr, i); i++)
    if (VMapType(map) != VMAP_OPOS && VMapType(map) != VMAP_SUBV && VMapType(map) != VMAP_BSPL)
      types.push_back(VMapType(map));
  return types;
}

TEST(MeshCopy, PartialCopiesTakeMapsTagsMarksAndPositionsAsTheOptionsSay) {
  const PartialCase cases[] = {
      {"no map option: positions only", 0, false, {}, 0x3},
      {"UVs: the texture map and types no option names", MESH_COPY_UVS, false, {VMAP_TXUV, VMAP_EPCK}, 0xB},
      {"weights", MESH_COPY_WEIGHTS, false, {VMAP_WGHT, VMAP_EPCK}, 0xB},
      {"every map, tags, marks", MESH_COPY_MAPS | MESH_COPY_TAGS | MESH_COPY_MARKS, false,
       {VMAP_TXUV, VMAP_WGHT, VMAP_EPCK}, 0xB},
      {"a filter that drops triangles, moved by a matrix", MESH_COPY_MATRIX, true, {}, 0x3},
  };
  Mesh *src = MeshSample();
  MeshMarkPolygon(MeshPolByIndex(src, 0), 0x0020);
  MeshMarkVertex(MeshVrtByIndex(src, 2), 0x0020);
  Matrix4 move = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {10, 20, 30, 1}}};
  for (const PartialCase &c : cases) {
    SCOPED_TRACE(c.what);
    Mesh *dst = MeshCreate();
    PortRecorder port(dst->port);
    MeshCopyFilterFunc keepQuads = [](void *, Polygon *p, Polygon *, int32_t) {
      return int32_t(p->vertexCount != 3);
    };
    MeshCopyPartial(dst, src, c.dropTriangles ? keepQuads : nullptr, nullptr, c.options, &move);
    EXPECT_EQ(port.CodesFor(dst), (std::vector<uint32_t>{kMetaNote, c.event}));
    EXPECT_EQ(MeshNumVrts(dst), 5u);  // every point, whatever the filter keeps
    EXPECT_EQ(MeshNumPols(dst), c.dropTriangles ? 1u : 2u);
    EXPECT_EQ(MapTypes(dst), c.mapTypes);
    EXPECT_EQ(VMapCount(dst, VMAP_SUBV), 1u);
    EXPECT_EQ(VMapCount(dst, VMAP_BSPL), 1u);
    float f[3];
    MeshVertexPosF(dst, MeshVrtByIndex(dst, 4), f);
    EXPECT_EQ(f[0], c.options & MESH_COPY_MATRIX ? 12.0f : 2.0f);
    EXPECT_EQ(f[2], c.options & MESH_COPY_MATRIX ? 30.0f : 0.0f);
    Polygon *q = MeshPolByIndex(dst, 0);
    EXPECT_EQ(q->tagCount, c.options & MESH_COPY_TAGS ? MeshPolByIndex(src, 0)->tagCount : 0u);
    EXPECT_EQ(q->hdr.marks, c.options & MESH_COPY_MARKS ? 0x0020 : 0);
    EXPECT_EQ(q->vertices[2]->hdr.marks, c.options & MESH_COPY_MARKS ? 0x0020 : 0);
    MeshDestroy(dst);
  }
  // With every option the copy holds what MeshCopy gives.
  Mesh *all = MeshCreate(), *copy = MeshCreate();
  MeshCopyPartial(all, src, nullptr, nullptr, MESH_COPY_MAPS | MESH_COPY_TAGS, nullptr);
  MeshCopy(copy, src, 0);
  EXPECT_EQ(MeshDump(all), MeshDump(copy));
  MeshDestroy(all);
  MeshDestroy(copy);
  MeshDestroy(src);
}

TEST(MeshCopy, ProceduralSourcesGiveCornerValuesThroughTheirCopiedPolygons) {
  // The source's triangle is an instance's copy of its base's triangle; the
  // corner value sits on the base's polygon and reaches the copy only
  // through the polygon it was copied from.
  Mesh *base = MeshSample();
  MeshInst *inst = MeshInstCreate(base, 0);
  MeshSetProcedural(inst);
  Polygon *own = MeshEditPolygon(inst, MeshPolByIndex(inst, 1));
  ASSERT_NE(own, MeshPolByIndex(base, 1));
  Mesh *dst = MeshCreate();
  MeshCopyPartial(dst, inst, nullptr, nullptr, MESH_COPY_UVS, nullptr);
  VMap *uv = VMapFindPublic(dst, VMAP_TXUV, "Texture", 0);
  ASSERT_NE(uv, nullptr);
  const float *c = VMapPGet(uv, MeshPolByIndex(dst, 1)->vertices[0], MeshPolByIndex(dst, 1));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c[0], 0.9f);
  MeshDestroy(dst);
  MeshDestroy(base);
}

TEST(MeshCopy, AttributeCopiesTakeTheCurveSettingsForBezierToo) {
  Mesh *src = MeshCreate(), *dst = MeshCreate();
  SUBDSetLevel(src, 5);
  SUBDSetLinearUV(src, 1);
  SPCHSetLevel(src, 4);
  CURVSetLevel(src, 6);
  CURVSetMaxAngle(src, 0, 0.25);
  CURVSetMaxAngle(src, 1, 0.125);
  BEZRSetMaxAngle(src, 0, 0.5);  // not read
  PSUBSetLevel(src, 3);
  PSUBSetBoundRule(src, 2);
  PSUBSetMultiReso(src, 1);
  MeshCopyAttrs(dst, src);
  PolyTypeLevels *l = PolyTypeGetLevels(dst);
  EXPECT_EQ(SUBDGetLevel(dst), 5);
  EXPECT_EQ(SUBDGetLinearUV(dst), 1);
  EXPECT_EQ(SPCHGetLevel(dst), 4);
  // Levels clamp to 2; each angle setter sets both angles, so the last one stands.
  EXPECT_EQ(CURVGetLevel(dst), 2);
  EXPECT_EQ(l->curvAngle, 0.125f);
  EXPECT_EQ(l->curvRenderAngle, 0.125f);
  EXPECT_EQ(l->bezrAngle, 0.125f);
  EXPECT_EQ(l->bezrRenderAngle, 0.125f);
  EXPECT_EQ(PSUBGetLevel(dst), 3);
  EXPECT_EQ(l->psubCurrentLevel, 3);
  EXPECT_EQ(PSUBGetBoundRule(dst), 2);
  EXPECT_EQ(PSUBGetMultiReso(dst), 1);
  MeshDestroy(src);
  MeshDestroy(dst);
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
