// Shading of a surface hit end to end: a Lambert slice through the full
// shading path against numpy's closed form, the auxiliary outputs (depth,
// motion, shadow, incidence) against numpy, the depth rules of the outputs,
// and the reduced opacity form.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <brevik/heap.h>
#include <brevik/matrix.h>
#include <brevik/xcom.h>
#include <talmor/raytrace.h>
#include <talmor/rndjob.h>
#include <talmor/rndr.h>
#include <talmor/shdr.h>
#include <talmor/svpacket.h>
#include <talmor/tblx.h>

#include "../rndr/geocache_private.h"
#include "../shdr/shdrint.h"
#include "faultinject.h"
#include "pyoracle.h"
#include "scenetest.h"
#include "tblxtest.h"
#include "tracescene.h"

namespace {

::testing::Environment *const gEnv = AddStartedEnvironment(StartRenderSystem, StopRenderSystem, true);

// A point light of colour c and intensity I at L: its shader writes c / d^2
// and I ("light.color"), the inverse-square falloff; the Lambert material
// layer of the slice lights the hit through ShadeIlluminate, adding the
// diffuse lobe of each lit sample, and sums the final colour.  The shadow
// output's two sums are written as given.
struct LambertData {
  double light[3] = {1.0, 2.0, 4.0};
  float color[3] = {0.9f, 0.7f, 0.4f};
  float intensity = 6.0f;
  float alternate = 1.0f;  // the alternate (back-side) diffuse factor, "light.color" subsurface
  float shadowed[3] = {0, 0, 0}, unshadowed[3] = {0, 0, 0};
  int calls = 0, lightCalls = 0;
};

KxResult LightShade(XObject self, GV *sample) {
  LambertData *d = (LambertData *)((XCOMInstance *)self->instance)->data;
  d->lightCalls++;
  const LightSourcePacket *src = (const LightSourcePacket *)SVLightSourcePacket(sample);
  LightColorPacket *lc = (LightColorPacket *)SVLightColorPacket(sample);
  const float falloff = 1.0f / (src->distance * src->distance);
  for (int k = 0; k < 3; k++)
    lc->color[k] = d->color[k] * falloff, lc->shadowColor[k] = 0.0f;
  lc->diffuse = 1.0f;
  lc->specular = 0.25f;
  lc->subsurface = d->alternate;
  lc->intensity = d->intensity;
  return 0;
}
XCOMMethod gLightMethods[] = {nullptr, nullptr, nullptr, (XCOMMethod)LightShade};

void AddDiffuse(void *sample, const void *, float, const float *) { ShadeDiffuse((GV *)sample); }

KxResult LambertEvaluate(XObject self, GV *sample) {
  LambertData *d = (LambertData *)((XCOMInstance *)self->instance)->data;
  d->calls++;
  SVPktShadeComponents *c = SVShadeComponentsPacket(sample);
  memset(c, 0, sizeof *c);
  ShadeIlluminate(sample, AddDiffuse, sample);
  memcpy(c->diffuse, c->diffDir, sizeof c->diffuse);
  memcpy(c->illumDir, d->shadowed, sizeof c->illumDir);
  memcpy(c->illumUns, d->unshadowed, sizeof c->illumUns);
  ShadeFinalColor(sample);
  return 0;
}
XCOMMethod gLambertMethods[] = {nullptr, nullptr, nullptr, (XCOMMethod)LambertEvaluate};

KxResult HalfOpacity(XObject self, GV *sample) {
  (*(int *)((XCOMInstance *)self->instance)->data)++;
  float *o = SVShadeOpacityPacket(sample)->opacity;
  o[0] = o[1] = o[2] = 0.3f;
  return 0;
}
XCOMMethod gOpacityMethods[] = {nullptr, nullptr, nullptr, (XCOMMethod)HalfOpacity};

// A worker's bucket over empty caches with one surface dressed with the
// Lambert and opacity slices; Hit() shades one hit at depth 0.
struct ShadeRig {
  RenderSettings *rs;
  GeoCache geo{};
  LgtCache lights{};
  VolCache volumes{};
  Bucket *b;
  GeoSurface surface{};
  LambertData lambert;
  LgtSource light{};
  int opacityCalls = 0;
  XObject shade = nullptr, opacity = nullptr;
  const float *particleTangents = nullptr;  // when set, the hit's particle u and v tangents (six floats)
  ShadeRig() {
    rs = (RenderSettings *)calloc(1, sizeof(RenderSettings));
    rs->width = 64, rs->height = 48;
    rs->rayOffset = 1e-6f;
    rs->renderFlags = RENDERf_NEED_SHADE;
    geo.useSharedSlot = 1;
    b = new Bucket();
    b->settings = rs;
    b->geometryCache = &geo;
    b->lightCache = &lights;
    b->volumeCache = &volumes;
    for (int k = 0; k < 3; k++)
      light.pos[k] = (float)lambert.light[k];
    light.colorSlice = MakeSlice("srfshade.light", gLightMethods, &lambert);
    lights.firstSource = &light;
    lights.nSources = 1;
    EXPECT_EQ(Catch([&] { BucketCreateSampleVectors(b); }), 0);
    b->rayDepth = -1;
    shade = MakeSlice("srfshade.lambert", gLambertMethods, &lambert);
    opacity = MakeSlice("srfshade.opacity", gOpacityMethods, &opacityCalls);
    surface.frame = rs;
    surface.flags3 = GEOf3_OPTION;  // light links: an empty exclude list, every light reaches it
    surface.outputSlice = shade;
    surface.opacitySlice = opacity;
    MatrixIdent(&surface.xfrm0), MatrixIdent(&surface.invXfrm0);
    MatrixIdent(&surface.xfrm1), MatrixIdent(&surface.invXfrm1);
  }
  ~ShadeRig() {
    EXPECT_EQ(Catch([&] {
                BucketDestroySampleVectors(b);
                GeoCacheDeoptimize(&geo);
              }),
              0);
    // The empty hierarchy the continuation rays built lives in the shared slot's blocks.
    for (void *block = geo.sharedSlot.blocks; block;) {
      void *next = ((void **)block)[0];
      FreeHeap(block, ((size_t *)block)[1]);
      block = next;
    }
    XObjectRelease(shade);
    XObjectRelease(opacity);
    XObjectRelease(light.colorSlice);
    delete b;
    free(rs);
  }
  ShadeRig(const ShadeRig &) = delete;
  ShadeRig &operator=(const ShadeRig &) = delete;
  void AddOutput(int32_t type, int32_t bounce = -1) {
    RenderOutput *o = &rs->outputs[rs->outputCount++];
    RenderOutputInit(o);
    o->type = type;
    o->bounce = bounce;
  }
  // The hit P with normal N of a ray from O, shaded at the given depth.
  GV *Hit(const double O[3], const double P[3], const float N[3], int32_t depth = 0, bool opacityOnly = false) {
    b->rayDepth = -1;
    GV *v = RayPush(b);
    for (int32_t d = 0; v && d < depth; d++)
      v = RayPush(b);
    if (!v)
      return nullptr;
    SVPktRay *r = SVRayPacket(v);
    memcpy(r->origin, O, sizeof r->origin);
    SVPktPosition *p = SVPositionPacket(v);
    memcpy(p->wPos, P, sizeof p->wPos);
    memcpy(p->oPos, P, sizeof p->oPos);
    memcpy(p->smoothPos, P, sizeof p->smoothPos);
    SVPktSurfNormal *n = SVSurfNormalPacket(v);
    for (int k = 0; k < 3; k++)
      n->gNorm[k] = n->uNorm[k] = n->wNorm0[k] = n->wNorm[k] = N[k];
    SVPktParms *parms = SVParmsPacket(v);
    parms->diffAmount = 0.8f;
    parms->diffColor[0] = 1.0f, parms->diffColor[1] = 0.5f, parms->diffColor[2] = 0.25f;
    SVShadeOutputPacket(v)->alpha = -5.0f;  // a mark: shading sets 1
    if (particleTangents) {
      SVPktParticle *pt = SVParticleSample(v);
      memcpy(pt->implicitDpdu, particleTangents, sizeof pt->implicitDpdu);
      memcpy(pt->implicitDpdv, particleTangents + 3, sizeof pt->implicitDpdv);
      pt->implicitDeltaU = pt->implicitDeltaV = -9.0f;  // marks: shading writes both
    }
    EXPECT_EQ(Catch([&] {
                if (opacityOnly)
                  SurfaceSampleOpacity(&surface, b, v);
                else
                  SurfaceSampleShade(&surface, b, v);
              }),
              0);
    while (b->rayDepth > 0)
      RayPop(b);
    b->rayDepth = -1;
    return v;
  }
};

}  // namespace

