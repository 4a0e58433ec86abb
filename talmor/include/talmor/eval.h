/*
** Actions and channel evaluation (unit eval).
**
** An action is a named container of stored channel values (ActValue) for
** the items of one scene: integers, floats, envelopes, gradients and custom
** values, keyed by (item, channel index).  Every scene has the default
** actions "setup" (0), "scene" (1, parent setup) and "edit" (9, parent
** scene); a value an action does not hold is looked for in the actions that
** follow it in the scene's action stack (edit, scene, setup; edit, setup in
** setup mode), then through reference items and source items.  Actions
** carry layers (additive or override, with masks, muted, soloed, locked,
** one active) whose values combine with the action's own.
**
** Every change is an undoable step (an open undo block, or undo suspended
** in the thread) and is announced as action events on the action port, as
** scene events 0x8000 to 0x8007 and to the child actions and source users
** that see it.  Failures raise into the caller's checkpoint frame; the
** writers return 0 or null then.
**
** Threads.  Changes run on the scene thread.  The readers (the lookups,
** CineActionValue, CineActionValueInt, the state queries) only read and
** keep nothing process-wide: evaluation threads may call them while no
** change runs.
**
** Not yet complete: evaluation contexts, caches, channel trackers and the
** object types of evaluation are least forms until the channel-evaluation
** issue.
*/
#ifndef TALMOR_EVAL_H
#define TALMOR_EVAL_H

#include <stdint.h>

#include <brevik/blk.h>
#include <brevik/elist.h>
#include <brevik/exotype.h>
#include <brevik/port.h>
#include <brevik/xcom.h>
#include <brevik/xtra.h>

#include "talmor/export.h"
#include "talmor/grad.h"
#include "talmor/item.h"

typedef struct CineAction CineAction;
typedef struct ActValue ActValue;
typedef struct CineActionEvent CineActionEvent;
typedef struct CineEval CineEval;
typedef struct ChannelTracker ChannelTracker;

/* Action kinds of the default actions. */
#define CINE_ACTION_SETUP 0
#define CINE_ACTION_SCENE 1
#define CINE_ACTION_EDIT  9

/* Value flags of a stored value (the high byte of its channel word). */
#define ACT_VALUE_INT      0x01 /* integer (channel type 1) */
#define ACT_VALUE_FLOAT    0x02 /* float (channel type 2) */
#define ACT_VALUE_GRADIENT 0x04 /* gradient (channel type 3) */
#define ACT_VALUE_CUSTOM   0x08 /* custom value (channel type 4) */
#define ACT_VALUE_ANIMATED 0x10 /* the value is an envelope */
#define ACT_VALUE_INACTIVE 0x20 /* kept, but read as absent */

/* Value states. */
#define ACT_STATE_NONE     0
#define ACT_STATE_INACTIVE 1
#define ACT_STATE_CONSTANT 2
#define ACT_STATE_ANIMATED 3

/* Find flags (ActValue_Find and the searches built on it); 2, 4, 8 and 16
** name the kind the caller expects and do not change the search. */
#define ACT_FIND_CREATE   0x01
#define ACT_FIND_INT      0x02
#define ACT_FIND_FLOAT    0x04
#define ACT_FIND_CUSTOM   0x08
#define ACT_FIND_GRADIENT 0x10
#define ACT_FIND_LAYERS   0x20 /* the action's layers first */
#define ACT_FIND_ANIMATED 0x40 /* only animated envelopes count */
#define ACT_FIND_INACTIVE 0x80 /* inactive records count */

/* Layer flags and types. */
#define ACT_LAYER_IS       0x01
#define ACT_LAYER_ACTIVE   0x02
#define ACT_LAYER_LOCKED   0x04
#define ACT_LAYER_MUTED    0x08
#define ACT_LAYER_SOLOED   0x10
#define ACT_LAYER_ADDITIVE 0
#define ACT_LAYER_OVERRIDE 1

/* Channel tracker callback flags. */
#define CINE_TRACK_BEGIN   1
#define CINE_TRACK_CHANNEL 2
#define CINE_TRACK_END     4

/* (data, item, channel index, CINE_TRACK_* flags) */
typedef void (*ChannelTrackerFunc)(void *data, CineItem *item, int32_t channel, int32_t flags);
/* (data, action, item, channel) for each stored record; non-zero ends the scan. */
typedef int32_t (*CineActionScanFunc)(void *data, CineAction *action, CineItem *item,
                                      int32_t channel);
/* (data, item, channel index) for every animated channel. */
typedef void (*CineEvalAnimatedFunc)(void *data, CineItem *item, int32_t channel);

TALMOR_BEGIN_DECLS

/* Counted start and stop of the actions. */
TALMOR_API int32_t CineActionStartup(void);
TALMOR_API void CineActionShutdown(void);

/* The action data of a scene (raises 0x80000002); freed with its actions. */
TALMOR_API CineActionData *CineActionDataCreate(Cinema *scene);
TALMOR_API void CineActionDataDestroy(CineActionData *data);

