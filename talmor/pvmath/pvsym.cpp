/*
** The symmetry map: for every point and polygon of a mesh its mirror
** counterpart across the symmetry plane (kind "symmetry", change mask 0x60,
** deleted by point and polygon changes), found first by position through a
** point octree, then, with the topological option, grown across the
** mesh's connectivity from pairs already made, so that a mesh deformed out
** of symmetry keeps its pairs.  Edges get their counterparts on demand.
** Beside the map: its own plane setters, mirror, projection and side tests,
** and the lookups under the global setting (SymVertex, SymPolygon,
** SymEdge), which bring the map in line with that setting first.
**
** The plane.  The map keeps the axis exactly as it was configured (axis)
** and its normalised copy (normal); the settings comparison, the mirror
** and the on-plane test all use the normalised copy, so that they agree on
** the one plane normal . x = offset whatever the length of the axis given.
**
** Threads.  A rebuild through the kind's validation runs under the
** meta-data lock; one started by MeshSymMapConfigure (from SymEdge,
** SymVertex, SymPolygon) runs on the calling thread.  Symmetry queries that
** may rebuild the map are made from one thread at a time.
*/
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <brevik/bbox.h>
#include <brevik/bboxops.h>
#include <brevik/ckpt.h>
#include <brevik/heap.h>
#include <brevik/matrix.h>
#include <brevik/octree.h>
#include <brevik/ord.h>
#include <brevik/umath.h>
#include <brevik/vector.h>
#include <brevik/xtra.h>

#include "mesh/meshint.h"
#include "pvmath/pvint.h"
#include "talmor/mesh.h"
#include "talmor/poly.h"
#include "talmor/pvmath.h"

