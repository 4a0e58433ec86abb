/*
** Light surfaces: the shape a light adds to the render geometry cache, so
** that camera, reflection and refraction rays see it and the light
** transport can weigh rays that find it.  One render surface per light,
** owned by the light item: one segment of triangles in the light's shape
** (a spherical primitive for the point light; none for the sun, whose disc
** the environment shows), its vertices relative to the light's centre
** with identity transforms (the light cache places the surface at the
** light), its area and the intensity it shows.
**
** The surface belongs to the geometry cache once appended; a second
** request for the same light only renews the visibility flags of the one
** it holds.  Built on the thread that fills the light cache, under no lock
** (no bucket renders meanwhile); a failing allocation frees what the hook
** made and is raised into the caller's frame.
*/
#include <math.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/heap.h>
#include <brevik/matrix.h>
#include <brevik/zone.h>
#include <talmor/rndr.h>

#include "../../talmor/rndr/geocache_private.h"
#include "rlight/rlightint.h"

namespace {

const double kPi = 3.14159265358979323846;

/* The motion of every light-surface vertex: none (the light cache moves the surface). */
const float kNoMotion[3] = {0.0f, 0.0f, 0.0f};

/* The shape being filled: its surface and segment, the vertices by number. */
struct Shape {
  LightElement *e;
  GeoSurface *s;
  GeoSegment *g;
  GeoVert *verts[80];
  int32_t nVerts;
  float box[6];
};

void DestroyArm(void *surface) { GeoSurfaceDestroy((GeoSurface *)surface); }

/* A vertex at position with its local coordinates (relative to the light's centre). */
void Vertex(Shape *sh, const float position[3], const float local[3], float radius) {
  GeoSurface *s = sh->s;
  GeoSegment *g = sh->g;
  GeoVert *v = GeoVertAlloc(s->cache);
  if (g->lastVert)
    g->lastVert->next = v;
  else
    g->firstVert = v;
  g->lastVert = v;
  g->nVrts++;
  sh->verts[sh->nVerts++] = v;
  memcpy(v->pos, position, sizeof v->pos);
  memcpy(v->base, position, sizeof v->base);
  memcpy(v->normal, sh->e->direction, sizeof v->normal);
  v->motion = (float *)kNoMotion;
  v->ref = (float *)BZAlloc(s->refPool);
  memcpy(v->ref, local, 3 * sizeof(float));
  v->owned |= GEOVf_REF;
  if ((g->flags & GEOSf_VERTS_PER_POLY) < 3) {
    v->vf = (float *)BZAlloc(s->vfPool);
    memset(v->vf, 0, 5 * sizeof(float));
    v->owned |= GEOVf_VF;
    v->radius = radius;
  }
  for (int k = 0; k < 3; k++) {
    sh->box[k] = fminf(sh->box[k], position[k]);
    sh->box[k + 3] = fmaxf(sh->box[k + 3], position[k]);
  }
}

/* A primitive of vertices i, j, k (j = k for the point light's single pair). */
void Primitive(Shape *sh, int32_t i, int32_t j, int32_t k) {
  GeoSegment *g = sh->g;
  GeoPoly *p = GeoPolyAlloc(sh->s->cache);
  p->v[0] = sh->verts[i];
  p->v[1] = sh->verts[j];
  p->v[2] = k >= 0 ? sh->verts[k] : NULL;
  if (g->lastPoly)
    g->lastPoly->next = p;
  else
    g->firstPoly = p;
  g->lastPoly = p;
  g->nPols++;
}

/* X a + Y b + D c */
void Place(const LightElement *e, float a, float b, float c, float out[3]) {
  for (int k = 0; k < 3; k++)
    out[k] = e->axisX[k] * a + e->axisY[k] * b + e->direction[k] * c;
}

/* The box widened by margin on every side, into the surface and the segment. */
void CloseBox(Shape *sh, float margin) {
  for (int k = 0; k < 3; k++) {
    sh->box[k] -= margin;
    sh->box[k + 3] += margin;
  }
  memcpy(sh->s->localBox, sh->box, sizeof sh->box);
  GeoSegment *g = sh->g;
  if (!g)
    return;
  memcpy(g->box, sh->box, sizeof g->box);
  for (int k = 0; k < 3; k++) {
    g->boxMin4[k] = sh->box[k];
    g->boxMax4[k] = sh->box[k + 3];
  }
  g->boxMin4[3] = g->boxMax4[3] = 0.0f;
  g->flags |= GEOSf_BOUNDS_READY;
}

/*
** Steps 2 to 4 of every kind: an existing surface of the light gets fresh
** flags (0 then); otherwise a new surface of the light with its area and
** intensity, appended to the cache and named in the context, with one
** segment of kind bits (3 triangles, 2 spherical primitives; 0 none).  The
** shape's box starts empty.  1 with a new surface to fill.
*/
int32_t Begin(Shape *sh, LightElement *e, void *collect, uint8_t clear, float area,
              float intensity, int32_t kind) {
  GeoCollect *c = (GeoCollect *)collect;
  GeoSurface *old = GeoCacheLookupLightSurface(c->cache, e->item);
  if (old) {
    old->flags2 = (uint8_t)((old->flags2 & (uint8_t)~0xF1u) | LightSurfaceFlags(e, clear));
    return 0;
  }
  memset(sh, 0, sizeof *sh);
  sh->e = e;
  for (int k = 0; k < 3; k++)
    sh->box[k] = GEO_EMPTY_MIN, sh->box[k + 3] = GEO_EMPTY_MAX;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  GeoSurface *s = GeoSurfaceAlloc();
  CkptArm1(0, DestroyArm, s);
  s->cache = c->cache;
  s->frame = c->frame;
  s->light = e->item;
  s->refPool = BZCreateMT(12);
  if (kind == 2)
    s->vfPool = BZCreateMT(20);
  if (!s->refPool || (kind == 2 && !s->vfPool))
    CkptRecover(KXe_OUTOFMEMORY);
  MatrixIdent(&s->xfrm0);
  MatrixIdent(&s->invXfrm0);
  MatrixIdent(&s->xfrm1);
  MatrixIdent(&s->invXfrm1);
  for (int k = 0; k < 3; k++)
    s->scale0[k] = s->scale1[k] = s->invScale0[k] = s->invScale1[k] = 1.0;
  s->lightParm = area;
  s->lightScale = intensity;
  s->instIndex = -1;
  s->flags2 = LightSurfaceFlags(e, clear);
  memcpy(s->localBox, sh->box, sizeof sh->box);
  memcpy(s->worldBox, sh->box, sizeof sh->box);
  if (kind) {
    GeoSegment *g = (GeoSegment *)StdAlloc(sizeof(GeoSegment));
    g->flags = (uint16_t)(kind | GEOSf_DISPLACED | GEOSf_FUR_DONE);
    g->surface = s;
    g->loadStamp = c->cache->loadClock++;
    s->segments = g;
    s->nSegs = 1;
    sh->g = g;
    if (kind == 2)
      c->cache->nonTriangles = 1;
  }
  sh->s = s;
  GeoCacheAppendSurface(c->cache, s);
  CkptEnd();
  c->last = s;
  return 1;
}

/* The segment is complete: its counts into the surface's and the cache's. */
void End(Shape *sh, float margin) {
  CloseBox(sh, margin);
  GeoSurface *s = sh->s;
  GeoSegment *g = sh->g;
  if (g) {
    s->nVrts = g->nVrts;
    s->nPols = g->nPols;
    GeoCache *c = s->cache;
    c->nSegs += s->nSegs;
    c->nVrts += s->nVrts;
    c->nPols += s->nPols;
  } else {
    GeoFlags5Set(s, GEOf5_VALIDATED); /* nothing to build */
  }
}

/* The shape's geometry, armed to be freed with the surface's records when it fails. */
void TakeOutArm(void *surface) {
  GeoSurface *s = (GeoSurface *)surface;
  GeoCacheRemoveSurface(s->cache, s);
  GeoSurfaceDestroy(s);
}

/*
** A fan: vertex 0 at the centre, n rim vertices on the ellipse of
** half-axes a and b at angles (k - 0.5) x 360 / n degrees (X sin, Y cos),
** local coordinates on the ellipse of half-axes la and lb; n triangles
** (0, k, k + 1), the last one closing on vertex 1.
*/
void Fan(Shape *sh, int32_t n, float a, float b, float la, float lb) {
  const float centre[3] = {0, 0, 0};
  Vertex(sh, centre, centre, 0.0f);
  const double step = 2.0 * kPi / n;
  for (int32_t k = 1; k <= n; k++) {
    const double t = (k - 1 + 0.5) * step;
    const float st = (float)sin(t), ct = (float)cos(t);
    float p[3];
    Place(sh->e, a * st, b * ct, 0.0f, p);
    const float local[3] = {la * st, lb * ct, 0.0f};
    Vertex(sh, p, local, 0.0f);
  }
  for (int32_t k = 1; k <= n; k++)
    Primitive(sh, 0, k, k < n ? k + 1 : 1);
}

/* A new shape's geometry: the builder runs armed, the box closes with margin. */
template <class Build> void Fill(Shape *sh, float margin, Build build) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(0, TakeOutArm, sh->s);
  build(sh);
  End(sh, margin);
  CkptEnd();
}

