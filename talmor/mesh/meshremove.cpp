/*
** Element removal, point sorting, polygons built from a prototype,
** re-typing, and the polygon tag queries (lookup, items of a tag text and
** the smoothing-group test).
*/
#include <string.h>

#include "mesh/meshint.h"

/* MeshFreeVertex, MeshFreePolygon: take (mesh, element); delete it as MeshDeleteElement does. */
void MeshFreeVertex(Mesh *mesh, Vertex *point) { MeshDeleteElement(mesh, MESH_KIND_POINT, point); }

void MeshFreePolygon(Mesh *mesh, Polygon *polygon) {
  MeshDeleteElement(mesh, MESH_KIND_POLYGON, polygon);
}

/*
** MeshVertexSetF: takes (mesh, point, three floats); writes the position
** into the mesh's own position map.  No event.  Raises 0x80000002.
*/
void MeshVertexSetF(Mesh *mesh, Vertex *point, const float *xyz) {
  if (!mesh || !point || !xyz)
    return;
  VMapSet(MeshPositionMap(mesh, 1), point, xyz);
}

/*
** MeshSortVrts: takes (mesh, compare, data); sorts the point list in use
** with compare(pointA, pointB, data) when no deleted point is pending,
** else leaves it as it is.
*/
void MeshSortVrts(Mesh *mesh, OrdCompareDataFunc compare, void *data) {
  if (!mesh || !compare)
    return;
  MeshEltList *list = MeshListInUse(mesh, MESH_KIND_POINT);
  if (list->deletedCount)
    return;
  OrdSortWithData(&list->elements, compare, data);
  MeshDeletionsChanged();
}

/* MeshRetypePolygon: takes (mesh, polygon, type); the polygon's type becomes type; nothing is sent. */
void MeshRetypePolygon(Mesh *mesh, Polygon *polygon, PolyType *type) {
  (void)mesh;
  if (polygon && type)
    polygon->type = type;
}

namespace {

/* A map whose corner values a prototype hands on. */
int32_t TakesCorners(Mesh *mesh, VMap *map) {
  if ((map->hdr.flags & MESH_ELT_DELETED) && !mesh->lockCount)
    return 0;
  if (map->hdr.flags & MESH_ELT_VIRTUAL)
    return 0;
  if (map->hdr.mesh && map->hdr.mesh->lockCount)
    return 0;
  return !(map->type->flags & (VMAPT_POINTONLY | VMAPT_EDGE));
}

void OrdFreeArm(void *ord) { OrdFree((Ord *)ord); }

/* Walks a copy of the map list: a new layer changes the list in use. */
/* Whether the point is one of the polygon's. */
int32_t HasPoint(const Polygon *p, const Vertex *v) {
  for (uint32_t i = 0; i < p->vertexCount; i++)
    if (p->vertices[i] == v)
      return 1;
  return 0;
}

/*
** The prototype's corner values of the new polygon's points: a point of
** the prototype takes its own corner value there; a point that is not
** (a copy over other points, perhaps of another mesh) takes the value the
** prototype has at the same place of the list when both have as many
** points, assigned (continuous when the point has none yet).
*/
void CopyCorners(Mesh *mesh, Polygon *proto, Polygon *made, Vertex *const *points) {
  Ord maps;
  OrdInit(&maps);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, OrdFreeArm, &maps);
  OrdCopy(&maps, &MeshListInUse(mesh, MESH_KIND_MAP)->elements);
  for (uint32_t i = 0; i < maps.count; i++) {
    VMap *map = (VMap *)maps.elements[i];
    if (!TakesCorners(mesh, map))
      continue;
    VMap *layer = NULL;
    for (uint32_t j = 0; j < made->vertexCount; j++) {
      Vertex *v = made->vertices[j];
      if (!VMapEGet(map, v, proto))
        continue;
      if (!layer)
        layer = map->hdr.mesh == mesh ? map : VMapEdit(mesh, map);
      VMapPSet(layer, v, made, VMapEGet(layer, v, proto));
    }
    if (proto->vertexCount != made->vertexCount)
      continue;
    for (uint32_t j = 0; j < made->vertexCount; j++) {
      Vertex *v = points[j];
      if (HasPoint(proto, v))
        continue;
      const float *value = VMapEval(map, proto->vertices[j], proto);
      if (!value)
        continue;
      if (!layer)
        layer = map->hdr.mesh == mesh ? map : VMapEdit(mesh, map);
      VMapAssign(layer, v, made, value);
    }
  }
  CkptEnd();
}

