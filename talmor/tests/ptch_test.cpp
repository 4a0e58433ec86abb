// Patch polygons: the grid tables of the patch level, the control nets
// (corner, edge and inner points) on open and closed cages, Bezier
// evaluation against numpy and scipy, edge curves shared by neighbours,
// and the polygons that yield no patch.
#include <gtest/gtest.h>

#include <brevik/heap.h>

#include <math.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "../../mesh/meshint.h"
#include "../../ptch/ptchint.h"
#include "faultinject.h"
#include "meshtest.h"
#include "talmor/vertex.h"
#include "pyoracle.h"
#include "vbuftest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartMeshUnits, StopMeshUnits, true);

// The patch record as a host registers it (the registry itself does not).
PolyType *Patch() {
  static PolyType *t = [] {
    PolyType *r = PTCHPolyType();
    PolyTypeRegister(r);
    return r;
  }();
  return t;
}

PTCHData *Entry(Mesh *m) { return (PTCHData *)MeshMetaValidate((MeshMeta *)Patch()->metaKind, m); }

struct Cage {
  Mesh *mesh = MeshCreate();
  std::vector<Vertex *> points;
  std::vector<Polygon *> polygons;
  ~Cage() { MeshDestroy(mesh); }
  void Point(double x, double y, double z) {
    double p[3] = {x, y, z};
    points.push_back(MeshNewVertex(mesh, p));
  }
  Polygon *Face(std::initializer_list<int> v, PolyType *type = nullptr) {
    std::vector<Vertex *> list;
    for (int i : v)
      list.push_back(points[i]);
    polygons.push_back(MeshNewPolygon(mesh, type ? type : Patch(), (uint32_t)list.size(), list.data(), 0));
    return polygons.back();
  }
  void Done(int32_t level) {
    PTCHSetLevel(mesh, level);
    MeshChangeEvent(mesh, 0x3);
  }
};

void Cube(Cage &c) {
  for (int i = 0; i < 8; i++)
    c.Point(i & 1, (i >> 1) & 1, i >> 2);
  c.Face({0, 2, 3, 1}), c.Face({4, 5, 7, 6}), c.Face({0, 1, 5, 4});
  c.Face({2, 6, 7, 3}), c.Face({0, 4, 6, 2}), c.Face({1, 3, 7, 5});
}

std::vector<uint32_t> Ints(const uint32_t *p, size_t n) { return std::vector<uint32_t>(p, p + n); }

TEST(PatchGrid, TablesCountsAndLevelClamps) {
  struct Case {
    int32_t level;
    std::vector<uint32_t> tris, quads;  // the first cells
  };
  const Case cases[] = {{1, {1, 0, 2}, {0, 2, 3, 1}},
                        {2, {1, 0, 3, 4, 1, 3, 2, 1, 4, 4, 3, 5}, {0, 3, 4, 1}},
                        {16, {1, 0, 17}, {0, 17, 18, 1}}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.level);
    PTCHData d = {};
    PTCHDataSetLevel(&d, k.level);
    uint32_t n = (uint32_t)k.level;
    EXPECT_EQ(d.cells, n * n);
    EXPECT_EQ(d.triVerts, (n + 1) * (n + 2) / 2);
    EXPECT_EQ(d.quadVerts, (n + 1) * (n + 1));
    EXPECT_EQ(Ints(d.triIndices, k.tris.size()), k.tris);
    EXPECT_EQ(Ints(d.quadIndices, k.quads.size()), k.quads);
    // Every cell's vertices lie in the grid; corner weights sum to 1 and the
    // triangle table stores (corner 2, corner 0, corner 1).
    for (uint32_t i = 0; i < 3 * d.cells; i++)
      ASSERT_LT(d.triIndices[i], d.triVerts);
    for (uint32_t i = 0; i < 4 * d.cells; i++)
      ASSERT_LT(d.quadIndices[i], d.quadVerts);
    for (uint32_t v = 0; v < d.triVerts; v++)
      EXPECT_NEAR(d.triWeights[3 * v] + d.triWeights[3 * v + 1] + d.triWeights[3 * v + 2], 1.0, 1e-6);
    EXPECT_EQ(d.triWeights[1], 1.0f);                     // vertex (0, 0) is corner 0
    EXPECT_EQ(d.triWeights[3 * (d.triVerts - 1) + 2], 1.0f);  // the last row is corner 1
    EXPECT_EQ(d.quadWeights[4 * n + 3], 1.0f);            // vertex (0, n) is corner 3
    PTCHData again = d;
    PTCHDataSetLevel(&again, k.level);  // unchanged: nothing rebuilt
    EXPECT_EQ(again.triIndices, d.triIndices);
    PTCHDataSetLevel(&d, k.level == 1 ? 2 : 1);
    EXPECT_EQ(d.level, k.level == 1 ? 2u : 1u);
    PTCHDataSetLevel(&d, 0);  // clamps to 1
    EXPECT_EQ(d.level, 1u);
    d.vertSlot = d.patchSlot = nullptr;
    PTCHData *heap = (PTCHData *)StdAlloc(sizeof d);
    *heap = d;
    PTCHDataFree(heap);
  }
  Cage c;
  for (auto [set, got] : {std::pair{5000, 4095}, {0, 1}, {-3, 1}, {7, 7}})
    EXPECT_EQ(PTCHSetLevel(c.mesh, set), got) << set;
}

