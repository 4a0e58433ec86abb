// The ray-cast, lighting and legacy ray-cast services of a sample vector,
// through their method tables as a plug-in calls them: the failure value of
// every method without a bucket, with no ray in flight, after a miss and
// for a light index past the lights; the legacy twins against raycast2's
// slots; camera rays against PixelToRay; indirect light gathered under a
// uniform environment, every gathered ray leaving the shaded point; light
// samples shaded against numpy's inverse-square falloff, and the legacy
// sphere and cosine directions against scipy's Kolmogorov-Smirnov test;
// camera hits over a traced plane against the closed form, from here and
// from a C module the plug-in host loads; per-vertex
// accessibility of a cone, a flat fan, a V-groove and a lone point, and of
// an icosahedron against numpy over tinyobjloader's reading of its OBJ.
#include <math.h>
#include <string.h>

#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/matrix.h>
#include <brevik/xcom.h>
#include <talmor/mesh.h>
#include <talmor/rayaccess.h>
#include <talmor/raytrace.h>
#include <talmor/rndjob.h>
#include <talmor/tblx.h>

#include "../raytrace/raytrace_private.h"
#include "faultinject.h"
#include "girig.h"
#include "meshtest.h"
#include "plugsupport.h"
#include "pyoracle.h"
#include "modules/raymodule.h"
#include "tblxtest.h"
#include "testfiles.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartGiProgram, StopGiProgram, true);

const uint32_t kFail = 0x80000000u, kNone = 0xFFFFFFFFu;

struct Services {
  GiRig rig;
  XObject cast2 = nullptr, legacy = nullptr, lighting = nullptr;
  explicit Services(TraceScene *scene = nullptr) : rig(scene) {
    cast2 = SVGetRaycast(rig.v());
    lighting = SVGetLighting(rig.v());
    GUID iid;
    EXPECT_NE(GUIDDecode(&iid, RAYCAST_IID_TEXT), nullptr);
    if (cast2)
      legacy = XObjectQuery(cast2, &iid);
  }
  ~Services() { XObjectRelease(legacy); }
  XObject h() { return rig.b->depthExports[0]; }
};

// The program stopped and started again, as between two files of one
// process: the older ray-cast interface still answers for the service.
TEST(RayServices, TheOlderInterfaceAnswersInALaterLifeOfTheObjectModel) {
  for (int life = 0; life < 2; life++) {
    SCOPED_TRACE(life);
    if (life) {
      StopGiProgram();
      ASSERT_EQ(XCOMObjectDefined("global"), 0) << "the object model stopped";
      ASSERT_EQ(StartGiProgram(), 1);
    }
    Services s;
    ASSERT_NE(s.cast2, nullptr);
    EXPECT_NE(s.legacy, nullptr);
  }
}

