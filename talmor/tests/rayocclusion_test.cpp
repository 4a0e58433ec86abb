// The occlusion, cavity and subsurface samplers on traced scenes.  Ambient
// occlusion against the open fractions of planes (1 on an open plane, 0.5
// at a crease, the disc-segment closed form for a plane tangent to the
// normal at two ray lengths), also through surface shading's output.
// Thickness of a slab, and directional rays against numpy's distances
// through a polygonal hole: none leaves its cone.  Cavity signs and
// magnitudes in grooves and on a ridge, its plane value and its mean
// height against numpy's expectation over the cone.  Subsurface exits of a
// slab against a numpy Monte Carlo of the same uniform rays.  A front
// texture locator's fade along its occlusion ray through a wall.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/cache.h>
#include <brevik/guid.h>
#include <brevik/heap.h>
#include <brevik/xcom.h>
#include <talmor/raytrace.h>
#include <talmor/rndjob.h>
#include <talmor/rndr.h>
#include <talmor/shdr.h>
#include <talmor/svec.h>
#include <talmor/txtr.h>

#include "../raytrace/raytrace_private.h"
#include "../txtr/txtrint.h"
#include "faultinject.h"
#include "girig.h"
#include "pyoracle.h"
#include "tblxtest.h"
#include "tracescene.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartGiProgram, StopGiProgram, true);

// The two triangles of the quad p, p + u, p + u + v, p + v (front along u x v).
void Quad(std::vector<float> &t, const float p[3], const float u[3], const float v[3]) {
  float c[4][3];
  for (int k = 0; k < 3; k++) {
    c[0][k] = p[k], c[1][k] = p[k] + u[k], c[2][k] = p[k] + u[k] + v[k], c[3][k] = p[k] + v[k];
  }
  const int order[6] = {0, 1, 2, 0, 2, 3};
  for (int i : order)
    t.insert(t.end(), c[i], c[i] + 3);
}

// A traced scene of triangles (vertex normals away from inside) and its rig.
struct Traced {
  TraceScene scene{true};
  GiRig *rig = nullptr;
  Traced(const std::vector<float> &tris, const float inside[3]) {
    EXPECT_EQ(Catch([&] {
                scene.AddSurface(tris.data(), tris.size() / 9, 8);
                scene.FaceNormals(inside);
                scene.Finish();
              }),
              0);
    rig = new GiRig(&scene);
  }
  ~Traced() { delete rig; }
  Bucket *b() { return rig->b; }
  SurfaceNormals *normals() { return rig->normal(); }
};

void SetNormals(SurfaceNormals *n, const float g[3], const float s[3]) {
  memcpy(n->gNorm, g, 3 * sizeof(float));
  memcpy(n->wNorm0, s, 3 * sizeof(float));
  memcpy(n->wNorm, s, 3 * sizeof(float));
}

// The floor z = 0 over [x0, 100] x [-100, 100] (front +z).
void Floor(std::vector<float> &t, float x0) {
  const float p[3] = {x0, -100, 0}, u[3] = {100 - x0, 0, 0}, v[3] = {0, 200, 0};
  Quad(t, p, u, v);
}

// ---- Ambient occlusion -------------------------------------------------------------------------

// The share of cosine-distributed directions about a normal whose component
// along a perpendicular axis is below -c: their projections fill the unit
// disc evenly, so it is the disc segment beyond the chord at c over pi.
double Segment(double c) { return (acos(c) - c * sqrt(1.0 - c * c)) / M_PI; }

