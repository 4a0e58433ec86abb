/*
** Single-ray traversal of the render geometry cache: the surface level
** (filters, instance transforms with motion, coarse twins, building on
** first use, proxy surfaces walked again at surface level), the segment
** level (building segments on first use, the kernel choice) and the
** primitive level, over both hierarchy forms.
**
** Inner nodes test their four child boxes at once (SSE2, single precision,
** boxes as stored): entry = max(0, t1...), exit = min(far, t2...) in that
** operand order, hit when entry <= exit.  Children are pushed in the
** builder's order for the ray's octant, so the child in bits 1-0 is
** walked first; an entry whose box begins beyond a hit found since it was
** pushed is dropped when popped.  Each walk keeps a stack of 64 entries; the builder caps
** a hierarchy's depth so that its pending entries fit (debug builds assert
** it).  Hierarchy pointers are read with acquire loads: the builders
** publish them with release stores.
*/
#include <assert.h>
#include <emmintrin.h>
#include <math.h>
#include <string.h>

#include <brevik/matrix.h>
#include <brevik/vector.h>

#include "talmor/rndr.h"
#include "talmor/shdr.h"
#include "raytrace_private.h"

namespace {

const int kStack = 64;

/* The medium index of a surface's material.  Not yet complete: surfaces
   carry no medium index yet, so every one counts as vacuum. */
const float kSurfaceMedium = 1.0f;

template <class T>
inline T *Acquire(T *const *p) {
  return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}

/* The lanes of a node the ray enters: bit l for child l, with the entry
   distance of each lane. */
template <class N>
inline int NodeLanes(const N *n, const TraceRay *r, float entries[4]) {
  const float *planes = n->minX; /* six groups of four: minX .. maxZ */
  const uint8_t *s = r->slabIndex;
  __m128 entry = _mm_setzero_ps(), exit = _mm_set1_ps(r->tFar);
  for (int k = 0; k < 3; k++) {
    __m128 o = _mm_set1_ps(r->origin[k]), inv = _mm_set1_ps(r->inverseDirection[k]);
    __m128 t1 = _mm_mul_ps(_mm_sub_ps(_mm_load_ps(planes + 4 * s[2 * k]), o), inv);
    __m128 t2 = _mm_mul_ps(_mm_sub_ps(_mm_load_ps(planes + 4 * s[2 * k + 1]), o), inv);
    entry = _mm_max_ps(entry, t1);
    exit = _mm_min_ps(exit, t2);
  }
  _mm_storeu_ps(entries, entry);
  return _mm_movemask_ps(_mm_cmple_ps(entry, exit));
}

/* The box test of a surface or segment: no clamp at 0, entry < far and
   exit > near, both strict.  A surface's boxes may be refreshed by another
   thread's validation meanwhile: each float is loaded whole. */
inline int BoxHit(const float box[6], const TraceRay *r) {
  const uint8_t *s = r->slabIndex;
  float lo = -INFINITY, hi = INFINITY;
  for (int k = 0; k < 3; k++) {
    float t1 = (GeoBoxLoad(box, s[2 * k]) - r->origin[k]) * r->inverseDirection[k];
    float t2 = (GeoBoxLoad(box, s[2 * k + 1]) - r->origin[k]) * r->inverseDirection[k];
    if (!(t1 <= hi && lo <= t2))
      return 0;
    lo = t1 > lo ? t1 : lo;
    hi = t2 < hi ? t2 : hi;
  }
  return lo < r->tFar && hi > r->tNear;
}

/* Slab indices and octant from the query's direction. */
inline void SetSlabs(TraceRay *r) {
  uint16_t octant = 0;
  for (int k = 0; k < 3; k++) {
    int positive = r->direction[k] >= 0.0;
    r->slabIndex[2 * k] = (uint8_t)(positive ? k : k + 3);
    r->slabIndex[2 * k + 1] = (uint8_t)(positive ? k + 3 : k);
    octant = (uint16_t)(octant | (positive ? 4 >> k : 0));
  }
  r->octant = octant;
}

inline void Identity(double m[3][3]) {
  for (int i = 0; i < 3; i++)
    for (int j = 0; j < 3; j++)
      m[i][j] = i == j ? 1.0 : 0.0;
}

/* ---- Generic four-wide walk -------------------------------------------------------------- */

/* A stack entry: the child's reference and count, and the distance at
   which the ray enters its box, so that an entry a nearer hit has passed
   since it was pushed is dropped unwalked. */
struct FlatEntry {
  uint32_t ref, count;
  float entry;
};
struct LinkEntry {
  void *ref;
  uint32_t count;
  float entry;
};

/* Pushes the entered children of a node in its order for the octant. */
template <class N, class E, class Ref>
inline int PushLanes(const N *n, const TraceRay *r, E *stack, int sp, Ref ref) {
  float entries[4];
  int mask = NodeLanes(n, r, entries);
  if (!mask)
    return sp;
  uint8_t ord = n->order[r->octant & 7];
  for (int f = 3; f >= 0; f--) {
    int l = (ord >> (2 * f)) & 3;
    if (mask & (1 << l)) {
      assert(sp < kStack && "hierarchy deeper than the traversal stack");
      stack[sp].ref = ref(n, l);
      stack[sp].count = n->count[l];
      stack[sp].entry = entries[l];
      sp++;
    }
  }
  return sp;
}

/* Walks a flat hierarchy: leaf(first, count) returns 1 to end the walk. */
template <class Leaf>
inline int32_t WalkFlat(const TraceRay *r, const GeoPackedNode *nodes, Leaf leaf) {
  FlatEntry stack[kStack];
  int sp = 1;
  stack[0].ref = 0, stack[0].count = 0, stack[0].entry = 0.0f;
  while (sp > 0) {
    FlatEntry e = stack[--sp];
    if (e.entry > r->tFar)
      continue;
    if (e.count) {
      if (leaf(e.ref, e.count))
        return 1;
      continue;
    }
    sp = PushLanes(nodes + e.ref, r, stack, sp, [](const GeoPackedNode *n, int l) { return n->child[l]; });
  }
  return 0;
}

/* Walks a linked hierarchy: leaf(pointer, count) returns 1 to end the walk. */
template <class Leaf>
inline int32_t WalkLinked(const TraceRay *r, const GeoMult *root, Leaf leaf) {
  LinkEntry stack[kStack];
  int sp = 1;
  stack[0].ref = (void *)root, stack[0].count = 0, stack[0].entry = 0.0f;
  while (sp > 0) {
    LinkEntry e = stack[--sp];
    if (e.entry > r->tFar)
      continue;
    if (e.count) {
      if (leaf(e.ref, e.count))
        return 1;
      continue;
    }
    if (!e.ref)
      continue;
    sp = PushLanes((const GeoMult *)e.ref, r, stack, sp, [](const GeoMult *n, int l) { return n->child[l]; });
  }
  return 0;
}

/* ---- The segment level ------------------------------------------------------------------ */

int32_t SegmentVisit(TraceRay *r, GeoSegment *g);

/* The surface visit shared by the three surface-level members. */
int32_t SurfaceVisit(TraceRay *r, GeoSurface *s);

}  // namespace

