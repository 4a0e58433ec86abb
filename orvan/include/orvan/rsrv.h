/*
** The render service of the engine runtime (library orvan1804, unit rsrv).
**
** The render core forwards its render-service operations (talmor/rndjob.h)
** to the table of 25 callbacks installed here; the service also holds the
** progress image lock and the bucket work lock, the scene-event listener on
** "cinema-db", the command "render.denoiserRequired" and the statistics
** object type "renderstats.internal".  Started and stopped on the main
** thread (start-up entry 12).
*/
#ifndef ORVAN_RSRV_H
#define ORVAN_RSRV_H

#include <stdint.h>

#include <brevik/xcom.h>
#include <talmor/rndjob.h>

#include "orvan/export.h"

ORVAN_BEGIN_DECLS

/*
** RenderServiceStartup: counted; the first call starts the render job unit,
** defines "renderstats.internal", installs the callback table, registers
** the log subsystems "renderOld" and "render", creates the two locks,
** attaches the scene-event listener, defines "render.denoiserRequired" and
** queues the look-up of the nodal service for when the configuration is
** enabled.  1; 0 when a step failed (its failure goes to the caller's frame;
** the listener is detached again).  Later calls return 1.
** RenderServiceShutdown: the call that brings the count back to 0 detaches
** the listener, releases the current statistics object, progress
** attributes and nodal service, frees the last scene job's frame list,
** destroys the locks and stops the render job unit.  A call at count 0
** does nothing.
*/
ORVAN_API int32_t RenderServiceStartup(void);
ORVAN_API void RenderServiceShutdown(void);

/*
** RenderStatsCreate: a new empty "renderstats.internal" object (its
** renderstats interface, one reference), null on failure.
** RenderStatsReset: releases the current progress attributes and
** statistics object and makes a new statistics object current (raises
** 0x80000002 when it cannot be made).
** RenderStatsCurrent: the current statistics object, no reference added.
*/
ORVAN_API XObject RenderStatsCreate(void);
ORVAN_API void RenderStatsReset(void);
ORVAN_API XObject RenderStatsCurrent(void);

/* RenderServiceFuncs: the installed callback table, null while stopped. */
ORVAN_API const RenderJobFuncs *RenderServiceFuncs(void);

/* RenderServiceDenoiserRequired: the value the command sets (1 at first). */
ORVAN_API int32_t RenderServiceDenoiserRequired(void);

ORVAN_END_DECLS

#endif
