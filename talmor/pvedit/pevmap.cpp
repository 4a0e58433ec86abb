/*
** Vertex maps through an edit context.  A tool that edits an instance reads
** maps of the base mesh but must write into the edit mesh's own layer of
** each: every operation here first translates the map to that layer,
** making it on first use, and the copy operations carry corner and edge
** values from one element to another when polygons are rebuilt.
*/
#include <string.h>

#include <brevik/ckpt.h>

#include "mesh/meshint.h"
#include "pvedit/pveditint.h"
#include "talmor/pvmath.h"

namespace {

int32_t Unbound(PolEdit *e) { return !e || !e->mesh || !e->baseMesh; }

void OrdFreeArm(void *ord) { OrdFree((Ord *)ord); }

/* The edit mesh's maps in index order, optionally but positions; raises 0x80000002. */
void ListMaps(PolEdit *e, Ord *out) {
  uint32_t n = VMapCount(e->mesh, 0);
  for (uint32_t i = 0; i < n; i++) {
    VMap *m = VMapByIndex(e->mesh, 0, (int32_t)i);
    if (m && VMapType(m) != VMAP_OPOS)
      OrdAppend(out, m);
  }
}

/* The target index of source corner i of a copy over n points (reversed as polygons are made). */
int32_t CornerIndex(const Polygon *target, int32_t i, int32_t reverse) {
  int32_t n = target->vertexCount;
  if (!reverse || n <= 2)
    return i;
  return (target->type->flags & 0x1u) ? (n - i) % n : n - 1 - i;
}

int32_t IndexIn(const Polygon *p, const Vertex *v) {
  for (int32_t i = 0; i < p->vertexCount; i++)
    if (p->vertices[i] == v)
      return i;
  return -1;
}

struct EdgeCopy {
  VMap *map;
  Polygon *source;
  int32_t reverse;
};

/* One edge (a, b) of the target: the values of the source's corresponding pair, both ways. */
int32_t CopyEdge(Polygon *p, Vertex *a, Vertex *b, void *client) {
  EdgeCopy *c = (EdgeCopy *)client;
  int32_t n = p->vertexCount, ia = IndexIn(p, a), ib = IndexIn(p, b);
  if (ia < 0 || ib < 0)
    return 0;
  if (c->reverse) {
    ia = (n - ia) % n;
    ib = (n - ib) % n;
  }
  if (ia >= c->source->vertexCount || ib >= c->source->vertexCount)
    return 0;
  Vertex *sa = c->source->vertices[ia], *sb = c->source->vertices[ib];
  const float *ab = VMapEGet(c->map, sa, sb);
  if (ab)
    VMapESet(c->map, a, b, ab);
  const float *ba = VMapEGet(c->map, sb, sa);
  if (ba)
    VMapESet(c->map, b, a, ba);
  return 0;
}

}  // namespace

extern "C" {

/*
** PolEditVMapTranslate: takes (context, map); the edit mesh's own layer of
** the map (made when missing), the map when it is the edit mesh's; null for
** a null map or no edit mesh.  Raises 0x80000002.
*/
VMap *PolEditVMapTranslate(PolEdit *e, VMap *map) {
  if (!map || !e->mesh)
    return NULL;
  if (VMapMesh(map) == e->mesh)
    return map;
  return VMapFindInst(e->mesh, map, 1);
}

/*
** PolEditVMapValidate: takes (context); when the copies are stale, makes
** the edit mesh's layer of each of its maps but positions and clears the
** flag.  Raises 0x80000002 (the flag stays set).
*/
void PolEditVMapValidate(PolEdit *e) {
  if (!e->vmapsStale || !e->mesh)
    return;
  Ord maps;
  OrdInit(&maps);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, OrdFreeArm, &maps);
  ListMaps(e, &maps);
  for (uint32_t i = 0; i < maps.count; i++)
    PolEditVMapTranslate(e, (VMap *)maps.elements[i]);
  e->vmapsStale = 0;
  CkptEnd();
}

/* The setters and getters (see the header); raise 0x80000002. */
void PolEditVMapSet(PolEdit *e, VMap *map, Vertex *v, const float *value) {
  if (Unbound(e) || !(map = PolEditVMapTranslate(e, map)))
    return;
  if (value)
    VMapSet(map, v, value);
  else
    VMapUnset(map, v);
}

const float *PolEditVMapGet(PolEdit *e, VMap *map, Vertex *v) {
  if (Unbound(e) || !(map = PolEditVMapTranslate(e, map)))
    return NULL;
  return VMapGet(map, v);
}

void PolEditVMapPSet(PolEdit *e, VMap *map, Vertex *v, Polygon *p, const float *value) {
  if (Unbound(e) || !(map = PolEditVMapTranslate(e, map)))
    return;
  if (value)
    VMapPSet(map, v, p, value);
  else
    VMapPUnset(map, v, p);
}

