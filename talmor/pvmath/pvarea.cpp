/*
** Polygon areas (kind "polygonArea"), the areas of flat regions, and the
** tension and torsion of points.
**
** A polygon's area is the sum of its ear-clipping triangles, computed once
** and kept in the polygon's value of the kind's slot (on the instance
** root, shared by the instances that share the polygon records) with the
** box of those triangles and the mesh it was computed for, until a change
** of topology, positions or UVs validates the kind again.
**
** Threads: a value is computed without a lock and stored under the
** meta-data lock, its mesh field stored last with release; a reader that
** finds its own mesh there (loaded with acquire) reads the rest.  The
** flat-region flood fill uses the edge queries of the calling thread.
*/
#include <math.h>
#include <string.h>

#include <brevik/bboxops.h>
#include <brevik/ckpt.h>
#include <brevik/heap.h>
#include <brevik/ord.h>
#include <brevik/vector.h>
#include <brevik/xtra.h>

#include "pvmath/pvint.h"
#include "pvmath/pvpos.h"

static_assert(offsetof(PolygonAreaValue, mesh) == 0, "the mesh comes first");
static_assert(offsetof(PolygonAreaValue, minimum) == 8 && offsetof(PolygonAreaValue, maximum) == 20,
              "then the box");
static_assert(offsetof(PolygonAreaValue, area) == 32 && offsetof(PolygonAreaValue, flatArea) == 36,
              "then the areas");
static_assert(offsetof(PolygonAreaSum, positions) == 8 && offsetof(PolygonAreaSum, box) == 24 &&
                  offsetof(PolygonAreaSum, area) == 32 && offsetof(PolygonAreaSum, count) == 40,
              "the accumulator's fields in order");

namespace {

void *AreaCreate(Mesh *mesh) {
  Xtra *slot = XtraAlloc((int32_t)MESH_CODE('P', 'O', 'L', 'Y'), MeshInstRoot(mesh),
                         (int32_t)sizeof(PolygonAreaValue), NULL, NULL);
  return slot;
}

void AreaFree(void *data) {
  if (data)
    XtraFree((Xtra *)data);
}

void Reset(PolygonAreaValue *v) {
  __atomic_store_n(&v->mesh, (Mesh *)NULL, __ATOMIC_RELAXED);
  __atomic_store_n(&v->uvMesh, (Mesh *)NULL, __ATOMIC_RELAXED);
  float none = -1.0f;
  __atomic_store(&v->flatArea, &none, __ATOMIC_RELAXED);
}

/* Every polygon's value made and reset (all of them, or only those of the change, mark 0x400). */
int32_t ResetPolygon(Polygon *p, void *slot, void *touchedOnly) {
  if (touchedOnly && !(p->hdr.marks & 0x400))
    return 0;
  PolygonAreaValue *v = (PolygonAreaValue *)XtraGetAlloc((Xtra *)slot, p);
  if (v)
    Reset(v);
  return 0;
}

/*
** The kind's validate: (slot, mesh, bits) 1.  A position edit announced
** with 0x80 and no topology bit resets the values of the polygons it
** touched; any other change resets them all.  Raises 0x80000002.
*/
int32_t AreaValidate(void *data, Mesh *mesh, uint32_t bits) {
  if (!data)
    return 0;
  int32_t touched = (bits & 0x80) && !(bits & 0x3);
  MeshEnumeratePols(mesh, 0, NULL, ResetPolygon, data, touched ? (void *)1 : NULL, NULL);
  return 1;
}

/* The polygon's value of the mesh's slot, made under the lock when missing. */
PolygonAreaValue *ValueOf(Mesh *mesh, Polygon *polygon) {
  Xtra *slot = (Xtra *)MeshPAValidate(mesh);
  if (!slot)
    return NULL;
  PolygonAreaValue *v = (PolygonAreaValue *)XtraFastGetDB(slot, polygon);
  if (v)
    return v;
  MeshMetaLock(mesh);
  if (CKPT_BEGIN()) {
    MeshMetaUnlock(mesh);
    CkptPropagate();
    return NULL;
  }
  v = (PolygonAreaValue *)XtraGetAlloc(slot, polygon);
  if (v && !__atomic_load_n(&v->mesh, __ATOMIC_ACQUIRE))
    Reset(v);
  CkptEnd();
  MeshMetaUnlock(mesh);
  return v;
}

}  // namespace

const MeshMetaCallbacks kPVPolygonArea = {AreaCreate, AreaFree, AreaValidate, NULL, 0};

