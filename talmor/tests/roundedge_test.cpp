// Rounded edges: the probe rays of a surface sample's bump over a real
// geometry cache (a floor meeting walls at a concave edge, and a block's
// convex edge), against numpy's own ray casting over the same triangles
// and the blend of the normals the probes find; the switches that keep the
// probes from running; and where a surface's rounding settings come from.
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/ckpt.h>
#include <brevik/xcom.h>
#include <talmor/raytrace.h>
#include <talmor/rndjob.h>
#include <talmor/rndr.h>
#include <talmor/shdr.h>
#include <talmor/svpacket.h>
#include <talmor/tblx.h>

#include "../rndr/geocache_private.h"
#include "faultinject.h"
#include "pyoracle.h"
#include "scenetest.h"
#include "svectest.h"
#include "tblxtest.h"
#include "tracescene.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartGeometryProgram, StopGeometryProgram, true);

// The surface's bump slice: answers the edge radius query only.
struct Radius {
  float width = 0.0f;
  int calls = 0;
};
KxResult RadiusEvaluate(XObject self, GV *sample) {
  Radius *r = (Radius *)((XCOMInstance *)self->instance)->data;
  SVPktBump *bump = SVBumpPacket(sample);
  if (bump->bumpExtraB) {
    r->calls++;
    bump->rndWidth = r->width;
  }
  return 0;
}
XCOMMethod gRadiusMethods[] = {nullptr, nullptr, nullptr, (XCOMMethod)RadiusEvaluate};

// The quad with corners a, b, c, d (two triangles, a b c and a c d).
void Quad(std::vector<float> *t, const float a[3], const float b[3], const float c[3], const float d[3]) {
  const float *tri[2][3] = {{a, b, c}, {a, c, d}};
  for (auto &f : tri)
    for (const float *p : f)
      t->insert(t->end(), p, p + 3);
}

// Two scenes of surfaces (each a list of triangles; surface 0 is the
// sample's own object).  Concave: a floor z = 0 ending at a wall x = 0.1,
// a wall tilted 30 degrees off the floor's normal rising from y = 0.12,
// and a wall x = -0.15 of another object.  Convex: a block's top z = 0
// ending at its side x = 0.1, which falls away below.
std::vector<std::vector<float>> SceneTriangles(bool convex) {
  std::vector<std::vector<float>> s(2);
  if (convex) {
    const float a[3] = {-1, -1, 0}, b[3] = {0.1f, -1, 0}, c[3] = {0.1f, 1, 0}, d[3] = {-1, 1, 0};
    Quad(&s[0], a, b, c, d);
    const float e[3] = {0.1f, -1, -1}, f[3] = {0.1f, 1, -1};
    Quad(&s[0], b, e, f, c);
    return s;
  }
  const float a[3] = {-1, -1, 0}, b[3] = {0.1f, -1, 0}, c[3] = {0.1f, 1, 0}, d[3] = {-1, 1, 0};
  Quad(&s[0], a, b, c, d);
  const float e[3] = {0.1f, -1, 1}, f[3] = {0.1f, 1, 1};
  Quad(&s[0], b, c, f, e);
  // Tilted: the normal (0, -cos 60, sin 60) through the line y = 0.12, z = 0.
  const float up = (float)cos(M_PI / 3), out = (float)sin(M_PI / 3);  // the wall's rise along (0, sin 60, cos 60)
  const float g[3] = {-1, 0.12f, 0}, h[3] = {0.09f, 0.12f, 0}, i[3] = {0.09f, 0.12f + out, up},
              j[3] = {-1, 0.12f + out, up};
  Quad(&s[0], g, h, i, j);
  const float k[3] = {-0.15f, -1, 0}, l[3] = {-0.15f, 1, 0}, m[3] = {-0.15f, 1, 1}, n[3] = {-0.15f, -1, 1};
  Quad(&s[1], k, l, m, n);
  return s;
}

