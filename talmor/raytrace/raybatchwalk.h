/*
** The batch walk: up to 256 rays of a bucket traced together through the
** render geometry cache.  At every node the rays of a group are sorted
** into one sub-group per child they enter, so that each node, surface,
** segment and primitive leaf is fetched once for all the rays that reach
** it.  The box tests, filters, instance moves, builds and kernel choice are
** those of the single-ray walk; what differs for a group:
**
** - Surface filters and light links are judged once, with the first ray.
** - A surface's (or segment's) box is tested only until one ray of the
**   group passes it; the rays after it are admitted untested and the
**   kernels sort them out.  Under an instance every ray is moved into the
**   instance's space (UV-space instances too) and tested against the local
**   box.
** - The first admitted ray's current surface decides the build and the
**   dispatch of the group; a segment's displacement and fur run whenever
**   their flags are clear.
** - The kernel is chosen with the first admitted ray, but the moving
**   variant is taken when any admitted ray has a time other than 0 (the
**   moving kernels give the static answer at time 0).
** - The rays of a group share the order in which a node's children are
**   taken: the walks that may meet a group of mixed ray octants (the top
**   walk, the walks of the exported entries, and the walks under an
**   instance, which turns its rays) first split it by octant; every group
**   a split walk hands down is of one octant.
** - A cache- or surface-level root whose one live lane holds one item (not
**   an instance) is not tested: the whole group goes to the item's own
**   admission.
** - A group's node terms are set up once where it meets a surface's
**   segments, for the segment walk and every segment visit below.  The
**   rays of those walks that start at one origin (a camera's or a
**   hemisphere's) share what the node tests and the leaf screen make of
**   it: the planes less the origin once a node, the screen's origin terms
**   once a group of triangles (the same floats as each ray's own).  Such a
**   group of several rays screens a leaf of at most four triangles with
**   the rays in the lanes of a vector (eight in the AVX form, four in the
**   plain one), each triangle in turn, each lane's floats those of the
**   ray's own screen.
** - A segment's linked hierarchy, where its kernel has a leaf form and the
**   segment a leaf block, meets its leaves through the block's screen, as
**   a flat one met from a surface's segments does (and as the single-ray
**   walk meets both).
** - Below a segment's node, a group of at most kAlone rays leaves the
**   batch: each of its rays walks the node's subtree alone, with the
**   single-ray walk's loop (raywalkloop.h).  The ray meets the subtree's
**   leaves in the order the batch would take them for it, less those whose
**   box begins beyond its hit.
**
** Rays move between groups as one-byte indices on the batch's group lists
** (see raytrace_private.h); the stacks and the admitted groups are fixed
** arrays of each call.  Nothing is allocated or raised here.
**
** The walk is compiled twice, in a namespace the includer names
** (RAYBATCH_FORM): plainly (raybatch.cpp) and for processors with AVX
** (raybatchavx.cpp); raybatch.cpp's entries choose.  The walkers of one
** form call their own form.  Not a header to include elsewhere.
*/
#include <assert.h>
#include <immintrin.h>
#include <string.h>

#include "raywalkloop.h"

namespace RAYBATCH_FORM {

/* The entries of this form (see raytrace_private.h for each). */
void RayBatchTraceSurface(RayBatch *b, const uint8_t *group, int32_t count, GeoSurface *s);
void RayBatchTraceSurfacesFlat(RayBatch *b, const uint8_t *group, int32_t count, const GeoPackedNode *nodes,
                               GeoSurface *const *items);
void RayBatchTraceSurfacesLinked(RayBatch *b, const uint8_t *group, int32_t count, const GeoMult *root);
void RayBatchTraceSegmentsLinked(RayBatch *b, const uint8_t *group, int32_t count, const GeoMult *root);
void RayBatchTracePolygonsLinked(RayBatch *b, const uint8_t *group, int32_t count, const GeoMult *root,
                                 RayKernel kernel);
void RayBatchTracePolygonsFlat(RayBatch *b, const uint8_t *group, int32_t count, const GeoPackedNode *nodes,
                               GeoVert *const *elements, RayKernel kernel);

namespace {

using namespace raywalk;

/* A pending group: a node (or leaf) reference and count, and where its
   rays lie (the top nrays entries of list `list`). */
struct BatchEntry {
  const void *ref;
  uint32_t count;
  uint32_t list;
  uint32_t nrays;
};

/* For a mask of entered lanes, 1 in each entered lane's place. */
struct LaneSteps {
  alignas(16) int32_t step[16][4];
  constexpr LaneSteps() : step() {
    for (int mask = 0; mask < 16; mask++)
      for (int c = 0; c < 4; c++)
        step[mask][c] = (mask >> c) & 1;
  }
};
inline constexpr LaneSteps kLaneSteps;

/* The group of every ray slot in order. */
struct EverySlot {
  uint8_t slot[RAY_BATCH_RAYS];
  constexpr EverySlot() : slot() {
    for (int i = 0; i < RAY_BATCH_RAYS; i++)
      slot[i] = (uint8_t)i;
  }
};
inline constexpr EverySlot kEverySlot;

/* A group of at most this many rays walks a segment's subtree one ray at a time. */
const uint32_t kAlone = 4;

inline void NotePeak(RayBatch *b, uint32_t fill) {
  assert(fill <= RAY_BATCH_LIST && "batch group list overflow");
  if (fill > b->peak)
    b->peak = fill;
}

/*
** The place in the group of its first ray that passes the box test
** (BoxHit), or count.  A ray of the same origin and octant as the ray
** before it takes that ray's faces less the origin: the same floats as
** its own test's.
*/
inline int32_t FirstInBox(const RayBatch *b, const uint8_t *group, int32_t count, const float box[6]) {
  const TraceRay *made = nullptr;
  __m128 enter = _mm_setzero_ps(), leave = _mm_setzero_ps();
  for (int32_t i = 0; i < count; i++) {
    const TraceRay *r = &b->rays[group[i]];
    if (!made || r->octant != made->octant || !SameOrigin(r, made)) {
      BoxRay br;
      BoxRaySet(&br, r);
      const BoxFaces f = BoxFacesOf(box, r);
      enter = _mm_sub_ps(f.enter, br.o);
      leave = _mm_sub_ps(f.leave, br.o);
      made = r;
    }
    const __m128 inv = _mm_setr_ps(r->inverseDirection[0], r->inverseDirection[1], r->inverseDirection[2], 0.0f);
    if (SlabsHit(_mm_mul_ps(enter, inv), _mm_mul_ps(leave, inv), r))
      return i;
  }
  return count;
}

#ifdef RAYBATCH_AVX
/* Per mask of up to eight bits: the byte shuffle that brings the bytes of
   its set places to the front, in order, and how many they are. */
struct ByteCompress {
  uint64_t pick[256];
  uint8_t count[256];
  constexpr ByteCompress() : pick(), count() {
    for (int m = 0; m < 256; m++) {
      int k = 0;
      for (int i = 0; i < 8; i++)
        if (m >> i & 1)
          pick[m] |= (uint64_t)i << (8 * k++);
      count[m] = (uint8_t)k;
    }
  }
};
inline constexpr ByteCompress kByteCompress;

/* The room past a list's last entry that the sort of a group needs besides
   the group's own: the eight bytes of its last shuffled store. */
const uint32_t kSortSlack = 16;

/* SlabPlaneLanes of two rays of one set of slabs and one origin, a and
   b, from the planes less the origin (each group of four in both halves):
   a's lanes in bits 0 to 3, b's in bits 4 to 7, each half the same floats
   as the four-wide test's. */
RAYWALK_INLINE inline int SlabPlaneLanesOfTwo(const __m256 planes[6], const NodeRay *a, const NodeRay *b,
                                              float farA, float farB) {
  __m256 entry = _mm256_setzero_ps();
  __m256 exit = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_set1_ps(farA)), _mm_set1_ps(farB), 1);
  for (int k = 0; k < 3; k++) {
    const __m256 inv = _mm256_insertf128_ps(_mm256_castps128_ps256(a->inv[k]), b->inv[k], 1);
    entry = _mm256_max_ps(entry, _mm256_mul_ps(planes[k], inv));
    exit = _mm256_min_ps(exit, _mm256_mul_ps(planes[3 + k], inv));
  }
  return _mm256_movemask_ps(_mm256_cmp_ps(entry, exit, _CMP_LE_OS));
}

