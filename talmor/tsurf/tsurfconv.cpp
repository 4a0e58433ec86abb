/*
** Conversions between meshes, render surfaces and triangle groups.
**
** Not yet complete: no conversion is made yet; TriGroupFromMesh answers 0,
** TriGroupToMesh and TriGroupFromSurf 0x80000001, TriGroupToMeshPartial 0,
** each leaving the group and the mesh as they were.
*/
#include "tsurf/tsurfint.h"

int32_t TriGroupFromMesh(TriGroup *group, Mesh *mesh) {
  (void)group;
  (void)mesh;
  return 0;
}

KxResult TriGroupToMesh(TriGroup *group, Mesh *mesh) {
  (void)group;
  (void)mesh;
  return KXe_NOTIMPL;
}

int32_t TriGroupToMeshPartial(TriGroup *group, Mesh *mesh, TriBoxTestFunc test, void *data,
                              uint32_t flags) {
  (void)group;
  (void)mesh;
  (void)test;
  (void)data;
  (void)flags;
  return 0;
}

KxResult TriGroupFromSurf(void *context, XObject surface, TriGroup *group) {
  (void)context;
  (void)surface;
  (void)group;
  return KXe_NOTIMPL;
}