// An isolated unit square: each corner's two border handles average to
// (1/6, 1/6) from corner (0, 0); weights set the handle factors.
TEST(PatchNet, IsolatedSquareCornersAndHandleFactors) {
  Cage c;
  c.Point(0, 0, 0), c.Point(1, 0, 0), c.Point(1, 1, 0), c.Point(0, 1, 0);
  Polygon *p = c.Face({0, 1, 2, 3});
  c.Done(4);
  PTCHData *d = Entry(c.mesh);
  ASSERT_TRUE(d && d->valid);
  PTCHPatch *patch = (PTCHPatch *)XtraOptGetDB(d->patchSlot, p);
  ASSERT_NE(patch, nullptr);
  EXPECT_NEAR(patch->corners[0]->position[0], 1.0 / 6, 1e-7);
  EXPECT_NEAR(patch->corners[0]->position[1], 1.0 / 6, 1e-7);
  EXPECT_NEAR(patch->corners[2]->position[0], 5.0 / 6, 1e-7);
  // A flat square stays flat, inside the box of its cage.
  PolyTess t = {};
  t.request = POLYTESS_NORMALS | POLYTESS_INFLUENCES;
  PTCHTessellate(p, c.mesh, &t);
  ASSERT_EQ(t.primSize, 4u);
  EXPECT_EQ(t.vertexCount, 25);
  EXPECT_EQ(t.primCount, 16);
  EXPECT_EQ(t.influences, 4);
  // At the cage corners the corner point lies between its two border edge
  // points, so the tangents are parallel and the normal stays zero.
  for (int v = 0; v < t.vertexCount; v++) {
    bool corner = v == 0 || v == 4 || v == 20 || v == 24;
    EXPECT_EQ(t.positions[3 * v + 2], 0.0f);
    EXPECT_NEAR(fabs(t.normals[3 * v + 2]), corner ? 0.0 : 1.0, 1e-6) << v;
  }
  float box[6];
  PTCHBound(p, c.mesh, MeshPPValidate(c.mesh), box);
  EXPECT_EQ(std::vector<float>(box, box + 6), (std::vector<float>{0, 0, 0, 1, 1, 0}));

  VMap *w = VMapFindPublic(c.mesh, VMAP_SUBV, "Subdivision", 1);
  const float weights[4] = {0, -1, 1, 3};  // factors 1/3, 0.5, 0.00001, and clamped to 1
  for (int k = 0; k < 4; k++)
    VMapSet(w, c.points[k], &weights[k]);
  MeshChangeEvent(c.mesh, 0x20);
  d = Entry(c.mesh);
  const float want[4] = {1.0f / 3, 0.5f, 0.00001f, 0.00001f};
  for (int k = 0; k < 4; k++)
    EXPECT_FLOAT_EQ(patch->corners[k]->factor, want[k]) << k;
  EXPECT_EQ(patch->corners[3]->weight, 1.0f);
}

// On a closed cube of patches every edge point is the midpoint of the
// inner points on either side, neighbours' edge curves agree bit for bit
// and the welded tessellation is closed (every edge used twice).
TEST(PatchNet, ClosedCubeSharesItsEdges) {
  Cage c;
  Cube(c);
  const int32_t L = 5;
  c.Done(L);
  PTCHData *d = Entry(c.mesh);
  ASSERT_TRUE(d && d->valid);
  std::map<std::pair<Vertex *, Vertex *>, std::vector<float>> curves;
  for (Polygon *p : c.polygons) {
    PTCHPatch *patch = (PTCHPatch *)XtraOptGetDB(d->patchSlot, p);
    ASSERT_NE(patch, nullptr);
    for (int k = 0; k < 4; k++) {
      PTCHLink *l = patch->forward[k];
      ASSERT_TRUE(l->first && l->second);
      PTCHPatch *other = l->first == patch ? l->second : l->first;
      int across = 0;  // the other patch's corner at this link's start
      for (int j = 0; j < 4; j++)
        if (other->backward[j] == l)
          across = (j + 1) % 4;
      float mid[3];
      for (int i = 0; i < 3; i++)
        mid[i] = (patch->inner[k][i] + other->inner[across][i]) / 2;
      for (int i = 0; i < 3; i++)
        EXPECT_FLOAT_EQ(l->edge[i], mid[i]);
      PolyCurveSeg seg = {};
      seg.segment = k;
      PTCHCurveSegment(p, c.mesh, &seg);
      ASSERT_EQ(seg.count, L + 1);
      std::vector<float> pts(seg.positions, seg.positions + 3 * seg.count);
      Vertex *a = p->vertices[k], *b = p->vertices[(k + 1) % 4];
      auto key = a < b ? std::make_pair(a, b) : std::make_pair(b, a);
      if (!(a < b)) {  // the neighbour runs the edge the other way
        std::vector<float> rev;
        for (int j = seg.count - 1; j >= 0; j--)
          rev.insert(rev.end(), pts.begin() + 3 * j, pts.begin() + 3 * j + 3);
        pts = rev;
      }
      auto [it, fresh] = curves.emplace(key, pts);
      if (!fresh) {
        EXPECT_EQ(memcmp(it->second.data(), pts.data(), pts.size() * sizeof(float)), 0);
      }
    }
  }
  EXPECT_EQ(curves.size(), 12u);
  // Weld the tessellations by position and count the uses of every edge.
  std::map<std::vector<float>, int> ids;
  std::map<std::pair<int, int>, int> uses;
  for (Polygon *p : c.polygons) {
    PolyTess t = {};
    PTCHTessellate(p, c.mesh, &t);
    ASSERT_EQ(t.primSize, 4u);
    std::vector<int> id(t.vertexCount);
    for (int v = 0; v < t.vertexCount; v++) {
      std::vector<float> k(3);
      for (int i = 0; i < 3; i++)
        k[i] = roundf(t.positions[3 * v + i] * 1e5f) / 1e5f;
      id[v] = ids.emplace(k, (int)ids.size()).first->second;
    }
    for (int q = 0; q < t.primCount; q++)
      for (int j = 0; j < 4; j++) {
        int a = id[t.indices[4 * q + j]], b = id[t.indices[4 * q + (j + 1) % 4]];
        uses[{std::min(a, b), std::max(a, b)}]++;
      }
  }
  for (auto &[e, n] : uses)
    ASSERT_EQ(n, 2) << e.first << "-" << e.second;
  EXPECT_EQ(ids.size(), 6u * L * L + 2);  // Euler: V - E + F = 2
}

