/*
** Sample shading: the shading state a sample's packets hold, turned into
** the values of every render output in the sample's output block.
*/
#include <math.h>

#include <talmor/mbin.h>
#include <talmor/shdr.h>
#include <talmor/tblx.h>

#include "bucket/bucketint.h"

/* The nodal output service's evaluate operation (its sixth slot). */
typedef float (*NodalEvaluateFunc)(XObject self, void *evaluator, void *handle, int32_t channel, float value);
#define NODAL_SLOT_EVALUATE 5

/* Destination = source x w, each channel then limited to 0 ... c when c is not 0. */
static inline void Scaled(float *out, const float in[3], float w, float c) {
  for (int k = 0; k < 3; k++) {
    float v = in[k] * w;
    if (c != 0.0f)
      v = v < 0.0f ? 0.0f : (v > c ? c : v);
    out[k] = v;
  }
}

static inline void Times(float *out, const float in[3], float w) {
  for (int k = 0; k < 3; k++)
    out[k] = in[k] * w;
}

static inline void Set3(float *out, float a, float b, float c) { out[0] = a, out[1] = b, out[2] = c; }

/* An output's channels of the three made.  The three were just stored one float at a time, and
   a load spanning two of those stores waits for both to retire (the store buffer forwards a load
   only from one store); so each is read back on its own, the empty statements keeping the
   compiler from merging the reads. */
static inline void StoreValue(float *to, const float value[3], int32_t components) {
  float v0 = value[0];
  __asm__("" : "+x"(v0));
  to[0] = v0;
  if (components == 3) {
    float v1 = value[1], v2 = value[2];
    __asm__("" : "+x"(v1), "+x"(v2));
    to[1] = v1, to[2] = v2;
  }
}

static inline float Clamp01(float v) { return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v); }

/* Whether a hit counts for an output limited to mesh bins. */
static int32_t CountsForBins(const RenderOutput *o, const GeoSurface *hit) {
  if (!hit || !hit->meshBin)
    return 0;
  int32_t listed = 0;
  for (uint32_t i = 0; i < o->bins.count && !listed; i++)
    listed = o->bins.elements[i] == (void *)hit->meshBin;
  if (!listed)
    return 0;
  CineItem *item = NULL;
  if (hit->elt)
    item = (hit->flags0 & GEOf0_INSTANCED) ? TableauInstItem(hit->elt, hit->instIndex) : TableauEltItem(hit->elt);
  return RenderOutputTestBinItem((CineItem *)o->binMask, hit->meshBin, item) &&
         GeoSurfaceTestScope(hit, o->scope);
}

/* The weight of the sample for output o, or -1 when it does not count at all. */
static float OutputWeight(Bucket *bucket, const RenderSettings *s, const RenderOutput *o, GeoSurface *hit) {
  if (s->renderFlags & RENDERf_OUTPUT_MASKS)
    return BucketGetOutputMask(bucket, hit, o->item, o->type);
  if (o->bins.count == 0)
    return 1.0f;
  return CountsForBins(o, hit) ? 1.0f : -1.0f;
}

/* The normal output of types 16 and 18. */
static void NormalValue(float *out, const float n[3], const RenderOutput *o, float w, int32_t hit) {
  if (!hit) {
    Set3(out, 0, 0, 0);
    return;
  }
  for (int k = 0; k < 3; k++)
    out[k] = (o->remap ? n[k] * 0.5f + 0.5f : n[k]) * w;
}

/* Colour x amount, Fresnel-weighted below the bake types (35, 36). */
static void MaterialLobe(float *out, const float colour[3], float amount, float fresnel, GV *vector,
                         const RenderSettings *s, float w) {
  for (int k = 0; k < 3; k++)
    out[k] = colour[k] * amount;
  if (fresnel != 0.0f && s->renderType < 5) {
    const SVPktRay *ray = SVRayPacket(vector);
    const SVPktSurfNormal *n = SVSurfNormalPacket(vector);
    const float d = ray->direction[0] * n->wNorm[0] + ray->direction[1] * n->wNorm[1] + ray->direction[2] * n->wNorm[2];
    const float f = fresnel * powf(1.0f + d, 5.0f);
    for (int k = 0; k < 3; k++)
      out[k] += f * (1.0f - out[k]);
  }
  Times(out, out, w);
}

