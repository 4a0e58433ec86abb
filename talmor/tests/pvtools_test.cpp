// Geometry for the modelling tools against independent oracles: mesh maxima
// against Python counts of the OBJ fixtures; deletion against the Python
// set of points of the faces left; the triangle determinant against numpy;
// distances against shapely and exact numpy point-to-polygon distances;
// contours of random face selections against shapely's union with its
// orientation rule; edge-list tests against shapely's contains and
// intersects; chaining against a step-by-step scan of the list; Gregory
// patches against finite differences and numpy Bernstein patches.
#include <gtest/gtest.h>

#include <math.h>

#include <algorithm>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <brevik/axistest.h>
#include <brevik/cubicops.h>
#include <brevik/db.h>
#include <brevik/vector.h>
#include <talmor/pvtools.h>

#include "faultinject.h"
#include "meshfixture.h"
#include "meshtest.h"
#include "../pvmath/pvint.h"
#include "pyoracle.h"

namespace {

::testing::Environment *const gEnv =
    AddStartedEnvironment(StartMeshGeometryUnits, StopMeshGeometryUnits, true);

PolyType *Bezier() { return PolyTypeLookup("bezier"); }
PolyType *Curve() { return PolyTypeLookup("curve"); }

// The corner count is v.size(), so a point listed twice gives two corners: MakeKeyhole passes ten
// corners over eight points. The vector is taken by value, which gives the call a modifiable array
// of its own and lets callers pass a braced list.
Polygon *AddFace(Mesh *m, std::vector<Vertex *> v) {
  return MeshNewPolygon(m, Face(), (uint32_t)v.size(), v.data(), 0);
}

// The nodes of an edge list as (A, B, flags), head first.
struct Node {
  // Direction and flags both count in the comparison: (a, b, 1) differs from (b, a, 1) and from
  // (a, b, 3). The expected lists below therefore pin the walking direction of each edge as well
  // as its place in the list.
  Vertex *a, *b;
  uint32_t flags;
  bool operator==(const Node &o) const { return a == o.a && b == o.b && flags == o.flags; }
};
// The result is a copy of the values and stays usable after EdgeFreeList. The shuffling test
// depends on that: it takes the nodes, frees the list and fills it again from the copy. The
// polygon of an edge is not copied, so a refilled list has lost it.
std::vector<Node> Nodes(EList *list) {
  std::vector<Node> out;
  for (Edge *e = PVEdgeFirst(list); e; e = PVEdgeNext(e))
    out.push_back({e->A, e->B, e->flags});
  return out;
}

// A list of nodes appended in order.
void Fill(EList *list, const std::vector<Node> &nodes, Polygon *p = nullptr) {
  // The list is only initialised here, not emptied, so a caller that reuses one calls EdgeFreeList
  // before the next Fill.
  EdgeInitList(list);
  for (const Node &n : nodes)
    EdgeAppend(list, p, n.a, n.b, n.flags);
}

// The list split into loops (a run ends at the first node returning to its start's A).
std::vector<std::vector<Vertex *>> Loops(EList *list) {
  std::vector<std::vector<Vertex *>> loops;
  // A null value means the next node starts a new loop; otherwise it is the point the current run
  // has to return to. Nodes (a,b), (b,c), (c,a) give the one loop {a, b, c}. Only A points are
  // recorded and the joints between nodes are not checked, so an open chain of three edges comes
  // out as one loop of three points, without its last B.
  Vertex *open = nullptr;
  for (Edge *e = PVEdgeFirst(list); e; e = PVEdgeNext(e)) {
    if (!open) {
      loops.push_back({});
      open = e->A;
    }
    loops.back().push_back(e->A);
    if (e->B == open)
      open = nullptr;
  }
  return loops;
}

// Runs an oracle script after the imports every script here uses.
std::vector<double> Oracle(const char *script, const std::string &in) {
  // Everything the script prints comes back as one flat vector in print order, so each test has to
  // know how many numbers a row holds. Scripts that call fixture() do not go through here; they
  // run with kPyFixtures in front instead.
  return RunPythonOracle((std::string("import sys, collections\nimport numpy as np\n") + script).c_str(), in);
}

// ---- Mesh statistics and deletion -----------------------------------------------------------

const char kMaximaOracle[] = R"(
for path in sys.stdin.read().split():
    pos, faces, _, _ = fixture(path)
    pols = collections.defaultdict(set)
    nbrs = collections.defaultdict(set)
    for k, f in enumerate(faces):
        for i, a in enumerate(f):
            pols[a].add(k)
            b = f[(i + 1) % len(f)]
            if a != b:
                nbrs[a].add(b)
                nbrs[b].add(a)
    print(max((len(s) for s in pols.values()), default=0),
          max((len(s) for s in nbrs.values()), default=0),
          max((len(f) for f in faces), default=0))
)";

TEST(MeshStatistics, MaximaEqualPythonCountsOfTheFixtures) {
  std::string paths;
  for (const std::string &name : FixtureNames())
    paths += FixturePath(name) + "\n";
  // One Python run serves all fixtures. The script splits its input at white space, so a fixture
  // path must not contain any, and it prints three numbers per path: fixture k owns o[3k] to o[3k
  // + 2]. Python collects faces and neighbours in sets and skips pairs with a == b, so a point
  // repeated in a face counts that face once and is not its own neighbour.
  std::vector<double> o =
      RunPythonOracle((std::string(kPyFixtures) + kMaximaOracle).c_str(), paths);
  ASSERT_EQ(o.size(), 3 * FixtureNames().size());
  for (size_t k = 0; k < FixtureNames().size(); k++) {
    FixtureMesh f = LoadFixture(FixtureNames()[k]);
    EXPECT_EQ(MeshMaxVertPolygons(f.mesh, 0), (uint32_t)o[3 * k]) << FixtureNames()[k];
    EXPECT_EQ(MeshMaxValence(f.mesh, 0), (uint32_t)o[3 * k + 1]) << FixtureNames()[k];
    EXPECT_EQ(MeshMaxPolygonSize(f.mesh, 0), (uint32_t)o[3 * k + 2]) << FixtureNames()[k];
    MeshDestroy(f.mesh);
  }
  Mesh *empty = MeshCreate();
  // A mesh without points or faces must answer 0 to all three questions; the sum folds them into
  // one comparison.
  EXPECT_EQ(MeshMaxVertPolygons(empty, 0) + MeshMaxValence(empty, 0) + MeshMaxPolygonSize(empty, 0),
            0u);
  MeshDestroy(empty);
}

TEST(MeshStatistics, MarkCountsAndFlatness) {
  Mesh *m = QuadGrid(3);
  std::vector<Polygon *> pols = LivePolygons(m);
  std::vector<Vertex *> pts = LivePoints(m);
  // Faces 0, 4 and 8 are the diagonal of the 3 x 3 grid. Point 5 is the inner point in row 1,
  // column 1 of the 4 x 4 points and so a corner of faces 0, 1, 3 and 4. The counts below follow
  // from this: three marked faces, one marked point.
  for (int k : {0, 4, 8})
    MeshMarkPolygon(pols[k], 0x2);
  MeshMarkVertex(pts[5], 0x2);
  EXPECT_EQ(MeshNumMarkPols(m, nullptr, 0x2), 3u);
  // A mode carries the bits that must be set in its low half and the bits that must be clear in
  // its high half. 0x20000 asks for 0x2 clear, which leaves 9 - 3 = 6 faces.
  EXPECT_EQ(MeshNumMarkPols(m, Face(), 0x20000), 6u) << "the high half must be clear";
  EXPECT_EQ(MeshNumMarkPols(m, Bezier(), 0), 0u);
  EXPECT_EQ(MeshNumMarkVrts(m, 0x2), 1u);
  // Mode 0 selects all polygons here. Edges shared by two faces must be counted once: 3 edges in
  // each of 4 rows and in each of 4 columns make 24, while the nine faces have 36 sides in total.
  MeshMarkEdgesOfPols(m, 0, 0x4, nullptr);
  EXPECT_EQ(MeshNumMarkEdges(m, 0x4), 24u) << "a 3 x 3 grid has 24 edges";
  EXPECT_EQ(MeshIsFlat(m, nullptr, 0, 1e-6), 1);
  // Lift one inner point by h: faces around it are bent by h over an extent of 1.
  double p[3];
  MeshVertexPos(m, pts[5], p);
  p[2] = 0.01;
  MeshVertexSet(m, pts[5], p);
  // The position was written straight into the mesh, so the change is announced before flatness is
  // asked again.
  MeshChangeEvent(m, MESH_CHG_POSITIONS);
  // The bend is 0.01 over an extent of 1. A tolerance of 0.02 accepts it and 0.005 does not. With
  // mode 0x2 only faces 0, 4 and 8 are looked at, and the answer must still be no.
  EXPECT_EQ(MeshIsFlat(m, nullptr, 0, 0.02), 1);
  EXPECT_EQ(MeshIsFlat(m, nullptr, 0, 0.005), 0);
  EXPECT_EQ(MeshIsFlat(m, nullptr, 0x2, 0.005), 0) << "face 0 holds the lifted point";
  MeshDestroy(m);
}

const char kDeleteOracle[] = R"(
n, *marks = map(int, sys.stdin.read().split())
mode = 0x3
kept = set()
for j in range(n):
    for i in range(n):
        if marks[j * n + i] & mode != mode:
            kept |= {j * (n + 1) + i, j * (n + 1) + i + 1, (j + 1) * (n + 1) + i + 1, (j + 1) * (n + 1) + i}
print(len(kept), *sorted(kept))
)";

// Faces carrying 0x1 only must stay, and so must their points: a mode of
// two bits cannot be negated by swapping its halves.
TEST(MeshDeletion, ModeOfTwoBitsKeepsExactlyThePointsOfTheFacesLeft) {
  const int n = 6;
  Mesh *m = QuadGrid(n);
  std::vector<Polygon *> pols = LivePolygons(m);
  std::vector<Vertex *> pts = LivePoints(m);
  std::mt19937 rng(90);
  std::string in = std::to_string(n);
  int selected = 0;
  for (Polygon *p : pols) {
    // About a third of the faces get both bits, a third only 0x1 and a third none. The middle
    // group is the one that matters: for mode 0x3 such a face is not selected although it shares a
    // bit with the mode. The second random number is drawn only when the first did not choose 0x3.
    uint32_t mk = rng() % 3 == 0 ? 0x3 : rng() % 2 ? 0x1 : 0;
    selected += mk == 0x3;
    MeshMarkPolygon(p, mk);
    in += " " + std::to_string(mk);
  }
  MeshVertexPos(m, pts[0], nullptr);
  std::vector<double> o = Oracle(kDeleteOracle, in);
  ASSERT_FALSE(o.empty());
  // The numbering is taken before the deletion, while the position in LivePoints is still the grid
  // index j * (n + 1) + i that Python uses. Afterwards the points left are looked up by address.
  // The look-up would quietly give 0 for an unknown address, so the map has to cover all points of
  // the grid.
  std::map<Vertex *, int> index;
  for (size_t k = 0; k < pts.size(); k++)
    index[pts[k]] = (int)k;
  {
    // Undo is suspended only for this block, so the guard ends right after the deletion and before
    // the results are read.
    MeshUndoSuspend quiet;
    EXPECT_EQ(MeshDeletePolygons(m, 0x3, 1), selected);
  }
  std::vector<int> left;
  for (Vertex *v : LivePoints(m))
    left.push_back(index[v]);
  // Python prints the count first and then the indices in rising order, so ours are sorted too,
  // and index k is compared with o[k + 1]. No order of the points left is assumed.
  std::sort(left.begin(), left.end());
  ASSERT_EQ(left.size(), (size_t)o[0]);
  for (size_t k = 0; k < left.size(); k++)
    EXPECT_EQ(left[k], (int)o[k + 1]);
  for (Vertex *v : LivePoints(m))
    EXPECT_FALSE(v->hdr.marks & 0x80) << "the scratch mark is cleared on the points kept";
  EXPECT_EQ(LivePolygons(m).size(), pols.size() - selected);
  MeshDestroy(m);
}