// What ambient occlusion leaves open, as a table: an open plane, the crease
// of a floor and a wall, a point at height 1 whose normal is tangent to the
// plane below with rays of 2 and 4 (a ray reaching down more steeply than
// 1 / length hits), every direction below the geometric normal, a full ray
// stack.  The bucket is left as it was.
TEST(AmbientOcclusion, OpenFractionsOfPlanes) {
  std::vector<float> floor, crease;
  Floor(floor, -100);
  Floor(crease, 0);
  const float wall[3][3] = {{0, -100, 0}, {0, 200, 0}, {0, 0, 100}};  // x = 0, front +x
  Quad(crease, wall[0], wall[1], wall[2]);
  const float below[3] = {-1, 0, -1};
  Traced open(floor, below), corner(crease, below);
  const int32_t N = 1024;
  const double tol = 3.0 / sqrt((double)N);
  const float up[3] = {0, 0, 1}, down[3] = {0, 0, -1}, side[3] = {1, 0, 0};
  struct Case {
    const char *what;
    Traced *scene;
    float origin[3];
    const float *g, *s;
    float maxDistance;
    bool full;
    double want, tolerance;
  } cases[] = {
      {"open plane", &open, {0, 0, 1e-3f}, up, up, 0.0f, false, 1.0, 0.0},
      {"crease", &corner, {1e-3f, 0, 1e-3f}, up, up, 0.0f, false, 0.5, tol},
      {"tangent normal, rays of 2", &open, {0, 0, 1}, side, side, 2.0f, false, 1.0 - Segment(0.5), tol},
      {"tangent normal, rays of 4", &open, {0, 0, 1}, side, side, 4.0f, false, 1.0 - Segment(0.25), tol},
      {"tangent normal, unbounded", &open, {0, 0, 1}, side, side, 0.0f, false, 1.0 - Segment(0.0), tol},
      {"every direction below the geometric normal", &open, {0, 0, 1}, down, up, 0.0f, false, 0.0, 0.0},
      {"full ray stack", &open, {0, 0, 1e-3f}, up, up, 0.0f, true, 0.0, 0.0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    GiRig &rig = *c.scene->rig;
    rig.Reset();
    SetNormals(rig.normal(), c.g, c.s);
    if (c.full)
      rig.b->rayDepth = BUCKET_DEPTHS - 2;
    const int32_t rays = rig.b->numOcclusionRays;
    const float ao = RaySampleAmbOcclusion(rig.b, c.origin, rig.normal(), N, 1.0f, c.maxDistance);
    EXPECT_NEAR(ao, c.want, c.tolerance + 1e-6);
    EXPECT_EQ(rig.b->rayDepth, c.full ? BUCKET_DEPTHS - 2 : 0);
    EXPECT_EQ(rig.b->nestingCounters[3], 0);
    if (c.full || c.g == down) {
      EXPECT_EQ(rig.b->numOcclusionRays, rays);
    }
  }
  // The camera samples of a pixel take successive points: with half a
  // sample shaded before, the crease's estimate moves, and stays in bounds.
  GiRig &rig = *corner.rig;
  rig.Reset();
  const float at[3] = {1e-3f, 0, 1e-3f};
  const float first = RaySampleAmbOcclusion(rig.b, at, rig.normal(), 64, 1.0f, 0.0f);
  rig.b->importanceTotal = 0.5f;
  const float later = RaySampleAmbOcclusion(rig.b, at, rig.normal(), 64, 1.0f, 0.0f);
  rig.b->importanceTotal = 0.0f;
  EXPECT_NE(first, later);
  EXPECT_NEAR(later, 0.5, 3.0 / 8.0);
}

// Surface shading's ambient-occlusion output at the crease and on the open
// plane, shading a camera hit there.
KxResult GreyShade(XObject, GV *sample) {
  SVPktShadeOutput *out = SVShadeOutputPacket(sample);
  out->color[0] = out->color[1] = out->color[2] = 0.5f;
  return 0;
}
XCOMMethod gGreyMethods[] = {nullptr, nullptr, nullptr, (XCOMMethod)GreyShade};

TEST(AmbientOcclusion, SurfaceShadingOutput) {
  std::vector<float> floor, crease;
  Floor(floor, -100);
  Floor(crease, 0);
  const float wall[3][3] = {{0, -100, 0}, {0, 200, 0}, {0, 0, 100}};
  Quad(crease, wall[0], wall[1], wall[2]);
  const float below[3] = {-1, 0, -1};
  XObject slice = MakeSlice("rayocclusion.grey", gGreyMethods, nullptr);
  for (int scene = 0; scene < 2; scene++) {
    Traced t(scene ? crease : floor, below);
    RenderSettings *rs = t.scene.settings;
    rs->renderFlags |= RENDERf_NEED_SHADE;
    RenderOutput *o = &rs->outputs[rs->outputCount++];
    RenderOutputInit(o);
    o->type = 14;
    o->bounce = -1;
    o->occlusionRays = 1024;
    o->occlusionRange = 0.0f;
    GeoSurface *surface = t.rig->surface;
    surface->outputSlice = slice;
    Bucket *b = t.b();
    b->rayDepth = -1;
    GV *v = RayPush(b);
    ASSERT_NE(v, nullptr);
    SVPktRay *ray = SVRayPacket(v);
    const double P[3] = {2e-3, 0.0, 0.0}, O[3] = {3.0, 0.0, 3.0};
    double l = 0.0;
    for (int k = 0; k < 3; k++)
      l += (P[k] - O[k]) * (P[k] - O[k]);
    for (int k = 0; k < 3; k++) {
      ray->origin[k] = O[k];
      ray->direction[k] = (float)((P[k] - O[k]) / sqrt(l));
    }
    ray->importance = 1.0f;
    ray->distance = (float)sqrt(l);
    SVPktPosition *pos = SVPositionPacket(v);
    memcpy(pos->wPos, P, sizeof pos->wPos);
    memcpy(pos->oPos, P, sizeof pos->oPos);
    memcpy(pos->smoothPos, P, sizeof pos->smoothPos);
    pos->bias = 1e-3f;
    const float up[3] = {0, 0, 1};
    SVPktSurfNormal *n = SVSurfNormalPacket(v);
    SetNormals(n, up, up);
    memcpy(n->uNorm, up, sizeof up);
    SVGeometryPacket(v)->surface = surface;
    EXPECT_EQ(Catch([&] { SurfaceSampleShade(surface, b, v); }), 0);
    while (b->rayDepth > 0)
      RayPop(b);
    EXPECT_NEAR(SVShadeOutputPacket(v)->occlAmbient, scene ? 0.5 : 1.0, 3.0 / 32.0 + 1e-6)
        << (scene ? "crease" : "open plane");
    surface->outputSlice = nullptr;
  }
  XObjectRelease(slice);
}

// ---- Directional occlusion and thickness --------------------------------------------------------

// numpy: over the cone of full angle s about the axis (polar angle
// asin(sqrt v) s / pi, v and the heading uniform), the mean capped distance
// to a 32-gon hole of apothem a, 1 along the axis in the plane across it
// (through the hole: cap, else 1 / cos), and its spread over sqrt(n).
const char *const kPyCone = R"PY(
import sys, numpy as np
vals = [float(x) for x in sys.stdin.read().split()]
out = []
for i in range(0, len(vals), 4):
    s, a, cap, n = vals[i:i + 4]
    m = 1000
    v = (np.arange(m) + 0.5) / m
    u = (np.arange(m) + 0.5) / m
    V, U = np.meshgrid(v, u, indexing='ij')
    th = np.arcsin(np.sqrt(V)) * s / np.pi
    # inside the 32-gon: within the apothem along the nearest edge normal
    w = 2 * np.pi / 32
    delta = np.abs(np.mod(2 * np.pi * U + w / 2, w) - w / 2)
    inside = np.tan(th) * np.cos(delta) <= a
    t = np.where(inside, cap, np.minimum(1 / np.cos(th), cap))
    out += [t.mean(), t.std() / np.sqrt(n)]
print(' '.join(repr(x) for x in out))
)PY";

