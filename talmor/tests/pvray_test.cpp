// Ray tests on triangles.  A table of rays with closed-form answers (centre,
// edge, corner, parallel, behind a one-sided triangle, UVs), then 10^5
// random rays and triangles against numpy.linalg.solve of
// origin + t d = v0 + u e1 + v e2: hit, t, position and UV agree away from
// 1e-9 of the edges, and the one-sided test misses exactly the back-facing
// hits.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "faultinject.h"
#include "meshtest.h"
#include "pyoracle.h"
#include "talmor/pvmath.h"
#include "../mesh/meshint.h"
#include "../pvmath/pvint.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartMeshUnits, StopMeshUnits, true);

// Any non-null map: the triangle test only asks whether one is set.
VMap *const kSomeMap = reinterpret_cast<VMap *>(alignof(double));

void SetTriangle(MeshQuery *q, const double *c) {
  for (int k = 0; k < 3; k++) q->corners[k] = {c[3 * k], c[3 * k + 1], c[3 * k + 2]};
}

TEST(TriangleIntersectRay, ClosedFormCases) {
  // Triangle (0,0,0) (2,0,0) (0,2,0), normal +z; corner UVs (0,0) (1,0) (0,1) give uv = (x/2, y/2).
  const double tri[9] = {0, 0, 0, 2, 0, 0, 0, 2, 0};
  struct Case {
    const char *name;
    Vector origin, direction;
    int oneSided, withMap;
    int hit;
    double t;
  } cases[] = {
      {"inside from above", {0.5, 0.5, 3}, {0, 0, -1.5}, 0, 1, 1, 2.0},
      {"inside from below", {0.5, 0.5, -3}, {0, 0, 1}, 0, 1, 1, 3.0},
      {"behind the origin", {0.5, 0.5, -3}, {0, 0, -1}, 0, 1, 1, -3.0},
      {"through the hypotenuse", {1, 1, 1}, {0, 0, -1}, 0, 1, 1, 1.0},
      {"through a corner", {2, 0, 1}, {0, 0, -1}, 0, 1, 1, 1.0},
      {"just outside", {1.0 + 1e-6, 1, 1}, {0, 0, -1}, 0, 1, 0, 0},
      {"parallel in the plane", {-1, 0.5, 0}, {1, 0, 0}, 0, 1, 0, 0},
      {"parallel above", {-1, 0.5, 1}, {1, 0, 0}, 0, 1, 0, 0},
      {"one-sided, facing", {0.5, 0.5, 3}, {0, 0, -1}, 1, 1, 1, 3.0},
      {"one-sided, from behind", {0.5, 0.5, -3}, {0, 0, 1}, 1, 1, 0, 0},
      {"one-sided, through the hypotenuse", {1, 1, 1}, {0, 0, -1}, 1, 1, 1, 1.0},
      {"without a UV map", {0.5, 0.5, 3}, {0, 0, -1}, 0, 0, 1, 3.0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    MeshQuery q{};
    SetTriangle(&q, tri);
    q.oneSided = c.oneSided;
    q.uvMap = c.withMap ? kSomeMap : nullptr;
    const float uvs[3][2] = {{0, 0}, {1, 0}, {0, 1}};
    memcpy(q.cornerUVs, uvs, sizeof uvs);
    double t = 99;
    Vector hit = {9, 9, 9}, normal = {9, 9, 9};
    float uv[2] = {-7, -7};
    ASSERT_EQ(TriangleIntersectRay(&q, &c.origin, &c.direction, &t, &hit, &normal, uv), c.hit);
    if (!c.hit) {
      EXPECT_EQ(t, 99);
      EXPECT_EQ(normal.x, 9);
      continue;
    }
    EXPECT_NEAR(t, c.t, 1e-12);
    double x = c.origin.x + c.t * c.direction.x, y = c.origin.y + c.t * c.direction.y;
    EXPECT_NEAR(hit.x, x, 1e-12);
    EXPECT_NEAR(hit.y, y, 1e-12);
    EXPECT_NEAR(hit.z, 0, 1e-12);
    EXPECT_EQ(normal.x, 0);
    EXPECT_EQ(normal.y, 0);
    EXPECT_EQ(normal.z, 1);  // the triangle's own side, whichever way the ray runs
    if (c.withMap) {
      EXPECT_NEAR(uv[0], x / 2, 1e-7);
      EXPECT_NEAR(uv[1], y / 2, 1e-7);
    } else {
      EXPECT_EQ(uv[0], -7);  // nothing to interpolate: left alone
    }
    // Every output but the normal may be null.
    EXPECT_EQ(TriangleIntersectRay(&q, &c.origin, &c.direction, nullptr, nullptr, &normal, nullptr),
              1);
  }
}

// Input: n, then per case the 9 corner and 6 ray numbers.  Output per case:
// class (1 hit, 0 miss, -1 too near an edge or too ill-conditioned to tell),
// t, u, v, facing (1 when the direction runs against e1 x e2).
const char *const kSolveOracle = R"PY(
import sys
import numpy as np
a = np.array(sys.stdin.read().split(), dtype=float)
n = int(a[0])
c = a[1:].reshape(n, 15)
v0, v1, v2, o, d = c[:, 0:3], c[:, 3:6], c[:, 6:9], c[:, 9:12], c[:, 12:15]
e1, e2 = v1 - v0, v2 - v0
m = np.stack([-d, e1, e2], axis=2)
cond = np.linalg.cond(m)
x = np.linalg.solve(m, (o - v0)[:, :, None])[:, :, 0]
t, u, v = x[:, 0], x[:, 1], x[:, 2]
w = 1 - u - v
margin = np.minimum(np.minimum(np.abs(u), np.abs(v)), np.abs(w))
cls = np.where((u >= 0) & (v >= 0) & (w >= 0), 1, 0)
cls = np.where((margin < 1e-9) | (cond > 1e7), -1, cls)
facing = (np.einsum('ij,ij->i', d, np.cross(e1, e2)) < 0).astype(int)
out = np.stack([cls, t, u, v, facing], axis=1)
sys.stdout.write('\n'.join(' '.join(repr(float(z)) for z in row) for row in out))
)PY";

