// Freezing: a subdivision cube at level 4 frozen into a closed 2-manifold
// (every edge used twice, V - E + F = 2, no two points within 1e-6 by
// scipy's cKDTree) near OpenSubdiv's limit surface; a flat subdivision
// grid whose UV (x, y) stays (x, y) on the frozen points; subdivided UVs
// that are the UV cage's surface and linear ones that are numpy's bilinear
// blend; tags carried;
// faces copied, triangulated or left out by the flags; separate parts
// never welded; neighbouring subdivision polygons sharing their borders
// (closed forms of a closed quad mesh); edge values along their source
// edge; a reshape after a cage move equal to a new freeze; and
// allocation-failure sweeps that leave no mesh and no record behind.
#include <gtest/gtest.h>

#include <math.h>

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <talmor/poly.h>
#include <talmor/ptch.h>
#include <talmor/pvedit.h>

#include "../../mesh/meshint.h"
#include "faultinject.h"
#include "meshtest.h"
#include "osdoracle.h"
#include "pyoracle.h"

namespace {

::testing::Environment *const gEnv =
    AddStartedEnvironment(StartMeshGeometryUnits, StopMeshGeometryUnits, true);

PolyType *Subd() { return PolyTypeCodeLookup(POLYTYPE_SUBD_CODE); }

struct Cage {
  OsdCage osd;
  Mesh *mesh = nullptr;
  std::vector<Vertex *> points;
  std::vector<Polygon *> polygons;
};

void Build(Cage &c, PolyType *type) {
  c.mesh = MeshCreate();
  for (size_t i = 0; i < c.osd.positions.size(); i += 3) {
    double p[3] = {c.osd.positions[i], c.osd.positions[i + 1], c.osd.positions[i + 2]};
    c.points.push_back(MeshNewVertex(c.mesh, p));
  }
  size_t at = 0;
  for (int n : c.osd.counts) {
    std::vector<Vertex *> v;
    for (int k = 0; k < n; k++)
      v.push_back(c.points[c.osd.indices[at + k]]);
    at += n;
    c.polygons.push_back(MeshNewPolygon(c.mesh, type, (uint32_t)n, v.data(), 0));
  }
  MeshChangeEvent(c.mesh, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
}

// The unit cube, faces counter-clockwise seen from outside.
void CubeCage(OsdCage &o, double dx = 0) {
  for (int i = 0; i < 8; i++)
    o.positions.insert(o.positions.end(),
                       {(float)((i & 1) + dx), (float)((i >> 1) & 1), (float)((i >> 2) & 1)});
  const int faces[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4},
                           {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
  for (const auto &f : faces) {
    o.counts.push_back(4);
    o.indices.insert(o.indices.end(), f, f + 4);
  }
}

struct Frozen {
  std::vector<float> points;
  std::vector<std::vector<uint32_t>> faces;
};

int32_t CollectFace(Polygon *p, void *data, void *) {
  static_cast<std::vector<Polygon *> *>(data)->push_back(p);
  return 0;
}

Frozen Read(Mesh *m) {
  Frozen f;
  std::map<Vertex *, uint32_t> index;
  for (uint32_t i = 0; i < MeshNumVrts(m); i++) {
    Vertex *v = MeshVrtByIndex(m, (int32_t)i);
    index[v] = i;
    const float *at = MeshVertexPosV(m, v);
    f.points.insert(f.points.end(), at, at + 3);
  }
  std::vector<Polygon *> polys;
  MeshEnumeratePols(m, 0, nullptr, CollectFace, &polys, nullptr, nullptr);
  for (Polygon *p : polys) {
    std::vector<uint32_t> face;
    for (uint32_t k = 0; k < p->vertexCount; k++)
      face.push_back(index[p->vertices[k]]);
    f.faces.push_back(face);
  }
  return f;
}

// The number of point pairs closer than 1e-6, by scipy's cKDTree.
const char *const kClosePairs = R"(
import sys
import numpy as np
from scipy.spatial import cKDTree
v = np.array([float(x) for x in sys.stdin.read().split()]).reshape(-1, 3)
print(len(cKDTree(v).query_pairs(1e-6)))
)";

TEST(MeshFreeze, SubdivisionCubeFreezesIntoAClosedSurfaceNearTheLimit) {
  Cage c;
  CubeCage(c.osd);
  Build(c, Subd());
  SUBDSetLevel(c.mesh, 4);
  Mesh *frozen = MeshGenerateFreeze(c.mesh, 0, 0, nullptr, nullptr);
  ASSERT_NE(frozen, nullptr);
  Frozen f = Read(frozen);
  std::map<std::pair<uint32_t, uint32_t>, int> edges;
  for (const auto &face : f.faces) {
    ASSERT_EQ(face.size(), 4u);
    for (size_t k = 0; k < face.size(); k++) {
      uint32_t a = face[k], b = face[(k + 1) % face.size()];
      edges[{std::min(a, b), std::max(a, b)}]++;
    }
  }
  for (auto &[e, n] : edges)
    ASSERT_EQ(n, 2) << e.first << "-" << e.second;
  size_t v = f.points.size() / 3;
  EXPECT_EQ((int64_t)v - (int64_t)edges.size() + (int64_t)f.faces.size(), 2);
  std::string in;
  for (float x : f.points)
    in += std::to_string(x) + " ";
  std::vector<double> pairs = RunPythonOracle(kClosePairs, in);
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0], 0.0);
  // Near OpenSubdiv's limit surface: the drawn surface's bound of the subdivision tests.
  OsdLimitMatch m = OsdLimitCompare(c.osd, 48, f.points, nullptr);
  EXPECT_LT(m.distance, 0.065 * sqrt(3.0));
  MeshDestroyFreeze(frozen);
  MeshDestroy(c.mesh);
}

