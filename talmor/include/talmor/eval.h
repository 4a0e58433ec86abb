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

/* Extra data per modifier instance of the scene ("MOD2" slots): null for a
** scene without evaluation.  init(value, instance) runs for the value of
** every instance there is (later ones read zero-filled values);
** free(value, data) for every value freed. */
TALMOR_API Xtra *CineModAllocXtra(Cinema *scene, int32_t size);
TALMOR_API Xtra *CineModAllocXtraF(Cinema *scene, int32_t size,
                                   void (*init)(void *value, CineMod *instance),
                                   void (*free)(void *value, void *data));

/* Raw channel reads (stored values only) and dependency queries. */
TALMOR_API double CineEvalRawChannel(CineEval *context, CineItem *item, int32_t channel);
TALMOR_API int32_t CineEvalRawChannelInt(CineEval *context, CineItem *item, int32_t channel);
TALMOR_API Env *CineEvalRawChannelEnv(CineEval *context, CineItem *item, int32_t channel);
TALMOR_API void *CineEvalRawChannelVal(CineEval *context, CineItem *item, int32_t channel);
TALMOR_API int32_t CineChannelOutput(CineItem *item, int32_t channel);
TALMOR_API int32_t CineChannelIsModified(CineItem *item, int32_t channel);
TALMOR_API int32_t CineChannelIsDriven(CineItem *a, int32_t channelA, CineItem *b, int32_t channelB);
TALMOR_API int32_t CineChannelAffectSetup(CineItem *item, int32_t channel);
/* The same measured on what the instances really read in the context's
** cache (the channel evaluated first); -1 also while not validated. */
TALMOR_API int32_t CineEvalChannelOutput(CineEval *context, CineItem *item, int32_t channel);
TALMOR_API int32_t CineEvalChannelAffectSetup(CineEval *context, CineItem *item, int32_t channel);
/* The server name of the channel's last writer (null without one, in flux
** or not validated); *value: the value that writer received, or null. */
TALMOR_API const char *CineEvalLastModifier(CineEval *context, CineItem *item, int32_t channel,
                                            void **value);
/* Simulation: a fake (live, nothing recorded) simulation from the
** context's time at rate, and one frame's advance: 1, or 0 once a real
** simulation reached its end.  Failures pass to the caller's checkpoint. */
TALMOR_API void CineEvalFakeSimulation(CineEval *context, double rate);
TALMOR_API int32_t CineEvalAdvanceSimulation(CineEval *context, int32_t advance);
/* Evaluation-preparation objects ("eval.prep", IKxEvaluation, one reference
** for the caller): channels are declared as inputs and read through a new
** "cineeval" object of the context, or an "action.rw" object of the action
** at time; reset frees the declarations. */
TALMOR_API XObject CineEvalGeneratePrepObject(CineEval *context);
TALMOR_API XObject CineEvalGeneratePrepObjectAction(CineAction *action, double time);
TALMOR_API void CineEvalResetPrepObject(XObject object);
/* Stores the object reference into output index (the "objref" value type). */
TALMOR_API void CineEval2AttrWriteObjRef(CineModAttrs *attrs, int32_t index, XObject object);

/* ---- Evaluation objects for plug-ins --------------------------------------------------------
**
** Component objects over actions, contexts, caches and modifier instances,
** for code that reaches evaluation only through method tables.  Slots are
** counted after query, add reference and release; a method answers a
** KxResult unless its type says otherwise, 0x80000001 when it is not
** implemented, and a failure raised inside it as its code.  Item arguments
** are the items' objects (CineItemAsXObject).
**
**   "action.rw"   channel read and write over {action, time}
**   "cineeval"    channel read over a context (CineEvalToExport); once the
**                 context is destroyed every method answers 0x80000003
**   "eval.cache"  channel write into a value cache (CineEvalGetDriver)
**   "mod.eval"    evaluation and Attributes interfaces of a modifier
**                 instance (CineModEvalToExport, CineModAttrsToExport)
**   "eval.prep"   a read-only stand-in for "mod.eval" over a context
*/
#define CINE_CHANREAD_IID_TEXT  "D5A8C4FD-151C-4D8B-97E1-6E1B4087886B"
#define CINE_CHANWRITE_IID_TEXT "91BFE3B8-16C6-4195-BFE5-3F0E3C0C5C57"
#define CINE_EVALUATION_IID_TEXT "FB552E5F-746E-4D74-885C-40A931B82B84"

