/*
** Surface hit lists: the per-ray lists of the places where a ray enters or
** leaves a volume's bounds (its primitive solids and its bounding
** surfaces), sorted by distance and paired into intervals, and the
** per-frame matching of an element's bounding surfaces in the geometry
** cache.
**
** Storage: each list is a pair of parallel arrays (hits and intervals)
** with one capacity; primitive hits start at 100, surface hits at 10 on
** their first add, and both grow by doubling.  Arrays go back with the
** size they were made with.  Lists live on a worker's stack for one ray.
*/
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include <brevik/ckpt.h>
#include <brevik/heap.h>
#include <talmor/raytrace.h>
#include <talmor/rndjob.h>
#include <talmor/rndr.h>

#include "../../talmor/rndr/geocache_private.h"
#include "rvolume/rvolumeint.h"

static_assert(sizeof(VolumeHit) == sizeof(PrimHit), "a volume hit is a primitive hit record");
static_assert(offsetof(VolumeHit, distance) == offsetof(PrimHit, t), "distance is t");
static_assert(offsetof(VolumeHit, objectPos) == offsetof(PrimHit, localPos), "object position");
static_assert(offsetof(VolumeHit, worldPos) == offsetof(PrimHit, worldPos), "world position");
static_assert(offsetof(VolumeHit, normal) == offsetof(PrimHit, worldNormal), "normal");
static_assert(offsetof(VolumeHit, object) == offsetof(PrimHit, solid), "object");

