// Test support: a render geometry cache built by hand for the ray walkers:
// surfaces of triangles cut into segments of nearby triangles (runs or
// octree cells of their Morton order), each segment's hierarchy and corner
// table (with its leaf block) made by the cache's own builder, the surface
// and cache levels over them, in the packed (flat) or the build (linked)
// form; instances of surfaces with their transforms.  Used by the
// tests and the benchmarks alike.  Needs the checkpoint frames set up.
#ifndef TALMOR_TESTS_TRACESCENE_H
#define TALMOR_TESTS_TRACESCENE_H

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <utility>
#include <vector>

#include <brevik/heap.h>
#include <brevik/matrix.h>

#include "../../raytrace/raytrace_private.h"
#include "../../raytrace/raywalk.h"
#include "talmor/rndjob.h"

// A query InitTraceQuery made, taken for the next ray as the render's own
// set-up takes its query: only what that set-up writes per ray (origin,
// direction, inverse, slabs, octant, tNear, tFar, flags, the hit's
// surface) is written; the rest stays as the earlier trace left it.  For
// benchmarks of scenes without instances, so that a ray's cost is not
// that of clearing the whole query.
inline void RetraceQuery(TraceRay *q, const float o[3], const float d[3], uint32_t flags,
                         float tFar = 1e16f) {
  for (int k = 0; k < 3; k++) {
    q->origin[k] = q->worldOrigin[k] = o[k];
    q->worldDirection[k] = (double)d[k];
  }
  raywalk::SetDirection(q, q->worldDirection);
  q->tNear = 1e-4f;
  q->tFar = tFar;
  q->flags = flags;
  q->outerSurface = nullptr;
  q->hit.surface = nullptr;
}

// A world ray's query as the traversal takes it: origin, direction (zero
// components replaced), inverse, slab indices and octant, tNear 1e-4,
// everything else cleared but the matrices, which the render does not set
// before a walk: they hold NaNs, so that a hit that took them unwritten
// shows.
inline void InitTraceQuery(TraceRay *q, const float o[3], const float d[3], uint32_t flags,
                           float tFar = 1e16f) {
  memset(q, 0, sizeof *q);
  RetraceQuery(q, o, d, flags, tFar);
  for (int i = 0; i < 3; i++)
    for (int j = 0; j < 3; j++)
      q->objectToWorld[i][j] = q->worldToObject[i][j] = NAN;
}

struct TraceScene {
  GeoCache cache;
  RenderSettings *settings;
  bool flat;
  std::vector<GeoSurface *> roots;     // the cache's root surfaces, in order
  std::vector<GeoSurface *> all;       // every surface made (targets of instances too)
  std::vector<GeoSegment *> segments;
  std::vector<std::vector<GeoVert>> verts;  // per surface
  std::vector<std::vector<uint32_t>> orders; // per surface: its triangle at each sorted place
  std::vector<void *> blocks;          // aligned blocks to free
  GeoPackedNode *topNodes = nullptr;
  GeoMult *topRoot = nullptr;
  std::vector<void *> topItems;

  explicit TraceScene(bool flatForm) : flat(flatForm) {
    memset(&cache, 0, sizeof cache);
    cache.useSharedSlot = 1;
    settings = (RenderSettings *)calloc(1, sizeof(RenderSettings));
    settings->pixelAngle = 0.001f;
  }
  ~TraceScene() {
    for (GeoSegment *g : segments)
      GeoSegmentDropCorners(g);
    for (void *b : blocks)
      free(b);
    // The records of the cache's shared slot go with their blocks.
    for (void *b = cache.sharedSlot.blocks; b;) {
      void *next = ((void **)b)[0];
      FreeHeap(b, ((size_t *)b)[1]);
      b = next;
    }
    for (GeoSurface *s : all)
      free(s);
    free(settings);
  }
  TraceScene(const TraceScene &) = delete;
  TraceScene &operator=(const TraceScene &) = delete;

