/*
** Bake rasterization: for the bake render types a bucket is a rectangle of
** the bake image in texture space.  Every triangle of every bakeable
** surface is scan-converted into the bucket through its UV coordinates
** (u to the right, v upwards over the settings' bake UV range), and each
** covered pixel's sample record gets the triangle's world position,
** normals and vertex values there; shading then runs over the records as
** for camera samples.  No depth test: a later triangle covering a pixel
** overwrites the sample.
**
** The set-up of a triangle lives on the worker's stack, one at a time; the
** geometry cache builds, displaces and optimises segments under its own
** locks.
*/
#include <math.h>

#include <brevik/xtra.h>
#include <talmor/rndr.h>
#include <talmor/tblx.h>

#include "bucket/bucketint.h"

/* The most vertex values a triangle's set-up carries per vertex. */
#define BAKE_MAX_VALUES 64

/* One vertex of the set-up, or one end of a span: raster x, y and the attributes. */
typedef struct BakeVertex {
  double x, y;
  double pos[3], ref[3], normal[3];
  float values[BAKE_MAX_VALUES];
} BakeVertex;

/* The triangle being rasterized and where it goes. */
typedef struct BakeTriangle {
  Bucket *bucket;
  GeoSurface *surface;
  GeoSegment *segment;
  GeoVert *const *corners;
  int32_t nValues;
  BakeVertex v[3];
  double face[3];
  int32_t flip;
  int32_t xmin, xmax, ymin, ymax; /* raster bounds, clamped to the bucket */
  int32_t row;                    /* the span's row */
} BakeTriangle;

/* ---- Raster mapping ----------------------------------------------------------------------------- */

static inline double RasterX(const Bucket *b, double u) {
  const RenderSettings *s = b->settings;
  return ((double)b->subPixelX - 0.5) + (double)s->width * (u - s->bakeU0) / ((double)s->bakeU1 - s->bakeU0);
}

static inline double RasterY(const Bucket *b, double v) {
  const RenderSettings *s = b->settings;
  return ((double)b->subPixelY - 0.5) + (double)s->height * ((double)s->bakeV1 - v) / ((double)s->bakeV1 - s->bakeV0);
}

/* ---- Writing a pixel --------------------------------------------------------------------------- */

static inline void Normalise3(double v[3]) {
  const double l = sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  if (l > 0)
    v[0] /= l, v[1] /= l, v[2] /= l;
}

/* The barycentric weights of raster point (x, y) in the set-up triangle. */
static void Barycentric(const BakeTriangle *t, double x, double y, float w[3]) {
  const BakeVertex *a = &t->v[0], *b = &t->v[1], *c = &t->v[2];
  const double d = (b->y - c->y) * (a->x - c->x) + (c->x - b->x) * (a->y - c->y);
  if (d == 0) {
    w[0] = 1.0f, w[1] = w[2] = 0.0f;
    return;
  }
  const double l0 = ((b->y - c->y) * (x - c->x) + (c->x - b->x) * (y - c->y)) / d;
  const double l1 = ((c->y - a->y) * (x - c->x) + (a->x - c->x) * (y - c->y)) / d;
  w[0] = (float)l0, w[1] = (float)l1, w[2] = (float)(1.0 - l0 - l1);
}

