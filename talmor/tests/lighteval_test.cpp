// Light evaluation over a hand-built geometry cache and test lights whose
// shader writes a fixed colour (or an inverse-square falloff): the shadow
// of a cube on a plane against shapely's convex hull of the cube's
// projection from the light, the shadow cases (opaque, coloured, half
// transparent, switched off) as one table, and the direct diffuse
// estimate against numpy's closed form, exactly for one light and
// statistically for two.
#include <math.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/ckpt.h>
#include <brevik/xcom.h>
#include <talmor/raytrace.h>
#include <talmor/rndjob.h>
#include <talmor/rndr.h>
#include <talmor/shdr.h>
#include <talmor/svec.h>
#include <talmor/tblx.h>

#include "../rndr/geocache_private.h"
#include "../shdr/shdrint.h"
#include "faultinject.h"
#include "pyoracle.h"
#include "scenetest.h"
#include "tblxtest.h"
#include "tracescene.h"

namespace {

int32_t Start() {
  return StartInOrder({{StartTableauProgram, StopTableauProgram},
                       {StartRenderProgram, StopRenderProgram},
                       {RenderStartup, RenderShutdown},
                       {VolumeStartup, VolumeShutdown}});
}
// Shuts down in the reverse of the order Start uses, so each subsystem goes while the ones started
// before it are still up.
void Stop() {
  VolumeShutdown();
  RenderShutdown();
  StopRenderProgram();
  StopTableauProgram();
}
::testing::Environment *const gEnv = AddStartedEnvironment(Start, Stop, true);

// What a test light's shader writes into "light.color".
struct LightShader {
  float color[3] = {1.0f, 0.8f, 0.6f};
  float shadow[3] = {0, 0, 0};
  float diffuse = 1.0f, specular = 1.0f, intensity = 1.0f, density = 0.0f;
  bool falloff = false;  // colour / distance^2
  // Counts runs of the shader. Tests use it to tell a light rejected before shading (no call) from
  // one shaded and then dropped.
  int calls = 0;
};

// Stands in for a real light shader: it finds its LightShader through the slice and copies the
// fields into the sample's colour packet. Intensity is written apart from the colour, not
// multiplied in, so the expected values in the tests apply it themselves.
KxResult LightShade(XObject self, GV *sample) {
  LightShader *s = static_cast<LightShader *>(XObjectCastTrans(self));
  s->calls++;
  LightColorPacket *c = (LightColorPacket *)SVLightColorPacket(sample);
  const LightSourcePacket *src = (const LightSourcePacket *)SVLightSourcePacket(sample);
  // Needs the source packet's distance filled in before the shader runs. With falloff on, a
  // distance of 2 scales the colour by 0.25; the shadow colour is never scaled.
  const float scale = s->falloff ? 1.0f / (src->distance * src->distance) : 1.0f;
  for (int k = 0; k < 3; k++)
    c->color[k] = s->color[k] * scale, c->shadowColor[k] = s->shadow[k];
  c->diffuse = s->diffuse;
  c->specular = s->specular;
  c->intensity = s->intensity;
  c->density = s->density;
  return 0;
}
// The slot decides which method is called, so LightShade has to stay at index 3, behind the three
// null entries.
XCOMMethod gLightMethods[] = {nullptr, nullptr, nullptr, (XCOMMethod)LightShade};

// A point light at p with its shader.
struct TestLight {
  // Value initialisation zeroes every source field the tests leave alone, such as next, samples
  // and portal.
  LgtSource src{};
  LightShader shader;
  explicit TestLight(const float p[3], int32_t shadType = 1) {
    memcpy(src.pos, p, sizeof src.pos);
    src.shadType = shadType;
    // The slice is given the address of the shader member, so a test may change colour, intensity
    // or falloff after construction and the next evaluation sees it.
    src.colorSlice = MakeSlice("lighteval.light", gLightMethods, &shader);
  }
  ~TestLight() { XObjectRelease(src.colorSlice); }
  // A copy would hold the same slice and release it a second time, and that slice would still
  // point at the first object's shader.
  TestLight(const TestLight &) = delete;
  TestLight &operator=(const TestLight &) = delete;
};

// A bucket over the scene's geometry cache with a light cache of the lights given.
struct LightRig {
  TraceBucket trace;
  Bucket *b = nullptr;
  // Keeps raw pointers into the lights, so a test declares its lights before the rig and they are
  // destroyed after it. The list order is the order in which the lights are linked.
  LightRig(TraceScene &scene, std::vector<TestLight *> list) {
    // Ray traced shadows are on by default; a test that wants them off changes the setting after
    // the rig is built.
    scene.settings->rayShadow = 1;
    // Chains the sources through next: with three lights, 0 leads to 1, 1 to 2, and 2 ends the
    // list with null.
    for (size_t i = 0; i < list.size(); i++)
      list[i]->src.next = i + 1 < list.size() ? &list[i + 1]->src : nullptr;
    trace.lights.firstSource = list.empty() ? nullptr : &list[0]->src;
    trace.lights.nSources = (int32_t)list.size();
    // EXPECT is used because gtest's ASSERT macros return from the function and cannot be used in
    // a constructor. The light list has to be linked by now, since the trace bucket is created
    // from it.
    EXPECT_EQ(Catch([&] { trace.Create(scene); }), 0);
    b = trace.b;
  }
  ~LightRig() { EXPECT_EQ(Catch([&] { trace.Destroy(); }), 0); }
  LightRig(const LightRig &) = delete;
  LightRig &operator=(const LightRig &) = delete;

