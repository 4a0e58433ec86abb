/*
** Scene interfaces offered to plug-ins (unit ikxitem).
**
** The interfaces are callable from C: every method is reached through its
** slot's typed prototype below (XCOM_METHOD(object, slot, type)).  Methods
** number from slot 3; a method that answers a question returns 0 for true
** and 1 for false; an object out-argument carries one reference for the
** caller and is null whenever the method fails.  Result codes: 0 success,
** 0x80000000 failed, 0x80000001 not implemented, 0x80000003 bad argument,
** 0x80000009 not allowed now, 0x80000015 index out of range, 0x80000017 not
** found, 0x8000001E caller's buffer too short.
*/
#ifndef TALMOR_IKXITEM_H
#define TALMOR_IKXITEM_H

#include <stdint.h>

#include <brevik/guid.h>
#include <brevik/texthint.h>
#include <brevik/umath.h>
#include <brevik/xcom.h>

#include "talmor/export.h"

/*
** IKxSceneXRef: the interface by which an object describes and changes the
** file paths it uses.  Methods after the three common ones:
**   3 path count (int32_t *count)
**   4 path by index (int32_t index, int32_t *sequence, const char **formatClass,
**     char *name, int32_t size)
**   5 type text (int32_t index, char *buffer, int32_t size)
**   6 get path (const char *name, char *buffer, int32_t size)
**   7 set path (const char *name, const char *path)
** Texts copied into a caller's buffer fail with 0x8000001E when the text and
** its terminator do not fit; the caller retries with a larger buffer.
*/
#define IKXSCENEXREF_IID_TEXT "C7454DED-84A7-4E5E-8FBE-A98D0EE3C6B4"

typedef KxResult (*IKxSceneXRefCountFunc)(XObject self, int32_t *count);
typedef KxResult (*IKxSceneXRefByIndexFunc)(XObject self, int32_t index, int32_t *sequence,
                                            const char **formatClass, char *name, int32_t size);
typedef KxResult (*IKxSceneXRefTypeFunc)(XObject self, int32_t index, char *buffer, int32_t size);
typedef KxResult (*IKxSceneXRefGetPathFunc)(XObject self, const char *name, char *buffer,
                                            int32_t size);
typedef KxResult (*IKxSceneXRefSetPathFunc)(XObject self, const char *name, const char *path);

#define IKXSCENEXREF_SLOT_COUNT   3
#define IKXSCENEXREF_SLOT_BYINDEX 4
#define IKXSCENEXREF_SLOT_TYPE    5
#define IKXSCENEXREF_SLOT_GETPATH 6
#define IKXSCENEXREF_SLOT_SETPATH 7
/* The number of slots of the method table. */
#define IKXSCENEXREF_SLOTS 8

/* ==== Scene graph interfaces =========================================================
** A scene graph whose nodes are items is a "scene.itemgraph" object with
** IKxSceneGraph and IKxItemGraph; one whose nodes are item channels is a
** "scene.changraph" object with IKxSceneGraph and IKxChannelGraph.  The
** object's data is the scene's graph itself; links made through them are
** undoable and announced like any other link.  Add, set and delete answer
** the graph's result: 0 done, 1 not done (not linked, or a refused node),
** or the negative code of a refusing link hook or a raised failure.
*/
#define IKXSCENEGRAPH_IID_TEXT   "FE07D3C5-C7E4-46af-8F0A-5AB173D48445"
#define IKXITEMGRAPH_IID_TEXT    "C34D7C65-031A-4c9d-8C01-3187D383937B"
#define IKXCHANNELGRAPH_IID_TEXT "F70C8AD7-C15F-42e7-98F6-4C4C7F6D577E"

/* IKxSceneGraph (both graph object types). */
typedef KxResult (*IKxSceneGraphNameFunc)(XObject self, const char **name);
typedef KxResult (*IKxSceneGraphSceneFunc)(XObject self, XObject *scene);
typedef KxResult (*IKxSceneGraphRootCountFunc)(XObject self, int32_t *count);
typedef KxResult (*IKxSceneGraphRootByIndexFunc)(XObject self, int32_t index, XObject *item);
typedef KxResult (*IKxSceneGraphRootFunc)(XObject self, XObject *item);
typedef KxResult (*IKxSceneGraphRootSetPosFunc)(XObject self, XObject item, int32_t position);
typedef KxResult (*IKxSceneGraphRootRemoveFunc)(XObject self, XObject item);

#define IKXSCENEGRAPH_SLOT_NAME        3
#define IKXSCENEGRAPH_SLOT_SCENE       4
#define IKXSCENEGRAPH_SLOT_ROOTCOUNT   5
#define IKXSCENEGRAPH_SLOT_ROOTBYINDEX 6
#define IKXSCENEGRAPH_SLOT_FIRSTROOT   7
#define IKXSCENEGRAPH_SLOT_NEXTROOT    8
#define IKXSCENEGRAPH_SLOT_ROOTSETPOS  9
#define IKXSCENEGRAPH_SLOT_ROOTREMOVE  10
#define IKXSCENEGRAPH_SLOTS 11

