// Connected parts, orphan points and mark clearing over the element index;
// UV parts and their UDIM tiles, and the UV-space mesh map they grow over.
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <brevik/avb.h>

#include "dbcapture.h"
#include "faultinject.h"
#include "meshfixture.h"
#include "meshtest.h"
#include "pyoracle.h"
#include "talmor/pvedit.h"
#include "talmor/pvmath.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartMeshUnits, StopMeshUnits, true);

const uint32_t kPoly = 0x504F4C59, kVerx = 0x56455258, kEdge = 0x45444745;

// Three shells with their points interleaved in point order, and orphans
// (points 3 and 11).  Shell A: two triangles; shell B: a quad and a
// triangle; shell C: one triangle.
const std::vector<std::vector<int>> kFaces = {
    {0, 4, 8}, {4, 8, 12}, {1, 5, 9, 13}, {5, 9, 2}, {6, 10, 7}};
const int kPoints = 14;
const int kShell[5] = {0, 0, 1, 1, 2};

struct Shells {
  Mesh *mesh;
  std::vector<Vertex *> v;
  std::vector<Polygon *> p;
};

Shells MakeShells() {
  Shells s;
  s.mesh = MeshCreate();
  std::vector<double> xyz;
  for (int i = 0; i < kPoints; i++)
    xyz.insert(xyz.end(), {double(i), double(i % 3), 0});
  s.v = AddPoints(s.mesh, xyz);
  for (const auto &f : kFaces) {
    std::vector<Vertex *> q;
    for (int i : f)
      q.push_back(s.v[i]);
    s.p.push_back(MeshNewPolygon(s.mesh, Face(), (uint32_t)q.size(), q.data(), 0));
  }
  MeshChangeEvent(s.mesh, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
  return s;
}

// scipy's components of the point adjacency, relabelled by first point.
const char *const kComponents = R"(
import sys
import numpy as np
from scipy.sparse import coo_matrix
from scipy.sparse.csgraph import connected_components
data = sys.stdin.read().split('|')
n = int(data[0])
rows, cols = [], []
for face in data[1:]:
    f = [int(x) for x in face.split()]
    for i in range(len(f)):
        rows.append(f[i]); cols.append(f[(i + 1) % len(f)])
g = coo_matrix((np.ones(len(rows)), (rows, cols)), shape=(n, n))
_, labels = connected_components(g, directed=False)
order = {}
print(' '.join(str(order.setdefault(l, len(order))) for l in labels))
)";

TEST(MeshParts, PointPartsMatchScipyComponentsAndOrphans) {
  Shells s = MakeShells();
  MeshIndexTable *t = MeshIndexValidate(s.mesh);
  std::string input = std::to_string(kPoints);
  for (const auto &f : kFaces) {
    input += "|";
    for (int i : f)
      input += " " + std::to_string(i);
  }
  std::vector<double> want = RunPythonOracle(kComponents, input);
  ASSERT_EQ(want.size(), (size_t)kPoints);
  EXPECT_EQ(MeshElementPartCount(t), 5);  // three shells and two orphans
  for (int i = 0; i < kPoints; i++)
    EXPECT_EQ(MeshVertexPart(t, s.v[i]), (int32_t)want[i]) << "point " << i;
  for (size_t i = 0; i < s.p.size(); i++)
    EXPECT_EQ(MeshPolygonPart(t, s.p[i]), MeshVertexPart(t, s.p[i]->vertices[0]));
  EXPECT_EQ(MeshVertexPart(t, nullptr), -1);

  ASSERT_EQ(MeshNumOrphanVrts(t), 2);
  EXPECT_EQ(MeshOrphanVertexByIndex(t, 0), s.v[3]);
  EXPECT_EQ(MeshOrphanVertexByIndex(t, 1), s.v[11]);
  EXPECT_EQ(MeshOrphanVertexByIndex(t, 2), nullptr);
  EXPECT_EQ(MeshOrphanVertexByIndex(t, -1), nullptr);
  MeshDestroy(s.mesh);
}

