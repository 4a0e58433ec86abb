/*
** New irradiance-cache values from a stratified grid of hemisphere
** samples, with the gradient and the radii of the triangulated grid of
** their hits.  One jittered cosine-distributed ray a stratum of an n x n
** grid (the concentric mapping), each stratum's record in the bucket's
** hemiSamples of the gather's depth; high-contrast strata refined by four
** more rays.  The rotational gradient comes from the hit directions and
** luminances, the translational one and both radii from the irradiance
** Hessian of the polygonal environment the hit points span.
**
** A stratum below the geometric normal traces nothing; its record is put
** where a miss would leave it (1000 along its direction) so that the grid
** stays whole, and it takes no part in the rotational gradient.
*/
#include <math.h>
#include <string.h>

#include <brevik/jitter.h>
#include <brevik/umath.h>
#include <brevik/vector.h>
#include <talmor/rndr.h>

#include "raytrace_private.h"

static float Luminance(const float c[3]) { return 0.3f * c[0] + 0.59f * c[1] + 0.11f * c[2]; }
static float Dot(const float a[3], const float b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
static int32_t Finite3(const float v[3]) {
  return IEEEFloatTest(v[0]) == 0 && IEEEFloatTest(v[1]) == 0 && IEEEFloatTest(v[2]) == 0;
}

/* What one gather works with. */
typedef struct CM {
  Bucket *b;
  GV *v;
  SVPktRay *ray;
  const float *N, *G;        /* smooth and geometric normals */
  float T[3], B[3];          /* the frame's tangent axes */
  RayRough rough;
  EnvMap *envMap;            /* environment weighting on, else null */
  uint32_t flags;
  double origin[3];
  float position[3];
  int32_t n;
  float width;               /* of a stratum, 1 / n */
  uint32_t index;            /* the running jitter index */
  float tmin;
} CM;

/* The direction of stratum (i, j) at (u, v) within it. */
static void Direction(const CM *s, int32_t i, int32_t j, float u, float v, float L[3]) {
  FVector h;
  SquareToHemisphere(((float)i + u) * s->width, ((float)j + v) * s->width, &h);
  for (int k = 0; k < 3; k++)
    L[k] = h.x * s->T[k] + h.y * s->B[k] + h.z * s->N[k];
}

/*
** Evaluates L of weight w: its weighted radiance and inverse hit
** distance, and with hit (first pass) where it hit.  With second the ray
** first runs without surfaces into it, and nothing is weighted.
*/
static void Evaluate(CM *s, const float L[3], float w, float radiance[3], float *inverseDistance, float hit[3],
                     float second[3]) {
  SVPktRay *ray = s->ray;
  memcpy(ray->direction, L, sizeof ray->direction);
  if (second) {
    ray->rayFlags = s->flags & ~(RAYf_SURFACES | RAYf_CLIP);
    RayEvaluate(s->b, s->v);
    for (int k = 0; k < 3; k++)
      second[k] += w * ray->color[k];
    memcpy(ray->direction, L, sizeof ray->direction);
  }
  ray->rayFlags = s->flags;
  const float t = RayEvaluate(s->b, s->v);
  *inverseDistance = 0.0f;
  if (t > 0.0f) {
    s->tmin = fminf(s->tmin, t);
    *inverseDistance = (float)RayInverseDistance(s->v, t);
    if (hit) {
      const SVPktPosition *pos = SVPositionPacket(s->v);
      for (int k = 0; k < 3; k++)
        hit[k] = (float)pos->wPos[k];
    }
  } else if (hit) {
    for (int k = 0; k < 3; k++)
      hit[k] = (float)((double)s->position[k] + 1000.0 * (double)L[k]);
  }
  if (!second) {
    if (t > 0.0f)
      RayGatherEmitter(s->b, s->v, L, Dot(s->N, L), t, s->origin, s->flags);
    else if (s->envMap)
      RayGatherEnvironment(s->envMap, L, Dot(s->N, L), ray->color);
  }
  for (int k = 0; k < 3; k++)
    radiance[k] = w * ray->color[k];
}

/*
** Supersampling: every record whose luminance differs from a grid
** neighbour's by tau or more takes the mean of its ray and four more, one
** in each quarter of its stratum (less the brightest and the darkest with
** reject); the sum follows.
*/
static void Refine(CM *s, HemiSample *records, float wM, float tau, int32_t reject, float sum[3]) {
  const int32_t n = s->n, M = n * n;
  for (int32_t i = 0; i < n; i++)
    for (int32_t j = 0; j < n; j++) {
      HemiSample *r = &records[i * n + j];
      float c = 0.0f;
      const int32_t around[4] = {i > 0 ? (i - 1) * n + j : -1, i + 1 < n ? (i + 1) * n + j : -1,
                                 j > 0 ? i * n + j - 1 : -1, j + 1 < n ? i * n + j + 1 : -1};
      for (int32_t a : around)
        if (a >= 0)
          c = fmaxf(c, fabsf(r->luminance - records[a].luminance));
      r->contrast = c;
    }
  for (int32_t q = 0; q < M; q++) {
    HemiSample *r = &records[q];
    if (!(r->contrast >= tau))
      continue;
    const int32_t i = q / n, j = q % n;
    float radiance[5][3], inverse[5], lum[5];
    memcpy(radiance[0], r->radiance, sizeof radiance[0]);
    inverse[0] = r->inverseDistance;
    lum[0] = r->luminance;
    int32_t m = 1;
    for (int32_t e = 0; e < 4; e++) {
      float u, v, L[3];
      Jitter2((uint32_t)s->b->pixelX, (uint32_t)s->b->pixelY, s->index++, &u, &v);
      u = (float)(0.5 * (double)u + (e >= 2 ? 0.5 : 0.0));
      v = (float)(0.5 * (double)v + ((e & 1) ? 0.5 : 0.0));
      Direction(s, i, j, u, v, L);
      if (!(Dot(s->G, L) > 0.0f))
        continue;
      s->ray->importance = wM;
      Evaluate(s, L, RayRoughWeight(&s->rough, L), radiance[m], &inverse[m], NULL, NULL);
      lum[m] = Luminance(radiance[m]);
      m++;
    }
    RayStratumMerge(r, radiance, inverse, lum, m, reject, sum);
  }
}

/* RaySampleHemisphereGradCM: see raytrace.h. */
float RaySampleHemisphereGradCM(Bucket *bucket, const float position[3], const float direction[3],
                                const SurfaceNormals *normals, float roughness, float irradiance[3],
                                float secondColour[3], float translationGradient[3], float rotationGradient[3],
                                float tangent[3], float *minorRadius) {
  for (int c = 0; c < 3; c++) {
    irradiance[c] = 0.0f;
    if (secondColour)
      secondColour[c] = 0.0f;
  }
  /* A refused gather still writes every output: no value, radius -1. */
  memset(translationGradient, 0, 3 * sizeof(float));
  memset(rotationGradient, 0, 3 * sizeof(float));
  *minorRadius = -1.0f;
  if (!bucket || !normals)
    return -1.0f;
  const RenderSettings *rs = bucket->settings;
  const int32_t entry = bucket->nestingCounters[3];
  int32_t c = entry <= 0 && IrrCachePass((IrrCache *)bucket->irrCache) != 0 ? rs->irrRays : rs->irrRays2;
  c = c < 1 ? 1 : (c > 4096 ? 4096 : c);
  CM s;
  memset(&s, 0, sizeof s);
  s.b = bucket;
  s.N = normals->wNorm0;
  s.G = normals->gNorm;
  s.n = Fnint(sqrtf((float)c));
  if (s.n < 6)
    s.n = 6;
  const int32_t n = s.n, M = n * n;
  float wM = 1.0f / (float)M;
  s.width = 1.0f / (float)n;
  memcpy(s.position, position, sizeof s.position);
  BasisFromNormal(s.N, s.T, s.B);
  memcpy(tangent, s.T, sizeof s.T);
  HemiSample *records = entry == 0 || entry == 1 ? bucket->hemiSamples[entry] : NULL;
  s.v = records ? RayPush(bucket) : NULL;
  if (!s.v)
    return -1.0f;
  s.ray = SVRayPacket(s.v);
  RayGatherSaved saved;
  const int32_t D = RayGatherEnter(bucket, &saved);
  if (D == 1)
    RayRoughBegin(&s.rough, roughness, s.N, s.G, direction);
  s.ray->spread = (float)sqrt(2.0 * M_PI / (double)(rs->irrRays > 1 ? rs->irrRays : 1));
  s.flags = RayGatherRay(bucket, s.ray, position, D, s.origin);
  /*
  ** Environment weighting needs the map; without one it is off.  It
  ** follows envMIS whatever its value, as the environment light's own
  ** samples do: they leave these rays their share of every direction.
  */
  s.envMap = rs->envMIS && D == 1 && !secondColour ? (EnvMap *)bucket->envMap : NULL;
  s.tmin = 1e16f;
  /* The strata below the geometric normal, one bit each. */
  uint64_t below[4096 / 64];
  memset(below, 0, sizeof below);
  int32_t valid = 0;
  for (int32_t i = 0; i < n; i++)
    for (int32_t j = 0; j < n; j++) {
      float u, v, L[3];
      Jitter2((uint32_t)bucket->pixelX, (uint32_t)bucket->pixelY, s.index++, &u, &v);
      Direction(&s, i, j, u, v, L);
      const int32_t q = i * n + j;
      HemiSample *r = &records[q];
      r->inverseDistance = 0.0f;
      r->contrast = 0.0f;
      if (!(Dot(s.G, L) > 0.0f)) {
        memset(r->radiance, 0, sizeof r->radiance);
        r->luminance = 0.0f;
        for (int k = 0; k < 3; k++)
          r->hitPosition[k] = (float)((double)position[k] + 1000.0 * (double)L[k]);
        below[q / 64] |= 1ull << (q % 64);
        continue;
      }
      valid++;
      s.ray->importance = wM;
      Evaluate(&s, L, RayRoughWeight(&s.rough, L), r->radiance, &r->inverseDistance, r->hitPosition, secondColour);
      r->luminance = Luminance(r->radiance);
      for (int k = 0; k < 3; k++)
        irradiance[k] += r->radiance[k];
    }
  if (valid != 0 && valid != M)
    wM = 1.0f / (float)valid;
  if (rs->indirectSuper && !secondColour && Luminance(irradiance) > 0.0f)
    Refine(&s, records, wM, Luminance(irradiance) * wM, rs->indirectReject, irradiance);
  RayGatherLeave(bucket, &saved);
  for (int k = 0; k < 3; k++) {
    irradiance[k] *= wM;
    if (secondColour)
      secondColour[k] *= wM;
  }
  const float magenta[3] = {1.0f, 0.0f, 1.0f};
  if (!Finite3(irradiance)) {
    memcpy(irradiance, magenta, sizeof magenta);
    *minorRadius = 0.0f;
    return 0.0f;
  }
  if (bucket->nestingCounters[3] == 1 || (irradiance[0] == 0.0f && irradiance[1] == 0.0f && irradiance[2] == 0.0f)) {
    *minorRadius = s.tmin;
    return s.tmin;
  }
  const int32_t grads = rs->irrGradients & 3;
  if (grads) {
    const float average = Luminance(irradiance);
    for (int32_t q = 0; q < M; q++)
      records[q].luminance = records[q].luminance * 0.99f / average + 0.01f;
  }
  float radius = s.tmin;
  *minorRadius = s.tmin;
  if (grads & 2) {
    float radii[2], g[2];
    int32_t major = 1;
    RayHemisphereGridSums(records, n, position, s.N, s.T, s.B, radii, g, &major);
    for (int k = 0; k < 3; k++)
      translationGradient[k] = -(g[0] * s.T[k] + g[1] * s.B[k]);
    *minorRadius = radii[0];
    radius = radii[1];
    memcpy(tangent, major ? s.B : s.T, sizeof s.T);
  }
  if (grads & 1) {
    float a = 0.0f, b = 0.0f;
    for (int32_t q = 0; q < M; q++) {
      if (below[q / 64] & (1ull << (q % 64)))
        continue;
      float d[3];
      for (int k = 0; k < 3; k++)
        d[k] = records[q].hitPosition[k] - position[k];
      const float l = sqrtf(Dot(d, d));
      if (!(l > 0.0f))
        continue;
      for (int k = 0; k < 3; k++)
        d[k] /= l;
      const float wd = records[q].luminance / fmaxf(Dot(s.N, d), 0.1f);
      a -= Dot(d, s.B) * wd;
      b += Dot(d, s.T) * wd;
    }
    for (int k = 0; k < 3; k++)
      rotationGradient[k] = (a * s.T[k] + b * s.B[k]) * wM;
  }
  if (!Finite3(translationGradient) || !Finite3(rotationGradient) || IEEEFloatTest(radius) != 0 ||
      IEEEFloatTest(*minorRadius) != 0) {
    memcpy(irradiance, magenta, sizeof magenta);
    memset(translationGradient, 0, 3 * sizeof(float));
    memset(rotationGradient, 0, 3 * sizeof(float));
    *minorRadius = 0.0f;
    return 0.0f;
  }
  return radius;
}
