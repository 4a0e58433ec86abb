// The face type's per-mesh preparation data: shared triangle lists, list
// room for larger faces, normal axes, the scratch size and the cases of the
// change mask.
#include <gtest/gtest.h>

#include "faultinject.h"
#include "meshtest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartMeshUnits, StopMeshUnits, true);

// Gives a polygon of the mesh that owns it a new point list.
void Repoint(Polygon *p, const std::vector<Vertex *> &points) {
  Vertex **list = MeshAllocVList((uint32_t)points.size());
  for (size_t i = 0; i < points.size(); i++)
    list[i] = points[i];
  MeshFreeVList(p->vertices, p->vertexCount);
  p->vertices = list;
  p->vertexCount = (uint16_t)points.size();
}

// A surface type of the code SUBD, a copy of the face type's record otherwise.
PolyType *SubdType() {
  static PolyType t = [] {
    PolyType s = *Face();
    s.code = POLYTYPE_CODE('S', 'U', 'B', 'D');
    return s;
  }();
  return &t;
}

int gMaterialCalls;
Mesh *gMaterialMesh;
void *MakeMaterials(Mesh *mesh) {
  gMaterialCalls++;
  gMaterialMesh = mesh;
  return nullptr;
}

TEST(FaceData, TrianglesShareOneListAndLargerFacesGetTheirOwn) {
  Mesh *m = MeshCreate();
  std::vector<Vertex *> v = AddPoints(m, {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 2, 0.5, 0, 0, 0, 1});
  Polygon *t1 = MeshNewPolygon(m, Face(), 3, v.data(), 0);
  Vertex *t2v[3] = {v[0], v[2], v[3]};
  Polygon *t2 = MeshNewPolygon(m, Face(), 3, t2v, 0);
  FACESetMaterials(MakeMaterials, nullptr, nullptr);
  FaceMeshData *d = FACEMetaCreate(m);
  FACESetMaterials(nullptr, nullptr, nullptr);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(gMaterialCalls, 1);
  EXPECT_EQ(gMaterialMesh, m);
  EXPECT_EQ(FACEPolygonData(d, t1), nullptr);
  EXPECT_EQ(FACEMetaValidate(d, m, 0x3), 1);
  const FacePolyData *a = FACEPolygonData(d, t1), *b = FACEPolygonData(d, t2);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->list, b->list);
  EXPECT_EQ(std::vector<uint16_t>(a->list, a->list + 3), (std::vector<uint16_t>{0, 1, 2}));
  EXPECT_EQ(a->capacity, 0u);
  EXPECT_TRUE(a->flags & FACE_TRIANGLES_VALID);
  EXPECT_EQ(a->flags & FACE_AXIS_MASK, 2);  // in the XY plane
  EXPECT_EQ(FACEScratchSize(d), 3u);

  // A triangle that becomes a quad gets a list of its own; a pentagon grows it.
  Repoint(t1, {v[0], v[1], v[2], v[3]});
  FACEMetaValidate(d, m, 0x8);  // the map list alone, same maps: nothing happens
  EXPECT_EQ(FACEPolygonData(d, t1)->capacity, 0u);
  FACEMetaValidate(d, m, 0x2);
  a = FACEPolygonData(d, t1);
  EXPECT_EQ(a->capacity, 6u);
  EXPECT_NE(a->list, b->list);
  EXPECT_FALSE(a->flags & FACE_TRIANGLES_VALID);
  Repoint(t1, {v[0], v[1], v[4], v[2], v[3]});
  FACEMetaValidate(d, m, 0x2);
  EXPECT_EQ(FACEPolygonData(d, t1)->capacity, 9u);
  EXPECT_EQ(FACEScratchSize(d), 5u);
  // Back to a quad: the larger list is kept.
  Repoint(t1, {v[0], v[1], v[2], v[3]});
  FACEMetaValidate(d, m, 0x2);
  EXPECT_EQ(FACEPolygonData(d, t1)->capacity, 9u);
  // Back to a triangle: the shared list again, the own one freed (ASan).
  Repoint(t1, {v[0], v[1], v[2]});
  FACEMetaValidate(d, m, 0x2);
  EXPECT_EQ(FACEPolygonData(d, t1)->list, b->list);
  FACEMetaFree(d);
  MeshDestroy(m);
}

TEST(FaceData, NormalAxesAndCollinearPoints) {
  Mesh *m = MeshCreate();
  struct Case {
    std::vector<double> xyz;
    int axis;
  } cases[] = {{{0, 0, 0, 0, 1, 0, 0, 1, 1}, 0},
               {{0, 0, 0, 0, 0, 1, 1, 0, 1}, 1},
               {{0, 0, 0, 1, 0, 0, 0, 1, 0}, 2},
               {{0, 0, 0, 1, 1, 1, 2, 2, 2}, 3},
               {{1, 1, 1, 1, 1, 1, 1, 1, 1}, 3}};
  std::vector<Polygon *> p;
  for (const Case &c : cases) {
    std::vector<Vertex *> v = AddPoints(m, c.xyz);
    p.push_back(MeshNewPolygon(m, Face(), 3, v.data(), 0));
  }
  FaceMeshData *d = FACEMetaCreate(m);
  FACEMetaValidate(d, m, 0x3);
  for (size_t i = 0; i < p.size(); i++)
    EXPECT_EQ(FACEPolygonData(d, p[i])->flags & FACE_AXIS_MASK, cases[i].axis) << i;
  FACEMetaFree(d);
  MeshDestroy(m);
}

