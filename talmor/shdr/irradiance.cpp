/*
** Irradiance sampling: the diffuse light arriving at a surface point, direct
** from the lights plus indirect or ambient light, without the material's
** other lobes.  The subsurface sampler asks for it at the points its rays
** reach.  No allocation, no lock.
*/
#include <math.h>
#include <string.h>

#include "talmor/raytrace.h"
#include "talmor/rndjob.h"
#include "talmor/shdr.h"
#include "talmor/tblx.h"
#include "../rndr/geocache_private.h"
#include "shdrint.h"

/* SurfaceSampleIrradiance: see shdr.h. */
void SurfaceSampleIrradiance(struct GeoSurface *surface, Bucket *bucket, GV *sample) {
  const RenderSettings *rs = bucket->settings;
  SVPktRay *ray = SVRayPacket(sample);
  SVPktPosition *pos = SVPositionPacket(sample);
  SVPktSurfNormal *nrm = SVSurfNormalPacket(sample);
  ShadeSampleRestart(ray, pos, SVBumpPacket(sample), nrm);
  /* The bias points the other way than in full shading and is not held to the distance. */
  float b = 1.0f;
  for (int k = 0; k < 3; k++) {
    b = fmaxf(b, (float)fabs(pos->wPos[k]));
    b = fmaxf(b, fabsf(surface->pos0[k]));
  }
  b = fmaxf(b, ray->distance);
  pos->bias = -b * rs->rayOffset;
  /* The lighting record: diffuse only, full colour weight, the alternate diffuse factor. */
  DefaultShadeState state;
  memset(&state, 0, sizeof state);
  state.ray = ray;
  state.position = pos;
  state.normal = nrm;
  state.bump = SVBumpPacket(sample);
  state.parms = SVParmsPacket(sample);
  state.components = SVShadeComponentsPacket(sample);
  state.geometry = SVGeometryPacket(sample);
  state.bucket = bucket;
  state.diffuseColor[0] = state.diffuseColor[1] = state.diffuseColor[2] = 1.0f;
  state.backSideLit = 1;
  SVPktParms *parms = state.parms;
  parms->shadingModel = 0;
  parms->parmFlags &= ~SVPARM_CONSERVE_ENERGY;
  parms->matImportance = 1.0f;
  SVPktShadeComponents *sc = state.components;
  memset(sc->diffDir, 0, sizeof sc->diffDir);
  memset(sc->diffInd, 0, sizeof sc->diffInd);
  ShadeLightLoop(sample, &state);
  if ((rs->renderFlags & RENDERf_INDIRECT) && (rs->renderFlags & RENDERf_GI_SSS)) {
    ShadeIndirectIllumination(sample, &state, 0);
  } else {
    for (int k = 0; k < 3; k++)
      sc->diffInd[k] += rs->ambient[k];
  }
  for (int k = 0; k < 3; k++)
    ray->color[k] = sc->diffuse[k] = sc->diffInd[k] + sc->diffDir[k];
}