TEST(MeshParts, MarkedPolygonFloodsAndKindChanges) {
  Shells s = MakeShells();
  MeshIndexTable *t = MeshIndexValidate(s.mesh);
  for (size_t i = 0; i < s.p.size(); i++)
    if (kShell[i] != 1)
      MeshMarkPolygon(s.p[i], 0x1);
  // Marked shells A and C form two parts, unmarked shell B one; orphans none.
  EXPECT_EQ(MeshElementMarkPartCount(t, kPoly, 0x1), 3);
  EXPECT_EQ(MeshVertexPart(t, s.v[0]), 0);
  EXPECT_EQ(MeshVertexPart(t, s.v[6]), 1);
  EXPECT_EQ(MeshVertexPart(t, s.v[1]), 2);
  // The same kind and mode keep the parts: no flood marks the points again.
  MeshClearVertexMarks(t, 0x8);
  EXPECT_EQ(MeshElementMarkPartCount(t, kPoly, 0x1), 3);
  EXPECT_EQ(s.v[0]->hdr.marks & 0x8, 0);
  EXPECT_EQ(MeshElementPartCount(t), 5);
  // 'VERX' with a point mode: marked points among themselves.
  MeshMarkVertex(s.v[0], 0x2);
  MeshMarkVertex(s.v[4], 0x2);
  MeshMarkVertex(s.v[3], 0x2);
  // Marked {0, 4} and {3}, then unmarked {1, 2, 5, 9, 13}, {6, 7, 10}, {8, 12}, {11}.
  EXPECT_EQ(MeshElementMarkPartCount(t, kVerx, 0x2), 6);
  EXPECT_EQ(MeshVertexPart(t, s.v[8]), 4);
  MeshDestroy(s.mesh);
}

TEST(MeshParts, ClearMarksReachesBitsSetAfterValidation) {
  Shells s = MakeShells();
  MeshIndexTable *t = MeshIndexValidate(s.mesh);
  EXPECT_EQ(MeshClearVertexMarks(t, 0x40), 0);
  MeshMarkVertex(s.v[5], 0x40);
  MeshMarkPolygon(s.p[2], 0x40);
  EXPECT_EQ(MeshClearVertexMarks(t, 0x40), 1);
  EXPECT_EQ(s.v[5]->hdr.marks & 0x40, 0);
  EXPECT_EQ(s.p[2]->hdr.marks & 0x40, 0x40);
  EXPECT_EQ(MeshClearPolygonMarks(t, 0x40), 1);
  EXPECT_EQ(s.p[2]->hdr.marks & 0x40, 0);
  MeshDestroy(s.mesh);
}

TEST(MeshParts, ConcurrentRequestsAgree) {
  Mesh *mesh = QuadGrid(20);
  MeshIndexTable *t = MeshIndexValidate(mesh);
  MeshICValidate(mesh);
  std::vector<std::thread> threads;
  std::vector<int32_t> counts(8, -2);
  uint32_t before = MeshPartsComputeCount();
  for (int i = 0; i < 8; i++)
    threads.push_back(EngineThread([t, &counts, i] { counts[i] = MeshElementPartCount(t); }));
  for (auto &th : threads)
    th.join();
  for (int32_t c : counts)
    EXPECT_EQ(c, 1);
  EXPECT_EQ(MeshPartsComputeCount() - before, 1u);
  for (int i = 0; i < 21 * 21; i += 37)
    EXPECT_EQ(MeshVertexPart(t, LivePoints(mesh)[i]), 0);
  MeshDestroy(mesh);
}


