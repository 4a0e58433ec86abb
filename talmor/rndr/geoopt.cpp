/*
** Optimisation of the geometry cache at its three levels: the hierarchy
** over the root surfaces, over a surface's segments (or a group's
** children) and over a segment's polygons, with the segment preparation
** that goes before it (box refresh, UV extent, polygon boxes, corner table).
**
** Publishing: a hierarchy, its packed array and its corner table are made
** in locals and the root (or packed array) is stored last with a release
** store; ray threads test it with an acquire load before they take the
** cache lock (or a segment's build claim) and again under it, so a reader
** never meets a half tree.
*/
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/heap.h>
#include <brevik/mt.h>
#include <brevik/sysinfo.h>

#include "talmor/rndr.h"
#include "talmor/tblx.h"

#include "rndr/geocache_private.h"

#define ACCEL_PACK_CACHE   0x400u
#define ACCEL_PACK_SURFACE 0x800u
#define ACCEL_PACK_SEGMENT 0x1000u

static void FailedCheck(int line) { DBLprintf(1, "#[fail] <%s>:%d %s %s\n", "rndr", line, "", ""); }

static uint32_t AccelFlags(const RenderSettings *frame) { return frame ? frame->accelFlags : 0; }

/* A build node whose four lanes hold the empty box: no ray enters it. */
static void EmptyLanes(float *minX, float *maxX, uint8_t *order) {
  /* minX, minY, minZ then maxX, maxY, maxZ: twelve floats each side. */
  for (int i = 0; i < 12; i++)
    minX[i] = GEO_EMPTY_MIN, maxX[i] = GEO_EMPTY_MAX;
  memset(order, 0xe4, 8);
}

static GeoMult *EmptyRoot(GeoCache *cache) {
  GeoMult *node = GeoMultAlloc(cache);
  EmptyLanes(node->minX, node->maxX, node->order);
  return node;
}

template <class T>
static inline T *LoadAcquire(T *const *p) {
  return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}
template <class T>
static inline void StoreRelease(T **p, T *v) {
  __atomic_store_n(p, v, __ATOMIC_RELEASE);
}

/* ---- Armed actions ----------------------------------------------------------------------------- */

/* An item list being made: given back when the frame fails before the build took it. */
typedef struct ItemList {
  GeoCache *cache;
  GeoItem *first;
} ItemList;

static void ItemListFailed(void *p) {
  ItemList *l = (ItemList *)p;
  GeoItemListFree(l->cache, l->first);
  l->first = NULL;
}

static void NodeFailed(void *cache, void *node) { GeoMultFree((GeoCache *)cache, (GeoMult *)node); }
static void TreeFailed(void *cache, void *root) { GeoBoxTreeFree((GeoCache *)cache, (GeoMult *)root); }
static void SegTreeFailed(void *cache, void *root) {
  GeoSegmentTreeFree((GeoCache *)cache, (GeoMult *)root);
}
static void EvictFailed(void *segment) { GeoSegmentEvict((GeoSegment *)segment); }

/* ---- Surface-level leaf tables ---------------------------------------------------------------- */

/* Entries of a surface's packedSegments: every segment of its list, or every child of a group. */
int32_t GeoSurfaceLeafEntries(const GeoSurface *s) {
  int32_t n = 0;
  if (GeoFlags5(s) & GEOf5_GROUP) {
    for (const GeoSurface *c = (const GeoSurface *)s->segments; c; c = c->next)
      n++;
  } else {
    for (const GeoSegment *g = (const GeoSegment *)s->segments; g; g = g->next)
      n++;
  }
  return n;
}

