// The symmetry map against scipy's cKDTree (each point's partner is the
// nearest neighbour of its mirror), its topological growth on a mesh
// deformed on one side, the plane of a non-unit and a tilted axis, the
// polygon loop across the plane, the global setting's undoable changes,
// and the position source stack the map reads through.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <brevik/undo.h>
#include <brevik/xcom.h>
#include <talmor/pvmath.h>

#include "faultinject.h"
#include "meshfixture.h"
#include "meshtest.h"
#include "pyoracle.h"

namespace {

::testing::Environment *const gEnv =
    AddStartedEnvironment(StartMeshGeometryUnits, StopMeshGeometryUnits, true);

// A grid of quads symmetric across x = 0: columns x = -4 .. 4, rows y = 0 .. 5, heights
// 0.1 x^2 + 0.05 y; points row by row, quads (x, y) to (x + 1, y + 1).
const int kCols = 9, kRows = 6;

struct Sym {
  Mesh *m = MeshCreate();
  std::vector<Vertex *> p;
  std::vector<Polygon *> q;
  std::vector<double> xyz;
  Sym() {
    for (int y = 0; y < kRows; y++)
      for (int x = -4; x <= 4; x++)
        xyz.insert(xyz.end(), {double(x), double(y), 0.1 * x * x + 0.05 * y});
    p = AddPoints(m, xyz);
    for (int y = 0; y + 1 < kRows; y++)
      for (int x = 0; x + 1 < kCols; x++) {
        Vertex *v[] = {P(x, y), P(x + 1, y), P(x + 1, y + 1), P(x, y + 1)};
        q.push_back(MeshNewPolygon(m, Face(), 4, v, 0));
      }
    MeshChangeEvent(m, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
  }
  // A shared fixture instead of the grid.
  explicit Sym(const std::string &fixture) {
    MeshDestroy(m);
    FixtureMesh f = LoadFixture(fixture);
    m = f.mesh;
    p = f.points;
    q = f.polygons;
    for (Vertex *v : p) {
      double d[3];
      MeshVertexPos(m, v, d);
      xyz.insert(xyz.end(), d, d + 3);
    }
  }
  ~Sym() {
    MeshDestroy(m);
    SymmetryGlobalReset();
  }
  Vertex *P(int x, int y) { return p[y * kCols + x]; }  // x counted from the left column
  int Index(Vertex *v) const {
    for (size_t i = 0; i < p.size(); i++)
      if (p[i] == v)
        return (int)i;
    return -1;
  }
  int Index(Polygon *f) const {
    for (size_t i = 0; i < q.size(); i++)
      if (q[i] == f)
        return (int)i;
    return -1;
  }
  // Rewrites the positions (all points) and announces the move.
  void Move(const std::vector<double> &to) {
    xyz = to;
    for (size_t i = 0; i < p.size(); i++)
      MeshVertexSet(m, p[i], &xyz[3 * i]);
    MeshChangeEvent(m, MESH_CHG_POSITIONS);
  }
};

// The global setting on, with the axis and offset given.
void SymmetryOn(double ax, double ay, double az, float offset, uint32_t topology = 0) {
  SymmetryState s;
  SymmetryGlobalReset();
  SymmetryGlobalGet(&s);
  s.active = 1;
  s.axis = {ax, ay, az};
  s.offset = offset;
  s.topology = topology;
  SymmetryGlobalSet(&s);
}

// scipy's partners: for each point, the nearest neighbour of its mirror across the plane
// n . x = d (n normalised) when it lies within 10 tolerances, else -1 (also on the plane);
// then for each face the face over the mirrored point set, else -1.
const char *const kPartners = R"(
import sys
import numpy as np
from scipy.spatial import cKDTree
data = sys.stdin.read().split('|')
head = [float(x) for x in data[0].split()]
n = np.array(head[0:3]); n = n / np.linalg.norm(n); d = head[3]
pts = np.array([float(x) for x in data[1].split()], dtype=np.float32).reshape(-1, 3).astype(np.float64)
faces = [tuple(int(x) for x in f.split()) for f in data[2:]]
h = pts @ n - d
mirror = pts - 2.0 * np.outer(h, n)
dist, idx = cKDTree(pts).query(mirror)
out = []
for i in range(len(pts)):
    m = np.max(np.abs(np.concatenate([mirror[i], pts[idx[i]]])))
    tol = 10 * max(m / 3360000.0, 1e-10)
    far = np.max(np.abs(mirror[i] - pts[idx[i]])) >= tol
    out.append(-1 if idx[i] == i or far else int(idx[i]))
self_or = [o if o >= 0 else i for i, o in enumerate(out)]
by_set = {frozenset(f): k for k, f in enumerate(faces)}
fo = [by_set.get(frozenset(self_or[v] for v in f), -1) for f in faces]
print(' '.join(str(x) for x in out + fo))
)";

struct Partners {
  std::vector<int> points, polygons;
};

Partners Oracle(const Sym &s, const double *axis, double offset) {
  std::string in;
  AppendNumbers(&in, axis, 3);
  in += " ";
  AppendNumbers(&in, &offset, 1);
  in += "|";
  AppendNumbers(&in, s.xyz.data(), s.xyz.size());
  for (Polygon *f : s.q) {
    in += "|";
    for (uint32_t k = 0; k < f->vertexCount; k++)
      in += " " + std::to_string(s.Index(f->vertices[k]));
  }
  std::vector<double> r = RunPythonOracle(kPartners, in);
  Partners out;
  if (r.size() != s.p.size() + s.q.size()) {
    ADD_FAILURE() << "oracle gave " << r.size() << " numbers";
    return out;
  }
  out.points.assign(r.begin(), r.begin() + s.p.size());
  out.polygons.assign(r.begin() + s.p.size(), r.end());
  return out;
}

// Our partners under the global setting.
Partners Ours(Sym &s) {
  Partners out;
  for (Vertex *v : s.p)
    out.points.push_back(s.Index(SymVertex(s.m, v)));
  for (Polygon *f : s.q)
    out.polygons.push_back(s.Index(SymPolygon(s.m, f)));
  return out;
}

TEST(SymmetryMap, PositionalPairsMatchTheKDTreeAndEdgesMirror) {
  Sym s;
  const double axis[3] = {1, 0, 0};
  Partners want = Oracle(s, axis, 0);
  int paired = 0;
  for (int i : want.points)
    paired += i >= 0;
  ASSERT_EQ(paired, 8 * kRows);  // every point off the centre column
  // Off: no counterparts, no map touched.
  EXPECT_EQ(SymVertex(s.m, s.p[0]), nullptr);
  SymmetryOn(1, 0, 0, 0);
  Partners got = Ours(s);
  EXPECT_EQ(got.points, want.points);
  EXPECT_EQ(got.polygons, want.polygons);
  // SymEdge is an involution over every edge; an edge in the plane has none.
  MeshEdgeTable *t = MeshEdgesAllocate(s.m);
  std::vector<MeshEdge *> edges;
  for (MeshEdge *e = MeshIterateEdges(t, nullptr); e; e = MeshIterateEdges(t, e))
    edges.push_back(e);
  for (MeshEdge *e : edges) {
    MeshEdge *m = SymEdge(s.m, e);
    bool inPlane = s.xyz[3 * s.Index(e->a)] == 0 && s.xyz[3 * s.Index(e->b)] == 0;
    if (inPlane) {
      EXPECT_EQ(m, nullptr);
      continue;
    }
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(SymEdge(s.m, m), e);
  }
}

TEST(SymmetryMap, TopologicalPairsSurviveADeformedSide) {
  Sym s;
  const double axis[3] = {1, 0, 0};
  Partners want = Oracle(s, axis, 0);
  std::vector<double> bent = s.xyz;
  for (size_t i = 0; i < s.p.size(); i++)
    if (bent[3 * i] > 0)
      bent[3 * i + 2] += 0.3 + 0.07 * bent[3 * i + 1] * bent[3 * i];
  s.Move(bent);
  // By position the deformed side has no partners.
  SymmetryOn(1, 0, 0, 0);
  Partners positional = Ours(s);
  for (size_t i = 0; i < s.p.size(); i++)
    EXPECT_EQ(positional.points[i], -1) << "point " << i;
  // Grown across the connectivity, the pairs are those of the undeformed mesh.
  SymmetryOn(1, 0, 0, 0, 1);
  Partners got = Ours(s);
  EXPECT_EQ(got.points, want.points);
  EXPECT_EQ(got.polygons, want.polygons);
}

TEST(SymmetryMap, SelectionSetSeedsGrowOnlyFromTheSeamEdges) {
  Sym s;
  // The edges up the column x = -1, picked in a map named for the X axis: pairs grow from
  // there, mirroring x to -2 - x, and no positional pairs are made.
  VMap *seam = VMapFindPublic(s.m, VMAP_EPCK, "topological symmetry X", 1);
  ASSERT_NE(seam, nullptr);
  const float one[1] = {1};
  for (int y = 0; y + 1 < kRows; y++)
    VMapESet(seam, s.P(3, y), s.P(3, y + 1), one);
  SymmetryState st;
  SymmetryOn(1, 0, 0, 0, 1);
  SymmetryGlobalGet(&st);
  st.useSelSets = 1;
  SymmetryGlobalSet(&st);
  for (int y = 0; y < kRows; y++) {
    EXPECT_EQ(SymVertex(s.m, s.P(2, y)), s.P(4, y)) << "row " << y;  // x = -2 and x = 0
    EXPECT_EQ(SymVertex(s.m, s.P(0, y)), s.P(6, y)) << "row " << y;  // x = -4 and x = 2
    EXPECT_EQ(SymVertex(s.m, s.P(8, y)), nullptr) << "row " << y;    // x = 4: nothing beyond
  }
  // A map named for another axis is no seam map: without one the pairs grow from the edges
  // on the plane x = 0.
  Sym t;
  VMap *wrong = VMapFindPublic(t.m, VMAP_EPCK, "topological symmetry Y", 1);
  for (int y = 0; y + 1 < kRows; y++)
    VMapESet(wrong, t.P(3, y), t.P(3, y + 1), one);
  SymmetryGlobalSet(&st);
  for (int y = 0; y < kRows; y++)
    EXPECT_EQ(SymVertex(t.m, t.P(2, y)), t.P(6, y)) << "row " << y;
}

TEST(SymmetryMap, SphereFixturePairsAndTheirTopologicalGrowth) {
  Sym s("sphere");
  ASSERT_NE(s.m, nullptr);
  const double axis[3] = {1, 0, 0};
  Partners want = Oracle(s, axis, 0);
  SymmetryOn(1, 0, 0, 0);
  Partners got = Ours(s);
  EXPECT_EQ(got.points, want.points);
  EXPECT_EQ(got.polygons, want.polygons);
  // The +x half bent out of symmetry: the pairs grow from the meridian edges on the plane
  // through the quads and the triangle fans of the poles.
  std::vector<double> bent = s.xyz;
  for (size_t i = 0; i < s.p.size(); i++)
    if (bent[3 * i] > 1e-6)
      bent[3 * i + 2] += 0.2 * bent[3 * i] * bent[3 * i];
  s.Move(bent);
  SymmetryOn(1, 0, 0, 0, 1);
  got = Ours(s);
  EXPECT_EQ(got.points, want.points);
  EXPECT_EQ(got.polygons, want.polygons);
}

TEST(SymmetryMap, CandidatesNearOneMirrorAndHiddenPoints) {
  // Point 0 at x = 1 has two candidates 1e-6 apart at x = -1: point 1, whose triangle does not
  // mirror point 0's, and point 2, whose triangle does; point 2 wins whichever is met first.
  // Points 9 and 10 mirror each other but only 10 is hidden: no pair.
  Mesh *m = MeshCreate();
  std::vector<Vertex *> p = AddPoints(
      m, {1, 0, 0, -1, 0, 0, -1, 1e-6, 0, 2, 0, 0, 1, 1, 0, -2, 0, 0, -1, 1, 0, -3, -1, 0,
          -1, -2, 0, 5, 5, 5, -5, 5, 5});
  for (std::vector<int> f : {std::vector<int>{0, 3, 4}, {2, 6, 5}, {1, 7, 8}}) {
    Vertex *v[] = {p[f[0]], p[f[1]], p[f[2]]};
    MeshNewPolygon(m, Face(), 3, v, 0);
  }
  MeshMarkVertex(p[10], 0x8000);
  SymmetryOn(1, 0, 0, 0);
  EXPECT_EQ(SymVertex(m, p[0]), p[2]);
  EXPECT_EQ(SymVertex(m, p[2]), p[0]);
  EXPECT_EQ(SymVertex(m, p[1]), nullptr);
  EXPECT_EQ(SymVertex(m, p[9]), nullptr);
  EXPECT_EQ(SymVertex(m, p[10]), nullptr);
  MeshDestroy(m);
  SymmetryGlobalReset();
}

TEST(SymmetryMap, NonUnitAxisPairsAsTheUnitAxisWithoutRebuildingPerCall) {
  Partners unit;
  {
    Sym s;
    SymmetryOn(1, 0, 0, 0);
    unit = Ours(s);
  }
  Sym s;
  SymmetryOn(2, 0, 0, 0);
  Partners twice = Ours(s);
  EXPECT_EQ(twice.points, unit.points);
  EXPECT_EQ(twice.polygons, unit.polygons);
  MeshSymMap *map = MeshSMValidate(s.m);
  EXPECT_EQ(map->axisIndex, -1);  // the axis as given is no unit axis
  EXPECT_EQ(map->axis[0], 2.0f);
  uint32_t before = map->rebuilds;
  for (int i = 0; i < 50; i++)
    SymVertex(s.m, s.p[i]);
  EXPECT_EQ(map->rebuilds, before);
  // A new offset rebuilds once; no point pairs across x = 0.5 on this grid.
  SymmetryOn(2, 0, 0, 0.5f);
  EXPECT_EQ(SymVertex(s.m, s.p[0]), nullptr);
  SymVertex(s.m, s.p[1]);
  EXPECT_EQ(map->rebuilds, before + 1);
}

TEST(SymmetryMap, TiltedPlaneWithANonUnitNormalPairsAcrossThatPlane) {
  Sym s;
  SymmetryOn(1, 0, 0, 0);
  Partners flat = Ours(s);
  // The grid turned by 30 degrees about z and moved 0.7 along the turned x axis: its plane
  // of symmetry is n . x = 0.7 with n = (cos 30, sin 30, 0), given as 3 n.
  double c = cos(M_PI / 6), sn = sin(M_PI / 6);
  std::vector<double> turned = s.xyz;
  for (size_t i = 0; i < s.p.size(); i++) {
    double x = s.xyz[3 * i], y = s.xyz[3 * i + 1];
    turned[3 * i] = c * x - sn * y + 0.7 * c;
    turned[3 * i + 1] = sn * x + c * y + 0.7 * sn;
  }
  s.Move(turned);
  const double axis[3] = {3 * c, 3 * sn, 0};
  Partners want = Oracle(s, axis, 0.7);
  EXPECT_EQ(want.points, flat.points);
  SymmetryOn(3 * c, 3 * sn, 0, 0.7f);
  Partners got = Ours(s);
  EXPECT_EQ(got.points, want.points);
  EXPECT_EQ(got.polygons, want.polygons);
}

TEST(SymmetryMap, WorkPlaneTransformMovesThePlane) {
  Sym s;
  SymmetryOn(1, 0, 0, 0);
  Partners centred = Ours(s);
  // Moved 0.5 along x, the grid is symmetric across x = 0.5; the work plane's transform takes
  // positions back by 0.5 before they are mirrored across x = 0.
  std::vector<double> moved = s.xyz;
  for (size_t i = 0; i < s.p.size(); i++)
    moved[3 * i] += 0.5;
  s.Move(moved);
  SymmetryState st;
  SymmetryGlobalGet(&st);
  TVXfrmIdentity(&st.xfrm);
  st.xfrm.translation = {-0.5, 0, 0};
  st.xfrm.flags = TVXFRM_TRANSLATE;
  SymmetryGlobalSet(&st);
  Partners off = Ours(s);  // the work-plane option is off: the transform is not used
  for (int i : off.points)
    EXPECT_EQ(i, -1);
  st.useWorkPlane = 1;
  SymmetryGlobalSet(&st);
  Partners got = Ours(s);
  EXPECT_EQ(got.points, centred.points);
  EXPECT_EQ(got.polygons, centred.polygons);
  EXPECT_EQ(MeshSMValidate(s.m)->useXfrm, 1u);
}

TEST(SymmetryMap, PolygonLoopTakesTheMirroredBandToo) {
  Sym s;
  // The ring up column 5 (x from 1 to 2) and its mirror up column 2 (x from -2 to -1).
  MeshEdge *e = MeshGetPolyEdge(s.m, MeshEdgesValidate(s.m), s.P(5, 0), s.P(6, 0));
  std::set<int> one, both;
  for (int y = 0; y + 1 < kRows; y++) {
    one.insert(y * (kCols - 1) + 5);
    both.insert(y * (kCols - 1) + 5);
    both.insert(y * (kCols - 1) + 2);
  }
  for (int on : {0, 1}) {
    if (on)
      SymmetryOn(1, 0, 0, 0);
    uint32_t n = 0;
    Polygon **band = MeshLoopPolygonList(s.m, nullptr, e, &n);
    std::set<int> got;
    for (uint32_t i = 0; i < n; i++)
      got.insert(s.Index(band[i]));
    EXPECT_EQ(got, on ? both : one);
    EXPECT_EQ(got.size(), n);
  }
}

TEST(SymmetrySetting, AxisAndUVChangesAreUndoableOnlyInsideABlock) {
  SymmetryGlobalReset();
  const float y[3] = {0, 1, 0};
  SymSetAxis(1, y, 0.25f, 0);  // no block: nothing changes
  SymmetryState s;
  SymmetryGlobalGet(&s);
  EXPECT_EQ(s.active, 0u);
  EXPECT_EQ(s.axis.x, 1.0);
  int32_t before = UndoNumUndo();
  {
    MeshUndoBlock block;
    SymSetAxis(1, y, 0.25f, 0);
    UVSymSetAxis(1, 1, 0.5f);
  }
  SymmetryGlobalGet(&s);
  EXPECT_EQ(s.active, 1u);
  EXPECT_EQ(s.axis.y, 1.0);
  EXPECT_EQ(s.offset, 0.25f);
  EXPECT_EQ(UVSymActive(), 1u);
  EXPECT_EQ(UndoNumUndo(), before + 1);
  UndoSysUndo(0);
  SymmetryGlobalGet(&s);
  EXPECT_EQ(s.active, 0u);
  EXPECT_EQ(s.axis.x, 1.0);
  EXPECT_EQ(s.axis.y, 0.0);
  EXPECT_EQ(UVSymActive(), 0u);
  UndoSysRedo(0);
  SymmetryGlobalGet(&s);
  EXPECT_EQ(s.axis.y, 1.0);
  EXPECT_EQ(UVSymActive(), 1u);
  SymmetryGlobalReset();
}

TEST(PositionSources, StackCases) {
  Mesh *m = MeshCreate();
  std::vector<Vertex *> p = AddPoints(m, {1, 2, 3, 4, 5, 6});
  VMap *morph = VMapFindPublic(m, VMAP_MORF, "bend", 1);
  VMap *spot = VMapFindPublic(m, VMAP_SPOT, "place", 1);
  VMap *uv = VMapFindPublic(m, VMAP_TXUV, "uv", 1);
  const float offset[3] = {1, 0, 0}, place[3] = {-7, 8, 9}, tex[2] = {0.25f, 0.75f};
  VMapSet(morph, p[0], offset);
  VMapSet(spot, p[0], place);
  VMapSet(uv, p[0], tex);
  VPos *stack = VPosCreate();
  struct Case {
    const char *what;
    void (*set)(VPos *, VPosSource *, VMap *);
    VMap *map;
    std::vector<float> first, second;  // the two points read through the top entry
    uint32_t dimension;
  } cases[] = {
      {"base", nullptr, nullptr, {1, 2, 3}, {4, 5, 6}, 3},
      {"morph", VPosMORF, morph, {2, 2, 3}, {4, 5, 6}, 3},
      {"absolute", VPosSPOT, spot, {-7, 8, 9}, {4, 5, 6}, 3},
      {"plain map", VPosVMap, uv, {1, 2, 3}, {4, 5, 6}, 2},
  };
  for (const Case &c : cases) {
    VPosSource *top = VPosPush(stack);
    ASSERT_NE(top, nullptr);
    if (c.set)
      c.set(stack, top, c.map);
    float f[3];
    double d[3];
    VPosPositionF(stack, m, p[0], f);
    EXPECT_EQ(std::vector<float>(f, f + 3), c.first) << c.what;
    VPosPosition(stack, m, p[1], d);
    EXPECT_EQ(std::vector<float>({(float)d[0], (float)d[1], (float)d[2]}), c.second) << c.what;
    EXPECT_EQ(std::vector<float>(VPosPositionV(stack, m, p[0]), VPosPositionV(stack, m, p[0]) + 3),
              c.first)
        << c.what;
    EXPECT_EQ(VPosDimension(stack), c.dimension) << c.what;
    VPosPop(stack);
  }
  // A plain map entry reads the map's own value through VPosPositionPV.
  VPosVMap(stack, VPosPush(stack), uv);
  const float *t = VPosPositionPV(stack, m, p[0], nullptr);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(std::vector<float>(t, t + 2), std::vector<float>(tex, tex + 2));
  EXPECT_EQ(VPosPositionPV(stack, m, p[1], nullptr), nullptr);
  // Without a morph map an entry without an evaluator reads base positions; with one, the
  // stack is at its base only while the top entry reads that map.
  EXPECT_EQ(VPosIsBase(stack), 1);
  VPosSetMorph(stack, morph);
  EXPECT_EQ(VPosIsBase(stack), 0);
  VPosMORF(stack, VPosPush(stack), morph);
  EXPECT_EQ(VPosIsBase(stack), 1);
  VPosPop(stack);
  VPosPop(stack);
  VPosPop(stack);  // the base is never popped
  VPosSetMorph(stack, nullptr);
  EXPECT_EQ(VPosIsBase(stack), 1);
  // Eleven pushes fill the stack; the twelfth is refused and changes nothing.
  for (int i = 0; i < 11; i++)
    ASSERT_NE(VPosPush(stack), nullptr) << i;
  VPosSPOT(stack, VPosPush(stack), spot);  // refused: a null entry is ignored
  EXPECT_EQ(VPosPush(stack), nullptr);
  float f[3];
  VPosPositionF(stack, m, p[0], f);
  EXPECT_EQ(std::vector<float>(f, f + 3), std::vector<float>({1, 2, 3}));
  for (int i = 0; i < 11; i++)
    VPosPop(stack);
  VPosSPOT(stack, VPosPush(stack), spot);  // from the base again: top 1 reads the map
  VPosPositionF(stack, m, p[0], f);
  EXPECT_EQ(std::vector<float>(f, f + 3), std::vector<float>(place, place + 3));
  VPosDestroy(stack);
  MeshDestroy(m);
}

}  // namespace