// A 32-gon hole of apothem a (its corners at a / cos(pi / 32)) in the
// plane 1 along axis (unit), the frame's other axes e1, e2; out to 10.
std::vector<float> Hole(const float axis[3], const float e1[3], const float e2[3], float a) {
  std::vector<float> t;
  const float r = a / cosf((float)M_PI / 32.0f), R = 10.0f;
  for (int i = 0; i < 32; i++) {
    const float p0 = (float)(2 * M_PI * (i + 0.5) / 32), p1 = (float)(2 * M_PI * (i + 1.5) / 32);
    float c[4][3];
    for (int k = 0; k < 3; k++) {
      c[0][k] = axis[k] + r * (cosf(p0) * e1[k] + sinf(p0) * e2[k]);
      c[1][k] = axis[k] + R * (cosf(p0) * e1[k] + sinf(p0) * e2[k]);
      c[2][k] = axis[k] + R * (cosf(p1) * e1[k] + sinf(p1) * e2[k]);
      c[3][k] = axis[k] + r * (cosf(p1) * e1[k] + sinf(p1) * e2[k]);
    }
    const int order[6] = {0, 1, 2, 0, 2, 3};
    for (int j : order)
      t.insert(t.end(), c[j], c[j] + 3);
  }
  return t;
}

// Directional rays through a 32-gon hole about a tilted axis: with the
// hole just wider than the cone every ray passes (the cap, exactly), and
// with a narrower one the mean capped distance is numpy's over the cone
// (within 3 sigma), at two spreads; an axis of length 2.5 answers as the
// unit one.
TEST(ConeSamplers, RaysStayInTheirCone) {
  const float axis[3] = {1.0f / 3, 2.0f / 3, 2.0f / 3}, e1[3] = {2.0f / 3, -2.0f / 3, 1.0f / 3},
              e2[3] = {2.0f / 3, 1.0f / 3, -2.0f / 3};
  const float spreads[2] = {0.5f, 1.5f};
  const int32_t N = 1024;
  const float cap = 20.0f;
  std::string in;
  for (float s : spreads) {
    const double row[4] = {s, 0.8 * tan(s / 2.0), cap, N};
    AppendNumbers(&in, row, 4);
  }
  const std::vector<double> want = RunPythonOracle(kPyCone, in);
  ASSERT_EQ(want.size(), 4u);
  const float origin[3] = {0, 0, 0};
  for (int i = 0; i < 2; i++) {
    const float s = spreads[i];
    for (int narrow = 0; narrow < 2; narrow++) {
      const float apothem = narrow ? 0.8f * tanf(s / 2.0f) : 1.001f * tanf(s / 2.0f);
      const float inside[3] = {-axis[0], -axis[1], -axis[2]};
      Traced t(Hole(axis, e1, e2, apothem), inside);
      GiRig &rig = *t.rig;
      SetNormals(rig.normal(), axis, axis);
      const float d = RaySampleDirOcclusion(rig.b, origin, axis, rig.normal(), N, cap, s, 0.0f, 1.0f, 0);
      if (!narrow) {
        EXPECT_EQ(d, cap) << "spread " << s;
        continue;
      }
      EXPECT_NEAR(d, want[2 * i], 3.0 * want[2 * i + 1] + 1e-3) << "spread " << s;
      EXPECT_LT(d, cap);
      rig.b->occlusionCounters[1] = 0;
      const float again = RaySampleDirOcclusion(rig.b, origin, axis, rig.normal(), N, cap, s, 0.0f, 1.0f, 0);
      rig.b->occlusionCounters[1] = 0;
      const float longer[3] = {2.5f * axis[0], 2.5f * axis[1], 2.5f * axis[2]};
      EXPECT_EQ(RaySampleDirOcclusion(rig.b, origin, longer, rig.normal(), N, cap, s, 0.0f, 1.0f, 0), again);
      EXPECT_EQ(again, d);  // the same points again from the same counter
    }
  }
}

