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

/* ==== Start-up and process-wide hooks ================================================ */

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

#endif
