// Direct light of the default shading model from the bucket's lights: the
// all-lights loop's early stop of a many-sample area light (against numpy's
// mean of the evaluated samples), a full ray stack, the importance-sampled
// loop's draws against scipy's chi-square test, its estimate against the
// all-lights loop, a spot whose cone misses, a light evaluated once however
// many draws, the hand-over at a light sample count of 0, a light whose
// shader falls off with the distance it reads from "light.source", and such
// a light shaded once a sample when its shader says it depends on that alone,
// the sequence points a light alone in the table is placed at, the object
// position a light sample gives back, a light alone against the same light
// beside one never drawn, a sole light linked away, a sole area light drawn
// within its radius, a sole light's draws scaled over their probability up to the cap, a
// moving light at the bucket's time, and a sole light changed between two tiles.
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/jitter.h>
#include <brevik/xcom.h>
#include <talmor/raytrace.h>
#include <talmor/rndjob.h>
#include <talmor/rndr.h>
#include <talmor/shade.h>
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
void Stop() {
  VolumeShutdown();
  RenderShutdown();
  StopRenderProgram();
  StopTableauProgram();
}
::testing::Environment *const gEnv = AddStartedEnvironment(Start, Stop, true);

// A test light: its shader writes a white colour of the given intensity;
// an area light's sample operation places (u - 0.5, height, v - 0.5) and
// records the points it placed.
struct Light {
  LgtSource src{};
  float intensity = 1.0f;
  float height = 4.0f;
  int shades = 0, samples = 0;
  std::vector<float> points;
  double seenAt[3] = {0, 0, 0};  // the shaded position the shader last saw
  XObject slice = nullptr, area = nullptr;
  ~Light() {
    if (slice)
      XObjectRelease(slice);
    if (area)
      XObjectRelease(area);
  }
};

Light *Of(XObject self) { return (Light *)((XCOMInstance *)self->instance)->data; }

KxResult Shade(XObject self, GV *sample) {
  Light *l = Of(self);
  l->shades++;
  memcpy(l->seenAt, SVPositionPacket(sample)->wPos, sizeof l->seenAt);
  LightColorPacket *c = (LightColorPacket *)SVLightColorPacket(sample);
  for (int k = 0; k < 3; k++)
    c->color[k] = 1.0f, c->shadowColor[k] = 0.0f;
  c->diffuse = c->specular = 1.0f;
  c->intensity = l->intensity;
  return 0;
}
XCOMMethod gShadeMethods[] = {nullptr, nullptr, nullptr, (XCOMMethod)Shade};

KxResult Place(XObject self, float u, float v, const float *, float point[3], float b[3], float c[3], float) {
  Light *l = Of(self);
  l->samples++;
  point[0] = u - 0.5f, point[1] = l->height, point[2] = v - 0.5f;
  l->points.insert(l->points.end(), point, point + 3);
  b[0] = u, b[1] = v, b[2] = 0.0f;
  c[0] = 0.0f, c[1] = -1.0f, c[2] = 0.0f;
  return 0;
}
XCOMMethod gAreaMethods[] = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, (XCOMMethod)Place};

void WithShader(Light &l) { l.slice = l.src.colorSlice = MakeSlice("lightloop.shader", gShadeMethods, &l); }
void WithArea(Light &l, int32_t samples) {
  l.area = l.src.iface = MakeSlice("lightloop.area", gAreaMethods, &l);
  l.src.samples = samples;
}

// A light with the test shader (and the area sample operation with area) of the given sample
// count, centred at (x, y, 0) with the given importance, shining every way.
void Shaded(Light &l, bool area, int32_t samples, float x, float y, float importance) {
  WithShader(l);
  if (area)
    WithArea(l, samples);
  l.src.samples = samples;
  l.src.pos[0] = x, l.src.pos[1] = y;
  l.src.importance = importance;
  l.src.coneCos = -1.0f;
}

// A plane y = 0 lit by every light (exclude mode, no group), and the
// triangles of an optional roof over it; a bucket over them with the
// lights, and the camera-level state of a hit at the origin seen from above
// (Blinn, white diffuse, direct multiplier w).
struct Rig {
  TraceScene scene{true};
  GeoSurface *plane = nullptr, *roof = nullptr;
  LgtCache lights{};
  VolCache none{};
  Bucket *b = nullptr;
  GV *v = nullptr;
  DefaultShadeState st{};
  bool ok = false;
  Rig(std::vector<Light *> list, float w, int32_t depth = 0, const std::vector<float> &over = {}) {
    const float p[6][3] = {{-50, 0, -50}, {50, 0, 50}, {50, 0, -50}, {-50, 0, -50}, {-50, 0, 50}, {50, 0, 50}};
    std::vector<float> ground;
    for (auto &q : p)
      ground.insert(ground.end(), q, q + 3);
    if (Catch([&] {
          plane = scene.AddSurface(ground.data(), 2, 2);
          if (!over.empty())
            roof = scene.AddSurface(over.data(), over.size() / 9, 2);
          scene.Finish();
        }) != 0)
      return;
    plane->flags3 |= GEOf3_OPTION;
    plane->shadeBits |= GEOsh_FLAG5;
    memcpy(&plane->sfValues[1], &w, sizeof w);
    scene.settings->rayShadow = 1;
    for (size_t i = 0; i < list.size(); i++)
      list[i]->src.next = i + 1 < list.size() ? &list[i + 1]->src : nullptr;
    lights.firstSource = list.empty() ? nullptr : &list[0]->src;
    lights.nSources = (int32_t)list.size();
    b = new Bucket();
    b->settings = scene.settings;
    b->geometryCache = &scene.cache;
    b->lightCache = &lights;
    b->volumeCache = &none;
    b->lightCount = (int32_t)list.size();
    b->sampleSeeds[0] = 17, b->sampleSeeds[1] = 5;
    if (Catch([&] { BucketCreateSampleVectors(b); }) != 0)
      return;
    b->rayDepth = -1;
    v = RayPush(b);
    b->rayDepth = depth;
    v = b->depthVectors[depth];
    SVPktRay *r = SVRayPacket(v);
    SVPktPosition *pos = SVPositionPacket(v);
    SVPktSurfNormal *n = SVSurfNormalPacket(v);
    for (int k = 0; k < 3; k++) {
      r->direction[k] = k == 1 ? -1.0f : 0.0f;
      r->origin[k] = k == 1 ? 5.0 : 0.0;
      pos->wPos[k] = pos->smoothPos[k] = 0.0;
      n->gNorm[k] = n->wNorm[k] = n->wNorm0[k] = k == 1 ? 1.0f : 0.0f;
    }
    r->importance = 1.0f;
    r->depth = depth;
    SVGeometryPacket(v)->surface = plane;
    st.ray = r;
    st.position = pos;
    st.normal = n;
    st.parms = SVParmsPacket(v);
    st.parms->matImportance = 1.0f;
    st.components = SVShadeComponentsPacket(v);
    memset(st.components, 0, sizeof *st.components);
    st.geometry = SVGeometryPacket(v);
    st.bucket = b;
    st.diffuseColor[0] = st.diffuseColor[1] = st.diffuseColor[2] = 1.0f;
    ok = true;
  }
  ~Rig() {
    if (!b)
      return;
    b->rayDepth = -1;
    EXPECT_EQ(Catch([&] { BucketDestroySampleVectors(b); }), 0);
    delete b;
  }
  float Diffuse() const { return st.components->diffDir[0]; }
  void Clear() { memset(st.components, 0, sizeof *st.components); }
};

