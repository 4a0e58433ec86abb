/*
** Walks over the polygon octree, pruned by a box, a ray, a batch of rays,
** a ray segment, a line, a cone or a cylinder; and the boxes of polygons,
** layers and bins read from it.
**
** A walk takes the bin entries of a layer in the order they were made, so
** that walks and their tie rules repeat from run to run; within an entry
** it is depth first: a node's own polygons, then its children by octant.
** A visitor's 0 ends only the node it was called in.  Walks take no lock;
** the first walk of a layer sorts it (under the meta-data lock).
*/
#include <math.h>
#include <string.h>

#include <brevik/bboxops.h>
#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/vector.h>

#include "mesh/meshint.h"
#include "pvmath/pvint.h"
#include "talmor/mbin.h"
#include "talmor/mesh.h"
#include "talmor/poly.h"

namespace {

struct OTVisit {
  OTBinTestFunc binTest;
  OTBoxTestFunc boxTest;
  OTNodeTestFunc nodeTest;
  OTVisitFunc visitor;
  void *data;
  OTVisitRunFunc runs; /* set: the polygons go to it in runs, not to visitor */
  OTNodeTakeFunc take; /* set: the nodes whose polygons would be visited go to it instead */
};

/* count polygons visited in walk order (one run, when the walk takes runs); 0 when the visitor
** ended it. */
inline int32_t VisitRun(const OTVisit &w, Polygon *const *at, uint32_t count) {
  if (w.runs)
    return w.runs(w.data, at, count);
  for (uint32_t i = 0; i < count; i++)
    if (!w.visitor(w.data, at[i]))
      return 0;
  return 1;
}

void OTWalkNode(const OTVisit &w, OTNode *n) {
  if (!n)
    return;
  if (w.boxTest && !w.boxTest(w.data, n->min, n->max))
    return;
  for (OTPolyEntry *pe = n->list; pe; pe = pe->next) {
    if (w.boxTest && !w.boxTest(w.data, pe->min, pe->max))
      continue;
    if (!w.visitor(w.data, pe->polygon))
      return;
    if (pe->next == pe) {
      DBLprintf(1, "#[fail] <%s>:%d %s %s\n", "pvmath", __LINE__, "OTWalkNode: loop in octree",
                "");
      break;
    }
  }
  for (int i = 0; i < 8; i++)
    OTWalkNode(w, n->child[i]);
}

/* One bin entry of the general walk: its tree from the root unless the bin test refuses it. */
void OTWalkEntry(const OTVisit &w, OTEntry *e) {
  if (w.binTest && !w.binTest(w.data, e->bin))
    return;
  OTWalkNode(w, e->root);
}

/* The polygons of n's own list; 0 when the visitor ended it. */
int32_t VisitList(const OTVisit &w, const OTNode *n) {
  for (OTPolyEntry *pe = n->list; pe; pe = pe->next)
    if (!VisitRun(w, &pe->polygon, 1))
      return 0;
  return 1;
}

/* The per-bin walk: node tests only, no per-polygon box test. */
void WalkBinNode(const OTVisit &w, OTNode *n) {
  if (!n)
    return;
  if (w.boxTest && !w.boxTest(w.data, n->min, n->max))
    return;
  if (n->list && (!w.nodeTest || w.nodeTest(w.data, n->id)) &&
      !(w.take ? w.take(w.data, n, 0, 0) : VisitList(w, n)))
    return;
  for (int i = 0; i < 8; i++)
    WalkBinNode(w, n->child[i]);
}

/*
** A subtree's polygons taken from their lists ahead of their visits: each
** record's fetch is started as it is taken, so the fetches of a run
** overlap one another and the list walk instead of each visit waiting for
** its own.
*/
#define GATHER_RUN 64
struct Gathered {
  Polygon *at[GATHER_RUN];
  uint32_t count;
};

/* The gathered polygons visited in order, the run emptied; 0 when the visitor ended it. */
int32_t VisitGathered(const OTVisit &w, Gathered *g) {
  const uint32_t count = g->count;
  g->count = 0;
  return !count || VisitRun(w, g->at, count);
}

/* n's subtree gathered node by node in walk order, each full run visited; 0 when the visitor
** ended it. */
int32_t GatherSubtree(const OTVisit &w, const OTNode *n, Gathered *g) {
  for (int i = 0; i < 8; i++)
    if (n->child[i])
      __builtin_prefetch(n->child[i]);
  for (OTPolyEntry *pe = n->list; pe; pe = pe->next) {
    Polygon *p = pe->polygon;
    if (p) {
      __builtin_prefetch(&p->type);
      __builtin_prefetch(&p->vertexCount);
    }
    g->at[g->count++] = p;
    if (g->count == GATHER_RUN && !VisitGathered(w, g))
      return 0;
  }
  for (int i = 0; i < 8; i++)
    if (n->child[i] && !GatherSubtree(w, n->child[i], g))
      return 0;
  return 1;
}

/*
** A subtree of at most GATHER_MOST polygons is gathered whole, its lists
** walked side by side: the split's totals give each node's own count, so
** each list's place in walk order is known before it is read, and every
** list takes one step a round, so the fetches of different lists overlap.
** 1 with at[0 .. root->total) filled; 0 when a list does not hold the
** count its totals give (the caller then gathers in order).
*/
#define GATHER_MOST 512
#define GATHER_DEPTH 256
int32_t GatherSideBySide(const OTNode *root, Polygon **at) {
  const OTPolyEntry *cur[GATHER_MOST];
  uint32_t place[GATHER_MOST], left[GATHER_MOST];
  const OTNode *stack[GATHER_DEPTH];
  uint32_t lists = 0, depth = 0, placed = 0;
  stack[depth++] = root;
  while (depth) {
    /* Nodes in walk order: a node, then its children by octant (pushed last to first). */
    const OTNode *n = stack[--depth];
    uint32_t own = n->total;
    for (int i = 7; i >= 0; i--)
      if (const OTNode *c = n->child[i]) {
        if (depth == GATHER_DEPTH || c->total > own)
          return 0;
        own -= c->total;
        stack[depth++] = c;
      }
    if (!own != !n->list || placed + own > root->total)
      return 0;
    if (own) {
      __builtin_prefetch(n->list);
      cur[lists] = n->list, place[lists] = placed, left[lists] = own;
      lists++;
      placed += own;
    }
  }
  if (placed != root->total)
    return 0;
  while (lists) {
    uint32_t kept = 0;
    for (uint32_t k = 0; k < lists; k++) {
      const OTPolyEntry *pe = cur[k];
      if (!pe)
        return 0;
      Polygon *p = pe->polygon;
      if (p) {
        __builtin_prefetch(&p->type);
        __builtin_prefetch(&p->vertexCount);
      }
      at[place[k]] = p;
      if (--left[k])
        cur[kept] = pe->next, place[kept] = place[k] + 1, left[kept] = left[k], kept++;
      else if (pe->next)
        return 0;
    }
    lists = kept;
  }
  return 1;
}

/* Every polygon of n's subtree, node by node in walk order; 0 when the visitor ended it (the
** walk takes no lock and the visitors do not change the tree, so the polygons may be taken
** ahead of their visits). */
int32_t VisitSubtree(const OTVisit &w, const OTNode *n) {
  if (n->total <= GATHER_MOST) {
    Polygon *at[GATHER_MOST];
    if (GatherSideBySide(n, at))
      return VisitRun(w, at, n->total);
  }
  Gathered g;
  g.count = 0;
  return GatherSubtree(w, n, &g) && VisitGathered(w, &g);
}

void WalkBinParts(const OTVisit &w, uint32_t most, OTNode *n) {
  if (!n)
    return;
  if (w.boxTest && !w.boxTest(w.data, n->min, n->max))
    return;
  /* The walk comes after its layer's sort, whose split counted every subtree. */
  const uint32_t count = n->total;
  if (count <= most) {
    if (count && (!w.nodeTest || w.nodeTest(w.data, n->id))) {
      if (w.take)
        w.take(w.data, n, 1, count);
      else
        VisitSubtree(w, n);
    }
    return;
  }
  /* The children's boxes and counts are read next: their fetches overlap the list's visits. */
  for (int i = 0; i < 8; i++)
    if (const OTNode *c = n->child[i]) {
      __builtin_prefetch(c);
      __builtin_prefetch(&c->total);
    }
  if (n->list && (!w.nodeTest || w.nodeTest(w.data, n->id)) &&
      !(w.take ? w.take(w.data, n, 0, 0) : VisitList(w, n)))
    return;
  for (int i = 0; i < 8; i++)
    WalkBinParts(w, most, n->child[i]);
}

int32_t Enumerate(MeshOT *ot, uint32_t layers, const OTVisit &w, bool sort) {
  if (!ot || !w.visitor)
    return 0;
  /* walking is informational: several walks may set and clear it at once. */
  __atomic_store_n(&ot->walking, 1u, __ATOMIC_RELAXED);
  for (int32_t layer = 0; layer < 2; layer++) {
    if (!(layers & (1u << layer)))
      continue;
    if (sort)
      OTSortLayer(ot, layer);
    Ord *order = &ot->byOrder[layer];
    for (uint32_t i = 0; i < order->count; i++)
      OTWalkEntry(w, (OTEntry *)order->elements[i]);
  }
  __atomic_store_n(&ot->walking, 0u, __ATOMIC_RELAXED);
  return 1;
}

int32_t EnumerateBin(MeshOT *ot, uint32_t layers, MeshBin *bin, const OTVisit &w,
                     uint32_t most = 0) {
  if (!ot || (!w.visitor && !w.runs && !w.take))
    return 0;
  for (int32_t layer = 0; layer < 2; layer++) {
    if (!(layers & (1u << layer)))
      continue;
    OTSortLayer(ot, layer);
    if (OTEntry *e = OTEntryFindBin(ot, layer, bin)) {
      if (most)
        WalkBinParts(w, most, e->root);
      else
        WalkBinNode(w, e->root);
    }
  }
  return 1;
}

/* ---- Tests -------------------------------------------------------------------------------- */

int32_t OTTestBox(void *data, const float *min, const float *max) {
  const BBox *b = ((OTBoxVisit *)data)->box;
  for (int k = 0; k < 3; k++)
    if ((double)max[k] < b->minimum[k] || (double)min[k] > b->maximum[k])
      return 0;
  return 1;
}

/* The float box as doubles, widened by the shape's scale factors above 1. */
void ShapeBox(const OTShape *s, const float *min, const float *max, BBox *box) {
  memset(box, 0, sizeof *box);
  for (int k = 0; k < 3; k++)
    box->minimum[k] = min[k], box->maximum[k] = max[k];
  BBoxSetExtent(box);
  const double sc[3] = {s->scale.x, s->scale.y, s->scale.z};
  if (sc[0] == 1 && sc[1] == 1 && sc[2] == 1)
    return;
  for (int k = 0; k < 3; k++)
    if (fabs(sc[k]) > 1) {
      box->extent[k] *= fabs(sc[k]);
      box->minimum[k] = box->centre[k] - box->extent[k] / 2;
      box->maximum[k] = box->centre[k] + box->extent[k] / 2;
    }
}

int32_t OTTestRay(void *data, const float *min, const float *max) {
  OTShape *s = (OTShape *)data;
  BBox b;
  ShapeBox(s, min, max, &b);
  return BBoxRayIntersect(&b, &s->origin, &s->direction, NULL);
}

int32_t OTTestRaySegment(void *data, const float *min, const float *max) {
  OTShape *s = (OTShape *)data;
  BBox b;
  ShapeBox(s, min, max, &b);
  return BBoxRayIntersectTest(&b, &s->origin, &s->direction, s->nearT, s->farT);
}

int32_t OTTestLine(void *data, const float *min, const float *max) {
  OTShape *s = (OTShape *)data;
  BBox b;
  ShapeBox(s, min, max, &b);
  return BBoxLineIntersectTest(&b, &s->origin, &s->direction);
}

int32_t OTTestRayBatch(void *data, const float *min, const float *max) {
  OTShape *s = (OTShape *)data;
  BBox b;
  ShapeBox(s, min, max, &b);
  int32_t any = 0;
  for (int32_t i = 0; i < s->rayCount; i++) {
    MeshRayBatchRecord *r = &s->rays[i];
    int32_t on = (r->hitDistance > 0 &&
                  BBoxRayIntersectTest(&b, &r->origin, &r->direction, 0, r->hitDistance)) ||
                 BBoxRayIntersect(&b, &r->origin, &r->direction, NULL);
    r->active = on ? 1 : 0;
    any |= r->active;
  }
  return any;
}

double Norm(double x, double y, double z) { return sqrt(x * x + y * y + z * z); }

int32_t OTTestCone(void *data, const float *min, const float *max) {
  OTShape *s = (OTShape *)data;
  BBox b;
  ShapeBox(s, min, max, &b);
  if (BBoxRayIntersect(&b, &s->origin, &s->direction, NULL))
    return 1;
  Vector c = {b.centre[0], b.centre[1], b.centre[2]}, foot;
  double r = Norm(b.minimum[0] - c.x, b.minimum[1] - c.y, b.minimum[2] - c.z);
  double d = DistancePointLine(&c, &s->origin, &s->direction, &foot);
  double along = Norm(foot.x - s->origin.x, foot.y - s->origin.y, foot.z - s->origin.z);
  return !(d - r * M_SQRT2 - along * s->spread > 0 && d > 0);
}

int32_t OTTestCylinder(void *data, const float *min, const float *max) {
  OTShape *s = (OTShape *)data;
  BBox b;
  ShapeBox(s, min, max, &b);
  if (BBoxRayIntersect(&b, &s->origin, &s->direction, NULL))
    return 1;
  Vector c = {b.centre[0], b.centre[1], b.centre[2]};
  double d = DistancePointLine(&c, &s->origin, &s->direction, NULL);
  double e = BBoxMaxExtent(&b);
  return !(d - s->radius - e * 0.707 > 0 && d > 0);
}

/* A shape block: zero-filled, the scale's absolute values or (1, 1, 1). */
void ShapeInit(OTShape *s, const Vector *origin, const Vector *direction, const Vector *scale,
               void *user) {
  memset(s, 0, sizeof *s);
  if (origin)
    s->origin = *origin;
  if (direction)
    s->direction = *direction;
  s->scale.x = scale ? fabs(scale->x) : 1;
  s->scale.y = scale ? fabs(scale->y) : 1;
  s->scale.z = scale ? fabs(scale->z) : 1;
  s->user = user;
}

int32_t ShapeWalk(MeshOT *ot, uint32_t layers, OTShape *s, OTBoxTestFunc test,
                  OTVisitFunc visitor) {
  OTVisit w = {NULL, test, NULL, visitor, s, NULL, NULL};
  return Enumerate(ot, layers, w, true);
}

/* ---- Nearest-first walks ---------------------------------------------------------------- */

/* A ray set up for the box tests of one walk: origin, inverse direction, mode. */
struct RaySetup {
  const OTShape *s;
  double o[3], inv[3];
  int32_t flat[3]; /* the direction has no component on the axis */
  int32_t line, unit;
  double slack;    /* the margin boxes are widened by: relative to the largest coordinate */
};

/* The margin for boxes within root (a box of the mesh's size). */
double Slack(const OTShape *s, const float *min, const float *max) {
  double m = 0;
  const double sc[3] = {fabs(s->scale.x), fabs(s->scale.y), fabs(s->scale.z)};
  for (int k = 0; k < 3; k++) {
    double a = fabs((double)min[k]) * (sc[k] > 1 ? sc[k] : 1);
    double b = fabs((double)max[k]) * (sc[k] > 1 ? sc[k] : 1);
    m = fmax(m, fmax(a, b));
  }
  return 4e-6 * m + 1e-12;
}

RaySetup SetUp(const OTShape *s, int32_t line) {
  RaySetup r;
  r.s = s;
  r.line = line;
  r.unit = s->scale.x == 1 && s->scale.y == 1 && s->scale.z == 1;
  r.slack = 0;
  const double o[3] = {s->origin.x, s->origin.y, s->origin.z};
  const double d[3] = {s->direction.x, s->direction.y, s->direction.z};
  for (int k = 0; k < 3; k++) {
    r.o[k] = o[k];
    r.flat[k] = d[k] == 0;
    r.inv[k] = r.flat[k] ? 0 : 1 / d[k];
  }
  return r;
}

/*
** The part of the ray (line: of the line) inside the box, widened by a
** small relative margin so that a hit on a face of the box is never lost,
** clipped to [0, farT] (line: [-farT, farT]).  true with key the nearest
** |t| of that part; false when it is empty.
*/
bool RayPart(const RaySetup &r, const float *min, const float *max, double *key) {
  double lo3[3], hi3[3];
  if (r.unit) {
    for (int k = 0; k < 3; k++)
      lo3[k] = min[k], hi3[k] = max[k];
  } else {
    BBox b;
    ShapeBox(r.s, min, max, &b);
    for (int k = 0; k < 3; k++)
      lo3[k] = b.minimum[k], hi3[k] = b.maximum[k];
  }
  double lo = r.line ? -r.s->farT : 0.0, hi = r.s->farT;
  for (int k = 0; k < 3; k++) {
    double slack = r.slack > 0 ? r.slack : 2e-6 * (fabs(lo3[k]) + fabs(hi3[k])) + 1e-12;
    double mn = lo3[k] - slack, mx = hi3[k] + slack;
    if (r.flat[k]) {
      if (r.o[k] < mn || r.o[k] > mx)
        return false;
      continue;
    }
    double t0 = (mn - r.o[k]) * r.inv[k], t1 = (mx - r.o[k]) * r.inv[k];
    if (t0 > t1) {
      double x = t0;
      t0 = t1;
      t1 = x;
    }
    if (t0 > lo)
      lo = t0;
    if (t1 < hi)
      hi = t1;
    if (lo > hi)
      return false;
  }
  *key = lo <= 0 && hi >= 0 ? 0 : (fabs(lo) < fabs(hi) ? fabs(lo) : fabs(hi));
  return true;
}

struct Ordered {
  OTNode *node;
  double key;
};

/* Children that pass test, nearest (smallest key) first; their number. */
template <class KeyFn>
int32_t OrderChildren(OTNode *n, Ordered *out, KeyFn key) {
  int32_t count = 0;
  for (int i = 0; i < 8; i++) {
    OTNode *c = n->child[i];
    double k;
    if (!c || !key(c, &k))
      continue;
    int32_t j = count++;
    while (j > 0 && out[j - 1].key > k) {
      out[j] = out[j - 1];
      j--;
    }
    out[j] = {c, k};
  }
  return count;
}

void LoopFail(const char *where) {
  DBLprintf(1, "#[fail] <%s>:%d %s %s\n", "pvmath", __LINE__, where, "");
}

/* The walk below a node whose box passed (its children are tested once, when ordered). */
void WalkRayNearest(const RaySetup &r, OTVisitFunc visitor, OTNode *n) {
  double key;
  for (OTPolyEntry *pe = n->list; pe; pe = pe->next) {
    if (!RayPart(r, pe->min, pe->max, &key))
      continue;
    if (!visitor((void *)r.s, pe->polygon))
      return;
    if (pe->next == pe) {
      LoopFail("OTWalkRayNearest: loop in octree");
      break;
    }
  }
  Ordered kids[8];
  int32_t count =
      OrderChildren(n, kids, [&](OTNode *c, double *k) { return RayPart(r, c->min, c->max, k); });
  for (int32_t i = 0; i < count; i++)
    if (kids[i].key <= r.s->farT) /* else the cut moved in front of it meanwhile */
      WalkRayNearest(r, visitor, kids[i].node);
}

/* The distance queries' walk: their test on node and polygon boxes, children by box distance. */
struct PointWalk {
  MeshOT *owner;
  MeshQuery *query;
  PVDistBlock *block;
};

double BoxDistance(const float *min, const float *max, const Vector &p) {
  BBox b;
  memset(&b, 0, sizeof b);
  for (int k = 0; k < 3; k++)
    b.minimum[k] = min[k], b.maximum[k] = max[k];
  return BBoxDistanceToPoint(&b, &p);
}

void WalkPointNearest(const PointWalk &w, OTNode *n) {
  if (!n || !MeshDistNodeTest(w.block, n->min, n->max))
    return;
  MeshPointPositions *positions = (MeshPointPositions *)w.query->positions;
  for (OTPolyEntry *pe = n->list; pe; pe = pe->next) {
    Polygon *p = pe->polygon;
    float box[6];
    memcpy(box, pe->min, 3 * sizeof(float));
    memcpy(box + 3, pe->max, 3 * sizeof(float));
    if (p->type && p->type->bound && positions)
      ((PolyTypeBoundFunc)p->type->bound)(p, w.owner->mesh, positions, box);
    if (MeshDistNodeTest(w.block, box, box + 3) && !MeshDistVisitPolygon(w.block, p))
      return;
    if (pe->next == pe) {
      LoopFail("OTWalkEntryNearest: loop in octree");
      break;
    }
  }
  Ordered kids[8];
  const Vector &at = w.query->point;
  int32_t count = OrderChildren(n, kids, [&](OTNode *c, double *k) {
    *k = BoxDistance(c->min, c->max, at);
    return true;
  });
  for (int32_t i = 0; i < count; i++)
    WalkPointNearest(w, kids[i].node);
}

/* Every bin entry's root of the selected layers, each layer sorted first, in order of creation. */
template <class RootFn>
void EachRoot(MeshOT *tree, uint32_t layers, RootFn walk) {
  __atomic_store_n(&tree->walking, 1u, __ATOMIC_RELAXED);
  for (int32_t layer = 0; layer < 2; layer++) {
    if (!(layers & (1u << layer)))
      continue;
    OTSortLayer(tree, layer);
    Ord *order = &tree->byOrder[layer];
    for (uint32_t i = 0; i < order->count; i++)
      walk(((OTEntry *)order->elements[i])->root);
  }
  __atomic_store_n(&tree->walking, 0u, __ATOMIC_RELAXED);
}

}  // namespace