TEST(MeshDeletion, EdgeCases) {
  // Each row gives the mode, whether points left without a face go too, the number of polygons
  // deleted, and the points and polygons left. The mesh has two quads side by side on six points;
  // only the left one is marked, and points 1 and 4 belong to both. Removing the left quad with
  // its orphans takes points 0 and 3 and leaves four.
  struct Case {
    uint32_t mode;
    int orphans;
    int deleted;
    size_t points, polygons;
  } cases[] = {
      {0x1, 1, 1, 4, 1},  // one of two quads: its two own points go, the shared two stay
      {0x1, 0, 1, 6, 1},  // without orphans every point stays
      {0, 1, 2, 0, 0},    // mode 0 empties the mesh, the loose point too
  };
  for (const Case &c : cases) {
    Mesh *m = MeshCreate();
    std::vector<Vertex *> v = AddPoints(m, {0, 0, 0, 1, 0, 0, 2, 0, 0, 0, 1, 0, 1, 1, 0, 2, 1, 0});
    Polygon *a = AddFace(m, {v[0], v[1], v[4], v[3]});
    AddFace(m, {v[1], v[2], v[5], v[4]});
    MeshMarkPolygon(a, 0x1);
    // Only the mode 0 row gets a seventh point that no face uses. Zero points left then shows that
    // emptying the mesh does more than remove the corners of deleted faces.
    if (c.mode == 0)
      AddPoints(m, {5, 5, 5});
    size_t before = LivePoints(m).size() - (c.mode == 0 ? 1 : 0);
    (void)before;
    {
      MeshUndoSuspend quiet;
      EXPECT_EQ(MeshDeletePolygons(m, c.mode, c.orphans), c.deleted);
    }
    EXPECT_EQ(LivePoints(m).size(), c.points) << c.mode << " " << c.orphans;
    EXPECT_EQ(LivePolygons(m).size(), c.polygons);
    MeshDestroy(m);
  }
}

// The capture hook is a plain function without a client pointer, so the lines have to land in a
// global. Two tests share it, and each clears it before the call whose output it wants.
std::vector<std::string> gLines;
void Capture(const char *, const char *line) { gLines.push_back(line); }

TEST(MeshStatistics, PrintWritesTheListingFormats) {
  Mesh *m = QuadGrid(1);
  PTagSet(LivePolygons(m)[0], PTAG_MATR, "Steel");
  int32_t level = DBlevel();
  DBenable(2);
  DBcapture(Capture);
  // Cleared after the hook is set and the level raised, so that nothing those two calls might
  // print is counted as part of the listing.
  gLines.clear();
  MeshPrint(m, 0);
  std::vector<std::string> first = gLines;
  gLines.clear();
  MeshPrint(m, 7);
  // Hook and level are put back before the first ASSERT. A failing ASSERT leaves the test at once,
  // and the settings would otherwise stay in force for the tests that follow.
  DBcapture(nullptr);
  DBenable(level);
  ASSERT_EQ(first.size(), 1u);
  // A pointer prints as hexadecimal digits or, when null, as "(nil)" with its own parentheses.
  // Both forms are accepted wherever an address stands, since addresses differ from run to run.
  const std::string p = "0x[0-9a-f]+|\\(nil\\)";
  std::regex head("\\*\\* MeshPrint: mesh (" + p + ") source (" + p + ") root (" + p + ")\n?");
  std::regex vrt("\\[\\d+\\] vrt (" + p + ") \\(\\d+\\) owner (" + p +
                 ") npol 1 fv -?\\d+\\.\\d{6} -?\\d+\\.\\d{6} -?\\d+\\.\\d{6}\n?");
  std::regex pol("\\[0\\] pol (" + p + ") \\(0\\) owner (" + p + ") nvert 4 MATR \\(Steel\\) PART \\(.*\\)\n?");
  std::regex edge("\\[\\d\\] edge (" + p + ") A (" + p + ") \\(\\d\\) owner (" + p + ") B (" + p +
                  ") \\(\\d\\) owner (" + p + ") npol 1\n?");
  EXPECT_TRUE(std::regex_match(first[0], head)) << first[0];
  std::vector<std::string> want = {"-- Vertices = 4", "-- Polygons = 1", "-- Edges = 4"};
  int vrts = 0, pols = 0, edges = 0, heads = 0;
  // regex_match has to cover the whole line, so one line can match only a format it fits from end
  // to end, while the section headings are recognised by their beginning alone (rfind at position
  // 0).
  for (const std::string &l : gLines) {
    vrts += std::regex_match(l, vrt);
    pols += std::regex_match(l, pol);
    edges += std::regex_match(l, edge);
    for (const std::string &w : want)
      heads += l.rfind(w, 0) == 0;
  }
  // The one heading, three section titles, four points, one polygon and four edges make 13 lines.
  // With the separate counts below, this total leaves no room for a line of an unknown format.
  EXPECT_EQ(gLines.size(), 1u + 3 + 4 + 1 + 4);
  EXPECT_EQ(vrts, 4);
  EXPECT_EQ(pols, 1);
  EXPECT_EQ(edges, 4);
  EXPECT_EQ(heads, 3);
  MeshDestroy(m);
}

// ---- Triangle measures -------------------------------------------------------------------------

const char kDetermOracle[] = R"(
v = np.array(sys.stdin.read().split(), dtype=float).reshape(-1, 9)
for row in v:
    a, b, c = row[0:3], row[3:6], row[6:9]
    for i1, i2 in ((1, 2), (2, 0), (0, 1)):
        print(repr((b[i1] - a[i1]) * (c[i2] - a[i2]) - (c[i1] - a[i1]) * (b[i2] - a[i2])))
)";

TEST(TriangleMeasures, DeterminantEqualsNumpyOnEachAxis) {
  Mesh *m = MeshCreate();
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(-10, 10);
  std::vector<double> xyz;
  for (int k = 0; k < 3 * 50 * 3; k++)
    xyz.push_back(u(rng));
  std::vector<Vertex *> v = AddPoints(m, xyz);
  std::string in;
  // The positions are read back from the mesh before they go to Python. The mesh stores them in
  // single precision, and the rounding, near 1e-7 of a coordinate, would be far above the 1e-9
  // allowed for the determinant if Python had the doubles from the generator.
  for (Vertex *p : v) {
    double q[3];
    MeshVertexPos(m, p, q);
    AppendNumbers(&in, q, 3);
  }
  std::vector<double> o = Oracle(kDetermOracle, in);
  ASSERT_EQ(o.size(), 150u);
  for (int t = 0; t < 50; t++)
    for (int axis = 0; axis < 3; axis++) {
      AxisTest at;
      AxisTestSet(&at, axis);
      // Python prints the values for axes 0, 1 and 2 of one triangle in a row, so triangle t and
      // its axis are at o[3t + axis]. Axis 0 uses the coordinates (y, z), axis 1 (z, x) and axis 2
      // (x, y); this cyclic order fixes the sign.
      double d = TriangleDetermMesh(&at, m, v[3 * t], m, v[3 * t + 1], m, v[3 * t + 2]);
      EXPECT_NEAR(d, o[3 * t + axis], 1e-9 * (1 + fabs(d)));
    }
  MeshDestroy(m);
}

TEST(TriangleMeasures, ClosedFormsOfQualityGoodnessAngleAndNormal) {
  // In the first four rows the expected quality equals twice the area over the squared longest
  // side, and the goodness twice the area over the sum of the squared sides. For (0,0), (1,0),
  // (1,1) these are 1 / 2 and 1 / (1 + 1 + 2) = 0.25. The angle is the turn at the second point:
  // 90 degrees there, and negative for the clockwise row, whose quality and goodness stay
  // positive.
  struct Case {
    std::vector<double> xyz;
    double quality, goodness, angle;
  } cases[] = {
      {{0, 0, 0, 1, 0, 0, 0.5, sqrt(3) / 2, 0}, sqrt(3) / 2, sqrt(3) / 6, 2 * M_PI / 3},
      {{0, 0, 0, 1, 0, 0, 1, 1, 0}, 0.5, 0.25, M_PI / 2},
      {{0, 0, 0, 1, 0, 0, 2, 0, 0}, 0, 0, 0},
      {{0, 0, 0, 1, 0, 0, 1, -1, 0}, 0.5, 0.25, -M_PI / 2},
      {{1, 1, 0, 1, 1, 0, 2, 0, 0}, -1, 0, 0},
  };
  AxisTest z;
  AxisTestSet(&z, 2);
  for (const Case &c : cases) {
    Mesh *m = MeshCreate();
    std::vector<Vertex *> v = AddPoints(m, c.xyz);
    // positions are stored in single precision
    EXPECT_NEAR(TriangleQualityMesh(m, v[0], m, v[1], m, v[2]), c.quality, 1e-6);
    EXPECT_NEAR(TriangleGoodnessMesh(&z, m, v[0], m, v[1], m, v[2]), c.goodness, 1e-6);
    // The last row has two equal points and a quality of -1. A corner with a side of no length has
    // no angle to compare, so that row is left out here.
    if (c.quality >= 0) {
      EXPECT_NEAR(TriangleCornerAngleMesh(&z, m, v[0], m, v[1], m, v[2]), c.angle, 1e-6);
    }
    double n[3];
    // A normal exists only for a triangle with area. Three points on a line (quality 0) and two
    // equal points (quality -1) must both give 0. When there is a normal, its z follows the sign
    // of the turn.
    int32_t ok = TriangleNormalMesh(m, v[0], m, v[1], m, v[2], n);
    EXPECT_EQ(ok, c.quality > 0 ? 1 : 0);
    if (ok) {
      EXPECT_NEAR(n[2], c.angle > 0 ? 1 : -1, 1e-6);
    }
    MeshDestroy(m);
  }
}

// ---- Distances ------------------------------------------------------------------------------

const char kSegmentOracle[] = R"(
from shapely.geometry import LineString, Point
v = np.array(sys.stdin.read().split(), dtype=float).reshape(-1, 6)
for row in v:
    seg = LineString([(row[0], row[1]), (row[2], row[3])])
    print(repr(seg.distance(Point(row[4], row[5]))))
)";

TEST(Distances, StraightEdgesEqualShapely) {
  Mesh *m = MeshCreate();
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(-5, 5);
  std::string in;
  std::vector<std::vector<Vertex *>> faces;
  std::vector<std::array<double, 3>> targets;
  for (int k = 0; k < 200; k++) {
    double a[3] = {u(rng), u(rng), 0}, b[3] = {u(rng), u(rng), 0}, c[3] = {u(rng), u(rng), 0};
    std::vector<Vertex *> v = AddPoints(m, {a[0], a[1], 0, b[0], b[1], 0, c[0], c[1], 0});
    // The third point only closes a triangle, so that the edge from the first to the second point
    // exists in the mesh. The distance measured is to that edge alone.
    AddFace(m, v);
    faces.push_back(v);
    std::array<double, 3> t = {u(rng) * 2, u(rng) * 2, 0};
    targets.push_back(t);
    // The rounded ends replace the generated ones in a and b, so shapely measures the same segment
    // as the mesh and 1e-9 is a fair limit. The target is not stored in the mesh and needs no such
    // step.
    MeshVertexPos(m, v[0], a);  // the stored single-precision positions
    MeshVertexPos(m, v[1], b);
    double row[6] = {a[0], a[1], b[0], b[1], t[0], t[1]};
    AppendNumbers(&in, row, 6);
  }
  MeshChangeEvent(m, 0x3);
  std::vector<double> o = Oracle(kSegmentOracle, in);
  ASSERT_EQ(o.size(), 200u);
  for (int k = 0; k < 200; k++) {
    double t = -1;
    double d = EdgeDistanceToPoint(m, faces[k][0], faces[k][1], targets[k].data(), &t);
    EXPECT_NEAR(d, o[k], 1e-9);
    EXPECT_GE(t, 0);
    EXPECT_LE(t, 1);
  }
  // Both points exist, but they belong to different triangles and no edge joins them. The answer
  // -1 cannot be taken for a distance. The null argument shows that the parameter along the edge
  // is optional.
  EXPECT_EQ(EdgeDistanceToPoint(m, faces[0][0], faces[1][0], targets[0].data(), nullptr), -1)
      << "points no edge joins";
  MeshDestroy(m);
}

TEST(Distances, EdgeParametersOfTheClosedForms) {
  Mesh *m = MeshCreate();
  std::vector<Vertex *> v = AddPoints(m, {0, 0, 0, 2, 0, 0, 1, 1, 0});
  AddFace(m, v);
  // The edge runs from x = 0 to x = 2. The first target stands over its middle, so t = 0.5. The
  // other two lie on the line beyond an end, and there the parameter stops at 1 or 0: x = 3 is 1
  // away from the end at 2, not 0 away from the endless line.
  struct {
    double p[3], d, t;
  } cases[] = {{{1, 1, 0}, 1, 0.5}, {{3, 0, 0}, 1, 1}, {{-1, 0, 0}, 1, 0}};
  for (auto &c : cases) {
    double t = -1;
    EXPECT_NEAR(EdgeDistanceToPoint(m, v[0], v[1], c.p, &t), c.d, 1e-12);
    EXPECT_NEAR(t, c.t, 1e-12);
  }
  MeshDestroy(m);
}

const char kBezierOracle[] = R"(
v = np.array(sys.stdin.read().split(), dtype=float).reshape(-1, 15)
t = np.linspace(0, 1, 10000)
B = np.stack([(1 - t) ** 3, 3 * t * (1 - t) ** 2, 3 * t * t * (1 - t), t ** 3], 1)
for row in v:
    curve = B @ row[:12].reshape(4, 3)
    print(repr(np.min(np.linalg.norm(curve - row[12:15], axis=1))))
)";