namespace {

const uint32_t kVerx = MESH_CODE('V', 'E', 'R', 'X'), kPoly = MESH_CODE('P', 'O', 'L', 'Y');
const uintptr_t kHandled = 0x40;

/* The state of one rebuild: the map, the temporary handled slots, the interconnect. */
struct Build {
  MeshSymMap *map;
  Mesh *mesh;
  Xtra *pointHandled;
  Xtra *polygonHandled;
  MeshIC *ic;
  MeshIndexTable *index;
};

/* The calling thread's scratch of a transformed position. */
thread_local float tXfrmScratch[3];

inline int32_t Handled(Xtra *slot, void *item) { return XtraOptGetDB(slot, item) != NULL; }
inline void Handle(Xtra *slot, void *item) { XtraSet(slot, item, (void *)kHandled); }

inline Vertex *PartnerOf(MeshSymMap *map, Vertex *v) {
  return (Vertex *)XtraOptGetDB(map->pointPartners, v);
}
inline Polygon *PartnerOf(MeshSymMap *map, Polygon *p) {
  return (Polygon *)XtraOptGetDB(map->polygonPartners, p);
}
inline void Pair(MeshSymMap *map, Vertex *a, Vertex *b) {
  XtraSet(map->pointPartners, a, b);
  XtraSet(map->pointPartners, b, a);
}
inline void Pair(MeshSymMap *map, Polygon *a, Polygon *b) {
  XtraSet(map->polygonPartners, a, b);
  XtraSet(map->polygonPartners, b, a);
}

/* Whether two transforms agree in matrix and translation (within tolerance). */
int32_t TVXfrmSame(const TVXfrm *a, const TVXfrm *b) {
  return MatrixEqual(&a->matrix, &b->matrix, NULL) &&
         DVecEqual(&a->translation.x, &b->translation.x, 3);
}

inline uint32_t Flags(const Polygon *p) { return p->type ? p->type->flags : 0; }
inline int32_t Closed(const Polygon *p) { return (Flags(p) & POLYTYPE_SURFACE) != 0; }

/* The point's position in symmetry space (through the map's source and transform). */
void SymmetryPos(MeshSymMap *map, Mesh *mesh, Vertex *v, float *out) {
  if (map->useXfrm) {
    double d[3];
    VPosPosition(map->source, mesh, v, d);
    TVXfrmApply(&map->xfrm, d);
    for (int k = 0; k < 3; k++)
      tXfrmScratch[k] = (float)d[k];
    memcpy(out, tXfrmScratch, sizeof tXfrmScratch);
    return;
  }
  VPosPositionF(map->source, mesh, v, out);
}

/* normal . p, in double precision. */
inline double Height(const MeshSymMap *map, const float *p) {
  if (map->axisIndex >= 0)
    return p[map->axisIndex];
  return (double)map->normal[0] * p[0] + (double)map->normal[1] * p[1] +
         (double)map->normal[2] * p[2];
}

/* The side of the plane: 1 above, -1 below, 0 on it (FCompare of normal . p with the offset). */
inline int32_t Side(const MeshSymMap *map, const float *p) {
  return FCompare((float)Height(map, p), map->offset);
}

/*
** The mirror of p (k = 2) or its projection on the plane (k = 1); p itself
** while the map is inactive.  p and out may be one array.
*/
void Reflect(const MeshSymMap *map, const float *p, float *out, int32_t k) {
  float q[3] = {p[0], p[1], p[2]};
  memcpy(out, q, sizeof q);
  if (!map->active)
    return;
  if (map->axisIndex >= 0) {
    out[map->axisIndex] = k == 2 ? 2.0f * map->offset - q[map->axisIndex] : map->offset;
    return;
  }
  double t = -k * (Height(map, q) - map->offset);
  for (int c = 0; c < 3; c++)
    out[c] = (float)(q[c] + t * map->normal[c]);
}

inline void Mirror(const MeshSymMap *map, const float *p, float *out) { Reflect(map, p, out, 2); }

/* Whether a and b lie within 10 DTolerance of the larger coordinate magnitude, on every axis. */
int32_t Near(const float *a, const float *b) {
  double m = 0;
  for (int k = 0; k < 3; k++)
    m = fmax(m, fmax(fabs(a[k]), fabs(b[k])));
  double tol = 10.0 * DTolerance(m);
  for (int k = 0; k < 3; k++) {
    double d = (double)a[k] - b[k];
    if (!(d > -tol && d < tol))
      return 0;
  }
  return 1;
}

/* A position folded onto the positive side (mirrored when it lies below the plane). */
void Fold(const MeshSymMap *map, const float *p, float *out) {
  if (Side(map, p) == -1)
    Mirror(map, p, out);
  else
    memcpy(out, p, 3 * sizeof(float));
}

/* The scan state of one point's mirror. */
struct Scan {
  Build *b;
  Vertex *point;
  Vertex *chosen;
  float mirror[3];
};

/* Whether every folded neighbour of a lies near a folded neighbour of c, their counts equal. */
int32_t SameNeighbourhood(Build *b, Vertex *a, Vertex *c) {
  uint32_t na = 0, nc = 0;
  Vertex **la = MeshICVertexList(b->ic, a, &na);
  Vertex **lc = MeshICVertexList(b->ic, c, &nc);
  if (na != nc)
    return 0;
  for (uint32_t i = 0; i < na; i++) {
    float pa[3], fa[3];
    SymmetryPos(b->map, b->mesh, la[i], pa);
    Fold(b->map, pa, fa);
    int32_t met = 0;
    for (uint32_t j = 0; j < nc && !met; j++) {
      float pc[3], fc[3];
      SymmetryPos(b->map, b->mesh, lc[j], pc);
      Fold(b->map, pc, fc);
      met = Near(fa, fc);
    }
    if (!met)
      return 0;
  }
  return 1;
}

/*
** The candidate test of the octree scan: an unhandled point other than the
** one matched, of the same hidden mark, near the mirror.  The first becomes
** the choice; a later one replaces it only with a matching neighbourhood,
** which ends the scan.
*/
int Candidate(void *user, const FVector *position, void *data) {
  Scan *s = (Scan *)user;
  Vertex *q = (Vertex *)data;
  if (q == s->point || Handled(s->b->pointHandled, q) ||
      ((q->hdr.marks ^ s->point->hdr.marks) & 0x8000))
    return 0;
  if (!Near(s->mirror, &position->x))
    return 0;
  if (!s->chosen) {
    s->chosen = q;
    return 0;
  }
  if (SameNeighbourhood(s->b, s->point, q)) {
    s->chosen = q;
    return 1;
  }
  return 0;
}

void DestroyOctreeArm(void *data) {
  MeshSymMap *map = (MeshSymMap *)data;
  OctreeDestroy(map->octree);
  map->octree = NULL;
}

void FreeSlotArm(void *slot) { XtraFree((Xtra *)slot); }

/* The positional pairing of points, then of polygons over the paired points. */
void PairByPosition(Build *b) {
  MeshSymMap *map = b->map;
  MeshIndexTable *t = b->index;
  map->octree = OctreeCreate(8, NULL);
  CkptArm1(1, DestroyOctreeArm, map);
  for (uint32_t i = 0; i < t->pointCount; i++) {
    Vertex *v = t->pointList[i];
    float p[3];
    SymmetryPos(map, b->mesh, v, p);
    if (!Handled(b->pointHandled, v)) {
      XtraSet(map->pointPartners, v, NULL);
      if (!map->active || Side(map, p) == 0)
        Handle(b->pointHandled, v);
    }
    FVector f = {p[0], p[1], p[2]};
    OctreeAddPoint(map->octree, &f, v);
  }
  for (uint32_t i = 0; i < t->pointCount; i++) {
    Vertex *v = t->pointList[i];
    if (Handled(b->pointHandled, v))
      continue;
    Scan s = {b, v, NULL, {0, 0, 0}};
    float p[3];
    SymmetryPos(map, b->mesh, v, p);
    Mirror(map, p, s.mirror);
    FVector m = {s.mirror[0], s.mirror[1], s.mirror[2]};
    BBox box;
    BBoxInitF(&box, &m);
    BBoxInflate(&box, 10.0 * VToleranceF(&m));
    double range[6] = {box.minimum[0], box.minimum[1], box.minimum[2],
                       box.maximum[0], box.maximum[1], box.maximum[2]};
    OctreeScanBBox(map->octree, range, Candidate, &s);
    if (s.chosen) {
      Pair(map, v, s.chosen);
      Handle(b->pointHandled, v);
      Handle(b->pointHandled, s.chosen);
    }
  }
  OctreeDestroy(map->octree);
  map->octree = NULL;

  for (uint32_t i = 0; i < t->polygonCount; i++) {
    Polygon *F = t->polygonList[i];
    if (Handled(b->polygonHandled, F))
      continue;
    XtraSet(map->polygonPartners, F, NULL);
    uint32_t n = F->vertexCount, first = n;
    int32_t all = 1;
    for (uint32_t k = 0; k < n; k++) {
      all &= Handled(b->pointHandled, F->vertices[k]);
      if (first == n && PartnerOf(map, F->vertices[k]))
        first = k;
    }
    if (!all || first == n)
      continue;
    Vertex *S = PartnerOf(map, F->vertices[first]);
    uint32_t count = 0;
    Polygon **around = MeshICPolygonList(b->ic, S, &count);
    for (uint32_t g = 0; g < count; g++) {
      Polygon *G = around[g];
      if (G->vertexCount != n || G->type != F->type)
        continue;
      uint32_t j = 0;
      while (j < n && G->vertices[j] != S)
        j++;
      int32_t match = j < n;
      for (uint32_t k = 0; k < n && match; k++) {
        Vertex *f = F->vertices[(first + k) % n];
        Vertex *want = PartnerOf(map, f);
        if (!want)
          want = f;
        uint32_t at = Closed(F) ? (j + n - k % n) % n : (j + k) % n;
        match = G->vertices[at] == want;
      }
      if (match) {
        Pair(map, F, G);
        Handle(b->polygonHandled, F);
        Handle(b->polygonHandled, G);
        break;
      }
    }
  }
}

}  // namespace