// Random nets: our quadrangle and triangle evaluation against numpy's
// Bernstein sums and a de Casteljau of numpy's own, the edges against
// scipy's BPoly, positions and normals to 1e-6.
TEST(PatchNet, EvaluationEqualsNumpyAndScipy) {
  static const char kScript[] = R"(
import sys
import numpy as np
from math import comb, factorial
from scipy.interpolate import BPoly
d = np.array(sys.stdin.read().split(), dtype=float)
at = 0
def take(n):
    global at
    v = d[at:at + n]; at += n
    return v
def unit(v):
    n = np.linalg.norm(v)
    return v / n if n > 0 else v
while at < len(d):
    kind = int(take(1)[0])
    if kind == 4:
        net = take(48).reshape(4, 4, 3); u, v = take(2)
        B = lambda i, x: comb(3, i) * x**i * (1 - x)**(3 - i)
        B2 = lambda i, x: comb(2, i) * x**i * (1 - x)**(2 - i) if 0 <= i <= 2 else 0.0
        dB = lambda i, x: 3 * (B2(i - 1, x) - B2(i, x))
        P = sum(B(r, v) * B(c, u) * net[r, c] for r in range(4) for c in range(4))
        Pu = sum(B(r, v) * dB(c, u) * net[r, c] for r in range(4) for c in range(4))
        Pv = sum(dB(r, v) * B(c, u) * net[r, c] for r in range(4) for c in range(4))
        edge = BPoly(net[0].reshape(4, 1, 3), [0, 1])(u)
        print(*P, *unit(np.cross(Pu, Pv)), *edge)
    else:
        pts = take(30).reshape(10, 3); a = take(3)
        order = [(3,0,0),(2,1,0),(1,2,0),(0,3,0),(0,2,1),(0,1,2),(0,0,3),(1,0,2),(2,0,1),(1,1,1)]
        P = sum(factorial(3) / (factorial(i) * factorial(j) * factorial(k)) * a[0]**i * a[1]**j * a[2]**k * pts[n]
                for n, (i, j, k) in enumerate(order))
        b = {o: pts[n] for n, o in enumerate(order)}
        def casteljau(b, deg):
            return {(i, j, deg - 1 - i - j): a[0] * b[(i + 1, j, deg - 1 - i - j)] + a[1] * b[(i, j + 1, deg - 1 - i - j)] + a[2] * b[(i, j, deg - i - j)]
                    for i in range(deg) for j in range(deg - i)}
        b2 = casteljau(casteljau(b, 3), 2)
        R0, R1, R2 = b2[(1, 0, 0)], b2[(0, 1, 0)], b2[(0, 0, 1)]
        edge = BPoly(pts[0:4].reshape(4, 1, 3), [0, 1])(a[1]) if a[2] == 0 else np.zeros(3)
        print(*P, *unit(np.cross(R0 - R1, R0 - R2)), *edge)
)";
  std::mt19937 rng(61);
  std::uniform_real_distribution<double> coord(-2, 2), unitd(0, 1);
  std::string input;
  std::vector<std::vector<double>> ours;
  for (int trial = 0; trial < 40; trial++) {
    bool quad = trial % 2 == 0;
    double net[16][3], pos[3], nor[3];
    int count = quad ? 16 : 10;
    for (int i = 0; i < count; i++)
      for (int k = 0; k < 3; k++)
        net[i][k] = coord(rng);
    double s = unitd(rng), t = trial % 4 == 1 ? 0.0 : unitd(rng) * (1 - s);
    input += quad ? "4 " : "3 ";
    AppendNumbers(&input, &net[0][0], 3 * count);
    std::vector<double> mine;
    if (quad) {
      double uv[2] = {s, trial % 8 == 0 ? 0.0 : unitd(rng)};
      AppendNumbers(&input, uv, 2);
      PTCHEvalQuad(net, uv[0], uv[1], pos, nor);
      double edge[3];
      PTCHEvalQuad(net, uv[0], 0, edge, nullptr);
      mine.insert(mine.end(), {pos[0], pos[1], pos[2], nor[0], nor[1], nor[2], edge[0], edge[1], edge[2]});
    } else {
      double a[3] = {1 - s - t, s, t};
      AppendNumbers(&input, a, 3);
      PTCHEvalTri(net, a[0], a[1], a[2], pos, nor);
      mine.insert(mine.end(), {pos[0], pos[1], pos[2], nor[0], nor[1], nor[2]});
      if (t == 0)
        mine.insert(mine.end(), {pos[0], pos[1], pos[2]});
      else
        mine.insert(mine.end(), {0, 0, 0});
    }
    input += "\n";
    ours.push_back(mine);
  }
  std::vector<double> out = RunPythonOracle(kScript, input);
  ASSERT_EQ(out.size(), 9 * ours.size());
  for (size_t i = 0; i < ours.size(); i++)
    for (int k = 0; k < 9; k++)
      EXPECT_NEAR(ours[i][k], out[9 * i + k], 1e-6) << i << " " << k;
  // Control points come back exactly at the corners.
  double net[16][3], pos[3], nor[3];
  for (int i = 0; i < 16; i++)
    for (int k = 0; k < 3; k++)
      net[i][k] = 0.1 * i + 0.37 * k;
  PTCHEvalQuad(net, 1, 1, pos, nor);
  EXPECT_EQ(memcmp(pos, net[15], sizeof pos), 0);
  PTCHEvalTri(net, 0, 1, 0, pos, nor);
  EXPECT_EQ(memcmp(pos, net[3], sizeof pos), 0);
}

