// Edge properties, marks between elements, edge indices and their extra
// data: small meshes whose answers are plain by construction, and the
// shared OBJ fixtures against a Python walk of their faces (numbering by
// first appearance, numpy dihedral angles, border pairs).
#include <gtest/gtest.h>

#include <math.h>

#include <map>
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

// Validates the edge table on each lookup, so the helper still answers for the current mesh after
// a test adds polygons, as the sharpness test does with its second line.
MeshEdge *EdgeOf(Mesh *m, Vertex *a, Vertex *b) {
  return MeshGetPolyEdge(m, MeshEdgesValidate(m), a, b);
}

// Three unit quads in a row (tagged S, R, R) and a right-angled flap on the
// last one, a two-point line off the first, and a line on the flap's edge.
struct Strip {
  // The struct owns the mesh and its destructor destroys it, so the points, polygons and edges
  // taken from a Strip must not be used after it goes out of scope.
  Mesh *m = MeshCreate();
  std::vector<Vertex *> p;
  // Entries 0 to 2 are the flat quads from left to right and entry 3 is the flap.
  Polygon *q[4] = {};
  Polygon *line = nullptr;
  Strip() {
    // Row y = 0 and y = 1 at x = 0 .. 3, the flap's top at z = 1, and a loose point.
    p = AddPoints(m, {0, 0, 0, 1, 0, 0, 2, 0, 0, 3, 0, 0, 0, 1, 0, 1, 1, 0, 2, 1, 0, 3, 1, 0,
                      3, 0, 1, 3, 1, 1, -1, 0, 0});
    // Points 0 to 3 are the lower row and 4 to 7 the upper one, so quad 1 is (p1, p2, p6, p5).
    // Wound this way, all three quads have the normal +z.
    for (int i = 0; i < 3; i++) {
      Vertex *v[] = {p[i], p[i + 1], p[i + 5], p[i + 4]};
      q[i] = MeshNewPolygon(m, Face(), 4, v, 0);
    }
    // The winding gives the normal -x, and it runs along 7-3 where quad 2 runs 3-7, so the two
    // faces agree on their orientation across the fold.
    Vertex *flap[] = {p[3], p[8], p[9], p[7]};
    q[3] = MeshNewPolygon(m, Face(), 4, flap, 0);
    PTagSet(q[0], PTAG_PART, "S");
    PTagSet(q[1], PTAG_PART, "R");
    PTagSet(q[2], PTAG_PART, "R");
    PTagSet(q[3], PTAG_PART, nullptr);
    Vertex *l[] = {p[10], p[0]};
    line = MeshNewPolygon(m, OpenType(), 2, l, 0);
  }
  ~Strip() { MeshDestroy(m); }
  MeshEdge *E(int a, int b) { return EdgeOf(m, p[a], p[b]); }
};

