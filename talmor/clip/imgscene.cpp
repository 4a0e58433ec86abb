/*
** Image scenes: a media file enters a scene as a scene of its own.  An
** image gives an image scene holding one still clip, referred to from the
** main scene with reference items; a layered image gives a scene of layer
** and group clips whose top-level reference items are gathered under one
** image group carrying the 'XREF' tag; a sound gives an audio scene with
** one audio file clip.  Also here: placeholders and sequence clips, the
** "$ImageCine" saver that writes a clip's edited image back to its file,
** the "iass.image" scene-asset object through which a host changes a
** still's file, the replacement of one clip item by another, and the
** navigation from an item to the clip it stands for in its image scene.
**
** A layered-image scene has the image group's type as its root type: a
** second load into a scene that already refers to the file finds the
** reference among the sub-scenes of that type.
*/
#include <limits.h>
#include <string.h>

#include <brevik/afile.h>
#include <brevik/audioclip.h>
#include <brevik/colormgmt.h>
#include <brevik/exotype.h>
#include <brevik/guid.h>
#include <brevik/heap.h>
#include <brevik/hygraph.h>
#include <brevik/opalfile.h>
#include <brevik/plug.h>

#include "clip/clipint.h"
#include "talmor/ikxitem.h"
#include "talmor/txtr.h"

/*
** ClipRefSubItem: the clip item, in an image scene, that item stands for:
** the last of its source items when that one's scene has the mediaClip root
** type, else the same for the item it refers to; null when the chain ends
** in an item that refers to nothing, and for a null item.
*/
CineItem *ClipRefSubItem(CineItem *item) {
  while (item) {
    CineItem *source = CineItemSource(item);
    while (source) {
      item = source;
      source = CineItemSource(item);
    }
    if (CinemaItemRootType(CineItemContext(item)) == CLIP_TYPE_MEDIACLIP)
      return item;
    item = CineItemReference(item);
  }
  return NULL;
}

/*
** ClipRefSubCinema: the image scene of the clip ClipRefSubItem finds, or
** null.
*/
Cinema *ClipRefSubCinema(CineItem *item) {
  CineItem *clip = ClipRefSubItem(item);
  return clip ? CineItemContext(clip) : NULL;
}

/* The tag of an image group that gathers a layered image's reference items:
** its text is the ident of the scene reference. */
#define CLIP_TAG_XREF 0x58524546u /* 'XREF' */

/* An index out of range. */
#define CLIP_E_RANGE ((KxResult)0x80000015u)

static const char kImageCineFormat[] = "$ImageCine";
static const char kAudioCineFormat[] = "$AudioCine";

/* ---- Small pieces ------------------------------------------------------------------------ */

/* The item's channel of that name; a missing one raises 0x80000000. */
static int32_t NeedChannel(CineItem *item, const char *name) {
  int32_t c = CineItemLookupChannel(item, name);
  if (c < 0) {
    Clip_FailedCheck(__LINE__, "clip channel missing:", name);
    CkptRecover(KXe_FAILED);
  }
  return c;
}

/* The text of a string value of the item in the action, or null. */
static const char *TextValue(CineAction *action, CineItem *item, const char *name) {
  int32_t c = CineItemLookupChannel(item, name);
  DString *ds = action && c >= 0 ? (DString *)CineActionValueCust(action, item, c) : NULL;
  return ds ? DStringString(ds) : NULL;
}

static void SetText(CineAction *action, CineItem *item, const char *name, const char *text) {
  CineActionSetString(action, item, NeedChannel(item, name), text ? text : "");
}

static CineAction *Setup(Cinema *scene) { return CineActionGetDefault(scene, 0); }

/* The sub-scene of the root type whose file name is name, or null. */
static Cinema *SubSceneNamed(Cinema *scene, int32_t type, const char *name) {
  int32_t n = CineSubCinemaCount(scene, type);
  for (int32_t i = 0; i < n; i++) {
    Cinema *sub = CineSubCinemaByIndex(scene, type, i);
    const char *file = sub ? CinemaFilename(sub) : NULL;
    if (file && strcmp(file, name) == 0)
      return sub;
  }
  return NULL;
}