// A prism over a regular n-gon: bottom and top n-gons, n side quads, faces
// counter-clockwise seen from outside; polygon f of type types[f % 2].
Mesh *Prism(int n, PolyType *const types[2]) {
  Mesh *m = MeshCreate();
  std::vector<Vertex *> b, t;
  for (int i = 0; i < n; i++) {
    double a = 2 * M_PI * i / n;
    double lo[3] = {cos(a), sin(a), 0}, hi[3] = {cos(a), sin(a), 1.5};
    b.push_back(MeshNewVertex(m, lo));
    t.push_back(MeshNewVertex(m, hi));
  }
  std::vector<std::vector<Vertex *>> faces = {std::vector<Vertex *>(b.rbegin(), b.rend()), t};
  for (int i = 0; i < n; i++)
    faces.push_back({b[i], b[(i + 1) % n], t[(i + 1) % n], t[i]});
  for (size_t f = 0; f < faces.size(); f++)
    MeshNewPolygon(m, types[f % 2], (uint32_t)faces[f].size(), faces[f].data(), 0);
  MeshChangeEvent(m, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
  return m;
}

// The frozen faces' edges with the number of faces using each.
std::map<std::pair<uint32_t, uint32_t>, int> EdgeUses(const Frozen &f) {
  std::map<std::pair<uint32_t, uint32_t>, int> edges;
  for (const auto &face : f.faces)
    for (size_t k = 0; k < face.size(); k++) {
      uint32_t a = face[k], b = face[(k + 1) % face.size()];
      edges[{std::min(a, b), std::max(a, b)}]++;
    }
  return edges;
}

// Catmull-Clark refinement of the cage by the published rules (face points the
// centroids; edge points the mean of the edge's ends and its two face points;
// vertex points (Q + 2R + (n - 3)S) / n), `levels` times, in numpy, with the
// refined points' limit positions ((n^2 S + 4 sum of edge neighbours + sum of
// diagonal neighbours) / (n (n + 5))).  Each frozen point is matched to the
// nearest limit position and each frozen face to the refined face holding all
// its points.  Input: levels, the cage (point count, points, quad count, quads),
// then the frozen points and faces (count, then corner count and corners each).
// Output: refined faces, frozen points matched one to one (1/0), the largest
// distance of a frozen point from its limit position, faces lying in a refined
// face, faces running the refined face's way, refined faces covered
// whole (by one quad or two triangles).
const char *const kCatmullClark = R"(
import sys
import numpy as np
from scipy.spatial import cKDTree
w = iter(sys.stdin.read().split())
levels, n = int(next(w)), int(next(w))
P = np.array([float(next(w)) for _ in range(3 * n)]).reshape(-1, 3)
F = np.array([int(next(w)) for _ in range(4 * int(next(w)))]).reshape(-1, 4)
def refine(P, F):
    edges = {}
    for f, q in enumerate(F):
        for k in range(4):
            edges.setdefault(tuple(sorted((q[k], q[(k + 1) % 4]))), []).append(f)
    fp = P[F].mean(axis=1)
    keys = list(edges)
    eix = {e: len(P) + len(F) + i for i, e in enumerate(keys)}
    ep = np.array([(P[a] + P[b] + fp[edges[(a, b)]].sum(axis=0)) / 4 for a, b in keys])
    vp = np.zeros_like(P)
    for v in range(len(P)):
        fs = [f for f, q in enumerate(F) if v in q]
        R = np.mean([(P[a] + P[b]) / 2 for a, b in keys if v in (a, b)], axis=0)
        k = len(fs)
        vp[v] = (fp[fs].mean(axis=0) + 2 * R + (k - 3) * P[v]) / k
    NF = []
    for f, q in enumerate(F):
        for k in range(4):
            a, b, z = q[k], q[(k + 1) % 4], q[(k + 3) % 4]
            NF.append([a, eix[tuple(sorted((a, b)))], len(P) + f, eix[tuple(sorted((a, z)))]])
    return np.vstack([vp, fp, ep]), np.array(NF)
for _ in range(levels):
    P, F = refine(P, F)
L = np.zeros_like(P)
for v in range(len(P)):
    fs = [list(q) for q in F if v in q]
    k = len(fs)
    e = sum(P[q[(q.index(v) + 1) % 4]] for q in fs)
    d = sum(P[q[(q.index(v) + 2) % 4]] for q in fs)
    L[v] = (k * k * P[v] + 4 * e + d) / (k * (k + 5))
m = int(next(w))
Q = np.array([float(next(w)) for _ in range(3 * m)]).reshape(-1, 3)
dist, near = cKDTree(L).query(Q)
faces = []
for _ in range(int(next(w))):
    c = int(next(w))
    faces.append([int(near[int(next(w))]) for _ in range(c)])
inside = forward = 0
cover = {}
for face in faces:
    for r, q in enumerate(F):
        q = list(q)
        if all(v in q for v in face):
            inside += 1
            i = [q.index(v) for v in face]
            forward += sum((i[(k + 1) % len(i)] - i[k]) % 4 for k in range(len(i))) == 4
            cover[r] = cover.get(r, 0) + {4: 4, 3: 2}.get(len(face), 0)
            break
whole = sum(1 for r in range(len(F)) if cover.get(r, 0) == 4)
print(len(F), int(m == len(L) and len(set(near)) == m), dist.max(), inside, forward, whole)
)";

