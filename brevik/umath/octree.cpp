/*
** Octrees of points: eight octant trees of power-of-two cells anchored at
** the origin, grown upwards and split downwards; exact lookup, box scans and
** the k-nearest-neighbour search with per-thread candidate caches.
*/
#include <math.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/heap.h>
#include <brevik/mt.h>
#include <brevik/octree.h>

#include "startup_hooks.h"
#include "vmath_int.h"

/* A leaf is split only while its cells stay representable. */
#define SPLIT_MAX_CELL 35000000u
#define SPLIT_MIN_SIZE 5e-11

Octree *OctreeCreate(int32_t leafCapacity, OctreeFreeFn freeFn) {
  Octree *t = static_cast<Octree *>(StdAlloc(sizeof(Octree)));
  if (!t) return nullptr;
  t->leafCapacity = leafCapacity < 2 ? 1 : leafCapacity;
  t->freeFn = freeFn;
  return t;
}

/* ---- Cells ----------------------------------------------------------------- */

static int IsLeaf(const OctreeNode *n) {
  for (int c = 0; c < 8; c++)
    if (n->child[c]) return 0;
  return 1;
}

static OctreeNode *NewNode(double size) {
  OctreeNode *n = static_cast<OctreeNode *>(StdAlloc(sizeof(OctreeNode)));
  NewList(&n->points);
  n->size = size;
  return n;
}

/* Attaches a new child c (half the size, its cell inside the parent's). */
static OctreeNode *MakeChild(OctreeNode *parent, int c) {
  OctreeNode *n = NewNode(parent->size / 2.0);
  n->ix = 2 * parent->ix + (uint32_t)(c & 1);
  n->iy = 2 * parent->iy + (uint32_t)((c >> 1) & 1);
  n->iz = 2 * parent->iz + (uint32_t)((c >> 2) & 1);
  n->parent = parent;
  parent->child[c] = n;
  return n;
}

/* The child of a node whose cell holds a (absolute coordinates); a
** coordinate on the middle goes to the lower half. */
static int ChildOf(const OctreeNode *n, const double a[3]) {
  double s = n->size, h = s / 2.0;
  return (a[0] - n->ix * s > h) + 2 * (a[1] - n->iy * s > h) + 4 * (a[2] - n->iz * s > h);
}

static int Contains(const OctreeNode *n, const double a[3]) {
  const uint32_t i[3] = {n->ix, n->iy, n->iz};
  for (int k = 0; k < 3; k++) {
    double d = a[k] - i[k] * n->size;
    if (!(d >= 0.0 && d <= n->size)) return 0;
  }
  return 1;
}

static int OctantOf(const FVector *p) {
  return (p->x < 0.0f) + 2 * (p->y < 0.0f) + 4 * (p->z < 0.0f);
}

static void AbsoluteOf(const FVector *p, double a[3]) {
  a[0] = fabs((double)p->x);
  a[1] = fabs((double)p->y);
  a[2] = fabs((double)p->z);
}

/* The smallest power of two not below the largest component (at least
** 1e-5). */
static double RootSize(const double a[3]) {
  double c = a[0];
  if (a[1] > c) c = a[1];
  if (a[2] > c) c = a[2];
  if (!(c >= 1e-5)) c = 1e-5;
  double s = 1.0;
  while (s > c) s /= 2.0;
  while (c > s) s *= 2.0;
  return s;
}

/* ---- Adding ----------------------------------------------------------------- */

/* Undoes the listing of a new point (a failure after it was listed). */
static void UnlistArm(void *point, void *leaf) {
  Remove(static_cast<ENode *>(point));
  for (OctreeNode *n = static_cast<OctreeNode *>(leaf); n; n = n->parent) n->count--;
}

/* The new nodes of a split, made before any point moves. */
static void FreeNodes(OctreeNode *const nodes[8]) {
  for (int c = 0; c < 8; c++) FreeHeap(nodes[c], sizeof(OctreeNode));
}

static void MakeSplitChildren(OctreeNode *leaf, unsigned used, OctreeNode *made[8]) {
  OctreeNode *volatile nodes[8] = {};
  if (CKPT_BEGIN()) {
    OctreeNode *done[8];
    for (int c = 0; c < 8; c++) done[c] = nodes[c];
    FreeNodes(done);
    CkptPropagate();
    return;
  }
  for (int c = 0; c < 8; c++)
    if (used & (1u << c)) nodes[c] = NewNode(leaf->size / 2.0);
  CkptEnd();
  for (int c = 0; c < 8; c++) made[c] = nodes[c];
}

