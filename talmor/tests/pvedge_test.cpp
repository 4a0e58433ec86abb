// The edge table, the one-edge polygon queries, existence tests and UV
// seams, against the shared OBJ fixtures as Python reads them with
// tinyobjloader: edge counts and the histogram of polygons per edge, the
// Euler characteristic of closed fixtures, lazy tables completed with the
// records made on demand kept, refreshes after deletions, and the seams of
// the UV maps.
#include <gtest/gtest.h>

#include <math.h>

#include <map>
#include <random>
#include <set>
#include <thread>

#include <talmor/pvmath.h>

#include "faultinject.h"
#include "meshfixture.h"
#include "meshtest.h"
#include "pyoracle.h"

namespace {

::testing::Environment *const gEnv =
    AddStartedEnvironment(StartMeshGeometryUnits, StopMeshGeometryUnits, true);

// Prints seven numbers per fixture: distinct pairs, pairs held by one, two, three and more than
// three faces, points in use, and faces. The set per face makes a pair walked twice by one face
// count once, and a step from a point to itself is dropped. The helper names come from the
// kPyFixtures text put in front.
const char kEdgeOracle[] = R"(
for path in sys.stdin.read().split():
    pos, faces, _, _ = fixture(path)
    pairs = collections.Counter()
    for f in faces:
        seen = set()
        for i in range(len(f)):
            a, b = f[i], f[(i + 1) % len(f)]
            if a != b:
                seen.add((min(a, b), max(a, b)))
        pairs.update(seen)
    hist = collections.Counter(pairs.values())
    used = len({i for f in faces for i in f})
    print(len(pairs), hist[1], hist[2], hist[3], sum(v for k, v in hist.items() if k > 3),
          used, len(faces))
)";

// Maps a number of polygons to how many edges have it. The walk starts from nullptr and passes
// each record back in to get the next. Reading a missing key through operator[] gives 0, so a
// caller may ask for h[3] where no edge has three polygons.
std::map<uint32_t, uint32_t> Histogram(Mesh *mesh, MeshEdgeTable *t) {
  std::map<uint32_t, uint32_t> h;
  for (MeshEdge *e = MeshIterateEdges(t, nullptr); e; e = MeshIterateEdges(t, e))
    h[MeshEdgePolyCount(mesh, e)]++;
  return h;
}

TEST(EdgeTable, FixturesAgainstPairCounts) {
  std::string paths;
  for (const std::string &name : FixtureNames())
    paths += FixturePath(name) + "\n";
  // One Python run answers for every fixture. The result is one flat list, so fixture k owns the
  // values from 7 * k to 7 * k + 6, in the order of the paths.
  std::vector<double> o = RunPythonOracle((std::string(kPyFixtures) + kEdgeOracle).c_str(), paths);
  ASSERT_EQ(o.size(), 7 * FixtureNames().size());
  for (size_t k = 0; k < FixtureNames().size(); k++) {
    const std::string &name = FixtureNames()[k];
    FixtureMesh f = LoadFixture(name);
    MeshEdgeTable *t = MeshEdgesAllocate(f.mesh);
    ASSERT_TRUE(t) << name;
    EXPECT_EQ(t->state, 0x3u) << name;
    const double *w = &o[7 * k];
    EXPECT_EQ(MeshNumEdges(f.mesh, t), (uint32_t)w[0]) << name;
    std::map<uint32_t, uint32_t> h = Histogram(f.mesh, t);
    EXPECT_EQ(h[1], (uint32_t)w[1]) << name;
    EXPECT_EQ(h[2], (uint32_t)w[2]) << name;
    EXPECT_EQ(h[3], (uint32_t)w[3]) << name;
    // Points minus edges plus faces is 2 on a sphere and 0 on a torus. The point count is of
    // points some face uses, so a loose point would not upset the sum. The casts to int let the
    // subtraction pass below zero.
    if (name == "sphere" || name == "torus") {
      EXPECT_EQ((int)w[5] - (int)MeshNumEdges(f.mesh, t) + (int)w[6], name == "sphere" ? 2 : 0);
    }
    MeshDestroy(f.mesh);
  }
}

