/*
** The edges of a polygon, the point-polygon interconnect, element indices,
** the edge table and the dense edge indices, with the queries over them.
**
** The interconnect keeps one record per point in a point slot of the root
** mesh (instances share the point records): the point's neighbours and
** polygons, counted first, then cut from one handle block (kept from the
** last build while large enough) and filled free of repeats, so the lists
** are only read afterwards and any thread may query them.  Each record
** also keeps the number of polygon uses of its point, which
** MeshICPolygonCount answers until the point's first list query.
**
** The edge table holds one record per point pair joined by a polygon
** edge: all of them after MeshEdgesAllocate, else only those somebody asked
** for (MeshGetEdge makes them on demand).  A refresh after a topology
** change keeps the records, with their marks, of the pairs that remain.
** The polygons of an edge come from the calling thread's one-edge cache,
** keyed by the mesh, the edge and the generation of all tables.
*/
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>

#include <brevik/bboxops.h>
#include <brevik/ckpt.h>
#include <brevik/heap.h>
#include <brevik/ord.h>
#include <brevik/polytest.h>
#include <brevik/tempbuf.h>
#include <brevik/vector.h>
#include <brevik/workq.h>
#include <brevik/xcom.h>

#include "mesh/meshint.h"
#include "pvmath/pvint.h"

namespace {

PolyType *gBezier; /* the "bezier" and "curve" records, found at start-up */
PolyType *gCurve;

int32_t Live(Mesh *mesh, const MeshElt *e) {
  return e && (!(e->flags & MESH_ELT_DELETED) || mesh->lockCount);
}

inline int32_t Passes(uint16_t marks, uint32_t mode) { return PVMarksPass(marks, mode); }

uint32_t TypeFlags(const Polygon *p) { return p->type ? p->type->flags : 0; }

}  // namespace

/* ---- Polygon edges ---------------------------------------------------------------- */

void PVEdgeTypesFind(void) {
  gBezier = PolyTypeLookup("bezier");
  gCurve = PolyTypeLookup("curve");
}

void PVEdgeTypesForget(void) { gBezier = gCurve = NULL; }

int32_t PVIsBezier(const Polygon *p) { return gBezier && p->type == gBezier; }
int32_t PVIsCurve(const Polygon *p) { return gCurve && p->type == gCurve; }

/*
** PolygonEnumerateEdges: takes (polygon, visitor, client); the first
** non-zero visitor result, else 0 (see the header for the edges).  A
** closed polygon's count is read again after each visit.
*/
int32_t PolygonEnumerateEdges(Polygon *polygon, PolygonEdgeFunc visitor, void *client) {
  if (!polygon || !visitor || polygon->vertexCount < 2)
    return 0;
  uint32_t flags = TypeFlags(polygon);
  Vertex **v = polygon->vertices;
  if (flags & POLYTYPE_SURFACE) {
    for (uint32_t i = 0; i < polygon->vertexCount; i++) {
      uint32_t n = polygon->vertexCount;
      if (int32_t r = visitor(polygon, v[i], v[(i + 1) % n], client))
        return r;
    }
    return 0;
  }
  if (!(flags & POLYTYPE_CURVE))
    return 0;
  uint32_t n = polygon->vertexCount;
  if (PVIsBezier(polygon)) {
    for (uint32_t i = 0; i + 3 < n; i += 3)
      if (int32_t r = visitor(polygon, v[i], v[i + 3], client))
        return r;
    return 0;
  }
  uint32_t s = 0, e = n - 1;
  if (PVIsCurve(polygon)) {
    s = (polygon->hdr.flags & 0x1) ? 1 : 0;
    e -= (polygon->hdr.flags & 0x2) ? 1 : 0;
  }
  for (uint32_t i = s; i < e; i++)
    if (int32_t r = visitor(polygon, v[i], v[i + 1], client))
      return r;
  return 0;
}

/* ---- The interconnect ----------------------------------------------------------------- */

namespace {

/* The slot's release callback: the record is zeroed (its arrays belong to the handle block). */
void ReleaseRecord(void *value, void *) { memset(value, 0, sizeof(MeshICVertex)); }

void ICFree(void *data) {
  MeshIC *ic = (MeshIC *)data;
  if (!ic)
    return;
  /* The records' lists live in the handle block, freed below: the zone goes whole. */
  if (ic->slot)
    XtraFreeWhole(ic->slot);
  if (ic->capacity)
    FreeHeap(ic->handles, sizeof(void *) * ic->capacity);
  FreeHeap(ic, sizeof *ic);
}

/* The kind's create: the handle and its point slot.  Raises 0x80000002 (nothing kept). */
void *ICCreate(Mesh *mesh) {
  MeshIC *volatile made = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  MeshIC *ic = (MeshIC *)StdAlloc(sizeof(MeshIC));
  CkptArm1(0, ICFree, ic);
  ic->slot = XtraAlloc((int32_t)MESH_CODE('V', 'E', 'R', 'X'), MeshInstRoot(mesh),
                       (int32_t)sizeof(MeshICVertex), ReleaseRecord, NULL);
  made = ic;
  CkptEnd();
  return made;
}

/*
** One build: the slot, the build's two stamps (a record is counted under
** counting, then cut from the block and filled under filled) and the next
** free handle of the block; the records the count met, and (may be null)
** room for them in the order the fill cuts their lists.  Deleted elements
** are skipped unless the mesh is locked, as in a walk of the lists in use.
*/
struct ICBuild {
  Xtra *slot;
  uint32_t counting, filled;
  int32_t all;
  void **next;
  size_t records;
  MeshICVertex **order;
  size_t ordered;
};

inline int32_t Walked(const ICBuild &b, const void *e) {
  return b.all || !(((const MeshElt *)e)->flags & MESH_ELT_DELETED);
}

/* Counting: the record r, cleared on the build's first meeting. */
inline MeshICVertex *CountRecOf(ICBuild &b, MeshICVertex *r) {
  if (r->build != b.counting) {
    r->points.count = r->polygons.count = 0;
    r->flags = 0;
    r->uses = 0;
    r->build = b.counting;
    b.records++;
  }
  return r;
}

/* Counting: the point's record (made on first use when the build's block has none for it),
** cleared on the build's first meeting. */
inline MeshICVertex *CountRec(ICBuild &b, Vertex *v) {
  if (!v || !Walked(b, v))
    return NULL;
  MeshICVertex *r = (MeshICVertex *)XtraFastGetDB(b.slot, v);
  if (!r)
    r = (MeshICVertex *)XtraGetAlloc(b.slot, v);
  return r ? CountRecOf(b, r) : NULL;
}

/* Filling: the record r, its two lists cut from the block at the build's first meeting; null
** when the count did not meet it. */
inline MeshICVertex *FillRecOf(ICBuild &b, MeshICVertex *r) {
  if (r->build == b.counting) {
    r->uses = r->polygons.count;
    r->polygons.items = b.next;
    r->polygons.capacity = r->polygons.count;
    b.next += r->polygons.count;
    r->points.items = b.next;
    r->points.capacity = r->points.count;
    b.next += r->points.count;
    r->points.count = r->polygons.count = 0;
    r->build = b.filled;
    if (b.ordered < b.records)
      b.order[b.ordered++] = r;
  }
  return r->build == b.filled ? r : NULL;
}

/* Filling: the point's record, as FillRecOf. */
inline MeshICVertex *FillRec(ICBuild &b, Vertex *v) {
  MeshICVertex *r = (MeshICVertex *)XtraFastGetDB(b.slot, v);
  return r ? FillRecOf(b, r) : NULL;
}

/* Appends h unless the list holds it already (the list stays in order of first occurrence);
** 1 when it was appended. */
inline size_t AddOnce(MeshICList *l, void *h) {
  void **items = l->items;
  uint32_t n = l->count;
  for (uint32_t i = 0; i < n; i++)
    if (items[i] == h)
      return 0;
  items[n] = h;
  l->count = n + 1;
  return 1;
}

/* A polygon's use of a point: counted, or added (its uses of a point come one after another);
** total grows by the handles counted or added. */
inline void Use(MeshICVertex *r, Polygon *p, int32_t fill, size_t *total) {
  MeshICList *l = &r->polygons;
  if (!fill) {
    l->count++;
    (*total)++;
  } else if (!l->count || l->items[l->count - 1] != p) {
    l->items[l->count++] = p;
    (*total)++;
  }
}

/* Joins a and b (not a point with itself): counted, or each added to the other's list; total
** grows by the handles counted or added. */
inline void Join(MeshICVertex *ra, Vertex *a, MeshICVertex *rb, Vertex *b, int32_t fill,
                 size_t *total) {
  if (a == b || !ra || !rb)
    return;
  if (fill) {
    *total += AddOnce(&ra->points, b);
    *total += AddOnce(&rb->points, a);
  } else {
    ra->points.count++;
    rb->points.count++;
    *total += 2;
  }
}

/* Counts (fill 0) or fills (fill 1) the uses and joins of one polygon. */
template <int32_t fill>
void WalkPolygon(ICBuild &b, Polygon *p, size_t *total) {
  uint32_t n = p->vertexCount, flags = TypeFlags(p);
  Vertex **v = p->vertices;
  if (!n || !(flags & (POLYTYPE_SURFACE | POLYTYPE_CURVE)))
    return;
  auto rec = [&b](Vertex *x) { return fill ? FillRec(b, x) : CountRec(b, x); };
  if (flags & POLYTYPE_SURFACE) {
    Vertex *pv = v[n - 1];
    MeshICVertex *last = rec(pv), *prev = last;
    for (uint32_t i = 0; i < n; i++) {
      MeshICVertex *r = i + 1 < n ? rec(v[i]) : last;
      if (r)
        Use(r, p, fill, total);
      Join(r, v[i], prev, pv, fill, total);
      prev = r;
      pv = v[i];
    }
    return;
  }
  for (uint32_t i = 0; i < n; i++)
    if (MeshICVertex *r = rec(v[i]))
      Use(r, p, fill, total);
  uint32_t step = PVIsBezier(p) ? 3 : 1;
  for (uint32_t i = 0; i + step < n; i += step)
    Join(rec(v[i]), v[i], rec(v[i + step]), v[i + step], fill, total);
}

/*
** Moves every point's lists, in the order the fill cut them (b.order), to
** one run from to on; the source may be the same block (the lists only move
** down) or another one.
*/
void MoveLists(const ICBuild &b, void **to) {
  for (size_t i = 0; i < b.ordered; i++)
    for (MeshICList *l : {&b.order[i]->polygons, &b.order[i]->points}) {
      memmove(to, l->items, sizeof(void *) * l->count);
      l->items = to;
      l->capacity = l->count;
      to += l->count;
    }
}

/* Points every list of the order at its place in one run from to on (where MoveLists put
** them, in a block that has moved since). */
void PlaceLists(const ICBuild &b, void **to) {
  for (size_t i = 0; i < b.ordered; i++)
    for (MeshICList *l : {&b.order[i]->polygons, &b.order[i]->points}) {
      l->items = to;
      to += l->count;
    }
}

/* The block of from handles cut down to its first to handles, in a frame of its own: null
** when it could not be (the failure caught; the block stays as it was). */
void **Shrunk(void **block, size_t from, size_t to) {
  void **volatile made = NULL;
  if (CKPT_BEGIN()) {
    CkptLatchCode();
    return NULL;
  }
  made = (void **)StdRealloc(block, sizeof(void *) * from, sizeof(void *) * to);
  CkptEnd();
  return made;
}

/* A block of n handles holds lists of used handles without much waste. */
inline int32_t Fits(size_t n, size_t used) { return used <= n && used >= n / 4; }

/*
** The blocks of a rebuild, in a frame of their own (so no local of the rebuild is live
** across its jump): *order for records points (none for 0) and *scratch for scratchSize
** handles (none for 0).  1 when both are made; 0 when one is not, *order then freed.  A
** raise frees the order and goes on to the caller's frame (0, nothing held).
*/
int32_t ICMakeBlocks(size_t records, size_t scratchSize, MeshICVertex ***order, void ***scratch) {
  *order = NULL;
  *scratch = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    *order = NULL;
    return 0;
  }
  if (records) {
    *order = (MeshICVertex **)StdAlloc(sizeof(MeshICVertex *) * records);
    CkptArm2PS(0, StdFreeArm, *order, sizeof(MeshICVertex *) * records);
  }
  if (scratchSize)
    *scratch = (void **)StdAlloc(sizeof(void *) * scratchSize);
  CkptEnd();
  if ((records && !*order) || (scratchSize && !*scratch)) {
    FreeHeap(*order, sizeof(MeshICVertex *) * records);
    return 0;
  }
  return 1;
}

/* A new build's stamps and record; until the build is complete no record of it is read. */
ICBuild ICBegin(MeshIC *ic, Mesh *mesh) {
  uint32_t counting = ic->stamp + 1;
  if (counting == 0 || counting + 1 == 0)
    counting = 1;
  ic->stamp = counting + 1;
  ic->build = 0;
  return ICBuild{ic->slot, counting, counting + 1, mesh->lockCount != 0, NULL, 0, NULL, 0};
}

/* The run a build's lists move into (every record met in the order): the kept block when the
** fill was made in it or they fit it, else the scratch block. */
void **ListsRun(const MeshIC *ic, int32_t inPlace, void **scratch, size_t used) {
  return inPlace || (Fits(ic->capacity, used) && ic->handles) ? ic->handles : scratch;
}

/*
** A build's end once the fill is made (in the kept block when inPlace, else in the scratch
** block of total handles; used of them filled): the lists moved into their run (unless moved:
** they are there already, at ListsRun), the blocks given back, the build published.
*/
void ICFinish(MeshIC *ic, const ICBuild &b, int32_t inPlace, void **scratch, size_t total,
              size_t used, int32_t moved) {
  /* Every record met is in the order (the count met the same points), else nothing moves. */
  const int32_t movable = b.ordered == b.records;
  if (inPlace) {
    if (movable && !moved)
      MoveLists(b, ic->handles);
  } else {
    void **to = movable && Fits(ic->capacity, used) ? ic->handles : NULL;
    size_t capacity = to ? ic->capacity : used;
    if (movable && !moved)
      MoveLists(b, ListsRun(ic, inPlace, scratch, used));
    if (!to && movable && used) {
      /* Moved down in the scratch block, which then gives back the room they do not use. */
      to = Shrunk(scratch, total, used);
      if (to && to != scratch)
        PlaceLists(b, to);
      if (to)
        scratch = to;
    }
    if (!to) {
      /* No block of their size: the lists stay in the scratch block. */
      to = scratch;
      capacity = total;
    }
    if (to != scratch)
      FreeHeap(scratch, sizeof(void *) * total);
    if (to != ic->handles) {
      FreeHeap(ic->handles, sizeof(void *) * ic->capacity);
      ic->handles = to;
      ic->capacity = capacity;
    }
  }
  FreeHeap(b.order, sizeof(MeshICVertex *) * b.records);
  ic->build = b.filled;
}

