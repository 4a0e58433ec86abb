// Polygon corners: the records of a complete table against the (point,
// face) corners of the fixtures as Python reads them, the corners an edge
// marks against the faces holding its points in order (Python), records
// and marks kept over a rebuild, edge winding tests, and merging and
// splitting of per-polygon values as one table of cases.
#include <gtest/gtest.h>

#include <math.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <talmor/pvmath.h>

#include "faultinject.h"
#include "meshfixture.h"
#include "meshtest.h"
#include "pyoracle.h"

namespace {

::testing::Environment *const gEnv =
    AddStartedEnvironment(StartMeshGeometryUnits, StopMeshGeometryUnits, true);

// Input: the path, then "a b" point pairs.  Output: the number of corners
// (distinct (point, face) pairs), then per pair the number of corners of
// either point in the faces holding the pair as consecutive points.
const char kCornerOracle[] = R"(
lines = sys.stdin.read().splitlines()
pos, faces, _, _ = fixture(lines[0])
corners = {(p, k) for k, f in enumerate(faces) for p in f}
out = [len(corners)]
for line in lines[1:]:
    a, b = map(int, line.split())
    hold = [k for k, f in enumerate(faces)
            if any({f[i], f[(i + 1) % len(f)]} == {a, b} for i in range(len(f)))]
    out.append(len({(p, k) for k in hold for p in (a, b)}))
print(' '.join(map(str, out)))
)";

int32_t CountCorner(MeshDisco *, void *n, void *) {
  ++*(int *)n;
  return 0;
}

TEST(Corners, FixturesAgainstFaceCorners) {
  for (const char *name : {"torus", "keyhole", "cube"}) {
    SCOPED_TRACE(name);
    FixtureMesh f = LoadFixture(name);
    std::map<Vertex *, int> id;
    for (size_t i = 0; i < f.points.size(); i++)
      id[f.points[i]] = (int)i;
    // A corner asked for lazily, with a mark, before the table is complete.
    MeshDiscos *lazy = MeshDiscoValidate(f.mesh);
    ASSERT_TRUE(lazy);
    Polygon *p0 = f.polygons[0];
    MeshDisco *early = MeshGetDisco(lazy, nullptr, p0->vertices[0], p0);
    ASSERT_TRUE(early);
    MeshMarkDisco(early, 0x4);
    MeshDiscos *t = MeshDiscoAllocate(f.mesh);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->complete, 1u);
    EXPECT_EQ(MeshGetDisco(t, nullptr, p0->vertices[0], p0), early) << "the record is kept";
    EXPECT_EQ(early->marks & 0x4, 0x4) << "with its mark";
    int all = 0;
    MeshEnumerateDiscos(t, 0, nullptr, CountCorner, &all, nullptr);

    // 20 random edges: each marks its corners with its own bit pattern in turn.
    std::mt19937 rng(57);
    std::string input = FixturePath(name) + "\n";
    std::vector<MeshEdge *> edges;
    MeshEdgeIndexTable *index = MeshEdgeIndexValidate(f.mesh);
    for (int i = 0; i < 20; i++) {
      MeshEdge *e = MeshGetEdgeByIndex(f.mesh, index, rng() % MeshGetEdgeIndexCount(f.mesh, index));
      edges.push_back(e);
      input += std::to_string(id[e->a]) + " " + std::to_string(id[e->b]) + "\n";
    }
    std::vector<double> o =
        RunPythonOracle((std::string(kPyFixtures) + kCornerOracle).c_str(), input);
    ASSERT_EQ(o.size(), 21u);
    EXPECT_EQ(all, (int)o[0]) << "records of a complete table";
    for (int i = 0; i < 20; i++) {
      MeshMarkDiscos(t, 0, 0x00010000, nullptr, nullptr, nullptr, nullptr);
      MeshMarkDiscosOfEdge(t, edges[i], 0x1, nullptr);
      int marked = 0;
      MeshEnumerateDiscos(t, 0x1, nullptr, CountCorner, &marked, nullptr);
      EXPECT_EQ(marked, (int)o[1 + i]) << "edge " << i;
      EXPECT_EQ(MeshTestDiscosOfEdge(t, edges[i], 0x1), 1);
      EXPECT_EQ(MeshTestDiscosOfEdge(t, edges[i], 0x2), 0);
    }
    int after = 0;
    MeshEnumerateDiscos(t, 0, nullptr, CountCorner, &after, nullptr);
    EXPECT_EQ(after, all) << "marking made no records";
    MeshDestroy(f.mesh);
  }
}