TEST(MeshFreeze, SubdivisionCubeHasTheRefinedMeshsFacesAtTwoLevels) {
  // Levels 1 and 2, quads and (flag 1) each quad split in two along its 0-2 diagonal.
  for (int level : {1, 2})
    for (uint32_t flags : {0u, 1u}) {
      SCOPED_TRACE(testing::Message() << "level " << level << " flags " << flags);
      Cage c;
      CubeCage(c.osd);
      Build(c, Subd());
      SUBDSetLevel(c.mesh, level);
      Mesh *frozen = MeshGenerateFreeze(c.mesh, 0, flags, nullptr, nullptr);
      ASSERT_NE(frozen, nullptr);
      Frozen f = Read(frozen);
      std::string in = std::to_string(level) + " 8 ";
      for (float x : c.osd.positions)
        in += std::to_string(x) + " ";
      in += "6 ";
      for (int i : c.osd.indices)
        in += std::to_string(i) + " ";
      in += std::to_string(f.points.size() / 3) + " ";
      for (float x : f.points)
        in += std::to_string(x) + " ";
      in += std::to_string(f.faces.size()) + " ";
      for (const auto &face : f.faces) {
        in += std::to_string(face.size()) + " ";
        for (uint32_t i : face)
          in += std::to_string(i) + " ";
      }
      std::vector<double> o = RunPythonOracle(kCatmullClark, in);
      ASSERT_EQ(o.size(), 6u);
      size_t refined = (size_t)o[0];
      EXPECT_EQ(f.faces.size(), flags ? 2 * refined : refined);
      EXPECT_EQ(o[1], 1) << "one frozen point per refined point";
      // The drawn surface stands on second-step points: on the coarse cube its face
      // centres sit 4.3 % of the box diagonal off the limit (the subdivision tests).
      EXPECT_LT(o[2], 0.043 * sqrt(3.0));
      EXPECT_EQ(o[3], (double)f.faces.size()) << "faces inside a refined face";
      EXPECT_EQ(o[4], (double)f.faces.size()) << "faces running the refined face's way";
      EXPECT_EQ(o[5], (double)refined) << "refined faces covered whole";
      MeshDestroyFreeze(frozen);
      MeshDestroy(c.mesh);
    }
}