TEST(FaceData, CageModeAndDeltaChangesChooseThePolygons) {
  Mesh *m = MeshCreate();
  std::vector<Vertex *> v = AddPoints(m, {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0});
  Polygon *face = MeshNewPolygon(m, Face(), 3, v.data(), 0);
  Polygon *subd = MeshNewPolygon(m, SubdType(), 4, v.data(), 0);
  FaceMeshData *d = FACEMetaCreate(m);
  FACEMetaValidate(d, m, 0x3);
  EXPECT_NE(FACEPolygonData(d, face), nullptr);
  EXPECT_EQ(FACEPolygonData(d, subd), nullptr);
  EXPECT_EQ(FACETypeList(d)[1], 0u);
  PolyTypeGetLevels(m)->subdCageMode = 1;
  FACEMetaValidate(d, m, 0x3);
  EXPECT_EQ(FACETypeList(d)[1], POLYTYPE_CODE('S', 'U', 'B', 'D'));
  ASSERT_NE(FACEPolygonData(d, subd), nullptr);
  EXPECT_EQ(FACEPolygonData(d, subd)->capacity, 6u);
  PolyTypeGetLevels(m)->subdCageMode = 0;

  // An incremental change prepares only the delta polygons.
  Vertex *q[4] = {v[0], v[1], v[2], v[3]};
  Polygon *quad = MeshNewPolygon(m, Face(), 4, q, 0);
  Polygon *other = MeshNewPolygon(m, Face(), 4, q, 0);
  MeshMarkPolygon(quad, MESH_MARK_DELTA);
  FACEMetaValidate(d, m, 0x20 | 0x80);
  ASSERT_NE(FACEPolygonData(d, quad), nullptr);
  EXPECT_EQ(FACEPolygonData(d, quad)->capacity, 6u);
  EXPECT_EQ(FACEPolygonData(d, other), nullptr);
  // 0x4000 alone prepares nothing.
  FACEMetaValidate(d, m, 0x4000);
  EXPECT_EQ(FACEPolygonData(d, other), nullptr);
  FACEMetaValidate(d, m, 0x20);
  EXPECT_NE(FACEPolygonData(d, other), nullptr);
  FACEMetaFree(d);
  MeshDestroy(m);
}

TEST(FaceData, EveryAllocationFailureOfTheRecordIsTakenBack) {
  Mesh *m = MeshCreate();
  AddLine(m, 3);
  // The slot arrays of the containers and the settings record stay once made.
  FACEMetaFree(FACEMetaCreate(m));
  int64_t n = SweepAllocationFailures(
      [](void *mesh) {
        FaceMeshData *d = FACEMetaCreate((Mesh *)mesh);
        if (!d)
          CkptRecover(KXe_OUTOFMEMORY);
        FACEMetaFree(d);
      },
      m);
  EXPECT_GT(n, 0);
  MeshDestroy(m);
}

void FreeEntryArm(void *d) { FACEMetaFree((FaceMeshData *)d); }

// A validation that fails at any allocation (the buffers, the polygon list its
// values are made from, the one block of values, a larger face's list) takes
// back what it made once the entry goes; the one that completes gives the
// faces their values and nothing else.
TEST(FaceData, EveryAllocationFailureOfAFirstValidationIsTakenBack) {
  Mesh *m = MeshCreate();
  std::vector<Vertex *> v = AddPoints(m, {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 0.5, 1.5, 0});
  Polygon *tri = MeshNewPolygon(m, Face(), 3, v.data(), 0);
  Polygon *quad = MeshNewPolygon(m, Face(), 4, v.data(), 0);
  Polygon *five = MeshNewPolygon(m, Face(), 5, v.data(), 0);
  Polygon *subd = MeshNewPolygon(m, SubdType(), 4, v.data(), 0);
  // What stays once made: the slot arrays and the mesh's own meta-data.
  FaceMeshData *warm = FACEMetaCreate(m);
  FACEMetaValidate(warm, m, 0x3);
  FACEMetaFree(warm);
  static Polygon *gPolygons[4];
  gPolygons[0] = tri, gPolygons[1] = quad, gPolygons[2] = five, gPolygons[3] = subd;
  int64_t n = SweepAllocationFailures(
      [](void *mesh) {
        FaceMeshData *d = FACEMetaCreate((Mesh *)mesh);
        if (!d)
          CkptRecover(KXe_OUTOFMEMORY);
        CkptArm1(1, FreeEntryArm, d);
        FACEMetaValidate(d, (Mesh *)mesh, 0x3);
        for (int i = 0; i < 3; i++) {
          const FacePolyData *e = FACEPolygonData(d, gPolygons[i]);
          EXPECT_TRUE(e && e->list) << i;
        }
        EXPECT_EQ(FACEPolygonData(d, gPolygons[3]), nullptr);
        EXPECT_EQ(FACEPolygonData(d, gPolygons[2])->capacity, 9u);
      },
      m);
  EXPECT_GT(n, 3);
  MeshDestroy(m);
}

}  // namespace
