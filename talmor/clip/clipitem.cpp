/*
** Clip item types and packages: the clip start-up and shut-down, the
** packages and item types of every clip kind, the IKxVideoClip query of
** image clips, the listener that drops cached clip images when clips go,
** and the small queries on clip items.
**
** Clips only ever sit under other clips: the post-load function of
** "mediaClip" takes every clip whose parent is no clip to the top level.
*/
#include <string.h>

#include <brevik/audioclip.h>
#include <brevik/db.h>
#include <brevik/guid.h>
#include <brevik/heap.h>
#include <brevik/hygraph.h>
#include <brevik/port.h>
#include <brevik/texthint.h>

#include "clip/clipint.h"
#include "talmor/ikxitem.h"
#include "talmor/txtr.h"

ClipGlobals clipGlobals;

void Clip_FailedCheck(int32_t line, const char *what, const char *where) {
  DBLprintf(1, "#[fail] <%s>:%d %s %s\n", "clip", (int)line, what, where);
}

int32_t ClipItemIsType(CineItem *item, const char *typeName) {
  int32_t code = CineLookupType(typeName);
  return item && code > 0 && CineItemTestType(item, code);
}

/* ---- IKxVideoClip ("clip.video") ------------------------------------------------------ */

namespace {

/* The 16-byte packet of a "clip.video" object. */
struct VideoClipObj {
  CineItem *item;
  const VideoClipCallbacks *callbacks;
};

VideoClipObj *ObjOf(XObject self) {
  return (VideoClipObj *)((XCOMInstance *)self->instance)->data;
}

KxResult VideoClipPrepare(XObject self, CineModEvalObj *eval, int32_t *index) {
  VideoClipObj *obj = ObjOf(self);
  if (CKPT_BEGIN())
    return CkptLatchCode();
  int32_t first = obj->callbacks->prepare(obj->item, eval);
  CkptEnd();
  if (first < 0)
    return KXe_FAILED;
  *index = first;
  return 0;
}

KxResult VideoClipFilter(XObject self, CineModAttrs *attrs, int32_t first, FileRef **folder,
                         XObject *out) {
  VideoClipObj *obj = ObjOf(self);
  if (CKPT_BEGIN())
    return CkptLatchCode();
  *out = obj->callbacks->filter(obj->item, attrs, first, folder);
  CkptEnd();
  return 0;
}

KxResult VideoClipDone(XObject self, int32_t first) {
  (void)self;
  (void)first;
  return 0;
}

XCOMMethod videoClipMethods[] = {NULL, NULL, NULL, (XCOMMethod)VideoClipPrepare,
                                 (XCOMMethod)VideoClipFilter, (XCOMMethod)VideoClipDone};

XObject VideoClipQuery(CineItem *item, void *callbacks, const GUID *iid) {
  VideoClipObj obj = {item, (const VideoClipCallbacks *)callbacks};
  return XObjectAllocate("clip.video", &obj, iid);
}

void DefineVideoClipObject(void) {
  XCOMDefineObject("clip.video", NULL);
  XCOMSetPacket("clip.video", sizeof(VideoClipObj), NULL, NULL);
  XCOMAddInterface("clip.video", GUIDLookup(VIDEOCLIP_IID_TEXT), videoClipMethods);
}

}  // namespace

/*
** VideoClipDefinePackage: makes the items of the package answer
** IKxVideoClip with the kind's callbacks (kept by reference).  Raises what
** the package layer raises.
*/
void VideoClipDefinePackage(const char *package, const VideoClipCallbacks *callbacks) {
  CinePackageAddQueryFunc(package, VideoClipQuery, (void *)callbacks,
                          GUIDLookup(VIDEOCLIP_IID_TEXT));
}

/* ---- Packages and types ------------------------------------------------------------------ */