void GeoSurfaceDropHierarchy(GeoSurface *s) {
  GeoCache *c = s->cache;
  GeoCacheLock();
  GeoMult *root = __atomic_exchange_n(&s->rootNode, (GeoMult *)NULL, __ATOMIC_ACQ_REL);
  if (root)
    GeoBoxTreeFree(c, root);
  GeoPackedNode *packed = __atomic_exchange_n(&s->packedNodes, (GeoPackedNode *)NULL, __ATOMIC_ACQ_REL);
  GeoFlags5Clear(s, GEOf5_SOLE_LEAF);
  AlignedFree(packed);
  if (s->packedSegments)
    FreeHeap(s->packedSegments, (size_t)GeoSurfaceLeafEntries(s) * sizeof(void *));
  s->packedSegments = NULL;
  GeoCacheUnlock();
}

/* ---- Cache level ------------------------------------------------------------------------------ */

/* The cache-level build under the cache lock; the root or packed array is published last. */
static void BuildCacheLevel(GeoCache *cache) {
  if (!cache->firstSurface) {
    GeoMult *root = EmptyRoot(cache);
    CkptArm2(0, NodeFailed, cache, root);
    GeoPackedNode *packed = (GeoPackedNode *)AlignedAlloc(64, sizeof(GeoPackedNode));
    memset(packed, 0, sizeof *packed);
    EmptyLanes(packed->minX, packed->maxX, packed->order);
    __atomic_fetch_add(&cache->nPackedNodes, 1, __ATOMIC_RELAXED);
    GeoCacheMarkSole(cache, packed);
    StoreRelease(&cache->packedNodes, packed);
    StoreRelease(&cache->rootNode, root);
    return;
  }
  ItemList items = {cache, NULL};
  CkptArm1(0, ItemListFailed, &items);
  GeoItem **tail = &items.first;
  int32_t n = 0;
  for (GeoSurface *s = cache->firstSurface; s; s = s->next) {
    GeoItem *it = GeoItemAlloc(cache);
    it->object = s;
    *tail = it;
    tail = &it->next;
    n++;
  }
  uint16_t dummy = 1;
  GeoItem *list = items.first;
  items.first = NULL; /* the build gives the items back if it fails */
  cache->buildDepth = 0;
  GeoMult *root = (GeoMult *)GeoBoxTreeBuild(GEO_LEVEL_CACHE, cache, list, &dummy, 0);
  if (!(AccelFlags(cache->firstSurface->frame) & ACCEL_PACK_CACHE)) {
    StoreRelease(&cache->rootNode, root);
    return;
  }
  CkptArm2(0, TreeFailed, cache, root);
  const uint32_t m = GeoBoxTreeCount(root);
  GeoPackedNode *packed = (GeoPackedNode *)AlignedAlloc(64, (size_t)m * sizeof(GeoPackedNode));
  CkptArm1(0, AlignedFree, packed);
  /* Sized from the counted list: the pack writes one entry per root surface. */
  GeoSurface **table = (GeoSurface **)StdAlloc((size_t)n * sizeof(GeoSurface *));
  uint32_t nodes = 0, leaves = 0;
  GeoBoxTreePack(root, packed, (void **)table, &nodes, &leaves, NULL);
  cache->packedSurfaces = table;
  cache->nPackedSurfaces = n;
  __atomic_fetch_add(&cache->nPackedNodes, (int32_t)m, __ATOMIC_RELAXED);
  GeoCacheMarkSole(cache, packed);
  StoreRelease(&cache->packedNodes, packed);
  GeoBoxTreeFree(cache, root);
}

/*
** GeoCacheOptimize (cache): the cache-level hierarchy over the root
** surfaces, once; a cache without surfaces gets an empty root of both
** forms.  Takes the cache lock itself.  Raises 0x80000002: nothing of the
** build is left and the lock is free.
*/
void GeoCacheOptimize(GeoCache *cache) {
  if (LoadAcquire(&cache->rootNode) || LoadAcquire(&cache->packedNodes))
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  GeoSlotFor(cache);
  GeoCacheLock();
  CkptArm0(1, GeoCacheUnlock);
  if (!cache->rootNode && !cache->packedNodes)
    BuildCacheLevel(cache);
  CkptEnd();
}

void GeoCacheDeoptimizeSurfs(GeoCache *cache) { (void)cache; }
void GeoSurfaceDeoptimize(GeoSurface *surface) { (void)surface; }