TEST(EdgeTable, LazyThenCompleteThenRefreshed) {
  FixtureMesh f = LoadFixture("torus");
  MeshEdgeTable *t = MeshEdgesValidate(f.mesh);
  ASSERT_TRUE(t);
  EXPECT_EQ(MeshNumEdges(f.mesh, t), 0u) << "a lazy table holds no records";
  EXPECT_EQ(t->state, 0x1u);
  // 1,000 random lookups make records one by one.
  std::mt19937 rng(53);
  MeshIC *ic = MeshICValidate(f.mesh);
  std::map<std::pair<Vertex *, Vertex *>, MeshEdge *> made;
  for (int i = 0; i < 1000; i++) {
    // The second point is drawn from the first one's neighbours, so each lookup asks for a real
    // edge. The assertion on n also guards the modulo below against zero.
    Vertex *a = f.points[rng() % f.points.size()];
    uint32_t n = 0;
    Vertex **nbrs = MeshICVertexList(ic, a, &n);
    ASSERT_GT(n, 0u);
    Vertex *b = nbrs[rng() % n];
    MeshEdge *e = MeshGetEdge(f.mesh, t, a, b);
    ASSERT_TRUE(e);
    EXPECT_EQ(MeshGetEdge(f.mesh, t, b, a), e) << "either order";
    // Ordering the two addresses gives both directions of an edge one key. An edge drawn again
    // lands on its old entry, so the size of the map is the number of distinct records made.
    made[{std::min(a, b), std::max(a, b)}] = e;
  }
  EXPECT_EQ(MeshNumEdges(f.mesh, t), made.size());
  EXPECT_FALSE(MeshGetEdge(f.mesh, t, f.points[0], f.points[f.points.size() / 2]))
      << "points no polygon edge joins";
  MeshEdgeTable *full = MeshEdgesAllocate(f.mesh);
  EXPECT_EQ(full, t);
  // That is 1,152 edges. The 1,000 lookups can have made at most 1,000 records, so completing the
  // table has to add some while keeping those already handed out.
  EXPECT_EQ(MeshNumEdges(f.mesh, t), 2u * 48 * 12);
  for (auto &m : made)
    EXPECT_EQ(MeshGetEdge(f.mesh, t, m.first.first, m.first.second), m.second);

  // Mark every record, delete 10% of the polygons, refresh: survivors keep address and marks.
  for (MeshEdge *e = MeshIterateEdges(t, nullptr); e; e = MeshIterateEdges(t, e))
    MeshMarkEdge(e, 0x0001);
  // The pairs still held by a remaining polygon, worked out from the polygons' own points and not
  // from the table under test. An edge between two polygons drops out when both are deleted.
  std::set<std::pair<Vertex *, Vertex *>> left;
  {
    // The inner braces bound the life of this object to the batch of deletions.
    MeshUndoSuspend quiet;
    MeshBatchBegin(f.mesh);
    for (size_t i = 0; i < f.polygons.size(); i += 10)
      MeshFreePolygon(f.mesh, f.polygons[i]);
    MeshBatchEnd(f.mesh);
  }
  for (size_t i = 0; i < f.polygons.size(); i++) {
    // The deletions took places 0, 10, 20 and so on. Those pointers are dangling now and must be
    // skipped before anything reads through them.
    if (i % 10 == 0)
      continue;
    Polygon *p = f.polygons[i];
    for (int k = 0; k < p->vertexCount; k++) {
      // The modulo closes the loop: in a quad, k = 3 pairs the last point with the first.
      Vertex *a = p->vertices[k], *b = p->vertices[(k + 1) % p->vertexCount];
      left.insert({std::min(a, b), std::max(a, b)});
    }
  }
  // Taken after the deletions but before the table is refreshed, while the old records can still
  // be walked. Their addresses are what the refreshed table is compared with.
  std::map<std::pair<Vertex *, Vertex *>, MeshEdge *> before;
  for (MeshEdge *e = MeshIterateEdges(t, nullptr); e; e = MeshIterateEdges(t, e))
    before[{std::min(e->a, e->b), std::max(e->a, e->b)}] = e;
  t = MeshEdgesAllocate(f.mesh);
  // Equal counts, together with each record's key being found in left below, mean the table holds
  // exactly the remaining edges.
  EXPECT_EQ(MeshNumEdges(f.mesh, t), left.size());
  for (MeshEdge *e = MeshIterateEdges(t, nullptr); e; e = MeshIterateEdges(t, e)) {
    auto key = std::make_pair(std::min(e->a, e->b), std::max(e->a, e->b));
    EXPECT_TRUE(left.count(key));
    // A key missing from before would be inserted with a null pointer, so a record that was made
    // anew fails here as well.
    EXPECT_EQ(before[key], e) << "a surviving record keeps its address";
    EXPECT_TRUE(e->marks & 0x0001) << "and its marks";
  }
  // The polygon cache answers for the refreshed table, not from before.
  for (MeshEdge *e = MeshIterateEdges(t, nullptr); e; e = MeshIterateEdges(t, e))
    for (uint32_t i = 0; i < MeshEdgePolyCount(f.mesh, e); i++)
      EXPECT_NE(MeshEdgePolyByIndex(f.mesh, e, (int32_t)i)->hdr.flags & 0x8000, 0x8000);
  MeshDestroy(f.mesh);

  // Another mesh whose table may reuse the same addresses gets no stale answer.
  for (int round = 0; round < 3; round++) {
    // Rounds 0, 1 and 2 load grid, fin and grid. Each mesh is destroyed before the next is loaded,
    // which gives the allocator the chance to hand out the same addresses.
    FixtureMesh g = LoadFixture(round & 1 ? "fin" : "grid");
    MeshEdgeTable *u = MeshEdgesAllocate(g.mesh);
    for (MeshEdge *e = MeshIterateEdges(u, nullptr); e; e = MeshIterateEdges(u, e)) {
      uint32_t n = MeshEdgePolyCount(g.mesh, e);
      ASSERT_GE(n, 1u);
      for (uint32_t i = 0; i < n; i++) {
        Polygon *p = MeshEdgePolyByIndex(g.mesh, e, (int32_t)i);
        // A negative index means the polygon lacks the point. An answer left over from another
        // mesh would show up here as a polygon without the edge's ends.
        EXPECT_GE(PolygonVertexIndex(p, e->a), 0);
        EXPECT_GE(PolygonVertexIndex(p, e->b), 0);
      }
    }
    MeshDestroy(g.mesh);
  }
}