/* ---- The build on the parked pool ----
** Every point has one owner among W shares (by the span of addresses it lies in), and each
** share walks, in order, the polygons that have a point of its own (a first pass, in pieces,
** marks every polygon with the shares of its points), counting, cutting and filling only its
** own points' lists: so each list gets what the one-thread build gives it, in the same order,
** and no two shares write one record.  The other end of a join is only looked at (live, with a
** record).
** The shares' lists are cut from runs of the block one after another, their records listed in
** one order array share after share; each share's fill moves its lists down within its run,
** and the runs are joined in share order (as the fills end when they are joined within the
** block they were filled in, else after the fill), so the lists end in one run as the
** one-thread move leaves them, and the rest of the build goes as it does on one thread.  A
** point that has no record yet (the one-thread count makes it) sends the build back to one
** thread. */

/* Meshes of fewer polygons are built on the calling thread.  One share per worker: a polygon
** is walked by every share that owns one of its points, so more shares walk more. */
const uint32_t kSharedBuild = 4096;
const uint32_t kMostShares = 16; /* a polygon's shares are a 16-bit mask */

/*
** The shares' spans of point addresses: share k owns the points from bound[k - 1] (0 for the
** first) up to bound[k], the bounds past the last share's at the top.  Points made together
** lie together, and so do the corners of most polygons: cut at quantiles of the points in use,
** the spans hold about as many points each, and most polygons are walked by one share only.
*/
struct ICOwners {
  uintptr_t bound[kMostShares - 1];
};

/* Samples of the point list the spans are cut from, per share. */
const uint32_t kOwnerSamples = 64;

/* The spans of shares shares over the points (any list: a point outside it still has one
** owner, only the balance depends on it). */
ICOwners OwnersOf(const Ord *points, uint32_t shares) {
  ICOwners o;
  for (uintptr_t &b : o.bound)
    b = UINTPTR_MAX;
  uintptr_t sample[kOwnerSamples * kMostShares];
  uint32_t n = points->count < kOwnerSamples * shares ? points->count : kOwnerSamples * shares;
  for (uint32_t i = 0; i < n; i++)
    sample[i] = (uintptr_t)points->elements[(uint64_t)points->count * i / n];
  std::sort(sample, sample + n);
  for (uint32_t k = 0; n && k + 1 < shares; k++)
    o.bound[k] = sample[(uint64_t)n * (k + 1) / shares];
  return o;
}

/* The share of a point: the bounds at or below its address, counted by halves (no branch). */
inline uint32_t Owner(const ICOwners &o, const Vertex *v) {
  static_assert(kMostShares == 16, "four halvings find one of sixteen spans");
  const uintptr_t a = (uintptr_t)v;
  uint32_t k = a >= o.bound[7] ? 8 : 0;
  k += a >= o.bound[k + 3] ? 4 : 0;
  k += a >= o.bound[k + 1] ? 2 : 0;
  return k + (a >= o.bound[k] ? 1 : 0);
}

/* One share: its build record (its own run of the block from base on, and of the order), its
** sums, whether its fill is done (0 not yet, 1 done, its lists moved down to its base, 2 done
** without) and the polygons from..to-1 of the list its walks start and end in, padded so that
** no two shares' counters share a cache line. */
struct ICShare {
  ICBuild b;
  void **base;
  size_t total;
  int32_t missed, ready;
  uint32_t from, to;
  char pad[128 - sizeof(ICBuild) - sizeof(void **) - sizeof(size_t) - 4 * sizeof(int32_t)];
};
static_assert(sizeof(ICShare) == 128, "a share's record fills two cache lines");

struct ICShared {
  Ord *polygons;
  uint16_t *masks; /* per polygon the shares of its points (0: not walked) */
  ICOwners owners;
  uint32_t shares, pieces;
  /* Per piece of the masks and share: its first polygon with a point of the share and one past
  ** its last (from above to, none). */
  uint32_t seen[4 * kMostShares][kMostShares][2];
  int32_t fill;
  /* The join: where the next share's run goes (null: the runs are joined after the fill), the
  ** shares joined so far and whether a thread is joining (that thread alone moves runs). */
  void **joinTo;
  uint32_t joined;
  int32_t joining;
  ICShare share[kMostShares];
};

/* One end of a polygon's edge for share k, its record looked up once: the record when the
** point is the share's (null when it is not, or is not walked), and whether it is a live
** point with a record (one without sends the build back to one thread).  Only the share of
** a point looks its record up: it walks every polygon of the point, so a live point of
** another share is taken to have one (the build goes back when its own share finds none). */
struct End {
  Vertex *v;
  MeshICVertex *own;
  int32_t mine;
  int32_t there;
};

template <int32_t fill>
inline End EndOf(ICShare &s, Vertex *v, uint32_t k, const ICOwners &owners) {
  End e = {v, NULL, v && Owner(owners, v) == k, 0};
  if (!v || !Walked(s.b, v))
    return e;
  if (!e.mine) {
    e.there = 1;
    return e;
  }
  MeshICVertex *r = (MeshICVertex *)XtraFastGetDB(s.b.slot, v);
  if (!r) {
    s.missed = 1;
    return e;
  }
  e.there = 1;
  e.own = fill ? FillRecOf(s.b, r) : CountRecOf(s.b, r);
  return e;
}

/* Whether the end takes part in a join: its record, or another share's live point. */
inline int32_t Joins(const End &e) { return e.mine ? e.own != NULL : e.there; }

/* The join of ends a and b for the share: each of its own ends counted, or given the other. */
template <int32_t fill>
inline void JoinShared(const End &a, const End &b, size_t *total) {
  if (a.v == b.v || (!a.own && !b.own) || !Joins(a) || !Joins(b))
    return;
  if (fill) {
    if (a.own)
      *total += AddOnce(&a.own->points, b.v);
    if (b.own)
      *total += AddOnce(&b.own->points, a.v);
  } else {
    if (a.own)
      a.own->points.count++, (*total)++;
    if (b.own)
      b.own->points.count++, (*total)++;
  }
}

/* WalkPolygon for share k of the owners' spans. */
template <int32_t fill>
void WalkShared(ICShare &s, Polygon *p, uint32_t k, const ICOwners &owners, size_t *total) {
  uint32_t n = p->vertexCount, flags = TypeFlags(p);
  Vertex **v = p->vertices;
  if (!n || !(flags & (POLYTYPE_SURFACE | POLYTYPE_CURVE)))
    return;
  auto end = [&](Vertex *x) { return EndOf<fill>(s, x, k, owners); };
  if (flags & POLYTYPE_SURFACE) {
    End last = end(v[n - 1]), prev = last;
    for (uint32_t i = 0; i < n; i++) {
      End r = i + 1 < n ? end(v[i]) : last;
      if (r.own)
        Use(r.own, p, fill, total);
      JoinShared<fill>(r, prev, total);
      prev = r;
    }
    return;
  }
  for (uint32_t i = 0; i < n; i++)
    if (End r = end(v[i]); r.own)
      Use(r.own, p, fill, total);
  uint32_t step = PVIsBezier(p) ? 3 : 1;
  for (uint32_t i = 0; i + step < n; i += step)
    JoinShared<fill>(end(v[i]), end(v[i + step]), total);
}

/* A pool task: the masks of piece j of the polygons (each polygon read once in all), and
** where each share's polygons start and end in the piece. */
void MaskTask(void *data, int32_t j) {
  ICShared *w = (ICShared *)data;
  const ICBuild &b = w->share[0].b;
  Ord *polygons = w->polygons;
  uint32_t from = (uint32_t)((uint64_t)polygons->count * (uint32_t)j / w->pieces);
  uint32_t to = (uint32_t)((uint64_t)polygons->count * (uint32_t)(j + 1) / w->pieces);
  /* Kept here until the piece is done: the pieces' records share cache lines. */
  uint32_t seen[kMostShares][2];
  for (uint32_t k = 0; k < w->shares; k++)
    seen[k][0] = to, seen[k][1] = from;
  for (uint32_t i = from; i < to; i++) {
    Polygon *p = (Polygon *)polygons->elements[i];
    uint32_t mask = 0;
    if (Walked(b, p) && (TypeFlags(p) & (POLYTYPE_SURFACE | POLYTYPE_CURVE)))
      for (uint32_t c = 0; c < p->vertexCount; c++)
        if (p->vertices[c])
          mask |= 1u << Owner(w->owners, p->vertices[c]);
    w->masks[i] = (uint16_t)mask;
    for (uint32_t m = mask; m; m &= m - 1) {
      uint32_t *span = seen[__builtin_ctz(m)];
      if (span[0] == to)
        span[0] = i;
      span[1] = i + 1;
    }
  }
  memcpy(w->seen[j], seen, sizeof(uint32_t) * 2 * w->shares);
}

/* Each share's polygons from the first with a point of its own to the last (the pieces' in
** order; none for a share without). */
void SpanShares(ICShared *w) {
  for (uint32_t k = 0; k < w->shares; k++) {
    uint32_t from = 0, to = 0;
    for (uint32_t j = 0; j < w->pieces; j++)
      if (w->seen[j][k][0] < w->seen[j][k][1]) {
        if (from == to)
          from = w->seen[j][k][0];
        to = w->seen[j][k][1];
      }
    w->share[k].from = from;
    w->share[k].to = to;
  }
}

/*
** Share k's run (moved down to its base by its fill) moved to w->joinTo, with its lists, and
** joinTo set past it.  The run moves down, and every run before it has moved already, so
** nothing is overwritten before it has moved.
*/
void JoinRun(ICShared *w, uint32_t k) {
  ICShare &s = w->share[k];
  if (s.base != w->joinTo) {
    memmove(w->joinTo, s.base, sizeof(void *) * s.total);
    const ptrdiff_t shift = w->joinTo - s.base;
    for (size_t i = 0; i < s.b.ordered; i++) {
      s.b.order[i]->polygons.items += shift;
      s.b.order[i]->points.items += shift;
    }
  }
  w->joinTo += s.total;
}

/*
** Joins the runs of the shares whose fill is done and moved its lists, in share order from
** the first not joined on, up to one that is not: by one thread at a time, the others leaving
** them to it.  The joining thread looks again once it has let go, so a share done meanwhile
** (its mark is set before its thread tries to join) is joined by one of the two.
*/
void JoinReady(ICShared *w) {
  while (!__atomic_exchange_n(&w->joining, 1, __ATOMIC_SEQ_CST)) {
    uint32_t k = w->joined;
    while (k < w->shares && __atomic_load_n(&w->share[k].ready, __ATOMIC_SEQ_CST) == 1)
      JoinRun(w, k++);
    w->joined = k;
    __atomic_store_n(&w->joining, 0, __ATOMIC_SEQ_CST);
    if (k == w->shares || __atomic_load_n(&w->share[k].ready, __ATOMIC_SEQ_CST) != 1)
      return;
  }
}

/* A pool task: share k's count (its records and handles) or its fill (its handles used), over
** the polygons that have a point of the share (the others give it nothing to do: only its
** span of the list is looked at); a fill
** that listed all its records then moves their lists down to one run from its base, as
** MoveLists would within the share's run, and, when the runs are joined as the fills end,
** joins what it can (JoinReady). */
void ShareTask(void *data, int32_t k) {
  ICShared *w = (ICShared *)data;
  ICShare &s = w->share[k];
  Ord *polygons = w->polygons;
  const uint16_t bit = (uint16_t)(1u << k);
  size_t total = 0;
  for (uint32_t i = s.from; i < s.to; i++) {
    if (!(w->masks[i] & bit))
      continue;
    Polygon *p = (Polygon *)polygons->elements[i];
    if (w->fill)
      WalkShared<1>(s, p, (uint32_t)k, w->owners, &total);
    else
      WalkShared<0>(s, p, (uint32_t)k, w->owners, &total);
  }
  s.total = total;
  if (!w->fill)
    return;
  const int32_t listed = s.b.ordered == s.b.records;
  if (listed)
    MoveLists(s.b, s.base);
  if (w->joinTo) {
    __atomic_store_n(&s.ready, listed ? 1 : 2, __ATOMIC_SEQ_CST);
    JoinReady(w);
  }
}

/*
** The shares' runs (each moved down to its base by its fill) joined into one run from to on,
** share after share, with their lists: where MoveLists of the whole order puts them.  A run
** moves down (to is the block of the bases, or another), so no run is overwritten before it
** has moved.
*/
void JoinRuns(ICShared *w, void **to) {
  w->joinTo = to;
  for (uint32_t k = 0; k < w->shares; k++)
    JoinRun(w, k);
}

/* One pass of count tasks on the pool, or on this thread when no pool is made. */
void RunPass(ICShared *w, MTPoolTaskFunc task, uint32_t count) {
  if (!MTPoolRun(task, w, (int32_t)count))
    for (uint32_t k = 0; k < count; k++)
      task(w, (int32_t)k);
}

