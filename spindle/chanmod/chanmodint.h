/*
** The records of the chanmod unit: the library globals, registered
** channel-modifier types, channel-modify instances and the attribute
** wrapper, and the functions the unit's sources share.
*/
#ifndef SPINDLE_CHANMODINT_H
#define SPINDLE_CHANMODINT_H

#include <stdint.h>

#include <brevik/attrib.h>
#include <brevik/db.h>
#include <brevik/exotype.h>
#include <brevik/hash.h>
#include <brevik/mt.h>
#include <brevik/ord.h>
#include <brevik/xcom.h>

#include "spindle/chanmod.h"

#define CHANMOD_UNIT "chanmod"

/* The common failed-check line of the unit, then the code is raised. */
#define CHANMOD_CHECK_FAILED(code, a, b) DB_CHECK_FAILED(CHANMOD_UNIT, (code), (a), (b))

/* Angle factors of every conversion of the library. */
#define CHANMOD_DEG_PER_RAD 57.29577951308232
#define CHANMOD_RAD_PER_DEG 0.017453292519943295

/* Value-type codes read here (brevik's EXO_* codes). */
#define CHANMOD_CODE_INT     1
#define CHANMOD_CODE_FLOAT   2
#define CHANMOD_CODE_PERCENT 4
#define CHANMOD_CODE_ANGLE   5
#define CHANMOD_CODE_TIME    6
#define CHANMOD_CODE_BOOLEAN 10
#define CHANMOD_CODE_MATRIX4 28

/* A registered channel-modifier type. */
struct ChannelModType {
  char *name;                          /* heap copy */
  const ChannelModCallbacks *callbacks; /* the caller's table, not copied */
  int32_t typeCode;
};

/* A package channel modifier's declared channel. */
typedef struct ChanModChannelDecl {
  char *name;       /* heap copy; null for the time input */
  uint32_t flags;   /* CHANMOD_FLAG_* */
  int32_t ordinal;  /* -1 until an allocation numbers it */
} ChanModChannelDecl;

/* The package record of one item type (an entry of the package hash). */
typedef struct ChanModPackage {
  struct ChanModPackage *next; /* bucket chain */
  int32_t typeCode;
  XObject package;             /* IKxChanModPackage, or null: a cached negative answer */
  Ord decls;                   /* ChanModChannelDecl * */
  int32_t setUp;
} ChanModPackage;

/* The library globals (one set per process, scene thread only). */
typedef struct ChanModSys {
  int32_t starts;         /* also the key of the scene listener */
  Ord types;              /* ChannelModType *, by type code */
  Hash *packages;         /* ChanModPackage *, hashed by type code */
  CineTypeList *typeList; /* the channel-modify type list */
  int32_t evalStackCode;  /* -1 when "evalstack" does not exist */
  int32_t meshCode;       /* -1 when "mesh" does not exist */
  int32_t reentry;        /* 1 while the removal reaction destroys items */
  int32_t typesLooked;
  ExoType *evalStackType;
  ExoType *gradStackType;
} ChanModSys;

extern ChanModSys gChanMod;

/* The interfaces of the library, registered on first use. */
const GUID *ChanMod_IID(const char *text);

/* ---- Channel links (links.cpp) ---------------------------------------------------------------- */

/* A node key of the channel graphs (its first two fields are a
** CineChannelRef; the padding word is zero). */
typedef struct ChanModKey {
  CineItem *item;
  int32_t channel;
  int32_t unused;
} ChanModKey;

static inline ChanModKey ChanMod_Key(CineItem *item, int32_t channel) {
  ChanModKey key = {item, channel, 0};
  return key;
}

/* The scene's "chanLinks" link graph, or null. */
HyGraph *ChanMod_LinkGraph(Cinema *scene);
/* The first source / destination of (item, channel) in the graph, or null. */
const CineChannelRef *ChanMod_FirstSource(HyGraph *graph, CineItem *item, int32_t channel);
const CineChannelRef *ChanMod_FirstTarget(HyGraph *graph, CineItem *item, int32_t channel);
/* The storage kind of a value type (EXO_STORE_*), 0 for null. */
int32_t ChanMod_StorageKind(ExoType *type);
/* The types "evalstack" and "gradstack", looked up once. */
void ChanMod_LookTypes(void);
/* The transfer of ChannelLinksTransfer for two items of one scene. */
int32_t ChanMod_Transfer(Cinema *scene, CineItem *from, CineItem *to);

