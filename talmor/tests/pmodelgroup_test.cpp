// Element lists and element groups: raw and filled positions, names and
// their result codes, adding and testing, removal, reset and clone; and the
// point and edge tests of a grid mesh against lists of each kind, checked
// against the grid's own geometry.
#include <gtest/gtest.h>

#include <vector>

#include "faultinject.h"
#include "meshtest.h"
#include "talmor/proc.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartMeshUnits, StopMeshUnits, true);

// The codes have the top bit set, so they cannot be confused with the 0 and 1 answers of the group
// tests. As the cases below use them, kMissing answers a null argument or an element of another
// mesh, kNoUser a list without a user name, and kNoPosition a position outside the group or a list
// whose kind cannot answer the question.
constexpr KxResult kMissing = (KxResult)0x80000000u, kNoUser = (KxResult)0x80000001u,
                   kNoPosition = (KxResult)0x80000015u;

// The lists go with their group, so TearDown destroys only the group. A test that takes a list out
// without destroying it has to destroy that list itself.
struct GroupFixture : ::testing::Test {
  // A (empty, no user name), B (two polygons, user name), C (one point).
  void SetUp() override {
    mesh = QuadGrid(2);
    pols = LivePolygons(mesh);
    pts = LivePoints(mesh);
    group = PModelElementGroupCreate();
    a = PModelElementGroupCreateList(group, "A", nullptr, PMODEL_ELEMENTS_POINTS);
    b = PModelElementGroupCreateList(group, "B", "Bee", PMODEL_ELEMENTS_POLYGONS);
    // An empty user name counts as none: the name table expects kNoUser for C, just as for A,
    // which was given null.
    c = PModelElementGroupCreateList(group, "C", "", PMODEL_ELEMENTS_POINTS);
    PModelElementGroupAdd(group, 1, pols[0]);
    PModelElementGroupAdd(group, 1, pols[1]);
    PModelElementGroupAdd(group, 1, pols[1]);  // again: harmless
    PModelElementGroupAdd(group, 2, pts[4]);
  }
  void TearDown() override {
    EXPECT_EQ(PModelElementGroupDestroy(group), 0);
    MeshDestroy(mesh);
  }
  Mesh *mesh = nullptr;
  std::vector<Polygon *> pols;
  std::vector<Vertex *> pts;
  PModelElementGroup *group = nullptr;
  PModelElementList *a = nullptr, *b = nullptr, *c = nullptr;
};

TEST_F(GroupFixture, CountsAndNamesByRawAndFilledPosition) {
  EXPECT_EQ(PModelElementGroupCount(group, 1), 3u);
  // With raw 0 only lists holding elements are counted. A is skipped, so B, at raw 1, becomes
  // filled 0, and C, at raw 2, becomes filled 1.
  EXPECT_EQ(PModelElementGroupCount(group, 0), 2u);
  EXPECT_EQ(PModelElementGroupCount(nullptr, 1), 0u);
  struct Case {
    int32_t position, raw;
    KxResult name, user;
    const char *wantName, *wantUser;
  } cases[] = {
      {0, 1, 0, kNoUser, "A", nullptr}, {1, 1, 0, 0, "B", "Bee"},
      {2, 1, 0, kNoUser, "C", nullptr}, {3, 1, kNoPosition, kNoPosition, nullptr, nullptr},
      {0, 0, 0, 0, "B", "Bee"},         {1, 0, 0, kNoUser, "C", nullptr},
      {2, 0, kNoPosition, kNoPosition, nullptr, nullptr},
      {-1, 1, kNoPosition, kNoPosition, nullptr, nullptr},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(testing::Message() << "position " << k.position << " raw " << k.raw);
    // Both pointers start non-null so that the null checks mean something: a failing call has to
    // clear its output, not merely leave it alone.
    const char *name = "junk", *user = "junk";
    EXPECT_EQ(PModelElementGroupName(group, k.position, &name, k.raw), k.name);
    EXPECT_EQ(PModelElementGroupUserName(group, k.position, &user, k.raw), k.user);
    if (k.wantName)
      EXPECT_STREQ(name, k.wantName);
    else
      EXPECT_EQ(name, nullptr);
    if (k.wantUser)
      EXPECT_STREQ(user, k.wantUser);
    else
      EXPECT_EQ(user, nullptr);
  }
  const char *out = nullptr;
  EXPECT_EQ(PModelElementGroupName(nullptr, 0, &out, 1), kMissing);
  EXPECT_EQ(PModelElementGroupName(group, 0, nullptr, 1), kMissing);
  EXPECT_EQ(PModelElementGroupUserName(nullptr, 0, &out, 1), kMissing);
  EXPECT_STREQ(PModelElementListName(b), "B");
  EXPECT_STREQ(PModelElementListUserName(b), "Bee");
  // The list getter has no result code, so a missing user name shows as a null pointer where the
  // group getter answers kNoUser.
  EXPECT_EQ(PModelElementListUserName(a), nullptr);
  EXPECT_EQ(PModelElementListName(nullptr), nullptr);
  EXPECT_EQ(PModelElementListKind(b), PMODEL_ELEMENTS_POLYGONS);
}