int32_t PVRayPart(const OTShape *shape, const float *min, const float *max, int32_t line,
                  double *key) {
  return RayPart(SetUp(shape, line), min, max, key) ? 1 : 0;
}

void PVOTShapeInit(OTShape *shape, const Vector *origin, const Vector *direction,
                   const Vector *scale, void *user) {
  ShapeInit(shape, origin, direction, scale, user);
  shape->farT = INFINITY;
}

/*
** PVOTEnumerateRayNearest: takes (record, layer mask, prepared shape, line
** flag, visitor); 1, 0 for a null record or visitor.  Raises what the sort
** or the visitor raise.
*/
int32_t PVOTEnumerateRayNearest(MeshOT *tree, uint32_t layers, OTShape *shape, int32_t line,
                                OTVisitFunc visitor) {
  if (!tree || !visitor || !shape)
    return 0;
  RaySetup r = SetUp(shape, line);
  EachRoot(tree, layers, [&](OTNode *root) {
    if (!root)
      return;
    r.slack = Slack(shape, root->min, root->max);
    double key;
    if (RayPart(r, root->min, root->max, &key))
      WalkRayNearest(r, visitor, root);
  });
  return 1;
}

/*
** MeshOTEnumeratePoint: takes (record, layer mask, point, test and visitor
** (not read), distance query); 1, 0 for a null record or query.  The
** walk's data is the query's {search box, query} block.  Raises what the
** sort, the bounds or the visitor raise.
*/
int32_t MeshOTEnumeratePoint(MeshOT *tree, uint32_t layers, const Vector *point,
                             OTBoxTestFunc test, OTVisitFunc visitor, MeshQuery *query) {
  (void)point, (void)test, (void)visitor;
  if (!tree || !query)
    return 0;
  PVDistBlock block = {&query->searchBox, query};
  PointWalk w = {tree, query, &block};
  EachRoot(tree, layers, [&](OTNode *root) { WalkPointNearest(w, root); });
  return 1;
}