// numpy: w x the mean over light points seen from the origin under N = +y of cos / pi, or of
// I cos / (pi d^2) with inverseSquare.
double MeanOverPoints(const std::vector<float> &points, double w, double intensity, bool inverseSquare) {
  std::string input;
  const std::vector<double> p(points.begin(), points.end());
  const double head[3] = {w, intensity, inverseSquare ? 1.0 : 0.0};
  AppendNumbers(&input, head, 3);
  AppendNumbers(&input, p.data(), p.size());
  const std::vector<double> want = RunPythonOracle(
      "import sys\nimport numpy as np\n"
      "a = np.array(sys.stdin.read().split(), dtype=float)\n"
      "p = a[3:].reshape(-1, 3)\n"
      "d = np.linalg.norm(p, axis=1)\n"
      "f = a[1] / (d * d) if a[2] else a[1]\n"
      "print(a[0] * np.mean(f * p[:, 1] / d / np.pi))\n",
      input);
  EXPECT_EQ(want.size(), 1u);
  return want.empty() ? -1.0 : want[0];
}

// numpy: w x the mean of cos / pi over light points seen from the origin under N = +y.
double MeanLambert(const std::vector<float> &points, double w) { return MeanOverPoints(points, w, 1.0, false); }

// 32 samples of an area light wholly in view: the checkpoint max(4, 15, 2)
// stops after 16 samples and divides by 16 (numpy's mean of the 16 points
// placed); the same light wholly below the surface stops after 16 too and
// adds nothing.  The position and the ray stack are as before.
TEST(AllLights, ManySampleLightStopsAtItsCheckpoint) {
  Light area;
  WithShader(area);
  WithArea(area, 32);
  Rig rig({&area}, 0.5f);
  ASSERT_TRUE(rig.ok);
  ASSERT_EQ(Catch([&] { ShadeAllLights(rig.v, &rig.st); }), 0);
  EXPECT_EQ(area.samples, 16);
  EXPECT_EQ(area.shades, 16);
  EXPECT_EQ(rig.b->lightCounters[1], 16);
  EXPECT_EQ(rig.b->rayDepth, 0);
  EXPECT_EQ(rig.b->shadowLight, nullptr);
  for (int k = 0; k < 3; k++)
    EXPECT_EQ(rig.st.position->wPos[k], 0.0);
  EXPECT_NEAR(rig.Diffuse(), MeanLambert(area.points, 0.5), 1e-6);

  area.height = -4.0f;
  area.samples = area.shades = 0;
  rig.Clear();
  ASSERT_EQ(Catch([&] { ShadeAllLights(rig.v, &rig.st); }), 0);
  EXPECT_EQ(area.samples, 16);
  EXPECT_EQ(area.shades, 0);
  EXPECT_EQ(rig.Diffuse(), 0.0f);
  EXPECT_EQ(rig.b->lightCounters[1], 32);
}

// At ray stack depth 126 no shadow level can be pushed: no light, no light
// sums, the position unchanged, from either loop.
TEST(AllLights, FullRayStackAddsNothing) {
  Light point;
  WithShader(point);
  point.src.pos[1] = 3.0f;
  Rig rig({&point}, 1.0f, 126);
  ASSERT_TRUE(rig.ok);
  rig.st.lightSumsWanted = 1;
  rig.st.position->wPos[0] = 0.25;
  for (int32_t draws : {0, 4}) {
    rig.b->settings->directSamples = draws;
    ASSERT_EQ(Catch([&] { ShadeSampledLights(rig.v, &rig.st); }), 0);
    EXPECT_EQ(rig.b->rayDepth, 126);
    EXPECT_EQ(rig.b->lightingActive, 0);
    EXPECT_EQ(rig.st.position->wPos[0], 0.25);
    const float *c = (const float *)rig.st.components;
    for (size_t i = 0; i < sizeof *rig.st.components / sizeof(float); i++)
      ASSERT_EQ(c[i], 0.0f) << draws << " " << i;
  }
  EXPECT_EQ(point.shades, 1);  // only the weighing, which comes before the push
}

// Three directional lights of weights 1 : 2 : 5 (their intensities, all at
// the same angle) and a spot whose cone misses the sample: 12500 calls of
// 8 draws pass scipy's chi-square test against those weights, the spot is
// never drawn, and the mean estimate is the all-lights loop's (over the
// three) within 1 %.
TEST(SampledLights, DrawsFollowTheWeights) {
  Light d[3];
  const float k[3] = {1.0f, 2.0f, 5.0f};
  for (int i = 0; i < 3; i++) {
    WithShader(d[i]);
    d[i].intensity = d[i].src.radiance = k[i];
    d[i].src.directional = 1;
    d[i].src.pos[1] = 1.0f;  // toward the light: straight up
    d[i].src.samples = 1;
    d[i].src.importance = 1.0f;
    d[i].src.coneCos = -1.0f;
  }
  float all = 0.0f;
  {
    Rig three({&d[0], &d[1], &d[2]}, 0.5f);
    ASSERT_TRUE(three.ok);
    ASSERT_EQ(Catch([&] { ShadeAllLights(three.v, &three.st); }), 0);
    all = three.Diffuse();
    EXPECT_NEAR(all, 0.5 * 8.0 / M_PI, 1e-6);
  }
  Light spot;  // no shader of its own: weighed by its cone
  WithArea(spot, 1);
  spot.src.pos[1] = 3.0f;
  spot.src.dir[1] = 1.0f;  // shines up, away from the plane below
  spot.src.coneCos = 0.9f;
  spot.src.radiance = 100.0f;
  spot.src.importance = 1.0f;
  Rig rig({&d[0], &spot, &d[1], &d[2]}, 0.5f);
  ASSERT_TRUE(rig.ok);
  for (Light &l : d)
    l.shades = 0;
  rig.b->settings->directSamples = 8;
  const int calls = 12500;
  double sum = 0.0;
  for (int c = 0; c < calls; c++) {
    rig.Clear();
    ASSERT_EQ(Catch([&] { ShadeSampledLights(rig.v, &rig.st); }), 0);
    sum += rig.Diffuse();
  }
  EXPECT_EQ(spot.samples, 0);
  EXPECT_EQ(rig.b->lightingActive, 0);
  EXPECT_EQ(rig.b->rayDepth, 0);
  EXPECT_EQ(rig.b->lightCounters[1], (uint16_t)(calls * 8));
  EXPECT_NEAR(sum / calls, all, 0.01 * all);
  std::string input;
  for (int i = 0; i < 3; i++) {
    const double row[2] = {(double)d[i].shades, calls * 8.0 * k[i] / 8.0};
    AppendNumbers(&input, row, 2);
  }
  const std::vector<double> p = RunPythonOracle(
      "import sys\nimport numpy as np\nfrom scipy import stats\n"
      "a = np.array(sys.stdin.read().split(), dtype=float).reshape(-1, 2)\n"
      "print(a[:, 0].sum(), stats.chisquare(a[:, 0], a[:, 1]).pvalue)\n",
      input);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0], calls * 8.0);
  EXPECT_GT(p[1], 0.001);
}