// Every method's failure value, as a table: without a bucket (a null
// vector), with no ray in flight (rayDepth -1) for the methods on the
// current level, after a miss for the hit queries, and with a light index
// equal to the number of lights.
TEST(RayServices, FailureValuesTable) {
  Services s;
  ASSERT_NE(s.cast2, nullptr);
  ASSERT_NE(s.legacy, nullptr);
  ASSERT_NE(s.lighting, nullptr);
  struct Case {
    const char *what;
    bool noBucket, noRay, miss, pastLights;
    uint32_t (*call)(Services &, XObject vector);
    uint32_t want;
  };
  static const Case cases[] = {
      {"push without bucket", true, false, false, false,
       [](Services &s, XObject v) { return (uint32_t)(RAYCAST2_CALL(s.cast2, PushRay)(s.cast2, v) != nullptr); }, 0},
      {"evaluate without bucket", true, false, false, false,
       [](Services &s, XObject v) {
         const double o[3] = {0, 0, 1};
         const float d[3] = {0, 0, 1};
         return (uint32_t)(RAYCAST2_CALL(s.cast2, EvaluateRay)(s.cast2, v, o, d) == -1.0f);
       }, 1},
      {"evaluate at depth -1", false, true, false, false,
       [](Services &s, XObject v) {
         const double o[3] = {0, 0, 1};
         const float d[3] = {0, 0, 1};
         return (uint32_t)(RAYCAST2_CALL(s.cast2, EvaluateRayFlags)(s.cast2, v, o, d, RAYf_INDIRECT) == -1.0f);
       }, 1},
      {"hit surface at depth -1", false, true, false, false,
       [](Services &s, XObject v) {
         void *out = &s;
         uint32_t r = (uint32_t)RAYCAST2_CALL(s.cast2, HitSurface)(s.cast2, v, &out);
         return out == nullptr ? r : 1u;
       }, kFail},
      {"shader type at depth -1", false, true, false, false,
       [](Services &s, XObject v) { return RAYCAST2_CALL(s.cast2, HitShaderType)(s.cast2, v); }, kNone},
      {"shader type after a miss", false, false, true, false,
       [](Services &s, XObject v) { return RAYCAST2_CALL(s.cast2, HitShaderType)(s.cast2, v); }, kNone},
      {"legacy shader type after a miss", false, false, true, false,
       [](Services &s, XObject v) { return RAYCAST_CALL(s.legacy, HitShaderType)(s.legacy, v); }, kNone},
      {"camera ray without bucket", true, false, false, false,
       [](Services &s, XObject v) {
         SVPktRay r{};
         return (uint32_t)RAYCAST2_CALL(s.cast2, CameraRay)(s.cast2, v, 1, 1, 1, &r);
       }, kFail},
      {"camera hit without bucket", true, false, false, false,
       [](Services &s, XObject v) {
         CameraHitRecordEx r{};
         return (uint32_t)RAYCAST2_CALL(s.cast2, CameraHitEx)(s.cast2, v, 1, 1, 1, &r);
       }, kFail},
      {"linked lights without bucket", true, false, false, false,
       [](Services &s, XObject v) { return RAYCAST_CALL(s.legacy, LinkedLightCount)(s.legacy, v); }, kNone},
      {"shadow type past the lights", false, false, false, true,
       [](Services &s, XObject v) { return RAYCAST_CALL(s.legacy, LightShadowType)(s.legacy, v, 1); }, kNone},
      {"sample total past the lights", false, false, false, true,
       [](Services &s, XObject v) { return RAYCAST_CALL(s.legacy, LightSampleTotal)(s.legacy, v, 1); }, kNone},
      {"sample total at -1", false, false, false, true,
       [](Services &s, XObject v) { return RAYCAST_CALL(s.legacy, LightSampleTotal)(s.legacy, v, -1); }, kNone},
      {"light colour past the lights", false, false, false, true,
       [](Services &s, XObject v) {
         float c[3], vis;
         return (uint32_t)RAYCAST_CALL(s.legacy, LightColor)(s.legacy, v, 1, c, &vis);
       }, 0x80000015u},
      {"light ray past the lights", false, false, false, true,
       [](Services &s, XObject v) {
         const double p[3] = {0, 0, 0};
         float dir[3];
         uint32_t flags = 7;
         uint32_t r = (uint32_t)RAYCAST_CALL(s.legacy, LightRay)(s.legacy, v, 1, p, dir, &flags);
         return flags == 0 && dir[0] == 1.0f ? r : 1u;
       }, 0x80000015u},
      {"light direction without bucket", true, false, false, false,
       [](Services &s, XObject v) {
         const double p[3] = {0, 0, 0};
         float dir[3];
         return (uint32_t)RAYCAST_CALL(s.legacy, LightDirection)(s.legacy, v, 0, p, dir);
       }, kFail},
      {"unused slot", false, false, false, false,
       [](Services &s, XObject v) { return (uint32_t)RAYCAST_CALL(s.legacy, Unused12)(s.legacy, v); }, 0x80000001u},
      {"sphere direction without bucket", true, false, false, false,
       [](Services &s, XObject v) {
         float dir[3];
         uint32_t f;
         return (uint32_t)RAYCAST_CALL(s.legacy, SphereDirection)(s.legacy, v, dir, &f);
       }, kFail},
      {"sample time without bucket", true, false, false, false,
       [](Services &s, XObject v) {
         float t;
         return (uint32_t)RAYCAST_CALL(s.legacy, GetSampleTime)(s.legacy, v, &t);
       }, kFail},
      {"light sample count without bucket", true, false, false, false,
       [](Services &s, XObject v) {
         uint32_t n;
         return (uint32_t)LIGHTING_CALL(s.lighting, LightSampleCount)(s.lighting, v, &n);
       }, kFail},
      {"light sample past the samples", false, false, false, true,
       [](Services &s, XObject v) {
         LightSourcePacket r;
         memset(&r, 0x5a, sizeof r);
         uint32_t code = (uint32_t)LIGHTING_CALL(s.lighting, LightSample)(s.lighting, v, 1, &r);
         return r.source == nullptr && r.distance == 0.0f ? code : 1u;
       }, kFail},
      {"gather without bucket", true, false, false, false,
       [](Services &s, XObject v) {
         float col[3];
         return (uint32_t)LIGHTING_CALL(s.lighting, GatherIndirect)(s.lighting, v, 8, 0, col);
       }, kFail},
      {"indirect allowed without bucket", true, false, false, false,
       [](Services &s, XObject v) { return (uint32_t)LIGHTING_CALL(s.lighting, IndirectAllowed)(s.lighting, v); }, 0},
  };
  // One light, so that index 1 is the count.
  LgtSource light{};
  light.pos[1] = 5.0f;
  s.rig.lights.firstSource = &light;
  s.rig.lights.nSources = 1;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    s.rig.Reset();
    if (k.noRay)
      s.rig.b->rayDepth = -1;
    if (k.miss)
      SVGeometryPacket(s.rig.v())->surface = nullptr;
    const int32_t depth = s.rig.b->rayDepth, rays = s.rig.b->rayCounter;
    EXPECT_EQ(k.call(s, k.noBucket ? nullptr : s.h()), k.want);
    EXPECT_EQ(s.rig.b->rayDepth, depth);
    EXPECT_EQ(s.rig.b->rayCounter, rays);
    EXPECT_EQ(s.rig.b->nestingCounters[3], 0);
  }
  s.rig.lights.firstSource = nullptr;
  s.rig.lights.nSources = 0;
  s.rig.Reset();
}

