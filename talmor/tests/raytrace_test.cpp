// The ray tracer: the intersection kernels (triangle soups against a numpy
// Moller-Trumbore brute force and against Embree, moving triangles as two
// time steps; the strand piece against bisected roots of its signed
// distance; a table of the tie, early-end, NaN, parallel and near-limit
// cases), the query set-up against numpy sign tests, the box test of
// surfaces and segments against numpy's float32 slabs, and the ray stack.
#include <gtest/gtest.h>

#include <embree3/rtcore.h>
#include <math.h>
#include <string.h>

#include <array>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../raytrace/raytrace_private.h"
#include "../raytrace/raywalk.h"
#include "../raytrace/raywalkloop.h"
#include "faultinject.h"
#include "pyoracle.h"
#include "scenetest.h"
#include "svectest.h"
#include "tracescene.h"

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
# Moller-Trumbore with its triple products split into ray and triangle
# factors, so that each is one matrix product over all pairs:
# det = d.(e2 x e1), u det = e2.(o x d) - d.(e2 x p0),
# v det = e1.(d x o) - d.(p0 x e1), t det = (o - p0).(e1 x e2).
n = np.cross(e1, e2); a = np.cross(e2, p0); b = np.cross(p0, e1); np0 = (n * p0).sum(-1)
out = []
step = max(1, 2000000 // max(nt, 1))
for c in range(0, nr, step):
    Oc = O[c:c + step]; Dc = D[c:c + step]; OD = np.cross(Oc, Dc)
    det = -(Dc @ n.T)
    with np.errstate(all='ignore'):
        u = (OD @ e2.T - Dc @ a.T) / det; v = (-(OD @ e1.T) - Dc @ b.T) / det
        t = (Oc @ n.T - np0[None]) / det
    ok = (np.abs(det) > 1e-12) & (u >= 0) & (v >= 0) & (u + v <= 1) & (t >= tnear)
    front = det > 0
    if mode == 1: ok &= front
    if mode == 2: ok &= ~front
    key = np.where(front, t, t + 1e-5)
    key = np.where(ok, key, np.inf)
    rows = np.arange(key.shape[0])
    j = np.argmin(key, axis=1)
    best = key[rows, j]; hit = np.isfinite(best)
    uj = u[rows, j]; vj = v[rows, j]
    skip = np.minimum(np.minimum(uj, vj), 1 - uj - vj) < 1e-4
    if key.shape[1] > 1:
        key[rows, j] = np.inf
        second = key.min(axis=1)
        with np.errstate(all='ignore'):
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
  int Hit(const double *r, float tnear, float time, double *t, float tfar = INFINITY) const {
    RTCIntersectContext ctx;
    rtcInitIntersectContext(&ctx);
    RTCRayHit rh = {};
    rh.ray.org_x = (float)r[0], rh.ray.org_y = (float)r[1], rh.ray.org_z = (float)r[2];
    rh.ray.dir_x = (float)r[3], rh.ray.dir_y = (float)r[4], rh.ray.dir_z = (float)r[5];
    rh.ray.tnear = tnear;
    rh.ray.tfar = tfar;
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

// numpy: the first root of the strand piece's signed distance along each ray
// (cone between the end planes, spheres beyond them): the first sign change
// on a dense grid, bisected to 1e-12 for all rays at once; -1 for a miss; a
// third value 1 where the ray only grazes it.
const char *const kPyStrands = R"PY(
import sys, numpy as np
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
def grid(rows, t):
    # f on a grid of t: along the ray each squared length and dot product
    # is a polynomial in t, so the grid needs no three-vectors.
    o = rows[:, 0:3]; dv = rows[:, 3:6]; a = rows[:, 6:9]; b = rows[:, 9:12]
    r0 = rows[:, 12:13]; r1 = rows[:, 13:14]
    e = b - a; l2 = (e * e).sum(-1)[:, None]; w = o - a; u = o - b
    dd = (dv * dv).sum(-1)[:, None]
    me = (w * e).sum(-1)[:, None] + t * (dv * e).sum(-1)[:, None]
    rr = (w * w).sum(-1)[:, None] + t * (2 * (w * dv).sum(-1)[:, None] + t * dd)
    rb = (u * u).sum(-1)[:, None] + t * (2 * (u * dv).sum(-1)[:, None] + t * dd)
    s = me / l2
    cone = np.sqrt(np.maximum(rr - me * me / l2, 0)) - (r0 + (r1 - r0) * s)
    return np.where(s < 0, np.sqrt(rr) - r0, np.where(s > 1, np.sqrt(rb) - r1, cone))
ts = np.linspace(1e-4, 6, 6001)
out = np.zeros((len(d), 3))
out[:, 0] = -1
first = np.zeros(len(d), dtype=np.int64)
win = np.arange(200)
for c in range(0, len(d), 25):
    rows = d[c:c + 25]
    v = grid(rows, ts[None, :])
    inside = v <= 0
    hit = inside.any(1)
    k = np.where(hit, inside.argmax(1), -1)
    first[c:c + len(rows)] = k
    w = v[np.arange(len(rows))[:, None], np.minimum(np.maximum(k, 0)[:, None] + win, len(ts) - 1)]
    # a miss that comes within 1e-3, a ray that starts inside, or a hit
    # that never gets 1e-3 deep within 200 steps only grazes the piece
    out[c:c + len(rows), 2] = np.where(hit, (k == 0) | (w.min(1) > -1e-3), v.min(1) < 1e-3)
# The first root: bisection of each first bracket [ts[k-1], ts[k]] (f > 0
# at its start, f <= 0 at its end) down to 1e-12, all rays at once.
m = np.nonzero(first > 0)[0]
sub = d[m]; lo = ts[first[m] - 1]; hi = ts[first[m]]
while len(m) and (hi - lo).max() > 1e-12:
    mid = 0.5 * (lo + hi)
    neg = f(sub, mid[:, None])[:, 0] <= 0
    hi = np.where(neg, mid, hi); lo = np.where(neg, lo, mid)
out[m, 0] = 0.5 * (lo + hi)
print(' '.join(repr(float(x)) for x in out.ravel()))
)PY";

TEST(RayKernel, StrandPiecesMatchBisectedRoots) {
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
        ADD_FAILURE() << "ray " << r << ": kernel " << t << ", numpy " << want[3 * r];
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
    bool room = false;  // the level's mask list has room for eight already
  };
  const Step steps[] = {
      {"camera ray from -1", 0, -1, true, 0, false},
      {"orthographic camera ray", 1, -1, true, 0, false},
      {"child of level 0", 0, 0, true, 1, false},
      {"child of level 0, its mask list's room made", 0, 0, true, 1, false, true},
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
        if (st.room)
          OrdSetMax(&bucket->outputMasks[level], 8);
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
w, h, fw, fh, focal, roll = d[:6]; M = d[6:15].reshape(3, 3); ox, oy, k = d[15:18]
aspect = np.float32(w) / np.float32(h)
out = []
for y in range(int(h)):
    for x in range(0, int(w), 7):
        nx = 2 * (x + 0.5) / w - 1; ny = 1 - 2 * (y + 0.5) / h
        # turn the point (nx * aspect, ny) by the roll, back to the film's units
        c, s = np.cos(roll), np.sin(roll)
        X = nx * aspect * c - ny * s; Y = nx * aspect * s + ny * c
        # the radial distortion about the optical axis, where the offsets put it
        ax, ay = X + ox / (0.5 * fw) * aspect, Y + oy / (0.5 * fh)
        grow = k * (ax * ax + ay * ay) + 1
        X, Y = ax * grow - ox / (0.5 * fw) * aspect, ay * grow - oy / (0.5 * fh)
        film = np.array([0.5 * fw * X / aspect + ox, 0.5 * fh * Y + oy, -focal])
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
  // An iris of n blades (0: round) turned by rot.
  void Iris(int blades, float rot) {
    s.irisBlades = blades;
    s.bladeAngle = blades ? 3.14159265f / blades : 3.14159265f;
    s.bladeCos = cosf(s.bladeAngle), s.bladeTan = tanf(s.bladeAngle);
    s.irisRotation = rot;
  }
};

// The perspective direction of a pixel, the camera ray's and the one the
// environment is looked up in, rolled and distorted alike.
TEST(CameraRays, PerspectiveAndRollMatchANumpyPinhole) {
  struct Film {
    float roll, offsetX, offsetY, distortion;
  };
  for (const Film &f : {Film{0.0f, 0, 0, 0}, Film{0.3f, 0, 0, 0}, Film{0.0f, 0.003f, -0.002f, 0.15f},
                        Film{-0.4f, -0.004f, 0.001f, -0.1f}}) {
    SCOPED_TRACE(testing::Message() << f.roll << " " << f.offsetX << " " << f.offsetY << " " << f.distortion);
    const float roll = f.roll;
    const bool plain = roll == 0.0f && f.distortion == 0.0f;
    Camera cam(roll);
    cam.s.filmOffsetX = f.offsetX, cam.s.filmOffsetY = f.offsetY;
    cam.b->distortion = f.distortion;
    std::string in;
    double head[6] = {160, 120, cam.s.filmWidth, cam.s.filmHeight, cam.b->focalLength, roll};
    AppendNumbers(&in, head, 6);
    AppendNumbers(&in, &cam.b->cameraMatrix.m[0][0], 9);
    double lens[3] = {f.offsetX, f.offsetY, f.distortion};
    AppendNumbers(&in, lens, 3);
    std::vector<double> want = RunPythonOracle(kPyPinhole, in);
    size_t n = 0, bad = 0, badPersp = 0;
    PinholeTerms terms;
    ASSERT_EQ(PixelToRayPinhole(cam.b, 0, &terms), plain ? 1 : 0);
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
        for (int k = 0; k < 3; k++)
          if (fabs(persp[k] - want[3 * n + k]) > 1e-6)
            badPersp++;
        if (plain) {
          for (int k = 0; k < 3; k++)
            EXPECT_EQ(persp[k], ray.direction[k]);
          // The bucket pass's form for a plain camera: the same bits.
          float fast[3];
          PixelToDirectionPinhole(cam.b, &terms, (float)x, (float)y, fast);
          EXPECT_EQ(memcmp(fast, ray.direction, sizeof fast), 0);
        }
      }
    EXPECT_EQ(3 * n, want.size());
    EXPECT_EQ(bad, 0u);
    EXPECT_EQ(badPersp, 0u);
  }
  // The centre ray runs along the camera's -z axis.
  Camera cam;
  SVPktRay ray{};
  PixelToRay(cam.b, 79.5f, 59.5f, &ray, 0);
  for (int k = 0; k < 3; k++)
    EXPECT_NEAR(ray.direction[k], -cam.b->cameraMatrix.m[k][2], 1e-6);
}

// The plain-camera form is taken only where PixelToRay would make the
// plain perspective ray; it clears the lens fields as PixelToRay does.
// A batch of its rays made at once gives what one at a time gives.
TEST(CameraRays, PinholeFormOnlyForThePlainCamera) {
  struct Case {
    const char *what;
    void (*set)(Camera *);
    int dof;
    int32_t want;
  };
  const Case cases[] = {
      {"plain", [](Camera *) {}, 0, 1},
      {"plain, sub-pixel place", [](Camera *c) { c->b->subPixelX = 0.2f, c->b->subPixelY = -0.3f; }, 0, 1},
      {"lens sample", [](Camera *) {}, 1, 0},
      {"film roll", [](Camera *c) { c->s.filmRoll = 0.3f; }, 0, 0},
      {"orthographic", [](Camera *c) { c->s.projection = 1; }, 0, 0},
      {"cylinder", [](Camera *c) { c->s.projection = 2; }, 0, 0},
      {"sphere", [](Camera *c) { c->s.projection = 5; }, 0, 0},
      {"distortion", [](Camera *c) { c->b->distortion = 0.1f; }, 0, 0},
      {"stereo", [](Camera *c) { c->s.stereoActive = 1, c->s.eyeSeparation = 0.06f; }, 0, 0},
      {"bake", [](Camera *c) { c->s.renderMode = 5; }, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Camera cam;
    c.set(&cam);
    for (int k = 0; k < 3; k++)
      cam.b->lensOffset[k] = cam.b->lensOffsetWorld[k] = 7.0f;
    PinholeTerms terms;
    ASSERT_EQ(PixelToRayPinhole(cam.b, c.dof, &terms), c.want);
    for (int k = 0; k < 3; k++) {
      EXPECT_EQ(cam.b->lensOffset[k], c.want ? 0.0f : 7.0f);
      EXPECT_EQ(cam.b->lensOffsetWorld[k], c.want ? 0.0f : 7.0f);
    }
    if (!c.want)
      continue;
    // Rows in turn and across (the row terms kept and made again).
    for (float x : {0.0f, 41.0f, 159.0f})
      for (float y : {0.0f, 77.0f, 77.0f, 119.0f}) {
        SVPktRay want{};
        PixelToRay(cam.b, x, y, &want, c.dof);
        float got[3];
        PixelToDirectionPinhole(cam.b, &terms, x, y, got);
        EXPECT_EQ(memcmp(want.direction, got, sizeof got), 0) << x << ", " << y;
        for (int k = 0; k < 3; k++)
          EXPECT_EQ(want.origin[k], (double)cam.b->cameraPos[k]);
      }
    // A batch of camera rays made at once: the records and slots one ray at
    // a time gives, bit for bit, and the row terms its last ray leaves.
    struct Place {
      float x, y, subX, subY;
    };
    std::vector<Place> places;
    for (float y : {0.0f, 77.0f, 77.0f, 119.0f})
      for (float x : {0.0f, 41.0f, 159.0f})
        for (float sub : {-0.3f, 0.2f})
          places.push_back({x, y, sub, 0.5f * sub});
    const size_t n = places.size();
    std::vector<DeferredSample> want(n), got(n);
    std::vector<DeferredSample *> records(n);
    std::vector<float> px(n), py(n);
    RayBatch *one = RayBatchCreate(), *many = RayBatchCreate();
    ASSERT_TRUE(one && many);
    PinholeTerms single = terms, batch = terms;
    const double origin[3] = {cam.b->cameraPos[0], cam.b->cameraPos[1], cam.b->cameraPos[2]};
    for (size_t i = 0; i < n; i++) {
      const Place &p = places[i];
      cam.b->subPixelX = p.subX, cam.b->subPixelY = p.subY;
      memset(&want[i], 0, sizeof want[i]);
      memset(&got[i], 0, sizeof got[i]);
      want[i].time = got[i].time = 0.05f * (float)i;
      PixelToDirectionPinhole(cam.b, &single, p.x, p.y, want[i].direction);
      for (int k = 0; k < 3; k++)
        want[i].origin[k] = cam.b->cameraPos[k];
      RayBatchInitRay(one, (int32_t)i, origin, want[i].direction, want[i].time);
      px[i] = p.x + 0.5f + p.subX, py[i] = p.y + 0.5f + p.subY;
      records[i] = &got[i];
    }
    cam.b->subPixelX = cam.b->subPixelY = 0.4f;  // not read
    RayBatchPinholeRays(cam.b, &batch, many, (int32_t)n, px.data(), py.data(), records.data());
    for (size_t i = 0; i < n; i++) {
      SCOPED_TRACE(i);
      EXPECT_EQ(memcmp(&want[i], &got[i], sizeof want[i]), 0);
      const TraceRay &a = one->rays[i], &b = many->rays[i];
      EXPECT_EQ(memcmp(a.origin, b.origin, sizeof a.origin), 0);
      EXPECT_EQ(memcmp(a.worldOrigin, b.worldOrigin, sizeof a.worldOrigin), 0);
      EXPECT_EQ(memcmp(a.direction, b.direction, sizeof a.direction), 0);
      EXPECT_EQ(memcmp(a.worldDirection, b.worldDirection, sizeof a.worldDirection), 0);
      EXPECT_EQ(a.time, b.time);
    }
    EXPECT_EQ(memcmp(&single.rowPy, &batch.rowPy, sizeof single.rowPy), 0);
    EXPECT_EQ(memcmp(single.row, batch.row, sizeof single.row), 0);
    RayBatchDestroy(one);
    RayBatchDestroy(many);
  }
}

TEST(CameraRays, LensRaysMeetAtTheFocusPlaneAndOrthographicRaysAreParallel) {
  for (int blades : {0, 5}) {
    SCOPED_TRACE(blades);
    Camera cam;
    cam.Iris(blades, 0.2f);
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

// ---- The hit fill -------------------------------------------------------------------------

// A sample vector with the packets the fill writes, and 16 map-value slots.
struct FillVector {
  ObjectRef type;
  GV *vector = nullptr;
  FillVector() {
    EXPECT_EQ(Catch([&] {
                VPacketDefine("sample", "geometry", nullptr, (int32_t)sizeof(SVPktGeometry));
                type = MakeType("sample", {{"geometry", 3}, {"sample.position", 3}, {"surface.normal", 3},
                                           {"particleSample", 3}, {"sample.facet", 3}, {"sample.ray", 3},
                                           {"sample.stencil", 3}, {"sample.bump", 3}, {"sample.clip", 3}});
                vector = GVCreate("sample", type.get(), 0);
                SVPositionUVNew(SVPositionPacket(vector), 16);
              }),
              0);
  }
  ~FillVector() {
    if (vector) {
      SVPositionUVFree(SVPositionPacket(vector), 16);
      GVDestroy(vector);
    }
  }
  SVPktPosition *pos() { return SVPositionPacket(vector); }
  SVPktSurfNormal *nrm() { return SVSurfNormalPacket(vector); }
  SVPktGeometry *geo() { return SVGeometryPacket(vector); }
  SVPktParticle *ps() { return SVParticleSample(vector); }
  SVPktFacet *facet() { return SVFacetPacket(vector); }
};

double Len3(const double a[3]) { return sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]); }

// Traces one ray with the two-sided kernel over a triangle soup of a surface.
bool TraceSoup(TraceRay *r, GeoSurface *s, GeoSegment *g, Soup &soup, const float o[3], const double d[3],
               uint32_t flags) {
  InitRay(r, o, d, flags);
  r->surface = r->hitSurface = s;
  r->segment = g;
  RayKernelTriangle(r, soup.entries.data(), (int32_t)(soup.verts.size() / 3));
  return r->hit.surface != nullptr;
}

// An icosphere of radius 1 with its analytic (radial) vertex normals: the
// smooth normal is the sphere's normal within 1e-3, the shading position
// lies above the flat triangle and nearer the sphere than the hit, and back
// faces (rays from the centre) turn the normals unless RAYf_BACKFACES.
TEST(RayHitFill, IcosphereNormalsAndShadingPosition) {
  ASSERT_EQ(StartSVecUnits(), 1);
  {
    FillVector fv;
    ASSERT_NE(fv.geo(), nullptr);
    // Icosahedron, subdivided four times, points pushed onto the sphere.
    const double g = (1.0 + sqrt(5.0)) / 2.0;
    std::vector<std::array<double, 3>> P = {{-1, g, 0}, {1, g, 0}, {-1, -g, 0}, {1, -g, 0}, {0, -1, g}, {0, 1, g},
                                            {0, -1, -g}, {0, 1, -g}, {g, 0, -1}, {g, 0, 1}, {-g, 0, -1}, {-g, 0, 1}};
    std::vector<std::array<int, 3>> F = {{0, 11, 5}, {0, 5, 1},  {0, 1, 7},   {0, 7, 10}, {0, 10, 11},
                                         {1, 5, 9},  {5, 11, 4}, {11, 10, 2}, {10, 7, 6}, {7, 1, 8},
                                         {3, 9, 4},  {3, 4, 2},  {3, 2, 6},   {3, 6, 8},  {3, 8, 9},
                                         {4, 9, 5},  {2, 4, 11}, {6, 2, 10},  {8, 6, 7},  {9, 8, 1}};
    auto unit = [](std::array<double, 3> p) {
      double l = sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
      return std::array<double, 3>{p[0] / l, p[1] / l, p[2] / l};
    };
    for (auto &p : P)
      p = unit(p);
    for (int level = 0; level < 4; level++) {
      std::vector<std::array<int, 3>> next;
      for (auto &f : F) {
        int m[3];
        for (int e = 0; e < 3; e++) {
          auto a = P[f[e]], b = P[f[(e + 1) % 3]];
          P.push_back(unit({a[0] + b[0], a[1] + b[1], a[2] + b[2]}));
          m[e] = (int)P.size() - 1;
        }
        next.push_back({f[0], m[0], m[2]});
        next.push_back({f[1], m[1], m[0]});
        next.push_back({f[2], m[2], m[1]});
        next.push_back({m[0], m[1], m[2]});
      }
      F = next;
    }
    Soup soup(3 * F.size());
    for (size_t i = 0; i < F.size(); i++)
      for (int c = 0; c < 3; c++)
        for (int k = 0; k < 3; k++) {
          soup.verts[3 * i + c].pos[k] = (float)P[F[i][c]][k];
          soup.verts[3 * i + c].normal[k] = (float)P[F[i][c]][k];
        }
    soup.Index(3);
    GeoSurface srf{};
    GeoSegment seg{};
    seg.flags = 3;
    std::mt19937 rng(103);
    std::uniform_real_distribution<float> at(-1.0f, 1.0f);
    int above = 0;
    for (int i = 0; i < 60; i++) {
      float o[3] = {3.0f * at(rng), 3.0f * at(rng), 3.0f + at(rng)};
      double d[3] = {0.4 * at(rng) - o[0], 0.4 * at(rng) - o[1], 0.4 * at(rng) - o[2]};
      TraceRay r;
      ASSERT_TRUE(TraceSoup(&r, &srf, &seg, soup, o, d, 0u));
      ASSERT_EQ(r.hit.backFacing, 0);
      RayHitFill(&r, fv.vector);
      const double *wp = fv.pos()->wPos, *sp = fv.pos()->smoothPos;
      double l = Len3(wp);
      for (int k = 0; k < 3; k++)
        EXPECT_NEAR(fv.nrm()->wNorm0[k], wp[k] / l, 1e-3);
      double lift = 0.0;
      for (int k = 0; k < 3; k++)
        lift += (sp[k] - wp[k]) * fv.nrm()->gNorm[k];
      EXPECT_GE(lift, 0.0);
      above += lift > 1e-6;
      EXPECT_LE(fabs(Len3(sp) - 1.0), fabs(l - 1.0) + 1e-7);
      EXPECT_EQ(fv.geo()->surface, &srf);
      EXPECT_EQ(fv.geo()->vertices[0], r.hit.vertices[0]);
    }
    EXPECT_GT(above, 50);  // off the vertices the smooth surface stands out
    // From the centre every face is seen from behind.
    for (uint32_t flags : {0u, (uint32_t)RAYf_BACKFACES}) {
      float o[3] = {0.01f, 0.02f, 0.03f};
      double d[3] = {0.3, -0.5, 0.8};
      TraceRay r;
      ASSERT_TRUE(TraceSoup(&r, &srf, &seg, soup, o, d, flags));
      float stored = r.tFar;
      RayHitFill(&r, fv.vector);
      EXPECT_FLOAT_EQ(r.tFar, stored - 1e-5f);
      EXPECT_EQ(fv.geo()->sideFlag, 1u);
      EXPECT_EQ(fv.nrm()->backFacing, 1u);
      double radial = 0.0;
      for (int k = 0; k < 3; k++)
        radial += fv.nrm()->wNorm0[k] * fv.pos()->wPos[k];
      if (flags)
        EXPECT_GT(radial, 0.99);
      else
        EXPECT_LT(radial, -0.99);
    }
  }
  StopSVecUnits();
}

// numpy: barycentric weights of the ray's point on each triangle (solved as
// a linear system), the map values and the UV set's unit derivative vectors
// and lengths interpolated with them.
const char *const kPyMapValues = R"PY(
import sys, numpy as np
d = np.array(sys.stdin.read().split(), dtype=np.float64)
n = int(d[0]); rec = d[1:].reshape(-1, 9 + 3 * n + 6)
out = []
for r in rec:
    P = r[:9].reshape(3, 3); M = r[9:9 + 3 * n].reshape(3, n); o = r[-6:-3]; dr = r[-3:]
    A = np.column_stack([P[1] - P[0], P[2] - P[0], -dr])
    u, v, t = np.linalg.solve(A, o - P[0])
    w = np.array([1 - u - v, u, v])
    vals = w @ M
    for s in (2, 5):
        vecs = M[:, s:s + 3]; lens = np.linalg.norm(vecs, axis=1)
        vals[s:s + 3] = w @ (vecs / lens[:, None])
        out += [w @ lens]
    out += list(vals)
print(' '.join(repr(float(x)) for x in out))
)PY";

