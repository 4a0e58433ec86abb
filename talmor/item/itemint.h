/*
** The records of the scene core and what the sources of the item unit
** share.  The records are plain C structures, opaque to callers: later
** parts of the scene core (item channels, runtime packages, graphs, scene
** references, the scene file) add records here and extend these, never
** redefine them.
*/
#ifndef TALMOR_ITEMINT_H
#define TALMOR_ITEMINT_H

#include <pthread.h>
#include <stddef.h>
#include <stdarg.h>
#include <stdint.h>

#include <brevik/btree.h>
#include <brevik/db.h>
#include <brevik/elist.h>
#include <brevik/exotype.h>
#include <brevik/hash.h>
#include <brevik/undo.h>
#include <brevik/xtra.h>

#include "talmor/eval.h"
#include "talmor/item.h"

#define ITEM_UNIT "item"

/* ---- Enumeration cursors ------------------------------------------------------------------ */

typedef struct CineItemEnum {
  Cinema *scene;
  const GUID *iface;     /* interface filter, or null */
  int32_t type;          /* type filter, -1 all */
  int32_t position;      /* items returned - 1; -1 started; -2 not started or ended */
  CineItemSlot *slot;    /* current slot, null when skipped */
  int32_t slotIndex;     /* the current slot's type code */
  int32_t itemIndex;     /* next item in the slot */
} CineItemEnum;

#define CINE_ENUM_STACK 6

/* ---- Scenes ------------------------------------------------------------------------------- */

/* A scene tag: {code, owned value}. */
typedef struct CinemaTag {
  uint32_t code;
  char *value;
} CinemaTag;

/* One (parent, sub-scene) pair: the parent's scene references to the
** sub-scene, and whether the parent holds it directly. */
typedef struct CineSubCinemaRegistration {
  Cinema *parent;
  Cinema *sub;
  Ord xrefs;
  uint32_t held;
} CineSubCinemaRegistration;

/* A scene reference (xref.cpp). */
struct CineXRef {
  Cinema *scene;
  Cinema *subScene;
  PMap *itemMap;       /* sub-scene item -> reference item */
  char *ident;
  void *managerData;
  uint32_t active;
  uint32_t kept;
};

struct Cinema {
  ENode node;                 /* next, previous: open or independent list */
  void *xtra;                 /* extra-data values (scene container) */
  CineActionData *actionData;
  Ord itemSlots;              /* CineItemSlot * by type code; [0] null */
  Ord subRegs;                /* registrations where this scene is the parent */
  Ord parentRegs;             /* registrations where this scene is the sub-scene */
  Ord xrefs;                  /* scene references held by this scene */
  Ord ancestors;              /* cache: containing scenes, each after its own ancestors */
  Ord graphs;                 /* CinemaGraph *, sorted by name */
  StrHash *idents;
  StrHash *uniqueNames;
  StrHash *nextIndexes;
  uint32_t destroying;
  CinemaGraph *parentGraph;
  HyGraph *parentHyGraph;
  HyGraph *sourceHyGraph;
  char *fileName;
  char *format;
  char *fileDate;
  Ord tags;                   /* CinemaTag *, sorted by code (unsigned) */
  Ord hintTables[3];
  uint32_t rootType;
  XConGroup *itemGroup;
  XConGroup *sceneGroup;
  XObject object;
  XObject loaderOptions;
  Port *port;
  CineItemEnum cursors[1 + CINE_ENUM_STACK];
  int32_t enumDepth;
  uint32_t changed;
  int32_t changedLast;
  uint32_t absChange;
  uint32_t absChangeInc;
  CineItemBatch *removalBatch;
  void *batchCreate;
  void *copyState[4];         /* [0] the item copy in progress (itemcopy.cpp); the rest unused */
  Ord usedPackages;
  uint32_t usedPackagesValid;
  StrHash *importMap;
  LMap *importReverse;
  int32_t channelCount;
  uint32_t loadFlags;
  uint32_t loading;
  uint32_t import;
  uint32_t quiet;
  int32_t batchDepth;
  uint32_t remodeling;
  uint32_t uniqueComplete;
  uint32_t nextIndexesValid;
  uint32_t identCounter;
  uint32_t untitledNumber;
  CinemaGraph *standardGraphs[CINE_GRAPH_COUNT];
  uint32_t independent;
  ChannelTracker *tracker;
  uint32_t linked;            /* 1 while in the open list */
  uint32_t ancestorsStamp;    /* registration stamp the ancestors were built at */
  uint32_t isRoot;            /* the root scene: linking it in makes it the root again */
  XObject thumbnail;          /* one reference, or null */
};

