/*
** IKxMesh3 on the mesh objects ("mesh.ro", "mesh.rw", one method table for
** both; its methods in ikxmobj.cpp) and the accessor object classes
** "acc.point" (IKxPoint, ikxpoint.cpp), "acc.polygon" (IKxPolygon2,
** IKxTags), "acc.edge" (IKxEdge) and "acc.vmap" (IKxMeshMap).
**
** Not yet complete: the polygon, edge and vertex map accessors' methods
** come with the mesh access for plug-ins; until then each answers
** 0x80000001 (null where its result is an element or a text, 0 for the
** tag string count), except the polygon accessor's Select and Current.
*/
#include <string.h>

#include <type_traits>

#include <brevik/heap.h>
#include <brevik/ord.h>

#include "ikxmesh/ikxmeshint.h"
#include "talmor/mesh.h"

namespace {

template <class R>
R NotYet() {
  if constexpr (std::is_pointer_v<R>)
    return nullptr;
  else if constexpr (std::is_same_v<R, KxResult>)
    return IKXM_E_NOTIMPL;
  else
    return R();
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#define LEAST_POLYGON2(s, n, R, p, a) R Polygon2_##n p { return NotYet<R>(); }
#define LEAST_TAGS(s, n, R, p, a) R Tags_##n p { return NotYet<R>(); }
#define LEAST_EDGE(s, n, R, p, a) R Edge_##n p { return NotYet<R>(); }
#define LEAST_MAP(s, n, R, p, a) R Map_##n p { return NotYet<R>(); }
IKXPOLYGON2_METHODS(LEAST_POLYGON2)
IKXTAGS_METHODS(LEAST_TAGS)
IKXEDGE_METHODS(LEAST_EDGE)
IKXMESHMAP_METHODS(LEAST_MAP)
#pragma GCC diagnostic pop

XCOMMethod gMesh3[IKXMESH3_SLOTS], gPoint[IKXPOINT_SLOTS], gPolygon2[IKXPOLYGON2_SLOTS];
XCOMMethod gTags[IKXTAGS_SLOTS], gEdge[IKXEDGE_SLOTS], gMap[IKXMESHMAP_SLOTS];

#define PUT_POLYGON2(s, n, R, p, a) gPolygon2[s] = (XCOMMethod)Polygon2_##n;
#define PUT_TAGS(s, n, R, p, a) gTags[s] = (XCOMMethod)Tags_##n;
#define PUT_EDGE(s, n, R, p, a) gEdge[s] = (XCOMMethod)Edge_##n;
#define PUT_MAP(s, n, R, p, a) gMap[s] = (XCOMMethod)Map_##n;

/* The release of an accessor: not yet complete, as no accessor is made. */
void AccessorRef(void *data, int32_t first) {
  (void)data;
  (void)first;
}

void DefineAccessor(const char *name, const GUID *iid, XCOMMethod *methods, XCOMRefFunc ref = AccessorRef) {
  XCOMDefineObject(name, ref);
  XCOMAddInterface(name, iid, methods);
}

/*
** The record of a polygon accessor, fields in order.  Not yet complete: the
** contour edges, the index, the result and the two lists are kept for the
** methods still to come.
*/
struct PolyAccess {
  Polygon *current;
  Mesh *mesh;
  void *edges;
  int32_t index;
  int32_t result;
  uint8_t flags; /* bit 0: writable */
  Ord triangles;
  Ord polygons;
};

void FreePolyAccess(PolyAccess *a) {
  OrdFree(&a->triangles);
  OrdFree(&a->polygons);
  FreeHeap(a, sizeof *a);
}

/* The last reference to a polygon accessor frees its record. */
void PolyAccessRef(void *data, int32_t first) {
  if (!first && data)
    FreePolyAccess((PolyAccess *)data);
}

PolyAccess *AccessOf(XObject self) { return (PolyAccess *)XObjectCastTrans(self); }

KxResult SelectPolygon(XObject self, KxPolyID polygon) {
  PolyAccess *a = AccessOf(self);
  if (!a || !polygon)
    return IKXM_E_FAILED;
  if ((Polygon *)polygon != a->current)
    a->index = -1;
  a->current = (Polygon *)polygon;
  return 0;
}

KxPolyID CurrentPolygon(XObject self) {
  PolyAccess *a = AccessOf(self);
  return a ? (KxPolyID)a->current : nullptr;
}

}  // namespace

void IKxMesh_DefineObjects(void) {
  const IKxMeshIIDs &g = gIKxMeshIIDs;
  IKxMesh_FillMesh3(gMesh3);
  IKxMesh_FillPoint(gPoint);
  IKXPOLYGON2_METHODS(PUT_POLYGON2)
  gPolygon2[IKXPOLYGON2_SLOT_Select] = (XCOMMethod)(IKxPolygon2_SelectFunc)SelectPolygon;
  gPolygon2[IKXPOLYGON2_SLOT_Current] = (XCOMMethod)(IKxPolygon2_CurrentFunc)CurrentPolygon;
  IKXTAGS_METHODS(PUT_TAGS)
  IKXEDGE_METHODS(PUT_EDGE)
  IKXMESHMAP_METHODS(PUT_MAP)
  XCOMAddInterface("mesh.ro", g.mesh3, gMesh3);
  XCOMAddInterface("mesh.rw", g.mesh3, gMesh3);
  DefineAccessor("acc.point", g.point, gPoint, IKxMesh_PointAccessRef);
  DefineAccessor("acc.polygon", g.polygon2, gPolygon2, PolyAccessRef);
  XCOMAddInterface("acc.polygon", g.tags, gTags);
  DefineAccessor("acc.edge", g.edge, gEdge);
  DefineAccessor("acc.vmap", g.map, gMap);
}

/* PolyAccessAlloc: see ikxmesh.h. */
XObject PolyAccessAlloc(Mesh *mesh, int32_t writable) {
  PolyAccess *volatile made = NULL;
  if (CKPT_BEGIN()) {
    if (made)
      FreePolyAccess(made);
    CkptPropagate();
    return NULL;
  }
  PolyAccess *a = (PolyAccess *)StdAlloc(sizeof *a);
  memset(a, 0, sizeof *a);
  made = a;
  a->mesh = mesh;
  a->index = -1;
  a->flags = (uint8_t)(writable & 1);
  OrdInit(&a->triangles);
  OrdInit(&a->polygons);
  XObject object = XObjectAllocate("acc.polygon", a, gIKxMeshIIDs.polygon2);
  made = NULL; /* the object owns the record now */
  CkptEnd();
  return object;
}
