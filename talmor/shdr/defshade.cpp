/*
** The default shading model: the full shade of a surface hit, its
** single-lobe entries and its opacity.
**
** DefaultShader resolves the material of the hit, balances the energy
** between the lobes and runs them in a fixed order (diffuse with
** subsurface, direct light, transmission, mirror, principled sheen, clear
** coat, dissolve continuation), then sums the components into the colour.
** Everything it keeps lives on its stack, in the sample vector and in the
** bucket: it allocates nothing and takes no lock; every ray level it
** pushes is popped before it returns.
**
** Photon rays of the photon pre-pass take their own branch after the
** material is resolved and balanced: one draw per photon and bounce
** reflects, transmits or stops the photon, the continued photon is traced,
** and the arriving photon is stored in the bucket's photon map where the
** surface is diffuse.
**
** Every entry counts its calls once ShdrStandInCalls has been asked (the
** evaluators' tests read the counts and the trace of the last calls).
*/
#include <math.h>
#include <stddef.h>
#include <string.h>

#include <atomic>

#include <brevik/color.h>
#include <brevik/elist.h>
#include <brevik/jitter.h>
#include <brevik/umath.h>
#include <brevik/vector.h>

#include "talmor/raytrace.h"
#include "talmor/rndjob.h"
#include "talmor/rndr.h"
#include "talmor/shade.h"
#include "talmor/shdr.h"
#include "talmor/svec.h"
#include "talmor/tblx.h"
#include "svec/svecint.h"
#include "shdrint.h"
#include "../rndr/geocache_private.h"

/* The entries by number, their call counts and the last calls made. */
enum { S_OPACITY, S_SHADER, S_LUM, S_DIF, S_SSS, S_SPE, S_MIR, S_TRN, S_COUNT };
static const char *const kNames[S_COUNT] = {
    "DefaultOpacity",   "DefaultShader",    "DefaultLumShader", "DefaultDifShader",
    "DefaultSssShader", "DefaultSpeShader", "DefaultMirShader", "DefaultTrnShader"};
#define TRACE_SIZE 16
static std::atomic<int32_t> gCalls[S_COUNT];
static std::atomic<uint32_t> gTraceAt;
static std::atomic<int32_t> gTrace[TRACE_SIZE];

/* Counting starts with the first question asked of it, so that a render, which asks none,
   shares no written line between its workers. */
static std::atomic<bool> gRecording;

static void Record(int32_t which) {
  if (!gRecording.load(std::memory_order_relaxed))
    return;
  gCalls[which].fetch_add(1, std::memory_order_relaxed);
  uint32_t at = gTraceAt.fetch_add(1, std::memory_order_relaxed);
  gTrace[at % TRACE_SIZE].store(which, std::memory_order_relaxed);
}

/* ShdrStandInCalls: see shdr.h. */
int32_t ShdrStandInCalls(const char *name) {
  gRecording.store(true, std::memory_order_relaxed);
  for (int32_t i = 0; name && i < S_COUNT; i++)
    if (strcmp(name, kNames[i]) == 0)
      return gCalls[i].load(std::memory_order_relaxed);
  return 0;
}

/* ShdrStandInTrace: see shdr.h. */
const char *ShdrStandInTrace(int32_t back) {
  uint32_t at = gTraceAt.load(std::memory_order_relaxed);
  if (back < 1 || back > TRACE_SIZE || (uint32_t)back > at)
    return NULL;
  return kNames[gTrace[(at - (uint32_t)back) % TRACE_SIZE].load(std::memory_order_relaxed)];
}

/* SpecAmtToRefIndex: see shdr.h. */
float SpecAmtToRefIndex(float amount) {
  float s = amount > 0.0f ? amount : 0.0f;
  double r = sqrt((double)(s * 0.08f));
  return (float)(2.0 / (1.0 - r) - 1.0);
}

/* ---- Small helpers ---------------------------------------------------------------- */