// A single light without area samples is drawn by every draw but
// evaluated once, divided by 1 - (1 - 1)^N = 1; a light sample count of 0
// hands the call to the all-lights loop (the same light and the same
// counter advance).
TEST(SampledLights, OnceEvaluatedLightAndTheHandOver) {
  Light point;
  WithShader(point);
  point.src.pos[0] = 3.0f, point.src.pos[1] = 4.0f;
  point.src.importance = 1.0f;
  point.src.coneCos = -1.0f;
  Rig rig({&point}, 0.75f);
  ASSERT_TRUE(rig.ok);
  rig.b->settings->directSamples = 16;
  ASSERT_EQ(Catch([&] { ShadeSampledLights(rig.v, &rig.st); }), 0);
  EXPECT_EQ(point.shades, 2);  // weighed, then evaluated once
  EXPECT_NEAR(rig.Diffuse(), 0.75 * 0.8 / M_PI, 1e-6);
  EXPECT_EQ(rig.b->lightCounters[1], 16);
  rig.b->settings->directSamples = 0;
  rig.Clear();
  ASSERT_EQ(Catch([&] { ShadeSampledLights(rig.v, &rig.st); }), 0);
  const float handed = rig.Diffuse();
  EXPECT_EQ(rig.b->lightCounters[1], 17);
  rig.Clear();
  ASSERT_EQ(Catch([&] { ShadeAllLights(rig.v, &rig.st); }), 0);
  EXPECT_EQ(rig.Diffuse(), handed);
  EXPECT_NEAR(handed, 0.75 * 0.8 / M_PI, 1e-6);
  EXPECT_EQ(rig.b->lightCounters[1], 18);
}

// The only light of a sample standing in the tangent plane (cosine 0, so its weight without
// the highlight term is 0): at the camera level the highlight of the half vector between the
// view and the light, 45 degrees off the normal (cos^4 = 1/4), still draws it for each of the
// 16 draws, though its cosine lights nothing; below the camera level, without the highlight,
// it is never drawn and the sequence does not advance.
TEST(SampledLights, SoleLightInTheTangentPlaneDrawnByItsHighlight) {
  const struct {
    int32_t depth;
    uint16_t advance;
  } cases[] = {{0, 16}, {1, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.depth);
    Light point;
    WithShader(point);
    point.src.pos[0] = 3.0f;  // on the plane y = 0, 3 from the hit
    point.src.importance = 1.0f;
    point.src.coneCos = -1.0f;
    Rig rig({&point}, 1.0f, c.depth);
    ASSERT_TRUE(rig.ok);
    rig.b->settings->directSamples = 16;
    ASSERT_EQ(Catch([&] { ShadeSampledLights(rig.v, &rig.st); }), 0);
    EXPECT_EQ(rig.b->lightCounters[c.depth + 1], c.advance);
    EXPECT_EQ(rig.Diffuse(), 0.0f);
    EXPECT_EQ(rig.b->lightingActive, 0);
  }
}

// A light whose shader falls off with the distance it reads from "light.source", as a
// render light's does (nothing at a distance of 0): the weighing pass hands it the light's
// place, so the light is drawn and lights the plane by w I cos / (pi d^2).
struct PlacedLight : Light {
  float distance = -1.0f;  // the distance the shader last read
  void *named = nullptr;   // the light record "light.source" last named
  bool zeroes = true;      // the shader starts from a zeroed colour, as a render light's does
  double object[3] = {0, 0, 0};  // the object position the shader last saw
};
KxResult PlacedShade(XObject self, GV *sample) {
  PlacedLight *l = (PlacedLight *)Of(self);
  l->shades++;
  const LightSourcePacket *src = (const LightSourcePacket *)SVLightSourcePacket(sample);
  LightColorPacket *c = (LightColorPacket *)SVLightColorPacket(sample);
  l->distance = src->distance;
  l->named = src->source;
  memcpy(l->object, SVPositionPacket(sample)->oPos, sizeof l->object);
  if (l->zeroes)
    memset(c, 0, sizeof *c);
  for (int k = 0; k < 3; k++)
    c->color[k] = 1.0f, c->shadowColor[k] = 0.0f;
  c->diffuse = c->specular = 1.0f;
  c->intensity = src->distance > 0.0f ? l->intensity / (src->distance * src->distance) : 0.0f;
  return 0;
}
XCOMMethod gPlacedMethods[] = {nullptr, nullptr, nullptr, (XCOMMethod)PlacedShade};

TEST(SampledLights, ShaderReadsWhereTheLightStands) {
  PlacedLight point;
  point.slice = point.src.colorSlice = MakeSlice("lightloop.placed", gPlacedMethods, &point);
  point.intensity = 10.0f;
  point.src.pos[0] = 3.0f, point.src.pos[1] = 4.0f;  // 5 from the hit, cosine 0.8
  point.src.importance = 1.0f;
  point.src.coneCos = -1.0f;
  Rig rig({&point}, 0.75f);
  ASSERT_TRUE(rig.ok);
  rig.b->settings->directSamples = 4;
  ASSERT_EQ(Catch([&] { ShadeSampledLights(rig.v, &rig.st); }), 0);
  EXPECT_EQ(point.shades, 2);  // weighed, then evaluated once
  EXPECT_NEAR(point.distance, 5.0f, 1e-4);
  EXPECT_EQ(point.named, &point.src);
  EXPECT_NEAR(rig.Diffuse(), 0.75 * 10.0 * 0.8 / (M_PI * 25.0), 1e-6);
  const float sampled = rig.Diffuse();
  rig.Clear();
  ASSERT_EQ(Catch([&] { ShadeAllLights(rig.v, &rig.st); }), 0);
  EXPECT_NEAR(rig.Diffuse(), sampled, 1e-6);
}