// A UV-mapped quad (two triangles, eight map values per vertex: u, v and
// two derivative vectors): the values, derivative vectors and lengths equal
// numpy's barycentric interpolation; a flat quad's shading position is the
// hit itself, and the facet holds the corners.
TEST(RayHitFill, UVQuadMapValuesMatchNumpy) {
  ASSERT_EQ(StartSVecUnits(), 1);
  {
    FillVector fv;
    Soup soup(6);
    const float corner[4][3] = {{-1, -1, 0}, {1, -1, 0}, {1, 1, 0}, {-1, 1, 0}};
    const int tri[6] = {0, 1, 2, 0, 2, 3};
    std::mt19937 rng(8);
    std::uniform_real_distribution<float> val(-2.0f, 2.0f);
    float maps[4][8];
    for (auto &m : maps)
      for (float &x : m)
        x = val(rng);
    std::vector<float> feat(6 * 8);
    for (int i = 0; i < 6; i++) {
      memcpy(soup.verts[i].pos, corner[tri[i]], sizeof corner[0]);
      soup.verts[i].normal[2] = 1.0f;
      memcpy(&feat[8 * i], maps[tri[i]], sizeof maps[0]);
      soup.verts[i].features = &feat[8 * i];
    }
    soup.Index(3);
    const int32_t uvSets[1] = {0};
    GeoSurface srf{};
    srf.nFeat = 8;
    srf.nDerivPairs = 1;
    srf.uvGradient = uvSets;
    srf.flags3 = GEOf3_FACET;
    GeoSegment seg{};
    seg.flags = 3;
    std::uniform_real_distribution<float> at(-0.5f, 0.5f);
    struct Got {
      float len[2], vals[8], du[3], dv[3];
    };
    std::vector<Got> got;
    std::string in = "8 ";
    for (int i = 0; i < 20; i++) {
      float o[3] = {at(rng), at(rng), 2.0f};
      double d[3] = {0.4 * at(rng), 0.4 * at(rng), -1.0};
      TraceRay r;
      ASSERT_TRUE(TraceSoup(&r, &srf, &seg, soup, o, d, 0u));
      RayHitFill(&r, fv.vector);
      int first = (int)(r.hit.vertices[0] - soup.verts.data());
      double rec[9 + 24 + 6];
      for (int c = 0; c < 3; c++) {
        for (int k = 0; k < 3; k++)
          rec[3 * c + k] = soup.verts[first + c].pos[k];
        for (int k = 0; k < 8; k++)
          rec[9 + 8 * c + k] = feat[8 * (first + c) + k];
      }
      double ray[6] = {o[0], o[1], o[2], d[0], d[1], d[2]};
      memcpy(rec + 33, ray, sizeof ray);
      AppendNumbers(&in, rec, 39);
      const SVPktPosition *p = fv.pos();
      Got g;
      g.len[0] = p->uvDerivLen[0], g.len[1] = p->uvDerivLen[1];
      memcpy(g.vals, p->vmapValues, sizeof g.vals);
      g.du[0] = p->uvDeriv[0].x, g.du[1] = p->uvDeriv[0].y, g.du[2] = p->uvDeriv[0].z;
      g.dv[0] = p->uvDeriv[1].x, g.dv[1] = p->uvDeriv[1].y, g.dv[2] = p->uvDeriv[1].z;
      got.push_back(g);
      for (int k = 0; k < 3; k++)
        EXPECT_NEAR(p->smoothPos[k], p->wPos[k], 1e-6);
      EXPECT_EQ(fv.nrm()->gNorm[2], 1.0f);
      EXPECT_EQ(fv.facet()->facetPos[1][0], (double)soup.verts[first + 1].pos[0]);
      EXPECT_EQ(fv.facet()->facetFlags, 0u);
    }
    std::vector<double> want = RunPythonOracle(kPyMapValues, in);
    ASSERT_EQ(want.size(), 10 * got.size());
    for (size_t i = 0; i < got.size(); i++) {
      const double *w = &want[10 * i];
      const Got &g = got[i];
      EXPECT_NEAR(g.len[0], w[0], 1e-5);
      EXPECT_NEAR(g.len[1], w[1], 1e-5);
      for (int k = 0; k < 8; k++)
        EXPECT_NEAR(g.vals[k], w[2 + k], 1e-5) << k;
      for (int k = 0; k < 3; k++) {
        EXPECT_NEAR(g.du[k], w[4 + k], 1e-5);  // the vectors replace the raw values
        EXPECT_NEAR(g.dv[k], w[7 + k], 1e-5);
      }
    }
  }
  StopSVecUnits();
}

// The surroundings of hand-set hits: the units (stopped after the vector
// goes), a fill vector and a bucket with settings of its own.
struct HandSetFill {
  struct Units {
    Units() { EXPECT_EQ(StartSVecUnits(), 1); }
    ~Units() { StopSVecUnits(); }
  } units;
  FillVector fv;
  RenderSettings rs{};
  std::unique_ptr<Bucket> bucket{new Bucket()};
  HandSetFill() { bucket->settings = &rs; }
};

// A hand-set ray: a triangle's straight down at (0.25, 0.25), a strand
// piece's along -x at height 0.5.
void AimHandSetRay(TraceRay *r, int kind) {
  r->direction[0] = kind == 2 ? -1.0 : 0.0;
  r->direction[2] = kind == 2 ? 0.0 : -1.0;
  r->origin[0] = kind == 2 ? 3.5f : 0.25f;
  r->origin[1] = kind == 2 ? 0.0f : 0.25f;
  r->origin[2] = kind == 2 ? 0.5f : 2.0f;
}

// Hand-set hits, one table: back faces on ordinary and UV-space surfaces,
// degenerate triangles, motion output, strand values and strand ends.
TEST(RayHitFill, HandSetHitsTable) {
  {
    HandSetFill hf;
    FillVector &fv = hf.fv;
    RenderSettings &rs = hf.rs;
    Bucket *bucket = hf.bucket.get();
    struct Case {
      const char *name;
      int kind;          // 3 triangle, 2 strand piece
      bool collinear;
      bool uvSpace;
      int back;
      uint32_t flags;
      bool motion;
      float v0, v1;      // along parameters of the strand ends
      float id1;         // identifier of vertex 1 (vertex 0 has 7)
      float length;      // strand length of vertex 0
    };
    const Case cases[] = {
        {"front face", 3, false, false, 0, 0u, false, 0, 0, 7, 1},
        {"back face turns the normals", 3, false, false, 1, 0u, false, 0, 0, 7, 1},
        {"back face with RAYf_BACKFACES keeps them", 3, false, false, 1, RAYf_BACKFACES, false, 0, 0, 7, 1},
        {"UV-space back face is a front face", 3, false, true, 1, 0u, false, 0, 0, 7, 1},
        {"collinear triangle takes the smooth normal", 3, true, false, 0, 0u, false, 0, 0, 7, 1},
        {"motion output blends the velocities", 3, false, false, 0, 0u, true, 0, 0, 7, 1},
        {"strand middle", 2, false, false, 0, 0u, false, 0.2f, 0.6f, 7, 2},
        {"strand root keeps the root tangent", 2, false, false, 0, 0u, false, 0.0f, 0.0f, 7, 2},
        {"unequal identifiers mix, zero length", 2, false, false, 0, 0u, false, 0.2f, 0.6f, 9, 0},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      rs.motionBlur = c.motion;
      GeoVert v[3] = {};
      float vel[3][3] = {{1, 0, 0}, {0, 2, 0}, {0, 0, 4}};
      float strand[3][5] = {{0.1f, c.v0, 7, c.length, 10}, {0.1f, c.v1, c.id1, c.length, 20}, {0.1f, c.v1, c.id1, c.length, 20}};
      const float tri[3][3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
      const float line[3][3] = {{0, 0, 0}, {1, 1, 0}, {2, 2, 0}};
      const float piece[3][3] = {{0, 0, 0}, {0, 0, 1}, {0, 0, 1}};
      const float smooth[3] = {0.6f, 0.0f, 0.8f};
      for (int i = 0; i < 3; i++) {
        memcpy(v[i].pos, c.kind == 2 ? piece[i] : (c.collinear ? line[i] : tri[i]), sizeof tri[0]);
        memcpy(v[i].base, v[i].pos, sizeof v[i].pos);
        memcpy(v[i].normal, c.kind == 2 ? piece[1] : smooth, sizeof smooth);
        v[i].motion = vel[i];
        v[i].radius = 0.5f;
        v[i].vf = c.kind == 2 ? strand[i] : nullptr;
      }
      if (c.kind == 2 && c.v0 <= 0.0f)
        v[0].normal[0] = 1.0f, v[0].normal[2] = 0.0f;  // a root tangent unlike the axis
      GeoSurface srf{};
      srf.flags4 = c.uvSpace ? GEOf4_UV_GEO_SRF : 0;
      GeoSegment seg{};
      seg.flags = (uint16_t)c.kind;
      TraceRay r{};
      r.bucket = bucket;
      r.flags = c.flags;
      AimHandSetRay(&r, c.kind);
      r.tFar = (c.kind == 2 ? 3.0f : 2.0f) + (c.back ? 1e-5f : 0.0f);
      r.hit.surface = &srf;
      r.hit.segment = &seg;
      r.hit.backFacing = c.back;
      for (int i = 0; i < 3; i++)
        r.hit.vertices[i] = &v[i];
      const float w[3] = {0.5f, 0.25f, 0.25f}, ws[3] = {0.5f, 0.5f, 0.0f};
      memcpy(r.hit.weights, c.kind == 2 ? ws : w, sizeof w);
      RayHitFill(&r, fv.vector);
      const SVPktSurfNormal *n = fv.nrm();
      const SVPktPosition *p = fv.pos();
      EXPECT_FLOAT_EQ(r.tFar, c.kind == 2 ? 3.0f : 2.0f);
      uint32_t side = c.uvSpace ? 0u : (uint32_t)c.back;
      EXPECT_EQ(fv.geo()->sideFlag, side);
      EXPECT_EQ(n->backFacing, side);
      float sign = side && !(c.flags & RAYf_BACKFACES) ? -1.0f : 1.0f;
      if (c.kind == 3 && !c.collinear) {
        EXPECT_EQ(n->gNorm[2], sign);
        EXPECT_FLOAT_EQ(n->wNorm0[0], sign * 0.6f);
        EXPECT_FLOAT_EQ(n->uNorm[2], sign * 0.8f);
      }
      if (c.collinear)
        for (int k = 0; k < 3; k++) {
          EXPECT_FLOAT_EQ(n->gNorm[k], smooth[k]);
          EXPECT_FLOAT_EQ(n->uNorm[k], smooth[k]);
          EXPECT_FLOAT_EQ(n->wNorm0[k], smooth[k]);
        }
      if (c.kind == 3) {
        EXPECT_EQ(p->wVel[0], c.motion ? 0.5 : 0.0);
        EXPECT_EQ(p->wVel[1], c.motion ? 0.5 : 0.0);
        EXPECT_EQ(p->wVel[2], c.motion ? 1.0 : 0.0);
        continue;
      }
      // The strand piece along +z, hit from +x at its middle (0.5, 0, 0.5).
      const SVPktParticle *ps = fv.ps();
      EXPECT_NEAR(p->wPos[0], 0.5, 1e-6);
      EXPECT_FLOAT_EQ(ps->implicitV, 0.5f * c.v0 + 0.5f * c.v1);
      EXPECT_FLOAT_EQ(ps->implicitU, 0.5f);  // the far side of the across angle
      EXPECT_EQ(ps->age, ps->implicitV);
      EXPECT_FLOAT_EQ(ps->ID, c.id1 == 7 ? 7.0f : 8.0f);
      EXPECT_FLOAT_EQ(ps->length, 15.0f);
      EXPECT_EQ(ps->implicitDeltaU, 0.0f);
      EXPECT_FLOAT_EQ(ps->implicitDpdv[2], c.length ? (c.v1 < c.v0 ? -0.5f : 0.5f) : 0.0f);
      // D x e = (-1, 0, 0) x (0, 0, 1) = (0, 1, 0), times radius x 2 pi.
      EXPECT_FLOAT_EQ(ps->implicitDpdu[1], 0.5f * (float)(2.0 * M_PI));
      EXPECT_FLOAT_EQ(n->gNorm[0], 1.0f);
      bool root = c.v0 <= 0.0f && c.v1 <= 0.0f;
      // At the root the stored root tangent (1, 0, 0) is taken and the
      // normal is not turned square to it; elsewhere the axis tangent.
      EXPECT_FLOAT_EQ(n->strandTangent[0], root ? 1.0f : 0.0f);
      EXPECT_FLOAT_EQ(n->strandTangent[2], root ? 0.0f : 1.0f);
      EXPECT_FLOAT_EQ(n->wNorm0[0], 1.0f);
    }
  }
}

// The object and rest positions of a hit, in the single-ray fill and in
// the deferred record, against the weighted sums of the corners they name:
// the reference positions where a corner has its own (a separate block),
// the positions where its reference is its position or missing, the
// undisplaced positions on a displaced surface; a strand piece blends its
// two ends alone, whatever the third weight says.
TEST(RayHitFill, ObjectAndRestPositionsFollowTheCornersReferences) {
  {
    HandSetFill hf;
    struct Case {
      const char *name;
      int kind;        // 3 triangle, 2 strand piece
      int refs[3];     // 0 reference at the position, 1 a block of its own, 2 none
      bool displaced;  // a displacement slice: the rest position from the bases
    };
    const Case cases[] = {
        {"references at the positions", 3, {0, 0, 0}, false},
        {"every corner its own reference", 3, {1, 1, 1}, false},
        {"only the first corner its own", 3, {1, 0, 0}, false},
        {"only the last corner its own", 3, {0, 0, 1}, false},
        {"no references", 3, {2, 2, 2}, false},
        {"no reference but on the middle corner, its own", 3, {2, 1, 2}, false},
        {"references at the positions, displaced", 3, {0, 0, 0}, true},
        {"own references, displaced", 3, {1, 1, 1}, true},
        {"strand piece, references at the positions", 2, {0, 0, 0}, false},
    };
    int dummySlice = 0;
    for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      const float tri[3][3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
      const float piece[3][3] = {{0, 0, 0}, {0, 0, 1}, {5, 7, 9}};  // the third corner far off
      float ref[3][3] = {{3, -1, 2}, {4, 0.5f, -2}, {-6, 2, 1}};
      GeoVert v[3] = {};
      for (int i = 0; i < 3; i++) {
        memcpy(v[i].pos, c.kind == 2 ? piece[i] : tri[i], sizeof v[i].pos);
        for (int k = 0; k < 3; k++)
          v[i].base[k] = v[i].pos[k] + 0.125f * (float)(i + k + 1);
        v[i].normal[2] = 1.0f;
        v[i].radius = 0.5f;
        v[i].ref = c.refs[i] == 0 ? v[i].pos : (c.refs[i] == 1 ? ref[i] : nullptr);
      }
      GeoSurface srf{};
      srf.displaceSlice = c.displaced ? (XObject)&dummySlice : nullptr;
      GeoSegment seg{};
      seg.flags = (uint16_t)c.kind;
      TraceRay r{};
      r.bucket = hf.bucket.get();
      AimHandSetRay(&r, c.kind);
      r.tFar = c.kind == 2 ? 3.0f : 2.0f;
      r.hit.surface = &srf;
      r.hit.segment = &seg;
      for (int i = 0; i < 3; i++)
        r.hit.vertices[i] = &v[i];
      const float w3[3] = {0.5f, 0.25f, 0.25f}, w2[3] = {0.5f, 0.5f, 0.25f};
      const float *w = c.kind == 2 ? w2 : w3;
      memcpy(r.hit.weights, w, sizeof r.hit.weights);
      const int n = c.kind == 2 ? 2 : 3;
      double object[3] = {0, 0, 0}, rest[3] = {0, 0, 0};
      for (int i = 0; i < n; i++)
        for (int k = 0; k < 3; k++) {
          const float o = c.refs[i] == 1 ? ref[i][k] : v[i].pos[k];
          object[k] += (double)w[i] * o;
          rest[k] += (double)w[i] * (c.displaced ? v[i].base[k] : o);
        }
      TraceRay single = r;
      RayHitFill(&single, hf.fv.vector);
      const SVPktPosition *p = hf.fv.pos();
      for (int k = 0; k < 3; k++) {
        EXPECT_NEAR(p->oPos[k], object[k], 1e-6) << k;
        EXPECT_NEAR(p->uPos[k], rest[k], 1e-6) << k;
      }
      DeferredSample d;
      memset(&d, 0x5a, sizeof d);
      d.mapValues = d.mapDerivativeLengths = nullptr;
      TraceRay deferred = r;
      RayHitFillDeferred(&deferred, &d);
      for (int k = 0; k < 3; k++) {
        EXPECT_EQ(d.objectPosition[k], (float)object[k]) << k;
        EXPECT_EQ(d.restPosition[k], (float)rest[k]) << k;
      }
    }
  }
}

// The clip checks of the clip-tested kernels: a clip shader's stencil of
// 0.5 drops the hit and gives back the far limit, 0.49 keeps it; near
// clipping at distance 1 removes a hit at view depth 0.5 and keeps one at 2,
// also on a placed surface, whose depth is the world one (its matrices the
// query's, not an earlier hit's).  The shader is a slice, evaluated on the
// level's sample vector: a run on anything else is not counted.
GV *gClipVector;
float gClipStencil;
int gClipRuns;
KxResult FakeClipShader(XObject self, GV *sample) {
  (void)self;
  if (sample != gClipVector)
    return 0;
  gClipRuns++;
  SVStencilPacket(sample)->stencilValue = gClipStencil;
  return 0;
}

TEST(RayHitClip, StencilAndNearClipping) {
  ASSERT_EQ(StartSVecUnits(), 1);
  {
    FillVector fv;
    gClipVector = fv.vector;
    XCOMMethod methods[4] = {nullptr, nullptr, nullptr, (XCOMMethod)FakeClipShader};
    XObjectPair shader = {methods, nullptr};
    RenderSettings rs{};
    rs.viewForward[2] = -1.0f;  // the camera at the origin looks down -z
    rs.clipDistance = 1.0f;
    Bucket *bucket = new Bucket();
    bucket->settings = &rs;
    bucket->depthVectors[0] = fv.vector;
    bucket->rayDepth = 0;
    struct Case {
      const char *name;
      uint8_t flags4;
      float stencil;
      float depth;     // of the triangle's plane
      bool clipping;   // the camera's near clipping
      bool hit;
      float scale = 1.0f;  // of a placed surface (object to world), 1: not placed
    };
    const Case cases[] = {
        {"stencil 0.5 cuts the hit away", GEOf4_CLIP_SHADER, 0.5f, 2.0f, false, false},
        {"stencil 0.49 keeps it", GEOf4_CLIP_SHADER, 0.49f, 2.0f, false, true},
        {"near clipping at 1 removes depth 0.5", GEOf4_CLIPPED, 0.0f, 0.5f, true, false},
        {"near clipping at 1 keeps depth 2", GEOf4_CLIPPED, 0.0f, 2.0f, true, true},
        {"near clipping off keeps depth 0.5", GEOf4_CLIPPED, 0.0f, 0.5f, false, true},
        {"a clipped point is not shaded", GEOf4_CLIP_SHADER | GEOf4_CLIPPED, 0.0f, 0.5f, true, false},
        {"placed x4: object depth 0.5 is world 2, kept", GEOf4_CLIPPED, 0.0f, 0.5f, true, true, 4.0f},
        {"placed x4: object depth 0.2 is world 0.8, removed", GEOf4_CLIPPED, 0.0f, 0.2f, true, false, 4.0f},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      rs.clipping = c.clipping ? 1.0f : 0.0f;
      gClipStencil = c.stencil;
      gClipRuns = 0;
      Soup soup(3);
      const float tri[3][3] = {{-1, -1, 0}, {1, -1, 0}, {0, 1, 0}};
      for (int i = 0; i < 3; i++) {
        memcpy(soup.verts[i].pos, tri[i], sizeof tri[0]);
        soup.verts[i].pos[2] = -c.depth;
      }
      soup.Index(3);
      GeoSurface srf{};
      srf.flags4 = c.flags4;
      srf.stencilSlice = &shader;
      if (c.scale != 1.0f)
        srf.flags0 = GEOf0_HAS_XFRM;
      GeoSegment seg{};
      seg.flags = 3;
      float o[3] = {0.0f, 0.0f, 0.0f};
      double d[3] = {0.0, 0.0, -1.0 / c.scale};  // in the surface's space
      TraceRay r;
      InitRay(&r, o, d, 0u);
      // As the walk leaves them inside the placed surface, after a hit
      // elsewhere that recorded the identity.
      for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) {
          r.objectToWorld[i][j] = i == j ? c.scale : 0.0;
          r.worldToObject[i][j] = i == j ? 1.0 / c.scale : 0.0;
          r.hit.objectToWorld[i][j] = r.hit.worldToObject[i][j] = i == j;
        }
      r.tFar = 10.0f;
      r.bucket = bucket;
      r.surface = r.hitSurface = &srf;
      r.segment = &seg;
      EXPECT_EQ(RayKernelTriangleClipped(&r, soup.entries.data(), 1), 0);
      EXPECT_EQ(r.hit.surface != nullptr, c.hit);
      EXPECT_FLOAT_EQ(r.tFar, c.hit ? c.depth * c.scale : 10.0f);
      EXPECT_EQ(gClipRuns, (c.flags4 & GEOf4_CLIP_SHADER) && !(c.clipping && c.depth < 1.0f) ? 1 : 0);
      if (c.flags4 & GEOf4_CLIP_SHADER) {
        // The level's sample was filled for the shader: the hit and its normal.
        EXPECT_EQ(fv.pos()->wPos[2], -(double)c.depth);
        EXPECT_EQ(fv.nrm()->wNorm[2], 1.0f);
      }
    }
    delete bucket;
  }
  StopSVecUnits();
}

