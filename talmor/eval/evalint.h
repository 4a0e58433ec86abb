/*
** The records of the eval unit: a scene's action data, actions with their
** value tables, layers and ports, stored values (ActValue), the action
** event record, scene-reference links and the undo steps of the store;
** then the evaluation block, contexts, caches, modifier instances and
** channel trackers.
*/
#ifndef TALMOR_EVALINT_H
#define TALMOR_EVALINT_H

#include <stdint.h>

#include <atomic>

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

typedef struct CineEvalBlock CineEvalBlock;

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

/* A channel tracker (tracker.cpp), in its block's tracker list. */
struct ChannelTracker {
  ENode node;
  ChannelTrackerFunc callback;
  void *data;
  Cinema *scene;
  uint32_t generation;       /* from 1; 0 is never a generation */
  uint32_t validated;
  struct CineEvalBlock *block;
  Xtra *words;               /* "eCha" slot: each node's last walked generation */
  Xtra *named;               /* "eCha" slot on channels' own nodes: last generation named */
};


/* ---- Process-wide state -------------------------------------------------------------------- */

typedef struct EvalSys {
  int32_t starts;
  XCon *actionCon;        /* "ACTI" */
  XCon *modCon;           /* "MOD2" */
  XCon *chanCon;          /* "eCha" */
  Port *modifierList;     /* "modifier.list" */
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
/* Act_FreeValue in the shape of an armed clean-up. */
void Act_FreeValueArm(void *value);
void Act_FreePayload(ActValue *value);
/* Act_NearestInt: a float read as an integer: the nearest one, clamped to
   the integer's range (0 for not-a-number). */
int32_t Act_NearestInt(double d);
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

/* evalblock.cpp */
CineEvalBlock *CineEvalBlockCreate(Cinema *scene);
void CineEvalBlockDestroy(CineEvalBlock *block);
void CineEvalPurgeChannel(CineActionData *data, CineItem *item, int32_t channel);
void CineEvalCopyBakes(CineItem *to, CineItem *from);
void Eval_DefineObjects(int32_t fresh);

/* ---- Channel evaluation -------------------------------------------------------------------- */

#include <brevik/mt.h>

typedef struct CineModInst CineModInst;   /* modifier instances (modinst.cpp) */
typedef struct CineEvalCache CineEvalCache;
typedef struct CineEvalItem CineEvalItem;
typedef struct CineBakeConversion CineBakeConversion;

#define EVAL_STRIPES 37

/* Value flags: bit 0 valid, bits 1-2 the time-dependence state. */
#define EVV_VALID       0x01u
#define EVV_STATE_SHIFT 1
#define EVV_STATE_MASK  0x06u
#define EVV_CONSTANT    1u
#define EVV_VARYING     2u
#define EVV_ANIMATED    3u

/* One node's value in one cache, a block of the cache's value slot.  The
** flags are stored with release after the value and tested with acquire. */
typedef struct CineEvalValue {
  void *storage;             /* gradient and object channels: allocated once */
  ExoType *storageType;      /* the type that allocated storage */
  double d;
  int32_t i;
  uint16_t typeCode;
  std::atomic<uint8_t> flags;
} CineEvalValue;

/* One version of a channel's value.  The third field is the slot array of
** the "eCha" container. */
typedef struct CineEvalNode {
  struct CineEvalNode *link;
  CineEvalItem *record;      /* null for the time node */
  void *xtra;
  CineModInst *writer;       /* null for a base node */
  struct CineEvalNode *next; /* the next version of the channel */
  Ord readers;               /* CineModInst * */
  Ord partners;              /* CineModInst * */
  ExoType *type;             /* evaluation type */
  uint32_t channel;
  int32_t kind;              /* CINE_KIND_* of the channel */
  uint32_t listAt;           /* its slot in the block's nodes (Eval_NodeListAdd) */
} CineEvalNode;

/* An item's evaluation record: one current node per channel, sized to the
** item's channel count when made and resized only by scene-event
** reactions (main thread, nothing evaluating). */
struct CineEvalItem {
  ENode node;
  CineEvalBlock *block;
  CineItem *item;
  std::atomic<CineEvalNode *> *entries;
  uint32_t entryCount;
  Ord links;
};

struct CineEvalCache {
  ENode node;
  CineEvalBlock *block;
  CineAction *action;
  double time;
  double timeStep;
  Xtra *values;              /* "eCha" sub slot of the scene's group */
  Xtra *modData;             /* "MOD2" sub slot: each modifier instance's data in this cache */
  double simStart, simEnd;
  uint32_t special;
  uint32_t simState;
  int32_t users;
  int32_t age;
  uint32_t clean;
  uint32_t timeSet;
  int32_t kind;
  uint32_t actionGone;       /* its action left the scene: detached, never handed out again */
};

/* The caches of an action that leaves the scene let go of it: each is
** detached from the action's port, the unused ones are destroyed, and the
** others are destroyed when given back (main thread, nothing evaluating). */
void Eval_ForgetAction(CineEvalBlock *block, CineAction *action);

struct CineEval {
  ENode node;
  CineEvalBlock *block;
  CineAction *action;
  double time;
  uint32_t kind;
  CineEvalCache *cache;
  uint32_t simMode;
  uint32_t simPending;
  uint32_t fake;
  double rate;
  double simStart, simEnd;
  Ord simMods;
  Ord bakes;                 /* CineBakeRecord * being filled */
};

/* A "cineeval" export record: flag 1 when the object owns its context. */
typedef struct CineEvalExport {
  CineEval *context;
  int32_t flag;
  CineEvalBlock *block;
} CineEvalExport;

struct CineBakeConversion {
  const char *storageType;
  const char *bakeType;
  void (*convert)(void *sample, void *value);
  void (*interpolate)(void *value, void *a, void *b, double weight);
};

typedef struct CineBakeRecord {
  struct CineBakeRecord *link;
  CineItem *item;
  uint32_t channel;
  Ord samples;               /* values of the bake type */
  ExoType *type;             /* null for a self-baked marker */
  CineBakeConversion *conversion;
  double rate;
  double start;              /* sample 0's time minus half a period */
  CineEvalNode *source;      /* set while a context records into it */
} CineBakeRecord;
typedef CineBakeRecord CineChanBake;

typedef struct CineBakeTransfer {
  ENode node;
  char *uniqueName;
  char *ident;
  char *channelName;
  Ord samples;
  ExoType *type;
  double rate;
  double start;
} CineBakeTransfer;

struct CineEvalBlock {
  Cinema *scene;
  XObject sceneObject;
  HyGraph *sourceGraph;
  EList instances;
  EList itemRecords;
  EList contexts;
  EList caches;
  EList newInstances;
  CineEvalNode timeNode;
  Xtra *itemSlot;            /* each item's CineEvalItem */
  XConGroup *valueGroup;     /* the scene's group of "eCha" */
  XConGroup *modGroup;       /* the scene's group of "MOD2" (its items: modifier instances) */
  Hash *bakes;               /* CineBakeRecord * */
  Ord parkedBakes;           /* bakes of removed items, back when the item is */
  HashCursor bakeCursor;
  CineBakeRecord *bakeLast;
  MTCriticalSection lock;
  MTCriticalSection stripes[EVAL_STRIPES];
  MTCriticalSection nodeLock; /* guards nodes (the "eCha" enumeration) */
  Ord nodes;                 /* every base and output node; null slots are removed ones */
  uint32_t deadNodes;        /* null slots in nodes */
  Ord exports;               /* CineEvalExport * */
  Ord changedTypes, changedGraphs;
  EList trackers;
  Ord pendingOutputs;
  int32_t validated, validating;
  struct CineModBlock *mods;  /* the modifier side of the block (modinst.cpp) */
  std::atomic<uint64_t> resolves;   /* values computed (for tests and tuning) */
  std::atomic<uint64_t> rereads;    /* animated values re-read by time steps */
  std::atomic<int32_t> computing;   /* debug builds: values being computed off the main thread */
  uint32_t partnerLinks;     /* instances entered in node partners by evaluator markers */
  Ord evaluators;            /* Evaluator *: the block's stand-alone evaluators */
};

/* Debug builds: edits (main thread) while other threads compute values
** panic; Eval_ComputeBegin counts a computation of the calling thread in
** the caller's frame. */
#ifndef NDEBUG
void Eval_CheckNoEvaluation(CineEvalBlock *block, const char *where);
void Eval_ComputeBegin(CineEvalBlock *block);
#define EVAL_CHECK_EDIT(block, where) Eval_CheckNoEvaluation((block), (where))
#define EVAL_COMPUTE_BEGIN(block) Eval_ComputeBegin(block)
#else
#define EVAL_CHECK_EDIT(block, where) ((void)0)
#define EVAL_COMPUTE_BEGIN(block) ((void)0)
#endif

/* evalcache.cpp */
CineEvalItem *CineEvalItemRecord(CineEvalBlock *block, CineItem *item, int32_t create);
CineEvalNode *CineEvalItemChannelNode(CineEvalItem *record, int32_t channel);
CineEvalNode *CineEvalFindChannelNode(CineEvalItem *record, int32_t channel);
void CineEvalValueInvalidate(CineEvalCache *cache, CineEvalNode *node, CineEvalValue *value,
                             int32_t full);
void CineEvalNodeInvalidateAll(CineEvalBlock *block, CineEvalNode *node);
void CineEvalChannelInvalidate(CineEvalCache *cache, CineItem *item, int32_t channel);
void CineEvalCacheSetAction(CineEvalCache *cache, CineAction *action);
void CineEvalCacheSetTime(CineEvalCache *cache, double time);
CineEvalValue *CineEvalComputeNode(CineEvalCache *cache, CineEvalNode *node);
CineEvalNode *CineEvalCacheChannelValue(CineEvalCache *cache, CineItem *item, int32_t channel);
void Eval_DestroyCache(CineEvalCache *cache);
void Eval_FreeItemRecord(CineEvalBlock *block, CineEvalItem *record);
void Eval_DropEntriesFrom(CineEvalBlock *block, CineItem *item, int32_t first);
void Eval_DropChannel(CineEvalBlock *block, CineEvalItem *record, int32_t channel);
void Eval_ChanEnum(void *groupKey, XConItemFunc callback);
TALMOR_API void Eval_NodeListAdd(CineEvalBlock *block, CineEvalNode *node);
TALMOR_API void Eval_NodeListRemove(CineEvalBlock *block, CineEvalNode *node);
void Eval_FreeValue(void *value, void *data);
/* The value's storage for an object or gradient node, made once. */
void Eval_EnsureStorage(CineEvalValue *v, CineEvalNode *node);
void Eval_ExportInstance(void *data, int32_t first);
CineEvalBlock *CineEvalBlockOf(Cinema *scene);
uint32_t Eval_Stripe(const void *record, uint32_t channel);

/* bake.cpp */
CineBakeRecord *Eval_FindBake(CineEvalBlock *block, CineItem *item, uint32_t channel);
CineBakeRecord *Eval_FindBakeRef(CineItem *item, uint32_t channel);
int32_t Eval_ReadBake(CineEvalCache *cache, CineEvalNode *node, CineBakeRecord *bake,
                      CineEvalValue *value);
int32_t Eval_BakeSpan(const CineBakeRecord *bake, double t, void **a, void **b, double *weight);
void *Eval_ValuePointer(const CineEvalNode *node, CineEvalValue *value);
void Eval_FreeBake(CineBakeRecord *bake);
void Eval_ParkItemBakes(CineEvalBlock *block, CineItem *item);
void Eval_UnparkItemBakes(CineEvalBlock *block, CineItem *item);
void Eval_FreeAllBakes(CineEvalBlock *block);
typedef void (*EvalBakeVisit)(void *data, CineItem *item, uint32_t channel);
void Eval_VisitBakes(Cinema *scene, EvalBakeVisit visit, void *data);
uint32_t Eval_BakeHash(const void *entry);
void Eval_CopyBake(CineEvalBlock *block, CineItem *item, uint32_t channel, CineBakeRecord *from);
CineBakeRecord *Eval_RecordSample(CineEval *context, CineBakeRecord *bake, double time);
XCOMMethod *Eval_BakeArrayTable(int32_t writer);

/* ---- Modifiers ----------------------------------------------------------------------------- */

#include <brevik/plug.h>

typedef struct CineModSortEntry CineModSortEntry;

/* A definition: one per CineMod2Define, kept until shut-down. */
typedef struct CineMod2 {
  ENode node;
  const CineMod2Callbacks *callbacks;  /* the caller's table, not copied */
  void *userData;
  char *typeName;            /* first word of the type list, null without one */
  char *name;
  char *typeList;
} CineMod2;

/* A block's record of one modifier server. */
typedef struct CineModServer {
  ENode node;
  CineMod2 *def;
  int32_t valid;
  Ord instances;             /* CineModInst *, creation order */
  int32_t noChangeTest;      /* slot 5 missing: every input change invalidates */
  int32_t noNotify;          /* slot 9 missing: input recomputations are not told */
  int32_t wantsNotify;       /* an instance kept data in a cache */
  Ord guids;                 /* const GUID *: "modifier.guidList", read once */
  /* A plug-in server (not a CineMod2 definition): its server object
  ** (IKxEvalModifier, one reference) scans and allocates; def is then a
  ** record of the block's own whose callbacks call the node objects. */
  Server *host;
  XObject object;
} CineModServer;

/* An ordering hint, by instance name (also owned while pending). */
typedef struct CineModState {
  ENode node;
  CineModInst *instance;     /* null while pending */
  char *name;
  uint32_t number;           /* position among ordered records, from 1 */
  uint32_t flags;            /* MODHINT_* */
} CineModState;
typedef CineModState CineModHint;
#define MODHINT_ENABLED 1u
#define MODHINT_ORDERED 2u

typedef struct CineAttrSource CineAttrSource;

/* The operations of an attribute source: a modifier instance or an
** evaluator step. */
typedef struct CineAttrOps {
  double (*getFloat)(CineAttrSource *source, int32_t index);
  int32_t (*getInt)(CineAttrSource *source, int32_t index);
  void *(*readVal)(CineAttrSource *source, int32_t index);
  void *(*writeVal)(CineAttrSource *source, int32_t index);
  void *(*writeRawVal)(CineAttrSource *source, int32_t index);
  void (*setFloat)(CineAttrSource *source, int32_t index, double value);
  void (*setInt)(CineAttrSource *source, int32_t index, int32_t value);
  int32_t isInstance;
} CineAttrOps;

struct CineAttrSource {
  const CineAttrOps *ops;
  KxResult result;           /* of the last evaluation */
  CineEvalBlock *block;
};

/* One attribute: an input node, an output node, or both. */
typedef struct CineModAttr {
  CineItem *item;            /* null for the time input */
  int32_t channel;
  uint32_t flags;            /* CINE_MODCHAN_* */
  CineEvalNode *input;       /* the value read (null without input) */
  CineEvalNode *output;      /* the node written (null without output) */
} CineModAttr;

/* The instance's data in one cache: its inputs as last read. */
typedef struct CineModCacheRec {
  CineEvalCache *cache;
  void *data;                /* kept for the modifier (released by slot 8) */
  double *inputs;            /* one per attribute */
  int32_t *ints;
  uint32_t valid;
  uint8_t *read;             /* per attribute: read by the last run (what really flowed in) */
  uint8_t *written;          /* per attribute: output written by the last run */
  uint32_t flags;            /* MODREC_* */
} CineModCacheRec;
#define MODREC_VARYING   0x02u
#define MODREC_ALTERNATE 0x04u
#define MODREC_SETUP     0x08u /* asked whether it evaluates the setup action */

typedef struct EvaluatorStep EvaluatorStep;

struct CineModEvalObj {
  CineModInst *instance;
  EvaluatorStep *step;       /* a stand-alone evaluator's step (instance null then) */
};

/* Instance flags. */
#define MODF_PLACED  0x01u
#define MODF_SWITCHED 0x08u /* during a relink: reads another version */
#define MODF_MOVED   0x02u
#define MODF_DONE    0x04u
#define MODF_MARKED  0x10u
#define MODF_EVAL    0x20u
#define MODF_SIMREADY 0x40u
#define MODF_DOWNSIM 0x80u

struct CineModInst {
  ENode node;                /* in the order list or the new-instance list */
  void *xtra;                /* the third field: slot array of the "MOD2" container */
  CineAttrSource source;
  CineModEvalObj evalObj;
  CineEvalBlock *block;
  CineModServer *server;
  CineItem *item;
  int32_t number;
  char *name;
  void *data;                /* the modifier's instance data */
  CineModAttr *attrs;
  uint32_t attrCount, attrMax;
  uint8_t flags;
  uint8_t allocating;
  uint8_t timeDependent;
  uint8_t simulates;
  CineModState *hint;
  CineModSortEntry *entry;
  MTCriticalSection lock;    /* held across one evaluation */
  Ord caches;                /* CineModCacheRec *, by cache */
  CineEvalCache *current;    /* the cache being evaluated in */
  Ord selfBaked;             /* CineEvalNode * */
  CineEval *alternate;       /* private (kind 2) or the block's setup context */
  std::atomic<uint64_t> runs;
  XObject sim;               /* the simulation interface (IKxModSimulation), or null */
  CineModCacheRec *currentRec; /* its data in the cache being evaluated */
  MTCriticalSection recLock; /* guards caches (a leaf lock) */
};

struct CineModSortEntry {
  ENode node;
  CineModInst *instance;
  Ord hardReaders, softReaders, upstream, requirers, requiredWriters, requiredChannels;
  int32_t hardPending, softPending, requiredPending;
  int32_t scratch;
};

typedef struct CineModBlock {
  EList servers;             /* CineModServer */
  EList hints;               /* CineModState */
  Ord pendingHints;          /* CineModState * without instance */
  CineModInst *cursor;       /* null: the order list's head */
  int32_t hasCycles;
  int32_t hintsNumbered;
  int32_t dying;             /* the block is being destroyed */
  int32_t ordering;          /* an ordering pass began and has not ended: order again */
  int32_t hostWatched;       /* listening to "plugin-database" (plug-in records exist) */
  CineEval *setup;           /* the shared setup alternate, made on first use */
  Ord setupYes, setupNo;     /* channel nodes whose setup affect is known (validation empties) */
} CineModBlock;

/* mod2def.cpp */
extern EList gModDefs;
CineMod2 *Mod_FindDef(const char *name);
void Mod_DefineAdapters(void);
XCOMMethod *Mod_Node1Translation(void);
XObject Mod_TranslateNode(XObject object);
int32_t Mod_Accepts(CineMod2 *def, CineItem *item);
Server *Mod_Server(CineMod2 *def);
/* 1 when the name has a definition and its server: the definitions go at the action
   shut-down, so a unit started again defines its modifiers again when this answers 0. */
int32_t Mod_IsDefined(const char *name);
void Mod_FreeDefs(void);

/* modplug.cpp */
void Mod_ValidatePlugins(CineEvalBlock *block, int32_t pass);
void Mod_FreePluginRecord(CineModServer *rec);
void *Mod_PluginAllocate(CineModServer *rec, CineModEvalObj *evalObj, CineItem *item, int32_t number,
                         int32_t simulate);

/* modinst.cpp */
CineModBlock *Mod_Block(CineEvalBlock *block);
void Mod_FreeBlock(CineEvalBlock *block);
CineModServer *Mod_ServerRecord(CineEvalBlock *block, CineMod2 *def, int32_t create);
void Mod_MarkNotValidated(CineEvalBlock *block);
void Mod_DestroyInstance(CineModInst *inst);
void Mod_Unplace(CineModInst *inst);
CineEvalNode *Mod_BaseNode(CineEvalBlock *block, CineItem *item, int32_t channel);
void Mod_ResetInstance(CineModInst *inst);
void Mod_ItemRemoved(CineEvalBlock *block, CineItem *item);
void Mod_ChannelsGoing(CineEvalBlock *block, CineItem *item, int32_t first, int32_t end);
CineEvalValue *CineModComputeOutput(CineEvalCache *cache, CineEvalNode *node);
CineEvalValue *Mod_ReadNode(CineEvalCache *cache, CineEvalNode *node);
void Mod_InvalidateReaders(CineEvalCache *cache, CineEvalNode *node);
void CineEvalValidateModifiers(CineEvalBlock *block);

/* modorder.cpp */
void Mod_OrderPass(CineEvalBlock *block);
void Mod_NumberHints(CineModBlock *mb);


/* ---- Objects for plug-ins ------------------------------------------------------------------ */

/* The packet of an "action.rw" object. */
typedef struct ActionRW {
  CineAction *action;
  double time;
} ActionRW;

/* modinst.cpp: the instance's record of the cache (made when missing), and
** an attribute's input or output value in the running cache with its node
** (raising as the accessor table's reads and writes do). */
CineModCacheRec *Mod_CacheRec(CineModInst *inst, CineEvalCache *cache);
CineEvalValue *Mod_InputValue(CineModInst *inst, int32_t index, CineEvalNode **node);
CineEvalValue *Mod_OutputValue(CineModInst *inst, int32_t index, CineEvalNode **node);

/* evalcache.cpp: the context's cache (bound when missing); a channel's
** value in a context; a value written from outside into a cache (an
** "eval.cache" write: valid and constant, what read it invalid). */
CineEvalCache *Eval_ContextCache(CineEval *context);
CineEvalValue *Eval_ContextValue(CineEval *context, CineItem *item, int32_t channel,
                                 CineEvalNode **node);
CineEvalValue *Eval_WriteValue(CineEvalCache *cache, CineItem *item, int32_t channel,
                               int32_t kind, const void *raw, double d, int32_t i,
                               CineEvalNode **node);
/* evalcache.cpp: marks a value about to be computed through a cache while
** the slow-evaluation flag (PerformanceKillerCineEvalChannel) is set. */
void Eval_SlowMark(void);

/* actobj.cpp */
CineItem *Eval_ItemOf(XObject object);
KxResult Eval_ChannelTypeKind(ExoType *type, int32_t *out);
KxResult Eval_ChannelTypeName(ExoType *type, const char **out);
KxResult Eval_EncodedIntText(XObject self, CineItem *item, XObject itemObject, int32_t channel,
                             char *buffer, int32_t length);
void Eval_DefineActionObject(void);

/* evalobj.cpp */
void Eval_DefineEvalObjects(void);
XObject Eval_CacheToExport(CineEvalCache *cache);
void Eval_ForgetInstanceObject(CineModInst *inst);
void Eval_ForgetCacheObject(CineEvalCache *cache);
void Eval_ForgetStepObject(EvaluatorStep *step);
/* A double truncated toward zero into the 32-bit range (NaN gives 0). */
int32_t Eval_Truncate(double d);

/* ---- Modifier runs, notifications and simulation ------------------------------------------- */

/* The methods of the simulation interface, in slot order from 3. */
#define MODSIM_PREPARE   3
#define MODSIM_START     4
#define MODSIM_FINISH    5
#define MODSIM_PREFERRED 6
#define MODSIM_STEP      7
#define MODSIM_SELFBAKE  8
typedef KxResult (*ModSimPrepareFunc)(XObject self, XObject context);
typedef KxResult (*ModSimStartFunc)(XObject self, double start, double step);
typedef KxResult (*ModSimFinishFunc)(XObject self);
typedef KxResult (*ModSimPreferredFunc)(XObject self, double *step);
typedef KxResult (*ModSimStepFunc)(XObject self, double step);
typedef KxResult (*ModSimSelfBakeFunc)(XObject self);
extern const GUID kModSimulationIID;

/* modinst.cpp */
void CineModInstReset(CineEvalBlock *block, CineModInst *inst);
void CineEvalSimStepChannel(CineEvalCache *cache, CineModInst *inst, CineModCacheRec *rec,
                            int32_t full);
void CineEvalSimStepPrepare(CineModInst *inst, CineEvalCache *cache);
void CineEvalInputRecomputed(CineEvalCache *cache, CineModInst *reader, CineEvalNode *node,
                             int32_t code);
CineModCacheRec *Mod_FindCacheRec(CineModInst *inst, CineEvalCache *cache);
void Mod_SetupChanged(CineEvalBlock *block);
void Mod_ReleaseCache(CineEvalCache *cache);
void Mod_NotifyReaders(CineEvalCache *cache, CineEvalNode *node, int32_t code);
TALMOR_BEGIN_DECLS
/* The instance being allocated offers the simulation interface sim (one
** reference taken): what the creation finds on a node object that offers
** it.  Exported for the plug-in objects and the tests. */
TALMOR_API void Mod_AttachSimulation(CineModEvalObj *eval, XObject sim);
/* The data the running instance keeps in the cache being evaluated
** (released through slot 8); the "mod.eval" object's cache-data methods. */
TALMOR_API void Mod_SetCacheData(CineModInst *inst, void *data);
TALMOR_API void *Mod_CacheData(CineModInst *inst);
TALMOR_END_DECLS
void Mod_XtraEnum(void *groupKey, XConItemFunc callback);

/* modsim.cpp */
void Eval_PrepareSimulation(CineEval *context);
void Eval_SimulationBakes(CineEval *context, int32_t markersOnly);
void Eval_FinishSimulation(CineEval *context);
KxResult Eval_SelfBake(CineEval *context);

/* bake.cpp */
int32_t Eval_DropOwnBake(CineEvalBlock *block, CineItem *item, uint32_t channel);
CineBakeRecord *Eval_NewBake(CineEvalBlock *block, CineItem *item, uint32_t channel, double rate);
void Eval_EmptyBakeList(CineEval *context);

/* ---- Channel trackers and stand-alone evaluators ---------------------------------------------- */

/* tracker.cpp */
void Track_ReportNode(ChannelTracker *tracker, CineEvalNode *node);
void Track_ReportAll(CineEvalBlock *block, CineEvalNode *node);
void Track_ReportPending(CineEvalBlock *block);
void Track_PortListener(void *key, void *clientData, uint32_t event, uint64_t data);
void Track_ForgetBlock(CineEvalBlock *block);
void Eval_EnsureGroups(CineEvalBlock *block);
void Etor_NodeGoing(CineEvalBlock *block, CineEvalNode *node, int32_t itemGoes);
void Etor_ForgetBlock(CineEvalBlock *block);

/* evaluator.cpp: a stand-alone evaluator runs copies of modifier
** instances (steps) over its own values, one frame stack per thread. */
typedef struct EvaluatorProgram EvaluatorProgram;
typedef struct EvaluatorFrameStack EvaluatorFrameStack;

#define ETOR_NONE 0xFFFFFFFFu

/* One value: a float or integer channel in d or i, other kinds in storage. */
typedef struct EvaluatorCell {
  double d;
  int32_t i;
  void *storage;
} EvaluatorCell;

struct Evaluator {
  CineEvalBlock *block;
  Ord inputs;                /* CineEvalNode *: the channels' own nodes, or the time node;
                             ** null while a channel's node is gone (found again by name) */
  Ord outputs;
  Ord inputNames, outputNames; /* EvaluatorName *: each channel's item and name (time: null) */
  EvaluatorProgram *program;
  uint32_t valid;            /* 1 after compiling, cleared by "modifier.list" */
  uint32_t stale;            /* the user's own flag */
};

typedef struct EvaluatorValue {
  CineEvalNode *node;        /* the channel version the entry stands for */
  CineChannelDef *def;       /* null for the time */
  CineItem *item;            /* the channel's item (null for the time) */
  int32_t channel;
  ExoType *type;             /* storage kinds: the type of storage */
  int32_t kind;              /* CINE_KIND_* */
  EvaluatorCell value;       /* the program's copy */
  int32_t firstStep;         /* the first step reading it, -1 for none */
  uint32_t index;
  uint32_t input;
} EvaluatorValue;

/* One attribute of a step. */
typedef struct EvaluatorAttr {
  CineItem *item;            /* null for the time */
  int32_t channel;
  uint32_t flags;            /* CINE_MODCHAN_* */
} EvaluatorAttr;

struct EvaluatorStep {
  CineAttrSource source;     /* the attribute dispatch of steps */
  CineModEvalObj evalObj;    /* what the modifier declares its channels on */
  EvaluatorProgram *program;
  CineMod2 *def;
  void *data;                /* the modifier's data made for this step */
  CineModInst *instance;     /* while compiling only: the instance copied */
  uint32_t *attrInput;       /* value-entry index per attribute, ETOR_NONE */
  uint32_t *attrOutput;
  EvaluatorAttr *attrs;
  uint32_t attrCount, attrMax;
  uint32_t index;
};

typedef struct EvaluatorFrame {
  EvaluatorFrameStack *stack;
  EvaluatorProgram *program;
  EvaluatorCell *values;     /* one per value entry */
  uint32_t next;             /* the next step to run */
  uint32_t generation;
  void **data;               /* per step: what it keeps in this frame ("mod.etor" slot 9) */
  uint32_t dataCount;
} EvaluatorFrame;

/* A thread's frames (the value of the program's thread slot). */
struct EvaluatorFrameStack {
  EvaluatorProgram *program;
  Ord frames;                /* EvaluatorFrame *, by level (entries may be null) */
  uint32_t level;
  CineEval *alternate;       /* the step's alternate, destroyed after every step */
};

struct EvaluatorProgram {
  Evaluator *evaluator;
  MTSlot slot;               /* EvaluatorFrameStack per thread */
  CineAction *action;
  double time;
  Ord steps;                 /* EvaluatorStep * */
  Ord values;                /* EvaluatorValue * */
  uint32_t *outputMap;       /* value-entry index per output */
  uint32_t outputCount;
  uint32_t *inputMap;        /* value-entry index per input */
  uint32_t inputCount;
  uint32_t generation;
};

struct EvaluatorMarker {
  CineEvalCache *cache;
  CineAttrSource *source;
};

KxResult Etor_Init(Evaluator *evaluator, CineEval *eval, EvaluatorMarker *marker);
int32_t Etor_AddChannel(EvaluatorStep *step, CineItem *item, int32_t channel, int32_t flags);
int32_t Etor_AddTime(EvaluatorStep *step);
void Etor_SetAlternate(EvaluatorStep *step, int32_t setup, double time);
void Etor_ClearAlternate(EvaluatorStep *step);
void Etor_ForgetPartner(CineModInst *inst);
EvaluatorStep *Etor_StepOf(CineAttrSource *source);
void *Etor_InputPointer(EvaluatorStep *step, int32_t index, ExoType **type);
void *Etor_OutputPointer(EvaluatorStep *step, int32_t index, ExoType **type);
ExoType *Etor_AttrType(EvaluatorStep *step, int32_t index, int32_t *found);
void Etor_SetData(EvaluatorStep *step, void *data);
void *Etor_GetData(EvaluatorStep *step);
XObject Etor_Alternate(EvaluatorStep *step);

#endif