// The legacy twins do what raycast2's slots do, and camera rays are
// PixelToRay's: absolute positions at 100 pixels, and a relative position
// half a pixel right and down of the current pixel's sample.
TEST(RayServices, LegacyTwinsAndCameraRays) {
  Services s;
  ASSERT_NE(s.legacy, nullptr);
  Bucket *b = s.rig.b;
  MatrixIdent(&b->cameraMatrix);
  b->focalLength = 1.5f;
  b->pixelX = 7, b->pixelY = 3;
  b->subPixelX = 0.25f, b->subPixelY = -0.125f;
  XObject v = s.h();
  struct Pair {
    const char *what;
    XObject obj;
    bool legacy;
  } pairs[] = {{"raycast2", s.cast2, false}, {"raycast", s.legacy, true}};
  for (const Pair &p : pairs) {
    SCOPED_TRACE(p.what);
    s.rig.Reset();
    XObject level = p.legacy ? RAYCAST_CALL(p.obj, PushRay)(p.obj, v) : RAYCAST2_CALL(p.obj, PushRay)(p.obj, v);
    EXPECT_EQ(level, b->depthExports[1]);
    EXPECT_EQ(b->rayDepth, 1);
    const double o[3] = {0, 0, 1};
    const float d[3] = {0, 0.6f, 0.8f};
    const float t = p.legacy ? RAYCAST_CALL(p.obj, EvaluateRay)(p.obj, v, o, d)
                             : RAYCAST2_CALL(p.obj, EvaluateRay)(p.obj, v, o, d);
    EXPECT_EQ(t, -1.0f);  // the empty scene: a miss, the environment's colour
    const SVPktRay *r = SVRayPacket(b->depthVectors[1]);
    EXPECT_EQ(r->rayFlags | RAYf_CLIP, 0x10181u);  // clipping is dropped without clipping volumes
    EXPECT_EQ(r->direction[1], 0.6f);
    void *hit = &s;
    EXPECT_EQ(p.legacy ? RAYCAST_CALL(p.obj, HitSurface)(p.obj, v, &hit) : RAYCAST2_CALL(p.obj, HitSurface)(p.obj, v, &hit), 0);
    EXPECT_EQ(hit, nullptr);
    EXPECT_EQ(p.legacy ? RAYCAST_CALL(p.obj, PopRay)(p.obj, v) : RAYCAST2_CALL(p.obj, PopRay)(p.obj, v), 0);
    EXPECT_EQ(b->rayDepth, 0);
    CameraHitRecord rec;
    memset(&rec, 0x7f, sizeof rec);
    EXPECT_EQ(p.legacy ? RAYCAST_CALL(p.obj, CameraHit)(p.obj, v, 1, 4, 4, &rec)
                       : RAYCAST2_CALL(p.obj, CameraHit)(p.obj, v, 1, 4, 4, &rec), 0);
    EXPECT_EQ(rec.item, nullptr);  // nothing to hit: the record is clear
    EXPECT_EQ(rec.distance, 0.0f);
    EXPECT_EQ(b->rayDepth, 0);
    for (int i = 0; i < 100; i++) {
      const float x = (float)(i % 10) * 3.1f, y = (float)(i / 10) * 2.3f;
      SVPktRay got{}, want{};
      ASSERT_EQ(p.legacy ? RAYCAST_CALL(p.obj, CameraRay)(p.obj, v, 1, x, y, &got)
                         : RAYCAST2_CALL(p.obj, CameraRay)(p.obj, v, 1, x, y, &got), 0);
      PixelToRay(b, x, y, &want, 0);
      ASSERT_EQ(memcmp(got.origin, want.origin, sizeof got.origin), 0) << i;
      ASSERT_EQ(memcmp(got.direction, want.direction, sizeof got.direction), 0) << i;
    }
    SVPktRay got{}, want{};
    ASSERT_EQ(RAYCAST2_CALL(s.cast2, CameraRay)(s.cast2, v, 0, 0.0f, 0.0f, &got), 0);
    PixelToRay(b, 7.5f, 3.5f, &want, 0);
    EXPECT_EQ(memcmp(got.direction, want.direction, sizeof got.direction), 0);
  }
  // A full ray stack: the camera hit changes nothing.
  b->rayDepth = BUCKET_DEPTHS - 2;
  CameraHitRecordEx ex;
  memset(&ex, 0x7f, sizeof ex);
  EXPECT_EQ(RAYCAST2_CALL(s.cast2, CameraHitEx)(s.cast2, v, 1, 4, 4, &ex), 0);
  EXPECT_EQ(ex.segment, nullptr);
  EXPECT_EQ(b->rayDepth, BUCKET_DEPTHS - 2);
  EXPECT_EQ(RAYCAST2_CALL(s.cast2, PushRay)(s.cast2, v), nullptr);
  s.rig.Reset();
}

// The plane through kPlaneAt spanned by (1, 0, 0.3) and (0, 1, -0.2), its
// normal kPlaneNormal towards the camera, as a quad of 80 by 80 in scene.
const double kPlaneAt[3] = {0.5, -0.25, -6.0}, kPlaneNormal[3] = {-0.3, 0.2, 1.0};
void TiltedPlane(TraceScene &scene) {
  const double *P = kPlaneAt, *n = kPlaneNormal, a[3] = {1, 0, 0.3}, bv[3] = {0, 1, -0.2};
  float c[4][3];
  for (int k = 0; k < 3; k++) {
    c[0][k] = (float)(P[k] - 40 * a[k] - 40 * bv[k]), c[1][k] = (float)(P[k] + 40 * a[k] - 40 * bv[k]);
    c[2][k] = (float)(P[k] + 40 * a[k] + 40 * bv[k]), c[3][k] = (float)(P[k] - 40 * a[k] + 40 * bv[k]);
  }
  std::vector<float> tris;
  for (int i : {0, 1, 2, 0, 2, 3})
    tris.insert(tris.end(), c[i], c[i] + 3);
  const float below[3] = {(float)(P[0] - n[0]), (float)(P[1] - n[1]), (float)(P[2] - n[2])};
  ASSERT_EQ(Catch([&] {
              scene.AddSurface(tris.data(), 2, 8);
              scene.FaceNormals(below);
              scene.Finish();
            }),
            0);
}

// A 32 x 24 frame seen by a camera at (0.2, 0.1, 1) looking down -z.
void PlaneCamera(Bucket *b) {
  RenderSettings *rs = b->settings;
  rs->invWidth = 1.0f / 32, rs->invHeight = 1.0f / 24, rs->frameAspect = 32.0f / 24;
  rs->filmWidth = 1.2f, rs->filmHeight = 0.9f, rs->squeeze = 1.0f;
  MatrixIdent(&b->cameraMatrix);
  b->focalLength = 1.0f;
  b->cameraPos[0] = 0.2, b->cameraPos[1] = 0.1, b->cameraPos[2] = 1.0;
  b->subPixelX = b->subPixelY = 0.0f;
}

// The distance along the ray (o, d) to the plane: n.(P - o) / n.d.
double PlaneDistance(const double o[3], const float d[3]) {
  double num = 0, den = 0;
  for (int k = 0; k < 3; k++) {
    num += kPlaneNormal[k] * (kPlaneAt[k] - o[k]);
    den += kPlaneNormal[k] * d[k];
  }
  return num / den;
}