/* ---- Actions ------------------------------------------------------------------------------- */

/* The default actions "setup" (0), "scene" (1, parent setup) and "edit"
** (9, parent scene), then the stacks; raises 0x80000002. */
TALMOR_API void CineActionCreateDefaults(Cinema *scene);
/* 0 setup, 1 scene, 9 edit; null for any other code or no action data. */
TALMOR_API CineAction *CineActionGetDefault(Cinema *scene, int32_t kind);
TALMOR_API int32_t CineActionNameIsInternal(const char *name);
/* A new action (with the parent, when given) at the head of the list;
** undoable.  Null after a failure. */
TALMOR_API CineAction *CineActionCreate(Cinema *scene, CineAction *parent);
/* Takes the action (and its layers) out of the scene, undoably; freed
** when the undo system drops the step. */
TALMOR_API void CineActionDestroy(CineAction *action);
TALMOR_API int32_t CineActionType(CineAction *action);
/* Not undoable; announced with 0x10A and scene event 0x8005. */
TALMOR_API void CineActionSetType(CineAction *action, int32_t type);
TALMOR_API const char *CineActionName(CineAction *action);
/* The name made unique in the scene: "Walk" taken gives "Walk (1)",
** "Walk (1)" taken "Walk (2)"; undoable. */
TALMOR_API void CineActionSetName(CineAction *action, const char *name);
/* Case-insensitive; null for a null name. */
TALMOR_API CineAction *CineActionLookup(Cinema *scene, const char *name);
TALMOR_API Cinema *CineActionContext(CineAction *action);
TALMOR_API void CineActionStoreTime(CineAction *action, double time);
TALMOR_API double CineActionStoredTime(CineAction *action);
/* The action list, newest first (layers before their owner). */
TALMOR_API CineAction *CineActionFirst(Cinema *scene);
TALMOR_API CineAction *CineActionLast(Cinema *scene);
TALMOR_API CineAction *CineActionNext(CineAction *action);
TALMOR_API CineAction *CineActionPrev(CineAction *action);
/* Parents (undoable): 1 when added / removed, else 0.  A parent that would
** close a cycle (the action among the parent's ancestors) is refused. */
TALMOR_API int32_t CineActionSetParent(CineAction *action, CineAction *parent);
TALMOR_API int32_t CineActionAddParent(CineAction *action, CineAction *parent, int32_t front);
TALMOR_API int32_t CineActionRemoveParent(CineAction *action, CineAction *parent);
TALMOR_API void CineActionClearParents(CineAction *action);
TALMOR_API int32_t CineActionIsParent(CineAction *action, CineAction *candidate);
/* 1 when the candidate is the action or one of its ancestors. */
TALMOR_API int32_t CineActionSearchForParent(CineAction *action, CineAction *candidate);
TALMOR_API CineAction *CineActionFirstParent(CineAction *action);
TALMOR_API CineAction *CineActionParent(CineAction *action);
TALMOR_API int32_t CineActionParentCount(CineAction *action);
TALMOR_API CineAction *CineActionParentByIndex(CineAction *action, int32_t index);
/* The action stack of the edit action's scene rebuilt (same function). */
TALMOR_API void CineActionBuildOrder(CineAction *edit);
TALMOR_API void CineActionRebuildStack(CineAction *edit);
TALMOR_API int32_t CineActionStackCount(Cinema *scene);
TALMOR_API CineAction *CineActionStackByIndex(Cinema *scene, int32_t index);
/* The governing default type (9, 1 or 0) the stack rebuild gave. */
TALMOR_API int32_t CineActionBaseType(CineAction *action);
/* Slots of the "ACTI" extra data (owner null: every scene). */
TALMOR_API Xtra *CineActionAllocXtra(Cinema *owner, int32_t size);
TALMOR_API Xtra *CineActionAllocXtraF(Cinema *owner, int32_t size, XtraFreeFunc release, void *data);
TALMOR_API void CineActionXtraEnum(void *groupKey, XConItemFunc callback);
/* Links (1) or unlinks (0) the referencing scene's default actions to the
** referenced scene's, undoably. */
TALMOR_API void CineActionLinkXRef(CineXRef *xref, int32_t link);
TALMOR_API void CineActionXRefForward(void *key, void *clientData, uint32_t code, uint64_t data);

/* The action data's listener on the scene port (reacts to nothing until the
** evaluation block comes). */
TALMOR_API void CineActionDataListener(void *key, void *clientData, uint32_t event, uint64_t data);
/* The "action" scene-file client's write and read, called in each pass
** with the transfer context; 0. */
TALMOR_API int32_t CineActionBlockWrite(Cinema *scene, int32_t pass, CineTrans *context);
TALMOR_API int32_t CineActionBlockRead(Cinema *scene, int32_t pass, CineTrans *context);

/* ---- Stored values: lookup ------------------------------------------------------------------ */