TEST(MeshFreeze, NeighbouringSubdivisionPolygonsShareTheirBorders) {
  // Closed prisms of triangles, quads and pentagons; all of one type, or the two
  // subdivision types alternating (each type's surface then ends at the other's,
  // and only the shared border closes the seam).  A closed quad mesh of genus 0
  // at level L: F = L^2 x (corners of all polygons), E = 2F, V = F + 2.
  PolyType *psub = PolyTypeCodeLookup(MESH_CODE('P', 'S', 'U', 'B'));
  PolyType *one[2] = {Subd(), Subd()}, *mixed[2] = {Subd(), psub};
  struct Case {
    int sides, level;
    PolyType *const *types;
  } cases[] = {{3, 1, one}, {4, 3, one}, {5, 2, one}, {3, 2, mixed}, {4, 2, mixed}, {5, 1, mixed}};
  PythonOracleProcess scipy;  // one interpreter for the cases
  for (const Case &k : cases) {
    SCOPED_TRACE(testing::Message() << k.sides << " sides, level " << k.level
                                    << (k.types == mixed ? ", mixed" : ""));
    Mesh *m = Prism(k.sides, k.types);
    SUBDSetLevel(m, k.level);
    PSUBSetLevel(m, k.level);
    Mesh *frozen = MeshGenerateFreeze(m, 0, 0, nullptr, nullptr);
    ASSERT_NE(frozen, nullptr);
    Frozen f = Read(frozen);
    size_t F = (size_t)k.level * k.level * (2 * k.sides + 4 * k.sides);
    EXPECT_EQ(f.faces.size(), F);
    std::map<std::pair<uint32_t, uint32_t>, int> edges = EdgeUses(f);
    int open = 0;
    for (auto &[e, n] : edges)
      open += n != 2;
    EXPECT_EQ(open, 0);
    EXPECT_EQ(edges.size(), 2 * F);
    EXPECT_EQ(f.points.size() / 3, F + 2);
    std::string in;
    for (float x : f.points)
      in += std::to_string(x) + " ";
    EXPECT_EQ(scipy.Run(kClosePairs, in), std::vector<double>{0.0});
    MeshDestroyFreeze(frozen);
    MeshDestroy(m);
  }
  // Levels that differ give borders of different lengths: nothing is stitched along
  // the seams (the points are made anew), only the cage corners are shared.  Each
  // type's faces are then those it freezes alone but for the faces at a corner.
  PolyType *const types[2] = {Subd(), psub};
  Mesh *m = Prism(4, types);
  for (int f = 0; f < 6; f++)
    PTagSet(MeshPolByIndex(m, f), PTAG_MATR, f % 2 ? "p" : "s");
  SUBDSetLevel(m, 2);
  PSUBSetLevel(m, 3);  // 4 segments a side: multiresolution levels double
  Mesh *frozen = MeshGenerateFreeze(m, 0, 0, nullptr, nullptr);
  ASSERT_NE(frozen, nullptr);
  Frozen all = Read(frozen);
  EXPECT_EQ(all.faces.size(), 3u * 4 * 4 + 3u * 4 * 16);  // g = 2 and g = 4 quads a side
  std::vector<Polygon *> polys;
  MeshEnumeratePols(frozen, 0, nullptr, CollectFace, &polys, nullptr, nullptr);
  for (int t = 0; t < 2; t++) {
    SCOPED_TRACE(t ? "multiresolution" : "subdivision");
    uint32_t list[2] = {types[t]->code, 0};
    Mesh *alone = MeshGenerateFreeze(m, 0, 0, list, nullptr);
    ASSERT_NE(alone, nullptr);
    Frozen a = Read(alone);
    // A frozen point's index among the lone freeze's points (-1: none within 1e-6).
    auto find = [&](const float *at) {
      for (size_t i = 0; i < a.points.size() / 3; i++)
        if (fabsf(a.points[3 * i] - at[0]) < 1e-6f && fabsf(a.points[3 * i + 1] - at[1]) < 1e-6f &&
            fabsf(a.points[3 * i + 2] - at[2]) < 1e-6f)
          return (int64_t)i;
      return (int64_t)-1;
    };
    std::set<std::vector<int64_t>> lone;
    for (auto face : a.faces) {
      std::vector<int64_t> key(face.begin(), face.end());
      std::sort(key.begin(), key.end());
      lone.insert(key);
    }
    size_t mine = 0, differ = 0;
    for (Polygon *p : polys) {
      if (PTagGet(p, PTAG_MATR)[0] != (t ? 'p' : 's'))
        continue;
      mine++;
      std::vector<int64_t> key;
      for (uint32_t k = 0; k < p->vertexCount; k++)
        key.push_back(find(MeshVertexPosV(frozen, p->vertices[k])));
      std::sort(key.begin(), key.end());
      differ += !lone.count(key);
    }
    EXPECT_EQ(mine, a.faces.size());
    EXPECT_LE(differ, 3u * 4) << "at most the corner faces of three quads";
    MeshDestroyFreeze(alone);
  }
  MeshDestroyFreeze(frozen);
  MeshDestroy(m);
}

