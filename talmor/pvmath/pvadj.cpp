/*
** Element indices, the point-polygon adjacency, the edge table and the
** dense edge indices, with the queries over them.
**
** Not yet complete: every table is built whole on request (no lazily
** filled edge table, no on-demand records), the adjacency drops repeats
** when it is built, and the polygons of an edge come from the edge indices
** instead of a cache of the last edge asked about.
*/
#include <string.h>

#include <brevik/heap.h>

#include "mesh/meshint.h"
#include "pvmath/pvint.h"

namespace {

const uint32_t kBezier = POLYTYPE_CODE('B', 'E', 'Z', 'R');
const uint32_t kCurve = POLYTYPE_CODE('C', 'U', 'R', 'V');

int32_t Live(Mesh *mesh, const MeshElt *e) {
  return e && (!(e->flags & MESH_ELT_DELETED) || mesh->lockCount);
}

uint32_t EdgeHash(const void *entry) {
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

/* Drops repeated handles of a list, first occurrences kept in order; the new count. */
uint32_t Compact(void **list, uint32_t n) {
  uint32_t kept = 0;
  for (uint32_t i = 0; i < n; i++) {
    uint32_t j = 0;
    while (j < kept && list[j] != list[i])
      j++;
    if (j == kept)
      list[kept++] = list[i];
  }
  return kept;
}

/* Whether b stands next to a in the polygon (three places away in a "bezier"). */
int32_t HoldsNext(const Polygon *p, const Vertex *a, const Vertex *b) {
  uint32_t n = p->vertexCount;
  uint32_t step = PolyTypeGetID(p->type) == kBezier ? 3 : 1;
  if (!n)
    return 0;
  for (uint32_t j = 0; j < n; j++)
    if (p->vertices[j] == b &&
        (p->vertices[(j + n - step % n) % n] == a || p->vertices[(j + step) % n] == a))
      return 1;
  return 0;
}

/* The first polygon around a that is not hidden and holds b next to a. */
Polygon *CommonPolygon(MeshIC *ic, Vertex *a, Vertex *b) {
  uint32_t n = 0;
  Polygon **list = MeshICPolygonList(ic, a, &n);
  for (uint32_t i = 0; i < n; i++)
    if (!(list[i]->hdr.marks & 0x8000) && list[i]->vertexCount && HoldsNext(list[i], a, b))
      return list[i];
  return NULL;
}

/* ---- Adjacency building ------------------------------------------------------------ */

struct ICFill {
  MeshIC *ic;
  int32_t counting;
  const uint32_t *vidx; /* the point indices of the polygon's points */
};

void AddNeighbour(MeshIC *ic, uint32_t p, Vertex *n, int32_t counting) {
  if (counting)
    ic->nbrCount[p]++;
  else
    ic->nbrs[ic->nbrStart[p] + ic->nbrCount[p]++] = n;
}

void ICPair(void *data, Polygon *p, uint32_t from, uint32_t to) {
  ICFill *f = (ICFill *)data;
  uint32_t a = f->vidx[from], b = f->vidx[to];
  if (a == 0xFFFFFFFFu || b == 0xFFFFFFFFu || a == b)
    return;
  AddNeighbour(f->ic, a, p->vertices[to], f->counting);
  AddNeighbour(f->ic, b, p->vertices[from], f->counting);
}

/*
** One pass over the polygons that join points: counting (and then noting
** each polygon's point indices in vidx, at offsets of the polygon's place)
** or filling from them.
*/
void ICPass(MeshIC *ic, int32_t counting, uint32_t *vidx) {
  MeshIndexTable *index = ic->index;
  ICFill fill = {ic, counting, vidx};
  for (uint32_t i = 0; i < index->polygonCount; i++) {
    Polygon *p = index->polygonList[i];
    uint32_t n = p->vertexCount;
    if (!(p->type && (p->type->flags & (POLYTYPE_SURFACE | POLYTYPE_CURVE))))
      continue;
    uint32_t *idx = (uint32_t *)fill.vidx;
    for (uint32_t k = 0; k < n; k++) {
      uint32_t v = counting ? PVPtrMapGet(&index->points, p->vertices[k]) : idx[k];
      idx[k] = v;
      if (v == 0xFFFFFFFFu)
        continue;
      if (counting)
        ic->polyCount[v]++;
      else
        ic->polys[ic->polyStart[v] + ic->polyCount[v]++] = p;
    }
    PVPolygonPairs(p, 0, ICPair, &fill);
    fill.vidx += n;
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

/* ---- Edge records --------------------------------------------------------------- */

void RefreshRecord(MeshEdge *e, MeshIC *ic) {
  e->flags &= (uint16_t)~MESH_EDGE_DEAD;
  int hidden = (e->a->hdr.marks & 0x8000) && (e->b->hdr.marks & 0x8000);
  e->marks = (uint16_t)(hidden ? (e->marks | MESH_EDGE_HIDDEN) : (e->marks & ~MESH_EDGE_HIDDEN));
  e->polygon = CommonPolygon(ic, e->a, e->b);
}

MeshEdge *MakeRecord(MeshEdgeTable *t, Vertex *a, Vertex *b) {
  MeshEdge *e = (MeshEdge *)BZAlloc(t->zone);
  e->a = a;
  e->b = b;
  e->flags = MESH_EDGE_MADE;
  e->marks = MESH_EDGE_HIDDEN;
  HashAdd(t->records, e);
  return e;
}

void TableFreeArm(void *table) { PVEdgesFree((MeshEdgeTable *)table); }

/* ---- Edge indices ------------------------------------------------------------------ */

/* Numbering: the index of each edge of each polygon, in order, kept in pairs. */
struct IndexFill {
  MeshEdgeIndexTable *table;
  MeshEdgeTable *edges;
  uint32_t *pairs;
  uint32_t n;
};

void IndexPair(void *data, Polygon *p, uint32_t k, uint32_t l) {
  IndexFill *f = (IndexFill *)data;
  Vertex *from = p->vertices[k], *to = p->vertices[l];
  MeshEdge *e = from == to ? NULL : Find(f->edges, from, to);
  if (!e)
    return;
  MeshEdgeIndexTable *t = f->table;
  uint32_t i = PVPtrMapGet(&t->map, e);
  if (i == 0xFFFFFFFFu) {
    i = t->edges.count;
    PVPtrMapPut(&t->map, e, i);
    OrdAppend(&t->edges, e);
  }
  f->pairs[f->n++] = i;
}

int32_t Passes(uint16_t marks, uint32_t mode) {
  uint32_t need = mode & 0xFFFF, refuse = mode >> 16;
  return (marks & need) == need && !(marks & refuse);
}

}  // namespace

/* ---- Polygon edges ---------------------------------------------------------------- */

void PVPolygonEdges(Polygon *p, PVEdgePairFunc visit, void *data) {
  PVPolygonPairs(p, 1, visit, data);
}

void PVPolygonPairs(Polygon *p, int32_t ends, PVEdgePairFunc visit, void *data) {
  uint32_t n = p->vertexCount;
  uint32_t flags = p->type ? p->type->flags : 0;
  uint32_t code = PolyTypeGetID(p->type);
  if (n < 2)
    return;
  if (flags & POLYTYPE_SURFACE) {
    for (uint32_t k = 0; k < n; k++)
      visit(data, p, k, (k + 1) % n);
  } else if (flags & POLYTYPE_CURVE) {
    if (code == kBezier) {
      for (uint32_t k = 0; k + 3 < n; k += 3)
        visit(data, p, k, k + 3);
      return;
    }
    uint32_t first = 0, last = n - 1;
    if (code == kCurve && ends) {
      first += (p->hdr.flags & 0x1) ? 1 : 0;
      last -= (p->hdr.flags & 0x2) ? 1 : 0;
    }
    for (uint32_t k = first; k < last; k++)
      visit(data, p, k, k + 1);
  }
}

/* ---- Element indices ------------------------------------------------------------- */

void PVIndexFree(MeshIndexTable *t) {
  if (!t)
    return;
  PVPtrMapFree(&t->points);
  PVPtrMapFree(&t->polygons);
  PVFree(t->pointList, t->pointCount, sizeof(Vertex *));
  PVFree(t->polygonList, t->polygonCount, sizeof(Polygon *));
  FreeHeap(t, sizeof *t);
}

/* PVIndexBuild: (meta, mesh) the valid index table, rebuilt when stale.  Raises 0x80000002. */
MeshIndexTable *PVIndexBuild(PVMeta *meta, Mesh *mesh) {
  if (meta->index && (meta->valid & PV_INDEX))
    return meta->index;
  PVIndexFree(meta->index);
  meta->index = NULL;
  MeshIndexTable *t = (MeshIndexTable *)StdAlloc(sizeof *t);
  meta->index = t;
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
  meta->valid |= PV_INDEX;
  return t;
}

int32_t MeshVertexIndex(MeshIndexTable *index, Vertex *vertex) {
  return index ? (int32_t)PVPtrMapGet(&index->points, vertex) : -1;
}

int32_t MeshPolygonIndex(MeshIndexTable *index, Polygon *polygon) {
  return index ? (int32_t)PVPtrMapGet(&index->polygons, polygon) : -1;
}

/* ---- The point-polygon adjacency ----------------------------------------------------- */

void PVICFree(MeshIC *ic) {
  if (!ic)
    return;
  uint32_t n = ic->pointCount;
  if (ic->polyStart)
    PVFree(ic->polys, ic->polyStart[n], sizeof(Polygon *));
  if (ic->nbrStart)
    PVFree(ic->nbrs, ic->nbrStart[n], sizeof(Vertex *));
  PVFree(ic->polyStart, n + 1, sizeof(uint32_t));
  PVFree(ic->nbrStart, n + 1, sizeof(uint32_t));
  PVFree(ic->polyCount, n, sizeof(uint32_t));
  PVFree(ic->nbrCount, n, sizeof(uint32_t));
  FreeHeap(ic, sizeof *ic);
}

/*
** PVICBuild: (meta, mesh) the valid adjacency: count, size, fill, then drop
** the repeats of every list.  Raises 0x80000002.
*/
MeshIC *PVICBuild(PVMeta *meta, Mesh *mesh) {
  MeshIndexTable *index = PVIndexBuild(meta, mesh);
  if (meta->ic && (meta->valid & PV_IC))
    return meta->ic;
  PVICFree(meta->ic);
  meta->ic = NULL;
  uint32_t n = index->pointCount;
  MeshIC *ic = (MeshIC *)StdAlloc(sizeof *ic);
  meta->ic = ic;
  ic->mesh = mesh;
  ic->index = index;
  ic->pointCount = n;
  ic->polyStart = (uint32_t *)PVAlloc(n + 1, sizeof(uint32_t));
  ic->nbrStart = (uint32_t *)PVAlloc(n + 1, sizeof(uint32_t));
  ic->polyCount = (uint32_t *)PVAlloc(n, sizeof(uint32_t));
  ic->nbrCount = (uint32_t *)PVAlloc(n, sizeof(uint32_t));
  uint64_t corners = 0;
  for (uint32_t i = 0; i < index->polygonCount; i++)
    corners += index->polygonList[i]->vertexCount;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  uint32_t *vidx = (uint32_t *)PVAlloc(corners, sizeof(uint32_t));
  CkptArm2PS(1, BlockFreeArm, vidx, corners ? corners * sizeof(uint32_t) : 1);
  ICPass(ic, 1, vidx);
  uint32_t polys = Offsets(ic->polyStart, ic->polyCount, n);
  uint32_t nbrs = Offsets(ic->nbrStart, ic->nbrCount, n);
  ic->polys = (Polygon **)PVAlloc(polys, sizeof(Polygon *));
  ic->nbrs = (Vertex **)PVAlloc(nbrs, sizeof(Vertex *));
  ICPass(ic, 0, vidx);
  CkptEnd();
  for (uint32_t i = 0; i < n; i++) {
    ic->polyCount[i] = Compact((void **)ic->polys + ic->polyStart[i], ic->polyCount[i]);
    ic->nbrCount[i] = Compact((void **)ic->nbrs + ic->nbrStart[i], ic->nbrCount[i]);
  }
  meta->valid |= PV_IC;
  return ic;
}

Polygon **MeshICPolygonList(MeshIC *ic, Vertex *vertex, uint32_t *count) {
  uint32_t i = ic ? PVPtrMapGet(&ic->index->points, vertex) : 0xFFFFFFFFu;
  uint32_t n = i == 0xFFFFFFFFu ? 0 : ic->polyCount[i];
  if (count)
    *count = n;
  return n ? ic->polys + ic->polyStart[i] : NULL;
}

Vertex **MeshICVertexList(MeshIC *ic, Vertex *vertex, uint32_t *count) {
  uint32_t i = ic ? PVPtrMapGet(&ic->index->points, vertex) : 0xFFFFFFFFu;
  uint32_t n = i == 0xFFFFFFFFu ? 0 : ic->nbrCount[i];
  if (count)
    *count = n;
  return n ? ic->nbrs + ic->nbrStart[i] : NULL;
}

/* ---- The edge table ------------------------------------------------------------------ */

void PVEdgesFree(MeshEdgeTable *t) {
  if (!t)
    return;
  if (t->records)
    HashDestroy(t->records);
  if (t->zone)
    BZDestroy(t->zone);
  FreeHeap(t, sizeof *t);
}

/*
** PVEdgesBuild: (meta, mesh) the valid, complete edge table.  A refresh
** flags every record dead, finds or makes the record of each pair of
** neighbours (from the first point in point order), refreshes its hidden
** mark and common polygon, and frees the records still dead.  Raises
** 0x80000002 (a table made by the call is freed).
*/
MeshEdgeTable *PVEdgesBuild(PVMeta *meta, Mesh *mesh) {
  MeshIC *ic = PVICBuild(meta, mesh);
  if (meta->edges && (meta->valid & PV_EDGES))
    return meta->edges;
  MeshEdgeTable *t = meta->edges;
  if (!t) {
    if (CKPT_BEGIN()) {
      CkptPropagate();
      return NULL;
    }
    t = (MeshEdgeTable *)StdAlloc(sizeof *t);
    CkptArm1(0, TableFreeArm, t);
    t->records = HashCreate(EdgeHash);
    t->zone = BZCreate(sizeof(MeshEdge));
    t->mesh = mesh;
    CkptEnd();
    meta->edges = t;
  }
  HashCursor c = {NULL, 0};
  for (MeshEdge *e = (MeshEdge *)HashIterate(t->records, &c, NULL); e;
       e = (MeshEdge *)HashIterate(t->records, &c, e))
    e->flags |= MESH_EDGE_DEAD;
  /* A record made or found stays listed even when a later step fails. */
  meta->valid &= ~PV_EDGES;
  MeshIndexTable *index = ic->index;
  for (uint32_t i = 0; i < index->pointCount; i++) {
    Vertex *p = index->pointList[i];
    uint32_t n = 0;
    Vertex **nbrs = MeshICVertexList(ic, p, &n);
    for (uint32_t k = 0; k < n; k++) {
      MeshEdge *e = Find(t, p, nbrs[k]);
      if (!e)
        e = MakeRecord(t, p, nbrs[k]);
      RefreshRecord(e, ic);
    }
  }
  c = {NULL, 0};
  for (MeshEdge *e = (MeshEdge *)HashIterate(t->records, &c, NULL); e;) {
    MeshEdge *next = (MeshEdge *)HashIterate(t->records, &c, e);
    if (e->flags & MESH_EDGE_DEAD) {
      HashRemove(t->records, e);
      BZFree(t->zone, e);
    }
    e = next;
  }
  t->state = 0x3;
  meta->valid |= PV_EDGES;
  return t;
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
    c.bucket = EdgeHash(previous) % edges->records->bucketCount;
    c.next = previous->next;
  }
  return (MeshEdge *)HashIterate(edges->records, &c, previous);
}

MeshEdge *MeshGetEdge(Mesh *, MeshEdgeTable *edges, Vertex *a, Vertex *b) {
  if (!edges || !a || !b || a == b)
    return NULL;
  return Find(edges, a, b);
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

void PVEdgeIndexFree(MeshEdgeIndexTable *t) {
  if (!t)
    return;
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
  FreeHeap(t, sizeof *t);
}

namespace {
/* The edges at each point, in neighbour order, by point index. */
void PointLists(MeshEdgeIndexTable *t, MeshEdgeTable *edges, MeshIC *ic) {
  MeshIndexTable *index = ic->index;
  uint32_t np = index->pointCount;
  t->pointStart = (uint32_t *)PVAlloc(np + 1, sizeof(uint32_t));
  t->pointCount = np;
  for (uint32_t i = 0; i < np; i++)
    t->pointStart[i + 1] = t->pointStart[i] + ic->nbrCount[i];
  t->pointEdges = (MeshEdge **)PVAlloc(t->pointStart[np], sizeof(MeshEdge *));
  for (uint32_t i = 0; i < np; i++) {
    uint32_t n = 0;
    Vertex **nbrs = MeshICVertexList(ic, index->pointList[i], &n);
    for (uint32_t k = 0; k < n; k++)
      t->pointEdges[t->pointStart[i] + k] = Find(edges, index->pointList[i], nbrs[k]);
  }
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
}  // namespace

/*
** PVEdgeIndexBuild: (meta, mesh) the valid edge indices: the polygons in
** index order and their edges in order number the edges on first sight;
** the numbered pairs then give each polygon's edges and each edge's
** polygons.  Raises 0x80000002.
*/
MeshEdgeIndexTable *PVEdgeIndexBuild(PVMeta *meta, Mesh *mesh) {
  MeshEdgeTable *edges = PVEdgesBuild(meta, mesh);
  if (meta->edgeIndex && (meta->valid & PV_EIDX))
    return meta->edgeIndex;
  PVEdgeIndexFree(meta->edgeIndex);
  meta->edgeIndex = NULL;
  MeshIC *ic = meta->ic;
  MeshIndexTable *index = ic->index;
  MeshEdgeIndexTable *t = (MeshEdgeIndexTable *)StdAlloc(sizeof *t);
  meta->edgeIndex = t;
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
    return NULL;
  }
  IndexFill f = {t, edges, (uint32_t *)PVAlloc(bound, sizeof(uint32_t)), 0};
  CkptArm2PS(1, BlockFreeArm, f.pairs, bound ? bound * sizeof(uint32_t) : 1);
  for (uint32_t p = 0; p < nf; p++) {
    PVPolygonEdges(index->polygonList[p], IndexPair, &f);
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
  PointLists(t, edges, ic);
  meta->valid |= PV_EIDX;
  return t;
}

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

Polygon **MeshEdgePolyList(Mesh *mesh, MeshEdge *edge) { return PVEdgePolygons(mesh, edge, NULL); }

uint32_t MeshEdgePolyCount(Mesh *mesh, MeshEdge *edge) {
  uint32_t n = 0;
  PVEdgePolygons(mesh, edge, &n);
  return n;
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

void MeshMarkEdge(MeshEdge *edge, uint32_t mode) {
  if (edge)
    edge->marks = (uint16_t)((edge->marks & ~(mode >> 16)) | (mode & 0xFFFF));
}
