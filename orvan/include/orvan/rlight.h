/*
** Render light items (unit rlight).
**
** RenderLightStartup (start-up entry 17) defines the light item kinds
** "sunLight", "pointLight", "spotLight", "areaLight", "cylinderLight",
** "domeLight", "meshLight", "portal" and "photometryLight" (packages,
** channels from item channel index 47 on, item types under "light", Tableau
** sources), the "$sunPosition" modifier, the "environment" package and type
** (code 10), the object types "tblx.light" and "tblx.lightVolume" and the
** light element map.  Counted: only the call that raises the count from 0
** makes the map; every definition is made only when a lookup of its name
** finds none, so a start after a shut-down defines nothing twice.  1 on
** success or when already started; a failure lowers the count again and is
** passed on to the caller's frame (0 when there is none).
** RenderLightShutdown: the call that brings the count to 0 destroys the
** light element map; the definitions stay.  A call at count 0 does nothing.
*/
#ifndef ORVAN_RLIGHT_H
#define ORVAN_RLIGHT_H

#include <stdint.h>

#include <talmor/item.h>

#include "orvan/export.h"

ORVAN_BEGIN_DECLS

ORVAN_API int32_t RenderLightStartup(void);
ORVAN_API void RenderLightShutdown(void);

/* EnvironmentStackCreate: the default "stack" of an environment, a new
** "evalstack" value of the stack type "shaderStack" (null when the value
** type is not defined). */
ORVAN_API void *EnvironmentStackCreate(CineItem *item, int32_t index);

ORVAN_END_DECLS

#endif