namespace {

// ---- Mirrored positions and side tests -------------------------------------------------

// The reflection across n . x = d (n = a / |a|) of every point, and the projection, as
// numpy forms them; in a frame q = M p + T when one is given (mirrored there, taken back
// with numpy's inverse of M); and the signed distances, in the frame and as the point stands.
const char *const kReflect = R"(
import sys
import numpy as np
data = sys.stdin.read().split('|')
pts = np.array(data[0].split(), dtype=float).reshape(-1, 3)
rows = []
for block in data[1:]:
    v = np.array(block.split(), dtype=float)
    n = v[0:3] / np.linalg.norm(v[0:3]); d = v[3]
    M = v[4:13].reshape(3, 3); T = v[13:16]
    def reflect(q):
        h = q @ n - d
        return q - 2.0 * np.outer(h, n), q - np.outer(h, n), h
    m0, c0, h0 = reflect(pts)
    mq, cq, hq = reflect(pts @ M.T + T)
    back = np.linalg.inv(M)
    m1 = (mq - T) @ back.T
    c1 = (cq - T) @ back.T
    rows.append(np.hstack([m1, c1, hq[:, None], m0, c0, h0[:, None]]))
np.savetxt(sys.stdout, np.vstack(rows), fmt='%.17g')
)";

struct Plane {
  float axis[3];
  float offset;
  bool frame;
};

