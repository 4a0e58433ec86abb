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

#include <brevik/strm.h>
#include <brevik/xcom.h>
#include <talmor/eval.h>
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

/* OutputTypeChannels: the channel count of an output type: 1, 3, or 0 for
** type 19, negative types and types above 58 (no pixels). */
ORVAN_API int32_t OutputTypeChannels(int32_t type);

/* RenderJobPostMessage: the job's SetStatus (name, text); nothing without a
** job or on a network slave. */
ORVAN_API void RenderJobPostMessage(XObject job, const char *name, const char *text);

/*
** WriteFixedText: writes text and zero bytes up to width bytes in all; a
** text of width letters or more keeps its first width - 1 letters, so the
** field always ends in a zero.  0, the stream's failure, or 0x80000003 for
** a null stream or a width below 1.  Raises nothing.
*/
ORVAN_API KxResult WriteFixedText(StrmWrite *s, const char *text, int32_t width);

/*
** RenderJobReadTarget: reads the job's render item, action, output path
** ("*" for "no value") and output format into the driver's job state and
** stores the action through action (may be null).  0; 0x80000000 without a
** render item; 0x80000017 without the action.  Raises nothing.
*/
ORVAN_API KxResult RenderJobReadTarget(XObject job, CineAction **action);

ORVAN_END_DECLS

#endif