TEST(Distances, BezierEdgesEqualTheMinimumOverSamples) {
  Mesh *m = MeshCreate();
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> u(-3, 3);
  std::string in;
  std::vector<Vertex *> ends;
  std::vector<std::array<double, 3>> targets;
  for (int k = 0; k < 40; k++) {
    std::vector<double> xyz;
    for (int i = 0; i < 12; i++)
      xyz.push_back(u(rng));
    std::vector<Vertex *> v = AddPoints(m, xyz);
    MeshNewPolygon(m, Bezier(), 4, v.data(), 0);
    // Only the first and last of the four points are ends of the edge; the two between them shape
    // the curve. The look-up below therefore names v[0] and v[3], and the distance is to the
    // curve, not to the straight line joining them.
    ends.push_back(v[0]);
    ends.push_back(v[3]);
    std::array<double, 3> t = {u(rng), u(rng), u(rng)};
    targets.push_back(t);
    // One row for Python is 15 numbers: four stored points and the target. The curve is then
    // evaluated at 10000 parameters and the smallest distance taken.
    for (Vertex *p : v) {
      double q[3];
      MeshVertexPos(m, p, q);
      AppendNumbers(&in, q, 3);
    }
    AppendNumbers(&in, t.data(), 3);
  }
  MeshChangeEvent(m, 0x3);
  std::vector<double> o = Oracle(kBezierOracle, in);
  ASSERT_EQ(o.size(), 40u);
  for (int k = 0; k < 40; k++) {
    double d = EdgeDistanceToPoint(m, ends[2 * k], ends[2 * k + 1], targets[k].data(), nullptr);
    // the samples' minimum lies above the true one by at most the sample spacing's sagitta
    EXPECT_NEAR(d, o[k], 1e-6 + 1e-6 * o[k]) << k;
  }
  MeshDestroy(m);
}

// The script builds a frame in the face from its first three points, drops the target onto that
// plane and counts crossings there. When the foot is inside, the distance is the height above the
// plane; otherwise it is the smallest distance to a side. The first three points must not lie on a
// line, or the normal would have no length.
const char kPolygonOracle[] = R"(
data = sys.stdin.read().split()
i = 0
def seg(p, a, b):
    ab = b - a
    t = np.clip(np.dot(p - a, ab) / np.dot(ab, ab), 0, 1)
    return np.linalg.norm(p - (a + t * ab))
while i < len(data):
    n = int(data[i]); i += 1
    poly = np.array(data[i:i + 3 * n], dtype=float).reshape(n, 3); i += 3 * n
    p = np.array(data[i:i + 3], dtype=float); i += 3
    o = poly[0]
    u = poly[1] - o; u /= np.linalg.norm(u)
    nrm = np.cross(poly[1] - o, poly[2] - o); nrm /= np.linalg.norm(nrm)
    w = np.cross(nrm, u)
    q = np.array([[np.dot(x - o, u), np.dot(x - o, w)] for x in poly])
    pp = np.array([np.dot(p - o, u), np.dot(p - o, w)])
    inside = False
    for k in range(n):
        a, b = q[k - 1], q[k]
        if (pp[1] < a[1]) != (pp[1] < b[1]) and b[0] + (pp[1] - b[1]) * (a[0] - b[0]) / (a[1] - b[1]) > pp[0]:
            inside = not inside
    if inside:
        print(repr(abs(np.dot(p - o, nrm))))
    else:
        print(repr(min(seg(p, poly[k], poly[(k + 1) % n]) for k in range(n))))
)";

// Faces in the XY, XZ and YZ planes and tilted: the inside test projects along the normal,
// so a point above a face in a plane that holds the X direction gets its height.
TEST(Distances, PolygonDistanceEqualsTheExactDistanceInEveryPlane) {
  Mesh *m = MeshCreate();
  // an L-shaped (non-convex) outline in its own plane coordinates
  const double shape[6][2] = {{0, 0}, {2, 0}, {2, 1}, {1, 1}, {1, 2}, {0, 2}};
  // Each frame gives the two directions in which the outline's coordinates are laid out from (1,
  // 1, 1). The last pair has unit length but a dot product of 0.48, so that L comes out sheared;
  // it is still flat, which is all the comparison needs. In the first three frames all coordinates
  // are the whole numbers 1, 2 and 3, which single precision holds exactly.
  const double frames[4][2][3] = {{{1, 0, 0}, {0, 1, 0}},
                                  {{1, 0, 0}, {0, 0, 1}},
                                  {{0, 1, 0}, {0, 0, 1}},
                                  {{0.6, 0.8, 0}, {0, 0.6, 0.8}}};
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> u(-1, 3);
  std::string in;
  std::vector<Polygon *> polys;
  std::vector<std::array<double, 3>> targets;
  for (auto &f : frames)
    for (int k = 0; k < 50; k++) {
      std::vector<double> xyz;
      for (auto &s : shape)
        for (int c = 0; c < 3; c++)
          xyz.push_back(1 + s[0] * f[0][c] + s[1] * f[1][c]);
      std::vector<Vertex *> v = AddPoints(m, xyz);
      polys.push_back(AddFace(m, v));
      std::array<double, 3> t = {u(rng), u(rng), u(rng)};
      targets.push_back(t);
      in += "6 ";
      for (Vertex *p : v) {
        double q[3];
        MeshVertexPos(m, p, q);  // the stored single-precision positions
        AppendNumbers(&in, q, 3);
      }
      AppendNumbers(&in, t.data(), 3);
    }
  MeshChangeEvent(m, 0x3);
  std::vector<double> o = Oracle(kPolygonOracle, in);
  // Four frames with 50 faces each make 200 rows. Faces 0 to 149 are those parallel to the
  // coordinate planes and are held to 1e-9, the tilted ones from 150 on to 1e-6.
  ASSERT_EQ(o.size(), polys.size());
  for (size_t k = 0; k < polys.size(); k++)
    // the tilted faces are planar only to single precision
    EXPECT_NEAR(PolygonDistanceToPoint(m, polys[k], targets[k].data()), o[k], k < 150 ? 1e-9 : 1e-6)
        << "frame " << k / 50;
  MeshDestroy(m);
}

TEST(Distances, CornerUVAndPointDistances) {
  Mesh *m = MeshCreate();
  std::vector<Vertex *> v = AddPoints(m, {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0});
  Polygon *p = AddFace(m, v);
  VMap *uv = VMapFindPublic(m, VMAP_TXUV, "Texture", 1);
  // Only three of the four corners get a texture value. The missing one at v[3] is needed for the
  // two checks that expect -1.
  const float values[3][2] = {{0, 0}, {1, 0}, {1, 1}};
  for (int k = 0; k < 3; k++)
    VMapSet(uv, v[k], values[k]);
  MeshChangeEvent(m, 0x3);
  MeshDiscos *table = MeshDiscoAllocate(m);
  ASSERT_TRUE(table);
  // The corner at v[3] is fetched without naming the map, while its neighbour is fetched with it.
  // Both look-ups must succeed, since a corner without a value is still a corner.
  MeshDisco *c1 = MeshGetDisco(table, uv, v[1], p), *c3 = MeshGetDisco(table, nullptr, v[3], p);
  ASSERT_TRUE(c1 && c3);
  const float q[2] = {4, 4};
  // The corner's value is (1, 0) and the target (4, 4): steps of 3 and 4 give 5. For the edge from
  // (0, 0) to (1, 0) the target (0.5, -1) lies 1 below the middle, hence t = 0.5.
  EXPECT_NEAR(DiscoUVDistanceToPoint(uv, c1, q), 5, 1e-6);
  EXPECT_EQ(DiscoUVDistanceToPoint(uv, c3, q), -1) << "a corner without a value";
  const float mid[2] = {0.5f, -1};
  double t;
  EXPECT_NEAR(EdgeUVDistanceToPoint(uv, v[0], v[1], nullptr, mid, &t), 1, 1e-6);
  EXPECT_NEAR(t, 0.5, 1e-6);
  EXPECT_EQ(EdgeUVDistanceToPoint(uv, v[2], v[3], nullptr, mid, &t), -1) << "missing value";
  const double at[3] = {3, 4, 0};
  EXPECT_NEAR(VertexDistanceToPoint(m, v[0], at), 5, 1e-12);
  MeshDestroy(m);
}

// ---- Edge lists ----------------------------------------------------------------------------

TEST(EdgeLists, BuildersAndLookups) {
  Mesh *m = MeshCreate();
  std::vector<Vertex *> v = AddPoints(m, {0, 0, 0, 1, 0, 0, 0, 1, 0});
  Polygon *tri = AddFace(m, v);
  EList list;
  EdgeInitList(&list);
  EdgeAddFromPoly(&list, tri);
  // The expected list also fixes the order of building: the closing edge (v2, v0) stands last, and
  // the other edges run against the walking order. The chaining code scans from one end, so the
  // order of its input matters to what it returns.
  EXPECT_EQ(Nodes(&list), (std::vector<Node>{{v[1], v[2], 1}, {v[0], v[1], 1}, {v[2], v[0], 1}}));
  // The pair is asked for backwards and still found, and the node keeps its stored direction: A is
  // v[0]. A pair made of one point twice finds nothing.
  EXPECT_EQ(EdgeFindAny(&list, v[1], v[0])->A, v[0]);
  EXPECT_FALSE(EdgeFindAny(&list, v[0], v[0]));
  Edge *e = EdgeFindAny(&list, v[0], v[1]);
  // The flag is changed in place on the node in the list. From here on (v0, v1) counts for both
  // directions, so each of its ends must find it as an edge that enters and as one that leaves.
  e->flags = EDGE_INNER;
  for (Vertex *p : {v[0], v[1]})
    for (int entering : {0, 1})
      EXPECT_EQ(EdgeFindVertexEdge(&list, p, entering, e), e) << "an inner edge both ways";
  EXPECT_EQ(EdgeFindVertexEdge(&list, v[2], 1, nullptr)->A, v[1]);
  // The head (v1, v2) still runs one way only, so it is the answer; the inner edge just made would
  // not do.
  EXPECT_EQ(EdgeSingleDir(&list)->A, v[1]);
  EdgeFreeList(&list);
  EXPECT_EQ(EListCount(&list), 0);

  // A one-directional lookup reads one bucket only.  Whether (a, b) and (b, a) share one
  // depends on the points' addresses (a young table has 13 buckets; the key is
  // a << 16 | b), so the pairs are chosen for both cases rather than left to the heap.
  std::vector<Vertex *> more = AddPoints(m, std::vector<double>(3 * 40, 0.0));
  more.insert(more.begin(), v.begin(), v.end());
  // This repeats the table's own key and must be kept in step with it. For addresses ending in
  // 0x10 and 0x20, with all higher bits zero, (a, b) gives 0x100020 % 13 = 2 and (b, a) gives
  // 0x200010 % 13 = 8, two buckets. With 0x10 and 0xE0 both orders give 12, one bucket. The shift
  // is done in 32 bits, so the upper half of the first address drops out.
  auto bucket = [](const Vertex *a, const Vertex *b) {
    return (((uint32_t)(uintptr_t)a << 16) | (uint32_t)(uintptr_t)b) % 13u;
  };
  for (bool shared : {false, true}) {
    Vertex *a = nullptr, *b = nullptr;
    // Both loops end as soon as a is set, so the first fitting pair is used. The ASSERT after them
    // stops the test when no pair fits, before null points reach the table.
    for (size_t i = 0; i < more.size() && !a; i++)
      for (size_t j = 0; j < more.size() && !a; j++)
        if (i != j && (bucket(more[i], more[j]) == bucket(more[j], more[i])) == shared)
          a = more[i], b = more[j];
    ASSERT_TRUE(a) << "no pair of points with " << (shared ? "one bucket" : "two buckets");
    Vertex *c = *std::find_if(more.begin(), more.end(), [&](Vertex *p) { return p != a && p != b; });
    EdgeHash *h = EdgeHashCreate();
    Edge *n = EdgeHashCreateEdge(h, nullptr, a, b, EDGE_FORWARD);
    // EdgeHashFindAny must find the edge from either order in both cases. The one-way look-up of
    // (b, a) sees only the bucket of that order: it finds the node when both orders share the
    // bucket and nothing otherwise. Asking backwards for (b, a) leads to the bucket of (a, b) and
    // finds it in both cases.
    EXPECT_EQ(EdgeHashFindAny(h, b, a), n);
    EXPECT_EQ(EdgeHashFindDir(h, a, b, EDGE_FORWARD), n);
    EXPECT_EQ(EdgeHashFindDir(h, b, a, EDGE_FORWARD), shared ? n : nullptr)
        << (shared ? "the one bucket holds the pair" : "the bucket of (b, a) holds nothing");
    EXPECT_EQ(EdgeHashFindDir(h, b, a, EDGE_BACKWARD), n);
    EXPECT_FALSE(EdgeHashFindAny(h, a, c));
    EdgeHashDestroy(h);
  }
  MeshDestroy(m);
}

