/*
** Environment shading: the colour of a ray that left the scene.  The
** backdrop behind camera rays, the lookup direction on the environment
** sphere or its ground plane, the discs of distant lights that the ray's
** kind may see, the environment shader of the ray's kind on the bucket's
** environment sample, and the volumes along the ray.
*/
#include <math.h>
#include <stddef.h>
#include <string.h>

#include <brevik/axistest.h>
#include <brevik/iutils.h>
#include <brevik/vector.h>

#include "talmor/raytrace.h"
#include "talmor/rndr.h"
#include "talmor/shdr.h"
#include "talmor/tblx.h"
#include "svec/svecint.h"
#include "../rndr/geopacket_private.h"
#include "../rndr/geocache_private.h"

#define RAY_VOLUMETRICS 0x2u
#define RAY_ENVIRONMENT 0x4u
#define RAY_CAMERA      0x10000u
#define RAY_REFLECTION  0x40000u
#define RAY_REFRACTION  0x80000u
#define RAY_INDIRECT    0x100000u

/* The bucket's copy of the camera environment's "environment.shape". */
typedef struct EnvShape {
  int32_t enabled, ground;
  float height, radius;
  double center[3];
  double matrix[3][3];
} EnvShape;
static_assert(sizeof(EnvShape) == BUCKET_ENV_SHAPE_BYTES, "the bucket's environment shape");

/* The ray kind: the index of its environment slice. */
static int32_t RayKind(uint32_t flags) {
  if (flags & RAY_CAMERA)
    return BUCKET_ENV_CAMERA;
  if (flags & RAY_INDIRECT)
    return BUCKET_ENV_INDIRECT;
  if (flags & RAY_REFLECTION)
    return BUCKET_ENV_REFLECTION;
  if (flags & RAY_REFRACTION)
    return BUCKET_ENV_REFRACTION;
  return BUCKET_ENV_CAMERA;
}

/* Planar cameras other than the orthographic one (1) and the panoramas (2 to 5). */
static int32_t Perspective(int32_t projection) { return projection < 1 || projection > 5; }

/*
** The lookup direction of a ray from origin along D on the environment
** sphere (radius r about the centre, in the shape's frame), or where it
** meets the ground plane first; 0 when the ray misses the sphere or its
** far root lies behind it.  The roots come from q = -(b + sign(b)
** sqrt(disc)) / 2 (no cancellation); q = 0 makes both roots 0.
*/
static int32_t ProjectOnSphere(const EnvShape *s, const double origin[3], const float D[3], float out[3]) {
  const double r = s->radius;
  double p[3], d[3];
  for (int32_t i = 0; i < 3; i++) {
    p[i] = 0.0, d[i] = 0.0;
    for (int32_t j = 0; j < 3; j++) {
      p[i] += s->matrix[i][j] * (origin[j] - s->center[j]);
      d[i] += s->matrix[i][j] * (double)D[j];
    }
  }
  if (s->ground)
    p[1] -= r * (double)s->height;
  const double a = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
  const double b = 2.0 * (d[0] * p[0] + d[1] * p[1] + d[2] * p[2]);
  const double c = p[0] * p[0] + p[1] * p[1] + p[2] * p[2] - r * r;
  const double disc = b * b - 4.0 * a * c;
  if (disc < 0.0 || !(a > 0.0))
    return 0;
  const double q = -0.5 * (b + (b >= 0.0 ? sqrt(disc) : -sqrt(disc)));
  const double t0 = q / a, t1 = q != 0.0 ? c / q : 0.0;
  const double t = t0 > t1 ? t0 : t1;
  if (t < 0.0)
    return 0;
  FVector x = {(float)(p[0] + t * d[0]), (float)(p[1] + t * d[1]), (float)(p[2] + t * d[2])};
  if (s->ground) {
    const double h = s->height < 0.01f ? 0.01 : (s->height > 1.0f ? 1.0 : (double)s->height);
    const double g = -r * h;
    if ((double)x.y < g && p[1] > g) {
      const double tg = (g - p[1]) / d[1];
      x = FVector{(float)(p[0] + tg * d[0]), (float)(p[1] + tg * d[1]), (float)(p[2] + tg * d[2])};
    }
  }
  VNormalizeF(&x);
  out[0] = x.x, out[1] = x.y, out[2] = x.z;
  return 1;
}

/* The visibility bit of a light's geometry for rays of the kind; 0 for indirect rays. */
static uint8_t KindVisibility(int32_t kind) {
  switch (kind) {
  case BUCKET_ENV_CAMERA:
    return GEOf2_VIS_CAMERA;
  case BUCKET_ENV_REFLECTION:
    return GEOf2_VIS_REFLECTION;
  case BUCKET_ENV_REFRACTION:
    return GEOf2_VIS_REFRACTION;
  default:
    return 0;
  }
}