namespace {

const int32_t kPrimCapacity = 100, kSurfCapacity = 10;

void FreeArrays(VolumeHit *hits, void *intervals, size_t intervalSize, int32_t capacity) {
  if (capacity <= 0)
    return;
  FreeHeap(hits, (size_t)capacity * sizeof(VolumeHit));
  FreeHeap(intervals, (size_t)capacity * intervalSize);
}

/* Grows the surface arrays to twice their capacity (10 at first); raises, the list as it was. */
void GrowSurfaces(VolumeHitList *list) {
  const int32_t capacity = list->surfCapacity ? list->surfCapacity * 2 : kSurfCapacity;
  VolumeHit *hits = (VolumeHit *)StdAlloc((size_t)capacity * sizeof(VolumeHit));
  CkptArm2PS(0, StdFreeArm, hits, (size_t)capacity * sizeof(VolumeHit));
  VolumeSurfInterval *intervals =
      (VolumeSurfInterval *)StdAlloc((size_t)capacity * sizeof(VolumeSurfInterval));
  if (list->surfHitCount > 0) {
    memcpy(hits, list->surfHits, (size_t)list->surfHitCount * sizeof(VolumeHit));
    memcpy(intervals, list->surfIntervals,
           (size_t)list->surfIntervalCount * sizeof(VolumeSurfInterval));
  }
  FreeArrays(list->surfHits, list->surfIntervals, sizeof(VolumeSurfInterval), list->surfCapacity);
  list->surfHits = hits;
  list->surfIntervals = intervals;
  list->surfCapacity = capacity;
}

void Copy3(float out[3], const Vector &v) {
  out[0] = (float)v.x, out[1] = (float)v.y, out[2] = (float)v.z;
}

/* The first LEAVE after index i on the same object, or -1. */
int32_t MatchingExit(const VolumeHit *hits, int32_t count, int32_t i) {
  for (int32_t j = i + 1; j < count; j++)
    if (hits[j].kind == VOLHIT_LEAVE && hits[j].object == hits[i].object)
      return j;
  return -1;
}

/* A hit's object and place in the sorted list, for pairing by object. */
struct Place {
  uintptr_t object;
  int32_t index;
};


/* Lists up to this long are paired by scanning forward from each entry. */
const int32_t kScanPairing = 32;

int32_t IsEntryKind(int32_t kind) { return kind == VOLHIT_ENTER || kind == VOLHIT_MIDDLE; }

/*
** The exit of every hit (-1: none) into match: the first later LEAVE of the
** same object.  Long lists sort their places by object so that each object's
** hits are walked once (n log n); without room for that, or for short
** lists, each entry scans forward.
*/
void PairHits(const VolumeHit *hits, int32_t count, int32_t *match, Place *places) {
  if (!places) {
    for (int32_t i = 0; i < count; i++)
      match[i] = IsEntryKind(hits[i].kind) ? MatchingExit(hits, count, i) : -1;
    return;
  }
  for (int32_t i = 0; i < count; i++) {
    places[i].object = (uintptr_t)hits[i].object, places[i].index = i;
    match[i] = -1;
  }
  std::sort(places, places + count, [](const Place &a, const Place &b) {
    return a.object != b.object ? a.object < b.object : a.index < b.index;
  });
  for (int32_t g = 0; g < count;) {
    int32_t end = g;
    while (end < count && places[end].object == places[g].object)
      end++;
    int32_t pending = g; /* the first entry of the group still open */
    for (int32_t k = g; k < end; k++) {
      const int32_t i = places[k].index;
      if (hits[i].kind != VOLHIT_LEAVE)
        continue;
      for (; pending < k; pending++) {
        const int32_t j = places[pending].index;
        if (IsEntryKind(hits[j].kind))
          match[j] = i;
      }
      pending = k + 1;
    }
    g = end;
  }
}

/* Scratch of the long lists' pairing: places and matches, or null when none fits. */
struct PairScratch {
  int32_t *match;
  Place *places;
  size_t bytes;
  int32_t local[kScanPairing];
};

void ScratchTake(PairScratch *s, int32_t count) {
  s->match = s->local, s->places = NULL, s->bytes = 0;
  if (count <= kScanPairing)
    return;
  const size_t bytes = (size_t)count * (sizeof(int32_t) + sizeof(Place));
  if (CKPT_BEGIN()) {
    s->match = NULL; /* no room: pair by scanning, without a match array */
    return;
  }
  char *block = (char *)StdAlloc(bytes);
  CkptEnd();
  s->places = (Place *)block;
  s->match = (int32_t *)(block + (size_t)count * sizeof(Place));
  s->bytes = bytes;
}

void ScratchDrop(PairScratch *s) {
  if (s->bytes)
    FreeHeap(s->places, s->bytes);
}

/* A hit's distance and place, the key of the long lists' sort. */
struct Key {
  double distance;
  int32_t index;
};
static_assert(sizeof(Key) <= sizeof(Place), "the sort keys use the places' room");

/*
** Sorts the hits by distance: long lists sort keys in the scratch block and
** move each record once along the permutation's cycles; short lists (or
** without a block) sort the records themselves.
*/
void SortHits(VolumeHit *hits, int32_t count, PairScratch *s) {
  if (count < 2)
    return;
  if (!s->places) {
    qsort(hits, (size_t)count, sizeof(VolumeHit), VolumeHitCompare);
    return;
  }
  Key *keys = (Key *)s->places;
  for (int32_t i = 0; i < count; i++)
    keys[i].distance = hits[i].distance, keys[i].index = i;
  std::sort(keys, keys + count, [](const Key &a, const Key &b) { return a.distance < b.distance; });
  for (int32_t i = 0; i < count; i++) {
    if (keys[i].index == i)
      continue;
    const VolumeHit held = hits[i];
    int32_t j = i;
    while (keys[j].index != i) {
      const int32_t from = keys[j].index;
      hits[j] = hits[from];
      keys[j].index = j;
      j = from;
    }
    hits[j] = held;
    keys[j].index = j;
  }
}

struct MatchData {
  CineItem *surfaceItem;
};

int32_t MatchSurface(void *data, GeoSurface *surface) {
  CineItem *want = ((MatchData *)data)->surfaceItem;
  TableauElt *elt = surface ? surface->elt : NULL;
  if (!elt)
    return 0;
  if (TableauEltItem(elt) == want)
    return 1;
  TableauElt *parent = TableauEltParent(elt);
  return parent && TableauEltItem(parent) == want;
}

}  // namespace

/*
** VolumeHitListInit: room for 100 primitive hits and intervals, no surface
** hits.  A failed allocation leaves the list empty and passes to the
** caller's frame.
*/
void VolumeHitListInit(VolumeHitList *list) {
  list->primHits = NULL, list->primIntervals = NULL;
  list->primCapacity = list->primHitCount = list->primIntervalCount = 0;
  list->surfHits = NULL, list->surfIntervals = NULL;
  list->surfCapacity = list->surfHitCount = list->surfIntervalCount = 0;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  VolumeHit *hits = (VolumeHit *)StdAlloc((size_t)kPrimCapacity * sizeof(VolumeHit));
  CkptArm2PS(0, StdFreeArm, hits, (size_t)kPrimCapacity * sizeof(VolumeHit));
  list->primIntervals =
      (VolumePrimInterval *)StdAlloc((size_t)kPrimCapacity * sizeof(VolumePrimInterval));
  list->primHits = hits;
  list->primCapacity = kPrimCapacity;
  CkptEnd();
}