// A face with a hole joined by a bridge: 4 outline points, 4 hole points, 10 corners.
struct Keyhole {
  Mesh *mesh;
  std::vector<Vertex *> v;
  Polygon *face;
};
// The caller owns the mesh and has to destroy it. The corners run 0 1 2 3 0 4 5 6 7 4, so the pair
// 0-4 is walked once in each direction. That makes ten sides, of which eight are real outline. The
// hole, from (1,1) up to (1,3) and on to (3,3), runs clockwise against the outer square.
Keyhole MakeKeyhole() {
  Keyhole k;
  k.mesh = MeshCreate();
  k.v = AddPoints(k.mesh, {0, 0, 0, 4, 0, 0, 4, 4, 0, 0, 4, 0, 1, 1, 0, 1, 3, 0, 3, 3, 0, 3, 1, 0});
  std::vector<Vertex *> &v = k.v;
  k.face = AddFace(k.mesh, {v[0], v[1], v[2], v[3], v[0], v[4], v[5], v[6], v[7], v[4]});
  MeshChangeEvent(k.mesh, 0x3);
  return k;
}

TEST(EdgeLists, BridgesAreLeftOutOfOutlinesAndContours) {
  Keyhole k = MakeKeyhole();
  EList list;
  EdgeInitList(&list);
  EdgeAddFromPolyOutline(&list, k.face);
  EXPECT_EQ(EListCount(&list), 8) << "the bridge's two edges left out";
  EXPECT_FALSE(EdgeFindAny(&list, k.v[0], k.v[4]));
  EdgeFreeList(&list);
  // The list was emptied by EdgeFreeList just before and is filled again without another
  // EdgeInitList; several tests rely on a freed list being ready for use. A result of 0 means
  // success.
  ASSERT_EQ(EdgeContourFromPoly(&list, k.mesh, k.face), 0);
  EXPECT_EQ(EListCount(&list), 8);
  EXPECT_FALSE(EdgeFindAny(&list, k.v[0], k.v[4]));
  EdgeFreeList(&list);
  // A quad of four points is not tested for doubled pairs: all four edges come.
  Mesh *m = QuadGrid(1);
  ASSERT_EQ(EdgeContourFromPoly(&list, m, LivePolygons(m)[0]), 0);
  EXPECT_EQ(EListCount(&list), 4);
  for (const Node &n : Nodes(&list))
    EXPECT_EQ(n.flags, 1u);
  EdgeFreeList(&list);
  MeshDestroy(m);
  MeshDestroy(k.mesh);
}

// Each side is stored as a sorted pair, so the directions of two neighbouring faces do not matter.
// A pair counted twice lies between two selected faces, and a pair counted once is on the border.
// The output is the number of pairs followed by the pairs themselves.
const char kMultiplicityOracle[] = R"(
n, *sel = map(int, sys.stdin.read().split())
count = collections.Counter()
for f in sel:
    j, i = divmod(f, n)
    q = [j * (n + 1) + i, j * (n + 1) + i + 1, (j + 1) * (n + 1) + i + 1, (j + 1) * (n + 1) + i]
    for k in range(4):
        count[tuple(sorted((q[k], q[(k + 1) % 4])))] += 1
once = sorted(p for p, c in count.items() if c == 1)
print(len(once), *[x for p in once for x in p])
)";

TEST(EdgeLists, ConsolidatedFaceOutlinesReduceToThePairsOfMultiplicityOne) {
  const int n = 8;
  Mesh *m = QuadGrid(n);
  std::vector<Polygon *> pols = LivePolygons(m);
  std::map<Vertex *, int> index;
  std::vector<Vertex *> pts = LivePoints(m);
  for (size_t k = 0; k < pts.size(); k++)
    index[pts[k]] = (int)k;
  std::mt19937 rng(21);
  std::string in = std::to_string(n);
  EList list;
  EdgeInitList(&list);
  for (size_t k = 0; k < pols.size(); k++)
    if (rng() % 3) {
      EdgeAddFromPoly(&list, pols[k]);
      in += " " + std::to_string(k);
    }
  std::vector<double> o = Oracle(kMultiplicityOracle, in);
  ASSERT_FALSE(o.empty());
  // The order matters: consolidation first turns two opposite edges between neighbours into one
  // inner edge, and the reduction then drops the inner ones. What is left are the pairs that
  // occurred once.
  EdgeConsolidate(&list, 0);
  EdgeReduceToContour(&list);
  std::vector<std::pair<int, int>> got;
  // Python's pairs have the smaller index first and are sorted, so ours are brought to the same
  // form. Pair k is at o[1 + 2k] and o[2 + 2k], after the count.
  for (const Node &e : Nodes(&list))
    got.push_back({std::min(index[e.a], index[e.b]), std::max(index[e.a], index[e.b])});
  std::sort(got.begin(), got.end());
  ASSERT_EQ(got.size(), (size_t)o[0]);
  for (size_t k = 0; k < got.size(); k++) {
    EXPECT_EQ(got[k].first, (int)o[1 + 2 * k]);
    EXPECT_EQ(got[k].second, (int)o[2 + 2 * k]);
  }
  EdgeFreeList(&list);
  // Two quads: seven edges, one inner; with same-polygon-only nothing merges.
  for (int same : {0, 1}) {
    // Faces 0 and 1 share one side, so eight edges go in. Merging across polygons gives seven with
    // one inner. When only edges of the same polygon may merge, the two halves of the shared side
    // belong to different faces and all eight stay.
    EdgeAddFromPoly(&list, pols[0]);
    EdgeAddFromPoly(&list, pols[1]);
    EdgeConsolidate(&list, same);
    int inner = 0;
    for (const Node &e : Nodes(&list))
      inner += e.flags == EDGE_INNER;
    EXPECT_EQ(EListCount(&list), same ? 8 : 7);
    EXPECT_EQ(inner, same ? 0 : 1);
    EdgeRemoveExtra(&list);
    EXPECT_EQ(EListCount(&list), same ? 8 : 7) << "no doubles left";
    EdgeFreeList(&list);
  }
  MeshDestroy(m);
}

TEST(EdgeLists, RemoveNullAndRemoveExtra) {
  Mesh *m = MeshCreate();
  std::vector<Vertex *> v = AddPoints(m, {0, 0, 0, 1, 0, 0, 1, 1, 0});
  // A polygon of a single point has only the edge from that point to itself. Such an edge is the
  // whole polygon and must survive EdgeRemoveNull, while the same kind of edge on the triangle is
  // a leftover and goes. The list therefore needs the right polygon for each node.
  Polygon *one = MeshNewPolygon(m, Face(), 1, v.data(), 0);
  Polygon *tri = AddFace(m, v);
  EList list;
  EdgeInitList(&list);
  EdgeAppend(&list, one, v[0], v[0], 1);
  EdgeAppend(&list, tri, v[1], v[1], 1);
  EdgeAppend(&list, tri, v[1], v[2], 1);
  EdgeRemoveNull(&list);
  EXPECT_EQ(Nodes(&list), (std::vector<Node>{{v[0], v[0], 1}, {v[1], v[2], 1}}));
  EdgeFreeList(&list);
  // Only a node with both direction bits (3) can be dropped as a double. The last row shows the
  // limit: two opposite one-way edges are two different edges, and both stay.
  struct Case {
    std::vector<Node> in, out;
  } cases[] = {
      {{{v[0], v[1], 3}, {v[1], v[0], 1}}, {{v[1], v[0], 1}}},  // the inner double goes
      {{{v[0], v[1], 1}, {v[1], v[0], 3}}, {{v[0], v[1], 1}}},
      {{{v[0], v[1], 3}, {v[1], v[0], 3}}, {{v[1], v[0], 3}}},  // of two inner ones one stays
      {{{v[0], v[1], 1}, {v[1], v[0], 1}}, {{v[0], v[1], 1}, {v[1], v[0], 1}}},
  };
  for (const Case &c : cases) {
    Fill(&list, c.in);
    EdgeRemoveExtra(&list);
    EXPECT_EQ(Nodes(&list), c.out);
    EdgeFreeList(&list);
  }
  MeshDestroy(m);
}

TEST(EdgeLists, CurvesSampleIntoAsManyPointsAsEdgesWhenClosed) {
  Mesh *src = MeshCreate();
  // an open curve and a closed one (its last point on its first)
  std::vector<Vertex *> open = AddPoints(src, {0, 0, 0, 1, 1, 0, 2, 0, 0, 3, 1, 0});
  std::vector<Vertex *> ring = AddPoints(src, {0, 0, 0, 4, 0, 0, 4, 4, 0, 0, 4, 0});
  // The ring has five corners on four points. Repeating the first point at the end is what makes
  // the curve closed.
  ring.push_back(ring[0]);
  Polygon *a = MeshNewPolygon(src, Curve(), (uint32_t)open.size(), open.data(), 0);
  Polygon *b = MeshNewPolygon(src, Curve(), (uint32_t)ring.size(), ring.data(), 0);
  std::vector<Vertex *> bez = AddPoints(src, {0, 0, 0, 1, 2, 0, 2, 2, 0, 3, 0, 0});
  Polygon *c = MeshNewPolygon(src, Bezier(), 4, bez.data(), 0);
  MeshChangeEvent(src, 0x3);
  struct {
    Polygon *p;
    int extra;
  } cases[] = {{a, 1}, {b, 0}, {c, 1}};
  for (auto &k : cases) {
    Mesh *dst = MeshCreate();
    EList list;
    EdgeInitList(&list);
    // The curve is sampled in src, but its points are created in dst. An empty dst for each case
    // lets the point count be compared with the edge count directly.
    EdgeAddFromCurve(&list, src, k.p, dst);
    int edges = EListCount(&list);
    // The curves have at most five control points, and the open ones would give three edges if
    // their points were just joined. More than three shows that these were really sampled. An open
    // run of n edges has n + 1 points, a closed one n.
    EXPECT_GT(edges, 3);
    EXPECT_EQ((int)MeshNumVrts(dst), edges + k.extra);
    // the edges join new points end to end
    for (const Node &e : Nodes(&list)) {
      EXPECT_EQ(e.flags, 1u);
      EXPECT_EQ(e.a->hdr.mesh, dst);
    }
    EdgeFreeList(&list);
    MeshDestroy(dst);
  }
  MeshDestroy(src);
}

// ---- Chaining ---------------------------------------------------------------------------------

// The chaining rule applied step by step: scans from the tail for every choice.
std::vector<Node> ScanChain(std::vector<Node> in) {
  // This is the slow reference for EdgeListConnect: it goes over the whole vector for each choice
  // instead of looking points up. Its input is a copy, because inner nodes are swapped in place.
  // heads and tails are collected once and do not shrink as nodes are used, so a start is judged
  // by the whole list and not by what is left.
  size_t n = in.size();
  std::set<Vertex *> heads, tails;
  for (const Node &e : in)
    heads.insert(e.a), tails.insert(e.b);
  std::vector<bool> used(n, false);
  std::vector<Node> out;
  // Searches from just below bound down to 0 for an unused node that leaves p, or with back set
  // for one that enters p. An inner node (flags 3) also fits by its other end and is then swapped,
  // so that callers can go on from its a or b as for any node. Returns the index, or -1 when
  // nothing fits.
  auto take = [&](Vertex *p, bool back, size_t bound) -> long {
    for (size_t i = bound; i-- > 0;) {
      if (used[i])
        continue;
      Node &e = in[i];
      Vertex *nearP = back ? e.b : e.a, *farP = back ? e.a : e.b;
      if (nearP == p || (farP == p && e.flags == 3)) {
        if (nearP != p)
          std::swap(e.a, e.b);
        used[i] = true;
        return (long)i;
      }
    }
    return -1;
  };
  while (out.size() < n) {
    long s = -1;
    // The last unused node whose A no node of the list ends at is the first choice, since an open
    // chain should start at its free end. A list of closed loops has none, and the second search
    // takes the last unused node. One exists as long as out is shorter than the input.
    for (size_t i = n; i-- > 0 && s < 0;)
      if (!used[i] && heads.count(in[i].a) && !tails.count(in[i].a))
        s = (long)i;
    for (size_t i = n; i-- > 0 && s < 0;)
      if (!used[i])
        s = (long)i;
    used[s] = true;
    std::vector<Node> fwd = {in[s]}, back;
    Vertex *p = in[s].b, *q = in[s].a;
    // Forward growth has two passes. The first looks only before the node found last; the second
    // starts again at the tail. For (2,3), (0,1), (3,0), (1,2) the start is (1,2), the first pass
    // takes (2,3) at index 0, and the second takes (3,0) and then (0,1). Where several nodes leave
    // one point, the bound decides which is taken.
    size_t bound = n;
    for (long i; (i = take(p, false, bound)) >= 0; bound = (size_t)i)
      fwd.push_back(in[i]), p = in[i].b;
    for (long i; (i = take(p, false, n)) >= 0;)
      fwd.push_back(in[i]), p = in[i].b;
    // When p is back at q the loop is closed and must not be extended. Otherwise the chain also
    // grows from its start towards earlier nodes. These are collected from the start outwards, so
    // they are put out in reverse before fwd.
    if (p != q)
      for (long i; (i = take(q, true, n)) >= 0;)
        back.push_back(in[i]), q = in[i].a;
    out.insert(out.end(), back.rbegin(), back.rend());
    out.insert(out.end(), fwd.begin(), fwd.end());
  }
  return out;
}

