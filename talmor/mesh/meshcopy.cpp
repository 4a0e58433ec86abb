/*
** Copying meshes and their elements into another mesh.  Copies are
** appended to the destination; inside a batch on the destination its copy
** map pairs each copied element with its copy, so that every element is
** copied once per batch.  Points come first, polygons second and vertex
** maps last, so that map keys can be translated to the copies.
*/
#include <brevik/matrix4.h>

#include "meshint.h"
#include "talmor/ptch.h"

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
** A polygon's copy: the recorded one, else a new polygon of the type with
** its flags and copies of its points, reversed when asked (the first point
** stays first; two points swap); the tags with MESH_COPY_TAGS, the marks of
** the polygon and its points with MESH_COPY_MARKS.
*/
static Polygon *CopyPolygonAs(Mesh *destination, Mesh *source, Polygon *polygon, int32_t reverse,
                              uint32_t options) {
  Polygon *copy = (Polygon *)MeshCopyMapLookup(destination, polygon);
  if (copy)
    return copy;
  uint32_t n = polygon->vertexCount;
  copy = MeshNewEmptyPolygon(destination, polygon->type, n);
  if (!copy)
    return NULL;
  if (options & MESH_COPY_TAGS)
    PTagDuplicate(copy, polygon);
  copy->hdr.flags = (uint16_t)((copy->hdr.flags & kElementBits) | (polygon->hdr.flags & ~kElementBits));
  if (options & MESH_COPY_MARKS)
    copy->hdr.marks = polygon->hdr.marks;
  for (uint32_t i = 0; i < n; i++) {
    Vertex *v = polygon->vertices[i];
    Mesh *from = MeshVrtCheck(source, v) ? source : v->hdr.mesh;
    uint32_t at = !reverse ? i : n == 2 ? 1 - i : (n - i) % n;
    Vertex *c = MeshCopyVertex(destination, from, v);
    if (c && (options & MESH_COPY_MARKS))
      c->hdr.marks = v->hdr.marks;
    copy->vertices[at] = c;
  }
  MeshCopyMapSet(destination, polygon, copy);
  return copy;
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
  return CopyPolygonAs(destination, source, polygon, reverse, MESH_COPY_TAGS);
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

/* A new base mesh into which copy puts the source; null on failure (absorbed, the mesh destroyed). */
Mesh *CloneWith(Mesh *source, void (*copy)(Mesh *, Mesh *, int32_t)) {
  Mesh *volatile made = NULL;
  if (!source)
    return NULL;
  if (CKPT_BEGIN())
    return NULL;
  Mesh *m = MeshCreate();
  if (!m)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptArm1(0, DestroyArm, m);
  copy(m, source, 0);
  made = m;
  CkptEnd();
  return made;
}
}  // namespace

/* MeshInstClone: a new base mesh holding a copy of the instance; null on failure (absorbed). */
Mesh *MeshInstClone(Mesh *instance) { return CloneWith(instance, MeshInstCopy); }

/* MeshClone: a new base mesh holding MeshCopy of the mesh; null on failure (absorbed). */
Mesh *MeshClone(Mesh *mesh) { return CloneWith(mesh, MeshCopy); }

/* ---- Partial copies ---------------------------------------------------------------- */

namespace {

/* The types a partial copy takes only with an option, and that option. */
uint32_t MapOption(uint32_t type) {
  switch (type) {
    case VMAP_MORF:
    case VMAP_SPOT: return MESH_COPY_MORPHS;
    case VMAP_NORM: return MESH_COPY_NORMALS;
    case VMAP_TXUV: return MESH_COPY_UVS;
    case VMAP_WGHT: return MESH_COPY_WEIGHTS;
    case VMAP_RGB:
    case VMAP_RGBA: return MESH_COPY_COLOURS;
    default: return 0;
  }
}

/* The live points of a mesh's list in use. */
uint32_t LiveCount(Mesh *mesh, MeshEltList *list) {
  return mesh->lockCount ? list->elements.count : list->elements.count - list->deletedCount;
}

/*
** The values a procedural source gives beyond the copied layer: corner
** values of the remembered polygons read by the read rule, then point
** values paired by live position when both meshes hold as many points.
*/
void ProceduralValues(Mesh *destination, Mesh *source, VMap *from, VMap *to, const Ord *pairs) {
  if (!to || VMapIsVirtual(to))
    return;
  for (uint32_t i = 0; i + 1 < pairs->count; i += 2) {
    Polygon *copy = (Polygon *)pairs->elements[i];
    Polygon *orig = (Polygon *)pairs->elements[i + 1];
    for (uint32_t k = 0; k < orig->vertexCount; k++) {
      const float *f = VMapPGet(from, orig->vertices[k], orig);
      if (f)
        VMapPSet(to, copy->vertices[k], copy, f);
    }
  }
  MeshEltList *src = MeshListInUse(source, MESH_KIND_POINT);
  MeshEltList *dst = MeshListInUse(destination, MESH_KIND_POINT);
  uint32_t n = LiveCount(source, src);
  if (!n || n != LiveCount(destination, dst))
    return;
  uint32_t j = 0;
  for (uint32_t i = 0; i < src->elements.count; i++) {
    Vertex *s = (Vertex *)src->elements.elements[i];
    if (!Copied(source, 0, &s->hdr))
      continue;
    Vertex *d = NULL;
    while (j < dst->elements.count && !d) {
      Vertex *c = (Vertex *)dst->elements.elements[j++];
      if (Copied(destination, 0, &c->hdr))
        d = c;
    }
    if (!d)
      return;
    const float *f = VMapGet(from, s);
    if (f && !VMapGet(to, d))
      VMapSet(to, d, f);
  }
}

void OrdFreeArm(void *ord) { OrdFree((Ord *)ord); }

}  // namespace

