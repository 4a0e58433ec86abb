// The ray tracer: the intersection kernels (triangle soups against a numpy
// Moller-Trumbore brute force and against Embree, moving triangles as two
// time steps; the strand piece against scipy brentq roots of its signed
// distance; a table of the tie, early-end, NaN, parallel and near-limit
// cases), the query set-up against numpy sign tests, and the ray stack.
#include <gtest/gtest.h>

#include <embree3/rtcore.h>
#include <math.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "../raytrace/raytrace_private.h"
#include "faultinject.h"
#include "pyoracle.h"
#include "scenetest.h"
#include "svectest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartSceneProgram, StopSceneProgram, true);

// A soup of primitives as the geometry cache holds them: vertices and the
// element entries (three per triangle, two per strand piece).
struct Soup {
  std::vector<GeoVert> verts;
  std::vector<float> motion;  // 3 per vertex
  std::vector<float> uv;      // 2 per vertex
  std::vector<GeoVert *> entries;
  explicit Soup(size_t n) : verts(n), motion(3 * n, 0.0f), uv(2 * n, 0.0f) {
    for (size_t i = 0; i < n; i++) {
      verts[i] = GeoVert{};
      verts[i].motion = &motion[3 * i];
      verts[i].features = &uv[2 * i];
    }
  }
  void Index(int perPrim) {
    entries.clear();
    for (size_t i = 0; i < verts.size(); i++)
      entries.push_back(&verts[i]);
    (void)perPrim;
  }
};

GeoSurface gOpaque{}, gTransparent{};

void InitRay(TraceRay *r, const float o[3], const double d[3], uint32_t flags, float time = 0.0f) {
  *r = TraceRay{};
  for (int k = 0; k < 3; k++) {
    r->origin[k] = o[k];
    r->direction[k] = d[k];
  }
  r->tNear = 1e-4f;
  r->tFar = INFINITY;
  r->flags = flags;
  r->time = time;
  r->hitSurface = &gOpaque;
  r->surface = &gOpaque;
}

// numpy: the nearest accepted triangle per ray (index or -1), its true t,
// and 1 where the comparison is left out (within 1e-4 barycentric of an
// edge, or a second candidate within 1e-6 relative of the first).
const char *const kPyTriangles = R"PY(
import sys, numpy as np
d = np.array(sys.stdin.read().split(), dtype=np.float64)
pos = 0
def take(n):
    global pos
    r = d[pos:pos + n]; pos += n; return r
mode = int(take(1)[0]); time = np.float32(take(1)[0]); tnear = np.float64(np.float32(take(1)[0]))
nt = int(take(1)[0])
P = take(9 * nt).astype(np.float32).reshape(nt, 3, 3)
V = take(9 * nt).astype(np.float32).reshape(nt, 3, 3)
P = (P + V * time).astype(np.float32).astype(np.float64)
nr = int(take(1)[0])
R = take(6 * nr).reshape(nr, 6)
O = R[:, :3]; D = R[:, 3:]
p0 = P[:, 0]; e1 = P[:, 1] - p0; e2 = P[:, 2] - p0
out = []
step = max(1, 2000000 // max(nt, 1))
for c in range(0, nr, step):
    Dc = D[c:c + step, None, :]; Oc = O[c:c + step, None, :]
    pv = np.cross(Dc, e2[None]); det = (e1[None] * pv).sum(-1)
    s = Oc - p0[None]; U = (s * pv).sum(-1); Q = np.cross(s, e1[None])
    W = (Dc * Q).sum(-1)
    with np.errstate(all='ignore'):
        t = (e2[None] * Q).sum(-1) / det; u = U / det; v = W / det
    ok = (np.abs(det) > 1e-12) & (u >= 0) & (v >= 0) & (u + v <= 1) & (t >= tnear)
    front = det > 0
    if mode == 1: ok &= front
    if mode == 2: ok &= ~front
    key = np.where(front, t, t + 1e-5)
    key = np.where(ok, key, np.inf)
    rows = np.arange(key.shape[0])
    order = np.argsort(key, axis=1)
    j = order[:, 0]
    best = key[rows, j]; hit = np.isfinite(best)
    uj = u[rows, j]; vj = v[rows, j]
    skip = np.minimum(np.minimum(uj, vj), 1 - uj - vj) < 1e-4
    if key.shape[1] > 1:
        second = key[rows, order[:, 1]]
        skip |= np.isfinite(second) & (second - best <= 1e-6 * np.abs(best) + 1e-6)
    res = np.stack([np.where(hit, j, -1), np.where(hit, t[rows, j], 0), np.where(hit & skip, 1, 0)], axis=1)
    out.append(res.ravel())
out = np.concatenate(out)
print(' '.join(repr(float(x)) for x in out))
)PY";

struct TriCase {
  const char *name;
  int mode;        // 0 two-sided, 1 one-sided, 2 two-sided with RAYf_BACKFACES
  bool moving;
  float time;
  size_t tris;
  size_t rays;
  bool embree;     // also against rtcIntersect1 (Embree hits both sides)
};