/*
** The stencil of a surface that has one, run on the camera-level vector at
** the interpolated point: 1 when the pixel stays unwritten.
*/
static int32_t Stenciled(BakeTriangle *t, const BakeVertex *p, const double normal[3]) {
  GeoSurface *s = t->surface;
  Bucket *b = t->bucket;
  if (!s->stencilSlice || !b->depthVectors[0])
    return 0;
  GV *vector = b->depthVectors[0];
  SVPktPosition *pos = SVPositionPacket(vector);
  SVPktSurfNormal *nrm = SVSurfNormalPacket(vector);
  SVPktBump *bump = SVBumpPacket(vector);
  SVPktStencil *st = SVStencilPacket(vector);
  if (pos) {
    for (int k = 0; k < 3; k++)
      pos->wPos[k] = pos->smoothPos[k] = p->pos[k], pos->oPos[k] = pos->uPos[k] = p->ref[k], pos->wVel[k] = 0;
    if (pos->vmapValues)
      memcpy(pos->vmapValues, p->values, (size_t)t->nValues * sizeof(float));
  }
  if (bump)
    bump->bumpScale = 0.0f, bump->bumpAmp = 0.0f;
  if (nrm)
    for (int k = 0; k < 3; k++)
      nrm->gNorm[k] = (float)t->face[k], nrm->uNorm[k] = nrm->wNorm0[k] = nrm->wNorm[k] = (float)normal[k];
  if (st)
    memset(st, 0, sizeof *st);
  /* The stencil slice runs as every shader slice does: on the sample vector itself. */
  TBX_CALL(TBXSLICE, TbxSlice, s->stencilSlice, Evaluate)(s->stencilSlice, vector);
  return st && st->stencilValue >= 0.5f;
}

static void WritePixel(BakeTriangle *t, int32_t x, const BakeVertex *p) {
  Bucket *b = t->bucket;
  const BucketStore *store = (const BucketStore *)b->sampleStore;
  double normal[3] = {p->normal[0], p->normal[1], p->normal[2]};
  Normalise3(normal);
  if (Stenciled(t, p, normal))
    return;
  DeferredSample *d = &BucketPixelAt(b, x, t->row)->samples[b->sampleIndex];
  d->surface = t->surface;
  d->segment = t->segment;
  for (int k = 0; k < 3; k++)
    d->vertices[k] = t->corners[k];
  Barycentric(t, (double)x, (double)t->row, d->weights);
  for (int k = 0; k < 3; k++) {
    d->worldPosition[k] = d->shadingPosition[k] = (float)p->pos[k];
    d->motionVector[k] = 0.0f;
    d->objectPosition[k] = d->restPosition[k] = (float)p->ref[k];
    d->smoothNormal[k] = d->interpolatedNormal[k] = (float)normal[k];
    d->geometricNormal[k] = (float)t->face[k];
    d->tangent[k] = 0.0f;
    d->origin[k] = b->cameraPos[k];
    d->direction[k] = -(float)normal[k]; /* a bake looks at the surface along its normal */
  }
  if (d->mapValues)
    memcpy(d->mapValues, p->values,
           (size_t)(t->nValues < store->valueCapacity ? t->nValues : store->valueCapacity) * sizeof(float));
  if (d->mapDerivativeLengths) {
    const int32_t n = 2 * t->surface->nDerivPairs < store->pairCapacity ? 2 * t->surface->nDerivPairs
                                                                         : store->pairCapacity;
    for (int32_t i = 0; i < n; i++)
      d->mapDerivativeLengths[i] = 1.0f;
  }
  const SVPktClip *clip = b->depthVectors[0] ? SVClipPacket(b->depthVectors[0]) : NULL;
  d->clipWord = clip ? (uint64_t)(uintptr_t)clip->clipItem : 0;
  uint32_t bits = 0;
  if (clip)
    memcpy(&bits, &clip->clipHitDist, sizeof bits);
  d->clipValue = bits;
  d->backFacing = (int16_t)(t->flip ? 1 : 0);
  d->subPixelIndex = (int16_t)b->subpixelCode;
  d->time = b->time;
}

/* ---- Spans and rows ---------------------------------------------------------------------------- */

