// The face type's per-mesh preparation data: shared triangle lists, list
// room for larger faces, normal axes, the scratch size and the cases of the
// change mask.
#include <brevik/workq.h>
#include <gtest/gtest.h>

#include <tuple>

#include "faultinject.h"
#include "meshtest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartMeshUnits, StopMeshUnits, true);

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

// A mesh's face entry first asked for while memory runs out, at every budget
// that fails it: once memory is back, the next ask makes the entry and the
// faces get their values (a failed make must not leave the entry valid with
// nothing in it).
TEST(FaceData, AnEntryWhoseMakingFailedIsMadeAtTheNextAsk) {
  MeshMeta *face = (MeshMeta *)Face()->metaKind;
  ASSERT_NE(face, nullptr);
  // The slot arrays and settings that stay once made.
  {
    Mesh *warm = MeshCreate();
    AddLine(warm, 3);
    ASSERT_NE(MeshMetaValidate(face, warm), nullptr);
    MeshDestroy(warm);
  }
  int failed = 0;
  for (int64_t budget = 0;; budget++) {
    SCOPED_TRACE(budget);
    ASSERT_LT(budget, 200);
    Mesh *m = MeshCreate();
    std::vector<Vertex *> v = AddPoints(m, {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0});
    Polygon *quad = MeshNewPolygon(m, Face(), 4, v.data(), 0);
    FaultRun run = RunWithAllocationBudget(
        [](void *mesh) { MeshMetaValidate((MeshMeta *)Face()->metaKind, (Mesh *)mesh); }, m,
        budget);
    const int ended = run.code == 0 && run.counts.injected == 0;
    failed += !ended;
    FaceMeshData *d = (FaceMeshData *)MeshMetaValidate(face, m);
    EXPECT_NE(d, nullptr);
    if (d) {
      const FacePolyData *e = FACEPolygonData(d, quad);
      EXPECT_TRUE(e && e->list);
    }
    MeshDestroy(m);
    if (ended)
      break;
  }
  EXPECT_GT(failed, 0);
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


// A mesh of n by n cells, most of two triangles, the others a quad, a pentagon or a triangle
// on a line (no normal), and one two-point polygon; its points lie on a wavy sheet.
Mesh *MixedGrid(int n) {
  Mesh *m = MeshCreate();
  std::vector<double> xyz;
  for (int j = 0; j <= n; j++)
    for (int i = 0; i <= n; i++)
      xyz.insert(xyz.end(), {double(i), double(j), 0.25 * ((i * 7 + j * 5) % 4)});
  std::vector<Vertex *> v = AddPoints(m, xyz);
  auto at = [&](int i, int j) { return v[(size_t)(j * (n + 1) + i)]; };
  for (int j = 0; j < n; j++)
    for (int i = 0; i < n; i++) {
      Vertex *a = at(i, j), *b = at(i + 1, j), *c = at(i, j + 1), *d = at(i + 1, j + 1);
      switch ((i * 7 + j * 3) % 11) {
        case 8: {
          Vertex *q[4] = {a, b, d, c};
          MeshNewPolygon(m, Face(), 4, q, 0);
          break;
        }
        case 9: {
          Vertex *q[5] = {a, b, d, c, at(i, j + 1 < n ? j + 2 : j)};
          MeshNewPolygon(m, Face(), 5, q, 0);
          break;
        }
        case 10: {
          Vertex *q[3] = {a, b, at(i + 1 < n ? i + 2 : i, j)};
          MeshNewPolygon(m, Face(), 3, q, 0);
          break;
        }
        default: {
          Vertex *t1[3] = {a, b, d}, *t2[3] = {a, d, c};
          MeshNewPolygon(m, Face(), 3, t1, 0);
          MeshNewPolygon(m, Face(), 3, t2, 0);
        }
      }
    }
  MeshNewPolygon(m, Face(), 2, v.data(), 0);
  return m;
}

// Every fifth polygon of three to five points changed: a triangle becomes a quad (a list to
// make), a quad a triangle (its list freed), a pentagon a quad (its list kept).
void ChangeEveryFifth(Mesh *m) {
  std::vector<Polygon *> p = LivePolygons(m);
  for (size_t k = 0; k < p.size(); k += 5) {
    Vertex **v = p[k]->vertices;
    if (p[k]->vertexCount == 3)
      Repoint(p[k], {v[0], v[1], v[2], p[(k + 1) % p.size()]->vertices[0]});
    else if (p[k]->vertexCount == 4)
      Repoint(p[k], {v[0], v[1], v[2]});
    else if (p[k]->vertexCount == 5)
      Repoint(p[k], {v[0], v[1], v[2], v[3]});
  }
}

// What a validation left on each polygon: its flags, its list's room, and whether it has no
// list, the shared one or its own; then the scratch size.
using Prepared = std::vector<std::tuple<int, int, unsigned>>;
Prepared PreparedOf(Mesh *m, FaceMeshData *d) {
  Prepared out;
  for (Polygon *p : LivePolygons(m)) {
    const FacePolyData *e = FACEPolygonData(d, p);
    if (!e)
      out.emplace_back(-1, 0, 0u);
    else
      out.emplace_back(e->flags, e->list ? (e->capacity ? 2 : 1) : 0, e->capacity);
  }
  out.emplace_back(-2, 0, FACEScratchSize(d));
  return out;
}

// The polygon values of a large mesh, prepared in shares over the pool at several worker
// counts, on a first validation and after a change of point counts, are those one thread
// prepares, bit for bit.
TEST(FaceData, SharedPreparationAtEveryWorkerCountPreparesWhatOneThreadPrepares) {
  ASSERT_EQ(MTPoolPrepare(), 1);
  auto run = [](int32_t workers, Prepared *first, Prepared *changed) {
    const int32_t before = MeshWalkSetWorkers(workers);
    Mesh *m = MixedGrid(64);
    FaceMeshData *d = FACEMetaCreate(m);
    FACEMetaValidate(d, m, 0x3);
    *first = PreparedOf(m, d);
    ChangeEveryFifth(m);
    FACEMetaValidate(d, m, 0x2);
    *changed = PreparedOf(m, d);
    FACEMetaFree(d);
    MeshDestroy(m);
    MeshWalkSetWorkers(before);
  };
  Prepared wantFirst, wantChanged;
  run(1, &wantFirst, &wantChanged);
  // The fixture has what the shares must keep apart: more than the shared threshold, values
  // of every kind before and after the change.
  ASSERT_GT(wantFirst.size(), 5000u);
  for (int32_t workers : {2, 3, 8, 13}) {
    SCOPED_TRACE(workers);
    Prepared first, changed;
    run(workers, &first, &changed);
    EXPECT_TRUE(first == wantFirst);
    EXPECT_TRUE(changed == wantChanged);
  }
}

// A strip of count triangles in which the polygon at position at (none past the end) is one
// that gets no value: a two-point polygon, a quad of the SUBD type (no cage) or a pentagon
// deleted in the open batch the validation runs in.  Every other polygon has three points or
// more of the face type and must get a prepared value, whether the left-out one comes first,
// in the middle or last, on one thread and shared out; the buffers are sized for the
// triangles alone.
TEST(FaceData, EveryFacePolygonOfThreePointsOrMoreGetsAValueWhereverOneIsLeftOut) {
  MeshUndoSuspend quiet;
  ASSERT_EQ(MTPoolPrepare(), 1);
  enum Kind { kTwoPoints, kOtherType, kDeleted };
  const size_t count = 4200;
  struct Case {
    Kind kind;
    size_t at;
  } cases[] = {{kTwoPoints, count}, {kTwoPoints, 0},        {kTwoPoints, count / 2},
               {kTwoPoints, count - 1}, {kOtherType, 0}, {kOtherType, count / 3},
               {kOtherType, count - 1}, {kDeleted, 1},   {kDeleted, count - 2}};
  for (int32_t workers : {1, 8}) {
    const int32_t before = MeshWalkSetWorkers(workers);
    for (const Case &c : cases) {
      SCOPED_TRACE(testing::Message() << "workers " << workers << " kind " << c.kind << " at "
                                      << c.at);
      Mesh *m = MeshCreate();
      std::vector<double> xyz;
      for (size_t k = 0; k < count + 4; k++)
        xyz.insert(xyz.end(), {double(k / 2), double(k % 2), 0.1 * double(k % 3)});
      std::vector<Vertex *> v = AddPoints(m, xyz);
      std::vector<Polygon *> polygons;
      for (size_t k = 0; k < count; k++) {
        const int left = k == c.at;
        const uint32_t n = !left ? 3 : c.kind == kTwoPoints ? 2 : c.kind == kDeleted ? 5 : 4;
        polygons.push_back(MeshNewPolygon(m, left && c.kind == kOtherType ? SubdType() : Face(),
                                          n, v.data() + k, 0));
      }
      MeshBatchBegin(m);
      if (c.kind == kDeleted)
        MeshFreePolygon(m, polygons[c.at]);
      FaceMeshData *d = FACEMetaCreate(m);
      ASSERT_NE(d, nullptr);
      EXPECT_EQ(FACEMetaValidate(d, m, 0x3), 1);
      size_t wrong = 0;
      for (size_t k = 0; k < count; k++) {
        const FacePolyData *e = FACEPolygonData(d, polygons[k]);
        const int valued = e && e->list && (e->flags & FACE_TRIANGLES_VALID);
        wrong += k == c.at ? e != nullptr : !valued;
      }
      EXPECT_EQ(wrong, 0u);
      EXPECT_EQ(FACEScratchSize(d), 3u);
      FACEMetaFree(d);
      MeshBatchEnd(m);
      MeshDestroy(m);
    }
    MeshWalkSetWorkers(before);
  }
}

}  // namespace