/* VolumeHitListFree: the arrays whose capacity is not 0, with their sizes. */
void VolumeHitListFree(VolumeHitList *list) {
  FreeArrays(list->primHits, list->primIntervals, sizeof(VolumePrimInterval), list->primCapacity);
  FreeArrays(list->surfHits, list->surfIntervals, sizeof(VolumeSurfInterval), list->surfCapacity);
  list->primHits = NULL, list->primIntervals = NULL, list->primCapacity = 0;
  list->surfHits = NULL, list->surfIntervals = NULL, list->surfCapacity = 0;
  list->primHitCount = list->primIntervalCount = 0;
  list->surfHitCount = list->surfIntervalCount = 0;
}

/*
** Volume_AddSurfHit: a copy of the hit appended to the surface hits; the new
** count, or 0 with nothing added when the arrays could not grow (the
** failure is recovered here).
*/
int32_t Volume_AddSurfHit(VolumeHitList *list, const VolumeHit *hit) {
  if (list->surfHitCount >= list->surfCapacity) {
    if (CKPT_BEGIN())
      return 0;
    GrowSurfaces(list);
    CkptEnd();
  }
  list->surfHits[list->surfHitCount] = *hit;
  return ++list->surfHitCount;
}

/*
** Volume_AddPrimHit: a copy of the hit appended to the primitive hits, both
** primitive arrays doubling when full; the new count, or 0 with nothing
** added when they could not grow (the failure is recovered here).
*/
int32_t Volume_AddPrimHit(VolumeHitList *list, const VolumeHit *hit) {
  if (list->primHitCount >= list->primCapacity) {
    if (CKPT_BEGIN())
      return 0;
    const int32_t capacity = list->primCapacity ? list->primCapacity * 2 : kPrimCapacity;
    VolumeHit *hits = (VolumeHit *)StdAlloc((size_t)capacity * sizeof(VolumeHit));
    CkptArm2PS(0, StdFreeArm, hits, (size_t)capacity * sizeof(VolumeHit));
    VolumePrimInterval *intervals =
        (VolumePrimInterval *)StdAlloc((size_t)capacity * sizeof(VolumePrimInterval));
    if (list->primHitCount > 0)
      memcpy(hits, list->primHits, (size_t)list->primHitCount * sizeof(VolumeHit));
    FreeArrays(list->primHits, list->primIntervals, sizeof(VolumePrimInterval),
               list->primCapacity);
    list->primHits = hits, list->primIntervals = intervals, list->primCapacity = capacity;
    list->primIntervalCount = 0;
    CkptEnd();
  }
  list->primHits[list->primHitCount] = *hit;
  return ++list->primHitCount;
}

/* VolumeHitCompare: the order of two hits by distance alone. */
int VolumeHitCompare(const void *a, const void *b) {
  const double da = ((const VolumeHit *)a)->distance, db = ((const VolumeHit *)b)->distance;
  return da > db ? 1 : da < db ? -1 : 0;
}