extern "C" {

/*
** PolygonPointAfterEdge: takes (polygon, a, b); the point two places from a
** on b's side (after a when b follows a, before it when b precedes it), or
** null when a and b are not consecutive in the polygon.
*/
Vertex *PolygonPointAfterEdge(Polygon *polygon, Vertex *a, Vertex *b) {
  uint32_t n = polygon ? polygon->vertexCount : 0;
  for (uint32_t i = 0; i < n; i++) {
    if (polygon->vertices[i] != a)
      continue;
    if (polygon->vertices[(i + 1) % n] == b)
      return polygon->vertices[(i + 2) % n];
    if (polygon->vertices[(i + n - 1) % n] == b)
      return polygon->vertices[(i + 2 * n - 2) % n];
  }
  return NULL;
}

/*
** SymmetryTopoPairPolygons: takes (map, polygon h with edge (p, q), polygon
** k with edge (p2, q2)); pairs their points walking away from the edges
** from p and p2 (the k-th point of one walk with the k-th of the other, for
** the points off the edge), then the two polygons.  Polygons of different
** point counts, or edges not held, change nothing.
*/
void SymmetryTopoPairPolygons(MeshSymMap *map, Polygon *h, Vertex *p, Vertex *q, Polygon *k,
                              Vertex *p2, Vertex *q2) {
  uint32_t n = h->vertexCount;
  if (k->vertexCount != n)
    return;
  int32_t ih = -1, ik = -1, dh = 0, dk = 0;
  for (uint32_t i = 0; i < n && ih < 0; i++)
    if (h->vertices[i] == p) {
      if (h->vertices[(i + 1) % n] == q)
        ih = (int32_t)i, dh = 1;
      else if (h->vertices[(i + n - 1) % n] == q)
        ih = (int32_t)i, dh = -1;
    }
  for (uint32_t i = 0; i < n && ik < 0; i++)
    if (k->vertices[i] == p2) {
      if (k->vertices[(i + 1) % n] == q2)
        ik = (int32_t)i, dk = 1;
      else if (k->vertices[(i + n - 1) % n] == q2)
        ik = (int32_t)i, dk = -1;
    }
  if (ih < 0 || ik < 0)
    return;
  for (uint32_t s = 2; s < n; s++) {
    Vertex *a = h->vertices[(uint32_t)(ih + dh * (int32_t)s + 2 * (int32_t)n) % n];
    Vertex *c = k->vertices[(uint32_t)(ik + dk * (int32_t)s + 2 * (int32_t)n) % n];
    if (a == c)
      XtraSet(map->pointPartners, a, NULL);
    else
      Pair(map, a, c);
  }
  Pair(map, h, k);
}

/*
** SymmetryTopoFindSeamMap: takes (map, mesh); the first edge-pick map
** ('EPCK') whose public name begins with "topological symmetry" and ends
** with the letter of the map's axis (x, y or z, either case), or null
** (always for an axis that is no unit axis).
*/
VMap *SymmetryTopoFindSeamMap(MeshSymMap *map, Mesh *mesh) {
  if (map->axisIndex < 0 || map->axisIndex > 2)
    return NULL;
  const char lower = (char)('x' + map->axisIndex), upper = (char)('X' + map->axisIndex);
  static const char kPrefix[] = "topological symmetry";
  for (int32_t i = 0;; i++) {
    VMap *m = VMapByIndex(mesh, MESH_CODE('E', 'P', 'C', 'K'), i);
    if (!m)
      return NULL;
    const char *name = VMapPublicName(m);
    size_t len = name ? strlen(name) : 0;
    if (len >= sizeof kPrefix - 1 && !strncmp(name, kPrefix, sizeof kPrefix - 1) &&
        (name[len - 1] == lower || name[len - 1] == upper))
      return m;
  }
}

}  // extern "C"