void DiscSurface(LightElement *e, void *collect, float a, float b, float area) {
  Shape sh;
  if (!LightVisible(e) || area == 0.0f ||
      !Begin(&sh, e, collect, 0, area, e->radiance / area, 3))
    return;
  Fill(&sh, 0.0001f, [&](Shape *s) { Fan(s, 72, a, b, a, b); });
}

/* The area light and the portal: a rectangle of four triangles, or an ellipse of 72. */
void FlatSurface(LightElement *e, void *collect, int32_t shape, float width, float height,
                 float area, float intensity, int32_t portal) {
  Shape sh;
  if (!Begin(&sh, e, collect, 0, area, intensity, 3))
    return;
  if (portal) /* a new portal surface is reached by diffuse rays, not by refraction */
    sh.s->flags2 = (uint8_t)((sh.s->flags2 | GEOf2_VIS_INDIRECT) & ~GEOf2_VIS_REFRACTION);
  Fill(&sh, 0.0001f, [&](Shape *s) {
    if (shape == 1) {
      Fan(s, 72, 0.5f * width, 0.5f * height, 0.5f, 0.5f);
      return;
    }
    const float c = 0.7071067811865476f;
    Fan(s, 4, c * width, c * height, c, c);
  });
}

}  // namespace

/*
** LightSurfaceFlags: the visibility bits of a light's surface: camera
** (bit 4), diffuse rays (bit 5, multiple importance sampling), reflection
** (6) and refraction (7), less the bits of clear.  The geometry cache's
** flag bit 0 marks clip caps, so the light's "hidden from the camera" has
** no bit of its own here: bit 4 clear says it.
*/
uint8_t LightSurfaceFlags(const LightElement *e, uint8_t clear) {
  uint8_t f = 0;
  if (e->visibleCamera)
    f |= GEOf2_VIS_CAMERA;
  if (e->misDiffuse)
    f |= GEOf2_VIS_INDIRECT;
  if (e->visibleReflection)
    f |= GEOf2_VIS_REFLECTION;
  if (e->visibleRefraction)
    f |= GEOf2_VIS_REFRACTION;
  return (uint8_t)(f & ~clear);
}