// 32 points on the plane z = 0 and 32 on the unit sphere about (0, 0, 1),
// each hit by a ray from the camera at (0.3, -0.2, 6), shaded through the
// Lambert slice with the light cache's point light: rho / pi x I x colour x max(cos, 0) / d^2 (numpy), the ray
// direction and distance those of the hit.
TEST(SurfaceShade, LambertThroughTheShadingSliceMatchesTheClosedForm) {
  ShadeRig rig;
  std::mt19937 rng(82);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  const double O[3] = {0.3, -0.2, 6.0};
  std::vector<double> points, normals;
  for (int i = 0; i < 64; i++) {
    double p[3], n[3];
    if (i < 32) {
      p[0] = 2 * u(rng), p[1] = 2 * u(rng), p[2] = 0;
      n[0] = n[1] = 0, n[2] = 1;
    } else {
      double len = 0;
      for (double &x : n)
        x = u(rng), len += x * x;
      len = sqrt(len);
      for (int k = 0; k < 3; k++)
        n[k] /= len, p[k] = n[k] + (k == 2 ? 1.0 : 0.0);
    }
    points.insert(points.end(), p, p + 3);
    normals.insert(normals.end(), n, n + 3);
  }
  std::string in;
  AppendPointSet(&in, points.data(), 64);
  AppendPointSet(&in, normals.data(), 64);
  const double extra[10] = {rig.lambert.light[0], rig.lambert.light[1], rig.lambert.light[2],
                            rig.lambert.color[0], rig.lambert.color[1], rig.lambert.color[2],
                            rig.lambert.intensity, 0.8, 0.5 * 0.8, 0.25 * 0.8};
  AppendNumbers(&in, extra, 10);
  std::vector<double> want = RunPythonOracle(R"(
import sys
import numpy as np
data = np.array(sys.stdin.read().split(), dtype=float)
P = data[1:193].reshape(64, 3)
N = data[194:386].reshape(64, 3)
L, c, I, rho = data[386:389], data[389:392], data[392], data[393:396]
v = L - P
d2 = (v * v).sum(1)
cos = np.maximum((N * v).sum(1) / np.sqrt(d2), 0)
out = rho[None, :] / np.pi * I * c[None, :] * (cos / d2)[:, None]
print(' '.join(repr(x) for x in out.ravel()))
)",
                                             in);
  ASSERT_EQ(want.size(), 64u * 3);
  int lit = 0;
  for (int i = 0; i < 64; i++) {
    const float N[3] = {(float)normals[3 * i], (float)normals[3 * i + 1], (float)normals[3 * i + 2]};
    GV *v = rig.Hit(O, &points[3 * i], N);
    ASSERT_NE(v, nullptr);
    const SVPktRay *r = SVRayPacket(v);
    double dist = 0;
    for (int k = 0; k < 3; k++)
      dist += (points[3 * i + k] - O[k]) * (points[3 * i + k] - O[k]);
    dist = sqrt(dist);
    EXPECT_NEAR(r->distance, dist, 1e-5 * dist) << i;
    EXPECT_NEAR(r->direction[2], (points[3 * i + 2] - O[2]) / dist, 1e-6) << i;
    lit += want[3 * i] > 0;
    for (int k = 0; k < 3; k++) {
      EXPECT_NEAR(r->color[k], want[3 * i + k], 1e-5) << i << " " << k;
      EXPECT_EQ(SVShadeOutputPacket(v)->color[k], r->color[k]);
    }
    EXPECT_EQ(SVShadeOutputPacket(v)->alpha, 1.0f);
  }
  EXPECT_GT(lit, 40);
  EXPECT_EQ(rig.lambert.calls, 64);
  EXPECT_EQ(rig.lambert.lightCalls, lit);  // the light's shader runs only where it faces the hit
}

