/*
** The displacement layers of multiresolution meshes seen from outside:
** counting them and finding one by index, by name or as the current one.
**
** Not yet complete: the layers come with the displacement layer exports;
** until then every lookup raises 0x80000001 to the caller's frame.
*/
#include <brevik/ckpt.h>

#include "talmor/mesh.h"
#include "talmor/poly.h"
#include "talmor/ptch.h"

#define PSUB_E_NOTIMPL ((KxResult)0x80000001u)

/* PSUBDispNumLayer: takes a mesh; not yet complete, raises 0x80000001. */
int32_t PSUBDispNumLayer(Mesh *mesh) {
  (void)mesh;
  CkptRecoverNI(PSUB_E_NOTIMPL);
  return 0;
}

/* PSUBDispLayerByIndex: takes (mesh, index); not yet complete, raises 0x80000001. */
PSUBDispLayer *PSUBDispLayerByIndex(Mesh *mesh, int32_t index) {
  (void)mesh;
  (void)index;
  CkptRecoverNI(PSUB_E_NOTIMPL);
  return NULL;
}

/* PSUBDispLayerByName: takes (mesh, name); not yet complete, raises 0x80000001. */
PSUBDispLayer *PSUBDispLayerByName(Mesh *mesh, const char *name) {
  (void)mesh;
  (void)name;
  CkptRecoverNI(PSUB_E_NOTIMPL);
  return NULL;
}

/* PSUBDispLayerIndex: takes (mesh, layer); not yet complete, raises 0x80000001. */
int32_t PSUBDispLayerIndex(Mesh *mesh, PSUBDispLayer *layer) {
  (void)mesh;
  (void)layer;
  CkptRecoverNI(PSUB_E_NOTIMPL);
  return -1;
}

/* PSUBDispCurrentLayer: takes a mesh; not yet complete, raises 0x80000001. */
PSUBDispLayer *PSUBDispCurrentLayer(Mesh *mesh) {
  (void)mesh;
  CkptRecoverNI(PSUB_E_NOTIMPL);
  return NULL;
}
