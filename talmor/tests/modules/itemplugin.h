/*
** The item interfaces' test module (itemplugin.c): plug-in code in C that
** reaches items only through the method tables of IKxItem, IKxItem1 and
** IKxTags, as a plug-in built elsewhere would.
*/
#ifndef TALMOR_TESTS_ITEMPLUGIN_H
#define TALMOR_TESTS_ITEMPLUGIN_H

#include <stdint.h>

#include <talmor/ikxitem.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What one channel reads back through the tables. */
typedef struct ItemPlugChannel {
  const char *name, *name1;          /* IKxItem 25, IKxItem1 16 */
  int32_t lookup, lookup1;           /* 24 and item1 17 of that name */
  int32_t type;                      /* 26 (0 when refused) */
  int32_t mode, component;           /* 27 (-1 when refused) */
  const char *storage, *evalType;    /* 28, 29 */
  KxResult gradient;                 /* 30 */
  const char *gradIn, *gradOut;
  const TextHint *hints;             /* 31 */
  const char *package;               /* 32 */
  KxResult modified;                 /* 43 */
} ItemPlugChannel;

#define ITEMPLUG_MAXTAGS 8
#define ITEMPLUG_MAXCHILDREN 8

/* What an item reads back.  Objects are kept as the pointers handed out
** (the module releases its references again). */
typedef struct ItemPlugReport {
  int32_t type;                        /* IKxItem 3 */
  const char *typeName;                /* IKxItem1 3 */
  const char *ident, *ident1;          /* 6, item1 5 */
  const char *name;                    /* 8 */
  const char *unique, *unique1;        /* 10, item1 10 */
  int32_t uniqueIndex;                 /* 11 */
  KxResult parentCode, parent1Code;    /* 13, item1 13 */
  XObject parent, parent1;
  KxResult rootCode, root1Code;        /* 17, item1 12 */
  XObject root, root1, scene;          /* 17, item1 12, 18 */
  XObject source, reference;           /* 21, 19 (null when refused) */
  KxResult referenced;                 /* 20 */
  int32_t childCount, childCount1;     /* 15, item1 8 */
  XObject children[ITEMPLUG_MAXCHILDREN], children1[ITEMPLUG_MAXCHILDREN]; /* 16, item1 9 */
  int32_t channelCount, channelCount1; /* 23, item1 15 */
  ItemPlugChannel *channels;           /* channelCount entries (ItemPlugFree) */
  int32_t tagCount;                    /* tags 5 */
  uint32_t tagCodes[ITEMPLUG_MAXTAGS]; /* tags 6 */
  const char *tagTexts[ITEMPLUG_MAXTAGS];
  const char *tagGet[ITEMPLUG_MAXTAGS]; /* tags 3 of each code */
  const char *tag38[ITEMPLUG_MAXTAGS];  /* IKxItem 38 of each code */
  const char *tag1[ITEMPLUG_MAXTAGS];   /* IKxItem1 6 of each code */
} ItemPlugReport;

/* Fills the report of item (any interface of an item object): 0, or the
** first failing code of a read that cannot fail on a live item. */
KxResult ItemPlugRead(XObject item, ItemPlugReport *report);
void ItemPlugFree(ItemPlugReport *report);

/* Edits through the tables; the codes of each step. */
typedef struct ItemPlugEdits {
  KxResult name, parent, tag, tagRemove, uniqueIndex, source, reparent1;
} ItemPlugEdits;
/* Names the item (9), puts it under parent (14, null: top level), sets tag
** code to text (IKxTags 4) and removes tag removeCode (39 with null), sets
** the unique index (12) and the source (22); then, through IKxItem1 14,
** moves it under parent1 at position 0 when parent1 is given. */
ItemPlugEdits ItemPlugEdit(XObject item, const char *name, XObject parent, uint32_t code,
                           const char *text, uint32_t removeCode, int32_t uniqueIndex,
                           XObject source, XObject parent1);

/* The codes of calls that must be refused. */
typedef struct ItemPlugRefusals {
  KxResult lookupUnknown, lookupUnknown1, legacyUnknown; /* 24, item1 17, item1 18 */
  KxResult testTypeNameUnknown;                          /* item1 4 */
  KxResult tagUnknown;                                   /* tags 3 */
  KxResult childPast, childPast1, tagPast;               /* 16, item1 9, tags 6 */
  KxResult channelTypePast, vectorModePast, channelNamePast, storagePast; /* 26, 27, 25, 28 */
  KxResult nullOut, nullName, foreignParent;             /* 6, 24, 14 with a scene object */
  KxResult unknownPackage;                               /* 33 */
  KxResult setIdent, addChannels;                        /* 7, 37 */
  int32_t outsCleared;                                   /* every object out-argument null */
} ItemPlugRefusals;
/* Calls that fail on item; notItem is an object that is not an item. */
ItemPlugRefusals ItemPlugRefuse(XObject item, XObject notItem);

#ifdef __cplusplus
}
#endif

#endif
