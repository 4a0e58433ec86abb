/*
** Deformer groups: the blend object "dgroup.deform" that turns the members
** of a group into one influence.  Per point of every mesh the members
** deform, the members' weights are gathered once, reshaped (sharpened,
** normalised, thresholded, limited) and kept in the mesh's weight map; an
** offset then blends the members' offsets "local" (each at its own weight),
** "linear" (full offsets scaled by the weights) or "dqs" (the members'
** rigid transforms blended as dual quaternions).  Groups whose members all
** weigh single points again are kept in a global list, so that
** DeformerUpdateMeshWeights can refresh listed points in place.
**
** Weights are made valid during partition selection, enumeration and bind
** on the evaluation thread; the batch offsets on worker threads only read.
*/
#include <math.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/heap.h>
#include <brevik/matrix4.h>

#include "talmor/ikxmesh.h"
#include "talmor/imesh.h"
#include "talmor/mesh.h"
#include "dfrmint.h"
#include "mesh/meshint.h"

// A blend object is reached through four interfaces, yet they share one instance, so the same data
// pointer comes back whichever interface self is. The casts below pick the method struct instead
// and rely on the caller holding the matching interface.
static void *DataOf(XObject self) { return ((XCOMInstance *)self->instance)->data; }
static const IKxMeshInfluenceMethods *MI(XObject o) { return (const IKxMeshInfluenceMethods *)o->methods; }
static const IKxDeformerMethods *DM(XObject o) { return (const IKxDeformerMethods *)o->methods; }
static const IKxItemInfluenceMethods *IM(XObject o) { return (const IKxItemInfluenceMethods *)o->methods; }

// Clearing the pointer makes a second call on the same field do nothing. SetMember depends on it
// too, since it leaves the fields alone when there is no object to query.
static void Release(XObject *o) {
  if (*o)
    XObjectRelease(*o);
  *o = NULL;
}

/* ---- Reshaping ------------------------------------------------------------------------------- */

static void Normalise(double *w, uint32_t n) {
  double sum = 0.0;
  for (uint32_t i = 0; i < n; i++)
    sum += w[i];
  // A zero sum leaves the weights as they are, which avoids a division by zero and also covers an
  // empty list.
  if (sum > 0.0)
    for (uint32_t i = 0; i < n; i++)
      w[i] /= sum;
}

/* DeformReshapeWeights: see dfrmint.h. */
uint32_t DeformReshapeWeights(double *w, uint32_t *members, uint32_t n, double exponent, double threshold,
                              uint32_t limit) {
  if (!n)
    return 0;
  // Exponent 0 skips the sharpening. With weights 0.6 and 0.3 and exponent 2, the ratios 1 and 0.5
  // become 1 and 0.25, and normalising gives 0.8 and 0.2. A threshold of 0.25 then drops the
  // second and the survivor is normalised to 1.
  if (exponent != 0.0) {
    /* Relative to the largest, so that a large exponent cannot send every weight to 0. */
    double top = 0.0;
    for (uint32_t i = 0; i < n; i++)
      top = w[i] > top ? w[i] : top;
    // When no weight is above 0 the division by top would be undefined, so the list is set to 0
    // instead.
    for (uint32_t i = 0; i < n; i++)
      w[i] = top > 0.0 ? pow(w[i] / top, exponent) : 0.0;
  }
  // This runs whatever the settings are, so the threshold below is compared with shares of 1 and
  // not with the members' raw weights.
  Normalise(w, n);
  uint32_t kept = n;
  // A negative threshold switches the test off. Survivors are moved to the front in their old
  // order, weights and members together, so the two arrays stay parallel. If nothing survives, 0
  // is returned.
  if (threshold >= 0.0) {
    kept = 0;
    for (uint32_t i = 0; i < n; i++)
      if (!(w[i] < threshold)) {
        w[kept] = w[i];
        members[kept] = members[i];
        kept++;
      }
  }
  // Limit 0 means no limit, and a list already short enough is not sorted. With limit 2, the
  // weights 0.2, 0.5, 0.3 are ordered 0.5, 0.3, 0.2; the first two are kept and become 0.625 and
  // 0.375.
  if (limit && kept > limit) {
    /* Largest first; an equal weight goes after those already placed. */
    for (uint32_t i = 1; i < kept; i++) {
      const double wi = w[i];
      const uint32_t mi = members[i];
      uint32_t j = i;
      // The strict comparison keeps equal weights in their incoming order, so which of two tied
      // members is cut depends on their order in the list and is repeatable.
      for (; j > 0 && w[j - 1] < wi; j--) {
        w[j] = w[j - 1];
        members[j] = members[j - 1];
      }
      w[j] = wi;
      members[j] = mi;
    }
    kept = limit;
  }
  // Dropping entries leaves a sum below 1, so the rest are scaled up again. The slots past the
  // returned count hold leftovers and must not be read.
  if (kept < n)
    Normalise(w, kept);
  return kept;
}

/* ---- Records --------------------------------------------------------------------------------- */

/* One member's share of a target: member index, index in its list, partition. */
typedef struct GroupNode {
  // The index is the member's own numbering of its targets. GBind, GSetTransform, GInvalidate and
  // GItemFlags hand it back to the member, while partition goes to the member's influence.
  uint32_t member, index;
  int32_t partition;
} GroupNode;

/* One target of the group with the nodes of the members acting on it. */
typedef struct DeformTargetEntry {
  CineItem *target;
  // Grown by EntryAddNode. Cached weights name positions in this array, so nodes must not be
  // reordered or removed while weights of the entry are cached.
  GroupNode *nodes;
  uint32_t count, capacity;
  /* Item targets: the cached weights (itemCount live of itemAlloc). */
  uint32_t *itemNodes;
  // Both item arrays are allocated for itemAlloc elements, but reshaping may leave fewer in
  // itemCount. The allocated size is kept apart because FreeHeap needs it.
  double *itemWeights;
  uint32_t itemCount, itemAlloc;
  uint32_t weightsValid;
} DeformTargetEntry;

/* A point's reshaped weights: node indexes of its entry and weights. */
typedef struct PointWeights {
  struct PointWeights *next; /* hash chain */
  Vertex *point;
  // Also the allocated length of both arrays: FreePoint, AppendWeight and ReshapePoint pass it to
  // FreeHeap as the size, so changing it without reallocating would free the wrong amount.
  uint32_t count;
  // Positions in the entry's nodes array, not member indexes; the member is
  // e->nodes[nodes[i]].member.
  uint32_t *nodes;
  double *weights;
} PointWeights;

typedef struct MeshWeightMap {
  Mesh *mesh; /* bound by the deformer evaluation */
  Hash *points;
  // Cleared when the weights go out of date. The old lists stay in points until MeshWeightsValid
  // rebuilds them, so a lookup before that still finds the old values.
  uint32_t valid;
  // Set by GBind when the target is not a mesh instance; DeformerUpdateMeshWeights refreshes just
  // such maps in place.
  uint32_t baseMesh;
} MeshWeightMap;