/*
** MeshCopyPartial: takes (destination, source, filter, filterData,
** options, matrix); appends the copy described in the header in one batch
** on the destination.  Raises 0x80000002 with the batch closed.
*/
void MeshCopyPartial(Mesh *destination, Mesh *source, MeshCopyFilterFunc filter, void *filterData,
                     uint32_t options, const Matrix4 *matrix) {
  if (!destination || !source || destination == source)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  Ord pairs; /* copy, source polygon: of a procedural source */
  OrdInit(&pairs);
  CkptArm1(1, OrdFreeArm, &pairs);
  MeshBatchBegin(destination);
  CkptArm1(1, MeshBatchEndArm, destination);
  int32_t procedural = (source->flags & MESH_KIND_MASK) == MESH_KIND_PROCEDURAL;
  MeshPositionMap(destination, 1);
  MeshEltList *points = MeshListInUse(source, MESH_KIND_POINT);
  for (uint32_t i = 0; i < points->elements.count; i++) {
    Vertex *v = (Vertex *)points->elements.elements[i];
    if (!Copied(source, 0, &v->hdr))
      continue;
    FVector f;
    MeshVertexPosF(source, v, &f.x);
    if ((options & MESH_COPY_MATRIX) && matrix)
      Matrix4MultiplyF(&f, matrix, &f);
    double p[3] = {f.x, f.y, f.z};
    Vertex *c = MeshNewVertex(destination, p);
    MeshCopyMapSet(destination, v, c);
  }
  MeshEltList *polygons = MeshListInUse(source, MESH_KIND_POLYGON);
  for (uint32_t i = 0; i < polygons->elements.count; i++) {
    Polygon *p = (Polygon *)polygons->elements.elements[i];
    if (!Copied(source, 0, &p->hdr) || (filter && !filter(filterData, p, p, 0)))
      continue;
    Polygon *copy = CopyPolygonAs(destination, source, p, 0, options);
    if (procedural) {
      OrdAppend(&pairs, copy);
      OrdAppend(&pairs, p);
    }
  }
  if (options & MESH_COPY_MAPS) {
    MeshEltList *maps = MeshListInUse(source, MESH_KIND_MAP);
    for (uint32_t i = 0; i < maps->elements.count; i++) {
      VMap *m = (VMap *)maps->elements.elements[i];
      uint32_t type = m->type->code, need = MapOption(type);
      if (!Copied(source, 0, &m->hdr) || type == VMAP_OPOS || (need && !(options & need)))
        continue;
      VMap *to = VMapCopy(destination, NULL, m);
      if (procedural && !(m->type->flags & (VMAPT_POINTONLY | VMAPT_EDGE)))
        ProceduralValues(destination, source, m, to, &pairs);
    }
  }
  MeshChangeEvent(destination, (options & MESH_COPY_MAPS)
                                   ? MESH_CHG_POINTS | MESH_CHG_POLYGONS | MESH_CHG_MAPLIST
                                   : MESH_CHG_POINTS | MESH_CHG_POLYGONS);
  CkptEnd();
}

/*
** MeshCopyAttrs: takes (destination, source); copies the polygon-type
** settings and the multiresolution data in a batch on the destination.
** Raises 0x80000002 with the batch closed.
*/
void MeshCopyAttrs(Mesh *destination, Mesh *source) {
  if (!destination || !source || destination == source)
    return;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  MeshBatchBegin(destination);
  CkptArm1(1, MeshBatchEndArm, destination);
  SUBDSetLevel(destination, SUBDGetLevel(source));
  SUBDSetLinearUV(destination, SUBDGetLinearUV(source));
  SPCHSetLevel(destination, SPCHGetLevel(source));
  int32_t curve = CURVGetLevel(source);
  CURVSetLevel(destination, curve);
  BEZRSetLevel(destination, curve);
  for (int32_t slot = 0; slot < 2; slot++) {
    double angle = CURVGetMaxAngle(source, slot);
    CURVSetMaxAngle(destination, slot, angle);
    BEZRSetMaxAngle(destination, slot, angle);
  }
  int32_t level = PSUBGetLevel(source);
  PSUBSetLevel(destination, level);
  PSUBSetCurrentLevel(destination, level);
  PSUBSetBoundRule(destination, PSUBGetBoundRule(source));
  PSUBSetMultiReso(destination, PSUBGetMultiReso(source));
  PSUBCopyMesh(destination, source);
  CkptEnd();
}