/* IKxItemGraph (node key: the item). */
typedef KxResult (*IKxItemGraphLinkFunc)(XObject self, XObject from, XObject to);
typedef KxResult (*IKxItemGraphSetLinkFunc)(XObject self, XObject from, int32_t fromIndex,
                                            XObject to, int32_t toIndex);
typedef KxResult (*IKxItemGraphCountFunc)(XObject self, XObject item, int32_t *count);
typedef KxResult (*IKxItemGraphByIndexFunc)(XObject self, XObject item, int32_t index,
                                            XObject *other);

#define IKXITEMGRAPH_SLOT_ADDLINK    3
#define IKXITEMGRAPH_SLOT_SETLINK    4
#define IKXITEMGRAPH_SLOT_DELETELINK 5
#define IKXITEMGRAPH_SLOT_FWDCOUNT   6
#define IKXITEMGRAPH_SLOT_FWDBYINDEX 7
#define IKXITEMGRAPH_SLOT_REVCOUNT   8
#define IKXITEMGRAPH_SLOT_REVBYINDEX 9
#define IKXITEMGRAPH_SLOTS 10

/* IKxChannelGraph (node key: an item and a channel index).  By index: no
** link gives 0x80000017; a linked key without an item, a null object and
** 0x80000000. */
typedef KxResult (*IKxChannelGraphLinkFunc)(XObject self, XObject from, int32_t fromChannel,
                                            XObject to, int32_t toChannel);
typedef KxResult (*IKxChannelGraphSetLinkFunc)(XObject self, XObject from, int32_t fromChannel,
                                               int32_t fromIndex, XObject to, int32_t toChannel,
                                               int32_t toIndex);
typedef KxResult (*IKxChannelGraphCountFunc)(XObject self, XObject item, int32_t channel,
                                             int32_t *count);
typedef KxResult (*IKxChannelGraphByIndexFunc)(XObject self, XObject item, int32_t channel,
                                               int32_t index, XObject *other,
                                               int32_t *otherChannel);

#define IKXCHANNELGRAPH_SLOT_ADDLINK    3
#define IKXCHANNELGRAPH_SLOT_SETLINK    4
#define IKXCHANNELGRAPH_SLOT_DELETELINK 5
#define IKXCHANNELGRAPH_SLOT_FWDCOUNT   6
#define IKXCHANNELGRAPH_SLOT_FWDBYINDEX 7
#define IKXCHANNELGRAPH_SLOT_REVCOUNT   8
#define IKXCHANNELGRAPH_SLOT_REVBYINDEX 9
#define IKXCHANNELGRAPH_SLOTS 10

/* ==== Scene services ==================================================================
** IKxSceneService3 and its older form IKxSceneService2 live on the global
** object ("global").  Their script query objects ("sceneservice3.sq",
** "sceneservice2.sq", interface alias "scriptquery") answer 0x80000001 to
** their four methods.
*/
#define IKXSCENESERVICE3_IID_TEXT "50190141-0059-48FE-B27D-6C98E1348D7B"
#define IKXSCENESERVICE2_IID_TEXT "3B1E02DD-8ACA-4F30-99C4-F87B626D4FA3"
#define IKXSCRIPTQUERY_IID_TEXT   "0434F07E-AD4A-492F-AD43-3249BD16994D"

/* Prototypes shared by both services (and by the slots each names). */
typedef KxResult (*IKxSvcReservedFunc)(XObject self);
typedef KxResult (*IKxSvcSceneOutFunc)(XObject self, XObject *scene);
typedef int32_t (*IKxSvcTypeCountFunc)(XObject self);
typedef KxResult (*IKxSvcTypeByIndexFunc)(XObject self, int32_t index, int32_t *code);
typedef KxResult (*IKxSvcTypeByNameFunc)(XObject self, const char *name, int32_t *code);
typedef KxResult (*IKxSvcTypeNameFunc)(XObject self, int32_t code, const char **name);
typedef KxResult (*IKxSvcTypeTestFunc)(XObject self, int32_t code, int32_t superCode);
typedef KxResult (*IKxSvcSuperTypeFunc)(XObject self, int32_t code, int32_t *superCode);
typedef KxResult (*IKxSvcCommonChannelsFunc)(XObject self, XObject itemA, XObject itemB,
                                             int32_t *count);
typedef KxResult (*IKxSvcSubTypeCountFunc)(XObject self, int32_t code, int32_t *count);
typedef KxResult (*IKxSvcSubTypeNameFunc)(XObject self, int32_t code, int32_t index,
                                          const char **name);