// Indices follow the mesh's enumeration at the last topology change: a
// position change keeps them, a deletion renumbers without gaps.
TEST(MeshIndices, DenseInMeshOrderAndRenumberedByTopologyOnly) {
  Shells s = MakeShells();
  MeshIndexTable *t = MeshIndexValidate(s.mesh);
  for (int i = 0; i < kPoints; i++)
    EXPECT_EQ(MeshVertexIndex(t, MeshVrtByIndex(s.mesh, i)), i);
  for (int i = 0; i < 5; i++)
    EXPECT_EQ(MeshPolygonIndex(t, MeshPolByIndex(s.mesh, i)), i);
  double p[3] = {5, 5, 5};
  MeshVertexSet(s.mesh, s.v[0], p);
  MeshChangeEvent(s.mesh, MESH_CHG_POSITIONS);
  EXPECT_EQ(MeshIndexValidate(s.mesh), t);
  EXPECT_EQ(MeshVertexIndex(t, s.v[0]), 0);
  EXPECT_EQ(MeshPolygonIndex(t, s.p[4]), 4);
  MeshDeleteElement(s.mesh, MESH_KIND_POLYGON, s.p[1]);
  MeshChangeEvent(s.mesh, MESH_CHG_POLYGONS);
  t = MeshIndexValidate(s.mesh);
  EXPECT_EQ(MeshPolygonIndex(t, s.p[1]), -1);
  for (int i = 0; i < 4; i++)
    EXPECT_EQ(MeshPolygonIndex(t, MeshPolByIndex(s.mesh, i)), i);
  EXPECT_EQ(MeshPolygonIndex(t, s.p[4]), 3);
  // Point 12 now belongs to no polygon.
  EXPECT_EQ(MeshNumOrphanVrts(t), 3);
  Mesh *empty = MeshCreate();
  MeshIndexTable *none = MeshIndexValidate(empty);
  EXPECT_EQ(MeshVertexIndex(none, s.v[0]), -1);
  EXPECT_EQ(MeshElementPartCount(none), 0);
  EXPECT_EQ(MeshNumOrphanVrts(none), 0);
  MeshDestroy(empty);
  MeshDestroy(s.mesh);
}

// Edge floods: marked edges form parts among themselves first, then the
// unmarked edges among the points the first flood did not reach.  Each
// case: the marked point pairs, the count, and the parts of some points.
TEST(MeshParts, EdgeFloodsByMarkedEdges) {
  struct Case {
    std::vector<std::pair<int, int>> marked;
    int32_t count;
    std::vector<std::pair<int, int32_t>> parts;  // point, part
  };
  const Case cases[] = {
      // Marked {0, 4} and {9, 13}; unmarked {8, 12}, {1, 5, 2}, {6, 10, 7}.
      {{{0, 4}, {9, 13}}, 5, {{0, 0}, {4, 0}, {9, 1}, {13, 1}, {8, 2}, {12, 2}, {1, 3}, {2, 3},
                              {6, 4}, {7, 4}}},
      // Nothing marked: the three shells by their unmarked edges.
      {{}, 3, {{0, 0}, {12, 0}, {1, 1}, {2, 1}, {6, 2}}},
      // A marked path 6-10-7 across shell C, and 5-2 of shell B.
      {{{6, 10}, {10, 7}, {5, 2}}, 4, {{5, 0}, {2, 0}, {6, 1}, {7, 1}, {0, 2}, {1, 3}, {9, 3}}},
  };
  for (const Case &c : cases) {
    Shells s = MakeShells();
    MeshIndexTable *t = MeshIndexValidate(s.mesh);
    MeshEdgeTable *edges = MeshEdgesAllocate(s.mesh);
    for (auto [a, b] : c.marked) {
      MeshEdge *e = MeshGetEdge(s.mesh, edges, s.v[a], s.v[b]);
      ASSERT_NE(e, nullptr);
      MeshMarkEdge(e, 0x1);
    }
    EXPECT_EQ(MeshElementMarkPartCount(t, kEdge, 0x1), c.count);
    for (auto [point, part] : c.parts)
      EXPECT_EQ(MeshVertexPart(t, s.v[point]), part) << "point " << point;
    // The whole mesh again: three shells and two orphans.
    EXPECT_EQ(MeshElementPartCount(t), 5);
    MeshDestroy(s.mesh);
  }
}