/* Find flags: 1 create, 2/4/8/16 expected kind, 32 through layers, 64
** animated only, 128 inactive included.  Holder (may be null) receives the
** action or layer where the record was found or made. */
TALMOR_API ActValue *ActValue_Find(CineAction *action, CineItem *item, int32_t channel,
                                   uint32_t flags, double time, CineAction **holder);
TALMOR_API ActValue *ActValue_FindKey(CineAction *action, CineItem *item, int32_t channel,
                                      uint32_t flags, double time, CineAction **holder);
/* The find, then the actions after the action in the stack, the reference
** item's scene and the source item. */
TALMOR_API ActValue *ActValue_StackFind(CineAction *action, CineItem *item, int32_t channel,
                                        uint32_t flags, CineAction **holder);
TALMOR_API ActValue *ActValue_FindInherited(CineAction *action, CineItem *item, int32_t channel,
                                            uint32_t flags, CineAction **holder);
TALMOR_API ActValue *ActValue_FindInOrder(CineAction *action, CineItem *item, int32_t channel,
                                          uint32_t flags, CineAction **holder);
TALMOR_API ActValue *ActValue_Create(CineAction *target, CineAction *source, CineItem *item,
                                     int32_t channel, double time);
TALMOR_API CineAction *ActValue_NextHolder(CineAction *action, CineItem *item, int32_t channel,
                                           int32_t type);
TALMOR_API CineAction *CineActionNextHolder(CineAction *action, CineItem *item, int32_t channel,
                                            int32_t type);
/* Layer sums into *fsum / *isum (either may be null): 1 when an override
** layer decided the value. */
TALMOR_API int32_t ActValue_SumLayers(CineAction *action, CineItem *item, int32_t channel, double time,
                                      double *fsum, int32_t *isum);
TALMOR_API int32_t ActValue_LayerSum(CineAction *action, CineItem *item, int32_t channel, double time,
                                     double *fsum, int32_t *isum);
TALMOR_API int32_t ActValue_SumLayersExcept(CineAction *action, CineAction *except, CineItem *item,
                                            int32_t channel, double time, double *fsum, int32_t *isum);
TALMOR_API int32_t ActValue_LayerSumExcept(CineAction *action, CineAction *except, CineItem *item,
                                           int32_t channel, double time, double *fsum, int32_t *isum);
/* The layer's owner's value without the layer, added to the sums. */
TALMOR_API void ActValue_LayerBase(CineAction *layer, CineItem *item, int32_t channel, double time,
                                   double *fsum, int32_t *isum);
TALMOR_API Env *ActValue_MakeAnimated(CineAction *holder, ActValue *value);
TALMOR_API void ActValue_MakeConstant(CineAction *holder, ActValue *value, double time);
TALMOR_API void *ActValue_CreateCustom(ActValue *value, CineItem *item);
TALMOR_API ActValue *ActValue_FindCustomForWrite(CineAction *action, CineItem *item, int32_t channel);

/* ---- Stored values: reading -------------------------------------------------------------- */

/* The value at time: the first action of the stack holding the channel,
** with its layers; the channel's default when none does or for a null
** action. */
TALMOR_API double CineActionValue(CineAction *action, CineItem *item, int32_t channel, double time);
TALMOR_API int32_t CineActionValueInt(CineAction *action, CineItem *item, int32_t channel, double time);
/* The action's own record only. */
TALMOR_API double CineActionValueIO(CineAction *action, CineItem *item, int32_t channel, double time);
TALMOR_API int32_t CineActionValueIntIO(CineAction *action, CineItem *item, int32_t channel,
                                        double time);
/* States: 0 none, 1 inactive, 2 constant, 3 animated. */
TALMOR_API int32_t CineActionState(CineAction *action, CineItem *item, int32_t channel);
TALMOR_API int32_t CineActionValueState(CineAction *action, CineItem *item, int32_t channel);
TALMOR_API int32_t CineActionValueStateFinal(CineAction *action, CineItem *item, int32_t channel);
TALMOR_API int32_t CineActionBaseActionState(CineAction *action, CineItem *item, int32_t channel);
TALMOR_API int32_t CineActionTestChannel(CineAction *action, CineItem *item, int32_t channel);
TALMOR_API int32_t CineActionTestItem(CineAction *action, CineItem *item);
TALMOR_API int32_t CineActionValueCount(CineAction *action);
TALMOR_API Env *CineActionEnv(CineAction *action, CineItem *item, int32_t channel);
TALMOR_API Env *CineActionValueEnv(CineAction *action, CineItem *item, int32_t channel);
TALMOR_API Grad *CineActionGradient(CineAction *action, CineItem *item, int32_t channel);
TALMOR_API void *CineActionValueCust(CineAction *action, CineItem *item, int32_t channel);
/* A value object over the custom value found (null when none). */
TALMOR_API XObject CineActionValueExport(CineAction *action, CineItem *item, int32_t channel);
TALMOR_API int32_t CineActionScan(CineAction *action, CineActionScanFunc callback, void *data);
TALMOR_API int32_t CineActionIsAnimated(CineAction *action, CineItem *item, int32_t channel,
                                        int32_t mode);