/* Appends to *put the rays of chunk (sixteen ray indices; the first
   eight only unless High) whose lane mask in masks (a byte each, lanes 0
   to 3) has lane C set, in order; the eight bytes from each store's start
   are written. */
template <int C, bool High>
RAYWALK_INLINE inline void SortChunk(__m128i chunk, __m128i masks, uint8_t **put) {
  const int bits = _mm_movemask_epi8(_mm_slli_epi16(masks, 7 - C));
  const int low = bits & 255;
  _mm_storel_epi64((__m128i *)*put, _mm_shuffle_epi8(chunk, _mm_loadl_epi64((const __m128i *)&kByteCompress.pick[low])));
  *put += kByteCompress.count[low];
  if (High) {
    const int high = bits >> 8;
    _mm_storel_epi64((__m128i *)*put, _mm_shuffle_epi8(_mm_srli_si128(chunk, 8),
                                                       _mm_loadl_epi64((const __m128i *)&kByteCompress.pick[high])));
    *put += kByteCompress.count[high];
  }
}

/* Appends each of the group's rays to the lists of the lanes it enters
   (put: where each list's next ray goes), sixteen rays at a time: masks
   (at, count, out) gives the lane masks of count rays at at, a byte each.
   A list gets up to eight bytes written past its last ray, and a chunk's
   sixteen bytes are read whole (past the group's end, within the batch:
   those places' masks are 0); a chunk's writes end where the next chunk
   begins. */
template <class Masks>
RAYWALK_INLINE inline void SortGroup(const uint8_t *rays, uint32_t nrays, uint8_t *put[4], Masks masks) {
  for (uint32_t i = 0; i < nrays; i += 16) {
    const __m128i chunk = _mm_loadu_si128((const __m128i *)(rays + i));
    const uint32_t n = nrays - i < 16 ? nrays - i : 16;
    alignas(16) uint8_t m[16];
    _mm_store_si128((__m128i *)m, _mm_setzero_si128());
    masks(rays + i, n, m);
    const __m128i mv = _mm_load_si128((const __m128i *)m);
    if (n > 8) {
      SortChunk<0, true>(chunk, mv, &put[0]);
      SortChunk<1, true>(chunk, mv, &put[1]);
      SortChunk<2, true>(chunk, mv, &put[2]);
      SortChunk<3, true>(chunk, mv, &put[3]);
    } else {
      SortChunk<0, false>(chunk, mv, &put[0]);
      SortChunk<1, false>(chunk, mv, &put[1]);
      SortChunk<2, false>(chunk, mv, &put[2]);
      SortChunk<3, false>(chunk, mv, &put[3]);
    }
  }
}

/* Sixteen bytes of all bits set, then sixteen of 0: from place 16 - n on,
   n places set. */
struct FirstPlaces {
  uint8_t byte[32];
  constexpr FirstPlaces() : byte() {
    for (int i = 0; i < 16; i++)
      byte[i] = 0xff;
  }
};
inline constexpr FirstPlaces kFirstPlaces;

/* SortGroup for rays of one origin and one set of slabs, with the node's
   planes less that origin (rel, see SlabPlanesFromOrigin), two rays' tests
   a step. */
__attribute__((noinline)) void SortOneOrigin(const TraceRay *all, const NodeRay *terms, const float rel[24],
                                             const uint8_t *rays, uint32_t nrays, uint8_t *put[4]) {
  __m256 planes[6];
  for (int k = 0; k < 6; k++)
    planes[k] = _mm256_broadcast_ps((const __m128 *)(rel + 4 * k));
  SortGroup(rays, nrays, put, [&](const uint8_t *at, uint32_t count, uint8_t *masks) {
    /* A byte per pair of rays (the last ray of an odd count paired with
       itself), split into a byte per ray at the end; the places from
       count on 0. */
    alignas(16) uint8_t pairs[16] = {};
    uint32_t j = 0;
    for (; j + 1 < count; j += 2) {
      const uint8_t r0 = at[j], r1 = at[j + 1];
      assert(memcmp(terms[r1].enter, terms[r0].enter, sizeof terms[r0].enter) == 0 &&
             memcmp(terms[r1].leave, terms[r0].leave, sizeof terms[r0].leave) == 0 && "a group of several slab sets");
      pairs[j / 2] = (uint8_t)SlabPlaneLanesOfTwo(planes, &terms[r0], &terms[r1], all[r0].tFar, all[r1].tFar);
    }
    if (j < count)
      pairs[j / 2] = (uint8_t)SlabPlaneLanesOfTwo(planes, &terms[at[j]], &terms[at[j]], all[at[j]].tFar,
                                                  all[at[j]].tFar);
    const __m128i v = _mm_load_si128((const __m128i *)pairs), low = _mm_set1_epi8(15);
    const __m128i split = _mm_unpacklo_epi8(_mm_and_si128(v, low), _mm_and_si128(_mm_srli_epi16(v, 4), low));
    _mm_store_si128((__m128i *)masks,
                    _mm_and_si128(split, _mm_loadu_si128((const __m128i *)(kFirstPlaces.byte + 16 - count))));
  });
}
#endif

