/*
** Single-ray traversal of the render geometry cache: the surface level
** (filters, instance transforms with motion, coarse twins, building on
** first use, proxy surfaces walked again at surface level), the segment
** level (building segments on first use, the kernel choice) and the
** primitive level, over both hierarchy forms.
**
** Inner nodes test their four child boxes at once (SSE2, single precision,
** boxes as stored): entry = max(near, t1...), exit = min(far, t2...),
** their operands paired (see PlaneLanes), hit when entry <= exit (see
** NodeLanesWithin).  The
** entered children are taken in the builder's order for the ray's octant
** (from bits 1-0 up): the first is walked at once, the others pushed; an
** entry whose box begins beyond a
** hit found since it was pushed is dropped when popped; a pushed child's
** node, or a triangle leaf's first group of the leaf block, is prefetched
** so that the misses of the entries waiting on the stack overlap.  The
** ray's node terms are set up once per walk (inside a surface with the
** inverse direction negated, the same floats, so that the AVX forms take
** each plane from memory in the subtraction); the walks of a surface's
** segments take them, and one leaf screen, from the walk of its segment
** hierarchy; a segment's own flat walk makes its screen at its first leaf
** that screens; a leaf of one triangle goes to the kernel unscreened.  A
** cache- or surface-level root whose one live lane is a leaf
** of one item is not tested: the item's own box test decides (the cache's
** and a surface's root are known so by the flag their build sets, not
** looked at); and a plain
** surface's sole segment whose box is the surface's world box, bit for
** bit, takes the surface's box test as its own; a plain surface (no
** instance, twin, group, bake target or hidden ray kind) has its flag
** bytes tested at once, in one load.  The surface visit is
** split so that one whose box test fails, and one of a plain surface that
** hands the ray to its segments, makes its calls in tail position and
** need save no register on the way.  The walk
** inside a segment, with the choice of its kernel, is built twice, for the
** base instruction set and for AVX (the same operations), and the AVX one
** taken where it can run; the
** walks of a segment hierarchy, flat and linked, are built so too, with
** the walks of their segments inlined, and their kernel chosen once per
** kind.  Each walk keeps a stack of 64 entries; the builder caps a
** hierarchy's depth so that its pending entries fit (debug builds assert
** it).  Hierarchy pointers are read with acquire loads: the builders
** publish them with release stores.
*/
#include <assert.h>

#include <brevik/sysinfo.h>

#include "raywalkloop.h"