typedef KxResult (*IKxSvcVectorSizeFunc)(XObject self, int32_t mode, int32_t *count);
typedef KxResult (*IKxSvcVectorHintsFunc)(XObject self, const TextHint **hints);
typedef KxResult (*IKxSvcDestroySceneFunc)(XObject self, XObject scene);
typedef KxResult (*IKxSvcCreateRefFunc)(XObject self, XObject scene, XObject subScene,
                                        int32_t withItems);
typedef KxResult (*IKxSvcRawLoadFunc)(XObject self, int32_t mode, const char *fileName,
                                      XObject options, XObject *scene);
typedef KxResult (*IKxSvcItemOutFunc)(XObject self, XObject item, XObject *out);
typedef int32_t (*IKxSvcMeshInstCountFunc)(XObject self, XObject item);
typedef KxResult (*IKxSvcMeshInstByIndexFunc)(XObject self, XObject item, int32_t index,
                                              XObject *instance);
typedef KxResult (*IKxSvcLoadImageFunc)(XObject self, XObject scene, const char *fileName,
                                        XObject monitor, XObject *clip);
typedef KxResult (*IKxSvcTypeTagFunc)(XObject self, int32_t code, const char *tag,
                                      const char **text);
typedef KxResult (*IKxSvcCollectGraphFunc)(XObject self, XObject collection, int32_t type,
                                           const char *graph, int32_t forward);
typedef KxResult (*IKxSvcSpawnCollectionFunc)(XObject self, XObject *collection);
typedef KxResult (*IKxSvcCloseCollectionFunc)(XObject self, XObject collection, int32_t mode);
typedef KxResult (*IKxSvcTypeSupportsFunc)(XObject self, int32_t code, const GUID *iid);
/* Service 2 only. */
typedef KxResult (*IKxSvcRawImportFunc)(XObject self, XObject scene, const char *source,
                                        XObject options);
typedef KxResult (*IKxSvcWorldTransformFunc)(XObject self, XObject item, double time,
                                             Matrix *rotation, Vector *position);
typedef KxResult (*IKxSvcStdTransformFunc)(XObject self, XObject item, int32_t kind,
                                           XObject *transform);
typedef KxResult (*IKxSvcStdTransformMakeFunc)(XObject self, XObject item, int32_t kind,
                                               XObject *transform, int32_t *channel);
typedef KxResult (*IKxSvcSetStdTransformFunc)(XObject self, XObject item, XObject action,
                                              int32_t kind, double x, double y, double z);
typedef KxResult (*IKxSvcAddTransformFunc)(XObject self, XObject item, XObject action,
                                           int32_t kind, const double *values,
                                           XObject *transform, int32_t *channel);

/* IKxSceneService3 slots. */
#define IKXSVC3_SLOT_RESERVED       3  /* IKxSvcReservedFunc: 0x80000001 */
#define IKXSVC3_SLOT_ROOT           4  /* IKxSvcSceneOutFunc */
#define IKXSVC3_SLOT_TYPECOUNT      5  /* IKxSvcTypeCountFunc */
#define IKXSVC3_SLOT_TYPEBYINDEX    6  /* IKxSvcTypeByIndexFunc */
#define IKXSVC3_SLOT_TYPEBYNAME     7  /* IKxSvcTypeByNameFunc */
#define IKXSVC3_SLOT_TYPENAME       8  /* IKxSvcTypeNameFunc */
#define IKXSVC3_SLOT_TYPETEST       9  /* IKxSvcTypeTestFunc */
#define IKXSVC3_SLOT_SUPERTYPE      10 /* IKxSvcSuperTypeFunc */
#define IKXSVC3_SLOT_COMMONCHANNELS 11 /* IKxSvcCommonChannelsFunc */
#define IKXSVC3_SLOT_SUBTYPECOUNT   12 /* IKxSvcSubTypeCountFunc */
#define IKXSVC3_SLOT_SUBTYPENAME    13 /* IKxSvcSubTypeNameFunc */
#define IKXSVC3_SLOT_VECTORSIZE     14 /* IKxSvcVectorSizeFunc */
#define IKXSVC3_SLOT_VECTORHINTS    15 /* IKxSvcVectorHintsFunc */
#define IKXSVC3_SLOT_CREATESCENE    16 /* IKxSvcSceneOutFunc */
#define IKXSVC3_SLOT_DESTROYSCENE   17 /* IKxSvcDestroySceneFunc */
#define IKXSVC3_SLOT_CREATEREF      18 /* IKxSvcCreateRefFunc */
#define IKXSVC3_SLOT_RAWLOAD        19 /* IKxSvcRawLoadFunc */
#define IKXSVC3_SLOT_INSTSOURCE     20 /* IKxSvcItemOutFunc */
#define IKXSVC3_SLOT_MESHINSTCOUNT  21 /* IKxSvcMeshInstCountFunc */
#define IKXSVC3_SLOT_MESHINSTBYINDEX 22 /* IKxSvcMeshInstByIndexFunc */
#define IKXSVC3_SLOT_LOADIMAGE      23 /* IKxSvcLoadImageFunc */
#define IKXSVC3_SLOT_REPLICATORENUM 24 /* IKxSvcItemOutFunc */
#define IKXSVC3_SLOT_TYPETAG        25 /* IKxSvcTypeTagFunc */
#define IKXSVC3_SLOT_COLLECTGRAPH   26 /* IKxSvcCollectGraphFunc */
#define IKXSVC3_SLOT_SPAWNCOLL      27 /* IKxSvcSpawnCollectionFunc */
#define IKXSVC3_SLOT_CLOSECOLL      28 /* IKxSvcCloseCollectionFunc */
#define IKXSVC3_SLOT_TYPESUPPORTS   29 /* IKxSvcTypeSupportsFunc */
#define IKXSVC3_SLOTS 30