TEST(SymmetryPositions, MirrorProjectionAndSideAgainstNumpy) {
  std::mt19937 rng(127);
  std::uniform_real_distribution<double> box(-5, 5);
  const int kPoints = 10000;
  std::vector<double> pts(3 * kPoints);
  for (double &x : pts)
    x = box(rng);
  // A random rotation (from a unit quaternion) and translation for the work plane.
  std::normal_distribution<double> gauss;
  double q[4];
  double len = 0;
  for (double &c : q)
    c = gauss(rng), len += c * c;
  for (double &c : q)
    c /= sqrt(len);
  const double w = q[0], x = q[1], y = q[2], z = q[3];
  TVXfrm rigid;
  TVXfrmIdentity(&rigid);
  const double R[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)},
                          {2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)},
                          {2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)}};
  memcpy(rigid.matrix.m, R, sizeof R);
  rigid.translation = {box(rng), box(rng), box(rng)};
  rigid.flags = TVXFRM_MATRIX | TVXFRM_TRANSLATE;

  const Plane planes[] = {{{0, 1, 0}, 0.75f, false},
                          {{0.3f, -1.2f, 0.9f}, -0.7f, false},
                          {{2, 0, 0}, 1.5f, true},
                          {{0.3f, -1.2f, 0.9f}, -0.7f, true}};
  std::string in;
  AppendNumbers(&in, pts.data(), pts.size());
  for (const Plane &p : planes) {
    double head[16] = {p.axis[0], p.axis[1], p.axis[2], p.offset};
    for (int r = 0; r < 3; r++)
      for (int c = 0; c < 3; c++)
        head[4 + 3 * r + c] = p.frame ? R[r][c] : r == c;
    const double *t = &rigid.translation.x;
    for (int c = 0; c < 3; c++)
      head[13 + c] = p.frame ? t[c] : 0;
    in += "|";
    AppendNumbers(&in, head, 16);
  }
  std::vector<double> o = RunPythonOracle(kReflect, in);
  ASSERT_EQ(o.size(), 14u * kPoints * 4);

  Mesh *mesh = MeshCreate();
  MeshSymMap *map = MeshSMValidate(mesh);
  ASSERT_NE(map, nullptr);
  for (size_t k = 0; k < 4; k++) {
    const Plane &pl = planes[k];
    SymmetryState s;
    SymmetryGlobalReset();
    SymmetryGlobalGet(&s);
    s.active = 1;
    s.axis = {pl.axis[0], pl.axis[1], pl.axis[2]};
    s.offset = pl.offset;
    s.useWorkPlane = pl.frame;
    s.xfrm = rigid;
    SymmetryGlobalSet(&s);  // base 1: a base-relative side is the raw side negated
    MeshSymSetAxis(map, pl.axis, pl.offset, nullptr);
    int bad = 0;
    for (int i = 0; i < kPoints && bad < 10; i++) {
      const double *want = &o[14 * (k * kPoints + i)];
      const Vector p = {pts[3 * i], pts[3 * i + 1], pts[3 * i + 2]};
      Vector m;
      int32_t side = SymPosition(&p, &m);
      FVector pf = {(float)p.x, (float)p.y, (float)p.z}, c;
      SymCenterF(&pf, &c);
      Vector mm, mc;
      int32_t mapSide = MeshSymPosition(map, &p, &mm);
      MeshSymCenter(map, &p, &mc);
      const double got[3] = {m.x, m.y, m.z}, centre[3] = {c.x, c.y, c.z},
                   mapMirror[3] = {mm.x, mm.y, mm.z}, mapCentre[3] = {mc.x, mc.y, mc.z};
      // The float projection starts from p rounded to floats: its error is that of the
      // rounding, about 1e-6 here.
      for (int a = 0; a < 3; a++) {
        bad += fabs(got[a] - want[a]) > 1e-12;
        bad += fabs(centre[a] - want[3 + a]) > 2e-6;
        bad += fabs(mapMirror[a] - want[7 + a]) > 4e-6;
        bad += fabs(mapCentre[a] - want[10 + a]) > 4e-6;
      }
      double hFrame = want[6], hPlain = want[13];
      if (fabs(hFrame) > 1e-10)
        bad += side != (hFrame > 0 ? -1 : 1);
      if (fabs(hPlain) > 1e-10)
        bad += SymTestSide(&p, 0) != (hPlain > 0 ? 1 : -1);
      if (fabs(hPlain) > 1e-5)
        bad += mapSide != (hPlain > 0 ? 1 : -1);
      const Vector exact = {want[0], want[1], want[2]}, off = {want[0], want[1], want[2] + 1e-3};
      bad += SymComparePos(&p, &exact) != 1 || SymComparePos(&p, &off) != 0;
      if (bad)
        ADD_FAILURE() << "plane " << k << " point " << i;
    }
    EXPECT_EQ(bad, 0) << "plane " << k;
  }
  MeshDestroy(mesh);
  SymmetryGlobalReset();
}