TEST(EdgeProperties, BoundariesLinesSharpnessAndOrder) {
  Strip s;
  Mesh *m = s.m;
  // With a name, one polygon carrying that tag is enough: 0-4 lies only on quad 0 and bounds "S".
  // With a null name, two polygons with different tags are needed, so 0-4 answers 0 and 1-5
  // answers 1.
  struct Case {
    int a, b;
    const char *name;
    int boundary;
  } cases[] = {
      {0, 4, "S", 1},     {0, 4, "R", 0},   {0, 4, nullptr, 0},  // one polygon tagged S
      {1, 5, nullptr, 1}, {1, 5, "S", 1},   {1, 5, "R", 1},   {1, 5, "T", 0},  // S | R
      {2, 6, nullptr, 0}, {2, 6, "R", 0},                                    // R | R
      {3, 7, nullptr, 0}, {3, 7, "R", 0},  // R | untagged flap: not a boundary
  };
  for (const Case &c : cases)
    EXPECT_EQ(MeshEdgeIsBoundary(m, s.E(c.a, c.b), PTAG_PART, c.name), c.boundary)
        << c.a << "-" << c.b << " " << (c.name ? c.name : "(none)");

  EXPECT_EQ(MeshEdgeIsLine(m, s.E(10, 0)), 1);
  EXPECT_EQ(MeshEdgeIsLine(m, s.E(0, 1)), 0);
  // Edge 0-1 already belongs to quad 0. Laying a two-point polygon over it gives the edge both
  // kinds of holder, and the answer must stay 0.
  Vertex *l2[] = {s.p[0], s.p[1]};
  MeshNewPolygon(m, OpenType(), 2, l2, 0);
  EXPECT_EQ(MeshEdgeIsLine(m, s.E(0, 1)), 0) << "a face holds it too";

  // Sharpness is the angle between the two face normals in radians: 0 for a flat pair, pi/2 for +z
  // against -x. An edge with a single face has no angle to measure and answers 0.
  EXPECT_DOUBLE_EQ(MeshEdgeSharpness(m, s.E(1, 5)), 0.0) << "coplanar";
  EXPECT_NEAR(MeshEdgeSharpness(m, s.E(3, 7)), M_PI / 2, 1e-12) << "right-angled fold";
  EXPECT_DOUBLE_EQ(MeshEdgeSharpness(m, s.E(4, 5)), 0.0) << "border";

  // Order along a polygon: the quad (p1, p2, p6, p5).
  EXPECT_EQ(MeshEdgePolygonIndex(s.E(6, 5), s.q[1]), 2u);
  // Side k runs from vertex k to the next one, so 6-5 above is side 2. A miss is reported as the
  // vertex count, here 4, which callers must test for before using the result as an index.
  EXPECT_EQ(MeshEdgePolygonIndex(s.E(0, 1), s.q[1]), 4u) << "not an edge of it";
  // Quad 1 lists p1 before p2, so asking for p2 to p1 runs against its winding. A pair that is no
  // side of the polygon also answers 0, so 0 alone does not prove the forward direction.
  EXPECT_EQ(MeshEdgeIsReverse(s.p[2], s.p[1], s.q[1]), 1);
  EXPECT_EQ(MeshEdgeIsReverse(s.p[1], s.p[2], s.q[1]), 0);
  EXPECT_EQ(MeshEdgeIsReverse(s.p[0], s.p[3], s.q[1]), 0) << "no such edge";

  // Visible polygons skip the hidden mark; the shared polygon of two edges.
  MeshEdge *e = s.E(1, 5);
  // Both polygons are taken by position in the edge's own list, so the checks below hold whichever
  // of quads 0 and 1 comes first.
  Polygon *first = MeshEdgePolyByIndex(m, e, 0), *second = MeshEdgePolyByIndex(m, e, 1);
  ASSERT_EQ(MeshEdgePolyCount(m, e), 2u);
  ASSERT_EQ(MeshEdgePolyList(m, e)[1], second);
  MeshMarkPolygon(first, 0x8000);
  EXPECT_EQ(MeshEdgeVisiblePolyCount(m, e), 1);
  // Visible polygons are numbered without gaps: once the first is hidden, the second moves to
  // index 0 and index 1 is past the end.
  EXPECT_EQ(MeshEdgeVisiblePolyByIndex(m, e, 0), second);
  EXPECT_EQ(MeshEdgeVisiblePolyByIndex(m, e, 1), nullptr);
  MeshMarkPolygon(first, 0x80000000);
  // Edges 1-5 and 2-6 are opposite sides of quad 1. Edge 0-4 lies only on quad 0, which does not
  // hold 2-6, so that pair shares nothing.
  EXPECT_EQ(MeshEdgeSharedPolygon(m, s.E(1, 5), s.E(2, 6)), s.q[1]);
  EXPECT_EQ(MeshEdgeSharedPolygon(m, s.E(0, 4), s.E(2, 6)), nullptr);
}