  static float *Still() {
    static float zero[3] = {0.0f, 0.0f, 0.0f};
    return zero;
  }
  static void Grow(float box[6], const float p[3]) {
    for (int k = 0; k < 3; k++) {
      box[k] = fminf(box[k], p[k]);
      box[k + 3] = fmaxf(box[k + 3], p[k]);
    }
  }
  static void Empty(float box[6]) {
    for (int k = 0; k < 3; k++)
      box[k] = GEO_EMPTY_MIN, box[k + 3] = GEO_EMPTY_MAX;
  }
  static uint32_t Spread(uint32_t x) {
    x &= 0x3ff;
    x = (x | (x << 16)) & 0x030000FF;
    x = (x | (x << 8)) & 0x0300F00F;
    x = (x | (x << 4)) & 0x030C30C3;
    x = (x | (x << 2)) & 0x09249249;
    return x;
  }

  GeoSurface *NewSurface() {
    GeoSurface *s = (GeoSurface *)calloc(1, sizeof(GeoSurface));
    s->cache = &cache;
    s->frame = settings;
    s->flags1 = GEOf1_TWO_SIDED;
    s->flags2 = GEOf2_VISIBILITY;
    // Light links as the cache's build leaves them (an empty exclude list):
    // every light reaches the surface and every light's shadow rays see it.
    s->flags3 = GEOf3_VISIBILITY | GEOf3_OPTION;
    Empty(s->worldBox);
    Empty(s->localBox);
    all.push_back(s);
    return s;
  }

  // A packed node array over a build tree, or a one-node tree over a list
  // the builder kept whole.
  GeoPackedNode *Pack(GeoMult **root, int level, void *owner, GeoItem *list, size_t n, void **leafTable) {
    uint16_t slot = (uint16_t)n;
    void *made = GeoBoxTreeBuild(level, owner, list, &slot, 0);
    if (slot != 0 || made == (void *)list) {
      GeoMult *m = (GeoMult *)aligned_alloc(16, sizeof(GeoMult));
      memset(m, 0, sizeof *m);
      blocks.push_back(m);
      for (int l = 0; l < 4; l++) {
        m->minX[l] = m->minY[l] = m->minZ[l] = GEO_EMPTY_MIN;
        m->maxX[l] = m->maxY[l] = m->maxZ[l] = GEO_EMPTY_MAX;
      }
      float box[6];
      Empty(box);
      for (GeoItem *it = list; it; it = it->next) {
        const float *b = level == GEO_LEVEL_CACHE ? ((GeoSurface *)it->object)->worldBox
                                                  : ((GeoSegment *)it->object)->box;
        Grow(box, b), Grow(box, b + 3);
      }
      m->minX[0] = box[0], m->minY[0] = box[1], m->minZ[0] = box[2];
      m->maxX[0] = box[3], m->maxY[0] = box[4], m->maxZ[0] = box[5];
      m->child[0] = list;
      m->count[0] = (uint16_t)n;
      made = m;
    }
    *root = (GeoMult *)made;
    uint32_t count = GeoBoxTreeCount(*root);
    GeoPackedNode *packed = (GeoPackedNode *)aligned_alloc(64, count * sizeof(GeoPackedNode));
    blocks.push_back(packed);
    uint32_t w = 0, leaves = 0;
    GeoBoxTreePack(*root, packed, leafTable, &w, &leaves, nullptr);
    return packed;
  }

  // How a surface's triangles, in Morton order, are cut into segments:
  // runs of perSegment, or whole cells of the order's octree (the largest
  // cells of at most perSegment triangles, by centroid), as a mesh's
  // sampler sends whole subtrees of its octree.
  enum class Cut { kRuns, kCells };