static void OrdFreeArm(void *ord) { OrdFree((Ord *)ord); }

/* The first item of the scene that refers to the clip, or null. */
static CineItem *ReferenceIn(Cinema *scene, CineItem *clip) {
  Ord refs = {NULL, 0, 0};
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CkptArm1(1, OrdFreeArm, &refs);
  CineItemGetReferences(clip, scene, &refs);
  CineItem *ref = refs.count ? (CineItem *)refs.elements[0] : NULL;
  CkptEnd();
  return ref;
}

/* The reference item, in the scene, of the first item of the type in a
** sub-scene of that root type made from the file; null when there is none. */
static CineItem *LoadedBefore(Cinema *scene, int32_t type, const char *name, int32_t *found) {
  Cinema *sub = SubSceneNamed(scene, type, name);
  CineItem *clip = sub ? CinemaAnyItem(sub, type) : NULL;
  *found = clip != NULL;
  return clip ? ReferenceIn(scene, clip) : NULL;
}

static void DestroySceneArm(void *scene) { CinemaDestroy((Cinema *)scene); }
static void DestroyIndependentArm(void *scene) { CinemaIndependentDestroy((Cinema *)scene); }

/* A new media scene of the root type, independent when the main scene is;
** destroyed again when the caller's frame fails. */
static Cinema *NewMediaScene(Cinema *main, uint32_t type) {
  if (main && CinemaIsIndependent(main)) {
    Cinema *scene = CinemaCreateIndependent(type);
    CkptArm1(0, DestroyIndependentArm, scene);
    return scene;
  }
  Cinema *scene = CinemaCreate(type);
  CkptArm1(0, DestroySceneArm, scene);
  return scene;
}

/* The file format and name of a media scene, and its unchanged state. */
static void FinishMediaScene(Cinema *scene, const char *format, const char *name) {
  CinemaSetFileFormat(scene, format);
  CinemaSetFilename(scene, name);
  CinemaChanged(scene, 0);
}

/* A new item of the type, destroyed again when the caller's frame fails;
** a type that makes no item raises 0x80000000. */
static void DestroyItemArm(void *item) { CineItemDestroy((CineItem *)item); }

static CineItem *NewClip(Cinema *scene, int32_t type) {
  CineItem *item = type > 0 ? CineItemCreate(scene, type) : NULL;
  if (!item) {
    Clip_FailedCheck(__LINE__, "clip not made", "");
    CkptRecover(KXe_FAILED);
  }
  return item;
}

/* ---- Images -------------------------------------------------------------------------------- */

/*
** ImageCinemaLoad: the reference item, in scene, of the clip of the image
** file: the one of a sub-scene made from the file before, else of the open
** image scene of the file (referred to now), else of a new image scene
** (independent when scene is) holding a still with the file's "filename"
** and recognised "format".  Null (0) for a file no image loader
** recognises.  Failures raise; a new image scene is destroyed then.
*/
CineItem *ImageCinemaLoad(Cinema *scene, const char *fileName, XObject monitor) {
  (void)monitor;
  if (!scene || !fileName)
    return NULL;
  int32_t found = 0;
  CineItem *ref = LoadedBefore(scene, CLIP_TYPE_MEDIACLIP, fileName, &found);
  if (found)
    return ref;
  DString format;
  DStringInit(&format);
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CkptArm1(1, DStringFreeArm, &format);
  CineItem *clip = NULL;
  if (ImageRecognizeFormat(fileName, 0, &format)) {
    Cinema *image = CinemaByFilename(fileName, scene);
    clip = image ? CinemaAnyItem(image, CLIP_TYPE_MEDIACLIP) : NULL;
    if (!clip) {
      image = NewMediaScene(scene, CLIP_TYPE_MEDIACLIP);
      clip = NewClip(image, clipGlobals.stillType);
      SetText(Setup(image), clip, "filename", fileName);
      SetText(Setup(image), clip, "format", DStringString(&format));
      CineItemInvalidateName(clip);
      FinishMediaScene(image, kImageCineFormat, fileName);
    }
    CineXRef *x = CineXRefCreateWithItems(scene, CineItemContext(clip), NULL, NULL);
    ref = CineXRefReferenceItem(x, clip);
  }
  CkptEnd();
  return ref;
}