/*
** VolumeHitIntervals: both lists sorted by distance, each entry (ENTER or
** MIDDLE) paired with the first later LEAVE of its object; an entry without
** such an exit gives no interval.  Long lists take a scratch block for the
** pairing (n log n); when none can be had they pair by scanning.  The surface intervals carry the
** incidence |direction . entry normal| and stop at the surface capacity.
*/
void VolumeHitIntervals(VolumeHitList *list, VolumeIntervals *result, const float direction[3]) {
  PairScratch scratch;
  ScratchTake(&scratch, list->primHitCount);
  SortHits(list->primHits, list->primHitCount, &scratch);
  if (scratch.match)
    PairHits(list->primHits, list->primHitCount, scratch.match, scratch.places);
  list->primIntervalCount = 0;
  for (int32_t i = 0; i < list->primHitCount && list->primIntervalCount < list->primCapacity; i++) {
    const VolumeHit *in = &list->primHits[i];
    const int32_t j = scratch.match ? scratch.match[i]
                      : IsEntryKind(in->kind) ? MatchingExit(list->primHits, list->primHitCount, i)
                                              : -1;
    if (j < 0)
      continue;
    const VolumeHit *out = &list->primHits[j];
    VolumePrimInterval *v = &list->primIntervals[list->primIntervalCount++];
    v->prim = in->object ? (VolumePrim *)PrimObjData((const PrimObj *)in->object) : NULL;
    Copy3(v->entryNormal, in->normal), Copy3(v->exitNormal, out->normal);
    Copy3(v->entryPos, in->objectPos), Copy3(v->exitPos, out->objectPos);
    v->entry = (float)in->distance, v->exit = (float)out->distance;
  }
  ScratchDrop(&scratch);
  ScratchTake(&scratch, list->surfHitCount);
  SortHits(list->surfHits, list->surfHitCount, &scratch);
  if (scratch.match)
    PairHits(list->surfHits, list->surfHitCount, scratch.match, scratch.places);
  list->surfIntervalCount = 0;
  for (int32_t i = 0; i < list->surfHitCount && list->surfIntervalCount < list->surfCapacity; i++) {
    const VolumeHit *in = &list->surfHits[i];
    const int32_t j = scratch.match ? scratch.match[i]
                      : IsEntryKind(in->kind) ? MatchingExit(list->surfHits, list->surfHitCount, i)
                                              : -1;
    if (j < 0)
      continue;
    const VolumeHit *out = &list->surfHits[j];
    VolumeSurfInterval *v = &list->surfIntervals[list->surfIntervalCount++];
    v->surface = in->object;
    Copy3(v->entryNormal, in->normal), Copy3(v->exitNormal, out->normal);
    Copy3(v->entryPos, in->objectPos), Copy3(v->exitPos, out->objectPos);
    v->entry = (float)in->distance, v->exit = (float)out->distance;
    v->incidence = direction ? fabsf(direction[0] * v->entryNormal[0] +
                                     direction[1] * v->entryNormal[1] +
                                     direction[2] * v->entryNormal[2])
                             : 0.0f;
  }
  ScratchDrop(&scratch);
  result->primHits = list->primHits, result->primIntervals = list->primIntervals;
  result->primHitCount = list->primHitCount, result->primIntervalCount = list->primIntervalCount;
  result->surfHits = list->surfHits, result->surfIntervals = list->surfIntervals;
  result->surfHitCount = list->surfHitCount, result->surfIntervalCount = list->surfIntervalCount;
}

