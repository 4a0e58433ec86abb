/*
** Volume density samples: the density, colour and opacity of a volume at
** one march position, for a bounding primitive (its shape profile, the
** element's animated texture layers and gradients) or inside a surface-
** bounded element (a falloff by the distance to the bounding surfaces),
** and the primitive density profile the marches and point queries share.
**
** Threads: per worker and per ray; the sample vector and march state are
** the caller's, the element and primitives are only read.  The sample's
** positions are restored before every return.
*/
#include <math.h>
#include <string.h>

#include <brevik/iutils.h>
#include <brevik/matrix.h>
#include <brevik/matrix4.h>
#include <brevik/ord.h>
#include <brevik/polytest.h>
#include <talmor/grad.h>
#include <talmor/raytrace.h>
#include <talmor/render_records.h>
#include <talmor/rndr.h>
#include <talmor/tblx.h>

#include "rvolume/rvolumeint.h"

namespace {

const double kPi = 3.14159265358979323846;

float Clampf(float v, float lo, float hi) { return v < lo ? lo : v > hi ? hi : v; }

/*
** The falloff bias b (1 - falloff, 0..1) applied to a profile value x in
** 0..1: x / ((1 / b - 2)(1 - x) + 1), x itself at b 0.5 and where x is 0.
** At its ends the curve is taken as its limit, since the quotient is not
** finite there: no falloff (b 1) is x / x, so 1 wherever x > 0 (the float
** sum 1 - (1 - x) is 0 for a tiny x); a full falloff (b 0) gives 0 below
** x 1 and 1 at it (infinity times 0 there).
*/
template <typename T>
T Biased(T x, T b) {
  if (b == T(0.5) || !(x > T(0)))
    return x;
  if (b >= T(1))
    return T(1);
  if (b <= T(0))
    return x >= T(1) ? T(1) : T(0);
  return x / (T(1) + (T(1) / b - T(2)) * (T(1) - x));
}

/* The positions a density sample writes, kept to be put back. */
struct SavedPosition {
  SVPktPosition *packet;
  double wPos[3], oPos[3];
  void Save(SVPktPosition *p) {
    packet = p;
    if (p)
      memcpy(wPos, p->wPos, sizeof wPos), memcpy(oPos, p->oPos, sizeof oPos);
  }
  void Restore() const {
    if (packet)
      memcpy(packet->wPos, wPos, sizeof wPos), memcpy(packet->oPos, oPos, sizeof oPos);
  }
};

/* The density texture at the position packet's current value: its two values. */
void TextureValues(VSample *s, float *t, float *t2) {
  *t = 1.0f, *t2 = 1.0f;
  if (!s->evalDensity || !s->densityTexture)
    return;
  SVPktDensity *d = s->densityPkt;
  if (d)
    d->volDensity = 0.0f, d->densityB = 0.0f;
  s->densityTexture(s->shadeData, s->vector);
  if (d)
    *t = d->volDensity, *t2 = d->densityB;
}

void SetTexturePosition(VSample *s, const double obj[3], const double world[3], double scale,
                        int32_t layer, float lift, float random) {
  SVPktPosition *p = s->position;
  if (!p)
    return;
  for (int k = 0; k < 3; k++) {
    double o = obj[k] * scale, w = world[k];
    if (s->texScale != 0.0f)
      o /= s->texScale, w /= s->texScale;
    if (k == 2)
      o += lift;
    if (s->offset)
      o += (layer + random) * 1024.0, w += (layer + random) * 1024.0;
    p->oPos[k] = o, p->wPos[k] = w;
  }
}

/* Opacity and colour from the volume packet the colour shader filled (1 without one). */
void ShadeSample(VSample *s, VolumeSample *out, double d, const double rgb[3],
                 const float primColor[3], double lightDensity) {
  const SVPktVolume *v = s->volume;
  for (int k = 0; k < 3; k++) {
    const double absorption = v ? v->volAbsorption * v->volAbsorptionColor[k] : 1.0;
    const double scattering = v ? v->volScattering * v->volScatteringColor[k] : 1.0;
    out->opacity[k] = absorption * d;
    out->color[k] = scattering * lightDensity * rgb[k] * (primColor ? primColor[k] : 1.0f);
  }
}

/*
** The distance along dir from p to the first of the surfaces (in list order)
** that the ray meets beyond the offset, or -1.  The probe is traced one level
** below the sample, against one surface at a time.
*/
float Probe(VSample *s, const Ord *surfaces, const double p[3], const double dir[3], float offset) {
  const double len = sqrt(dir[0] * dir[0] + dir[1] * dir[1] + dir[2] * dir[2]);
  SVPktGeometry *geo = s->vector ? SVGeometryPacket(s->vector) : NULL;
  if (!(len > 1e-12) || !s->bucket || !geo)
    return -1.0f;
  GV *level = RayPush(s->bucket);
  if (!level)
    return -1.0f;
  SVPktRay *ray = SVRayPacket(level);
  GeoSurface *own = geo->surface;
  float found = -1.0f;
  for (uint32_t i = 0; i < surfaces->count && found < 0; i++) {
    geo->surface = (GeoSurface *)surfaces->elements[i];
    for (int k = 0; k < 3; k++)
      ray->origin[k] = p[k], ray->direction[k] = (float)(dir[k] / len);
    ray->rayFlags = 0x8000129u;
    ray->nearDistance = 0.0f;
    ray->farDistance = 1e16f;
    const float t = RayEvaluate(s->bucket, level);
    if (t > offset)
      found = t;
  }
  geo->surface = own;
  RayPop(s->bucket);
  return found;
}

/*
** The surface falloff outside a self-shadow march: the nearer end of the
** interval, or the nearest bounding surface that up to five probes find
** (the last winner and its reverse, the interpolated normal, that normal
** across the ray and its reverse), in units of srfRad, clamped to 0..1.
*/
float SurfaceFalloff(VolumeElt *e, VSample *s, const VolumeSurfInterval *iv, float t) {
  const double rad = e->srfRad;
  double best = fmin(s->dist - iv->entry, iv->exit - s->dist);
  const Ord *surfaces = e->matched;
  if (surfaces && surfaces->count > 0 && s->bucket) {
    const double p[3] = {s->pos[0], s->pos[1], s->pos[2]};
    const float offset = s->position ? fabsf(s->position->bias) : 0.0f;
    const double *rd = NULL;
    double rayDir[3] = {0, 0, 0};
    if (s->ray)
      rayDir[0] = s->ray->direction[0], rayDir[1] = s->ray->direction[1],
      rayDir[2] = s->ray->direction[2], rd = rayDir;
    double normal[3], across[3];
    for (int k = 0; k < 3; k++)
      normal[k] = iv->entryNormal[k] + (iv->exitNormal[k] - iv->entryNormal[k]) * t;
    const double along = rd ? normal[0] * rd[0] + normal[1] * rd[1] + normal[2] * rd[2] : 0.0;
    for (int k = 0; k < 3; k++)
      across[k] = normal[k] - along * (rd ? rd[k] : 0.0);
    const double last[3] = {s->probeDir[0], s->probeDir[1], s->probeDir[2]};
    const double probes[5][3] = {{last[0], last[1], last[2]},
                                 {-last[0], -last[1], -last[2]},
                                 {normal[0], normal[1], normal[2]},
                                 {across[0], across[1], across[2]},
                                 {-across[0], -across[1], -across[2]}};
    int32_t winner = -1, hit0 = 0, hit3 = 0;
    for (int32_t i = 0; i < 5; i++) {
      if ((i == 1 && hit0) || (i == 4 && hit3))
        continue;
      const float d = Probe(s, surfaces, p, probes[i], offset);
      if (d < 0)
        continue;
      if (i == 0)
        hit0 = 1;
      if (i == 3)
        hit3 = 1;
      if (d < best)
        best = d, winner = i;
    }
    if (winner >= 0) {
      const double *w = probes[winner];
      const double l = sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);
      for (int k = 0; k < 3; k++)
        s->probeDir[k] = (float)(w[k] / l);
    }
  }
  const float f = Clampf((float)(best / rad), 0.0f, 1.0f);
  s->lastFalloff = f;
  return f;
}

}  // namespace