TALMOR_API CineAction *CineActionForChannel(CineAction *action, CineItem *item, int32_t channel,
                                            int32_t type, int32_t mode);
TALMOR_API CineAction *CineActionLayerForChannel(CineAction *action, CineItem *item, int32_t channel);
/* 1 and the key-time range of the action's envelopes, 0 when none has keys. */
TALMOR_API int32_t CineActionExtents(CineAction *action, double *first, double *last,
                                     int32_t withLayers);

/* ---- Stored values: writing (undoable; 1, or 0 after a failure) ------------------------------ */

/* Flags: 1 the channel's vector, 2 every channel of the item; 0x100 a
** constant instead of a key. */
TALMOR_API int32_t CineActionSetValue(CineAction *action, CineItem *item, int32_t channel,
                                      double value, double time, int32_t flags);
TALMOR_API int32_t CineActionSetValueInt(CineAction *action, CineItem *item, int32_t channel,
                                         int32_t value, double time, int32_t flags);
/* The text decoded by the channel's integer hints; 0 without hints. */
TALMOR_API int32_t CineActionSetEncodedInt(CineAction *action, CineItem *item, int32_t channel,
                                           const char *text, double time, int32_t flags);
TALMOR_API int32_t CineActionSetConstant(CineAction *action, CineItem *item, int32_t channel,
                                         double value);
TALMOR_API int32_t CineActionSetConstantInt(CineAction *action, CineItem *item, int32_t channel,
                                            int32_t value);
TALMOR_API int32_t CineActionSetState(CineAction *action, CineItem *item, int32_t channel,
                                      int32_t state, double time);
TALMOR_API int32_t CineActionSetBaseActionState(CineAction *action, CineItem *item, int32_t channel,
                                                int32_t state, double time);
/* The action takes the value (an instance of the channel's storage type);
** 0 for a channel that is not an object channel. */
TALMOR_API int32_t CineActionSetCustom(CineAction *action, CineItem *item, int32_t channel,
                                       void *value);
TALMOR_API int32_t CineActionSetString(CineAction *action, CineItem *item, int32_t channel,
                                       const char *text);
TALMOR_API void *CineActionWriteCustom(CineAction *action, CineItem *item, int32_t channel);
TALMOR_API void *CineActionWriteCustom2(CineAction *action, CineItem *item, int32_t channel);
TALMOR_API Grad *CineActionWriteGradient(CineAction *action, CineItem *item, int32_t channel);
/* One key at input 0 per gradient channel of a fresh item (not for loaded
** or imported items). */
TALMOR_API void CineItemAddDefaultGradients(CineItem *item);
/* "action.rw" access objects over {action, time}. */
TALMOR_API XObject CineActionWriteExport(CineAction *action);
TALMOR_API XObject CineActionToExport(CineAction *action, double time);
TALMOR_API CineAction *CineActionExportExtract(XObject object, double *time);

/* ---- Events -------------------------------------------------------------------------------- */

/* 0x100 for the channel (every channel of the item when negative). */
TALMOR_API void CineActionSendEvent(CineAction *action, CineItem *item, int32_t channel);
TALMOR_API Port *CineActionPort(CineAction *action);
TALMOR_API void ActValue_SendEvent(CineAction *action, CineActionEvent *event, int32_t code,
                                   int32_t whole);
TALMOR_API void ActionEvent_Send(CineAction *action, CineActionEvent *event, int32_t code,
                                 int32_t whole);
TALMOR_API void ActValue_NotifyAction(CineActionEvent *event, CineAction *child, int32_t code);
TALMOR_API void ActionEvent_ToChild(CineActionEvent *event, CineAction *child, int32_t code);
TALMOR_API void ActValue_QueueEvent(CineAction *action, CineItem *item, int32_t channel,
                                    int32_t code);
TALMOR_API void ActionValuePortListener(void *key, void *clientData, uint32_t event, uint64_t data);
TALMOR_API void ActionListenerAdapter(XObject ifc, void *clientData, uint32_t event, uint64_t data);

/* ---- Layers ---------------------------------------------------------------------------------- */