namespace {

using namespace raywalk;

/* A visit of an item of type T built from Body (inlined whole) for the
   base instruction set and, with the VEX encoding of the same operations,
   for AVX: kChosen, the one the processor and the system can run, chosen
   once, when the library is loaded. */
template <class T, int32_t (*Body)(TraceRay *, T *)>
struct BuiltTwice {
  __attribute__((flatten)) static int32_t Base(TraceRay *r, T *x) { return Body(r, x); }
  __attribute__((target("avx"), flatten)) static int32_t Avx(TraceRay *r, T *x) { return Body(r, x); }
  static inline const auto kChosen = SystemHasAVX() ? Avx : Base;
};

/* ---- The segment level ------------------------------------------------------------------ */

/* The ray's terms shared by the visits of one surface's segments (the ray
   is not moved between them) and the walk of the surface's segment
   hierarchy: its node terms, its segment box terms, its leaf screen, made
   by the first segment that screens, and the kernel last chosen with the
   segment kind it was chosen for (the choice reads nothing else of a
   segment), while no segment of the walk has been built. */
struct SegmentTerms {
  NodeRayNeg nr;
  BoxRaySigned box;
  Screen sc;
  bool screenSet;
  int kernelKind; /* the kind bits the kernel is for; -1 before a choice */
  RayKernel kernel;
  RayLeafKernel leaf;
  explicit SegmentTerms(const TraceRay *r) : screenSet(false), kernelKind(-1) {
    NodeRaySet(&nr, r);
    BoxRaySet(&box, r);
  }
};

/* The visit of segment g once the ray has passed its box, outside a walk
   of the surface's segment hierarchy: its walk makes the ray's terms. */
int32_t SegmentEnter(TraceRay *r, GeoSegment *g);

/* Visits segment g outside a walk of the surface's segment hierarchy; with
   passed, the bounds of a box the ray has just passed (see BoxHitAfter). */
inline int32_t SegmentVisit(TraceRay *r, GeoSegment *g, const BoxBounds *passed = nullptr) {
  return (passed ? BoxHitAfter(g->box, r, *passed) : BoxHit(g->box, r)) ? SegmentEnter(r, g) : 0;
}

/* The surface visit shared by the three surface-level members. */
int32_t SurfaceVisit(TraceRay *r, GeoSurface *s);

/* Whether a triangle segment of top surface s (settings rs) takes the
   one-sided test for the ray. */
inline bool OneSided(const TraceRay *r, const GeoSurface *s, const RenderSettings *rs) {
  return !(s->flags1 & GEOf1_TWO_SIDED) && !(rs && rs->twoSidedOverride) &&
         (!(r->flags & RAYf_TWOSIDED) ||
          ((r->flags & (RAYf_REFLECTION | RAYf_REFRACTION)) && s != r->originSurface &&
           (!(s->flags4 & GEOf4_TRANSPARENT) || kSurfaceMedium != r->mediumIndex)));
}

/* The kernel of a segment of kind bits kind (GEOSf_VERTS_PER_POLY) for the
   ray visiting it under top surface s. */
inline RayKernel ChooseKernel(const TraceRay *r, const GeoSurface *s, int kind) {
  if (s->flags4 & GEOf4_UV_GEO_SRF)
    return RayKernelUVTriangle;
  const RenderSettings *rs = s->frame;
  int moving = !(r->time == 0.0f);
  int clipped = ((s->flags4 & GEOf4_CLIP_SHADER) && s->stencilSlice && rs && rs->clipMaps) ||
                ((s->flags4 & GEOf4_CLIPPED) && rs && rs->clipUsed);
  if (kind != 3) {
    if (clipped)
      return moving ? RayKernelStrandClippedMoving : RayKernelStrandClipped;
    return moving ? RayKernelStrandMoving : RayKernelStrand;
  }
  int oneSided = OneSided(r, s, rs);
  if (clipped) {
    if (oneSided)
      return moving ? RayKernelTriangleOneSidedClippedMoving : RayKernelTriangleOneSidedClipped;
    return moving ? RayKernelTriangleClippedMoving : RayKernelTriangleClipped;
  }
  if (oneSided)
    return moving ? RayKernelTriangleOneSidedMoving : RayKernelTriangleOneSided;
  return moving ? RayKernelTriangleMoving : RayKernelTriangle;
}

/* The leaf forms of the two plain static triangle kernels, settled once,
   when the library is loaded (after kLeafAvx, which the header defines
   before them). */
const RayLeafKernel kLeafTwoSided = Screened(RayKernelTriangle);
const RayLeafKernel kLeafOneSided = Screened(RayKernelTriangleOneSided);

/* ChooseKernel's kernel and Screened's leaf form of it; static triangles
   of a surface neither UV-space nor clip-tested (either clip condition
   needs its flag, the clipped one also a render that clips) take the
   plain kernels without the other tests. */
inline void ChooseKernels(const TraceRay *r, const GeoSurface *s, int kind, RayKernel *kernel, RayLeafKernel *leaf) {
  if (!(s->flags4 & (GEOf4_UV_GEO_SRF | GEOf4_CLIP_SHADER)) && kind == 3 && r->time == 0.0f &&
      (!(s->flags4 & GEOf4_CLIPPED) || !s->frame || !s->frame->clipUsed)) {
    const bool oneSided = OneSided(r, s, s->frame);
    *kernel = oneSided ? RayKernelTriangleOneSided : RayKernelTriangle;
    *leaf = oneSided ? kLeafOneSided : kLeafTwoSided;
    return;
  }
  *kernel = ChooseKernel(r, s, kind);
  *leaf = Screened(*kernel);
}

}  // namespace

