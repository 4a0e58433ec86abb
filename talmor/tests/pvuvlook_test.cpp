// UV lookups: the polygon under a UV position and the position inside it,
// at random UV points of fixtures whose facets map affinely onto their UV
// rectangles, against a shapely point-in-polygon test in UV space and the
// numpy barycentric position; the main-thread rule; and UV and geometry
// quads: bilinear children against numpy, the grid kept or laid out afresh,
// and the pairing of triangles into quads; UV distortion colours against
// numpy areas, on one pass and on the worker pool.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <brevik/heap.h>
#include <brevik/ord.h>
#include <brevik/xtra.h>
#include <talmor/mesh.h>
#include <talmor/poly.h>
#include <talmor/pvmath.h>

#include "../mesh/meshint.h"
#include "faultinject.h"
#include "meshfixture.h"
#include "meshtest.h"
#include "pyoracle.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartMeshUnits, StopMeshUnits, true);

// The points of a polygon in order.
std::vector<Vertex *> PolyVerts(Polygon *p) {
  std::vector<Vertex *> out;
  for (uint32_t i = 0; i < p->vertexCount; i++)
    out.push_back(p->vertices[i]);
  return out;
}

struct OwnedFixture : FixtureMesh {
  explicit OwnedFixture(const std::string &name) : FixtureMesh(LoadFixture(name)) {}
  ~OwnedFixture() { MeshDestroy(mesh); }
};

const char *const kUnderOracle = R"(
from shapely.geometry import Polygon, Point
from shapely.prepared import prep
t = sys.stdin.read().split()
path, n = t[0], int(t[1])
q = np.array(t[2:2 + 2 * n], dtype=float).reshape(-1, 2)
pos, faces, mats, groups = fixture(path)
tex, tfaces = uv_fixture(path)
shapes = [Polygon([tuple(tex[k]) for k in f]) for f in tfaces]
prepared = [prep(s) for s in shapes]
boxes = np.array([s.bounds for s in shapes])
out = []
for u, v in q:
    cand = np.nonzero((boxes[:, 0] <= u) & (u <= boxes[:, 2]) & (boxes[:, 1] <= v) & (v <= boxes[:, 3]))[0]
    hits = [int(i) for i in cand if prepared[i].covers(Point(u, v))]
    if len(hits) != 1:
        out += [-1, 0, 0, 0]
        continue
    i = hits[0]
    a, b, c = (tex[tfaces[i][k]].astype(float) for k in range(3))
    w = np.linalg.solve(np.array([[a[0], b[0], c[0]], [a[1], b[1], c[1]], [1, 1, 1]]), [u, v, 1])
    p = w[0] * pos[faces[i][0]] + w[1] * pos[faces[i][1]] + w[2] * pos[faces[i][2]]
    out += [i] + [float(x) for x in p]
print(' '.join(repr(float(x)) for x in out))
)";

}  // namespace

