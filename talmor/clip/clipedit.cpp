/*
** Editing clip images.  An edited image is kept in the scene, not in the
** file: it is the custom value of the clip's "imageStack" channel in the
** setup action of the clip's scene.  While it exists the clip's generators
** show it and no colour mapping is added; edited pixels are in the working
** colour space, converted once when the image is made editable.  Edited
** sequence frames are also kept in the image-edit cache under their file
** names.
**
** A sequence frame being edited that has no file yet starts as a copy of
** the nearest earlier frame, saved under the frame's own name; a name
** that already exists is never written over, and a failed save edits
** nothing.
*/
#include <string.h>

#include <brevik/exotype.h>
#include <brevik/guid.h>
#include <brevik/heap.h>
#include <brevik/opalfile.h>

#include "clip/clipint.h"
#include "talmor/iloc.h"
#include "talmor/mbin.h"

namespace {

ExoType *ImageValueType() { return ExoTypeLookup(0, IMAGE_ALIAS); }

int32_t StackChannel(CineItem *item) { return CineItemLookupChannel(item, "imageStack"); }

/* The text of a string value of the item in the action, or null. */
const char *ActionText(CineAction *action, CineItem *item, const char *channel) {
  int32_t c = CineItemLookupChannel(item, channel);
  DString *ds = action && c >= 0 ? (DString *)CineActionValueCust(action, item, c) : NULL;
  return ds ? DStringString(ds) : NULL;
}

/* Writes image (null removes it) as the clip's edited image. */
void StoreEdited(CineItem *clip, Image image) {
  CineAction *setup = CineActionGetDefault(CineItemContext(clip), 0);
  int32_t c = StackChannel(clip);
  if (!setup || c < 0)
    return;
  void *value = CineActionWriteCustom(setup, clip, c);
  ExoType *type = ImageValueType();
  if (value && type)
    type->method(type, value, EXO_M_SET, image);
}

void ReleaseArm(void *object) { XObjectRelease((XObject)object); }
void HoldOff(int32_t) { MeshBinHoldChanges(0); }

/* Holds image until the frame ends; the image. */
Image Hold(Image image) {
  if (image)
    CkptArm1(1, ReleaseArm, image);
  return image;
}

/* The colour space the item asks for, "(default)" chosen from the
** metrics and the scene defaults in the context; "(none)" without one. */
void ChooseSpace(CineItem *item, CineEval *context, const ImageMetrics *m, DString *out) {
  const char *name = ActionText(CineActionGetDefault(CineItemContext(item), 0), item, "colorspace");
  DStringSet(out, name ? name : "(none)");
  if (strcmp(DStringString(out), "(default)") != 0)
    return;
  DStringSet(out, "(none)");
  CineItem *scene = SceneItem(CineItemContext(item));
  if (!scene)
    return;
  const char *names[3];
  for (int i = 0; i < 3; i++) {
    const char *text = (const char *)CineEvalChannelVal(context, scene, SCENE_CHAN_DEF8BIT + i);
    names[i] = text ? text : "";
  }
  ClipQueryDefaultColorspace(m, out, names[0], names[1], names[2]);
}


/* Scratch records of one edit, freed with it. */
struct EditWork {
  ImageMetrics metrics;
  char chosen[VIDEOSEQ_NAME_MAX];
  char wanted[VIDEOSEQ_NAME_MAX];
  DString space;
};

void FreeWork(void *work) {
  EditWork *w = (EditWork *)work;
  DStringFree(&w->space);
  FreeHeap(w, sizeof *w);
}

/* ClipImageEdit's work inside its frame. */
Image Edit(CineItem *passed, CineItem *clip, CineAction *action, CineEval *context,
           XObject monitor) {
  EditWork *w = (EditWork *)StdAlloc(sizeof *w);
  if (!w)
    CkptRecover(KXe_OUTOFMEMORY);
  memset(w, 0, sizeof *w);
  DStringInit(&w->space);
  CkptArm1(1, FreeWork, w);
  int32_t isSeq = CineItemTestType(clip, clipGlobals.sequenceType);
  int32_t isLayer = CineItemTestType(clip, clipGlobals.layerType);
  int32_t isStill = CineItemTestType(clip, clipGlobals.stillType);
  const char *file = NULL;
  int32_t missing = 0;
  if (isStill || isLayer) {
    file = CinemaFilename(CineItemContext(clip));
  } else if (isSeq) {
    if (!VideoSeqActualFilename(clip, context, w->chosen, w->wanted))
      return NULL;
    file = w->chosen;
    /* A wanted frame without a name in the series (too many digits) is
    ** edited as the frame shown. */
    missing = w->wanted[0] && !FilePathsEqual(w->chosen, w->wanted);
    const char *key = missing ? w->wanted : w->chosen;
    Image cached = IEditCacheBaseImage(key, NULL);
    if (cached) {
      StoreEdited(clip, cached);
      return ClipEditedImage(clip);
    }
  }
  if (!file || !file[0])
    return NULL;

  ImageMetrics *m = &w->metrics;
  Image source = NULL;
  if (isLayer) {
    int32_t c = StackChannel(clip);
    EvalStack *stack = c >= 0 ? (EvalStack *)CineEvalChannelVal(context, clip, c) : NULL;
    if (!stack || ImageStackFetchMetrics(stack, m) < 0)
      return NULL;
    source = ImageStackEvaluate(stack, m->width, m->height, 1);
    source = Hold(source ? XObjectAddRef(source) : NULL);
  } else {
    source = ImageCacheBaseImage(file, m);
    if (source) {
      source = Hold(XObjectAddRef(source));
    } else {
      source = Hold(ImageLoad(file, monitor));
      if (source)
        ImageLoadMetrics(file, m);
    }
  }
  if (!source)
    return NULL;

  if (missing) {
    Image edited = IEditCacheBaseImage(w->chosen, NULL);
    if (edited)
      source = edited;
    /* Never write over a file that exists. */
    if (FileTestType(w->wanted) != 0)
      return NULL;
    Image copy = Hold(ImageDuplicate(source, m->format & ~IMAGE_INDEXED));
    if (!copy || !ImageSave(copy, m->formatName, w->wanted, monitor))
      return NULL;
    source = copy;
  }

  ChooseSpace(passed, context, m, &w->space);
  const char *space = DStringString(&w->space);
  ColorMapping mapping = space && space[0] && strcmp(space, "(none)") != 0
                             ? Hold(CMSMakeColorMapping(space, 1))
                             : NULL;
  Image image = source;
  XObject indexed = XObjectQuery(source, GUIDLookup(INDEXEDIMAGE_IID_TEXT));
  if (indexed) {
    XObjectRelease(indexed);
    ImagePixelFormat format = ImageGetFormat(source) & ~IMAGE_INDEXED;
    image = Hold(mapping ? ImageDuplicateWithColorMapping(source, format, mapping, 1)
                         : ImageDuplicate(source, format));
  } else if (mapping) {
    image = Hold(ImageDuplicateWithColorMapping(source, ImageGetFormat(source), mapping, 1));
  }
  if (!image)
    CkptRecover(KXe_FAILED);

  Cinema *scene = CineItemContext(clip);
  uint32_t changed = CinemaHasChanged(scene);
  StoreEdited(clip, image);
  if (isSeq) {
    const char *pattern = ActionText(action, clip, "pattern");
    const char *name = missing ? w->wanted : w->chosen;
    strcpy(m->fileName, name);
    IEditCacheSetImage(pattern ? pattern : "", name, image, m);
  }
  if (!changed)
    CinemaChanged(scene, 0);
  return ClipEditedImage(clip);
}

}  // namespace

