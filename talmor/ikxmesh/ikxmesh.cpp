/*
** The change mask of the mesh plug-in interfaces and the mesh listener
** translator.
*/
#include "talmor/ikxmesh.h"

#include "mesh/meshint.h"

namespace {

/* {internal bit, listener bit}, one to one. */
const uint32_t kMaskTable[11][2] = {
    {0x0020, 0x001}, {0x0001, 0x002}, {0x0002, 0x004}, {0x0004, 0x008},
    {0x0100, 0x010}, {0x0010, 0x020}, {0x0200, 0x040}, {0x0400, 0x080},
    {0x0800, 0x100}, {0x8000, 0x200}, {0x0080, 0x400},
};

typedef int32_t (*DestroyFn)(XObject);
typedef int32_t (*ChangesFn)(XObject, uint32_t);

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
    XCOM_METHOD(listener, MESHLISTENER_SLOT_DESTROY, DestroyFn)(listener);
  if (!(event & 0xFFFF))
    return;
  XCOM_METHOD(listener, MESHLISTENER_SLOT_CHANGES, ChangesFn)(
      listener, MeshSDKChangeMaskFromInternal(event & 0xFFFF));
}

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