/*
** The discs of the directional lights that rays of the kind see along dir
** (the cosine to the way towards the light, against its direction, above
** the cosine of its angular radius), each linked to the surface that shot the ray (the hit of the
** level below; none at depth 0), add their colour times their geometry's
** intensity to the ray; the last one seen becomes the geometry packet's
** surface.  The light's colour slice runs on the current level's vector,
** its "light.source" direction -D.
*/
static void AddVisibleLights(Bucket *bucket, GV *sample, SVPktRay *ray, int32_t kind, const float dir[3]) {
  const LgtCache *cache = (const LgtCache *)bucket->lightCache;
  const uint8_t visible = KindVisibility(kind);
  if (!cache || !visible)
    return;
  const int32_t depth = bucket->rayDepth;
  GV *level = depth >= 0 && depth < BUCKET_DEPTHS && bucket->depthVectors[depth] ? bucket->depthVectors[depth]
                                                                                 : sample;
  const GeoSurface *shooter = NULL;
  if (depth > 0 && depth < BUCKET_DEPTHS && bucket->depthVectors[depth - 1]) {
    const SVPktGeometry *below = SVGeometryPacketIn(bucket->depthVectors[depth - 1]);
    shooter = below ? below->surface : NULL;
  }
  const RenderSettings *settings = bucket->settings;
  const int32_t takeSpecular = kind == BUCKET_ENV_REFLECTION && settings &&
                               (settings->lightGeometryFlags & RENDER_LGEO_KEEP_SPECULAR);
  SVPktGeometry *geo = SVGeometryPacketIn(sample);
  for (LgtSource *light = cache->firstSource; light; light = light->next) {
    GeoSurface *disc = light->surface;
    if (!light->directional || !disc || !(disc->flags2 & visible) || !light->colorSlice)
      continue;
    if (!TestLightLink(shooter, light) || !TestSrfLink(shooter, light))
      continue;
    const float c = -(dir[0] * light->dir[0] + dir[1] * light->dir[1] + dir[2] * light->dir[2]);
    if (!(c > light->coneCos))
      continue;
    if (geo)
      geo->surface = disc;
    LightSourcePacket *source = (LightSourcePacket *)SVLightSourcePacket(level);
    for (int32_t i = 0; i < 3; i++)
      source->direction[i] = -ray->direction[i];
    const LightColorPacket *colour = (const LightColorPacket *)SVLightColorPacket(level);
    TBX_CALL(TBXSLICE, TbxSlice, light->colorSlice, Evaluate)(light->colorSlice, level);
    const float intensity = disc->lightScale * (takeSpecular ? colour->specular : 1.0f);
    for (int32_t i = 0; i < 3; i++)
      ray->color[i] += colour->color[i] * intensity;
  }
}

/*
** The environment sample at the lookup direction, evaluated by the slice of
** the ray kind into the bucket's result record; 0 when there is no slice.
*/
static int32_t RunEnvironmentShader(Bucket *bucket, const SVPktRay *ray, int32_t kind, const float dir[3]) {
  GV *env = bucket->envVector;
  XObject slice = bucket->envSlices[kind];
  EnvColorPacket *result = (EnvColorPacket *)bucket->envColorPacket;
  if (!env || !slice || !result)
    return 0;
  GV *camera = bucket->depthVectors[0];
  if (camera)
    memcpy(SVCameraFrustumPacket(env), SVCameraFrustumPacket(camera), sizeof(CameraFrustumPacket));
  SVPktPosition *pos = SVPositionPacketIn(env);
  for (int32_t i = 0; i < 3; i++)
    pos->wPos[i] = pos->oPos[i] = dir[i];
  pos->spot = ray->spread < 1.5707964f ? ray->spread : 1.5707964f; /* fminf's: a NaN spread gives the bound */
  pos->posFlags = 1;
  SVPktSurfNormal *n = SVSurfNormalPacketIn(env);
  for (int32_t i = 0; i < 3; i++)
    n->gNorm[i] = n->wNorm0[i] = n->wNorm[i] = -dir[i];
  float *input = (float *)bucket->cameraRayPacket;
  if (input) {
    input[0] = dir[0], input[1] = dir[1], input[2] = dir[2];
    input[6] = bucket->nestingCounters[3] > 0 ? 1.0f : 0.0f;
  }
  if (bucket->facetRead) {
    SVPktFacet *facet = SVFacetPacketIn(env);
    const FVector d = {dir[0], dir[1], dir[2]};
    const int32_t axis = AxisMaxExtentF(&d);
    FVector e[2];
    for (int32_t k = 0; k < 2; k++) {
      const int32_t a = (axis + 1 + k) % 3;
      e[k] = FVector{a == 0 ? 1.0f : 0.0f, a == 1 ? 1.0f : 0.0f, a == 2 ? 1.0f : 0.0f};
      VOrthogonalizeF(&e[k], &d);
    }
    for (int32_t i = 0; i < 3; i++) {
      const double corner[3] = {dir[i], dir[i] + (&e[0].x)[i], dir[i] + (&e[1].x)[i]};
      for (int32_t k = 0; k < 3; k++)
        facet->facetPos[k][i] = facet->facetPosA[k][i] = corner[k];
    }
  }
  result->color[0] = result->color[1] = result->color[2] = 0.0f;
  TBX_CALL(TBXSLICE, TbxSlice, slice, Evaluate)(slice, env);
  return 1;
}