/*
** The walks: each takes (record, layer mask, its shape's arguments,
** visitor, data) and returns 1, 0 for a null record or visitor (see the
** header).  Raise what the tests, the visitor or the sort raise.
*/
int32_t MeshOTEnumerate(MeshOT *tree, uint32_t layers, OTBinTestFunc binTest,
                        OTBoxTestFunc boxTest, OTVisitFunc visitor, void *data) {
  OTVisit w = {binTest, boxTest, NULL, visitor, data, NULL, NULL};
  return Enumerate(tree, layers, w, true);
}

int32_t MeshOTEnumerateFlat(MeshOT *tree, uint32_t layers, OTBinTestFunc binTest,
                            OTVisitFunc visitor, void *data) {
  OTVisit w = {binTest, NULL, NULL, visitor, data, NULL, NULL};
  return Enumerate(tree, layers, w, false);
}

int32_t MeshOTEnumerateMBin(MeshOT *tree, uint32_t layers, MeshBin *bin, OTVisitFunc visitor,
                            void *data) {
  OTVisit w = {NULL, NULL, NULL, visitor, data, NULL, NULL};
  return EnumerateBin(tree, layers, bin, w);
}

int32_t MeshOTEnumerateMBinCull(MeshOT *tree, uint32_t layers, MeshBin *bin,
                                OTBoxTestFunc boxTest, OTNodeTestFunc nodeTest,
                                OTVisitFunc visitor, void *data) {
  OTVisit w = {NULL, boxTest, nodeTest, visitor, data, NULL, NULL};
  return EnumerateBin(tree, layers, bin, w);
}