  // The camera level, a hit of surface at p with normal n seen along d.
  GV *Hit(GeoSurface *surface, const double p[3], const float n[3], const float d[3]) {
    // Pushes a level only on the first call and afterwards rewrites level 0, so a loop of
    // thousands of hits stays at depth 0. Done ends the level.
    GV *v = b->rayDepth >= 0 ? b->depthVectors[0] : RayPush(b);
    SVPktRay *r = SVRayPacket(v);
    SVPktPosition *pos = SVPositionPacket(v);
    SVPktSurfNormal *nrm = SVSurfNormalPacket(v);
    for (int k = 0; k < 3; k++) {
      r->direction[k] = d[k];
      // The ray starts five direction lengths before the hit: p = (0, 0, 0) seen along (0, -1, 0)
      // has its origin at (0, 5, 0).
      r->origin[k] = p[k] - 5.0 * d[k];
      pos->wPos[k] = p[k];
      // All four normals agree, so a test result cannot depend on which of them the evaluation
      // picks.
      nrm->gNorm[k] = nrm->wNorm[k] = nrm->wNorm0[k] = nrm->uNorm[k] = n[k];
    }
    r->rayFlags = RAYf_SURFACES | RAYf_CAMERA;
    // Reset on each hit; a test that wants a bias has to set it after calling Hit.
    pos->bias = 0.0f;
    SVGeometryPacket(v)->surface = surface;
    return v;
  }
  void Done() {
    if (b->rayDepth >= 0)
      RayPop(b);
    // Depth -1 means that no level is pushed, which is what Hit looks for. A second Done therefore
    // pops nothing.
    b->rayDepth = -1;
  }
};

// The cube [-1, 1] x [0, 2] x [-1, 1] (12 triangles) and the plane y = 0 over [-50, 50]^2.
void AddCubeAndPlane(TraceScene &scene, GeoSurface **cube, GeoSurface **plane) {
  const float c[8][3] = {{-1, 0, -1}, {1, 0, -1}, {1, 2, -1}, {-1, 2, -1},
                         {-1, 0, 1},  {1, 0, 1},  {1, 2, 1},  {-1, 2, 1}};
  // Corners are ordered so that (b - a) x (c - a) points out of the cube. Triangle {0, 2, 1} gives
  // (0, 0, -4), away from the box on its z = -1 face. Keep that winding when changing the table.
  const int f[12][3] = {{0, 2, 1}, {0, 3, 2}, {4, 5, 6}, {4, 6, 7}, {0, 1, 5}, {0, 5, 4},
                        {3, 6, 2}, {3, 7, 6}, {0, 4, 7}, {0, 7, 3}, {1, 2, 6}, {1, 6, 5}};
  // Surfaces are passed as plain triangle soup, nine floats a triangle and no shared corners: 108
  // floats for the cube, 18 for the plane.
  std::vector<float> box, ground;
  for (auto &t : f)
    for (int v : t)
      box.insert(box.end(), c[v], c[v] + 3);
  const float p[6][3] = {{-50, 0, -50}, {50, 0, 50}, {50, 0, -50}, {-50, 0, -50}, {-50, 0, 50}, {50, 0, 50}};
  for (auto &q : p)
    ground.insert(ground.end(), q, q + 3);
  *cube = scene.AddSurface(box.data(), 12, 4);
  *plane = scene.AddSurface(ground.data(), 2, 2);
}

// Shadows received or not; every light reaches the surface (an empty exclude list).
void Receives(GeoSurface *s, bool on) {
  // With the flag set the surface's light list excludes, so an empty list lets every light
  // through. With it cleared and no group, no light arrives, which the ShadeIlluminate test checks
  // at its end.
  s->flags3 |= GEOf3_OPTION;
  if (on)
    s->shadeBits |= GEOsh_FLAG5;
  else
    s->shadeBits &= (uint16_t)~GEOsh_FLAG5;
}

// Copies the float's bits into slot 1 unchanged; a plain assignment could convert the value if the
// slots are not floats.
void SetDirectMultiplier(GeoSurface *s, float m) { memcpy(&s->sfValues[1], &m, sizeof m); }

// The cube on the plane, the plane lit by every light, receiving shadows,
// with the given direct multiplier.
struct CubeScene : TraceScene {
  GeoSurface *cube = nullptr, *plane = nullptr;
  bool ok = false;
  explicit CubeScene(float multiplier = 1.0f) : TraceScene(true) {
    // A failure while building only leaves ok false, because a constructor cannot stop the test.
    // Each test asserts ok before it touches plane, which may still be null.
    ok = Catch([&] {
           AddCubeAndPlane(*this, &cube, &plane);
           Finish();
         }) == 0;
    if (ok) {
      Receives(plane, true);
      SetDirectMultiplier(plane, multiplier);
    }
  }
};

// shapely: per plane point (x, z) whether it lies inside the convex hull of
// the cube's corners projected onto y = 0 from the light, and its distance
// to the hull's outline.
const char *const kCubeShadow = R"(
import sys, numpy as np
from shapely.geometry import MultiPoint, Point
v = np.array(sys.stdin.read().split(), dtype=float)
L = v[:3]; pts = v[3:].reshape(-1, 2)
corners = np.array([[x, y, z] for x in (-1, 1) for y in (0, 2) for z in (-1, 1)], dtype=float)
t = L[1] / (L[1] - corners[:, 1])
proj = L + (corners - L) * t[:, None]
hull = MultiPoint([(p[0], p[2]) for p in proj]).convex_hull
for x, z in pts:
    q = Point(x, z)
    print(int(hull.contains(q)), hull.exterior.distance(q))
)";