// Embree's nearest hit on the same soup (two time steps when moving).
struct Embree {
  RTCDevice device = rtcNewDevice(nullptr);
  RTCScene scene = rtcNewScene(device);
  Embree(const std::vector<double> &p, const std::vector<double> &v, size_t nt, bool moving) {
    RTCGeometry g = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_TRIANGLE);
    rtcSetGeometryTimeStepCount(g, moving ? 2 : 1);
    for (unsigned step = 0; step < (moving ? 2u : 1u); step++) {
      float *vb = (float *)rtcSetNewGeometryBuffer(g, RTC_BUFFER_TYPE_VERTEX, step, RTC_FORMAT_FLOAT3,
                                                   3 * sizeof(float), 3 * nt);
      for (size_t i = 0; i < 9 * nt; i++)
        vb[i] = (float)p[i] + (step ? (float)v[i] : 0.0f);
    }
    unsigned *ib = (unsigned *)rtcSetNewGeometryBuffer(g, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3,
                                                       3 * sizeof(unsigned), nt);
    for (size_t i = 0; i < 3 * nt; i++)
      ib[i] = (unsigned)i;
    rtcCommitGeometry(g);
    rtcAttachGeometry(scene, g);
    rtcReleaseGeometry(g);
    rtcCommitScene(scene);
  }
  ~Embree() {
    rtcReleaseScene(scene);
    rtcReleaseDevice(device);
  }
  int Hit(const double *r, float tnear, float time, double *t) const {
    RTCIntersectContext ctx;
    rtcInitIntersectContext(&ctx);
    RTCRayHit rh = {};
    rh.ray.org_x = (float)r[0], rh.ray.org_y = (float)r[1], rh.ray.org_z = (float)r[2];
    rh.ray.dir_x = (float)r[3], rh.ray.dir_y = (float)r[4], rh.ray.dir_z = (float)r[5];
    rh.ray.tnear = tnear;
    rh.ray.tfar = INFINITY;
    rh.ray.time = time;
    rh.ray.mask = 0xFFFFFFFF;
    rh.hit.geomID = RTC_INVALID_GEOMETRY_ID;
    rtcIntersect1(scene, &ctx, &rh);
    if (rh.hit.geomID == RTC_INVALID_GEOMETRY_ID)
      return -1;
    *t = rh.ray.tfar;
    return (int)rh.hit.primID;
  }
};

TEST(RayKernel, TriangleSoupsMatchNumpyAndEmbree) {
  const TriCase cases[] = {
      {"two-sided, one triangle", 0, false, 0.0f, 1, 10000, true},
      {"two-sided, three", 0, false, 0.0f, 3, 10000, true},
      {"two-sided, 1000", 0, false, 0.0f, 1000, 2000, true},
      {"one-sided, 3", 1, false, 0.0f, 3, 10000, false},
      {"one-sided, 1000", 1, false, 0.0f, 1000, 2000, false},
      {"back faces, 1000", 2, false, 0.0f, 1000, 2000, false},
      {"moving at 0", 0, true, 0.0f, 1000, 2000, true},
      {"moving at 0.5", 0, true, 0.5f, 1000, 2000, true},
      {"moving at 1", 0, true, 1.0f, 1000, 2000, true},
      {"one-sided moving at 0.5", 1, true, 0.5f, 1000, 2000, false},
  };
  std::mt19937 rng(78);
  for (const TriCase &c : cases) {
    SCOPED_TRACE(c.name);
    // Small triangles inside the unit box; rays from the box's shell to points inside it.
    std::vector<double> p(9 * c.tris), v(9 * c.tris, 0.0), rays(6 * c.rays);
    std::uniform_real_distribution<float> at(-1.0f, 1.0f), off(-0.3f, 0.3f), vel(-0.2f, 0.2f);
    for (size_t i = 0; i < c.tris; i++) {
      float cx = at(rng), cy = at(rng), cz = at(rng);
      float size = c.tris > 10 ? 1.0f : 3.0f;
      for (int k = 0; k < 3; k++) {
        p[9 * i + 3 * k] = cx + size * off(rng);
        p[9 * i + 3 * k + 1] = cy + size * off(rng);
        p[9 * i + 3 * k + 2] = cz + size * off(rng);
        if (c.moving)
          for (int j = 0; j < 3; j++)
            v[9 * i + 3 * k + j] = vel(rng);
      }
    }
    for (size_t r = 0; r < c.rays; r++) {
      float o[3], t[3];
      // Small soups: aim near one triangle's centroid, so that many rays hit.
      size_t aim = (size_t)(rng() % c.tris);
      for (int k = 0; k < 3; k++) {
        double centroid = (p[9 * aim + k] + p[9 * aim + 3 + k] + p[9 * aim + 6 + k]) / 3.0;
        o[k] = 3.0f * at(rng);
        t[k] = c.tris > 10 ? at(rng) : (float)centroid + off(rng);
      }
      for (int k = 0; k < 3; k++) {
        rays[6 * r + k] = o[k];
        rays[6 * r + 3 + k] = (double)(float)(t[k] - o[k]);
      }
    }
    std::string in;
    double head[3] = {(double)c.mode, (double)c.time, (double)1e-4f};
    AppendNumbers(&in, head, 3);
    double nt = (double)c.tris, nr = (double)c.rays;
    AppendNumbers(&in, &nt, 1);
    AppendNumbers(&in, p.data(), p.size());
    AppendNumbers(&in, v.data(), v.size());
    AppendNumbers(&in, &nr, 1);
    AppendNumbers(&in, rays.data(), rays.size());
    std::vector<double> want = RunPythonOracle(kPyTriangles, in);
    ASSERT_EQ(want.size(), 3 * c.rays);

    Soup soup(3 * c.tris);
    for (size_t i = 0; i < 3 * c.tris; i++)
      for (int k = 0; k < 3; k++) {
        soup.verts[i].pos[k] = (float)p[3 * i + k];
        soup.motion[3 * i + k] = (float)v[3 * i + k];
      }
    soup.Index(3);
    RayKernel kernel = c.mode == 1 ? (c.moving ? RayKernelTriangleOneSidedMoving : RayKernelTriangleOneSided)
                                   : (c.moving ? RayKernelTriangleMoving : RayKernelTriangle);
    Embree *embree = c.embree ? new Embree(p, v, c.tris, c.moving) : nullptr;
    size_t compared = 0, hits = 0, bad = 0, badEmbree = 0;
    for (size_t r = 0; r < c.rays; r++) {
      if (want[3 * r + 2] != 0.0)
        continue;
      compared++;
      TraceRay ray;
      float o[3] = {(float)rays[6 * r], (float)rays[6 * r + 1], (float)rays[6 * r + 2]};
      InitRay(&ray, o, &rays[6 * r + 3], c.mode == 2 ? RAYf_BACKFACES : 0u, c.time);
      EXPECT_EQ(kernel(&ray, soup.entries.data(), (int32_t)c.tris), 0);
      int got = ray.hit.surface ? (int)((ray.hit.vertices[0] - soup.verts.data()) / 3) : -1;
      double t = ray.tFar - (ray.hit.backFacing ? 1e-5 : 0.0);
      int expect = (int)want[3 * r];
      if (expect >= 0)
        hits++;
      if (got != expect || (expect >= 0 && fabs(t - want[3 * r + 1]) > 1e-6 * want[3 * r + 1]))
        bad++;
      if (embree) {
        double te = 0.0;
        int e = embree->Hit(&rays[6 * r], 1e-4f, c.time, &te);
        if (e != got || (e >= 0 && fabs(t - te) > 1e-5 * te))
          badEmbree++;
      }
    }
    EXPECT_GT(hits, compared / 20);
    EXPECT_EQ(bad, 0u) << "of " << compared << " rays";
    // Embree's single-precision test may differ near edges it cannot see as we do.
    if (embree) {
      EXPECT_LE(badEmbree, compared / 1000) << "of " << compared << " rays";
    }
    delete embree;
  }
}