/* ---- Items ---------------------------------------------------------------------------------- */

/* Item flags. */
#define CINE_ITEM_LOADED   0x01u
#define CINE_ITEM_DETACHED 0x10u
#define CINE_ITEM_MARK     0x100u  /* scratch mark while a removal batch is gathered */
#define CINE_ITEM_QUERYING 0x200u  /* the item object is answering a query */

struct CineItem {
  CineItemSlot *slot;
  CineItemData *data;
  void *xtra;                 /* extra-data values (item container): the third field */
  CineItem *refTarget;
  CineXRef *xref;
  XObject object;
  char *ident;
  char *userName;
  char *uniqueName;
  uint32_t typeIndex;
  int32_t uniqueIndex;
  uint32_t flags;
  uint32_t identHash;
  int32_t chanOffset;         /* first channel in the scene's flat numbering */
};

struct CineItemSlot {
  Cinema *scene;
  CineType *type;
  Ord items;
};

/* An item tag (its list is the item-names issue's). */
typedef struct CineItemTag {
  uint32_t code;
  char *value;
} CineItemTag;

struct CineItemData {
  CinePackageInst *ownInst;
  EList insts;                /* head: added packages, own type, then each super type */
  Ord userChannels;           /* CineChannelDef * (item channels issue) */
  Ord tags;                   /* CineItemTag *, sorted by code */
  void *chanTable;            /* shared channel table (item channels issue) */
};

struct CinePackageInst {
  ENode node;
  CinePackage *package;
  XObject object;             /* made by the package's NewInstance */
  XObject ifc;                /* its package-instance interface */
  uint32_t attached;          /* AttachItem was called */
};

struct CineItemBatch {
  Cinema *scene;
  Ord items;                  /* sorted by address */
  Ord copiedFrom;             /* parallel to items, for copies; empty otherwise */
  XConDocket *docket;
  CineItemBatch *previous;    /* the scene's removal batch before this one */
  int32_t refs;
  uint32_t replacement;
  Ord order;                  /* items by (slot, type index), for the slot edits */
  uint32_t outside;           /* the items are outside the scene (last step's state) */
  uint32_t refItems;          /* some item is a reference item */
};

/* A channel table: the channel definitions of an item in index order,
** shared by a type and the items that carry nothing beyond it. */
typedef struct CineChanTable {
  Ord defs;                   /* CineChannelDef *, not owned */
  int32_t refs;
} CineChanTable;

/* An undoable insertion or removal of user channels: the records are the
** item's while they are in, the step's while they are out. */
typedef struct CineUserChanStep {
  CineItem *item;
  Ord records;
  int32_t at;                 /* user-channel position of the first record */
  int32_t count;              /* records moved */
  uint32_t removal;
} CineUserChanStep;

/* An undoable tag change: swaps the item's own entry for the code with the
** one held here (either may be absent). */
typedef struct CineTagStep {
  CineItem *item;
  uint32_t code;
  CineItemTag *entry;
} CineTagStep;

/* ---- Packages ----------------------------------------------------------------------------- */

typedef struct CinePackageQuery {
  CinePackageQueryFn fn;
  const GUID *iid;            /* canonical */
  void *data;
} CinePackageQuery;

struct CinePackageDef {
  ENode node;
  char *name;
  Ord channels;               /* CineChannelDef *, owned */
  const CinePackageFuncs *funcs;
  CinePackageSynthNameFn synthName;
  CinePackagePostLoadFn postLoad;
  CinePackageCollectFn collect;
  CinePackageAttachFn attach;
  CinePackageAttach2Fn attach2;
  CinePackageTestIfcFn testIfc;
  void *attach2Data;
  CinePackageAddChanFn addChannels;
  void *addChannelsData;
  Ord queries;                /* CinePackageQuery * */
  Ord subObjects;             /* CinePackageQuery * */
  CinePackageMsgFn msgA;
  CinePackageMsgFn msgB;
  int32_t localSize;
  int32_t typeCode;           /* -1 until CineDefineType */
  Server *server;
};

struct CineChannelDef {
  CinePackage *package;       /* null in definitions and user channels */
  char *name;
  ExoType *type;
  ExoType *second;
  CineChanFunc fn[2];
  const TextHint *intHints;
  const TextHint *userHints;
  TextHint *mergedHints;
  void *defaultValue;         /* a value of the second type, owned */
  double defDouble;
  int32_t defInt;
  int32_t kind;
  int32_t vectorMode;
  int32_t vectorBase;
  int32_t internal;
  uint32_t mergedOwned;       /* mergedHints is the record's own (package channels) */
};