/* Moves every point of a leaf, in list order, into the child of its cell. */
static void SplitLeaf(OctreeNode *leaf) {
  double a[3];
  unsigned used = 0;
  for (ENode *e = leaf->points.head; e->succ; e = e->succ) {
    AbsoluteOf(&reinterpret_cast<OctreePoint *>(e)->position, a);
    used |= 1u << ChildOf(leaf, a);
  }
  OctreeNode *made[8] = {};
  MakeSplitChildren(leaf, used, made);
  for (int c = 0; c < 8; c++)
    if (made[c]) {
      made[c]->ix = 2 * leaf->ix + (uint32_t)(c & 1);
      made[c]->iy = 2 * leaf->iy + (uint32_t)((c >> 1) & 1);
      made[c]->iz = 2 * leaf->iz + (uint32_t)((c >> 2) & 1);
      made[c]->parent = leaf;
      leaf->child[c] = made[c];
    }
  ENode *e;
  while ((e = RemHead(&leaf->points)) != nullptr) {
    AbsoluteOf(&reinterpret_cast<OctreePoint *>(e)->position, a);
    OctreeNode *child = leaf->child[ChildOf(leaf, a)];
    AddTail(&child->points, e);
    child->count++;
  }
}

void OctreeAddPoint(Octree *tree, const FVector *p, void *user) {
  /* A coordinate that is not a number or infinite lies in no cell: the
  ** root would double for ever. */
  if (!isfinite(p->x) || !isfinite(p->y) || !isfinite(p->z)) {
    DB_CHECK_FAILED("umath", KXe_BADARG, "OctreeAddPoint", "point not finite");
    return;
  }
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  OctreePoint *pt = static_cast<OctreePoint *>(StdAlloc(sizeof(OctreePoint)));
  if (!pt) {
    CkptEnd();
    return;
  }
  CkptArm2PS(0, StdFreeArm, pt, sizeof(OctreePoint));
  pt->position = *p;
  pt->user = user;

  int octant = OctantOf(p);
  double a[3];
  AbsoluteOf(p, a);
  if (!tree->root[octant]) tree->root[octant] = NewNode(RootSize(a));
  while (!Contains(tree->root[octant], a)) {
    OctreeNode *old = tree->root[octant];
    OctreeNode *up = NewNode(old->size * 2.0);
    up->child[0] = old;
    up->count = old->count;
    old->parent = up;
    tree->root[octant] = up;
  }
  OctreeNode *leaf = tree->root[octant];
  while (!IsLeaf(leaf)) {
    int c = ChildOf(leaf, a);
    if (!leaf->child[c]) {
      leaf = MakeChild(leaf, c);
      break;
    }
    leaf = leaf->child[c];
  }
  AddTail(&leaf->points, &pt->link);
  for (OctreeNode *n = leaf; n; n = n->parent) n->count++;
  CkptArm2(0, UnlistArm, pt, leaf);
  if (leaf->ix < SPLIT_MAX_CELL && leaf->iy < SPLIT_MAX_CELL && leaf->iz < SPLIT_MAX_CELL &&
      leaf->size > SPLIT_MIN_SIZE && leaf->count > tree->leafCapacity)
    SplitLeaf(leaf);
  CkptEnd();
}

/* ---- Clearing ------------------------------------------------------------ */

static void FreeSubtree(Octree *tree, OctreeNode *n) {
  for (int c = 0; c < 8; c++)
    if (n->child[c]) FreeSubtree(tree, n->child[c]);
  ENode *e;
  while ((e = RemHead(&n->points)) != nullptr) {
    OctreePoint *pt = reinterpret_cast<OctreePoint *>(e);
    if (tree->freeFn) tree->freeFn(pt->user);
    FreeHeap(pt, sizeof(OctreePoint));
  }
  FreeHeap(n, sizeof(OctreeNode));
}

void OctreeClear(Octree *tree) {
  for (int k = 0; k < 8; k++)
    if (tree->root[k]) {
      FreeSubtree(tree, tree->root[k]);
      tree->root[k] = nullptr;
    }
}

