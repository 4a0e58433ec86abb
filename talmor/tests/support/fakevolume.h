// Test support: a volume element of the render-time scene for tests and
// benchmarks: a sphere (centre, radius) inside its box with analytic
// clipping answers, or a homogeneous box of extinction sigma that marches
// one step into the sample's volume ray.  Objects of the type "tv.volume"
// (VolumeType) answer tableauVolume over a FakeVolume the caller keeps.
#ifndef TALMOR_TESTS_FAKEVOLUME_H
#define TALMOR_TESTS_FAKEVOLUME_H

#include <math.h>
#include <string.h>

#include <brevik/ckpt.h>
#include <brevik/guid.h>
#include <brevik/xcom.h>
#include <talmor/raytrace.h>
#include <talmor/svpacket.h>
#include <talmor/tblx.h>

namespace fakevolume {

// A test volume: a sphere (centre, radius) inside its box, or, for
// marching, a homogeneous box of extinction sigma, marched in as many
// equal steps as steps says.
struct FakeVolume {
  float box[6] = {-1, -1, -1, 1, 1, 1};
  KxResult bound = 0;
  uint32_t roles = 2;
  double centre[3] = {0, 0, 0};
  double radius = 1;
  double sigma = 0;
  int steps = 1;
  int32_t ownSurface = 1;
  int clipAt = 0, clipIntersect = 0, renderInits = 0, marches = 0;
};

inline FakeVolume *Data(XObject self) { return (FakeVolume *)((XCOMInstance *)self->instance)->data; }

inline GV *Vector(XObject handle) { return (GV *)((XCOMInstance *)handle->instance)->data; }

inline KxResult Bound(XObject self, float box[6]) {
  memcpy(box, Data(self)->box, sizeof Data(self)->box);
  return Data(self)->bound;
}
inline int32_t FeatureCount(XObject, uint32_t type) { return type == TBX_FEATURE_BASE ? 4 : 0; }
inline KxResult FeatureByIndex(XObject, uint32_t type, int32_t index, const char **name) {
  static const char *const names[4] = {"pos", "opos", "norm", "vel"};
  if (type != TBX_FEATURE_BASE || index < 0 || index > 3)
    return KXe_BADARG;
  *name = names[index];
  return 0;
}
inline KxResult SetVertex(XObject, XObject) { return 0; }
inline uint32_t Roles(XObject self) { return Data(self)->roles; }
inline KxResult RenderInit(XObject self, GV *) {
  Data(self)->renderInits++;
  return 0;
}

// The ray of the sample as the element sees it.
inline void RayOf(XObject sample, double o[3], double d[3]) {
  const SVPktRay *r = SVRayPacket(Vector(sample));
  for (int k = 0; k < 3; k++)
    o[k] = r->origin[k], d[k] = r->direction[k];
}

// The box's entry and exit along the sample's ray (entry > exit for a miss).
inline void Slab(const float box[6], const double o[3], const double d[3], double *t0, double *t1) {
  *t0 = -1e300, *t1 = 1e300;
  for (int k = 0; k < 3; k++) {
    double a = (box[k] - o[k]) / d[k], b = (box[k + 3] - o[k]) / d[k];
    *t0 = fmax(*t0, fmin(a, b));
    *t1 = fmin(*t1, fmax(a, b));
  }
}

inline KxResult March(XObject self, XObject, XObject, XObject sample, XObject, XObject) {
  FakeVolume *v = Data(self);
  v->marches++;
  double o[3], d[3], t0, t1;
  RayOf(sample, o, d);
  Slab(v->box, o, d, &t0, &t1);
  t0 = fmax(t0, 0.0);
  SVPktVolRay *p = SVVolRayPacket(Vector(sample));
  if (t1 <= t0 || !p || !p->vray)
    return 0;
  const double length = (t1 - t0) / v->steps;
  for (int i = 0; i < v->steps; i++) {
    VRayVolume step = {};
    step.distance = t0 + i * length;
    step.length = length;
    for (int k = 0; k < 3; k++)
      step.depth[k] = v->sigma * length;
    VRayAddVolume(p->vray, &step);
  }
  return 0;
}

inline KxResult ClipIntersect(XObject self, XObject, XObject sample, XObject, double *distance, int32_t *own) {
  FakeVolume *v = Data(self);
  v->clipIntersect++;
  double o[3], d[3], oc[3];
  RayOf(sample, o, d);
  double a = 0, b = 0, c = -v->radius * v->radius;
  for (int k = 0; k < 3; k++) {
    oc[k] = o[k] - v->centre[k];
    a += d[k] * d[k], b += 2 * d[k] * oc[k], c += oc[k] * oc[k];
  }
  double disc = b * b - 4 * a * c, t = -1;
  if (disc >= 0) {
    double q = sqrt(disc), ta = (-b - q) / (2 * a), tb = (-b + q) / (2 * a);
    t = ta > 0 ? ta : (tb > 0 ? tb : -1);
  }
  *distance = t;
  *own = v->ownSurface;
  SVPktSurfNormal *n = SVSurfNormalPacket(Vector(sample));
  if (n && t > 0)
    for (int k = 0; k < 3; k++)
      n->gNorm[k] = n->wNorm[k] = (float)((oc[k] + t * d[k]) / v->radius);
  return 0;
}

inline KxResult ClipAt(XObject self, XObject, XObject, XObject, const double p[3], int32_t, double *value) {
  FakeVolume *v = Data(self);
  v->clipAt++;
  double dd = 0;
  for (int k = 0; k < 3; k++)
    dd += (p[k] - v->centre[k]) * (p[k] - v->centre[k]);
  *value = v->radius - sqrt(dd) - 1e-9;  // strictly inside: a boundary point is not its own
  return 0;
}

inline XCOMMethod gVolumeMethods[TABLEAUVOLUME_SLOTS] = {
    nullptr, nullptr, nullptr, (XCOMMethod)Bound, (XCOMMethod)FeatureCount,
    (XCOMMethod)FeatureByIndex, (XCOMMethod)SetVertex, (XCOMMethod)Roles, (XCOMMethod)RenderInit,
    (XCOMMethod)March, (XCOMMethod)ClipIntersect, (XCOMMethod)ClipAt};

// The type name, defined on the first call (inside the caller's checkpoint frame).
inline const char *VolumeType() {
  if (!XCOMObjectDefined("tv.volume")) {
    XCOMDefineObject("tv.volume", nullptr);
    XCOMAddInterface("tv.volume", GUIDLookup(TABLEAUVOLUME_IID_TEXT), gVolumeMethods);
  }
  return "tv.volume";
}

}  // namespace fakevolume

#endif
