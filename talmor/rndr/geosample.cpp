/*
** Segment generation: a surface's element sampled into segments through the
** Tableau's four callbacks (a part a segment, its points vertices, its
** primitives polygons, points and primitives also in runs), the weld of
** each finished part, motion centring, the totals, segment reload after
** eviction, merging, and the release of vertices and segments.
**
** Sampling runs under the cache lock (lazy validation, reload), so the
** callbacks of one sampling never race; the weld table is a local array.
** A reload holds its segment's load claim instead while its sampler sends
** without the lock: its callbacks take only the segment, the thread's own
** allocation slot, the surface's pools and the render lock.
** A primitive naming a point its part did not deliver, or arriving before
** any part, is dropped with a failed-check line: the sampler's numbers are
** not trusted.
*/
#include <math.h>
#include <sched.h>
#include <string.h>

#include <algorithm>

#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/heap.h>
#include <brevik/matrix.h>
#include <brevik/mt.h>
#include <brevik/umath.h>
#include <brevik/zone.h>

#include "talmor/rndjob.h"
#include "talmor/rndr.h"
#include "talmor/tblx.h"

#include "rndr/geocache_private.h"

#define GEO_BASE_FEATURES 12

static void FailedCheck(int line) { DBLprintf(1, "#[fail] <%s>:%d %s %s\n", "rndr", line, "", ""); }


/* ---- Vertices and segments released ------------------------------------------------------------ */

void GeoVertRelease(GeoCache *cache, GeoSurface *surface, GeoVert *v) {
  const uint32_t owned = v->owned;
  if ((owned & GEOVf_REF) && surface->refPool)
    BZFree(surface->refPool, v->ref);
  if ((owned & GEOVf_MOTION) && surface->refPool)
    BZFree(surface->refPool, v->motion);
  if ((owned & GEOVf_VF) && surface->vfPool)
    BZFree(surface->vfPool, v->vf);
  if ((owned & GEOVf_FEATURES) && surface->featurePool)
    BZFree(surface->featurePool, v->features);
  v->owned &= ~(GEOVf_REF | GEOVf_MOTION | GEOVf_VF | GEOVf_FEATURES);
  v->vf = NULL;
  v->features = NULL;
  v->next = NULL;
  GeoVertListFree(cache, v);
}

/*
** GeoSegmentFree (segment): inside the cache lock, the segment's corner
** table (the size it was made with), hierarchy, polygons and vertices, then
** the record.  A segment still in use prints a failed check and goes.
*/
void GeoSegmentFree(GeoSegment *g) {
  if (!g)
    return;
  GeoCacheLock();
  if (g->useCount != 0)
    FailedCheck(__LINE__);
  GeoSegmentDropGeometry(g);
  FreeHeap(g, sizeof *g);
  GeoCacheUnlock();
}

/* ---- The callbacks ------------------------------------------------------------------------------ */

static int32_t Aborted(GeoSampleCtx *c) {
  if (!PreviewIsAborted())
    return 0;
  __atomic_store_n(&c->cache->complete, 0, __ATOMIC_RELAXED); /* unlocked reloads store it too */
  return 1;
}

/*
** GeoSampleTestBox (context, box): the sampler's box test, answered yes.
** The box is kept so that the part the sampler may begin next can be told
** whether its points lie inside it (a reload may then cull by box).
*/
int32_t GeoSampleTestBox(void *data, const float box[6]) {
  GeoSampleCtx *c = (GeoSampleCtx *)data;
  memcpy(c->testedBox, box, sizeof c->testedBox);
  c->boxTested = 1;
  return 1;
}

static int32_t Inside(const float inner[6], const float outer[6]) {
  for (int k = 0; k < 3; k++)
    if (!(inner[k] >= outer[k] && inner[k + 3] <= outer[k + 3]))
      return 0;
  return 1;
}

/* The open part judged: it fits when a box test came right before it and holds all its points. */
static void CloseFit(GeoSampleCtx *c) {
  if (c->parts && !(c->partBoxed && Inside(c->pointBox, c->partBox)))
    c->unfit++;
}

/* A point or primitive of the open part: a box tested among them leaves the part unfit. */
static void Delivered(GeoSampleCtx *c) {
  if (c->boxTested)
    c->partBoxed = 0;
  c->boxTested = 0;
}

int32_t GeoSampleAcceptElement(void *data, TableauElt *element) {
  (void)data;
  (void)element;
  return 1;
}

/* The part-box operation of a surface interface (slot 9; meshes answer 0x80000001). */
typedef KxResult (*PartBoxFunc)(XObject self, uint32_t part, float box[6]);

static void SetBoxes(GeoSegment *g, const float b[6]) {
  memcpy(g->box, b, sizeof g->box);
  g->boxMin4[0] = b[0], g->boxMin4[1] = b[1], g->boxMin4[2] = b[2], g->boxMin4[3] = 0.0f;
  g->boxMax4[0] = b[3], g->boxMax4[1] = b[4], g->boxMax4[2] = b[5], g->boxMax4[3] = 0.0f;
}

