// The viewport buffers of mesh bins: per-bin counts against the OBJ files'
// material groups (python3-tinyobjloader), each polygon's slice of its
// bin's buffers against the mesh's own points, client lookups, in-place
// refreshes against a fresh build, and the point buffers.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <brevik/avb.h>
#include <talmor/mbin.h>
#include <talmor/pvmath.h>

#include "faultinject.h"
#include "meshfixture.h"
#include "meshtest.h"
#include "pyoracle.h"
#include "testbins.h"
#include "vbuftest.h"

namespace {

::testing::Environment *const gEnv =
    AddStartedEnvironment(StartMeshGeometryUnits, StopMeshGeometryUnits, true);


struct Bins {
  Bins() { MeshSetBinFunctions(&kTestBins); }
  ~Bins() { MeshSetBinFunctions(nullptr); }
};

int gInvalidations;
void CountInvalidation(void *) { gInvalidations++; }

// Per material in sorted order (no material: ''): the triangles (n - 2 a face) and corners (n a face) of its faces.
const char kCountOracle[] = R"(
pos, faces, mats, _ = fixture(sys.stdin.readline().strip())
out = []
mats = [x or '' for x in mats]
for m in sorted(set(mats)):
    fs = [f for f, n in zip(faces, mats) if n == m]
    out += [sum(len(f) - 2 for f in fs), sum(len(f) for f in fs)]
print(*out)
)";

// The polygon's vertices as the bin buffers hold them.
std::vector<float> Slice(MeshOT *ot, Polygon *p, uint32_t n) {
  uint32_t first = 0, prim = 0;
  AVB idx = nullptr;
  AVB pos = MeshVBGetPolyAVB(p, ot, &first, &idx, &prim);
  std::vector<float> all = Contents<float>(pos);
  if (!pos || all.size() < 3 * (first + n))
    return {};
  return std::vector<float>(all.begin() + 3 * first, all.begin() + 3 * (first + n));
}

TEST(BinBuffers, CountsPerBinMatchTheMaterialGroupsAndSlicesHoldThePolygonsPoints) {
  Bins bins;
  for (const char *name : {"cube", "torus", "sphere", "stairs"}) {
    SCOPED_TRACE(name);
    std::vector<double> o =
        RunPythonOracle((std::string(kPyFixtures) + kCountOracle).c_str(), FixturePath(name));
    FixtureMesh f = LoadFixture(name);
    MeshOT *ot = MeshVBValidate(f.mesh);
    ASSERT_NE(ot, nullptr);
    std::map<std::string, Polygon *> one;
    for (Polygon *p : f.polygons) {
      const char *m = PTagGet(p, PTAG_MATR);
      one[m ? m : ""] = p;
    }
    ASSERT_EQ(o.size(), 2 * one.size());
    uint32_t triangles = 0;
    size_t row = 0;
    for (auto &m : one) {
      MeshBin *bin = TestBinOf(nullptr, m.second);
      AVB pos = nullptr, nrm = nullptr, idx = nullptr;
      MeshVBClient *client = MeshVBClientRegister(1, 0, 1, 3);
      ASSERT_EQ(MeshVBGet(ot, client, bin, 1, &pos, &nrm, nullptr, &idx), 1);
      MeshVBClientRemove(client);
      EXPECT_EQ(Contents<uint32_t>(idx).size(), 3 * o[row]) << m.first;
      EXPECT_EQ(Contents<float>(pos).size(), 3 * o[row + 1]) << m.first;
      EXPECT_EQ(Contents<float>(nrm).size(), 3 * o[row + 1]) << m.first;
      triangles += (uint32_t)o[row];
      row += 2;
    }
    EXPECT_EQ(MeshVBGLPolyCount(f.mesh), (int32_t)triangles);
    // Each polygon's slice holds its own points, and its triangles index inside the slice.
    for (Polygon *p : f.polygons) {
      uint32_t n = MeshNumVrtInPol(p);
      std::vector<float> s = Slice(ot, p, n);
      ASSERT_EQ(s.size(), 3 * n);
      std::multiset<std::vector<float>> got, want;
      for (uint32_t k = 0; k < n; k++) {
        got.insert({s[3 * k], s[3 * k + 1], s[3 * k + 2]});
        double q[3];
        MeshVertexPos(f.mesh, MeshPolVrtByIndex(p, (int32_t)k), q);
        want.insert({(float)q[0], (float)q[1], (float)q[2]});
      }
      EXPECT_EQ(got, want);
      uint32_t first = 0, prim = 0;
      AVB idx = nullptr;
      MeshVBGetPolyAVB(p, ot, &first, &idx, &prim);
      std::vector<uint32_t> ix = Contents<uint32_t>(idx);
      for (uint32_t t = 3 * prim; t < 3 * (prim + n - 2); t++) {
        EXPECT_GE(ix[t], first);
        EXPECT_LT(ix[t], first + n);
      }
    }
    MeshDestroy(f.mesh);
  }
}