// scipy and shapely: of lens points (x, y) for n blades (0: a disk) of
// radius R, the fraction inside the regular n-gon (or disk) grown by 1e-4 R,
// the KS p-value of r^2 / R^2 against the uniform law (disks), and the
// mean r^2 with its three-sigma band around the shape's second moment
// (R^2 (2 + cos(2 pi / n)) / 6 for the n-gon, R^2 / 2 for the disk).
const char *const kPyLens = R"PY(
import sys, numpy as np
from scipy import stats
from shapely.geometry import Point, Polygon
d = np.array(sys.stdin.read().split(), dtype=np.float64)
n, R, rot = int(d[0]), d[1], d[2]
xy = d[3:].reshape(-1, 2)
if n > 2:
    a = rot + 2 * np.pi * np.arange(n) / n   # corners where the blades meet
    shape = Polygon(np.column_stack([R * np.sin(a), R * np.cos(a)])).buffer(1e-4 * R)
    moment = R * R * (2 + np.cos(2 * np.pi / n)) / 6
else:
    shape = Point(0, 0).buffer(R * (1 + 1e-4), 256)
    moment = R * R / 2
inside = np.mean([shape.contains(Point(p)) for p in xy])
r2 = (xy ** 2).sum(1)
p = stats.kstest(r2 / (R * R), 'uniform').pvalue if n <= 2 else 1.0
sigma = r2.std() / np.sqrt(len(r2))
print(inside, p, abs(r2.mean() - moment) / sigma)
)PY";

// The lens samples of many pixels: inside the aperture, r^2 uniform on the
// disk at bias 0.5, and the shape's second moment within three sigma.
TEST(CameraRays, LensSamplesFillTheApertureEvenly) {
  for (int blades : {0, 5, 6}) {
    SCOPED_TRACE(blades);
    Camera cam;
    cam.Iris(blades, 0.3f);
    cam.s.aaSamples = 64;
    std::vector<double> in = {(double)blades, (double)cam.b->lensRadius, (double)cam.s.irisRotation};
    for (int px = 0; px < 40; px++)
      for (int i = 0; i < 64; i++) {
        cam.b->sampleIndex = i;
        cam.b->pixelX = 7 * px, cam.b->pixelY = 3 * px;
        SVPktRay ray{};
        PixelToRay(cam.b, (float)(px % 160), (float)(px % 120), &ray, 1);
        in.push_back(cam.b->lensOffset[0]);
        in.push_back(cam.b->lensOffset[1]);
      }
    std::string text;
    AppendNumbers(&text, in.data(), in.size());
    std::vector<double> got = RunPythonOracle(kPyLens, text);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], 1.0);
    EXPECT_GT(got[1], 0.01);
    EXPECT_LT(got[2], 3.0);
  }
}

// ---- Traversal of the geometry cache ------------------------------------------------------

// numpy: the nearest two-sided hit over world triangles tagged (surface,
// triangle) by brute force, and 1 where the comparison is left out (within
// 1e-4 barycentric of an edge, or a second hit within 1e-6 relative).
const char *const kPyBrute = R"PY(
import sys, numpy as np
np.seterr(all='ignore')
d = np.array(sys.stdin.read().split(), dtype=np.float64)
nt = int(d[0]); T = d[1:1 + 11 * nt].reshape(nt, 11)
tag = T[:, :2]; P = T[:, 2:].reshape(nt, 3, 3)
R = d[1 + 11 * nt:].reshape(-1, 6)
p0 = P[:, 0]; e1 = P[:, 1] - p0; e2 = P[:, 2] - p0
# Moller-Trumbore with its triple products split into ray and triangle
# factors, so that each is one matrix product over all pairs:
# det = d.(e2 x e1), u det = e2.(o x d) - d.(e2 x p0),
# v det = e1.(d x o) - d.(p0 x e1), t det = (o - p0).(e1 x e2).
n = np.cross(e1, e2); a = np.cross(e2, p0); b = np.cross(p0, e1); np0 = (n * p0).sum(-1)
out = []
for c in range(0, len(R), 256):
    O = R[c:c + 256, :3]; D = R[c:c + 256, 3:]; OD = np.cross(O, D)
    det = -(D @ n.T)
    with np.errstate(all='ignore'):
        u = (OD @ e2.T - D @ a.T) / det; v = (-(OD @ e1.T) - D @ b.T) / det
        t = (O @ n.T - np0[None]) / det
    ok = (np.abs(det) > 1e-12) & (u >= 0) & (v >= 0) & (u + v <= 1) & (t >= 1e-4)
    key = np.where(ok, np.where(det > 0, t, t + 1e-5), np.inf)
    rows = np.arange(key.shape[0]); j = np.argmin(key, axis=1)
    best = key[rows, j]; hit = np.isfinite(best)
    uj, vj = u[rows, j], v[rows, j]
    skip = np.minimum(np.minimum(uj, vj), 1 - uj - vj) < 1e-4
    if key.shape[1] > 1:
        key[rows, j] = np.inf
        sec = key.min(axis=1)
        skip |= np.isfinite(sec) & (sec - best <= 1e-6 * np.abs(best) + 1e-6)
    res = np.stack([np.where(hit, tag[j, 0], -1), np.where(hit, tag[j, 1], -1),
                    np.where(hit, t[rows, j], 0), np.where(hit & skip, 1, 0)], axis=1)
    out.append(res.ravel())
print(' '.join(repr(float(x)) for x in np.concatenate(out)))
)PY";

// scipy: the rotation of 0.9 rad about (1, -2, 0.5), scaled by 0.6.
const char *const kPyRotation = R"PY(
import numpy as np
from scipy.spatial.transform import Rotation
axis = np.array([1.0, -2.0, 0.5]); axis /= np.linalg.norm(axis)
m = 0.6 * Rotation.from_rotvec(0.9 * axis).as_matrix()
print(' '.join(repr(float(x)) for x in m.ravel()))
)PY";

struct Mesh {
  std::vector<float> tri;  // 9 per triangle
  void Quad(const float a[3], const float b[3], const float c[3], const float d[3]) {
    for (const float *p : {a, b, c, a, c, d})
      tri.insert(tri.end(), p, p + 3);
  }
};

Mesh CubeOnPlane(Mesh *plane) {
  const float P[4][3] = {{-5, -5, 0}, {5, -5, 0}, {5, 5, 0}, {-5, 5, 0}};
  plane->Quad(P[0], P[1], P[2], P[3]);
  Mesh cube;
  float c[8][3];
  for (int i = 0; i < 8; i++)
    c[i][0] = i & 1 ? 1.0f : -1.0f, c[i][1] = i & 2 ? 1.0f : -1.0f, c[i][2] = i & 4 ? 2.0f : 0.0f;
  const int f[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
  for (auto &q : f)
    cube.Quad(c[q[0]], c[q[1]], c[q[2]], c[q[3]]);
  return cube;
}

// Embree's instanced scene of the same surfaces: one geometry per root.
struct EmbreeScene {
  RTCDevice device = rtcNewDevice(nullptr);
  RTCScene scene = rtcNewScene(device);
  std::vector<RTCScene> meshes;
  RTCScene Mesh(const std::vector<float> &tri) {
    RTCScene sc = rtcNewScene(device);
    size_t n = tri.size() / 9;
    RTCGeometry g = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_TRIANGLE);
    float *vb = (float *)rtcSetNewGeometryBuffer(g, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3, 12, 3 * n);
    memcpy(vb, tri.data(), tri.size() * sizeof(float));
    unsigned *ib = (unsigned *)rtcSetNewGeometryBuffer(g, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3, 12, n);
    for (size_t i = 0; i < 3 * n; i++)
      ib[i] = (unsigned)i;
    rtcCommitGeometry(g);
    rtcAttachGeometry(sc, g);
    rtcReleaseGeometry(g);
    rtcCommitScene(sc);
    meshes.push_back(sc);
    return sc;
  }
  void Place(RTCScene mesh, const double m[3][3], const float t[3]) {
    RTCGeometry g = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_INSTANCE);
    rtcSetGeometryInstancedScene(g, mesh);
    float x[12];  // column major 3 x 4
    for (int c = 0; c < 3; c++)
      for (int r = 0; r < 3; r++)
        x[3 * c + r] = (float)m[r][c];
    for (int r = 0; r < 3; r++)
      x[9 + r] = t[r];
    rtcSetGeometryTransform(g, 0, RTC_FORMAT_FLOAT3X4_COLUMN_MAJOR, x);
    rtcCommitGeometry(g);
    rtcAttachGeometry(scene, g);
    rtcReleaseGeometry(g);
  }
  ~EmbreeScene() {
    rtcReleaseScene(scene);
    for (RTCScene m : meshes)
      rtcReleaseScene(m);
    rtcReleaseDevice(device);
  }
  // instance index (geomID of the top scene) and primitive, or -1.
  int Hit(const float o[3], const float d[3], int *prim, float *t) {
    RTCIntersectContext ctx;
    rtcInitIntersectContext(&ctx);
    RTCRayHit rh{};
    rh.ray.org_x = o[0], rh.ray.org_y = o[1], rh.ray.org_z = o[2];
    rh.ray.dir_x = d[0], rh.ray.dir_y = d[1], rh.ray.dir_z = d[2];
    rh.ray.tnear = 1e-4f, rh.ray.tfar = INFINITY, rh.ray.mask = ~0u;
    rh.hit.geomID = rh.hit.instID[0] = RTC_INVALID_GEOMETRY_ID;
    rtcIntersect1(scene, &ctx, &rh);
    if (rh.hit.geomID == RTC_INVALID_GEOMETRY_ID)
      return -1;
    *prim = (int)rh.hit.primID, *t = rh.ray.tfar;
    return (int)rh.hit.instID[0];
  }
};

