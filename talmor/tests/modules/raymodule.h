/*
** The ray services' loadable test module (raymodule.c, built as
** testmodules/raymodule.so): C code the plug-in host opens through its
** module loader, as a shader plug-in is.  Beside the module interfaces its
** module object answers the driver interface below, whose one slot finds
** "raycast2" and the legacy "raycast" on a ray-cast service object by their
** alias names and calls the twin slots of both, reporting what they answer.
*/
#ifndef TALMOR_TESTS_RAYMODULE_H
#define TALMOR_TESTS_RAYMODULE_H

#include <stdint.h>

#include <brevik/xcom.h>
#include <talmor/raytrace.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RAYMODULE_DRIVER_IID_TEXT "A4E1B1C9-57D2-4E0B-8F6A-3C2D9E7B5A10"

/* What one interface answered; index 0 of each pair is "raycast2", 1 "raycast". */
typedef struct RayModuleTwin {
  XObject level;          /* slot PushRay */
  float distance;         /* EvaluateRay of the driver's ray on that level */
  void *surface;          /* HitSurface after it */
  uint32_t shaderType;    /* HitShaderType after it */
  KxResult shaded;        /* ShadeHit of the vector */
  KxResult popped;        /* PopRay */
  KxResult failed;        /* the first camera call that failed, else 0 */
} RayModuleTwin;

typedef struct RayModuleReport {
  int32_t found[2];       /* the interface was found by its alias's GUID */
  RayModuleTwin twin[2];
} RayModuleReport;

/* Driver slot 3: (XObject service, XObject vector, const double origin[3],
** const float direction[3], const float *pixels, int32_t n, SVPktRay
** *rays, CameraHitRecord *hits, RayModuleReport *out).  service is any
** interface of a "render.raycast" object, vector the exported handle of the
** sample vector being shaded.  Through each interface in turn: pushes a
** level, traces the ray, asks the hit's surface and shader type, shades the
** vector, pops the level, then makes the camera ray and the camera hit of
** each of the n absolute image positions (pixels: x, y pairs) into rays[i]
** and hits[i] for "raycast2", rays[n + i] and hits[n + i] for "raycast". */
typedef KxResult (*RayModuleDriveFunc)(XObject self, XObject service, XObject vector, const double origin[3],
                                       const float direction[3], const float *pixels, int32_t n,
                                       SVPktRay *rays, CameraHitRecord *hits, RayModuleReport *out);
#define RAYMODULE_SLOT_DRIVE 3

#ifdef __cplusplus
}
#endif

#endif