namespace {

const TextHint kBlendHints[] = {
    {0, "normal"},      {1, "add"},        {2, "subtract"},  {3, "difference"}, {4, "normalmult"},
    {5, "divide"},      {6, "multiply"},   {7, "screen"},    {8, "overlay"},    {9, "softlight"},
    {10, "hardlight"},  {11, "darken"},    {12, "lighten"},  {13, "colordodge"},
    {14, "colorburn"},  {0, NULL}};
const TextHint kEndHints[] = {{0, "hold"}, {1, "repeat"}, {2, "pingpong"}, {0, NULL}};
const TextHint kUnitLimits[] = {{0, "&min"}, {1, "&max"}, {0, NULL}};
const TextHint kMinZero[] = {{0, "&min"}, {0, NULL}};
const TextHint kPitchLimits[] = {{0, "&min"}, {2, "&max"}, {0, NULL}};
const TextHint kImageFormat[] = {{0, "@image"}, {0, NULL}};
const TextHint kSeqFormat[] = {{0, "@[]image"}, {0, NULL}};
const TextHint kAudioFormat[] = {{0, "@audio"}, {0, NULL}};

/* A new "evalstack" value holding an empty stack of the type. */
void *NewStackValue(const char *stackType) {
  ExoType *type = ExoTypeLookup(0, "evalstack");
  void *value = type ? type->alloc(type) : NULL;
  if (value)
    EvalStackSetType(EvalStackExoExtract(value), stackType);
  return value;
}

/* The value allocators of "imageStack" and "sound": empty stacks. */
void *NewImageStackValue(CineItem *, int32_t) { return NewStackValue("imageStack"); }
void *NewAudioStackValue(CineItem *, int32_t) { return NewStackValue("audioStack"); }

/* Post-load of "mediaClip": clips under items that are no clips move to
** the top level. */
void MediaClipPostLoad(Cinema *scene) {
  int32_t n = CineItemCount(scene, CLIP_TYPE_MEDIACLIP);
  for (int32_t i = 0; i < n; i++) {
    CineItem *item = CineItemByIndex(scene, CLIP_TYPE_MEDIACLIP, i);
    CineItem *parent = item ? CineItemParent(item) : NULL;
    if (parent && !CineItemTestType(parent, CLIP_TYPE_MEDIACLIP))
      CineItemSetParent(item, NULL, -1);
  }
}

void Added(int32_t ok) {
  if (!ok)
    CkptRecover(KXe_FAILED);
}

/* The type of the package, raising when it is refused. */
int32_t Type(int32_t code, int32_t super, const char *name) {
  int32_t result = CineDefineType(code, super, name);
  if (result <= 0) {
    Clip_FailedCheck(__LINE__, "type refused:", name);
    CkptRecover(KXe_FAILED);
  }
  return result;
}

void DefinePackages(void) {
  CinePackageDefine("mediaClip");
  CinePackagePostLoadFunc("mediaClip", MediaClipPostLoad);
  Added(CinePackageAddChannel("mediaClip", CINE_CHANNEL("playback", 0, "time"), CINE_DEFAULT(0.0),
                              CINE_CHANNEL_END));
  Type(CLIP_TYPE_MEDIACLIP, 0, "mediaClip");

  CinePackageDefine("videoClip");
  Added(CinePackageAddChannel(
      "videoClip", CINE_CHANNEL("imageStack", 0, "evalstack"), CINE_VALUETYPE(0, "image"),
      CINE_FUNCS(NewImageStackValue, NULL), CINE_CHANNEL("interlace", 0, "integer"),
      CINE_DEFINT(0), CINE_CHANNEL("alphaMode", 0, "boolean"), CINE_DEFINT(1),
      CINE_CHANNEL("fps", 0, "float"), CINE_DEFAULT(1.0), CINE_CHANNEL("udim", 0, "integer"),
      CINE_DEFINT(1001), CINE_CHANNEL("colorspace", 0, "string"), CINE_VALUETYPE(0, NULL), CINE_DEFTEXT("(default)"),
      CINE_CHANNEL("enable", 0, "boolean"), CINE_DEFINT(1), CINE_CHANNEL("opacity", 0, "percent"),
      CINE_DEFAULT(1.0), CINE_USERHINTS(kUnitLimits, 0), CINE_CHANNEL("blend", 0, "integer"),
      CINE_DEFINT(0), CINE_INTHINTS(kBlendHints, 0), CINE_CHANNEL("colorRange", 0, "color1"),
      CINE_VALUETYPE(0, "percent"), CINE_VECTOR(CINE_VEC_RGBA), CINE_DEFAULT(1.0),
      CINE_CHANNEL_END));
  Type(CLIP_TYPE_VIDEOCLIP, CLIP_TYPE_MEDIACLIP, "videoClip");

  CinePackageDefine("videoStill");
  VideoClipDefinePackage("videoStill", &clipStillCallbacks);
  Added(CinePackageAddChannel("videoStill", CINE_CHANNEL("filename", 0, "filepath"), CINE_VALUETYPE(0, NULL),
                              CINE_VALUETYPE(0, NULL), CINE_USERHINTS(kImageFormat, 0),
                              CINE_CHANNEL("format", 0, "string"), CINE_VALUETYPE(0, NULL), CINE_CHANNEL_END));
  clipGlobals.stillType = Type(0, CLIP_TYPE_VIDEOCLIP, "videoStill");
  CinePackageAddQueryFunc("videoStill", ClipSceneAssetQuery, (void *)0,
                          GUIDLookup(IKXSCENEXREF_IID_TEXT));

  CinePackageDefine("videoSequence");
  VideoClipDefinePackage("videoSequence", &clipSequenceCallbacks);
  Added(CinePackageAddChannel(
      "videoSequence", CINE_CHANNEL("pattern", 0, "filepath"), CINE_VALUETYPE(0, NULL), CINE_USERHINTS(kSeqFormat, 0),
      CINE_CHANNEL("firstFrame", 0, "integer"), CINE_DEFINT(0),
      CINE_CHANNEL("lastFrame", 0, "integer"), CINE_DEFINT(0),
      CINE_CHANNEL("startFrame", 0, "integer"), CINE_DEFINT(0),
      CINE_CHANNEL("endBehavior", 0, "integer"), CINE_DEFINT(0), CINE_INTHINTS(kEndHints, 0),
      CINE_CHANNEL_END));
  clipGlobals.sequenceType = Type(0, CLIP_TYPE_VIDEOCLIP, "videoSequence");

  CinePackageDefine("videoBlank");
  VideoClipDefinePackage("videoBlank", &clipBlankCallbacks);
  Added(CinePackageAddChannel(
      "videoBlank", CINE_CHANNEL("filename", 0, "filepath"), CINE_VALUETYPE(0, NULL), CINE_USERHINTS(kImageFormat, 0),
      CINE_CHANNEL("format", 0, "string"), CINE_VALUETYPE(0, NULL), CINE_CHANNEL("width", 0, "integer"), CINE_DEFINT(640),
      CINE_CHANNEL("height", 0, "integer"), CINE_DEFINT(480), CINE_CHANNEL("color", 0, "color1"),
      CINE_VECTOR(CINE_VEC_RGBA), CINE_CHANNEL("pixelType", 0, "boolean"), CINE_DEFINT(0),
      CINE_CHANNEL("hasAlpha", 0, "boolean"), CINE_DEFINT(0),
      CINE_CHANNEL("isGrey", 0, "boolean"), CINE_DEFINT(0), CINE_CHANNEL_END));
  clipGlobals.blankType = Type(0, CLIP_TYPE_VIDEOCLIP, "videoBlank");
  CinePackageAddQueryFunc("videoBlank", ClipSceneAssetQuery, (void *)1,
                          GUIDLookup(IKXSCENEXREF_IID_TEXT));

  CinePackageDefine("imageLayer");
  VideoClipDefinePackage("imageLayer", &clipLayerCallbacks);
  Added(CinePackageAddChannel("imageLayer", CINE_CHANNEL("filename", 0, "filepath"), CINE_VALUETYPE(0, NULL),
                              CINE_USERHINTS(kImageFormat, 0), CINE_CHANNEL("layer", 0, "integer"),
                              CINE_DEFINT(0), CINE_INTERNAL, CINE_CHANNEL("type", 0, "string"), CINE_VALUETYPE(0, NULL),
                              CINE_CHANNEL_END));
  clipGlobals.layerType = Type(0, CLIP_TYPE_VIDEOCLIP, "imageLayer");

  CinePackageDefine("imageGroup");
  Added(CinePackageAddChannel("imageGroup", CINE_CHANNEL("postColor", 0, "boolean"),
                              CINE_DEFINT(1), CINE_CHANNEL_END));
  clipGlobals.groupType = Type(0, CLIP_TYPE_VIDEOCLIP, "imageGroup");

  CinePackageDefine("imageFolder");
  clipGlobals.folderType = Type(0, CLIP_TYPE_MEDIACLIP, "imageFolder");

  CinePackageDefine("audioClip");
  Added(CinePackageAddChannel(
      "audioClip", CINE_CHANNEL("sound", 0, "evalstack"), CINE_VALUETYPE(0, "audio"),
      CINE_FUNCS(NewAudioStackValue, NULL), CINE_CHANNEL("volume", 0, "percent"),
      CINE_DEFAULT(1.0), CINE_USERHINTS(kMinZero, 0), CINE_CHANNEL("pitch", 0, "float"),
      CINE_DEFAULT(1.0), CINE_USERHINTS(kPitchLimits, 0), CINE_CHANNEL("start", 0, "time"),
      CINE_DEFAULT(0.0), CINE_USERHINTS(kMinZero, 0), CINE_CHANNEL("duration", 0, "time"),
      CINE_DEFAULT(0.0), CINE_USERHINTS(kMinZero, 0), CINE_CHANNEL_END));
  clipGlobals.audioType = Type(0, 0, "audioClip");

  CinePackageDefine("audioFile");
  Added(CinePackageAddChannel("audioFile", CINE_CHANNEL("filename", 0, "filepath"), CINE_VALUETYPE(0, NULL),
                              CINE_USERHINTS(kAudioFormat, 0), CINE_CHANNEL_END));
  clipGlobals.audioFileType = Type(0, clipGlobals.audioType, "audioFile");

  CinePackageDefine("audioTone");
  Added(CinePackageAddChannel("audioTone", CINE_CHANNEL("frequency", 0, "float"),
                              CINE_CHANNEL("waveform", 0, "percent"), CINE_CHANNEL_END));
}

/* ---- The clip listener ----------------------------------------------------------------- */

struct PurgeName {
  const char *key;
};

int32_t SlotNamed(CacheSlot *slot, const CacheSlotInfo *info, void *data) {
  (void)slot;
  const char *key = ((PurgeName *)data)->key;
  return info->name && strcmp(info->name, key) == 0;
}

/* Drops the cached image stacks named by a still's or sequence's file. */
void PurgeClip(CineItem *item) {
  const char *channel = NULL;
  if (CineItemTestType(item, clipGlobals.stillType))
    channel = "filename";
  else if (CineItemTestType(item, clipGlobals.sequenceType))
    channel = "pattern";
  if (!channel)
    return;
  Cinema *scene = CineItemContext(item);
  CineAction *edit = scene ? CineActionGetDefault(scene, 9) : NULL;
  DString *value = edit ? (DString *)CineActionValueCust(edit, item, CineItemLookupChannel(item, channel))
                        : NULL;
  const char *name = value ? DStringString(value) : NULL;
  if (!name || !name[0])
    return;
  /* The cache key of the whole name; a name the key cannot hold whole is
  ** skipped, since a cut key could name another file's images. */
  if (strlen(name) > IMAGE_KEY_MAX) {
    Clip_FailedCheck(__LINE__, "file name too long for a cache key:", channel);
    return;
  }
  char *key = (char *)StdAlloc(IMAGE_KEY_MAX + 1);
  CkptArm2PS(1, FreeHeap, key, IMAGE_KEY_MAX + 1);
  PurgeName test = {ImageCacheKey(name, -1, key)};
  Cache *cache = CacheLookup("imageStack");
  if (cache)
    CachePurge(cache, SlotNamed, &test, 0);
}

void ClipListener(void *key, void *clientData, uint32_t event, uint64_t data) {
  (void)key;
  (void)clientData;
  if (event != CINE_EV_SCENE_DESTROYED && event != CINE_EV_ITEM_REMOVED &&
      event != CINE_EV_LINK_REMOVED)
    return;
  if (CKPT_BEGIN()) {
    CkptSuckCode(NULL);
    return;
  }
  if (event == CINE_EV_SCENE_DESTROYED) {
    Cinema *scene = (Cinema *)(uintptr_t)data;
    int32_t n = CineItemCount(scene, CLIP_TYPE_MEDIACLIP);
    for (int32_t i = 0; i < n; i++)
      PurgeClip(CineItemByIndex(scene, CLIP_TYPE_MEDIACLIP, i));
  } else if (event == CINE_EV_ITEM_REMOVED) {
    CineItem *item = (CineItem *)(uintptr_t)data;
    if (CineItemTestType(item, CLIP_TYPE_MEDIACLIP))
      PurgeClip(item);
  } else {
    CinemaGraphLinkEvent *link = (CinemaGraphLinkEvent *)(uintptr_t)data;
    CineItem *item = link ? link->target : NULL;
    if (item && CineItemTestType(item, CLIP_TYPE_MEDIACLIP)) {
      HyGraph *graph = TextureLayerHyGraph(CineItemContext(item));
      if (graph && HyGraphRevCount(graph, item) == 0)
        PurgeClip(item);
    }
  }
  CkptEnd();
}

/* The media services' first start answers its platform hook's code, 0 on
** success; later starts answer 1, failures a negative code. */
int32_t StartMedia(void) { return MediaStartup() >= 0 ? 1 : 0; }

void StopListener(void) { GlobalPortDetach(CINE_DB_PORT, &clipGlobals); }

void DestroyVideoSemaphore(void) {
  if (clipGlobals.videoSemaphore)
    MTDestroySemaphore(clipGlobals.videoSemaphore);
  clipGlobals.videoSemaphore = NULL;
}

}  // namespace

