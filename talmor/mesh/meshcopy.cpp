/*
** Copying meshes and their elements into another mesh.  Copies are
** appended to the destination; inside a batch on the destination its copy
** map pairs each copied element with its copy, so that every element is
** copied once per batch.  Points come first, polygons second and vertex
** maps last, so that map keys can be translated to the copies.
*/
#include "meshint.h"

namespace {

/* The record that holds the copy mask of a mesh: an instance's source, else the mesh. */
Mesh *MaskHolder(Mesh *mesh) { return mesh->source ? mesh->source : mesh; }

int32_t Copied(Mesh *source, uint32_t mask, const MeshElt *e) {
  if ((e->flags & MESH_ELT_DELETED) && !source->lockCount)
    return 0;
  return !mask || (e->marks & mask);
}

/* The library's own element bits, which a copy gets from its constructor. */
const uint16_t kElementBits = MESH_ELT_DELETED | MESH_ELT_COPIED | MESH_ELT_VIRTUAL |
                              MESH_ELT_ALLOCATED | MESH_ELT_MAP | MESH_ELT_POLYGON |
                              MESH_ELT_POINT | MESH_ELT_SPARE | MESH_ELT_REPLACED;

Vertex *NewCopyOf(Mesh *destination, Mesh *source, Vertex *point) {
  float f[3];
  MeshVertexPosF(source, point, f);
  double p[3] = {f[0], f[1], f[2]};
  Vertex *v = MeshNewVertex(destination, p);
  if (v)
    MeshCopyMapSet(destination, point, v);
  return v;
}

/* The maps of a mesh's list in use, positions left out, copied into the destination. */
void CopyMaps(Mesh *destination, Mesh *from) {
  MeshEltList *list = MeshListInUse(from, MESH_KIND_MAP);
  for (uint32_t i = 0; i < list->elements.count; i++) {
    VMap *m = (VMap *)list->elements.elements[i];
    if ((m->hdr.flags & MESH_ELT_DELETED) && !from->lockCount)
      continue;
    if (m->type->code != VMAP_OPOS)
      VMapCopy(destination, NULL, m);
  }
}

/* The points, polygons and maps of the source (steps of MeshCopy), inside the open batch. */
void CopyElements(Mesh *destination, Mesh *source, int32_t reverse) {
  uint32_t mask = MaskHolder(source)->copyMask;
  MeshPositionMap(destination, 1);
  MeshEltList *points = MeshListInUse(source, MESH_KIND_POINT);
  for (uint32_t i = 0; i < points->elements.count; i++) {
    Vertex *v = (Vertex *)points->elements.elements[i];
    if (Copied(source, mask, &v->hdr))
      MeshDuplicateVertex(destination, source, v);
  }
  MeshEltList *polygons = MeshListInUse(source, MESH_KIND_POLYGON);
  for (uint32_t i = 0; i < polygons->elements.count; i++) {
    Polygon *p = (Polygon *)polygons->elements.elements[i];
    if (Copied(source, mask, &p->hdr))
      MeshCopyPolygon(destination, source, p, reverse);
  }
  CopyMaps(destination, source);
}

}  // namespace

void MeshSetCopyMask(Mesh *mesh, uint32_t mask) {
  if (mesh)
    MaskHolder(mesh)->copyMask = mask;
}

uint32_t MeshCopyMask(Mesh *mesh) { return mesh ? MaskHolder(mesh)->copyMask : 0; }

/* MeshCopyVertex: the recorded copy, else a new point at the position in the source. */
Vertex *MeshCopyVertex(Mesh *destination, Mesh *source, Vertex *point) {
  if (!destination || !source || !point)
    return NULL;
  Vertex *copy = (Vertex *)MeshCopyMapLookup(destination, point);
  return copy ? copy : NewCopyOf(destination, source, point);
}

/* MeshDuplicateVertex: always a new point (recorded while the copy map answers). */
Vertex *MeshDuplicateVertex(Mesh *destination, Mesh *source, Vertex *point) {
  if (!destination || !source || !point)
    return NULL;
  return NewCopyOf(destination, source, point);
}

/*
** MeshCopyPolygon: takes (destination, source, polygon, reverse); the
** recorded copy, else a new polygon of the type with the polygon's tags and
** flags and copies of its points, reversed when asked (the first point
** stays first; two points swap).  Raises 0x80000002.
*/
Polygon *MeshCopyPolygon(Mesh *destination, Mesh *source, Polygon *polygon, int32_t reverse) {
  if (!destination || !source || !polygon)
    return NULL;
  Polygon *copy = (Polygon *)MeshCopyMapLookup(destination, polygon);
  if (copy)
    return copy;
  uint32_t n = polygon->vertexCount;
  copy = MeshNewEmptyPolygon(destination, polygon->type, n);
  if (!copy)
    return NULL;
  PTagDuplicate(copy, polygon);
  copy->hdr.flags = (uint16_t)((copy->hdr.flags & kElementBits) | (polygon->hdr.flags & ~kElementBits));
  for (uint32_t i = 0; i < n; i++) {
    Vertex *v = polygon->vertices[i];
    Mesh *from = MeshVrtCheck(source, v) ? source : v->hdr.mesh;
    uint32_t at = !reverse ? i : n == 2 ? 1 - i : (n - i) % n;
    copy->vertices[at] = MeshCopyVertex(destination, from, v);
  }
  MeshCopyMapSet(destination, polygon, copy);
  return copy;
}

/* One batch on the destination: the copy of the source, then (chain) the maps up its sources; 0xB. */
static void CopyInBatch(Mesh *destination, Mesh *source, int32_t reverse, int32_t chain) {
  if (!destination || !source || destination == source)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  MeshBatchBegin(destination);
  CkptArm1(1, MeshBatchEndArm, destination);
  CopyElements(destination, source, reverse);
  for (Mesh *s = chain ? source->source : NULL; s; s = s->source)
    CopyMaps(destination, s);
  MeshChangeEvent(destination, MESH_CHG_POINTS | MESH_CHG_POLYGONS | MESH_CHG_MAPLIST);
  CkptEnd();
}

/*
** MeshCopy: takes (destination, source, reverse); appends copies of the
** source's points, polygons (within the copy mask) and maps in one batch
** (0xB).  Raises 0x80000002 with the batch closed.
*/
void MeshCopy(Mesh *destination, Mesh *source, int32_t reverse) {
  CopyInBatch(destination, source, reverse, 0);
}

/* MeshInstCopy: MeshCopy of the instance, then the maps of each mesh up its source chain. */
void MeshInstCopy(Mesh *destination, Mesh *instance, int32_t reverse) {
  CopyInBatch(destination, instance, reverse, 1);
}

namespace {
void DestroyArm(void *mesh) { MeshDestroy((Mesh *)mesh); }
}  // namespace

/* MeshInstClone: a new base mesh holding a copy of the instance; null on failure (absorbed). */
Mesh *MeshInstClone(Mesh *instance) {
  Mesh *volatile made = NULL;
  if (!instance)
    return NULL;
  if (CKPT_BEGIN())
    return NULL;
  Mesh *m = MeshCreate();
  if (!m)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptArm1(0, DestroyArm, m);
  MeshInstCopy(m, instance, 0);
  made = m;
  CkptEnd();
  return made;
}
