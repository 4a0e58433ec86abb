/*
** Light evaluation: a light sample's colour at a shaded point, shadowed by
** a shadow ray or a deep shadow map, and the direct diffuse illumination
** of a sample.
**
** One core runs the light's shader, scales by its intensity and traces the
** shadow ray; LightEvaluate places the light's Poisson-disk sample with
** LightSourceEvaluate and pushes its own shadow level, LightContextEvaluate
** places the sample at the caller's (u, v), takes the shadow level from its
** caller and also shades the caps of clipping volumes on the shadow ray;
** LightSampleShaded and LightSampleKept run LightContextEvaluate in line for
** a shading state.
**
** Everything runs on the bucket's worker, allocates nothing and takes no
** lock; DiffuseIllumination draws from its thread's own random stream.
*/
#include <assert.h>
#include <math.h>
#include <string.h>

#include <brevik/elist.h>
#include <brevik/jitter.h>
#include <brevik/vector.h>

#include "talmor/raytrace.h"
#include "talmor/rndjob.h"
#include "talmor/rndr.h"
#include "talmor/shdr.h"
#include "talmor/tblx.h"
#include "svec/svecint.h"
#include "../rndr/geopacket_private.h"
#include "../rndr/geocache_private.h"
#include "../raytrace/raytrace_private.h"
#include "shdrint.h"