/* A runtime package; an item type when its code is positive. */
struct CinePackage {
  ENode node;
  Server *server;
  char *name;
  XObject object;             /* package interface, null until initialised */
  CinePackage *super;
  Ord channels;               /* CineChannelDef * with package = this */
  Ord subtypes;
  void *typeChanTable;
  int32_t typeCode;           /* 0 unresolved, -1 no item type */
  int32_t instanceCount;
  uint32_t wrapper;
  uint32_t initialised;
  uint32_t resolving;         /* its type code is being resolved */
  uint32_t attachedAll;       /* its object was attached to the ports */
  uint32_t failed;            /* its initialisation failed: it has no object, for good */
};

/* The record of event 0x12017: count channels of the item from first on
** move by delta (negated after each announcement, so that the record reads
** right for the next undo or redo). */
typedef struct CineChannelShift {
  CineItem *item;
  int32_t first;              /* first shifted channel */
  int32_t count;              /* number of shifted channels */
  int32_t delta;              /* their move, negated after each announcement */
} CineChannelShift;

/* An undoable step adding a package instance to an item, or taking one out:
** the instance is in the item's list while the step's state says so. */
typedef struct CinePackageStep {
  CineItem *item;
  CinePackageInst *inst;
  CinePackageInst *after;     /* removal: the instance before it (null: head) */
  CineChannelShift shift;     /* count 0: no channel follows */
  uint32_t removal;           /* the step takes the instance out */
  uint32_t applied;           /* it ran once */
} CinePackageStep;

struct CineTypeList {
  ENode node;
  Ord codes;                  /* member codes (pointer-sized) */
  int32_t *array;             /* zero-terminated, null while not built */
  uint8_t *mask;              /* bit per code, null while not built */
  CineTypeTestFunc test;
  void *data;
  uint32_t lazy;
  uint32_t allTypes;
  int32_t arrayLength;
  int32_t maskBytes;
  int32_t highest;
  uint32_t built;
};

/* ---- Graphs ------------------------------------------------------------------------------ */

typedef struct CinemaGraphDecl {
  ENode node;
  char *name;
  uint32_t type;
} CinemaGraphDecl;

struct CinemaGraph {
  Cinema *scene;
  char *name;
  HyGraph *graph;
  Ord rootOrder;
  LTab *rootSet;
  CineItemEnum rootScan;
  int32_t rootPosition;
  uint32_t type;
};

/* The key of a channel graph node. */
typedef struct CineChanKey {
  CineItem *item;
  int32_t channel;
  int32_t unused;
} CineChanKey;

/* The key of a gog graph node (24 bytes, zero-filled). */
typedef struct CineGogKey {
  CinemaGraph *graph;
  CineItem *item;
  int32_t index;
  int32_t unused;
} CineGogKey;

/* ---- Process-wide state --------------------------------------------------------------------- */

typedef struct CineSys {
  int32_t startCount;
  pthread_t thread;           /* the scene thread */
  EList scenes;               /* open scenes */
  EList independents;
  Cinema *root;
  char *defaultFormat;
  char *untitled;
  int32_t indexStyle;
  Port *dbPort;
  Port *evalPort;
  XCon *itemCon;
  XCon *sceneCon;
  PMap *hidden;
  EList packages;             /* runtime packages in creation order */
  StrHash *packageNames;
  EList packageDefs;
  CinePackageDef *currentDef;
  CinePackageSynthNameFn defaultSynthName;
  EList graphDecls;
  EList typeLists;
  Ord typeTable;              /* types sorted by code */
  int32_t nextTypeCode;
  uint32_t typesResolved;
  int32_t changedChannel;     /* "cinemachanged" was on at start-up */
  const CineXRefManager *manager;
  int32_t *maskTypes;
  int32_t typeTrace;
  uint32_t regStamp;          /* changes whenever a registration changes */
  const GUID *objectIID;
  const GUID *packageIID;
  const GUID *instIID;
  const GUID *addChanIID;
} CineSys;

extern CineSys gCine;

/* The scene thread check of debug builds. */
#ifndef NDEBUG
void Cine_CheckThread(const char *where);
#define CINE_THREAD(where) Cine_CheckThread(where)
#else
#define CINE_THREAD(where) ((void)0)
#endif

