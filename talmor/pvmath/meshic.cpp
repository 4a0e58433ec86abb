/*
** Point-polygon adjacency of a mesh: for every live point, the polygons
** around it and the points joined to it by an edge.  One record per mesh,
** kept until the mesh goes or its elements change.
**
** Not yet complete: the record is rebuilt in full whenever it is stale;
** the adjacency unit's incremental upkeep comes with its own parts.
*/
#include <mutex>

#include <brevik/hash.h>
#include <brevik/heap.h>

#include "mesh/meshint.h"
#include "pvmath/icint.h"

namespace {

struct ICPoint {
  ICPoint *next;
  Vertex *point;
  Ord polygons;
  Ord near;
};

}  // namespace

struct MeshIC {
  Mesh *mesh;
  Hash *points;
  void **polygonStore; /* the polygon list the record was built from */
  uint32_t polygonCount;
  int32_t stale;
};

namespace {

std::mutex gICLock;
Ord gICs; /* MeshIC records, one per mesh */

uint32_t PointHash(const void *entry) { return HashPointerIndex(((const ICPoint *)entry)->point); }

ICPoint *Find(const MeshIC *ic, const Vertex *v) {
  for (ICPoint *e = (ICPoint *)HashLookupDB(ic->points, HashPointerIndex(v)); e; e = e->next)
    if (e->point == v)
      return e;
  return NULL;
}

void FreeRecord(MeshIC *ic) {
  if (ic->points) {
    for (uint32_t b = 0; b < ic->points->bucketCount; b++) {
      ICPoint *e = (ICPoint *)ic->points->buckets[b];
      while (e) {
        ICPoint *next = e->next;
        OrdFree(&e->polygons);
        OrdFree(&e->near);
        FreeHeap(e, sizeof *e);
        e = next;
      }
      ic->points->buckets[b] = NULL;
    }
    HashDestroy(ic->points);
  }
  FreeHeap(ic, sizeof *ic);
}

void FreeRecordArm(void *ic) { FreeRecord((MeshIC *)ic); }
void PointFreeArm(void *e, size_t size) { FreeHeap(e, size); }

ICPoint *Entry(MeshIC *ic, Vertex *v) {
  ICPoint *e = Find(ic, v);
  if (e)
    return e;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  e = (ICPoint *)StdAlloc(sizeof *e);
  CkptArm2PS(0, PointFreeArm, e, sizeof *e);
  e->point = v;
  HashAdd(ic->points, e);
  CkptEnd();
  return e;
}

void AddNear(ICPoint *e, Vertex *other) {
  if (other == e->point)
    return;
  for (uint32_t i = 0; i < e->near.count; i++)
    if (e->near.elements[i] == other)
      return;
  OrdAppend(&e->near, other);
}

MeshIC *Build(Mesh *mesh) {
  MeshIC *volatile made = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  MeshIC *ic = (MeshIC *)StdAlloc(sizeof *ic);
  CkptArm1(0, FreeRecordArm, ic);
  ic->mesh = mesh;
  ic->points = HashCreate(PointHash);
  MeshEltList *list = MeshListInUse(mesh, MESH_KIND_POLYGON);
  ic->polygonStore = list->elements.elements;
  ic->polygonCount = list->elements.count;
  for (uint32_t i = 0; i < list->elements.count; i++) {
    Polygon *p = (Polygon *)list->elements.elements[i];
    if ((p->hdr.flags & MESH_ELT_DELETED) && !mesh->lockCount)
      continue;
    uint32_t n = p->vertexCount;
    int32_t closed = n > 2 && p->type && (p->type->flags & POLYTYPE_SURFACE);
    for (uint32_t j = 0; j < n; j++) {
      ICPoint *e = Entry(ic, p->vertices[j]);
      if (!e->polygons.count || e->polygons.elements[e->polygons.count - 1] != p)
        OrdAppend(&e->polygons, p);
      if (j + 1 < n)
        AddNear(e, p->vertices[j + 1]);
      else if (closed)
        AddNear(e, p->vertices[0]);
      if (j > 0)
        AddNear(e, p->vertices[j - 1]);
      else if (closed)
        AddNear(e, p->vertices[n - 1]);
    }
  }
  made = ic;
  CkptEnd();
  return made;
}

int32_t IndexOf(Mesh *mesh) {
  for (uint32_t i = 0; i < gICs.count; i++)
    if (((MeshIC *)gICs.elements[i])->mesh == mesh)
      return (int32_t)i;
  return -1;
}

}  // namespace

/*
** MeshICValidate: takes a mesh; its adjacency record, built anew when the
** polygon list changed or elements were added or removed since the last
** build.  Null for null; raises 0x80000002 (the old record stays then).
*/
MeshIC *MeshICValidate(Mesh *mesh) {
  if (!mesh)
    return NULL;
  MeshEltList *list = MeshListInUse(mesh, MESH_KIND_POLYGON);
  gICLock.lock();
  int32_t at = IndexOf(mesh);
  MeshIC *old = at >= 0 ? (MeshIC *)gICs.elements[at] : NULL;
  gICLock.unlock();
  if (old && !old->stale && old->polygonStore == list->elements.elements &&
      old->polygonCount == list->elements.count)
    return old;
  MeshIC *fresh = Build(mesh);
  if (CKPT_BEGIN()) {
    FreeRecord(fresh);
    CkptPropagate();
    return NULL;
  }
  if (!old)
    OrdIncrementMax(&gICs, 1);
  CkptEnd();
  gICLock.lock();
  at = IndexOf(mesh);
  if (at >= 0) {
    old = (MeshIC *)gICs.elements[at];
    gICs.elements[at] = fresh;
  } else {
    old = NULL;
    gICs.elements[gICs.count++] = fresh;
  }
  gICLock.unlock();
  if (old)
    FreeRecord(old);
  return fresh;
}

Polygon **MeshICPolygonList(MeshIC *ic, Vertex *point, int32_t *count) {
  ICPoint *e = ic && point ? Find(ic, point) : NULL;
  if (count)
    *count = e ? (int32_t)e->polygons.count : 0;
  return e && e->polygons.count ? (Polygon **)e->polygons.elements : NULL;
}

Vertex **MeshICVertexList(MeshIC *ic, Vertex *point, int32_t *count) {
  ICPoint *e = ic && point ? Find(ic, point) : NULL;
  if (count)
    *count = e ? (int32_t)e->near.count : 0;
  return e && e->near.count ? (Vertex **)e->near.elements : NULL;
}

void MeshICForget(Mesh *mesh) {
  if (!mesh)
    return;
  gICLock.lock();
  int32_t at = IndexOf(mesh);
  MeshIC *old = NULL;
  if (at >= 0) {
    old = (MeshIC *)gICs.elements[at];
    gICs.elements[at] = gICs.elements[gICs.count - 1];
    gICs.count--;
    if (!gICs.count)
      OrdFree(&gICs);
  }
  gICLock.unlock();
  if (old)
    FreeRecord(old);
}