/* ---- Surface level ---------------------------------------------------------------------------- */

static int BoxValid(const float *b) { return b[0] <= b[3] && b[1] <= b[4] && b[2] <= b[5]; }

static void StatMinMax(int32_t *mn, int32_t *mx, int32_t v) {
  if (v < *mn)
    *mn = v;
  if (v > *mx)
    *mx = v;
}

/*
** GeoSurfaceOptimize (surface): the surface's hierarchy over its segments
** with a valid box (a group's over its children with a valid world box),
** once, its packed form published with its GEOf5_SOLE_LEAF set or cleared;
** without any, a root of four empty lanes.  The caller holds the
** cache lock.  1.  Raises 0x80000002: nothing of the build is left.
*/
int32_t GeoSurfaceOptimize(GeoSurface *s) {
  GeoCache *c = s->cache;
  if (LoadAcquire(&s->rootNode) || LoadAcquire(&s->packedNodes))
    return 1;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 1;
  }
  const int32_t t0 = MSRuntime();
  StatMinMax(&c->surfaceSegMin, &c->surfaceSegMax, s->nSegs);
  const int group = (GeoFlags5(s) & GEOf5_GROUP) != 0;
  ItemList items = {c, NULL};
  CkptArm1(0, ItemListFailed, &items);
  GeoItem **tail = &items.first;
  int32_t n = 0;
  if (group) {
    for (GeoSurface *k = (GeoSurface *)s->segments; k; k = k->next)
      if (BoxValid(k->worldBox)) {
        GeoItem *it = GeoItemAlloc(c);
        it->object = k;
        *tail = it;
        tail = &it->next;
        n++;
      }
  } else {
    for (GeoSegment *g = (GeoSegment *)s->segments; g; g = g->next)
      if (BoxValid(g->box)) {
        GeoItem *it = GeoItemAlloc(c);
        it->object = g;
        *tail = it;
        tail = &it->next;
        n++;
      }
  }
  if (n == 0) {
    StoreRelease(&s->rootNode, EmptyRoot(c));
    CkptEnd();
    return 1;
  }
  uint16_t dummy = 1;
  GeoItem *list = items.first;
  items.first = NULL;
  c->buildDepth = 0;
  GeoMult *root = (GeoMult *)GeoBoxTreeBuild(GEO_LEVEL_SURFACE, s, list, &dummy, 0);
  if (AccelFlags(s->frame) & ACCEL_PACK_SURFACE) {
    CkptArm2(0, TreeFailed, c, root);
    const uint32_t m = GeoBoxTreeCount(root);
    GeoPackedNode *packed = (GeoPackedNode *)AlignedAlloc(64, (size_t)m * sizeof(GeoPackedNode));
    CkptArm1(0, AlignedFree, packed);
    void **table = (void **)StdAlloc((size_t)GeoSurfaceLeafEntries(s) * sizeof(void *));
    uint32_t nodes = 0, leaves = 0;
    GeoBoxTreePack(root, packed, table, &nodes, &leaves, NULL);
    s->packedSegments = table;
    __atomic_fetch_add(&c->nPackedNodes, (int32_t)m, __ATOMIC_RELAXED);
    GeoSurfaceMarkSole(s, packed);
    StoreRelease(&s->packedNodes, packed);
    GeoBoxTreeFree(c, root);
  } else {
    StoreRelease(&s->rootNode, root);
  }
  c->surfaceBuildMs += MSRuntime() - t0;
  CkptEnd();
  return 1;
}

/* ---- Segment level ---------------------------------------------------------------------------- */

static void SegmentBoxes(GeoSegment *g, const float b[6]) {
  memcpy(g->box, b, sizeof g->box);
  g->boxMin4[0] = b[0], g->boxMin4[1] = b[1], g->boxMin4[2] = b[2], g->boxMin4[3] = 0.0f;
  g->boxMax4[0] = b[3], g->boxMax4[1] = b[4], g->boxMax4[2] = b[5], g->boxMax4[3] = 0.0f;
}

