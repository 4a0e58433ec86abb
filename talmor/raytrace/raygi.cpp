/*
** The global-illumination stores of a frame (irradiance cache, photon map,
** environment map) and hemisphere gathering.
**
** Not yet complete: the stores are built with global illumination; until
** then every function answers as for a render with it off (see
** raytrace.h).
*/
#include "talmor/raytrace.h"

namespace {

/* The irradiance cache's process-wide pass and spacing parameters. */
struct {
  int32_t pass;
  float minSpacing, maxSpacing, scale;
} gIrrPass;

inline void Black(float c[3]) {
  if (c)
    c[0] = c[1] = c[2] = 0.0f;
}

}  // namespace

/* RaySampleHemisphere: see raytrace.h.  Not yet complete: black. */
void RaySampleHemisphere(Bucket *, const float *, const float *, const SurfaceNormals *, float, int32_t,
                         int32_t, float, float color[3], float colorNoSurfaces[3]) {
  Black(color);
  Black(colorNoSurfaces);
}

/* The irradiance cache: see raytrace.h.  Not yet complete. */
IrrCache *IrrCacheCreate(struct GeoCache *, struct VolCache *) { return nullptr; }
void IrrCacheDestroy(IrrCache *) {}
int32_t IrrCacheNumValues(IrrCache *, int32_t) { return 0; }
int32_t IrrCacheNumMults(IrrCache *) { return 0; }
uint64_t IrrCacheMemoryUsage(IrrCache *) { return 0; }
int32_t IrrCachePass(IrrCache *) { return gIrrPass.pass; }
void IrrCacheSetPass(IrrCache *, int32_t pass, float minSpacing, float maxSpacing, float scale) {
  gIrrPass.pass = pass;
  gIrrPass.minSpacing = minSpacing;
  gIrrPass.maxSpacing = maxSpacing;
  gIrrPass.scale = scale;
}
int32_t IrrCacheLock(IrrCache *) { return 0; }
void IrrCacheSetLock(IrrCache *, int32_t) {}
void IrrCacheResetPasses(IrrCache *) {}
/* IrrCacheSave: see raytrace.h.  Not yet complete: nothing is written. */
KxResult IrrCacheSave(IrrCache *, const char *path) { return path && *path ? 0 : KXe_BADARG; }
void IrrCacheStoreValue(IrrCache *, const float *, const float *, const float *, const float *, const float *,
                        const float *, const float *, float, float, int32_t, uint32_t) {}
int32_t IrrCacheEstimateIrradiance(Bucket *, const float *, const float *, const SurfaceNormals *, float, float,
                                   float, float *, float *, float *) {
  return 0;
}

/* The photon map: see raytrace.h.  Not yet complete. */
PhotonMap *PhotonMapCreate(int32_t) { return nullptr; }
void PhotonMapDestroy(PhotonMap *) {}
int32_t PhotonMapNumPhotons(PhotonMap *) { return 0; }
int64_t PhotonMapMemoryUsage(PhotonMap *) { return 0; }
void PhotonMapStorePhoton(PhotonMap *, const double *, const float *, const float *) {}
void PhotonMapBalanceTree(PhotonMap *) {}
void PhotonMapEstimateIrradiance(PhotonMap *, const float *, const float *, float, int32_t, float irradiance[3]) {
  Black(irradiance);
}

/* The environment map: see raytrace.h.  Not yet complete. */
EnvMap *EnvMapCreate(void) { return nullptr; }
void EnvMapDestroy(EnvMap *) {}
void EnvMapInit(EnvMap *, Bucket *) {}
void EnvMapLookup(EnvMap *, const float *, float radiance[3], float *pdf) {
  Black(radiance);
  if (pdf)
    *pdf = 0.0f;
}
void EnvMapSample(EnvMap *, float, float, float direction[3], float radiance[3], float *pdf) {
  if (direction) {
    direction[0] = direction[1] = 0.0f;
    direction[2] = 1.0f;
  }
  Black(radiance);
  if (pdf)
    *pdf = 0.0f;
}

/* RaySampleAmbOcclusion: see raytrace.h.  Not yet complete: nothing occludes. */
float RaySampleAmbOcclusion(Bucket *, const float *, const SurfaceNormals *, int32_t, float, float) {
  return 1.0f;
}