/* VolumeInputValue: the input's value at the sample (its slot 5), 0 without one. */
float VolumeInputValue(XObject input, GV *vector) {
  float value[4] = {0, 0, 0, 0};
  if (input && vector)
    XCOM_METHOD(input, TXFX_SLOT_GET, TextureEffectGetMethod)(input, vector, value, NULL);
  return value[0];
}

/* VolumeBoxContains: 1 when the point lies in the box (bounds included). */
int32_t VolumeBoxContains(const float point[3], const float box[6]) {
  for (int k = 0; k < 3; k++)
    if (point[k] < box[k] || point[k] > box[k + 3])
      return 0;
  return 1;
}

/* VolumeCollectPrimitive: appends the primitive to the list (an Ord); 0 to go on. */
int32_t VolumeCollectPrimitive(void *list, const void *primitive) {
  OrdAppend((Ord *)list, (void *)primitive);
  return 0;
}

/*
** VolumePrimFalloff: the profile of the primitive at a point of its local
** space, 0..1, with the soft width of the sphere's rim and the element's
** bias and cumulus flattening.
*/
float VolumePrimFalloff(VolumeElt *elt, VolumePrim *prim, PrimObj *solid, const float p[3],
                        float soft) {
  const float z = prim ? prim->size : 0.0f;
  const int32_t type = solid ? PrimObjType(solid) : -1;
  float c;
  if (type == PRIM_SPHERE || type == PRIM_CONE) {
    const float r = z != 0.0f ? sqrtf(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]) : 0.0f;
    c = 1.0f - r;
    if (r < 1.0f && r + soft > 1.0f)
      c = c * c / soft;
  } else if (type == PRIM_CUBE) {
    const float m = fmaxf(fabsf(p[0]), fmaxf(fabsf(p[1]), fabsf(p[2])));
    c = 1.0f - (z != 0.0f ? Clampf(m, 0.0f, 1.0f) : 0.0f);
  } else if (type == PRIM_CYLINDER) {
    double radius = 0.0, zmax = 0.0;
    PCylinderSize(solid, &radius, &zmax);
    c = radius > 0 ? 1.0f - Clampf((float)(sqrt(p[0] * p[0] + p[1] * p[1]) / radius), 0.0f, 1.0f)
                   : 1.0f;
  } else {
    c = 0.0f;
  }
  if (elt && elt->geoType == VOLGEO_CUMULUS && p[1] < 0.0f)
    c = c + 5.0f * c * p[1];
  c = Clampf(c, 0.0f, 1.0f);
  return Biased(c, elt ? (float)elt->bias : 0.5f);
}