void *MeshPAValidate(Mesh *mesh) { return MeshMetaValidate(gPVKinds.polygonArea, mesh); }

/*
** TriangleAreaAccumulate: the triangle visitor that adds the area of (a, b,
** c), from float positions, to the accumulator and grows its box (set to a
** by the first triangle).
*/
void TriangleAreaAccumulate(void *client, Polygon *, Vertex *a, Vertex *b, Vertex *c) {
  PolygonAreaSum *s = (PolygonAreaSum *)client;
  FVector pa, pb, pc;
  PVPosF(s->mesh, a, &pa);
  PVPosF(s->mesh, b, &pb);
  PVPosF(s->mesh, c, &pc);
  s->area += AreaTriangleF(&pa, &pb, &pc);
  if (s->box) {
    if (!s->count)
      BBoxInitF(s->box, &pa);
    else
      BBoxExpandF(s->box, &pa);
    BBoxExpandF(s->box, &pb);
    BBoxExpandF(s->box, &pc);
  }
  s->count++;
}

/*
** PolygonArea: takes (mesh, polygon, box out or null); the area of the
** polygon's triangles (0 for open types and below 3 points, the box then
** left alone), from the polygon's value when it was computed for this mesh;
** the box of the triangles (extent and centre set) through box.  The box
** is stored with every area, so a later call always gives the box of the
** area it reports.  A failure passes to the caller's frame.
*/
double PolygonArea(Mesh *mesh, Polygon *polygon, BBox *box) {
  if (!mesh || !polygon)
    return 0;
  PolygonAreaValue *v = ValueOf(mesh, polygon);
  int32_t closed = polygon->type && (polygon->type->flags & POLYTYPE_SURFACE) &&
                   polygon->vertexCount >= 3;
  if (v && __atomic_load_n(&v->mesh, __ATOMIC_ACQUIRE) == mesh) {
    if (box && closed) {
      FVector lo = {v->minimum[0], v->minimum[1], v->minimum[2]};
      FVector hi = {v->maximum[0], v->maximum[1], v->maximum[2]};
      BBoxInitF(box, &lo);
      BBoxExpandF(box, &hi);
      BBoxSetExtent(box);
    }
    return v->area;
  }
  BBox local;
  memset(&local, 0, sizeof local);
  PolygonAreaSum s = {mesh, NULL, 0, &local, 0.0, 0};
  if (closed) {
    Vertex **pv = polygon->vertices;
    if (polygon->vertexCount == 3)
      TriangleAreaAccumulate(&s, polygon, pv[0], pv[1], pv[2]);
    else
      PolygonEnumerateTriangles(mesh, polygon, TriangleAreaAccumulate, &s);
  }
  if (v) {
    MeshMetaLock(mesh);
    if (__atomic_load_n(&v->mesh, __ATOMIC_ACQUIRE) != mesh) {
      for (int k = 0; k < 3; k++) {
        v->minimum[k] = (float)local.minimum[k];
        v->maximum[k] = (float)local.maximum[k];
      }
      v->area = (float)s.area;
      __atomic_store_n(&v->mesh, mesh, __ATOMIC_RELEASE);
    }
    MeshMetaUnlock(mesh);
  }
  if (box && closed) {
    *box = local;
    BBoxSetExtent(box);
  }
  return s.area;
}

namespace {

/* The UV area accumulator: two unused words, the map, the box or null, the area, the triangles boxed. */
struct UVAreaSum {
  void *unused[2];
  VMap *map;
  BBox *box;
  double area;
  int32_t count;
};

/* Adds the UV triangle of (a, b, c) when all three corners have values in the map. */
void UVTriangleAccumulate(void *client, Polygon *polygon, Vertex *a, Vertex *b, Vertex *c) {
  UVAreaSum *s = (UVAreaSum *)client;
  const float *ua = VMapEval(s->map, a, polygon), *ub = VMapEval(s->map, b, polygon),
              *uc = VMapEval(s->map, c, polygon);
  if (!ua || !ub || !uc)
    return;
  FVector pa = {ua[0], ua[1], 0}, pb = {ub[0], ub[1], 0}, pc = {uc[0], uc[1], 0};
  s->area += AreaTriangleF(&pa, &pb, &pc);
  if (s->box) {
    if (!s->count)
      BBoxInitF(s->box, &pa);
    else
      BBoxExpandF(s->box, &pa);
    BBoxExpandF(s->box, &pb);
    BBoxExpandF(s->box, &pc);
  }
  s->count++;
}

}  // namespace