/* A new clip of the type in the scene with the text in the setup action;
** a failure destroys the item and is passed on. */
static CineItem *TextClip(Cinema *scene, int32_t type, const char *channel, const char *text) {
  if (!scene)
    return NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CineItem *item = NewClip(scene, type);
  CkptArm1(0, DestroyItemArm, item);
  SetText(Setup(scene), item, channel, text);
  CkptEnd();
  return item;
}

/*
** ImagePlaceholderLoad: a new blank clip of the scene standing for the
** file (its "filename" in the setup action).  Failures raise (the item is
** destroyed).
*/
CineItem *ImagePlaceholderLoad(Cinema *scene, const char *fileName) {
  return TextClip(scene, clipGlobals.blankType, "filename", fileName);
}

/*
** ImageSequenceLoad: a new sequence clip of the scene for the numbered-frame
** pattern (its "pattern" in the setup action).  Failures raise (the item is
** destroyed).
*/
CineItem *ImageSequenceLoad(Cinema *scene, const char *pattern) {
  return TextClip(scene, clipGlobals.sequenceType, "pattern", pattern);
}

/* ---- Layered images ------------------------------------------------------------------------ */

static void ReleaseArm(void *object) { XObjectRelease((XObject)object); }

/* An optional answer: not implemented keeps the starting values, other
** failures raise. */
static void Optional(KxResult code) {
  if (code < 0 && code != KXe_NOTIMPL)
    CkptRecover(code);
}

static void Required(KxResult code) {
  if (code < 0)
    CkptRecover(code);
}

/* A new layered-image scene built from the file: one layer clip per
** picture layer and one group clip per layer group, parented as in the
** file.  0x80000017 when the file does not load. */
static Cinema *BuildLayeredScene(const char *fileName, XObject monitor) {
  Ord items = {NULL, 0, 0};
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  CkptArm1(1, OrdFreeArm, &items);
  LayeredImage layered = fileName ? LayeredImageLoad(fileName, monitor) : NULL;
  if (!layered) {
    Clip_FailedCheck(__LINE__, "layered image not loaded:", fileName ? fileName : "(null)");
    CkptRecover(KXe_NOTFOUND);
  }
  CkptArm1(1, ReleaseArm, layered);
  Cinema *scene = NewMediaScene(NULL, (uint32_t)clipGlobals.groupType);
  CineAction *setup = Setup(scene);
  int32_t count = XCOM_METHOD(layered, LAYERED_SLOT_COUNT, LayeredCountFunc)(layered);
  OrdSetMax(&items, count > 0 ? (uint32_t)count : 0);
  for (int32_t i = 0; i < count; i++) {
    float opacity = 1.0f;
    int32_t blend = 0, code = 0, isGroup = 0;
    const char *type = "color", *name = NULL, *text = NULL;
    Required(XCOM_METHOD(layered, LAYERED_SLOT_NAME, LayeredTextFunc)(layered, i, &name));
    Required(XCOM_METHOD(layered, LAYERED_SLOT_PROPB, LayeredPropFunc)(layered, i, &isGroup));
    KxResult kind = XCOM_METHOD(layered, LAYERED_SLOT_KIND, LayeredKindFunc)(layered, i, &code, &text);
    Optional(kind);
    if (kind >= 0 && text)
      type = text;
    Optional(XCOM_METHOD(layered, LAYERED_SLOT_BLEND, LayeredBlendFunc)(layered, i, &opacity, &blend));
    CineItem *item;
    if (isGroup) {
      item = NewClip(scene, clipGlobals.groupType);
    } else {
      item = NewClip(scene, clipGlobals.layerType);
      SetText(setup, item, "filename", fileName);
      CineActionSetConstantInt(setup, item, NeedChannel(item, "layer"), i);
      SetText(setup, item, "type", type);
    }
    CineActionSetConstantInt(setup, item, NeedChannel(item, "blend"), blend);
    CineActionSetConstant(setup, item, NeedChannel(item, "opacity"), opacity);
    CineItemSetName(item, name);
    OrdAppend(&items, item);
  }
  /* Parents: only an index of another layer counts (none is -1; anything
  ** else outside the layers is ignored). */
  for (int32_t i = 0; i < count; i++) {
    int32_t parent = -1;
    Optional(XCOM_METHOD(layered, LAYERED_SLOT_PROPA, LayeredPropFunc)(layered, i, &parent));
    if (parent >= 0 && parent < count)
      CineItemSetParent((CineItem *)items.elements[i], (CineItem *)items.elements[parent], 0);
  }
  FinishMediaScene(scene, kImageCineFormat, fileName);
  CkptEnd();
  return scene;
}