namespace {

/* The topological build's state. */
struct Topo {
  Build *b;
  MeshEdgeTable *table;
  VMap *seam;
  Ord stack; /* pairs of polygons, two entries each */
};

inline int32_t Seamed(Topo *t, MeshEdge *e) {
  return t->seam && VMapEdgeEval(t->seam, e->a, e->b) != NULL;
}

/* An unpaired closed polygon of 3 points or more other than p on an edge of p, or 0. */
int32_t BordersUnpaired(Topo *t, Polygon *p) {
  MeshSymMap *map = t->b->map;
  uint32_t n = p->vertexCount;
  for (uint32_t i = 0; i < n; i++) {
    MeshEdge *e = MeshGetEdge(t->b->mesh, t->table, p->vertices[i], p->vertices[(i + 1) % n]);
    if (!e)
      continue;
    uint32_t c = MeshEdgePolyCount(t->b->mesh, e);
    for (uint32_t k = 0; k < c; k++) {
      Polygon *h = MeshEdgePolyByIndex(t->b->mesh, e, (int32_t)k);
      if (h != p && Closed(h) && h->vertexCount >= 3 && !PartnerOf(map, h))
        return 1;
    }
  }
  return 0;
}

void Push(Topo *t, Polygon *f, Polygon *g) {
  OrdAppend(&t->stack, f);
  OrdAppend(&t->stack, g);
}

/* A seed pair pushed on the stack, or 0 when none is left. */
int32_t Seed(Topo *t) {
  Build *b = t->b;
  MeshSymMap *map = b->map;
  if (!t->seam) {
    for (uint32_t i = 0; i < b->index->polygonCount; i++) {
      Polygon *F = b->index->polygonList[i];
      Polygon *G = PartnerOf(map, F);
      if (!G || F->vertexCount < 3 || !Closed(F) || Handled(b->polygonHandled, F) ||
          Handled(b->polygonHandled, G) || !BordersUnpaired(t, F))
        continue;
      Handle(b->polygonHandled, F);
      Handle(b->polygonHandled, G);
      Push(t, F, G);
      return 1;
    }
  }
  MeshEdgeIndexTable *edges = MeshEdgeIndexValidate(b->mesh);
  uint32_t E = MeshGetEdgeIndexCount(b->mesh, edges);
  for (uint32_t i = 0; i < E; i++) {
    MeshEdge *e = MeshGetEdgeByIndex(b->mesh, edges, i);
    if (!e || MeshEdgePolyCount(b->mesh, e) != 2)
      continue;
    Polygon *F = MeshEdgePolyByIndex(b->mesh, e, 0), *G = MeshEdgePolyByIndex(b->mesh, e, 1);
    if (F->vertexCount != G->vertexCount || !Closed(F) || !Closed(G) ||
        Handled(b->polygonHandled, F) || Handled(b->polygonHandled, G) || PartnerOf(map, F) ||
        PartnerOf(map, G))
      continue;
    if (t->seam) {
      if (!Seamed(t, e))
        continue;
    } else {
      float pa[3], pb[3];
      SymmetryPos(map, b->mesh, e->a, pa);
      SymmetryPos(map, b->mesh, e->b, pb);
      if (Side(map, pa) != 0 || Side(map, pb) != 0)
        continue;
    }
    SymmetryTopoPairPolygons(map, F, e->a, e->b, G, e->a, e->b);
    Handle(b->polygonHandled, F);
    Handle(b->polygonHandled, G);
    Push(t, F, G);
    return 1;
  }
  return 0;
}

/* Pairs the unpaired polygons across F's edges with those across G's mirrored edges. */
void Propagate(Topo *t, Polygon *F, Polygon *G) {
  Build *b = t->b;
  MeshSymMap *map = b->map;
  uint32_t n = F->vertexCount;
  for (uint32_t i = 0; i < n; i++) {
    Vertex *p = F->vertices[i], *q = F->vertices[(i + 1) % n];
    MeshEdge *e = MeshGetEdge(b->mesh, t->table, p, q);
    if (!e)
      continue;
    int32_t self = !t->seam || Seamed(t, e);
    uint32_t c = MeshEdgePolyCount(b->mesh, e);
    Polygon *others[2] = {NULL, NULL};
    uint32_t m = 0;
    for (uint32_t k = 0; k < c && m < 2; k++) {
      Polygon *h = MeshEdgePolyByIndex(b->mesh, e, (int32_t)k);
      if (h != F)
        others[m++] = h;
    }
    for (uint32_t k = 0; k < m; k++) {
      Polygon *H = others[k];
      if (PartnerOf(map, H))
        continue;
      Vertex *p2 = PartnerOf(map, p), *q2 = PartnerOf(map, q);
      if ((!p2 || !q2) && !self)
        continue;
      if (!p2)
        p2 = p;
      if (!q2)
        q2 = q;
      MeshEdge *e2 = MeshGetEdge(b->mesh, t->table, p2, q2);
      if (!e2)
        continue;
      Polygon *K = NULL;
      uint32_t c2 = MeshEdgePolyCount(b->mesh, e2);
      for (uint32_t j = 0; j < c2 && !K; j++) {
        Polygon *g = MeshEdgePolyByIndex(b->mesh, e2, (int32_t)j);
        if (g != G)
          K = g;
      }
      if (!K || K->vertexCount != H->vertexCount)
        continue;
      SymmetryTopoPairPolygons(map, H, p, q, K, p2, q2);
      if (!Handled(b->polygonHandled, H) && !Handled(b->polygonHandled, K) &&
          BordersUnpaired(t, H)) {
        Handle(b->polygonHandled, H);
        Handle(b->polygonHandled, K);
        Push(t, H, K);
      }
    }
  }
}

void FreeOrdArm(void *ord) { OrdFree((Ord *)ord); }

}  // namespace

