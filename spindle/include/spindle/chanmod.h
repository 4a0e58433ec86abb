/*
** Channel links and channel modifiers (library spindle1804, unit chanmod).
**
** A channel link makes one item channel follow another: links are edges
** source -> destination of the scene's "chanLinks" graph (standard graph
** 3), keyed by channel references {item, channel index}.  The channel-link
** modifier ("$channelLink") copies each linked value across, converted to
** the destination's value type.  Channel-modify items (type 54, package
** "chanModify") compute output channels from input channels through a
** registered channel-modifier type, a package channel modifier or the
** item's own interface; channel-effect items (type 53, "ceFloat" and
** "ceMatrix") blend the value a link delivers into its destination.
**
** Nothing runs until ChanModSysStartup (after the scene core has started).
** Everything here runs on the scene thread, except the reads and writes of
** a channel-modify evaluation, which run on the evaluating thread.
** Failures travel by checkpoints: the functions that raise say so.
*/
#ifndef SPINDLE_CHANMOD_H
#define SPINDLE_CHANMOD_H

#include <stdint.h>

#include <brevik/ord.h>
#include <brevik/xcom.h>
#include <talmor/eval.h>
#include <talmor/item.h>

#include "spindle/export.h"

/* Item type codes of the library's packages. */
#define CHANMOD_TYPE_EFFECT 53 /* "chanEffect" */
#define CHANMOD_TYPE_MODIFY 54 /* "chanModify" */
#define CHANMOD_TYPE_ITEM   56 /* "itemModify" */

/* Standard graph numbers: "chanLinks" (channel nodes), "chanMods" (item nodes). */
#define CHANMOD_GRAPH_LINKS 3
#define CHANMOD_GRAPH_MODS  7

/* The declared input that stands for the evaluation time. */
#define CHANMOD_TIME_INPUT 5000

/* Channel flags of a channel-modifier channel. */
#define CHANMOD_FLAG_INPUT  1u
#define CHANMOD_FLAG_OUTPUT 2u

/* Interfaces of channel-modify providers. */
#define IKX_CHANMODSETUP_IID_TEXT   "75D1C574-C10E-47A0-B6DA-96298AB267E7"
#define IKX_CHANMODPACKAGE_IID_TEXT "0F9981DD-C1F7-4D92-8D3D-6F3C64401162"
#define IKX_CHANNELOPERATOR_IID_TEXT "B9D8203C-54D4-424C-B76F-339439803F1E"
#define IKX_CHANMODITEM_IID_TEXT    "1955CFD9-9E56-42AB-94C8-BF6BE1B069D6"
/* The legacy data interface of "modData.legacy" (IKxChanModData). */
#define IKX_CHANMODDATA_IID_TEXT    "0B2E6A2F-5C1D-4C55-9E0B-3C1E7A54D1F2"
/* The modifier server class and the interfaces of modifier nodes. */
#define IKX_EVALMODIFIER_IID_TEXT   "30AAAF24-9699-4737-8E3B-E264AA4B7A3E"
#define IKX_MODNODE_IID_TEXT        "8D3BEC86-E10B-426A-8BA3-846250E25AF4"
#define IKX_EVALUATION_IID_TEXT     "FB552E5F-746E-4D74-885C-40A931B82B84"

typedef struct ChannelMod ChannelMod;
typedef struct ChannelModType ChannelModType;

/*
** The callbacks of a channel-modifier type (caller-owned, kept by pointer);
** any may be null.  The attributes object of evaluate is the attribute
** wrapper, read and written with the ChannelMod functions below.
*/
typedef struct ChannelModCallbacks {
  /* 0: right after ChannelModCreate made the item (operation -1: none). */
  void (*created)(CineItem *item, int32_t operation);
  /* 1: declares the channels (ChannelModAdd*); non-null replaces the user data. */
  void *(*allocate)(ChannelMod *instance, CineModEvalObj *eval, CineItem *item,
                    ChannelModType *type);
  /* 2: the instance goes (only for non-null user data). */
  void (*free)(void *userData, ChannelMod *instance);
  /* 3: computes the outputs while "enable" is on. */
  void (*evaluate)(ChannelMod *instance, XObject attributes);
  /* 4: a "chanLinks" link of an item of the type was added (1) or removed (0). */
  void (*linkChanged)(const CinemaGraphLinkEvent *event, int32_t added);
  /* 5: non-zero when typeItem depends on other (mode 0 collect, 1 removal). */
  int32_t (*depends)(CineItem *typeItem, CineItem *other, Ord *result, int32_t mode);
  /* 6: CHANMOD_FLAG_* of the channel. */
  uint32_t (*channelFlags)(CineItem *item, int32_t channel);
  /* 7, 8: front-end drawing and view models. */
  void (*draw)(void *unused, void *view, CineItem *item, int32_t flags);
  XObject (*viewModel)(void *unused, CineItem *item, int32_t mode);
  /* 9: the item was loaded. */
  void (*load)(CineItem *item);
} ChannelModCallbacks;