// Camera hits over a traced plane, tilted and off the camera's axis: at 100
// pixels, raycast2's and the legacy CameraHit give one record, the hit that
// RayEvaluate gives the same camera ray (bit for bit), and the closed-form
// intersection of the ray with the plane.
TEST(RayServices, CameraHitsOfATracedPlaneAreTheClosedForm) {
  TraceScene scene(true);
  TiltedPlane(scene);
  if (HasFatalFailure())
    return;
  Services s(&scene);
  ASSERT_NE(s.legacy, nullptr);
  Bucket *b = s.rig.b;
  PlaneCamera(b);
  s.rig.Reset();
  XObject v = s.h();
  const double *n = kPlaneNormal, nn = sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
  for (int i = 0; i < 100; i++) {
    const float x = (float)(i % 10) * 3.3f + 0.2f, y = (float)(i / 10) * 2.4f + 0.1f;
    CameraHitRecord got, twin;
    memset(&got, 0x7f, sizeof got);
    memset(&twin, 0, sizeof twin);
    ASSERT_EQ(RAYCAST2_CALL(s.cast2, CameraHit)(s.cast2, v, 1, x, y, &got), 0);
    ASSERT_EQ(RAYCAST_CALL(s.legacy, CameraHit)(s.legacy, v, 1, x, y, &twin), 0);
    EXPECT_EQ(memcmp(&got, &twin, sizeof got), 0) << i;
    ASSERT_EQ(b->rayDepth, 0);
    ASSERT_EQ(got.item, (void *)scene.roots[0]) << i;
    // The same camera ray through RayEvaluate.
    GV *level = RayPush(b);
    ASSERT_NE(level, nullptr);
    SVPktRay *ray = SVRayPacket(level);
    PixelToRay(b, x, y, ray, 0);
    ray->rayFlags = 0x10181u;  // the services' camera and evaluation flags
    const float t = RayEvaluate(b, level);
    const SVPktPosition *p = SVPositionPacket(level);
    const SVPktSurfNormal *sn = SVSurfNormalPacket(level);
    EXPECT_EQ(got.distance, t) << i;
    for (int k = 0; k < 3; k++) {
      EXPECT_EQ(got.position[k], (float)p->wPos[k]) << i;
      EXPECT_EQ(got.objectPosition[k], (float)p->oPos[k]) << i;
      EXPECT_EQ(got.smoothNormal[k], sn->wNorm0[k]) << i;
    }
    const double want = PlaneDistance(ray->origin, ray->direction);
    EXPECT_NEAR(got.distance, want, 1e-5 * want) << i;
    for (int k = 0; k < 3; k++) {
      const double at = ray->origin[k] + want * ray->direction[k];
      EXPECT_NEAR(got.position[k], at, 2e-5 * want) << i << " " << k;
      EXPECT_NEAR(got.smoothNormal[k], n[k] / nn, 1e-6) << i << " " << k;
    }
    RayPop(b);
  }
  s.rig.Reset();
}

// The services as a shader plug-in reaches them: a C module the plug-in
// host loads finds "raycast2" and, through the translator, "raycast" on the
// service object by their aliases, and every legacy twin answers what its
// raycast2 slot answers: the pushed level, the distance to the plane, the
// hit surface and shader type, the shading and the pop; camera rays are
// PixelToRay's and camera hits the closed form at 100 pixels.
TEST(RayServices, ALoadedModuleSeesTheTwinsAnswerAlike) {
  TraceScene scene(true);
  TiltedPlane(scene);
  if (HasFatalFailure())
    return;
  Services s(&scene);
  Bucket *b = s.rig.b;
  PlaneCamera(b);
  s.rig.Reset();
  Server *server = AddTestModule("raymodule", ProgramDir() + "/testmodules/raymodule.so");
  ASSERT_NE(server, nullptr);
  XObject module = nullptr;
  ASSERT_EQ(Catch([&] { module = ServerAllocate(server); }), 0);
  ASSERT_NE(module, nullptr);
  GUID iid;
  GUIDDecode(&iid, RAYMODULE_DRIVER_IID_TEXT);
  XObject driver = XObjectQuery(module, &iid);
  ASSERT_NE(driver, nullptr);
  std::vector<float> pixels;
  for (int i = 0; i < 100; i++)
    pixels.push_back((float)(i % 10) * 3.1f + 0.3f), pixels.push_back((float)(i / 10) * 2.3f + 0.2f);
  std::vector<SVPktRay> rays(200);
  std::vector<CameraHitRecord> hits(200);
  const double o[3] = {0.0, 0.0, 0.5};
  const float d[3] = {0.0f, 0.6f, -0.8f};
  RayModuleReport r;
  ASSERT_EQ(XCOM_METHOD(driver, RAYMODULE_SLOT_DRIVE, RayModuleDriveFunc)(driver, s.cast2, s.h(), o, d,
                                                                          pixels.data(), 100, rays.data(),
                                                                          hits.data(), &r),
            0);
  EXPECT_EQ(b->rayDepth, 0);
  const double want = PlaneDistance(o, d);
  for (int k = 0; k < 2; k++) {
    SCOPED_TRACE(k ? "raycast" : "raycast2");
    EXPECT_EQ(r.found[k], 1);
    const RayModuleTwin &t = r.twin[k];
    EXPECT_EQ(t.level, b->depthExports[1]);
    EXPECT_NEAR(t.distance, want, 1e-5 * want);
    EXPECT_EQ(t.surface, (void *)scene.roots[0]);
    EXPECT_EQ(t.shaderType, (uint32_t)scene.roots[0]->shaderType);
    EXPECT_EQ(t.shaded, 0);
    EXPECT_EQ(t.popped, 0);
    EXPECT_EQ(t.failed, 0);
    for (int i = 0; i < 100; i++) {
      SVPktRay ray{};
      PixelToRay(b, pixels[2 * i], pixels[2 * i + 1], &ray, 0);
      const SVPktRay &got = rays[100 * k + i];
      ASSERT_EQ(memcmp(got.origin, ray.origin, sizeof ray.origin), 0) << i;
      ASSERT_EQ(memcmp(got.direction, ray.direction, sizeof ray.direction), 0) << i;
      const double at = PlaneDistance(ray.origin, ray.direction);
      EXPECT_NEAR(hits[100 * k + i].distance, at, 1e-5 * at) << i;
      EXPECT_EQ(hits[100 * k + i].item, (void *)scene.roots[0]) << i;
    }
  }
  EXPECT_EQ(memcmp(&r.twin[0], &r.twin[1], sizeof r.twin[0]), 0);
  EXPECT_EQ(memcmp(&hits[0], &hits[100], 100 * sizeof hits[0]), 0);
  XObjectRelease(driver);
  XObjectRelease(module);
  s.rig.Reset();
}