/* Queries answer -1 where they do not apply (null action, a layer asked,
** no layers, a bad index). */
TALMOR_API int32_t CineActionEnableLayers(CineAction *action, int32_t enable);
TALMOR_API int32_t CineActionLayersEnabled(CineAction *action);
TALMOR_API int32_t CineActionIsLayer(CineAction *action);
TALMOR_API CineAction *CineActionLayerOwner(CineAction *action);
TALMOR_API int32_t CineActionLayerCount(CineAction *action);
TALMOR_API CineAction *CineActionLayerByIndex(CineAction *action, int32_t index);
TALMOR_API int32_t CineActionLayerIndex(CineAction *action, CineAction *layer);
TALMOR_API int32_t CineActionLayerType(CineAction *layer);
TALMOR_API int32_t CineActionLayerTypeIsValid(int32_t type);
TALMOR_API int32_t CineActionLayerAdd(CineAction *action, int32_t index, int32_t type, int32_t *out);
TALMOR_API int32_t CineActionLayerDuplicate(CineAction *action, int32_t index);
TALMOR_API int32_t CineActionLayerRemoveByIndex(CineAction *action, int32_t index);
TALMOR_API int32_t CineActionLayerRemoveByAction(CineAction *action, CineAction *layer);
TALMOR_API int32_t CineActionLayerRemoveAll(CineAction *action);
TALMOR_API int32_t CineActionLayerSetActive(CineAction *action, CineAction *layer);
TALMOR_API CineAction *CineActionLayerGetActive(CineAction *action);
TALMOR_API int32_t CineActionLayerGetActiveIndex(CineAction *action);
TALMOR_API int32_t CineActionLayerMute(CineAction *action, int32_t index, int32_t mute);
TALMOR_API int32_t CineActionLayerIsMuted(CineAction *action, int32_t index);
TALMOR_API int32_t CineActionLayerLock(CineAction *action, int32_t index, int32_t lock);
TALMOR_API int32_t CineActionLayerIsLocked(CineAction *action, int32_t index);
TALMOR_API int32_t CineActionLayerSolo(CineAction *action, int32_t index, int32_t solo);
TALMOR_API int32_t CineActionLayerIsSoloed(CineAction *action, int32_t index);
TALMOR_API CineAction *CineActionLayerGetSolo(CineAction *action);
TALMOR_API int32_t CineActionLayerGetSoloIndex(CineAction *action);
TALMOR_API int32_t CineActionLayerChannelCount(CineAction *action, int32_t index);
TALMOR_API int32_t CineActionLayerHasMask(CineAction *action, int32_t index);
TALMOR_API CineAction *CineActionLayerGetMask(CineAction *action, int32_t index);
TALMOR_API int32_t CineActionLayerClearMask(CineAction *action, int32_t index);
TALMOR_API int32_t CineActionLayerMaskChannel(CineAction *action, int32_t index, CineItem *item,
                                              int32_t channel, int32_t add);
TALMOR_API void CineActionLayerSendEvents(CineAction *action);
/* Direct field access: no checks, no undo, no events. */
TALMOR_API void CineActionLayerSetEnabledIO(CineAction *action, int32_t value);
TALMOR_API void CineActionLayerSetFlagsIO(CineAction *action, int32_t value);
TALMOR_API void CineActionLayerSetTypeIO(CineAction *action, int32_t value);
TALMOR_API void CineActionLayerSetOwnerIO(CineAction *action, CineAction *owner);
TALMOR_API void CineActionLayerSetMaskIO(CineAction *action, CineAction *mask);
TALMOR_API void CineActionLayerAppendLayerIO(CineAction *action, CineAction *layer);
TALMOR_API int32_t CineActionLayerGetFlagsIO(CineAction *action);
TALMOR_API CineAction *CineActionLayerGetMaskIO(CineAction *action);

/* ---- Maintenance (undoable) ------------------------------------------------------------------ */

/* The item's / channel's records leave every action of its scene. */
TALMOR_API void CineActionPurgeItem(CineItem *item);
TALMOR_API void CineActionPurgeChannel(CineItem *item, int32_t channel);
/* The records of channels [first, end) move by delta. */
TALMOR_API void CineActionShiftChannels(CineItem *item, int32_t first, int32_t end, int32_t delta);
/* A block move within [first, last]: positions below count move by offset,
** the others by -count (offset >= 1); offset <= 0 the other way round. */
TALMOR_API void CineActionMoveChannels(CineItem *item, int32_t first, int32_t last, int32_t offset,
                                       int32_t count);
TALMOR_API int32_t CineActionCopyChannelByIndex(CineAction *to, CineAction *from, CineItem *toItem,
                                                CineItem *fromItem, int32_t toChannel,
                                                int32_t fromChannel, int32_t replace);
TALMOR_API int32_t CineActionCopyChannel(CineAction *to, CineAction *from, CineItem *toItem,
                                         CineItem *fromItem, const char *name, int32_t replace);
TALMOR_API int32_t CineActionCopyItem(CineAction *to, CineAction *from, CineItem *toItem,
                                      CineItem *fromItem, int32_t replace);
TALMOR_API int32_t CineActionApplyItem(CineAction *to, CineAction *from, CineItem *toItem,
                                       CineItem *fromItem, int32_t replace);
TALMOR_API int32_t CineActionCopyItemAll(CineItem *toItem, CineItem *fromItem);
TALMOR_API int32_t CineActionMapChannel(CineAction *action, CineItem *item, int32_t channel,
                                        CineItem *to);
TALMOR_API int32_t CineActionMapItem(CineAction *action, CineItem *item, CineItem *to);
TALMOR_API int32_t CineActionMap(CineAction *from, CineAction *to);
TALMOR_API int32_t CineActionCopy(CineAction *to, CineAction *from, int32_t withLayers);
TALMOR_API void CineActionClear(CineAction *action);