// Thickness of a slab 0.5 thick through a narrow cone: 0.5 within 1 %.
// The edge cases of both samplers as a table: a cone no point can pass (a
// spread of 1e-6 or of 2 pi: maxDistance, after 16 N + 64 draws), a zero
// axis (1, nothing drawn), a full ray stack (0), the cut-off angle (a floor
// facing the point's way counts as open), nothing in reach.
TEST(ConeSamplers, ThicknessAndEdgeCases) {
  std::vector<float> slab;
  const float top[3][3] = {{-50, -50, 0}, {100, 0, 0}, {0, 100, 0}};
  const float bottom[3][3] = {{-50, -50, -0.5f}, {0, 100, 0}, {100, 0, 0}};
  Quad(slab, top[0], top[1], top[2]);
  Quad(slab, bottom[0], bottom[1], bottom[2]);
  const float mid[3] = {0, 0, -0.25f};
  Traced t(slab, mid);
  GiRig &rig = *t.rig;
  const float up[3] = {0, 0, 1}, down[3] = {0, 0, -1}, o[3] = {0, 0, 1e-3f};
  SetNormals(rig.normal(), up, up);
  const float thick = RaySampleThickness(rig.b, o, down, rig.normal(), 64, 2.0f, 0.1f, 0.0f, 1.0f, 0);
  EXPECT_NEAR(thick, 0.5f, 0.005f);

  // A floor 1 below a point whose normal leans 0.1 off it, seen along a
  // grazing axis 20 away.
  std::vector<float> floor;
  Floor(floor, -100);
  const float below[3] = {0, 0, -100};
  Traced f(floor, below);
  const float lean[3] = {0.0995037f, 0.0f, 0.9950372f}, graze[3] = {1.0f, 0.0f, -0.05f};
  const float high[3] = {0, 0, 1}, zero[3] = {0, 0, 0};
  struct Case {
    const char *what;
    bool thickness;
    const float *axis;
    float spread, cutoff;
    bool full;
    float want, tolerance;
    int32_t draws;  // -1: not checked
  } cases[] = {
      {"spread 1e-6", false, graze, 1e-6f, 0.0f, false, 50.0f, 0.0f, 16 * 8 + 64},
      {"spread 2 pi", true, graze, 6.2831855f, 0.0f, false, 50.0f, 0.0f, 16 * 8 + 64},
      {"zero axis", false, zero, 0.05f, 0.0f, false, 1.0f, 0.0f, 0},
      {"zero axis, thickness", true, zero, 0.05f, 0.0f, false, 1.0f, 0.0f, 0},
      {"full ray stack", false, graze, 0.005f, 0.0f, true, 0.0f, 0.0f, -1},
      {"the floor in reach", false, graze, 0.005f, 0.0f, false, 20.0f, 0.3f, -1},
      {"the floor cut off", false, graze, 0.005f, 0.174f, false, 50.0f, 0.0f, -1},
      {"nothing in reach", false, high, 0.005f, 0.0f, false, 50.0f, 0.0f, -1},
  };
  GiRig &g = *f.rig;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    g.Reset();
    SetNormals(g.normal(), lean, lean);
    if (c.full)
      g.b->rayDepth = BUCKET_DEPTHS - 2;
    const uint16_t before = g.b->occlusionCounters[1];
    const float r = c.thickness ? RaySampleThickness(g.b, high, c.axis, g.normal(), 8, 50.0f, c.spread, c.cutoff, 1.0f, 0)
                                : RaySampleDirOcclusion(g.b, high, c.axis, g.normal(), 8, 50.0f, c.spread, c.cutoff,
                                                        1.0f, 0);
    EXPECT_NEAR(r, c.want, c.tolerance);
    if (c.draws >= 0) {
      EXPECT_EQ((uint16_t)(g.b->occlusionCounters[1] - before), c.draws);
    }
    EXPECT_EQ(g.b->rayDepth, c.full ? BUCKET_DEPTHS - 2 : 0);
    EXPECT_EQ(g.b->nestingCounters[3], 0);
  }
}

