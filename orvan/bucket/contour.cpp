/*
** Contour lines over a finished bucket: every pixel of an output with
** contours on is probed with a ring of extra camera rays; the probes that
** see another surface (or segment) or a normal turned past the crease
** limit blend the output's contour colour into the pixel's samples.
*/
#include <math.h>

#include "bucket/bucketint.h"

#define CONTOUR_RAY_FLAGS 0x10181u
#define CONTOUR_MISS 0x40000000u
#define CONTOUR_PROBES 17
#define CONTOUR_FULL 6 /* differing probes that give the full colour */

/* The probe ring, in units of the probe radius (x, y). */
static const float kProbes[CONTOUR_PROBES][2] = {
    {0, 0},        {0.35f, 0.35f},  {0.35f, -0.35f}, {-0.35f, -0.35f}, {-0.35f, 0.35f}, {0, 1},
    {0.5f, 0.87f}, {0.87f, 0.5f},   {1, 0},          {0.87f, -0.5f},   {0.5f, -0.87f},  {0, -1},
    {-0.5f, -0.87f}, {-0.87f, -0.5f}, {-1, 0},       {-0.87f, 0.5f},   {-0.5f, 0.87f}};

typedef struct ContourProbe {
  Bucket *bucket;
  GV *vector;
  SVPktRay *ray;
  SVPktGeometry *geometry;
  SVPktSurfNormal *normal;
  uint32_t mask;
  uint32_t centre;   /* the identity of probe 0 */
  float nc[3];       /* probe 0's shading normal, when it hit */
  float crease;      /* the crease limit (a cosine) */
  float nearest;     /* the nearest hit distance of the first ring */
} ContourProbe;

/* Probes k = first ... 16 of the ring of radius r about pixel (x, y) until
   six differ; *differ and *creased count them. */
static void ProbeRing(ContourProbe *c, int32_t x, int32_t y, float r, int32_t first, int32_t *differ,
                      int32_t *creased) {
  Bucket *b = c->bucket;
  *differ = *creased = 0;
  for (int32_t k = first; k < CONTOUR_PROBES && *differ < CONTOUR_FULL; k++) {
    b->subPixelX = kProbes[k][0] * r;
    b->subPixelY = kProbes[k][1] * r;
    c->geometry->surface = NULL;
    c->geometry->segment = NULL;
    c->ray->rayFlags = CONTOUR_RAY_FLAGS;
    c->ray->nearDistance = 0.0f;
    c->ray->farDistance = 1e16f;
    PixelToRay(b, (float)x, (float)y, c->ray, 0);
    const float t = RayEvaluate(b, c->vector);
    uint32_t id = CONTOUR_MISS;
    if (t > 0.0f && c->geometry->surface) {
      const GeoSurface *s = c->geometry->surface;
      const GeoSegment *g = (const GeoSegment *)c->geometry->segment;
      id = (((uint32_t)s->srfId << 16) | (g ? (uint32_t)g->segID : 0u)) & c->mask;
      if (first == 0 && t < c->nearest)
        c->nearest = t;
    }
    if (k == 0) {
      c->centre = id;
      if (id != CONTOUR_MISS)
        memcpy(c->nc, c->normal->wNorm, sizeof c->nc);
      continue;
    }
    if (id != c->centre)
      (*differ)++;
    if (c->centre != CONTOUR_MISS && id != CONTOUR_MISS) {
      const float *n = c->normal->wNorm;
      if (n[0] * c->nc[0] + n[1] * c->nc[1] + n[2] * c->nc[2] < c->crease)
        (*creased)++;
    }
  }
}

/*
** BucketContourLines: see orvan/bucket.h.  The probes use one ray level
** of the bucket; the camera is set up at the shutter's middle under
** motion blur.  Raises what ray evaluation raises.
*/
void BucketContourLines(Bucket *bucket) {
  const RenderSettings *s = bucket->settings;
  int32_t any = 0;
  for (int32_t i = 0; i < s->outputCount; i++)
    any |= s->outputs[i].contour != 0;
  if (!any)
    return;
  BucketDebugLine("BucketContourLines (%d,%d)\n", (int)bucket->row, (int)bucket->column);
  bucket->rayDepth = -1;
  ContourProbe c;
  memset(&c, 0, sizeof c);
  c.bucket = bucket;
  c.vector = RayPush(bucket);
  if (!c.vector)
    return;
  c.ray = SVRayPacket(c.vector);
  c.geometry = SVGeometryPacket(c.vector);
  c.normal = SVSurfNormalPacket(c.vector);
  c.ray->rayFlags = CONTOUR_RAY_FLAGS;
  bucket->time = s->motionBlur ? 0.5f : 0.0f;
  BucketInitCamera(bucket, s);
  const float savedX = bucket->subPixelX, savedY = bucket->subPixelY;
  for (int32_t i = 0; i < s->outputCount; i++) {
    const RenderOutput *o = &s->outputs[i];
    if (!o->contour)
      continue;
    c.mask = o->contour == 1 ? 0x7fff0000u : 0x7fffffffu;
    c.crease = o->contourCosine;
    const float h = o->contourWidth / 2.0f;
    for (int32_t y = bucket->y0; y <= bucket->y1; y++)
      for (int32_t x = bucket->x0; x <= bucket->x1; x++) {
        bucket->pixelX = x, bucket->pixelY = y;
        c.nearest = 1e16f;
        int32_t differ, creased;
        ProbeRing(&c, x, y, fmaxf(h, 0.5f) + 0.25f, 0, &differ, &creased);
        float g = h;
        if (o->contourFade != 0.0f && c.nearest > o->contourStart) {
          g = o->contourStart * h / c.nearest;
          ProbeRing(&c, x, y, fmaxf(g, 0.5f) + 0.25f, 1, &differ, &creased);
        }
        const int32_t n = differ > creased ? differ : creased;
        if (n <= 0)
          continue;
        float e = (float)n / (float)CONTOUR_FULL;
        if (g < 0.5f)
          e *= 2.0f * g;
        BucketPixel *p = BucketPixelAt(bucket, x, y);
        for (int32_t k = 0; k < bucket->samplesPerPixel; k++) {
          float *v = p->samples[k].outputValues;
          if (!v)
            continue;
          v += o->firstChannel;
          const int32_t channels = o->components == 3 ? 3 : 1;
          for (int32_t j = 0; j < channels; j++)
            v[j] += (o->contourColor[j] - v[j]) * e;
        }
      }
  }
  bucket->subPixelX = savedX, bucket->subPixelY = savedY;
}