// A mesh point on the plane x = 0.5, for the on-plane cases.
struct OnePoint {
  Mesh *m = MeshCreate();
  Vertex *v;
  OnePoint(double x, double y, double z) { v = AddPoints(m, {x, y, z})[0]; }
  ~OnePoint() { MeshDestroy(m); }
};

TEST(SymmetryPositions, SettingCases) {
  OnePoint centre(0.5, 2, -3), beside(0.5 + 1e-6, 0, 0);
  const Vector onPlane = {0.5, 2, -3};
  Mesh *mesh = MeshCreate();
  MeshSymMap *map = MeshSMValidate(mesh);
  float axis[3], offset;
  // The state a case starts from: on, the axis (ax, 0, 0) or X, offset o, base 1.
  auto on = [](double ax, float o) {
    SymmetryState s;
    SymmetryGlobalReset();
    SymmetryGlobalGet(&s);
    s.active = 1;
    s.axis = {ax, 0, 0};
    s.offset = o;
    SymmetryGlobalSet(&s);
  };
  auto vec = [](double a, double b, double c) { return Vector{a, b, c}; };
  struct Case {
    const char *what;
    std::function<double()> got;
    double want;
  } cases[] = {
      // A point on the plane has side 0 whatever the length of the axis.
      {"unit axis: on-plane side", [&] { on(1, 0.5f); return SymTestSide(&onPlane, 0); }, 0},
      {"axis 2: on-plane side", [&] { on(2, 0.5f); return SymTestSide(&onPlane, 0); }, 0},
      {"axis 2: its mirror is itself",
       [&] {
         on(2, 0.5f);
         Vector m;
         return SymPosition(&onPlane, &m) + fabs(m.x - 0.5) + fabs(m.y - 2) + fabs(m.z + 3);
       },
       0},
      {"axis 2: a point on the plane", [&] { on(2, 0.5f); return SymVertexOnCenter(centre.m, centre.v); }, 1},
      {"axis 2: a point 1e-6 off it", [&] { on(2, 0.5f); return SymVertexOnCenter(beside.m, beside.v); }, 0},
      {"off: no point is on the plane",
       [&] {
         on(1, 0.5f);
         SymSetActive(0);
         return SymVertexOnCenter(centre.m, centre.v);
       },
       0},
      {"axis 2: the map's on-plane side",
       [&] {
         const float a2[3] = {2, 0, 0};
         MeshSymSetAxis(map, a2, 0.5f, nullptr);
         Vector m;
         return MeshSymPosition(map, &onPlane, &m) * 10 + map->axisIndex;
       },
       -1},
      {"distance 1e-11: side 0", [&] { on(1, 0); Vector p = vec(1e-11, 0, 0); return SymTestSide(&p, 0); }, 0},
      {"distance 1e-9: side 1", [&] { on(1, 0); Vector p = vec(1e-9, 0, 0); return SymTestSide(&p, 0); }, 1},
      {"distance -1e-9: side -1", [&] { on(1, 0); Vector p = vec(-1e-9, 0, 0); return SymTestSide(&p, 0); }, -1},
      {"off: no side", [&] { SymmetryGlobalReset(); return SymTestSide(&onPlane, 1); }, 0},
      // The base side.
      {"reset: base side 1 while off", [&] { SymmetryGlobalReset(); return SymBaseSide(); }, 1},
      {"reset then on: base side -1", [&] { SymmetryGlobalReset(); SymSetActive(1); return SymBaseSide(); }, -1},
      {"base on the positive side",
       [&] {
         on(1, 0);
         Vector p = vec(3, 0, 0);
         SymSetBase(&p);
         return SymBaseSide();
       },
       1},
      {"base on the plane", [&] { on(1, 0); Vector p = vec(0, 5, 0); SymSetBase(&p); return SymBaseSide(); }, -1},
      {"base set while off changes nothing",
       [&] {
         SymmetryGlobalReset();
         Vector p = vec(3, 0, 0);
         SymSetBase(&p);
         SymSetActive(1);
         return SymBaseSide();
       },
       -1},
      {"relative side after a positive base",
       [&] {
         on(1, 0);
         Vector b = vec(3, 0, 0), p = vec(1, 0, 0);
         SymSetBase(&b);
         return SymTestSide(&p, 1) * 10 + SymTestSide(&p, 0);
       },
       11},
      {"SymPosition's base-relative side",
       [&] {
         on(1, 0);
         Vector p = vec(2, 3, 4), m;
         return SymPosition(&p, &m) * 10 + m.x;
       },
       -12},
      // The axis index.
      {"reset: axis X, offset 0, index 0",
       [&] {
         SymmetryGlobalReset();
         int32_t i = SymAxis(axis, &offset);
         return i + 10 * (axis[0] != 1 || axis[1] != 0 || axis[2] != 0 || offset != 0);
       },
       0},
      {"axis (0.6, 0.8, 0): index 3",
       [&] {
         SymmetryState s;
         SymmetryGlobalGet(&s);
         s.axis = {0.6, 0.8, 0};
         SymmetryGlobalSet(&s);
         return SymAxis(nullptr, nullptr);
       },
       3},
      {"SymSetPlaneAxis 2", [&] { SymSetPlaneAxis(2); return SymPlaneAxis(); }, 2},
      {"SymSetPlaneAxis 7 changes nothing", [&] { SymSetPlaneAxis(2); SymSetPlaneAxis(7); return SymPlaneAxis(); }, 2},
      // Planes through a line, inside an undo block.
      {"plane through the Y line and Z",
       [&] {
         SymmetryGlobalReset();
         SymSetPlaneAxis(1);
         const float p0[3] = {0, 0, 0}, p1[3] = {0, 1, 0};
         MeshUndoBlock block;
         SymSetAxisByPlane(1, p0, p1, 2, 0);
         int32_t i = SymAxis(axis, &offset);
         return i + 10 * offset + 100 * (SymActive() != 1);
       },
       0},
      {"a line along the plane axis changes nothing",
       [&] {
         SymmetryGlobalReset();
         SymSetPlaneAxis(1);
         const float p0[3] = {0, 0, 0}, p1[3] = {0, 0, 1};
         MeshUndoBlock block;
         SymSetAxisByPlane(1, p0, p1, 2, 0);
         return SymPlaneAxis() + 10 * SymActive();
       },
       1},
      {"a zero-length line changes nothing",
       [&] {
         SymmetryGlobalReset();
         SymSetPlaneAxis(1);
         const float p0[3] = {1, 2, 3};
         MeshUndoBlock block;
         SymSetAxisByPlane(1, p0, p0, 0, 0);
         return SymPlaneAxis() + 10 * SymActive();
       },
       1},
      {"a tilted line: the plane through it",
       [&] {
         SymmetryGlobalReset();
         const float p0[3] = {1, 0, 0}, p1[3] = {2, 1, 5};
         MeshUndoBlock block;
         SymSetAxisByPlane(1, p0, p1, 2, 0);  // normal (1, -1, 0) / sqrt 2, offset 1 / sqrt 2
         SymAxis(axis, &offset);
         Vector a = vec(2, 0, 7), b = vec(0, 1, -3);
         bool plane = fabs(axis[0] - M_SQRT1_2) < 1e-6 && fabs(axis[1] + M_SQRT1_2) < 1e-6 &&
                      fabs(offset - M_SQRT1_2) < 1e-6;
         return (plane ? 0 : 100) + SymTestSide(&a, 0) * 10 + SymTestSide(&b, 0);
       },
       9},
      // The work plane: a transform that moves by (5, 0, 0).
      {"work plane: the mirror in its frame",
       [&] {
         on(1, 0);
         TVXfrm t;
         TVXfrmIdentity(&t);
         t.translation = {5, 0, 0};
         t.flags = TVXFRM_TRANSLATE;
         SymSetXfrm(&t);
         SymSetWorkPlane(1);
         Vector p = vec(-3, 0, 0), m;
         int32_t s = SymPosition(&p, &m);
         return m.x * 100 + s * 10 + SymTestSide(&p, 0);
       },
       -700 - 10 - 1},
      {"SymSetXfrm(null): the identity, the option kept",
       [&] {
         on(1, 0);
         SymSetWorkPlane(1);
         TVXfrm t;
         TVXfrmIdentity(&t);
         t.translation = {5, 0, 0};
         t.flags = TVXFRM_TRANSLATE;
         SymSetXfrm(&t);
         SymSetXfrm(nullptr);
         Vector p = vec(-3, 0, 0), m;
         SymPosition(&p, &m);
         return m.x + 10 * SymUseXfrm();
       },
       13},
      // Mirrors compared.
      {"mirror compare: equal", [&] { on(1, 0); Vector p = vec(2, 3, 4), q = vec(-2, 3, 4); return SymComparePos(&p, &q); }, 1},
      {"mirror compare: 1e-3 apart",
       [&] { on(1, 0); Vector p = vec(2, 3, 4), q = vec(-2, 3, 4.001); return SymComparePos(&p, &q); }, 0},
      {"mirror compare, floats",
       [&] { on(1, 0); FVector p = {2, 3, 4}, q = {-2, 3, 4}; return SymComparePosF(&p, &q); }, 1},
      {"mirror compare while off", [&] { SymmetryGlobalReset(); Vector p = vec(2, 3, 4), q = vec(-2, 3, 4); return SymComparePos(&p, &q); }, 0},
      {"offset 1: the mirror of 3 and the projection",
       [&] {
         on(1, 1);
         FVector p = {3, 0, 0}, m, c;
         SymPositionF(&p, &m);
         SymCenterF(&m, &c);
         return m.x * 10 + c.x;
       },
       -9},
      {"off: SymPosition leaves out alone",
       [&] {
         SymmetryGlobalReset();
         Vector p = vec(2, 3, 4), m = vec(7, 7, 7);
         FVector pf = {2, 3, 4}, c = {7, 7, 7};
         SymCenterF(&pf, &c);
         return SymPosition(&p, &m) + m.x + c.x;
       },
       14},
  };
  for (const Case &c : cases)
    EXPECT_DOUBLE_EQ(c.got(), c.want) << c.what;
  MeshDestroy(mesh);
  SymmetryGlobalReset();
}