// A light whose shader writes what depends only on where the light stands (placed) is
// shaded once a sample: its evaluation at the place it was weighed at keeps what weighing
// wrote.  Its light still follows the sample (two points, w I cos / (pi d^2) at each) and the
// frame (its intensity changed between calls); a light not placed, a sample with a layer
// mask pending for the shader's first layer, or a shader that leaves the unshadowed colour the
// last evaluation set (after the first sample), is shaded twice.  Of two placed lights the one
// weighed last is kept and the other shaded again; an area light is shaded at each of its
// points; the estimates bit for bit those without keeping.
TEST(SampledLights, PlacedLightIsShadedOnceASample) {
  struct Case {
    const char *name;
    int32_t placed, maskPending;
    bool zeroes;
    int shades, firstShades;
  } cases[] = {
      {"placed", 1, 0, true, 1, 1},
      {"not placed", 0, 0, true, 2, 2},
      {"placed, a mask pending", 1, 1, true, 2, 2},
      {"placed, the unshadowed colour left as it was", 1, 0, false, 2, 1},
  };
  const double points[2][3] = {{0, 0, 0}, {1, 0, 0}};
  for (const Case &c : cases) {
    PlacedLight point;
    point.slice = point.src.colorSlice = MakeSlice("lightloop.placed", gPlacedMethods, &point);
    point.src.placed = c.placed;
    point.zeroes = c.zeroes;
    point.src.pos[0] = 3.0f, point.src.pos[1] = 4.0f;
    point.src.importance = 1.0f;
    point.src.coneCos = -1.0f;
    Rig rig({&point}, 0.75f);
    ASSERT_TRUE(rig.ok);
    rig.b->settings->directSamples = 4;
    SVMaskPacket(rig.v)->maskId = c.maskPending;
    bool first = true;
    for (float intensity : {10.0f, 20.0f}) {
      point.intensity = intensity;
      for (const auto &at : points) {
        SCOPED_TRACE(testing::Message() << c.name << ", intensity " << intensity << ", x " << at[0]);
        memcpy(rig.st.position->smoothPos, at, sizeof at);
        rig.Clear();
        point.shades = 0;
        ASSERT_EQ(Catch([&] { ShadeSampledLights(rig.v, &rig.st); }), 0);
        EXPECT_EQ(point.shades, first ? c.firstShades : c.shades);
        first = false;
        const double d[3] = {3.0 - at[0], 4.0, 0.0}, d2 = d[0] * d[0] + d[1] * d[1];
        const double want = 0.75 * intensity * (4.0 / sqrt(d2)) / (M_PI * d2);
        EXPECT_NEAR(rig.Diffuse(), want, 1e-6 * want);
      }
    }
  }

  // Two point lights; an area light whose every draw stands somewhere else than its centre;
  // a point light of one sample drawn four times at its centre, kept for the first draw only
  // (each evaluation scales the colour by the intensity): placed or not, from the same place
  // in the sequence, the same estimate.
  struct Set {
    const char *name;
    int lights;
    int32_t areaSamples, samples;
    std::vector<int> placedShades, plainShades;
  } sets[] = {
      {"two point lights", 2, 0, 0, {2, 1}, {2, 2}},
      {"an area light", 1, 4, 4, {5}, {5}},
      {"a point light drawn four times", 1, 0, 1, {4}, {5}},
  };
  for (const Set &set : sets) {
    PlacedLight l[2];
    const float at[2][3] = {{3, 4, 0}, {-2, 3, 1}};
    std::vector<Light *> list;
    for (int i = 0; i < set.lights; i++) {
      l[i].slice = l[i].src.colorSlice = MakeSlice("lightloop.placed", gPlacedMethods, &l[i]);
      l[i].intensity = 10.0f + 5.0f * i;
      memcpy(l[i].src.pos, at[i], sizeof at[i]);
      l[i].src.importance = 1.0f;
      l[i].src.coneCos = -1.0f;
      if (set.areaSamples)
        WithArea(l[i], set.areaSamples);
      l[i].src.samples = set.samples;
      list.push_back(&l[i]);
    }
    Rig rig(list, 1.0f);
    ASSERT_TRUE(rig.ok);
    rig.b->settings->directSamples = set.samples ? 4 : 64;
    float got[2] = {0.0f, 0.0f};
    for (int32_t placed : {1, 0}) {
      SCOPED_TRACE(testing::Message() << set.name << (placed ? ", placed" : ", not placed"));
      rig.b->lightCounters[1] = 0;
      rig.Clear();
      std::vector<int> shades;
      for (int i = 0; i < set.lights; i++)
        l[i].src.placed = placed, l[i].shades = 0;
      ASSERT_EQ(Catch([&] { ShadeSampledLights(rig.v, &rig.st); }), 0);
      for (int i = 0; i < set.lights; i++)
        shades.push_back(l[i].shades);
      EXPECT_EQ(shades, placed ? set.placedShades : set.plainShades);
      got[placed] = rig.Diffuse();
    }
    EXPECT_GT(got[1], 0.0f) << set.name;
    EXPECT_EQ(got[1], got[0]) << set.name;
  }
}