// Fixed cases: each a leaf, a ray and what the kernel must leave.
TEST(RayKernel, CasesTable) {
  const float nan = NAN;
  struct Case {
    const char *name;
    float tri[2][9];  // up to two triangles
    int count;
    float origin[3];
    double dir[3];
    uint32_t flags;
    bool transparent;
    int result;       // the kernel's answer
    int hitIndex;     // -1 no hit
    float tFar;       // the far limit afterwards (when hit)
    int backFacing;
  };
  const Case cases[] = {
      // Triangle A in z = 0 facing +z (counter-clockwise seen from +z), B the same reversed.
      {"front face at 2 beats the back face at 2",
       {{0, 0, 0, 0, 1, 0, 1, 0, 0}, {0, 0, 0, 1, 0, 0, 0, 1, 0}}, 2, {0.25f, 0.25f, 2}, {0, 0, -1},
       0, false, 0, 1, 2.0f, 0},
      {"the back face alone counts 1e-5 farther",
       {{0, 0, 0, 0, 1, 0, 1, 0, 0}}, 1, {0.25f, 0.25f, 2}, {0, 0, -1}, 0, false, 0, 0,
       (float)(2.0 + 1e-5), 1},
      {"back faces: the front face is skipped",
       {{0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 0, 0, 0, 1, 0, 1, 0, 0}}, 2, {0.25f, 0.25f, 2}, {0, 0, -1},
       RAYf_BACKFACES, false, 0, 1, (float)(2.0 + 1e-5), 1},
      {"opacity query on opaque geometry ends the trace",
       {{0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 0, -1, 1, 0, -1, 0, 1, -1}}, 2, {0.25f, 0.25f, 2}, {0, 0, -1},
       RAYf_OPACITY, false, 1, 0, 1e-12f, 0},
      {"opacity query through a possibly transparent surface keeps the nearest",
       {{0, 0, -1, 1, 0, -1, 0, 1, -1}, {0, 0, 0, 1, 0, 0, 0, 1, 0}}, 2, {0.25f, 0.25f, 2}, {0, 0, -1},
       RAYf_OPACITY, true, 0, 1, 2.0f, 0},
      {"opacity query with RAYf_EXACT does not end early",
       {{0, 0, 0, 1, 0, 0, 0, 1, 0}}, 1, {0.25f, 0.25f, 2}, {0, 0, -1}, RAYf_OPACITY | RAYf_EXACT,
       false, 0, 0, 2.0f, 0},
      {"a NaN vertex is a miss and does not poison tFar",
       {{nan, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 0, 0, 1, 0, 0, 0, 1, 0}}, 2, {0.25f, 0.25f, 2}, {0, 0, -1},
       0, false, 0, 1, 2.0f, 0},
      {"a parallel ray in the plane misses",
       {{0, 0, 0, 1, 0, 0, 0, 1, 0}}, 1, {-1, 0.25f, 0}, {1, 0, 0}, 0, false, 0, -1, 0, 0},
      {"a hit before tNear is ignored",
       {{0, 0, 0, 1, 0, 0, 0, 1, 0}}, 1, {0.25f, 0.25f, 5e-5f}, {0, 0, -1}, 0, false, 0, -1, 0, 0},
      {"a count of 0 tests nothing",
       {{0, 0, 0, 1, 0, 0, 0, 1, 0}}, 0, {0.25f, 0.25f, 2}, {0, 0, -1}, 0, false, 0, -1, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Soup soup(6);
    for (int t = 0; t < 2; t++)
      for (int k = 0; k < 9; k++)
        soup.verts[3 * t + k / 3].pos[k % 3] = c.tri[t][k];
    soup.Index(3);
    gTransparent.flags4 = GEOf4_TRANSPARENT;
    TraceRay ray;
    InitRay(&ray, c.origin, c.dir, c.flags);
    if (c.transparent)
      ray.hitSurface = &gTransparent;
    EXPECT_EQ(RayKernelTriangle(&ray, soup.entries.data(), c.count), c.result);
    if (c.hitIndex < 0) {
      EXPECT_EQ(ray.hit.surface, nullptr);
      EXPECT_EQ(ray.tFar, INFINITY);
      continue;
    }
    ASSERT_NE(ray.hit.surface, nullptr);
    EXPECT_EQ(ray.hit.vertices[0], &soup.verts[3 * c.hitIndex]);
    EXPECT_FLOAT_EQ(ray.tFar, c.tFar);
    EXPECT_EQ(ray.hit.backFacing, c.backFacing);
    float w = ray.hit.weights[0] + ray.hit.weights[1] + ray.hit.weights[2];
    EXPECT_NEAR(w, 1.0f, 1e-6f);
  }
}

// The one-sided kernels never hit a face from behind, whatever the flags;
// the UV kernel tests the triangle of the first two map values.
TEST(RayKernel, OneSidedAndUVSpace) {
  Soup soup(3);
  const float tri[9] = {0, 0, 0, 0, 1, 0, 1, 0, 0};  // facing -z
  for (int k = 0; k < 9; k++)
    soup.verts[k / 3].pos[k % 3] = tri[k];
  soup.Index(3);
  const float o[3] = {0.25f, 0.25f, 2};
  const double d[3] = {0, 0, -1};
  for (uint32_t flags : {0u, RAYf_BACKFACES}) {
    TraceRay ray;
    InitRay(&ray, o, d, flags);
    RayKernelTriangleOneSided(&ray, soup.entries.data(), 1);
    EXPECT_EQ(ray.hit.surface, nullptr);
    InitRay(&ray, o, d, flags, 0.5f);
    RayKernelTriangleOneSidedMoving(&ray, soup.entries.data(), 1);
    EXPECT_EQ(ray.hit.surface, nullptr);
  }
  // UV (0.2, 0.1), (0.8, 0.1), (0.2, 0.9); the ray stands over UV (0.35, 0.3).
  const float uv[6] = {0.2f, 0.1f, 0.8f, 0.1f, 0.2f, 0.9f};
  for (int k = 0; k < 6; k++)
    soup.uv[k] = uv[k];
  TraceRay ray;
  const float ouv[3] = {0.35f, 0.3f, 1};
  InitRay(&ray, ouv, d, 0);
  RayKernelUVTriangle(&ray, soup.entries.data(), 1);
  ASSERT_NE(ray.hit.surface, nullptr);
  EXPECT_FLOAT_EQ(ray.tFar, 1.0f);
  EXPECT_NEAR(ray.hit.weights[1], 0.25f, 1e-6f);  // (0.35 - 0.2) / 0.6
  EXPECT_NEAR(ray.hit.weights[2], 0.25f, 1e-6f);  // (0.3 - 0.1) / 0.8
}

// scipy: the first root of the strand piece's signed distance along each ray
// (cone between the end planes, spheres beyond them), by brentq on a dense
// bracket; -1 for a miss; a third value 1 where the ray only grazes it.
const char *const kPyStrands = R"PY(
import sys, numpy as np
from scipy.optimize import brentq
d = np.array(sys.stdin.read().split(), dtype=np.float64).reshape(-1, 14)
def f(rows, t):
    o = rows[:, None, 0:3]; dv = rows[:, None, 3:6]; a = rows[:, None, 6:9]; b = rows[:, None, 9:12]
    r0 = rows[:, None, 12]; r1 = rows[:, None, 13]
    x = o + t[..., None] * dv
    e = b - a; l2 = (e * e).sum(-1); rel = x - a; me = (rel * e).sum(-1); s = me / l2
    rr = (rel * rel).sum(-1)
    cone = np.sqrt(np.maximum(rr - me * me / l2, 0)) - (r0 + (r1 - r0) * s)
    sa = np.sqrt(rr) - r0
    sb = np.sqrt(((x - b) ** 2).sum(-1)) - r1
    return np.where(s < 0, sa, np.where(s > 1, sb, cone))
ts = np.linspace(1e-4, 6, 6001)
out = np.zeros((len(d), 3))
for c in range(0, len(d), 500):
    rows = d[c:c + 500]
    v = f(rows, np.broadcast_to(ts, (len(rows), len(ts))))
    for i in range(len(rows)):
        inside = np.nonzero(v[i] <= 0)[0]
        if len(inside) == 0:
            out[c + i] = [-1, 0, 1 if v[i].min() < 1e-3 else 0]; continue
        k = inside[0]
        if k == 0:
            out[c + i] = [-1, 0, 1]; continue
        row = rows[i:i + 1]
        root = brentq(lambda t: f(row, np.array([[t]]))[0, 0], ts[k - 1], ts[k], xtol=1e-12)
        out[c + i] = [root, 0, 1 if v[i, k:k + 200].min() > -1e-3 else 0]
print(' '.join(repr(float(x)) for x in out.ravel()))
)PY";