static float Clamp01(float x) { return x < 0.0f ? 0.0f : (x > 1.0f ? 1.0f : x); }
static double Clamp01d(double x) { return x < 0.0 ? 0.0 : (x > 1.0 ? 1.0 : x); }
static float Dot(const float a[3], const float b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
static int32_t IsBlack(const float c[3]) { return c[0] == 0.0f && c[1] == 0.0f && c[2] == 0.0f; }
static void Set3(float d[3], float x) { d[0] = d[1] = d[2] = x; }
static void Copy3(float d[3], const float s[3]) { d[0] = s[0], d[1] = s[1], d[2] = s[2]; }
static void Scale3(float d[3], float k) { d[0] *= k, d[1] *= k, d[2] *= k; }
static void ClampBelow(float c[3]) { ShadeStore3(c, ShadeAtLeast0(ShadeLoad3(c))); }
static float Luminance(const float c[3]) { return 0.3f * c[0] + 0.59f * c[1] + 0.11f * c[2]; }

/* The alpha type of the hit surface (its second shading mode) and its alpha value. */
static int32_t AlphaType(const SVPktGeometry *geo) {
  return geo && geo->surface ? GeoSurfaceShadingMode(geo->surface, 1) : SHADE_ALPHA_OPACITY;
}
static float AlphaValue(const SVPktGeometry *geo) {
  float v = 1.0f;
  if (geo && geo->surface)
    memcpy(&v, &geo->surface->sfLast, sizeof v);
  return v;
}

static float ViewCosine(const SVPktRay *ray, const SVPktSurfNormal *n) {
  return Clamp01(fabsf(Dot(ray->direction, n->wNorm)));
}

/* ---- Material steps shared by the entries --------------------------------------------- */

/* The refractive index derived from the specular amount. */
static void IndexFromSpecular(SVPktParms *p) {
  if (p->parmFlags & SVPARM_IOR_FROM_SPEC)
    p->refIndex = SpecAmtToRefIndex(p->specAmount);
}

/* The specular amount derived from the indices on both sides. */
static void SpecularFromIndex(SVPktParms *p, const SVPktRay *ray) {
  if (p->parmFlags & SVPARM_SPEC_FROM_IOR) {
    const float n = ray->mediumIndex, r = (p->refIndex - n) / (p->refIndex + n);
    p->specAmount = r * r;
  }
}

/* A back-side hit in a medium of the material's own index leaves it into the outer medium. */
static void LeaveMaterial(SVPktParms *p, const SVPktRay *ray, const SVPktGeometry *geo) {
  if (geo && geo->sideFlag && fabs((double)(ray->mediumIndex - p->refIndex)) < 0.0001) {
    p->refIndex = 1.0f;
    p->disperse = 0.0f;
    p->tranDist = 0.0f;
    Set3(p->tranColor, 1.0f);
  }
}

/* ---- Opacity ------------------------------------------------------------------------ */

/* The sample's combined dissolve: its material's, its own and its particle's. */
static inline __attribute__((always_inline)) float SampleDissolve(GV *sample, float material) {
  const float own = SVDissolvePacketIn(sample)->dissolve, particle = SVParticleSampleIn(sample)->dissolve;
  /* Each value clamps to 0 (or -0): 1 - 1 * 1 * 1 is 0 exactly. */
  if (material <= 0.0f && own <= 0.0f && particle <= 0.0f)
    return 0.0f;
  const double a = Clamp01d(material), b = Clamp01d(own), c = Clamp01d(particle);
  return (float)(1.0 - (1.0 - a) * (1.0 - b) * (1.0 - c));
}

/* DefaultOpacityEvaluate: see shdrint.h. */
void DefaultOpacityEvaluate(GV *sample, float out[3]) {
  SVPktParms *p = SVParmsPacketIn(sample);
  const float a = p->materialModel == SHADE_MODEL_UNREAL
                      ? 1.0f - Clamp01(SVParmsUnrealPacketIn(sample)->opacUE)
                      : p->matDissolve;
  const float d = SampleDissolve(sample, a);
  if (p->tranAmount <= 0.0f && d <= 0.0f) {
    Set3(out, 1.0f);
    return;
  }
  if (d >= 1.0f) {
    Set3(out, 0.0f);
    return;
  }
  float t = p->tranAmount;
  const SVPktRay *ray = SVRayPacketIn(sample);
  const int32_t fromIndex = (p->parmFlags & SVPARM_SPEC_FROM_IOR) != 0;
  SpecularFromIndex(p, ray);
  if (p->specFresnel != 0.0f || p->reflFresnel != 0.0f) {
    const float c = ViewCosine(ray, SVSurfNormalPacketIn(sample));
    const float r = Clamp01(p->shadingModel == SHADE_BRDF_PRINCIPLED ? p->rough
                                                                      : fminf(p->rough, 1.0f) * 0.7f);
    const float m = fmaxf(p->specFresnel, p->reflFresnel);
    const float R = fromIndex ? FresnelIndexRough(p->refIndex, c, r) : FresnelSchlickRough(c, r);
    t *= 1.0f - m * R;
  }
  if (p->shadingModel == SHADE_BRDF_PRINCIPLED) {
    float s[3];
    DefaultModelSpecularColor(sample, p->materialModel, p->metallic, p->specAmount, p->specColor, s);
    t = (float)((double)t * (1.0 - Clamp01d(fmaxf(s[0], fmaxf(s[1], s[2])))));
  }
  if (p->tranRough != 0.0f)
    t *= 1.0f - p->tranRough / (p->tranRough + 0.9f);
  for (int32_t i = 0; i < 3; i++) {
    float T = fmaxf(0.0f, p->tranColor[i] * t);
    if (d != 0.0f)
      T = d + (1.0f - d) * T;
    out[i] = (float)(1.0 - Clamp01d(T));
  }
}

/* DefaultOpacity: see shdr.h. */
void DefaultOpacity(GV *vector) {
  Record(S_OPACITY);
  DefaultOpacityEvaluate(vector, SVShadeOpacityPacket(vector)->opacity);
}

/* ---- The full shade ------------------------------------------------------------------- */

/* Material resolution that outlives the call: indices, the outer medium, reflection from specular. */
static void ResolveMaterial(GV *sample, SVPktParms *p, const SVPktRay *ray, const SVPktGeometry *geo) {
  IndexFromSpecular(p);
  LeaveMaterial(p, ray, geo);
  SpecularFromIndex(p, ray);
  const int32_t pbr = p->shadingModel == SHADE_BRDF_PRINCIPLED;
  if (pbr || (p->parmFlags & SVPARM_REFL_FROM_SPEC)) {
    Copy3(p->reflColor, p->specColor);
    p->reflAmount = p->specAmount;
    p->reflFresnel = p->specFresnel;
  }
  if (pbr) {
    p->rough = Clamp01(MaterialRoughness(sample, p->materialModel, p->rough));
    p->coatRough = Clamp01(p->coatRough);
  }
}

/* The state's packets, geometry and bucket, every other field zero; with coloursSet
** (DefaultShaderIn) only the fields from the anisotropy tangents on: the caller writes the
** earlier ones before they are read (the six colours right after, the irradiance-cache value
** before the lobes), and the light packets' pointers are set by the lighting kernels, their only
** readers, first. */
static void FillState(DefaultShadeState *st, GV *sample, Bucket *bucket, SVPktShadeComponents *components,
                      SVPktGeometry *geometry, SVPktRay *ray, SVPktSurfNormal *normal, SVPktParms *parms,
                      int32_t coloursSet) {
  const size_t from = coloursSet ? offsetof(DefaultShadeState, anisoTangentU) : 0;
  memset((char *)st + from, 0, sizeof *st - from);
  st->ray = ray;
  st->position = SVPositionPacketIn(sample);
  st->normal = normal;
  st->bump = SVBumpPacketIn(sample);
  st->parms = parms;
  st->components = components;
  st->geometry = geometry;
  st->bucket = bucket;
}

/* The origin of environment samples: the hit moved back along the ray by its bias. */
static void BiasedOrigin(const DefaultShadeState *st, float origin[3]) {
  for (int32_t i = 0; i < 3; i++)
    origin[i] = (float)(st->position->wPos[i] - (double)st->position->bias * (double)st->ray->direction[i]);
}

/* Dispersion: the transmission once per wavelength, the sum brought back to white. */
static void WavelengthLoop(GV *sample, DefaultShadeState *st) {
  Bucket *b = st->bucket;
  const RenderSettings *rs = b->settings;
  SVPktParms *p = st->parms;
  const int32_t N = rs->wavelengthSamples;
  const int32_t n = (int32_t)fmax(3.0, (double)Fnint((float)N * st->ray->importance * p->matImportance));
  /* A count below 1 spreads the offset over one wavelength, not over zero. */
  const float Nd = N > 0 ? (float)N : 1.0f;
  const float o = (float)Fnint(Jitter((uint32_t)b->pixelX, (uint32_t)b->pixelY, 0) * Nd) / Nd +
                  SampleOffset1D(b->pixelX, b->pixelY) / Nd;
  const int32_t depth = b->rayDepth >= 0 && b->rayDepth < BUCKET_DEPTHS ? b->rayDepth : 0;
  const uint16_t k = b->wavelengthCounters[depth];
  for (int32_t m = 0; m < n; m++) {
    const double wl = (double)PoissonDiskOffsetSample1D(k + m, o) * 340.0 + 380.0;
    st->ray->wavelength = (float)wl;
    FVector rgb;
    ColorWavelengthToRGB((float)wl, &rgb);
    st->transparencyColor[0] = rgb.x, st->transparencyColor[1] = rgb.y, st->transparencyColor[2] = rgb.z;
    if (p->tranDist <= 0.0f)
      for (int32_t i = 0; i < 3; i++)
        st->transparencyColor[i] *= p->tranColor[i];
    ShadeTransmission(sample, st);
  }
  b->wavelengthCounters[depth] = (uint16_t)(k + (uint16_t)n);
  float *t = st->components->transparency;
  t[0] = (float)((double)t[0] * (1.75 / n));
  t[1] = (float)((double)t[1] * (2.34 / n));
  t[2] = (float)((double)t[2] * (3.19 / n));
  st->ray->wavelength = 0.0f;
}

/* The principled sheen pass: a white rough lobe of the sheen colour, restored afterwards. */
static void SheenPass(GV *sample, DefaultShadeState *st) {
  SVPktParms *p = st->parms;
  const RenderSettings *rs = st->bucket->settings;
  const float s = (1.0f - Clamp01(p->metallic)) * p->sheen;
  if (!(s > 0.0f))
    return;
  const float rough = p->rough, mirror = st->mirrorFresnel;
  const uint32_t fromIndex = p->parmFlags & SVPARM_SPEC_FROM_IOR;
  float spec[3], refl[3];
  Copy3(spec, st->specularColor);
  Copy3(refl, st->reflectionColor);
  p->materialModel = SHADE_MODEL_SHEEN;
  p->rough = 1.0f;
  p->parmFlags &= ~SVPARM_SPEC_FROM_IOR;
  st->fresnelWeight = FresnelPower5(st->viewCosine);
  st->mirrorFresnel = 1.0f;
  st->reflectEnvironment = 1;
  p->anisotropic = 0.0f;
  float colour[3];
  if (p->sheenTint > 0.0f) {
    float tint[3];
    SampleParms_GetPrincipledTint(p->diffColor, tint);
    for (int32_t i = 0; i < 3; i++) {
      if (p->sheenTint < 1.0f)
        tint[i] = (tint[i] - 1.0f) * p->sheenTint + 1.0f;
      colour[i] = tint[i] * s;
    }
  } else {
    Set3(colour, s);
  }
  Copy3(st->specularColor, colour);
  Copy3(st->reflectionColor, colour);
  if (rs->envFlags & 0x2) {
    float origin[3], scratch[3];
    BiasedOrigin(st, origin);
    const float w = ShadeLuminance(st->reflectionColor, rs->sqrtLuminance) * st->ray->importance;
    ShadeEnvironmentSamples(st, sample, origin, rs->envRays, w, scratch, NULL);
  }
  ShadeMirrorLobe(sample, st);
  p->materialModel = SHADE_MODEL_PRINCIPLED;
  p->rough = rough;
  st->mirrorFresnel = mirror;
  p->parmFlags |= fromIndex;
  Copy3(st->specularColor, spec);
  Copy3(st->reflectionColor, refl);
}

/* The clear-coat pass: a white index-1.5 lobe over everything but luminosity and the diffuse parts. */
static void CoatPass(GV *sample, DefaultShadeState *st) {
  SVPktParms *p = st->parms;
  SVPktSurfNormal *n = st->normal;
  const RenderSettings *rs = st->bucket->settings;
  const float index = p->refIndex, rough = p->rough;
  const int32_t brdf = p->shadingModel, kind = p->materialModel;
  p->shadingModel = SHADE_BRDF_PRINCIPLED;
  p->rough = p->coatRough;
  p->refIndex = 1.5f;
  if (kind == SHADE_MODEL_PRINCIPLED)
    p->materialModel = SHADE_MODEL_CLEARCOAT;
  int32_t turned = 0;
  if (n->coatNormValid) {
    Copy3(n->wNorm, n->coatNorm);
    turned = 1;
  }
  if (p->coatBump != 1.0f) {
    FVector w = {n->wNorm0[0] + p->coatBump * (n->wNorm[0] - n->wNorm0[0]),
                 n->wNorm0[1] + p->coatBump * (n->wNorm[1] - n->wNorm0[1]),
                 n->wNorm0[2] + p->coatBump * (n->wNorm[2] - n->wNorm0[2])};
    VNormalizeF(&w);
    n->wNorm[0] = w.x, n->wNorm[1] = w.y, n->wNorm[2] = w.z;
    turned = 1;
  }
  if (turned)
    st->viewCosine = ViewCosine(st->ray, n);
  const float F = (p->parmFlags & SVPARM_SPEC_FROM_IOR) ? FresnelIndexRough(1.5f, st->viewCosine, p->rough)
                                                         : FresnelSchlickRough(st->viewCosine, p->rough);
  st->fresnelWeight = F;
  const float c = (0.96f * F + 0.04f) * p->coatAmount;
  SVPktShadeComponents *k = st->components;
  Scale3(k->diffuse, 1.0f - c);
  Scale3(k->specular, 1.0f - c);
  Scale3(k->reflection, 1.0f - c);
  Scale3(k->transparency, 1.0f - c);
  Scale3(k->subsurface, 1.0f - c);
  Set3(st->diffuseColor, 0.0f);
  Set3(st->specularColor, c);
  Set3(st->reflectionColor, c);
  st->mirrorFresnel = 0.0f;
  st->reflectEnvironment = p->coatRough != 0.0f;
  p->anisotropic = 0.0f;
  ShadeSampledLights(sample, st);
  if (p->rough != 0.0f && (rs->envFlags & 0x2)) {
    float origin[3], scratch[3];
    BiasedOrigin(st, origin);
    const float w = ShadeLuminance(st->reflectionColor, rs->sqrtLuminance) * st->ray->importance *
                    p->matImportance;
    st->fresnelWeight = 0.0f;
    ShadeEnvironmentSamples(st, sample, origin, rs->envRays, w, scratch, NULL);
  }
  ShadeMirrorLobe(sample, st);
  p->materialModel = kind;
  p->rough = rough;
  p->refIndex = index;
  p->shadingModel = brdf;
}

/* The ray through a dissolved surface: what lies behind it, weighted by the dissolve. */
static void DissolveContinuation(GV *sample, DefaultShadeState *st, float d, SVPktShadeOutput *out) {
  Bucket *b = st->bucket;
  const RenderSettings *rs = b->settings;
  SVPktParms *p = st->parms;
  SVPktShadeComponents *k = st->components;
  const float keep = 1.0f - d;
  Scale3(k->diffuse, keep);
  Scale3(k->specular, keep);
  Scale3(k->reflection, keep);
  Scale3(k->transparency, keep);
  Scale3(k->subsurface, keep);
  Scale3(k->luminosity, keep);
  const float coat = p->coatAmount, tran = p->tranAmount, fres = p->reflFresnel;
  const float index = p->refIndex, tranRough = p->tranRough, dist = p->tranDist;
  Set3(st->transparencyColor, 1.0f);
  p->coatAmount = 0.0f;
  p->tranAmount = d;
  p->reflFresnel = 0.0f;
  p->refIndex = st->ray->mediumIndex;
  p->tranRough = 0.0f;
  p->tranDist = 0.0f;
  st->totalInternalReflection = 0;
  if (b->nestingCounters[3] == 0 || (rs->secondaryRayFlags & 0x2)) {
    const float w = fmaxf(p->tranAmount, 0.0f) * st->ray->importance;
    const float g = RayImportanceRoulette(b, w);
    Set3(st->transparencyColor, g);
    GV *next = NULL;
    if (g == 0.0f) {
      /* Lost the roulette: nothing is traced and nothing seen behind. */
    } else if (b->refractionBounces < rs->refrDepth &&
               b->refractionBounces + b->reflectionBounces < rs->rayDepth && (next = RayPush(b)) != NULL) {
      b->refractionBounces++;
      SVPktRay *r = SVRayPacketIn(next);
      for (int32_t i = 0; i < 3; i++) {
        r->origin[i] = st->position->wPos[i];
        r->direction[i] = st->ray->direction[i];
        r->absorption[i] = 0.0f;
      }
      r->mediumIndex = st->ray->mediumIndex;
      r->rayFlags = st->refractionRayFlags | (st->ray->rayFlags & RAYKIND_CARRIED);
      r->importance = w * g / (float)b->refractionBounces;
      const float h = RayEvaluate(b, next);
      if (h > 0.0f && ShadeAlphaThrough(rs)) {
        const float a = SVShadeOutputPacketIn(next)->alpha;
        if (a != 0.0f)
          out->alpha = (float)(1.0 - (1.0 - (double)a) * (1.0 - (double)out->alpha));
      }
      float seen[3];
      Copy3(seen, r->color);
      b->refractionBounces--;
      RayPop(b);
      for (int32_t i = 0; i < 3; i++) {
        st->transparencyColor[i] *= seen[i];
        k->transparency[i] += st->transparencyColor[i] * p->tranAmount;
      }
    } else {
      for (int32_t i = 0; i < 3; i++) {
        st->transparencyColor[i] = g * p->exitColor[i];
        k->transparency[i] += st->transparencyColor[i] * p->tranAmount;
      }
    }
  }
  p->coatAmount = coat;
  p->tranAmount = tran;
  p->reflFresnel = fres;
  p->refIndex = index;
  p->tranRough = tranRough;
  p->tranDist = dist;
}

/* ---- Photons --------------------------------------------------------------------------- */

static void Normalise3(float v[3]) {
  const float l = sqrtf(Dot(v, v));
  if (l > 0.0f)
    Scale3(v, 1.0f / l);
}

/* The direction d blurred by spread s: a point of the disc of radius s about it. */
static void GlossyBlur(Bucket *b, float d[3], float s) {
  FVector p = {-d[1], d[2], d[0]};
  const FVector dv = {d[0], d[1], d[2]};
  VOrthogonalizeF(&p, &dv);
  VNormalizeF(&p);
  float x = NextRandom(&b->randomState), y = NextRandom(&b->randomState);
  SquareToCircle(&x, &y);
  x *= s, y *= s;
  const float P[3] = {p.x, p.y, p.z};
  const float c[3] = {P[1] * d[2] - P[2] * d[1], P[2] * d[0] - P[0] * d[2], P[0] * d[1] - P[1] * d[0]};
  for (int32_t k = 0; k < 3; k++)
    d[k] += x * P[k] + y * c[k];
  Normalise3(d);
}

/*
** The choice of a photon at a hit: a number in [0, 1) hashed from the
** photon's running index (the bucket's sample counter, which the emission
** sets per photon), its ray depth and the random-sequence offset, so that
** each bounce of each photon draws afresh (the bucket's random state is
** seeded again at every hit of ray depth 0, the same for every photon of a
** worker).
*/
static float PhotonDraw(const Bucket *b) {
  uint32_t h = (uint32_t)b->sampleCounter * 0x9E3779B1u;
  h ^= (uint32_t)(b->rayDepth + 1) * 0x85EBCA77u + (uint32_t)b->randomOffset * 0xC2B2AE3Du;
  h ^= h >> 16;
  h *= 0x7FEB352Du;
  h ^= h >> 15;
  h *= 0x846CA68Bu;
  h ^= h >> 16;
  return (float)(h >> 8) * (1.0f / 16777216.0f);
}

/* The mirror direction of the incoming ray about the shading normal. */
static void Mirror(const SVPktRay *in, const SVPktSurfNormal *n, float cosine, float out[3]) {
  for (int32_t k = 0; k < 3; k++)
    out[k] = in->direction[k] + 2.0f * cosine * n->wNorm[k];
  Normalise3(out);
}

/*
** The photon branch: the incoming photon absorbed on its way in, then one
** draw (PhotonDraw) reflects it (below reflAmount),
** transmits it (below reflAmount + tranAmount, bent, or totally reflected,
** by the material's index) or stops it; a continued photon is traced on a
** new ray level.  The arriving photon is stored when it came from a
** surface (ray depth above 0) and this surface is diffuse, continued or
** not.  Glossy blur draws from the bucket's random state.
*/
static void PhotonScatter(GV *vector, DefaultShadeState *st, Bucket *b, SVPktRay *ray, SVPktParms *p,
                          SVPktSurfNormal *n) {
  const SVPktPosition *pos = SVPositionPacketIn(vector);
  const float *a = ray->absorption;
  if (a[0] != 0.0f || a[1] != 0.0f || a[2] != 0.0f)
    for (int32_t k = 0; k < 3; k++)
      ray->color[k] *= a[k] > 0.0f ? 0.0f : (float)exp((double)ray->distance * (double)a[k]);
  const float u = PhotonDraw(b);
  const float cosine = st->viewCosine;
  GV *next = u < p->reflAmount + p->tranAmount ? RayPush(b) : NULL;
  if (next) {
    SVPktRay *r = SVRayPacketIn(next);
    r->rayFlags = (ray->rayFlags & RAYKIND_CARRIED) ? 0x20200A89u : 0x200A89u;
    memcpy(r->origin, pos->wPos, sizeof r->origin);
    if (u < p->reflAmount) {
      Mirror(ray, n, cosine, r->direction);
      if (p->rough > 0.0f && (p->shadingModel == SHADE_BRDF_PRINCIPLED || (p->parmFlags & SVPARM_BLUR_REFLECTION)))
        GlossyBlur(b, r->direction, p->rough / (p->rough + 0.9f));
      for (int32_t k = 0; k < 3; k++)
        r->color[k] = ray->color[k] * p->reflColor[k];
    } else {
      double lambda = r->wavelength;
      if (p->disperse != 0.0f && r->wavelength == 0.0f) {
        lambda = (double)ZRandom() * 170.0 + 550.0;
        r->wavelength = (float)lambda;
        FVector rgb;
        ColorWavelengthToRGB((float)lambda, &rgb);
        ray->color[0] *= rgb.x * 1.75f, ray->color[1] *= rgb.y * 2.34f, ray->color[2] *= rgb.z * 3.19f;
      }
      const double index = r->wavelength != 0.0f && p->disperse != 0.0f
                               ? (double)p->refIndex + (550.0 - lambda) * (double)p->disperse / 300.0
                               : (double)p->refIndex;
      const double eta = (double)ray->mediumIndex / index;
      const double k2 = eta * eta * (1.0 - (double)cosine * (double)cosine);
      if (k2 >= 1.0) {
        st->totalInternalReflection = 1;
        Mirror(ray, n, cosine, r->direction);
        const float g = Dot(n->gNorm, r->direction);
        if (g < 0.0f)
          for (int32_t k = 0; k < 3; k++)
            r->direction[k] += n->gNorm[k] * (-2.0f * g);
        r->mediumIndex = ray->mediumIndex;
        Copy3(r->color, ray->color);
      } else {
        st->totalInternalReflection = 0;
        const float t = (float)((double)cosine * eta - sqrt(1.0 - k2));
        for (int32_t k = 0; k < 3; k++)
          r->direction[k] = ray->direction[k] * (float)eta + n->wNorm[k] * t;
        Normalise3(r->direction);
        if (p->tranRough > 0.0f)
          GlossyBlur(b, r->direction, p->tranRough / (p->tranRough + 0.9f));
        const float g = Dot(n->gNorm, r->direction);
        if (g > -0.0001f) {
          for (int32_t k = 0; k < 3; k++)
            r->direction[k] += n->gNorm[k] * (-0.0001f - g);
          Normalise3(r->direction);
        }
        r->mediumIndex = p->refIndex;
        if (p->tranDist > 0.0f) {
          for (int32_t k = 0; k < 3; k++)
            r->absorption[k] = p->tranColor[k] < 1e-6f ? 1.0f : (float)(log((double)p->tranColor[k]) / p->tranDist);
          Copy3(r->color, ray->color);
        } else {
          Set3(r->absorption, 0.0f);
          for (int32_t k = 0; k < 3; k++)
            r->color[k] = ray->color[k] * p->tranColor[k];
        }
      }
    }
    RayEvaluate(b, next);
    RayPop(b);
  }
  if (b->rayDepth > 0 && (st->diffuseColor[0] != 0.0f || st->diffuseColor[1] != 0.0f || st->diffuseColor[2] != 0.0f))
    PhotonMapStorePhoton((PhotonMap *)b->photonMap, pos->wPos, ray->direction, ray->color);
}

/* DefaultShader: see shdr.h. */
void DefaultShader(GV *vector) { DefaultShaderIn(vector, SVGetBucket(vector), NULL); }

/* The lobes' sums from the direct diffuse to the subsurface (diffDir, diffInd, diffUns, specular,
   reflection, transparency, subsurface), side by side in the packet's order: cleared in one, +0 in
   every float as Set3 stores. */
static_assert(offsetof(SVPktShadeComponents, luminosity) - offsetof(SVPktShadeComponents, diffDir) ==
                  7 * sizeof(float[3]),
              "the seven sums cleared in one lie side by side");
static void ClearSums(SVPktShadeComponents *k) {
  memset(k->diffDir, 0, offsetof(SVPktShadeComponents, luminosity) - offsetof(SVPktShadeComponents, diffDir));
}

/* DefaultShaderIn: see shdrint.h. */
void DefaultShaderIn(GV *vector, Bucket *bucket, SVPktGeometry *geo) {
  Record(S_SHADER);
  if (!bucket || !bucket->settings)
    return;
  const RenderSettings *rs = bucket->settings;
  SVPktRay *ray = SVRayPacketIn(vector);
  SVPktParms *p = SVParmsPacketIn(vector);
  SVPktSurfNormal *n = SVSurfNormalPacketIn(vector);
  if (!geo)
    geo = SVGeometryPacket(vector);
  SVPktShadeComponents *k = SVShadeComponentsPacket(vector);
  SVPktShadeOutput *out = SVShadeOutputPacketIn(vector);
  bucket->shadedSamples++;
  ResolveMaterial(vector, p, ray, geo);
  if (bucket->shadingOff)
    return;

  /* Lobe inputs. */
  DefaultShadeState st;
  FillState(&st, vector, bucket, k, geo, ray, n, p, 1);
  const int32_t kind = p->materialModel, pbr = p->shadingModel == SHADE_BRDF_PRINCIPLED;
  const float d = SampleDissolve(vector, MaterialDissolve(vector, kind, p->matDissolve));
  ShadeStore3(st.diffuseColor,
              ShadeAtLeast0(ShadeDiffuseColorValue(vector, kind, p->metallic, p->diffAmount, p->diffColor)));
  ShadeStore3(st.specularColor,
              ShadeAtLeast0(ShadeSpecularColorValue(vector, kind, p->metallic, p->specAmount, p->specColor)));
  ShadeStore3(st.reflectionColor,
              ShadeAtLeast0(ShadeSpecularColorValue(vector, kind, p->metallic, p->reflAmount, p->reflColor)));
  ShadeStore3(st.luminosityColor, ShadeAtLeast0(MaterialLuminosityValue(vector, kind, p->lumiAmount, p->lumiColor)));
  ShadeStore3(st.transparencyColor, ShadeIn01(ShadeLoad3(p->tranColor)));
  ShadeStore3(st.subsurfaceColor, ShadeIn01(ShadeLoad3(p->subsColor)));
  if (rs->clipping != 0.0f && n->clipFlag && p->clipEnable &&
      (SVClipPacketIn(vector)->clipItem != NULL || rs->clipUsed != 0)) {
    Copy3(k->luminosity, p->clipColor);
    Set3(k->diffuse, 0.0f);
    Set3(k->specular, 0.0f);
    Set3(k->reflection, 0.0f);
    Set3(k->transparency, 0.0f);
    Set3(k->subsurface, 0.0f);
    Copy3(out->color, p->clipColor);
    return;
  }
  const int32_t depth = bucket->rayDepth;
  st.viewCosine = ViewCosine(ray, n);
  /* The light outputs (illumination, unshadowed diffuse, shadow) ask for the light sums at
     camera hits through the render flags their outputs set. */
  st.lightOutputsWanted =
      depth == 0 && ((rs->renderFlags & RENDERf_NEED_LIGHTING) != 0 || (rs->shadeFlags & SHADEf_LIGHT_OUTPUTS) != 0);
  st.lightSumsWanted = st.lightOutputsWanted || ShadeInspector() != 0;
  st.diffuseRoughness = pbr ? 0.0f : p->diffRough;
  st.tangentShading = (p->parmFlags & SVPARM_STRAND) != 0;
  if (kind == SHADE_MODEL_PRINCIPLED) {
    const float m = Clamp01(p->metallic);
    p->subsAmount *= 1.0f - m;
    p->tranAmount *= 1.0f - m;
  }
  if (pbr && p->subsAmount > 0.0f) {
    const float s = Clamp01(1.0f - p->subsAmount);
    Scale3(st.diffuseColor, s);
    p->diffAmount *= s;
  }

  /* The Fresnel weight of the reflection. */
  const int32_t photon = (ray->rayFlags & RAYKIND_PHOTON) != 0;
  if (depth == 0 && rs->renderMode >= 5 && !rs->keepViewDependent && !photon) {
    st.viewIndependentOnly = 1;
    st.fresnelWeight = 0.0f;
  } else if (p->reflFresnel != 0.0f) {
    const float r = pbr ? p->rough : fminf(p->rough, 1.0f) * 0.7f;
    const float F = (p->parmFlags & SVPARM_SPEC_FROM_IOR) ? FresnelIndexRough(p->refIndex, st.viewCosine, r)
                                                           : FresnelSchlickRough(st.viewCosine, r);
    st.fresnelWeight = p->reflFresnel * F;
  }

  /* Energy between the lobes (without transparency the factor is 1 and changes nothing). */
  if (p->tranAmount != 0.0f) {
    const float t = (float)Clamp01d(1.0 - (double)p->tranAmount);
    Scale3(st.diffuseColor, t);
    p->diffAmount *= t;
    if (pbr)
      p->subsAmount *= t;
  }
  if (p->parmFlags & SVPARM_CONSERVE_ENERGY) {
    float m = 0.0f;
    for (int32_t i = 0; i < 3; i++)
      m = fmaxf(m, fmaxf(st.specularColor[i], st.reflectionColor[i]));
    const float f = (float)(1.0 - Clamp01d(m));
    Scale3(st.diffuseColor, f);
    p->diffAmount *= f;
    if (pbr) {
      p->tranAmount *= f;
      p->subsAmount = (1.0f - st.fresnelWeight) * f * p->subsAmount;
    }
  }
  if (rs->renderMode == 3) {
    /* The parameter pass: only the material outputs read the sample. */
    Scale3(p->specColor, p->specAmount);
    ShadeFresnelColor(vector, kind, p->metallic, st.fresnelWeight, p->specColor, p->specColor);
    if (d != 0.0f) {
      const float keep = 1.0f - d;
      p->matDissolve = d;
      p->specAmount = keep;
      p->diffAmount *= keep;
      p->coatAmount *= keep;
      p->tranAmount *= keep;
      p->subsAmount *= keep;
      p->lumiAmount *= keep;
    } else {
      p->specAmount = 1.0f;
    }
    return;
  }
  st.mirrorFresnel = p->reflFresnel;
  st.reflectEnvironment = pbr || (p->parmFlags & SVPARM_BLUR_REFLECTION) != 0;
  if (photon) {
    PhotonScatter(vector, &st, bucket, ray, p, n);
    return;
  }

  /* The lobes. */
  if (p->anisotropic != 0.0f)
    ShadeAnisotropicFrame(&st);
  const int32_t alphaType = AlphaType(geo);
  float *opacity = SVShadeOpacityPacket(vector)->opacity;
  if (alphaType == SHADE_ALPHA_SHADOW) {
    st.lightOutputsWanted = st.lightSumsWanted = 1;
    Set3(st.diffuseColor, 0.0f);
    Set3(st.specularColor, 0.0f);
    Set3(st.subsurfaceColor, 0.0f);
    Set3(st.luminosityColor, 0.0f);
  } else {
    if (p->tranAmount <= 0.0f && d <= 0.0f) {
      Set3(opacity, 1.0f);
      out->alpha = 1.0f;
    } else if (d >= 1.0f) {
      Set3(opacity, 0.0f);
      out->alpha = 0.0f;
      Set3(st.diffuseColor, 0.0f);
      Set3(st.specularColor, 0.0f);
      Set3(st.reflectionColor, 0.0f);
      Set3(st.subsurfaceColor, 0.0f);
      Set3(st.luminosityColor, 0.0f);
    } else if (bucket->refractionBounces < rs->refrDepth &&
               bucket->refractionBounces + bucket->reflectionBounces < rs->rayDepth) {
      DefaultOpacityEvaluate(vector, opacity);
      out->alpha = Luminance(opacity);
    } else {
      out->alpha = 1.0f;
    }
    if (alphaType == SHADE_ALPHA_CONSTANT)
      out->alpha = AlphaValue(geo);
  }
  Copy3(k->luminosity, st.luminosityColor);
  ClearSums(k);
  Set3(k->illumDir, 0.0f);
  Set3(k->illumUns, 0.0f);
  Set3(st.cacheIrradiance, 0.0f);
  st.lightingDone = 0;
  if (geo && geo->surface && geo->surface->radianceOffset != -1)
    ShadeCachedDiffuseLobe(vector, bucket, &st);
  else
    ShadeDiffuseLobe(vector, bucket, &st);
  if (!st.lightingDone)
    ShadeSampledLights(vector, &st);
  if (depth == 0)
    Copy3(out->icValue, st.cacheIrradiance);
  for (int32_t i = 0; i < 3; i++) {
    k->illum[i] = k->illumDir[i] + k->illumInd[i];
    k->diffuse[i] = k->diffDir[i] + k->diffInd[i];
  }
  const float reflFresnel = p->reflFresnel;
  if (alphaType == SHADE_ALPHA_SHADOW) {
    p->tranAmount = 1.0f;
    for (int32_t i = 0; i < 3; i++) {
      const float r = k->illumUns[i] != 0.0f ? k->illum[i] / k->illumUns[i] : 1.0f;
      st.transparencyColor[i] = fminf(r, 1.0f);
    }
    /* 1 - luminance, summed from the unlit shares so that full light gives exactly 0. */
    out->alpha = 0.3f * (1.0f - st.transparencyColor[0]) + 0.59f * (1.0f - st.transparencyColor[1]) +
                 0.11f * (1.0f - st.transparencyColor[2]);
    p->refIndex = 1.0f;
    p->disperse = 0.0f;
    p->tranDist = 0.0f;
    p->reflFresnel = 0.0f;
    st.refractionRayFlags = (ray->rayFlags & ~0x1u) | 0x2000u;
  } else {
    st.refractionRayFlags = bucket->nestingCounters[3] > 0 ? RAYKIND_REFRACT_IND : RAYKIND_REFRACT;
  }
  if (p->disperse != 0.0f && ray->wavelength == 0.0f)
    WavelengthLoop(vector, &st);
  else
    ShadeTransmission(vector, &st);
  if (!st.totalInternalReflection) {
    st.mirrorFresnel = reflFresnel;
    ShadeMirrorLobe(vector, &st);
  }
  if (kind == SHADE_MODEL_PRINCIPLED && alphaType != SHADE_ALPHA_SHADOW)
    SheenPass(vector, &st);
  if (p->coatAmount != 0.0f && alphaType != SHADE_ALPHA_SHADOW)
    CoatPass(vector, &st);
  if (d != 0.0f)
    DissolveContinuation(vector, &st, d, out);
  const __m128 seen = ShadeLoad3(k->diffuse);
  if (st.viewIndependentOnly)
    ShadeStore3(out->color, seen + ShadeLoad3(k->subsurface) + ShadeLoad3(k->luminosity));
  else
    ShadeStore3(out->color, seen + ShadeLoad3(k->specular) + ShadeLoad3(k->reflection) +
                                ShadeLoad3(k->transparency) + ShadeLoad3(k->subsurface) + ShadeLoad3(k->luminosity));
}

/* ---- Single lobes --------------------------------------------------------------------- */

/*
** The common start of a lobe entry: its call counted, the state zero-filled over a scratch
** components record, the packets and the bucket; 0 without a bucket.
*/
static int32_t LobeStart(GV *sample, int32_t which, DefaultShadeState *st, SVPktShadeComponents *scratch) {
  Record(which);
  memset(scratch, 0, sizeof *scratch);
  Bucket *bucket = SVGetBucket(sample);
  if (!bucket || !bucket->settings) {
    memset(st, 0, sizeof *st);
    return 0;
  }
  FillState(st, sample, bucket, scratch, SVGeometryPacket(sample), SVRayPacketIn(sample), SVSurfNormalPacketIn(sample),
            SVParmsPacketIn(sample), 0);
  return 1;
}

/* The physically based class's roughness, written back. */
static void LobeRoughness(GV *sample, SVPktParms *p) {
  if (p->shadingModel == SHADE_BRDF_PRINCIPLED) {
    p->rough = Clamp01(MaterialRoughness(sample, p->materialModel, p->rough));
    p->coatRough = Clamp01(p->coatRough);
  }
}

/* A specular-kind lobe colour of the material, each channel at least 0. */
static void SpecularLobeColour(GV *sample, const SVPktParms *p, float amount, const float colour[3],
                               float out[3]) {
  DefaultModelSpecularColor(sample, p->materialModel, p->metallic, amount, colour, out);
  ClampBelow(out);
}

/* The result of a lobe entry: its own packet and the output colour, alpha 1. */
static void LobeResult(GV *sample, SVPktShadeColor *packet, const float colour[3]) {
  SVPktShadeOutput *out = SVShadeOutputPacketIn(sample);
  Copy3(packet->color, colour);
  Copy3(out->color, colour);
  out->alpha = 1.0f;
}

/* DefaultDifShader: see shdr.h. */
void DefaultDifShader(GV *vector) {
  DefaultShadeState st;
  SVPktShadeComponents scratch;
  if (!LobeStart(vector, S_DIF, &st, &scratch))
    return;
  SVPktParms *p = st.parms;
  LobeRoughness(vector, p);
  const int32_t kind = p->materialModel;
  DefaultModelDiffuseColor(vector, kind, p->metallic, p->diffAmount, p->diffColor, st.diffuseColor);
  ClampBelow(st.diffuseColor);
  if (p->parmFlags & SVPARM_CONSERVE_ENERGY) {
    SpecularLobeColour(vector, p, p->specAmount, p->specColor, st.specularColor);
    SpecularLobeColour(vector, p, p->reflAmount, p->reflColor, st.reflectionColor);
    float m = 0.0f;
    for (int32_t i = 0; i < 3; i++)
      m = fmaxf(m, fmaxf(st.specularColor[i], st.reflectionColor[i]));
    Scale3(st.diffuseColor, 1.0f - Clamp01(m));
  }
  if (p->tranAmount != 0.0f)
    Scale3(st.diffuseColor, Clamp01(1.0f - p->tranAmount));
  Set3(st.specularColor, 0.0f);
  st.viewCosine = ViewCosine(st.ray, st.normal);
  ShadeSampledLights(vector, &st);
  ShadeIndirectDiffuse(vector, &st, 0);
  if (st.bucket->rayDepth == 0)
    Copy3(SVShadeOutputPacketIn(vector)->icValue, st.cacheIrradiance);
  float c[3];
  for (int32_t i = 0; i < 3; i++)
    c[i] = scratch.diffDir[i] + scratch.diffInd[i];
  LobeResult(vector, SVShadeDiffusePacketIn(vector), c);
}

/* DefaultSpeShader: see shdr.h. */
void DefaultSpeShader(GV *vector) {
  DefaultShadeState st;
  SVPktShadeComponents scratch;
  if (!LobeStart(vector, S_SPE, &st, &scratch))
    return;
  SVPktParms *p = st.parms;
  IndexFromSpecular(p);
  SpecularFromIndex(p, st.ray);
  SpecularLobeColour(vector, p, p->specAmount, p->specColor, st.specularColor);
  st.viewCosine = ViewCosine(st.ray, st.normal);
  if (p->anisotropic != 0.0f)
    ShadeAnisotropicFrame(&st);
  ShadeSampledLights(vector, &st);
  LobeResult(vector, SVShadeSpecularPacket(vector), scratch.specular);
}

/* DefaultMirShader: see shdr.h. */
void DefaultMirShader(GV *vector) {
  DefaultShadeState st;
  SVPktShadeComponents scratch;
  if (!LobeStart(vector, S_MIR, &st, &scratch))
    return;
  SVPktParms *p = st.parms;
  LobeRoughness(vector, p);
  SpecularLobeColour(vector, p, p->reflAmount, p->reflColor, st.reflectionColor);
  st.viewCosine = ViewCosine(st.ray, st.normal);
  st.mirrorFresnel = p->reflFresnel;
  st.reflectEnvironment =
      p->shadingModel == SHADE_BRDF_PRINCIPLED || (p->parmFlags & SVPARM_BLUR_REFLECTION) != 0;
  if (p->anisotropic != 0.0f)
    ShadeAnisotropicFrame(&st);
  ShadeMirrorLobe(vector, &st);
  LobeResult(vector, SVShadeMirrorPacketIn(vector), scratch.reflection);
}

/* DefaultTrnShader: see shdr.h. */
void DefaultTrnShader(GV *vector) {
  DefaultShadeState st;
  SVPktShadeComponents scratch;
  if (!LobeStart(vector, S_TRN, &st, &scratch))
    return;
  SVPktParms *p = st.parms;
  IndexFromSpecular(p);
  LeaveMaterial(p, st.ray, st.geometry);
  for (int32_t i = 0; i < 3; i++)
    st.transparencyColor[i] = Clamp01(p->tranColor[i]);
  st.viewCosine = ViewCosine(st.ray, st.normal);
  st.refractionRayFlags = st.bucket->nestingCounters[3] > 0 ? RAYKIND_REFRACT_IND : RAYKIND_REFRACT;
  ShadeTransmission(vector, &st);
  LobeResult(vector, SVShadeTransparencyPacket(vector), scratch.transparency);
}

/* DefaultSssShader: see shdr.h. */
void DefaultSssShader(GV *vector) {
  DefaultShadeState st;
  SVPktShadeComponents scratch;
  if (!LobeStart(vector, S_SSS, &st, &scratch))
    return;
  SVPktParms *p = st.parms;
  LobeRoughness(vector, p);
  for (int32_t i = 0; i < 3; i++)
    st.subsurfaceColor[i] = Clamp01(p->subsColor[i]);
  st.viewCosine = ViewCosine(st.ray, st.normal);
  ShadeSubsurface(vector, &st);
  LobeResult(vector, SVShadeSubsurfacePacket(vector), scratch.subsurface);
}

/* DefaultLumShader: see shdr.h. */
void DefaultLumShader(GV *vector) {
  Record(S_LUM);
  const SVPktParms *p = SVParmsPacketIn(vector);
  float c[3];
  MaterialLuminosity(vector, p->materialModel, p->lumiAmount, p->lumiColor, c);
  ClampBelow(c);
  LobeResult(vector, SVShadeLuminosityPacket(vector), c);
}

/* ---- The shading normal of a material layer ---------------------------------------- */

/* The offset a tangent-space normal-map value (x, y, z) makes: x T + y B + z N - N. */
static void FrameOffset(const float T[3], const float B[3], const float N[3], float x, float y, float z,
                        float out[3]) {
  for (int32_t i = 0; i < 3; i++)
    out[i] = x * T[i] + y * B[i] + z * N[i] - N[i];
}

/* ShaderUpdateNormal: see shdr.h. */
void ShaderUpdateNormal(GV *vector) { ShaderUpdateNormalIn(vector, SVGetBucket(vector)); }

/* ShaderUpdateNormalIn: see shdrint.h. */
void ShaderUpdateNormalIn(GV *vector, Bucket *bucket) {
  if (!bucket || bucket->rayDepth < 0 || bucket->rayDepth >= BUCKET_DEPTHS)
    return;
  SVPktBump *bump = SVBumpPacketIn(vector);
  const SVPktBump *records = (const SVPktBump *)bucket->bumpRecords[bucket->rayDepth];
  if (!records || bump->bumpLayer < 0 || bump->bumpLayer >= bucket->bumpRecordCount)
    return;
  const SVPktBump *rec = &records[bump->bumpLayer++];
  bump->bumpScale = rec->bumpScale;
  SVPktSurfNormal *n = SVSurfNormalPacketIn(vector);
  const double *b = rec->bumpVector;
  const int32_t flat = rec->bumpScale == 0.0f || (b[0] == 0.0 && b[1] == 0.0 && b[2] == 0.0);
  for (int32_t i = 0; i < 3; i++) {
    n->wNorm[i] = flat ? n->wNorm0[i] : (float)b[i];
    n->coatNorm[i] = n->wNorm0[i];
  }
  if (!IsBlack(n->nmapOffset)) {
    float o[3];
    const int32_t model = SVParmsPacketIn(vector)->materialModel;
    if (model == 2) {
      const SVPktParmsUT *ut = SVParmsUnityPacketIn(vector);
      const float x = ut->utColorB[0] * ut->normalScaleUT, y = ut->utColorB[1] * ut->normalScaleUT;
      const float r = x * x + y * y;
      const float z = r < 0.0f ? 0.0f : sqrtf(1.0f - (r < 1.0f ? r : 1.0f));
      FrameOffset(ut->utColorC, ut->utColorD, ut->utColorE, x, y, z, o);
    } else if (model == 6) {
      const SVPktParmsGLTF *g = SVParmsGLTFPacketIn(vector);
      FVector m = {g->gltfColorB[0] * g->gltfNormalScale, g->gltfColorB[1] * g->gltfNormalScale,
                   g->gltfColorB[2]};
      VNormalizeF(&m);
      FrameOffset(g->gltfColorC, g->gltfColorD, g->gltfColorE, m.x, m.y, m.z, o);
    } else {
      o[0] = n->nmapOffset[0], o[1] = n->nmapOffset[1], o[2] = n->nmapOffset[2];
    }
    FVector w = {n->wNorm[0] + o[0], n->wNorm[1] + o[1], n->wNorm[2] + o[2]};
    VNormalizeF(&w);
    n->wNorm[0] = w.x, n->wNorm[1] = w.y, n->wNorm[2] = w.z;
  }
  if (!IsBlack(n->coatOffset)) {
    FVector c = {n->coatNorm[0] + n->coatOffset[0], n->coatNorm[1] + n->coatOffset[1],
                 n->coatNorm[2] + n->coatOffset[2]};
    VNormalizeF(&c);
    n->coatNorm[0] = c.x, n->coatNorm[1] = c.y, n->coatNorm[2] = c.z;
  }
  if (!IsBlack(n->oNorm))
    for (int32_t i = 0; i < 3; i++)
      n->wNorm[i] = n->oNorm[i];
}