TEST(EdgeChaining, SmallCases) {
  Mesh *m = MeshCreate();
  std::vector<Vertex *> v = AddPoints(m, {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0});
  // In the third row (v2, v3) is the start, because no node ends at v2 as stored. Nothing leaves
  // v3, so the chain grows backwards: the inner edge (v2, v1) is turned into (v1, v2), and then
  // (v0, v1) fits in front of it.
  struct Case {
    std::vector<Node> in, out;
    int32_t result;
  } cases[] = {
      // a shuffled square comes out in walking order
      {{{v[2], v[3], 1}, {v[0], v[1], 1}, {v[3], v[0], 1}, {v[1], v[2], 1}},
       {{v[1], v[2], 1}, {v[2], v[3], 1}, {v[3], v[0], 1}, {v[0], v[1], 1}},
       1},
      // an open chain starts at its free point
      {{{v[1], v[2], 1}, {v[2], v[3], 1}, {v[0], v[1], 1}},
       {{v[0], v[1], 1}, {v[1], v[2], 1}, {v[2], v[3], 1}},
       1},
      // an inner edge is walked from B to A and swapped
      {{{v[0], v[1], 1}, {v[2], v[1], 3}, {v[2], v[3], 1}},
       {{v[0], v[1], 1}, {v[1], v[2], 3}, {v[2], v[3], 1}},
       1},
  };
  for (const Case &c : cases) {
    EList list;
    Fill(&list, c.in);
    EXPECT_EQ(EdgeListConnect(&list), c.result);
    EXPECT_EQ(Nodes(&list), c.out);
    // The reference is itself checked against the lists written by hand, so that the random rounds
    // below compare with something already confirmed.
    EXPECT_EQ(ScanChain(c.in), c.out) << "the step-by-step scan agrees";
    EdgeFreeList(&list);
  }
  EList empty;
  EdgeInitList(&empty);
  EXPECT_EQ(EdgeListConnect(&empty), 0);
  MeshDestroy(m);
}

TEST(EdgeChaining, ShuffledContoursChainAsTheStepByStepScan) {
  Mesh *m = QuadGrid(12);
  std::vector<Polygon *> pols = LivePolygons(m);
  std::mt19937 rng(44);
  for (int round = 0; round < 20; round++) {
    EList list;
    EdgeInitList(&list);
    for (Polygon *p : pols)
      if (rng() % 2)
        EdgeAddFromPoly(&list, p);
    EdgeConsolidate(&list, 0);
    // Odd rounds keep only the one-way border edges, even rounds keep the inner edges too. The
    // inner ones can be walked either way, so the even rounds cover the choices with swaps.
    if (round % 2)
      EdgeReduceToContour(&list);
    std::vector<Node> in = Nodes(&list);
    // The nodes are shuffled outside the list and put back in the new order. Both sides then start
    // from the same vector, which matters because the result depends on the input order and not
    // only on the set of edges.
    std::shuffle(in.begin(), in.end(), rng);
    EdgeFreeList(&list);
    Fill(&list, in);
    EXPECT_GT(EdgeListConnect(&list), 0);
    std::vector<Node> got = Nodes(&list);
    EXPECT_EQ(got, ScanChain(in)) << round;
    EdgeFreeList(&list);
  }
  MeshDestroy(m);
}

// ---- Loop direction ------------------------------------------------------------------------

TEST(LoopDirection, ClockwiseLoopsTurnAndHolesRunOpposite) {
  Mesh *m = MeshCreate();
  std::vector<Vertex *> v =
      AddPoints(m, {0, 0, 0, 4, 0, 0, 4, 4, 0, 0, 4, 0, 1, 1, 0, 3, 1, 0, 3, 3, 0, 1, 3, 0});
  std::vector<Node> ccw = {{v[0], v[1], 1}, {v[1], v[2], 1}, {v[2], v[3], 1}, {v[3], v[0], 1}};
  std::vector<Node> cw = {{v[0], v[3], 1}, {v[3], v[2], 1}, {v[2], v[1], 1}, {v[1], v[0], 1}};
  std::vector<Node> holeCCW = {{v[4], v[5], 1}, {v[5], v[6], 1}, {v[6], v[7], 1}, {v[7], v[4], 1}};
  EList list;
  Fill(&list, cw);
  EXPECT_EQ(EdgeListFixLoopDirection(&list, nullptr), 1);
  std::vector<std::vector<Vertex *>> loops = Loops(&list);
  ASSERT_EQ(loops.size(), 1u);
  AxisTest z;
  AxisTestSet(&z, 2);
  // One corner is enough to tell the direction here, because the square is convex: the first three
  // points of the loop turn the same way as the whole.
  EXPECT_GT(TriangleDetermMesh(&z, m, loops[0][0], m, loops[0][1], m, loops[0][2]), 0)
      << "counter-clockwise now";
  EdgeFreeList(&list);

  Fill(&list, ccw);
  std::vector<Node> before = ccw;
  EXPECT_EQ(EdgeListFixLoopDirection(&list, nullptr), 0);
  EXPECT_EQ(Nodes(&list).size(), 4u);
  EXPECT_EQ(Loops(&list).size(), 1u);
  EdgeFreeList(&list);

  // A counter-clockwise hole inside a counter-clockwise outline: none was
  // negative, yet the hole must be rewritten clockwise.
  std::vector<Node> both = ccw;
  // Outline and hole go in with the same direction. The outline is already right, so the result
  // stays 0, although the hole's nodes have to be turned.
  both.insert(both.end(), holeCCW.begin(), holeCCW.end());
  Fill(&list, both);
  EXPECT_EQ(EdgeListFixLoopDirection(&list, nullptr), 0);
  int outlines = 0, holes = 0;
  for (auto &loop : Loops(&list)) {
    // The fan of triangles from the first point adds up to twice the signed area: 32 for the outer
    // square of side 4 when it runs counter-clockwise, and -8 for the hole of side 2 when it runs
    // clockwise.
    double area = 0;
    for (size_t k = 1; k + 1 < loop.size(); k++)
      area += TriangleDetermMesh(&z, m, loop[0], m, loop[k], m, loop[k + 1]);
    bool isHole = std::find(loop.begin(), loop.end(), v[4]) != loop.end();
    (isHole ? holes : outlines) += 1;
    EXPECT_EQ(area > 0, !isHole) << (isHole ? "hole" : "outline");
  }
  EXPECT_EQ(outlines, 1);
  EXPECT_EQ(holes, 1);
  // the edges still join end to end
  for (Edge *e = PVEdgeFirst(&list); e; e = PVEdgeNext(e))
    EXPECT_TRUE(EdgeFindVertexEdge(&list, e->B, 0, nullptr)) << "every point is left again";
  EdgeFreeList(&list);
  MeshDestroy(m);
}

// ---- Contours of polygon groups against shapely ---------------------------------------------

const char kContourOracle[] = R"(
from shapely.geometry import box
from shapely.ops import unary_union
from shapely.geometry.polygon import orient
N = 20
def canon(ring):
    pts = list(ring)
    changed = True
    while changed and len(pts) > 3:
        changed = False
        for k in range(len(pts)):
            a, b, c = pts[k - 1], pts[k], pts[(k + 1) % len(pts)]
            if (b[0] - a[0]) * (c[1] - b[1]) - (b[1] - a[1]) * (c[0] - b[0]) == 0:
                del pts[k]
                changed = True
                break
    ids = [int(round(x)) + (N + 1) * int(round(y)) for x, y in pts]
    k = ids.index(min(ids))
    return tuple(ids[k:] + ids[:k])