/*
** LayeredImageCinemaLoadRaw: the layered-image scene of the file: the open
** scene of that file, else a new one built from it.  Failures raise
** (0x80000017 when the file does not load).
*/
Cinema *LayeredImageCinemaLoadRaw(const char *fileName, XObject monitor) {
  Cinema *open = fileName ? CinemaByFilename(fileName, NULL) : NULL;
  return open ? open : BuildLayeredScene(fileName, monitor);
}

/* LayeredImageCinemaRecreate: a new layered-image scene built from the
** file, open or not.  Failures raise as LayeredImageCinemaLoadRaw's. */
Cinema *LayeredImageCinemaRecreate(const char *fileName, XObject monitor) {
  return BuildLayeredScene(fileName, monitor);
}

/* The image group of the scene whose 'XREF' tag names the reference, or
** null. */
static CineItem *GroupOfReference(Cinema *scene, CineXRef *x) {
  const char *ident = x ? CineXRefIdent(x) : NULL;
  int32_t n = ident ? CineItemCount(scene, clipGlobals.groupType) : 0;
  for (int32_t i = 0; i < n; i++) {
    CineItem *item = CineItemByIndex(scene, clipGlobals.groupType, i);
    if (CineItemTestTag(item, CLIP_TAG_XREF, ident))
      return item;
  }
  return NULL;
}

static void EnumDestroyArm(void *cursor) { CineItemEnumDestroy((CineItemEnum *)cursor); }

/*
** LayeredImageCinemaLoad: the image group of scene that holds the layers of
** the layered image file: the one made by an earlier load of the file, else
** a new group (its 'XREF' tag the ident of a new scene reference to the
** layered-image scene) over the reference items of the file's top-level
** layers.  Failures raise (0x80000017 when the file does not load).
*/
CineItem *LayeredImageCinemaLoad(Cinema *scene, const char *fileName, XObject monitor) {
  if (!scene || !fileName)
    return NULL;
  Cinema *sub = SubSceneNamed(scene, clipGlobals.groupType, fileName);
  CineItem *group = sub ? GroupOfReference(scene, CineXRefByIndex(scene, sub, 0)) : NULL;
  if (group)
    return group;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  Cinema *layered = LayeredImageCinemaLoadRaw(fileName, monitor);
  CineXRef *x = CineXRefCreateWithItems(scene, layered, NULL, NULL);
  group = NewClip(scene, clipGlobals.groupType);
  CineItemSetTag(group, CLIP_TAG_XREF, CineXRefIdent(x));
  CineItemEnum *cursor = CineItemEnumCreate(layered, -1);
  CkptArm1(1, EnumDestroyArm, cursor);
  for (CineItem *item = CineItemEnumFirst(cursor); item; item = CineItemEnumNext(cursor)) {
    CineItem *ref = CineItemParent(item) ? NULL : CineXRefReferenceItem(x, item);
    if (ref)
      CineItemSetParent(ref, group, 0);
  }
  CkptEnd();
  return group;
}

/* ---- Sounds -------------------------------------------------------------------------------- */