// Polygons that yield no patch: five corners, no type, an edge of three
// patches (a border for all of them); the corner and edge-curve exports.
TEST(PatchNet, PolygonsWithoutAPatchAndTheFixedExports) {
  Cage c;
  for (int i = 0; i < 7; i++)
    c.Point(cos(i), sin(i), 0.1 * i);
  c.Point(0, 0, 2), c.Point(0, 0, -2);
  Polygon *five = c.Face({0, 1, 2, 3, 4});
  Polygon *tri = c.Face({0, 1, 7}), *tri2 = c.Face({1, 0, 8}), *tri3 = c.Face({0, 1, 5});
  std::vector<Vertex *> seven(c.points.begin(), c.points.begin() + 7);
  Polygon *typeless = MeshNewPolygon(c.mesh, Patch(), 7, seven.data(), 0);
  ASSERT_NE(typeless, nullptr);
  typeless->type = nullptr;  // a polygon whose type went missing
  c.Done(3);
  PTCHData *d = Entry(c.mesh);
  ASSERT_TRUE(d && d->valid);
  PolyTess t = {};
  PTCHTessCount(five, c.mesh, &t);
  EXPECT_EQ(t.primSize + t.vertexCount + t.primCount, 0);
  PTCHTessellate(five, c.mesh, &t);
  EXPECT_EQ(t.primSize, 0u);
  EXPECT_EQ(XtraOptGetDB(d->patchSlot, typeless), nullptr);
  float box[6];
  PTCHBound(five, c.mesh, MeshPPValidate(c.mesh), box);
  for (int i = 0; i < 5; i++) {
    const float *f = MeshPPosition(MeshPPValidate(c.mesh), c.points[i]);
    for (int k = 0; k < 3; k++)
      EXPECT_TRUE(f[k] >= box[k] && f[k] <= box[3 + k]);
  }
  EXPECT_EQ(box[5], 0.4f);
  // The edge 0-1 of three triangles is a border for each: its edge point is the handle.
  PTCHPatch *p = (PTCHPatch *)XtraOptGetDB(d->patchSlot, tri);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->forward[0]->second, nullptr);
  EXPECT_EQ(memcmp(p->forward[0]->edge, p->forward[0]->handle, 12), 0);
  (void)tri2, (void)tri3;
  PTCHTessCount(tri, c.mesh, &t);
  EXPECT_EQ(t.vertexCount, 10);
  EXPECT_EQ(t.primCount, 9);
  for (int e : {-1, 3, 4}) {
    PolyCurveSeg seg = {};
    seg.segment = e;
    PTCHCurveSegment(tri, c.mesh, &seg);
    EXPECT_EQ(seg.count, 0) << e;
  }
  float out[21] = {9}, cage[3];
  EXPECT_EQ(PTCHGetCorner(c.mesh, c.points[2], out), 0);
  MeshVertexPosF(c.mesh, c.points[2], cage);
  EXPECT_EQ(memcmp(out, cage, sizeof cage), 0);
  out[0] = 9;
  EXPECT_EQ(PTCHGetEdgeBezier(c.mesh, tri, 0, out), 0);
  EXPECT_EQ(out[0], 9.0f);
  typeless->type = Patch();
}

// ---- Spline patches ----

PolyType *Spatch() { return PolyTypeCodeLookup(POLYTYPE_CODE('S', 'P', 'C', 'H')); }
PolyType *CurveType() { return PolyTypeCodeLookup(POLYTYPE_CODE('C', 'U', 'R', 'V')); }

