/*
** Scenes, scene events and change counting, item types and type lists,
** package and channel definitions, and items (unit item).
**
** A scene (Cinema) holds items of numbered item types, the per-scene named
** graphs, the action store and a notification port.  Scenes live in the
** list of open scenes; every scene made by CinemaCreate is held by the root
** scene ("{rootCinema}").  An item (CineItem) has one item type (CineType):
** a runtime package with a positive type code.  Types form a tree through
** their "super" tags; a type's items carry one package instance for each
** package of its chain.  Packages are declared as "package2" servers, by
** CinePackageDefine (built-in packages) or by plug-in modules.
**
** Lifetimes follow undo, not the caller.  Creating and destroying scenes and
** items are undoable steps: they need an open undo block, or undo suspended
** on the calling thread (without either, UndoApplyPending raises
** 0x87000001).  A destroyed scene stays allocated, out of every list, while
** the undo history can bring it back; it is freed when its link step is
** dropped while the scene is out of the list.  An item is freed when the
** history lets go of the batch that holds it while the item is outside its
** scene (at once when undo is suspended).
**
** Events.  Every change is announced as a scene event {32-bit code, data
** word} on the global port "cinema-db" (whose client data is the scene of
** the current event) and on the scene's own port (CinemaPort), through
** Cinema_OutEvent.  Listener objects that offer one of the three scene
** listener interfaces below receive the events as method calls.
**
** Threads.  Scenes, items, packages and types belong to the thread that ran
** CinemaStartup (the main thread, which runs the undo system); nothing here
** takes a lock.  Debug builds check the thread.
**
** Failures travel by checkpoints: functions that raise pass their failure
** (out of memory 0x80000002, a refusal, a failing package callback) to the
** caller's frame after undoing what they built.
*/
#ifndef TALMOR_ITEM_H
#define TALMOR_ITEM_H

#include <stdarg.h>
#include <stdint.h>

#include <brevik/ckpt.h>
#include <brevik/dstring.h>
#include <brevik/exotype.h>
#include <brevik/hygraph.h>
#include <brevik/ord.h>
#include <brevik/plug.h>
#include <brevik/reftab.h>
#include <brevik/blk.h>
#include <brevik/port.h>
#include <brevik/texthint.h>
#include <brevik/xcom.h>
#include <brevik/xtra.h>

#include "talmor/export.h"

typedef struct Cinema Cinema;
typedef struct CineItem CineItem;
typedef struct CineItemSlot CineItemSlot;
typedef struct CineItemData CineItemData;
typedef struct CineItemBatch CineItemBatch;
typedef struct CinePackage CinePackage;
typedef struct CinePackage CineType;
typedef struct CinePackageInst CinePackageInst;
typedef struct CinePackageDef CinePackageDef;
typedef struct CineChannelDef CineChannelDef;
typedef struct CineTypeList CineTypeList;
typedef struct CinemaGraph CinemaGraph;
typedef struct CineXRef CineXRef;
typedef struct CineItemEnum CineItemEnum;
typedef struct CineActionData CineActionData;

/* ---- Result codes ----------------------------------------------------------------- */

#define CINE_E_CYCLE        ((KxResult)0x85100001u) /* a link would close a cycle */
#define CINE_E_INCOMPATIBLE ((KxResult)0x85100002u) /* objects of different scenes */
#define CINE_E_REFUSED      ((KxResult)0x80000009u) /* read-only, or refused by the manager */
#define CINE_E_RANGE        ((KxResult)0x80000015u) /* index out of range */

/* ---- Identifiers and names ----------------------------------------------------------- */

#define CINE_PACKAGE2_IID_TEXT      "01DA3920-484A-415F-AFF7-5A274B77AC3A" /* "package2" */
#define CINE_PACKAGE_IID_TEXT       "6383211E-2624-492e-8C4B-D06BB43886A7" /* "package" */
#define CINE_SCENE_IID_TEXT         "4340A8FC-F984-4E04-A4BB-83931A6335AF" /* "scene" */
#define CINE_PACKAGEINST2_IID_TEXT  "68DD1902-E5AB-4591-BF93-B83C856D1908" /* "packageInstance2" */
#define CINE_PACKAGEINST_IID_TEXT   "09D603F7-CCF6-4A5C-B41C-021AC6C17A94" /* "packageInstance" */
#define CINE_ASSEMBLYALIAS_IID_TEXT "1794FFAE-1E80-4211-B1E8-CE09B470B20C" /* "assemblyAlias" */
#define CINE_ADDCHAN_IID_TEXT       "47C1E8A9-6C76-4068-BD4F-360015683CD0"
#define CINE_ADDCHAN_OLD_IID_TEXT   "6E732ACC-AAA5-4695-B5DE-8059A2800554"
#define CINE_SCENELISTENER1_IID_TEXT "BCCD05F8-E560-11D7-B3B8-000393CE9680" /* methods 1 to 16 */
#define CINE_SCENELISTENER2_IID_TEXT "C72C641E-CDCD-431B-ADD9-D75554D656E1" /* methods 1 to 24 */
#define CINE_SCENELISTENER3_IID_TEXT "AFB67180-EC4F-4E9B-AAF1-67AA47097C29" /* methods 1 to 30 */
#define CINE_CHANLISTENER1_IID_TEXT "816116A8-B180-49E1-9984-0DE3531BDE55"
#define CINE_CHANLISTENER2_IID_TEXT "7793643D-FA56-4198-963B-AE8FAC69F48D"
/* The scene core's own interface of the "scene" and "item" objects: only
** the three common methods (the plug-in interfaces of scenes and items are
** added to these object types by their own start-up). */
#define CINE_OBJECT_IID_TEXT        "DC84B218-B196-49A7-BDD3-15C57138C706"

#define CINE_DB_PORT      "cinema-db"
#define CINE_EVAL_PORT    "evalglobal"
#define CINE_ROOT_NAME    "{rootCinema}"

/* Extra-data container codes: scenes ('CINE') and items ('ITEM'). */
#define CINE_XTRA_SCENE 0x43494E45
#define CINE_XTRA_ITEM  0x4954454D

/* ---- Scene events ------------------------------------------------------------------------
** The data word of each event is given after it.
*/
#define CINE_EV_ACTION_ADDED      0x8000u  /* action */
#define CINE_EV_ACTION_REMOVED    0x8001u  /* action */
#define CINE_EV_ACTION_CONSTANT   0x8002u  /* action value record */
#define CINE_EV_ACTION_VALUE      0x8003u  /* action value record */
#define CINE_EV_ACTION_PARENTS    0x8004u  /* action */
#define CINE_EV_ACTION_TYPE       0x8005u  /* action */
#define CINE_EV_ACTION_RENAMED    0x8006u  /* action */
#define CINE_EV_ACTION_LAYER      0x8007u  /* action */
#define CINE_EV_GRAPH_ADDING      0x10000u /* graph */
#define CINE_EV_GRAPH_REMOVING    0x10001u /* graph */
#define CINE_EV_GRAPH_ROOTORDER   0x10002u /* graph */
#define CINE_EV_GRAPH_BULK        0x10003u /* graph */
#define CINE_EV_SCENE_CREATED     0x11000u /* scene */
#define CINE_EV_SCENE_DESTROYED   0x11001u /* scene */
#define CINE_EV_SCENE_FILE        0x11002u /* scene: file name, or changed state switched */
#define CINE_EV_XREF_ADDED        0x11004u /* scene reference */
#define CINE_EV_XREF_REMOVED      0x11005u /* scene reference */
#define CINE_EV_XREF_MANAGER      0x11006u /* scene reference */
#define CINE_EV_XREF_MAP          0x11007u /* scene reference */
#define CINE_EV_REMODEL_BEGIN     0x11008u /* scene */
#define CINE_EV_REMODEL_END       0x11009u /* scene */
#define CINE_EV_BATCH_BEGIN       0x12000u /* scene */
#define CINE_EV_ITEMS_DELETED     0x12001u /* scene */
#define CINE_EV_ITEM_ADDED        0x12002u /* item */
#define CINE_EV_ITEM_REMOVED      0x12003u /* item */
#define CINE_EV_ITEM_PARENT       0x12004u /* child item */
#define CINE_EV_ITEM_CHILDREN     0x12005u /* parent item */
#define CINE_EV_CHANNELS_ADDED    0x12006u /* item */
#define CINE_EV_ITEM_NAME         0x12008u /* item */
#define CINE_EV_ITEM_SOURCE       0x12009u /* item */
#define CINE_EV_PACKAGES_CHANGING 0x1200Au /* item */
#define CINE_EV_PACKAGES_CHANGED  0x1200Bu /* item */
#define CINE_EV_LINK_ADDED        0x1200Du /* CinemaGraphLinkEvent */
#define CINE_EV_LINK_REMOVING     0x1200Eu /* CinemaGraphLinkEvent */
#define CINE_EV_LINK_MOVED        0x1200Fu /* CinemaGraphLinkEvent */
#define CINE_EV_LINK_REMOVED      0x12010u /* CinemaGraphLinkEvent */
#define CINE_EV_BATCH_END         0x12011u /* scene */
#define CINE_EV_TAG_CHANGED       0x12012u /* item */
#define CINE_EV_TAG_ADDED         0x12013u /* item */
#define CINE_EV_TAG_REMOVED       0x12014u /* item */
#define CINE_EV_CHANNELS_REMOVED  0x12015u /* item */
#define CINE_EV_SHIFT_BEGIN       0x12016u /* shift record */
#define CINE_EV_SHIFTED           0x12017u /* {item, first index, count} */
#define CINE_EV_SHIFT_END         0x12018u /* shift record */
#define CINE_EV_CHANNEL_RENAMED   0x12019u /* CineChannelRef */
#define CINE_EV_CHANNEL_HINTS     0x1201Au /* CineChannelRef */
#define CINE_EV_CHANNEL_DEFAULT   0x1201Bu /* CineChannelRef */
#define CINE_EV_CHANNEL_TYPE      0x1201Cu /* CineChannelRef */
#define CINE_EV_CHANNEL_MOVE      0x1201Du /* CineChannelMove */
#define CINE_EV_MOVE_BEGIN        0x1201Eu /* item */
#define CINE_EV_MOVE_END          0x1201Fu /* item */
#define CINE_EV_CHANNELS_MOVED    0x12020u /* item */
#define CINE_EV_ITEM_HIDDEN       0x12021u /* item */
#define CINE_EV_CHANNEL_USERNAME  0x12022u /* CineChannelRef */
#define CINE_EV_UNIQUE_NAME       0x12023u /* item */
#define CINE_EV_ITEM_RENAMING     0x12024u /* item */
#define CINE_EV_COPY_ENDED        0x12025u /* Ord of items */
#define CINE_EV_ITEM_UIHIDDEN     0x12026u /* item */
#define CINE_EV_ALIAS_CREATED     0x12027u /* assembly item */
#define CINE_EV_ALIAS_DESTROYED   0x12028u /* assembly item */
#define CINE_EV_PACKAGE_CREATED   0x40001u /* runtime package (port data word null) */
#define CINE_EV_TYPE_DEFINED      0x40002u /* runtime package (port data word null) */