/*
** The build shared out (b begun, the records made): 1 when built, 0 when the blocks cannot be
** made (as the one-thread build), -1 when it is left to the one-thread build (a small mesh,
** one worker, a point without a record).  The shares' record lives on the heap.
*/
int32_t ICBuildShared(MeshIC *ic, const ICBuild &b, Ord *polygons, const Ord *points) {
  uint32_t shares = (uint32_t)MeshWalkWorkers();
  if (shares > kMostShares)
    shares = kMostShares;
  if (polygons->count < kSharedBuild || shares < 2)
    return -1;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  ICShared *w = (ICShared *)StdAlloc(sizeof(ICShared));
  CkptArm2PS(1, StdFreeArm, w, sizeof(ICShared));
  w->polygons = polygons;
  w->shares = shares;
  w->owners = OwnersOf(points, shares);
  for (uint32_t k = 0; k < shares; k++)
    w->share[k].b = b;
  w->masks = (uint16_t *)StdAlloc(sizeof(uint16_t) * polygons->count);
  CkptArm2PS(1, StdFreeArm, w->masks, sizeof(uint16_t) * polygons->count);
  w->pieces = 4 * shares;
  RunPass(w, MaskTask, w->pieces);
  SpanShares(w);
  RunPass(w, ShareTask, shares);
  size_t records = 0, total = 0;
  int32_t missed = 0;
  for (uint32_t k = 0; k < shares; k++) {
    records += w->share[k].b.records;
    total += w->share[k].total;
    missed |= w->share[k].missed;
  }
  int32_t built = -1;
  const int32_t inPlace = Fits(ic->capacity, total);
  MeshICVertex **order;
  void **scratch;
  if (missed) {
    built = -1;
  } else if (!ICMakeBlocks(records, inPlace ? 0 : total, &order, &scratch)) {
    built = 0;
  } else {
    void **next = inPlace ? ic->handles : scratch;
    MeshICVertex **cut = order;
    for (uint32_t k = 0; k < shares; k++) {
      ICBuild &s = w->share[k].b;
      s.next = w->share[k].base = next;
      s.order = cut;
      next += w->share[k].total;
      cut += s.records;
    }
    /* When the runs are joined in the block they are filled in (the kept one, or a scratch
    ** block when no block is kept), they are joined as the fills end. */
    w->joinTo = inPlace || !ic->handles ? w->share[0].base : NULL;
    w->joined = 0;
    w->joining = 0;
    for (uint32_t k = 0; k < shares; k++)
      w->share[k].ready = 0;
    w->fill = 1;
    RunPass(w, ShareTask, shares);
    ICBuild all = b;
    all.order = order;
    all.records = records;
    size_t used = 0;
    int32_t listed = 1;
    for (uint32_t k = 0; k < shares; k++) {
      used += w->share[k].total;
      listed &= w->share[k].b.ordered == w->share[k].b.records;
    }
    /* The shares' orders make one only when each listed all its records. */
    all.ordered = listed ? records : 0;
    if (listed && !w->joinTo)
      JoinRuns(w, ListsRun(ic, inPlace, scratch, used));
    ICFinish(ic, all, inPlace, scratch, total, used, listed);
    built = 1;
  }
  CkptEnd();
  return built;
}

/*
** The kind's validate: (handle, mesh, bits) 1, the interconnect rebuilt
** from scratch in two walks of the polygons in use.  The points' missing
** records are made first, in one block.  The first walk counts each
** point's uses and joins (its record cleared at the build's first
** meeting); every point's two lists are then cut from a block
** of the counted size as the second walk first meets the point, and filled,
** each handle once.  The counts hold every join once per polygon edge, so a
** point inside a closed surface has room for each neighbour twice: the
** lists then move, in the order the fill met their points, into one run.
** The handle keeps a block while the lists fit it (at least a quarter of
** it used): when the counts fit too, the fill is made in it; otherwise in a
** scratch block, from which the lists move into the kept block, or down
** within it, the scratch block then cut to their size.  So a rebuild of the
** same size keeps its block, and everything is allocated before anything is
** replaced.  A record that this build did not meet is not read (its point
** has no polygons).  A large mesh's two walks are shared out over the
** parked pool (above), with the same lists.  Raises 0x80000002 when the
** blocks cannot be made (the records keep their arrays and read as empty,
** the handle its block).
*/
int32_t ICValidate(void *data, Mesh *mesh, uint32_t) {
  MeshIC *ic = (MeshIC *)data;
  if (!ic || !ic->slot)
    return 0;
  ICBuild b = ICBegin(ic, mesh);
  /* The points' records in one block (a point of no polygon keeps one that is never read). */
  MeshMakeElementValues(ic->slot, mesh, MESH_KIND_POINT);
  Ord *polygons = &MeshListInUse(mesh, MESH_KIND_POLYGON)->elements;
  int32_t shared = ICBuildShared(ic, b, polygons, &MeshListInUse(mesh, MESH_KIND_POINT)->elements);
  if (shared >= 0)
    return shared;
  b = ICBegin(ic, mesh);
  size_t total = 0;
  for (uint32_t i = 0; i < polygons->count; i++) {
    void *e = polygons->elements[i];
    if (Walked(b, e))
      WalkPolygon<0>(b, (Polygon *)e, &total);
  }
  const int32_t inPlace = Fits(ic->capacity, total);
  MeshICVertex **order;
  void **scratch;
  if (!ICMakeBlocks(b.records, inPlace ? 0 : total, &order, &scratch))
    return 0;
  b.order = order;
  b.next = inPlace ? ic->handles : scratch;
  size_t used = 0;
  for (uint32_t i = 0; i < polygons->count; i++) {
    void *e = polygons->elements[i];
    if (Walked(b, e))
      WalkPolygon<1>(b, (Polygon *)e, &used);
  }
  ICFinish(ic, b, inPlace, scratch, total, used, 0);
  return 1;
}

/* Sets a query flag once; the lists themselves are never written by a query. */
inline void MarkQueried(MeshICVertex *r, uint16_t bit) {
  if (!(__atomic_load_n(&r->flags, __ATOMIC_ACQUIRE) & bit))
    __atomic_fetch_or(&r->flags, bit, __ATOMIC_ACQ_REL);
}

}  // namespace

const MeshMetaCallbacks kPVInterconnect = {ICCreate, ICFree, ICValidate, NULL, 0};

MeshICVertex *PVICRecord(MeshIC *ic, Vertex *vertex) {
  if (!ic || !vertex)
    return NULL;
  MeshICVertex *r = (MeshICVertex *)XtraFastGetDB(PVICSlot(ic), vertex);
  return r && r->build == ic->build ? r : NULL;
}

void MeshICListReserve(MeshICList *list, uint32_t count) {
  if (!list || count <= list->capacity)
    return;
  void **items = (void **)StdAlloc(sizeof(void *) * count);
  if (!items)
    return;
  if (list->capacity)
    FreeHeap(list->items, sizeof(void *) * list->capacity);
  list->items = items;
  list->capacity = count;
}

Polygon **MeshICPolygonList(MeshIC *ic, Vertex *vertex, uint32_t *count) {
  MeshICVertex *r = PVICRecord(ic, vertex);
  uint32_t n = r ? r->polygons.count : 0;
  if (r)
    MarkQueried(r, MESHIC_POLYGONS_QUERIED);
  if (count)
    *count = n;
  return n ? (Polygon **)r->polygons.items : NULL;
}

Vertex **MeshICVertexList(MeshIC *ic, Vertex *vertex, uint32_t *count) {
  MeshICVertex *r = PVICRecord(ic, vertex);
  uint32_t n = r ? r->points.count : 0;
  if (r)
    MarkQueried(r, MESHIC_POINTS_QUERIED);
  if (count)
    *count = n;
  return n ? (Vertex **)r->points.items : NULL;
}

uint32_t MeshICPolygonCount(MeshIC *ic, Vertex *vertex) {
  MeshICVertex *r = PVICRecord(ic, vertex);
  if (!r)
    return 0;
  return (__atomic_load_n(&r->flags, __ATOMIC_ACQUIRE) & MESHIC_POLYGONS_QUERIED)
             ? r->polygons.count
             : r->uses;
}

namespace {
/* The two points of edge number edge of the polygon; 0 when it has no points. */
int32_t EdgePoints(Polygon *p, int32_t edge, Vertex **a, Vertex **b) {
  int32_t n = p ? p->vertexCount : 0;
  if (!n)
    return 0;
  int32_t i = ((edge % n) + n) % n;
  *a = p->vertices[i];
  *b = p->vertices[(i + 1) % n];
  return 1;
}

int32_t Holds(Polygon **list, uint32_t n, Polygon *p) {
  for (uint32_t i = 0; i < n; i++)
    if (list[i] == p)
      return 1;
  return 0;
}
}  // namespace

Polygon *MeshICNeighborPol(MeshIC *ic, Polygon *polygon, int32_t edge, uint32_t *count) {
  Vertex *a = NULL, *b = NULL;
  uint32_t matches = 0;
  Polygon *found = NULL;
  if (ic && EdgePoints(polygon, edge, &a, &b)) {
    uint32_t na = 0, nb = 0;
    Polygon **la = MeshICPolygonList(ic, a, &na);
    Polygon **lb = MeshICPolygonList(ic, b, &nb);
    for (uint32_t i = 0; i < na; i++) {
      if (la[i] == polygon)
        continue;
      for (uint32_t j = 0; j < nb; j++)
        if (lb[j] == la[i]) {
          matches++;
          found = la[i];
        }
    }
  }
  if (count)
    *count = matches;
  return matches == 1 ? found : NULL;
}

int32_t MeshICEnumerateEdgePols(MeshIC *ic, Polygon *polygon, int32_t edge, uint32_t mode,
                                MeshICPolygonFunc visitor, void *client) {
  Vertex *a = NULL, *b = NULL;
  if (!ic || !visitor || !EdgePoints(polygon, edge, &a, &b))
    return 0;
  uint32_t na = 0, nb = 0;
  Polygon **la = MeshICPolygonList(ic, a, &na);
  Polygon **lb = MeshICPolygonList(ic, b, &nb);
  for (uint32_t i = 0; i < na; i++) {
    Polygon *p = la[i];
    if (p == polygon || !Holds(lb, nb, p) || !Passes(p->hdr.marks, mode))
      continue;
    if (int32_t r = visitor(p, client, NULL))
      return r;
  }
  return 0;
}

/* ---- Element indices ------------------------------------------------------------- */

namespace {

void ClearIndex(MeshIndexTable *t) {
  PVPtrMapFree(&t->points);
  PVPtrMapFree(&t->polygons);
  PVFree(t->pointList, t->pointCount, sizeof(Vertex *));
  PVFree(t->polygonList, t->polygonCount, sizeof(Polygon *));
  PVFree(t->pointPart, t->pointCount, sizeof(uint32_t));
  t->pointList = NULL;
  t->polygonList = NULL;
  t->pointPart = NULL;
  t->pointCount = t->polygonCount = 0;
  OrdFree(&t->orphans);
  t->pointMarks = t->polygonMarks = 0;
  __atomic_store_n(&t->partCount, -1, __ATOMIC_RELEASE);
  t->orphanCount = -1;
}

/* The kind's create: an empty table with its part lock.  Raises 0x80000002
** with nothing kept. */
void *IndexCreate(Mesh *) {
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  MeshIndexTable *t = (MeshIndexTable *)StdAlloc(sizeof(MeshIndexTable));
  if (t) {
    CkptArm2PS(0, StdFreeArm, t, sizeof *t);
    OrdInit(&t->orphans);
    t->partCount = t->orphanCount = -1;
    t->partLock = MTCreateSemaphore(1, 1);
  }
  CkptEnd();
  return t;
}

void IndexFree(void *data) {
  MeshIndexTable *t = (MeshIndexTable *)data;
  ClearIndex(t);
  if (t->partLock)
    MTDestroySemaphore(t->partLock);
  FreeHeap(t, sizeof *t);
}

/* The OR of the marks of all indexed points and of all indexed polygons. */
void IndexSummaries(MeshIndexTable *t) {
  uint16_t points = 0, polygons = 0;
  for (uint32_t i = 0; i < t->pointCount; i++)
    points |= t->pointList[i]->hdr.marks;
  for (uint32_t i = 0; i < t->polygonCount; i++)
    polygons |= t->polygonList[i]->hdr.marks;
  t->pointMarks = points;
  t->polygonMarks = polygons;
}

/*
** The kind's validate: (table, mesh, bits) 1, the table refilled in place
** (the record stays, so tables that point to it stay right).  Raises
** 0x80000002 (the table is left empty).
*/
int32_t IndexValidate(void *data, Mesh *mesh, uint32_t bits) {
  MeshIndexTable *t = (MeshIndexTable *)data;
  if (!t)
    return 0;
  /* A mark change alone keeps indices, parts and orphans. */
  if (t->mesh == mesh && !(bits & 0x3) && (bits & 0x20)) {
    IndexSummaries(t);
    return 1;
  }
  ClearIndex(t);
  t->mesh = mesh;
  MeshEltList *lists[2] = {MeshListInUse(mesh, MESH_KIND_POINT),
                           MeshListInUse(mesh, MESH_KIND_POLYGON)};
  uint32_t counts[2] = {0, 0};
  for (int k = 0; k < 2; k++)
    for (uint32_t i = 0; i < lists[k]->elements.count; i++)
      counts[k] += (uint32_t)Live(mesh, (MeshElt *)lists[k]->elements.elements[i]);
  t->pointList = (Vertex **)PVAlloc(counts[0], sizeof(Vertex *));
  t->pointCount = counts[0];
  t->polygonList = (Polygon **)PVAlloc(counts[1], sizeof(Polygon *));
  t->polygonCount = counts[1];
  PVPtrMapInit(&t->points, counts[0]);
  PVPtrMapInit(&t->polygons, counts[1]);
  for (int k = 0; k < 2; k++) {
    uint32_t n = 0;
    for (uint32_t i = 0; i < lists[k]->elements.count; i++) {
      void *e = lists[k]->elements.elements[i];
      if (!Live(mesh, (MeshElt *)e))
        continue;
      PVPtrMapPut(k ? &t->polygons : &t->points, e, n);
      if (k)
        t->polygonList[n++] = (Polygon *)e;
      else
        t->pointList[n++] = (Vertex *)e;
    }
  }
  t->pointPart = (uint32_t *)PVAlloc(counts[0], sizeof(uint32_t));
  IndexSummaries(t);
  return 1;
}

}  // namespace

const MeshMetaCallbacks kPVElementID = {IndexCreate, IndexFree, IndexValidate, NULL, 0};

int32_t MeshVertexIndex(MeshIndexTable *index, Vertex *vertex) {
  return index ? (int32_t)PVPtrMapGet(&index->points, vertex) : -1;
}

int32_t MeshPolygonIndex(MeshIndexTable *index, Polygon *polygon) {
  return index ? (int32_t)PVPtrMapGet(&index->polygons, polygon) : -1;
}

/* ---- Connected parts and orphan points ------------------------------------------------ */