typedef struct DeformGroupMember {
  CineItem *item;
  // References held by the group and dropped in ReleaseMembers. The first comes from the member's
  // item, the other three from its object; any of them may be NULL, and callers test before use.
  XObject incremental, influence, deformer, items;
  // Identity unless Finalise could read a rigid transform from the influence.
  DQ dq;
  // Set from the influence's flags: the member is asked for its full offset and the weight is
  // applied afterwards, even when the blend is "local".
  uint32_t scaleAfter;
} DeformGroupMember;

typedef struct DeformGroupBlend {
  // Sorted by address, so an entry's position, and with it the partition number, does not follow
  // member order and may differ from one run to the next.
  Ord meshEntries, itemEntries; /* DeformTargetEntry, sorted by target */
  MeshWeightMap *maps;          /* one per mesh entry */
  DeformGroupMember *members;
  // One byte per member, 1 when the member has item targets; GSelect uses it to choose whom to
  // switch to the item partition.
  uint8_t *hasItems;
  uint32_t memberCount;
  DeformGroupSettings settings;
  uint32_t allRigid;
  // Set after an in-place refresh and consumed by the next GInvalidate, which then keeps the
  // weights instead of discarding the fresh ones.
  uint32_t weightsUpdated;
  uint32_t listed; /* in the global list */
  /* Enumeration state. */
  XObject visitor;
  // Chooses the branch in GOffset: -1 makes the point argument be read as an item, otherwise it is
  // the mesh entry whose map is searched.
  int32_t currentMesh; /* -1 none */
  Vertex *currentPoint;
  DeformTargetEntry *currentItem;
  int32_t partition;
} DeformGroupBlend;

// Holds plain pointers without a reference. A group must leave through Unlist before its memory is
// freed, or the next mesh refresh would follow a dead pointer.
static Ord gGroups; /* DeformGroupBlend with incremental members */

static uint32_t PointKey(const void *entry) { return HashPointerIndex(((const PointWeights *)entry)->point); }

static void FreePoint(void *entry) {
  PointWeights *p = (PointWeights *)entry;
  // A record whose weights were all dropped by reshaping has no arrays, so there is nothing but
  // the record to free.
  if (p->count) {
    FreeHeap(p->nodes, sizeof(uint32_t) * p->count);
    FreeHeap(p->weights, sizeof(double) * p->count);
  }
  FreeHeap(p, sizeof *p);
}

static PointWeights *FindPoint(const MeshWeightMap *map, Vertex *point) {
  if (!map->points)
    return NULL;
  // The hash lookup goes by key, and different points can share one; the chain is walked until the
  // point itself matches.
  for (PointWeights *p = (PointWeights *)HashLookupDB(map->points, HashPointerIndex(point)); p; p = p->next)
    if (p->point == point)
      return p;
  return NULL;
}

// Empties the table but keeps it for reuse; FreeMaps is what destroys it.
static void MapClear(MeshWeightMap *map) {
  if (map->points)
    HashFlush(map->points, FreePoint);
  map->valid = 0;
}

// Unlike a mesh map, which is just marked stale, an item entry gives up its arrays at once, and
// the next GOffset gathers them again.
static void EntryClearWeights(DeformTargetEntry *e) {
  if (e->itemAlloc) {
    FreeHeap(e->itemNodes, sizeof(uint32_t) * e->itemAlloc);
    FreeHeap(e->itemWeights, sizeof(double) * e->itemAlloc);
  }
  e->itemNodes = NULL;
  e->itemWeights = NULL;
  e->itemCount = e->itemAlloc = 0;
  e->weightsValid = 0;
}

static void EntryFree(DeformTargetEntry *e) {
  if (e->capacity)
    FreeHeap(e->nodes, sizeof(GroupNode) * e->capacity);
  EntryClearWeights(e);
  FreeHeap(e, sizeof *e);
}

// Compares addresses as integers and reads nothing but target, so EntryFor and GOffset can search
// with a key whose other fields are unset.
static int CompareTarget(const void *a, const void *b) {
  const uintptr_t x = (uintptr_t)((const DeformTargetEntry *)a)->target, y = (uintptr_t)((const DeformTargetEntry *)b)->target;
  return x < y ? -1 : x > y ? 1 : 0;
}

/* The entry for the target, made (sorted in) when missing.  Raises. */
static DeformTargetEntry *EntryFor(Ord *entries, CineItem *target) {
  DeformTargetEntry key;
  key.target = target;
  const int i = OrdLookup(entries, &key, CompareTarget);
  if (i >= 0)
    return (DeformTargetEntry *)entries->elements[i];
  DeformTargetEntry *e = (DeformTargetEntry *)StdAlloc(sizeof *e);
  memset(e, 0, sizeof *e);
  e->target = target;
  // OrdInsert may raise; until it succeeds the new entry belongs to nobody else, so it is freed
  // here before the error is passed on.
  if (CKPT_BEGIN()) {
    EntryFree(e);
    CkptPropagate();
    return NULL;
  }
  OrdInsert(entries, e, CompareTarget);
  CkptEnd();
  return e;
}

static void EntryAddNode(DeformTargetEntry *e, uint32_t member, uint32_t index, int32_t partition) {
  // Capacity starts at 4 and doubles, so the fifth node moves the array to 8. The new block is
  // allocated before anything is changed, which leaves the entry intact if StdAlloc raises.
  if (e->count == e->capacity) {
    const uint32_t cap = e->capacity ? e->capacity * 2 : 4;
    GroupNode *n = (GroupNode *)StdAlloc(sizeof(GroupNode) * cap);
    if (e->count)
      memcpy(n, e->nodes, sizeof(GroupNode) * e->count);
    if (e->capacity)
      FreeHeap(e->nodes, sizeof(GroupNode) * e->capacity);
    e->nodes = n;
    e->capacity = cap;
  }
  e->nodes[e->count++] = {member, index, partition};
}

static void FreeEntries(Ord *entries) {
  for (uint32_t i = 0; i < entries->count; i++)
    EntryFree((DeformTargetEntry *)entries->elements[i]);
  OrdFree(entries);
}


/* DeformGroupFreeEntries: see dfrmint.h. */
void DeformGroupFreeEntries(Ord *entries) { FreeEntries(entries); }

/* DeformGroupEntriesEqual: see dfrmint.h. */
int32_t DeformGroupEntriesEqual(const Ord *a, const Ord *b) {
  if (a->count != b->count)
    return 0;
  // EntryFor makes one entry per target, so equal counts and finding every target of b in a are
  // enough to match the two sets. Nodes are compared in order: the same members listed in another
  // order count as different.
  for (uint32_t i = 0; i < b->count; i++) {
    const DeformTargetEntry *e = (const DeformTargetEntry *)b->elements[i];
    const int at = OrdLookup(a, e, CompareTarget);
    if (at < 0)
      return 0;
    const DeformTargetEntry *f = (const DeformTargetEntry *)a->elements[at];
    if (f->count != e->count)
      return 0;
    for (uint32_t k = 0; k < e->count; k++)
      if (f->nodes[k].member != e->nodes[k].member || f->nodes[k].index != e->nodes[k].index ||
          f->nodes[k].partition != e->nodes[k].partition)
        return 0;
  }
  return 1;
}

