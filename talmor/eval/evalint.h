/*
** The records of the eval unit: a scene's action data, actions with their
** value tables, layers and ports, stored values (ActValue), the action
** event record, scene-reference links and the undo steps of the store.
**
** The evaluation block, contexts, caches and trackers are least forms (not
** yet complete: the channel-evaluation issue extends them in place).
*/
#ifndef TALMOR_EVALINT_H
#define TALMOR_EVALINT_H

#include <stdint.h>

#include <brevik/elist.h>
#include <brevik/exotype.h>
#include <brevik/hash.h>
#include <brevik/ord.h>
#include <brevik/port.h>
#include <brevik/xtra.h>

#include "talmor/eval.h"
#include "talmor/grad.h"

#include <brevik/undo.h>

#define EVAL_UNIT "eval"

/* The whole time line of action events. */
#define ACT_TIME_ALL 33600000.0

/* ---- Stored values ------------------------------------------------------------------------- */

/* Value flags: the high byte of the channel word (eval.h's ACT_VALUE_*). */
#define ACTV_INT      ((uint32_t)ACT_VALUE_INT)
#define ACTV_FLOAT    ((uint32_t)ACT_VALUE_FLOAT)
#define ACTV_GRAD     ((uint32_t)ACT_VALUE_GRADIENT)
#define ACTV_CUSTOM   ((uint32_t)ACT_VALUE_CUSTOM)
#define ACTV_ANIMATED ((uint32_t)ACT_VALUE_ANIMATED)
#define ACTV_INACTIVE ((uint32_t)ACT_VALUE_INACTIVE)
#define ACTV_KINDS    0x0Fu

#define ACTV_CHANNEL_MASK 0x00FFFFFFu

typedef union ActPayload {
  double d;
  int32_t i;
  Env *env;
  Grad *grad;
  void *custom;
  uint64_t bits;
} ActPayload;

struct ActValue {
  ActValue *next;        /* chain link of the value table */
  CineItem *item;
  uint32_t word;         /* low 24 bits channel, high 8 bits flags */
  ExoType *type;         /* custom values: the channel's storage type */
  ActPayload v;
};

static inline int32_t ActValue_Channel(const ActValue *v) { return (int32_t)(v->word & ACTV_CHANNEL_MASK); }
static inline uint32_t ActValue_Flags(const ActValue *v) { return v->word >> 24; }
static inline void ActValue_SetFlags(ActValue *v, uint32_t flags) {
  v->word = (v->word & ACTV_CHANNEL_MASK) | (flags << 24);
}

/* ---- Actions ------------------------------------------------------------------------------- */

/* Layer flags (eval.h's ACT_LAYER_*). */
#define ACTL_LAYER  ((uint32_t)ACT_LAYER_IS)
#define ACTL_ACTIVE ((uint32_t)ACT_LAYER_ACTIVE)
#define ACTL_LOCKED ((uint32_t)ACT_LAYER_LOCKED)
#define ACTL_MUTED  ((uint32_t)ACT_LAYER_MUTED)
#define ACTL_SOLOED ((uint32_t)ACT_LAYER_SOLOED)

struct CineAction {
  ENode node;             /* in the scene's action list (new actions at its head) */
  void *xtra;             /* the third field: slot array of the "ACTI" container */
  CineActionData *data;
  char *name;             /* owned, null when unnamed */
  double time;            /* stored time */
  int32_t type;           /* 0 setup, 1 scene (layers and masks too), 9 edit */
  int32_t baseType;       /* governing default type, set by the stack rebuild */
  int32_t layersEnabled;
  Ord layers;             /* CineAction *, index 0 the top layer */
  uint8_t layerFlags;
  uint8_t layerType;      /* 0 additive, 1 override */
  CineAction *owner;      /* a layer's owner */
  CineAction *mask;       /* an override layer's mask action */
  Ord parents;            /* CineAction *, in priority order */
  Ord children;           /* derived, sorted by address */
  Hash *values;           /* ActValue * keyed by (item, channel) */
  Port *valuePort;        /* envelopes and gradients report on it */
  Port *port;             /* the action port */
  Ord dependents;         /* cached evaluation entries reading this action */
  uint32_t inList;        /* in the scene's action list */
};

/* A link of a scene reference to the referencing scene's default action of
** one type. */
typedef struct ActionXRefLink {
  CineActionData *data;
  CineXRef *xref;
  CineAction *action;     /* the referencing scene's default action */
  CineAction *target;     /* the referenced scene's default action listened to */
  uint32_t linked;        /* in the action data's links (which then own it) */
} ActionXRefLink;

