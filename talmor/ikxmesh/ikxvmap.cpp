/*
** The vertex map accessor ("acc.vmap", IKxMeshMap): one current vertex map
** of one mesh, optionally restricted to one map type; the maps' names,
** kinds and lifetimes, and walks of the current map's values and seams
** that move point, polygon and edge accessors over the elements.
**
** Every method runs in its own checkpoint frame and returns the latched
** code.  Checks run in this order: the current map (0x80000000), write
** permission (0x80000009), then the arguments (0x80000003).
*/
#include <string.h>

#include <brevik/heap.h>
#include <brevik/strm.h>

#include "ikxmesh/ikxmeshint.h"
#include "imesh/imeshseam.h"
#include "mesh/meshint.h"
#include "talmor/imesh.h"
#include "talmor/pvmath.h"

#define IKXM_E_READONLY ((KxResult)0x80000009u)

namespace {

struct MapAccess {
  VMap *current;
  Mesh *mesh;
  uint32_t type; /* four-character code, 0 for all types */
  UVSMap *seams; /* set only while a seam walk runs */
  uint8_t flags; /* bit 0: writable */
};

MapAccess *AccessOf(XObject self) {
  if (!self || !XObjectType(self) || strcmp(XObjectType(self), "acc.vmap"))
    CkptRecover(IKXM_E_BADARG);
  MapAccess *m = (MapAccess *)XObjectCastTrans(self);
  if (!m)
    CkptRecover(IKXM_E_BADARG);
  return m;
}

MapAccess *WithCurrent(XObject self) {
  MapAccess *m = AccessOf(self);
  if (!m->current)
    CkptRecover(IKXM_E_FAILED);
  return m;
}

MapAccess *Writable(MapAccess *m) {
  if (!(m->flags & 1))
    CkptRecover(IKXM_E_READONLY);
  return m;
}

template <class T>
T *Out(T *p) {
  return IKxMesh_Out(p);
}

XObject Held(XObject object, const GUID *iid) { return IKxMesh_Held(object, iid); }

KxResult Evaluate(XObject visitor) { return IKxMesh_Evaluate(visitor); }

/* The accessor kinds the walks move: 0 point, 1 polygon, 2 edge; raises 0x80000003 for any other object. */
int32_t KindOf(XObject accessor) {
  const char *t = accessor ? XObjectType(accessor) : NULL;
  if (t && !strcmp(t, "acc.point"))
    return 0;
  if (t && !strcmp(t, "acc.polygon"))
    return 1;
  if (t && !strcmp(t, "acc.edge"))
    return 2;
  CkptRecover(IKXM_E_BADARG);
  return -1;
}

Mesh **MeshSlot(XObject accessor) {
  switch (KindOf(accessor)) {
    case 0: return IKxMesh_PointAccessMesh(accessor);
    case 1: return IKxMesh_PolyAccessMesh(accessor);
    default: return IKxMesh_EdgeAccessMesh(accessor);
  }
}

/* Makes the element current in the accessor (an edge is looked up by its two points). */
void SetElement(XObject accessor, void *element) {
  switch (KindOf(accessor)) {
    case 0: IKxMesh_PointAccessSet(accessor, (Vertex *)element); break;
    case 1: IKxMesh_PolyAccessSet(accessor, (Polygon *)element); break;
    default: IKxMesh_EdgeAccessSet(accessor, (MeshEdge *)element); break;
  }
}

KxResult CloneAccessor(XObject self, XObject *accessor) {
  IKXM_BEGIN()
  *Out(accessor) = NULL;
  MapAccess *m = AccessOf(self);
  XObject copy = IKxMesh_MapAccessAlloc(m->mesh, m->flags & 1);
  MapAccess *c = (MapAccess *)XObjectCastTrans(copy);
  c->current = m->current;
  c->type = m->type;
  *accessor = copy;
  IKXM_END(IKXM_OK)
}

/* The maps of the type filter in order; the mark mode plays no part. */
KxResult Enumerate(XObject self, uint32_t mode, XObject visitor, XObject monitor) {
  IKXM_BEGIN()
  (void)mode;
  MapAccess *m = AccessOf(self);
  XObject v = Held(Out(visitor), gIKxMeshIIDs.visitor);
  XObject mon = Held(monitor, gIKxMeshIIDs.monitor);
  uint32_t n = VMapCount(m->mesh, m->type);
  if (mon) {
    KxResult r = XCOM_METHOD(mon, STRM_MONITOR_SLOT_TOTAL, StrmMonitorTotalFunc)(mon, n);
    if ((int32_t)r < 0)
      CkptRecover(r);
  }
  KxResult last = 0;
  for (uint32_t i = 0; i < n; i++) {
    m->current = VMapByIndex(m->mesh, m->type, (int32_t)i);
    last = Evaluate(v);
    if ((int32_t)last < 0)
      break;
    if (mon) {
      KxResult r = XCOM_METHOD(mon, STRM_MONITOR_SLOT_STEP, StrmMonitorStepFunc)(mon, 1);
      if ((int32_t)r < 0)
        CkptRecover(r);
    }
  }
  IKXM_END(last)
}

KxResult Select(XObject self, KxMapID map) {
  IKXM_BEGIN()
  MapAccess *m = AccessOf(self);
  if (!map)
    CkptRecover(IKXM_E_BADARG);
  m->current = (VMap *)map;
  IKXM_END(IKXM_OK)
}

KxResult SelectByName(XObject self, uint32_t type, const char *name) {
  IKXM_BEGIN()
  MapAccess *m = AccessOf(self);
  VMap *map = VMapFindPublicOrSingle(m->mesh, type ? type : m->type, name, 0);
  if (!map)
    CkptRecover(IKXM_E_NOTFOUND);
  m->current = map;
  IKXM_END(IKXM_OK)
}

KxResult RestrictToType(XObject self, uint32_t type) {
  IKXM_BEGIN()
  MapAccess *m = AccessOf(self);
  m->type = type;
  if (m->current && VMapType(m->current) != type)
    m->current = NULL;
  IKXM_END(IKXM_OK)
}

KxMapID Current(XObject self) {
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return NULL;
  }
  KxMapID map = (KxMapID)AccessOf(self)->current;
  CkptEnd();
  return map;
}