for line in sys.stdin.read().strip().split('\n'):
    sel, ours = line.split('|')
    faces = [int(x) for x in sel.split()]
    shape = unary_union([box(f % N, f // N, f % N + 1, f // N + 1) for f in faces])
    polys = [shape] if shape.geom_type == 'Polygon' else list(shape.geoms)
    want = []
    for p in polys:
        p = orient(p, 1.0)
        want.append(canon(list(p.exterior.coords)[:-1]))
        want += [canon(list(r.coords)[:-1]) for r in p.interiors]
    got = []
    for loop in ours.split(';'):
        if loop.strip():
            ids = [int(x) for x in loop.split()]
            got.append(canon([(i % (N + 1), i // (N + 1)) for i in ids]))
    print(1 if sorted(want) == sorted(got) else 0, len(want))
)";

// A random selection of faces without pinch points (two faces meeting at a corner only).
std::vector<int> RandomSelection(std::mt19937 &rng, int n) {
  // Draws until a selection is usable: one to three rectangles switched on, then up to two
  // switched off, which cuts notches and holes or splits the shape. Rectangles are clipped at the
  // grid's border. An empty selection is thrown away as well.
  for (;;) {
    std::vector<int> on(n * n, 0);
    auto rect = [&](int value) {
      int x0 = rng() % n, y0 = rng() % n, w = 1 + rng() % 8, h = 1 + rng() % 8;
      for (int y = y0; y < std::min(n, y0 + h); y++)
        for (int x = x0; x < std::min(n, x0 + w); x++)
          on[y * n + x] = value;
    };
    for (int k = 1 + rng() % 3; k-- > 0;)
      rect(1);
    for (int k = rng() % 3; k-- > 0;)
      rect(0);
    bool pinch = false, any = false;
    for (int y = 0; y + 1 < n; y++)
      for (int x = 0; x + 1 < n; x++) {
        int a = on[y * n + x], b = on[y * n + x + 1], c = on[(y + 1) * n + x + 1],
            d = on[(y + 1) * n + x];
        // In a block of 2 x 2 faces the diagonals are a-c and b-d. With a = c = 1 and b = d = 0,
        // two faces touch in one point where four border edges meet. A loop could then go on in
        // two ways, and two correct results could split the rings differently.
        pinch |= a == c && b == d && a != b;
      }
    std::vector<int> sel;
    for (int k = 0; k < n * n; k++)
      if (on[k])
        sel.push_back(k), any = true;
    if (any && !pinch)
      return sel;
  }
}

TEST(Contours, PolygonGroupsEqualShapelysUnionRings) {
  const int n = 20;
  Mesh *m = QuadGrid(n);
  std::vector<Polygon *> pols = LivePolygons(m);
  std::map<Vertex *, int> index;
  std::vector<Vertex *> pts = LivePoints(m);
  for (size_t k = 0; k < pts.size(); k++)
    index[pts[k]] = (int)k;
  std::mt19937 rng(2026);
  std::string in;
  int withHoles = 0;
  for (int round = 0; round < 300; round++) {
    std::vector<int> sel = RandomSelection(rng, n);
    // Mode 0 takes all polygons, and the bit in the high half clears 0x1. Without this, the
    // selection of the round before would still be marked and would join the new one.
    MeshMarkPols(m, 0, 0x10000, nullptr, nullptr, nullptr, nullptr);
    for (int f : sel) {
      MeshMarkPolygon(pols[f], 0x1);
      in += std::to_string(f) + " ";
    }
    in += "|";
    EList list;
    EdgeInitList(&list);
    // One line goes to Python per round: the selected faces, a bar, then our loops as point
    // indices with a semicolon after each. The script unites the unit squares of the faces, turns
    // outer rings counter-clockwise and holes clockwise, drops points in the middle of straight
    // runs and starts each ring at its smallest index. Direction is kept, so a loop that runs the
    // wrong way does not match.
    EdgeContourFromPolyGroup(&list, m, 0x1, nullptr);
    EXPECT_EQ(EdgeListFixLoopDirection(&list, nullptr), 0) << "grid contours wind right";
    std::vector<std::vector<Vertex *>> loops = Loops(&list);
    // A second loop may be a hole or a separate island. The count is checked at the end, so that
    // the test cannot pass on simple single outlines alone.
    withHoles += loops.size() > 1;
    for (auto &loop : loops) {
      for (Vertex *v : loop)
        in += std::to_string(index[v]) + " ";
      in += ";";
    }
    in += "\n";
    // the mode stays on the contour's points only
    std::set<Vertex *> onContour;
    for (auto &loop : loops)
      onContour.insert(loop.begin(), loop.end());
    // The count is over the whole mesh, so a point mark left from an earlier round, or one on an
    // inner point of the selection, would make it too large.
    EXPECT_EQ(MeshNumMarkVrts(m, 0x1), onContour.size());
    EdgeFreeList(&list);
  }
  std::vector<double> o = Oracle(kContourOracle, in);
  // Python answers with two numbers per round, the match and its ring count, hence 600. Only the
  // even places are added up.
  ASSERT_EQ(o.size(), 600u);
  int matched = 0;
  for (int k = 0; k < 300; k++)
    matched += (int)o[2 * k];
  EXPECT_EQ(matched, 300);
  EXPECT_GT(withHoles, 30) << "the selections hold several loops";
  MeshDestroy(m);
}

TEST(Contours, MarkedEdgesAndTheKeyholeFace) {
  Keyhole k = MakeKeyhole();
  MeshMarkPolygon(k.face, 0x1);
  EList list;
  EdgeInitList(&list);
  EdgeContourFromPolyGroup(&list, k.mesh, 0x1, nullptr);
  EXPECT_EQ(Loops(&list).size(), 2u) << "outline and hole, no bridge";
  EXPECT_EQ(EListCount(&list), 8);
  EXPECT_FALSE(EdgeFindAny(&list, k.v[0], k.v[4]));
  EdgeFreeList(&list);
  MeshDestroy(k.mesh);

  // Marked edges of a grid's row: each pair once, directed by a polygon, chained.
  Mesh *m = QuadGrid(3);
  std::vector<Vertex *> v = LivePoints(m);
  MeshEdgeTable *t = MeshEdgesAllocate(m);
  // Points 4 to 7 are the second row of the 4 x 4 points, so the three marked edges lie inside the
  // grid, each between two faces. They must come out once each and not once per face.
  for (int i = 0; i < 3; i++)
    MeshMarkEdge(MeshGetEdge(m, t, v[4 + i], v[5 + i]), 0x8);
  EdgeContourFromEdges(&list, m, 0x8);
  EXPECT_EQ(Nodes(&list).size(), 3u);
  std::vector<std::vector<Vertex *>> loops = Loops(&list);
  ASSERT_EQ(loops.size(), 1u);
  // The chain is open and has four points, but Loops records only the A of each edge, so three is
  // right.
  EXPECT_EQ(loops[0].size(), 3u);
  for (Edge *e = PVEdgeFirst(&list); e && PVEdgeNext(e); e = PVEdgeNext(e))
    EXPECT_EQ(e->B, PVEdgeNext(e)->A);
  EdgeFreeList(&list);
  MeshDestroy(m);
}

const char kInsideOracle[] = R"(
from shapely.geometry import Polygon, Point, LineString, MultiLineString
from shapely.ops import unary_union
data = sys.stdin.read().strip().split('\n')
rings = [[tuple(map(float, p.split(','))) for p in r.split()] for r in data[0].split(';') if r.strip()]
lines = MultiLineString([[r[k], r[(k + 1) % len(r)]] for r in rings for k in range(len(r))])
polys = [Polygon(r) for r in rings]
area = polys[0]
for p in polys[1:]:
    area = area.symmetric_difference(p)
for row in data[1:]:
    x = list(map(float, row.split()))
    if len(x) == 2:
        print(1 if area.contains(Point(x)) else 0)
    else:
        print(1 if LineString([(x[0], x[1]), (x[2], x[3])]).intersects(lines) else 0)
)";

TEST(EdgeListTests, InsideAndCrossingEqualShapely) {
  const int n = 20;
  Mesh *m = QuadGrid(n);
  std::vector<Polygon *> pols = LivePolygons(m);
  std::mt19937 rng(8);
  // The range runs one unit past the grid on each side, so some points lie outside whatever was
  // selected.
  std::uniform_real_distribution<double> u(-1, n + 1);
  AxisTest z;
  AxisTestSet(&z, 2);
  for (int round = 0; round < 3; round++) {
    std::vector<int> sel = RandomSelection(rng, n);
    MeshMarkPols(m, 0, 0x10000, nullptr, nullptr, nullptr, nullptr);
    for (int f : sel)
      MeshMarkPolygon(pols[f], 0x1);
    EList list;
    EdgeInitList(&list);
    EdgeContourFromPolyGroup(&list, m, 0x1, nullptr);
    // The first line holds the rings of the contour; after it come 200 rows of two numbers and 200
    // rows of four. Python tells points from segments by the length of the row. It combines the
    // rings by symmetric difference, so a ring inside another cuts a hole.
    std::string in;
    for (auto &loop : Loops(&list)) {
      for (Vertex *v : loop) {
        double p[3];
        MeshVertexPos(m, v, p);
        in += std::to_string(p[0]) + "," + std::to_string(p[1]) + " ";
      }
      in += ";";
    }
    in += "\n";
    std::vector<std::array<double, 3>> points;
    std::vector<std::pair<Vertex *, Vertex *>> segments;
    for (int k = 0; k < 200; k++) {
      std::array<double, 3> p = {u(rng), u(rng), 0};
      points.push_back(p);
      in += std::to_string(p[0]) + " " + std::to_string(p[1]) + "\n";
    }
    for (int k = 0; k < 200; k++) {
      double c[3] = {u(rng), u(rng), 0}, d[3] = {0, 0, 0};
      // The second end lies at most 2.75 from the first in x and in y ((21 - 10) / 4). Short
      // segments leave a fair share that cross nothing, where long ones would cross almost any
      // contour.
      d[0] = c[0] + (u(rng) - n / 2.0) / 4, d[1] = c[1] + (u(rng) - n / 2.0) / 4;
      // positions in the shortest decimal text both sides read the same
      for (double *q : {c, d})
        for (int i = 0; i < 2; i++)
          q[i] = std::stod(std::to_string(q[i]));
      std::vector<Vertex *> cd = AddPoints(m, {c[0], c[1], 0, d[0], d[1], 0});
      segments.push_back({cd[0], cd[1]});
      in += std::to_string(c[0]) + " " + std::to_string(c[1]) + " " + std::to_string(d[0]) + " " +
            std::to_string(d[1]) + "\n";
    }
    // Python was sent six decimals, so the points are cut to the same digits before our own test
    // sees them. The text already written stays valid, since rounding a second time changes
    // nothing.
    for (auto &p : points)
      for (double &x : p)
        x = std::stod(std::to_string(x));
    std::vector<double> o =
        Oracle(kInsideOracle, in);
    // The answers come in the order of the rows: o[0] to o[199] for the points, o[200] to o[399]
    // for the segments.
    ASSERT_EQ(o.size(), 400u);
    for (int k = 0; k < 200; k++)
      EXPECT_EQ(EdgeInsideTestPos(m, &list, &z, points[k].data()), (int32_t)o[k]) << k;
    for (int k = 0; k < 200; k++)
      EXPECT_EQ(EdgeCrossingTest(m, &list, &z, 0, segments[k].first, segments[k].second),
                (int32_t)o[200 + k])
          << k;
    EdgeFreeList(&list);
  }
  MeshDestroy(m);
}

TEST(EdgeListTests, ToleranceAndSharedEndPoints) {
  Mesh *m = MeshCreate();
  std::vector<Vertex *> v = AddPoints(m, {0, 0, 0, 4, 0, 0, 2, 1, 0, 2, 0.5, 0, 4, 2, 0});
  EList list;
  // The edge lies on y = 0 from x = 0 to 4. The segment from v[2] to v[3] comes down to y = 0.5
  // and stops, so only a tolerance above 0.5 can make it cross. The one from v[1] to v[4] starts
  // at the edge's own end point, and that contact does not count even with the large tolerance.
  Fill(&list, {{v[0], v[1], 1}});
  AxisTest z;
  AxisTestSet(&z, 2);
  EXPECT_EQ(EdgeCrossingTest(m, &list, &z, 1.0, v[2], v[3]), 1) << "0.5 short, tolerance 1";
  EXPECT_EQ(EdgeCrossingTest(m, &list, &z, 0.1, v[2], v[3]), 0);
  EXPECT_EQ(EdgeCrossingTest(m, &list, &z, 1.0, v[1], v[4]), 0) << "shares an end point";
  EdgeFreeList(&list);
  // two separate squares
  std::vector<Vertex *> s = AddPoints(m, {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 3, 0, 0, 4, 0, 0,
                                          4, 1, 0, 3, 1, 0});
  Fill(&list, {{s[0], s[1], 1}, {s[1], s[2], 1}, {s[2], s[3], 1}, {s[3], s[0], 1},
               {s[4], s[5], 1}, {s[5], s[6], 1}, {s[6], s[7], 1}, {s[7], s[4], 1}});
  // The third point lies in the gap between the squares, which end at x = 1 and begin again at x =
  // 3. It must be outside although edges lie on both sides of it.
  const double in1[3] = {0.5, 0.5, 0}, in2[3] = {3.5, 0.5, 0}, out[3] = {2, 0.5, 0};
  EXPECT_EQ(EdgeInsideTestPos(m, &list, &z, in1), 1);
  EXPECT_EQ(EdgeInsideTestPos(m, &list, &z, in2), 1);
  EXPECT_EQ(EdgeInsideTestPos(m, &list, &z, out), 0);
  EdgeFreeList(&list);
  MeshDestroy(m);
}

// ---- Gregory patches ----------------------------------------------------------------------

Cubic Line(const double *a, const double *b, const double *c, const double *d) {
  Cubic k;
  // The four points are Bezier control points: the curve starts at the first and ends at the last,
  // and the middle two only pull on it.
  Vector p[4] = {{a[0], a[1], a[2]}, {b[0], b[1], b[2]}, {c[0], c[1], c[2]}, {d[0], d[1], d[2]}};
  CubicBezier(&k, &p[0], &p[1], &p[2], &p[3]);
  return k;
}

// Four bulging boundary cubics of a unit square.
struct Quad {
  // The control points are kept beside the cubics made from them, so a test can move one point and
  // build that cubic again with Line.
  Cubic c[4];
  double b[4][4][3];
};
Quad MakeQuad(std::mt19937 &rng) {
  std::uniform_real_distribution<double> u(-0.3, 0.3);
  // Side k runs from corner k to corner k + 1, and side 3 back to corner 0. Neighbours copy the
  // same corner values, so their ends meet exactly. The corners differ in z, so the patch is not
  // flat. The inner control points start at one and two thirds of the way and are then moved by up
  // to 0.3 per coordinate.
  const double corner[4][3] = {{0, 0, 0}, {1, 0, 0.2}, {1, 1, 0}, {0, 1, -0.1}};
  Quad q;
  for (int k = 0; k < 4; k++) {
    const double *a = corner[k], *d = corner[(k + 1) % 4];
    for (int c = 0; c < 3; c++) {
      q.b[k][0][c] = a[c];
      q.b[k][3][c] = d[c];
      q.b[k][1][c] = a[c] + (d[c] - a[c]) / 3 + u(rng);
      q.b[k][2][c] = a[c] + 2 * (d[c] - a[c]) / 3 + u(rng);
    }
    q.c[k] = Line(q.b[k][0], q.b[k][1], q.b[k][2], q.b[k][3]);
  }
  return q;
}

TEST(GregoryPatches, DerivativesEqualCentralDifferences) {
  std::mt19937 rng(12);
  Quad q = MakeQuad(rng);
  GregPatch *g = GregPatchNewQuad(&q.c[0], &q.c[1], &q.c[2], &q.c[3]);
  ASSERT_TRUE(g);
  // The parameters stay 0.01 away from the borders, so s - h and s + h remain inside the patch for
  // the step of 1e-5. With that step both the error of the difference quotient and its rounding
  // noise are well below the 1e-6 allowed.
  std::uniform_real_distribution<double> u(0.01, 0.99);
  const double h = 1e-5;
  for (int k = 0; k < 500; k++) {
    double s = u(rng), t = u(rng), du[3], dw[3], a[3], b[3];
    GregPatchEval1u(g, s, t, du);
    GregPatchEval1w(g, s, t, dw);
    GregPatchEval0(g, s + h, t, a);
    GregPatchEval0(g, s - h, t, b);
    for (int c = 0; c < 3; c++)
      EXPECT_NEAR(du[c], (a[c] - b[c]) / (2 * h), 1e-6);
    GregPatchEval0(g, s, t + h, a);
    GregPatchEval0(g, s, t - h, b);
    for (int c = 0; c < 3; c++)
      EXPECT_NEAR(dw[c], (a[c] - b[c]) / (2 * h), 1e-6);
  }
  GregPatchDestroy(g);
}

const char kBernsteinOracle[] = R"(
data = np.array(sys.stdin.read().split(), dtype=float)
grid = data[:48].reshape(4, 4, 3)
uw = data[48:].reshape(-1, 2)
def B(t):
    return np.array([(1 - t) ** 3, 3 * t * (1 - t) ** 2, 3 * t * t * (1 - t), t ** 3])
for u, w in uw:
    print(*map(repr, np.einsum('r,c,rck->k', B(w), B(u), grid)))
)";

TEST(GregoryPatches, BordersFollowTheCubicsAndEqualPairsGiveTheBezierPatch) {
  std::mt19937 rng(13);
  Quad q = MakeQuad(rng);
  GregPatch *g = GregPatchNewQuad(&q.c[0], &q.c[1], &q.c[2], &q.c[3]);
  ASSERT_TRUE(g);
  // each border against its cubic: c0 along w = 0, c1 along u = 1, c2 and c3 backwards
  for (int k = 0; k <= 10; k++) {
    double t = k / 10.0, p[3];
    Vector want;
    struct {
      int curve;
      double u, w;
    } border[4] = {{0, t, 0}, {1, 1, t}, {2, 1 - t, 1}, {3, 0, 1 - t}};
    for (auto &b : border) {
      GregPatchEval0(g, b.u, b.w, p);
      CubicEval0(&q.c[b.curve], t, &want);
      EXPECT_NEAR(p[0], want.x, 1e-12);
      EXPECT_NEAR(p[1], want.y, 1e-12);
      EXPECT_NEAR(p[2], want.z, 1e-12);
    }
  }
  // equal inner pairs: the tensor-product Bezier patch of the grid
  for (auto pair : {std::pair<int, int>{16, 5}, {17, 6}, {18, 9}, {19, 10}})
    memcpy(g->p[pair.first], g->p[pair.second], sizeof g->p[0]);
  std::string in;
  // Points 0 to 15 are the 4 x 4 grid, 48 numbers, with rows running along w and columns along u.
  // Points 16 to 19 are the second versions of the four inner points 5, 6, 9 and 10. Once each
  // pair is equal, blending the two versions gives the same point for all u and w, and an ordinary
  // bicubic patch is left.
  AppendNumbers(&in, &g->p[0][0], 48);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<std::pair<double, double>> uw;
  for (int k = 0; k < 100; k++) {
    uw.push_back({u(rng), u(rng)});
    double x[2] = {uw.back().first, uw.back().second};
    AppendNumbers(&in, x, 2);
  }
  std::vector<double> o = Oracle(kBernsteinOracle, in);
  ASSERT_EQ(o.size(), 300u);
  for (int k = 0; k < 100; k++) {
    double p[3];
    GregPatchEval0(g, uw[k].first, uw[k].second, p);
    for (int c = 0; c < 3; c++)
      EXPECT_NEAR(p[c], o[3 * k + c], 1e-12);
  }
  GregPatchDestroy(g);
  // an end that misses its neighbour gives null
  Quad bad = MakeQuad(rng);
  // Only the start of side 2 is lifted, by 0.01. Side 1 still ends at the old corner, so the
  // border no longer closes.
  bad.b[2][0][2] += 0.01;
  bad.c[2] = Line(bad.b[2][0], bad.b[2][1], bad.b[2][2], bad.b[2][3]);
  EXPECT_EQ(GregPatchNewQuad(&bad.c[0], &bad.c[1], &bad.c[2], &bad.c[3]), nullptr);
}

TEST(GregoryPatches, InnerPointRuleDropsACornerAlongTheBoundary) {
  // c0 straight along x; c1 leaves corner 3 along c0's own direction (f3 = 0)
  const double p[][3] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 0, 0},
                         {4, 1, 0}, {4, 2, 0}, {0, 2, 0}, {0, 1, 0}};
  Cubic c0 = Line(p[0], p[1], p[2], p[3]);
  Cubic c1 = Line(p[3], p[4], p[5], p[6]);
  const double q1[3] = {3, 2, 0}, q2[3] = {1, 2, 0}, q3[3] = {0, 0.5, 0};
  Cubic c2 = Line(p[6], q1, q2, p[7]);
  Cubic c3 = Line(p[7], p[8], q3, p[0]);
  GregPatch *g = GregPatchNewQuad(&c0, &c1, &c2, &c3);
  ASSERT_TRUE(g);
  // V0 = c3's third point - Q0 = (0, 0.5, 0); V3 = c1's second point - Q3 = (1, 0, 0)
  const double want16[3] = {1 + 1.0 / 3, 0.5 / 3, 0}, want17[3] = {2 + 1.0 / 3, 0, 0};
  // Point 16 is c0's second control point (1, 0, 0) plus a third of V0 and a third of V3. Point 17
  // is the third control point (2, 0, 0) plus a third of V3 alone, with no share of V0, so its y
  // stays 0.
  for (int c = 0; c < 3; c++) {
    EXPECT_NEAR(g->p[16][c], want16[c], 1e-12);
    EXPECT_NEAR(g->p[17][c], want17[c], 1e-12);
  }
  GregPatchDestroy(g);
}

// A region of n sides: a regular polygon of bulging cubics (radius 1) or a spiky one.
std::vector<Cubic> Region(int n, double bulge, double zigzag) {
  std::vector<Cubic> out;
  for (int i = 0; i < n; i++) {
    double a0 = 2 * M_PI * i / n, a1 = 2 * M_PI * (i + 1) / n;
    // Corners with an odd number get the extra radius. The end of the last side is corner n, which
    // is corner 0 again, so the number is taken modulo n first. For n = 5 and i = 4 this gives 5 %
    // 5 % 2 = 0, the radius side 0 starts with; 5 % 2 alone would open the region.
    double r0 = 1 + (i % 2 ? zigzag : 0), r1 = 1 + ((i + 1) % n % 2 ? zigzag : 0);
    // The last side ends at the angle 2 pi, where the computed sine is not exactly 0, so it meets
    // the first side only up to rounding. The other neighbours compute the shared corner from the
    // same angle.
    double p0[3] = {r0 * cos(a0), r0 * sin(a0), 0}, p3[3] = {r1 * cos(a1), r1 * sin(a1), 0};
    double p1[3], p2[3];
    for (int c = 0; c < 3; c++) {
      p1[c] = p0[c] + (p3[c] - p0[c]) / 3;
      p2[c] = p0[c] + 2 * (p3[c] - p0[c]) / 3;
    }
    p1[2] = p2[2] = bulge;
    out.push_back(Line(p0, p1, p2, p3));
  }
  return out;
}

TEST(GregoryRegions, InternalEdgesCoincideForThreeToEightSides) {
  for (int n = 3; n <= 8; n++) {
    std::vector<Cubic> sides = Region(n, 0.3, 0);
    Ord result;
    ASSERT_EQ(GregPatchInterpolateNSided(n, sides.data(), &result), 1) << n;
    ASSERT_EQ(result.count, (uint32_t)n);
    double worst = 0;
    for (int i = 0; i < n; i++) {
      // Sub-patch i sits at the start of side i, with its point 0 on that corner. It shares an
      // internal edge with the next one, and the last with the first.
      GregPatch *a = (GregPatch *)result.elements[i], *b = (GregPatch *)result.elements[(i + 1) % n];
      Vector corner;
      CubicEval0(&sides[i], 0, &corner);
      EXPECT_NEAR(a->p[0][0], corner.x, 1e-12);
      EXPECT_NEAR(a->p[0][1], corner.y, 1e-12);
      // The shared edge is the last column of a (u = 1) and the last row of b (w = 1), both ending
      // in the centre, point 15. The control points are compared exactly: the two patches must
      // hold the same numbers, or a gap could open along the edge.
      const int col3[4] = {3, 7, 11, 15}, row3[4] = {12, 13, 14, 15};
      for (int k = 0; k < 4; k++)
        for (int c = 0; c < 3; c++)
          EXPECT_EQ(a->p[col3[k]][c], b->p[row3[k]][c]) << n << " side " << i << " point " << k;
      // the same edge evaluated from both sub-patches, point for point
      for (int k = 0; k <= 8; k++) {
        double s = k / 8.0, pa[3], pb[3];
        GregPatchEval0(a, 1, s, pa);
        GregPatchEval0(b, s, 1, pb);
        for (int c = 0; c < 3; c++)
          EXPECT_NEAR(pa[c], pb[c], 1e-12);
        // the angle between the normals across the edge: reported, not asserted
        if (k > 0 && k < 8) {
          // The cross product of the u and w derivatives is the normal. Both ends of the edge are
          // left out, and only the largest angle is kept, for the report.
          double ua[3], wa[3], ub[3], wb[3];
          GregPatchEval1u(a, 1, s, ua);
          GregPatchEval1w(a, 1, s, wa);
          GregPatchEval1u(b, s, 1, ub);
          GregPatchEval1w(b, s, 1, wb);
          Vector na = {ua[1] * wa[2] - ua[2] * wa[1], ua[2] * wa[0] - ua[0] * wa[2],
                       ua[0] * wa[1] - ua[1] * wa[0]};
          Vector nb = {ub[1] * wb[2] - ub[2] * wb[1], ub[2] * wb[0] - ub[0] * wb[2],
                       ub[0] * wb[1] - ub[1] * wb[0]};
          worst = std::max(worst, AngleVectors(&na, &nb));
        }
      }
      EXPECT_EQ(a->p[15][0], ((GregPatch *)result.elements[0])->p[15][0]) << "one centre";
      // The condition on n makes this loop run for three sides only. There the two versions of the
      // inner point next to the centre must be the same numbers.
      for (int c = 0; n == 3 && c < 3; c++)
        EXPECT_EQ(a->p[10][c], a->p[19][c]);
    }
    RecordProperty(("normal_angle_" + std::to_string(n)).c_str(), std::to_string(worst));
    printf("region of %d sides: largest normal angle across internal edges %.4f rad\n", n, worst);
    // The array holds pointers, and the caller owns the patches: each is destroyed first and
    // OrdFree then releases the array.
    for (uint32_t k = 0; k < result.count; k++)
      GregPatchDestroy((GregPatch *)result.elements[k]);
    OrdFree(&result);
  }
}

TEST(GregoryRegions, DegenerateSpokesGiveNoNaNAndShortLoopsNothing) {
  // every side collapsed onto one point: zero spokes, parallel spokes
  for (int n = 4; n <= 7; n++) {
    // The number of sides is valid and all sides meet, so the call must succeed even though each
    // side is one single point. What matters is that lengths and directions of zero do not leave
    // NaN or infinity in any of the 20 points.
    std::vector<Cubic> sides = Region(n, 0, 0);
    for (Cubic &c : sides) {
      const double z[3] = {0.5, 0.5, 0};
      c = Line(z, z, z, z);
    }
    Ord result;
    ASSERT_EQ(GregPatchInterpolateNSided(n, sides.data(), &result), 1);
    for (uint32_t k = 0; k < result.count; k++) {
      GregPatch *g = (GregPatch *)result.elements[k];
      for (int i = 0; i < 20; i++)
        for (int c = 0; c < 3; c++)
          EXPECT_TRUE(std::isfinite(g->p[i][c])) << n << " point " << i;
      GregPatchDestroy(g);
    }
    OrdFree(&result);
  }
  // straight regular sides of an odd count keep equal spoke lengths
  std::vector<Cubic> five = Region(5, 0, 0);
  Ord result;
  ASSERT_EQ(GregPatchInterpolateNSided(5, five.data(), &result), 1);
  double centre[3];
  memcpy(centre, ((GregPatch *)result.elements[0])->p[15], sizeof centre);
  double len0 = -1;
  for (uint32_t k = 0; k < 5; k++) {
    GregPatch *g = (GregPatch *)result.elements[k];
    // Point 11 is the neighbour of the centre on the internal edge. In a regular flat region all
    // five spokes are alike, so this length must be the same in each sub-patch.
    double l = hypot(hypot(g->p[11][0] - centre[0], g->p[11][1] - centre[1]),
                     g->p[11][2] - centre[2]);
    if (len0 < 0)
      len0 = l;
    EXPECT_NEAR(l, len0, 1e-12);
    for (int c = 0; c < 3; c++)
      EXPECT_NEAR(g->p[10][c], g->p[19][c], 1e-9) << "the solved system joins P10 and P19";
    GregPatchDestroy(g);
  }
  OrdFree(&result);
  // The values are made up so that a write would show. Two sides are too few, the call returns 0,
  // and the count must still be 7. Nothing was allocated here, so there is nothing to free.
  Ord untouched = {nullptr, 7, 7};
  EXPECT_EQ(GregPatchInterpolateNSided(2, five.data(), &untouched), 0);
  EXPECT_EQ(untouched.count, 7u);
  std::vector<Cubic> open = Region(3, 0, 0);
  const double far[3] = {9, 9, 9}, near[3] = {1, 0, 0};
  // The third side still ends at the start of the first, (1, 0, 0), but it begins at (9, 9, 9),
  // far from the end of the second.
  open[2] = Line(far, far, far, near);
  EXPECT_EQ(GregPatchInterpolateThreeSided(&open[0], &open[1], &open[2], &untouched), 0);
  // three sides through the n-sided entry equal the three-sided one
  std::vector<Cubic> three = Region(3, 0.2, 0);
  Ord a, b;
  ASSERT_EQ(GregPatchInterpolateNSided(3, three.data(), &a), 1);
  ASSERT_EQ(GregPatchInterpolateThreeSided(&three[0], &three[1], &three[2], &b), 1);
  for (int k = 0; k < 3; k++) {
    // The comparison is byte for byte over the whole struct, so both entries must carry out the
    // same arithmetic in the same order; close results would not pass.
    EXPECT_EQ(memcmp(a.elements[k], b.elements[k], sizeof(GregPatch)), 0);
    GregPatchDestroy((GregPatch *)a.elements[k]);
    GregPatchDestroy((GregPatch *)b.elements[k]);
  }
  OrdFree(&a);
  OrdFree(&b);
}

TEST(GregoryRegions, SolveEquationsAgainstKnownSystems) {
  // 2x + y = (3, 1, 0), x + 3y = (5, 2, 1): x = (4/5, 1/5, -1/5), y = (7/5, 3/5, 2/5)
  double a[4] = {2, 1, 1, 3}, s[6] = {3, 1, 0, 5, 2, 1}, x[6];
  ASSERT_EQ(SolveEquations(a, s, x, 2), 1);
  const double want[6] = {0.8, 0.2, -0.2, 1.4, 0.6, 0.4};
  for (int k = 0; k < 6; k++)
    EXPECT_NEAR(x[k], want[k], 1e-12);
  // The second row is twice the first, so nothing is left of it after one step of elimination. The
  // solver must return 0 and write a single line that names the pivot.
  double singular[4] = {1, 2, 2, 4}, s2[6] = {1, 1, 1, 2, 2, 2};
  DBcapture(Capture);
  int32_t level = DBlevel();
  DBenable(2);
  gLines.clear();
  EXPECT_EQ(SolveEquations(singular, s2, x, 2), 0);
  DBcapture(nullptr);
  DBenable(level);
  ASSERT_EQ(gLines.size(), 1u);
  EXPECT_EQ(gLines[0].rfind("SolveEquations (ERR) P = 0.0 k[1]", 0), 0u);
}

}  // namespace

// ---- Polygon box trees ------------------------------------------------------------------------

// Per face: its box and its normal from the first, second and last points; then the
// mesh box; then for each query box the indices of the faces whose boxes meet it.
const char kPolyTreeOracle[] = R"(
path, *q = sys.stdin.read().split()
pos, faces, _, _ = fixture(path)
lo, hi = [], []
for f in faces:
    p = pos[f].astype(np.float64)
    n = np.cross(p[1] - p[0], p[-1] - p[0])
    n = n / np.linalg.norm(n)
    lo.append(p.min(0)); hi.append(p.max(0))
    print(*p.min(0), *p.max(0), *n)
print(*np.min(lo, 0), *np.max(hi, 0))
for b in np.array(q, float).reshape(-1, 6):
    hit = [k for k in range(len(faces)) if np.all(lo[k] <= b[3:]) and np.all(b[:3] <= hi[k])]
    print(len(hit), *hit)
)";

