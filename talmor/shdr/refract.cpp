/*
** Refraction and transparency of the default shading model: the ray bent
** by the indices on both sides (with dispersion and total internal
** reflection), Beer-Lambert absorption for the medium it enters, roulette,
** the depth limits, and one refracted ray or a jittered cone of them with
** an adaptive stop.
**
*/
#include <math.h>
#include <string.h>

#include <brevik/jitter.h>
#include <brevik/umath.h>
#include <brevik/vector.h>

#include "talmor/raytrace.h"
#include "talmor/rndr.h"
#include "talmor/shdr.h"
#include "shdrint.h"

static float Dot(const float a[3], const float b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
static float Luminance(const float c[3]) { return 0.3f * c[0] + 0.59f * c[1] + 0.11f * c[2]; }

/* Normalises v in place; 0 for a zero vector. */
static int32_t Normalize(float v[3]) {
  FVector f = {v[0], v[1], v[2]};
  if (!VNormalizeF(&f))
    return 0;
  v[0] = f.x, v[1] = f.y, v[2] = f.z;
  return 1;
}

/* The surface shows its exit colour in place of what lies behind it. */
static void ExitColour(DefaultShadeState *st) {
  const SVPktParms *p = st->parms;
  for (int32_t i = 0; i < 3; i++) {
    st->transparencyColor[i] *= p->exitColor[i];
    st->components->transparency[i] += st->transparencyColor[i] * p->tranAmount;
  }
}

/* A run of refracted rays: what every ray adds, and the adaptive stop. */
typedef struct Run {
  Bucket *b;
  GV *pushed;
  SVPktRay *r;
  int32_t alphaThrough, adaptive, interval;
  float threshold, importance;
  float sum[3], alphaSum, total, half;
  int32_t taken, stop;
} Run;

/* One traced ray of the run: its colour and (seen through) alpha, and the luminance totals. */
static void Count(Run *run, float distance, int32_t half) {
  for (int32_t j = 0; j < 3; j++)
    run->sum[j] += run->r->color[j];
  if (distance > 0.0f && run->alphaThrough)
    run->alphaSum += SVShadeOutputPacket(run->pushed)->alpha;
  run->taken++;
  if (run->adaptive) {
    const float l = Luminance(run->sum);
    run->total += l;
    if (half)
      run->half += 2.0f * l;
  }
}

/* After a whole check interval: stop when the half-sum agrees with the total. */
static void Stop(Run *run) {
  if (run->adaptive && run->taken % run->interval == 0 &&
      fabsf(run->total - run->half) / (run->total + 0.0001f) < run->threshold)
    run->stop = 1;
}

/* The transmission of a sample that has some (ShadeTransmission tested it): apart from it,
   so that an opaque sample (nearly every one) is passed over without a stack frame. */
static __attribute__((noinline)) void Transmit(GV *sample, DefaultShadeState *st) {
  Bucket *b = st->bucket;
  const RenderSettings *rs = b->settings;
  const SVPktParms *p = st->parms;
  const SVPktRay *ray = st->ray;
  const float *N = st->normal->wNorm, *G = st->normal->gNorm;
  float *T = st->transparencyColor;

  /* The direction. */
  const float eta1 = ray->mediumIndex;
  float eta2 = p->refIndex;
  if (ray->wavelength != 0.0f && p->disperse != 0.0f)
    eta2 += (550.0f - ray->wavelength) * p->disperse / 300.0f;
  const float *I = ray->direction;
  const float cv = st->viewCosine;
  float d[3] = {I[0], I[1], I[2]};
  int32_t bent = 0;
  if (eta1 != p->refIndex) {
    bent = 1;
    const float r = eta1 / eta2, k = r * r * (1.0f - cv * cv);
    if (k >= 1.0f) {
      st->totalInternalReflection = 1;
      for (int32_t i = 0; i < 3; i++)
        d[i] = I[i] + 2.0f * cv * N[i];
      Normalize(d);
      const float g = Dot(G, d);
      if (g < 0.0f)
        for (int32_t i = 0; i < 3; i++)
          d[i] -= 2.0f * g * G[i];
    } else {
      const float m = r * cv - sqrtf(1.0f - k);
      for (int32_t i = 0; i < 3; i++)
        d[i] = r * I[i] + m * N[i];
      Normalize(d);
      const float g = Dot(G, d);
      if (g > -0.0001f) {
        for (int32_t i = 0; i < 3; i++)
          d[i] -= (g + 0.0001f) * G[i];
        Normalize(d);
      }
    }
  }

  /* Absorption inside the medium, and the Fresnel share of the reflection. */
  float absorption[3] = {0.0f, 0.0f, 0.0f};
  if (!st->totalInternalReflection && p->tranDist > 0.0f) {
    for (int32_t i = 0; i < 3; i++)
      absorption[i] = p->tranColor[i] >= 0.000001f ? logf(p->tranColor[i]) / p->tranDist : 1.0f;
    if (ray->wavelength == 0.0f)
      T[0] = T[1] = T[2] = 1.0f;
  }
  if (p->reflFresnel != 0.0f)
    for (int32_t i = 0; i < 3; i++)
      T[i] *= 1.0f - st->fresnelWeight;

  /* Importance and roulette. */
  float L = fmaxf(Luminance(T) * p->tranAmount, 0.0f);
  if (p->tranRough > 0.0f && rs->sqrtLuminance)
    L = (float)(sqrt((double)L) * 0.70710678);
  float importance = p->matImportance * ray->importance * L;
  /* Nothing to carry: a ray of no weight would only divide its spread by zero. */
  if (!(importance > 0.0f) && !(rs->rayThreshold > 0.0f))
    return;
  const float w = RayImportanceRoulette(b, importance);
  if (w == 0.0f)
    return;
  for (int32_t i = 0; i < 3; i++)
    T[i] *= w;
  importance *= w;

  /* Depth limits. */
  GV *pushed = NULL;
  if (b->refractionBounces >= rs->refrDepth || b->refractionBounces + b->reflectionBounces >= rs->rayDepth ||
      (pushed = RayPush(b)) == NULL) {
    ExitColour(st);
    return;
  }
  b->refractionBounces++;
  if (bent)
    b->bentRefractions++;
  SVPktRay *r = SVRayPacket(pushed);
  for (int32_t i = 0; i < 3; i++)
    r->origin[i] = st->position->wPos[i];
  if (!st->totalInternalReflection) {
    r->mediumIndex = p->refIndex;
    memcpy(r->absorption, absorption, sizeof absorption);
  }
  r->rayFlags = st->refractionRayFlags | (ray->rayFlags & RAYKIND_CARRIED);
  const int32_t level = b->rayDepth >= 0 && b->rayDepth < BUCKET_DEPTHS ? b->rayDepth : 0;

  /* The ray count, the cone and its jitter. */
  const float rough = p->tranRough;
  int32_t count = 1, interval = 2, adaptive = 0, total = 1;
  float jitter = 0.0f, U[3] = {0.0f, 0.0f, 0.0f}, V[3] = {0.0f, 0.0f, 0.0f}, ox = 0.0f, oy = 0.0f;
  uint32_t base = 0, scramble = 0;
  if (rough > 0.0f && !(IrrCachePass((IrrCache *)b->irrCache) > 0)) {
    const int32_t baseCount = rs->refrSamples >= 1 ? rs->refrSamples : p->tranRays;
    const int32_t scaled = (int32_t)((float)baseCount * p->matImportance);
    count = Fnint(0.75f * importance * (float)scaled);
    if (count < 1)
      count = 1;
    /* A scaled count of 0 keeps the incoming ray's spread. */
    const float denom = 0.75f * L * (float)scaled;
    r->spread = (denom > 0.0f ? 0.5f * rough / sqrtf(denom) : 0.0f) + ray->spread;
    interval = count;
    if (rs->adaptiveThreshold < 1.0f) {
      adaptive = 1;
      const float c = fminf(fmaxf((float)count / 16.0f, 0.0f), 1.0f);
      total = (int32_t)((4.0f * c + (1.0f - c)) * (float)count);
    } else {
      total = count;
    }
    U[0] = -d[1], U[1] = d[2], U[2] = d[0];
    const float ud = Dot(U, d);
    for (int32_t i = 0; i < 3; i++)
      U[i] -= ud * d[i];
    Normalize(U);
    V[0] = U[1] * d[2] - U[2] * d[1];
    V[1] = U[2] * d[0] - U[0] * d[2];
    V[2] = U[0] * d[1] - U[1] * d[0];
    jitter = rough / (rough + 0.9f);
    SampleOffset2D(b->pixelX, b->pixelY, &ox, &oy);
    base = b->transmissionCounters[level];
    scramble = level == 1 ? 0u : 1u + (uint32_t)(15.0f * Jitter((uint32_t)b->pixelX, (uint32_t)b->pixelY, 0));
  }
  r->importance = importance / (float)count;

  /* The rays: one at a time, or long runs without absorption through the bucket's ray batch. */
  const int32_t alphaThrough = ShadeAlphaThrough(rs);
  RayBatch *batch = (RayBatch *)b->rayBatch;
  const int32_t batching = batch && count >= 16 && rs->batchSize != 1 && !rs->noBatch &&
                           absorption[0] == 0.0f && absorption[1] == 0.0f && absorption[2] == 0.0f;
  const int32_t batchSize = rs->batchSize < 1 || rs->batchSize > 256 ? 256 : rs->batchSize;
  Run run;
  memset(&run, 0, sizeof run);
  run.b = b, run.pushed = pushed, run.r = r, run.alphaThrough = alphaThrough, run.adaptive = adaptive;
  run.interval = interval, run.threshold = rs->adaptiveThreshold, run.importance = importance / (float)count;
  int32_t pending = 0;
  for (int32_t i = 0; i < total && !run.stop; i++) {
    float dir[3] = {d[0], d[1], d[2]};
    if (jitter > 0.0f) {
      float u, v;
      PoissonDiskOffsetSample((int32_t)((base + (uint32_t)i) ^ scramble), ox, oy, &u, &v);
      SquareToCircle(&u, &v);
      for (int32_t j = 0; j < 3; j++)
        dir[j] += jitter * (u * U[j] + v * V[j]);
      Normalize(dir);
    }
    if (batching) {
      RayBatchInitRay(batch, pending++, r->origin, dir, b->time);
      if (pending >= batchSize || (i + 1) % interval == 0 || i == total - 1) {
        RayBatchEvaluate(b, batch, pending, pushed);
        for (int32_t slot = 0; slot < pending; slot++) {
          r->importance = run.importance;
          float distance = -1.0f;
          if (RayBatchHitToSampleVector(b, batch, slot, r, SVPositionPacket(pushed), SVSurfNormalPacket(pushed),
                                        SVParticleSample(pushed), SVFacetPacket(pushed),
                                        SVGeometryPacket(pushed))) {
            distance = r->distance;
            SurfaceSampleShade(SVGeometryPacket(pushed)->surface, b, pushed);
          } else {
            EnvironmentShade(b, pushed);
          }
          /* The run's first, third, fifth ... slot feeds the half-sum. */
          Count(&run, distance, run.taken % 2 == 0);
        }
        pending = 0;
        Stop(&run);
      }
      continue;
    }
    memcpy(r->direction, dir, sizeof dir);
    r->importance = run.importance;
    Count(&run, RayEvaluate(b, pushed), (i & 1) != 0);
    if ((i + 1) % interval == 0)
      Stop(&run);
  }
  float *sum = run.sum;
  const float alphaSum = run.alphaSum;
  const int32_t taken = run.taken;

  /* Finish. */
  if (jitter > 0.0f)
    b->transmissionCounters[level] = (uint16_t)(b->transmissionCounters[level] + (uint16_t)taken);
  const float m = (float)(taken > 1 ? taken : 1);
  SVPktShadeOutput *out = SVShadeOutputPacket(sample);
  if (alphaThrough && alphaSum / m != 0.0f)
    out->alpha = 1.0f - (1.0f - alphaSum / m) * (1.0f - out->alpha);
  b->refractionBounces--;
  if (bent)
    b->bentRefractions--;
  RayPop(b);
  for (int32_t i = 0; i < 3; i++) {
    T[i] = sum[i] / m * T[i];
    st->components->transparency[i] += T[i] * p->tranAmount;
  }
}

/* ShadeTransmission: see shdrint.h. */
void ShadeTransmission(GV *sample, DefaultShadeState *st) {
  st->totalInternalReflection = 0;
  const Bucket *b = st->bucket;
  const float *T = st->transparencyColor;
  if (!(st->parms->tranAmount > 0.0f) || (T[0] == 0.0f && T[1] == 0.0f && T[2] == 0.0f) ||
      (b->nestingCounters[3] > 0 && !(b->settings->indirectScope & INDSCOPE_REFRACTION)))
    return;
  Transmit(sample, st);
}

/* ShadeTraceRefraction: see shdrint.h. */
void ShadeTraceRefraction(GV *sample, LobeRecord *record) {
  DefaultShadeState st;
  memset(&st, 0, sizeof st);
  st.ray = record->ray, st.position = record->position, st.normal = record->normal, st.bump = record->bump;
  st.parms = record->parms, st.components = record->components;
  st.geometry = (SVPktGeometry *)record->geometry, st.bucket = record->bucket;
  memcpy(st.transparencyColor, record->transparency, sizeof st.transparencyColor);
  st.viewCosine = fminf(fmaxf(record->viewCosine, 0.0f), 1.0f);
  st.refractionRayFlags = record->refractFlags;
  if (!st.bucket || !st.bucket->settings)
    return;
  ShadeTransmission(sample, &st);
  memcpy(record->transparency, st.transparencyColor, sizeof st.transparencyColor);
}