/*
** The four-wide walk of one area.  References are opaque words: node(ref)
** gives the node of an inner entry, child(node, lane) a child's reference,
** and leaf(ref, count, rays, n) handles a leaf group, whose rays stay on
** their list (so below any walk the leaf starts) until it returns.  Split:
** the group may hold more than one ray octant (see the top of the file).
** Terms: each ray's node terms, by ray slot, which hold at every node
** test (the caller's for a walk whose rays keep their space throughout,
** or the batch's, which an instance below leaves as it found them); null:
** each node test sets up its ray's terms.  oneOrigin (with terms):
** the rays start at one origin, bit for bit.
*/
template <class NodeOf, class Child, class Leaf, class Alone>
void BatchWalk(RayBatch *b, int area, const uint8_t *group, int32_t count, uintptr_t root, int split,
               const NodeRay *terms, bool oneOrigin, NodeOf node, Child child, Leaf leaf, Alone alone) {
  if (count <= 0)
    return;
  uint32_t *fill = b->fill[area];
  uint8_t(*lists)[RAY_BATCH_LIST] = b->lists[area];
  struct Entry {
    uintptr_t ref;
    uint32_t count, list, nrays;
  } stack[kStack + 8]; /* the single walk's bound, and up to seven more root groups */
  int sp = 0;
  int mixed = 0;
#ifdef NDEBUG
  if (split)
#endif
  {
    const uint16_t o = b->rays[group ? group[0] : 0].octant;
    for (int32_t i = 1; i < count; i++)
      mixed |= b->rays[group ? group[i] : i].octant ^ o;
    mixed &= 7;
    assert((split || !mixed) && "a group handed down holds more than one ray octant");
  }
  if (!mixed) {
    uint8_t *dst = lists[0] + fill[0];
    for (int32_t i = 0; i < count; i++)
      dst[i] = group ? group[i] : (uint8_t)i;
    fill[0] += (uint32_t)count;
    NotePeak(b, fill[0]);
    stack[sp++] = {root, 0, 0, (uint32_t)count};
  } else {
    /* The root group of each ray octant: its rays share the children's order. */
    uint32_t at[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (int32_t i = 0; i < count; i++)
      at[b->rays[group ? group[i] : i].octant & 7]++;
    uint32_t start = fill[0];
    for (int o = 0; o < 8; o++) {
      const uint32_t n = at[o];
      at[o] = start;
      start += n;
      if (n)
        stack[sp++] = {root, 0, 0, n};
    }
    for (int32_t i = 0; i < count; i++) {
      const uint8_t ray = group ? group[i] : (uint8_t)i;
      lists[0][at[b->rays[ray].octant & 7]++] = ray;
    }
    fill[0] += (uint32_t)count;
    NotePeak(b, fill[0]);
  }
  while (sp > 0) {
    Entry e = stack[--sp];
    uint8_t *rays = lists[e.list] + fill[e.list] - e.nrays;
    if (e.count) {
      leaf(e.ref, e.count, rays, (int32_t)e.nrays);
      fill[e.list] -= e.nrays;
      continue;
    }
    /* Inner node: the rays leave their list, and each is appended to the
       list of every child it enters.  Appending to the entry's own list
       never overtakes the ray being read.  A group of few rays may walk
       the node's subtree one ray at a time instead (alone answers 1). */
    fill[e.list] -= e.nrays;
    if (e.nrays <= kAlone && alone(e.ref, rays, e.nrays))
      continue;
    auto *n = node(e.ref);
    if (!n)
      continue;
    uint32_t added[4] = {0, 0, 0, 0};
    /* The group's rays share their octant. */
    const int octant = b->rays[rays[0]].octant & 7;
    int entered = 0;
    const uint32_t room = RAY_BATCH_LIST - e.nrays;
#ifdef RAYBATCH_AVX
    if (fill[0] <= room - kSortSlack && fill[1] <= room - kSortSlack && fill[2] <= room - kSortSlack &&
        fill[3] <= room - kSortSlack) {
      /* Every list has room past its last entry for the whole group and a
         chunk's slack: the group is read sixteen rays at a time, each
         ray's lane mask kept, and each list takes the chunk's rays that
         enter its lane in order, eight at a time by a byte shuffle (the
         places past the last one written over by the next).  A chunk's
         writes end where the next chunk begins, so the entry's own list
         never overtakes the rays still to be read. */
      uint8_t *const start[4] = {lists[0] + fill[0], lists[1] + fill[1], lists[2] + fill[2], lists[3] + fill[3]};
      uint8_t *put[4] = {start[0], start[1], start[2], start[3]};
      if (terms && oneOrigin) {
        /* The planes less the rays' one origin, made once for the node,
           those of the group's slabs (its rays share their octant). */
        alignas(16) float rel[24];
        SlabPlanesFromOrigin(n, &terms[rays[0]], rel);
        SortOneOrigin(b->rays, terms, rel, rays, e.nrays, put);
      } else {
        SortGroup(rays, e.nrays, put, [&](const uint8_t *at, uint32_t count, uint8_t *masks) {
          for (uint32_t j = 0; j < count; j++) {
            const TraceRay *r = &b->rays[at[j]];
            float entries[4];
            masks[j] = (uint8_t)(terms ? NodeLanes(n, &terms[at[j]], r->tFar, entries) : NodeLanes(n, r, entries));
          }
        });
      }
      for (int c = 0; c < 4; c++) {
        added[c] = (uint32_t)(put[c] - start[c]);
        entered |= added[c] ? 1 << c : 0;
      }
    } else
#endif
    if (fill[0] <= room && fill[1] <= room && fill[2] <= room && fill[3] <= room) {
      /* Every list has room past its last entry for the whole group: each
         ray is written at the end of all four and counted where it enters
         (no branch on the lanes, which an incoherent group takes at
         random).  The four lists lie end to end: the places to write, from
         the first list's start, are the four lanes of one vector, which
         the ray's lane mask steps (the counts in no general register,
         which the lane tests need). */
      uint8_t *const to = lists[0];
      const __m128i from = _mm_setr_epi32((int)fill[0], (int)(RAY_BATCH_LIST + fill[1]),
                                          (int)(2 * RAY_BATCH_LIST + fill[2]), (int)(3 * RAY_BATCH_LIST + fill[3]));
      __m128i at = from;
      const auto sort = [&](auto lanes) {
        for (uint32_t i = 0; i < e.nrays; i++) {
          const uint8_t ray = rays[i];
          const int mask = lanes(ray);
          entered |= mask;
          to[(uint32_t)_mm_cvtsi128_si32(at)] = ray;
          to[(uint32_t)_mm_cvtsi128_si32(_mm_shuffle_epi32(at, _MM_SHUFFLE(1, 1, 1, 1)))] = ray;
          to[(uint32_t)_mm_cvtsi128_si32(_mm_shuffle_epi32(at, _MM_SHUFFLE(2, 2, 2, 2)))] = ray;
          to[(uint32_t)_mm_cvtsi128_si32(_mm_shuffle_epi32(at, _MM_SHUFFLE(3, 3, 3, 3)))] = ray;
          at = _mm_add_epi32(at, _mm_load_si128((const __m128i *)kLaneSteps.step[mask]));
        }
      };
      if (terms && oneOrigin) {
        /* The planes less the rays' one origin, made once for the node,
           those of the group's slabs (its rays share their octant). */
        alignas(16) float rel[24];
        const NodeRay *one = &terms[rays[0]];
        SlabPlanesFromOrigin(n, one, rel);
        sort([&](uint8_t ray) {
          assert(memcmp(terms[ray].enter, one->enter, sizeof one->enter) == 0 &&
                 memcmp(terms[ray].leave, one->leave, sizeof one->leave) == 0 && "a group of several slab sets");
          return SlabPlaneLanes(rel, &terms[ray], b->rays[ray].tFar);
        });
      } else {
        sort([&](uint8_t ray) {
          const TraceRay *r = &b->rays[ray];
          float entries[4];
          return terms ? NodeLanes(n, &terms[ray], r->tFar, entries) : NodeLanes(n, r, entries);
        });
      }
      _mm_storeu_si128((__m128i *)added, _mm_sub_epi32(at, from));
    } else {
      for (uint32_t i = 0; i < e.nrays; i++) {
        const uint8_t ray = rays[i];
        const TraceRay *r = &b->rays[ray];
        float entries[4];
        const int mask = terms ? NodeLanes(n, &terms[ray], r->tFar, entries) : NodeLanes(n, r, entries);
        entered |= mask;
        for (int c = 0; c < 4; c++)
          if (mask & (1 << c))
            lists[c][fill[c] + added[c]++] = ray;
      }
    }
    if (!entered)
      continue;
    for (int c = 0; c < 4; c++) {
      fill[c] += added[c];
      NotePeak(b, fill[c]);
    }
    uint8_t ord = n->order[octant];
    for (int f = 3; f >= 0; f--) {
      int c = (ord >> (2 * f)) & 3;
      if (!added[c])
        continue;
      assert(sp < kStack + 8 && "hierarchy deeper than the batch traversal stack");
      stack[sp++] = {child(n, c), n->count[c], (uint32_t)c, added[c]};
    }
  }
}

/* No walk of a subtree one ray at a time. */
struct NotAlone {
  bool operator()(uintptr_t, const uint8_t *, uint32_t) const { return false; }
};

/* A flat hierarchy: references are node or first-item indices.  Alone:
   see BatchWalk. */
template <class Leaf, class Alone = NotAlone>
inline void WalkFlat(RayBatch *b, int area, const uint8_t *group, int32_t count, int split,
                     const GeoPackedNode *nodes, Leaf leaf, const NodeRay *terms = nullptr, Alone alone = Alone(),
                     bool oneOrigin = false) {
  if (!nodes)
    return;
  BatchWalk(
      b, area, group, count, 0, split, terms, oneOrigin, [nodes](uintptr_t i) { return nodes + i; },
      [](const GeoPackedNode *n, int c) { return (uintptr_t)n->child[c]; },
      [&](uintptr_t first, uint32_t n, uint8_t *rays, int32_t nr) { leaf((uint32_t)first, n, rays, nr); },
      [&](uintptr_t at, const uint8_t *rays, uint32_t nr) { return alone((uint32_t)at, rays, nr); });
}

/* A linked hierarchy: references are node or leaf pointers.  Terms and
   oneOrigin: see BatchWalk. */
template <class Leaf>
inline void WalkLinked(RayBatch *b, int area, const uint8_t *group, int32_t count, const GeoMult *root,
                       Leaf leaf, const NodeRay *terms = nullptr, bool oneOrigin = false) {
  if (!root)
    return;
  BatchWalk(
      b, area, group, count, (uintptr_t)root, 1, terms, oneOrigin, [](uintptr_t p) { return (const GeoMult *)p; },
      [](const GeoMult *n, int c) { return (uintptr_t)n->child[c]; },
      [&](uintptr_t head, uint32_t n, uint8_t *rays, int32_t nr) { leaf((void *)head, n, rays, nr); },
      NotAlone());
}

/*
** The lane of a cache- or surface-level root whose one item the group
** takes without the root's test (see SoleLeaf), or -1.  The group then
** holds rays the test would have kept out, but the item's admission (its
** box tested until one ray passes it) lets the same first ray through,
** and every ray meets the primitive walk's own node tests below, so no
** hit changes.  The caller keeps instances out: their rays are each moved
** and tested, and the first admitted one picks the coarse twin.
*/
inline int SoleItem(const RayBatch *b, const uint8_t *group, int32_t count, const GeoPackedNode *nodes) {
  const int l = SoleLeaf(nodes);
  if (l < 0)
    return -1;
  for (int32_t i = 0; i < count; i++)
    if (!LimitsNotBelowZero(&b->rays[group ? group[i] : i]))
      return -1;
  return l;
}

/* The primitive leaf: each ray, from the top of its list, meets the
   leaf's primitives. */
inline void PrimitiveLeaf(RayBatch *b, RayKernel kernel, GeoVert *const *first, uint32_t n,
                          const uint8_t *rays, int32_t nr) {
  for (int32_t i = nr - 1; i >= 0; i--)
    (void)kernel(&b->rays[rays[i]], first, (int32_t)n);
}

/*
** Ray lanes: the floats of kRayLanes rays in a vector, eight in the AVX
** form and four in the plain one.  Each operation rounds as its four-wide
** intrinsic does, lane by lane; min and max are the intrinsics' own forms
** (a < b ? a : b, a > b ? a : b), and the comparisons give all bits set
** where they hold.
*/
#ifdef RAYBATCH_AVX
const int32_t kRayLanes = 8;
#else
const int32_t kRayLanes = 4;
#endif
typedef float RayLanes __attribute__((vector_size(4 * kRayLanes)));
typedef int32_t RayLaneBits __attribute__((vector_size(4 * kRayLanes)));

RAYWALK_INLINE inline RayLanes LanesSplat(float x) {
#ifdef RAYBATCH_AVX
  return (RayLanes)_mm256_set1_ps(x);
#else
  return (RayLanes)_mm_set1_ps(x);
#endif
}

RAYWALK_INLINE inline RayLanes LanesMin(RayLanes a, RayLanes b) { return a < b ? a : b; }
RAYWALK_INLINE inline RayLanes LanesMax(RayLanes a, RayLanes b) { return a > b ? a : b; }
RAYWALK_INLINE inline RayLanes LanesAbs(RayLanes a) { return (RayLanes)((RayLaneBits)a & 0x7fffffff); }
RAYWALK_INLINE inline RayLanes LanesSignOf(RayLanes a) { return (RayLanes)((RayLaneBits)a & (int32_t)0x80000000u); }
RAYWALK_INLINE inline RayLanes LanesXor(RayLanes a, RayLanes b) {
  return (RayLanes)((RayLaneBits)a ^ (RayLaneBits)b);
}

/* Bit i for each lane i of m whose bits are set. */
RAYWALK_INLINE inline int LanesMask(RayLaneBits m) {
#ifdef RAYBATCH_AVX
  return _mm256_movemask_ps((__m256)m);
#else
  return _mm_movemask_ps((__m128)m);
#endif
}

/* Per mask of up to eight bits, byte i holding bit i. */
struct ByteSpread {
  uint64_t of[256];
  constexpr ByteSpread() : of() {
    for (int m = 0; m < 256; m++)
      for (int i = 0; i < 8; i++)
        of[m] |= (uint64_t)((m >> i) & 1) << (8 * i);
  }
};
inline constexpr ByteSpread kByteSpread;

/* One triangle's screen terms (a lane of ScreenTerms and of ScreenOrigin),
   each in every ray lane. */
struct TriangleLanes {
  RayLanes e1[3], e2[3], s[3], qv[3], tn, ns, mt, m1, m2, m12;
  RayLaneBits inRange;
};

/*
** ScreenedSmallLeafRays for rays that start at one origin (its oneOrigin
** case), the rays kRayLanes at a time in the lanes of a vector against
** each triangle of the leaf in turn: each ray lane meets a triangle's
** terms with the operations ScreenRay makes in that triangle's lane (the
** origin's terms made once, by ScreenOriginSet), in the same order on the
** same floats, so every ray gets ScreenRay's lanes and then meets its
** candidates as there.
*/
template <class RayAt>
RAYWALK_INLINE inline void ScreenedSmallLeafLanes(RayAt rayAt, int32_t nr, RayLeafKernel kernel,
                                                  const GeoLeafGroup *block, GeoVert *const *corners, uint32_t t0,
                                                  uint32_t count) {
  ScreenTerms terms;
  int lanes;
  uint32_t base;
  SmallLeafTerms(&terms, block, t0, count, &lanes, &base);
  const TraceRay *last = rayAt(nr - 1);
  const __m128 o[3] = {_mm_set1_ps(last->origin[0]), _mm_set1_ps(last->origin[1]), _mm_set1_ps(last->origin[2])};
  ScreenOrigin at;
  ScreenOriginSet(&at, o, &terms);
  const int inRange =
      _mm_movemask_ps(_mm_cmple_ps(_mm_max_ps(at.n, terms.n12), _mm_set1_ps(kScreenHigh)));
  /* The leaf's triangles (the set lanes of lanes), their terms split out. */
  TriangleLanes tri[4];
  int lane[4];
  int nt = 0;
  {
    alignas(16) float f[17][4];
    __m128 *const v = (__m128 *)f;
    for (int k = 0; k < 3; k++) {
      v[k] = terms.e1[k], v[3 + k] = terms.e2[k], v[6 + k] = at.s[k], v[9 + k] = at.qv[k];
    }
    v[12] = at.tn, v[13] = at.ns, v[14] = at.mt, v[15] = terms.m1;
    v[16] = terms.m2;
    alignas(16) float m12[4];
    _mm_store_ps(m12, terms.m12);
    for (int l = 0; l < 4; l++) {
      if (!(lanes >> l & 1))
        continue;
      TriangleLanes &t = tri[nt];
      for (int k = 0; k < 3; k++) {
        t.e1[k] = LanesSplat(f[k][l]), t.e2[k] = LanesSplat(f[3 + k][l]);
        t.s[k] = LanesSplat(f[6 + k][l]), t.qv[k] = LanesSplat(f[9 + k][l]);
      }
      t.tn = LanesSplat(f[12][l]), t.ns = LanesSplat(f[13][l]), t.mt = LanesSplat(f[14][l]);
      t.m1 = LanesSplat(f[15][l]), t.m2 = LanesSplat(f[16][l]), t.m12 = LanesSplat(m12[l]);
      t.inRange = (RayLaneBits)LanesSplat(0.0f) - (inRange >> l & 1);
      lane[nt++] = l;
    }
  }
  const RayLanes zero = LanesSplat(0.0f), low = LanesSplat(kScreenLow), high = LanesSplat(kScreenHigh);
  const RayLanes nearMax = LanesSplat(kScreenNearMax), infinite = LanesSplat(INFINITY);
  uint8_t masks[RAY_BATCH_RAYS + kRayLanes];
  for (int32_t c = 0; c < nr; c += kRayLanes) {
    /* The chunk's ray terms (ScreenSet's and the limits), lanes past the
       group's last ray zero. */
    alignas(32) float dl[3][kRayLanes], nearL[kRayLanes], farL[kRayLanes];
    const int32_t n = nr - c < kRayLanes ? nr - c : kRayLanes;
    for (int32_t i = 0; i < n; i++) {
      const TraceRay *r = rayAt(c + i);
      for (int k = 0; k < 3; k++)
        dl[k][i] = (float)r->direction[k];
      nearL[i] = r->tNear, farL[i] = r->tFar;
    }
    for (int32_t i = n; i < kRayLanes; i++) {
      for (int k = 0; k < 3; k++)
        dl[k][i] = 0.0f;
      nearL[i] = farL[i] = 0.0f;
    }
    const RayLanes d[3] = {*(const RayLanes *)dl[0], *(const RayLanes *)dl[1], *(const RayLanes *)dl[2]};
    RayLanes m = low;
    for (int k = 0; k < 3; k++)
      m = LanesMax(LanesAbs(d[k]), m);
    const RayLanes dmax = m <= high ? m : infinite;
    const RayLanes nearT = LanesMin(*(const RayLanes *)nearL, nearMax);
    const RayLanes farT = LanesMax(*(const RayLanes *)farL, zero), nearMag = LanesAbs(nearT);
    uint64_t chunk = 0;
    for (int j = 0; j < nt; j++) {
      const TriangleLanes &t = tri[j];
      const RayLanes pv[3] = {d[1] * t.e2[2] - d[2] * t.e2[1], d[2] * t.e2[0] - d[0] * t.e2[2],
                              d[0] * t.e2[1] - d[1] * t.e2[0]};
      const RayLanes det = t.e1[0] * pv[0] + t.e1[1] * pv[1] + t.e1[2] * pv[2];
      const RayLanes u = t.s[0] * pv[0] + t.s[1] * pv[1] + t.s[2] * pv[2];
      const RayLanes v = d[0] * t.qv[0] + d[1] * t.qv[1] + d[2] * t.qv[2];
      const RayLanes nsd = t.ns * dmax, mdet = t.m12 * dmax;
      const RayLanes mu = t.m2 * nsd, mv = t.m1 * nsd;
      const RayLanes s = LanesSignOf(det);
      const RayLanes us = LanesXor(u, s), vs = LanesXor(v, s), ts = LanesXor(t.tn, s), adet = LanesAbs(det);
      RayLaneBits miss = (us < zero - mu) | (vs < zero - mv);
      miss = miss | (us + vs > adet + (mdet + (mu + mv)));
      miss = miss | (ts + t.mt < nearT * adet - nearMag * mdet);
      miss = miss | (ts - t.mt > farT * adet + farT * mdet);
      miss = miss & ((adet > mdet) & t.inRange);
      const int keep = ~LanesMask(miss) & ((1 << kRayLanes) - 1);
      chunk |= kByteSpread.of[keep] << lane[j];
    }
    memcpy(masks + c, &chunk, kRayLanes);
  }
  for (int32_t i = nr - 1; i >= 0; i--)
    if (masks[i])
      LeafCandidates(rayAt(i), kernel, block, corners, base, masks[i]);
}

/* A group of at least this many rays of one origin (a full vector of the
   AVX form) screens a small leaf in ray lanes. */
const int32_t kLanesFrom = 8;

/* A segment of more polygons than this sets up its rays' node terms once
   a walk, where its surface has no others to share them. */
const int32_t kTermsFrom = 64;

/* The batch's node terms where they hold for its rays as they stand (see
   RayBatch), or null. */
inline const NodeRay *WorldTerms(const RayBatch *b) {
  return b->termsSet && b->moved == b->termsMoved ? b->terms : nullptr;
}

/*
** The batch's node terms for a walk of the group's rays as they stand,
** made here where no walk above has made them: true when they were, and
** the caller drops them after its walk.  Nested walks take them while the
** rays are in the space they were made in (no instance move since).
*/
inline bool WalkTermsMake(RayBatch *b, const uint8_t *group, int32_t count) {
  if (b->termsSet || count <= 0)
    return false;
  b->termsOneOrigin = GroupNodeRays(b->terms, b->rays, group, count);
  b->termsMoved = b->moved;
  b->termsSet = 1;
  return true;
}

/* The node terms of a group's rays, by ray slot (at), set up once where
   the group meets a surface's segments (the rays keep their space below,
   and the segment and primitive walks only read them): the batch's where
   they hold, else made in ray; and whether the rays start at one origin,
   bit for bit.  Unset: each node test below sets up its ray's terms. */
struct GroupTerms {
  NodeRay ray[RAY_BATCH_RAYS];
  const NodeRay *at;
  bool set, oneOrigin;
};

inline void GroupTermsSet(GroupTerms *t, const RayBatch *b, const uint8_t *group, int32_t count) {
  const NodeRay *world = WorldTerms(b);
  t->oneOrigin = (world && b->termsOneOrigin) || GroupNodeRays(world ? nullptr : t->ray, b->rays, group, count);
  t->at = world ? world : t->ray;
  t->set = true;
}

/* Whether a walk from a linked root may test a node below it: a lane of
   the root with a box holds an inner node. */
inline bool BelowRoot(const GeoMult *root) {
  bool below = false;
  for (int c = 0; c < 4; c++)
    below = below || (root->count[c] == 0 && root->child[c] && root->minX[c] <= root->maxX[c]);
  return below;
}

/* The group's node terms for a walk from linked root: the batch's, or
   else set up once where the walk may go below the root's node, else left
   unset. */
inline void GroupTermsForLinked(GroupTerms *t, const RayBatch *b, const uint8_t *group, int32_t count,
                                const GeoMult *root) {
  t->set = t->oneOrigin = false;
  t->at = nullptr;
  if (WorldTerms(b) || BelowRoot(root))
    GroupTermsSet(t, b, group, count);
}

/* Whether the group's rays start at one origin, bit for bit: the terms'
   answer where it is yes, else each ray's origin against the first's. */
inline bool GroupOneOrigin(const RayBatch *b, const uint8_t *group, int32_t count, const GroupTerms *terms) {
  if (terms->set && terms->oneOrigin)
    return true;
  for (int32_t i = 1; i < count; i++)
    if (!SameOrigin(&b->rays[group[i]], &b->rays[group[0]]))
      return false;
  return true;
}

/* A primitive leaf of the count triangles from corner entry first, for the
   rays of list rays (nr of them), through the screen of block; shares:
   the rays start at one origin and leaf writes nothing but a ray's record
   (see ScreenedLeafRays). */
inline void ScreenedGroupLeaf(RayBatch *b, const uint8_t *rays, int32_t nr, RayLeafKernel leaf,
                              const GeoLeafGroup *block, GeoVert *const *corners, uint32_t first, uint32_t count,
                              bool shares) {
  const auto rayAt = [&](int32_t i) { return &b->rays[rays[i]]; };
  if (shares && count <= 4 && nr >= kLanesFrom)
    ScreenedSmallLeafLanes(rayAt, nr, leaf, block, corners, first / 3, count);
  else
    ScreenedLeafRays(rayAt, nr, leaf, block, corners, first, count, shares);
}

/*
** A segment's linked hierarchy for the group through the screen of its
** leaf block, the leaf form kernel leaf meeting the candidates (as the
** flat walk's leaves): the answers of RayBatchTracePolygonsLinked with
** the kernel leaf is the leaf form of.  Terms: the group's, or null (or
** unset) for the ones that walk sets up.
*/
__attribute__((noinline)) void PolygonsLinkedScreened(RayBatch *b, const uint8_t *group, int32_t count,
                                                      const GeoMult *root, RayLeafKernel leaf,
                                                      const GeoLeafGroup *block, GeoVert *const *corners,
                                                      const GroupTerms *terms) {
  GroupTerms own;
  if (!terms || !terms->set) {
    GroupTermsForLinked(&own, b, group, count, root);
    terms = &own;
  }
  const bool oneOrigin = GroupOneOrigin(b, group, count, terms);
  const bool leafShares = oneOrigin && OwnRecordOnly(leaf);
  WalkLinked(
      b, RAY_AREA_PRIMITIVES, group, count, root,
      [&](void *head, uint32_t n, uint8_t *rays, int32_t nr) {
        ScreenedGroupLeaf(b, rays, nr, leaf, block, corners, (uint32_t)((GeoVert *const *)head - corners), n,
                          leafShares);
      },
      terms->set ? terms->at : nullptr, oneOrigin);
}

/* The admitted rays of one segment visit, and the kernel they get; split
   as BatchWalk's.  Terms: the group's (see GroupTerms); null for a linked
   visit, whose primitive walk sets up its own. */
void SegmentVisit(RayBatch *b, const uint8_t *group, int32_t count, GeoSegment *g, int linked, int split,
                  const GroupTerms *terms) {
  /* The admitted rays: the group's from the first in the box on. */
  const int32_t from = FirstInBox(b, group, count, g->box);
  const uint8_t *const admitted = group + from;
  const int32_t na = count - from;
  if (na <= 0)
    return;
  bool moving = false;
  for (int32_t i = 0; i < na; i++) {
    TraceRay *r = &b->rays[admitted[i]];
    r->segment = g;
    moving |= r->time != 0.0f;
  }
  TraceRay *first = &b->rays[admitted[0]];
  /* The kernel is chosen with the first admitted ray whose time is not 0,
     or else the first admitted ray. */
  const TraceRay *chooser = first;
  for (int32_t i = 0; moving && chooser->time == 0.0f; i++)
    chooser = &b->rays[admitted[i]];
  GeoSurface *s = first->surface;
  Bucket *bucket = first->bucket;
  const int32_t worker = bucket ? bucket->workerIndex : 0;
  if (!(GeoSegFlags(g) & GEOSf_DISPLACED))
    GeoSegmentDisplace(g, s, bucket, worker);
  if (!(GeoSegFlags(g) & GEOSf_FUR_DONE))
    GeoSegmentGenerateFur(g, s, worker);
  GeoPackedNode *nodes = Acquire(&g->packedNodes);
  GeoMult *root = Acquire(&g->rootNode);
  if (!nodes && !root) {
    GeoSegmentOptimize(g);
    nodes = Acquire(&g->packedNodes);
    root = Acquire(&g->rootNode);
    if ((!nodes && !root) || g->nPols == 0)
      return;
  }
  RayKernel kernel = RayChooseKernel(chooser, first->hitSurface ? first->hitSurface : s, g);
  if (nodes) {
    if (linked) {
      RAYBATCH_FORM::RayBatchTracePolygonsFlat(b, admitted, na, nodes, g->corners, kernel);
    } else {
      GeoVert **corners = g->corners;
      const RayLeafKernel leaf = Screened(kernel);
      const GeoLeafGroup *block = leaf ? GeoSegmentLeafBlock(g, GeoSegFlags(g)) : nullptr;
      /* The rays keep their origins below the segment; some of a group of
         several origins may share one. */
      const bool oneOrigin = GroupOneOrigin(b, admitted, na, terms);
      const bool leafShares = oneOrigin && block && OwnRecordOnly(leaf);
      WalkFlat(b, RAY_AREA_PRIMITIVES, admitted, na, split, nodes,
               [&](uint32_t f, uint32_t n, uint8_t *rays, int32_t nr) {
                 if (!block) {
                   PrimitiveLeaf(b, kernel, corners + f, n, rays, nr);
                   return;
                 }
                 ScreenedGroupLeaf(b, rays, nr, leaf, block, corners, f, n, leafShares);
               },
               terms->set ? terms->at : nullptr,
               [&](uint32_t at, const uint8_t *rays, uint32_t nr) {
                 for (int32_t i = (int32_t)nr - 1; i >= 0; i--) {
                   TraceRay *r = &b->rays[rays[i]];
                   NodeRay own;
                   const NodeRay *t = terms->set ? &terms->at[rays[i]] : nullptr;
                   if (!terms->set)
                     NodeRaySet(&own, r), t = &own;
                   if (block) {
                     Screen sc;
                     ScreenSet(&sc, r);
                     (void)WalkFlatFrom(
                         r, t, nodes, at,
                         [&](uint32_t f, uint32_t n) { return ScreenedLeaf(r, leaf, &sc, block, corners, f, n) != 0; },
                         [block](uint32_t f, uint32_t) { return (const void *)(block + f / 12); });
                   } else {
                     (void)WalkFlatFrom(
                         r, t, nodes, at,
                         [&](uint32_t f, uint32_t n) { return kernel(r, corners + f, (int32_t)n) != 0; },
                         [corners](uint32_t f, uint32_t) { return (const void *)(corners + f); });
                   }
                 }
                 return true;
               },
               oneOrigin);
    }
    return;
  }
  const RayLeafKernel leaf = Screened(kernel);
  const GeoLeafGroup *block = leaf ? GeoSegmentLeafBlock(g, GeoSegFlags(g)) : nullptr;
  if (block)
    PolygonsLinkedScreened(b, admitted, na, root, leaf, block, g->corners, terms);
  else
    RayBatchSlots.polygons(b, admitted, na, root, kernel);
}

/*
** The segments of a surface for the group, by its flat segment hierarchy
** (nodes), or its list where it has neither hierarchy; split as
** BatchWalk's.  The group's node terms are set up here, once for all the
** segment and primitive walks below, and held outside the callers' frames
** (a proxy's nested walks do not each carry them).
*/
__attribute__((noinline)) void SurfaceSegments(RayBatch *b, const uint8_t *group, int32_t count, GeoSurface *s,
                                               const GeoPackedNode *nodes, int split) {
  GroupTerms terms;
  terms.set = false;
  terms.at = nullptr;
  const int sole = nodes ? SoleItem(b, group, count, nodes) : -1;
  if (sole >= 0) {
    /* One segment: its walk alone would use the terms, unless the batch's
       are there. */
    GeoSegment *g = ((GeoSegment *const *)s->packedSegments)[nodes->child[sole]];
    if (WorldTerms(b) || g->nPols > kTermsFrom)
      GroupTermsSet(&terms, b, group, count);
    SegmentVisit(b, group, count, g, 0, split, &terms);
    return;
  }
  GroupTermsSet(&terms, b, group, count);
  if (!nodes) {
    for (GeoSegment *g = (GeoSegment *)s->segments; g; g = g->next)
      SegmentVisit(b, group, count, g, 0, split, &terms);
    return;
  }
  GeoSegment *const *items = (GeoSegment *const *)s->packedSegments;
  WalkFlat(
      b, RAY_AREA_SEGMENTS, group, count, split, nodes,
      [&](uint32_t f, uint32_t n, uint8_t *rays, int32_t nr) {
        for (uint32_t i = 0; i < n; i++)
          SegmentVisit(b, rays, nr, items[f + i], 0, 0, &terms);
      },
      terms.at, NotAlone(), terms.oneOrigin);
}

/*
** A walker leaves at most one group on each list per level of its current
** path (and its first groups, one per ray octant, on list 0); the builder
** makes no node below depth 21.  A proxy's walk nested in a surface walk goes above the outer
** groups only while that bound still fits; a deeper nesting walks the
** proxy ray by ray, with the same answers.
*/
const uint32_t kGroupsPerList = 22;

bool NestedWalkFits(const RayBatch *b, int32_t count) {
  uint32_t top = 0;
  for (int c = 0; c < 4; c++)
    top = b->fill[RAY_AREA_SURFACES][c] > top ? b->fill[RAY_AREA_SURFACES][c] : top;
  return top + kGroupsPerList * (uint32_t)count <= RAY_BATCH_LIST;
}

/* Hands the admitted group to the walk that suits the current surface;
   split as BatchWalk's. */
void Dispatch(RayBatch *b, const uint8_t *group, int32_t count, GeoSurface *s, int split) {
  GeoPackedNode *nodes = Acquire(&s->packedNodes);
  if (GeoFlags5(s) & GEOf5_GROUP) {
    if (!NestedWalkFits(b, count)) {
      b->serialWalks++;
      GeoMult *root = nodes ? nullptr : Acquire(&s->rootNode);
      for (int32_t i = 0; i < count; i++) {
        TraceRay *r = &b->rays[group[i]];
        if (nodes)
          (void)RayTraceSurfacesFlat(r, nodes, (GeoSurface *const *)s->packedSegments);
        else if (root)
          (void)RayTraceSurfacesLinked(r, root);
      }
      return;
    }
    if (nodes) {
      RAYBATCH_FORM::RayBatchTraceSurfacesFlat(b, group, count, nodes, (GeoSurface *const *)s->packedSegments);
      return;
    }
    GeoMult *root = Acquire(&s->rootNode);
    if (root)
      RayBatchSlots.surfaces(b, group, count, root);
    return;
  }
  GeoMult *root = nodes ? nullptr : Acquire(&s->rootNode);
  if (root)
    RayBatchSlots.segments(b, group, count, root);
  else
    SurfaceSegments(b, group, count, s, nodes, split);
}

/* One surface for the group; split as BatchWalk's. */
void TraceSurface(RayBatch *b, const uint8_t *group, int32_t count, GeoSurface *s, int split) {
  /* Filters and light links are judged once, with the first ray. */
  if (count <= 0 || !Admitted(&b->rays[group[0]], s) || !Linked(&b->rays[group[0]], s))
    return;
  const int placed = (s->flags0 & GEOf0_HAS_XFRM) != 0;
  GeoSurface *target = placed ? s->master : nullptr;
  uint8_t placedRays[RAY_BATCH_RAYS], moved[RAY_BATCH_RAYS];
  Saved saved[RAY_BATCH_RAYS];
  const uint8_t *admitted = placedRays;
  int32_t na = 0, nm = 0;
  if (!placed) {
    /* The rays from the first in the surface's box on, where they lie in
       the group; a surface without a coarse twin is each one's current. */
    const int32_t from = FirstInBox(b, group, count, s->worldBox);
    admitted = group + from;
    na = count - from;
    const bool twin = s->coarseTwin != nullptr;
    for (int32_t i = 0; i < na; i++) {
      TraceRay *r = &b->rays[admitted[i]];
      r->hitSurface = s;
      r->surface = twin ? Coarse(r, s, s) : s;
    }
  } else {
    for (int32_t i = 0; i < count; i++) {
      TraceRay *r = &b->rays[group[i]];
      if (na == 0 && !BoxHit(s->worldBox, r))
        continue;
      r->hitSurface = s;
      r->surface = s;
      EnterInstance(r, s, &saved[nm], 1);
      moved[nm++] = group[i];
      if (target) {
        r->outerSurface = s;
        r->surface = target;
      }
      r->surface = Coarse(r, r->surface, s);
      if (BoxHit(r->surface->localBox, r))
        placedRays[na++] = group[i];
    }
  }
  if (na) {
    GeoSurface *current = b->rays[admitted[0]].surface;
    /* Below a placed surface the batch's terms are not the rays'. */
    b->moved += placed;
    if (GeoSurfaceValidate(current))
      Dispatch(b, admitted, na, current, split || placed);
    b->moved -= placed;
  }
  for (int32_t i = 0; i < nm; i++) {
    TraceRay *r = &b->rays[moved[i]];
    LeaveInstance(r, &saved[i]);
    if (target) {
      r->surface = s;
      r->outerSurface = nullptr;
    }
  }
}

}  // namespace

