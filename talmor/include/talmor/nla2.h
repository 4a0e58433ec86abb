/*
** Action clips of non-linear animation (unit nla2).
**
** An action clip ("actionclip", type 16; "actionpose" is a sub-type) is an
** item that owns one action: the stored channel values of the items of the
** group it belongs to.  In an actor group clips are alternative animations;
** in a render group they are the render passes.  A clip is active while its
** action is a parent of the scene's edit action; one clip of a group is
** active at a time.  Clips claim the channels of their group's members by
** setting the channels' base-action state in the clip's action to 1.
**
** The unit's start-up (NLA2Startup) registers the item types, the clip's
** local data and the listeners; only the interactive front end starts it.
** Without it no clip has local data: the queries then answer their failure
** value and ActionClipSetActive does nothing.
**
** Threads.  Everything here runs on the scene-edit thread.  Changes are
** undoable steps (an open undo block, or undo suspended); nothing changes
** while the undo system refuses changes (undoing).
*/
#ifndef TALMOR_NLA2_H
#define TALMOR_NLA2_H

#include <stdint.h>

#include <brevik/xcom.h>

#include "talmor/export.h"

TALMOR_BEGIN_DECLS

typedef struct CineItem CineItem;
typedef struct CineAction CineAction;
typedef struct Cinema Cinema;
typedef int32_t (*CineActionScanFunc)(void *data, CineAction *action, CineItem *item,
                                      int32_t channel);

/* The tag holding the name of a clip's action, and the tag of a disabled
** clip ("disabled"). */
#define ACTIONCLIP_TAG_ACTION   0x41435041u /* 'ACPA' */
#define ACTIONCLIP_TAG_DISABLED 0x41434542u /* 'ACEB' */

/* ---- Start-up and scene notifications ------------------------------------------------- */

/*
** NLA2Startup: counted; the first call starts the scene core and registers
** the "actionclip", "actionpose" and "actionDrivenPKG" packages and types,
** the "$actionDrivenMOD" modifier and the listener on "cinema-db".  1, or 0
** when the first call failed (all undone, the count back at 0).
** NLA2Shutdown: the last call detaches the listener and stops the scene
** core; nothing below a count of 0.
*/
TALMOR_API int32_t NLA2Startup(void);
TALMOR_API void NLA2Shutdown(void);
/*
** NLANewSceneNotify (scene): destroys (undoably) every action of the scene
** other than its default ones whose owner action (itself, or the owner of
** a layer) is no clip's action; each is named on the debug log with
** "INVALID ACTION: ".  Nothing for a null scene.  Raises the destruction's
** failure.
*/
TALMOR_API void NLANewSceneNotify(Cinema *scene);
/* NLARefireNotify (flag): stores the flag; no failure. */
TALMOR_API void NLARefireNotify(int32_t flag);

/* ---- Clips ------------------------------------------------------------------------------- */

/* ActionClipAction (clip): the clip's action, or null. */
TALMOR_API CineAction *ActionClipAction(CineItem *clip);
/*
** Channel claims.  ActionClipAddItem (clip, ignored, item): for a clip of
** exactly type 16 and an item that is no clip, claims every integer and
** float channel of the item (and of its transforms) not yet claimed.
** ActionClipRemoveItem (clip, group, item): releases the claimed channels
** of the item (and of its transforms) that are not member channels of the
** group.  ActionClipAddChannel / ActionClipRemoveChannel: one channel.
** ActionClipVerify (clip): claims the members of the first group holding
** the clip: 1, or 0 without a group.  All raise the action's failures.
*/
TALMOR_API void ActionClipAddItem(CineItem *clip, CineItem *ignored, CineItem *item);
TALMOR_API void ActionClipRemoveItem(CineItem *clip, CineItem *group, CineItem *item);
TALMOR_API void ActionClipAddChannel(CineItem *clip, CineItem *ignored, CineItem *item,
                                     int32_t channel);
TALMOR_API void ActionClipRemoveChannel(CineItem *clip, CineItem *ignored, CineItem *item,
                                        int32_t channel);