int32_t MeshOTEnumerateMBinParts(MeshOT *tree, uint32_t layers, MeshBin *bin, uint32_t most,
                                 OTBoxTestFunc boxTest, OTNodeTestFunc nodeTest,
                                 OTVisitFunc visitor, void *data) {
  OTVisit w = {NULL, boxTest, nodeTest, visitor, data, NULL, NULL};
  return EnumerateBin(tree, layers, bin, w, most);
}

int32_t MeshOTEnumerateMBinPartRuns(MeshOT *tree, uint32_t layers, MeshBin *bin, uint32_t most,
                                    OTBoxTestFunc boxTest, OTNodeTestFunc nodeTest,
                                    OTVisitRunFunc visitor, void *data) {
  OTVisit w = {NULL, boxTest, nodeTest, NULL, data, visitor, NULL};
  return EnumerateBin(tree, layers, bin, w, most);
}

int32_t MeshOTEnumerateMBinPartNodes(MeshOT *tree, uint32_t layers, MeshBin *bin, uint32_t most,
                                     OTBoxTestFunc boxTest, OTNodeTestFunc nodeTest,
                                     OTNodeTakeFunc take, void *data) {
  if (!take)
    return 0;
  OTVisit w = {NULL, boxTest, nodeTest, NULL, data, NULL, take};
  return EnumerateBin(tree, layers, bin, w, most);
}