/* IKxSceneService2 slots (slots 6 to 16 are service 3's 5 to 15). */
#define IKXSVC2_SLOT_RESERVED       3  /* IKxSvcReservedFunc: 0x80000001 */
#define IKXSVC2_SLOT_ROOT           4  /* IKxSvcSceneOutFunc */
#define IKXSVC2_SLOT_RESERVED2      5  /* IKxSvcReservedFunc: 0x80000001 */
#define IKXSVC2_SLOT_TYPECOUNT      6
#define IKXSVC2_SLOT_TYPEBYNAME     8
#define IKXSVC2_SLOT_TYPENAME       9
#define IKXSVC2_SLOT_CREATEREF      17 /* IKxSvcCreateRefFunc */
#define IKXSVC2_SLOT_RAWLOAD        18 /* IKxSvcRawLoadFunc */
#define IKXSVC2_SLOT_RAWIMPORT      19 /* IKxSvcRawImportFunc */
#define IKXSVC2_SLOT_WORLDXFRM      20 /* IKxSvcWorldTransformFunc */
#define IKXSVC2_SLOT_STDXFRM        21 /* IKxSvcStdTransformFunc */
#define IKXSVC2_SLOT_STDXFRMMAKE    22 /* IKxSvcStdTransformMakeFunc */
#define IKXSVC2_SLOT_SETSTDXFRM     23 /* IKxSvcSetStdTransformFunc */
#define IKXSVC2_SLOT_ADDXFRMBEFORE  24 /* IKxSvcAddTransformFunc */
#define IKXSVC2_SLOT_ADDXFRMAFTER   25 /* IKxSvcAddTransformFunc */
#define IKXSVC2_SLOT_INSTSOURCE     26 /* IKxSvcItemOutFunc */
#define IKXSVC2_SLOT_MESHINSTCOUNT  27 /* IKxSvcMeshInstCountFunc */
#define IKXSVC2_SLOT_MESHINSTBYINDEX 28 /* IKxSvcMeshInstByIndexFunc */
#define IKXSVC2_SLOT_RESERVED29     29 /* IKxSvcReservedFunc: 0 */
#define IKXSVC2_SLOT_ADDXFRMFIRST   30 /* IKxSvcAddTransformFunc */
#define IKXSVC2_SLOT_ADDXFRMLAST    31 /* IKxSvcAddTransformFunc */
#define IKXSVC2_SLOTS 32

/* The scene-core records the hooks below take (talmor/item.h). */
struct Cinema;
struct CineItem;
struct CineXRef;

/* ==== Start-up and process-wide hooks ================================================ */

struct Cinema;
struct CineItem;
struct CineXRef;

/*
** The list cache of IKxScene2 slots 48 and 49: (scene, first value, second
** value, item or null, flag 0 or 1, result) -> an object or null; the hook
** writes the method's result into *result (which starts at 0).
*/
typedef XObject (*IKxListCacheFunc)(struct Cinema *scene, int32_t first, int32_t second,
                                    struct CineItem *item, int32_t flag, int32_t *result);
/* Re-paths a scene reference (IKxSceneXRef slot 7): the method's result. */
typedef KxResult (*IKxXRefSetPathFunc)(struct CineXRef *reference, const char *path);
/* Called after an import through IKxScene2 slot 28 with (scene, source). */
typedef void (*ImportCleanupFunc)(struct Cinema *scene, const char *source);

TALMOR_BEGIN_DECLS

/*
** IKxItemStartup: counted start of the scene interfaces.  The first call
** starts the scene core, adds the scene, item, tag and service interfaces
** to "scene", "item" and "global", sets the interface aliases and defines
** the graph, asset, reference and script-query object types.  Returns 1.
** A failing step undoes what was started, lowers the count again (so a
** later call starts afresh) and is passed on to the caller's frame; 0 when
** there is none.
*/
TALMOR_API int32_t IKxItemStartup(void);
/* IKxItemShutdown: counted stop; the last stops the scene core.  The
** interfaces stay registered on their types.  Nothing without a start. */
TALMOR_API void IKxItemShutdown(void);