// The light at (-3, 9, -2) throws the top corner (1, 2, 1) along t = 9/7 to about (2.14, 1.86) on
// the plane. The shadow is the hull of such points and the cube's base, and the renderer's lit
// answer is compared with it point by point.
TEST(LightEvaluate, ShadowOfACubeOnAPlaneMatchesShapely) {
  CubeScene scene;
  ASSERT_TRUE(scene.ok);
  GeoSurface *plane = scene.plane;
  const float lp[3] = {-3.0f, 9.0f, -2.0f};
  TestLight light(lp);
  LightRig rig(scene, {&light});
  const int n = 10000;
  // A fixed seed gives the same points on each run with a given library, so a failure can be
  // repeated.
  std::mt19937 rng(82);
  std::uniform_real_distribution<float> u(-7.0f, 7.0f);
  std::vector<double> xz;
  std::vector<int> lit(n);
  const float up[3] = {0, 1, 0}, down[3] = {0, -1, 0};
  int colourWrong = 0, cosineWrong = 0;
  for (int i = 0; i < n; i++) {
    const float p[3] = {u(rng), 0.0f, u(rng)};
    xz.push_back(p[0]), xz.push_back(p[2]);
    const double pd[3] = {p[0], p[1], p[2]};
    GV *v = rig.Hit(plane, pd, up, down);
    // Lies outside the range of a cosine, so a call that never writes the result is caught by the
    // comparison below.
    float cosine = -2.0f;
    ASSERT_EQ(Catch([&] { lit[i] = LightEvaluate(&light.src, 0, v, p, up, &cosine); }), 0);
    ASSERT_EQ(rig.b->rayDepth, 0);
    const LightColorPacket *c = (const LightColorPacket *)SVLightColorPacket(v);
    // The default shadow colour is black, so an opaque hit leaves no light and the answer is 0,
    // with the shadow colour left in the packet.
    const float *want = lit[i] ? light.shader.color : light.shader.shadow;
    // Comparing bytes is possible because intensity is 1 and the cube opaque: the result is one of
    // the two colours itself, with no rounding from a mix.
    colourWrong += memcmp(c->color, want, sizeof c->color) != 0;
    // The unshadowed colour has to hold the light's full colour even where the point lies in
    // shadow.
    colourWrong += memcmp(c->unshadowedColor, light.shader.color, sizeof c->color) != 0;
    double d2 = 0;
    for (int k = 0; k < 3; k++)
      d2 += ((double)lp[k] - p[k]) * ((double)lp[k] - p[k]);
    // With the normal straight up, the cosine is the height of the light over its distance. It is
    // checked for shadowed points too.
    cosineWrong += fabs(cosine - ((double)lp[1] - p[1]) / sqrt(d2)) > 1e-6;
  }
  rig.Done();
  EXPECT_EQ(colourWrong, 0);
  EXPECT_EQ(cosineWrong, 0);
  // One ray a point, even where the cube lies between: an opaque hit ends the search.
  EXPECT_EQ(rig.b->numShadowRays, n);
  EXPECT_EQ(light.shader.calls, n);
  std::string in;
  const double L[3] = {lp[0], lp[1], lp[2]};
  AppendNumbers(&in, L, 3);
  in += " ";
  AppendNumbers(&in, xz.data(), xz.size());
  std::vector<double> want = RunPythonOracle(kCubeShadow, in);
  // The script prints two numbers a point, the inside flag at 2i and the distance to the outline
  // at 2i + 1.
  ASSERT_EQ(want.size(), 2u * n);
  int compared = 0, wrong = 0, shadowed = 0;
  for (int i = 0; i < n; i++) {
    // Within 1e-4 of the outline rounding may put a point on either side, so those are left out.
    // The check on compared below makes sure that this drops under one percent.
    if (want[2 * i + 1] <= 1e-4)
      continue;
    compared++;
    shadowed += want[2 * i] != 0;
    wrong += (lit[i] == 0) != (want[2 * i] != 0);
  }
  EXPECT_GT(compared, n * 99 / 100);
  // Guards against a run in which hardly anything is shadowed. The hull covers about 8.6 of the
  // 196 square units sampled, so some 440 of the 10000 points should fall in it.
  EXPECT_GT(shadowed, 300);
  EXPECT_EQ(wrong, 0);
}