/*
** ClipEditedImage: the edited image of the clip (the "image" value of its
** "imageStack" in its scene's setup action), without a reference of its
** own; null when it has none.
*/
Image ClipEditedImage(CineItem *item) {
  Cinema *scene = item ? CineItemContext(item) : NULL;
  CineAction *setup = scene ? CineActionGetDefault(scene, 0) : NULL;
  int32_t c = item ? StackChannel(item) : -1;
  void *value = setup && c >= 0 ? CineActionValueCust(setup, item, c) : NULL;
  ExoType *type = ImageValueType();
  return value && type ? (Image)type->info(type, value, EXO_I_RAWPTR, NULL) : NULL;
}

/*
** ClipImageEdit: the editable image of the clip that item is or stands for
** (a sequence item is its own clip), at the context's time for a sequence.
** With makeEditable 0 only an existing edited image is returned.  Else the
** file's image (a missing sequence frame starting as a copy of the
** nearest earlier one, saved under its own name), converted from the
** item's colour space to the working space, becomes the clip's edited
** image without marking an unchanged scene changed.  The image carries no
** reference of the caller's (the scene keeps it); null where editing does
** not apply.  Mesh-bin changes are held meanwhile.  Failures of the image
** system are passed on to the caller's frame.
*/
Image ClipImageEdit(CineAction *action, CineItem *item, CineEval *context, XObject monitor,
                    int32_t makeEditable) {
  if (!item)
    return NULL;
  CineItem *clip = CineItemTestType(item, clipGlobals.sequenceType) ? item : ClipRefSubItem(item);
  if (!clip || !CineItemTestType(clip, CLIP_TYPE_VIDEOCLIP))
    return NULL;
  Image edited = ClipEditedImage(clip);
  if (edited || !makeEditable)
    return edited;
  Image volatile result = NULL;
  if (CKPT_BEGIN()) {
    CkptPropagate();
    return NULL;
  }
  MeshBinHoldChanges(1);
  CkptArm1I(1, HoldOff, 0);
  result = Edit(item, clip, action, context, monitor);
  CkptEnd();
  return result;
}

/* The clip a still or sequence item stands for, and the file channel. */
static CineItem *SetTarget(CineItem *item, const char **channel) {
  if (ClipItemIsType(item, "videoSequence")) {
    *channel = "pattern";
    return item;
  }
  if (ClipItemIsType(item, "videoStill")) {
    *channel = "filename";
    return ClipRefSubItem(item);
  }
  return NULL;
}

/*
** ClipImageSet: image becomes the edited image of the clip a still or
** sequence item stands for; the image cache forgets the images and
** metrics of the item's file (its "filename" or "pattern" in the action)
** and the item's cue tag is cleared.  Nothing for other items or items
** standing for no clip.  Raises what the action raises.
*/
void ClipImageSet(CineAction *action, CineItem *item, Image image) {
  const char *channel = NULL;
  CineItem *clip = item ? SetTarget(item, &channel) : NULL;
  if (!clip)
    return;
  StoreEdited(clip, image);
  const char *file = ActionText(action, item, channel);
  if (file && file[0]) {
    ImageCacheInvalidate(file);
    ImageCacheMetricsInvalidate(file);
  }
  CineItemSetTag(item, CLIP_TAG_CUE, NULL);
}

/*
** ClipImageClear: as ClipImageSet with no image: the clip shows its file
** again.
*/
void ClipImageClear(CineAction *action, CineItem *item) { ClipImageSet(action, item, NULL); }