static void FreeSegmentRecord(void *g) { FreeHeap(g, sizeof(GeoSegment)); }

int32_t GeoSampleBeginSegment(void *data, XObject iface, uint32_t part, int32_t perPrim) {
  GeoSampleCtx *c = (GeoSampleCtx *)data;
  if (Aborted(c))
    return 0;
  CloseFit(c);
  c->parts++;
  c->partBoxed = c->boxTested;
  c->boxTested = 0;
  memcpy(c->partBox, c->testedBox, sizeof c->partBox);
  for (int k = 0; k < 3; k++)
    c->pointBox[k] = GEO_EMPTY_MIN, c->pointBox[k + 3] = GEO_EMPTY_MAX;
  if (c->current)
    GeoSegmentWeld(c->current);
  c->current = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  GeoSurface *s = c->surface;
  GeoSegment *g = (GeoSegment *)StdAlloc(sizeof(GeoSegment));
  CkptArm1(0, FreeSegmentRecord, g);
  memset(g, 0, sizeof *g);
  g->segID = (int32_t)part;
  g->flags = (uint16_t)(perPrim & GEOSf_VERTS_PER_POLY);
  g->surface = s;
  g->nFeat = s->nFeat;
  float b[6] = {GEO_EMPTY_MIN, GEO_EMPTY_MIN, GEO_EMPTY_MIN, GEO_EMPTY_MAX, GEO_EMPTY_MAX, GEO_EMPTY_MAX};
  SetBoxes(g, b);
  KxResult r = KXe_NOTIMPL;
  if (iface && iface->methods[9])
    r = XCOM_METHOD(iface, 9, PartBoxFunc)(iface, part, b);
  if (KX_SUCCEEDED(r)) {
    SetBoxes(g, b);
    g->flags |= GEOSf_BOUNDS_GIVEN;
  }
  CkptEnd();
  /* Linked once nothing more can fail: first, or behind the last segment (the
     list's end is walked to once per sampling, then kept). */
  if (!s->segments) {
    s->segments = g;
  } else {
    GeoSegment *t = c->tail ? c->tail : (GeoSegment *)s->segments;
    while (t->next)
      t = t->next;
    t->next = g;
  }
  c->tail = g;
  c->current = g;
  c->lastVert = NULL;
  c->lastPoly = NULL;
  s->nSegs++;
  g->loadStamp = __atomic_fetch_add(&c->cache->loadClock, 1, __ATOMIC_RELAXED);
  if (perPrim < 3)
    c->cache->nonTriangles = 1;
  return (g->flags & GEOSf_BOUNDS_GIVEN) ? 0 : 1;
}

static float Distance(const double cam[3], const float p[3]) {
  const double dx = (double)p[0] - cam[0], dy = (double)p[1] - cam[1], dz = (double)p[2] - cam[2];
  return sqrtf((float)(dx * dx + dy * dy + dz * dz));
}

static int Finite(float x) { return IEEEFloatTest(x) == 0; }

/* The values of a vertex the open part delivered, into its record v (linked already). */
static inline void FillVertex(GeoSampleCtx *c, GeoSegment *g, GeoSurface *s, const float *values,
                              GeoVert *v) {
  for (int k = 0; k < 3; k++) {
    c->pointBox[k] = values[k] < c->pointBox[k] ? values[k] : c->pointBox[k];
    c->pointBox[k + 3] = values[k] > c->pointBox[k + 3] ? values[k] : c->pointBox[k + 3];
  }
  memcpy(v->pos, values, 3 * sizeof(float));
  memcpy(v->base, values, 3 * sizeof(float));
  memcpy(v->normal, values + 6, 3 * sizeof(float));
  v->ref = v->pos;
  v->motion = (float *)kGeoZeroMotion;
  if (!(values[3] == values[0] && values[4] == values[1] && values[5] == values[2]) ||
      (s->flags1 & GEOf1_DISPLACED)) {
    v->ref = (float *)BZAlloc(s->refPool);
    memcpy(v->ref, values + 3, 3 * sizeof(float));
    v->owned |= GEOVf_REF;
  }
  if (!(values[9] == 0.0f && values[10] == 0.0f && values[11] == 0.0f)) {
    v->motion = (float *)BZAlloc(s->refPool);
    memcpy(v->motion, values + 9, 3 * sizeof(float));
    v->owned |= GEOVf_MOTION;
  }
  if (s->nFeat > 0 && s->featurePool) {
    v->features = (float *)BZAlloc(s->featurePool);
    v->owned |= GEOVf_FEATURES;
    for (int32_t k = 0; k < s->nFeat; k++) {
      const float f = values[GEO_BASE_FEATURES + k];
      v->features[k] = Finite(f) ? f : 0.0f;
    }
  }
  if ((GeoSegFlags(g) & GEOSf_VERTS_PER_POLY) < 3) {
    v->vf = (float *)BZAlloc(s->vfPool);
    v->owned |= GEOVf_VF;
    float r = s->radiusOffset >= 0 ? values[s->radiusOffset] : 1.0f;
    v->vf[1] = s->paramLengthOffset >= 0 ? values[s->paramLengthOffset] : 0.0f;
    if (s->radiusUnit == 1 && c->frame)
      r *= Distance(c->frame->cameraPos[0], v->pos) * c->frame->pixelAngle;
    v->radius = r >= 0.0f ? r : 0.0f;
  }
}