// A packet object of three methods: its on word, its plane, its base.
struct FakePacket {
  XObjectPair pair;
  XCOMMethod methods[10];
  static int32_t On(XObject) { return 1; }
  static int32_t Plane(XObject, float *axis, float *offset) {
    axis[0] = 0, axis[1] = 0, axis[2] = 1;
    *offset = 2.5f;
    return 0;
  }
  static int32_t Base(XObject) { return -1; }
  FakePacket() {
    memset(methods, 0, sizeof methods);
    methods[3] = (XCOMMethod)On;
    methods[4] = (XCOMMethod)Plane;
    methods[9] = (XCOMMethod)Base;
    pair.methods = methods;
    pair.instance = nullptr;
  }
};

TEST(SymmetrySetting, RecordsAndPackets) {
  // Get then Set leaves everything as it was, the UV symmetry untouched.
  SymmetryGlobalReset();
  {
    MeshUndoBlock block;
    UVSymSetAxis(1, 1, 0.25f);
  }
  SymSetTopology(1);
  SymSetUseSSet(1);
  EXPECT_EQ(SymSetWorkPlane(1), 0u);
  SymmetryState a, b;
  SymmetryGlobalGet(&a);
  SymmetryGlobalSet(&a);
  SymmetryGlobalGet(&b);
  EXPECT_EQ(memcmp(&a, &b, sizeof a), 0);
  EXPECT_EQ(UVSymActive(), 1u);
  EXPECT_EQ(SymTopology() + SymUseSSet() + SymWorkPlane(), 3u);
  // A packet resets first (UV symmetry too), then gives the on word, plane and base.
  SymmetryGlobalSetByPacket(nullptr);
  EXPECT_EQ(SymTopology(), 1u) << "a null packet changes nothing";
  FakePacket packet;
  SymmetryGlobalSetByPacket(&packet.pair);
  float axis[3], offset;
  EXPECT_EQ(SymAxis(axis, &offset), 2);
  EXPECT_EQ(offset, 2.5f);
  EXPECT_EQ(SymActive(), 1u);
  EXPECT_EQ(SymBaseSide(), 1);
  EXPECT_EQ(SymTopology() + SymUseSSet() + SymWorkPlane() + UVSymActive(), 0u);
  float uvOffset = -1;
  EXPECT_EQ(UVSymAxis(&uvOffset), 0);
  EXPECT_EQ(uvOffset, 0.0f);
  SymmetryGlobalReset();
}