/* The outputs of the sample from so, the vector's shade output packet. */
static inline __attribute__((always_inline)) void ShadeOutputs(Bucket *bucket, GV *vector,
                                                               const SVPktShadeOutput *so,
                                                               const RenderSettings *s, DeferredSample *d,
                                                               int32_t vdFlags) {
  /* The other packets only for the output types that read them (the colour output reads none). */
  auto sc = [vector] { return (const SVPktShadeComponents *)SVShadeComponentsPacket(vector); };
  auto pm = [vector] { return (const SVPktParms *)SVParmsPacket(vector); };
  auto pos = [vector] { return (const SVPktPosition *)SVPositionPacket(vector); };
  auto ps = [vector] { return (const SVPktParticle *)SVParticleSample(vector); };
  auto dr = [vector] { return (const SVPktDriver *)SVDriverPacket(vector); };
  auto rc = [vector] { return (const SVPktParmsRecolor *)SVParmsRecolorPacket(vector); };
  float *block = d->outputValues;
  const int32_t type5 = s->renderType >= 5;
  /* The stores into the block may alias the records as far as the compiler knows: what every
     output reads is read once. */
  const int32_t outputs = s->outputCount;
  if (bucket->shadingSurface && outputs > 0 && so->alpha == 0.0f)
    d->surface = NULL;
  GeoSurface *hitSurface = d->surface;
  const int32_t hit = hitSurface != NULL;
  for (int32_t i = 0; i < outputs; i++) {
    const RenderOutput *o = &s->outputs[i];
    /* Values are made in three floats and the output's own channels kept. */
    float value[3] = {0.0f, 0.0f, 0.0f};
    float *out = value;
    const float w = OutputWeight(bucket, s, o, hitSurface);
    if (w < 0.0f) {
      StoreValue(block + o->firstChannel, value, o->components);
      continue;
    }
    const float c = o->clampValue;
    switch (o->type) {
    case 0:
    case 27:
      Scaled(out, so->color, w, c);
      if (o->type == 0 && hit && vdFlags)
        for (int k = 0; k < 3; k++)
          if (vdFlags & (1 << k))
            out[k] = 1.0f - out[k];
      break;
    case 1: out[0] = so->alpha * w; break;
    case 2: Scaled(out, sc()->diffuse, w, c); break;
    case 3: Scaled(out, sc()->diffDir, w, c); break;
    case 4: Scaled(out, sc()->diffInd, w, c); break;
    case 5: Scaled(out, sc()->diffUns, w, c); break;
    case 6: Scaled(out, sc()->specular, w, c); break;
    case 7: Scaled(out, sc()->reflection, w, c); break;
    case 8: Scaled(out, sc()->transparency, w, c); break;
    case 9: Scaled(out, sc()->subsurface, w, c); break;
    case 10: Scaled(out, sc()->luminosity, w, c); break;
    case 11:
      out[0] = !hit ? 0.0f : (o->remap ? 1.0f - Clamp01(so->depth * w / o->depthMax) : so->depth * w);
      break;
    case 12:
      if (!hit)
        Set3(out, 0, 0, 0);
      else if (o->remap)
        Set3(out, so->motion[0] * w / o->motionMax + 0.5f, so->motion[1] * w / o->motionMax + 0.5f, 0.0f);
      else
        Set3(out, so->motion[0] * w, so->motion[1] * w, 0.0f);
      break;
    case 13: out[0] = so->shadow * w; break;
    case 14:
    case 15:
      out[0] = hit ? (o->type == 14 ? so->occlAmbient : so->occlReflect) * w : (type5 ? 0.0f : 1.0f);
      break;
    case 16: NormalValue(out, so->shadeNormal, o, w, hit); break;
    case 17: out[0] = so->incidence * w; break;
    case 18: NormalValue(out, so->geoNormal, o, w, hit); break;
    case 19: continue;
    case 20: Times(out, SVGeometryPacket(vector)->surfaceVector, w); break;
    case 21: Times(out, SVGeometryPacket(vector)->segmentVector, w); break;
    case 22:
    case 23:
      if (!hit)
        Set3(out, 0, 0, 0);
      else {
        const double *p = o->type == 22 ? pos()->oPos : pos()->wPos;
        Set3(out, (float)p[0] * w, (float)p[1] * w, (float)p[2] * w);
      }
      break;
    case 24: {
      const int32_t uv = o->locatorIndex >= 0 && o->locatorIndex < RENDER_MAX_OUTPUTS ? o->locatorIndex : 0;
      Times(out, bucket->outputTriples + 3 * uv, w);
      break;
    }
    case 25: Times(out, so->geoDpdu, w); break;
    case 26: Times(out, so->geoDpdv, w); break;
    case 28:
      Scaled(out, so->icValue, w, c);
      Times(out, out, w);
      break;
    case 29: Times(out, pm()->diffColor, w); break;
    case 30: out[0] = pm()->diffAmount * w; break;
    case 31: out[0] = pm()->diffRough * w; break;
    case 33: out[0] = pm()->rough * w; break;
    case 32: {
      const float e = (float)DiffuseEnergyConservation(vector, type5);
      Set3(out, e * w, e * w, e * w);
      break;
    }
    case 34: {
      const float e = (float)DiffuseEnergyConservation(vector, type5);
      for (int k = 0; k < 3; k++)
        out[k] = pm()->diffColor[k] * pm()->diffAmount * e * w;
      break;
    }
    case 35: MaterialLobe(out, pm()->specColor, pm()->specAmount, pm()->specFresnel, vector, s, w); break;
    case 36: MaterialLobe(out, pm()->reflColor, pm()->reflAmount, pm()->reflFresnel, vector, s, w); break;
    case 37: Scaled(out, sc()->illum, w, c); break;
    case 38: Scaled(out, sc()->illumDir, w, c); break;
    case 39: Scaled(out, sc()->illumInd, w, c); break;
    case 40: Scaled(out, sc()->illumUns, w, c); break;
    case 41: continue;
    case 42: Scaled(out, sc()->volumeScattering, w, c); break;
    case 43: Scaled(out, sc()->volumeOpacity, w, c); break;
    case 44: {
      const float v = so->volumeDepth;
      out[0] = v <= 0.0f ? 0.0f : (o->remap ? 1.0f - Clamp01(v * w / o->depthMax) : v * w);
      break;
    }
    case 45: out[0] = pm()->subsAmount * w; break;
    case 47: out[0] = pm()->tranAmount * w; break;
    case 46: Times(out, pm()->subsColor, w); break;
    case 48: Times(out, pm()->tranColor, w); break;
    case 49: out[0] = hit ? ps()->ID * w : 0.0f; break;
    case 50: out[0] = hit ? ps()->age * w : 0.0f; break;
    case 51:
      if (hit)
        Times(out, ps()->velocity, w);
      else
        Set3(out, 0, 0, 0);
      break;
    case 52: out[0] = hit ? dr()->driverA * w : 0.0f; break;
    case 53: out[0] = hit ? dr()->driverB * w : 0.0f; break;
    case 54: out[0] = hit ? dr()->driverC * w : 0.0f; break;
    case 55: out[0] = hit ? dr()->driverD * w : 0.0f; break;
    case 56: Scaled(out, rc()->recolorTo, w, c); break;
    case 57: {
      const float white[3] = {1.0f, 1.0f, 1.0f};
      float k[3];
      Apply_Recoloring(white, rc()->recolorOriginal, rc()->recolorTo, k);
      const float e = (float)DiffuseEnergyConservation(vector, type5);
      const SVPktShadeComponents *cm = sc();
      float sum[3];
      for (int j = 0; j < 3; j++)
        sum[j] = cm->specular[j] + cm->reflection[j] + cm->transparency[j] + cm->subsurface[j] + cm->luminosity[j] +
                 cm->illum[j] * k[j] * e;
      const float l = 0.3f * sum[0] + 0.59f * sum[1] + 0.11f * sum[2];
      const float grey[3] = {l, l, l};
      Scaled(out, grey, w, c);
      break;
    }
    case 58: Scaled(out, rc()->materialMap, w, c); break;
    default: continue;
    }
    if (o->nodal && bucket->nodalEvaluator && gRSrv.nodalService) {
      XObject service = gRSrv.nodalService;
      NodalEvaluateFunc evaluate = (NodalEvaluateFunc)service->methods[NODAL_SLOT_EVALUATE];
      if (o->components == 3)
        for (int k = 0; k < 3; k++)
          out[k] = evaluate(service, bucket->nodalEvaluator, o->nodalHandle, 0x3f + k, out[k]);
      else
        out[0] = evaluate(service, bucket->nodalEvaluator, o->nodalHandle, 0x42, out[0]);
    }
    StoreValue(block + o->firstChannel, value, o->components);
  }
}

void SampleShade(Bucket *bucket, GV *vector, const RenderSettings *s, DeferredSample *d, int32_t vdFlags) {
  ShadeOutputs(bucket, vector, SVShadeOutputPacket(vector), s, d, vdFlags);
}

/* BucketSampleShade: see bucketint.h. */
void BucketSampleShade(Bucket *bucket, GV *vector, const SVPktShadeOutput *output, const RenderSettings *s,
                       DeferredSample *d, int32_t vdFlags) {
  ShadeOutputs(bucket, vector, output, s, d, vdFlags);
}
