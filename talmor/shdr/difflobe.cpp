/*
** The diffuse and mirror lobes of the default shading model, and the
** vertex cache of indirect light on large triangles.
**
** A cache entry is six floats in a vertex's feature array: the indirect
** diffuse light, then the subsurface light, the first float stored with
** 1e-7 added so that 0 means empty.  Vertices are shared by every render
** worker, so an entry is published whole: floats 1 to 5 are stored first,
** float 0 last with release order, and a reader that finds float 0 set
** (acquire) reads the other five after it.  Two workers may fill one
** corner at once; each writes a complete entry, so either is read.
*/
#include <math.h>
#include <string.h>

#include <atomic>

#include <brevik/vector.h>

#include "talmor/rndr.h"
#include "talmor/shdr.h"
#include "shdrint.h"
#include "../rndr/geocache_private.h"

static float Clamp01(float x) { return x < 0.0f ? 0.0f : (x > 1.0f ? 1.0f : x); }
static float Dot(const float a[3], const float b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

/* ShadeStateLobeRecord: see shdrint.h. */
void ShadeStateLobeRecord(const DefaultShadeState *st, const float colour[3], LobeRecord *r) {
  memset(r, 0, sizeof *r);
  r->ray = st->ray, r->position = st->position, r->normal = st->normal, r->bump = st->bump;
  r->parms = st->parms, r->components = st->components, r->geometry = st->geometry;
  r->bucket = st->bucket;
  for (int32_t i = 0; i < 3; i++) {
    r->color[i] = colour[i];
    r->tangent1[i] = st->anisoTangentU[i];
    r->tangent2[i] = st->anisoTangentV[i];
    r->transparency[i] = st->transparencyColor[i];
  }
  r->viewCosine = st->viewCosine;
  r->fresnelWeight = st->mirrorFresnel;
  r->blur = st->reflectEnvironment;
  r->refractFlags = st->refractionRayFlags;
}

/* The reflection tracer of ShadeMirrorLobe on the state's record: apart from it, so that
   a lobe with nothing to trace is passed over without a stack frame. */
static __attribute__((noinline)) void MirrorLobe(GV *sample, DefaultShadeState *state) {
  SVPktParms *p = state->parms;
  LobeRecord record;
  ShadeStateLobeRecord(state, state->reflectionColor, &record);
  if (p->materialModel != SHADE_MODEL_UNREAL) {
    ShadeTraceReflection(sample, &record);
    return;
  }
  const float rough = p->rough;
  p->rough = (float)fmin(fmax(0.5 * (double)rough, 0.0), 1.0);
  ShadeTraceReflection(sample, &record);
  p->rough = rough;
}

/* ShadeMirrorLobe: see shdrint.h. */
void ShadeMirrorLobe(GV *sample, DefaultShadeState *state) {
  /* Without a Fresnel weight a black reflection colour traces nothing (nearly every matte
     hit): the record is not built. */
  const float *c = state->reflectionColor;
  if (state->mirrorFresnel == 0.0f && c[0] == 0.0f && c[1] == 0.0f && c[2] == 0.0f)
    return;
  MirrorLobe(sample, state);
}

/* Whether the hit surface is a shadow catcher (its alpha type "shadow"). */
static int32_t Catcher(const DefaultShadeState *state) {
  const GeoSurface *s = state->geometry ? state->geometry->surface : NULL;
  return s && GeoSurfaceShadingMode(s, 1) == SHADE_ALPHA_SHADOW;
}

/* ShadeDiffuseLobe: see shdrint.h. */
void ShadeDiffuseLobe(GV *sample, Bucket *bucket, DefaultShadeState *state) {
  (void)bucket;
  if (Catcher(state)) {
    ShadeIndirectDiffuse(sample, state, 1);
    return;
  }
  ShadeIndirectDiffuse(sample, state, 0);
  ShadeSubsurface(sample, state);
}

/* A colour as its length and direction (zero stays zero). */
static void SplitColour(const float c[3], float unit[3], float *length) {
  const double l = sqrt((double)c[0] * c[0] + (double)c[1] * c[1] + (double)c[2] * c[2]);
  *length = (float)l;
  for (int32_t i = 0; i < 3; i++)
    unit[i] = l > 0.0 ? (float)(c[i] / l) : 0.0f;
}

/* The diffuse lobe at one corner of the triangle, for the reference colours, into entry[6]. */
static void ComputeCorner(GV *sample, Bucket *bucket, DefaultShadeState *st, const GeoSurface *surface,
                          const GeoVert *v, int32_t strand, int32_t mapCount, float entry[6]) {
  SVPktPosition *pos = st->position;
  SVPktSurfNormal *n = st->normal;
  SVPktRay *ray = st->ray;
  SVPktParms *p = st->parms;
  SVPktShadeComponents *k = st->components;
  SVPktPosition savedPos;
  SVPktSurfNormal savedNormal;
  SVPktRay savedRay;
  memcpy(&savedPos, pos, sizeof savedPos);
  memcpy(&savedNormal, n, sizeof savedNormal);
  memcpy(&savedRay, ray, sizeof savedRay);
  const float viewCosine = st->viewCosine, fresnel = st->fresnelWeight;
  float diffColor[3], subsColor[3], diffuseColor[3], subsurfaceColor[3], indirect[3], subsurface[3];
  memcpy(diffColor, p->diffColor, sizeof diffColor);
  memcpy(subsColor, p->subsColor, sizeof subsColor);
  memcpy(diffuseColor, st->diffuseColor, sizeof diffuseColor);
  memcpy(subsurfaceColor, st->subsurfaceColor, sizeof subsurfaceColor);
  memcpy(indirect, k->diffInd, sizeof indirect);
  memcpy(subsurface, k->subsurface, sizeof subsurface);
  const float diffAmount = p->diffAmount, subsAmount = p->subsAmount;

  st->fresnelWeight = 0.0f;
  ray->importance = 1.0f;
  memset(k->diffInd, 0, sizeof k->diffInd);
  memset(k->subsurface, 0, sizeof k->subsurface);
  SplitColour(p->diffColorAmt, p->diffColor, &p->diffAmount);
  SplitColour(p->subsColorAmt, p->subsColor, &p->subsAmount);
  /* The corner is shaded as the reference material: its lobe colours are the reference colours. */
  for (int32_t i = 0; i < 3; i++) {
    st->diffuseColor[i] = p->diffColorAmt[i];
    st->subsurfaceColor[i] = p->subsColorAmt[i];
  }
  for (int32_t i = 0; i < 3; i++) {
    pos->wPos[i] = (double)v->pos[i];
    pos->oPos[i] = (double)(v->ref ? v->ref[i] : v->pos[i]);
  }
  if (pos->vmapValues && v->features && mapCount > 0)
    memcpy(pos->vmapValues, v->features, (size_t)mapCount * sizeof(float));
  FVector d = {(float)(pos->wPos[0] - ray->origin[0]), (float)(pos->wPos[1] - ray->origin[1]),
               (float)(pos->wPos[2] - ray->origin[2])};
  ray->distance = sqrtf(d.x * d.x + d.y * d.y + d.z * d.z);
  if (VNormalizeF(&d))
    ray->direction[0] = d.x, ray->direction[1] = d.y, ray->direction[2] = d.z;
  if (strand && v->vf) {
    FVector t = {v->normal[0], v->normal[1], v->normal[2]};
    VNormalizeF(&t);
    const float T[3] = {t.x, t.y, t.z};
    const float g = Dot(n->gNorm, T);
    FVector w = {n->gNorm[0] - g * t.x, n->gNorm[1] - g * t.y, n->gNorm[2] - g * t.z};
    VNormalizeF(&w);
    for (int32_t i = 0; i < 3; i++) {
      n->strandTangent[i] = T[i];
      n->wNorm0[i] = n->wNorm[i] = (&w.x)[i];
    }
  } else {
    double c[3];
    for (int32_t i = 0; i < 3; i++)
      c[i] = n->backFacing ? -(double)v->normal[i] : (double)v->normal[i];
    if (surface->flags0 & GEOf0_HAS_XFRM) {
      const double(*m)[3] = surface->xfrm0.m;
      const double t[3] = {m[0][0] * c[0] + m[1][0] * c[1] + m[2][0] * c[2],
                           m[0][1] * c[0] + m[1][1] * c[1] + m[2][1] * c[2],
                           m[0][2] * c[0] + m[1][2] * c[1] + m[2][2] * c[2]};
      c[0] = t[0], c[1] = t[1], c[2] = t[2];
    }
    FVector w = {(float)c[0], (float)c[1], (float)c[2]};
    VNormalizeF(&w);
    for (int32_t i = 0; i < 3; i++) {
      n->wNorm0[i] = n->wNorm[i] = (&w.x)[i];
      n->strandTangent[i] = 0.0f;
    }
  }
  st->viewCosine = Clamp01(fabsf(Dot(n->wNorm, ray->direction)));
  ShadeDiffuseLobe(sample, bucket, st);
  for (int32_t i = 0; i < 3; i++) {
    entry[i] = k->diffInd[i];
    entry[3 + i] = k->subsurface[i];
  }
  entry[0] += 1e-7f;

  memcpy(pos, &savedPos, sizeof savedPos);
  memcpy(n, &savedNormal, sizeof savedNormal);
  memcpy(ray, &savedRay, sizeof savedRay);
  st->viewCosine = viewCosine;
  st->fresnelWeight = fresnel;
  memcpy(p->diffColor, diffColor, sizeof diffColor);
  memcpy(p->subsColor, subsColor, sizeof subsColor);
  memcpy(st->diffuseColor, diffuseColor, sizeof diffuseColor);
  memcpy(st->subsurfaceColor, subsurfaceColor, sizeof subsurfaceColor);
  memcpy(k->diffInd, indirect, sizeof indirect);
  memcpy(k->subsurface, subsurface, sizeof subsurface);
  p->diffAmount = diffAmount;
  p->subsAmount = subsAmount;
}

/* The six floats of a vertex's cache entry as 32-bit words. */
static std::atomic_ref<uint32_t> Word(float *entry, int32_t i) {
  return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t *>(entry + i));
}