/* Events of "evalglobal": 0 a channel changed (CineChannelRef), 1 changes
** begin, 2 changes end (no data). */
#define CINE_EVAL_CHANNEL 0u
#define CINE_EVAL_BEGIN   1u
#define CINE_EVAL_END     2u

/* Event data records. */
typedef struct CineChannelRef {
  CineItem *item;
  int32_t channel;
} CineChannelRef;

/* A channel move (0x1201D): range A [aFirst, aLast] moves by aDistance and
** range B [bFirst, bLast] by bDistance; count channels move. */
typedef struct CineChannelMove {
  CineItem *item;
  uint32_t count;
  int32_t aFirst, aLast;
  int32_t bFirst, bLast;
  int32_t aDistance, bDistance;
} CineChannelMove;

/* A graph link (0x1200D to 0x12010); channel indexes are -1 in item graphs. */
typedef struct CinemaGraphLinkEvent {
  CinemaGraph *graph;
  CineItem *source;
  CineItem *target;
  int32_t sourceChannel;
  int32_t targetChannel;
} CinemaGraphLinkEvent;

/* ---- Listener interfaces ------------------------------------------------------------------
** The method tables of the scene listeners: version 1 ends after
** ChannelValueChanged, version 2 after ChannelLinkMoved.  Items come as the
** item's object and scenes as the scene object, without an added
** reference.  Results are ignored.
*/
typedef struct CineSceneListenerMethods {
  XCOMMethod query, addRef, release;
  KxResult (*SceneCreated)(XObject self, XObject scene);
  KxResult (*SceneDestroyed)(XObject self, XObject scene);
  KxResult (*SceneFileChanged)(XObject self, XObject scene, const char *fileName);
  KxResult (*reserved4)(XObject self);
  KxResult (*ItemBatchBegin)(XObject self, XObject scene);
  KxResult (*ItemsDeleted)(XObject self, XObject scene);
  KxResult (*ItemAdded)(XObject self, XObject item);
  KxResult (*ItemRemoved)(XObject self, XObject item);
  KxResult (*ItemParentChanged)(XObject self, XObject item);
  KxResult (*ItemChildrenChanged)(XObject self, XObject item);
  KxResult (*ItemChannelsAdded)(XObject self, XObject item);
  KxResult (*reserved12)(XObject self);
  KxResult (*ItemNameChanged)(XObject self, XObject item);
  KxResult (*ItemSourceChanged)(XObject self, XObject item);
  KxResult (*ItemPackagesChanged)(XObject self, XObject item);
  KxResult (*ChannelValueChanged)(XObject self, const char *action, XObject item, int32_t channel);
  KxResult (*ItemLinkAdded)(XObject self, const char *graph, XObject source, XObject target);
  KxResult (*ItemLinkRemoving)(XObject self, const char *graph, XObject source, XObject target);
  KxResult (*ItemLinkRemoved)(XObject self, const char *graph, XObject source, XObject target);
  KxResult (*ItemLinkMoved)(XObject self, const char *graph, XObject source, XObject target);
  KxResult (*ChannelLinkAdded)(XObject self, const char *graph, XObject source, int32_t sourceChannel,
                               XObject target, int32_t targetChannel);
  KxResult (*ChannelLinkRemoving)(XObject self, const char *graph, XObject source,
                                  int32_t sourceChannel, XObject target, int32_t targetChannel);
  KxResult (*ChannelLinkRemoved)(XObject self, const char *graph, XObject source,
                                 int32_t sourceChannel, XObject target, int32_t targetChannel);
  KxResult (*ChannelLinkMoved)(XObject self, const char *graph, XObject source, int32_t sourceChannel,
                               XObject target, int32_t targetChannel);
  KxResult (*ItemTagChanged)(XObject self, XObject item);
  KxResult (*ItemChannelsRemoved)(XObject self, XObject item);
  KxResult (*ChannelNameChanged)(XObject self, XObject item, int32_t channel);
  KxResult (*ChannelDefaultChanged)(XObject self, XObject item, int32_t channel);
  KxResult (*ChannelHintsChanged)(XObject self, XObject item, int32_t channel);
  KxResult (*ChannelTypeChanged)(XObject self, XObject item, int32_t channel);
} CineSceneListenerMethods;

/* The channel listeners of "evalglobal": version 1 ends after ChannelChanged.
** The item comes as its object with a reference held for the call. */
typedef struct CineChannelListenerMethods {
  XCOMMethod query, addRef, release;
  KxResult (*ChannelChanged)(XObject self, XObject item, int32_t channel);
  KxResult (*ChannelChangesBegin)(XObject self);
  KxResult (*ChannelChangesEnd)(XObject self);
} CineChannelListenerMethods;

/* ---- Packages: definitions and their callbacks ---------------------------------------------- */

/* The functions a package definition may set (CinePackage* setters). */
typedef KxResult (*CinePackageSynthNameFn)(CineItem *item, DString *name);
typedef void (*CinePackagePostLoadFn)(Cinema *scene);
typedef void (*CinePackageCollectFn)(XObject collection, int32_t mode);
typedef XObject (*CinePackageAttachFn)(CineItem *item);
typedef XObject (*CinePackageAttach2Fn)(CineItem *item, void *clientData);
/* Non-zero when the attached object offers the interface (first argument 0). */
typedef int32_t (*CinePackageTestIfcFn)(void *unused, const GUID *iid);
typedef KxResult (*CinePackageAddChanFn)(void *clientData, XObject addChan);
/* An entry of the query-interface or sub-object list: the interface object
** (one reference) for an item's instance, or null. */
typedef XObject (*CinePackageQueryFn)(CineItem *item, void *clientData, const GUID *iid);
/* Local message functions: (item, local data, message code, argument). */
typedef KxResult (*CinePackageMsgFn)(CineItem *item, void *local, int32_t code, void *argument);

/*
** The table of package callbacks (caller-owned), used instead of the local
** message functions.  inst is the package instance interface of the item's
** instance; super the super type's instance interface, or null.
*/
typedef struct CinePackageFuncs {
  KxResult (*attach)(CineItem *item, void *local, XObject super);
  KxResult (*detach)(CineItem *item, void *local, XObject inst);
  int32_t (*duplicateType)(CineItem *item, void *local, XObject inst);
  const int32_t *(*parentTypes)(CineItem *item, void *local, XObject inst);
  KxResult (*newItem)(CineItem *item, void *local, CineItem *other, int32_t mode);
  KxResult (*notify5)(CineItem *item, void *local, XObject inst);
  KxResult (*batchEnd)(CineItem *item, void *local, XObject inst);
  KxResult (*query7)(CineItem *item, void *local, XObject inst);
  KxResult (*added)(CineItem *item, void *local, XObject inst);
  KxResult (*removed)(CineItem *item, void *local, XObject inst);
} CinePackageFuncs;

/* Local message codes (the fallback of each package-instance method). */
#define CINE_MSG_ATTACH    0
#define CINE_MSG_DETACH    1
#define CINE_MSG_DUPTYPE   3
#define CINE_MSG_NEWITEM   4
#define CINE_MSG_NOTIFY5   5
#define CINE_MSG_BATCHEND  6
#define CINE_MSG_QUERY7    7
#define CINE_MSG_PARENTS   8
#define CINE_MSG_ADDED     9
#define CINE_MSG_REMOVED   10

/* Tag-7 functions of a channel, stored unchanged for their users. */
typedef void (*CineChanFunc)(void);

/*
** The package interface ("package2"), which every package server's object
** offers, and the package instance interface ("packageInstance2").
*/
typedef struct CinePackageMethods {
  XCOMMethod query, addRef, release;
  KxResult (*AddChannels)(XObject self, XObject addChan);
  KxResult (*NewInstance)(XObject self, XObject *out);
  KxResult (*SupportIfc)(XObject self, const GUID *iid); /* 0 supported, 1 not */
  KxResult (*PostLoad)(XObject self, XObject scene);
  KxResult (*Collect)(XObject self, XObject collection, int32_t mode);
} CinePackageMethods;

typedef struct CinePackageInstMethods {
  XCOMMethod query, addRef, release;
  KxResult (*AttachItem)(XObject self, XObject item, XObject super);
  KxResult (*DetachItem)(XObject self);
  KxResult (*SynthName)(XObject self, char *buffer, int32_t size);
  int32_t (*DuplicateType)(XObject self);
  KxResult (*AllowParent)(XObject self, XObject other); /* 0 accepted, 1 refused */
  KxResult (*NewItem)(XObject self, XObject other, int32_t mode);
  KxResult (*Notify5)(XObject self);
  KxResult (*BatchEnd)(XObject self);
  KxResult (*Query7)(XObject self);
  KxResult (*Added)(XObject self);
  KxResult (*Removed)(XObject self);
} CinePackageInstMethods;

/* The channel-definition builder "addChan" (CINE_ADDCHAN_IID_TEXT). */
typedef struct CineAddChanMethods {
  XCOMMethod query, addRef, release;
  KxResult (*BeginChannel)(XObject self, const char *name, const char *typeName);
  KxResult (*GradientInput)(XObject self, const char *typeName);
  KxResult (*ValueType)(XObject self, const char *typeName);
  KxResult (*VectorMode)(XObject self, const char *mode);
  KxResult (*DefaultValue)(XObject self, double value, int32_t integer);
  KxResult (*ComponentDefaults)(XObject self, const double *values);
  KxResult (*IntHints)(XObject self, const TextHint *hints);
  KxResult (*UserHints)(XObject self, const TextHint *hints);
  KxResult (*DefaultObject)(XObject self, XObject *out);
  KxResult (*MarkInternal)(XObject self);
} CineAddChanMethods;

/* Channel kinds and vector modes of channel definitions. */
#define CINE_KIND_INT      1
#define CINE_KIND_FLOAT    2
#define CINE_KIND_GRADIENT 3
#define CINE_KIND_OBJECT   4
#define CINE_KIND_OTHER    5

#define CINE_VEC_V    0 /* "V" */
#define CINE_VEC_XY   1 /* "XY" */
#define CINE_VEC_XYZ  2 /* "XYZ" */
#define CINE_VEC_RGB  3 /* "RGB" */
#define CINE_VEC_RGBA 4 /* "RGBA" */
#define CINE_VEC_UV   5 /* "UV" */
#define CINE_VEC_UVW  6 /* "UVW" */