// One struct serves both callbacks of a walk as their client pointer. The box holds the smallest
// x, y, z and then the largest. Polygons are kept in a set, so results compare without regard to
// the order of the walk.
struct TreeQuery {
  float box[6];
  Mesh *mesh;
  std::set<Polygon *> seen;
  size_t stopAfter = 0; // 0: never stop
};
// Boxes that only touch count as meeting, as in the Python script, which uses <= on both sides.
// One axis on which they are apart is enough to return 0.
int32_t Meets(void *client, const float min[3], const float max[3]) {
  const float *b = ((TreeQuery *)client)->box;
  for (int k = 0; k < 3; k++)
    if (min[k] > b[k + 3] || b[k] > max[k])
      return 0;
  return 1;
}
// A result other than 0 ends the walk. With stopAfter 0 the first operand is already false, so the
// walk goes on to the end.
int32_t Collect(void *client, void *mesh, Polygon *polygon, void *item) {
  TreeQuery *q = (TreeQuery *)client;
  EXPECT_EQ(mesh, q->mesh);
  EXPECT_EQ(((PolyTreeItem *)item)->polygon, polygon);
  q->seen.insert(polygon);
  return q->stopAfter && q->seen.size() >= q->stopAfter;
}

TEST(PolyTrees, BoxesNormalsAndWalksEqualNumpy) {
  FixtureMesh f = LoadFixture("torus");
  size_t n = f.polygons.size();
  ASSERT_GT(n, 8u);
  const std::vector<std::vector<float>> queries = {
      {-0.2f, -0.2f, -0.2f, 0.2f, 0.2f, 0.2f}, {0.5f, -5, -5, 5, 5, 5}, {-9, -9, -9, 9, 9, 9}};
  std::string in = FixturePath("torus");
  for (const auto &b : queries)
    for (float v : b)
      in += " " + std::to_string(v);
  std::vector<double> o = RunPythonOracle((std::string(kPyFixtures) + kPolyTreeOracle).c_str(), in);
  // Nine numbers per face come first (smallest corner, largest corner, normal), then six for the
  // mesh box. The query results follow and have no fixed length.
  ASSERT_GE(o.size(), 9 * n + 6);

  PolyTree *tree = PolyTreeCreate(f.mesh);
  ASSERT_TRUE(tree);
  EXPECT_EQ(PolyTreeMesh(tree), f.mesh);
  for (size_t k = 0; k < n; k++) {
    BBox b;
    const float *box = PolyTreePolygonBBox(tree, f.polygons[k], &b);
    const float *normal = PolyTreePolygonNormal(tree, f.polygons[k]);
    ASSERT_TRUE(box && normal) << k;
    for (int j = 0; j < 6; j++)
      EXPECT_FLOAT_EQ(box[j], (float)o[9 * k + j]) << k;
    EXPECT_DOUBLE_EQ(b.centre[0], 0.5 * ((double)box[0] + box[3]));
    for (int j = 0; j < 3; j++)
      EXPECT_NEAR(normal[j], o[9 * k + 6 + j], 1e-5) << k;
  }
  BBox whole;
  const float *mb = PolyTreeMeshBBox(tree, &whole);
  for (int j = 0; j < 6; j++)
    EXPECT_FLOAT_EQ(mb[j], (float)o[9 * n + j]);
  EXPECT_DOUBLE_EQ(whole.extent[2], (double)mb[5] - mb[2]);

  size_t at = 9 * n + 6;
  std::vector<std::set<Polygon *>> want;
  for (size_t i = 0; i < queries.size(); i++) {
    ASSERT_LT(at, o.size());
    want.push_back({});
    // The count is read once when the loop starts, which moves the cursor on to the first index;
    // each turn then consumes one more.
    for (size_t c = (size_t)o[at++]; c > 0; c--)
      want.back().insert(f.polygons[(size_t)o[at++]]);
  }
  EXPECT_TRUE(want[0].empty()); // the torus's hole
  // These checks keep the queries meaningful: one has to hit nothing, one a part of the faces and
  // one all of them.
  EXPECT_GT(want[1].size(), 0u);
  EXPECT_LT(want[1].size(), n);
  EXPECT_EQ(want[2].size(), n);
  // Each walk twice: as built, then after a re-sort of the same boxes.
  for (uint32_t bits : {0u, 1u}) {
    PolyTreeInvalidate(tree, bits);
    for (size_t i = 0; i < queries.size(); i++) {
      TreeQuery q;
      std::copy(queries[i].begin(), queries[i].end(), q.box);
      q.mesh = f.mesh;
      EXPECT_EQ(PolyTreeEnumerate(tree, NULL, Meets, Collect, &q), 0);
      EXPECT_EQ(q.seen, want[i]) << "query " << i << " bits " << bits;
    }
  }
  TreeQuery all;
  all.mesh = f.mesh;
  EXPECT_EQ(PolyTreeEnumerate(tree, NULL, NULL, Collect, &all), 0);
  EXPECT_EQ(all.seen.size(), n);
  TreeQuery three;
  three.mesh = f.mesh;
  // The callback asks to stop at the third polygon. Exactly three in the set shows that the walk
  // obeys at once and calls back no more with new polygons.
  three.stopAfter = 3;
  PolyTreeEnumerate(tree, NULL, NULL, Collect, &three);
  EXPECT_EQ(three.seen.size(), 3u);
  EXPECT_EQ(PolyTreeEnumerate(NULL, NULL, NULL, Collect, &all), KXe_BADARG);
  PolyTreeDestroy(tree);
  MeshDestroy(f.mesh);
}