/* EnvironmentShade: see shdr.h. */
void EnvironmentShade(Bucket *bucket, GV *sample) {
  SVPktGeometry *geo = SVGeometryPacketIn(sample);
  if (geo)
    geo->surface = NULL, geo->segment = NULL;
  SVPktRay *ray = SVRayPacketIn(sample);
  const uint32_t flags = ray->rayFlags;
  const int32_t kind = RayKind(flags);
  const RenderSettings *settings = bucket->settings;
  float backdrop[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  MIPmap *map = settings ? (MIPmap *)settings->mipMaps[1] : NULL;
  if ((flags & RAY_CAMERA) && map) {
    double u = (double)bucket->pixelX * settings->backdropScale[0];
    double v = (double)bucket->pixelY * settings->backdropScale[1];
    const double z = settings->backdropZoom;
    if (z != 0.0) {
      u = (u - 0.5) / z + 0.5;
      v = (v - 0.5) / z + 0.5;
    }
    MIPmapSample(map, u, v, settings->backdropScale[0], backdrop);
    if (backdrop[3] >= 1.0f) {
      memcpy(ray->color, backdrop, sizeof ray->color);
      return;
    }
  }
  float dir[3] = {ray->direction[0], ray->direction[1], ray->direction[2]};
  float sight[3];
  double origin[3] = {ray->origin[0], ray->origin[1], ray->origin[2]};
  /* The pixel's direction stands for the camera's own ray only: a light's ray traced while
     the sample is shaded (a portal's) keeps its own direction. */
  if (settings && Perspective(settings->projection) && bucket->reflectionBounces == 0 &&
      bucket->bentRefractions == 0 && bucket->nestingCounters[3] == 0 && bucket->shadeNesting == 0) {
    PixelToDirectionPersp(bucket, (float)bucket->pixelX, (float)bucket->pixelY, dir,
                          (settings->renderFlags & RENDERf_DOF) != 0);
    for (int32_t i = 0; i < 3; i++)
      origin[i] = settings->cameraPos[0][i] + (settings->cameraPos[1][i] - settings->cameraPos[0][i]) * bucket->time;
  } else if (bucket->depthVectors[0]) {
    memcpy(origin, SVRayPacketIn(bucket->depthVectors[0])->origin, sizeof origin);
  }
  memcpy(sight, dir, sizeof sight);
  EnvColorPacket *result = (EnvColorPacket *)bucket->envColorPacket;
  int32_t shaped; /* the shape's enabled flag, read before the whole shape is */
  memcpy(&shaped, bucket->envShape + offsetof(EnvShape, enabled), sizeof shaped);
  if (kind == BUCKET_ENV_CAMERA && shaped) {
    EnvShape shape;
    memcpy(&shape, bucket->envShape, sizeof shape);
    float lookup[3];
    if (!ProjectOnSphere(&shape, origin, dir, lookup)) {
      if (result)
        memset(result, 0, sizeof *result);
      ray->color[0] = ray->color[1] = ray->color[2] = 0.0f;
      return;
    }
    memcpy(dir, lookup, sizeof dir);
  }
  ray->color[0] = ray->color[1] = ray->color[2] = 0.0f;
  AddVisibleLights(bucket, sample, ray, kind, sight);
  if ((flags & RAY_ENVIRONMENT) && RunEnvironmentShader(bucket, ray, kind, dir)) {
    float multiplier;
    memcpy(&multiplier, &result->word, sizeof multiplier);
    for (int32_t i = 0; i < 3; i++)
      ray->color[i] = (ray->color[i] + result->color[i]) * multiplier;
  }
  if (flags & RAY_VOLUMETRICS) {
    SVPktShadeComponents *slots = SVShadeComponentsPacket(sample);
    memset(slots->volumeScattering, 0, sizeof slots->volumeScattering);
    memset(slots->volumeOpacity, 0, sizeof slots->volumeOpacity);
    /* Without volume records the march answers -1: a miss of a scene without volumes does not
       look the sample's bucket up to find that. */
    SVShadeOutputPacketIn(sample)->volumeDepth = 0.0f;
    SVShadeOutputPacketIn(sample)->volumeDepth =
        VolCacheHoldsRecords(bucket->volumeCache) ? VolumetricsEvaluate(sample, 1e16f, 3, 1) : -1.0f;
  }
  if (backdrop[3] > 0.0f)
    for (int32_t i = 0; i < 3; i++)
      ray->color[i] += backdrop[3] * (backdrop[i] - ray->color[i]);
}
