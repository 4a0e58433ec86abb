/*
** The mesh plug-in interface unit's start-up and shut-down, wrapping a mesh
** into an object and taking it out again, the change mask of the mesh
** plug-in interfaces and the mesh listener translator.
**
** IKxMeshStartup starts the mesh library, then registers in a fixed order:
** the twelve aliases, the two interface classes, the visitor and monitor
** identifiers, the mesh service and its script query class, IKxMesh3 on the
** mesh objects, the accessor classes, the translators.  The registrations
** live as long as the object model: once they are complete a marker class
** says so, and a later first start (after a stop, or after a start that
** failed part-way) registers only what is not yet there.
*/
#include <string.h>

#include "ikxmesh/ikxmeshint.h"
#include "mesh/meshint.h"

namespace {

/* {internal bit, listener bit}, one to one. */
const uint32_t kMaskTable[11][2] = {
    {0x0020, 0x001}, {0x0001, 0x002}, {0x0002, 0x004}, {0x0004, 0x008},
    {0x0100, 0x010}, {0x0010, 0x020}, {0x0200, 0x040}, {0x0400, 0x080},
    {0x0800, 0x100}, {0x8000, 0x200}, {0x0080, 0x400},
};

}  // namespace

uint32_t MeshSDKChangeMaskFromInternal(uint32_t internalBits) {
  uint32_t out = 0;
  for (const auto &row : kMaskTable)
    if (internalBits & row[0])
      out |= row[1];
  return out;
}

uint32_t MeshSDKChangeMask(uint32_t sdkMask) {
  uint32_t out = 0;
  for (const auto &row : kMaskTable)
    if (sdkMask & row[1])
      out |= row[0];
  return out;
}

void MeshListenerTranslator(XObject listener, void *portData, uint32_t event, uint64_t data) {
  (void)portData;
  (void)data;
  if (!listener)
    return;
  if (event == 0x110000)
    XCOM_METHOD(listener, MESHLISTENER_SLOT_Destroy, IKxMeshListener_DestroyFunc)(listener);
  if (!(event & 0xFFFF))
    return;
  XCOM_METHOD(listener, MESHLISTENER_SLOT_Changes, IKxMeshListener_ChangesFunc)(
      listener, MeshSDKChangeMaskFromInternal(event & 0xFFFF));
}

namespace {

int32_t gStarts;
const char kRegisteredType[] = "ikxmesh.registered";

const struct {
  const char *name, *text;
  const GUID **iid;
} kAliases[12] = {
    {"meshservice", IKXMESHSERVICE_IID_TEXT, &gIKxMeshIIDs.service},
    {"mesh3", IKXMESH3_IID_TEXT, &gIKxMeshIIDs.mesh3},
    {"mesh2", IKXMESH2_IID_TEXT, &gIKxMeshIIDs.mesh2},
    {"mesh", IKXMESH1_IID_TEXT, &gIKxMeshIIDs.mesh1},
    {"point", IKXPOINT_IID_TEXT, &gIKxMeshIIDs.point},
    {"polygon2", IKXPOLYGON2_IID_TEXT, &gIKxMeshIIDs.polygon2},
    {"polygon", IKXPOLYGON1_IID_TEXT, &gIKxMeshIIDs.polygon1},
    {"edge", IKXEDGE_IID_TEXT, &gIKxMeshIIDs.edge},
    {"meshmap", IKXMESHMAP_IID_TEXT, &gIKxMeshIIDs.map},
    {"meshoperation2", IKXMESHOPERATION2_IID_TEXT, &gIKxMeshIIDs.operation2},
    {"meshmetadata", IKXMESHMETADATA_IID_TEXT, NULL},
    {"meshxtradata", IKXMESHXTRADATA_IID_TEXT, NULL},
};

/* The registry pointer of a text form; a failed lookup raises 0x80000017. */
const GUID *Lookup(const char *text) {
  const GUID *g = GUIDLookup(text);
  if (!g)
    CkptRecover(IKXM_E_NOTFOUND);
  return g;
}

void RegisterAll(void) {
  for (const auto &a : kAliases) {
    const GUID *g = GUIDSetAlias(a.name, a.text);
    if (!g)
      CkptRecover(KXe_OUTOFMEMORY);
    if (a.iid)
      *a.iid = g;
  }
  GUIDSetClass(NULL, "meshoperation2");
  GUIDSetClass(IKXMESHOPERATION1_IID_TEXT, "meshoperation2");
  GUIDSetClass(NULL, "meshmetadata");
  IKxMeshIIDs &g = gIKxMeshIIDs;
  g.visitor = Lookup(IKXVISITOR_IID_TEXT);
  g.monitor = Lookup(IKXMONITOR_IID_TEXT);
  g.operation1 = Lookup(IKXMESHOPERATION1_IID_TEXT);
  g.listener = Lookup(MESHLISTENER_IID_TEXT);
  g.listener1 = Lookup(MESHLISTENER1_IID_TEXT);
  g.filter = Lookup(IKXMESHFILTER_IID_TEXT);
  g.filter1 = Lookup(IKXMESHFILTER1_IID_TEXT);
  g.tags = Lookup(IKXMESHTAGS_IID_TEXT);
  g.scriptQuery = Lookup(IKXMESHSCRIPTQUERY_IID_TEXT);
  if (XCOMObjectDefined(kRegisteredType))
    return;
  IKxMesh_DefineService();
  IKxMesh_DefineObjects();
  IKxMesh_DefineTranslators();
  XCOMDefineObject(kRegisteredType, NULL);
}

}  // namespace

IKxMeshIIDs gIKxMeshIIDs;

/* IKxMeshStartup: see ikxmesh.h.  A failure lowers the count again (the stop ran). */
int32_t IKxMeshStartup(void) {
  if (gStarts++ > 0)
    return 1;
  if (CKPT_BEGIN()) {
    gStarts--;
    CkptPropagate();
    return 0;
  }
  CkptStartUnit(MeshStartup, MeshShutdown);
  RegisterAll();
  CkptEnd();
  return 1;
}

/* IKxMeshShutdown: see ikxmesh.h. */
void IKxMeshShutdown(void) {
  if (gStarts <= 0 || --gStarts > 0)
    return;
  MeshShutdown();
}

Mesh *IKxMesh_MeshOf(XObject object) {
  MeshObjData *d = MeshObjectData(object);
  return d ? d->mesh : NULL;
}

/* MeshToExportNEW: takes (mesh, writable); see ikxmesh.h.  Raises as XObjectAllocate. */
XObject MeshToExportNEW(Mesh *mesh, uint32_t writable) {
  XObject base = MeshObjectAllocate(mesh, writable ? MESHOBJ_WRITABLE : 0);
  if (!base)
    return NULL;
  XObject mesh3 = gIKxMeshIIDs.mesh3 ? XObjectQuery(base, gIKxMeshIIDs.mesh3) : NULL;
  XObjectRelease(base);
  return mesh3;
}

/* MeshExtractNEW: takes a mesh object; its mesh, kept by the object (null for any other object). */
Mesh *MeshExtractNEW(XObject object) { return IKxMesh_MeshOf(object); }

/* MeshExtractTake: takes a mesh object; its mesh for the caller to own (see the header). */
Mesh *MeshExtractTake(XObject object) {
  MeshObjData *d = MeshObjectData(object);
  if (!d || !d->mesh)
    return NULL;
  if (d->flags & MESHOBJ_OWNS) {
    d->flags &= (uint8_t)~MESHOBJ_OWNS;
    return d->mesh;
  }
  return MeshClone(d->mesh);
}