// The opacity of the test occluders: the hook answers the case's value.
float gOccluderOpacity = 1.0f;
// Writes one value to all three channels, so a half transparent occluder mixes light and shadow
// colour equally in each.
void OccluderOpacity(const GeoSurface *, GV *, float o[3]) { o[0] = o[1] = o[2] = gOccluderOpacity; }

TEST(LightEvaluate, ShadowCasesTable) {
  const ShadeTestHooks hooks = {nullptr, OccluderOpacity};
  ShadeSetTestHooks(&hooks);
  struct Case {
    const char *name;
    float opacity;          // of the occluding quad; 1 opaque
    float shadow;           // the shadow colour's grey
    float intensity;
    int32_t rayShadow, receives, shadType;
    bool facingAway;
    // Tells whether any colour is left, not whether the point is unshadowed: an opaque occluder
    // gives 0 with a black shadow but 1 with a grey one.
    int32_t wantLit;
    int wantRays;           // shadow rays traced (a transparent occluder one level more)
    // Example for red, c = 1 and s = 0.25 behind a half transparent quad: 1 + 0.5 x (0.25 - 1) =
    // 0.625, and 1.25 at intensity 2.
    double wantMix;         // colour = intensity (c + wantMix (s - c))
  };
  // The rows also fix the order of the tests in LightEvaluate. A light behind the surface is
  // dropped before its shader runs, one of intensity 0 after the shader but before any ray, and
  // the switches that turn shadows off leave the light at full colour without a ray.
  const Case cases[] = {
      {"opaque, black shadow", 1.0f, 0.0f, 1.0f, 1, 1, 1, false, 0, 1, 1.0},
      {"opaque, grey shadow", 1.0f, 0.25f, 1.0f, 1, 1, 1, false, 1, 1, 1.0},
      {"portal shadows trace too", 1.0f, 0.25f, 1.0f, 1, 1, 3, false, 1, 1, 1.0},
      {"half transparent", 0.5f, 0.25f, 1.0f, 1, 1, 1, false, 1, 2, 0.5},
      {"half transparent, intensity 2", 0.5f, 0.25f, 2.0f, 1, 1, 1, false, 1, 2, 0.5},
      {"shadows off", 1.0f, 0.0f, 1.0f, 0, 1, 1, false, 1, 0, 0.0},
      {"surface receives none", 1.0f, 0.0f, 1.0f, 1, 0, 1, false, 1, 0, 0.0},
      {"light casts none", 1.0f, 0.0f, 1.0f, 1, 1, 0, false, 1, 0, 0.0},
      {"deep shadow map answers 0", 1.0f, 0.0f, 1.0f, 1, 1, 2, false, 1, 0, 0.0},
      {"intensity 0", 1.0f, 0.0f, 0.0f, 1, 1, 1, false, 0, 0, 0.0},
      {"facing away", 1.0f, 0.0f, 1.0f, 1, 1, 1, true, 0, 0, 0.0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TraceScene scene(true);
    std::vector<float> quad = {-1, 1, -1, 1, 1, 1, 1, 1, -1, -1, 1, -1, -1, 1, 1, 1, 1, 1};
    std::vector<float> ground = {-9, 0, -9, 9, 0, 9, 9, 0, -9, -9, 0, -9, -9, 0, 9, 9, 0, 9};
    GeoSurface *occluder = nullptr, *plane = nullptr;
    ASSERT_EQ(Catch([&] {
                occluder = scene.AddSurface(quad.data(), 2, 2);
                plane = scene.AddSurface(ground.data(), 2, 2);
                scene.Finish();
              }),
              0);
    // Only the transparent rows set the flag; the others leave the quad as an ordinary opaque
    // surface.
    if (c.opacity < 1.0f)
      occluder->flags4 |= GEOf4_TRANSPARENT;
    gOccluderOpacity = c.opacity;
    Receives(plane, c.receives != 0);
    // Slightly off centre, so the ray to the origin crosses the quad at (0.05, 1, -0.05) and not
    // on the diagonal x = z that its two triangles share.
    const float lp[3] = {0.25f, 5.0f, -0.25f};
    TestLight light(lp, c.shadType);
    light.shader.intensity = c.intensity;
    for (float &s : light.shader.shadow)
      s = c.shadow;
    LightRig rig(scene, {&light});
    // Has to follow the rig, whose constructor switches ray shadows on.
    rig.b->settings->rayShadow = c.rayShadow;
    const float p[3] = {0.0f, 0.0f, 0.0f}, up[3] = {0, 1, 0}, down[3] = {0, -1, 0};
    const double pd[3] = {0, 0, 0};
    GV *v = rig.Hit(plane, pd, c.facingAway ? down : up, down);
    float cosine = 0.0f;
    // Neither 0 nor 1, so a call that leaves lit unset fails whichever answer the row wants.
    int32_t lit = -1;
    ASSERT_EQ(Catch([&] { lit = LightEvaluate(&light.src, 0, v, p, c.facingAway ? down : up, &cosine); }), 0);
    EXPECT_EQ(lit, c.wantLit);
    EXPECT_EQ(rig.b->numShadowRays, c.wantRays);
    EXPECT_EQ(rig.b->rayDepth, 0);
    EXPECT_EQ(light.shader.calls, c.facingAway ? 0 : 1);
    const LightColorPacket *col = (const LightColorPacket *)SVLightColorPacket(v);
    // In the two skipped situations the light is rejected, so the packet's colours are not part of
    // the expected result.
    if (!c.facingAway && c.intensity > 0.0f)
      for (int k = 0; k < 3; k++) {
        const double base = light.shader.color[k];
        EXPECT_NEAR(col->color[k], c.intensity * (base + c.wantMix * (c.shadow - base)), 1e-6) << k;
        EXPECT_FLOAT_EQ(col->unshadowedColor[k], c.intensity * light.shader.color[k]);
        EXPECT_FLOAT_EQ(col->shadowColor[k], c.intensity * c.shadow);
      }
    rig.Done();
  }
  ShadeSetTestHooks(nullptr);
}

// numpy: the direct diffuse of point lights of colour c / d^2 at a point
// with normal n: sum of c / d^2 x diffuse x max(0, cos) / pi x multiplier.
const char *const kDiffuse = R"(
import sys, numpy as np
v = np.array(sys.stdin.read().split(), dtype=float)
p, n, mult = v[0:3], v[3:6], v[6]
rest = v[7:].reshape(-1, 7)
total = np.zeros(3)
for row in rest:
    L, c = row[:3], row[3:6]
    d = p - L; dist = np.linalg.norm(d)
    cos = max(0.0, -np.dot(n, d / dist))
    total += c / dist**2 * row[6] * cos / np.pi * mult
print(*total)
)";

