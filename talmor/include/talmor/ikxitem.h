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

#include <brevik/texthint.h>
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
** tag's code and text (0x80000015 past the tags).
*/
#define IKXTAGS_METHODS(X)                                                                         \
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
IKXTAGS_METHODS(IKX_TAGS_DECLARE_)

/* The method Name of an interface pointer, typed: IKXITEM_CALL(obj, Name)(obj, ...). */
#define IKXITEM_CALL(obj, name) XCOM_METHOD(obj, IKXITEM_SLOT_##name, IKxItem##name##Func)
#define IKXITEM1_CALL(obj, name) XCOM_METHOD(obj, IKXITEM1_SLOT_##name, IKxItem1##name##Func)
#define IKXTAGS_CALL(obj, name) XCOM_METHOD(obj, IKXTAGS_SLOT_##name, IKxTags##name##Func)

#endif