/* The UI-hint callback of UIRegChannelSetUIHintsFuncs: (channel name, hint object, data). */
typedef void (*ChanModUIHintsFunc)(const char *channel, XObject hints, void *data);

SPINDLE_BEGIN_DECLS

/* ---- Start-up and the front end's placeholders ----------------------------------------- */

/*
** ChanModSysStartup: counted.  The first call attaches the scene listener
** to "cinema-db", registers the server "$channelLink", the packages and
** item types "chanModify" (54), "chanEffect" (53), "ceFloat", "ceMatrix"
** (under 53) and "itemModify" (56), the modifiers "$channelModify" and
** "$channelEffect", the graphs "chanLinks", "weightLinks" and "chanMods"
** and the library's object types, and looks up the value types
** "evalstack" and "mesh".  1; 0 after a failure, which undoes the armed
** steps and leaves the count where it was.  The scene core must be started.
** ChanModSysShutdown: counted; the last call frees the type registry, the
** package records and the type list and detaches the listener (packages,
** types, graphs, servers and object types stay registered).
*/
SPINDLE_API int32_t ChanModSysStartup(void);
SPINDLE_API void ChanModSysShutdown(void);

/* No current scene or evaluation exists in this deliverable: null. */
SPINDLE_API Cinema *FrameCurrentCinema(void);
SPINDLE_API CineEval *FrameCurrentEval(void);
SPINDLE_API const char *ArgTypeOptionUserName(const char *argType);
SPINDLE_API int32_t View3DItemDraw(void);
SPINDLE_API XObject VModelCreate(void *view, int32_t mode, void *callback, void *data);
SPINDLE_API int32_t UIRegChannelSetUIHintsFuncs(const char *package, ChanModUIHintsFunc callback,
                                                void *data);
SPINDLE_API const char *UIRegItemUserName(const char *typeName, void *a, void *b);
SPINDLE_API const char *UIRegChannelArgType(const char *typeName, const char *channel);

/* ---- Channel links ------------------------------------------------------------------------ */

SPINDLE_API HyGraph *ChannelLinksGraph(CineItem *item);
SPINDLE_API int32_t ChannelLinkTest(CineItem *item, int32_t channel);
SPINDLE_API int32_t ChannelLinkCount(CineItem *item, int32_t channel, int32_t flags);
SPINDLE_API const CineChannelRef *ChannelLinkByIndex(CineItem *item, int32_t channel, int32_t flags,
                                                     int32_t index);
SPINDLE_API const CineChannelRef *ChannelLinkGetInput(CineItem *item, int32_t channel);
SPINDLE_API int32_t ChannelLinkIsLinked(CineItem *a, int32_t channelA, CineItem *b, int32_t channelB,
                                        int32_t direct);
SPINDLE_API int32_t ChannelLinkSet(CineItem *a, int32_t channelA, CineItem *b, int32_t channelB);
SPINDLE_API int32_t ChannelLinkSetByName(CineItem *a, const char *nameA, CineItem *b,
                                         const char *nameB);
SPINDLE_API int32_t ChannelLinkMatchTypes(CineItem *a, int32_t channelA, CineItem *b,
                                          int32_t channelB, int32_t strict);
SPINDLE_API int32_t ChannelLinkTestConversion(CineItem *a, int32_t channelA, CineItem *b,
                                              int32_t channelB);
SPINDLE_API int32_t ChannelLinkEnable(CineItem *a, int32_t channelA, CineItem *b, int32_t channelB,
                                      int32_t request);
SPINDLE_API int32_t ChannelLinksTransfer(CineItem *from, CineItem *to);
SPINDLE_API int32_t ChannelLinkValue(CineEval *eval, CineItem *item, int32_t channel, double *value);

/* ---- Channel-modifier types and items ----------------------------------------------------- */

SPINDLE_API void ChannelModDefineType(int32_t typeCode, const ChannelModCallbacks *callbacks,
                                      const char *name);
