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

std::string PosText(Mesh *m, Vertex *v) {
  float f[3];
  MeshVertexPosF(m, v, f);
  std::ostringstream s;
  s << f[0] << "," << f[1] << "," << f[2];
  return s.str();
}

// A dump of what a mesh holds, independent of record addresses: points by
// position, polygons by their points' positions and tags, maps by name and
// type with their values keyed by positions (and polygon index).
std::string Dump(Mesh *m) {
  std::ostringstream out;
  std::vector<Vertex *> pts = LivePoints(m);
  std::vector<Polygon *> pols = LivePolygons(m);
  std::map<void *, std::string> key;
  for (Vertex *v : pts)
    key[v] = PosText(m, v);
  for (size_t i = 0; i < pols.size(); i++)
    key[pols[i]] = "#" + std::to_string(i);
  out << pts.size() << " points\n";
  for (Polygon *p : pols) {
    out << "poly";
    for (uint32_t k = 0; k < p->vertexCount; k++)
      out << " " << key[p->vertices[k]];
    for (uint32_t t : TagTypes(p))
      out << " [" << t << "=" << TagText(p, t) << "]";
    out << "\n";
  }
  for (uint32_t i = 0;; i++) {
    VMap *map = VMapXByIndex(m, nullptr, (int32_t)i);
    if (!map)
      break;
    if (VMapType(map) == VMAP_OPOS)
      continue;
    std::map<std::string, std::vector<float>> values;
    struct Ctx { std::map<void *, std::string> *key; std::map<std::string, std::vector<float>> *values; VMap *map; } c{&key, &values, map};
    VMapTraverse(map,
                 [](void *d, void *a, void *b) {
                   Ctx *c = static_cast<Ctx *>(d);
                   const float *f = VMapEGet(c->map, (Vertex *)a, b);
                   int n = VMapDimension(c->map);
                   (*c->values)[(*c->key)[a] + "|" + (b ? (*c->key)[b] : "-")] =
                       f ? std::vector<float>(f, f + n) : std::vector<float>{};
                   return int32_t(0);
                 },
                 &c);
    out << "map " << VMapType(map) << " " << (VMapPublicName(map) ? VMapPublicName(map) : "-")
        << "\n";
    for (auto &kv : values) {
      out << "  " << kv.first;
      for (float f : kv.second)
        out << " " << f;
      out << "\n";
    }
  }
  return out.str();
}

Mesh *Sample() {
  Mesh *m = MeshCreate();
  std::vector<Vertex *> v = AddPoints(m, {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 2, 0.5, 0});
  Vertex *quad[4] = {v[0], v[1], v[2], v[3]};
  Vertex *tri[3] = {v[1], v[4], v[2]};
  Polygon *q = MeshNewPolygon(m, Face(), 4, quad, 0);
  Polygon *t = MeshNewPolygon(m, Face(), 3, tri, 0);
  PTagSet(t, PTAG_MATR, "Steel");
  PTagSet(q, PTAG_PICK, "set A");
  VMap *uv = VMapFindPublic(m, VMAP_TXUV, "Texture", 1);
  for (int i = 0; i < 5; i++) {
    float f[2] = {float(i) / 4, float(i % 2)};
    VMapSet(uv, v[i], f);
  }
  float corner[2] = {0.9f, 0.9f};
  VMapPSet(uv, v[1], t, corner);
  VMap *w = VMapFindPublic(m, VMAP_WGHT, "Weight", 1);
  float half = 0.5f;
  VMapSet(w, v[4], &half);
  VMap *e = VMapCreate(m, VMAP_EPCK);
  VMapESet(e, v[0], v[1], nullptr);
  return m;
}

TEST(MeshCopy, CopyReproducesTheMeshAndASecondCopyDoublesIt) {
  Mesh *src = Sample();
  Mesh *dst = MeshCreate();
  PortRecorder port(dst->port);
  MeshCopy(dst, src, 0);
  EXPECT_EQ(Dump(dst), Dump(src));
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
  EXPECT_EQ(Dump(clone), Dump(src));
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