// scipy's components of the faces that share a UV point (a texture
// coordinate, merged by equal value), relabelled from 1 by first face, and
// each face's tile 1001 + trunc(u) + 10 trunc(v) of its float32 mean UV.
// For each OBJ file named on a line of the input: its face count, then the
// part and tile of every face in file order.
const char *const kUVIslands = R"(
from scipy.sparse import coo_matrix
from scipy.sparse.csgraph import connected_components
out = []
for path in sys.stdin.read().split():
    tex, faces = uv_fixture(path)
    key, rows, cols = {}, [], []
    for f, corners in enumerate(faces):
        for t in corners:
            k = key.setdefault((float(tex[t][0]), float(tex[t][1])), len(key))
            rows.append(f)
            cols.append(len(faces) + k)
    n = len(faces) + len(key)
    g = coo_matrix((np.ones(len(rows)), (rows, cols)), shape=(n, n))
    _, labels = connected_components(g, directed=False)
    order = {}
    out.append(str(len(faces)))
    for f, corners in enumerate(faces):
        part = order.setdefault(labels[f], len(order) + 1)
        mean = np.mean(tex[corners], axis=0, dtype=np.float32)
        out.append('%d %d' % (part, 1001 + int(np.trunc(mean[0])) + 10 * int(np.trunc(mean[1]))))
print(' '.join(out))
)";

TEST(MeshUVParts, IslandsAndTilesMatchScipy) {
  const char *const names[] = {"sphere", "cube", "cylinder", "udim"};
  std::string input;
  for (const char *name : names)
    input += FixturePath(name) + "\n";
  std::vector<double> all = RunPythonOracle((std::string(kPyFixtures) + kUVIslands).c_str(), input);
  size_t at = 0;
  for (const char *name : names) {
    SCOPED_TRACE(name);
    FixtureMesh f = LoadFixture(name);
    ASSERT_NE(f.uv, nullptr);
    ASSERT_LT(at, all.size());
    size_t faces = (size_t)all[at];
    ASSERT_EQ(faces, f.polygons.size());
    ASSERT_LE(at + 1 + 2 * faces, all.size());
    std::vector<double> want(all.begin() + at + 1, all.begin() + at + 1 + 2 * faces);
    at += 1 + 2 * faces;
    MeshUVParts *parts = MeshUVPartValidate(f.mesh, f.uv);
    ASSERT_NE(parts, nullptr);
    std::map<uint32_t, std::set<int32_t>> tiles;
    std::set<int32_t> allTiles;
    for (size_t i = 0; i < f.polygons.size(); i++) {
      EXPECT_EQ(MeshPolygonUVPart(parts, f.polygons[i]), (uint32_t)want[2 * i]) << "face " << i;
      tiles[(uint32_t)want[2 * i]].insert((int32_t)want[2 * i + 1]);
      allTiles.insert((int32_t)want[2 * i + 1]);
    }
    ASSERT_EQ(MeshUVPartCount(parts), tiles.size());
    for (uint32_t p = 0; p <= tiles.size() + 1; p++)
      for (int32_t tile : allTiles)
        EXPECT_EQ(MeshPartToUDIM(parts, p, tile), tiles.count(p) && tiles[p].count(tile) ? 1 : 0)
            << "part " << p << " tile " << tile;
    // A second request finds the same record, parts kept.
    EXPECT_EQ(MeshUVPartValidate(f.mesh, f.uv), parts);
    MeshDestroy(f.mesh);
  }
}