TEST(SpatchGrid, LayoutsOfLevelsOneTwoAndTheDefault) {
  struct Case {
    int32_t corners, level;
    std::vector<uint32_t> quads, boundary;
  };
  const Case cases[] = {
      {4, 1, {0, 2, 3, 1}, {0, 2, 2, 3, 3, 1, 1, 0}},
      {4, 2, {0, 3, 4, 1, 1, 4, 5, 2, 3, 6, 7, 4, 4, 7, 8, 5}, {0, 3, 3, 6, 6, 7, 7, 8, 8, 5, 5, 2, 2, 1, 1, 0}},
      {3, 1, {0, 2, 3, 1}, {0, 2, 2, 3, 3, 1, 1, 0}},
      {4, 16, {0, 17, 18, 1}, {0, 17}},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(testing::Message() << k.corners << "/" << k.level);
    SPCHGrid *g = SPCHGridCreate(k.corners, k.level, k.level);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->vertexCount, (k.level + 1) * (k.level + 1));
    EXPECT_EQ(g->quadCount, k.level * k.level);
    EXPECT_EQ(g->boundaryCount, 8 * k.level);
    EXPECT_EQ(Ints(g->quads, k.quads.size()), k.quads);
    EXPECT_EQ(Ints(g->boundary, k.boundary.size()), k.boundary);
    for (int32_t v = 0; v < g->vertexCount; v++) {
      const float *w = g->cornerWeights + 4 * v;
      EXPECT_NEAR(w[0] + w[1] + w[2] + w[3], 1.0, 1e-6);
      for (int e = 0; e < 4; e++)
        EXPECT_EQ(g->cornerIndices[4 * v + e], (uint32_t)(e % k.corners));
    }
    // Vertex 1 is (u, v) = (0, 1/L): corner 1's weight grows along v.
    EXPECT_EQ(g->records[1].u, 0.0f);
    EXPECT_EQ(g->records[1].v, 1.0f / k.level);
    // Growing and refilling in place gives the tables of a fresh grid.
    SPCHGrid *fresh = SPCHGridCreate(k.corners, k.level + 3, k.level + 3);
    EXPECT_EQ(SPCHGridResize(g, k.corners, k.level + 3, k.level + 3), g);
    EXPECT_EQ(Ints(g->quads, 4 * g->quadCount), Ints(fresh->quads, 4 * fresh->quadCount));
    EXPECT_EQ(Ints(g->boundary, g->boundaryCount), Ints(fresh->boundary, fresh->boundaryCount));
    SPCHGridFree(fresh);
    SPCHGridFree(g);
  }
}

struct Spatches : Cage {
  Polygon *Patch(std::initializer_list<int> v) { return Face(v, Spatch()); }
};

// Two straight vertical sides and two on curve polygons sampled densely from
// the unit circle: the Coons patch reproduces the cylinder (every vertex at
// distance 1 from the axis); a planar quad on no curves stays in its plane
// with straight edges; the default level's sizes.
TEST(SpatchSurface, CylinderPlaneAndDefaultSizes) {
  Spatches c;
  const int kArc = 48;
  for (int z = 0; z < 2; z++)
    for (int k = 0; k <= kArc; k++)
      c.Point(cos(M_PI / 2 * k / kArc), sin(M_PI / 2 * k / kArc), z);
  std::vector<int> bottom, top;
  for (int k = 0; k <= kArc; k++)
    bottom.push_back(k), top.push_back(kArc + 1 + k);
  auto curve = [&](const std::vector<int> &idx) {
    std::vector<Vertex *> v;
    for (int i : idx)
      v.push_back(c.points[i]);
    c.polygons.push_back(MeshNewPolygon(c.mesh, CurveType(), (uint32_t)v.size(), v.data(), 0));
  };
  curve(bottom), curve(top);
  Polygon *wall = c.Patch({0, kArc, 2 * kArc + 1, kArc + 1});
  c.Point(0, 0, 5), c.Point(2, 0, 5.5), c.Point(2, 1, 6), c.Point(0, 1, 5.5);  // a tilted plane
  int base = (int)c.points.size() - 4;
  Polygon *flat = c.Patch({base, base + 1, base + 2, base + 3});
  MeshChangeEvent(c.mesh, 0x3);
  EXPECT_EQ(SPCHGetLevel(c.mesh), 16);
  PolyTess t = {};
  t.request = POLYTESS_NORMALS;
  SPCHTessellate(wall, c.mesh, &t);
  ASSERT_EQ(t.primSize, 4u);
  EXPECT_EQ(t.vertexCount, 289);
  EXPECT_EQ(t.primCount, 256);
  double worst = 0;
  for (int v = 0; v < t.vertexCount; v++) {
    const float *p = t.positions + 3 * v;
    worst = std::max(worst, fabs(sqrt(p[0] * p[0] + p[1] * p[1]) - 1.0));
    EXPECT_NEAR(fabs(t.normals[3 * v + 2]), 0.0, 2e-2) << v;  // horizontal, like the cylinder's
  }
  EXPECT_LT(worst, 1e-3);
  PolyCurveSeg seg = {};
  seg.segment = 0;
  SPCHEdgePolyline(wall, c.mesh, &seg);
  EXPECT_EQ(seg.count, 17);
  seg.segment = 4;
  SPCHEdgePolyline(wall, c.mesh, &seg);
  EXPECT_EQ(seg.count, 0);
  float box[6];
  SPCHPolyBounds(wall, c.mesh, MeshPPValidate(c.mesh), box);
  EXPECT_NEAR(box[0], 0, 1e-6);
  EXPECT_NEAR(box[4], 1, 1e-6);

  SPCHTessellate(flat, c.mesh, &t);
  ASSERT_EQ(t.primSize, 4u);
  // The plane through the corners: z = 5 + x / 4 + y / 2.
  for (int v = 0; v < t.vertexCount; v++) {
    const float *p = t.positions + 3 * v;
    EXPECT_NEAR(p[2], 5 + p[0] / 4 + p[1] / 2, 1e-6 * 8) << v;
  }
  for (int e = 0; e < 4; e++) {
    seg.segment = e;
    SPCHEdgePolyline(flat, c.mesh, &seg);
    ASSERT_EQ(seg.count, 17);
    const float *a = seg.positions, *b = seg.positions + 3 * 16;
    for (int m = 0; m <= 16; m++) {
      const float *p = seg.positions + 3 * m;
      for (int k = 0; k < 3; k++)
        EXPECT_NEAR(p[k], a[k] + (b[k] - a[k]) * m / 16.0, 1e-5);
    }
  }
  // A triangle's edge u = 1 shrinks to corner 0; five corners give nothing.
  Polygon *tri = c.Patch({base, base + 1, base + 2});
  Polygon *five = c.Patch({base, base + 1, base + 2, base + 3, 0});
  MeshChangeEvent(c.mesh, 0x3);
  SPCHTessellate(tri, c.mesh, &t);
  ASSERT_EQ(t.primSize, 4u);
  const float *c0 = MeshPPosition(MeshPPValidate(c.mesh), c.points[base]);
  for (int j = 0; j <= 16; j++)
    for (int k = 0; k < 3; k++)
      EXPECT_NEAR(t.positions[3 * (16 * 17 + j) + k], c0[k], 1e-5);
  SPCHTessSize(five, c.mesh, &t);
  EXPECT_EQ(t.primSize + t.vertexCount + t.primCount, 0);
  EXPECT_EQ(SPCHPolyTest(five), 0);
  EXPECT_EQ(SPCHSetLevel(c.mesh, 5000), 4095);
  EXPECT_EQ(SPCHSetLevel(c.mesh, -3), 1);
}