/*
** AudioCinemaLoad: the reference item, in scene, of the audio clip of the
** sound file: the one of a sub-scene made from the file before, else of a
** new audio scene (independent when scene is) holding an audio file clip
** with the "filename", the "duration" (frames over frames per second) and
** the loaded "sound"; the reference item is named after the file.  A
** failure destroys the new scene and raises (0x80000017 when the sound
** does not load).
*/
CineItem *AudioCinemaLoad(Cinema *scene, const char *fileName, XObject monitor) {
  if (!scene || !fileName)
    return NULL;
  int32_t found = 0;
  CineItem *ref = LoadedBefore(scene, clipGlobals.audioType, fileName, &found);
  if (found)
    return ref;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  Cinema *audio = NewMediaScene(scene, (uint32_t)clipGlobals.audioType);
  CineAction *setup = Setup(audio);
  CineItem *clip = NewClip(audio, clipGlobals.audioFileType);
  SetText(setup, clip, "filename", fileName);
  Audio sound = AudioLoad(fileName, monitor);
  if (!sound)
    CkptRecover(KXe_NOTFOUND);
  CkptArm1(1, ReleaseArm, sound);
  AudioMetrics metrics;
  memset(&metrics, 0, sizeof metrics);
  XCOM_METHOD(sound, AUDIO_SLOT_METRICS, AudioMetricsFunc)(sound, &metrics);
  double duration = metrics.frequency ? (double)metrics.samples / (double)metrics.frequency : 0.0;
  CineActionSetConstant(setup, clip, NeedChannel(clip, "duration"), duration);
  void *value = CineActionWriteCustom(setup, clip, NeedChannel(clip, "sound"));
  ExoType *type = ExoTypeLookup(0, AUDIO_TYPE);
  if (!value || !type)
    CkptRecover(KXe_FAILED);
  type->method(type, value, EXO_M_SET, sound);
  FinishMediaScene(audio, kAudioCineFormat, fileName);
  CineXRef *x = CineXRefCreateWithItems(scene, audio, NULL, NULL);
  ref = CineXRefReferenceItem(x, clip);
  if (ref) {
    char base[PATH_MAX];
    FileParseName(fileName, base, NULL);
    char *dot = (char *)FileExtension(base);
    if (dot)
      *dot = 0;
    CineItemSetName(ref, base);
  }
  CkptEnd();
  return ref;
}

/* ---- Replacing a clip ------------------------------------------------------------------------ */

/*
** ClipItemReplace: puts item in the place of old (nothing when they are the
** same): old's colour space when both name one and they differ, the
** texture layers that used old, old's references; then old is destroyed.
** Raises when item is not of old's scene (CineItemVerifyContext) and what
** the edits raise.
*/
void ClipItemReplace(CineItem *item, CineItem *old) {
  if (!item || !old || item == old)
    return;
  Cinema *scene = CineItemContext(old);
  CineItemVerifyContext(item, scene);
  Ord users = {NULL, 0, 0};
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return;
  }
  CkptArm1(1, OrdFreeArm, &users);
  CineAction *edit = CineActionGetDefault(scene, 9);
  const char *was = TextValue(edit, old, "colorspace");
  const char *now = TextValue(edit, item, "colorspace");
  if (was && now && strcmp(was, now) != 0)
    SetText(Setup(scene), item, "colorspace", was);
  HyGraph *layers = TextureLayerHyGraph(scene);
  if (layers) {
    HyGraphRevList(layers, old, &users);
    for (uint32_t i = 0; i < users.count; i++) {
      int32_t code = HyGraphAddLink(layers, users.elements[i], item);
      if (code != 0)
        CkptRecover(code < 0 ? (KxResult)code : KXe_FAILED);
    }
  }
  CineItemCopyRefs(item, old, 2);
  CineItemInvalidateName(item);
  CineItemDestroy(old);
  CkptEnd();
}

/* ---- The "$ImageCine" saver ------------------------------------------------------------------ */

static KxResult ImageCineVerify(XObject self, XObject object, XObject message) {
  (void)self;
  (void)object;
  (void)message;
  return 0;
}

