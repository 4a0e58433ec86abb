/*
** New irradiance-cache values from Poisson-disk hemisphere samples sorted
** into a fixed grid of cells: 12 rings of equal projected area (by sin^2
** of the polar angle) by 24 sectors of 15 degrees.  The cell means give the
** irradiance, the rotational gradient (the cell luminances tilted by
** their ring's mean polar angle) and the translational one (the luminance
** differences across ring and sector borders over the nearer hit); the
** nearest hit of all is the radius.  A contrast pass can send a second
** round of samples into cells that differ strongly from a neighbour.
** Large gathers share traversals through the bucket's ray batch.
**
** A cell's inverse distance is the mean over the samples that hit
** something: averaged over all its samples, the misses of a cell that an
** edge crosses would make its surface look farther than it is, and the
** translational gradient along that edge would come out short.
*/
#include <math.h>
#include <string.h>

#include <brevik/matrix.h>
#include <brevik/umath.h>
#include <talmor/rndr.h>
#include <talmor/shdr.h>

#include "raytrace_private.h"

#define PD_RINGS 12
#define PD_SECTORS 24
#define PD_CELLS (PD_RINGS * PD_SECTORS)
/* The single-precision pi / 12, the sectors' angle. */
#define PD_SECTOR_ANGLE 0.2617994