TEST(RayKernel, StrandPiecesMatchBrentqRoots) {
  const size_t kRays = 10000;
  std::mt19937 rng(7878);
  std::uniform_real_distribution<float> at(-1.0f, 1.0f), len(0.2f, 1.0f), rad(0.05f, 0.25f),
      along(-0.3f, 1.3f), side(-0.4f, 0.4f);
  std::vector<double> rows(14 * kRays);
  Soup soup(2 * kRays);
  for (size_t r = 0; r < kRays; r++) {
    double *row = &rows[14 * r];
    float a[3], b[3], dir[3], o[3], target[3];
    float n = 0.0f;
    for (int k = 0; k < 3; k++)
      a[k] = at(rng), dir[k] = at(rng), n += dir[k] * dir[k];
    float l = len(rng) / sqrtf(n), s = along(rng);
    for (int k = 0; k < 3; k++) {
      b[k] = a[k] + dir[k] * l;
      o[k] = a[k] + 3.0f * at(rng);
      target[k] = a[k] + s * (b[k] - a[k]) + side(rng);
    }
    float r0 = rad(rng), r1 = rad(rng);
    for (int k = 0; k < 3; k++) {
      row[k] = o[k];
      row[3 + k] = (double)(float)(target[k] - o[k]);
      row[6 + k] = a[k];
      row[9 + k] = b[k];
      soup.verts[2 * r].pos[k] = a[k];
      soup.verts[2 * r + 1].pos[k] = b[k];
    }
    row[12] = soup.verts[2 * r].radius = r0;
    row[13] = soup.verts[2 * r + 1].radius = r1;
  }
  soup.Index(2);
  std::string in;
  AppendNumbers(&in, rows.data(), rows.size());
  std::vector<double> want = RunPythonOracle(kPyStrands, in);
  ASSERT_EQ(want.size(), 3 * kRays);
  size_t compared = 0, hits = 0, bad = 0;
  for (size_t r = 0; r < kRays; r++) {
    if (want[3 * r + 2] != 0.0)
      continue;
    compared++;
    const double *row = &rows[14 * r];
    float o[3] = {(float)row[0], (float)row[1], (float)row[2]};
    TraceRay ray;
    InitRay(&ray, o, row + 3, 0);
    RayKernelStrand(&ray, &soup.entries[2 * r], 1);
    double t = ray.hit.surface ? ray.tFar : -1.0;
    if (want[3 * r] >= 0)
      hits++;
    if ((t < 0) != (want[3 * r] < 0) || (t >= 0 && fabs(t - want[3 * r]) > 1e-5)) {
      if (bad < 5)
        ADD_FAILURE() << "ray " << r << ": kernel " << t << ", brentq " << want[3 * r];
      bad++;
    }
  }
  EXPECT_GT(hits, compared / 4);
  EXPECT_EQ(bad, 0u) << "of " << compared << " rays";
}

