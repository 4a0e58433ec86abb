/*
** Triangle surfaces and triangle groups.
**
** Not yet complete: every operation answers as for a group that offers
** nothing (see talmor/tsurf.h); the surfaces come with the geometry item
** types.
*/
#include "talmor/tsurf.h"

namespace {
const KxResult kNotImplemented = (KxResult)0x80000001u;
}

int32_t TriGroupItemType(void) { return 0; }

TriGroup *TriGroupFromExport(XObject object) {
  (void)object;
  return NULL;
}

int32_t TriGroupFromMesh(TriGroup *group, Mesh *mesh) {
  (void)group;
  (void)mesh;
  return 0;
}

KxResult TriGroupToMesh(TriGroup *group, Mesh *mesh) {
  (void)group;
  (void)mesh;
  return kNotImplemented;
}

KxResult TriGroupFromSurf(void *context, XObject surface, TriGroup *group) {
  (void)context;
  (void)surface;
  (void)group;
  return kNotImplemented;
}

int32_t TriGroupCount(TriGroup *group) {
  (void)group;
  return 0;
}

TriSurf *TriGroupByIndex(TriGroup *group, int32_t index) {
  (void)group;
  (void)index;
  return NULL;
}

KxResult TriSurfTransform(TriSurf *surface, const Matrix4 *matrix) {
  (void)surface;
  (void)matrix;
  return kNotImplemented;
}
