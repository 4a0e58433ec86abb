/*
** Direct light of a surface sample from the bucket's lights: every light
** in list order (ShadeAllLights), or lights drawn by their estimated
** contribution (ShadeSampledLights), each lit light sample handed to the
** light response of the material's BRDF class.
**
** Both move the sample position off the surface for the call, trace every
** shadow ray in one pushed ray level, walk the pixel's Poisson-disk light
** sequence through the per-level counters of the bucket and keep the light
** sums the render outputs read.  They change only the worker's own bucket
** and sample vectors: no lock, no allocation.
*/
#include <math.h>
#include <string.h>

#include <brevik/jitter.h>
#include <brevik/vector.h>

#include "talmor/raytrace.h"
#include "talmor/shade.h"
#include "talmor/shdr.h"
#include "talmor/tblx.h"
#include "svec/svecint.h"
#include "shdrint.h"
#include "../rndr/geocache_private.h"

#define INV_PI_D 0.3183098861837907
#define SCALE_CAP 1000000.0f

/* The state's light colour packet. */
static LightColorPacket *Colour(const DefaultShadeState *st) { return (LightColorPacket *)st->lightColor; }

static int32_t IsBlack(const float c[3]) { return c[0] == 0.0f && c[1] == 0.0f && c[2] == 0.0f; }

/* The surface's direct-illumination multiplier (its shader's "dirMult"). */
static float DirectMultiplier(const GeoSurface *s) {
  float m;
  memcpy(&m, &s->sfValues[1], sizeof m);
  return m;
}

static int32_t IndirectDepth(const Bucket *b) { return b->nestingCounters[3]; }

static LightSource *FirstLight(const Bucket *b) {
  const LgtCache *cache = (const LgtCache *)b->lightCache;
  return cache ? cache->firstSource : NULL;
}

/* LightLinked's body.  Without a group on either side (a light's empty list that is not an
   include list lights every surface) only the surface's own mode decides: an empty exclude
   list takes every light, an empty include list none. */
static inline __attribute__((always_inline)) int32_t Linked(const GeoSurface *surface, const LightSource *light) {
  if (surface && !surface->sfPair && !light->linkGroup && light->linkMode != 0)
    return (surface->flags3 & GEOf3_OPTION) != 0;
  return TestLightLink(surface, light) && TestSrfLink(surface, light);
}

/* LightLinked: see shdrint.h. */
int32_t LightLinked(const GeoSurface *surface, const LightSource *light) { return Linked(surface, light); }

/* The light's and the render's side of the shadow switch: the light casts, the render traces. */
static int32_t Casts(const Bucket *b, const LightSource *light) {
  return light->shadType != 0 && b->settings->rayShadow != 0;
}

/* The surface's side: the receive switch is shading flag 5, kept in the surface's shadeBits
   (GeoSurfaceShadingFlag). */
static int32_t Receives(const GeoSurface *s) { return (s->shadeBits & GEOsh_FLAG5) != 0; }

/* The shadow switch of a light sample: the light casts, the surface receives, the render traces. */
static int32_t ShadowTest(const Bucket *b, const GeoSurface *s, const LightSource *light) {
  return Casts(b, light) && Receives(s);
}

/* The material's light response (one table for both loops). */
static void Respond(GV *sample, DefaultShadeState *st) {
  const SVPktParms *p = st->parms;
  switch (p->shadingModel) {
    case SHADE_BRDF_ASHIKHMIN:
      LightResponseAshikhmin(st);
      return;
    case SHADE_BRDF_PRINCIPLED:
      switch (p->materialModel) {
        case SHADE_MODEL_PRINCIPLED:
        case SHADE_MODEL_CLEARCOAT:
        case SHADE_MODEL_SHEEN:
          LightResponsePrincipled(sample, st);
          return;
        case SHADE_MODEL_GLTF:
          LightResponseGLTF(sample, st);
          return;
        default:
          LightResponseGGX(sample, st);
          return;
      }
    default:
      LightResponseBlinn(st);
      return;
  }
}