/* Channel read interface. */
#define CHANREAD_SLOT_VALUE    3  /* (item, channel, XObject *out) */
#define CHANREAD_SLOT_INT      4  /* (item, channel, int32_t *out) */
#define CHANREAD_SLOT_FLOAT    5  /* (item, channel, double *out) */
#define CHANREAD_SLOT_RAW      6  /* (item, channel, void **out) */
#define CHANREAD_SLOT_ENV      7  /* (item, channel, XObject *out) */
#define CHANREAD_SLOT_TIME     8  /* () -> double */
#define CHANREAD_SLOT_ANIMATED 9  /* (item, channel) -> 1 or 0 */
#define CHANREAD_SLOT_NOTBAKED 10 /* (item, channel) -> 1 or 0 */
#define CHANREAD_SLOT_BAKE     11 /* (item, channel, double *start, double *rate, XObject *out) */
#define CHANREAD_SLOT_SETTIME  12 /* (double time) */
#define CHANREAD_SLOT_KIND     13 /* (item, channel, int32_t *out): EXO_STORE_* */
#define CHANREAD_SLOT_TYPENAME 14 /* (item, channel, const char **out) */
#define CHANREAD_SLOT_ENCODED  15 /* (item, channel, char *buffer, int32_t length) */
#define CHANREAD_SLOT_TOTAL    16

typedef KxResult (*ChanReadObjFunc)(XObject self, XObject item, int32_t channel, XObject *out);
typedef KxResult (*ChanReadIntFunc)(XObject self, XObject item, int32_t channel, int32_t *out);
typedef KxResult (*ChanReadFloatFunc)(XObject self, XObject item, int32_t channel, double *out);
typedef KxResult (*ChanReadRawFunc)(XObject self, XObject item, int32_t channel, void **out);
typedef double (*ChanTimeFunc)(XObject self);
typedef int32_t (*ChanQueryFunc)(XObject self, XObject item, int32_t channel);
typedef KxResult (*ChanReadBakeFunc)(XObject self, XObject item, int32_t channel, double *start,
                                     double *rate, XObject *out);
typedef KxResult (*ChanSetTimeFunc)(XObject self, double time);
typedef KxResult (*ChanTypeNameFunc)(XObject self, XObject item, int32_t channel,
                                     const char **out);
typedef KxResult (*ChanReadTextFunc)(XObject self, XObject item, int32_t channel, char *buffer,
                                     int32_t length);

/* Channel write interface ("action.rw" and "eval.cache"). */
#define CHANWRITE_SLOT_VALUE    3  /* (item, channel, XObject *out): a writable value object */
#define CHANWRITE_SLOT_INT      4  /* (item, channel, int32_t value) */
#define CHANWRITE_SLOT_FLOAT    5  /* (item, channel, double value) */
#define CHANWRITE_SLOT_RAW      6  /* (item, channel, const void *): text ("action.rw"), raw value ("eval.cache") */
#define CHANWRITE_SLOT_ENV      7  /* (item, channel, XObject *out) */
#define CHANWRITE_SLOT_INTKEY   8  /* (item, channel, int32_t value, int32_t always key) */
#define CHANWRITE_SLOT_FLOATKEY 9  /* (item, channel, double value, int32_t always key) */
#define CHANWRITE_SLOT_STATE    10 /* (item, channel, int32_t state) */
#define CHANWRITE_SLOT_BAKE     11 /* (item, channel, double start, double rate, XObject *out) */
#define CHANWRITE_SLOT_KIND     12 /* as CHANREAD_SLOT_KIND */
#define CHANWRITE_SLOT_TYPENAME 13 /* as CHANREAD_SLOT_TYPENAME */
#define CHANWRITE_SLOT_ENCODED  14 /* (item, channel, const char *text) */
#define CHANWRITE_SLOT_ENCKEY   15 /* (item, channel, const char *text) */
#define CHANWRITE_SLOT_TOTAL    16

typedef KxResult (*ChanWriteIntFunc)(XObject self, XObject item, int32_t channel, int32_t value);
typedef KxResult (*ChanWriteFloatFunc)(XObject self, XObject item, int32_t channel, double value);
typedef KxResult (*ChanWriteRawFunc)(XObject self, XObject item, int32_t channel,
                                     const void *value);
typedef KxResult (*ChanWriteIntKeyFunc)(XObject self, XObject item, int32_t channel, int32_t value,
                                        int32_t always);
typedef KxResult (*ChanWriteFloatKeyFunc)(XObject self, XObject item, int32_t channel,
                                          double value, int32_t always);
typedef KxResult (*ChanWriteBakeFunc)(XObject self, XObject item, int32_t channel, double start,
                                      double rate, XObject *out);
typedef KxResult (*ChanWriteTextFunc)(XObject self, XObject item, int32_t channel,
                                      const char *text);

