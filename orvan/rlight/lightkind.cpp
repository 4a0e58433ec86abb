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
** The emitPhotons hooks shoot one worker's share of a light's photons for
** the photon pre-pass: each worker walks the light's whole sequence of
** grid cells or photon slots and traces those whose column or slot number
** is its index modulo 8.
**
** The sun, photometric and mesh lights have work of their own: the sun's
** position and colour (below, with the "$sunPosition" modifier in
** sunpos.cpp), the photometric light's image (below), the mesh light's
** triangle table (meshlight.cpp).  The light surfaces are in lightsurf.cpp.
*/
#include <math.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/jitter.h>
#include <brevik/sky.h>
#include <brevik/umath.h>
#include <brevik/units.h>
#include <brevik/vector.h>
#include <talmor/rndjob.h>

#include "rlight/rlightint.h"

namespace {

const float kPi = 3.14159265358979323846f;

// An unchecked cast: T must be the record whose size stands in the kind's handler table.
template <class T> T *Priv(LightElement *e) { return (T *)e->priv; }

// The length of a column of the world matrix is the scale along that axis, so a light scaled by 2
// in X gives 2 for column 0.
float ColumnLength(const Matrix &m, int k) {
  return (float)sqrt(m.m[0][k] * m.m[0][k] + m.m[1][k] * m.m[1][k] + m.m[2][k] * m.m[2][k]);
}

// A shadow map is drawn from a single point, so a light that has one is sampled as a point
// whatever its radius. The kinds read this after the common channels, when shadowMap is set.
int32_t PointLike(LightElement *e, float radius) { return radius == 0.0f || e->shadowMap; }

// Valid only after LightShaderLayers has stored the offset.
LightColorPacket *Color(LightElement *e, GV *sample) {
  return (LightColorPacket *)GVTypePacketFast(sample, e->colorOffset);
}

/* The common start: 0 (intensity cleared) when the light is dark or the distance not positive. */
int32_t Lit(LightElement *e, const LightSourcePacket *s, LightColorPacket *c) {
  // Written as a negated comparison so that a NaN distance also ends here.
  if (e->radiance == 0.0f || !(s->distance > 0.0f)) {
    c->intensity = 0.0f;
    return 0;
  }
  return 1;
}

float Falloff(const LightElement *e, float intensity, float d) {
  // The small constant keeps the result finite near the light. For intensity 8 at distance 2, type
  // 2 gives about 2, type 1 about 4, and any other type 8.
  if (e->falloff == 2)
    return intensity / (d * d + 0.0001f);
  if (e->falloff == 1)
    return intensity / (0.0001f + d);
  return intensity;
}

/* ---- Channel reading ------------------------------------------------------------------------- */

/* cos(halfCone - edge), the edge held to 0 .. halfCone. */
float InnerCosine(float halfCone, double edge) {
  // With a half cone of 0.5 an edge of 0.2 gives cos(0.3). An edge of 0.9 is held to 0.5 and gives
  // 1, so the fade reaches the axis; an edge of 0 gives the outer cosine itself.
  edge = edge < 0 ? 0 : edge > halfCone ? halfCone : edge;
  return (float)cos(halfCone - edge);
}

void PointRead(LightElement *e, CineItem *item, CineEval *start) {
  PointLightRec *p = Priv<PointLightRec>(e);
  p->radius = (float)CineEvalChannel(start, item, POINT_RADIUS);
  // The whole surface of the sphere: radius 0.5 gives an area of pi.
  p->area = 4.0f * kPi * p->radius * p->radius;
  p->pointLike = PointLike(e, p->radius);
}

void SpotRead(LightElement *e, CineItem *item, CineEval *start) {
  SpotLightRec *p = Priv<SpotLightRec>(e);
  p->radius = (float)CineEvalChannel(start, item, SPOT_RADIUS);
  p->area = kPi * p->radius * p->radius;
  p->pointLike = PointLike(e, p->radius);
  // The channel holds the full angle, while all the cosines here are taken from the axis, hence
  // the half.
  p->halfCone = (float)(CineEvalChannel(start, item, SPOT_CONE) * 0.5);
  p->cosOuter = cosf(p->halfCone);
  p->cosInner = InnerCosine(p->halfCone, CineEvalChannel(start, item, SPOT_EDGE));
  p->outside = CineEvalChannelInt(start, item, SPOT_OUTSIDE);
}

void AreaRead(LightElement *e, CineItem *item, CineEval *start) {
  AreaLightRec *p = Priv<AreaLightRec>(e);
  p->shape = CineEvalChannelInt(start, item, AREA_SHAPE);
  // The illumination works in world units, so the scale of the light's own axes goes into the size
  // here. The sign of the channel has no effect.
  p->width = (float)fabs(CineEvalChannel(start, item, AREA_WIDTH)) * ColumnLength(e->world, 0);
  p->height = (float)fabs(CineEvalChannel(start, item, AREA_HEIGHT)) * ColumnLength(e->world, 1);
  p->area = p->width * p->height;
  // An ellipse fills pi/4 of its rectangle: width 2 and height 3 give 4.71 instead of 6.
  if (p->shape == 1)
    p->area *= 0.7853981633974483f;
}

void CylinderRead(LightElement *e, CineItem *item, CineEval *start) {
  CylinderLightRec *p = Priv<CylinderLightRec>(e);
  // One radius has to stand for two scales, so their geometric mean is used: scales 1 and 4 double
  // the radius.
  p->radius = (float)CineEvalChannel(start, item, CYL_RADIUS) *
              sqrtf(ColumnLength(e->world, 0) * ColumnLength(e->world, 1));
  p->length = (float)CineEvalChannel(start, item, CYL_LENGTH) * ColumnLength(e->world, 2);
  // The side alone, without the end caps, which matches the places CylinderSample can return.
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

/* ---- Illumination ---------------------------------------------------------------------------- */

/* The cone's soft edge: 1 inside the inner cosine, (3 - 2t) t^2 across the edge. */
float EdgeFactor(float cosine, float cosOuter, float cosInner) {
  // Tested before the division: with no edge both cosines are equal, and since callers have
  // already turned away what lies outside the cone, 0 / 0 is never reached. Halfway across the
  // edge t = 0.5 gives 0.5, and t = 0.25 gives 0.156.
  if (!(cosine < cosInner))
    return 1.0f;
  float t = (cosine - cosOuter) / (cosInner - cosOuter);
  t = t < 0 ? 0 : t > 1 ? 1 : t;
  return (3.0f - 2.0f * t) * t * t;
}

void PointIlluminate(LightElement *e, GV *sample) {
  const auto [s, c] = LightPacketsOf(e, sample);
  if (!Lit(e, s, c))
    return;
  const PointLightRec *p = Priv<PointLightRec>(e);
  float intensity = e->radiance;
  if (!p->pointLike) {
    const float cosine = LDot(s->direction, s->lightNormal);
    // This place on the sphere faces away from the shaded point and adds nothing.
    if (!(cosine > 0.0f)) {
      c->intensity = 0.0f;
      return;
    }
    // Turns the even choice over the area into a density per solid angle seen from the shaded
    // point: distance 2, area 2 and cosine 0.5 give 4.
    c->density = s->distance * s->distance / (p->area * cosine);
    // Averaged over the whole sphere, the positive cosine seen from afar is 1/4, so the 4 keeps
    // the mean at the light's radiance, the same as for a point.
    intensity = 4.0f * cosine * e->radiance;
  }
  c->intensity = Falloff(e, intensity, s->distance);
}

void SpotIlluminate(LightElement *e, GV *sample) {
  const auto [s, c] = LightPacketsOf(e, sample);
  if (!Lit(e, s, c))
    return;
  const SpotLightRec *p = Priv<SpotLightRec>(e);
  // With outside set, the cone, its edge and the density are all skipped.
  if (!p->outside) {
    const float cosine = LDot(s->direction, e->direction);
    // The second test matters for a half cone of 90 degrees or more, where a cosine of 0 would
    // pass and then divide the density.
    if (cosine < p->cosOuter || cosine == 0.0f) {
      c->color[0] = c->color[1] = c->color[2] = 0.0f;
      c->intensity = 0.0f;
      return;
    }
    if (!p->pointLike)
      c->density = s->distance * s->distance / (kPi * p->radius * p->radius * cosine);
    const float factor = EdgeFactor(cosine, p->cosOuter, p->cosInner);
    // Scales the colour that earlier layers left, so this layer depends on them; LightKindPlaced
    // therefore does not list the spot.
    for (float &k : c->color)
      k *= factor;
  }
  c->intensity = Falloff(e, e->radiance, s->distance);
}

/* The one-sided shapes: area (aim), cylinder (surface normal). */
void SurfaceIlluminate(LightElement *e, const LightSourcePacket *s, LightColorPacket *c, float cosine,
                       float area) {
  if (!(cosine > 0.0f)) {
    c->intensity = 0.0f;
    return;
  }
  // The intensity grows with the area and the density falls with it, so a larger light of the same
  // radiance sends more in total while each sample keeps its proper weight.
  c->density = s->distance * s->distance / (area * cosine);
  c->intensity = Falloff(e, cosine * e->radiance * area, s->distance);
}

void AreaIlluminate(LightElement *e, GV *sample) {
  const auto [s, c] = LightPacketsOf(e, sample);
  if (Lit(e, s, c))
    SurfaceIlluminate(e, s, c, LDot(s->direction, e->direction), Priv<AreaLightRec>(e)->area);
}

void CylinderIlluminate(LightElement *e, GV *sample) {
  const auto [s, c] = LightPacketsOf(e, sample);
  if (Lit(e, s, c))
    SurfaceIlluminate(e, s, c, LDot(s->direction, s->lightNormal), Priv<CylinderLightRec>(e)->area);
}

void DomeIlluminate(LightElement *e, GV *sample) {
  const auto [s, c] = LightPacketsOf(e, sample);
  // No falloff and no density: the dome is a set of directions, so its strength does not depend on
  // distance.
  if (Lit(e, s, c))
    c->intensity = e->radiance;
}

void PortalIlluminate(LightElement *e, GV *sample) {
  const auto [s, c] = LightPacketsOf(e, sample);
  if (!Lit(e, s, c))
    return;
  const PortalLightRec *p = Priv<PortalLightRec>(e);
  // Only the front of the portal sends light; testing this first also saves the ray for points
  // behind it.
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
    // The ray starts at the sampled place on the portal and runs against the light's direction,
    // away from the shaded point, to fetch what would come in through the opening.
    r->origin[k] = s->position[k];
    r->direction[k] = -s->direction[k];
  }
  r->nearDistance = 1e-12f;
  const int32_t through = bucket->settings && (bucket->settings->renderFlags & 0x80u);
  // The envOnly choice stands before the others. The two remaining values differ in a single bit,
  // taken from the render flags.
  r->rayFlags = p->envOnly ? 0x100004u : through ? 0x100887u : 0x100885u;
  // Saved and put back by value rather than counted down, so that whatever the trace leaves in
  // them is undone.
  const int32_t nesting = bucket->nestingCounters[0], shading = bucket->shadeNesting;
  bucket->nestingCounters[0]++;
  bucket->shadeNesting++;
  RayEvaluate(bucket, ray);
  // Copied before RayPop, because the packet belongs to the ray that is popped.
  memcpy(c->color, r->color, sizeof c->color);
  bucket->nestingCounters[0] = nesting;
  bucket->shadeNesting = shading;
  RayPop(bucket);
  c->diffuse = 1.0f;
  c->specular = (float)e->visibleReflection;
  c->shadowColor[0] = c->shadowColor[1] = c->shadowColor[2] = 0.0f;
  const float d2 = s->distance * s->distance;
  c->density = d2 / (p->area * cosine);
  // The inverse square is built in here whatever the falloff channel says, and the light's
  // radiance only decides whether it is dark. Cosine 1, area 4 and distance 2 give about 1.
  c->intensity = cosine * p->area / (d2 + 0.0001f);
}

/* ---- Quality --------------------------------------------------------------------------------- */

LightQualityPacket Quality(const LightElement *e) {
  LightQualityPacket q;
  // Fields a kind does not set, such as directional and portal, must read as 0.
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

/* The cone's cosine limit for the light's choice: none (-1) when "outside" lets the light shine
** past its cone, as its illumination does. */
float ConeLimit(int32_t outside, float cosOuter) { return outside ? -1.0f : cosOuter; }

void AddQuality(XObject shader, const LightQualityPacket &q) {
  LShaderAddStatic(shader, -100, "light.quality", &q, sizeof q);
}

void PointQuality(LightElement *e, XObject shader, uint64_t) {
  const PointLightRec *p = Priv<PointLightRec>(e);
  LightQualityPacket q = Quality(e);
  q.radius = p->radius;
  q.coneCos = -1.0f;
  // Radiance over the full sphere of directions: 2 gives about 25.1. The absolute value lets a
  // light with negative radiance count by its strength.
  q.power = fabsf(e->radiance) * 4.0f * kPi;
  // Every sample would fall on the same point, so no extra ones are asked for.
  if (p->pointLike)
    q.samples = 0;
  AddQuality(shader, q);
}

void SpotQuality(LightElement *e, XObject shader, uint64_t) {
  const SpotLightRec *p = Priv<SpotLightRec>(e);
  LightQualityPacket q = Quality(e);
  q.radius = p->radius;
  q.coneCos = ConeLimit(p->outside, p->cosOuter);
  // 2 pi (1 - cos) is the solid angle of the cone: a half cone of 60 degrees gives pi times the
  // radiance. The cone is used here even when outside is set.
  q.power = fabsf(e->radiance) * 2.0f * kPi * (1.0f - p->cosOuter);
  if (p->pointLike)
    q.samples = 0;
  AddQuality(shader, q);
}

void AreaQuality(LightElement *e, XObject shader, uint64_t) {
  const AreaLightRec *p = Priv<AreaLightRec>(e);
  LightQualityPacket q = Quality(e);
  // The radius encloses the shape: for 3 by 4 the ellipse gives 2 and the rectangle half its
  // diagonal, 2.5.
  q.radius = p->shape == 1 ? fmaxf(p->width, p->height) * 0.5f
                           : 0.5f * sqrtf(p->width * p->width + p->height * p->height);
  q.coneCos = 0.0f;
  // Replaces the plain radiance by the area's total, as SurfaceIlluminate also multiplies by the
  // area.
  q.radiance = p->area * e->radiance;
  // The pi comes from a cosine-weighted hemisphere; FlatEmit shares out the same total over its
  // photons.
  q.power = fabsf(e->radiance) * p->area * kPi;
  AddQuality(shader, q);
}

void CylinderQuality(LightElement *e, XObject shader, uint64_t) {
  const CylinderLightRec *p = Priv<CylinderLightRec>(e);
  LightQualityPacket q = Quality(e);
  // The sphere around the whole cylinder: radius 3 and length 8 give sqrt(9 + 16) = 5.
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
  // The dome has directions but no place, so the position in the block carries no meaning for it.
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
  // Overrides the shadow type read from the channel.
  q.shadType = 3;
  AddQuality(shader, q);
}

/* The mesh light's power comes from its surfaces: the light cache derives it. */
void MeshLightQuality(LightElement *e, XObject shader, uint64_t) {
  LightQualityPacket q = Quality(e);
  q.radius = 0.0f;
  q.coneCos = -1.0f;
  q.power = -1.0f;
  AddQuality(shader, q);
}

/* ---- Channel changes ------------------------------------------------------------------------- */

template <int First, int Last> void KindChanged(LightElement *e, int32_t index) {
  // Both ends of the range count, and nothing is marked before the Tableau holds the element.
  // eventPending is what makes LightItemChanged choose a flush.
  if (!e->element || index < First || index > Last)
    return;
  e->eventPending = e->shaderChanged = 1;
}

/* ---- Point sampling -------------------------------------------------------------------------- */

void Centre(const LightElement *e, float t, float c[3]) {
  // t is the fraction of the shutter, 0 at its start and 1 at its end.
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
  // Equal steps in z cut a sphere into bands of equal area, so the places are spread evenly: v =
  // 0.75 gives z = 0.5 and s = 0.866. The fmaxf keeps rounding from sending a negative number to
  // sqrtf.
  const float z = 2.0f * v - 1.0f, phi = 2.0f * kPi * u, s = sqrtf(fmaxf(0.0f, 1.0f - z * z));
  local[0] = p->radius * s * cosf(phi), local[1] = p->radius * s * sinf(phi);
  local[2] = p->radius * z;
  for (int k = 0; k < 3; k++) {
    point[k] = c[k] + e->axisX[k] * local[0] + e->axisY[k] * local[1] + e->direction[k] * local[2];
    // Runs from the centre outwards and has the sphere's radius as its length until Normalise
    // below. PointIlluminate compares it with the direction to find the lit side.
    normal[k] = point[k] - c[k];
  }
  Normalise(normal);
}

void DiscSample(const LightElement *e, float t, float u, float v, float sx, float sy,
                float point[3], float local[3]) {
  float c[3];
  Centre(e, t, c);
  // Rewrites the pair in place as a point of the unit disc; u and v are copies here, so the
  // caller's are untouched.
  SquareToCircle(&u, &v);
  // sx and sy are half axes: the spot passes its radius twice, the photometric light half its
  // width and height.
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
  // local is in units of the shape, -0.5 to 0.5, while point gets the real size. u = 0.75 gives a
  // = 0.5 and local 0.25; with width 4 the point lies 1 along axisX.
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
  // Measured from the middle of the cylinder: v = 0.75 with length 4 gives 1 along the light's
  // direction.
  local[2] = (v - 0.5f) * p->length;
  for (int k = 0; k < 3; k++) {
    // The point of the axis at the same height, so that the normal is purely radial.
    const float axis = c[k] + e->direction[k] * local[2];
    point[k] = axis + e->axisX[k] * local[0] + e->axisY[k] * local[1];
    normal[k] = point[k] - axis;
  }
  Normalise(normal);
}

void DomeSample(LightElement *e, float, float u, float v, const float *, float point[3],
                float local[3], float *) {
  // z runs only from 0 to 1, which covers the upper hemisphere evenly. Up is axisY: v = 1 gives
  // axisY itself.
  const float z = v, phi = 2.0f * kPi * u, s = sqrtf(fmaxf(0.0f, 1.0f - z * z));
  local[0] = s * cosf(phi), local[1] = s * sinf(phi), local[2] = z;
  // No position is added: the result is a unit direction, not a place.
  for (int k = 0; k < 3; k++)
    point[k] = e->axisX[k] * local[1] + e->axisY[k] * local[2] + e->direction[k] * local[0];
  Normalise(point);
}

/* ---- The sun ------------------------------------------------------------------------------- */

double ByName(CineEval *start, CineItem *item, const char *name) {
  const int32_t k = CineItemLookupChannel(item, name);
  // A missing channel reads as 0, so a missing switch counts as off.
  return k >= 0 ? CineEvalChannel(start, item, k) : 0.0;
}

float Dissolved(const LightElement *e) {
  // The same limits as in LightElementReadChannels. It is needed on its own because the solar
  // strength does not start from e->radiance, which already has the dissolve in it.
  const float d = e->dissolve;
  return 1.0f - (d < 0.0f ? 0.0f : d > 1.0f ? 1.0f : d);
}

/*
** SunReadChannels: the disc, and with "sunPos" on the solar position of
** the place and moment (without "north": that turns only the item) and
** its colour; with it off the heading and pitch of the light's direction.
*/
void SunRead(LightElement *e, CineItem *item, CineEval *start) {
  SunLightRec *p = Priv<SunLightRec>(e);
  const int32_t sunPos = ByName(start, item, "sunPos") != 0.0;
  p->halfSpread = (float)(CineEvalChannel(start, item, SUN_SPREAD) * 0.5);
  p->sinHalf = sinf(p->halfSpread);
  // The solid angle of the disc, 2 pi (1 - cos): a half spread of 0.1 gives 0.0314. The cosine is
  // taken in double, since for a small disc the difference from 1 is tiny.
  p->solidAngle = (float)((1.0 - cos((double)p->halfSpread)) * 2.0 * M_PI);
  p->pointLike = p->halfSpread == 0.0f || e->shadowMap;
  p->mapSize = (float)CineEvalChannel(start, item, SUN_MAPSIZE);
  if (!sunPos) {
    const Vector d = {e->direction[0], e->direction[1], e->direction[2]};
    VectorToPolar(&d, &p->azimuth, &p->elevation);
    // A negative factor tells SunIlluminate to use the plain radiance, so the solar fields need
    // not be filled.
    p->sunFactor = -1.0;
    return;
  }
  p->north = ByName(start, item, "north");
  p->thinning = ByName(start, item, "thinning") != 0.0;
  p->gamma = ByName(start, item, "gamma");
  p->summerTime = ByName(start, item, "summerTime") != 0.0;
  SunQueryAt(&p->query, ByName(start, item, "day"), ByName(start, item, "time"),
             ByName(start, item, "timeZone"), ByName(start, item, "lon"), ByName(start, item, "lat"),
             p->summerTime);
  // If no angles can be found for the place and moment, both are set to 0 rather than left from an
  // earlier reading.
  if (!SunAngles(&p->query, &p->azimuth, &p->elevation))
    p->azimuth = p->elevation = 0.0;
  const double haze = ByName(start, item, "haze");
  // With thinning on, haze 1 gives 0.05 and haze 16 gives 0.4; without it the value is 1.
  const double thin = p->thinning ? pow(haze, 0.75) * 0.05 : 1.0;
  const double b = SolarColor((float)p->elevation, (float)haze, 1.0f, (float)thin, (float)p->gamma,
                              p->colour);
  if (b < 1.0)
    for (double &c : p->colour)
      c *= b;
  p->clamp = (int32_t)ByName(start, item, "clamp");
  const double keep = Dissolved(e);
  // With no dissolve and a brightness b of 3, clamp 1 gives 1 and clamp 0 gives 3, while clamp 2
  // ignores b and takes the radiance.
  p->sunFactor = p->clamp == 2 ? (double)e->radiance : p->clamp == 1 ? fmin(b, 1.0) * keep : keep * b;
}

/* SunIlluminate: the solar colour and strength by "clamp", or the plain radiance. */
void SunIlluminate(LightElement *e, GV *sample) {
  const SunLightRec *p = Priv<SunLightRec>(e);
  LightColorPacket *c = Color(e, sample);
  // Samples are even over the disc's solid angle, so the density is its inverse and distance plays
  // no part. A sun without a size leaves the density alone.
  if (p->solidAngle > 0.0f)
    c->density = 1.0f / p->solidAngle;
  if (p->sunFactor > 0.0) {
    // Multiplies what earlier layers wrote instead of replacing it, which is why the sun is not
    // among the placed kinds.
    for (int k = 0; k < 3; k++)
      c->color[k] = (float)(c->color[k] * p->colour[k]);
    const double keep = Dissolved(e);
    c->intensity = (float)(p->clamp == 2   ? (double)e->radiance
                           : p->clamp == 1 ? fmin(p->sunFactor, 1.0) * keep
                                           : keep * p->sunFactor);
  } else {
    c->intensity = e->radiance;
  }
}

/* A direction towards the sun: its centre, or a point of its disc. */
void SunSample(LightElement *e, float, float u, float v, const float *, float point[3],
               float local[3], float *) {
  const SunLightRec *p = Priv<SunLightRec>(e);
  local[0] = local[1] = local[2] = 0.0f;
  if ((u == 0.5f && v == 0.5f) || p->pointLike) {
    // direction runs from the sun to the scene, so it is turned round here.
    for (int k = 0; k < 3; k++)
      point[k] = -e->direction[k];
    return;
  }
  SquareToCircle(&u, &v);
  // At distance 1 the disc has the radius sin(half spread); the division by len below brings the
  // point back to a unit direction.
  const float a = u * p->sinHalf, b = v * p->sinHalf;
  for (int k = 0; k < 3; k++)
    point[k] = -e->direction[k] + e->axisX[k] * a + e->axisY[k] * b;
  const float len = sqrtf(point[0] * point[0] + point[1] * point[1] + point[2] * point[2]);
  if (len > 0.0f)
    for (int k = 0; k < 3; k++)
      point[k] /= len;
}

void SunQuality(LightElement *e, XObject shader, uint64_t) {
  const SunLightRec *p = Priv<SunLightRec>(e);
  LightQualityPacket q = Quality(e);
  q.radius = p->sinHalf;
  q.coneCos = cosf(p->halfSpread);
  // The sun is taken to light a square of side 2 mapSize: radiance 1 and mapSize 10 give 400.
  // SunEmit spreads its photons over the same square.
  q.power = fabsf(e->radiance) * 4.0f * p->mapSize * p->mapSize;
  q.directional = 1;
  if (p->pointLike)
    q.samples = 0;
  AddQuality(shader, q);
}

/* The sun's channels: its disc and map ask for an event, the place and moment for a new
** transform, channels and shader; the stored azimuth and elevation for nothing. */
void SunChanged(LightElement *e, int32_t index) {
  if (!e->element || index < SUN_SPREAD || index > SUN_LAST || index == SUN_AZIMUTH ||
      index == SUN_ELEVATION)
    return;
  // eventPending leads to a flush in LightItemChanged, while the three other flags lead to an
  // update of this element alone.
  if (index == SUN_SPREAD || index == SUN_MAPSIZE || e->volumetrics)
    e->eventPending = 1;
  else
    e->transformChanged = e->channelsChanged = e->shaderChanged = 1;
}

/* ---- The photometric light --------------------------------------------------------------------- */

/* The image and its MIP map go together. */
void PhotometryRelease(PhotometricLightRec *p) {
  // The MIP map is made from the image, so it goes first. Both pointers are cleared because
  // PhotometryRead calls this on every reading and then loads again.
  if (p->mipMap)
    MIPmapDestroy(p->mipMap);
  p->mipMap = NULL;
  if (p->image)
    XObjectRelease(p->image);
  p->image = NULL;
}

void PhotometryFree(LightElement *e) { PhotometryRelease(Priv<PhotometricLightRec>(e)); }

/*
** PhotometryReadChannels: the cone and the emitter's size, then the file:
** its image and MIP map, and the radiance its lumens give (537 without a
** readable file, 1 for a file that names none).
*/
void PhotometryRead(LightElement *e, CineItem *item, CineEval *start) {
  PhotometricLightRec *p = Priv<PhotometricLightRec>(e);
  p->width = (float)CineEvalChannel(start, item, PHOTO_WIDTH);
  p->height = (float)CineEvalChannel(start, item, PHOTO_HEIGHT);
  p->area = kPi * p->width * p->height / 4.0f;
  p->halfCone = (float)(CineEvalChannel(start, item, PHOTO_CONE) * 0.5);
  p->cosOuter = cosf(p->halfCone);
  p->cosInner = InnerCosine(p->halfCone, CineEvalChannel(start, item, PHOTO_EDGE));
  // Both sizes must be 0 for a point; a light with only one of them still has an extent to sample.
  p->pointLike = (p->width == 0.0f && p->height == 0.0f) || e->shadowMap;
  p->outside = CineEvalChannelInt(start, item, PHOTO_OUTSIDE);
  p->file = (const char *)CineEvalChannelVal(start, item, PHOTO_FILENAME);
  // The reading is repeated on updates, so the last file's image has to go before the new one
  // takes its place.
  PhotometryRelease(p);
  p->image = p->file && *p->file ? ImageLoad(p->file, NULL) : NULL;
  double lumens = 537.0;
  if (p->image && ImageFindAttribute(p->image, "LightMap.Lumens", "float", &lumens) < 0)
    lumens = 1.0;
  // Without an image 537 / 179 gives 3; a file that names no lumens gives 1 / 179, about 0.0056.
  p->fileRadiance = (float)(lumens / 179.0);
  // May come back empty, in which case PhotometryIlluminate reads the image's pixels directly.
  if (p->image)
    p->mipMap = MIPmapCreate(p->image, 0, 0, 2, 1.0f, 2.0f);
}

/* PhotometryIlluminate: the spot's cone and edge, scaled by the image in the light's frame. */
void PhotometryIlluminate(LightElement *e, GV *sample) {
  const auto [s, c] = LightPacketsOf(e, sample);
  if (!Lit(e, s, c))
    return;
  const PhotometricLightRec *p = Priv<PhotometricLightRec>(e);
  float factor = 1.0f;
  // Taken before the cone test because the image lookup needs it even when outside is set.
  const float m = LDot(s->direction, e->direction);
  if (!p->outside) {
    if (m < p->cosOuter || m == 0.0f) {
      c->color[0] = c->color[1] = c->color[2] = 0.0f;
      c->intensity = 0.0f;
      return;
    }
    if (!p->pointLike)
      c->density = s->distance * s->distance / (p->area * m);
    factor = EdgeFactor(m, p->cosOuter, p->cosInner);
  }
  if (p->image) {
    // Rounding can carry the product of two unit vectors just past 1, for which acosf gives NaN,
    // hence the limits.
    const float polar = acosf(fmaxf(-1.0f, fminf(1.0f, m)));
    float across[3], y[3];
    for (int k = 0; k < 3; k++) {
      // The part of the direction at right angles to the aim. Straight along the aim it vanishes;
      // Normalise leaves a zero vector, the azimuth becomes pi/2 and u = 0.25.
      across[k] = s->direction[k] - e->direction[k] * m;
      y[k] = (float)e->worldInverse.m[1][k];
    }
    Normalise(across);
    Normalise(y);
    const float azimuth = acosf(fmaxf(-1.0f, fminf(1.0f, LDot(across, y))));
    // Both angles run from 0 to pi, so u covers 0 to 0.5 and v 0 to 1; a direction square to the
    // aim has v = 0.5.
    const float u = azimuth * 0.15915494f, v = polar * 0.31830987f;
    float value[4] = {0, 0, 0, 0};
    if (p->mipMap) {
      MIPmapSample(p->mipMap, u, v, 0.0, value);
    } else {
      int32_t W = 0, H = 0;
      ImageGetSize(p->image, &W, &H);
      const int32_t x = (int32_t)Fnint(u * (float)W), y2 = (int32_t)Fnint(v * (float)H);
      // u or v equal to 1 would give W or H, one past the last pixel, so both are held inside the
      // image.
      ImageGetPixel(p->image, x < 0 ? 0 : x >= W ? W - 1 : x, y2 < 0 ? 0 : y2 >= H ? H - 1 : y2,
                    9, value);
    }
    // Only the first component counts: the image scales the strength and does not tint the light.
    factor *= value[0];
  }
  for (float &k : c->color)
    k *= factor;
  c->intensity = Falloff(e, e->radiance, s->distance);
}

void PhotometrySample(LightElement *e, float t, float u, float v, const float *, float point[3],
                      float local[3], float *) {
  const PhotometricLightRec *p = Priv<PhotometricLightRec>(e);
  ZeroLocal(local);
  if (Middle(u, v) || p->pointLike) {
    Centre(e, t, point);
    return;
  }
  // The channels give full widths, while DiscSample wants half axes.
  DiscSample(e, t, u, v, p->width * 0.5f, p->height * 0.5f, point, local);
}

void PhotometryQuality(LightElement *e, XObject shader, uint64_t) {
  const PhotometricLightRec *p = Priv<PhotometricLightRec>(e);
  LightQualityPacket q = Quality(e);
  q.radius = fmaxf(p->width, p->height) * 0.5f;
  q.coneCos = ConeLimit(p->outside, p->cosOuter);
  q.power = fabsf(e->radiance) * 2.0f * kPi * (1.0f - p->cosOuter);
  if (p->pointLike)
    q.samples = 0;
  AddQuality(shader, q);
}

/* The photometric light's own channels only ask for an event. */
void PhotometryChanged(LightElement *e, int32_t index) {
  // The event leads to a flush, which builds the element anew and so reads the file again.
  if (e->element && index >= PHOTO_WIDTH && index <= PHOTO_OUTSIDE)
    e->eventPending = 1;
}

/* ---- Photon emission ------------------------------------------------------------------------- */

/*
** One worker's walk over a light's photons: the packets of the sample
** vector a photon is written to, and the running random index, which
** starts at the bucket's sample counter, is the counter while a photon is
** made and traced (the trace may move it on), and advances by one for
** every cell or slot, owned or not.
*/
struct Emission {
  LightElement *e;
  Bucket *bucket;
  XObject source;
  GV *sample;
  int32_t worker;
  SVPktRay *ray;
  LightSourcePacket *light;
  LightColorPacket *color;
  int32_t index;

  // The ray, source and colour packets all belong to the one sample vector, so they are looked up
  // once and filled again for every photon.
  Emission(LightElement *element, int32_t w, Bucket *b, XObject s, GV *v)
      : e(element), bucket(b), source(s), sample(v), worker(w), ray(SVRayPacket(v)),
        light((LightSourcePacket *)SVLightSourcePacket(v)),
        color((LightColorPacket *)SVLightColorPacket(v)), index(b->sampleCounter) {}

  /* Slot or column k belongs to this worker; after an abort none does (the walk ends fast). */
  bool Owns(int32_t k) const {
    // Worker 3 takes 3, 11, 19 and so on. A worker number outside 0..7 owns nothing.
    return worker >= 0 && worker < 8 && k % 8 == worker && !RenderAborted();
  }
  /* The cell's jitter pair, the bucket's counter set to the running index. */
  void Begin(float *ja, float *jb) {
    // The random pair follows the cell's index and not the worker, so the workers' cells stay
    // parts of one pattern as long as no trace moves the counter.
    bucket->sampleCounter = index;
    Jitter2(0, 0, (uint32_t)index, ja, jb);
  }
  void Next() { index++; }
  // Leaves the counter past the whole walk, so that the next user of this bucket does not repeat
  // the same numbers.
  void End() { bucket->sampleCounter = index; }

  // Has to be filled before Evaluate, whose shader reads it.
  void Source(const float point[3], const float direction[3], float distance) {
    memcpy(light->position, point, sizeof light->position);
    memcpy(light->direction, direction, sizeof light->direction);
    light->distance = distance;
  }
  void Ray(const float origin[3], const float direction[3]) {
    for (int k = 0; k < 3; k++) {
      ray->origin[k] = origin[k];
      ray->direction[k] = direction[k];
    }
  }
  /* The light source's shader fills "light.color" for "light.source". */
  void Evaluate() {
    // Without a source shader the colour packet keeps what it had.
    if (source)
      XCOM_METHOD(source, TBXSLICE_SLOT_Evaluate, TbxSliceEvaluateFunc)(source, sample);
  }
  /* Power scale: the colour's caustics word. */
  float Scale() const { return color->caustics; }
  // Called after Evaluate, since both the colour and Scale come from the packet it fills.
  void Power(const float colour[3], float factor) {
    for (int k = 0; k < 3; k++)
      ray->color[k] = colour[k] * factor;
  }
  /* The parametric coordinates of the photon's place on a light surface. */
  void Surface(float a, float b, float c) {
    SVPktPosition *p = SVPositionPacket(sample);
    if (p)
      p->oPos[0] = a, p->oPos[1] = b, p->oPos[2] = c;
  }
  void Trace() {
    RayEvaluate(bucket, sample);
    // Takes over numbers the trace used up; Next then steps past them.
    index = bucket->sampleCounter;
  }
};

/* base + X a + Y b + D c */
void Offset(const LightElement *e, const float base[3], float a, float b, float c, float out[3]) {
  // D is the light's direction, so a positive c moves the way the light shines.
  for (int k = 0; k < 3; k++)
    out[k] = base[k] + e->axisX[k] * a + e->axisY[k] * b + e->direction[k] * c;
}

/* The cosine-weighted direction about the aim of the pair (x, y). */
void AimedCosine(const LightElement *e, float x, float y, float out[3]) {
  // The cosine to the aim is sqrt(1 - y): y = 0 goes straight along it, y = 0.75 gives 0.5, or 60
  // degrees, and y = 1 leaves sideways.
  const float up = sqrtf(fmaxf(0.0f, 1.0f - y)), side = sqrtf(fmaxf(0.0f, y));
  const float zero[3] = {0, 0, 0};
  Offset(e, zero, cosf(2.0f * kPi * x) * side, sinf(2.0f * kPi * x) * side, up, out);
  Normalise(out);
}

int32_t GridSide(int32_t count) {
  // 100 photons give a side of 10, and 0 still gives 1. For a count that is not a square, n * n
  // differs from it, so the emitters divide the power by n * n and not by count.
  const int32_t n = Fnint(sqrtf((float)(count > 0 ? count : 0)));
  return n > 1 ? n : 1;
}

void SunEmit(LightElement *e, int32_t count, int32_t worker, Bucket *bucket, XObject source,
             GV *sample) {
  const SunLightRec *p = Priv<SunLightRec>(e);
  Emission m(e, worker, bucket, source, sample);
  const int32_t n = GridSide(count);
  const uint32_t farBits = 0x5A0E1BCAu;
  float far, back[3];
  memcpy(&far, &farBits, sizeof far);
  for (int k = 0; k < 3; k++)
    back[k] = -e->direction[k];
  // All rays of the sun are parallel and share one colour, so the shader is run once, before the
  // loop.
  m.Source(back, e->direction, far);
  m.Evaluate();
  float power[3];
  // The total that SunQuality states, divided over the cells. Scale reads the packet that Evaluate
  // has just filled.
  const float factor = 4.0f * e->radiance * p->mapSize * p->mapSize / (float)(n * n) * m.Scale();
  for (int k = 0; k < 3; k++)
    power[k] = m.color->color[k] * factor;
  for (int32_t r = 0; r < n; r++)
    for (int32_t c = 0; c < n; c++, m.Next()) {
      // Columns are shared out, so each worker has cells in every row: with n = 10 worker 0 takes
      // columns 0 and 8.
      if (!m.Owns(c))
        continue;
      float ja, jb, origin[3];
      m.Begin(&ja, &jb);
      // Maps the cell to -mapSize .. mapSize: n = 2, r = 1 and ja = 0.5 give half of mapSize.
      const float a = (((ja + (float)r) / (float)n) * 2.0f - 1.0f) * p->mapSize;
      const float b = ((((float)c + jb) / (float)n) * 2.0f - 1.0f) * p->mapSize;
      Offset(e, e->position, a, b, 0.0f, origin);
      // The trace works on this same ray packet, so origin, direction and power are set again for
      // every photon.
      m.Ray(origin, e->direction);
      m.Power(power, 1.0f);
      m.Trace();
    }
  m.End();
}

void PointEmit(LightElement *e, int32_t count, int32_t worker, Bucket *bucket, XObject source,
               GV *sample) {
  Emission m(e, worker, bucket, source, sample);
  const float photons = count > 0 ? (float)count : 0.0f;
  // With about pi times as many steps round as bands, a cell is as wide in angle as it is high in
  // z: 314 photons give about 10 bands of 31.
  int32_t strata = Fnint(sqrtf(photons / kPi));
  strata = strata > 1 ? strata : 1;
  // A count of 0 gives no steps, so the loop never runs and its divisions by n are not reached.
  const int32_t n = Fnint(photons / (float)strata);
  for (int32_t j = 0; j < strata; j++)
    for (int32_t k = 0; k < n; k++, m.Next()) {
      if (!m.Owns(k))
        continue;
      float ja, jb;
      m.Begin(&ja, &jb);
      const float phi = ((float)k + jb) * 2.0f * kPi / (float)n;
      const float z = (ja + (float)j) / (float)strata * 2.0f - 1.0f;
      const float s = sqrtf(fmaxf(0.0f, 1.0f - z * z));
      // Given in world axes without turning, since a full sphere looks the same in any frame.
      const float direction[3] = {cosf(phi) * s, sinf(phi) * s, z};
      m.Source(e->position, direction, 1.0f);
      m.Ray(e->position, direction);
      // Run for each photon, as the colour may change with the direction.
      m.Evaluate();
      m.Power(m.color->color, e->radiance * 4.0f * kPi / (float)(strata * n) * m.Scale());
      m.Trace();
    }
  m.End();
}

/* The cone kinds: n x n cells of a disc mapped onto the cone of halfCone. */
template <class Power>
void ConeEmit(Emission &m, int32_t count, float halfCone, Power power) {
  LightElement *e = m.e;
  const int32_t n = GridSide(count);
  for (int32_t r = 0; r < n; r++)
    for (int32_t c = 0; c < n; c++, m.Next()) {
      if (!m.Owns(c))
        continue;
      float ja, jb;
      m.Begin(&ja, &jb);
      float x = (ja + (float)r) / (float)n, y = ((float)c + jb) / (float)n;
      SquareToCircle(&x, &y);
      // The angle grows in step with the distance from the disc's centre: a half cone of 0.8 and a
      // distance of 0.5 give 0.4.
      const float theta = halfCone * sqrtf(x * x + y * y), phi = atan2f(x, y);
      float direction[3];
      const float st = sinf(theta), ct = cosf(theta);
      for (int k = 0; k < 3; k++)
        direction[k] = e->direction[k] * ct + e->axisX[k] * st * cosf(phi) + e->axisY[k] * st * sinf(phi);
      Normalise(direction);
      m.Source(e->position, direction, 1.0f);
      m.Ray(e->position, direction);
      m.Evaluate();
      // Called only after Evaluate, because the callbacks read the colour packet.
      power(m, n);
      m.Trace();
    }
  m.End();
}

void SpotEmit(LightElement *e, int32_t count, int32_t worker, Bucket *bucket, XObject source,
              GV *sample) {
  const SpotLightRec *p = Priv<SpotLightRec>(e);
  Emission m(e, worker, bucket, source, sample);
  ConeEmit(m, count, p->halfCone, [&](Emission &q, int32_t n) {
    // The cone's solid angle times the radiance, divided over the cells. The soft edge comes in
    // through the colour, which SpotIlluminate has already scaled.
    q.Power(q.color->color,
            e->radiance * 2.0f * kPi * (1.0f - p->cosOuter) / (float)(n * n) * q.Scale());
  });
}

void PhotometricEmit(LightElement *e, int32_t count, int32_t worker, Bucket *bucket,
                     XObject source, GV *sample) {
  const PhotometricLightRec *p = Priv<PhotometricLightRec>(e);
  Emission m(e, worker, bucket, source, sample);
  // One evaluation straight along the aim supplies the colour; in the loop only the intensity is
  // taken from each photon's own evaluation.
  m.Source(e->position, e->direction, 1.0f);
  m.Evaluate();
  // Must be the same side that ConeEmit works out from count, or the shares would not add up; this
  // is why the callback leaves its n unused.
  const int32_t n = GridSide(count);
  float factor[3];
  const float f = 2.0f * kPi * (1.0f - p->cosOuter) / (float)(n * n) * m.Scale();
  for (int k = 0; k < 3; k++)
    factor[k] = m.color->color[k] * f;
  ConeEmit(m, count, p->halfCone,
           [&](Emission &q, int32_t) { q.Power(factor, q.color->intensity); });
}

/* The flat shapes (area, portal): Poisson-disk places on the shape, cosine-weighted about the aim. */
void FlatEmit(Emission &m, int32_t count, int32_t shape, float width, float height, float area) {
  LightElement *e = m.e;
  for (int32_t i = 0; i < count; i++, m.Next()) {
    if (!m.Owns(i))
      continue;
    float ja, jb, ox, oy, x, y, x2, y2;
    // The jitter pair is not used, but the call is needed: it sets the bucket's counter.
    m.Begin(&ja, &jb);
    // The offset changes only every 16384 slots, so slots 0 to 16383 share one and slot 20000 uses
    // the second.
    PoissonDiskSample(i / 16384, &ox, &oy);
    PoissonDiskOffsetSample(i, ox, oy, &x, &y);
    float a, b;
    if (shape == 1) {
      a = x, b = y;
      SquareToCircle(&a, &b);
    } else {
      a = 2.0f * x - 1.0f, b = 2.0f * y - 1.0f;
    }
    // Brings the pair to -0.5 .. 0.5, the same shape units that RectSample returns as local, and
    // the form that Surface stores.
    a *= 0.5f, b *= 0.5f;
    float origin[3], direction[3];
    Offset(e, e->position, width * a, height * b, 0.0f, origin);
    // Runs through the sequence backwards, so that a photon's direction is not tied to its place;
    // the two pairs coincide only at the slot where i equals count - i.
    PoissonDiskOffsetSample(count - i, ox, oy, &x2, &y2);
    AimedCosine(e, x2, y2, direction);
    m.Surface(a, b, 0.0f);
    m.Source(origin, direction, 1.0f);
    m.Ray(origin, direction);
    m.Evaluate();
    // Radiance 1, area 2 and 1000 photons give about 0.0063 each. count cannot be 0 inside the
    // loop.
    m.Power(m.color->color, m.Scale() * (e->radiance * area * kPi / (float)count));
    m.Trace();
  }
  m.End();
}

void AreaEmit(LightElement *e, int32_t count, int32_t worker, Bucket *bucket, XObject source,
              GV *sample) {
  const AreaLightRec *p = Priv<AreaLightRec>(e);
  Emission m(e, worker, bucket, source, sample);
  FlatEmit(m, count, p->shape, p->width, p->height, p->area);
}

void PortalEmit(LightElement *e, int32_t count, int32_t worker, Bucket *bucket, XObject source,
                GV *sample) {
  const PortalLightRec *p = Priv<PortalLightRec>(e);
  Emission m(e, worker, bucket, source, sample);
  FlatEmit(m, count, p->shape, p->width, p->height, p->area);
}

/*
** The cosine-weighted direction of the pair (x, y) about a surface
** normal: the hemisphere about +Z turned by the normal's pitch about X,
** then by its heading about Y.
*/
void CosineAbout(const float normal[3], float x, float y, float out[3]) {
  const float heading = atan2f(normal[0], normal[2]);
  // Pitch has the opposite sign to the normal's Y: for (0, 1, 0) it is -pi/2, and the local
  // direction (0, 0, 1) comes out as (0, 1, 0). The limits keep asinf from NaN after rounding.
  const float pitch = asinf(fmaxf(-1.0f, fminf(1.0f, -normal[1])));
  const float side = sqrtf(fmaxf(0.0f, y));
  const float l[3] = {cosf(2.0f * kPi * x) * side, sinf(2.0f * kPi * x) * side,
                      sqrtf(fmaxf(0.0f, 1.0f - y))};
  const float cp = cosf(pitch), sp = sinf(pitch), ch = cosf(heading), sh = sinf(heading);
  // Pitch has to be applied before heading, since the heading is measured about the fixed Y axis.
  const float t[3] = {l[0], l[1] * cp - l[2] * sp, l[1] * sp + l[2] * cp};
  out[0] = t[0] * ch + t[2] * sh, out[1] = t[1], out[2] = -t[0] * sh + t[2] * ch;
  Normalise(out);
}

/*
** The cylinder: Poisson-disk places on its side, each photon cosine-weighted
** about the side's normal there.  The place (0.5, 0.5) is the centre, whose
** normal is taken as +Z.
*/
void CylinderEmit(LightElement *e, int32_t count, int32_t worker, Bucket *bucket, XObject source,
                  GV *sample) {
  const CylinderLightRec *p = Priv<CylinderLightRec>(e);
  Emission m(e, worker, bucket, source, sample);
  for (int32_t i = 0; i < count; i++, m.Next()) {
    if (!m.Owns(i))
      continue;
    float ja, jb, ox, oy, x, y, x2, y2;
    m.Begin(&ja, &jb);
    Jitter2(0, 0, (uint32_t)(i / 16384), &ox, &oy);
    PoissonDiskOffsetSample(i, ox, oy, &x, &y);
    float a = 0.0f, b = 0.0f, h = 0.0f, origin[3], normal[3] = {0, 0, 1};
    if (!Middle(x, y)) {
      const float phi = 2.0f * kPi * x;
      a = p->radius * cosf(phi), b = p->radius * sinf(phi), h = (y - 0.5f) * p->length;
      Offset(e, e->position, a, b, h, origin);
      float axis[3];
      // The point of the axis level with the origin; the difference gives a radial normal without
      // any part along the cylinder.
      Offset(e, e->position, 0.0f, 0.0f, h, axis);
      for (int k = 0; k < 3; k++)
        normal[k] = origin[k] - axis[k];
      Normalise(normal);
    } else {
      memcpy(origin, e->position, sizeof origin);
    }
    PoissonDiskOffsetSample(count - i, ox, oy, &x2, &y2);
    float direction[3];
    CosineAbout(normal, x2, y2, direction);
    // These are real lengths along the light's axes, unlike the -0.5 .. 0.5 of the flat shapes.
    m.Surface(a, b, h);
    m.Source(origin, direction, 1.0f);
    m.Ray(origin, direction);
    m.Evaluate();
    m.Power(m.color->color, m.Scale() * (e->radiance * p->area * kPi / (float)count));
    m.Trace();
  }
  m.End();
}

/*
** The mesh light: Poisson-disk pairs pick a triangle by area and a place
** on it, as the light's samples do; each photon is cosine-weighted about
** the triangle's normal.  Without triangles every photon leaves the
** light's position (normal +Z).
*/
void MeshLightEmit(LightElement *e, int32_t count, int32_t worker, Bucket *bucket, XObject source,
                   GV *sample) {
  const MeshLightRec *p = Priv<MeshLightRec>(e);
  Emission m(e, worker, bucket, source, sample);
  // Worked out before the loop, so the divisor is kept from 0 here.
  const float factor = e->radiance * p->totalArea * kPi / (float)(count > 0 ? count : 1);
  for (int32_t i = 0; i < count; i++, m.Next()) {
    if (!m.Owns(i))
      continue;
    float ja, jb, ox, oy, x, y, x2, y2, a, b;
    m.Begin(&ja, &jb);
    Jitter2(0, 0, (uint32_t)(i / 16384), &ox, &oy);
    PoissonDiskOffsetSample(i, ox, oy, &x, &y);
    float origin[3], local[3] = {0, 0, 0}, normal[3] = {0, 0, 1};
    memcpy(origin, e->position, sizeof origin);
    // Returns NULL when there is no triangle to pick; origin, local and normal then keep the
    // values set above.
    const MeshLightTriangle *t = MeshLightPick(p, x, y, &a, &b);
    if (t) {
      float cross[3];
      for (int k = 0; k < 3; k++)
        local[k] = t->p0[k] + t->e1[k] * a + t->e2[k] * b;
      // The cross product of the two edges is the triangle's normal in the mesh's own space; its
      // length does not matter, as it is normalised after the turn.
      cross[0] = t->e1[1] * t->e2[2] - t->e1[2] * t->e2[1];
      cross[1] = t->e1[2] * t->e2[0] - t->e1[0] * t->e2[2];
      cross[2] = t->e1[0] * t->e2[1] - t->e1[1] * t->e2[0];
      for (int k = 0; k < 3; k++) {
        // Direction is the light's -Z, so the Z part is subtracted. The axes have length 1, so the
        // scale has to be put back by hand.
        origin[k] += e->axisX[k] * local[0] * p->scaleX + e->axisY[k] * local[1] * p->scaleY -
                     e->direction[k] * local[2] * p->scaleZ;
        normal[k] = e->axisX[k] * cross[0] + e->axisY[k] * cross[1] - e->direction[k] * cross[2];
      }
      Normalise(normal);
    }
    PoissonDiskOffsetSample(count - i, ox, oy, &x2, &y2);
    float direction[3];
    CosineAbout(normal, x2, y2, direction);
    // Given in the mesh's own space, before the scale, unlike the origin.
    m.Surface(local[0], local[1], local[2]);
    m.Source(origin, direction, 1.0f);
    m.Ray(origin, direction);
    m.Evaluate();
    m.Power(m.color->color, m.Scale() * factor);
    m.Trace();
  }
  m.End();
}

/* A kind's "light source" layer: its evaluation calls the kind's illumination directly (and
   does nothing without a sample). */
template <void (*Illuminate)(LightElement *, GV *)> void IlluminateLayer(void *data, GV *sample, int32_t) {
  // data is the element that LightShaderLayers attached to the layer.
  if (sample)
    Illuminate((LightElement *)data, sample);
}
template <void (*Illuminate)(LightElement *, GV *)>
const LShaderLayerFuncs kIlluminate = {NULL, IlluminateLayer<Illuminate>, NULL, NULL, NULL, NULL};

}  // namespace

// Entries go by position: size, channel reading, init, illumination, sampling, surface, photons,
// quality, channel change, private free. NULL is fine for the hooks whose callers test for it; the
// illumination table is used untested.
const LightTypeHandlers kSunHandlers = {sizeof(SunLightRec), SunRead, NULL, &kIlluminate<SunIlluminate>,
                                        SunSample, SunSurface, SunEmit, SunQuality,
                                        SunChanged, NULL};
const LightTypeHandlers kPointHandlers = {sizeof(PointLightRec), PointRead, NULL, &kIlluminate<PointIlluminate>,
                                          PointSample, PointSurface, PointEmit, PointQuality,
                                          KindChanged<47, 48>, NULL};
// The range must cover the kind's own channels. One left out sets no flag here, and the light
// would not follow its changes.
const LightTypeHandlers kSpotHandlers = {sizeof(SpotLightRec), SpotRead, NULL, &kIlluminate<SpotIlluminate>,
                                         SpotSample, SpotSurface, SpotEmit, SpotQuality,
                                         KindChanged<47, 52>, NULL};
const LightTypeHandlers kAreaHandlers = {sizeof(AreaLightRec), AreaRead, NULL, &kIlluminate<AreaIlluminate>,
                                         AreaSample, AreaSurface, AreaEmit, AreaQuality,
                                         KindChanged<47, 49>, NULL};
const LightTypeHandlers kCylinderHandlers = {
    sizeof(CylinderLightRec), CylinderRead, NULL, &kIlluminate<CylinderIlluminate>,
    CylinderSample, CylinderSurface, CylinderEmit, CylinderQuality,
    KindChanged<47, 48>, NULL};
/* The dome emits no photons and has no surface. */
const LightTypeHandlers kDomeHandlers = {sizeof(DomeLightRec), DomeRead, NULL, &kIlluminate<DomeIlluminate>,
                                         DomeSample, NULL, NULL, DomeQuality,
                                         KindChanged<47, 48>, NULL};
// The one kind here with an init hook, which LightElementNew calls after the channels are read.
const LightTypeHandlers kMeshHandlers = {
    sizeof(MeshLightRec), MeshLightReadChannels, MeshLightInit, &kIlluminate<MeshLightIlluminate>,
    MeshLightSample, MeshLightSurface, MeshLightEmit, MeshLightQuality,
    MeshLightChanged, MeshLightFree};
const LightTypeHandlers kPortalHandlers = {
    sizeof(PortalLightRec), PortalRead, NULL, &kIlluminate<PortalIlluminate>,
    PortalSample, PortalSurface, PortalEmit, PortalQuality,
    KindChanged<47, 50>, NULL};
// Needs a free hook because its record owns an image and a MIP map; ElementFree itself only
// returns the record's memory.
const LightTypeHandlers kPhotometricHandlers = {
    sizeof(PhotometricLightRec), PhotometryRead, NULL, &kIlluminate<PhotometryIlluminate>,
    PhotometrySample, PhotometricSurface, PhotometricEmit, PhotometryQuality,
    PhotometryChanged, PhotometryFree};

/* LightKindPlaced: see rlightint.h.  The spot, the sun and the photometric light scale the
** colour the layers before them wrote; the portal traces a ray. */
int32_t LightKindPlaced(const LightTypeHandlers *handlers) {
  // Kinds are told apart by the address of their table. A new kind belongs here only if its
  // illumination does not build on the colour already in the packet; LightShaderLayers turns the
  // answer into LSHADERf_PLACED.
  return handlers == &kPointHandlers || handlers == &kAreaHandlers || handlers == &kCylinderHandlers ||
         handlers == &kDomeHandlers || handlers == &kMeshHandlers;
}