/* DeformGroupBuildEntries: see dfrmint.h. */
void DeformGroupBuildEntries(CineItem *const *members, const XObject *objects, uint32_t count, Ord *meshEntries,
                             Ord *itemEntries, uint8_t *hasItems) {
  Ord meshes, parts, items;
  OrdInit(&meshes), OrdInit(&parts), OrdInit(&items);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  // The three scratch lists are armed so that they are freed on the normal way out through CkptEnd
  // as well as when a collector raises.
  CkptArm1(1, Dfrm_FreeOrdArm, &meshes);
  CkptArm1(1, Dfrm_FreeOrdArm, &parts);
  CkptArm1(1, Dfrm_FreeOrdArm, &items);
  for (uint32_t m = 0; m < count; m++) {
    if (hasItems)
      hasItems[m] = 0;
    // Without an objects array every member is taken; with one, a member whose object is NULL adds
    // no nodes, though it keeps its index m.
    if (objects && !objects[m])
      continue;
    // The lists are reused for the next member, so they are emptied first; i then counts from 0
    // for each member and equals its own target index.
    meshes.count = parts.count = items.count = 0;
    DeformerCollectTargets(members[m], &meshes, &parts);
    // parts runs parallel to meshes and carries partition numbers stored as pointers. If members 0
    // and 1 both deform a mesh that is first in the list of 0 and second in that of 1, its entry
    // gets nodes with member and index 0, 0 and 1, 1.
    for (uint32_t i = 0; i < meshes.count; i++)
      EntryAddNode(EntryFor(meshEntries, (CineItem *)meshes.elements[i]), m, i,
                   (int32_t)(intptr_t)parts.elements[i]);
    DeformerCollectItemTargets(members[m], &items);
    // Item nodes get partition 0, which ItemWeightsValid later selects on the member before it
    // asks for the weight.
    for (uint32_t i = 0; i < items.count; i++)
      EntryAddNode(EntryFor(itemEntries, (CineItem *)items.elements[i]), m, i, 0);
    if (hasItems && items.count)
      hasItems[m] = 1;
  }
  CkptEnd();
}

/* ---- Weights --------------------------------------------------------------------------------- */

/* The gathered weights of the points of one mesh entry, before reshaping. */
typedef struct WeightVisit {
  DeformGroupBlend *g;
  MeshWeightMap *map;
  XObject influence;
  uint32_t node;
} WeightVisit;

static void PointPosition(const MeshWeightMap *map, Vertex *point, FVector *out) {
  float f[3] = {0.0f, 0.0f, 0.0f};
  // Without a bound mesh or a point the position stays at the origin. Weights that depend on
  // position therefore need GBind to have run first.
  if (map->mesh && point)
    MeshVertexPosF(map->mesh, point, f);
  *out = {f[0], f[1], f[2]};
}

static void AppendWeight(MeshWeightMap *map, Vertex *point, uint32_t node, double weight) {
  PointWeights *p = FindPoint(map, point);
  // The new record enters the table with count 0 and no arrays, a state that FreePoint and the
  // code below accept.
  if (!p) {
    p = (PointWeights *)StdAlloc(sizeof *p);
    memset(p, 0, sizeof *p);
    p->point = point;
    HashAdd(map->points, p);
  }
  // The arrays grow by exactly one element, which keeps the allocated length equal to count. The
  // old ones are released after their contents have been copied.
  uint32_t *nodes = (uint32_t *)StdAlloc(sizeof(uint32_t) * (p->count + 1));
  double *weights = (double *)StdAlloc(sizeof(double) * (p->count + 1));
  if (p->count) {
    memcpy(nodes, p->nodes, sizeof(uint32_t) * p->count);
    memcpy(weights, p->weights, sizeof(double) * p->count);
    FreeHeap(p->nodes, sizeof(uint32_t) * p->count);
    FreeHeap(p->weights, sizeof(double) * p->count);
  }
  nodes[p->count] = node;
  weights[p->count] = weight;
  p->nodes = nodes;
  p->weights = weights;
  p->count++;
}

/* Reshapes one point's list in place (the arrays keep their allocated size by shrinking copies). */
static void ReshapePoint(const DeformGroupBlend *g, PointWeights *p) {
  const uint32_t n = p->count;
  const uint32_t kept = DeformReshapeWeights(p->weights, p->nodes, n, g->settings.exponent, g->settings.threshold,
                                             g->settings.limit);
  // Nothing was dropped, so the arrays already have the right size and the weights were changed in
  // place.
  if (kept == n)
    return;
  // FreePoint frees by count, so a shorter list needs arrays of the shorter size. When nothing is
  // kept, the record stays in the table with count 0 and NULL arrays.
  uint32_t *nodes = kept ? (uint32_t *)StdAlloc(sizeof(uint32_t) * kept) : NULL;
  double *weights = kept ? (double *)StdAlloc(sizeof(double) * kept) : NULL;
  if (kept) {
    memcpy(nodes, p->nodes, sizeof(uint32_t) * kept);
    memcpy(weights, p->weights, sizeof(double) * kept);
  }
  FreeHeap(p->nodes, sizeof(uint32_t) * n);
  FreeHeap(p->weights, sizeof(double) * n);
  p->nodes = nodes;
  p->weights = weights;
  p->count = kept;
}

/* Dfrm_PointMarked: see dfrmint.h. */
int32_t Dfrm_PointMarked(const Vertex *point) { return point && (point->hdr.marks & 0x8000u) ? 1 : 0; }

static KxResult VisitWeight(XObject self) {
  WeightVisit *v = (WeightVisit *)DataOf(self);
  uint32_t key = 0;
  Vertex *point = MI(v->influence)->CurrentPoint(v->influence, &key);
  // Marked points are left out of the gathering, so they get no record here. Returning 0 lets the
  // member's enumeration go on.
  if (!point || Dfrm_PointMarked(point))
    return 0;
  FVector p;
  PointPosition(v->map, point, &p);
  const float w = MI(v->influence)->Weight(v->influence, point, &p);
  // Weights of 0 or less are not stored, so a point untouched by the members has no record and
  // GOffset gives it a zero offset.
  if (w > 0.0f)
    AppendWeight(v->map, point, v->node, w);
  return 0;
}

// Called by slot position through the visitor's method struct, so VisitWeight has to stay fourth.
static XCOMMethod gWeightVisitor[4] = {NULL, NULL, NULL, (XCOMMethod)VisitWeight};