// 10^4 random UV points on the grid and the cylinder: the polygon found and
// the position looked up in it equal the oracle's (a point shapely finds in
// no polygon, or on a shared border, is skipped).
TEST(PVUVLookup, PolygonsUnderUVPointsAndTheirPositionsMatchShapely) {
  for (const char *name : {"grid", "cylinder"}) {
    SCOPED_TRACE(name);
    OwnedFixture fx(name);
    ASSERT_NE(fx.uv, nullptr);
    // The fixture's map has no name: its corner values go to a named one.
    const char *map = "texture";
    VMap *named = VMapFindPublic(fx.mesh, VMAP_TXUV, map, 1);
    ASSERT_NE(named, nullptr);
    for (Polygon *p : fx.polygons)
      for (Vertex *v : PolyVerts(p)) {
        const float *c = VMapPGet(fx.uv, v, p);
        VMapPSet(named, v, p, c ? c : VMapGet(fx.uv, v));
      }
    std::mt19937 rng(92);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const int kPoints = 10000;
    std::vector<double> uv(2 * kPoints);
    for (double &x : uv)
      x = unit(rng);
    std::string input = FixturePath(name) + " " + std::to_string(kPoints) + " ";
    AppendNumbers(&input, uv.data(), uv.size());
    std::vector<double> want = RunPythonOracle((std::string(kPyFixtures) + kUnderOracle).c_str(), input);
    ASSERT_EQ(want.size(), 4u * kPoints);
    int checked = 0;
    for (int k = 0; k < kPoints; k++) {
      const double *w = &want[4 * k];
      if (w[0] < 0)
        continue;
      Ord found;
      OrdInit(&found);
      ASSERT_EQ(MeshUVto3DPolygons(fx.mesh, map, &uv[2 * k], 0, &found), 0) << k;
      ASSERT_EQ(found.count, 1u);
      Polygon *p = (Polygon *)found.elements[0];
      OrdFree(&found);
      EXPECT_EQ(p, fx.polygons[(size_t)w[0]]) << k;
      double at[3], n[3], du[3], dv[3];
      ASSERT_EQ(PolyUVLookup(fx.mesh, p, map, &uv[2 * k], at, n, du, dv), 0) << k;
      for (int a = 0; a < 3; a++)
        EXPECT_NEAR(at[a], w[1 + a], 1e-5) << k << " " << a;
      checked++;
    }
    EXPECT_GT(checked, kPoints * 9 / 10);
    // Outside the polygon, an unknown map and other threads.
    const double outside[2] = {5, 5}, inside[2] = {0.05, 0.05};
    Ord none;
    OrdInit(&none);
    EXPECT_EQ(MeshUVto3DPolygons(fx.mesh, map, outside, 0, &none), (KxResult)0x80000000u);
    EXPECT_EQ(MeshUVto3DPolygons(fx.mesh, map, inside, 1, &none), 0);
    EXPECT_EQ(none.count, 1u);
    double at[3];
    EXPECT_EQ(PolyUVLookup(fx.mesh, fx.polygons[0], map, outside, at, nullptr, nullptr, nullptr),
              (KxResult)0x80000017u);
    EXPECT_EQ(PolyUVLookup(fx.mesh, fx.polygons[0], "no such map", inside, at, nullptr, nullptr, nullptr),
              (KxResult)0x80000000u);
    KxResult off[2] = {0, 0};
    std::thread worker = EngineThread([&] {
      off[0] = MeshUVto3DPolygons(fx.mesh, map, inside, 0, &none);
      off[1] = PolyUVLookup(fx.mesh, fx.polygons[0], map, inside, at, nullptr, nullptr, nullptr);
    });
    worker.join();
    EXPECT_EQ(off[0], (KxResult)0x80000021u);
    EXPECT_EQ(off[1], (KxResult)0x80000021u);
    OrdFree(&none);
  }
}