// The particle sample's filter widths: spot / (|t| sqrt(1 - (D . t/|t|)^2))
// for each tangent t, spot the ray's spread x distance, D the ray direction;
// 0 for a zero tangent (of either sign), whatever the widths held before.
TEST(SurfaceShade, ParticleFilterWidthsOfItsTangents) {
  ShadeRig rig;
  rig.rs->pixelAngle = 0.004f;
  const double O[3] = {0.5, -1.0, 4.0}, P[3] = {0.1, 0.2, 0};
  const float N[3] = {0, 0, 1};
  struct Case {
    const char *name;
    float t[6];  // u tangent, v tangent
  } cases[] = {
      {"no strand data", {0, 0, 0, 0, 0, 0}},
      {"signed zeros", {-0.0f, 0, -0.0f, 0, -0.0f, 0}},
      {"a u tangent only", {2, 0, 0, 0, 0, 0}},
      {"a v tangent only", {0, 0, 0, 0, 0.5f, 1.5f}},
      {"both, slanted", {1, 1, 0.5f, -0.25f, 0, 3}},
      {"one small component", {0, 0, 0, 0, 1e-3f, 0}},
  };
  double D[3], dist = 0;
  for (int k = 0; k < 3; k++)
    D[k] = P[k] - O[k], dist += D[k] * D[k];
  dist = sqrt(dist);
  for (double &x : D)
    x /= dist;
  const double spot = 0.004 * dist;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    rig.particleTangents = c.t;
    GV *v = rig.Hit(O, P, N);
    ASSERT_NE(v, nullptr);
    const SVPktParticle *pt = SVParticleSample(v);
    const float got[2] = {pt->implicitDeltaU, pt->implicitDeltaV};
    for (int j = 0; j < 2; j++) {
      const float *t = c.t + 3 * j;
      const double len = sqrt((double)t[0] * t[0] + (double)t[1] * t[1] + (double)t[2] * t[2]);
      double want = 0;
      if (len > 0) {
        const double cosine = (D[0] * t[0] + D[1] * t[1] + D[2] * t[2]) / len;
        want = spot / (len * sqrt(1 - cosine * cosine));
      }
      EXPECT_NEAR(got[j], want, 1e-5 * want) << j;
    }
  }
}