// ---- Cavity --------------------------------------------------------------------------------------

// A V-groove (walls rising at angle a to either side of the y axis) or,
// negative, a ridge; out to 20.
std::vector<float> Groove(double a) {
  const float s = (float)(20.0 * cos(fabs(a))), h = (float)(20.0 * sin(a));
  std::vector<float> t;
  const float left[3] = {-s, -20, h}, leftU[3] = {s, 0, -h}, along[3] = {0, 40, 0};
  const float right[3] = {0, -20, 0}, rightU[3] = {s, 0, h};
  Quad(t, left, leftU, along);
  Quad(t, right, rightU, along);
  return t;
}

// numpy: cavity on the plane z = 0 from the origin with the axis straight
// down, lift l and spread s: d1 and d2 independent from the cone, the
// origin lifted 0.8 l against d1, its ray along d2; the mean height
// l - 0.8 l cos(theta1) of mode 0, and E(f / len) / E(f) of mode 1's plane
// value (f = (4 l - t) / 4 l, len the hit's distance from the point); and
// mode 1's value at the bottom of grooves of wall angles 0.3 and 0.6, where
// every hit on a wall bends by -a: -a E(f / len) / E(f) over the hits.
const char *const kPyCavity = R"PY(
import sys, numpy as np
l, s = [float(x) for x in sys.stdin.read().split()]
rng = np.random.default_rng(3)
n = 2000000
def cone():
    th = np.arcsin(np.sqrt(rng.random(n))) * s / np.pi
    ph = 2 * np.pi * rng.random(n)
    return np.stack([np.sin(th) * np.cos(ph), np.sin(th) * np.sin(ph), -np.cos(th)], axis=-1)
d1, d2 = cone(), cone()
P = -0.8 * l * d1
t = P[:, 2] / -d2[:, 2]
hit = P + d2 * t[:, None]
ln = np.hypot(hit[:, 0], hit[:, 1])
f = (4 * l - t) / (4 * l)
ok = (t <= 4 * l) & (ln >= 1e-12)
out = [np.mean(l + (d2 * t[:, None])[:, 2]), np.mean((f / ln)[ok]) / np.mean(f[ok])]
for a in (0.3, 0.6):  # the groove z = |x| tan a: the nearer wall each ray meets
    k = np.tan(a)
    ts = []
    for side in (1.0, -1.0):
        with np.errstate(divide="ignore", invalid="ignore"):
            tw = (side * k * P[:, 0] - P[:, 2]) / (d2[:, 2] - side * k * d2[:, 0])
        xw = P[:, 0] + tw * d2[:, 0]
        ts.append(np.where((tw > 0) & (side * xw >= 0), tw, np.inf))
    t = np.minimum(*ts)
    hit = P + d2 * np.where(np.isfinite(t), t, 0.0)[:, None]
    ln = np.hypot(hit[:, 0], hit[:, 1])
    f = (4 * l - t) / (4 * l)
    ok = (t <= 4 * l) & (ln >= 1e-12)
    out.append(-a * np.mean((f / ln)[ok]) / np.mean(f[ok]))
print(*out)
)PY";

