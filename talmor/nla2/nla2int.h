/*
** Private records of the action clip unit (nla2).
*/
#ifndef TALMOR_NLA2INT_H
#define TALMOR_NLA2INT_H

#include <stdint.h>

#include <brevik/ord.h>

#include "talmor/eval.h"
#include "talmor/item.h"
#include "talmor/nla2.h"

/* Type code of "actionclip"; "actionpose" gets its code at definition. */
#define NLA2_TYPE_CLIP 16
/* Item types the claims look at. */
#define NLA2_TYPE_XFRMCORE 24
/* The undo state bit of a system that refuses changes (undoing). */
#define NLA2_UNDO_REFUSED 0x200
/* The widest time range: the start and end a range search begins from. */
#define NLA2_TIME_FAR 33600000.0

/* The local data of the "actionclip" package. */
typedef struct ActionClipLocal {
  CineItem *clip;
  CineAction *action;
} ActionClipLocal;

/* One driver channel of a driven clip. */
typedef struct DriverEntry {
  int32_t channel;   /* the driver's channel index on the clip */
  int32_t attribute; /* its input attribute */
  int32_t linked;    /* driven by a channel link */
} DriverEntry;

/* A driven clip of a group's driven-action instance. */
typedef struct DrivenClip {
  CineItem *clip;
  int32_t stateAttribute; /* input attribute of "state" */
  Ord drivers;            /* DriverEntry * */
  double start, end;      /* the clip's animation range */
} DrivenClip;

/* An output channel of the instance. */
typedef struct DrivenChannel {
  CineItem *item;
  int32_t channel;
  int32_t attribute; /* output attribute */
} DrivenChannel;

/* The "$actionDrivenMOD" instance of one actor group. */
typedef struct DrivenActionsInstance {
  CineItem *group;
  CineModEvalObj *eval;
  int32_t timeAttribute;
  Ord clips;    /* DrivenClip *, in group member order */
  Ord channels; /* DrivenChannel *, sorted by item ident, then channel */
  int32_t valueCount;
  int32_t counter;
} DrivenActionsInstance;

/* The unit's state. */
typedef struct NLA2Globals {
  int32_t starts;
  CinePackage *clipPackage; /* "actionclip" */
  int32_t poseType;         /* the code of "actionpose" */
  int32_t batchDepth;
  Ord pendingRenames; /* clip items */
  int32_t refire;
} NLA2Globals;

extern NLA2Globals gNLA2;

/* 1 for an item of type 16 or a sub-type; ExactClip for type 16 alone. */
int32_t NLA2_IsClip(CineItem *item);
int32_t NLA2_IsExactClip(CineItem *item);
/* The clip's local data, or null (not a clip, or the unit never started). */
ActionClipLocal *NLA2_Local(CineItem *clip);
/* Non-zero while the undo system refuses changes. */
int32_t NLA2_Refused(void);
/* The clip's unique name becomes its action's name and its 'ACPA' tag. */
void NLA2_SyncName(ActionClipLocal *local);
/* The listeners of a clip: attach / detach on the scene and action ports. */
void NLA2_AttachListeners(ActionClipLocal *local);
void NLA2_DetachListeners(ActionClipLocal *local);
/* The "actionclip" package's item callback. */
KxResult NLA2_ClipEvent(CineItem *item, void *local, int32_t code, void *argument);
/* The object type "actionclip" with the clip interface (once while the object model lives).
   Raises. */
void NLA2_DefineClipObject(void);
/* The "actionclip" package's answer to the clip interface: a new "actionclip" object. */
XObject NLA2_ClipQuery(CineItem *item, void *data, const GUID *iid);
/* The "$actionDrivenMOD" callback table. */
extern const CineMod2Callbacks gDrivenCallbacks;
/* The animation range of an action (the clip range rules); end minus start. */
double NLA2_ActionRange(CineAction *action, double *start, double *end);

#endif
