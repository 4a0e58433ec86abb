/*
** The shading stages of a bucket: coarse shading (the stored hits shaded
** in merged groups, misses merged by direction), edge marking (pixels
** whose sums differ from a neighbour's) and fine shading (the marked
** pixels shaded again, merging only inside the pixel).
*/
#include <math.h>

#include <immintrin.h>

#include <talmor/shdr.h>
#include <talmor/tblx.h>

#include "bucket/bucketint.h"

#define SQRT_HALF 0.7071067811865476f
#define COS_10_DEGREES 0.984807753012208f
#define SURFACE_RAY_FLAGS 0x10887u
#define MISS_RAY_FLAGS 0x10006u
#define MAX_PERHIT_DIFFERENCE 0.1f

/* The neighbourhood of a pixel for merge radii 0, 1 and 2: 1, 9 and 21 entries. */
static const int8_t kNeighbours[21][2] = {
    {0, 0},   {-1, -1}, {0, -1}, {1, -1}, {-1, 0}, {1, 0}, {-1, 1}, {0, 1}, {1, 1}, {-1, -2}, {0, -2},
    {1, -2},  {-2, -1}, {2, -1}, {-2, 0}, {2, 0},  {-2, 1}, {2, 1}, {-1, 2}, {0, 2}, {1, 2}};

/* Shading phases by the pixel parity code (row & 1) x 2 + (column & 1). */
static const int32_t kCoarsePhases[4] = {0, 3, 2, 1};
static const int32_t kFinePhases[4] = {1, 2, 3, 0};