void OctreeDestroy(Octree *tree) {
  if (!tree) return;
  OctreeClear(tree);
  FreeHeap(tree, sizeof(Octree));
}

/* ---- Box scans --------------------------------------------------------------- */

static int32_t NodeScan(const OctreeNode *n, const double lo[3], const double hi[3],
                        OctreeScanFn fn, void *user) {
  if (n->points.head->succ) {
    for (ENode *e = n->points.head; e->succ; e = e->succ) {
      OctreePoint *pt = reinterpret_cast<OctreePoint *>(e);
      double a[3];
      AbsoluteOf(&pt->position, a);
      if (a[0] >= lo[0] && a[0] <= hi[0] && a[1] >= lo[1] && a[1] <= hi[1] && a[2] >= lo[2] &&
          a[2] <= hi[2]) {
        int r = fn(user, &pt->position, pt->user);
        if (r) return r;
      }
    }
    return 0;
  }
  const uint32_t i[3] = {n->ix, n->iy, n->iz};
  double half = n->size / 2.0, centre[3];
  for (int j = 0; j < 3; j++) centre[j] = half * (2.0 * i[j] + 1.0);
  for (int c = 0; c < 8; c++) {
    const OctreeNode *ch = n->child[c];
    if (!ch) continue;
    int meets = 1;
    for (int j = 0; j < 3 && meets; j++)
      meets = ((c >> j) & 1) ? centre[j] <= hi[j] : centre[j] >= lo[j];
    if (!meets) continue;
    int32_t r = NodeScan(ch, lo, hi, fn, user);
    if (r) return r;
  }
  return 0;
}

int32_t OctreeScanBBox(Octree *tree, const double box[6], OctreeScanFn fn, void *user) {
  for (int k = 0; k < 8; k++) {
    if (!tree->root[k]) continue;
    double lo[3], hi[3];
    int skip = 0;
    for (int j = 0; j < 3 && !skip; j++) {
      if ((k >> j) & 1) {
        skip = !(box[j] <= 0.0);
        lo[j] = -box[j + 3] > 0.0 ? -box[j + 3] : 0.0;
        hi[j] = -box[j];
      } else {
        skip = !(box[j + 3] >= 0.0);
        lo[j] = box[j] > 0.0 ? box[j] : 0.0;
        hi[j] = box[j + 3];
      }
    }
    if (skip) continue;
    int32_t r = NodeScan(tree->root[k], lo, hi, fn, user);
    if (r) return r;
  }
  return 0;
}

int OctreeFindMatch(void *context, const FVector *pos, void *data) {
  OctreeFindContext *c = static_cast<OctreeFindContext *>(context);
  double tol = c->tolerance;
  if (fabs((double)pos->x - c->target->x) <= tol && fabs((double)pos->y - c->target->y) <= tol &&
      fabs((double)pos->z - c->target->z) <= tol) {
    c->found = data;
    return 1;
  }
  return 0;
}

void *OctreeFind(Octree *tree, const FVector *p) {
  double m = fabs((double)p->x);
  if (fabs((double)p->y) > m) m = fabs((double)p->y);
  if (fabs((double)p->z) > m) m = fabs((double)p->z);
  double t = m / 3360000.0;
  OctreeFindContext c = {p, (float)(t > 1e-10 ? t : 1e-10), nullptr};
  double box[6] = {p->x - (double)c.tolerance, p->y - (double)c.tolerance,
                   p->z - (double)c.tolerance, p->x + (double)c.tolerance,
                   p->y + (double)c.tolerance, p->z + (double)c.tolerance};
  OctreeScanBBox(tree, box, OctreeFindMatch, &c);
  return c.found;
}

/* ---- Nearest neighbours ----------------------------------------------------- */

/* The calling thread's candidate cache; made on its first query.  A thread
** without slot values gets a cache for this query only (*own = 1). */
static LeCache *CandidateCache(int *own) {
  MTSlot slot = VMathRecordCacheSlot();
  *own = 0;
  if (!slot) {
    VMathNotStarted("OctreeNearestNeighbors");
    return nullptr;
  }
  LeCache *cache = static_cast<LeCache *>(MTSlotGet(slot));
  if (cache) return cache;
  cache = LeCacheCreate(sizeof(OctreeCandidate));
  MTSlotSet(slot, cache);
  if (MTSlotGet(slot) != cache) *own = 1;
  return cache;
}

