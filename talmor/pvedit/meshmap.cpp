/*
** Mesh maps: a new mesh built from a vertex map of a mesh.
**
** Mode 2 builds the UV-space mesh of a UV map: one point for every distinct
** pair of a source point and its UV value in a polygon (corner values
** count, equal values merge), placed at (u, v, 0), and one polygon of the
** source polygon's type over those points for every source polygon that has
** a UV value at each corner.  Polygons that touch in UV space therefore
** share points, and polygons split by a UV seam do not.  Each polygon's
** source polygon is kept in a polygon slot of the built mesh.
**
** Not yet complete: the other modes come with mesh editing; until then
** MeshMapCreate makes nothing for them.
*/
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/heap.h>
#include <brevik/xtra.h>

#include "mesh/meshint.h"
#include "talmor/pvedit.h"

struct MeshMap {
  Mesh *mesh;      /* the built mesh */
  Mesh *source;
  VMap *map;
  int32_t mode;
  Xtra *sourceSlot; /* built polygon -> source polygon */
};

namespace {

/* One split point: the source point and the bits of its UV value. */
struct SplitEntry {
  Vertex *point; /* null: free */
  uint32_t u, v;
  Vertex *split;
};

/* The build's state: the open-addressing table of split points and a corner buffer. */
struct Split {
  MeshMap *mm;
  SplitEntry *table;
  uint32_t capacity; /* a power of 2 */
  Vertex **corners;
  float *values; /* the UV values of one polygon's corners */
  uint32_t cornerCapacity;
  uint64_t cornerCount;
};

uint32_t FloatBits(float f) {
  f += 0.0f; /* -0 and 0 are one value */
  uint32_t b;
  memcpy(&b, &f, sizeof b);
  return b;
}

uint32_t Mix(const void *p, uint32_t u, uint32_t v) {
  uint64_t h = (uint64_t)(uintptr_t)p * 0x9E3779B97F4A7C15ull;
  h ^= ((uint64_t)u << 32 | v) * 0xC2B2AE3D27D4EB4Full;
  h ^= h >> 29;
  return (uint32_t)h ^ (uint32_t)(h >> 32);
}

/* Sizes the build: every corner of the mesh, and the largest polygon. */
int32_t CountCorners(Polygon *p, void *data, void *) {
  Split *s = (Split *)data;
  s->cornerCount += p->vertexCount;
  if (p->vertexCount > s->cornerCapacity)
    s->cornerCapacity = p->vertexCount;
  return 0;
}

Vertex *SplitPoint(Split *s, Vertex *point, const float *uv) {
  uint32_t u = FloatBits(uv[0]), v = FloatBits(uv[1]), mask = s->capacity - 1;
  for (uint32_t i = Mix(point, u, v) & mask;; i = (i + 1) & mask) {
    SplitEntry *e = &s->table[i];
    if (e->point == point && e->u == u && e->v == v)
      return e->split;
    if (!e->point) {
      double at[3] = {uv[0], uv[1], 0.0};
      Vertex *made = MeshNewVertex(s->mm->mesh, at);
      if (!made)
        CkptRecover(KXe_OUTOFMEMORY);
      e->point = point;
      e->u = u;
      e->v = v;
      e->split = made;
      return made;
    }
  }
}

/* A polygon with a UV value at every corner gets its copy over the split points. */
int32_t BuildPolygon(Polygon *p, void *data, void *) {
  Split *s = (Split *)data;
  MeshMap *mm = s->mm;
  uint32_t n = p->vertexCount;
  if (!n)
    return 0;
  for (uint32_t k = 0; k < n; k++) {
    const float *uv = VMapEval(mm->map, p->vertices[k], p);
    if (!uv)
      return 0;
    memcpy(s->values + 2 * k, uv, 2 * sizeof(float));
  }
  for (uint32_t k = 0; k < n; k++)
    s->corners[k] = SplitPoint(s, p->vertices[k], s->values + 2 * k);
  Polygon *made = MeshNewPolygon(mm->mesh, p->type, n, s->corners, 0);
  if (!made)
    CkptRecover(KXe_OUTOFMEMORY);
  XtraSet(mm->sourceSlot, made, p);
  return 0;
}

void FreeSplit(void *data) {
  Split *s = (Split *)data;
  if (s->table)
    FreeHeap(s->table, (size_t)s->capacity * sizeof(SplitEntry));
  if (s->corners)
    FreeHeap(s->corners, (size_t)s->cornerCapacity * sizeof(Vertex *));
  if (s->values)
    FreeHeap(s->values, (size_t)s->cornerCapacity * 2 * sizeof(float));
}

void DestroyArm(void *mm) { MeshMapDestroy((MeshMap *)mm); }

}  // namespace