static inline float Dot3(const float a[3], const float b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

static inline float Distance2(const float a[3], const float b[3]) {
  const float d[3] = {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
  return Dot3(d, d);
}

/* fmaxf and fminf as the library answers them (a NaN operand gives the other one), without its
   call: this build does not expand them in line, and each shaded sample takes three. */
static inline float MaxOf(float a, float b) { return a > b ? a : (b == b ? b : a); }
static inline float MinOf(float a, float b) { return a < b ? a : (b == b ? b : a); }

/* direction = (to - from) / r with r = |to - from| (the squares summed in order), each quotient
   rounded as a divide of its own; direction is left as it was when r is not above 0.  The three
   quotients are one packed divide (a fourth lane of 0 / r), where three would wait on one divider in
   turn. */
static inline float UnitDirection(const float to[3], const float from[3], float direction[3]) {
  const __m128 t = _mm_movelh_ps(_mm_castsi128_ps(_mm_loadl_epi64((const __m128i *)to)), _mm_load_ss(&to[2]));
  const __m128 f =
      _mm_movelh_ps(_mm_castsi128_ps(_mm_loadl_epi64((const __m128i *)from)), _mm_load_ss(&from[2]));
  const __m128 d = _mm_sub_ps(t, f);
  const __m128 sq = _mm_mul_ps(d, d);
  const float r =
      sqrtf(_mm_cvtss_f32(sq) + _mm_cvtss_f32(_mm_shuffle_ps(sq, sq, 1)) + _mm_cvtss_f32(_mm_movehl_ps(sq, sq)));
  if (r > 0.0f) {
    const __m128 q = _mm_div_ps(d, _mm_set1_ps(r));
    _mm_storel_epi64((__m128i *)direction, _mm_castps_si128(q));
    _mm_store_ss(&direction[2], _mm_movehl_ps(q, q));
  }
  return r;
}

float BucketUnitDirection(const float to[3], const float from[3], float direction[3]) {
  return UnitDirection(to, from, direction);
}

static inline int32_t CellX(const DeferredSample *d) { return (uint16_t)d->subPixelIndex % 64; }
static inline int32_t CellY(const DeferredSample *d) { return (uint16_t)d->subPixelIndex / 64; }

static inline int32_t Inside(const Bucket *b, int32_t x, int32_t y) {
  return x >= b->x0 && x <= b->x1 && y >= b->y0 && y <= b->y1;
}

/* The position packet cleared but for its pointers into the bucket's arrays. */
static void ClearPosition(SVPktPosition *p) {
  float *values = p->vmapValues, *delta = p->uvDelta, *lengths = p->uvDerivLen;
  FVector *deriv = p->uvDeriv;
  const int32_t *offsets = p->vmapOffset;
  memset(p, 0, sizeof *p);
  p->vmapValues = values, p->uvDelta = delta, p->uvDerivLen = lengths;
  p->uvDeriv = deriv, p->vmapOffset = offsets;
}

/*
** The packets of the stage's vector, looked up once per stage and thread
** (each accessor walks the vector's type for its packet; a sample reads
** and clears a dozen of them); each stage starts with a fresh lookup.
*/
static thread_local GV *tVector __attribute__((tls_model("initial-exec")));
static thread_local StagePackets tPackets __attribute__((tls_model("initial-exec")));

static const StagePackets *Packets(GV *v) {
  if (v != tVector) {
    StagePackets *p = &tPackets;
    p->geometry = SVGeometryPacket(v);
    p->position = SVPositionPacket(v);
    p->normal = SVSurfNormalPacket(v);
    p->particle = SVParticleSample(v);
    p->driver = SVDriverPacket(v);
    p->facet = SVFacetPacket(v);
    p->ray = SVRayPacket(v);
    p->clip = SVClipPacket(v);
    p->parms = SVParmsPacket(v);
    p->recolor = SVParmsRecolorPacket(v);
    p->output = SVShadeOutputPacket(v);
    p->components = SVShadeComponentsPacket(v);
    p->opacity = SVShadeOpacityPacket(v);
    tVector = v;
  }
  return &tPackets;
}

GV *BucketShadingLevel(Bucket *bucket) {
  bucket->rayDepth = -1;
  GV *v = RayPush(bucket);
  tVector = NULL;
  if (!v)
    return NULL;
  const StagePackets *p = Packets(v);
  memset(p->geometry, 0, sizeof(SVPktGeometry));
  ClearPosition(p->position);
  memset(p->normal, 0, sizeof(SVPktSurfNormal));
  memset(p->parms, 0, sizeof(SVPktParms));
  memset(p->facet, 0, sizeof(SVPktFacet));
  memset(p->components, 0, sizeof(SVPktShadeComponents));
  memset(p->output, 0, sizeof(SVPktShadeOutput));
  memset(p->opacity, 0, sizeof(SVPktShadeOpacity));
  memset(p->particle, 0, sizeof(SVPktParticle));
  memset(p->clip, 0, sizeof(SVPktClip));
  memset(p->driver, 0, sizeof(SVPktDriver));
  memset(p->recolor, 0, sizeof(SVPktParmsRecolor));
  return v;
}

/* Clears the triples the texture locators hand to the UV outputs: each sample starts from none,
   so a sample that meets no locator (a miss, an untextured surface) adds no UV of the sample
   before it. */
static void ClearOutputTriples(Bucket *bucket) {
  const int32_t outputs = bucket->settings->outputCount;
  float *triples = bucket->outputTriples;
  if (outputs == 1)
    triples[0] = triples[1] = triples[2] = 0.0f; /* the usual one output without the library call */
  else
    memset(triples, 0, 3 * (size_t)(outputs > 0 ? outputs : 0) * sizeof(float));
}

void BucketClearPixelState(Bucket *bucket, BucketPixel *pixel) {
  pixel->shadedCount = 0;
  bucket->importanceTotal = 0.0f;
  memset(bucket->scratchBlock, 0, BUCKET_SCRATCH_FLOATS * sizeof(float));
  ClearOutputTriples(bucket);
}

void BucketSampleClip(Bucket *bucket, int32_t x, int32_t y, float clip[4]) {
  (void)bucket, (void)x, (void)y;
  /* The camera's foreground clip: the settings hold no clip scales yet, so
     every pixel has none. */
  clip[0] = clip[1] = clip[2] = clip[3] = 0.0f;
}

void BucketApplyClip(Bucket *bucket, GV *vector, const float clip[4]) {
  (void)bucket;
  if (clip[3] > 0.0f) {
    SVPktShadeOutput *so = Packets(vector)->output;
    for (int k = 0; k < 3; k++)
      so->color[k] += (clip[k] - so->color[k]) * clip[3];
  }
}

static int32_t WantsNodalInput(const RenderSettings *s) {
  for (int32_t i = 0; i < s->outputCount; i++)
    if (s->outputs[i].nodal)
      return 1;
  return 0;
}

/* n >= 32 bytes at p zeroed in 32-byte stores, the last one overlapping the one before it.  The
   empty asm hides the loop's pattern, which the compiler would make a memset call again. */
__attribute__((target("avx"))) static inline void ZeroWide(void *p, size_t n) {
  char *c = (char *)p;
  const __m256i zero = _mm256_setzero_si256();
  size_t k = 0;
  for (; k + 32 <= n; k += 32) {
    __asm__("" : "+r"(c));
    _mm256_storeu_si256((__m256i *)(c + k), zero);
  }
  if (k < n)
    _mm256_storeu_si256((__m256i *)(c + n - 32), zero);
}

void BucketZeroBlock(void *p, size_t n, int32_t wide) {
  if (wide && n >= 32)
    ZeroWide(p, n);
  else
    memset(p, 0, n);
}

/* The five packets a sample leaves for the next one to start from, cleared: with 32-byte stores
   where the processor has them (half the stores of the 16-byte ones the compiler writes). */
static_assert(sizeof(SVPktParmsRecolor) >= 32, "the smallest cleared packet takes a wide store");
__attribute__((target("avx"))) static void ClearSampleWide(const StagePackets *p) {
  ZeroWide(p->output, sizeof(SVPktShadeOutput));
  ZeroWide(p->components, sizeof(SVPktShadeComponents));
  ZeroWide(p->parms, sizeof(SVPktParms));
  ZeroWide(p->geometry, sizeof(SVPktGeometry));
  ZeroWide(p->recolor, sizeof(SVPktParmsRecolor));
}

static void ClearSamplePlain(const StagePackets *p) {
  memset(p->output, 0, sizeof(SVPktShadeOutput));
  memset(p->components, 0, sizeof(SVPktShadeComponents));
  /* The material's parameters in two halves: the compiler clears each in line, where the whole
     packet would take a library call on every sample. */
  const size_t half = sizeof(SVPktParms) / 2;
  memset(p->parms, 0, half);
  memset((char *)p->parms + half, 0, sizeof(SVPktParms) - half);
  memset(p->geometry, 0, sizeof(SVPktGeometry));
  memset(p->recolor, 0, sizeof(SVPktParmsRecolor));
}

static int32_t HasWideStores(void) {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx") ? 1 : 0;
}
static const int32_t gWideStores = HasWideStores();

void BucketFinishSample(Bucket *bucket, GV *vector, BucketPixel *pixel, DeferredSample *u) {
  const RenderSettings *s = bucket->settings;
  if (bucket->nodalEvaluator && WantsNodalInput(s))
    NodalEvaluatorSetInput((NodalEvaluator *)bucket->nodalEvaluator, 0, vector);
  BucketSampleShade(bucket, vector, Packets(vector)->output, s, u, gRSrv.vdFlags);
  const StagePackets *p = Packets(vector);
  if (gWideStores)
    ClearSampleWide(p);
  else
    ClearSamplePlain(p);
  if (bucket->irradianceCreated && s->imageBytes.row) {
    ((uint8_t *)s->imageBytes.row[bucket->pixelY])[bucket->pixelX] = 3;
    bucket->irradianceCreated = 0;
  }
  (void)pixel;
}

/* Whether k's per-hit values lie within 0.1 of u's. */
static int32_t SameValues(const GeoSurface *s, const DeferredSample *u, const DeferredSample *k) {
  for (int32_t i = 0; i < s->nFeat; i++)
    if (fabsf(u->mapValues[i] - k->mapValues[i]) > MAX_PERHIT_DIFFERENCE)
      return 0;
  return 1;
}

/* Whether k may join u's surface group within squared distance limit. */
static int32_t Mergeable(const DeferredSample *u, const DeferredSample *k, float limit) {
  return !k->leader && k->surface == u->surface && Distance2(u->worldPosition, k->worldPosition) <= limit &&
         Dot3(u->smoothNormal, k->smoothNormal) >= COS_10_DEGREES && SameValues(u->surface, u, k);
}

/* k joins u's group; in u's own pixel it also joins u's chain, right after u. */
static inline void Join(DeferredSample *u, DeferredSample *k, int32_t samePixel) {
  k->leader = u;
  if (samePixel) {
    k->chainNext = u->chainNext;
    u->chainNext = k;
  }
}

void BucketLoadHit(Bucket *bucket, GV *v, const DeferredSample *q, float footprint) {
  BucketLoadRecord(bucket, Packets(v), q, footprint);
}

/* The group member nearest (fx, fy): the earlier one on a tie, u first. */
typedef struct Representative {
  const DeferredSample *best;
  double bestDistance;
  double fx, fy;
} Representative;

static void Consider(Representative *r, const DeferredSample *d, int32_t x, int32_t y) {
  const double dx = x + CellX(d) / 64.0 - r->fx, dy = y + CellY(d) / 64.0 - r->fy;
  const double dist = dx * dx + dy * dy;
  if (!r->best || dist < r->bestDistance) {
    r->best = d;
    r->bestDistance = dist;
  }
}

/* Shades the surface group of sample u of pixel (x, y); fine: merging inside the pixel only. */
static inline __attribute__((always_inline)) void ShadeSurfaceGroup(Bucket *bucket, GV *v, int32_t x, int32_t y,
                                                                   BucketPixel *pixel, int32_t ui, int32_t fine) {
  const RenderSettings *s = bucket->settings;
  const int32_t n = bucket->samplesPerPixel;
  DeferredSample *u = &pixel->samples[ui];
  GeoSurface *S = u->surface;
  const StagePackets *packets = Packets(v);
  SVPktRay *ray = packets->ray;
  const float r = UnitDirection(u->worldPosition, u->origin, ray->direction);
  ray->distance = r;
  const float footprint = s->pixelAngle * (s->projection == 1 ? s->targetDistance : r);
  const int32_t type5 = s->renderType >= 5;
  float rate = fine ? s->fineRate : MinOf(SurfaceCoarseLimit(S), s->coarseRate);
  int32_t count = 1;
  const DeferredSample *q = u;
  const int32_t entries = s->mergeRadius <= 0 ? 1 : (s->mergeRadius == 1 ? 9 : 21);
  /* Whether a sample may join u's group at all: a later one of u's pixel, or a neighbour's. */
  const int32_t others = ui + 1 < n || (!fine && entries > 1);
  if (rate > 0.0f && others) {
    float limit = rate * footprint * SQRT_HALF;
    limit *= limit;
    if (!type5)
      limit /= MaxOf(-Dot3(ray->direction, u->geometricNormal), 0.125f);
    if (fine) {
      for (int32_t k = ui + 1; k < n; k++)
        if (Mergeable(u, &pixel->samples[k], limit)) {
          Join(u, &pixel->samples[k], 1);
          count++;
        }
      if (count > 1) {
        /* The members' mean cell (u's own cell left out, the count with u). */
        int32_t sx = 0, sy = 0;
        for (int32_t k = 0; k < n; k++)
          if (pixel->samples[k].leader == u)
            sx += CellX(&pixel->samples[k]), sy += CellY(&pixel->samples[k]);
        const int32_t ax = (int32_t)lround((double)sx / count), ay = (int32_t)lround((double)sy / count);
        int32_t best = 4096;
        for (int32_t k = 0; k < n; k++) {
          const DeferredSample *m = &pixel->samples[k];
          if (m->leader != u)
            continue;
          const int32_t dx = CellX(m) - ax, dy = CellY(m) - ay;
          if (dx * dx + dy * dy < best) {
            best = dx * dx + dy * dy;
            q = m;
          }
        }
      }
    } else {
      double fx = x + CellX(u) / 64.0, fy = y + CellY(u) / 64.0;
      for (int32_t e = 0; e < entries; e++) {
        const int32_t nx = x + kNeighbours[e][0], ny = y + kNeighbours[e][1];
        if (!Inside(bucket, nx, ny))
          continue;
        BucketPixel *np = BucketPixelAt(bucket, nx, ny);
        for (int32_t k = e == 0 ? ui + 1 : 0; k < n; k++) {
          DeferredSample *c = &np->samples[k];
          if (c == u || !Mergeable(u, c, limit))
            continue;
          Join(u, c, e == 0);
          count++;
          fx += nx + CellX(c) / 64.0;
          fy += ny + CellY(c) / 64.0;
        }
      }
      if (count >= 2) {
        Representative rep = {NULL, 0.0, fx / count, fy / count};
        Consider(&rep, u, x, y);
        for (int32_t e = 0; e < entries; e++) {
          const int32_t nx = x + kNeighbours[e][0], ny = y + kNeighbours[e][1];
          if (!Inside(bucket, nx, ny))
            continue;
          const BucketPixel *np = BucketPixelAt(bucket, nx, ny);
          for (int32_t k = 0; k < n; k++)
            if (np->samples[k].leader == u)
              Consider(&rep, &np->samples[k], nx, ny);
        }
        q = rep.best;
      }
    }
  }
  BucketLoadHit(bucket, v, q, footprint);
  bucket->time = q->time;
  bucket->sampleIndex = ui;
  const float importance = MaxOf((float)count / (float)n, s->aaImportanceMin);
  ray->importance = importance;
  SVPktShadeOutput *so = packets->output;
  so->alpha = 1.0f;
  if (type5) {
    SVPktPosition *p = packets->position;
    for (int k = 0; k < 3; k++)
      p->wPos[k] += 1e-4 * q->geometricNormal[k];
  }
  const int32_t code = (uint16_t)q->subPixelIndex;
  bucket->subpixelCode = code;
  bucket->subPixelX = ((float)(code % 64) - 31.5f) / 64.0f;
  bucket->subPixelY = ((float)(code / 64) - 31.5f) / 64.0f;
  ray->rayFlags = SURFACE_RAY_FLAGS;
  ray->raySerial = (int32_t)q->rayId;
  SurfaceSampleShade(S, bucket, v);
  bucket->importanceTotal += importance;
}

/* The miss-hash slot of a direction. */
static inline int16_t HashSlot(const float dir[3]) {
  uint8_t slot = 0;
  for (int k = 0; k < 3; k++)
    slot ^= (uint8_t)(int32_t)lrintf((dir[k] + 1.0f) * 256.0f);
  return (int16_t)slot;
}

static inline int32_t SameSide(const float a[3], const float b[3], int32_t axis) {
  return (a[axis] > 0.0f) == (b[axis] > 0.0f);
}

void BucketShadeMiss(Bucket *bucket, GV *v, BucketPixel *pixel, int32_t ui, float threshold, int32_t useHash) {
  const RenderSettings *s = bucket->settings;
  const int32_t n = bucket->samplesPerPixel;
  const int32_t axis = s->upAxis >= 0 && s->upAxis <= 2 ? s->upAxis : 1;
  DeferredSample *u = &pixel->samples[ui];
  const StagePackets *packets = Packets(v);
  SVPktRay *ray = packets->ray;
  for (int k = 0; k < 3; k++) {
    ray->origin[k] = u->origin[k];
    ray->direction[k] = u->direction[k];
  }
  float importance = 1.0f / (float)n;
  float sum[3] = {u->direction[0], u->direction[1], u->direction[2]};
  int32_t count = 1;
  if (useHash) {
    if (u->hashSlot == -1) {
      /* Later samples first, so each chain runs from a sample to the later ones. */
      DeferredSample *heads[256] = {NULL};
      for (int32_t k = n - 1; k >= ui; k--) {
        DeferredSample *c = &pixel->samples[k];
        if (c->surface && k != ui)
          continue;
        c->hashSlot = HashSlot(c->direction);
        c->hashNext = heads[c->hashSlot];
        heads[c->hashSlot] = c;
      }
    }
    for (DeferredSample *c = u->hashNext; c; c = c->hashNext)
      if (c != u && !c->leader && Distance2(u->direction, c->direction) < threshold &&
          SameSide(u->direction, c->direction, axis)) {
        Join(u, c, 1);
        for (int k = 0; k < 3; k++)
          sum[k] += c->direction[k];
        count++;
      }
  } else {
    for (int32_t k = ui + 1; k < n; k++) {
      DeferredSample *c = &pixel->samples[k];
      if (!c->leader && !c->surface && Distance2(u->direction, c->direction) < threshold &&
          SameSide(u->direction, c->direction, axis)) {
        Join(u, c, 1);
        for (int j = 0; j < 3; j++)
          sum[j] += c->direction[j];
        count++;
      }
    }
  }
  if (count > 1) {
    const float l = sqrtf(Dot3(sum, sum));
    for (int k = 0; k < 3; k++)
      ray->direction[k] = l > 0.0f ? sum[k] / l : u->direction[k];
    importance *= (float)count;
  }
  ray->importance = importance;
  bucket->time = u->time;
  ray->rayFlags = MISS_RAY_FLAGS;
  ray->distance = -1.0f;
  SVPktShadeOpacity *op = packets->opacity;
  memset(op, 0, sizeof *op);
  EnvironmentShade(bucket, v);
  packets = Packets(v); /* the shading may have used the cache for a vector of its own */
  SVPktShadeOutput *so = packets->output;
  memcpy(so->color, ray->color, sizeof so->color);
  so->alpha = 0.3f * op->opacity[0] + 0.59f * op->opacity[1] + 0.11f * op->opacity[2];
  ClearPosition(packets->position);
  memset(packets->normal, 0, sizeof(SVPktSurfNormal));
}

/* Shades the samples of one pixel that have no leader. */
static void ShadePixel(Bucket *bucket, GV *v, int32_t x, int32_t y, BucketPixel *pixel, float missThreshold,
                       int32_t fine) {
  const RenderSettings *s = bucket->settings;
  const int32_t type = s->renderType;
  float clip[4];
  bucket->shadedPixels++;
  BucketSampleClip(bucket, x, y, clip);
  if (fine && !pixel->refine)
    return;
  bucket->pixelX = bucket->samplePixelX = x;
  bucket->pixelY = bucket->samplePixelY = y;
  BucketClearPixelState(bucket, pixel);
  for (int32_t k = 0; k < bucket->samplesPerPixel; k++) {
    DeferredSample *u = &pixel->samples[k];
    if (u->leader)
      continue;
    pixel->shadedCount++;
    ClearOutputTriples(bucket);
    if (u->surface && (u->surface->flags2 & GEOf2_VIS_CAMERA))
      ShadeSurfaceGroup(bucket, v, x, y, pixel, k, fine);
    else if (type < 5) {
      BucketShadeMiss(bucket, v, pixel, k, missThreshold, !fine && (s->renderFlags & RENDERf_DOF));
    } else
      continue;
    BucketApplyClip(bucket, v, clip);
    BucketFinishSample(bucket, v, pixel, u);
  }
}

/* The four parity phases over the rectangle; an abort ends the current phase. */
static void ShadePhases(Bucket *bucket, GV *v, const int32_t phases[4], float missThreshold, int32_t fine) {
  for (int32_t phase = 0; phase < 4; phase++) {
    const int32_t code = phases[phase];
    for (int32_t y = bucket->y0; y <= bucket->y1; y++) {
      if (RenderAborted())
        break;
      if (((y & 1) * 2) != (code & 2))
        continue;
      /* The row's pixels of the phase's column parity, each after an abort test. */
      int32_t stop = 0;
      const int32_t first = bucket->x0 + ((bucket->x0 & 1) != (code & 1));
      for (int32_t x = first; x <= bucket->x1; x += 2) {
        if (RenderAborted()) {
          stop = 1;
          break;
        }
        ShadePixel(bucket, v, x, y, BucketPixelAt(bucket, x, y), missThreshold, fine);
      }
      if (stop)
        break;
    }
  }
}

static void ClearWords(DeferredSample *d) {
  d->leader = d->chainNext = d->hashNext = NULL;
  d->hashSlot = -1;
}

void BucketCoarseShade(Bucket *bucket) {
  BucketDebugLine("BucketCoarseShade (%d,%d)\n", (int)bucket->row, (int)bucket->column);
  GV *v = BucketShadingLevel(bucket);
  if (!v)
    return;
  const RenderSettings *s = bucket->settings;
  const float spread = SVRayPacket(v)->spread;
  const float threshold = SQRT_HALF * (s->coarseRate * spread) * (s->coarseRate * spread);
  for (int32_t y = bucket->y0; y <= bucket->y1; y++)
    for (int32_t x = bucket->x0; x <= bucket->x1; x++) {
      BucketPixel *p = BucketPixelAt(bucket, x, y);
      for (int32_t k = 0; k < bucket->samplesPerPixel; k++)
        ClearWords(&p->samples[k]);
    }
  ShadePhases(bucket, v, kCoarsePhases, threshold, 0);
}

/* The compared outputs of edge marking: colour, then alpha (-1: none). */
static void ComparedOutputs(const RenderSettings *s, int32_t *colour, int32_t *alpha) {
  *colour = *alpha = -1;
  for (int32_t i = 0; i < s->outputCount && *colour < 0; i++)
    if (s->outputs[i].type == 0 && s->outputs[i].bins.count == 0)
      *colour = i;
  for (int32_t i = 0; i < s->outputCount && *colour < 0; i++)
    if (s->outputs[i].components == 3 && s->outputs[i].type != 41)
      *colour = i;
  if (!(s->renderFlags & RENDERf_ADAPTIVE_REF))
    return;
  for (int32_t i = 0; i < s->outputCount && *alpha < 0; i++)
    if (s->outputs[i].type == 1 && s->outputs[i].bins.count == 0)
      *alpha = i;
  for (int32_t i = 0; i < s->outputCount && *alpha < 0; i++)
    if (s->outputs[i].type == 1)
      *alpha = i;
}

static inline int32_t Differ(float a, float b, float tolerance) {
  return fabsf(a - b) / (a + b + 0.0001f) > tolerance;
}

void BucketMarkEdges(Bucket *bucket) {
  const RenderSettings *s = bucket->settings;
  const int32_t n = bucket->samplesPerPixel;
  if (n == 1 || !(s->fineRate < s->coarseRate))
    return;
  BucketDebugLine("BucketMarkEdges (%d,%d)\n", (int)bucket->row, (int)bucket->column);
  int32_t colour, alpha;
  ComparedOutputs(s, &colour, &alpha);
  for (int32_t y = bucket->y0; y <= bucket->y1; y++)
    for (int32_t x = bucket->x0; x <= bucket->x1; x++) {
      BucketPixel *p = BucketPixelAt(bucket, x, y);
      p->colorSum[0] = p->colorSum[1] = p->colorSum[2] = p->alphaSum = 0.0f;
      for (int32_t k = 0; k < n; k++) {
        const float *values = SampleValues(&p->samples[k]);
        if (colour >= 0)
          for (int c = 0; c < 3; c++)
            p->colorSum[c] += values[s->outputs[colour].firstChannel + c];
        if (alpha >= 0)
          p->alphaSum += values[s->outputs[alpha].firstChannel];
      }
    }
  /* The sample limit: the integer part of 1 / (2 fineRate^2), at most n and at least 1; a rate of
     0 takes 1.  The quotient is held to n before it becomes an integer: a rate finer than about
     1.5e-5 puts it beyond the integer range, where converting it is undefined. */
  int32_t limit = 1;
  if (s->fineRate > 0.0f) {
    const float quotient = 1.0f / (2.0f * s->fineRate * s->fineRate);
    limit = quotient >= (float)n ? n : (quotient >= 1.0f ? (int32_t)quotient : 1);
  }
  const float tolerance = 2.0f * s->fineThreshold;
  const int32_t borders = (s->renderFlags & RENDERf_BKT_REFINE) != 0;
  const int32_t withAlpha = (s->renderFlags & RENDERf_ADAPTIVE_REF) != 0 && alpha >= 0;
  static const int8_t kSides[4][2] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}};
  for (int32_t y = bucket->y0; y <= bucket->y1; y++) {
    if (RenderAborted())
      break;
    for (int32_t x = bucket->x0; x <= bucket->x1; x++) {
      BucketPixel *p = BucketPixelAt(bucket, x, y);
      p->refine = 0;
      if (p->shadedCount >= limit)
        continue;
      if (borders && (x == bucket->x0 || x == bucket->x1 || y == bucket->y0 || y == bucket->y1)) {
        p->refine = 1;
        continue;
      }
      for (int32_t side = 0; side < 4 && !p->refine; side++) {
        const int32_t nx = x + kSides[side][0], ny = y + kSides[side][1];
        const BucketPixel *q = Inside(bucket, nx, ny) ? BucketPixelAt(bucket, nx, ny) : p;
        for (int c = 0; c < 3 && colour >= 0 && !p->refine; c++)
          p->refine = (uint16_t)Differ(p->colorSum[c], q->colorSum[c], tolerance);
        if (withAlpha && !p->refine)
          p->refine = (uint16_t)Differ(p->alphaSum, q->alphaSum, tolerance);
      }
    }
  }
}

