// Counterparts and the symmetry-safe queries on a UV sphere that numpy makes
// symmetric across x = 0 and then jitters by up to 1e-3 on its -x half:
// counterparts against scipy's cKDTree (the nearest point to each mirrored
// point), safe positions exactly mirrored, the normals of counterparts
// mirror images, corner normals against numpy's cross products; and the
// small cases of a mesh of two quads on the plane.
#include <gtest/gtest.h>

#include <math.h>

#include <functional>
#include <vector>

#include <brevik/axistest.h>
#include <brevik/vector.h>
#include <talmor/pvmath.h>

#include "faultinject.h"
#include "meshtest.h"
#include "pyoracle.h"

namespace {

::testing::Environment *const gEnv =
    AddStartedEnvironment(StartMeshGeometryUnits, StopMeshGeometryUnits, true);

// The sphere (16 segments, 8 rings, poles as triangle fans), positions rounded to floats as the
// mesh keeps them; each point's counterpart (the cKDTree neighbour of its mirror, -1 for itself),
// each face's (the face over the counterpart points); and the safe corner normal at each face's
// first point: from the counterpart face, mirrored, when the point's counterpart lies below x = 0,
// else the face's own, (next - this) x (previous - this) made unit.
const char *const kSphere = R"(
import numpy as np
from scipy.spatial import cKDTree
S, R = 16, 8
rng = np.random.default_rng(127)
pts = [[0.0, 0.0, 1.0]]
for r in range(1, R):
    t = np.pi * r / R
    for s in range(S):
        p = 2 * np.pi * s / S
        pts.append([np.sin(t) * np.cos(p), np.sin(t) * np.sin(p), np.cos(t)])
pts.append([0.0, 0.0, -1.0])
pts = np.array(pts)
pts[np.abs(pts[:, 0]) < 1e-12, 0] = 0.0
below = pts[:, 0] < 0
pts[below] += rng.uniform(-1e-3, 1e-3, (below.sum(), 3))
pts = pts.astype(np.float32).astype(np.float64)
P = lambda r, s: 1 + r * S + s % S
south = len(pts) - 1
faces = [[0, P(0, s), P(0, s + 1)] for s in range(S)]
faces += [[P(r, s), P(r + 1, s), P(r + 1, s + 1), P(r, s + 1)] for r in range(R - 2) for s in range(S)]
faces += [[south, P(R - 2, s + 1), P(R - 2, s)] for s in range(S)]
mirror = pts * np.array([-1.0, 1.0, 1.0])
_, idx = cKDTree(pts).query(mirror)
partner = [-1 if idx[i] == i else int(idx[i]) for i in range(len(pts))]
own = [p if p >= 0 else i for i, p in enumerate(partner)]
by_set = {frozenset(f): k for k, f in enumerate(faces)}
fpartner = [by_set.get(frozenset(own[v] for v in f), -1) for f in faces]
def corner(f, i):
    n = len(f)
    a, b, c = pts[f[i]], pts[f[(i + 1) % n]], pts[f[(i - 1) % n]]
    v = np.cross(b - a, c - a)
    return v / np.linalg.norm(v)
normals = []
for k, f in enumerate(faces):
    w, g = own[f[0]], fpartner[k]
    if g >= 0 and pts[w, 0] < 0 and w in faces[g]:
        normals.append(corner(faces[g], faces[g].index(w)) * np.array([-1.0, 1.0, 1.0]))
    else:
        normals.append(corner(f, 0))
out = [len(pts)] + list(pts.ravel()) + [len(faces)]
for f in faces:
    out += [len(f)] + f
out += partner + fpartner + list(np.array(normals).ravel())
print(' '.join('%.17g' % x for x in out))
)";