void DeleteArm(void *mesh, void *polygon) {
  MeshDeleteElement((Mesh *)mesh, MESH_KIND_POLYGON, polygon);
}

}  // namespace

/*
** MeshNewPolygonProto: takes (mesh, prototype, count, points, reverse); a
** new polygon of the prototype's type with the points (reversed as
** MeshNewPolygon reverses them), exactly the prototype's tags, its flag bits
** added, and the prototype's corner values of its points (points not of the
** prototype, given in its corner order, take its values at their places).  Null for a null
** mesh or prototype; raises as MeshNewEmptyPolygon (the polygon is taken
** back then).
*/
Polygon *MeshNewPolygonProto(Mesh *mesh, Polygon *prototype, uint32_t count,
                             Vertex *const *points, int32_t reverse) {
  Polygon *volatile made = NULL;
  if (!mesh || !prototype)
    return NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  Polygon *p = MeshNewPolygon(mesh, prototype->type, count, points, reverse);
  CkptArm2(0, DeleteArm, mesh, p);
  PTagDuplicate(p, prototype);
  p->hdr.flags |= prototype->hdr.flags;
  if (points)
    CopyCorners(mesh, prototype, p, points);
  made = p;
  CkptEnd();
  return made;
}

/* ---- Tag queries ------------------------------------------------------------------------ */

const char *PTagGet(Polygon *polygon, uint32_t type) {
  if (!polygon)
    return NULL;
  for (uint32_t i = 0; i < polygon->tagCount; i++) {
    if (polygon->tags[i]->type == type)
      return polygon->tags[i]->text;
    if (polygon->tags[i]->type > type)
      return NULL;
  }
  return NULL;
}

uint32_t PTagCount(Polygon *polygon) { return polygon ? polygon->tagCount : 0; }

const char *PTagGetByIndex(Polygon *polygon, int32_t index, uint32_t *outType) {
  if (!polygon || index < 0 || (uint32_t)index >= polygon->tagCount)
    return NULL;
  if (outType)
    *outType = polygon->tags[index]->type;
  return polygon->tags[index]->text;
}

/* PTagMatch: 1 when an item of the ";"-separated text equals name byte for byte, else 0. */
int32_t PTagMatch(const char *text, const char *name) {
  if (!text || !*text || !name)
    return 0;
  size_t n = strlen(name);
  const char *item = text;
  for (;;) {
    const char *end = strchr(item, ';');
    size_t len = end ? (size_t)(end - item) : strlen(item);
    if (len == n && memcmp(item, name, n) == 0)
      return 1;
    if (!end)
      return 0;
    item = end + 1;
  }
}

/*
** SMGPTagsAreDifferent: takes (polygon, groups); 0 when the polygon's
** smoothing groups and the given ones share a group, else 1 (see the
** header for the cases without strings).  Both strings are in ascending
** byte order, compared as unsigned bytes as the tag setter sorts them.
*/
int32_t SMGPTagsAreDifferent(Polygon *polygon, const char *groups) {
  const char *own = polygon ? PTagGet(polygon, PTAG_SMGP) : NULL;
  int32_t hasTag = polygon && polygon->tagCount && own;
  if (!hasTag)
    return groups ? 1 : 0;
  if (!groups)
    return 1;
  if (!*groups)
    return 1;
  const unsigned char *a = (const unsigned char *)own, *b = (const unsigned char *)groups;
  for (;;) {
    if (!*a || !*b)
      return 1;
    if (*a == *b)
      return 0;
    if (*a < *b)
      a++;
    else
      b++;
  }
}