  // The [first, end) ranges of the sorted keys that are cells of at most
  // most entries, from the cell of the keys below bit `shift` up; a cell
  // of one key that is still too full is cut in runs.
  static void Cells(const std::vector<uint32_t> &keys, size_t first, size_t end, int shift, size_t most,
                    std::vector<std::pair<size_t, size_t>> *out) {
    if (end - first <= most) {
      out->emplace_back(first, end);
      return;
    }
    if (shift == 0) {
      for (; first < end; first += most)
        out->emplace_back(first, std::min(first + most, end));
      return;
    }
    shift -= 3;
    while (first < end) {
      const uint32_t cell = keys[first] >> shift;
      size_t last = first + 1;
      while (last < end && keys[last] >> shift == cell)
        last++;
      Cells(keys, first, last, shift, most, out);
      first = last;
    }
  }

  // A surface of n triangles (9 floats each, in its own space), cut into
  // segments of at most perSegment triangles as cut says.
  GeoSurface *AddSurface(const float *tri, size_t n, size_t perSegment, bool root = true, Cut cut = Cut::kRuns) {
    GeoSurface *s = NewSurface();
    verts.emplace_back(3 * n);
    std::vector<GeoVert> &v = verts.back();
    std::vector<uint32_t> order(n);
    float box[6];
    Empty(box);
    for (size_t i = 0; i < 3 * n; i++)
      Grow(box, tri + 3 * i);
    std::vector<uint32_t> key(n);
    for (size_t i = 0; i < n; i++) {
      uint32_t c[3];
      for (int k = 0; k < 3; k++) {
        float m = (tri[9 * i + k] + tri[9 * i + 3 + k] + tri[9 * i + 6 + k]) / 3.0f;
        float span = box[k + 3] - box[k];
        c[k] = span > 0 ? (uint32_t)(1023.0f * (m - box[k]) / span) : 0;
      }
      key[i] = Spread(c[0]) << 2 | Spread(c[1]) << 1 | Spread(c[2]);
      order[i] = (uint32_t)i;
    }
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return key[a] < key[b]; });
    orders.push_back(order);
    std::vector<std::pair<size_t, size_t>> parts;
    if (cut == Cut::kCells) {
      std::vector<uint32_t> sorted(n);
      for (size_t i = 0; i < n; i++)
        sorted[i] = key[order[i]];
      Cells(sorted, 0, n, 30, perSegment, &parts);
    } else {
      for (size_t first = 0; first < n; first += perSegment)
        parts.emplace_back(first, std::min(first + perSegment, n));
    }
    for (size_t i = 0; i < n; i++)
      for (int c = 0; c < 3; c++) {
        GeoVert &x = v[3 * i + c];
        memset(&x, 0, sizeof x);
        memcpy(x.pos, tri + 9 * order[i] + 3 * c, 3 * sizeof(float));
        x.motion = Still();
      }
    GeoItem *items = nullptr, **tail = &items;
    GeoSegment *prev = nullptr;
    size_t nSegs = 0;
    for (const auto &[first, end] : parts) {
      size_t m = end - first;
      GeoSegment *g = (GeoSegment *)aligned_alloc(16, sizeof(GeoSegment));
      memset(g, 0, sizeof *g);
      blocks.push_back(g);
      segments.push_back(g);
      g->surface = s;
      g->flags = 3 | GEOSf_DISPLACED | GEOSf_FUR_DONE;
      g->nPols = (int32_t)m;
      GeoSegmentAllocCorners(g);
      Empty(g->box);
      GeoPoly *polys = nullptr, **pt = &polys;
      for (size_t i = first; i < first + m; i++) {
        GeoPoly *p = GeoPolyAlloc(&cache);
        Empty(p->box);
        for (int c = 0; c < 3; c++) {
          p->v[c] = &v[3 * i + c];
          Grow(p->box, v[3 * i + c].pos);
        }
        for (int k = 0; k < 3; k++)
          p->centroid[k] = 0.5f * (p->box[k] + p->box[k + 3]);
        Grow(g->box, p->box), Grow(g->box, p->box + 3);
        *pt = p;
        pt = &p->next;
      }
      for (int k = 0; k < 3; k++)
        g->boxMin4[k] = g->box[k], g->boxMax4[k] = g->box[k + 3];
      uint16_t slot = 1;
      GeoMult *tree = (GeoMult *)GeoBoxTreeBuild(GEO_LEVEL_SEGMENT, g, polys, &slot, 1);
      if (flat) {
        uint32_t count = GeoBoxTreeCount(tree);
        GeoPackedNode *packed = (GeoPackedNode *)aligned_alloc(64, count * sizeof(GeoPackedNode));
        blocks.push_back(packed);
        uint32_t w = 0;
        GeoBoxTreePack(tree, packed, nullptr, &w, nullptr, g->corners);
        g->packedNodes = packed;
      } else {
        g->rootNode = tree;
      }
      GeoSegmentFillLeafBlock(g);
      if (prev)
        prev->next = g;
      else
        s->segments = g;
      prev = g;
      Grow(s->localBox, g->box), Grow(s->localBox, g->box + 3);
      GeoItem *it = GeoItemAlloc(&cache);
      it->object = g;
      *tail = it;
      tail = &it->next;
      nSegs++;
    }
    memcpy(s->worldBox, s->localBox, sizeof s->worldBox);
    s->nSegs = (int32_t)nSegs;
    void **table = (void **)calloc(nSegs, sizeof(void *));
    blocks.push_back(table);
    GeoMult *tree;
    GeoPackedNode *packed = Pack(&tree, GEO_LEVEL_SURFACE, s, items, nSegs, table);
    if (flat) {
      GeoSurfaceMarkSole(s, packed);
      s->packedNodes = packed;
      s->packedSegments = table;
    } else {
      s->rootNode = tree;
    }
    if (root)
      roots.push_back(s);
    return s;
  }

  // An instance of target placed by x -> m x + t (m's columns its axes).
  GeoSurface *AddInstance(GeoSurface *target, const double m[3][3], const float t[3]) {
    GeoSurface *s = NewSurface();
    s->master = target;
    s->flags0 = GEOf0_HAS_XFRM | GEOf0_INSTANCED;
    memcpy(s->xfrm0.m, m, sizeof s->xfrm0.m);
    MatrixInvert(&s->invXfrm0, &s->xfrm0);
    s->xfrm1 = s->xfrm0, s->invXfrm1 = s->invXfrm0;
    memcpy(s->pos0, t, sizeof s->pos0);
    memcpy(s->pos1, t, sizeof s->pos1);
    for (int k = 0; k < 3; k++) {
      s->scale0[k] = s->scale1[k] = sqrt(m[0][k] * m[0][k] + m[1][k] * m[1][k] + m[2][k] * m[2][k]);
      const double *r = s->invXfrm0.m[k];
      s->invScale0[k] = s->invScale1[k] = sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
    }
    const float *b = target->localBox;
    for (int c = 0; c < 8; c++) {
      float p[3], w[3];
      for (int k = 0; k < 3; k++)
        p[k] = (c >> k) & 1 ? b[k + 3] : b[k];
      for (int i = 0; i < 3; i++)
        w[i] = (float)(m[i][0] * p[0] + m[i][1] * p[1] + m[i][2] * p[2] + t[i]);
      Grow(s->worldBox, w);
    }
    for (int k = 0; k < 3; k++)  // a little room for the rounding of the transform
      s->worldBox[k] -= 1e-4f, s->worldBox[k + 3] += 1e-4f;
    memcpy(s->localBox, target->localBox, sizeof s->localBox);
    roots.push_back(s);
    return s;
  }

  // The cache level over the root surfaces.
  void Finish() {
    GeoItem *items = nullptr, **tail = &items;
    for (GeoSurface *s : roots) {
      GeoItem *it = GeoItemAlloc(&cache);
      it->object = s;
      *tail = it;
      tail = &it->next;
    }
    topItems.assign(roots.size(), nullptr);
    topNodes = Pack(&topRoot, GEO_LEVEL_CACHE, &cache, items, roots.size(), topItems.data());
    if (flat) {
      GeoCacheMarkSole(&cache, topNodes);
      cache.packedNodes = topNodes;
      cache.packedSurfaces = (GeoSurface **)topItems.data();
    } else {
      cache.rootNode = topRoot;
    }
  }

  // Every vertex takes the normal of its triangle, turned away from the point inside.
  void FaceNormals(const float inside[3]) {
    for (std::vector<GeoVert> &v : verts)
      for (size_t t = 0; t + 2 < v.size(); t += 3) {
        float e1[3], e2[3], n[3], c[3], len = 0, side = 0;
        for (int k = 0; k < 3; k++) {
          e1[k] = v[t + 1].pos[k] - v[t].pos[k];
          e2[k] = v[t + 2].pos[k] - v[t].pos[k];
          c[k] = (v[t].pos[k] + v[t + 1].pos[k] + v[t + 2].pos[k]) / 3 - inside[k];
        }
        n[0] = e1[1] * e2[2] - e1[2] * e2[1], n[1] = e1[2] * e2[0] - e1[0] * e2[2], n[2] = e1[0] * e2[1] - e1[1] * e2[0];
        for (int k = 0; k < 3; k++)
          len += n[k] * n[k], side += n[k] * c[k];
        len = (side < 0 ? -1.0f : 1.0f) / sqrtf(len);
        for (int j = 0; j < 3; j++)
          for (int k = 0; k < 3; k++)
            v[t + j].normal[k] = n[k] * len;
      }
  }

  // The triangle (as given to AddSurface) that a hit's first vertex belongs to, or -1.
  int64_t Triangle(const GeoVert *v) const {
    for (size_t m = 0; m < verts.size(); m++)
      if (!verts[m].empty() && v >= verts[m].data() && v < verts[m].data() + verts[m].size())
        return orders[m][(size_t)(v - verts[m].data()) / 3];
    return -1;
  }

  // Traces one world ray; the query is left for the caller to inspect.
  int32_t Trace(TraceRay *q, const float o[3], const float d[3], uint32_t flags, float tFar = 1e16f) {
    InitTraceQuery(q, o, d, flags, tFar);
    return Walk(q);
  }
  // The same with a query a Trace made before (RetraceQuery).
  int32_t Retrace(TraceRay *q, const float o[3], const float d[3], uint32_t flags, float tFar = 1e16f) {
    RetraceQuery(q, o, d, flags, tFar);
    return Walk(q);
  }
  int32_t Walk(TraceRay *q) {
    return flat ? RayTraceCacheFlat(q, &cache, topNodes)
                : RayTraceSurfacesLinked(q, topRoot);
  }
};

// A bucket with its 128 level vectors over a finished scene's cache (its
// hierarchy handed to the cache in the flat form), an empty light cache
// and an empty volume cache; no ray in flight.  Create raises what making
// the vectors raises (Destroy then releases what was made); Destroy raises
// what releasing them raises.
struct TraceBucket {
  LgtCache lights{};
  VolCache volumes{};
  Bucket *b = nullptr;
  void Create(TraceScene &scene) {
    scene.cache.packedNodes = scene.topNodes;
    scene.cache.packedSurfaces = (GeoSurface **)scene.topItems.data();
    scene.settings->rayOffset = 1e-5f;
    b = new Bucket();
    b->settings = scene.settings;
    b->geometryCache = &scene.cache;
    b->lightCache = &lights;
    b->volumeCache = &volumes;
    BucketCreateSampleVectors(b);
    b->rayDepth = -1;
  }
  void Destroy() {
    if (!b)
      return;
    Bucket *gone = b;
    b = nullptr;
    BucketDestroySampleVectors(gone);
    delete gone;
  }
};

#endif