TEST(SymmetrySetting, UndoOfTheAxisSettersAndOnlyThem) {
  SymmetryGlobalReset();
  struct Snapshot {
    uint32_t active, workPlane;
    int32_t index;
    float axis[3], offset;
    bool operator==(const Snapshot &o) const {
      return active == o.active && workPlane == o.workPlane && index == o.index &&
             !memcmp(axis, o.axis, sizeof axis) && offset == o.offset;
    }
  };
  auto now = [] {
    Snapshot s;
    s.index = SymAxis(s.axis, &s.offset);
    s.active = SymActive();
    s.workPlane = SymWorkPlane();
    return s;
  };
  const float p0[3] = {0, 0, 0}, p1[3] = {1, 0, 0};
  const struct {
    const char *what;
    std::function<void()> set;
  } setters[] = {
      {"by index", [] { SymSetAxisByIndex(1, 2, 0.5f, 1); }},
      {"by plane", [&] { SymSetAxisByPlane(1, p0, p1, 1, 0); }},  // the plane z = 0
  };
  for (const auto &c : setters) {
    Snapshot before = now();
    int32_t blocks = UndoNumUndo();
    {
      MeshUndoBlock block;
      c.set();
    }
    Snapshot after = now();
    EXPECT_FALSE(after == before) << c.what;
    EXPECT_EQ(after.index, 2) << c.what;
    EXPECT_EQ(UndoNumUndo(), blocks + 1) << c.what;
    UndoSysUndo(0);
    EXPECT_TRUE(now() == before) << c.what;
    UndoSysRedo(0);
    EXPECT_TRUE(now() == after) << c.what;
    SymmetryGlobalReset();
  }
  // An equal SymSetAxis records nothing; an equal UVSymSetAxis records every time.
  const float x[3] = {1, 0, 0};
  {
    MeshUndoBlock block;
    SymSetAxis(0, x, 0, 0);
    EXPECT_EQ(UndoBlockIsEmpty(), 1);
  }
  int32_t blocks = UndoNumUndo();
  for (int i = 0; i < 2; i++) {
    MeshUndoBlock block;
    UVSymSetAxis(1, 0, 0.5f);
    EXPECT_EQ(UndoBlockIsEmpty(), 0) << "call " << i;
  }
  EXPECT_EQ(UndoNumUndo(), blocks + 2);
  UndoSysUndo(0);
  EXPECT_EQ(UVSymActive(), 1u);
  UndoSysUndo(0);
  EXPECT_EQ(UVSymActive(), 0u);
  // The direct setters change the state at once and record nothing.
  {
    MeshUndoBlock block;
    const Vector base = {3, 0, 0};
    SymSetActive(1);
    SymSetXfrm(nullptr);
    SymSetWorkPlane(1);
    SymSetTopology(1);
    SymSetUseSSet(1);
    SymSetPlaneAxis(1);
    SymSetBase(&base);
    EXPECT_EQ(UndoBlockIsEmpty(), 1);
  }
  EXPECT_EQ(SymActive() + SymWorkPlane() + SymTopology() + SymUseSSet(), 4u);
  SymmetryGlobalReset();
}