TEST_F(GroupFixture, AddAndTest) {
  // The group answers 0 yes / 1 no; the list 1 yes / 0 no.
  EXPECT_EQ(PModelElementGroupTest(group, 1, pols[1], 1), 0);
  EXPECT_EQ(PModelElementGroupTest(group, 0, pols[1], 0), 0);  // filled 0 is B
  EXPECT_EQ(PModelElementGroupTest(group, 1, pols[2], 1), 1);
  EXPECT_EQ(PModelElementGroupTest(group, 0, pols[0], 1), 1);  // A is empty
  EXPECT_EQ(PModelElementGroupTest(group, 3, pols[0], 1), kNoPosition);
  // Position 2 is valid as a raw position, where it is C, but only two lists are filled, so as a
  // filled position it is past the end.
  EXPECT_EQ(PModelElementGroupTest(group, 2, pols[0], 0), kNoPosition);
  EXPECT_EQ(PModelElementGroupTest(group, 0, nullptr, 1), kMissing);
  EXPECT_EQ(PModelElementGroupTest(nullptr, 0, pols[0], 1), kMissing);
  EXPECT_EQ(PModelElementListTest(b, pols[1]), 1);
  EXPECT_EQ(PModelElementListTest(b, pols[2]), 0);
  EXPECT_EQ(PModelElementListTest(nullptr, pols[1]), 0);
  EXPECT_EQ(PModelElementListIsEmpty(a), 1);
  EXPECT_EQ(PModelElementListIsEmpty(b), 0);
  EXPECT_EQ(PModelElementListIsEmpty(nullptr), 1);

  // Past the end, negative, null element: nothing is added anywhere.
  PModelElementGroupAdd(group, 3, pols[3]);
  PModelElementGroupAdd(group, -1, pols[3]);
  PModelElementGroupAdd(group, 0, nullptr);
  for (PModelElementList *l : {a, b, c})
    EXPECT_EQ(PModelElementListTest(l, pols[3]), 0);
  EXPECT_EQ(PModelElementListIsEmpty(a), 1);
  // Adding to the empty list makes it filled: filled positions move.
  PModelElementGroupAdd(group, 0, pts[0]);
  // A takes filled position 0 and pushes B from 0 to 1 and C from 1 to 2. A filled position held
  // across an add may therefore name another list afterwards.
  EXPECT_EQ(PModelElementGroupCount(group, 0), 3u);
  const char *name = nullptr;
  EXPECT_EQ(PModelElementGroupName(group, 0, &name, 0), 0);
  EXPECT_STREQ(name, "A");
}