TEST(EdgeProperties, ContoursAndAverageNormals) {
  Strip s;
  Mesh *m = s.m;
  // Against the fold's normals, slant gives -1 with +z and -1 with -x, equal signs and so no
  // contour. The vector side gives 0.2 and -1, opposite signs, so the fold is a contour.
  const double down[3] = {0, 0, -1}, slant[3] = {1, 0, -1}, side[3] = {1, 0, 0.2};
  EXPECT_EQ(MeshEdgeIsContour(m, s.E(4, 5), down), 1) << "a border";
  EXPECT_EQ(MeshEdgeIsContour(m, s.E(1, 5), down), 0) << "coplanar";
  // The fold's normals are +z and -x: a contour only where the view sees
  // one face from the front and the other from the back.
  EXPECT_EQ(MeshEdgeIsContour(m, s.E(3, 7), slant), 0);
  EXPECT_EQ(MeshEdgeIsContour(m, s.E(3, 7), side), 1);

  double n[3];
  EdgeAverageNormal(m, s.E(4, 5), n);
  EXPECT_NEAR(n[0], 0, 1e-12);
  EXPECT_NEAR(n[1], 0, 1e-12);
  EXPECT_NEAR(n[2], 1, 1e-12);
  EdgeAverageNormal(m, s.E(3, 7), n);
  Vector face;
  ASSERT_TRUE(PolygonAverageNormal(m, s.q[3], &face));
  // The two unit normals, +z and -x, are perpendicular, so their sum has length sqrt(2), and
  // scaling it to length 1 leaves sqrt(0.5), about 0.7071, of each. The x part takes its sign from
  // the flap's own normal.
  double h = sqrt(0.5);
  EXPECT_NEAR(n[0], h * face.x, 1e-12);
  EXPECT_NEAR(n[2], h, 1e-12);
  EXPECT_NEAR(n[0] * n[0] + n[1] * n[1] + n[2] * n[2], 1, 1e-12);
}

TEST(EdgeProperties, UVFoldsAndBezierControls) {
  Mesh *m = MeshCreate();
  // Quads (0 1 4 3) and (1 2 5 4) and a triangle (2 6 5).
  auto p = AddPoints(m, {0, 0, 0, 1, 0, 0, 2, 0, 0, 0, 1, 0, 1, 1, 0, 2, 1, 0, 3, 0.5, 0});
  Vertex *a[] = {p[0], p[1], p[4], p[3]}, *b[] = {p[1], p[2], p[5], p[4]},
         *t[] = {p[2], p[6], p[5]};
  MeshNewPolygon(m, Face(), 4, a, 0);
  MeshNewPolygon(m, Face(), 4, b, 0);
  MeshNewPolygon(m, Face(), 3, t, 0);
  // A bezier of two segments: anchors 0, 3 and 6.
  auto c = AddPoints(m, {0, 5, 0, 1, 6, 0, 2, 6, 0, 3, 5, 0, 4, 4, 0, 5, 4, 0, 6, 5, 0});
  ASSERT_TRUE(MeshNewPolygon(m, PolyTypeLookup("bezier"), 7, c.data(), 0));
  VMap *uv = VMapFindPublic(m, VMAP_TXUV, "UV", 1);
  // Writes the UV pair of point i. The lambda captures by reference, so later calls overwrite
  // earlier values in the same map.
  auto set = [&](int i, float u, float v) {
    float f[2] = {u, v};
    VMapSet(uv, p[i], f);
  };
  // For points 0 to 5 this makes UV equal to the position: point 4 gets (1, 1) and point 5 gets
  // (2, 1). The integer division is what yields the row.
  for (int i = 0; i < 7; i++)
    set(i, (float)(i % 3), (float)(i / 3));
  MeshEdge *shared = EdgeOf(m, p[1], p[4]);
  EXPECT_EQ(MeshEdgeIsUVFold(m, shared, uv), 0) << "laid side by side";
  set(2, 0, 0);
  set(5, 0, 1);
  // With points 2 and 5 moved to u = 0, the second quad covers u from 0 to 1 just as the first
  // does, so both lie on the same side of the shared edge in UV space.
  EXPECT_EQ(MeshEdgeIsUVFold(m, shared, uv), 1) << "the second folded onto the first";
  EXPECT_EQ(MeshEdgeIsUVFold(m, EdgeOf(m, p[2], p[5]), uv), 0) << "a quad and a triangle";

  Vertex *c1 = nullptr, *c2 = nullptr;
  // A bezier's edges join anchors, not neighbouring points, so the edge is looked up by c[3] and
  // c[6], and the two points between them come back as its controls.
  ASSERT_EQ(MeshEdgeControlVertex(m, EdgeOf(m, c[3], c[6]), &c1, &c2), 1);
  EXPECT_EQ(c1, c[4]);
  EXPECT_EQ(c2, c[5]);
  EXPECT_EQ(MeshEdgeControlVertex(m, EdgeOf(m, c[0], c[3]), &c1, &c2), 1);
  EXPECT_EQ(c1, c[1]);
  // Cleared so that a write by the failing call would show. Without this, c1 would still hold c[1]
  // from the call before.
  c1 = nullptr;
  EXPECT_EQ(MeshEdgeControlVertex(m, shared, &c1, &c2), 0);
  EXPECT_EQ(c1, nullptr) << "outputs untouched";
  MeshDestroy(m);
}