/* ---- Start-up and shut-down ----------------------------------------------------------- */

/*
** ClipStartup: counted start of the clip unit.  The first call starts the
** scene core, the image system and the media services, defines the clip
** packages and types, the modifiers "$videoClip" and "$imageGroup", the
** filter, scene-asset and saver objects and the "$ImageCine" saver,
** attaches the clip listener to "cinema-db" and creates the video
** semaphore.  Returns 1.  A failing step undoes what was started, newest
** first, lowers the count again (so that a later call starts afresh) and
** is passed on to the caller's frame; 0 when there is none.
*/
int32_t ClipStartup(void) {
  if (clipGlobals.starts++ > 0)
    return 1;
  if (CKPT_BEGIN()) {
    clipGlobals.starts--;
    CkptPropagate();
    return 0;
  }
  CkptStartUnit(CinemaStartup, CinemaShutdown);
  CkptStartUnit(ImageStartup, ImageShutdown);
  CkptStartUnit(StartMedia, MediaShutdown);
  DefinePackages();
  ClipDefineModifiers();
  DefineVideoClipObject();
  ClipDefineFilters();
  ClipDefineSceneObjects();
  GlobalPortAttach(CINE_DB_PORT, &clipGlobals, ClipListener);
  CkptArm0(0, StopListener);
  clipGlobals.videoSemaphore = MTCreateSemaphore(1, 1);
  CkptArm0(0, DestroyVideoSemaphore);
  CkptEnd();
  return 1;
}