// The shading paths by the need flags, and a brightness clamp that scales
// the colour to the clamp's luminance.
TEST(SurfaceShade, PathsByNeedFlagsAndTheBrightnessClamp) {
  ShadeRig rig;
  const double O[3] = {0, 0, 3}, P[3] = {0.1, 0.2, 0};
  const float N[3] = {0, 0, 1};
  struct Case {
    const char *name;
    uint32_t need;
    int shaded, opacity;
    float alpha;
  } cases[] = {
      {"colour", RENDERf_NEED_SHADE, 1, 0, 1.0f},
      {"material", RENDERf_NEED_SURFACE, 1, 0, 1.0f},
      {"alpha only: the opacity slice, the continuation sees nothing", RENDERf_NEED_ALPHA, 0, 1,
       0.3f},
      {"nothing needed: no slice runs", 0, 0, 0, 1.0f},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    rig.rs->renderFlags = c.need;
    rig.lambert.calls = rig.opacityCalls = 0;
    GV *v = rig.Hit(O, P, N);
    EXPECT_EQ(rig.lambert.calls, c.shaded);
    EXPECT_EQ(rig.opacityCalls, c.opacity);
    EXPECT_NEAR(SVShadeOutputPacket(v)->alpha, c.alpha, 1e-6f);
  }
  rig.rs->renderFlags = RENDERf_NEED_SHADE;
  rig.lambert.intensity = 2000.0f;
  rig.rs->rayClamp = 0.25f;
  GV *v = rig.Hit(O, P, N);
  const float *col = SVRayPacket(v)->color;
  EXPECT_NEAR(0.3f * col[0] + 0.59f * col[1] + 0.11f * col[2], 0.25f, 1e-5f);
  EXPECT_EQ(SVShadeOutputPacket(v)->color[0], col[0]);
  // An aborted render writes nothing.
  RenderAbort(1);
  v = rig.Hit(O, P, N);
  RenderAbort(0);
  EXPECT_EQ(SVShadeOutputPacket(v)->alpha, -5.0f);
}

// SurfaceSampleOpacity: a render that needs only material outputs gets
// (1, 1, 1) without running the slice; with colour needed the slice's.
TEST(SurfaceShade, OpacityOfAShadowRayHit) {
  ShadeRig rig;
  const double O[3] = {0, 0, 3}, P[3] = {0.1, 0.2, 0};
  const float N[3] = {0, 0, 1};
  for (uint32_t need : {RENDERf_NEED_SURFACE, RENDERf_NEED_SHADE}) {
    rig.rs->renderFlags = need;
    rig.opacityCalls = 0;
    GV *v = rig.Hit(O, P, N, 0, true);
    const float want = need == RENDERf_NEED_SURFACE ? 1.0f : 0.3f;
    for (int k = 0; k < 3; k++)
      EXPECT_EQ(SVShadeOpacityPacket(v)->opacity[k], want) << need;
    EXPECT_EQ(rig.opacityCalls, need == RENDERf_NEED_SURFACE ? 0 : 1);
  }
}