// The Coons patch over curved sides, in numpy: each side's cubics (a
// polyline's straight, uniform segments, or one cubic Bezier) read through
// the spline's length table of 200 samples a segment (entry i the segment
// parameter where the length reaches i / N, the samples half a step into
// each interval, each piece measured by the rectangle rule as the spline
// record measures it), the sides blended with the cubic Hermite
// weights F0 = 1 - (3t^2 - 2t^3), F1 = 3t^2 - 2t^3 and corrected at the
// corners.  Reads the patch count, then per patch the corner count, the
// level and the sides (each "straight", "line" or "bezier" with its point
// count and points, in the direction its spline runs: sides 0 and 1 from
// corner s + 1 to s, sides 2 and 3 from s to s + 1); prints the patch's
// grid, u outer, v inner.
const char kCoons[] = R"(
import sys
import numpy as np
words = iter(sys.stdin.read().split())
take = lambda n=1: [next(words) for _ in range(n)]
def side_curve():
    kind, n = take(2)
    P = np.array([float(x) for x in take(3 * int(n))]).reshape(int(n), 3)
    cubics = [P] if kind == "bezier" else [np.array([a, a + (b - a) / 3, a + 2 * (b - a) / 3, b]) for a, b in zip(P[:-1], P[1:])]
    count = len(cubics)
    if kind == "straight":  # no table: the parameter is the segment's own
        return lambda t: P[0] + (P[1] - P[0]) * t
    def point(i, s):
        B = cubics[i]
        return (1 - s) ** 3 * B[0] + 3 * s * (1 - s) ** 2 * B[1] + 3 * s * s * (1 - s) * B[2] + s ** 3 * B[3]
    def speed(i, s):
        B = cubics[i]
        return np.linalg.norm(3 * (1 - s) ** 2 * (B[1] - B[0]) + 6 * s * (1 - s) * (B[2] - B[1]) + 3 * s * s * (B[3] - B[2]))
    # The length table's samples: pieces of 0.005 from 0.0025 on, each its width times the speed at its
    # start (a rectangle rule; a piece across a joint ends the old segment and starts the new one).
    L = [0.0]
    seg, prev = 0, 0.0
    for k in range(1, 200 * count + 1):
        u = (k - 0.5) / 200
        i = min(int(u), count - 1)
        piece = 0.0
        if i != seg:
            piece += (1 - prev) * speed(seg, prev)
            seg, prev = i, 0.0
        piece += (u - i - prev) * speed(i, prev)
        L.append(L[-1] + piece)
        prev = u - i
    N = 200 * count
    L = np.array(L)
    L /= L[-1]
    T = np.zeros(N + 1)
    j = 1
    for i in range(1, N):
        f = i / N
        while j < N and f > L[j]:
            j += 1
        T[i] = 0.005 * (j - (f - L[j]) / (L[j - 1] - L[j]))
    T[N] = count
    def at_fraction(t):
        if t >= 1:
            u = T[N] + (t - 1) * (T[N] - T[N - 1]) / N
        else:
            k = int(N * t)
            u = T[k] + (T[k + 1] - T[k]) * (N * t - k)
        i = 0 if u < 0 else count - 1 if u >= count else int(u)
        return point(i, u - i)
    return at_fraction