// The draws of a light alone in the table: an area light is placed at each draw's point of the
// pixel's Poisson-disk sequence (shifted by the pixel's offset, scrambled below the camera
// level), a light without area samples or without a sample operation at its centre whatever
// the draws; the sequence advances by the draws in every case.
TEST(SampledLights, SoleEntryDrawsThePointsItPlaces) {
  struct Case {
    const char *name;
    bool area;
    int32_t samples, depth;
    int placed;  // area samples the sample operation places
  } cases[] = {
      {"area light, camera level", true, 4, 0, 6},
      {"area light, below the camera level", true, 4, 1, 6},
      {"point light", false, 0, 0, 0},
      {"light of samples without a sample operation", false, 2, 0, 0},
      {"area light of sample count 0", true, 0, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Light l;
    Shaded(l, c.area, c.samples, 0.0f, l.height, 1.0f);
    Rig rig({&l}, 1.0f, c.depth);
    ASSERT_TRUE(rig.ok);
    rig.b->settings->directSamples = 6;
    const int32_t level = c.depth + 1;
    rig.b->lightCounters[level] = 37;
    ASSERT_EQ(Catch([&] { ShadeSampledLights(rig.v, &rig.st); }), 0);
    EXPECT_EQ(rig.b->lightCounters[level], 37 + 6);
    EXPECT_GT(rig.Diffuse(), 0.0f);
    ASSERT_EQ(l.samples, c.placed);
    float ox, oy;
    ShadePixelOffset(rig.b, &ox, &oy);
    const uint32_t k = ShadeSequenceScramble(rig.b, level);
    for (int s = 0; s < c.placed; s++) {
      float u, v;
      PoissonDiskOffsetSample((int32_t)((37u + (uint32_t)s) ^ k), ox, oy, &u, &v);
      EXPECT_EQ(l.points[3 * s], u - 0.5f) << s;
      EXPECT_EQ(l.points[3 * s + 2], v - 0.5f) << s;
    }
  }
}

// A light alone in the list, and the same light beside one below the plane (weighed 0, never
// drawn nor shaded): the same draws from the same place in the sequence.  A point light whose
// shader falls off with the distance it reads is evaluated once and lights the plane by
// w I cos / (pi d^2) whatever the draws; an area light is shaded at each draw's point and
// lights it by w x the mean of I cos / (pi d^2) over its points (numpy); the sequence advances
// by the draws, and the estimate is bit for bit the same with the second light as without.
TEST(SampledLights, LightAloneAndBesideOneNeverDrawn) {
  const struct {
    const char *name;
    int32_t areaSamples, draws;
    int shades;  // the light's shader runs: weighing, then each evaluation not kept from it
  } cases[] = {
      {"point light, 5 draws", 0, 5, 1},
      {"point light, 2 draws", 0, 2, 1},
      {"area light, 5 draws", 4, 5, 6},
      {"area light, 2 draws", 4, 2, 3},
  };
  for (const auto &c : cases) {
    float got[2] = {0.0f, 0.0f};
    for (int beside : {0, 1}) {
      SCOPED_TRACE(testing::Message() << c.name << (beside ? ", beside a light never drawn" : ", alone"));
      PlacedLight l;
      l.slice = l.src.colorSlice = MakeSlice("lightloop.placed", gPlacedMethods, &l);
      l.src.placed = 1;
      l.intensity = 10.0f;
      l.src.pos[0] = 3.0f, l.src.pos[1] = 4.0f;
      l.src.importance = 1.0f;
      l.src.coneCos = -1.0f;
      if (c.areaSamples)
        WithArea(l, c.areaSamples);
      Light below;
      WithShader(below);
      below.src.pos[1] = -2.0f;
      below.src.importance = 1.0f;
      below.src.coneCos = -1.0f;
      std::vector<Light *> list = {&l};
      if (beside)
        list.push_back(&below);
      Rig rig(list, 0.75f);
      ASSERT_TRUE(rig.ok);
      rig.b->settings->directSamples = c.draws;
      rig.b->lightCounters[1] = 11;
      ASSERT_EQ(Catch([&] { ShadeSampledLights(rig.v, &rig.st); }), 0);
      EXPECT_EQ(rig.b->lightCounters[1], 11 + c.draws);
      EXPECT_EQ(l.shades, c.shades);
      EXPECT_EQ(below.shades, 0);
      EXPECT_EQ(rig.b->lightingActive, 0);
      EXPECT_EQ(rig.b->rayDepth, 0);
      const double want = c.areaSamples ? MeanOverPoints(l.points, 0.75, 10.0, true) : 0.75 * 10.0 * 0.8 / (M_PI * 25.0);
      ASSERT_EQ(l.points.size(), c.areaSamples ? 3u * c.draws : 0u);
      EXPECT_NEAR(rig.Diffuse(), want, 1e-6 * want);
      got[beside] = rig.Diffuse();
    }
    EXPECT_EQ(got[0], got[1]) << c.name;
  }
}

// The only light of a surface linked away from it (include mode, no group) is neither weighed
// nor drawn: no light, no shadow ray, the sequence where it was, at the camera level and below;
// in exclude mode it lights the plane by w cos / pi and the sequence advances by the draws.
TEST(SampledLights, SoleLightLinkedAway) {
  const struct {
    bool exclude;
    int32_t depth;
  } cases[] = {{false, 0}, {false, 1}, {true, 0}, {true, 1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << (c.exclude ? "exclude" : "include") << " mode, depth " << c.depth);
    Light point;
    WithShader(point);
    point.src.pos[0] = 3.0f, point.src.pos[1] = 4.0f;
    point.src.importance = 1.0f;
    point.src.coneCos = -1.0f;
    point.src.shadType = 1;
    Rig rig({&point}, 0.5f, c.depth);
    ASSERT_TRUE(rig.ok);
    if (!c.exclude)
      rig.plane->flags3 &= (uint8_t)~GEOf3_OPTION;
    rig.b->settings->directSamples = 3;
    const int32_t level = c.depth + 1;
    rig.b->lightCounters[level] = 7;
    ASSERT_EQ(Catch([&] { ShadeSampledLights(rig.v, &rig.st); }), 0);
    EXPECT_EQ(point.shades, c.exclude ? 2 : 0);
    EXPECT_EQ(rig.b->numShadowRays, c.exclude ? 1 : 0);
    EXPECT_EQ(rig.b->lightCounters[level], c.exclude ? 7 + 3 : 7);
    EXPECT_NEAR(rig.Diffuse(), c.exclude ? 0.5 * 0.8 / M_PI : 0.0, 1e-6);
    EXPECT_EQ(rig.b->lightingActive, 0);
  }
}

// A sole area light whose centre stands below the plane by less than its radius is drawn (its
// weight's cosine counts from -radius): each of the n draws places a point and is scaled by
// w / n, so the plane takes w x the mean of cos / pi over the points placed (numpy).  Without
// the radius the light is never drawn and the sequence stays.
TEST(SampledLights, SoleAreaLightWithinItsRadius) {
  const struct {
    float radius;
    int32_t draws;
    bool drawn;
  } cases[] = {{1.0f, 6, true}, {0.5f, 3, true}, {0.0f, 6, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "radius " << c.radius << ", " << c.draws << " draws");
    Light area;
    WithShader(area);
    WithArea(area, 4);
    area.height = 4.0f;  // the points it places stand above the plane
    area.src.pos[0] = 0.5f, area.src.pos[1] = -0.2f;  // cosine -0.37 at the centre
    area.src.radius = c.radius;
    area.src.importance = 1.0f;
    area.src.coneCos = -1.0f;
    Rig rig({&area}, 0.5f);
    ASSERT_TRUE(rig.ok);
    rig.b->settings->directSamples = c.draws;
    rig.b->lightCounters[1] = 3;
    ASSERT_EQ(Catch([&] { ShadeSampledLights(rig.v, &rig.st); }), 0);
    EXPECT_EQ(rig.b->lightCounters[1], c.drawn ? 3 + c.draws : 3);
    ASSERT_EQ(area.samples, c.drawn ? c.draws : 0);
    if (c.drawn)
      EXPECT_NEAR(rig.Diffuse(), MeanLambert(area.points, 0.5), 1e-6);
    else
      EXPECT_EQ(rig.Diffuse(), 0.0f);
  }
}

// The scale of a sole light's draws is the direct multiplier w over the draw probability,
// capped at 10^6: a light evaluated once is drawn with probability 1 and scaled by min(w, 10^6);
// an area light's n draws each by min(w / n, 10^6), so the plane takes n min(w / n, 10^6) x the
// mean of cos / pi over its points (numpy); a light of infinite or not-a-number importance has a
// weight that is not finite, a draw probability that is not a number, and so the cap.
TEST(SampledLights, SoleLightScaledOverItsDrawProbability) {
  const double cap = 1e6;
  const struct {
    const char *name;
    int32_t areaSamples;
    float importance, w;
    double scale;  // of each draw
  } cases[] = {
      {"point light", 0, 1.0f, 0.75f, 0.75},
      {"point light over the cap", 0, 1.0f, 4e6f, cap},
      {"point light just under the cap", 0, 1.0f, 999999.9f, 999999.9f},
      {"point light of infinite importance", 0, INFINITY, 0.5f, cap},
      {"point light of importance not a number", 0, NAN, 0.5f, cap},
      {"area light", 4, 1.0f, 0.5f, 0.5 / 6},
      {"area light over the cap", 4, 1.0f, 1.2e7f, cap},
      {"area light under the cap", 4, 1.0f, 5.9e6f, 5.9e6f / 6},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Light l;
    Shaded(l, c.areaSamples != 0, c.areaSamples, 3.0f, 4.0f, c.importance);
    Rig rig({&l}, c.w);
    ASSERT_TRUE(rig.ok);
    rig.b->settings->directSamples = 6;
    ASSERT_EQ(Catch([&] { ShadeSampledLights(rig.v, &rig.st); }), 0);
    EXPECT_EQ(rig.b->lightCounters[1], 6);
    ASSERT_EQ(l.points.size(), c.areaSamples ? 3u * 6 : 0u);
    const double want = c.areaSamples ? MeanOverPoints(l.points, 6.0 * c.scale, 1.0, false) : c.scale * 0.8 / M_PI;
    EXPECT_NEAR(rig.Diffuse(), want, 1e-6 * want);
  }
}

// A moving light stands where its motion puts it at the bucket's time, which changes from one
// sample to the next within a bucket: weighed and shaded there (the distance its shader reads),
// it lights the plane by w I cos / (pi d^2) from that place, as the all-lights loop does.
TEST(SampledLights, MovingLightAtTheBucketTime) {
  PlacedLight point;
  point.slice = point.src.colorSlice = MakeSlice("lightloop.placed", gPlacedMethods, &point);
  point.src.placed = 1;
  point.intensity = 10.0f;
  point.src.pos[0] = 3.0f, point.src.pos[1] = 4.0f;
  point.src.motion[2] = 4.0f;  // (3, 4, 4t)
  point.src.importance = 1.0f;
  point.src.coneCos = -1.0f;
  Rig rig({&point}, 0.75f);
  ASSERT_TRUE(rig.ok);
  rig.b->settings->directSamples = 4;
  for (float t : {0.25f, 1.0f, 0.25f}) {
    SCOPED_TRACE(t);
    rig.b->time = t;
    const double z = 4.0 * t, d = sqrt(25.0 + z * z), want = 0.75 * 10.0 * (4.0 / d) / (M_PI * d * d);
    rig.Clear();
    point.shades = 0;
    ASSERT_EQ(Catch([&] { ShadeSampledLights(rig.v, &rig.st); }), 0);
    EXPECT_EQ(point.shades, 1);
    EXPECT_NEAR(point.distance, d, 1e-5);
    EXPECT_NEAR(rig.Diffuse(), want, 1e-6 * want);
    rig.Clear();
    ASSERT_EQ(Catch([&] { ShadeAllLights(rig.v, &rig.st); }), 0);
    EXPECT_NEAR(rig.Diffuse(), want, 1e-6 * want);
  }
}

// A sole light changed between two tiles of one bucket (the tile's start between) lights the
// plane as the closed form w I cos / (pi d^2) of its new state says, each change at two values
// in both orders: moved, its shadows turned on under a roof, the render's ray shadows turned
// off, area samples in place of its centre (numpy's mean of w I cos / (pi d^2) over the
// points the area light placed).
TEST(SampledLights, SoleLightChangedBetweenTiles) {
  const std::vector<float> roof = {-10, 2, -10, 10, 2, 10, 10, 2, -10, -10, 2, -10, -10, 2, 10, 10, 2, 10};
  // w I cos / (pi d^2) from the origin under N = +y, for a light at p.
  auto lit = [](const float p[3]) {
    const double d = sqrt((double)p[0] * p[0] + (double)p[1] * p[1] + (double)p[2] * p[2]);
    return 0.75 * 10.0 * (p[1] / d) / (M_PI * d * d);
  };
  const float a[3] = {3.0f, 4.0f, 0.0f}, b[3] = {0.0f, 1.5f, 2.0f};
  struct State {
    const float *at;
    int32_t shadType, rayShadow;
    bool roofed, area;
  };
  const struct {
    const char *name;
    State first, second;
  } cases[] = {
      {"moved", {a, 0, 1, false, false}, {b, 0, 1, false, false}},
      {"moved back", {b, 0, 1, false, false}, {a, 0, 1, false, false}},
      {"shadows on under the roof", {a, 0, 1, true, false}, {a, 1, 1, true, false}},
      {"shadows off under the roof", {a, 1, 1, true, false}, {a, 0, 1, true, false}},
      {"ray shadows off", {a, 1, 1, true, false}, {a, 1, 0, true, false}},
      {"ray shadows on", {a, 1, 0, true, false}, {a, 1, 1, true, false}},
      {"area samples", {a, 0, 1, false, false}, {a, 0, 1, false, true}},
      {"the centre again", {a, 0, 1, false, true}, {a, 0, 1, false, false}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    PlacedLight point;
    point.slice = point.src.colorSlice = MakeSlice("lightloop.placed", gPlacedMethods, &point);
    point.src.placed = 1;
    point.intensity = 10.0f;
    point.src.importance = 1.0f;
    point.src.coneCos = -1.0f;
    point.area = MakeSlice("lightloop.area", gAreaMethods, &point);
    Rig rig({&point}, 0.75f, 0, c.first.roofed ? roof : std::vector<float>{});
    ASSERT_TRUE(rig.ok);
    rig.b->settings->directSamples = 4;
    int tile = 0;
    for (const State &s : {c.first, c.second}) {
      SCOPED_TRACE(tile);
      memcpy(point.src.pos, s.at, sizeof point.src.pos);
      point.src.shadType = s.shadType;
      point.src.iface = s.area ? point.area : nullptr;
      point.src.samples = s.area ? 4 : 0;
      rig.b->settings->rayShadow = s.rayShadow;
      BucketInitRegion(rig.b, 0, tile++);
      const bool dark = s.roofed && s.shadType != 0 && s.rayShadow != 0;
      for (int again = 0; again < 2; again++) {  // the second sample of the tile keeps the record
        rig.Clear();
        point.points.clear();
        ASSERT_EQ(Catch([&] { ShadeSampledLights(rig.v, &rig.st); }), 0);
        EXPECT_EQ(point.points.size(), s.area ? 12u : 0u);
        const double want = dark ? 0.0 : s.area ? MeanOverPoints(point.points, 0.75, 10.0, true) : lit(s.at);
        EXPECT_NEAR(rig.Diffuse(), want, 1e-6 * want + 1e-9);
      }
    }
  }
}

// The object position of a sample after its light samples: what it was, rounded through float,
// whether the evaluation ran the light's shader (which sees the light-local coordinates
// there, 0 at a point light's centre) or kept what weighing left (whose run saw the sample's).
TEST(SampledLights, ObjectPositionComesBackRounded) {
  const double was[3] = {0.1, -2.7, 1e-3};
  struct Case {
    const char *name;
    int32_t placed;
    int shades;
    bool sawLocal;  // the last run saw the light-local coordinates
  } cases[] = {
      {"kept from weighing", 1, 1, false},
      {"shaded again", 0, 2, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    PlacedLight point;
    point.slice = point.src.colorSlice = MakeSlice("lightloop.placed", gPlacedMethods, &point);
    point.src.placed = c.placed;
    point.intensity = 10.0f;
    point.src.pos[0] = 3.0f, point.src.pos[1] = 4.0f;
    point.src.importance = 1.0f;
    point.src.coneCos = -1.0f;
    Rig rig({&point}, 0.75f);
    ASSERT_TRUE(rig.ok);
    rig.b->settings->directSamples = 4;
    memcpy(rig.st.position->oPos, was, sizeof was);
    ASSERT_EQ(Catch([&] { ShadeSampledLights(rig.v, &rig.st); }), 0);
    EXPECT_EQ(point.shades, c.shades);
    EXPECT_GT(rig.Diffuse(), 0.0f);
    for (int k = 0; k < 3; k++) {
      EXPECT_EQ(rig.st.position->oPos[k], (double)(float)was[k]) << k;
      EXPECT_EQ(point.object[k], c.sawLocal ? 0.0 : was[k]) << k;
    }
  }
}

// Individually sampled (portal) lights after the draws: n = the light's
// sample count x the importances samples, each scaled by w / n; none while
// the bucket's light nesting counter is set or past the settings' indirect
// depth for them.  A surface in include mode without a group takes no light.
TEST(SampledLights, IndividualLightsAndLinks) {
  Light portal;
  WithShader(portal);
  WithArea(portal, 4);
  portal.src.portal = 1;
  portal.src.shadType = 3;
  portal.height = 4.0f;
  Rig rig({&portal}, 0.5f);
  ASSERT_TRUE(rig.ok);
  rig.b->settings->directSamples = 8;
  rig.st.ray->importance = 1.5f;  // 4 x 1.5 = 6 samples
  ASSERT_EQ(Catch([&] { ShadeSampledLights(rig.v, &rig.st); }), 0);
  EXPECT_EQ(portal.samples, 6);
  EXPECT_EQ(rig.b->numShadowRays, 6);
  EXPECT_EQ(rig.b->lightCounters[1], 6);
  EXPECT_NEAR(rig.Diffuse(), MeanLambert(portal.points, 0.5), 1e-6);
  struct {
    int32_t nesting, depth, limit;
  } off[] = {{1, 0, 0}, {0, 2, 1}};
  for (const auto &c : off) {
    rig.Clear();
    portal.samples = 0;
    rig.b->shadeNesting = c.nesting;
    rig.b->nestingCounters[3] = c.depth;
    rig.b->settings->fullSampleNesting = c.limit;
    ASSERT_EQ(Catch([&] { ShadeSampledLights(rig.v, &rig.st); }), 0);
    EXPECT_EQ(portal.samples, 0) << c.nesting << " " << c.depth;
    EXPECT_EQ(rig.Diffuse(), 0.0f);
  }
  rig.b->shadeNesting = 0, rig.b->nestingCounters[3] = 0;
  rig.plane->flags3 &= (uint8_t)~GEOf3_OPTION;  // include mode, no group: nothing is linked
  for (int32_t draws : {0, 8}) {
    rig.Clear();
    rig.b->settings->directSamples = draws;
    ASSERT_EQ(Catch([&] { ShadeSampledLights(rig.v, &rig.st); }), 0);
    EXPECT_EQ(portal.samples, 0) << draws;
    EXPECT_EQ(rig.Diffuse(), 0.0f);
  }
}

// A light sample hands the state's requests to the light evaluation and
// takes back its cosines: the alternate diffuse weight under backSideLit,
// the fibre cosine (equal to the light cosine for a zero fibre direction)
// under tangentShading.
TEST(LightSample, StateRequestsAndCosines) {
  Light point;
  WithShader(point);
  point.src.pos[0] = 3.0f, point.src.pos[1] = 4.0f;
  Rig rig({&point}, 1.0f);
  ASSERT_TRUE(rig.ok);
  rig.st.lightSource = SVLightSourcePacket(rig.v);
  rig.st.lightColor = SVLightColorPacket(rig.v);
  GV *shadow = RayPush(rig.b);
  ASSERT_NE(shadow, nullptr);
  rig.st.tangentShading = 1;
  rig.st.tangentLightCosine = -7.0f;
  rig.st.backSideLit = 1;
  int32_t lit = 0;
  ASSERT_EQ(Catch([&] { lit = LightSampleEvaluate(&point.src, 3, &rig.st, shadow); }), 0);
  RayPop(rig.b);
  EXPECT_EQ(lit, 1);
  EXPECT_NEAR(rig.st.lightCosine, 0.8f, 1e-6);
  EXPECT_EQ(rig.st.tangentLightCosine, rig.st.lightCosine);
  EXPECT_EQ(((LightColorPacket *)rig.st.lightColor)->diffuse, 0.0f);  // the shader's subsurface word
  EXPECT_EQ(rig.st.shadowHit, 0);
}

// A light's sample count is the nearest integer to base x ray importance x
// material importance, halves away from zero, and at least 1: the rounding
// edges at 1.5 and 2.5, below 1, zero, negative and not a number.
TEST(LightSample, SampleCountRoundsToNearestAtLeastOne) {
  const float below15 = nextafterf(1.5f, 0.0f), below25 = nextafterf(2.5f, 0.0f);
  const struct {
    float base, ray, material;
    int32_t want;
  } cases[] = {
      {1.0f, 1.0f, 1.0f, 1},  {below15, 1.0f, 1.0f, 1}, {1.5f, 1.0f, 1.0f, 2},  {3.0f, 0.5f, 1.0f, 2},
      {below25, 1.0f, 1.0f, 2}, {2.5f, 1.0f, 1.0f, 3}, {8.0f, 1.5f, 0.25f, 3}, {0.4f, 1.0f, 1.0f, 1},
      {0.0f, 1.0f, 1.0f, 1},  {-4.0f, 1.0f, 1.0f, 1},  {NAN, 1.0f, 1.0f, 1},  {64.0f, 0.75f, 1.0f, 48},
      {3e9f, 1.0f, 1.0f, INT32_MAX},
  };
  for (const auto &c : cases)
    EXPECT_EQ(ShadeSampleCount(c.base, c.ray, c.material), c.want) << c.base << " " << c.ray << " " << c.material;
}

// Three point lights whose weights (intensity x (cosine + the highlight
// term)) are not proportional to their light (intensity x cosine): the
// mean of the importance-sampled estimate over 12500 calls is still the
// all-lights loop's within 1 %, each draw divided by its probability.
TEST(SampledLights, EstimateIsUnbiased) {
  Light p[3];
  const float at[3][3] = {{3, 4, 0}, {-2, 1, 1}, {0, 6, -3}}, k[3] = {1.0f, 3.0f, 2.0f};
  for (int i = 0; i < 3; i++) {
    WithShader(p[i]);
    p[i].intensity = k[i];
    memcpy(p[i].src.pos, at[i], sizeof p[i].src.pos);
    p[i].src.samples = 1;
    p[i].src.importance = 1.0f;
    p[i].src.coneCos = -1.0f;
  }
  Rig rig({&p[0], &p[1], &p[2]}, 1.0f);
  ASSERT_TRUE(rig.ok);
  ASSERT_EQ(Catch([&] { ShadeAllLights(rig.v, &rig.st); }), 0);
  const float all = rig.Diffuse();
  double want = 0.0;
  for (int i = 0; i < 3; i++)
    want += k[i] * at[i][1] / sqrt(at[i][0] * at[i][0] + at[i][1] * at[i][1] + at[i][2] * at[i][2]) / M_PI;
  EXPECT_NEAR(all, want, 1e-6);
  rig.b->settings->directSamples = 4;
  const int calls = 12500;
  double sum = 0.0;
  for (int c = 0; c < calls; c++) {
    rig.Clear();
    ASSERT_EQ(Catch([&] { ShadeSampledLights(rig.v, &rig.st); }), 0);
    sum += rig.Diffuse();
  }
  EXPECT_NEAR(sum / calls, all, 0.01 * all);
}

// The light samples of a camera hit are taken off the surface by the
// position's bias: along gNorm in shading mode 5 and above, else back along
// the ray; from the unmoved hit position, which is put back afterwards.
TEST(AllLights, SamplePositionLeavesTheSurface) {
  Light point;
  WithShader(point);
  point.src.pos[1] = 5.0f;
  Rig rig({&point}, 1.0f);
  ASSERT_TRUE(rig.ok);
  const float d[3] = {0.6f, -0.8f, 0.0f};
  memcpy(rig.st.ray->direction, d, sizeof d);
  rig.st.position->bias = 0.125f;
  rig.st.position->wPos[0] = 9.0;  // the blended position: not the one lights see
  struct {
    int32_t mode;
    double want[3];
  } cases[] = {{5, {0.0, 0.125, 0.0}}, {7, {0.0, 0.125, 0.0}}, {4, {-0.075, 0.1, 0.0}}};
  for (const auto &c : cases) {
    rig.b->settings->renderMode = c.mode;
    for (auto loop : {ShadeAllLights, ShadeSampledLights}) {
      rig.b->settings->directSamples = loop == ShadeAllLights ? 0 : 2;
      ASSERT_EQ(Catch([&] { loop(rig.v, &rig.st); }), 0);
      for (int k = 0; k < 3; k++)
        EXPECT_NEAR(point.seenAt[k], c.want[k], 1e-7) << c.mode << " " << k;
      EXPECT_EQ(rig.st.position->wPos[0], 9.0);
    }
  }
}

// A quad roof at y = 5 between the shaded point (the origin) and a point
// light at y = 8: a plain ray from the point toward the light meets the
// roof at 5, and the shadow ray of either loop stops there as well, so no
// direct light arrives.  Without shadows, or with a roof the light does not
// reach (include mode, no group: it casts no shadow of that light), the
// point takes the light's whole Lambert term (numpy).  A roof as the test
// scene builds it has the cache's default links (an empty exclude list).
// Every shadow ray clears its level's clip record before the trace, however
// an earlier ray left it (no clipping volume sets it again here).
TEST(AllLights, RoofBlocksTheShadowRay) {
  Light point;
  WithShader(point);
  point.src.pos[1] = 8.0f;
  point.src.importance = point.src.radiance = 1.0f;  // weighed for the draws
  point.src.coneCos = -1.0f;
  const std::vector<float> roof = {-2, 5, -2, 2, 5, 2, 2, 5, -2, -2, 5, -2, -2, 5, 2, 2, 5, 2};
  const double open = MeanLambert({0.0f, 8.0f, 0.0f}, 1.0);
  struct {
    const char *name;
    int32_t shadType;
    int32_t roofExcludes;  // the roof's light-link mode: 1 exclude, 0 include, -1 as built
    double want;
  } cases[] = {
      {"the roof as built", 1, -1, 0.0},
      {"shadow rays", 1, 1, 0.0},
      {"shadows off", 0, 1, open},
      {"a roof the light does not reach", 1, 0, open},
  };
  for (const auto &c : cases) {
    point.src.shadType = c.shadType;
    Rig rig({&point}, 1.0f, 0, roof);
    ASSERT_TRUE(rig.ok);
    if (c.roofExcludes == 1)
      rig.roof->flags3 |= GEOf3_OPTION;
    else if (c.roofExcludes == 0)
      rig.roof->flags3 &= (uint8_t)~GEOf3_OPTION;
    for (auto loop : {ShadeAllLights, ShadeSampledLights}) {
      SCOPED_TRACE(testing::Message() << c.name << (loop == ShadeAllLights ? ", all lights" : ", sampled"));
      rig.Clear();
      rig.b->settings->directSamples = loop == ShadeAllLights ? 0 : 2;
      SVPktClip *clip = SVClipPacket(rig.b->depthVectors[1]);
      clip->clipItem = &point, clip->clipHitDist = 7.0f, clip->clipDist = 0.0f;
      ASSERT_EQ(Catch([&] { loop(rig.v, &rig.st); }), 0);
      EXPECT_NEAR(rig.Diffuse(), c.want, 1e-6);
      EXPECT_EQ(rig.b->numShadowRays > 0, c.shadType != 0);
      EXPECT_EQ(clip->clipItem == nullptr && clip->clipHitDist == 0.0f, c.shadType != 0);
    }
    GV *plain = RayPush(rig.b);
    ASSERT_NE(plain, nullptr);
    SVPktRay *r = SVRayPacket(plain);
    for (int k = 0; k < 3; k++)
      r->origin[k] = 0.0, r->direction[k] = k == 1 ? 1.0f : 0.0f;
    r->nearDistance = 0.0f, r->farDistance = 1e16f;
    r->rayFlags = RAYf_SURFACES;
    float t = -1.0f;
    ASSERT_EQ(Catch([&] { t = RayEvaluate(rig.b, plain); }), 0);
    RayPop(rig.b);
    EXPECT_NEAR(t, 5.0f, 1e-5f) << c.name;
  }
}

// With the shade inspector recording, each light adds the luminance of the
// direct illumination so far for its item, in the camera ray's slot.
TEST(AllLights, InspectorRecordsTheDirectLightSoFar) {
  ASSERT_GT(ShadeInspectorSlotCount(), 0);
  int keys[2];
  Light a, b;
  for (Light *l : {&a, &b})
    WithShader(*l);
  a.src.pos[0] = 3.0f, a.src.pos[1] = 4.0f;
  b.src.pos[1] = 5.0f;
  b.intensity = 2.0f;
  a.src.item = (CineItem *)&keys[0];
  b.src.item = (CineItem *)&keys[1];
  Rig rig({&a, &b}, 1.0f);
  ASSERT_TRUE(rig.ok);
  rig.st.lightSumsWanted = 1;
  ShadeInspectorEnable(1);
  ASSERT_EQ(Catch([&] { ShadeAllLights(rig.v, &rig.st); }), 0);
  double va[5] = {0}, vb[5] = {0}, wa = 0, wb = 0;
  const int32_t gotA = ShadeInspectorGetValue(a.src.item, 0, nullptr, va, &wa);
  const int32_t gotB = ShadeInspectorGetValue(b.src.item, 0, nullptr, vb, &wb);
  ShadeInspectorEnable(0);
  ASSERT_EQ(gotA, 1);
  ASSERT_EQ(gotB, 1);
  EXPECT_NEAR(va[0], 0.8 / M_PI, 1e-6);
  EXPECT_NEAR(vb[0], 0.8 / M_PI + 2.0 / M_PI, 1e-6);
  EXPECT_EQ(wa, 1.0);
  EXPECT_NEAR(rig.st.components->illumDir[1], vb[0], 1e-6);
}

}  // namespace