// Packs the script's input: seven numbers for point, normal and multiplier, then seven a light, so
// 21 for two lights. The script always divides by the squared distance and knows nothing of the
// cube, so it fits only lights with falloff on and points the cube does not shadow.
std::vector<double> DiffuseOracle(const double p[3], const float n[3], float mult,
                                  const std::vector<TestLight *> &lights) {
  std::vector<double> in = {p[0], p[1], p[2], n[0], n[1], n[2], mult};
  for (TestLight *l : lights) {
    for (int k = 0; k < 3; k++)
      in.push_back(l->src.pos[k]);
    // The script has no intensity of its own, so it is folded into the colour here.
    for (int k = 0; k < 3; k++)
      in.push_back(l->shader.color[k] * l->shader.intensity);
    in.push_back(l->shader.diffuse);
  }
  std::string text;
  AppendNumbers(&text, in.data(), in.size());
  return RunPythonOracle(kDiffuse, text);
}

TEST(DiffuseIllumination, OneLightIsEvaluatedOnceAndMatchesTheClosedForm) {
  CubeScene scene(0.75f);
  ASSERT_TRUE(scene.ok);
  GeoSurface *plane = scene.plane;
  const float lp[3] = {4.0f, 6.0f, 3.0f};
  TestLight light(lp);
  light.shader.falloff = true;
  light.shader.intensity = 3.0f;
  light.shader.diffuse = 0.8f;
  LightRig rig(scene, {&light});
  // Four draws with one light would pick it four times; the call count below shows that it is
  // still shaded and traced once.
  rig.b->settings->directSamples = 4;
  const double p[3] = {3.0, 0.0, -2.5};
  const float up[3] = {0, 1, 0}, down[3] = {0, -1, 0};
  GV *v = rig.Hit(plane, p, up, down);
  // A power of two (1/128), so adding and subtracting it is exact and the position can be compared
  // with EXPECT_EQ afterwards.
  SVPositionPacket(v)->bias = 0.0078125f;  // the point rises by it and comes back
  // Starts from values other than zero, so an implementation that overwrote the result would fail.
  float rgb[3] = {0.125f, 0.25f, 0.5f};
  ASSERT_EQ(Catch([&] { DiffuseIllumination(v, rgb); }), 0);
  EXPECT_EQ(light.shader.calls, 1);  // a light without area samples: once in the N draws
  EXPECT_EQ(rig.b->numShadowRays, 1);
  EXPECT_EQ(rig.b->rayDepth, 0);
  EXPECT_EQ(rig.b->shadowLight, nullptr);
  for (int k = 0; k < 3; k++)
    EXPECT_EQ(SVPositionPacket(v)->wPos[k], p[k]);
  // The light is measured from the lifted point, so the closed form has to use it as well.
  const double raised[3] = {p[0], p[1] + 0.0078125, p[2]};
  std::vector<double> want = DiffuseOracle(raised, up, 0.75f, {&light});
  ASSERT_EQ(want.size(), 3u);
  const float before[3] = {0.125f, 0.25f, 0.5f};
  for (int k = 0; k < 3; k++)
    EXPECT_NEAR(rgb[k] - before[k], want[k], 1e-6 * want[k] + 1e-7) << k;  // rgb is added to
  // The same through LightContextEvaluate: colour x diffuse x cosine / pi x multiplier.
  LightingContext ctx;
  LightingContextInit(&ctx, v);
  EXPECT_EQ(ctx.bucket, rig.b);
  ctx.shadow = 1;
  // LightContextEvaluate is called directly here, so the test lifts the point itself; the loop
  // further down puts it back.
  for (int k = 0; k < 3; k++)
    ctx.position->wPos[k] = raised[k];
  // The caller supplies the level for the shadow ray and pops it afterwards.
  GV *shadow = RayPush(rig.b);
  ASSERT_NE(shadow, nullptr);
  int32_t lit = 0;
  ASSERT_EQ(Catch([&] { lit = LightContextEvaluate(&light.src, 0.5f, 0.5f, &ctx, shadow); }), 0);
  RayPop(rig.b);
  EXPECT_EQ(lit, 1);
  EXPECT_EQ(ctx.shadowed, 0);
  for (int k = 0; k < 3; k++)
    EXPECT_NEAR(ctx.color->color[k] * ctx.color->diffuse * ctx.cosine / M_PI * 0.75, want[k], 1e-6 * want[k]);

  // A multiplier of 0, or no surface: nothing added, no ray pushed.
  for (int which = 0; which < 2; which++) {
    SCOPED_TRACE(which ? "no surface" : "multiplier 0");
    for (int k = 0; k < 3; k++)
      ctx.position->wPos[k] = p[k];
    // The second pass restores the multiplier to 1, so the missing surface is the only reason left
    // for adding nothing.
    SetDirectMultiplier(plane, which ? 1.0f : 0.0f);
    SVGeometryPacket(v)->surface = which ? nullptr : plane;
    const int rays = rig.b->numShadowRays, calls = light.shader.calls;
    float none[3] = {0, 0, 0};
    ASSERT_EQ(Catch([&] { DiffuseIllumination(v, none); }), 0);
    EXPECT_EQ(none[0] + none[1] + none[2], 0.0f);
    EXPECT_EQ(rig.b->numShadowRays, rays);
    EXPECT_EQ(light.shader.calls, calls);
  }
  rig.Done();
}