F0 = lambda t: 1 - (3 * t * t - 2 * t ** 3)
F1 = lambda t: 3 * t * t - 2 * t ** 3
for patch in range(int(take()[0])):
    c, level = int(take()[0]), int(take()[0])
    sides = [side_curve() for s in range(c)]
    # a(u): side 2 from corner 2; b(u): side 0 from corner 1; c(v): side 1 from corner 2; d(v): side 3 from corner 3.
    a, b, cv = sides[2], sides[0], sides[1]
    d = sides[3] if c == 4 else None
    P00, P10, P01, P11 = a(0), a(1), b(0), b(1)
    for i in range(level + 1):
        for j in range(level + 1):
            u, v = np.float32(i) / np.float32(level), np.float32(j) / np.float32(level)
            u, v = float(u), float(v)
            cc = cv(v) - (F0(v) * P00 + F1(v) * P01)
            if c == 4:
                dd = d(v) - (F0(v) * P10 + F1(v) * P11)
                S = F0(u) * cc + F1(u) * dd + F0(v) * a(u) + F1(v) * b(u)
            else:
                S = (1 - u) * cc + F0(v) * a(u) + F1(v) * b(u)
            print(*S)
)";

PolyType *LineType() { return PolyTypeCodeLookup(POLYTYPE_CODE('L', 'I', 'N', 'E')); }
PolyType *BezierType() { return PolyTypeCodeLookup(POLYTYPE_CODE('B', 'E', 'Z', 'R')); }

// A quadrangle whose sides follow a bent polyline of unequal segments, a
// cubic Bezier, another polyline and one straight side, and a triangle
// with a Bezier and a polyline side: the tessellation at two levels equals
// numpy's Coons patch over the sides parametrised by length (a straight
// side by its own parameter); each box holds the corners and the curves'
// vertices.
TEST(SpatchSurface, CurvedSidesEqualNumpysCoonsPatch) {
  Spatches c;
  const double pts[][3] = {
      {2, 2, 0},      {0, 2, 0.3},  {0, 0, 0},      {2, 0, 0.2},                   // quad corners 0..3
      {1.4, 2.6, 0.5},                                                              // 4: bend of side 0
      {0.6, -0.7, 0.4}, {1.5, 0.5, -0.6},                                           // 5, 6: side 2's handles
      {2.5, 0.4, 0.1},  {2.3, 1.5, 0.5},                                            // 7, 8: bends of side 3
      {5, 0, 0},      {7, 0.5, 0},  {6, 2.5, 0.8},                                  // 9..11: triangle corners
      {6.9, 1.6, -0.5},                                                             // 12: bend of side 1
      {5.2, 1.8, 0.7}, {5.7, 2.9, -0.4}};                                           // 13, 14: side 2's handles
  for (const auto &p : pts)
    c.Point(p[0], p[1], p[2]);
  struct Side {
    PolyType *type;  // null: straight
    std::vector<int> points;
  };
  auto curve = [&](const Side &sd) {
    std::vector<Vertex *> v;
    for (int i : sd.points)
      v.push_back(c.points[(size_t)i]);
    MeshNewPolygon(c.mesh, sd.type, (uint32_t)v.size(), v.data(), 0);
  };
  // Each side's curve from corner s to corner s + 1.
  const std::vector<Side> quadSides = {
      {LineType(), {0, 4, 1}}, {nullptr, {1, 2}}, {BezierType(), {2, 5, 6, 3}}, {LineType(), {3, 7, 8, 0}}};
  const std::vector<Side> triSides = {{nullptr, {9, 10}}, {LineType(), {10, 12, 11}}, {BezierType(), {11, 13, 14, 9}}};
  for (const Side &sd : quadSides)
    if (sd.type)
      curve(sd);
  for (const Side &sd : triSides)
    if (sd.type)
      curve(sd);
  Polygon *quad = c.Patch({0, 1, 2, 3}), *tri = c.Patch({9, 10, 11});
  // The box holds the corners and every vertex of the curves the sides follow, handles too.
  for (const auto &[p, sides] : {std::make_pair(quad, quadSides), std::make_pair(tri, triSides)}) {
    float box[6];
    MeshChangeEvent(c.mesh, 0x3);
    SPCHPolyBounds(p, c.mesh, MeshPPValidate(c.mesh), box);
    for (int k = 0; k < 3; k++) {
      double lo = 1e30, hi = -1e30;
      for (const Side &sd : sides)
        for (int i : sd.points)
          lo = std::min(lo, pts[i][k]), hi = std::max(hi, pts[i][k]);
      EXPECT_FLOAT_EQ(box[k], (float)lo) << k;
      EXPECT_FLOAT_EQ(box[3 + k], (float)hi) << k;
    }
  }
  for (int32_t level : {5, 9}) {
    SCOPED_TRACE(level);
    EXPECT_EQ(SPCHSetLevel(c.mesh, level), level);
    MeshChangeEvent(c.mesh, 0x3);
    std::string in = "2\n";
    std::vector<float> ours;
    for (const auto &[p, sides] : {std::make_pair(quad, quadSides), std::make_pair(tri, triSides)}) {
      in += std::to_string(sides.size()) + " " + std::to_string(level) + "\n";
      for (const Side &sd : sides) {
        in += std::string(!sd.type ? "straight " : sd.type == BezierType() ? "bezier " : "line ") +
              std::to_string(sd.points.size()) + " ";
        std::vector<int> run = sd.points;
        if (&sd - sides.data() < 2)  // sides 0 and 1 run from their second corner
          std::reverse(run.begin(), run.end());
        for (int i : run)
          AppendNumbers(&in, pts[i], 3);
        in += "\n";
      }
      PolyTess t = {};
      SPCHTessellate(p, c.mesh, &t);
      ASSERT_EQ(t.vertexCount, (level + 1) * (level + 1));
      ours.insert(ours.end(), t.positions, t.positions + 3 * t.vertexCount);
    }
    std::vector<double> want = RunPythonOracle(kCoons, in);
    ASSERT_EQ(want.size(), ours.size());
    for (size_t i = 0; i < ours.size(); i++)
      EXPECT_NEAR(ours[i], want[i], 2e-6) << "vertex " << i / 3;
  }
}