/* The open part a run of count points or primitives goes to, or null (the run dropped: no part
   begun, with a failed check for each, or a reload's part it does not take). */
static inline GeoSegment *RunSegment(GeoSampleCtx *c, uint32_t count) {
  if (!count || Aborted(c))
    return NULL;
  GeoSegment *g = c->current;
  if (!g || (c->reload && !c->taking)) {
    if (!g)
      for (uint32_t n = 0; n < count; n++)
        FailedCheck(__LINE__);
    return NULL;
  }
  Delivered(c);
  if (!c->slot)
    c->slot = GeoSlotFor(c->cache);
  return g;
}

/* A record at the end of the open part's lists.  Linked before it is filled: a failed pool
   block leaves it on the segment's list to be given back. */
static inline void LinkVertex(GeoSampleCtx *c, GeoSegment *g, GeoVert *v) {
  if (c->lastVert)
    c->lastVert->next = v;
  else
    __atomic_store_n(&g->firstVert, v, __ATOMIC_RELEASE); /* after a reload's claim (GeoSegmentLoaded) */
  g->lastVert = c->lastVert = v;
  g->nVrts++;
}

static inline void LinkPrimitive(GeoSampleCtx *c, GeoSegment *g, GeoPoly *p, uint32_t i, uint32_t j,
                                 uint32_t k) {
  p->v[0] = (GeoVert *)(uintptr_t)i;
  p->v[1] = (GeoVert *)(uintptr_t)j;
  p->v[2] = (GeoVert *)(uintptr_t)k;
  if (c->lastPoly)
    c->lastPoly->next = p;
  else
    g->firstPoly = p;
  g->lastPoly = c->lastPoly = p;
  g->nPols++;
}

void GeoSampleAddVertex(void *data, const float *values) {
  GeoSampleCtx *c = (GeoSampleCtx *)data;
  if (GeoSegment *g = RunSegment(c, 1)) {
    GeoVert *v = GeoVertAllocIn(c->cache, c->slot);
    LinkVertex(c, g, v);
    FillVertex(c, g, c->surface, values, v);
  }
}

void GeoSampleAddPrimitive(void *data, uint32_t i, uint32_t j, uint32_t k) {
  GeoSampleCtx *c = (GeoSampleCtx *)data;
  if (GeoSegment *g = RunSegment(c, 1))
    LinkPrimitive(c, g, GeoPolyAllocIn(c->cache, c->slot), i, j, k);
}

/* Records of a run are taken this many at a time, each chunk's linked before any is filled. */
#define GEO_RUN 64
/* Vertices of a run whose values are asked for before the one being filled: a helper of the
   sampler may have written them on another processor, so each is a miss of its own. */
#define GEO_AHEAD 8

/* A vertex's values (12 floats from v) asked for. */
static inline void Ahead(const float *v) {
  __builtin_prefetch(v);
  __builtin_prefetch(v + 11);
}

/* GeoSampleAddVertices: see geocache_private.h. */
void GeoSampleAddVertices(void *data, const float *const *values, uint32_t count) {
  GeoSampleCtx *c = (GeoSampleCtx *)data;
  GeoSegment *g = RunSegment(c, count);
  if (!g)
    return;
  GeoSurface *s = c->surface;
  GeoVert *run[GEO_RUN];
  for (uint32_t n = 0; n < count && n < GEO_AHEAD; n++)
    Ahead(values[n]);
  for (uint32_t at = 0; at < count;) {
    const uint32_t want = count - at < GEO_RUN ? count - at : GEO_RUN;
    const uint32_t got = GeoVertsTakeIn(c->cache, c->slot, run, want);
    for (uint32_t n = 0; n < got; n++)
      LinkVertex(c, g, run[n]);
    if (got < want)
      CkptRecover(KXe_OUTOFMEMORY);
    for (uint32_t n = 0; n < got; n++) {
      if (at + n + GEO_AHEAD < count)
        Ahead(values[at + n + GEO_AHEAD]);
      FillVertex(c, g, s, values[at + n], run[n]);
    }
    at += got;
  }
}

/* GeoSampleAddPrimitives: see geocache_private.h. */
void GeoSampleAddPrimitives(void *data, const uint32_t *corners, uint32_t count) {
  GeoSampleCtx *c = (GeoSampleCtx *)data;
  GeoSegment *g = RunSegment(c, count);
  if (!g)
    return;
  GeoPoly *run[GEO_RUN];
  for (uint32_t at = 0; at < count;) {
    const uint32_t want = count - at < GEO_RUN ? count - at : GEO_RUN;
    const uint32_t got = GeoPolysTakeIn(c->cache, c->slot, run, want);
    for (uint32_t n = 0; n < got; n++) {
      const uint32_t *corner = corners + 3 * (size_t)(at + n);
      LinkPrimitive(c, g, run[n], corner[0], corner[1], corner[2]);
    }
    if (got < want)
      CkptRecover(KXe_OUTOFMEMORY);
    at += got;
  }
}