TEST(DiffuseIllumination, TwoLightsAverageToTheClosedFormWithinThreeSigma) {
  CubeScene scene(1.0f);
  ASSERT_TRUE(scene.ok);
  GeoSurface *plane = scene.plane;
  const float a[3] = {5.0f, 4.0f, 1.0f}, b[3] = {-2.0f, 7.0f, -6.0f};
  TestLight one(a), two(b);
  one.shader.falloff = two.shader.falloff = true;
  two.shader.color[0] = 0.3f, two.shader.color[1] = 1.0f, two.shader.color[2] = 0.9f;
  two.shader.intensity = 2.0f;
  LightRig rig(scene, {&one, &two});
  rig.b->settings->directSamples = 4;
  // Clear of the cube towards both lights: x stays at 3.5 or more on the way to a, and z at -3 or
  // less on the way to b.
  const double p[3] = {3.5, 0.0, -3.0};
  const float up[3] = {0, 1, 0}, down[3] = {0, -1, 0};
  GV *v = rig.Hit(plane, p, up, down);
  const int n = 100000;
  double sum[3] = {0, 0, 0}, sq[3] = {0, 0, 0};
  for (int i = 0; i < n; i++) {
    // Cleared on each pass, because DiffuseIllumination adds to what it is given.
    float rgb[3] = {0, 0, 0};
    DiffuseIllumination(v, rgb);
    for (int k = 0; k < 3; k++)
      sum[k] += rgb[k], sq[k] += (double)rgb[k] * rgb[k];
  }
  EXPECT_EQ(rig.b->rayDepth, 0);
  // Each light is evaluated at most once a call, so never more than n times.
  EXPECT_LE(one.shader.calls, n);
  EXPECT_LE(two.shader.calls, n);
  // Four draws between two equally likely lights miss a given one with probability (1/2)^4 =
  // 0.0625, so it is shaded in 0.9375 of the calls. The tolerance is five binomial standard
  // deviations, about 383 calls around 93750.
  EXPECT_NEAR(one.shader.calls, n * 0.9375, 5 * sqrt(n * 0.9375 * 0.0625));
  std::vector<double> want = DiffuseOracle(p, up, 1.0f, {&one, &two});
  ASSERT_EQ(want.size(), 3u);
  for (int k = 0; k < 3; k++) {
    // The standard error of the mean: the variance E[x^2] - mean^2, divided by n, under the root.
    const double mean = sum[k] / n, sigma = sqrt((sq[k] / n - mean * mean) / n);
    // The estimate has to vary from call to call; without spread the comparison below would have
    // no tolerance.
    EXPECT_GT(sigma, 0.0);
    EXPECT_NEAR(mean, want[k], 3 * sigma) << k;
  }
  rig.Done();
}

