/*
** The light volume element: the "tblx.lightVolume" object type with its
** tableauVolume methods, the visible cone or sphere of a volumetric light.
**
** Not yet complete: LightVolumeCreate makes no volume yet (one log line),
** so a volumetric light adds no volume element; the methods answer as a
** light volume without a primitive does.
*/
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/db.h>
#include <brevik/guid.h>
#include <brevik/heap.h>

#include "rlight/rlightint.h"

#define VOLUME_TYPE "tblx.lightVolume"

namespace {

/* The record of a light volume (zero-filled; owned by its object). */
struct LightVolumeElement {
  void *primitive;
  float box[6];
  int32_t samples;
  TableauElt *element;
};

LightVolumeElement *Vol(XObject self) { return (LightVolumeElement *)XObjectCastTrans(self); }

void VolumeRef(void *data, int32_t first) {
  if (!first && data)
    FreeHeap(data, sizeof(LightVolumeElement));
}

KxResult V_Bound(XObject self, float box[6]) {
  LightVolumeElement *v = Vol(self);
  if (v && box)
    memcpy(box, v->box, sizeof v->box);
  return 0;
}
int32_t V_FeatureCount(XObject, uint32_t) { return 0; }
KxResult V_FeatureByIndex(XObject, uint32_t, int32_t, const char **) { return TBXe_RANGE; }
KxResult V_SetVertex(XObject, XObject) { return 0; }
uint32_t V_Roles(XObject) { return 1; }
KxResult V_RenderInit(XObject, GV *) { return 0; }
KxResult V_March(XObject, XObject, XObject, XObject, XObject, XObject) { return 0; }
KxResult V_ClipIntersect(XObject, XObject, XObject, XObject, double *distance, int32_t *own) {
  if (distance)
    *distance = 0.0;
  if (own)
    *own = 0;
  return 0;
}
KxResult V_ClipAt(XObject, XObject, XObject, XObject, const double *, int32_t, double *value) {
  if (value)
    *value = 0.0;
  return 0;
}

XCOMMethod gVolumeMethods[TABLEAUVOLUME_SLOTS] = {
    NULL,
    NULL,
    NULL,
    (XCOMMethod)V_Bound,
    (XCOMMethod)V_FeatureCount,
    (XCOMMethod)V_FeatureByIndex,
    (XCOMMethod)V_SetVertex,
    (XCOMMethod)V_Roles,
    (XCOMMethod)V_RenderInit,
    (XCOMMethod)V_March,
    (XCOMMethod)V_ClipIntersect,
    (XCOMMethod)V_ClipAt,
};

}  // namespace

/* LightVolumeCreate: not yet complete; no volume (null) and one log line. */
void *LightVolumeCreate(TxCon *context, CineItem *item, LightElement *light) {
  (void)context, (void)light;
  DBLprintf(1, "rlight: light volumes are not yet complete: %s has none\n",
            item ? CineItemUniqueName(item) : "(null)");
  return NULL;
}

/* LightVolumeWrap: the "tblx.lightVolume" object of a record (one reference); raises. */
XObject LightVolumeWrap(void *volume) {
  XObject object = XObjectAllocate(VOLUME_TYPE, volume, GUIDLookup(TABLEAUVOLUME_IID_TEXT));
  if (!object)
    CkptRecover(KXe_OUTOFMEMORY);
  return object;
}

/* LightVolumeObjectsDefine: the object type, once per process. */
void LightVolumeObjectsDefine(void) {
  if (XCOMObjectDefined(VOLUME_TYPE))
    return;
  XCOMDefineObject(VOLUME_TYPE, VolumeRef);
  XCOMAddInterface(VOLUME_TYPE, GUIDLookup(TABLEAUVOLUME_IID_TEXT), gVolumeMethods);
}