TEST_F(GroupFixture, RemoveResetAndClone) {
  // A list that is not in the group: nothing changes, it is not destroyed.
  PModelElementList *stray = PModelElementListCreate("stray", nullptr, PMODEL_ELEMENTS_EDGES);
  // A polygon goes into a list of kind edges: adding does not check the element against the kind,
  // which matters only to the mesh tests further down.
  PModelElementListAdd(stray, pols[0]);
  PModelElementGroupRemoveList(group, stray, 1);
  EXPECT_EQ(PModelElementGroupCount(group, 1), 3u);
  EXPECT_EQ(PModelElementListTest(stray, pols[0]), 1);
  EXPECT_STREQ(PModelElementListName(stray), "stray");

  // The clone is taken before the removals and the reset, so the checks on it at the end also show
  // that changes to the original do not reach it.
  PModelElementGroup *copy = PModelElementGroupClone(group);
  ASSERT_NE(copy, nullptr);
  PModelElementList *strayCopy = PModelElementListClone(stray);
  // The source is destroyed before the copy is read, so the copy must hold its own name and
  // elements instead of sharing them.
  PModelElementListDestroy(stray);
  EXPECT_STREQ(PModelElementListName(strayCopy), "stray");
  EXPECT_EQ(PModelElementListKind(strayCopy), PMODEL_ELEMENTS_EDGES);
  EXPECT_EQ(PModelElementListTest(strayCopy, pols[0]), 1);
  PModelElementListDestroy(strayCopy);

  // Remove A without destroying it, then B with: C moves to raw 0.
  PModelElementGroupRemoveList(group, a, 0);
  // The last argument decides ownership. With 0 the list passes to the caller, who destroys it
  // below; with 1 it is destroyed here, and b must not be used again.
  PModelElementGroupRemoveList(group, b, 1);
  EXPECT_EQ(PModelElementGroupCount(group, 1), 1u);
  const char *name = nullptr;
  EXPECT_EQ(PModelElementGroupName(group, 0, &name, 1), 0);
  EXPECT_STREQ(name, "C");
  PModelElementListDestroy(a);

  // Reset empties the lists but keeps them in place: C still counts as a raw position and no
  // longer as a filled one.
  PModelElementGroupReset(group);
  EXPECT_EQ(PModelElementGroupCount(group, 1), 1u);
  EXPECT_EQ(PModelElementGroupCount(group, 0), 0u);

  // The clone kept all three lists, their texts, kinds and elements.
  EXPECT_EQ(PModelElementGroupCount(copy, 1), 3u);
  EXPECT_EQ(PModelElementGroupCount(copy, 0), 2u);
  const char *user = nullptr;
  EXPECT_EQ(PModelElementGroupUserName(copy, 1, &user, 1), 0);
  EXPECT_STREQ(user, "Bee");
  EXPECT_EQ(PModelElementGroupTest(copy, 1, pols[0], 1), 0);
  EXPECT_EQ(PModelElementGroupTest(copy, 1, pols[1], 1), 0);
  EXPECT_EQ(PModelElementGroupTest(copy, 2, pts[4], 1), 0);
  EXPECT_EQ(PModelElementGroupTest(copy, 2, pts[5], 1), 1);
  EXPECT_EQ(PModelElementGroupDestroy(copy), 0);
  EXPECT_EQ(PModelElementGroupClone(nullptr), nullptr);
}

// The 2 x 2 grid: points (i, j) at index 3j + i, polygon (i, j) covering
// [i, i+1] x [j, j+1].  The oracle is the geometry: a point or an edge is
// "in" a polygon when it lies in the polygon's square.
bool InSquare(Mesh *m, Vertex *v, int si, int sj) {
  float p[3];
  MeshVertexPosF(m, v, p);
  // The bounds are inclusive, so a point on a shared border lies in several squares: point 4, at
  // (1, 1), is in all four. Exact comparison works because the grid's coordinates are whole
  // numbers.
  return p[0] >= si && p[0] <= si + 1 && p[1] >= sj && p[1] <= sj + 1;
}