/* Store a process-wide hook (null clears it); nothing in the system sets them. */
TALMOR_API void IKxItemSetListCache(IKxListCacheFunc hook);
TALMOR_API void IKxItemXRefSetPath(IKxXRefSetPathFunc hook);
TALMOR_API void ImportSetCleanupFunc(ImportCleanupFunc hook);

TALMOR_END_DECLS

/* ---- Scene interfaces: IKxScene2, IKxScene1 and IKxTags on scenes ---------------------------- */

/*
** IKxScene2 ("scene2"), on objects of type "scene".  Methods after the three
** common ones (self omitted); object out-arguments carry one reference and
** are null whenever the method fails.  Results as every scene interface:
** 0 success (0 true, 1 false for a test), 0x80000001 not implemented,
** 0x80000003 bad argument, 0x80000015 index out of range, 0x80000017 not
** found, 0x80000000 failed, 0x80000009 not allowed now.
*/
#define IKXSCENE2_IID_TEXT "FF870F44-FED9-4dbc-95BA-2972A43FC936"
#define IKXSCENE1_IID_TEXT "4340A8FC-F984-4E04-A4BB-83931A6335AF"

typedef KxResult (*IKxSceneVoidFunc)(XObject self);                       /* 20, 32, 40-42, 44, 45 */
typedef uint32_t (*IKxSceneCodeFunc)(XObject self);                       /* 3 root type, 12 load flags */
typedef KxResult (*IKxSceneTextOutFunc)(XObject self, const char **text); /* 4, 6 */
typedef KxResult (*IKxSceneFriendlyFunc)(XObject self, int32_t mode, const char **text); /* 5 */
typedef KxResult (*IKxSceneIntFunc)(XObject self, int32_t value);         /* 7 mark changed */
typedef KxResult (*IKxSceneFlagOutFunc)(XObject self, uint32_t *flag);    /* 8 has changed */
typedef KxResult (*IKxSceneObjOutFunc)(XObject self, XObject *out);       /* 9, 33, 50 */
typedef KxResult (*IKxSceneCountOutFunc)(XObject self, int32_t *count);   /* 25, 36 */
typedef KxResult (*IKxSceneKindCountFunc)(XObject self, int32_t kind, int32_t *count); /* 10, 14 */
typedef KxResult (*IKxSceneKindIndexFunc)(XObject self, int32_t kind, int32_t index,
                                          XObject *out);                  /* 11, 15 */
typedef KxResult (*IKxSceneActionFunc)(XObject self, const char *name, double time,
                                       XObject *out);                     /* 13 */
typedef KxResult (*IKxSceneNameObjFunc)(XObject self, const char *name, XObject *out); /* 16, 24, 34, 35 */
typedef KxResult (*IKxSceneTypesCountFunc)(XObject self, const int32_t *codes, int32_t *count); /* 17 */
typedef KxResult (*IKxSceneTypesIndexFunc)(XObject self, const int32_t *codes, int32_t index,
                                           XObject *out);                 /* 18 */
typedef KxResult (*IKxSceneTypeObjFunc)(XObject self, int32_t type, XObject *out); /* 19, 21 */
typedef KxResult (*IKxSceneIndexObjFunc)(XObject self, int32_t index, XObject *out); /* 26, 37 */
typedef KxResult (*IKxSceneItemObjFunc)(XObject self, XObject item, XObject *out); /* 22, 23, 39, 53 */
typedef KxResult (*IKxSceneObjFunc)(XObject self, XObject object);        /* 27, 43, 52 */
typedef KxResult (*IKxSceneImportFunc)(XObject self, const char *source, XObject loaderArg); /* 28 */
typedef KxResult (*IKxSceneNameFunc)(XObject self, const char *name);     /* 29, 30 */
typedef KxResult (*IKxSceneReplaceFunc)(XObject self, XObject item, int32_t type, XObject *out); /* 31 */
typedef KxResult (*IKxSceneCameraIndexFunc)(XObject self, XObject evaluation, int32_t *index); /* 38 */
typedef KxResult (*IKxSceneWorkMatrixFunc)(XObject self, XObject view, Matrix *out); /* 46 */
typedef KxResult (*IKxSceneWorkPosFunc)(XObject self, XObject view, Vector *out);   /* 47 */
typedef KxResult (*IKxSceneCachedListFunc)(XObject self, int32_t first, int32_t second, XObject item,
                                           XObject *out);                 /* 48, 49 */
typedef KxResult (*IKxSceneCollectionFunc)(XObject self, XObject collection, int32_t mode); /* 51 */

