/*
** Polygon geometry: centroids, Newell normals and the sign of the first
** corner; the cached polygon normals and the geometric normal of a point;
** the material and part lists; the polygon ray query.
**
** Not yet complete: points are read from the mesh passed in (no rule for
** points of another instance family), the polygon normal is Newell's for
** every type, and the ray query tests every polygon as a fan of triangles.
*/
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <brevik/axistest.h>
#include <brevik/heap.h>
#include <brevik/vector.h>
#include <parlo/compare.h>

#include "mesh/meshint.h"
#include "pvmath/pvint.h"

namespace {

void Position(Mesh *mesh, Vertex *v, Vector *out) { MeshVertexPos(mesh, v, &out->x); }

void NewellSum(Mesh *mesh, Polygon *p, Vector *n) {
  *n = {0, 0, 0};
  uint32_t count = p->vertexCount;
  Vector cur, next;
  Position(mesh, p->vertices[0], &cur);
  for (uint32_t k = 0; k < count; k++) {
    Position(mesh, p->vertices[(k + 1) % count], &next);
    n->x += (cur.y - next.y) * (cur.z + next.z);
    n->y += (cur.z - next.z) * (cur.x + next.x);
    n->z += (cur.x - next.x) * (cur.y + next.y);
    cur = next;
  }
}

int CompareNames(const void *a, const void *b) {
  return ParloCompare(*(const char *const *)a, *(const char *const *)b);
}

void FreeTexts(Ord *list) {
  for (uint32_t i = 0; i < list->count; i++)
    StringFree((char *)list->elements[i]);
  OrdFree(list);
}

/* Adds the polygon's tag text of the type to the list unless it is there. */
void AddTag(Ord *list, const Polygon *p, uint32_t type) {
  for (uint32_t i = 0; i < p->tagCount; i++) {
    if (p->tags[i]->type != type)
      continue;
    const char *text = p->tags[i]->text;
    for (uint32_t j = 0; j < list->count; j++)
      if (strcmp((const char *)list->elements[j], text) == 0)
        return;
    OrdIncrementMax(list, 1);
    OrdAppend(list, StringCopy(text));
    return;
  }
}

}  // namespace

void PolygonGetCentroid(Mesh *mesh, Polygon *polygon, Vector *out) {
  if (!out)
    return;
  *out = {0, 0, 0};
  if (!polygon || !polygon->vertexCount)
    return;
  for (uint32_t k = 0; k < polygon->vertexCount; k++) {
    Vector p;
    Position(mesh, polygon->vertices[k], &p);
    out->x += p.x, out->y += p.y, out->z += p.z;
  }
  double n = polygon->vertexCount;
  out->x /= n, out->y /= n, out->z /= n;
}

int32_t PolygonNewellsNormal(Mesh *mesh, Polygon *polygon, Vector *out) {
  if (!polygon || polygon->vertexCount < 3) {
    if (out)
      *out = {0, 0, 0};
    return 0;
  }
  Vector n;
  NewellSum(mesh, polygon, &n);
  *out = n;
  return VNormalized(out, &n);
}

int32_t PolygonFirstConvex(Mesh *mesh, Polygon *polygon) {
  if (!polygon || polygon->vertexCount < 3)
    return 0;
  uint32_t n = polygon->vertexCount;
  Vector p0, p1, pl, normal;
  Position(mesh, polygon->vertices[0], &p0);
  Position(mesh, polygon->vertices[1], &p1);
  Position(mesh, polygon->vertices[n - 1], &pl);
  if (!NormalTriangle(&normal, &p0, &p1, &pl))
    return 0;
  int a = AxisMaxExtent(&normal);
  int u = (a + 1) % 3, v = (a + 2) % 3;
  double area = 0;
  Vector prev = pl, cur;
  for (uint32_t k = 0; k < n; k++) {
    Position(mesh, polygon->vertices[k], &cur);
    const double *A = &prev.x, *B = &cur.x;
    area += A[u] * B[v] - A[v] * B[u];
    prev = cur;
  }
  return (area >= 0) == ((&normal.x)[a] < 0) ? -1 : 1;
}

/* ---- Cached polygon normals --------------------------------------------------------- */

void PVNormalsFree(MeshGeoNormals *n) {
  if (!n)
    return;
  PVFree(n->normals, 3 * (size_t)n->count, sizeof(float));
  FreeHeap(n, sizeof *n);
}

