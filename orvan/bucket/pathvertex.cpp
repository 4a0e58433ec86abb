/*
** Path vertex shading: the hit of a live path is loaded into the bounce's
** packets and shaded; the medium absorbs, the surface's emission is added,
** one scattering lobe is chosen and a new direction drawn from it, and one
** light (or the environment) is sampled for the next-event estimate that
** the light transport tests with a shadow ray.
*/
#include <math.h>

#include <brevik/elist.h>
#include <brevik/jitter.h>
#include <brevik/vector.h>
#include <talmor/shdr.h>
#include <talmor/tblx.h>

#include "bucket/bucketint.h"
#include "../../talmor/shdr/shdrint.h"

#define PATH_LIGHT_MODE_LIGHTS 1  /* light samples from the front side */
#define PATH_LIGHT_MODE_BACK   2  /* subsurface: light from either side */

/* The environment's entry of the light choice: directional, casting shadows. */
static const LgtSource kEnvironmentMarker = [] {
  LgtSource m{};
  // Marking the entry directional sends an environment sample through the branch of SampleLight
  // that reads the sampled position as a direction and sets a very large distance.
  m.directional = 1;
  m.shadType = 1;
  return m;
}();

// One candidate for the next bounce. The probability kept here is the raw luminance of the weight;
// PathVertexShade divides it by the sum over all candidates into an array of its own.
typedef struct PathLobe {
  float weight[3];
  float probability;
  float cumulative;
  int32_t kind;             /* 2 diffuse, 5 specular, 6 transparency, 4 subsurface, 7 pass-through */
} PathLobe;