TEST(Corners, RebuildAfterDeletionKeepsTheRest) {
  Mesh *m = QuadGrid(2);
  std::vector<Polygon *> f = LivePolygons(m);
  MeshDiscos *t = MeshDiscoAllocate(m);
  MeshDisco *kept = MeshGetDisco(t, nullptr, f[3]->vertices[2], f[3]);
  MeshMarkDisco(kept, 0x8);
  MeshFreePolygon(m, f[0]);
  t = MeshDiscoAllocate(m);
  EXPECT_EQ(MeshGetDisco(t, nullptr, f[3]->vertices[2], f[3]), kept);
  EXPECT_EQ(kept->marks & 0x8, 0x8);
  int all = 0;
  MeshEnumerateDiscos(t, 0, nullptr, CountCorner, &all, nullptr);
  EXPECT_EQ(all, 12) << "the freed quad's corners are gone";
  MeshDestroy(m);
}

TEST(Corners, EdgeWindingAndPointTests) {
  Mesh *m = MeshCreate();
  auto p = AddPoints(m, {0, 0, 0, 1, 0, 0, 2, 0, 0, 0, 1, 0, 1, 1, 0, 2, 1, 0, 5, 5, 5});
  Vertex *a[] = {p[0], p[1], p[4], p[3]}, *b[] = {p[1], p[2], p[5], p[4]};
  Polygon *qa = MeshNewPolygon(m, Face(), 4, a, 0);
  Polygon *qb = MeshNewPolygon(m, Face(), 4, b, 0);
  MeshEdge *shared = MeshGetPolyEdge(m, MeshEdgesValidate(m), p[1], p[4]);
  ASSERT_TRUE(shared);
  MeshDiscos *t = MeshDiscoValidate(m);
  // qa runs p1 -> p4, qb runs p4 -> p1: mark the start corners only.
  MeshMarkDisco(MeshGetDisco(t, nullptr, p[1], qa), 0x1);
  MeshMarkDisco(MeshGetDisco(t, nullptr, p[4], qb), 0x1);
  EXPECT_EQ(MeshDiscoEdgeTestAll(m, shared, 0x1, 0x00010000), 1) << "starts marked, ends clear";
  EXPECT_EQ(MeshDiscoEdgeTestAll(m, shared, 0x00010000, 0x1), 0);
  MeshMarkDisco(MeshGetDisco(t, nullptr, p[4], qb), 0x00010000);
  EXPECT_EQ(MeshDiscoEdgeTestAll(m, shared, 0x1, 0), 0);
  EXPECT_EQ(MeshDiscoEdgeTestAny(m, shared, 0x1, 0), 1);
  EXPECT_EQ(MeshDiscoEdgeTest(m, qa, 1, 0x1, 0), 1) << "positions 1 and 2 of qa";
  EXPECT_EQ(MeshDiscoEdgeTestByEdge(m, qa, shared, 0x1, 0), 1);
  MeshDiscoEdgeMarkAll(m, shared, 0x2, 0x4, 0x10);
  EXPECT_EQ(MeshDiscoEdgeTestAll(m, shared, 0x2, 0x4), 1);
  EXPECT_EQ(qa->hdr.marks & 0x10, 0x10);
  EXPECT_EQ(qb->hdr.marks & 0x10, 0x10);
  EXPECT_EQ(MeshDiscoVertexTestAny(m, p[6], 0), 0) << "a point without polygons";
  EXPECT_EQ(MeshDiscoVertexTestAll(m, p[6], 0), 1);
  EXPECT_EQ(MeshDiscoVertexTestAny(m, p[4], 0x2), 1);

  // A corner without a value in the map: null, though its record is made.
  VMap *uv = VMapFindPublic(m, VMAP_TXUV, "UV", 1);
  EXPECT_EQ(MeshGetDisco(t, uv, p[5], qb), nullptr);
  EXPECT_TRUE(MeshGetDisco(t, nullptr, p[5], qb));
  float one[2] = {1, 1};
  VMapSet(uv, p[5], one);
  MeshDisco *c = MeshGetDisco(t, uv, p[5], qb);
  ASSERT_TRUE(c);
  const float *v = MeshEvalDisco(t, uv, c);
  ASSERT_TRUE(v);
  EXPECT_EQ(v[0], 1.0f);
  MeshDestroy(m);
}