int32_t MeshOTVisitNode(const OTNode *node, int32_t whole, OTVisitRunFunc visitor, void *data) {
  if (!node || !visitor)
    return 0;
  OTVisit w = {NULL, NULL, NULL, NULL, data, visitor, NULL};
  return whole ? VisitSubtree(w, node) : VisitList(w, node);
}

int32_t MeshOTEnumerateBBox(MeshOT *tree, uint32_t layers, const BBox *box, OTVisitFunc visitor,
                            void *data) {
  if (!box)
    return 0;
  OTBoxVisit v = {box, data};
  OTVisit w = {NULL, OTTestBox, NULL, visitor, &v, NULL, NULL};
  return Enumerate(tree, layers, w, true);
}

int32_t MeshOTEnumerateRay(MeshOT *tree, uint32_t layers, const Vector *origin,
                           const Vector *direction, const Vector *scale, OTVisitFunc visitor,
                           void *data) {
  if (!origin || !direction)
    return 0;
  OTShape s;
  ShapeInit(&s, origin, direction, scale, data);
  return ShapeWalk(tree, layers, &s, OTTestRay, visitor);
}

int32_t MeshOTEnumerateRayBatch(MeshOT *tree, uint32_t layers, MeshRayBatchRecord *rays,
                                int32_t rayCount, const Vector *scale, OTVisitFunc visitor,
                                void *data) {
  if (!rays || rayCount <= 0)
    return 0;
  OTShape s;
  ShapeInit(&s, NULL, NULL, scale, data);
  s.rays = rays;
  s.rayCount = rayCount;
  return ShapeWalk(tree, layers, &s, OTTestRayBatch, visitor);
}