// The bin's part buffer: in the bin's depth-first walk order, each polygon's run of drawn
// vertices holds scipy's island number of the face.
TEST(MeshUVParts, BinBufferHoldsEachPolygonsIslandPerDrawnVertex) {
  const std::string input = FixturePath("udim") + "\n";
  std::vector<double> all = RunPythonOracle((std::string(kPyFixtures) + kUVIslands).c_str(), input);
  FixtureMesh f = LoadFixture("udim");
  ASSERT_EQ(all.size(), 1 + 2 * f.polygons.size());
  // Each face draws its own corners: their count in the file.
  std::vector<double> corners = RunPythonOracle(
      (std::string(kPyFixtures) +
       "tex, faces = uv_fixture(sys.stdin.read().split()[0])\n"
       "print(' '.join(str(len(c)) for c in faces))\n")
          .c_str(),
      input);
  ASSERT_EQ(corners.size(), f.polygons.size());
  std::map<Polygon *, std::pair<float, size_t>> island;
  for (size_t i = 0; i < f.polygons.size(); i++)
    island[f.polygons[i]] = {(float)all[1 + 2 * i], (size_t)corners[i]};
  // Without bin functions every polygon lies in the null bin; each polygon's run of the bin's
  // vertices (from its first vertex in the bin buffers) holds its island.
  AVB buffer = MeshVBGenerateUVPartAVB(f.mesh, nullptr, f.uv);
  ASSERT_NE(buffer, nullptr);
  MeshOT *ot = MeshVBValidate(f.mesh);
  ASSERT_NE(ot, nullptr);
  uint32_t count = 0, components = 0;
  const float *got = (const float *)AVBGetSystemData(buffer, nullptr, &count, &components, nullptr);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(components, 1u);
  size_t total = 0;
  for (auto &i : island)
    total += i.second.second;
  ASSERT_EQ(count, total);
  for (Polygon *p : f.polygons) {
    uint32_t first = 0;
    ASSERT_NE(MeshVBGetPolyAVB(p, ot, &first, nullptr, nullptr), nullptr);
    ASSERT_LE(first + island[p].second, count);
    for (size_t k = 0; k < island[p].second; k++)
      EXPECT_EQ(got[first + k], island[p].first);
  }
  AVBDestroy(buffer);
  // A bin the octree has no entry for.
  static char other;
  EXPECT_EQ(MeshVBGenerateUVPartAVB(f.mesh, &other, f.uv), nullptr);
  // An allocation failure while the buffer is made takes back the counter and the buffer.
  auto op = [](void *data) {
    FixtureMesh *f = (FixtureMesh *)data;
    AVB b = MeshVBGenerateUVPartAVB(f->mesh, nullptr, f->uv);
    if (!b)
      CkptRecover(KXe_FAILED);
    AVBDestroy(b);
  };
  EXPECT_GT(SweepAllocationFailures(op, &f), 0);
  MeshDestroy(f.mesh);
}

