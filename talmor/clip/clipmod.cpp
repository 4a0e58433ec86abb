/*
** Clip modifiers and colour spaces.  A clip's image is made at evaluation
** time: "$videoClip" fills the "imageStack" channel of every still,
** sequence, blank and layer clip with the kind's base filter and the
** colour-space, alpha and interlace filters its channels ask for;
** "$imageGroup" composites the stacks of a group's layer clips.  The kind
** callbacks (prepare and filter of each image clip kind) live here too.
**
** A layer inside groups takes the outermost group's colour space: with that
** group's "postColor" set the group maps the composite once, else each
** layer maps its own pixels.  Inner groups never map.
*/
#include <limits.h>
#include <math.h>
#include <string.h>

#include <brevik/afile.h>
#include <brevik/db.h>
#include <brevik/guid.h>
#include <brevik/heap.h>
#include <brevik/opalfile.h>
#include <brevik/units.h>

#include "clip/clipint.h"
#include "talmor/iloc.h"

/* ---- Colour spaces ------------------------------------------------------------------------- */

/*
** ClipQueryDefaultColorspace: sets out to the colour space of an image of
** those metrics: its embedded name; else by the colour-depth hint (1 the
** 8-bit name, 2 the 16-bit name, 3 the float name, 4 "(none)", other
** non-zero values leave out as it is); with hint 0 by the pixel format
** ("(none)" for single-channel formats and 0x101, the float name for float
** formats, the 8-bit name otherwise).  Failures are caught.
*/
void ClipQueryDefaultColorspace(const ImageMetrics *metrics, DString *out, const char *name8,
                                const char *name16, const char *nameFloat) {
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  if (metrics->colorName[0]) {
    DStringSet(out, metrics->colorName);
  } else if (metrics->colorHint) {
    switch (metrics->colorHint) {
      case 1: DStringSet(out, name8); break;
      case 2: DStringSet(out, name16); break;
      case 3: DStringSet(out, nameFloat); break;
      case 4: DStringSet(out, "(none)"); break;
      default: break;
    }
  } else {
    ImagePixelFormat f = metrics->format;
    if ((f & ~IMAGE_FLOAT_BIT) == 1 || f == 0x101)
      DStringSet(out, "(none)");
    else if (f & IMAGE_FLOAT_BIT)
      DStringSet(out, nameFloat);
    else
      DStringSet(out, name8);
  }
  CkptEnd();
}

/*
** ClipSetColorspace: writes name as the item's "colorspace" in the scene's
** default action of the type (0 setup, 1 scene, 9 edit).  Nothing for a
** null item or one without the channel.  Raises what the action raises.
*/
void ClipSetColorspace(CineItem *item, const char *name, int32_t actionType) {
  if (!item)
    return;
  int32_t channel = CineItemLookupChannel(item, "colorspace");
  if (channel < 0)
    return;
  CineAction *action = CineActionGetDefault(CineItemContext(item), actionType);
  if (action)
    CineActionSetString(action, item, channel, name);
}

namespace {

const GUID *TileIID() { return GUIDLookup(TILEIMAGE_IID_TEXT); }
const GUID *LevelIID() { return GUIDLookup(LEVELSAMPLER_IID_TEXT); }

void ReleaseArm(void *object) { XObjectRelease((XObject)object); }

/* 1 when the image answers the interface. */
int32_t Answers(Image image, const GUID *iid) {
  XObject found = image ? XObjectQuery(image, iid) : NULL;
  if (!found)
    return 0;
  XObjectRelease(found);
  return 1;
}

}  // namespace

/*
** ClipAddColorMapping: puts a colour-mapping filter for the named space
** (image to working space) on top of the stack, unless its base image is
** tiled or a level image, or no mapping of that name can be made (a debug
** line says so).
*/
void ClipAddColorMapping(EvalStack *stack, const char *name) {
  Image base = ImageStackBaseImage(stack);
  if (Answers(base, TileIID()) || Answers(base, LevelIID()))
    return;
  ColorMapping mapping = CMSMakeColorMapping(name, 1);
  if (!mapping) {
    DBprintf("Can't create a valid ColorMapping object - not going to add it to filter stack...\n");
    return;
  }
  EvalStackAddFilter(stack, Clip_NewFilter("ifilt.colormapping", mapping, ReleaseArm));
}