static void ReshapeAll(void *data, void *entry) { ReshapePoint((const DeformGroupBlend *)data, (PointWeights *)entry); }

static void ReleaseArm(void *o) { XObjectRelease((XObject)o); }

/* Makes the weights of mesh entry m valid.  Raises. */
static void MeshWeightsValid(DeformGroupBlend *g, uint32_t m) {
  MeshWeightMap *map = &g->maps[m];
  if (map->valid)
    return;
  // Lists from an earlier or interrupted gathering must go first, because AppendWeight adds to
  // whatever a point already has.
  MapClear(map);
  if (!map->points)
    map->points = HashCreate(PointKey);
  const DeformTargetEntry *e = (const DeformTargetEntry *)g->meshEntries.elements[m];
  for (uint32_t k = 0; k < e->count; k++) {
    const GroupNode *node = &e->nodes[k];
    XObject infl = g->members[node->member].influence;
    if (!infl)
      continue;
    // The visitor points at this stack variable, so it is valid just for the Enumerate call below.
    // k is recorded as the node, which ties each weight to this member and partition.
    WeightVisit visit = {g, map, infl, k};
    if (CKPT_BEGIN()) {
      CkptPropagate();
      return;
    }
    XObject visitor = XObjectAllocate("dfrm.weightvisit", &visit, gDfrm.visitorIID);
    // Releases the visitor at CkptEnd, and also when the enumeration raises.
    CkptArm1(1, ReleaseArm, visitor);
    MI(infl)->Enumerate(infl, visitor, node->partition);
    CkptEnd();
  }
  // Reshaping waits until all members have been gathered, since normalising and limiting need a
  // point's complete list. The flag is set last: if something raises earlier, the map stays
  // invalid and the next call starts over.
  HashEnumerate(map->points, ReshapeAll, g);
  map->valid = 1;
}

/* MeshWeightsValid as a result code. */
static KxResult TryMeshWeights(DeformGroupBlend *g, uint32_t m) {
  // For callers that answer with a KxResult: an error raised while gathering ends up here and is
  // returned as its code instead of travelling on.
  if (CKPT_BEGIN())
    return CkptLatchCode();
  MeshWeightsValid(g, m);
  CkptEnd();
  return 0;
}

/* Makes an item entry's weights valid at the position.  Raises. */
static void ItemWeightsValid(DeformGroupBlend *g, DeformTargetEntry *e, const FVector *p) {
  // The weights are taken at the position of the first call and reused for later positions until
  // EntryClearWeights drops them.
  if (e->weightsValid)
    return;
  EntryClearWeights(e);
  if (!e->count) {
    e->weightsValid = 1;
    return;
  }
  e->itemNodes = (uint32_t *)StdAlloc(sizeof(uint32_t) * e->count);
  e->itemWeights = (double *)StdAlloc(sizeof(double) * e->count);
  e->itemAlloc = e->count;
  uint32_t n = 0;
  for (uint32_t k = 0; k < e->count; k++) {
    XObject infl = g->members[e->nodes[k].member].influence;
    if (!infl)
      continue;
    MI(infl)->SelectPartition(infl, e->nodes[k].partition);
    const float w = MI(infl)->Weight(infl, (Vertex *)e->target, p);
    if (w > 0.0f) {
      // n advances just for weights above 0, so the arrays are filled without gaps and itemNodes
      // remembers which node each weight came from.
      e->itemNodes[n] = k;
      e->itemWeights[n++] = w;
    }
  }
  e->itemCount = DeformReshapeWeights(e->itemWeights, e->itemNodes, n, g->settings.exponent,
                                      g->settings.threshold, g->settings.limit);
  e->weightsValid = 1;
}

/* ---- Offsets --------------------------------------------------------------------------------- */

/* The blended offset of one point with its list (nodes of entry e). */
static void Blend(const DeformGroupBlend *g, const DeformTargetEntry *e, Vertex *point, const uint32_t *nodes,
                  const double *weights, uint32_t count, const FVector *p, FVector *out) {
  double o[3] = {0.0, 0.0, 0.0};
  if (g->settings.interpolation == DFRM_BLEND_DQS) {
    DQ dqs[24];
    float w[24];
    // The sum works on fixed stack arrays, so at most the first 24 entries of a list take part.
    const uint32_t n = count < 24 ? count : 24;
    for (uint32_t i = 0; i < n; i++) {
      dqs[i] = g->members[e->nodes[nodes[i]].member].dq;
      w[i] = (float)weights[i];
    }
    DQ sum;
    DQWeightedSum(&sum, w, dqs, n);
    const double norm = DQNorm(&sum);
    // A weighted sum of unit dual quaternions is in general not of unit length; dividing both
    // halves by the norm makes it a rigid transform again. A zero norm is left alone to avoid
    // dividing by it.
    if (norm > 0.0) {
      const double s = 1.0 / norm;
      sum.real.x *= s, sum.real.y *= s, sum.real.z *= s, sum.real.w *= s;
      sum.dual.x *= s, sum.dual.y *= s, sum.dual.z *= s, sum.dual.w *= s;
    }
    const Vector q = {p->x, p->y, p->z};
    Vector r;
    DQTransform(&sum, &q, &r);
    // The transform gives a new position, while callers expect a displacement, so the original
    // point is subtracted.
    o[0] = r.x - q.x, o[1] = r.y - q.y, o[2] = r.z - q.z;
  } else {
    for (uint32_t i = 0; i < count; i++) {
      const DeformGroupMember *m = &g->members[e->nodes[nodes[i]].member];
      if (!m->influence)
        continue;
      FVector part = {0.0f, 0.0f, 0.0f};
      // "Local" passes the weight to the member, which works out its own partial offset; for a
      // rotation that can differ from a fraction of the full one. The other branch asks at weight
      // 1 and scales: a full offset of 4 at weight 0.25 adds 1.
      if (g->settings.interpolation == DFRM_BLEND_LOCAL && !m->scaleAfter) {
        MI(m->influence)->Offset(m->influence, point, (float)weights[i], p, &part);
        o[0] += part.x, o[1] += part.y, o[2] += part.z;
      } else {
        MI(m->influence)->Offset(m->influence, point, 1.0f, p, &part);
        o[0] += part.x * weights[i], o[1] += part.y * weights[i], o[2] += part.z * weights[i];
      }
    }
  }
  *out = {(float)o[0], (float)o[1], (float)o[2]};
}