/* The scene behind a scene object, or null. */
static Cinema *SceneOfObject(XObject object) {
  const char *type = object ? XObjectType(object) : NULL;
  return type && strcmp(type, "scene") == 0 ? (Cinema *)XObjectCastTrans(object) : NULL;
}

/* The colour space a "(default)" clip image is saved in: from the metrics
** the caches hold for the file, else from the image's pixel format. */
static void DefaultSpace(Image image, const char *file, DString *out) {
  ImageMetrics *m = (ImageMetrics *)StdAlloc(sizeof *m);
  CkptArm2PS(1, FreeHeap, m, sizeof *m);
  memset(m, 0, sizeof *m);
  if (!ImageCacheBaseImage(file, m) && !ILoadCacheBaseImage(file, m)) {
    memset(m, 0, sizeof *m);
    m->format = ImageGetFormat(image);
  }
  ClipQueryDefaultColorspace(m, out, ColorManagementDefault8BitColorspace(),
                             ColorManagementDefault16BitColorspace(),
                             ColorManagementDefaultFloatColorspace());
}

/*
** The save: the edited image of the scene's first clip, in the clip's
** colour space, through the saver of its "format".  0x80000017 without a
** clip or an edited image, 0x80000000 for a missing channel or a failed
** save.
*/
static KxResult ImageCineSave(XObject self, XObject object, const char *file, XObject monitor) {
  (void)self;
  Cinema *scene = SceneOfObject(object);
  CineItem *clip = scene ? CineItemByIndex(scene, CLIP_TYPE_MEDIACLIP, 0) : NULL;
  if (!clip)
    return KXe_NOTFOUND;
  DString space;
  DStringInit(&space);
  if (CKPT_BEGIN())
    return CkptLatchCode();
  CkptArm1(1, DStringFreeArm, &space);
  CineAction *setup = Setup(scene);
  NeedChannel(clip, "format");
  NeedChannel(clip, "imageStack");
  NeedChannel(clip, "colorspace");
  const char *format = TextValue(setup, clip, "format");
  const char *name = TextValue(setup, clip, "colorspace");
  Image image = ClipEditedImage(clip);
  if (!image)
    CkptRecover(KXe_NOTFOUND);
  DStringSet(&space, name ? name : "");
  if (strcmp(DStringString(&space), "(default)") == 0)
    DefaultSpace(image, file, &space);
  ColorMapping mapping = CMSMakeColorMapping(DStringString(&space), 0);
  Image saved = image;
  if (mapping) {
    CkptArm1(1, ReleaseArm, mapping);
    saved = ImageDuplicateWithColorMapping(image, ImageGetFormat(image), mapping, 0);
    if (!saved)
      CkptRecover(KXe_FAILED);
    CkptArm1(1, ReleaseArm, saved);
  }
  if (!ImageSave(saved, format ? format : "", file, monitor))
    CkptRecover(KXe_FAILED);
  CkptEnd();
  return 0;
}

static XCOMMethod gSaverMethods[] = {NULL, NULL, NULL, (XCOMMethod)ImageCineVerify, (XCOMMethod)ImageCineSave};

static void ImageCineRef(void *data, int32_t first) {
  if (!first)
    FreeHeap(data, sizeof(int32_t));
}

static XObject ImageCineAllocate(void *data, Server *server) {
  (void)data;
  (void)server;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  void *record = StdAlloc(sizeof(int32_t));
  CkptArm2PS(0, FreeHeap, record, sizeof(int32_t));
  XObject object = XObjectAllocate("saver.imagecine", record, GUIDLookup(HOST_SAVER_GUID));
  CkptEnd();
  return object;
}

/* ---- The "iass.image" scene-asset object ----------------------------------------------------- */

/* The 16-byte packet of a scene-asset object. */
typedef struct ImageAsset {
  CineItem *item;
  int32_t blank;     /* the package's query data: 1 for a blank clip */
  int32_t channel;   /* the item's "filename" channel */
} ImageAsset;

static ImageAsset *AssetOf(XObject self) { return (ImageAsset *)XObjectCastTrans(self); }

static KxResult AssetCount(XObject self, int32_t *count) {
  (void)self;
  if (count)
    *count = 1;
  return 0;
}