TEST(MeshUVParts, EditsRecomputeAndMapListChangesRebuild) {
  FixtureMesh f = LoadFixture("cube");
  MeshUVParts *parts = MeshUVPartValidate(f.mesh, f.uv);
  ASSERT_EQ(MeshUVPartCount(parts), 6u);
  // Faces 0 and 2 share points 4 and 5: give face 2 face 0's UVs there.
  for (Vertex *v : {f.points[4], f.points[5]})
    VMapPSet(f.uv, v, f.polygons[2], VMapEval(f.uv, v, f.polygons[0]));
  MeshChangeEvent(f.mesh, MESH_CHG_UVBOUND);
  parts = MeshUVPartValidate(f.mesh, f.uv);
  EXPECT_EQ(MeshUVPartCount(parts), 5u);
  EXPECT_EQ(MeshPolygonUVPart(parts, f.polygons[2]), 1u);
  EXPECT_EQ(MeshPolygonUVPart(parts, f.polygons[1]), 2u);
  // A polygon that loses its UVs belongs to no part.
  for (uint32_t k = 0; k < 4; k++)
    VMapPUnset(f.uv, MeshPolVrtByIndex(f.polygons[5], (int32_t)k), f.polygons[5]);
  MeshChangeEvent(f.mesh, MESH_CHG_UVBOUND);
  parts = MeshUVPartValidate(f.mesh, f.uv);
  EXPECT_EQ(MeshUVPartCount(parts), 4u);
  EXPECT_EQ(MeshPolygonUVPart(parts, f.polygons[5]), 0u);
  // A map-list change drops the records; the next request builds again.
  VMapCreate(f.mesh, VMAP_TXUV);
  MeshChangeEvent(f.mesh, MESH_CHG_MAPLIST);
  parts = MeshUVPartValidate(f.mesh, f.uv);
  EXPECT_EQ(MeshUVPartCount(parts), 4u);
  EXPECT_EQ(MeshPolygonUVPart(parts, f.polygons[3]), 3u);
  // A map name the mesh lacks: a record without parts.
  Mesh *other = MeshCreate();
  VMap *missing = VMapFindPublic(other, VMAP_TXUV, "elsewhere", 1);
  MeshUVParts *none = MeshUVPartValidate(f.mesh, missing);
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(MeshUVPartCount(none), 0u);
  EXPECT_EQ(MeshPolygonUVPart(none, f.polygons[0]), 0u);
  EXPECT_EQ(MeshPartToUDIM(none, 1, 1001), 0);
  EXPECT_EQ(MeshPolygonUVPart(parts, nullptr), 0u);
  MeshDestroy(other);
  MeshDestroy(f.mesh);
}