/* The squared distances from q to the nearest and the farthest point of a
** node's box.  The box in signed coordinates is the node's cell mirrored by
** the octant's bits. */
static inline void NodeDistances(const OctreeNode *n, int32_t octant, const double qv[3],
                                 double *minOut, double *maxOut) {
  const uint32_t i[3] = {n->ix, n->iy, n->iz};
  double minD = 0.0, maxD = 0.0;
  for (int j = 0; j < 3; j++) {
    double lo = i[j] * n->size, hi = lo + n->size;
    if ((octant >> j) & 1) {
      double t = lo;
      lo = -hi;
      hi = -t;
    }
    double d = qv[j] < lo ? lo - qv[j] : (qv[j] > hi ? qv[j] - hi : 0.0);
    minD += d * d;
    double dl = qv[j] - lo, dh = qv[j] - hi;
    maxD += dl * dl > dh * dh ? dl * dl : dh * dh;
  }
  *minOut = minD;
  *maxOut = maxD;
}

/* Adds node as a candidate unless a bound is set and the node lies beyond it. */
static void AddCandidate(LeCache *cache, EList *list, OctreeNode *n, int32_t octant,
                         const Vector *q, double bound) {
  const double qv[3] = {q->x, q->y, q->z};
  double minD, maxD;
  NodeDistances(n, octant, qv, &minD, &maxD);
  if (bound > 0.0 && minD > bound) return;
  OctreeCandidate *c = static_cast<OctreeCandidate *>(LeCacheAlloc(cache));
  c->node = n;
  c->minDistSq = minD;
  c->maxDistSq = maxD;
  c->octant = octant;
  AddTail(list, &c->link);
}

static OctreeNode *CandidateNode(const ENode *e) {
  return static_cast<OctreeNode *>(reinterpret_cast<const OctreeCandidate *>(e)->node);
}

/* Gives every candidate back to the cache. */
static void ReleaseCandidates(void *cache, void *list) {
  ENode *e;
  while ((e = RemHead(static_cast<EList *>(list))) != nullptr)
    LeCacheFree(static_cast<LeCache *>(cache), e);
}

static void DestroyCacheArm(void *cache) { LeCacheDestroy(static_cast<LeCache *>(cache)); }

/* Inserts a point into the sorted results (an equal distance goes before
** the earlier one); the farthest entry falls off a full array. */
static void InsertResult(OctreeNeighbor *results, int32_t k, int32_t *count,
                         const OctreePoint *pt, double d) {
  int32_t at = 0;
  while (at < *count && results[at].distSq < d) at++;
  if (at >= k) return;
  int32_t last = *count < k ? *count : k - 1;
  memmove(&results[at + 1], &results[at], sizeof(OctreeNeighbor) * (size_t)(last - at));
  results[at].position = pt->position;
  results[at].user = pt->user;
  results[at].distSq = d;
  if (*count < k) (*count)++;
}

/*
** The direct search.  The candidate rounds below (boxes sorted by their far
** corners, the bound taken from subtree counts) settle which points are
** read and in what order: the result is the k nearest of the points within
** the bound, of equal distances the later read first.  The same result comes
** much faster from a depth-first descent, nearer children first, that prunes
** every box beyond the k-th best distance found so far and keeps every point
** up to that distance.  The order of equal distances is then that of the
** rounds' reading: leaves by their far-corner distance, a leaf's points in
** list order.  When two equal distances lie in different leaves whose far
** corners are equally far (the rounds' order of such leaves depends on
** their history), or k or the points kept exceed the small fixed arrays used
** here, the rounds run instead.
*/
enum { kDirectMaxK = 64, kDirectMaxFound = 256, kDirectStack = 8 * 64 };

typedef struct DirectEntry {
  const OctreeNode *node;
  int32_t octant;
  double minD;
} DirectEntry;

typedef struct DirectFound {
  const OctreePoint *point;
  const OctreeNode *leaf;
  double distSq;
  double leafMax;  /* the leaf's far-corner distance */
  int32_t index;   /* the point's place in its leaf */
} DirectFound;

static inline double PointDistance(const OctreePoint *pt, const Vector *q) {
  double dx = pt->position.x - q->x, dy = pt->position.y - q->y, dz = pt->position.z - q->z;
  return dx * dx + dy * dy + dz * dz;
}