static void GOffset(XObject self, Vertex *point, float weight, const FVector *p, FVector *out) {
  DeformGroupBlend *g = (DeformGroupBlend *)DataOf(self);
  *out = {0.0f, 0.0f, 0.0f};
  // Which partition is current comes from the last GSelect or GEnumerate, so one of them has to
  // precede this call. In the item partition, point is really the item.
  if (g->currentMesh < 0) {
    DeformTargetEntry key;
    key.target = (CineItem *)point;
    const int i = OrdLookup(&g->itemEntries, &key, CompareTarget);
    if (i < 0)
      return;
    DeformTargetEntry *e = (DeformTargetEntry *)g->itemEntries.elements[i];
    // This method has no result code, so an error while gathering is swallowed and the offset
    // stays zero.
    if (CKPT_BEGIN()) {
      CkptSuckCode(NULL);
      return;
    }
    ItemWeightsValid(g, e, p);
    CkptEnd();
    Blend(g, e, point, e->itemNodes, e->itemWeights, e->itemCount, p, out);
  } else {
    const PointWeights *pw = FindPoint(&g->maps[g->currentMesh], point);
    // A point without a record is not influenced, and the zero offset set above stands.
    if (!pw)
      return;
    Blend(g, (const DeformTargetEntry *)g->meshEntries.elements[g->currentMesh], point, pw->nodes, pw->weights,
          pw->count, p, out);
  }
  // The list's weights are already applied inside Blend; this is the caller's own weight for the
  // group as a whole.
  out->x *= weight, out->y *= weight, out->z *= weight;
}

static uint32_t GFlags(XObject) { return DFRM_INFL_NOWEIGHTS | 0x10u; }

static uint32_t GPartitionCount(XObject self) {
  const DeformGroupBlend *g = (const DeformGroupBlend *)DataOf(self);
  // All item targets share one partition, which exists just when there are some, while every mesh
  // entry has its own.
  return g->meshEntries.count + (g->itemEntries.count ? 1u : 0u);
}

/* The mesh entry of partition p, -1 for the item partition or none. */
static int32_t MeshOfPartition(const DeformGroupBlend *g, int32_t p) {
  // The item partition, when present, takes number 0 and moves the meshes up by one: with items,
  // partition 2 is mesh entry 1; without, it is mesh entry 2. GPartitionOf is the inverse.
  const int32_t m = g->itemEntries.count ? p - 1 : p;
  return m >= 0 && (uint32_t)m < g->meshEntries.count ? m : -1;
}

static KxResult GEnumerate(XObject self, XObject visitor, int32_t partition) {
  DeformGroupBlend *g = (DeformGroupBlend *)DataOf(self);
  const IKxInfluenceVisitorMethods *vm = (const IKxInfluenceVisitorMethods *)visitor->methods;
  if (partition == 0 && g->itemEntries.count) {
    // GOffset must read points as items while the visitor runs, so the mesh choice is reset before
    // the first visit. A nonzero result from the visitor ends the loop and is returned.
    g->currentMesh = -1;
    g->partition = 0;
    KxResult rc = 0;
    for (uint32_t i = 0; i < g->itemEntries.count && !rc; i++) {
      g->currentItem = (DeformTargetEntry *)g->itemEntries.elements[i];
      rc = vm->Visit(visitor);
    }
    g->currentItem = NULL;
    return rc;
  }
  const int32_t m = MeshOfPartition(g, partition);
  if (m < 0)
    return (KxResult)0x80000015u;
  // Gathering comes before the iteration: the points to visit are the keys of the weight map, and
  // the table may not exist until then.
  const KxResult rc = TryMeshWeights(g, (uint32_t)m);
  if (KX_FAILED(rc))
    return rc;
  g->currentMesh = m;
  g->partition = partition;
  MeshWeightMap *map = &g->maps[m];
  HashCursor cursor;
  for (void *e = HashIterate(map->points, &cursor, NULL); e; e = HashIterate(map->points, &cursor, e)) {
    g->currentPoint = ((PointWeights *)e)->point;
    vm->Visit(visitor);
  }
  // Leaves no mesh current afterwards, so a caller who wants offsets outside the enumeration has
  // to select the partition again.
  g->currentMesh = -1;
  g->partition = -1;
  // GCurrentPoint prefers the point to the item, so a leftover point would hide the items of a
  // later item enumeration.
  g->currentPoint = NULL;
  return 0;
}

static Vertex *GCurrentPoint(XObject self, uint32_t *key) {
  const DeformGroupBlend *g = (const DeformGroupBlend *)DataOf(self);
  if (key)
    *key = 0;
  if (g->currentPoint)
    return g->currentPoint;
  return g->currentItem ? (Vertex *)g->currentItem->target : NULL;
}

static KxResult GSelect(XObject self, int32_t partition) {
  DeformGroupBlend *g = (DeformGroupBlend *)DataOf(self);
  if (partition == 0 && g->itemEntries.count) {
    g->currentMesh = -1;
    // Members compute their offsets in their own current partition, so those with item targets are
    // switched along with the group.
    for (uint32_t i = 0; i < g->memberCount; i++)
      if (g->hasItems[i] && g->members[i].influence)
        MI(g->members[i].influence)->SelectPartition(g->members[i].influence, 0);
    g->partition = 0;
    return 0;
  }
  const int32_t m = MeshOfPartition(g, partition);
  if (m < 0)
    return (KxResult)0x80000015u;
  // Making the weights valid here lets the offsets that follow search the map without changing it.
  const KxResult rc = TryMeshWeights(g, (uint32_t)m);
  if (KX_FAILED(rc))
    return rc;
  g->currentMesh = m;
  const DeformTargetEntry *e = (const DeformTargetEntry *)g->meshEntries.elements[m];
  // Each member numbers its partitions itself, so the number stored in the node is passed on, not
  // the group's.
  for (uint32_t k = 0; k < e->count; k++) {
    XObject infl = g->members[e->nodes[k].member].influence;
    if (infl)
      MI(infl)->SelectPartition(infl, e->nodes[k].partition);
  }
  g->partition = m;
  return 0;
}

// The members' weights are already part of the offset, so the group reports a constant 1 to avoid
// weighting twice.
static float GWeight(XObject, Vertex *, const FVector *) { return 1.0f; }

static KxResult GBatchOffsets(XObject self, uint32_t, Vertex *const *points, const VFarray *p, const float *weights,
                              VFarray *offsets, int32_t count) {
  for (int32_t i = 0; i < count; i++) {
    const FVector q = {p->x[i], p->y[i], p->z[i]};
    FVector o;
    // A missing weights array stands for weight 1 at each point. The partition argument is
    // ignored; the one chosen by GSelect counts.
    GOffset(self, points ? points[i] : NULL, weights ? weights[i] : 1.0f, &q, &o);
    offsets->x[i] = o.x, offsets->y[i] = o.y, offsets->z[i] = o.z;
  }
  return 0;
}

typedef KxResult (*GBatchWeightsFn)(XObject, uint32_t, Vertex *const *, const VFarray *, float *, int32_t);
// Slots are found by position through the influence's method struct, so the order must follow that
// struct.
static XCOMMethod gGroupMI[12] = {NULL,
                                  NULL,
                                  NULL,
                                  (XCOMMethod)GFlags,
                                  (XCOMMethod)GPartitionCount,
                                  (XCOMMethod)GEnumerate,
                                  (XCOMMethod)GCurrentPoint,
                                  (XCOMMethod)GSelect,
                                  (XCOMMethod)GWeight,
                                  (XCOMMethod)GOffset,
                                  XCOM_NOTIMPL(GBatchWeightsFn),
                                  (XCOMMethod)GBatchOffsets};