namespace {

const uint32_t kVisited = 0x8;
const uint32_t kKindVerx = 0x56455258; /* 'VERX' */
const uint32_t kKindPoly = 0x504F4C59; /* 'POLY' */
const uint32_t kKindEdge = 0x45444745; /* 'EDGE' */

std::atomic<uint32_t> gPartComputations{0}; /* MeshPartsComputeCount */

void SignalPartLock(void *lock) { MTSemaphoreSignal((MTSemaphore)lock); }
void FreeQueue(void *ord) { OrdFree((Ord *)ord); }

/* What one part computation floods over: the tables, the queue, the kind and mode. */
struct PartFlood {
  MeshIndexTable *t;
  MeshIC *ic;
  MeshEdgeIndexTable *edges; /* for the 'EDGE' kind */
  Ord *queue;
  uint32_t kind;
  uint32_t mode;
};

inline int32_t Visited(const Vertex *v) { return v->hdr.marks & kVisited; }

/* The unvisited neighbours of v that an 'EDGE' flood crosses to; each edge taken is marked. */
void QueueAcrossEdges(PartFlood &f, Vertex *v) {
  uint32_t i = PVPtrMapGet(&f.t->points, v), n = 0;
  Vertex **near = MeshICVertexList(f.ic, v, &n);
  if (i >= f.edges->pointCount || f.edges->pointStart[i + 1] - f.edges->pointStart[i] != n)
    return;
  MeshEdge **at = f.edges->pointEdges + f.edges->pointStart[i];
  for (uint32_t j = 0; j < n; j++) {
    /* A neighbour pair without a record (a curve's end control) reads as fresh marks. */
    MeshEdge *e = at[j];
    uint16_t marks = e ? e->marks : 0;
    if ((marks & kVisited) || !Passes(marks, f.mode) || Visited(near[j]))
      continue;
    OrdAppend(f.queue, near[j]);
    if (e)
      e->marks |= kVisited;
  }
}

/* One breadth-first flood over the points from the queue's contents; 1 when
** it numbered at least one point with part. */
int32_t Flood(PartFlood &f, uint32_t part) {
  Ord *queue = f.queue;
  int32_t counted = 0;
  for (uint32_t head = 0; head < queue->count; head++) {
    Vertex *v = (Vertex *)queue->elements[head];
    if (Visited(v))
      continue;
    uint32_t i = PVPtrMapGet(&f.t->points, v);
    if (i != 0xFFFFFFFF)
      f.t->pointPart[i] = part;
    v->hdr.marks |= kVisited;
    counted = 1;
    uint32_t n = 0;
    if (f.kind == kKindVerx) {
      Vertex **near = MeshICVertexList(f.ic, v, &n);
      for (uint32_t j = 0; j < n; j++)
        if (!Visited(near[j]) && (!f.mode || Passes(near[j]->hdr.marks, f.mode)))
          OrdAppend(queue, near[j]);
    } else if (f.kind == kKindEdge) {
      QueueAcrossEdges(f, v);
    } else {
      Polygon **polys = MeshICPolygonList(f.ic, v, &n);
      for (uint32_t j = 0; j < n; j++) {
        Polygon *p = polys[j];
        if ((p->hdr.marks & kVisited) || !Passes(p->hdr.marks, f.mode))
          continue;
        for (uint32_t k = 0; k < p->vertexCount; k++)
          if (!Visited(p->vertices[k]))
            OrdAppend(queue, p->vertices[k]);
        p->hdr.marks |= kVisited;
      }
    }
    /* The queue's processed head is dropped now and then to bound it. */
    if (head >= 4096 && head * 2 >= queue->count) {
      memmove(queue->elements, queue->elements + head + 1,
              (queue->count - head - 1) * sizeof(void *));
      queue->count -= head + 1;
      head = (uint32_t)-1;
    }
  }
  queue->count = 0;
  return counted;
}

/* The parts of every seed of the flood's kind that passes its mode; the next part number. */
uint32_t FloodAll(PartFlood &f, uint32_t part) {
  MeshIndexTable *t = f.t;
  if (f.kind == kKindVerx) {
    for (uint32_t i = 0; i < t->pointCount; i++) {
      Vertex *v = t->pointList[i];
      if (Visited(v) || (f.mode && !Passes(v->hdr.marks, f.mode)))
        continue;
      OrdAppend(f.queue, v);
      part += (uint32_t)Flood(f, part);
    }
    return part;
  }
  if (f.kind == kKindEdge) {
    /* Seeds in edge-index order. */
    for (uint32_t i = 0; i < f.edges->edges.count; i++) {
      MeshEdge *e = (MeshEdge *)f.edges->edges.elements[i];
      if (!e || (e->marks & kVisited) || !Passes(e->marks, f.mode))
        continue;
      if (!Visited(e->a))
        OrdAppend(f.queue, e->a);
      if (!Visited(e->b))
        OrdAppend(f.queue, e->b);
      e->marks |= kVisited;
      part += (uint32_t)Flood(f, part);
    }
    return part;
  }
  for (uint32_t i = 0; i < t->polygonCount; i++) {
    Polygon *p = t->polygonList[i];
    if ((p->hdr.marks & kVisited) || !Passes(p->hdr.marks, f.mode))
      continue;
    for (uint32_t k = 0; k < p->vertexCount; k++)
      if (!Visited(p->vertices[k]))
        OrdAppend(f.queue, p->vertices[k]);
    p->hdr.marks |= kVisited;
    part += (uint32_t)Flood(f, part);
  }
  return part;
}

}  // namespace

extern "C" {

/*
** MeshPartsCompute: numbers the connected parts of the table's mesh by its
** stored element kind and mark mode, when they are not computed.  Callers
** on other threads wait for one computation.  Leaves mark bit 0x8 set on
** every point and flood element it reached.  Out of memory raises
** 0x80000002 into the caller's frame with the parts still not computed;
** the part lock is released by an armed action.
*/
void MeshPartsCompute(MeshIndexTable *t) {
  if (!t || __atomic_load_n(&t->partCount, __ATOMIC_ACQUIRE) >= 0)
    return;
  /* What the flood reads is brought up to date before the lock is taken;
  ** a kind changed meanwhile to 'EDGE' sends the caller round again. */
  MeshIC *ic = MeshICValidate(t->mesh);
  MeshEdgeTable *edgeTable = NULL;
  MeshEdgeIndexTable *edges = NULL;
  int32_t edgesMade = 0;
  for (;;) {
    if (__atomic_load_n(&t->partKind, __ATOMIC_RELAXED) == kKindEdge &&
        __atomic_load_n(&t->partMode, __ATOMIC_RELAXED) && !edgesMade) {
      edgeTable = MeshEdgesAllocate(t->mesh);
      edges = MeshEdgeIndexValidate(t->mesh);
      edgesMade = 1;
    }
    MTSemaphoreWait(t->partLock);
    if (__atomic_load_n(&t->partCount, __ATOMIC_ACQUIRE) >= 0) {
      MTSemaphoreSignal(t->partLock);
      return;
    }
    if (t->partKind == kKindEdge && t->partMode && !edgesMade) {
      MTSemaphoreSignal(t->partLock);
      continue;
    }
    break;
  }
  Ord queue;
  OrdInit(&queue);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, SignalPartLock, t->partLock);
  CkptArm1(1, FreeQueue, &queue);
  gPartComputations.fetch_add(1, std::memory_order_relaxed);
  for (uint32_t i = 0; i < t->pointCount; i++)
    t->pointList[i]->hdr.marks &= (uint16_t)~kVisited;
  uint32_t kind = t->partKind, mode = t->partMode, parts = 0;
  PartFlood f = {t, ic, edges, &queue, kind, mode};
  if (!mode) {
    f.kind = kKindVerx;
    parts = FloodAll(f, 0);
  } else if (kind == kKindVerx || kind == kKindPoly || (kind == kKindEdge && edges)) {
    if (kind == kKindPoly)
      for (uint32_t i = 0; i < t->polygonCount; i++)
        t->polygonList[i]->hdr.marks &= (uint16_t)~kVisited;
    if (kind == kKindEdge)
      MeshMarkEdges(edgeTable, 0, kVisited << 16, NULL, NULL, NULL);
    parts = FloodAll(f, 0);
    f.mode = mode << 16;
    parts = FloodAll(f, parts);
  }
  /* Any other kind with a mode finds no part. */
  __atomic_store_n(&t->partCount, (int32_t)parts, __ATOMIC_RELEASE);
  CkptEnd();
}

/* MeshPartsComputeCount: the number of part computations that began, over all meshes. */
uint32_t MeshPartsComputeCount(void) { return gPartComputations.load(std::memory_order_relaxed); }

/*
** MeshVertexPart / MeshPolygonPart: the part number of the point (of the
** polygon's first point), computing the parts first when needed; -1
** (0xFFFFFFFF) for a point with no index.  Raises as MeshPartsCompute.
*/
int32_t MeshVertexPart(MeshIndexTable *t, Vertex *vertex) {
  uint32_t i = t ? PVPtrMapGet(&t->points, vertex) : 0xFFFFFFFF;
  if (i == 0xFFFFFFFF)
    return -1;
  MeshPartsCompute(t);
  return (int32_t)t->pointPart[i];
}

int32_t MeshPolygonPart(MeshIndexTable *t, Polygon *polygon) {
  if (!polygon || !polygon->vertexCount)
    return -1;
  return MeshVertexPart(t, polygon->vertices[0]);
}

/*
** MeshElementMarkPartCount: the number of connected parts by element kind
** ('VERX', 'POLY', 'EDGE') among the elements passing mode (0: one flood
** over all points); a new kind or mode recomputes.  MeshElementPartCount:
** the same with kind and mode 0.  -1 for a null table.  Raises as
** MeshPartsCompute.
*/
int32_t MeshElementMarkPartCount(MeshIndexTable *t, uint32_t kind, uint32_t mode) {
  if (!t)
    return -1;
  if (kind != __atomic_load_n(&t->partKind, __ATOMIC_RELAXED) ||
      mode != __atomic_load_n(&t->partMode, __ATOMIC_RELAXED)) {
    MTSemaphoreWait(t->partLock);
    __atomic_store_n(&t->partKind, kind, __ATOMIC_RELAXED);
    __atomic_store_n(&t->partMode, mode, __ATOMIC_RELAXED);
    __atomic_store_n(&t->partCount, -1, __ATOMIC_RELEASE);
    MTSemaphoreSignal(t->partLock);
  }
  MeshPartsCompute(t);
  return __atomic_load_n(&t->partCount, __ATOMIC_ACQUIRE);
}

int32_t MeshElementPartCount(MeshIndexTable *t) { return MeshElementMarkPartCount(t, 0, 0); }

/* The orphan list, made on first use after a topology change. */
static void OrphansCompute(MeshIndexTable *t) {
  if (t->orphanCount >= 0)
    return;
  MeshIC *ic = MeshICValidate(t->mesh);
  t->orphans.count = 0;
  for (uint32_t i = 0; i < t->pointCount; i++)
    if (!MeshICPolygonCount(ic, t->pointList[i]))
      OrdAppend(&t->orphans, t->pointList[i]);
  t->orphanCount = (int32_t)t->orphans.count;
}

/*
** MeshNumOrphanVrts: the number of points no polygon uses.
** MeshOrphanVertexByIndex: the i-th of them in mesh order, null when i is
** out of range.  Both make the list when needed (raises 0x80000002).
*/
int32_t MeshNumOrphanVrts(MeshIndexTable *t) {
  if (!t)
    return 0;
  OrphansCompute(t);
  return t->orphanCount;
}

Vertex *MeshOrphanVertexByIndex(MeshIndexTable *t, int32_t i) {
  if (!t)
    return NULL;
  OrphansCompute(t);
  return i >= 0 && i < t->orphanCount ? (Vertex *)t->orphans.elements[i] : NULL;
}

/* Clears bits on every element and in the summary; 1 when any element had one. */
static int32_t ClearMarks(MeshElt **list, uint32_t count, uint32_t bits, uint16_t *summary) {
  uint16_t had = 0, keep = (uint16_t)~bits;
  for (uint32_t i = 0; i < count; i++) {
    had |= list[i]->marks;
    list[i]->marks &= keep;
  }
  *summary &= keep;
  return (had & bits) ? 1 : 0;
}

/*
** MeshClearVertexMarks / MeshClearPolygonMarks: clears the mark bits on
** every indexed point (polygon) and drops them from the mark summary.  1
** when any element carried one of them, else 0.  Marks set after the last
** validation are cleared too: the summary alone cannot tell.
*/
int32_t MeshClearVertexMarks(MeshIndexTable *t, uint32_t bits) {
  return t ? ClearMarks((MeshElt **)t->pointList, t->pointCount, bits, &t->pointMarks) : 0;
}

int32_t MeshClearPolygonMarks(MeshIndexTable *t, uint32_t bits) {
  return t ? ClearMarks((MeshElt **)t->polygonList, t->polygonCount, bits, &t->polygonMarks) : 0;
}

}  // extern "C"

/* ---- The edge table ------------------------------------------------------------------ */