static KxResult AssetByIndex(XObject self, int32_t index, int32_t *sequence, const char **formatClass,
                             char *name, int32_t size) {
  (void)self;
  if (index != 0)
    return CLIP_E_RANGE;
  if (sequence)
    *sequence = 0;
  if (formatClass)
    *formatClass = "image";
  return StringOut("filename", name, size);
}

static KxResult AssetType(XObject self, int32_t index, char *buffer, int32_t size) {
  (void)self;
  (void)index;
  return StringOut("videoStill", buffer, size);
}

static KxResult AssetGetPath(XObject self, const char *name, char *buffer, int32_t size) {
  ImageAsset *asset = AssetOf(self);
  if (!name || strcmp(name, "filename") != 0)
    return KXe_NOTFOUND;
  CineAction *edit = CineActionGetDefault(CineItemContext(asset->item), 9);
  DString *ds = edit && asset->channel >= 0
                    ? (DString *)CineActionValueCust(edit, asset->item, asset->channel)
                    : NULL;
  return StringOut(ds ? DStringString(ds) : "", buffer, size);
}

/* Setting the path: the image scene of an existing image file, else a
** placeholder for the path, replaces the clip, and the object follows the
** replacing item. */
static KxResult AssetSetPath(XObject self, const char *name, const char *path) {
  ImageAsset *asset = AssetOf(self);
  if (!name || strcmp(name, "filename") != 0 || !path)
    return KXe_BADARG;
  if (CKPT_BEGIN())
    return CkptLatchCode();
  Cinema *scene = CineItemContext(asset->item);
  CineItem *item = FileTestType(path) ? ImageCinemaLoad(scene, path, NULL) : NULL;
  if (!item)
    item = ImagePlaceholderLoad(scene, path);
  ClipItemReplace(item, asset->item);
  asset->item = item;
  asset->channel = CineItemLookupChannel(item, "filename");
  CkptEnd();
  return 0;
}

static XCOMMethod gAssetMethods[IKXSCENEXREF_SLOTS] = {
    NULL, NULL, NULL, (XCOMMethod)AssetCount, (XCOMMethod)AssetByIndex, (XCOMMethod)AssetType,
    (XCOMMethod)AssetGetPath, (XCOMMethod)AssetSetPath};

/*
** ClipDefineSceneObjects: defines the object types "iass.image" (the
** scene-asset object of stills and blanks) and "saver.imagecine", and
** registers the "$ImageCine" saver (objects of class "scene2", shown as
** "Image Scene").  Raises what the object model and the host raise.
*/
void ClipDefineSceneObjects(void) {
  XCOMDefineObject("iass.image", NULL);
  XCOMSetPacket("iass.image", sizeof(ImageAsset), NULL, NULL);
  XCOMAddInterface("iass.image", GUIDLookup(IKXSCENEXREF_IID_TEXT), gAssetMethods);
  XCOMDefineObject("saver.imagecine", ImageCineRef);
  XCOMAddInterface("saver.imagecine", GUIDLookup(HOST_SAVER_GUID), gSaverMethods);
  Server *saver = HostAddBuiltIn("saver", kImageCineFormat, ImageCineAllocate, NULL);
  if (!saver)
    CkptRecover(KXe_FAILED);
  HostAddTag(saver, "saver.outClass", "scene2");
  HostAddTag(saver, "server.username", "Image Scene");
}

/*
** ClipSceneAssetQuery: the "iass.image" scene-asset object (one reference)
** of a still (blank 0) or blank (blank 1) clip, asked for IKxSceneXRef;
** null for other interfaces.
*/
XObject ClipSceneAssetQuery(CineItem *item, void *blank, const GUID *iid) {
  const GUID *mine = GUIDLookup(IKXSCENEXREF_IID_TEXT);
  if (!item || !iid || GUIDCompare(iid, mine) != 0)
    return NULL;
  ImageAsset asset = {item, blank ? 1 : 0, CineItemLookupChannel(item, "filename")};
  return XObjectAllocate("iass.image", &asset, mine);
}
