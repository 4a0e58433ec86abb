/*
** Reflection and refraction tracing of a shading lobe: one mirror ray, or
** glossy rays spread over the lobe by a stratified Poisson-disk sequence,
** cut by Russian roulette and adaptive stopping, optionally traced in ray
** batches, with light geometry (and the environment map) weighed against
** the lobe by multiple importance sampling.
**
** Per bucket, on the worker that owns it; no lock and no allocation.
*/
#include <assert.h>
#include <math.h>
#include <string.h>

#include <brevik/jitter.h>
#include <brevik/matrix.h>
#include <brevik/vector.h>

#include "talmor/raytrace.h"
#include "talmor/rndjob.h"
#include "talmor/rndr.h"
#include "talmor/shdr.h"
#include "talmor/tblx.h"
#include "../rndr/geocache_private.h"
#include "shdrint.h"

namespace {

const uint32_t kReflectFlags = 0x40887u;         /* surfaces, volumes, environment, two-sided, clipped, reflection */
const uint32_t kReflectIndirect = 0x100000u;     /* the indirect kind during indirect passes */
const uint32_t kCarried = 0x20000000u;           /* carried from the incoming ray */
const uint32_t kRefractFlags = 0x8088Fu;
const double kPi = 3.14159265358979323846;

inline float Dot(const float a[3], const float b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
inline float Clamp01(float x) { return fminf(fmaxf(x, 0.0f), 1.0f); }
inline float Luminance(const float c[3]) { return 0.3f * c[0] + 0.59f * c[1] + 0.11f * c[2]; }

/* d mirrored about the unit vector n. */
inline void Mirror(const float d[3], const float n[3], float out[3]) {
  const float k = 2.0f * Dot(d, n);
  for (int i = 0; i < 3; i++)
    out[i] = d[i] - k * n[i];
}

inline void Normalise(float v[3]) {
  const float l2 = Dot(v, v);
  if (l2 > 0.0f) {
    const float s = 1.0f / sqrtf(l2);
    v[0] *= s, v[1] *= s, v[2] *= s;
  }
}

/* The power-heuristic weight of the lobe's density pb against another of density po. */
inline float PowerWeight(float pb, float po) {
  const double b2 = (double)pb * pb, o2 = (double)po * po;
  return b2 + o2 > 0.0 ? (float)(b2 / (b2 + o2)) : 0.0f;
}

/* The roughness the Fresnel threshold and factor use: clamped and scaled outside the microfacet forms. */
inline float FresnelRoughness(const SVPktParms *P) {
  return P->shadingModel == SHADE_BRDF_PRINCIPLED ? P->rough : fminf(P->rough, 1.0f) * 0.7f;
}

/* What tracing one reflection needs across its rays. */
struct Trace {
  GV *sample, *child;
  SVPktRay *childRay;        /* the child level's packets, looked up once */
  SVPktGeometry *childGeometry;
  SVPktSurfNormal *childNormal;
  LobeRecord *rec;
  Bucket *b;
  const RenderSettings *R;
  SVPktParms *P;
  const float *N, *G;        /* shading and geometric normals */
  float d0[3];               /* the incoming direction, mirrored for back-face reflection */
  int32_t mis;               /* light geometry (and the environment) weighed against the lobe */
  int32_t glossy;            /* the rays sample a glossy lobe (a sharp mirror's one ray is never
                                weighed: no light sample finds its direction, whatever spread
                                the ray inherits from the camera) */
  int32_t envSampling;       /* environment importance sampling is active */
  int32_t sheen;
  double E[3], L[3];         /* direct part (light geometry) and reflected light, times colour */
};

/*
** The light the child level's ray brought back, split into the part of
** light geometry it saw (E) and the rest (L), each weighed when the
** multiple-importance option is on.  hit: the ray hit a surface.
*/
void SplitRayColour(Trace &t, const float r[3], float hitDistance, float E[3], float L[3]) {
  const SVPktRay *cr = t.childRay;
  memcpy(L, cr->color, 3 * sizeof(float));
  E[0] = E[1] = E[2] = 0.0f;
  if (!t.mis)
    return;
  const SVPktGeometry *g = t.childGeometry;
  GeoSurface *s = g ? g->surface : NULL;
  const LgtSource *light = s ? (const LgtSource *)s->lightRef : NULL;
  const int32_t weighed = t.glossy && cr->spread != 0.0f;
  const float pb = weighed ? ShadeSpecularLobeValue(t.rec, r) : 0.0f;
  if (light) {
    float m = 1.0f;
    if (weighed) {
      /* The light's size: the solid angle of a distant light's disc, else
         the area of a disc of the light's radius. */
      const double area = light->directional ? 2.0 * kPi * (1.0 - (double)light->coneCos)
                                             : kPi * (double)light->radius * (double)light->radius;
      double pl;
      if (hitDistance > 0.0f) {
        const float cl = -Dot(t.childNormal->gNorm, r);
        pl = area > 0.0 && cl > 0.0f ? (double)hitDistance * hitDistance / (area * cl) : 0.0;
      } else {
        pl = area > 0.0 ? 1.0 / area : 0.0;
      }
      m = PowerWeight(pb, (float)pl);
    }
    for (int k = 0; k < 3; k++)
      E[k] = L[k] * m, L[k] = 0.0f;
    return;
  }
  if (t.envSampling && hitDistance <= 0.0f && t.b->envMap && weighed) {
    float radiance[3], pe = 0.0f;
    EnvMapLookup((EnvMap *)t.b->envMap, r, radiance, &pe);
    const float m = PowerWeight(pb, pe);
    for (int k = 0; k < 3; k++)
      L[k] *= m;
  }
}

/* Adds one ray's E and L times its colour; answers the luminance the adaptive test sums. */
float Accumulate(Trace &t, const float r[3], const float colour[3], float hitDistance) {
  float E[3], L[3], c[3] = {colour[0], colour[1], colour[2]};
  SplitRayColour(t, r, hitDistance, E, L);
  if (t.sheen) {
    const float f = fmaxf(0.0f, Dot(t.N, r));
    for (float &x : c)
      x *= f;
  }
  for (int k = 0; k < 3; k++) {
    t.E[k] += (double)(E[k] * c[k]);
    t.L[k] += (double)(L[k] * c[k]);
  }
  const float s[3] = {E[0] * c[0] + L[0] * c[0], E[1] * c[1] + L[1] * c[1], E[2] * c[2] + L[2] * c[2]};
  return Luminance(s);
}

/* One ray of the child level along r, evaluated at once; its hit distance. */
float EvaluateRay(Trace &t, const float r[3]) {
  memcpy(t.childRay->direction, r, 3 * sizeof(float));
  return RayEvaluate(t.b, t.child);
}

/* The pending rays of a batch: the colour per lane (its direction comes back with its hit). */
struct Batch {
  int32_t count, size;
  float colour[256][3];
};

/* Traces the pending lanes and accumulates each; answers the luminance sum and clears the batch. */
void FlushBatch(Trace &t, Batch &batch, float *ySum, float *yOdd, int32_t *counted, int32_t minimum,
                float threshold, int32_t *stop) {
  if (batch.count == 0)
    return;
  RayBatch *rb = (RayBatch *)t.b->rayBatch;
  RayBatchEvaluate(t.b, rb, batch.count, t.child);
  SVPktRay *cr = t.childRay;
  SVPktPosition *position = SVPositionPacket(t.child);
  SVPktParticle *particle = SVParticleSample(t.child);
  SVPktFacet *facet = SVFacetPacket(t.child);
  for (int32_t i = 0; i < batch.count; i++) {
    const int32_t hit = RayBatchHitToSampleVector(t.b, rb, i, cr, position, t.childNormal, particle, facet,
                                                  t.childGeometry);
    const float r[3] = {cr->direction[0], cr->direction[1], cr->direction[2]};
    float distance = -1.0f;
    if (hit) {
      distance = cr->distance;
      SurfaceSampleShade(t.childGeometry->surface, t.b, t.child);
    } else {
      EnvironmentShade(t.b, t.child);
    }
    const float y = Accumulate(t, r, batch.colour[i], distance);
    (*counted)++;
    *ySum += y;
    if (*counted & 1)
      *yOdd += 2.0f * y;
    if (minimum > 0 && *counted % minimum == 0 && fabsf(*ySum - *yOdd) / (*ySum + 0.0001f) < threshold)
      *stop = 1;
  }
  batch.count = 0;
}

/* The lobe frame (T1, T2, N) of a lobe without its own anisotropic pair: third axis N. */
void FrameOfNormal(const float N[3], float T1[3], float T2[3]) {
  const FVector n = {N[0], N[1], N[2]};
  float heading = 0.0f, pitch = 0.0f;
  VectorToPolarF(&n, &heading, &pitch);
  Matrix M;
  memset(&M, 0, sizeof M);
  M.m[0][0] = M.m[1][1] = M.m[2][2] = 1.0;
  MatrixRotate(&M, pitch, 0);
  MatrixRotate(&M, heading, 1);
  float z[3] = {(float)M.m[0][2], (float)M.m[1][2], (float)M.m[2][2]};
  if (Dot(z, N) > 0.999f) {
    for (int k = 0; k < 3; k++)
      T1[k] = (float)M.m[k][0], T2[k] = (float)M.m[k][1];
    return;
  }
  /* A rotation convention that does not land on N: any right-handed pair square to it. */
  const float a[3] = {fabsf(N[0]) < 0.9f ? 1.0f : 0.0f, fabsf(N[0]) < 0.9f ? 0.0f : 1.0f, 0.0f};
  T1[0] = a[1] * N[2] - a[2] * N[1], T1[1] = a[2] * N[0] - a[0] * N[2], T1[2] = a[0] * N[1] - a[1] * N[0];
  Normalise(T1);
  T2[0] = N[1] * T1[2] - N[2] * T1[1], T2[1] = N[2] * T1[0] - N[0] * T1[2], T2[2] = N[0] * T1[1] - N[1] * T1[0];
}

}  // namespace

/* AdaptiveSampleCount: see shdr.h. */
int32_t AdaptiveSampleCount(int32_t count, int32_t *minimum, int32_t *maximum) {
  const float t = (float)fmin(fmax((double)(float)count * 0.0625, 0.0), 1.0);
  const int32_t most = (int32_t)((4.0f * t + (1.0f - t)) * (float)count);
  if (minimum)
    *minimum = count;
  if (maximum)
    *maximum = most;
  return most;
}

/* ShadeTraceReflection: see shdrint.h. */
void ShadeTraceReflection(GV *sample, LobeRecord *rec) {
  Bucket *b = rec->bucket;
  const RenderSettings *R = b->settings;
  SVPktParms *P = rec->parms;
  SVPktShadeComponents *out = rec->components;
  const float w = rec->fresnelWeight;
  if (w == 0.0f && rec->color[0] == 0.0f && rec->color[1] == 0.0f && rec->color[2] == 0.0f)
    return;
  if (b->nestingCounters[3] > 0 && !(R->reflOptions & RENDER_REFL_INDIRECT))
    return;

  /* The reflection's colour. */
  const float cv = rec->viewCosine;
  float C[3];
  if (w == 0.0f) {
    memcpy(C, rec->color, sizeof C);
  } else {
    if (rec->fresnelFactor == 0.0f) {
      const float r0 = FresnelRoughness(P);
      rec->fresnelFactor = w * ((P->parmFlags & SVPARM_SPEC_FROM_IOR)
                                    ? ShadeRoughFresnelDielectric(P->refIndex, cv, r0)
                                    : ShadeRoughFresnel(cv, r0));
    }
    ShadeFresnelColor(sample, P->materialModel, P->metallic, rec->fresnelFactor, rec->color, C);
  }

  /* Importance and roulette. */
  float lum = fmaxf(0.0f, Luminance(C));
  if (rec->blur && P->rough > 0.0f && R->sqrtLuminance)
    lum = sqrtf(lum) * 0.70710678f;
  const SVPktRay *ray = rec->ray;
  float importance = ray->importance * P->matImportance * lum;
  const float q = RayImportanceRoulette(b, importance);
  if (q == 0.0f)
    return;
  for (int k = 0; k < 3; k++)
    C[k] *= q, rec->color[k] *= q;
  importance *= q;

  /* The depth limit: the exit colour stands for what lies beyond. */
  GV *child = NULL;
  if (b->reflectionBounces >= R->reflDepth || b->reflectionBounces + b->refractionBounces >= R->rayDepth ||
      !(child = RayPush(b))) {
    for (int k = 0; k < 3; k++)
      out->reflection[k] += C[k] * P->exitColor[k];
    return;
  }
  b->reflectionBounces++;
  const int32_t depth = b->rayDepth;

  /* The reflected ray. */
  const SVPktPosition *pos = rec->position;
  SVPktRay *cr = SVRayPacket(child);
  for (int k = 0; k < 3; k++)
    cr->origin[k] = (double)(float)(pos->wPos[k] - (double)pos->bias * (double)ray->direction[k]);
  cr->nearDistance = 1e-12f;
  cr->importance = importance;
  uint32_t flags = (b->nestingCounters[3] > 0 ? kReflectFlags | kReflectIndirect : kReflectFlags) |
                   (ray->rayFlags & kCarried);
  if (P->reflType != 0)
    flags &= ~RAYf_SURFACES;
  else if (ray->mediumIndex != 1.0f)
    flags |= RAYf_TWOSIDED;
  GeoSurface *shooter = rec->geometry ? *(GeoSurface **)rec->geometry : NULL;
  if (shooter && GeoSurfaceShadingMode(shooter, 1) == 2)
    flags &= ~RAYf_ENVIRONMENT;
  cr->rayFlags = flags;

  Trace t;
  memset(&t, 0, sizeof t);
  t.sample = sample, t.child = child, t.rec = rec, t.b = b, t.R = R, t.P = P;
  t.childRay = cr;
  t.childGeometry = SVGeometryPacket(child);
  t.childNormal = SVSurfNormalPacket(child);
  t.N = rec->normal->wNorm;
  t.G = rec->normal->gNorm;
  t.mis = R->directMIS != 0;
  t.sheen = P->materialModel == SHADE_MODEL_SHEEN;
  memcpy(t.d0, ray->direction, sizeof t.d0);
  if ((P->parmFlags & SVPARM_BACK_REFLECT) && Dot(ray->direction, t.N) > 0.0f)
    Mirror(ray->direction, t.N, t.d0);

  if (!rec->blur || P->rough <= 0.0f || IrrCachePass((IrrCache *)b->irrCache) > 0) {
    /* One mirror ray. */
    float r[3];
    Mirror(t.d0, t.N, r);
    Normalise(r);
    if (Dot(r, t.G) < 0.0f) {
      float m[3];
      Mirror(r, t.G, m);
      memcpy(r, m, sizeof r);
    }
    const float distance = EvaluateRay(t, r);
    Accumulate(t, r, C, distance);
    for (int k = 0; k < 3; k++) {
      out->specular[k] += (float)t.E[k];
      out->reflection[k] += (float)t.L[k];
    }
  } else {
    /* Glossy rays: the Fresnel threshold of back-face reflection. */
    const float fr = FresnelRoughness(P);
    const float xa = Clamp01(5.0f * cv), xs = Clamp01(5.0f * fr);
    const float xx = Clamp01((1.0f - xa) * 0.5f * (1.0f - xs));
    const float threshold = -xx * xx;
    const int32_t perRayFresnel = (P->parmFlags & SVPARM_BACK_REFLECT) != 0;
    t.glossy = 1;
    t.envSampling = R->envSample && b->envSlices[BUCKET_ENV_REFLECTION] == b->envSlices[BUCKET_ENV_INDIRECT] &&
                    !(R->renderMode >= 5 && (R->reflOptions & RENDER_REFL_BAKE_NO_ENV));

    /* The lobe's frame and shape. */
    const int32_t microfacet = P->shadingModel == SHADE_BRDF_PRINCIPLED;
    float a1 = 0.0f, a2 = 0.0f, aspect = 1.0f;
    if (P->anisotropic == 0.0f)
      FrameOfNormal(t.N, rec->tangent1, rec->tangent2);
    if (microfacet) {
      const float alpha = P->rough * P->rough, an = P->anisotropic;
      a1 = a2 = alpha;
      if (an != 0.0f) {
        const float k = fminf(0.9f * fabsf(an), 0.9999f), s = sqrtf(1.0f - k);
        a1 = an > 0.0f ? alpha * s : alpha / s;
        a2 = an > 0.0f ? alpha / s : alpha * s;
      }
    } else {
      aspect = P->anisotropic == 0.0f ? 1.0f / (P->specExpU + 1.0f)
                                      : sqrtf((P->specExpU + 1.0f) / (P->specExpV + 1.0f));
    }
    const float *T1 = rec->tangent1, *T2 = rec->tangent2;

    /* How many rays. */
    const int32_t n = R->reflSamples >= 1 ? R->reflSamples : P->reflRays;
    int32_t np = (int32_t)lrintf((float)n * importance);
    if (np < 1)
      np = 1;
    cr->spread = 0.5f * P->rough / sqrtf((float)np) + ray->spread;
    cr->importance = importance / (float)np;
    int32_t minimum = np, maximum = np;
    const int32_t adaptive = R->adaptiveThreshold < 1.0f;
    if (adaptive)
      AdaptiveSampleCount(np, &minimum, &maximum);

    /* The sequence: a per-pixel offset, the depth's running index, a scramble past depth 1. */
    float ox, oy;
    SampleOffset2D(b->sampleSeeds[0], b->sampleSeeds[1], &ox, &oy);
    const int32_t start = b->depthSamples[depth];
    const int32_t scramble =
        depth == 1 ? 0 : (int32_t)(15.0f * Jitter((uint32_t)b->pixelX, (uint32_t)b->pixelY, 0)) + 1;
    const int32_t batched = np >= 16 && R->batchSize != 1 && !R->noBatch && b->rayBatch;
    Batch *batch = NULL;
    Batch local;
    if (batched) {
      batch = &local;
      batch->count = 0;
      batch->size = R->batchSize >= 1 && R->batchSize <= 256 ? R->batchSize : 256;
    }

    float ySum = 0.0f, yOdd = 0.0f;
    int32_t counted = 0, attempts = 0, stop = 0;
    for (int32_t j = 0; j < maximum && !stop; j++) {
      attempts++;
      float u, v;
      PoissonDiskOffsetSample((start + j) ^ scramble, ox, oy, &u, &v);
      float m[3];
      if (microfacet) {
        const double tt = sqrt((double)v / (1.0 - (double)v));
        const double phi = 2.0 * kPi * (double)u;
        const double cx = (double)a1 * cos(phi), cy = (double)a2 * sin(phi);
        for (int k = 0; k < 3; k++)
          m[k] = (float)((double)t.N[k] + tt * (cx * T1[k] + cy * T2[k]));
      } else {
        float phi, ct;
        ShadeSampleGlossyLobe(P, aspect, u, v, &phi, &ct);
        const float st = sqrtf(fmaxf(0.0f, 1.0f - ct * ct));
        const float x = cosf(phi) * st, y = sinf(phi) * st;
        for (int k = 0; k < 3; k++)
          m[k] = T1[k] * x + T2[k] * y + t.N[k] * ct;
      }
      Normalise(m);
      float r[3];
      Mirror(t.d0, m, r);
      Normalise(r);
      float colour[3];
      memcpy(colour, C, sizeof colour);
      int32_t black = 0;
      if (!perRayFresnel) {
        if (Dot(r, t.G) < 0.0f) {
          if (counted > 0 || (batch && batch->count > 0))
            continue; /* dropped, not counted */
          float mg[3];
          Mirror(r, t.G, mg);
          memcpy(r, mg, sizeof r);
        }
      } else if (Dot(t.N, r) < threshold) {
        black = 1;
      } else {
        if (Dot(r, t.G) < 0.0f) {
          float mg[3];
          Mirror(r, t.G, mg);
          memcpy(r, mg, sizeof r);
        }
        const float cs = Clamp01(Dot(r, m));
        const float fw = P->reflFresnel * ((P->parmFlags & SVPARM_SPEC_FROM_IOR)
                                               ? FresnelWeight(P->refIndex, cs)
                                               : powf(Clamp01(1.0f - cs), 5.0f));
        ShadeFresnelColor(sample, P->materialModel, P->metallic, fw, rec->color, colour);
      }
      if (black) { /* a counted sample that adds nothing */
        counted++;
        if (adaptive && counted % minimum == 0 && fabsf(ySum - yOdd) / (ySum + 0.0001f) < R->adaptiveThreshold)
          stop = 1;
        continue;
      }
      if (batch) {
        RayBatchInitRay((RayBatch *)b->rayBatch, batch->count, cr->origin, r, b->time);
        memcpy(batch->colour[batch->count], colour, sizeof colour);
        batch->count++;
        const int32_t pending = counted + batch->count;
        if (batch->count >= batch->size || pending % minimum == 0 || j == maximum - 1)
          FlushBatch(t, *batch, &ySum, &yOdd, &counted, adaptive ? minimum : 0, R->adaptiveThreshold, &stop);
        continue;
      }
      const float distance = EvaluateRay(t, r);
      const float y = Accumulate(t, r, colour, distance);
      counted++;
      ySum += y;
      if (counted & 1)
        yOdd += 2.0f * y;
      if (adaptive && counted % minimum == 0 && fabsf(ySum - yOdd) / (ySum + 0.0001f) < R->adaptiveThreshold)
        stop = 1;
    }
    if (batch)
      FlushBatch(t, *batch, &ySum, &yOdd, &counted, adaptive ? minimum : 0, R->adaptiveThreshold, &stop);
    const double k = counted < 2 ? 1.0 : (double)counted;
    for (int i = 0; i < 3; i++) {
      out->specular[i] += (float)(t.E[i] / k);
      out->reflection[i] += (float)(t.L[i] / k);
    }
    b->depthSamples[depth] = (uint16_t)(b->depthSamples[depth] + attempts);
  }
  b->reflectionBounces--;
  RayPop(b);
  assert(b->rayDepth == depth - 1);
}

/* LobeRecordInit: see shdrint.h. */
int32_t LobeRecordInit(GV *sample, LobeRecord *rec) {
  memset(rec, 0, sizeof *rec);
  Bucket *b = SVGetBucket(sample);
  if (!b)
    return 0;
  rec->ray = SVRayPacket(sample);
  rec->position = SVPositionPacket(sample);
  rec->normal = SVSurfNormalPacket(sample);
  rec->bump = SVBumpPacket(sample);
  rec->parms = SVParmsPacket(sample);
  rec->components = SVShadeComponentsPacket(sample);
  rec->geometry = SVGeometryPacket(sample);
  rec->bucket = b;
  rec->viewCosine = -Dot(rec->normal->wNorm, rec->ray->direction);
  return 1;
}

namespace {

/* The index of refraction from the specular amount, when the material asks for it. */
void IndexFromSpecular(SVPktParms *P) {
  if (P->parmFlags & SVPARM_IOR_FROM_SPEC)
    P->refIndex = SpecAmtToRefIndex(P->specAmount);
}

}  // namespace

/* ShadeReflection: see shdr.h. */
void ShadeReflection(GV *sample) {
  LobeRecord rec;
  if (!LobeRecordInit(sample, &rec))
    return;
  SVPktParms *P = rec.parms;
  const int32_t principled = P->shadingModel == SHADE_BRDF_PRINCIPLED;
  if (principled) {
    float r = P->rough;
    if (P->materialModel == SHADE_MODEL_UNITY)
      r = 1.0f - SVParmsUnityPacket(sample)->smoothUT;
    else if (P->materialModel == SHADE_MODEL_GLTF) {
      const SVPktParmsGLTF *g = SVParmsGLTFPacket(sample);
      r = g->gltfRoughness * g->roughnessGLTF;
    }
    P->rough = Clamp01(r);
    P->coatRough = Clamp01(P->coatRough);
  }
  IndexFromSpecular(P);
  if (principled || (P->parmFlags & SVPARM_REFL_FROM_SPEC)) {
    if (P->parmFlags & SVPARM_SPEC_FROM_IOR) {
      const float nr = rec.ray->mediumIndex;
      const float f = (P->refIndex - nr) / (P->refIndex + nr);
      P->specAmount = f * f;
    }
    memcpy(P->reflColor, P->specColor, sizeof P->reflColor);
    P->reflAmount = P->specAmount;
    P->reflFresnel = P->specFresnel;
  }
  ShadeSpecularColor(sample, P->materialModel, P->metallic, P->reflAmount, P->reflColor, rec.color);
  for (float &c : rec.color)
    c = fmaxf(c, 0.0f);
  rec.fresnelWeight = P->reflFresnel;
  rec.blur = principled || (P->parmFlags & SVPARM_BLUR_REFLECTION) != 0;
  if (P->anisotropic != 0.0f)
    ShadeAnisotropyFrame(&rec);
  memset(rec.components->reflection, 0, sizeof rec.components->reflection);
  const float rough = P->rough;
  if (P->materialModel == SHADE_MODEL_UNREAL)
    P->rough = Clamp01(0.5f * rough);
  ShadeTraceReflection(sample, &rec);
  P->rough = rough;
}

/* ShadeRefraction: see shdr.h. */
void ShadeRefraction(GV *sample) {
  LobeRecord rec;
  if (!LobeRecordInit(sample, &rec))
    return;
  IndexFromSpecular(rec.parms);
  for (int k = 0; k < 3; k++)
    rec.transparency[k] = fmaxf(rec.parms->tranColor[k], 0.0f);
  rec.refractFlags = kRefractFlags;
  memset(rec.components->transparency, 0, sizeof rec.components->transparency);
  ShadeTraceRefraction(sample, &rec);
}