namespace {

/* The text of a string attribute, "" without one. */
const char *AttrText(CineModAttrs *attrs, int32_t index) {
  DString *ds = (DString *)CineEval2AttrReadVal(attrs, index);
  const char *text = ds ? DStringString(ds) : NULL;
  return text ? text : "";
}

/* The stack of the evalstack value an attribute writes or reads. */
EvalStack *StackValue(void *value) { return value ? EvalStackExoExtract(value) : NULL; }

void FreeDString(void *ds) { DStringFree((DString *)ds); }

/* The stack an instance writes at attribute 0.  It flows through: read as
** input first, which gives the value its storage, then written.  Raises
** 0x80000000 without one. */
EvalStack *OutputStack(CineModAttrs *attrs) {
  CineEval2AttrReadVal(attrs, 0);
  EvalStack *stack = StackValue(CineEval2AttrWriteVal(attrs, 0));
  if (!stack)
    CkptRecover(KXe_FAILED);
  return stack;
}

/* The mapping a "(default)" or named space gives the stack, with the scene
** item's three names at attribute names (-1: no scene item). */
void MapStack(EvalStack *stack, CineModAttrs *attrs, const char *name, int32_t names) {
  DString *ds = (DString *)StdAlloc(sizeof(DString));
  CkptArm2PS(1, FreeHeap, ds, sizeof(DString));
  DStringInit(ds);
  CkptArm1(1, FreeDString, ds);
  DStringSet(ds, name);
  if (strcmp(name, "(default)") == 0) {
    DStringSet(ds, "(none)");
    if (names >= 0) {
      ImageMetrics *m = (ImageMetrics *)StdAlloc(sizeof *m);
      CkptArm2PS(1, FreeHeap, m, sizeof *m);
      memset(m, 0, sizeof *m);
      ImageStackFetchMetrics(stack, m);
      ClipQueryDefaultColorspace(m, ds, AttrText(attrs, names), AttrText(attrs, names + 1),
                                 AttrText(attrs, names + 2));
    }
  }
  const char *space = DStringString(ds);
  if (space && space[0] && strcmp(space, "(none)") != 0)
    ClipAddColorMapping(stack, space);
}

/* ---- "$videoClip" ------------------------------------------------------------------------- */

struct VideoClipInst {
  CineItem *item;
  XObject clip;        /* the item's IKxVideoClip, held */
  int32_t first;       /* the kind's first attribute */
  int32_t inGroup;
  int32_t sceneNames;  /* attribute of the scene item's 8-bit name, -1 without one */
  int32_t time;        /* attribute of the evaluation time */
  FileRef *folder;     /* the sequence's folder reference, made on first use */
};

const GUID *VideoClipIID() { return GUIDLookup(VIDEOCLIP_IID_TEXT); }

int32_t VideoClipTest(void *, CineItem *item) { return CineItemSupportIfc(item, VideoClipIID()); }

void FreeVideoClipInst(VideoClipInst *inst) {
  if (inst->clip)
    XObjectRelease(inst->clip);
  if (inst->folder)
    FileRefDestroy(inst->folder);
  FreeHeap(inst, sizeof *inst);
}

void FreeVideoClipArm(void *inst) { FreeVideoClipInst((VideoClipInst *)inst); }

void *VideoClipAlloc(void *, CineModEvalObj *eval, CineItem *item, XObject) {
  VideoClipInst *inst = (VideoClipInst *)StdAlloc(sizeof *inst);
  memset(inst, 0, sizeof *inst);
  CkptArm1(0, FreeVideoClipArm, inst);
  inst->item = item;
  inst->clip = CineItemInterface(item, VideoClipIID());
  if (!inst->clip)
    CkptRecover(KXe_NOINTERFACE);
  CineEval2AddChannelName(eval, item, "imageStack", CINE_MODCHAN_INPUT | CINE_MODCHAN_OUTPUT);
  CineEval2AddChannelName(eval, item, "alphaMode", CINE_MODCHAN_INPUT);
  CineEval2AddChannelName(eval, item, "interlace", CINE_MODCHAN_INPUT);
  CineEval2AddChannelName(eval, item, "fps", CINE_MODCHAN_INPUT);
  CineItem *group = NULL;
  if (CineItemTestType(item, clipGlobals.layerType))
    for (CineItem *p = CineItemParent(item); p; p = CineItemParent(p))
      if (CineItemTestType(p, clipGlobals.groupType))
        group = p;
  if (group) {
    CineEval2AddChannelName(eval, group, "colorspace", CINE_MODCHAN_INPUT);
    CineEval2AddChannelName(eval, group, "postColor", CINE_MODCHAN_INPUT);
    inst->inGroup = 1;
  } else {
    CineEval2AddChannelName(eval, item, "colorspace", CINE_MODCHAN_INPUT);
  }
  inst->sceneNames = -1;
  CineItem *scene = SceneItem(CineItemContext(item));
  if (scene) {
    inst->sceneNames = CineEval2AddChannel(eval, scene, SCENE_CHAN_DEF8BIT, CINE_MODCHAN_INPUT);
    CineEval2AddChannel(eval, scene, SCENE_CHAN_DEF16BIT, CINE_MODCHAN_INPUT);
    CineEval2AddChannel(eval, scene, SCENE_CHAN_DEFFLOAT, CINE_MODCHAN_INPUT);
  }
  inst->time = CineEval2AddTime(eval);
  int32_t first = -1;
  KxResult code = XCOM_METHOD(inst->clip, VIDEOCLIP_SLOT_PREPARE, VideoClipPrepareFunc)(
      inst->clip, eval, &first);
  if (code < 0)
    CkptRecover(KXe_FAILED);
  inst->first = first;
  return inst;
}

void VideoClipEvaluate(void *, void *data, CineModAttrs *attrs, void *) {
  VideoClipInst *inst = (VideoClipInst *)data;
  EvalStack *stack = OutputStack(attrs);
  int32_t alphaMode = CineEval2AttrGetInt(attrs, 1);
  int32_t interlace = CineEval2AttrGetInt(attrs, 2);
  const char *space = AttrText(attrs, 4);
  int32_t postColor = inst->inGroup ? CineEval2AttrGetInt(attrs, 5) : 0;
  XObject filter = NULL;
  KxResult code = XCOM_METHOD(inst->clip, VIDEOCLIP_SLOT_FILTER, VideoClipFilterFunc)(
      inst->clip, attrs, inst->first, &inst->folder, &filter);
  if (code < 0)
    CkptRecover(code);
  if (filter)
    EvalStackAddFilter(stack, filter);
  if (!postColor && !ClipEditedImage(inst->item))
    MapStack(stack, attrs, space, inst->sceneNames);
  if (!alphaMode)
    ImageStackAddColorFilter(stack, 0);
  if (interlace) {
    /* The frame position from the attributes allocation kept for it: the
    ** time in seconds times the clip's rate. */
    double p = CineEval2AttrGetFloat(attrs, inst->time) * CineEval2AttrGetFloat(attrs, 3) *
               TimeGlobalFPS();
    double f = p - trunc(p);
    int32_t field = (interlace > 0 && f < 0.5) || (interlace < 0 && f >= 0.5) ? 1 : 0;
    EvalStackAddFilter(stack, Clip_NewFilter("ifilt.interlace", (void *)(intptr_t)field, NULL));
  }
}

void VideoClipFree(void *, void *data) {
  VideoClipInst *inst = (VideoClipInst *)data;
  if (inst->clip)
    XCOM_METHOD(inst->clip, VIDEOCLIP_SLOT_DONE, VideoClipDoneFunc)(inst->clip, inst->first);
  FreeVideoClipInst(inst);
}

/* ---- "$imageGroup" ------------------------------------------------------------------------ */

struct GroupInst {
  Ord layers;          /* the group's clip children, last child first */
  CineItem *group;
  int32_t topLevel;
  int32_t sceneNames;  /* attribute of the scene item's 8-bit name, -1 without one */
};

/* The group's clip children from the last to the first. */
void ListLayers(CineItem *group, Ord *out) {
  Cinema *scene = CineItemContext(group);
  for (int32_t i = CineSubItemCount(scene, group) - 1; i >= 0; i--) {
    CineItem *child = CineSubItemByIndex(scene, group, i);
    if (child && CineItemTestType(child, CLIP_TYPE_VIDEOCLIP))
      OrdAppend(out, child);
  }
}

void FreeGroupInst(GroupInst *inst) {
  OrdFree(&inst->layers);
  FreeHeap(inst, sizeof *inst);
}
void FreeGroupArm(void *inst) { FreeGroupInst((GroupInst *)inst); }

int32_t GroupTest(void *, CineItem *item) { return CineItemTestType(item, clipGlobals.groupType); }

void *GroupAlloc(void *, CineModEvalObj *eval, CineItem *item, XObject) {
  GroupInst *inst = (GroupInst *)StdAlloc(sizeof *inst);
  memset(inst, 0, sizeof *inst);
  OrdInit(&inst->layers);
  CkptArm1(0, FreeGroupArm, inst);
  inst->group = item;
  inst->topLevel = 1;
  for (CineItem *p = CineItemParent(item); p; p = CineItemParent(p))
    if (CineItemTestType(p, clipGlobals.groupType))
      inst->topLevel = 0;
  ListLayers(item, &inst->layers);
  CineEval2AddChannelName(eval, item, "imageStack", CINE_MODCHAN_INPUT | CINE_MODCHAN_OUTPUT);
  CineEval2AddChannelName(eval, item, "postColor", CINE_MODCHAN_INPUT);
  CineEval2AddChannelName(eval, item, "colorspace", CINE_MODCHAN_INPUT);
  /* Without a scene item the group has no default names: a "(default)"
  ** space then maps nothing, as for a single clip. */
  inst->sceneNames = -1;
  CineItem *scene = SceneItem(CineItemContext(item));
  if (scene) {
    inst->sceneNames = CineEval2AddChannel(eval, scene, SCENE_CHAN_DEF8BIT, CINE_MODCHAN_INPUT);
    CineEval2AddChannel(eval, scene, SCENE_CHAN_DEF16BIT, CINE_MODCHAN_INPUT);
    CineEval2AddChannel(eval, scene, SCENE_CHAN_DEFFLOAT, CINE_MODCHAN_INPUT);
  }
  for (uint32_t i = 0; i < inst->layers.count; i++) {
    CineItem *layer = (CineItem *)inst->layers.elements[i];
    CineEval2AddChannelName(eval, layer, "enable", CINE_MODCHAN_INPUT);
    CineEval2AddChannelName(eval, layer, "blend", CINE_MODCHAN_INPUT);
    CineEval2AddChannelName(eval, layer, "opacity", CINE_MODCHAN_INPUT);
    CineEval2AddChannelName(eval, layer, "imageStack", CINE_MODCHAN_INPUT);
  }
  return inst;
}

void GroupEvaluate(void *, void *data, CineModAttrs *attrs, void *) {
  GroupInst *inst = (GroupInst *)data;
  EvalStack *stack = OutputStack(attrs);
  int32_t postColor = CineEval2AttrGetInt(attrs, 1);
  const char *space = AttrText(attrs, 2);
  int32_t base = inst->sceneNames >= 0 ? 6 : 3;
  ClipGroupData *g = (ClipGroupData *)StdAlloc(sizeof *g);
  if (!g)
    CkptRecover(KXe_OUTOFMEMORY);
  memset(g, 0, sizeof *g);
  OrdInit(&g->entries);
  if (CKPT_BEGIN()) {
    Clip_FreeGroupData(g);
    CkptPropagate();
    return;
  }
  g->group = inst->group;
  for (uint32_t i = 0; i < inst->layers.count; i++) {
    int32_t a = base + 4 * (int32_t)i;
    ClipGroupEntry *e = (ClipGroupEntry *)StdAlloc(sizeof *e);
    e->stack = NULL;
    OrdAppend(&g->entries, e);
    e->enable = CineEval2AttrGetInt(attrs, a);
    e->blend = CineEval2AttrGetInt(attrs, a + 1);
    e->opacity = (float)CineEval2AttrGetFloat(attrs, a + 2);
    EvalStack *layer = StackValue(CineEval2AttrReadVal(attrs, a + 3));
    /* The entry holds the layer's stack: it stays valid, and cannot be
    ** taken for another stack made later at the same address. */
    e->stack = layer ? EvalStackAddRef(layer) : ImageStackCreate();
  }
  CkptEnd();
  EvalStackAddFilter(stack, Clip_NewFilter("ifilt.applyGroup", g, Clip_FreeGroupData));
  if (postColor && inst->topLevel)
    MapStack(stack, attrs, space, inst->sceneNames);
}

int32_t GroupStillValid(void *, void *data, CineItem *item, void *) {
  GroupInst *inst = (GroupInst *)data;
  Ord now;
  OrdInit(&now);
  ListLayers(item, &now);
  int32_t same = OrdIsSame(&now, &inst->layers, NULL) ? 1 : 0;
  OrdFree(&now);
  return same;
}

void GroupFree(void *, void *data) { FreeGroupInst((GroupInst *)data); }

CineMod2Callbacks MakeCallbacks(int32_t (*test)(void *, CineItem *),
                                void *(*alloc)(void *, CineModEvalObj *, CineItem *, XObject),
                                void (*evaluate)(void *, void *, CineModAttrs *, void *),
                                int32_t (*stillValid)(void *, void *, CineItem *, void *),
                                void (*freeInstance)(void *, void *)) {
  CineMod2Callbacks c;
  memset(&c, 0, sizeof c);
  c.test = test;
  c.alloc = alloc;
  c.evaluate = evaluate;
  c.stillValid = stillValid;
  c.freeInstance = freeInstance;
  return c;
}

/* The tables are kept by the modifier definitions. */
CineMod2Callbacks videoClipCallbacks, groupCallbacks;

}  // namespace