// ---- UV symmetry --------------------------------------------------------------------------

TEST(UVSymmetry, Cases) {
  SymmetryGlobalReset();
  Mesh *m = MeshCreate();
  std::vector<Vertex *> p = AddPoints(m, {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 2, 2, 0});
  Vertex *quad[4] = {p[0], p[1], p[2], p[3]};
  Polygon *f = MeshNewPolygon(m, Face(), 4, quad, 0);
  VMap *uv = VMapFindPublic(m, VMAP_TXUV, "uv", 1);
  auto setUV = [&](std::vector<float> us) {
    for (int i = 0; i < 4; i++) {
      const float v[2] = {us[i], 0.5f};
      VMapSet(uv, p[i], v);
    }
  };
  auto set = [](uint32_t on, int32_t axis, float offset) {
    MeshUndoBlock block;
    UVSymSetAxis(on, axis, offset);
  };
  auto mirror = [](float u, float v) {
    FVector a = {u, v, 0}, b = {9, 9, 9};
    UVSymPositionF(&a, &b);
    return std::vector<float>{b.x, b.y, b.z};
  };
  FVector in = {0.2f, 0.7f, 0}, c = {9, 9, 9};
  struct Case {
    const char *what;
    std::function<std::vector<float>()> got;
    std::vector<float> want;
  } cases[] = {
      {"axis 0: mirror", [&] { set(1, 0, 0.5f); return mirror(0.2f, 0.7f); }, {0.8f, 0.7f, 0}},
      {"axis 0: raw side", [&] { return std::vector<float>{(float)UVSymTestSideF(&in, 0)}; }, {-1}},
      {"axis 0: centre", [&] { UVSymCenterF(&in, &c); return std::vector<float>{c.x, c.y, c.z}; }, {0.5f, 0.7f, 0}},
      {"axis 2 as axis 0", [&] { set(1, 2, 0.5f); return mirror(0.2f, 0.7f); }, {0.8f, 0.7f, 0}},
      {"axis 1: mirror in v", [&] { set(1, 1, 0.5f); return mirror(0.2f, 0.7f); }, {0.2f, 0.3f, 0}},
      {"the offset read back",
       [&] { float o = 0; return std::vector<float>{(float)UVSymAxis(&o), o, (float)UVSymActive()}; },
       {1, 0.5f, 1}},
      {"a tie of two and two: -1",
       [&] {
         set(1, 0, 0.5f);
         setUV({0.1f, 0.9f, 0.8f, 0.2f});
         return std::vector<float>{(float)UVSymTestPolygonSide(uv, f, 0)};
       },
       {-1}},
      {"all on the line: 0",
       [&] { setUV({0.5f, 0.5f, 0.5f, 0.5f}); return std::vector<float>{(float)UVSymTestPolygonSide(uv, f, 0)}; },
       {0}},
      {"three above, one on the line: 1",
       [&] { setUV({0.6f, 0.7f, 0.5f, 0.9f}); return std::vector<float>{(float)UVSymTestPolygonSide(uv, f, 0)}; },
       {1}},
      {"an edge from the line takes its other end's side",
       [&] {
         setUV({0.5f, 0.1f, 0.5f, 0.5f});
         return std::vector<float>{(float)UVSymTestEdgeSide(uv, p[0], p[1], f, 0)};
       },
       {-1}},
      {"no value: side 1", [&] { return std::vector<float>{(float)UVSymTestVertexSide(uv, p[4], nullptr, 0)}; }, {1}},
      {"off: positions and sides 0, nothing written",
       [&] {
         set(0, 0, 0.5f);
         FVector b = {9, 9, 9};
         int32_t s = UVSymPositionF(&in, &b);
         UVSymCenterF(&in, &b);
         return std::vector<float>{(float)s, (float)UVSymTestSideF(&in, 1), b.x,
                                   (float)UVSymTestVertexSide(uv, p[0], f, 0)};
       },
       {0, 0, 9, 0}},
      {"off: no value still side 1", [&] { return std::vector<float>{(float)UVSymTestVertexSide(uv, p[4], f, 0)}; }, {1}},
      {"UVSymSetBase moves the 3D base side",
       [&] {
         set(1, 0, 0.5f);
         SymSetActive(1);
         const Vector plus = {0.3, 0, 0}, base = {0.8, 0.5, 0};
         float before = (float)SymTestSide(&plus, 1);
         UVSymSetBase(&base);
         return std::vector<float>{before, (float)SymTestSide(&plus, 1), (float)SymBaseSide(),
                                   (float)UVSymTestSideF(&in, 1)};
       },
       {-1, 1, 1, -1}},
  };
  for (const Case &k : cases)
    EXPECT_EQ(k.got(), k.want) << k.what;
  MeshDestroy(m);
  SymmetryGlobalReset();
}