/*
** SpriteSample: the sprite image colour of a slice primitive at image
** coordinates uv, written over rgba (whose alpha the caller presets); the
** result is the alpha.  The slice's random value picks the clip record
** (trunc(count x random), held to the records); its colour-range
** gradients, when it has them, multiply the colour and alpha.  Outside
** [0, 1) an image gives 0.  Without clip records: 0, nothing written.
*/
float SpriteSample(VolumeElt *elt, VolumePrim *prim, const float uv[2], float rgba[4]) {
  if (!elt || !prim || elt->clipCount <= 0 || !elt->clips)
    return 0.0f;
  int32_t i = (int32_t)((float)elt->clipCount * prim->random);
  i = i < 0 ? 0 : i >= elt->clipCount ? elt->clipCount - 1 : i;
  const VolumeClip *c = &elt->clips[i];
  float mult[4] = {1, 1, 1, 1};
  if (c->range[0])
    for (int k = 0; k < 4; k++)
      mult[k] = c->range[k] ? (float)GradStackEvaluate(c->range[k], prim->random) : 1.0f;
  if (c->image) {
    rgba[3] = 0.0f;
    if (!(uv[0] >= 0.0f && uv[0] < 1.0f && uv[1] >= 0.0f && uv[1] < 1.0f))
      return 0.0f;
    ImageGetPixelBlend(c->image, uv[0], uv[1], c->width, c->height, rgba);
  }
  if (elt->lumDens && !elt->billboard)
    rgba[3] *= 0.3f * rgba[0] + 0.59f * rgba[1] + 0.11f * rgba[2];
  for (int k = 0; k < 4; k++)
    rgba[k] *= mult[k];
  if (rgba[3] < 0.008f)
    rgba[3] = 0.0f;
  return rgba[3];
}