static void BoxEmpty6(float b[6]) {
  b[0] = b[1] = b[2] = GEO_EMPTY_MIN;
  b[3] = b[4] = b[5] = GEO_EMPTY_MAX;
}

/* Grows b by the point and by the point moved over the shutter. */
static void AddMoving(float b[6], const GeoVert *v) {
  const float *m = v->motion ? v->motion : kGeoZeroMotion;
  for (int k = 0; k < 3; k++) {
    const float p = v->pos[k], q = v->pos[k] + m[k];
    if (p < b[k])
      b[k] = p;
    if (p > b[k + 3])
      b[k + 3] = p;
    if (q < b[k])
      b[k] = q;
    if (q > b[k + 3])
      b[k + 3] = q;
  }
}

static void Grow(float b[6], float r) {
  for (int k = 0; k < 3; k++)
    b[k] -= r, b[k + 3] += r;
}

/* The box over the segment's vertices moved and unmoved, strands grown by their widest radius. */
static void RefreshBox(GeoSegment *g) {
  float b[6];
  BoxEmpty6(b);
  float r = 0.0f;
  for (const GeoVert *v = g->firstVert; v; v = v->next) {
    AddMoving(b, v);
    if (v->radius > r)
      r = v->radius;
  }
  if (g->firstVert && (GeoSegFlags(g) & GEOSf_VERTS_PER_POLY) == 2)
    Grow(b, r);
  SegmentBoxes(g, b);
}

/*
** GeoSegmentPolyBoxes (segment): box and centroid of every polygon of the
** segment: over the first vertsPerPoly vertices, in object space their
** positions unmoved and moved (strands grown by the larger radius), in UV
** space (a UV surface) the first feature pair with z exactly 0.
*/
void GeoSegmentPolyBoxes(GeoSegment *g) {
  const int k = GeoSegFlags(g) & GEOSf_VERTS_PER_POLY;
  const int uv = (g->surface->flags4 & GEOf4_UV_GEO_SRF) != 0;
  for (GeoPoly *p = g->firstPoly; p; p = p->next) {
    float b[6];
    BoxEmpty6(b);
    float r = 0.0f;
    for (int i = 0; i < k; i++) {
      const GeoVert *v = p->v[i];
      if (uv) {
        for (int a = 0; a < 2; a++) {
          const float f = v->features[a];
          if (f < b[a])
            b[a] = f;
          if (f > b[a + 3])
            b[a + 3] = f;
        }
        b[2] = b[5] = 0.0f;
      } else {
        AddMoving(b, v);
        if (v->radius > r)
          r = v->radius;
      }
    }
    if (!uv && k == 2)
      Grow(b, r);
    memcpy(p->box, b, sizeof p->box);
    for (int a = 0; a < 3; a++)
      p->centroid[a] = (b[a] + b[a + 3]) * 0.5f;
  }
}

/*
** GeoSegmentUVExtent (segment): once, under the UV-extent lock, the UV
** extent over the polygons with a UV box of positive area: uvExtents 0x100
** when that extent has area, else 0x80.  A surface without a UV pair
** leaves it at 0.
*/
void GeoSegmentUVExtent(GeoSegment *g) {
  if (g->surface->nFeat <= 1)
    return;
  MTLock lock = RenderUVExtentLock();
  if (lock)
    MTLockLock(lock);
  if ((GeoSegFlags(g) & GEOSf_UV_EXTENTS) == 0) {
    const int k = GeoSegFlags(g) & GEOSf_VERTS_PER_POLY;
    g->uvMin[0] = g->uvMin[1] = 1e6f;
    g->uvMax[0] = g->uvMax[1] = -1e6f;
    for (const GeoPoly *p = g->firstPoly; p; p = p->next) {
      float lo[2] = {1e6f, 1e6f}, hi[2] = {-1e6f, -1e6f};
      for (int i = 0; i < k; i++)
        for (int a = 0; a < 2; a++) {
          const float f = p->v[i]->features[a];
          if (f < lo[a])
            lo[a] = f;
          if (f > hi[a])
            hi[a] = f;
        }
      if (lo[0] < hi[0] && lo[1] < hi[1])
        for (int a = 0; a < 2; a++) {
          if (lo[a] < g->uvMin[a])
            g->uvMin[a] = lo[a];
          if (hi[a] > g->uvMax[a])
            g->uvMax[a] = hi[a];
        }
    }
    const int empty = g->uvMax[0] <= g->uvMin[0] || g->uvMax[1] <= g->uvMin[1];
    GeoSegFlagsSet(g, empty ? GEOSf_UV_EMPTY : GEOSf_UV_VALID);
  }
  if (lock)
    MTLockUnlock(lock);
}