int32_t MeshOTEnumerateRaySegment(MeshOT *tree, uint32_t layers, const Vector *origin,
                                  const Vector *direction, const Vector *scale, double nearT,
                                  double farT, OTVisitFunc visitor, void *data) {
  if (!origin || !direction)
    return 0;
  OTShape s;
  ShapeInit(&s, origin, direction, scale, data);
  s.nearT = nearT;
  s.farT = farT;
  return ShapeWalk(tree, layers, &s, OTTestRaySegment, visitor);
}

int32_t MeshOTEnumerateLine(MeshOT *tree, uint32_t layers, const Vector *point,
                            const Vector *direction, const Vector *scale, OTVisitFunc visitor,
                            void *data) {
  if (!point || !direction)
    return 0;
  OTShape s;
  ShapeInit(&s, point, direction, scale, data);
  return ShapeWalk(tree, layers, &s, OTTestLine, visitor);
}

int32_t MeshOTEnumerateCone(MeshOT *tree, uint32_t layers, const Vector *apex, const Vector *axis,
                            const Vector *scale, double angle, OTVisitFunc visitor, void *data) {
  if (!apex || !axis)
    return 0;
  OTShape s;
  ShapeInit(&s, apex, axis, scale, data);
  s.angle = angle;
  s.spread = sin(angle);
  return ShapeWalk(tree, layers, &s, OTTestCone, visitor);
}

