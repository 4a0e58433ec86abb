/*
** Render light items and render volume items (units rlight and rvolume).
**
** Not yet complete: the start and stop functions are least versions that
** start nothing; the units that build the render light and volume items
** complete them in place.
*/
#ifndef ORVAN_RLIGHT_H
#define ORVAN_RLIGHT_H

#include <stdint.h>

#include "orvan/export.h"

ORVAN_BEGIN_DECLS

/* RenderLightStartup / RenderVolumeStartup: 1.  The stops do nothing.
** Not yet complete. */
ORVAN_API int32_t RenderLightStartup(void);
ORVAN_API void RenderLightShutdown(void);
ORVAN_API int32_t RenderVolumeStartup(void);
ORVAN_API void RenderVolumeShutdown(void);

ORVAN_END_DECLS

#endif