static float Luminance(const float c[3]) { return 0.3f * c[0] + 0.59f * c[1] + 0.11f * c[2]; }
static float Dot(const float a[3], const float b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

/* One cell of the grid. */
typedef struct PDCell {
  float color[3];            /* sum, then mean, of the weighted colours */
  double inverseDistance;    /* sum, then mean over the hits, of the inverse hit distances */
  float luminance;
  float contrast;
  int32_t count;             /* samples */
  int32_t hits;              /* samples that hit */
} PDCell;

/* What one gather works with. */
typedef struct PD {
  Bucket *b;
  const RenderSettings *rs;
  GV *v;
  SVPktRay *ray;
  const float *n, *g;        /* smooth and geometric normals */
  Matrix frame;              /* local (z along n) to world */
  RayRough rough;
  EnvMap *envMap;            /* environment weighting on, else null */
  uint32_t flags;
  double origin[3];
  RaySequence seq;
  float tmin;
  int32_t weighEmitters;     /* directMIS bit 1: light geometry weighed, else black */
  PDCell cells[PD_CELLS];
} PD;

/* Sample i's direction and cell; 0 when it lies below the geometric normal. */
static int32_t Draw(const PD *s, int32_t i, float d[3], int32_t *cell) {
  float u, v;
  RaySequencePoint(&s->seq, i, &u, &v);
  RayCosineDirection(&s->frame, u, v, d);
  if (!(Dot(s->g, d) > 0.0f))
    return 0;
  int32_t ring = (int32_t)(12.0f * v), sector = (int32_t)(24.0f * u);
  ring = ring < 0 ? 0 : (ring > PD_RINGS - 1 ? PD_RINGS - 1 : ring);
  sector = sector < 0 ? 0 : (sector > PD_SECTORS - 1 ? PD_SECTORS - 1 : sector);
  *cell = PD_SECTORS * ring + sector;
  return 1;
}

/* The hit rules: the nearest hit, and the cell's inverse distance (less behind see-through hits). */
static void HitRules(PD *s, PDCell *cell, float t) {
  s->tmin = fminf(s->tmin, t);
  cell->hits++;
  cell->inverseDistance += RayInverseDistance(s->v, t);
}

/*
** The ray's colour after a miss (the environment weighted against the
** map's sampling, when on) or after a hit at t along d on light geometry
** (with emitters: weighed against the light's own sampling, or black
** without directMIS; without emitters kept).
*/
static void Weigh(PD *s, const float d[3], float t, int32_t hit, int32_t emitters) {
  const float c = Dot(s->n, d);
  if (!hit) {
    if (s->envMap)
      RayGatherEnvironment(s->envMap, d, c, s->ray->color);
    return;
  }
  if (!emitters)
    return;
  const float m = RayEmitterWeight(s->v, d, c, t);
  if (m < 0.0f)
    return;
  for (int k = 0; k < 3; k++)
    s->ray->color[k] = s->weighEmitters ? s->ray->color[k] * m : 0.0f;
}

/* The weighted colour into the cell and the sum. */
static void Accumulate(PD *s, PDCell *cell, float w, float sum[3]) {
  for (int k = 0; k < 3; k++) {
    s->ray->color[k] *= w;
    cell->color[k] += s->ray->color[k];
    if (sum)
      sum[k] += s->ray->color[k];
  }
}

/* Traces the collected slots and adds each; the batch is empty again. */
static void Flush(PD *s, float (*dirs)[3], const int32_t *cells, int32_t m, float importance, float sum[3]) {
  if (m <= 0)
    return;
  RayBatch *batch = (RayBatch *)s->b->rayBatch;
  s->ray->rayFlags = s->flags;
  RayBatchEvaluate(s->b, batch, m, s->v);
  SVPktPosition *position = SVPositionPacket(s->v);
  SVPktSurfNormal *normal = SVSurfNormalPacket(s->v);
  SVPktGeometry *geometry = SVGeometryPacket(s->v);
  for (int32_t i = 0; i < m; i++) {
    s->ray->importance = importance;
    const float w = RayRoughWeight(&s->rough, dirs[i]);
    PDCell *cell = &s->cells[cells[i]];
    if (RayBatchHitToSampleVector(s->b, batch, i, s->ray, position, normal, SVParticleSample(s->v),
                                  SVFacetPacket(s->v), geometry)) {
      SurfaceSampleShade(geometry->surface, s->b, s->v);
      const float t = s->ray->distance;
      if (t > 0.0f)
        HitRules(s, cell, t);
      Weigh(s, dirs[i], t, 1, 1);
    } else {
      if (s->envMap)
        RayGatherEnvironment(s->envMap, dirs[i], Dot(s->n, dirs[i]), s->ray->color);
      else
        EnvironmentShade(s->b, s->v);
    }
    Accumulate(s, cell, w, sum);
  }
}

/* The rotational gradient of the filled cells over the luminance Y, in world axes. */
static void Rotational(const PD *s, float Y, float gR[3]) {
  double X = 0.0, Yc = 0.0;
  for (int32_t k = 0; k < PD_SECTORS; k++) {
    double S = 0.0;
    for (int32_t j = 0; j < PD_RINGS; j++)
      S += sqrt(((double)j + 0.5) / (11.5 - (double)j)) * (double)s->cells[PD_SECTORS * j + k].luminance;
    const double a = ((double)k + 0.5) * PD_SECTOR_ANGLE + M_PI / 2.0;
    X += S * cos(a);
    Yc += S * sin(a);
  }
  const float local[3] = {(float)(X / 288.0 / (double)Y), (float)(Yc / 288.0 / (double)Y), 0.0f};
  RayFrameDirection(&s->frame, local, gR);
}

/* The translational gradient of the filled cells over the luminance Y, in world axes. */
static void Translational(const PD *s, float Y, float gT[3]) {
  double X = 0.0, Yc = 0.0;
  for (int32_t k = 0; k < PD_SECTORS; k++) {
    const int32_t km = k == 0 ? PD_SECTORS - 1 : k - 1;
    double A = 0.0, B = 0.0;
    for (int32_t j = 1; j < PD_RINGS; j++) {
      const PDCell *c = &s->cells[PD_SECTORS * j + k], *p = &s->cells[PD_SECTORS * (j - 1) + k];
      const double x = (double)j / 12.0;
      A += sqrt(x) * (1.0 - x) * fmax(c->inverseDistance, p->inverseDistance) *
           ((double)c->luminance - (double)p->luminance);
    }
    A *= PD_SECTOR_ANGLE;
    for (int32_t j = 0; j < PD_RINGS; j++) {
      const PDCell *c = &s->cells[PD_SECTORS * j + k], *p = &s->cells[PD_SECTORS * j + km];
      B += (sqrt((double)(j + 1) / 12.0) - sqrt((double)j / 12.0)) *
           fmax(c->inverseDistance, p->inverseDistance) * ((double)c->luminance - (double)p->luminance);
    }
    const double phi = (double)k * PD_SECTOR_ANGLE;
    X += A * cos(phi) - B * sin(phi);
    Yc += A * sin(phi) + B * cos(phi);
  }
  const double f = 1.0 / (3.1415927 * (double)Y);
  const float local[3] = {(float)(X * f), (float)(Yc * f), 0.0f};
  RayFrameDirection(&s->frame, local, gT);
}

/*
** The contrast refinement: a second round into the cells that differ from a
** neighbour by T or more.  A refined cell's new mean takes the place of its
** old one at the weight the first round gave it, its share count / V of the
** valid samples: with fewer samples than cells most cells hold none or one,
** and a fixed 1/288 would count a cell the first round left empty (whose
** black mean borders a bright neighbour) with light it never had.
*/
static void Refine(PD *s, int32_t n, int32_t valid, float T, float irradiance[3]) {
  PDCell *cells = s->cells;
  const float perSample = 1.0f / (float)(valid > 1 ? valid : 1);
  float share[PD_CELLS];
  for (int32_t j = 0; j < PD_RINGS; j++)
    for (int32_t k = 0; k < PD_SECTORS; k++) {
      PDCell *c = &cells[PD_SECTORS * j + k];
      PDCell *next = &cells[PD_SECTORS * j + (k + 1) % PD_SECTORS];
      float dl = fabsf(c->luminance - next->luminance);
      c->contrast = fmaxf(c->contrast, dl), next->contrast = fmaxf(next->contrast, dl);
      if (j + 1 < PD_RINGS) {
        PDCell *up = &cells[PD_SECTORS * (j + 1) + k];
        dl = fabsf(c->luminance - up->luminance);
        c->contrast = fmaxf(c->contrast, dl), up->contrast = fmaxf(up->contrast, dl);
      }
    }
  for (int32_t i = 0; i < PD_CELLS; i++) {
    PDCell &c = cells[i];
    share[i] = (float)c.count * perSample;
    if (c.count > 0 && c.contrast >= T)
      for (int k = 0; k < 3; k++) {
        irradiance[k] -= c.color[k] * share[i];
        c.color[k] *= (float)c.count;
      }
  }
  const float importance = perSample;
  for (int32_t i = n; i < 2 * n; i++) {
    float d[3];
    int32_t index = 0;
    if (!Draw(s, i, d, &index) || !(cells[index].contrast >= T))
      continue;
    PDCell *cell = &cells[index];
    cell->count++;
    s->ray->importance = importance;
    const float w = RayRoughWeight(&s->rough, d);
    memcpy(s->ray->direction, d, sizeof s->ray->direction);
    s->ray->rayFlags = s->flags;
    const float t = RayEvaluate(s->b, s->v);
    if (t > 0.0f)
      HitRules(s, cell, t);
    Weigh(s, d, t, t > 0.0f, 0);
    Accumulate(s, cell, w, NULL);
  }
  for (int32_t i = 0; i < PD_CELLS; i++) {
    PDCell &c = cells[i];
    if (c.count > 0 && c.contrast >= T) {
      for (int k = 0; k < 3; k++) {
        c.color[k] /= (float)c.count;
        irradiance[k] += c.color[k] * share[i];
      }
      c.luminance = Luminance(c.color);
    }
  }
}

static int32_t Finite3(const float v[3]) {
  return IEEEFloatTest(v[0]) == 0 && IEEEFloatTest(v[1]) == 0 && IEEEFloatTest(v[2]) == 0;
}

/* RaySampleHemisphereGradPD: see raytrace.h. */
float RaySampleHemisphereGradPD(Bucket *bucket, const float position[3], const float direction[3],
                                const SurfaceNormals *normals, float roughness, float irradiance[3],
                                float secondColour[3], float translationGradient[3], float rotationGradient[3],
                                uint32_t *samplePosition) {
  for (int c = 0; c < 3; c++) {
    irradiance[c] = 0.0f;
    if (secondColour)
      secondColour[c] = 0.0f;
  }
  if (!bucket || !normals)
    return -1.0f;
  const RenderSettings *rs = bucket->settings;
  int32_t n = bucket->nestingCounters[3] <= 0 && IrrCachePass((IrrCache *)bucket->irrCache) != 0 ? rs->irrRays
                                                                                                 : rs->irrRays2;
  if (n < 1)
    n = 1;
  PD s;
  memset(&s, 0, sizeof s);
  s.b = bucket;
  s.rs = rs;
  s.n = normals->wNorm0;
  s.g = normals->gNorm;
  RayAxisFrame(&s.frame, s.n);
  s.v = RayPush(bucket);
  if (!s.v) {
    memset(translationGradient, 0, 3 * sizeof(float));
    memset(rotationGradient, 0, 3 * sizeof(float));
    return -1.0f;
  }
  s.ray = SVRayPacket(s.v);
  RayGatherSaved saved;
  const int32_t depth = RayGatherEnter(bucket, &saved);
  if (depth < 2)
    RayRoughBegin(&s.rough, roughness, s.n, s.g, direction);
  s.ray->spread = (float)sqrt(2.0 * M_PI / (double)n);
  s.flags = RayGatherRay(bucket, s.ray, position, depth, s.origin);
  /* Environment weighting needs the map; without one it is off. */
  s.envMap = rs->envMIS && depth == 1 && !secondColour ? (EnvMap *)bucket->envMap : NULL;
  s.weighEmitters = (rs->directMIS & 1) != 0;
  s.tmin = 1e16f;
  const uint32_t first = *samplePosition;
  RaySequenceAt(&s.seq, bucket, bucket->samplePixelX, bucket->samplePixelY, first, 1);
  const float importance = 1.0f / (float)n;
  int32_t valid = 0;
  const int32_t batched = n >= 16 && rs->batchSize != 1 && !secondColour && depth <= 1 && !(rs->rayAccel & 0x100) &&
                          bucket->rayBatch;
  if (batched) {
    const int32_t batchSize =
        rs->batchSize < 1 ? 1 : (rs->batchSize > RAY_BATCH_RAYS ? RAY_BATCH_RAYS : rs->batchSize);
    float dirs[RAY_BATCH_RAYS][3];
    int32_t slots[RAY_BATCH_RAYS];
    int32_t m = 0;
    for (int32_t i = 0; i < n; i++) {
      float d[3];
      int32_t cell = 0;
      if (Draw(&s, i, d, &cell)) {
        valid++;
        s.cells[cell].count++;
        RayBatchInitRay((RayBatch *)bucket->rayBatch, m, s.origin, d, bucket->time);
        memcpy(dirs[m], d, sizeof dirs[0]);
        slots[m++] = cell;
      }
      if (m > 0 && (m == batchSize || i == n - 1)) {
        Flush(&s, dirs, slots, m, importance, irradiance);
        m = 0;
      }
    }
  } else {
    for (int32_t i = 0; i < n; i++) {
      float d[3];
      int32_t index = 0;
      if (!Draw(&s, i, d, &index))
        continue;
      valid++;
      PDCell *cell = &s.cells[index];
      cell->count++;
      s.ray->importance = importance;
      const float w = RayRoughWeight(&s.rough, d);
      memcpy(s.ray->direction, d, sizeof s.ray->direction);
      if (secondColour) {
        s.ray->rayFlags = s.flags & ~(RAYf_SURFACES | RAYf_CLIP);
        RayEvaluate(bucket, s.v);
        for (int k = 0; k < 3; k++)
          secondColour[k] += w * s.ray->color[k];
        s.ray->rayFlags = s.flags;
        memcpy(s.ray->direction, d, sizeof s.ray->direction);
        const float t = RayEvaluate(bucket, s.v);
        if (t > 0.0f)
          HitRules(&s, cell, t);
      } else {
        s.ray->rayFlags = s.flags;
        const float t = RayEvaluate(bucket, s.v);
        if (t > 0.0f)
          HitRules(&s, cell, t);
        Weigh(&s, d, t, t > 0.0f, 1);
      }
      Accumulate(&s, cell, w, irradiance);
    }
  }
  *samplePosition = first + (uint32_t)n;
  const float f = 1.0f / (float)(valid > 1 ? valid : 1);
  for (int k = 0; k < 3; k++) {
    irradiance[k] *= f;
    if (secondColour)
      secondColour[k] *= f;
  }
  for (PDCell &c : s.cells)
    if (c.count > 0) {
      for (int k = 0; k < 3; k++)
        c.color[k] /= (float)c.count;
      c.luminance = Luminance(c.color);
    }
  const float T = Luminance(irradiance);
  if (rs->indirectSuper && T > 0.0f && !secondColour)
    Refine(&s, n, valid, T, irradiance);
  for (PDCell &c : s.cells)
    if (c.hits > 0)
      c.inverseDistance /= (double)c.hits;
  RayGatherLeave(bucket, &saved);
  const float magenta[3] = {1.0f, 0.0f, 1.0f};
  if (!Finite3(irradiance)) {
    memcpy(irradiance, magenta, sizeof magenta);
    memset(translationGradient, 0, 3 * sizeof(float));
    memset(rotationGradient, 0, 3 * sizeof(float));
    return 0.0f;
  }
  if (irradiance[0] == 0.0f && irradiance[1] == 0.0f && irradiance[2] == 0.0f)
    return s.tmin;
  /* A cell without samples takes the values of the one before it. */
  for (int32_t c = 1; c < PD_CELLS; c++)
    if (s.cells[c].count == 0)
      s.cells[c] = s.cells[c - 1];
  const float Y = Luminance(irradiance);
  if (rs->irrGradients & 1)
    Rotational(&s, Y, rotationGradient);
  if (rs->irrGradients & 2)
    Translational(&s, Y, translationGradient);
  if (!Finite3(translationGradient) || !Finite3(rotationGradient) || IEEEFloatTest(s.tmin) != 0) {
    memcpy(irradiance, magenta, sizeof magenta);
    memset(translationGradient, 0, 3 * sizeof(float));
    memset(rotationGradient, 0, 3 * sizeof(float));
    return 0.0f;
  }
  return s.tmin;
}