// ---- Marks ---------------------------------------------------------------------------

std::set<std::pair<int, int>> MarkedEdges(Mesh *m, const std::vector<Vertex *> &pts,
                                          uint16_t bit) {
  // Turns pointers into positions in pts, and each pair is stored smaller index first, so the
  // result does not depend on edge direction or table order. The list must hold the end points of
  // each marked edge, since an unknown pointer would be entered as index 0.
  std::map<Vertex *, int> id;
  for (size_t i = 0; i < pts.size(); i++)
    id[pts[i]] = (int)i;
  std::set<std::pair<int, int>> out;
  MeshEdgeTable *t = MeshEdgesValidate(m);
  for (MeshEdge *e = MeshIterateEdges(t, nullptr); e; e = MeshIterateEdges(t, e))
    if (e->marks & bit)
      out.insert({std::min(id[e->a], id[e->b]), std::max(id[e->a], id[e->b])});
  return out;
}

TEST(EdgeMarks, BetweenPointsEdgesAndPolygons) {
  Mesh *m = QuadGrid(2);  // points i + 3 j at (i, j)
  std::vector<Vertex *> p = LivePoints(m);
  std::vector<Polygon *> f = LivePolygons(m);
  ASSERT_EQ(p.size(), 9u);
  // Points of rows 0 and 1 carry 0x1: the edges among them get 0x2, and their points too.
  for (int i = 0; i < 6; i++)
    MeshMarkVertex(p[i], 0x1);
  // An edge is marked only when both of its ends carry the first mark: 3-4 qualifies, while 3-6
  // has one end in the unmarked top row and is left out.
  MeshMarkEdgesOfVrts(m, 0x1, 0x2);
  std::set<std::pair<int, int>> want = {{0, 1}, {1, 2}, {3, 4}, {4, 5}, {0, 3}, {1, 4}, {2, 5}};
  EXPECT_EQ(MarkedEdges(m, p, 0x2), want);
  for (int i = 0; i < 9; i++)
    EXPECT_EQ((p[i]->hdr.marks & 0x2) != 0, i < 6) << i;

  // A polygon's edges, then the polygons of one interior edge, then points of marked edges.
  Polygon *first = f[0];
  MeshMarkPolygon(first, 0x4);
  MeshMarkEdgesOfPols(m, 0x4, 0x8, nullptr);
  std::set<std::pair<int, int>> four;
  // The polygon's corners are matched to grid indices by pointer, so the test does not depend on
  // which quad comes first or where its winding starts. The modulo adds the closing side from
  // corner 3 to corner 0.
  for (uint32_t k = 0; k < 4; k++) {
    int a = -1, b = -1;
    for (int i = 0; i < 9; i++) {
      if (p[i] == first->vertices[k])
        a = i;
      if (p[i] == first->vertices[(k + 1) % 4])
        b = i;
    }
    four.insert({std::min(a, b), std::max(a, b)});
  }
  EXPECT_EQ(MarkedEdges(m, p, 0x8), four);
  // Edge 1-4 is the interior edge between the two lower quads, so exactly two polygons must
  // receive 0x20. Each step uses a fresh bit, which keeps marks from earlier steps out of its
  // count.
  MeshMarkEdge(EdgeOf(m, p[1], p[4]), 0x10);
  MeshMarkPolsOfEdges(m, MeshEdgesValidate(m), 0x10, 0x20);
  int marked = 0;
  for (Polygon *q : f)
    marked += (q->hdr.marks & 0x20) != 0;
  EXPECT_EQ(marked, 2);
  MeshMarkVrtsOfEdges(MeshEdgesValidate(m), 0x10, 0x40);
  for (int i = 0; i < 9; i++)
    EXPECT_EQ((p[i]->hdr.marks & 0x40) != 0, i == 1 || i == 4) << i;

  // Enumeration by mark, and a visitor's stop.
  int visits = 0;
  // Returning 0 lets the enumeration go on. The counter travels through the first user pointer,
  // which is why the lambda needs no capture and can be passed as a plain function.
  auto count = [](MeshEdge *e, void *n, void *) -> int32_t {
    EXPECT_TRUE(e->marks & 0x8);
    ++*(int *)n;
    return 0;
  };
  EXPECT_EQ(MeshEnumerateEdges(m, MeshEdgesValidate(m), 0x8, count, &visits, nullptr), 0);
  EXPECT_EQ(visits, 4);
  // A non-zero return ends the walk and becomes the result of the enumeration: the third visit
  // returns 5, so the call returns 5 with the counter at 3.
  auto stop = [](MeshEdge *, void *n, void *) -> int32_t { return ++*(int *)n == 3 ? 5 : 0; };
  visits = 0;
  // A null table and mark 0 are accepted: the walk then runs over the mesh's edges without
  // filtering by mark.
  EXPECT_EQ(MeshEnumerateEdges(m, nullptr, 0, stop, &visits, nullptr), 5);
  EXPECT_EQ(visits, 3);
  EXPECT_EQ(MeshEnumDeadEdges(m, MeshEdgesValidate(m), count, &visits, nullptr), 0)
      << "no refresh in progress";
  MeshDestroy(m);
}