int32_t MeshOTEnumerateCyl(MeshOT *tree, uint32_t layers, const Vector *origin,
                           const Vector *axis, const Vector *scale, double radius,
                           OTVisitFunc visitor, void *data) {
  if (!origin || !axis)
    return 0;
  OTShape s;
  ShapeInit(&s, origin, axis, scale, data);
  s.radius = radius;
  return ShapeWalk(tree, layers, &s, OTTestCylinder, visitor);
}

/* ---- Boxes -------------------------------------------------------------------------------- */

namespace {

void OTBoxUnion(BBox *out, int *first, const OTNode *root) {
  FVector lo = {root->min[0], root->min[1], root->min[2]};
  FVector hi = {root->max[0], root->max[1], root->max[2]};
  if (*first) {
    BBoxInitF(out, &lo);
    *first = 0;
  } else {
    BBoxExpandF(out, &lo);
  }
  BBoxExpandF(out, &hi);
}

void LayerBox(MeshOT *ot, BBox *out, uint32_t layers, MeshBin *bin, bool byBin) {
  int first = 1;
  memset(out, 0, sizeof *out);
  for (int32_t layer = 0; ot && layer < 2; layer++) {
    if (!(layers & (1u << layer)))
      continue;
    OTBoundsLayer(ot, layer);
    if (byBin) {
      if (OTEntry *e = OTEntryFindBin(ot, layer, bin))
        OTBoxUnion(out, &first, e->root);
    } else {
      for (uint32_t i = 0; i < ot->byOrder[layer].count; i++)
        OTBoxUnion(out, &first, ((OTEntry *)ot->byOrder[layer].elements[i])->root);
    }
  }
  if (first)
    memset(out, 0, sizeof *out);
  BBoxSetExtent(out);
}

}  // namespace

/* MeshBBValidate: takes (mesh); the record with the visible layer's root boxes valid, or null. */
MeshOT *MeshBBValidate(Mesh *mesh) {
  MeshOT *ot = (MeshOT *)MeshMetaValidate(gPVKinds.octtree, mesh);
  if (ot)
    OTBoundsLayer(ot, 1);
  return ot;
}

/* MeshBBValidateItem: takes (mesh, item); MeshBBValidate in the item's mesh-bin context. */
MeshOT *MeshBBValidateItem(Mesh *mesh, CineItem *item) {
  CineItem *was = MeshBinContext();
  MeshBinSetContext(item);
  MeshOT *ot = MeshBBValidate(mesh);
  MeshBinSetContext(was);
  return ot;
}

/* MeshBBGet: takes (record, polygon); its six floats, null without them. */
float *MeshBBGet(MeshOT *tree, Polygon *polygon) {
  if (!tree || !polygon)
    return NULL;
  OTPolyEntry *pe = (OTPolyEntry *)XtraFastGetDB(tree->polyXtra, polygon);
  return pe ? pe->min : NULL;
}

/* MeshBBGetBox: takes (record, polygon, out); the polygon's box (zero when it has none). */
void MeshBBGetBox(MeshOT *tree, Polygon *polygon, BBox *out) {
  float *f = MeshBBGet(tree, polygon);
  memset(out, 0, sizeof *out);
  if (!f)
    return;
  FVector lo = {f[0], f[1], f[2]}, hi = {f[3], f[4], f[5]};
  BBoxInitF(out, &lo);
  BBoxExpandF(out, &hi);
  BBoxSetExtent(out);
}

/* MeshBBGroupBox: takes (record, out, layer mask, bin or null); see the header. */
void MeshBBGroupBox(MeshOT *tree, BBox *out, uint32_t layers, MeshBin *bin) {
  LayerBox(tree, out, layers, bin, bin != NULL);
}

