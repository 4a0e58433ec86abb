/*
** Light responses of the default shading model: what one lit light sample
** adds to the diffuse and specular components of a sample, by BRDF class.
** Blinn (class 0 and any unknown class): Lambert or Oren-Nayar diffuse and
** an unnormalised power lobe; Ashikhmin (class 1): the same diffuse blended
** toward the Ashikhmin-Shirley diffuse by the Fresnel amount, and the
** normalised anisotropic Phong lobe; physically based (class 2): GGX with
** Smith visibility (plain, Unreal and Unity materials), the principled
** lobes, and glTF metallic-roughness.
**
** Every kernel reads the light sample the light evaluation left in the
** state (light source and light colour packets, the light cosine) and adds
** to directDiffuse (diffDir) and specular of "shade.components".  They
** allocate nothing and take no lock.
*/
#include <math.h>


#include "talmor/shdr.h"
#include "talmor/svec.h"
#include "talmor/tblx.h"
#include "shdrint.h"
#include "../rndr/geocache_private.h"

#define INV_PI 0.31830987f
#define EIGHT_PI 25.132742f

static float Clamp01(float x) { return x < 0.0f ? 0.0f : (x > 1.0f ? 1.0f : x); }
static float Dot(const float a[3], const float b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
/* The state's light packets. */
static LightColorPacket *Colour(const DefaultShadeState *st) { return (LightColorPacket *)st->lightColor; }
static const LightSourcePacket *Source(const DefaultShadeState *st) {
  return (const LightSourcePacket *)st->lightSource;
}

static int32_t IsBlack(const float c[3]) { return c[0] == 0.0f && c[1] == 0.0f && c[2] == 0.0f; }
static float Pow5(float c) {
  const float c2 = c * c;
  return c2 * c2 * c;
}

/* v / |v| in single precision; a zero vector stays zero. */
static void Unit(float v[3]) {
  const float q = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
  if (!(q > 0.0f))
    return;
  const float r = 1.0f / sqrtf(q);
  v[0] *= r, v[1] *= r, v[2] *= r;
}

/* The geometry of one light sample: L toward the light, V toward the viewer,
** H' the negated half vector, NH and HL. */
typedef struct SampleFrame {
  float L[3], V[3];
  float H[3];  /* normalise(ray direction + light direction) */
  float NH, HL;
} SampleFrame;

static void FrameOf(const DefaultShadeState *st, SampleFrame *f) {
  const float *D = st->ray->direction, *Ld = Source(st)->direction;
  const float *N = st->normal->wNorm;
  for (int32_t i = 0; i < 3; i++) {
    f->L[i] = -Ld[i];
    f->V[i] = -D[i];
  }
  f->H[0] = D[0] + Ld[0], f->H[1] = D[1] + Ld[1], f->H[2] = D[2] + Ld[2];
  Unit(f->H);
  f->HL = Dot(f->H, Ld);
  float n[3] = {N[0], N[1], N[2]};
  const float *T = st->normal->strandTangent;
  if (st->tangentShading && Dot(T, T) > 0.0f) {
    const float vt = Dot(f->V, T);
    n[0] = f->V[0] - vt * T[0], n[1] = f->V[1] - vt * T[1], n[2] = f->V[2] - vt * T[2];
    Unit(n);
  }
  f->NH = -Dot(n, f->H);
}

/* The light of the current light sample is one whose element record has the flag. */
static int32_t CurrentLightFlag(const Bucket *bucket, uint8_t flag) {
  const LightSource *light = (const LightSource *)bucket->shadowLight;
  return light && light->surface && (light->surface->flags2 & flag);
}

/* The diffuse soft clamp factor where the settings ask for it (see DiffuseClamp). */
static __attribute__((noinline)) float DiffuseClampOn(const DefaultShadeState *st) {
  const Bucket *b = st->bucket;
  const RenderSettings *rs = b->settings;
  if (!CurrentLightFlag(b, GEOf2_VIS_INDIRECT) || !(rs->renderFlags & 0x8))
    return 1.0f;
  const GeoSurface *s = st->geometry ? st->geometry->surface : NULL;
  if (!s || !(GeoSurfaceShadingFlag(s, 0) || GeoSurfaceShadingFlag(s, 1)))
    return 1.0f;
  const float c = Colour(st)->density, nl = st->lightCosine;
  return c * c / (nl * nl + c * c);
}

/* The diffuse soft clamp factor (1 where it does not apply: most renders test one switch). */
static inline float DiffuseClamp(const DefaultShadeState *st) {
  return (st->bucket->settings->lightGeometryFlags & 0x1) ? DiffuseClampOn(st) : 1.0f;
}

/* The specular soft clamp of a value s. */
static float SpecularClamp(const DefaultShadeState *st, float s) {
  const Bucket *b = st->bucket;
  if (!(b->settings->lightGeometryFlags & 0x2) || !CurrentLightFlag(b, GEOf2_VIS_REFLECTION))
    return s;
  const float c = Colour(st)->density;
  return s * (c * c / (s * s + c * c));
}

/* Specular light on this ray: always at the camera level of indirect depth,
** on indirect rays only without the photon map and with the specular scope. */
static int32_t SpecularOnRay(const Bucket *b) {
  if (b->nestingCounters[3] <= 0)
    return 1;
  const RenderSettings *rs = b->settings;
  return !(rs->renderFlags & RENDERf_CAUSTICS) && (rs->indirectScope & INDSCOPE_SPECULAR);
}

/* The Oren-Nayar factor of a rough diffuse (see OrenNayar). */
static __attribute__((noinline)) float OrenNayarRough(const DefaultShadeState *st, const SampleFrame *f) {
  const float sigma = st->diffuseRoughness, nl = st->lightCosine, nv = st->viewCosine;
  const float ti = acosf(nl), tr = acosf(nv);
  const float *N = st->normal->wNorm;
  float vp[3] = {f->V[0] - N[0] * nv, f->V[1] - N[1] * nv, f->V[2] - N[2] * nv};
  float lp[3] = {f->L[0] - N[0] * nl, f->L[1] - N[1] * nl, f->L[2] - N[2] * nl};
  Unit(vp);
  Unit(lp);
  const double s2 = (double)(sigma * sigma);
  const float A = (float)(1.0 - 0.5 * s2 / (s2 + 0.33));
  const float B = (float)(0.45 * s2 / (s2 + 0.09));
  const float cp = fmaxf(0.0f, Dot(vp, lp));
  const float alpha = fmaxf(ti, tr), beta = fminf(ti, tr);
  return nl * (A + B * (float)sin((double)alpha) * (float)tan((double)beta) * cp);
}

/* The Lambert factor NL, or the Oren-Nayar one for a rough diffuse. */
static inline float OrenNayar(const DefaultShadeState *st, const SampleFrame *f) {
  if (!(st->diffuseRoughness > 0.0f) || st->viewIndependentOnly)
    return st->lightCosine;
  return OrenNayarRough(st, f);
}

static void AddDiffuse(const DefaultShadeState *st, float d) {
  const LightColorPacket *lc = Colour(st);
  float *out = st->components->diffDir;
  const float w = lc->diffuse * d;
  for (int32_t i = 0; i < 3; i++)
    out[i] += st->diffuseColor[i] * w * lc->color[i];
}

static void AddSpecular(const DefaultShadeState *st, const float colour[3], float s) {
  const LightColorPacket *lc = Colour(st);
  float *out = st->components->specular;
  const float w = lc->specular * s;
  for (int32_t i = 0; i < 3; i++)
    out[i] += colour[i] * w * lc->color[i];
}

/* Both power-lobe exponents limited on wide rays (16 to 16384). */
static void LimitExponents(const DefaultShadeState *st, float *nu, float *nv) {
  const float t0 = st->bucket->settings->slopeThreshold, p = st->ray->spread;
  if (!(p > t0))
    return;
  const float u = fminf(1.0f, (p - t0) * 16.0f);
  const float e = exp2f((1.0f - sqrtf(u)) * 10.0f + 4.0f);
  *nu = fminf(*nu, e);
  *nv = fminf(*nv, e);
}

/* The specular colour with Schlick's Fresnel of the material's amount. */
static void SchlickColour(const DefaultShadeState *st, const SampleFrame *f, float out[3]) {
  const float F = st->parms->specFresnel;
  for (int32_t i = 0; i < 3; i++)
    out[i] = st->specularColor[i];
  if (F == 0.0f || !(f->HL < 1.0f))
    return;
  const double w = (double)(F * Pow5(Clamp01(1.0f - f->HL)));
  for (int32_t i = 0; i < 3; i++)
    out[i] = (float)((double)out[i] + w * (1.0 - (double)out[i]));
}

/* The anisotropic exponent x of the power lobes, or -1 when 1 - NH^2 is not positive. */
static double AnisoExponent(const DefaultShadeState *st, const SampleFrame *f, float nu, float nv) {
  const float s2 = 1.0f - f->NH * f->NH;
  if (!(s2 > 0.0f))
    return -1.0;
  const float x = Dot(f->H, st->anisoTangentU), y = Dot(f->H, st->anisoTangentV);
  return (double)((nu * x * x + nv * y * y) / s2);
}

static int32_t SpecularWanted(const DefaultShadeState *st) {
  return (!IsBlack(st->specularColor) || st->parms->specFresnel != 0.0f) &&
         Colour(st)->specular != 0.0f;
}

static int32_t DiffuseWanted(const DefaultShadeState *st) {
  return !IsBlack(st->diffuseColor) && Colour(st)->diffuse != 0.0f;
}

/* LightResponseBlinn: see shdrint.h. */
void LightResponseBlinn(DefaultShadeState *st) {
  /* The frame only for its readers: a rough diffuse and the power lobe. */
  const int32_t rough = !st->tangentShading && st->diffuseRoughness > 0.0f && !st->viewIndependentOnly;
  const int32_t lobe = st->bucket->nestingCounters[3] <= 0 && SpecularWanted(st);
  SampleFrame f;
  if (rough || lobe)
    FrameOf(st, &f);
  if (DiffuseWanted(st)) {
    float d = st->tangentShading ? Clamp01((st->tangentLightCosine + st->lightCosine) * 0.5f)
                                 : OrenNayar(st, &f);
    d *= INV_PI;
    AddDiffuse(st, d * DiffuseClamp(st));
  }
  if (!lobe || !(f.NH > 0.0f))
    return;
  float nu = st->parms->specExpU, nv = st->parms->specExpV;
  LimitExponents(st, &nu, &nv);
  float s;
  if (st->parms->anisotropic == 0.0f) {
    s = powf(f.NH, nu);
  } else {
    const double x = AnisoExponent(st, &f, nu, nv);
    s = x < 0.0 ? 1.0f : powf(f.NH, (float)x);
  }
  float colour[3];
  SchlickColour(st, &f, colour);
  AddSpecular(st, colour, s);
}

/* LightResponseAshikhmin: see shdrint.h. */
void LightResponseAshikhmin(DefaultShadeState *st) {
  SampleFrame f;
  FrameOf(st, &f);
  const SVPktParms *p = st->parms;
  if (DiffuseWanted(st)) {
    float d = OrenNayar(st, &f) * INV_PI;
    const float m = fmaxf(p->specFresnel, p->reflFresnel);
    if (m > 0.0f && !st->viewIndependentOnly) {
      const double l5 = pow(1.0 - (double)(st->lightCosine * 0.5f), 5.0);
      const double v5 = pow(1.0 - (double)(st->viewCosine * 0.5f), 5.0);
      const float a = 0.38750768f * (float)((1.0 - l5) * (1.0 - v5));
      d = d + m * (a - d);
    }
    AddDiffuse(st, d * DiffuseClamp(st));
  }
  if (!SpecularOnRay(st->bucket) || !SpecularWanted(st) || !(f.NH > 0.0f) || !(f.HL > 0.0f))
    return;
  float nu = p->specExpU, nv = p->specExpV;
  LimitExponents(st, &nu, &nv);
  float s;
  if (p->anisotropic == 0.0f) {
    s = (float)((double)(nu + 1.0f) * pow((double)f.NH, (double)nu));
  } else {
    s = sqrtf((nu + 1.0f) * (nv + 1.0f));
    const double x = AnisoExponent(st, &f, nu, nv);
    if (x >= 0.0)
      s *= (float)pow((double)f.NH, x);
  }
  s = s * st->lightCosine / (EIGHT_PI * fmaxf(st->lightCosine, st->viewCosine) * f.HL);
  s = SpecularClamp(st, s);
  float colour[3];
  SchlickColour(st, &f, colour);
  AddSpecular(st, colour, s);
}

/* The Fresnel value of the principled and glTF lobes: the dielectric
** weight of the refractive index, or Schlick's, times the material's amount. */
static float LobeFresnel(const DefaultShadeState *st, const SampleFrame *f) {
  const SVPktParms *p = st->parms;
  if (p->parmFlags & SVPARM_SPEC_FROM_IOR)
    return p->specFresnel * FresnelWeight(p->refIndex, f->HL);
  return p->specFresnel * Pow5(Clamp01(1.0f - f->HL));
}

/* The visibility denominator (NL + sqrt(NL^2 + a2 - NL^2 a2)) (NV + ...), roots in double. */
static double SmithDenominator(float nl, float nv, float a2) {
  const double l = (double)nl, v = (double)nv, a = (double)a2;
  return (l + sqrt(l * l + a - l * l * a)) * (v + sqrt(v * v + a - v * v * a));
}

/* The Disney diffuse retro-reflection factor (1 + k FL)(1 + k FV). */
static float Retro(float k, float fl, float fv) { return (1.0f + k * fl) * (1.0f + k * fv); }

/* LightResponseGGX: see shdrint.h. */
void LightResponseGGX(GV *sample, DefaultShadeState *st) {
  SampleFrame f;
  FrameOf(st, &f);
  const SVPktParms *p = st->parms;
  const float r = p->rough, nl = st->lightCosine, nv = st->viewCosine;
  if (DiffuseWanted(st)) {
    float d = nl * INV_PI;
    if (!st->viewIndependentOnly) {
      const float k = 2.0f * f.HL * f.HL * r - 0.5f;
      d *= Retro(k, Pow5(Clamp01(1.0f - nl)), Pow5(Clamp01(1.0f - nv)));
    }
    AddDiffuse(st, d * DiffuseClamp(st));
  }
  if (!SpecularOnRay(st->bucket) || !SpecularWanted(st) || !(f.NH > 0.0f))
    return;
  const float alpha = r * r;
  const int32_t kind = p->materialModel;
  float m = fmaxf(st->ray->spread, st->bucket->settings->slopeThreshold);
  m = (kind == SHADE_MODEL_UNITY || kind == SHADE_MODEL_GLTF) ? 0.0f : 2.0f * m;
  const float ap = m > alpha ? m : fminf(1.0f, alpha);
  const float a = p->anisotropic, nh2 = f.NH * f.NH;
  float D = 0.0f;
  if (a == 0.0f || !(ap > 0.0f)) {
    const float t = nh2 * (ap * ap - 1.0f) + 1.0f;
    if (t > 0.0f)
      D = ap * ap / ((float)M_PI * t * t);
  } else {
    const float k = fminf(0.9999f, 0.9f * fabsf(a)), q = sqrtf(1.0f - k);
    const float au = a > 0.0f ? ap * q : ap / q, av = a > 0.0f ? ap / q : ap * q;
    const float x = Dot(f.H, st->anisoTangentU), y = Dot(f.H, st->anisoTangentV);
    const float t = nh2 + x * x / (au * au) + y * y / (av * av);
    if (t > 0.0f)
      D = 1.0f / ((float)M_PI * t * t * au * av);
  }
  float colour[3] = {st->specularColor[0], st->specularColor[1], st->specularColor[2]};
  if (p->specFresnel != 0.0f && f.HL < 1.0f)
    ShadeFresnelColor(sample, kind, p->metallic, p->specFresnel * Pow5(Clamp01(1.0f - f.HL)),
                      st->specularColor, colour);
  float s = (float)((double)(D * nl) / SmithDenominator(nl, nv, alpha * alpha));
  s = SpecularClamp(st, s);
  AddSpecular(st, colour, s);
}

/* LightResponsePrincipled: see shdrint.h. */
void LightResponsePrincipled(GV *sample, DefaultShadeState *st) {
  SampleFrame f;
  FrameOf(st, &f);
  const SVPktParms *p = st->parms;
  const LightColorPacket *lc = Colour(st);
  const float r = p->rough, nl = st->lightCosine, nv = st->viewCosine;
  if ((!IsBlack(st->diffuseColor) || p->sheen != 0.0f) && lc->diffuse != 0.0f && p->metallic < 1.0f) {
    float b = nl * INV_PI * lc->diffuse * (1.0f - p->metallic);
    float Fd = 1.0f, sheen[3] = {0.0f, 0.0f, 0.0f};
    if (!st->viewIndependentOnly) {
      const float fl = Pow5(Clamp01(1.0f - nl)), fv = Pow5(Clamp01(1.0f - nv));
      Fd = Retro(2.0f * f.HL * f.HL * r - 0.5f, fl, fv);
      if (p->sheen > 0.0f) {
        float tint[3] = {1.0f, 1.0f, 1.0f};
        if (p->sheenTint > 0.0f) {
          float t[3];
          SampleParms_GetPrincipledTint(p->diffColor, t);
          for (int32_t i = 0; i < 3; i++)
            tint[i] = 1.0f + (t[i] - 1.0f) * p->sheenTint;
        }
        const float w = p->sheen * Pow5(Clamp01(1.0f - f.HL));
        for (int32_t i = 0; i < 3; i++)
          sheen[i] = tint[i] * w;
      }
      if (p->flatness > 0.0f) {
        const float flat = 1.25f * ((1.0f / (nl + nv) - 0.5f) * Retro(r * f.HL * f.HL - 1.0f, fl, fv) + 0.5f);
        Fd = Fd + p->flatness * (flat - Fd);
      }
    }
    b *= DiffuseClamp(st);
    float *out = st->components->diffDir;
    for (int32_t i = 0; i < 3; i++)
      out[i] += (st->diffuseColor[i] * Fd + sheen[i]) * b * lc->color[i];
  }
  if (!SpecularOnRay(st->bucket) || lc->specular == 0.0f || !(f.NH > 0.0f))
    return;
  float colour[3];
  ShadeFresnelColor(sample, p->materialModel, p->metallic, LobeFresnel(st, &f), st->specularColor, colour);
  const float s = SpecularClamp(st, SpecularLobeValue(st, f.L));
  AddSpecular(st, colour, s);
}

/* LightResponseGLTF: see shdrint.h. */
void LightResponseGLTF(GV *sample, DefaultShadeState *st) {
  SampleFrame f;
  FrameOf(st, &f);
  const SVPktParms *p = st->parms;
  const SVPktParmsGLTF *g = SVParmsGLTFPacket(sample);
  const LightColorPacket *lc = Colour(st);
  const float nl = st->lightCosine, nv = st->viewCosine;
  const float mu = Clamp01(g->gltfMetallic * g->metallicGLTF);
  float colour[3];
  ShadeFresnelColor(sample, p->materialModel, mu, LobeFresnel(st, &f), st->specularColor, colour);
  if ((!IsBlack(st->diffuseColor) || p->sheen != 0.0f) && lc->diffuse != 0.0f && mu < 1.0f) {
    const float z = DiffuseClamp(st);
    float *out = st->components->diffDir;
    for (int32_t i = 0; i < 3; i++)
      out[i] += (float)((double)(st->diffuseColor[i] * (1.0f - colour[i])) / M_PI) * lc->color[i] * nl * z;
  }
  if (!SpecularOnRay(st->bucket) || (IsBlack(st->specularColor) && p->specFresnel == 0.0f) ||
      lc->specular == 0.0f || !(f.NH > 0.0f))
    return;
  const double rough = (double)(g->gltfRoughness * g->roughnessGLTF);
  const double a2 = rough * rough * rough * rough;
  const double nh = (double)f.NH, l = (double)nl, v = (double)nv;
  const double t = nh * nh * (a2 - 1.0) + 1.0;
  const double D = t > 0.0 ? a2 / (M_PI * t * t) : 0.0;
  /* G D / (4 NL NV) with the factors 2 NL and 2 NV of G cancelled: finite at NV = 0. */
  const double rl = l + sqrt(l * l * (1.0 - a2) + a2), rv = v + sqrt(v * v * (1.0 - a2) + a2);
  const double lobe = D / (rl * rv);
  float z = 1.0f;
  const Bucket *b = st->bucket;
  if ((b->settings->lightGeometryFlags & 0x2) && CurrentLightFlag(b, GEOf2_VIS_REFLECTION)) {
    const double x = l * D * (4.0 * l * v / (rl * rv)), c = (double)lc->density;
    z = (float)(c * c / (x * x + c * c));
  }
  float *out = st->components->specular;
  for (int32_t i = 0; i < 3; i++)
    out[i] += colour[i] * (float)lobe * lc->color[i] * nl * z;
}