// Outputs: shadow 0, 1 and 1 - s/u; incidence head-on 0 and grazing 1; the
// depth along the camera axis (numpy); an output of bounce -1 only at depth
// 0, one of bounce 2 at depth 2 only in render mode 3.
TEST(SurfaceShade, ShadowIncidenceDepthAndTheirRayDepths) {
  ShadeRig rig;
  rig.AddOutput(13);
  rig.AddOutput(17);
  rig.AddOutput(11);
  const float N[3] = {0, 0, 1};
  const double P[3] = {0.1, 0.2, 0};
  struct ShadowCase {
    float s, u, want;
  } shadows[] = {{0.3f, 0.0f, 0.0f}, {0.0f, 0.5f, 1.0f}, {0.125f, 0.5f, 0.75f}};
  const double above[3] = {0.1, 0.2, 4.0};
  for (const ShadowCase &c : shadows) {
    for (int k = 0; k < 3; k++)
      rig.lambert.shadowed[k] = c.s, rig.lambert.unshadowed[k] = c.u;
    GV *v = rig.Hit(above, P, N);
    EXPECT_NEAR(SVShadeOutputPacket(v)->shadow, c.want, 1e-6f) << c.s << " " << c.u;
    EXPECT_NEAR(SVShadeOutputPacket(v)->incidence, 0.0f, 1e-6f);  // head-on
  }
  const double grazing[3] = {-5.0, 0.2, 0.0};
  EXPECT_NEAR(SVShadeOutputPacket(rig.Hit(grazing, P, N))->incidence, 1.0f, 1e-6f);
  // The depth of random points from a turned camera.
  Matrix cam;
  MatrixIdent(&cam);
  MatrixRotate(&cam, 0.4, 0);
  MatrixRotate(&cam, -0.7, 1);
  rig.b->cameraMatrix = cam;
  const float camPos[3] = {0.5f, -1.0f, 2.0f};
  memcpy(rig.b->cameraPos, camPos, sizeof camPos);
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> u(-3, 3);
  std::vector<double> pts;
  std::vector<float> got;
  for (int i = 0; i < 20; i++) {
    const double p[3] = {u(rng), u(rng), u(rng)};
    pts.insert(pts.end(), p, p + 3);
    got.push_back(SVShadeOutputPacket(rig.Hit(above, p, N))->depth);
  }
  std::string in;
  AppendPointSet(&in, pts.data(), 20);
  AppendNumbers(&in, &cam.m[0][0], 9);
  const double cp[3] = {camPos[0], camPos[1], camPos[2]};
  AppendNumbers(&in, cp, 3);
  std::vector<double> want = RunPythonOracle(R"(
import sys
import numpy as np
d = np.array(sys.stdin.read().split(), dtype=float)
P = d[1:61].reshape(20, 3)
M = d[61:70].reshape(3, 3)
c = d[70:73]
print(' '.join(repr(x) for x in -((P - c) @ M[:, 2])))
)",
                                             in);
  ASSERT_EQ(want.size(), 20u);
  for (int i = 0; i < 20; i++)
    EXPECT_NEAR(got[i], want[i], 1e-5 * (1 + fabs(want[i]))) << i;
  // Ray depths: bounce -1 only for camera-depth samples; bounce 2 at depth 2 in mode 3 only.
  rig.rs->outputCount = 0;
  rig.AddOutput(17, -1);
  rig.AddOutput(18, 2);
  struct DepthCase {
    int32_t depth, mode;
    bool incidence, geoNormal;
  } depths[] = {{0, 0, true, false}, {2, 0, false, false}, {2, 3, false, true}, {1, 3, false, false}};
  for (const DepthCase &c : depths) {
    SCOPED_TRACE(testing::Message() << "depth " << c.depth << " mode " << c.mode);
    rig.rs->renderMode = c.mode;
    const double O[3] = {-1.0, 0.2, 1.0};
    GV *first = rig.Hit(O, P, N, c.depth);
    SVPktShadeOutput *out = SVShadeOutputPacket(first);
    out->incidence = -1.0f, out->geoNormal[2] = -1.0f;
    GV *v = rig.Hit(O, P, N, c.depth);
    EXPECT_EQ(v, first);
    EXPECT_EQ(out->incidence != -1.0f, c.incidence);
    EXPECT_EQ(out->geoNormal[2] == 1.0f, c.geoNormal);
  }
}

// Motion vectors of random points between two perspective camera poses
// equal numpy's pinhole differences; across the seam of a spherical camera
// the difference stays under half the image width.
TEST(SurfaceShade, MotionMatchesPinholeDifferences) {
  ShadeRig rig;
  RenderSettings *rs = rig.rs;
  rig.AddOutput(12);
  rs->filmHeight = 24.0f, rs->filmWidth = 32.0f, rs->frameAspect = 32.0f / 24.0f;
  rs->focalLength[0] = 35.0f, rs->focalLength[1] = 38.0f;
  const double pos[2][3] = {{0.2, -0.1, 8.0}, {0.5, 0.1, 7.6}};
  const double turn[2][2] = {{0.05, -0.03}, {0.09, 0.02}};
  for (int t = 0; t < 2; t++) {
    Matrix R;
    MatrixIdent(&R);
    MatrixRotate(&R, turn[t][0], 0);
    MatrixRotate(&R, turn[t][1], 1);
    rs->cameraOrient[t] = R;
    MatrixInvert(&rs->cameraInverse[t], &R);
    memcpy(rs->cameraPos[t], pos[t], sizeof pos[t]);
  }
  std::mt19937 rng(12);
  std::uniform_real_distribution<double> u(-1.5, 1.5);
  std::vector<double> pts, got;
  const float N[3] = {0, 0, 1};
  for (int i = 0; i < 40; i++) {
    const double p[3] = {u(rng), u(rng), u(rng)};
    pts.insert(pts.end(), p, p + 3);
    const float *m = SVShadeOutputPacket(rig.Hit(pos[0], p, N))->motion;
    got.push_back(m[0]), got.push_back(m[1]);
  }
  std::string in;
  AppendPointSet(&in, pts.data(), 40);
  for (int t = 0; t < 2; t++) {
    AppendNumbers(&in, &rs->cameraOrient[t].m[0][0], 9);
    AppendNumbers(&in, pos[t], 3);
  }
  const double film[6] = {rs->focalLength[0], rs->focalLength[1], rs->filmWidth, rs->filmHeight,
                          (double)rs->width, (double)rs->height};
  AppendNumbers(&in, film, 6);
  std::vector<double> want = RunPythonOracle(R"(
import sys
import numpy as np
d = np.array(sys.stdin.read().split(), dtype=float)
P = d[1:121].reshape(40, 3)
R0, C0, R1, C1 = d[121:130].reshape(3, 3), d[130:133], d[133:142].reshape(3, 3), d[142:145]
f0, f1, fw, fh, W, H = d[145:151]
def pixel(R, C, f):
    c = (P - C) @ R          # camera coordinates: R holds the camera axes as columns
    x = c[:, 0] / -c[:, 2] * f / (0.5 * fw) * 0.5 * W
    y = c[:, 1] / -c[:, 2] * f / (0.5 * fh) * 0.5 * H
    return np.stack([x, y], 1)
print(' '.join(repr(x) for x in (pixel(R1, C1, f1) - pixel(R0, C0, f0)).ravel()))
)",
                                             in);
  ASSERT_EQ(want.size(), 80u);
  for (int i = 0; i < 80; i++)
    EXPECT_NEAR(got[i], want[i], 1e-4) << i / 2;
  // A spherical camera: a point just left of the seam at open, just right at close.
  rs->projection = 4;
  MatrixIdent(&rs->cameraInverse[0]);
  MatrixIdent(&rs->cameraInverse[1]);
  for (int t = 0; t < 2; t++)
    for (int k = 0; k < 3; k++)
      rs->cameraPos[t][k] = 0.0;
  rs->cameraPos[1][0] = 0.02;  // the camera moves across the seam's plane
  const double seam[3] = {0.01, 0.0, 1.0};
  const float *m = SVShadeOutputPacket(rig.Hit(pos[0], seam, N))->motion;
  EXPECT_LT(fabs(m[0]), rs->width / 2.0f);
  EXPECT_GT(fabs(m[0]), 0.0f);
}