/* PVNormalsBuild: (meta, mesh) the valid normals, one unit Newell normal per polygon index. */
MeshGeoNormals *PVNormalsBuild(PVMeta *meta, Mesh *mesh) {
  MeshIndexTable *index = PVIndexBuild(meta, mesh);
  if (meta->normals && (meta->valid & PV_GN))
    return meta->normals;
  PVNormalsFree(meta->normals);
  meta->normals = NULL;
  MeshGeoNormals *g = (MeshGeoNormals *)StdAlloc(sizeof *g);
  meta->normals = g;
  g->mesh = mesh;
  g->index = index;
  g->normals = (float *)PVAlloc(3 * (size_t)index->polygonCount, sizeof(float));
  g->count = index->polygonCount;
  for (uint32_t i = 0; i < g->count; i++) {
    Vector n;
    if (PolygonNewellsNormal(mesh, index->polygonList[i], &n)) {
      g->normals[3 * i] = (float)n.x;
      g->normals[3 * i + 1] = (float)n.y;
      g->normals[3 * i + 2] = (float)n.z;
    }
  }
  meta->valid |= PV_GN;
  return g;
}

const float *MeshPolyGeoNormal(MeshGeoNormals *normals, Polygon *polygon) {
  uint32_t i = normals ? PVPtrMapGet(&normals->index->polygons, polygon) : 0xFFFFFFFFu;
  return i == 0xFFFFFFFFu ? NULL : normals->normals + 3 * (size_t)i;
}

int32_t VertexGeoNormal(Mesh *mesh, Vertex *vertex, double *out) {
  FVector sum = {0, 0, 0};
  MeshGeoNormals *g = MeshGNValidate(mesh);
  uint32_t n = 0;
  Polygon **polys = MeshICPolygonList(MeshICValidate(mesh), vertex, &n);
  for (uint32_t i = 0; i < n; i++) {
    const float *f = MeshPolyGeoNormal(g, polys[i]);
    if (f)
      sum.x += f[0], sum.y += f[1], sum.z += f[2];
  }
  int32_t ok = VNormalizeF(&sum);
  if (!ok)
    sum = {0, 0, 0};
  if (out)
    out[0] = sum.x, out[1] = sum.y, out[2] = sum.z;
  return ok;
}

/* ---- Material and part lists ------------------------------------------------------------ */

void PVTagsFree(MeshTagLists *l) {
  if (!l)
    return;
  FreeTexts(&l->materials);
  FreeTexts(&l->parts);
  FreeHeap(l, sizeof *l);
}

/* PVTagsBuild: (meta, mesh) the valid lists; raises 0x80000002. */
MeshTagLists *PVTagsBuild(PVMeta *meta, Mesh *mesh) {
  if (meta->tags && (meta->valid & PV_TAGS))
    return meta->tags;
  if (!meta->tags)
    meta->tags = (MeshTagLists *)StdAlloc(sizeof(MeshTagLists));
  MeshTagLists *l = meta->tags;
  l->mesh = mesh;
  FreeTexts(&l->materials);
  FreeTexts(&l->parts);
  MeshEltList *list = MeshListInUse(mesh, MESH_KIND_POLYGON);
  for (uint32_t i = 0; i < list->elements.count; i++) {
    Polygon *p = (Polygon *)list->elements.elements[i];
    if (((p->hdr.flags & MESH_ELT_DELETED) && !mesh->lockCount) || (p->hdr.marks & 0x8000))
      continue;
    AddTag(&l->materials, p, PTAG_MATR);
    AddTag(&l->parts, p, PTAG_PART);
  }
  if (l->materials.count > 1)
    qsort(l->materials.elements, l->materials.count, sizeof(void *), CompareNames);
  if (l->parts.count > 1)
    qsort(l->parts.elements, l->parts.count, sizeof(void *), CompareNames);
  meta->valid |= PV_TAGS;
  return l;
}

Ord *MeshMaterialList(MeshTagLists *lists) { return lists ? &lists->materials : NULL; }
Ord *MeshPartList(MeshTagLists *lists) { return lists ? &lists->parts : NULL; }

/* ---- Ray query ------------------------------------------------------------------------------ */

Polygon *MeshOTPolygonIntersect(MeshOT *tree, const Vector *origin, const Vector *direction,
                                Vector *normal, double *t) {
  if (!tree || !origin || !direction)
    return NULL;
  Mesh *mesh = tree->mesh;
  MeshIndexTable *index = MeshIndexValidate(mesh);
  Polygon *best = NULL;
  double bestT = 0;
  for (uint32_t i = 0; index && i < index->polygonCount; i++) {
    Polygon *p = index->polygonList[i];
    if (p->vertexCount < 3 || (p->hdr.marks & 0x8000))
      continue;
    Vector a, b, c;
    Position(mesh, p->vertices[0], &a);
    Position(mesh, p->vertices[1], &c);
    for (uint32_t k = 2; k < p->vertexCount; k++) {
      b = c;
      Position(mesh, p->vertices[k], &c);
      double hit, u, v;
      if (IntersectTriangle(origin, direction, &a, &b, &c, 0, &hit, &u, &v) && hit > 0.0001 &&
          (!best || hit < bestT)) {
        best = p;
        bestT = hit;
      }
    }
  }
  if (!best)
    return NULL;
  if (t)
    *t = bestT;
  if (normal)
    PolygonNewellsNormal(mesh, best, normal);
  return best;
}