static void Lerp(const BakeVertex *a, const BakeVertex *b, double t, int32_t nValues, BakeVertex *out) {
  out->x = a->x + (b->x - a->x) * t;
  out->y = a->y + (b->y - a->y) * t;
  for (int k = 0; k < 3; k++) {
    out->pos[k] = a->pos[k] + (b->pos[k] - a->pos[k]) * t;
    out->ref[k] = a->ref[k] + (b->ref[k] - a->ref[k]) * t;
    out->normal[k] = a->normal[k] + (b->normal[k] - a->normal[k]) * t;
  }
  for (int32_t i = 0; i < nValues; i++)
    out->values[i] = (float)(a->values[i] + (b->values[i] - a->values[i]) * t);
}

/* The pixels of the current row's span from end a to end b (a left of b), width b.x - a.x. */
static void BakeFillSpan(BakeTriangle *t, const BakeVertex *a, const BakeVertex *b, double width) {
  const Bucket *bucket = t->bucket;
  const int32_t first = a->x < 0 ? 0 : (int32_t)a->x + 1;
  const int32_t last = (int32_t)b->x;
  const int32_t lo = first > t->xmin ? first : t->xmin, hi = last < t->xmax ? last : t->xmax;
  const uint8_t pattern =
      bucket->pixelMask ? bucket->pixelMask[(uint32_t)t->row % (uint32_t)(bucket->maskPeriod > 0 ? bucket->maskPeriod : 1)]
                        : 0xffu;
  BakeVertex p;
  for (int32_t x = lo; x <= hi; x++) {
    if (!(pattern & (1u << (x & 7))))
      continue;
    Lerp(a, b, ((double)x - a->x) / width, t->nValues, &p);
    WritePixel(t, x, &p);
  }
}

static void BakeScanTriangle(BakeTriangle *t) {
  const double *p0 = t->v[0].pos, *p1 = t->v[1].pos, *p2 = t->v[2].pos;
  const double e1[3] = {p1[0] - p0[0], p1[1] - p0[1], p1[2] - p0[2]};
  const double e2[3] = {p2[0] - p0[0], p2[1] - p0[1], p2[2] - p0[2]};
  t->face[0] = e1[1] * e2[2] - e1[2] * e2[1];
  t->face[1] = e1[2] * e2[0] - e1[0] * e2[2];
  t->face[2] = e1[0] * e2[1] - e1[1] * e2[0];
  Normalise3(t->face);
  if (t->flip)
    for (double &f : t->face)
      f = -f;
  const Bucket *b = t->bucket;
  BakeVertex ends[2];
  for (int32_t y = t->ymin; y <= t->ymax && !RenderAborted(); y++) {
    int32_t n = 0;
    for (int32_t k = 0; k < 3 && n < 2; k++) {
      const BakeVertex *a = &t->v[k], *c = &t->v[(k + 1) % 3];
      const double lo = a->y < c->y ? a->y : c->y, hi = a->y < c->y ? c->y : a->y;
      if (!(lo < (double)y && (double)y <= hi))
        continue;
      Lerp(a, c, ((double)y - a->y) / (c->y - a->y), t->nValues, &ends[n++]);
    }
    if (n < 2)
      continue;
    const int32_t left = ends[1].x < ends[0].x;
    const BakeVertex *a = &ends[left], *c = &ends[!left];
    const double width = c->x - a->x;
    if (width == 0.0)
      continue;
    if (a->x <= (double)b->x1 && c->x >= (double)b->x0) {
      t->row = y;
      BakeFillSpan(t, a, c, width);
    }
  }
}

/* ---- Triangle set-up --------------------------------------------------------------------------- */

static void Rotate(const Matrix *m, const double in[3], double out[3]) {
  double r[3];
  for (int i = 0; i < 3; i++)
    r[i] = m->m[i][0] * in[0] + m->m[i][1] * in[1] + m->m[i][2] * in[2];
  memcpy(out, r, sizeof r);
}