/* ---- IKxDeformer ----------------------------------------------------------------------------- */

static uint32_t GMeshCount(XObject) { return 0; }
static uint32_t GPartitionOf(XObject self, uint32_t index) {
  const DeformGroupBlend *g = (const DeformGroupBlend *)DataOf(self);
  // Keep in step with MeshOfPartition, which undoes this shift.
  return index + (g->itemEntries.count ? 1u : 0u);
}

static KxResult GBind(XObject self, uint32_t index, XObject mesh, XObject item) {
  DeformGroupBlend *g = (DeformGroupBlend *)DataOf(self);
  if (index >= g->meshEntries.count)
    return (KxResult)0x80000015u;
  MeshWeightMap *map = &g->maps[index];
  Mesh *bound = mesh ? MeshExtractNEW(mesh) : NULL;
  // Weights were gathered from the positions of the old mesh, so another mesh makes them stale,
  // while rebinding the same one keeps them.
  if (bound != map->mesh)
    map->valid = 0;
  map->mesh = bound;
  const DeformTargetEntry *e = (const DeformTargetEntry *)g->meshEntries.elements[index];
  map->baseMesh = !CineItemTestType(e->target, DFRM_TYPE_MESHINST);
  for (uint32_t k = 0; k < e->count; k++) {
    XObject d = g->members[e->nodes[k].member].deformer;
    // The member receives its own index for this mesh, which can differ from the group's index.
    if (d)
      DM(d)->Bind(d, e->nodes[k].index, mesh, item);
  }
  return 0;
}

static KxResult GSetTransform(XObject self, uint32_t index, const Matrix4 *m) {
  DeformGroupBlend *g = (DeformGroupBlend *)DataOf(self);
  if (index >= g->meshEntries.count)
    return (KxResult)0x80000015u;
  const DeformTargetEntry *e = (const DeformTargetEntry *)g->meshEntries.elements[index];
  for (uint32_t k = 0; k < e->count; k++) {
    XObject d = g->members[e->nodes[k].member].deformer;
    if (d)
      DM(d)->SetTransform(d, e->nodes[k].index, m);
  }
  return 0;
}

static void InvalidateWeights(DeformGroupBlend *g) {
  DBLSprintf(0, "time", "SLOW: group#%p invalid weights\n", (void *)g);
  // Clears flags and not tables, so a burst of changes costs one rebuild per mesh when the weights
  // are next needed.
  for (uint32_t i = 0; i < g->meshEntries.count; i++)
    g->maps[i].valid = 0;
  for (uint32_t i = 0; i < g->itemEntries.count; i++)
    EntryClearWeights((DeformTargetEntry *)g->itemEntries.elements[i]);
}

static KxResult GInvalidate(XObject self, uint32_t index, uint32_t code) {
  DeformGroupBlend *g = (DeformGroupBlend *)DataOf(self);
  if (index >= g->meshEntries.count)
    return (KxResult)0x80000015u;
  // Moving points alone does not discard weights; they stay as first gathered. After an in-place
  // refresh one other change is let through without discarding, and the reset below makes the
  // following one count again.
  if (code != DFRM_CHANGE_POSITIONS && !g->weightsUpdated)
    InvalidateWeights(g);
  const DeformTargetEntry *e = (const DeformTargetEntry *)g->meshEntries.elements[index];
  for (uint32_t k = 0; k < e->count; k++) {
    XObject d = g->members[e->nodes[k].member].deformer;
    if (d)
      DM(d)->Invalidate(d, e->nodes[k].index, code);
  }
  g->weightsUpdated = 0;
  return 0;
}

typedef KxResult (*GItemFn)(XObject, uint32_t, XObject *);
static XCOMMethod gGroupDM[9] = {NULL,
                                 NULL,
                                 NULL,
                                 (XCOMMethod)GMeshCount,
                                 XCOM_NOTIMPL(GItemFn),
                                 (XCOMMethod)GPartitionOf,
                                 (XCOMMethod)GBind,
                                 (XCOMMethod)GSetTransform,
                                 (XCOMMethod)GInvalidate};

/* ---- IKxItemInfluence, IKxGroupDeformer ------------------------------------------------------ */

static KxResult GItemFlags(XObject self, uint32_t index, uint32_t *flags) {
  const DeformGroupBlend *g = (const DeformGroupBlend *)DataOf(self);
  *flags = 0;
  if (index >= g->itemEntries.count)
    return (KxResult)0x80000015u;
  const DeformTargetEntry *e = (const DeformTargetEntry *)g->itemEntries.elements[index];
  int32_t answered = 0;
  // The answers of the members are joined with OR. Members without the interface or answering
  // KXe_NOTIMPL are passed over, another failure ends the query, and KXe_NOTIMPL is returned if
  // nobody answered.
  for (uint32_t k = 0; k < e->count; k++) {
    XObject items = g->members[e->nodes[k].member].items;
    if (!items)
      continue;
    uint32_t bits = 0;
    const KxResult rc = IM(items)->Flags(items, e->nodes[k].index, &bits);
    if (rc == KXe_NOTIMPL)
      continue;
    if (KX_FAILED(rc))
      return rc;
    *flags |= bits;
    answered = 1;
  }
  return answered ? 0 : KXe_NOTIMPL;
}

typedef KxResult (*GNoneFn)(XObject);
typedef KxResult (*GVisitFn)(XObject, XObject);
typedef KxResult (*GCurrentFn)(XObject, XObject *);
static XCOMMethod gGroupIM[7] = {NULL,
                                 NULL,
                                 NULL,
                                 XCOM_NOTIMPL(GNoneFn),
                                 XCOM_NOTIMPL(GVisitFn),
                                 XCOM_NOTIMPL(GCurrentFn),
                                 (XCOMMethod)GItemFlags};

static uint32_t GMemberCount(XObject self) { return ((DeformGroupBlend *)DataOf(self))->memberCount; }

static KxResult GMemberItem(XObject self, uint32_t index, XObject *item) {
  const DeformGroupBlend *g = (const DeformGroupBlend *)DataOf(self);
  *item = NULL;
  if (index >= g->memberCount)
    return (KxResult)0x80000015u;
  *item = CineItemToExport(g->members[index].item);
  return 0;
}

