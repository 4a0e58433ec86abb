/*
** The polygon edit context: its life cycle and accessors, the merge search
** and the match rule of found points.
**
** The search list holds the candidates a new point may merge with; the
** vertex table holds those of them that pass the current search (a box,
** the base mesh's instance family) and is refilled from the list whenever
** the search changes.  Part stamps in a 'VERX' slot of the edit mesh's root
** keep merges inside one connected part.
**
** Displacement stores or tables still in the context's list when it is
** destroyed (no restore ran) are freed with it.
*/
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <brevik/bboxops.h>
#include <brevik/ckpt.h>
#include <brevik/heap.h>

#include "mesh/meshint.h"
#include "pvedit/pveditint.h"
#include "talmor/ptch.h"
#include "talmor/pvedit.h"
#include "talmor/pvmath.h"
#include "talmor/pvtools.h"

namespace {

const uint32_t kVerx = MESH_CODE('V', 'E', 'R', 'X');

void DestroyArm(void *edit) { PolEditDestroy((PolEdit *)edit); }

/* The position of a point as the context reads it, or null. */
const float *ContextPos(PolEdit *e, Vertex *v) {
  Mesh *own = v->hdr.mesh;
  if (e->mesh && MeshInstRoot(own) == MeshInstRoot(e->baseMesh))
    return MeshVertexPosV(e->mesh, v);
  return MeshVertexPosV(own, v);
}

/* ---- The grid over the search list ---- */

void GridReset(PolEditGrid *g) {
  if (g->heads)
    FreeHeap(g->heads, g->headCount * sizeof(uint32_t));
  if (g->slots)
    FreeHeap(g->slots, g->slotCapacity * sizeof(PolEditGridSlot));
  if (g->found)
    FreeHeap(g->found, g->foundCapacity * sizeof(uint32_t));
  memset(g, 0, sizeof *g);
}

uint32_t GridHash(const int32_t *c, uint32_t mask) {
  uint32_t h = (uint32_t)c[0] * 73856093u ^ (uint32_t)c[1] * 19349663u ^ (uint32_t)c[2] * 83492791u;
  return (h ^ (h >> 15)) & mask;
}

int32_t GridCell(double x, double edge) {
  double c = floor(x / edge);
  return c < -2e9 ? -2000000000 : c > 2e9 ? 2000000000 : (int32_t)c;
}

/* Rehashes the slots into twice the buckets.  Raises 0x80000002 with the grid unchanged. */
void GridGrow(PolEditGrid *g) {
  uint32_t count = g->headCount ? 2 * g->headCount : 256;
  uint32_t *heads = (uint32_t *)StdAlloc(count * sizeof(uint32_t));
  memset(heads, 0xFF, count * sizeof(uint32_t));
  for (uint32_t i = 0; i < g->slotCount; i++) {
    uint32_t h = GridHash(g->slots[i].cell, count - 1);
    g->slots[i].next = heads[h];
    heads[h] = i;
  }
  if (g->heads)
    FreeHeap(g->heads, g->headCount * sizeof(uint32_t));
  g->heads = heads;
  g->headCount = count;
}

/* Puts the list's entries not yet in the grid into it; points without a position stay out. */
void GridIndex(PolEdit *e) {
  PolEditGrid *g = &e->grid;
  if (g->indexed > e->searchVerts.count) { /* the list was emptied meanwhile */
    double edge = g->edge;
    GridReset(g);
    g->edge = edge;
  }
  for (; g->indexed < e->searchVerts.count; g->indexed++) {
    const float *p = ContextPos(e, (Vertex *)e->searchVerts.elements[g->indexed]);
    if (!p)
      continue;
    if (g->slotCount == g->slotCapacity) {
      uint32_t capacity = g->slotCapacity ? 2 * g->slotCapacity : 256;
      g->slots = (PolEditGridSlot *)StdRealloc(g->slots, g->slotCapacity * sizeof(PolEditGridSlot),
                                               capacity * sizeof(PolEditGridSlot));
      g->slotCapacity = capacity;
    }
    if (g->slotCount >= g->headCount)
      GridGrow(g);
    PolEditGridSlot *s = &g->slots[g->slotCount];
    for (int k = 0; k < 3; k++)
      s->cell[k] = GridCell(p[k], g->edge);
    s->index = g->indexed;
    uint32_t h = GridHash(s->cell, g->headCount - 1);
    s->next = g->heads[h];
    g->heads[h] = g->slotCount++;
  }
}

int CompareIndex(const void *a, const void *b) {
  uint32_t x = *(const uint32_t *)a, y = *(const uint32_t *)b;
  return x < y ? -1 : x > y;
}

/*
** The list positions of the points in the grid cells the box meets, in
** list order, through count; null when the grid would not save a walk of
** the whole list (the caller then walks it).  Raises 0x80000002.
*/
const uint32_t *GridQuery(PolEdit *e, const BBox *box, uint32_t *count) {
  PolEditGrid *g = &e->grid;
  if (!g->edge) {
    double edge = 0;
    for (int k = 0; k < 3; k++)
      edge = fmax(edge, box->maximum[k] - box->minimum[k]);
    if (!(edge > 0) || !isfinite(edge))
      return NULL;
    g->edge = edge;
  }
  int32_t lo[3], hi[3];
  double cells = 1;
  for (int k = 0; k < 3; k++) {
    lo[k] = GridCell(box->minimum[k], g->edge);
    hi[k] = GridCell(box->maximum[k], g->edge);
    cells *= (double)hi[k] - lo[k] + 1;
  }
  if (cells > (double)e->searchVerts.count)
    return NULL;
  GridIndex(e);
  uint32_t n = 0;
  if (!g->headCount) {
    *count = 0;
    return g->found;
  }
  for (int32_t x = lo[0]; x <= hi[0]; x++)
    for (int32_t y = lo[1]; y <= hi[1]; y++)
      for (int32_t z = lo[2]; z <= hi[2]; z++) {
        int32_t c[3] = {x, y, z};
        for (uint32_t i = g->heads[GridHash(c, g->headCount - 1)]; i != UINT32_MAX;
             i = g->slots[i].next) {
          const PolEditGridSlot *s = &g->slots[i];
          if (s->cell[0] != x || s->cell[1] != y || s->cell[2] != z)
            continue;
          if (n == g->foundCapacity) {
            uint32_t capacity = g->foundCapacity ? 2 * g->foundCapacity : 64;
            g->found = (uint32_t *)StdRealloc(g->found, g->foundCapacity * sizeof(uint32_t),
                                              capacity * sizeof(uint32_t));
            g->foundCapacity = capacity;
          }
          g->found[n++] = s->index;
        }
      }
  if (n > 1)
    qsort(g->found, n, sizeof(uint32_t), CompareIndex);
  *count = n;
  return g->found;
}

/* Adds the point to the table and the list and stamps it. */
void AddToSearch(PolEdit *e, Vertex *v) {
  VerxTableAdd(e->verxTable, v);
  OrdAppend(&e->searchVerts, v);
  PolEditStamp(e, v);
}

}  // namespace