/* ---- Shared between the sources ---------------------------------------------------------- */

/* cinema.cpp */
void Cine_OrdFreeArm(void *ord);
void Cine_ApplyOwned(int32_t code, UndoApplyFunc apply, void *data, UndoFreeFunc free,
                     CkptFn1 unwind);
void Scene_Free(Cinema *scene);
void Scene_Ancestors(Cinema *scene);
void Scene_RegistrationChanged(void);
void Scene_SetIncompatibleMessage(void);
/* A scene record outside the open list (a load's new scene), and its
** linking in as CinemaCreate links a new scene (event 0x11000).  Raise. */
Cinema *Scene_MakeUnlinked(uint32_t type);
void Scene_LinkIn(Cinema *scene);
/*
** Scene_Discard: a new scene of a failed load, out of the open list again
** when a link put it there, and freed.  A link undo did not record
** (recorded 0) is taken back at once with the scene-destroyed event and
** nothing allocated; a recorded one by an undoable destruction, in a frame
** of its own (when that fails the scene stays for the undo of the caller's
** block).  Null does nothing; nothing is raised.
*/
void Scene_Discard(Cinema *scene, int32_t recorded);
void Scene_AddXRef(CineXRef *xref);
void Scene_RemoveXRef(CineXRef *xref);

/* cinevent.cpp */
void Event_Translators(Port *port);
void Event_GlobalTranslators(void);
void Event_TrackerCallback(void *data, CineItem *item, int32_t channel, int32_t flags);
void Event_Global(uint32_t code, void *data);

/* item.cpp */
void Item_Free(CineItem *item);
CineItem *Item_Build(Cinema *scene, CineType *type);
CineItem *Item_CreateReference(CineXRef *xref, CineItem *target);
void Item_CreateReferences(CineXRef *xref, const Ord *targets, Ord *made);
void Item_AddCopies(Cinema *scene, const Ord *items, const Ord *from, uint32_t replacement,
                    void (*finish)(void *), void *data);
void Item_EnumScene(void *groupKey, XConItemFunc callback);
CineItemSlot *Item_SceneSlot(Cinema *scene, int32_t code);
int32_t Item_ChannelCount(CineItem *item);
void Item_DropChannelTable(CineItem *item);
void Chan_ReleaseTable(void *table);
void Item_InstanceGroup(CineItem *item, Ord *out);
void Item_ManagerCheck(CineItem *item, size_t entry);
XObject Item_Container(void *data, const GUID *iid, XObject self);

/* pkgdef.cpp */
typedef struct AddChan AddChan;
AddChan *AddChan_Create(void *owner, CinePackage *package, Ord *target);
void AddChan_Destroy(AddChan *builder);
XObject AddChan_Object(AddChan *builder);
KxResult AddChan_Begin(AddChan *b, const char *name, const char *typeName);
KxResult AddChan_CopyDefs(XObject addChan, const Ord *defs);
void ChannelDef_Free(CineChannelDef *def);
void ChannelDef_FreeDefault(CineChannelDef *def);
CineChannelDef *ChannelDef_Copy(const CineChannelDef *from, CinePackage *package);
void PackageDef_FreeAll(void);
CinePackageDef *Package_DefNamed(const char *name);
void PackageDef_DefineObjects(void);
/* cinema.cpp: defines the object type unless a start that failed part way
** already did (the first definition stays). */
void Cine_DefineObject(const char *name, XCOMRefFunc ref);
int32_t Package_ParseChannelsV(Ord *target, int tag, va_list args);

/* pkgrun.cpp */
CinePackage *Package_FromServer(Server *server);
XObject Package_Init(CinePackage *package);
CinePackageInst *Package_NewInst(CinePackage *package);
void Package_FreeInst(CinePackageInst *inst);
void Package_FreeAll(void);
void Package_ClassManager(Server *server);
void Package_DefineObjects(void);
int32_t Package_SupportIfc(CinePackage *package, const GUID *iid);
/* Package-instance calls; each raises a failure other than 0x80000001
** (Query7 and DetachItem results are not checked). */
void Inst_Attach(CinePackageInst *inst, XObject item, XObject super);
void Inst_DetachQuietly(CinePackageInst *inst);
void Inst_Notify(CinePackageInst *inst, int32_t slot);
void Inst_NewItem(CinePackageInst *inst, XObject other, int32_t mode);
int32_t Inst_DuplicateType(CinePackageInst *inst);
#define INST_DETACH   4
#define INST_NOTIFY5  9
#define INST_BATCHEND 10
#define INST_QUERY7   11
#define INST_ADDED    12
#define INST_REMOVED  13
XObject Package_WrapperObject(void *data, Server *server);
void Package_ApplyGraphTag(Server *server);
void Package_ApplyAllGraphTags(void);