/* Whether lighting runs at all: a surface, a multiplier or wanted outputs, an active lobe. */
static inline __attribute__((always_inline)) const GeoSurface *LitSurface(const DefaultShadeState *st) {
  const GeoSurface *s = st->geometry ? st->geometry->surface : NULL;
  if (!s || (DirectMultiplier(s) == 0.0f && !st->lightOutputsWanted))
    return NULL;
  if (!IsBlack(st->diffuseColor) || st->lightOutputsWanted)
    return s;
  const Bucket *b = st->bucket;
  const RenderSettings *rs = b->settings;
  const int32_t specular = IndirectDepth(b) <= 0 || (!(rs->renderFlags & RENDERf_CAUSTICS) && (rs->indirectScope & INDSCOPE_SPECULAR));
  return specular && (!IsBlack(st->specularColor) || st->parms->specFresnel != 0.0f) ? s : NULL;
}

/* The sample position for light samples: the unmoved hit position pushed
** off the surface, along gNorm at the camera level in shading mode 5 and
** above, else back along the ray. */
static inline __attribute__((always_inline)) void OffsetPosition(const DefaultShadeState *st, int32_t cameraLevel) {
  SVPktPosition *pos = st->position;
  const float bias = pos->bias;
  /* Read whole before the stores, which the compiler may not move them past. */
  const double p[3] = {pos->smoothPos[0], pos->smoothPos[1], pos->smoothPos[2]};
  if (cameraLevel && st->bucket->settings->renderMode >= 5) {
    const float *g = st->normal->gNorm;
    const float d[3] = {g[0] * bias, g[1] * bias, g[2] * bias};
    for (int32_t k = 0; k < 3; k++)
      pos->wPos[k] = p[k] + (double)d[k];
  } else {
    const float *r = st->ray->direction;
    const float d[3] = {r[0] * bias, r[1] * bias, r[2] * bias};
    for (int32_t k = 0; k < 3; k++)
      pos->wPos[k] = p[k] - (double)d[k];
  }
}

/* f = diffuse weight x cosine / pi. */
static float SumFactor(const DefaultShadeState *st) {
  return (float)((double)(Colour(st)->diffuse * st->lightCosine) * INV_PI_D);
}

/* The unshadowed sums of a sample (its unshadowed colour takes the diffuse colour). */
static void AddUnshadowedSums(DefaultShadeState *st) {
  LightColorPacket *lc = Colour(st);
  SVPktShadeComponents *c = st->components;
  const float f = SumFactor(st);
  for (int32_t i = 0; i < 3; i++) {
    c->illumUns[i] += lc->unshadowedColor[i] * f;
    lc->unshadowedColor[i] *= st->diffuseColor[i];
    c->diffUns[i] += lc->unshadowedColor[i] * f;
  }
}

/* The direct sum of a lit sample, then its unshadowed sums. */
static void AddLitSums(DefaultShadeState *st) {
  const float f = SumFactor(st);
  for (int32_t i = 0; i < 3; i++)
    st->components->illumDir[i] += Colour(st)->color[i] * f;
  AddUnshadowedSums(st);
}

/* c x s, skipped for s = 1: x 1 gives every float back bit for bit (but a signalling NaN,
   which no arithmetic makes, and the render runs without flushing denormals). */
static void ScaleColour(float c[3], float s) {
  if (s != 1.0f)
    c[0] *= s, c[1] *= s, c[2] *= s;
}

/* The shade inspector's record of the light's direct illumination so far. */
static void Inspect(const DefaultShadeState *st, const LightSource *light) {
  if (!ShadeInspector() || st->ray->depth != 0)
    return;
  const float *c = st->components->illumDir;
  const double l = (double)(0.3f * c[0] + 0.59f * c[1] + 0.11f * c[2]);
  if (l == 0.0)
    return;
  const double value[5] = {l, 0.0, 0.0, 0.0, 0.0};
  ShadeInspectorAddValue(light->item, st->ray->bucketWord, 0, value, 1.0);
}