// A side test: kept side 1 is x > 0, -1 is x < 0, 0 on the plane.
struct SideTest {
  XObjectPair pair;
  XCOMMethod table[12];
  int32_t prepare = 1;
  // The instance half of the pair leads the static methods back to their C++ object.
  static SideTest *Of(XObject o) { return (SideTest *)o->instance; }
  static int32_t Prepare(XObject o, uint32_t, uint32_t, uint32_t) { return Of(o)->prepare; }
  static int32_t KeptSide(XObject) { return 1; }
  static int32_t Classify(XObject, const float *pos, int32_t) {
    return pos[0] > 0 ? 1 : pos[0] < 0 ? -1 : 0;
  }
  SideTest() {
    // Only slots 3, 9 and 11 get a function. The rest stay null, so code that starts calling
    // another slot of the interface needs an entry here too.
    for (XCOMMethod &m : table)
      m = nullptr;
    table[3] = (XCOMMethod)Prepare;
    table[9] = (XCOMMethod)KeptSide;
    table[11] = (XCOMMethod)Classify;
    // The pair points into this very object, so a SideTest must stay in place and outlive each
    // call that is given its pair.
    pair = {table, this};
  }
};

TEST(EdgeMarks, OneSideOfASymmetry) {
  Mesh *m = MeshCreate();
  // A quad across the plane with two points kept, a triangle with one kept point.
  auto p = AddPoints(m, {-1, 0, 0, 1, 0, 0, 1, 1, 0, -1, 1, 0, -2, 3, 0, -3, 3, 0, 1, 4, 0});
  Vertex *qv[] = {p[0], p[1], p[2], p[3]}, *tv[] = {p[4], p[5], p[6]};
  Polygon *quad = MeshNewPolygon(m, Face(), 4, qv, 0);
  Polygon *tri = MeshNewPolygon(m, Face(), 3, tv, 0);
  SideTest side;
  MeshMarkPolygon(tri, 0x1);  // cleared by the call
  side.prepare = 0;
  MeshMarkSymmElements(m, 0, 0x1, MESH_CODE('P', 'O', 'L', 'Y'), &side.pair);
  EXPECT_EQ(tri->hdr.marks & 0x1, 0x1) << "prepare refused: nothing changes";
  side.prepare = 1;
  MeshMarkSymmElements(m, 0, 0x1, MESH_CODE('P', 'O', 'L', 'Y'), &side.pair);
  // Half of the points is enough: the quad has x > 0 at points 1 and 2, two of four. The triangle
  // has only point 6 there, one of three, and so loses the mark it was given beforehand.
  EXPECT_EQ(quad->hdr.marks & 0x1, 0x1) << "2 of 4 kept";
  EXPECT_EQ(tri->hdr.marks & 0x1, 0) << "1 of 3 kept";
  // Points are judged on their own: point 6 is marked although its triangle is not.
  for (int i = 0; i < 7; i++)
    EXPECT_EQ((p[i]->hdr.marks & 0x1) != 0, i == 1 || i == 2 || i == 6) << i;

  MeshMarkSymmElements(m, 0, 0x2, MESH_CODE('E', 'D', 'G', 'E'), &side.pair);
  // Both ends must be on the kept side. Edge 0-1 crosses the plane and the triangle's edges at
  // point 6 each have one end at x < 0, which leaves 1-2.
  EXPECT_EQ(MarkedEdges(m, p, 0x2), (std::set<std::pair<int, int>>{{1, 2}}));
  MeshMarkVertex(p[2], 0x8000);
  MeshMarkSymmElements(m, 0, 0x4, MESH_CODE('V', 'E', 'R', 'X'), &side.pair);
  for (int i = 0; i < 7; i++)
    EXPECT_EQ((p[i]->hdr.marks & 0x4) != 0, i == 1 || i == 6) << i << " (2 is hidden)";
  MeshDestroy(m);
}