KxResult Name(XObject self, const char **name) {
  IKXM_BEGIN()
  *Out(name) = VMapPublicName(WithCurrent(self)->current);
  IKXM_END(IKXM_OK)
}
KxResult Type(XObject self, uint32_t *type) {
  IKXM_BEGIN()
  *Out(type) = VMapType(WithCurrent(self)->current);
  IKXM_END(IKXM_OK)
}
KxResult Dimension(XObject self, uint32_t *dimension) {
  IKXM_BEGIN()
  *Out(dimension) = (uint32_t)VMapDimension(WithCurrent(self)->current);
  IKXM_END(IKXM_OK)
}

KxResult FlagTest(XObject self, uint32_t bit) {
  IKXM_BEGIN()
  KxResult r = VMapFlags(WithCurrent(self)->current) & bit ? IKXM_OK : IKXM_FALSE;
  IKXM_END(r)
}
KxResult IsEdgeMap(XObject self) { return FlagTest(self, 2); }
KxResult IsContinuous(XObject self) { return FlagTest(self, 1); }
KxResult IsZeroDefault(XObject self) { return FlagTest(self, 4); }

/* Finds or makes the map; the current map is not changed. */
KxResult New(XObject self, uint32_t type, const char *name, KxMapID *map) {
  IKXM_BEGIN()
  MapAccess *m = Writable(AccessOf(self));
  uint32_t t = type ? type : m->type;
  if (!t || !name)
    CkptRecover(IKXM_E_BADARG);
  VMap *made = VMapFindPublic(m->mesh, t, name, 1);
  if (!made)
    CkptRecover(IKXM_E_FAILED);
  if (map)
    *map = (KxMapID)made;
  IKXM_END(IKXM_OK)
}

VMap *OwnCurrent(MapAccess *m) {
  VMap *own = VMapFindInst(m->mesh, m->current, 1);
  if (!own)
    CkptRecover(IKXM_E_FAILED);
  return own;
}

KxResult Delete(XObject self) {
  IKXM_BEGIN()
  MapAccess *m = Writable(WithCurrent(self));
  VMap *own = OwnCurrent(m);
  m->current = NULL;
  VMapDestroy(own);
  IKXM_END(IKXM_OK)
}