/*
** The tag list of CinePackageAddChannel.  Each tag is an int; the words
** after it are read, in order, as the C types given here, so pass exactly
** these types (a double as 1.0, not 1; a null pointer as a typed pointer).
** An int that is no tag from 1 to 12 is skipped alone.
**
**   tag                   words after it
**   CINECHAN_BEGIN     1  const char *name; when name is not null, then
**                         int type code, const char *type name
**                         (null name: finishes the open channel and ends
**                         the list)
**   CINECHAN_NOP       2  none
**   CINECHAN_VALUETYPE 3  int type code, const char *type name (both 0:
**                         the storage type of the open channel)
**   CINECHAN_DEFAULT   4  double
**   CINECHAN_DEFINT    5  int
**   CINECHAN_VECTOR    6  int vector mode (CINE_VEC_*)
**   CINECHAN_FUNCS     7  CineChanFunc, CineChanFunc
**   CINECHAN_INTHINTS  8  const TextHint *table, int flag (null table and
**                         flag 1: the boolean hints)
**   CINECHAN_USERHINTS 9  const TextHint *table, int flag (likewise)
**   CINECHAN_INTERNAL 10  none
**   CINECHAN_COMPDEFS 11  double, double, double
**   CINECHAN_DEFTEXT  12  const char *text
**
** The macros below spell each tag with its words in their types.  A type
** named by tag 1 that is unknown skips that channel: the open channel is
** finished and the tags up to the next tag 1 are ignored.
*/
#define CINECHAN_BEGIN     1
#define CINECHAN_NOP       2
#define CINECHAN_VALUETYPE 3
#define CINECHAN_DEFAULT   4
#define CINECHAN_DEFINT    5
#define CINECHAN_VECTOR    6
#define CINECHAN_FUNCS     7
#define CINECHAN_INTHINTS  8
#define CINECHAN_USERHINTS 9
#define CINECHAN_INTERNAL  10
#define CINECHAN_COMPDEFS  11
#define CINECHAN_DEFTEXT   12

#define CINE_CHANNEL(name, code, type) \
  (int)CINECHAN_BEGIN, (const char *)(name), (int)(code), (const char *)(type)
#define CINE_CHANNEL_END (int)CINECHAN_BEGIN, (const char *)0
#define CINE_VALUETYPE(code, type) (int)CINECHAN_VALUETYPE, (int)(code), (const char *)(type)
#define CINE_DEFAULT(d) (int)CINECHAN_DEFAULT, (double)(d)
#define CINE_DEFINT(i) (int)CINECHAN_DEFINT, (int)(i)
#define CINE_VECTOR(mode) (int)CINECHAN_VECTOR, (int)(mode)
#define CINE_FUNCS(a, b) (int)CINECHAN_FUNCS, (CineChanFunc)(a), (CineChanFunc)(b)
#define CINE_INTHINTS(table, flag) (int)CINECHAN_INTHINTS, (const TextHint *)(table), (int)(flag)
#define CINE_USERHINTS(table, flag) (int)CINECHAN_USERHINTS, (const TextHint *)(table), (int)(flag)
#define CINE_INTERNAL (int)CINECHAN_INTERNAL
#define CINE_COMPDEFS(a, b, c) (int)CINECHAN_COMPDEFS, (double)(a), (double)(b), (double)(c)
#define CINE_DEFTEXT(text) (int)CINECHAN_DEFTEXT, (const char *)(text)

/* A descriptor of CinePackageAddChannelDesc; a null name ends the array. */
typedef struct CineChannelDesc {
  const char *name;
  int32_t typeCode;
  int32_t vectorMode;
  double value;
  int32_t legacy; /* -1 when not set */
  const TextHint *hints;
  int32_t hintFlag;
} CineChannelDesc;

/* The scene-reference manager table (one per process). */
typedef struct CineXRefManager {
  void (*freeData)(void *data);
  void (*refused)(void);
  int32_t (*allowGraph)(void *data, CineItem *item, const char *graph);
  int32_t (*allowActionValue)(void *data, CineItem *item);
  int32_t (*allowTags)(void *data, CineItem *item);
  int32_t (*allowName)(void *data, CineItem *item);
  int32_t (*allowSelect)(void *data, CineItem *item);
  int32_t (*allowDestroy)(void *data, CineItem *item);
  int32_t (*noOverrides)(void *data, CineItem *item);
} CineXRefManager;

/* Type-list tests: non-zero for members. */
typedef int32_t (*CineTypeTestFunc)(void *clientData, int32_t code, CineTypeList *list);
#define CINE_TYPELIST_ALLTYPES 1
#define CINE_TYPELIST_EAGER    2

/* Report function of CinemaResetEnumStacks: (title, headline, text or null). */
typedef void (*CinemaReportFunc)(const char *title, const char *headline, const char *text);

/* Free callback of the data of an undoable event. */
typedef void (*CineEventFreeFunc)(void *data);

/* Standard graph numbers used here (CinemaGraphById). */
#define CINE_GRAPH_PARENT 19
#define CINE_GRAPH_SOURCE 20
#define CINE_GRAPH_COUNT  43

/* Graph types. */
#define CINE_GRAPH_ITEMS    1u
#define CINE_GRAPH_CHANNELS 2u
#define CINE_GRAPH_TREE     4u
#define CINE_GRAPH_ACYCLIC  8u
#define CINE_GRAPH_NOCOPY   16u
#define CINE_GRAPH_NOOUTER  32u
#define CINE_GRAPH_GOG      64u

TALMOR_BEGIN_DECLS

/* ==== Scenes ================================================================================ */

/*
** CinemaStartup: counted; the first call starts the value types, the host,
** gradients, the object containers and the link graphs, makes the
** process-wide lists and tables, registers the package and scene interface
** aliases, the ports "cinema-db" and "evalglobal" with their listener
** translators, the item and scene containers, the object types "pwrap.package",
** "pwrap.inst", "addChan", "scene" and "item", the set of hidden items, the
** default graphs "aliasItems", "aliasChans", "parent" and "source", manages
** the class "package2" and starts the actions.  The calling thread becomes
** the scene thread.  1; 0 when the first call failed (everything undone).
** CinemaShutdown: counted; the last call frees the package records,
** package definitions, default graphs and type lists and stops what the
** start-up started.  CinemaCleanup runs before the last shut-down.
*/
TALMOR_API int32_t CinemaStartup(void);
TALMOR_API void CinemaShutdown(void);

/*
** CinemaAtLastShutdown: for a unit whose values the scene core holds (a
** value type's channel defaults and item values) and which must not stop
** before them: while the scene core runs, keeps stop to run in its last
** CinemaShutdown, right after the scenes, packages and their values are
** freed and before its own services stop (kept stops run newest first),
** and gives 1; a stop kept already is kept once.  0 when the scene core is
** stopped or already stopping: nothing is kept, the caller stops now.
** Allocates nothing (it is called from shut-downs): up to 16 stops are kept,
** a 17th raises 0x80000002 (nothing kept).  Scene thread.
*/
TALMOR_API int32_t CinemaAtLastShutdown(void (*stop)(void));

/*
** CinemaCleanup: destroys the scenes still open (the root scene's
** sub-scenes, then the root) and frees the default values of every channel
** definition.  Needs an open undo block or suspended undo, like
** CinemaDestroy.
*/
TALMOR_API void CinemaCleanup(void);

/* The root scene, made on first use (file name "{rootCinema}", root type 0);
** CinemaGetRoot without making it. */
TALMOR_API Cinema *CinemaRoot(void);
TALMOR_API Cinema *CinemaGetRoot(void);

/* The open scenes: their number, the index-th, the index of a scene
** (0xFFFFFFFF when it is not open). */
TALMOR_API uint32_t CinemaCount(void);
TALMOR_API Cinema *CinemaByIndex(uint32_t index);
TALMOR_API uint32_t CinemaIndex(Cinema *scene);
/* The first open scene whose file name equals name and that is not exclude. */
TALMOR_API Cinema *CinemaByFilename(const char *name, Cinema *exclude);
/* 1 when the root scene holds the scene directly (makes the root). */
TALMOR_API int32_t CinemaIsTopLevel(Cinema *scene);

/*
** CinemaCreate: a new open scene of root item type `type`, held by the root
** scene; event 0x11000.  Undoable (undo sends 0x11001).  Null when a failure
** was raised and could not be passed on.
** CinemaDestroy: destroys the scene undoably (0x11001 now, 0x11000 on
** undo); its own scene references are detached; ignored while the scene is
** being destroyed and for independent scenes (CinemaIndependentDestroy).
*/
TALMOR_API Cinema *CinemaCreate(uint32_t type);
TALMOR_API void CinemaDestroy(Cinema *scene);
/*
** CinemaCreateIndependent: a scene outside the open list, in the list of
** independent scenes; event 0x11000.  Not undoable.  It lives until
** CinemaIndependentDestroy (or the last CinemaShutdown).
*/
TALMOR_API Cinema *CinemaCreateIndependent(uint32_t type);
TALMOR_API int32_t CinemaIsIndependent(Cinema *scene);

/* Nothing for a == b; else the message "common"/"cineIncompatible" and 0x85100002. */
TALMOR_API void CinemaVerifySame(Cinema *a, Cinema *b);

/* Accessors. */
TALMOR_API uint32_t CinemaItemRootType(Cinema *scene);
TALMOR_API Port *CinemaPort(Cinema *scene);
TALMOR_API XObject CinemaToExport(Cinema *scene);  /* one reference added */
TALMOR_API XObject CinemaAsXObject(Cinema *scene); /* no reference added */
TALMOR_API CineActionData *CineGetActionData(Cinema *scene);
TALMOR_API int32_t CinemaSetupState(Cinema *scene);
TALMOR_API const char *CinemaFilename(Cinema *scene);
TALMOR_API const char *CinemaFileFormat(Cinema *scene);
TALMOR_API const char *CinemaFileDate(Cinema *scene);
TALMOR_API XObject CinemaLoaderOptions(Cinema *scene);
TALMOR_API uint32_t CinemaLoadFlags(Cinema *scene);
TALMOR_API int32_t CinemaPostLoadIsImport(Cinema *scene);

/* Flux states: 2 loading, 1 in a batch or remodelling, else 0. */
TALMOR_API int32_t CinemaInFlux(Cinema *scene);
TALMOR_API int32_t CinemaIsRemodeling(Cinema *scene);
TALMOR_API void CinemaSetRemodeling(Cinema *scene, int32_t on);
TALMOR_API void CinemaSetLoading(Cinema *scene, uint32_t value);
TALMOR_API void CinemaSetQuiet(Cinema *scene, uint32_t value);
TALMOR_API uint32_t Cinema_QuietEvent(Cinema *scene);
TALMOR_API void CinemaResetInFlux(void);
TALMOR_API void CinemaResetEnumStacks(CinemaReportFunc report);

/*
** Scene tags (four-character codes compared unsigned).  CinemaSetTag: a
** value adds or replaces the tag, null removes it; undoable; 1, or 0 when
** a failure was absorbed.  CinemaTagByIndex: the code of the index-th tag
** and its value through value (may be null); an index outside 0 .. count-1
** gives 0 and writes nothing.
*/
TALMOR_API const char *CinemaGetTag(Cinema *scene, uint32_t code);
TALMOR_API int32_t CinemaSetTag(Cinema *scene, uint32_t code, const char *value);
TALMOR_API int32_t CinemaNumTags(Cinema *scene);
TALMOR_API uint32_t CinemaTagByIndex(Cinema *scene, int32_t index, const char **value);

/*
** Extra-data slots (brevik/xtra.h) on every scene, or on the scene scope,
** and on every item of every scene, or of the scene scope; size 0 gives a
** pointer slot.  Raise as XtraAlloc.
*/
TALMOR_API Xtra *CinemaAllocXtra(Cinema *scope, int32_t size);
TALMOR_API Xtra *CinemaAllocXtraF(Cinema *scope, int32_t size, XtraFreeFunc free, void *data);
TALMOR_API Xtra *CineItemAllocXtraF(Cinema *scope, int32_t size, XtraFreeFunc free, void *data);
TALMOR_API Xtra *CineItemAllocXtra(Cinema *scope, int32_t size);

