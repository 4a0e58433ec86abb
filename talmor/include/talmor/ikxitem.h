/*
** Scene interfaces offered to plug-ins (unit ikxitem).
**
** Not yet complete: only the scene reference-path interface IKxSceneXRef is
** declared so far; the scene, item and graph interfaces and their start-up
** are added here when the unit is built.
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

/* ---- Scene interfaces: IKxScene2, IKxScene1 and IKxTags on scenes ---------------------------- */

#include <brevik/umath.h>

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
#define IKXTAGS_IID_TEXT   "C2004BC7-6A90-4BD3-BDF7-B375C790DB70"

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
typedef KxResult (*IKxSceneCachedListFunc)(XObject self, void *first, void *second, XObject item,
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

/*
** IKxTags on scenes and items:
**   3 get tag (uint32_t code, const char **text)
**   4 set tag (uint32_t code, const char *text)
**   5 tag count (int32_t *count)
**   6 tag by index (int32_t index, uint32_t *code, const char **text)
*/
typedef KxResult (*IKxTagsGetFunc)(XObject self, uint32_t code, const char **text);
typedef KxResult (*IKxTagsSetFunc)(XObject self, uint32_t code, const char *text);
typedef KxResult (*IKxTagsCountFunc)(XObject self, int32_t *count);
typedef KxResult (*IKxTagsByIndexFunc)(XObject self, int32_t index, uint32_t *code,
                                       const char **text);
#define IKXTAGS_SLOTS 7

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

#endif