// Two quads of points of their own whose UV squares meet at one corner
// (0.5, 0.5) are one island; moved apart by a little, two.
TEST(MeshUVParts, IslandsTouchingAtOneUVPositionJoinWithoutASharedPoint) {
  Mesh *mesh = MeshCreate();
  std::vector<Vertex *> v =
      AddPoints(mesh, {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 3, 0, 0, 4, 0, 0, 4, 1, 0, 3, 1, 0});
  VMap *uv = VMapFindPublic(mesh, VMAP_TXUV, "touch", 1);
  const float at[8][2] = {{0, 0}, {0.5f, 0}, {0.5f, 0.5f}, {0, 0.5f},
                          {0.5f, 0.5f}, {0.9f, 0.5f}, {0.9f, 0.9f}, {0.5f, 0.9f}};
  for (int i = 0; i < 8; i++)
    VMapSet(uv, v[i], at[i]);
  Polygon *p[2];
  for (int q = 0; q < 2; q++)
    p[q] = MeshNewPolygon(mesh, Face(), 4, &v[4 * q], 0);
  MeshChangeEvent(mesh, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
  MeshUVParts *parts = MeshUVPartValidate(mesh, uv);
  EXPECT_EQ(MeshUVPartCount(parts), 1u);
  EXPECT_EQ(MeshPolygonUVPart(parts, p[0]), MeshPolygonUVPart(parts, p[1]));
  const float apart[2] = {0.51f, 0.5f};
  VMapSet(uv, v[4], apart);
  MeshChangeEvent(mesh, MESH_CHG_UVBOUND);
  parts = MeshUVPartValidate(mesh, uv);
  EXPECT_EQ(MeshUVPartCount(parts), 2u);
  EXPECT_NE(MeshPolygonUVPart(parts, p[0]), MeshPolygonUVPart(parts, p[1]));
  MeshDestroy(mesh);
}

// A stack of triangles over the same three points with continuous UVs:
// each point has two edge ends per triangle, so 32768 triangles reach the
// limit of 65535 and 32767 stay one part.
TEST(MeshUVParts, ConnectionLimitLeavesEveryPolygonInPartZero) {
  for (int stack : {32767, 32768}) {
    SCOPED_TRACE(stack);
    MeshUndoSuspend quiet;
    Mesh *mesh = MeshCreate();
    VMap *uv = VMapCreate(mesh, VMAP_TXUV);
    std::vector<double> xyz = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    std::vector<Vertex *> v = AddPoints(mesh, xyz);
    for (int k = 0; k < 3; k++) {
      float t[2] = {float(xyz[3 * k]), float(xyz[3 * k + 1])};
      VMapSet(uv, v[k], t);
    }
    std::vector<Polygon *> polys;
    for (int i = 0; i < stack; i++)
      polys.push_back(MeshNewPolygon(mesh, Face(), 3, v.data(), 0));
    MeshChangeEvent(mesh, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
    DbCapture capture(2);
    MeshUVParts *parts = MeshUVPartValidate(mesh, uv);
    bool over = stack == 32768;
    EXPECT_EQ(capture.contains("Too many overlap polygons in UV space. "
                               "The maximum of inter connection is 65535."),
              over);
    EXPECT_EQ(MeshUVPartCount(parts), over ? 0u : 1u);
    EXPECT_EQ(MeshPolygonUVPart(parts, polys[stack / 2]), over ? 0u : 1u);
    EXPECT_EQ(MeshPartToUDIM(parts, 1, 1001), over ? 0 : 1);
    MeshDestroy(mesh);
  }
}

void PurgeArm(void *mesh) { MeshPurgeMetaData((Mesh *)mesh); }

// Every allocation failure while the UV parts are computed (the UV-space
// mesh, its slots, the part records) comes back as 0x80000002 with all of
// it taken back.
TEST(MeshUVParts, EveryAllocationFailureIsTakenBack) {
  FixtureMesh f = LoadFixture("udim");
  auto op = [](void *data) {
    FixtureMesh *f = (FixtureMesh *)data;
    CkptArm1(1, PurgeArm, f->mesh);
    MeshUVParts *parts = MeshUVPartValidate(f->mesh, f->uv);
    if (MeshUVPartCount(parts) != 7)
      CkptRecover(KXe_FAILED);
  };
  // A first run makes what stays once made (slot arrays, list capacities).
  EXPECT_EQ(RunInCkptFrame(op, &f), 0);
  EXPECT_GT(SweepAllocationFailures(op, &f), 0);
  MeshDestroy(f.mesh);
}

int32_t CollectPolygon(Polygon *p, void *out, void *) {
  ((std::vector<Polygon *> *)out)->push_back(p);
  return 0;
}

TEST(MeshMaps, UVSpaceMeshSplitsAlongSeams) {
  FixtureMesh f = LoadFixture("cube");
  EXPECT_EQ(MeshMapCreate(nullptr, f.mesh, 2), nullptr);
  MeshMap *map = MeshMapCreate(f.uv, f.mesh, 2);
  ASSERT_NE(map, nullptr);
  Mesh *split = MeshMapGetMesh(map);
  // Six faces of four points each, no point shared across the seams.
  EXPECT_EQ(MeshNumVrts(split), 24u);
  std::vector<Polygon *> built;
  MeshEnumeratePols(split, 0, nullptr, CollectPolygon, &built, nullptr, nullptr);
  ASSERT_EQ(built.size(), 6u);
  for (uint32_t i = 0; i < 6; i++) {
    Polygon *p = built[i];
    EXPECT_EQ(MeshMapSourcePolygon(map, p), f.polygons[i]);
    // Each point sits at its corner's UV value.
    for (int32_t k = 0; k < 4; k++) {
      double at[3];
      MeshVertexPos(split, MeshPolVrtByIndex(p, k), at);
      const float *uv = VMapEval(f.uv, MeshPolVrtByIndex(f.polygons[i], k), f.polygons[i]);
      EXPECT_EQ(at[0], uv[0]);
      EXPECT_EQ(at[1], uv[1]);
    }
  }
  EXPECT_EQ(MeshMapSourcePolygon(map, f.polygons[0]), nullptr);
  MeshMapDestroy(map);
  MeshDestroy(f.mesh);
}

}  // namespace