TEST(ElementGroupMesh, PointAndEdgeTestsByListKind) {
  Mesh *m = QuadGrid(2);
  std::vector<Vertex *> pts = LivePoints(m);
  std::vector<Polygon *> pols = LivePolygons(m);
  MeshEdgeTable *table = MeshEdgesAllocate(m);  // complete: every edge has its record
  std::vector<MeshEdge *> edges;
  for (MeshEdge *e = MeshIterateEdges(table, nullptr); e; e = MeshIterateEdges(table, e))
    edges.push_back(e);
  // Three rows of two horizontal edges and three columns of two vertical ones make 12.
  ASSERT_EQ(edges.size(), 12u);
  MeshEdge *bottom = MeshGetEdge(m, table, pts[0], pts[1]);
  ASSERT_NE(bottom, nullptr);

  PModelElementGroup *g = PModelElementGroupCreate();
  PModelElementList *points = PModelElementGroupCreateList(g, "points", nullptr, PMODEL_ELEMENTS_POINTS);
  PModelElementList *polys = PModelElementGroupCreateList(g, "polys", nullptr, PMODEL_ELEMENTS_POLYGONS);
  PModelElementList *edgeList = PModelElementGroupCreateList(g, "edges", nullptr, PMODEL_ELEMENTS_EDGES);
  // Kind 7 is one that neither mesh test handles. The list can still be created and filled, but
  // both tests answer kNoPosition for it.
  PModelElementList *odd = PModelElementGroupCreateList(g, "odd", nullptr, 7);
  PModelElementListAdd(points, pts[8]);
  PModelElementListAdd(polys, pols[3]);  // the square [1, 2] x [1, 2]
  PModelElementListAdd(edgeList, bottom);
  PModelElementListAdd(odd, pts[0]);
  // These positions follow the order of the CreateList calls above and must change with it. Every
  // list holds an element, so raw and filled positions agree here.
  enum { kPoints, kPolys, kEdges, kOdd };

  for (size_t i = 0; i < pts.size(); i++) {
    SCOPED_TRACE(testing::Message() << "point " << i);
    EXPECT_EQ(PModelElementGroupTestVertex(g, kPoints, m, pts[i]), i == 8 ? 0 : 1);
    // Polygon 3 has points 4, 5, 7 and 8 as its corners, so those four answer 0 and the other five
    // 1.
    EXPECT_EQ(PModelElementGroupTestVertex(g, kPolys, m, pts[i]), InSquare(m, pts[i], 1, 1) ? 0 : 1);
    // A point belongs to an edge list when it is an end of a listed edge; the bottom edge joins
    // points 0 and 1.
    EXPECT_EQ(PModelElementGroupTestVertex(g, kEdges, m, pts[i]), i <= 1 ? 0 : 1);
    EXPECT_EQ(PModelElementGroupTestVertex(g, kOdd, m, pts[i]), kNoPosition);
  }
  int inPolygon = 0;
  for (MeshEdge *e : edges) {
    // The square is convex, so an edge with both ends inside lies wholly in it. One end is not
    // enough: the edge from point 1 to point 4 only touches the corner.
    bool want = InSquare(m, e->a, 1, 1) && InSquare(m, e->b, 1, 1);
    inPolygon += want;
    EXPECT_EQ(PModelElementGroupTestEdge(g, kPolys, m, e), want ? 0 : 1);
    EXPECT_EQ(PModelElementGroupTestEdge(g, kEdges, m, e), e == bottom ? 0 : 1);
    // A point list cannot answer for an edge, even one that ends at the listed point 8. The result
    // is kNoPosition, not a plain no.
    EXPECT_EQ(PModelElementGroupTestEdge(g, kPoints, m, e), kNoPosition);
    EXPECT_EQ(PModelElementGroupTestEdge(g, kOdd, m, e), kNoPosition);
  }
  // The four sides of the square. Fixing the count keeps the loop from passing on an oracle that
  // always says no.
  EXPECT_EQ(inPolygon, 4);

  EXPECT_EQ(PModelElementGroupTestVertex(g, 4, m, pts[0]), kNoPosition);
  EXPECT_EQ(PModelElementGroupTestEdge(g, 4, m, bottom), kNoPosition);
  Mesh *other = QuadGrid(1);
  std::vector<Vertex *> stranger = LivePoints(other);
  // A point of another mesh is an error, kMissing, and not the 1 that a point of this mesh outside
  // the list would get.
  EXPECT_EQ(PModelElementGroupTestVertex(g, kPoints, m, stranger[0]), kMissing);
  EXPECT_EQ(PModelElementGroupTestVertex(nullptr, kPoints, m, pts[0]), kMissing);
  EXPECT_EQ(PModelElementGroupTestVertex(g, kPoints, nullptr, pts[0]), kMissing);
  EXPECT_EQ(PModelElementGroupTestEdge(g, kEdges, m, nullptr), kMissing);
  MeshEdge *foreign = MeshIterateEdges(MeshEdgesAllocate(other), nullptr);
  ASSERT_NE(foreign, nullptr);
  EXPECT_EQ(PModelElementGroupTestEdge(g, kEdges, m, foreign), kMissing);
  PModelElementGroupDestroy(g);
  MeshDestroy(other);
  MeshDestroy(m);
}

}  // namespace