/* types.cpp */
void Type_ResolveAll(void);
int32_t Type_Resolve(CinePackage *package);
CineType *Type_ByCode(int32_t code);
void Type_InvalidateLists(void);
void Type_FreeAll(void);

/* itemname.cpp */
char *Name_MakeIdent(CineItem *item);
void Name_RepairLoaded(Cinema *scene);
void Name_Forget(Cinema *scene, CineItem *item);
void Name_Invalidate(CineItem *item);

/* xref.cpp */
void Xref_ActivateLoaded(Cinema *scene, Ord *activated);
void Xref_FreeAll(Cinema *scene);
/* Xref_Detach: the sub-scene's graphs leave the scene's, its actions are
** unlinked (undoable); nothing when not active. */
void Xref_Detach(CineXRef *x);
/* Xref_DestroyRecord: detached, out of its registration (which may destroy
** the sub-scene) and out of the scene's references, undoably. */
void Xref_DestroyRecord(CineXRef *x);
/* The assembly-alias listener on "cinema-db" (alias.cpp). */
void Alias_Startup(void);
void Alias_Shutdown(void);
void Xref_DropEmpty(const Ord *items);

/* itemcopy.cpp */
void Copy_Free(Cinema *scene);

/* cinegraph.cpp */
void Graph_CreateDefaults(Cinema *scene);
void Graph_Free(CinemaGraph *graph);
void Graph_FreeDecls(void);
void Graph_RemoveItem(Cinema *scene, CineItem *item);
void Graph_PreOrderRev(HyGraph *hg, void *top, Ord *out, int32_t withTop, int32_t unique);

/* ---- Item channels: hints, shifts and edits ----------------------------------------------------- */

/* The scene's hint lists (Cinema.hintTables). */
#define CINE_HINTS_USER   0   /* user-hint blocks: three entries and the end */
#define CINE_HINTS_INT    1   /* integer-hint tables made for user channels */
#define CINE_HINTS_MERGED 2   /* merged-hint tables of user channels */

/* pkgdef.cpp */
int32_t ChannelDef_StorageClass(ExoType *type);

/* chan.cpp */
int32_t Chan_UserPosition(CineItem *item, int32_t index);
void Chan_RecomputeBases(Ord *users);
void Chan_AddRecords(CineItem *item, const Ord *records);
/* A zeroed table of entries in one of the scene's hint lists; raises. */
TextHint *Chan_SceneHints(Cinema *scene, int32_t list, int32_t entries);
void Chan_FreeSceneHints(Cinema *scene);
void Chan_FreeOwnedHints(CineChannelDef *def);

/* Runs fn(one, arg) for every item of the item's instance group.  Raises. */
typedef void (*ChanGroupFn)(CineItem *one, const void *arg);
void Chan_OverGroup(CineItem *item, ChanGroupFn fn, const void *arg);

/* chanedit.cpp */
/* A channel shift's first half: the 0x12016 mark, then for every channel
** graph the links of the channels [first, end) saved into saved (an Ord of
** records; the shifted ends take index + delta) and their nodes deleted.
** The second half, after the change: the stored values shifted, every
** saved link added again (a failure raises), the 0x12018 mark.  Raise. */
void Chan_ShiftSave(CineItem *item, int32_t first, int32_t end, int32_t delta, Ord *saved);
void Chan_ShiftRestore(CineItem *item, int32_t first, int32_t end, int32_t delta, Ord *saved);
void Chan_FreeLinksArm(void *saved);
/* Deletes the nodes of the channels [first, end) from every channel graph. */
void Chan_DeleteNodes(CineItem *item, int32_t first, int32_t end);
/* The hints of a record made for an owner item (user channels): the user
** hints' limit and user-name entries into a user-hint block of the scene,
** the integer hints and the other entries into an integer-hint table of
** the scene; the owner's channel table is dropped.  Raises. */
void Chan_OwnerHints(CineItem *owner, CineChannelDef *rec, const TextHint *intHints,
                     const TextHint *userHints);

/* xref.cpp */
void Xref_ActivateLoaded(Cinema *scene, Ord *activated);
void Xref_FreeAll(Cinema *scene);
void Xref_DropEmpty(const Ord *items);
void Item_CopyAdded(CineItem *to, CineItem *from);