/* The primitives a segment the room for a sampling's segment records is counted by (one record
   for each part the soup begins): the parts of a mesh whose counts the soup tells hold up to 256
   primitives, and mostly 64 and more. */
#define GEO_ROOM_PRIMITIVES 64

/* GeoSampleReserve: the sampler's estimate of what it sends, reserved in the thread's slot (its
   pages made on the sampler's lent threads, if any), and room for the segments' records it
   begins made in the thread's heap at once (HeapMakeRoom). */
void GeoSampleReserve(void *data, uint64_t vertices, uint64_t primitives,
                      const TableauThreads *threads) {
  GeoSampleCtx *c = (GeoSampleCtx *)data;
  if (c->reload || Aborted(c))
    return;
  if (!c->slot)
    c->slot = GeoSlotFor(c->cache);
  GeoSlotReserve(c->cache, c->slot, (int64_t)std::min<uint64_t>(vertices, INT32_MAX),
                 (int64_t)std::min<uint64_t>(primitives, INT32_MAX), threads);
  const uint64_t segments = std::min<uint64_t>(primitives / GEO_ROOM_PRIMITIVES + 1, 1 << 16);
  HeapMakeRoom((size_t)segments * (sizeof(GeoSegment) + 16));
}

/* ---- Weld ---------------------------------------------------------------------------------------- */

/* The weld bucket of a position: the low 8 bits of its 12 bytes weighted. */
static unsigned WeldBucket(const float pos[3]) {
  static const unsigned kWeights[12] = {11, 19, 31, 43, 13, 23, 37, 47, 17, 29, 41, 51};
  unsigned char b[12];
  memcpy(b, pos, sizeof b);
  unsigned sum = 0;
  for (int i = 0; i < 12; i++)
    sum += kWeights[i] * b[i];
  return sum & 0xFFu;
}

static int Same3(const float *a, const float *b) { return a[0] == b[0] && a[1] == b[1] && a[2] == b[2]; }

static int SameVertex(const GeoVert *a, const GeoVert *b, int32_t nFeat) {
  if (!Same3(a->pos, b->pos) || !Same3(a->ref, b->ref) || !Same3(a->normal, b->normal) ||
      !Same3(a->motion, b->motion))
    return 0;
  if (nFeat > 0 && !a->features)
    return 0;
  for (int32_t k = 0; k < nFeat; k++)
    if (!(a->features[k] == b->features[k]))
      return 0;
  return 1;
}

typedef struct WeldArray {
  GeoVert **at;
  size_t n;
} WeldArray;

static void WeldArrayFree(void *p) {
  WeldArray *w = (WeldArray *)p;
  FreeHeap(w->at, w->n * sizeof(GeoVert *));
}

/* A primitive naming a point the part did not deliver, unlinked (after keptLast, the last one
   kept, or first) and given back. */
static void DropPrimitive(GeoSegment *g, GeoPoly *keptLast, GeoPoly *p, GeoPoly *next) {
  FailedCheck(__LINE__);
  if (keptLast)
    keptLast->next = next;
  else
    g->firstPoly = next;
  p->next = NULL;
  GeoPolyListFree(g->surface->cache, p);
}