namespace {

/* Surfaces of both sides with their hit detail, traced against the one surface the
** parent level names (RAYf_PARENTSURF).  The back-faces-only bit stays clear, also when a
** hit record is asked for, so that a back face's normals come facing the ray. */
const uint32_t kRayRecord = 0x8000129u, kRayPlain = 0x8000129u;
const int32_t kCrossings = 100, kClosing = 100;

/* One traced surface's state: entry depth, whether it was entered, the last hit. */
struct SurfaceWalk {
  int32_t depth;
  int32_t entered;
  VolumeHit last;
};

/*
** The hit of the traced level as a record of the list.  Its normal is the
** shading normal of the hit detail (the facet's where the surface has no
** smooth normals), outward as a primitive's are (the detail turns a back
** face's normal toward the ray; it is turned back).
*/
void HitOf(GV *level, GeoSurface *surface, double distance, int32_t kind, VolumeHit *h) {
  memset(h, 0, sizeof *h);
  h->kind = kind, h->distance = distance, h->object = surface;
  const SVPktPosition *p = SVPositionPacket(level);
  const SVPktSurfNormal *n = SVSurfNormalPacket(level);
  if (p) {
    h->objectPos.x = p->oPos[0], h->objectPos.y = p->oPos[1], h->objectPos.z = p->oPos[2];
    h->worldPos.x = p->wPos[0], h->worldPos.y = p->wPos[1], h->worldPos.z = p->wPos[2];
  }
  if (n) {
    const float *w = n->wNorm0[0] != 0.0f || n->wNorm0[1] != 0.0f || n->wNorm0[2] != 0.0f
                         ? n->wNorm0
                         : n->gNorm; /* no smooth normal: the facet's */
    const double sign = n->backFacing ? -1.0 : 1.0;
    h->normal.x = sign * w[0], h->normal.y = sign * w[1], h->normal.z = sign * w[2];
  }
}

int32_t BackFacing(GV *level) {
  const SVPktGeometry *g = SVGeometryPacket(level);
  return g && g->sideFlag;
}

/*
** The hit's normals into the caller's record.  A hit seen from inside has its
** geometric and unperturbed normals facing the ray already (the hit detail
** turns a back face's normals); its shading normal before bump becomes the
** unperturbed one.
*/
void CopyNormals(GV *level, void *record, int32_t reversed) {
  const SVPktSurfNormal *n = SVSurfNormalPacket(level);
  if (!record || !n)
    return;
  SVPktSurfNormal *out = (SVPktSurfNormal *)record;
  *out = *n;
  if (reversed)
    memcpy(out->wNorm0, n->uNorm, sizeof out->wNorm0);
}

void Add(VolumeHitList *list, const VolumeHit *h) { Volume_AddSurfHit(list, h); }

/* The first entry's vertex-feature values into the parent sample (both levels hold the
** cache's feature arrays). */
void CopyFeatures(GV *level, GV *parent, const GeoSurface *surface) {
  const SVPktPosition *from = SVPositionPacket(level);
  SVPktPosition *to = SVPositionPacket(parent);
  if (from && to && from->vmapValues && to->vmapValues && surface->nFeat > 0)
    memcpy(to->vmapValues, from->vmapValues, (size_t)surface->nFeat * sizeof(float));
}

/* A LEAVE that finds no open entry takes the last recorded place (or a new one). */
void ReplaceLast(VolumeHitList *list, const VolumeHit *h) {
  if (list->surfHitCount > 0)
    list->surfHits[list->surfHitCount - 1] = *h;
  else
    Add(list, h);
}

/* Traces the level's ray backwards from p: 1 when it meets the surface beyond the offset. */
int32_t SurfaceBehind(Bucket *bucket, GV *level, const double p[3], const float dir[3],
                      float offset) {
  SVPktRay *r = SVRayPacket(level);
  SVPktRay saved = *r;
  for (int k = 0; k < 3; k++)
    r->origin[k] = p[k] - dir[k] * offset, r->direction[k] = -dir[k];
  const float t = RayEvaluate(bucket, level);
  *r = saved;
  return t > offset;
}

/*
** The walk of VolumeHitSurface and VolumeHitSurfaceInside; inside is -1 for
** the plain form, else the starts-inside flag.
*/
float HitSurfaces(Ord *surfaces, GV *vector, Bucket *bucket, VolumeHitList *list, void *record,
                  float minimum, const float *origin, const float *direction, int32_t firstOnly,
                  int32_t inside) {
  if (!surfaces || surfaces->count == 0 || !vector || !bucket)
    return 0.0f;
  SVPktRay *parent = SVRayPacket(vector);
  SVPktGeometry *parentGeo = SVGeometryPacket(vector);
  const SVPktPosition *parentPos = SVPositionPacket(vector);
  if (!parent || !parentGeo)
    return 0.0f;
  GV *level = RayPush(bucket);
  if (!level)
    return 0.0f;
  SVPktRay *ray = SVRayPacket(level);
  double start[3];
  float dir[3];
  for (int k = 0; k < 3; k++) {
    start[k] = origin ? origin[k] : parent->origin[k];
    dir[k] = direction ? direction[k] : parent->direction[k];
  }
  const float far = parent->farDistance;
  const float offset = parentPos ? fabsf(parentPos->bias) : 0.0f;
  GeoSurface *own = parentGeo->surface;
  float first = 0.0f;
  int32_t haveFirst = 0;
  for (uint32_t si = 0; si < surfaces->count; si++) {
    GeoSurface *surface = (GeoSurface *)surfaces->elements[si];
    if (surface == own && !firstOnly)
      continue;
    parentGeo->surface = surface;
    SurfaceWalk w;
    memset(&w, 0, sizeof w);
    double travelled = 0.0;
    int32_t firstHit = 1;
    for (int32_t step = 0; step < kCrossings; step++) {
      for (int k = 0; k < 3; k++)
        ray->origin[k] = start[k] + dir[k] * travelled, ray->direction[k] = dir[k];
      ray->rayFlags = record ? kRayRecord : kRayPlain;
      ray->nearDistance = 0.0f;
      ray->farDistance = far;
      const float t = RayEvaluate(bucket, level);
      if (!(t > offset))
        break;
      const double d = travelled + t;
      if (!record && !haveFirst)
        first = (float)d, haveFirst = 1;
      if (firstOnly) {
        CopyNormals(level, record, 0);
        RayPop(bucket);
        parentGeo->surface = own;
        return (float)d;
      }
      travelled = d + offset;
      if (minimum > 0.0f && d < minimum)
        continue;
      const int32_t back = BackFacing(level);
      VolumeHit h;
      if (inside >= 0 && firstHit && !back && inside) {
        HitOf(level, surface, 0.0, VOLHIT_ENTER, &h);
        Add(list, &h);
        w.depth = 1, w.entered = 1;
      }
      if (inside >= 0 && firstHit && back && !record) {
        firstHit = 0;
        const double p[3] = {start[0] + dir[0] * d, start[1] + dir[1] * d, start[2] + dir[2] * d};
        if (!inside && !SurfaceBehind(bucket, level, p, dir, offset)) {
          HitOf(level, surface, d, VOLHIT_ENTER, &h);
          Add(list, &h);
          w.depth = 1, w.entered = 1, w.last = h;
          continue;
        }
        HitOf(level, surface, 0.0, VOLHIT_ENTER, &h);
        Add(list, &h);
        w.depth = 1, w.entered = 1;
      }
      firstHit = 0;
      if (!back) {
        HitOf(level, surface, d, VOLHIT_ENTER, &h);
        if (w.depth == 0 && !w.entered)
          CopyFeatures(level, vector, surface);
        w.entered = 1;
        if (++w.depth == 1)
          Add(list, &h);
      } else {
        if (!w.entered) {
          if (record) {
            CopyNormals(level, record, 1);
            RayPop(bucket);
            parentGeo->surface = own;
            return (float)d;
          }
          HitOf(level, surface, 0.0, VOLHIT_ENTER, &h);
          Add(list, &h);
          w.depth = 1, w.entered = 1;
        }
        HitOf(level, surface, d, VOLHIT_LEAVE, &h);
        if (--w.depth == 0) {
          Add(list, &h);
        } else if (w.depth < 0) {
          ReplaceLast(list, &h);
          w.depth = 0;
        }
      }
      w.last = h;
    }
    while (w.depth > 0 && list->surfHitCount < kClosing) {
      VolumeHit h = w.last;
      h.kind = VOLHIT_LEAVE;
      Add(list, &h);
      w.depth--;
    }
  }
  RayPop(bucket);
  parentGeo->surface = own;
  return first;
}

}  // namespace

