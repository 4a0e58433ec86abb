/*
** UV overlap detection.
**
** The UV map is laid out as a mesh of its own (a mesh map welded by
** source, so UV islands are its connected parts).  A scan runs the checks
** of the mask on the map polygon of every source polygon the mark mode
** selects; the first failing polygon starts a part, which takes the
** polygon and what it overlaps or is stacked on, then floods over the
** polygons around it: each neighbour that fails joins the part and floods
** on (with the stack check alone there is no flood).  Scratch marks of the
** map mesh: polygon 0x800 settled (passed, or in a part), 0x1000 visited by
** the flood, point 0x80 a point of the polygon under test.
*/
#include <math.h>
#include <string.h>

#include <brevik/bboxops.h>
#include <brevik/ckpt.h>
#include <brevik/heap.h>
#include <brevik/polytest.h>
#include <brevik/umath.h>
#include <brevik/vector.h>

#include "mesh/meshint.h"
#include "pvedit/pveditint.h"
#include "talmor/pvedit.h"
#include "talmor/pvmath.h"

namespace {

const uint16_t kSettled = 0x800;
const uint16_t kVisited = 0x1000;
const uint16_t kOwnPoint = 0x80;

Mesh *MapMesh(UVOverlapping *r) { return MeshMapGetMesh(r->meshMap); }

int32_t Settled(const Polygon *q) { return (q->hdr.marks & kSettled) != 0; }

/* The UV wire of a map polygon: its source polygon's outline UVs, or null. */
const float *WireOf(UVOverlapping *r, Polygon *q, uint32_t *count) {
  Polygon *source = MeshMapSourcePolygon(r->meshMap, q);
  *count = 0;
  return source ? UVPolyVBufGetPolyWire(r->wires, source, count) : NULL;
}

/* Whether a source polygon may be compared: with a mark mode, it carries one of its bits. */
int32_t Comparable(const UVOverlapping *r, const Polygon *source) {
  uint32_t low = r->mode & 0xFFFFu;
  return !r->mode || (source->hdr.marks & low);
}

int32_t Flipped(UVOverlapping *r, Polygon *q) {
  uint32_t n = 0;
  const float *wire = WireOf(r, q, &n);
  return q->vertexCount >= 3 && wire && GeoLoopSignedAreaF((int32_t)n, wire) < 0.0;
}

/* The tree's box test: a box meets the query box unless it lies apart on u or on v. */
int32_t MeetsQuery(void *data, const float min[3], const float max[3]) {
  const UVOverlapping *r = (const UVOverlapping *)data;
  return !(min[0] > r->query.maximum[0] || r->query.minimum[0] > max[0] ||
           min[1] > r->query.maximum[1] || r->query.minimum[1] > max[1]);
}

void ClearPointMarks(Polygon *p) {
  for (uint32_t k = 0; k < p->vertexCount; k++)
    p->vertices[k]->hdr.marks &= (uint16_t)~kOwnPoint;
}

int32_t OverlapVisit(void *data, void *, Polygon *source, void *) {
  UVOverlapping *r = (UVOverlapping *)data;
  Polygon *q = r->current;
  Polygon *c = MeshMapPolygonFromSource(r->meshMap, source);
  if (!c || c == q || !Comparable(r, source))
    return 0;
  ClearPointMarks(q);
  ClearPointMarks(c);
  for (uint32_t k = 0; k < q->vertexCount; k++)
    q->vertices[k]->hdr.marks |= kOwnPoint;
  uint32_t s = 0, n = c->vertexCount;
  for (uint32_t k = 0; k < n; k++)
    s += (c->vertices[k]->hdr.marks & kOwnPoint) ? 1 : 0;
  if (n == q->vertexCount && s == n) {
    OrdAppend(&r->hits, c);
    return 0;
  }
  int32_t sharedEdge = 0;
  for (uint32_t k = 0; k < n && !sharedEdge; k++)
    sharedEdge = (c->vertices[k]->hdr.marks & kOwnPoint) &&
                 (c->vertices[(k + 1) % n]->hdr.marks & kOwnPoint);
  BBox cb;
  MeshBBGetBox(r->boxes, c, &cb);
  if (!BBoxOverlap(&r->query, &cb))
    return 0;
  uint32_t nq = 0, nc = 0;
  const float *wq = WireOf(r, q, &nq), *wc = WireOf(r, c, &nc);
  if (!wq || !wc)
    return 0;
  if (GeoLoopCrossIntersectF((int32_t)nq, wq, (int32_t)nc, wc, sharedEdge ? 0 : 1))
    OrdAppend(&r->hits, c);
  return 0;
}

int32_t SamePlace(const float *a, const float *b) { return FVecEqual(a, b, 2); }

int32_t StackVisit(void *data, void *, Polygon *source, void *) {
  UVOverlapping *r = (UVOverlapping *)data;
  Polygon *q = r->current;
  Polygon *c = MeshMapPolygonFromSource(r->meshMap, source);
  if (!c || c == q || c->vertexCount != q->vertexCount ||
      (uint32_t)Flipped(r, c) != r->flipped)
    return 0;
  if (r->mode && !Comparable(r, source)) {
    OrdAppend(&r->hits, c);
    return 0;
  }
  uint32_t n = q->vertexCount;
  if (!n)
    return 0;
  const float *first = MeshPPosition(r->positions, q->vertices[0]);
  uint32_t k = 0;
  while (k < n && !SamePlace(MeshPPosition(r->positions, c->vertices[k]), first))
    k++;
  if (k == n)
    return 0;
  if (n == 1) {
    OrdAppend(&r->hits, c);
    return 0;
  }
  for (int32_t step = 1; step >= -1; step -= 2) {
    uint32_t i = 1;
    for (; i < n; i++) {
      uint32_t j = (uint32_t)(((int64_t)k + step * (int64_t)i) % (int64_t)n + n) % n;
      if (!SamePlace(MeshPPosition(r->positions, q->vertices[i]),
                     MeshPPosition(r->positions, c->vertices[j])))
        break;
    }
    if (i == n) {
      OrdAppend(&r->hits, c);
      return 0;
    }
  }
  return 0;
}

/* The tile rule of one coordinate of two consecutive wire points. */
int32_t SameTile(double a, double b) {
  if ((a < 0.0) != (b < 0.0))
    return 0;
  double ia = trunc(a), ib = trunc(b);
  if (ia == ib)
    return 1;
  double hi = a > b ? a : b, lo = a > b ? b : a;
  return hi == trunc(hi) && trunc(lo) == trunc(hi) - 1.0;
}

/* The checks of the mask on q, in order; 1 when one fails. */
int32_t Fails(UVOverlapping *r, Polygon *q) {
  r->hits.count = 0;
  r->current = q;
  uint32_t n = 0;
  const float *wire = WireOf(r, q, &n);
  if ((r->mask & 0x04) && q->vertexCount >= 3 && wire && GeoLoopSignedAreaF((int32_t)n, wire) < 0.0)
    return 1;
  if ((r->mask & 0x02) && wire && GeoLoopSelfIntersectF((int32_t)n, wire))
    return 1;
  if (r->mask & 0x01) {
    MeshBBGetBox(r->boxes, q, &r->query);
    UVPolyTreeEnumerate(r->tree, NULL, MeetsQuery, OverlapVisit, r);
    ClearPointMarks(q);
    if (r->hits.count)
      return 1;
  }
  if ((r->mask & 0x08) && r->islands > 1) {
    r->flipped = (uint32_t)Flipped(r, q);
    MeshBBGetBox(r->boxes, q, &r->query);
    UVPolyTreeEnumerate(r->tree, NULL, MeetsQuery, StackVisit, r);
    if (r->hits.count)
      return 1;
  }
  if ((r->mask & 0x10) && wire)
    for (uint32_t i = 0; i + 1 < n; i++)
      if (!SameTile(wire[2 * i], wire[2 * i + 2]) ||
          !SameTile(wire[2 * i + 1], wire[2 * i + 3]))
        return 1;
  if ((r->mask & 0x20) && (q->type->flags & 1) && q->vertexCount >= 3 && wire) {
    double area = 0.0;
    for (uint32_t i = 2; i < n; i++)
      area += AreaTriangle2D(wire[0], wire[1], wire[2 * i - 2], wire[2 * i - 1], wire[2 * i],
                             wire[2 * i + 1]);
    if (DCompare(area, 0.0) == 0)
      return 1;
  }
  return 0;
}

void AddToPart(UVOverlapping *r, Polygon *q) {
  if (Settled(q))
    return;
  BBox box;
  MeshBBGetBox(r->boxes, q, &box);
  UVOverlappingPart *part = r->part;
  if (!part->polygons.count) {
    part->box = box;
    part->mesh = r->mesh;
    part->map = r->map;
  } else {
    BBoxUnifon(&part->box, &box);
    for (int c = 0; c < 3; c++) {
      part->box.extent[c] = part->box.maximum[c] - part->box.minimum[c];
      part->box.centre[c] = 0.5 * (part->box.maximum[c] + part->box.minimum[c]);
    }
  }
  q->hdr.marks |= kSettled;
  OrdAppend(&part->polygons, MeshMapSourcePolygon(r->meshMap, q));
}

void AddWithHits(UVOverlapping *r, Polygon *q) {
  AddToPart(r, q);
  for (uint32_t i = 0; i < r->hits.count; i++)
    AddToPart(r, (Polygon *)r->hits.elements[i]);
}

void PushNeighbours(UVOverlapping *r, Polygon *q) {
  for (uint32_t k = 0; k < q->vertexCount; k++) {
    uint32_t n = 0;
    Polygon **around = MeshICPolygonList(r->ic, q->vertices[k], &n);
    for (uint32_t i = 0; i < n; i++)
      if (!(around[i]->hdr.marks & kVisited)) {
        around[i]->hdr.marks |= kVisited;
        OrdAppend(&r->visited, around[i]);
        OrdAppend(&r->stack, around[i]);
      }
  }
}

int32_t ClearMark(Polygon *q, void *bits, void *) {
  q->hdr.marks &= (uint16_t)~(uint16_t)(uintptr_t)bits;
  return 0;
}

void FreePart(UVOverlappingPart *p) {
  OrdFree(&p->polygons);
  FreeHeap(p, sizeof *p);
}

/* The flood's visited marks go again (only the polygons it reached carry them). */
void ClearVisited(UVOverlapping *r) {
  for (uint32_t i = 0; i < r->visited.count; i++)
    ((Polygon *)r->visited.elements[i])->hdr.marks &= (uint16_t)~kVisited;
  r->visited.count = 0;
}

int32_t ScanPolygon(Polygon *p, void *data, void *) {
  UVOverlapping *r = (UVOverlapping *)data;
  Polygon *q = MeshMapPolygonFromSource(r->meshMap, p);
  if (!q || Settled(q))
    return 0;
  if (!Fails(r, q)) {
    q->hdr.marks |= kSettled;
    return 0;
  }
  /* The part's place in the list is taken first: the list owns whatever is made. */
  OrdAppend(&r->parts, NULL);
  UVOverlappingPart *part = (UVOverlappingPart *)StdAlloc(sizeof *part);
  memset(part, 0, sizeof *part);
  OrdInit(&part->polygons);
  r->parts.elements[r->parts.count - 1] = part;
  r->part = part;
  AddWithHits(r, q);
  if (r->mask == 0x08)
    return 0;
  r->stack.count = 0;
  ClearVisited(r);
  PushNeighbours(r, q);
  while (r->stack.count) {
    Polygon *next = (Polygon *)OrdPop(&r->stack);
    if (!Fails(r, next)) {
      next->hdr.marks |= kSettled;
      continue;
    }
    AddWithHits(r, next);
    PushNeighbours(r, next);
  }
  ClearVisited(r);
  return 0;
}

/* The scan, inside the caller's frame; the parts it makes are the record's. */
void Scan(UVOverlapping *r) {
  MeshEnumeratePols(MapMesh(r), 0, NULL, ClearMark, (void *)(uintptr_t)(kSettled | kVisited),
                    NULL, NULL);
  r->visited.count = 0;
  MeshEnumeratePols(r->mesh, r->mode, NULL, ScanPolygon, r, NULL, NULL);
}

/* Builds the mesh map and its meta-data, and counts the islands. */
void BuildMap(UVOverlapping *r) {
  r->meshMap = MeshMapCreate(r->map, r->mesh, 1);
  if (!r->meshMap)
    CkptRecover(KXe_OUTOFMEMORY);
  Mesh *m = MapMesh(r);
  r->boxes = MeshBBValidate(m);
  r->ic = MeshICValidate(m);
  r->positions = MeshPPValidate(m);
  r->index = MeshIndexValidate(m);
  if (!r->boxes || !r->ic || !r->positions || !r->index)
    CkptRecover(KXe_OUTOFMEMORY);
  int32_t islands = MeshElementPartCount(r->index);
  r->islands = islands > 0 ? (uint32_t)islands : 0;
}

void FreeParts(UVOverlapping *r) {
  for (uint32_t i = 0; i < r->parts.count; i++)
    if (r->parts.elements[i])
      FreePart((UVOverlappingPart *)r->parts.elements[i]);
  r->parts.count = 0;
  r->part = NULL;
}

void DestroyWires(void *data) {
  UVOverlapping *r = (UVOverlapping *)data;
  if (r->wires)
    UVPolyVBufDestroy(r->wires);
  r->wires = NULL;
}

void DestroyArm(void *record) { UVOverlappingDestroy((UVOverlapping *)record); }

/* A failed update: the record keeps no mesh map and no parts. */
void DropScan(void *data) {
  UVOverlapping *r = (UVOverlapping *)data;
  FreeParts(r);
  MeshMapDestroy(r->meshMap);
  r->meshMap = NULL;
}

void OpenWires(UVOverlapping *r) {
  CkptArm1(1, DestroyWires, r);
  r->wires = UVPolyVBufCreate(r->map, r->mode, 1);
  if (!r->wires)
    CkptRecover(KXe_OUTOFMEMORY);
}

}  // namespace