// Coincident ends are a sphere of the larger radius, weights (1, 0, 0);
// RAYf_BACKFACES takes the far root; beyond B's plane the end sphere.
TEST(RayKernel, StrandSpheresAndEnds) {
  struct Case {
    const char *name;
    float a[3], b[3], r0, r1;
    uint32_t flags;
    float t;          // expected distance, < 0 for none
    float w0, w1;
  };
  const Case cases[] = {
      {"coincident ends: the larger radius", {0, 0, 0}, {0, 0, 0}, 0.1f, 0.5f, 0, 1.5f, 1, 0},
      {"coincident ends, back faces: the far root", {0, 0, 0}, {0, 0, 0}, 0.5f, 0.1f,
       RAYf_BACKFACES, 2.5f, 1, 0},
      // Cylinders of radius 0.2 along x from 0 to 1; the ray falls at x = 1.1 or 1.25.
      {"beyond B's plane: the end sphere", {0, 0, 0}, {1, 0, 0}, 0.2f, 0.2f, 0, 1.8267949f, 0, 1},
      {"beyond B's plane, missing the end sphere", {-1.25f, 0, 0}, {-0.25f, 0, 0}, 0.2f, 0.2f, 0,
       -1, 0, 0},
      {"side hit in the middle of a cylinder", {-1, 0, 0}, {1, 0, 0}, 0.5f, 0.5f, 0, 1.5f, 0.5f,
       0.5f},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Soup soup(2);
    for (int k = 0; k < 3; k++)
      soup.verts[0].pos[k] = c.a[k], soup.verts[1].pos[k] = c.b[k];
    soup.verts[0].radius = c.r0, soup.verts[1].radius = c.r1;
    soup.Index(2);
    const float o[3] = {c.a[0] == 0 && c.b[0] == 1 ? 1.1f : 0.0f, 0, 2};
    const double d[3] = {0, 0, -1};
    TraceRay ray;
    InitRay(&ray, o, d, c.flags);
    RayKernelStrand(&ray, soup.entries.data(), 1);
    if (c.t < 0) {
      EXPECT_EQ(ray.hit.surface, nullptr);
      continue;
    }
    ASSERT_NE(ray.hit.surface, nullptr);
    EXPECT_NEAR(ray.tFar, c.t, 1e-6f);
    EXPECT_NEAR(ray.hit.weights[0], c.w0, 1e-6f);
    EXPECT_NEAR(ray.hit.weights[1], c.w1, 1e-6f);
    EXPECT_EQ(ray.hit.vertices[2], ray.hit.vertices[1]);
    EXPECT_EQ(ray.hit.backFacing, 0);
  }
}

