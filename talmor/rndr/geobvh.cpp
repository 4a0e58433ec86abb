/*
** The four-wide bounding-volume hierarchies of the geometry cache: the
** binned surface-area build over surfaces (cache level), segments or child
** surfaces (surface level) and polygons (segment level), the packing of a
** build tree into a flat preorder array, and the release of build trees.
**
** A build makes no node below depth 21 (root 1): a traversal keeps at most
** three entries per level plus one on a 64-entry stack, and a build holds at
** most 21 checkpoint frames.  A leaf of more than 65535 primitives above that
** depth is split in four by list order instead, so a lane's count is exact.
*/
#include <math.h>
#include <string.h>
#include <xmmintrin.h>

#include <brevik/axistest.h>
#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/mt.h>

#include "rndr/geocache_private.h"

int32_t traversalCost = 1;

namespace {

constexpr uint32_t kCountMax = 65535;

/* A box in four-float lanes (the fourth lane is ignored). */
struct Box {
  union {
    __m128 vlo;
    float lo[4];
  };
  union {
    __m128 vhi;
    float hi[4];
  };
};

inline void BoxEmpty(Box &b) {
  b.vlo = _mm_set1_ps(GEO_EMPTY_MIN);
  b.vhi = _mm_set1_ps(GEO_EMPTY_MAX);
}

/*
** Union with a six-float box (read as two overlapping runs of four floats:
** every primitive box is followed by more fields of its record); a NaN bound
** leaves the box as it was (minps and maxps give their second operand then).
*/
inline void BoxAdd(Box &b, const float *box) {
  b.vlo = _mm_min_ps(_mm_loadu_ps(box), b.vlo);
  b.vhi = _mm_max_ps(_mm_loadu_ps(box + 3), b.vhi);
}

inline void BoxAddBox(Box &b, const Box &a) {
  b.vlo = _mm_min_ps(a.vlo, b.vlo);
  b.vhi = _mm_max_ps(a.vhi, b.vhi);
}

/* c holds four floats, the fourth ignored. */
inline void BoxAddPoint(Box &b, const float *c) {
  const __m128 v = _mm_loadu_ps(c);
  b.vlo = _mm_min_ps(v, b.vlo);
  b.vhi = _mm_max_ps(v, b.vhi);
}

/* Half the surface area, from the raw bounds. */
inline float Half(const Box &b) {
  const float dx = b.hi[0] - b.lo[0], dy = b.hi[1] - b.lo[1], dz = b.hi[2] - b.lo[2];
  return (dx + dy) * dz + dx * dy;
}

/* What one build knows of its level. */
struct Level {
  GeoCache *cache;
  GeoSegment *segment; /* segment level: the owner */
  int32_t level;       /* GEO_LEVEL_... */
  int32_t group;       /* surface level: the owner is a group (children are surfaces) */
  uint32_t leafLimit;  /* T */
  int32_t perPoly;     /* segment level: corner entries per polygon */
};

inline void *Next(void *p) { return *(void **)p; }
inline void SetNext(void *p, void *next) { *(void **)p = next; }

template <int L>
inline const float *PrimBox(const Level &lv, void *p) {
  if (L == GEO_LEVEL_SEGMENT)
    return ((GeoPoly *)p)->box;
  void *object = ((GeoItem *)p)->object;
  if (L == GEO_LEVEL_CACHE || lv.group)
    return ((GeoSurface *)object)->worldBox;
  return ((GeoSegment *)object)->box;
}

template <int L>
inline void PrimCentroid(const Level &lv, void *p, float c[4]) {
  if (L == GEO_LEVEL_SEGMENT) {
    const float *pc = ((GeoPoly *)p)->centroid;
    c[0] = pc[0], c[1] = pc[1], c[2] = pc[2], c[3] = 0.0f;
    return;
  }
  const float *b = PrimBox<L>(lv, p);
  for (int i = 0; i < 3; i++)
    c[i] = (b[i] + b[i + 3]) * 0.5f;
  c[3] = 0.0f;
}

/* The bin of a centroid coordinate: truncated, clamped to 0..7, NaN in bin 0. */
inline int BinOf(float c, float lo, float k) {
  const float f = (c - lo) * k;
  if (!(f > 0.0f))
    return 0;
  if (f >= 7.0f)
    return 7;
  return (int)f;
}

struct Bins {
  float lo[3], k[3];
  uint32_t n[3][8];
  Box box[3][8];
};

/* Scales of a centroid box; returns 0 when every axis is below the degenerate extent. */
inline void BinsInit(Bins &bins, const Box &c) {
  for (int a = 0; a < 3; a++) {
    const float e = c.hi[a] - c.lo[a];
    bins.lo[a] = c.lo[a];
    bins.k[a] = (double)e >= 1e-5 ? 7.99999f / e : 0.0f;
    for (int s = 0; s < 8; s++) {
      bins.n[a][s] = 0;
      BoxEmpty(bins.box[a][s]);
    }
  }
}

inline void BinsAdd(Bins &bins, const float *c, const float *box) {
  for (int a = 0; a < 3; a++) {
    const int b = BinOf(c[a], bins.lo[a], bins.k[a]);
    bins.n[a][b]++;
    BoxAdd(bins.box[a][b], box);
  }
}

/* The cheapest boundary over the bins: axis and cut position. */
void BinsBest(const Bins &bins, int *axis, float *pos) {
  float best = 1e24f;
  int ba = 0, bs = 0;
  for (int a = 0; a < 3; a++) {
    uint32_t rn[8];
    Box rb[8];
    rn[7] = bins.n[a][7];
    rb[7] = bins.box[a][7];
    for (int s = 6; s >= 1; s--) {
      rn[s] = rn[s + 1] + bins.n[a][s];
      rb[s] = rb[s + 1];
      BoxAddBox(rb[s], bins.box[a][s]);
    }
    uint32_t ln = 0;
    Box lb;
    BoxEmpty(lb);
    for (int s = 0; s < 7; s++) {
      ln += bins.n[a][s];
      BoxAddBox(lb, bins.box[a][s]);
      float cost = 0.0f;
      if (ln)
        cost += (float)ln * Half(lb);
      if (rn[s + 1])
        cost += (float)rn[s + 1] * Half(rb[s + 1]);
      if (cost < best) {
        best = cost;
        ba = a;
        bs = s;
      }
    }
  }
  *axis = ba;
  *pos = bins.k[ba] == 0.0f ? INFINITY : (float)(bs + 1) / bins.k[ba] + bins.lo[ba];
}

inline int MaxAxis(const Box &c, float e[3]) {
  for (int a = 0; a < 3; a++)
    e[a] = c.hi[a] - c.lo[a];
  FVector v;
  v.x = e[0], v.y = e[1], v.z = e[2];
  return AxisMaxExtentF(&v);
}

/* Gives back the primitives of a list: items, or polygons at the segment level. */
void FreePrims(const Level &lv, void *list) {
  if (!list)
    return;
  if (lv.level == GEO_LEVEL_SEGMENT)
    GeoPolyListFree(lv.cache, (GeoPoly *)list);
  else
    GeoItemListFree(lv.cache, (GeoItem *)list);
}

/* Gives back a finished subtree: its nodes and, above the segment level, its leaves' items. */
void FreeSubtree(const Level &lv, GeoMult *node) {
  for (int l = 0; l < 4; l++) {
    if (!node->child[l])
      continue;
    if (node->count[l] == 0)
      FreeSubtree(lv, (GeoMult *)node->child[l]);
    else if (lv.level != GEO_LEVEL_SEGMENT)
      GeoItemListFree(lv.cache, (GeoItem *)node->child[l]);
  }
  GeoMultFree(lv.cache, node);
}

/*
** The state a failing level gives back from: before its node is taken the
** whole list; after, its finished subtrees and the lists its lanes still
** hold (the lane being built is cleared first: that build gives back its own).
*/
struct Frame {
  const Level *lv;
  void *list;
  GeoMult *node;
  int32_t depthRaised;
};

void BuildFailed(void *p) {
  Frame *f = (Frame *)p;
  const Level &lv = *f->lv;
  if (f->depthRaised)
    lv.cache->buildDepth--;
  if (!f->node) {
    FreePrims(lv, f->list);
    return;
  }
  GeoMult *node = f->node;
  for (int l = 0; l < 4; l++) {
    if (!node->child[l])
      continue;
    if (node->count[l] == 0)
      FreeSubtree(lv, (GeoMult *)node->child[l]);
    else
      FreePrims(lv, node->child[l]);
  }
  GeoMultFree(lv.cache, node);
}

void FailedCheck(void) { DBLprintf(1, "#[fail] <%s>:%d %s %s\n", "rndr", (int)__LINE__, "", ""); }

/* Visiting order of the lanes for each ray octant from the three cut axes. */
void SetOrder(GeoMult *node, int aT, int aL, int aR) {
  for (int o = 0; o < 8; o++) {
    int p[4] = {0, 1, 2, 3};
    if (!(o & (4 >> aL)))
      p[0] = 1, p[1] = 0;
    if (!(o & (4 >> aR)))
      p[2] = 3, p[3] = 2;
    if (!(o & (4 >> aT))) {
      const int a = p[0], b = p[1];
      p[0] = p[2], p[1] = p[3], p[2] = a, p[3] = b;
    }
    node->order[o] = (uint8_t)(p[0] | p[1] << 2 | p[2] << 4 | p[3] << 6);
  }
}

void Statistics(const Level &lv, const GeoMult *node, int32_t depth) {
  GeoCache *c = lv.cache;
  int32_t *mn, *mx, *dm;
  if (lv.level == GEO_LEVEL_CACHE)
    mn = &c->cacheLeafMin, mx = &c->cacheLeafMax, dm = &c->cacheDepthMax;
  else if (lv.level == GEO_LEVEL_SURFACE)
    mn = &c->surfaceLeafMin, mx = &c->surfaceLeafMax, dm = &c->surfaceDepthMax;
  else
    mn = &c->segmentLeafMin, mx = &c->segmentLeafMax, dm = &c->segmentDepthMax;
  MTLock lock = lv.level == GEO_LEVEL_SEGMENT ? RenderLock() : NULL;
  if (lock)
    MTLockLock(lock);
  for (int l = 0; l < 4; l++) {
    const int32_t n = node->count[l];
    if (n == 0)
      continue;
    if (n < *mn)
      *mn = n;
    if (n > *mx)
      *mx = n;
  }
  if (depth > *dm)
    *dm = depth;
  if (lock)
    MTLockUnlock(lock);
}

struct Cuts {
  int aT, aL, aR;
  float pT, pL, pR;
};

/* The lane of a primitive: the top cut picks the half, the half's cut the lane. */
template <int L>
inline int LaneOf(const Level &lv, void *p, const Cuts &k) {
  float c[4];
  PrimCentroid<L>(lv, p, c);
  if (c[k.aT] < k.pT)
    return c[k.aL] < k.pL ? 0 : 1;
  return c[k.aR] < k.pR ? 2 : 3;
}

template <int L>
void *Build(const Level &lv, void *P, uint16_t *countSlot, int32_t depth) {
  GeoCache *cache = lv.cache;
  if (L == GEO_LEVEL_SEGMENT && GeoBuildAborted(cache) &&
      !(lv.segment->surface->flags1 & GEOf1_MERGED)) {
    GeoPolyListFree(cache, (GeoPoly *)P);
    return NULL;
  }
  Frame fr = {&lv, P, NULL, 0};
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CkptArm1(0, BuildFailed, &fr);
  if (L != GEO_LEVEL_SEGMENT) {
    depth = ++cache->buildDepth;
    fr.depthRaised = 1;
  }
  GeoMult *node = GeoMultAlloc(cache);
  fr.node = node;

  /* Bounds of the boxes and of the centroids. */
  uint32_t n = 0;
  Box B, C;
  BoxEmpty(B);
  BoxEmpty(C);
  float c[4];
  for (void *p = P; p; p = Next(p)) {
    PrimCentroid<L>(lv, p, c);
    BoxAdd(B, PrimBox<L>(lv, p));
    BoxAddPoint(C, c);
    n++;
  }
  if (L == GEO_LEVEL_SEGMENT && depth <= 1 && (int64_t)n != lv.segment->nPols)
    FailedCheck();
  const float hB = Half(B);

  /* The three cuts. */
  int aT = 0, aL = 0, aR = 0;
  float pT = 0.0f, pL = 0.0f, pR = 0.0f;
  float e[3];
  int a = MaxAxis(C, e);
  if ((double)e[a] >= 1e-5) {
    Bins bins;
    BinsInit(bins, C);
    for (void *p = P; p; p = Next(p)) {
      PrimCentroid<L>(lv, p, c);
      BinsAdd(bins, c, PrimBox<L>(lv, p));
    }
    BinsBest(bins, &aT, &pT);
    Box CL, CR;
    BoxEmpty(CL);
    BoxEmpty(CR);
    for (void *p = P; p; p = Next(p)) {
      PrimCentroid<L>(lv, p, c);
      BoxAddPoint(c[aT] < pT ? CL : CR, c);
    }
    float eL[3], eR[3];
    const int xL = MaxAxis(CL, eL), xR = MaxAxis(CR, eR);
    const bool binL = (double)eL[xL] >= 1e-5, binR = (double)eR[xR] >= 1e-5;
    aL = xL, pL = (float)((double)CL.lo[xL] + 0.5 * (double)eL[xL]);
    aR = xR, pR = (float)((double)CR.lo[xR] + 0.5 * (double)eR[xR]);
    if (binL || binR) {
      Bins bl, br;
      if (binL)
        BinsInit(bl, CL);
      if (binR)
        BinsInit(br, CR);
      for (void *p = P; p; p = Next(p)) {
        PrimCentroid<L>(lv, p, c);
        if (c[aT] < pT) {
          if (binL)
            BinsAdd(bl, c, PrimBox<L>(lv, p));
        } else if (binR) {
          BinsAdd(br, c, PrimBox<L>(lv, p));
        }
      }
      if (binL)
        BinsBest(bl, &aL, &pL);
      if (binR)
        BinsBest(br, &aR, &pR);
    }
  }

  /* Lanes: boxes and exact counts; by list order when a leaf would be too large. */
  const Cuts cut = {aT, aL, aR, pT, pL, pR};
  int byOrder = 0;
  uint32_t cnt[4];
  Box lb[4];
  for (;;) {
    for (int l = 0; l < 4; l++)
      cnt[l] = 0, BoxEmpty(lb[l]);
    uint32_t i = 0;
    for (void *p = P; p; p = Next(p), i++) {
      const int l = byOrder ? (int)((uint64_t)i * 4 / n) : LaneOf<L>(lv, p, cut);
      cnt[l]++;
      BoxAdd(lb[l], PrimBox<L>(lv, p));
    }
    if (depth <= 1 || byOrder)
      break;
    float split = (float)traversalCost * hB;
    for (int l = 0; l < 4; l++)
      if (cnt[l])
        split += (float)cnt[l] * Half(lb[l]);
    if (split < (float)n * hB)
      break;
    if (n <= kCountMax) {
      /* No split pays: the lane stays a leaf in the caller. */
      GeoMultFree(cache, node);
      if (L != GEO_LEVEL_SEGMENT)
        cache->buildDepth--;
      CkptEnd();
      return P;
    }
    byOrder = 1;
  }

  /* Split: each lane lists its primitives in the reverse of their order in P. */
  *countSlot = 0;
  {
    uint32_t i = 0;
    void *p = P;
    while (p) {
      void *next = Next(p);
      const int l = byOrder ? (int)((uint64_t)i * 4 / n) : LaneOf<L>(lv, p, cut);
      SetNext(p, node->child[l]);
      node->child[l] = p;
      p = next;
      i++;
    }
  }
  for (int l = 0; l < 4; l++) {
    node->minX[l] = lb[l].lo[0], node->minY[l] = lb[l].lo[1], node->minZ[l] = lb[l].lo[2];
    node->maxX[l] = lb[l].hi[0], node->maxY[l] = lb[l].hi[1], node->maxZ[l] = lb[l].hi[2];
    node->count[l] = (uint16_t)(cnt[l] > kCountMax ? kCountMax : cnt[l]);
  }

  /* Children; no node below depth 21. */
  for (int l = 0; l < 4; l++) {
    if (cnt[l] <= lv.leafLimit)
      continue;
    if (depth >= 21) {
      if (cnt[l] > kCountMax)
        FailedCheck();
      continue;
    }
    void *list = node->child[l];
    node->child[l] = NULL; /* the lane's build gives its list back if it fails */
    void *r = Build<L>(lv, list, &node->count[l], depth + 1);
    node->child[l] = r;
    if (!r)
      node->count[l] = 0;
  }

  if (L == GEO_LEVEL_SEGMENT) {
    GeoSegment *g = lv.segment;
    for (int l = 0; l < 4; l++) {
      if (node->count[l] == 0)
        continue;
      GeoPoly *list = (GeoPoly *)node->child[l];
      GeoVert **out = g->corners + g->vrtIdx;
      node->child[l] = out;
      for (GeoPoly *q = list; q; q = q->next) {
        *out++ = q->v[0];
        *out++ = q->v[1];
        if (lv.perPoly == 3)
          *out++ = q->v[2];
      }
      g->vrtIdx = (int32_t)(out - g->corners);
      GeoPolyListFree(cache, list);
    }
  }

  if (byOrder)
    memset(node->order, 0xe4, sizeof node->order);
  else
    SetOrder(node, aT, aL, aR);
  Statistics(lv, node, depth);
  if (L != GEO_LEVEL_SEGMENT)
    cache->buildDepth--;
  CkptEnd();
  return node;
}

void ChainNodes(GeoMult *node, GeoMult **head, int64_t *n) {
  for (int l = 0; l < 4; l++)
    if (node->count[l] == 0 && node->child[l])
      ChainNodes((GeoMult *)node->child[l], head, n);
  node->child[0] = *head;
  *head = node;
  (*n)++;
}

void PackNode(const GeoMult *node, GeoPackedNode *packed, void **table, uint32_t *nodes,
              uint32_t *leaves, GeoVert **corners) {
  GeoPackedNode *out = packed + *nodes;
  memcpy(out->minX, node->minX, sizeof(float) * 24);
  memcpy(out->count, node->count, sizeof out->count);
  memcpy(out->order, node->order, sizeof out->order);
  for (int l = 0; l < 4; l++) {
    if (node->count[l] == 0)
      continue;
    if (!table) {
      out->child[l] = (uint32_t)((GeoVert **)node->child[l] - corners);
      continue;
    }
    out->child[l] = *leaves;
    for (GeoItem *it = (GeoItem *)node->child[l]; it; it = it->next)
      table[(*leaves)++] = it->object;
  }
  (*nodes)++;
  for (int l = 0; l < 4; l++) {
    if (node->count[l] != 0)
      continue;
    out->child[l] = *nodes;
    if (node->child[l])
      PackNode((const GeoMult *)node->child[l], packed, table, nodes, leaves, corners);
  }
}

} // namespace