/* The instance record of a channel-modify item (one per evaluation block).
** The per-input and per-output lists run parallel to inputs and outputs;
** their elements are integers stored as pointer-sized words. */
struct ChannelMod {
  CineItem *item;
  Ord inputs;        /* declared input channels; CHANMOD_TIME_INPUT for the time */
  Ord inCount;       /* attributes read per input, -1 while unresolved */
  Ord inFirst;       /* first attribute per input, -1 while unresolved */
  Ord outputs;       /* declared output channels */
  Ord outCount;      /* 1 + the linked destinations written */
  Ord outFirst;
  Ord weights;       /* groups of 4: input channel, weight channel, attribute, linked */
  Ord inLinkCount;   /* source links read per input */
  Ord outLinkCount;  /* output count - 1 */
  Ord inLinks;       /* per input: Ord * of item, channel pairs, or null */
  int32_t enableAttr;
  int32_t timeFlag;
  CineModEvalObj *eval;
  XObject wrapper;   /* "chanMod.attrWrap", one reference */
  XObject legacy;    /* "modData.legacy", one reference, or null */
  ChannelModType *type;
  const ChannelModCallbacks *callbacks; /* the type's table, kept here: the
                                        ** registry may go before the instance */
  XObject itemIfc;   /* IKxChanModItem, one reference, or null */
  ChanModPackage *package;
  void *userData;
};

static inline int32_t ChanMod_At(const Ord *ord, uint32_t i) {
  return i < ord->count ? (int32_t)(intptr_t)ord->elements[i] : -1;
}
static inline void ChanMod_Put(Ord *ord, uint32_t i, int32_t v) {
  if (i < ord->count)
    ord->elements[i] = (void *)(intptr_t)v;
}
static inline void ChanMod_Push(Ord *ord, int32_t v) { OrdAppend(ord, (void *)(intptr_t)v); }

/* The attributes interface: brevik/attrib.h (slots and method types);
** slot 7's type is AttrNameFunc's. */
typedef AttrNameFunc AttrTypeNameFunc;
#define ATTR_SLOT_KIND ATTR_SLOT_TYPE

/* ---- The attribute wrapper (attrwrap.cpp) ------------------------------------------------------ */

/* A new "chanMod.attrWrap" object (one reference); raises 0x80000002. */
XObject ChanMod_WrapCreate(void);
/* Appends an entry: 1, or 0 for a null wrapper or type or a failure. */
int32_t ChanMod_WrapInput(XObject wrapper, int32_t attribute, ExoType *channelType, ExoType *declared);
int32_t ChanMod_WrapOutput(XObject wrapper, int32_t attribute, ExoType *declared, ExoType *channelType);
/* The calling thread's copy reads and writes through attrs from now on,
** with every written flag cleared; 0 when the copy cannot be made. */
int32_t ChanMod_WrapBegin(XObject wrapper, CineModAttrs *attrs);
/* The written converted outputs of the calling thread go back to their
** channels; the copy lets go of the attributes. */
void ChanMod_WrapWriteBack(XObject wrapper);
/* The value object of an entry's declared type behind a raw pointer read
** (ChannelModReadInputVal and its kin): the raw value, or null. */
void *ChanMod_WrapRawValue(XObject wrapper, int32_t attribute, int32_t write);

/* "chanMod.input_array" over attributes first .. first + count - 1 and
** "chanMod.output_value" over an output's attributes; raise. */
XObject ChanMod_InputArray(XObject wrapper, int32_t first, int32_t count);
XObject ChanMod_OutputValue(XObject wrapper, int32_t first, int32_t count);
void ChanMod_DefineWrapObjects(int32_t fresh);

/* ---- Registry (chtype.cpp) -------------------------------------------------------------------- */

ChannelModType *ChanMod_FindType(int32_t typeCode);
void ChanMod_FreeTypes(void);

/* ---- Object types and modifiers ---------------------------------------------------------------- */

/* linkmod.cpp: the types "channelLink.eval" and "channelLink.mod", the
** factory of "$channelLink". */
void ChanMod_DefineLinkObjects(int32_t fresh);
XObject ChanMod_LinkServerFactory(void *data, Server *server);

/* effect.cpp */
extern const CineMod2Callbacks gChanEffectCallbacks;
void ChanMod_EffectHints(const char *channel, XObject hints, void *data);
void ChanMod_MatrixHints(const char *channel, XObject hints, void *data);

/* modify.cpp */
extern const CineMod2Callbacks gChanModifyCallbacks;
void ChanMod_DefineModifyObjects(int32_t fresh);
int32_t ChanMod_TypeListTest(void *data, int32_t code, CineTypeList *list);

/* package.cpp */
ChanModPackage *ChanMod_PackageLookup(int32_t typeCode);
void ChanMod_FreePackages(void);
/* Runs the package's set-up once; raises its failure (the flag stays clear). */
void ChanMod_PackageSetUp(ChanModPackage *record);
/* The operator of the instance's package (one reference); raises. */
XObject ChanMod_PackageOperator(ChannelMod *instance);
/* The "modData.legacy" object over an instance (one reference); raises. */
XObject ChanMod_LegacyCreate(ChannelMod *instance);
void ChanMod_DefinePackageObjects(int32_t fresh);

#endif