/* MeshOTLayerBox: the box of the selected layers, every bin. */
void MeshOTLayerBox(MeshOT *tree, BBox *out, uint32_t layers) {
  LayerBox(tree, out, layers, NULL, false);
}

/* MeshBBGroupSafeBox: takes (mesh, out); see the header. */
void MeshBBGroupSafeBox(Mesh *mesh, BBox *out) {
  MeshOT *ot = MeshMetaTestValid(gPVKinds.octtree, mesh)
                   ? (MeshOT *)MeshMetaRetrieve(gPVKinds.octtree, mesh, NULL)
                   : NULL;
  if (ot)
    LayerBox(ot, out, 2, NULL, false);
  else
    MeshGetBBox(mesh, 0, out);
}

namespace {

/* An entry's summary taken afresh from its polygons' boxes and types (under the lock). */
void TakeSummary(OTEntry *e) {
  const uint32_t gen = __atomic_load_n(&e->boxGen, __ATOMIC_ACQUIRE);
  uint32_t flags = OT_SUMMARY_TAKEN;
  float lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
  auto node = [&](auto &self, const OTNode *n) -> void {
    if (!n)
      return;
    for (const OTPolyEntry *pe = n->list; pe; pe = pe->next) {
      const PolyType *type = pe->polygon->type;
      if (type && (type->flags & POLYTYPE_CURVE))
        flags |= OT_SUMMARY_CURVES;
      if (type && type->code == POLYTYPE_SUBD_CODE)
        flags |= OT_SUMMARY_SUBD;
      if (type && type->bound) {
        for (int k = 0; k < 3; k++) {
          const bool first = !(flags & OT_SUMMARY_BOX);
          if (first || pe->min[k] < lo[k])
            lo[k] = pe->min[k];
          if (first || pe->max[k] > hi[k])
            hi[k] = pe->max[k];
        }
        flags |= OT_SUMMARY_BOX;
      }
      if (pe->next == pe)
        break;
    }
    for (int i = 0; i < 8; i++)
      self(self, n->child[i]);
  };
  node(node, e->root);
  memcpy(e->summaryMin, lo, sizeof lo);
  memcpy(e->summaryMax, hi, sizeof hi);
  e->summaryFlags = flags;
  e->summaryGen = gen;
}

}  // namespace

/*
** MeshBBBinSummary: takes (record, mesh, layer mask, bin, flags out, box
** out); see the header.  Takes the meta-data lock.  Raises what the
** position validation or the sort raise.
*/
int32_t MeshBBBinSummary(MeshOT *tree, Mesh *mesh, uint32_t layers, MeshBin *bin,
                         uint32_t *flags, BBox *box) {
  *flags = 0;
  memset(box, 0, sizeof *box);
  /* The entries' boxes are the mesh's own only for a record of that mesh, on its current
     positions; a deformed instance's boxes are taken again when its layer is bounded. */
  if (!tree || tree->mesh != mesh || MeshInstIsDeform(mesh) ||
      tree->positions != MeshPPValidate(mesh))
    return 0;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  /* As the walk it stands for: the layers' trees are built, so the first walk that culls by
     them finds them made. */
  for (int32_t layer = 0; layer < 2; layer++)
    if (layers & (1u << layer))
      OTSortLayer(tree, layer);
  PVLockArmed();
  uint32_t all = 0;
  int32_t first = 1;
  for (int32_t layer = 0; layer < 2; layer++) {
    OTEntry *e = (layers & (1u << layer)) ? OTEntryFindBin(tree, layer, bin) : NULL;
    if (!e || !e->polyCount)
      continue;
    if (!(e->summaryFlags & OT_SUMMARY_TAKEN) ||
        e->summaryGen != __atomic_load_n(&e->boxGen, __ATOMIC_ACQUIRE))
      TakeSummary(e);
    all |= e->summaryFlags;
    if (!(e->summaryFlags & OT_SUMMARY_BOX))
      continue;
    FVector lo = {e->summaryMin[0], e->summaryMin[1], e->summaryMin[2]};
    FVector hi = {e->summaryMax[0], e->summaryMax[1], e->summaryMax[2]};
    if (first) {
      BBoxInitF(box, &lo);
      first = 0;
    } else {
      BBoxExpandF(box, &lo);
    }
    BBoxExpandF(box, &hi);
  }
  CkptEnd();
  if (all & OT_SUMMARY_SUBD)
    return 0; /* a subdivision surface's bound follows its type settings as well */
  *flags = (all & OT_SUMMARY_TAKEN ? MESHBB_POLYGONS : 0u) |
           (all & OT_SUMMARY_CURVES ? MESHBB_CURVES : 0u) | (all & OT_SUMMARY_BOX ? MESHBB_BOX : 0u);
  return 1;
}