extern "C" {

/*
** SymmetryTopoBuild: takes (map, build state); grows pairs across the
** mesh's connectivity: from frontier pairs (a paired closed polygon beside
** an unpaired one) and from seed edges (two unpaired closed polygons of one
** size across an edge on the plane, or across an edge of the seam map),
** pairing each unpaired polygon beyond an edge of a pair with the polygon
** beyond the mirrored edge.  Raises 0x80000002.
*/
void SymmetryTopoBuild(MeshSymMap *map, void *state) {
  Build *b = (Build *)state;
  Topo t = {b, NULL, NULL, {NULL, 0, 0}};
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, FreeOrdArm, &t.stack);
  XtraClear(b->polygonHandled);
  t.table = MeshEdgesAllocate(b->mesh);
  if (map->selectionSet)
    t.seam = SymmetryTopoFindSeamMap(map, b->mesh);
  while (Seed(&t))
    while (t.stack.count >= 2) {
      Polygon *G = (Polygon *)OrdPop(&t.stack);
      Polygon *F = (Polygon *)OrdPop(&t.stack);
      Propagate(&t, F, G);
    }
  CkptEnd();
}

/* The kind's create callback: a map of the defaults (active, plane x = 0). */
void *PVSymmetryCreate(Mesh *mesh) {
  MeshSymMap *volatile made = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  MeshSymMap *map = (MeshSymMap *)StdAlloc(sizeof(MeshSymMap));
  memset(map, 0, sizeof *map);
  CkptArm2PS(0, [](void *p, size_t n) { FreeHeap(p, n); }, map, sizeof *map);
  map->active = 1;
  map->axis[0] = map->normal[0] = 1.0f;
  map->mesh = mesh;
  map->pointPartners = XtraAlloc((int32_t)kVerx, MeshInstRoot(mesh), 0, NULL, NULL);
  CkptArm1(0, FreeSlotArm, map->pointPartners);
  map->polygonPartners = XtraAlloc((int32_t)kPoly, MeshInstRoot(mesh), 0, NULL, NULL);
  CkptArm1(0, FreeSlotArm, map->polygonPartners);
  map->source = VPosCreate();
  TVXfrmIdentity(&map->xfrm);
  made = map;
  CkptEnd();
  return made;
}

