/*
 * Builds a bucket by hand so that global-illumination code can be called without a full render,
 * with sample vector 0 set up as a hit. The constructor fills the settings, the caches and one
 * surface, then puts a single environment slice in the bucket's envSlices. That slice takes its
 * colour from the globals here, which the constructor and destructor reset, except for the ray
 * count gGiEnvRays, which keeps running from rig to rig. As the globals are shared, two rigs alive
 * together see the same environment.
 */
#include "girig.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <gtest/gtest.h>

#include <talmor/rndr.h>
#include <talmor/svec.h>

#include "faultinject.h"
#include "scenetest.h"
#include "tblxtest.h"

float gGiUniform[3] = {1.0f, 1.0f, 1.0f};
void (*gGiSky)(const double d[3], float c[3]) = nullptr;
int gGiEnvRays = 0;
void (*gGiEnvSeen)() = nullptr;

namespace {

// The hook runs before the colour is read, so gGiEnvSeen may change gGiUniform or gGiSky for the
// ray being shaded. The sky function gets c already holding the uniform colour, and a channel it
// leaves alone keeps that value.
KxResult EnvEvaluate(XObject, GV *sample) {
  gGiEnvRays++;
  if (gGiEnvSeen)
    gGiEnvSeen();
  const SVPktPosition *pos = SVPositionPacket(sample);  // the direction, as environment shading leaves it
  float c[3] = {gGiUniform[0], gGiUniform[1], gGiUniform[2]};
  if (gGiSky)
    gGiSky(pos->wPos, c);
  WriteEnvColor(sample, c);
  return 0;
}
XCOMMethod gEnvMethods[] = {nullptr, nullptr, nullptr, (XCOMMethod)EnvEvaluate};

}  // namespace

int32_t StartGiProgram() {
  return StartInOrder({{StartTableauProgram, StopTableauProgram},
                       {StartRenderProgram, StopRenderProgram},
                       {RenderStartup, RenderShutdown}});
}
void StopGiProgram() {
  RenderShutdown();
  StopRenderProgram();
  StopTableauProgram();
}

GiRig::GiRig(TraceScene *traced) : scene(traced) {
  if (scene) {
    // The settings are the scene's own here, so the values written below stay in them after the
    // rig is gone.
    rs = scene->settings;
    scene->cache.packedNodes = scene->topNodes;
    scene->cache.packedSurfaces = (GeoSurface **)scene->topItems.data();
    rs->rayOffset = 1e-5f;
  } else {
    // Zeroed, so a setting not named below is 0. The destructor frees the settings in this case
    // only.
    rs = (RenderSettings *)calloc(1, sizeof(RenderSettings));
    geometry.useSharedSlot = 1;
  }
  rs->refrDepth = rs->reflDepth = rs->rayDepth = 8;
  rs->adaptiveThreshold = 1.0f;
  rs->sampleThreshold = 1.0f;
  rs->batchSize = 64;
  rs->irrRays = rs->irrRays2 = 256;
  rs->irrValues = 1;
  b = new Bucket();
  b->settings = rs;
  b->geometryCache = scene ? &scene->cache : &geometry;
  b->lightCache = &lights;
  b->volumeCache = &volumes;
  EXPECT_EQ(Catch([&] { BucketCreateSampleVectors(b); }), 0);
  env = MakeSlice("girig.env", gEnvMethods, nullptr);
  // The slots share the one handle; the destructor clears them before its single release of env.
  for (XObject &k : b->envSlices)
    k = env;
  surface = (GeoSurface *)calloc(1, sizeof(GeoSurface));
  surface->radianceOffset = -1;
  surface->flags3 |= GEOf3_OPTION;
  surface->shadeBits = (uint16_t)(2 << GEOsh_MODE0_SHIFT);
  const float one = 1.0f;  // direct and indirect multipliers, indirect saturations
  // The bytes of 1.0f are copied in, so the entries hold a float's bit pattern whatever the
  // array's element type.
  for (int i = 1; i <= 4; i++)
    memcpy(&surface->sfValues[i], &one, sizeof one);
  for (int k = 0; k < 3; k++)
    box.bounds[k] = -4.0f, box.bounds[k + 3] = 4.0f;
  box.frame = rs;
  gGiUniform[0] = gGiUniform[1] = gGiUniform[2] = 1.0f;
  gGiSky = nullptr;
  gGiEnvSeen = nullptr;
  Reset();
}

GiRig::~GiRig() {
  IrrCacheDestroy((IrrCache *)b->irrCache);
  EnvMapDestroy((EnvMap *)b->envMap);
  for (XObject &k : b->envSlices)
    k = nullptr;
  XObjectRelease(env);
  if (!scene) {
    GeoCacheDeoptimize(&geometry);
    GeoSlotFreeBlocks(&geometry.sharedSlot);
  }
  EXPECT_EQ(Catch([&] { BucketDestroySampleVectors(b); }), 0);
  delete b;
  free(surface);
  if (!scene)
    free(rs);
  gGiSky = nullptr;
  gGiEnvSeen = nullptr;
  IrrCacheSetPass(nullptr, 0, 0.0f, 0.0f, 0.0f);
}

// Needs the sample vectors and the surface to exist, which is why the constructor calls it last.
// The ray starts at z = 5 and goes along -z.
void GiRig::Reset() {
  b->rayDepth = 0;
  for (int32_t &c : b->nestingCounters)
    c = 0;
  SVPktRay *r = SVRayPacket(v());
  r->origin[0] = r->origin[1] = 0.0, r->origin[2] = 5.0;
  r->direction[0] = r->direction[1] = 0.0f, r->direction[2] = -1.0f;
  r->importance = 1.0f;
  r->mediumIndex = 1.0f;
  r->rayFlags = RAYf_CAMERA | RAYf_SURFACES | RAYf_ENVIRONMENT;
  SetNormals(0.0f, 0.0f, 1.0f);
  SVGeometryPacket(v())->surface = surface;
}

void GiRig::SetNormals(float x, float y, float z) {
  // (0, 3, 4) has l = 5 and gives (0, 0.6, 0.8). A zero vector would divide by zero, so one
  // component must be non-zero.
  const float l = sqrtf(x * x + y * y + z * z), n[3] = {x / l, y / l, z / l};
  SVPktSurfNormal *p = normal();
  memcpy(p->gNorm, n, sizeof n), memcpy(p->wNorm0, n, sizeof n), memcpy(p->wNorm, n, sizeof n);
}

IrrCache *GiRig::NewCache(int32_t overlap, float minSpacing, float maxSpacing) {
  // The previous cache is destroyed first, so a pointer from an earlier call is dead after this
  // one.
  IrrCacheDestroy((IrrCache *)b->irrCache);
  rs->irrData = overlap;
  IrrCache *c = IrrCacheCreate(&box, &volumes);
  b->irrCache = c;
  IrrCacheSetPass(c, 0, minSpacing, maxSpacing, 1.0f);
  return c;
}