struct Sphere {
  Mesh *m = MeshCreate();
  std::vector<Vertex *> p;
  std::vector<Polygon *> f;
  std::vector<int> partner, facePartner;
  std::vector<double> normals;
  Sphere() {
    std::vector<double> o = RunPythonOracle(kSphere, "");
    size_t at = 0;
    auto next = [&] { return at < o.size() ? o[at++] : -1.0; };
    int n = (int)next();
    if (n <= 0 || o.size() < (size_t)(1 + 3 * n)) {
      ADD_FAILURE() << "oracle gave " << o.size() << " numbers";
      return;
    }
    p = AddPoints(m, std::vector<double>(o.begin() + 1, o.begin() + 1 + 3 * n));
    at = 1 + 3 * n;
    int faces = (int)next();
    for (int k = 0; k < faces; k++) {
      int count = (int)next();
      std::vector<Vertex *> v;
      for (int i = 0; i < count; i++)
        v.push_back(p[(int)next()]);
      f.push_back(MeshNewPolygon(m, Face(), count, v.data(), 0));
    }
    for (int i = 0; i < n; i++)
      partner.push_back((int)next());
    for (int k = 0; k < faces; k++)
      facePartner.push_back((int)next());
    for (int k = 0; k < 3 * faces; k++)
      normals.push_back(next());
    EXPECT_EQ(at, o.size());
    MeshChangeEvent(m, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
  }
  ~Sphere() {
    MeshDestroy(m);
    SymmetryGlobalReset();
  }
  Vector Pos(Vertex *v) {
    Vector q;
    MeshVertexPos(m, v, &q.x);
    return q;
  }
};

// Symmetry on across x = 0, with topological matching when asked.
void SymmetryOnX(uint32_t topology) {
  SymmetryState s;
  SymmetryGlobalReset();
  SymmetryGlobalGet(&s);
  s.active = 1;
  s.topology = topology;
  SymmetryGlobalSet(&s);
}

Vector Mirrored(const Vector &v) { return {-v.x, v.y, v.z}; }

void ExpectNear(const Vector &a, const Vector &b, double tol, const char *what, size_t k) {
  EXPECT_NEAR(a.x, b.x, tol) << what << " " << k;
  EXPECT_NEAR(a.y, b.y, tol) << what << " " << k;
  EXPECT_NEAR(a.z, b.z, tol) << what << " " << k;
}

TEST(SymmetrySafe, JitteredSphere) {
  Sphere s;
  ASSERT_FALSE(s.p.empty());
  // Jittered by 1e-3, the halves meet no positional match; grown from the meridians on the
  // plane, the counterparts are the cKDTree's.
  SymmetryOnX(1);
  int paired = 0;
  for (size_t i = 0; i < s.p.size(); i++) {
    Vertex *c = SymVertex(s.m, s.p[i]);
    EXPECT_EQ(c, s.partner[i] >= 0 ? s.p[s.partner[i]] : nullptr) << "point " << i;
    paired += c != nullptr;
  }
  EXPECT_EQ(paired, 2 * 7 * 7);  // every point off the two meridians on the plane
  for (size_t k = 0; k < s.f.size(); k++)
    EXPECT_EQ(SymPolygon(s.m, s.f[k]), s.facePartner[k] >= 0 ? s.f[s.facePartner[k]] : nullptr)
        << "face " << k;

  // Positions: exactly the mirror of the counterpart below the plane, the own one elsewhere;
  // only on a locked mesh.
  Mesh *lock = MeshInstCreate(s.m, 1);
  ASSERT_NE(lock, nullptr);
  for (size_t i = 0; i < s.p.size(); i++) {
    Vector own = s.Pos(s.p[i]), got;
    FVector gotF;
    Vertex *c = SymSafeMeshVertexPos(s.m, s.p[i], &got);
    Vertex *cF = SymSafeMeshVertexPosF(s.m, s.p[i], &gotF);
    Vertex *cC = SymSafeMeshCornerPosF(s.m, s.p[i], &gotF);
    Vector want = own;
    Vertex *used = nullptr;
    if (own.x < 0 && s.partner[i] >= 0) {
      used = s.p[s.partner[i]];
      want = Mirrored(s.Pos(used));
    }
    EXPECT_EQ(c, used) << "point " << i;
    EXPECT_EQ(cF, used) << "point " << i;
    EXPECT_EQ(cC, used) << "point " << i;
    EXPECT_TRUE(got.x == want.x && got.y == want.y && got.z == want.z) << "point " << i;
    EXPECT_TRUE(gotF.x == (float)want.x && gotF.y == (float)want.y && gotF.z == (float)want.z)
        << "point " << i;
  }
  // Normals of counterpart faces are mirror images; test axes follow them.
  for (size_t k = 0; k < s.f.size(); k++) {
    int g = s.facePartner[k];
    if (g < 0)
      continue;
    Vector a, b;
    ASSERT_EQ(SymSafePolygonGetNormal(s.m, s.f[k], &a), 1);
    ASSERT_EQ(SymSafePolygonGetNormal(s.m, s.f[g], &b), 1);
    ExpectNear(b, Mirrored(a), 1e-12, "face normal", k);
    ASSERT_EQ(SymSafePolygonAverageNormal(s.m, s.f[k], &a), 1);
    ASSERT_EQ(SymSafePolygonAverageNormal(s.m, s.f[g], &b), 1);
    ExpectNear(b, Mirrored(a), 1e-12, "average normal", k);
    Polygon *F = s.f[k];
    uint32_t first = 0;  // the first point off the plane decides
    while (first < F->vertexCount && s.Pos(F->vertices[first]).x == 0)
      first++;
    if (first < F->vertexCount && s.Pos(F->vertices[first]).x < 0) {
      // The face below the plane takes its test axis from the mirror of its counterpart's normal.
      AxisTest got, want;
      Polygon *c = s.f[g];
      Vector a0 = s.Pos(c->vertices[0]), a1 = s.Pos(c->vertices[1]),
             a2 = s.Pos(c->vertices[c->vertexCount - 1]), n;
      ASSERT_EQ(NormalTriangle(&n, &a0, &a1, &a2), 1);
      n = Mirrored(n);
      AxisTestSetFromVector(&want, &n.x);
      EXPECT_EQ(SymSafePolygonSetTestAxis(s.m, s.f[k], &got), 1);
      EXPECT_EQ(got.axis, want.axis) << "face " << k;
      for (int r = 0; r < 3; r++)
        for (int c = 0; c < 3; c++)
          EXPECT_NEAR(got.toPlane.m[r][c], want.toPlane.m[r][c], 1e-12) << "face " << k;
    }
  }
  // Corner normals at each face's first point, against numpy.
  for (size_t k = 0; k < s.f.size(); k++) {
    Vector n;
    ASSERT_EQ(SymSafePolygonVertexNormal(s.m, s.f[k], s.f[k]->vertices[0], &n), 1);
    ExpectNear(n, {s.normals[3 * k], s.normals[3 * k + 1], s.normals[3 * k + 2]}, 1e-12,
               "corner normal", k);
  }
  // Point normals: mirrored from the counterpart below the plane, projected into the plane on it.
  for (size_t i = 0; i < s.p.size(); i++) {
    Vector n;
    SymSafeVertexVirtualNormal(s.m, s.p[i], &n);
    Vector own = s.Pos(s.p[i]);
    if (s.partner[i] < 0) {
      EXPECT_EQ(n.x, 0.0) << "point " << i;
      EXPECT_NEAR(n.x * n.x + n.y * n.y + n.z * n.z, 1.0, 1e-12) << "point " << i;
    } else if (own.x < 0) {
      Vector theirs;
      SymSafeVertexVirtualNormal(s.m, s.p[s.partner[i]], &theirs);
      ExpectNear(n, Mirrored(theirs), 1e-12, "point normal", i);
    }
  }
  // Unlocked, a mesh answers with its own positions.
  MeshDestroy(lock);
  for (size_t i = 0; i < s.p.size(); i++) {
    Vector got, own = s.Pos(s.p[i]);
    EXPECT_EQ(SymSafeMeshVertexPos(s.m, s.p[i], &got), nullptr) << "point " << i;
    EXPECT_TRUE(got.x == own.x && got.y == own.y && got.z == own.z) << "point " << i;
  }
}

TEST(SymmetrySafe, OffLeavesTheMapUnmade) {
  Mesh *m = MeshCreate();
  std::vector<Vertex *> p = AddPoints(m, {1, 0, 0, -1, 0, 0, 0, 1, 0});
  Vertex *t[3] = {p[0], p[1], p[2]};
  MeshNewPolygon(m, Face(), 3, t, 0);
  SymmetryGlobalReset();
  EXPECT_EQ(SymVertex(m, p[0]), nullptr);
  EXPECT_EQ(SymPolygon(m, nullptr), nullptr);
  EXPECT_EQ(MeshPurgeMetaData(m), 0) << "no meta-data was made";
  SymmetryOnX(0);
  EXPECT_EQ(SymVertex(m, p[0]), p[1]);
  EXPECT_EQ(MeshSMValidate(m)->active, 1u);
  EXPECT_EQ(MeshPurgeMetaData(m), 1);
  MeshDestroy(m);
  SymmetryGlobalReset();
}

// Two quads across the plane, paired through their shared edge on it: A (2, 0, 0) with
// B (-2.01, 0, 0), A2 (2, 1, 0) with B2 (-2, 1, 0.5); beside them a triangle with the normal (0.6, 0.8, 0) at a point on the
// plane, a curve and a polygon of two points, none with a counterpart.
TEST(SymmetrySafe, SmallCases) {
  Mesh *m = MeshCreate();
  std::vector<Vertex *> p = AddPoints(
      m, {0, 0, 0, 0, 1, 0, 2, 0, 0, 2, 1, 0, -2.01, 0, 0, -2, 1, 0.5,  // P0 P1 A A2 B B2
          0, 5, 0, 0, 5, 1, 0.8, 4.4, 0,                           // the triangle
          7, 0, 0, 8, 1, 0, 9, 0, 0});                             // the curve's points
  Vertex *A = p[2], *B = p[4];
  Vertex *right[4] = {p[0], p[2], p[3], p[1]}, *left[4] = {p[0], p[1], p[5], p[4]};
  Vertex *tri[3] = {p[6], p[7], p[8]}, *curve[3] = {p[9], p[10], p[11]}, *two[2] = {p[9], p[11]};
  Polygon *Rq = MeshNewPolygon(m, Face(), 4, right, 0);
  Polygon *L = MeshNewPolygon(m, Face(), 4, left, 0);
  MeshNewPolygon(m, Face(), 3, tri, 0);
  Polygon *C = MeshNewPolygon(m, OpenType(), 3, curve, 0);
  Polygon *D = MeshNewPolygon(m, Face(), 2, two, 0);
  MeshChangeEvent(m, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
  SymmetryOnX(1);
  ASSERT_EQ(SymVertex(m, B), A);
  Mesh *lock = MeshInstCreate(m, 1);
  Vector out;
  AxisTest test;
  struct Case {
    const char *what;
    std::function<std::vector<double>()> got;
    std::vector<double> want;
  } cases[] = {
      {"A keeps its own", [&] { return std::vector<double>{SymSafeMeshVertexPos(m, A, &out) == nullptr ? 1.0 : 0.0, out.x}; }, {1, 2}},
      {"B takes A's mirror", [&] { return std::vector<double>{SymSafeMeshVertexPos(m, B, &out) == A ? 1.0 : 0.0, out.x, out.y}; }, {1, -2, 0}},
      {"edge B to A", [&] { SymSafeEdgeVector(m, B, A, &out); return std::vector<double>{out.x, out.y, out.z}; }, {4, 0, 0}},
      {"P0 on the plane keeps its own", [&] { return std::vector<double>{SymSafeMeshVertexPos(m, p[0], &out) == nullptr ? 1.0 : 0.0, out.x}; }, {1, 0}},
      {"a normal projected into the plane",
       [&] { SymSafeVertexVirtualNormal(m, p[6], &out); return std::vector<double>{out.x, out.y, out.z}; },
       {0, 1, 0}},
      {"a curve without counterpart has no normal", [&] { return std::vector<double>{(double)SymSafePolygonGetNormal(m, C, &out)}; }, {0}},
      {"a point the polygon does not hold", [&] { return std::vector<double>{(double)SymSafePolygonVertexNormal(m, L, A, &out)}; }, {0}},
      {"two points: the test axis from the box", [&] { return std::vector<double>{(double)SymSafePolygonSetTestAxis(m, D, &test)}; }, {0}},
      // At A the corner normal is that of B's corner in the left quad, mirrored: (0, -1, 2) / sqrt 5.
      {"A's corner normal from B's corner",
       [&] {
         int32_t r = SymSafePolygonVertexNormal(m, Rq, A, &out);
         return std::vector<double>{(double)r, out.x, out.y, out.z};
       },
       {1, 0, -1 / sqrt(5.0), 2 / sqrt(5.0)}},
      {"B's corner normal is its own",
       [&] {
         int32_t r = SymSafePolygonVertexNormal(m, L, B, &out);
         return std::vector<double>{(double)r, out.x, out.y, out.z};
       },
       {1, 0, -1 / sqrt(5.0), 2 / sqrt(5.0)}},
      {"unlocked: B's own", [&] { MeshDestroy(lock); return std::vector<double>{SymSafeMeshVertexPos(m, B, &out) == nullptr ? 1.0 : 0.0, out.x}; }, {1, -2.01}},
      {"off: B's own", [&] { SymmetryGlobalReset(); return std::vector<double>{SymSafeMeshVertexPos(m, B, &out) == nullptr ? 1.0 : 0.0, out.x}; }, {1, -2.01}},
  };
  for (const Case &c : cases) {
    std::vector<double> got = c.got();
    ASSERT_EQ(got.size(), c.want.size()) << c.what;
    for (size_t i = 0; i < got.size(); i++)
      EXPECT_NEAR(got[i], c.want[i], 1e-6) << c.what << " " << i;
  }
  MeshDestroy(m);
  SymmetryGlobalReset();
}

}  // namespace
