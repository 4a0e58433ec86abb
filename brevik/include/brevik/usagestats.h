/*
** Usage statistics of brevik1804: the entry of the usage analytics
** (unit usage_stats).
**
** The front end defines the posting-frequency configuration once
** (UsageStats_AppFinal), then sets the frequency: -1 not set, 0 never,
** 1 always, 2 daily, 3 weekly.  An effective frequency other than 0 and -1
** starts one worker thread that keeps an analytics session (its events,
** machine facts and metadata in an encrypted database in the user's
** profile folder, the upload of earlier sessions' databases); 0 and
** UsageStats_Disable stop it, waiting until the worker and the session's
** threads have ended.  The effective frequency is 1 while the debug channel
** "submitUsageInfo" or "bugme" is on; otherwise the value of the
** configuration parm "PostUsageStats/Period" (-1 without one).
**
** The session's database is keyed with the pass phrase in
** "analytics-db.key" of the resource folder, and uploads trust the
** authorities in "ca-bundle.crt" there.
**
** The front end calls these from one thread at a time, a thread with a
** checkpoint block, after the configuration has started.  No failure of the
** analytics reaches the caller.
*/
#ifndef BREVIK_USAGESTATS_H
#define BREVIK_USAGESTATS_H

#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "brevik/export.h"

BREVIK_BEGIN_DECLS

/*
** Stores the workflow-testing flag (each session then carries the metadata
** "VL_ANALYTICS_WORKFLOW_TESTING" = "1") and defines the configuration
** parms "PostUsageStats", its "Period" (one integer with the choices
** "never", "always", "daily", "weekly") and "LastCheckedAt".  Called once,
** before UsageStats_SetPostFrequency.
*/
BREVIK_API void UsageStats_AppFinal(bool workflowTesting);

/* The effective frequency (above). */
BREVIK_API int32_t UsageStats_GetPostFrequency(void);

/*
** Stores frequency as "PostUsageStats/Period", then starts, updates or
** stops the statistics by the effective frequency.  A frequency of -1, or a
** call before UsageStats_AppFinal, is a caller's error: it prints
** "#[fail] <usage_stats>" with the broken condition, raises 0x80000003 into
** the caller's frame and changes nothing.
*/
BREVIK_API void UsageStats_SetPostFrequency(int32_t frequency);

/* Stops the statistics until a later non-zero UsageStats_SetPostFrequency. */
BREVIK_API void UsageStats_Disable(void);

BREVIK_END_DECLS

#ifdef __cplusplus
#include <string>

/* The process's session identifier: 32 letters and digits, the same for the life of the process. */
BREVIK_API const std::string UsageStats_GetSessionID();
#endif

#endif