TEST(EdgeTable, EdgeQueries) {
  Mesh *mesh = MeshCreate();
  // Two coplanar unit quads side by side, a curve, and a quad with a slit.
  auto p = AddPoints(mesh, {0, 0, 0, 1, 0, 0, 2, 0, 0, 0, 1, 0, 1, 1, 0, 2, 1, 0});
  // The quads share the edge between points 1 and 4. The first walks it from 1 to 4 and the second
  // from 4 to 1, so both wind the same way and their normals agree.
  Vertex *q1[] = {p[0], p[1], p[4], p[3]}, *q2[] = {p[1], p[2], p[5], p[4]};
  Polygon *a = MeshNewPolygon(mesh, Face(), 4, q1, 0);
  Polygon *b = MeshNewPolygon(mesh, Face(), 4, q2, 0);
  auto c = AddPoints(mesh, {5, 0, 0, 6, 0, 0, 7, 0, 0});
  Polygon *curve = MeshNewPolygon(mesh, OpenType(), 3, c.data(), 0);
  MeshEdgeTable *t = MeshEdgesValidate(mesh);
  MeshEdge *shared = MeshGetPolyEdge(mesh, t, p[4], p[1]);
  ASSERT_TRUE(shared);
  EXPECT_EQ(MeshGetPolyEdge(mesh, t, p[1], p[4]), shared);
  EXPECT_FALSE(MeshGetPolyEdge(mesh, t, p[0], p[4])) << "a diagonal";
  EXPECT_EQ(MeshEdgePolyCount(mesh, shared), 2u);
  EXPECT_EQ(MeshEdgePolyByIndex(mesh, shared, 0), a);
  EXPECT_EQ(MeshEdgePolyByIndex(mesh, shared, 1), b);
  EXPECT_EQ(MeshEdgeIsCoplanar(mesh, shared, 0.0), 1);
  EXPECT_EQ(MeshEdgeIsBorder(mesh, shared), 0);
  // The array runs parallel to the edge's polygons: entry i is the point's place in polygon i.
  // Point 1 is at place 1 in the first quad and 0 in the second; point 4 is at 2 and 3.
  uint32_t *pa = MeshEdgeVPIndex(mesh, shared, shared->a);
  ASSERT_TRUE(pa);
  EXPECT_EQ(a->vertices[pa[0]], shared->a);
  EXPECT_EQ(b->vertices[pa[1]], shared->a);
  EXPECT_FALSE(MeshEdgeVPIndex(mesh, shared, p[0]));
  MeshEdge *border = MeshGetPolyEdge(mesh, t, p[0], p[1]);
  EXPECT_EQ(MeshEdgePolyCount(mesh, border), 1u);
  EXPECT_EQ(MeshEdgeIsBorder(mesh, border), 1);
  // With a single polygon there is nothing to be coplanar with, so even a wide tolerance gives 0.
  EXPECT_EQ(MeshEdgeIsCoplanar(mesh, border, 0.5), 0);
  MeshEdge *open = MeshGetPolyEdge(mesh, t, c[0], c[1]);
  EXPECT_EQ(MeshEdgeIsBorder(mesh, open), 1) << "an edge of a curve";
  EXPECT_EQ(curve->vertexCount, 3);
  // An edge counts as hidden when all its polygons are hidden or when an end point is. The steps
  // below go through one polygon, both polygons, then a point.
  EXPECT_EQ(MeshEdgeIsHidden(mesh, shared), 0);
  MeshMarkPolygon(a, 0x8000);
  EXPECT_EQ(MeshEdgeIsHidden(mesh, shared), 0) << "one of its polygons is shown";
  MeshMarkPolygon(b, 0x8000);
  EXPECT_EQ(MeshEdgeIsHidden(mesh, shared), 1);
  MeshMarkPolygon(a, 0x80000000);
  MeshMarkPolygon(b, 0x80000000);
  MeshMarkVertex(p[1], 0x8000);
  EXPECT_EQ(MeshEdgeIsHidden(mesh, shared), 1) << "one point hidden";
  MeshMarkVertex(p[1], 0x80000000);

  // Folding the second quad: coplanar only while the fold stays within the tolerance.
  double up[3] = {2, 0, 0.01}, up2[3] = {2, 1, 0.01};
  // The outer side rises 0.01 over a width of 1, a fold of about 0.01 radians. It fails at 0.004
  // and passes at 0.006, so the tolerance is not compared with the full angle. The same edge was
  // asked about while flat, so an answer kept from then would fail the first check.
  MeshVertexSet(mesh, p[2], up);
  MeshVertexSet(mesh, p[5], up2);
  EXPECT_EQ(MeshEdgeIsCoplanar(mesh, shared, 0.004), 0);
  EXPECT_EQ(MeshEdgeIsCoplanar(mesh, shared, 0.006), 1);

  // Existence: the sets are filled on the first test and answer after deletions.
  MeshExistence *x = MeshEXValidate(mesh);
  EXPECT_EQ(MeshEXTestPolygon(x, b), 1);
  EXPECT_EQ(MeshEXTestVertex(x, p[2]), 1);
  MeshFreePolygon(mesh, b);
  // The sets are validated again after the deletion, before they are asked. From here b serves as
  // an address to ask about; the test no longer reads through it.
  x = MeshEXValidate(mesh);
  EXPECT_EQ(MeshEXTestPolygon(x, b), 0);
  EXPECT_EQ(MeshEXTestPolygon(x, a), 1);
  EXPECT_EQ(MeshEXTestEdge(x, shared), 1) << "both its points remain";
  MeshDestroy(mesh);
}

