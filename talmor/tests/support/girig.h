// Test support of the global-illumination tests: a bucket whose rays that
// leave the scene see the rig's environment (uniform, or a sky function),
// over an empty scene or over a traced scene (tracescene.h), with level 0
// a camera hit at the origin (normals +z, the ray coming straight down),
// and the irradiance caches made over a box of the rig's.
#ifndef TALMOR_TESTS_GIRIG_H
#define TALMOR_TESTS_GIRIG_H

#include <stdint.h>

#include <talmor/raytrace.h>
#include <talmor/rndjob.h>

#include "../../rndr/geocache_private.h"
#include "tracescene.h"

// What the tests of the stores run on: the Tableau and render programs
// and the render system.  For AddStartedEnvironment.
int32_t StartGiProgram();
void StopGiProgram();

// The environment: gGiSky (d, colour) when set, else gGiUniform; every
// environment shading counts in gGiEnvRays and, when set, calls gGiEnvSeen.
extern float gGiUniform[3];
extern void (*gGiSky)(const double d[3], float c[3]);
extern int gGiEnvRays;
extern void (*gGiEnvSeen)();

struct GiRig {
  RenderSettings *rs;
  LgtCache lights{};
  VolCache volumes{};
  GeoCache geometry{};       // the empty scene (without a traced one)
  GeoCache box{};            // the box caches are made over: [-4, 4]^3
  TraceScene *scene = nullptr;
  Bucket *b = nullptr;
  XObject env = nullptr;
  GeoSurface *surface;       // the surface of the level-0 hit (indirect light from the cache)
  // Over scene (finished) when given, else over an empty one; the
  // environment uniform white; adaptive sampling off, batches of 64,
  // 256 irradiance rays, irrValues 1.
  explicit GiRig(TraceScene *scene = nullptr);
  ~GiRig();
  GiRig(const GiRig &) = delete;
  GiRig &operator=(const GiRig &) = delete;

  GV *v() { return b->depthVectors[0]; }
  SVPktSurfNormal *normal() { return SVSurfNormalPacket(v()); }
  const float *view() { return SVRayPacket(v())->direction; }
  // Level 0 as made: the stack at depth 0, nesting counters 0.
  void Reset();
  // All three normals of level 0 along (x, y, z), normalised.
  void SetNormals(float x, float y, float z);
  // A cache over the box (overlap placement or not) at pass 0 with the
  // spacings given (in footprints, scale 1), the bucket's cache; destroyed
  // with the rig.
  IrrCache *NewCache(int32_t overlap, float minSpacing, float maxSpacing);
};

#endif