namespace {

uint32_t EdgeRecordHash(const void *entry) {
  const MeshEdge *e = (const MeshEdge *)entry;
  return (uint32_t)(uintptr_t)e->a + (uint32_t)(uintptr_t)e->b;
}

uint32_t PairHash(const Vertex *a, const Vertex *b) {
  return (uint32_t)(uintptr_t)a + (uint32_t)(uintptr_t)b;
}

MeshEdge *Find(const MeshEdgeTable *t, Vertex *a, Vertex *b) {
  for (MeshEdge *e = (MeshEdge *)HashLookupDB(t->records, PairHash(a, b)); e; e = e->next)
    if ((e->a == a && e->b == b) || (e->a == b && e->b == a))
      return e;
  return NULL;
}

void BlockFreeArm(void *block, size_t size) { FreeHeap(block, size); }

/* Whether b stands next to a in the polygon (three places away in a "bezier"). */
int32_t HoldsNext(const Polygon *p, const Vertex *a, const Vertex *b) {
  uint32_t n = p->vertexCount;
  if (!n)
    return 0;
  uint32_t s = (PVIsBezier(p) ? 3 : 1) % n; /* the places before and after j, mod n */
  Vertex *const *v = p->vertices;
  for (uint32_t j = 0; j < n; j++) {
    if (v[j] != b)
      continue;
    uint32_t before = j >= s ? j - s : j + n - s, after = j + s < n ? j + s : j + s - n;
    if (v[before] == a || v[after] == a)
      return 1;
  }
  return 0;
}

/* The first polygon around a that is not hidden, has points and holds b next to a. */
Polygon *CommonPolygon(MeshIC *ic, Vertex *a, Vertex *b) {
  uint32_t n = 0;
  Polygon **list = MeshICPolygonList(ic, a, &n);
  for (uint32_t i = 0; i < n; i++)
    if (!(list[i]->hdr.marks & 0x8000) && list[i]->vertexCount && HoldsNext(list[i], a, b))
      return list[i];
  return NULL;
}

inline int32_t BothHidden(const Vertex *a, const Vertex *b) {
  return (a->hdr.marks & 0x8000) && (b->hdr.marks & 0x8000);
}

/* A record found again by a refresh: alive, its hidden mark and common polygon brought up to date. */
void RefreshRecord(MeshEdge *e, MeshIC *ic) {
  e->flags &= (uint16_t)~MESH_EDGE_DEAD;
  e->marks = (uint16_t)(BothHidden(e->a, e->b) ? (e->marks | MESH_EDGE_HIDDEN)
                                                : (e->marks & ~MESH_EDGE_HIDDEN));
  e->polygon = CommonPolygon(ic, e->a, e->b);
}

/*
** The lazy flag: a request of the calling thread, 1 unless MeshEdgesAllocate
** runs.  While it is 1, validating a table makes no records for pairs that
** have none.  tEdgesFull: the kind's validation on this thread has just
** made every record (so MeshEdgesAllocate needs no second pass).
*/
thread_local int32_t tEdgeLazy = 1;
thread_local int32_t tEdgesFull = 0;

/* Generations: every build, refresh, emptying and free of a table takes a new one. */
std::atomic<uint64_t> gEdgeGeneration{0};
inline void NewGeneration(MeshEdgeTable *t) {
  ((PVEdgeTable *)t)->generation = gEdgeGeneration.fetch_add(1, std::memory_order_acq_rel) + 1;
}

int32_t MarkPointClear(Vertex *v, void *, void *) {
  v->hdr.marks &= (uint16_t)~0x80;
  return 0;
}

struct BuildWalk {
  MeshEdgeTable *table;
  MeshIC *ic;
  Mesh *mesh;
  uint32_t confirmed; /* records found alive again or made by this refresh */
};

/* MeshEdgeAlloc over the mesh's validated interconnect. */
MeshEdge *NewRecord(MeshEdgeTable *table, MeshIC *ic, Vertex *a, Vertex *b) {
  MeshEdge *e = (MeshEdge *)BZAlloc(table->zone);
  e->a = a;
  e->b = b;
  e->flags = MESH_EDGE_MADE;
  if (BothHidden(a, b))
    e->marks |= MESH_EDGE_HIDDEN;
  e->polygon = CommonPolygon(ic, a, b);
  return e;
}

/* The whole build's point visitor: a record for each neighbour not yet done, then the point is done. */
int32_t BuildPoint(Vertex *p, void *data, void *) {
  BuildWalk *w = (BuildWalk *)data;
  uint32_t n = 0;
  Vertex **nbrs = MeshICVertexList(w->ic, p, &n);
  for (uint32_t k = 0; k < n; k++)
    if (!(nbrs[k]->hdr.marks & 0x80))
      HashAdd(w->table->records, NewRecord(w->table, w->ic, p, nbrs[k]));
  p->hdr.marks |= 0x80;
  return 0;
}

/*
** The refresh's point visitor: each pair found again is refreshed, a
** missing one made unless lazy.  A pair is met from both ends; a record
** already alive again was refreshed at the first meeting.
*/
int32_t ConfirmPoint(Vertex *p, void *data, void *lazy) {
  BuildWalk *w = (BuildWalk *)data;
  uint32_t n = 0;
  Vertex **nbrs = MeshICVertexList(w->ic, p, &n);
  for (uint32_t k = 0; k < n; k++) {
    MeshEdge *e = Find(w->table, p, nbrs[k]);
    if (e) {
      if (e->flags & MESH_EDGE_DEAD) {
        RefreshRecord(e, w->ic);
        w->confirmed++;
      }
    } else if (!lazy) {
      HashAdd(w->table->records, NewRecord(w->table, w->ic, p, nbrs[k]));
      w->confirmed++;
    }
  }
  return 0;
}

struct Sweep {
  MeshEdgeTable *table;
};

void SweepDead(void *data, void *entry) {
  MeshEdge *e = (MeshEdge *)entry;
  if (e->flags >= 0x8000) {
    MeshEdgeTable *t = ((Sweep *)data)->table;
    HashRemove(t->records, e);
    BZFree(t->zone, e);
  }
}

void MarkDead(void *, void *entry) { ((MeshEdge *)entry)->flags |= MESH_EDGE_DEAD; }

/*
** A build (never built) or refresh (built before) of the table, making
** missing records unless lazy.  The sweep of dead records is left out when
** every record was found again.
*/
void FillTable(MeshEdgeTable *t, Mesh *mesh, MeshIC *ic, int32_t lazy) {
  BuildWalk w = {t, ic, mesh, 0};
  if (t->state & 0x1) {
    HashEnumerate(t->records, MarkDead, NULL);
    MeshEnumerateVrts(mesh, 0, ConfirmPoint, &w, lazy ? (void *)1 : NULL, NULL);
    Sweep s = {t};
    if (w.confirmed != HashNumEntries(t->records))
      HashEnumerate(t->records, SweepDead, &s);
  } else if (!lazy) {
    MeshEnumerateVrts(mesh, 0, MarkPointClear, NULL, NULL, NULL);
    MeshEnumerateVrts(mesh, 0, BuildPoint, &w, NULL, NULL);
  }
  __atomic_fetch_or(&t->state, 0x1u, __ATOMIC_RELEASE);
  NewGeneration(t);
}

void EdgesFree(void *data) {
  MeshEdgeTable *t = (MeshEdgeTable *)data;
  if (!t)
    return;
  NewGeneration(t);
  if (t->records)
    HashDestroy(t->records);
  if (t->zone)
    BZDestroy(t->zone);
  FreeHeap(t, sizeof(PVEdgeTable));
}

/* The kind's create: an empty table (state 0).  Raises 0x80000002 (nothing kept). */
void *EdgesCreate(Mesh *mesh) {
  MeshEdgeTable *volatile made = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  MeshEdgeTable *t = (MeshEdgeTable *)StdAlloc(sizeof(PVEdgeTable));
  CkptArm1(0, EdgesFree, t);
  t->records = HashCreate(EdgeRecordHash);
  t->zone = BZCreate(sizeof(MeshEdge));
  t->mesh = mesh;
  NewGeneration(t);
  made = t;
  CkptEnd();
  return made;
}

/*
** The kind's validate: (table, mesh, bits) 1.  Clears the complete state,
** validates the interconnect, refreshes a table built before (records of
** pairs gone are freed, the others keep address and marks) or builds a new
** one when the calling thread does not ask for laziness, and marks it
** built.  Raises 0x80000002 (records made so far stay listed).
*/
int32_t EdgesValidate(void *data, Mesh *mesh, uint32_t) {
  MeshEdgeTable *t = (MeshEdgeTable *)data;
  if (!t)
    return 0;
  /* Neither complete nor refreshed for boundaries any more. */
  __atomic_fetch_and(&t->state, ~0x6u, __ATOMIC_RELEASE);
  MeshIC *ic = MeshICValidate(mesh);
  if (!ic)
    return 0;
  FillTable(t, mesh, ic, tEdgeLazy);
  tEdgesFull = !tEdgeLazy;
  return 1;
}

void LazyAgain(void) { tEdgeLazy = 1; }

}  // namespace

const MeshMetaCallbacks kPVEdges = {EdgesCreate, EdgesFree, EdgesValidate, NULL, 0};

/*
** MeshEdgeAlloc: takes (mesh, table, a, b); a new record of the pair from
** the table's zone (not looked up, not added: the caller adds it), made
** (0x1000), hidden when both points are, with its common polygon.  Raises
** 0x80000002.
*/
MeshEdge *MeshEdgeAlloc(Mesh *mesh, MeshEdgeTable *table, Vertex *a, Vertex *b) {
  return NewRecord(table, MeshICValidate(mesh), a, b);
}

Polygon *MeshEdgeCommonPolygon(Mesh *mesh, MeshEdge *edge) {
  return edge ? CommonPolygon(MeshICValidate(mesh), edge->a, edge->b) : NULL;
}

/* PVEdgesComplete: the table of MeshEdgesAllocate, every record made (lazy flag clear). */
MeshEdgeTable *PVEdgesComplete(Mesh *mesh) {
  if (!mesh)
    return NULL;
  MeshEdgeTable *volatile got = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CkptArm0(1, LazyAgain);
  tEdgeLazy = 0;
  tEdgesFull = 0;
  MeshEdgeTable *t = (MeshEdgeTable *)MeshMetaValidate(gPVKinds.edges, mesh);
  /* Read without the lock first: the word changes only in atomic steps. */
  if (t && !(__atomic_load_n(&t->state, __ATOMIC_ACQUIRE) & 0x2)) {
    PVLockArmed();
    if (!(t->state & 0x2)) {
      if (!tEdgesFull)
        FillTable(t, mesh, MeshICValidate(mesh), 0);
      __atomic_fetch_or(&t->state, 0x3u, __ATOMIC_RELEASE);
    }
  }
  got = t;
  CkptEnd();
  return got;
}

/* PVEdgesLazy: the table of MeshEdgesValidate (lazy flag set). */
MeshEdgeTable *PVEdgesLazy(Mesh *mesh) {
  tEdgeLazy = 1;
  return (MeshEdgeTable *)MeshMetaValidate(gPVKinds.edges, mesh);
}

/*
** MeshEdgesFree: takes (table); sends MESH_NOTE_EDGESFREE for its mesh,
** empties the hash and frees every record at once (their zone is
** cleared), with a new generation so no one-edge cache answers for a
** freed record.  The state word stays; the table and the edge indices and
** extra data, which hold the freed handles, go stale on the mesh and are
** rebuilt by their next validation.  Every edge handle of the mesh is
** invalid afterwards.
*/
void MeshEdgesFree(MeshEdgeTable *table) {
  if (!table)
    return;
  Mesh *mesh = table->mesh;
  if (mesh)
    MeshChangeEvent(mesh, MESH_NOTE_EDGESFREE);
  HashClear(table->records);
  BZClear(table->zone);
  NewGeneration(table);
  if (mesh) {
    MeshMetaInvalidate(gPVKinds.edges, mesh, 0);
    MeshMetaInvalidate(gPVKinds.edgeindices, mesh, 0);
    MeshMetaInvalidate(gPVKinds.edgeextra, mesh, 0);
  }
}

uint32_t MeshNumEdges(Mesh *, MeshEdgeTable *edges) {
  return edges ? HashNumEntries(edges->records) : 0;
}

/*
** MeshIterateEdges: takes (table, previous or null); the next record in
** hash order.  The position comes from previous itself (its bucket and
** chain), so the call keeps no state between calls.
*/
MeshEdge *MeshIterateEdges(MeshEdgeTable *edges, MeshEdge *previous) {
  if (!edges || !edges->records->bucketCount)
    return NULL;
  HashCursor c = {NULL, 0};
  if (previous) {
    c.bucket = EdgeRecordHash(previous) % edges->records->bucketCount;
    c.next = previous->next;
  }
  return (MeshEdge *)HashIterate(edges->records, &c, previous);
}

/*
** MeshGetEdge: takes (mesh, table, a, b); the record of the pair (either
** order), made and added when b is a neighbour of a and the pair has none
** yet; null when b is not a neighbour.  A record is made under the
** meta-data lock, but the table is read without it: records are made on
** demand only where no other thread reads the table.  Raises 0x80000002.
*/
MeshEdge *MeshGetEdge(Mesh *mesh, MeshEdgeTable *edges, Vertex *a, Vertex *b) {
  if (!edges || !a || !b || a == b)
    return NULL;
  uint32_t n = 0;
  Vertex **nbrs = MeshICVertexList(MeshICValidate(mesh), a, &n);
  uint32_t k = 0;
  while (k < n && nbrs[k] != b)
    k++;
  if (k == n)
    return NULL;
  MeshEdge *e = Find(edges, a, b);
  if (e)
    return e;
  MeshMetaLock(mesh);
  if (CKPT_BEGIN()) {
    MeshMetaUnlock(mesh);
    CkptPropagate();
    return NULL;
  }
  e = Find(edges, a, b);
  if (!e) {
    e = MeshEdgeAlloc(mesh, edges, a, b);
    HashAdd(edges->records, e);
  }
  CkptEnd();
  MeshMetaUnlock(mesh);
  return e;
}

/* MeshGetPolyEdge: MeshGetEdge for two points that exist in the mesh; null otherwise. */
MeshEdge *MeshGetPolyEdge(Mesh *mesh, MeshEdgeTable *edges, Vertex *a, Vertex *b) {
  if (!a || !b || !MeshVrtCheck(mesh, a) || !MeshVrtCheck(mesh, b))
    return NULL;
  return MeshGetEdge(mesh, edges, a, b);
}

/* ---- The one-edge polygon cache -------------------------------------------------------- */

namespace {

/*
** The polygons of the edge asked about last on this thread, keyed by the
** mesh, the edge and the generation counter of all tables as it was when
** they were found: every build, refresh and free of any table takes a new
** generation, so a record reused at the same address, or a refreshed
** table, never hits, while a hit costs three compares.  The record is
** plain thread data, read at a fixed offset from the thread pointer; the
** arrays grow to the largest polygon list met and go with the thread
** (EdgeCacheArrays frees them; it is made by the first growth).
*/
struct EdgeCache {
  const Mesh *mesh;
  MeshEdge *edge;
  uint64_t generation;
  uint32_t count;
  uint32_t capacity;
  Polygon **polygons;
  uint32_t *posA;
  uint32_t *posB;
};
thread_local EdgeCache tEdgeCache __attribute__((tls_model("initial-exec"))) = {};

struct EdgeCacheArrays {
  int32_t held = 0;
  ~EdgeCacheArrays() {
    EdgeCache &c = tEdgeCache;
    free(c.polygons);
    free(c.posA);
    free(c.posB);
    c = EdgeCache{};
  }
};
thread_local EdgeCacheArrays tEdgeCacheArrays;

void Grow(EdgeCache &c, uint32_t n) {
  if (n <= c.capacity)
    return;
  tEdgeCacheArrays.held = 1;
  Polygon **p = (Polygon **)malloc(n * sizeof *p);
  uint32_t *a = (uint32_t *)malloc(n * sizeof *a), *b = (uint32_t *)malloc(n * sizeof *b);
  if (!p || !a || !b) {
    free(p), free(a), free(b);
    CkptRecover(KXe_OUTOFMEMORY);
    return;
  }
  free(c.polygons), free(c.posA), free(c.posB);
  c.polygons = p, c.posA = a, c.posB = b;
  c.capacity = n;
}

}  // namespace