/*
** Naming.  Styles 0 "%s (%d)", 1 "%s(%d)", 2 "%s %d", 3 "%s_%d", 4 "%s%d";
** CinemaSetIndexStyle keeps the style for any other value.  Index 1 adds
** nothing.  CinemaRemoveIndex strips an appended index in place.
** CinemaDefineStrings copies the untitled name (null: "untitled").
** CinemaFriendlyFilename: the display name in a rolling buffer; flag 1
** appends "*" when changed, flag 2 drops the extension.
*/
TALMOR_API void CinemaSetIndexStyle(int32_t style);
TALMOR_API int32_t CinemaIndexStyle(void);
TALMOR_API const char *CinemaAppendIndexDS(DString *ds, const char *name, int32_t index);
TALMOR_API char *CinemaAppendIndex(const char *name, int32_t index, char *buffer, int32_t size);
TALMOR_API char *CinemaAppendIndexRaw(char *buffer, int32_t index);
TALMOR_API char *CinemaRemoveIndex(char *name);
TALMOR_API void CinemaDefineStrings(const char *untitled);
TALMOR_API const char *CinemaFriendlyFilename(Cinema *scene, int32_t flags);

/* File name and format.  CinemaSetDefaultFormat copies the text (null:
** "$Cinema"). */
TALMOR_API void CinemaSetFilename(Cinema *scene, const char *name);
TALMOR_API void CinemaSetFileFormat(Cinema *scene, const char *format);
TALMOR_API const char *CinemaDefaultFormat(void);
TALMOR_API void CinemaSetDefaultFormat(const char *format);

/* The packages carried by the scene's items, sorted by address (cached). */
TALMOR_API Ord *CinemaPackageList(Cinema *scene);
TALMOR_API int32_t CinemaSubgraphCleanup(Cinema *scene);

/* ==== Scene events and change counting ====================================================== */

/* Dispatches one event now: derived state, the ports, change counting. */
TALMOR_API void Cinema_OutEvent(Cinema *scene, uint32_t code, void *data);
/*
** An undoable event: recorded with send 1 it is sent now and on every redo;
** with 0 on every undo.  free (may be null) is called with data when the
** step is dropped.  Raises as UndoApplyPending.
*/
TALMOR_API void Cinema_UndoableEvent(int32_t send, Cinema *scene, uint32_t code, void *data);
TALMOR_API void Cinema_UndoableEventData(int32_t send, Cinema *scene, uint32_t code, void *data,
                                         CineEventFreeFunc free);
/* Marks the scene changed (non-zero) or unchanged (0). */
TALMOR_API void CinemaChanged(Cinema *scene, int32_t changed);
TALMOR_API uint32_t CinemaHasChanged(Cinema *scene);
TALMOR_API uint32_t CinemaAbsoluteChanges(Cinema *scene);
TALMOR_API void CinemaSignalEvalTimeChanged(Cinema *scene);
TALMOR_API void CinemaValidateEvalTracker(Cinema *scene);

/* ==== Items =================================================================================== */

/*
** CineItemCreate: a new item of a defined type (an undefined code prints
** the failed-check line and raises 0x80000017, creating nothing).  Events
** 0x12000, 0x12002, 0x12011; undoable.
** CineItemDestroy: the item and, recursively, its instances.
** CineItemDestroySingle: the item alone (its instances lose the link).
** CinemaDestroyItems: the items of the list and their instances (null
** scene: the first item's); CinemaDestroyItemClosure: the same after
** widening the list to its destroy closure.
*/
TALMOR_API CineItem *CineItemCreate(Cinema *scene, int32_t typeCode);
TALMOR_API void CineItemDestroy(CineItem *item);
TALMOR_API void CineItemDestroySingle(CineItem *item);
TALMOR_API void CinemaDestroyItems(Cinema *scene, Ord *items);
TALMOR_API void CinemaDestroyItemClosure(Cinema *scene, Ord *items);

TALMOR_API int32_t CineItemType(CineItem *item);
TALMOR_API int32_t CineItemTestType(CineItem *item, int32_t code);
TALMOR_API int32_t CineItemTestTypes(CineItem *item, const int32_t *codes);
TALMOR_API int32_t CineItemSupportIfc(CineItem *item, const GUID *iid);
TALMOR_API Cinema *CineItemContext(CineItem *item);
TALMOR_API int32_t CineItemTestContext(CineItem *item, Cinema *scene);
TALMOR_API int32_t CineItemTestContextRef(CineItem *item, Cinema *scene);
TALMOR_API Cinema *CineItemVerifyContext(CineItem *item, Cinema *scene);

TALMOR_API CineItem *CineItemSource(CineItem *item);
TALMOR_API CineItem *CineItemRootSource(CineItem *item);
TALMOR_API int32_t CineItemInstanceCount(CineItem *item);
TALMOR_API CineItem *CineItemInstanceByIndex(CineItem *item, int32_t index);
TALMOR_API void CineItemSetSource(CineItem *item, CineItem *source);

TALMOR_API CineItem *CineItemReference(CineItem *item);
TALMOR_API CineXRef *CineItemXRefCinema(CineItem *item);
TALMOR_API XObject CineItemAsXObject(CineItem *item);
TALMOR_API XObject CineItemToExport(CineItem *item);
TALMOR_API CinePackageInst *CineItemExtract(CineItem *item);
TALMOR_API int32_t CineItemWasLoaded(CineItem *item);
TALMOR_API void CineItemSetHidden(CineItem *item, int32_t hidden);
TALMOR_API int32_t CineItemHidden(CineItem *item);
TALMOR_API const char *CineItemIdentString(CineItem *item);

/* ---- Idents, names and tags ----
** Idents are unique in the scene (the ident table finds an item under its
** current ident only); user names are what the user typed (empty: none);
** unique names are built from the user name, reference target, source or
** type with a numeric index in the scene's index style.  Tags are string
** values under four-character codes, inherited by reference items.
*/
TALMOR_API uint32_t CineItemIdentHash(CineItem *item);
TALMOR_API const char *CineItemSetIdentString(CineItem *item, const char *ident);
TALMOR_API CineItem *CineLookupItemIdent(Cinema *scene, const char *ident);
TALMOR_API const char *CineItemName(CineItem *item);
TALMOR_API void CineItemSetName(CineItem *item, const char *name);
TALMOR_API const char *CineItemUniqueName(CineItem *item);
TALMOR_API int32_t CineItemUniqueIndex(CineItem *item);
TALMOR_API void CineItemSetUniqueIndex(CineItem *item, int32_t index);
TALMOR_API void CineItemInvalidateName(CineItem *item);
TALMOR_API void CineItemLockUniqueName(int32_t flag);
TALMOR_API CineItem *CineLookupItemUniqueName(Cinema *scene, const char *name);
TALMOR_API CineItem *CineLookupItem(Cinema *scene, const char *text);
TALMOR_API CineItem *CineItemLookupByNameType(Cinema *scene, const char *name);
TALMOR_API int32_t CineLookupType(const char *name);
TALMOR_API const char *CineItemGetTag(CineItem *item, uint32_t code);
TALMOR_API int32_t CineItemSetTag(CineItem *item, uint32_t code, const char *value);
TALMOR_API int32_t CineItemTestTag(CineItem *item, uint32_t code, const char *value);
TALMOR_API int32_t CineItemNumTags(CineItem *item);
TALMOR_API uint32_t CineItemTagByIndex(CineItem *item, int32_t index, const char **value);
TALMOR_API int32_t CineItemLocalNumTags(CineItem *item);
TALMOR_API uint32_t CineItemLocalTagByIndex(CineItem *item, int32_t index, const char **value);
TALMOR_API void CineItemSetUIHidden(CineItem *item, int32_t hidden);
TALMOR_API int32_t CineItemUIHidden(CineItem *item);

TALMOR_API void CinemaDefineXRefManager(const CineXRefManager *table);
TALMOR_API int32_t CineItem_AllowActionValue(CineItem *item);
TALMOR_API int32_t CineItemActionsLocked(CineItem *item);
TALMOR_API int32_t CineItemSelectLocked(CineItem *item);
TALMOR_API int32_t CineItemHasOverrides(CineItem *item);

/* ==== Package and channel definitions ======================================================== */

TALMOR_API void CinePackageDefine(const char *name);
/* CinePackageDefineOnce: as CinePackageDefine unless a definition of that
** name is held already (the scene core keeps its definitions until its last
** stop, past a stop and start of the unit that made them): that one is made
** current then.  1 when defined now, 0 when held; raises as CinePackageDefine. */
TALMOR_API int32_t CinePackageDefineOnce(const char *name);
/* Setters: name null means the current definition (the last defined or named). */
TALMOR_API void CinePackageAddChanFunc(const char *name, CinePackageAddChanFn fn, void *data);
TALMOR_API void CinePackageAttachFunc(const char *name, CinePackageAttachFn attach,
                                      CinePackageTestIfcFn test);
TALMOR_API void CinePackageAttachFunc2(const char *name, CinePackageAttach2Fn attach,
                                       CinePackageTestIfcFn test, void *data);
TALMOR_API void CinePackageAddQueryFunc(const char *name, CinePackageQueryFn fn, void *data,
                                        const GUID *iid);
TALMOR_API void CinePackageSubObjectFunc(const char *name, CinePackageQueryFn fn, void *data,
                                         const GUID *iid);
TALMOR_API void CinePackageSynthNameFuncDS(const char *name, CinePackageSynthNameFn fn);
TALMOR_API void CinePackagePostLoadFunc(const char *name, CinePackagePostLoadFn fn);
TALMOR_API void CinePackageCollectFunc(const char *name, CinePackageCollectFn fn);
TALMOR_API void CinePackageSetFuncs(const char *name, const CinePackageFuncs *table);
/* CinePackageKeepChannels: the definition keeps its first count channel
** records (one a component) and frees those after them, so that a start
** that failed part way through a channel can define it again; a negative
** count frees nothing.  The number of records held, or -1 for an unknown
** name (the failed-check line is printed). */
TALMOR_API int32_t CinePackageKeepChannels(const char *name, int32_t count);
TALMOR_API void CinePackageSetLocal(const char *name, CinePackageMsgFn a, CinePackageMsgFn b,
                                    int32_t localSize);

/*
** CinePackageAddChannel: declares channels from the tag list (see
** CINECHAN_*), ended by CINE_CHANNEL_END.  1, or 0 when a failure was
** raised inside (records finished before it stay).  An unknown package
** name prints the failed-check line and gives 0.
** CinePackageAddChannelV: the same over a va_list.
*/
TALMOR_API int32_t CinePackageAddChannel(const char *name, int tag, ...);
TALMOR_API int32_t CinePackageAddChannelV(const char *name, int tag, va_list args);
TALMOR_API int32_t CinePackageAddChannelDesc(const char *name, const CineChannelDesc *descs,
                                             int32_t count);