/*
** PolygonAreaUV: takes (mesh, UV map, polygon, box out or null); the area
** of the UV triangles of a surface polygon of 3 points or more (triangles
** with a corner missing from the map add nothing), and their UV box (z 0,
** extent and centre set; left alone when no triangle counts) through box.
** Kept in the polygon's "polygonArea" value for this mesh and map until
** the kind is next reset (a UV edit resets it); the box is stored with
** every area, so a later call always gives the box of the area it
** reports.  A failure passes to the caller's frame.
*/
double PolygonAreaUV(Mesh *mesh, VMap *map, Polygon *polygon, BBox *box) {
  if (!mesh || !map || !polygon)
    return 0;
  PolygonAreaValue *v = ValueOf(mesh, polygon);
  if (v && __atomic_load_n(&v->uvMesh, __ATOMIC_ACQUIRE) == mesh && v->uvMap == map) {
    if (box && v->uvMinimum[0] <= v->uvMaximum[0]) {
      FVector lo = {v->uvMinimum[0], v->uvMinimum[1], v->uvMinimum[2]};
      FVector hi = {v->uvMaximum[0], v->uvMaximum[1], v->uvMaximum[2]};
      BBoxInitF(box, &lo);
      BBoxExpandF(box, &hi);
      BBoxSetExtent(box);
    }
    return v->uvArea;
  }
  BBox local;
  memset(&local, 0, sizeof local);
  UVAreaSum s = {{NULL, NULL}, map, &local, 0.0, 0};
  if (polygon->type && (polygon->type->flags & POLYTYPE_SURFACE) && polygon->vertexCount > 2) {
    Vertex **pv = polygon->vertices;
    if (polygon->vertexCount == 3)
      UVTriangleAccumulate(&s, polygon, pv[0], pv[1], pv[2]);
    else
      PolygonEnumerateTriangles(mesh, polygon, UVTriangleAccumulate, &s);
  }
  if (v) {
    MeshMetaLock(mesh);
    if (__atomic_load_n(&v->uvMesh, __ATOMIC_ACQUIRE) != mesh || v->uvMap != map) {
      __atomic_store_n(&v->uvMesh, (Mesh *)NULL, __ATOMIC_RELEASE);
      for (int k = 0; k < 3; k++) {
        /* No triangle counted: an empty box (minimum above maximum). */
        v->uvMinimum[k] = s.count ? (float)local.minimum[k] : 1.0f;
        v->uvMaximum[k] = s.count ? (float)local.maximum[k] : 0.0f;
      }
      v->uvArea = (float)s.area;
      v->uvMap = map;
      __atomic_store_n(&v->uvMesh, mesh, __ATOMIC_RELEASE);
    }
    MeshMetaUnlock(mesh);
  }
  if (box && s.count) {
    *box = local;
    BBoxSetExtent(box);
  }
  return s.area;
}

namespace {

struct Flood {
  Ord stack;
  Ord seen;
};

void FloodFree(void *data) {
  Flood *f = (Flood *)data;
  OrdFree(&f->stack);
  OrdFree(&f->seen);
}

}  // namespace

/*
** PolygonAreaCoplanar: takes (mesh, polygon); the total area of the polygon
** and of every polygon reached from it across edges between two coplanar
** polygons (within the flatness limit), stored with each of them.  A
** failure passes to the caller's frame and stores nothing.
*/
double PolygonAreaCoplanar(Mesh *mesh, Polygon *polygon) {
  if (!mesh || !polygon)
    return 0;
  PolygonAreaValue *v = ValueOf(mesh, polygon);
  float stored = -1;
  if (v)
    __atomic_load(&v->flatArea, &stored, __ATOMIC_ACQUIRE);
  if (stored >= 0)
    return stored;
  Flood f;
  OrdInit(&f.stack);
  OrdInit(&f.seen);
  double volatile total = 0;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  CkptArm1(1, FloodFree, &f);
  float limit = (float)MeshFlatnessLimit();
  OrdAppend(&f.stack, polygon);
  OrdInsertUnique(&f.seen, polygon, NULL);
  MeshEdgeTable *edges = MeshEdgesValidate(mesh);
  double sum = 0;
  while (f.stack.count) {
    Polygon *q = (Polygon *)OrdPop(&f.stack);
    sum += PolygonArea(mesh, q, NULL);
    uint32_t n = q->vertexCount;
    for (uint32_t i = 0; i < n; i++) {
      MeshEdge *e = MeshGetEdge(mesh, edges, q->vertices[i], q->vertices[(i + 1) % n]);
      if (!e || MeshEdgePolyCount(mesh, e) == 1 || !MeshEdgeIsCoplanar(mesh, e, limit))
        continue;
      uint32_t count = MeshEdgePolyCount(mesh, e);
      for (uint32_t k = 0; k < count; k++) {
        Polygon *r = MeshEdgePolyByIndex(mesh, e, (int32_t)k);
        if (r && r != q && OrdInsertUnique(&f.seen, r, NULL))
          OrdAppend(&f.stack, r);
      }
    }
  }
  float narrowed = (float)sum;
  for (uint32_t i = 0; i < f.seen.count; i++) {
    PolygonAreaValue *w = ValueOf(mesh, (Polygon *)f.seen.elements[i]);
    if (w)
      __atomic_store(&w->flatArea, &narrowed, __ATOMIC_RELEASE);
  }
  total = narrowed;
  CkptEnd();
  return total;
}