TALMOR_API int32_t ActionClipVerify(CineItem *clip);
/*
** ActionClipSetInterpolation (clip, mode): stores mode 0, 1 or 2 as the
** clip's "interp" constant: 1; 0 for another mode or a clip without action.
** ActionClipInterpolation (clip): the stored mode, -1 without an action.
*/
TALMOR_API int32_t ActionClipSetInterpolation(CineItem *clip, int32_t mode);
TALMOR_API int32_t ActionClipInterpolation(CineItem *clip);
/*
** ActionClipSetEnabled (clip, state): 0 disables (tag 'ACEB' "disabled"),
** 1 enables, -1 toggles; one undoable step, nothing when the state is so
** already or the item is no clip of a scene.  Raises the undo failures.
** ActionClipIsEnabled (item): 1 for a clip without 'ACEB'; 0 otherwise.
*/
TALMOR_API void ActionClipSetEnabled(CineItem *clip, int32_t state);
TALMOR_API int32_t ActionClipIsEnabled(CineItem *clip);
/*
** Clip types: 0 animation (action type 1), 1 pose (action type 0).
** ActionClipSetType: 1, or 0 without an action.  ActionClipType: 0, 1, or
** -1 without an action or for another action type.
*/
TALMOR_API int32_t ActionClipSetType(CineItem *clip, int32_t type);
TALMOR_API int32_t ActionClipType(CineItem *clip);
/*
** Parenting.  ActionClipParentAction (clip, parent, child): the child's
** parent becomes the clip's action, whose parent becomes parent.
** ActionClipSetParenting (clip, flag): with a flag, the clip's action's
** parent becomes the scene action: 1; 0 for a zero flag, no action or no
** scene action (a failed-check line then).
*/
TALMOR_API void ActionClipParentAction(CineItem *clip, CineAction *parent, CineAction *child);
TALMOR_API int32_t ActionClipSetParenting(CineItem *clip, int32_t flag);
/*
** Activation.  ActionClipSetActive (clip, group, mode): mode 1 activates,
** 0 deactivates, -1 toggles; activating first deactivates every clip of
** the group, then adds the clip's action as the first parent of the
** scene's edit action.  Nothing without local data, action or scene, or
** when the clip already is as asked.  Raises the action's failures.
** ActionClipIsActive: 1 when the clip's action is a parent of an action of
** its scene.  ActionClipGetActive (group): the first active clip member,
** or null.  ActionClipGetCurrent (scene, group type): that of the scene's
** current group of the type, or null.
*/
TALMOR_API void ActionClipSetActive(CineItem *clip, CineItem *group, int32_t mode);
TALMOR_API int32_t ActionClipIsActive(CineItem *clip);
TALMOR_API CineItem *ActionClipGetActive(CineItem *group);
TALMOR_API CineItem *ActionClipGetCurrent(Cinema *scene, int32_t groupType);
/* ActionClipFromAction (action): the clip (type 16) whose action it is (a
** layer's owner for a layer), or null. */
TALMOR_API CineItem *ActionClipFromAction(CineAction *action);
/*
** ActionClipTransfer (clip, group, source, move): copies the stored
** constants and envelopes of the group's member items (and transforms) and
** member channels, by channel name, from source into the clip's action;
** with move they leave the source.  Nothing for a null argument or a clip
** without action.  Raises the action's failures.
*/
TALMOR_API void ActionClipTransfer(CineItem *clip, CineItem *group, CineAction *source,
                                   int32_t move);
/* ActionClipScan: CineActionScan of the clip's action; 0 without one. */
TALMOR_API int32_t ActionClipScan(CineItem *clip, CineActionScanFunc callback, void *data);
/*
** ActionClipAnimationRange (clip, start, end): the first and last key
** times over the envelopes of the clip's action and end minus start; 0, 0
** and 0 when no envelope spans a time.
*/
TALMOR_API double ActionClipAnimationRange(CineItem *clip, double *start, double *end);

/* ---- The clip's interface object ---------------------------------------------------------
** A clip item answers ACTIONCLIP_IID_TEXT (CineItemInterface) with a new
** "actionclip" object over the item (one reference).  The methods answer 0,
** or 0x80000000 (KXe_FAILED) where noted; a failure raised inside one is
** answered as its code.
**   SetParenting (other): with a non-null other object, the clip's action's
**     parent becomes the scene action; fails without a scene, local data or
**     other object, and when the scene action is missing (a failed-check
**     line then).
**   SetActive (mode): ActionClipSetActive with the first group holding the
**     clip; fails when no group holds it.
**   IsActive, IsEnabled: 1 or 0, as ActionClipIsActive / ActionClipIsEnabled.
**   SetEnabled (state): ActionClipSetEnabled.
**   ActionAt (time, out): a new "action.rw" object over the clip's action at
**     the time (CineActionToExport); fails without an output or an action.
**   Extents (first, last): the first and last key times of the action and
**     its layers (CineActionExtents); fails when an output is missing, there
**     is no local data or action, or no key.
*/
#define ACTIONCLIP_IID_TEXT "B21B3FAB-B554-4C98-8AC6-20898969D0E1"
typedef struct ActionClipMethods {
  XCOMMethod query, addRef, release;
  KxResult (*SetParenting)(XObject self, XObject other);
  KxResult (*SetActive)(XObject self, int32_t mode);
  KxResult (*IsActive)(XObject self);
  KxResult (*SetEnabled)(XObject self, int32_t state);
  KxResult (*IsEnabled)(XObject self);
  KxResult (*ActionAt)(XObject self, double time, XObject *out);
  KxResult (*Extents)(XObject self, double *first, double *last);
} ActionClipMethods;