/*
** GeoSegmentWeld (segment): finishes a part: equal vertices met as their
** bucket's latest entry merge (only vertices with features), and the
** primitives' point numbers become vertex references; a primitive naming
** a point the part did not deliver is dropped.  Raises 0x80000002.
*/
void GeoSegmentWeld(GeoSegment *g) {
  if (!g || !g->firstVert) {
    if (g && g->firstPoly) {
      /* Primitives without points: none of them can be resolved. */
      FailedCheck(__LINE__);
      GeoPolyListFree(g->surface->cache, g->firstPoly);
      g->firstPoly = g->lastPoly = NULL;
      g->nPols = 0;
    }
    return;
  }
  GeoSurface *s = g->surface;
  GeoCache *cache = s->cache;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  size_t n = 0;
  int32_t featured = 0; /* a vertex with features: only those merge, so without one none is sought */
  /* Vertices laid out one after the other from the first (records taken in order from a
     reserve or a fresh block), none with features, are found by their numbers without a table. */
  GeoVert *const first = g->firstVert;
  int32_t laidOut = 1;
  GeoVert *last = first;
  for (GeoVert *v = first; v; v = v->next) {
    laidOut &= (uintptr_t)v == (uintptr_t)first + n * sizeof(GeoVert);
    n++;
    featured |= v->features != NULL;
    last = v;
  }
  WeldArray w = {NULL, 0};
  int32_t merged = 0;
  if (featured || !laidOut) {
    w.at = (GeoVert **)StdAlloc(n * sizeof(GeoVert *));
    w.n = n;
    CkptArm1(1, WeldArrayFree, &w);
    GeoVert *table[256];
    memset(table, 0, sizeof table);
    size_t i = 0;
    GeoVert *prev = NULL;
    for (GeoVert *v = first; v; i++) {
      GeoVert *next = v->next;
      const unsigned b = featured ? WeldBucket(v->pos) : 0;
      GeoVert *e = featured ? table[b] : NULL;
      if (e && v->features && SameVertex(v, e, g->nFeat)) {
        if (prev)
          prev->next = next;
        else
          g->firstVert = next;
        GeoVertRelease(cache, s, v);
        w.at[i] = e;
        merged++;
      } else {
        w.at[i] = v;
        table[b] = v;
        prev = v;
      }
      v = next;
    }
    last = prev;
  }
  g->lastVert = last;
  GeoVert *const *const at = w.at;
  const int k = GeoSegFlags(g) & GEOSf_VERTS_PER_POLY;
  int32_t dropped = 0;
  GeoPoly *keptLast = NULL;
  if (!at && k == 3) {
    /* Triangles of laid-out vertices: every number must name a point, found from the first. */
    const uintptr_t base = (uintptr_t)first;
    for (GeoPoly *p = g->firstPoly; p;) {
      GeoPoly *next = p->next;
      const uintptr_t a = (uintptr_t)p->v[0], b = (uintptr_t)p->v[1], c = (uintptr_t)p->v[2];
      if (__builtin_expect(a < n && b < n && c < n, 1)) {
        p->v[0] = (GeoVert *)(base + a * sizeof(GeoVert));
        p->v[1] = (GeoVert *)(base + b * sizeof(GeoVert));
        p->v[2] = (GeoVert *)(base + c * sizeof(GeoVert));
        keptLast = p;
      } else {
        DropPrimitive(g, keptLast, p, next);
        dropped++;
      }
      p = next;
    }
  } else {
    for (GeoPoly *p = g->firstPoly; p;) {
      GeoPoly *next = p->next;
      const uintptr_t num[3] = {(uintptr_t)p->v[0], (uintptr_t)p->v[1], (uintptr_t)p->v[2]};
      /* The first vertsPerPoly numbers must name points; an unused one out of range reads as the
         first. */
      int ok = 1;
      for (int j = 0; j < 3; j++)
        if (num[j] >= n && (j < k || j == 0))
          ok = 0;
      if (!ok) {
        DropPrimitive(g, keptLast, p, next);
        dropped++;
      } else {
        for (int j = 0; j < 3; j++) {
          const uintptr_t x = num[j] < n ? num[j] : num[0];
          p->v[j] = at ? at[x] : (GeoVert *)((uintptr_t)first + x * sizeof(GeoVert));
        }
        keptLast = p;
      }
      p = next;
    }
  }
  g->lastPoly = keptLast;
  g->nPols -= dropped;
  g->nVrts -= merged;
  CkptEnd();
}

/* ---- Generation ------------------------------------------------------------------------------- */

static const TableauSoupFuncs kSample = {GeoSampleTestBox,   GeoSampleAcceptElement, GeoSampleBeginSegment,
                                         GeoSampleAddVertex, GeoSampleAddPrimitive,  NULL,
                                         NULL,               GeoSampleReserve,       GeoSampleAddVertices,
                                         GeoSampleAddPrimitives};

/* The detail size the sampler receives: coarsest for a coarse twin, adaptive, or the element's. */
static float SampleRate(const GeoSurface *s) {
  if (s->flags3 & GEOf3_COARSE)
    return 1e16f;
  const RenderSettings *f = s->frame;
  if (f && (f->renderFlags & RENDERf_SUBD_ADAPT) && f->renderMode < 5) {
    float centre[3];
    for (int k = 0; k < 3; k++)
      centre[k] = (s->worldBox[k] + s->worldBox[k + 3]) * 0.5f;
    return Distance(f->cameraPos[0], centre) * f->pixelAngle * f->subdivisionRate;
  }
  return -1.0f;
}

/*
** GeoSurfaceCentreMotion (surface): the mean of the vertices' motions moved
** into the second shutter translation of the surface and of the instances
** that follow it; nothing when the motions sum to exactly 0.
*/
void GeoSurfaceCentreMotion(GeoSurface *s) {
  double sum[3] = {0.0, 0.0, 0.0};
  double count = 0.0;
  for (GeoSegment *g = (GeoSegment *)s->segments; g; g = g->next)
    for (GeoVert *v = g->firstVert; v; v = v->next) {
      for (int k = 0; k < 3; k++)
        sum[k] += (double)v->motion[k];
      count += 1.0;
    }
  if (sum[0] == 0.0 && sum[1] == 0.0 && sum[2] == 0.0)
    return;
  float mean[3];
  for (int k = 0; k < 3; k++)
    mean[k] = (float)(sum[k] * (1.0 / count));
  for (GeoSegment *g = (GeoSegment *)s->segments; g; g = g->next)
    for (GeoVert *v = g->firstVert; v; v = v->next) {
      if (!(v->owned & GEOVf_MOTION)) {
        v->motion = (float *)BZAlloc(s->refPool);
        v->owned |= GEOVf_MOTION;
      }
      for (int k = 0; k < 3; k++)
        v->motion[k] -= mean[k];
    }
  for (GeoSurface *t = s; t; t = t->next) {
    if (t != s && t->master != s)
      break;
    FVector out;
    FVector in = {mean[0], mean[1], mean[2]};
    MatrixMultiplyF(&out, &t->xfrm1, &in);
    t->pos1[0] += out.x;
    t->pos1[1] += out.y;
    t->pos1[2] += out.z;
    t->flags0 |= GEOf0_HAS_XFRM;
  }
}

