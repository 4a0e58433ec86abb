/*
** New irradiance-cache values by stratified hemisphere sampling with
** Ward and Heckbert's gradients: rings of equal projected area by sectors,
** one ray a cell (four more in each high-contrast cell when refining), the
** translational gradient from the radiance differences across cell
** borders weighted by the nearer hit, the rotational one from the
** radiances tilted by their polar angle, and an elliptical validity
** region from the nearest hits along the two tangent axes.  The tangent
** frame of a normal is here too.
*/
#include <math.h>
#include <string.h>

#include <brevik/jitter.h>
#include <brevik/umath.h>
#include <brevik/vector.h>
#include <talmor/rndr.h>

#include "raytrace_private.h"

static const double kPi = 3.14159265358979323846;

static float Luminance(const float c[3]) { return 0.3f * c[0] + 0.59f * c[1] + 0.11f * c[2]; }
static float Dot(const float a[3], const float b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

/* BasisFromNormal: see raytrace.h. */
void BasisFromNormal(const float n[3], float u[3], float v[3]) {
  int32_t axis = 0;
  for (int32_t k = 2; k >= 0; k--)
    if ((double)n[k] > -0.6 && (double)n[k] < 0.6) {
      axis = k;
      break;
    }
  /* u = normalise(e x n) for the unit axis e. */
  float c[3];
  const float e[3] = {axis == 0 ? 1.0f : 0.0f, axis == 1 ? 1.0f : 0.0f, axis == 2 ? 1.0f : 0.0f};
  c[0] = e[1] * n[2] - e[2] * n[1];
  c[1] = e[2] * n[0] - e[0] * n[2];
  c[2] = e[0] * n[1] - e[1] * n[0];
  FVector t = {c[0], c[1], c[2]};
  VNormalizeF(&t);
  u[0] = t.x, u[1] = t.y, u[2] = t.z;
  v[0] = n[1] * u[2] - n[2] * u[1];
  v[1] = n[2] * u[0] - n[0] * u[2];
  v[2] = n[0] * u[1] - n[1] * u[0];
}

/* What one gradient gather works with. */
typedef struct JG {
  Bucket *b;
  GV *v;
  SVPktRay *ray;
  const float *n, *g;          /* smooth and geometric normals */
  float u[3], w[3];            /* the tangent axes */
  RayRough rough;
  EnvMap *envMap;              /* environment weighting on, else null */
  uint32_t flags;
  double origin[3];
  int32_t M, Nphi;
  float dphi;
  uint32_t index;              /* the running jitter index */
  float du, dv;                /* the nearest hits along u and along v */
} JG;

/* The direction of polar cell coordinates (ring j + r1, sector k + r2); its u and v parts. */
static void Direction(const JG *s, int32_t j, int32_t k, float r1, float r2, float d[3], float *du, float *dv) {
  const float xi = ((float)j + r1) / (float)s->M;
  const float sinT = sqrtf(xi), cosT = sqrtf(1.0f - xi);
  const float phi = ((float)k + r2) * s->dphi;
  *du = sinT * cosf(phi);
  *dv = sinT * sinf(phi);
  for (int c = 0; c < 3; c++)
    d[c] = *du * s->u[c] + *dv * s->w[c] + cosT * s->n[c];
}

/*
** One sample along d, of sample weight `importance`: its weighted
** radiance and inverse hit distance; 0 when d lies below the surface.
** With second, the ray first runs without surfaces into it (no weighting
** of emitters or of the environment then).
*/
static int32_t Sample(JG *s, const float d[3], float du, float dv, float importance, float radiance[3],
                      float *inverseDistance, float second[3]) {
  radiance[0] = radiance[1] = radiance[2] = 0.0f;
  *inverseDistance = 0.0f;
  if (!(Dot(s->g, d) > 0.0f))
    return 0;
  SVPktRay *ray = s->ray;
  ray->importance = importance;
  const float w = RayRoughWeight(&s->rough, d);
  memcpy(ray->direction, d, sizeof ray->direction);
  if (second) {
    ray->rayFlags = s->flags & ~(RAYf_SURFACES | RAYf_CLIP);
    RayEvaluate(s->b, s->v);
    for (int k = 0; k < 3; k++)
      second[k] += w * ray->color[k];
    ray->rayFlags = s->flags;
    memcpy(ray->direction, d, sizeof ray->direction);
  }
  const float t = RayEvaluate(s->b, s->v);
  if (t > 0.0f) {
    if (fabsf(du) > fabsf(dv))
      s->du = fminf(s->du, t);
    else
      s->dv = fminf(s->dv, t);
    *inverseDistance = (float)RayInverseDistance(s->v, t);
    if (!second)
      RayGatherEmitter(s->b, s->v, d, Dot(s->n, d), t, s->origin, s->flags);
  } else if (!second && s->envMap) {
    RayGatherEnvironment(s->envMap, d, Dot(s->n, d), ray->color);
  }
  for (int k = 0; k < 3; k++)
    radiance[k] = w * ray->color[k];
  return 1;
}

/*
** Refines every cell whose luminance differs from a neighbour's by the
** threshold or more: four further samples, one in each quarter of the
** cell, whose mean with the cell's own (less the brightest and the
** darkest with reject) takes the cell's place in the sum.
*/
static void Refine(JG *s, HemiSample *cells, float weight, int32_t reject, float sum[3]) {
  const int32_t M = s->M, Nphi = s->Nphi, count = M * Nphi;
  const float threshold = Luminance(sum) * weight;
  for (int32_t j = 0; j < M; j++)
    for (int32_t k = 0; k < Nphi; k++) {
      const float L = cells[j * Nphi + k].luminance;
      float c = 0.0f;
      const int32_t around[4] = {j * Nphi + (k + Nphi - 1) % Nphi, j * Nphi + (k + 1) % Nphi,
                                 j > 0 ? (j - 1) * Nphi + k : -1, j + 1 < M ? (j + 1) * Nphi + k : -1};
      for (int32_t a : around)
        if (a >= 0)
          c = fmaxf(c, fabsf(L - cells[a].luminance));
      cells[j * Nphi + k].contrast = c;
    }
  for (int32_t i = 0; i < count; i++) {
    HemiSample *cell = &cells[i];
    if (!(cell->contrast >= threshold))
      continue;
    const int32_t j = i / Nphi, k = i % Nphi;
    float radiance[5][3], inverse[5], lum[5];
    memcpy(radiance[0], cell->radiance, sizeof radiance[0]);
    inverse[0] = cell->inverseDistance;
    lum[0] = cell->luminance;
    int32_t m = 1;
    for (int32_t q = 0; q < 4; q++) {
      float r1, r2, d[3], du, dv;
      Jitter2((uint32_t)s->b->pixelX, (uint32_t)s->b->pixelY, s->index++, &r1, &r2);
      r1 = 0.5f * r1 + (q >= 2 ? 0.5f : 0.0f);
      r2 = 0.5f * r2 + ((q & 1) ? 0.5f : 0.0f);
      Direction(s, j, k, r1, r2, d, &du, &dv);
      if (Sample(s, d, du, dv, weight, radiance[m], &inverse[m], NULL)) {
        lum[m] = Luminance(radiance[m]);
        m++;
      }
    }
    RayStratumMerge(cell, radiance, inverse, lum, m, reject, sum);
  }
}

/* The relative gradients from the cells (luminance L, inverse distance rho) over the final luminance Y. */
static void Gradients(const JG *s, const HemiSample *cells, float weight, float Y, int32_t which, float gT[3],
                      float gR[3]) {
  const int32_t M = s->M, Nphi = s->Nphi;
  /* r(phi) = cos phi u + sin phi v; p(phi) = r(phi + pi / 2). */
  if (which & 1) {
    double total[3] = {0.0, 0.0, 0.0};
    for (int32_t k = 0; k < Nphi; k++) {
      double S = 0.0;
      for (int32_t j = 0; j < M; j++)
        S += (double)cells[j * Nphi + k].luminance / sqrt((double)M / ((double)j + 0.5) - 1.0);
      const double phi = ((double)k + 0.5) * (double)s->dphi;
      for (int c = 0; c < 3; c++)
        total[c] += S * (-sin(phi) * s->u[c] + cos(phi) * s->w[c]);
    }
    for (int c = 0; c < 3; c++)
      gR[c] = (float)(total[c] * weight / Y);
  }
  if (which & 2) {
    double total[3] = {0.0, 0.0, 0.0};
    for (int32_t k = 0; k < Nphi; k++) {
      const int32_t kp = (k + Nphi - 1) % Nphi;
      double T = 0.0, P = 0.0;
      for (int32_t j = 1; j < M; j++) {
        const HemiSample *a = &cells[j * Nphi + k], *b = &cells[(j - 1) * Nphi + k];
        const double x = (double)j / M;
        T += ((double)a->luminance - b->luminance) * fmax(a->inverseDistance, b->inverseDistance) * (1.0 - x) *
             sqrt(x);
      }
      for (int32_t j = 0; j < M; j++) {
        const HemiSample *a = &cells[j * Nphi + k], *b = &cells[j * Nphi + kp];
        P += ((double)a->luminance - b->luminance) * fmax(a->inverseDistance, b->inverseDistance) *
             (sqrt((double)(j + 1) / M) - sqrt((double)j / M));
      }
      const double phi = (double)k * (double)s->dphi;
      for (int c = 0; c < 3; c++)
        total[c] += T * (double)s->dphi * (cos(phi) * s->u[c] + sin(phi) * s->w[c]) +
                    P * (-sin(phi) * s->u[c] + cos(phi) * s->w[c]);
    }
    for (int c = 0; c < 3; c++)
      gT[c] = (float)(total[c] / (kPi * (double)Y));
  }
}

/* RaySampleHemisphereGradJG: see raytrace.h. */
float RaySampleHemisphereGradJG(Bucket *bucket, const float position[3], const float direction[3],
                                const SurfaceNormals *normals, float roughness, float irradiance[3],
                                float secondColour[3], float translationGradient[3], float rotationGradient[3],
                                float tangent[3], float *minorRadius) {
  for (int c = 0; c < 3; c++) {
    irradiance[c] = 0.0f;
    if (secondColour)
      secondColour[c] = 0.0f;
  }
  const RenderSettings *rs = bucket->settings;
  const int32_t entry = bucket->nestingCounters[3];
  int32_t N = entry <= 0 && IrrCachePass((IrrCache *)bucket->irrCache) != 0 ? rs->irrRays : rs->irrRays2;
  N = N < 1 ? 1 : (N > 4096 ? 4096 : N);
  JG s;
  memset(&s, 0, sizeof s);
  s.b = bucket;
  s.n = normals->wNorm0;
  s.g = normals->gNorm;
  s.M = (int32_t)floor(sqrt((double)N / kPi) + 0.5);
  if (s.M < 1)
    s.M = 1;
  s.Nphi = (int32_t)floor((double)N / s.M + 0.5);
  s.dphi = (float)(2.0 * kPi / s.Nphi);
  float weight = 1.0f / (float)(s.M * s.Nphi);
  BasisFromNormal(s.n, s.u, s.w);
  memcpy(tangent, s.u, sizeof s.u);
  HemiSample *cells = entry == 0 || entry == 1 ? bucket->hemiSamples[entry] : NULL;
  s.v = cells ? RayPush(bucket) : NULL;
  if (!s.v)
    return -1.0f;
  s.ray = SVRayPacket(s.v);
  RayGatherSaved saved;
  const int32_t depth = RayGatherEnter(bucket, &saved);
  if (depth == 1)
    RayRoughBegin(&s.rough, roughness, s.n, s.g, direction);
  s.flags = RayGatherRay(bucket, s.ray, position, depth, s.origin);
  s.ray->spread = (float)sqrt(2.0 * kPi / (double)(rs->irrRays > 1 ? rs->irrRays : 1));
  /*
  ** Environment weighting follows envMIS whatever its value, as the
  ** environment light's own samples do: they leave these rays their share
  ** of every direction.  Without a map it is off.
  */
  s.envMap = rs->envMIS && depth == 1 ? (EnvMap *)bucket->envMap : NULL;
  s.du = s.dv = 1e16f;
  const int32_t count = s.M * s.Nphi;
  int32_t valid = 0;
  for (int32_t j = 0; j < s.M; j++)
    for (int32_t k = 0; k < s.Nphi; k++) {
      float r1, r2, d[3], du, dv;
      Jitter2((uint32_t)bucket->pixelX, (uint32_t)bucket->pixelY, s.index++, &r1, &r2);
      Direction(&s, j, k, r1, r2, d, &du, &dv);
      HemiSample *cell = &cells[j * s.Nphi + k];
      cell->contrast = 0.0f;
      valid += Sample(&s, d, du, dv, weight, cell->radiance, &cell->inverseDistance, secondColour);
      cell->luminance = Luminance(cell->radiance);
      for (int c = 0; c < 3; c++)
        irradiance[c] += cell->radiance[c];
    }
  if (valid != 0 && valid != count)
    weight = 1.0f / (float)valid;
  if (rs->indirectSuper && !secondColour && Luminance(irradiance) > 0.0f)
    Refine(&s, cells, weight, rs->indirectReject, irradiance);
  RayGatherLeave(bucket, &saved);
  for (int c = 0; c < 3; c++) {
    irradiance[c] *= weight;
    if (secondColour)
      secondColour[c] *= weight;
  }
  if (!isfinite(irradiance[0]) || !isfinite(irradiance[1]) || !isfinite(irradiance[2])) {
    irradiance[0] = 1.0f, irradiance[1] = 0.0f, irradiance[2] = 1.0f;
    memset(translationGradient, 0, 3 * sizeof(float));
    memset(rotationGradient, 0, 3 * sizeof(float));
    *minorRadius = 0.0f;
    return 0.0f;
  }
  const int32_t black = irradiance[0] == 0.0f && irradiance[1] == 0.0f && irradiance[2] == 0.0f;
  const float Y = Luminance(irradiance);
  if (entry != 1 && !black && Y != 0.0f)
    Gradients(&s, cells, weight, Y, rs->irrGradients, translationGradient, rotationGradient);
  if (s.du > s.dv) {
    *minorRadius = s.dv;
    return s.du;
  }
  memcpy(tangent, s.w, sizeof s.w);
  *minorRadius = s.du;
  return s.dv;
}