/* RayChooseKernel: see raytrace_private.h. */
RayKernel RayChooseKernel(const TraceRay *r, const GeoSurface *s, const GeoSegment *g) {
  return ChooseKernel(r, s, GeoSegFlags(g) & GEOSf_VERTS_PER_POLY);
}

namespace {

/*
** The walk of a segment's hierarchy (flat nodes, or else the linked root)
** once its kernel is chosen: through the leaf block's screen when block is
** given, else through the kernel.  Inlined into walks built twice from one
** body: for the processor's base instruction set and, with the VEX encoding of the same
** SSE operations (no fused multiply-add, so the same floats), for AVX,
** whose three-operand forms drop most of the screen's register copies; the
** AVX one is taken where the processor and the system support it.
*/
__attribute__((always_inline)) inline int32_t WalkSegment(TraceRay *r, SegmentTerms *terms,
                                                          const GeoPackedNode *nodes, const GeoMult *root,
                                                          RayKernel kernel, RayLeafKernel leaf,
                                                          const GeoLeafGroup *block, GeoVert **corners) {
  NodeRayNeg own;
  const NodeRayNeg *nr = &own;
  if (terms)
    nr = &terms->nr;
  else
    NodeRaySet(&own, r);
  if (block) {
    Screen ownScreen;
    const Screen *sc = &ownScreen;
    if (terms) {
      if (!terms->screenSet) {
        ScreenSet(&terms->sc, r);
        terms->screenSet = true;
      }
      sc = &terms->sc;
    } else if (nodes) {
      /* A segment's own walk makes the ray's screen terms at its first
         leaf that screens. */
      return WalkFlatScreened(r, nr, nodes, leaf, block, corners);
    } else {
      ScreenSet(&ownScreen, r);
    }
    if (nodes)
      return WalkFlatFrom(
          r, nr, nodes, 0,
          [&](uint32_t first, uint32_t count) { return WalkLeaf(r, leaf, sc, block, corners, first, count) != 0; },
          [block](uint32_t first, uint32_t) { return (const void *)(block + first / 12); });
    return WalkLinkedFrom(
        r, nr, root,
        [&](void *first, uint32_t count) {
          return WalkLeaf(r, leaf, sc, block, corners, (uint32_t)((GeoVert **)first - corners), count) != 0;
        },
        [block, corners](void *first, uint32_t) {
          return (const void *)(block + (size_t)((GeoVert **)first - corners) / 12);
        });
  }
  if (nodes)
    return WalkFlatFrom(r, nr, nodes, 0, [&](uint32_t first, uint32_t count) {
      return kernel(r, corners + first, (int32_t)count) != 0;
    });
  return WalkLinkedFrom(r, nr, root, [&](void *first, uint32_t count) {
    return kernel(r, (GeoVert *const *)first, (int32_t)count) != 0;
  });
}

/* What the walk of a segment the ray has passed the box of takes: its
   hierarchy, kernel and leaf block. */
struct SegmentWalk {
  GeoPackedNode *nodes;
  GeoMult *root;
  RayKernel kernel;
  RayLeafKernel leaf;
  const GeoLeafGroup *block;
};

/* Builds segment g, which has no hierarchy yet: displacement and fur
   unless done, then its hierarchy (into w's nodes and root); 0 when it
   still has nothing to walk. */
__attribute__((noinline)) int SegmentBuild(TraceRay *r, GeoSegment *g, SegmentTerms *terms, SegmentWalk *w) {
  GeoSurface *s = r->surface;
  Bucket *b = r->bucket;
  int32_t worker = b ? b->workerIndex : 0;
  if (!(GeoSegFlags(g) & GEOSf_DISPLACED))
    GeoSegmentDisplace(g, s, b, worker);
  if (!(GeoSegFlags(g) & GEOSf_FUR_DONE))
    GeoSegmentGenerateFur(g, s, worker);
  GeoSegmentOptimize(g);
  w->nodes = Acquire(&g->packedNodes);
  w->root = Acquire(&g->rootNode);
  /* The build may have changed what the choice reads: choose afresh. */
  if (terms)
    terms->kernelKind = -1;
  return (w->nodes || w->root) && g->nPols != 0;
}

/* Makes segment g the ray's current segment and readies its walk in *w,
   building it on first use: 0 when it has nothing to walk. */
__attribute__((always_inline)) inline int SegmentReady(TraceRay *r, GeoSegment *g, SegmentTerms *terms,
                                                       SegmentWalk *w) {
  r->segment = g;
  w->nodes = Acquire(&g->packedNodes);
  w->root = Acquire(&g->rootNode);
  if (!w->nodes && !w->root) {
    /* Built into a walk of its own, so that w need not be kept in memory. */
    SegmentWalk built;
    if (!SegmentBuild(r, g, terms, &built))
      return 0;
    w->nodes = built.nodes;
    w->root = built.root;
  }
  const uint16_t segFlags = GeoSegFlags(g);
  const int kind = segFlags & GEOSf_VERTS_PER_POLY;
  if (terms && terms->kernelKind == kind) {
    w->kernel = terms->kernel;
    w->leaf = terms->leaf;
  } else {
    ChooseKernels(r, r->hitSurface ? r->hitSurface : r->surface, kind, &w->kernel, &w->leaf);
    if (terms) {
      terms->kernelKind = kind;
      terms->kernel = w->kernel;
      terms->leaf = w->leaf;
    }
  }
  w->block = w->leaf ? GeoSegmentLeafBlock(g, segFlags) : nullptr;
  return 1;
}

/*
** The visit of segment g once the ray has passed its box, outside a walk
** of the surface's segment hierarchy, with the segment's walk inlined:
** built, as the walks are, for the base instruction set and for AVX, the
** AVX one taken where it can run.
*/
__attribute__((always_inline)) inline int32_t SegmentEnterBody(TraceRay *r, GeoSegment *g) {
  SegmentWalk w;
  if (!SegmentReady(r, g, nullptr, &w))
    return 0;
  return WalkSegment(r, nullptr, w.nodes, w.root, w.kernel, w.leaf, w.block, g->corners);
}

int32_t SegmentEnter(TraceRay *r, GeoSegment *g) { return BuiltTwice<GeoSegment, SegmentEnterBody>::kChosen(r, g); }

/* The visit of segment g in a walk of a surface's segment hierarchy with
   the shared terms, its walk inlined. */
__attribute__((always_inline)) inline int32_t SegmentVisitInline(TraceRay *ray, GeoSegment *g, SegmentTerms *terms) {
  SegmentWalk w;
  return BoxHitFrom(g->box, ray, &terms->box) && SegmentReady(ray, g, terms, &w) &&
         WalkSegment(ray, terms, w.nodes, w.root, w.kernel, w.leaf, w.block, g->corners);
}

/*
** The walks of the current surface's segment hierarchy, flat and linked,
** each segment's walk inlined into them: built, as the segment walk is,
** for the base instruction set and for AVX, the AVX ones taken where they
** can run.
*/
__attribute__((always_inline)) inline int32_t SegmentsWalkBody(TraceRay *ray, const GeoPackedNode *nodes,
                                                               GeoSegment *const *items) {
  SegmentTerms terms(ray);
  return WalkFlatFrom(ray, &terms.nr, nodes, 0, [&](uint32_t first, uint32_t count) {
    for (uint32_t i = 0; i < count; i++)
      if (SegmentVisitInline(ray, items[first + i], &terms))
        return true;
    return false;
  });
}

__attribute__((always_inline)) inline int32_t SegmentsLinkedBody(TraceRay *ray, const GeoMult *root) {
  SegmentTerms terms(ray);
  return WalkLinkedFrom(ray, &terms.nr, root, [&](void *head, uint32_t count) {
    (void)count;
    for (const GeoItem *it = (const GeoItem *)head; it; it = it->next)
      if (SegmentVisitInline(ray, (GeoSegment *)it->object, &terms))
        return true;
    return false;
  });
}

__attribute__((flatten)) int32_t SegmentsWalkBase(TraceRay *ray, const GeoPackedNode *nodes,
                                                  GeoSegment *const *items) {
  return SegmentsWalkBody(ray, nodes, items);
}

__attribute__((target("avx"), flatten)) int32_t SegmentsWalkAvx(TraceRay *ray, const GeoPackedNode *nodes,
                                                                GeoSegment *const *items) {
  return SegmentsWalkBody(ray, nodes, items);
}

__attribute__((flatten)) int32_t SegmentsLinkedBase(TraceRay *ray, const GeoMult *root) {
  return SegmentsLinkedBody(ray, root);
}

__attribute__((target("avx"), flatten)) int32_t SegmentsLinkedAvx(TraceRay *ray, const GeoMult *root) {
  return SegmentsLinkedBody(ray, root);
}

typedef int32_t (*SegmentsWalkFn)(TraceRay *ray, const GeoPackedNode *nodes, GeoSegment *const *items);
typedef int32_t (*SegmentsLinkedFn)(TraceRay *ray, const GeoMult *root);

/* Chosen once, when the library is loaded. */
const SegmentsWalkFn kSegmentsWalk = SystemHasAVX() ? SegmentsWalkAvx : SegmentsWalkBase;
const SegmentsLinkedFn kSegmentsLinked = SystemHasAVX() ? SegmentsLinkedAvx : SegmentsLinkedBase;

/* The flat segment hierarchy of the current surface (RayTraceSegmentsFlat):
   a sole segment (see SoleLeaf) is visited without the walk, with the
   bounds of the surface box the ray has just passed, if given. */
inline int32_t SegmentsFlat(TraceRay *ray, const GeoPackedNode *nodes, GeoSegment *const *items,
                            const BoxBounds *passed = nullptr) {
  const int l = SoleLeaf(nodes);
  if (l >= 0 && LimitSignsClear(ray))
    return SegmentVisit(ray, items[nodes->child[l]], passed);
  return kSegmentsWalk(ray, nodes, items);
}

/* The flat segment hierarchy nodes of surface s (its packedNodes as just
   loaded), flags5 its GEOf5 bits read after nodes: a sole segment, as
   GEOf5_SOLE_LEAF keeps it, is visited as SegmentsFlat's, without the
   root's look. */
inline int32_t SurfaceSegmentsFlat(TraceRay *ray, const GeoSurface *s, const GeoPackedNode *nodes, uint8_t flags5,
                                   const BoxBounds *passed) {
  GeoSegment *const *items = (GeoSegment *const *)s->packedSegments;
  if ((flags5 & GEOf5_SOLE_LEAF) && LimitSignsClear(ray))
    return SegmentVisit(ray, items[nodes->child[SoleLane(nodes)]], passed);
  return kSegmentsWalk(ray, nodes, items);
}

inline int32_t SurfaceSegmentsFlat(TraceRay *ray, const GeoSurface *s, const GeoPackedNode *nodes,
                                   const BoxBounds *passed) {
  return SurfaceSegmentsFlat(ray, s, nodes, GeoFlags5(s), passed);
}

/* A surface's six flag bytes, flags0 to flags5 (bits 0-7 to 40-47; the
   bytes after them above), by one acquire load: flags5 as GeoFlags5 reads
   it. */
typedef uint64_t __attribute__((may_alias)) SurfaceFlagWord;
static_assert(offsetof(GeoSurface, flags0) % 8 == 0 && offsetof(GeoSurface, flags5) == offsetof(GeoSurface, flags0) + 5 &&
                  offsetof(GeoSurface, flags0) + 8 <= sizeof(GeoSurface),
              "a surface's flag bytes lie in one aligned word");
inline uint64_t SurfaceFlagBytes(const GeoSurface *s) {
  uint64_t w;
  __atomic_load((const SurfaceFlagWord *)&s->flags0, &w, __ATOMIC_ACQUIRE);
  return w;
}

/* A plain surface's flag bytes under kPlainMask: visible to every ray kind
   (the visibility filter admits every ray), no bake target, no instance
   transform, validated and not a group (its own segments' hierarchy). */
constexpr uint64_t kPlainMask = (uint64_t)GEOf0_HAS_XFRM | (uint64_t)GEOf2_VISIBILITY << 16 |
                                (uint64_t)GEOf3_VISIBILITY << 24 | (uint64_t)GEOf4_BAKE_TARGET << 32 |
                                (uint64_t)(GEOf5_VALIDATED | GEOf5_GROUP) << 40;
constexpr uint64_t kPlainBits = (uint64_t)GEOf2_VISIBILITY << 16 | (uint64_t)GEOf3_VISIBILITY << 24 |
                                (uint64_t)GEOf5_VALIDATED << 40;

/* ---- The surface level ------------------------------------------------------------------ */

/* Hands the current surface to the walk that suits it; passed as
   SegmentsFlat's. */
int32_t Dispatch(TraceRay *r, GeoSurface *s, const BoxBounds *passed = nullptr) {
  GeoPackedNode *nodes = Acquire(&s->packedNodes);
  if (GeoFlags5(s) & GEOf5_GROUP) {
    if (nodes)
      return RayTraceSurfacesFlat(r, nodes, (GeoSurface *const *)s->packedSegments);
    GeoMult *root = Acquire(&s->rootNode);
    return root ? RayTraceSurfacesLinked(r, root) : 0;
  }
  if (nodes)
    return SurfaceSegmentsFlat(r, s, nodes, passed);
  GeoMult *root = Acquire(&s->rootNode);
  if (root)
    return RayTraceSegmentsLinked(r, root);
  /* A surface whose few segments needed no hierarchy: their list. */
  for (GeoSegment *g = (GeoSegment *)s->segments; g; g = g->next)
    if (SegmentVisit(r, g))
      return 1;
  return 0;
}

/* The visit of an instance s the ray has been admitted to: position and
   matrices at the ray's time; UV-space instances keep the world ray. */
__attribute__((noinline)) int32_t InstanceVisit(TraceRay *r, GeoSurface *s) {
  Saved saved;
  EnterInstance(r, s, &saved, 0);
  GeoSurface *target = s->master;
  if (target) {
    r->outerSurface = s;
    r->surface = target;
  }
  r->surface = Coarse(r, r->surface, s);
  int32_t result = 0;
  if (BoxHit(r->surface->localBox, r) && GeoSurfaceValidateIn(r->surface))
    result = Dispatch(r, r->surface);
  if (result)
    return 1;
  LeaveInstance(r, &saved);
  if (target) {
    r->surface = s;
    r->outerSurface = nullptr;
  }
  return 0;
}

/* The rest of a surface visit that its plain path (see SurfaceEnterBody)
   does not take: the current surface validated, then handed to the walk
   that suits it. */
__attribute__((always_inline)) inline int32_t DispatchRestBody(TraceRay *r, __m128 lo, __m128 hi) {
  if (!GeoSurfaceValidateIn(r->surface))
    return 0;
  const BoxBounds passed = {lo, hi};
  return Dispatch(r, r->surface, &passed);
}

__attribute__((noinline, flatten)) int32_t DispatchRestBase(TraceRay *r, __m128 lo, __m128 hi) {
  return DispatchRestBody(r, lo, hi);
}

__attribute__((noinline, target("avx"), flatten)) int32_t DispatchRestAvx(TraceRay *r, __m128 lo, __m128 hi) {
  return DispatchRestBody(r, lo, hi);
}

/* The rest of the visit of surface s once the ray has passed its box by
   bounds lo and hi, and its filters.  A plain surface hands the
   bounds to its sole segment's box test: nothing moves the ray or its
   limits in between.  A validated surface of segments with a flat
   hierarchy (what a walk mostly meets) is handed to it here, with nothing
   but calls in tail position, so that nothing is saved or restored on the
   way; any other to Rest. */
template <int32_t (*Rest)(TraceRay *, __m128, __m128)>
__attribute__((always_inline)) inline int32_t SurfacePassedBody(TraceRay *r, GeoSurface *s, __m128 lo,
                                                                __m128 hi) {
  r->hitSurface = s;
  r->surface = s;
  if (s->flags0 & GEOf0_HAS_XFRM)
    return InstanceVisit(r, s);
  GeoSurface *current = Coarse(r, s, s);
  r->surface = current;
  if (current && (GeoFlags5(current) & (GEOf5_VALIDATED | GEOf5_GROUP)) == GEOf5_VALIDATED) {
    if (PreviewIsAborted())
      return 0;
    GeoPackedNode *nodes = Acquire(&current->packedNodes);
    if (nodes) {
      const BoxBounds passed = {lo, hi};
      return SurfaceSegmentsFlat(r, current, nodes, &passed);
    }
  }
  return Rest(r, lo, hi);
}

/* Whether Linked tests anything for the ray at surface s (else it admits).
   A shadow ray's light needs no test where both sides let it reach s: the
   light's record says it reaches every surface (everySurface), and s takes
   every light (no link group, exclude mode: TestLightLink's first case). */
inline bool LinksApply(const TraceRay *r, const GeoSurface *s) {
  const LgtSource *light = (r->flags & RAYf_SHADOW) && r->bucket ? (const LgtSource *)r->bucket->shadowLight : nullptr;
  if (light && !(light->everySurface && !s->sfPair && (s->flags3 & GEOf3_OPTION)))
    return true;
  return s->lightRef && r->originSurface;
}

/* The light links' tests, then the rest: out of the plain path, whose
   calls are all in tail position. */
template <int32_t (*Rest)(TraceRay *, __m128, __m128)>
__attribute__((always_inline)) inline int32_t SurfaceLinkedBody(TraceRay *r, GeoSurface *s, __m128 lo,
                                                                __m128 hi) {
  return Linked(r, s) ? SurfacePassedBody<Rest>(r, s, lo, hi) : 0;
}

__attribute__((noinline, flatten)) int32_t SurfaceLinkedBase(TraceRay *r, GeoSurface *s, __m128 lo, __m128 hi) {
  return SurfaceLinkedBody<DispatchRestBase>(r, s, lo, hi);
}

__attribute__((noinline, target("avx"), flatten)) int32_t SurfaceLinkedAvx(TraceRay *r, GeoSurface *s, __m128 lo,
                                                                            __m128 hi) {
  return SurfaceLinkedBody<DispatchRestAvx>(r, s, lo, hi);
}

/* The filters, then the rest (SurfacePassedBody); Linked's tests, where
   they apply, out of line (LinkedFn). */
template <int32_t (*Rest)(TraceRay *, __m128, __m128), int32_t (*LinkedFn)(TraceRay *, GeoSurface *, __m128, __m128)>
__attribute__((always_inline)) inline int32_t SurfaceEnterBody(TraceRay *r, GeoSurface *s, __m128 lo,
                                                               __m128 hi) {
  if (!AdmittedByRay(r, s))
    return 0;
  if (LinksApply(r, s))
    return AdmittedByKind(r, s) ? LinkedFn(r, s, lo, hi) : 0;
  /* A plain surface with a hierarchy, flat or else linked (as Dispatch
     takes them), and no coarse twin: what the visit below would do for it,
     its flag bytes tested at once (read after the flat hierarchy's
     pointer). */
  GeoPackedNode *nodes = Acquire(&s->packedNodes);
  const uint64_t flags = SurfaceFlagBytes(s);
  if ((flags & kPlainMask) == kPlainBits && !s->coarseTwin) {
    GeoMult *root = nodes ? nullptr : Acquire(&s->rootNode);
    if (nodes || root) {
      r->hitSurface = s;
      r->surface = s;
      if (PreviewIsAborted())
        return 0;
      if (root)
        return kSegmentsLinked(r, root);
      const BoxBounds passed = {lo, hi};
      return SurfaceSegmentsFlat(r, s, nodes, (uint8_t)(flags >> 40), &passed);
    }
  }
  if (!AdmittedByKind(r, s))
    return 0;
  return SurfacePassedBody<Rest>(r, s, lo, hi);
}

/* The surface's box test, exit first (a shadow ray mostly fails there at
   the surface it leaves), then the rest of the visit. */
template <int32_t (*Enter)(TraceRay *, GeoSurface *, __m128, __m128)>
__attribute__((always_inline)) inline int32_t SurfaceVisitBody(TraceRay *r, GeoSurface *s) {
  const BoxBounds b = BoxBoundsOf(s->worldBox);
  if (!BoxFacesHit<true>(BoxFacesFrom(b, r), r))
    return 0;
  return Enter(r, s, b.lo, b.hi);
}

/* The surface visit, built, as the walks are, for the base instruction set
   and for AVX: the box test alone in one function, which a missed surface
   leaves with nothing saved or restored, the rest in another, with the
   hand-over to the surface's walk inlined. */
__attribute__((noinline, flatten)) int32_t SurfaceEnterBase(TraceRay *r, GeoSurface *s, __m128 lo, __m128 hi) {
  return SurfaceEnterBody<DispatchRestBase, SurfaceLinkedBase>(r, s, lo, hi);
}

__attribute__((noinline, target("avx"), flatten)) int32_t SurfaceEnterAvx(TraceRay *r, GeoSurface *s, __m128 lo,
                                                                           __m128 hi) {
  return SurfaceEnterBody<DispatchRestAvx, SurfaceLinkedAvx>(r, s, lo, hi);
}

int32_t SurfaceVisitBase(TraceRay *r, GeoSurface *s) { return SurfaceVisitBody<SurfaceEnterBase>(r, s); }

__attribute__((target("avx"))) int32_t SurfaceVisitAvx(TraceRay *r, GeoSurface *s) {
  return SurfaceVisitBody<SurfaceEnterAvx>(r, s);
}

/* Chosen once, when the library is loaded. */
int32_t (*const kSurfaceVisit)(TraceRay *, GeoSurface *) = SystemHasAVX() ? SurfaceVisitAvx : SurfaceVisitBase;

int32_t SurfaceVisit(TraceRay *r, GeoSurface *s) { return kSurfaceVisit(r, s); }

}  // namespace