/* Channel trackers: the callback hears (1 begin, 2 each changed channel
** with the outputs downstream of it, 4 end) once per channel and
** generation; ChannelTrackerValidate opens the next generation.  Create
** raises 0x80000002 (nothing kept). */
TALMOR_API ChannelTracker *ChannelTrackerCreate(Cinema *scene, ChannelTrackerFunc callback,
                                                void *data);
TALMOR_API void ChannelTrackerValidate(ChannelTracker *tracker);
TALMOR_API void ChannelTrackerDestroy(ChannelTracker *tracker);

/* ---- Evaluation ---------------------------------------------------------------------------
** A context reads item channels of its scene in its action at its time
** through a cache of computed values; ordinary contexts share pooled
** caches, special ones (kind 2) own a private cache.  Reads may run on any
** number of threads while no scene or action edit runs; a valid cached
** value is read without a lock or an allocation.
*/
typedef struct CineBakeConversion CineBakeConversion;

/* Contexts; raise 0x80000002 (null then). */
TALMOR_API CineEval *CineEvalCreate(Cinema *scene);
TALMOR_API CineEval *CineEvalCreateSpecial(Cinema *scene, int32_t kind);
TALMOR_API Cinema *CineEvalContext(CineEval *context);
TALMOR_API CineAction *CineEvalAction(CineEval *context);
TALMOR_API double CineEvalTime(CineEval *context);
/* An action of another scene raises 0x80000003. */
TALMOR_API void CineEvalSetAction(CineEval *context, CineAction *action);
TALMOR_API void CineEvalSetTime(CineEval *context, double time);
TALMOR_API void CineEvalSetIncremental(CineEval *context, int32_t flag);
TALMOR_API void CineEvalDestroy(CineEval *context);
/* Binds a cache: 0, or 0x80000003 for a context without an action. */
TALMOR_API KxResult CinemaEvaluate(CineEval *context);
/* Channel reads: a context without a cache binds one; an item of another
** scene, a channel outside the item's or a failure give 0.0, 0, null. */
TALMOR_API double CineEvalChannel(CineEval *context, CineItem *item, int32_t channel);
TALMOR_API int32_t CineEvalChannelInt(CineEval *context, CineItem *item, int32_t channel);
TALMOR_API void *CineEvalChannelVal(CineEval *context, CineItem *item, int32_t channel);
TALMOR_API int32_t CineEvalIsAnimated(CineEval *context, CineItem *item, int32_t channel);
TALMOR_API int32_t PerformanceKillerCineEvalChannel(int32_t flag);
TALMOR_API void CineEvalRefireNotify(int32_t flag);
/* "cineeval" objects (flag 1: the object owns the context). */
TALMOR_API XObject CineEvalToExport(CineEval *context, int32_t flag);
TALMOR_API CineEval *CineEvalFromExport(XObject object);
TALMOR_API int32_t CineActionSearchAnimated(CineAction *action, CineItem *item, int32_t channel);

/* Bakes.  CineEvalBeginBake refuses a rate at or below 0 (0x80000003). */
TALMOR_API KxResult CineEvalBeginBake(CineEval *context, double rate);
TALMOR_API int32_t CineEvalBakeChannel(CineEval *context, CineItem *item, int32_t channel);
TALMOR_API KxResult CineEvalBakeTime(CineEval *context, double time);
TALMOR_API void CineEvalEndBake(CineEval *context);
TALMOR_API void CineChannelRemoveBake(CineItem *item, int32_t channel);
TALMOR_API int32_t CineChannelIsBaked(CineItem *item, int32_t channel);
TALMOR_API int32_t CineChannelBakeInfo(CineItem *item, int32_t channel, double *start, double *rate);
TALMOR_API CineItem *CinemaIterateBake(Cinema *scene, int32_t *channel, int32_t restart);
TALMOR_API void CineBakeDefineConversion(CineBakeConversion *hook);
TALMOR_API ExoType *CineChannelBakeType(CineItem *item, int32_t channel);
/* Sample arrays of a bake (value-array objects, one reference for the
** caller): a reader over the channel's bake, null without one; a writer
** over the item's own bake, made or emptied, null for a rate at or below
** 0.  Sample i stands for the time start + i / rate. */
TALMOR_API XObject CineChannelGetBake(CineItem *item, int32_t channel, double *start, double *rate);
TALMOR_API XObject CineChannelWriteBake(CineItem *item, int32_t channel, double start, double rate);
/* Detached bakes (a list of transfer records). */
TALMOR_API EList *CinemaExtractBake(Cinema *scene);
TALMOR_API void CinemaRestoreBake(Cinema *scene, EList *list);
TALMOR_API void CineBakeDestroy(EList *list);
/* The saved form of detached bakes in a record store (recstore.h): save
** raises 0x84000001 for a bake already in the store, load for a malformed
** record (an unknown type name among them); store failures are raised. */
TALMOR_API void CineBakeSave(EList *list, XObject store);
TALMOR_API EList *CineBakeLoad(XObject store);

