/*
** The edge accessor ("acc.edge", IKxEdge): one current edge of one mesh,
** chosen by identity, by its two points, by index or by a walk, and its
** marks, edge-map values, polygons and symmetry.
**
** The current edge is kept as its two points, never as a pointer into the
** mesh's edge table (which refreshes and frees its records): every use
** looks the record up again, and a pair that is no longer an edge gives
** 0x80000000.  Checks run in this order: the current edge, write
** permission (0x80000009), then the arguments (0x80000003).
*/
#include <string.h>

#include <brevik/heap.h>

#include "ikxmesh/ikxmeshint.h"
#include "mesh/meshint.h"
#include "talmor/pvmath.h"

#define IKXM_E_READONLY ((KxResult)0x80000009u)

namespace {

struct EdgeAccess {
  Vertex *a, *b; /* the current edge's points; null without one */
  Mesh *mesh;
  int32_t result;
  uint8_t flags; /* bit 0: writable */
};

EdgeAccess *AccessOf(XObject self) {
  if (!self || !XObjectType(self) || strcmp(XObjectType(self), "acc.edge"))
    CkptRecover(IKXM_E_BADARG);
  EdgeAccess *e = (EdgeAccess *)XObjectCastTrans(self);
  if (!e)
    CkptRecover(IKXM_E_BADARG);
  return e;
}

void SetCurrent(EdgeAccess *e, MeshEdge *edge) {
  e->a = edge ? edge->a : NULL;
  e->b = edge ? edge->b : NULL;
}

/* The record of the current edge, looked up afresh; raises 0x80000000 without one or when it is gone. */
MeshEdge *CurrentEdge(EdgeAccess *e) {
  if (!e->a || !e->b)
    CkptRecover(IKXM_E_FAILED);
  MeshEdge *edge = MeshGetPolyEdge(e->mesh, MeshEdgesValidate(e->mesh), e->a, e->b);
  if (!edge)
    CkptRecover(IKXM_E_FAILED);
  return edge;
}

template <class T>
T *Out(T *p) {
  return IKxMesh_Out(p);
}

KxResult CloneAccessor(XObject self, XObject *accessor) {
  IKXM_BEGIN()
  *Out(accessor) = NULL;
  EdgeAccess *e = AccessOf(self);
  XObject copy = IKxMesh_EdgeAccessAlloc(e->mesh, e->flags & 1);
  EdgeAccess *c = (EdgeAccess *)XObjectCastTrans(copy);
  c->a = e->a, c->b = e->b;
  *accessor = copy;
  IKXM_END(IKXM_OK)
}

struct Walk {
  EdgeAccess *e;
  XObject visitor;
};

int32_t VisitEdge(MeshEdge *edge, void *client1, void *) {
  Walk *w = (Walk *)client1;
  SetCurrent(w->e, edge);
  KxResult r = IKxMesh_Evaluate(w->visitor);
  if ((int32_t)r < 0) {
    w->e->result = (int32_t)r;
    return 1;
  }
  return 0;
}

/* Mode 0 builds the whole edge table first; any other mode validates the edge data. */
KxResult Enumerate(XObject self, uint32_t mode, XObject visitor) {
  IKXM_BEGIN()
  EdgeAccess *e = AccessOf(self);
  Walk w = {e, IKxMesh_Held(Out(visitor), gIKxMeshIIDs.visitor)};
  MeshEdgeTable *edges = mode ? MeshEdgesValidate(e->mesh) : MeshEdgesAllocate(e->mesh);
  e->result = 0;
  MeshEnumerateEdges(e->mesh, edges, mode, VisitEdge, &w, NULL);
  IKXM_END((KxResult)e->result)
}

KxResult MarksMatch(XObject self, uint32_t mode) {
  IKXM_BEGIN()
  KxResult r = IKxMesh_MarksPass(CurrentEdge(AccessOf(self))->marks, mode) ? IKXM_OK : IKXM_FALSE;
  IKXM_END(r)
}

KxResult ChangeMarks(XObject self, uint32_t mode) {
  IKXM_BEGIN()
  MeshEdge *edge = CurrentEdge(AccessOf(self));
  edge->marks = (uint16_t)((edge->marks & ~(mode >> 16)) | (mode & 0xFFFF));
  IKXM_END(IKXM_OK)
}

KxResult Select(XObject self, KxEdgeID edge) {
  IKXM_BEGIN()
  SetCurrent(AccessOf(self), (MeshEdge *)edge);
  IKXM_END(IKXM_OK)
}

KxResult SelectBetween(XObject self, KxPointID pa, KxPointID pb) {
  IKXM_BEGIN()
  EdgeAccess *e = AccessOf(self);
  MeshEdge *edge = pa && pb ? MeshGetPolyEdge(e->mesh, MeshEdgesValidate(e->mesh), (Vertex *)pa, (Vertex *)pb)
                            : NULL;
  if (!edge)
    CkptRecover(IKXM_E_NOTFOUND);
  SetCurrent(e, edge);
  IKXM_END(IKXM_OK)
}

/* The current edge's record, null without one or when the pair is no longer an edge. */
KxEdgeID Current(XObject self) {
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  KxEdgeID edge = (KxEdgeID)CurrentEdge(AccessOf(self));
  CkptEnd();
  return edge;
}

KxResult EdgePoints(XObject self, KxPointID *pa, KxPointID *pb) {
  IKXM_BEGIN()
  MeshEdge *edge = CurrentEdge(AccessOf(self));
  if (pa)
    *pa = (KxPointID)edge->a;
  if (pb)
    *pb = (KxPointID)edge->b;
  IKXM_END(IKXM_OK)
}

/* An edge map (flag bit 1); raises 0x80000003 for any other. */
VMap *EdgeMap(KxMapID map) {
  if (!map || !(VMapFlags((VMap *)map) & 2))
    CkptRecover(IKXM_E_BADARG);
  return (VMap *)map;
}

KxResult MapValue(XObject self, KxMapID map, float *values, int zeroDefault) {
  IKXM_BEGIN()
  MeshEdge *edge = CurrentEdge(AccessOf(self));
  VMap *m = EdgeMap(map);
  Out(values);
  const float *v = VMapEdgeEval(m, edge->a, edge->b);
  size_t size = sizeof(float) * (size_t)VMapDimension(m);
  KxResult r = IKXM_OK;
  if (v)
    memcpy(values, v, size);
  else if (zeroDefault && (VMapFlags(m) & 4))
    memset(values, 0, size);
  else
    r = IKXM_FALSE;
  IKXM_END(r)
}
KxResult StoredMapValue(XObject self, KxMapID map, float *values) { return MapValue(self, map, values, 0); }
KxResult EffectiveMapValue(XObject self, KxMapID map, float *values) { return MapValue(self, map, values, 1); }

/* The current edge, write permission, then the edge map's own instance in the mesh. */
VMap *WritableMap(XObject self, KxMapID map, MeshEdge **edge) {
  EdgeAccess *e = AccessOf(self);
  *edge = CurrentEdge(e);
  if (!(e->flags & 1))
    CkptRecover(IKXM_E_READONLY);
  VMap *own = VMapFindInst(e->mesh, EdgeMap(map), 1);
  if (!own)
    CkptRecover(IKXM_E_FAILED);
  return own;
}

KxResult StoreMapValue(XObject self, KxMapID map, const float *values) {
  IKXM_BEGIN()
  MeshEdge *edge;
  VMap *own = WritableMap(self, map, &edge);
  VMapESet(own, edge->a, edge->b, Out((float *)values));
  IKXM_END(IKXM_OK)
}

KxResult DropMapValue(XObject self, KxMapID map) {
  IKXM_BEGIN()
  MeshEdge *edge;
  VMap *own = WritableMap(self, map, &edge);
  VMapEUnset(own, edge->a, edge->b);
  IKXM_END(IKXM_OK)
}

KxResult PolygonCount(XObject self, int32_t *count) {
  IKXM_BEGIN()
  EdgeAccess *e = AccessOf(self);
  MeshEdge *edge = CurrentEdge(e);
  *Out(count) = (int32_t)MeshEdgePolyCount(e->mesh, edge);
  IKXM_END(IKXM_OK)
}

KxResult PolygonByIndex(XObject self, int32_t index, KxPolyID *polygon) {
  IKXM_BEGIN()
  EdgeAccess *e = AccessOf(self);
  MeshEdge *edge = CurrentEdge(e);
  Out(polygon);
  if (index < 0 || (uint32_t)index >= MeshEdgePolyCount(e->mesh, edge))
    CkptRecover(IKXM_E_BADARG);
  *polygon = (KxPolyID)MeshEdgePolyByIndex(e->mesh, edge, index);
  IKXM_END(IKXM_OK)
}

KxResult AnyPolygon(XObject self, KxPolyID *polygon, int32_t *number) {
  IKXM_BEGIN()
  EdgeAccess *e = AccessOf(self);
  MeshEdge *edge = CurrentEdge(e);
  Out(polygon);
  int32_t n = 0;
  Polygon *p = MeshEdgeRepresentativePol(e->mesh, edge, &n);
  if (!p)
    CkptRecover(IKXM_E_FAILED);
  *polygon = (KxPolyID)p;
  if (number)
    *number = n;
  IKXM_END(IKXM_OK)
}

KxResult CommonPolygon(XObject self, KxEdgeID other, KxPolyID *polygon) {
  IKXM_BEGIN()
  EdgeAccess *e = AccessOf(self);
  MeshEdge *edge = CurrentEdge(e);
  Out(polygon);
  if (!other)
    CkptRecover(IKXM_E_BADARG);
  Polygon *p = MeshEdgeSharedPolygon(e->mesh, edge, (MeshEdge *)other);
  *polygon = (KxPolyID)p;
  IKXM_END(p ? IKXM_OK : IKXM_E_FAILED)
}

KxResult IsBorder(XObject self) {
  IKXM_BEGIN()
  EdgeAccess *e = AccessOf(self);
  KxResult r = MeshEdgeIsBorder(e->mesh, CurrentEdge(e)) ? IKXM_OK : IKXM_FALSE;
  IKXM_END(r)
}

KxResult Symmetric(XObject self, KxEdgeID *edge) {
  IKXM_BEGIN()
  EdgeAccess *e = AccessOf(self);
  MeshEdge *s = SymEdge(e->mesh, CurrentEdge(e));
  *Out(edge) = (KxEdgeID)s;
  IKXM_END(s ? IKXM_OK : IKXM_E_FAILED)
}

KxResult OnSymmetryPlane(XObject self) {
  IKXM_BEGIN()
  EdgeAccess *e = AccessOf(self);
  MeshEdge *edge = CurrentEdge(e);
  KxResult r = SymVertexOnCenter(e->mesh, edge->a) && SymVertexOnCenter(e->mesh, edge->b) ? IKXM_OK : IKXM_FALSE;
  IKXM_END(r)
}

KxResult Index(XObject self, int32_t *index) {
  IKXM_BEGIN()
  EdgeAccess *e = AccessOf(self);
  MeshEdge *edge = CurrentEdge(e);
  Out(index);
  *index = (int32_t)MeshGetEdgeIndex(e->mesh, MeshEdgeIndexValidate(e->mesh), edge);
  IKXM_END(*index < 0 ? IKXM_E_FAILED : IKXM_OK)
}

KxResult SelectByIndex(XObject self, int32_t index) {
  IKXM_BEGIN()
  EdgeAccess *e = AccessOf(self);
  MeshEdge *edge = index < 0 ? NULL : MeshGetEdgeByIndex(e->mesh, MeshEdgeIndexValidate(e->mesh), (uint32_t)index);
  if (!edge)
    CkptRecover(IKXM_E_FAILED);
  SetCurrent(e, edge);
  IKXM_END(IKXM_OK)
}

KxResult MeshObject(XObject self, XObject *mesh) {
  IKXM_BEGIN()
  *Out(mesh) = NULL;
  *mesh = MeshToExportNEW(AccessOf(self)->mesh, 0);
  IKXM_END(*mesh ? IKXM_OK : IKXM_E_FAILED)
}

void FreeEdgeAccess(EdgeAccess *e) { FreeHeap(e, sizeof *e); }

}  // namespace

void IKxMesh_FillEdge(XCOMMethod *table) {
#define PUT(s, n, R, p, a) table[s] = (XCOMMethod)(IKxEdge_##n##Func)n;
  IKXEDGE_METHODS(PUT)
#undef PUT
}

void IKxMesh_EdgeAccessRef(void *data, int32_t first) {
  if (!first && data)
    FreeEdgeAccess((EdgeAccess *)data);
}

Mesh **IKxMesh_EdgeAccessMesh(XObject accessor) { return &AccessOf(accessor)->mesh; }

void IKxMesh_EdgeAccessSet(XObject accessor, MeshEdge *edge) { SetCurrent(AccessOf(accessor), edge); }

XObject IKxMesh_EdgeAccessAlloc(Mesh *mesh, int32_t writable) {
  EdgeAccess *e = (EdgeAccess *)StdAlloc(sizeof *e);
  memset(e, 0, sizeof *e);
  e->mesh = mesh;
  e->flags = (uint8_t)(writable & 1);
  return IKxMesh_WrapRecord("acc.edge", gIKxMeshIIDs.edge, e, [](void *r) { FreeEdgeAccess((EdgeAccess *)r); });
}