// numpy: per direction the slab indices and octant after zero components
// became 1e-12, and the start offset max(1, |o|, path) x factor in float32.
const char *const kPySetup = R"PY(
import sys, numpy as np
d = np.array(sys.stdin.read().split(), dtype=np.float64).reshape(-1, 9)
out = []
for row in d:
    o = row[0:3].astype(np.float32); dv = row[3:6]; path = np.float32(row[6]); factor = np.float32(row[7])
    dv = np.where(dv == 0, 1e-12, dv)
    pos = dv >= 0
    slab = []
    for k in range(3):
        slab += [k, k + 3] if pos[k] else [k + 3, k]
    octant = 4 * int(pos[0]) + 2 * int(pos[1]) + int(pos[2])
    start = np.float32(max(np.float32(1), np.abs(o).max(), path)) * factor
    out += slab + [octant, float(np.float32(start))]
print(' '.join(repr(float(x)) for x in out))
)PY";

TEST(RayQuery, SetupMatchesNumpySignTests) {
  const double rows[][8] = {
      {0, 0, 0, 0, 0, -1, 0, 0.001},          // at the world origin: the factor itself
      {5, -7, 2, 0.0, -0.0, 1, 3, 0.001},     // zero and negative zero components
      {-2, 3, 40, -1, 2, -0.5, 12, 0.01},     // the path length and |o| dominate in turn
      {0.5, 0.25, -0.75, -0.0, -0.0, -0.0, 0.5, 0.1},
      {1e3, 0, 0, 1, -1, 0, 2e3, 1e-4},
  };
  std::string in;
  for (const auto &r : rows) {
    AppendNumbers(&in, r, 8);
    double pad = 0;
    AppendNumbers(&in, &pad, 1);
  }
  std::vector<double> want = RunPythonOracle(kPySetup, in);
  ASSERT_EQ(want.size(), 8 * (sizeof rows / sizeof rows[0]));
  RenderSettings settings{};
  Bucket bucket{};
  bucket.settings = &settings;
  bucket.time = 0.25f;
  for (size_t i = 0; i < sizeof rows / sizeof rows[0]; i++) {
    SCOPED_TRACE(i);
    const double *r = rows[i];
    settings.rayOffset = (float)r[7];
    SVPktRay ray{};
    for (int k = 0; k < 3; k++)
      ray.origin[k] = r[k], ray.direction[k] = (float)r[3 + k];
    ray.pathDistance = (float)r[6];
    ray.farDistance = 1e16f;
    ray.rayFlags = RAYf_SURFACES | RAYf_OPACITY;
    TraceRay q;
    memset(&q, 0x5a, sizeof q);
    TraceRaySetup(&q, &bucket, &ray, 0);
    for (int k = 0; k < 6; k++)
      EXPECT_EQ(q.slabIndex[k], (uint8_t)want[8 * i + k]) << k;
    EXPECT_EQ(q.octant, (uint16_t)want[8 * i + 6]);
    EXPECT_FLOAT_EQ(ray.nearDistance, (float)want[8 * i + 7]);
    EXPECT_EQ(q.tNear, ray.nearDistance);
    EXPECT_EQ(q.tFar, 1e16f);
    EXPECT_EQ(q.time, 0.25f);
    EXPECT_EQ(q.flags, RAYf_SURFACES | RAYf_OPACITY);
    EXPECT_EQ(q.outerSurface, nullptr);
    EXPECT_EQ(q.hit.surface, nullptr);
    for (int k = 0; k < 3; k++) {
      EXPECT_EQ(q.worldDirection[k], (double)ray.direction[k]);  // the world copy keeps its zeros
      if (ray.direction[k] == 0.0f) {
        EXPECT_EQ(q.direction[k], 1e-12);
        EXPECT_FLOAT_EQ(q.inverseDirection[k], 1e12f);
      }
    }
  }
  // A near distance already set is kept.
  SVPktRay ray{};
  ray.direction[2] = -1.0f;
  ray.nearDistance = 0.5f;
  TraceRay q{};
  TraceRaySetup(&q, &bucket, &ray, 0);
  EXPECT_EQ(q.tNear, 0.5f);
}

