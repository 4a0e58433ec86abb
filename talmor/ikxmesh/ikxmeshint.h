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
#include <brevik/xcom.h>

#include "talmor/ikxmesh.h"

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

/* The definitions IKxMeshStartup calls, in its order. */
void IKxMesh_DefineService(void);    /* IKxMeshService on "global", "meshservice.sq" (ikxserv.cpp) */
void IKxMesh_DefineObjects(void);    /* IKxMesh3 on the mesh objects, the accessors (ikxleast.cpp) */
void IKxMesh_DefineTranslators(void); /* the seven translators (ikxtrans.cpp) */

#endif