namespace {

/* The shadow ray's flags: surfaces, volumes, two-sided, clipped, opacity query, shadow kind. */
const uint32_t kShadowFlags = 0x2048Bu;
const float kDirectionalDistance = 1e16f;
const double kInvPi = 0.31830988618379067;

static_assert(sizeof(LightChoice) <= LGT_RECORD_BYTES, "a light choice fits a record of the bucket's light array");

/* How one evaluation differs between its two entry points. */
struct LightCall {
  LgtSource *light;
  float u, v;                /* the sample on an area light */
  const double *point;       /* the shaded point */
  const float *normal;       /* the shading normal (may be zero) */
  GV *shadowVector;          /* the caller's shadow level, or null: pushed here when needed */
  int32_t castShadow;        /* trace the shadow ray */
  int32_t fromContext;       /* LightContextEvaluate: ray flag bit 1, clip caps, gNorm cosine */
  int32_t placed;            /* "light.source" already holds the sample (LightSourceEvaluate) */
  const LightShaded *shaded; /* what the light packets hold, or null */
  int32_t kept;              /* -1: compare with shaded; else Kept's answer, known to the caller */
  LightSourcePacket *source; /* the sample's "light.source" and "light.color", looked up once */
  LightColorPacket *color;
};

inline float Dot(const float a[3], const float b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

GeoSurface *HitSurface(GV *sample) {
  const SVPktGeometry *g = SVGeometryPacketIn(sample);
  return g ? g->surface : NULL;
}

/* The surface's direct-illumination multiplier ("dirMult", kept among its shading values). */
float DirectMultiplier(const GeoSurface *surface) {
  float m;
  memcpy(&m, &surface->sfValues[1], sizeof m);
  return m;
}

/* Whether the light, the surface hit (none counts as receiving) and the settings ask for shadows. */
int32_t WantsShadow(const LgtSource *light, const GeoSurface *surface, const RenderSettings *rs) {
  return light->shadType != 0 && (!surface || GeoSurfaceShadingFlag(surface, 5)) && rs &&
         rs->rayShadow != 0;
}

/*
** Places the light sample for the point and fills "light.source": position
** and light-local coordinates (the light's sample operation at (u, v) for an
** area light, else its position at the bucket's time), direction from the
** sample to the point, distance and the source fields.
*/
void PlaceLight(LgtSource *light, Bucket *bucket, float u, float v, const double point[3],
                LightSourcePacket *src) {
  float difference[3];
  if (LightTakesPoint(light)) {
    const float reference[3] = {0.0f, -1.0f, 0.0f};
    TBX_CALL(TBXLIGHT, TbxLight, light->iface, Sample)(light->iface, u, v, reference, src->position,
                                                       src->local, src->lightNormal, bucket->time);
    for (int k = 0; k < 3; k++)
      difference[k] = (float)(point[k] - (double)src->position[k]);
  } else {
    LightCentreAt(light->pos, light->motion, bucket->time, point, src->position, difference);
    for (int k = 0; k < 3; k++)
      src->local[k] = 0.0f;
  }
  if (light->directional) {
    for (int k = 0; k < 3; k++)
      src->direction[k] = -src->position[k];
    src->distance = kDirectionalDistance;
  } else {
    FVector d = {difference[0], difference[1], difference[2]};
    src->distance = VMagDirF(&d);
    src->direction[0] = d.x, src->direction[1] = d.y, src->direction[2] = d.z;
  }
  src->source = light;
  src->item = light->item;
}

/*
** Whether "light.source" holds the light placed for the point as PlaceLight
** places it, and the light packets what its shader writes there: weighing
** placed this light, one without area samples, for the same point and time
** (both through LightCentreAt) and ran its shader.
*/
int32_t Kept(const LightShaded *shaded, const LgtSource *light, const Bucket *bucket, const double point[3],
             const LightColorPacket *color) {
  return shaded && shaded->light == light && shaded->color == color && !LightTakesPoint(light) &&
         !light->directional && shaded->time == bucket->time &&
         memcmp(shaded->point, point, sizeof shaded->point) == 0;
}

/*
** Runs the light's shader at the point: object position and particle
** coordinates from the sample.  kept: the packets hold what the shader
** writes already, and only the rest is done (the object position comes
** back rounded through float, the particle coordinates stay set).
*/
inline __attribute__((always_inline)) void RunLightShader(LgtSource *light, GV *sample, const LightSourcePacket *src, int32_t kept) {
  if (!light->colorSlice)
    return;
  SVPktPosition *pos = SVPositionPacketIn(sample);
  SVPktParticle *particle = SVParticleSampleIn(sample);
  if (particle) {
    particle->implicitU = 0.5f - src->local[0];
    particle->implicitV = src->local[1] + 0.5f;
  }
  if (kept) {
    /* Without the shader's run only the round trip's rounding is left to see. */
    for (int k = 0; k < 3; k++)
      pos->oPos[k] = (double)(float)pos->oPos[k];
    return;
  }
  double saved[3];
  memcpy(saved, pos->oPos, sizeof saved);
  for (int k = 0; k < 3; k++)
    pos->oPos[k] = (double)src->local[k];
  TBX_CALL(TBXSLICE, TbxSlice, light->colorSlice, Evaluate)(light->colorSlice, sample);
  for (int k = 0; k < 3; k++)
    pos->oPos[k] = (double)(float)saved[k];
}

/* The shadow ray of the sample toward the light (its clip packet is the caller's): its ray packet. */
SVPktRay *FillShadowRay(GV *shadow, const double point[3], const LightSourcePacket *src, uint32_t flags) {
  SVPktRay *r = SVRayPacketIn(shadow);
  for (int k = 0; k < 3; k++) {
    r->origin[k] = point[k];
    r->direction[k] = -src->direction[k];
  }
  r->nearDistance = 0.0f;
  r->farDistance = src->distance;
  r->rayFlags = flags;
  SVPktShadeOpacity *op = SVShadeOpacityPacketIn(shadow);
  op->opacity[0] = op->opacity[1] = op->opacity[2] = 0.0f;
  return r;
}

/*
** The cap of a clipping volume the shadow ray leaves at distance c: the
** cap point's opacity, full unless the surface keeps its own shading at
** caps and a clip-shading switch is on; else the cap is shaded as a point
** of the surface seen along the shadow ray, by the surface's opacity
** sampling (bump, texture set-up and the opacity slice).
*/
void ShadeClipCap(Bucket *bucket, GeoSurface *surface, GV *shadow, double c) {
  SVPktRay *r = SVRayPacketIn(shadow);
  SVPktPosition *pos = SVPositionPacketIn(shadow);
  SVPktShadeOpacity *op = SVShadeOpacityPacketIn(shadow);
  for (int k = 0; k < 3; k++)
    pos->wPos[k] = pos->oPos[k] = pos->smoothPos[k] = r->origin[k] + c * (double)r->direction[k];
  op->opacity[0] = op->opacity[1] = op->opacity[2] = 1.0f;
  const RenderSettings *rs = bucket->settings;
  if (!surface || !(surface->flags2 & GEOf2_CLIP_CAPS) || !(rs->clipShading[0] || rs->clipShading[1]))
    return;
  SVPktSurfNormal *nrm = SVSurfNormalPacketIn(shadow);
  memcpy(nrm->wNorm, nrm->uNorm, sizeof nrm->wNorm);
  FVector d;
  d.x = (float)(pos->wPos[0] - r->origin[0]);
  d.y = (float)(pos->wPos[1] - r->origin[1]);
  d.z = (float)(pos->wPos[2] - r->origin[2]);
  const float length = VMagDirF(&d);
  r->direction[0] = d.x, r->direction[1] = d.y, r->direction[2] = d.z;
  r->distance = length;
  r->footprint = length * r->spread + r->footprint;
  SurfaceSampleOpacity(surface, bucket, shadow);
}

/*
** The shadow test on the shadow level: the occluder's distance (above 0
** when blocked) with its opacity in the level's "shade.opacity".  held: the
** ray is traced with the packets found here (RayEvaluatePackets), else
** through RayEvaluate.
*/
inline __attribute__((always_inline)) double TraceShadow(Bucket *bucket, GV *sample, const LightCall &call,
                                                         const LightSourcePacket *src, int32_t held) {
  GV *shadow = call.shadowVector;
  uint32_t flags = kShadowFlags;
  if (call.fromContext)
    flags = (flags & ~RAYf_VOLUMES) | (SVRayPacketIn(sample)->rayFlags & RAYf_VOLUMES);
  SVPktRay *ray = FillShadowRay(shadow, call.point, src, flags);
  SVPktClip *clip = SVClipPacketIn(shadow);
  LgtSource *light = call.light;
  double blocked = 0.0;
  if (light->shadType == 1 || light->shadType == 3) {
    /* Either clears the clip packet before the trace. */
    blocked = held ? RayEvaluatePackets(bucket, shadow, ray, clip) : RayEvaluate(bucket, shadow);
  } else {
    if (clip)
      clip->clipDist = 0.0f;
    if (light->shadType != 2)
      return blocked;
    SVPktPosition *pos = SVPositionPacketIn(shadow);
    float c;
    if (call.fromContext) {
      memcpy(pos->wPos, call.point, 3 * sizeof(double));
      memcpy(SVLightSourcePacket(shadow), src, sizeof *src);
      c = Dot(SVSurfNormalPacketIn(sample)->gNorm, src->direction);
    } else {
      memcpy(pos->wPos, SVPositionPacketIn(sample)->wPos, 3 * sizeof(double));
      c = Dot(SVRayPacketIn(sample)->direction, src->direction);
    }
    blocked = DSMapRayEvaluate((DSMap *)light->shadowMap, shadow, c);
  }
  if (!call.fromContext)
    return blocked;
  if (clip && clip->clipDist > 0.0f) {
    const double d = clip->clipDist;
    clip->clipDist = 0.0f;
    GeoSurface *scratch = NULL;
    const int32_t depth = bucket->rayDepth;
    const double c = VolCacheEvalClippingIntersection((VolCache *)bucket->volumeCache,
                                                      bucket->depthExports[depth],
                                                      (TableauElt *)clip->clipItem, &scratch);
    if (c != -1.0 && c < d) {
      blocked = c;
      ShadeClipCap(bucket, HitSurface(sample), shadow, c);
    }
  }
  return blocked;
}

/*
** The one core of light evaluation (see LightEvaluate and
** LightContextEvaluate): 1 when light reaches the point, 0 when not.
** *cosine receives the incidence cosine once the light is placed.  In
** line in both entry points, as is ShadowLight: two calls less per light
** sample.
*/
inline __attribute__((always_inline)) int32_t EvaluateLight(Bucket *bucket, GV *sample, const LightCall &call, float *cosine) {
  LgtSource *light = call.light;
  LightSourcePacket *src = call.source;
  LightColorPacket *color = call.color;
  const int32_t kept =
      !call.placed && (call.kept >= 0 ? call.kept : Kept(call.shaded, light, bucket, call.point, color));
  if (!call.placed) {
    if (!kept)
      PlaceLight(light, bucket, call.u, call.v, call.point, src);
    const float *n = call.normal;
    src->cosine = n && Dot(n, n) > 0.0f ? -Dot(n, src->direction) : 1.0f;
  }
  memset(color->unshadowedColor, 0, sizeof color->unshadowedColor);
  *cosine = src->cosine;
  if (!(src->cosine > 0.0f))
    return 0;
  RunLightShader(light, sample, src, kept);
  const float intensity = color->intensity;
  if (intensity == 0.0f)
    return 0;
  for (int k = 0; k < 3; k++) {
    color->color[k] *= intensity;
    color->shadowColor[k] *= intensity;
    color->unshadowedColor[k] = color->color[k];
  }
  return 1;
}

/* The rest of the core once the light is lit: the specular rule and the shadow (held: see
   TraceShadow). */
inline __attribute__((always_inline)) int32_t ShadowLight(Bucket *bucket, GV *sample, LightCall &call, int32_t *shadowed,
                                                          int32_t held = 0) {
  LgtSource *light = call.light;
  LightColorPacket *color = call.color;
  const RenderSettings *rs = bucket->settings;
  if (!(rs->lightGeometryFlags & RENDER_LGEO_KEEP_SPECULAR) && light->surface &&
      (light->surface->flags2 & GEOf2_VIS_REFLECTION))
    color->specular = 0.0f;
  if (!call.castShadow)
    return 1;
  int32_t pushed = 0;
  if (!call.shadowVector) {
    call.shadowVector = RayPush(bucket);
    if (!call.shadowVector)
      return 0;
    pushed = 1;
  }
  const double blocked = TraceShadow(bucket, sample, call, call.source, held);
  int32_t lit = 1;
  if (blocked > 0.0) {
    if (shadowed)
      *shadowed = 1;
    const float *o = SVShadeOpacityPacketIn(call.shadowVector)->opacity;
    if (o[0] == 1.0f && o[1] == 1.0f && o[2] == 1.0f) {
      memcpy(color->color, color->shadowColor, sizeof color->color);
      lit = color->color[0] != 0.0f || color->color[1] != 0.0f || color->color[2] != 0.0f;
    } else {
      for (int k = 0; k < 3; k++)
        color->color[k] += o[k] * (color->shadowColor[k] - color->color[k]);
    }
  }
  if (pushed)
    RayPop(bucket);
  return lit;
}

/* LightContextEvaluate's body, in line there and in LightSampleShaded, whose context lives on
** its own stack: the context's fields are then read where they were set (held: see
** TraceShadow). */
inline __attribute__((always_inline)) int32_t ContextEvaluate(void *light, float u, float v, LightingContext *context,
                                                              GV *shadowVector, int32_t kept = -1,
                                                              int32_t held = 0) {
  Bucket *bucket = context->bucket;
  GV *sample = context->vector;
  LightCall call = {(LgtSource *)light, u, v, context->position->wPos, context->normal->wNorm,
                    shadowVector, context->shadow, 1, 0, context->shaded, kept, context->source, context->color};
  float cosine = 0.0f;
  int32_t lit = EvaluateLight(bucket, sample, call, &cosine);
  context->cosine = cosine;
  if (context->wantCosine2) {
    const SVPktSurfNormal *n = context->normal;
    FVector t = {n->strandTangent[0], n->strandTangent[1], n->strandTangent[2]};
    if (t.x * t.x + t.y * t.y + t.z * t.z > 0.0f) {
      FVector w = {-context->ray->direction[0], -context->ray->direction[1], -context->ray->direction[2]};
      VOrthogonalizeF(&w, &t);
      VMagDirF(&w);
      const float *d = context->source->direction;
      context->cosine2 = -(w.x * d[0] + w.y * d[1] + w.z * d[2]);
    } else {
      context->cosine2 = cosine;
    }
  }
  if (!lit)
    return 0;
  if (context->wantAltDiffuse)
    context->color->diffuse = context->color->subsurface;
  return ShadowLight(bucket, sample, call, &context->shadowed, held);
}

}  // namespace

/* LightContextEvaluate: see shdrint.h. */
int32_t LightContextEvaluate(void *light, float u, float v, LightingContext *context, GV *shadowVector) {
  return ContextEvaluate(light, u, v, context, shadowVector);
}

namespace {

/* LightSampleShaded's and LightSampleKept's body: kept -1 compares with shaded (see LightCall). */
inline __attribute__((always_inline)) int32_t SampleShaded(LightSource *light, float u, float v,
                                                           DefaultShadeState *state, GV *shadowLevel,
                                                           const LightShaded *shaded, int32_t kept) {
  Bucket *bucket = state->bucket;
  /* The sample's own level lies below the shadow level the caller pushed. */
  const int32_t own = bucket->rayDepth - 1;
  LightingContext context = {};
  context.vector = own >= 0 ? bucket->depthVectors[own] : NULL;
  context.ray = state->ray;
  context.position = state->position;
  context.normal = state->normal;
  context.source = (LightSourcePacket *)state->lightSource;
  context.color = (LightColorPacket *)state->lightColor;
  context.geometry = state->geometry;
  context.bucket = bucket;
  context.shadow = state->shadowTest;
  context.shadowed = state->shadowHit;
  context.wantCosine2 = state->tangentShading;
  context.wantAltDiffuse = state->backSideLit;
  context.shaded = shaded;
  const int32_t lit = ContextEvaluate(light, u, v, &context, shadowLevel, kept, 1);
  state->lightCosine = context.cosine;
  if (state->tangentShading)
    state->tangentLightCosine = context.cosine2;
  state->shadowHit = context.shadowed;
  return lit;
}

}  // namespace

/* LightSampleShaded: see shdrint.h. */
int32_t LightSampleShaded(LightSource *light, float u, float v, DefaultShadeState *state, GV *shadowLevel,
                          const LightShaded *shaded) {
  return SampleShaded(light, u, v, state, shadowLevel, shaded, -1);
}

/* LightSampleKept: see shdrint.h. */
int32_t LightSampleKept(LightSource *light, float u, float v, DefaultShadeState *state, GV *shadowLevel,
                        int32_t kept) {
  return SampleShaded(light, u, v, state, shadowLevel, NULL, kept);
}

/* LightingContextInit: see shdrint.h. */
void LightingContextInit(LightingContext *ctx, GV *sample) {
  memset(ctx, 0, sizeof *ctx);
  ctx->vector = sample;
  ctx->ray = SVRayPacketIn(sample);
  ctx->position = SVPositionPacketIn(sample);
  ctx->normal = SVSurfNormalPacketIn(sample);
  ctx->source = (LightSourcePacket *)SVLightSourcePacket(sample);
  ctx->color = (LightColorPacket *)SVLightColorPacket(sample);
  ctx->geometry = SVGeometryPacketIn(sample);
  ctx->bucket = SVGetBucket(sample);
}

/* LightEvaluate: see shdr.h. */
int32_t LightEvaluate(void *light, int32_t sampleIndex, GV *sample, const float point[3],
                      const float normal[3], float *cosineOut) {
  Bucket *bucket = SVGetBucket(sample);
  if (!bucket)
    return 0;
  LgtSource *L = (LgtSource *)light;
  const double p[3] = {point[0], point[1], point[2]};
  static const float kNoNormal[3] = {0.0f, 0.0f, 0.0f};
  if (!normal)
    normal = kNoNormal;
  LightSourcePacket *src = (LightSourcePacket *)SVLightSourcePacket(sample);
  LightSourceEvaluate(L, sampleIndex, sample, p, normal, src);
  LightCall call = {L, 0.0f, 0.0f, p, normal, NULL, WantsShadow(L, HitSurface(sample), bucket->settings), 0, 1,
                    NULL, -1, src, (LightColorPacket *)SVLightColorPacket(sample)};
  float cosine = 0.0f;
  const int32_t lit = EvaluateLight(bucket, sample, call, &cosine);
  if (cosineOut)
    *cosineOut = cosine;
  return lit ? ShadowLight(bucket, sample, call, NULL) : 0;
}

/* ShadeIlluminate: see shdr.h. */
void ShadeIlluminate(GV *sample, ShadeIlluminateFunc callback, void *data) {
  Bucket *bucket = SVGetBucket(sample);
  if (!bucket || !bucket->lightCache || !callback)
    return;
  const SVPktPosition *pos = SVPositionPacketIn(sample);
  const SVPktRay *ray = SVRayPacketIn(sample);
  const float *normal = SVSurfNormalPacketIn(sample)->wNorm;
  float point[3];
  for (int k = 0; k < 3; k++)
    point[k] = (float)pos->wPos[k] - pos->bias * ray->direction[k];
  GeoSurface *surface = HitSurface(sample);
  const LightColorPacket *color = (const LightColorPacket *)SVLightColorPacket(sample);
  const LightSourcePacket *src = (const LightSourcePacket *)SVLightSourcePacket(sample);
  for (LgtSource *L = ((LgtCache *)bucket->lightCache)->firstSource; L; L = L->next) {
    if (!TestLightLink(surface, L))
      continue;
    const int32_t n = L->samples > 1 ? L->samples : 1;
    for (int32_t i = 0; i < n; i++) {
      float cosine = 0.0f;
      if (LightEvaluate(L, i, sample, point, normal, &cosine) && color->intensity > 0.0f)
        callback(data, color, cosine, src->direction);
    }
  }
}

namespace {

/* Adds one lit light sample's diffuse contribution, the colour first scaled by scale. */
void AddDiffuse(const LightingContext &ctx, const LgtSource *light, float scale, float rgb[3]) {
  LightColorPacket *color = ctx.color;
  for (int k = 0; k < 3; k++)
    color->color[k] *= scale;
  double f = (double)color->diffuse * (double)ctx.cosine * kInvPi;
  if ((ctx.bucket->settings->lightGeometryFlags & RENDER_LGEO_REDUCE_DIFFUSE) && light->surface &&
      (light->surface->flags2 & GEOf2_VIS_INDIRECT)) {
    const double k2 = (double)color->density * (double)color->density;
    const double c2 = (double)ctx.cosine * (double)ctx.cosine;
    f = k2 + c2 > 0.0 ? f * k2 / (k2 + c2) : 0.0;
  }
  for (int k = 0; k < 3; k++)
    rgb[k] += (float)((double)color->color[k] * f);
}

}  // namespace

/* DiffuseIllumination: see shdr.h. */
void DiffuseIllumination(GV *sample, float rgb[3]) {
  Bucket *bucket = SVGetBucket(sample);
  if (!bucket || !bucket->lightCache || !((LgtCache *)bucket->lightCache)->firstSource)
    return;
  GeoSurface *surface = HitSurface(sample);
  if (!surface)
    return;
  const float dirMult = DirectMultiplier(surface);
  if (dirMult == 0.0f)
    return;
  GV *shadow = RayPush(bucket);
  if (!shadow)
    return;
  const RenderSettings *rs = bucket->settings;
  LightingContext ctx;
  LightingContextInit(&ctx, sample);
  SVPktPosition *pos = ctx.position;
  float kept[3];
  for (int k = 0; k < 3; k++) {
    kept[k] = (float)pos->wPos[k];
    pos->wPos[k] -= (double)pos->bias * (double)ctx.ray->direction[k];
  }
  const int32_t receives = GeoSurfaceShadingFlag(surface, 5) && rs->rayShadow != 0;

  /* The table of lights chosen at random; the full-sampling lights are counted. */
  LightChoice *table = (LightChoice *)bucket->lightArray;
  const int32_t room = table ? bucket->lightCount : 0;
  int32_t m = 0, full = 0;
  LgtSource *first = ((LgtCache *)bucket->lightCache)->firstSource;
  for (LgtSource *L = first; L; L = L->next) {
    if (L->portal) {
      full++;
    } else if (m < room && TestLightLink(surface, L) && TestSrfLink(surface, L)) {
      table[m].light = L;
      table[m].weight = 1.0f;
      table[m].cumulative = 0.0f;
      table[m].used = 0;
      m++;
    }
  }
  int32_t k = 0; /* the running Poisson-disk index of the full-sampling lights */
  if (m > 0 || full > 0) {
    const float su = NextRandom(&bucket->randomState);
    const float sv = NextRandom(&bucket->randomState);
    if (m > 0) {
      const float weight = 1.0f / (float)m;
      for (int32_t i = 0; i < m; i++) {
        table[i].weight = weight;
        table[i].cumulative = i == 0 ? 0.0f : table[i - 1].cumulative + table[i - 1].weight;
      }
      table[m].light = NULL;
      table[m].cumulative = 1.0f;
      const int32_t N = rs->directSamples > 1 ? rs->directSamples : 1;
      for (int32_t j = 0; j < N; j++) {
        const float r1 = ThreadFRandom(), r2 = ThreadFRandom();
        int32_t lo = 0, hi = m, mid = m / 2;
        while (hi - lo > 1) {
          if (table[mid].cumulative < r1)
            lo = mid;
          else
            hi = mid;
          mid = (lo + hi) / 2;
        }
        LightChoice &e = table[mid];
        if (e.used)
          continue;
        LgtSource *L = (LgtSource *)e.light;
        float u = (r1 - e.cumulative) / e.weight;
        u = fminf(fmaxf(u, 0.0f), 0.99999994f);
        bucket->shadowLight = L;
        ctx.shadow = L->shadType != 0 && receives;
        if (LightContextEvaluate(L, u, r2, &ctx, shadow)) {
          const double p = L->samples > 0 ? (double)e.weight * N : 1.0 - pow(1.0 - (double)e.weight, N);
          AddDiffuse(ctx, L, (float)((double)dirMult / p), rgb);
        }
        if (L->samples <= 0)
          e.used = 1;
      }
      k = N;
    }
    if (full > 0 && bucket->nestingCounters[3] <= rs->fullSampleNesting && bucket->shadeNesting == 0) {
      for (LgtSource *L = first; L; L = L->next) {
        if (!L->portal || !TestLightLink(surface, L) || !TestSrfLink(surface, L))
          continue;
        bucket->shadowLight = L;
        ctx.shadow = L->shadType != 0 && receives;
        const int32_t n = L->samples > 1 ? L->samples : 1;
        for (int32_t i = 0; i < n; i++, k++) {
          float u, v;
          PoissonDiskOffsetSample(k, su, sv, &u, &v);
          if (LightContextEvaluate(L, u, v, &ctx, shadow))
            AddDiffuse(ctx, L, dirMult / (float)n, rgb);
        }
      }
    }
  }
  bucket->shadowLight = NULL;
  RayPop(bucket);
  for (int i = 0; i < 3; i++)
    pos->wPos[i] = (double)kept[i];
}