// Under a uniform environment of radiance L with no lights, the gathered
// light is L (every ray sees it), and a ray count of 2 still traces 4.
TEST(RayServices, GatherIndirectUnderAUniformEnvironment) {
  Services s;
  Bucket *b = s.rig.b;
  const float L[3] = {0.25f, 0.5f, 1.0f};
  memcpy(gGiUniform, L, sizeof L);
  b->settings->renderFlags |= RENDERf_INDIRECT;
  b->settings->indirectLimit = 2;
  for (int32_t rays : {2, 64}) {
    SCOPED_TRACE(rays);
    const int32_t before = b->rayCounter;
    float col[3] = {-1, -1, -1};
    ASSERT_EQ(LIGHTING_CALL(s.lighting, GatherIndirect)(s.lighting, s.h(), rays, 0, col), 0);
    EXPECT_EQ(b->rayCounter - before, rays < 4 ? 4 : rays);
    for (int k = 0; k < 3; k++)
      EXPECT_NEAR(col[k], L[k], 3.0 / sqrt((double)rays) * L[k]);
    EXPECT_EQ(b->rayDepth, 0);
  }
  EXPECT_EQ(LIGHTING_CALL(s.lighting, IndirectAllowed)(s.lighting, s.h()), 1);
  b->nestingCounters[3] = 2;
  EXPECT_EQ(LIGHTING_CALL(s.lighting, IndirectAllowed)(s.lighting, s.h()), 0);
  b->settings->renderFlags &= ~RENDERf_INDIRECT;
  s.rig.Reset();
}

// A point light whose shader writes colour x intensity / distance^2.
struct FalloffLight {
  LgtSource src{};
  float color[3] = {0.9f, 0.6f, 0.3f};
  float intensity = 2.5f;
  int calls = 0;
  explicit FalloffLight(const float p[3], int32_t samples = 0);
  ~FalloffLight() { XObjectRelease(src.colorSlice); }
  FalloffLight(const FalloffLight &) = delete;
  FalloffLight &operator=(const FalloffLight &) = delete;
};
KxResult FalloffShade(XObject self, GV *sample) {
  FalloffLight *l = static_cast<FalloffLight *>(XObjectCastTrans(self));
  l->calls++;
  LightColorPacket *c = (LightColorPacket *)SVLightColorPacket(sample);
  const float d = ((const LightSourcePacket *)SVLightSourcePacket(sample))->distance;
  for (int k = 0; k < 3; k++)
    c->color[k] = l->color[k] / (d * d);
  c->intensity = l->intensity;
  c->diffuse = c->specular = 1.0f;
  return 0;
}
XCOMMethod gFalloffMethods[] = {nullptr, nullptr, nullptr, (XCOMMethod)FalloffShade};
FalloffLight::FalloffLight(const float p[3], int32_t samples) {
  memcpy(src.pos, p, sizeof src.pos);
  src.samples = samples;
  src.colorSlice = MakeSlice("rayservice.light", gFalloffMethods, this);
}

void UseLights(GiRig &rig, std::vector<FalloffLight *> list) {
  for (size_t i = 0; i < list.size(); i++)
    list[i]->src.next = i + 1 < list.size() ? &list[i + 1]->src : nullptr;
  rig.lights.firstSource = list.empty() ? nullptr : &list[0]->src;
  rig.lights.nSources = (int32_t)list.size();
}

// One point light: LightShade of LightSample 0 at 64 points (normals all
// round, so that some face away from the light between lit ones) is the
// light's colour x intensity / d^2 by numpy, black facing away.
TEST(RayLighting, LightShadeMatchesTheInverseSquareFalloff) {
  Services s;
  ASSERT_NE(s.lighting, nullptr);
  const float at[3] = {1.5f, 4.0f, 2.5f};
  FalloffLight light(at);
  UseLights(s.rig, {&light});
  uint32_t seed = 2024u;
  auto uni = [&] {
    seed = seed * 1664525u + 1013904223u;
    return (double)(seed >> 8) * (1.0 / 16777216.0) * 2.0 - 1.0;
  };
  std::string input;
  const double head[6] = {at[0], at[1], at[2], light.color[0] * light.intensity,
                          light.color[1] * light.intensity, light.color[2] * light.intensity};
  AppendNumbers(&input, head, 6);
  std::vector<double> got;
  for (int i = 0; i < 64; i++) {
    const double p[3] = {3 * uni(), 3 * uni(), 3 * uni()};
    float n[3] = {(float)uni(), (float)uni(), (float)uni()};
    const float len = sqrtf(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    for (float &x : n)
      x /= len;
    memcpy(SVPositionPacket(s.rig.v())->wPos, p, sizeof p);
    s.rig.SetNormals(n[0], n[1], n[2]);
    LightSourcePacket rec;
    ASSERT_EQ(LIGHTING_CALL(s.lighting, LightSample)(s.lighting, s.h(), 0, &rec), 0);
    EXPECT_EQ(rec.source, &light.src);
    EXPECT_EQ(rec.weight, 1.0f);
    float c[3] = {-1, -1, -1};
    ASSERT_EQ(LIGHTING_CALL(s.lighting, LightShade)(s.lighting, s.h(), &rec, c), 0);
    got.insert(got.end(), c, c + 3);
    const double row[6] = {(float)p[0], (float)p[1], (float)p[2], n[0], n[1], n[2]};
    AppendNumbers(&input, row, 6);
  }
  const std::vector<double> want = RunPythonOracle(
      "import sys, numpy as np\n"
      "v = np.array(sys.stdin.read().split(), dtype=float)\n"
      "L, c = v[0:3], v[3:6]\n"
      "out = []\n"
      "for row in v[6:].reshape(-1, 6):\n"
      "  d = row[:3] - L; r = np.linalg.norm(d)\n"
      "  lit = -(row[3:] @ d) / r > 0\n"
      "  out += list(c / r**2 if lit else np.zeros(3))\n"
      "print(*out)\n",
      input);
  ASSERT_EQ(want.size(), got.size());
  int dark = 0;
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_NEAR(got[i], want[i], 1e-5 * want[i]) << "point " << i / 3;
    dark += want[i] == 0.0;
  }
  EXPECT_GT(dark, 30);
  EXPECT_LT(dark, 162);
  UseLights(s.rig, {});
  s.rig.Reset();
}