/*
** PVEdgeLocate: the edge locator, a PolygonEnumerateEdges visitor: for the
** polygon edge joining the pair (either order), the last positions of both
** points in the point list, and 1 (stop); 0 for other edges.
*/
int32_t PVEdgeLocate(Polygon *polygon, Vertex *a, Vertex *b, void *client) {
  PVEdgeSpot *l = (PVEdgeSpot *)client;
  if (!((a == l->a && b == l->b) || (a == l->b && b == l->a)))
    return 0;
  l->ia = l->ib = 0;
  for (uint32_t i = 0; i < polygon->vertexCount; i++) {
    if (polygon->vertices[i] == l->a)
      l->ia = i;
    if (polygon->vertices[i] == l->b)
      l->ib = i;
  }
  return 1;
}

namespace {

/*
** The cache filled for the edge (Fill: unless it holds it): the polygons of a's
** list holding the edge, with the last places of a and b in each.  A closed
** polygon's edges are its cyclic point pairs, read in one pass with the
** places; other types go through their edge walk.  The polygons (and then
** their point arrays) are all asked for before the first is read, so their
** loads overlap.
*/
__attribute__((noinline)) EdgeCache &Refill(Mesh *mesh, MeshEdge *edge, uint64_t gen) {
  EdgeCache &c = tEdgeCache;
  c.edge = NULL;
  c.count = 0;
  Vertex *a = edge->a, *b = edge->b;
  uint32_t n = 0;
  Polygon **list = MeshICPolygonList(MeshICValidate(mesh), a, &n);
  Grow(c, n);
  for (uint32_t i = 0; i < n; i++)
    __builtin_prefetch(list[i]);
  for (uint32_t i = 0; i < n; i++)
    __builtin_prefetch(list[i]->vertices);
  for (uint32_t i = 0; i < n; i++) {
    Polygon *p = list[i];
    uint32_t ia = 0, ib = 0;
    int32_t holds = 0;
    if (TypeFlags(p) & POLYTYPE_SURFACE) {
      uint32_t m = p->vertexCount;
      Vertex *const *v = p->vertices;
      for (uint32_t k = 0; m >= 2 && k < m; k++) {
        Vertex *x = v[k], *y = v[k + 1 < m ? k + 1 : 0];
        if (x == a)
          ia = k;
        if (x == b)
          ib = k;
        holds |= (x == a && y == b) || (x == b && y == a);
      }
    } else {
      PVEdgeSpot l = {a, b, 0, 0};
      holds = PolygonEnumerateEdges(p, PVEdgeLocate, &l);
      ia = l.ia;
      ib = l.ib;
    }
    if (holds) {
      c.polygons[c.count] = p;
      c.posA[c.count] = ia;
      c.posB[c.count] = ib;
      c.count++;
    }
  }
  c.edge = edge;
  c.mesh = mesh;
  c.generation = gen;
  return c;
}

inline EdgeCache &Fill(Mesh *mesh, MeshEdge *edge) {
  EdgeCache &c = tEdgeCache;
  uint64_t gen = gEdgeGeneration.load(std::memory_order_acquire);
  if (__builtin_expect(c.edge == edge && c.mesh == mesh && c.generation == gen, 1))
    return c;
  return Refill(mesh, edge, gen);
}

}  // namespace

void MeshEdgePolygonsCache(Mesh *mesh, MeshEdge *edge) {
  if (mesh && edge)
    Fill(mesh, edge);
}

uint32_t MeshEdgePolyCount(Mesh *mesh, MeshEdge *edge) {
  return mesh && edge ? Fill(mesh, edge).count : 0;
}

Polygon *MeshEdgePolyByIndex(Mesh *mesh, MeshEdge *edge, int32_t index) {
  if (!mesh || !edge)
    return NULL;
  EdgeCache &c = Fill(mesh, edge);
  return index >= 0 && (uint32_t)index < c.count ? c.polygons[index] : NULL;
}

uint32_t *MeshEdgeVPIndex(Mesh *mesh, MeshEdge *edge, Vertex *point) {
  if (!mesh || !edge)
    return NULL;
  EdgeCache &c = Fill(mesh, edge);
  return point == edge->a ? c.posA : point == edge->b ? c.posB : NULL;
}

int32_t MeshEdgeIsBorder(Mesh *mesh, MeshEdge *edge) {
  if (!mesh || !edge)
    return 0;
  EdgeCache &c = Fill(mesh, edge);
  if (c.count != 1)
    return 0;
  Polygon *p = c.polygons[0];
  uint32_t n = p->vertexCount;
  if (!p->type || !(p->type->flags & POLYTYPE_SURFACE) || n < 4)
    return 1;
  uint32_t runs = 0;
  for (uint32_t i = 0; i < n; i++) {
    Vertex *x = p->vertices[i], *y = p->vertices[(i + 1) % n];
    runs += (x == edge->a && y == edge->b) || (x == edge->b && y == edge->a);
  }
  return runs == 2 ? 0 : 1;
}

/*
** MeshEdgeIsCoplanar: takes (mesh, edge, tolerance); 1 when exactly two
** polygons hold the edge and no point of them stands off the first one's
** plane (its first corner's normal) by more than tolerance times the pair's
** largest box extent.  With no normal for the first polygon (fewer than 3
** points, no surface or a straight first corner) 0: nothing can be judged.
*/
int32_t MeshEdgeIsCoplanar(Mesh *mesh, MeshEdge *edge, double tolerance) {
  if (!mesh || !edge)
    return 0;
  EdgeCache &c = Fill(mesh, edge);
  if (c.count != 2)
    return 0;
  Polygon *p1 = c.polygons[0], *pair[2] = {c.polygons[0], c.polygons[1]};
  uint32_t n1 = p1->vertexCount;
  if (n1 < 3 || !p1->type || !(p1->type->flags & POLYTYPE_SURFACE))
    return 0;
  Vector q0, q1, ql, N, O;
  MeshVertexPos(mesh, p1->vertices[0], &q0.x);
  MeshVertexPos(mesh, p1->vertices[1], &q1.x);
  MeshVertexPos(mesh, p1->vertices[n1 - 1], &ql.x);
  if (!NormalTriangle(&N, &q0, &q1, &ql))
    return 0;
  MeshVertexPos(mesh, edge->a, &O.x);
  BBox box;
  BBoxInit(&box, &O);
  double D = 0;
  for (Polygon *p : pair)
    for (uint32_t i = 0; i < p->vertexCount; i++) {
      Vertex *v = p->vertices[i];
      Vector q;
      MeshVertexPos(mesh, v, &q.x);
      BBoxExpand(&box, &q);
      if (v != edge->a && v != edge->b) {
        double d = fabs((q.x - O.x) * N.x + (q.y - O.y) * N.y + (q.z - O.z) * N.z);
        if (d > D)
          D = d;
      }
    }
  if (D == 0)
    return 1;
  BBoxSetExtent(&box);
  double e = BBoxMaxExtent(&box);
  return e == 0 || D / e <= tolerance ? 1 : 0;
}

int32_t MeshEdgeIsHidden(Mesh *mesh, MeshEdge *edge) {
  if (!edge || (edge->marks & 0x8000) || (edge->a->hdr.marks & 0x8000) ||
      (edge->b->hdr.marks & 0x8000))
    return 1;
  if (!mesh)
    return 0;
  EdgeCache &c = Fill(mesh, edge);
  for (uint32_t i = 0; i < c.count; i++)
    if (c.polygons[i] && !(c.polygons[i]->hdr.marks & 0x8000))
      return 0;
  return c.count ? 1 : 0;
}

/* ---- Edge marks, direction and sides -------------------------------------------------- */

/*
** MeshMarkEdges: takes (table, mode, change, test or null, two client
** words); applies the change to the marks of every record (hash order)
** whose marks pass the mode and, with a test, for which test(edge, client1,
** client2, marks) is non-zero.  0.
*/
int32_t MeshMarkEdges(MeshEdgeTable *table, uint32_t mode, uint32_t change, MeshEdgeTestFunc test,
                      void *client1, void *client2) {
  if (!table)
    return 0;
  HashCursor c = {NULL, 0};
  for (MeshEdge *e = (MeshEdge *)HashIterate(table->records, &c, NULL); e;
       e = (MeshEdge *)HashIterate(table->records, &c, e)) {
    if (!Passes(e->marks, mode))
      continue;
    if (test && !test(e, client1, client2, e->marks))
      continue;
    MeshMarkEdge(e, change);
  }
  return 0;
}

/*
** EdgeMatchDirection: a PolygonEnumerateEdges visitor over a state {a, b,
** reversed}: the polygon edge running a to b sets reversed 0, b to a sets
** it 1, and either stops the walk.
*/
int32_t EdgeMatchDirection(Polygon *, Vertex *p, Vertex *q, void *client) {
  EdgeDirection *d = (EdgeDirection *)client;
  if (p == d->a && q == d->b) {
    d->reversed = 0;
    return 1;
  }
  if (p == d->b && q == d->a) {
    d->reversed = 1;
    return 1;
  }
  return 0;
}

/*
** MeshEdgeSidePolygon: takes (table, mesh, edge, reversed); the first
** polygon around the edge (cache order) whose closed loop of points runs
** a to b (reversed 0) or b to a, whatever its type; null when none does.
*/
Polygon *MeshEdgeSidePolygon(MeshEdgeTable *, Mesh *mesh, MeshEdge *edge, int32_t reversed) {
  if (!mesh || !edge)
    return NULL;
  EdgeCache &c = Fill(mesh, edge);
  Vertex *from = reversed ? edge->b : edge->a, *to = reversed ? edge->a : edge->b;
  for (uint32_t i = 0; i < c.count; i++) {
    Polygon *p = c.polygons[i];
    uint32_t n = p->vertexCount;
    for (uint32_t k = 0; k < n; k++)
      if (p->vertices[k] == from && p->vertices[(k + 1) % n] == to)
        return p;
  }
  return NULL;
}

/*
** MeshEdgeIsUVBoundary: takes (mesh, edge, UV map); 1 when one polygon
** holds the edge (an open border), or when a further polygon differs from
** the first in being fully mapped (the first is, it is not) or in the
** per-polygon values of either end (present in one only, or unequal); else
** 0, also with no polygon.
*/
int32_t MeshEdgeIsUVBoundary(Mesh *mesh, MeshEdge *edge, VMap *map) {
  if (!mesh || !edge)
    return 0;
  EdgeCache &c = Fill(mesh, edge);
  if (c.count == 1)
    return 1;
  if (!c.count)
    return 0;
  Polygon *p0 = c.polygons[0];
  int32_t full0 = VMapTestPolygon(map, p0);
  const float *a0 = VMapPGet(map, edge->a, p0), *b0 = VMapPGet(map, edge->b, p0);
  for (uint32_t k = 1; k < c.count; k++) {
    Polygon *pk = c.polygons[k];
    if (full0 && !VMapTestPolygon(map, pk))
      return 1;
    const float *ak = VMapPGet(map, edge->a, pk), *bk = VMapPGet(map, edge->b, pk);
    if (!a0 != !ak || (a0 && !FVecEqual(a0, ak, 2)))
      return 1;
    if (!b0 != !bk || (b0 && !FVecEqual(b0, bk, 2)))
      return 1;
  }
  return 0;
}

/* ---- Edge properties ---------------------------------------------------------------- */

namespace {

inline int32_t Shown(const Polygon *p) { return p && !(p->hdr.marks & 0x8000); }

/* Counts the polygon's edges before the first that joins the pair (either way). */
/* The unit normal of the triangle of positions (i, j, k) of the polygon; 0 when degenerate. */
int32_t CornerNormal(Mesh *mesh, Polygon *p, uint32_t i, uint32_t j, uint32_t k, Vector *out) {
  Vector a, b, c;
  MeshVertexPos(mesh, p->vertices[i], &a.x);
  MeshVertexPos(mesh, p->vertices[j], &b.x);
  MeshVertexPos(mesh, p->vertices[k], &c.x);
  return NormalTriangle(out, &a, &b, &c);
}

/* The first-corner normal of a closed polygon of 3 points or more; 0 without one. */
int32_t FirstCornerNormal(Mesh *mesh, Polygon *p, Vector *out) {
  uint32_t n = p->vertexCount;
  if (n < 3 || !(TypeFlags(p) & POLYTYPE_SURFACE))
    return 0;
  return CornerNormal(mesh, p, 0, 1, n - 1, out);
}

inline double Dot(const Vector &u, const Vector &v) { return u.x * v.x + u.y * v.y + u.z * v.z; }

}  // namespace

int32_t MeshEdgeVisiblePolyCount(Mesh *mesh, MeshEdge *edge) {
  if (!mesh || !edge)
    return 0;
  EdgeCache &c = Fill(mesh, edge);
  int32_t n = 0;
  for (uint32_t i = 0; i < c.count; i++)
    n += Shown(c.polygons[i]);
  return n;
}

Polygon *MeshEdgeVisiblePolyByIndex(Mesh *mesh, MeshEdge *edge, int32_t index) {
  if (!mesh || !edge || index < 0)
    return NULL;
  EdgeCache &c = Fill(mesh, edge);
  int32_t seen = 0;
  for (uint32_t i = 0; i < c.count; i++)
    if (Shown(c.polygons[i]) && seen++ == index)
      return c.polygons[i];
  return NULL;
}

int32_t MeshEdgeIsReverse(Vertex *a, Vertex *b, Polygon *polygon) {
  EdgeDirection d = {a, b, 0};
  return PolygonEnumerateEdges(polygon, EdgeMatchDirection, &d) ? d.reversed : 0;
}

uint32_t MeshEdgePolygonIndex(MeshEdge *edge, Polygon *polygon) {
  if (!edge || !polygon)
    return 0;
  EdgePairCount c = {edge->a, edge->b, 0};
  PolygonEnumerateEdges(polygon, EdgeCountToPair, &c);
  return (uint32_t)c.count;
}

int32_t MeshEdgeIsBoundary(Mesh *mesh, MeshEdge *edge, uint32_t type, const char *name) {
  if (!mesh || !edge)
    return 0;
  EdgeCache &c = Fill(mesh, edge);
  const char *reference = NULL;
  int32_t result = 0;
  for (uint32_t i = 0; i < c.count; i++) {
    const char *tag = PTagGet(c.polygons[i], type);
    if (!tag)
      continue;
    if (!reference) {
      reference = tag;
      if (c.count == 1 && name && !strcmp(tag, name))
        return 1;
      continue;
    }
    if (strcmp(tag, reference) && (!name || !strcmp(tag, name) || !strcmp(reference, name)))
      result = 1;
  }
  return result;
}