// Children of a UV and a geometry quad equal a numpy bilinear blend of the
// parent's corners; 2 x 3 then 3 x 2 gives the 3 x 2 layout (same count,
// new shape), 1 x 1 the parent itself.
TEST(PVQuads, ChildrenAreTheBilinearGridOfTheParent) {
  UVQuad uq = {};
  const float uc[4][2] = {{0.1f, 0.2f}, {0.9f, 0.1f}, {1.0f, 0.8f}, {0.0f, 0.95f}};
  memcpy(uq.corners, uc, sizeof uc);
  GeoQuad gq = {};
  const float gp[4][3] = {{0, 0, 0}, {2, 0, 0.5f}, {2.5f, 1.5f, 1}, {-0.5f, 1, 0}};
  const float gn[4][3] = {{0, 0, 1}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  memcpy(gq.positions, gp, sizeof gp);
  memcpy(gq.normals, gn, sizeof gn);
  memcpy(gq.dPdu, gp, sizeof gp);
  const char *script = R"(import sys
import numpy as np
t = np.array(sys.stdin.read().split(), dtype=float)
nu, nv, dim = int(t[0]), int(t[1]), int(t[2])
c = t[3:3 + 4 * dim].reshape(4, dim)
out = []
for j in range(nv):
    for i in range(nu):
        s0, t0 = i / nu, j / nv
        for s, tt in ((s0, t0), (s0 + 1 / nu, t0), (s0 + 1 / nu, t0 + 1 / nv), (s0, t0 + 1 / nv)):
            out += list((1 - s) * ((1 - tt) * c[0] + tt * c[3]) + s * ((1 - tt) * c[1] + tt * c[2]))
print(' '.join(repr(float(x)) for x in out))
)";
  const int kGrids[][2] = {{2, 3}, {3, 2}, {1, 1}, {4, 4}};
  for (const auto &g : kGrids) {
    SCOPED_TRACE(std::to_string(g[0]) + " x " + std::to_string(g[1]));
    ImageUVQuadSubdivide(&uq, g[0], g[1]);
    GeoQuadSubdivide(&gq, g[0], g[1]);
    ASSERT_EQ(uq.childCount, g[0] * g[1]);
    ASSERT_EQ(gq.childCount, g[0] * g[1]);
    std::string in = std::to_string(g[0]) + " " + std::to_string(g[1]) + " 2";
    for (const auto &c : uc)
      in += " " + std::to_string(c[0]) + " " + std::to_string(c[1]);
    std::vector<double> want = RunPythonOracle(script, in);
    std::string gin = std::to_string(g[0]) + " " + std::to_string(g[1]) + " 6";
    for (int k = 0; k < 4; k++)
      for (const float *v : {gp[k], gn[k]})
        for (int a = 0; a < 3; a++)
          gin += " " + std::to_string(v[a]);
    std::vector<double> gwant = RunPythonOracle(script, gin);
    ASSERT_EQ(want.size(), size_t(8 * g[0] * g[1]));
    ASSERT_EQ(gwant.size(), size_t(24 * g[0] * g[1]));
    for (int q = 0; q < uq.childCount; q++) {
      const UVQuad &c = uq.children[q];
      float lo[2] = {1e30f, 1e30f}, hi[2] = {-1e30f, -1e30f};
      for (int k = 0; k < 4; k++)
        for (int a = 0; a < 2; a++) {
          EXPECT_NEAR(c.corners[k][a], want[8 * q + 2 * k + a], 1e-5) << q << " " << k;
          lo[a] = std::min(lo[a], c.corners[k][a]);
          hi[a] = std::max(hi[a], c.corners[k][a]);
        }
      EXPECT_EQ(c.bounds[0], lo[0]);
      EXPECT_EQ(c.bounds[3], hi[1]);
      EXPECT_EQ(c.children, nullptr);
      const GeoQuad &h = gq.children[q];
      for (int k = 0; k < 4; k++)
        for (int a = 0; a < 3; a++) {
          EXPECT_NEAR(h.positions[k][a], gwant[24 * q + 6 * k + a], 1e-5) << q << " " << k;
          EXPECT_NEAR(h.normals[k][a], gwant[24 * q + 6 * k + 3 + a], 1e-5) << q << " " << k;
          EXPECT_EQ(h.dPdu[k][a], h.positions[k][a]);
        }
    }
  }
  // The parent keeps its own corners.
  EXPECT_EQ(uq.corners[2][0], 1.0f);
  FreeHeap(uq.children, sizeof(UVQuad) * (size_t)uq.childCount);
  FreeHeap(gq.children, sizeof(GeoQuad) * (size_t)gq.childCount);
}