/* The evaluation block (least form, not yet complete). */
typedef struct CineEvalBlock {
  Cinema *scene;
  EList contexts;
} CineEvalBlock;

struct CineActionData {
  Cinema *scene;
  HyGraph *sourceGraph;
  EList actions;
  Ord xrefLinks;          /* ActionXRefLink * */
  XConGroup *group;       /* the scene's group of "ACTI" */
  Ord stack;              /* the action stack */
  CineAction *edit;
  CineAction *scene1;
  CineAction *setup;
  CineEvalBlock *block;
};

/* The data of every action event and of scene events 0x8002 and 0x8003. */
struct CineActionEvent {
  CineAction *action;
  CineItem *item;
  int32_t channel;
  int32_t code;
  double first;
  double last;
};

struct ChannelTracker {
  ChannelTrackerFunc callback;
  void *data;
  Cinema *scene;
  uint32_t generation;
};

struct CineEval {
  Cinema *scene;
  CineAction *action;
  double time;
  int32_t kind;
};

/* ---- Process-wide state -------------------------------------------------------------------- */

typedef struct EvalSys {
  int32_t starts;
  XCon *actionCon;        /* "ACTI" */
  XCon *modCon;           /* "MOD2" */
  XCon *chanCon;          /* "eCha" */
  Port *modifierList;     /* "modifier.list" */
  const GUID *listenerIID;
} EvalSys;

extern EvalSys gEval;

/* ---- Shared between the sources of the unit ---------------------------------------------------- */

/* The undo-toggling steps: forward with a non-zero code, back with 0. */
static inline int32_t Act_Toggle(int32_t code) {
  UndoNewCode(code ? 0 : 1);
  return code != 0;
}

void Act_FailedCheck(int32_t line, const char *what, const char *where);

/* action.cpp */
CineAction *Act_New(Cinema *scene, CineAction *parent);
void Act_Destroy(CineAction *action);
void Act_FreeDeep(CineAction *action);
void Act_RebuildScene(Cinema *scene);
void Act_AnnounceType(CineAction *action);
int32_t Act_InScene(CineAction *action, Cinema *scene);
void Act_NameFrom(CineAction *action, const char *name);

/* actvalue.cpp */
uint32_t Act_Hash(const CineItem *item, int32_t channel);
ActValue *Act_TableFind(const CineAction *action, const CineItem *item, int32_t channel,
                        uint32_t flags);
ActValue *Act_StackFind(CineAction *action, CineItem *item, int32_t channel, uint32_t flags,
                        CineAction **holder);
void Act_FreeValue(ActValue *value);
void Act_FreePayload(ActValue *value);
void Act_RemoveRecord(CineAction *action, ActValue *value);
ActValue *Act_CopyRecord(const ActValue *from, CineAction *to, CineItem *item, int32_t channel);
void Act_AddRecordStep(CineAction *action, ActValue *value);
void Act_RemoveList(CineAction *action, Ord *records, int32_t all);
void Act_RemoveChannelDeep(CineAction *action, CineItem *item, int32_t channel);

/* actevent.cpp */
void Act_Send(CineAction *action, CineItem *item, int32_t channel, int32_t code, double first,
              double last, int32_t users);
void Act_SendAll(CineAction *action, CineItem *item, int32_t channel, int32_t code);
void Act_AnnounceValues(CineAction *action, int32_t code);
void Act_AnnounceFrom(CineAction *sender, CineAction *action, int32_t code);
void Act_CollectPairs(CineAction *action, Ord *pairs);
void Act_SendPairs(CineAction *action, const Ord *pairs, int32_t code);
void Act_QueueEvent(CineAction *action, CineItem *item, int32_t channel, int32_t code);
void Act_QueueValues(CineAction *action);
void Act_ValuePortListener(void *key, void *clientData, uint32_t event, uint64_t data);
void Act_PortTranslator(Port *port);

/* actlayer.cpp */
void Act_LayerEvent(CineAction *owner);

/* evalblock.cpp (least forms) */
CineEvalBlock *CineEvalBlockCreate(Cinema *scene);
void CineEvalBlockDestroy(CineEvalBlock *block);
void CineEvalPurgeChannel(CineActionData *data, CineItem *item, int32_t channel);
void CineEvalCopyBakes(CineItem *to, CineItem *from);
void Eval_DefineObjects(int32_t fresh);

#endif