int32_t MeshEdgeIsUVFold(Mesh *mesh, MeshEdge *edge, VMap *map) {
  if (!mesh || !edge || !map)
    return 0;
  EdgeCache &c = Fill(mesh, edge);
  if (c.count != 2 || c.polygons[0]->vertexCount != c.polygons[1]->vertexCount)
    return 0;
  Polygon *p0 = c.polygons[0], *p1 = c.polygons[1];
  uint32_t n = p0->vertexCount, a0 = c.posA[0], b0 = c.posB[0], a1 = c.posA[1], b1 = c.posB[1];
  int32_t s0 = (a0 + 1) % n == b0 ? -1 : 1, s1 = (a1 + 1) % n == b1 ? -1 : 1;
  auto step = [n](uint32_t i, int32_t s) { return s < 0 ? (i ? i - 1 : n - 1) : (i + 1) % n; };
  uint32_t i0 = step(a0, s0), i1 = step(a1, s1);
  /* Each walk meets b0 within n steps; the bound guards a polygon that repeats points. */
  for (uint32_t k = 0; k <= n; k++) {
    if (i0 == b0)
      return 1;
    const float *u0 = VMapEval(map, p0->vertices[i0], p0);
    const float *u1 = VMapEval(map, p1->vertices[i1], p1);
    if (!u0 || !u1 || !FVecEqual(u0, u1, 2))
      return 0;
    i0 = step(i0, s0);
    i1 = step(i1, s1);
  }
  return 0;
}

int32_t MeshEdgeIsContour(Mesh *mesh, MeshEdge *edge, const double *direction) {
  if (!mesh || !edge)
    return 0;
  EdgeCache &c = Fill(mesh, edge);
  if (c.count < 2)
    return 1;
  uint32_t count = c.count;
  Polygon *first = c.polygons[0];
  Vector n0 = {0, 0, 0}, D = {direction[0], direction[1], direction[2]};
  PolygonAverageNormal(mesh, first, &n0);
  for (uint32_t i = 1; i < count; i++) {
    /* PolygonAverageNormal may ask about other edges: read the polygon again. */
    Polygon *p = MeshEdgePolyByIndex(mesh, edge, (int32_t)i);
    Vector ni = {0, 0, 0};
    if (p)
      PolygonAverageNormal(mesh, p, &ni);
    if (Dot(n0, ni) < 0 || Dot(n0, D) * Dot(ni, D) < 0)
      return 1;
  }
  return 0;
}

int32_t MeshEdgeIsLine(Mesh *mesh, MeshEdge *edge) {
  if (!mesh || !edge)
    return 0;
  EdgeCache &c = Fill(mesh, edge);
  return c.count == 1 && c.polygons[0]->vertexCount == 2 ? 1 : 0;
}

double MeshEdgeSharpness(Mesh *mesh, MeshEdge *edge) {
  if (!mesh || !edge)
    return 0;
  EdgeCache &c = Fill(mesh, edge);
  Vector n0, n1;
  if (c.count != 2 || !FirstCornerNormal(mesh, c.polygons[0], &n0) ||
      !FirstCornerNormal(mesh, c.polygons[1], &n1))
    return 0;
  double d = Dot(n0, n1);
  return acos(d > 1 ? 1 : d < -1 ? -1 : d);
}

int32_t MeshEdgeControlVertex(Mesh *mesh, MeshEdge *edge, Vertex **first, Vertex **second) {
  if (!mesh || !edge)
    return 0;
  EdgeCache &c = Fill(mesh, edge);
  for (uint32_t i = 0; i < c.count; i++) {
    Polygon *p = c.polygons[i];
    if (!PVIsBezier(p))
      continue;
    for (uint32_t j = 0; j + 2 < p->vertexCount; j++)
      if (p->vertices[j] == edge->a || p->vertices[j] == edge->b) {
        if (first)
          *first = p->vertices[j + 1];
        if (second)
          *second = p->vertices[j + 2];
        return 1;
      }
  }
  return 0;
}

Polygon *MeshEdgeSharedPolygon(Mesh *mesh, MeshEdge *edge1, MeshEdge *edge2) {
  if (!mesh || !edge1 || !edge2)
    return NULL;
  uint32_t n1 = MeshEdgePolyCount(mesh, edge1);
  for (uint32_t i = 0; i < n1; i++) {
    Polygon *p = MeshEdgePolyByIndex(mesh, edge1, (int32_t)i);
    uint32_t n2 = MeshEdgePolyCount(mesh, edge2);
    for (uint32_t k = 0; k < n2; k++)
      if (MeshEdgePolyByIndex(mesh, edge2, (int32_t)k) == p)
        return p;
  }
  return NULL;
}

void EdgeAverageNormal(Mesh *mesh, MeshEdge *edge, double *normal) {
  Vector sum = {0, 0, 0};
  if (mesh && edge) {
    EdgeCache &c = Fill(mesh, edge);
    for (uint32_t i = 0; i < c.count; i++) {
      Polygon *p = c.polygons[i];
      uint32_t n = p->vertexCount;
      if (n <= 2)
        continue;
      for (Vertex *x : {edge->a, edge->b}) {
        uint32_t j = 0;
        while (j < n && p->vertices[j] != x)
          j++;
        Vector corner, face;
        if (j == n || !CornerNormal(mesh, p, j, (j + 1) % n, (j + n - 1) % n, &corner))
          continue;
        if (j && CornerNormal(mesh, p, 0, 1, n - 1, &face) && Dot(corner, face) < 0)
          corner.x = -corner.x, corner.y = -corner.y, corner.z = -corner.z;
        sum.x += corner.x, sum.y += corner.y, sum.z += corner.z;
      }
    }
    VNormalize(&sum);
  }
  if (normal)
    normal[0] = sum.x, normal[1] = sum.y, normal[2] = sum.z;
}

namespace {
/* The list of an element in a table of lists by element index; null and 0 for none. */
MeshEdge **ListOf(const uint32_t *start, MeshEdge **lists, uint32_t i, int32_t *count) {
  uint32_t n = i == 0xFFFFFFFFu ? 0 : start[i + 1] - start[i];
  if (count)
    *count = (int32_t)n;
  return n ? lists + start[i] : NULL;
}
}  // namespace

MeshEdge **MeshVertexEdgeList(Mesh *mesh, MeshEdgeTable *edges, Vertex *vertex, int32_t *count) {
  MeshEdgeIndexTable *t = edges && vertex ? MeshEdgeIndexValidate(mesh) : NULL;
  if (!t) {
    if (count)
      *count = 0;
    return NULL;
  }
  return ListOf(t->pointStart, t->pointEdges, PVPtrMapGet(&t->index->points, vertex), count);
}

/*
** MeshVertVisibleEdgeList: takes (mesh, table, point, count out); the
** point's edges without those MeshEdgeIsHidden finds hidden, in order: the
** list of MeshVertexEdgeList when none is, else a copy of the others in a
** block of the calling thread's rolling buffer.  Null and 0 for none.
** Raises 0x80000002.
*/
MeshEdge **MeshVertVisibleEdgeList(Mesh *mesh, MeshEdgeTable *edges, Vertex *vertex,
                                   int32_t *count) {
  int32_t n = 0;
  MeshEdge **all = MeshVertexEdgeList(mesh, edges, vertex, &n);
  int32_t k = 0;
  while (k < n && !MeshEdgeIsHidden(mesh, all[k]))
    k++;
  if (k == n) {
    if (count)
      *count = n;
    return all;
  }
  MeshEdge **shown = (MeshEdge **)RollBuf(sizeof(MeshEdge *) * (size_t)n);
  int32_t m = 0;
  for (int32_t i = 0; shown && i < n; i++)
    if (i < k || (i > k && !MeshEdgeIsHidden(mesh, all[i])))
      shown[m++] = all[i];
  if (count)
    *count = m;
  return m ? shown : NULL;
}

MeshEdge **MeshPolyEdgeList(Mesh *mesh, MeshEdgeTable *edges, Polygon *polygon, int32_t *count) {
  MeshEdgeIndexTable *t = edges && polygon ? MeshEdgeIndexValidate(mesh) : NULL;
  if (!t) {
    if (count)
      *count = 0;
    return NULL;
  }
  return ListOf(t->polygonStart, t->polygonEdges, PVPtrMapGet(&t->index->polygons, polygon),
                count);
}

/* ---- Edge indices ------------------------------------------------------------------- */

namespace {

/* Frees what a table holds; the record stays, zeroed. */
void ClearEdgeIndex(MeshEdgeIndexTable *t) {
  uint32_t n = t->edges.count;
  if (t->polyStart)
    PVFree(t->polys, t->polyStart[n], sizeof(Polygon *));
  PVFree(t->polyStart, n + 1, sizeof(uint32_t));
  uint32_t np = t->pointCount, nf = t->polygonCount;
  if (t->pointStart)
    PVFree(t->pointEdges, t->pointStart[np], sizeof(MeshEdge *));
  PVFree(t->pointStart, np + 1, sizeof(uint32_t));
  if (t->polygonStart)
    PVFree(t->polygonEdges, t->polygonStart[nf], sizeof(MeshEdge *));
  PVFree(t->polygonStart, nf + 1, sizeof(uint32_t));
  PVPtrMapFree(&t->map);
  OrdFree(&t->edges);
  memset(t, 0, sizeof *t);
}

void *EdgeIndexCreate(Mesh *) { return StdAlloc(sizeof(MeshEdgeIndexTable)); }

void EdgeIndexFree(void *data) {
  MeshEdgeIndexTable *t = (MeshEdgeIndexTable *)data;
  ClearEdgeIndex(t);
  FreeHeap(t, sizeof *t);
}

/* Numbering: the index of each edge of each polygon, in order, kept in pairs. */
struct IndexFill {
  MeshEdgeIndexTable *table;
  MeshEdgeTable *edges;
  uint32_t *pairs;
  uint32_t n;
};

int32_t IndexPair(Polygon *, Vertex *from, Vertex *to, void *data) {
  IndexFill *f = (IndexFill *)data;
  MeshEdge *e = from == to ? NULL : Find(f->edges, from, to);
  if (!e)
    return 0;
  MeshEdgeIndexTable *t = f->table;
  uint32_t i = PVPtrMapGet(&t->map, e);
  if (i == 0xFFFFFFFFu) {
    i = t->edges.count;
    PVPtrMapPut(&t->map, e, i);
    OrdAppend(&t->edges, e);
  }
  f->pairs[f->n++] = i;
  return 0;
}

/* The edges at each point, in neighbour order, by point index. */
void PointLists(MeshEdgeIndexTable *t, MeshEdgeTable *edges, MeshIC *ic, MeshIndexTable *index) {
  uint32_t np = index->pointCount;
  t->pointStart = (uint32_t *)PVAlloc(np + 1, sizeof(uint32_t));
  t->pointCount = np;
  for (uint32_t i = 0; i < np; i++) {
    uint32_t n = 0;
    MeshICVertexList(ic, index->pointList[i], &n);
    t->pointStart[i + 1] = t->pointStart[i] + n;
  }
  t->pointEdges = (MeshEdge **)PVAlloc(t->pointStart[np], sizeof(MeshEdge *));
  for (uint32_t i = 0; i < np; i++) {
    uint32_t n = 0;
    Vertex **nbrs = MeshICVertexList(ic, index->pointList[i], &n);
    for (uint32_t k = 0; k < n; k++)
      t->pointEdges[t->pointStart[i] + k] = Find(edges, index->pointList[i], nbrs[k]);
  }
}

/* Turns counts into offsets; the total. */
uint32_t Offsets(uint32_t *start, uint32_t *count, uint32_t n) {
  uint32_t total = 0;
  for (uint32_t i = 0; i < n; i++) {
    start[i] = total;
    total += count[i];
    count[i] = 0;
  }
  start[n] = total;
  return total;
}

/*
** The polygons of each edge, each once in polygon order, from the edge
** indices of each polygon's pairs (pass 0 counts, pass 1 fills); last holds
** the polygon last taken for an edge, plus 1.  pairs: the edge index of
** each polygon's pairs.
*/
void EdgePolygons(MeshEdgeIndexTable *t, MeshIndexTable *index, const uint32_t *pairs,
                  uint32_t *count, uint32_t *last, int32_t pass) {
  for (uint32_t p = 0; p < index->polygonCount; p++)
    for (uint32_t k = t->polygonStart[p]; k < t->polygonStart[p + 1]; k++) {
      uint32_t e = pairs[k];
      if (last[e] == p + 1)
        continue;
      last[e] = p + 1;
      if (pass)
        t->polys[t->polyStart[e] + count[e]++] = index->polygonList[p];
      else
        count[e]++;
    }
}

/*
** The kind's validate: (table, mesh, bits) 1: the polygons in index order
** and their edges in order number the edges on first sight; the numbered
** pairs then give each polygon's edges and each edge's polygons.  Raises
** 0x80000002.
*/
int32_t EdgeIndexValidate(void *data, Mesh *mesh, uint32_t) {
  MeshEdgeIndexTable *t = (MeshEdgeIndexTable *)data;
  if (!t)
    return 0;
  MeshEdgeTable *edges = PVEdgesComplete(mesh);
  MeshIC *ic = MeshICValidate(mesh);
  MeshIndexTable *index = MeshIndexValidate(mesh);
  if (!edges || !ic || !index)
    return 0;
  ClearEdgeIndex(t);
  t->mesh = mesh;
  t->index = index;
  uint32_t total = HashNumEntries(edges->records), nf = index->polygonCount;
  PVPtrMapInit(&t->map, total);
  OrdSetMax(&t->edges, total + 1);
  uint64_t bound = 0;
  for (uint32_t p = 0; p < nf; p++)
    bound += index->polygonList[p]->vertexCount;
  t->polygonStart = (uint32_t *)PVAlloc(nf + 1, sizeof(uint32_t));
  t->polygonCount = nf;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  IndexFill f = {t, edges, (uint32_t *)PVAlloc(bound, sizeof(uint32_t)), 0};
  CkptArm2PS(1, BlockFreeArm, f.pairs, bound ? bound * sizeof(uint32_t) : 1);
  for (uint32_t p = 0; p < nf; p++) {
    PolygonEnumerateEdges(index->polygonList[p], IndexPair, &f);
    t->polygonStart[p + 1] = f.n;
  }
  t->polygonEdges = (MeshEdge **)PVAlloc(f.n, sizeof(MeshEdge *));
  for (uint32_t k = 0; k < f.n; k++)
    t->polygonEdges[k] = (MeshEdge *)t->edges.elements[f.pairs[k]];
  uint32_t n = t->edges.count;
  uint32_t *count = (uint32_t *)PVAlloc(n, sizeof(uint32_t));
  CkptArm2PS(1, BlockFreeArm, count, n ? n * sizeof(uint32_t) : 1);
  uint32_t *last = (uint32_t *)PVAlloc(n, sizeof(uint32_t));
  CkptArm2PS(1, BlockFreeArm, last, n ? n * sizeof(uint32_t) : 1);
  EdgePolygons(t, index, f.pairs, count, last, 0);
  t->polyStart = (uint32_t *)PVAlloc(n + 1, sizeof(uint32_t));
  t->polys = (Polygon **)PVAlloc(Offsets(t->polyStart, count, n), sizeof(Polygon *));
  memset(last, 0, n * sizeof(uint32_t));
  EdgePolygons(t, index, f.pairs, count, last, 1);
  CkptEnd();
  PointLists(t, edges, ic, index);
  return 1;
}

}  // namespace