/* RayChooseKernel: see raytrace_private.h. */
RayKernel RayChooseKernel(const TraceRay *r, const GeoSurface *s, const GeoSegment *g) {
  if (s->flags4 & GEOf4_UV_GEO_SRF)
    return RayKernelUVTriangle;
  const RenderSettings *rs = s->frame;
  int moving = !(r->time == 0.0f);
  int clipped = ((s->flags4 & GEOf4_CLIP_SHADER) && s->stencilSlice && rs && rs->clipMaps) ||
                ((s->flags4 & GEOf4_CLIPPED) && rs && rs->clipUsed);
  if ((GeoSegFlags(g) & GEOSf_VERTS_PER_POLY) != 3) {
    if (clipped)
      return moving ? RayKernelStrandClippedMoving : RayKernelStrandClipped;
    return moving ? RayKernelStrandMoving : RayKernelStrand;
  }
  int oneSided = !(s->flags1 & GEOf1_TWO_SIDED) && !(rs && rs->twoSidedOverride) &&
                 (!(r->flags & RAYf_TWOSIDED) ||
                  ((r->flags & (RAYf_REFLECTION | RAYf_REFRACTION)) && s != r->originSurface &&
                   (!(s->flags4 & GEOf4_TRANSPARENT) || kSurfaceMedium != r->mediumIndex)));
  if (clipped) {
    if (oneSided)
      return moving ? RayKernelTriangleOneSidedClippedMoving : RayKernelTriangleOneSidedClipped;
    return moving ? RayKernelTriangleClippedMoving : RayKernelTriangleClipped;
  }
  if (oneSided)
    return moving ? RayKernelTriangleOneSidedMoving : RayKernelTriangleOneSided;
  return moving ? RayKernelTriangleMoving : RayKernelTriangle;
}