// Pairing: one three-corner quad per triangle for faces (flag 0x2) and
// types with 0x8; otherwise consecutive pairs, 4 triangles 2 quads, 5
// triangles 3 (the last with three corners), 1 triangle 1.
TEST(PVQuads, TrianglesPairIntoQuads) {
  const uint32_t tris[] = {0, 1, 2, 2, 3, 0, 4, 5, 6, 6, 7, 4, 8, 9, 10};
  uint32_t corners[5][4];
  uint8_t counts[5];
  const struct {
    uint32_t flags;
    int32_t t, quads;
    std::vector<uint8_t> cornerCounts;
  } kCases[] = {
      {0x2, 2, 2, {3, 3}}, {0x8, 5, 5, {3, 3, 3, 3, 3}}, {0x0, 4, 2, {4, 4}},
      {0x0, 5, 3, {4, 4, 3}}, {0x0, 1, 1, {3}},           {0x4, 0, 0, {}},
  };
  for (const auto &k : kCases) {
    SCOPED_TRACE(std::to_string(k.flags) + " " + std::to_string(k.t));
    int32_t n = PolyQuadPairing(k.flags, tris, k.t, corners, counts);
    ASSERT_EQ(n, k.quads);
    for (int32_t q = 0; q < n; q++) {
      EXPECT_EQ(counts[q], k.cornerCounts[q]) << q;
      int32_t first = k.quads == k.t ? q : 2 * q;
      EXPECT_EQ(corners[q][0], tris[3 * first]);
      EXPECT_EQ(corners[q][2], tris[3 * first + 2]);
      EXPECT_EQ(corners[q][3], counts[q] == 4 ? tris[3 * (first + 1)] : tris[3 * first + 2]);
    }
  }
}

namespace {

// A flat n x n grid of unit quads (plus extra triangles) with a warped UV
// layout: u = s + 0.3 s^2, v = t - 0.2 s t over s, t in [0, 1].
struct WarpedGrid {
  Mesh *m = MeshCreate();
  VMap *uv, *rgb;
  std::vector<Polygon *> polygons;
  WarpedGrid(int n, int extra) {
    uv = VMapFindPublic(m, VMAP_TXUV, "texture", 1);
    rgb = VMapFindPublic(m, VMAP_RGBA, "distortion", 1);
    std::vector<Vertex *> v;
    for (int y = 0; y <= n; y++)
      for (int x = 0; x <= n; x++) {
        const double p[3] = {double(x), double(y), 0};
        v.push_back(MeshNewVertex(m, p));
        const double s = double(x) / n, t = double(y) / n;
        const float c[2] = {float(s + 0.3 * s * s), float(t - 0.2 * s * t)};
        VMapSet(uv, v.back(), c);
      }
    PolyType *face = PolyTypeCodeLookup(POLYTYPE_FACE_CODE);
    for (int y = 0; y < n; y++)
      for (int x = 0; x < n; x++) {
        Vertex *q[4] = {v[y * (n + 1) + x], v[y * (n + 1) + x + 1], v[(y + 1) * (n + 1) + x + 1],
                        v[(y + 1) * (n + 1) + x]};
        polygons.push_back(MeshNewPolygon(m, face, 4, q, 0));
      }
    for (int k = 0; k < extra; k++) {
      Vertex *t[3] = {v[k], v[k + 1], v[k + n + 1]};
      polygons.push_back(MeshNewPolygon(m, face, 3, t, 0));
    }
  }
  ~WarpedGrid() { MeshDestroy(m); }
};

// The colours numpy gives: per polygon its corners' positions and UVs in, r g b d out.
const char *const kDistortionOracle = R"(import sys
import numpy as np
t = sys.stdin.read().split()
at = 0
n = int(t[0]); at = 1
polys = []
for _ in range(n):
    k = int(t[at]); at += 1
    c = np.array(t[at:at + 5 * k], dtype=float).reshape(k, 5); at += 5 * k
    polys.append(c)
def area2(p):
    x, y = p[:, 0], p[:, 1]
    return abs(0.5 * np.sum(x * np.roll(y, -1) - np.roll(x, -1) * y))
def area3(p):
    s = np.zeros(3)
    for i in range(1, len(p) - 1):
        s += np.cross(p[i] - p[0], p[i + 1] - p[0])
    return 0.5 * np.linalg.norm(s)
a3 = np.array([area3(c[:, :3]) for c in polys]); au = np.array([area2(c[:, 3:]) for c in polys])
scale = np.sqrt(au.sum() / a3.sum())
base = np.array([np.float32(128 / 255), np.float32(140 / 255), np.float32(128 / 255)], dtype=float)
out = []
for i in range(n):
    d = np.sqrt(a3[i] / au[i]) * scale - 1
    if d > 0:
        e = 0 if d >= 1 else 1 - d
        col = [d + e * base[0], e * base[1], e * base[2]]
    elif d < 0:
        m = -d; e = 0 if m >= 1 else 1 - m
        col = [e * base[0], e * base[1], m + e * base[2]]
    else:
        col = list(base)
    out += col + [d]
print(' '.join(repr(float(x)) for x in out))
)";