static KxResult GPointWeights(XObject self, uint32_t mesh, Vertex *point, uint32_t *members, float *weights,
                              uint32_t *count, uint32_t capacity) {
  DeformGroupBlend *g = (DeformGroupBlend *)DataOf(self);
  *count = 0;
  if (mesh >= g->meshEntries.count)
    return (KxResult)0x80000015u;
  const DeformTargetEntry *e = (const DeformTargetEntry *)g->meshEntries.elements[mesh];
  if (CKPT_BEGIN())
    return CkptLatchCode();
  Mesh *base = IMeshAutoMesh(e->target);
  // Weights can be asked for before an evaluation has bound the mesh. Binding the target's own
  // mesh first gives PointPosition real coordinates, and GBind marks the map stale because the
  // mesh differs.
  if (base && base != g->maps[mesh].mesh) {
    XObject o = MeshToExportNEW(base, 0);
    CkptArm1(1, ReleaseArm, o);
    GBind(self, mesh, o, NULL);
  }
  MeshWeightsValid(g, mesh);
  CkptEnd();
  const PointWeights *pw = FindPoint(&g->maps[mesh], point);
  if (!pw)
    return 0;
  // The output is cut to capacity and the result code tells the caller so; count is then the
  // number written, not the number there is. A point without a record gives count 0 and success.
  const uint32_t n = pw->count < capacity ? pw->count : capacity;
  for (uint32_t i = 0; i < n; i++) {
    // Turns node positions into member indexes, which are what the caller can pass to GMemberItem.
    members[i] = e->nodes[pw->nodes[i]].member;
    weights[i] = (float)pw->weights[i];
  }
  *count = n;
  return pw->count > capacity ? (KxResult)0x8000001eu : 0;
}

static XCOMMethod gGroupGD[6] = {NULL, NULL, NULL, (XCOMMethod)GMemberCount, (XCOMMethod)GMemberItem,
                                 (XCOMMethod)GPointWeights};

/* ---- Life ------------------------------------------------------------------------------------ */

static void Unlist(DeformGroupBlend *g) {
  // The flag avoids searching the list for a group that is not in it, so calling this twice is
  // harmless.
  if (g->listed)
    OrdRemoveElt(&gGroups, g);
  g->listed = 0;
}

static void ReleaseMembers(DeformGroupBlend *g) {
  for (uint32_t i = 0; i < g->memberCount; i++) {
    Release(&g->members[i].influence);
    Release(&g->members[i].deformer);
    Release(&g->members[i].items);
    Release(&g->members[i].incremental);
  }
}

static void FreeMaps(DeformGroupBlend *g, uint32_t count) {
  // The count must be the one MakeMaps worked with, as it sets both the loop and the size freed.
  // An empty group still owns one element.
  for (uint32_t i = 0; g->maps && i < count; i++) {
    MapClear(&g->maps[i]);
    if (g->maps[i].points)
      HashDestroy(g->maps[i].points);
  }
  if (g->maps)
    FreeHeap(g->maps, sizeof(MeshWeightMap) * (count ? count : 1));
  g->maps = NULL;
}

static void GroupRef(void *data, int32_t first) {
  // Only the last release does the work. GroupFreeArm also calls this for a half-built group,
  // which works because the record starts zeroed and the helpers accept missing parts.
  if (first || !data)
    return;
  DeformGroupBlend *g = (DeformGroupBlend *)data;
  Unlist(g);
  DBLSprintf(0, "time", "SLOW: group#%p invalid weights\n", (void *)g);
  // Comes before the entries are freed, because their count is the number of maps.
  FreeMaps(g, g->meshEntries.count);
  FreeEntries(&g->meshEntries);
  FreeEntries(&g->itemEntries);
  ReleaseMembers(g);
  if (g->memberCount) {
    FreeHeap(g->members, sizeof(DeformGroupMember) * g->memberCount);
    FreeHeap(g->hasItems, g->memberCount);
  }
  FreeHeap(g, sizeof *g);
}

/* The member's rigid transform through its composite's override: 1, or 0. */
static int32_t MemberRigid(XObject influence, DQ *dq) {
  Matrix4 m;
  // A nonzero result means there is no rigid transform; dq is then not written and keeps the
  // identity set by Finalise.
  if (DeformCompositeRigid(influence, &m) != 0)
    return 0;
  DQFromMatrix(dq, &m);
  return 1;
}

/* Reads the members' flags and rigid transforms, and the global list entry. */
static void Finalise(DeformGroupBlend *g) {
  g->allRigid = 1;
  int32_t incremental = 1;
  for (uint32_t i = 0; i < g->memberCount; i++) {
    DeformGroupMember *m = &g->members[i];
    DQIdent(&m->dq);
    // A member without an influence has no say: it prevents neither "dqs" blending nor the listing
    // of the group.
    if (!m->influence)
      continue;
    const uint32_t flags = MI(m->influence)->Flags(m->influence);
    m->scaleAfter = flags & DFRM_INFL_SCALEAFTER ? 1u : 0u;
    // The flag alone is not enough; the transform must also be readable, since "dqs" blends just
    // these.
    if (!(flags & DFRM_INFL_RIGID) || !MemberRigid(m->influence, &m->dq))
      g->allRigid = 0;
    if (!m->incremental)
      incremental = 0;
  }
  // One member without the incremental interface is enough to take the group off the list, and its
  // weights are then renewed through GInvalidate.
  if (!incremental) {
    Unlist(g);
  } else if (!g->listed) {
    OrdAppend(&gGroups, g);
    g->listed = 1;
    g->weightsUpdated = 0;
  }
  // One member that is not rigid turns "dqs" into "linear". The stored setting is overwritten, so
  // DeformGroupBlendUpdate copies the requested settings before calling Finalise.
  if (!g->allRigid && g->settings.interpolation == DFRM_BLEND_DQS)
    g->settings.interpolation = DFRM_BLEND_LINEAR;
}

static void SetMember(DeformGroupMember *m, CineItem *item, XObject object) {
  m->item = item;
  m->incremental = item ? CineItemInterface(item, gDfrm.incrementalIID) : NULL;
  // Returns with the remaining fields untouched, so the record must be zeroed or passed through
  // ReleaseMembers beforehand.
  if (!object)
    return;
  m->influence = XObjectQuery(object, gDfrm.meshInfluenceIID);
  m->deformer = XObjectQuery(object, gDfrm.deformerIID);
  m->items = XObjectQuery(object, gDfrm.itemInfluenceIID);
}

static void MakeMaps(DeformGroupBlend *g) {
  const uint32_t n = g->meshEntries.count;
  // At least one element is allocated, so maps is not NULL even without mesh entries; FreeMaps
  // uses the same rule for the size.
  g->maps = (MeshWeightMap *)StdAlloc(sizeof(MeshWeightMap) * (n ? n : 1));
  memset(g->maps, 0, sizeof(MeshWeightMap) * (n ? n : 1));
}

static void GroupFreeArm(void *g) { GroupRef(g, 0); }