// The scenes in both hierarchy forms, with a translated and a rotated,
// scaled instance: the nearest hit (surface, triangle, distance) equals
// numpy's brute force and Embree's instanced scene; the hit holds the
// matrices of its surface (the identity on the plane, after rays that met
// instances first); every walk leaves the query's geometry as it was, bit
// for bit; an opacity query ends early on exactly the rays that hit.
TEST(RayTraverse, ScenesMatchNumpyAndEmbree) {
  std::vector<double> rot = RunPythonOracle(kPyRotation, "");
  ASSERT_EQ(rot.size(), 9u);
  const double ident[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  double rm[3][3];
  for (int i = 0; i < 9; i++)
    rm[i / 3][i % 3] = rot[i];
  std::mt19937 rng(79);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  Mesh plane;
  Mesh cube = CubeOnPlane(&plane);
  Mesh soup;
  for (int i = 0; i < 3000; i++) {
    float c[3] = {3 * u(rng), 3 * u(rng), 2 + 2 * u(rng)};
    for (int k = 0; k < 9; k++)
      soup.tri.push_back(c[k % 3] + 0.15f * u(rng));
  }
  struct Case {
    const char *name;
    bool flat;
    bool soup;
    TraceScene::Cut cut;
  };
  const Case cases[] = {{"cube on a plane, flat", true, false, TraceScene::Cut::kRuns},
                        {"cube on a plane, linked", false, false, TraceScene::Cut::kRuns},
                        {"soup, flat", true, true, TraceScene::Cut::kRuns},
                        {"soup, linked", false, true, TraceScene::Cut::kRuns},
                        {"soup in octree cells, flat", true, true, TraceScene::Cut::kCells},
                        {"soup in octree cells, linked", false, true, TraceScene::Cut::kCells}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Mesh &m = c.soup ? soup : cube;
    TraceScene scene(c.flat);
    EmbreeScene embree;
    GeoSurface *base = scene.AddSurface(plane.tri.data(), plane.tri.size() / 9, 512);
    GeoSurface *mesh = scene.AddSurface(m.tri.data(), m.tri.size() / 9, 512, false, c.cut);
    // Every triangle in one segment, the soup's in several of either cut.
    size_t held = 0;
    for (const GeoSegment *g = (const GeoSegment *)mesh->segments; g; g = g->next)
      held += (size_t)g->nPols;
    EXPECT_EQ(held, m.tri.size() / 9);
    EXPECT_GT(mesh->nSegs, c.soup ? 4 : 0);
    const float move[3] = {4.0f, -1.0f, 0.5f}, turn[3] = {-3.0f, 2.0f, 1.0f}, none[3] = {0, 0, 0};
    GeoSurface *inst[3] = {scene.AddInstance(mesh, ident, none), scene.AddInstance(mesh, ident, move),
                           scene.AddInstance(mesh, rm, turn)};
    scene.Finish();
    RTCScene ep = embree.Mesh(plane.tri), em = embree.Mesh(m.tri);
    embree.Place(ep, ident, none);
    embree.Place(em, ident, none);
    embree.Place(em, ident, move);
    embree.Place(em, rm, turn);
    rtcCommitScene(embree.scene);
    const GeoSurface *bySurface[4] = {base, inst[0], inst[1], inst[2]};
    // World triangles for numpy, tagged (surface 0 to 3, triangle).
    std::vector<double> in;
    size_t nt = plane.tri.size() / 9 + 3 * (m.tri.size() / 9);
    in.push_back((double)nt);
    auto put = [&](int tagS, const std::vector<float> &tri, const double (*mm)[3], const float *t) {
      for (size_t i = 0; i < tri.size() / 9; i++) {
        in.push_back(tagS), in.push_back((double)i);
        for (int v = 0; v < 3; v++)
          for (int r = 0; r < 3; r++) {
            const float *p = &tri[9 * i + 3 * v];
            in.push_back(mm[r][0] * p[0] + mm[r][1] * p[1] + mm[r][2] * p[2] + t[r]);
          }
      }
    };
    put(0, plane.tri, ident, none);
    put(1, m.tri, ident, none);
    put(2, m.tri, ident, move);
    put(3, m.tri, rm, turn);
    const size_t rays = c.soup ? 2000 : 4000;
    std::vector<float> R(6 * rays);
    for (size_t r = 0; r < rays; r++) {
      float o[3] = {8 * u(rng), 8 * u(rng), 4 + 3 * u(rng)}, to[3] = {5 * u(rng), 5 * u(rng), 2 * u(rng) + 1};
      for (int k = 0; k < 3; k++)
        R[6 * r + k] = o[k], R[6 * r + 3 + k] = to[k] - o[k];
      if (r % 7 == 0)
        R[6 * r + 3] = 0.0f;  // an axis-parallel component
      if (r % 11 == 0)
        R[6 * r + 4] = -0.0f;
    }
    for (float x : R)
      in.push_back(x);
    std::string text;
    AppendNumbers(&text, in.data(), in.size());
    std::vector<double> want = RunPythonOracle(kPyBrute, text);
    ASSERT_EQ(want.size(), 4 * rays);
    const double *matrices[4][2] = {{&ident[0][0], &ident[0][0]}};
    for (int k = 1; k < 4; k++)
      matrices[k][0] = &inst[k - 1]->xfrm0.m[0][0], matrices[k][1] = &inst[k - 1]->invXfrm0.m[0][0];
    size_t compared = 0, hits = 0, bad = 0, badEmbree = 0, moved = 0, badOpacity = 0, badMatrices = 0,
           planeAfterInstance = 0;
    for (size_t r = 0; r < rays; r++) {
      const float *o = &R[6 * r], *d = &R[6 * r + 3];
      TraceRay q;
      scene.Trace(&q, o, d, 0u);
      // The geometry after the walk against a freshly set up query.
      TraceRay setup;
      memset(&setup, 0, sizeof setup);
      scene.Trace(&setup, o, d, 0u, -1.0f);  // far limit below 0: nothing entered
      if (memcmp(q.origin, setup.origin, sizeof q.origin) || memcmp(q.direction, setup.direction, sizeof q.direction) ||
          memcmp(q.inverseDirection, setup.inverseDirection, sizeof q.inverseDirection) ||
          memcmp(q.slabIndex, setup.slabIndex, sizeof q.slabIndex) || q.octant != setup.octant)
        moved++;
      int gotS = -1;
      for (int k = 0; k < 4; k++)
        if (q.hit.surface == bySurface[k])
          gotS = k;
      int64_t gotT = q.hit.surface ? scene.Triangle(q.hit.vertices[0]) : -1;
      if (gotS >= 0 && (memcmp(q.hit.objectToWorld, matrices[gotS][0], sizeof q.hit.objectToWorld) ||
                        memcmp(q.hit.worldToObject, matrices[gotS][1], sizeof q.hit.worldToObject)))
        badMatrices++;
      // The query still holds an instance's matrices: it entered one before.
      planeAfterInstance += gotS == 0 && !isnan(q.objectToWorld[0][0]);
      double t = q.tFar - (q.hit.backFacing ? 1e-5 : 0.0);
      TraceRay oq;
      int32_t ended = scene.Trace(&oq, o, d, RAYf_OPACITY);
      if ((ended == 1) != (q.hit.surface != nullptr) || (ended && oq.tFar != 1e-12f))
        badOpacity++;
      if (want[4 * r + 3] != 0.0)
        continue;
      compared++;
      int wantS = (int)want[4 * r];
      if (wantS >= 0)
        hits++;
      if (gotS != wantS || gotT != (int64_t)want[4 * r + 1] ||
          (wantS >= 0 && fabs(t - want[4 * r + 2]) > 1e-5 * want[4 * r + 2]))
        bad++;
      int prim = -1;
      float te = 0;
      int e = embree.Hit(o, d, &prim, &te);
      if (e != gotS || (e >= 0 && (prim != gotT || fabs(t - te) > 1e-4 * te)))
        badEmbree++;
    }
    EXPECT_GT(hits, compared / 4);
    EXPECT_EQ(bad, 0u) << "of " << compared;
    EXPECT_LE(badEmbree, compared / 500) << "of " << compared;
    EXPECT_EQ(moved, 0u);
    EXPECT_EQ(badOpacity, 0u);
    EXPECT_EQ(badMatrices, 0u);
    EXPECT_GT(planeAfterInstance, 0u);
  }
}

// Shadow rays that start on a surface, as a light's are: from points of
// the floor of the cube on a plane (one surface of both, as the render
// collects a mesh, in both hierarchy forms, and instanced at two places),
// toward a light above the scene and one beside the cube, so that the cube
// lies beyond the light for some rays, with the origin on the floor's
// plane and below it so that the floor lies at half, one and a half and
// three times the near limit along the ray: an opacity query ends on
// exactly the rays numpy's brute force finds a triangle at or beyond the
// near limit and at or before the light (rays whose hits lie within a
// rounding of an edge, of each other or of the light are left out).
TEST(RayTraverse, ShadowRaysFromASurfaceEndAsTheBruteForceSays) {
  Mesh plane;
  Mesh both = CubeOnPlane(&plane);
  both.tri.insert(both.tri.begin(), plane.tri.begin(), plane.tri.end());
  const size_t nt = both.tri.size() / 9;
  const double ident[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  const float none[3] = {0, 0, 0}, move[3] = {20.0f, -3.0f, 1.0f};
  const float lights[2][3] = {{3.0f, 2.0f, 9.0f}, {1.6f, 0.4f, 0.7f}};
  const float heights[4] = {0.0f, 0.5f, 1.5f, 3.0f};  // the floor's distance along the ray, in near limits
  std::mt19937 rng(31);
  std::uniform_real_distribution<float> u(-4.8f, 4.8f);
  for (bool flat : {true, false}) {
    SCOPED_TRACE(flat ? "flat" : "linked");
    TraceScene scene(flat);
    GeoSurface *mesh = scene.AddSurface(both.tri.data(), nt, 4096, false, TraceScene::Cut::kCells);
    scene.AddInstance(mesh, ident, none);
    scene.AddInstance(mesh, ident, move);
    scene.Finish();
    std::vector<double> in = {(double)(2 * nt)};
    for (int at = 0; at < 2; at++)
      for (size_t i = 0; i < nt; i++) {
        in.push_back(at), in.push_back((double)i);
        for (int k = 0; k < 9; k++)
          in.push_back((double)(both.tri[9 * i + k] + (at ? move[k % 3] : 0.0f)));
      }
    std::vector<float> R;
    for (int i = 0; i < 600; i++) {
      const int at = i & 1;
      const float x = u(rng), y = u(rng);
      for (const float *l : lights)
        for (float h : heights) {
          float d[3] = {l[0] - x, l[1] - y, l[2]};
          const float o[3] = {x + (at ? move[0] : 0.0f), y + (at ? move[1] : 0.0f),
                              -h * 1e-4f * d[2] + (at ? move[2] : 0.0f)};
          R.insert(R.end(), o, o + 3);
          R.insert(R.end(), d, d + 3);
        }
    }
    const size_t rays = R.size() / 6;
    for (float x : R)
      in.push_back(x);
    std::string text;
    AppendNumbers(&text, in.data(), in.size());
    const std::vector<double> want = RunPythonOracle(kPyBrute, text);
    ASSERT_EQ(want.size(), 4 * rays);
    size_t compared = 0, blocked = 0, byTheFloor = 0, bad = 0;
    for (size_t r = 0; r < rays; r++) {
      const double *w = &want[4 * r];
      if (w[3] != 0.0 || (w[0] >= 0.0 && fabs(w[2] - 1.0) < 1e-5))
        continue;
      const bool wantBlocked = w[0] >= 0.0 && w[2] <= 1.0;
      compared++;
      blocked += wantBlocked;
      byTheFloor += wantBlocked && w[2] < 1e-3;
      TraceRay q;
      const int32_t ended = scene.Trace(&q, &R[6 * r], &R[6 * r + 3], RAYf_OPACITY | RAYf_SHADOW, 1.0f);
      if ((ended == 1) != wantBlocked && bad++ < 5)
        ADD_FAILURE() << "ray " << r << " from " << R[6 * r] << " " << R[6 * r + 1] << " " << R[6 * r + 2]
                      << ": ended " << ended << ", want " << wantBlocked << " (t " << w[2] << ")";
    }
    EXPECT_GT(compared, rays * 9 / 10);
    EXPECT_GT(blocked, compared / 4);
    EXPECT_GT(byTheFloor, compared / 8);
    EXPECT_LT(blocked, compared * 3 / 4);
    EXPECT_EQ(bad, 0u) << "of " << compared;
  }
}

// The slab test in numpy's float32 arithmetic (the query's rounding: each
// distance (plane - origin) x inverse, the inverse 1 / direction rounded
// to float, a zero component replaced as the query does): boxes flat and
// proper on a grid of small coordinates, rays aimed at their corners,
// edges and faces and just beside them from outside, inside and on their
// planes, so that entries and exits tie, with near and far limits at and
// around the entries and exits, the near limit also below 0.  Each case:
// box (min, max), origin, direction, near, far, hit (the latest entry at or
// before the earliest exit and at or before far, the exit strictly after
// near), then the one-ray walk's node test's answer and entry: the entry
// clamped at near, the exit at far, entered when the entry is at or before
// the exit; last the answer with the entry clamped at 0 (the batch walk's
// sorting of its rays).
const char *const kPyBoxSlabs = R"PY(
import random
import numpy as np
f = np.float32
random.seed(5)
vals = [-1.0, 0.0, 1.0, 2.0]
origins = [-2.0, -1.0, -0.5, 0.0, 0.5, 1.0, 1.5, 2.0, 3.0]
limits = [(0.0, 1e16), (0.0, 1.0), (0.5, 1.0), (1.0, 2.0), (0.0, 0.5), (1.5, 3.0), (0.25, 0.75), (-1.0, 1.0),
          (-0.5, 2.0)]
out, n = [], 0
while n < 6000:
    lo = [random.choice(vals) for k in range(3)]
    hi = [l + random.choice([0.0, 0.0, 1.0, 2.0]) for l in lo]
    o = [random.choice(origins) for k in range(3)]
    at = [random.choice([lo[k], hi[k], 0.5 * (lo[k] + hi[k]), lo[k] - 0.25, hi[k] + 0.25]) for k in range(3)]
    scale = random.choice([1.0, 0.5, 2.0, 0.75])
    d = [float(f((at[k] - o[k]) * scale)) for k in range(3)]
    if random.random() < 0.15:
        d = [-x for x in d]  # away from the box: behind the origin
    if random.random() < 0.1:
        d[random.randrange(3)] = -0.0
    if all(x == 0.0 for x in d):
        continue
    near, far = random.choice(limits)
    t1, t2 = [], []
    for k in range(3):
        dk = d[k] if d[k] != 0.0 else 1e-12
        inv = f(1.0 / dk)
        a, b = f(f(lo[k]) - f(o[k])) * inv, f(f(hi[k]) - f(o[k])) * inv
        t1.append(a if dk >= 0.0 else b)
        t2.append(b if dk >= 0.0 else a)
    hit = max(t1) <= min(t2) and max(t1) <= f(far) and min(t2) > f(near)
    entry = max([f(near)] + t1)
    node = entry <= min([f(far)] + t2)
    node0 = max([f(0.0)] + t1) <= min([f(far)] + t2)
    out += lo + hi + o + d + [near, far, 1.0 if hit else 0.0, 1.0 if node else 0.0, float(entry), 1.0 if node0 else 0.0]
    n += 1
print(' '.join(repr(float(x)) for x in out))
)PY";

const size_t kBoxSlabColumns = 18;

// A case of kPyBoxSlabs at c: its box, origin and direction, and the query
// of that ray with the case's limits.
static void BoxSlabCase(const double *c, float box[6], float o[3], float d[3], TraceRay *q) {
  for (int k = 0; k < 6; k++)
    box[k] = (float)c[k];
  for (int k = 0; k < 3; k++)
    o[k] = (float)c[6 + k], d[k] = (float)c[9 + k];
  InitTraceQuery(q, o, d, 0u, (float)c[13]);
  q->tNear = (float)c[12];
}

// The box test of surfaces and segments (raywalk.h BoxHit, both walks):
// entry at or before far, exit strictly after near; a ray touching a face,
// edge or corner, or meeting the box at its near or far limit, as the
// exact slabs say.  The form that tests the exit first (a surface visit's)
// answers alike.
TEST(RayTraverse, BoxTestMatchesExactSlabs) {
  const std::vector<double> c = RunPythonOracle(kPyBoxSlabs, "");
  ASSERT_EQ(c.size(), 6000u * kBoxSlabColumns);
  size_t hits = 0, bad = 0;
  for (size_t i = 0; i < c.size(); i += kBoxSlabColumns) {
    alignas(8) float box[6];
    float o[3], d[3];
    TraceRay q;
    BoxSlabCase(&c[i], box, o, d, &q);
    const int want = c[i + 14] != 0.0;
    hits += (size_t)want;
    const int got[2] = {raywalk::BoxHit(box, &q), raywalk::BoxFacesHit<true>(raywalk::BoxFacesOf(box, &q), &q)};
    for (int f = 0; f < 2; f++)
      if (got[f] != want && bad++ < 5)
        ADD_FAILURE() << (f ? "exit first: " : "") << "box " << box[0] << " " << box[1] << " " << box[2] << " .. "
                      << box[3] << " " << box[4] << " " << box[5] << ", origin " << o[0] << " " << o[1] << " " << o[2]
                      << ", direction " << d[0] << " " << d[1] << " " << d[2] << ", limits " << q.tNear << " "
                      << q.tFar << ": want " << want;
  }
  EXPECT_GT(hits, 6000u / 20);
  EXPECT_EQ(bad, 0u);
}

// The one-ray walk's node test (raywalk.h NodeLanesWithin) over the
// exact-slab table: a child box in lane 1 beside three empty lanes is
// entered, with its entry, as the slabs say with the entry clamped at the
// near limit: a box the ray leaves before it starts is passed over, one it
// leaves at exactly its start is entered, and under a near limit below 0 a
// box behind the origin that the ray leaves at or after that limit is
// entered, as the surface and segment box tests enter it (the test with the
// entry clamped at 0, NodeLanes, answers otherwise for some of each).  The
// empty lanes are never entered, and the walk from the node meets the
// child, a leaf, just when the test enters it, with the ray's terms of
// either form (the inverse direction as it is, or negated for the walks
// built with the VEX encoding).  The tests with the entry clamped at 0, of
// one ray and the batch walk's from the planes less the origin (the same
// floats), enter it as the slabs say too.
TEST(RayTraverse, NodeTestOfOneRayClampsTheEntryAtTheNearLimit) {
  const std::vector<double> c = RunPythonOracle(kPyBoxSlabs, "");
  ASSERT_EQ(c.size(), 6000u * kBoxSlabColumns);
  GeoPackedNode *n = (GeoPackedNode *)aligned_alloc(64, sizeof(GeoPackedNode));
  memset(n, 0, sizeof *n);
  size_t entered = 0, leftBeforeStart = 0, behind = 0, bad = 0;
  for (size_t i = 0; i < c.size(); i += kBoxSlabColumns) {
    alignas(8) float box[6];
    float o[3], d[3];
    TraceRay q;
    BoxSlabCase(&c[i], box, o, d, &q);
    float *planes[6] = {n->minX, n->minY, n->minZ, n->maxX, n->maxY, n->maxZ};
    for (int k = 0; k < 6; k++)
      for (int l = 0; l < 4; l++)
        planes[k][l] = l == 1 ? box[k] : k < 3 ? GEO_EMPTY_MIN : GEO_EMPTY_MAX;
    n->child[1] = 7;
    n->count[1] = 1;
    raywalk::NodeRay nr;
    raywalk::NodeRaySet(&nr, &q);
    raywalk::NodeRayNeg nn;
    raywalk::NodeRaySet(&nn, &q);
    float entries[4];
    const bool want = c[i + 15] != 0.0;
    const float wantEntry = (float)c[i + 16];
    /* Both forms of the ray's terms: the walk, the lanes and the entry. */
    auto walk = [&](const auto *terms, const char *form) {
      bool met = false;
      raywalk::WalkFlatFrom(&q, terms, n, 0, [&](uint32_t first, uint32_t count) {
        met = met || (first == 7 && count == 1);
        return false;
      });
      if (met != want && bad++ < 5)
        ADD_FAILURE() << "case " << i / kBoxSlabColumns << form << ": the walk met the leaf " << met << ", want "
                      << want;
      const int got = raywalk::NodeLanesWithin(n, terms, q.tNear, q.tFar, entries);
      if ((got != (want ? 2 : 0) || (want && entries[1] != wantEntry)) && bad++ < 5)
        ADD_FAILURE() << "case " << i / kBoxSlabColumns << form << ": lanes 0x" << std::hex << got << std::dec
                      << ", entry " << entries[1] << "; want " << want << ", entry " << wantEntry << " (limits "
                      << q.tNear << " " << q.tFar << ")";
    };
    walk(&nr, "");
    walk(&nn, " (negated terms)");
    entered += want;
    const bool fromZero = raywalk::NodeLanes(n, &nr, q.tFar, entries) == 2;
    float rel[24];
    raywalk::SlabPlanesFromOrigin(n, &nr, rel);
    const bool wantFromZero = c[i + 17] != 0.0, batchFromZero = raywalk::SlabPlaneLanes(rel, &nr, q.tFar) == 2;
    if ((fromZero != wantFromZero || batchFromZero != wantFromZero) && bad++ < 5)
      ADD_FAILURE() << "case " << i / kBoxSlabColumns << ": entered from 0 " << fromZero << ", in the batch's form "
                    << batchFromZero << "; want " << wantFromZero;
    leftBeforeStart += !want && fromZero;
    behind += want && !fromZero && q.tNear < 0.0f;
  }
  free(n);
  EXPECT_GT(entered, 6000u / 20);
  EXPECT_GT(leftBeforeStart, 20u);
  EXPECT_GT(behind, 10u);
  EXPECT_EQ(bad, 0u);
}

// A box test taken after a passed one (raywalk.h BoxHitAfter: a plain
// surface's sole segment takes the surface's test when its box is the same
// floats): over the exact-slab table, each passed box's faces against the
// same box and against the box with any one plane moved by one ulp either
// way answer as the full test, and some of those moves change the answer.
TEST(RayTraverse, BoxTestAfterAPassedBoxAnswersAsTheFullTest) {
  const std::vector<double> c = RunPythonOracle(kPyBoxSlabs, "");
  ASSERT_EQ(c.size(), 6000u * kBoxSlabColumns);
  size_t flips = 0, bad = 0;
  for (size_t i = 0; i < c.size(); i += kBoxSlabColumns) {
    alignas(8) float box[6];
    float o[3], d[3];
    TraceRay q;
    BoxSlabCase(&c[i], box, o, d, &q);
    if (!raywalk::BoxHit(box, &q))
      continue;
    const raywalk::BoxBounds passed = raywalk::BoxBoundsOf(box);
    for (int m = 0; m < 13; m++) {
      alignas(8) float moved[6];
      memcpy(moved, box, sizeof moved);
      if (m < 12)
        moved[m / 2] = nextafterf(box[m / 2], m & 1 ? INFINITY : -INFINITY);
      const int want = raywalk::BoxHit(moved, &q);
      flips += (size_t)!want;
      if (raywalk::BoxHitAfter(moved, &q, passed) != want && bad++ < 5)
        ADD_FAILURE() << "case " << i / kBoxSlabColumns << ", plane " << m / 2 << " moved " << (m & 1 ? "up" : "down")
                      << ": want " << want;
    }
  }
  EXPECT_GT(flips, 20u);
  EXPECT_EQ(bad, 0u);
}

// The float screen of the segments' leaf blocks never changes a hit: rays
// aimed at triangles' corners and edges, just inside and just outside them,
// and rays grazing a triangle's plane, over soups near and far from the
// origin and at small scale, in both hierarchy forms, two- and one-sided,
// give the same nearest hit (surface, vertices, weights and distance bit
// for bit) and the same opacity answer as the walk without the blocks.
TEST(RayTraverse, LeafScreenKeepsEveryHitOfTheDoubleKernel) {
  struct Case {
    const char *name;
    float offset, scale;
    bool flat, oneSided;
  };
  const Case cases[] = {{"unit soup, flat", 0.0f, 1.0f, true, false},
                        {"unit soup, linked, one-sided", 0.0f, 1.0f, false, true},
                        {"far from the origin, flat", 3000.0f, 0.01f, true, false},
                        {"far from the origin, linked", -3000.0f, 0.01f, false, false},
                        {"small, flat, one-sided", 0.0f, 1e-3f, true, true}};
  const float corner[][2] = {{0, 0},   {1, 0},       {0, 1},    {0.5f, 0}, {0, 0.5f},        {0.5f, 0.5f},
                             {-1e-7f, 0.3f}, {0.3f, -1e-7f}, {0.5f + 1e-7f, 0.5f}, {1e-7f, 0.3f}, {0.3f, 0.3f}};
  const size_t nCorner = sizeof corner / sizeof corner[0];
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(31);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> tri;
    for (int i = 0; i < 400; i++) {
      float m[3] = {c.offset + c.scale * 2 * u(rng), c.offset + c.scale * 2 * u(rng), c.offset + c.scale * u(rng)};
      for (int k = 0; k < 9; k++)
        tri.push_back(m[k % 3] + c.scale * 0.3f * u(rng));
    }
    const size_t n = tri.size() / 9;
    TraceScene scene(c.flat);
    GeoSurface *s = scene.AddSurface(tri.data(), n, 32);
    if (c.oneSided)
      s->flags1 = (uint8_t)(s->flags1 & ~GEOf1_TWO_SIDED);
    scene.Finish();
    // The blocks are counted with the corner tables.
    EXPECT_GE(scene.cache.cornerBytes, (int64_t)(n * (3 * sizeof(GeoVert *) + 9 * sizeof(float))));
    for (GeoSegment *g : scene.segments)
      ASSERT_TRUE(GeoSegFlags(g) & GEOSf_LEAF_BLOCK);
    auto blocks = [&](bool on) {
      for (GeoSegment *g : scene.segments)
        on ? GeoSegFlagsSet(g, GEOSf_LEAF_BLOCK) : GeoSegFlagsClear(g, GEOSf_LEAF_BLOCK);
    };
    std::vector<float> R;  // origin, direction
    for (size_t i = 0; i < n; i++) {
      const float *p = &tri[9 * i];
      float e1[3], e2[3], nrm[3];
      for (int k = 0; k < 3; k++)
        e1[k] = p[3 + k] - p[k], e2[k] = p[6 + k] - p[k];
      nrm[0] = e1[1] * e2[2] - e1[2] * e2[1], nrm[1] = e1[2] * e2[0] - e1[0] * e2[2], nrm[2] = e1[0] * e2[1] - e1[1] * e2[0];
      for (size_t j = 0; j < nCorner + 2; j++) {
        float o[3], d[3];
        if (j < nCorner) {
          const float *ab = corner[j];
          for (int k = 0; k < 3; k++) {
            o[k] = c.offset + c.scale * 6 * u(rng);
            d[k] = p[k] + ab[0] * e1[k] + ab[1] * e2[k] - o[k];
          }
        } else {
          // Grazing: from a point of the plane beyond the edge, along the plane, barely tilted.
          float tilt = j == nCorner ? 1e-6f : -1e-4f;
          for (int k = 0; k < 3; k++) {
            o[k] = p[k] - 1.5f * e1[k] - 0.2f * e2[k];
            d[k] = 2.0f * e1[k] + 0.6f * e2[k] + tilt * nrm[k] / (c.scale * c.scale);
          }
        }
        R.insert(R.end(), o, o + 3);
        R.insert(R.end(), d, d + 3);
      }
    }
    const size_t rays = R.size() / 6;
    std::vector<TraceRay> want(rays);
    std::vector<int32_t> wantEnd(rays);
    blocks(false);
    for (size_t r = 0; r < rays; r++) {
      scene.Trace(&want[r], &R[6 * r], &R[6 * r + 3], 0u);
      TraceRay oq;
      wantEnd[r] = scene.Trace(&oq, &R[6 * r], &R[6 * r + 3], RAYf_OPACITY);
    }
    blocks(true);
    size_t hits = 0, differ = 0, differEnd = 0;
    for (size_t r = 0; r < rays; r++) {
      TraceRay q, oq;
      scene.Trace(&q, &R[6 * r], &R[6 * r + 3], 0u);
      const TraceRay &w = want[r];
      hits += w.hit.surface != nullptr;
      if (q.hit.surface != w.hit.surface || memcmp(&q.tFar, &w.tFar, sizeof q.tFar) ||
          (w.hit.surface && (memcmp(q.hit.vertices, w.hit.vertices, sizeof q.hit.vertices) ||
                             memcmp(q.hit.weights, w.hit.weights, sizeof q.hit.weights) ||
                             q.hit.backFacing != w.hit.backFacing)))
        differ++;
      int32_t ended = scene.Trace(&oq, &R[6 * r], &R[6 * r + 3], RAYf_OPACITY);
      if (ended != wantEnd[r])
        differEnd++;
    }
    EXPECT_GT(hits, rays / 3);
    EXPECT_EQ(differ, 0u) << "of " << rays;
    EXPECT_EQ(differEnd, 0u) << "of " << rays;
  }
}