std::vector<double> DistortionOracle(WarpedGrid &g) {
  std::string in = std::to_string(g.polygons.size());
  for (Polygon *p : g.polygons) {
    in += " " + std::to_string(p->vertexCount);
    for (uint32_t i = 0; i < p->vertexCount; i++) {
      double q[3];
      MeshVertexPos(g.m, p->vertices[i], q);
      const float *c = VMapGet(g.uv, p->vertices[i]);
      const double row[5] = {q[0], q[1], q[2], c[0], c[1]};
      in += " ";
      AppendNumbers(&in, row, 5);
    }
  }
  return RunPythonOracle(kDistortionOracle, in);
}

}  // namespace

// Each polygon's colour equals numpy's from the areas of its corners; a
// uniformly scaled layout gives the base colour everywhere; 10000 polygons
// (one pass) and 10001 (the worker pool) both match.
TEST(PVUVDistortion, ColoursFollowTheAreaRatiosOnOnePassAndOnTheWorkerPool) {
  const struct {
    int n, extra;
  } kGrids[] = {{4, 0}, {100, 0}, {100, 1}};
  for (const auto &k : kGrids) {
    SCOPED_TRACE(std::to_string(k.n * k.n + k.extra) + " polygons");
    WarpedGrid g(k.n, k.extra);
    ASSERT_EQ(VMapSetUVDistotionColor(g.m, g.uv, g.rgb, 0), 1);
    std::vector<double> want = DistortionOracle(g);
    ASSERT_EQ(want.size(), 4 * g.polygons.size());
    for (size_t i = 0; i < g.polygons.size(); i++) {
      Polygon *p = g.polygons[i];
      for (uint32_t c = 0; c < p->vertexCount; c++) {
        const float *col = VMapEval(g.rgb, p->vertices[c], p);
        ASSERT_NE(col, nullptr) << i;
        for (int a = 0; a < 4; a++)
          ASSERT_NEAR(col[a], want[4 * i + a], 2e-6) << i << " " << a;
      }
    }
  }
  // A uniformly scaled layout: the base colour on every polygon.
  WarpedGrid g(3, 0);
  for (int y = 0, i = 0; y <= 3; y++)
    for (int x = 0; x <= 3; x++, i++) {
      const float c[2] = {0.25f * x, 0.25f * y};
      VMapSet(g.uv, MeshVrtByIndex(g.m, i), c);
    }
  ASSERT_EQ(VMapSetUVDistotionColor(g.m, g.uv, g.rgb, 0), 1);
  for (Polygon *p : g.polygons) {
    const float *col = VMapEval(g.rgb, p->vertices[0], p);
    ASSERT_NE(col, nullptr);
    EXPECT_NEAR(col[0], 128 / 255.0, 1e-6);
    EXPECT_NEAR(col[1], 140 / 255.0, 1e-6);
    EXPECT_NEAR(col[3], 0.0, 1e-6);
  }
  // Bad maps.
  EXPECT_EQ(VMapSetUVDistotionColor(g.m, g.rgb, g.rgb, 0), -1);
  EXPECT_EQ(VMapSetUVDistotionColor(g.m, g.uv, g.uv, 0), -1);
  EXPECT_EQ(VMapSetUVDistotionColor(g.m, nullptr, g.rgb, 0), -1);
}

