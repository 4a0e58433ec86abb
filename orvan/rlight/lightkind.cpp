/*
** The light kinds: one constant hook table per kind, with each kind's
** private record, its channel reading, its illumination of a shading
** sample ("light.color" from "light.source"), its "light.quality" block,
** its reaction to changes of its own channels, and its point sampling.
**
** The illuminate and samplePoint hooks run on many render workers at once
** and only read the element; they write the sample vector's packets (the
** portal also traces one ray on the sample's own bucket).
**
** Not yet complete: the sun, photometric and mesh kinds have no hooks
** (their work comes with their own units), so they light nothing; no kind
** emits photons and none adds light surfaces yet.
*/
#include <math.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/umath.h>
#include <talmor/rndjob.h>

#include "rlight/rlightint.h"

namespace {

const float kPi = 3.14159265358979323846f;

template <class T> T *Priv(LightElement *e) { return (T *)e->priv; }

float ColumnLength(const Matrix &m, int k) {
  return (float)sqrt(m.m[0][k] * m.m[0][k] + m.m[1][k] * m.m[1][k] + m.m[2][k] * m.m[2][k]);
}

int32_t PointLike(LightElement *e, float radius) { return radius == 0.0f || e->shadowMap; }

LightSourcePacket *Source(LightElement *e, GV *sample) {
  return (LightSourcePacket *)GVTypePacketFast(sample, e->sourceOffset);
}
LightColorPacket *Color(LightElement *e, GV *sample) {
  return (LightColorPacket *)GVTypePacketFast(sample, e->colorOffset);
}

/* The common start: 0 (intensity cleared) when the light is dark or the distance not positive. */
int32_t Lit(LightElement *e, const LightSourcePacket *s, LightColorPacket *c) {
  if (e->radiance == 0.0f || !(s->distance > 0.0f)) {
    c->intensity = 0.0f;
    return 0;
  }
  return 1;
}

float Falloff(const LightElement *e, float intensity, float d) {
  if (e->falloff == 2)
    return intensity / (d * d + 0.0001f);
  if (e->falloff == 1)
    return intensity / (0.0001f + d);
  return intensity;
}

/* ---- Channel reading ------------------------------------------------------------------------- */

void PointRead(LightElement *e, CineItem *item, CineEval *start) {
  PointLightRec *p = Priv<PointLightRec>(e);
  p->radius = (float)CineEvalChannel(start, item, POINT_RADIUS);
  p->area = 4.0f * kPi * p->radius * p->radius;
  p->pointLike = PointLike(e, p->radius);
}

void SpotRead(LightElement *e, CineItem *item, CineEval *start) {
  SpotLightRec *p = Priv<SpotLightRec>(e);
  p->radius = (float)CineEvalChannel(start, item, SPOT_RADIUS);
  p->area = kPi * p->radius * p->radius;
  p->pointLike = PointLike(e, p->radius);
  p->halfCone = (float)(CineEvalChannel(start, item, SPOT_CONE) * 0.5);
  p->cosOuter = cosf(p->halfCone);
  double edge = CineEvalChannel(start, item, SPOT_EDGE);
  edge = edge < 0 ? 0 : edge > p->halfCone ? p->halfCone : edge;
  p->cosInner = (float)cos(p->halfCone - edge);
  p->outside = CineEvalChannelInt(start, item, SPOT_OUTSIDE);
}

void AreaRead(LightElement *e, CineItem *item, CineEval *start) {
  AreaLightRec *p = Priv<AreaLightRec>(e);
  p->shape = CineEvalChannelInt(start, item, AREA_SHAPE);
  p->width = (float)fabs(CineEvalChannel(start, item, AREA_WIDTH)) * ColumnLength(e->world, 0);
  p->height = (float)fabs(CineEvalChannel(start, item, AREA_HEIGHT)) * ColumnLength(e->world, 1);
  p->area = p->width * p->height;
  if (p->shape == 1)
    p->area *= 0.7853981633974483f;
}

void CylinderRead(LightElement *e, CineItem *item, CineEval *start) {
  CylinderLightRec *p = Priv<CylinderLightRec>(e);
  p->radius = (float)CineEvalChannel(start, item, CYL_RADIUS) *
              sqrtf(ColumnLength(e->world, 0) * ColumnLength(e->world, 1));
  p->length = (float)CineEvalChannel(start, item, CYL_LENGTH) * ColumnLength(e->world, 2);
  p->area = p->radius * 2.0f * kPi * p->length;
}

void DomeRead(LightElement *e, CineItem *item, CineEval *start) {
  Priv<DomeLightRec>(e)->samples = CineEvalChannelInt(start, item, LCH_SAMPLES);
}

void PortalRead(LightElement *e, CineItem *item, CineEval *start) {
  PortalLightRec *p = Priv<PortalLightRec>(e);
  p->shape = CineEvalChannelInt(start, item, PORTAL_SHAPE);
  p->width = (float)CineEvalChannel(start, item, PORTAL_WIDTH) * ColumnLength(e->world, 0);
  p->height = (float)CineEvalChannel(start, item, PORTAL_HEIGHT) * ColumnLength(e->world, 1);
  p->envOnly = CineEvalChannelInt(start, item, PORTAL_ENVONLY);
  p->area = p->width * p->height;
  if (p->shape == 1)
    p->area *= 0.7853981633974483f;
}

/* The kinds whose work is still to come say so once per process. */
void PendingRead(LightElement *e, CineItem *, CineEval *) {
  static int32_t told;
  if (!told) {
    told = 1;
    DBLprintf(1, "rlight: %s lights are not yet complete: they light nothing\n",
              e->handlers == &kSunHandlers           ? "sun"
              : e->handlers == &kPhotometricHandlers ? "photometric"
                                                     : "mesh");
  }
}

/* ---- Illumination ---------------------------------------------------------------------------- */

void PointIlluminate(LightElement *e, GV *sample) {
  const LightSourcePacket *s = Source(e, sample);
  LightColorPacket *c = Color(e, sample);
  if (!Lit(e, s, c))
    return;
  const PointLightRec *p = Priv<PointLightRec>(e);
  float intensity = e->radiance;
  if (!p->pointLike) {
    const float cosine = LDot(s->direction, s->lightNormal);
    if (!(cosine > 0.0f)) {
      c->intensity = 0.0f;
      return;
    }
    c->density = s->distance * s->distance / (p->area * cosine);
    intensity = 4.0f * cosine * e->radiance;
  }
  c->intensity = Falloff(e, intensity, s->distance);
}

void SpotIlluminate(LightElement *e, GV *sample) {
  const LightSourcePacket *s = Source(e, sample);
  LightColorPacket *c = Color(e, sample);
  if (!Lit(e, s, c))
    return;
  const SpotLightRec *p = Priv<SpotLightRec>(e);
  if (!p->outside) {
    const float cosine = LDot(s->direction, e->direction);
    if (cosine < p->cosOuter || cosine == 0.0f) {
      c->color[0] = c->color[1] = c->color[2] = 0.0f;
      c->intensity = 0.0f;
      return;
    }
    if (!p->pointLike)
      c->density = s->distance * s->distance / (kPi * p->radius * p->radius * cosine);
    float factor = 1.0f;
    if (cosine < p->cosInner) {
      float t = (cosine - p->cosOuter) / (p->cosInner - p->cosOuter);
      t = t < 0 ? 0 : t > 1 ? 1 : t;
      factor = (3.0f - 2.0f * t) * t * t;
    }
    for (float &k : c->color)
      k *= factor;
  }
  c->intensity = Falloff(e, e->radiance, s->distance);
}

/* The one-sided shapes: area (aim), cylinder (surface normal). */
void SurfaceIlluminate(LightElement *e, GV *sample, float cosine, float area) {
  const LightSourcePacket *s = Source(e, sample);
  LightColorPacket *c = Color(e, sample);
  if (!(cosine > 0.0f)) {
    c->intensity = 0.0f;
    return;
  }
  c->density = s->distance * s->distance / (area * cosine);
  c->intensity = Falloff(e, cosine * e->radiance * area, s->distance);
}

void AreaIlluminate(LightElement *e, GV *sample) {
  const LightSourcePacket *s = Source(e, sample);
  if (Lit(e, s, Color(e, sample)))
    SurfaceIlluminate(e, sample, LDot(s->direction, e->direction), Priv<AreaLightRec>(e)->area);
}

void CylinderIlluminate(LightElement *e, GV *sample) {
  const LightSourcePacket *s = Source(e, sample);
  if (Lit(e, s, Color(e, sample)))
    SurfaceIlluminate(e, sample, LDot(s->direction, s->lightNormal),
                      Priv<CylinderLightRec>(e)->area);
}

void DomeIlluminate(LightElement *e, GV *sample) {
  const LightSourcePacket *s = Source(e, sample);
  LightColorPacket *c = Color(e, sample);
  if (Lit(e, s, c))
    c->intensity = e->radiance;
}

void PortalIlluminate(LightElement *e, GV *sample) {
  const LightSourcePacket *s = Source(e, sample);
  LightColorPacket *c = Color(e, sample);
  if (!Lit(e, s, c))
    return;
  const PortalLightRec *p = Priv<PortalLightRec>(e);
  const float cosine = LDot(s->direction, e->direction);
  if (!(cosine > 0.0f)) {
    c->intensity = 0.0f;
    return;
  }
  Bucket *bucket = SVGetBucket(sample);
  GV *ray = bucket ? RayPush(bucket) : NULL;
  if (!ray)
    return;
  SVPktRay *r = SVRayPacket(ray);
  for (int k = 0; k < 3; k++) {
    r->origin[k] = s->position[k];
    r->direction[k] = -s->direction[k];
  }
  r->nearDistance = 1e-12f;
  const int32_t through = bucket->settings && (bucket->settings->renderFlags & 0x80u);
  r->rayFlags = p->envOnly ? 0x100004u : through ? 0x100887u : 0x100885u;
  const int32_t nesting = bucket->nestingCounters[0], shading = bucket->shadeNesting;
  bucket->nestingCounters[0]++;
  bucket->shadeNesting++;
  RayEvaluate(bucket, ray);
  memcpy(c->color, r->color, sizeof c->color);
  bucket->nestingCounters[0] = nesting;
  bucket->shadeNesting = shading;
  RayPop(bucket);
  c->diffuse = 1.0f;
  c->specular = (float)e->visibleReflection;
  c->shadowColor[0] = c->shadowColor[1] = c->shadowColor[2] = 0.0f;
  const float d2 = s->distance * s->distance;
  c->density = d2 / (p->area * cosine);
  c->intensity = cosine * p->area / (d2 + 0.0001f);
}

/* ---- Quality --------------------------------------------------------------------------------- */

LightQualityPacket Quality(const LightElement *e) {
  LightQualityPacket q;
  memset(&q, 0, sizeof q);
  memcpy(q.position, e->position, sizeof q.position);
  memcpy(q.direction, e->direction, sizeof q.direction);
  q.importance = e->importance;
  q.fallType = e->falloff;
  q.shadType = e->shadowType;
  q.samples = e->shadowSamples;
  q.linkMode = e->linkMode;
  q.linkGroup = e->linkGroup;
  q.item = e->item;
  q.radiance = e->radiance;
  return q;
}

void AddQuality(XObject shader, const LightQualityPacket &q) {
  LShaderAddStatic(shader, -100, "light.quality", &q, sizeof q);
}

void PointQuality(LightElement *e, XObject shader, uint64_t) {
  const PointLightRec *p = Priv<PointLightRec>(e);
  LightQualityPacket q = Quality(e);
  q.radius = p->radius;
  q.coneCos = -1.0f;
  q.power = fabsf(e->radiance) * 4.0f * kPi;
  if (p->pointLike)
    q.samples = 0;
  AddQuality(shader, q);
}

void SpotQuality(LightElement *e, XObject shader, uint64_t) {
  const SpotLightRec *p = Priv<SpotLightRec>(e);
  LightQualityPacket q = Quality(e);
  q.radius = p->radius;
  q.coneCos = p->cosOuter;
  q.power = fabsf(e->radiance) * 2.0f * kPi * (1.0f - p->cosOuter);
  if (p->pointLike)
    q.samples = 0;
  AddQuality(shader, q);
}

void AreaQuality(LightElement *e, XObject shader, uint64_t) {
  const AreaLightRec *p = Priv<AreaLightRec>(e);
  LightQualityPacket q = Quality(e);
  q.radius = p->shape == 1 ? fmaxf(p->width, p->height) * 0.5f
                           : 0.5f * sqrtf(p->width * p->width + p->height * p->height);
  q.coneCos = 0.0f;
  q.radiance = p->area * e->radiance;
  q.power = fabsf(e->radiance) * p->area * kPi;
  AddQuality(shader, q);
}

void CylinderQuality(LightElement *e, XObject shader, uint64_t) {
  const CylinderLightRec *p = Priv<CylinderLightRec>(e);
  LightQualityPacket q = Quality(e);
  q.radius = sqrtf(p->radius * p->radius + p->length * p->length * 0.25f);
  q.coneCos = -1.0f;
  q.radiance = p->area * e->radiance;
  q.power = fabsf(e->radiance) * p->area * kPi;
  AddQuality(shader, q);
}

void DomeQuality(LightElement *e, XObject shader, uint64_t) {
  LightQualityPacket q = Quality(e);
  const uint32_t halfPi = 0x3FC90FDBu;
  memcpy(&q.radius, &halfPi, sizeof q.radius);
  q.coneCos = -1.0f;
  q.power = 0.0f;
  q.directional = 1;
  q.samples = Priv<DomeLightRec>(e)->samples;
  AddQuality(shader, q);
}

void PortalQuality(LightElement *e, XObject shader, uint64_t) {
  const PortalLightRec *p = Priv<PortalLightRec>(e);
  LightQualityPacket q = Quality(e);
  q.radius = fmaxf(p->width, p->height) * 0.5f;
  q.coneCos = 0.0f;
  q.radiance = p->area * e->radiance;
  q.power = fabsf(e->radiance) * p->area * kPi;
  q.portal = 1;
  q.shadType = 3;
  AddQuality(shader, q);
}

/* ---- Channel changes ------------------------------------------------------------------------- */

template <int First, int Last> void KindChanged(LightElement *e, int32_t index) {
  if (!e->element || index < First || index > Last)
    return;
  e->eventPending = e->shaderChanged = 1;
}

/* ---- Point sampling -------------------------------------------------------------------------- */

void Centre(const LightElement *e, float t, float c[3]) {
  for (int k = 0; k < 3; k++)
    c[k] = e->position[k] + e->motion[k] * t;
}

void ZeroLocal(float local[3]) { local[0] = local[1] = local[2] = 0.0f; }

void Normalise(float v[3]) {
  const float len = sqrtf(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  if (len > 0)
    for (int k = 0; k < 3; k++)
      v[k] /= len;
}

int32_t Middle(float u, float v) { return u == 0.5f && v == 0.5f; }

void PointSample(LightElement *e, float t, float u, float v, const float *, float point[3],
                 float local[3], float normal[3]) {
  const PointLightRec *p = Priv<PointLightRec>(e);
  float c[3];
  Centre(e, t, c);
  ZeroLocal(local);
  if (Middle(u, v) || p->pointLike) {
    memcpy(point, c, 3 * sizeof(float));
    return;
  }
  const float z = 2.0f * v - 1.0f, phi = 2.0f * kPi * u, s = sqrtf(fmaxf(0.0f, 1.0f - z * z));
  local[0] = p->radius * s * cosf(phi), local[1] = p->radius * s * sinf(phi);
  local[2] = p->radius * z;
  for (int k = 0; k < 3; k++) {
    point[k] = c[k] + e->axisX[k] * local[0] + e->axisY[k] * local[1] + e->direction[k] * local[2];
    normal[k] = point[k] - c[k];
  }
  Normalise(normal);
}

void DiscSample(const LightElement *e, float t, float u, float v, float sx, float sy,
                float point[3], float local[3]) {
  float c[3];
  Centre(e, t, c);
  SquareToCircle(&u, &v);
  const float a = u * sx, b = v * sy;
  local[0] = a, local[1] = b, local[2] = 0.0f;
  for (int k = 0; k < 3; k++)
    point[k] = c[k] + e->axisX[k] * a + e->axisY[k] * b;
}

void SpotSample(LightElement *e, float t, float u, float v, const float *, float point[3],
                float local[3], float *) {
  const SpotLightRec *p = Priv<SpotLightRec>(e);
  ZeroLocal(local);
  if (Middle(u, v) || p->pointLike) {
    Centre(e, t, point);
    return;
  }
  DiscSample(e, t, u, v, p->radius, p->radius, point, local);
}

void RectSample(const LightElement *e, float t, float u, float v, int32_t shape, float width,
                float height, float point[3], float local[3]) {
  float c[3];
  Centre(e, t, c);
  float a, b;
  if (shape == 1) {
    a = u, b = v;
    SquareToCircle(&a, &b);
  } else {
    a = 2.0f * u - 1.0f, b = 2.0f * v - 1.0f;
  }
  local[0] = a * 0.5f, local[1] = b * 0.5f, local[2] = 0.0f;
  for (int k = 0; k < 3; k++)
    point[k] = c[k] + e->axisX[k] * (width * a * 0.5f) + e->axisY[k] * (height * b * 0.5f);
}

void AreaSample(LightElement *e, float t, float u, float v, const float *, float point[3],
                float local[3], float *) {
  const AreaLightRec *p = Priv<AreaLightRec>(e);
  RectSample(e, t, u, v, p->shape, p->width, p->height, point, local);
}

void PortalSample(LightElement *e, float t, float u, float v, const float *, float point[3],
                  float local[3], float *) {
  const PortalLightRec *p = Priv<PortalLightRec>(e);
  ZeroLocal(local);
  RectSample(e, t, u, v, p->shape, p->width, p->height, point, local);
}

void CylinderSample(LightElement *e, float t, float u, float v, const float *, float point[3],
                    float local[3], float normal[3]) {
  const CylinderLightRec *p = Priv<CylinderLightRec>(e);
  float c[3];
  Centre(e, t, c);
  if (Middle(u, v)) {
    memcpy(point, c, sizeof c);
    return;
  }
  const float phi = 2.0f * kPi * u;
  local[0] = p->radius * cosf(phi), local[1] = p->radius * sinf(phi);
  local[2] = (v - 0.5f) * p->length;
  for (int k = 0; k < 3; k++) {
    const float axis = c[k] + e->direction[k] * local[2];
    point[k] = axis + e->axisX[k] * local[0] + e->axisY[k] * local[1];
    normal[k] = point[k] - axis;
  }
  Normalise(normal);
}

void DomeSample(LightElement *e, float, float u, float v, const float *, float point[3],
                float local[3], float *) {
  const float z = v, phi = 2.0f * kPi * u, s = sqrtf(fmaxf(0.0f, 1.0f - z * z));
  local[0] = s * cosf(phi), local[1] = s * sinf(phi), local[2] = z;
  for (int k = 0; k < 3; k++)
    point[k] = e->axisX[k] * local[1] + e->axisY[k] * local[2] + e->direction[k] * local[0];
  Normalise(point);
}

/* The kinds still to come sample their centre. */
void CentreSample(LightElement *e, float t, float, float, const float *, float point[3],
                  float local[3], float *) {
  ZeroLocal(local);
  Centre(e, t, point);
}

}  // namespace

const LightTypeHandlers kSunHandlers = {sizeof(SunLightRec), PendingRead, NULL, NULL,
                                        CentreSample,         NULL,        NULL, NULL,
                                        NULL,                 NULL};
const LightTypeHandlers kPointHandlers = {sizeof(PointLightRec), PointRead,   NULL,
                                          PointIlluminate,       PointSample, NULL,
                                          NULL,                  PointQuality, KindChanged<47, 48>,
                                          NULL};
const LightTypeHandlers kSpotHandlers = {sizeof(SpotLightRec), SpotRead,   NULL,
                                         SpotIlluminate,       SpotSample, NULL,
                                         NULL,                 SpotQuality, KindChanged<47, 52>,
                                         NULL};
const LightTypeHandlers kAreaHandlers = {sizeof(AreaLightRec), AreaRead,   NULL,
                                         AreaIlluminate,       AreaSample, NULL,
                                         NULL,                 AreaQuality, KindChanged<47, 49>,
                                         NULL};
const LightTypeHandlers kCylinderHandlers = {
    sizeof(CylinderLightRec), CylinderRead, NULL, CylinderIlluminate, CylinderSample, NULL,
    NULL,                     CylinderQuality, KindChanged<47, 48>, NULL};
const LightTypeHandlers kDomeHandlers = {sizeof(DomeLightRec), DomeRead,   NULL,
                                         DomeIlluminate,       DomeSample, NULL,
                                         NULL,                 DomeQuality, KindChanged<47, 48>,
                                         NULL};
const LightTypeHandlers kMeshHandlers = {sizeof(MeshLightRec), PendingRead, NULL, NULL,
                                         CentreSample,         NULL,        NULL, NULL,
                                         NULL,                 NULL};
const LightTypeHandlers kPortalHandlers = {
    sizeof(PortalLightRec), PortalRead, NULL, PortalIlluminate, PortalSample, NULL,
    NULL,                   PortalQuality, KindChanged<47, 50>, NULL};
const LightTypeHandlers kPhotometricHandlers = {
    sizeof(PhotometricLightRec), PendingRead, NULL, NULL, CentreSample, NULL, NULL, NULL,
    NULL,                        NULL};