// Reflection occlusion in an empty scene: the mirror ray and every glossy
// ray miss (1), the rays' levels are popped and the draw counter advanced
// by the glossy rays traced (rows x cols of round(importance x n)).
TEST(SurfaceShade, ReflectionOcclusionOfAnOpenSky) {
  ShadeRig rig;
  rig.AddOutput(15);
  const double O[3] = {0.3, -0.2, 3.0}, P[3] = {0.1, 0.2, 0};
  const float N[3] = {0, 0, 1};
  struct Case {
    const char *name;
    int32_t brdf;
    float rough;
    int32_t rays, draws;
  } cases[] = {{"mirror: not principled, no blur", 0, 0.4f, 9, 0},
               {"principled but roughness 0: mirror", SHADE_BRDF_PRINCIPLED, 0.0f, 9, 0},
               {"glossy: 9 rays, 3 x 3", SHADE_BRDF_PRINCIPLED, 0.4f, 9, 9},
               {"glossy: 5 rays, 2 x 3 (rows round(sqrt 5), columns round(5 / 2))", SHADE_BRDF_PRINCIPLED, 0.4f,
                5, 6}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    rig.b->rayDepth = -1;
    GV *v = RayPush(rig.b);
    ASSERT_NE(v, nullptr);
    SVPktParms *parms = SVParmsPacket(v);
    parms->shadingModel = c.brdf;
    parms->rough = c.rough;
    parms->specExpU = parms->specExpV = 20.0f;
    parms->reflRays = c.rays;
    rig.b->rayDepth = -1;
    // Hit() keeps the parameters set above (it writes only the diffuse ones).
    const int32_t before = rig.b->sampleIndex * 113;
    GV *w = rig.Hit(O, P, N);
    EXPECT_EQ(w, v);
    EXPECT_EQ(SVShadeOutputPacket(v)->occlReflect, 1.0f);
    EXPECT_EQ(rig.b->drawCounter - before, c.draws);
    EXPECT_EQ(rig.b->rayDepth, -1);
  }
}