const float *PolEditVMapPGet(PolEdit *e, VMap *map, Vertex *v, Polygon *p) {
  if (Unbound(e) || !(map = PolEditVMapTranslate(e, map)))
    return NULL;
  return VMapPGet(map, v, p);
}

void PolEditVMapESet(PolEdit *e, VMap *map, Vertex *a, Vertex *b, const float *value) {
  if (Unbound(e) || !(map = PolEditVMapTranslate(e, map)))
    return;
  if (value)
    VMapESet(map, a, b, value);
  else
    VMapEUnset(map, a, b);
}

const float *PolEditVMapEGet(PolEdit *e, VMap *map, Vertex *a, Vertex *b) {
  if (Unbound(e) || !(map = PolEditVMapTranslate(e, map)))
    return NULL;
  return VMapEGet(map, a, b);
}

void PolEditVMapAssign(PolEdit *e, VMap *map, Vertex *v, Polygon *p, const float *value) {
  if (Unbound(e) || !(map = PolEditVMapTranslate(e, map)))
    return;
  if (value)
    VMapAssign(map, v, p, value);
  else
    VMapPUnset(map, v, p);
}

const float *PolEditVMapEval(PolEdit *e, VMap *map, Vertex *v, Polygon *p) {
  if (Unbound(e) || !(map = PolEditVMapTranslate(e, map)))
    return NULL;
  return VMapEval(map, v, p);
}

/* PolEditVMapMergeDiscos: takes (context, map, point); folds its equal corner values. */
void PolEditVMapMergeDiscos(PolEdit *e, VMap *map, Vertex *v) {
  if (!(map = PolEditVMapTranslate(e, map)))
    return;
  MeshDiscoMergeValues(e->mesh, v, map);
}

/*
** PolEditVMapPCopy: takes (context, point, polygon, source point, source
** polygon); in each map of neither flag 0x1 nor 0x2, the source's value
** seen in its polygon is assigned to the point in the polygon.
*/
void PolEditVMapPCopy(PolEdit *e, Vertex *v, Polygon *p, Vertex *sv, Polygon *sp) {
  if (!e->mesh)
    return;
  PolEditVMapValidate(e);
  uint32_t n = VMapCount(e->mesh, 0);
  for (uint32_t i = 0; i < n; i++) {
    VMap *map = VMapByIndex(e->mesh, 0, (int32_t)i);
    if (!map || (VMapFlags(map) & (VMAPT_POINTONLY | VMAPT_EDGE)))
      continue;
    map = PolEditVMapTranslate(e, map);
    const float *value = VMapEval(map, sv, sp);
    if (value)
      VMapAssign(map, v, p, value);
  }
}

/* PolEditVMapMerge: takes (context, point a, point b); b's continuous values become a's. */
void PolEditVMapMerge(PolEdit *e, Vertex *a, Vertex *b) {
  PolEditVMapValidate(e);
  VMapMerge(a, b);
}

/*
** PolEditVMapPECopy: takes (context, polygon, source polygon, reverse
** flag); see the header.  Point-only maps are left out; edge maps copy the
** source's pair values both ways (and 'SUBV' its point values); the others
** the source's corner values.
*/
void PolEditVMapPECopy(PolEdit *e, Polygon *p, Polygon *sp, int32_t reverse) {
  if (!e->mesh || !p || !sp)
    return;
  PolEditVMapValidate(e);
  uint32_t n = VMapCount(e->mesh, 0);
  for (uint32_t i = 0; i < n; i++) {
    VMap *map = VMapByIndex(e->mesh, 0, (int32_t)i);
    uint32_t flags = map ? VMapFlags(map) : VMAPT_POINTONLY;
    if (flags & VMAPT_POINTONLY)
      continue;
    map = PolEditVMapTranslate(e, map);
    if (flags & VMAPT_EDGE) {
      EdgeCopy c = {map, sp, reverse};
      PolygonEnumerateEdges(p, CopyEdge, &c);
      if (VMapType(map) == VMAP_SUBV)
        for (int32_t k = 0; k < sp->vertexCount; k++) {
          int32_t j = CornerIndex(p, k, reverse);
          const float *value = VMapPGet(map, sp->vertices[k], NULL);
          if (value && j < p->vertexCount)
            VMapPSet(map, p->vertices[j], NULL, value);
        }
      continue;
    }
    for (int32_t k = 0; k < sp->vertexCount; k++) {
      int32_t j = CornerIndex(p, k, reverse);
      const float *value = VMapPGet(map, sp->vertices[k], sp);
      if (value && j < p->vertexCount)
        VMapPSet(map, p->vertices[j], p, value);
    }
  }
}

}  // extern "C"