/*
** VolumePrimDensity: 1 with the sample's colour and opacity filled, 0 when
** the density at the position is 0 or less.  The position packet's world
** and object positions are restored before it returns.
*/
int32_t VolumePrimDensity(XObject voxel, VolumePrim *prim, GV *vector, VolumeSample *sample,
                          VSample *s) {
  VolumeElt *e = s->element;
  PrimObj *solid = prim->solid;
  SavedPosition saved;
  saved.Save(s->position);
  /* 1. The sample in the primitive's frame, in units of its size. */
  Vector centre;
  PrimObjPos(solid, &centre);
  if (s->motionTime > 0.0f) {
    Vector v;
    PrimObjVel(solid, &v);
    centre.x += v.x * s->motionTime, centre.y += v.y * s->motionTime;
    centre.z += v.z * s->motionTime;
  }
  Vector d = {s->pos[0] - centre.x, s->pos[1] - centre.y, s->pos[2] - centre.z}, local = d;
  if (PrimObjRotated(solid))
    MatrixMultiply(&local, PrimObjIXfrm(solid), &d);
  const double size = prim->size != 0.0f ? prim->size : 1.0;
  const double obj[3] = {local.x / size, local.y / size, local.z / size};
  const double world[3] = {s->pos[0], s->pos[1], s->pos[2]};
  if (s->position)
    memcpy(s->position->oPos, obj, sizeof obj), memcpy(s->position->wPos, world, sizeof world);
  /* 2. The primitive's values for the shaders. */
  if (s->particle) {
    s->particle->age = prim->time, s->particle->ID = prim->random;
    s->particle->length = prim->third, s->particle->dissolve = prim->dissolve;
  }
  /* 3, 4. The shape density. */
  if (s->evalDensity) {
    if (voxel) {
      float at[3] = {s->pos[0], s->pos[1], s->pos[2]}, values[3] = {0, 0, 0};
      if (e) {
        Vector in = {at[0], at[1], at[2]}, out;
        Matrix4Multiply(&out, &e->voxelIXfrm, &in);
        at[0] = (float)out.x, at[1] = (float)out.y, at[2] = (float)out.z;
      }
      typedef KxResult (*VoxelSampleFunc)(XObject, const float *, int32_t, float *);
      XCOM_METHOD(voxel, 7, VoxelSampleFunc)(voxel, at, -1, values);
      s->sampleDensity = values[0];
      if (s->fluid)
        s->fluid->fluPressure = values[1], s->fluid->fluTemperature = values[2];
    } else {
      const float p[3] = {(float)obj[0], (float)obj[1], (float)obj[2]};
      const float soft = (float)(s->step / size);
      VolumeFalloffFunc profile =
          s->context && s->context->falloff ? s->context->falloff : VolumePrimFalloff;
      s->sampleDensity = profile(e, prim, solid, p, soft);
    }
  }
  if (s->sampleDensity <= 0.0f) {
    saved.Restore();
    return 0;
  }
  if (s->billboard)
    s->sampleDensity = 1.0f;
  /* 5. Sprite images. */
  double rgb[3] = {1, 1, 1};
  float alpha = 1.0f;
  if (s->spriteMode == 2 && s->context && s->context->sprite) {
    Vector a = {obj[0], obj[1], obj[2]}, turned;
    MatrixMultiply(&turned, PrimObjXfrm(solid), &a);
    double w[3] = {s->camera[0] - s->pos[0], s->camera[1] - s->pos[1], s->camera[2] - s->pos[2]};
    const double wl = sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);
    if (wl > 0)
      w[0] /= wl, w[1] /= wl, w[2] /= wl;
    double up[3] = {s->cameraUp[0], s->cameraUp[1], s->cameraUp[2]};
    const double along = up[0] * w[0] + up[1] * w[1] + up[2] * w[2];
    for (int k = 0; k < 3; k++)
      up[k] -= along * w[k];
    const double ul = sqrt(up[0] * up[0] + up[1] * up[1] + up[2] * up[2]);
    if (ul > 0)
      up[0] /= ul, up[1] /= ul, up[2] /= ul;
    const double side[3] = {w[1] * up[2] - w[2] * up[1], w[2] * up[0] - w[0] * up[2],
                            w[0] * up[1] - w[1] * up[0]};
    const float uv[2] = {
        (float)(0.5 - 0.707 * (side[0] * turned.x + side[1] * turned.y + side[2] * turned.z)),
        (float)(0.5 - 0.707 * (up[0] * turned.x + up[1] * turned.y + up[2] * turned.z))};
    float rgba[4] = {1, 1, 1, 1};
    s->context->sprite(e, prim, uv, rgba);
    alpha = rgba[3] - (1.0f - Clampf(s->level, 0.0f, 1.0f));
    if (alpha == 0.0f) {
      saved.Restore();
      return 0;
    }
    for (int k = 0; k < 3; k++)
      rgb[k] = rgba[k] * prim->color[k];
  }
  /* 6. Texture layers. */
  const float time = prim->time;
  const int32_t fx = s->textureFX;
  const int32_t crossFade = fx == 2 || fx == 4;
  const int32_t layers = crossFade && s->fxSpeed != 0.0f ? 2 : 1;
  double unit[3] = {obj[0], obj[1], obj[2]};
  if (fx == 4) {
    const double l = sqrt(unit[0] * unit[0] + unit[1] * unit[1] + unit[2] * unit[2]);
    if (l > 0)
      unit[0] /= l, unit[1] /= l, unit[2] /= l;
  }
  double t = 0.0, t2 = 0.0, weights = 0.0;
  for (int32_t layer = 0; layer < layers; layer++) {
    double w = 1.0, scale = 1.0;
    if (crossFade) {
      const double tt = time * s->fxSpeed + (layer ? 0.5 : 0.0);
      const double f = tt - floor(tt);
      scale = 1.0 / (f + 1.0);
      w = (cos((2.0 * f - 1.0) * kPi) + 1.0) / 2.0;
      if (layers == 1)
        w = 1.0;
    }
    const float lift = fx == 1 ? time * s->fxSpeed : 0.0f;
    SetTexturePosition(s, fx == 4 ? unit : obj, world, scale, layer, lift, prim->random);
    float a, b;
    TextureValues(s, &a, &b);
    t += w * a, t2 += w * b, weights += w;
  }
  if (weights > 0)
    t /= weights, t2 /= weights;
  /* 7. The density gradient. */
  const double g = e && e->densGrad
                       ? GradStackEvaluate(e->densGrad, VolumeInputValue(e->densEffect, vector))
                       : 1.0;
  /* 8. The final density. */
  const double dissolve = prim->dissolve;
  const double expDis = fx == 3 ? fmin(fmax(time * 2.0 * s->fxSpeed, 0.0), 1.0) : 0.0;
  double density;
  if (s->lightVolume) {
    density = alpha * (1.0 - dissolve) * s->step * t * s->sampleDensity;
  } else if (!s->evalDensity) {
    density = s->sampleDensity;
  } else {
    const double amp = s->texAmplitude;
    density = (1.0 - amp) + (2.0 * g * s->sampleDensity - 1.0) + amp * t;
    density -= 2.0 * (1.0 - t2 * s->level);
    density -= dissolve + 0.5 * expDis;
    density *= alpha * (1.0 - dissolve) * (1.0 - expDis) * s->density;
    if (!s->simpleShade) {
      const double reference = e && e->densityScaleOn ? e->densityScale : 1.0;
      density *= s->step / reference;
    }
  }
  if (density <= 0.0) {
    saved.Restore();
    return 0;
  }
  /* 9, 10. The colour shader, opacity and colour. */
  if (s->evalColor && s->colorShader)
    s->colorShader(s->shadeData, vector);
  /* A light volume's colour follows its own density profile (the shape density
     above); the light's sampling density in "light.color" is no brightness and is 0
     for a point or spot light, which left every lit cone black. */
  const double lightDensity = s->lightVolume ? s->sampleDensity : 1.0;
  sample->distance = s->dist;
  sample->step = s->step;
  s->finalDensity = (float)density;
  ShadeSample(s, sample, density, rgb, prim->color, lightDensity);
  /* 11. The colour gradients. */
  if (e && (e->rgbaGrad[0] || e->rgbaGrad[3])) {
    const double in = VolumeInputValue(e->rgbaEffect, vector);
    for (int k = 0; k < 3; k++)
      if (e->rgbaGrad[k])
        sample->color[k] *= GradStackEvaluate(e->rgbaGrad[k], in);
    if (e->rgbaGrad[3]) {
      const double a = GradStackEvaluate(e->rgbaGrad[3], in);
      for (int k = 0; k < 3; k++)
        sample->color[k] *= a, sample->opacity[k] *= a;
    }
  }
  saved.Restore();
  return 1;
}