// ---- Point edge lists and freeing the table ------------------------------------------------

TEST(EdgeLists, VisibleEdgesAtAPointOfValenceEighty) {
  Mesh *m = MeshCreate();
  std::vector<double> xyz = {0, 0, 0};
  for (int i = 0; i < 80; i++)
    xyz.insert(xyz.end(), {cos(i * M_PI / 40), sin(i * M_PI / 40), 0});
  auto p = AddPoints(m, xyz);
  // A closed fan around p[0]: the modulo joins the last triangle, with rim points 80 and 1, to the
  // first, so the centre has exactly 80 edges.
  for (int i = 0; i < 80; i++) {
    Vertex *t[] = {p[0], p[1 + i], p[1 + (i + 1) % 80]};
    MeshNewPolygon(m, Face(), 3, t, 0);
  }
  MeshEdgeTable *t = MeshEdgesValidate(m);
  int32_t n = 0, k = 0;
  MeshEdge **all = MeshVertexEdgeList(m, t, p[0], &n);
  ASSERT_EQ(n, 80);
  // Copied so that the expected order does not rest on storage that later list calls hand out.
  std::vector<MeshEdge *> full(all, all + n);
  EXPECT_EQ(MeshVertVisibleEdgeList(m, t, p[0], &k), all) << "nothing hidden: the same list";
  EXPECT_EQ(k, 80);
  MeshMarkEdge(full[70], 0x8000);  // beyond the first 64
  MeshEdge **shown = MeshVertVisibleEdgeList(m, t, p[0], &k);
  ASSERT_EQ(k, 79);
  std::vector<MeshEdge *> want = full;
  want.erase(want.begin() + 70);
  EXPECT_EQ(std::vector<MeshEdge *>(shown, shown + k), want);
  MeshDestroy(m);
}

TEST(EdgeLists, FreedTableIsRebuiltAndForgotten) {
  Mesh *m = QuadGrid(3);
  MeshEdgeTable *t = MeshEdgesAllocate(m);
  ASSERT_EQ(MeshNumEdges(m, t), 24u);
  // Polygon counts by point pair, the one-edge cache filled for the last edge asked.
  std::map<std::pair<Vertex *, Vertex *>, uint32_t> counts;
  // After the table is freed this pointer serves only for comparing addresses and must not be
  // followed. A new record may land on the same address, and an answer cached for the old edge
  // would then give a wrong count.
  MeshEdge *last = nullptr;
  // The counts are keyed by point pair because the points survive the freeing and the edge records
  // do not.
  for (MeshEdge *e = MeshIterateEdges(t, nullptr); e; e = MeshIterateEdges(t, e))
    counts[{std::min(e->a, e->b), std::max(e->a, e->b)}] = MeshEdgePolyCount(m, last = e);
  MeshEdgesFree(t);
  EXPECT_EQ(MeshNumEdges(m, t), 0u);
  MeshEdgeIndexTable *index = MeshEdgeIndexValidate(m);
  ASSERT_EQ(MeshGetEdgeIndexCount(m, index), 24u) << "indices rebuilt over new records";
  MeshEdgeTable *again = MeshEdgesAllocate(m);
  EXPECT_EQ(MeshNumEdges(m, again), 24u);
  for (uint32_t i = 0; i < 24; i++) {
    MeshEdge *e = MeshGetEdgeByIndex(m, index, i);
    EXPECT_EQ(MeshEdgePolyCount(m, e), (counts[{std::min(e->a, e->b), std::max(e->a, e->b)}]))
        << "index " << i << (e == last ? " (a reused address)" : "");
  }
  MeshDestroy(m);
}