// numpy's probes: from P + h N (pass 1) and P - h N (pass 2), h = r / 100,
// along the frame of the normal +z (the x and y axes, -x, -y, +x, +y),
// the nearest two-sided hit within 1.01 r among the triangles (only the
// own object's with the same-object switch); the hit's normal faces the
// probe (turned over in pass 2); a face within the rounding angle, or one
// past the radius, adds nothing; else its normal adds with the weight
// ((1 - e / r) q)^2, q the probe's cosine to the face's slope m and e the
// distance along the surface to the edge, t q - h / tan(arccos c).
const char *const kProbes = R"(
import sys, numpy as np
a = np.array(sys.stdin.read().split(), dtype=float)
ntri = int(a[0]); every = a[1:1 + 10 * ntri].reshape(-1, 10); cases = a[1 + 10 * ntri:].reshape(-1, 8)
def cast(T, o, d, same):
  best = None
  for t9 in T:
    if same and t9[9] != 0: continue
    p0, p1, p2 = t9[0:3], t9[3:6], t9[6:9]
    e1 = p1 - p0; e2 = p2 - p0; s = np.cross(d, e2); det = e1 @ s
    if abs(det) < 1e-15: continue
    x = o - p0; u = (x @ s) / det; q = np.cross(x, e1); v = (d @ q) / det; t = (e2 @ q) / det
    if u < 0 or v < 0 or u + v > 1 or t <= 1e-9: continue
    if best is None or t < best[0]:
      n = np.cross(e1, e2); n /= np.linalg.norm(n)
      if n @ d > 0: n = -n
      best = (t, n)
  return best
out = []
N = np.array([0.0, 0.0, 1.0])
for px, py, pz, r, angle, same, run, scene in cases:
  T = every[every[:, 9] // 10 == scene].copy(); T[:, 9] %= 10
  P = np.array([px, py, pz]); acc = N.copy(); marked = [False] * 4
  if run:
    h = 0.01 * r
    dirs = [np.array(v, dtype=float) for v in ([-1, 0, 0], [0, -1, 0], [1, 0, 0], [0, 1, 0])]
    for side in (1, -1):
      for k, d in enumerate(dirs):
        if marked[k]: continue
        hit = cast(T, P + side * h * N, d, same)
        if hit is None or hit[0] > 1.01 * r: continue
        t, n = hit
        if side < 0: n = -n
        c = n @ N
        if abs(c) > np.cos(np.float32(angle)): continue
        m = n - N * c
        if np.linalg.norm(m) == 0: continue
        m /= np.linalg.norm(m)
        q = (m @ d) if side < 0 else -(m @ d)
        e = t * q - h / np.tan(np.arccos(c))
        if not e < r: continue
        marked[k] = True
        acc += n * ((1 - e / r) * q) ** 2
  if any(marked): acc /= np.linalg.norm(acc)
  out += list(acc) + [sum(marked)]
print(' '.join(repr(float(v)) for v in out))
)";

struct RoundCase {
  bool convex;
  float r, angle;
  bool same, on;
  float spot = 0.01f, importance = 1.0f;
  uint32_t flags = 0;
  const char *what;
};