// The per-map box tree follows UV edits: after the layout is mirrored (and
// the change announced) the same UV position finds the mirrored polygon.
TEST(PVUVLookup, AnnouncedUVEditsRebuildTheLookup) {
  WarpedGrid g(4, 0);
  auto layout = [&](bool mirrored) {
    for (int y = 0, i = 0; y <= 4; y++)
      for (int x = 0; x <= 4; x++, i++) {
        const float c[2] = {mirrored ? 1 - 0.25f * x : 0.25f * x, 0.25f * y};
        VMapSet(g.uv, MeshVrtByIndex(g.m, i), c);
      }
  };
  const double at[2] = {0.1, 0.1};
  Ord found;
  OrdInit(&found);
  layout(false);
  ASSERT_EQ(MeshUVto3DPolygons(g.m, "texture", at, 0, &found), 0);
  EXPECT_EQ(found.elements[0], g.polygons[0]);
  layout(true);
  MeshChangeEvent(g.m, MESH_CHG_UVBOUND);
  found.count = 0;
  ASSERT_EQ(MeshUVto3DPolygons(g.m, "texture", at, 0, &found), 0);
  EXPECT_EQ(found.elements[0], g.polygons[3]);
  OrdFree(&found);
}

namespace {

// Per face of a fixture: its corner count, then (u, 1 - v) and the position of each corner.
const char *const kCornerOracle = R"(
path = sys.stdin.read().split()[0]
pos, faces, mats, groups = fixture(path)
tex, tfaces = uv_fixture(path)
out = []
for f, tf in zip(faces, tfaces):
    out.append(len(f))
    for k, t in zip(f, tf):
        out += [float(tex[t][0]), 1.0 - float(tex[t][1])] + [float(x) for x in pos[k]]
print(' '.join(repr(float(x)) for x in out))
)";

// The index of the oracle corner within tol of the n floats at value (stride floats per corner, offset), or -1.
int FindCorner(const double *corners, int count, int stride, int offset, const float *value, int n, double tol) {
  for (int c = 0; c < count; c++) {
    bool same = true;
    for (int a = 0; a < n; a++)
      same = same && std::abs(corners[c * stride + offset + a] - value[a]) <= tol;
    if (same)
      return c;
  }
  return -1;
}

}  // namespace