/* A segment build that failed without the cache lock: its release is left to the next build. */
static void ReleaseLater(void *segment) { GeoSegFlagsSet((GeoSegment *)segment, GEOSf_RELEASE_DUE); }

/*
** The segment preparation and its hierarchy over its polygons, once.  With
** alone 0 the caller holds the cache lock; with alone 1 it holds only the
** segment's build claim, and the build touches nothing but the segment,
** the heap, the thread's allocation slot and the render lock: a segment
** whose build would reach more (no polygons, a box refresh, a bake's UV
** extent, a polygon count to mend on its surface, a merged surface, whose
** release takes its segment record) is left as it was and 0
** comes back, for a build under the cache lock.  A failure or an abort
** that would release the geometry marks it GEOSf_RELEASE_DUE instead,
** released by the next build under the lock.  1 otherwise.
*/
static int32_t BuildTree(GeoSegment *g, int32_t alone) {
  GeoSurface *s = g->surface;
  GeoCache *c = s->cache;
  const int32_t refresh = !(s->flags4 & GEOf4_UV_GEO_SRF) &&
                          (s->displaceDist != 0.0f || ((s->flags1 & GEOf1_FUR) && s->furReach > 0.0f));
  const int32_t bake = s->elt && TableauEltBakeOK(s->elt);
  if (alone && (!g->firstPoly || refresh || bake || (s->flags1 & GEOf1_MERGED)))
    return 0;
  if (g->nPols == 0 && !g->firstPoly) {
    if (GeoSegFlags(g) & GEOSf_BOUNDS_READY) {
      float b[6];
      BoxEmpty6(b);
      SegmentBoxes(g, b);
    }
    return 1;
  }
  if (g->rootNode || g->packedNodes)
    return 1;
  if (GeoBuildAborted(c))
    return 1;
  /* The corner table, sized from the polygons the segment really holds. */
  int32_t n = 0;
  for (const GeoPoly *p = g->firstPoly; p; p = p->next)
    n++;
  if (alone && n != g->nPols)
    return 0;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 1;
  }
  if (alone)
    CkptArm1(0, ReleaseLater, g);
  else
    CkptArm1(0, EvictFailed, g);
  if (refresh)
    RefreshBox(g);
  if (bake)
    GeoSegmentUVExtent(g);
  const int32_t t0 = MSRuntime();
  GeoSegmentPolyBoxes(g);
  if (n != g->nPols) {
    FailedCheck(__LINE__);
    s->nPols += n - g->nPols;
    g->nPols = n;
  }
  if (n == 0) {
    CkptEnd();
    return BuildTree(g, 0);
  }
  GeoSegmentAllocCorners(g);

  /* The build takes the polygons: from here they exist only as corner entries. */
  GeoPoly *list = g->firstPoly;
  g->firstPoly = g->lastPoly = NULL;
  g->vrtIdx = 0;
  uint16_t dummy = 1;
  GeoMult *root = (GeoMult *)GeoBoxTreeBuild(GEO_LEVEL_SEGMENT, g, list, &dummy, 1);
  if (GeoBuildAborted(c) && !(s->flags1 & GEOf1_MERGED)) {
    CkptEnd();
    GeoSegmentTreeFree(c, root);
    if (alone)
      ReleaseLater(g);
    else
      GeoSegmentEvict(g);
    return 1;
  }
  GeoSegmentFillLeafBlock(g);
  GeoPackedNode *packed = NULL;
  if (AccelFlags(s->frame) & ACCEL_PACK_SEGMENT) {
    CkptArm2(0, SegTreeFailed, c, root);
    const uint32_t m = GeoBoxTreeCount(root);
    packed = (GeoPackedNode *)AlignedAlloc(64, (size_t)m * sizeof(GeoPackedNode));
    uint32_t nodes = 0;
    GeoBoxTreePack(root, packed, NULL, &nodes, NULL, g->corners);
    __atomic_fetch_add(&c->nPackedNodes, (int32_t)m, __ATOMIC_RELAXED);
    GeoSegmentTreeFree(c, root);
    root = NULL;
  }
  CkptEnd();
  if (packed)
    StoreRelease(&g->packedNodes, packed);
  else
    StoreRelease(&g->rootNode, root);
  MTLock lock = RenderLock();
  if (lock)
    MTLockLock(lock);
  StatMinMax(&c->segmentPolyMin, &c->segmentPolyMax, g->nPols);
  c->segmentBuildMs += MSRuntime() - t0;
  if (lock)
    MTLockUnlock(lock);
  return 1;
}