/* One sample of a light taken whole: its response and sums, scaled by s. */
static inline __attribute__((always_inline)) int32_t TakeSample(GV *sample, DefaultShadeState *st, int32_t lit, float s) {
  LightColorPacket *lc = Colour(st);
  if (lit) {
    ScaleColour(lc->color, s);
    ScaleColour(lc->unshadowedColor, s);
    Respond(sample, st);
    if (st->lightSumsWanted)
      AddLitSums(st);
    return 1;
  }
  if (st->lightSumsWanted && st->lightCosine > 0.0f) {
    ScaleColour(lc->unshadowedColor, s);
    AddUnshadowedSums(st);
    return 1;
  }
  return 0;
}

/* The light's samples at indirect depth 0 during the irradiance cache's pre-pass: one. */
static int32_t PrePass(const Bucket *b) { return IrrCachePass((IrrCache *)b->irrCache) >= 1 && IndirectDepth(b) <= 0; }

/* The sums a many-sample light rescales. */
typedef struct SavedSums {
  float diffDir[3], specular[3], diffUns[3], illumDir[3], illumUns[3];
} SavedSums;

static void Rescale(float cur[3], const float saved[3], float f) {
  for (int32_t i = 0; i < 3; i++)
    cur[i] = saved[i] + (cur[i] - saved[i]) * f;
}

/* ShadeAllLights: see shdrint.h. */
void ShadeAllLights(GV *sample, DefaultShadeState *st) {
  Bucket *b = st->bucket;
  const GeoSurface *S = LitSurface(st);
  if (!S)
    return;
  GV *shadow = RayPush(b);
  if (!shadow)
    return;
  const int32_t level = b->rayDepth;
  st->lightSource = SVLightSourcePacket(sample);
  st->lightColor = SVLightColorPacket(sample);
  double saved[3];
  memcpy(saved, st->position->wPos, sizeof saved);
  OffsetPosition(st, level == 1);
  const RenderSettings *rs = b->settings;
  const float w = DirectMultiplier(S);
  const uint32_t k = ShadeSequenceScramble(b, level);
  for (LightSource *L = FirstLight(b); L; L = L->next) {
    if (L->portal && (IndirectDepth(b) > rs->fullSampleNesting || b->shadeNesting != 0))
      continue;
    if (!LightLinked(S, L))
      continue;
    st->shadowTest = ShadowTest(b, S, L);
    b->shadowLight = L;
    const uint32_t c = b->lightCounters[level];
    if (L->samples <= 1) {
      /* The unshadowed colour takes the multiplier too, as with many samples. */
      TakeSample(sample, st, LightSampleEvaluate(L, (int32_t)(c ^ k), st, shadow), w);
      b->lightCounters[level] = (uint16_t)(c + 1);
      Inspect(st, L);
      continue;
    }
    const int32_t n = PrePass(b) ? 1 : ShadeSampleCount((float)L->samples, st->ray->importance,
                                                         st->parms->matImportance);
    int32_t check = n / 2 - 1;
    if (check < L->samples / 16)
      check = L->samples / 16;
    if (check < 4)
      check = 4;
    SVPktShadeComponents *cp = st->components;
    SavedSums keep;
    memcpy(keep.diffDir, cp->diffDir, sizeof keep.diffDir);
    memcpy(keep.specular, cp->specular, sizeof keep.specular);
    memcpy(keep.diffUns, cp->diffUns, sizeof keep.diffUns);
    memcpy(keep.illumDir, cp->illumDir, sizeof keep.illumDir);
    memcpy(keep.illumUns, cp->illumUns, sizeof keep.illumUns);
    st->shadowHit = 0;
    int32_t hits = 0, taken = 0, divisor = n;
    for (int32_t i = 0; i < n; i++) {
      const int32_t lit = LightSampleEvaluate(L, (int32_t)((c + (uint32_t)i) ^ k), st, shadow);
      hits += TakeSample(sample, st, lit, 1.0f);
      taken = i + 1;
      if (i == check) {
        if (hits == 0)
          break;
        if (hits == i + 1 && !st->shadowHit) {
          divisor = i + 1;
          break;
        }
      }
    }
    b->lightCounters[level] = (uint16_t)(c + (uint32_t)taken);
    if (hits == 0 && !st->lightOutputsWanted)
      continue;
    const float f = w / (float)divisor;
    if (st->lightSumsWanted) {
      Rescale(cp->illumDir, keep.illumDir, f);
      Rescale(cp->illumUns, keep.illumUns, f);
      Rescale(cp->diffUns, keep.diffUns, f);
    }
    if (hits) {
      Rescale(cp->diffDir, keep.diffDir, f);
      Rescale(cp->specular, keep.specular, f);
      Inspect(st, L);
    }
  }
  b->shadowLight = NULL;
  memcpy(st->position->wPos, saved, sizeof saved);
  RayPop(b);
}