TEST(PolyTrees, RebuildFollowsEditsAndSkipsWhatIsNotASurface) {
  Mesh *m = MeshCreate();
  std::vector<Vertex *> v;
  const double pts[][3] = {{0, 0, 0}, {2, 0, 0}, {2, 0, 3}, {0, 0, 3}, {5, 5, 5}, {6, 5, 5}};
  for (const auto &p : pts)
    v.push_back(MeshNewVertex(m, p));
  Polygon *quad = AddFace(m, {v[0], v[1], v[2], v[3]});
  // A polygon of two points and a curve have no surface. Both reach out to (5, 5, 5) or beyond, so
  // the mesh box would show it if either had been taken in.
  Polygon *line = AddFace(m, {v[4], v[5]});
  // The temporary vector lives until the call has returned, which is as long as its data is needed
  // here.
  Polygon *curve = MeshNewPolygon(m, Curve(), 3, std::vector<Vertex *>{v[0], v[4], v[5]}.data(), 0);
  PolyTree *tree = PolyTreeCreate(m);
  const float *n = PolyTreePolygonNormal(tree, quad);
  ASSERT_TRUE(n);
  // (2,0,0) x (0,0,3) = (0,-6,0)
  EXPECT_FLOAT_EQ(n[0], 0);
  EXPECT_FLOAT_EQ(n[1], -1);
  EXPECT_FLOAT_EQ(n[2], 0);
  EXPECT_EQ(PolyTreePolygonBBox(tree, line, NULL), nullptr);
  EXPECT_EQ(PolyTreePolygonNormal(tree, curve), nullptr);
  const float want[6] = {0, 0, 0, 2, 0, 3};
  EXPECT_TRUE(std::equal(want, want + 6, PolyTreeMeshBBox(tree, NULL)));

  // Without a mark the tree keeps what it has; a re-sort after a new polygon
  // finds the count changed and rebuilds, growing the mesh box.
  Polygon *tri = AddFace(m, {v[1], v[4], v[5]});
  // The tree does not notice a new face by itself, so the look-up gives null until the tree is
  // invalidated. After that the box reaches from the quad's corner (0, 0, 0) to the triangle's (6,
  // 5, 5).
  EXPECT_EQ(PolyTreePolygonBBox(tree, tri, NULL), nullptr);
  PolyTreeInvalidate(tree, 1);
  const float grown[6] = {0, 0, 0, 6, 5, 5};
  EXPECT_TRUE(std::equal(grown, grown + 6, PolyTreeMeshBBox(tree, NULL)));
  ASSERT_TRUE(PolyTreePolygonBBox(tree, tri, NULL));
  PolyTreeDestroy(tree);
  PolyTreeDestroy(NULL);
  EXPECT_EQ(PolyTreeCreate(NULL), nullptr);

  Mesh *empty = MeshCreate();
  PolyTree *none = PolyTreeCreate(empty);
  TreeQuery q;
  q.mesh = empty;
  EXPECT_EQ(PolyTreeEnumerate(none, NULL, NULL, Collect, &q), 0);
  EXPECT_TRUE(q.seen.empty());
  PolyTreeDestroy(none);
  MeshDestroy(empty);

  // Every allocation failure of making, building and walking a tree is taken back.
  auto op = [](void *mesh) {
    PolyTree *t = PolyTreeCreate((Mesh *)mesh);
    if (!t)
      CkptRecover(KXe_OUTOFMEMORY);
    TreeQuery all;
    all.mesh = (Mesh *)mesh;
    KxResult r = PolyTreeEnumerate(t, NULL, Meets, Collect, &all);
    // The result is kept and the tree destroyed before the error is passed on, so a failed walk
    // does not leave its tree behind.
    PolyTreeDestroy(t);
    if (r)
      CkptRecover(r);
  };
  // One run without forced failures comes first, so the sweep starts from an operation that is
  // known to work. A sweep count above 0 shows that allocations were really made to fail.
  op(m);
  EXPECT_GT(SweepAllocationFailures(op, m), 0);
  MeshDestroy(m);
}