// The leaf screen's bound against the double kernel where the two meet: a
// ray leaving a triangle (a shadow ray from its hit), hits a few float steps
// either side of the ray's start or end, rays aimed at edges and corners,
// slivers and rays all but in the plane, at unit, tiny and huge scale and
// beyond the float products' range.  Each case is a group of four: the
// target, its twin across the edge v0 v1 and two neighbours.  The screen
// must keep every lane the double kernel accepts, and the screened leaf
// must leave the ray as the kernel run over all four lanes does (distance,
// weights and side bit for bit).  Away from the bounds the nearest lane and
// its distance are also Embree's.  The screen of rays that share an origin
// (its terms of the group and origin made once) must keep them too, and
// drop the ray's own triangle as often.  Where the processor has AVX, the plain
// leaf forms' AVX twins leave every lane's ray as the plain forms do, bit
// for bit.
TEST(RayTraverse, LeafScreenBoundHoldsAgainstTheDoubleKernelAndEmbree) {
  enum Kind { kFree, kLeave, kNearStart, kNearEnd, kEdge, kGrazing };
  struct Case {
    const char *name;
    Kind kind;
    double scale, offset;
    int count;
  };
  const Case cases[] = {
      {"free rays, unit scale (and Embree)", kFree, 1.0, 0.0, 12000},
      {"leaving the triangle, unit scale", kLeave, 1.0, 0.0, 16000},
      {"leaving the triangle, far from the origin", kLeave, 1.0, 3000.0, 8000},
      {"hit a few steps from the start", kNearStart, 1.0, 0.0, 16000},
      {"hit a few steps from the end", kNearEnd, 1.0, 0.0, 12000},
      {"aimed at edges and corners", kEdge, 1.0, 0.0, 16000},
      {"slivers, rays all but in the plane", kGrazing, 1.0, 0.0, 8000},
      {"tiny triangles", kEdge, 1e-6, 0.5, 4000},
      {"tiny triangles leaving", kLeave, 1e-6, 0.0, 2000},
      {"huge triangles", kNearStart, 1e5, 2e6, 4000},
      {"beyond the products' range", kEdge, 3e12, 0.0, 2000},
  };
  GeoVert lanes[12];  // the corner entries only tell the lanes apart
  GeoVert *corners[12];
  for (int j = 0; j < 12; j++)
    corners[j] = &lanes[j];
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(4021);
    std::uniform_real_distribution<double> U(-1.0, 1.0), U01(0.0, 1.0);
    std::vector<GeoLeafGroup> groups((size_t)c.count);
    std::vector<TraceRay> rays((size_t)c.count);
    std::vector<double> embreeTris;
    size_t accepted = 0, lost = 0, differ = 0, leaving = 0, ownKept = 0, twinsDiffer = 0, constsDiffer = 0;
    size_t sharedLost = 0, sharedOwnKept = 0;
    for (int i = 0; i < c.count; i++) {
      GeoLeafGroup &q = groups[(size_t)i];
      // A cell of its own, so that one Embree scene holds every case.
      const double cell[3] = {c.offset + 40.0 * c.scale * (i % 32), c.offset + 40.0 * c.scale * (i / 32 % 32),
                              c.offset + 40.0 * c.scale * (i / 1024)};
      float tri[4][3][3];
      for (int k = 0; k < 3; k++) {
        tri[0][0][k] = (float)(cell[k] + c.scale * U(rng));
        tri[0][1][k] = (float)(tri[0][0][k] + c.scale * U(rng));
        tri[0][2][k] = (float)(tri[0][0][k] + c.scale * U(rng));
      }
      if (c.kind == kGrazing && i % 2)  // a sliver: v2 all but on the line v0 v1
        for (int k = 0; k < 3; k++)
          tri[0][2][k] = (float)(tri[0][0][k] + 0.4 * ((double)tri[0][1][k] - tri[0][0][k]) + 1e-5 * c.scale * U(rng));
      for (int k = 0; k < 3; k++) {
        tri[1][0][k] = tri[0][1][k], tri[1][1][k] = tri[0][0][k];
        tri[1][2][k] = tri[0][0][k] + tri[0][1][k] - tri[0][2][k];
        for (int l = 2; l < 4; l++)
          for (int j = 0; j < 3; j++)
            tri[l][j][k] = (float)(cell[k] + 1.5 * c.scale * U(rng));
      }
      for (int l = 0; l < 4; l++)
        for (int k = 0; k < 3; k++)
          q.v0[k][l] = tri[l][0][k], q.v1[k][l] = tri[l][1][k], q.v2[k][l] = tri[l][2][k];
      embreeTris.insert(embreeTris.end(), &tri[0][0][0], &tri[0][0][0] + 36);
      // The target point: inside, or on an edge or corner nudged across it.
      double e1[3], e2[3], nrm[3], b1 = U01(rng), b2 = U01(rng);
      if (b1 + b2 > 1.0)
        b1 = 1.0 - b1, b2 = 1.0 - b2;
      if (c.kind == kEdge) {
        const double nudge = (int)(rng() % 9 - 4) * 1e-7;
        switch (rng() % 4) {
          case 0: b2 = nudge; break;
          case 1: b1 = nudge; break;
          case 2: b2 = 1.0 - b1 + nudge; break;
          default: b1 = (rng() % 2) + nudge, b2 = nudge; break;
        }
      }
      for (int k = 0; k < 3; k++)
        e1[k] = (double)tri[0][1][k] - tri[0][0][k], e2[k] = (double)tri[0][2][k] - tri[0][0][k];
      nrm[0] = e1[1] * e2[2] - e1[2] * e2[1], nrm[1] = e1[2] * e2[0] - e1[0] * e2[2];
      nrm[2] = e1[0] * e2[1] - e1[1] * e2[0];
      const double nl = sqrt(nrm[0] * nrm[0] + nrm[1] * nrm[1] + nrm[2] * nrm[2]);
      double p[3], d[3], len = 0.0;
      for (int k = 0; k < 3; k++) {
        p[k] = tri[0][0][k] + b1 * e1[k] + b2 * e2[k];
        d[k] = U(rng);
        if (c.kind == kGrazing)
          d[k] = e1[k] + 0.3 * e2[k];
      }
      if (c.kind == kGrazing) {  // tilted out of the plane by 1e-3 .. 1e-8
        const double tilt = pow(10.0, -3.0 - 5.0 * U01(rng)) * (rng() % 2 ? 1.0 : -1.0);
        for (int k = 0; k < 3; k++)
          d[k] += tilt * nrm[k] / nl * c.scale;
      }
      for (int k = 0; k < 3; k++)
        len += d[k] * d[k];
      const double scaleD = (0.2 + 10.0 * U01(rng)) / sqrt(len);  // not of unit length, as shadow rays
      float o[3];
      const double back = c.kind == kLeave ? 0.0 : 2.0 * c.scale * (0.5 + U01(rng));
      for (int k = 0; k < 3; k++) {
        d[k] = (double)(float)(d[k] * scaleD);
        o[k] = (float)(p[k] - back * d[k] / sqrt(len * scaleD * scaleD));
      }
      TraceRay &r = rays[(size_t)i];
      InitRay(&r, o, d, 0u);
      r.tNear = (float)(1e-4 * c.scale);
      r.tFar = (float)(4.0 * c.scale * sqrt(3.0) / sqrt(len * scaleD * scaleD) + 1.0);
      if (c.kind == kNearStart || c.kind == kNearEnd) {
        // The kernel's own distance to the target, then the limit a few float steps from it.
        TraceRay probe = r;
        probe.tNear = -INFINITY;
        probe.tFar = INFINITY;
        if (RayLeafTriangle(&probe, &q, 0, corners) || !(probe.tFar > 0.0f))
          continue;
        float lim = probe.tFar;
        for (int s = (int)(rng() % 7) - 3; s != 0; s += s > 0 ? -1 : 1)
          lim = nextafterf(lim, s > 0 ? INFINITY : 0.0f);
        (c.kind == kNearStart ? r.tNear : r.tFar) = lim;
      }
      raywalk::Screen sc;
      raywalk::ScreenSet(&sc, &r);
      const int mask = raywalk::ScreenGroup(&sc, &q, r.tNear, r.tFar);
      // The walk's screen reads its constants from a table: the lanes must
      // be those of the constants made in place.
      const int splat = raywalk::ScreenGroup(&sc, &q, r.tNear, r.tFar, raywalk::SplatConsts());
      if (splat != mask && constsDiffer++ < 5)
        ADD_FAILURE() << "case " << i << ": screen mask " << mask << " from the table, " << splat << " made in place";
      raywalk::ScreenTerms terms;
      raywalk::ScreenTermsSet(&terms, &q);
      const __m128 from[3] = {_mm_set1_ps(r.origin[0]), _mm_set1_ps(r.origin[1]), _mm_set1_ps(r.origin[2])};
      raywalk::ScreenShared shared;
      raywalk::ScreenSharedSet(&shared, from, &terms);
      const int sharedMask = raywalk::ScreenRayShared(&sc, &shared, r.tNear, r.tFar);
      TraceRay want = r;
      for (int l = 0; l < 4; l++) {
        TraceRay one = r;
        one.backFacing = -1;
        RayLeafTriangle(&one, &q, l, corners + 3 * l);
        if (one.backFacing != -1) {
          accepted++;
          if (!(mask & (1 << l)) && lost++ < 5)
            ADD_FAILURE() << "case " << i << " lane " << l << ": kernel hit at " << one.tFar << " (limits " << r.tNear
                          << " " << r.tFar << "), screen mask " << mask;
          if (!(sharedMask & (1 << l)) && sharedLost++ < 5)
            ADD_FAILURE() << "case " << i << " lane " << l << ": kernel hit at " << one.tFar << " (limits " << r.tNear
                          << " " << r.tFar << "), shared-origin screen mask " << sharedMask;
        }
        RayLeafTriangle(&want, &q, l, corners + 3 * l);
        const RayLeafKernel plain[2] = {RayLeafTriangle, RayLeafTriangleOneSided};
        const RayLeafKernel twin[2] = {RayLeafTriangleAvx, RayLeafTriangleOneSidedAvx};
        for (int f = 0; f < 2 && SystemHasAVX(); f++) {
          TraceRay a = r, b = r;
          const int32_t ra = plain[f](&a, &q, l, corners + 3 * l), rb = twin[f](&b, &q, l, corners + 3 * l);
          if ((ra != rb || memcmp(&a, &b, sizeof a)) && twinsDiffer++ < 5)
            ADD_FAILURE() << "case " << i << " lane " << l << (f ? " one-sided" : " two-sided")
                          << ": the AVX twin leaves the ray otherwise";
        }
      }
      if (c.kind == kLeave && c.scale == 1.0 && c.offset == 0.0) {
        // The ray's own triangle, left at a slant of more than 2 degrees: the screen drops it.
        double cosine = 0.0;
        for (int k = 0; k < 3; k++)
          cosine += d[k] * nrm[k] / nl / sqrt(len * scaleD * scaleD);
        if (fabs(cosine) > 0.035) {
          leaving++;
          ownKept += (size_t)(mask & 1);
          sharedOwnKept += (size_t)(sharedMask & 1);
        }
      }
      TraceRay got = r;
      raywalk::ScreenedLeaf(&got, RayLeafTriangle, &sc, &q, corners, 0, 4);
      if (memcmp(&got.tFar, &want.tFar, sizeof got.tFar) || memcmp(got.weights, want.weights, sizeof got.weights) ||
          got.backFacing != want.backFacing)
        differ++;
      rays[(size_t)i] = r;
    }
    EXPECT_GT(accepted, (size_t)c.count / (c.kind == kLeave ? 50 : 4));
    EXPECT_EQ(lost, 0u) << "of " << accepted << " accepted lanes";
    EXPECT_EQ(sharedLost, 0u) << "of " << accepted << " accepted lanes";
    EXPECT_EQ(differ, 0u);
    EXPECT_EQ(twinsDiffer, 0u);
    EXPECT_EQ(constsDiffer, 0u);
    if (leaving) {
      EXPECT_GT(leaving, (size_t)c.count / 2);
      EXPECT_LE(ownKept, leaving / 20) << "own triangles kept of " << leaving;
      EXPECT_LE(sharedOwnKept, leaving / 20) << "own triangles kept by the shared-origin screen of " << leaving;
    }
    if (c.kind != kFree)
      continue;
    std::vector<double> none(embreeTris.size(), 0.0);
    Embree embree(embreeTris, none, embreeTris.size() / 9, false);
    size_t compared = 0, badEmbree = 0;
    for (int i = 0; i < c.count; i++) {
      TraceRay r = rays[(size_t)i];
      raywalk::Screen sc;
      raywalk::ScreenSet(&sc, &r);
      raywalk::ScreenedLeaf(&r, RayLeafTriangle, &sc, &groups[(size_t)i], corners, 0, 4);
      const double er[6] = {r.origin[0], r.origin[1], r.origin[2], r.direction[0], r.direction[1], r.direction[2]};
      double te = 0.0;
      const int e = embree.Hit(er, r.tNear, 0.0f, &te, rays[(size_t)i].tFar);
      const int got = r.hit.vertices[0] ? 4 * i + (int)(r.hit.vertices[0] - lanes) / 3 : -1;
      const double t = r.tFar - (r.backFacing ? RAY_BACKFACE_BIAS : 0.0);
      compared++;
      if (e != got || (e >= 0 && fabs(t - te) > 1e-5 * te))
        badEmbree++;
    }
    EXPECT_LE(badEmbree, compared / 1000) << "of " << compared;
  }
}