/* The set-up triangle in world space: positions, normals and the derivative pairs. */
static void BakeTriangleToWorld(BakeTriangle *t) {
  const GeoSurface *s = t->surface;
  const int32_t placed = (s->flags0 & GEOf0_HAS_XFRM) != 0;
  for (int32_t i = 0; i < 3; i++) {
    BakeVertex *v = &t->v[i];
    if (placed) {
      Rotate(&s->xfrm0, v->pos, v->pos);
      for (int k = 0; k < 3; k++)
        v->pos[k] += s->pos0[k];
      double n[3];
      for (int j = 0; j < 3; j++)
        n[j] = s->invXfrm0.m[0][j] * v->normal[0] + s->invXfrm0.m[1][j] * v->normal[1] +
               s->invXfrm0.m[2][j] * v->normal[2];
      memcpy(v->normal, n, sizeof n);
    }
    for (int32_t d = 0; s->uvGradient && d < s->nDerivPairs; d++) {
      const int32_t p = s->uvGradient[d];
      for (int32_t off = p + 2; off <= p + 5; off += 3) {
        if (off < 0 || off + 3 > t->nValues)
          continue;
        double w[3] = {v->values[off], v->values[off + 1], v->values[off + 2]};
        if (placed)
          Rotate(&s->xfrm0, w, w);
        Normalise3(w);
        for (int k = 0; k < 3; k++)
          v->values[off + k] = (float)w[k];
      }
    }
  }
}

/* One triangle record (three vertex pointers): set up, and rasterized when it reaches the bucket. */
static void RasterizeTriangle(Bucket *bucket, GeoSurface *s, GeoSegment *g, GeoVert *const *corners) {
  BakeTriangle t;
  t.bucket = bucket, t.surface = s, t.segment = g, t.corners = corners, t.flip = 0;
  t.nValues = s->nFeat < BAKE_MAX_VALUES ? s->nFeat : BAKE_MAX_VALUES;
  double xl = 1e300, xh = -1e300, yl = 1e300, yh = -1e300;
  for (int32_t i = 0; i < 3; i++) {
    const GeoVert *gv = corners[i];
    BakeVertex *v = &t.v[i];
    if (!gv || !gv->features)
      return;
    const float *ref = gv->ref ? gv->ref : gv->pos;
    for (int k = 0; k < 3; k++)
      v->pos[k] = gv->pos[k], v->ref[k] = ref[k], v->normal[k] = gv->normal[k];
    memcpy(v->values, gv->features, (size_t)t.nValues * sizeof(float));
    v->x = RasterX(bucket, gv->features[0]);
    v->y = RasterY(bucket, gv->features[1]);
    xl = v->x < xl ? v->x : xl, xh = v->x > xh ? v->x : xh;
    yl = v->y < yl ? v->y : yl, yh = v->y > yh ? v->y : yh;
  }
  if (xh < bucket->x0 || xl > bucket->x1 + 1 || yh < bucket->y0 || yl > bucket->y1 + 1)
    return;
  const double fx = floor(xl), fy = floor(yl);
  t.xmin = fx < bucket->x0 ? bucket->x0 : (int32_t)fx;
  t.xmax = xh > bucket->x1 ? bucket->x1 : (int32_t)xh;
  t.ymin = fy < bucket->y0 ? bucket->y0 : (int32_t)fy;
  t.ymax = yh > bucket->y1 ? bucket->y1 : (int32_t)yh;
  BakeTriangleToWorld(&t);
  BakeScanTriangle(&t);
}

/* The triangles below a build-form node, lanes in order. */
static void BakeRasterizeNode(Bucket *bucket, GeoSurface *s, GeoSegment *g, const GeoMult *node) {
  for (int l = 0; l < 4 && !RenderAborted(); l++) {
    if (!node->child[l])
      continue;
    if (node->count[l] == 0) {
      BakeRasterizeNode(bucket, s, g, (const GeoMult *)node->child[l]);
      continue;
    }
    GeoVert *const *c = (GeoVert *const *)node->child[l];
    for (int32_t i = 0; i < node->count[l]; i++)
      RasterizeTriangle(bucket, s, g, c + 3 * i);
  }
}