/* Releases the map's ordered arrays and their list. */
void PVSymmetryFreeLists(MeshSymMap *map) {
  for (uint32_t i = 0; i < map->listCount; i++)
    OrdFree(&map->lists[i]);
  if (map->lists)
    FreeHeap(map->lists, map->listCount * sizeof(Ord));
  map->lists = NULL;
  map->listCount = 0;
}

/* The kind's free callback. */
void PVSymmetryFree(void *data) {
  MeshSymMap *map = (MeshSymMap *)data;
  if (!map)
    return;
  PVSymmetryFreeLists(map);
  XtraFree(map->pointPartners);
  XtraFree(map->polygonPartners);
  VPosDestroy(map->source);
  FreeHeap(map, sizeof *map);
}

/*
** MeshSymMapRebuild: takes (map, mesh, change bits); the kind's validate
** callback.  Pairs the points by position (unless both the topological
** and the selection-set options are set, which clear all partners
** instead), then the polygons over paired points, then grows the pairs
** topologically when that option is set.  Returns 1; 0 when its frame
** reports a failure (the temporary slots and the octree are released, the
** partners made so far stay).
*/
int32_t MeshSymMapRebuild(void *data, Mesh *mesh, uint32_t) {
  MeshSymMap *map = (MeshSymMap *)data;
  if (!map || !mesh)
    return 0;
  if (CKPT_BEGIN()) {
    KxResult code;
    CkptSuckCode(&code);
    return 0;
  }
  map->rebuilds++;
  Build b = {map, mesh, NULL, NULL, NULL, NULL};
  b.pointHandled = XtraAlloc((int32_t)kVerx, MeshInstRoot(mesh), 0, NULL, NULL);
  CkptArm1(1, FreeSlotArm, b.pointHandled);
  b.polygonHandled = XtraAlloc((int32_t)kPoly, MeshInstRoot(mesh), 0, NULL, NULL);
  CkptArm1(1, FreeSlotArm, b.polygonHandled);
  b.ic = MeshICValidate(mesh);
  b.index = MeshIndexValidate(mesh);
  if (!(map->topological && map->selectionSet)) {
    PairByPosition(&b);
  } else {
    PVSymmetryFreeLists(map);
    XtraClear(map->pointPartners);
    XtraClear(map->polygonPartners);
  }
  if (map->topological)
    SymmetryTopoBuild(map, &b);
  CkptEnd();
  return 1;
}

}  // extern "C"

const MeshMetaCallbacks kPVSymmetry = {PVSymmetryCreate, PVSymmetryFree, MeshSymMapRebuild, NULL,
                                       0};