// The "uvQuad" and "geoQuad" kinds on fixture faces: one three-corner quad
// per triangle of a face, whose corners are the face's (u, 1 - v) values and
// positions as tinyobjloader reads them, together covering every corner,
// with bounds and boxes over the corners and unit normals and derivatives.
TEST(PVQuads, KindsGiveEveryFaceItsQuadsFromItsOwnCorners) {
  for (const char *name : {"grid", "cylinder"}) {
    SCOPED_TRACE(name);
    OwnedFixture fx(name);
    ASSERT_NE(fx.uv, nullptr);
    std::vector<double> want = RunPythonOracle((std::string(kPyFixtures) + kCornerOracle).c_str(), FixturePath(name));
    Xtra *uvSlot = MeshUVQuadValidate(fx.mesh), *geoSlot = MeshGeoQuadValidate(fx.mesh);
    ASSERT_NE(uvSlot, nullptr);
    ASSERT_NE(geoSlot, nullptr);
    size_t at = 0;
    for (size_t f = 0; f < fx.polygons.size(); f++) {
      Polygon *p = fx.polygons[f];
      ASSERT_LT(at, want.size());
      int corners = (int)want[at];
      const double *c = &want[at + 1];
      at += 1 + 5 * (size_t)corners;
      ASSERT_TRUE(p->type->flags & POLYTYPE_FACE);
      uint32_t n = 0, g = 0;
      UVQuad *uq = MeshPolyUVQuads(uvSlot, p, fx.uv, &n);
      GeoQuad *gq = MeshPolyGeoQuads(geoSlot, p, fx.uv, 0, &g, nullptr);
      ASSERT_EQ(n, uint32_t(corners - 2)) << f;
      ASSERT_EQ(g, n) << f;
      std::vector<int> seen(corners, 0);
      for (uint32_t q = 0; q < n; q++) {
        EXPECT_EQ(memcmp(uq[q].corners[3], uq[q].corners[2], sizeof uq[q].corners[2]), 0);
        EXPECT_EQ(memcmp(gq[q].positions[3], gq[q].positions[2], sizeof gq[q].positions[2]), 0);
        float lo[2] = {1e30f, 1e30f}, hi[2] = {-1e30f, -1e30f}, bmin[3] = {1e24f, 1e24f, 1e24f};
        for (int k = 0; k < 3; k++) {
          int i = FindCorner(c, corners, 5, 0, uq[q].corners[k], 2, 1e-6);
          int j = FindCorner(c, corners, 5, 2, gq[q].positions[k], 3, 1e-5);
          ASSERT_GE(i, 0) << f << " " << q << " " << k;
          EXPECT_EQ(j, i) << f << " " << q << " " << k;
          seen[i] = 1;
          for (int a = 0; a < 2; a++)
            lo[a] = std::min(lo[a], uq[q].corners[k][a]), hi[a] = std::max(hi[a], uq[q].corners[k][a]);
          for (int a = 0; a < 3; a++)
            bmin[a] = std::min(bmin[a], gq[q].positions[k][a]);
          auto length = [](const float *v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); };
          EXPECT_NEAR(length(gq[q].normals[k]), 1.0, 1e-5);
          for (const float *d : {gq[q].dPdu[k], gq[q].dPdv[k]})
            EXPECT_TRUE(std::abs(length(d) - 1.0) < 1e-5 || length(d) == 0.0f);
        }
        const float bounds[4] = {lo[0], lo[1], hi[0], hi[1]};
        EXPECT_EQ(memcmp(uq[q].bounds, bounds, sizeof bounds), 0) << f << " " << q;
        EXPECT_EQ(memcmp(gq[q].boxMin, bmin, sizeof bmin), 0) << f << " " << q;
        const uint8_t zero[8] = {};
        EXPECT_EQ(memcmp(uq[q].reserved, zero, 8), 0);
      }
      EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), corners) << f;
    }
    EXPECT_EQ(at, want.size());
  }
}