// Irradiance sampling: the direct diffuse light of the point light, by its
// alternate diffuse factor, plus the ambient colour (numpy's a I c cos /
// (pi d^2) + ambient, lit from the point moved by the bias), the same in
// the ray colour; the bias points back against the ray and is not held to
// the distance; without the light only the ambient is left.
TEST(SurfaceShade, IrradianceIsTheDirectDiffuseLightPlusTheAmbient) {
  ShadeRig rig;
  rig.rs->ambient[0] = 0.05f, rig.rs->ambient[1] = 0.1f, rig.rs->ambient[2] = 0.2f;
  rig.rs->rayOffset = 0.01f;
  rig.lambert.alternate = 0.5f;
  const float directMult = 1.0f;  // the surface's direct-light multiplier ("surfFlags" directMult)
  memcpy(&rig.surface.sfValues[1], &directMult, sizeof directMult);
  const double O[3] = {0.3, -0.2, 1.5}, P[3] = {2.5, -0.5, 0.0};
  const float N[3] = {0, 0, 1};
  std::string in;
  AppendNumbers(&in, P, 3);
  AppendNumbers(&in, O, 3);
  AppendNumbers(&in, rig.lambert.light, 3);
  const double c[4] = {rig.lambert.color[0], rig.lambert.color[1], rig.lambert.color[2], rig.lambert.intensity};
  AppendNumbers(&in, c, 4);
  std::vector<double> want = RunPythonOracle(R"(
import sys
import numpy as np
d = np.array(sys.stdin.read().split(), dtype=float)
P, O, L, c, I = d[0:3], d[3:6], d[6:9], d[9:12], d[12]
D = (P - O) / np.linalg.norm(P - O)
bias = -np.linalg.norm(P - O) * 0.01   # the irradiance bias: minus the distance x the offset scale
P = P - bias * D                       # lights are sampled from the point moved back by the bias
v = L - P
d2 = v @ v
print(' '.join(repr(x) for x in I * c * (v[2] / np.sqrt(d2)) / (np.pi * d2)))
)",
                                             in);
  ASSERT_EQ(want.size(), 3u);
  for (int lit = 1; lit >= 0; lit--) {
    SCOPED_TRACE(lit ? "lit" : "no light");
    rig.lights.nSources = lit;
    rig.lights.firstSource = lit ? &rig.light : nullptr;
    rig.b->rayDepth = -1;
    GV *v = RayPush(rig.b);
    ASSERT_NE(v, nullptr);
    SVPktRay *r = SVRayPacket(v);
    memcpy(r->origin, O, sizeof O);
    SVPktPosition *p = SVPositionPacket(v);
    memcpy(p->wPos, P, sizeof P);
    memcpy(p->smoothPos, P, sizeof P);
    SVPktSurfNormal *n = SVSurfNormalPacket(v);
    for (int k = 0; k < 3; k++)
      n->gNorm[k] = n->uNorm[k] = n->wNorm0[k] = n->wNorm[k] = N[k];
    SVGeometryPacket(v)->surface = &rig.surface;
    ASSERT_EQ(Catch([&] { SurfaceSampleIrradiance(&rig.surface, rig.b, v); }), 0);
    rig.b->rayDepth = -1;
    const float *diffuse = SVShadeComponentsPacket(v)->diffuse;
    for (int k = 0; k < 3; k++) {
      EXPECT_NEAR(diffuse[k], rig.rs->ambient[k] + (lit ? 0.5 * want[k] : 0.0), 1e-5) << k;
      EXPECT_EQ(r->color[k], diffuse[k]);
    }
    const double dist = sqrt((P[0] - O[0]) * (P[0] - O[0]) + (P[1] - O[1]) * (P[1] - O[1]) + O[2] * O[2]);
    EXPECT_NEAR(p->bias, -dist * 0.01, 1e-6);  // the distance is the largest term here
  }
}

// A hit on a light's own geometry (no shading slice, light intensity i > 0)
// shows i x the light's colour as luminosity, times its diffuse factor on
// indirect rays and its specular factor on reflection rays when the
// settings' visible-light bits ask; the brightness clamp leaves it alone.
TEST(SurfaceShade, LightGeometryShowsItsLightsColour) {
  ShadeRig rig;
  GeoSurface lamp = rig.surface;
  lamp.outputSlice = nullptr;
  lamp.lightRef = &rig.light;
  lamp.lightScale = 2.0f;
  rig.rs->rayClamp = 0.01f;
  const double O[3] = {0, 0, 3}, P[3] = {0.1, 0.2, 0};
  const float N[3] = {0, 0, 1};
  struct Case {
    const char *name;
    int32_t visible;
    uint32_t rayFlags;
    float factor;
  } cases[] = {{"camera ray", 3, 0, 1.0f},
               {"reflection ray, specular bit", 2, RAYf_REFLECTION, 0.25f},
               {"reflection ray without the bit", 1, RAYf_REFLECTION, 1.0f},
               {"indirect ray, diffuse bit", 1, RAYf_INDIRECT, 1.0f}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    rig.rs->visibleLightFlags = c.visible;
    rig.b->rayDepth = -1;
    GV *v = RayPush(rig.b);
    ASSERT_NE(v, nullptr);
    SVRayPacket(v)->rayFlags = c.rayFlags;
    memcpy(SVRayPacket(v)->origin, O, sizeof O);
    SVPktPosition *p = SVPositionPacket(v);
    memcpy(p->wPos, P, sizeof P);
    memcpy(p->oPos, P, sizeof P);
    SVPktSurfNormal *n = SVSurfNormalPacket(v);
    for (int k = 0; k < 3; k++)
      n->gNorm[k] = n->uNorm[k] = n->wNorm0[k] = n->wNorm[k] = N[k];
    ASSERT_EQ(Catch([&] { SurfaceSampleShade(&lamp, rig.b, v); }), 0);
    rig.b->rayDepth = -1;
    for (int k = 0; k < 3; k++) {
      const float want = 2.0f * rig.lambert.color[k] * c.factor;  // the light's shader at distance 1
      EXPECT_NEAR(SVShadeOutputPacket(v)->color[k], want, 1e-6f) << k;
      EXPECT_NEAR(SVShadeComponentsPacket(v)->luminosity[k], want, 1e-6f) << k;
      EXPECT_EQ(SVRayPacket(v)->color[k], SVShadeOutputPacket(v)->color[k]);
    }
    EXPECT_EQ(((LightSourcePacket *)SVLightSourcePacket(v))->distance, 1.0f);
  }
}