// A screened leaf answers as the kernel run over its triangles one by one,
// in leaf order, for every place a leaf of up to eight triangles can take in
// a block of three groups (those whose first and last groups hold it in
// lanes apart are screened as one group).  Twelve small triangles in layers
// along z, two pairs of them alike across a group's edge (hits at equal
// distances: the later one wins), some tilted; rays down, up and slanted
// through a grid over them, from outside and from between the layers; both
// sides and opacity queries.  The ray must end bit for bit as the kernel
// leaves it (distance, weights, vertices, side) with the same answer.
TEST(RayTraverse, ScreenedLeafAnswersAsTheKernelInEveryPlace) {
  std::mt19937 rng(77);
  std::uniform_real_distribution<float> U(-1.0f, 1.0f);
  GeoLeafGroup block[3] = {};
  GeoVert verts[36];
  GeoVert *corners[36];
  for (int j = 0; j < 36; j++)
    corners[j] = &verts[j];
  const float layer[12] = {0.0f, 0.25f, 0.5f, 0.5f, 0.5f, -0.25f, 0.75f, 1.0f, 1.0f, 0.0f, 0.25f, -0.5f};
  for (int t = 0; t < 12; t++) {
    float v[3][3];
    const float cx = 0.6f * U(rng), cy = 0.6f * U(rng), size = 0.7f + 0.3f * U(rng), tilt = t % 3 == 2 ? 0.3f : 0.0f;
    const float at[3][2] = {{-1, -1}, {1, -1}, {-1, 1}};
    for (int c = 0; c < 3; c++)
      v[c][0] = cx + size * at[c][0], v[c][1] = cy + size * at[c][1], v[c][2] = layer[t] + tilt * at[c][0];
    const int same = t == 4 ? 3 : t == 8 ? 7 : -1;  // alike across a group's edge
    for (int c = 0; c < 3; c++)
      for (int k = 0; k < 3; k++) {
        float *lane[3] = {block[t / 4].v0[k], block[t / 4].v1[k], block[t / 4].v2[k]};
        const float *from[3] = {block[same / 4].v0[k], block[same / 4].v1[k], block[same / 4].v2[k]};
        lane[c][t % 4] = same >= 0 ? from[c][same % 4] : v[c][k];
      }
  }
  struct Ray {
    float o[3];
    double d[3];
  };
  std::vector<Ray> rays;
  for (int i = 0; i <= 12; i++)
    for (int j = 0; j <= 12; j++) {
      const float x = -1.5f + 0.25f * i, y = -1.5f + 0.25f * j;
      rays.push_back({{x, y, 3.0f}, {0.0, 0.0, -1.0}});
      rays.push_back({{x, y, -3.0f}, {0.1, -0.05, 1.0}});
      rays.push_back({{x - 2.0f, y, 2.0f}, {0.5, 0.1, -0.5}});
      rays.push_back({{x, y, 0.375f}, {0.02, 0.01, (i + j) % 2 ? 1.0 : -1.0}});
    }
  const struct {
    const char *name;
    RayLeafKernel kernel;
    uint32_t flags;
  } kernels[] = {{"two-sided", RayLeafTriangle, 0u},
                 {"one-sided", RayLeafTriangleOneSided, 0u},
                 {"two-sided, opacity", RayLeafTriangle, RAYf_OPACITY},
                 {"one-sided, opacity", RayLeafTriangleOneSided, RAYf_OPACITY}};
  for (const auto &k : kernels) {
    SCOPED_TRACE(k.name);
    size_t hits = 0, ties = 0, differ = 0, cases = 0;
    for (uint32_t t0 = 0; t0 < 12; t0++)
      for (uint32_t count = 1; count <= 8 && t0 + count <= 12; count++)
        for (const Ray &ray : rays) {
          TraceRay want, got;
          InitRay(&want, ray.o, ray.d, k.flags);
          got = want;
          int32_t wantEnd = 0;
          for (uint32_t t = t0; t < t0 + count && !wantEnd; t++) {
            const float before = want.tFar;
            GeoVert *const held = want.hit.vertices[0];
            wantEnd = k.kernel(&want, block + t / 4, (int32_t)(t % 4), corners + 3 * t);
            ties += held && want.hit.vertices[0] != held && want.tFar == before;
          }
          raywalk::Screen sc;
          raywalk::ScreenSet(&sc, &got);
          const int32_t gotEnd = raywalk::ScreenedLeaf(&got, k.kernel, &sc, block, corners, 3 * t0, count);
          cases++;
          hits += want.hit.vertices[0] != nullptr;
          if (gotEnd != wantEnd || memcmp(&got.tFar, &want.tFar, sizeof got.tFar) ||
              memcmp(got.weights, want.weights, sizeof got.weights) || got.backFacing != want.backFacing ||
              memcmp(got.hit.vertices, want.hit.vertices, sizeof got.hit.vertices)) {
            if (differ++ < 5)
              ADD_FAILURE() << "leaf " << t0 << " + " << count << ", ray from " << ray.o[0] << " " << ray.o[1] << " "
                            << ray.o[2] << ": distance " << got.tFar << " (kernel " << want.tFar << "), answer "
                            << gotEnd << " (kernel " << wantEnd << ")";
          }
        }
    EXPECT_EQ(differ, 0u) << "of " << cases;
    EXPECT_GT(hits, cases / 10);
    if (!k.flags) {
      EXPECT_GT(ties, 0u);
    }
  }
}

// The walk of a segment's own flat hierarchy makes the ray's leaf screen at
// the first leaf that screens (raywalkloop.h WalkFlatScreened).  The screen
// only spares the kernel lanes it cannot accept, so a screen left unmade,
// zeroed or kept from another ray shows in which triangles reach the
// kernel: for every ray the walk must hand the kernel the same triangles,
// in the same order, as the walk with the screen made before it starts,
// and end with the same hit.  The stack the walk's screen takes is first
// filled with another ray's screens.  The scene mixes lone triangles
// (leaves of one, which go to the kernel unscreened) and clusters.
namespace {
std::vector<std::pair<const GeoLeafGroup *, int32_t>> *gLeafCalls;

int32_t CountedLeaf(TraceRay *r, const GeoLeafGroup *q, int32_t lane, GeoVert *const *e) {
  gLeafCalls->emplace_back(q, lane);
  return RayLeafTriangle(r, q, lane, e);
}

__attribute__((noinline)) void FillStackWithScreensOf(const TraceRay *other) {
  raywalk::Screen s[64];
  for (raywalk::Screen &x : s)
    raywalk::ScreenSet(&x, other);
  __asm__ volatile("" : : "r"(s) : "memory");
}

__attribute__((noinline)) int32_t WalkFlatScreenedOnce(TraceRay *r, const raywalk::NodeRay *nr, const GeoSegment *g) {
  return raywalk::WalkFlatScreened(r, nr, g->packedNodes, CountedLeaf, GeoSegmentLeafBlock(g, GeoSegFlags(g)),
                                   g->corners);
}
}  // namespace

TEST(RayTraverse, SegmentWalkMakesItsScreenAtTheFirstLeafThatScreens) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> tri;
  auto add = [&](const float m[3], float size) {
    for (int k = 0; k < 9; k++)
      tri.push_back(m[k % 3] + size * u(rng));
  };
  for (int i = 0; i < 24; i++) {  // lone triangles
    const float m[3] = {8.0f * u(rng), 8.0f * u(rng), 8.0f * u(rng)};
    add(m, 0.8f);
  }
  for (int c = 0; c < 6; c++) {  // clusters
    const float m[3] = {6.0f * u(rng), 6.0f * u(rng), 6.0f * u(rng)};
    for (int i = 0; i < 40; i++) {
      const float p[3] = {m[0] + 0.5f * u(rng), m[1] + 0.5f * u(rng), m[2] + 0.5f * u(rng)};
      add(p, 0.3f);
    }
  }
  const size_t n = tri.size() / 9;
  TraceScene scene(true);
  scene.AddSurface(tri.data(), n, n);
  scene.Finish();
  ASSERT_EQ(scene.segments.size(), 1u);
  const GeoSegment *g = scene.segments[0];
  ASSERT_TRUE(GeoSegFlags(g) & GEOSf_LEAF_BLOCK);
  const GeoLeafGroup *block = GeoSegmentLeafBlock(g, GeoSegFlags(g));
  std::vector<std::pair<const GeoLeafGroup *, int32_t>> want, got;
  TraceRay other;
  const float otherO[3] = {20.0f, -3.0f, 1.0f}, otherD[3] = {-0.2f, 0.9f, 0.1f};
  InitTraceQuery(&other, otherO, otherD, 0);
  size_t rays = 0, loneFirst = 0, hits = 0, spared = 0, wrong = 0;
  for (int i = 0; i < 4000; i++) {
    // From outside the scene toward a triangle's corner region, or anywhere.
    const float *p = &tri[9 * (rng() % n)];
    float o[3], d[3];
    for (int k = 0; k < 3; k++) {
      o[k] = 14.0f * u(rng);
      d[k] = (i % 4 ? p[k] + 0.5f * u(rng) : 10.0f * u(rng)) - o[k];
    }
    const uint32_t flags = i % 2 ? RAYf_OPACITY : 0;
    TraceRay a, b;
    InitTraceQuery(&a, o, d, flags);
    b = a;
    raywalk::NodeRay nr;
    raywalk::NodeRaySet(&nr, &a);
    // The screen made first.
    std::vector<uint32_t> counts;
    size_t unscreened = 0;
    gLeafCalls = &want;
    want.clear();
    raywalk::Screen sc;
    raywalk::ScreenSet(&sc, &a);
    const int32_t wantEnd = raywalk::WalkFlatFrom(&a, &nr, g->packedNodes, 0, [&](uint32_t first, uint32_t count) {
      counts.push_back(count);
      unscreened += count;
      return raywalk::WalkLeaf(&a, CountedLeaf, &sc, block, g->corners, first, count) != 0;
    });
    // The walk under test, its stack filled with another ray's screens.
    gLeafCalls = &got;
    got.clear();
    FillStackWithScreensOf(&other);
    const int32_t gotEnd = WalkFlatScreenedOnce(&b, &nr, g);
    rays++;
    hits += a.hit.vertices[0] != nullptr;
    spared += want.size() < unscreened;
    loneFirst += counts.size() > 1 && counts[0] == 1 &&
                 std::find_if(counts.begin(), counts.end(), [](uint32_t c) { return c > 1; }) != counts.end();
    if ((gotEnd != wantEnd || got != want || memcmp(&a.tFar, &b.tFar, sizeof a.tFar) ||
         memcmp(a.hit.vertices, b.hit.vertices, sizeof a.hit.vertices)) &&
        wrong++ < 5)
      ADD_FAILURE() << "ray " << i << ": " << got.size() << " kernel calls (screen made first: " << want.size()
                    << "), end " << gotEnd << " (" << wantEnd << "), distance " << b.tFar << " (" << a.tFar << ")";
  }
  gLeafCalls = nullptr;
  EXPECT_EQ(wrong, 0u) << "of " << rays;
  // The cases the lazy screen is for, and a screen that spares the kernel.
  EXPECT_GT(loneFirst, rays / 50);
  EXPECT_GT(spared, rays / 4);
  EXPECT_GT(hits, rays / 4);
}

// A node's entered children are walked in its order byte's places for the
// ray's octant, from bits 1-0 up, the others skipped: every order of the
// four lanes, every set of entered lanes (the others empty) and every
// octant, the leaves the walk meets against that rule.
TEST(RayTraverse, WalkTakesEnteredChildrenInTheOrderBytesPlaces) {
  std::vector<unsigned> orders;  // the order bytes that name each lane once
  for (unsigned ord = 0; ord < 256; ord++) {
    unsigned seen = 0;
    for (int f = 0; f < 4; f++)
      seen |= 1u << ((ord >> (2 * f)) & 3);
    if (seen == 15)
      orders.push_back(ord);
  }
  ASSERT_EQ(orders.size(), 24u);
  GeoPackedNode *n = (GeoPackedNode *)aligned_alloc(64, sizeof(GeoPackedNode));
  memset(n, 0, sizeof *n);
  size_t bad = 0, walks = 0;
  for (int octant = 0; octant < 8; octant++) {
    const float o[3] = {0.0f, 0.0f, 0.0f};
    const float d[3] = {octant & 4 ? 1.0f : -1.0f, octant & 2 ? 0.5f : -0.5f, octant & 1 ? 0.25f : -0.25f};
    TraceRay q;
    InitTraceQuery(&q, o, d, 0u);
    ASSERT_EQ(q.octant, octant);
    raywalk::NodeRay nr;
    raywalk::NodeRaySet(&nr, &q);
    for (unsigned ord : orders)
      for (int mask = 0; mask < 16; mask++) {
        for (int l = 0; l < 4; l++) {
          const bool in = (mask >> l) & 1;
          n->minX[l] = n->minY[l] = n->minZ[l] = in ? -1.0f : GEO_EMPTY_MIN;
          n->maxX[l] = n->maxY[l] = n->maxZ[l] = in ? 1.0f : GEO_EMPTY_MAX;
          n->child[l] = (uint32_t)l;
          n->count[l] = 1;
        }
        for (int k = 0; k < 8; k++)
          n->order[k] = (uint8_t)(k == octant ? ord : 0xE4 ^ ord);
        std::vector<uint32_t> met, want;
        raywalk::WalkFlatFrom(&q, &nr, n, 0, [&](uint32_t first, uint32_t) {
          met.push_back(first);
          return false;
        });
        for (int f = 0; f < 4; f++)
          if ((mask >> ((ord >> (2 * f)) & 3)) & 1)
            want.push_back((ord >> (2 * f)) & 3);
        walks++;
        if (met != want && bad++ < 5)
          ADD_FAILURE() << "octant " << octant << ", order 0x" << std::hex << ord << ", lanes 0x" << mask;
      }
  }
  free(n);
  EXPECT_EQ(walks, 8u * 24u * 16u);
  EXPECT_EQ(bad, 0u);
}

// A pushed child is dropped when popped just when a hit found since it was
// pushed lies before the ray enters its box (its entry, clamped at the near
// limit, beyond the far limit the hit left), and walked when that hit is
// at or beyond its entry.  A ray along z from (0, 0, -5) meets the first
// lane's leaf (z from 0: t from 5) first; that leaf moves the far limit to
// h; the other lanes' leaves wait on the stack with entries 5 + their
// lower z (one of them, starting on the ray's own x and y planes, from a
// zero distance to those planes).
TEST(RayTraverse, PushedChildIsDroppedJustWhenAHitPassedItsEntry) {
  struct Case {
    float h;                // the far limit the first leaf leaves
    float lowZ[3];          // lanes 1-3: lower z of the box (upper z + 1); NAN: empty lane
    std::vector<uint32_t> met;  // the leaves the walk meets (lane numbers), in order
  };
  const Case cases[] = {
      {7.0f, {3.0f, NAN, NAN}, {0}},           // entry 8 beyond the hit at 7: dropped
      {8.0f, {3.0f, NAN, NAN}, {0, 1}},        // entry 8 at the hit: walked
      {9.0f, {3.0f, NAN, NAN}, {0, 1}},        // before it: walked
      {6.5f, {1.0f, NAN, NAN}, {0, 1}},        // overlapping boxes, entry 6
      {7.0f, {3.0f, 1.0f, 5.0f}, {0, 2}},      // entries 8, 6, 10: only 6 walked
      {5.0f, {0.0f, 0.5f, -1.0f}, {0, 1, 3}},  // entries 5, 5.5, and 4 clamped at the start, 4.5
      {1e16f, {3.0f, 1.0f, 5.0f}, {0, 1, 2, 3}},
  };
  GeoPackedNode *n = (GeoPackedNode *)aligned_alloc(64, sizeof(GeoPackedNode));
  size_t bad = 0;
  for (const Case &c : cases) {
    memset(n, 0, sizeof *n);
    for (int l = 0; l < 4; l++) {
      const float low = l == 0 ? 0.0f : c.lowZ[l - 1];
      const bool empty = std::isnan(low);
      /* Lane 2's box starts on the ray's x and y planes. */
      n->minX[l] = empty ? GEO_EMPTY_MIN : l == 2 ? 0.0f : -1.0f;
      n->minY[l] = empty ? GEO_EMPTY_MIN : l == 2 ? 0.0f : -1.0f;
      n->minZ[l] = empty ? GEO_EMPTY_MIN : low;
      n->maxX[l] = n->maxY[l] = empty ? GEO_EMPTY_MAX : 1.0f;
      n->maxZ[l] = empty ? GEO_EMPTY_MAX : low + 1.0f;
      n->child[l] = (uint32_t)l;
      n->count[l] = 1;
    }
    for (int k = 0; k < 8; k++)
      n->order[k] = 0xE4;  // lanes 0, 1, 2, 3
    const float o[3] = {0.0f, 0.0f, -5.0f}, d[3] = {0.0f, 0.0f, 1.0f};
    TraceRay q;
    auto walk = [&](auto terms, const char *form) {
      InitTraceQuery(&q, o, d, 0u);
      q.tNear = 4.5f;
      raywalk::NodeRaySet(&terms, &q);
      std::vector<uint32_t> met;
      raywalk::WalkFlatFrom(&q, &terms, n, 0, [&](uint32_t first, uint32_t) {
        met.push_back(first);
        if (first == 0)
          q.tFar = c.h;
        return false;
      });
      if (met != c.met && bad++ < 5) {
        std::string got;
        for (uint32_t m : met)
          got += " " + std::to_string(m);
        ADD_FAILURE() << "far limit " << c.h << form << ": met" << got;
      }
    };
    walk(raywalk::NodeRay(), "");
    walk(raywalk::NodeRayNeg(), " (negated terms)");
  }
  free(n);
  EXPECT_EQ(bad, 0u);
}