/* Defaults from values: doubles for floating channels, int32_t for integer
** ones, value pointers for the others (one element per component). */
TALMOR_API void CinePackageSetDefault(const char *name, const char *channel, const void *values);
/* The vector-mode table {0 "V", 1 "XY", ... 6 "UVW"}. */
TALMOR_API const TextHint *CineChannelVectorTextHints(void);

/* Runtime packages: one per "package2" server, made on first use. */
TALMOR_API CinePackage *CinePackageFind(const char *name);
TALMOR_API const char *CinePackageName(CinePackage *package);
TALMOR_API int32_t CinePackageItemType(CinePackage *package);
/* The package object's interface when the package is initialised, else null. */
TALMOR_API XObject CinePackageQueryIfc(CinePackage *package, const GUID *iid);
/* The number of its channel definitions (as initialised). */
TALMOR_API int32_t CineItemPackageChannelCount(CinePackage *package);
/* Initialise the package: its channel definition named exactly so / that
** channel's integer hints; null when absent or the package failed. */
TALMOR_API CineChannelDef *Package_ChanLookup(CinePackage *package, const char *name);
TALMOR_API const TextHint *CineItemPackageChannelHints(CinePackage *package, const char *name);

/* Package instances of an item.  The list runs from the newest added
** package to the root super type's; the channel index space the other way. */
TALMOR_API int32_t CineItemTestPackage(CineItem *item, CinePackage *package);
/* The instance object (no reference added), or null. */
TALMOR_API XObject CineItemPackageObject(CineItem *item, CinePackage *package);
/* The attached object / local data of a definition's instance; null when
** the item lacks the package or its instance is a plug-in's own. */
TALMOR_API XObject CineItemPackagePeekAttached(CineItem *item, CinePackage *package);
TALMOR_API void *CineItemPackageLocal(CineItem *item, CinePackage *package);
/* The added packages (before the own type's): their count, the index-th
** from the newest (null past them). */
TALMOR_API int32_t CineItemPackageCount(CineItem *item);
TALMOR_API CinePackage *CineItemPackageByIndex(CineItem *item, int32_t index);
/* The item object's interface (one reference), or null. */
TALMOR_API XObject CineItemInterface(CineItem *item, const GUID *iid);
TALMOR_API int32_t CineItemAddPackage(CineItem *item, CinePackage *package);
TALMOR_API int32_t CineItemRemPackage(CineItem *item, CinePackage *package);

/* ==== Item enumeration ===========================================================================
** Items come slot by slot in increasing type code, in insertion order within
** a slot; a type filter takes subtypes too, -1 all types.  The scene's stack
** holds six nested cursors: CineFirstItem raises 0x8000001a for a seventh;
** a loop left before CineNextItem gave null calls CineAbortEnum.
*/
TALMOR_API CineItem *CineFirstItem(Cinema *scene, int32_t type);
TALMOR_API CineItem *CineNextItem(Cinema *scene);
TALMOR_API void CineAbortEnum(Cinema *scene);
TALMOR_API CineItemEnum *CineItemEnumCreate(Cinema *scene, int32_t type);
TALMOR_API CineItemEnum *CineItemEnumIfcCreate(Cinema *scene, const GUID *iid);
TALMOR_API void CineItemEnumDestroy(CineItemEnum *cursor);
TALMOR_API CineItem *CineItemEnumFirst(CineItemEnum *cursor);
TALMOR_API CineItem *CineItemEnumNext(CineItemEnum *cursor);
TALMOR_API CineItem *CineItemEnumCinemaFirst(Cinema *scene, CineItemEnum *cursor);
TALMOR_API int32_t CineItemCount(Cinema *scene, int32_t type);
TALMOR_API CineItem *CineItemByIndex(Cinema *scene, int32_t type, int32_t index);
TALMOR_API CineItem *CinemaAnyItem(Cinema *scene, int32_t type);
TALMOR_API int32_t CineItemCountByTypes(Cinema *scene, const int32_t *codes);
TALMOR_API CineItem *CineItemByIndexByTypes(Cinema *scene, const int32_t *codes, int32_t index);
TALMOR_API int32_t CineItemToIndex(Cinema *scene, CineItem *item);
/* The item's index among its siblings in the parent graph (children of its
** parent, or the scene's top-level items), or -1. */
TALMOR_API int32_t CineItemSubIndex(Cinema *scene, CineItem *item);
/* Append to the array (not cleared). */
TALMOR_API void CineItemCollectType(Cinema *scene, int32_t type, Ord *out);
TALMOR_API void CineItemCollectInstances(CineItem *item, Ord *out);
TALMOR_API void CineItemCollectReferences(CineItem *item, Ord *out);

/* ---- Item collections ----
** "item.coll" objects (interface "item.coll"): the methods after the three
** common ones are Test (0 member, 1 not), Count (type below 1: all members;
** else the members of that type or a subtype), ByIndex (the same selection;
** one reference; 0x80000015 past the end) and Add (1 when a member already;
** 0x85100002 for an item of another scene; else appended to the pending
** items, 0).  Inside the scene core a failing method raises.
*/
#define CINE_ITEMCOLL_IID_TEXT "8D37934E-F517-45F1-90F0-8C17F595DC7D" /* "item.coll" */

typedef struct CineItemCollMethods {
  XCOMMethod query, addRef, release;
  KxResult (*Test)(XObject self, XObject item);
  KxResult (*Count)(XObject self, int32_t type, int32_t *count);
  KxResult (*ByIndex)(XObject self, int32_t type, int32_t index, XObject *item);
  KxResult (*Add)(XObject self, XObject item);
} CineItemCollMethods;

/* A new collection object over an empty record (one reference; freed with
** the last).  Raises 0x80000002. */
TALMOR_API XObject ItemCollectionSpawn(void);
/* Empties it, then takes the items of the array (null: none) as members. */
TALMOR_API void ItemCollectionReset(XObject collection, const Ord *items);
/* The pending items become members; out (when not null) receives the
** members; 1 when a member was added. */
TALMOR_API int32_t ItemCollectionCoalesce(XObject collection, Ord *out);
/* Adds the items linked (forward or reverse) in the item graph named graph
** to every item the collection holds of the type (negative: all): 0,
** 0x80000000 for a null collection or name or a scene without such an
** item graph, or a method's failure. */
TALMOR_API KxResult ItemCollectionCollectGraph(XObject collection, int32_t type, const char *graph,
                                               int32_t forward);
/* Widens the array to its closure, sorted by address: mode 3 the
** instances, -1 nothing (duplicates go), any other mode the packages'
** Collect passes.  Raises a package's failure. */
TALMOR_API void CineItemCloseCollection(Ord *items, int32_t mode);

/* ==== Item hierarchy ============================================================================
** The scene's "parent" graph: an item's parent is its forward link, its
** children its reverse links in order, the top-level items the graph's
** roots.  Collections append to the list and give the number appended.
*/
TALMOR_API CinemaGraph *CinemaParentGraph(Cinema *scene);
TALMOR_API int32_t CineItemSetParent(CineItem *item, CineItem *parent, int32_t position);
TALMOR_API CineItem *CineItemParent(CineItem *item);
TALMOR_API CineItem *CineItemRoot(CineItem *item);
TALMOR_API int32_t CineItemTestParent(CineItem *item, CineItem *ancestor);
TALMOR_API CineItem *CineItemParentOfType(CineItem *item, int32_t code);
TALMOR_API int32_t CineItemCollectParents(CineItem *item, Ord *list);
TALMOR_API int32_t CineItemCollectChildren(CineItem *item, Ord *list);
TALMOR_API int32_t CineItemCollectHierarchy(CineItem *item, Ord *list);
TALMOR_API int32_t CineItemCollectHierarchyType(CineItem *item, int32_t mode, Ord *list);
TALMOR_API int32_t CineItemCompareHierarchy(CineItem *a, CineItem *b);
TALMOR_API int32_t CineSubItemCount(Cinema *scene, CineItem *parent);
TALMOR_API CineItem *CineSubItemByIndex(Cinema *scene, CineItem *parent, int32_t index);
TALMOR_API int32_t CineSubItemIndex(Cinema *scene, CineItem *parent, CineItem *child);
TALMOR_API int32_t CineSubItemCountType(Cinema *scene, CineItem *parent, int32_t code);
TALMOR_API CineItem *CineSubItemByIndexType(Cinema *scene, CineItem *parent, int32_t code,
                                            int32_t index);
TALMOR_API int32_t CineSubItemCountByTypes(Cinema *scene, CineItem *parent, const int32_t *codes);
TALMOR_API CineItem *CineSubItemByIndexByTypes(Cinema *scene, CineItem *parent,
                                               const int32_t *codes, int32_t index);
/* Places a top-level item in the top-level order (CinemaGraphRootSetPos). */
TALMOR_API int32_t CineSubItemSetRootIndex(Cinema *scene, CineItem *item, int32_t position);

/* ==== Item channels =============================================================================
** Channels are addressed as (item, index): the root super type's channels,
** each package down to the own type, the added packages (oldest first),
** the user channels; -1 is no channel.  Queries with an index that has no
** channel give their "none" result.
*/
TALMOR_API int32_t CineChannelCount(CineItem *item);
TALMOR_API CineChannelDef *Item_Chan(CineItem *item, int32_t index);
TALMOR_API int32_t CineUserChannelCount(CineItem *item);
TALMOR_API const char *CineChannelName(CineItem *item, int32_t index);
TALMOR_API int32_t CineChannelType(CineItem *item, int32_t index);
TALMOR_API int32_t CineChannelIsInternal(CineItem *item, int32_t index);
TALMOR_API CinePackage *CineChannelPackage(CineItem *item, int32_t index);
TALMOR_API int32_t CineChannelVectorSize(int32_t mode);
TALMOR_API int32_t CineChannelVectorMode(CineItem *item, int32_t index, int32_t *position);
TALMOR_API int32_t Item_ChanRange(CineItem *item, int32_t index, int32_t mode, int32_t *count);
TALMOR_API int32_t CineItemPackageStartIndex(CineItem *item, CinePackage *package);
TALMOR_API double CineChannelGetDefault(CineItem *item, int32_t index);
TALMOR_API const TextHint *CineChannelIntHintBase(CineItem *item, int32_t index);
TALMOR_API const TextHint *CineChannelIntHintUser(CineItem *item, int32_t index);
TALMOR_API int32_t PerformanceKillerCineLookupChannel(int32_t on);
TALMOR_API int32_t CineItemLookupChannel(CineItem *item, const char *name);
TALMOR_API int32_t CineItemLookupUserChannel(CineItem *item, const char *name);
/* Unique channel names: 0 when the name is free; else the name with the
** first free number appended, and 1.  The N form takes the buffer's size
** (0x8000001e when it does not fit); the form without a size assumes room
** for the name and 11 more bytes. */
TALMOR_API int32_t CineChannelUniqueNameDS(CineItem *item, const char *name, DString *ds);
TALMOR_API int32_t CineChannelUniqueNameN(CineItem *item, const char *name, char *buffer,
                                          int32_t size);