TEST(BinBuffers, ClientKindsFindTheirBuffers) {
  Bins bins;
  FixtureMesh f = LoadFixture("cube");
  MeshOT *ot = MeshVBValidate(f.mesh);
  ASSERT_NE(ot, nullptr);
  MeshBin *bin = TestBinOf(nullptr, f.polygons[0]);
  struct Case {
    int32_t kind;
    uint32_t normals;
    int32_t result;
    bool hasNormals;
    size_t indicesPer;  // floats or indices a primitive: 3 triangles, 2 outlines, 0 none
  } cases[] = {{0, 1, 1, true, 3}, {0, 0, 1, false, 3}, {1, 1, 1, true, 2}, {2, 1, 0, false, 0},
               {3, 0, 0, false, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.kind);
    MeshVBClient *client = MeshVBClientRegister(9, c.kind, c.normals, 3);
    AVB pos = (AVB)1, nrm = (AVB)1, idx = (AVB)1;
    EXPECT_EQ(MeshVBGet(ot, client, bin, 1, &pos, &nrm, nullptr, &idx), c.result);
    if (c.result) {
      EXPECT_NE(pos, nullptr);
      EXPECT_EQ(nrm != nullptr, c.hasNormals);
      size_t n = Contents<uint32_t>(idx).size();
      EXPECT_EQ(n % c.indicesPer, 0u);
      EXPECT_GT(n, 0u);
    } else {
      EXPECT_EQ(pos, nullptr);
    }
    // The hidden layer holds nothing of this bin.
    EXPECT_EQ(MeshVBGet(ot, client, bin, 0, &pos, &nrm, nullptr, &idx), 0);
    MeshVBClientRemove(client);
  }
  MeshDestroy(f.mesh);
}

TEST(BinBuffers, AValidBuildIsKeptAndFreeingRebuilds) {
  Bins bins;
  AVBClientSetInvalFunc(CountInvalidation, nullptr);
  FixtureMesh f = LoadFixture("torus");
  gInvalidations = 0;
  ASSERT_NE(MeshVBValidate(f.mesh), nullptr);
  EXPECT_EQ(gInvalidations, 1);
  ASSERT_NE(MeshVBValidate(f.mesh), nullptr);
  EXPECT_EQ(gInvalidations, 1) << "a second validation without a change builds nothing";
  int32_t triangles = MeshVBGLPolyCount(f.mesh);
  MeshVBFreeAVBs(f.mesh);
  EXPECT_EQ(MeshVBGetPolyAVB(f.polygons[0], MeshOTValidatePCount(f.mesh, nullptr), nullptr,
                             nullptr, nullptr),
            nullptr);
  ASSERT_NE(MeshVBValidate(f.mesh), nullptr);
  EXPECT_EQ(gInvalidations, 2);
  EXPECT_EQ(MeshVBGLPolyCount(f.mesh), triangles);
  AVBClientSetInvalFunc(nullptr, nullptr);
  MeshDestroy(f.mesh);
}

// The bin buffers of every polygon, in polygon order.
std::vector<float> AllSlices(Mesh *mesh, const std::vector<Polygon *> &polygons) {
  MeshOT *ot = MeshVBValidate(mesh);
  std::vector<float> out;
  for (Polygon *p : polygons) {
    std::vector<float> s = Slice(ot, p, MeshNumVrtInPol(p));
    out.insert(out.end(), s.begin(), s.end());
  }
  return out;
}

TEST(BinBuffers, MovedPointsAreRewrittenInPlaceAsAFreshBuildWritesThem) {
  Bins bins;
  for (uint32_t change : {(uint32_t)MESH_CHG_POSITIONS, (uint32_t)MESH_CHG_DELTA}) {
    SCOPED_TRACE(change);
    FixtureMesh f = LoadFixture("sphere");
    MeshOT *ot = MeshVBValidate(f.mesh);
    ASSERT_NE(ot, nullptr);
    AVB before = MeshVBGetPolyAVB(f.polygons[0], ot, nullptr, nullptr, nullptr);
    for (int k : {0, 5, 9}) {
      double q[3];
      MeshVertexPos(f.mesh, f.points[k], q);
      q[0] += 0.25, q[2] -= 0.125;
      MeshVertexSet(f.mesh, f.points[k], q);
      if (change == MESH_CHG_DELTA)
        MeshMarkVertex(f.points[k], 0x400);
    }
    MeshChangeEvent(f.mesh, change);
    std::vector<float> inPlace = AllSlices(f.mesh, f.polygons);
    EXPECT_EQ(MeshVBGetPolyAVB(f.polygons[0], ot, nullptr, nullptr, nullptr), before)
        << "the buffers stay the same buffers";
    MeshVBFreeAVBs(f.mesh);
    std::vector<float> fresh = AllSlices(f.mesh, f.polygons);
    ASSERT_FALSE(fresh.empty());
    EXPECT_EQ(inPlace, fresh);
    MeshDestroy(f.mesh);
  }
}

TEST(BinBuffers, PointBuffersHoldTheVisiblePointsInOrder) {
  FixtureMesh f = LoadFixture("cube");
  MeshMarkVertex(f.points[2], 0x8000);
  MeshOT *ot = MeshOTValidatePCount(f.mesh, nullptr);
  ASSERT_NE(ot, nullptr);
  uint32_t index = 99;
  AVB pos = MeshVBGetVrtAVB(f.points[3], ot, &index);
  ASSERT_NE(pos, nullptr);
  EXPECT_EQ(index, 2u) << "the hidden point takes no number";
  std::vector<float> all = Contents<float>(pos);
  ASSERT_EQ(all.size(), 3 * (f.points.size() - 1));
  for (size_t i = 0, k = 0; i < f.points.size(); i++) {
    if (i == 2)
      continue;
    double q[3];
    MeshVertexPos(f.mesh, f.points[i], q);
    for (int c = 0; c < 3; c++)
      EXPECT_EQ(all[3 * k + c], (float)q[c]);
    k++;
  }
  MeshDestroy(f.mesh);
}

}  // namespace