/* DeformGroupBlendCreate: see dfrmint.h. */
XObject DeformGroupBlendCreate(CineItem *const *members, const XObject *objects, uint32_t count,
                               const DeformGroupSettings *settings) {
  DeformGroupBlend *g = (DeformGroupBlend *)StdAlloc(sizeof *g);
  memset(g, 0, sizeof *g);
  g->currentMesh = g->partition = -1;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  // Armed for failure only: after CkptEnd the group lives on as the data of the new object.
  CkptArm1(0, GroupFreeArm, g);
  g->settings = *settings;
  if (count) {
    g->members = (DeformGroupMember *)StdAlloc(sizeof(DeformGroupMember) * count);
    memset(g->members, 0, sizeof(DeformGroupMember) * count);
    g->hasItems = (uint8_t *)StdAlloc(count);
    memset(g->hasItems, 0, count);
    g->memberCount = count;
  }
  // Needs both entry lists empty, which the memset above provides, because nodes are appended to
  // entries that already exist.
  DeformGroupBuildEntries(members, objects, count, &g->meshEntries, &g->itemEntries, g->hasItems);
  MakeMaps(g);
  for (uint32_t i = 0; i < count; i++)
    SetMember(&g->members[i], members[i], objects ? objects[i] : NULL);
  Finalise(g);
  CkptEnd();
  return XObjectAllocate("dgroup.deform", g, gDfrm.meshInfluenceIID);
}

/* DeformGroupBlendUpdate: see dfrmint.h. */
void DeformGroupBlendUpdate(XObject object, CineItem *const *members, const XObject *objects,
                            const DeformGroupSettings *settings, uint32_t code) {
  DeformGroupBlend *g = (DeformGroupBlend *)XObjectCastTrans(object);
  if (!g)
    return;
  g->settings = *settings;
  // A change means that a member gained or lost its influence. It has to be found before
  // ReleaseMembers clears the old pointers. The member count itself stays, so both arrays must
  // have memberCount elements.
  int32_t changed = 0;
  for (uint32_t i = 0; i < g->memberCount; i++)
    if ((g->members[i].influence != NULL) != (objects && objects[i] != NULL))
      changed = 1;
  ReleaseMembers(g);
  for (uint32_t i = 0; i < g->memberCount; i++)
    SetMember(&g->members[i], members[i], objects ? objects[i] : NULL);
  Finalise(g);
  // With the same members present the entries are kept, and so are the weights if just positions
  // moved.
  if (!changed) {
    if (code != DFRM_CHANGE_POSITIONS)
      InvalidateWeights(g);
    return;
  }
  InvalidateWeights(g);
  // The maps go first, as their number is read from meshEntries. The new ones start unbound, so
  // GBind has to run before weights are gathered again.
  FreeMaps(g, g->meshEntries.count);
  FreeEntries(&g->meshEntries);
  FreeEntries(&g->itemEntries);
  DeformGroupBuildEntries(members, objects, g->memberCount, &g->meshEntries, &g->itemEntries, g->hasItems);
  MakeMaps(g);
}

/* DeformerUpdateMeshWeights: see dfrm.h. */
void DeformerUpdateMeshWeights(Mesh *mesh, Ord *points) {
  if (!mesh || !points || !gDfrm.types)
    return;
  for (uint32_t gi = 0; gi < gGroups.count; gi++) {
    DeformGroupBlend *g = (DeformGroupBlend *)gGroups.elements[gi];
    CineItem *item = NULL;
    // Looks for a target of the group whose item is the one that owns this mesh in the target's
    // context; groups without one are skipped.
    for (uint32_t m = 0; m < g->meshEntries.count && !item; m++) {
      CineItem *t = ((DeformTargetEntry *)g->meshEntries.elements[m])->target;
      if (IMeshGetItem(mesh, CineItemContext(t)) == t)
        item = t;
    }
    if (!item)
      continue;
    for (uint32_t m = 0; m < g->meshEntries.count; m++) {
      const DeformTargetEntry *e = (const DeformTargetEntry *)g->meshEntries.elements[m];
      MeshWeightMap *map = &g->maps[m];
      if (e->target != item)
        continue;
      // An unbound mesh, an instance, or a map that has not been gathered yet has nothing to
      // refresh in place. Targets are unique among the entries, so the search can stop.
      if (!map->mesh || !map->baseMesh || !map->points)
        break;
      // The old lists are removed first because AppendWeight would add the new weights to them. A
      // record leaves the table before it is freed.
      for (uint32_t i = 0; i < points->count; i++) {
        PointWeights *pw = FindPoint(map, (Vertex *)points->elements[i]);
        if (pw) {
          HashRemove(map->points, pw);
          FreePoint(pw);
        }
      }
      for (uint32_t k = 0; k < e->count; k++) {
        XObject infl = g->members[e->nodes[k].member].influence;
        if (!infl)
          continue;
        MI(infl)->SelectPartition(infl, e->nodes[k].partition);
        // Expects a point once in the list; a repeated one would have the same node appended twice
        // and its share counted double.
        for (uint32_t i = 0; i < points->count; i++) {
          Vertex *v = (Vertex *)points->elements[i];
          FVector p;
          PointPosition(map, v, &p);
          const float w = MI(infl)->Weight(infl, v, &p);
          if (w > 0.0f)
            AppendWeight(map, v, k, w);
        }
      }
      // A separate pass after the members' loop, since reshaping needs the point's weights from
      // all of them.
      for (uint32_t i = 0; i < points->count; i++) {
        PointWeights *pw = FindPoint(map, (Vertex *)points->elements[i]);
        if (pw)
          ReshapePoint(g, pw);
      }
      // Tells the next GInvalidate that the weights are already up to date.
      g->weightsUpdated = 1;
      break;
    }
  }
}

/* Dfrm_RegisterGroups: see dfrmint.h. */
void Dfrm_RegisterGroups(void) {
  if (!XCOMObjectDefined("dfrm.weightvisit")) {
    // The visitor gets no reference function because its data lives on the stack of
    // MeshWeightsValid and is not its to free.
    XCOMDefineObject("dfrm.weightvisit", NULL);
    XCOMAddInterface("dfrm.weightvisit", gDfrm.visitorIID, gWeightVisitor);
  }
  if (!XCOMObjectDefined("dgroup.deform")) {
    // GroupRef is tied to the object, not to one interface, so the data is freed when the object
    // as a whole is released.
    XCOMDefineObject("dgroup.deform", GroupRef);
    XCOMAddInterface("dgroup.deform", gDfrm.meshInfluenceIID, gGroupMI);
    XCOMAddInterface("dgroup.deform", gDfrm.deformerIID, gGroupDM);
    XCOMAddInterface("dgroup.deform", gDfrm.itemInfluenceIID, gGroupIM);
    XCOMAddInterface("dgroup.deform", gDfrm.groupDeformerIID, gGroupGD);
  }
}

/* Dfrm_UnregisterGroups: see dfrmint.h. */
void Dfrm_UnregisterGroups(void) {
  // Groups can outlive the list. Clearing their flags first keeps a later Unlist from searching a
  // list that has been freed.
  for (uint32_t i = 0; i < gGroups.count; i++)
    ((DeformGroupBlend *)gGroups.elements[i])->listed = 0;
  OrdFree(&gGroups);
}