/*
** VolumeHitSurface: the outermost crossings of the ray (the parent's, or
** origin and direction when given) with each surface of the list, added to
** the list's surface hits; an entry never left is closed at its last
** crossing.  Distances are measured from the ray's origin.  Returns the
** first hit's distance without a hit record; with one, the distance of the
** hit copied into it (first-only mode, or a first crossing seen from
** inside), else 0.  A full ray stack gives 0 and no hits.
*/
float VolumeHitSurface(Ord *surfaces, GV *vector, Bucket *bucket, VolumeHitList *list,
                       void *hitRecord, float minimum, const float *origin, const float *direction,
                       int32_t firstOnly) {
  return HitSurfaces(surfaces, vector, bucket, list, hitRecord, minimum, origin, direction,
                     firstOnly, -1);
}

/*
** VolumeHitSurfaceInside: the same, for a ray known to start inside when
** startsInside is set; without it a first crossing seen from the back
** opens an interval at 0 only when a surface lies behind the ray's origin.
*/
float VolumeHitSurfaceInside(Ord *surfaces, GV *vector, Bucket *bucket, VolumeHitList *list,
                             void *hitRecord, float minimum, const float *origin,
                             const float *direction, int32_t firstOnly, int32_t startsInside) {
  return HitSurfaces(surfaces, vector, bucket, list, hitRecord, minimum, origin, direction,
                     firstOnly, startsInside ? 1 : 0);
}

/*
** VolumeMatchSurfaces: the element's bounding surfaces in the geometry
** cache of the sample's bucket (emptied, then filled), made invisible to
** ordinary rays with removeSrf on; only for an element with a main
** primitive and a surface item.  0.
*/
KxResult VolumeMatchSurfaces(VolumeElt *e, GV *sample) {
  if (!e || !e->mainPrim || !e->surfaceItem)
    return 0;
  Bucket *bucket = sample ? SVGetBucket(sample) : NULL;
  GeoCache *cache = bucket ? (GeoCache *)bucket->geometryCache : NULL;
  if (!e->matched) {
    e->matched = (Ord *)StdAlloc(sizeof(Ord));
    if (!e->matched)
      return 0;
    OrdInit(e->matched);
  }
  e->matched->count = 0;
  if (!cache)
    return 0;
  MatchData data = {e->surfaceItem};
  GeoCacheGetMatchingSurfaces(cache, e->matched, MatchSurface, &data);
  if (e->removeSrf)
    for (uint32_t i = 0; i < e->matched->count; i++)
      GeoSurfaceSetInvisible((GeoSurface *)e->matched->elements[i]);
  return 0;
}
