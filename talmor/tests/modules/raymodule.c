/*
** The ray services' loadable test module: C against the public headers
** only, opened by the plug-in host's module loader and entered through
** _IKxModule_Create; its module object (testmodule.h) offers the driver
** interface of raymodule.h.
*/
#include <stddef.h>
#include <string.h>

#include <brevik/guid.h>
#include <brevik/plug.h>
#include <talmor/raytrace.h>

#include "raymodule.h"

/* Drives a ray-cast service through its "raycast2" and "raycast" interfaces with the same inputs,
   so that a caller can compare the two sets of answers. The included module header puts Drive in
   the driver interface's slot; Drive asks for both interfaces, runs Twin on each one found and
   drops its references at the end. */
static KxResult Drive(XObject self, XObject service, XObject vector, const double origin[3],
                      const float direction[3], const float *pixels, int32_t n, SVPktRay *rays,
                      CameraHitRecord *hits, RayModuleReport *r);
#define TESTMODULE_DRIVER_IID_TEXT RAYMODULE_DRIVER_IID_TEXT
#define TESTMODULE_DRIVE Drive
#include "testmodule.h"

/* ---- Driving the ray services ----------------------------------------------------------- */

/* One interface's twin slots; legacy picks the "raycast" slot numbers. */
static void Twin(XObject s, int legacy, XObject v, const double o[3], const float d[3], const float *pixels,
                 int32_t n, SVPktRay *rays, CameraHitRecord *hits, RayModuleTwin *t) {
  /* The order matters: the surface, shader type and shading calls concern the hit that EvaluateRay
     left on the pushed level, so they come before PopRay. */
  t->level = legacy ? RAYCAST_CALL(s, PushRay)(s, v) : RAYCAST2_CALL(s, PushRay)(s, v);
  t->distance = legacy ? RAYCAST_CALL(s, EvaluateRay)(s, v, o, d) : RAYCAST2_CALL(s, EvaluateRay)(s, v, o, d);
  t->surface = NULL;
  if (legacy)
    RAYCAST_CALL(s, HitSurface)(s, v, &t->surface);
  else
    RAYCAST2_CALL(s, HitSurface)(s, v, &t->surface);
  t->shaderType = legacy ? RAYCAST_CALL(s, HitShaderType)(s, v) : RAYCAST2_CALL(s, HitShaderType)(s, v);
  t->shaded = legacy ? RAYCAST_CALL(s, ShadeHit)(s, v) : RAYCAST2_CALL(s, ShadeHit)(s, v);
  t->popped = legacy ? RAYCAST_CALL(s, PopRay)(s, v) : RAYCAST2_CALL(s, PopRay)(s, v);
  t->failed = 0;
  for (int32_t i = 0; i < n; i++) {
    const float x = pixels[2 * i], y = pixels[2 * i + 1];
    KxResult a = legacy ? RAYCAST_CALL(s, CameraRay)(s, v, 1, x, y, &rays[i])
                        : RAYCAST2_CALL(s, CameraRay)(s, v, 1, x, y, &rays[i]);
    KxResult b = legacy ? RAYCAST_CALL(s, CameraHit)(s, v, 1, x, y, &hits[i])
                        : RAYCAST2_CALL(s, CameraHit)(s, v, 1, x, y, &hits[i]);
    /* Keeps the first failure, taking the ray's code before the hit's at the same position; later
       positions are still run. */
    if (t->failed == 0)
      t->failed = a < 0 ? a : b < 0 ? b : 0;
  }
}

static KxResult Drive(XObject self, XObject service, XObject vector, const double origin[3],
                      const float direction[3], const float *pixels, int32_t n, SVPktRay *rays,
                      CameraHitRecord *hits, RayModuleReport *r) {
  /* An interface that is not found leaves its twin all zero, so found tells that apart from real
     zero answers. */
  memset(r, 0, sizeof *r);
  XObject cast2 = Ask(service, "raycast2"), legacy = Ask(service, "raycast");
  r->found[0] = cast2 != NULL;
  r->found[1] = legacy != NULL;
  if (cast2)
    Twin(cast2, 0, vector, origin, direction, pixels, n, rays, hits, &r->twin[0]);
  /* The legacy results follow the first n, so both arrays need 2 * n entries: with n = 3,
     "raycast" fills indexes 3 to 5. */
  if (legacy)
    Twin(legacy, 1, vector, origin, direction, pixels, n, rays + n, hits + n, &r->twin[1]);
  Drop(legacy);
  Drop(cast2);
  /* One missing interface makes the call fail, yet the report still holds the answers of the
     other. */
  return cast2 && legacy ? 0 : (KxResult)0x80000004u;
}