namespace {

int32_t SegmentVisit(TraceRay *r, GeoSegment *g) {
  if (!BoxHit(g->box, r))
    return 0;
  r->segment = g;
  GeoPackedNode *nodes = Acquire(&g->packedNodes);
  GeoMult *root = Acquire(&g->rootNode);
  if (!nodes && !root) {
    GeoSurface *s = r->surface;
    Bucket *b = r->bucket;
    int32_t worker = b ? b->workerIndex : 0;
    if (!(GeoSegFlags(g) & GEOSf_DISPLACED))
      GeoSegmentDisplace(g, s, b, worker);
    if (!(GeoSegFlags(g) & GEOSf_FUR_DONE))
      GeoSegmentGenerateFur(g, s, worker);
    GeoSegmentOptimize(g);
    nodes = Acquire(&g->packedNodes);
    root = Acquire(&g->rootNode);
    if ((!nodes && !root) || g->nPols == 0)
      return 0;
  }
  RayKernel kernel = RayChooseKernel(r, r->hitSurface ? r->hitSurface : r->surface, g);
  GeoVert **corners = g->corners;
  const int per = (GeoSegFlags(g) & GEOSf_VERTS_PER_POLY) == 3 ? 3 : 2;
  (void)per;
  if (nodes)
    return WalkFlat(r, nodes, [&](uint32_t first, uint32_t count) {
      return kernel(r, corners + first, (int32_t)count) != 0;
    });
  return WalkLinked(r, root, [&](void *first, uint32_t count) {
    return kernel(r, (GeoVert *const *)first, (int32_t)count) != 0;
  });
}

/* ---- The surface level ------------------------------------------------------------------ */

/* The visibility bits a ray's kind flags ask of a surface. */
inline int Visible(const GeoSurface *s, uint32_t f) {
  if ((f & RAYf_CAMERA) && !(s->flags2 & GEOf2_VIS_CAMERA))
    return 0;
  if ((f & RAYf_INDIRECT) && !(s->flags2 & GEOf2_VIS_INDIRECT))
    return 0;
  if ((f & RAYf_REFLECTION) && !(s->flags2 & GEOf2_VIS_REFLECTION))
    return 0;
  if ((f & RAYf_REFRACTION) && !(s->flags2 & GEOf2_VIS_REFRACTION))
    return 0;
  if ((f & RAYf_SUBSURFACE) && !(s->flags3 & GEOf3_VIS_SUBSURFACE))
    return 0;
  if ((f & RAYf_OCCLUSION) && !(s->flags3 & GEOf3_VIS_OCCLUSION))
    return 0;
  if ((f & RAYf_SHADOW) && !(s->flags2 & GEOf2_VIS_SHADOW))
    return 0;
  return 1;
}

/* The coarse-twin rule: the twin of current, judged by the visited surface. */
inline GeoSurface *Coarse(const TraceRay *r, GeoSurface *current, const GeoSurface *visited) {
  GeoSurface *twin = current->coarseTwin;
  if (!twin)
    return current;
  if (r->coarsePathMark)
    return twin;
  const RenderSettings *rs = visited->frame;
  if (rs && (double)r->footprintSpread > 4.0 * (double)rs->pixelAngle && visited != r->originSurface)
    return twin;
  return current;
}

/* Hands the current surface to the walk that suits it. */
int32_t Dispatch(TraceRay *r, GeoSurface *s) {
  GeoPackedNode *nodes = Acquire(&s->packedNodes);
  if (GeoFlags5(s) & GEOf5_GROUP) {
    if (nodes)
      return RayTraceSurfacesFlat(r, nodes, (GeoSurface *const *)s->packedSegments);
    GeoMult *root = Acquire(&s->rootNode);
    return root ? RayTraceSurfacesLinked(r, root) : 0;
  }
  if (nodes)
    return RayTraceSegmentsFlat(r, nodes, (GeoSegment *const *)s->packedSegments);
  GeoMult *root = Acquire(&s->rootNode);
  if (root)
    return RayTraceSegmentsLinked(r, root);
  /* A surface whose few segments needed no hierarchy: their list. */
  for (GeoSegment *g = (GeoSegment *)s->segments; g; g = g->next)
    if (SegmentVisit(r, g))
      return 1;
  return 0;
}

int32_t SurfaceVisit(TraceRay *r, GeoSurface *s) {
  uint32_t f = r->flags;
  if ((f & RAYf_NOTPARENTSURF) && s == r->originSurface)
    return 0;
  if (r->bucket && s == r->bucket->excludedSurface)
    return 0;
  if (!Visible(s, f))
    return 0;
  if ((s->flags4 & GEOf4_BAKE_TARGET) && (f & RAYf_CAMERA))
    return 0;
  if (!BoxHit(s->worldBox, r))
    return 0;
  if ((f & RAYf_SHADOW) && r->bucket && r->bucket->shadowLight) {
    const void *light = r->bucket->shadowLight;
    if (!TestLightLink(s, light) || !TestSrfLink(s, light))
      return 0;
  }
  if (s->lightRef && r->originSurface) {
    if (!TestLightLink(r->originSurface, s->lightRef) || !TestSrfLink(r->originSurface, s->lightRef))
      return 0;
  }
  r->hitSurface = s;
  r->surface = s;
  if (!(s->flags0 & GEOf0_HAS_XFRM)) {
    Identity(r->objectToWorld);
    Identity(r->worldToObject);
    r->surface = Coarse(r, s, s);
    if (!GeoSurfaceValidate(r->surface))
      return 0;
    return Dispatch(r, r->surface);
  }

  /* An instance: position and matrices at the ray's time. */
  const float t = r->time;
  float p[3];
  for (int k = 0; k < 3; k++)
    p[k] = t != 0.0f ? s->pos0[k] + (s->pos1[k] - s->pos0[k]) * t : s->pos0[k];
  Matrix m, inv;
  if (!(s->flags0 & GEOf0_MOVING)) {
    m = s->xfrm0;
    inv = s->invXfrm0;
  } else {
    MatrixInterpolate(&m, &s->xfrm0, &s->xfrm1, (double)t);
    Vector axis[3];
    MatrixToXYZ(&m, &axis[0], &axis[1], &axis[2]);
    for (int k = 0; k < 3; k++)
      VSetLength(&axis[k], s->scale0[k] + (s->scale1[k] - s->scale0[k]) * (double)t);
    MatrixFromXYZ(&m, &axis[0], &axis[1], &axis[2]);
    MatrixInterpolate(&inv, &s->invXfrm0, &s->invXfrm1, (double)t);
    for (int k = 0; k < 3; k++) {
      Vector row = {inv.m[k][0], inv.m[k][1], inv.m[k][2]};
      VSetLength(&row, s->invScale0[k] + (s->invScale1[k] - s->invScale0[k]) * (double)t);
      inv.m[k][0] = row.x, inv.m[k][1] = row.y, inv.m[k][2] = row.z;
    }
  }
  memcpy(r->objectToWorld, m.m, sizeof m.m);
  memcpy(r->worldToObject, inv.m, sizeof inv.m);

  const int uv = (s->flags4 & GEOf4_UV_GEO_SRF) != 0;
  float savedOrigin[3], savedInverse[3];
  double savedDirection[3];
  if (!uv) {
    /* The query's own direction is saved and restored: under a cache that
       normalises directions it is not the world copy. */
    memcpy(savedOrigin, r->origin, sizeof savedOrigin);
    memcpy(savedInverse, r->inverseDirection, sizeof savedInverse);
    memcpy(savedDirection, r->direction, sizeof savedDirection);
    float rel[3] = {r->origin[0] - p[0], r->origin[1] - p[1], r->origin[2] - p[2]};
    for (int i = 0; i < 3; i++) {
      r->origin[i] = (float)(inv.m[i][0] * rel[0] + inv.m[i][1] * rel[1] + inv.m[i][2] * rel[2]);
      double d = inv.m[i][0] * savedDirection[0] + inv.m[i][1] * savedDirection[1] +
                 inv.m[i][2] * savedDirection[2];
      if (d == 0.0)
        d = RAY_ZERO_DIRECTION;
      r->direction[i] = d;
    }
    for (int i = 0; i < 3; i++)
      r->inverseDirection[i] = (float)(1.0 / r->direction[i]);
    SetSlabs(r);
  }
  GeoSurface *target = s->master;
  if (target) {
    r->outerSurface = s;
    r->surface = target;
  }
  r->surface = Coarse(r, r->surface, s);
  int32_t result = 0;
  if (BoxHit(r->surface->localBox, r) && GeoSurfaceValidate(r->surface))
    result = Dispatch(r, r->surface);
  if (result)
    return 1;
  if (!uv) {
    memcpy(r->origin, savedOrigin, sizeof savedOrigin);
    memcpy(r->direction, savedDirection, sizeof savedDirection);
    memcpy(r->inverseDirection, savedInverse, sizeof savedInverse);
    SetSlabs(r);
  }
  if (target) {
    r->surface = s;
    r->outerSurface = nullptr;
  }
  return 0;
}

}  // namespace