TALMOR_API int32_t CineChannelUniqueName(CineItem *item, const char *name, char *buffer);
/* The name's letters, digits, "." and "_"; 1 when nothing was dropped.  The
** N form cuts to the buffer's size; the form without a size writes at most
** the name's length and the terminator. */
TALMOR_API int32_t CineChannelNameVerifyDS(const char *name, DString *ds);
TALMOR_API int32_t CineChannelNameVerifyN(const char *name, char *buffer, int32_t size);
TALMOR_API int32_t CineChannelNameVerify(const char *name, char *buffer);
/* User channels (undoable, over the item's instance group). */
TALMOR_API int32_t CineItemAddChannel(CineItem *item, int tag, ...);
TALMOR_API int32_t CineItemRemChannel(CineItem *item, int32_t index);
TALMOR_API int32_t CineChannelSetName(CineItem *item, int32_t index, const char *name);

/* ---- Channel types, information, edits, references and resolution ---- */

/* The record of CineChannelGetInfo; fields that do not apply are zero. */
typedef struct CineChannelInfo {
  CineItem *item;
  int32_t index;
  const char *name;
  int32_t kind;
  int32_t vectorMode;
  int32_t position;         /* within the vector */
  ExoType *valueType;       /* storage type (integer, floating), second type (objects) */
  ExoType *evalType;        /* storage type; "gradstack" for gradients */
  const TextHint *hints;    /* merged hints with user hints, else integer hints */
  int32_t gradInput;
  int32_t gradOutput;
  int32_t defInt;           /* integer channels */
  float defFloat;           /* floating channels and gradients */
} CineChannelInfo;

TALMOR_API ExoType *CineChannelStorageType(CineItem *item, int32_t index);
TALMOR_API ExoType *CineChannelEvalType(CineItem *item, int32_t index);
TALMOR_API int32_t CineChannelGradient(CineItem *item, int32_t index, int32_t *input,
                                       int32_t *output);
TALMOR_API int32_t CineChannelGetInfo(CineItem *item, int32_t index, CineChannelInfo *info);
/* Integer hints, or the merged table when the channel has user hints
** (integer hints, then user hints, ended by {-1, null}); the second form
** first follows an alias channel to its assembly channel and resolves. */
TALMOR_API const TextHint *CineChannelIntHintRaw(CineItem *item, int32_t index);
TALMOR_API const TextHint *CineChannelIntHint(CineItem *item, int32_t index);
TALMOR_API int32_t CineChannelIsCommon(CineItem *item, int32_t index, CineItem *other);
TALMOR_API int32_t CineItemCommonChannels(CineItem *item, CineItem *other);
TALMOR_API int32_t CineItemMatchChannelIndex(CineItem *item, int32_t index, CineItem *other);

/* User-channel edits (undoable, over the instance group; 0 for package
** channels).  Type indexes: 0 "float", 1 "distance", 2 "angle", 3
** "percent", 4 "integer", 5 "light", 6 "time", 7 "speed", 8 "force", 9
** "mass", 10 "acceleration", 11 "pixel", 12 "fpixel", 13 "focallength", 14
** "boolean". */
TALMOR_API int32_t CineChannelSetType(CineItem *item, int32_t index, int32_t typeIndex);
TALMOR_API int32_t CineChannelGetType(CineItem *item, int32_t index);
TALMOR_API int32_t CineChannelSetDefault(CineItem *item, int32_t index, double value);
TALMOR_API int32_t CineChannelSetMinMaxHint(CineItem *item, int32_t index, int32_t isMax,
                                            double value);
TALMOR_API int32_t CineChannelRemoveMinMaxHint(CineItem *item, int32_t index, int32_t isMax);
TALMOR_API int32_t CineChannelSetUsernameHint(CineItem *item, int32_t index, const char *name);
TALMOR_API int32_t CineItemMoveChannel(CineItem *item, int32_t from, int32_t to);
TALMOR_API const char *CineItemDuplicateChannel(Cinema *scene, CineItem *item, CineItem *source,
                                                int32_t index, int32_t wholeVector);
/* An "addChan" object (one reference) appending user channels to the item
** directly; null for a reference item.  Finish it with BeginChannel(null). */
TALMOR_API XObject CineItemAddChannelToExport(CineItem *item);

/* The channel holding the value of (item, index): 1 and it, or 0. */
TALMOR_API int32_t CineChannelResolve(CineItem *item, int32_t index, CineItem **outItem,
                                      int32_t *outIndex);
/* Finds the channel by name when no index is given (-1 or a null index),
** resolves it and gives its name and index: 0, 0x80000017 for no such
** name, 0x80000015 when the resolved index has no channel. */
TALMOR_API KxResult CineChannelResolveLookup(CineItem **item, const char **name, int32_t *index);
/* References from an owner's node {owner, -1} to channels in a channel
** graph.  The by-index and lookup keys stay valid until the graph's next
** edit. */
TALMOR_API int32_t CineChannelRefAdd(CinemaGraph *graph, CineItem *owner, CineItem *item,
                                     int32_t index);
TALMOR_API int32_t CineChannelRefRemove(CinemaGraph *graph, CineItem *owner, CineItem *item,
                                        int32_t index);
TALMOR_API int32_t CineChannelRefCount(CinemaGraph *graph, CineItem *owner);
TALMOR_API const CineChannelRef *CineChannelRefByIndex(CinemaGraph *graph, CineItem *owner,
                                                       int32_t n);
TALMOR_API const CineChannelRef *CineChannelRefLookup(CinemaGraph *graph, CineItem *owner,
                                                      CineItem *item, int32_t index);
/* The flat channel numbering of a scene: the total (items of the base
** cursor's filter in enumeration order), an item's first channel (raises
** 0x85100002 for an item of another scene). */
TALMOR_API int32_t Cinema_ChanCount(Cinema *scene);
TALMOR_API int32_t Item_ChanOffset(Cinema *scene, CineItem *item);

/* ==== Item types and type lists ================================================================ */

/* CineDefineType: the package's item type with the code (0: the next free
** one) under the super type's code; the type code, -1 when the package or
** its server is missing or the type cannot be made (its super type
** missing).  Running out of memory passes to the caller's frame. */
TALMOR_API int32_t CineDefineType(int32_t code, int32_t superCode, const char *package);
TALMOR_API int32_t CineTypeMax(void);
TALMOR_API int32_t CineTypeCount(void);
TALMOR_API int32_t CineTypeByIndex(int32_t index);
TALMOR_API const char *CineTypeName(int32_t code);
TALMOR_API int32_t CineLookupSuper(int32_t code);
TALMOR_API int32_t CineTypeTest(int32_t code, int32_t ancestor);
TALMOR_API int32_t CineTypeCommonAncestor(int32_t a, int32_t b);
TALMOR_API int32_t CineSubTypeCount(int32_t code);
TALMOR_API const char *CineSubTypeName(int32_t code, int32_t index);
TALMOR_API int32_t CineTypeSupportIfc(int32_t code, const GUID *iid);
TALMOR_API int32_t CineTypeMaySupportIfc(int32_t code, const GUID *iid);
TALMOR_API void CineTypeAddTag(int32_t code, const char *key, const char *value);
TALMOR_API const char *CineTypeGetTag(int32_t code, const char *key, int32_t inherit);
TALMOR_API int32_t CineTypeIsMask(int32_t code);
/* Appends the codes (as pointer-sized integers) of the types with the tag. */
TALMOR_API int32_t CineTypesOfTag(const char *tag, Ord *codes, int32_t inherit);
TALMOR_API const int32_t *CineMaskTypes(void);
TALMOR_API const int32_t *Cine_ValidateTagTypes(int32_t **cache, const char *tag, int32_t inherit);
TALMOR_API int32_t CineTypeCreateOK(int32_t code);
TALMOR_API int32_t CineTypeConvertOK(int32_t code);
TALMOR_API int32_t PerformanceKillerCineTypeTest(int32_t on);

TALMOR_API CineTypeList *CineTypeListCreate(CineTypeTestFunc test, void *data, int32_t flags);
TALMOR_API CineTypeList *CineTypeListIfcCreate(const GUID *iid);
TALMOR_API void CineTypeListDestroy(CineTypeList *list);
TALMOR_API void CineTypeListInvalidate(CineTypeList *list);
TALMOR_API int32_t CineTypeListCount(CineTypeList *list);
TALMOR_API const int32_t *CineTypeListArray(CineTypeList *list);
TALMOR_API int32_t CineTypeListTest(CineTypeList *list, int32_t code);

/* ==== Scene graphs and scene references ========================================================
** A declaration (CinemaGraphDefault) gives every scene, open or made later,
** its graph of that name; CinemaGraphCreate and CinemaGraphDestroy change a
** scene's list undoably (0x10000 and 0x10001 before the change on do, undo
** and redo).  A scene reference merges its sub-scene's graphs into the
** graphs of the same name as subgraphs.
*/
TALMOR_API void CinemaGraphDefault(const char *name, uint32_t type);
/* 1 when a declaration of that name is in force (until the scene core stops), else 0. */
TALMOR_API int32_t CinemaGraphIsDefault(const char *name);
TALMOR_API CinemaGraph *CinemaGraphCreate(Cinema *scene, const char *name, uint32_t type);
TALMOR_API CinemaGraph *CinemaGraphLookup(Cinema *scene, const char *name);
TALMOR_API const char *CinemaGraphName(CinemaGraph *graph);
TALMOR_API uint32_t CinemaGraphType(CinemaGraph *graph);
TALMOR_API HyGraph *CinemaGraphHyGraph(CinemaGraph *graph);
TALMOR_API Cinema *CinemaGraphContext(CinemaGraph *graph);
/* Standard numbers 0 to 42: the name, the scene's graph (null from 43 on
** and for names not declared). */
TALMOR_API const char *CinemaGraphStandardName(uint32_t number);
TALMOR_API CinemaGraph *CinemaGraphById(Cinema *scene, uint32_t number);
TALMOR_API int32_t CinemaGraphCount(Cinema *scene);
/* Null for any index not below the count. */
TALMOR_API CinemaGraph *CinemaGraphByIndex(Cinema *scene, int32_t index);
/* Roots of item graphs: the explicit root order, then the scene's other
** items without a forward link, in enumeration order.  One enumeration per
** graph at a time; counting and indexing past the explicit roots walk
** every item of the scene. */
TALMOR_API CineItem *CinemaGraphFirstRoot(CinemaGraph *graph);
TALMOR_API CineItem *CinemaGraphNextRoot(CinemaGraph *graph);
TALMOR_API void CinemaGraphAbortEnum(CinemaGraph *graph);
TALMOR_API int32_t CinemaGraphRootCount(CinemaGraph *graph);
TALMOR_API CineItem *CinemaGraphRootByIndex(CinemaGraph *graph, int32_t index);
/* Explicit root orders (undoable, 0x10002 after each change).  SetPos: 0,
** -2 for an item with a forward link, -1 on failure; Remove: 0, -2 for an
** item not in the order, -1 on failure. */
TALMOR_API int32_t CinemaGraphRootSetPos(CinemaGraph *graph, CineItem *item, int32_t position);
TALMOR_API int32_t CinemaGraphRootRemove(CinemaGraph *graph, CineItem *item);
/* 1 (also when the scene has no graph of that name), 0 on failure. */
TALMOR_API int32_t CinemaGraphDestroy(Cinema *scene, CinemaGraph *graph);
/* Gog links between nodes (item, index) of graph, in the gog graph whose
** link graph is hg: the link graph's results; the test gives the target's
** position in the source's forward list, or -1. */
TALMOR_API int32_t CineGogAddLink(HyGraph *hg, CinemaGraph *graph, CineItem *source,
                                  CineItem *target, int32_t sourceIndex, int32_t targetIndex);