/* The method every loader object handed to IKxScene2 slot 52 offers in its slot 3. */
#define IKXSCENELOADER_IID_TEXT "C8FCAD70-DDDF-499E-A03B-A08B906D3E53"
typedef KxResult (*IKxSceneLoaderLoadFunc)(XObject self);
/* The view interface IKxScene2 slots 46 and 47 ask of their view object. */
#define IKXSCENEVIEW_IID_TEXT "D5A8C4FD-151C-4D8B-97E1-6E1B4087886B"

#define IKXSCENE2_SLOTS 54

/*
** IKxScene1 ("scene1", a member of the "scene2" class):
**   3 item by name (const char *name, XObject *out)
**   4 item count (const char *typeName) -> the count (KxResult-sized)
**   5 item by index (const char *typeName, int32_t index, XObject *out)
**   6 item by name (int32_t ignored, const char *name, XObject *out)
**   7 create item (const char *typeName, XObject *out)
**   8, 9 nothing (self only)
**  10 scene tag (uint32_t code) -> const char * (null when none)
**  11 set scene tag (uint32_t code, const char *text)
**  12, 13 setup / edit action (XObject *out); 14 scene action (double time, XObject *out)
**  15 listen to the setup action (XObject listener)
**  16 load image (const char *name, int32_t *mode, XObject monitor, XObject *out)
*/
typedef int32_t (*IKxScene1CountFunc)(XObject self, const char *typeName);
typedef KxResult (*IKxScene1ByIndexFunc)(XObject self, const char *typeName, int32_t index,
                                         XObject *out);
typedef KxResult (*IKxScene1ByName2Func)(XObject self, int32_t ignored, const char *name,
                                         XObject *out);
typedef const char *(*IKxScene1TagFunc)(XObject self, uint32_t code);
typedef KxResult (*IKxScene1SetTagFunc)(XObject self, uint32_t code, const char *text);
typedef KxResult (*IKxScene1TimeActionFunc)(XObject self, double time, XObject *out);
typedef KxResult (*IKxScene1LoadImageFunc)(XObject self, const char *name, int32_t *mode,
                                           XObject monitor, XObject *out);
#define IKXSCENE1_SLOTS 17

/* IKxTags on scenes: the item interfaces' IKxTags below (same slots). */

/* ---- Scene assets: IKxSceneAssets on "scene.assets" ------------------------------------------ */

/*
** IKxSceneAssets: the file paths a scene uses.  Methods after the three
** common ones:
**   3 count (int32_t *count): scans first when the list is not scanned
**   4 item (int32_t index, XObject *item): 0x80000017 for an entry without item
**   5 name, 6 format class, 7 type text (int32_t index, const char **text):
**     the entry's own text, valid until the entries are discarded
**   8 is sequence (int32_t index): 0 when a sequence, 1 when not
**   9 get path (XObject item or null, const char *name, char *buffer, int32_t size)
**  10 set path (XObject item or null, const char *name, const char *path)
** Slots 4 to 8 do not scan: 0x80000009 while the list is not scanned (any
** scene event but 0x12023 discards it), 0x80000015 past the entries.
*/
#define IKXSCENEASSETS_IID_TEXT "FB35AE38-4BF6-4B6E-87E0-6A6CB2995B78"

typedef KxResult (*IKxSceneAssetsCountFunc)(XObject self, int32_t *count);
typedef KxResult (*IKxSceneAssetsItemFunc)(XObject self, int32_t index, XObject *item);
typedef KxResult (*IKxSceneAssetsTextFunc)(XObject self, int32_t index, const char **text);
typedef KxResult (*IKxSceneAssetsIsSeqFunc)(XObject self, int32_t index);
typedef KxResult (*IKxSceneAssetsGetPathFunc)(XObject self, XObject item, const char *name,
                                              char *buffer, int32_t size);
typedef KxResult (*IKxSceneAssetsSetPathFunc)(XObject self, XObject item, const char *name,
                                              const char *path);

#define IKXSCENEASSETS_SLOT_COUNT    3
#define IKXSCENEASSETS_SLOT_ITEM     4
#define IKXSCENEASSETS_SLOT_NAME     5
#define IKXSCENEASSETS_SLOT_FORMAT   6
#define IKXSCENEASSETS_SLOT_TYPE     7
#define IKXSCENEASSETS_SLOT_ISSEQ    8
#define IKXSCENEASSETS_SLOT_GETPATH  9
#define IKXSCENEASSETS_SLOT_SETPATH  10
#define IKXSCENEASSETS_SLOTS 11