/*
** ClipShutdown: counted stop.  The last call destroys the video semaphore,
** detaches the clip listener and stops the scene core, the media services
** and the image system.  Types, packages and objects stay registered until
** the scene core and host stop.  Nothing without a start.
*/
void ClipShutdown(void) {
  if (clipGlobals.starts <= 0 || --clipGlobals.starts > 0)
    return;
  DestroyVideoSemaphore();
  StopListener();
  CinemaShutdown();
  MediaShutdown();
  ImageShutdown();
}

/* ---- Queries ------------------------------------------------------------------------------ */

int32_t ClipFolderItemType(void) { return clipGlobals.folderType; }
int32_t ClipLayerItemType(void) { return clipGlobals.layerType; }
int32_t ClipGroupItemType(void) { return clipGlobals.groupType; }
int32_t AudioItemType(void) { return clipGlobals.audioType; }
int32_t AudioFileItemType(void) { return clipGlobals.audioFileType; }

/*
** ClipIsLayered: 1 when the item's parent is an image group, else 0.
*/
int32_t ClipIsLayered(CineItem *item) {
  CineItem *parent = item ? CineItemParent(item) : NULL;
  return parent && ClipItemIsType(parent, "imageGroup") ? 1 : 0;
}

/*
** ClipRootItem: the item's topmost ancestor; the item itself when it has
** no parent.
*/
CineItem *ClipRootItem(CineItem *item) {
  while (item && CineItemParent(item))
    item = CineItemParent(item);
  return item;
}