extern "C" {

/*
** MeshMapCreate: takes (vertex map, mesh, mode); a new mesh map, or null
** for a null map or mesh, a map that is not a two-value map, or a mode
** other than 2 (not yet complete).  Mode 2 builds the UV-space mesh (see
** above); the map's own mesh need not be the mesh passed, corner values are
** read with VMapEval.  Out of memory raises 0x80000002 into the caller's
** frame with nothing kept.  The caller ends the map with MeshMapDestroy.
*/
MeshMap *MeshMapCreate(VMap *map, Mesh *mesh, int32_t mode) {
  if (!map || !mesh || mode != 2 || VMapDimension(map) != 2)
    return NULL;
  MeshMap *volatile made = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  MeshMap *mm = (MeshMap *)StdAlloc(sizeof(MeshMap));
  CkptArm1(0, DestroyArm, mm);
  mm->source = mesh;
  mm->map = map;
  mm->mode = mode;
  mm->mesh = MeshCreate();
  if (!mm->mesh)
    CkptRecover(KXe_OUTOFMEMORY);
  mm->sourceSlot = XtraAlloc((int32_t)MESH_CODE('P', 'O', 'L', 'Y'), mm->mesh, 0, NULL, NULL);
  Split s;
  memset(&s, 0, sizeof s);
  s.mm = mm;
  MeshEnumeratePols(mesh, 0, NULL, CountCorners, &s, NULL, NULL);
  s.capacity = 16;
  while (s.capacity < 2 * s.cornerCount + 2)
    s.capacity <<= 1;
  CkptArm1(1, FreeSplit, &s);
  s.table = (SplitEntry *)StdAlloc((size_t)s.capacity * sizeof(SplitEntry));
  if (s.cornerCapacity) {
    s.corners = (Vertex **)StdAlloc((size_t)s.cornerCapacity * sizeof(Vertex *));
    s.values = (float *)StdAlloc((size_t)s.cornerCapacity * 2 * sizeof(float));
  }
  MeshBatchBegin(mm->mesh);
  MeshEnumeratePols(mesh, 0, NULL, BuildPolygon, &s, NULL, NULL);
  MeshChangeEvent(mm->mesh, MESH_CHG_POINTS | MESH_CHG_POLYGONS);
  MeshBatchEnd(mm->mesh);
  made = mm;
  CkptEnd();
  return made;
}

/* MeshMapGetMesh: takes (mesh map); the mesh it built, null for null. */
Mesh *MeshMapGetMesh(MeshMap *mm) { return mm ? mm->mesh : NULL; }

/*
** MeshMapSourcePolygon: takes (mesh map, polygon of its mesh); the source
** polygon it was built from, null for a polygon the map did not build.
*/
Polygon *MeshMapSourcePolygon(MeshMap *mm, Polygon *polygon) {
  if (!mm || !polygon || !mm->sourceSlot || polygon->hdr.mesh != mm->mesh)
    return NULL;
  return (Polygon *)XtraFastGetDB(mm->sourceSlot, polygon);
}

/* MeshMapDestroy: takes (mesh map); frees it and its mesh.  Null does nothing. */
void MeshMapDestroy(MeshMap *mm) {
  if (!mm)
    return;
  if (mm->sourceSlot)
    XtraFree(mm->sourceSlot);
  if (mm->mesh)
    MeshDestroy(mm->mesh);
  FreeHeap(mm, sizeof *mm);
}

}  // extern "C"