// The one-edge cache: the places it gives are each point's last place in a
// polygon that repeats it (the keyhole's bridge point), and each thread
// keeps its own (a thread's answers stay right while another fills its
// cache with another mesh; what a thread grew goes with it).
TEST(EdgeTable, TheOneEdgeCacheGivesLastPlacesAndIsKeptPerThread) {
  FixtureMesh f = LoadFixture("keyhole"), g = LoadFixture("grid");
  Polygon *face = f.polygons[0];
  Vertex *twice = f.points[0];
  // Scans the whole face without stopping, so a later match overwrites an earlier one. A point not
  // in the face gives 0xFFFFFFFF.
  auto lastPlace = [face](Vertex *v) {
    uint32_t at = 0xFFFFFFFFu;
    for (uint32_t i = 0; i < face->vertexCount; i++)
      if (face->vertices[i] == v)
        at = i;
    return at;
  };
  ASSERT_GT(lastPlace(twice), (uint32_t)PolygonVertexIndex(face, twice))
      << "the fixture repeats the point";
  MeshEdgeTable *t = MeshEdgesAllocate(f.mesh);
  uint32_t n = 0;
  Vertex **nbrs = MeshICVertexList(MeshICValidate(f.mesh), twice, &n);
  // The point stands at two places in the face and so has four neighbouring places. The far end of
  // the bridge fills two of them, which leaves three distinct neighbours.
  ASSERT_EQ(n, 3u);
  for (uint32_t k = 0; k < n; k++) {
    MeshEdge *e = MeshGetEdge(f.mesh, t, twice, nbrs[k]);
    ASSERT_TRUE(e);
    // The bridge edge is walked twice by the same polygon, yet that polygon counts once.
    ASSERT_EQ(MeshEdgePolyCount(f.mesh, e), 1u);
    EXPECT_EQ(MeshEdgeVPIndex(f.mesh, e, e->a)[0], lastPlace(e->a));
    EXPECT_EQ(MeshEdgeVPIndex(f.mesh, e, e->b)[0], lastPlace(e->b));
  }
  MeshEdge *mine = MeshGetEdge(f.mesh, t, twice, nbrs[0]);
  // Fills this thread's cache with the edge before the other thread starts, so the same question
  // after the join shows whether the answer was disturbed.
  ASSERT_EQ(MeshEdgePolyByIndex(f.mesh, mine, 0), face);
  MeshEdgeTable *u = MeshEdgesAllocate(g.mesh);
  uint32_t seen = 0;
  std::thread other = EngineThread([&] {
    for (MeshEdge *e = MeshIterateEdges(u, nullptr); e; e = MeshIterateEdges(u, e))
      seen += MeshEdgePolyCount(g.mesh, e);
  });
  // The join comes before seen is read and before either mesh is destroyed, as the thread writes
  // the one and walks the other's table.
  other.join();
  EXPECT_GT(seen, 0u);
  EXPECT_EQ(MeshEdgePolyByIndex(f.mesh, mine, 0), face) << "this thread's cache is its own";
  MeshDestroy(g.mesh);
  MeshDestroy(f.mesh);
}