// The ray stack over a bucket with 128 sample vectors, as one table of
// steps: each pushes or pops from a depth and checks what it leaves.
TEST(RayStack, PushAndPopCases) {
  RenderSettings settings{};
  settings.pixelAngle = 0.002f;
  settings.focusDistance = 10.0f;
  ASSERT_EQ(StartSVecUnits(), 1);
  Bucket *bucket = new Bucket();
  bucket->settings = &settings;
  for (int d = 0; d < BUCKET_DEPTHS; d++) {
    bucket->depthVectors[d] = GVCreate("sample", RenderSampleVType(), 0);
    ASSERT_NE(bucket->depthVectors[d], nullptr);
  }
  struct Step {
    const char *name;
    int projection;
    int from;         // rayDepth before the step
    bool push;
    int depth;        // rayDepth after
    bool null;        // the push answers null
  };
  const Step steps[] = {
      {"camera ray from -1", 0, -1, true, 0, false},
      {"orthographic camera ray", 1, -1, true, 0, false},
      {"child of level 0", 0, 0, true, 1, false},
      {"push at 125", 0, 125, true, 126, false},
      {"push at 126 is refused", 0, 126, true, 126, true},
      {"pop at 0 stays", 0, 0, false, 0, false},
      {"pop at 3", 0, 3, false, 2, false},
  };
  for (const Step &st : steps) {
    SCOPED_TRACE(st.name);
    settings.projection = st.projection;
    bucket->rayDepth = st.from;
    bucket->nodalDepth = st.from > 0 ? st.from : 0;
    for (int k = 0; k < 4; k++)
      bucket->nestingCounters[k] = 7;
    int level = st.from + 1;
    SVPktRay *parent = st.from >= 0 ? SVRayPacket(bucket->depthVectors[st.from]) : nullptr;
    if (parent) {
      parent->distance = 4.0f, parent->pathDistance = 10.0f;
      parent->footprint = 0.5f, parent->spread = 0.25f;
      parent->importance = 0.5f, parent->mediumIndex = 1.33f;
    }
    SVPktRay *mine = level < BUCKET_DEPTHS ? SVRayPacket(bucket->depthVectors[level]) : nullptr;
    if (mine && st.push) {
      mine->origin[0] = 9.0, mine->direction[1] = 0.5f, mine->rayFlags = 0x20000u;
      mine->nearDistance = 3.0f;
      if (level < BUCKET_DEPTHS - 1) {
        bucket->rayDepth = level;  // leave a mask in the level's list
        BucketSetOutputMask(bucket, (void *)&settings, 0.5f);
        bucket->rayDepth = st.from;
      }
    }
    if (!st.push) {
      RayPop(bucket);
      EXPECT_EQ(bucket->rayDepth, st.depth);
      EXPECT_EQ(bucket->nodalDepth, st.from > 0 ? st.from - 1 : 0);
      continue;
    }
    GV *got = RayPush(bucket);
    EXPECT_EQ(bucket->rayDepth, st.depth);
    if (st.null) {
      EXPECT_EQ(got, nullptr);
      EXPECT_EQ(bucket->nodalDepth, st.from);
      continue;
    }
    ASSERT_EQ(got, bucket->depthVectors[level]);
    SVPktRay *r = SVRayPacket(got);
    EXPECT_EQ(r->nearDistance, 0.0f);
    EXPECT_EQ(r->farDistance, 1e16f);
    EXPECT_EQ(bucket->outputMasks[level].count, 0u);
    EXPECT_EQ(r->origin[0], 9.0);  // the caller's to set
    EXPECT_EQ(r->direction[1], 0.5f);
    EXPECT_EQ(r->rayFlags, 0x20000u);
    if (level == 0) {
      EXPECT_EQ(bucket->nodalDepth, 0);
      for (int k = 0; k < 4; k++)
        EXPECT_EQ(bucket->nestingCounters[k], 0);
      EXPECT_EQ(r->importance, 1.0f);
      EXPECT_EQ(r->mediumIndex, 1.0f);
      EXPECT_EQ(r->pathDistance, 0.0f);
      EXPECT_EQ(r->absorption[0], 0.0f);
      EXPECT_FLOAT_EQ(r->footprint, st.projection == 1 ? 10.0f * 0.002f : 0.0f);
      EXPECT_FLOAT_EQ(r->spread, st.projection == 1 ? 0.0f : 0.002f);
    } else {
      EXPECT_EQ(bucket->nodalDepth, st.from + 1);
      EXPECT_EQ(bucket->nestingCounters[0], 7);
      EXPECT_EQ(r->pathDistance, 14.0f);
      EXPECT_EQ(r->footprint, 1.5f);
      EXPECT_EQ(r->spread, 0.25f);
      EXPECT_EQ(r->importance, 0.5f);
      EXPECT_EQ(r->mediumIndex, 1.33f);
    }
  }
  EXPECT_EQ(RayPush(nullptr), nullptr);
  for (int d = 0; d < BUCKET_DEPTHS; d++) {
    BucketFreeOutputMasks(&bucket->outputMasks[d]);
    OrdFree(&bucket->outputMasks[d]);
    GVDestroy(bucket->depthVectors[d]);
  }
  delete bucket;
  StopSVecUnits();
}

// numpy: the pinhole camera (film back, focal length, camera matrix) with
// the film turned by the roll angle, directions through pixel centres.
const char *const kPyPinhole = R"PY(
import sys, numpy as np
d = np.array(sys.stdin.read().split(), dtype=np.float64)
w, h, fw, fh, focal, roll = d[:6]; M = d[6:15].reshape(3, 3)
aspect = np.float32(w) / np.float32(h)
out = []
for y in range(int(h)):
    for x in range(0, int(w), 7):
        nx = 2 * (x + 0.5) / w - 1; ny = 1 - 2 * (y + 0.5) / h
        # turn the point (nx * aspect, ny) by the roll, back to the film's units
        c, s = np.cos(roll), np.sin(roll)
        X = nx * aspect * c - ny * s; Y = nx * aspect * s + ny * c
        film = np.array([0.5 * fw * X / aspect, 0.5 * fh * Y, -focal])
        v = M @ film
        out += list(v / np.linalg.norm(v))
print(' '.join(repr(float(x)) for x in out))
)PY";

// A 160 x 120 camera, turned about a tilted axis, at (1, 2, 3).
struct Camera {
  RenderSettings s{};
  Bucket *b = new Bucket();
  explicit Camera(float roll = 0.0f) {
    s.width = 160, s.height = 120;
    s.invWidth = 1.0f / 160, s.invHeight = 1.0f / 120;
    s.frameAspect = 160.0f / 120.0f;
    s.filmWidth = 0.036f, s.filmHeight = 0.027f, s.squeeze = 1.0f;
    s.filmRoll = roll;
    s.focusDistance = 4.0f, s.invFocusDistance = 0.25f;
    s.irisBias = 0.5f;
    s.aaSamples = 1;
    b->settings = &s;
    b->focalLength = 0.05f;
    b->lensRadius = 0.05f * 0.5f / 2.8f;
    b->cameraPos[0] = 1, b->cameraPos[1] = 2, b->cameraPos[2] = 3;
    // Rotation by 0.7 rad about the unit axis (1, 2, 2) / 3 (Rodrigues).
    double k[3] = {1 / 3.0, 2 / 3.0, 2 / 3.0}, c = cos(0.7), sn = sin(0.7);
    for (int i = 0; i < 3; i++)
      for (int j = 0; j < 3; j++) {
        double cross = (i == j) ? 0.0 : ((i + 1) % 3 == j ? -k[3 - i - j] : k[3 - i - j]);
        b->cameraMatrix.m[i][j] = (i == j ? c : 0.0) + (1 - c) * k[i] * k[j] + sn * cross;
      }
  }
  ~Camera() { delete b; }
};