/* ---- Layers ------------------------------------------------------------------------------
** The layer operations of the clip's action (see talmor/eval.h); a null
** clip or one without action answers the value after each name: 0, -1 or
** null.  An index counts from the first layer.
*/
TALMOR_API int32_t ActionClipEnableLayers(CineItem *clip, int32_t flag);              /* 0 */
TALMOR_API int32_t ActionClipLayersEnabled(CineItem *clip);                           /* -1 */
TALMOR_API int32_t ActionClipLayerCount(CineItem *clip);                              /* 0 */
TALMOR_API CineAction *ActionClipLayerByIndex(CineItem *clip, int32_t index);         /* null */
TALMOR_API int32_t ActionClipLayerIndex(CineItem *clip, CineAction *layer);           /* -1 */
TALMOR_API const char *ActionClipLayerName(CineItem *clip, int32_t index);            /* null */
TALMOR_API int32_t ActionClipLayerType(CineItem *clip, int32_t index);                /* -1 */
/* Creates a layer of the type at the position (out: its index). */
TALMOR_API int32_t ActionClipLayerAdd(CineItem *clip, int32_t type, int32_t position,
                                      int32_t *out);                                  /* 0 */
TALMOR_API int32_t ActionClipLayerDuplicate(CineItem *clip, int32_t index);           /* 0 */
TALMOR_API int32_t ActionClipLayerSetActiveByIndex(CineItem *clip, int32_t index);    /* 0 */
TALMOR_API int32_t ActionClipLayerActiveIndex(CineItem *clip);                        /* -1 */
TALMOR_API int32_t ActionClipLayerMute(CineItem *clip, int32_t index, int32_t flag);  /* 0 */
TALMOR_API int32_t ActionClipLayerIsMuted(CineItem *clip, int32_t index);             /* 0 */
TALMOR_API int32_t ActionClipLayerSolo(CineItem *clip, int32_t index, int32_t flag);  /* 0 */
TALMOR_API int32_t ActionClipLayerIsSoloed(CineItem *clip, int32_t index);            /* 0 */
TALMOR_API int32_t ActionClipLayerGetSoloIndex(CineItem *clip);                       /* -1 */
TALMOR_API int32_t ActionClipLayerLock(CineItem *clip, int32_t index, int32_t flag);  /* 0 */
TALMOR_API int32_t ActionClipLayerIsLocked(CineItem *clip, int32_t index);            /* 0 */
TALMOR_API int32_t ActionClipLayerChannelCount(CineItem *clip, int32_t index);        /* -1 */
TALMOR_API int32_t ActionClipLayerClear(CineItem *clip, int32_t index);               /* 0 */
TALMOR_API int32_t ActionClipLayerClearChannel(CineItem *clip, int32_t index, CineItem *item,
                                               int32_t channel);                      /* 0 */
TALMOR_API int32_t ActionClipLayerHasMask(CineItem *clip, int32_t index);             /* 0 */
TALMOR_API CineAction *ActionClipLayerGetMask(CineItem *clip, int32_t index);         /* null */
TALMOR_API int32_t ActionClipLayerClearMask(CineItem *clip, int32_t index);           /* 0 */
TALMOR_API int32_t ActionClipLayerMaskChannel(CineItem *clip, int32_t index, CineItem *item,
                                              int32_t channel, int32_t flag);         /* 0 */
TALMOR_API int32_t ActionClipLayerRemoveAll(CineItem *clip);                          /* 0 */
TALMOR_API int32_t ActionClipLayerRemoveByIndex(CineItem *clip, int32_t index);       /* 0 */
TALMOR_API int32_t ActionClipLayerRemoveByAction(CineItem *clip, CineAction *layer);  /* 0 */

/* ---- Driven actions ----------------------------------------------------------------------
** A driven clip (type 16 with "actionDrivenPKG") is played by its percent
** user channels (drivers) through the "$actionDrivenMOD" modifier of its
** actor group.  ActionClipSetDriven / ActionClipClearDriven: the package
** change's result, 0 when nothing was to do.  ActionClipIsDriven: 1 with
** the package.  ActionClipDrivenEnabled: bit 0 of "state" in the edit
** action at time 0 (0 without).  ActionClipAllDisabled (group): 1 when a
** driven member clip has bit 1 of "state" set.
*/
TALMOR_API int32_t ActionClipSetDriven(CineItem *clip);
TALMOR_API int32_t ActionClipClearDriven(CineItem *clip);
TALMOR_API int32_t ActionClipIsDriven(CineItem *clip);
TALMOR_API int32_t ActionClipDrivenEnabled(CineItem *clip);
TALMOR_API int32_t ActionClipAllDisabled(CineItem *group);

TALMOR_END_DECLS

#endif