// A fan of 2,000 quads on one edge: the cache grows to hold every one, each with both
// points' places.
TEST(EdgeTable, TheOneEdgeCacheHoldsAFanOfTwoThousand) {
  const int kFan = 2000;
  Mesh *mesh = MeshCreate();
  std::vector<double> xyz = {0, 0, 0, 1, 0, 0};
  for (int k = 0; k < kFan; k++) {
    // Quad k reaches from the common edge, which lies on the x axis, to radius 1 at angle 2 * pi *
    // k / 2000. No two quads share an outer point.
    double t = 2 * M_PI * k / kFan;
    xyz.insert(xyz.end(), {1, cos(t), sin(t), 0, cos(t), sin(t)});
  }
  std::vector<Vertex *> p = AddPoints(mesh, xyz);
  std::set<Polygon *> fan;
  for (int k = 0; k < kFan; k++) {
    // Outer points start at index 2, two per quad: k = 0 takes 2 and 3, k = 1999 takes 4000 and
    // 4001. The one at x = 1 comes first, so the outline does not cross itself.
    Vertex *q[4] = {p[0], p[1], p[2 + 2 * k], p[3 + 2 * k]};
    fan.insert(MeshNewPolygon(mesh, Face(), 4, q, 0));
  }
  MeshEdge *e = MeshGetEdge(mesh, MeshEdgesAllocate(mesh), p[0], p[1]);
  ASSERT_TRUE(e);
  MeshEdgePolygonsCache(mesh, e);
  ASSERT_EQ(MeshEdgePolyCount(mesh, e), (uint32_t)kFan);
  uint32_t *ia = MeshEdgeVPIndex(mesh, e, e->a), *ib = MeshEdgeVPIndex(mesh, e, e->b);
  std::set<Polygon *> got;
  for (int k = 0; k < kFan; k++) {
    Polygon *f = MeshEdgePolyByIndex(mesh, e, k);
    ASSERT_TRUE(f) << k;
    EXPECT_EQ(f->vertices[ia[k]], e->a) << k;
    EXPECT_EQ(f->vertices[ib[k]], e->b) << k;
    got.insert(f);
  }
  // Comparing sets leaves the order of the polygons free but still catches a repeat, which would
  // leave another polygon out.
  EXPECT_EQ(got, fan);
  // The index just past the last polygon gives null.
  EXPECT_EQ(MeshEdgePolyByIndex(mesh, e, kFan), nullptr);
  MeshDestroy(mesh);
}