/* Before the marked pixels are shaded again: a sample of an unmarked pixel whose coarse group is
   led from a marked pixel takes a copy of the group's values and leads itself.  Fine shading
   rewrites that leader's block with the light of the leader's own pixel, and the unmarked pixel,
   found alike with its neighbours as it was, would show that light instead.  The marked pixels'
   samples are flagged through their hash slots, which the clearing after this resets. */
static void KeepCoarseValues(Bucket *bucket) {
  const int32_t n = bucket->samplesPerPixel;
  const size_t bytes = (size_t)((const BucketStore *)bucket->sampleStore)->blockFloats * sizeof(float);
  static const int16_t kMarkedSample = -2;
  for (int32_t y = bucket->y0; y <= bucket->y1; y++)
    for (int32_t x = bucket->x0; x <= bucket->x1; x++) {
      BucketPixel *p = BucketPixelAt(bucket, x, y);
      if (p->refine)
        for (int32_t k = 0; k < n; k++)
          p->samples[k].hashSlot = kMarkedSample;
    }
  for (int32_t y = bucket->y0; y <= bucket->y1; y++)
    for (int32_t x = bucket->x0; x <= bucket->x1; x++) {
      BucketPixel *p = BucketPixelAt(bucket, x, y);
      if (p->refine)
        continue;
      for (int32_t k = 0; k < n; k++) {
        DeferredSample *d = &p->samples[k];
        if (d->leader && d->leader->hashSlot == kMarkedSample) {
          memcpy(d->outputValues, d->leader->outputValues, bytes);
          d->leader = NULL;
        }
      }
    }
}

void BucketFineShade(Bucket *bucket) {
  const RenderSettings *s = bucket->settings;
  const int32_t n = bucket->samplesPerPixel;
  if (n == 1 || !(s->fineRate < 1.0f))
    return;
  BucketDebugLine("BucketFineShade (%d,%d)\n", (int)bucket->row, (int)bucket->column);
  GV *v = BucketShadingLevel(bucket);
  if (!v)
    return;
  const float spread = SVRayPacket(v)->spread;
  const float threshold = SQRT_HALF * (s->coarseRate * spread) * (s->coarseRate * spread);
  KeepCoarseValues(bucket);
  for (int32_t y = bucket->y0; y <= bucket->y1; y++)
    for (int32_t x = bucket->x0; x <= bucket->x1; x++) {
      BucketPixel *p = BucketPixelAt(bucket, x, y);
      if (p->refine)
        for (int32_t k = 0; k < n; k++)
          ClearWords(&p->samples[k]);
    }
  ShadePhases(bucket, v, kFinePhases, threshold, 1);
}