// The records' lifecycle: one build per map, another map rebuilds (a map the
// mesh lacks gives every corner (0, 1)), a validation resets (children go
// with their quads), view and surface sets of one map live side by side with
// a subdivision over the view quads' boxes, another map drops them all; no
// record before the kind is validated; ASan sees no leak.
TEST(PVQuads, RecordsBuildOnceAndResetOnChange) {
  OwnedFixture fx("grid");
  Polygon *p = fx.polygons[0];
  uint32_t n = 1;
  EXPECT_EQ(MeshPolyUVQuads(nullptr, p, fx.uv, &n), nullptr);
  EXPECT_EQ(n, 0u);
  Mesh *other = MeshCreate();
  VMap *foreign = VMapFindPublic(other, VMAP_TXUV, "not in the fixture", 1);
  Xtra *slot = MeshUVQuadValidate(fx.mesh);
  ASSERT_NE(slot, nullptr);
  UVQuad *a = MeshPolyUVQuads(slot, p, fx.uv, &n);
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(MeshPolyUVQuads(slot, p, fx.uv, &n), a);
  ImageUVQuadSubdivide(&a[0], 2, 2);
  UVQuad *b = MeshPolyUVQuads(slot, p, foreign, &n);
  ASSERT_EQ(n, 2u);
  for (uint32_t q = 0; q < n; q++) {
    for (int k = 0; k < 4; k++)
      EXPECT_TRUE(b[q].corners[k][0] == 0.0f && b[q].corners[k][1] == 1.0f);
    const float point[4] = {0, 1, 0, 1};
    EXPECT_EQ(memcmp(b[q].bounds, point, sizeof point), 0);
  }
  a = MeshPolyUVQuads(slot, p, fx.uv, &n);
  ASSERT_EQ(n, 2u);
  EXPECT_NE(a[0].corners[0][1] + a[0].corners[1][1] + a[0].corners[2][1], 3.0f);
  ImageUVQuadSubdivide(&a[1], 3, 1);
  MeshChangeEvent(fx.mesh, MESH_CHG_POLYTYPE);
  ASSERT_EQ(MeshUVQuadValidate(fx.mesh), slot);
  EXPECT_EQ(((PolyUVQuads *)XtraOptGetDB(slot, p))->count, 0);
  a = MeshPolyUVQuads(slot, p, fx.uv, &n);
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(a[1].children, nullptr);
  EXPECT_EQ(MeshPolyUVQuadsByMesh(fx.mesh, fx.uv, &n), nullptr);
  MeshPolyUVQuadsFree(fx.mesh, a);
  EXPECT_EQ(MeshPolyUVQuads(slot, p, fx.uv, &n), a);

  Xtra *geo = MeshGeoQuadValidate(fx.mesh);
  ASSERT_NE(geo, nullptr);
  USub *sub = nullptr;
  uint32_t views = 0, surfaces = 0;
  GeoQuad *view = MeshPolyGeoQuads(geo, p, fx.uv, 1, &views, &sub);
  ASSERT_EQ(views, 2u);
  ASSERT_NE(sub, nullptr);
  PolyGeoQuads *r = (PolyGeoQuads *)XtraOptGetDB(geo, p);
  ASSERT_NE(r->boxes, nullptr);
  for (uint32_t q = 0; q < views; q++) {
    EXPECT_EQ(r->boxes[q].quad, &view[q]);
    EXPECT_EQ(memcmp(r->boxes[q].boxMin, view[q].boxMin, sizeof view[q].boxMin), 0);
    EXPECT_EQ(memcmp(r->boxes[q].boxMax, view[q].boxMax, sizeof view[q].boxMax), 0);
  }
  GeoQuadSubdivide(&view[0], 2, 2);
  GeoQuad *surface = MeshPolyGeoQuads(geo, p, fx.uv, 0, &surfaces, nullptr);
  ASSERT_EQ(surfaces, 2u);
  EXPECT_EQ(r->view, view);
  EXPECT_EQ(r->subdivision, sub);
  EXPECT_EQ(MeshPolyGeoQuads(geo, p, fx.uv, 1, &views, nullptr), view);
  EXPECT_EQ(r->surface, surface);
  // No map: the set is rebuilt without derivatives and the other set goes.
  MeshPolyGeoQuads(geo, p, nullptr, 0, &surfaces, nullptr);
  ASSERT_EQ(surfaces, 2u);
  EXPECT_EQ(r->view, nullptr);
  EXPECT_EQ(r->viewCount, 0);
  EXPECT_EQ(r->boxes, nullptr);
  EXPECT_EQ(r->subdivision, nullptr);
  for (int k = 0; k < 4; k++)
    for (int a2 = 0; a2 < 3; a2++)
      EXPECT_EQ(r->surface[0].dPdu[k][a2], 0.0f);
  // A map that is not two-dimensional UV is refused.
  VMap *weights = VMapFindPublic(fx.mesh, VMAP_RGBA, "colour", 1);
  EXPECT_EQ(MeshPolyGeoQuads(geo, p, weights, 0, &surfaces, nullptr), nullptr);
  EXPECT_EQ(surfaces, 0u);
  MeshDestroy(other);
}