/* GeoSurfaceSample (surface): sampling, welds, UV-border extension and motion centring. */
void GeoSurfaceSample(GeoSurface *s) {
  if (!s->elt)
    return;
  GeoSampleCtx c;
  memset(&c, 0, sizeof c);
  c.frame = s->frame;
  c.cache = s->cache;
  c.surface = s;
  TableauSampleSurface(s->elt, NULL, SampleRate(s), &kSample, &c);
  CloseFit(&c);
  if (c.parts > 1 && c.unfit == 0)
    GeoFlags5Set(s, GEOf5_RELOAD_CULL);
  else
    GeoFlags5Clear(s, GEOf5_RELOAD_CULL);
  if (!c.current)
    return;
  GeoSegmentWeld(c.current);
  if (s->flags4 & GEOf4_UV_GEO_SRF)
    for (GeoSegment *g = (GeoSegment *)s->segments; g; g = g->next)
      GeoSegmentExtendUVBorder(g);
  if (s->frame && s->frame->motionBlur)
    GeoSurfaceCentreMotion(s);
}

int32_t GeoSampleDeferOpen(void) { return TableauDeferOpen(); }
void GeoSampleDeferRun(void) { TableauDeferRun(); }

static void RenderUnlock(void) { MTLockUnlock(RenderLock()); }

/*
** GeoSurfaceGenerateSegments (surface): the element sampled into segments,
** the surface's bounds and totals refreshed and added to the cache's (an
** instanced surface's counts also to each of its instances').  Raises.
*/
void GeoSurfaceGenerateSegments(GeoSurface *s) {
  GeoSurfaceSample(s);
  GeoSurfaceRefreshBounds(s);
  GeoCache *c = s->cache;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  MTLock lock = RenderLock();
  if (lock) {
    MTLockLock(lock);
    CkptArm0(1, RenderUnlock);
  }
  GeoCountAdd(&c->nSegs, s->nSegs);
  c->nVrts += s->nVrts;
  c->nPols += s->nPols;
  if (s->flags0 & GEOf0_INSTANCED)
    for (GeoSurface *t = s->next; t; t = t->next)
      if (t->master == s) {
        t->nVrts = s->nVrts;
        t->nPols = s->nPols;
        c->nVrts += s->nVrts;
        c->nPols += s->nPols;
      }
  CkptEnd();
}

/* ---- Reload ----------------------------------------------------------------------------------- */

static void (*gReloadHook)(GeoSegment *segment, int32_t event);
void GeoSetReloadHook(void (*hook)(GeoSegment *segment, int32_t event)) { gReloadHook = hook; }

/* The begin-part callback of a reload: only the evicted segment's own part is taken. */
int32_t GeoSegmentStampLoad(void *data, XObject iface, uint32_t part, int32_t perPrim) {
  (void)iface;
  (void)perPrim;
  GeoSampleCtx *c = (GeoSampleCtx *)data;
  c->taking = 0;
  if (Aborted(c))
    return 0;
  GeoSegment *g = c->reload;
  if ((int32_t)part != g->segID)
    return 0;
  /* A second delivery of the part would add its points again. */
  if (g->firstVert) {
    FailedCheck(__LINE__);
    return 0;
  }
  g->loadStamp = __atomic_fetch_add(&c->cache->loadClock, 1, __ATOMIC_RELAXED);
  c->current = g;
  c->lastVert = NULL;
  c->lastPoly = NULL;
  c->taking = 1;
  if (gReloadHook)
    gReloadHook(g, GEO_RELOAD_PART);
  return 1;
}

/* The box test of a reload: culled, only boxes that hold the segment's own box pass (or, the
   wider cull, that meet it). */
static int32_t ReloadTestBox(void *data, const float box[6]) {
  const GeoSampleCtx *c = (const GeoSampleCtx *)data;
  if (gReloadHook)
    gReloadHook(c->reload, GEO_RELOAD_BOX);
  const float *g = c->reload->box;
  if (c->cull == GEO_RELOAD_HOLDING) {
    for (int k = 0; k < 3; k++)
      if (box[k] > g[k] || box[k + 3] < g[k + 3])
        return 0;
  } else if (c->cull == GEO_RELOAD_MEETING) {
    for (int k = 0; k < 3; k++)
      if (box[k + 3] < g[k] || box[k] > g[k + 3])
        return 0;
  }
  return 1;
}