/*
** GeoSegmentBuildTree (segment): the segment preparation and its hierarchy
** over its polygons, once; the caller holds the cache lock.  An empty
** segment with ready bounds gets the empty box; a render abort before the
** build leaves the segment as it is, one during the build (unless the
** surface is merged) releases its geometry, as does a build that failed
** without the lock (GEOSf_RELEASE_DUE).  Raises 0x80000002: the segment's
** geometry is released (it is reloaded when next needed).
*/
void GeoSegmentBuildTree(GeoSegment *g) {
  if (GeoSegFlags(g) & GEOSf_RELEASE_DUE) {
    GeoSegFlagsClear(g, GEOSf_RELEASE_DUE);
    GeoSegmentEvict(g);
  }
  BuildTree(g, 0);
}

/* GeoSegmentAllocCorners: see geocache_private.h. */
GeoVert **GeoSegmentAllocCorners(GeoSegment *g) {
  const GeoSurface *s = g->surface;
  uint16_t flags = GeoSegFlags(g) & (uint16_t)~GEOSf_LEAF_BLOCK;
  if ((flags & GEOSf_VERTS_PER_POLY) == 3 && !(s->flags4 & GEOf4_UV_GEO_SRF))
    flags |= GEOSf_LEAF_BLOCK;
  const size_t bytes = GeoCornerTableBytes(flags, g->nPols);
  g->corners = (GeoVert **)StdAlloc(bytes);
  if (flags & GEOSf_LEAF_BLOCK)
    GeoSegFlagsSet(g, GEOSf_LEAF_BLOCK);
  MTLock lock = RenderLock();
  if (lock)
    MTLockLock(lock);
  __atomic_fetch_add(&s->cache->cornerBytes, (int64_t)bytes, __ATOMIC_RELAXED); /* read unlocked */
  if (lock)
    MTLockUnlock(lock);
  return g->corners;
}

/* GeoSegmentFillLeafBlock: see geocache_private.h. */
void GeoSegmentFillLeafBlock(GeoSegment *g) {
  GeoLeafGroup *block = (GeoLeafGroup *)GeoSegmentLeafBlock(g, GeoSegFlags(g));
  if (!block)
    return;
  const size_t n = (size_t)g->nPols;
  memset(block, 0, (n + 3) / 4 * sizeof *block);
  for (size_t i = 0; i < n; i++) {
    GeoVert *const *c = g->corners + 3 * i;
    GeoLeafGroup *q = block + i / 4;
    const size_t l = i % 4;
    for (int k = 0; k < 3; k++) {
      q->v0[k][l] = c[0]->pos[k];
      q->v1[k][l] = c[1]->pos[k];
      q->v2[k][l] = c[2]->pos[k];
    }
  }
}