TEST(DiffuseIllumination, FullSamplingLightsAreSampledInFullBelowTheNestingLimit) {
  CubeScene scene(0.5f);
  ASSERT_TRUE(scene.ok);
  GeoSurface *plane = scene.plane;
  const float lp[3] = {-4.0f, 5.0f, 4.0f};
  TestLight portal(lp, 3);
  portal.src.portal = 1;
  portal.shader.falloff = true;
  LightRig rig(scene, {&portal});
  rig.b->settings->directSamples = 8;
  rig.b->settings->fullSampleNesting = 1;
  const double p[3] = {-3.0, 0.0, 3.5};
  const float up[3] = {0, 1, 0}, down[3] = {0, -1, 0};
  GV *v = rig.Hit(plane, p, up, down);
  std::vector<double> want = DiffuseOracle(p, up, 0.5f, {&portal});
  ASSERT_EQ(want.size(), 3u);
  // The nesting limit is 1 and inclusive: counter values 0 and 1 still sample the light, 2 does
  // not. A shadeNesting of 1 stops it by itself, even with the counter at 0. A light that is
  // stopped adds nothing.
  struct Case {
    int32_t nesting, lightNesting;
    bool sampled;
  } cases[] = {{0, 0, true}, {1, 0, true}, {2, 0, false}, {0, 1, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.nesting << " " << c.lightNesting);
    rig.b->nestingCounters[3] = c.nesting;
    rig.b->shadeNesting = c.lightNesting;
    float rgb[3] = {0, 0, 0};
    // The shader's counter runs on through all the cases, so only the difference is tested.
    const int calls = portal.shader.calls;
    ASSERT_EQ(Catch([&] { DiffuseIllumination(v, rgb); }), 0);
    EXPECT_EQ(portal.shader.calls - calls, c.sampled ? 1 : 0);
    for (int k = 0; k < 3; k++)
      EXPECT_NEAR(rgb[k], c.sampled ? want[k] : 0.0, 1e-6 * want[k]) << k;
  }
  rig.Done();
}

// What ShadeIlluminate hands its callback.
struct Seen {
  int calls = 0;
  std::vector<float> cosines, directions;
  // Addresses only: every callback gets the same packet of the sample, so its contents must be
  // read during the call and not from here afterwards.
  std::vector<const void *> colours;
};
void Collect(void *data, const void *colour, float cosine, const float direction[3]) {
  Seen *s = static_cast<Seen *>(data);
  s->calls++;
  s->cosines.push_back(cosine);
  // Stored flat, three floats a call, so call i has its direction at 3i to 3i + 2.
  s->directions.insert(s->directions.end(), direction, direction + 3);
  s->colours.push_back(colour);
}

