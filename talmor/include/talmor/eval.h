/*
** Actions and channel evaluation (unit eval): the first, least forms.
**
** Not yet complete: the action store and the evaluation issues complete
** these in place.  What stands here is what the scene core calls: a scene's
** action data with its three default actions (setup, scene, edit), the
** action start-up, purging and moving an item's stored values (nothing is
** stored yet, so both do nothing), the channel tracker record, and
** evaluation contexts with the walk over animated channels (none yet).
**
** Everything here runs on the scene thread, like the scene core.
*/
#ifndef TALMOR_EVAL_H
#define TALMOR_EVAL_H

#include <stdint.h>

#include "talmor/export.h"
#include "talmor/item.h"

typedef struct CineAction CineAction;
typedef struct CineEval CineEval;
typedef struct ChannelTracker ChannelTracker;

/* Action kinds of the default actions. */
#define CINE_ACTION_SETUP 0
#define CINE_ACTION_SCENE 1
#define CINE_ACTION_EDIT  9

/* Channel tracker callback flags. */
#define CINE_TRACK_BEGIN   1
#define CINE_TRACK_CHANNEL 2
#define CINE_TRACK_END     4

/* (data, item, channel index, CINE_TRACK_* flags) */
typedef void (*ChannelTrackerFunc)(void *data, CineItem *item, int32_t channel, int32_t flags);
/* (data, item, channel index) for every animated channel. */
typedef void (*CineEvalAnimatedFunc)(void *data, CineItem *item, int32_t channel);

TALMOR_BEGIN_DECLS

/* Counted start and stop of the actions. */
TALMOR_API int32_t CineActionStartup(void);
TALMOR_API void CineActionShutdown(void);

/* The action data of a scene (raises 0x80000002); freed with its actions. */
TALMOR_API CineActionData *CineActionDataCreate(Cinema *scene);
TALMOR_API void CineActionDataDestroy(CineActionData *data);

/* The default actions "setup" (0), "scene" (1, parent setup) and "edit"
** (9, parent scene); raises 0x80000002, leaving the ones made. */
TALMOR_API void CineActionCreateDefaults(Cinema *scene);
TALMOR_API CineAction *CineActionGetDefault(Cinema *scene, int32_t kind);
TALMOR_API CineAction *CineActionFirst(Cinema *scene);
TALMOR_API CineAction *CineActionNext(CineAction *action);
TALMOR_API CineAction *CineActionFirstParent(CineAction *action);
TALMOR_API Cinema *CineActionContext(CineAction *action);
TALMOR_API const char *CineActionName(CineAction *action);

/* Stored values of an item: removed from every action / moved by distance
** (undoable).  Nothing is stored yet, so both do nothing. */
TALMOR_API void CineActionPurgeItem(CineItem *item);
/* The stored values of the channels [first, end) move by delta indexes /
** the channel's stored values leave every action.  (Not yet complete:
** nothing is stored yet, so both do nothing.) */
TALMOR_API void CineActionShiftChannels(CineItem *item, int32_t first, int32_t end, int32_t delta);
TALMOR_API void CineActionPurgeChannel(CineItem *item, int32_t channel);
TALMOR_API void CineActionMoveChannels(CineItem *item, int32_t low, int32_t high, int32_t distance,
                                       int32_t count);

/* Channel trackers: the callback is kept for the changed channels of the
** scene (none are reported yet). */
TALMOR_API ChannelTracker *ChannelTrackerCreate(Cinema *scene, ChannelTrackerFunc callback,
                                                void *data);
TALMOR_API void ChannelTrackerValidate(ChannelTracker *tracker);
TALMOR_API void ChannelTrackerDestroy(ChannelTracker *tracker);

/* Evaluation contexts over a scene and an action. */
TALMOR_API CineEval *CineEvalCreate(Cinema *scene);
TALMOR_API void CineEvalSetAction(CineEval *context, CineAction *action);
TALMOR_API void CineEvalDestroy(CineEval *context);
/* Calls back (data, item, channel) for every animated channel of the
** context's scene in its action. */
TALMOR_API void CineEvalEnumAnimated(CineEval *context, CineEvalAnimatedFunc callback, void *data);

/* Modifiers: invalidates the scene's modifier of that name (such as
** "$channelLink").  (Not yet complete: no modifier exists yet, so nothing
** is invalidated.) */
TALMOR_API void CineMod2Invalidate(Cinema *scene, const char *name);

TALMOR_END_DECLS

#endif
