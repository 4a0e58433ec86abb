/*
** Library-internal links between the tethers, the work queues, the loops
** and the thread service of unit mt (tether.cpp, workq.cpp, worklist.cpp,
** waterfall.cpp, threadsvc.cpp).  Not exported.
*/
#ifndef BREVIK_MT_SVCINT_H
#define BREVIK_MT_SVCINT_H

#include <stdint.h>

#include "brevik/guid.h"
#include "brevik/mt.h"

#define MT_SVC_HIDDEN __attribute__((visibility("hidden")))

/* Interface identifiers by value (GUIDs compare by value). */
extern const GUID kMtWorkListIID;      /* 74568CA9-92C9-4C73-9851-E9169934629A */
extern const GUID kMtWaterfallJobIID;  /* 2B845B2A-06BE-4C90-8E50-58F7FBEEC25E */

/* Name of the array work-list object type. */
extern const char kMtWorkListArrayType[];

/* workq.cpp: a new lock / condition variable whose destruction is armed to
** run on a failure of the caller's frame; raise 0x80000002. */
MT_SVC_HIDDEN MTLock MtCreateLockArmed(void);
MT_SVC_HIDDEN MTConditionVar MtCreateConditionArmed(void);

/* tether.cpp: the per-thread tether table slot, created and destroyed by the
** thread-layer start-up. */
MT_SVC_HIDDEN void TetherStartup(void);   /* raises 0x80000002 */
MT_SVC_HIDDEN void TetherShutdown(void);

/* worklist.cpp: defines the "worklist.array" object type (raises). */
MT_SVC_HIDDEN void WorkListDefineType(void);
/* worklist.cpp: forgets / destroys the loop group of MTProcessWorklist. */
MT_SVC_HIDDEN void WorklistLoopForget(void);
MT_SVC_HIDDEN void WorklistLoopShutdown(void);

/* workq.cpp: forgets / destroys the freelance job queue. */
MT_SVC_HIDDEN void FreelanceForget(void);
MT_SVC_HIDDEN void FreelanceShutdown(void);

/*
** threadsvc.cpp: the thread-layer part of MTStartup and MTShutdown.
**
** MtServicesStartup runs in the first MTStartup once the main thread's
** record is listed and stored in its checkpoint block: it forgets any shared
** job pool, creates the tether table slot, starts the component object model
** and registers the aliases, the thread service on "global" and the object
** types of the thread layer.  A failure undoes all of that and is passed to
** the caller's frame; 1 on success, 0 when the failure could not be passed
** on.
**
** MtServicesShutdown runs in the MTShutdown that brings the count to 0,
** before the slot table is freed: it destroys the freelance queue and the
** loop group, discards every thread's tether table and frees that slot, and
** stops the component object model.
*/
MT_SVC_HIDDEN int32_t MtServicesStartup(void);
MT_SVC_HIDDEN void MtServicesShutdown(void);

#endif