// Mode 1 at the bottom of a V-groove is numpy's -a E(f / len) / E(f) of
// the wall angle a (within 10 %), positive on a ridge; on a plane it is
// -minAngle x E(f / len) / E(f) (numpy, within 10 %: the ratio's tail is
// long), linear in minAngle over the same points; mode 0 on the plane is
// numpy's mean height; mode 2 traces and answers 0; a zero axis answers 0
// and draws nothing.
TEST(Cavity, GroovesRidgesAndPlanes) {
  const float lift = 0.3f, spread = 1.0f;
  std::string in;
  const double args[2] = {lift, spread};
  AppendNumbers(&in, args, 2);
  const std::vector<double> want = RunPythonOracle(kPyCavity, in);
  ASSERT_EQ(want.size(), 4u);
  const float down[3] = {0, 0, -1}, up[3] = {0, 0, 1}, o[3] = {0, 0, 0};
  const float below[3] = {0.01f, 0.01f, -100};
  const int32_t N = 1024;
  auto cavity = [&](Traced &t, float minAngle, int32_t mode) {
    t.rig->Reset();
    t.b()->occlusionCounters[1] = 0;
    return RaySampleCavity(t.b(), o, down, t.normals(), N, lift, 10.0f, spread, minAngle, 3.2f, 1.0f, 0, mode);
  };
  float groove[2];
  const double angles[2] = {0.3, 0.6};
  for (int i = 0; i < 2; i++) {
    Traced t(Groove(angles[i]), below);
    groove[i] = cavity(t, 0.0f, 1);
    EXPECT_NEAR(groove[i], want[2 + i], 0.1 * fabs(want[2 + i])) << angles[i];
    EXPECT_EQ(t.b()->rayDepth, 0);
    EXPECT_EQ(t.b()->nestingCounters[3], 0);
  }
  EXPECT_LT(groove[0], 0.0f);
  EXPECT_LT(groove[1], groove[0]);  // steeper walls bend more
  Traced ridge(Groove(-0.3), below);
  EXPECT_GT(cavity(ridge, 0.0f, 1), 0.0f);

  std::vector<float> floor;
  Floor(floor, -100);
  Traced plane(floor, below);
  EXPECT_EQ(cavity(plane, 0.0f, 1), 0.0f);
  const float m1 = cavity(plane, 0.01f, 1), m2 = cavity(plane, 0.02f, 1);
  EXPECT_NEAR(m1, -0.01 * want[1], 0.1 * 0.01 * want[1]);
  EXPECT_NEAR(m2, 2.0f * m1, 1e-5f * fabsf(m1));
  EXPECT_NEAR(cavity(plane, 0.0f, 0), want[0], 3.0 * lift / sqrt((double)N));
  const int32_t rays = plane.b()->numOcclusionRays;
  EXPECT_EQ(cavity(plane, 0.01f, 2), 0.0f);
  EXPECT_EQ(plane.b()->numOcclusionRays - rays, N);
  plane.rig->Reset();
  const uint16_t before = plane.b()->occlusionCounters[1];
  const float zero[3] = {0, 0, 0};
  EXPECT_EQ(RaySampleCavity(plane.b(), o, zero, plane.normals(), N, lift, 10.0f, spread, 0.01f, 3.2f, 1.0f, 0, 1),
            0.0f);
  EXPECT_EQ(plane.b()->occlusionCounters[1], before);
  (void)up;
}

// ---- Subsurface scattering ------------------------------------------------------------------------

// numpy: a Monte Carlo of uniform directions from (0, 0, -z) inside the
// slab -d < z < 0 (50 wide each way): per channel the mean over the rays
// of E exp(k max(len, depth)) for those that leave it (len the exit's
// distance from the origin), and its spread over sqrt(n).
const char *const kPySlab = R"PY(
import sys, numpy as np
v = [float(x) for x in sys.stdin.read().split()]
d, z, depth, n = v[0:4]
E = np.array(v[4:7]); K = np.array(v[7:]).reshape(-1, 3)
rng = np.random.default_rng(9)
m = 2000000
c = 2 * rng.random(m) - 1; ph = 2 * np.pi * rng.random(m); r = np.sqrt(1 - c * c)
D = np.stack([r * np.cos(ph), r * np.sin(ph), c], axis=-1)
t = np.where(c > 0, z / np.where(c > 0, c, 1), (d - z) / np.where(c < 0, -c, 1))
X = np.array([0, 0, -z]) + D * t[:, None]
ok = (np.abs(X[:, 0]) <= 50) & (np.abs(X[:, 1]) <= 50)
ln = np.linalg.norm(X, axis=1)
out = []
for k in K:
    for ch in range(3):
        a = np.where(k[ch] <= 0, np.exp(k[ch] * np.maximum(ln, depth)), 0.0) if k[ch] <= 0 else np.zeros(m)
        val = np.where(ok, E[ch] * a, 0.0)
        out += [val.mean(), val.std() / np.sqrt(n)]
print(' '.join(repr(x) for x in out))
)PY";