void *GeoBoxTreeBuild(int32_t level, void *owner, void *list, uint16_t *countSlot, int32_t depth) {
  Level lv;
  memset(&lv, 0, sizeof lv);
  lv.level = level;
  switch (level) {
  case GEO_LEVEL_CACHE:
    lv.cache = (GeoCache *)owner;
    lv.leafLimit = 1;
    return Build<GEO_LEVEL_CACHE>(lv, list, countSlot, 0);
  case GEO_LEVEL_SURFACE:
    lv.cache = ((GeoSurface *)owner)->cache;
    lv.group = (GeoFlags5((GeoSurface *)owner) & GEOf5_GROUP) != 0;
    lv.leafLimit = 3;
    return Build<GEO_LEVEL_SURFACE>(lv, list, countSlot, 0);
  default: {
    GeoSegment *g = (GeoSegment *)owner;
    const int vpp = GeoSegFlags(g) & GEOSf_VERTS_PER_POLY;
    lv.segment = g;
    lv.cache = g->surface->cache;
    lv.leafLimit = vpp == 2 ? 2 : 4;
    lv.perPoly = GeoCornersPerPoly(vpp);
    return Build<GEO_LEVEL_SEGMENT>(lv, list, countSlot, depth);
  }
  }
}

void GeoBoxTreePack(const GeoMult *root, GeoPackedNode *packed, void **leafTable,
                    uint32_t *nodeCounter, uint32_t *leafCounter, GeoVert **corners) {
  uint32_t unused = 0;
  PackNode(root, packed, leafTable, nodeCounter, leafCounter ? leafCounter : &unused, corners);
}