static inline float Dot3(const float a[3], const float b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
// Negative components count as non-zero too, so a lobe or light that takes light away is still
// evaluated.
static inline int32_t NonZero(const float c[3]) { return c[0] != 0.0f || c[1] != 0.0f || c[2] != 0.0f; }

/* Picks entry i of a table of probabilities (normalised in place, their
   cumulative sums set) with one draw r: the first with r <= cumulative of i + 1. */
static int32_t Choose(float *probability, float *cumulative, int32_t count, float r) {
  // Entry i of the sums holds what lies before entry i, so the first is 0 and entry i ends where i
  // + 1 begins. Probabilities 0.5, 0.3, 0.2 give 0, 0.5, 0.8; a draw of 0.6 passes the first end
  // at 0.5 and stops below 0.8, which picks entry 1.
  cumulative[0] = 0.0f;
  for (int32_t i = 1; i < count; i++)
    cumulative[i] = cumulative[i - 1] + probability[i - 1];
  for (int32_t i = 0; i < count; i++) {
    // The last entry ends at exactly 1 instead of a computed sum, so rounding in the additions
    // cannot leave a draw near 1 without an entry.
    const float next = i + 1 < count ? cumulative[i + 1] : 1.0f;
    if (r <= next)
      return i;
  }
  return count - 1;
}

/* The lobe's GGX widths and tangent (null for an isotropic lobe). */
static const float *GlossyFrame(GV *vector, const SVPktParms *parms, float *ax, float *ay, float tangent[3]) {
  AnisotropicRoughness(parms->rough, parms->anisotropic, ax, ay);
  // Equal widths mean the lobe has no preferred direction, so the tangent is not computed.
  // Otherwise the returned pointer is the caller's own array, which must live as long as the
  // result is used.
  if (*ax == *ay)
    return NULL;
  GlossyTangent(SVGeometryPacket(vector), parms, SVPositionPacket(vector), SVSurfNormalPacket(vector), tangent);
  return tangent;
}

/* The light sample of the vertex: one light of the list (or the
   environment) chosen by its importance, its light through the lobes. */
static void SampleLight(PathRecord *p, Bucket *bucket, GV *vector, int32_t mode, const float diffuse[3],
                        const float specular[3], const float subsurface[3], const float saved[3], void *envItem) {
  const RenderSettings *s = bucket->settings;
  const SVPktPosition *pos = SVPositionPacket(vector);
  const SVPktSurfNormal *nrm = SVSurfNormalPacket(vector);
  const float *n = nrm->wNorm;
  const GeoSurface *surface = p->sample->surface;
  // The table is the bucket's scratch space and is rebuilt for each vertex. The loop below stops
  // at lightCount entries and the environment may follow them, so the table needs room for
  // lightCount + 1.
  LightChoice *table = (LightChoice *)bucket->lightArray;
  if (!table)
    return;
  const LgtCache *cache = (const LgtCache *)bucket->lightCache;
  int32_t count = 0;
  float total = 0.0f;
  for (LgtSource *L = cache ? cache->firstSource : NULL; L && count < bucket->lightCount; L = L->next) {
    // Unlinked lights are dropped before the weights are normalised, so the chances of the
    // remaining ones still add up to 1.
    if (!TestLightLink(surface, L) || !TestSrfLink(surface, L))
      continue;
    const float w = LightImportance(L, pos->wPos, n, bucket->time);
    if (w > 0.0f) {
      table[count].light = L, table[count].weight = w;
      total += w;
      count++;
    }
  }
  if (s->envSample) {
    table[count].light = (void *)&kEnvironmentMarker;
    // The environment weighs as much as all the lights together and so gets half of the choices.
    // Lights of weight 1 and 3 give it 4, a total of 8 and chances of 0.125, 0.375 and 0.5. With
    // no usable light it gets weight 1 and is chosen with certainty.
    table[count].weight = total > 0.0f ? total : 1.0f;
    total += table[count].weight;
    count++;
  }
  if (count == 0 || !(total > 0.0f))
    return;
  table[0].cumulative = 0.0f;
  for (int32_t i = 0; i < count; i++)
    table[i].weight /= total;
  for (int32_t i = 1; i < count; i++)
    table[i].cumulative = table[i - 1].cumulative + table[i - 1].weight;
  const float r = NextRandom(&p->seed);
  int32_t chosen = count - 1;
  for (int32_t i = 0; i < count; i++)
    if (r <= (i + 1 < count ? table[i + 1].cumulative : 1.0f)) {
      chosen = i;
      break;
    }
  const float r1 = NextRandom(&p->seed), r2 = NextRandom(&p->seed);
  LgtSource *light = (LgtSource *)table[chosen].light;
  const float chance = table[chosen].weight;
  // The marker is recognised by its address. The table's pointer has lost its const, so nothing
  // may write through the chosen light before this test has told the two cases apart.
  const int32_t environment = light == &kEnvironmentMarker;
  LightSourcePacket *src = (LightSourcePacket *)SVLightSourcePacket(vector);
  LightColorPacket *col = (LightColorPacket *)SVLightColorPacket(vector);
  if (!src || !col)
    return;
  p->lightDirection[0] = 0.0f, p->lightDirection[1] = -1.0f, p->lightDirection[2] = 0.0f;
  if (environment) {
    EnvMapSample((EnvMap *)bucket->envMap, r1, r2, src->position, col->color, &col->density);
  } else if (light->iface) {
    TBX_CALL(TBXLIGHT, TbxLight, light->iface, Sample)(light->iface, r1, r2, p->lightDirection, src->position,
                                                       src->local, src->lightNormal, bucket->time);
  } else {
    for (int32_t k = 0; k < 3; k++)
      src->position[k] = light->pos[k] + light->motion[k] * bucket->time, src->local[k] = 0.0f;
  }
  // For a directional light the position just sampled is the direction towards the light. It is
  // negated because the packet's direction runs from the light to the surface, as in the other
  // branch.
  if (light->directional) {
    for (int32_t k = 0; k < 3; k++)
      src->direction[k] = -src->position[k];
    src->distance = 1e16f;
  } else {
    // The subtraction happens in double precision and is narrowed afterwards, so a light close to
    // a surface far from the origin keeps an accurate offset. VMagDirF returns the length and
    // leaves the vector normalised.
    FVector d = {(float)(pos->wPos[0] - src->position[0]), (float)(pos->wPos[1] - src->position[1]),
                 (float)(pos->wPos[2] - src->position[2])};
    src->distance = VMagDirF(&d);
    src->direction[0] = d.x, src->direction[1] = d.y, src->direction[2] = d.z;
  }
  const float L[3] = {-src->direction[0], -src->direction[1], -src->direction[2]};
  const float ln = Dot3(L, n);
  // With front-side lobes, a light at or below the horizon contributes nothing. Returning here
  // leaves lightEntry untouched, as do the other early returns.
  if (mode == PATH_LIGHT_MODE_LIGHTS && ln <= 0.0f)
    return;
  uint32_t bits;
  if (environment) {
    col->intensity = 6.2831855f;
    // A zero shadow colour makes lightTotal come out as zero for the environment at the end of
    // this function.
    col->shadowColor[0] = col->shadowColor[1] = col->shadowColor[2] = 0.0f;
    bits = (uint32_t)s->envMIS;
  } else {
    src->source = light, src->item = light->item;
    // Cleared before the light's shader runs, so that a density left by an earlier sample is not
    // mistaken for this light's own.
    col->density = 0.0f;
    if (light->colorSlice)
      TBX_CALL(TBXSLICE, TbxSlice, light->colorSlice, Evaluate)(light->colorSlice, vector);
    /* The light item's own two weighting switches are taken as on.  A
       point-like light sets no density: no bounce can meet it, so its
       sample takes the whole of its light. */
    bits = 0;
    // Diffuse weighting also needs pathIndirect, because without it PathVertexShade adds no
    // diffuse lobe and no bounce could supply the other part of the light.
    if ((s->directMIS & 1) && s->pathIndirect)
      bits |= 1;
    if (s->directMIS & 2)
      bits |= 2;
    // With a density of 0 the factor e2 / (e2 + f * f) would be 0 and the light would vanish, so
    // the weighting is switched off instead.
    if (!(col->density > 0.0f))
      bits = 0;
  }
  if (col->intensity == 0.0f)
    return;
  p->lightEntry = light;
  p->lightItem = environment ? envItem : (void *)light->item;
  p->lightCastsShadows = environment || light->shadType != 0;
  p->shadowLight = environment ? NULL : light;
  // Dividing by the chance of the choice makes up for the lights that were not chosen: an
  // intensity of 2 picked with chance 0.25 counts as 8.
  const float w = col->intensity / chance;
  col->intensity = w;
  for (int32_t k = 0; k < 3; k++) {
    col->color[k] *= w, col->shadowColor[k] *= w;
    p->lightDiffuse[k] = p->lightSpecular[k] = 0.0f;
  }
  const float e2 = col->density * col->density;
  if (ln > 0.0f && NonZero(diffuse)) {
    // The cosine over pi is both the diffuse response and the density with which a
    // cosine-distributed bounce would take this direction, so f serves as value and as rival
    // density. If the light's density is twice f, the weight is 4 / (4 + 1) = 0.8.
    float f = ln * 0.31830987f;
    if (bits & 1)
      f *= e2 / (e2 + f * f);
    for (int32_t k = 0; k < 3; k++)
      p->lightDiffuse[k] += f * diffuse[k];
  }
  if (ln > 0.0f && NonZero(specular)) {
    float ax, ay, t[3];
    const float *tangent = GlossyFrame(vector, SVParmsPacket(vector), &ax, &ay, t);
    // As in the diffuse case, the result is used both as the lobe's response and as the bounce's
    // density in the weight below. The ray packet must still hold the incoming direction here.
    float f = EvaluateGlossy(n, tangent, L, SVRayPacket(vector)->direction, ax, ay);
    if (bits & 2)
      f *= e2 / (e2 + f * f);
    for (int32_t k = 0; k < 3; k++)
      p->lightSpecular[k] += f * specular[k];
  }
  if (ln < 0.0f && NonZero(subsurface)) {
    float f = -ln * 0.31830987f;
    if (bits & 1)
      f *= e2 / (e2 + f * f);
    for (int32_t k = 0; k < 3; k++)
      p->lightDiffuse[k] += f * subsurface[k];
  }
  for (int32_t k = 0; k < 3; k++) {
    // The total has to be formed first, since the next two lines multiply the shadow-tested light
    // colour into the same diffuse and specular values it reads.
    p->lightTotal[k] = (p->lightDiffuse[k] + p->lightSpecular[k]) * col->shadowColor[k] * saved[k];
    p->lightDiffuse[k] *= col->color[k] * saved[k];
    p->lightSpecular[k] *= col->color[k] * saved[k];
    p->lightDirection[k] = L[k];
  }
  p->lightDistance = src->distance;
}

/* PathVertexShade: see bucketint.h. */
void PathVertexShade(PathRecord *p, Bucket *bucket, GV *vector, int32_t d, void *envItem) {
  const RenderSettings *s = bucket->settings;
  DeferredSample *q = p->sample;
  GeoSurface *surface = q->surface;
  SVPktRay *ray = SVRayPacket(vector);

  /* The hit into the packets, and its shading. */
  FVector dir = {q->worldPosition[0] - q->origin[0], q->worldPosition[1] - q->origin[1],
                 q->worldPosition[2] - q->origin[2]};
  const float length = VMagDirF(&dir);
  ray->direction[0] = dir.x, ray->direction[1] = dir.y, ray->direction[2] = dir.z;
  ray->distance = length;
  // The footprint of a pixel at the hit grows with the ray's length, except in projection 1, where
  // it is taken at the fixed target distance.
  const float spot = s->pixelAngle * (s->projection == 1 ? s->targetDistance : length);
  BucketLoadHit(bucket, vector, q, spot);
  if (s->pathCurrentElement != 0.0f)
    bucket->shadingSurface = surface;
  ray->importance = PathLuminance(p->throughput);
  SVPktShadeOutput *so = SVShadeOutputPacket(vector);
  so->alpha = 1.0f;
  bucket->pixelX = p->x, bucket->pixelY = p->y;
  // Shading fills the parameter and colour packets that everything below reads, so the hit, ray
  // and importance must be in place before this call.
  SurfaceSampleShade(surface, bucket, vector);

  // The absorption was set when the path last refracted and applies to the segment just travelled.
  // A negative value is a logarithm per unit of distance; a positive one marks a black channel and
  // extinguishes it. Colour 0.5 at distance 2 stores about -0.347, and a segment of length 4 then
  // keeps exp(-1.386) = 0.25.
  if (NonZero(p->absorption))
    for (int32_t k = 0; k < 3; k++)
      p->throughput[k] *= p->absorption[k] > 0.0f ? 0.0f : expf(p->absorption[k] * ray->distance);

  /* Emission. */
  SVPktParms *parms = SVParmsPacket(vector);
  const SVPktSurfNormal *nrm = SVSurfNormalPacket(vector);
  float emission[3];
  void *source = NULL;
  if (surface->lightRef) {
    memcpy(emission, so->color, sizeof emission);
    // The amounts are read again for the lobe weights below, so they are cleared after shading has
    // filled them in.
    parms->diffAmount = parms->specAmount = parms->subsAmount = parms->tranAmount = 0.0f;
    (&parms->coatAmount)[1] = 0.0f;
    source = ((LgtSource *)surface->lightRef)->item;
    /* A ray drawn from a lobe whose light samples are weighed against it
       takes its share of the light: the density of sampling this point of
       the light (its surface area seen from the ray's origin) against the
       path's, by the power heuristic.  Seen from behind the light could
       not have been sampled here: the whole emission counts. */
    const uint32_t drawn = p->rayFlags;
    // The flags and the density still describe the bounce that led here. The lobe switch below
    // overwrites both, so the emission has to be weighed before it.
    if (((drawn & PATH_RAYf_DIFFUSE) && (s->directMIS & 1)) || ((drawn & PATH_RAYf_SPECULAR) && (s->directMIS & 2))) {
      const float facing = -Dot3(nrm->gNorm, ray->direction), area = surface->lightParm;
      if (facing > 0.0f && area > 0.0f) {
        // Squared distance over projected area turns area sampling into a density per solid angle.
        // Length 2, facing 0.5 and area 4 give 4 / 2 = 2; a path density of 2 then yields a weight
        // of 4 / (4 + 4) = 0.5.
        const float q = length * length / (facing * area), pp = p->density * p->density;
        const float w = pp + q * q > 0.0f ? pp / (pp + q * q) : 0.0f;
        for (int32_t k = 0; k < 3; k++)
          emission[k] *= w;
      }
    }
  } else {
    for (int32_t k = 0; k < 3; k++)
      emission[k] = parms->lumiColor[k] * parms->lumiAmount;
  }
  // Kinds 4 and 7 are assigned at depth 0 by the diffuse and specular lobes. They change to 3 and
  // 6 before the second vertex's emission is accumulated, so that emission is already filed under
  // the new kind.
  if (d == 1) {
    if (p->kind == 4)
      p->kind = 3;
    else if (p->kind == 7)
      p->kind = 6;
  }
  if (NonZero(emission)) {
    for (int32_t k = 0; k < 3; k++)
      emission[k] *= p->throughput[k];
    AccumulateContribution(p, bucket, emission, d == 0 ? 10 : p->kind, d, source);
  }

  /* The lobes. */
  float diffuse[3], specular[3], subsurface[3];
  for (int32_t k = 0; k < 3; k++) {
    diffuse[k] = parms->diffColor[k] * parms->diffAmount;
    specular[k] = parms->specColor[k] * parms->specAmount;
    subsurface[k] = parms->subsColor[k] * parms->subsAmount;
  }
  // The surface colour is put aside in the albedo and the path goes on with white, so its light is
  // gathered without that colour. This must precede the lobe list, whose probabilities come from
  // these weights.
  if (d == 0 && s->pathDemodulate) {
    memcpy(p->albedo, diffuse, sizeof p->albedo);
    diffuse[0] = diffuse[1] = diffuse[2] = 1.0f;
  }
  // The pass-through amount is the float stored directly after coatAmount, so this read depends on
  // the layout of SVPktParms; a field inserted between them would break it here and where the
  // amounts are cleared.
  const float transparency = parms->tranAmount, passThrough = (&parms->coatAmount)[1];
  // Five entries suffice because each of the five kinds is added at most once. The two arrays
  // handed to Choose have the same size.
  PathLobe lobes[5];
  int32_t count = 0, mode = 0;
  const auto add = [&](const float w[3], int32_t kind) {
    PathLobe *l = &lobes[count++];
    memcpy(l->weight, w, sizeof l->weight);
    l->probability = PathLuminance(w);
    l->kind = kind;
  };
  if (NonZero(diffuse) && d < s->pathDiffuseDepth && s->pathIndirect) {
    add(diffuse, 2);
    mode = PATH_LIGHT_MODE_LIGHTS;
  }
  if (NonZero(specular) && d < s->pathSpecularDepth) {
    add(specular, 5);
    mode = PATH_LIGHT_MODE_LIGHTS;
  }
  const float grey[3] = {transparency, transparency, transparency};
  // Transparency and pass-through leave mode alone: a vertex with no other lobe takes no light
  // sample.
  if (transparency != 0.0f && d < s->pathTransparencyDepth)
    add(grey, 6);
  if (NonZero(subsurface) && d < s->pathDiffuseDepth && s->pathIndirect) {
    add(subsurface, 4);
    mode = PATH_LIGHT_MODE_BACK;
    diffuse[0] = diffuse[1] = diffuse[2] = 0.0f;
    subsurface[0] = subsurface[1] = subsurface[2] = 0.0f;
  }
  const float pass[3] = {passThrough, passThrough, passThrough};
  // Unlike the other lobes, pass-through has no depth limit here.
  if (passThrough != 0.0f)
    add(pass, 7);
  float sum = 0.0f;
  for (int32_t i = 0; i < count; i++)
    sum += lobes[i].probability;
  // Written as a negation so that a NaN sum also ends the path. Past this point there is at least
  // one lobe, which Choose relies on.
  if (!(sum > 0.0f)) {
    p->done = 1;
    return;
  }
  float probability[5], cumulative[5];
  for (int32_t i = 0; i < count; i++)
    probability[i] = lobes[i].probability / sum;
  const PathLobe *lobe = &lobes[Choose(probability, cumulative, count, NextRandom(&p->seed))];
  const float chance = probability[lobe - lobes];

  float o1, o2, u1, u2;
  SampleOffset2D(p->x, p->y, &o1, &o2);
  // Each depth reads another entry of the sample sequence, so successive bounces do not repeat the
  // same pair. Sample 5 uses 5 ^ 15 = 10 at depth 1 and 5 ^ 14 = 11 at depth 2; the pattern recurs
  // every 16 depths.
  const int32_t index = d > 0 ? (p->sampleNumber ^ (16 - (d & 15))) : p->sampleNumber;
  PoissonDiskOffsetSample(index, o1, o2, &u1, &u2);

  float saved[3];
  // SampleLight weighs the lobes itself, so it needs the throughput from before the chosen lobe's
  // weight and chance are applied.
  memcpy(saved, p->throughput, sizeof saved);
  const float incoming[3] = {ray->direction[0], ray->direction[1], ray->direction[2]};
  float next[3] = {incoming[0], incoming[1], incoming[2]};
  float lobeWeight[3];
  memcpy(lobeWeight, lobe->weight, sizeof lobeWeight);
  int32_t failed = 0;
  SVPktSurfNormal *normal = SVSurfNormalPacket(vector);
  switch (lobe->kind) {
  case 2:
    p->rayFlags = PATH_RAY_DIFFUSE;
    if (d == 0)
      p->kind = 4;
    SampleCosineHemisphere(nrm->wNorm, u1, u2, next, &p->density);
    break;
  case 4:
    p->rayFlags = PATH_RAY_DIFFUSE;
    if (d == 0)
      p->kind = 9;
    SampleCosineHemisphereBack(nrm->wNorm, u1, u2, next, &p->density);
    break;
  case 5: {
    p->rayFlags = PATH_RAY_SPECULAR;
    if (d == 0)
      p->kind = 7;
    float ax, ay, t[3], w = 0.0f;
    const float *tangent = GlossyFrame(vector, parms, &ax, &ay, t);
    // When no reflection can be drawn, the throughput drops to zero and the scaling after the
    // switch is skipped. The light sample is still taken, from the saved throughput.
    if (!SampleGlossyReflection(nrm->wNorm, tangent, u1, u2, next, incoming, ax, ay, &w)) {
      failed = 1;
      p->throughput[0] = p->throughput[1] = p->throughput[2] = 0.0f;
    } else {
      p->density = w;
    }
    break;
  }
  case 6: {
    p->rayFlags = PATH_RAY_TRANSPARENCY;
    if (d == 0)
      p->kind = 8;
    const int32_t back = (normal->backFacing & 1) != 0;
    if (back)
      for (int32_t k = 0; k < 3; k++)
        normal->wNorm[k] = -normal->wNorm[k];
    SampleRefraction(normal->wNorm, incoming, parms->refIndex, next, &p->density);
    p->density = 1.0f;
    // A back-side hit whose new direction crosses the turned normal leaves the medium, so index
    // and absorption are reset. If the direction stays on the near side, the path remains inside
    // and the medium is set up again.
    if (back && Dot3(next, normal->wNorm) < 0.0f) {
      p->refraction = 1.0f;
      p->absorption[0] = p->absorption[1] = p->absorption[2] = 0.0f;
    } else {
      p->refraction = parms->refIndex;
      // Without a transparency distance there is nothing to absorb along the way, so the colour is
      // applied once, here at the surface.
      if (parms->tranDist <= 0.0f) {
        for (int32_t k = 0; k < 3; k++)
          lobeWeight[k] *= parms->tranColor[k];
        p->absorption[0] = p->absorption[1] = p->absorption[2] = 0.0f;
      } else {
        // The stored value makes the light fall to tranColor after tranDist. Channels below
        // 0.000001 get the positive marker instead, which avoids the logarithm of zero.
        for (int32_t k = 0; k < 3; k++)
          p->absorption[k] = parms->tranColor[k] < 0.000001f ? 1.0f : logf(parms->tranColor[k]) / parms->tranDist;
      }
    }
    break;
  }
  default:  /* 7 pass-through: straight on, the flags unchanged */
    if (d == 0)
      p->kind = 0;
    break;
  }
  // Dividing by the chance makes up for the lobes not followed: weight 0.6 taken with chance 0.75
  // scales the throughput by 0.8. The direction's density is not divided out, as the cosine-drawn
  // lobes have it cancelled by their own response.
  if (!failed)
    for (int32_t k = 0; k < 3; k++)
      p->throughput[k] *= lobeWeight[k] / chance;
  // The record now describes the next ray, starting at this hit. The ray packet keeps the incoming
  // direction, which SampleLight still needs for the glossy response.
  for (int32_t k = 0; k < 3; k++) {
    q->origin[k] = q->worldPosition[k];
    q->direction[k] = next[k];
  }
  if (mode)
    SampleLight(p, bucket, vector, mode, diffuse, specular, subsurface, saved, envItem);
}