// Four quads round a centre point; per case the continuous value, each
// quad's own value (or none), the quads marked, and the values after.
struct ValueCase {
  const char *what;
  bool split;
  float cont;                // NaN: none
  float own[4];              // NaN: none
  uint16_t marks[4];
  float contAfter;
  float ownAfter[4];
};

TEST(Corners, MergingAndSplittingValues) {
  const float N = NAN;
  const ValueCase cases[] = {
      {"merge: a seam keeps the other side", false, 1, {1, 2, N, N}, {}, 1, {N, 2, N, N}},
      {"merge: all equal own values become the continuous one", false, 5, {3, 3, 3, 3}, {}, 3,
       {N, N, N, N}},
      {"merge: no own value matches, one polygon uses the continuous", false, 5, {3, 4, 6, N},
       {}, 5, {3, 4, 6, N}},
      {"merge: without a continuous value", false, N, {7, 8, 7, 7}, {}, 7, {N, 8, N, N}},
      {"split: two of four marked", true, 1, {N, N, N, N}, {1, 1, 0, 0}, 1, {1, 1, N, N}},
      {"split: all four marked", true, 1, {N, N, N, N}, {1, 1, 1, 1}, 1, {N, N, N, N}},
      {"split: unmarked equal values dropped", true, 1, {N, N, 1, 2}, {1, 0, 0, 0}, 1,
       {1, N, N, 2}},
  };
  for (const ValueCase &c : cases) {
    SCOPED_TRACE(c.what);
    Mesh *m = QuadGrid(2);
    std::vector<Vertex *> p = LivePoints(m);
    std::vector<Polygon *> f = LivePolygons(m);
    Vertex *centre = p[4];
    VMap *map = VMapFindPublic(m, VMAP_WGHT, "W", 1);
    if (!isnan(c.cont))
      VMapSet(map, centre, &c.cont);
    uint32_t n = 0;
    Polygon **polys = MeshICPolygonList(MeshICValidate(m), centre, &n);
    ASSERT_EQ(n, 4u);
    for (int i = 0; i < 4; i++) {
      if (!isnan(c.own[i]))
        VMapPSet(map, centre, polys[i], &c.own[i]);
      if (c.marks[i])
        MeshMarkPolygon(polys[i], 0x20);
    }
    if (c.split)
      MeshDiscoUnMergeValues(m, centre, map, 0x20);
    else
      MeshDiscoMergeValues(m, centre, map);
    const float *now = VMapGet(map, centre);
    ASSERT_TRUE(now);
    EXPECT_EQ(*now, c.contAfter);
    for (int i = 0; i < 4; i++) {
      const float *own = VMapPGet(map, centre, polys[i]);
      if (isnan(c.ownAfter[i]))
        EXPECT_FALSE(own) << "polygon " << i;
      else
        EXPECT_TRUE(own && *own == c.ownAfter[i]) << "polygon " << i;
    }
    MeshDestroy(m);
  }
  // A map type that keeps its values (a seam map) is left alone.
  Mesh *m = QuadGrid(1);
  std::vector<Vertex *> p = LivePoints(m);
  VMap *seam = VMapCreate(m, VMAP_EPCK);
  ASSERT_TRUE(seam);
  EXPECT_NE(VMapTypeFlags(VMapType(seam)) & 0x3, 0u);
  uint32_t before = VMapNumEntries(seam);
  MeshDiscoMergeValues(m, p[0], seam);
  MeshDiscoUnMergeValues(m, p[0], seam, 0xFFFF);
  EXPECT_EQ(VMapNumEntries(seam), before);
  MeshDestroy(m);
}

}  // namespace