extern "C" {

/* MeshSMValidate: the mesh's symmetry map, validated (raises 0x80000002; null for no mesh). */
MeshSymMap *MeshSMValidate(Mesh *mesh) {
  return mesh ? (MeshSymMap *)MeshMetaValidate(gPVKinds.symmetry, mesh) : NULL;
}

/*
** MeshSymMapConfigure: takes (map, axis, plane offset, transform or null,
** topological, selection-set); stores the settings and rebuilds the map
** when any differs from the map's: the offset, the two options, the
** normalised axis, or the transform (its matrix and vector; null and the
** identity both mean none).  The axis is kept as given, also when only its
** length changed (the plane is the same: no rebuild); the axis index says
** which unit axis it equals (-1 for none).  Raises 0x80000002.
*/
void MeshSymMapConfigure(MeshSymMap *map, const float *axis, float offset, const TVXfrm *xfrm,
                         uint32_t topological, uint32_t selectionSet) {
  if (!map || !axis)
    return;
  map->stamp = 0;
  FVector n = {axis[0], axis[1], axis[2]};
  VNormalizeF(&n);
  int32_t useXfrm = xfrm && !TVXfrmIsIdentity(xfrm);
  int32_t same = map->offset == offset && map->topological == topological &&
                 map->selectionSet == selectionSet && FVecEqual(map->normal, &n.x, 3) &&
                 (map->useXfrm ? useXfrm && TVXfrmSame(&map->xfrm, xfrm) : !useXfrm);
  static const float kUnit[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  map->axisIndex = -1;
  for (int32_t k = 0; k < 3 && map->axisIndex < 0; k++)
    if (FVecEqual(axis, kUnit[k], 3))
      map->axisIndex = k;
  memcpy(map->axis, axis, sizeof map->axis);
  if (same)
    return;
  memcpy(map->normal, &n.x, sizeof map->normal);
  map->offset = offset;
  map->topological = topological;
  map->selectionSet = selectionSet;
  if (useXfrm) {
    map->xfrm = *xfrm;
    map->useXfrm = 1;
  } else {
    TVXfrmIdentity(&map->xfrm);
    map->useXfrm = 0;
  }
  MeshSymMapRebuild(map, map->mesh, 3);
}

/*
** MeshSymEdge: takes (map, mesh, edge); the edge between the partners of
** the edge's points (a point without one standing for itself) when both
** exist in the mesh and are joined by a polygon edge, its record made when
** missing; null when the map is inactive or neither point has a partner.
** Raises 0x80000002.
*/
MeshEdge *MeshSymEdge(MeshSymMap *map, Mesh *mesh, MeshEdge *edge) {
  if (!map || !mesh || !edge || !map->active)
    return NULL;
  Vertex *a = PartnerOf(map, edge->a), *b = PartnerOf(map, edge->b);
  if (!a && !b)
    return NULL;
  if (!a)
    a = edge->a;
  if (!b)
    b = edge->b;
  if (!MeshVrtCheck(mesh, a) || !MeshVrtCheck(mesh, b))
    return NULL;
  return MeshGetEdge(mesh, MeshEdgesValidate(mesh), a, b);
}

/*
** The mesh's map brought in line with the global symmetry setting, or null
** while the setting is not active: validated, configured (the work-plane
** transform only with the work-plane option on) unless it was configured
** from the setting as it stands, its active flag copied.  Raises
** 0x80000002 into the caller's frame.
*/
MeshSymMap *PVSymmetryCurrent(Mesh *mesh) {
  uint32_t active = SymActive();
  if (!active || !mesh)
    return NULL;
  MeshSymMap *map = MeshSMValidate(mesh);
  if (!map)
    return NULL;
  uint64_t stamp = PVSymmetryStamp();
  if (__builtin_expect(map->stamp != stamp, 0)) {
    SymmetryState s;
    SymmetryGlobalGet(&s);
    float axis[3] = {(float)s.axis.x, (float)s.axis.y, (float)s.axis.z};
    MeshSymMapConfigure(map, axis, s.offset, s.useWorkPlane ? &s.xfrm : NULL, s.topology,
                        s.useSelSets);
    map->stamp = stamp;
  }
  map->active = active;
  return map;
}

/* SymEdge: the mirror edge under the global setting, or null (at once while it is off). */
MeshEdge *SymEdge(Mesh *mesh, MeshEdge *edge) {
  if (!edge)
    return NULL;
  MeshSymMap *map = PVSymmetryCurrent(mesh);
  return map ? MeshSymEdge(map, mesh, edge) : NULL;
}

/*
** SymVertex / SymPolygon: takes (mesh, point / polygon); the counterpart
** under the global setting, or null: at once, the mesh's map not made,
** while the setting is off; else from the mesh's map, validated and
** brought in line with the setting first.  Raises 0x80000002.
*/
Vertex *SymVertex(Mesh *mesh, Vertex *point) {
  if (!point)
    return NULL;
  MeshSymMap *map = PVSymmetryCurrent(mesh);
  return map ? MeshSymVertex(map, point) : NULL;
}

Polygon *SymPolygon(Mesh *mesh, Polygon *polygon) {
  if (!polygon)
    return NULL;
  MeshSymMap *map = PVSymmetryCurrent(mesh);
  return map ? MeshSymPolygon(map, polygon) : NULL;
}

/*
** SymVertexOnCenter: takes (mesh, point); 1 when the symmetry is on and the
** point's stored position (the mesh's position map, no work-plane frame)
** lies on the global plane; else 0 (also for a point without a position).
*/
int32_t SymVertexOnCenter(Mesh *mesh, Vertex *point) {
  if (!SymActive() || !mesh || !point)
    return 0;
  const float *p = MeshVertexPosV(mesh, point);
  if (!p)
    return 0;
  FVector f = {p[0], p[1], p[2]};
  return SymTestSideF(&f, 0) == 0;
}

/* ---- One map's plane and counterparts ------------------------------------------------- */

/* MeshSymSetActive / MeshSymGetActive: the map's on word (setting it rebuilds nothing). */
void MeshSymSetActive(MeshSymMap *map, uint32_t on) {
  if (map)
    map->active = on;
}

uint32_t MeshSymGetActive(MeshSymMap *map) { return map ? map->active : 0; }

/*
** MeshSymSetAxis: takes (map, axis, offset, transform or null); the map's
** plane and transform set as MeshSymMapConfigure sets them, with the map's
** own matching options: rebuilt when the offset, the normalised axis or the
** transform differ (the identity standing for none).  Raises 0x80000002.
*/
void MeshSymSetAxis(MeshSymMap *map, const float *axis, float offset, const TVXfrm *xfrm) {
  if (map)
    MeshSymMapConfigure(map, axis, offset, xfrm, map->topological, map->selectionSet);
}

/* MeshSymSetAxisByIndex: MeshSymSetAxis with the unit axis of index 0 to 2 (another changes nothing). */
void MeshSymSetAxisByIndex(MeshSymMap *map, int32_t index, float offset, const TVXfrm *xfrm) {
  static const float kUnit[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  if (index >= 0 && index <= 2)
    MeshSymSetAxis(map, kUnit[index], offset, xfrm);
}

/*
** MeshSymSetAxisByPlane: takes (map, p0, p1, plane axis 0 to 2, transform
** or null); MeshSymSetAxis with the plane holding the line p0 -> p1 and the
** plane axis's direction.  A zero-length line, a line along the plane axis
** or another plane axis changes nothing.  Raises 0x80000002.
*/
void MeshSymSetAxisByPlane(MeshSymMap *map, const float *p0, const float *p1, int32_t planeAxis,
                           const TVXfrm *xfrm) {
  float n[3], offset;
  if (map && PVSymPlaneFromLine(p0, p1, planeAxis, n, &offset))
    MeshSymSetAxis(map, n, offset, xfrm);
}

}  // extern "C"

namespace {

/*
** The double forms of the map's mirror (k = 2) and projection (k = 1):
** the side from p rounded to floats; along a unit axis the coordinate
** becomes 2 offset - p (2 offset in floats) or offset; else p moves along
** the normal by t = -k (n . p - offset), n . p in doubles, t and each
** t n_c in floats.
*/
int32_t MapReflectD(MeshSymMap *map, const Vector *p, Vector *out, int32_t k) {
  if (!map || !p || !out)
    return 0;
  double q[3] = {p->x, p->y, p->z};
  *out = *p;
  if (!map->active)
    return 0;
  float f[3] = {(float)q[0], (float)q[1], (float)q[2]};
  int32_t side = Side(map, f);
  if (!side)
    return 0;
  double *o = &out->x;
  if (map->axisIndex >= 0) {
    int32_t i = map->axisIndex;
    o[i] = k == 2 ? (double)(2.0f * map->offset) - q[i] : (double)map->offset;
    return side;
  }
  double h = map->normal[0] * q[0] + map->normal[1] * q[1] + map->normal[2] * q[2];
  float t = (float)(-k * (h - map->offset));
  for (int c = 0; c < 3; c++)
    o[c] = q[c] + (double)(t * map->normal[c]);
  return side;
}

int32_t MapReflectF(MeshSymMap *map, const FVector *p, FVector *out, int32_t k) {
  if (!map || !p || !out)
    return 0;
  float q[3] = {p->x, p->y, p->z};
  *out = *p;
  if (!map->active)
    return 0;
  int32_t side = Side(map, q);
  if (side)
    Reflect(map, q, &out->x, k);
  return side;
}

}  // namespace

extern "C" {

/*
** MeshSymPosition / MeshSymPositionF / MeshSymCenter / MeshSymCenterF:
** takes (map, p, out); out = the mirror of p across the map's plane, or
** its projection on it, never in the map's transform; the raw side of p.
** A position on the plane, or any while the map is inactive, gives out = p
** and 0.
*/
int32_t MeshSymPosition(MeshSymMap *map, const Vector *p, Vector *out) {
  return MapReflectD(map, p, out, 2);
}

int32_t MeshSymPositionF(MeshSymMap *map, const FVector *p, FVector *out) {
  return MapReflectF(map, p, out, 2);
}

int32_t MeshSymCenter(MeshSymMap *map, const Vector *p, Vector *out) {
  return MapReflectD(map, p, out, 1);
}

int32_t MeshSymCenterF(MeshSymMap *map, const FVector *p, FVector *out) {
  return MapReflectF(map, p, out, 1);
}

/*
** MeshSymVertexSide: takes (map, point); the raw side of the point's
** position read through the map's position source and taken into the
** map's transform; 0 while the map is inactive.
*/
int32_t MeshSymVertexSide(MeshSymMap *map, Vertex *vertex) {
  if (!map || !vertex || !map->active)
    return 0;
  float p[3];
  SymmetryPos(map, map->mesh, vertex, p);
  return Side(map, p);
}

/* MeshSymVertex / MeshSymPolygon: the stored counterpart, or null (always while the map is inactive). */
Vertex *MeshSymVertex(MeshSymMap *map, Vertex *vertex) {
  return map && vertex && map->active ? PartnerOf(map, vertex) : NULL;
}

Polygon *MeshSymPolygon(MeshSymMap *map, Polygon *polygon) {
  return map && polygon && map->active ? PartnerOf(map, polygon) : NULL;
}

}  // extern "C"