// A slab 0.4 thick lit by the ambient colour alone, so every exit's
// irradiance is that colour: per channel the numpy Monte Carlo's mean
// within 3 sigma for no attenuation and for attenuations of two strengths;
// a positive exponent gives black; a depth past the middle starts at the
// middle (0.2 of the 0.4).
TEST(Subsurface, ExitsOfASlab) {
  std::vector<float> slab;
  const float d = 0.4f;
  const float top[3][3] = {{-50, -50, 0}, {100, 0, 0}, {0, 100, 0}};
  const float bottom[3][3] = {{-50, -50, -d}, {0, 100, 0}, {100, 0, 0}};
  Quad(slab, top[0], top[1], top[2]);
  Quad(slab, bottom[0], bottom[1], bottom[2]);
  const float mid[3] = {0, 0, -d / 2};
  Traced t(slab, mid);
  GiRig &rig = *t.rig;
  RenderSettings *rs = t.scene.settings;
  const float E[3] = {0.2f, 0.5f, 0.8f};
  memcpy(rs->ambient, E, sizeof E);
  const int32_t N = 2048;
  const float K[4][3] = {{0, 0, 0}, {-1, -2, -4}, {-0.5f, -8, -0.25f}, {0.5f, 2, 1}};
  struct Run {
    float depth;
    float z;  // where the start point lies
  } runs[2] = {{0.1f, 0.1f}, {1.0f, 0.2f}};
  for (const Run &run : runs) {
    std::string in;
    const double head[7] = {d, run.z, run.depth, (double)N, E[0], E[1], E[2]};
    AppendNumbers(&in, head, 7);
    for (const auto &k : K) {
      const double kk[3] = {k[0], k[1], k[2]};
      AppendNumbers(&in, kk, 3);
    }
    const std::vector<double> want = RunPythonOracle(kPySlab, in);
    ASSERT_EQ(want.size(), 24u);
    for (int i = 0; i < 4; i++) {
      rig.Reset();
      SVPositionPacket(rig.v())->bias = 1e-4f;
      const float o[3] = {0, 0, 0}, up[3] = {0, 0, 1};
      float c[3] = {-1, -1, -1};
      const uint16_t before = rig.b->subsurfaceCounters[1];
      RaySampleSubsurface(rig.b, o, up, N, 1.0f, run.depth, 0.0f, 0.5f, 0, K[i], c);
      for (int ch = 0; ch < 3; ch++)
        EXPECT_NEAR(c[ch], want[6 * i + 2 * ch], 3.0 * want[6 * i + 2 * ch + 1] + 1e-6)
            << "attenuation " << i << ", channel " << ch << ", depth " << run.depth;
      EXPECT_EQ((uint16_t)(rig.b->subsurfaceCounters[1] - before), N);
      EXPECT_EQ(rig.b->rayDepth, 0);
      EXPECT_EQ(rig.b->nestingCounters[3], 0);
    }
  }
  rig.Reset();
  rig.b->rayDepth = BUCKET_DEPTHS - 2;
  const float o[3] = {0, 0, 0}, up[3] = {0, 0, 1};
  float c[3] = {-1, -1, -1};
  RaySampleSubsurface(rig.b, o, up, 16, 1.0f, 0.1f, 0.0f, 0.5f, 0, K[0], c);
  EXPECT_EQ(c[0], 0.0f);
  EXPECT_EQ(c[2], 0.0f);
}

// A unit cube lit by the ambient colour alone, the point at the middle of its top face, the
// start 0.2 below it and the exit limit 0.3: an exit through a side lies 0.5 inside its plane
// from the point and one through the bottom 1 below the point's, so only the top's exits
// count, whichever exit the ray before found: E times the top's share of the sphere seen from
// the start, 4 atan(a b / (h sqrt(a^2 + b^2 + h^2))) / (4 pi) for the half sides a = b = 0.5
// at h = 0.2 (numpy), within 5 of its binomial spreads over the rays.  Without the limit
// every exit counts: E.
TEST(Subsurface, TheExitLimitJudgesEachExitByItsOwnFace) {
  std::vector<float> cube;
  const float X[3] = {1, 0, 0}, Y[3] = {0, 1, 0}, Z[3] = {0, 0, 1};
  const float lo[3] = {-0.5f, -0.5f, -1.0f}, top[3] = {-0.5f, -0.5f, 0.0f};
  // Every face wound outward, as a closed mesh is.
  Quad(cube, lo, Y, X), Quad(cube, top, X, Y), Quad(cube, lo, X, Z), Quad(cube, lo, Z, Y);
  const float far[2][3] = {{-0.5f, 0.5f, -1.0f}, {0.5f, -0.5f, -1.0f}};
  Quad(cube, far[0], Z, X), Quad(cube, far[1], Y, Z);
  const float inside[3] = {0, 0, -0.5f};
  Traced t(cube, inside);
  GiRig &rig = *t.rig;
  const float E[3] = {0.2f, 0.5f, 0.8f};
  memcpy(t.scene.settings->ambient, E, sizeof E);
  const std::vector<double> share = RunPythonOracle(
      "import numpy as np\n"
      "a = b = 0.5; h = 0.2\n"
      "print(4 * np.arctan(a * b / (h * np.sqrt(a * a + b * b + h * h))) / (4 * np.pi))\n",
      "");
  ASSERT_EQ(share.size(), 1u);
  const int32_t N = 4096;
  const double spread = 5.0 * sqrt(share[0] * (1.0 - share[0]) / N);
  const float o[3] = {0, 0, 0}, up[3] = {0, 0, 1}, clear[3] = {0, 0, 0};
  for (float limit : {0.3f, 0.0f}) {
    rig.Reset();
    SVPositionPacket(rig.v())->bias = 1e-4f;
    float c[3] = {-1, -1, -1};
    RaySampleSubsurface(rig.b, o, up, N, 1.0f, 0.2f, limit, 0.5f, 0, clear, c);
    for (int ch = 0; ch < 3; ch++) {
      if (limit != 0.0f)
        EXPECT_NEAR(c[ch], E[ch] * share[0], E[ch] * spread) << ch;
      else
        EXPECT_NEAR(c[ch], E[ch], 1e-4 * E[ch]) << ch;  // a float sum of 4096 rays
    }
  }
}

