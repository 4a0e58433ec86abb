/*
** What the sources of the clip unit share: the filter data records, the
** clip modifier instances, the process-wide clip state and the hooks
** between the clip items, their filters, patterns, scenes and editing.
*/
#ifndef TALMOR_CLIPINT_H
#define TALMOR_CLIPINT_H

#include <stddef.h>
#include <stdint.h>

#include <brevik/colormgmt.h>
#include <brevik/mt.h>
#include <brevik/ord.h>

#include "talmor/clip.h"

/* ---- Filter data records (freed by each filter object's destroy) ---------- */

/* One layer of a group composite.  The stack is held (one reference, given
** back with the group data), so that a stack freed elsewhere can neither
** leave a dangling entry nor, at a reused address, match a stale node. */
typedef struct ClipGroupEntry {
  EvalStack *stack;
  float opacity;
  int32_t blend;
  int32_t enable;
} ClipGroupEntry;

typedef struct ClipGroupData {
  CineItem *group;
  void *unused;      /* stays null */
  Ord entries;       /* of ClipGroupEntry *, composited in list order */
} ClipGroupData;

typedef struct ClipLayerData {
  CineItem *item;
  Image image;       /* the one handed to the stack; null until generated */
  double opacity;
  int32_t blend;
  int32_t enable;
  char *fileName;    /* heap copy */
  int32_t layer;
} ClipLayerData;

typedef struct ClipStillData {
  CineItem *item;
  Image image;
  char *fileName;    /* heap copy */
} ClipStillData;

typedef struct ClipSeqData {
  CineItem *item;
  Image image;
  char *pattern;     /* heap copy */
  char resolved[VIDEOSEQ_NAME_MAX]; /* empty until resolved */
  double time;       /* seconds */
  double rate;       /* the clip's "fps" times the global frames per second */
  int32_t first, last, start, endBehavior;
  FileRef *folder;   /* the clip modifier instance's; not owned */
} ClipSeqData;

typedef struct ClipBlankData {
  int32_t width, height;
  ImagePixelFormat format;
  float color[4];
} ClipBlankData;

/* ---- Process-wide state ------------------------------------------------------ */

typedef struct ClipGlobals {
  int32_t starts;
  int32_t folderType, layerType, groupType, audioType, audioFileType;
  int32_t stillType, sequenceType, blankType;
  MTSemaphore videoSemaphore;
  uint32_t nameTag; /* the slave-mode name tag, 0 when not set */
} ClipGlobals;

extern ClipGlobals clipGlobals;

/* ---- Hooks between the unit's sources ---------------------------------------- */

/* The kind callbacks and filter objects (filters, patterns). */
void ClipDefineFilters(void);
void ClipDefineKinds(void);
extern const VideoClipCallbacks clipStillCallbacks, clipSequenceCallbacks, clipBlankCallbacks,
    clipLayerCallbacks;

/* The modifiers "$videoClip" and "$imageGroup". */
void ClipDefineModifiers(void);

/* Image scenes: the object types "iass.image" and "saver.imagecine", the
** "$ImageCine" saver and the scene-asset query of stills and blanks. */
void ClipDefineSceneObjects(void);
XObject ClipSceneAssetQuery(CineItem *item, void *blank, const GUID *iid);

/* A new filter object of the type over data (one reference, the filter
** interface).  When it cannot be made, freeData (may be null) is called
** with data and the failure passed on. */
XObject Clip_NewFilter(const char *object, void *data, void (*freeData)(void *));

/* The free functions of the filter data records (null fields allowed). */
void Clip_FreeGroupData(void *data);
void Clip_FreeLayerData(void *data);
void Clip_FreeStillData(void *data);
void Clip_FreeSeqData(void *data);
void Clip_FreeBlankData(void *data);

/* Adds the colour-mapping filter for name to stack (see the modifier). */
void ClipAddColorMapping(EvalStack *stack, const char *name);

/* The edited image of item's "imageStack" in its scene's setup action, or
** null (no reference of its own). */
Image ClipEditedImage(CineItem *item);

/* The frame a sequence shows for wanted frame f over [lo, hi] (vseq). */
int32_t ClipSeqFrameInRange(long long f, int32_t lo, int32_t hi, int32_t endBehavior);

/* The image library's blend mode of a clip "blend" choice (clipfilt). */
int32_t ClipBlendMode(int32_t blend);

/* The composite of a group's layers, at most width x height (clipfilt). */
Image ClipGroupComposite(const ClipGroupData *g, int32_t width, int32_t height);

/* The failed-check line of the unit: "#[fail] <clip>:line what where". */
void Clip_FailedCheck(int32_t line, const char *what, const char *where);

/* Type tests by name, looked up each time. */
int32_t ClipItemIsType(CineItem *item, const char *typeName);

#endif