// ---- Indices and extra data on the fixtures ---------------------------------------------

// Per fixture and optional moved point: E, then per index the point pair,
// the border flag and the angle (-1 where MeshEdgeSharpness answers 0 by
// rule: not exactly two faces).
const char kIndexOracle[] = R"(
for line in sys.stdin.read().splitlines():
    w = line.split()
    pos, faces, _, _ = fixture(w[0])
    pos = pos.astype(np.float64)
    if len(w) > 1:
        pos[int(w[1])] = [float(x) for x in w[2:5]]
    order, uses, holders = {}, collections.Counter(), collections.defaultdict(list)
    for k, f in enumerate(faces):
        for i in range(len(f)):
            a, b = f[i], f[(i + 1) % len(f)]
            if a == b:
                continue
            key = (min(a, b), max(a, b))
            uses[key] += 1
            if k not in holders[key]:
                holders[key].append(k)
            order.setdefault(key, len(order))
    def normal(f):
        n = np.cross(pos[f[1]] - pos[f[0]], pos[f[-1]] - pos[f[0]])
        return n / np.linalg.norm(n)
    out = [len(order)]
    for key in sorted(order, key=order.get):
        angle = -1
        if len(holders[key]) == 2:
            c = np.dot(normal(faces[holders[key][0]]), normal(faces[holders[key][1]]))
            angle = float(np.arccos(np.clip(c, -1, 1)))
        out += [key[0], key[1], 1 if uses[key] == 1 else 0, angle]
    print(' '.join(repr(x) for x in out))
)";

// Reads one case from the oracle's numbers and moves w past it: the edge count, then four values
// per edge. A failed ASSERT returns early with w in mid-case, so callers must check
// HasFatalFailure before reading on.
void CheckIndices(const FixtureMesh &f, const double *&w, const std::string &what) {
  std::map<Vertex *, int> id;
  for (size_t i = 0; i < f.points.size(); i++)
    id[f.points[i]] = (int)i;
  MeshEdgeIndexTable *index = MeshEdgeIndexValidate(f.mesh);
  MeshEdgeExtra *extra = MeshEdgeExtraValidate(f.mesh);
  ASSERT_TRUE(index && extra) << what;
  uint32_t n = (uint32_t)*w++;
  ASSERT_EQ(MeshGetEdgeIndexCount(f.mesh, index), n) << what;
  ASSERT_EQ(extra->count, (int32_t)n) << what;
  // Angles are counted and reported once per mesh, which keeps one wrong rule from printing a line
  // for each edge.
  int nan = 0, off = 0;
  for (uint32_t i = 0; i < n; i++, w += 4) {
    MeshEdge *e = MeshGetEdgeByIndex(f.mesh, index, i);
    ASSERT_TRUE(e) << what << " " << i;
    EXPECT_EQ(MeshGetEdgeIndex(f.mesh, index, e), i);
    int a = id[e->a], b = id[e->b];
    ASSERT_EQ(std::min(a, b), (int)w[0]) << what << " index " << i;
    ASSERT_EQ(std::max(a, b), (int)w[1]) << what << " index " << i;
    EXPECT_EQ(MeshGetEdgeIsBorderByIndex(f.mesh, extra, i), (int32_t)w[2]) << what << " " << i;
    double angle = MeshGetEdgeAngleByIndex(f.mesh, extra, i);
    // NaN needs its own count: comparing it with the tolerance below is false, so a NaN angle
    // would pass as correct.
    nan += isnan(angle);
    off += fabs(angle - (w[3] < 0 ? 0 : w[3])) > 1e-6;
  }
  EXPECT_EQ(nan, 0) << what;
  EXPECT_EQ(off, 0) << what << ": angles off the numpy dihedral";
  // Index n is one past the end, and the getters must answer it with null, 0 and 0.0.
  EXPECT_EQ(MeshGetEdgeByIndex(f.mesh, index, n), nullptr);
  EXPECT_EQ(MeshGetEdgeIsBorderByIndex(f.mesh, extra, n), 0);
  EXPECT_EQ(MeshGetEdgeAngleByIndex(f.mesh, extra, n), 0.0);
}