extern "C" {

/*
** UVOverlappingCreate: takes (mesh, UV map, mark mode, check mask); a new
** record after a full scan, or null for a null mesh or map.  Runs in its
** own frame: a failure (0x80000002; 0x80000017 from a slot) frees what was
** made and passes on (null).
*/
UVOverlapping *UVOverlappingCreate(Mesh *mesh, VMap *map, uint32_t mode, uint32_t mask) {
  if (!mesh || !map)
    return NULL;
  UVOverlapping *volatile made = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  UVOverlapping *r = (UVOverlapping *)StdAlloc(sizeof *r);
  memset(r, 0, sizeof *r);
  OrdInit(&r->parts);
  OrdInit(&r->hits);
  OrdInit(&r->stack);
  OrdInit(&r->visited);
  CkptArm1(0, DestroyArm, r);
  r->mesh = mesh;
  r->map = map;
  r->mode = mode;
  r->mask = mask;
  BuildMap(r);
  r->tree = UVPolyTreeCreate(map, mesh);
  if (!r->tree)
    CkptRecover(KXe_OUTOFMEMORY);
  OpenWires(r);
  Scan(r);
  made = r;
  CkptEnd();
  return made;
}

/*
** UVOverlappingUpdate: takes (record); builds the mesh map again, marks the
** UV tree for a rebuild and scans afresh.  Runs in its own frame: a failure
** leaves the record without mesh map and parts and passes on.
*/
void UVOverlappingUpdate(UVOverlapping *r) {
  if (!r)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(0, DropScan, r);
  MeshMapDestroy(r->meshMap);
  r->meshMap = NULL;
  FreeParts(r);
  r->hits.count = 0;
  BuildMap(r);
  if (r->tree)
    UVPolyTreeInvalidate(r->tree, 2);
  OpenWires(r);
  if (r->tree)
    Scan(r);
  CkptEnd();
}

/* UVOverlappingDestroy: takes (record); frees its parts, lists, tree, mesh map and it. */
void UVOverlappingDestroy(UVOverlapping *r) {
  if (!r)
    return;
  FreeParts(r);
  OrdFree(&r->parts);
  OrdFree(&r->hits);
  OrdFree(&r->stack);
  OrdFree(&r->visited);
  if (r->tree)
    UVPolyTreeDestroy(r->tree);
  MeshMapDestroy(r->meshMap);
  if (r->wires)
    UVPolyVBufDestroy(r->wires);
  FreeHeap(r, sizeof *r);
}

/* UVOverlappingNumParts: takes (record); its number of parts, 0 for null. */
uint32_t UVOverlappingNumParts(UVOverlapping *r) { return r ? r->parts.count : 0; }

/* UVOverlappingNumPols: takes (record); the source polygons of all its parts, 0 for null. */
uint32_t UVOverlappingNumPols(UVOverlapping *r) {
  uint32_t n = 0;
  for (uint32_t i = 0; r && i < r->parts.count; i++)
    n += ((UVOverlappingPart *)r->parts.elements[i])->polygons.count;
  return n;
}

/*
** UVOverlappingPartByIndex: takes (record, index, out); copies the part
** into out (its polygon list stays the record's: valid until the next
** update or destroy) and returns index; -1 with out untouched for a null
** record or out or an index outside 0 .. parts - 1.
*/
int32_t UVOverlappingPartByIndex(UVOverlapping *r, int32_t index, UVOverlappingPart *out) {
  if (!r || !out || index < 0 || (uint32_t)index >= r->parts.count)
    return -1;
  *out = *(UVOverlappingPart *)r->parts.elements[index];
  return index;
}

}  // extern "C"