// Lights of 0, 4 and 1 samples count 6; the samples are numbered across
// them, each weighted 1 / max(samples, 1), and a shaded sample carries its
// weight; an index outside them answers the failure with the record clear.
TEST(RayLighting, SamplesAreNumberedAcrossTheLights) {
  Services s;
  const float pa[3] = {0, 0, 3}, pb[3] = {2, 0, 3}, pc[3] = {-2, 0, 3};
  FalloffLight a(pa, 0), b(pb, 4), c(pc, 1);
  UseLights(s.rig, {&a, &b, &c});
  uint32_t count = 0;
  ASSERT_EQ(LIGHTING_CALL(s.lighting, LightSampleCount)(s.lighting, s.h(), &count), 0);
  EXPECT_EQ(count, 6u);
  const struct {
    int32_t index;
    FalloffLight *light;
    int32_t sample;
    float weight;
  } cases[] = {{0, &a, 0, 1.0f}, {1, &b, 0, 0.25f}, {4, &b, 3, 0.25f}, {5, &c, 0, 1.0f},
               {6, nullptr, 0, 0.0f}, {-1, nullptr, 0, 0.0f}};
  for (const auto &k : cases) {
    SCOPED_TRACE(k.index);
    LightSourcePacket rec;
    memset(&rec, 0x5a, sizeof rec);
    const KxResult code = LIGHTING_CALL(s.lighting, LightSample)(s.lighting, s.h(), k.index, &rec);
    if (!k.light) {
      EXPECT_EQ(code, (KxResult)kFail);
      EXPECT_EQ(rec.source, nullptr);
      continue;
    }
    ASSERT_EQ(code, 0);
    EXPECT_EQ(rec.source, &k.light->src);
    EXPECT_EQ(rec.sampleIndex, k.sample);
    EXPECT_EQ(rec.weight, k.weight);
    float col[3];
    ASSERT_EQ(LIGHTING_CALL(s.lighting, LightShade)(s.lighting, s.h(), &rec, col), 0);
    // The point (0, 0, 0) facing +z, the light 3 above and x off it.
    const double d2 = 9.0 + k.light->src.pos[0] * k.light->src.pos[0];
    EXPECT_NEAR(col[0], k.light->color[0] * k.light->intensity / d2 * k.weight, 1e-6);
  }
  UseLights(s.rig, {});
  s.rig.Reset();
}

// The legacy sphere directions are uniform over the sphere about the
// shading normal (cos theta uniform on [-1, 1]) and the cosine directions
// cosine-weighted (cos^2 theta uniform on [0, 1]), by scipy's
// Kolmogorov-Smirnov test; every direction is of unit length and carries
// the indirect flags, with volumes when global illumination sees them.
TEST(RayLighting, SphereAndCosineDirectionsPassKolmogorovSmirnov) {
  Services s;
  ASSERT_NE(s.legacy, nullptr);
  const float n[3] = {0.3f, -0.5f, 0.8f};
  s.rig.SetNormals(n[0], n[1], n[2]);
  const float *unit = s.rig.normal()->wNorm;
  std::vector<double> cosines[2];
  for (int kind = 0; kind < 2; kind++) {
    for (int i = 0; i < 400; i++) {
      float d[3];
      uint32_t flags = 0;
      ASSERT_EQ(kind ? RAYCAST_CALL(s.legacy, CosineDirection)(s.legacy, s.h(), d, &flags)
                     : RAYCAST_CALL(s.legacy, SphereDirection)(s.legacy, s.h(), d, &flags),
                0);
      ASSERT_EQ(flags, 0x100885u);
      ASSERT_NEAR(d[0] * d[0] + d[1] * d[1] + d[2] * d[2], 1.0, 1e-5);
      const double c = (double)d[0] * unit[0] + (double)d[1] * unit[1] + (double)d[2] * unit[2];
      cosines[kind].push_back(kind ? c * c : c);
      if (kind) {
        ASSERT_GE(c, -1e-6);
      }
    }
  }
  std::string input;
  AppendNumbers(&input, cosines[0].data(), cosines[0].size());
  input += " ";
  AppendNumbers(&input, cosines[1].data(), cosines[1].size());
  const std::vector<double> p = RunPythonOracle(
      "import sys\nimport numpy as np\nfrom scipy import stats\n"
      "a, b = np.array(sys.stdin.read().split(), dtype=float).reshape(2, -1)\n"
      "print(stats.kstest(a, 'uniform', args=(-1, 2)).pvalue, stats.kstest(b, 'uniform').pvalue)\n",
      input);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_GT(p[0], 1e-3) << "sphere";
  EXPECT_GT(p[1], 1e-3) << "cosine";
  s.rig.rs->renderFlags |= RENDERf_GI_VOLUMES;
  float d[3];
  uint32_t flags = 0;
  ASSERT_EQ(RAYCAST_CALL(s.legacy, CosineDirection)(s.legacy, s.h(), d, &flags), 0);
  EXPECT_EQ(flags, 0x100885u | RAYf_VOLUMES);
  s.rig.rs->renderFlags &= ~RENDERf_GI_VOLUMES;
  s.rig.Reset();
}