TEST(EdgeIndices, FixturesAgainstFaceWalk) {
  // Each fixture as it is, and once more with its first point moved.
  std::string input;
  // These values must match the text sent to the oracle below, or the two sides would measure
  // different meshes.
  const double moved[3] = {0.25, -0.5, 0.75};
  for (const std::string &name : FixtureNames()) {
    input += FixturePath(name) + "\n";
    input += FixturePath(name) + " 0 0.25 -0.5 0.75\n";
  }
  std::vector<double> o =
      RunPythonOracle((std::string(kPyFixtures) + kIndexOracle).c_str(), input);
  ASSERT_FALSE(o.empty());
  const double *w = o.data();
  for (const std::string &name : FixtureNames()) {
    FixtureMesh f = LoadFixture(name);
    CheckIndices(f, w, name);
    // An ASSERT inside the helper leaves only the helper, so the test has to stop here itself.
    if (HasFatalFailure())
      return;
    // Writing the position is not enough: the change event tells the mesh that its angles are out
    // of date. Numbering and borders come from the faces alone and stay as they were.
    MeshVertexSet(f.mesh, f.points[0], moved);
    MeshChangeEvent(f.mesh, MESH_CHG_POSITIONS);
    CheckIndices(f, w, name + " after a point move");
    MeshDestroy(f.mesh);
    if (HasFatalFailure())
      return;
  }
  // All oracle numbers must be used up, which shows that both sides went through the same cases.
  EXPECT_EQ(w, o.data() + o.size());
}

TEST(EdgeIndices, DegenerateEdgesAndCoplanarNeighbours) {
  Mesh *m = MeshCreate();
  // Two triangles sharing (1, 2), and a triangle repeating a point.
  auto p = AddPoints(m, {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0, 5, 5, 0, 6, 5, 0});
  // The third triangle's sides are 4-4, 4-5 and 5-4: the first joins a point to itself and gets no
  // index, and the other two are one edge.
  Vertex *t1[] = {p[0], p[1], p[2]}, *t2[] = {p[1], p[3], p[2]}, *t3[] = {p[4], p[4], p[5]};
  MeshNewPolygon(m, Face(), 3, t1, 0);
  MeshNewPolygon(m, Face(), 3, t2, 0);
  MeshNewPolygon(m, Face(), 3, t3, 0);
  MeshEdgeIndexTable *index = MeshEdgeIndexValidate(m);
  ASSERT_EQ(MeshGetEdgeIndexCount(m, index), 6u) << "5 for the pair, 1 for the repeat";
  EXPECT_EQ(MeshGetEdgeByIndex(m, index, 0), EdgeOf(m, p[0], p[1]));
  EXPECT_EQ(MeshGetEdgeByIndex(m, index, 1), EdgeOf(m, p[1], p[2])) << "first appearance";
  EXPECT_EQ(MeshGetEdgeByIndex(m, index, 5), EdgeOf(m, p[4], p[5]));
  MeshEdgeExtra *x = MeshEdgeExtraValidate(m);
  EXPECT_EQ(MeshGetEdgeIsBorderByIndex(m, x, 1), 0);
  // The cosine of two equal normals can round to just above 1, where acos gives NaN, so the angle
  // must come out as exactly 0.
  EXPECT_EQ(MeshGetEdgeAngleByIndex(m, x, 1), 0.0) << "coplanar: no NaN from rounding";
  EXPECT_EQ(MeshGetEdgeIsBorderByIndex(m, x, 0), 1);
  EXPECT_EQ(MeshGetEdgeAngleByIndex(m, x, 0), 0.0);
  MeshDestroy(m);
}

}  // namespace
