// The symmetry map against scipy's cKDTree (each point's partner is the
// nearest neighbour of its mirror), its topological growth on a mesh
// deformed on one side, the plane of a non-unit and a tilted axis, the
// polygon loop across the plane, the global setting's undoable changes,
// and the position source stack the map reads through.
#include <gtest/gtest.h>

#include <math.h>

#include <set>
#include <string>
#include <vector>

#include <brevik/undo.h>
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