TEST(MeshFreeze, AFlatGridKeepsItsAffineUVsAndItsTags) {
  Cage c;
  const int n = 6;
  for (int j = 0; j <= n; j++)
    for (int i = 0; i <= n; i++)
      c.osd.positions.insert(c.osd.positions.end(), {(float)i, (float)j, 0.0f});
  for (int j = 0; j < n; j++)
    for (int i = 0; i < n; i++) {
      c.osd.counts.push_back(4);
      c.osd.indices.insert(c.osd.indices.end(), {j * (n + 1) + i, j * (n + 1) + i + 1,
                                                 (j + 1) * (n + 1) + i + 1, (j + 1) * (n + 1) + i});
    }
  Build(c, Subd());
  SUBDSetLevel(c.mesh, 2);
  VMap *uv = VMapFindPublic(c.mesh, VMAP_TXUV, "uv", 1);
  for (Vertex *p : c.points)
    VMapSet(uv, p, MeshVertexPosV(c.mesh, p));
  for (Polygon *p : c.polygons)
    ASSERT_EQ(PTagSet(p, PTAG_MATR, "grid"), 0);
  MeshChangeEvent(c.mesh, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
  for (uint32_t flags : {0u, 4u}) {
    SCOPED_TRACE(flags);
    Mesh *frozen = MeshGenerateFreeze(c.mesh, 0, flags, nullptr, nullptr);
    ASSERT_NE(frozen, nullptr);
    VMap *fuv = VMapFindPublic(frozen, VMAP_TXUV, "uv", 0);
    ASSERT_NE(fuv, nullptr);
    size_t checked = 0;
    std::vector<Polygon *> polys;
    MeshEnumeratePols(frozen, 0, nullptr, CollectFace, &polys, nullptr, nullptr);
    for (Polygon *p : polys) {
      EXPECT_STREQ(PTagGet(p, PTAG_MATR), "grid");
      for (uint32_t k = 0; k < p->vertexCount; k++) {
        const float *at = MeshVertexPosV(frozen, p->vertices[k]);
        // The points of the four centre polygons.
        if (at[0] < 2 || at[0] > 4 || at[1] < 2 || at[1] > 4)
          continue;
        const float *t = VMapEval(fuv, p->vertices[k], p);
        ASSERT_NE(t, nullptr);
        EXPECT_NEAR(t[0], at[0], 1e-5);
        EXPECT_NEAR(t[1], at[1], 1e-5);
        checked++;
      }
    }
    EXPECT_GT(checked, 16u);
    MeshDestroyFreeze(frozen);
  }
  MeshDestroy(c.mesh);
}

// Per source polygon: its corner UVs and the frozen UVs of its faces' corners;
// the largest distance from a frozen UV to numpy's bilinear interpolation of the
// corners on the (2L + 1)^2 parameter grid, and from a grid point to the frozen UVs.
const char *const kBilinearUVs = R"(
import sys
import numpy as np
data = sys.stdin.read().split()
L, at, worst = int(data[0]), 1, 0.0
while at < len(data):
    c = np.array(data[at:at + 8], float).reshape(4, 2)
    n = int(data[at + 8])
    uv = np.array(data[at + 9:at + 9 + 2 * n], float).reshape(n, 2)
    at += 9 + 2 * n
    s = np.linspace(0, 1, 2 * L + 1)
    S, T = [a.reshape(-1, 1) for a in np.meshgrid(s, s)]
    grid = (1 - S) * (1 - T) * c[0] + S * (1 - T) * c[1] + S * T * c[2] + (1 - S) * T * c[3]
    d = np.linalg.norm(grid[:, None, :] - uv[None, :, :], axis=2)
    worst = max(worst, d.min(axis=0).max(), d.min(axis=1).max())
print(worst)
)";