void ClipDefineModifiers(void) {
  videoClipCallbacks =
      MakeCallbacks(VideoClipTest, VideoClipAlloc, VideoClipEvaluate, NULL, VideoClipFree);
  groupCallbacks = MakeCallbacks(GroupTest, GroupAlloc, GroupEvaluate, GroupStillValid, GroupFree);
  CineMod2Define("$videoClip", "videoClip", NULL, &videoClipCallbacks, NULL, 20);
  CineMod2Define("$imageGroup", "imageGroup", "parent", &groupCallbacks, NULL, 21);
}

/* ---- The kinds' callbacks ---------------------------------------------------------------- */

namespace {

/* A heap copy of a string attribute's text (freed with the filter data). */
char *AttrCopy(CineModAttrs *attrs, int32_t index) {
  char *text = StringCopy(AttrText(attrs, index));
  if (!text)
    CkptRecover(KXe_OUTOFMEMORY);
  return text;
}

/* A zeroed data record; raises when there is no memory. */
void *NewData(size_t size) {
  void *data = StdAlloc(size);
  if (!data)
    CkptRecover(KXe_OUTOFMEMORY);
  memset(data, 0, size);
  return data;
}

/* Declares the item's channels as inputs, in order; the first one's index. */
template <size_t N>
int32_t AddInputs(CineModEvalObj *eval, CineItem *item, const char *const (&names)[N]) {
  int32_t first = -1;
  for (const char *name : names) {
    int32_t a = CineEval2AddChannelName(eval, item, name, CINE_MODCHAN_INPUT);
    if (first < 0)
      first = a;
  }
  return first;
}

int32_t StillPrepare(CineItem *item, CineModEvalObj *eval) {
  return CineEval2AddChannelName(eval, item, "filename", CINE_MODCHAN_INPUT);
}

XObject StillFilter(CineItem *item, CineModAttrs *attrs, int32_t first, FileRef **) {
  ClipStillData *d = (ClipStillData *)NewData(sizeof *d);
  if (CKPT_BEGIN()) {
    Clip_FreeStillData(d);
    CkptPropagate();
    return NULL;
  }
  d->item = item;
  d->fileName = AttrCopy(attrs, first);
  CkptEnd();
  return Clip_NewFilter("ifilt.applyStill", d, Clip_FreeStillData);
}

int32_t SequencePrepare(CineItem *item, CineModEvalObj *eval) {
  int32_t first = CineEval2AddTime(eval);
  static const char *const names[] = {"pattern", "fps", "firstFrame", "lastFrame", "startFrame",
                                      "endBehavior"};
  AddInputs(eval, item, names);
  return first;
}

/* The instance's folder reference for the pattern: made for the pattern's
** folder, and made again when the pattern moves to another folder. */
void KeepFolder(const char *pattern, FileRef **folder) {
  char *dir = (char *)StdAlloc(PATH_MAX);
  if (!dir)
    CkptRecover(KXe_OUTOFMEMORY);
  CkptArm2PS(1, FreeHeap, dir, PATH_MAX);
  FileParseName(pattern, NULL, dir);
  if (*folder && !FilePathsEqual(FileRefPath(*folder), dir)) {
    FileRefDestroy(*folder);
    *folder = NULL;
  }
  if (!*folder && dir[0])
    *folder = FileRefCreate(dir);
}

XObject SequenceFilter(CineItem *item, CineModAttrs *attrs, int32_t first, FileRef **folder) {
  ClipSeqData *d = (ClipSeqData *)NewData(sizeof *d);
  if (CKPT_BEGIN()) {
    Clip_FreeSeqData(d);
    CkptPropagate();
    return NULL;
  }
  d->item = item;
  d->time = CineEval2AttrGetFloat(attrs, first);
  d->pattern = AttrCopy(attrs, first + 1);
  d->rate = CineEval2AttrGetFloat(attrs, first + 2) * TimeGlobalFPS();
  d->first = CineEval2AttrGetInt(attrs, first + 3);
  d->last = CineEval2AttrGetInt(attrs, first + 4);
  d->start = CineEval2AttrGetInt(attrs, first + 5);
  d->endBehavior = CineEval2AttrGetInt(attrs, first + 6);
  if (folder) {
    KeepFolder(d->pattern, folder);
    /* The frame is resolved now, while the instance's folder reference is
    ** sure to live: the filter outlives this evaluation on image-stack
    ** threads, and the reference may be replaced by the next one.  A
    ** frame not found now is looked for again, with a folder reference
    ** of the filter's own, when the filter is asked for its image. */
    char *name = (char *)StdAlloc(VIDEOSEQ_NAME_MAX);
    if (name) {
      CkptArm2PS(1, FreeHeap, name, VIDEOSEQ_NAME_MAX);
      if (VideoSeqResolvePattern(name, d->pattern, d->time, d->rate, d->first, d->last, d->start,
                                 d->endBehavior, NULL, *folder))
        memcpy(d->resolved, name, VIDEOSEQ_NAME_MAX);
    }
  }
  d->folder = NULL;
  CkptEnd();
  return Clip_NewFilter("ifilt.applySeq", d, Clip_FreeSeqData);
}

int32_t BlankPrepare(CineItem *item, CineModEvalObj *eval) {
  static const char *const names[] = {"width",   "height",    "color.R",  "color.G",
                                      "color.B", "color.A",   "pixelType", "hasAlpha",
                                      "isGrey",  "filename",  "format"};
  return AddInputs(eval, item, names);
}

XObject BlankFilter(CineItem *, CineModAttrs *attrs, int32_t first, FileRef **) {
  ClipBlankData *d = (ClipBlankData *)NewData(sizeof *d);
  if (CKPT_BEGIN()) {
    Clip_FreeBlankData(d);
    CkptPropagate();
    return NULL;
  }
  d->width = CineEval2AttrGetInt(attrs, first);
  d->height = CineEval2AttrGetInt(attrs, first + 1);
  for (int i = 0; i < 4; i++)
    d->color[i] = (float)CineEval2AttrGetFloat(attrs, first + 2 + i);
  int32_t isFloat = CineEval2AttrGetInt(attrs, first + 6);
  int32_t hasAlpha = CineEval2AttrGetInt(attrs, first + 7);
  int32_t isGrey = CineEval2AttrGetInt(attrs, first + 8);
  d->format = (isFloat ? IMAGE_FLOAT_BIT : 0) | (hasAlpha ? 4 : isGrey ? 1 : 3);
  CkptEnd();
  return Clip_NewFilter("ifilt.applyBlank", d, Clip_FreeBlankData);
}

int32_t LayerPrepare(CineItem *item, CineModEvalObj *eval) {
  static const char *const names[] = {"filename", "layer", "enable", "opacity", "blend"};
  return AddInputs(eval, item, names);
}

XObject LayerFilter(CineItem *item, CineModAttrs *attrs, int32_t first, FileRef **) {
  ClipLayerData *d = (ClipLayerData *)NewData(sizeof *d);
  if (CKPT_BEGIN()) {
    Clip_FreeLayerData(d);
    CkptPropagate();
    return NULL;
  }
  d->item = item;
  d->fileName = AttrCopy(attrs, first);
  d->layer = CineEval2AttrGetInt(attrs, first + 1);
  d->enable = CineEval2AttrGetInt(attrs, first + 2);
  d->opacity = CineEval2AttrGetFloat(attrs, first + 3);
  d->blend = CineEval2AttrGetInt(attrs, first + 4);
  CkptEnd();
  return Clip_NewFilter("ifilt.applyLayer", d, Clip_FreeLayerData);
}

}  // namespace

const VideoClipCallbacks clipStillCallbacks = {StillPrepare, StillFilter};
const VideoClipCallbacks clipSequenceCallbacks = {SequencePrepare, SequenceFilter};
const VideoClipCallbacks clipBlankCallbacks = {BlankPrepare, BlankFilter};
const VideoClipCallbacks clipLayerCallbacks = {LayerPrepare, LayerFilter};