/*
** VolumeSurfDensity: the same inside the current surface interval of a
** surface-bounded element, with the falloff by the distance to its bounding
** surfaces (probe rays toward the element's matched surfaces).
*/
int32_t VolumeSurfDensity(VolumeElt *e, GV *vector, VolumeSample *sample, VSample *s) {
  SavedPosition saved;
  saved.Save(s->position);
  const VolumeSurfInterval *iv = &s->interval;
  const VolumePrim *main = e->mainPrim;
  const double size = main && main->size != 0.0f ? main->size : 1.0;
  double obj[3];
  const float span = iv->exit - iv->entry;
  const float f0 = span != 0.0f ? (s->dist - iv->entry) / span : 1.0f;
  for (int k = 0; k < 3; k++)
    obj[k] = (span != 0.0f ? iv->entryPos[k] + (iv->exitPos[k] - iv->entryPos[k]) * f0
                           : iv->exitPos[k]) /
             size;
  if (s->normal)
    memcpy(s->normal->wNorm, iv->entryNormal, sizeof iv->entryNormal);
  if (s->particle && main) {
    s->particle->age = main->time, s->particle->ID = main->random;
    s->particle->length = main->third, s->particle->dissolve = main->dissolve;
  }
  float f = 1.0f;
  if (e->srfRad != 0.0) {
    if (s->shadowMarch) {
      f = Clampf((float)(s->shadowStartFalloff * (iv->exit - s->shadowDistance) / e->srfRad), 0.0f,
                 1.0f);
    } else {
      f = SurfaceFalloff(e, s, iv, f0);
    }
  }
  f = (float)Biased<double>(f, fmin(fmax(1.0 - e->falloff, 0.0), 1.0));
  const double world[3] = {s->pos[0], s->pos[1], s->pos[2]};
  if (s->position) {
    for (int k = 0; k < 3; k++) {
      double o = obj[k], w = world[k];
      if (s->texScale != 0.0f)
        o /= s->texScale, w /= s->texScale;
      if (s->offset && main)
        o += 1024.0 * main->random, w += 1024.0 * main->random;
      s->position->oPos[k] = o, s->position->wPos[k] = w;
    }
  }
  float t, t2;
  TextureValues(s, &t, &t2);
  double w;
  if (e->htexMode == 1) {
    const double amp = fmin(fmax(s->texAmplitude, 0.0), 1.0);
    w = (1.0 - amp + (t - 0.5) * 2.0 * amp) * f;
  } else {
    const double amp = s->texAmplitude;
    w = 2.0 * f - 1.0 + t * amp + 1.0 - amp;
  }
  w -= 2.0 * (1.0 - t2 * s->level);
  const double reference = e->densityScaleOn ? e->densityScale : 1.0;
  const double density = w * (1.0 - e->dissolve) * s->density * s->step / reference;
  if (density <= 0.0) {
    saved.Restore();
    return 0;
  }
  if (s->evalColor && s->colorShader)
    s->colorShader(s->shadeData, vector);
  const double white[3] = {1, 1, 1};
  sample->distance = s->dist;
  sample->step = s->step;
  s->finalDensity = (float)density;
  ShadeSample(s, sample, density, white, NULL, 1.0);
  saved.Restore();
  return 1;
}