TEST(TriangleIntersectRay, RandomRaysAgainstLinearSolve) {
  const int n = 100000;
  std::mt19937_64 rng(60);
  std::uniform_real_distribution<double> box(-1, 1), far(-3, 3);
  std::vector<double> c(15 * (size_t)n);
  for (int i = 0; i < n; i++) {
    double *r = &c[15 * (size_t)i];
    for (int k = 0; k < 9; k++) r[k] = box(rng);
    for (int k = 9; k < 12; k++) r[k] = far(rng);
    // Aim at a point of the corners' box so that about half the rays hit.
    for (int k = 12; k < 15; k++) r[k] = (box(rng) - r[k - 3]) * (0.5 + box(rng) * 0.25 + 0.25);
  }
  std::string in = std::to_string(n) + "\n";
  AppendNumbers(&in, c.data(), c.size());
  std::vector<double> o = RunPythonOracle(kSolveOracle, in);
  ASSERT_EQ(o.size(), 5 * (size_t)n);
  int hits = 0, misses = 0, backs = 0;
  for (int i = 0; i < n; i++) {
    const double *r = &c[15 * (size_t)i];
    const double *e = &o[5 * (size_t)i];
    if (e[0] < 0) continue;
    MeshQuery q{};
    SetTriangle(&q, r);
    q.uvMap = kSomeMap;
    const float uvs[3][2] = {{0, 0}, {1, 0}, {0, 1}};
    memcpy(q.cornerUVs, uvs, sizeof uvs);
    Vector origin = {r[9], r[10], r[11]}, dir = {r[12], r[13], r[14]};
    double t = 0;
    Vector hit, normal;
    float uv[2];
    int got = TriangleIntersectRay(&q, &origin, &dir, &t, &hit, &normal, uv);
    ASSERT_EQ(got, (int)e[0]) << "case " << i;
    q.oneSided = 1;
    Vector normal1;
    ASSERT_EQ(TriangleIntersectRay(&q, &origin, &dir, nullptr, nullptr, &normal1, nullptr),
              got && e[4] > 0)
        << "one-sided, case " << i;
    if (!got) {
      misses++;
      continue;
    }
    hits++;
    backs += e[4] == 0;
    double tol = 1e-9 * fmax(1.0, fabs(e[1]));
    ASSERT_NEAR(t, e[1], tol) << "case " << i;
    ASSERT_NEAR(hit.x, r[9] + e[1] * r[12], 1e-9);
    ASSERT_NEAR(hit.y, r[10] + e[1] * r[13], 1e-9);
    ASSERT_NEAR(hit.z, r[11] + e[1] * r[14], 1e-9);
    ASSERT_NEAR(uv[0], e[2], 1e-6);
    ASSERT_NEAR(uv[1], e[3], 1e-6);
    ASSERT_NEAR(normal.x * normal.x + normal.y * normal.y + normal.z * normal.z, 1.0, 1e-12);
  }
  // Both answers and both sides are well represented.
  EXPECT_GT(hits, n / 50);
  EXPECT_GT(misses, n / 50);
  EXPECT_GT(backs, hits / 4);
}