/* ==== Item interfaces ================================================================
** Offered by every item object (object type "item"): IKxItem (alias
** "item"), its older form IKxItem1, and IKxTags.  Each method works on the
** item behind the object it is called on.  Results are KxResult codes unless
** the list says otherwise: 0 success (for a test 0 true, 1 false),
** 0x80000003 bad argument (with a "#[fail]" line of unit ikxitem),
** 0x80000015 index out of range, 0x80000017 not found, 0x80000000 failed,
** 0x80000009 not allowed outside loading.  Object out-arguments carry one
** reference for the caller and are null whenever the method fails.  Texts
** handed out belong to the item and live until it changes them.
**
** Each list has one line per slot: X(slot, Name, result type, parameters);
** it gives the slot constant IKXITEM_SLOT_<Name> (IKXITEM1_, IKXTAGS_) and
** the slot's prototype IKxItem<Name>Func (IKxItem1, IKxTags), and the
** system's method tables are built from the same lists.
*/
#define IKXITEM_IID_TEXT  "7FF2D6D5-5E28-4650-93ED-89FF257F9629"
#define IKXITEM1_IID_TEXT "5B14C8B6-29EF-473A-B1B3-568DFD9AE8D7"
#define IKXTAGS_IID_TEXT  "C2004BC7-6A90-4BD3-BDF7-B375C790DB70"

/*
** IKxItem.  Notes by slot: 3 the type code, 0 without an item; 7 and 37 only
** while the scene loads (in-flux state 2); 13 answers 1 with a null object
** for a top-level item; 14 appends to the parent's children (null: top
** level), a refusal of the parent graph is its code; 16 0x80000015 past the
** children; 26 0x80000015 for type 0; 27 0x80000015 for no vector mode; 30
** answers 1 for a channel that is not a gradient; 33 to 36 take a package
** name (unknown: 0x80000003); 37 0x80000000 for an item that takes no user
** channels (a reference); 38 answers the tag text itself, or null; 41 flags
** bit 0 asks for loaded bit 1, bit 1 for loaded bit 2; 43 answers 0 when
** the channel's value was changed, 1 when not or past the channels,
** 0x80000000 without an item.
*/
#define IKXITEM_METHODS(X)                                                                         \
  X(3, Type, int32_t, (XObject self))                                                              \
  X(4, TestType, KxResult, (XObject self, int32_t type))                                           \
  X(5, TestTypes, KxResult, (XObject self, const int32_t *types))                                  \
  X(6, Ident, KxResult, (XObject self, const char **ident))                                        \
  X(7, SetIdent, KxResult, (XObject self, const char *ident))                                      \
  X(8, Name, KxResult, (XObject self, const char **name))                                          \
  X(9, SetName, KxResult, (XObject self, const char *name))                                        \
  X(10, UniqueName, KxResult, (XObject self, const char **name))                                   \
  X(11, UniqueIndex, KxResult, (XObject self, int32_t *index))                                     \
  X(12, SetUniqueIndex, KxResult, (XObject self, int32_t index))                                   \
  X(13, Parent, KxResult, (XObject self, XObject *parent))                                         \
  X(14, SetParent, KxResult, (XObject self, XObject parent))                                       \
  X(15, ChildCount, KxResult, (XObject self, int32_t *count))                                      \
  X(16, ChildByIndex, KxResult, (XObject self, int32_t index, XObject *child))                     \
  X(17, Root, KxResult, (XObject self, XObject *root))                                             \
  X(18, Scene, KxResult, (XObject self, XObject *scene))                                           \
  X(19, Reference, KxResult, (XObject self, XObject *target))                                      \
  X(20, IsReferenced, KxResult, (XObject self))                                                    \
  X(21, Source, KxResult, (XObject self, XObject *source))                                         \
  X(22, SetSource, KxResult, (XObject self, XObject source))                                       \
  X(23, ChannelCount, KxResult, (XObject self, int32_t *count))                                    \
  X(24, ChannelLookup, KxResult, (XObject self, const char *name, int32_t *index))                 \
  X(25, ChannelName, KxResult, (XObject self, int32_t index, const char **name))                   \
  X(26, ChannelType, KxResult, (XObject self, int32_t index, int32_t *type))                       \
  X(27, ChannelVectorMode, KxResult,                                                               \
    (XObject self, int32_t index, int32_t *mode, int32_t *component))                              \
  X(28, ChannelStorageType, KxResult, (XObject self, int32_t index, const char **type))            \
  X(29, ChannelEvalType, KxResult, (XObject self, int32_t index, const char **type))               \
  X(30, ChannelGradient, KxResult,                                                                 \
    (XObject self, int32_t index, const char **input, const char **output))                        \
  X(31, ChannelIntHint, KxResult, (XObject self, int32_t index, const TextHint **hints))           \
  X(32, ChannelPackage, KxResult, (XObject self, int32_t index, const char **package))             \
  X(33, AddPackage, KxResult, (XObject self, const char *package))                                 \
  X(34, TestPackage, KxResult, (XObject self, const char *package))                                \
  X(35, PackageStartIndex, KxResult, (XObject self, const char *package, int32_t *index))          \
  X(36, RemovePackage, KxResult, (XObject self, const char *package))                              \
  X(37, AddChannels, KxResult, (XObject self, XObject *definer))                                   \
  X(38, Tag, const char *, (XObject self, uint32_t code))                                          \
  X(39, SetTag, KxResult, (XObject self, uint32_t code, const char *text))                         \
  X(40, InvalidateName, KxResult, (XObject self))                                                  \
  X(41, WasLoaded, KxResult, (XObject self, int32_t flags))                                        \
  X(42, Destroy, KxResult, (XObject self))                                                         \
  X(43, ChannelModified, KxResult, (XObject self, int32_t channel))
