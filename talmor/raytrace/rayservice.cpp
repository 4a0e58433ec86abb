/*
** The ray-cast ("raycast2") and lighting services of a sample vector: the
** objects through which shaders and plug-ins push, evaluate and pop rays,
** make camera rays and sample lights.  Each method takes the interface and
** the exported handle of the sample vector being shaded; without a bucket
** it traces nothing and answers its failure value (0x80000000, -1 for a
** hit distance, null for a handle, 0xFFFFFFFF for an integer query).
**
** Not yet complete: the services are built with the ray-cast, lighting and
** legacy interfaces; until then every method answers its failure value.
*/
#include "raytrace_private.h"

namespace {

const KxResult kNoBucket = (KxResult)0x80000000u;

XObject M_PushRay(XObject, XObject) { return nullptr; }
KxResult M_PopRay(XObject, XObject) { return 0; }
float M_EvaluateRay(XObject, XObject, const double *, const float *) { return -1.0f; }
float M_EvaluateRayFlags(XObject, XObject, const double *, const float *, uint32_t) { return -1.0f; }
KxResult M_ShadeHit(XObject, XObject) { return 0; }
KxResult M_HitSurface(XObject, XObject, void **surface) {
  if (surface)
    *surface = nullptr;
  return kNoBucket;
}
uint32_t M_HitShaderType(XObject, XObject) { return 0xFFFFFFFFu; }
KxResult M_CameraRay(XObject, XObject, int32_t, float, float, void *) { return kNoBucket; }
KxResult M_CameraHit(XObject, XObject, int32_t, float, float, void *) { return kNoBucket; }
KxResult M_CameraHitEx(XObject, XObject, int32_t, float, float, void *) { return kNoBucket; }

KxResult M_LightSampleCount(XObject, XObject, uint32_t *) { return kNoBucket; }
KxResult M_LightSample(XObject, XObject, int32_t, void *) { return kNoBucket; }
KxResult M_LightShade(XObject, XObject, const void *, float *) { return kNoBucket; }
KxResult M_GatherIndirect(XObject, XObject, int32_t, uint32_t, float *) { return kNoBucket; }
int32_t M_IndirectAllowed(XObject, XObject) { return 0; }

}  // namespace

XCOMMethod RayRaycast2Methods[RAY_RAYCAST2_SLOTS];
XCOMMethod RayLightingMethods[RAY_LIGHTING_SLOTS];

/* RayFillServiceMethods: see raytrace_private.h. */
void RayFillServiceMethods(void) {
  const XCOMMethod raycast[] = {
      (XCOMMethod)M_PushRay,     (XCOMMethod)M_PopRay,     (XCOMMethod)M_EvaluateRay,
      (XCOMMethod)M_EvaluateRayFlags, (XCOMMethod)M_ShadeHit, (XCOMMethod)M_HitSurface,
      (XCOMMethod)M_HitShaderType, (XCOMMethod)M_CameraRay, (XCOMMethod)M_CameraHit,
      (XCOMMethod)M_CameraHitEx};
  for (int i = 0; i < RAY_RAYCAST2_SLOTS - XCOM_SLOT_FIRST; i++)
    RayRaycast2Methods[XCOM_SLOT_FIRST + i] = raycast[i];
  const XCOMMethod lighting[] = {(XCOMMethod)M_LightSampleCount, (XCOMMethod)M_LightSample,
                                 (XCOMMethod)M_LightShade, (XCOMMethod)M_GatherIndirect,
                                 (XCOMMethod)M_IndirectAllowed};
  for (int i = 0; i < RAY_LIGHTING_SLOTS - XCOM_SLOT_FIRST; i++)
    RayLightingMethods[XCOM_SLOT_FIRST + i] = lighting[i];
}