SPINDLE_API CineItem *ChannelModCreate(int32_t typeCode, const char *operation);
SPINDLE_API int32_t ChannelModTypeCount(void);
SPINDLE_API const char *ChannelModTypeNameByIndex(int32_t index, int32_t userNames);
SPINDLE_API int32_t ChannelModOpCount(int32_t typeCode);
SPINDLE_API const char *ChannelModOpByIndex(int32_t typeCode, int32_t index);
SPINDLE_API const char *ChannelModOpHintByIndex(int32_t typeCode, int32_t index);
SPINDLE_API const char *ChannelModOpHintUserName(const char *typeName, const char *fallback);
SPINDLE_API int32_t ChannelModOp(CineItem *item);
SPINDLE_API const char *ChannelModName(CineItem *item);
SPINDLE_API int32_t ChannelModID(CineItem *item);
SPINDLE_API void *ChannelModUserData(ChannelMod *instance);
SPINDLE_API void ChannelModSetUserData(ChannelMod *instance, void *userData);

SPINDLE_API void ChanModDraw(void *view, CineItem *item, int32_t flags);
SPINDLE_API XObject ChanModVModel(CineItem *item, int32_t mode);
SPINDLE_API void ChanModLoad(CineItem *item);
SPINDLE_API uint32_t ChanModChannelFlags(CineItem *item, int32_t channel);

/* ---- Declaring and reading channels of an instance ---------------------------------------- */

SPINDLE_API void ChannelModAddInput(ChannelMod *instance, int32_t channel);
SPINDLE_API void ChannelModAddOutput(ChannelMod *instance, int32_t channel);
SPINDLE_API void ChannelModAddTime(ChannelMod *instance);
SPINDLE_API void ChannelModAddWeightInput(ChannelMod *instance, int32_t input, int32_t weight);

SPINDLE_API int32_t ChannelModInputCount(ChannelMod *instance, int32_t input);
SPINDLE_API int32_t ChannelModOutputCount(ChannelMod *instance, int32_t output);
SPINDLE_API int32_t ChannelModInputLinkCount(ChannelMod *instance, int32_t input);
SPINDLE_API int32_t ChannelModReadInputFloat(ChannelMod *instance, XObject attributes, int32_t input,
                                             double *value);
SPINDLE_API int32_t ChannelModReadInputFloatByIndex(ChannelMod *instance, XObject attributes,
                                                    int32_t input, int32_t k, double *value);
SPINDLE_API int32_t ChannelModReadInputAngle(ChannelMod *instance, XObject attributes, int32_t input,
                                             double *value);
SPINDLE_API int32_t ChannelModReadInputInt(ChannelMod *instance, XObject attributes, int32_t input,
                                           int32_t *value);
SPINDLE_API int32_t ChannelModReadInputIntByIndex(ChannelMod *instance, XObject attributes,
                                                  int32_t input, int32_t k, int32_t *value);
SPINDLE_API int32_t ChannelModReadInputVal(ChannelMod *instance, XObject attributes, int32_t input,
                                           void **pointer);
SPINDLE_API int32_t ChannelModReadInputValByIndex(ChannelMod *instance, XObject attributes,
                                                  int32_t input, int32_t k, void **pointer);
SPINDLE_API int32_t ChannelModWriteOutputFloat(ChannelMod *instance, XObject attributes,
                                               int32_t output, double value);
SPINDLE_API int32_t ChannelModWriteOutputInt(ChannelMod *instance, XObject attributes, int32_t output,
                                             int32_t value);
SPINDLE_API int32_t ChannelModWriteOutputVal(ChannelMod *instance, XObject attributes,
                                             int32_t output, void **pointer);
SPINDLE_API int32_t ChannelModWriteOutputValByIndex(ChannelMod *instance, XObject attributes,
                                                    int32_t output, int32_t k, void **pointer);
SPINDLE_API void ChannelModSetAltTime(ChannelMod *instance, double time);
SPINDLE_API void ChannelModClearAltTime(ChannelMod *instance);

SPINDLE_API CineItem *ChannelModInputItem(CineItem *item, const char *channel, int32_t n,
                                          int32_t *index);
SPINDLE_API CineItem *ChannelModOutputItem(CineItem *item, const char *channel, int32_t n,
                                           int32_t *index);
SPINDLE_API int32_t ChannelModInputMatrix(CineEval *eval, CineItem *item, const char *channel,
                                          int32_t n, void *matrix);

SPINDLE_END_DECLS

#endif
