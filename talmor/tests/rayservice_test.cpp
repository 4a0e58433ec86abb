// The ray-cast, lighting and legacy ray-cast services of a sample vector,
// through their method tables as a plug-in calls them: the failure value of
// every method without a bucket, with no ray in flight, after a miss and
// for a light index past the lights; the legacy twins against raycast2's
// slots; camera rays against PixelToRay; indirect light gathered under a
// uniform environment.
#include <math.h>
#include <string.h>

#include <gtest/gtest.h>

#include <brevik/matrix.h>
#include <brevik/xcom.h>
#include <talmor/raytrace.h>
#include <talmor/rndjob.h>
#include <talmor/tblx.h>

#include "../raytrace/raytrace_private.h"
#include "faultinject.h"
#include "girig.h"
#include "tblxtest.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartGiProgram, StopGiProgram, true);

const uint32_t kFail = 0x80000000u, kNone = 0xFFFFFFFFu;

struct Services {
  GiRig rig;
  XObject cast2 = nullptr, legacy = nullptr, lighting = nullptr;
  Services() {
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

}  // namespace