/* Squared distance from x to [lo, hi]. */
static inline double AxisGap(double x, double lo, double hi) {
  double d = x < lo ? lo - x : (x > hi ? x - hi : 0.0);
  return d * d;
}

/* Pushes the children of n nearer than cut (farthest first, so the nearest
** is taken next); 0 when the stack is full.  A child's distance is summed
** from the gaps to the two halves of the parent's cell on each axis. */
static int PushChildren(DirectEntry *stack, int *top, const OctreeNode *n, int32_t octant,
                        const double qv[3], double cut) {
  const uint32_t i[3] = {n->ix, n->iy, n->iz};
  double half = n->size / 2.0, gap[3][2];
  for (int j = 0; j < 3; j++) {
    double lo = (2 * i[j]) * half, mid = (2 * i[j] + 1) * half, hi = mid + half;
    if ((octant >> j) & 1) {
      gap[j][0] = AxisGap(qv[j], -mid, -lo);
      gap[j][1] = AxisGap(qv[j], -hi, -mid);
    } else {
      gap[j][0] = AxisGap(qv[j], lo, mid);
      gap[j][1] = AxisGap(qv[j], mid, hi);
    }
  }
  DirectEntry kids[8];
  int m = 0;
  for (int ch = 0; ch < 8; ch++) {
    const OctreeNode *c = n->child[ch];
    if (!c) continue;
    double minD = gap[0][ch & 1] + gap[1][(ch >> 1) & 1] + gap[2][(ch >> 2) & 1];
    if (minD > cut) continue;
    int at = m++;
    while (at > 0 && kids[at - 1].minD < minD) {
      kids[at] = kids[at - 1];
      at--;
    }
    kids[at] = DirectEntry{c, octant, minD};
  }
  if (*top + m > kDirectStack) return 0;
  for (int k = 0; k < m; k++) stack[(*top)++] = kids[k];
  return 1;
}

/* Keeps the found points not beyond cut; the number kept. */
static int DropBeyond(DirectFound *found, int n, double cut) {
  int kept = 0;
  for (int i = 0; i < n; i++)
    if (found[i].distSq <= cut) found[kept++] = found[i];
  return kept;
}

/* The k nearest points within limit (squared; infinite for none), or -1 when
** the rounds must decide. */
static int32_t DirectNeighbors(const Octree *tree, const Vector *q, double limit,
                               OctreeNeighbor results[], int32_t k) {
  if (k > kDirectMaxK) return -1;
  const double qv[3] = {q->x, q->y, q->z};
  DirectEntry stack[kDirectStack];
  DirectFound found[kDirectMaxFound];
  double best[kDirectMaxK];
  int nBest = 0, nFound = 0, top = 0;
  double cut = limit;
  /* The octant roots, nearest last (taken first). */
  for (int o = 0; o < 8; o++) {
    if (!tree->root[o]) continue;
    double minD, maxD;
    NodeDistances(tree->root[o], o, qv, &minD, &maxD);
    int at = top++;
    while (at > 0 && stack[at - 1].minD < minD) {
      stack[at] = stack[at - 1];
      at--;
    }
    stack[at] = DirectEntry{tree->root[o], o, minD};
  }
  while (top > 0) {
    DirectEntry e = stack[--top];
    if (e.minD > cut) continue;
    if (!IsLeaf(e.node)) {
      if (!PushChildren(stack, &top, e.node, e.octant, qv, cut)) return -1;
      continue;
    }
    double leafMax = -1.0;
    int32_t index = 0;
    for (const ENode *p = e.node->points.head; p->succ; p = p->succ, index++) {
      const OctreePoint *pt = reinterpret_cast<const OctreePoint *>(p);
      double d = PointDistance(pt, q);
      if (d > cut) continue;
      if (leafMax < 0.0) {
        double minD;
        NodeDistances(e.node, e.octant, qv, &minD, &leafMax);
      }
      if (nFound == kDirectMaxFound) {
        nFound = DropBeyond(found, nFound, cut);
        if (nFound == kDirectMaxFound) return -1;
      }
      found[nFound++] = DirectFound{pt, e.node, d, leafMax, index};
      int at = nBest < k ? nBest++ : k - 1;
      while (at > 0 && best[at - 1] > d) {
        best[at] = best[at - 1];
        at--;
      }
      best[at] = d;
      if (nBest == k && best[k - 1] < cut) cut = best[k - 1];
    }
  }
  nFound = DropBeyond(found, nFound, cut);
  /* Nearest first; of equal distances the later read first. */
  for (int i = 1; i < nFound; i++) {
    DirectFound f = found[i];
    int at = i;
    while (at > 0) {
      const DirectFound &g = found[at - 1];
      if (g.distSq < f.distSq) break;
      if (g.distSq == f.distSq) {
        if (g.leaf == f.leaf ? g.index > f.index : g.leafMax > f.leafMax) break;
      }
      found[at] = g;
      at--;
    }
    found[at] = f;
  }
  /* Equal distances in different leaves equally far: the rounds decide. */
  for (int i = 1; i < nFound; i++)
    for (int j = i - 1; j >= 0 && found[j].distSq == found[i].distSq; j--)
      if (found[j].leaf != found[i].leaf && found[j].leafMax == found[i].leafMax) return -1;
  int32_t count = nFound < k ? nFound : k;
  for (int32_t i = 0; i < count; i++) {
    results[i].position = found[i].point->position;
    results[i].user = found[i].point->user;
    results[i].distSq = found[i].distSq;
  }
  return count;
}

