/*
** The box tests, filters and instance moves that the single-ray walk and
** the batch walk share (inside the ray tracer only).
**
** Inner nodes test their four child boxes at once (SSE2, single precision,
** boxes as stored): entry = max(near, t1...) in the walk of one ray
** (max(0, t1...) in the batch walk's sorting of its rays among a node's
** children), exit = min(far, t2...) (the walk of one ray pairs its
** operands, see PlaneLanes; the batch walk folds them in that order), hit
** when entry <= exit.  Surface and segment boxes are tested without the clamp
** at 0: entry <= far (as the triangle test takes a hit at far) and
** exit > near, strict.
** Hierarchy pointers are read with acquire loads: the builders publish them
** with release stores.
*/
#ifndef TALMOR_RAYWALK_H
#define TALMOR_RAYWALK_H

#include <assert.h>
#include <emmintrin.h>
#include <stddef.h>
#include <math.h>
#include <string.h>

#include <brevik/matrix.h>
#include <brevik/sysinfo.h>
#include <brevik/vector.h>

#include "talmor/rndr.h"
#include "talmor/shdr.h"
#include "raytrace_private.h"

namespace raywalk {

/* The functions the batch walk's AVX form calls are inlined into every
   caller, so that its AVX compilation leaves no AVX copy of them for others. */
#define RAYWALK_INLINE __attribute__((always_inline))

/* Entries of a walker's stack: with the builder's depth cap every pending
   entry of a hierarchy fits (debug builds assert it). */
const int kStack = 64;

/* The medium index of a surface's material.  Not yet complete: surfaces
   carry no medium index yet, so every one counts as vacuum. */
const float kSurfaceMedium = 1.0f;

template <class T>
inline T *Acquire(T *const *p) {
  return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}

/* The slab indices of each octant: per axis, the near and far plane
   group (the minimum k when the direction's component is >= 0, else the
   maximum k + 3); after them the octant as the query's 16-bit octant holds
   it, so that a row is the query's slab indices and octant as they lie. */
struct OctantSlabs {
  uint8_t index[8][8];
  constexpr OctantSlabs() : index() {
    for (int o = 0; o < 8; o++) {
      for (int k = 0; k < 3; k++) {
        const bool positive = (o & (4 >> k)) != 0;
        index[o][2 * k] = (uint8_t)(positive ? k : k + 3);
        index[o][2 * k + 1] = (uint8_t)(positive ? k + 3 : k);
      }
      index[o][6] = (uint8_t)o; /* the octant, little-endian */
      index[o][7] = 0;
    }
  }
};
static_assert(offsetof(TraceRay, octant) == offsetof(TraceRay, slabIndex) + 6 && sizeof(TraceRay::octant) == 2,
              "a query's octant follows its slab indices");
inline constexpr OctantSlabs kOctantSlabs;

/* The terms of a ray's node tests (see raytrace_private.h). */
typedef RayNodeTerms NodeRay;

/* The integer terms of each octant's rays: the plane offsets of the
   octant's slabs (the float offsets of the plane groups) and the octant. */
struct OctantTerms {
  struct Row {
    int enter[3], leave[3];
    int octant;
  } row[8];
  constexpr OctantTerms() : row() {
    for (int o = 0; o < 8; o++) {
      for (int k = 0; k < 3; k++) {
        row[o].enter[k] = 4 * kOctantSlabs.index[o][2 * k];
        row[o].leave[k] = 4 * kOctantSlabs.index[o][2 * k + 1];
      }
      row[o].octant = o;
    }
  }
};
inline constexpr OctantTerms kOctantTerms;

/* The integer terms of a ray's node terms nr (NodeRay or NodeRayNeg): its
   octant's row. */
template <class T>
inline void NodeRayRowSet(T *nr, const TraceRay *r) {
  const OctantTerms::Row &t = kOctantTerms.row[r->octant & 7];
  assert(memcmp(r->slabIndex, kOctantSlabs.index[r->octant & 7], sizeof r->slabIndex) == 0 &&
         "slabs other than the octant's");
  static_assert(offsetof(T, leave) == offsetof(T, enter) + 12 && offsetof(T, octant) == offsetof(T, enter) + 24,
                "the integer terms lie as a table row");
  memcpy((char *)nr + offsetof(T, enter), &t, sizeof t);
}

/* A ray's terms; its slabs are its octant's (SetSlabs sets them so). */
inline void NodeRaySet(NodeRay *nr, const TraceRay *r) {
  for (int k = 0; k < 3; k++) {
    nr->o[k] = _mm_set1_ps(r->origin[k]);
    nr->inv[k] = _mm_set1_ps(r->inverseDirection[k]);
  }
  NodeRayRowSet(nr, r);
}

/*
** A ray's terms with the inverse direction negated, for the walks inside
** a surface (its segment hierarchy's and its segments' own), which are
** built for AVX too (see PlaneDistance): a plane's distance is made as
** (origin - plane) times the negated inverse, so that the VEX encoding's
** three-operand subtraction takes the plane from memory, a load fewer a
** group of planes.  The same floats as NodeRay's (round to nearest is
** symmetric under negation, a NaN stays a NaN), but for a zero of the
** other sign, which no comparison tells apart.  Its own type, so that no
** test made for NodeRay's terms takes these.
*/
struct NodeRayNeg {
  __m128 o[3], ninv[3];
  int enter[3], leave[3];
  int octant;
};

inline void NodeRaySet(NodeRayNeg *nr, const TraceRay *r) {
  for (int k = 0; k < 3; k++) {
    nr->o[k] = _mm_set1_ps(r->origin[k]);
    nr->ninv[k] = _mm_set1_ps(-r->inverseDirection[k]);
  }
  NodeRayRowSet(nr, r);
}

/* The distances of a group of four planes from the ray along its
   direction: (plane - origin) times the inverse direction. */
RAYWALK_INLINE inline __m128 PlaneDistance(const float *plane, const NodeRay *nr, int k) {
  return _mm_mul_ps(_mm_sub_ps(_mm_load_ps(plane), nr->o[k]), nr->inv[k]);
}

RAYWALK_INLINE inline __m128 PlaneDistance(const float *plane, const NodeRayNeg *nr, int k) {
  return _mm_mul_ps(_mm_sub_ps(nr->o[k], _mm_load_ps(plane)), nr->ninv[k]);
}

/* The lanes of a node the ray of terms nr (NodeRay or NodeRayNeg) enters
   within start and tFar, from its six groups of four planes (minX ..
   maxZ): bit l for child l, with the entry distance of each lane (clamped
   at start).  The entry is max(max(start, t1x), max(t1y, t1z)) and the
   exit min(min(tFar, t2x), min(t2y, t2z)): two steps after the distances
   rather than three, one less on the chain from a node's load to its
   child's.  Each is the maximum (minimum) of its operands, as a left to
   right fold is, but for a NaN distance: a NaN in the ray's origin or
   inverse direction (where no kernel accepts a hit), or a plane less the
   origin overflowing against a zero inverse.  A NaN limit clamps nothing
   either way. */
template <class T>
inline int PlaneLanes(const float *planes, const T *nr, float start, float tFar, __m128 *entries) {
  __m128 t1[3], t2[3];
  for (int k = 0; k < 3; k++) {
    t1[k] = PlaneDistance(planes + nr->enter[k], nr, k);
    t2[k] = PlaneDistance(planes + nr->leave[k], nr, k);
  }
  const __m128 entry = _mm_max_ps(_mm_max_ps(_mm_set1_ps(start), t1[0]), _mm_max_ps(t1[1], t1[2]));
  const __m128 exit = _mm_min_ps(_mm_min_ps(_mm_set1_ps(tFar), t2[0]), _mm_min_ps(t2[1], t2[2]));
  *entries = entry;
  return _mm_movemask_ps(_mm_cmple_ps(entry, exit));
}

/* PlaneLanes with the entries stored in entries. */
template <class T>
inline int PlaneLanes(const float *planes, const T *nr, float start, float tFar, float entries[4]) {
  __m128 entry;
  const int mask = PlaneLanes(planes, nr, start, tFar, &entry);
  _mm_storeu_ps(entries, entry);
  return mask;
}

template <class N>
inline int NodeLanes(const N *n, const NodeRay *nr, float tFar, float entries[4]) {
  return PlaneLanes(n->minX, nr, 0.0f, tFar, entries);
}

/* NodeLanes for a ray of limits tNear and tFar, the entry clamped at
   tNear rather than at 0: a child the ray leaves before it starts (its
   triangles lie before the start, where the triangle test takes no hit) is
   not entered, as a surface or segment box it leaves by then is not; one
   it leaves at exactly tNear is entered (the triangle test takes a hit at
   tNear); under a near limit below 0, a child behind the origin that the
   ray leaves at or after that limit is entered, as such a surface or
   segment box is; a NaN limit clamps nothing (the triangle test then
   takes no hit).  The walk of one ray (Descend) takes it: a shadow ray
   from a surface passes over the leaf of the flat face it starts on. */
template <class N, class T, class E>
inline int NodeLanesWithin(const N *n, const T *nr, float tNear, float tFar, E entries) {
  return PlaneLanes(n->minX, nr, tNear, tFar, entries);
}

/* For the rays of one set of slabs (one octant) starting at one origin:
   the node's entry planes of x, y and z less the origin, then its exit
   planes (the terms o's slabs pick them), and the lanes a ray of those
   slabs enters, from them: the same distances as PlaneLanes (the planes
   less the origin, times the inverse direction, in the same order), and
   the same lanes but for a NaN distance (see PlaneLanes). */
template <class N>
inline void SlabPlanesFromOrigin(const N *n, const NodeRay *o, float out[24]) {
  for (int k = 0; k < 3; k++) {
    _mm_store_ps(out + 4 * k, _mm_sub_ps(_mm_load_ps(n->minX + o->enter[k]), o->o[k]));
    _mm_store_ps(out + 12 + 4 * k, _mm_sub_ps(_mm_load_ps(n->minX + o->leave[k]), o->o[k]));
  }
}

inline int SlabPlaneLanes(const float *planes, const NodeRay *nr, float tFar) {
  __m128 entry = _mm_setzero_ps(), exit = _mm_set1_ps(tFar);
  for (int k = 0; k < 3; k++) {
    entry = _mm_max_ps(entry, _mm_mul_ps(_mm_load_ps(planes + 4 * k), nr->inv[k]));
    exit = _mm_min_ps(exit, _mm_mul_ps(_mm_load_ps(planes + 12 + 4 * k), nr->inv[k]));
  }
  return _mm_movemask_ps(_mm_cmple_ps(entry, exit));
}

template <class N>
inline int NodeLanes(const N *n, const TraceRay *r, float entries[4]) {
  NodeRay nr;
  NodeRaySet(&nr, r);
  return NodeLanes(n, &nr, r->tFar, entries);
}

/*
** The lane of a root node that needs no test of its own, or -1: the only
** lane with a box, a leaf of one item, its box not empty
** (GeoPackedSoleLeaf; a surface's GEOf5_SOLE_LEAF keeps the answer for
** its packed hierarchy).  Where that item tests its own box (the same
** floats, or a box within the lane's) before anything else (the cache and
** surface levels), for a ray whose near and far limits are not below 0,
** that test can pass only where the lane's test passes: the leaf can be
** taken untested.
*/
inline int SoleLeaf(const GeoPackedNode *n) { return GeoPackedSoleLeaf(n); }

/* The lane of a root that SoleLeaf takes (one lane with a box). */
inline int SoleLane(const GeoPackedNode *n) {
  return __builtin_ctz((unsigned)_mm_movemask_ps(_mm_cmple_ps(_mm_load_ps(n->minX), _mm_load_ps(n->maxX))));
}

inline bool LimitsNotBelowZero(const TraceRay *r) { return r->tNear >= 0.0f && r->tFar >= 0.0f; }

/*
** LimitsNotBelowZero for one ray whose sole item's own box test comes
** next, by the limits' sign bits alone: a limit below 0 has its sign bit
** set, so the leaf is taken untested only where it may be.  A limit of
** -0 takes the lane's test, as one below 0 (the same answer); a NaN limit
** with its sign bit clear takes the leaf untested, and the item's box
** test, which fails at a NaN limit, then answers 0, as the lane's test and
** that box test do.
*/
inline bool LimitSignsClear(const TraceRay *r) {
  uint32_t nearBits, farBits;
  memcpy(&nearBits, &r->tNear, sizeof nearBits);
  memcpy(&farBits, &r->tFar, sizeof farBits);
  return (int32_t)(nearBits | farBits) >= 0;
}

/*
** The box test of a surface or segment: no clamp at 0, entry <= far (a
** box of no depth at exactly the ray's end is hit, as the triangle test
** takes a hit at tFar) and exit > near, strict.  A surface's boxes may be
** refreshed by another thread's validation meanwhile (GeoBoxStore): each
** float is loaded whole, by a relaxed atomic load.
**
** With t1 and t2 the distances to each axis's entry and exit plane, the
** box is hit when every axis's entry is at or before every other axis's
** exit (each of the six pairs compared, so that a NaN distance misses),
** the latest entry is at or before far and the earliest exit after near: the
** three axes in lanes 0-2, the pairs by two turns of the entries.
*/
/* The ray's terms of the box test: origin and inverse direction in lanes
   0-2, for the tests of a walk that does not move the ray. */
struct BoxRay {
  __m128 o, inv;
};

RAYWALK_INLINE inline void BoxRaySet(BoxRay *b, const TraceRay *r) {
  /* Float by float: the ray's set-up has just stored them so. */
  b->o = _mm_setr_ps(r->origin[0], r->origin[1], r->origin[2], 0.0f);
  b->inv = _mm_setr_ps(r->inverseDirection[0], r->inverseDirection[1], r->inverseDirection[2], 0.0f);
}

/* BoxRay with the octant's signs (see BoxFacesFrom), for the tests of a
   walk that does not move the ray: the faces chosen without the octant's
   look-up. */
struct BoxRaySigned : BoxRay {
  __m128 neg;
};

/* The planes of a box a ray enters and leaves it by, in the order of its
   slab indices (lanes 0-2 for x, y, z). */
struct BoxFaces {
  __m128 enter, leave;
};

/* Per octant, the lanes (x, y, z) whose direction is negative: all bits set. */
struct OctantSigns {
  uint32_t neg[8][4];
  constexpr OctantSigns() : neg() {
    for (int o = 0; o < 8; o++)
      for (int k = 0; k < 3; k++)
        neg[o][k] = (o & (4 >> k)) ? 0u : ~0u;
  }
};
alignas(16) inline constexpr OctantSigns kOctantSigns;

/* The two floats at f (8-byte aligned), as the bits of one double, by one
   relaxed load (each float whole), made straight into a vector register:
   a pair's bits are only moved, never computed with. */
typedef double __attribute__((may_alias)) BoxPairBits;
RAYWALK_INLINE inline double BoxPair(const float *f) {
  assert(((uintptr_t)f & 7) == 0 && "box not 8-byte aligned");
  double bits;
  __atomic_load((const BoxPairBits *)f, &bits, __ATOMIC_RELAXED);
  return bits;
}

/* A box's minimum and maximum as loaded (lanes 0-2 x, y, z; lane 3
   another of the box's floats). */
struct BoxBounds {
  __m128 lo, hi;
};

/* A box's bounds, each float loaded whole: three loads of pairs (boxes lie
   8-byte aligned in their records). */
RAYWALK_INLINE inline BoxBounds BoxBoundsOf(const float box[6]) {
  const double a = BoxPair(box), b = BoxPair(box + 2), c = BoxPair(box + 4);
  const __m128 bc = _mm_castpd_ps(_mm_setr_pd(b, c));
  return {_mm_castpd_ps(_mm_setr_pd(a, b)), _mm_shuffle_ps(bc, bc, _MM_SHUFFLE(3, 3, 2, 1))};
}

static_assert(offsetof(GeoSurface, worldBox) % 8 == 0 && offsetof(GeoSurface, localBox) % 8 == 0 &&
                  offsetof(GeoSegment, box) % 8 == 0 && alignof(GeoSurface) % 8 == 0 && alignof(GeoSegment) % 8 == 0,
              "boxes the walks test lie 8-byte aligned");

/* The faces the ray's slab indices pick (the minimum of an axis where its
   direction is not negative, else the maximum), chosen from the box's
   bounds b by the octant's signs: the same floats. */
RAYWALK_INLINE inline BoxFaces BoxFacesFromSigns(const BoxBounds &b, __m128 neg) {
  return {_mm_or_ps(_mm_and_ps(neg, b.hi), _mm_andnot_ps(neg, b.lo)),
          _mm_or_ps(_mm_and_ps(neg, b.lo), _mm_andnot_ps(neg, b.hi))};
}

RAYWALK_INLINE inline __m128 OctantSignsOf(const TraceRay *r) {
  return _mm_load_ps((const float *)kOctantSigns.neg[r->octant & 7]);
}

RAYWALK_INLINE inline BoxFaces BoxFacesFrom(const BoxBounds &b, const TraceRay *r) {
  return BoxFacesFromSigns(b, OctantSignsOf(r));
}

RAYWALK_INLINE inline void BoxRaySet(BoxRaySigned *b, const TraceRay *r) {
  BoxRaySet((BoxRay *)b, r);
  b->neg = OctantSignsOf(r);
}

RAYWALK_INLINE inline BoxFaces BoxFacesOf(const float box[6], const TraceRay *r) {
  return BoxFacesFrom(BoxBoundsOf(box), r);
}

/* The box test from the ray's distances t1 and t2 to the box's entry and
   exit faces (lanes 0-2).  ExitFirst: the exit is tested before the rest
   (the tests only read, so the answer is the same), for boxes that rays
   mostly leave at their start: the surfaces rays start on. */
template <bool ExitFirst = false>
RAYWALK_INLINE inline int SlabsHit(__m128 t1, __m128 t2, const TraceRay *r) {
  const __m128 t2a = _mm_shuffle_ps(t2, t2, _MM_SHUFFLE(3, 0, 2, 1)), t2b = _mm_shuffle_ps(t2, t2, _MM_SHUFFLE(3, 1, 0, 2));
  const float hi = _mm_cvtss_f32(_mm_min_ss(_mm_min_ss(t2, t2a), t2b));
  if (ExitFirst && !(hi > r->tNear))
    return 0;
  const __m128 t1a = _mm_shuffle_ps(t1, t1, _MM_SHUFFLE(3, 0, 2, 1)), t1b = _mm_shuffle_ps(t1, t1, _MM_SHUFFLE(3, 1, 0, 2));
  const int pairs = _mm_movemask_ps(_mm_and_ps(_mm_cmple_ps(t1a, t2), _mm_cmple_ps(t1b, t2)));
  if ((pairs & 7) != 7)
    return 0;
  const float lo = _mm_cvtss_f32(_mm_max_ss(_mm_max_ss(t1, t1a), t1b));
  return lo <= r->tFar && (ExitFirst || hi > r->tNear);
}

/* The box test on faces loaded from the box, with the ray's terms br
   (BoxRaySet of r as it stands); ExitFirst as SlabsHit's. */
template <bool ExitFirst = false>
RAYWALK_INLINE inline int BoxFacesHitFrom(const BoxFaces &f, const TraceRay *r, const BoxRay *br) {
  const __m128 o = br->o, inv = br->inv;
  return SlabsHit<ExitFirst>(_mm_mul_ps(_mm_sub_ps(f.enter, o), inv), _mm_mul_ps(_mm_sub_ps(f.leave, o), inv), r);
}

/* BoxHit with the ray's terms br (BoxRaySet of r as it stands). */
RAYWALK_INLINE inline int BoxHitFrom(const float box[6], const TraceRay *r, const BoxRaySigned *br) {
  return BoxFacesHitFrom(BoxFacesFromSigns(BoxBoundsOf(box), br->neg), r, br);
}

/* The box test on faces loaded from the box; ExitFirst as BoxFacesHitFrom's. */
template <bool ExitFirst = false>
RAYWALK_INLINE inline int BoxFacesHit(const BoxFaces &f, const TraceRay *r) {
  BoxRay br;
  BoxRaySet(&br, r);
  return BoxFacesHitFrom<ExitFirst>(f, r, &br);
}

RAYWALK_INLINE inline int BoxHit(const float box[6], const TraceRay *r) { return BoxFacesHit(BoxFacesOf(box, r), r); }

/*
** BoxHit for a ray that has just passed the box test of a box of bounds
** passed (its limits, origin and direction untouched since): a box of
** those same floats, bit for bit, passes without the arithmetic (the faces
** are the same floats just when the bounds are).
*/
RAYWALK_INLINE inline int BoxHitAfter(const float box[6], const TraceRay *r, const BoxBounds &passed) {
  const BoxBounds b = BoxBoundsOf(box);
  const __m128i same = _mm_and_si128(_mm_cmpeq_epi32(_mm_castps_si128(b.lo), _mm_castps_si128(passed.lo)),
                                     _mm_cmpeq_epi32(_mm_castps_si128(b.hi), _mm_castps_si128(passed.hi)));
  if ((_mm_movemask_ps(_mm_castsi128_ps(same)) & 7) == 7)
    return 1;
  return BoxFacesHit(BoxFacesFrom(b, r), r);
}

/* Slab indices and octant from the query's direction: 4 (dx >= 0) +
   2 (dy >= 0) + (dz >= 0), a NaN component counted as negative. */
inline void SetSlabs(TraceRay *r) {
  const int octant = (r->direction[0] >= 0.0 ? 4 : 0) | (r->direction[1] >= 0.0 ? 2 : 0) |
                     (r->direction[2] >= 0.0 ? 1 : 0);
  /* The slab indices and the octant, in one store of the table's row. */
  memcpy(r->slabIndex, kOctantSlabs.index[octant], sizeof r->slabIndex + sizeof r->octant);
}

/* The query's inverse direction: 1 / direction per axis in double,
   rounded to float (x and y in one packed division).  The components are
   read one by one: they have mostly just been stored so, and a wide load
   of narrow stores waits for them to reach the cache. */
inline void InverseDirection(TraceRay *r) {
  const __m128d xy = _mm_div_pd(_mm_set1_pd(1.0), _mm_setr_pd(r->direction[0], r->direction[1]));
  const __m128d z = _mm_div_sd(_mm_set_sd(1.0), _mm_load_sd(r->direction + 2));
  const __m128 f = _mm_movelh_ps(_mm_cvtpd_ps(xy), _mm_cvtpd_ps(z));
  r->inverseDirection[0] = _mm_cvtss_f32(f);
  r->inverseDirection[1] = _mm_cvtss_f32(_mm_shuffle_ps(f, f, _MM_SHUFFLE(1, 1, 1, 1)));
  r->inverseDirection[2] = _mm_cvtss_f32(_mm_movehl_ps(f, f));
}

/* The query's direction from d (zero components replaced by 1e-12), its
   inverse, slab indices and octant: the tail of every query's set-up.
   Written out per axis: the compiler turns a loop into a pair load of d,
   which the caller has just stored a component at a time. */
inline void SetDirection(TraceRay *r, const double d[3]) {
  const double x = d[0], y = d[1], z = d[2];
  r->direction[0] = x == 0.0 ? RAY_ZERO_DIRECTION : x;
  r->direction[1] = y == 0.0 ? RAY_ZERO_DIRECTION : y;
  r->direction[2] = z == 0.0 ? RAY_ZERO_DIRECTION : z;
  InverseDirection(r);
  SetSlabs(r);
}

/*
** The float screen of a segment's leaf block: a four-wide test, in single
** precision, of the triangle test's determinant det = E1.(D x E2), its
** barycentric numerators U = S.(D x E2), V = D.(S x E1) and its distance
** numerator T = E2.(S x E1) (E1 = V1 - V0, E2 = V2 - V0, S = O - V0), that
** rejects a lane only where the double kernel certainly rejects it.  Only
** the static triangle kernels are screened: their candidates are then
** tested one at a time, in leaf order, by the kernel's leaf form (the same
** test on the block's copy of the corners), so hits are exactly the
** kernel's.
**
** The margins.  u = 2^-24 (float rounding), u' = 2^-53 (double).  Let a, b,
** c, s be the largest magnitudes of the float E1, E2, D, S as computed,
** each raised to at least 2^-24, and P the product of the three of them a
** numerator takes (P_det = abc, P_U = sbc, P_V = sac, P_T = sab).
** - Each numerator is a sum of six signed triple products of components.
**   The float inputs are the exact ones with each component rounded once
**   (E1, E2, S by the subtraction, D to float): within 6 ((1+u)^3 - 1) P
**   ~ 18u P of the exact sum.  The cross and dot products round each term
**   at most five times: another 6 ((1+u)^5 - 1) P ~ 30u P.  The double
**   kernel's own error is 36u' P.  So the float value X is within
**   M_X = 48.01u P_X of the double kernel's, as long as nothing overflows
**   (every input at most 2^32: P <= 2^96) and what underflows is small
**   beside u P (a subnormal, or one flushed to 0, is off by at most 2^-126,
**   and P >= 2^-72).  A lane whose edges or S exceed 2^32 is kept; a
**   direction beyond it makes every margin infinite.
** - The margins are m_X = 2^-18 P_X (64u P_X), made with at most two
**   roundings: at least 63.99u P_X, so m_X - M_X >= 15.9u P_X.
** - With |det| > m_det the double determinant has det's sign s; the tests
**   are on the numerators times s.  The double kernel rejects when sU < 0,
**   sV < 0, sU + sV > |det| (its sum rounded: it must exceed |det| by a
**   relative u'), t = sT / |det| < tNear or t > tFar (rounded division:
**   by a relative u').  Rounding is monotone, so a float comparison
**   fl(x) < fl(y) implies x < y for the last sums; the products of the
**   limits are rounded once each.  Then, with N = min(tNear, 2^20) and
**   F = max(tFar, 0) (a nearer start or a farther end only weakens a test):
**     sU_f < -m_U                         gives sU < 0;
**     sU_f + sV_f > |det_f| + m_det + m_U + m_V   gives sU + sV > |det| (1 + u'),
**       the sum's two roundings costing 2u (m_det + m_U + m_V);
**     sT_f + m_T < N |det_f| - |N| m_det  gives sT < N |det| (1 -+ u'),
**       which needs |N| (m_det - M_det) > |N| u (|det_f| + m_det) + |N| u' |det_f|
**       (|det_f| <= 6.01 P_det: 6.1u P_det of the 15.9u P_det) and
**       m_T - M_T > 2^-125 (P_T >= 2^-72);
**     sT_f - m_T > F |det_f| + F m_det    gives sT > F |det| (1 + u'), alike.
**   With every input at most 2^32 and N at most 2^20, only the products
**   of a huge end (tFar may be 1e16 or infinite) or of a start far below 0
**   can overflow, and an infinite product makes its test false.
** So no lane the double kernel might accept is rejected, whether or not
** subnormals are flushed.  NaNs in a lane make its tests false: kept.
** 2^-18 relative lets through a ray's own triangle only when the ray
** leaves it within about 4e-6 of the triangle's size (times the slant).
**
** The terms split into the group's (edges and their magnitudes: once per
** leaf visit however many rays meet the leaf) and the ray's (origin,
** direction and its magnitude: once per ray).
*/
struct Screen {
  __m128 o[3], d[3], dmax;
};

/* A group's terms: corners V0, the edges, 2^-18 times the edge magnitudes
   and their product, and the larger magnitude (for the range test). */
struct ScreenTerms {
  __m128 v0[3], e1[3], e2[3], m1, m2, m12, n12;
};

constexpr float kScreenEps = 0x1p-18f, kScreenLow = 0x1p-24f, kScreenHigh = 0x1p32f, kScreenNearMax = 0x1p20f;

/* Whether the plain leaf forms' AVX twins can run here (settled once, when
   the library is loaded). */
inline const bool kLeafAvx = SystemHasAVX();

inline RayLeafKernel Screened(RayKernel k) {
  if (k == RayKernelTriangle)
    return kLeafAvx ? RayLeafTriangleAvx : RayLeafTriangle;
  if (k == RayKernelTriangleOneSided)
    return kLeafAvx ? RayLeafTriangleOneSidedAvx : RayLeafTriangleOneSided;
  if (k == RayKernelTriangleClipped)
    return RayLeafTriangleClipped;
  if (k == RayKernelTriangleOneSidedClipped)
    return RayLeafTriangleOneSidedClipped;
  return nullptr;
}

/* The ray's terms; a direction beyond the screen's range makes every
   margin infinite. */
inline void ScreenSet(Screen *sc, const TraceRay *r) {
  float m = kScreenLow;
  for (int k = 0; k < 3; k++) {
    float d = (float)r->direction[k];
    sc->o[k] = _mm_set1_ps(r->origin[k]);
    sc->d[k] = _mm_set1_ps(d);
    const float a = fabsf(d);
    m = a > m ? a : m; /* fmaxf's answer (m is never NaN), without its library call */
  }
  sc->dmax = _mm_set1_ps(m <= kScreenHigh ? m : INFINITY);
}

inline __m128 Abs(__m128 x) { return _mm_andnot_ps(_mm_set1_ps(-0.0f), x); }

inline __m128 Max3(const __m128 x[3]) { return _mm_max_ps(Abs(x[0]), _mm_max_ps(Abs(x[1]), Abs(x[2]))); }

/*
** Where the screen takes its constants from.  SplatConsts makes them where
** they are used.  TableConsts reads them from kScreenTable through a
** pointer the compiler cannot see into: a walk that screens leaf after
** leaf then takes them as memory operands, where the splats were made
** again in registers at every leaf and group, and spilled.  The same bits
** either way (a magnitude by clearing the sign bit), so the same lanes.
*/
struct ScreenTable {
  alignas(16) uint32_t sign[4], magnitude[4];
  alignas(16) float low[4], eps[4], high[4], nearMax[4];
};
alignas(64) inline constexpr ScreenTable kScreenTable = {
    {0x80000000u, 0x80000000u, 0x80000000u, 0x80000000u},
    {0x7fffffffu, 0x7fffffffu, 0x7fffffffu, 0x7fffffffu},
    {kScreenLow, kScreenLow, kScreenLow, kScreenLow},
    {kScreenEps, kScreenEps, kScreenEps, kScreenEps},
    {kScreenHigh, kScreenHigh, kScreenHigh, kScreenHigh},
    {kScreenNearMax, kScreenNearMax, kScreenNearMax, kScreenNearMax}};

struct SplatConsts {
  RAYWALK_INLINE __m128 Magnitude(__m128 x) const { return Abs(x); }
  RAYWALK_INLINE __m128 SignOf(__m128 x) const { return _mm_and_ps(x, _mm_set1_ps(-0.0f)); }
  RAYWALK_INLINE __m128 Low() const { return _mm_set1_ps(kScreenLow); }
  RAYWALK_INLINE __m128 Eps() const { return _mm_set1_ps(kScreenEps); }
  RAYWALK_INLINE __m128 High() const { return _mm_set1_ps(kScreenHigh); }
  RAYWALK_INLINE __m128 NearMax() const { return _mm_set1_ps(kScreenNearMax); }
};

struct TableConsts {
  const ScreenTable *t;
  /* The table's address, hidden from the optimiser so that it loads the
     constants where they are used rather than folding them. */
  RAYWALK_INLINE TableConsts() : t(&kScreenTable) { __asm__("" : "+r"(t)); }
  RAYWALK_INLINE __m128 Magnitude(__m128 x) const {
    return _mm_and_ps(x, _mm_load_ps((const float *)t->magnitude));
  }
  RAYWALK_INLINE __m128 SignOf(__m128 x) const { return _mm_and_ps(x, _mm_load_ps((const float *)t->sign)); }
  RAYWALK_INLINE __m128 Low() const { return _mm_load_ps(t->low); }
  RAYWALK_INLINE __m128 Eps() const { return _mm_load_ps(t->eps); }
  RAYWALK_INLINE __m128 High() const { return _mm_load_ps(t->high); }
  RAYWALK_INLINE __m128 NearMax() const { return _mm_load_ps(t->nearMax); }
};

template <class K>
RAYWALK_INLINE inline __m128 Max3(const __m128 x[3], const K &k) {
  return _mm_max_ps(k.Magnitude(x[0]), _mm_max_ps(k.Magnitude(x[1]), k.Magnitude(x[2])));
}

inline __m128 Dot3(const __m128 a[3], const __m128 b[3]) {
  return _mm_add_ps(_mm_add_ps(_mm_mul_ps(a[0], b[0]), _mm_mul_ps(a[1], b[1])), _mm_mul_ps(a[2], b[2]));
}

inline void Cross3(const __m128 a[3], const __m128 b[3], __m128 out[3]) {
  out[0] = _mm_sub_ps(_mm_mul_ps(a[1], b[2]), _mm_mul_ps(a[2], b[1]));
  out[1] = _mm_sub_ps(_mm_mul_ps(a[2], b[0]), _mm_mul_ps(a[0], b[2]));
  out[2] = _mm_sub_ps(_mm_mul_ps(a[0], b[1]), _mm_mul_ps(a[1], b[0]));
}

/* Corner c (0: v0, 1: v1, 2: v2) of group q. */
RAYWALK_INLINE inline const float (*GroupCorner(const GeoLeafGroup *q, int c))[4] {
  return c == 0 ? q->v0 : c == 1 ? q->v1 : q->v2;
}

/* A group's terms from its corners: corner(c, a) is axis a (x, y, z) of
   corner c (v0, v1, v2) of the four lanes. */
template <class CornerOf, class K>
RAYWALK_INLINE inline void ScreenTermsSetFrom(ScreenTerms *g, CornerOf corner, const K &k) {
  for (int a = 0; a < 3; a++) {
    g->v0[a] = corner(0, a);
    g->e1[a] = _mm_sub_ps(corner(1, a), g->v0[a]);
    g->e2[a] = _mm_sub_ps(corner(2, a), g->v0[a]);
  }
  const __m128 low = k.Low(), eps = k.Eps();
  const __m128 n1 = Max3(g->e1, k), n2 = Max3(g->e2, k);
  g->n12 = _mm_max_ps(n1, n2);
  g->m1 = _mm_mul_ps(eps, _mm_max_ps(n1, low));
  g->m2 = _mm_max_ps(n2, low);
  g->m12 = _mm_mul_ps(g->m1, g->m2);
  g->m2 = _mm_mul_ps(eps, g->m2);
}

template <class K = SplatConsts>
RAYWALK_INLINE inline void ScreenTermsSet(ScreenTerms *g, const GeoLeafGroup *q, const K &k = K()) {
  ScreenTermsSetFrom(g, [q](int c, int a) RAYWALK_INLINE { return _mm_load_ps(GroupCorner(q, c)[a]); }, k);
}

/* The lanes the screen keeps, from a group's terms g and the ray's terms
   with it: the numerators made positive with det's sign (us, vs, ts), |det|,
   the margins and the largest magnitude of S. */
template <class K = SplatConsts>
RAYWALK_INLINE inline int ScreenLanes(const ScreenTerms *g, __m128 us, __m128 vs, __m128 ts, __m128 adet, __m128 n,
                                      __m128 mdet, __m128 mt, __m128 mu, __m128 mv, float tNear, float tFar,
                                      const K &k = K()) {
  /* A nearer start or a farther end only weakens a test (and a NaN limit
     rejects everything in the kernel). */
  const __m128 nearT = _mm_min_ps(_mm_set1_ps(tNear), k.NearMax());
  const __m128 farT = _mm_max_ps(_mm_set1_ps(tFar), _mm_setzero_ps());
  /* Each test is false on a NaN, so such a lane is not rejected. */
  __m128 miss = _mm_or_ps(_mm_cmplt_ps(us, _mm_sub_ps(_mm_setzero_ps(), mu)),
                          _mm_cmplt_ps(vs, _mm_sub_ps(_mm_setzero_ps(), mv)));
  miss = _mm_or_ps(miss, _mm_cmpgt_ps(_mm_add_ps(us, vs), _mm_add_ps(adet, _mm_add_ps(mdet, _mm_add_ps(mu, mv)))));
  miss = _mm_or_ps(miss, _mm_cmplt_ps(_mm_add_ps(ts, mt),
                                      _mm_sub_ps(_mm_mul_ps(nearT, adet), _mm_mul_ps(k.Magnitude(nearT), mdet))));
  miss = _mm_or_ps(miss, _mm_cmpgt_ps(_mm_sub_ps(ts, mt), _mm_add_ps(_mm_mul_ps(farT, adet), _mm_mul_ps(farT, mdet))));
  const __m128 inRange = _mm_cmple_ps(_mm_max_ps(n, g->n12), k.High());
  miss = _mm_and_ps(miss, _mm_and_ps(_mm_cmpgt_ps(adet, mdet), inRange));
  return ~_mm_movemask_ps(miss) & 15;
}

/* The lanes of the group of terms g that may hold a hit of the ray of
   terms sc within [tNear, tFar]. */
template <class K = SplatConsts>
RAYWALK_INLINE inline int ScreenRay(const Screen *sc, const ScreenTerms *g, float tNear, float tFar, const K &k = K()) {
  __m128 s[3], pv[3], qv[3];
  for (int a = 0; a < 3; a++)
    s[a] = _mm_sub_ps(sc->o[a], g->v0[a]);
  Cross3(sc->d, g->e2, pv);
  Cross3(s, g->e1, qv);
  const __m128 det = Dot3(g->e1, pv), u = Dot3(s, pv), v = Dot3(sc->d, qv), tn = Dot3(g->e2, qv);
  const __m128 n = Max3(s, k);
  const __m128 ns = _mm_max_ps(n, k.Low()), nsd = _mm_mul_ps(ns, sc->dmax);
  const __m128 mdet = _mm_mul_ps(g->m12, sc->dmax), mt = _mm_mul_ps(g->m12, ns);
  const __m128 mu = _mm_mul_ps(g->m2, nsd), mv = _mm_mul_ps(g->m1, nsd);
  const __m128 sign = k.SignOf(det);
  return ScreenLanes(g, _mm_xor_ps(u, sign), _mm_xor_ps(v, sign), _mm_xor_ps(tn, sign), k.Magnitude(det), n, mdet, mt,
                     mu, mv, tNear, tFar, k);
}

/* ScreenRay's terms of a group g and a ray origin o that do not depend on
   the direction: S = O - V0, S x E1, the distance numerator T = E2.(S x E1),
   the magnitude of S and the distance margin. */
struct ScreenOrigin {
  __m128 s[3], qv[3], tn, n, ns, mt;
};

RAYWALK_INLINE inline void ScreenOriginSet(ScreenOrigin *a, const __m128 o[3], const ScreenTerms *g) {
  for (int k = 0; k < 3; k++)
    a->s[k] = _mm_sub_ps(o[k], g->v0[k]);
  Cross3(a->s, g->e1, a->qv);
  a->tn = Dot3(g->e2, a->qv);
  a->n = Max3(a->s);
  a->ns = _mm_max_ps(a->n, _mm_set1_ps(kScreenLow));
  a->mt = _mm_mul_ps(g->m12, a->ns);
}

/*
** The screen of rays that share an origin O (a camera's or a hemisphere's):
** each numerator of a ray of direction D as D's dot product with a vector
** of the group and O alone, det = D.(E2 x E1), U = D.(E2 x S) and
** V = D.(S x E1), made once a leaf visit with T = E2.(S x E1), the
** magnitude of S, the margins' factors (those of U and V negated: exactly
** the negated margins, and their sum the negated sum) and the range test.
** The same sums of six triple products as ScreenRay's, each term rounded as
** often (two roundings in the cross product, three in the dot product), so
** the margins hold as they are argued above; a ray then takes three dot
** products and its margins' products.
*/
struct ScreenShared {
  __m128 nd[3], w[3], qv[3], tn, ns, mt, m12, nm1, nm2, inRange;
};

RAYWALK_INLINE inline void ScreenSharedSet(ScreenShared *a, const __m128 o[3], const ScreenTerms *g) {
  __m128 s[3];
  for (int k = 0; k < 3; k++)
    s[k] = _mm_sub_ps(o[k], g->v0[k]);
  Cross3(g->e2, g->e1, a->nd);
  Cross3(g->e2, s, a->w);
  Cross3(s, g->e1, a->qv);
  a->tn = Dot3(g->e2, a->qv);
  const __m128 n = Max3(s);
  a->ns = _mm_max_ps(n, _mm_set1_ps(kScreenLow));
  a->mt = _mm_mul_ps(g->m12, a->ns);
  a->m12 = g->m12;
  a->nm1 = _mm_xor_ps(g->m1, _mm_set1_ps(-0.0f));
  a->nm2 = _mm_xor_ps(g->m2, _mm_set1_ps(-0.0f));
  a->inRange = _mm_cmple_ps(_mm_max_ps(n, g->n12), _mm_set1_ps(kScreenHigh));
}

/* The lanes that may hold a hit within [tNear, tFar] of a ray of terms sc
   from the origin of a (ScreenLanes' tests on the shared terms). */
RAYWALK_INLINE inline int ScreenRayShared(const Screen *sc, const ScreenShared *a, float tNear, float tFar) {
  const __m128 det = Dot3(sc->d, a->nd), u = Dot3(sc->d, a->w), v = Dot3(sc->d, a->qv);
  const __m128 nsd = _mm_mul_ps(a->ns, sc->dmax), mdet = _mm_mul_ps(a->m12, sc->dmax);
  const __m128 nmu = _mm_mul_ps(a->nm2, nsd), nmv = _mm_mul_ps(a->nm1, nsd);
  const __m128 sign = _mm_and_ps(det, _mm_set1_ps(-0.0f));
  const __m128 us = _mm_xor_ps(u, sign), vs = _mm_xor_ps(v, sign), ts = _mm_xor_ps(a->tn, sign), adet = Abs(det);
  const __m128 nearT = _mm_min_ps(_mm_set1_ps(tNear), _mm_set1_ps(kScreenNearMax));
  const __m128 farT = _mm_max_ps(_mm_set1_ps(tFar), _mm_setzero_ps());
  __m128 miss = _mm_or_ps(_mm_cmplt_ps(us, nmu), _mm_cmplt_ps(vs, nmv));
  miss = _mm_or_ps(miss, _mm_cmpgt_ps(_mm_add_ps(us, vs), _mm_add_ps(adet, _mm_sub_ps(mdet, _mm_add_ps(nmu, nmv)))));
  miss = _mm_or_ps(miss, _mm_cmplt_ps(_mm_add_ps(ts, a->mt), _mm_sub_ps(_mm_mul_ps(nearT, adet), _mm_mul_ps(Abs(nearT), mdet))));
  miss = _mm_or_ps(miss, _mm_cmpgt_ps(_mm_sub_ps(ts, a->mt), _mm_add_ps(_mm_mul_ps(farT, adet), _mm_mul_ps(farT, mdet))));
  miss = _mm_and_ps(miss, _mm_and_ps(_mm_cmpgt_ps(adet, mdet), a->inRange));
  return ~_mm_movemask_ps(miss) & 15;
}

/* The lanes of group q that may hold a hit within [tNear, tFar]; the
   constants from k (the same lanes from either source). */
template <class K = TableConsts>
RAYWALK_INLINE inline int ScreenGroup(const Screen *sc, const GeoLeafGroup *q, float tNear, float tFar,
                                      const K &k = K()) {
  ScreenTerms g;
  ScreenTermsSet(&g, q, k);
  return ScreenRay(sc, &g, tNear, tFar, k);
}

/* The lanes of group g (of 4) that hold triangles t0 .. t1 - 1. */
RAYWALK_INLINE inline int LeafLanes(uint32_t g, uint32_t t0, uint32_t t1) {
  int lanes = 15;
  if (g * 4 < t0)
    lanes &= 15 << (t0 - g * 4);
  if (g * 4 + 4 > t1)
    lanes &= 15 >> (g * 4 + 4 - t1);
  return lanes;
}

/* The candidates of a mask of several lanes of group q (its corner
   entries from cq), in turn (ScreenedCandidatesOf). */
__attribute__((noinline)) inline int32_t ScreenedCandidatesSeveral(TraceRay *r, RayLeafKernel kernel,
                                                                    const GeoLeafGroup *q, GeoVert *const *cq,
                                                                    int mask) {
  do {
    const int lane = __builtin_ctz((unsigned)mask);
    mask &= mask - 1;
    if (kernel(r, q, lane, cq + 3 * lane))
      return 1;
  } while (mask);
  return 0;
}

/* The candidates of a mask that is not empty, as ScreenedCandidates takes
   them: out of line, so that a walk whose screen leaves none keeps its
   values in registers (only a call's path saves what the kernel's calls
   would clobber); a lone candidate's kernel is its tail call, which saves
   nothing.  Integer code alone, the same in either form. */
__attribute__((noinline)) inline int32_t ScreenedCandidatesOf(TraceRay *r, RayLeafKernel kernel,
                                                               const GeoLeafGroup *q, GeoVert *const *cq, int mask) {
  if ((mask & (mask - 1)) != 0)
    return ScreenedCandidatesSeveral(r, kernel, q, cq, mask);
  const int lane = __builtin_ctz((unsigned)mask);
  return kernel(r, q, lane, cq + 3 * lane);
}

/* The candidates of mask in group g, one at a time, through the leaf form
   kernel: 1 when it ends the trace. */
RAYWALK_INLINE inline int32_t ScreenedCandidates(TraceRay *r, RayLeafKernel kernel, const GeoLeafGroup *block,
                                  GeoVert *const *corners, uint32_t g, int mask) {
  return mask ? ScreenedCandidatesOf(r, kernel, block + g, corners + 12 * (size_t)g, mask) : 0;
}

/* A compiler barrier for the group loop of a leaf: the ray's screen terms
   (and whatever else is in memory) are read where they lie in each group,
   not loaded before the loop and copied to spill slots at every leaf the
   walk meets.  No instruction. */
RAYWALK_INLINE inline void ReadInPlace() { __asm__ volatile("" ::: "memory"); }

/* Per lane at which a leaf starts in its first group: the lanes from it on. */
struct FromLane {
  uint32_t mask[4][4];
  constexpr FromLane() : mask() {
    for (int at = 0; at < 4; at++)
      for (int l = 0; l < 4; l++)
        mask[at][l] = l >= at ? ~0u : 0u;
  }
};
alignas(16) inline constexpr FromLane kFromLane;

/* Four lanes of all bits set or none, as a select takes them. */
typedef int32_t LaneMask __attribute__((vector_size(16)));

/*
** ScreenedLeaf for a leaf of at most eight triangles from lane at of group
** g up to lane end - 1 counted from that group's start, whose first and
** last groups hold it in lanes apart (end past 4, and (end - 1) % 4 below
** at: a leaf of two to four triangles across two groups, or one of six to
** eight across three).  Its lanes of those two groups are screened as one
** group: the screen works lane by lane, so each lane's answer is the one
** its own group's screen gives; the last group's lanes with the far limit
** as it stood before the first group's candidates, which keeps at least
** what a screen after them keeps (the kernel then rejects what a nearer
** limit would have).  Candidates are taken in leaf order, as ScreenedLeaf
** takes them.
*/
RAYWALK_INLINE inline int32_t ScreenedLeafEnds(TraceRay *r, RayLeafKernel kernel, const Screen *sc,
                                               const GeoLeafGroup *block, GeoVert *const *corners, uint32_t g,
                                               uint32_t at, uint32_t end) {
  const uint32_t last = g + (end - 1) / 4;
  const int from = (15 << at) & 15, upTo = (2 << ((end - 1) % 4)) - 1;
  ReadInPlace();
  const TableConsts k;
  /* A lane's bits from a where pick is set, else from b: a select of the
     bits, which the AVX form makes one blend. */
  const LaneMask pick = *(const LaneMask *)kFromLane.mask[at];
  const GeoLeafGroup *a = block + g, *b = block + last;
  ScreenTerms t;
  ScreenTermsSetFrom(
      &t,
      [a, b, pick](int c, int x) RAYWALK_INLINE {
        return pick ? _mm_load_ps(GroupCorner(a, c)[x]) : _mm_load_ps(GroupCorner(b, c)[x]);
      },
      k);
  const int mask = ScreenRay(sc, &t, r->tNear, r->tFar, k);
  if (ScreenedCandidates(r, kernel, block, corners, g, mask & from))
    return 1;
  if (last == g + 2) {
    ReadInPlace();
    const int middle = ScreenGroup(sc, block + g + 1, r->tNear, r->tFar, TableConsts());
    if (ScreenedCandidates(r, kernel, block, corners, g + 1, middle))
      return 1;
  }
  return ScreenedCandidates(r, kernel, block, corners, last, mask & upTo);
}

/*
** Runs the leaf form kernel of a kernel over the count triangles of a leaf
** from corner entry first through the screen of block: candidates one at a
** time, in leaf order.  Answers what the kernel answers (1: the trace ends).
*/
RAYWALK_INLINE inline int32_t ScreenedLeaf(TraceRay *r, RayLeafKernel kernel, const Screen *sc, const GeoLeafGroup *block,
                            GeoVert *const *corners, uint32_t first, uint32_t count) {
  const uint32_t t0 = first / 3, t1 = t0 + count;
  const uint32_t at = t0 & 3, end = at + count;
  if (end <= 4) {
    /* Within one group: its screen, then its candidates, nothing kept
       across them. */
    ReadInPlace();
    const uint32_t g = t0 / 4;
    const int mask = ScreenGroup(sc, block + g, r->tNear, r->tFar, TableConsts()) & (int)(((1u << count) - 1u) << at);
    return ScreenedCandidates(r, kernel, block, corners, g, mask);
  }
  if (count <= 8 && (end - 1) % 4 < at)
    return ScreenedLeafEnds(r, kernel, sc, block, corners, t0 / 4, at, end);
  if (count <= 8) {
    /* The leaf's lanes four bits a group from its first group on: the
       groups and lanes LeafLanes gives, without its tests. */
    uint32_t lanes = ((1u << count) - 1u) << at;
    for (uint32_t g = t0 / 4; lanes; g++, lanes >>= 4) {
      ReadInPlace();
      const TableConsts k;
      const int mask = ScreenGroup(sc, block + g, r->tNear, r->tFar, k) & (int)(lanes & 15u);
      if (ScreenedCandidates(r, kernel, block, corners, g, mask))
        return 1;
    }
    return 0;
  }
  for (uint32_t g = t0 / 4; g * 4 < t1; g++) {
    const int mask = ScreenGroup(sc, block + g, r->tNear, r->tFar, TableConsts()) & LeafLanes(g, t0, t1);
    if (ScreenedCandidates(r, kernel, block, corners, g, mask))
      return 1;
  }
  return 0;
}

/* Groups whose terms a leaf visit of several rays makes once. */
const uint32_t kLeafTermGroups = 4;

/* Whether leaf form kernel k writes nothing but its ray's record (the
   clip tests also write the bucket's sample). */
inline bool OwnRecordOnly(RayLeafKernel k) {
  return k == RayLeafTriangle || k == RayLeafTriangleOneSided || k == RayLeafTriangleAvx ||
         k == RayLeafTriangleOneSidedAvx;
}

/* Whether two rays start at the same origin, bit for bit. */
inline bool SameOrigin(const TraceRay *a, const TraceRay *b) {
  uint64_t xa, xb;
  uint32_t za, zb;
  memcpy(&xa, a->origin, sizeof xa);
  memcpy(&xb, b->origin, sizeof xb);
  memcpy(&za, a->origin + 2, sizeof za);
  memcpy(&zb, b->origin + 2, sizeof zb);
  return ((xa ^ xb) | (za ^ zb)) == 0;
}

/* The node terms of a group's rays (null: rays 0 to count - 1), by ray
   slot, into terms unless it is null; whether the rays start at one
   origin, bit for bit. */
inline bool GroupNodeRays(NodeRay *terms, const TraceRay *rays, const uint8_t *group, int32_t count) {
  const TraceRay *first = &rays[group ? group[0] : 0];
  bool one = true;
  for (int32_t i = 0; i < count; i++) {
    const uint8_t ray = group ? group[i] : (uint8_t)i;
    if (terms)
      NodeRaySet(&terms[ray], &rays[ray]);
    one = one && SameOrigin(&rays[ray], first);
  }
  return one;
}

/* a's lanes from lane Shift on, then b's first lanes: the lanes of a
   leaf that begins at lane Shift of group a and goes on into the next
   group b.  LeafGroupFrom: the same for each of a group's vectors. */
template <int Shift>
RAYWALK_INLINE inline __m128 LanesFrom(__m128 a, __m128 b) {
  if (Shift == 1) {
    const __m128 t = _mm_shuffle_ps(a, b, _MM_SHUFFLE(0, 0, 3, 3));
    return _mm_shuffle_ps(a, t, _MM_SHUFFLE(2, 0, 2, 1));
  }
  if (Shift == 2)
    return _mm_shuffle_ps(a, b, _MM_SHUFFLE(1, 0, 3, 2));
  const __m128 t = _mm_shuffle_ps(a, b, _MM_SHUFFLE(0, 0, 3, 3));
  return _mm_shuffle_ps(t, b, _MM_SHUFFLE(2, 1, 2, 0));
}

template <int Shift>
RAYWALK_INLINE inline void LeafGroupFrom(GeoLeafGroup *to, const GeoLeafGroup *q) {
  for (int k = 0; k < 3; k++) {
    _mm_store_ps(to->v0[k], LanesFrom<Shift>(_mm_load_ps(q[0].v0[k]), _mm_load_ps(q[1].v0[k])));
    _mm_store_ps(to->v1[k], LanesFrom<Shift>(_mm_load_ps(q[0].v1[k]), _mm_load_ps(q[1].v1[k])));
    _mm_store_ps(to->v2[k], LanesFrom<Shift>(_mm_load_ps(q[0].v2[k]), _mm_load_ps(q[1].v2[k])));
  }
}

/*
** The screen terms of a leaf of at most four triangles from triangle t0,
** as one group: the block's own group where the leaf lies in one, else the
** leaf's triangles gathered from the two groups it spans into lanes 0 to
** count - 1 (each lane's floats as they are, so each lane screens as it
** would in its own group).  The lanes that hold the leaf, and the triangle
** of lane 0 (lane l holds triangle base + l).
*/
RAYWALK_INLINE inline void SmallLeafTerms(ScreenTerms *g, const GeoLeafGroup *block, uint32_t t0, uint32_t count,
                                          int *lanes, uint32_t *base) {
  const uint32_t shift = t0 & 3;
  const GeoLeafGroup *q = block + t0 / 4;
  if (shift + count <= 4) {
    ScreenTermsSet(g, q);
    *lanes = (int)(((1u << count) - 1u) << shift);
    *base = t0 - shift;
    return;
  }
  GeoLeafGroup spans;
  if (shift == 1)
    LeafGroupFrom<1>(&spans, q);
  else if (shift == 2)
    LeafGroupFrom<2>(&spans, q);
  else
    LeafGroupFrom<3>(&spans, q);
  ScreenTermsSet(g, &spans);
  *lanes = (int)((1u << count) - 1u);
  *base = t0;
}

/* The candidates of a leaf's mask (bit l: triangle base + l), in leaf
   order, through the leaf form kernel, until one ends the trace. */
RAYWALK_INLINE inline void LeafCandidates(TraceRay *r, RayLeafKernel kernel, const GeoLeafGroup *block,
                                          GeoVert *const *corners, uint32_t base, unsigned mask) {
  while (mask) {
    const uint32_t t = base + (uint32_t)__builtin_ctz(mask);
    mask &= mask - 1;
    if (kernel(r, block + t / 4, (int32_t)(t & 3), corners + 3 * (size_t)t))
      return;
  }
}

/*
** ScreenedLeafRays for a leaf of at most four triangles: one group of
** terms (see SmallLeafTerms), every ray screened first, then each ray's
** candidates, rayAt(nr - 1) first.  A ray's screen sees its limits as the
** leaf finds them, as its own walk's would: only its own candidates move
** them.  Where the leaf spans two groups, its own walk screens the second
** after the first's candidates may have brought its far limit nearer; the
** screen at the farther limit keeps a lane the nearer one would drop only
** where the kernel rejects it at the nearer, and the kernel writes nothing
** for a triangle it rejects, so the answers are the same.
*/
template <class RayAt>
RAYWALK_INLINE inline void ScreenedSmallLeafRays(RayAt rayAt, int32_t nr, RayLeafKernel kernel,
                                                 const GeoLeafGroup *block, GeoVert *const *corners, uint32_t t0,
                                                 uint32_t count, bool oneOrigin) {
  ScreenTerms terms;
  int lanes;
  uint32_t base;
  SmallLeafTerms(&terms, block, t0, count, &lanes, &base);
  uint8_t masks[RAY_BATCH_RAYS];
  if (oneOrigin) {
    const TraceRay *last = rayAt(nr - 1);
    const __m128 o[3] = {_mm_set1_ps(last->origin[0]), _mm_set1_ps(last->origin[1]), _mm_set1_ps(last->origin[2])};
    ScreenShared at;
    ScreenSharedSet(&at, o, &terms);
    for (int32_t i = 0; i < nr; i++) {
      const TraceRay *r = rayAt(i);
      Screen sc;
      ScreenSet(&sc, r);
      masks[i] = (uint8_t)(ScreenRayShared(&sc, &at, r->tNear, r->tFar) & lanes);
    }
  } else {
    for (int32_t i = 0; i < nr; i++) {
      const TraceRay *r = rayAt(i);
      Screen sc;
      ScreenSet(&sc, r);
      masks[i] = (uint8_t)(ScreenRay(&sc, &terms, r->tNear, r->tFar) & lanes);
    }
  }
  for (int32_t i = nr - 1; i >= 0; i--)
    if (masks[i])
      LeafCandidates(rayAt(i), kernel, block, corners, base, masks[i]);
}

/*
** ScreenedLeaf for rayAt(nr - 1) .. rayAt(0) in turn, each as its own call
** would run it (a ray whose trace ends leaves the leaf), with the groups'
** terms made once for all of them.  oneOrigin: the rays start at the same
** origin bit for bit (a camera's or a hemisphere's rays) and the kernel
** writes nothing but its ray's record (see OwnRecordOnly), so that the
** groups' origin terms are made once too (see ScreenShared: it keeps every
** lane the kernel may accept, as ScreenRay does) and the rays may meet a
** group in turn before the next group.
*/
template <class RayAt>
RAYWALK_INLINE inline void ScreenedLeafRays(RayAt rayAt, int32_t nr, RayLeafKernel kernel, const GeoLeafGroup *block,
                             GeoVert *const *corners, uint32_t first, uint32_t count, bool oneOrigin) {
  const uint32_t t0 = first / 3, t1 = t0 + count, g0 = t0 / 4, ng = (t1 + 3) / 4 - g0;
  if (count <= 4) {
    ScreenedSmallLeafRays(rayAt, nr, kernel, block, corners, t0, count, oneOrigin);
    return;
  }
  if (nr == 1 || ng > kLeafTermGroups) {
    for (int32_t i = nr - 1; i >= 0; i--) {
      TraceRay *r = rayAt(i);
      Screen sc;
      ScreenSet(&sc, r);
      (void)ScreenedLeaf(r, kernel, &sc, block, corners, first, count);
    }
    return;
  }
  ScreenTerms terms[kLeafTermGroups];
  int lanes[kLeafTermGroups];
  for (uint32_t j = 0; j < ng; j++) {
    ScreenTermsSet(&terms[j], block + g0 + j);
    lanes[j] = LeafLanes(g0 + j, t0, t1);
  }
  /* Group by group, each ray in turn: a ray meets the groups in order, as
     before, and a ray whose trace ends meets no further group. */
  if (oneOrigin) {
    const TraceRay *last = rayAt(nr - 1);
    const __m128 o[3] = {_mm_set1_ps(last->origin[0]), _mm_set1_ps(last->origin[1]), _mm_set1_ps(last->origin[2])};
    /* Only a query that ends at its first hit (an opacity query) ends here. */
    uint64_t ended[RAY_BATCH_RAYS / 64] = {};
    bool anyEnded = false;
    for (uint32_t j = 0; j < ng; j++) {
      ScreenShared at;
      ScreenSharedSet(&at, o, &terms[j]);
      for (int32_t i = nr - 1; i >= 0; i--) {
        if (anyEnded && (ended[i >> 6] >> (i & 63) & 1))
          continue;
        TraceRay *r = rayAt(i);
        Screen sc;
        ScreenSet(&sc, r);
        const int mask = ScreenRayShared(&sc, &at, r->tNear, r->tFar) & lanes[j];
        if (ScreenedCandidates(r, kernel, block, corners, g0 + j, mask)) {
          ended[i >> 6] |= (uint64_t)1 << (i & 63);
          anyEnded = true;
        }
      }
    }
    return;
  }
  for (int32_t i = nr - 1; i >= 0; i--) {
    TraceRay *r = rayAt(i);
    Screen sc;
    ScreenSet(&sc, r);
    for (uint32_t j = 0; j < ng; j++) {
      const int mask = ScreenRay(&sc, &terms[j], r->tNear, r->tFar) & lanes[j];
      if (ScreenedCandidates(r, kernel, block, corners, g0 + j, mask))
        break;
    }
  }
}

/* The ray kinds a surface must be visible to, and per value of a
   surface's flags2 and flags3 the kinds its visibility bits admit. */
const uint32_t kVisibleKinds = RAYf_CAMERA | RAYf_INDIRECT | RAYf_REFLECTION | RAYf_REFRACTION | RAYf_SUBSURFACE |
                               RAYf_OCCLUSION | RAYf_SHADOW;
struct VisibleKinds {
  uint32_t of2[256], of3[256];
  constexpr VisibleKinds() : of2(), of3() {
    for (uint32_t v = 0; v < 256; v++) {
      of2[v] = (v & GEOf2_VIS_CAMERA ? RAYf_CAMERA : 0u) | (v & GEOf2_VIS_INDIRECT ? RAYf_INDIRECT : 0u) |
               (v & GEOf2_VIS_REFLECTION ? RAYf_REFLECTION : 0u) | (v & GEOf2_VIS_REFRACTION ? RAYf_REFRACTION : 0u) |
               (v & GEOf2_VIS_SHADOW ? RAYf_SHADOW : 0u);
      of3[v] = (v & GEOf3_VIS_SUBSURFACE ? RAYf_SUBSURFACE : 0u) | (v & GEOf3_VIS_OCCLUSION ? RAYf_OCCLUSION : 0u);
    }
  }
};
inline constexpr VisibleKinds kVisibleKindsOf;

/* Whether surface s is visible to every kind among a ray's flags f: two
   look-ups, whatever kinds the ray has. */
inline int Visible(const GeoSurface *s, uint32_t f) {
  const uint32_t admitted = kVisibleKindsOf.of2[s->flags2] | kVisibleKindsOf.of3[s->flags3];
  return (f & kVisibleKinds & ~admitted) == 0;
}

/* The filters of Admitted that the ray's own records make: its origin
   surface and its bucket's excluded surface. */
inline int AdmittedByRay(const TraceRay *r, const GeoSurface *s) {
  if ((r->flags & RAYf_NOTPARENTSURF) && s == r->originSurface)
    return 0;
  if (r->bucket && s == r->bucket->excludedSurface)
    return 0;
  return 1;
}

/* The filters of Admitted that the surface's flag bytes make for the
   ray's kinds: visibility and bake targets. */
inline int AdmittedByKind(const TraceRay *r, const GeoSurface *s) {
  const uint32_t f = r->flags;
  if (!Visible(s, f))
    return 0;
  if ((s->flags4 & GEOf4_BAKE_TARGET) && (f & RAYf_CAMERA))
    return 0;
  return 1;
}

/* The filters a surface applies besides its box: origin surface, the
   bucket's excluded surface, visibility and bake targets. */
inline int Admitted(const TraceRay *r, const GeoSurface *s) { return AdmittedByRay(r, s) && AdmittedByKind(r, s); }

/* The light links a surface applies after its box: shadow rays of a light
   and surfaces that are a light's geometry. */
inline int Linked(const TraceRay *r, const GeoSurface *s) {
  if ((r->flags & RAYf_SHADOW) && r->bucket && r->bucket->shadowLight) {
    const void *light = r->bucket->shadowLight;
    if (!TestLightLink(s, light) || !TestSrfLink(s, light))
      return 0;
  }
  if (s->lightRef && r->originSurface) {
    if (!TestLightLink(r->originSurface, s->lightRef) || !TestSrfLink(r->originSurface, s->lightRef))
      return 0;
  }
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

/* What a move into an instance's space saves of the query. */
struct Saved {
  float origin[3], inverse[3];
  double direction[3];
  int moved;
};

/*
** Moves the query into the space of instance s at the ray's time: its
** matrices always, its origin, direction, inverse direction and slabs
** unless s is a UV-space surface and uv is 0.  The query's own direction
** is saved and restored: under a cache that normalises directions it is
** not the world copy.
*/
RAYWALK_INLINE inline void EnterInstance(TraceRay *r, const GeoSurface *s, Saved *saved, int uv) {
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
  saved->moved = uv || !(s->flags4 & GEOf4_UV_GEO_SRF);
  if (!saved->moved)
    return;
  memcpy(saved->origin, r->origin, sizeof saved->origin);
  memcpy(saved->inverse, r->inverseDirection, sizeof saved->inverse);
  memcpy(saved->direction, r->direction, sizeof saved->direction);
  float rel[3] = {r->origin[0] - p[0], r->origin[1] - p[1], r->origin[2] - p[2]};
  for (int i = 0; i < 3; i++) {
    r->origin[i] = (float)(inv.m[i][0] * rel[0] + inv.m[i][1] * rel[1] + inv.m[i][2] * rel[2]);
    double d = inv.m[i][0] * saved->direction[0] + inv.m[i][1] * saved->direction[1] +
               inv.m[i][2] * saved->direction[2];
    if (d == 0.0)
      d = RAY_ZERO_DIRECTION;
    r->direction[i] = d;
  }
  InverseDirection(r);
  SetSlabs(r);
}

/* Undoes EnterInstance's move of the query's geometry. */
inline void LeaveInstance(TraceRay *r, const Saved *saved) {
  if (!saved->moved)
    return;
  memcpy(r->origin, saved->origin, sizeof saved->origin);
  memcpy(r->direction, saved->direction, sizeof saved->direction);
  memcpy(r->inverseDirection, saved->inverse, sizeof saved->inverse);
  SetSlabs(r);
}

}  // namespace raywalk

#endif