// ---- Texture fade along an occlusion ray ------------------------------------------------------

// A "front" texture locator projecting from (0, 0, 10) down -z, its fade at a sample: with
// occlusion on, a wall across the ray at z = 5 fades it fully; a wall behind the sample, a sample
// nearer to the wall than the position bias, occlusion off, or a full ray stack (nothing traced)
// leave it at 0.
TEST(TextureFade, TheFrontOcclusionRayStopsAtAWall) {
  std::vector<float> across, behind;
  const float at5[3] = {-100, -100, 5}, atm5[3] = {-100, -100, -5}, u[3] = {200, 0, 0}, v[3] = {0, 200, 0};
  Quad(across, at5, u, v);
  Quad(behind, atm5, u, v);
  const float above[3] = {0, 0, 100};
  Traced wall(across, above), floor(behind, above);
  const bool start = !XCOMObjectDefined("tfilt.locator");
  if (start) {
    ASSERT_EQ(TxtrStartup(), 1);
  }
  int projector = 0;
  const auto Fade = [&](Traced &scene, int32_t occlusion, double z, bool full) {
    TLocInputs in;
    memset(&in, 0, sizeof in);
    in.projType = 5, in.projAxis = 2, in.tileU = in.tileV = 1, in.wrapU = in.wrapV = 1.0;
    in.world = in.worldXfrm = 1, in.m[0] = in.m[4] = in.m[8] = 1.0;
    in.scale[0] = in.scale[1] = in.scale[2] = 1.0;
    for (int k = 0; k < 4; k++)
      in.world4.m[k][k] = in.local4.m[k][k] = in.projector4.m[k][k] = 1.0;
    in.projector4.m[3][2] = 10.0;
    in.projector = TLOC_PROJECTOR_CAMERA;
    in.focalLength = 0.05, in.apertureX = 0.036, in.apertureY = 0.024;
    in.useOcclusion = occlusion;
    void *raw = StdAlloc(sizeof(TLocFilterData));
    memset(raw, 0, sizeof(TLocFilterData));
    TLocFilterData *d = new (raw) TLocFilterData();
    OrdInit(&d->falloffs);
    EXPECT_EQ(Catch([&] { TLocFilterDataFill(d, &in); }), 0);
    d->projector = &projector; // not the render camera
    TLocStack *stack = TLocStackCreate();
    XObject filter = XObjectAllocate("tfilt.locator", d, GUIDLookup(EVALFILTER_IID_TEXT));
    EXPECT_EQ(Catch([&] { EXPECT_EQ(TLocStackAddFilter(stack, filter), 1); }), 0);
    GiRig &rig = *scene.rig;
    rig.Reset();
    if (full)
      rig.b->rayDepth = BUCKET_DEPTHS - 2;
    SVPktPosition *pos = SVPositionPacket(rig.v());
    pos->wPos[0] = pos->wPos[1] = 0.0, pos->wPos[2] = z;
    pos->oPos[0] = pos->oPos[1] = 0.0, pos->oPos[2] = z;
    pos->bias = 0.01f;
    const double fade = TLocStackFalloffEvaluate(stack, nullptr, rig.v(), -1);
    EXPECT_EQ(rig.b->rayDepth, full ? BUCKET_DEPTHS - 2 : 0);
    TLocStackDestroy(stack);
    return fade;
  };
  EXPECT_EQ(Fade(wall, 1, 0.0, false), 1.0);
  EXPECT_EQ(Fade(floor, 1, 0.0, false), 0.0);
  EXPECT_EQ(Fade(wall, 0, 0.0, false), 0.0);
  EXPECT_EQ(Fade(wall, 1, 4.995, false), 0.0) << "the wall's hit lies within the bias of the sample";
  EXPECT_EQ(Fade(wall, 1, 0.0, true), 0.0);
  if (start)
    TxtrShutdown();
}

}  // namespace