int32_t OctreeNearestNeighbors(Octree *tree, const Vector *q, double maxDistance,
                               OctreeNeighbor results[], int32_t k) {
  if (k <= 0) return 0;
  EList candidates;
  NewList(&candidates);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  int own;
  LeCache *cache = CandidateCache(&own);
  if (!cache) {
    CkptEnd();
    return 0;
  }
  if (own) CkptArm1(1, DestroyCacheArm, cache);
  CkptArm2(1, ReleaseCandidates, cache, &candidates);

  double bound = maxDistance > 0.0 ? maxDistance * maxDistance : -1.0;
  int32_t direct = DirectNeighbors(tree, q, bound >= 0.0 ? bound : HUGE_VAL, results, k);
  if (direct >= 0) {
    CkptEnd();
    return direct;
  }
  for (int32_t o = 0; o < 8; o++)
    if (tree->root[o]) AddCandidate(cache, &candidates, tree->root[o], o, q, bound);
  double v = bound;
  for (;;) {
    EListSort(&candidates, OctreeNeighbourCompare);
    /* v: the farthest reach of the nearest candidates that hold k points. */
    ENode *e = candidates.head;
    while (e->succ && CandidateNode(e)->count == 0) e = e->succ;
    int64_t sum = 0;
    for (; e->succ; e = e->succ) {
      sum += CandidateNode(e)->count;
      v = reinterpret_cast<OctreeCandidate *>(e)->maxDistSq;
      if (sum >= k) break;
    }
    if (bound < 0.0 || bound > v) {
      for (e = candidates.head; e->succ;) {
        ENode *next = e->succ;
        if (reinterpret_cast<OctreeCandidate *>(e)->minDistSq > v) {
          Remove(e);
          LeCacheFree(cache, e);
        }
        e = next;
      }
      bound = v;
    }
    /* Inner nodes give way to their children (added behind the walk). */
    int replaced = 0;
    for (e = candidates.tailPred; e->pred;) {
      ENode *prev = e->pred;
      OctreeCandidate *c = reinterpret_cast<OctreeCandidate *>(e);
      OctreeNode *n = static_cast<OctreeNode *>(c->node);
      if (!IsLeaf(n)) {
        for (int ch = 0; ch < 8; ch++)
          if (n->child[ch]) AddCandidate(cache, &candidates, n->child[ch], c->octant, q, bound);
        Remove(e);
        LeCacheFree(cache, e);
        replaced = 1;
      }
      e = prev;
    }
    if (!replaced) break;
  }

  int32_t count = 0;
  for (ENode *e = candidates.head; e->succ; e = e->succ) {
    const OctreeNode *n = CandidateNode(e);
    for (ENode *p = n->points.head; p->succ; p = p->succ) {
      const OctreePoint *pt = reinterpret_cast<const OctreePoint *>(p);
      double dx = pt->position.x - q->x, dy = pt->position.y - q->y, dz = pt->position.z - q->z;
      double d = dx * dx + dy * dy + dz * dz;
      if (bound >= 0.0 && d > bound) continue;
      InsertResult(results, k, &count, pt, d);
    }
  }
  CkptEnd();
  return count;
}