const MeshMetaCallbacks kPVEdgeIndices = {EdgeIndexCreate, EdgeIndexFree, EdgeIndexValidate, NULL,
                                          0};

uint32_t MeshGetEdgeIndexCount(Mesh *, MeshEdgeIndexTable *index) {
  return index ? index->edges.count : 0;
}

uint32_t MeshGetEdgeIndex(Mesh *, MeshEdgeIndexTable *index, MeshEdge *edge) {
  return index ? PVPtrMapGet(&index->map, edge) : 0xFFFFFFFFu;
}

MeshEdge *MeshGetEdgeByIndex(Mesh *, MeshEdgeIndexTable *index, uint32_t position) {
  if (!index || position >= index->edges.count)
    return NULL;
  return (MeshEdge *)index->edges.elements[position];
}

Polygon **PVEdgePolygons(Mesh *mesh, MeshEdge *edge, uint32_t *count) {
  MeshEdgeIndexTable *t = MeshEdgeIndexValidate(mesh);
  uint32_t i = MeshGetEdgeIndex(mesh, t, edge);
  uint32_t n = i == 0xFFFFFFFFu ? 0 : t->polyStart[i + 1] - t->polyStart[i];
  if (count)
    *count = n;
  return n ? t->polys + t->polyStart[i] : NULL;
}

/* MeshEdgePolyList: the one-edge cache's polygons, filled for the edge (MeshEdgePolyCount of them). */
Polygon **MeshEdgePolyList(Mesh *mesh, MeshEdge *edge) {
  if (!mesh || !edge)
    return NULL;
  EdgeCache &c = Fill(mesh, edge);
  return c.count ? c.polygons : NULL;
}

/*
** MeshEnumerateEdges: takes (mesh, table (not read), mark mode, visitor,
** two client words); the visitor's first non-zero result, else 0.  The
** count is read once; an index beyond the count at its turn is skipped.
*/
int32_t MeshEnumerateEdges(Mesh *mesh, MeshEdgeTable *, uint32_t mode, MeshEdgeVisitFunc visitor,
                           void *client1, void *client2) {
  MeshEdgeIndexTable *t = MeshEdgeIndexValidate(mesh);
  if (!t || !visitor)
    return 0;
  uint32_t n = t->edges.count;
  for (uint32_t i = 0; i < n; i++) {
    if (i >= t->edges.count)
      continue;
    MeshEdge *e = (MeshEdge *)t->edges.elements[i];
    if (!e || !Passes(e->marks, mode))
      continue;
    int32_t r = visitor(e, client1, client2);
    if (r)
      return r;
  }
  return 0;
}

/*
** MeshEnumerateEdgesThreaded: takes (mesh, unused, mark mode, visitor,
** finish or null, two client words); 0.  Validating the edge indices makes
** every record first, so no visitor's lookup adds to the table.  With more
** than one worker (MeshWalkSetWorkers) each worker of the unit's queue
** visits every W-th index and finish gets the non-zero results one at a
** time; with one, or while another threaded walk holds the queue, the walk
** runs on the calling thread and finish follows every visit.  Raises
** 0x80000002.
*/
int32_t MeshEnumerateEdgesThreaded(Mesh *mesh, void *, uint32_t mode, MeshEdgeThreadFunc visitor,
                                   MeshEdgeFinishFunc finish, void *client1, void *client2) {
  MeshEdgeIndexTable *t = mesh ? MeshEdgeIndexValidate(mesh) : NULL;
  if (!t || !visitor)
    return 0;
  if (PVEdgeWalkThreaded(mesh, t, mode, visitor, finish, client1, client2))
    return 0;
  uint32_t n = t->edges.count;
  for (uint32_t i = 0; i < n; i++) {
    MeshEdge *e = (MeshEdge *)t->edges.elements[i];
    if (!e || !Passes(e->marks, mode))
      continue;
    intptr_t r = visitor(e, client1, client2, e->marks);
    if (finish)
      finish(r, client1, client2);
  }
  return 0;
}

void MeshMarkEdge(MeshEdge *edge, uint32_t mode) {
  if (edge)
    edge->marks = (uint16_t)((edge->marks & ~(mode >> 16)) | (mode & 0xFFFF));
}

/* ---- Marks between edges, points and polygons ------------------------------------------- */

namespace {

/* The state of the mark walks: the mesh, its table and the two modes. */
struct MarkWalk {
  Mesh *mesh;
  MeshEdgeTable *table;
  uint32_t test;
  uint32_t set;
};

inline uint16_t Applied(uint16_t marks, uint32_t mode) {
  return (uint16_t)((marks & ~(mode >> 16)) | (mode & 0xFFFF));
}

int32_t MarkEdgesAtPoint(Vertex *p, void *data, void *) {
  MarkWalk *w = (MarkWalk *)data;
  uint32_t n = 0;
  Vertex **nbrs = MeshICVertexList(MeshICValidate(w->mesh), p, &n);
  for (uint32_t k = 0; k < n; k++) {
    MeshEdge *e = MeshGetEdge(w->mesh, w->table, p, nbrs[k]);
    if (!e || Applied(e->marks, w->set) == e->marks || !Passes(e->a->hdr.marks, w->test) ||
        !Passes(e->b->hdr.marks, w->test))
      continue;
    MeshMarkEdge(e, w->set);
    MeshMarkVertex(e->a, w->set);
    MeshMarkVertex(e->b, w->set);
  }
  return 0;
}

int32_t MarkPolygonEdge(Polygon *, Vertex *a, Vertex *b, void *data) {
  MarkWalk *w = (MarkWalk *)data;
  MeshMarkEdge(MeshGetEdge(w->mesh, w->table, a, b), w->set);
  return 0;
}

int32_t MarkEdgesOfPolygon(Polygon *p, void *data, void *) {
  PolygonEnumerateEdges(p, MarkPolygonEdge, data);
  return 0;
}

}  // namespace

/*
** MeshMarkVrtsOfEdges: takes (table, test mode, set mode); the set mode
** applied to both points of every record (hash order) passing the test.
*/
void MeshMarkVrtsOfEdges(MeshEdgeTable *table, uint32_t test, uint32_t set) {
  if (!table)
    return;
  HashCursor c = {NULL, 0};
  for (MeshEdge *e = (MeshEdge *)HashIterate(table->records, &c, NULL); e;
       e = (MeshEdge *)HashIterate(table->records, &c, e))
    if (Passes(e->marks, test)) {
      MeshMarkVertex(e->a, set);
      MeshMarkVertex(e->b, set);
    }
}

/*
** MeshMarkEdgesOfVrts: takes (mesh, test mode, set mode); every edge from
** a point passing the test to a neighbour that passes it too, when the set
** mode changes its marks, gets the set mode, and so do both its points.
** Records are made on demand (lazy table).  Raises 0x80000002.
*/
void MeshMarkEdgesOfVrts(Mesh *mesh, uint32_t test, uint32_t set) {
  MarkWalk w = {mesh, mesh ? MeshEdgesValidate(mesh) : NULL, test, set};
  if (w.table)
    MeshEnumerateVrts(mesh, test, MarkEdgesAtPoint, &w, NULL, NULL);
}

/*
** MeshMarkEdgesOfPols: takes (mesh, test mode, set mode, zero-ended type
** codes or null for all); the set mode applied to every edge of each
** polygon passing the test and the types.  Raises 0x80000002.
*/
void MeshMarkEdgesOfPols(Mesh *mesh, uint32_t test, uint32_t set, const uint32_t *types) {
  MarkWalk w = {mesh, mesh ? MeshEdgesValidate(mesh) : NULL, test, set};
  if (w.table)
    MeshEnumeratePols(mesh, test, types, MarkEdgesOfPolygon, &w, NULL, NULL);
}

/*
** MeshMarkPolsOfEdges: takes (mesh, table, test mode, set mode); the set
** mode applied to each polygon holding a record that passes the test.
*/
void MeshMarkPolsOfEdges(Mesh *mesh, MeshEdgeTable *table, uint32_t test, uint32_t set) {
  if (!mesh || !table)
    return;
  HashCursor c = {NULL, 0};
  for (MeshEdge *e = (MeshEdge *)HashIterate(table->records, &c, NULL); e;
       e = (MeshEdge *)HashIterate(table->records, &c, e)) {
    if (!Passes(e->marks, test))
      continue;
    EdgeCache &k = Fill(mesh, e);
    for (uint32_t i = 0; i < k.count; i++)
      MeshMarkPolygon(k.polygons[i], set);
  }
}

/*
** MeshEnumDeadEdges: takes (mesh (not read), table, visitor, two client
** words); visitor(edge, client1, client2) for each record marked dead by a
** refresh in progress; the first non-zero result, else 0.
*/
int32_t MeshEnumDeadEdges(Mesh *, MeshEdgeTable *table, MeshEdgeVisitFunc visitor, void *client1,
                          void *client2) {
  if (!table || !visitor)
    return 0;
  HashCursor c = {NULL, 0};
  for (MeshEdge *e = (MeshEdge *)HashIterate(table->records, &c, NULL); e;
       e = (MeshEdge *)HashIterate(table->records, &c, e))
    if (e->flags & MESH_EDGE_DEAD)
      if (int32_t r = visitor(e, client1, client2))
        return r;
  return 0;
}

/* ---- Marking one side of a symmetry ------------------------------------------------------ */

namespace {

typedef int32_t (*SidePrepareFunc)(XObject self, uint32_t test, uint32_t set, uint32_t type);
typedef int32_t (*SideKeptFunc)(XObject self);
typedef int32_t (*SideClassifyFunc)(XObject self, const float *position, int32_t unused);

/* The side test's own methods, counted from its first. */
const int kSidePrepare = XCOM_SLOT_FIRST + 0;
const int kSideKept = XCOM_SLOT_FIRST + 6;
const int kSideClassify = XCOM_SLOT_FIRST + 8;

struct SideWalk {
  Mesh *mesh;
  XObject side;
  int32_t kept;
  uint32_t set;
};

int32_t Kept(SideWalk *w, Vertex *v) {
  int32_t code = XCOM_METHOD(w->side, kSideClassify,
                             SideClassifyFunc)(w->side, MeshVertexPosV(w->mesh, v), 0);
  return code == 0 || code == w->kept;
}

int32_t SidePoint(Vertex *v, void *data, void *) {
  SideWalk *w = (SideWalk *)data;
  if (!(v->hdr.marks & 0x8000) && Kept(w, v))
    MeshMarkVertex(v, w->set);
  return 0;
}

int32_t SidePolygon(Polygon *p, void *data, void *) {
  SideWalk *w = (SideWalk *)data;
  if (p->hdr.marks & 0x8000)
    return 0;
  uint32_t kept = 0, n = p->vertexCount;
  for (uint32_t i = 0; i < n; i++)
    if (Kept(w, p->vertices[i])) {
      MeshMarkVertex(p->vertices[i], w->set);
      kept++;
    }
  if (kept >= (n + 1) / 2)
    MeshMarkPolygon(p, w->set);
  return 0;
}

}  // namespace

/*
** MeshMarkSymmElements: takes (mesh, test mode, set mode, 'EDGE', 'VERX'
** or 'POLY', side test); clears the set mode's marks on every polygon and
** point (and for 'EDGE' every edge record), then applies the set mode to
** the shown elements passing the test that lie on the plane or the kept
** side: points by their position, edges when both points are kept,
** polygons when at least half their points (rounded up) are.  Nothing
** changes when the side test's prepare answers 0.  Raises 0x80000002.
*/
void MeshMarkSymmElements(Mesh *mesh, uint32_t test, uint32_t set, uint32_t type, XObject side) {
  if (!mesh || !side ||
      !XCOM_METHOD(side, kSidePrepare, SidePrepareFunc)(side, test, set, type))
    return;
  SideWalk w = {mesh, side, XCOM_METHOD(side, kSideKept, SideKeptFunc)(side), set};
  uint32_t clear = (set & 0xFFFF) << 16;
  MeshMarkPols(mesh, 0, clear, NULL, NULL, NULL, NULL);
  MeshMarkVrts(mesh, 0, clear, NULL, NULL, NULL);
  if (type == MESH_CODE('E', 'D', 'G', 'E')) {
    MeshEdgeTable *t = MeshEdgesValidate(mesh);
    MeshMarkEdges(t, 0, clear, NULL, NULL, NULL);
    MeshEdgeIndexTable *index = MeshEdgeIndexValidate(mesh);
    uint32_t n = MeshGetEdgeIndexCount(mesh, index);
    for (uint32_t i = 0; i < n; i++) {
      MeshEdge *e = MeshGetEdgeByIndex(mesh, index, i);
      if (!e || !Passes(e->marks, test) || (e->marks & 0x8000))
        continue;
      int32_t ka = Kept(&w, e->a), kb = Kept(&w, e->b);
      if (ka)
        MeshMarkVertex(e->a, set);
      if (kb)
        MeshMarkVertex(e->b, set);
      if (ka && kb)
        MeshMarkEdge(e, set);
    }
  } else if (type == MESH_CODE('V', 'E', 'R', 'X')) {
    MeshEnumerateVrts(mesh, test, SidePoint, &w, NULL, NULL);
  } else if (type == MESH_CODE('P', 'O', 'L', 'Y')) {
    MeshEnumeratePols(mesh, test, NULL, SidePolygon, &w, NULL, NULL);
  }
}