KxResult ClearValues(XObject self) {
  IKXM_BEGIN()
  VMapClear(OwnCurrent(Writable(WithCurrent(self))));
  IKXM_END(IKXM_OK)
}

struct ValueWalk {
  MapAccess *m;
  XObject visitor;
  XObject points, polygons, edges;
  MeshExistence *exists;
  int32_t edgeMap;
  KxResult result;
};

int32_t Visit(ValueWalk *w) {
  w->result = Evaluate(w->visitor);
  return w->result != 0;
}

int32_t VisitPointValue(void *data, void *first, void *second) {
  ValueWalk *w = (ValueWalk *)data;
  if (second || !MeshEXTestVertex(w->exists, (Vertex *)first))
    return 0;
  IKxMesh_PointAccessSet(w->points, (Vertex *)first);
  return Visit(w);
}

int32_t VisitCornerValue(void *data, void *first, void *second) {
  ValueWalk *w = (ValueWalk *)data;
  if (w->edgeMap || !second || !MeshEXTestVertex(w->exists, (Vertex *)first) ||
      !MeshEXTestPolygon(w->exists, (Polygon *)second))
    return 0;
  IKxMesh_PointAccessSet(w->points, (Vertex *)first);
  IKxMesh_PolyAccessSet(w->polygons, (Polygon *)second);
  return Visit(w);
}

int32_t VisitEdgeValue(void *data, void *first, void *second) {
  ValueWalk *w = (ValueWalk *)data;
  if (!w->edgeMap || !second || !MeshEXTestVertex(w->exists, (Vertex *)first) ||
      !MeshEXTestVertex(w->exists, (Vertex *)second))
    return 0;
  Mesh *mesh = w->m->mesh;
  MeshEdge *edge = MeshGetPolyEdge(mesh, MeshEdgesValidate(mesh), (Vertex *)first, (Vertex *)second);
  if (!edge)
    return 0;
  IKxMesh_EdgeAccessSet(w->edges, edge);
  return Visit(w);
}

/* An accessor of the wanted kind over this accessor's mesh; raises 0x80000003 for any other. */
XObject SameMesh(MapAccess *m, XObject accessor, int32_t kind) {
  if (KindOf(accessor) != kind || *MeshSlot(accessor) != m->mesh)
    CkptRecover(IKXM_E_BADARG);
  return accessor;
}

/* The walk of the current map's stored values; any non-zero visitor result ends it and is returned. */
KxResult WalkValues(XObject self, XObject visitor, XObject points, XObject polygons, XObject edges,
                    VMapTraverseFunc each) {
  IKXM_BEGIN()
  MapAccess *m = WithCurrent(self);
  ValueWalk w = {m, NULL, NULL, NULL, NULL, NULL, 0, 0};
  w.points = points ? SameMesh(m, points, 0) : NULL;
  w.polygons = polygons ? SameMesh(m, polygons, 1) : NULL;
  w.edges = edges ? SameMesh(m, edges, 2) : NULL;
  w.exists = MeshEXValidate(m->mesh);
  w.visitor = Held(Out(visitor), gIKxMeshIIDs.visitor);
  w.edgeMap = (VMapFlags(m->current) & 2) != 0;
  VMapTraverse(m->current, each, &w);
  IKXM_END(w.result)
}

KxResult VisitPointValues(XObject self, XObject visitor, XObject points) {
  return WalkValues(self, visitor, Out(points), NULL, NULL, VisitPointValue);
}
KxResult VisitCornerValues(XObject self, XObject visitor, XObject points, XObject polygons) {
  if (!points || !polygons)
    return IKXM_E_BADARG;
  return WalkValues(self, visitor, points, polygons, NULL, VisitCornerValue);
}
KxResult VisitEdgeValues(XObject self, XObject visitor, XObject edges) {
  if (!edges)
    return IKXM_E_BADARG;
  return WalkValues(self, visitor, NULL, NULL, edges, VisitEdgeValue);
}

KxResult SetName(XObject self, const char *name) {
  IKXM_BEGIN()
  MapAccess *m = WithCurrent(self);
  if (!name)
    CkptRecover(IKXM_E_BADARG);
  VMapSetPublicName(m->current, name);
  IKXM_END(IKXM_OK)
}

