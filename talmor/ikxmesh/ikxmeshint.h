/*
** What the sources of the mesh plug-in interface unit share: the result
** codes and method frame, the identifiers looked up at start-up, the mesh
** of a mesh object, and the definitions IKxMeshStartup calls in its order.
**
** Every method runs in its own checkpoint frame (IKXM_BEGIN) and returns
** the latched code of a failure raised inside.
*/
#ifndef TALMOR_IKXMESHINT_H
#define TALMOR_IKXMESHINT_H

#include <stdint.h>

#include <brevik/ckpt.h>
#include <brevik/guid.h>
#include <brevik/ord.h>
#include <brevik/xcom.h>

#include "talmor/ikxmesh.h"
#include "talmor/mesh.h"

#define IKXM_OK         ((KxResult)0)
#define IKXM_FALSE      ((KxResult)1)
#define IKXM_E_FAILED   ((KxResult)0x80000000u)
#define IKXM_E_NOTIMPL  ((KxResult)0x80000001u)
#define IKXM_E_BADARG   ((KxResult)0x80000003u)
#define IKXM_E_NOTFOUND ((KxResult)0x80000017u)

/* The frame of a method: a raise inside returns its latched code. */
#define IKXM_BEGIN() \
  if (CKPT_BEGIN())  \
    return CkptLatchCode();
#define IKXM_END(r) \
  CkptEnd();        \
  return (r);

/* The identifiers registered or looked up at start-up (null before). */
typedef struct IKxMeshIIDs {
  const GUID *service, *mesh3, *mesh2, *mesh1, *point, *polygon2, *polygon1, *edge, *map;
  const GUID *operation2, *operation1, *listener, *listener1, *filter, *filter1;
  const GUID *tags, *scriptQuery, *visitor, *monitor;
} IKxMeshIIDs;
extern IKxMeshIIDs gIKxMeshIIDs;

/* The mesh of a "mesh.ro" or "mesh.rw" object (through translators), null for any other. */
Mesh *IKxMesh_MeshOf(XObject object);

/* The method tables of IKxMesh3 (ikxmobj.cpp) and IKxPoint (ikxpoint.cpp), filled in slot order. */
void IKxMesh_FillMesh3(XCOMMethod *table);
void IKxMesh_FillPoint(XCOMMethod *table);
/* A new "acc.point" object over the mesh (one reference); raises as XObjectAllocate. */
XObject IKxMesh_PointAccessAlloc(Mesh *mesh, int32_t writable);
/* The reference hook of "acc.point": the last release frees the record. */
void IKxMesh_PointAccessRef(void *data, int32_t first);

/* The method tables of IKxPolygon2 and IKxTags of "acc.polygon" (ikxpoly.cpp). */
void IKxMesh_FillPolygon2(XCOMMethod *table);
void IKxMesh_FillTags(XCOMMethod *table);
/* The reference hook of "acc.polygon": the last release frees the record. */
void IKxMesh_PolyAccessRef(void *data, int32_t first);
/*
** Other accessors reach a point or polygon accessor through these: its
** mesh field, and its current element set with the cached index reset.
** Each raises 0x80000003 for an object of another class.
*/
Mesh **IKxMesh_PointAccessMesh(XObject accessor);
void IKxMesh_PointAccessSet(XObject accessor, Vertex *point);
Mesh **IKxMesh_PolyAccessMesh(XObject accessor);
void IKxMesh_PolyAccessSet(XObject accessor, Polygon *polygon);

/* IKxEdge of "acc.edge" (ikxedge.cpp) and IKxMeshMap of "acc.vmap" (ikxvmap.cpp). */
struct MeshEdge;
void IKxMesh_FillEdge(XCOMMethod *table);
void IKxMesh_EdgeAccessRef(void *data, int32_t first);
XObject IKxMesh_EdgeAccessAlloc(Mesh *mesh, int32_t writable);
Mesh **IKxMesh_EdgeAccessMesh(XObject accessor);
void IKxMesh_EdgeAccessSet(XObject accessor, struct MeshEdge *edge);
void IKxMesh_FillMap(XCOMMethod *table);
void IKxMesh_MapAccessRef(void *data, int32_t first);
XObject IKxMesh_MapAccessAlloc(Mesh *mesh, int32_t writable);

/* Shared by the accessors. */
/* An out argument the method needs: raises 0x80000003 for null. */
template <class T>
inline T *IKxMesh_Out(T *p) {
  if (!p)
    CkptRecover(IKXM_E_BADARG);
  return p;
}
/* 1 when the marks pass the mark mode: its low half all set, its high half all clear. */
inline int32_t IKxMesh_MarksPass(uint16_t marks, uint32_t mode) {
  uint16_t must = (uint16_t)mode, mustNot = (uint16_t)(mode >> 16);
  return (marks & must) == must && !(marks & mustNot);
}
/* The evaluate method (slot 3) of a visitor. */
inline KxResult IKxMesh_Evaluate(XObject visitor) {
  return XCOM_METHOD(visitor, 3, KxResult (*)(XObject))(visitor);
}
/*
** IKxMesh_Held: the interface iid of a caller's object, released when the
** innermost frame ends; null for a null object, 0x80000003 raised when the
** object lacks it.  IKxMesh_WrapRecord: a new object of the class over a
** record (one reference to iid); a failure frees the record with
** freeRecord and passes to the caller's frame.
*/
XObject IKxMesh_Held(XObject object, const GUID *iid);
XObject IKxMesh_WrapRecord(const char *type, const GUID *iid, void *record, void (*freeRecord)(void *));

/*
** The live elements of a kind (MESH_KIND_POINT or MESH_KIND_POLYGON) in
** enumeration order, for selection by index while the mesh holds deleted
** ones.  The list is valid for the deletion epoch and element count it was
** built under: any change of a deleted flag or any new element makes it
** stale, not only a change of its length (after one deletion and one
** addition a list of the same length would hand out a freed element).
** IKxMesh_LiveByIndex: the element at the index among the live ones, null
** past the end; raises what the list's growth raises.
*/
typedef struct IKxLiveList {
  Ord elements;
  uint64_t builtEpoch;
  uint32_t builtCount;
} IKxLiveList;
void *IKxMesh_LiveByIndex(IKxLiveList *list, Mesh *mesh, int32_t kind, uint32_t index);
/* Marks the list stale. */
inline void IKxMesh_LiveForget(IKxLiveList *list) {
  list->elements.count = 0;
  list->builtEpoch = 0;
}

/* The definitions IKxMeshStartup calls, in its order. */
void IKxMesh_DefineService(void);    /* IKxMeshService on "global", "meshservice.sq" (ikxserv.cpp) */
void IKxMesh_DefineObjects(void);    /* IKxMesh3 on the mesh objects, the accessors (ikxleast.cpp) */
void IKxMesh_DefineTranslators(void); /* the seven translators (ikxtrans.cpp) */

#endif