// Every gathered ray leaves the shaded point, whatever origin the pushed
// level held before, and sees the environment in the hemisphere about the
// normal.
std::vector<std::vector<double>> gSeen;
Bucket *gSeenBucket;
TEST(RayLighting, GatheredRaysLeaveTheShadedPoint) {
  Services s;
  Bucket *b = s.rig.b;
  const double p[3] = {1.25, -0.5, 2.0};
  memcpy(SVPositionPacket(s.rig.v())->wPos, p, sizeof p);
  s.rig.SetNormals(0.0f, 0.6f, 0.8f);
  SVPktRay *stale = SVRayPacket(b->depthVectors[1]);
  stale->origin[0] = stale->origin[1] = stale->origin[2] = 9.0;
  stale->nearDistance = 3.0f;
  gSeen.clear();
  gSeenBucket = b;
  gGiEnvSeen = [] {
    const SVPktRay *r = SVRayPacket(gSeenBucket->depthVectors[gSeenBucket->rayDepth]);
    gSeen.push_back({r->origin[0], r->origin[1], r->origin[2], r->direction[0], r->direction[1], r->direction[2]});
  };
  float col[3];
  ASSERT_EQ(LIGHTING_CALL(s.lighting, GatherIndirect)(s.lighting, s.h(), 16, 0, col), 0);
  gGiEnvSeen = nullptr;
  ASSERT_EQ(gSeen.size(), 16u);
  for (const std::vector<double> &r : gSeen) {
    for (int k = 0; k < 3; k++)
      EXPECT_NEAR(r[k], p[k], 1e-3);
    EXPECT_GT(0.6 * r[4] + 0.8 * r[5], 0.0);
  }
  s.rig.Reset();
}

// A mesh of points (x, y, z triples) and faces (point indices).
struct SmallMesh {
  Mesh *mesh = nullptr;
  std::vector<Vertex *> points;
  SmallMesh(const std::vector<double> &xyz, const std::vector<std::vector<int>> &faces) {
    EXPECT_EQ(Catch([&] {
                mesh = MeshCreate();
                points = AddPoints(mesh, xyz);
                for (const std::vector<int> &f : faces)
                  AddFace(f);
                MeshChangeEvent(mesh, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
              }),
              0);
  }
  ~SmallMesh() { MeshDestroy(mesh); }
  SmallMesh(const SmallMesh &) = delete;
  SmallMesh &operator=(const SmallMesh &) = delete;
  void AddFace(const std::vector<int> &f) {
    std::vector<Vertex *> corners;
    for (int i : f)
      corners.push_back(points[(size_t)i]);
    MeshNewPolygon(mesh, Face(), (uint32_t)corners.size(), corners.data(), 0);
  }
  AccessRecord *Validate() {
    AccessRecord *r = nullptr;
    EXPECT_EQ(Catch([&] { r = MeshAccessibilityValidate(mesh); }), 0);
    return r;
  }
};

// Point 0 of each mesh: the tip of a four-sided cone (edges 45 degrees
// below the normal), the centre of a flat fan, the bottom of a V-groove
// (edges rising 45 degrees toward the normal) and a point of no polygon.
TEST(RayAccessibility, ConeFlatGrooveAndLonePoint) {
  const double r = sqrt(0.5);
  const struct Case {
    const char *what;
    std::vector<double> xyz;
    std::vector<std::vector<int>> faces;
    float want, normalY;
  } cases[] = {
      {"cone tip", {0, 1, 0, 1, 0, 0, 0, 0, -1, -1, 0, 0, 0, 0, 1},
       {{0, 1, 2}, {0, 2, 3}, {0, 3, 4}, {0, 4, 1}}, (float)((1 + 4 * r) * 0.5), 1.0f},
      {"flat fan", {0, 0, 0, 1, 0, 0, 0, 0, -1, -1, 0, 0, 0, 0, 1},
       {{0, 1, 2}, {0, 2, 3}, {0, 3, 4}, {0, 4, 1}}, 0.5f, 1.0f},
      // Rows z = -1, 0, 1 of the bottom line x = 0 and the rims x = -1, 1 at y = 1.
      {"groove bottom", {0, 0, 0, 0, 0, -1, 0, 0, 1, -1, 1, -1, -1, 1, 0, -1, 1, 1, 1, 1, -1, 1, 1, 0, 1, 1, 1},
       {{3, 4, 0, 1}, {4, 5, 2, 0}, {1, 0, 7, 6}, {0, 2, 8, 7}}, (float)((1 - 2 * r) * 0.5), 1.0f},
      {"lone point", {0, 0, 0, 1, 0, 0, 0, 0, -1, -1, 0, 0}, {{1, 2, 3}}, 0.0f, 1.0f},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SmallMesh m(c.xyz, c.faces);
    AccessRecord *rec = m.Validate();
    ASSERT_NE(rec, nullptr);
    EXPECT_NEAR(MeshVertexAccessibility(rec, m.points[0]), c.want, 1e-6);
    const float *n = MeshVertexNormal(rec, m.points[0]);
    EXPECT_NEAR(n[0], 0.0f, 1e-6);
    EXPECT_NEAR(n[1], c.normalY, 1e-6);
    EXPECT_NEAR(n[2], 0.0f, 1e-6);
  }
}

// numpy over tinyobjloader's reading of the OBJ: each point's smoothed
// normal (the sum of its faces' unit normals, normalised) and
// (1 - sum over its edge neighbours of N . unit edge) / 2.
const char *const kPyAccessibility = R"(
import sys, numpy as np, tinyobjloader
reader = tinyobjloader.ObjReader()
config = tinyobjloader.ObjReaderConfig()
config.triangulate = False
if not reader.ParseFromFile(sys.stdin.read().strip(), config):
    sys.exit(reader.Error())
P = np.array(reader.GetAttrib().vertices, dtype=float).reshape(-1, 3)
faces = []
for shape in reader.GetShapes():
    ids = [i.vertex_index for i in shape.mesh.indices]
    at = 0
    for n in shape.mesh.num_face_vertices:
        faces.append(ids[at:at + n]); at += n
N = np.zeros_like(P)
near = [set() for _ in P]
for f in faces:
    a, b, c = P[f[0]], P[f[1]], P[f[2]]
    n = np.cross(b - a, c - a); n /= np.linalg.norm(n)
    for k, i in enumerate(f):
        N[i] += n
        j = f[(k + 1) % len(f)]
        near[i].add(j); near[j].add(i)
N /= np.linalg.norm(N, axis=1)[:, None]
out = []
for i in range(len(P)):
    e = P[list(near[i])] - P[i]
    s = np.sum(e @ N[i] / np.linalg.norm(e, axis=1))
    out += [(1 - s) / 2, *N[i]]
print(*out)
)";