static int32_t Built(GeoSegment *g) { return LoadAcquire(&g->rootNode) || LoadAcquire(&g->packedNodes); }

/* A claim's waiter spins this long before it sleeps: longer than a segment's build takes when
   its thread keeps its processor (under a millisecond), so that a waiter sleeps, and gives its
   processor away, only when the build's thread was held off. */
static const int64_t kClaimSpinNs = 1000000;

/*
** The segment's build claim: taken by one thread at a time; the others wait
** for it to end, spinning up to kClaimSpinNs, then asleep on the flags word
** with GEOSf_CLAIM_WAITED set, so that the claim's end wakes them.  A waiter
** takes the claim itself once it is free and reads the segment's state
** again under it.
*/
static void Claim(GeoSegment *g) {
  const uint32_t claim = GEOSf_BUILDING;
  for (uint32_t seen; (seen = __atomic_fetch_or(&g->flags, claim, __ATOMIC_ACQUIRE)) & claim;) {
    if (MTWordSpin(&g->flags, seen, kClaimSpinNs))
      continue;
    seen = __atomic_fetch_or(&g->flags, (uint32_t)GEOSf_CLAIM_WAITED, __ATOMIC_ACQUIRE);
    if (seen & claim)
      MTWordSleep(&g->flags, seen | GEOSf_CLAIM_WAITED);
  }
}
/* The claim's end: after the build's tree is published (or given up); wakes the sleepers. */
static void Unclaim(void *segment) {
  GeoSegment *g = (GeoSegment *)segment;
  const uint32_t was =
      __atomic_fetch_and(&g->flags, ~(uint32_t)(GEOSf_BUILDING | GEOSf_CLAIM_WAITED), __ATOMIC_RELEASE);
  if (was & GEOSf_CLAIM_WAITED)
    MTWordWake(&g->flags, INT32_MAX);
}

static void KeepOwnOff(void) { GeoSlotKeepOwn(0); }

/* BuildTree alone, its records from the thread's own slot or new blocks (never the shared
   slot, which the cache lock guards). */
static int32_t BuildAlone(GeoSegment *g) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  if (!GeoSlotKeepOwn(1))
    CkptArm0(1, KeepOwnOff);
  const int32_t built = BuildTree(g, 1);
  CkptEnd();
  return built;
}

/*
** GeoSegmentOptimize (segment): the segment's hierarchy the first time a ray
** reaches it, tested without a lock.  It is built under the segment's build
** claim: by a thread that holds the cache lock, under it; by any other,
** without the lock (even when the lock is free: other threads then need not
** wait for it meanwhile) when the build needs nothing the lock guards
** (BuildTree: alone, GeoSlotOwn, and GeoSlotKeepOwn on, so that no
** allocation takes the lock), else under the lock after all.  The claim is
** waited for only by threads whose build runs next, and a claimed build
** without the lock waits for nothing, so a thread holding the cache lock
** may wait for the claim.  Raises 0x80000002 (the lock and the claim free,
** the segment's geometry released, or due for release).
*/
void GeoSegmentOptimize(GeoSegment *g) {
  if (Built(g))
    return;
  GeoCache *c = g->surface->cache;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  GeoSlotFor(c);
  const int32_t locked = GeoCacheHeld();
  Claim(g);
  CkptArm1(1, Unclaim, g);
  if (!locked && !Built(g)) {
    if (!(GeoSegFlags(g) & GEOSf_RELEASE_DUE) && GeoSlotOwn(c) && BuildAlone(g)) {
      CkptEnd();
      return;
    }
    /* The claim is let go (at the frame's end) while the lock is waited for: its holder may be
       waiting for the claim. */
    CkptEnd();
    if (CKPT_BEGIN()) {
      CkptPropagate();
      return;
    }
    GeoCacheLock();
    CkptArm0(1, GeoCacheUnlock);
    Claim(g);
    CkptArm1(1, Unclaim, g);
  }
  GeoSegmentBuildTree(g);
  CkptEnd();
}