extern "C" {

/* ---- Within the unit ----------------------------------------------------------------- */

/* PolEditStamp: takes (context, point); its part stamp, while there is a slot.  Raises 0x80000002. */
void PolEditStamp(PolEdit *e, Vertex *v) {
  if (!e->partSlot || v->hdr.mesh != e->mesh)
    return;
  uint32_t *stamp = (uint32_t *)XtraGetAlloc(e->partSlot, v);
  if (stamp)
    *stamp = (uint32_t)(e->part + 1);
}

/* PolEditJoinSearch: takes (context, made point); joins it while searching without bit 0x10. */
void PolEditJoinSearch(PolEdit *e, Vertex *v) {
  if (e->searchMode && !(e->searchMode & POLEDIT_SEARCH_NOJOIN))
    AddToSearch(e, v);
}

/*
** PolEditRebuildTable: takes (context, box or null); empties the table and
** adds, in list order, each listed point with a context position, strictly
** inside the box (when given) and, unless shared, of the base mesh's
** instance family.  The list stays.  Raises as VerxTableAdd.
*/
void PolEditRebuildTable(PolEdit *e, const BBox *box) {
  VerxTableClear(e->verxTable);
  Mesh *root = MeshInstRoot(e->baseMesh);
  /* A box visits the points of the grid cells it meets (a long list is
     not walked whole for every polygon). */
  uint32_t near = 0;
  const uint32_t *nearList = box ? GridQuery(e, box, &near) : NULL;
  uint32_t count = nearList ? near : e->searchVerts.count;
  for (uint32_t k = 0; k < count; k++) {
    uint32_t i = nearList ? nearList[k] : k;
    Vertex *v = (Vertex *)e->searchVerts.elements[i];
    const float *p = ContextPos(e, v);
    if (!p)
      continue;
    if (box) {
      int inside = 1;
      for (int k = 0; k < 3 && inside; k++)
        inside = box->minimum[k] < (double)p[k] && (double)p[k] < box->maximum[k];
      if (!inside)
        continue;
    }
    if (!e->shared && MeshInstRoot(v->hdr.mesh) != root)
      continue;
    VerxTableAdd(e->verxTable, v);
  }
}

/* ---- Life cycle ------------------------------------------------------------------------ */

/*
** PolEditCreate: a new context (see the header).  In a checkpoint frame
** that frees the partly made record on failure: 0x80000002 passes to the
** caller's frame; null when none takes it.
*/
PolEdit *PolEditCreate(void) {
  PolEdit *volatile made = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  PolEdit *e = (PolEdit *)StdAlloc(sizeof(PolEdit));
  CkptArm1(0, DestroyArm, e);
  AxisTestSet(&e->testAxis, 1);
  OrdInit(&e->searchVerts);
  OrdInit(&e->displaceStores);
  e->vmapsStale = 1;
  e->verxTable = VerxTableCreate(NULL);
  e->vpos = VPosCreate();
  e->midHash = HashCreate(PolEditMidHash);
  if (!e->midHash)
    CkptRecover(KXe_OUTOFMEMORY);
  e->midZone = BZCreate(sizeof(PolEditMidEntry));
  made = e;
  CkptEnd();
  return made;
}

/*
** PolEditDestroy: takes (context); releases the part slot, the position
** source, the vertex table, the search list, the mid-point hash and its
** zone, then the record.  Null does nothing.
*/
void PolEditDestroy(PolEdit *e) {
  if (!e)
    return;
  if (e->partSlot)
    XtraFree(e->partSlot);
  VPosDestroy(e->vpos);
  VerxTableDestroy(e->verxTable);
  OrdFree(&e->searchVerts);
  GridReset(&e->grid);
  /* Stores and tables never restored are freed with the context (and the stroke merging that
  ** the node stores started ends). */
  if (e->displaceFamily == 2 && e->displaceStores.count)
    PSUBStrokeMergeEnd();
  for (uint32_t i = 0; i < e->displaceStores.count; i++)
    if (e->displaceFamily == 1)
      DisplaceTableDestory((DisplaceTable *)e->displaceStores.elements[i]);
    else
      DisplaceMeshDestory((DisplaceMesh *)e->displaceStores.elements[i]);
  OrdFree(&e->displaceStores);
  if (e->midHash)
    HashDestroy(e->midHash);
  BZDestroy(e->midZone);
  FreeHeap(e, sizeof(PolEdit));
}

/*
** PolEditSetMesh: takes (context, edit mesh, base mesh); the base mesh's
** point-position meta-data.  See the header; the part slot's allocation
** raises into the caller's frame with the meshes not yet stored.
*/
MeshPointPositions *PolEditSetMesh(PolEdit *e, Mesh *mesh, Mesh *base) {
  int newBase = base != e->baseMesh;
  if (newBase)
    e->vmapsStale = 1;
  if (mesh != e->mesh) {
    if (e->partSlot)
      XtraFree(e->partSlot);
    e->partSlot = NULL;
    if (e->part >= 0)
      e->partSlot = XtraAlloc((int32_t)kVerx, mesh ? MeshInstRoot(mesh) : NULL,
                              (int32_t)sizeof(uint32_t), NULL, NULL);
  }
  if (mesh != e->mesh || newBase)
    GridReset(&e->grid); /* points are placed through the meshes */
  e->mesh = mesh;
  e->baseMesh = base;
  if (newBase) {
    /* The entries name points of the old meshes: none may be found again. */
    HashClear(e->midHash);
    BZClear(e->midZone);
    if (e->searchMode && !e->shared)
      PolEditRebuildTable(e, NULL);
  }
  e->morph = NULL;
  e->pointPositions = base ? MeshPPValidate(base) : NULL;
  return e->pointPositions;
}

/* ---- Accessors -------------------------------------------------------------------------- */

Mesh *PolEditMesh(PolEdit *e) { return e->mesh; }
Mesh *PolEditBaseMesh(PolEdit *e) { return e->baseMesh; }
Polygon *PolEditPolygon(PolEdit *e) { return e->polygon; }
AxisTest *PolEditTestAxis(PolEdit *e) { return &e->testAxis; }
double PolEditTolerance(PolEdit *e) { return e->tolerance; }
VPos *PolEditGetVPos(PolEdit *e) { return e->vpos; }
void PolEditSetPart(PolEdit *e, int32_t part) { e->part = part; }

/* PolEditIUpdateMesh: takes (context); the edit mesh when procedural, else the base mesh. */
Mesh *PolEditIUpdateMesh(PolEdit *e) {
  return e->mesh && MeshIsProcedural(e->mesh) ? e->mesh : e->baseMesh;
}

/*
** PolEditSetPolygon: takes (context, mesh, polygon or null); see the
** header.  The part comes from the element index of mesh, which may raise
** 0x80000002.
*/
void PolEditSetPolygon(PolEdit *e, Mesh *mesh, Polygon *polygon) {
  e->polygon = polygon;
  if (!polygon)
    return;
  SymSafePolygonSetTestAxis(mesh, polygon, &e->testAxis);
  e->tolerance = PolygonGetTolerance(mesh, polygon);
  if (e->partSlot)
    e->part = MeshPolygonPart(MeshIndexValidate(mesh), polygon);
}

/* PolEditSetVerxTolerance: takes (context, tolerance); the table's previous one. */
double PolEditSetVerxTolerance(PolEdit *e, double tolerance) {
  double old = e->verxTable->tolerance;
  VerxTableSetTolerance(e->verxTable, tolerance > 0.0 ? 1u : 0u, tolerance);
  return old;
}

/* PolEditSetMorph: takes (context, morph map or null); see the header.  Raises 0x80000002. */
void PolEditSetMorph(PolEdit *e, VMap *map) {
  if (map && e->baseMesh && MeshInstRoot(e->baseMesh) != e->baseMesh) {
    if (e->mesh && VMapMesh(map) != e->mesh)
      map = VMapFindInst(e->mesh, map, 1);
    e->morph = map;
    VPosSetMorph(e->vpos, map);
  } else {
    VPosSetMorph(e->vpos, NULL);
  }
}

void PolEditSetNewPolygon(PolEdit *e, PolEditNewPolygonFunc callback, void *data) {
  e->newPolygonFn = callback;
  e->newPolygonData = callback ? data : NULL;
}

void PolEditSetDelPolygon(PolEdit *e, PolEditDelPolygonFunc callback, void *data) {
  e->delPolygonFn = callback;
  e->delPolygonData = callback ? data : NULL;
}

/* ---- The search -------------------------------------------------------------------------- */

/* PolEditSetSearch: takes (context, mode, tolerance); refills the table when searching. */
void PolEditSetSearch(PolEdit *e, uint32_t mode, double tolerance) {
  e->searchMode = mode;
  e->tolerance = tolerance;
  if (mode)
    PolEditRebuildTable(e, NULL);
}

/* PolEditSetSearchBox: takes (context, box or null, tolerance); see the header. */
void PolEditSetSearchBox(PolEdit *e, const BBox *box, double tolerance) {
  if (!box) {
    e->searchMode = 0;
    return;
  }
  BBoxCopy(&e->searchBox, box);
  PolEditRebuildTable(e, &e->searchBox);
  e->tolerance = tolerance;
  e->searchMode = 1;
}

/* PolEditSetSearchPolygon: takes (context, polygon or null, mode); see the header. */
void PolEditSetSearchPolygon(PolEdit *e, Polygon *polygon, uint32_t mode) {
  e->polygon = polygon;
  if (!polygon) {
    e->searchMode = 0;
    return;
  }
  SymSafePolygonSetTestAxis(e->baseMesh, polygon, &e->testAxis);
  if (!mode) {
    e->searchMode = 0;
    return;
  }
  Mesh *root = MeshInstRoot(e->baseMesh);
  Mesh *m = polygon->hdr.mesh == root ? root : e->baseMesh;
  BBox box;
  PolygonGetBound(m, polygon, &box);
  if ((polygon->type->flags & 0x3u) == 0x1u && e->pointPositions) {
    for (uint32_t i = 0; i < polygon->vertexCount; i++) {
      const float *p = MeshPPosition(e->pointPositions, polygon->vertices[i]);
      if (p)
        BBoxExpandF(&box, (const FVector *)p);
    }
    BBoxSetExtent(&box);
  }
  double tolerance = BBoxFudge(&box);
  if (e->partSlot)
    e->part = MeshPolygonPart(MeshIndexValidate(m), polygon);
  if (mode == 2)
    for (uint32_t i = 0; i < polygon->vertexCount; i++)
      AddToSearch(e, polygon->vertices[i]);
  BBoxCopy(&e->searchBox, &box);
  PolEditRebuildTable(e, &e->searchBox);
  e->tolerance = tolerance;
  e->searchMode = 1;
}

/* PolEditClearSearch: takes (context); empties the table and frees the list. */
void PolEditClearSearch(PolEdit *e) {
  VerxTableClear(e->verxTable);
  OrdFree(&e->searchVerts);
  GridReset(&e->grid);
}

/*
** PolEditSearchVisitor: takes (point, context, box or null); with a box,
** the point's position (the meta-data's for a point of the base mesh, else
** through the edit mesh, else its own) must lie within it, bounds included;
** then it joins the table and the list and is stamped.  0.
*/
int32_t PolEditSearchVisitor(Vertex *v, void *data, void *boxData) {
  PolEdit *e = (PolEdit *)data;
  const BBox *box = (const BBox *)boxData;
  if (box) {
    const float *p = NULL;
    if (v->hdr.mesh == e->baseMesh && e->pointPositions)
      p = MeshPPosition(e->pointPositions, v);
    else {
      p = e->mesh ? MeshVertexPosV(e->mesh, v) : NULL;
      if (!p)
        p = MeshVertexPosV(v->hdr.mesh, v);
    }
    if (!p)
      return 0;
    for (int k = 0; k < 3; k++)
      if (!(box->minimum[k] <= (double)p[k] && (double)p[k] <= box->maximum[k]))
        return 0;
  }
  AddToSearch(e, v);
  return 0;
}

/* PolEditSetVrts: takes (context, mark mode); see the header. */
void PolEditSetVrts(PolEdit *e, uint32_t mode) {
  VerxTableClear(e->verxTable);
  if (e->mesh)
    MeshEnumerateVrts(e->mesh, mode, PolEditSearchVisitor, e, NULL, NULL);
}

/* PolEditSetVrtsSearchBox: takes (context, mark mode, box); see the header. */
void PolEditSetVrtsSearchBox(PolEdit *e, uint32_t mode, const BBox *box) {
  VerxTableClear(e->verxTable);
  if (e->mesh)
    MeshEnumerateVrts(e->mesh, mode, PolEditSearchVisitor, e, (void *)box, NULL);
}

/*
** PolEditVertexMatch: takes (candidate, its position, searched position,
** context); non-zero on a match (see the header).  Raises nothing.
*/
int32_t PolEditVertexMatch(void *candidate, const float *a, const float *b, void *data) {
  PolEdit *e = (PolEdit *)data;
  Vertex *v = (Vertex *)candidate;
  /* The positions first: they are at hand, the part stamp is a look-up in the point. */
  if (e->verxTable->toleranceOn || e->searchMode) {
    double tolerance = e->verxTable->toleranceOn ? e->verxTable->tolerance : e->tolerance;
    for (int k = 0; k < 3; k++)
      if (fabs((double)(a[k] - b[k])) > tolerance)
        return 0;
  } else if (!FVecEqual(a, b, 3)) {
    return 0;
  }
  if (e->partSlot && v->hdr.mesh == e->mesh && v->hdr.flags < MESH_ELT_DELETED) {
    const uint32_t *stamp = (const uint32_t *)XtraFastGetDB(e->partSlot, v);
    if (stamp && *stamp && *stamp != (uint32_t)(e->part + 1))
      return 0;
  }
  return 1;
}

/* PolEditSearchVertex: takes (context, float position); the first match of the table, or null. */
Vertex *PolEditSearchVertex(PolEdit *e, const float *position) {
  return (Vertex *)VerxTreeSearch(e->verxTable->root, position, 0, PolEditVertexMatch, e);
}

/* PolEditMidHash: takes (mid-point entry); the sum of its ends' low address bits. */
uint32_t PolEditMidHash(const void *entry) {
  const PolEditMidEntry *m = (const PolEditMidEntry *)entry;
  return (uint32_t)(uintptr_t)m->a + (uint32_t)(uintptr_t)m->b;
}

/*
** PolEditUnwrapPolygonsList: takes (context, edge list, prototype or null,
** axis test, turn mode, tolerance, output list or null); as
** PolEditUnwrapPolygons, each polygon made appended to the output list.
*/
KxResult PolEditUnwrapPolygonsList(PolEdit *edit, EList *edges, Polygon *prototype,
                                   const AxisTest *axis, uint32_t turnMode, double tolerance,
                                   Ord *out) {
  if (!edit || !edges || !axis || !edges->head->succ)
    return (KxResult)0x80000000u;
  EdgeRemoveNull(edges);
  EdgeRemoveExtra(edges);
  PolEditBridgeEdges(edit, edges, axis, tolerance);
  return PolEditWingPolygons(edit, edges, prototype, axis, turnMode, out);
}

}  // extern "C"