/* The u of a drawn entry, in [0, 1): rounding may carry it to 1. */
static float EntryU(float u, const LightSampleEntry *e) {
  const float below1 = 0.99999994f;
  const float x = (u - e->cumulative) / e->weight;
  return x < 0.0f ? 0.0f : (x > below1 ? below1 : x);
}

/* LightTableDraw: see shdrint.h. */
int32_t LightTableDraw(const LightSampleEntry *table, int32_t count, float u) {
  int32_t low = 0, high = count, mid = high / 2;
  while (high - low > 1) {
    if (table[mid].cumulative >= u)
      high = mid;
    else
      low = mid;
    mid = (low + high) / 2;
  }
  return mid;
}

static float Dot3(const float a[3], const float b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

/* x as a register value: PlaceLightCentre's stores then take the centre and direction from the
   registers they were made in (else both stay in the stack, to be copied as a block). */
static inline float InRegister(float x) {
  __asm__("" : "+x"(x));
  return x;
}

/*
** Fills "light.source" for the light's centre lp, seen from a sample at distance d in the
** unit direction dir (from the light to the sample), as a light's shader reads it: the shape's
** normal faces the sample.
*/
static void PlaceLightCentre(DefaultShadeState *st, const LightSource *L, const float lp[3], const float dir[3],
                             float d) {
  LightSourcePacket *src = (LightSourcePacket *)st->lightSource;
  if (!src)
    return;
  for (int32_t i = 0; i < 3; i++) {
    src->position[i] = InRegister(lp[i]);
    src->local[i] = 0.0f;
    src->direction[i] = InRegister(dir[i]);
    src->lightNormal[i] = dir[i];
  }
  src->distance = d;
  src->cosine = 0.0f;
  src->source = (void *)L;
  src->item = L->item;
}

static int32_t ZeroBits3(const float c[3]) {
  uint32_t w0, w1, w2;
  memcpy(&w0, &c[0], sizeof w0);
  memcpy(&w1, &c[1], sizeof w1);
  memcpy(&w2, &c[2], sizeof w2);
  return (w0 | w1 | w2) == 0;
}

/*
** Runs a light's shader at its centre (placed by PlaceLightCentre) and
** notes in *shaded whether the light's evaluation for the same point may
** keep the placement and what the shader wrote: the shader writes what
** depends on the placement alone, no layer mask is pending for its first
** layer to take, and the unshadowed colour is zero as the evaluation
** clears it.  sole: the record's light and time are all its reader takes
** (ShadeSoleLight, whose draws use the weighed state's own packet and
** point): its colour packet and point are left unwritten.
*/
static inline __attribute__((always_inline)) void ShadeLightCentre(GV *sample, DefaultShadeState *st,
                                                                   const LightSource *L, LightShaded *shaded,
                                                                   int32_t sole) {
  const SVPktMask *mask = L->placed && st->lightSource ? SVMaskPacketIn(sample) : NULL;
  const int32_t keep = L->placed && st->lightSource && (!mask || mask->maskId == 0);
  if (L->colorRun.run)
    ShadeLightRunEvaluate(&L->colorRun, sample);
  else
    TBX_CALL(TBXSLICE, TbxSlice, L->colorSlice, Evaluate)(L->colorSlice, sample);
  shaded->light = keep && ZeroBits3(Colour(st)->unshadowedColor) ? L : NULL;
  shaded->time = st->bucket->time;
  if (sole)
    return;
  shaded->color = st->lightColor;
  memcpy(shaded->point, st->position->wPos, sizeof shaded->point);
}

/*
** Whether the weight scale x (geo + highlight) of the only light a sample may draw is decided
** without its highlight term: a weight is then only zero, finite or not (it is drawn with
** probability 1 when finite and not zero), and a highlight, a finite value in [0, 1] for a
** finite view direction D, makes no positive scale x geo of this range zero or infinite.
*/
static int32_t SoleWeightDecided(float scale, float geo, const float D[3]) {
  return scale > 0.0f && scale < 0x1p100f && geo > 0.0f && geo < 0x1p20f && scale * geo > 0.0f &&
         isfinite(D[0]) && isfinite(D[1]) && isfinite(D[2]);
}

/* The estimated contribution of a light at the sample (0: never drawn); *shaded as ShadeLightCentre
** leaves it when the light's shader runs.  sole: no other light may be drawn (see
** SoleWeightDecided).  centre: the light's centre at the bucket's time as LightCentreAt makes it,
** or null to make it here. */
static inline __attribute__((always_inline)) float LightWeight(GV *sample, DefaultShadeState *st, const Bucket *b,
                                                              const LightSource *L, LightShaded *shaded,
                                                              int32_t sole, const float *centre = NULL) {
  const float *N = st->normal->wNorm;
  const float r = L->radius;
  float dir[3], geo, intensity;
  if (L->directional) {
    const float c = Dot3(L->pos, N);
    if (c < -r)
      return 0.0f;
    dir[0] = -L->pos[0], dir[1] = -L->pos[1], dir[2] = -L->pos[2];
    geo = (c + r) / (r + 1.0f);
    intensity = L->radiance;
  } else {
    const double *P = st->position->wPos;
    float lp[3];
    if (centre) {
      memcpy(lp, centre, sizeof lp);
      LightDifference(lp, P, dir);
    } else {
      LightCentreAt(L->pos, L->motion, b->time, P, lp, dir);
    }
    const float c = -Dot3(dir, N);
    if (c < -r)
      return 0.0f;
    FVector v = {dir[0], dir[1], dir[2]};
    const float d = VMagDirFInline(&v);
    dir[0] = v.x, dir[1] = v.y, dir[2] = v.z;
    const float dist = r + d;
    geo = (r + c) / dist;
    if (!L->colorSlice) {
      if (L->coneCos > -1.0f) {
        float cosine;
        if (r == 0.0f) {
          cosine = Dot3(L->dir, dir);
        } else {
          const float back = r * fabsf(L->coneCos) / sqrtf(fmaxf(1.0f - L->coneCos * L->coneCos, 0.0001f));
          FVector a = {(float)(P[0] - (double)(lp[0] - L->dir[0] * back)),
                       (float)(P[1] - (double)(lp[1] - L->dir[1] * back)),
                       (float)(P[2] - (double)(lp[2] - L->dir[2] * back))};
          VNormalizeF(&a);
          cosine = L->dir[0] * a.x + L->dir[1] * a.y + L->dir[2] * a.z;
        }
        if (cosine < L->coneCos)
          return 0.0f;
      }
      intensity = L->radiance;
      if (L->fallType == 2)
        intensity /= dist * dist + 0.0001f;
      else if (L->fallType == 1)
        intensity /= dist + 0.0001f;
    } else {
      /* The light's shader reads where the light stands from "light.source": its centre here. */
      PlaceLightCentre(st, L, lp, dir, d);
      ShadeLightCentre(sample, st, L, shaded, sole);
      const LightColorPacket *lc = Colour(st);
      intensity = (0.3f * lc->color[0] + 0.59f * lc->color[1] + 0.11f * lc->color[2]) * lc->intensity;
    }
  }
  const float scale = fabsf(intensity) * L->importance;
  float highlight = 0.0f;
  const float *D = st->ray->direction;
  if (b->rayDepth == 0 && !(sole && SoleWeightDecided(scale, geo, D))) {
    FVector h = {dir[0] + D[0], dir[1] + D[1], dir[2] + D[2]};
    VNormalizeF(&h);
    const float x = -(h.x * N[0] + h.y * N[1] + h.z * N[2]), x2 = x * x;
    highlight = x2 * x2;
  }
  return scale * (geo + highlight);
}

/* Whether the draws of a table of count entries read their sequence points: a table of one
** entry draws it whatever the point, and its light reads the point only to place an area
** sample.  Without, every draw takes the entry at (0, 0) and only advances the sequence. */
static int32_t DrawsPoints(const LightSampleEntry *table, int32_t count) {
  return count > 1 || (count == 1 && LightTakesPoint((const LightSource *)table[0].light));
}

/*
** The start of the sampled loop's draws: lighting marked active; when the draws read sequence
** points, the first one fetched while the lights are weighed (the camera level's sequence is
** unscrambled; scrambles move a point within its block of 32); the position kept in saved and
** moved off the surface; the state's light packets.
*/
static inline __attribute__((always_inline)) void BeginDraws(GV *sample, DefaultShadeState *st, Bucket *b,
                                                             int32_t points, double saved[3]) {
  b->lightingActive = 1;
  if (points && b->rayDepth + 1 < BUCKET_DEPTHS)
    PoissonDiskPrefetch((int32_t)b->lightCounters[b->rayDepth + 1]);
  memcpy(saved, st->position->wPos, 3 * sizeof *saved);
  OffsetPosition(st, b->rayDepth == 0);
  st->lightSource = SVLightSourcePacket(sample);
  st->lightColor = SVLightColorPacket(sample);
}

/* The draw probability of a table entry of normalised weight e over n draws: n e for a light of
   samples (evaluated at each draw), else 1 - (1 - e)^n (evaluated once). */
static double DrawProbability(const LightSource *L, float e, int32_t n) {
  /* A drawn weight of 1 is certain: 1 - 0^n is 1 exactly. */
  return L->samples > 0 ? (double)e * n : e == 1.0f ? 1.0 : 1.0 - pow(1.0 - (double)e, (double)n);
}

/* w at most SCALE_CAP (a w that is not a number gives the cap). */
static float CapScale(float w) { return w <= SCALE_CAP ? w : SCALE_CAP; }

/* The scale of a draw of probability p: w / p, at most SCALE_CAP (also for a p of 0 or not a number). */
static float DrawScale(float w, double p) { return CapScale((float)((double)w / p)); }

/*
** The bucket's record of L, its light alone in the list, at the bucket's time (see
** BucketSoleLight): kept while it was made for L and this time, else made again.  The centre
** is LightCentre's, as LightCentreAt makes it.
*/
static const BucketSoleLight *SoleRecord(Bucket *b, const LightSource *L) {
  BucketSoleLight *r = &b->soleLight;
  uint32_t time;
  memcpy(&time, &b->time, sizeof time);
  if (r->light == L && r->timeBits == time)
    return r;
  LightCentre(L->pos, L->motion, b->time, r->centre);
  r->points = LightTakesPoint(L);
  r->table = b->lightArray && b->lightCount > 0;
  r->casts = Casts(b, L);
  r->light = L;
  r->timeBits = time;
  return r;
}

/*
** The draws of a light alone in the bucket's list and not a portal: what the table of one entry
** gives, without the table.  Weighed as the table weighs it (a weight of 0, or a light not
** linked, draws nothing and leaves the sequence where it was), the entry's normalised weight is
** weight / weight, 1 for every finite weight but 0; each of the n draws takes the entry, so a
** light evaluated once (sample count 0 or below) is evaluated by the first draw alone and the
** rest only advance the sequence.  The draws' probability and scale are the same for each draw:
** made once.  The shadow switch reads the settings, the surface and the light, which nothing
** shading a sample writes: made once too; the bucket's shadow light and the state's switch are
** set before each draw, as a light sample's own shading may set them.  What of it the light and
** the bucket's time alone fix comes from the bucket's record (SoleRecord).
*/
static void ShadeSoleLight(GV *sample, DefaultShadeState *st, const GeoSurface *S, LightSource *L) {
  Bucket *b = st->bucket;
  const BucketSoleLight *rec = SoleRecord(b, L);
  /* Only a light placing area samples reads its sequence points. */
  const int32_t points = rec->points;
  double saved[3];
  BeginDraws(sample, st, b, points, saved);
  LightShaded shaded;
  shaded.light = NULL;
  GV *shadow = NULL;
  float weight = 0.0f;
  if (rec->table && Linked(S, L))
    weight = LightWeight(sample, st, b, L, &shaded, 1, rec->centre);
  if (weight != 0.0f)
    shadow = RayPush(b);
  if (!shadow) {
    memcpy(st->position->wPos, saved, sizeof saved);
    b->lightingActive = 0;
    return;
  }
  const int32_t level = b->rayDepth;
  float ox = 0.0f, oy = 0.0f;
  if (points)
    ShadePixelOffset(b, &ox, &oy);
  const uint32_t base = b->lightCounters[level];
  const uint32_t k = ShadeSequenceScramble(b, level);
  const int32_t n = PrePass(b) ? 1 : ShadeSampleCount((float)b->settings->directSamples, st->ray->importance,
                                                      st->parms->matImportance);
  /* The entry's weight over the table's total: a finite weight (never 0 here) over itself is 1
     exactly, and a draw of probability 1 (a light evaluated once) scales by the multiplier
     alone, w / 1 giving w back; any other weight is not a number, as its quotient. */
  const int32_t finite = isfinite(weight);
  LightSampleEntry entry;
  entry.weight = finite ? 1.0f : weight / (0.0f + weight);
  entry.cumulative = 0.0f;
  const float w = DirectMultiplier(S);
  const float scale = finite && L->samples <= 0 ? CapScale(w) : DrawScale(w, DrawProbability(L, entry.weight, n));
  const int32_t shadowTest = rec->casts && Receives(S);
  const int32_t evaluations = L->samples > 0 ? n : 1;
  for (int32_t s = 0; s < evaluations; s++) {
    float u = 0.0f, v = 0.0f;
    if (points) {
      float pu, pv;
      PoissonDiskOffsetSample((int32_t)((base + (uint32_t)s) ^ k), ox, oy, &pu, &pv);
      u = EntryU(pu, &entry), v = pv;
    }
    b->shadowLight = L;
    st->shadowTest = shadowTest;
    /* The record's comparison, known here: the weighing above set it for this light (a light
       placed at its centre, so neither directional nor placing area samples), from the state's
       colour packet, the bucket's time and the moved position, none of which a draw's set-up
       writes; the first draw alone finds it, as the evaluation scales the colour. */
    const int32_t kept = shaded.light == L && !points && shaded.time == b->time;
    const int32_t lit = LightSampleKept(L, u, v, st, shadow, kept);
    shaded.light = NULL; /* the evaluation scaled the colour */
    TakeSample(sample, st, lit, scale);
    Inspect(st, L);
  }
  b->lightCounters[level] = (uint16_t)(base + (uint32_t)n);
  b->shadowLight = NULL;
  RayPop(b);
  memcpy(st->position->wPos, saved, sizeof saved);
  b->lightingActive = 0;
}

/* The table's draws of ShadeSampledLights: every light but portals weighed, then the portals. */
static void ShadeLightTable(GV *sample, DefaultShadeState *st, const GeoSurface *S) {
  Bucket *b = st->bucket;
  const RenderSettings *rs = b->settings;
  double saved[3];
  BeginDraws(sample, st, b, 1, saved);

  LightSampleEntry *table = (LightSampleEntry *)b->lightArray;
  LightShaded shaded;
  shaded.light = NULL;
  int32_t count = 0, individual = 0;
  float total = 0.0f;
  for (LightSource *L = FirstLight(b); L && table; L = L->next) {
    if (L->portal) {
      individual++;
      continue;
    }
    if (count >= b->lightCount || !LightLinked(S, L))
      continue;
    const float weight = LightWeight(sample, st, b, L, &shaded, 0);
    if (weight == 0.0f)
      continue;
    table[count].light = L;
    table[count].weight = weight;
    table[count].cumulative = 0.0f;
    table[count].used = 0;
    count++;
    total += weight;
  }
  GV *shadow = total != 0.0f || individual ? RayPush(b) : NULL;
  if (!shadow) {
    memcpy(st->position->wPos, saved, sizeof saved);
    b->lightingActive = 0;
    return;
  }
  const int32_t level = b->rayDepth;
  const int32_t points = DrawsPoints(table, count);
  float ox = 0.0f, oy = 0.0f;
  if (points || individual)
    ShadePixelOffset(b, &ox, &oy);
  const uint32_t base = b->lightCounters[level];
  const uint32_t k = ShadeSequenceScramble(b, level);
  const float w = DirectMultiplier(S);
  const float rayImportance = st->ray->importance, matImportance = st->parms->matImportance;
  const int32_t prePass = PrePass(b);
  uint32_t running = 0;

  if (count > 0) {
    float cumulative = 0.0f;
    for (int32_t i = 0; i < count; i++) {
      table[i].weight /= total;
      table[i].cumulative = cumulative;
      cumulative += table[i].weight;
    }
    table[count].cumulative = 1.0f;
    const int32_t n = prePass ? 1 : ShadeSampleCount((float)rs->directSamples, rayImportance, matImportance);
    /* Entries a draw can still evaluate: once every one is a used light of
       sample count 0, the remaining draws only advance the sequence. */
    int32_t open = count;
    for (int32_t s = 0; s < n; s++, running++) {
      if (open == 0) {
        running += (uint32_t)(n - s);
        break;
      }
      float u = 0.0f, v = 0.0f;
      if (points)
        PoissonDiskOffsetSample((int32_t)((base + running) ^ k), ox, oy, &u, &v);
      LightSampleEntry *e = points ? &table[LightTableDraw(table, count, u)] : table;
      if (e->used)
        continue;
      LightSource *L = (LightSource *)e->light;
      b->shadowLight = L;
      st->shadowTest = ShadowTest(b, S, L);
      /* Without points the sole entry's light reads no (u, v) (see DrawsPoints). */
      const int32_t lit = LightSampleShaded(L, points ? EntryU(u, e) : 0.0f, v, st, shadow, &shaded);
      shaded.light = NULL; /* the evaluation scaled the colour */
      TakeSample(sample, st, lit, DrawScale(w, DrawProbability(L, e->weight, n)));
      if (L->samples <= 0) {
        e->used = 1;
        open--;
      }
      Inspect(st, L);
    }
  }

  for (LightSource *L = individual ? FirstLight(b) : NULL; L; L = L->next) {
    if (!L->portal || IndirectDepth(b) > rs->fullSampleNesting || b->shadeNesting != 0 || !LightLinked(S, L))
      continue;
    b->shadowLight = L;
    st->shadowTest = ShadowTest(b, S, L);
    const int32_t n = prePass ? 1 : ShadeSampleCount((float)L->samples, rayImportance, matImportance);
    for (int32_t s = 0; s < n; s++, running++) {
      float u, v;
      PoissonDiskOffsetSample((int32_t)((base + running) ^ k), ox, oy, &u, &v);
      const int32_t lit = LightSampleAt(L, u, v, st, shadow);
      /* A blocked sample's unshadowed sums are not scaled. */
      TakeSample(sample, st, lit, lit ? w / (float)n : 1.0f);
    }
    Inspect(st, L);
  }

  b->lightCounters[level] = (uint16_t)(base + running);
  b->shadowLight = NULL;
  RayPop(b);
  memcpy(st->position->wPos, saved, sizeof saved);
  b->lightingActive = 0;
}

/* ShadeSampledLights: see shdrint.h. */
void ShadeSampledLights(GV *sample, DefaultShadeState *st) {
  Bucket *b = st->bucket;
  if (b->settings->directSamples < 1) {
    ShadeAllLights(sample, st);
    return;
  }
  LightSource *first = FirstLight(b);
  if (!first)
    return;
  const GeoSurface *S = LitSurface(st);
  if (!S || b->lightingActive)
    return;
  if (!first->next && !first->portal)
    ShadeSoleLight(sample, st, S, first);
  else
    ShadeLightTable(sample, st, S);
}

/* ShadeLightLoop: see shdrint.h. */
void ShadeLightLoop(GV *sample, DefaultShadeState *state) { ShadeSampledLights(sample, state); }