// The sole-leaf shortcut's test of a ray's limits (raywalk.h
// LimitSignsClear): a ray with a limit below 0 always takes the root's
// own test; one with both limits at or above 0 skips it.
TEST(RayTraverse, SoleLeafShortcutKeepsRaysWithALimitBelowZeroOut) {
  const float tiny = 1e-40f;  // subnormal
  const struct {
    float tNear, tFar;
    bool skips;
  } cases[] = {{0.0f, 1e16f, true},    {1e-4f, 1.0f, true},        {tiny, tiny, true},          {2.0f, 1.0f, true},
               {0.0f, INFINITY, true}, {-1e-4f, 1.0f, false},      {0.0f, -1.0f, false},       {-tiny, 1.0f, false},
               {1.0f, -tiny, false},   {-INFINITY, 1.0f, false},   {0.0f, -INFINITY, false},   {-2.0f, -1.0f, false}};
  for (const auto &c : cases) {
    TraceRay q;
    memset(&q, 0, sizeof q);
    q.tNear = c.tNear;
    q.tFar = c.tFar;
    EXPECT_EQ(raywalk::LimitSignsClear(&q), c.skips) << "limits " << c.tNear << " " << c.tFar;
    if (c.tNear < 0.0f || c.tFar < 0.0f) {
      EXPECT_FALSE(raywalk::LimitsNotBelowZero(&q));
    }
  }
}

// A surface is met only by rays of kinds it is visible to: for every set
// of the seven visibility bits (with the unrelated clip-caps bit set and
// not) and every set of ray kinds, a ray straight at the surface hits it
// just when each of its kinds has its bit; a ray of no kind always does.
TEST(RayTraverse, SurfacesAreMetOnlyByTheRayKindsTheyAreVisibleTo) {
  struct Kind {
    uint32_t ray;
    int byte;  // 2: flags2, 3: flags3
    uint8_t bit;
  };
  const Kind kinds[] = {{RAYf_CAMERA, 2, GEOf2_VIS_CAMERA},         {RAYf_SHADOW, 2, GEOf2_VIS_SHADOW},
                        {RAYf_REFLECTION, 2, GEOf2_VIS_REFLECTION}, {RAYf_REFRACTION, 2, GEOf2_VIS_REFRACTION},
                        {RAYf_INDIRECT, 2, GEOf2_VIS_INDIRECT},     {RAYf_SUBSURFACE, 3, GEOf3_VIS_SUBSURFACE},
                        {RAYf_OCCLUSION, 3, GEOf3_VIS_OCCLUSION}};
  const int n = (int)(sizeof kinds / sizeof kinds[0]);
  const float tri[9] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
  for (bool flat : {true, false}) {
    TraceScene scene(flat);
    GeoSurface *s = scene.AddSurface(tri, 1, 4);
    scene.Finish();
    const uint8_t other2 = (uint8_t)(s->flags2 & ~GEOf2_VISIBILITY), other3 = (uint8_t)(s->flags3 & ~GEOf3_VISIBILITY);
    const float o[3] = {0.2f, 0.3f, 1.0f}, d[3] = {0.0f, 0.0f, -1.0f};
    size_t wrong = 0;
    for (int vis = 0; vis < (1 << n); vis++)
      for (int caps = 0; caps < 2; caps++) {
        s->flags2 = (uint8_t)(other2 | (caps ? GEOf2_CLIP_CAPS : 0u));
        s->flags3 = other3;
        for (int k = 0; k < n; k++)
          if (vis & (1 << k))
            (kinds[k].byte == 2 ? s->flags2 : s->flags3) |= kinds[k].bit;
        for (int ask = 0; ask < (1 << n); ask++) {
          uint32_t flags = 0;
          for (int k = 0; k < n; k++)
            if (ask & (1 << k))
              flags |= kinds[k].ray;
          TraceRay q;
          scene.Trace(&q, o, d, flags);
          const bool want = (ask & ~vis) == 0;
          if ((q.hit.surface != nullptr) != want && wrong++ < 5)
            ADD_FAILURE() << (flat ? "flat" : "linked") << ": visibility bits " << vis << ", ray kinds " << ask
                          << (want ? " missed" : " hit");
        }
      }
    EXPECT_EQ(wrong, 0u);
  }
}

