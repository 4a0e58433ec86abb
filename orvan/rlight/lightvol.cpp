/*
** The light volume element: the "tblx.lightVolume" object type with its
** tableauVolume methods, the visible cone, sphere or cylinder of a
** volumetric point, photometric, spot or sun light: a volume primitive
** whose density falls off from the light.  Other kinds get a record
** without a primitive (an empty box), which adds nothing to a render.
**
** Ownership: the object owns its record and the record its primitive;
** both go at the object's last release.
*/
#include <math.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/guid.h>
#include <brevik/heap.h>
#include <brevik/matrix.h>
#include <brevik/polytest.h>
#include <brevik/prim.h>

#include "rlight/rlightint.h"
#include "rvolume/rvolumeint.h"

#define VOLUME_TYPE "tblx.lightVolume"

namespace {

/* The record of a light volume (zero-filled; owned by its object). */
struct LightVolumeElement {
  VolumePrim *primitive;
  float box[6];
  int32_t samples;
  TableauElt *element;
};

LightVolumeElement *Vol(XObject self) { return (LightVolumeElement *)XObjectCastTrans(self); }

void FreeRecord(LightVolumeElement *v) {
  if (v->primitive)
    VolumePrimDestroy(v->primitive);
  FreeHeap(v, sizeof *v);
}
void FreeRecordArm(void *v) { FreeRecord((LightVolumeElement *)v); }

void VolumeRef(void *data, int32_t first) {
  if (!first && data)
    FreeRecord((LightVolumeElement *)data);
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
/*
** March: nothing without a primitive; otherwise the constant-mode march of
** the primitive by the light, its "vsamples" steps over the profile of
** LightVolumeDensity with unit texture amplitude, scale and density.  The
** context names no volume element: the record is not one, and the march
** reads no element settings for a light volume.
*/
KxResult V_March(XObject self, XObject density, XObject volume, XObject sample, XObject,
                 XObject) {
  LightVolumeElement *v = Vol(self);
  GV *vector = sample ? (GV *)XObjectCastTrans(sample) : NULL;
  if (!v || !v->primitive || !vector)
    return 0;
  VolumeRayContext c;
  VolumeRayContextInit(&c, NULL, vector, density, volume);
  if (!c.ray)
    return 0;
  c.texAmplitude = c.texScale = c.density = 1.0f;
  c.stepValue = v->samples;
  c.lightFlag = 1;
  c.falloff = LightVolumeDensity;
  VolumePrimMarch(v->primitive, &c);
  return 0;
}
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

/*
** LightVolumeCreate: the light volume of a volumetric light at the start
** of the shutter: by the item's kind, the primitive's sizes and its local
** box (turned by the light's rotation, moved to its position and widened
** by its motion for the world box), the light's "vsamples" and
** "vdissolve".  A kind without a primitive gets an empty box.  Raises; a
** failure frees the record.
*/
void *LightVolumeCreate(TxCon *context, CineItem *item, LightElement *light) {
  CineEval *start = TxConGetEvalStart(context);
  auto F = [&](const char *name) {
    const int32_t i = CineItemLookupChannel(item, name);
    return i >= 0 && start ? CineEvalChannel(start, item, i) : 0.0;
  };
  auto Is = [&](int32_t type) { return type > 0 && CineItemTestType(item, type); };
  int32_t kind = 0;
  double size[3] = {0, 0, 0}, lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
  if (Is(gPointLightType) || Is(gPhotometryLightType)) {
    const double r = F("vrad");
    kind = PRIM_SPHERE;
    size[0] = size[1] = size[2] = r;
    lo[0] = lo[1] = lo[2] = -r, hi[0] = hi[1] = hi[2] = r;
  } else if (Is(gSpotLightType)) {
    const double cone = F("cone"), h = F("height"), t = sin(cone) * h;
    kind = PRIM_CONE;
    size[0] = cone, size[1] = F("base"), size[2] = h;
    lo[0] = lo[1] = -t, lo[2] = -h, hi[0] = hi[1] = t;
  } else if (Is(gSunLightType)) {
    const double r = F("radius"), h = F("height");
    kind = PRIM_CYLINDER;
    size[0] = r, size[2] = h;
    lo[0] = lo[1] = -r, lo[2] = -h, hi[0] = hi[1] = r;
  }
  const int32_t samples = (int32_t)F("vsamples");
  const double dissolve = F("vdissolve");
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  LightVolumeElement *v = (LightVolumeElement *)StdAlloc(sizeof *v);
  CkptArm1(0, FreeRecordArm, v);
  if (kind) {
    const Vector at = {light->position[0], light->position[1], light->position[2]},
                 motion = {light->motion[0], light->motion[1], light->motion[2]};
    for (int c = 0; c < 8; c++) {
      const Vector corner = {c & 1 ? hi[0] : lo[0], c & 2 ? hi[1] : lo[1], c & 4 ? hi[2] : lo[2]};
      Vector w;
      MatrixMultiply(&w, &light->rotation, &corner);
      const double p[3] = {w.x + at.x, w.y + at.y, w.z + at.z};
      for (int k = 0; k < 3; k++) {
        if (c == 0 || p[k] < v->box[k])
          v->box[k] = (float)p[k];
        if (c == 0 || p[k] > v->box[k + 3])
          v->box[k + 3] = (float)p[k];
      }
    }
    const double m[3] = {motion.x, motion.y, motion.z};
    for (int k = 0; k < 3; k++) {
      if (m[k] > 0)
        v->box[k + 3] += (float)m[k];
      else
        v->box[k] += (float)m[k];
    }
    const float white[3] = {1, 1, 1};
    v->primitive = VolumePrimCreate(item, kind, size, &at, &motion, &light->rotation,
                                    (float)dissolve, 0, 0, 0, white);
  }
  v->samples = samples;
  CkptEnd();
  return v;
}

/*
** LightVolumeDensity: the density profile of a light volume's primitive at
** a point of its local space, 0..1: spheres and cones fall off with the
** distance (1 for a primitive of size 0); cylinders fall off along their
** axis over the height and across it over the radius; others give 0.
*/
float LightVolumeDensity(VolumeElt *, VolumePrim *prim, PrimObj *solid, const float p[3],
                         float) {
  double d = 0.0;
  const int32_t type = solid ? PrimObjType(solid) : -1;
  if (type == PRIM_SPHERE || type == PRIM_CONE) {
    d = prim && prim->size != 0.0f ? 1.0 - sqrt((double)p[0] * p[0] + p[1] * p[1] + p[2] * p[2])
                                   : 1.0;
  } else if (type == PRIM_CYLINDER) {
    double r = 0.0, zmax = 0.0;
    PCylinderSize(solid, &r, &zmax);
    const double h = prim ? prim->size : 0.0;
    const double q[3] = {p[0] * h, p[1] * h, p[2] * h};
    const double along = h != 0.0 ? 1.0 - fmin(fmax(q[2] / h, 0.0), 1.0) : 0.0;
    const double across = r > 0.0 ? sqrt(q[0] * q[0] + q[1] * q[1]) / r : 0.0;
    d = along * (1.0 - (r > 0.0 ? fmin(fmax(across, 0.0), 1.0) : 0.0));
  }
  return (float)fmin(fmax(d, 0.0), 1.0);
}

/* LightVolumeWrap: the "tblx.lightVolume" object of a record (one reference); raises. */
XObject LightVolumeWrap(void *volume) {
  XObject object = XObjectAllocate(VOLUME_TYPE, volume, GUIDLookup(TABLEAUVOLUME_IID_TEXT));
  if (!object)
    CkptRecover(KXe_OUTOFMEMORY);
  return object;
}

/* LightVolumeSetElement: see rlightint.h. */
void LightVolumeSetElement(void *volume, TableauElt *element) {
  if (volume)
    ((LightVolumeElement *)volume)->element = element;
}

/* LightVolumeObjectsDefine: the object type, once per process. */
void LightVolumeObjectsDefine(void) {
  if (XCOMObjectDefined(VOLUME_TYPE))
    return;
  XCOMDefineObject(VOLUME_TYPE, VolumeRef);
  XCOMAddInterface(VOLUME_TYPE, GUIDLookup(TABLEAUVOLUME_IID_TEXT), gVolumeMethods);
}