#define IKXITEM_SLOTS 44

/*
** IKxItem1 (the older form).  Notes by slot: 3, 5, 6, 10 and 16 answer the
** text itself (null without one); 6 answers the unique name for the code
** "NAME" (0x4E414D45); 7 answers CineItemSetTag's result (1 done, 0 not);
** 4 0x80000017 for an unknown type name; 9, 12, 13 and 17 0x80000017 for
** none; 11 and 14 absorb a failure (14 does nothing without a parent);
** 18 finds the transform holding a channel of the older locator layout
** ("pos.X", "rotOrd", ...), making the missing standard transform first:
** its channel index and the transform item's object, 0x80000000 for none.
*/
#define IKXITEM1_METHODS(X)                                                                        \
  X(3, TypeName, const char *, (XObject self))                                                     \
  X(4, TestTypeName, KxResult, (XObject self, const char *type))                                   \
  X(5, Ident, const char *, (XObject self))                                                        \
  X(6, Tag, const char *, (XObject self, uint32_t code))                                           \
  X(7, SetTag, int32_t, (XObject self, uint32_t code, const char *text))                           \
  X(8, ChildCount, int32_t, (XObject self))                                                        \
  X(9, ChildByIndex, KxResult, (XObject self, int32_t index, XObject *child))                      \
  X(10, UniqueName, const char *, (XObject self))                                                  \
  X(11, SetName, void, (XObject self, const char *name))                                           \
  X(12, Root, KxResult, (XObject self, XObject *root))                                             \
  X(13, Parent, KxResult, (XObject self, XObject *parent))                                         \
  X(14, SetParent, void, (XObject self, XObject parent, int32_t position))                         \
  X(15, ChannelCount, int32_t, (XObject self))                                                     \
  X(16, ChannelName, const char *, (XObject self, int32_t index))                                  \
  X(17, ChannelLookup, KxResult, (XObject self, const char *name, int32_t *index))                 \
  X(18, LegacyChannel, KxResult,                                                                   \
    (XObject self, const char *name, int32_t *channel, XObject *transform))
#define IKXITEM1_SLOTS 19

/*
** IKxTags (on items and on scenes): 3 the tag's text (0x80000017 for
** none), 4 set (null text removes it), 5 the number of tags, 6 the index-th
** tag's code and text (0x80000015 past the tags).  The mesh header lists
** the same slots for polygons as IKXTAGS_METHODS, in its own form.
*/
#define IKXITEM_TAGS_METHODS(X)                                                                    \
  X(3, Get, KxResult, (XObject self, uint32_t code, const char **text))                            \
  X(4, Set, KxResult, (XObject self, uint32_t code, const char *text))                             \
  X(5, Count, KxResult, (XObject self, int32_t *count))                                            \
  X(6, ByIndex, KxResult, (XObject self, int32_t index, uint32_t *code, const char **text))
#define IKXTAGS_SLOTS 7

#define IKX_ITEM_DECLARE_(slot, name, result, params) \
  enum { IKXITEM_SLOT_##name = slot };                \
  typedef result(*IKxItem##name##Func) params;
#define IKX_ITEM1_DECLARE_(slot, name, result, params) \
  enum { IKXITEM1_SLOT_##name = slot };                \
  typedef result(*IKxItem1##name##Func) params;
#define IKX_TAGS_DECLARE_(slot, name, result, params) \
  enum { IKXTAGS_SLOT_##name = slot };                \
  typedef result(*IKxTags##name##Func) params;
IKXITEM_METHODS(IKX_ITEM_DECLARE_)
IKXITEM1_METHODS(IKX_ITEM1_DECLARE_)
IKXITEM_TAGS_METHODS(IKX_TAGS_DECLARE_)

/* The method Name of an interface pointer, typed: IKXITEM_CALL(obj, Name)(obj, ...). */
#define IKXITEM_CALL(obj, name) XCOM_METHOD(obj, IKXITEM_SLOT_##name, IKxItem##name##Func)
#define IKXITEM1_CALL(obj, name) XCOM_METHOD(obj, IKXITEM1_SLOT_##name, IKxItem1##name##Func)
#define IKXTAGS_CALL(obj, name) XCOM_METHOD(obj, IKXTAGS_SLOT_##name, IKxTags##name##Func)

#endif