/* Slots 3 to 9 of a modifier node (the object a plug-in modifier's
** allocation makes), as the modifier instances call them: evaluate, still
** valid (1: rebuild), input changed (1: no effect on the outputs), notify,
** link count, link, free cached data. */
typedef KxResult (*NodeEvaluateFunc)(XObject self);
typedef int32_t (*NodeTestFunc)(XObject self, XObject item, int32_t number);
typedef KxResult (*NodeChangedFunc)(XObject self, XObject item, int32_t channel);
typedef KxResult (*NodeNotifyFunc)(XObject self, XObject item, int32_t channel, int32_t code);
typedef int32_t (*NodeLinkCountFunc)(XObject self);
typedef KxResult (*NodeLinkFunc)(XObject self, int32_t index, int32_t *attribute, XObject *item);
typedef KxResult (*NodeFreeDataFunc)(XObject self, void *data);

/* Evaluation interface ("mod.eval", "eval.prep"). */
#define EVALUATION_SLOT_ADDCHANNEL 3  /* (item, channel, flags, int32_t *index) */
#define EVALUATION_SLOT_ADDNAME    4  /* (item, name, flags, int32_t *index) */
#define EVALUATION_SLOT_ADDTIME    5  /* (int32_t *index) */
#define EVALUATION_SLOT_ALTTIME    6  /* (double time) */
#define EVALUATION_SLOT_ALTERNATE  7  /* (XObject *out): an "eval.cache" object */
#define EVALUATION_SLOT_CLEARALT   8  /* () */
#define EVALUATION_SLOT_SETDATA    9  /* (void *data) */
#define EVALUATION_SLOT_GETDATA    10 /* () -> void * */
#define EVALUATION_SLOT_ALTSETUP   11 /* () */
#define EVALUATION_SLOT_BAKESAMPLE 12 /* (attribute, offset, double *fraction, XObject *out) */
#define EVALUATION_SLOT_TIMESTEP   13 /* () -> double */
#define EVALUATION_SLOT_SIMSTATE   14 /* (int32_t *out) */
#define EVALUATION_SLOT_SIMRANGE   15 /* (double *start, double *end) */
#define EVALUATION_SLOT_TOTAL      16

typedef KxResult (*EvalAddChannelFunc)(XObject self, XObject item, int32_t channel, int32_t flags,
                                       int32_t *index);
typedef KxResult (*EvalAddNameFunc)(XObject self, XObject item, const char *name, int32_t flags,
                                    int32_t *index);
typedef KxResult (*EvalAddTimeFunc)(XObject self, int32_t *index);
typedef KxResult (*EvalAltTimeFunc)(XObject self, double time);
typedef KxResult (*EvalAlternateFunc)(XObject self, XObject *out);
typedef KxResult (*EvalPlainFunc)(XObject self);
typedef KxResult (*EvalSetDataFunc)(XObject self, void *data);
typedef void *(*EvalGetDataFunc)(XObject self);
typedef KxResult (*EvalBakeSampleFunc)(XObject self, int32_t attribute, int32_t offset,
                                       double *fraction, XObject *out);
typedef double (*EvalTimeStepFunc)(XObject self);
typedef KxResult (*EvalSimStateFunc)(XObject self, int32_t *out);
typedef KxResult (*EvalSimRangeFunc)(XObject self, double *start, double *end);

/* A new "eval.cache" object over the context's cache (bound first); one
** reference for the caller.  Failures pass to the caller's frame. */
TALMOR_API XObject CineEvalGetDriver(CineEval *context);
/* A new "eval.prep" object over a "cineeval" reader of the context (not
** owning it) at the context's time; CineEvalResetPrepObject empties its
** attributes. */
TALMOR_API XObject CineEvalGeneratePrepObject(CineEval *context);
TALMOR_API void CineEvalResetPrepObject(XObject object);
/* The "mod.eval" object of the instance behind an evaluation object or an
** attributes object: its evaluation interface and its Attributes interface
** (one reference for the caller; null for an attribute source that is not
** an instance).  Once the instance is destroyed, its objects answer
** 0x80000003. */
TALMOR_API XObject CineModEvalToExport(CineModEvalObj *eval);
TALMOR_API XObject CineModAttrsToExport(CineModAttrs *attrs);
/* The instance's private alternate (made on first use, as by
** CineEval2SetAlternateTime) as a new "eval.cache" object.  Raises
** 0x80000003 outside an evaluation. */
TALMOR_API XObject CineEval2SetAlternate(CineModEvalObj *eval);

TALMOR_END_DECLS

#endif