/* What a seam walk changes, put back when it ends (also after a failure). */
struct SeamState {
  MapAccess *m;
  XObject accessors[2];
  Mesh *meshes[2];
};

void RestoreSeams(void *data) {
  SeamState *s = (SeamState *)data;
  s->m->seams = NULL;
  for (int i = 0; i < 2; i++)
    if (s->accessors[i])
      *MeshSlot(s->accessors[i]) = s->meshes[i];
}

/*
** The seams of the current map's UV seam map: each segment of the map
** makes its mesh edge current in the first accessor (an edge accessor) and
** its polygon current in the second (a polygon accessor), then the visitor
** runs.  The visitor's failure ends the walk and is returned, as every
** other walk of these accessors returns it.
*/
KxResult VisitSeams(XObject self, XObject visitor, XObject first, XObject second) {
  IKXM_BEGIN()
  MapAccess *m = WithCurrent(self);
  if (KindOf(first) != 2 || KindOf(second) != 1)
    CkptRecover(IKXM_E_BADARG);
  XObject v = Held(Out(visitor), gIKxMeshIIDs.visitor);
  SeamState s = {m, {first, second}, {*MeshSlot(first), *MeshSlot(second)}};
  CkptArm1(1, RestoreSeams, &s);
  *MeshSlot(first) = m->mesh;
  *MeshSlot(second) = m->mesh;
  KxResult result = 0;
  m->seams = UVSMapGet(NULL, VMapPublicName(m->current), m->mesh);
  if (m->seams) {
    UVSMapValidate(m->seams);
    const UVSMapContent *c = UVSMap_Content(m->seams);
    for (uint32_t i = 0; c && i < c->edges.count; i++) {
      const UVSMapEdge *e = (const UVSMapEdge *)c->edges.elements[i];
      SetElement(first, e->meshEdge);
      SetElement(second, e->polygon);
      KxResult r = Evaluate(v);
      if ((int32_t)r < 0) {
        result = r;
        break;
      }
    }
  }
  IKXM_END(result)
}

/*
** The seam segment of the mesh edge and polygon the running seam walk
** hands out: its value is the UV start and end (four floats) of its twin
** across the seam, with the twin's reversed flag as flags; a segment
** without a twin gives a null value.
*/
KxResult SeamEntry(XObject self, void *element1, void *element2, const float **value, uint32_t *flags) {
  IKXM_BEGIN()
  MapAccess *m = AccessOf(self);
  *Out(value) = NULL;
  const UVSMapContent *c = m->seams ? UVSMap_Content(m->seams) : NULL;
  if (!c)
    CkptRecover(IKXM_E_FAILED);
  const UVSMapEdge *found = NULL;
  for (uint32_t i = 0; i < c->edges.count && !found; i++) {
    const UVSMapEdge *e = (const UVSMapEdge *)c->edges.elements[i];
    if ((void *)e->meshEdge == element1 && (void *)e->polygon == element2)
      found = e;
  }
  if (!found)
    CkptRecover(IKXM_E_FAILED);
  if (found->twin) {
    *value = found->twin->start;
    if (flags)
      *flags = (uint32_t)found->twin->reversed;
  }
  IKXM_END(IKXM_OK)
}

void FreeMapAccess(MapAccess *m) { FreeHeap(m, sizeof *m); }

}  // namespace

void IKxMesh_FillMap(XCOMMethod *table) {
#define PUT(s, n, R, p, a) table[s] = (XCOMMethod)(IKxMeshMap_##n##Func)n;
  IKXMESHMAP_METHODS(PUT)
#undef PUT
}

void IKxMesh_MapAccessRef(void *data, int32_t first) {
  if (!first && data)
    FreeMapAccess((MapAccess *)data);
}

XObject IKxMesh_MapAccessAlloc(Mesh *mesh, int32_t writable) {
  MapAccess *m = (MapAccess *)StdAlloc(sizeof *m);
  memset(m, 0, sizeof *m);
  m->mesh = mesh;
  m->flags = (uint8_t)(writable & 1);
  return IKxMesh_WrapRecord("acc.vmap", gIKxMeshIIDs.map, m, [](void *r) { FreeMapAccess((MapAccess *)r); });
}