// Runs the cases over their scene: the sample at the origin on the floor
// (normal +z) of surface 0, the bump switch off so only the rounded edges
// run.  Gives the sample's wNorm0 and wNorm, and the probes' ray count.
struct RoundResult {
  float wNorm0[3], wNorm[3];
  int rays, radiusCalls;
};
RoundResult RunCase(const RoundCase &c) {
  RoundResult res{};
  TraceScene scene(true);
  const std::vector<std::vector<float>> tris = SceneTriangles(c.convex);
  EXPECT_EQ(Catch([&] {
              for (const std::vector<float> &t : tris)
                scene.AddSurface(t.data(), t.size() / 9, 4);
              scene.Finish();
            }),
            0);
  // Every vertex carries its triangle's normal (the probes' hits read it as wNorm0).
  for (std::vector<GeoVert> &vs : scene.verts)
    for (size_t i = 0; i + 2 < vs.size(); i += 3) {
      float e1[3], e2[3], n[3];
      for (int k = 0; k < 3; k++)
        e1[k] = vs[i + 1].pos[k] - vs[i].pos[k], e2[k] = vs[i + 2].pos[k] - vs[i].pos[k];
      n[0] = e1[1] * e2[2] - e1[2] * e2[1], n[1] = e1[2] * e2[0] - e1[0] * e2[2], n[2] = e1[0] * e2[1] - e1[1] * e2[0];
      const float l = sqrtf(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
      for (int v = 0; v < 3; v++)
        for (int k = 0; k < 3; k++)
          vs[i + v].normal[k] = n[k] / l;
    }
  scene.settings->bumpOn = 0;
  TraceBucket bucket;
  EXPECT_EQ(Catch([&] { bucket.Create(scene); }), 0);
  Bucket *b = bucket.b;
  GV *sample = RayPush(b);
  EXPECT_NE(sample, nullptr);
  GeoSurface *floor = scene.roots[0];
  Radius radius;
  radius.width = c.r;
  floor->bumpSlice = MakeSlice("roundedge.radius", gRadiusMethods, &radius);
  floor->shadeBits = (uint16_t)((c.on ? GEOsh_ROUNDED : 0) | (c.same ? GEOsh_ROUND_SAME : 0));
  floor->sfScale = c.angle;
  SVGeometryPacket(sample)->surface = floor;
  SVPktPosition *pos = SVPositionPacket(sample);
  memset(pos->wPos, 0, sizeof pos->wPos);
  pos->spot = c.spot;
  SVPktSurfNormal *n = SVSurfNormalPacket(sample);
  const float up[3] = {0.0f, 0.0f, 1.0f};
  memcpy(n->gNorm, up, sizeof up), memcpy(n->wNorm0, up, sizeof up), memcpy(n->wNorm, up, sizeof up);
  SVPktRay *ray = SVRayPacket(sample);
  ray->importance = c.importance;
  ray->rayFlags = c.flags;
  const int32_t before = b->rayCounter;
  EXPECT_EQ(Catch([&] { SurfaceSampleBump(floor, b, sample, 1); }), 0);
  EXPECT_EQ(b->rayDepth, 0);  // every probe level popped
  memcpy(res.wNorm0, n->wNorm0, sizeof res.wNorm0);
  memcpy(res.wNorm, n->wNorm, sizeof res.wNorm);
  res.rays = b->rayCounter - before;
  res.radiusCalls = radius.calls;
  RayPop(b);
  XObjectRelease(floor->bumpSlice);
  floor->bumpSlice = nullptr;
  EXPECT_EQ(Catch([&] { bucket.Destroy(); }), 0);
  return res;
}

// The probes against numpy: the concave edge blends in the wall's normal
// (and the other object's, unless the probes keep to their own), a face
// within the rounding angle of the floor adds nothing until the angle is
// smaller (0 included: no face is parallel to the probes' plane, so no 0/0),
// a radius too small to reach a wall keeps it out; the convex edge is
// found by the second pass from below.  A radius at most half the
// footprint, an indirect ray, a low importance and rounding off send no
// probe at all.
TEST(RoundedEdges, ProbesMatchNumpysRayCasting) {
  const float deg = (float)(M_PI / 180);
  const RoundCase cases[] = {
      {false, 0.2f, 40 * deg, false, true, 0.01f, 1.0f, 0, "walls of both objects, tilted one within the angle"},
      {false, 0.2f, 40 * deg, true, true, 0.01f, 1.0f, 0, "own object only"},
      {false, 0.2f, 20 * deg, false, true, 0.01f, 1.0f, 0, "the tilted wall past a smaller angle"},
      {false, 0.2f, 0.0f, false, true, 0.01f, 1.0f, 0, "angle 0"},
      {false, 0.11f, 40 * deg, false, true, 0.01f, 1.0f, 0, "a radius reaching the nearest wall only"},
      {true, 0.2f, 40 * deg, false, true, 0.01f, 1.0f, 0, "convex edge"},
      {false, 0.2f, 40 * deg, false, true, 0.4f, 1.0f, 0, "radius at half the footprint"},
      {false, 0.2f, 40 * deg, false, true, 0.01f, 1.0f, 0x100000u, "indirect ray"},
      {false, 0.2f, 40 * deg, false, true, 0.01f, 0.0009f, 0, "low importance"},
      {false, 0.2f, 40 * deg, false, false, 0.01f, 1.0f, 0, "rounding off"},
  };
  std::string input;
  const std::vector<std::vector<float>> all[2] = {SceneTriangles(false), SceneTriangles(true)};
  std::vector<double> tri;
  for (int convex = 0; convex < 2; convex++)
    for (size_t s = 0; s < all[convex].size(); s++)
      for (size_t i = 0; i < all[convex][s].size(); i += 9) {
        for (int k = 0; k < 9; k++)
          tri.push_back(all[convex][s][i + k]);
        tri.push_back(10.0 * convex + (double)s);  // the scene, then the surface
      }
  input = std::to_string(tri.size() / 10) + " ";
  AppendNumbers(&input, tri.data(), tri.size());
  std::vector<RoundResult> got;
  for (const RoundCase &c : cases) {
    got.push_back(RunCase(c));
    const bool run = c.on && c.r > c.spot * 0.5f && c.importance > 0.0009f && !(c.flags & 0x100000u);
    const double row[8] = {0, 0, 0, c.r, c.angle, c.same ? 1.0 : 0.0, run ? 1.0 : 0.0, c.convex ? 1.0 : 0.0};
    AppendNumbers(&input, row, 8);
  }
  const std::vector<double> want = RunPythonOracle(kProbes, input);
  ASSERT_EQ(want.size(), 4 * (sizeof cases / sizeof cases[0]));
  for (size_t i = 0; i < got.size(); i++) {
    SCOPED_TRACE(cases[i].what);
    for (int k = 0; k < 3; k++) {
      ASSERT_FALSE(std::isnan(got[i].wNorm0[k]));
      EXPECT_NEAR(got[i].wNorm0[k], want[4 * i + k], 1e-5) << k;
      EXPECT_EQ(got[i].wNorm[k], got[i].wNorm0[k]) << k;
    }
    const bool run = cases[i].on && cases[i].r > cases[i].spot * 0.5f && cases[i].importance > 0.0009f &&
                     !(cases[i].flags & 0x100000u);
    EXPECT_EQ(got[i].rays > 0, run);
    EXPECT_EQ(got[i].radiusCalls, cases[i].on ? 1 : 0);  // the radius is asked whenever rounding is on
  }
  // The cases do what they are named for: blends where they should, some with every wall.
  EXPECT_LT(want[0], -0.1);                   // tilted toward -x by the nearer wall
  EXPECT_NE(want[0 * 4 + 0], want[1 * 4 + 0]);  // the other object counted, then not
  EXPECT_LT(want[2 * 4 + 1], -0.05);          // the tilted wall now counts
  EXPECT_GT(want[5 * 4 + 0], 0.1);            // the convex edge tilts outward
  EXPECT_EQ(want[6 * 4 + 2], 1.0);
}

// A surface's rounding settings are what its shader's surface-flags answer
// stored: shading flag 26 turns rounding on, 25 keeps the probes to the
// surface's own object, the packet's last value is the angle.
TEST(RoundedEdges, SettingsFromTheSurfaceFlags) {
  GeoSurface s{};
  float angle = -1.0f;
  EXPECT_EQ(GeoSurfaceRounding(&s, &angle), 0u);
  EXPECT_EQ(angle, 0.0f);
  s.sfScale = 0.7f;
  s.shadeBits = GEOsh_ROUND_SAME;  // the same-object switch alone does not round
  EXPECT_EQ(GeoSurfaceRounding(&s, &angle), 0u);
  s.shadeBits = GEOsh_ROUNDED;
  EXPECT_EQ(GeoSurfaceRounding(&s, &angle), GEOROUND_ON);
  EXPECT_EQ(angle, 0.7f);
  s.shadeBits = GEOsh_ROUNDED | GEOsh_ROUND_SAME;
  EXPECT_EQ(GeoSurfaceRounding(&s, &angle), GEOROUND_ON | GEOROUND_SAME);
  EXPECT_EQ(GeoSurfaceShadingFlag(&s, 26), 1);
  EXPECT_EQ(GeoSurfaceShadingFlag(&s, 25), 1);
  EXPECT_EQ(GeoSurfaceRounding(nullptr, &angle), 0u);
}

}  // namespace