/* GeoSegmentLoaded: see geocache_private.h.  The first vertex is linked after the claim is
   taken, so a linked one seen with the claim clear was linked by a reload that ended. */
int32_t GeoSegmentLoaded(const GeoSegment *g) {
  return __atomic_load_n(&g->firstVert, __ATOMIC_ACQUIRE) &&
         !(__atomic_load_n(&g->flags, __ATOMIC_ACQUIRE) & GEOSf_LOADING);
}

/* The reload's end: the part welded, the surface's counts raised by the segment's (under the
   render lock: a displacement adds to them without the cache lock), the claim let go last. */
static void ReloadPublish(GeoSampleCtx *c) {
  GeoSegment *g = c->reload;
  GeoSlotKeepOwn(0);
  if (c->current)
    GeoSegmentWeld(c->current);
  c->current = NULL;
  GeoSurface *s = c->surface;
  MTLock lock = RenderLock();
  if (lock)
    MTLockLock(lock);
  s->nVrts += g->nVrts;
  s->nPols += g->nPols;
  if (lock)
    MTLockUnlock(lock);
  c->ended = 1;
  GeoSegFlagsClear(g, GEOSf_LOADING);
}

/* A failed reload: what the part had delivered given back, the claim let go; the segment stays
   unloaded. */
static void ReloadDrop(void *data) {
  GeoSampleCtx *c = (GeoSampleCtx *)data;
  GeoSlotKeepOwn(0);
  if (c->ended)
    return;
  c->ended = 1;
  c->current = NULL;
  GeoSegmentDropGeometry(c->reload);
  GeoSegFlagsClear(c->reload, GEOSf_LOADING);
}

/* The free vertices and polygons a reload moves to its thread's slot before it lets the lock
   go: a mesh part's worth (a few hundred polygons); any more come from new blocks. */
#define RELOAD_STOCK 1024

/*
** The unlocked callback of a reload: the claim is held, so no other thread
** touches the segment, and the callbacks that follow take only this
** thread's allocation slot (stocked from the shared slot first: no record
** is then taken under the lock), the surface's pools and the render lock.
** The sampler may go on without the lock when this call's caller held none
** and the thread's slot is its own; the reload's hold then goes here.  A
** sampler that finds, without the lock, that it needs it after all (step
** 3, nothing sent) has the claim let go as a failure lets it go, and the
** reload is made again holding the lock (a claim's holder never waits for
** the lock).
*/
static int32_t ReloadUnlocked(void *data, int32_t step) {
  GeoSampleCtx *c = (GeoSampleCtx *)data;
  if (step == 0) {
    if (!c->detachable || !c->held || !GeoSlotStock(c->cache, RELOAD_STOCK, RELOAD_STOCK))
      return 0;
    GeoSlotKeepOwn(1);
    c->held = 0;
    GeoCacheUnlock();
    return 1;
  }
  if (step == 1) {
    ReloadPublish(c);
    return 1;
  }
  c->relock = step == 3;
  ReloadDrop(c);
  return 1;
}

static const TableauSoupFuncs kReload = {ReloadTestBox,       GeoSampleAcceptElement, GeoSegmentStampLoad,
                                         GeoSampleAddVertex,  GeoSampleAddPrimitive,  NULL,
                                         ReloadUnlocked,      NULL,                   GeoSampleAddVertices,
                                         GeoSampleAddPrimitives};

static void ReloadUnlock(void *data) {
  GeoSampleCtx *c = (GeoSampleCtx *)data;
  if (c->held) {
    c->held = 0;
    GeoCacheUnlock();
  }
}

/*
** One sampling of a reload with the given cull, the sampler let send
** without the lock when detach is set: RELOAD_WIDER when it took nothing
** of the part and a wider cull is due, RELOAD_LOCKED when the sampler let
** the claim go to take the lock again (the same cull is due, detach
** clear), else 0 (the segment loaded, by this thread or another, or an
** abort).  The claim is taken under the cache lock, which is let go while
** another thread's claim is waited for unless the caller holds it (a
** claim's holder never waits for the lock).  Raises.
*/
enum { RELOAD_WIDER = 1, RELOAD_LOCKED = 2 };
static int32_t ReloadOnce(GeoSegment *g, GeoSurface *s, int32_t callerHeld, int32_t cull,
                          int32_t detach) {
  GeoSampleCtx c;
  memset(&c, 0, sizeof c);
  c.frame = s->frame;
  c.cache = s->cache;
  c.surface = s;
  c.reload = g;
  c.cull = cull;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  GeoCacheLock();
  c.held = 1;
  CkptArm1(1, ReloadUnlock, &c);
  while (GeoSegFlags(g) & GEOSf_LOADING) {
    if (!callerHeld)
      ReloadUnlock(&c);
    if (gReloadHook)
      gReloadHook(g, GEO_RELOAD_WAIT);
    while (GeoSegFlags(g) & GEOSf_LOADING)
      sched_yield();
    if (!callerHeld) {
      GeoCacheLock();
      c.held = 1;
    }
  }
  if (g->firstVert) {
    CkptEnd();
    return 0;
  }
  GeoSegFlagsSet(g, GEOSf_LOADING);
  CkptArm1(0, ReloadDrop, &c);
  c.detachable = detach && !callerHeld;
  TableauSampleSurface(s->elt, NULL, SampleRate(s), &kReload, &c);
  if (!c.ended)
    ReloadPublish(&c);
  const int32_t again = c.relock && !Aborted(&c) ? RELOAD_LOCKED
                        : cull != GEO_RELOAD_ALL && !g->firstVert && !Aborted(&c) ? RELOAD_WIDER
                                                                                   : 0;
  CkptEnd();
  return again;
}