TEST(MeshFreeze, UVsComeFromTheSurfacesOwnUVs) {
  // A 6 x 6 grid, inner cage points jittered in the plane, UV = the cage point's
  // (x, y).  Subdivided UVs are the surface of the UV cage: here the frozen point's
  // own (x, y).  Linear UVs are the bilinear blend of each polygon's corner UVs.
  for (PolyType *type : {Subd(), PolyTypeCodeLookup(MESH_CODE('P', 'S', 'U', 'B'))}) {
    SCOPED_TRACE(type->name);
    Mesh *m = MeshCreate();
    const int n = 6, L = 2;
    std::vector<Vertex *> pts;
    for (int j = 0; j <= n; j++)
      for (int i = 0; i <= n; i++) {
        int inner = i > 0 && i < n && j > 0 && j < n;
        double p[3] = {i + inner * 0.3 * sin(1.7 * i + 2.9 * j), j + inner * 0.3 * cos(2.3 * i - 1.1 * j),
                       0};
        pts.push_back(MeshNewVertex(m, p));
      }
    VMap *uv = VMapFindPublic(m, VMAP_TXUV, "uv", 1);
    for (Vertex *v : pts)
      VMapSet(uv, v, MeshVertexPosV(m, v));
    std::vector<std::array<Vertex *, 4>> quads;
    for (int j = 0; j < n; j++)
      for (int i = 0; i < n; i++) {
        std::array<Vertex *, 4> q = {pts[j * (n + 1) + i], pts[j * (n + 1) + i + 1],
                                     pts[(j + 1) * (n + 1) + i + 1], pts[(j + 1) * (n + 1) + i]};
        Polygon *p = MeshNewPolygon(m, type, 4, q.data(), 0);
        PTagSet(p, PTAG_MATR, std::to_string(quads.size()).c_str());
        quads.push_back(q);
      }
    MeshChangeEvent(m, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
    SUBDSetLevel(m, L);
    PSUBSetLevel(m, L);
    for (int linear : {0, 1}) {
      SCOPED_TRACE(linear ? "linear" : "subdivided");
      SUBDSetLinearUV(m, linear);
      Mesh *frozen = MeshGenerateFreeze(m, 0, 0, nullptr, nullptr);
      ASSERT_NE(frozen, nullptr);
      VMap *fuv = VMapFindPublic(frozen, VMAP_TXUV, "uv", 0);
      ASSERT_NE(fuv, nullptr);
      std::vector<Polygon *> polys;
      MeshEnumeratePols(frozen, 0, nullptr, CollectFace, &polys, nullptr, nullptr);
      std::vector<std::map<Vertex *, std::array<float, 2>>> by(quads.size());
      size_t centre = 0;
      for (Polygon *p : polys) {
        int q = atoi(PTagGet(p, PTAG_MATR));
        for (uint32_t k = 0; k < p->vertexCount; k++) {
          const float *t = VMapEval(fuv, p->vertices[k], p);
          ASSERT_NE(t, nullptr);
          by[q][p->vertices[k]] = {t[0], t[1]};
          // Away from the grid's border, where the UV cage's boundary rule may differ.
          int i = q % n, j = q / n;
          if (linear || i < 2 || i > 3 || j < 2 || j > 3)
            continue;
          const float *at = MeshVertexPosV(frozen, p->vertices[k]);
          EXPECT_NEAR(t[0], at[0], 1e-5);
          EXPECT_NEAR(t[1], at[1], 1e-5);
          centre++;
        }
      }
      std::string in = std::to_string(L);
      for (size_t q = 0; q < quads.size(); q++) {
        for (Vertex *v : quads[q])
          for (int c = 0; c < 2; c++)
            in += " " + std::to_string(MeshVertexPosV(m, v)[c]);
        in += " " + std::to_string(by[q].size());
        for (auto &[v, t] : by[q])
          in += " " + std::to_string(t[0]) + " " + std::to_string(t[1]);
      }
      std::vector<double> worst = RunPythonOracle(kBilinearUVs, in);
      ASSERT_EQ(worst.size(), 1u);
      if (linear) {
        EXPECT_LT(worst[0], 1e-5);
      } else {  // the jitter bends the subdivided UVs away from the bilinear ones
        EXPECT_GT(worst[0], 1e-3);
        EXPECT_EQ(centre, 4u * 4 * 4 * 4);  // 4 polygons, 16 faces each
      }
      MeshDestroyFreeze(frozen);
    }
    MeshDestroy(m);
  }
}

TEST(MeshFreeze, FacesByTheFlagsAndPartsNeverShare) {
  // Two cubes touching along x = 1, one of faces, one of subdivision polygons.
  Cage faces, subd;
  CubeCage(faces.osd);
  CubeCage(subd.osd, 1.0);
  Build(faces, Face());
  Mesh *m = faces.mesh;
  std::vector<Vertex *> pts;
  for (size_t i = 0; i < subd.osd.positions.size(); i += 3) {
    double p[3] = {subd.osd.positions[i], subd.osd.positions[i + 1], subd.osd.positions[i + 2]};
    pts.push_back(MeshNewVertex(m, p));
  }
  for (size_t f = 0; f < 6; f++) {
    Vertex *q[4];
    for (int k = 0; k < 4; k++)
      q[k] = pts[subd.osd.indices[4 * f + k]];
    MeshNewPolygon(m, Subd(), 4, q, 0);
  }
  MeshChangeEvent(m, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
  SUBDSetLevel(m, 1);
  struct Case {
    uint32_t flags;
    size_t faces;  // beside the subdivision cube's 6 x 4 quads
  } cases[] = {{0, 0}, {8, 12}, {16, 6}, {24, 6}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.flags);
    Mesh *frozen = MeshGenerateFreeze(m, 0, k.flags, nullptr, nullptr);
    ASSERT_NE(frozen, nullptr);
    Frozen f = Read(frozen);
    EXPECT_EQ(f.faces.size(), 24 + k.faces);
    // No frozen point is shared between the two cubes' faces, though points coincide.
    std::map<uint32_t, int> side;
    for (const auto &face : f.faces) {
      int s = 0;
      for (uint32_t i : face)
        s |= f.points[3 * i] > 1.0f + 1e-4f ? 2 : f.points[3 * i] < 1.0f - 1e-4f ? 1 : 0;
      for (uint32_t i : face)
        if (s)
          side[i] |= s;
    }
    for (auto &[i, s] : side)
      EXPECT_NE(s, 3) << "point " << i;
    MeshDestroyFreeze(frozen);
  }
  MeshDestroy(m);
}

TEST(MeshFreeze, ReshapeAfterACageMoveEqualsANewFreeze) {
  Cage c;
  CubeCage(c.osd);
  Build(c, Subd());
  SUBDSetLevel(c.mesh, 2);
  Mesh *kept = MeshGenerateFreeze(c.mesh, 0, 2, nullptr, nullptr);
  Mesh *plain = MeshGenerateFreeze(c.mesh, 0, 0, nullptr, nullptr);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(MeshReshapeFreeze(plain, c.mesh, 0), 0);
  double moved[3] = {1.4, 1.2, 1.3};
  MeshVertexSet(c.mesh, c.points[7], moved);
  MeshChangeEvent(c.mesh, MESH_CHG_POSITIONS);
  EXPECT_EQ(MeshReshapeFreeze(kept, c.mesh, 0), 1);
  Mesh *fresh = MeshGenerateFreeze(c.mesh, 0, 0, nullptr, nullptr);
  Frozen a = Read(kept), b = Read(fresh);
  ASSERT_EQ(a.points.size(), b.points.size());
  auto sorted = [](const std::vector<float> &p) {
    std::vector<std::array<float, 3>> out;
    for (size_t i = 0; i < p.size(); i += 3)
      out.push_back({p[i], p[i + 1], p[i + 2]});
    std::sort(out.begin(), out.end());
    return out;
  };
  std::vector<std::array<float, 3>> sa = sorted(a.points), sb = sorted(b.points);
  for (size_t i = 0; i < sa.size(); i++)
    for (int k = 0; k < 3; k++)
      ASSERT_NEAR(sa[i][k], sb[i][k], 1e-6) << i;
  MeshDestroyFreeze(kept);
  MeshDestroyFreeze(plain);
  MeshDestroyFreeze(fresh);
  MeshDestroy(c.mesh);
}

TEST(MeshFreeze, EdgeValuesFollowTheSourceEdge) {
  Cage c;
  CubeCage(c.osd);
  Build(c, Subd());
  SUBDSetLevel(c.mesh, 2);
  VMap *picked = VMapFindPublic(c.mesh, VMAP_EPCK, "picked", 1);
  VMapESet(picked, c.points[0], c.points[2], nullptr);  // the edge along y at x = z = 0
  MeshChangeEvent(c.mesh, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
  // Positions from the viewport tessellation, where the drawn edge segments are found again.
  Mesh *frozen = MeshGenerateFreeze(c.mesh, 0, 4, nullptr, nullptr);
  ASSERT_NE(frozen, nullptr);
  VMap *fp = VMapFindPublic(frozen, VMAP_EPCK, "picked", 0);
  ASSERT_NE(fp, nullptr);
  // Over the frozen faces' edges, each pair once.
  std::vector<Polygon *> polys;
  MeshEnumeratePols(frozen, 0, nullptr, CollectFace, &polys, nullptr, nullptr);
  std::set<std::pair<Vertex *, Vertex *>> seen;
  int valued = 0;
  for (Polygon *p : polys)
    for (uint32_t k = 0; k < p->vertexCount; k++) {
      Vertex *a = p->vertices[k], *b = p->vertices[(k + 1) % p->vertexCount];
      if (!seen.insert({std::min(a, b), std::max(a, b)}).second || !VMapEdgeEval(fp, a, b))
        continue;
      valued++;
      // The cube is symmetric in x and z: the edge's limit curve lies in the plane x = z.
      for (Vertex *v : {a, b}) {
        const float *at = MeshVertexPosV(frozen, v);
        EXPECT_NEAR(at[0], at[2], 1e-5);
        EXPECT_LT(at[0], 0.5f);
      }
    }
  EXPECT_GE(valued, 2);
  MeshDestroyFreeze(frozen);
  MeshDestroy(c.mesh);
}

void FreezeAndDestroy(void *mesh) {
  Mesh *frozen = MeshGenerateFreeze(static_cast<Mesh *>(mesh), 0, 2 | 8, nullptr, nullptr);
  if (!frozen)
    CkptRecover(KXe_OUTOFMEMORY);
  MeshDestroyFreeze(frozen);
}

TEST(MeshFreeze, AllocationFailuresLeaveNoMeshAndNoRecord) {
  Cage c;
  CubeCage(c.osd);
  Build(c, Subd());
  SUBDSetLevel(c.mesh, 1);
  VMap *w = VMapFindPublic(c.mesh, VMAP_WGHT, "w", 1);
  const float half = 0.5f;
  VMapSet(w, c.points[0], &half);
  VMap *uv = VMapFindPublic(c.mesh, VMAP_TXUV, "uv", 1);  // the tessellated UV buffers too
  for (Vertex *p : c.points)
    VMapSet(uv, p, MeshVertexPosV(c.mesh, p));
  MeshChangeEvent(c.mesh, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
  ASSERT_EQ(RunInCkptFrame(FreezeAndDestroy, c.mesh), 0);
  EXPECT_GT(SweepAllocationFailures(FreezeAndDestroy, c.mesh), 0);
  MeshDestroy(c.mesh);
}

}  // namespace