uint32_t GeoBoxTreeCount(const GeoMult *root) {
  if (!root)
    return 0;
  uint32_t n = 1;
  for (int l = 0; l < 4; l++)
    if (root->count[l] == 0 && root->child[l])
      n += GeoBoxTreeCount((const GeoMult *)root->child[l]);
  return n;
}

void GeoBoxTreeFree(GeoCache *cache, GeoMult *root) {
  if (!root)
    return;
  GeoSlotFor(cache); /* claimed before the lock: later look-ups raise nothing */
  GeoCacheLock();
  Level lv;
  memset(&lv, 0, sizeof lv);
  lv.cache = cache;
  lv.level = GEO_LEVEL_CACHE;
  FreeSubtree(lv, root);
  GeoCacheUnlock();
}

void GeoSegmentTreeFree(GeoCache *cache, GeoMult *root) {
  if (!root)
    return;
  GeoAllocSlot *slot = GeoSlotFor(cache);
  /* Only the shared slot needs the lock: a thread's own slot is its alone. */
  const int shared = slot == &cache->sharedSlot;
  if (shared)
    GeoCacheLock();
  int64_t n = 0;
  GeoMult *head = slot->freeNodes;
  ChainNodes(root, &head, &n);
  slot->freeNodes = head;
  __atomic_fetch_sub(&cache->nNodes, (int32_t)n, __ATOMIC_RELAXED);
  __atomic_fetch_sub(&cache->nodeBytes, n * (int64_t)sizeof(GeoMult), __ATOMIC_RELAXED);
  if (shared)
    GeoCacheUnlock();
}