/* 1 and the entry when the vertex's cache entry is filled, else 0. */
static int32_t LoadEntry(float *at, float entry[6]) {
  const uint32_t first = Word(at, 0).load(std::memory_order_acquire);
  if (first == 0)
    return 0;
  memcpy(&entry[0], &first, sizeof first);
  for (int32_t i = 1; i < 6; i++) {
    const uint32_t w = Word(at, i).load(std::memory_order_relaxed);
    memcpy(&entry[i], &w, sizeof w);
  }
  return 1;
}

/* Publishes an entry: floats 1 to 5, then float 0 with release order. */
static void StoreEntry(float *at, const float entry[6]) {
  uint32_t w[6];
  memcpy(w, entry, sizeof w);
  for (int32_t i = 1; i < 6; i++)
    Word(at, i).store(w[i], std::memory_order_relaxed);
  Word(at, 0).store(w[0] == 0 ? 1u : w[0], std::memory_order_release);
}

/* ShadeCachedDiffuseLobe: see shdrint.h. */
void ShadeCachedDiffuseLobe(GV *sample, Bucket *bucket, DefaultShadeState *state) {
  const SVPktGeometry *geo = state->geometry;
  const GeoSurface *surface = geo ? geo->surface : NULL;
  const GeoSegment *segment = geo ? (const GeoSegment *)geo->segment : NULL;
  const uint32_t flags = state->ray->rayFlags;
  const int32_t at = surface ? surface->radianceOffset - 12 : -1;
  const int32_t corners = segment ? (int32_t)(segment->flags & GEOSf_VERTS_PER_POLY) : 0;
  int32_t usable = at >= 0 && corners >= 2 && !(flags & RAYKIND_CARRIED) &&
                   !(state->bucket->rayDepth > 0 && (flags & 0x501000u));
  for (int32_t i = 0; usable && i < corners; i++) {
    const GeoVert *v = (const GeoVert *)geo->vertices[i];
    usable = v && v->features && at + 6 <= surface->nFeat;
  }
  /* Only the segment's own corners are measured: a strand segment has two. */
  int32_t large = 0;
  const float f = state->position->spot;
  for (int32_t i = 0; usable && !large && i < corners; i++) {
    const GeoVert *a = (const GeoVert *)geo->vertices[i];
    const GeoVert *b = (const GeoVert *)geo->vertices[(i + 1) % corners];
    const float *pa = a->ref ? a->ref : a->pos, *pb = b->ref ? b->ref : b->pos;
    const float e[3] = {pb[0] - pa[0], pb[1] - pa[1], pb[2] - pa[2]};
    large = Dot(e, e) > 4.0f * f * f;
  }
  if (!usable || !large) {
    ShadeDiffuseLobe(sample, bucket, state);
    return;
  }
  const int32_t mapCount = at < surface->nFeat ? at : surface->nFeat;
  float I[3] = {0.0f, 0.0f, 0.0f}, S[3] = {0.0f, 0.0f, 0.0f};
  for (int32_t c = 0; c < corners; c++) {
    GeoVert *v = (GeoVert *)geo->vertices[c];
    float *slot = v->features + at, entry[6];
    if (!LoadEntry(slot, entry)) {
      ComputeCorner(sample, bucket, state, surface, v, corners == 2, mapCount, entry);
      StoreEntry(slot, entry);
    }
    const float w = geo->weights[c];
    for (int32_t i = 0; i < 3; i++) {
      I[i] += w * entry[i];
      S[i] += w * entry[3 + i];
    }
  }
  const SVPktParms *p = state->parms;
  for (int32_t j = 0; j < 3; j++) {
    if (p->diffColorAmt[j] != 0.0f)
      I[j] *= p->diffColor[j] * p->diffAmount / p->diffColorAmt[j];
    if (p->subsColorAmt[j] != 0.0f)
      S[j] *= p->subsColor[j] * p->subsAmount / p->subsColorAmt[j];
    state->components->diffInd[j] = I[j];
    state->components->subsurface[j] = S[j];
  }
}