/* RayTraceSurfacesFlat: see raytrace_private.h. */
int32_t RayTraceSurfacesFlat(TraceRay *ray, const GeoPackedNode *nodes, GeoSurface *const *items) {
  return WalkFlat(ray, nodes, [&](uint32_t first, uint32_t count) {
    for (uint32_t i = 0; i < count; i++)
      if (SurfaceVisit(ray, items[first + i]))
        return true;
    return false;
  });
}

/* RayTraceSurfacesLinked: see raytrace_private.h. */
int32_t RayTraceSurfacesLinked(TraceRay *ray, const GeoMult *root) {
  return WalkLinked(ray, root, [&](void *head, uint32_t count) {
    (void)count;
    for (const GeoItem *it = (const GeoItem *)head; it; it = it->next)
      if (SurfaceVisit(ray, (GeoSurface *)it->object))
        return true;
    return false;
  });
}

/* RayTraceSurface: see raytrace_private.h. */
int32_t RayTraceSurface(TraceRay *ray, GeoSurface *surface) { return SurfaceVisit(ray, surface); }

/* RayTraceSegmentsFlat: see raytrace_private.h. */
int32_t RayTraceSegmentsFlat(TraceRay *ray, const GeoPackedNode *nodes, GeoSegment *const *items) {
  return WalkFlat(ray, nodes, [&](uint32_t first, uint32_t count) {
    for (uint32_t i = 0; i < count; i++)
      if (SegmentVisit(ray, items[first + i]))
        return true;
    return false;
  });
}

/* RayTraceSegmentsLinked: see raytrace_private.h. */
int32_t RayTraceSegmentsLinked(TraceRay *ray, const GeoMult *root) {
  return WalkLinked(ray, root, [&](void *head, uint32_t count) {
    (void)count;
    for (const GeoItem *it = (const GeoItem *)head; it; it = it->next)
      if (SegmentVisit(ray, (GeoSegment *)it->object))
        return true;
    return false;
  });
}

/* RayTraceSegment: see raytrace_private.h. */
int32_t RayTraceSegment(TraceRay *ray, GeoSegment *segment) { return SegmentVisit(ray, segment); }