/* ---- Tension and torsion ------------------------------------------------------------------ */

/*
** MeshICVertexTension: takes (interconnect, mesh, point); the relative
** change of the area of the point's polygons against the root mesh, (C -
** R) / R (C itself when R is 0), in single precision; 0 for a procedural
** mesh, a null argument or a mesh without root.
*/
namespace {

/* The point's polygons and the root mesh; null (no polygons) in the cases answered 0. */
Polygon **AroundPoint(MeshIC *ic, Mesh *mesh, Vertex *vertex, Mesh **root, uint32_t *n) {
  *n = 0;
  if (!ic || !mesh || !vertex || MeshIsProcedural(mesh) || !(*root = MeshInstRoot(mesh)))
    return NULL;
  return MeshICPolygonList(ic, vertex, n);
}

}  // namespace

float MeshICVertexTension(MeshIC *ic, Mesh *mesh, Vertex *vertex) {
  Mesh *root = NULL;
  uint32_t n = 0;
  Polygon **list = AroundPoint(ic, mesh, vertex, &root, &n);
  if (!list)
    return 0;
  float R = 0, C = 0;
  for (uint32_t i = 0; i < n; i++) {
    R = (float)((double)R + PolygonArea(root, list[i], NULL));
    C = (float)((double)C + PolygonArea(mesh, list[i], NULL));
  }
  return R == 0 ? C : (float)(((double)C - R) / R);
}

namespace {

void BlockFree(void *block, size_t size) { FreeHeap(block, size); }

}  // namespace

/*
** MeshICVertexTorsion: takes (interconnect, mesh, point); how the mutual
** orientation of the point's polygons changed against the root mesh: over
** every ordered pair of them, C the sum of the dot products of their
** average normals in the mesh and R in the root, |(R - C) / C| (|R| when
** C is 0), in single precision; 0 in the cases of the tension.  A failure
** passes to the caller's frame.
*/
float MeshICVertexTorsion(MeshIC *ic, Mesh *mesh, Vertex *vertex) {
  Mesh *root = NULL;
  uint32_t n = 0;
  Polygon **list = AroundPoint(ic, mesh, vertex, &root, &n);
  if (!list || n < 2)
    return 0;
  Vector local[16];
  Vector *volatile normals = local;
  float volatile result = 0;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return 0;
  }
  if (n > 8) {
    normals = (Vector *)StdAlloc(2 * (size_t)n * sizeof(Vector));
    CkptArm2PS(1, BlockFree, normals, 2 * (size_t)n * sizeof(Vector));
  }
  for (uint32_t i = 0; i < n; i++) {
    PolygonAverageNormal(mesh, list[i], &normals[i]);
    PolygonAverageNormal(root, list[i], &normals[n + i]);
  }
  float C = 0, R = 0;
  for (uint32_t i = 0; i < n; i++)
    for (uint32_t j = 0; j < n; j++) {
      if (i == j)
        continue;
      const Vector &a = normals[i], &b = normals[j], &p = normals[n + i], &q = normals[n + j];
      C = (float)((double)C + a.x * b.x + a.y * b.y + a.z * b.z);
      R = (float)((double)R + p.x * q.x + p.y * q.y + p.z * q.z);
    }
  result = C == 0 ? fabsf(R) : (float)fabs(((double)R - C) / C);
  CkptEnd();
  return result;
}