TEST(CameraRays, PerspectiveAndRollMatchANumpyPinhole) {
  for (float roll : {0.0f, 0.3f}) {
    SCOPED_TRACE(roll);
    Camera cam(roll);
    std::string in;
    double head[6] = {160, 120, cam.s.filmWidth, cam.s.filmHeight, cam.b->focalLength, roll};
    AppendNumbers(&in, head, 6);
    AppendNumbers(&in, &cam.b->cameraMatrix.m[0][0], 9);
    std::vector<double> want = RunPythonOracle(kPyPinhole, in);
    size_t n = 0, bad = 0;
    for (int y = 0; y < 120; y++)
      for (int x = 0; x < 160; x += 7, n++) {
        SVPktRay ray{};
        PixelToRay(cam.b, (float)x, (float)y, &ray, 0);
        ASSERT_LT(3 * n + 2, want.size());
        for (int k = 0; k < 3; k++) {
          EXPECT_EQ(ray.origin[k], (double)cam.b->cameraPos[k]);
          if (fabs(ray.direction[k] - want[3 * n + k]) > 1e-6)
            bad++;
        }
        float persp[3];
        PixelToDirectionPersp(cam.b, (float)x, (float)y, persp, 0);
        if (roll == 0.0f) {
          for (int k = 0; k < 3; k++)
            EXPECT_EQ(persp[k], ray.direction[k]);
        }
      }
    EXPECT_EQ(3 * n, want.size());
    EXPECT_EQ(bad, 0u);
  }
  // The centre ray runs along the camera's -z axis.
  Camera cam;
  SVPktRay ray{};
  PixelToRay(cam.b, 79.5f, 59.5f, &ray, 0);
  for (int k = 0; k < 3; k++)
    EXPECT_NEAR(ray.direction[k], -cam.b->cameraMatrix.m[k][2], 1e-6);
}

TEST(CameraRays, LensRaysMeetAtTheFocusPlaneAndOrthographicRaysAreParallel) {
  for (int blades : {0, 5}) {
    SCOPED_TRACE(blades);
    Camera cam;
    cam.s.irisBlades = blades;
    cam.s.bladeAngle = blades ? 3.14159265f / blades : 3.14159265f;
    cam.s.bladeCos = cosf(cam.s.bladeAngle), cam.s.bladeTan = tanf(cam.s.bladeAngle);
    cam.s.irisRotation = 0.2f;
    SVPktRay pin{};
    PixelToRay(cam.b, 30, 20, &pin, 0);
    double focus[3];  // the pinhole ray at view depth focusDistance
    double along = 0;
    for (int k = 0; k < 3; k++)
      along -= pin.direction[k] * cam.b->cameraMatrix.m[k][2];
    for (int k = 0; k < 3; k++)
      focus[k] = pin.origin[k] + pin.direction[k] * (cam.s.focusDistance / along);
    float maxR = 0;
    for (int i = 0; i < 64; i++) {
      cam.b->sampleIndex = i;
      SVPktRay ray{};
      PixelToRay(cam.b, 30, 20, &ray, 1);
      // The lens point lies in the lens plane, inside the aperture.
      float r = hypotf(cam.b->lensOffset[0], cam.b->lensOffset[1]);
      maxR = fmaxf(maxR, r);
      EXPECT_LE(r, cam.b->lensRadius * 1.0001f);
      if (blades) {  // inside the pentagon: the apothem along the lens point's blade
        float a = atan2f(cam.b->lensOffset[0], cam.b->lensOffset[1]) - cam.s.irisRotation;
        float sector = fmodf(a + 8 * 3.14159265f, 2 * cam.s.bladeAngle) - cam.s.bladeAngle;
        EXPECT_LE(r * cosf(sector), cam.b->lensRadius * cam.s.bladeCos * 1.0001f);
      }
      // The ray passes through the pinhole ray's point on the focus plane.
      double dz = 0, to[3];
      for (int k = 0; k < 3; k++)
        dz -= ray.direction[k] * cam.b->cameraMatrix.m[k][2];
      double oz = 0;
      for (int k = 0; k < 3; k++)
        oz -= (ray.origin[k] - cam.b->cameraPos[k]) * cam.b->cameraMatrix.m[k][2];
      for (int k = 0; k < 3; k++) {
        to[k] = ray.origin[k] + ray.direction[k] * ((cam.s.focusDistance - oz) / dz);
        EXPECT_NEAR(to[k], focus[k], 1e-5);
      }
    }
    EXPECT_GT(maxR, 0.5f * cam.b->lensRadius);
  }
  Camera cam;
  cam.s.projection = 1;
  for (float x : {0.0f, 80.0f, 159.0f}) {
    SVPktRay ray{};
    PixelToRay(cam.b, x, 7, &ray, 0);
    for (int k = 0; k < 3; k++)
      EXPECT_NEAR(ray.direction[k], -cam.b->cameraMatrix.m[k][2], 1e-6);
  }
}

}  // namespace