/* RayBatchTraceSurface: see raytrace_private.h (this form). */
void RayBatchTraceSurface(RayBatch *b, const uint8_t *group, int32_t count, GeoSurface *s) {
  TraceSurface(b, group, count, s, 1);
}

namespace {

/* The surface walks of the two entries below. */
void SurfacesFlat(RayBatch *b, const uint8_t *group, int32_t count, const GeoPackedNode *nodes,
                  GeoSurface *const *items) {
  const int sole = SoleLeaf(nodes);
  /* SoleItem's test of the rays' limits, made in one pass with the count
     of each ray octant's rays. */
  uint32_t at[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  bool limits = sole >= 0 && !(items[nodes->child[sole]]->flags0 & GEOf0_HAS_XFRM);
  for (int32_t i = 0; limits && i < count; i++) {
    const TraceRay *r = &b->rays[group ? group[i] : i];
    at[r->octant & 7]++;
    limits = LimitsNotBelowZero(r);
  }
  if (limits) {
    /* The groups the root's walk would have made, one per ray octant, in
       the order it takes them (the highest octant first): where the rays
       share one octant, the group as it stands. */
    if (at[b->rays[group ? group[0] : 0].octant & 7] == (uint32_t)count) {
      TraceSurface(b, group ? group : kEverySlot.slot, count, items[nodes->child[sole]], 0);
      return;
    }
    uint32_t start[8];
    uint32_t next = 0;
    for (int o = 0; o < 8; o++)
      start[o] = next, next += at[o];
    uint8_t sorted[RAY_BATCH_RAYS];
    uint32_t put[8];
    memcpy(put, start, sizeof put);
    for (int32_t i = 0; i < count; i++) {
      const uint8_t ray = group ? group[i] : (uint8_t)i;
      sorted[put[b->rays[ray].octant & 7]++] = ray;
    }
    for (int o = 7; o >= 0; o--)
      if (at[o])
        TraceSurface(b, sorted + start[o], (int32_t)at[o], items[nodes->child[sole]], 0);
    return;
  }
  const NodeRay *terms = WorldTerms(b);
  WalkFlat(
      b, RAY_AREA_SURFACES, group, count, 1, nodes,
      [&](uint32_t f, uint32_t n, uint8_t *rays, int32_t nr) {
        for (uint32_t i = 0; i < n; i++)
          TraceSurface(b, rays, nr, items[f + i], 0);
      },
      terms, NotAlone(), terms && b->termsOneOrigin);
}

void SurfacesLinked(RayBatch *b, const uint8_t *group, int32_t count, const GeoMult *root) {
  const NodeRay *terms = WorldTerms(b);
  WalkLinked(
      b, RAY_AREA_SURFACES, group, count, root,
      [&](void *head, uint32_t, uint8_t *rays, int32_t nr) {
        for (const GeoItem *it = (const GeoItem *)head; it; it = it->next)
          TraceSurface(b, rays, nr, (GeoSurface *)it->object, 0);
      },
      terms, terms && b->termsOneOrigin);
}

}  // namespace

/* RayBatchTraceSurfacesFlat: see raytrace_private.h. */
void RayBatchTraceSurfacesFlat(RayBatch *b, const uint8_t *group, int32_t count, const GeoPackedNode *nodes,
                               GeoSurface *const *items) {
  if (count <= 0 || !nodes)
    return;
  const bool made = WalkTermsMake(b, group, count);
  SurfacesFlat(b, group, count, nodes, items);
  if (made)
    b->termsSet = 0;
}

/* RayBatchTraceSurfacesLinked: see raytrace_private.h. */
void RayBatchTraceSurfacesLinked(RayBatch *b, const uint8_t *group, int32_t count, const GeoMult *root) {
  const bool made = WalkTermsMake(b, group, count);
  SurfacesLinked(b, group, count, root);
  if (made)
    b->termsSet = 0;
}

/* RayBatchTraceSegmentsLinked: see raytrace_private.h. */
void RayBatchTraceSegmentsLinked(RayBatch *b, const uint8_t *group, int32_t count, const GeoMult *root) {
  if (count <= 0 || !root)
    return;
  /* The rays keep their space below. */
  GroupTerms terms;
  GroupTermsForLinked(&terms, b, group, count, root);
  WalkLinked(
      b, RAY_AREA_SEGMENTS, group, count, root,
      [&](void *head, uint32_t, uint8_t *rays, int32_t nr) {
        for (const GeoItem *it = (const GeoItem *)head; it; it = it->next)
          SegmentVisit(b, rays, nr, (GeoSegment *)it->object, 1, 0, nullptr);
      },
      terms.set ? terms.at : nullptr, terms.oneOrigin);
}

/* RayBatchTracePolygonsLinked: see raytrace_private.h. */
void RayBatchTracePolygonsLinked(RayBatch *b, const uint8_t *group, int32_t count, const GeoMult *root,
                                 RayKernel kernel) {
  if (count <= 0 || !root)
    return;
  /* The kernels nest no walk: the terms hold for the whole walk. */
  GroupTerms terms;
  GroupTermsForLinked(&terms, b, group, count, root);
  WalkLinked(
      b, RAY_AREA_PRIMITIVES, group, count, root,
      [&](void *first, uint32_t n, uint8_t *rays, int32_t nr) {
        PrimitiveLeaf(b, kernel, (GeoVert *const *)first, n, rays, nr);
      },
      terms.set ? terms.at : nullptr, terms.oneOrigin);
}

/* RayBatchTracePolygonsFlat: see raytrace_private.h. */
void RayBatchTracePolygonsFlat(RayBatch *b, const uint8_t *group, int32_t count, const GeoPackedNode *nodes,
                               GeoVert *const *elements, RayKernel kernel) {
  WalkFlat(b, RAY_AREA_PRIMITIVES, group, count, 1, nodes, [&](uint32_t f, uint32_t n, uint8_t *rays, int32_t nr) {
    PrimitiveLeaf(b, kernel, elements + f, n, rays, nr);
  });
}

}  // namespace RAYBATCH_FORM
