/*
** Mesh lights: a "meshLight" item turns the surfaces of the first mesh it
** links to (the scene's shader-tree link graph) into an emitter.  When the
** geometry cache asks for the light's surface, every cache surface of that
** mesh gets a light surface that shows the mesh's geometry (an instance of
** it, placed as the light or, with "useSrcXfrm", as the mesh), the mesh
** surface itself is hidden, and the mesh's triangles go into a table of
** areas and a cumulative distribution through which points are sampled in
** proportion to area.
**
** The table belongs to the private record, with its capacity; the light's
** channel reading empties it, the free hook releases it.  The table is
** built on the thread that fills the light cache; render workers only read
** it.
*/
#include <math.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/heap.h>
#include <brevik/matrix.h>
#include <brevik/ord.h>
#include <brevik/vector.h>
#include <talmor/imesh.h>
#include <talmor/rndr.h>

#include "../../talmor/rndr/geocache_private.h"
#include "rlight/rlightint.h"

namespace {

MeshLightRec *Rec(LightElement *e) { return (MeshLightRec *)e->priv; }

float ColumnLength(const Matrix &m, int k) {
  return (float)sqrt(m.m[0][k] * m.m[0][k] + m.m[1][k] * m.m[1][k] + m.m[2][k] * m.m[2][k]);
}

void FreeTable(MeshLightRec *p) {
  if (p->triangles)
    FreeHeap(p->triangles, (size_t)p->capacity * sizeof(MeshLightTriangle));
  p->triangles = NULL;
  p->capacity = p->count = 0;
  p->totalArea = 0.0f;
}

/* Room for at least n records (the table's records kept). */
void Reserve(MeshLightRec *p, int32_t n) {
  if (n <= p->capacity)
    return;
  const size_t bytes = (size_t)n * sizeof(MeshLightTriangle);
  MeshLightTriangle *t = (MeshLightTriangle *)StdAlloc(bytes);
  if (p->triangles) {
    memcpy(t, p->triangles, (size_t)p->count * sizeof(MeshLightTriangle));
    FreeHeap(p->triangles, (size_t)p->capacity * sizeof(MeshLightTriangle));
  }
  p->triangles = t;
  p->capacity = n;
}

/* The light frame: q to X q.x sx + Y q.y sy - D q.z sz (sx = sy = sz = 1 for a normal). */
void ToLight(const LightElement *e, const float q[3], float sx, float sy, float sz, float out[3]) {
  for (int k = 0; k < 3; k++)
    out[k] = e->axisX[k] * q[0] * sx + e->axisY[k] * q[1] * sy - e->direction[k] * q[2] * sz;
}

void Normalise(float v[3]) {
  const float len = sqrtf(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  if (len > 0.0f)
    for (int k = 0; k < 3; k++)
      v[k] /= len;
}

void AddTriangle(LightElement *e, const float *p0, const float *p1, const float *p2) {
  MeshLightRec *p = Rec(e);
  if (p->count + 2 > p->capacity)
    Reserve(p, 2 * p->capacity + 2);
  MeshLightTriangle *t = &p->triangles[p->count++];
  memset(t, 0, sizeof *t);
  FVector c[3];
  const float *corner[3] = {p0, p1, p2};
  for (int k = 0; k < 3; k++) {
    t->p0[k] = p0[k];
    t->e1[k] = p1[k] - p0[k];
    t->e2[k] = p2[k] - p0[k];
  }
  for (int j = 0; j < 3; j++) {
    float w[3];
    ToLight(e, corner[j], p->scaleX, p->scaleY, p->scaleZ, w);
    c[j].x = w[0], c[j].y = w[1], c[j].z = w[2];
  }
  t->area = (float)AreaTriangleF(&c[0], &c[1], &c[2]);
  p->totalArea += t->area;
}

/* The cache surfaces of the light's mesh that show its own geometry. */
struct MatchRec {
  CineItem *source;
};
int32_t MatchesSource(void *data, GeoSurface *s) {
  const MatchRec *m = (const MatchRec *)data;
  return s->elt && !s->master && !s->light && TableauEltItem(s->elt) == m->source;
}

void FreeOrdArm(void *ord) { OrdFree((Ord *)ord); }
void DestroyArm(void *surface) { GeoSurfaceDestroy((GeoSurface *)surface); }

/* With "useSrcXfrm" the light stands where the mesh surface stands, scaled as it. */
void TakeTransform(LightElement *e, const GeoSurface *m) {
  MeshLightRec *p = Rec(e);
  for (int k = 0; k < 3; k++) {
    e->position[k] = m->pos0[k];
    e->motion[k] = m->pos1[k] - m->pos0[k];
  }
  e->world = m->xfrm0;
  e->worldInverse = m->invXfrm0;
  e->rotation = m->xfrm0;
  MatrixNormalize(&e->rotation);
  const double axes[3][3] = {{0, 0, -1}, {0, 1, 0}, {1, 0, 0}};
  float *out[3] = {e->direction, e->axisY, e->axisX};
  float *scale[3] = {&p->scaleZ, &p->scaleY, &p->scaleX};
  for (int a = 0; a < 3; a++) {
    double v[3], len = 0.0;
    for (int r = 0; r < 3; r++) {
      v[r] = e->world.m[r][0] * axes[a][0] + e->world.m[r][1] * axes[a][1] +
             e->world.m[r][2] * axes[a][2];
      len += v[r] * v[r];
    }
    len = sqrt(len);
    *scale[a] = (float)len;
    for (int r = 0; r < 3; r++)
      out[a][r] = (float)(len > 0.0 ? v[r] / len : v[r]);
  }
}

}  // namespace

/* MeshLightReadChannels: the transform switch, an empty table, the source mesh and the scales. */
void MeshLightReadChannels(LightElement *e, CineItem *item, CineEval *start) {
  MeshLightRec *p = Rec(e);
  p->useSrcXfrm = CineEvalChannelInt(start, item, MESH_USESRCXFRM);
  FreeTable(p);
  p->source = MeshLightMesh(item);
  p->scaleX = ColumnLength(e->world, 0);
  p->scaleY = ColumnLength(e->world, 1);
  p->scaleZ = ColumnLength(e->world, 2);
}

/* MeshLightInit: the source mesh's render record in the context. */
void MeshLightInit(LightElement *e, TxCon *context) {
  if (Rec(e)->source)
    MeshProxyAllocateOptional(context, Rec(e)->source);
}

void MeshLightFree(LightElement *e) { FreeTable(Rec(e)); }

/*
** MeshLightPick: the triangle of the table that u picks and the pair (a,
** b) in it.  The search starts at the first triangle of positive
** probability, so that no triangle of zero area is ever picked (u = 0
** included); a table of no area picks none (null).
*/
const MeshLightTriangle *MeshLightPick(const MeshLightRec *p, float u, float v, float *a,
                                       float *b) {
  if (!p->triangles || p->count == 0 || !(p->totalArea > 0.0f))
    return NULL;
  int32_t lo = 0;
  while (lo < p->count - 1 && !(p->triangles[lo].probability > 0.0f))
    lo++;
  int32_t hi = p->count, mid = (hi + lo) / 2;
  while (hi - lo > 1) {
    if (u <= p->triangles[mid].cumulative)
      hi = mid;
    else
      lo = mid;
    mid = (hi + lo) / 2;
  }
  const MeshLightTriangle *t = &p->triangles[lo];
  float x = t->probability > 0.0f ? (u - t->cumulative) / t->probability : 0.0f;
  x = x < 0.0f ? 0.0f : x > 1.0f ? 1.0f : x;
  float y = v;
  if (x + y > 1.0f)
    x = 1.0f - x, y = 1.0f - y;
  *a = x, *b = y;
  return t;
}

/* MeshLightSample: a point of the mesh by area, with the triangle's normal; the centre without. */
void MeshLightSample(LightElement *e, float t, float u, float v, const float *, float point[3],
                     float local[3], float normal[3]) {
  const MeshLightRec *p = Rec(e);
  float c[3];
  for (int k = 0; k < 3; k++)
    c[k] = e->position[k] + e->motion[k] * t;
  float a, b;
  const MeshLightTriangle *tri = MeshLightPick(p, u, v, &a, &b);
  if (!tri) {
    local[0] = local[1] = local[2] = 0.0f;
    memcpy(point, c, sizeof c);
    return;
  }
  float n[3], w[3];
  for (int k = 0; k < 3; k++)
    local[k] = tri->p0[k] + tri->e1[k] * a + tri->e2[k] * b;
  ToLight(e, local, p->scaleX, p->scaleY, p->scaleZ, w);
  for (int k = 0; k < 3; k++)
    point[k] = c[k] + w[k];
  const float cross[3] = {tri->e1[1] * tri->e2[2] - tri->e1[2] * tri->e2[1],
                          tri->e1[2] * tri->e2[0] - tri->e1[0] * tri->e2[2],
                          tri->e1[0] * tri->e2[1] - tri->e1[1] * tri->e2[0]};
  ToLight(e, cross, 1.0f, 1.0f, 1.0f, n);
  Normalise(n);
  memcpy(normal, n, sizeof n);
}

/* The mesh light shines from the side its triangles face. */
void MeshLightIlluminate(LightElement *e, GV *sample) {
  const auto [s, c] = LightPacketsOf(e, sample);
  if (e->radiance == 0.0f || !(s->distance > 0.0f)) {
    c->intensity = 0.0f;
    return;
  }
  const float cosine = LDot(s->direction, s->lightNormal), A = Rec(e)->totalArea;
  if (!(cosine > 0.0f)) {
    c->intensity = 0.0f;
    return;
  }
  /* The density of the point per solid angle, as it was drawn: by area over
     the whole mesh.  A path that meets the light is weighed by the same
     density, so the two weights of a light point sum to 1. */
  c->density = s->distance * s->distance / (A * cosine);
  float intensity = cosine * e->radiance * A;
  const float d = s->distance;
  if (e->falloff == 2)
    intensity /= d * d + 0.0001f;
  else if (e->falloff == 1)
    intensity /= 0.0001f + d;
  c->intensity = intensity;
}

void MeshLightChanged(LightElement *e, int32_t index) {
  if (e->element && index == MESH_USESRCXFRM)
    e->eventPending = e->shaderChanged = 1;
}

/*
** MeshLightTriangles (element, light surface): the triangles of the
** surface's source (its segments built first; nothing when that fails)
** appended to the table, their areas in the light's frame, and the
** probabilities and cumulative values of the whole table renewed.
*/
void MeshLightTriangles(LightElement *e, GeoSurface *s) {
  GeoSurface *m = s->master;
  if (!m || !GeoSurfaceValidate(m))
    return;
  MeshLightRec *p = Rec(e);
  Reserve(p, p->count + (m->nPols > 0 ? m->nPols : 0) + 1);
  for (GeoSegment *g = (GeoSegment *)m->segments; g; g = g->next) {
    if ((GeoSegFlags(g) & GEOSf_VERTS_PER_POLY) != 3)
      continue;
    if (g->firstPoly) {
      for (const GeoPoly *t = g->firstPoly; t; t = t->next)
        AddTriangle(e, t->v[0]->pos, t->v[1]->pos, t->v[2]->pos);
    } else if (g->corners) {
      for (int32_t i = 0; i + 2 < 3 * g->nPols; i += 3)
        AddTriangle(e, g->corners[i]->pos, g->corners[i + 1]->pos, g->corners[i + 2]->pos);
    }
  }
  if (!(p->totalArea > 0.0f))
    return;
  float cumulative = 0.0f;
  for (int32_t k = 0; k < p->count; k++) {
    MeshLightTriangle *t = &p->triangles[k];
    t->probability = t->area / p->totalArea;
    t->cumulative = cumulative;
    cumulative += t->probability;
  }
  MeshLightTriangle *last = &p->triangles[p->count];
  memset(last, 0, sizeof *last);
  last->cumulative = 1.0f;
}

/* A light surface over mesh surface m: an instance of it, placed as the light; in the cache. */
static GeoSurface *NewInstance(LightElement *e, GeoSurface *m, GeoCollect *c) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  GeoSurface *s = GeoSurfaceAlloc();
  CkptArm1(0, DestroyArm, s);
  s->master = m;
  s->instIndex = -1;
  s->cache = m->cache;
  s->frame = m->frame;
  s->light = e->item;
  s->flags0 |= GEOf0_INSTANCED | GEOf0_HAS_XFRM;
  m->flags0 |= GEOf0_INSTANCED;
  s->flags1 &= (uint8_t)~GEOf1_SHARES_SHADING;
  s->nVrts = m->nVrts;
  s->nPols = m->nPols;
  s->xfrm0 = s->xfrm1 = e->world;
  s->invXfrm0 = s->invXfrm1 = e->worldInverse;
  for (int k = 0; k < 3; k++) {
    s->pos0[k] = e->position[k];
    s->pos1[k] = e->position[k] + e->motion[k];
  }
  s->lightScale = e->radiance;
  s->flags2 = LightSurfaceFlags(e, 0);
  GeoSurfaceSetupScales(s);
  GeoSurfaceWorldBox(s);
  GeoCacheAppendSurface(c->cache, s);
  CkptEnd();
  c->last = s;
  return s;
}