/* Calls back (data, item, channel) for every animated channel of the
** context's scene in its action. */
TALMOR_API void CineEvalEnumAnimated(CineEval *context, CineEvalAnimatedFunc callback, void *data);

/* Bakes the outputs of the context's simulating instances while the
** simulation steps from start to end (bake mode 2). */
TALMOR_API void CineEvalBakeSimulation(CineEval *context, double start, double end);
TALMOR_API void CineEvalSetFakeTime(CineEval *context, double time);
/* The sub-steps of one simulated frame at rate for the smallest preferred
** step (0 or less: none); *step receives their length. */
TALMOR_API int32_t Eval_SimSubSteps(double rate, double preferred, double *step);

/* Stand-alone evaluators: trial values set on input channels run only the
** modifiers between them and the outputs, over values of the evaluator's
** own (the scene's caches are not touched).  Each thread has its own stack
** of frames: threads may set inputs and read outputs of one initialised
** evaluator at once; creating, adding channels and EvaluatorInit must not
** run concurrently with that.  Failures are raised. */
typedef struct Evaluator Evaluator;
typedef struct EvaluatorMarker EvaluatorMarker;
struct CineAttrSource; /* CineModAttrs, below */
#define EVALUATOR_INPUT  0
#define EVALUATOR_OUTPUT 1
TALMOR_API Evaluator *EvaluatorCreate(Cinema *scene);
TALMOR_API int32_t EvaluatorAddChannel(Evaluator *evaluator, CineItem *item, int32_t channel,
                                       int32_t kind);
TALMOR_API void EvaluatorReset(Evaluator *evaluator);
TALMOR_API void EvaluatorDestroy(Evaluator *evaluator);
TALMOR_API EvaluatorMarker *EvaluatorGetMarker(struct CineAttrSource *attrs);
TALMOR_API void EvaluatorMarkerDestroy(EvaluatorMarker *marker);
TALMOR_API KxResult EvaluatorInit(Evaluator *evaluator, CineEval *eval, EvaluatorMarker *marker);
TALMOR_API void EvaluatorSetInput(Evaluator *evaluator, int32_t index, const void *value);
TALMOR_API double EvaluatorGetOutput(Evaluator *evaluator, int32_t index);
TALMOR_API XObject EvaluatorGetOutputObj(Evaluator *evaluator, int32_t index);
TALMOR_API void EvaluatorPush(Evaluator *evaluator);
TALMOR_API void EvaluatorPop(Evaluator *evaluator);
TALMOR_API int32_t EvaluatorPopSafe(Evaluator *evaluator);
TALMOR_API void EvaluatorSetStale(Evaluator *evaluator, int32_t flag);
TALMOR_API int32_t EvaluatorIsStale(Evaluator *evaluator);

/* ---- Evaluation modifiers ------------------------------------------------------------------
**
** A modifier computes item channels from other channels.  Its code gives
** CineMod2Define a table of plain callbacks; every scene then gets one
** instance per matching item, ordered so that each instance runs after the
** instances writing the channels it reads.  Callbacks run inside
** checkpoint frames the evaluation core opens: a raise ends the callback
** and the core reports its code.
*/
typedef struct CineModInst CineMod;
/* The evaluation object of an instance being allocated, and the attributes
** object an evaluate callback reads and writes through. */
typedef struct CineModEvalObj CineModEvalObj;
typedef struct CineAttrSource CineModAttrs;

typedef struct CineMod2Callbacks {
  /* 0: non-zero when the item gets an instance (null: every item). */
  int32_t (*test)(void *userData, CineItem *item);
  /* 1: declares inputs and outputs on eval; returns the instance data. */
  void *(*alloc)(void *userData, CineModEvalObj *eval, CineItem *item, XObject itemObject);
  /* 2: reads inputs and writes outputs through attrs. */
  void (*evaluate)(void *userData, void *instance, CineModAttrs *attrs, void *node);
  /* 3: 0 drops the instance at the next validation (null: kept). */
  int32_t (*stillValid)(void *userData, void *instance, CineItem *item, void *node);
  /* 4: the instance's last call. */
  void (*freeInstance)(void *userData, void *instance);
  /* 5: non-zero when a change of the input makes the outputs stale. */
  int32_t (*inputChanged)(void *userData, void *instance, CineItem *item, int32_t channel);
  /* 6, 7: requirements: inputs whose writers on the returned item run first. */
  int32_t (*requirementCount)(void *userData, void *instance, void *node);
  CineItem *(*requirement)(void *userData, void *instance, int32_t index, int32_t *attribute);
  /* 8: the data the core kept for the instance in one cache is dropped. */
  void (*releaseCacheData)(void *userData, void *instance, void *cacheData);
  /* 9: an input got a new value in a cache holding data of the instance. */
  void (*inputRecomputed)(void *userData, void *instance, CineItem *item, int32_t channel,
                          int32_t code);
  void (*reserved10)(void);
  void (*reserved11)(void);
} CineMod2Callbacks;