TALMOR_API int32_t CineGogRemoveLink(HyGraph *hg, CinemaGraph *graph, CineItem *source,
                                     CineItem *target, int32_t sourceIndex, int32_t targetIndex);
TALMOR_API int32_t CineGogTestLink(HyGraph *hg, CinemaGraph *graph, CineItem *source,
                                   CineItem *target, int32_t sourceIndex, int32_t targetIndex);
TALMOR_API void CineXRefDestroy(CineXRef *xref);
/* Points the reference at newSubScene: doomed reference items go first,
** pairs holds (old target, new target) items one after the other. */
TALMOR_API void CineXRefSwapItems(CineXRef *xref, Cinema *newSubScene, Ord *pairs, Ord *doomed);

/* ---- Scene references: what the action store reads ---------------------------------------- */

/* Called with (data, parent); a non-zero result ends the walk. */
typedef int32_t (*CineSubCinemaParentFunc)(void *data, Cinema *parent);
/* The scene the reference refers to, or null. */
TALMOR_API Cinema *CineXRefSubCinema(CineXRef *xref);
/* The item of the referencing scene that stands for the referenced scene's
** item through the reference, or null. */
TALMOR_API CineItem *CineXRefReferenceItem(CineXRef *xref, CineItem *item);
/* Calls back for each direct parent (references or holds the scene), from
** the last registration to the first, or with all for each scene that
** contains the scene at any depth (its ancestors, from the last); the first
** non-zero result, else 0. */
TALMOR_API int32_t CineSubCinemaEnumParents(Cinema *scene, CineSubCinemaParentFunc callback,
                                            void *data, int32_t all);
/* Sub-scenes keep their registration order: does nothing. */
TALMOR_API void CineSubCinemaSetIndex(Cinema *scene, Cinema *subScene, int32_t index);


/* ==== Scene files ================================================================================
** A scene file is one XML block file with the root block "orvan-cinema".
** File clients write and read it in passes over a transfer context: saving
** runs passes 1, 3, 4 and 2; loading pass 1, pass 5 once per top-level
** block of the client, the resolution of the reference tables, then passes
** 6 and 2.  Clients are called in ascending order of their sort key.
*/
typedef struct CineTrans CineTrans;
typedef int32_t (*CineIOFunc)(Cinema *scene, int32_t pass, CineTrans *context);

#define CINE_LOADTARGET_IID_TEXT "A914B4F9-947C-4334-9D89-64BB8DC26BF6"

/*
** CinemaIOClient: registers a file client reading the top-level blocks of
** name (alternate: the name CinemaIOExoBlock knows it by, may be null) at
** its place by order.  1, or 0 when a failure was absorbed.
** CinemaIOExoBlock: 1 when a client's alternate name is name.
*/
TALMOR_API int32_t CinemaIOClient(const char *name, const char *alternate, int32_t order,
                                  CineIOFunc write, CineIOFunc read);
TALMOR_API int32_t CinemaIOExoBlock(const char *name);
/* The context's block writer (null while loading), block reader (null while
** saving), file name, and the reference table of the name (made empty on
** first request; raises 0x80000002). */
TALMOR_API BlkWrite CineTransWriteStrm(CineTrans *context);
TALMOR_API BlkRead CineTransReadStrm(CineTrans *context);
TALMOR_API const char *CineTransFilename(CineTrans *context);
TALMOR_API RefTab *CineTransRefTable(CineTrans *context, const char *name);
/* Runs fn(data) when the context is freed (after the passes, or when the
** save or load failed); raises 0x80000002. */
TALMOR_API void CineTransOnFree(CineTrans *context, CkptFn1 fn, void *data);
/* The name of the top-level block a pass-5 read is called for. */
TALMOR_API const char *CineTransBlockName(CineTrans *context);
/* The owner of the objects bound in a context's reference table lets a
** reader take one: (data, object) -> 1 when it gave the object up, else 0;
** it raises nothing.  CineTransOnRelease: sets the table's owner (the table
** made when missing; raises 0x80000002).  CineTransTake: 1 when the owner
** of the table of the name gave the object up to the caller, 0 (nothing
** changed) when there is no owner or it keeps the object; raises nothing. */
typedef int32_t (*CineTransReleaseFunc)(void *data, void *object);
TALMOR_API void CineTransOnRelease(CineTrans *context, const char *name, CineTransReleaseFunc release,
                                   void *data);
TALMOR_API int32_t CineTransTake(CineTrans *context, const char *name, void *object);

/*
** Loading and saving (see the scene-file unit).  CinemaRawLoad: the new
** scene, unchanged, or null.  CinemaRawImport: 1 when the file was
** imported, 0 when no loader took it or the load failed.  CinemaLoadCustom:
** fill (scene or a new one) by fn(data); the scene or null.
** CinemaLoadAccess: the load routine on a load job a loader holds.
** CineItemImport: the scene that received the file, or null.
** CinemaSave / CinemaExport / CineItemExport: 1 saved, 0 failed.
*/
typedef KxResult (*CinemaLoadFunc)(void *data);
typedef KxResult (*CinemaCheckFunc)(void);
TALMOR_API Cinema *CinemaRawLoad(const char *path, XObject loaderArg, CinemaCheckFunc check);
TALMOR_API int32_t CinemaRawImport(const char *path, Cinema *scene, XObject loaderArg,
                                   CinemaCheckFunc check);
TALMOR_API Cinema *CinemaLoadCustom(Cinema *scene, CinemaLoadFunc fn, void *data);
TALMOR_API Cinema *CinemaLoadAccess(LoadJob *job, CinemaCheckFunc check);
TALMOR_API Cinema *CineItemImport(const char *path, Cinema *scene, XObject loaderArg,
                                  XObject options, uint32_t flags);
TALMOR_API int32_t CinemaItemNameList(const char *path, XObject loaderArg, XObject receiver);
TALMOR_API CineItem *CineLookupImported(Cinema *scene, const char *ident);
TALMOR_API const char *CineItemGetImportedIdent(CineItem *item);
TALMOR_API int32_t CinemaSave(Cinema *scene, const char *format, const char *path, XObject monitor,
                              void *extra);
TALMOR_API int32_t CinemaExport(Cinema *scene, const char *format, const char *path,
                                XObject monitor, void *extra);
TALMOR_API int32_t CineItemExport(Cinema *scene, const char *format, const char *path,
                                  XObject monitor, XObject contents, void *extra);
TALMOR_API XObject CinemaGetSceneContents(void);
TALMOR_API XObject CinemaThumbnailImage(Cinema *scene);
TALMOR_API int32_t CinemaSetThumbnailImage(Cinema *scene, XObject image);


/* ==== Item copies and batch creation ==============================================================
** Copies are collected in the scene's copy scope and committed together by
** the outermost CinemaCopyEnd, so that links between items copied together
** are rebuilt between the copies.  Raise (a failing copy aborts its level).
*/
TALMOR_API void CinemaCopyBegin(Cinema *scene, Cinema *target);
TALMOR_API void CinemaCopyEnd(Cinema *scene);
TALMOR_API void CinemaCopyAbort(Cinema *scene);
TALMOR_API CineItem *CineItemCopy(CineItem *item, int32_t keepParent);
TALMOR_API CineItem *CineItemDuplicate(CineItem *item, int32_t keepParent);
TALMOR_API CineItem *CineItemReplace(CineItem *item, int32_t typeCode);
TALMOR_API CineItem *CineItemRedirectCopy(CineItem *item);
TALMOR_API int32_t CineItemAllowCopy(CineItem *item, int32_t instance);
/* Flags: 1 skip the parent graph, 2 skip the source graph, 4 children stay
** in single-parent graphs. */
TALMOR_API void CineItemCopyRefs(CineItem *dest, CineItem *src, int32_t flags);
TALMOR_API int32_t CineItemIsRefed(CineItem *item);
TALMOR_API void CineItemGetReferences(CineItem *item, Cinema *scene, Ord *array);
TALMOR_API int32_t CineItemHasReferences(CineItem *item, Cinema *scene);
TALMOR_API void CinemaBatchCreateBegin(Cinema *scene);
TALMOR_API void CinemaBatchCreateEnd(Cinema *scene);
TALMOR_API void CinemaBatchCreateAbort(Cinema *scene);


/* ==== Scene references and sub-scenes ===========================================================
** CineXRefCreate raises 0x80000000 for a reference of a scene to itself or
** to a scene containing it. */
TALMOR_API CineXRef *CineXRefCreate(Cinema *scene, Cinema *subScene, const char *ident);
/* A reference with a reference item for every item of the sub-scene that
** filter(data, item) accepts (all for a null filter), in enumeration order. */
typedef int32_t (*CineXRefFilterFunc)(void *data, CineItem *item);
TALMOR_API CineXRef *CineXRefCreateWithItems(Cinema *scene, Cinema *subScene,
                                             CineXRefFilterFunc filter, void *data);
TALMOR_API int32_t CineXRefCount(Cinema *scene, Cinema *subScene);
TALMOR_API CineXRef *CineXRefByIndex(Cinema *scene, Cinema *subScene, int32_t index);
TALMOR_API CineXRef *CineXRefLookup(Cinema *scene, const char *ident);
TALMOR_API Cinema *CineXRefCinema(CineXRef *xref);
TALMOR_API const char *CineXRefIdent(CineXRef *xref);
TALMOR_API CineItem *CineItemCreateReference(CineXRef *xref, CineItem *item);
TALMOR_API void CineXRefSetManager(CineXRef *xref, void *data);
TALMOR_API void *CineXRefGetManager(CineXRef *xref);
TALMOR_API void CineXRefAlterManager(CineXRef *xref);
TALMOR_API int32_t CineSubCinemaTest(Cinema *scene, Cinema *subScene, int32_t recursive);
TALMOR_API int32_t CineSubCinemaCount(Cinema *scene, int32_t type);
TALMOR_API Cinema *CineSubCinemaByIndex(Cinema *scene, int32_t type, int32_t index);
TALMOR_API int32_t CineSubCinemaIndex(Cinema *scene, Cinema *subScene, int32_t type);
TALMOR_API int32_t CineSubCinemaParentCount(Cinema *scene);
TALMOR_API Cinema *CineSubCinemaParentByIndex(Cinema *scene, int32_t index);
TALMOR_API int32_t CinemaIndependentCount(void);
TALMOR_API Cinema *CinemaIndependentByIndex(int32_t index);
TALMOR_API Cinema *CinemaIndependentByFilename(const char *name);
/* Destroys an independent scene at once (not undoable: undo is suspended
** for it and the history cleared); nothing for other scenes. */
TALMOR_API void CinemaIndependentDestroy(Cinema *scene);