// A 2 x 2 quad grid: each edge of a quad is found in either direction, the
// far edge of the other quad is not, nor is anything in a polygon without points.
TEST(PolygonEdgeIndex, EitherDirection) {
  Mesh *mesh = QuadGrid(2);
  ASSERT_NE(mesh, nullptr);
  std::vector<Polygon *> pols = LivePolygons(mesh);
  ASSERT_EQ(pols.size(), 4u);
  Polygon *p = pols[0];
  ASSERT_EQ(p->vertexCount, 4u);
  for (int32_t k = 0; k < 4; k++) {
    MeshEdge forward{}, backward{};
    forward.a = backward.b = p->vertices[k];
    forward.b = backward.a = p->vertices[(k + 1) % 4];
    EXPECT_EQ(PolygonEdgeIndex(p, &forward), k);
    EXPECT_EQ(PolygonEdgeIndex(p, &backward), k);
  }
  // A diagonal of the quad is no edge of it.
  MeshEdge diagonal{};
  diagonal.a = p->vertices[0];
  diagonal.b = p->vertices[2];
  EXPECT_EQ(PolygonEdgeIndex(p, &diagonal), -1);
  // An edge of another polygon that shares no edge with p (the grid's opposite corner quad).
  Polygon *o = pols[3];
  MeshEdge other{};
  for (uint32_t k = 0; k < 4 && !other.a; k++) {
    Vertex *a = o->vertices[k], *b = o->vertices[(k + 1) % 4];
    bool inP = false;
    for (uint32_t j = 0; j < 4; j++) inP |= p->vertices[j] == a || p->vertices[j] == b;
    if (!inP) other.a = a, other.b = b;
  }
  ASSERT_NE(other.a, nullptr);
  EXPECT_EQ(PolygonEdgeIndex(p, &other), -1);
  Polygon empty{};
  EXPECT_EQ(PolygonEdgeIndex(&empty, &diagonal), -1);
  MeshDestroy(mesh);
}

// Control points by type: a face and a curve give every point, a "bezier"
// its anchors with the last one (which its edges end on), a short "bezier"
// nothing; a non-zero visitor result ends the walk and is returned.
TEST(PolygonEnumerateVrts, ControlPointsByType) {
  Mesh *m = MeshCreate();
  auto v = AddPoints(m, {0, 0, 0, 1, 0, 0, 2, 1, 0, 3, 1, 0, 4, 0, 0, 5, 0, 0, 6, 1, 0});
  struct Case {
    const char *type;
    int count;
    std::vector<int> visited;
  } cases[] = {
      {"face", 4, {0, 1, 2, 3}},
      {"curve", 6, {0, 1, 2, 3, 4, 5}},
      {"bezier", 7, {0, 3, 6}},
      {"bezier", 4, {0, 3}},
      {"bezier", 3, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.type) + " of " + std::to_string(c.count));
    Polygon *p = MeshNewPolygon(m, PolyTypeLookup(c.type), c.count, v.data(), 0);
    ASSERT_TRUE(p);
    struct Seen {
      std::vector<Vertex *> *points;
      std::vector<int> got;
      size_t stopAt;
    } seen{&v, {}, 100};
    auto visit = [](Polygon *, Vertex *point, void *client) -> int32_t {
      Seen *s = static_cast<Seen *>(client);
      for (size_t i = 0; i < s->points->size(); i++)
        if ((*s->points)[i] == point) s->got.push_back((int)i);
      return s->got.size() == s->stopAt ? 7 : 0;
    };
    EXPECT_EQ(PolygonEnumerateVrts(p, visit, &seen), 0);
    EXPECT_EQ(seen.got, c.visited);
    if (c.visited.size() >= 2) {
      seen.got.clear();
      seen.stopAt = 2;
      EXPECT_EQ(PolygonEnumerateVrts(p, visit, &seen), 7);
      EXPECT_EQ(seen.got.size(), 2u);
    }
  }
  MeshDestroy(m);
}

}  // namespace