// The vertex buffers of a quadrangle and a triangle: surface positions and
// normals equal the tessellation bit for bit, wire ones are the boundary's;
// counters equal the counts; side indices outside the polygon and a map of
// 40 components are written without overrun.
TEST(SpatchVBuf, StoreEqualsTheTessellationAndTheCounts) {
  Spatches c;
  c.Point(0, 0, 0), c.Point(2, 0, 0.5), c.Point(2, 1, 1), c.Point(0, 1, 0.5);
  std::vector<Polygon *> pols = {c.Patch({0, 1, 2, 3}), c.Patch({0, 2, 3})};
  static const uint32_t kWide = MESH_CODE('W', 'D', '4', '0');  // a plug-in's 40-component map
  if (!VertexFeatureIdent(kWide, nullptr))
    VertexFeatureDefine("wide40", kWide, nullptr, 40, 0, "surface");
  VMap *wide = VMapFindPublic(c.mesh, kWide, "wide", 1);
  ASSERT_NE(wide, nullptr);
  int32_t dim = VMapDimension(wide);
  ASSERT_EQ(dim, 40);
  std::vector<float> val(dim > 0 ? dim : 1, 0.5f);
  for (Vertex *v : c.points)
    VMapSet(wide, v, val.data());
  MeshChangeEvent(c.mesh, 0x3);
  SPCHSetLevel(c.mesh, 2);
  std::vector<PolyVBufAttr> a = {
      Req(POLYVB_FILL, POLYVB_POSITION), Req(POLYVB_FILL, POLYVB_NORMAL),
      Req(POLYVB_WIRE, POLYVB_POSITION), Req(POLYVB_FILL, POLYVB_TRIANGLES),
      Req(POLYVB_WIRE, POLYVB_OUTLINE), Req(POLYVB_FILL, POLYVB_EDGE, 5),
      Req(POLYVB_FILL, POLYVB_POINT, -1), Req(POLYVB_WIRE, POLYVB_EDGE, 1),
      Req(POLYVB_FILL, POLYVB_VMAP, 0, wide), Req(POLYVB_WIRE, POLYVB_VMAP, 0, wide),
      Req(POLYVB_WIRE, POLYVB_TRIANGLES), Req(POLYVB_FILL, POLYVB_FACENORMAL)};
  PolyVBuf *buf = PolyVBufCreate(c.mesh, a.data(), (int32_t)a.size());
  ASSERT_NE(buf, nullptr);
  PolyVBufResetCount(buf);
  for (Polygon *p : pols)
    PolyVBufCountPoly(p, buf);
  std::vector<std::pair<int32_t, int32_t>> counted;
  for (auto &r : a)
    counted.push_back({r.vertexCursor, r.primCursor});
  EXPECT_EQ(a[0].vertexCursor, 18);
  EXPECT_EQ(a[2].vertexCursor, 32);
  EXPECT_EQ(a[5].primCursor + a[6].primCursor + a[10].vertexCursor, 0);
  EXPECT_EQ(a[7].primCursor, 4);
  EXPECT_EQ(a[9].vertexCursor, 7);
  PolyVBufAllocate(buf, AVB_CLASS_FLAT);
  PolyVBufResetCount(buf);
  for (Polygon *p : pols)
    PolyVBufGenPoly(p, buf);
  for (size_t i = 0; i < a.size(); i++) {
    EXPECT_EQ(a[i].vertexCursor, counted[i].first) << i;
    EXPECT_EQ(a[i].primCursor, counted[i].second) << i;
  }
  std::vector<float> fp = Contents<float>(a[0].buffer), fn = Contents<float>(a[1].buffer),
                     wp = Contents<float>(a[2].buffer);
  size_t at = 0, wat = 0;
  for (Polygon *p : pols) {
    PolyTess t = {};
    t.request = POLYTESS_NORMALS;
    SPCHTessellate(p, c.mesh, &t);
    ASSERT_EQ(t.vertexCount, 9);
    EXPECT_EQ(memcmp(&fp[3 * at], t.positions, 12 * 9), 0);
    EXPECT_EQ(memcmp(&fn[3 * at], t.normals, 12 * 9), 0);
    SPCHGrid *g = SPCHGridCreate(p->vertexCount, 2, 2);
    for (int j = 0; j < g->boundaryCount; j++)
      EXPECT_EQ(memcmp(&wp[3 * (wat + j)], t.positions + 3 * g->boundary[j], 12), 0) << j;
    SPCHGridFree(g);
    at += 9, wat += 16;
  }
  for (size_t i : {3, 4, 7}) {
    std::vector<int32_t> ix = Contents<int32_t>(a[i].buffer);
    for (int32_t v : ix)
      ASSERT_TRUE(v >= 0 && v < a[i].vertexCursor) << i;
  }
  std::vector<float> m = Contents<float>(a[8].buffer);
  ASSERT_EQ(m.size(), (size_t)18 * dim);
  for (float x : m)
    EXPECT_NEAR(x, 0.5f, 1e-6);
  PolyVBufFree(buf);
  PolyVBufDestroy(buf);
}

}  // namespace