/* ==== Assembly aliases ==========================================================================
** An assembly is an item of type 1 or a subtype, its user channels the
** channels it exports.  An alias is an item of an alias type (its package
** object offers "assemblyAlias": TestSource, Configure, SourceFlags) that
** stands in for the assembly: one linked user channel per exported channel,
** the assembly's outside channel links and values, kept in step with the
** assembly's channel edits.  Queries give 0, -1 or null for other items.
*/
TALMOR_API XObject AssemblyAliasXObject(int32_t typeCode);
TALMOR_API int32_t AssemblyAliasCount(void);
TALMOR_API int32_t AssemblyAliasByIndex(int32_t n);
TALMOR_API int32_t AssemblyAliasTestItemType(int32_t typeCode);
TALMOR_API int32_t AssemblyIsAliased(CineItem *assembly);
TALMOR_API CineItem *AssemblyAliasItem(CineItem *assembly);
TALMOR_API int32_t AssemblyItemIsAlias(CineItem *item);
TALMOR_API CineItem *AssemblyAliasAssembly(CineItem *alias);
TALMOR_API CineItem *AssemblyAliasSource(CineItem *alias);
TALMOR_API int32_t AssemblyAliasResolveSource(CineItem **item);
TALMOR_API int32_t AssemblyAliasChannelCount(CineItem *alias);
TALMOR_API int32_t AssemblyAliasChannelByIndex(CineItem *alias, int32_t n, int32_t *aliasChannel,
                                               int32_t *assemblyChannel);
TALMOR_API int32_t AssemblyAliasChannelSource(CineItem *alias, int32_t channel);
/* The channel (by name when *index is negative or index null); an alias's
** user channel linked from its assembly becomes the assembly's channel.
** 1, or 0 when the channel cannot be found. */
TALMOR_API int32_t AssemblyAliasResolveChannel(CineItem **item, const char **name, int32_t *index);
/* Configure on the alias type's object (modes 1 created, 2 about to be
** destroyed, 4 channels changed); 1 when it did not fail. */
TALMOR_API int32_t AssemblyAliasConfigure(CineItem *alias, uint32_t mode);
/* Creates the alias (null for a missing or aliased assembly, a type
** without "assemblyAlias" or a refused source; raises 0x80000003 when the
** type needs a source and none is given, and Configure's failure).
** Undoable: 0x12027 now and on redo, 0x12028 on undo. */
TALMOR_API CineItem *AssemblyAliasCreate(CineItem *assembly, CineItem *source, int32_t typeCode);
/* Values and outside links go back to the assembly, the alias is destroyed
** (0x12028 now and on redo, 0x12027 on undo); 1, or 0 for a non-alias. */
TALMOR_API int32_t AssemblyAliasDestroy(CineItem *alias);
TALMOR_API int32_t AssemblyAliasRemove(CineItem *assembly);

/* ==== Groups ===================================================================================
** Items of type 1 gathering member items ("itemGroups", in member order)
** and member channels ("chanGroups": the node (group, -1) links to the
** channel nodes).  Top-level groups hang under the scene item in "groups";
** the current group of each group type is linked from the scene item in
** "currentGroups".  Edits are undoable and raise when the link graph
** fails; lookups give 0, -1 or null.  Every scene without these graphs
** (GroupStartup not run) has no groups.
*/
/* Called per member: (group, data, item, channel; -1 for a member item);
** a non-zero result ends the walk. */
typedef int32_t (*GroupScanFunc)(CineItem *group, void *data, CineItem *item, int32_t channel);

/* Group types: the 'GTYP' tag texts. */
#define GROUP_TYPE_NONE     0
#define GROUP_TYPE_ASSEMBLY 1 /* "assembly" */
#define GROUP_TYPE_ACTOR    2 /* "actor" */
#define GROUP_TYPE_RENDER   3 /* "render" */
#define GROUP_TYPE_KEYSET   4 /* "keyset" */
#define GROUP_TYPE_CHANSET  5 /* "chanset" */
#define GROUP_TYPE_PRESET   6 /* "preset" */
#define GROUP_TYPE_SHADER   7 /* "shader" */

/* The link graphs of "groups", "itemGroups", "chanGroups", "currentGroups". */
TALMOR_API HyGraph *GroupGraph(Cinema *scene);
TALMOR_API HyGraph *GroupItemGraph(Cinema *scene);
TALMOR_API HyGraph *GroupChanGraph(Cinema *scene);
TALMOR_API HyGraph *GroupCurrentGraph(Cinema *scene);
TALMOR_API int32_t GraphIsGroupItemGraph(CinemaGraph *graph);
TALMOR_API int32_t GraphIsGroupChanGraph(CinemaGraph *graph);

/* Membership: 1 for a change, 0 when there was nothing to do.
** GroupAddItem refuses the group itself; GroupRemItem with a null group
** takes the item out of every group (1). */
TALMOR_API int32_t GroupAddItem(CineItem *group, CineItem *item);
TALMOR_API int32_t GroupSetItem(CineItem *group, CineItem *item, int32_t position);
TALMOR_API int32_t GroupRemItem(CineItem *group, CineItem *item);
TALMOR_API int32_t GroupAddChannel(CineItem *group, CineItem *item, int32_t channel);
TALMOR_API int32_t GroupRemChannel(CineItem *group, CineItem *item, int32_t channel);
TALMOR_API int32_t GroupSetItemPosition(CineItem *group, CineItem *item, int32_t position);
TALMOR_API int32_t GroupSetChannelPosition(CineItem *group, CineItem *item, int32_t channel,
                                           int32_t position);

/* Queries.  Kind 0 member items, 1 (any other for the count) member
** channels. */
TALMOR_API int32_t GroupMemberCount(CineItem *group, int32_t kind);
TALMOR_API int32_t GroupMemberItem(CineItem *group, CineItem *item);
TALMOR_API int32_t GroupMemberChannel(CineItem *group, CineItem *item, int32_t channel);
TALMOR_API CineItem *GroupMemberByIndex(CineItem *group, int32_t kind, int32_t index,
                                        int32_t *outChannel);
/* Type filter: type -1 any (else the type, with subtypes when the flag is
** set); notType -1 nothing excluded. */
TALMOR_API int32_t GroupMemberItemTypeCount(CineItem *group, int32_t type, int32_t typeWithSubtypes,
                                            int32_t notType, int32_t notWithSubtypes);
TALMOR_API CineItem *GroupMemberItemTypeByIndex(CineItem *group, int32_t type,
                                                int32_t typeWithSubtypes, int32_t notType,
                                                int32_t notWithSubtypes, int32_t index);
TALMOR_API int32_t GroupCountForItem(CineItem *item);
TALMOR_API CineItem *GroupByIndexForItem(CineItem *item, int32_t index);
/* Kind 0 the first group holding the item, 1 the first holding the channel. */
TALMOR_API CineItem *GroupGet(CineItem *item, int32_t channel, int32_t kind);

/*
** Hierarchy modes from a group g: 0 g alone; 2 the first ancestor (from
** g's parent up) with more than one sub-item, else the topmost, and its
** descendants (g and its descendants without a parent); 3 the descendants
** (only) of that ancestor's parent (g's descendants when there is none);
** 5 g's hierarchy root and its descendants; any other value g and its
** descendants.  Descendants come depth first.
** GroupScan: over the selected groups in order, their members in member
** order (GroupScanRev: reversed within each group); kind 0 member items,
** 1 member channels, other kinds nothing.  The first non-zero result of
** the callback, else 0.  GroupHierarchyArray appends the groups.  Raise.
*/
TALMOR_API int32_t GroupScan(CineItem *group, int32_t kind, GroupScanFunc callback, int32_t mode,
                             void *data);
TALMOR_API int32_t GroupScanRev(CineItem *group, int32_t kind, GroupScanFunc callback,
                                int32_t mode, void *data);
TALMOR_API void GroupHierarchyArray(CineItem *group, int32_t mode, Ord *list);

/* Group types.  GroupSetType: 0 when a non-empty type tag is set already
** (a type is set once); else sets (1 to 7) or removes the tag, adds
** "uistate" for types 1 to 3 and a removed tag; 1.  GroupTagType: 1 to 7,
** -1 for another text (not null). */
TALMOR_API int32_t GroupType(CineItem *item);
TALMOR_API int32_t GroupSetType(CineItem *group, int32_t type);
TALMOR_API int32_t GroupVerifyType(int32_t type);
TALMOR_API const char *GroupTypeTag(int32_t type);
TALMOR_API int32_t GroupTagType(const char *text);
TALMOR_API int32_t GroupIsAssembly(CineItem *item);

/* Current groups: at most one per group type, linked from the scene item. */
TALMOR_API void GroupSetCurrent(CineItem *group);
TALMOR_API void GroupClearCurrentOfType(Cinema *scene, int32_t type);
TALMOR_API CineItem *GroupCurrentOfType(Cinema *scene, int32_t type);
TALMOR_API int32_t GroupsOfType(Cinema *scene, int32_t type, Ord *list);

/* States (0 visible, 1 render, 2 select, 3 lock of "uistate").
** GroupFindState: among the groups holding the item, each climbing to the
** first ancestor-or-self with a non-zero state, the one whose hierarchy
** root comes first under the scene item in "groups" (roots not linked
** there first of all); its value into out; null (out untouched) when none. */
typedef struct CineEval CineEval;
TALMOR_API int32_t GroupState(CineEval *eval, CineItem *group, int32_t state);
TALMOR_API CineItem *GroupFindState(CineEval *eval, CineItem *item, int32_t state, int32_t *out);
TALMOR_API CineItem *GroupFindChannelState(CineEval *eval, CineItem *item, int32_t channel,
                                           int32_t state, int32_t *out);

/* Member enumeration objects: "group.item" (asked of a group's object)
** makes "group.enum" objects whose enumerate(visitor, flags) calls the
** visitor's first method per member item (flags 1) and member channel
** (flags 2). */
#define GROUP_ITEM_IID_TEXT  "47FDFD87-3FBA-41A4-8044-74EC9D9AA986"
#define GROUP_ENUM_IID_TEXT  "CA4E1FE0-B655-429F-9674-3E1D7DEA5D04"
#define GROUP_VISIT_IID_TEXT "C8FCAD70-DDDF-499E-A03B-A08B906D3E53"
typedef struct GroupItemMethods {
  XCOMMethod query, addRef, release;
  KxResult (*Enumerator)(XObject self, XObject *out);
} GroupItemMethods;
typedef struct GroupEnumMethods {
  XCOMMethod query, addRef, release;
  KxResult (*Enumerate)(XObject self, XObject visitor, int32_t flags);
  KxResult (*Type)(XObject self);
  KxResult (*Item)(XObject self, XObject *out);
  KxResult (*Channel)(XObject self, XObject *outItem, int32_t *outIndex);
} GroupEnumMethods;
typedef struct GroupVisitorMethods {
  XCOMMethod query, addRef, release;
  KxResult (*Evaluate)(XObject self);
} GroupVisitorMethods;

/* Start-up (engine entry 15): counted; starts the ports, link graphs and
** the locator unit.  A failed first call leaves the count at 0. */
TALMOR_API int32_t GroupStartup(void);
TALMOR_API void GroupShutdown(void);

TALMOR_END_DECLS

#endif