/* Channel flags of CineEval2AddChannel. */
#define CINE_MODCHAN_INPUT     1
#define CINE_MODCHAN_OUTPUT    2
#define CINE_MODCHAN_ALTERNATE 4
#define CINE_MODCHAN_FLAGGED   8

TALMOR_API void CineMod2Define(const char *name, const char *typeList, const char *graphList,
                               const CineMod2Callbacks *callbacks, void *userData,
                               int32_t reserved);
TALMOR_API void CineMod2DefineRequired(const char *name, const char *typeName);
TALMOR_API void CineMod2DefineGUIDs(const char *name, const char *guidList);
TALMOR_API void CineMod2Reset(Cinema *scene, const char *name);
/* Marks the scene's record of the modifier invalid: the next validation
** re-checks its instances. */
TALMOR_API void CineMod2Invalidate(Cinema *scene, const char *name);

TALMOR_API int32_t CineEval2AddChannel(CineModEvalObj *eval, CineItem *item, int32_t channel,
                                       int32_t flags);
TALMOR_API int32_t CineEval2AddChannelName(CineModEvalObj *eval, CineItem *item,
                                           const char *name, int32_t flags);
TALMOR_API int32_t CineEval2AddTime(CineModEvalObj *eval);
TALMOR_API void CineEval2SelfBake(CineModEvalObj *eval, int32_t attribute);
TALMOR_API Cinema *CineEval2InterfaceContext(CineModEvalObj *eval);
TALMOR_API Cinema *CineEval2AttrContext(CineModAttrs *attrs);
TALMOR_API int32_t CineEval2IsSetup(CineModAttrs *attrs);
TALMOR_API double CineEval2AttrGetFloat(CineModAttrs *attrs, int32_t index);
TALMOR_API int32_t CineEval2AttrGetInt(CineModAttrs *attrs, int32_t index);
TALMOR_API void CineEval2AttrSetFloat(CineModAttrs *attrs, int32_t index, double value);
TALMOR_API void CineEval2AttrSetInt(CineModAttrs *attrs, int32_t index, int32_t value);
TALMOR_API void CineEval2AttrSetWrapResult(CineModAttrs *attrs, KxResult code);
TALMOR_API void *CineEval2AttrReadVal(CineModAttrs *attrs, int32_t index);
TALMOR_API void *CineEval2AttrWriteVal(CineModAttrs *attrs, int32_t index);
TALMOR_API void *CineEval2AttrWriteRawVal(CineModAttrs *attrs, int32_t index);
TALMOR_API void CineEval2SetAlternateTime(CineModEvalObj *eval, double time);
TALMOR_API void CineEval2SetAlternateSetup(CineModEvalObj *eval);
TALMOR_API void CineEval2ClearAlternate(CineModEvalObj *eval);

/* Validation, order and instance queries. */
TALMOR_API int32_t CinemaHasCycles(CineEval *context);
TALMOR_API CineMod *CinemaFirstModifier(Cinema *scene);
TALMOR_API CineMod *CineModNext(CineMod *instance);
TALMOR_API Cinema *CineModContext(CineMod *instance);
TALMOR_API const char *CineModName(CineMod *instance);
TALMOR_API const char *CineModType(CineMod *instance);
TALMOR_API CineItem *CineModMasterChannel(CineMod *instance, int32_t *number);
TALMOR_API int32_t CineModFlowThrough(CineMod *instance);
TALMOR_API CineMod *CineModLookup(Cinema *scene, const char *text);
TALMOR_API int32_t CineChannelModList(CineItem *item, int32_t channel, Ord *list);
TALMOR_API void CinemaClearModifierMarks(Cinema *scene);
TALMOR_API void CineItemMarkModifiers(CineItem *item);
TALMOR_API int32_t CineModIsMarked(CineMod *instance);
TALMOR_API void CineModSetEnable(CineMod *instance, int32_t enable);
TALMOR_API int32_t CineModGetHints(CineMod *instance, int32_t *order, int32_t *enabled);
TALMOR_API void CineModSetHints(Cinema *scene, const char *name, int32_t order, int32_t enabled);
TALMOR_API void CineModMoveAfter(CineMod *a, CineMod *b);

/* Raw channel reads (stored values only) and dependency queries. */
TALMOR_API double CineEvalRawChannel(CineEval *context, CineItem *item, int32_t channel);
TALMOR_API int32_t CineEvalRawChannelInt(CineEval *context, CineItem *item, int32_t channel);
TALMOR_API Env *CineEvalRawChannelEnv(CineEval *context, CineItem *item, int32_t channel);
TALMOR_API void *CineEvalRawChannelVal(CineEval *context, CineItem *item, int32_t channel);
TALMOR_API int32_t CineChannelOutput(CineItem *item, int32_t channel);
TALMOR_API int32_t CineChannelIsModified(CineItem *item, int32_t channel);
TALMOR_API int32_t CineChannelIsDriven(CineItem *a, int32_t channelA, CineItem *b, int32_t channelB);
TALMOR_API int32_t CineChannelAffectSetup(CineItem *item, int32_t channel);

TALMOR_END_DECLS

#endif