/*
** MeshLightSurface: once per cache, a light surface for every cache
** surface of the source mesh, each an instance of that surface placed by
** the light (or taking the surface's placement into the light, with
** "useSrcXfrm"), showing the light's radiance; the mesh surfaces are
** hidden and the table made afresh from them.  A second request renews
** the flags only (and keeps the mesh surfaces hidden).
*/
void MeshLightSurface(LightElement *e, void *collect) {
  GeoCollect *c = (GeoCollect *)collect;
  MeshLightRec *p = Rec(e);
  GeoSurface *old = GeoCacheLookupLightSurface(c->cache, e->item);
  if (old) {
    old->flags2 = (uint8_t)((old->flags2 & (uint8_t)~0xF1u) | LightSurfaceFlags(e, 0));
    if (old->master)
      GeoSurfaceSetInvisible(old->master);
    return;
  }
  FreeTable(p); /* a new cache's build: the table holds its surfaces only */
  if (!p->source)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  Ord found, made;
  OrdInit(&found);
  OrdInit(&made);
  CkptArm1(1, FreeOrdArm, &found);
  CkptArm1(1, FreeOrdArm, &made);
  MatchRec match = {p->source};
  GeoCacheGetMatchingSurfaces(c->cache, &found, MatchesSource, &match);
  for (uint32_t i = 0; i < found.count; i++) {
    GeoSurface *m = (GeoSurface *)found.elements[i];
    if (p->useSrcXfrm)
      TakeTransform(e, m);
    GeoSurface *s = NewInstance(e, m, c);
    OrdAppend(&made, s);
    MeshLightTriangles(e, s);
    GeoSurfaceSetInvisible(m);
  }
  for (uint32_t i = 0; i < made.count; i++)
    ((GeoSurface *)made.elements[i])->lightParm = p->totalArea;
  CkptEnd();
}