/*
** GeoSegmentReload (segment, surface): an evicted segment's part sampled
** again (nothing when it is loaded); the surface's counts grow by the
** segment's.  One thread regenerates it, under the segment's load claim;
** one that needs it meanwhile waits for that, and reloads of other
** segments go on beside it, without the cache lock while the sampler
** sends.  Raises: the segment is left unloaded, its claim and the lock free.
*/
void GeoSegmentReload(GeoSegment *g, GeoSurface *s) {
  if (!s->elt || GeoSegmentLoaded(g))
    return;
  GeoSlotFor(s->cache);
  const int32_t callerHeld = GeoCacheHeld();
  /* The part lies in the box its sampler tested before it, and that box in every box the
     sampler tests on the way to it.  The segment's box is its points' box unless something
     grew it (motion, displacement, fur), so the sampler first walks through the boxes that
     hold it: down the path to the part, past its neighbours.  A box grown past the path takes
     the boxes that meet it; should a sampler reach the part otherwise after all, it comes
     whole from an unculled sampling. */
  int32_t cull = (GeoFlags5(s) & GEOf5_RELOAD_CULL) ? GEO_RELOAD_HOLDING : GEO_RELOAD_ALL;
  int32_t detach = 1;
  while (const int32_t again = ReloadOnce(g, s, callerHeld, cull, detach))
    if (again == RELOAD_LOCKED)
      detach = 0;
    else
      cull = cull == GEO_RELOAD_HOLDING ? GEO_RELOAD_MEETING : GEO_RELOAD_ALL;
}

/* ---- Segment operations of validation --------------------------------------------------------- */

static double Volume(const float b[6]) {
  return ((double)b[3] - b[0]) * ((double)b[4] - b[1]) * ((double)b[5] - b[2]);
}

float GeoSurfaceSegmentOverlap(GeoSurface *s) {
  if (!s->segments)
    return 0.0f;
  double sum = 0.0;
  for (GeoSegment *g = (GeoSegment *)s->segments; g; g = g->next)
    sum += Volume(g->box);
  return (float)(sum / Volume(s->localBox));
}

void GeoSurfaceDisplaceAndFurAll(GeoSurface *s) {
  for (GeoSegment *g = (GeoSegment *)s->segments; g; g = g->next) {
    if (!(GeoSegFlags(g) & GEOSf_DISPLACED))
      GeoSegmentDisplace(g, s, NULL, 0);
    if (!(GeoSegFlags(g) & GEOSf_FUR_DONE))
      GeoSegmentGenerateFur(g, s, 0);
  }
}

void GeoSurfaceMergeSegments(GeoSurface *s) {
  GeoCache *c = s->cache;
  GeoSegment *first = (GeoSegment *)s->segments;
  while (first && (!first->firstVert || !first->firstPoly)) {
    s->segments = first->next;
    GeoSegmentFree(first);
    first = (GeoSegment *)s->segments;
  }
  if (!first)
    return;
  int32_t followed = 0;
  while (first->next) {
    GeoSegment *g = first->next;
    first->next = g->next;
    if (g->firstVert) {
      first->lastVert->next = g->firstVert;
      first->lastVert = g->lastVert;
    }
    if (g->firstPoly) {
      first->lastPoly->next = g->firstPoly;
      first->lastPoly = g->lastPoly;
    }
    first->nVrts += g->nVrts;
    first->nPols += g->nPols;
    if (g->loadStamp > first->loadStamp)
      first->loadStamp = g->loadStamp;
    for (int k = 0; k < 3; k++) {
      if (g->box[k] < first->box[k])
        first->box[k] = g->box[k];
      if (g->box[k + 3] > first->box[k + 3])
        first->box[k + 3] = g->box[k + 3];
    }
    g->firstVert = g->lastVert = NULL;
    g->firstPoly = g->lastPoly = NULL;
    g->nVrts = g->nPols = 0;
    g->next = NULL;
    GeoSegmentFree(g);
    followed++;
  }
  if (!followed)
    return;
  SetBoxes(first, first->box);
  first->next = NULL;
  MTLock lock = RenderLock();
  if (lock)
    MTLockLock(lock);
  GeoCountAdd(&c->nSegs, -(s->nSegs - 1));
  if (lock)
    MTLockUnlock(lock);
  s->flags1 |= GEOf1_MERGED;
  s->nSegs = 1;
}
