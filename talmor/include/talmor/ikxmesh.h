/*
** The mesh plug-in interfaces (unit ikxmesh): the change mask plug-ins see
** and the translation of mesh port events for mesh listener objects.
**
** Not yet complete: the mesh, accessor and service interfaces and the
** unit's start-up come with the plug-in interface parts of the library.
*/
#ifndef TALMOR_IKXMESH_H
#define TALMOR_IKXMESH_H

#include <stdint.h>

#include <brevik/xcom.h>

#include "talmor/export.h"

/* Mesh listener interface {9373A003-BEBC-44D4-ADEB-36862F0AFC38}: slot 3 destroy(), slot 4 changes(u32 mask). */
#define MESHLISTENER_IID_TEXT "9373A003-BEBC-44D4-ADEB-36862F0AFC38"
#define MESHLISTENER_SLOT_DESTROY 3
#define MESHLISTENER_SLOT_CHANGES 4

TALMOR_BEGIN_DECLS

/*
** MeshSDKChangeMaskFromInternal: the listener mask of internal change bits
** (0x20->0x1, 0x1->0x2, 0x2->0x4, 0x4->0x8, 0x100->0x10, 0x10->0x20,
** 0x200->0x40, 0x400->0x80, 0x800->0x100, 0x8000->0x200, 0x80->0x400);
** other bits are dropped.  MeshSDKChangeMask: the reverse.
*/
TALMOR_API uint32_t MeshSDKChangeMaskFromInternal(uint32_t internalBits);
TALMOR_API uint32_t MeshSDKChangeMask(uint32_t sdkMask);

/*
** MeshListenerTranslator: the port translator of mesh listener objects.
** 0x110000 calls slot 3; an event with low 16 bits calls slot 4 with the
** listener mask of those bits.
*/
TALMOR_API void MeshListenerTranslator(XObject listener, void *portData, uint32_t event,
                                       uint64_t data);

/*
** MeshExtractTake: the mesh of a "mesh.ro" or "mesh.rw" object, handed to
** the caller: an object that owns its mesh gives it up (the object keeps
** only a view of it), any other gives a new copy (MeshClone).  Null for
** another object or a null one.  Not yet complete: meshes of the plug-in
** mesh interfaces come with those interfaces.
*/
typedef struct Mesh Mesh;
TALMOR_API Mesh *MeshExtractTake(XObject object);

TALMOR_END_DECLS

#endif