// A plain surface's visit tests its flag bytes at once; every filter and
// every other form of surface keeps the visit it had.  A surface one unit
// below the ray's start, over another three units below, each case setting
// one input away from the plain surface: the ray must end where the closed
// form says (at the surface, passing on to the one below, at a coarse twin
// half a unit below the start, or at an instance's moved copy), in both
// hierarchy forms, and a surface not yet validated is validated by the
// visit.
TEST(RayTraverse, PlainSurfaceVisitKeepsEveryFilter) {
  enum Form { kPlain, kBake, kNoShadow, kNoCamera, kExcluded, kOrigin, kTwin, kUnvalidated, kInstance };
  struct Case {
    const char *name;
    Form form;
    uint32_t flags;
    float t;  // the distance the ray ends at
  };
  const uint32_t kCam = RAYf_CAMERA, kShadow = RAYf_SHADOW;
  const Case cases[] = {
      {"plain, camera ray", kPlain, kCam, 1.0f},
      {"plain, shadow ray", kPlain, kShadow, 1.0f},
      {"bake target, camera ray", kBake, kCam, 3.0f},
      {"bake target, shadow ray", kBake, kShadow, 1.0f},
      {"invisible to shadow rays, shadow ray", kNoShadow, kShadow, 3.0f},
      {"invisible to shadow rays, camera ray", kNoShadow, kCam, 1.0f},
      {"invisible to camera rays, camera ray", kNoCamera, kCam, 3.0f},
      {"the bucket's excluded surface", kExcluded, kCam, 3.0f},
      {"the origin surface, a ray that leaves its parent", kOrigin, kCam | RAYf_NOTPARENTSURF, 3.0f},
      {"the origin surface, another ray", kOrigin, kCam, 1.0f},
      {"a coarse twin, the path marked coarse", kTwin, kCam, 0.5f},
      {"not yet validated", kUnvalidated, kCam, 1.0f},
      {"an instance with its target's hierarchy", kInstance, kCam, 1.0f},
  };
  const float tri[9] = {-1, -1, 0, 1, -1, 0, 0, 1, 0};
  const float twinTri[9] = {-1, -1, 0.5f, 1, -1, 0.5f, 0, 1, 0.5f};
  const float belowTri[9] = {-40, -40, -2, 40, -40, -2, 0, 40, -2};
  Bucket *bucket = new Bucket();
  size_t wrong = 0;
  for (bool flat : {true, false})
    for (const Case &c : cases) {
      TraceScene scene(flat);
      const bool instance = c.form == kInstance;
      GeoSurface *s = scene.AddSurface(tri, 1, 4, !instance);
      GeoSurface *twin = c.form == kTwin ? scene.AddSurface(twinTri, 1, 4, false) : nullptr;
      if (instance) {
        // Placed 10 along x, with its target's hierarchy in its own record.
        const double m[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
        const float at[3] = {10.0f, 0.0f, 0.0f};
        GeoSurface *target = s;
        s = scene.AddInstance(target, m, at);
        s->packedNodes = target->packedNodes;
        s->packedSegments = target->packedSegments;
        s->rootNode = target->rootNode;
        s->segments = target->segments;
        if (flat)
          GeoSurfaceMarkSole(s, s->packedNodes);
      }
      scene.AddSurface(belowTri, 1, 4);
      scene.Finish();
      for (GeoSurface *x : scene.all)
        if (x != s || c.form != kUnvalidated)
          GeoFlags5Set(x, GEOf5_VALIDATED);
      if (c.form == kBake)
        s->flags4 |= GEOf4_BAKE_TARGET;
      if (c.form == kNoShadow)
        s->flags2 &= (uint8_t)~GEOf2_VIS_SHADOW;
      if (c.form == kNoCamera)
        s->flags2 &= (uint8_t)~GEOf2_VIS_CAMERA;
      s->coarseTwin = twin;
      bucket->excludedSurface = c.form == kExcluded ? s : nullptr;
      const float o[3] = {instance ? 10.2f : 0.2f, 0.3f, 1.0f}, d[3] = {0.0f, 0.0f, -1.0f};
      TraceRay q;
      InitTraceQuery(&q, o, d, c.flags);
      q.bucket = bucket;
      q.originSurface = c.form == kOrigin ? s : nullptr;
      q.coarsePathMark = c.form == kTwin;
      scene.Walk(&q);
      const float t = q.hit.surface ? q.tFar : 0.0f;
      const bool validated = (GeoFlags5(s) & GEOf5_VALIDATED) != 0;
      if ((!(fabsf(t - c.t) <= 1e-5f) || !validated) && wrong++ < 8)
        ADD_FAILURE() << (flat ? "flat" : "linked") << ", " << c.name << ": ended at " << t << ", wanted " << c.t
                      << (validated ? "" : ", the surface left unvalidated");
    }
  delete bucket;
  EXPECT_EQ(wrong, 0u);
}

// Light links hold at the surface level: a shadow ray of a bucket's light
// passes through a surface whose link mode lets no light reach it (include
// mode, no group; exclude mode, no group, lets every light), and a ray from
// a surface whose links keep a light out passes through that light's
// geometry; neither test applies to other rays.  Each case in the flat and
// the linked hierarchy, with nothing behind the surface and with another
// surface behind it, which a ray that passes it hits.
TEST(RayTraverse, LightLinksLetRaysPassAtTheSurfaceLevel) {
  struct Case {
    const char *name;
    uint32_t flags;
    bool bucket, shadowLight;
    bool blockerExcludes;  // the blocker's option bit: exclude mode, so every light reaches it
    bool lightGeometry;    // the blocker is a light's geometry
    int origin;            // -1: no origin surface; else the origin's option bit
    bool hit;
  };
  const Case cases[] = {
      {"camera ray, include mode", RAYf_CAMERA, true, true, false, false, -1, true},
      {"shadow ray without a bucket", RAYf_SHADOW, false, false, false, false, -1, true},
      {"shadow ray, no shadow light", RAYf_SHADOW, true, false, false, false, -1, true},
      {"shadow ray, exclude mode", RAYf_SHADOW, true, true, true, false, -1, true},
      {"shadow ray, include mode", RAYf_SHADOW, true, true, false, false, -1, false},
      {"light geometry, no origin", RAYf_CAMERA, true, false, true, true, -1, true},
      {"light geometry, origin admits it", RAYf_CAMERA, true, false, true, true, 1, true},
      {"light geometry, origin keeps it out", RAYf_CAMERA, true, false, true, true, 0, false},
      {"shadow ray admitted, origin keeps the geometry out", RAYf_SHADOW, true, true, true, true, 0, false},
      {"origin keeps out a surface that is no light", RAYf_CAMERA, true, false, true, false, 0, true},
  };
  const float blockerTri[9] = {-1, -1, 0, 1, -1, 0, 0, 1, 0};
  const float originTri[9] = {5, 5, 0, 6, 5, 0, 5, 6, 0};
  const float behindTri[9] = {-1, -1, -2, 1, -1, -2, 0, 1, -2};
  LgtSource light{};  // linked by hand: its links are tested in full
  size_t wrong = 0;
  for (bool flat : {true, false})
    for (bool withBehind : {false, true}) {
      TraceScene scene(flat);
      GeoSurface *blocker = scene.AddSurface(blockerTri, 1, 4);
      GeoSurface *origin = scene.AddSurface(originTri, 1, 4);
      GeoSurface *behind = withBehind ? scene.AddSurface(behindTri, 1, 4) : nullptr;
      scene.Finish();
      Bucket *b = new Bucket();
      for (const Case &c : cases) {
        blocker->flags3 = (uint8_t)((blocker->flags3 & ~GEOf3_OPTION) | (c.blockerExcludes ? GEOf3_OPTION : 0u));
        blocker->lightRef = c.lightGeometry ? &light : nullptr;
        origin->flags3 = (uint8_t)((origin->flags3 & ~GEOf3_OPTION) | (c.origin == 1 ? GEOf3_OPTION : 0u));
        b->shadowLight = c.shadowLight ? &light : nullptr;
        const float o[3] = {0.0f, 0.0f, 1.0f}, d[3] = {0.0f, 0.0f, -1.0f};
        TraceRay q;
        InitTraceQuery(&q, o, d, c.flags);
        q.bucket = c.bucket ? b : nullptr;
        q.originSurface = c.origin >= 0 ? origin : nullptr;
        scene.Walk(&q);
        GeoSurface *want = c.hit ? blocker : behind;
        if (q.hit.surface != want && wrong++ < 5)
          ADD_FAILURE() << (flat ? "flat" : "linked") << (withBehind ? ", a surface behind" : ", alone") << ": " << c.name
                        << (q.hit.surface == blocker ? ": hit the surface" : ": passed the surface");
      }
      delete b;
    }
  EXPECT_EQ(wrong, 0u);
}

// A plain surface's sole segment takes the surface's box test as its own
// only where its box is the same floats: with the surface's box grown by
// half a unit at any one plane, a ray through the grown slab alone passes
// the surface's box but not the segment's, and the walk must not enter the
// segment (the ray's current segment stays unset); a ray at the triangle
// hits it, grown box or not, in both hierarchy forms.
TEST(RayTraverse, SoleSegmentTakesTheSurfaceBoxTestOnlyWhenTheBoxesAgree) {
  const float tri[9] = {-1, -1, -1, 1, -1, 0, 0, 1, 1};  // box [-1, 1] on every axis
  size_t wrong = 0;
  for (bool flat : {true, false})
    for (int plane = -1; plane < 6; plane++) {
      TraceScene scene(flat);
      GeoSurface *s = scene.AddSurface(tri, 1, 4);
      if (plane >= 0)
        s->worldBox[plane] += plane < 3 ? -0.5f : 0.5f;
      scene.Finish();
      GeoSegment *g = scene.segments.back();
      struct Ray {
        float o[3], d[3];
        bool hit, entered;
      } rays[2] = {{{0.0f, 0.0f, 3.0f}, {0.0f, 0.0f, -1.0f}, true, true}};
      int n = 1;
      if (plane >= 0) {
        // Along the next axis, at the middle of the grown slab on this one.
        const int k = plane % 3, j = (k + 1) % 3;
        Ray &r = rays[n++];
        r = Ray{{0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, false, false};
        r.o[k] = plane < 3 ? -1.25f : 1.25f;
        r.o[j] = -5.0f;
        r.d[j] = 1.0f;
      }
      for (int i = 0; i < n; i++) {
        TraceRay q;
        InitTraceQuery(&q, rays[i].o, rays[i].d, RAYf_CAMERA);
        scene.Walk(&q);
        const bool hit = q.hit.surface == s, entered = q.segment == g;
        if ((hit != rays[i].hit || entered != rays[i].entered) && wrong++ < 5)
          ADD_FAILURE() << (flat ? "flat" : "linked") << ", plane " << plane << ", ray " << i << ": hit " << hit
                        << ", segment entered " << entered;
      }
    }
  EXPECT_EQ(wrong, 0u);
}

// The kernel the walk takes for a segment, seen in what it hits: one
// triangle (front for rays going -z) in both tree forms, each case setting
// one of the choice's inputs away from the plain static two-sided one.  The
// expected answers are closed forms: a back face is hit at 2 only by a
// two-sided test; the moving test meets the triangle raised by t along its
// motion (0, 0, 1), a NaN time meets it nowhere; the UV-space test meets the
// UV triangle, which the ray crosses outside the triangle of positions; the
// clip-tested one drops a hit nearer than the clip distance.
TEST(RayTraverse, WalkTakesTheKernelItsSurfaceAndRayCallFor) {
  struct Case {
    const char *name;
    bool twoSided;         // the surface's flag
    uint8_t flags4;        // UV-space, clipped, possibly transparent
    int32_t override;      // the settings' two-sided override
    int32_t clipUsed;      // the settings' clipping switch
    uint32_t flags;        // of the ray
    bool fromOwnSurface;   // the ray leaves the surface itself
    bool below;            // the ray starts below, meeting the back face
    bool uvRay;            // the ray stands over the UV triangle only
    float time;
    float t;               // the hit's distance, or 0: no hit (a back face's with its bias)
    float medium = 1.0f;   // the ray's medium index
  };
  const uint32_t kTwo = RAYf_TWOSIDED, kRefl = RAYf_REFLECTION;
  const Case cases[] = {
      {"two-sided, front", true, 0, 0, 0, 0, false, false, false, 0.0f, 2.0f},
      {"two-sided, back", true, 0, 0, 0, 0, false, true, false, 0.0f, 2.0f},
      {"one-sided, front", false, 0, 0, 0, 0, false, false, false, 0.0f, 2.0f},
      {"one-sided, back", false, 0, 0, 0, 0, false, true, false, 0.0f, 0.0f},
      {"one-sided, back, the override", false, 0, 1, 0, 0, false, true, false, 0.0f, 2.0f},
      {"one-sided, back, a two-sided ray", false, 0, 0, 0, kTwo, false, true, false, 0.0f, 2.0f},
      {"one-sided, back, a two-sided reflection ray", false, 0, 0, 0, kTwo | kRefl, false, true, false, 0.0f, 0.0f},
      {"the same leaving the surface itself", false, 0, 0, 0, kTwo | kRefl, true, true, false, 0.0f, 2.0f},
      {"the same, possibly transparent", false, GEOf4_TRANSPARENT, 0, 0, kTwo | kRefl, false, true, false, 0.0f,
       2.0f},
      {"the same in another medium", false, GEOf4_TRANSPARENT, 0, 0, kTwo | kRefl, false, true, false, 0.0f, 0.0f,
       1.33f},
      {"moving, half the shutter", true, 0, 0, 0, 0, false, false, false, 0.5f, 1.5f},
      {"moving, one-sided, back", false, 0, 0, 0, 0, false, true, false, 0.5f, 0.0f},
      {"moving, NaN time", true, 0, 0, 0, 0, false, false, false, NAN, 0.0f},
      {"UV-space, over the UV triangle", true, GEOf4_UV_GEO_SRF, 0, 0, 0, false, false, true, 0.0f, 1.0f},
      {"UV-space, over the triangle only", true, GEOf4_UV_GEO_SRF, 0, 0, 0, false, false, false, 0.0f, 0.0f},
      {"not UV-space, over the UV triangle", true, 0, 0, 0, 0, false, false, true, 0.0f, 0.0f},
      {"clipped, clipping on", true, GEOf4_CLIPPED, 0, 1, 0, false, false, false, 0.0f, 0.0f},
      {"clipped, clipping off", true, GEOf4_CLIPPED, 0, 0, 0, false, false, false, 0.0f, 2.0f},
      {"clipped, one-sided, back, clipping on", false, GEOf4_CLIPPED, 0, 1, kTwo, false, true, false, 0.0f, 0.0f},
      {"clipped and moving, clipping on", true, GEOf4_CLIPPED, 0, 1, 0, false, false, false, 0.5f, 0.0f},
  };
  const float tri[9] = {-1, -1, 0, 1, -1, 0, 0, 1, 0};
  const float uv[6] = {0.2f, 0.1f, 0.8f, 0.1f, 0.2f, 0.9f};
  float up[3] = {0.0f, 0.0f, 1.0f};
  // The clip test records the hit point in the level's sample.
  ASSERT_EQ(StartSVecUnits(), 1);
  Bucket *bucket = new Bucket();
  bucket->depthVectors[0] = GVCreate("sample", RenderSampleVType(), 0);
  ASSERT_NE(bucket->depthVectors[0], nullptr);
  bucket->rayDepth = 0;
  size_t wrong = 0;
  for (bool flat : {true, false})
    for (const Case &c : cases) {
      TraceScene scene(flat);
      GeoSurface *s = scene.AddSurface(tri, 1, 4);
      scene.Finish();
      float features[3][2];
      for (int v = 0; v < 3; v++) {
        GeoVert &x = scene.verts.back()[v];
        memcpy(features[v], uv + 2 * v, sizeof features[v]);
        x.features = features[v];
        x.motion = up;
      }
      s->flags1 = c.twoSided ? GEOf1_TWO_SIDED : 0;
      s->flags4 = c.flags4;
      RenderSettings *rs = scene.settings;
      rs->twoSidedOverride = c.override;
      rs->clipUsed = c.clipUsed;
      // Clipping, when the clip test runs, drops what is nearer than 3 to
      // a camera at (0, 0, 2) looking down -z.
      rs->clipping = 1.0f;
      rs->clipDistance = 3.0f;
      rs->cameraPosMid[2] = 2.0f;
      rs->viewForward[2] = -1.0f;
      bucket->settings = rs;
      const float o[3] = {c.uvRay ? 0.6f : 0.0f, c.uvRay ? 0.15f : 0.0f, c.uvRay ? 1.0f : (c.below ? -2.0f : 2.0f)};
      const float d[3] = {0.0f, 0.0f, c.below ? 1.0f : -1.0f};
      TraceRay q;
      InitTraceQuery(&q, o, d, c.flags);
      q.time = c.time;
      q.bucket = bucket;
      q.originSurface = c.fromOwnSurface ? s : nullptr;
      q.mediumIndex = c.medium;
      scene.Walk(&q);
      const float t = q.hit.surface == s ? q.tFar : 0.0f;
      const float want = c.t > 0.0f && c.below ? (float)(c.t + RAY_BACKFACE_BIAS) : c.t;
      if (!(fabsf(t - want) <= 1e-6f) && wrong++ < 8)
        ADD_FAILURE() << (flat ? "flat" : "linked") << ", " << c.name << ": hit at " << t << ", wanted " << want;
    }
  GVDestroy(bucket->depthVectors[0]);
  delete bucket;
  StopSVecUnits();
  EXPECT_EQ(wrong, 0u);
}

#ifndef NDEBUG
// A hand-built hierarchy of depth 30 whose every lane is entered leaves
// more pending entries than the stack holds: the walk's assertion stops it.
TEST(RayTraverseDeathTest, DeepHierarchyTripsTheStackAssertion) {
  const int depth = 30;
  GeoPackedNode *nodes = (GeoPackedNode *)aligned_alloc(64, (2 * depth + 2) * sizeof(GeoPackedNode));
  memset(nodes, 0, (2 * depth + 2) * sizeof(GeoPackedNode));
  const uint32_t empty = 2 * depth + 1;
  for (uint32_t i = 0; i <= empty; i++)
    for (int l = 0; l < 4; l++) {
      GeoPackedNode &n = nodes[i];
      bool live = i < depth;
      n.minX[l] = n.minY[l] = n.minZ[l] = live ? -1.0f : GEO_EMPTY_MIN;
      n.maxX[l] = n.maxY[l] = n.maxZ[l] = live ? 1.0f : GEO_EMPTY_MAX;
      n.child[l] = l == 0 ? (uint32_t)(i + 1) : empty;
      for (int o = 0; o < 8; o++)
        n.order[o] = 0xE4;  // lane 0 walked first, lanes 1-3 wait
    }
  GeoSegment *items[1] = {nullptr};
  TraceRay q{};
  const float o[3] = {0, 0, 5};
  for (int k = 0; k < 3; k++) {
    q.origin[k] = o[k];
    q.direction[k] = k == 2 ? -1.0 : 1e-12;
    q.inverseDirection[k] = (float)(1.0 / q.direction[k]);
  }
  q.slabIndex[0] = 0, q.slabIndex[1] = 3, q.slabIndex[2] = 1, q.slabIndex[3] = 4, q.slabIndex[4] = 5, q.slabIndex[5] = 2;
  q.octant = 6;
  q.tFar = 1e16f;
  EXPECT_DEATH(RayTraceSegmentsFlat(&q, nodes, items), "stack");
  free(nodes);
}
#endif

// ---- Volume rays --------------------------------------------------------------------------

// numpy: front-to-back composites.  Input: a mode (0 surfaces, 1 volume
// steps, 2 the opacity at distances), the list, then the distances.
const char *const kPyComposite = R"PY(
import sys, numpy as np
d = np.array(sys.stdin.read().split(), dtype=np.float64)
mode, n = int(d[0]), int(d[1])
if mode == 0:
    S = d[2:2 + 7 * n].reshape(n, 7); S = S[np.argsort(S[:, 0], kind='stable')]
    T = np.clip(S[0, 4:7], 0, 1); C = S[0, 1:4].copy()
    for s in S[1:]:
        if not (T @ T > 0): break
        C += T * s[1:4]; T = T * np.clip(s[4:7], 0, 1)
    print(' '.join(repr(float(x)) for x in list(C) + list(1 - T) + [S[0, 0]]))
elif mode == 1:
    V = d[2:2 + 8 * n].reshape(n, 8); V = V[np.argsort(V[:, 0], kind='stable')]
    depth = np.cumsum(V[:, 4:7], axis=0)
    trans = np.vstack([np.ones(3), np.exp(-depth[:-1])])
    C = (trans * V[:, 1:4]).sum(0)
    print(' '.join(repr(float(x)) for x in list(C) + list(1 - np.exp(-depth[-1])) + [V[0, 0], V[-1, 0]]))
else:
    V = d[2:2 + 8 * n].reshape(n, 8); ts = d[2 + 8 * n:]
    start = V[:, 0]; end = np.append(start[1:], np.inf)
    out = []
    for t in ts:
        if t < start[0]:
            out += [0.0] * 4; continue
        with np.errstate(all='ignore'):
            part = np.where(t > start, (t - start) / (end - start), 0.0)
        frac = np.where(np.isinf(end), (t >= start) * 1.0, np.where(t >= end, 1.0, part))  # the last step has no end
        frac = frac.astype(np.float32).astype(np.float64)
        op = 1 - np.exp(-(frac[:, None] * V[:, 4:7]).sum(0))
        lum = np.float64(np.float32(0.3)) * op[0] + np.float64(np.float32(0.59)) * op[1] + np.float64(np.float32(0.11)) * op[2]
        out += list(op) + [lum]
    print(' '.join(repr(float(x)) for x in out))
)PY";

// Random lists of surfaces and of volume steps (added out of order) against
// numpy's composite; the opacity at distances against numpy, twice in a row.
TEST(VolumeRay, FlattenAndOpacityMatchNumpy) {
  std::mt19937 rng(160);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (int mode = 0; mode < 3; mode++) {
    SCOPED_TRACE(mode);
    VRay *v = nullptr;
    ASSERT_EQ(Catch([&] { v = VRayCreate(); }), 0);
    const int n = mode == 0 ? 40 : 300;
    std::vector<double> in = {(double)mode, (double)n};
    std::vector<double> at;
    for (int i = 0; i < n; i++) {
      if (mode == 0) {
        VRaySurface s = {10 * u(rng), {u(rng), u(rng), u(rng)}, {1.2 * u(rng), u(rng), 0.9 + 0.1 * u(rng)}};
        ASSERT_EQ(Catch([&] { VRayAddSurface(v, &s); }), 0);
        in.insert(in.end(), {s.distance, s.color[0], s.color[1], s.color[2], s.transparency[0],
                             s.transparency[1], s.transparency[2]});
      } else {
        double start = mode == 2 ? 0.1 * i + 0.05 * u(rng) : 30 * u(rng);
        VRayVolume s = {start, {0.1 * u(rng), 0.1 * u(rng), 0.1 * u(rng)}, {0.02 * u(rng), 0.05 * u(rng), 0.01 * u(rng)}, 0.1};
        ASSERT_EQ(Catch([&] { VRayAddVolume(v, &s); }), 0);
        in.insert(in.end(), {s.distance, s.color[0], s.color[1], s.color[2], s.depth[0], s.depth[1],
                             s.depth[2], s.length});
      }
    }
    EXPECT_EQ(mode == 2, mode == 0 ? v->surfacesSorted != 0 : v->volumesSorted != 0);
    EXPECT_EQ(VRayMemoryUsage(v), mode == 0 ? 200 * 56 : 400 * 64);
    if (mode == 2)
      for (double t : {-1.0, 0.0, 0.07, 1.234, 15.0, 29.95, 40.0})
        at.push_back(t), in.push_back(t);
    std::string text;
    AppendNumbers(&text, in.data(), in.size());
    std::vector<double> want = RunPythonOracle(kPyComposite, text);
    if (mode < 2) {
      double color[3], opacity[3];
      double nearD = VRayFlatten(v, color, opacity);
      ASSERT_EQ(want.size(), mode == 0 ? 7u : 8u);
      for (int k = 0; k < 3; k++) {
        EXPECT_NEAR(color[k], want[k], 1e-6);
        EXPECT_NEAR(opacity[k], want[3 + k], 1e-6);
      }
      EXPECT_EQ(nearD, want[6]);
      if (mode == 1) {
        EXPECT_EQ(v->farDistance, want[7]);
      }
      EXPECT_EQ(VRayFlatten(v, color, opacity), 0.0);  // flattening emptied it
      EXPECT_EQ(opacity[0], 0.0);
    } else {
      ASSERT_EQ(want.size(), 4 * at.size());
      for (size_t i = 0; i < at.size(); i++)
        for (int twice = 0; twice < 2; twice++) {
          double op[3];
          double lum = VRayGetOpacity(v, at[i], op);
          for (int k = 0; k < 3; k++)
            EXPECT_NEAR(op[k], want[4 * i + k], 1e-6) << at[i];
          EXPECT_NEAR(lum, want[4 * i + 3], 1e-6);
        }
    }
    VRayDestroy(v);
  }
}

// Fixed cases: growth steps, sorted flags, clamped transparency, an opaque
// first surface, volume steps over surfaces, and a failed growth.
TEST(VolumeRay, CasesTable) {
  VRay *v = nullptr;
  ASSERT_EQ(Catch([&] { v = VRayCreate(); }), 0);
  for (int i = 0; i < 201; i++) {
    VRaySurface s = {(double)i, {0, 0, 0}, {1, 1, 1}};
    ASSERT_EQ(Catch([&] { VRayAddSurface(v, &s); }), 0);
  }
  EXPECT_EQ(v->surfaceCapacity, 400);
  EXPECT_EQ(VRayMemoryUsage(v), 400 * 56);
  // Long lists grow geometrically: 10^5 surfaces and volume steps in at most a dozen
  // growths each (steps of 200 would copy the list 500 times), every entry kept.
  {
    VRay *big = nullptr;
    ASSERT_EQ(Catch([&] { big = VRayCreate(); }), 0);
    int growths[2] = {0, 0};
    for (int i = 0; i < 100000; i++) {
      const int32_t caps[2] = {big->surfaceCapacity, big->volumeCapacity};
      VRaySurface s = {(double)i, {0, 0, 0}, {1, 1, 1}};
      VRayVolume step = {(double)i, {0, 0, 0}, {0, 0, 0}, 1};
      ASSERT_EQ(Catch([&] { VRayAddSurface(big, &s); VRayAddVolume(big, &step); }), 0);
      growths[0] += big->surfaceCapacity != caps[0];
      growths[1] += big->volumeCapacity != caps[1];
    }
    EXPECT_LE(growths[0], 12);
    EXPECT_LE(growths[1], 12);
    EXPECT_EQ(big->surfaceCount, 100000);
    EXPECT_EQ(big->surfaces[99999].distance, 99999.0);
    EXPECT_EQ(big->volumes[54321].distance, 54321.0);
    VRayDestroy(big);
  }
  struct Case {
    const char *name;
    std::vector<double> dist;
    bool sorted;
  };
  const Case orders[] = {{"1, 3, 2 clears", {1, 3, 2}, false}, {"1, 1 keeps", {1, 1}, true}};
  for (const Case &c : orders) {
    VRayClear(v);
    v->surfacesSorted = 1;
    for (double d : c.dist) {
      VRaySurface s = {d, {0, 0, 0}, {1, 1, 1}};
      VRayAddSurface(v, &s);
    }
    EXPECT_EQ(v->surfacesSorted != 0, c.sorted) << c.name;
  }
  double color[3], opacity[3];
  VRayClear(v);
  VRaySurface one = {2, {0.25, 0.5, 0.75}, {1.5, -0.2, 0.5}};
  VRayAddSurface(v, &one);
  EXPECT_EQ(VRayFlatten(v, color, opacity), 2.0);
  EXPECT_EQ(opacity[0], 0.0);
  EXPECT_EQ(opacity[1], 1.0);
  EXPECT_EQ(opacity[2], 0.5);
  EXPECT_EQ(color[1], 0.5);
  VRaySurface opaque = {1, {0.1, 0.2, 0.3}, {0, 0, 0}}, behind = {2, {5, 5, 5}, {1, 1, 1}};
  VRayAddSurface(v, &behind);
  VRayAddSurface(v, &opaque);
  VRayFlatten(v, color, opacity);
  EXPECT_EQ(color[2], 0.3);
  EXPECT_EQ(opacity[0], 1.0);
  VRayVolume step = {4, {0.5, 0.5, 0.5}, {1, 1, 1}, 1};
  VRayAddSurface(v, &one);
  ASSERT_EQ(Catch([&] { VRayAddVolume(v, &step); }), 0);
  EXPECT_EQ(VRayFlatten(v, color, opacity), 4.0);  // the volume result alone
  EXPECT_EQ(color[0], 0.5);
  EXPECT_NEAR(opacity[0], 1 - exp(-1.0), 1e-15);
  // A growth that fails keeps every entry and the capacity.
  VRayClear(v);
  for (int i = 0; i < 200; i++)
    VRayAddVolume(v, &step);
  HeapTestFailAfter(0);
  EXPECT_EQ(Catch([&] { VRayAddVolume(v, &step); }), (KxResult)0x80000002);
  HeapTestFailAfter(-1);
  EXPECT_EQ(v->volumeCount, 200);
  EXPECT_EQ(v->volumeCapacity, 200);
  HeapTestFailAfter(1);  // the first array made, the second refused
  EXPECT_EQ(Catch([&] { VRayAddVolume(v, &step); }), (KxResult)0x80000002);
  HeapTestFailAfter(-1);
  EXPECT_EQ(v->volumeCapacity, 200);
  ASSERT_EQ(Catch([&] { VRayAddVolume(v, &step); }), 0);
  EXPECT_EQ(v->volumeCount, 201);
  VRay *copy = nullptr;
  ASSERT_EQ(Catch([&] { copy = VRayCreate(); VRayCopy(copy, v); }), 0);
  EXPECT_EQ(copy->volumeCount, 201);
  EXPECT_EQ(copy->volumes[200].distance, 4.0);
  VRayDestroy(copy);
  VRayDestroy(v);
}

// ---- The volume unit ----------------------------------------------------------------------

// A failed first start leaves the count at 0 and the next start succeeds;
// 100 starts and stops give the same packet index, with one volume lock
// while started; ray-march methods on a vector without a volume ray answer
// 0 and change nothing, and with one they add to it.
TEST(VolumeUnit, StartStopFaultAndRaymarch) {
  ASSERT_EQ(VolumeLock(), nullptr);  // nothing here has started it yet
  ASSERT_EQ(StartSVecUnits(), 1);    // as the render system keeps it
  int32_t started = 0;
  for (int64_t allowed : {0, 3, 30}) {
    HeapTestFailAfter(allowed);
    KxResult code = Catch([&] { VolumeStartup(); });
    HeapTestFailAfter(-1);
    if (code == 0) {  // enough to start: undo it
      VolumeShutdown();
      continue;
    }
    EXPECT_TRUE(code == (KxResult)0x80000002 || code == (KxResult)0x80000018) << allowed;
    EXPECT_EQ(VolumeLock(), nullptr) << allowed;  // the count is back at 0
  }
  ASSERT_EQ(Catch([&] { started = VolumeStartup(); }), 0);
  ASSERT_EQ(started, 1);
  const int32_t volRay = VPacketOffset("sample", "VolRay");
  ASSERT_GE(volRay, 0);
  MTLock lock = VolumeLock();
  ASSERT_NE(lock, nullptr);
  for (int i = 0; i < 100; i++) {
    ASSERT_EQ(VolumeStartup(), 1);  // nested: the same lock
    EXPECT_EQ(VolumeLock(), lock);
    VolumeShutdown();
    VolumeShutdown();
    EXPECT_EQ(VolumeLock(), nullptr);
    ASSERT_EQ(Catch([&] { started = VolumeStartup(); }), 0);
    EXPECT_EQ(VPacketOffset("sample", "VolRay"), volRay);
    lock = VolumeLock();
  }
  {
    ObjectRef type;
    GV *vector = nullptr;
    ASSERT_EQ(Catch([&] {
                type = MakeType("sample", {{"VolRay", 3}});
                vector = GVCreate("sample", type.get(), 0);
              }),
              0);
    ASSERT_NE(SVVolRayPacket(vector), nullptr);
    XObject service = nullptr;
    ASSERT_EQ(Catch([&] { service = XObjectAllocate("render.raymarch", RaymarchAllocate(), nullptr); }), 0);
    ASSERT_NE(service, nullptr);
    XObject handle = GVToExport(vector);
    typedef KxResult (*AddVolume)(XObject, XObject, const VRayVolume *);
    typedef KxResult (*GetOpacity)(XObject, XObject, double, double *);
    typedef KxResult (*JitterFn)(XObject, XObject, float *);
    VRayVolume step = {1, {0.5, 0.5, 0.5}, {1, 2, 3}, 1};
    double op[3] = {7, 7, 7};
    float jitter = -1;
    EXPECT_EQ(XCOM_METHOD(service, 3, AddVolume)(service, handle, &step), 0);
    EXPECT_EQ(XCOM_METHOD(service, 5, GetOpacity)(service, handle, 5.0, op), 0);
    EXPECT_EQ(op[0], 0.0);
    EXPECT_EQ(XCOM_METHOD(service, 7, JitterFn)(service, handle, &jitter), 0);
    EXPECT_EQ(jitter, -1.0f);  // no bucket: nothing written
    VRay *v = nullptr;
    ASSERT_EQ(Catch([&] { v = VRayCreate(); }), 0);
    SVVolRayPacket(vector)->vray = v;
    EXPECT_EQ(XCOM_METHOD(service, 3, AddVolume)(service, handle, &step), 0);
    EXPECT_EQ(v->volumeCount, 1);
    XCOM_METHOD(service, 5, GetOpacity)(service, handle, 5.0, op);
    EXPECT_NEAR(op[1], 1 - exp(-2.0), 1e-15);
    SVVolRayPacket(vector)->vray = nullptr;
    VRayDestroy(v);
    XObjectRelease(service);
    XObjectRelease(handle);
    GVDestroy(vector);
  }
  VolumeShutdown();
  EXPECT_EQ(VolumeLock(), nullptr);
  StopSVecUnits();
}