/*
** ClipDuration: the duration of a clip; clips carry none, so 0.0.
*/
double ClipDuration(CineItem *item) {
  (void)item;
  return 0.0;
}

/*
** ClipSetDuration: nothing (clips carry no duration).
*/
void ClipSetDuration(CineItem *item, double duration) {
  (void)item;
  (void)duration;
}

/* The image stack of the item's "imageStack" in the context; -1 when the
** item has no such channel, 0 when it has no value, else 1. */
static int32_t StackOf(CineItem *item, CineEval *context, EvalStack **stack) {
  int32_t channel = item ? CineItemLookupChannel(item, "imageStack") : -1;
  *stack = NULL;
  if (channel < 0)
    return -1;
  /* An image stack channel read in a context gives its stack. */
  *stack = (EvalStack *)CineEvalChannelVal(context, item, channel);
  return *stack ? 1 : 0;
}

/*
** VideoClipMetrics: the metrics of the clip's image in the evaluation
** context: ImageStackFetchMetrics's result; -1 for an item without
** "imageStack", 0 when its value is null.  Raises what the stack raises.
*/
int32_t VideoClipMetrics(CineItem *item, ImageMetrics *metrics, CineEval *context) {
  EvalStack *stack;
  int32_t found = StackOf(item, context, &stack);
  if (found <= 0)
    return found;
  return ImageStackFetchMetrics(stack, metrics);
}

/*
** VideoClipPreviewEvaluate: the clip's image at width x height in the
** evaluation context (no reference: the stack's cache keeps it), with its
** metrics when metrics is not null; null for an item without "imageStack"
** or without a value.
*/
Image VideoClipPreviewEvaluate(CineItem *item, CineEval *context, int32_t width, int32_t height,
                               void *unused, ImageMetrics *metrics) {
  (void)unused;
  EvalStack *stack;
  if (StackOf(item, context, &stack) <= 0)
    return NULL;
  Image image = ImageStackEvaluate(stack, width, height, 1);
  if (metrics)
    ImageStackFetchMetrics(stack, metrics);
  return image;
}
