/*
** The point accessor ("acc.point", IKxPoint): one current point of one
** mesh, chosen by identity, by index, by its place in a polygon or by an
** enumeration, and the queries and edits of that point.
**
** Every method runs in its own checkpoint frame and returns the latched
** code.  Checks run in this order: the current point (0x80000000), write
** permission (0x80000009), then the arguments (0x80000003).
*/
#include <string.h>

#include <brevik/heap.h>
#include <brevik/ord.h>

#include "ikxmesh/ikxmeshint.h"
#include "mesh/meshint.h"
#include "talmor/poly.h"
#include "talmor/pvmath.h"

#define IKXM_E_READONLY ((KxResult)0x80000009u)

namespace {

/*
** The record of a point accessor, fields in order.  The point list holds
** the live points in enumeration order while the mesh holds deleted ones.
*/
struct PointAccess {
  Vertex *current;
  Mesh *mesh;
  int32_t index;
  int32_t result;
  uint8_t flags; /* bit 0: writable */
  IKxLiveList live;
};

void FreePointAccess(PointAccess *a) {
  OrdFree(&a->live.elements);
  FreeHeap(a, sizeof *a);
}

/* The record of an "acc.point" interface; raises 0x80000003 for any other object. */
PointAccess *AccessOf(XObject self) {
  if (!self || !XObjectType(self) || strcmp(XObjectType(self), "acc.point"))
    CkptRecover(IKXM_E_BADARG);
  PointAccess *a = (PointAccess *)XObjectCastTrans(self);
  if (!a)
    CkptRecover(IKXM_E_BADARG);
  return a;
}

/* The accessor with a current point; raises 0x80000000 without one. */
PointAccess *WithCurrent(XObject self) {
  PointAccess *a = AccessOf(self);
  if (!a->current)
    CkptRecover(IKXM_E_FAILED);
  return a;
}

/* As WithCurrent, then raises 0x80000009 on a read-only accessor. */
PointAccess *WritableCurrent(XObject self) {
  PointAccess *a = WithCurrent(self);
  if (!(a->flags & 1))
    CkptRecover(IKXM_E_READONLY);
  return a;
}

template <class T>
T *Out(T *p) {
  return IKxMesh_Out(p);
}

void SetCurrent(PointAccess *a, Vertex *point, int32_t index) {
  a->current = point;
  a->index = index;
}

XObject Held(XObject object, const GUID *iid) { return IKxMesh_Held(object, iid); }

#define BODY(stmts) \
  IKXM_BEGIN()      \
  stmts;            \
  IKXM_END(IKXM_OK)

KxResult CloneAccessor(XObject self, XObject *accessor) {
  IKXM_BEGIN()
  *Out(accessor) = NULL;
  PointAccess *a = AccessOf(self);
  XObject copy = IKxMesh_PointAccessAlloc(a->mesh, a->flags & 1);
  PointAccess *c = (PointAccess *)XObjectCastTrans(copy);
  SetCurrent(c, a->current, a->index);
  *accessor = copy;
  IKXM_END(IKXM_OK)
}

struct Walk {
  PointAccess *a;
  XObject visitor;
};

int32_t VisitPoint(Vertex *point, void *data1, void *) {
  Walk *w = (Walk *)data1;
  SetCurrent(w->a, point, -1);
  KxResult r = IKxMesh_Evaluate(w->visitor);
  if ((int32_t)r < 0) {
    w->a->result = (int32_t)r;
    return 1;
  }
  return 0;
}

/* Walks the points passing the mode; the visitor's first failure stops it and is the result. */
KxResult Enumerate(XObject self, uint32_t mode, XObject visitor, XObject monitor) {
  IKXM_BEGIN()
  PointAccess *a = AccessOf(self);
  Walk w = {a, Held(Out(visitor), gIKxMeshIIDs.visitor)};
  XObject m = Held(monitor, gIKxMeshIIDs.monitor);
  a->result = 0;
  MeshEnumerateVrts(a->mesh, mode, VisitPoint, &w, NULL, m);
  IKXM_END((KxResult)a->result)
}

KxResult MarksMatch(XObject self, uint32_t mode) {
  IKXM_BEGIN()
  KxResult r = IKxMesh_MarksPass(WithCurrent(self)->current->hdr.marks, mode) ? IKXM_OK : IKXM_FALSE;
  IKXM_END(r)
}

KxResult ChangeMarks(XObject self, uint32_t mode) {
  IKXM_BEGIN()
  MeshElt *e = &WithCurrent(self)->current->hdr;
  e->marks = (uint16_t)((e->marks & ~(mode >> 16)) | (mode & 0xFFFF));
  IKXM_END(IKXM_OK)
}

KxResult Select(XObject self, KxPointID point) {
  IKXM_BEGIN()
  PointAccess *a = AccessOf(self);
  if (!point)
    CkptRecover(IKXM_E_BADARG);
  SetCurrent(a, (Vertex *)point, -1);
  IKXM_END(IKXM_OK)
}

/* By index among the live points (see IKxMesh_LiveByIndex). */
KxResult SelectByIndex(XObject self, uint32_t index) {
  IKXM_BEGIN()
  PointAccess *a = AccessOf(self);
  Vertex *point = (Vertex *)IKxMesh_LiveByIndex(&a->live, a->mesh, MESH_KIND_POINT, index);
  if (!point)
    CkptRecover(IKXM_E_BADARG);
  SetCurrent(a, point, (int32_t)index);
  IKXM_END(IKXM_OK)
}

KxResult SelectPolygonCorner(XObject self, KxPolyID polygon, int32_t index) {
  IKXM_BEGIN()
  PointAccess *a = AccessOf(self);
  Polygon *p = (Polygon *)polygon;
  if (!p || index < 0 || index >= (int32_t)p->vertexCount || !p->vertices[index])
    CkptRecover(IKXM_E_BADARG);
  SetCurrent(a, p->vertices[index], -1);
  IKXM_END(IKXM_OK)
}

KxPointID Current(XObject self) {
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  KxPointID p = (KxPointID)AccessOf(self)->current;
  CkptEnd();
  return p;
}

KxResult Index(XObject self, int32_t *index) {
  IKXM_BEGIN()
  PointAccess *a = WithCurrent(self);
  Out(index);
  if (a->index < 0)
    a->index = MeshVertexIndex(MeshIndexValidate(a->mesh), a->current);
  if (a->index < 0)
    CkptRecover(IKXM_E_FAILED);
  *index = a->index;
  IKXM_END(IKXM_OK)
}

KxResult Position(XObject self, float *position) {
  IKXM_BEGIN()
  PointAccess *a = WithCurrent(self);
  MeshVertexPosF(a->mesh, a->current, Out(position));
  IKXM_END(IKXM_OK)
}

/* The face type's normal of the point in a FACE polygon, else the point's own. */
KxResult Normal(XObject self, KxPolyID polygon, double *normal) {
  IKXM_BEGIN()
  PointAccess *a = WithCurrent(self);
  Out(normal);
  Polygon *p = (Polygon *)polygon;
  if (p && p->type && p->type->code == POLYTYPE_FACE_CODE) {
    float n[3] = {0, 0, 0};
    FACEVertexNormal(a->mesh, p, a->current, n);
    for (int i = 0; i < 3; i++)
      normal[i] = n[i];
  } else {
    VertexVirtualNormal(a->mesh, a->current, normal);
  }
  IKXM_END(IKXM_OK)
}

/* The point's value in the map (1 when it has none); zeros give 0 for a zero-default map when asked. */
KxResult MapValue(XObject self, KxMapID map, float *values, int zeroDefault) {
  IKXM_BEGIN()
  PointAccess *a = WithCurrent(self);
  VMap *m = (VMap *)map;
  if (!m)
    CkptRecover(IKXM_E_BADARG);
  Out(values);
  int32_t dim = VMapDimension(m);
  const float *v = VMapGet(m, a->current);
  KxResult r = IKXM_OK;
  if (v)
    memcpy(values, v, sizeof(float) * (size_t)dim);
  else if (zeroDefault && (VMapFlags(m) & 4))
    memset(values, 0, sizeof(float) * (size_t)dim);
  else
    r = IKXM_FALSE;
  IKXM_END(r)
}

KxResult StoredMapValue(XObject self, KxMapID map, float *values) { return MapValue(self, map, values, 0); }
KxResult EffectiveMapValue(XObject self, KxMapID map, float *values) { return MapValue(self, map, values, 1); }

/* The entry of a list at an index; raises 0x80000003 out of range. */
template <class T>
T *Entry(T **list, uint32_t count, int32_t index) {
  if (index < 0 || (uint32_t)index >= count || !list)
    CkptRecover(IKXM_E_BADARG);
  return list[index];
}

/* The polygons using the current point, the points joined to it by an edge, its edges. */
void **Polygons(PointAccess *a, uint32_t *n) {
  return (void **)MeshICPolygonList(MeshICValidate(a->mesh), a->current, n);
}
void **Neighbours(PointAccess *a, uint32_t *n) {
  return (void **)MeshICVertexList(MeshICValidate(a->mesh), a->current, n);
}
void **Edges(PointAccess *a, uint32_t *n) {
  int32_t count = 0;
  void **list = (void **)MeshVertexEdgeList(a->mesh, MeshEdgesValidate(a->mesh), a->current, &count);
  *n = count < 0 ? 0u : (uint32_t)count;
  return list;
}

/* The length of one of those lists; the current point first. */
KxResult ListCount(XObject self, int32_t *count, void **(*list)(PointAccess *, uint32_t *)) {
  IKXM_BEGIN()
  PointAccess *a = WithCurrent(self);
  uint32_t n = 0;
  list(a, &n);
  *Out(count) = (int32_t)n;
  IKXM_END(IKXM_OK)
}

/* The entry at an index of one of those lists; 0x80000003 out of range. */
template <class H>
KxResult ListEntry(XObject self, int32_t index, H *out, void **(*list)(PointAccess *, uint32_t *)) {
  IKXM_BEGIN()
  PointAccess *a = WithCurrent(self);
  Out(out);
  uint32_t n = 0;
  void **items = list(a, &n);
  if (!items || index < 0 || (uint32_t)index >= n)
    CkptRecover(IKXM_E_BADARG);
  *out = (H)items[index];
  IKXM_END(IKXM_OK)
}

KxResult PolygonCount(XObject self, int32_t *count) { return ListCount(self, count, Polygons); }
KxResult PolygonByIndex(XObject self, int32_t index, KxPolyID *polygon) {
  return ListEntry(self, index, polygon, Polygons);
}

/* A new point at the position, carrying mark 0x0200; needs no current point. */
KxResult New(XObject self, const double *position, KxPointID *point) {
  IKXM_BEGIN()
  PointAccess *a = AccessOf(self);
  if (!(a->flags & 1))
    CkptRecover(IKXM_E_READONLY);
  if (!position)
    CkptRecover(IKXM_E_BADARG);
  Vertex *v = MeshNewVertex(a->mesh, position);
  if (!v)
    CkptRecover(IKXM_E_FAILED);
  v->hdr.marks |= 0x0200;
  if (point)
    *point = (KxPointID)v;
  IKXM_END(IKXM_OK)
}

KxResult Copy(XObject self, KxPointID *point) {
  IKXM_BEGIN()
  PointAccess *a = WritableCurrent(self);
  Vertex *v = MeshCopyVertex(a->mesh, a->mesh, a->current);
  if (!v)
    CkptRecover(IKXM_E_FAILED);
  if (point)
    *point = (KxPointID)v;
  IKXM_END(IKXM_OK)
}

KxResult Delete(XObject self) {
  IKXM_BEGIN()
  PointAccess *a = WritableCurrent(self);
  Vertex *v = a->current;
  SetCurrent(a, NULL, -1);
  MeshFreeVertex(a->mesh, v);
  IKXM_END(IKXM_OK)
}

KxResult SetPosition(XObject self, const double *position) {
  IKXM_BEGIN()
  PointAccess *a = WritableCurrent(self);
  if (!position)
    CkptRecover(IKXM_E_BADARG);
  MeshIUpdateVertex(a->mesh, a->current);
  MeshVertexSet(a->mesh, a->current, position);
  IKXM_END(IKXM_OK)
}

/* The mesh's own instance of the map (made when asked); raises 0x80000003 for none given. */
VMap *OwnMap(PointAccess *a, KxMapID map, int32_t create) {
  if (!map)
    CkptRecover(IKXM_E_BADARG);
  return VMapFindInst(a->mesh, (VMap *)map, create);
}

KxResult StoreMapValue(XObject self, KxMapID map, const float *values) {
  IKXM_BEGIN()
  PointAccess *a = WritableCurrent(self);
  if (!map || !values)
    CkptRecover(IKXM_E_BADARG);
  MeshIUpdateVertex(a->mesh, a->current);
  VMap *own = OwnMap(a, map, 1);
  if (!own)
    CkptRecover(IKXM_E_FAILED);
  VMapSet(own, a->current, values);
  IKXM_END(IKXM_OK)
}

KxResult DropMapValue(XObject self, KxMapID map) {
  IKXM_BEGIN()
  PointAccess *a = WritableCurrent(self);
  VMap *own = OwnMap(a, map, 1);
  if (own)
    VMapUnset(own, a->current);
  IKXM_END(IKXM_OK)
}

KxResult CornerPosition(XObject self, float *position) {
  IKXM_BEGIN()
  PointAccess *a = WithCurrent(self);
  KxResult r = VertexCornerPosition(a->mesh, a->current, Out(position)) ? IKXM_OK : IKXM_E_NOTFOUND;
  IKXM_END(r)
}

KxResult NeighbourCount(XObject self, int32_t *count) { return ListCount(self, count, Neighbours); }
KxResult NeighbourByIndex(XObject self, int32_t index, KxPointID *point) {
  return ListEntry(self, index, point, Neighbours);
}
KxResult EdgeCount(XObject self, int32_t *count) { return ListCount(self, count, Edges); }
KxResult EdgeByIndex(XObject self, int32_t index, KxEdgeID *edge) { return ListEntry(self, index, edge, Edges); }

KxResult Symmetric(XObject self, KxPointID *point) {
  IKXM_BEGIN()
  PointAccess *a = WithCurrent(self);
  Vertex *v = SymVertex(a->mesh, a->current);
  *Out(point) = (KxPointID)v;
  IKXM_END(v ? IKXM_OK : IKXM_E_FAILED)
}

KxResult OnSymmetryPlane(XObject self) {
  IKXM_BEGIN()
  PointAccess *a = WithCurrent(self);
  KxResult r = SymVertexOnCenter(a->mesh, a->current) ? IKXM_OK : IKXM_FALSE;
  IKXM_END(r)
}

/* A read-only mesh object over the accessor's mesh, whatever the accessor's own flag. */
KxResult MeshObject(XObject self, XObject *mesh) {
  IKXM_BEGIN()
  *Out(mesh) = NULL;
  PointAccess *a = AccessOf(self);
  *mesh = MeshToExportNEW(a->mesh, 0);
  IKXM_END(*mesh ? IKXM_OK : IKXM_E_FAILED)
}

KxResult Part(XObject self, int32_t *part) {
  IKXM_BEGIN()
  PointAccess *a = WithCurrent(self);
  Out(part);
  int32_t n = MeshVertexPart(MeshIndexValidate(a->mesh), a->current);
  if (n < 0)
    CkptRecover(IKXM_E_FAILED);
  *part = n;
  IKXM_END(IKXM_OK)
}

#undef BODY

}  // namespace

void IKxMesh_FillPoint(XCOMMethod *table) {
#define PUT(s, n, R, p, a) table[s] = (XCOMMethod)(IKxPoint_##n##Func)n;
  IKXPOINT_METHODS(PUT)
#undef PUT
}

void IKxMesh_PointAccessRef(void *data, int32_t first) {
  if (!first && data)
    FreePointAccess((PointAccess *)data);
}

XObject IKxMesh_PointAccessAlloc(Mesh *mesh, int32_t writable) {
  PointAccess *a = (PointAccess *)StdAlloc(sizeof *a);
  memset(a, 0, sizeof *a);
  a->mesh = mesh;
  a->flags = (uint8_t)(writable & 1);
  a->index = -1;
  OrdInit(&a->live.elements);
  return IKxMesh_WrapRecord("acc.point", gIKxMeshIIDs.point, a, [](void *r) { FreePointAccess((PointAccess *)r); });
}

Mesh **IKxMesh_PointAccessMesh(XObject accessor) { return &AccessOf(accessor)->mesh; }

void IKxMesh_PointAccessSet(XObject accessor, Vertex *point) { SetCurrent(AccessOf(accessor), point, -1); }