/* itemcopy.cpp */
void Copy_Free(Cinema *scene);

/* cinegraph.cpp */
int32_t Graph_IsChannels(const CinemaGraph *graph);
/* HyGraphAddLink that raises: the hook's refusal code, or 0x80000000 for
** the link graph's failure. */
void Graph_AddLinkOrRaise(HyGraph *hg, const void *source, const void *target);

/* ---- Item collections ----------------------------------------------------------------------- */

/* The record behind an "item.coll" object. */
typedef struct ItemCollection {
  Ord members;                /* sorted by address, no duplicates */
  Ord pending;                /* added since the last coalesce */
  Ord filtered;               /* the members of filterType */
  int32_t filterType;         /* 0: none */
  uint32_t owned;             /* the record belongs to its object */
} ItemCollection;

/* itemenum.cpp */
void Coll_DefineObjects(int32_t fresh);
/* Calls fn(ref, data) for every reference item standing directly for the
** item (one per scene reference of a referencing scene that maps it). */
void Item_EachReference(CineItem *item, void (*fn)(CineItem *ref, void *data), void *data);

/* ---- The typed builder of channel tags ------------------------------------------------------
** For callers inside the library: the same tags as CinePackageAddChannel
** with their words in their own types, kept in a fixed array (no
** destructor, so a raise may pass over it).
*/
typedef struct CineChanTag {
  int32_t tag;
  int32_t i;
  const char *text;
  const char *text2;
  const void *pointer;
  double d[3];
  CineChanFunc fn[2];
} CineChanTag;

int32_t Package_AddChannelTags(const char *name, const CineChanTag *tags, int32_t count);

#ifdef __cplusplus
template <int N>
struct CineChanTags {
  CineChanTag tags[N];
  int32_t count = 0;

  CineChanTag &Next(int32_t tag) {
    if (count >= N)
      Panic("CineChanTags: too many tags");
    CineChanTag &t = tags[count++];
    t = CineChanTag{};
    t.tag = tag;
    return t;
  }
  CineChanTags &Channel(const char *name, int32_t code, const char *type) {
    CineChanTag &t = Next(CINECHAN_BEGIN);
    t.text = name;
    t.i = code;
    t.text2 = type;
    return *this;
  }
  CineChanTags &ValueType(int32_t code, const char *type) {
    CineChanTag &t = Next(CINECHAN_VALUETYPE);
    t.i = code;
    t.text2 = type;
    return *this;
  }
  CineChanTags &Default(double d) {
    Next(CINECHAN_DEFAULT).d[0] = d;
    return *this;
  }
  CineChanTags &DefaultInt(int32_t i) {
    Next(CINECHAN_DEFINT).i = i;
    return *this;
  }
  CineChanTags &Vector(int32_t mode) {
    Next(CINECHAN_VECTOR).i = mode;
    return *this;
  }
  CineChanTags &Funcs(CineChanFunc a, CineChanFunc b) {
    CineChanTag &t = Next(CINECHAN_FUNCS);
    t.fn[0] = a;
    t.fn[1] = b;
    return *this;
  }
  CineChanTags &IntHints(const TextHint *table, int32_t flag) {
    CineChanTag &t = Next(CINECHAN_INTHINTS);
    t.pointer = table;
    t.i = flag;
    return *this;
  }
  CineChanTags &UserHints(const TextHint *table, int32_t flag) {
    CineChanTag &t = Next(CINECHAN_USERHINTS);
    t.pointer = table;
    t.i = flag;
    return *this;
  }
  CineChanTags &Internal() {
    Next(CINECHAN_INTERNAL);
    return *this;
  }
  CineChanTags &ComponentDefaults(double a, double b, double c) {
    CineChanTag &t = Next(CINECHAN_COMPDEFS);
    t.d[0] = a;
    t.d[1] = b;
    t.d[2] = c;
    return *this;
  }
  CineChanTags &DefaultText(const char *text) {
    Next(CINECHAN_DEFTEXT).text = text;
    return *this;
  }
  /* Declares the tags on the package (null: the current definition); 1, or
  ** 0 when a failure was raised inside. */
  int32_t Apply(const char *package) {
    Next(CINECHAN_BEGIN).text = nullptr;
    return Package_AddChannelTags(package, tags, count);
  }
};
#endif

/* itemcopy.cpp: the source an instance copy is about to be given, during
** its commit's notification (null for other items). */
CineItem *Copy_PendingSource(CineItem *copy);

#endif