// The edges that are UV seams: held by one polygon, or whose polygons give
// an end point different texture coordinates.
const char kSeamOracle[] = R"(
import tinyobjloader
for path in sys.stdin.read().split():
    r = tinyobjloader.ObjReader(); c = tinyobjloader.ObjReaderConfig(); c.triangulate = False
    r.ParseFromFile(path, c)
    faces = []
    for s in r.GetShapes():
        at = 0
        for n in s.mesh.num_face_vertices:
            faces.append([(i.vertex_index, i.texcoord_index) for i in s.mesh.indices[at:at + n]])
            at += n
    edges = collections.defaultdict(list)
    for k, f in enumerate(faces):
        for i in range(len(f)):
            (a, ta), (b, tb) = f[i], f[(i + 1) % len(f)]
            edges[(min(a, b), max(a, b))].append({a: ta, b: tb})
    seams = []
    for (a, b), uses in edges.items():
        if len(uses) == 1 or any(u[a] != uses[0][a] or u[b] != uses[0][b] for u in uses[1:]):
            seams.append((a, b))
    print(len(seams), ' '.join('%d %d' % s for s in sorted(seams)))
)";

TEST(EdgeTable, UVSeamsAgainstTexCoordIndices) {
  for (const char *name : {"sphere", "cube", "cylinder"}) {
    FixtureMesh f = LoadFixture(name);
    ASSERT_TRUE(f.uv) << name;
    std::vector<double> o =
        RunPythonOracle((std::string(kPyFixtures) + kSeamOracle).c_str(), FixturePath(name));
    ASSERT_GE(o.size(), 1u);
    std::set<std::pair<int, int>> want;
    // The first value is the number of seams, and the point indices follow in pairs from place 1.
    for (size_t i = 1; i + 1 < o.size(); i += 2)
      want.insert({(int)o[i], (int)o[i + 1]});
    EXPECT_EQ(want.size(), (size_t)o[0]);
    // The oracle names points by their index in the file, the mesh by address; this map takes one
    // to the other.
    std::map<Vertex *, int> index;
    for (size_t i = 0; i < f.points.size(); i++)
      index[f.points[i]] = (int)i;
    // The walk below sees just the records that exist, so the table has to be complete; a lazy one
    // would leave seams out.
    MeshEdgeTable *t = MeshEdgesAllocate(f.mesh);
    std::set<std::pair<int, int>> got;
    for (MeshEdge *e = MeshIterateEdges(t, nullptr); e; e = MeshIterateEdges(t, e))
      if (MeshEdgeIsUVBoundary(f.mesh, e, f.uv))
        got.insert({std::min(index[e->a], index[e->b]), std::max(index[e->a], index[e->b])});
    EXPECT_EQ(got, want) << name;
    MeshDestroy(f.mesh);
  }
}

}  // namespace