int32_t LightVisible(const LightElement *e) {
  return e->visibleCamera || e->misDiffuse || e->visibleReflection || e->visibleRefraction;
}

/* The sun: a surface without geometry, its area the disc's solid angle; seen by no diffuse ray. */
void SunSurface(LightElement *e, void *collect) {
  const SunLightRec *p = (const SunLightRec *)e->priv;
  Shape sh;
  if (!LightVisible(e) || p->halfSpread == 0.0f ||
      !Begin(&sh, e, collect, GEOf2_VIS_INDIRECT, p->solidAngle, e->radiance / p->solidAngle, 0))
    return;
  Fill(&sh, 0.0f, [](Shape *) {}); /* the box stays empty */
}

/* The point light: one sphere of 0.999 of its radius, the vertex pair at its centre. */
void PointSurface(LightElement *e, void *collect) {
  const PointLightRec *p = (const PointLightRec *)e->priv;
  Shape sh;
  if (!LightVisible(e) || p->radius == 0.0f ||
      !Begin(&sh, e, collect, 0, p->area, e->radiance * 4.0f / p->area, 2))
    return;
  Fill(&sh, p->radius + 0.0001f, [&](Shape *s) {
    const float centre[3] = {0, 0, 0};
    Vertex(s, centre, centre, 0.999f * p->radius);
    Vertex(s, centre, centre, 0.999f * p->radius);
    Primitive(s, 0, 1, -1);
  });
}

void SpotSurface(LightElement *e, void *collect) {
  const SpotLightRec *p = (const SpotLightRec *)e->priv;
  if (p->radius != 0.0f)
    DiscSurface(e, collect, p->radius, p->radius, p->area);
}

void PhotometricSurface(LightElement *e, void *collect) {
  const PhotometricLightRec *p = (const PhotometricLightRec *)e->priv;
  DiscSurface(e, collect, 0.5f * p->width, 0.5f * p->height, p->area);
}

void AreaSurface(LightElement *e, void *collect) {
  const AreaLightRec *p = (const AreaLightRec *)e->priv;
  if (LightVisible(e))
    FlatSurface(e, collect, p->shape, p->width, p->height, p->area, e->radiance, 0);
}

/* The portal always has a surface; it shows the environment (-1) or the scene behind it (-2). */
void PortalSurface(LightElement *e, void *collect) {
  const PortalLightRec *p = (const PortalLightRec *)e->priv;
  FlatSurface(e, collect, p->shape, p->width, p->height, p->area, p->envOnly ? -1.0f : -2.0f, 1);
}

/* The cylinder: an open tube of 36 quads about its axis (the light's direction). */
void CylinderSurface(LightElement *e, void *collect) {
  const CylinderLightRec *p = (const CylinderLightRec *)e->priv;
  Shape sh;
  if (!LightVisible(e) || !Begin(&sh, e, collect, 0, p->area, e->radiance, 3))
    return;
  Fill(&sh, 0.0001f, [&](Shape *s) {
    for (int32_t i = 0; i < 72; i++) {
      const double t = (i + 0.5) * (kPi / 18.0);
      const float z = (i < 36 ? -0.5f : 0.5f) * p->length;
      const float a = p->radius * (float)sin(t), b = p->radius * (float)cos(t);
      float at[3];
      Place(e, a, b, z, at);
      const float local[3] = {a, b, z};
      Vertex(s, at, local, 0.0f);
    }
    for (int32_t i = 0; i < 36; i++) {
      const int32_t j = (i + 1) % 36;
      Primitive(s, i, j, 36 + i);
      Primitive(s, 36 + j, 36 + i, j);
    }
  });
}
