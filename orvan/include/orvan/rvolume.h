/*
** Render volume items (unit rvolume): the volume, sprite, boolean, blob and
** particle-cloud item kinds, their render-time volume elements, the hit
** lists of the rays that cross them and their density samples.
**
** RenderVolumeStartup (start-up entry 18) defines the abstract item type
** "baseVolume" (code 38), the types "volume", "sprite", "renderBool",
** "blob" (under it) and "pcloud" (under "locator") with their packages,
** channels and tags, the scene graphs "volumeSurf", "volumeLight" and
** "volumeVoxel", the element objects "tblx.itemVolume", "tblx.itemSprite",
** "tblx.itemBoolean" and "tblx.itemBlob", the "$pvolObj" modifier (a
** volume item's particle source into its "particleObj" channel), and the
** volume map.  Counted:
** only the call that raises the count from 0 makes the map; every
** definition is made only when a lookup of its name finds none, so a start
** after a shut-down defines nothing twice.  1 on success or when already
** started; a failure lowers the count again and is passed on to the
** caller's frame (0 when there is none).
** RenderVolumeShutdown: the call that brings the count to 0 destroys the
** volume map; the definitions stay.  A call at count 0 does nothing.
*/
#ifndef ORVAN_RVOLUME_H
#define ORVAN_RVOLUME_H

#include <stdint.h>

#include "orvan/export.h"

ORVAN_BEGIN_DECLS

ORVAN_API int32_t RenderVolumeStartup(void);
ORVAN_API void RenderVolumeShutdown(void);

ORVAN_END_DECLS

#endif