/* The same over a packed tree: an inner lane holds a node index, a leaf lane its first corner. */
static void RasterizePacked(Bucket *bucket, GeoSurface *s, GeoSegment *g, const GeoPackedNode *nodes, uint32_t n) {
  const GeoPackedNode *node = &nodes[n];
  for (int l = 0; l < 4 && !RenderAborted(); l++) {
    if (node->count[l] == 0) {
      /* An empty lane carries the empty box. */
      if (node->minX[l] <= node->maxX[l] && node->child[l] > n)
        RasterizePacked(bucket, s, g, nodes, node->child[l]);
      continue;
    }
    GeoVert *const *c = g->corners + node->child[l];
    for (int32_t i = 0; i < node->count[l]; i++)
      RasterizeTriangle(bucket, s, g, c + 3 * i);
  }
}

/* ---- Surfaces and segments --------------------------------------------------------------------- */

void BakeRasterizeSurface(Bucket *bucket, GeoSurface *s) {
  if (!s || s->master || !s->elt || !TableauEltBakeOK(s->elt) || s->nFeat < 2)
    return;
  bucket->shadingSurface = s;
  if (!GeoSurfaceValidate(s))
    return;
  if (GeoFlags5(s) & GEOf5_GROUP) {
    for (GeoSurface *c = (GeoSurface *)s->segments; c && !RenderAborted(); c = c->next)
      BakeRasterizeSurface(bucket, c);
    return;
  }
  const RenderSettings *set = bucket->settings;
  if (set->bakeU1 == set->bakeU0 || set->bakeV1 == set->bakeV0)
    return;
  for (GeoSegment *g = (GeoSegment *)s->segments; g && !RenderAborted(); g = g->next) {
    if ((GeoSegFlags(g) & GEOSf_VERTS_PER_POLY) != 3)
      continue;
    if ((GeoSegFlags(g) & GEOSf_UV_EXTENTS) == 0)
      GeoSegmentUVExtent(g);
    if ((GeoSegFlags(g) & GEOSf_UV_EXTENTS) == GEOSf_UV_EMPTY)
      continue;
    const int32_t left = (int32_t)RasterX(bucket, g->uvMin[0]), right = (int32_t)RasterX(bucket, g->uvMax[0]);
    const int32_t top = (int32_t)RasterY(bucket, g->uvMax[1]), bottom = (int32_t)RasterY(bucket, g->uvMin[1]);
    if (right < bucket->x0 || left > bucket->x1 || bottom < bucket->y0 || top > bucket->y1)
      continue;
    if (!(GeoSegFlags(g) & GEOSf_DISPLACED))
      GeoSegmentDisplace(g, s, bucket, bucket->workerIndex);
    if (!(GeoSegFlags(g) & GEOSf_FUR_DONE))
      GeoSegmentGenerateFur(g, s, bucket->workerIndex);
    if (!__atomic_load_n(&g->rootNode, __ATOMIC_ACQUIRE) && !__atomic_load_n(&g->packedNodes, __ATOMIC_ACQUIRE))
      GeoSegmentOptimize(g);
    const GeoMult *root = __atomic_load_n(&g->rootNode, __ATOMIC_ACQUIRE);
    const GeoPackedNode *packed = __atomic_load_n(&g->packedNodes, __ATOMIC_ACQUIRE);
    if (root)
      BakeRasterizeNode(bucket, s, g, root);
    else if (packed)
      RasterizePacked(bucket, s, g, packed, 0);
  }
}

/* ---- The shade filter of a layer bake ---------------------------------------------------------- */

int32_t BakeShadeFilter(CineItem *item, Xtra *slot) {
  const intptr_t *mark = slot ? (const intptr_t *)XtraGetAlloc(slot, item) : NULL;
  if (mark && *mark == 1)
    return 0;
  return RenderTestItemVisibility(gRSrv.txcon ? TxConGetEval(gRSrv.txcon) : NULL, item);
}