// An icosahedron (OBJ written here, faces turned outwards): every point
// the same value, numpy's; moving a point keeps the values (a position
// change), adding a polygon makes them again from the moved point.
TEST(RayAccessibility, IcosahedronMatchesNumpyAndRebuildsOnTopologyOnly) {
  const double g = (1 + sqrt(5.0)) / 2;
  std::vector<double> xyz;
  for (int a = 0; a < 3; a++)
    for (double u : {-1.0, 1.0})
      for (double v : {-g, g}) {
        double p[3];
        p[a] = 0, p[(a + 1) % 3] = u, p[(a + 2) % 3] = v;
        xyz.insert(xyz.end(), p, p + 3);
      }
  auto at = [&](int i) { return &xyz[3 * (size_t)i]; };
  auto d2 = [&](int i, int j) {
    double s = 0;
    for (int k = 0; k < 3; k++)
      s += (at(i)[k] - at(j)[k]) * (at(i)[k] - at(j)[k]);
    return s;
  };
  std::vector<std::vector<int>> faces;
  for (int i = 0; i < 12; i++)
    for (int j = i + 1; j < 12; j++)
      for (int k = j + 1; k < 12; k++)
        if (fabs(d2(i, j) - 4) < 1e-9 && fabs(d2(j, k) - 4) < 1e-9 && fabs(d2(i, k) - 4) < 1e-9) {
          double e1[3], e2[3], side = 0;
          for (int c = 0; c < 3; c++)
            e1[c] = at(j)[c] - at(i)[c], e2[c] = at(k)[c] - at(i)[c];
          const double n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                               e1[0] * e2[1] - e1[1] * e2[0]};
          for (int c = 0; c < 3; c++)
            side += n[c] * at(i)[c];
          faces.push_back(side > 0 ? std::vector<int>{i, j, k} : std::vector<int>{i, k, j});
        }
  ASSERT_EQ(faces.size(), 20u);
  char path[] = "/tmp/orvan-icosahedron-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  FILE *f = fdopen(fd, "w");
  for (int i = 0; i < 12; i++)
    fprintf(f, "v %.17g %.17g %.17g\n", at(i)[0], at(i)[1], at(i)[2]);
  for (const std::vector<int> &t : faces)
    fprintf(f, "f %d %d %d\n", t[0] + 1, t[1] + 1, t[2] + 1);
  fclose(f);
  const std::vector<double> want = RunPythonOracle(kPyAccessibility, path);
  unlink(path);
  ASSERT_EQ(want.size(), 48u);

  SmallMesh m(xyz, faces);
  AccessRecord *rec = m.Validate();
  ASSERT_NE(rec, nullptr);
  const float first = MeshVertexAccessibility(rec, m.points[0]);
  for (int i = 0; i < 12; i++) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(MeshVertexAccessibility(rec, m.points[(size_t)i]), want[4 * (size_t)i], 1e-5);
    EXPECT_NEAR(MeshVertexAccessibility(rec, m.points[(size_t)i]), first, 1e-5);
    const float *n = MeshVertexNormal(rec, m.points[(size_t)i]);
    for (int k = 0; k < 3; k++)
      EXPECT_NEAR(n[k], want[4 * (size_t)i + 1 + (size_t)k], 1e-5);
  }
  // Pull point 0 out to twice its distance: a position change only.
  const double far[3] = {2 * at(0)[0], 2 * at(0)[1], 2 * at(0)[2]};
  ASSERT_EQ(Catch([&] {
              MeshVertexSet(m.mesh, m.points[0], far);
              MeshChangeEvent(m.mesh, MESH_CHG_POSITIONS);
            }),
            0);
  rec = m.Validate();
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(MeshVertexAccessibility(rec, m.points[0]), first);  // kept
  // A new polygon of three new points: the values are made again.
  ASSERT_EQ(Catch([&] {
              const std::vector<Vertex *> more = AddPoints(m.mesh, {5, 0, 0, 6, 0, 0, 5, 1, 0});
              m.points.insert(m.points.end(), more.begin(), more.end());
              m.AddFace({12, 13, 14});
              MeshChangeEvent(m.mesh, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
            }),
            0);
  rec = m.Validate();
  ASSERT_NE(rec, nullptr);
  // The pulled point is a sharper peak now: more open than before.
  EXPECT_GT(MeshVertexAccessibility(rec, m.points[0]), first + 0.1f);
}

}  // namespace