TEST(ShadeIlluminate, EveryLinkedLightAndSampleReachesTheCallback) {
  CubeScene scene;
  ASSERT_TRUE(scene.ok);
  const float a[3] = {4.0f, 6.0f, -3.0f}, b[3] = {5.0f, 3.0f, 5.0f}, under[3] = {2.0f, -4.0f, 2.0f};
  TestLight one(a), three(b), below(under);
  three.src.samples = 3;  // no sample operation: three samples at the light's position
  TestLight dark(a);
  dark.shader.intensity = 0.0f;
  LightRig rig(scene, {&one, &three, &below, &dark});
  const double p[3] = {3.0, 0.0, -2.0};
  // Slanted and of unit length, so a shift back along the ray differs from one along the normal;
  // the straight-down rays of the other tests cannot tell the two apart.
  const float up[3] = {0, 1, 0}, d[3] = {0.6f, -0.8f, 0.0f};
  GV *v = rig.Hit(scene.plane, p, up, d);
  SVPositionPacket(v)->bias = 0.25f;
  Seen seen;
  ASSERT_EQ(Catch([&] { ShadeIlluminate(v, Collect, &seen); }), 0);
  EXPECT_EQ(rig.b->rayDepth, 0);
  // One sample of the first light, three of the second; none from below or of intensity 0.
  ASSERT_EQ(seen.calls, 4);
  EXPECT_EQ(below.shader.calls, 0);
  EXPECT_EQ(dark.shader.calls, 1);
  // With a bias of 0.25 the point moves from (3, 0, -2) to (2.85, 0.2, -2), and directions and
  // cosines are measured from there.
  const double q[3] = {p[0] - 0.25 * d[0], p[1] - 0.25 * d[1], p[2] - 0.25 * d[2]};  // moved back by the bias
  const float *pos[4] = {a, b, b, b};
  for (int i = 0; i < 4; i++) {
    // The callback's direction runs from the light to the point, so the cosine with the upward
    // normal is minus its y part.
    double w[3], len = 0;
    for (int k = 0; k < 3; k++)
      w[k] = q[k] - pos[i][k], len += w[k] * w[k];
    len = sqrt(len);
    for (int k = 0; k < 3; k++)
      EXPECT_NEAR(seen.directions[3 * i + k], w[k] / len, 1e-6) << i;
    EXPECT_NEAR(seen.cosines[i], -w[1] / len, 1e-6) << i;
    EXPECT_EQ(seen.colours[i], SVLightColorPacket(v));
  }
  // An include-mode surface without a group takes no light at all.
  scene.plane->flags3 &= (uint8_t)~GEOf3_OPTION;
  Seen none;
  ASSERT_EQ(Catch([&] { ShadeIlluminate(v, Collect, &none); }), 0);
  EXPECT_EQ(none.calls, 0);
  rig.Done();
}

TEST(LightContextEvaluate, SecondCosineAndAlternateDiffuse) {
  CubeScene scene;
  ASSERT_TRUE(scene.ok);
  const float lp[3] = {3.0f, 4.0f, 0.0f};
  // Shadow type 0 casts no shadow, which is why the evaluation below can be given a null shadow
  // level.
  TestLight light(lp, 0);
  light.shader.diffuse = 0.5f;
  LightRig rig(scene, {&light});
  const double p[3] = {0.0, 0.0, 3.0};
  const float up[3] = {0, 1, 0}, d[3] = {0.0f, -0.6f, -0.8f};
  GV *v = rig.Hit(scene.plane, p, up, d);
  ((LightColorPacket *)SVLightColorPacket(v))->subsurface = 0.0f;
  struct Case {
    const char *name;
    float tangent[3];
    int32_t alt;
    float altValue;
    // The shader always writes 0.5. With the alternate diffuse asked for, the result is 0 instead,
    // the value stored in subsurface before the loop.
    float wantDiffuse;
  } cases[] = {
      {"no fibre: the second cosine is the first", {0, 0, 0}, 0, 0.0f, 0.5f},
      {"fibre along x", {1, 0, 0}, 0, 0.0f, 0.5f},
      {"fibre along z, alternate diffuse", {0, 0, 1}, 1, 0.0f, 0.0f},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    memcpy(SVSurfNormalPacket(v)->strandTangent, c.tangent, sizeof c.tangent);
    LightingContext ctx;
    LightingContextInit(&ctx, v);
    ctx.wantCosine2 = 1;
    ctx.wantAltDiffuse = c.alt;
    int32_t lit = 0;
    ASSERT_EQ(Catch([&] { lit = LightContextEvaluate(&light.src, 0.5f, 0.5f, &ctx, nullptr); }), 0);
    EXPECT_EQ(lit, 1);
    // numpy-free closed forms: l the unit vector from the point to the light.
    double l[3], len = 0;
    // From (0, 0, 3) to the light at (3, 4, 0) is (3, 4, -3), of length sqrt(34), so the first
    // cosine is 4 / 5.831 = 0.686.
    for (int k = 0; k < 3; k++)
      l[k] = lp[k] - p[k], len += l[k] * l[k];
    len = sqrt(len);
    for (double &x : l)
      x /= len;
    EXPECT_NEAR(ctx.cosine, l[1], 1e-6);
    double want2 = l[1];
    // A tangent of length zero means no fibre, and the second cosine then equals the first.
    const double t2 = c.tangent[0] * c.tangent[0] + c.tangent[1] * c.tangent[1] + c.tangent[2] * c.tangent[2];
    if (t2 > 0) {
      // w = -D made square to t and normalised; second cosine = w . l.
      double w[3] = {-d[0], -d[1], -d[2]}, wt = 0, wl = 0, n = 0;
      for (int k = 0; k < 3; k++)
        wt += w[k] * c.tangent[k];
      for (int k = 0; k < 3; k++)
        w[k] -= wt * c.tangent[k], n += w[k] * w[k];
      for (int k = 0; k < 3; k++)
        wl += w[k] / sqrt(n) * l[k];
      want2 = wl;
    }
    EXPECT_NEAR(ctx.cosine2, want2, 1e-6);
    EXPECT_FLOAT_EQ(ctx.color->diffuse, c.wantDiffuse);
  }
  rig.Done();
}

}  // namespace