// The bake ray of a bake render: from the sample pushed out along its
// normal by the bake distance, straight back.  A hit moves the sample onto
// what it met (position, normals, the surface in the geometry packet); a
// miss leaves colour and alpha 0 and writes no output.  Either way the level
// is popped.
TEST(SurfaceShade, BakeRayTakesOverTheHitOrLeavesTheSampleTransparent) {
  TraceScene scene(true);
  // The target quad [-1, 1]^2 at z = 0, its normal +z.
  const float a[3] = {-1, -1, 0}, b[3] = {1, -1, 0}, c[3] = {1, 1, 0}, d[3] = {-1, 1, 0};
  std::vector<float> tris;
  for (const float *p : {a, b, c, a, c, d})
    tris.insert(tris.end(), p, p + 3);
  GeoSurface *target = nullptr;
  ASSERT_EQ(Catch([&] {
              target = scene.AddSurface(tris.data(), 2, 2);
              scene.Finish();
            }),
            0);
  TraceBucket trace;
  ASSERT_EQ(Catch([&] { trace.Create(scene); }), 0);
  Bucket *bk = trace.b;
  RenderSettings *rs = scene.settings;
  rs->renderMode = 5;
  rs->bakeDistance = 1.0f;
  rs->width = rs->height = 16;
  rs->renderFlags = 0;  // no shading: only the bake ray and the outputs
  RenderOutput *o = &rs->outputs[rs->outputCount++];
  RenderOutputInit(o);
  o->type = 18;  // geo.normal
  o->bounce = -1;
  GeoSurface cage{};
  cage.frame = rs;
  MatrixIdent(&cage.xfrm0), MatrixIdent(&cage.invXfrm0);
  struct Case {
    const char *name;
    double at[3];
    bool hits;
  } cases[] = {{"over the quad: hits it 0.5 below", {0.2, -0.3, 0.5}, true},
               {"beside the quad: nothing within twice the distance", {3.0, 0.0, 0.5}, false}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    bk->rayDepth = -1;
    GV *v = RayPush(bk);
    ASSERT_NE(v, nullptr);
    SVPktRay *r = SVRayPacket(v);
    r->origin[0] = k.at[0], r->origin[1] = k.at[1], r->origin[2] = 1.0;
    SVPktPosition *p = SVPositionPacket(v);
    memcpy(p->wPos, k.at, sizeof k.at);
    memcpy(p->oPos, k.at, sizeof k.at);
    SVPktSurfNormal *n = SVSurfNormalPacket(v);
    const float up[3] = {0, 0, 1}, tilted[3] = {0.6f, 0, 0.8f};
    memcpy(n->wNorm0, up, sizeof up);
    memcpy(n->gNorm, tilted, sizeof tilted);  // the cage's own geometric normal, replaced on a hit
    SVShadeOutputPacket(v)->geoNormal[0] = -7.0f;
    SVRayPacket(v)->color[0] = 0.5f;
    ASSERT_EQ(Catch([&] { SurfaceSampleShade(&cage, bk, v); }), 0);
    EXPECT_EQ(bk->rayDepth, 0);  // the bake level popped
    const SVPktShadeOutput *out = SVShadeOutputPacket(v);
    if (k.hits) {
      EXPECT_EQ(SVGeometryPacket(v)->surface, target);
      EXPECT_NEAR(p->wPos[2], 0.0, 1e-5);
      EXPECT_NEAR(p->wPos[0], k.at[0], 1e-5);
      EXPECT_NEAR(fabs(n->gNorm[2]), 1.0f, 1e-6f);
      EXPECT_EQ(out->geoNormal[0], n->gNorm[0]);  // the output written from the hit
      EXPECT_EQ(out->alpha, 1.0f);
    } else {
      EXPECT_EQ(out->alpha, 0.0f);
      EXPECT_EQ(out->color[0], 0.0f);
      EXPECT_EQ(SVRayPacket(v)->color[0], 0.0f);
      EXPECT_EQ(out->geoNormal[0], -7.0f);  // no output written
    }
    bk->rayDepth = -1;
  }
  ASSERT_EQ(Catch([&] { trace.Destroy(); }), 0);
}