namespace {

/* The walk of a flat surface hierarchy. */
__attribute__((noinline)) int32_t SurfacesWalk(TraceRay *ray, const GeoPackedNode *nodes, GeoSurface *const *items) {
  NodeRay nr;
  NodeRaySet(&nr, ray);
  return WalkFlatFrom(ray, &nr, nodes, 0, [&](uint32_t first, uint32_t count) {
    for (uint32_t i = 0; i < count; i++)
      if (SurfaceVisit(ray, items[first + i]))
        return true;
    return false;
  });
}

}  // namespace

/* RayTraceSurfacesFlat: see raytrace_private.h.  A sole surface (see
   SoleLeaf) is visited without the walk. */
int32_t RayTraceSurfacesFlat(TraceRay *ray, const GeoPackedNode *nodes, GeoSurface *const *items) {
  const int l = SoleLeaf(nodes);
  if (l >= 0 && LimitSignsClear(ray))
    return SurfaceVisit(ray, items[nodes->child[l]]);
  return SurfacesWalk(ray, nodes, items);
}

/* RayTraceCacheFlat: see raytrace_private.h.  A sole surface (see
   SoleLeaf), as the cache's soleRoot keeps it, is visited without the walk. */
int32_t RayTraceCacheFlat(TraceRay *ray, const GeoCache *cache, const GeoPackedNode *nodes) {
  GeoSurface *const *items = cache->packedSurfaces;
  if (__atomic_load_n(&cache->soleRoot, __ATOMIC_RELAXED) && LimitSignsClear(ray))
    return SurfaceVisit(ray, items[nodes->child[SoleLane(nodes)]]);
  return SurfacesWalk(ray, nodes, items);
}

/* RayTraceSurfacesLinked: see raytrace_private.h. */
int32_t RayTraceSurfacesLinked(TraceRay *ray, const GeoMult *root) {
  NodeRay nr;
  NodeRaySet(&nr, ray);
  return WalkLinkedFrom(ray, &nr, root, [&](void *head, uint32_t count) {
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
  return SegmentsFlat(ray, nodes, items);
}

/* RayTraceSegmentsLinked: see raytrace_private.h. */
int32_t RayTraceSegmentsLinked(TraceRay *ray, const GeoMult *root) { return kSegmentsLinked(ray, root); }

/* RayTraceSegment: see raytrace_private.h. */
int32_t RayTraceSegment(TraceRay *ray, GeoSegment *segment) { return SegmentVisit(ray, segment); }