// ---- One map's plane ------------------------------------------------------------------------

TEST(SymmetryMap, ItsOwnPlaneSettersAndLookups) {
  Sym s;
  MeshSymMap *map = MeshSMValidate(s.m);
  ASSERT_NE(map, nullptr);
  MeshSymSetAxisByIndex(map, 0, 0, nullptr);
  uint32_t n = map->rebuilds;
  TVXfrm id;
  TVXfrmIdentity(&id);
  const float x2[3] = {2, 0, 0}, x[3] = {1, 0, 0};
  MeshSymSetAxis(map, x, 0, &id);  // the same plane: the identity is no transform
  EXPECT_EQ(map->rebuilds, n);
  EXPECT_EQ(map->useXfrm, 0u);
  MeshSymSetAxis(map, x2, 0, nullptr);  // the same plane again, given at length 2
  MeshSymSetAxis(map, x2, 0, nullptr);
  EXPECT_EQ(map->rebuilds, n);
  EXPECT_EQ(map->axisIndex, -1);
  // Counterparts through the map; none while it is inactive, though they are kept.
  EXPECT_EQ(MeshSymVertex(map, s.P(0, 2)), s.P(8, 2));
  EXPECT_EQ(MeshSymPolygon(map, s.q[0]), s.q[7]);
  EXPECT_EQ(MeshSymVertexSide(map, s.P(0, 2)), -1);
  EXPECT_EQ(MeshSymVertexSide(map, s.P(4, 2)), 0);
  MeshSymSetActive(map, 0);
  EXPECT_EQ(MeshSymGetActive(map), 0u);
  EXPECT_EQ(MeshSymVertex(map, s.P(0, 2)), nullptr);
  EXPECT_EQ(MeshSymPolygon(map, s.q[0]), nullptr);
  EXPECT_EQ(MeshSymVertexSide(map, s.P(0, 2)), 0);
  Vector p = {5, 1, 1}, out;
  EXPECT_EQ(MeshSymPosition(map, &p, &out), 0);
  EXPECT_EQ(out.x, 5.0);
  MeshSymSetActive(map, 1);
  // Offset 2: mirror, projection, and the tolerance of an axis-aligned plane.
  MeshSymSetAxisByIndex(map, 0, 2, nullptr);
  EXPECT_EQ(map->rebuilds, n + 1);
  EXPECT_EQ(MeshSymPosition(map, &p, &out), 1);
  EXPECT_EQ(out.x, -1.0);
  EXPECT_EQ(MeshSymCenter(map, &p, &out), 1);
  EXPECT_EQ(out.x, 2.0);
  const Vector onIt = {2, 1, 1};
  EXPECT_EQ(MeshSymPosition(map, &onIt, &out), 0);
  MeshSymSetAxisByIndex(map, 0, 1000, nullptr);
  const Vector near = {1000.0001, 0, 0};
  EXPECT_EQ(MeshSymCenter(map, &near, &out), 0);
  // A tilted map: (0.6, 0.8, 0) mirrors to its negative.
  const float tilt[3] = {0.6f, 0.8f, 0};
  MeshSymSetAxis(map, tilt, 0, nullptr);
  EXPECT_EQ(map->axisIndex, -1);
  FVector f = {0.6f, 0.8f, 0}, fo;
  EXPECT_EQ(MeshSymPositionF(map, &f, &fo), 1);
  EXPECT_NEAR(fo.x, -0.6f, 1e-6);
  EXPECT_NEAR(fo.y, -0.8f, 1e-6);
  // Planes through a line: a zero-length line changes nothing; the Y line with Z is x = 0.
  uint32_t r = map->rebuilds;
  const float p0[3] = {0, 0, 0}, p1[3] = {0, 1, 0};
  MeshSymSetAxisByPlane(map, p0, p0, 2, nullptr);
  EXPECT_EQ(map->rebuilds, r);
  EXPECT_EQ(map->axisIndex, -1);
  MeshSymSetAxisByPlane(map, p0, p1, 2, nullptr);
  EXPECT_EQ(map->axisIndex, 0);
  EXPECT_EQ(MeshSymVertex(map, s.P(0, 2)), s.P(8, 2));
  // A lookup under the global setting configures the map again.
  SymmetryOn(0, 1, 0, 0);
  EXPECT_EQ(SymVertex(s.m, s.P(0, 2)), nullptr);  // no pairs across y = 0 on this grid
  EXPECT_EQ(map->axisIndex, 1);
}

}  // namespace
